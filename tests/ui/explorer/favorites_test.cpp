// My Favorites: the favourites file in its four encodings (fixtures made with iconv), saved files
// read back with iconv, the settings fallback, the text reader's limits, and the favourites
// requests of the storage (set, list, add with its naming rule, rename, remove).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/qkmetric.h"
#include "base/qkmsgbox.h"
#include "base/qkresult.h"
#include "test_text.h"
#include "ui/explorer/qkexpfavorites.h"
#include "ui/explorer/qkfsstorage.h"

namespace {

using u16 = std::u16string;
using Entries = std::vector<std::pair<u16, u16>>;  // path text, name text ("" = none)

std::string FavShell(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

std::string FavReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void FavWriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

tQKLIST* FavNewHeapList() {
  tQKLIST* list = nullptr;
  QkList_CreateExZ(&list, sizeof(void*), 16, 16, QKLIST_HEAPITEMS);
  return list;
}

Entries FavReadEntries(tQKLIST* list) {
  Entries out;
  for (INT i = 0; i < list->itemCount; ++i) {
    auto* e = reinterpret_cast<const _expfavorite*>(reinterpret_cast<void**>(list->items)[i]);
    out.emplace_back(ExpFav_Path(e), e->nameLength ? ExpFav_Name(e) : u"");
  }
  return out;
}

void FavAddEntry(tQKLIST* list, const u16& path, const u16& name) {
  std::vector<BYTE> block(4 + 2 * (path.size() + 1 + (name.empty() ? 0 : name.size() + 1)), 0);
  auto* e = reinterpret_cast<_expfavorite*>(block.data());
  e->pathLength = WORD(path.size() + 1);
  e->nameLength = WORD(name.empty() ? 0 : name.size() + 1);
  path.copy(ExpFav_Path(e), path.size());
  if (!name.empty()) name.copy(ExpFav_Path(e) + e->pathLength, name.size());
  INT used = -1;
  ASSERT_EQ(QkList_AllocAndInsertItem(list, block.data(), block.size(), -1, &used), S_OK);
}

_exprow* FavRowOf(tQKLIST* list, int i) { return reinterpret_cast<_exprow**>(list->items)[i]; }

// Prompts of the storage: what was asked, and the answer given.
struct FavPrompt {
  u16 text, caption;
  UINT flags;
};
std::vector<FavPrompt> g_favPrompts;
int g_favAnswer = IDNO;
int FavRecordPrompt(DWORD, HWND, LPCWSTR text, LPCWSTR caption, UINT flags) {
  g_favPrompts.push_back({text ? text : u"", caption ? caption : u"", flags});
  return g_favAnswer;
}

// A scratch application data folder, a settings handle, a storage and its prompts.
class Favorites : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qkexpfavXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root_ = tmpl;
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    ASSERT_EQ(QkMetric_Open(&settings_, u"Favourites Test", 0x10000, u"Explorer"), S_OK);
    QkDeleteMetric(settings_, 5, REG_BINARY);
    list_ = FavNewHeapList();
    rows_ = FavNewHeapList();
    out_ = FavNewHeapList();
    storage_ = static_cast<CExpStorageFS*>(GetCExpStorageFS(nullptr, 0, nullptr));
    storage_->AddRef();
    QkMsgBoxSetAppData(nullptr, nullptr, u"Favourites");
    ASSERT_TRUE(QkMsgBoxSetHook(FavRecordPrompt, 0));
    g_favPrompts.clear();
    g_favAnswer = IDNO;
  }
  void TearDown() override {
    QkMsgBoxSetHook(nullptr, 0);
    storage_->Release();
    QkList_Destroy(list_);
    QkList_Destroy(rows_);
    QkList_Destroy(out_);
    QkDeleteMetric(settings_, 5, REG_BINARY);
    QkMetric_Close(settings_);
    unsetenv("XDG_CONFIG_HOME");
    FavShell("rm -rf '" + root_ + "'");
  }
  std::string FilePath(const std::string& sub = "") const {
    return root_ + (sub.empty() ? "" : "/" + sub) + "/ExplorerFavorites.txt";
  }
  // A folder under the scratch root, in system syntax.
  u16 Folder(const std::string& rel) {
    mkdir((root_ + "/" + rel).c_str(), 0700);
    return qktest::FromNativePath(root_ + "/" + rel);
  }
  HRESULT Get(LPCWSTR sub = nullptr) { return QkExplorer_GetMyFavorites(settings_, -5, sub, list_); }
  HRESULT Send(_EXPMSG* m) { return storage_->Message(m); }
  HRESULT SetFavorites(tQKLIST* entries) {
    _EXPMSG m{};
    m.code = EXPS_SETFAVORITES;
    m.rows = entries;
    return Send(&m);
  }
  // The storage's list through EXPS_GETFAVORITES.
  Entries StorageEntries() {
    tQKLIST* copy = FavNewHeapList();
    _EXPMSG m{};
    m.code = EXPS_GETFAVORITES;
    m.rows = copy;
    EXPECT_EQ(Send(&m), S_OK);
    Entries out = FavReadEntries(copy);
    QkList_Destroy(copy);
    return out;
  }
  // Lists the children of one row of a type (copied into rows_[0]) into out_.
  HRESULT ListUnder(const _exprow* parent) {
    QkList_DeleteList(rows_, 0, rows_->itemCount, FALSE);
    QkList_DeleteList(out_, 0, out_->itemCount, FALSE);
    INT used = -1;
    QkList_AllocAndInsertItem(rows_, parent, ExpRow_Size(parent), -1, &used);
    _EXPMSG m{};
    m.code = EXPS_LISTCHILDREN;
    m.rows = rows_;
    m.index = 0;
    m.fourth = ULONG_PTR(out_);
    return Send(&m);
  }
  // The My Favorites rows, listed into a list of their own (rows for rename and remove).
  tQKLIST* FavoriteRows() {
    std::vector<BYTE> node = QkExpStorage_BuildRow(0x10000, EXPROW_TYPE_MYFAVORITES, 0, 0, u"*My Favorites*", 15,
                                                   nullptr, 0);
    EXPECT_EQ(ListUnder(reinterpret_cast<_exprow*>(node.data())), S_OK);
    tQKLIST* rows = FavNewHeapList();
    for (int i = 0; i < out_->itemCount; ++i) {
      INT used = -1;
      QkList_AllocAndInsertItem(rows, FavRowOf(out_, i), ExpRow_Size(FavRowOf(out_, i)), -1, &used);
    }
    return rows;
  }
  HRESULT Add(const u16& path, DWORD type = EXPROW_TYPE_FILE, DWORD flags = 0x10010, LPWSTR display = nullptr) {
    QkList_DeleteList(rows_, 0, rows_->itemCount, FALSE);
    QkExpStorage_AddRow(rows_, -1, flags, type, -1, -1, u"x", 2, nullptr, 0);
    _EXPMSG m{};
    m.code = EXPS_ADDFAVORITE;
    m.rows = rows_;
    m.first = const_cast<char16_t*>(path.c_str());
    m.second = display;
    return Send(&m);
  }

  std::string root_;
  HQKMETRIC settings_ = nullptr;
  tQKLIST* list_ = nullptr;
  tQKLIST* rows_ = nullptr;
  tQKLIST* out_ = nullptr;
  CExpStorageFS* storage_ = nullptr;
};

// ---- the file ------------------------------------------------------------------------------------

// One text, four encodings made by iconv: the same entries from each. The text has leading white
// space, an empty line, a name twice in different case, a third field and no final line feed.
TEST_F(Favorites, ReadsTheSameEntriesInEveryEncoding) {
  const std::string text =
      "*C:\\Media*\tMédia\r\n"
      "\r\n"
      "   \t*\\\\srv\\share\\takes*\tTakes\tignored\r\n"
      "*D:\\Other*\tMÉDIA-x\n"
      "*E:\\Twice*\ttakes\r\n"
      "*C:\\Last*\tLast";
  const Entries expected = {{u"*C:\\Media*", u"Média"},
                            {u"*\\\\srv\\share\\takes*", u"Takes"},
                            {u"*D:\\Other*", u"MÉDIA-x"},
                            {u"*C:\\Last*", u"Last"}};
  FavWriteBytes(root_ + "/source.txt", text);
  const struct {
    const char* label;
    const char* mark;  // octal escapes for printf(1)
    const char* charset;
  } encodings[] = {{"UTF-16LE", "\\377\\376", "UTF-16LE"},
                   {"UTF-16BE", "\\376\\377", "UTF-16BE"},
                   {"UTF-8 with mark", "\\357\\273\\277", "UTF-8"},
                   {"ANSI", "", "CP1252"}};
  for (const auto& enc : encodings) {
    SCOPED_TRACE(enc.label);
    std::string cmd = "{ printf '" + std::string(enc.mark) + "'; iconv -f UTF-8 -t " + enc.charset + " '" + root_ +
                      "/source.txt'; } > '" + FilePath() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(Get(), S_OK);
    EXPECT_EQ(FavReadEntries(list_), expected);
  }
}

// Lines that end reading, and lines that are passed over.
TEST_F(Favorites, MalformedLines) {
  const struct {
    const char* label;
    std::string bytes;
    HRESULT result;
    size_t entries;
  } cases[] = {
      {"path without tab", "*C:\\a*\tA\r\n*C:\\b*\r\n*C:\\c*\tC\r\n", QK_E_BADFORMAT, 1},
      {"no drive after the asterisk", "*C:\\a*\tA\r\n*Q:x*\tQ\r\n", QK_E_BADFORMAT, 1},
      {"drive without backslash", "*C:a*\tA\r\n", QK_E_BADFORMAT, 0},
      {"empty name", "*C:\\a*\t\r\n", QK_E_BADFORMAT, 0},
      {"a line that is no entry", "; note\r\n*C:\\a*\tA\r\n*C:\\b*\tB\r\n", S_FALSE, 2},
      {"line of 1040 characters", "*C:\\" + std::string(1030, 'x') + "*\tname\r\n", QK_E_BUFFERTOOSMALL, 0},
      {"line of 1039 characters", "*C:\\" + std::string(1029, 'x') + "*\tname\r\n", S_OK, 1},
      {"empty file", "", S_OK, 0},
      {"only the mark", "\xFF\xFE", S_OK, 0},
      {"odd last byte", std::string("\xFF\xFE*\0C\0:\0\\\0*\0\t\0N\0\n\0*", 19), S_OK, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FavWriteBytes(FilePath(), c.bytes);
    EXPECT_EQ(Get(), c.result);
    EXPECT_EQ(size_t(list_->itemCount), c.entries);
  }
}

// A save is read back with iconv: the mark, then "path<TAB>name<CR><LF>" per entry in list order.
// An entry without a name is written under its path, so the file stays readable past it.
TEST_F(Favorites, SaveWritesUtf16LinesAndReadsBack) {
  FavAddEntry(list_, u"*C:\\Media\\Grüße*", u"Grüße 🎵");
  FavAddEntry(list_, u"*\\\\srv\\share*", u"");
  FavAddEntry(list_, u"*C:\\Loops*", u"Loops");
  EXPECT_EQ(QkExplorer_SaveMyFavorites(settings_, -5, u"App", list_), S_OK);

  std::string bytes = FavReadBytes(FilePath("App"));
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(FavShell("tail -c +3 '" + FilePath("App") + "' | iconv -f UTF-16LE -t UTF-8"),
            "*C:\\Media\\Grüße*\tGrüße 🎵\r\n*\\\\srv\\share*\t*\\\\srv\\share*\r\n*C:\\Loops*\tLoops\r\n");
  // Only the file is left in its folder (no temporary file beside it).
  EXPECT_EQ(FavShell("ls -A '" + root_ + "/App'"), "ExplorerFavorites.txt\n");
  EXPECT_EQ(QkGetMetricBinary(settings_, 5, nullptr, 0), 0u);

  // Saving again replaces the file whole.
  QkList_DeleteList(list_, 1, 2, FALSE);
  EXPECT_EQ(QkExplorer_SaveMyFavorites(settings_, -5, u"App", list_), S_OK);
  tQKLIST* back = FavNewHeapList();
  EXPECT_EQ(QkExplorer_GetMyFavorites(settings_, -5, u"App", back), S_OK);
  EXPECT_EQ(FavReadEntries(back), (Entries{{u"*C:\\Media\\Grüße*", u"Grüße 🎵"}}));
  QkList_Destroy(back);
}

// Without a writable file the entries go to the binary value "B5" (id -5): path and name texts,
// each terminated; reading takes the value when there is no file.
TEST_F(Favorites, SettingsValueStandsInForTheFile) {
  EXPECT_EQ(Get(), S_OK);  // no file, no value: empty
  EXPECT_EQ(QkExplorer_GetMyFavorites(nullptr, -5, nullptr, list_), E_INVALIDARG);
  EXPECT_EQ(QkExplorer_GetMyFavorites(settings_, -5, nullptr, nullptr), E_INVALIDARG);

  mkdir(FilePath().c_str(), 0700);  // the file's name is taken by a folder
  FavAddEntry(list_, u"*C:\\a*", u"A");
  FavAddEntry(list_, u"*C:\\b*", u"");
  EXPECT_EQ(QkExplorer_SaveMyFavorites(settings_, -5, nullptr, list_), E_FAIL);
  BYTE value[2048];
  ASSERT_EQ(QkGetMetricBinary(settings_, 5, value, sizeof value), 2048u);
  const char16_t packed[] = u"*C:\\a*\0A\0*C:\\b*\0*C:\\b*\0";
  EXPECT_EQ(0, memcmp(value, packed, sizeof packed));
  EXPECT_EQ(Get(), S_OK);
  EXPECT_EQ(FavReadEntries(list_), (Entries{{u"*C:\\a*", u"A"}, {u"*C:\\b*", u"*C:\\b*"}}));

  // Entries that do not fit in 2048 bytes: the ones that fit are kept, and the save fails.
  QkList_DeleteList(list_, 0, list_->itemCount, FALSE);
  for (int i = 0; i < 100; ++i) {
    u16 n = {char16_t(u'0' + i / 10), char16_t(u'0' + i % 10)};
    FavAddEntry(list_, u"*C:\\f" + n + u"*", u"n" + n);  // 26 bytes with the terminators
  }
  EXPECT_EQ(QkExplorer_SaveMyFavorites(settings_, -5, nullptr, list_), QK_E_MAXFILESIZE);
  EXPECT_EQ(Get(), S_OK);
  EXPECT_EQ(list_->itemCount, 78);  // 78 x 26 bytes, and a final zero unit
}

TEST_F(Favorites, TextReaderLimits) {
  CQkTextReader reader;
  WCHAR line[8];
  EXPECT_EQ(reader.ReadLine(line, 8), QK_E_STREAMREAD);
  EXPECT_EQ(reader.Seek(0, STREAM_SEEK_SET, nullptr), QK_E_STREAMOPEN);
  EXPECT_EQ(reader.Open(nullptr, INVALID_HANDLE_VALUE), E_INVALIDARG);
  EXPECT_EQ(reader.Open(u"C:\\no\\such\\file.txt", INVALID_HANDLE_VALUE), QK_E_FILEOPEN);
  EXPECT_EQ(reader.Close(), S_FALSE);

  FavWriteBytes(root_ + "/big.txt", std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(reader.Open(qktest::FromNativePath(root_ + "/big.txt").c_str(), nullptr), QK_E_MAXFILESIZE);
  EXPECT_EQ(reader.ReadLine(line, 8), QK_E_STREAMREAD);

  // A line longer than the buffer is cut, the character that did not fit is lost, and the next
  // call reads on. UTF-8: a character beyond 16 bits is a surrogate pair; bad bytes are U+FFFD.
  FavWriteBytes(root_ + "/t.txt", "\xEF\xBB\xBF" "abcdefghij\r\n\xF0\x9F\x8E\xB5\xC3(\xE2\x82\n");
  const u16 path = qktest::FromNativePath(root_ + "/t.txt");
  ASSERT_EQ(reader.Open(path.c_str(), nullptr), S_OK);
  EXPECT_EQ(u16(reader.m_path), path);
  EXPECT_EQ(reader.m_dataSize, 21u);
  EXPECT_EQ(reader.ReadLine(line, 8), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(u16(line), u"abcdefg");
  EXPECT_EQ(reader.ReadLine(line, 8), S_OK);
  EXPECT_EQ(u16(line), u"ij");
  EXPECT_EQ(reader.ReadLine(line, 8), S_OK);
  EXPECT_EQ(u16(line), u"\U0001F3B5\uFFFD(\uFFFD");
  EXPECT_EQ(reader.ReadLine(line, 8), S_FALSE);
  EXPECT_EQ(u16(line), u"");
  ULONGLONG at = 99;
  EXPECT_EQ(reader.Seek(10, STREAM_SEEK_SET, &at), S_OK);
  EXPECT_EQ(at, 10u);
  EXPECT_EQ(reader.ReadLine(line, 8), S_OK);
  EXPECT_EQ(u16(line), u"");
  EXPECT_EQ(reader.Close(), S_OK);
  EXPECT_EQ(reader.m_path[0], 0);
}

// ---- the storage -----------------------------------------------------------------------------------

// A folder that is gone is offered for removal; the list is sorted by key (case-sensitive order)
// and keeps one entry per key.
TEST_F(Favorites, SetFavoritesChecksFoldersAndSorts) {
  const u16 here = Folder("here");
  FavAddEntry(list_, u"*" + here + u"*", u"zeta");
  FavAddEntry(list_, u"*C:\\no\\such\\folder*", u"Gone");
  FavAddEntry(list_, u"*" + here + u"*", u"Alpha");
  FavAddEntry(list_, u"*" + here + u"*", u"ALPHA");
  FavAddEntry(list_, u"*Prov\\Dom\\Server*", u"Server");  // a network text is not checked
  EXPECT_EQ(SetFavorites(list_), S_OK);
  ASSERT_EQ(g_favPrompts.size(), 1u);
  EXPECT_EQ(g_favPrompts[0].text,
            u"Shortcut folder 'C:\\no\\such\\folder' no longer exists.\n\nDo you still want to keep it in 'My "
            u"Favorites'?");
  EXPECT_EQ(g_favPrompts[0].caption, u"Warning");
  EXPECT_EQ(g_favPrompts[0].flags, UINT(MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION));
  EXPECT_EQ(StorageEntries(), (Entries{{u"*" + here + u"*", u"Alpha"},
                                       {u"*Prov\\Dom\\Server*", u"Server"},
                                       {u"*" + here + u"*", u"zeta"}}));
  g_favAnswer = IDYES;
  EXPECT_EQ(SetFavorites(list_), S_OK);
  EXPECT_EQ(StorageEntries().size(), 4u);
  // An empty list still shows My Favorites on the Desktop.
  EXPECT_EQ(SetFavorites(nullptr), S_OK);
  EXPECT_TRUE(StorageEntries().empty());
  EXPECT_NE(storage_->favourites, nullptr);
}

// Favourite rows: header flags by kind of folder, the own icons, the path text as name and the
// shown name as column text; a favourite lists its folder, and a vanished entry lists nothing.
TEST_F(Favorites, ListingsOfMyFavoritesAndAFavorite) {
  const u16 deep = Folder("deep");
  Folder("deep/inner");
  std::ofstream(root_ + "/deep/take.wav") << "x";
  const u16 flat = Folder("flat");
  FavAddEntry(list_, u"*" + deep + u"*", u"Deep");
  FavAddEntry(list_, u"*" + flat + u"*", u"Flat");
  FavAddEntry(list_, u"*Prov\\Dom\\Server*", u"Server");
  ASSERT_EQ(SetFavorites(list_), S_OK);

  tQKLIST* rows = FavoriteRows();
  ASSERT_EQ(rows->itemCount, 3);
  const struct {
    DWORD flags;
    u16 name, text;
  } expected[] = {{0x30000, u"*" + deep + u"*", u"Deep"},
                  {0x10000, u"*" + flat + u"*", u"Flat"},
                  {0x30000, u"*Prov\\Dom\\Server*", u"Server"}};
  for (int i = 0; i < 3; ++i) {
    const _exprow* row = FavRowOf(rows, i);
    EXPECT_EQ(row->type, DWORD(EXPROW_TYPE_FAVORITE));
    EXPECT_EQ(row->flags, expected[i].flags) << i;
    EXPECT_EQ(row->icon, QkExpStorage_OwnIcon(storage_, EXPICON_FAVORITES));
    EXPECT_EQ(row->openIcon, QkExpStorage_OwnIcon(storage_, EXPICON_FAVORITESOPEN));
    EXPECT_EQ(u16(ExpRow_Name(row)), expected[i].name);
    EXPECT_EQ(u16(ExpRow_Text(row)), expected[i].text);
  }
  EXPECT_EQ(ListUnder(FavRowOf(rows, 0)), S_OK);
  ASSERT_EQ(out_->itemCount, 2);
  EXPECT_EQ(u16(ExpRow_Name(FavRowOf(out_, 0))), u"inner");  // folders first
  EXPECT_EQ(u16(ExpRow_Name(FavRowOf(out_, 1))), u"take.wav");

  QkList_DeleteList(list_, 0, 1, FALSE);
  ASSERT_EQ(SetFavorites(list_), S_OK);
  EXPECT_EQ(ListUnder(FavRowOf(rows, 0)), HRESULT(3));
  EXPECT_EQ(out_->itemCount, 0);
  QkList_Destroy(rows);
}

// The name of an added folder: its last component after the name-case rule, numbered while the
// name is taken (without case); the buffer receives the display path of My Favorites.
TEST_F(Favorites, AddNamesFoldersUniquely) {
  FavAddEntry(list_, u"*" + Folder("Media") + u"*", u"Media");
  ASSERT_EQ(SetFavorites(list_), S_OK);
  const struct {
    u16 path;
    u16 name;
  } cases[] = {
      {u"C:\\Sounds\\Media", u"Media (1)"},
      {u"D:\\MEDIA\\", u"Media (2)"},
      {u"C:\\LOOPS", u"Loops"},
      {u"C:\\Takes\tcolumn text", u"Takes"},
      {u"\\\\srv\\share", u"share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qktest::Utf16ToUtf8(c.path));
    WCHAR display[MAX_PATH] = u"unchanged";
    EXPECT_EQ(Add(c.path, EXPROW_TYPE_FILE, 0x10010, display), S_OK);
    INT at = QkExpStorage_FindFavorite(c.name.c_str(), storage_->favourites);
    ASSERT_GE(at, 0);
    auto* e = reinterpret_cast<const _expfavorite*>(reinterpret_cast<void**>(storage_->favourites->items)[at]);
    EXPECT_EQ(u16(ExpFav_Name(e)), c.name);
    EXPECT_EQ(u16(display), u16(storage_->desktopName) + u"\\*My Favorites*");
  }
  Entries all = StorageEntries();
  EXPECT_EQ(all[0], (std::pair<u16, u16>{u"*C:\\LOOPS*", u"Loops"}));  // sorted by key
  EXPECT_EQ(std::count(all.begin(), all.end(), std::pair<u16, u16>{u"*C:\\Takes*", u"Takes"}), 1);

  // A long path keeps 257 characters; rows that may not be favourites add nothing.
  EXPECT_EQ(Add(u"C:\\" + u16(300, u'n')), S_OK);
  EXPECT_EQ(StorageEntries().size(), 7u);
  EXPECT_GE(QkExpStorage_FindFavorite(u16(254, u'n').c_str(), storage_->favourites), 0);
  EXPECT_EQ(Add(u"C:\\file.wav", EXPROW_TYPE_FILE, 0x0), S_OK);
  EXPECT_EQ(Add(u"C:\\Docs", EXPROW_TYPE_MYDOCUMENTS, 0x10010), S_OK);
  EXPECT_EQ(StorageEntries().size(), 7u);
  _EXPMSG m{};
  m.code = EXPS_ADDFAVORITE;
  m.rows = rows_;
  EXPECT_EQ(Send(&m), E_FAIL);  // no path
}

TEST_F(Favorites, RenameKeepsPlaceAndRefusesTakenNames) {
  FavAddEntry(list_, u"*C:\\a*", u"Beats");
  FavAddEntry(list_, u"*C:\\b*", u"Loops");
  g_favAnswer = IDYES;  // keep the entries whose folders are missing
  ASSERT_EQ(SetFavorites(list_), S_OK);
  g_favPrompts.clear();
  tQKLIST* rows = FavoriteRows();
  auto rename = [&](int index, LPCWSTR name) {
    _EXPMSG m{};
    m.code = EXPS_RENAME;
    m.rows = rows;
    m.index = index;
    m.second = const_cast<char16_t*>(name);
    return Send(&m);
  };
  EXPECT_EQ(rename(0, u"BEATS"), HRESULT(5));  // the same name in other letters
  EXPECT_EQ(rename(0, u"LOOPS"), HRESULT(183));
  ASSERT_EQ(g_favPrompts.size(), 1u);
  EXPECT_EQ(g_favPrompts[0].text,
            u"Cannot rename 'Beats' to 'LOOPS'. A shortcut with the same name already exists.\n\nPlease use a "
            u"different name.");
  EXPECT_EQ(g_favPrompts[0].caption, u"Error Renaming File");
  EXPECT_EQ(g_favPrompts[0].flags & MB_ICONMASK, UINT(MB_ICONEXCLAMATION));
  EXPECT_EQ(rename(0, u"two\tfields"), HRESULT(5));
  EXPECT_EQ(StorageEntries(), (Entries{{u"*C:\\a*", u"Beats"}, {u"*C:\\b*", u"Loops"}}));

  EXPECT_EQ(rename(0, u"Zed"), S_OK);
  EXPECT_EQ(u16(ExpRow_Name(FavRowOf(rows, 0))), u"*C:\\a*");
  EXPECT_EQ(u16(ExpRow_Text(FavRowOf(rows, 0))), u"Zed");
  EXPECT_EQ(FavRowOf(rows, 0)->type, DWORD(EXPROW_TYPE_FAVORITE));
  EXPECT_EQ(StorageEntries(), (Entries{{u"*C:\\a*", u"Zed"}, {u"*C:\\b*", u"Loops"}}));  // not re-sorted
  QkList_Destroy(rows);
}

TEST_F(Favorites, RemoveAsksAndLeavesFoldersAlone) {
  const u16 keep = Folder("keep");
  FavAddEntry(list_, u"*" + keep + u"*", u"A");
  FavAddEntry(list_, u"*" + keep + u"*", u"B");
  FavAddEntry(list_, u"*" + keep + u"*", u"C");
  ASSERT_EQ(SetFavorites(list_), S_OK);
  tQKLIST* rows = FavoriteRows();
  tQKLIST* picked = nullptr;
  QkList_CreateExZ(&picked, sizeof(DWORD), 4, 4, QKLIST_ITEMS);
  const DWORD indices[] = {0, 2};
  QkList_InsertList(picked, 0, indices, 2);
  _EXPMSG many{};
  many.code = EXPS_DELETE;
  many.rows = rows;
  many.index = -1;
  many.fourth = ULONG_PTR(picked);
  EXPECT_EQ(Send(&many), HRESULT(995));
  ASSERT_EQ(g_favPrompts.size(), 1u);
  EXPECT_EQ(g_favPrompts[0].text, u"Are you sure you want to remove 2 shortcut items from '" +
                                   u16(storage_->favoritesName) + u"'?");
  EXPECT_EQ(g_favPrompts[0].caption, u"Delete Confirmation");
  EXPECT_EQ(g_favPrompts[0].flags, UINT(MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION));
  EXPECT_EQ(StorageEntries().size(), 3u);

  g_favAnswer = IDYES;
  EXPECT_EQ(Send(&many), S_OK);
  EXPECT_EQ(StorageEntries(), (Entries{{u"*" + keep + u"*", u"B"}}));
  _EXPMSG one{};
  one.code = EXPS_DELETE;
  one.rows = rows;
  one.index = 1;
  EXPECT_EQ(Send(&one), S_OK);
  EXPECT_EQ(g_favPrompts.back().text,
            u"Are you sure you want to remove the shortcut 'B' from '" + u16(storage_->favoritesName) + u"'?");
  EXPECT_TRUE(StorageEntries().empty());
  EXPECT_EQ(access((root_ + "/keep").c_str(), F_OK), 0);
  QkList_Destroy(picked);
  QkList_Destroy(rows);
}

}  // namespace

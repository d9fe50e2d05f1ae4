// The file-system storage: folder listings against find(1) and stat sizes, drive rows against
// df(1), the special rows of the Desktop, and the path grammar as one table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/qkfileops.h"
#include "ui/explorer/qkexpstorage.h"
#include "ui/explorer/qkfsstorage.h"

namespace {

// Collects what the command prints on standard output. The exit status is dropped, and a popen
// that fails gives an empty string, so callers notice trouble only through the text.
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    // fgets takes at most 511 characters at a time, so a longer line arrives in pieces that the
    // append joins again.
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  return out;
}

// Each UTF-16 unit outside ASCII becomes one '?', so the result suits failure messages and the
// ASCII names these tests create.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += char(c < 0x80 ? c : '?');
  return out;
}

// Widens byte by byte, which is right for ASCII only; the scratch path it is used on is ASCII.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The lists hold row pointers, hence the sizeof(void*) elements in SetUp. The index is not
// checked, and List() empties out_, so don't keep a row across calls.
_exprow* RowAt(tQKLIST* list, int i) { return reinterpret_cast<_exprow**>(list->items)[i]; }

// A storage over a scratch home: desktop and documents folders of its own.
class FsStorage : public ::testing::Test {
 protected:
  // The folders exist and the variables point at them before the storage is asked for, so it finds
  // the scratch folders whenever it reads them.
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qkexpfsXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root_ = tmpl;
    mkdir((root_ + "/Desk").c_str(), 0700);
    mkdir((root_ + "/Docs").c_str(), 0700);
    setenv("XDG_DESKTOP_DIR", (root_ + "/Desk").c_str(), 1);
    setenv("XDG_DOCUMENTS_DIR", (root_ + "/Docs").c_str(), 1);
    storage_ = static_cast<CExpStorageFS*>(GetCExpStorageFS(nullptr, 0, nullptr));
    // Balanced by the Release in TearDown.
    storage_->AddRef();
    QkList_CreateExZ(&rows_, sizeof(void*), 16, 16, QKLIST_HEAPITEMS);
    QkList_CreateExZ(&out_, sizeof(void*), 16, 16, QKLIST_HEAPITEMS);
  }
  void TearDown() override {
    QkList_Destroy(rows_);
    QkList_Destroy(out_);
    storage_->Release();
    unsetenv("XDG_DESKTOP_DIR");
    unsetenv("XDG_DOCUMENTS_DIR");
    Shell("rm -rf '" + root_ + "'");
  }
  // A host path under the C: root ("/") in system syntax.
  static std::u16string Sys(const std::string& host) {
    // The host path must be absolute: "/tmp/a/Desk" becomes "C:\tmp\a\Desk", its leading slash
    // serving as the backslash after the drive.
    std::u16string out = u"C:";
    for (char c : host) out += c == '/' ? u'\\' : char16_t(c);
    return out;
  }
  // The path is relative to root_ and its folder must already exist, since ofstream creates none.
  // The stream closes on return, so the size is on disk before a listing runs.
  void Write(const std::string& rel, size_t bytes) {
    std::ofstream f(root_ + "/" + rel, std::ios::binary);
    f << std::string(bytes, 'x');
  }
  // Lists the children of a row of a type with a display path.
  HRESULT List(DWORD type, const std::u16string& display, bool fromRoot = false) {
    // Both lists are reused between calls; emptying them makes itemCount and the row indexes
    // describe this call alone.
    QkList_DeleteList(out_, 0, out_->itemCount, FALSE);
    QkList_DeleteList(rows_, 0, rows_->itemCount, FALSE);
    // The row supplies the parent's type, while its display path travels separately in m.first.
    QkExpStorage_AddRow(rows_, -1, 0x10010, type, -1, -1, u"p", 2, nullptr, 0);
    _EXPMSG m{};
    m.code = EXPS_LISTCHILDREN;
    m.rows = fromRoot ? nullptr : rows_;
    m.first = const_cast<char16_t*>(display.c_str());
    m.fourth = ULONG_PTR(out_);
    // Goes in as 0, where the only row stands, and is read back after the call as the kind of
    // listing. The root case sends 77 so that a test can see it come back untouched.
    m.index = fromRoot ? 77 : 0;
    HRESULT hr = storage_->Message(&m);
    kind_ = m.index;
    return hr;
  }
  std::u16string MyComputerPath() {
    WCHAR buf[EXPS_PATHLEN];
    _EXPMSG m{};
    m.code = EXPS_GETMYCOMPUTERPATH;
    m.second = buf;
    storage_->Message(&m);
    return buf;
  }
  // Host path without a trailing slash, so every use adds its own "/".
  std::string root_;
  CExpStorageFS* storage_ = nullptr;
  // rows_ carries the parent row into a message; out_ receives the children.
  tQKLIST* rows_ = nullptr;
  tQKLIST* out_ = nullptr;
  INT kind_ = -1;
};

TEST_F(FsStorage, FolderListingMatchesFind) {
  std::string dir = root_ + "/tree";
  mkdir(dir.c_str(), 0700);
  // The sizes straddle the 1024-byte floor: 0, 3 and 1024 must all be reported as 1024, and 1025
  // is the first size reported as it is.
  Write("tree/empty.wav", 0);
  Write("tree/k.aif", 1024);
  Write("tree/loop.AIF", 1025);
  Write("tree/take 10.wav", 5000);
  Write("tree/take 9.wav", 70000);
  Write("tree/README", 3);
  // This file and the .cache folder must stay out of the listing; either one would break the count
  // taken from find.
  Write("tree/.hidden", 10);
  mkdir((dir + "/Beats").c_str(), 0700);
  mkdir((dir + "/Beats/Loops").c_str(), 0700);
  mkdir((dir + "/alpha").c_str(), 0700);
  mkdir((dir + "/.cache").c_str(), 0700);

  // Same form as "Desk\My Computer\C:\Data" in PathResolutionTable: the display path of My
  // Computer, then the drive path.
  std::u16string display = MyComputerPath() + u"\\" + Sys(dir);
  const UINT modeBefore = GetErrorMode();
  ASSERT_EQ(List(EXPROW_TYPE_FILE, display), S_OK);
  EXPECT_EQ(kind_, EXPLIST_FILES);
  // The listing quiets the system's error boxes only while it runs.
  EXPECT_EQ(GetErrorMode(), modeBefore);

  // What find(1) and stat say: name -> (size, is folder).
  std::map<std::string, std::pair<unsigned long long, bool>> expected;
  // The depth limits leave out the folder itself and deeper entries such as Beats/Loops. Each line
  // is a name, a tab and a type letter, "d" for a folder.
  std::string listing = Shell("find '" + dir + "' -mindepth 1 -maxdepth 1 ! -name '.*' -printf '%f\\t%y\\n'");
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    std::string line = listing.substr(pos, nl - pos);
    pos = nl + 1;
    std::string name = line.substr(0, line.find('\t'));
    bool folder = line.substr(line.find('\t') + 1) == "d";
    unsigned long long size = 0;
    // The quotes keep names with blanks, such as "take 10.wav", whole; stoull stops at the newline
    // after the number.
    if (!folder) size = std::stoull(Shell("stat -c %s '" + dir + "/" + name + "'"));
    if (!folder && size < 1025) size = 1024;  // small files count as 1024 bytes
    expected[name] = {size, folder};
  }
  // Fatal on a mismatch, because the checks after the loop use fixed indexes up to 5.
  ASSERT_EQ(out_->itemCount, int(expected.size()));
  bool seenFile = false;
  std::vector<std::string> order;
  for (int i = 0; i < out_->itemCount; ++i) {
    _exprow* row = RowAt(out_, i);
    std::string name = Narrow(ExpRow_Name(row));
    order.push_back(name);
    // Checked before the lookup below, since operator[] would add an unknown name with an empty
    // entry.
    ASSERT_TRUE(expected.count(name)) << name;
    auto [size, folder] = expected[name];
    EXPECT_EQ(row->type, DWORD(EXPROW_TYPE_FILE));
    EXPECT_EQ(row->icon, -1);
    EXPECT_EQ(bool(row->flags & FILE_ATTRIBUTE_DIRECTORY), folder) << name;
    EXPECT_EQ(bool(row->flags & EXPROW_CONTAINER), folder) << name;
    EXPECT_EQ(row->value1, size) << name;
    EXPECT_NE(row->value2, 0u);
    // Folders come first.
    if (!folder) seenFile = true;
    // seenFile stays set from the first file on, so a folder anywhere after a file fails.
    EXPECT_FALSE(folder && seenFile) << name;
    // Column texts: name, size text (files), type, date and time.
    std::u16string text = ExpRow_Text(row);
    EXPECT_EQ(text.substr(0, text.find(u'\t')), ExpRow_Name(row));
    if (!folder) {
      WCHAR sizeText[64];
      // Uses the raised size, so the empty file must show the same text as one of 1024 bytes.
      QkGetByteSizeTextWithSpace(LONGLONG(size), sizeText);
      // Points just past the first tab; the size column runs from there to the second tab.
      size_t a = text.find(u'\t') + 1;
      EXPECT_EQ(text.substr(a, text.find(u'\t', a) - a), std::u16string(sizeText)) << name;
    } else {
      // A folder's size column is empty, which leaves two tabs side by side.
      EXPECT_NE(text.find(u"\t\t"), std::u16string::npos);
    }
  }
  EXPECT_FALSE(RowAt(out_, 0)->flags & EXPROW_HASSUBCONTAINERS);
  EXPECT_TRUE(RowAt(out_, 1)->flags & EXPROW_HASSUBCONTAINERS);  // Beats holds Loops
  // Logical order within each group: alpha before Beats (no case), take 9 before take 10.
  std::vector<std::string> want = {"alpha", "Beats", "empty.wav", "k.aif", "loop.AIF", "README", "take 9.wav",
                                   "take 10.wav"};
  EXPECT_EQ(order, want);
  // Type texts the storage makes for types without a registered name.
  std::u16string loop = ExpRow_Text(RowAt(out_, 4));
  EXPECT_NE(loop.find(u"\tAIF File\t"), std::u16string::npos) << Narrow(loop);
  std::u16string readme = ExpRow_Text(RowAt(out_, 5));
  EXPECT_NE(readme.find(u"\tFile\t"), std::u16string::npos) << Narrow(readme);

  // A folder that cannot be read: result 3, no rows.
  EXPECT_EQ(List(EXPROW_TYPE_FILE, display + u"\\missing"), HRESULT(3));
  EXPECT_EQ(out_->itemCount, 0);
}

TEST_F(FsStorage, RootDesktopAndDrives) {
  // The root's only child is the Desktop row.
  ASSERT_EQ(List(EXPROW_TYPE_ROOT, u"", true), S_OK);
  ASSERT_EQ(out_->itemCount, 1);
  EXPECT_EQ(kind_, 77);  // unchanged
  _exprow* desk = RowAt(out_, 0);
  EXPECT_EQ(desk->type, DWORD(EXPROW_TYPE_DESKTOP));
  EXPECT_EQ(desk->flags, 0x1F0000u);
  EXPECT_EQ(desk->nameLength, 70);
  EXPECT_EQ(std::u16string(ExpRow_Name(desk)), u"Desk");

  // The Desktop: special rows on top, then the desktop folder's own files.
  Write("Desk/song.wav", 10);
  mkdir((root_ + "/Desk/Zeta").c_str(), 0700);
  _EXPMSG m{};
  // Sets the name and system path of an extra Desktop entry. It must come before the Desktop
  // listing, where it appears as the row of type 31.
  m.code = EXPS_SETCUSTOMROOT;
  m.first = const_cast<char16_t*>(u"Projects");
  std::u16string proj = Sys(root_);
  m.second = proj.data();
  storage_->Message(&m);
  ASSERT_EQ(List(EXPROW_TYPE_DESKTOP, u"Desk"), S_OK);
  std::vector<DWORD> types;
  for (int i = 0; i < out_->itemCount; ++i) types.push_back(RowAt(out_, i)->type);
  // My Computer, Docs, Network Neighborhood and Projects, then two plain entries: the folder Zeta
  // and the file song.wav.
  std::vector<DWORD> want = {2, 3, 4, 31, 8, 8};
  EXPECT_EQ(types, want);
  // The names of these special rows carry tab-separated fields, so only the start is compared; an
  // ordinary row such as Zeta has the bare name.
  EXPECT_EQ(std::u16string(ExpRow_Name(RowAt(out_, 0))).substr(0, 12), u"My Computer\t");
  EXPECT_EQ(std::u16string(ExpRow_Name(RowAt(out_, 1))).substr(0, 6), u"Docs\t\t");
  EXPECT_EQ(RowAt(out_, 1)->flags, 0x1D0000u);
  EXPECT_EQ(std::u16string(ExpRow_Name(RowAt(out_, 4))), u"Zeta");

  // My Computer: a drive letter on a folder of ours gets a row with df's figures.
  QkPlat_SetDriveRoot(u'T', Wide(root_).c_str());
  ASSERT_EQ(List(EXPROW_TYPE_MYCOMPUTER, u"Desk\\My Computer"), S_OK);
  EXPECT_EQ(kind_, EXPLIST_DRIVES);
  _exprow* t = nullptr;
  // extra holds the drive letter counted from A as 0, so T is 19.
  for (int i = 0; i < out_->itemCount; ++i)
    if (RowAt(out_, i)->extra == 19) t = RowAt(out_, i);
  // Unmapped before the assertion, which would otherwise leave the test with T: still mapped for
  // later ones.
  QkPlat_SetDriveRoot(u'T', nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::u16string(ExpRow_Name(t)), u"T:");
  EXPECT_EQ(t->flags & 0xFFFF0000u, 0x1B0000u);  // has subfolders (Desk, Docs)
  // The temporary folder may lie on a RAM disk or a real one depending on the machine, and the
  // expected text differs.
  std::string fsType = Shell("stat -f -c %T '" + root_ + "'");
  std::u16string text = ExpRow_Text(t);
  if (fsType.rfind("tmpfs", 0) == 0) {
    EXPECT_EQ(text, u"RAM Disk (T:)\tRAM Disk");
  } else {
    unsigned long long size = 0, avail = 0;
    // -B1 gives plain bytes, and tail drops df's header line.
    std::string df = Shell("df -B1 --output=size,avail '" + root_ + "' | tail -1");
    ASSERT_EQ(sscanf(df.c_str(), "%llu %llu", &size, &avail), 2);
    EXPECT_EQ(t->value1, size);
    // With no volume label the text starts at the blank before "(T:)". The 17 characters end at
    // the second tab; what follows depends on the machine and is not compared.
    EXPECT_EQ(text.substr(0, 17), u" (T:)\tLocal Disk\t");
  }
}

// A name with no lower-case letter keeps its first character and has the rest lowered, as a whole
// and not word by word: "ACME DATA" gives "Acme data". One that already has lower case, such as
// "Backup", stays as it is.
TEST(ExpNames, CaseRuleAndTabFields) {
  struct {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {{u"BACKUP", u"Backup"}, {u"Backup", u"Backup"}, {u"ACME DATA", u"Acme data"},
               {u"A", u"A"},           {u"", u""},             {u"SRV-01 DISK", u"Srv-01 disk"}};
  for (const auto& c : cases) {
    WCHAR buf[32];
    // The function rewrites its argument, so each literal is copied into a buffer first.
    lstrcpynW(buf, c.in, 32);
    EXPECT_EQ(QkExpStorage_FixNameCase(buf), lstrlenW(c.in));
    EXPECT_EQ(std::u16string(buf), c.out);
  }
  WCHAR field[32];
  // Fields count from 0: "a", "bb", an empty one, "dd".
  QkExpStorage_GetTabField(field, u"a\tbb\t\tdd", 1);
  EXPECT_EQ(std::u16string(field), u"bb");
  QkExpStorage_GetTabField(field, u"a\tbb\t\tdd", 2);
  EXPECT_EQ(std::u16string(field), u"");
  QkExpStorage_GetTabField(field, u"a\tbb\t\tdd", 3);
  EXPECT_EQ(std::u16string(field), u"dd");
  // An index past the last field must give an empty string; the buffer still holds "dd" here, so
  // leaving it alone would fail.
  QkExpStorage_GetTabField(field, u"a\tbb", 5);
  EXPECT_EQ(std::u16string(field), u"");
}

TEST_F(FsStorage, PathResolutionTable) {
  _EXPMSG set{};
  set.code = EXPS_SETCUSTOMROOT;
  set.first = const_cast<char16_t*>(u"Projects");
  // The "Desk\Projects" cases below depend on this entry, so it is set before the table runs.
  set.second = const_cast<char16_t*>(u"C:\\proj");
  storage_->Message(&set);
  const std::u16string desk = Sys(root_ + "/Desk"), docs = Sys(root_ + "/Docs");
  const std::u16string net = u"Desk\\Network Neighborhood", entire = net + u"\\Entire Network";
  // The row type decides how the display path is read. Asterisks enclose a favorite's target,
  // backslashes included: "Desk\*My Favorites*\*C:\Music*\Live" gives "C:\Music" plus "\Live". For
  // shares and folders the provider and domain drop out, so "Prov\Dom\Srv\Share" becomes
  // "\\Srv\Share", while a server reached through Entire Network keeps them. Type 20 passes
  // through unchanged.
  struct Case {
    DWORD type;
    std::u16string display, storage;
  } cases[] = {
      {0, u"", u""},
      {1, u"Desk", desk},
      {2, u"Desk\\My Computer", u"My Computer"},
      {3, u"Desk\\Docs", docs},
      {4, net, net},
      {9, entire, entire},
      {5, u"Desk\\*My Favorites*", u"Favorites"},
      {6, u"Desk\\*My Favorites*\\*D:\\Samples*", u"D:\\Samples"},
      {6, u"Desk\\*My Favorites*\\*Prov\\Dom\\Srv*", u"\\\\Srv"},
      {7, u"Desk\\My Computer\\C:", u"C:"},
      {8, u"Desk\\My Computer\\C:\\Data", u"C:\\Data"},
      {8, entire + u"\\Prov\\Dom\\Srv\\Share\\Dir", u"\\\\Srv\\Share\\Dir"},
      {8, net + u"\\Srv\\Share\\Dir", u"\\\\Srv\\Share\\Dir"},
      {8, u"Desk\\*My Favorites*\\*C:\\Music*\\Live", u"C:\\Music\\Live"},
      {8, u"Desk\\Docs\\Mix\\a.wav", docs + u"\\Mix\\a.wav"},
      {8, u"Desk\\Projects\\x", u"C:\\proj\\x"},
      {8, u"Desk\\notes.txt", desk + u"\\notes.txt"},
      {10, entire + u"\\Prov", u"Prov"},
      {11, entire + u"\\Prov\\Dom", u"Prov\\Dom"},
      {12, net + u"\\Srv", u"\\\\Srv"},  // no provider or default domain on this system
      {12, entire + u"\\Prov\\Dom\\Srv", u"Prov\\Dom\\Srv"},
      {13, entire + u"\\Prov\\Dom\\Srv\\Share", u"\\\\Srv\\Share"},
      {13, u"Desk\\*My Favorites*\\*Prov\\Dom\\Srv*\\Share", u"\\\\Srv\\Share"},
      {31, u"Desk\\Projects", u"C:\\proj"},
      {20, u"Desk\\odd", u"Desk\\odd"},
  };
  for (const auto& c : cases) {
    // Leaves the case's row as the only one, at the index 0 that the zeroed message carries.
    QkList_DeleteList(rows_, 0, rows_->itemCount, FALSE);
    QkExpStorage_AddRow(rows_, -1, 0, c.type, -1, -1, u"r", 2, nullptr, 0);
    WCHAR out[EXPS_PATHLEN];
    _EXPMSG m{};
    m.code = EXPS_RESOLVEPATH;
    m.rows = rows_;
    m.first = const_cast<char16_t*>(c.display.c_str());
    m.second = out;
    // Fatal, because out has no initial value and is read next.
    ASSERT_EQ(storage_->Message(&m), S_OK);
    EXPECT_EQ(std::u16string(out), c.storage) << "type " << c.type << ": " << Narrow(c.display);
  }
  // The location text shortens some types.
  struct {
    // Compare with the table above: type 11 resolves to "Prov\Dom" but shows "Dom", and type 12
    // shows "\\Srv" instead of "Prov\Dom\Srv". A plain folder reads the same in both.
    DWORD type;
    std::u16string display, text;
  } locations[] = {{4, net, u"Network Neighborhood"},
                   {12, entire + u"\\Prov\\Dom\\Srv", u"\\\\Srv"},
                   {11, entire + u"\\Prov\\Dom", u"Dom"},
                   {8, u"Desk\\My Computer\\C:\\Data", u"C:\\Data"}};
  for (const auto& c : locations) {
    QkList_DeleteList(rows_, 0, rows_->itemCount, FALSE);
    QkExpStorage_AddRow(rows_, -1, 0, c.type, -1, -1, u"r", 2, nullptr, 0);
    WCHAR out[EXPS_PATHLEN];
    _EXPMSG m{};
    m.code = EXPS_GETLOCATIONTEXT;
    m.rows = rows_;
    m.first = const_cast<char16_t*>(c.display.c_str());
    m.second = out;
    ASSERT_EQ(storage_->Message(&m), S_OK);
    EXPECT_EQ(std::u16string(out), c.text) << "type " << c.type;
  }
  // A path longer than the buffer is cut with its terminator.
  std::u16string longPath = u"Desk\\My Computer\\C:\\" + std::u16string(700, u'a');
  // Eight spare units filled with '#' lie behind the part the function may write, so a write past
  // the end shows up.
  WCHAR out[EXPS_PATHLEN + 8];
  std::fill(out, out + EXPS_PATHLEN + 8, u'#');
  QkExpStorage_ResolvePath(storage_, EXPROW_TYPE_FILE, longPath.c_str(), out);
  EXPECT_EQ(lstrlenW(out), EXPS_PATHLEN - 1);
  // The terminator takes the last allowed place, EXPS_PATHLEN - 1, so this is the first unit that
  // must remain untouched.
  EXPECT_EQ(out[EXPS_PATHLEN], u'#');
}

}  // namespace

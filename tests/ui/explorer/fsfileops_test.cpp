// The file-system storage's file operations on temporary trees: the sort order as one table,
// renames, new folders, drops with companion files (a sidecar built and read by python3),
// deletions into the desktop trash restored by python3, drop feedback, icons and drive rows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/qkresult.h"
#include "platform/ui/modal_script.h"
#include "ui/explorer/qkexpstorage.h"
#include "ui/explorer/qkfsstorage.h"

namespace {

// Collects what the command prints to standard output. The exit status is not passed on, and a
// failed popen gives an empty string, so tests judge a command by its text. Lines longer than the
// buffer arrive in pieces and are joined again.
std::string Sh(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  return out;
}

// Narrows unit by unit, so it is right only for plain ASCII names such as those used here.
std::string Ascii(const std::u16string& s) { return std::string(s.begin(), s.end()); }
// Ends each name with a null and the list with one more: {a, b} becomes a, null, b, null, null.
// The delete message takes its paths in this form.
std::u16string DoubleZero(std::initializer_list<std::u16string> names) {
  std::u16string out;
  for (const auto& n : names) out += n + u'\0';
  return out + u'\0';
}

// The list stores pointers to rows, not the rows themselves. The index is not checked.
_exprow* OpRow(tQKLIST* list, int i) { return reinterpret_cast<_exprow**>(list->items)[i]; }

// The row lives inside the returned byte vector, so a pointer to it holds only as long as that
// vector does. Both lengths count the terminating null, and an empty text is passed as a null
// pointer, meaning a row without column text.
std::vector<BYTE> MakeRow(DWORD flags, DWORD type, const std::u16string& name, const std::u16string& text,
                          ULONGLONG v1 = 0, ULONGLONG v2 = 0, DWORD extra = 0) {
  auto block = QkExpStorage_BuildRow(flags, type, -1, -1, name.c_str(), int(name.size()) + 1,
                                     text.empty() ? nullptr : text.c_str(), int(text.size()) + 1);
  auto* row = reinterpret_cast<_exprow*>(block.data());
  row->value1 = v1;
  row->value2 = v2;
  row->extra = extra;
  return block;
}

// Gives each test its own temporary tree and its own lists, so that no test depends on what
// another left on disk.
class FsFileOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/qkfsopsXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root_ = tmpl;
    for (const char* d : {"/Desk", "/Docs", "/src", "/dst", "/data"}) mkdir((root_ + d).c_str(), 0700);
    // These come before the storage is fetched, so the desktop, the documents and the trash lie
    // inside the test tree. Without XDG_DATA_HOME, deleted files would land in the real trash of
    // whoever runs the test.
    setenv("XDG_DESKTOP_DIR", (root_ + "/Desk").c_str(), 1);
    setenv("XDG_DOCUMENTS_DIR", (root_ + "/Docs").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    storage_ = static_cast<CExpStorageFS*>(GetCExpStorageFS(nullptr, 0, nullptr));
    // This reference is given back by the Release in TearDown.
    storage_->AddRef();
    // rows_ plays the listing that operations keep up to date; items_ holds the dragged files of a
    // drop.
    QkList_CreateExZ(&rows_, sizeof(void*), 16, 16, QKLIST_HEAPITEMS);
    QkList_CreateExZ(&items_, sizeof(void*), 16, 16, QKLIST_HEAPITEMS);
  }
  void TearDown() override {
    QkList_Destroy(rows_);
    QkList_Destroy(items_);
    storage_->Release();
    for (const char* v : {"XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "XDG_DATA_HOME"}) unsetenv(v);
    // Runs last, when the lists and the storage reference have been let go.
    Sh("rm -rf '" + root_ + "'");
  }
  // A host path under the test folder in system syntax ("C:" is the host's root).
  std::u16string Sys(const std::string& rel) const {
    // With a root of /tmp/x, "src/a" becomes C:\tmp\x\src\a. Trailing backslashes are cut, and the
    // colon of the drive stops that loop at the latest.
    std::u16string out = u"C:";
    for (char c : root_ + "/" + rel) out += c == '/' ? u'\\' : char16_t(c);
    while (out.back() == u'\\') out.pop_back();
    return out;
  }
  std::string Host(const std::string& rel) const { return root_ + "/" + rel; }
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next operation looks for them.
  void Write(const std::string& rel, const std::string& bytes) const { std::ofstream(Host(rel), std::ios::binary) << bytes; }
  // A missing file reads as an empty string, so comparing with a non-empty text also proves that
  // the file exists.
  std::string Read(const std::string& rel) const {
    std::ifstream in(Host(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& rel) const {
    // lstat looks at the entry itself, so a link counts as present even if its target is gone.
    struct stat st {};
    return lstat(Host(rel).c_str(), &st) == 0;
  }
  // A metadata sidecar (RIFF form "QKPL" whose "QKPI" chunk names the media file), made by python3.
  void WriteSidecar(const std::string& rel, const std::string& media) const {
    // The chunk size counts the name and its null but not the padding byte that keeps RIFF chunks
    // even. For "clip.wav" the size is 9, the padded data 10, the whole chunk 18 and the RIFF size
    // 4 + 18 = 22.
    Sh("/usr/bin/python3 -c \"import struct,sys; d=sys.argv[2].encode()+b'\\0'; d+=b'\\0'*(len(d)&1); "
        "c=b'QKPI'+struct.pack('<I',len(sys.argv[2])+1)+d; "
        "open(sys.argv[1],'wb').write(b'RIFF'+struct.pack('<I',4+len(c))+b'QKPL'+c)\" '" +
        Host(rel) + "' '" + media + "'");
  }
  // The media name a sidecar's "QKPI" chunk holds, read by python3.
  std::string SidecarNames(const std::string& rel) const {
    // The walk starts at 12, behind the RIFF tag, the size and the form type. Each step adds the 8
    // header bytes, the data and the padding: a size of 9 moves on by 18. print adds the line end
    // that the expected strings carry, and an unreadable file yields an empty string.
    return Sh("/usr/bin/python3 -c \"import struct,sys; b=open(sys.argv[1],'rb').read(); i=12\n"
               "while i+8<=len(b):\n  t=b[i:i+4]; n=struct.unpack('<I',b[i+4:i+8])[0]\n"
               "  if t==b'QKPI': print(b[i+8:i+8+n].split(b'\\0')[0].decode())\n  i+=8+n+(n&1)\" '" +
               Host(rel) + "'");
  }
  void AddItem(const std::u16string& path, _exprow* row = nullptr) {
    _expfileitem item{};
    // Copies at most EXPFILE_PATHLEN - 1 units, so the zeroed item keeps its terminating null even
    // for a path that is too long.
    path.copy(item.path, std::min<size_t>(path.size(), EXPFILE_PATHLEN - 1));
    item.row = row;
    item.rowFlags = row ? row->flags : 0;
    INT used = -1;
    QkList_AllocAndInsertItem(items_, &item, sizeof item, -1, &used);
  }
  HRESULT Send(_EXPMSG& m) { return storage_->Message(&m); }
  // The path says where the files go, and the target row tells what kind of thing they were
  // dropped on. The dragged files come from items_, so AddItem has to run first.
  HRESULT Drop(DWORD code, const std::u16string& folder, const _exprow* target) {
    _EXPMSG m{};
    m.code = code;
    m.rows = items_;
    m.second = const_cast<char16_t*>(folder.c_str());
    m.fourth = ULONG_PTR(target);
    return Send(m);
  }
  // Switches the handling of companion files for later drops and deletions; tests that rely on
  // companions turn it on first.
  void Related(bool on) {
    _EXPMSG m{};
    m.code = EXPS_SETRELATEDFILES;
    m.fourth = on;
    Send(m);
  }

  std::string root_;
  CExpStorageFS* storage_ = nullptr;
  tQKLIST* rows_ = nullptr;
  tQKLIST* items_ = nullptr;
};

}  // namespace

TEST_F(FsFileOps, CompareRowsByColumnAndDirection) {
  const DWORD dir = FILE_ATTRIBUTE_DIRECTORY | EXPROW_CONTAINER;
  auto folder = MakeRow(dir, EXPROW_TYPE_FILE, u"Beats", u"Beats\t\tFile Folder\t1");
  // The sizes and dates run against the names: take 9 is larger and later than take 10. The
  // expected name order also needs 9 and 10 compared as numbers, since plain text would put "10"
  // first.
  auto take9 = MakeRow(0, EXPROW_TYPE_FILE, u"take 9.wav", u"take 9.wav\t9 KB\tWave\t2", 9000, 200);
  auto take10 = MakeRow(0, EXPROW_TYPE_FILE, u"take 10.wav", u"take 10.wav\t1 KB\tWave\t3", 1000, 100);
  auto loop = MakeRow(0, EXPROW_TYPE_FILE, u"loop.aif", u"loop.aif\t1 KB\tAIFF\t4", 1000, 100);
  auto plain = MakeRow(0, EXPROW_TYPE_FILE, u"zeta", u"");  // no column text: the name counts
  // The labels are chosen against the letters. "Data (D:)" would come before "Sys (C:)" as text,
  // yet the table expects C first, so the drive and not its label decides.
  auto c = MakeRow(0x190000, EXPROW_TYPE_DRIVE, u"C:", u"Sys (C:)\tLocal Disk", 500, 50, 2);
  auto d = MakeRow(0x190000, EXPROW_TYPE_DRIVE, u"D:", u"Data (D:)\tLocal Disk", 800, 50, 3);
  auto e = MakeRow(0x190000, EXPROW_TYPE_CDDRIVE, u"E:", u"(E:)\tCD Drive", 100, 0, 4);
  // By name "Entire Network" would follow "ALPHA", so its place in front when ascending must come
  // from the row type.
  auto whole = MakeRow(0x1F0000, EXPROW_TYPE_ENTIRENETWORK, u"Entire Network\tEntire Network", u"");
  auto alpha = MakeRow(0x1F0000, EXPROW_TYPE_SERVER, u"ALPHA\tfirst", u"");
  auto beta = MakeRow(0x1F0000, EXPROW_TYPE_SERVER, u"BETA\tsecond", u"");
  auto track = MakeRow(0, EXPROW_TYPE_CDTRACK, u"Track 1", u"");
  // Points into the vectors above, which therefore have to stay unchanged while the table is in
  // use.
  auto R = [](std::vector<BYTE>& b) { return reinterpret_cast<_exprow*>(b.data()); };
  struct Case {
    _exprow *a, *b;
    // Counts from 1, and a negative number asks for descending order. Folders come first when
    // ascending and last when descending, so their sign flips as well.
    int column;
    int sign;
  } cases[] = {
      {R(folder), R(take9), 1, -1},  {R(folder), R(take9), -1, 1},  {R(take9), R(folder), 2, 1},
      {R(folder), R(take9), -2, 1},  {R(take9), R(take10), 1, -1},  {R(take9), R(take10), -1, 1},
      {R(take9), R(take10), 2, 1},   {R(take9), R(take10), -2, -1}, {R(take10), R(loop), 2, 1},  // equal size: names
      {R(take10), R(loop), -2, -1},  {R(loop), R(take9), 3, -1},    {R(take9), R(take10), 3, -1},  // equal type: names
      {R(take9), R(take10), 4, 1},   {R(take10), R(loop), 4, 1},    {R(take9), R(take10), 5, 0},
      {R(loop), R(plain), 1, -1},    {R(c), R(d), 1, -1},           {R(c), R(d), -1, 1},
      {R(c), R(e), 2, 1},            {R(c), R(d), 2, -1},           {R(c), R(d), -2, -1},  // equal type: d unsigned
      {R(c), R(d), 3, -1},           {R(c), R(d), -3, 1},           {R(c), R(d), 4, -1},
      {R(d), R(c), 7, 1},            {R(whole), R(alpha), 1, -1},   {R(whole), R(alpha), -1, 1},
      {R(alpha), R(whole), 1, 1},    {R(alpha), R(beta), 1, -1},    {R(alpha), R(beta), -2, 1},
      {R(track), R(track), 1, 0},
  };
  for (const Case& k : cases) {
    _EXPMSG m{};
    m.code = EXPS_COMPARE;
    m.first = k.a;
    m.second = k.b;
    // The cast to DWORD keeps the column in 32 bits: -2 travels as 0xFFFFFFFE and is not widened
    // to 64 bits. The same field brings back the answer, so it must be set anew for each case.
    m.fourth = ULONG_PTR(DWORD(k.column));
    ASSERT_EQ(Send(m), S_OK);
    LONGLONG got = LONGLONG(m.fourth);
    // Folds the signed answer to -1, 0 or 1, as only its sign matters to a sort.
    EXPECT_EQ((got > 0) - (got < 0), k.sign) << Ascii(ExpRow_Name(k.a)) << " / " << Ascii(ExpRow_Name(k.b))
                                             << " column " << k.column;
  }
  // Descending by size: the largest file first, folders last.
  std::vector<_exprow*> order{R(folder), R(take10), R(take9), R(loop)};
  // take 9 leads with 9000. take 10 and loop tie at 1000, and the tie is broken by name in
  // descending order too, which puts take 10 before loop.
  std::stable_sort(order.begin(), order.end(),
                   [](_exprow* a, _exprow* b) { return QkExpStorage_CompareRows(a, b, -2) < 0; });
  std::vector<std::string> names;
  for (auto* row : order) names.push_back(Ascii(ExpRow_Name(row)));
  EXPECT_EQ(names, (std::vector<std::string>{"take 9.wav", "take 10.wav", "loop.aif", "Beats"}));
}

TEST_F(FsFileOps, RenameKeepsTheExtensionAndNeverReplaces) {
  Write("src/clip.wav", "clip");
  Write("src/other.wav", "other");
  const std::u16string columns = u"clip.wav\t1 KB\tWave";
  // The 9 counts the eight letters of the name and its null.
  QkExpStorage_AddRow(rows_, -1, 0x20, EXPROW_TYPE_FILE, 5, 6, u"clip.wav", 9, columns.c_str(), int(columns.size()) + 1);
  OpRow(rows_, 0)->value1 = 1024;
  auto rename = [&](const std::u16string& from, const std::u16string& to) {
    _EXPMSG m{};
    m.code = EXPS_RENAME;
    m.rows = rows_;
    m.first = const_cast<char16_t*>(from.c_str());
    m.second = const_cast<char16_t*>(to.c_str());
    return Send(m);
  };
  // The new name has no extension, so the old one is added and the file becomes TAKE2.wav.
  ASSERT_EQ(rename(Sys("src/clip.wav"), Sys("src/TAKE2")), S_OK);
  EXPECT_EQ(Read("src/TAKE2.wav"), "clip");
  _exprow* row = OpRow(rows_, 0);
  EXPECT_EQ(Ascii(ExpRow_Name(row)), "TAKE2.wav");
  EXPECT_EQ(Ascii(ExpRow_Text(row)), "TAKE2.wav");  // the other columns wait for a listing
  // Flags, icon and size survive the change of name; just the name and the text are replaced.
  EXPECT_EQ(row->flags, 0x20u);
  EXPECT_EQ(row->icon, 5);
  EXPECT_EQ(row->value1, 1024u);
  ASSERT_EQ(rename(Sys("src/TAKE2.wav"), Sys("src/LOUD.WAV")), S_OK);
  // Here the text differs in case from the name that was asked for, while TAKE2.wav above kept its
  // capitals.
  EXPECT_EQ(Ascii(ExpRow_Text(OpRow(rows_, 0))), "Loud.wav");  // the name-case rule

  // A final dot asks for no extension (and the file system drops the dot itself).
  ASSERT_EQ(rename(Sys("src/LOUD.WAV"), Sys("src/take3.")), S_OK);
  // On disk the file has neither dot nor extension, but the row keeps the name as typed, with its
  // dot.
  EXPECT_EQ(Read("src/take3"), "clip");
  EXPECT_EQ(Ascii(ExpRow_Name(OpRow(rows_, 0))), "take3.");

  // Onto an existing name: the shell says so, nothing changes.
  Write("src/take4", "x");
  {
    ModalScript script;
    // The refusal puts up a message box inside the call, and the rename returns only after the
    // script has pressed OK.
    script.OnWindow(u"#32770", nullptr, [](HWND box) { return QkUi_ClickItem(box, IDOK) != FALSE; });
    // The answer is a small positive number and not a failing HRESULT. SUCCEEDED would accept it,
    // so callers have to compare with S_OK.
    EXPECT_EQ(rename(Sys("src/take3"), Sys("src/other.wav")), 5);
  }
  EXPECT_EQ(Read("src/other.wav"), "other");
  EXPECT_EQ(Read("src/take3"), "clip");
  EXPECT_EQ(Ascii(ExpRow_Name(OpRow(rows_, 0))), "take3.");
  _EXPMSG bad{};
  bad.code = EXPS_RENAME;
  bad.rows = rows_;
  // The list holds a single row, so index 3 is out of range and the request is turned down.
  bad.index = 3;
  EXPECT_EQ(Send(bad), E_INVALIDARG);
}

TEST_F(FsFileOps, NewFoldersAreNumbered) {
  std::u16string parent = Sys("dst");
  _EXPMSG m{};
  m.code = EXPS_NEWFOLDER;
  m.rows = rows_;
  m.first = const_cast<char16_t*>(parent.c_str());
  // The same message is sent three times unchanged, so the numbering has to come from the folders
  // already on disk.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(m), S_OK);
  EXPECT_TRUE(Exists("dst/New Folder") && Exists("dst/New Folder (2)") && Exists("dst/New Folder (3)"));
  ASSERT_EQ(rows_->itemCount, 3);
  EXPECT_EQ(Ascii(ExpRow_Name(OpRow(rows_, 2))), "New Folder (3)");
  // The 0x10 in here is FILE_ATTRIBUTE_DIRECTORY.
  EXPECT_EQ(OpRow(rows_, 2)->flags, 0x10010u);
  EXPECT_EQ(OpRow(rows_, 2)->type, DWORD(EXPROW_TYPE_FILE));
  // A new folder has a name but no column text yet, so code that reads the text has to expect a
  // null pointer.
  EXPECT_EQ(ExpRow_Text(OpRow(rows_, 2)), nullptr);
  EXPECT_EQ(OpRow(rows_, 2)->icon, storage_->folderIcon);
  std::u16string missing = Sys("no/such");
  m.first = const_cast<char16_t*>(missing.c_str());
  // With no parent folder the call fails and must not leave a row behind, which the unchanged
  // count below confirms.
  EXPECT_EQ(Send(m), 82);
  EXPECT_EQ(rows_->itemCount, 3);
}

TEST_F(FsFileOps, DropsTakeCompanionsAlongAndRenameThemTogether) {
  Write("src/clip.wav", "new clip");
  // The two companions are named in different ways: clip.qkk replaces the extension of the media
  // file, while clip.wav.qkl is added to its full name.
  Write("src/clip.qkk", "new peaks");
  WriteSidecar("src/clip.wav.qkl", "clip.wav");
  // Takes the name in the target folder, which forces the copy to become "clip (2).wav".
  Write("dst/clip.wav", "old clip");
  auto target = MakeRow(0x10010, EXPROW_TYPE_FILE, u"dst", u"");
  auto* row = reinterpret_cast<_exprow*>(target.data());
  // Without this the drop would be expected to take the media file alone.
  Related(true);
  AddItem(Sys("src/clip.wav"));
  ASSERT_EQ(Drop(EXPS_DROPCOPY, Sys("dst"), row), S_OK);
  EXPECT_EQ(Read("dst/clip.wav"), "old clip");
  EXPECT_EQ(Read("dst/clip (2).wav"), "new clip");
  // The number chosen for the media file is used for its companions too, so the group still
  // belongs together by name.
  EXPECT_EQ(Read("dst/clip (2).qkk"), "new peaks");
  EXPECT_FALSE(Exists("dst/clip.wav.qkl"));  // never attached to the file that was there
  // Renaming the sidecar is not enough, since it also stores the media name inside. The copy has
  // to name the new file, while the source keeps the old name.
  EXPECT_EQ(SidecarNames("dst/clip (2).wav.qkl"), "clip (2).wav\n");
  EXPECT_EQ(SidecarNames("src/clip.wav.qkl"), "clip.wav\n");

  // A move within its own folder does nothing.
  ASSERT_EQ(Drop(EXPS_DROPMOVE, Sys("src"), row), S_OK);
  EXPECT_EQ(Sh("ls '" + Host("src") + "'"), "clip.qkk\nclip.wav\nclip.wav.qkl\n");
  // A move elsewhere takes the whole group.
  ASSERT_EQ(Drop(EXPS_DROPMOVE, Sys("Docs") + u"\\", row), S_OK);
  // The companions must leave as well, so nothing may be listed. The target path ended in a
  // backslash this time, and that form has to work like the one without.
  EXPECT_EQ(Sh("ls '" + Host("src") + "'"), "");
  // Docs was empty, so the group arrives under its old names with no number added.
  EXPECT_EQ(Sh("ls '" + Host("Docs") + "'"), "clip.qkk\nclip.wav\nclip.wav.qkl\n");

  // Without a folder or drive target nothing happens; a missing file is the companions' failure.
  auto track = MakeRow(0, EXPROW_TYPE_CDTRACK, u"t", u"");
  // items_ still names src/clip.wav, which has moved away. This drop succeeds even so, because a
  // CD track as target ends it before the files are looked at; the next line makes the same drop
  // on a folder row and fails.
  EXPECT_EQ(Drop(EXPS_DROPCOPY, Sys("dst"), reinterpret_cast<_exprow*>(track.data())), S_OK);
  EXPECT_EQ(Drop(EXPS_DROPCOPY, Sys("dst"), row), QK_E_NOTFOUND);
}

TEST_F(FsFileOps, DroppedNamesStayInTheirTarget) {
  mkdir(Host("src/Beats").c_str(), 0700);
  Write("src/Beats/kick.wav", "kick");
  auto target = MakeRow(0x10010, EXPROW_TYPE_FILE, u"Beats", u"");
  auto* row = reinterpret_cast<_exprow*>(target.data());
  AddItem(Sys("src/Beats"));
  {
    ModalScript script;
    script.OnWindow(u"#32770", nullptr, [](HWND box) { return QkUi_ClickItem(box, IDOK) != FALSE; });
    EXPECT_EQ(Drop(EXPS_DROPCOPY, Sys("src/Beats"), row), 5);  // a folder into itself
  }
  // A copy into itself could otherwise start to fill its own source.
  EXPECT_FALSE(Exists("src/Beats/Beats"));
  // Emptied first, so that the next drop carries one item and its result cannot come from the
  // previous one.
  QkList_DeleteList(items_, 0, items_->itemCount, FALSE);
  // The last part of this path is "..". Joined to the target it would give src/Beats/.., which is
  // src itself, so the drop must be refused.
  AddItem(Sys("dst/.."));
  {
    ModalScript script;
    script.OnWindow(u"#32770", nullptr, [](HWND box) { return QkUi_ClickItem(box, IDOK) != FALSE; });
    EXPECT_EQ(Drop(EXPS_DROPCOPY, Sys("src/Beats"), row), 5);
  }
  // Covers both refused drops: the folder holds just what it held before.
  EXPECT_EQ(Sh("ls '" + Host("src/Beats") + "'"), "kick.wav\n");
  // The same copy into its own folder: a numbered copy beside it.
  QkList_DeleteList(items_, 0, items_->itemCount, FALSE);
  AddItem(Sys("src/Beats"));
  EXPECT_EQ(Drop(EXPS_DROPCOPY, Sys("src"), row), S_OK);
  // Reading the file inside shows that the numbered folder was copied with its contents.
  EXPECT_EQ(Read("src/Beats (2)/kick.wav"), "kick");
}

TEST_F(FsFileOps, DeleteGoesToTheTrashWithCompanionsOnlyAfterIt) {
  Write("src/clip.wav", "clip");
  Write("src/clip.qkk", "peaks");
  Write("src/keep.wav", "keep");
  QkExpStorage_AddRow(rows_, -1, 0x20, EXPROW_TYPE_FILE, -1, -1, u"clip.wav", 9, nullptr, 0);
  Related(true);
  // Lists the media file alone, so clip.qkk can only go as its companion. The string must outlive
  // the message, which keeps a pointer to it.
  std::u16string list = DoubleZero({Sys("src/clip.wav")});
  _EXPMSG m{};
  m.code = EXPS_DELETE;
  m.rows = rows_;
  m.first = const_cast<char16_t*>(list.c_str());
  {
    ModalScript script;
    // Answering No ends the call with a positive code, not S_OK. Both files must still be there,
    // as companions may go only after the main file has gone.
    script.OnWindow(u"#32770", nullptr, [](HWND box) { return QkUi_ClickItem(box, IDNO) != FALSE; });
    EXPECT_EQ(Send(m), 995);
  }
  EXPECT_TRUE(Exists("src/clip.wav"));
  EXPECT_TRUE(Exists("src/clip.qkk"));
  // No script is set up for this call, as a confirmed deletion is not expected to ask again.
  m.third = 1;  // already confirmed
  ASSERT_EQ(Send(m), S_OK);
  EXPECT_FALSE(Exists("src/clip.wav") || Exists("src/clip.qkk"));
  // keep.wav has another base name and so is no companion.
  EXPECT_TRUE(Exists("src/keep.wav"));

  // python3 reads the trash records and puts everything back.
  std::string restore =
      "import configparser, os, sys, urllib.parse\n"
      "t = sys.argv[1]\n"
      "for n in sorted(os.listdir(t + '/info')):\n"
      "  c = configparser.RawConfigParser(); c.read(t + '/info/' + n)\n"
      "  p = urllib.parse.unquote(c['Trash Info']['Path'])\n"
      "  os.rename(t + '/files/' + n[:-10], p); print(p)\n";
  // The stream closes with the statement, so python3 finds the whole script. In it, n[:-10] cuts
  // the ten characters of ".trashinfo", and RawConfigParser is used because the percent signs in
  // the stored path must not be taken for interpolation.
  std::ofstream(Host("restore.py")) << restore;
  // The records are read in sorted order, so clip.qkk is printed before clip.wav. The printed
  // paths are the original places, decoded from the trash records.
  EXPECT_EQ(Sh("/usr/bin/python3 '" + Host("restore.py") + "' '" + Host("data/Trash") + "'"),
            Host("src/clip.qkk") + "\n" + Host("src/clip.wav") + "\n");
  EXPECT_EQ(Read("src/clip.wav"), "clip");
  EXPECT_EQ(Read("src/clip.qkk"), "peaks");
}

TEST_F(FsFileOps, DropFeedbackByKeysTargetsAndVolumes) {
  auto folder = MakeRow(0x10010, EXPROW_TYPE_FILE, u"Beats", u"");
  auto file = MakeRow(0x20, EXPROW_TYPE_FILE, u"a.wav", u"");
  auto net = MakeRow(0x1F0000, EXPROW_TYPE_SERVER, u"SRV", u"");
  auto* F = reinterpret_cast<_exprow*>(folder.data());
  auto* A = reinterpret_cast<_exprow*>(file.data());
  auto* N = reinterpret_cast<_exprow*>(net.data());
  // Offers the full EXPS_PATHLEN units to write into and is then cut at the first null, so that
  // the paths built from it hold no stray nulls.
  std::u16string myComputer(EXPS_PATHLEN, u'\0');
  {
    _EXPMSG m{};
    m.code = EXPS_GETMYCOMPUTERPATH;
    m.second = myComputer.data();
    Send(m);
    myComputer.resize(std::char_traits<char16_t>::length(myComputer.c_str()));
  }
  // The dragged file lies on C:, so onC stands for a target on the same volume and onD for one on
  // another. Without keys the first means a move and the second a copy.
  std::u16string onC = myComputer + u"\\C:\\media", onD = myComputer + u"\\D:\\media";
  AddItem(u"C:\\media\\a.wav", A);
  struct Case {
    DWORD word;
    _exprow* target;
    const std::u16string* tree;
    // Accept without copy means a move, and 0 means that the drop is refused. Ctrl asks for a copy
    // and wins over Shift; Shift makes a move even from C: to D:.
    DWORD expect;  // accept and copy bits
  } cases[] = {
      {EXPDRAG_CTRL, nullptr, nullptr, EXPDRAG_ACCEPT | EXPDRAG_COPY},
      {EXPDRAG_CTRL | EXPDRAG_SHIFT, A, nullptr, EXPDRAG_ACCEPT | EXPDRAG_COPY},
      {0, F, &onC, EXPDRAG_ACCEPT},
      {0, F, &onD, EXPDRAG_ACCEPT | EXPDRAG_COPY},
      {0, A, &onC, 0},
      {0, nullptr, &onD, 0},  // no target row: no type to resolve by, the same volume
      {EXPDRAG_SHIFT, F, &onD, EXPDRAG_ACCEPT},
      {EXPDRAG_SHIFT | EXPDRAG_INTERNAL, A, nullptr, 0},
      {EXPDRAG_SHIFT | EXPDRAG_INTERNAL | EXPDRAG_INLIST, F, nullptr, EXPDRAG_ACCEPT},
      {EXPDRAG_SHIFT | EXPDRAG_INTERNAL | EXPDRAG_INLIST, A, nullptr, EXPDRAG_ACCEPT | EXPDRAG_COPY},
      {EXPDRAG_SHIFT | EXPDRAG_INTERNAL | EXPDRAG_INLIST, N, nullptr, EXPDRAG_ACCEPT | EXPDRAG_COPY},
      {EXPDRAG_SHIFT | EXPDRAG_INTERNAL | EXPDRAG_INLIST, nullptr, nullptr, EXPDRAG_ACCEPT | EXPDRAG_COPY},
  };
  for (const Case& c : cases) {
    // Stale accept and copy bits go; the others stay.
    _expdropstate state{c.word | EXPDRAG_ACCEPT | EXPDRAG_COPY | 0x8, 0, c.tree ? c.tree->c_str() : nullptr,
                        c.tree ? c.tree->c_str() : nullptr};
    _EXPMSG m{};
    m.code = EXPS_DROPFEEDBACK;
    m.rows = items_;
    // The state goes in by address and is changed in place, so it has to live until Send returns.
    m.third = ULONGLONG(ULONG_PTR(&state));
    m.fourth = ULONG_PTR(c.target);
    ASSERT_EQ(Send(m), S_OK);
    // The stray 0x8 must come through untouched. With no keys and a folder on C:, 0x8 with accept
    // and copy goes in, and 0x8 with accept alone comes out.
    EXPECT_EQ(state.dragFlags, c.word | 0x8 | c.expect) << std::hex << c.word << " target "
                                                         << (c.target ? Ascii(ExpRow_Name(c.target)) : "none");
  }
  // The dragged item's own row refuses a move on its volume but takes a copy to another one.
  AddItem(u"C:\\media\\Beats", F);
  _expdropstate state{0, 0, onC.c_str(), onC.c_str()};
  QkExpStorage_DropFeedback(storage_, items_, F, &state);
  EXPECT_EQ(state.dragFlags, 0u);
  // Set up afresh, because the call before wrote its answer into the same state.
  state = {0, 0, onD.c_str(), onD.c_str()};
  QkExpStorage_DropFeedback(storage_, items_, F, &state);
  EXPECT_EQ(state.dragFlags, EXPDRAG_ACCEPT | EXPDRAG_COPY);
}

TEST_F(FsFileOps, IconsAndDriveRows) {
  Write("src/a.wav", "a");
  // Both icons start at -1, so a value of 0 or more later shows that the fetch filled them in.
  QkExpStorage_AddRow(rows_, -1, 0x20, EXPROW_TYPE_FILE, -1, -1, u"a.wav", 6, nullptr, 0);
  QkExpStorage_AddRow(rows_, -1, 0x10010, EXPROW_TYPE_FILE, -1, -1, u"src", 4, nullptr, 0);
  // Display paths below the Desktop resolve into its folder; use the test's files through it.
  symlink((root_ + "/src").c_str(), (root_ + "/Desk/src").c_str());
  // These go through the link just made in Desk, which stands in for the desktop because of
  // XDG_DESKTOP_DIR.
  std::u16string filePath = u"Desktop\\src\\a.wav", folderPath = u"Desktop\\src";
  for (int i = 0; i < 2; ++i) {
    _EXPMSG m{};
    m.code = EXPS_FETCHICON;
    m.rows = rows_;
    m.index = i;
    m.first = const_cast<char16_t*>(i == 0 ? filePath.c_str() : folderPath.c_str());
    ASSERT_EQ(Send(m), S_OK);
    EXPECT_GE(OpRow(rows_, i)->icon, 0);
    EXPECT_GE(OpRow(rows_, i)->openIcon, 0);
  }
  EXPECT_EQ(OpRow(rows_, 0)->icon, OpRow(rows_, 0)->openIcon);
  EXPECT_NE(OpRow(rows_, 1)->icon, OpRow(rows_, 1)->openIcon);  // a folder opens

  // Drive C is the host's root; drive Z has no folder here.
  std::vector<BYTE> c;
  // Drives count from 0 for A, so 2 is C.
  ASSERT_EQ(QkExpStorage_MakeDriveRow(storage_, &c, 2), 1);
  auto* cRow = reinterpret_cast<_exprow*>(c.data());
  // Two marks make the refresh visible: a high flag that must be kept, and a free space of 1 that
  // must be replaced.
  cRow->flags |= 0x800000;
  cRow->value2 = 1;
  INT used = -1;
  QkList_DeleteList(rows_, 0, rows_->itemCount, FALSE);
  QkList_AllocAndInsertItem(rows_, c.data(), c.size(), -1, &used);
  QkExpStorage_AddRow(rows_, -1, 0x190000, EXPROW_TYPE_DRIVE, -1, -1, u"Z:", 3, nullptr, 0);
  // Z is number 25 when A is 0; the row was added by name alone, so its drive number is set here.
  OpRow(rows_, 1)->extra = 25;
  _EXPMSG m{};
  m.code = EXPS_REFRESHDRIVE;
  m.rows = rows_;
  ASSERT_EQ(Send(m), S_OK);
  EXPECT_EQ(m.answer, 1u);
  EXPECT_EQ(OpRow(rows_, 0)->flags & 0x800000, 0x800000u);  // the upper flags stay
  EXPECT_NE(OpRow(rows_, 0)->value2, 1u);                   // the free space is read again
  m.index = 1;
  ASSERT_EQ(Send(m), S_OK);
  // An answer with all bits set reports that the drive is gone. Its row is removed in the same
  // call, so a caller walking the list must not step past the row that moves up.
  EXPECT_EQ(m.answer, ~0ULL);
  EXPECT_EQ(rows_->itemCount, 1);
}

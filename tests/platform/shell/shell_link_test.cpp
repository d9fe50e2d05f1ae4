// Shell objects: item lists that carry paths, the shell allocator, the version of "Shell32.dll",
// and shell links written by us and read by lnkinfo (liblnk), and read back by us, damaged or not.
#include <cstdio>
#include <cstring>

#include "platform/files/file_fixture.h"

namespace {

// The fields lnkinfo prints for a link file ("Local path", "Description" ...), by name.
std::map<std::string, std::string> LnkInfo(const std::string& file) {
  std::map<std::string, std::string> fields;
  FILE* p = popen(("lnkinfo '" + file + "' 2>&1").c_str(), "r");
  // An empty map makes the callers' field comparisons fail, since looking up an absent name yields
  // an empty string.
  if (!p) return fields;
  char line[2048];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    // Splits at the first colon only, so a value such as C:\icons\app.ico keeps its own colon.
    const size_t colon = s.find(':');
    if (colon == std::string::npos) continue;
    auto trim = [](std::string t) {
      const size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
      // Text made only of blanks has no first character to keep and becomes empty.
      return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
    };
    // If a name is printed twice, the later line wins.
    fields[trim(s.substr(0, colon))] = trim(s.substr(colon + 1));
  }
  pclose(p);
  return fields;
}

class ShellLinkTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    // COM is started after the base fixture and shut down before it, so the base setup and
    // teardown run outside the COM session.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  }
  void TearDown() override {
    CoUninitialize();
    FileTest::TearDown();
  }
  QkComPtr<IShellLinkW> NewLink() {
    QkComPtr<IShellLinkW> l;
    // A failure is only recorded here and the pointer is still returned, so a test that uses it
    // should check it first.
    EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, l.put_void()), S_OK);
    return l;
  }
  static QkComPtr<IPersistFile> Persist(IShellLinkW* l) {
    QkComPtr<IPersistFile> pf;
    EXPECT_EQ(QkQueryInterface(l, pf.put()), S_OK);
    return pf;
  }
  static std::u16string Text(HRESULT (IShellLinkW::*get)(LPWSTR, int), IShellLinkW* l) {
    // Zeroed, so a getter that writes nothing yields empty text. The member pointer lets one
    // helper serve GetArguments and GetDescription alike.
    WCHAR buf[1100] = {};
    (l->*get)(buf, 1100);
    return buf;
  }
};

TEST_F(ShellLinkTest, SavedLinkReadsTheSameInLnkinfoAndBack) {
  Write("take.wav", std::string(300, 'x'));
  const std::u16string target = Path("take.wav"), link = Path("take.lnk");
  {
    // The inner block releases the writing object before the file is examined, so what follows
    // depends on what Save put on disk.
    auto l = NewLink();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->SetPath(target.c_str()), S_OK);
    l->SetDescription(u"A take");
    l->SetWorkingDirectory(Folder().c_str());
    l->SetArguments(u"-x \"a b\"");
    l->SetIconLocation(u"C:\\icons\\app.ico", 3);
    EXPECT_EQ(Persist(l.get())->Save(link.c_str(), TRUE), S_OK);
  }
  // Nothing but the link is left beside it.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) entries += e.is_regular_file();
  // The two are take.wav and take.lnk; a leftover temporary file would make it three.
  EXPECT_EQ(entries, 2);

  auto f = LnkInfo(Host("take.lnk"));
  EXPECT_EQ(f["Local path"], U8(target));
  EXPECT_EQ(f["Description"], "A take");
  EXPECT_EQ(f["Working directory"], U8(Folder()));
  EXPECT_EQ(f["Command line arguments"], "-x \"a b\"");
  EXPECT_EQ(f["Icon location"], "C:\\icons\\app.ico");
  EXPECT_EQ(f["File size"], "300 bytes");

  // A second, new object, so the values can only come from the loaded file and not from the
  // setters above.
  auto r = NewLink();
  ASSERT_EQ(Persist(r.get())->Load(link.c_str(), STGM_READ), S_OK);
  WIN32_FIND_DATAW fd;
  WCHAR path[MAX_PATH];
  EXPECT_EQ(r->GetPath(path, MAX_PATH, &fd, SLGP_RAWPATH), S_OK);
  EXPECT_EQ(std::u16string(path), target);
  EXPECT_EQ(std::u16string(fd.cFileName), u"take.wav");
  EXPECT_EQ(fd.nFileSizeLow, 300u);
  EXPECT_EQ(Text(&IShellLinkW::GetArguments, r.get()), u"-x \"a b\"");
  EXPECT_EQ(Text(&IShellLinkW::GetDescription, r.get()), u"A take");
  int icon = 0;
  EXPECT_EQ(r->GetIconLocation(path, MAX_PATH, &icon), S_OK);
  EXPECT_EQ(icon, 3);
  // A short buffer gets the text cut and terminated.
  WCHAR small[5];
  EXPECT_EQ(r->GetPath(small, 5, nullptr, 0), S_OK);
  // Five units hold four characters and the terminator.
  EXPECT_EQ(std::u16string(small), target.substr(0, 4));

  EXPECT_EQ(r->Resolve(nullptr, SLR_NO_UI), S_OK);
  ASSERT_EQ(unlink(Host("take.wav").c_str()), 0);
  // With the target deleted, Resolve answers S_FALSE, which still passes SUCCEEDED, so a caller
  // has to compare with S_OK.
  EXPECT_EQ(r->Resolve(nullptr, SLR_NO_UI | 0x40000), S_FALSE);
}

// The fuzz seeds: three well-formed links of other kinds (the fields lnkinfo reads from them too)
// and a damaged one.
TEST_F(ShellLinkTest, SeedsReadAsLnkinfoReadsThem) {
  struct Case {
    const char* file;
    bool ok;
    const char16_t* target;
    const char16_t* arguments;
  } cases[] = {
      {"local_unicode.lnk", true, u"C:\\media\\take.wav", u"-x \"a b\""},
      {"network_ansi.lnk", true, u"\\\\server\\share\\folder\\file.aif", u"-play"},
      {"relative_only.lnk", true, u"", u""},
      {"bad_info_size.lnk", false, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = std::string(QK_SHELL_LINK_SEEDS) + "/" + c.file;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A seed that cannot be opened reads as empty and stops the test here; otherwise the damaged
    // case would pass without its file.
    ASSERT_FALSE(bytes.empty());
    QKPLAT_SHELLLINKINFO info;
    ASSERT_EQ(QkPlat_ParseShellLink(bytes.data(), bytes.size(), &info), c.ok ? TRUE : FALSE);
    // For a refused link the target and arguments in the table are placeholders and are not
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(std::u16string(info.target), c.target);
    EXPECT_EQ(std::u16string(info.arguments), c.arguments);
    // relative_only.lnk has an empty target, so there is no path to compare with lnkinfo.
    if (*c.target) {
      auto f = LnkInfo(file);
      // The share link is expected under "Network path", so that field is used when there is no
      // "Local path".
      EXPECT_EQ(U16(f.count("Local path") ? f["Local path"] : f["Network path"]), c.target);
    }
  }
}

// A link with a relative path alone points beside the link file.
TEST_F(ShellLinkTest, RelativePathIsTakenFromTheLinksFolder) {
  std::ifstream in(std::string(QK_SHELL_LINK_SEEDS) + "/relative_only.lnk", std::ios::binary);
  mkdir(Host("sub").c_str(), 0777);
  Write("sub/x.lnk", std::string((std::istreambuf_iterator<char>(in)), {}));
  auto l = NewLink();
  ASSERT_EQ(Persist(l.get())->Load(Path("sub/x.lnk").c_str(), STGM_READ), S_OK);
  WCHAR path[MAX_PATH];
  EXPECT_EQ(l->GetPath(path, MAX_PATH, nullptr, 0), S_OK);
  // The link lies in sub but the target is expected one level up, so the stored path must be
  // joined to the link's folder and its parent step resolved.
  EXPECT_EQ(std::u16string(path), Path("x.wav"));
}

// Every cut of a good link and a few bytes changed: refused without harm, and Load keeps what the
// object held.
TEST_F(ShellLinkTest, DamagedLinksAreRefused) {
  Write("t.wav", "x");
  auto l = NewLink();
  l->SetPath(Path("t.wav").c_str());
  l->SetArguments(u"-a");
  ASSERT_EQ(Persist(l.get())->Save(Path("good.lnk").c_str(), TRUE), S_OK);
  const std::string good = Read("good.lnk");
  QKPLAT_SHELLLINKINFO info;
  ASSERT_TRUE(QkPlat_ParseShellLink(good.data(), good.size(), &info));
  // The terminal block may go; anything shorter must be refused.
  for (size_t n = 0; n + 4 < good.size(); ++n) {
    std::vector<char> cut(good.begin(), good.begin() + long(n));  // exact size, so ASan sees overreads
    EXPECT_FALSE(QkPlat_ParseShellLink(cut.data(), n, &info)) << n;
  }
  // Each patch overwrites four bytes. Offset 0 holds the header size, 0x4C in a valid link, so
  // 0x4D is off by one; offset 4 starts the class id. The header is 76 bytes long, so the other
  // offsets fall in the data right after it.
  struct Patch {
    size_t at;
    uint32_t value;
  } patches[] = {{0, 0x4D}, {4, 0}, {76, 0xFFFF}, {76 + 4, 0x1D}, {76 + 16, 0x7FFFFFF0}, {76 + 32, 0xFFFFFF00}};
  for (const Patch& p : patches) {
    // Starts from the good bytes each time, so each refusal is due to one patch alone.
    std::string bad = good;
    std::memcpy(bad.data() + p.at, &p.value, 4);
    EXPECT_FALSE(QkPlat_ParseShellLink(bad.data(), bad.size(), &info)) << p.at;
    Write("bad.lnk", bad);
    EXPECT_EQ(Persist(l.get())->Load(Path("bad.lnk").c_str(), STGM_READ), STG_E_INVALIDHEADER);
    // "-a" was set before any Load, so finding it here shows that the refused file did not replace
    // the object's contents.
    EXPECT_EQ(Text(&IShellLinkW::GetArguments, l.get()), u"-a");
  }
  // A missing file gives its own error, distinct from the one for damaged contents.
  EXPECT_EQ(Persist(l.get())->Load(Path("missing.lnk").c_str(), STGM_READ), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST(ShellObjects, ItemListsAllocatorAndVersion) {
  PIDLIST_ABSOLUTE computer = nullptr, desktop = nullptr;
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &computer), S_OK);
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOP, &desktop), S_OK);
  // Starts non-empty, so the check for a null first character shows that the failing call cleared
  // the buffer.
  WCHAR path[MAX_PATH] = u"x";
  EXPECT_FALSE(SHGetPathFromIDListW(computer, path));
  EXPECT_EQ(path[0], 0);
  EXPECT_TRUE(QkPlat_IsComputerIDList(computer));
  EXPECT_TRUE(SHGetPathFromIDListW(desktop, path));
  EXPECT_FALSE(QkPlat_IsComputerIDList(desktop));
  PIDLIST_ABSOLUTE p = ILCreateFromPathW(u"C:\\media\\x");
  PIDLIST_ABSOLUTE q = ILClone(p);
  ASSERT_TRUE(q);
  EXPECT_TRUE(SHGetPathFromIDListW(q, path));
  EXPECT_EQ(std::u16string(path), u"C:\\media\\x");
  EXPECT_EQ(ILCreateFromPathW(u""), nullptr);
  ILFree(p);
  // p still holds the freed pointer here, so the null check below proves that the failing call
  // reset its output.
  EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, 0x3F, &p), E_INVALIDARG);
  EXPECT_EQ(p, nullptr);
  IMalloc* m = nullptr;
  ASSERT_EQ(SHGetMalloc(&m), S_OK);
  // Lists from SHGetSpecialFolderLocation and ILClone are released through the shell's IMalloc,
  // while p went through ILFree; both ways must work on such lists.
  m->Free(computer);
  m->Free(desktop);
  m->Free(q);
  m->Release();
  ILFree(ILCreateFromPathW(u"C:\\y"));

  HMODULE shell = LoadLibraryW(u"Shell32.dll");
  ASSERT_TRUE(shell);
  auto get = reinterpret_cast<DLLGETVERSIONPROC>(GetProcAddress(shell, "DllGetVersion"));
  ASSERT_TRUE(get);
  DLLVERSIONINFO v{};
  // cbSize is still zero, and the call must refuse a structure whose size the caller has not
  // filled in.
  EXPECT_EQ(get(&v), E_INVALIDARG);
  v.cbSize = sizeof v;
  EXPECT_EQ(get(&v), S_OK);
  EXPECT_EQ(v.dwMajorVersion, 6u);
  EXPECT_EQ(v.dwMinorVersion, 1u);
  // get points into the library, so it must not be called after this.
  FreeLibrary(shell);
}

}  // namespace

// Shell services: special folders from the XDG folders, path joining, and the desktop opener.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/files/file_fixture.h"

namespace {

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  // A null `value` means the variable is unset while the object lives. The old value is copied
  // into `old_` before the change, because the pointer from getenv may not survive setenv.
  EnvVar(const char* name, const std::string* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  // Tells an unset variable from one set to an empty string, so the destructor restores the right
  // one of the two.
  bool had_;
  std::string old_;
};

std::string ShellText(const std::string& s) { return s; }

}  // namespace

TEST_F(FileTest, SpecialFoldersComeFromTheXdgFolders) {
  std::string home = dir_, config = Host("cfg"), docs = Host("Papers");
  mkdir(config.c_str(), 0777);
  Write("cfg/user-dirs.dirs", "# made by a test\nXDG_MUSIC_DIR=\"$HOME/Tunes\"\nXDG_VIDEOS_DIR=\"Clips\"\n");
  // HOME is the test's own folder, so default and relative folders land there. The music and video
  // variables are unset so that their lines in user-dirs.dirs decide; the documents folder has no
  // line there and comes from its variable.
  EnvVar h("HOME", &home), c("XDG_CONFIG_HOME", &config), d("XDG_DOCUMENTS_DIR", &docs), v("XDG_MUSIC_DIR", nullptr),
      v2("XDG_VIDEOS_DIR", nullptr);
  WCHAR path[MAX_PATH];

  // A missing folder is reported unless it is to be made.
  path[0] = u'#';
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_MYMUSIC, nullptr, SHGFP_TYPE_CURRENT, path),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // The '#' put there beforehand is gone: a failed lookup empties the buffer.
  EXPECT_EQ(path[0], 0);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_MYMUSIC | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::u16string(path), Path("Tunes"));
  EXPECT_TRUE(Exists("Tunes"));
  EXPECT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_MYVIDEO, TRUE));  // relative to the home folder
  EXPECT_EQ(std::u16string(path), Path("Clips"));

  // `csidl` may carry CSIDL_FLAG_CREATE beside the folder id. The two rows without it name folders
  // that already exist: cfg, made above, and the home folder itself.
  struct Case {
    int csidl;
    std::u16string folder;
  } cases[] = {
      {CSIDL_APPDATA, Path("cfg")},
      {CSIDL_PERSONAL | CSIDL_FLAG_CREATE, Path("Papers")},  // the environment first
      {CSIDL_MYPICTURES | CSIDL_FLAG_CREATE, Path("Pictures")},
      {CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE, Path("Desktop")},
      {CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, Path(".local\\share")},
      {CSIDL_PROFILE, Folder()},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(SHGetFolderPathW(nullptr, k.csidl, nullptr, 0, path), S_OK) << k.csidl;
    EXPECT_EQ(std::u16string(path), k.folder) << k.csidl;
  }
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x3F, nullptr, 0, path), E_INVALIDARG);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, nullptr), E_INVALIDARG);
}

TEST(ShellPaths, CombineAppendCanonicalize) {
  WCHAR out[MAX_PATH];
  // Each row joins `dir` and `file` and resolves the dots. For C:\a\b with ..\..\.. two steps
  // reach the root and the third is ignored, giving C:\. A file starting with one backslash keeps
  // only the drive of `dir`.
  struct Case {
    const char16_t *dir, *file, *result;
  } combine[] = {
      {u"C:\\a", u"b.txt", u"C:\\a\\b.txt"},
      {u"C:\\a\\", u"b\\..\\c", u"C:\\a\\c"},
      {u"C:/a", u"./b", u"C:\\a\\b"},
      {u"C:\\a\\b", u"\\root.txt", u"C:\\root.txt"},
      {u"C:\\a", u"D:\\other", u"D:\\other"},
      {u"C:\\a\\b", u"..\\..\\..", u"C:\\"},
      {u"\\\\srv\\share\\x", u"..\\y", u"\\\\srv\\share\\y"},
      {u"C:\\a", u"", u"C:\\a"},
  };
  for (const Case& c : combine) {
    // Success returns the caller's own buffer, so the pointer is compared before the text is.
    ASSERT_EQ(PathCombineW(out, c.dir, c.file), out) << U8(c.dir) << " + " << U8(c.file);
    EXPECT_EQ(std::u16string(out), c.result) << U8(c.dir) << " + " << U8(c.file);
  }
  EXPECT_EQ(PathCombineW(out, nullptr, nullptr), nullptr);
  // MAX_PATH characters leave no room for the terminator in a MAX_PATH buffer, whatever they are
  // joined to.
  std::u16string tooLong(MAX_PATH, u'x');
  EXPECT_EQ(PathCombineW(out, u"C:\\", tooLong.c_str()), nullptr);
  EXPECT_EQ(out[0], 0);

  WCHAR path[MAX_PATH] = u"C:\\Users\\me";
  ASSERT_TRUE(PathAppendW(path, u"\\Tarvo\\FX Presets\\"));  // its leading separator is dropped
  EXPECT_EQ(std::u16string(path), u"C:\\Users\\me\\Tarvo\\FX Presets\\");
  // The separator at the end of the path is not a level of its own: `..` removes FX Presets,
  // leaving Tarvo for x.
  ASSERT_TRUE(PathAppendW(path, u"..\\x"));
  EXPECT_EQ(std::u16string(path), u"C:\\Users\\me\\Tarvo\\x");
  std::u16string before = path;
  EXPECT_FALSE(PathAppendW(path, tooLong.c_str()));
  // A failed append keeps the old path, whereas the failed PathCombineW above emptied its output.
  EXPECT_EQ(std::u16string(path), before);

  // The `.` vanishes, the first two `..` cancel b and a, the third stops at the root, and c keeps
  // its trailing separator.
  ASSERT_TRUE(PathCanonicalizeW(out, u"C:\\a\\.\\b\\..\\..\\..\\c\\"));
  EXPECT_EQ(std::u16string(out), u"C:\\c\\");
}

TEST_F(FileTest, ShellExecuteStartsTheOpenerWithAnArgumentVector) {
  std::string one = "1";
  {
    EnvVar t("QK_TEST_MODE", &one);
    // The returned handle is really a number: above 32 means started, anything else is an error
    // code, hence the casts throughout this test.
    EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", u"https://example.com/", nullptr, nullptr,
                                                       SW_SHOWDEFAULT)),
              SE_ERR_NOASSOC);
  }
  // An opener of the test's own records its arguments.
  Write("opener.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.out\"\n");
  chmod(Host("opener.sh").c_str(), 0755);
  // This setting outlives the call, so the test has to end by passing nullptr.
  QkPlat_SetShellOpener(Path("opener.sh").c_str());
  // Either variable, if set, would have the calls below refused before the opener runs.
  EnvVar t("QK_TEST_MODE", nullptr), n("QK_NO_SHELL_EXECUTE", nullptr);
  // The opener is a separate process, so its output is polled for, up to 3000 times 10 ms, or 30
  // seconds. Deleting the file afterwards keeps one run's output from being taken for the next
  // one's.
  auto waitForOutput = [&] {
    for (int i = 0; i < 3000 && Read("opener.sh.out").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string out = Read("opener.sh.out");
    unlink(Host("opener.sh.out").c_str());
    return out;
  };
  // The space, `&`, `;`, `$(id)` and backticks would be split or expanded by a shell. One pair of
  // brackets around the unchanged text shows that it arrived as a single argument.
  const char16_t* address = u"https://example.com/a b?x=1&y=$(id);`id`";
  EXPECT_GT(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, address, nullptr, nullptr, SW_SHOWDEFAULT)), 32);
  EXPECT_EQ(waitForOutput(), "[" + U8(address) + "]");
  Write("doc.txt", "");
  // The file is named by its Windows path, but the opener must receive the host path.
  EXPECT_GT(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", Path("doc.txt").c_str(), nullptr, nullptr, 1)), 32);
  EXPECT_EQ(waitForOutput(), "[" + Host("doc.txt") + "]");

  EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", Path("none.txt").c_str(), nullptr, nullptr, 1)),
            SE_ERR_FNF);
  // Here the folder is missing too, which has a different code from a missing file in an existing
  // folder.
  EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", Path("no/none.txt").c_str(), nullptr, nullptr, 1)),
            SE_ERR_PNF);
  EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"print", Path("doc.txt").c_str(), nullptr, nullptr, 1)),
            SE_ERR_NOASSOC);
  std::string yes = ShellText("yes");
  {
    // The opener still works at this point, so the refusal comes from the variable alone.
    EnvVar off("QK_NO_SHELL_EXECUTE", &yes);
    EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", Path("doc.txt").c_str(), nullptr, nullptr, 1)),
              SE_ERR_NOASSOC);
  }
  // An opener that cannot be started is reported by the call itself, not lost in the background.
  QkPlat_SetShellOpener(Path("missing-opener").c_str());
  EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", Path("doc.txt").c_str(), nullptr, nullptr, 1)),
            SE_ERR_NOASSOC);
  QkPlat_SetShellOpener(nullptr);
}

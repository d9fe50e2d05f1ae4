// Project-link launch: links read from sidecar files written with python3's struct module, the
// application found through the host's table or the registered open command, the argument vector
// a started stand-in program reads back from /proc/self/cmdline, the known-application check,
// the "Run Application" dialog, and the hand-over to a running creator window.
#include "ui/explorer/qklaunch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/modal_script.h"
#include "base/qktextutil.h"
#include "test_text.h"

namespace {

namespace lfs = std::filesystem;
using qktest::FromNativePath;
using qktest::Utf16ToUtf8;
using qktest::Utf8ToUtf16;

// A link sidecar "<media>.qkl": a RIFF form with the version, project path, command line and the
// creator's window class, texts in UTF-16 with their terminator.
void LaunchWriteSidecar(const lfs::path& media, const std::string& project, const std::string* command,
                        const std::string& windowClass = "") {
  std::string script =
      "import struct,sys\n"
      "def ch(i,d): return i+struct.pack('<I',len(d))+d+(b'\\0' if len(d)%2 else b'')\n"
      "def t(s): return (s+'\\0').encode('utf-16-le')\n"
      "a=sys.argv\n"
      "body=b'QKLK'+ch(b'splv',struct.pack('<I',0x01000100))+ch(b'splp',t(a[2]))\n"
      "if a[3]!='-': body+=ch(b'spcl',t(a[3][1:]))\n"
      "if a[4]: body+=ch(b'spcc',t(a[4]))\n"
      "open(a[1],'wb').write(b'RIFF'+struct.pack('<I',len(body))+body)\n";
  const lfs::path py = media.parent_path() / "mklink.py";
  std::ofstream(py) << script;
  const std::string cmd = "/usr/bin/python3 '" + py.string() + "' '" + media.string() + ".qkl' '" + project + "' '" +
                          (command ? "+" + *command : std::string("-")) + "' '" + windowClass + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qklaunch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    out_ = dir_ / "argv.out";
    setenv("QK_FAKEAPP_OUT", out_.c_str(), 1);
    // A project folder with a blank in its name, and a project.
    lfs::create_directories(dir_ / "my projects");
    project_ = (dir_ / "my projects" / "song.qkprj").string();
    std::ofstream(project_) << "project";
    media_ = dir_ / "render final -x.wav";
    std::ofstream(media_) << "media";
    QkList_CreateExZ(&table_, sizeof(tQKLAUNCHAPPITEM), 4, 4, QKLIST_ITEMS);
    // A manager without plug-ins opens no media file, so that links come from the sidecar files.
    ASSERT_EQ(QKFileIO_CreateInstance(&manager_, QKFIO_CREATE_NODISCOVERY), S_OK);
  }
  void TearDown() override {
    QkList_Destroy(table_);
    if (manager_) manager_->Release();
    unsetenv("QK_FAKEAPP_OUT");
    std::error_code ec;
    lfs::remove_all(dir_, ec);
  }
  void MapApp(const std::string& app, LPCWSTR ext = u".qkprj") {
    tQKLAUNCHAPPITEM item = {};
    QkStrCopyN(item.appPath, FromNativePath(app).c_str(), MAX_PATH);
    QkStrCopyN(item.extension, ext, MAX_PATH);
    ASSERT_EQ(QkList_InsertList(table_, -1, &item, 1), S_OK);
  }
  tQKLAUNCHAPPINFO Info(DWORD flags, DWORD security = 0) {
    mediaW_ = FromNativePath(media_.string());
    tQKLAUNCHAPPINFO info = {};
    info.dwFlags = flags;
    info.dwSecurity = security;
    info.pszMediaPath = mediaW_.c_str();
    info.pManager = manager_;
    info.pszProject = projectOut_;
    info.cchProject = MAX_PATH;
    info.pAppTable = table_;
    return info;
  }
  // The argument vector the stand-in wrote, once it has run.
  std::vector<std::string> ChildArgv() {
    for (int i = 0; i < 1000 && !lfs::exists(out_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] == 0) {
        argv.push_back(bytes.substr(start, i - start));
        start = i + 1;
      }
    lfs::remove(out_);
    return argv;
  }

  lfs::path dir_, out_, media_;
  std::string project_;
  std::u16string mediaW_;
  WCHAR projectOut_[MAX_PATH] = {};
  tQKLIST* table_ = nullptr;
  IQkFileIOMgrForApp* manager_ = nullptr;
};

TEST_F(LaunchTest, ChildReadsTheArgumentsBuiltFromTheLink) {
  MapApp(QK_FAKEAPP_KNOWN);
  struct Case {
    const char* command;  // null: no command line in the link
    std::vector<std::string> tail;
  };
  const std::string m = Utf16ToUtf8(FromNativePath(media_.string()));
  const Case cases[] = {
      {"-open \"%s\" -fast", {"-open", m, "-fast"}},  // the path, whole, in place of %s
      {"-open %s", {"-open", m}},                     // unquoted in the link: still one argument
      {"-render%s.out %d %n", {"-render" + m + ".out", "%d", "%n"}},  // one literal %s, nothing formatted
      {"-x \"two words\"", {"-x", "two words", m}},  // no %s: the path after the link's words
      {"", {m}},
  };
  for (const Case& c : cases) {
    std::string command = c.command;
    LaunchWriteSidecar(media_, project_, &command);
    tQKLAUNCHAPPINFO info = Info(0);
    ASSERT_EQ(QkLaunchApp_ProjLink(nullptr, &info), S_OK) << c.command;
    EXPECT_EQ(Utf16ToUtf8(projectOut_), project_);
    std::vector<std::string> expected = {Utf16ToUtf8(FromNativePath(QK_FAKEAPP_KNOWN))};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(ChildArgv(), expected) << c.command;
  }
}

TEST_F(LaunchTest, ChecksBeforeStarting) {
  std::string command = "-open \"%s\"";
  LaunchWriteSidecar(media_, project_, &command);
  // Nothing to start with.
  tQKLAUNCHAPPINFO info = Info(0);
  info.pManager = nullptr;
  EXPECT_EQ(QkLaunchApp_ProjLink(nullptr, &info), E_INVALIDARG);
  EXPECT_EQ(QkLaunchApp_ProjLink(nullptr, nullptr), E_INVALIDARG);

  // The plain stand-in's "QkLangID" is empty: not known, refused unless the caller drops the check.
  EXPECT_TRUE(QkIsKnownQuenloApp(FromNativePath(QK_FAKEAPP_KNOWN).c_str()));
  EXPECT_FALSE(QkIsKnownQuenloApp(FromNativePath(QK_FAKEAPP_PLAIN).c_str()));
  EXPECT_FALSE(QkIsKnownQuenloApp(FromNativePath((dir_ / "my projects" / "song.qkprj").string()).c_str()));
  MapApp(QK_FAKEAPP_PLAIN);
  info = Info(0);
  EXPECT_EQ(QkLaunchApp_ProjLink(nullptr, &info), QK_E_LAUNCHSECURITY);
  info = Info(0, QKLAUNCH_SECURITY_SHOWN);
  EXPECT_EQ(QkLaunchApp_ProjLink(nullptr, &info), S_OK);
  EXPECT_EQ(ChildArgv().at(0), Utf16ToUtf8(FromNativePath(QK_FAKEAPP_PLAIN)));

  // Prepare only: the project is given back, nothing starts.
  info = Info(QKLAUNCH_PREPAREONLY, QKLAUNCH_SECURITY_SHOWN);
  EXPECT_EQ(QkLaunchApp_ProjLink(nullptr, &info), S_OK);
  EXPECT_EQ(Utf16ToUtf8(projectOut_), project_);
  EXPECT_FALSE(lfs::exists(out_));

  // A missing project, a missing application, a media file without a link.
  lfs::remove(project_);
  info = Info(0, QKLAUNCH_SECURITY_SHOWN);
  EXPECT_EQ(QkLaunchApp_ProjLink(nullptr, &info), QK_E_SOURCEPROJECTMISSING);
  std::ofstream(project_) << "project";
  QkList_DeleteList(table_, 0, 1, FALSE);
  MapApp((dir_ / "absent-app").string());
  info = Info(0, QKLAUNCH_SECURITY_SHOWN);
  EXPECT_EQ(QkLaunchApp_ProjLink(nullptr, &info), QK_E_EXECFAILED);
  lfs::remove(media_.string() + ".qkl");
  info = Info(0, QKLAUNCH_SECURITY_SHOWN);
  EXPECT_EQ(QkLaunchApp_ProjLink(nullptr, &info), QK_E_UNSUPPORTEDFORMAT);
  // A command line too long for the arguments.
  QkList_DeleteList(table_, 0, 1, FALSE);
  MapApp(QK_FAKEAPP_KNOWN);
  command = std::string(2040, 'x');
  LaunchWriteSidecar(media_, project_, &command);
  info = Info(0, QKLAUNCH_SECURITY_SHOWN);
  EXPECT_EQ(QkLaunchApp_ProjLink(nullptr, &info), QK_E_BUFFERTOOSMALL);
}

TEST_F(LaunchTest, RegisteredOpenCommandNamesTheApplication) {
  // A copy of the stand-in under a folder with a blank.
  lfs::create_directories(dir_ / "Program Files" / "Fake");
  const lfs::path app = dir_ / "Program Files" / "Fake" / "fake editor";
  lfs::copy_file(QK_FAKEAPP_KNOWN, app);
  const std::u16string appW = FromNativePath(app.string());
  struct Case {
    std::u16string command;
    std::u16string app;
  };
  const Case cases[] = {
      {u"\"" + appW + u"\" -open \"%1\"", appW},
      {appW + u" -open %1", appW},  // unquoted: the longest part that names a file
      {u"C:\\Absent Folder\\app.exe %1", u"C:\\Absent"},
  };
  for (const Case& c : cases) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u".qkprj", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"QkTest.Project"), 30);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"QkTest.Project\\shell\\open\\command", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              0);
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(c.command.c_str()),
                   (DWORD)((c.command.size() + 1) * 2));
    RegCloseKey(key);
    WCHAR found[MAX_PATH] = {};
    EXPECT_EQ(QkLaunch_GetAppPathForExt(u".qkprj", found, MAX_PATH), S_OK);
    EXPECT_EQ(std::u16string(found), c.app) << Utf16ToUtf8(c.command);
  }
  // Started through the registration (no table).
  std::string command = "%s";
  LaunchWriteSidecar(media_, project_, &command);
  tQKLAUNCHAPPINFO info = Info(0);
  info.pAppTable = nullptr;
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"QkTest.Project\\shell\\open\\command", 0, KEY_ALL_ACCESS, &key), 0);
  const std::u16string open = u"\"" + appW + u"\" %1";
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(open.c_str()), (DWORD)((open.size() + 1) * 2));
  RegCloseKey(key);
  ASSERT_EQ(QkLaunchApp_ProjLink(nullptr, &info), S_OK);
  EXPECT_EQ(ChildArgv(), (std::vector<std::string>{Utf16ToUtf8(appW), Utf16ToUtf8(FromNativePath(media_.string()))}));

  WCHAR found[MAX_PATH];
  EXPECT_EQ(QkLaunch_GetAppPathForExt(u".qknotregistered", found, MAX_PATH), (HRESULT)0x80070002);
  EXPECT_EQ(QkLaunch_GetAppPathForExt(nullptr, found, MAX_PATH), E_INVALIDARG);
  RegDeleteTreeW(HKEY_CLASSES_ROOT, u"QkTest.Project");
  RegDeleteTreeW(HKEY_CLASSES_ROOT, u".qkprj");
}

TEST_F(LaunchTest, RunDialogShowsTheLaunchAndDecides) {
  MapApp(QK_FAKEAPP_KNOWN);
  std::string command = "-open \"%s\"";
  LaunchWriteSidecar(media_, project_, &command, "FakeEditorWindow");
  for (bool run : {false, true}) {
    ModalScript script;
    std::u16string shownApp, shownKnown, shownClass;
    bool runVisible = false;
    script.OnWindow(nullptr, u"Run Application", [&](HWND dlg) {
      WCHAR text[512];
      GetDlgItemTextW(dlg, 1010, text, 512);
      shownApp = text;
      GetDlgItemTextW(dlg, 1014, text, 512);
      shownKnown = text;
      GetDlgItemTextW(dlg, 1025, text, 512);
      shownClass = text;
      runVisible = IsWindowVisible(GetDlgItem(dlg, IDOK)) != FALSE;
      if (run) CheckDlgButton(dlg, 1020, BST_CHECKED);
      return QkUi_ClickItem(dlg, run ? IDOK : IDCANCEL) != FALSE;
    });
    tQKLAUNCHAPPINFO info = Info(QKLAUNCH_SHOWDIALOG | QKLAUNCH_DIALOGRUN | QKLAUNCH_NOINSTANCE);
    EXPECT_EQ(QkLaunchApp_ProjLink(nullptr, &info), S_OK);
    EXPECT_EQ(Utf16ToUtf8(shownApp), Utf16ToUtf8(FromNativePath(QK_FAKEAPP_KNOWN)));
    EXPECT_EQ(shownKnown, u"yes");
    EXPECT_EQ(shownClass, u"FakeEditorWindow");
    EXPECT_TRUE(runVisible);
    EXPECT_EQ(info.bDontShowAgain, run ? 1u : 0u);
    if (run)
      EXPECT_EQ(ChildArgv().size(), 3u);
    else
      EXPECT_FALSE(lfs::exists(out_));
  }
}

// The creator application's window that takes the project.
std::u16string g_launchOffered;
LRESULT CALLBACK LaunchCreatorProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (data->dwData != QKLAUNCH_COPYDATA_PROJECT) return 0;
    g_launchOffered.assign(static_cast<const WCHAR*>(data->lpData), data->cbData / 2 - 1);
    return 1;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

TEST_F(LaunchTest, RunningCreatorOfTheApplicationTakesTheProject) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = LaunchCreatorProc;
  wc.lpszClassName = u"QkLaunchCreatorWindow";
  RegisterClassW(&wc);
  HWND creator = CreateWindowExW(0, wc.lpszClassName, u"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(creator, nullptr);
  std::string command = "%s";
  LaunchWriteSidecar(media_, project_, &command, "QkLaunchCreatorWindow");

  // The window belongs to this test program, which is not the registered application: a new
  // process starts.
  MapApp(QK_FAKEAPP_KNOWN);
  g_launchOffered.clear();
  tQKLAUNCHAPPINFO info = Info(0);
  EXPECT_EQ(QkLaunchApp_ProjLink(nullptr, &info), S_OK);
  EXPECT_TRUE(g_launchOffered.empty());
  EXPECT_EQ(ChildArgv().size(), 2u);

  // With this program as the application, its window takes the project.
  WCHAR self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  QkList_DeleteList(table_, 0, 1, FALSE);
  MapApp(qktest::ToNativePath(self));
  info = Info(0, QKLAUNCH_SECURITY_SHOWN);
  EXPECT_EQ(QkLaunchApp_ProjLink(nullptr, &info), S_FALSE);
  EXPECT_EQ(Utf16ToUtf8(g_launchOffered), project_);
  // Unless the caller forbids it.
  info = Info(QKLAUNCH_NOINSTANCE | QKLAUNCH_PREPAREONLY, QKLAUNCH_SECURITY_SHOWN);
  g_launchOffered.clear();
  EXPECT_EQ(QkLaunchApp_ProjLink(nullptr, &info), S_OK);
  EXPECT_TRUE(g_launchOffered.empty());
  DestroyWindow(creator);
  UnregisterClassW(wc.lpszClassName, nullptr);
}

}  // namespace

// Help file paths and their localized variants, the process's help paths, mail through the
// system's mail client, and web pages opened only for web addresses.
#include "base/qkhelp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "test_text.h"
#include "regutil_tempdir.h"

namespace {

namespace fs = std::filesystem;

// Fixture whose help files sit in a "files" folder below the base class's registry directory, so a
// test can register that same folder as the shared one.
class Help : public RegistryTempTest {
 protected:
  void SetUp() override {
    // The base class goes first because dir_ is built from its regDir_.
    RegistryTempTest::SetUp();
    dir_ = regDir_ + "/files";
    fs::create_directories(dir_);
  }
  // One byte will do, as the lookups are judged by whether a file exists. The stream is a
  // temporary and closes at the end of the statement, before the next lookup.
  void Touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
  std::u16string P(const std::string& name) { return qktest::Utf8ToUtf16(dir_ + "/" + name); }
  // Runs qk::LocalizeHelpPath on a copy of the path, which it rewrites in place. The real buffer
  // holds MAX_PATH characters whatever cch says, so a test can announce a smaller size.
  static std::u16string Localized(const std::u16string& path, LPCWSTR lang, int cch = MAX_PATH) {
    WCHAR buf[MAX_PATH];
    lstrcpynW(buf, path.c_str(), MAX_PATH);
    qk::LocalizeHelpPath(buf, cch, lang);
    return buf;
  }
  static std::u16string ModulePath(HMODULE module) {
    WCHAR path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    return path;
  }
  std::string dir_;
};

// Files are added from the weakest match to the strongest and none is removed, so each new result
// proves that the later file beats those already there.
TEST_F(Help, LocalizedVariantPrefersExactThenUnderscoreThenTwoLetterPattern) {
  const std::u16string base = P("Kernel.chm");
  EXPECT_EQ(Localized(base, u"DEU"), base);  // no variant present
  Touch("KernelDE_x.chm");
  EXPECT_EQ(Localized(base, u"DEU"), P("KernelDE_x.chm"));
  Touch("Kernel_DEU.chm");
  EXPECT_EQ(Localized(base, u"DEU"), P("Kernel_DEU.chm"));
  Touch("KernelDEU.chm");
  EXPECT_EQ(Localized(base, u"DEU"), P("KernelDEU.chm"));
  // English, no language, or a buffer without room for the language: no variant searched.
  EXPECT_EQ(Localized(base, u"ENU"), base);
  EXPECT_EQ(Localized(base, u"enu"), base);
  EXPECT_EQ(Localized(base, u""), base);
  // All three German files exist by now, so only the size stops the search. KernelDEU.chm needs
  // the base length plus 3 letters plus the terminating null; base + 3 is one short.
  EXPECT_EQ(Localized(base, u"DEU", static_cast<int>(base.size() + 3)), base);
}

// The steps build on each other, as first the registry value and then a file on disk change the
// answers. The plain, shared and EX forms only compose a path; the plug-in form also wants the
// file to exist.
TEST_F(Help, PathsBesideTheModuleAndInTheSharedFolder) {
  HMODULE module = LoadLibraryW(qktest::Utf8ToUtf16(QK_TESTCOM_PATH).c_str());
  ASSERT_NE(module, nullptr);
  const std::u16string modulePath = ModulePath(module);
  const size_t slash = modulePath.find_last_of(u"\\/");
  const std::u16string folder = modulePath.substr(0, slash + 1);
  // The stem lies between the last separator and the last dot. For /a/b.so these are at 2 and 4,
  // so 4 - 2 - 1 = 1 character, b, is taken.
  const std::u16string stem = modulePath.substr(slash + 1, modulePath.rfind(u'.') - slash - 1);
  WCHAR buf[MAX_PATH];

  EXPECT_TRUE(QkHelp_CreateHelpFilePath(1, module, buf, MAX_PATH, nullptr, TRUE));
  EXPECT_EQ(std::u16string(buf), folder + stem + u".chm");
  // Kind 1 swaps the extension of the given name for .chm.
  EXPECT_TRUE(QkHelp_CreateHelpFilePath(1, module, buf, MAX_PATH, u"Other.txt", TRUE));
  EXPECT_EQ(std::u16string(buf), folder + u"Other.chm");
  EXPECT_TRUE(QkHelp_CreateHelpFilePath(7, module, buf, MAX_PATH, u"Other.txt", TRUE));
  EXPECT_EQ(std::u16string(buf), folder + u"Other.txt");  // other kinds keep the extension
  // Kind 0 is refused and leaves an empty string, so the previous path cannot be mistaken for a
  // result.
  EXPECT_FALSE(QkHelp_CreateHelpFilePath(0, module, buf, MAX_PATH, nullptr, TRUE));
  EXPECT_EQ(buf[0], 0);
  // Five characters cannot hold the path, and the call fails instead of returning a shortened one.
  EXPECT_FALSE(QkHelp_CreateHelpFilePath(1, module, buf, 5, nullptr, TRUE));

  // No shared folder yet: FALSE and the buffer untouched; the EX form falls back to the module.
  lstrcpynW(buf, u"keep", MAX_PATH);
  EXPECT_FALSE(QkHelp_CreateSharedHelpFilePath(1, module, buf, MAX_PATH, nullptr, TRUE));
  EXPECT_EQ(std::u16string(buf), u"keep");
  EXPECT_TRUE(QkHelp_CreateHelpFilePathEX(1, module, buf, MAX_PATH, nullptr, TRUE));
  EXPECT_EQ(std::u16string(buf), folder + stem + u".chm");
  // Unlike the shared form above, the plug-in form clears the buffer when it fails.
  EXPECT_FALSE(QkHelp_CreatePluginHelpFilePath(1, module, buf, MAX_PATH, TRUE));
  EXPECT_EQ(buf[0], 0);

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"Software\\Quenlo Media\\Shared Information", &key),
            (LONG)ERROR_SUCCESS);
  const std::u16string shared = qktest::Utf8ToUtf16(dir_);
  // The size is in bytes and counts the terminating null.
  RegSetValueExW(key, u"HelpFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(shared.c_str()),
                 static_cast<DWORD>((shared.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  EXPECT_TRUE(QkHelp_CreateSharedHelpFilePath(1, module, buf, MAX_PATH, nullptr, TRUE));
  EXPECT_EQ(std::u16string(buf), shared + u"\\" + stem + u".chm");
  EXPECT_TRUE(QkHelp_CreateHelpFilePathEX(1, module, buf, MAX_PATH, u"Kernel", TRUE));
  EXPECT_EQ(std::u16string(buf), shared + u"\\Kernel.chm");
  EXPECT_FALSE(QkHelp_CreateSharedHelpFilePath(0, module, buf, MAX_PATH, nullptr, TRUE));

  // A plug-in's help: found in the shared folder whichever order is preferred.
  EXPECT_FALSE(QkHelp_CreatePluginHelpFilePath(1, module, buf, MAX_PATH, FALSE));
  // The file now exists in the shared folder only, so with FALSE the search has to go past the
  // module's folder to reach it. Just before, the same call failed although the folder was
  // registered.
  Touch(qktest::Utf16ToUtf8(stem) + ".chm");
  for (BOOL preferShared : {TRUE, FALSE}) {
    EXPECT_TRUE(QkHelp_CreatePluginHelpFilePath(1, module, buf, MAX_PATH, preferShared));
    EXPECT_EQ(std::u16string(buf), shared + u"\\" + stem + u".chm");
  }
  FreeLibrary(module);
}

// The stored paths are process-wide and outlast this test, so a test that depends on one has to
// set its own first.
TEST_F(Help, StoredHelpPathsKeepOnlyTheHtmlKind) {
  WCHAR buf[MAX_PATH];
  QkHelp_SetHelpFilePath(1, u"C:\\Help\\Suite.chm");
  // Kinds 0 and 5 are set after kind 1, so the reads below also show that they leave the stored
  // .chm path alone.
  QkHelp_SetHelpFilePath(0, u"C:\\Help\\Suite.hlp");
  QkHelp_SetHelpFilePath(5, u"C:\\Help\\Other");
  QkHelp_GetHelpFilePath(1, buf, MAX_PATH);
  EXPECT_EQ(std::u16string(buf), u"C:\\Help\\Suite.chm");
  QkHelp_GetHelpFilePath(0, buf, MAX_PATH);
  EXPECT_EQ(buf[0], 0);
  // Room for 8 characters gives 7 plus the null, which is C:\Help.
  QkHelp_GetHelpFilePath(1, buf, 8);
  EXPECT_EQ(std::u16string(buf), u"C:\\Help");
  std::u16string tooLong(400, u'a');
  QkHelp_SetHelpFilePath(1, tooLong.c_str());
  QkHelp_GetHelpFilePath(1, buf, MAX_PATH);
  EXPECT_EQ(std::u16string(buf), tooLong.substr(0, MAX_PATH - 1));
}

// ---- mail through a mail client of the test's own ----------------------------------------------
struct SentMail {
  // The record is global because the mail entry point is a plain function that carries no pointer
  // to the test. Assigning {} starts it afresh.
  int calls = 0;
  HWND parent = nullptr;  // the parent's state while the client runs
  // Each default is the opposite of what the test expects, so a client that never ran cannot pass.
  bool parentEnabled = true, parentCaptures = false, focusCleared = false, waitCursor = false;
  ULONG flags = 0, answer = 0;
  std::string subject, name, address, path, file;
  ULONG recipients = 0, files = 0, position = 0;
} g_mail;

// Plays the mail client. It notes the state of the parent window and the cursor during the call,
// and copies the message's strings because the message belongs to the caller. The test chooses the
// return value through answer.
ULONG FakeSendMail(ULONG_PTR, ULONG_PTR, MapiMessage* m, ULONG flags, ULONG) {
  ++g_mail.calls;
  if (g_mail.parent) {
    g_mail.parentEnabled = IsWindowEnabled(g_mail.parent) != FALSE;
    g_mail.parentCaptures = GetCapture() == g_mail.parent;
    g_mail.focusCleared = GetFocus() == nullptr;
  }
  g_mail.waitCursor = GetCursor() == LoadCursorW(nullptr, IDC_WAIT);
  g_mail.flags = flags;
  // A null subject stays distinguishable from an empty one.
  g_mail.subject = m->lpszSubject ? m->lpszSubject : "(null)";
  g_mail.recipients = m->nRecipCount;
  g_mail.files = m->nFileCount;
  // The arrays are read only when their count is nonzero; otherwise name, address and path keep
  // the values of an earlier call.
  if (m->nRecipCount) {
    g_mail.name = m->lpRecips[0].lpszName;
    g_mail.address = m->lpRecips[0].lpszAddress;
  }
  if (m->nFileCount) {
    g_mail.path = m->lpFiles[0].lpszPathName;
    g_mail.file = m->lpFiles[0].lpszFileName;
    g_mail.position = m->lpFiles[0].nPosition;
  }
  return g_mail.answer;
}

// The failure without a client can be seen only before the fake one is registered, because the
// registration lasts for the rest of the process.
TEST(HelpMail, FailsWithoutAClientAndMapsTheClientsAnswers) {
  if (!GetModuleHandleW(u"MAPI32.DLL")) {  // (an earlier repetition registered the client)
    EXPECT_EQ(Internet_SendMail(nullptr, u"s", u"n", u"a"), E_FAIL);
    EXPECT_EQ(Internet_MailFile(nullptr, u"C:\\a.wav", u"a.wav", u"s"), E_FAIL);
  }
  const char* names[] = {"MAPISendMail"};
  void* procs[] = {reinterpret_cast<void*>(&FakeSendMail)};
  ASSERT_TRUE(QkPlat_RegisterSystemModule(u"MAPI32.DLL", names, procs, 1));

  g_mail = {};
  g_mail.answer = 1;  // the user cancelled in the client
  EXPECT_EQ(Internet_SendMail(nullptr, u"Hello", u"Ann", u"ann@example.com"), S_OK);
  EXPECT_EQ(g_mail.flags, 9u);
  EXPECT_EQ(g_mail.subject, "Hello");
  EXPECT_EQ(g_mail.recipients, 1u);
  EXPECT_EQ(g_mail.files, 0u);
  EXPECT_EQ(g_mail.name, "Ann");
  EXPECT_EQ(g_mail.address, "ann@example.com");

  g_mail.answer = 0;
  // 400 characters are given to show the cut to 254.
  std::u16string longSubject(400, u's');
  EXPECT_EQ(Internet_MailFile(nullptr, u"C:\\Media\\take.wav", u"take.wav", longSubject.c_str()), S_OK);
  EXPECT_EQ(g_mail.subject, std::string(254, 's'));
  EXPECT_EQ(g_mail.recipients, 0u);
  EXPECT_EQ(g_mail.files, 1u);
  EXPECT_EQ(g_mail.path, "C:\\Media\\take.wav");
  EXPECT_EQ(g_mail.file, "take.wav");
  EXPECT_EQ(g_mail.position, static_cast<ULONG>(-1));

  // Answers 0, 1 and 3 count as success and 2, 4 and 26 as failure, so the mapping is not a plain
  // test for zero.
  for (ULONG answer : {0u, 1u, 3u}) {
    g_mail.answer = answer;
    EXPECT_EQ(Internet_SendFeedback(nullptr, u"x"), S_OK) << answer;
  }
  EXPECT_EQ(g_mail.name, g_mail.address);
  for (ULONG answer : {2u, 4u, 26u}) {
    g_mail.answer = answer;
    EXPECT_EQ(Internet_SendFeedback(nullptr, u"x"), E_FAIL) << answer;
  }

  // The parent waits disabled, with the capture and the wait cursor, and gets all back after.
  WNDCLASSW wc = {};
  // A real window is required, because the fake client asks the system about its enabled state,
  // capture and focus.
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"QkMailParent";
  RegisterClassW(&wc);
  HWND parent = CreateWindowExW(0, u"QkMailParent", u"Editor", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200,
                                nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  // A known cursor is set first so that its return can be told from the wait cursor.
  SetCursor(arrow);
  g_mail = {};
  // This follows the reset, which would clear it. A nonnull parent makes the fake client record
  // the window's state.
  g_mail.parent = parent;
  EXPECT_EQ(Internet_SendMail(parent, u"Hi", u"Ann", u"ann@example.com"), S_OK);
  EXPECT_FALSE(g_mail.parentEnabled);
  EXPECT_TRUE(g_mail.parentCaptures);
  EXPECT_TRUE(g_mail.focusCleared);
  EXPECT_TRUE(g_mail.waitCursor);
  EXPECT_TRUE(IsWindowEnabled(parent));
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(GetFocus(), parent);
  EXPECT_EQ(GetActiveWindow(), parent);
  EXPECT_EQ(GetCursor(), arrow);
  // The window goes before its class, because a class with living windows cannot be unregistered.
  DestroyWindow(parent);
  UnregisterClassW(u"QkMailParent", nullptr);
}

// ---- web pages -----------------------------------------------------------------------------------
INT_PTR Browse(LPCWSTR page) { return reinterpret_cast<INT_PTR>(Internet_BrowseWebPage(nullptr, page)); }

TEST(HelpWeb, RefusesEverythingButWebAddresses) {
  for (LPCWSTR page : {u"file:///etc/passwd", u"javascript:alert(1)", u"C:\\Windows\\notepad.exe", u"/bin/sh",
                       u" https://example.com", u"mailto:a@b.c", u"httpx://example.com", u""})
    EXPECT_EQ(Browse(page), SE_ERR_ACCESSDENIED) << qktest::Utf16ToUtf8(page);
  EXPECT_EQ(Browse(nullptr), SE_ERR_FNF);
  // An integer packed into the pointer selects a built-in page. 107 is not one of them and is
  // answered like null; it must not be read as text.
  EXPECT_EQ(Browse(MAKEINTRESOURCEW(107)), SE_ERR_FNF);
  // Web addresses go on to the opener, which the tests keep from starting.
  EXPECT_EQ(Browse(u"HTTPS://example.com/"), SE_ERR_NOASSOC);
  EXPECT_EQ(Browse(u"http://example.com/"), SE_ERR_NOASSOC);
  EXPECT_EQ(Browse(MAKEINTRESOURCEW(QKWEB_SUPPORT)), SE_ERR_NOASSOC);
}

// Lets the opener really start, with a script that records its arguments. The opener and
// QK_TEST_MODE are process-wide, so both are put back at the end.
TEST(HelpWeb, OpenerGetsTheAddressAsOneArgument) {
  std::string dir = fs::temp_directory_path().string() + "/qkhelpweb_" + std::to_string(getpid());
  fs::create_directories(dir);
  const std::string opener = dir + "/opener.sh", out = opener + ".out";
  // Each argument gets its own brackets, so a split address would show as several pairs. The
  // script writes to .tmp and then renames, so .out appears only when complete.
  std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.out\"\n";
  chmod(opener.c_str(), 0755);
  QkPlat_SetShellOpener(qktest::Utf8ToUtf16(opener).c_str());
  const char* saved = getenv("QK_TEST_MODE");
  // The value is copied before unsetenv, since the pointer from getenv need not stay valid
  // afterwards.
  std::string savedMode = saved ? saved : "";
  unsetenv("QK_TEST_MODE");
  // Removes the previous result, starts the opener and polls for its output, at most 3000 times 10
  // ms, because the script runs on its own. Values up to 32 are error codes, as with ShellExecute.
  auto opened = [&](LPCWSTR page) {
    fs::remove(out);
    if (Browse(page) <= 32) return std::string("(not started)");
    for (int i = 0; i < 3000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // A shell would act on the space, $( ), backticks, semicolon and bar. One pair of brackets round
  // the unchanged text shows that none did.
  EXPECT_EQ(opened(u"https://example.com/a b?x=1&y=$(id);`id`|true"), "[https://example.com/a b?x=1&y=$(id);`id`|true]");
  std::string support = opened(MAKEINTRESOURCEW(QKWEB_SUPPORT));
  // The closing bracket ties the match to the end of the address.
  EXPECT_NE(support.find("/v2/productinfo.asp?Place=Support]"), std::string::npos) << support;
  EXPECT_EQ(support.rfind("[https://", 0), 0u) << support;
  if (saved) setenv("QK_TEST_MODE", savedMode.c_str(), 1);
  QkPlat_SetShellOpener(nullptr);
  fs::remove_all(dir);
}

}  // namespace

namespace {

// What the fake viewer saw last. context and font are written only for command 14, so after other
// commands they hold older values.
struct ViewerCall {
  int calls = 0;
  HWND caller = nullptr;
  std::u16string file;
  UINT command = 0;
  DWORD context = 0;
  std::u16string font;
  HWND answer = nullptr;  // the viewer's window (0x100 when null)
} g_viewer;

// Plays the help viewer. What data means depends on the command, so it is read as a popup
// structure only for 14.
HWND FakeHtmlHelp(HWND caller, LPCWSTR file, UINT command, DWORD_PTR data) {
  ++g_viewer.calls;
  g_viewer.caller = caller;
  g_viewer.file = file;
  g_viewer.command = command;
  if (command == 14) {
    const auto* popup = reinterpret_cast<const QKHH_POPUP*>(data);
    // A structure size other than 72 is recorded as context 0, which fails the context checks
    // below.
    g_viewer.context = popup->cbStruct == 72 ? popup->idString : 0;
    g_viewer.font = popup->pszFont;
  }
  return g_viewer.answer ? g_viewer.answer : reinterpret_cast<HWND>(0x100);
}

TEST(HelpViewer, ContextAndPopupHelpNeedAViewerAndAContext) {
  QkHelp_SetHelpFilePath(1, u"C:\\Help\\Suite.chm");
  // Pairs of control id and help context, ended by 0; control 200 maps to 6000.
  const DWORD pairs[] = {100, 5000, 200, 6000, 0};
  if (!GetModuleHandleW(u"HHCTRL.OCX")) {  // no viewer installed
    EXPECT_FALSE(QkHelp_ContextHelp(1, nullptr, 0, 0, nullptr));
    EXPECT_FALSE(QkHelp_ContextPopupHelp(1, nullptr, 42, 100, pairs, nullptr));
  }
  const char* names[] = {"HtmlHelpW"};
  void* procs[] = {reinterpret_cast<void*>(&FakeHtmlHelp)};
  ASSERT_TRUE(QkPlat_RegisterSystemModule(u"HHCTRL.OCX", names, procs, 1));
  HWND window = reinterpret_cast<HWND>(0x55);

  g_viewer = {};
  EXPECT_TRUE(QkHelp_ContextHelp(1, window, 7, 15, nullptr));
  // Context help is opened for the desktop, not for the window passed in.
  EXPECT_EQ(g_viewer.caller, GetDesktopWindow());
  EXPECT_EQ(g_viewer.file, u"C:\\Help\\Suite.chm");
  EXPECT_EQ(g_viewer.command, 15u);
  EXPECT_TRUE(QkHelp_ContextHelp(1, window, 7, 15, u"D:\\x.chm"));
  EXPECT_EQ(g_viewer.file, u"D:\\x.chm");
  // Null selects the stored path, but an empty string does not and makes the call fail.
  EXPECT_FALSE(QkHelp_ContextHelp(1, window, 7, 15, u""));
  EXPECT_FALSE(QkHelp_ContextHelp(0, window, 7, 0, u"D:\\x.hlp"));
  EXPECT_FALSE(QkHelp_ContextHelp(2, window, 7, 0, u"D:\\x.chm"));

  EXPECT_TRUE(QkHelp_ContextPopupHelp(1, window, 42, 200, pairs, nullptr));
  EXPECT_EQ(g_viewer.caller, window);
  EXPECT_EQ(g_viewer.file, u"C:\\Help\\Suite.chm::/Popup.txt");
  EXPECT_EQ(g_viewer.command, 14u);
  EXPECT_EQ(g_viewer.context, 6000u);
  EXPECT_EQ(g_viewer.font, u"MS Shell Dlg, 8");
  EXPECT_TRUE(QkHelp_ContextPopupHelp(1, window, 42, 300, pairs, nullptr));  // not in the list
  EXPECT_EQ(g_viewer.context, 42u);
  const int before = g_viewer.calls;
  // With no pair and a default context of 0 there is nothing to show. Control ids 0 and -1 are
  // refused even with the default 42.
  EXPECT_FALSE(QkHelp_ContextPopupHelp(1, window, 0, 300, pairs, nullptr));
  EXPECT_FALSE(QkHelp_ContextPopupHelp(1, window, 42, 0, pairs, nullptr));
  EXPECT_FALSE(QkHelp_ContextPopupHelp(1, window, 42, -1, pairs, nullptr));
  EXPECT_FALSE(QkHelp_ContextPopupHelp(0, window, 42, 100, pairs, u"D:\\x.hlp"));
  EXPECT_EQ(g_viewer.calls, before);

  // The viewer's window comes to the top; the focus goes back to the window after a pop-up.
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"QkHelpWindow";
  RegisterClassW(&wc);
  HWND viewerWindow = CreateWindowExW(0, u"QkHelpWindow", u"Viewer", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 200,
                                      nullptr, nullptr, nullptr, nullptr);
  HWND dialog = CreateWindowExW(0, u"QkHelpWindow", u"Dialog", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 200, 200,
                                nullptr, nullptr, nullptr, nullptr);
  // The newest window has to be on top here, or the next order check would prove nothing.
  ASSERT_EQ(GetTopWindow(nullptr), dialog);
  g_viewer.answer = viewerWindow;
  EXPECT_TRUE(QkHelp_ContextHelp(1, dialog, 7, 15, nullptr));
  EXPECT_EQ(GetTopWindow(nullptr), viewerWindow);
  // Takes the focus away from the dialog so that its return can be seen.
  SetFocus(viewerWindow);
  EXPECT_TRUE(QkHelp_ContextPopupHelp(1, dialog, 42, 200, pairs, nullptr));
  EXPECT_EQ(GetFocus(), dialog);
  // The global must not keep a handle to a window that is about to be destroyed.
  g_viewer.answer = nullptr;
  DestroyWindow(dialog);
  DestroyWindow(viewerWindow);
  UnregisterClassW(u"QkHelpWindow", nullptr);
}

}  // namespace

namespace {

// A stand-in toolbar of three buttons 24 pixels wide (commands 11, 0 and 13).
LRESULT CALLBACK FakeToolbarProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  static const int commands[] = {11, 0, 13};
  switch (msg) {
    case TB_BUTTONCOUNT: return 3;
    case TB_GETITEMRECT: {
      // wp is unsigned, so one comparison covers the range; a bad index leaves the caller's
      // structure untouched.
      if (wp >= 3) return FALSE;
      *reinterpret_cast<RECT*>(lp) = RECT{int(wp) * 24, 2, int(wp) * 24 + 24, 24};
      return TRUE;
    }
    case TB_GETBUTTON: {
      if (wp >= 3) return FALSE;
      *reinterpret_cast<TBBUTTON*>(lp) = TBBUTTON{int(wp), commands[wp], TBSTATE_ENABLED, 0, {}, 0, 0};
      return TRUE;
    }
    default: return DefWindowProcW(h, msg, wp, lp);
  }
}

TEST(HelpToolbar, HitTestGivesTheCommandOfTheButtonUnderTheMouse) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = FakeToolbarProc;
  wc.lpszClassName = u"QkFakeToolbar";
  RegisterClassW(&wc);
  // A borderless pop-up has its client origin at its corner, so screen point (100, 40) is client
  // point (0, 0).
  HWND bar = CreateWindowExW(0, u"QkFakeToolbar", u"", WS_POPUP | WS_VISIBLE, 100, 40, 200, 26, nullptr, nullptr,
                             nullptr, nullptr);
  ASSERT_NE(bar, nullptr);
  // Left and top edges belong to a button, right and bottom do not: x = 23 is still the first
  // button, x = 24 the next, and 72 = 3 * 24 lies past the last. Rows 2 to 23 hit.
  struct Case {
    int x, y;  // client point
    BOOL hit;
    int id;
  } cases[] = {{0, 2, TRUE, 11},   {23, 23, TRUE, 11}, {24, 10, FALSE, -1},  // button 2 has no command
               {48, 10, TRUE, 13}, {72, 10, FALSE, -1}, {5, 1, FALSE, -1},  {5, 24, FALSE, -1}};
  for (const Case& c : cases) {
    HELPINFO hi = {};
    hi.cbSize = sizeof hi;
    // A miss must leave the id as it was, which -1 makes visible.
    hi.iCtrlId = -1;
    hi.MousePos = POINT{100 + c.x, 40 + c.y};
    EXPECT_EQ(QkHelp_HitTestToolbar(bar, &hi), c.hit) << c.x << "," << c.y;
    EXPECT_EQ(hi.iCtrlId, c.id) << c.x << "," << c.y;
    EXPECT_EQ(hi.MousePos.x, c.x);  // made client-relative
  }
  EXPECT_FALSE(QkHelp_HitTestToolbar(bar, nullptr));
  DestroyWindow(bar);

  // The common controls' toolbar: a separator between two buttons, the request over the second.
  INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_WIN95_CLASSES};
  ASSERT_TRUE(InitCommonControlsEx(&icc));
  HWND tb = CreateWindowExW(0, TOOLBARCLASSNAMEW, u"", WS_POPUP | WS_VISIBLE | CCS_NORESIZE | CCS_NODIVIDER, 300, 200,
                            300, 30, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(tb, nullptr);
  // A toolbar must be told the TBBUTTON size before buttons are added.
  SendMessageW(tb, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  const TBBUTTON buttons[] = {{0, 201, TBSTATE_ENABLED, BTNS_BUTTON, {}, 0, 0},
                              {0, 0, 0, BTNS_SEP, {}, 0, 0},
                              {1, 202, TBSTATE_ENABLED, BTNS_BUTTON, {}, 0, 0}};
  ASSERT_TRUE(SendMessageW(tb, TB_ADDBUTTONSW, 3, reinterpret_cast<LPARAM>(buttons)));
  RECT second = {};
  // The separator takes up index 1, so the second button is index 2.
  ASSERT_TRUE(SendMessageW(tb, TB_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&second)));
  HELPINFO hi = {};
  hi.cbSize = sizeof hi;
  hi.MousePos = POINT{300 + second.left + 1, 200 + second.top + 1};
  EXPECT_TRUE(QkHelp_HitTestToolbar(tb, &hi));
  EXPECT_EQ(hi.iCtrlId, 202);
  RECT sep = {};
  SendMessageW(tb, TB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&sep));
  // The hit above left 202 here and converted MousePos in place, so both are set anew.
  hi.iCtrlId = 0;
  hi.MousePos = POINT{300 + sep.left, 200 + sep.top};
  EXPECT_FALSE(QkHelp_HitTestToolbar(tb, &hi));
  EXPECT_EQ(hi.iCtrlId, 0);
  DestroyWindow(tb);
  UnregisterClassW(u"QkFakeToolbar", nullptr);
}

}  // namespace

// Plug-in checks: usability of a class, the problem dialog driven by a modal script, template checks
// through a class's check interface, and the identification paths of the install wizard, against
// scripted classes and a scripted manager.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/qkresult.h"
#include "platform/ui/modal_script.h"
#include "pluginprobe.h"
#include "test_text.h"
#include "ui/controls/qkcontrols.h"

namespace {

namespace probefs = std::filesystem;
using probefake::Manager;
using probefake::Reader;
using probefake::Renderer;
using Calls = std::vector<std::string>;

// Reads at most 4095 characters plus the terminator. The buffer starts zeroed, so a window without
// text gives an empty string. The size has to stay well above 2047, the cut the problem dialog
// test measures, or that test would see this buffer's limit instead of the dialog's.
std::u16string ProbeText(HWND w) {
  WCHAR text[4096] = {};
  GetWindowTextW(w, text, 4096);
  return text;
}

// The fixture owns two readers, one renderer and the manager by value; the manager just holds
// pointers to the classes. Each class starts with one reference that stands for the fixture
// itself, so a test has to release every class pointer the code under test hands it, or TearDown
// reports a count other than 1.
class PluginProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QkControls_Initialize(GetModuleHandleW(nullptr), 1, nullptr);  // the link's class
    // The process id in the name keeps test processes that run side by side out of each other's
    // folder, which TearDown deletes whole.
    dir_ = probefs::temp_directory_path() / ("qk-pluginprobe-" + std::to_string(getpid()));
    probefs::create_directories(dir_);
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before a test passes the path on.
    std::ofstream(dir_ / "media.bin") << "RIFF....WAVE";
    media_ = qktest::FromNativePath((dir_ / "media.bin").string());
    // Nothing creates this file: the path serves the cases where the file cannot be opened.
    missing_ = qktest::FromNativePath((dir_ / "none.bin").string());
    manager_.readers = {&readers_[0], &readers_[1]};
    manager_.renderers = {&renderer_};
  }
  void TearDown() override {
    // With an error code argument remove_all reports a failure there instead of throwing out of
    // TearDown.
    std::error_code ec;
    probefs::remove_all(dir_, ec);
    for (Reader& r : readers_) EXPECT_EQ(r.refs, 1);  // every reference taken was given back
    EXPECT_EQ(renderer_.refs, 1);
  }
  // Sets a failing status together with a message, the pair that leads to the problem dialog.
  // Title, link and details stay as they are, so a test sets those itself.
  void Unusable(Reader& r) {
    r.script.status = E_FAIL;
    r.script.hasMessage = true;
    r.script.message = u"The codec is missing.";
  }

  probefs::path dir_;
  std::u16string media_, missing_;
  Reader readers_[2];
  Renderer renderer_;
  Manager manager_;
};

TEST_F(PluginProbeTest, AccessibleWhenTheStatusIsNotNegative) {
  // status is what the plug-in reports about itself, call is what the status call returns. Both
  // must be non-negative: S_FALSE is 1 and passes, while a status of S_OK fetched by a call that
  // returned E_NOTIMPL counts as not accessible.
  struct Case {
    HRESULT status, call;
    BOOL accessible;
  } cases[] = {{S_OK, S_OK, TRUE}, {S_FALSE, S_OK, TRUE}, {E_FAIL, S_OK, FALSE},
               {QK_E_PLUGINNOTINITIALIZED, S_OK, FALSE}, {S_OK, E_NOTIMPL, FALSE}};
  for (const Case& c : cases) {
    readers_[0].script.status = renderer_.script.status = c.status;
    readers_[0].script.statusCall = renderer_.script.statusCall = c.call;
    // The expectations compare whole call lists, so a log left from the case before would show two
    // entries instead of one.
    readers_[0].log = renderer_.log = {};
    EXPECT_EQ(QkFio_IsPluginAccessible(&readers_[0]), c.accessible) << std::hex << c.status << " " << c.call;
    EXPECT_EQ(QkFio_IsPluginAccessible(static_cast<IQkRenderFileClass*>(&renderer_)), c.accessible);
    EXPECT_EQ(readers_[0].log.calls, Calls{"status"});  // asked without a message
    EXPECT_EQ(renderer_.log.calls, Calls{"status"});
  }
  // The cast picks the reader form of the call, since a bare nullptr names no interface. A null
  // class counts as not accessible.
  EXPECT_FALSE(QkFio_IsPluginAccessible(static_cast<IQkReadFileClass*>(nullptr)));
}

// A usable plug-in shows nothing; one without a message gets the message box of error context 27.
TEST_F(PluginProbeTest, DiscloseShowsNothingForAUsablePluginAndABoxWithoutMessage) {
  // No step is queued yet: the first call has to return without a window that needs an answer.
  ModalScript script;
  QkFio_DisclosePluginProblems(&readers_[0], nullptr);
  EXPECT_EQ(readers_[0].log.calls, Calls{"status+message"});
  EXPECT_EQ(QkUi_ScriptStepsLeft(), 0);

  renderer_.script.status = E_FAIL;
  std::u16string text;
  script.OnWindow(u"#32770", nullptr, [&](HWND box) {
    // The text control of a message box has the id 0xFFFF. The text is copied inside the step
    // because the box is gone once the call returns.
    text = ProbeText(GetDlgItem(box, 0xFFFF));
    return QkUi_ClickItem(box, IDOK) != FALSE;
  });
  // Takes away beeps counted earlier, so the count of 1 below belongs to this box alone.
  QkUi_TakeBeeps(nullptr);
  QkFio_DisclosePluginProblems(static_cast<IQkRenderFileClass*>(&renderer_), nullptr);
  EXPECT_EQ(text, u"An error occurred in a file format plug-in.");
  UINT beep = 0;
  EXPECT_EQ(QkUi_TakeBeeps(&beep), 1);
  EXPECT_EQ(beep, UINT(MB_ICONHAND));
  EXPECT_EQ(renderer_.log.calls, Calls{"status+message"});
}

// The problem dialog: the title becomes the caption, the message fills 1002 (cut to 2047
// characters), the link and the details show only when given, the check box never shows.
TEST_F(PluginProbeTest, ProblemDialogShowsWhatTheClassGives) {
  // 3000 characters exceed the dialog's limit of 2047 but fit the 4096 of ProbeText, so the cut
  // seen is the dialog's own.
  const std::u16string longMessage(3000, u'm');
  // info is the result of the class's info call, which delivers title, link and details. The third
  // case fills all three but lets that call fail: the caption falls back to the default and link
  // and details stay hidden, while the message still shows because it came with the status.
  struct Case {
    std::u16string message, title, link, details;
    HRESULT info;
    std::u16string caption, text;
    bool linkShown, detailsShown;
  } cases[] = {
      {u"No licence.", u"Codec Pack", u"https://example.com/codec", u"Install the pack first.", S_OK, u"Codec Pack",
       u"No licence.", true, true},
      {u"No licence.", u"", u"", u"", S_OK, u"Tarvo File Format Plug-In", u"No licence.", false, false},
      {longMessage, u"Codec Pack", u"https://example.com/", u"d", E_FAIL, u"Tarvo File Format Plug-In",
       longMessage.substr(0, 2047), false, false},
  };
  for (const Case& c : cases) {
    Reader& r = readers_[0];
    r.script.status = E_FAIL;
    r.script.hasMessage = true;
    r.script.message = c.message;
    r.script.title = c.title, r.script.link = c.link, r.script.details = c.details;
    r.script.infoResult = c.info;
    r.log = {};
    std::u16string caption, text, link, details;
    // checkShown starts true, the opposite of what is expected, so a step that never ran cannot
    // pass for a hidden check box.
    bool linkShown = false, detailsShown = false, checkShown = true;
    ModalScript script;
    script.OnWindow(u"#32770", c.caption.c_str(), [&](HWND dlg) {
      caption = ProbeText(dlg);
      text = ProbeText(GetDlgItem(dlg, 1002));
      link = ProbeText(GetDlgItem(dlg, 1001));
      details = ProbeText(GetDlgItem(dlg, 1007));
      linkShown = IsWindowVisible(GetDlgItem(dlg, 1001)) != FALSE;
      detailsShown = IsWindowVisible(GetDlgItem(dlg, 1007)) != FALSE;
      checkShown = IsWindowVisible(GetDlgItem(dlg, 1000)) != FALSE;
      // Cancel ends the dialog, so every text and visibility flag has to be read before this line.
      SendMessageW(dlg, WM_COMMAND, IDCANCEL, 0);
      return true;
    });
    QkFio_DisclosePluginProblems(&r, nullptr);
    EXPECT_EQ(script.Failures(), "");
    EXPECT_EQ(caption, c.caption);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(linkShown, c.linkShown);
    EXPECT_EQ(detailsShown, c.detailsShown);
    EXPECT_FALSE(checkShown);
    if (c.linkShown) { EXPECT_EQ(link, c.link); }
    // Without usable details control 1007 still holds a default sentence although it is hidden, so
    // text and visibility are checked separately. The third case expects this sentence too, since
    // its details never arrive.
    EXPECT_EQ(details, c.detailsShown ? c.details
                                      : u"If you are connected to the Internet, please see the following location for "
                                        u"more information:");
    // One status call, then one info call, also in the case where the info call fails.
    EXPECT_EQ(r.log.calls, (Calls{"status+message", "info"}));
  }
}

// The link's notification opens a web address in the browser as one argument; a plug-in's link
// that is not a web address is never handed on.
TEST_F(PluginProbeTest, LinkOpensOnlyWebAddresses) {
  // The opener puts each argument in brackets, so one argument holding a space gives [a b] and two
  // would give [a][b]. It writes to a temporary name and renames it at the end; the .out file
  // therefore appears complete, and a loop that waits for its existence cannot read half of it.
  const probefs::path opener = dir_ / "opener.sh", out = dir_ / "opener.sh.out";
  std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.tmp\"; mv \"$0.tmp\" \"$0.out\"\n";
  chmod(opener.c_str(), 0755);
  QkPlat_SetShellOpener(qktest::FromNativePath(opener.string()).c_str());
  const char* mode = getenv("QK_TEST_MODE");
  // The value is copied before unsetenv, because the pointer from getenv need not stay valid after
  // the environment changes.
  const std::string savedMode = mode ? mode : "";
  unsetenv("QK_TEST_MODE");
  for (const std::u16string link : {u"https://example.com/a b?x=$(id)", u"file:///etc/passwd"}) {
    Unusable(readers_[0]);
    readers_[0].script.link = link;
    ModalScript script;
    script.OnWindow(u"#32770", nullptr, [&](HWND dlg) {
      // The link's notification is built by hand with the control's handle and id. The code is
      // negative and the field unsigned, hence the conversion.
      NMHDR nm = {GetDlgItem(dlg, 1001), 1001, UINT(-105)};
      SendMessageW(dlg, WM_NOTIFY, 1001, reinterpret_cast<LPARAM>(&nm));
      return QkUi_ClickItem(dlg, IDOK) != FALSE;
    });
    QkFio_DisclosePluginProblems(&readers_[0], nullptr);
    const bool web = link[0] == u'h';
    // The opener runs as a process of its own, so the web case polls up to 300 times 10 ms, about
    // 3 seconds, and stops as soon as the file exists.
    for (int i = 0; i < 300 && web && !probefs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string got;
    // If the file does not exist the stream is in a failed state and got stays empty, which is the
    // result expected for the second link.
    std::getline(std::ifstream(out), got);
    EXPECT_EQ(got, web ? "[https://example.com/a b?x=$(id)]" : "");
    // Without this the second round would read the result of the first.
    probefs::remove(out);
  }
  if (mode) setenv("QK_TEST_MODE", savedMode.c_str(), 1);
  QkPlat_SetShellOpener(nullptr);
}

TEST_F(PluginProbeTest, TemplateCheckGoesThroughTheClassCheckInterface) {
  // checks says whether the class offers the check interface at all, supports what it answers for
  // the kind. Outputs 1 and 0 with S_FALSE mean that the class did not validate; 7 and 8 are
  // expected once it did. Compare "kind refused" with "not asked": both have supports FALSE, but
  // the default context never puts that question and goes straight to validate.
  struct Case {
    const char* what;
    bool withManager;
    DWORD index;
    BOOL renderer;
    bool checks;
    BOOL supports;
    QK_FIO_VALIDATETEMPLATE_CONTEXT context;
    HRESULT result;
    Calls classCalls;
    INT out1, out2;
  } cases[] = {
      {"no manager", false, 0, FALSE, true, TRUE, QK_FIO_VALIDATETEMPLATE_DEFAULT, S_FALSE, {}, 1, 0},
      {"no class", true, 5, FALSE, true, TRUE, QK_FIO_VALIDATETEMPLATE_DEFAULT, S_FALSE, {}, 1, 0},
      {"no interface", true, 0, FALSE, false, TRUE, QK_FIO_VALIDATETEMPLATE_DEFAULT, S_FALSE, {}, 1, 0},
      {"kind refused", true, 0, FALSE, true, FALSE, QK_FIO_VALIDATETEMPLATE_ASKFIRST, S_FALSE, {"supports"}, 1, 0},
      {"kind taken", true, 0, FALSE, true, TRUE, QK_FIO_VALIDATETEMPLATE_ASKFIRST, E_ABORT, {"supports", "validate"}, 7,
       8},
      {"not asked", true, 0, FALSE, true, FALSE, QK_FIO_VALIDATETEMPLATE_DEFAULT, E_ABORT, {"validate"}, 7, 8},
      {"renderer", true, 0, TRUE, true, TRUE, QK_FIO_VALIDATETEMPLATE_DEFAULT, E_ABORT, {"validate"}, 7, 8},
  };
  // Template and window are just addresses that must reach the class unchanged. Neither points to
  // a real object of its type, so the code on this path must not look into them.
  const auto* tmpl = reinterpret_cast<const tagQKTEMPLATExV2*>(&cases);
  HWND window = reinterpret_cast<HWND>(0x1234);
  for (const Case& c : cases) {
    readers_[0].log = {};
    renderer_.log = {};
    // Reader and renderer get the same script, so the case's renderer flag alone decides which of
    // the two logs fills.
    for (auto* s : {&readers_[0].script, &renderer_.script}) {
      s->checks = c.checks;
      s->supports = c.supports;
      // E_ABORT is not a result of the paths that skip the class, so seeing it shows that the
      // class's own result is passed through.
      s->checkResult = E_ABORT;
    }
    // Starting at -1 shows that both outputs are written even when no class is asked.
    INT out1 = -1, out2 = -1;
    EXPECT_EQ(QkFioValidateTemplate(window, c.withManager ? &manager_ : nullptr, c.index, c.renderer, tmpl,
                                    QKFIO_TEMPLATEVALIDATE(3), c.context, &out1, &out2, 11, 12),
              c.result)
        << c.what;
    EXPECT_EQ(out1, c.out1) << c.what;
    EXPECT_EQ(out2, c.out2) << c.what;
    const probefake::ClassLog& log = c.renderer ? renderer_.log : readers_[0].log;
    EXPECT_EQ(log.calls, c.classCalls) << c.what;
    if (!c.classCalls.empty()) { EXPECT_EQ(log.kind, QKFIO_TEMPLATEVALIDATE(3)) << c.what; }
    if (c.result == E_ABORT) {
      EXPECT_EQ(log.window, window);
      EXPECT_EQ(log.tmpl, tmpl);
      // One comparison covers both values and their order: 11 and 12 give 1112, swapped they would
      // give 1211.
      EXPECT_EQ(log.value1 * 100 + log.value2, 1112);
    }
  }
}

TEST_F(PluginProbeTest, UninitializedAndLockedReaders) {
  // A non-null marker that is never dereferenced: finding null afterwards proves that the failing
  // call cleared the pointer.
  IQkReadFileClass* cls = reinterpret_cast<IQkReadFileClass*>(1);
  EXPECT_EQ(QkFioFindUninitializedReader(nullptr, &manager_, &cls), E_INVALIDARG);
  EXPECT_EQ(cls, nullptr);
  EXPECT_EQ(QkFioFindUninitializedReader(media_.c_str(), nullptr, &cls), E_INVALIDARG);
  // A file that cannot be opened ends the search with S_FALSE before the manager is asked, as its
  // empty call list shows.
  EXPECT_EQ(QkFioFindUninitializedReader(missing_.c_str(), &manager_, &cls), S_FALSE);
  EXPECT_TRUE(manager_.calls.empty());

  manager_.identify = S_OK;
  manager_.identifyIndex = 1;
  // A file that is identified normally has no uninitialized reader: the answer is S_FALSE and no
  // class, although the manager has index 1 ready.
  EXPECT_EQ(QkFioFindUninitializedReader(media_.c_str(), &manager_, &cls), S_FALSE);
  EXPECT_EQ(cls, nullptr);
  EXPECT_TRUE(manager_.handleValid);
  EXPECT_EQ(manager_.path, media_);

  manager_.identify = QK_E_PLUGINNOTINITIALIZED;
  manager_.calls.clear();
  // The not-initialized failure is the case that yields a class: the index from the
  // identification, 1, is used to fetch the reader.
  EXPECT_EQ(QkFioFindUninitializedReader(media_.c_str(), &manager_, &cls), S_OK);
  EXPECT_EQ(cls, static_cast<IQkReadFileClass*>(&readers_[1]));
  EXPECT_EQ(manager_.calls, (Calls{"identify", "reader 1"}));
  // The returned pointer carries a reference that belongs to the caller; TearDown counts it.
  if (cls) cls->Release();

  // The manager answers for the file that is held.
  manager_.holding = S_OK;
  cls = reinterpret_cast<IQkReadFileClass*>(1);
  EXPECT_EQ(QkFioFindLockedReader(media_.c_str(), &manager_, &cls), S_OK);
  EXPECT_EQ(cls, static_cast<IQkReadFileClass*>(&readers_[0]));
  EXPECT_EQ(manager_.path, media_);
  if (cls) cls->Release();
  manager_.holding = E_NOTIMPL;
  // The manager's own failure is returned unchanged, and the pointer left from the call before is
  // cleared.
  EXPECT_EQ(QkFioFindLockedReader(media_.c_str(), &manager_, &cls), E_NOTIMPL);
  EXPECT_EQ(cls, nullptr);
}

// The wizard identifies the file (the slow way only after a failure that is not one of the
// program's own formats) and discloses the problems of an unusable reader.
TEST_F(PluginProbeTest, InstallWizardIdentifiesAndDisclosesTheReader) {
  // Reader 1 is unusable and reader 0 stays usable, so the index the manager answers with decides
  // whether a dialog appears.
  Unusable(readers_[1]);
  // The result 0 is S_OK. In "own format" both index 1 and a successful slow search are on offer,
  // yet the wizard stops after the first call. In "usable reader" it succeeds without showing
  // anything.
  struct Case {
    const char* what;
    HRESULT identify;
    INT identifyIndex;
    HRESULT slow;
    INT slowIndex;
    HRESULT result;
    Calls calls;
    bool dialog;
  } cases[] = {
      {"own format", QK_E_OWNFORMAT, 1, S_OK, 1, S_FALSE, {"identify"}, false},
      {"not initialised", QK_E_PLUGINNOTINITIALIZED, 1, E_FAIL, -1, 0, {"identify", "reader 1"}, true},
      {"slow finds it", E_FAIL, -1, S_OK, 1, 0, {"identify", "slow", "reader 1"}, true},
      {"slow fails", E_FAIL, -1, E_FAIL, -1, S_FALSE, {"identify", "slow"}, false},
      {"usable reader", S_OK, 0, E_FAIL, -1, 0, {"identify", "reader 0"}, false},
  };
  for (const Case& c : cases) {
    manager_.identify = c.identify, manager_.identifyIndex = c.identifyIndex;
    manager_.slow = c.slow, manager_.slowIndex = c.slowIndex;
    manager_.calls.clear();
    bool shown = false;
    ModalScript script;
    // The step is queued just for the cases that expect a dialog; the message text in control 1002
    // then proves that it was reader 1's problem.
    if (c.dialog)
      script.OnWindow(u"#32770", u"Tarvo File Format Plug-In", [&](HWND dlg) {
        shown = ProbeText(GetDlgItem(dlg, 1002)) == u"The codec is missing.";
        return QkUi_ClickItem(dlg, IDOK) != FALSE;
      });
    EXPECT_EQ(QkShowFioInstallWizard(nullptr, &manager_, media_.c_str(), nullptr, 0), c.result) << c.what;
    EXPECT_EQ(manager_.calls, c.calls) << c.what;
    EXPECT_EQ(shown, c.dialog) << c.what;
  }
  manager_.calls.clear();
  // Without a file that opens, or without a manager, the wizard ends with S_FALSE and asks
  // nothing.
  EXPECT_EQ(QkShowFioInstallWizard(nullptr, &manager_, missing_.c_str(), nullptr, 0), S_FALSE);
  EXPECT_EQ(QkShowFioInstallWizard(nullptr, nullptr, media_.c_str(), nullptr, 0), S_FALSE);
  EXPECT_TRUE(manager_.calls.empty());
  // DWORD(7) selects the form that takes a class index instead of a path; 7 lies beyond the
  // scripted classes.
  EXPECT_EQ(QkShowFioInstallWizard(nullptr, &manager_, DWORD(7), 1, nullptr, 0), E_INVALIDARG);  // the manager's
}

}  // namespace

// The file properties sheet driven by a script: the General page with its report, the buttons it
// rearranges, the debug lines with Shift held, a host's own sheet with the page procedure, and
// the calls that show nothing.
#include <gtest/gtest.h>

#include <string>

#include "base/qkdlgtemplate.h"
#include "mediafake.h"
#include "platform/ui/modal_script.h"
#include "platform/qkwin.h"
#include "ui/explorer/qkfileprops.h"

namespace {

using namespace mediafake;

// The buffer gets one unit more than the reported length, because GetWindowTextW also writes a
// terminating null; the resize to the returned count drops it again. A five-letter text uses six
// units, then shrinks to five.
std::u16string PropsTextOf(HWND h) {
  std::u16string t(size_t(GetWindowTextLengthW(h)) + 1, 0);
  t.resize(size_t(GetWindowTextW(h, t.data(), int(t.size()))));
  return t;
}

// The caller holds the reference of the new object and must give it back with Release. The stream
// length of 48000 is what the report test expects to read as 00:00:01.000.
File* ClipFile() {
  auto* f = new File();
  f->path = u"C:\\media\\clip.avi";
  StreamScript a;
  a.length = 48000;
  f->streams = {a};
  return f;
}

class FileProps : public ::testing::Test {
 protected:
  // Fixes US English, since the expected texts hold grouped numbers such as 176,400.
  void SetUp() override { QkPlat_SetUserLocale(1033); }
  void TearDown() override {
    // Lets go of Shift even when a test stops early, so a held key cannot add debug lines to the
    // next one.
    QkUi_Key(VK_SHIFT, FALSE);
    QkPlat_SetUserLocale(0);
  }
};

TEST_F(FileProps, GeneralPageShowsTheReport) {
  File* f = ClipFile();
  tPQKFILEPROPINFO info = {};
  info.pszCaption = u"Clip properties";
  info.pReadFile = f;
  std::u16string report;
  // Each flag starts at the opposite of its expected value, so the test fails if the script never
  // runs.
  bool cancelHidden = false, okMoved = false, contextHelp = true;
  ModalScript script;
  script.OnWindow(u"#32770", u"Clip properties", [&](HWND sheet) {
    // The report is a control of the page, while OK and Cancel belong to the sheet around it, so
    // the two need different parents.
    HWND page = reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    report = PropsTextOf(GetDlgItem(page, QKFILEPROP_REPORT_ID));
    HWND cancel = GetDlgItem(sheet, IDCANCEL), ok = GetDlgItem(sheet, IDOK);
    RECT rc, ro;
    GetWindowRect(cancel, &rc);
    GetWindowRect(ok, &ro);
    cancelHidden = !IsWindowVisible(cancel);
    okMoved = rc.left == ro.left && rc.top == ro.top;
    contextHelp = (GetWindowLongW(sheet, GWL_EXSTYLE) & WS_EX_CONTEXTHELP) != 0;
    // This click ends the modal call below. All readings come first, because the windows are gone
    // once it returns.
    return QkUi_ClickItem(sheet, IDOK) != FALSE;
  });
  EXPECT_EQ(QkFileProperties(nullptr, &info, sizeof info), 0);
  // A find result of 0 means the report begins with this text.
  EXPECT_EQ(report.find(u"General\r\n  Name: clip.avi\r\n  Folder: C:\\media\\\r\n\r\nStreams\r\n"), 0u);
  EXPECT_NE(report.find(u"  Audio: 00:00:01.000\r\n"), std::u16string::npos);
  EXPECT_EQ(report.find(u"(debug)"), std::u16string::npos);
  EXPECT_TRUE(cancelHidden);
  EXPECT_TRUE(okMoved);
  EXPECT_FALSE(contextHelp);
  f->Release();
}

TEST_F(FileProps, ShiftAddsTheDebugLines) {
  File* f = ClipFile();
  // Little-endian 10 B1 02 is 0x02B110, or 176,400. Times 8 that makes 1,411,200 bits, shown as
  // 1,411 Kbps.
  f->fileValues[1] = {S_OK, Bytes{0x10, 0xB1, 0x02, 0, 0, 0, 0, 0}};  // 176,400 bytes per second
  f->fileValues[2] = {S_OK, Bytes{1, 0, 0, 0, 0, 0, 0, 0}};
  // The first word is 0x656e, as 'n' is the low byte; the text form prints the high byte first.
  // The stream number sits at offset 4.
  f->fileValues[3] = {S_OK, Bytes{'n', 'e', 0, 0, 2, 0, 0, 0}};       // "en", decoding stream 2
  f->fileValues[4] = {S_OK, Bytes{0x11, 0, 0, 0, 0, 0, 0, 0}};
  f->streamValues[{0, 1}] = {S_OK, Bytes{'d', 'v', 's', 'd'}};
  tPQKFILEPROPINFO info = {};
  info.pszCaption = u"Debug";
  info.pReadFile = f;
  std::u16string report;
  ModalScript script;
  script.OnWindow(u"#32770", u"Debug", [&](HWND sheet) {
    HWND page = reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    report = PropsTextOf(GetDlgItem(page, QKFILEPROP_REPORT_ID));
    return QkUi_ClickItem(sheet, IDOK) != FALSE;
  });
  // Shift goes down before the call, since the sheet is both built and closed inside it.
  QkUi_Key(VK_SHIFT, TRUE);
  QkFileProperties(nullptr, &info, sizeof info);
  QkUi_Key(VK_SHIFT, FALSE);
  EXPECT_NE(report.find(u"File (debug)\r\n"
                        u"  Total datarate: 176,400 (bytes/sec)   =1,411 Kbps (calc.)\r\n"
                        u"  Subtitle streams: 1\r\n"
                        u"  Subtitle stream 0: LangCode=0x656e [en] DecodingStreamNum=2\r\n"
                        u"  Compatibility: 0x00000011 (portable players, game consoles)\r\n\r\n"),
            std::u16string::npos);
  // The fourcc is the same four bytes read as a little-endian number. No data rate is scripted for
  // the stream, hence the S_FALSE line.
  EXPECT_NE(report.find(u"Streams (debug)\r\n  Raw stream: 0\r\n  Audio stream: 0\r\n  Codec fourcc: 0x64737664 [dvsd]\r\n"
                        u"  Data rate: not set, hr=0x00000001 (S_FALSE)\r\n\r\n"),
            std::u16string::npos);
  f->Release();
}

// A host's own sheet with the page procedure: the host's record is read, its buttons stay.
TEST_F(FileProps, HostedPageKeepsTheHostsButtons) {
  File* f = ClipFile();
  tPQKFILEPROPINFO info = {};
  info.pReadFile = f;
  const _qkdlghdrcreate header = {WS_POPUP | WS_CAPTION | DS_SETFONT, 0, 1, 0, 0, 200, 120, 0, 0, u"Host page", 8, nullptr};
  // 0x81 is the predefined dialog ordinal for an edit control. Its id must be the report's, as the
  // page procedure finds it by that.
  const _qkdlgctrlcreate controls[] = {
      {MAKEINTRESOURCEW(0x81), u"", QKFILEPROP_REPORT_ID, 4, 4, 190, 110, 0, WS_CHILD | WS_VISIBLE | ES_MULTILINE}};
  DLGTEMPLATE* tmpl = QkCreateDialogTemplate(nullptr, &header, controls);
  ASSERT_NE(tmpl, nullptr);
  PROPSHEETPAGEW page = {};
  page.dwSize = sizeof page;
  page.dwFlags = PSP_DLGINDIRECT;
  page.pResource = tmpl;
  page.pfnDlgProc = QkCallFilePropGeneral_DlgProc;
  // The page keeps only this address, so the record has to outlive the sheet.
  page.lParam = reinterpret_cast<LPARAM>(&info);
  PROPSHEETHEADERW sheet = {};
  sheet.dwSize = sizeof sheet;
  sheet.dwFlags = PSH_PROPSHEETPAGE;
  sheet.pszCaption = u"Host sheet";
  sheet.nPages = 1;
  sheet.ppsp = &page;
  std::u16string report;
  bool cancelVisible = false;
  ModalScript script;
  script.OnWindow(u"#32770", u"Host sheet", [&](HWND s) {
    HWND p = reinterpret_cast<HWND>(SendMessageW(s, PSM_GETCURRENTPAGEHWND, 0, 0));
    report = PropsTextOf(GetDlgItem(p, QKFILEPROP_REPORT_ID));
    cancelVisible = IsWindowVisible(GetDlgItem(s, IDCANCEL)) != FALSE;
    return QkUi_ClickItem(s, IDCANCEL) != FALSE;
  });
  EXPECT_EQ(PropertySheetW(&sheet), 0);
  EXPECT_TRUE(cancelVisible);
  // The 26 units are 9 for the heading line, 8 for the label with its indent, 8 for the name and
  // the carriage return.
  EXPECT_EQ(report.substr(0, 26), u"General\r\n  Name: clip.avi\r");
  // Freed only now, because the page used the template in memory through PSP_DLGINDIRECT.
  GlobalFree(GlobalHandle(tmpl));
  f->Release();
}

TEST_F(FileProps, NoPageShowsNothing) {
  tPQKFILEPROPINFO info = {};
  info.dwKind = QKFILEPROP_KIND_NOPAGENOSHEET;
  info.dwPages = 0x2;
  EXPECT_EQ(QkFileProperties(nullptr, &info, sizeof info), 0);
  // dwPages still holds 0x2, so this call differs from the first in its kind alone.
  info.dwKind = 0;
  EXPECT_EQ(QkFileProperties(nullptr, &info, sizeof info), 0);
  EXPECT_EQ(QkFileProperties(nullptr, nullptr, 0), 0);
}

}  // namespace

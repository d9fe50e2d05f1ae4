// Property sheets: pages made when first shown, the PSN_ notifications in order, PSM_CHANGED and
// the Apply button, the results of OK and Cancel.
#include <string>
#include <vector>

#include "platform/ui/modal_script.h"
#include "window_fixture.h"

namespace {

// A page template: a caption and one edit control (id 100).
std::vector<BYTE> PageTemplate(const char16_t* caption) {
  // The bytes follow the in-memory DLGTEMPLATE layout: fixed header, menu, class, title, font,
  // then the single item. Every field is appended in order, so adding or dropping one shifts all
  // that follow.
  std::vector<BYTE> b;
  auto u16 = [&](unsigned v) { b.insert(b.end(), {BYTE(v), BYTE(v >> 8)}); };
  auto u32 = [&](DWORD v) { u16(v & 0xFFFF), u16(v >> 16); };
  auto text = [&](const char16_t* s) {
    for (; *s; ++s) u16(*s);
    u16(0);
  };
  // One item on a 120 by 80 dialog at 0,0; the last two zero words mean no menu and the default
  // dialog class.
  u32(WS_POPUP | WS_CAPTION | DS_SETFONT), u32(0), u16(1), u16(0), u16(0), u16(120), u16(80), u16(0), u16(0);
  text(caption);
  // DS_SETFONT makes the point size and face name mandatory after the title.
  u16(8);
  text(u"MS Shell Dlg");
  while (b.size() % 4) b.push_back(0);
  // Item templates must start on a DWORD boundary, hence the padding just before. The 0xFFFF word
  // says that a class ordinal follows instead of a class name.
  u32(WS_CHILD | WS_VISIBLE | WS_BORDER), u32(0), u16(4), u16(4), u16(100), u16(12), u16(100), u16(0xFFFF), u16(0x81);
  text(u"");
  u16(0);
  return b;
}

// Borrowed pointer to the running fixture's log, since a plain dialog procedure has no access to
// the fixture. It is set only between SetUp and TearDown.
std::vector<std::string>* g_sheetLog = nullptr;

INT_PTR CALLBACK LoggingPage(HWND page, UINT msg, WPARAM, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    const auto* psp = reinterpret_cast<const PROPSHEETPAGEW*>(lp);
    g_sheetLog->push_back("init " + std::to_string(psp->lParam));
    // Only WM_INITDIALOG carries the page struct, so the page number is stored in the window for
    // later notifications to read.
    SetWindowLongPtrW(page, DWLP_USER, psp->lParam);
    return TRUE;
  }
  if (msg == WM_NOTIFY) {
    const auto* n = reinterpret_cast<const PSHNOTIFY*>(lp);
    const std::string who = std::to_string(GetWindowLongPtrW(page, DWLP_USER));
    const char* what = n->hdr.code == PSN_SETACTIVE ? "setactive" : n->hdr.code == PSN_KILLACTIVE ? "killactive"
                       : n->hdr.code == PSN_APPLY   ? "apply"
                       : n->hdr.code == PSN_RESET   ? "reset"
                                                    : nullptr;
    if (!what) return FALSE;
    // For PSN_APPLY, a nonzero lParam means OK was pressed and zero means Apply, giving "apply 1
    // ok" or "apply 1 now".
    g_sheetLog->push_back(std::string(what) + " " + who + (n->hdr.code == PSN_APPLY ? (n->lParam ? " ok" : " now") : ""));
    // Zero accepts the notification: the page may lose activation and the apply succeeds. The
    // sheet reads it from DWLP_MSGRESULT because TRUE only says the message was handled.
    SetWindowLongPtrW(page, DWLP_MSGRESULT, 0);
    return TRUE;
  }
  return FALSE;
}

class PropertySheets : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    g_sheetLog = &log_;
    t1_ = PageTemplate(u"First");
    t2_ = PageTemplate(u"Second");
    for (int i = 0; i < 2; ++i) {
      PROPSHEETPAGEW& p = pages_[i];
      p.dwSize = sizeof p;
      p.dwFlags = PSP_DLGINDIRECT;
      // The page only points into t1_ or t2_, so neither vector may change while a sheet is in
      // use.
      p.pResource = reinterpret_cast<LPCDLGTEMPLATEW>((i ? t2_ : t1_).data());
      p.pfnDlgProc = LoggingPage;
      p.lParam = i + 1;
    }
    header_.dwSize = sizeof header_;
    header_.dwFlags = PSH_PROPSHEETPAGE;
    header_.pszCaption = u"Sheet";
    header_.nPages = 2;
    header_.ppsp = pages_;
  }
  void TearDown() override {
    g_sheetLog = nullptr;
    WindowTest::TearDown();
  }
  std::vector<std::string> log_;
  std::vector<BYTE> t1_, t2_;
  PROPSHEETPAGEW pages_[2] = {};
  PROPSHEETHEADERW header_ = {};
};

TEST_F(PropertySheets, OkAppliesEveryPageMade) {
  bool applyEnabledBefore = true, applyEnabledAfter = false;
  ModalScript script;
  script.OnWindow(u"#32770", u"Sheet", [&](HWND sheet) {
    applyEnabledBefore = IsWindowEnabled(GetDlgItem(sheet, IDAPPLY_PROPSHEET)) != FALSE;
    HWND first = reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    SendMessageW(sheet, PSM_CHANGED, reinterpret_cast<WPARAM>(first), 0);
    applyEnabledAfter = IsWindowEnabled(GetDlgItem(sheet, IDAPPLY_PROPSHEET)) != FALSE;
    // Index 1 is the second page; selecting it creates it, which puts "init 2" after "killactive
    // 1".
    SendMessageW(sheet, PSM_SETCURSEL, 1, 0);
    return QkUi_ClickItem(sheet, IDOK) != FALSE;
  });
  // The call is modal, so the script's callback runs before it returns.
  EXPECT_EQ(PropertySheetW(&header_), 1);
  EXPECT_FALSE(applyEnabledBefore);
  EXPECT_TRUE(applyEnabledAfter);
  EXPECT_EQ(log_, (std::vector<std::string>{"init 1", "setactive 1", "killactive 1", "init 2", "setactive 2",
                                            "killactive 2", "apply 1 ok", "apply 2 ok"}));
}

TEST_F(PropertySheets, CancelResetsAndPagesComeLate) {
  header_.dwFlags |= PSH_NOAPPLYNOW;
  // The index is zero-based, so the sheet opens on page 2. Page 1 is never shown, and so logs
  // neither "init 1" nor "reset 1".
  header_.nStartPage = 1;
  bool noApply = false;
  std::u16string tab;
  ModalScript script;
  script.OnWindow(u"#32770", u"Sheet", [&](HWND sheet) {
    noApply = GetDlgItem(sheet, IDAPPLY_PROPSHEET) == nullptr;
    return QkUi_ClickItem(sheet, IDCANCEL) != FALSE;
  });
  EXPECT_EQ(PropertySheetW(&header_), 0);
  EXPECT_TRUE(noApply);
  EXPECT_EQ(log_, (std::vector<std::string>{"init 2", "setactive 2", "reset 2"}));
  // A sheet without pages, like a null header, fails with -1, distinct from the 0 of Cancel.
  header_.nPages = 0;
  EXPECT_EQ(PropertySheetW(&header_), -1);
  EXPECT_EQ(PropertySheetW(nullptr), -1);
}

}  // namespace

// The tab control's tab set, messages, geometry and input: a record packed by Python's struct,
// relayout only on change, the texts' cuts, the strip's metrics per look, fit-to-width texts,
// scrolling, the selection keys, clicks on tabs and boxes, dragging, hit transparency, tooltip
// tools, the insertion caret and the arrows' auto-repeat on the virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ui/uitest.h"
#include "ui/controls/qkcontrols.h"
#include "ui/editors/qkcolorpick.h"
#include "ui/editors/qktabctrl.h"
#include "ui/editors/qktabctrl_internal.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace {

// Creates tab strips as children of a small recording parent window, drives them with messages and
// simulated input, and compares their answers, their internal state and what reached the parent.
// The parent procedure appends every command, notification and tooltip request it receives to the
// global g_tabLog, and the fixture empties that log for each test. A test that looks at one phase
// alone puts a fresh log in place first, which also disarms destroyOn. Strips are built from
// packed records whose ids start at 100, so a reported id tells the tab's index. The last test
// works without the fixture, because there the control library itself registers the classes.
struct TabParentLog {
  std::vector<WPARAM> commands;
  std::vector<tQKTABCTRLNOTIFY> notes;
  std::vector<UINT_PTR> tipRequests;
  int clicks = 0;
  UINT destroyOn = 0;  // a notification code on which the parent destroys the sender
} g_tabLog;

// Runs inside the strip's own SendMessage call, so whatever it does here, including destroying the
// strip, has happened before the strip's handler goes on.
LRESULT CALLBACK TabTestParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case WM_COMMAND: g_tabLog.commands.push_back(w); return 0;
    case WM_NOTIFY: {
      const NMHDR* nm = reinterpret_cast<const NMHDR*>(l);
      // A tooltip request carries a different structure from the strip's notifications, so just
      // its tool id is kept. The other notifications are copied whole, because the pointer in l is
      // good only during the call.
      if (nm->code == TTN_GETDISPINFOW)
        g_tabLog.tipRequests.push_back(nm->idFrom);
      else
        g_tabLog.notes.push_back(*reinterpret_cast<const tQKTABCTRLNOTIFY*>(l));
      // Comes after the copy above: the notification is already in the log when its sender is
      // destroyed, so a test can still look at it.
      if (g_tabLog.destroyOn && nm->code == g_tabLog.destroyOn) DestroyWindow(nm->hwndFrom);
      return 0;
    }
    case WM_LBUTTONDOWN: ++g_tabLog.clicks; return 0;
    default: break;
  }
  return DefWindowProcW(h, m, w, l);
}

// A record of the texts (short texts unless the flags ask for long ones); ids 100, 101, ...
std::vector<BYTE> TabRecord(const std::vector<std::u16string>& texts, DWORD flags = 0, double scale = 0.0) {
  // Room for at least one item is allocated even for an empty set, while cbSize below states the
  // true size for zero items. The zeroed bytes supply the terminators of shorter texts and leave
  // the item options off.
  std::vector<BYTE> bytes(QKTABCTRLINFO_SIZE(texts.size() ? texts.size() : 1));
  auto* info = reinterpret_cast<tQKTABCTRLINFO*>(bytes.data());
  info->cbSize = QKTABCTRLINFO_SIZE(texts.size());
  info->count = (DWORD)texts.size();
  info->scale = scale;
  info->flags = flags;
  for (size_t i = 0; i < texts.size(); ++i) {
    tQKTABCTRLITEM& item = info->items[i];
    WCHAR* dest = (flags & QKTCF_LONGTEXT) ? item.longText : item.shortText;
    const size_t room = (flags & QKTCF_LONGTEXT) ? 256 : 32;
    // A text as long as its field gets no terminator: 32 characters fill shortText completely. The
    // test of cut texts depends on this to see 31 characters come back.
    std::memcpy(dest, texts[i].data(), sizeof(WCHAR) * std::min(room, texts[i].size()));
    item.id = 100 + (DWORD)i;
  }
  return bytes;
}

// Takes the length from the message's answer, not from a terminator. A negative answer becomes a
// marker text, so a refused index can't be mistaken for an empty tab text.
std::u16string TabItemTextOf(HWND tabs, int i) {
  WCHAR buffer[256] = {};
  const LRESULT n = SendMessageW(tabs, QKTCM_GETITEMTEXT, i, (LPARAM)buffer);
  return n < 0 ? u"<none>" : std::u16string(buffer, (size_t)n);
}

std::u16string TabWindowText(HWND h) {
  WCHAR buffer[300] = {};
  GetWindowTextW(h, buffer, 300);
  return buffer;
}

// The code is put between double quotes on a shell command line, so it must not contain double
// quotes, dollar signs or backquotes. A failed start and a non-zero exit both give an empty
// string, which the caller's check of the length then catches.
std::string TabRunPython(const std::string& code) {
  std::string out;
  FILE* f = popen(("/usr/bin/python3 -I -S -c \"" + code + "\"").c_str(), "r");
  if (!f) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  if (pclose(f) != 0) out.clear();
  return out;
}

// Registers the strip's class and the parent's class for each test and removes both afterwards.
// The protected helpers turn client points into simulated input and let pending work run before
// the test looks at the result.
class TabControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = GetModuleHandleW(nullptr);
    const INITCOMMONCONTROLSEX icc = {sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    ASSERT_TRUE(InitCommonControlsEx(&icc));  // the tooltips
    ASSERT_TRUE(TabControlInitialize(inst_, u"QkTabTest_Class"));
    WNDCLASSW wc = {};
    wc.lpfnWndProc = TabTestParentProc;
    wc.hInstance = inst_;
    wc.lpszClassName = u"QkTabTestParent";
    ASSERT_TRUE(RegisterClassW(&wc));
    parent_ = CreateWindowExW(0, u"QkTabTestParent", u"", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 700, 300, nullptr, nullptr,
                              inst_, nullptr);
    ASSERT_NE(parent_, nullptr);
    // The log is global and outlives a test, so entries and an armed destroyOn from an earlier one
    // are dropped here.
    g_tabLog = TabParentLog();
  }
  void TearDown() override {
    // Must come first: a class can't be unregistered while one of its windows exists, and
    // destroying the parent destroys the strips along with it.
    DestroyWindow(parent_);
    UnregisterClassW(u"QkTabTestParent", inst_);
    EXPECT_TRUE(TabControlTerminate(inst_, u"QkTabTest_Class"));
    if (tXPTHEME* xp = XPTheme_GetDefault()) XPTheme_Cleanup(xp);
    XPTheme_Default(0);
    QkUi_ResetState();
  }
  // The record lives only until this function returns, so the tests read texts and ids from a
  // strip whose creation data is already gone. The child id 7 is what the low word of a WM_COMMAND
  // shows later.
  HWND Make(DWORD style, const std::vector<std::u16string>& texts, DWORD flags = 0, int w = 500, int h = 24) {
    std::vector<BYTE> record = TabRecord(texts, flags);
    HWND tabs = CreateWindowExW(0, u"QkTabTest_Class", u"", WS_CHILD | WS_VISIBLE | style, 10, 10, w, h, parent_,
                                (HMENU)(INT_PTR)7, inst_, record.data());
    QkUi_PumpIdle();
    return tabs;
  }
  // The strip's live state, not a copy: a pointer taken once shows later changes, and it must not
  // be used after the strip is destroyed.
  static qktab::tQKTABCTRLSTATE* S(HWND tabs) { return qktab::State(tabs); }
  // Returns a copy, so a rectangle taken before an action can be compared with the one after it.
  static RECT R(HWND tabs, int i) { return S(tabs)->tabs[i].rect; }
  // Client point -> the input router.
  static void MoveTo(HWND h, int x, int y) {
    // The input router works in screen coordinates, while the tests reckon in the strip's client
    // coordinates.
    POINT pt = {x, y};
    ClientToScreen(h, &pt);
    QkUi_MouseMove(pt.x, pt.y);
    QkUi_PumpIdle();
  }
  static void Button(bool down) {
    QkUi_Button(VK_LBUTTON, down);
    QkUi_PumpIdle();
  }
  // Sends the key down and up, so a key counts once and isn't left held for the next step.
  static void Press(WPARAM vk) {
    QkUi_Key((UINT)vk, TRUE);
    QkUi_Key((UINT)vk, FALSE);
    QkUi_PumpIdle();
  }
  // The high word of the command's wParam holds the tab's id. As a 16-bit value, an id of -1 for
  // no selection reads as 0xFFFF.
  static WORD ReportedId(WPARAM w) { return HIWORD(w); }
  HINSTANCE inst_ = nullptr;
  HWND parent_ = nullptr;
};

TEST_F(TabControlTest, RecordPackedByPythonReadsAndWritesBack) {
  // Two long-text items; the first text fills its 256 characters without a terminator.
  const std::string hex = TabRunPython(
      "import struct,sys\n"
      "def item(short,i,u,it,m,md,long):\n"
      "  s=short.encode('utf-16-le').ljust(64,bytes(1)); l=long.encode('utf-16-le').ljust(512,bytes(1))\n"
      "  return s+struct.pack('<5I',i,u,it,m,md)+l\n"
      "rec=struct.pack('<IIdI',20+2*596,2,1.5,0x040)+item('s0',0x12345,1,0,1,0,'x'*256)+item('s1',7,0,1,0,1,'Long "
      "one')\n"
      "sys.stdout.write(rec.hex())");
  // The header takes 4 + 4 + 8 + 4 = 20 bytes and an item 64 + 5 * 4 + 512 = 596, without padding.
  // Two items make 1212 bytes, each written as two hex digits. An empty string from a failed
  // Python run stops the test here.
  ASSERT_EQ(hex.size(), 2u * 1212) << "python3 packs the record";
  std::vector<BYTE> record(hex.size() / 2);
  for (size_t i = 0; i < record.size(); ++i) record[i] = (BYTE)std::stoi(hex.substr(2 * i, 2), nullptr, 16);
  HWND tabs = CreateWindowExW(0, u"QkTabTest_Class", u"", WS_CHILD | WS_VISIBLE, 0, 0, 600, 24, parent_, nullptr, inst_,
                              record.data());
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETITEMCOUNT, 0, 0), 2);
  // The record holds 256 characters, but one place goes to the terminator in the control's copy,
  // which leaves 255.
  EXPECT_EQ(TabItemTextOf(tabs, 0), std::u16string(255, u'x'));
  EXPECT_EQ(TabItemTextOf(tabs, 1), u"Long one");
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETITEMID, 0, 0), 0x12345);
  EXPECT_FLOAT_EQ(S(tabs)->scale, 1.5f);
  // The four options after the id are 1,0,1,0 in the first item and 0,1,0,1 in the second. Reading
  // the fields one place off would therefore show up as a wrong flag.
  EXPECT_EQ(S(tabs)->tabs[0].marked, 1u);
  EXPECT_EQ(S(tabs)->tabs[1].italic, 1u);
  // Back into a one-item record of short texts: one item written, the full count answered.
  std::vector<BYTE> out(616, 0xCC);
  // 616 bytes are the header of 20 and exactly one item of 596. The filler 0xCC makes any byte the
  // control writes beyond its due visible.
  auto* info = reinterpret_cast<tQKTABCTRLINFO*>(out.data());
  info->cbSize = 616;
  info->flags = 0;
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETITEMS, 0, (LPARAM)info), 2);
  EXPECT_EQ(info->count, 1u);
  // With the long-text flag off, the 255 stored characters go into the 32-character field and are
  // cut to 31 plus the terminator.
  EXPECT_EQ(std::u16string(info->items[0].shortText), std::u16string(31, u'x'));
  EXPECT_EQ(info->items[0].id, 0x12345u);
  // Offset 20 + 64 + 4 = 88 is the first byte after the item's short text and its id.
  EXPECT_EQ(out[20 + 68], 0xCC) << "nothing but text and id is written";
  // One byte less than a whole item needs, so nothing can be written and the answer is -1. Without
  // a record the message just answers the count, while SETITEMS refuses a null record as well as
  // one that is too small for a header.
  info->cbSize = 615;
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETITEMS, 0, (LPARAM)info), -1);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETITEMS, 0, 0), 2);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETITEMS, 0, 0), -1);
  info->cbSize = 7;
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETITEMS, 0, (LPARAM)info), -1);
}

// Uses the strip height as a probe: setting it changes no rectangle until a layout runs, so a tab
// that takes on the new height proves that one has run.
TEST_F(TabControlTest, SetItemsLaysOutOnlyWhenTheSetChanges) {
  HWND tabs = Make(0, {u"One", u"Two"});
  const int h = S(tabs)->tabHeight;
  const RECT before = R(tabs, 1);
  EXPECT_EQ(before.bottom - before.top, h);
  // A new strip height waits for the next layout.
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETTABHEIGHT, h + 10, 0), 0);
  std::vector<BYTE> same = TabRecord({u"One", u"Two"});
  // The id differs while the texts are the same: it must be taken over, as the check for 555 below
  // shows, without causing a layout.
  reinterpret_cast<tQKTABCTRLINFO*>(same.data())->items[1].id = 555;
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETITEMS, 0, (LPARAM)same.data()), 2);
  EXPECT_TRUE(EqualRect(&before, &S(tabs)->tabs[1].rect)) << "same texts: no layout";
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETITEMID, 1, 0), 555);
  std::vector<BYTE> changed = TabRecord({u"One", u"Three"});
  SendMessageW(tabs, QKTCM_SETITEMS, 0, (LPARAM)changed.data());
  // The changed second text causes the layout, and with it the height that was set earlier takes
  // effect.
  EXPECT_EQ(R(tabs, 1).bottom - R(tabs, 1).top, h + 10);
  // In fit-to-width mode every set is laid out.
  HWND fit = Make(QKTCS_FITWIDTH, {u"One", u"Two"});
  const int fitHeight = S(fit)->tabHeight;
  SendMessageW(fit, QKTCM_SETTABHEIGHT, fitHeight + 4, 0);
  std::vector<BYTE> again = TabRecord({u"One", u"Two"});
  SendMessageW(fit, QKTCM_SETITEMS, 0, (LPARAM)again.data());
  EXPECT_EQ(R(fit, 0).bottom - R(fit, 0).top, fitHeight + 4);
}

TEST_F(TabControlTest, TextsAreCutAndIndicesChecked) {
  HWND tabs = Make(0, {std::u16string(32, u'a'), u"Two", u"Three"});
  // The 32 characters fill the short field without a terminator, and the control keeps 31 of them.
  EXPECT_EQ(TabItemTextOf(tabs, 0), std::u16string(31, u'a'));
  // Three tabs still get room for eight. This is the bound that later cuts the set of ten down to
  // eight.
  EXPECT_EQ(S(tabs)->capacity, 8u);
  const std::u16string longText(300, u'z');
  // The answer is the stored length: 300 characters are cut to 255. Setting the same long text
  // again counts as unchanged, although the text given is longer than the one stored.
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETITEMTEXT, 1, (LPARAM)longText.c_str()), 255);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETITEMTEXT, 1, (LPARAM)longText.c_str()), -1) << "unchanged text";
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETITEMTEXT, 3, (LPARAM)u"x"), -1);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETITEMTEXT, 0, 0), -1);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETITEMTEXT, 0, 0), -1) << "no buffer";
  WCHAR buffer[256];
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETITEMTEXT, (WPARAM)-1, (LPARAM)buffer), -1);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETITEMID, 3, 0), -1);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETITEMID, 3, 9), -1);
  // The capacity taken at creation bounds later sets.
  std::vector<std::u16string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(u"T" + std::u16string(1, char16_t(u'0' + i)));
  std::vector<BYTE> big = TabRecord(ten);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETITEMS, 0, (LPARAM)big.data()), 8);
  // Selection and window text; a smaller set drops a selection it no longer holds.
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETCURSEL, 6, 0), -1);
  // The window text follows the selected tab, both on selection and when that tab's text is
  // replaced. It becomes empty once the selection is lost.
  EXPECT_EQ(TabWindowText(tabs), u"T6");
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETITEMTEXT, 6, (LPARAM)u"Six"), 3);
  EXPECT_EQ(TabWindowText(tabs), u"Six");
  std::vector<BYTE> small = TabRecord({u"A", u"B"});
  SendMessageW(tabs, QKTCM_SETITEMS, 0, (LPARAM)small.data());
  // Index 6 does not exist in a set of two, so the selection falls back to none instead of moving
  // to another tab.
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETCURSEL, 0, 0), -1);
  EXPECT_EQ(TabWindowText(tabs), u"");
  // SETCURSEL answers the previous selection, so each answer tells of the call before it. The -1
  // for index 1 shows that 9 selected nothing. Index 5 answers 1, yet clears the selection,
  // because the set has only two tabs.
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETCURSEL, 9, 0), -1);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETCURSEL, 1, 0), -1);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETCURSEL, 5, 0), 1);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETCURSEL, 0, 0), -1);
  EXPECT_TRUE(g_tabLog.commands.empty()) << "SETCURSEL reports nothing";
}

TEST_F(TabControlTest, SmallMessagesAndHelpers) {
  HWND tabs = Make(QKTCS_NOBOLD, {u"One", u"Two"});
  // This switch and the drag switch below answer their previous value, so the second call shows
  // that the first one was stored.
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETDEFERUPDATE, TRUE, 0), 0);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETDEFERUPDATE, FALSE, 0), 1);
  EXPECT_EQ((DWORD)SendMessageW(tabs, QKTCM_SETSTYLE, 0, QKTCS_BOTTOM | QKTCS_FITWIDTH),
            (DWORD)GetWindowLongW(tabs, GWL_STYLE));
  // The new style replaces the old flags instead of adding to them: the no-bold flag from creation
  // is gone.
  EXPECT_EQ(S(tabs)->flags & (qktab::kBottom | qktab::kFitWidth | qktab::kNoBold), qktab::kBottom | qktab::kFitWidth);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_ENABLEDRAG, TRUE, 0), 0);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_ENABLEDRAG, FALSE, 0), 1);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_ISDRAGGING, 0, 0), FALSE);
  // Two message numbers that have no effect here must answer 0.
  EXPECT_EQ(SendMessageW(tabs, 0x600, 1, 2), 0);
  EXPECT_EQ(SendMessageW(tabs, 0x664, 1, 2), 0);
  // By id: the whole id compares with the low word; visible part or whole rectangle.
  SendMessageW(tabs, QKTCM_SETITEMID, 1, 0x10042);
  RECT r = {};
  // Id 0x10042 has the low word 0x42, but the search compares the whole id and finds nothing.
  // After the id becomes 0x42 the same request succeeds.
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETITEMRECTBYID, MAKEWPARAM(0x42, 1), (LPARAM)&r), 0);
  SendMessageW(tabs, QKTCM_SETITEMID, 1, 0x42);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETITEMRECTBYID, MAKEWPARAM(0x42, 1), (LPARAM)&r), 1);
  EXPECT_TRUE(EqualRect(&r, &S(tabs)->tabs[1].rect));
  // The auto-repeat period is clamped; null windows are ignored.
  TabControl_SetAutoScrollInterval(tabs, 50);
  // The allowed period runs from 100 to 400: 50 is raised to 100 and 1000 is lowered to 400.
  EXPECT_EQ(S(tabs)->repeatInterval, 100u);
  TabControl_SetAutoScrollInterval(tabs, 1000);
  EXPECT_EQ(S(tabs)->repeatInterval, 400u);
  TabControl_SetAutoScrollInterval(nullptr, 200);
  TabControl_SetTooltipDelay(nullptr, 10);
  TabControl_SetTooltipFont(tabs, nullptr);
}

TEST_F(TabControlTest, StripMetricsAndNeighboursPerLook) {
  // One row per look. With a gap of -1 neighbouring tabs overlap by one slant, with 0 they touch,
  // and with 1 they stand one slant apart.
  struct Look {
    DWORD style;
    int gap;  // next left minus right, in slants
    bool buttonMetrics;
  };
  const Look looks[] = {{0, -1, false},
                        {QKTCS_SQUARETABS, 0, false},
                        {QKTCS_BUTTONTABS, 1, true},
                        {QKTCS_SEGMENTED | QKTCS_UICOLORS, 1, true}};
  SIZE zero = {};
  // The expected values are derived from the measured height of a digit, so they hold for whatever
  // font is in use.
  QkGetTextExtent(QkGetUIFont(104), u"0", 1, &zero);
  for (const Look& look : looks) {
    SCOPED_TRACE(look.style);
    HWND tabs = Make(look.style, {u"Alpha", u"Beta", u"Gamma"});
    const qktab::tQKTABCTRLSTATE* s = S(tabs);
    // The margin of 4 or 6 is added to the digit height and the sum is rounded up to an even
    // number. A digit 15 high gives 19 and so 20, with a slant of 3 + 10 = 13. In a look with
    // button metrics it gives 21 and so 22, with a slant of 1 + 11 = 12.
    int h = zero.cy + (look.buttonMetrics ? 6 : 4);
    h += h & 1;
    EXPECT_EQ(s->tabHeight, h);
    EXPECT_EQ(s->tabHeight % 2, 0);
    EXPECT_EQ(s->slant, (look.buttonMetrics ? 1 : 3) + h / 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(R(tabs, i + 1).left - R(tabs, i).right, look.gap * s->slant);
    EXPECT_EQ(R(tabs, 0).left, look.buttonMetrics ? s->slant : 0) << "everything fits: the first tab at VL";
    EXPECT_FALSE(s->scrollFlags & qktab::kArrowsShown);
    DestroyWindow(tabs);
  }
  // A scale of 2 widens the slant and the strip.
  std::vector<BYTE> record = TabRecord({u"A", u"B"}, 0, 2.0);
  HWND scaled =
      CreateWindowExW(0, u"QkTabTest_Class", u"", WS_CHILD, 0, 0, 300, 40, parent_, nullptr, inst_, record.data());
  // Scale 2 doubles the fixed margins, 4 to 8 and 3 to 6, while the digit height enters unscaled.
  // The half height in the slant grows only because the strip is higher.
  int h = zero.cy + 8;
  h += h & 1;
  EXPECT_EQ(S(scaled)->tabHeight, h);
  EXPECT_EQ(S(scaled)->slant, 6 + h / 2);
}

TEST_F(TabControlTest, FitWidthShortensLongTextsToAtLeastSixteen) {
  const std::u16string forty = u"A rather long tab text of forty chars...";
  ASSERT_EQ(forty.size(), 40u);
  // Needs the long-text flag: the short field has room for 32 characters, and the second text has
  // 40.
  std::vector<BYTE> record = TabRecord({u"Short", forty, u"Modified tab with a long name"}, QKTCF_LONGTEXT);
  // A modified tab is marked with an asterisk in its suffix, ahead of the dots that show the cut.
  reinterpret_cast<tQKTABCTRLINFO*>(record.data())->items[2].modified = 1;
  HWND tabs = CreateWindowExW(0, u"QkTabTest_Class", u"", WS_CHILD | WS_VISIBLE | QKTCS_FITWIDTH, 0, 0, 420, 24,
                              parent_, nullptr, inst_, record.data());
  const qktab::tQKTABCTRLSTATE* s = S(tabs);
  // shownChars counts the characters of the tab's own text. The dots and the asterisk are kept
  // apart in suffix, which stays empty for a text shown whole.
  EXPECT_EQ(s->tabs[0].shownChars, 5u);
  EXPECT_EQ(std::u16string(s->tabs[0].suffix), u"");
  EXPECT_EQ(std::u16string(s->tabs[1].suffix), u"...");
  EXPECT_GE(s->tabs[1].shownChars, 16u);
  EXPECT_LT(s->tabs[1].shownChars, 40u);
  EXPECT_EQ(std::u16string(s->tabs[2].suffix), u" *...");
  // The shares fill the strip without running over it.
  EXPECT_LE(s->tabs[2].rect.right, 420);
  // Narrower than the margins: every long text keeps 16 characters, short ones stay whole.
  SetWindowPos(tabs, nullptr, 0, 0, 30, 24, SWP_NOMOVE | SWP_NOZORDER);
  // 30 pixels have no room for three tabs. The floor of 16 characters wins over the width, and the
  // five-character text is below that floor, so it isn't shortened. The state pointer taken before
  // the resize shows the new values.
  EXPECT_EQ(s->tabs[0].shownChars, 5u);
  EXPECT_EQ(s->tabs[1].shownChars, 16u);
  EXPECT_EQ(s->tabs[2].shownChars, 16u);
  EXPECT_EQ(std::u16string(s->tabs[2].suffix), u" *...");
}

TEST_F(TabControlTest, ScrollingBringsTabsIntoViewAndStopsAtTheEnds) {
  std::vector<std::u16string> texts;
  for (int i = 0; i < 12; ++i) texts.push_back(u"Tab number " + std::u16string(1, char16_t(u'A' + i)));
  HWND tabs = Make(QKTCS_UICOLORS, texts, 0, 300, 24);
  qktab::tQKTABCTRLSTATE* s = S(tabs);
  // The first pass knows no arrows yet; a size change takes them into account.
  SetWindowPos(tabs, nullptr, 0, 0, 301, 24, SWP_NOMOVE | SWP_NOZORDER);
  ASSERT_TRUE(s->scrollFlags & qktab::kArrowsShown);
  // Both arrows stand at the right end of the strip, so the room for tabs ends half a slant before
  // the left arrow.
  const int vr = s->leftArrowRect.left - s->slant / 2;
  EXPECT_EQ(s->rightArrowRect.right, 301);
  EXPECT_EQ(s->rightArrowRect.right - s->rightArrowRect.left, 24 - 4);
  // Unscrolled, nothing is hidden on the left, so only the right arrow can be used. After
  // scrolling to the last tab it is the other way round.
  EXPECT_EQ(s->scrollFlags & (qktab::kLeftEnabled | qktab::kRightEnabled), qktab::kRightEnabled);
  // Selecting the last tab scrolls just far enough.
  SendMessageW(tabs, QKTCM_SETCURSEL, 11, 0);
  EXPECT_EQ(R(tabs, 11).right, vr);
  EXPECT_EQ(s->scrollFlags & (qktab::kLeftEnabled | qktab::kRightEnabled), qktab::kLeftEnabled);
  // The left arrow brings the partly hidden tab before the edge fully into view, one per press.
  int hidden = 0;
  while (R(tabs, hidden).right < 0) ++hidden;
  // Scrolling moves the tab rectangles themselves, so hidden tabs have negative coordinates. The
  // loop above skips tabs that end left of the strip, and this check makes sure that the one it
  // found is cut by the edge and not merely next to it.
  ASSERT_LT(R(tabs, hidden).left, 0);
  const RECT left = s->leftArrowRect;
  QkUi_Click(tabs, (left.left + left.right) / 2, 12, VK_LBUTTON);
  EXPECT_EQ(R(tabs, hidden).left, 0);
  // Twenty clicks are more than the twelve tabs need. The surplus ones must leave the strip where
  // it is, with the first tab at 0.
  for (int i = 0; i < 20; ++i) QkUi_Click(tabs, (left.left + left.right) / 2, 12, VK_LBUTTON);
  EXPECT_EQ(R(tabs, 0).left, 0);
  EXPECT_FALSE(s->scrollFlags & qktab::kLeftEnabled);
  // The right arrow stops once the last tab ends at the arrows.
  const RECT right = s->rightArrowRect;
  // The same surplus in the other direction: the last tab must stop at the arrows and not scroll
  // on past them.
  for (int i = 0; i < 20; ++i) QkUi_Click(tabs, (right.left + right.right) / 2, 12, VK_LBUTTON);
  EXPECT_EQ(R(tabs, 11).right, vr);
  EXPECT_FALSE(s->scrollFlags & qktab::kRightEnabled);
  EXPECT_TRUE(g_tabLog.commands.empty()) << "arrow clicks report no selection";
  // One tab: the scroll pass changes nothing.
  HWND one = Make(0, {u"Only"}, 0, 30, 24);
  // At 30 pixels the strip is very narrow, but with a single tab there is nothing to scroll to, so
  // no arrows appear.
  EXPECT_FALSE(S(one)->scrollFlags & qktab::kArrowsShown);
  EXPECT_EQ(R(one, 0).left, 0);
}

TEST_F(TabControlTest, SelectionKeys) {
  struct KeyCase {
    int count, selected;
    WPARAM key;
    int expected;  // selection afterwards
    bool reported;
  };
  // Arrow and page keys wrap around, and from no selection they enter at the matching end. Digits
  // count from 1, so '3' selects index 2; '0' and a digit beyond the last tab clear the selection
  // and still report. In an empty strip Home reports while Left and End stay silent. Escape
  // without the capture and an ordinary letter do nothing.
  const KeyCase cases[] = {
      {4, 1, VK_RIGHT, 2, true},  {4, 3, VK_NEXT, 0, true},    {4, 0, VK_LEFT, 3, true},   {4, -1, VK_LEFT, 3, true},
      {4, -1, VK_RIGHT, 0, true}, {1, -1, VK_UP, 0, true},     {4, 2, VK_HOME, 0, true},   {4, 0, VK_END, 3, true},
      {4, 1, '3', 2, true},       {4, 1, VK_NUMPAD4, 3, true}, {4, 1, '0', -1, true},      {4, 1, '9', -1, true},
      {0, -1, VK_HOME, -1, true}, {0, -1, VK_LEFT, -1, false}, {0, -1, VK_END, -1, false}, {4, 2, VK_ESCAPE, 2, false},
      {4, 2, 'X', 2, false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " selected " << c.selected << " key " << c.key);
    std::vector<std::u16string> texts;
    for (int i = 0; i < c.count; ++i) texts.push_back(u"K" + std::u16string(1, char16_t(u'0' + i)));
    HWND tabs = Make(0, texts);
    SendMessageW(tabs, QKTCM_SETCURSEL, (WPARAM)c.selected, 0);
    SetFocus(tabs);
    // The log collects over all cases of the loop, so it is emptied just before the key whose
    // report is counted.
    g_tabLog.commands.clear();
    Press(c.key);
    EXPECT_EQ(SendMessageW(tabs, QKTCM_GETCURSEL, 0, 0), c.expected);
    ASSERT_EQ(g_tabLog.commands.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(LOWORD(g_tabLog.commands[0]), 7);
      // Ids start at 100, so tab 2 reports 102. A cleared selection reports 0xFFFF, the low 16
      // bits of -1.
      EXPECT_EQ(ReportedId(g_tabLog.commands[0]), c.expected < 0 ? 0xFFFF : 100 + c.expected);
    }
    DestroyWindow(tabs);
  }
  // Space and B tell of the selected tab's check box; Esc with the capture and no dragging selects
  // the first tab.
  HWND tabs = Make(0, {u"A", u"B", u"C"}, QKTCF_CHECKBOXES);
  SendMessageW(tabs, QKTCM_SETCURSEL, 2, 0);
  SetFocus(tabs);
  Press(VK_SPACE);
  Press('B');
  ASSERT_EQ(g_tabLog.notes.size(), 2u);
  EXPECT_EQ(g_tabLog.notes[0].hdr.code, QKTCN_CHECKCLICK);
  EXPECT_EQ(g_tabLog.notes[0].index, 2);
  // Capturing by hand, without a button press, gives the state of a capture with no drag in
  // progress. The strip then asks for all keys, so that a dialog doesn't take Escape away from it.
  SetCapture(tabs);
  EXPECT_EQ(SendMessageW(tabs, WM_GETDLGCODE, 0, 0), DLGC_WANTALLKEYS);
  Press(VK_ESCAPE);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETCURSEL, 0, 0), 0);
  ReleaseCapture();
  EXPECT_EQ(SendMessageW(tabs, WM_GETDLGCODE, 0, 0), DLGC_WANTARROWS | DLGC_WANTCHARS);
}

TEST_F(TabControlTest, ClicksSelectAndBoxesNotify) {
  HWND tabs =
      Make(QKTCS_UICOLORS, {u"First", u"Second", u"Third"}, QKTCF_CHECKBOXES | QKTCF_CLOSEBUTTONS | QKTCF_TOGGLEBUTTON);
  qktab::tQKTABCTRLSTATE* s = S(tabs);
  RECT r = R(tabs, 1);
  const int midY = (r.top + r.bottom) / 2;
  // A click on the body selects and reports, a second click reports again.
  const int bodyX = r.left + qktab::CheckBoxShift(s) + (r.bottom - r.top) + 2;
  ASSERT_TRUE(qktab::InToggleBox(r, POINT{bodyX, midY}) == false && !qktab::InCloseBox(r, POINT{bodyX, midY}));
  // With close or toggle buttons the tabs are transparent to the mouse: the message goes straight in.
  SendMessageW(tabs, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(bodyX, midY));
  SendMessageW(tabs, WM_LBUTTONUP, 0, MAKELPARAM(bodyX, midY));
  SendMessageW(tabs, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(bodyX, midY));
  SendMessageW(tabs, WM_LBUTTONUP, 0, MAKELPARAM(bodyX, midY));
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETCURSEL, 0, 0), 1);
  ASSERT_EQ(g_tabLog.commands.size(), 2u);
  EXPECT_EQ(ReportedId(g_tabLog.commands[1]), 101);
  // The check box notifies on the press (a slanted tab's box lies after the part its left
  // neighbour overlaps).
  g_tabLog = TabParentLog();
  // Written directly into the state, because the test needs a tab whose box is unchecked. The
  // notification for it is expected to carry the value 1.
  s->tabs[2].unchecked = 1;
  r = R(tabs, 2);
  const int boxX = r.left + qktab::CheckBoxShift(s) + 2;
  EXPECT_FALSE(qktab::InCheckBox(s, r, POINT{r.left + 2, midY})) << "the overlapped part is no check box";
  SendMessageW(tabs, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(boxX, midY));
  ASSERT_EQ(g_tabLog.notes.size(), 1u);
  EXPECT_EQ(g_tabLog.notes[0].hdr.code, QKTCN_CHECKCLICK);
  EXPECT_EQ(g_tabLog.notes[0].index, 2);
  EXPECT_EQ(g_tabLog.notes[0].value, 1);
  EXPECT_TRUE(g_tabLog.commands.empty());
  // Ends the press, so the close-box steps below start from an idle mouse state.
  SendMessageW(tabs, WM_LBUTTONUP, 0, MAKELPARAM(boxX, midY));
  // Close: only a release over a close box notifies.
  int x, y, size;
  qktab::CloseBox(R(tabs, 1), &x, &y, &size);
  g_tabLog = TabParentLog();
  SendMessageW(tabs, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x + 1, y + 1));
  EXPECT_TRUE(g_tabLog.notes.empty());
  SendMessageW(tabs, WM_LBUTTONUP, 0, MAKELPARAM(x + 1, y + 1));
  ASSERT_EQ(g_tabLog.notes.size(), 1u);
  EXPECT_EQ(g_tabLog.notes[0].hdr.code, QKTCN_CLOSECLICK);
  EXPECT_EQ(g_tabLog.notes[0].index, 1);
  // A press on the close box followed by a release over the body is a withdrawn click, so the
  // count of notifications stays at one.
  SendMessageW(tabs, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x + 1, y + 1));
  SendMessageW(tabs, WM_LBUTTONUP, 0, MAKELPARAM(bodyX, midY));
  EXPECT_EQ(g_tabLog.notes.size(), 1u);
  // Toggle: the state flips and is reported.
  qktab::ToggleBox(R(tabs, 1), &x, &y, &size);
  g_tabLog = TabParentLog();
  SendMessageW(tabs, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x + 1, y + 1));
  SendMessageW(tabs, WM_LBUTTONUP, 0, MAKELPARAM(x + 1, y + 1));
  ASSERT_EQ(g_tabLog.notes.size(), 1u);
  EXPECT_EQ(g_tabLog.notes[0].hdr.code, QKTCN_TOGGLECLICK);
  EXPECT_EQ(g_tabLog.notes[0].value, 1);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETITEMCOUNT, 0, 0), 3) << "the host changes the set, not the control";
  // Double clicks are reported when sent.
  SendMessageW(tabs, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(bodyX, midY));
  // The log still holds the toggle notification, so the last entry is the one to look at.
  EXPECT_EQ(g_tabLog.notes.back().hdr.code, QKTCN_DBLCLK);
  EXPECT_EQ(g_tabLog.notes.back().index, 1);
}

// A parent that answers a box click by destroying the strip: the control's mouse handling ends
// there and touches nothing of the destroyed control afterwards.
TEST_F(TabControlTest, ParentMayDestroyTheStripFromABoxNotification) {
  // Pairs a notification with a function that finds a point in the box causing it. The lambdas
  // capture nothing, since only such lambdas convert to plain function pointers.
  struct Case {
    UINT code;
    int (*box)(const RECT&, int*, int*, int*);
  } cases[] = {
      {QKTCN_CLOSECLICK, [](const RECT& r, int* x, int* y, int* size) { qktab::CloseBox(r, x, y, size); return 0; }},
      {QKTCN_TOGGLECLICK, [](const RECT& r, int* x, int* y, int* size) { qktab::ToggleBox(r, x, y, size); return 0; }},
      {QKTCN_CHECKCLICK, [](const RECT& r, int* x, int* y, int*) { *x = r.left + 1, *y = (r.top + r.bottom) / 2 - 1; return 0; }},
  };
  for (const Case& c : cases) {
    HWND tabs = Make(QKTCS_UICOLORS, {u"First", u"Second"}, QKTCF_CHECKBOXES | QKTCF_CLOSEBUTTONS | QKTCF_TOGGLEBUTTON);
    int x = 0, y = 0, size = 0;
    c.box(R(tabs, 1), &x, &y, &size);
    // The check box's position depends on the strip's state, which the lambda isn't given, so the
    // shift is added here.
    if (c.code == QKTCN_CHECKCLICK) x += qktab::CheckBoxShift(S(tabs));
    g_tabLog = TabParentLog();
    g_tabLog.destroyOn = c.code;
    SendMessageW(tabs, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x + 1, y + 1));
    // The check box notifies on the press, so the strip may be gone already. The close and toggle
    // boxes notify on the release, which then does the destroying.
    if (IsWindow(tabs)) SendMessageW(tabs, WM_LBUTTONUP, 0, MAKELPARAM(x + 1, y + 1));
    EXPECT_FALSE(IsWindow(tabs)) << c.code;
    ASSERT_FALSE(g_tabLog.notes.empty()) << c.code;
    EXPECT_EQ(g_tabLog.notes.back().hdr.code, c.code);
    // A strip destroyed in the middle of a click must not leave the mouse captured.
    EXPECT_EQ(GetCapture(), nullptr) << c.code;
  }
  // The check box's key.
  HWND tabs = Make(QKTCS_UICOLORS, {u"First", u"Second"}, QKTCF_CHECKBOXES);
  SendMessageW(tabs, QKTCM_SETCURSEL, 1, 0);
  g_tabLog = TabParentLog();
  g_tabLog.destroyOn = QKTCN_CHECKCLICK;
  // Sent directly and not through the router: no focus is needed, and no key-up follows to a
  // window that no longer exists.
  SendMessageW(tabs, WM_KEYDOWN, VK_SPACE, 0);
  EXPECT_FALSE(IsWindow(tabs));
  ASSERT_EQ(g_tabLog.notes.size(), 1u);
  EXPECT_EQ(g_tabLog.notes[0].hdr.code, QKTCN_CHECKCLICK);
  // Disarms destroyOn before the fixture destroys the parent.
  g_tabLog = TabParentLog();
}

TEST_F(TabControlTest, HoverTrackingMakesTabsTransparent) {
  HWND tabs = Make(QKTCS_UICOLORS, {u"First", u"Second"}, QKTCF_CLOSEBUTTONS);
  const RECT r = R(tabs, 0);
  int x, y, size;
  qktab::CloseBox(r, &x, &y, &size);
  POINT onBox = {x + 1, y + 1}, onBody = {r.left + 4, (r.top + r.bottom) / 2};
  // Hit-test messages carry screen coordinates. The converted points are also passed to the router
  // as they are, without MoveTo.
  ClientToScreen(tabs, &onBox);
  ClientToScreen(tabs, &onBody);
  EXPECT_EQ(SendMessageW(tabs, WM_NCHITTEST, 0, MAKELPARAM(onBody.x, onBody.y)), HTTRANSPARENT);
  // The hit test itself marks the tab under the pointer as hot. A transparent strip gets no mouse
  // moves over its tabs, so this is where the hover state comes from.
  EXPECT_EQ(S(tabs)->hotIndex, 0);
  EXPECT_EQ(S(tabs)->tabs[0].hot, 1u);
  EXPECT_EQ(SendMessageW(tabs, WM_NCHITTEST, 0, MAKELPARAM(onBox.x, onBox.y)), HTCLIENT);
  // A real click on the body falls through to the parent underneath.
  QkUi_MouseMove(onBody.x, onBody.y);
  QkUi_Button(VK_LBUTTON, TRUE);
  QkUi_Button(VK_LBUTTON, FALSE);
  QkUi_PumpIdle();
  // For a transparent hit Windows looks for the window below, so the parent counts the click and
  // the strip selects nothing.
  EXPECT_EQ(g_tabLog.clicks, 1);
  EXPECT_TRUE(g_tabLog.commands.empty());
  // Without close or toggle buttons the control takes its clicks.
  HWND plain = Make(0, {u"A", u"B"});
  // Make puts both strips at the same place, so the screen point worked out for the first one lies
  // on a tab of this one too.
  EXPECT_EQ(SendMessageW(plain, WM_NCHITTEST, 0, MAKELPARAM(onBody.x, onBody.y)), HTCLIENT);
}

TEST_F(TabControlTest, DragMovesOnePlacePerMessageAndCancelRestores) {
  HWND tabs = Make(0, {u"Zero", u"One", u"Two", u"Three"}, QKTCF_DRAG);
  SendMessageW(tabs, QKTCM_SETCURSEL, 0, 0);
  const RECT r0 = R(tabs, 0);
  const int y = (r0.top + r0.bottom) / 2;
  const int x0 = (r0.left + r0.right) / 2;
  // Half the system's drag width, rounded up: a width of 4 gives 2. A move this far from the press
  // must not start a drag yet.
  const int h = (GetSystemMetrics(SM_CXDRAG) + 1) / 2;
  MoveTo(tabs, x0, y);
  Button(true);
  EXPECT_EQ(S(tabs)->mouseState, (DWORD)qktab::kMouseOnSelected);
  MoveTo(tabs, x0 + h, y + h);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_ISDRAGGING, 0, 0), FALSE) << "inside the drag square";
  // The tab moves once the pointer passes the neighbour's right edge by as much as the press lay
  // inside the dragged tab's right edge; one jump past two tabs moves it one place.
  const int threshold = R(tabs, 1).right + (x0 - r0.right);
  MoveTo(tabs, threshold, y);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_ISDRAGGING, 0, 0), TRUE);
  EXPECT_EQ(TabItemTextOf(tabs, 0), u"Zero");
  MoveTo(tabs, threshold + 1, y);
  EXPECT_EQ(TabItemTextOf(tabs, 1), u"Zero");
  MoveTo(tabs, R(tabs, 3).right - 2, y);
  EXPECT_EQ(TabItemTextOf(tabs, 2), u"Zero");
  // The selection travels with the dragged tab, from index 0 to 2.
  EXPECT_EQ(SendMessageW(tabs, QKTCM_GETCURSEL, 0, 0), 2);
  Button(false);
  // The two steps are reported once, on the release: index holds the starting place 0 and value
  // the final place 2.
  ASSERT_EQ(g_tabLog.notes.size(), 1u);
  EXPECT_EQ(g_tabLog.notes[0].hdr.code, QKTCN_ITEMMOVED);
  EXPECT_EQ(g_tabLog.notes[0].index, 0);
  EXPECT_EQ(g_tabLog.notes[0].value, 2);
  // Cancel mode puts the tab back silently; so does Esc.
  for (bool byKey : {false, true}) {
    SCOPED_TRACE(byKey);
    g_tabLog = TabParentLog();
    // The order is now One, Two, Zero, Three, so the dragged tab is at index 2. A pull to the far
    // left moves it one place, to 1, and the cancel must put it back.
    const RECT r = R(tabs, 2);
    MoveTo(tabs, (r.left + r.right) / 2, y);
    Button(true);
    MoveTo(tabs, R(tabs, 0).left + 1, y);
    ASSERT_EQ(TabItemTextOf(tabs, 1), u"Zero");
    if (byKey)
      Press(VK_ESCAPE);
    else
      SendMessageW(tabs, WM_CANCELMODE, 0, 0);
    EXPECT_EQ(TabItemTextOf(tabs, 2), u"Zero");
    EXPECT_EQ(TabItemTextOf(tabs, 1), u"Two");
    EXPECT_EQ(SendMessageW(tabs, QKTCM_GETCURSEL, 0, 0), 2);
    EXPECT_NE(GetCapture(), tabs);
    // The simulated button is still down after the cancel. Releasing it frees it for the next
    // round and shows that a cancelled drag reports no move afterwards.
    Button(false);
    for (const tQKTABCTRLNOTIFY& n : g_tabLog.notes) EXPECT_NE(n.hdr.code, QKTCN_ITEMMOVED);
  }
}

TEST_F(TabControlTest, TooltipToolsFollowTheStrip) {
  std::vector<std::u16string> texts;
  for (int i = 0; i < 8; ++i) texts.push_back(u"Tooltip tab " + std::u16string(1, char16_t(u'0' + i)));
  HWND tabs = Make(QKTCS_SQUARETABS, texts, QKTCF_TABTIPS, 300, 24);
  // The resize runs a second layout that reckons with the arrows; without it the right arrow's
  // tool would not be there to count.
  SetWindowPos(tabs, nullptr, 0, 0, 301, 24, SWP_NOMOVE | SWP_NOZORDER);
  HWND tip = S(tabs)->tooltip;
  ASSERT_NE(tip, nullptr);
  // A tool is identified by its window together with its id. The function tells whether the
  // tooltip knows the tool and, if asked, hands back its data value and its rectangle.
  auto has = [&](UINT_PTR id, LPARAM* lParam = nullptr, RECT* rect = nullptr) {
    TOOLINFOW ti = {};
    ti.cbSize = sizeof ti;
    ti.hwnd = tabs;
    ti.uId = id;
    const bool found = SendMessageW(tip, TTM_GETTOOLINFOW, 0, (LPARAM)&ti) != 0;
    if (lParam) *lParam = ti.lParam;
    if (rect) *rect = ti.rect;
    return found;
  };
  // 8 tabs, 8 close boxes and the right arrow (the left one is not enabled at the start).
  EXPECT_EQ(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 17);
  LPARAM lp = 0;
  RECT rect = {};
  ASSERT_TRUE(has(3, &lp, &rect));
  // The low bits hold the tab's index and bits 8 to 11 the kind of tool: 0 for a tab, 3 for the
  // right arrow and 5 for a close box. Close box 3 therefore reads 0x503.
  EXPECT_EQ(lp & 0xFFF, 3);
  const RECT tab3 = R(tabs, 3);
  // The tab's tool stops half a tab height before the tab's right edge: for a tab 20 high, 10
  // pixels earlier.
  EXPECT_EQ(rect.right, tab3.right - (tab3.bottom - tab3.top) / 2);
  ASSERT_TRUE(has(QKTCT_CLOSEBOX + 3, &lp));
  EXPECT_EQ(lp & 0xFFF, 0x503);
  ASSERT_TRUE(has(QKTCT_RIGHTARROW, &lp));
  EXPECT_EQ(lp & 0xF00, 0x300);
  EXPECT_FALSE(has(QKTCT_LEFTARROW));
  SendMessageW(tabs, QKTCM_SETCURSEL, 7, 0);
  // Selecting the last tab scrolls the strip to its end. The set of tools follows the arrows'
  // enabled state, so the left arrow's tool replaces the right one's.
  EXPECT_TRUE(has(QKTCT_LEFTARROW));
  EXPECT_FALSE(has(QKTCT_RIGHTARROW));
  EXPECT_FALSE(has(8));
  // The tooltip's text requests reach the parent.
  NMTTDISPINFOW di = {};
  di.hdr.hwndFrom = tip;
  di.hdr.idFrom = 5;
  di.hdr.code = TTN_GETDISPINFOW;
  // Takes the place of the tooltip, which sends its requests to the strip. The strip has to pass
  // this one on for it to appear in the parent's log.
  SendMessageW(tabs, WM_NOTIFY, 0, (LPARAM)&di);
  ASSERT_EQ(g_tabLog.tipRequests.size(), 1u);
  EXPECT_EQ(g_tabLog.tipRequests[0], 5u);
  // Without tooltip options there is no tooltip at all.
  EXPECT_EQ(S(Make(0, {u"A"}))->tooltip, nullptr);
}

TEST_F(TabControlTest, InsertionCaretAndDropPositions) {
  HWND tabs = Make(QKTCS_SQUARETABS, {u"One", u"Two", u"Three"});
  const RECT r0 = R(tabs, 0), r1 = R(tabs, 1), r2 = R(tabs, 2);
  // The message answers the previous mark, so -1 means there was none. The value passed is a place
  // between tabs: 1 stands before the second tab and 3 after the last of three.
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETINSERTMARK, 1, 0), -1);
  POINT caret = {};
  ASSERT_TRUE(GetCaretPos(&caret));
  // The caret stands in the middle between the two tabs, less one pixel: with both edges at 40 it
  // is at 39.
  EXPECT_EQ(caret.x, (r0.right + r1.left) / 2 - 1);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETINSERTMARK, 1, 0), 1);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETINSERTMARK, 3, 0), 1);
  GetCaretPos(&caret);
  // After the last tab there is no neighbour, so the right end of the content takes the place of
  // the next tab's left edge.
  EXPECT_EQ(caret.x, (r2.right + S(tabs)->contentRight + 0) / 2 - 1);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_SETINSERTMARK, 9, 0), 3) << "no such place";
  // Still 3, so the refused place 9 neither moved nor removed the mark.
  EXPECT_EQ(SendMessageW(tabs, QKTCM_HIDEINSERTMARK, 0, 0), 3);
  EXPECT_EQ(S(tabs)->insertMark, -1);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_HIDEINSERTMARK, 0, 0), -1);
  auto drop = [&](int x, int y) {
    POINT pt = {x, y};
    ClientToScreen(tabs, &pt);
    return (int)SendMessageW(tabs, QKTCM_DROPHITTEST, 0, MAKELPARAM(pt.x, pt.y));
  };
  EXPECT_EQ(drop(r0.left + 1, 5), 0);
  // The middle of a tab decides: its left half drops before it, its right half after it. One pixel
  // to either side of the middle gives 1 and 2.
  EXPECT_EQ(drop((r1.left + r1.right) / 2 - 1, 5), 1);
  EXPECT_EQ(drop((r1.left + r1.right) / 2 + 1, 5), 2);
  EXPECT_EQ(drop(r2.right + 40, 5), 3);
  EXPECT_EQ(drop(r1.left, 40), -1) << "below the strip";
  POINT hit = {(r2.left + r2.right) / 2, 5};
  ClientToScreen(tabs, &hit);
  // Unlike the drop test, this one answers the tab under the point and not a gap between tabs.
  EXPECT_EQ(SendMessageW(tabs, QKTCM_HITTEST, 0, MAKELPARAM(hit.x, hit.y)), 2);
  HWND empty = Make(0, {});
  POINT pt = {5, 5};
  ClientToScreen(empty, &pt);
  // An empty strip accepts a drop at place 0; -1 is the answer for a point outside the strip.
  EXPECT_EQ(SendMessageW(empty, QKTCM_DROPHITTEST, 0, MAKELPARAM(pt.x, pt.y)), 0);
}

TEST_F(TabControlTest, HeldArrowRepeatsOnTheVirtualClock) {
  // Time passes only through QkUi_Advance, so the exact sequence of ticks can be checked without
  // waiting.
  ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  std::vector<std::u16string> texts;
  for (int i = 0; i < 30; ++i) texts.push_back(u"Repeat " + std::u16string(1, char16_t(u'A' + i)));
  HWND tabs = Make(QKTCS_UICOLORS, texts, QKTCF_AUTOREPEAT, 200, 24);
  SetWindowPos(tabs, nullptr, 0, 0, 201, 24, SWP_NOMOVE | SWP_NOZORDER);
  qktab::tQKTABCTRLSTATE* s = S(tabs);
  const RECT right = s->rightArrowRect;
  MoveTo(tabs, (right.left + right.right) / 2, 12);
  Button(true);
  EXPECT_EQ(s->mouseState, (DWORD)qktab::kMouseArrow);
  EXPECT_TRUE(s->scrollFlags & qktab::kRightPressed);
  // Taken after the press, so a scroll step made by the press itself isn't counted among the
  // ticks.
  std::vector<int> lefts = {R(tabs, 0).left};
  for (int tick = 1; tick <= 9; ++tick) {
    QkUi_Advance(200);
    lefts.push_back(R(tabs, 0).left);
  }
  // Ticks 1, 2, 4 and 6 wait; 3, 5, 7, 8 and 9 step.
  std::string steps;
  // A step shows as a change of the first tab's left edge between two ticks. The expected string
  // has waits between the early steps and a step on each of the last three ticks.
  for (size_t i = 1; i < lefts.size(); ++i) steps += lefts[i] != lefts[i - 1] ? 'S' : '.';
  EXPECT_EQ(steps, "..S.S.SSS");
  Button(false);
  const int after = R(tabs, 0).left;
  // Five times the tick used above, enough for several steps if the repeat were still running.
  QkUi_Advance(1000);
  EXPECT_EQ(R(tabs, 0).left, after) << "the release ends the repeat";
  EXPECT_FALSE(s->scrollFlags & (qktab::kRightPressed | qktab::kRepeatRight));
  // Put back so that later tests run on real time again.
  QkPlat_SetClockMode("real");
}

// The control library registers the editors' classes through the functions the library's load
// hands over, with their class attributes, and removes them again.
TEST(EditorClasses, ControlLibraryRegistersThem) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  // A class name the library doesn't know is refused, so the two accepted calls that follow mean
  // something.
  EXPECT_FALSE(qk::SetControlClassFunctions(u"QkKrn_NoSuch_Class", TabControlInitialize, TabControlTerminate));
  ASSERT_TRUE(qk::SetControlClassFunctions(QKTABCONTROL_CLASS, TabControlInitialize, TabControlTerminate));
  ASSERT_TRUE(qk::SetControlClassFunctions(QKCOLORPICK_CLASS, QkColorPickInitialize, QkColorPickTerminate));
  // Must come after the functions are handed over, since this call registers the classes through
  // them. The prefix becomes part of the class names looked up below, and the same prefix is
  // needed to remove them.
  ASSERT_TRUE(QkControls_Initialize(inst, 1, u"E_"));
  WNDCLASSW wc = {};
  ASSERT_TRUE(GetClassInfoW(inst, u"E_QkKrn_TabControl_Class", &wc));
  EXPECT_EQ(wc.style, (UINT)CS_GLOBALCLASS);
  EXPECT_EQ(wc.cbWndExtra, 0);
  // Windows takes a system colour as a class background in the form of its index plus one.
  EXPECT_EQ(wc.hbrBackground, (HBRUSH)(COLOR_BTNFACE + 1));
  EXPECT_EQ(wc.hCursor, LoadCursorW(nullptr, IDC_ARROW));
  ASSERT_TRUE(GetClassInfoW(inst, u"E_QkKrn_ColorPick_Class", &wc));
  EXPECT_EQ(wc.style, 0x400Bu);
  EXPECT_EQ(wc.cbWndExtra, 8);
  EXPECT_EQ(wc.hbrBackground, (HBRUSH)(COLOR_WINDOW + 1));
  EXPECT_TRUE(QkControls_Terminate(inst, u"E_"));
  EXPECT_FALSE(GetClassInfoW(inst, u"E_QkKrn_TabControl_Class", &wc));
  EXPECT_FALSE(GetClassInfoW(inst, u"E_QkKrn_ColorPick_Class", &wc));
  // Takes the functions out of the library again, so later tests in the same process don't find
  // them there.
  qk::SetControlClassFunctions(QKTABCONTROL_CLASS, nullptr, nullptr);
  qk::SetControlClassFunctions(QKCOLORPICK_CLASS, nullptr, nullptr);
}

}  // namespace

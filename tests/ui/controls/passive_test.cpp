// The passive controls: the scroll bar (values kept for the owner, black, transparent to clicks)
// and the done bar (fill and percentage, marquee timer, custom drawing, fonts).
#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/uitest.h"
#include "ui/controls/qkcontrols.h"
#include "ui/controls/qkdonebar.h"
#include "ui/controls/qkscrollbar.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace {

struct PassiveParentLog {
  std::vector<QKDONEBARCUSTOMDRAW> draws;
  std::vector<WPARAM> commands;
  int clicks = 0;
  bool skip = false;  // answer the custom drawing with CDRF_SKIPDEFAULT after filling red
  bool destroy = false;  // destroy the bar from its custom drawing
} g_passive;

LRESULT CALLBACK PassiveParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case WM_NOTIFY: {
      const auto* cd = reinterpret_cast<const QKDONEBARCUSTOMDRAW*>(l);
      if (cd->nmcd.hdr.code != NM_CUSTOMDRAW) break;
      g_passive.draws.push_back(*cd);
      if (g_passive.destroy) {
        g_passive.destroy = false;
        DestroyWindow(cd->nmcd.hdr.hwndFrom);
      }
      if (!g_passive.skip) return 0;
      HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
      FillRect(cd->nmcd.hdc, &cd->nmcd.rc, red);
      DeleteObject(red);
      return CDRF_SKIPDEFAULT;
    }
    case WM_COMMAND: g_passive.commands.push_back(w); return 0;
    case WM_LBUTTONDOWN: ++g_passive.clicks; return 0;
    default: break;
  }
  return DefWindowProcW(h, m, w, l);
}

std::vector<DWORD> PassivePixels(HGDIOBJ source, int w, int h) {
  std::vector<DWORD> px((size_t)w * h);
  EXPECT_TRUE(QkUi_ReadPixels(source, 0, 0, w, h, px.data()));
  return px;
}

DWORD Rgb(COLORREF c) { return (DWORD)GetRValue(c) << 16 | (DWORD)GetGValue(c) << 8 | GetBValue(c); }

class PassiveControls : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = GetModuleHandleW(nullptr);
    ASSERT_TRUE(QkControls_Initialize(inst_, 1, nullptr));
    WNDCLASSW wc = {};
    wc.lpfnWndProc = PassiveParentProc;
    wc.hInstance = inst_;
    wc.lpszClassName = u"QkPassiveParent";
    ASSERT_TRUE(RegisterClassW(&wc));
    parent_ = CreateWindowExW(0, u"QkPassiveParent", u"", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 400, 200, nullptr,
                              nullptr, inst_, nullptr);
    ASSERT_NE(parent_, nullptr);
    g_passive = PassiveParentLog();
  }
  void TearDown() override {
    DestroyWindow(parent_);
    UnregisterClassW(u"QkPassiveParent", inst_);
    EXPECT_TRUE(QkControls_Terminate(inst_, nullptr));
    if (tXPTHEME* xp = XPTheme_GetDefault()) XPTheme_Cleanup(xp);
    XPTheme_Default(0);
    QkUi_ResetState();
  }
  HWND Make(LPCWSTR cls, DWORD style, LPCWSTR text, int w = 200, int h = 40) {
    return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, 10, 10, w, h, parent_, (HMENU)(INT_PTR)5,
                           inst_, nullptr);
  }
  // A memory DC of w x h with the bar's font, for drawing a bar to compare with.
  struct Canvas {
    Canvas(int w, int h, HFONT font) {
      dc = CreateCompatibleDC(nullptr);
      bitmap = CreateBitmap(w, h, 1, 32, nullptr);
      old = SelectObject(dc, bitmap);
      if (font) SelectObject(dc, font);
    }
    ~Canvas() {
      SelectObject(dc, old);
      DeleteObject(bitmap);
      DeleteDC(dc);
    }
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ old;
  };
  HINSTANCE inst_ = nullptr;
  HWND parent_ = nullptr;
};

TEST_F(PassiveControls, ClassesAreRegisteredWithTheirAttributes) {
  for (LPCWSTR name : {u"QkKrn_ScrollBar_Class", u"QkKrn_DoneBar_Class"}) {
    WNDCLASSW wc;
    ASSERT_TRUE(GetClassInfoW(inst_, name, &wc));
    EXPECT_EQ(wc.style, 0x4003u);
    EXPECT_EQ(wc.cbWndExtra, 0);
    EXPECT_EQ(wc.hbrBackground, (HBRUSH)(COLOR_WINDOW + 1));
    EXPECT_EQ(wc.hCursor, LoadCursorW(nullptr, IDC_ARROW));
  }
  // Registration resets the visual-style record with the option word: nothing published.
  EXPECT_EQ(XPTheme_GetDefault(), nullptr);
  EXPECT_EQ(qk::XPThemeDefaultRecord()->options, 1u);
}

TEST_F(PassiveControls, ScrollBarKeepsValuesAndStaysBlackAndTransparent) {
  HWND sb = Make(u"QkKrn_ScrollBar_Class", 0, u"Label");
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(SendMessageW(sb, QKSBM_GETPOS, 0, 0), 0);
  EXPECT_EQ(SendMessageW(sb, QKSBM_GETRANGE, 0, 0), 100);
  const struct {
    UINT msg;
    LPARAM value;
    LRESULT held;
  } cases[] = {{QKSBM_SETPOS, -5, 0},   {QKSBM_SETPOS, 500, 500}, {QKSBM_SETRANGE, 0, 1},
               {QKSBM_SETRANGE, -3, 1}, {QKSBM_SETRANGE, 7, 7},   {QKSBM_SETPOS, 9, 9}};
  for (const auto& c : cases) {
    EXPECT_EQ(SendMessageW(sb, c.msg, TRUE, c.value), c.held) << c.msg << " " << c.value;
    EXPECT_EQ(SendMessageW(sb, c.msg - 2, 0, 0), c.held);
  }
  EXPECT_EQ(SendMessageW(sb, 0x60E, 0, 0), 0);  // other private numbers are not its own
  HFONT font = QkGetUIFont(100);
  SendMessageW(sb, WM_SETFONT, (WPARAM)font, 0);
  EXPECT_EQ((HFONT)SendMessageW(sb, WM_GETFONT, 0, 0), font);
  WCHAR text[16];
  GetWindowTextW(sb, text, 16);
  EXPECT_EQ(std::u16string(text), u"Label");
  EXPECT_EQ(SendMessageW(sb, WM_GETDLGCODE, 0, 0), DLGC_STATIC);
  // Black whatever its text, and a click reaches the parent beneath.
  HBITMAP shot = QkUi_Snapshot(sb);
  for (DWORD p : PassivePixels(shot, 200, 40)) ASSERT_EQ(p, 0u);
  DeleteObject(shot);
  ASSERT_TRUE(QkUi_Click(sb, 50, 20, VK_LBUTTON));
  EXPECT_EQ(g_passive.clicks, 1);
  DestroyWindow(sb);
}

TEST_F(PassiveControls, DoneBarMessagesAndMarquee) {
  ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  HWND bar = Make(u"QkKrn_DoneBar_Class", QKDBS_CLASSIC, u"");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(QkDoneBar_GetStyle(bar), QKDB_PROGRESS);
  EXPECT_EQ(SendMessageW(bar, QKDBM_GETRANGE, 0, 0), 100);
  EXPECT_EQ(SendMessageW(bar, QKDBM_SETPOS, TRUE, -3), 0);
  EXPECT_EQ(SendMessageW(bar, QKDBM_SETPOS, TRUE, 250), 250);  // not limited by the range
  EXPECT_EQ(SendMessageW(bar, QKDBM_SETRANGE, FALSE, 0), 1);
  // The marquee at 100 ms: range 100, and the position wraps to 0 after 100.
  EXPECT_EQ(QkDoneBar_SetStyle(bar, QKDB_MARQUEE, 0), 1);
  EXPECT_EQ(QkDoneBar_GetStyle(bar), QKDB_MARQUEE);
  EXPECT_EQ(SendMessageW(bar, QKDBM_GETRANGE, 0, 0), 100);
  EXPECT_EQ(SendMessageW(bar, QKDBM_SETPOS, TRUE, 42), 0);  // positions and ranges only in progress mode
  EXPECT_EQ(SendMessageW(bar, QKDBM_SETRANGE, TRUE, 7), 100);
  QkUi_Advance(100 * 100);
  EXPECT_EQ(SendMessageW(bar, QKDBM_GETPOS, 0, 0), 100);
  QkUi_Advance(100);
  EXPECT_EQ(SendMessageW(bar, QKDBM_GETPOS, 0, 0), 0);
  QkUi_Advance(101 * 100);
  EXPECT_EQ(SendMessageW(bar, QKDBM_GETPOS, 0, 0), 0);
  // Back to progress mode: the timer stops.
  QkDoneBar_SetStyle(bar, QKDB_PROGRESS, 0);
  SendMessageW(bar, QKDBM_SETPOS, FALSE, 3);
  QkUi_Advance(1000);
  EXPECT_EQ(SendMessageW(bar, QKDBM_GETPOS, 0, 0), 3);
  // Escape is passed to the parent; clicks pass through.
  SendMessageW(bar, WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_EQ(g_passive.commands, (std::vector<WPARAM>{VK_ESCAPE}));
  EXPECT_EQ(SendMessageW(bar, WM_NCHITTEST, 0, 0), HTTRANSPARENT);
  DestroyWindow(bar);
  QkPlat_SetClockMode("real");
}

// The percentage is the text of a bar without one ("42 %"), follows a text only with the
// always-percent flag, and is computed on the position clamped to the range.
TEST_F(PassiveControls, DoneBarTextAndPercentage) {
  HFONT font = QkGetUIFont(100);
  auto draw = [&](int range, int position, LPCWSTR text, BOOL always, UINT mode = QKDB_PROGRESS) {
    Canvas c(200, 40, font);
    RECT r = {0, 0, 200, 40};
    QkDoneBar_Draw(c.dc, &r, mode, range, position, text, always, FALSE, FALSE, TRUE);
    return PassivePixels(c.bitmap, 200, 40);
  };
  EXPECT_EQ(draw(100, 0, nullptr, FALSE), draw(100, 0, u"0 %", FALSE));
  EXPECT_EQ(draw(100, 42, nullptr, FALSE), draw(100, 42, u"42 %", FALSE));
  EXPECT_EQ(draw(3, 5, nullptr, FALSE), draw(3, 5, u"100 %", FALSE));
  EXPECT_EQ(draw(0, 0, nullptr, FALSE), draw(1, 0, u"0 %", FALSE));
  EXPECT_EQ(draw(100, 42, u"Saving", TRUE), draw(100, 42, u"Saving42 %", FALSE));
  EXPECT_NE(draw(100, 42, u"Saving", FALSE), draw(100, 42, u"Saving42 %", FALSE));
  EXPECT_EQ(draw(100, 42, nullptr, FALSE, QKDB_MARQUEE), draw(100, 42, u"", FALSE, QKDB_MARQUEE));

  // The window draws the same with its text and font.
  HWND bar = Make(u"QkKrn_DoneBar_Class", QKDBS_CLASSIC, u"");
  SendMessageW(bar, WM_SETFONT, (WPARAM)font, 0);
  HFONT used = (HFONT)SendMessageW(bar, WM_GETFONT, 0, 0);
  SendMessageW(bar, QKDBM_SETPOS, TRUE, 42);
  HBITMAP shot = QkUi_Snapshot(bar);
  Canvas c(200, 40, used);
  RECT r = {0, 0, 200, 40};
  QkDoneBar_Draw(c.dc, &r, QKDB_PROGRESS, 100, 42, u"42 %", FALSE, FALSE, FALSE, TRUE);
  EXPECT_EQ(PassivePixels(shot, 200, 40), PassivePixels(c.bitmap, 200, 40));
  DeleteObject(shot);
  DestroyWindow(bar);
}

// The classic fill ends at left + width * position / range inside the sunken edge, computed
// without overflow for wide bars on long ranges.
TEST_F(PassiveControls, DoneBarClassicFill) {
  const DWORD high = Rgb(GetSysColor(COLOR_HIGHLIGHT)), window = Rgb(GetSysColor(COLOR_WINDOW));
  const struct {
    int range, position, x;
    bool filled;
  } cases[] = {{100, 30, 59, true},         {100, 30, 60, false},       {3, 5, 196, true},
               {100, 0, 3, false},          {0, 0, 196, false},         {1 << 30, (1 << 30) - 2, 196, true},
               {1 << 30, 1 << 29, 99, true}, {1 << 30, 1 << 29, 100, false}};
  for (const auto& t : cases) {
    Canvas c(200, 40, nullptr);
    RECT r = {0, 0, 200, 40};
    QkDoneBar_Draw(c.dc, &r, QKDB_PROGRESS, t.range, t.position, u"", FALSE, FALSE, FALSE, FALSE);
    EXPECT_EQ(r.left, 2);  // shrunk by the edge
    DWORD px = 0;
    QkUi_ReadPixels(c.bitmap, t.x, 3, 1, 1, &px);
    EXPECT_EQ(px, t.filled ? high : window) << t.range << " " << t.position << " at " << t.x;
  }
}

TEST_F(PassiveControls, DoneBarCustomDrawing) {
  HWND bar = Make(u"QkKrn_DoneBar_Class", QKDBS_ALWAYSPERCENT | QKDBS_CLASSIC, u"");
  SendMessageW(bar, QKDBM_SETPOS, FALSE, 17);
  g_passive.skip = true;
  HBITMAP shot = QkUi_Snapshot(bar);
  for (DWORD p : PassivePixels(shot, 200, 40)) ASSERT_EQ(p, 0xFF0000u);
  DeleteObject(shot);
  ASSERT_FALSE(g_passive.draws.empty());
  const QKDONEBARCUSTOMDRAW& cd = g_passive.draws.back();
  EXPECT_EQ(cd.nmcd.hdr.hwndFrom, bar);
  EXPECT_EQ(cd.nmcd.hdr.idFrom, 5u);
  EXPECT_EQ(cd.nmcd.dwDrawStage, 3u);
  EXPECT_EQ(cd.nmcd.rc.right, 200);
  EXPECT_EQ(cd.flags, 3u);
  EXPECT_EQ(cd.range, 100);
  EXPECT_EQ(cd.position, 17);
  EXPECT_EQ(cd.client.bottom, 40);
  EXPECT_EQ(cd.mode, (UINT)QKDB_PROGRESS);
  DestroyWindow(bar);
}

// A parent that destroys the bar from its custom drawing: the paint ends there.
TEST_F(PassiveControls, DoneBarDestroyedFromItsCustomDrawing) {
  HWND bar = Make(u"QkKrn_DoneBar_Class", QKDBS_ALWAYSPERCENT | QKDBS_CLASSIC, u"");
  g_passive.destroy = true;
  InvalidateRect(bar, nullptr, TRUE);
  QkUi_PumpIdle();
  EXPECT_FALSE(IsWindow(bar));
}

// With visual styles the bar draws progress chunks up to the fill end and takes fonts in bold.
TEST_F(PassiveControls, DoneBarThemedLook) {
  HWND bar = Make(u"QkKrn_DoneBar_Class", 0, u"");
  const tXPTHEME* xp = XPTheme_GetDefault();
  ASSERT_NE(xp, nullptr);  // published by the bar's creation
  ASSERT_TRUE(xp->active);
  EXPECT_EQ((HFONT)SendMessageW(bar, WM_GETFONT, 0, 0), QkGetUIFont(104));
  SendMessageW(bar, WM_SETFONT, (WPARAM)QkGetUIFont(100), 0);
  LOGFONTW lf = {};
  GetObjectW((HFONT)SendMessageW(bar, WM_GETFONT, 0, 0), sizeof lf, &lf);
  EXPECT_EQ(lf.lfWeight, FW_BOLD);
  DestroyWindow(bar);

  auto draw = [&](int position) {
    Canvas c(200, 40, nullptr);
    RECT r = {0, 0, 200, 40};
    QkDoneBar_Draw(c.dc, &r, QKDB_PROGRESS, 100, position, u"A", FALSE, FALSE, TRUE, FALSE);
    return PassivePixels(c.bitmap, 200, 40);
  };
  const std::vector<DWORD> none = draw(0), half = draw(50);
  // The last chunk starts before the fill end (x 100) and may reach a chunk's width past it.
  int changedLeft = 0, changedRight = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 200; ++x)
      if (none[y * 200 + x] != half[y * 200 + x]) ++(x < 100 + 16 ? changedLeft : changedRight);
  EXPECT_GT(changedLeft, 500);
  EXPECT_EQ(changedRight, 0);
}

}  // namespace

TEST_F(PassiveControls, PlexiglasTakesTheMouseAndCancelsOnEscape) {
  WNDCLASSW wc;
  ASSERT_TRUE(GetClassInfoW(inst_, u"QkKrn_Plexiglas_Class", &wc));
  EXPECT_EQ(wc.style, 0x4000u);
  EXPECT_EQ(wc.cbWndExtra, 8);
  EXPECT_EQ(wc.hbrBackground, (HBRUSH)GetStockObject(NULL_BRUSH));
  EXPECT_EQ(wc.hCursor, QkGetUICursor(32650));
  HWND pane = Make(u"QkKrn_Plexiglas_Class", WS_TABSTOP, u"");
  ASSERT_NE(pane, nullptr);
  struct Record {
    HWND hwnd;
    DWORD style, exStyle;
  };
  const auto* r = reinterpret_cast<const Record*>(GetWindowLongPtrW(pane, 0));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->hwnd, pane);
  EXPECT_EQ(r->style, (DWORD)(WS_CHILD | WS_VISIBLE | WS_TABSTOP));
  // Clicks stop at the pane; keys other than Escape do nothing.
  ASSERT_TRUE(QkUi_Click(pane, 50, 20, VK_LBUTTON));
  EXPECT_EQ(g_passive.clicks, 0);
  SendMessageW(pane, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_TRUE(g_passive.commands.empty());
  SendMessageW(pane, WM_KEYDOWN, VK_ESCAPE, 0);
  ASSERT_EQ(g_passive.commands.size(), 1u);
  EXPECT_EQ(g_passive.commands[0], (WPARAM)IDCANCEL);
  DestroyWindow(pane);
}

// System values: metrics, parameters with the bundled face, settable system colours, monitors with
// negative coordinates, and the clipboard of this process.
#include <cstring>
#include <thread>

#include "window_fixture.h"

namespace {

using Sys = WindowTest;

// EqualRect takes pointers, and the address of a temporary cannot be taken. The references here
// let a test write RECT{0, 0, 1920, 1040} in place.
bool EqualRects(const RECT& a, const RECT& b) { return EqualRect(&a, &b) != 0; }
// Takes the rectangle by reference for the same reason: the case table passes braced temporaries.
HMONITOR FromRect(const RECT& r, DWORD flags) { return MonitorFromRect(&r, flags); }

}  // namespace

// The expected numbers hang together: the work area ends at 1040 and the caption is 23 high, so
// SM_CYFULLSCREEN is 1040 - 23 = 1017. The last row is an unknown index, which gives 0.
TEST_F(Sys, MetricsAndParameters) {
  struct Case {
    int index, value;
  } cases[] = {{SM_CXSCREEN, 1920},   {SM_CYSCREEN, 1080},  {SM_CXVSCROLL, 17},   {SM_CYHSCROLL, 17},
               {SM_CXFRAME, 4},       {SM_CXEDGE, 2},       {SM_CYCAPTION, 23},   {SM_CYMENU, 20},
               {SM_CXDRAG, 4},        {SM_CXICON, 32},      {SM_CXSMICON, 16},    {SM_NETWORK, 1},
               {SM_CXDOUBLECLK, 4},   {SM_CMONITORS, 1},    {SM_CYFULLSCREEN, 1017}, {12345, 0}};
  for (const Case& c : cases) EXPECT_EQ(GetSystemMetrics(c.index), c.value) << c.index;
  RECT work;
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  EXPECT_TRUE(EqualRects(work, RECT{0, 0, 1920, 1040}));
  NONCLIENTMETRICSW ncm = {};
  // The structure states its own size, so cbSize has to be filled in before the call.
  ncm.cbSize = sizeof(ncm);
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(ncm), &ncm, 0));
  EXPECT_EQ(ncm.iScrollWidth, 17);
  EXPECT_EQ(std::u16string(ncm.lfMessageFont.lfFaceName), u"DejaVu Sans");
  EXPECT_EQ(ncm.lfCaptionFont.lfWeight, FW_BOLD);
  // A wrong cbSize is refused, even when the size argument agrees with it.
  ncm.cbSize = 400;
  EXPECT_FALSE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, 400, &ncm, 0));
  LOGFONTW lf;
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETICONTITLELOGFONT, sizeof(lf), &lf, 0));
  EXPECT_EQ(std::u16string(lf.lfFaceName), u"DejaVu Sans");
  // The start values differ from the expected ones, so a call that returned TRUE without writing
  // its result would still be caught.
  BOOL smoothing = FALSE;
  UINT type = 0, lines = 0;
  EXPECT_TRUE(SystemParametersInfoW(SPI_GETFONTSMOOTHING, 0, &smoothing, 0));
  EXPECT_TRUE(SystemParametersInfoW(SPI_GETFONTSMOOTHINGTYPE, 0, &type, 0));
  EXPECT_TRUE(SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0));
  EXPECT_TRUE(smoothing);
  EXPECT_EQ(type, FE_FONTSMOOTHINGSTANDARD);
  EXPECT_EQ(lines, 3u);
  // The wheel setting is settable (a page is WHEEL_PAGESCROLL) and comes back with the defaults.
  EXPECT_TRUE(SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, WHEEL_PAGESCROLL, nullptr, 0));
  EXPECT_TRUE(SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0));
  EXPECT_EQ(lines, WHEEL_PAGESCROLL);
  // The reset must bring the line count back from WHEEL_PAGESCROLL to 3. TearDown makes the same
  // call, which keeps a changed setting from reaching the next test.
  QkUi_ResetState();
  EXPECT_TRUE(SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0));
  EXPECT_EQ(lines, 3u);
  EXPECT_FALSE(SystemParametersInfoW(0x9999, 0, &lines, 0));
  EXPECT_FALSE(SystemParametersInfoW(SPI_GETWORKAREA, 0, nullptr, 0));
  // Layout: stored only.
  DWORD layout = 7;
  EXPECT_TRUE(SetProcessDefaultLayout(1));
  // The variable starts at 7, so the 1 expected below must have been written by this call.
  EXPECT_TRUE(GetProcessDefaultLayout(&layout));
  EXPECT_EQ(layout, 1u);
}

TEST_F(Sys, SystemColoursAreSettableAndBroadcast) {
  HWND h = Make(WS_POPUP | WS_VISIBLE, 0, 0, 40, 40);
  QkUi_PumpIdle();
  // Fetched before the change, so that the handle can be compared with the one returned
  // afterwards.
  HBRUSH brush = GetSysColorBrush(COLOR_WINDOW);
  INT which[] = {COLOR_WINDOW, 99};  // an unknown index is passed over
  COLORREF colours[] = {RGB(10, 20, 30), RGB(1, 1, 1)};
  Clear();
  ASSERT_TRUE(SetSysColors(2, which, colours));
  EXPECT_EQ(GetSysColor(COLOR_WINDOW), RGB(10, 20, 30));
  EXPECT_EQ(GetSysColorBrush(COLOR_WINDOW), brush);  // the same brush, in the new colour
  LOGBRUSH lb;
  // The handle alone would not show a stale colour, so the colour is read back from the brush
  // itself.
  ASSERT_TRUE(GetObjectW(brush, sizeof(lb), &lb));
  EXPECT_EQ(lb.lbColor, RGB(10, 20, 30));
  // Nothing has been pumped since SetSysColors, so the message was sent and not posted. It comes
  // once for the call, not once for each colour in the array.
  EXPECT_EQ(Msgs(h, {WM_SYSCOLORCHANGE}).size(), 1u);
  QkUi_PumpIdle();  // everything is redrawn in it
  HBITMAP snap = QkUi_Snapshot(h);
  // A COLORREF has red in its low byte, while the snapshot gives 0x00RRGGBB. RGB(10, 20, 30) is
  // therefore 0x0A141E here and not 0x1E140A.
  EXPECT_EQ(SnapPixel(snap, 5, 5), 0x0A141Eu);
  // The snapshot belongs to the test. If it stayed alive, the handle count in TearDown would not
  // match the baseline.
  DeleteObject(snap);
  QkUi_ResetState();
  EXPECT_EQ(GetSysColor(COLOR_WINDOW), RGB(255, 255, 255));
  EXPECT_FALSE(SetSysColors(0, which, colours));
}

TEST_F(Sys, TwoMonitorsTable) {
  // Right and bottom edges lie outside a rectangle, so the second monitor covers x from -1280 to
  // -1 and y from 0 to 1023.
  RECT mons[2] = {{0, 0, 1920, 1080}, {-1280, 0, 0, 1024}};
  RECT work[2] = {{0, 0, 1920, 1040}, {-1280, 0, 0, 1024}};
  // The window has to exist before the layout changes, since it is the one that must hear
  // WM_DISPLAYCHANGE.
  HWND top = Make(WS_OVERLAPPEDWINDOW, 0, 0, 100, 100);
  ASSERT_TRUE(QkUi_SetMonitors(2, mons, work));
  EXPECT_EQ(Msgs(top, {WM_DISPLAYCHANGE}).size(), 1u);
  // The virtual screen is the bounding box of both monitors: 1280 + 1920 = 3200 wide and max(1080,
  // 1024) = 1080 high. SM_CXSCREEN still describes the primary alone.
  struct Metric {
    int index, value;
  } metrics[] = {{SM_XVIRTUALSCREEN, -1280}, {SM_YVIRTUALSCREEN, 0},  {SM_CXVIRTUALSCREEN, 3200},
                 {SM_CYVIRTUALSCREEN, 1080}, {SM_CMONITORS, 2},       {SM_CXSCREEN, 1920}};
  for (const Metric& m : metrics) EXPECT_EQ(GetSystemMetrics(m.index), m.value) << m.index;
  // These two points are neighbours across the shared edge: x = 0 is the first column of the
  // primary and x = -1 the last of the left monitor.
  HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONULL);
  HMONITOR left = MonitorFromPoint(POINT{-1, 0}, MONITOR_DEFAULTTONULL);
  ASSERT_TRUE(primary && left);
  EXPECT_NE(primary, left);
  // The lookups run while the table is being built, with the window still at (0, 0). The point
  // (-500, 1050) is 27 rows below the left monitor's last row but 500 columns from the primary, so
  // the left one is nearest. A rectangle goes to the monitor it overlaps most: from -300 to 100 it
  // has 300 columns on the left and 100 on the primary.
  struct Case {
    const char* what;
    HMONITOR got, want;
  } cases[] = {
      {"point on the left monitor", MonitorFromPoint(POINT{-1280, 1023}, MONITOR_DEFAULTTONULL), left},
      {"point below the left monitor", MonitorFromPoint(POINT{-500, 1050}, MONITOR_DEFAULTTONULL), nullptr},
      {"... nearest", MonitorFromPoint(POINT{-500, 1050}, MONITOR_DEFAULTTONEAREST), left},
      {"... primary", MonitorFromPoint(POINT{-500, 1050}, MONITOR_DEFAULTTOPRIMARY), primary},
      {"far right, nearest", MonitorFromPoint(POINT{5000, 10}, MONITOR_DEFAULTTONEAREST), primary},
      {"rectangle mostly on the left", FromRect(RECT{-300, 10, 100, 50}, MONITOR_DEFAULTTONULL), left},
      {"rectangle mostly on the primary", FromRect(RECT{-100, 10, 300, 50}, MONITOR_DEFAULTTONULL), primary},
      {"rectangle off both", FromRect(RECT{-900, 2000, -800, 2100}, MONITOR_DEFAULTTONULL), nullptr},
      {"window on the primary", MonitorFromWindow(top, MONITOR_DEFAULTTONULL), primary},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The window now spans x from -600 to -400, wholly on the left monitor, and the lookup has to
  // follow it.
  MoveWindow(top, -600, 100, 200, 100, FALSE);
  EXPECT_EQ(MonitorFromWindow(top, MONITOR_DEFAULTTONULL), left);
  MONITORINFOEXW mi = {};
  // The size tells the call which of the two structures it was given. With the larger one it also
  // fills in szDevice.
  mi.cbSize = sizeof(mi);
  ASSERT_TRUE(GetMonitorInfoW(left, &mi));
  EXPECT_TRUE(EqualRects(mi.rcMonitor, mons[1]));
  EXPECT_EQ(mi.dwFlags, 0u);
  EXPECT_EQ(std::u16string(mi.szDevice), u"\\\\.\\DISPLAY2");
  MONITORINFO plain = {};
  plain.cbSize = sizeof(plain);
  ASSERT_TRUE(GetMonitorInfoW(primary, &plain));
  EXPECT_TRUE(EqualRects(plain.rcWork, work[0]));
  EXPECT_EQ(plain.dwFlags, MONITORINFOF_PRIMARY);
  plain.cbSize = 12;
  EXPECT_FALSE(GetMonitorInfoW(primary, &plain));
  std::vector<RECT> seen;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR, HDC, LPRECT r, LPARAM l) -> BOOL {
        // A lambda without captures converts to the plain callback pointer, so the vector travels
        // through the LPARAM. Returning TRUE keeps the enumeration going.
        reinterpret_cast<std::vector<RECT>*>(l)->push_back(*r);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen));
  // An assertion, because the next line indexes the second element.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(EqualRects(seen[1], mons[1]));
  // A new layout makes the old monitor handles stale; the primary must sit at (0, 0).
  RECT one = {0, 0, 1024, 768};
  ASSERT_TRUE(QkUi_SetMonitors(1, &one, nullptr));
  EXPECT_FALSE(GetMonitorInfoW(left, &plain));
  RECT bad = {10, 0, 100, 100};
  EXPECT_FALSE(QkUi_SetMonitors(1, &bad, nullptr));
  // The refused layout has changed nothing: the width is still that of the 1024 x 768 monitor set
  // before it.
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1024);
}

TEST_F(Sys, ClipboardWithinTheProcess) {
  HWND a = Make(WS_POPUP, 0, 0, 10, 10);
  HWND b = Make(WS_POPUP, 0, 0, 10, 10);
  auto block = [](const void* data, size_t n) {
    // The clipboard wants a moveable global block. Once SetClipboardData succeeds the block
    // belongs to the system, so the test does not free it.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, n);
    std::memcpy(GlobalLock(h), data, n);
    GlobalUnlock(h);
    return h;
  };
  EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, nullptr), nullptr);  // not open
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  ASSERT_TRUE(OpenClipboard(a));
  // Emptying makes the window that opened the clipboard its owner, so this has to come between
  // opening and setting data.
  ASSERT_TRUE(EmptyClipboard());
  const char16_t text[] = u"Gr\u00fc\u00dfe";
  // The size counts the terminator: five characters and a zero, 12 bytes.
  EXPECT_TRUE(SetClipboardData(CF_UNICODETEXT, block(text, sizeof(text))));
  const UINT custom = RegisterClipboardFormatW(u"QkCustomFormat");
  EXPECT_GE(custom, 0xC000u);
  // Format names ignore case, so the second registration finds the first one's number.
  EXPECT_EQ(RegisterClipboardFormatW(u"qkcustomformat"), custom);
  EXPECT_TRUE(SetClipboardData(custom, block("xyz", 3)));
  EXPECT_TRUE(CloseClipboard());
  EXPECT_EQ(GetClipboardOwner(), a);
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));  // made from the text
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_DIB));
  // Two formats were set; the third is the CF_TEXT derived from the Unicode text.
  EXPECT_EQ(CountClipboardFormats(), 3);
  // Another window reads it; the ANSI form comes in Windows-1252.
  ASSERT_TRUE(OpenClipboard(b));
  HANDLE ansi = GetClipboardData(CF_TEXT);
  ASSERT_TRUE(ansi);
  // The literal is split because a hex escape takes in every hex digit that follows, and "\xdfe"
  // would be read as one escape.
  EXPECT_EQ(std::string(static_cast<const char*>(GlobalLock(ansi))), "Gr\xfc\xdf" "e");
  GlobalUnlock(ansi);
  std::vector<UINT> formats;
  // Zero asks for the first format, each result asks for the one after it, and zero ends the loop.
  // The derived CF_TEXT comes after the formats that were set.
  for (UINT f = EnumClipboardFormats(0); f; f = EnumClipboardFormats(f)) formats.push_back(f);
  EXPECT_EQ(formats, (std::vector<UINT>{CF_UNICODETEXT, custom, CF_TEXT}));
  // Emptying tells the previous owner.
  Clear();
  ASSERT_TRUE(EmptyClipboard());
  EXPECT_EQ(Msgs(a, {WM_DESTROYCLIPBOARD}).size(), 1u);
  EXPECT_EQ(GetClipboardOwner(), b);
  EXPECT_EQ(CountClipboardFormats(), 0);
  // A text block without its terminator is read only up to its end.
  const char raw[4] = {'a', 'b', 'c', 'd'};
  SetClipboardData(CF_TEXT, block(raw, 4));
  // The conversion works in this direction too, and its result has a terminator of its own
  // although the four source bytes had none.
  HANDLE wide = GetClipboardData(CF_UNICODETEXT);
  ASSERT_TRUE(wide);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(GlobalLock(wide))), u"abcd");
  GlobalUnlock(wide);
  // Only one thread at a time has it open.
  std::thread other([] {
    EXPECT_FALSE(OpenClipboard(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  });
  // Joined before the clipboard is closed, otherwise the other thread might try after the close
  // and succeed.
  other.join();
  EXPECT_TRUE(CloseClipboard());
  EXPECT_FALSE(CloseClipboard());
  // A thread that ends with the clipboard open does not keep it from the others.
  std::thread leaver([] { EXPECT_TRUE(OpenClipboard(nullptr)); });
  // The thread must have ended before the next open, since its end is what releases the clipboard.
  leaver.join();
  EXPECT_TRUE(OpenClipboard(a));
  EXPECT_TRUE(CloseClipboard());
}

// Painting: update regions merged into one WM_PAINT, clipping of children and siblings, scrolling
// that exposes only a strip, the frame metrics, the composed screen and its DC, layered windows,
// and a scene compared with its golden picture.
#include <cstdlib>

#include "window_fixture.h"

namespace {

using Paint = WindowTest;

std::string PaintGolden(const char* name) { return std::string(QK_TEST_DATA_DIR) + "/ui/" + name; }

constexpr DWORD kRed = 0xFF0000, kBlue = 0x0000FF, kGreen = 0x00FF00, kWhite = 0xFFFFFF;

bool Same(const RECT& a, const RECT& b) { return EqualRect(&a, &b) != 0; }

COLORREF Ref(DWORD rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// Paints each window a colour of its own (by its control id) from WM_PAINT.
WindowTest::Handler SolidPainter(std::map<HWND, DWORD>* colours, std::vector<RECT>* paints = nullptr) {
  return [=](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m != WM_PAINT || !colours->count(h)) return std::nullopt;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    if (paints) paints->push_back(ps.rcPaint);
    HBRUSH b = CreateSolidBrush(Ref((*colours)[h]));
    RECT r;
    GetClientRect(h, &r);
    FillRect(dc, &r, b);
    DeleteObject(b);
    EndPaint(h, &ps);
    return 0;
  };
}

DWORD PixelAt(HWND h, int x, int y) {
  HBITMAP b = QkUi_Snapshot(h);
  DWORD px = SnapPixel(b, x, y);
  DeleteObject(b);
  return px;
}

}  // namespace

TEST_F(Paint, TwoInvalidationsGiveOneWmPaintWithTheirUnion) {
  std::map<HWND, DWORD> colours;
  std::vector<RECT> paints;
  handler = SolidPainter(&colours, &paints);
  HWND h = Make(WS_POPUP | WS_VISIBLE, 0, 0, 100, 80);
  colours[h] = kRed;
  QkUi_PumpIdle();
  ASSERT_EQ(paints.size(), 1u);
  EXPECT_TRUE(Same(paints[0], RECT{0, 0, 100, 80}));
  paints.clear();
  RECT a = {10, 10, 20, 20}, b = {50, 30, 60, 70};
  InvalidateRect(h, &a, FALSE);
  InvalidateRect(h, &b, TRUE);
  RECT upd;
  EXPECT_TRUE(GetUpdateRect(h, &upd, FALSE));
  EXPECT_TRUE(Same(upd, RECT{10, 10, 60, 70}));
  EXPECT_EQ(HIWORD(GetQueueStatus(QS_PAINT)) & QS_PAINT, QS_PAINT);
  Clear();
  QkUi_PumpIdle();
  EXPECT_EQ(Msgs(h, {WM_PAINT, WM_ERASEBKGND}), (std::vector<UINT>{WM_PAINT, WM_ERASEBKGND}));
  ASSERT_EQ(paints.size(), 1u);
  EXPECT_TRUE(Same(paints[0], RECT{10, 10, 60, 70}));
  EXPECT_FALSE(GetUpdateRect(h, &upd, FALSE));
  EXPECT_EQ(GetQueueStatus(QS_PAINT), 0u);
  // Validated parts are not painted; a hidden window gathers nothing.
  InvalidateRect(h, nullptr, FALSE);
  ValidateRect(h, nullptr);
  EXPECT_EQ(QkUi_PumpIdle(), 0);
  ShowWindow(h, SW_HIDE);
  InvalidateRect(h, nullptr, TRUE);
  EXPECT_FALSE(GetUpdateRect(h, &upd, FALSE));
  // UpdateWindow paints at once, without the queue.
  ShowWindow(h, SW_SHOWNA);
  paints.clear();
  UpdateWindow(h);
  EXPECT_EQ(paints.size(), 1u);
  EXPECT_EQ(QkUi_PumpIdle(), 0);
}

// A null window redraws every top-level window; painting now sends WM_PAINT to each of them.
TEST_F(Paint, RedrawingEveryWindowNowPaintsEachTopLevelWindow) {
  std::map<HWND, DWORD> colours;
  std::vector<RECT> paints;
  handler = SolidPainter(&colours, &paints);
  HWND a = Make(WS_POPUP | WS_VISIBLE, 0, 0, 40, 30);
  HWND b = Make(WS_POPUP | WS_VISIBLE, 50, 0, 40, 30);
  colours[a] = kRed;
  colours[b] = kBlue;
  QkUi_PumpIdle();
  paints.clear();
  EXPECT_TRUE(RedrawWindow(nullptr, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW));
  EXPECT_EQ(paints.size(), 2u);
  EXPECT_EQ(QkUi_PumpIdle(), 0);
}

TEST_F(Paint, ClipChildrenKeepsTheParentsPaintOutOfItsChildren) {
  std::map<HWND, DWORD> colours;
  handler = SolidPainter(&colours);
  for (DWORD clip : {DWORD(WS_CLIPCHILDREN), DWORD(0)}) {
    HWND parent = Make(WS_POPUP | WS_VISIBLE | clip, 0, 0, 100, 100);
    HWND child = Make(WS_CHILD | WS_VISIBLE, 20, 20, 30, 30, parent);
    colours[parent] = kRed;
    colours[child] = kBlue;
    QkUi_PumpIdle();
    EXPECT_EQ(PixelAt(parent, 30, 30), kBlue);
    // The parent alone repaints.
    RedrawWindow(parent, nullptr, nullptr, RDW_INVALIDATE | RDW_NOCHILDREN);
    QkUi_PumpIdle();
    EXPECT_EQ(PixelAt(parent, 30, 30), clip ? kBlue : kRed) << "clip " << clip;
    EXPECT_EQ(PixelAt(parent, 5, 5), kRed);
    DestroyWindow(parent);
  }
}

TEST_F(Paint, SiblingsClipAndDcsStayInTheirWindow) {
  HWND parent = Make(WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 100, 100);
  HWND under = Make(WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 10, 10, 50, 50, parent);  // first: on top
  HWND below = Make(WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 30, 30, 50, 50, parent);
  (void)under;
  QkUi_PumpIdle();
  HDC dc = GetDC(below);
  RECT all = {0, 0, 50, 50};
  HBRUSH green = CreateSolidBrush(Ref(kGreen));
  FillRect(dc, &all, green);
  DeleteObject(green);
  RECT box;
  EXPECT_EQ(GetClipBox(dc, &box), COMPLEXREGION);
  ReleaseDC(below, dc);
  EXPECT_NE(PixelAt(parent, 35, 35), kGreen);  // under the sibling above
  EXPECT_EQ(PixelAt(parent, 70, 70), kGreen);
  EXPECT_NE(PixelAt(parent, 90, 90), kGreen);  // outside the window
  EXPECT_EQ(WindowFromDC(nullptr), nullptr);
}

TEST_F(Paint, ScrollWindowExInvalidatesOnlyTheExposedStrip) {
  // Rows of the client get a colour from their y; scrolling up by 10 moves them.
  handler = [](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m != WM_PAINT) return std::nullopt;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    for (int y = ps.rcPaint.top; y < ps.rcPaint.bottom; ++y) {
      RECT row = {0, y, 100, y + 1};
      HBRUSH b = CreateSolidBrush(RGB(y, 0, 0));
      FillRect(dc, &row, b);
      DeleteObject(b);
    }
    EndPaint(h, &ps);
    return 0;
  };
  HWND h = Make(WS_POPUP | WS_VISIBLE, 0, 0, 100, 100);
  QkUi_PumpIdle();
  ASSERT_EQ(PixelAt(h, 5, 50), 50u << 16);
  HRGN upd = CreateRectRgn(0, 0, 0, 0);
  RECT r;
  EXPECT_EQ(ScrollWindowEx(h, 0, -10, nullptr, nullptr, upd, &r, SW_INVALIDATE), SIMPLEREGION);
  EXPECT_TRUE(Same(r, RECT{0, 90, 100, 100}));
  RECT box;
  GetRgnBox(upd, &box);
  EXPECT_TRUE(EqualRect(&box, &r));
  EXPECT_TRUE(GetUpdateRect(h, &box, FALSE));
  EXPECT_TRUE(Same(box, RECT{0, 90, 100, 100}));
  EXPECT_EQ(PixelAt(h, 5, 50) >> 16, 60u);  // moved up, before any paint
  QkUi_PumpIdle();
  EXPECT_EQ(PixelAt(h, 5, 95) >> 16, 95u);
  // A pending invalid area moves along with the pixels; a clip keeps the rest.
  RECT pending = {0, 40, 100, 45};
  InvalidateRect(h, &pending, FALSE);
  ScrollWindowEx(h, 0, 5, nullptr, nullptr, nullptr, &r, 0);  // without SW_INVALIDATE
  EXPECT_TRUE(GetUpdateRect(h, &box, FALSE));
  EXPECT_TRUE(Same(box, RECT{0, 45, 100, 50}));
  DeleteObject(upd);
  SetLastError(0);
  EXPECT_EQ(ScrollWindowEx(nullptr, 0, 5, nullptr, nullptr, nullptr, nullptr, 0), ERROR);
}

TEST_F(Paint, FramesFollowTheFixedMetrics) {
  struct Case {
    DWORD style, ex;
    BOOL menu;
    RECT insets;  // left, top, right, bottom added around the client
  } cases[] = {
      {WS_OVERLAPPEDWINDOW, 0, FALSE, {4, 27, 4, 4}},
      {WS_POPUP | WS_CAPTION | WS_SYSMENU, WS_EX_DLGMODALFRAME, FALSE, {3, 26, 3, 3}},
      {WS_POPUP | WS_BORDER, 0, FALSE, {1, 1, 1, 1}},
      {WS_CHILD, WS_EX_CLIENTEDGE, FALSE, {2, 2, 2, 2}},
      {WS_CHILD, WS_EX_STATICEDGE, FALSE, {1, 1, 1, 1}},
      {WS_OVERLAPPEDWINDOW, WS_EX_TOOLWINDOW, FALSE, {4, 23, 4, 4}},
      {WS_OVERLAPPEDWINDOW, 0, TRUE, {4, 47, 4, 4}},
      {WS_POPUP, 0, FALSE, {0, 0, 0, 0}},
  };
  HWND owner = Make(WS_POPUP, 0, 0, 500, 500);
  for (const Case& c : cases) {
    RECT r = {100, 100, 300, 200};
    ASSERT_TRUE(AdjustWindowRectEx(&r, c.style, c.menu, c.ex));
    EXPECT_TRUE(Same(r, RECT{100 - c.insets.left, 100 - c.insets.top, 300 + c.insets.right, 200 + c.insets.bottom}))
        << std::hex << c.style << " " << c.ex;
    if (c.menu) continue;
    // A window of that size gets the client back (scroll bars take more).
    HWND h = Make(c.style | WS_VSCROLL, r.left, r.top, r.right - r.left, r.bottom - r.top, (c.style & WS_CHILD) ? owner : nullptr,
                  c.ex);
    RECT client;
    GetClientRect(h, &client);
    EXPECT_EQ(client.right, 200 - GetSystemMetrics(SM_CXVSCROLL)) << std::hex << c.style;
    EXPECT_EQ(client.bottom, 100) << std::hex << c.style;
    DestroyWindow(h);
  }
}

TEST_F(Paint, TheScreenDcReadsTheComposedScreen) {
  std::map<HWND, DWORD> colours;
  handler = SolidPainter(&colours);
  HWND back = Make(WS_POPUP | WS_VISIBLE, 100, 100, 200, 200);
  HWND front = Make(WS_POPUP | WS_VISIBLE, 150, 150, 100, 100);
  colours[back] = kRed;
  colours[front] = kBlue;
  QkUi_PumpIdle();
  HDC screen = GetDC(nullptr);
  EXPECT_EQ(GetPixel(screen, 120, 120), Ref(kRed));
  EXPECT_EQ(GetPixel(screen, 160, 160), Ref(kBlue));
  EXPECT_EQ(GetPixel(screen, 10, 10), GetSysColor(COLOR_DESKTOP));
  // Writes go on top and stay when windows change beneath.
  SetPixel(screen, 10, 10, RGB(1, 2, 3));
  SetWindowPos(back, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);  // the red one comes forward
  EXPECT_EQ(GetPixel(screen, 160, 160), Ref(kRed));
  EXPECT_EQ(GetPixel(screen, 10, 10), RGB(1, 2, 3));
  // Copying from the screen gives the same pixels.
  Dib copy(50, 50, 32);
  BitBlt(copy.dc, 0, 0, 50, 50, screen, 140, 140, SRCCOPY);
  EXPECT_EQ(GetPixel(copy.dc, 5, 5), Ref(kRed));
  // The clip box is the virtual screen, with monitors left of the primary one too.
  RECT mons[2] = {{0, 0, 1920, 1080}, {-1280, 0, 0, 1024}};
  ASSERT_TRUE(QkUi_SetMonitors(2, mons, nullptr));
  RECT box;
  EXPECT_EQ(GetClipBox(screen, &box), SIMPLEREGION);
  EXPECT_TRUE(Same(box, RECT{-1280, 0, 1920, 1080}));
  EXPECT_TRUE(PtVisible(screen, -5, 5));
  EXPECT_FALSE(PtVisible(screen, 5, 1080));
  RECT off = {2000, 0, 2100, 100}, part = {1900, 1000, 2000, 1100};
  EXPECT_FALSE(RectVisible(screen, &off));
  EXPECT_TRUE(RectVisible(screen, &part));
  EXPECT_EQ(GetPixel(screen, 120, 120), Ref(kRed));
  ReleaseDC(nullptr, screen);
  HDC display = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  ASSERT_TRUE(display);
  EXPECT_EQ(GetPixel(display, 120, 120), Ref(kRed));
  DeleteDC(display);
  EXPECT_EQ(CreateDCW(u"PRINTER", nullptr, nullptr, nullptr), nullptr);
}

// A library that sets itself up on the screen DC (compatible DCs and bitmaps, fonts measured
// there) composes nothing: only a read of the screen's pixels does, once per change beneath.
TEST_F(Paint, TheScreenIsComposedOnlyWhenItsPixelsAreWanted) {
  std::map<HWND, DWORD> colours;
  handler = SolidPainter(&colours);
  HWND w = Make(WS_POPUP | WS_VISIBLE, 100, 100, 50, 50);
  colours[w] = kRed;
  QkUi_PumpIdle();
  const ULONGLONG before = QkUi_ScreenCompositions();
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 16, 16);
  HGDIOBJ font = SelectObject(screen, GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRICW tm{};
  EXPECT_TRUE(GetTextMetricsW(screen, &tm));
  SIZE size{};
  EXPECT_TRUE(GetTextExtentPoint32W(screen, u"0", 1, &size));
  SetTextColor(screen, RGB(1, 2, 3));
  SaveDC(screen);
  RestoreDC(screen, -1);
  SelectObject(screen, font);
  EXPECT_EQ(QkUi_ScreenCompositions(), before);
  EXPECT_EQ(GetPixel(screen, 120, 120), Ref(kRed));
  EXPECT_EQ(GetPixel(screen, 10, 10), GetSysColor(COLOR_DESKTOP));
  EXPECT_EQ(QkUi_ScreenCompositions(), before + 1);
  SetWindowPos(w, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  BitBlt(mem, 0, 0, 1, 1, screen, 10, 10, SRCCOPY);
  EXPECT_EQ(QkUi_ScreenCompositions(), before + 2);
  DeleteObject(bitmap);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
}

TEST_F(Paint, LayeredWindowsComposeWithTheirKeyOrAlpha) {
  std::map<HWND, DWORD> colours;
  handler = SolidPainter(&colours);
  HWND back = Make(WS_POPUP | WS_VISIBLE, 0, 0, 100, 100);
  colours[back] = kRed;
  HWND layered = Make(WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, nullptr, WS_EX_LAYERED);
  colours[layered] = kBlue;
  QkUi_PumpIdle();
  {
    HDC screen = GetDC(nullptr);
    EXPECT_EQ(GetPixel(screen, 5, 5), Ref(kRed)) << "not shown before its first picture";
    ReleaseDC(nullptr, screen);
  }
  // A picture with a black hole in the middle, black as the key.
  Dib pic(40, 40, 32);
  RECT all = {0, 0, 40, 40}, hole = {10, 10, 30, 30};
  HBRUSH blue = CreateSolidBrush(Ref(kBlue));
  FillRect(pic.dc, &all, blue);
  FillRect(pic.dc, &hole, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  DeleteObject(blue);
  POINT at = {20, 20}, src = {0, 0};
  SIZE size = {40, 40};
  ASSERT_TRUE(UpdateLayeredWindow(layered, nullptr, &at, &size, pic.dc, &src, RGB(0, 0, 0), nullptr, ULW_COLORKEY));
  HDC screen = GetDC(nullptr);
  EXPECT_EQ(GetPixel(screen, 22, 22), Ref(kBlue));
  EXPECT_EQ(GetPixel(screen, 40, 40), Ref(kRed));  // through the key
  // Half alpha over red.
  BLENDFUNCTION half = {AC_SRC_OVER, 0, 128, 0};
  ASSERT_TRUE(UpdateLayeredWindow(layered, nullptr, nullptr, nullptr, pic.dc, &src, 0, &half, ULW_ALPHA));
  const COLORREF mixed = GetPixel(screen, 22, 22);
  EXPECT_NEAR(int(GetRValue(mixed)), 127, 2);
  EXPECT_NEAR(int(GetBValue(mixed)), 128, 2);
  ReleaseDC(nullptr, screen);
  HBITMAP s = QkUi_SnapshotScreen();  // the same picture as a bitmap
  EXPECT_EQ(SnapPixel(s, 22, 22), DWORD(GetRValue(mixed)) << 16 | DWORD(GetGValue(mixed)) << 8 | GetBValue(mixed));
  EXPECT_EQ(SnapPixel(s, 150, 150), DWORD(0));  // the desktop
  DeleteObject(s);
  // Only layered top-level windows take it.
  EXPECT_FALSE(UpdateLayeredWindow(back, nullptr, nullptr, nullptr, pic.dc, &src, 0, &half, ULW_ALPHA));
}

// The frames in both looks: the classic one, and the themed one (flat scroll bars).
TEST_F(Paint, ThreeWindowSceneMatchesItsGoldenInBothLooks) {
  auto scene = [this](const char* golden) {
    handler = [](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
      if (m != WM_PAINT) return std::nullopt;
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r;
      GetClientRect(h, &r);
      WCHAR text[64];
      GetWindowTextW(h, text, 64);
      SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
      SetBkMode(dc, TRANSPARENT);
      DrawTextW(dc, text, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      EndPaint(h, &ps);
      return 0;
    };
    HWND main = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 220, nullptr, 0, u"Main window");
    HWND list = Make(WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL, 10, 10, 160, 120, main, WS_EX_CLIENTEDGE, u"Child");
    SCROLLINFO si = {sizeof(si), SIF_RANGE | SIF_PAGE | SIF_POS, 0, 99, 25, 40, 0};
    SetScrollInfo(list, SB_VERT, &si, TRUE);
    HWND tool = Make(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 200, 120, 160, 110, main,
                     WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME, u"Tool");
    ASSERT_TRUE(main && list && tool);
    SetActiveWindow(main);
    QkUi_PumpIdle();
    HDC screen = GetDC(nullptr);
    Dib crop(400, 300, 32);
    BitBlt(crop.dc, 0, 0, 400, 300, screen, 0, 0, SRCCOPY);
    ReleaseDC(nullptr, screen);
    char message[600];
    EXPECT_TRUE(QkUi_CompareGolden(crop.dc, PaintGolden(golden).c_str(), 16, 5, message, sizeof(message))) << message;
    DestroyWindow(main);
  };
  for (bool classic : {true, false}) {
    SCOPED_TRACE(classic ? "classic" : "themed");
    QkUi_SetClassicTheme(classic);
    scene(classic ? "windows_scene.png" : "windows_scene_themed.png");
  }
}

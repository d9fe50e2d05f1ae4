// The tab control's transition ramp (curves against libm through Python), the flash on the virtual
// clock, the transition images, and its painting: colours of the slanted look and its base line,
// disabled texts, close crosses on the selected and hot tabs only, fades against pixman, the themed
// painter that shows no flash, and the background erase.
#include <gtest/gtest.h>
#include <pixman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ui/uitest.h"
#include "ui/editors/qktabctrl.h"
#include "ui/editors/qktabctrl_internal.h"
#include "ui/toolkit/qkuidraw.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace {

// Hands the code to the shell inside double quotes, so it must hold nothing the shell would act on
// there, such as a double quote, a dollar sign or a backquote; line breaks pass through. The
// result is empty when the script cannot start or exits with an error, and the caller has to
// notice that itself.
std::string TabPaintPython(const std::string& code) {
  std::string out;
  FILE* f = popen(("/usr/bin/python3 -I -c \"" + code + "\"").c_str(), "r");  // numpy lives beside the site
  if (!f) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  // A script that dies half way has already printed some rows; dropping them keeps a partial table
  // from being read as a whole one.
  if (pclose(f) != 0) out.clear();
  return out;
}

// A COLORREF has red in its low byte, while the pixels read back are 0x00RRGGBB: RGB(255, 0, 0) is
// 0x0000FF and becomes 0xFF0000.
DWORD TabPaintRgb(COLORREF c) { return (DWORD)GetRValue(c) << 16 | (DWORD)GetGValue(c) << 8 | GetBValue(c); }

TEST(TabTransition, CurvesAgreeWithLibm) {
  // The angle in single precision, sine and cosine in double, the result as a float.
  const std::string table = TabPaintPython(
      "import math,numpy as np\n"
      "f=np.float32\n"
      "for v in (0,0.1,0.25,1/3,0.5,0.75,0.9,1):\n"
      " vf=f(v)\n"
      " for kind in range(5):\n"
      "  for rev in (0,1):\n"
      "   if kind in (1,2):\n"
      "    a=float(vf*f(1.570796)); r=f(math.sin(a)) if (kind==2)!=(rev==1) else f(1.0-math.cos(a))\n"
      "   elif kind==3:\n"
      "    a=float(vf*f(3.141593)-f(1.570796)); r=f(math.sin(a)*0.5+0.5)\n"
      "   else: r=vf\n"
      "   print(repr(float(vf)),kind,rev,repr(float(r)))\n");
  std::istringstream in(table);
  int rows = 0;
  double v, expected;
  int kind, reverse;
  // An empty table ends this loop at once without a failure, so only the row count after it shows
  // that the script did not run.
  while (in >> v >> kind >> reverse >> expected) {
    SCOPED_TRACE(testing::Message() << "v " << v << " kind " << kind << " reverse " << reverse);
    tQKTRANSITION ramp = {};
    QkTransition_SetDuration(&ramp, 1.0f);
    // With a duration of 1 the value equals the time advanced, so v reaches the curve unscaled.
    QkTransition_Advance(&ramp, (float)v);
    ASSERT_EQ(ramp.value, (float)v);
    // The direction is set only after the ramp has moved forward to v. Reversing swaps the two
    // quarter waves: kind 1 is 1 - cos forward and sin in reverse, kind 2 the other way round; the
    // other kinds give the same result both ways.
    QkTransition_SetDirection(&ramp, reverse);
    EXPECT_NEAR(QkTransition_GetCurve(&ramp, kind), expected, 1e-7);
    ++rows;
  }
  EXPECT_EQ(rows, 8 * 5 * 2) << "python3 with numpy computes the table";
  // The ends are exact: the flash counts a pulse when the curve is back at 0.
  tQKTRANSITION ramp = {};
  QkTransition_SetDuration(&ramp, 0.5f);
  EXPECT_EQ(QkTransition_GetCurve(&ramp, 3), 0.0f);
  QkTransition_SetToEnd(&ramp);
  EXPECT_EQ(QkTransition_GetCurve(&ramp, 3), 1.0f);
  // Curve 1 does not end at exactly 1: the float constant falls about 3e-7 short of a quarter
  // turn, and its cosine leaves that much missing. The expected value is built the same way.
  EXPECT_EQ(QkTransition_GetCurve(&ramp, 1), 1.0f - (float)std::cos((double)1.570796f));
}

TEST(TabTransition, RampStaysInItsRange) {
  tQKTRANSITION ramp = {};
  QkTransition_Init(&ramp);
  EXPECT_EQ(ramp.value, 1.0f);
  // Without a positive duration the ramp stays at 0 and counts as done in both directions, however
  // much time is added. The direction is set forward again at the end so that the next duration
  // starts from the same state.
  for (float d : {0.0f, -2.0f}) {
    QkTransition_SetDuration(&ramp, d);
    QkTransition_Advance(&ramp, 0.3f);
    EXPECT_EQ(ramp.position, 0.0f);
    EXPECT_EQ(ramp.value, 0.0f);
    EXPECT_TRUE(QkTransition_IsDone(&ramp));
    QkTransition_ToggleDirection(&ramp);
    EXPECT_TRUE(QkTransition_IsDone(&ramp));
    QkTransition_SetDirection(&ramp, FALSE);
  }
  QkTransition_SetDuration(&ramp, 0.5f);
  // The steps overshoot on purpose: 0.2 + 5.0 would pass the 0.5 s duration and -7.0 would fall
  // below 0. The range is checked after each step, as a later one could hide an earlier slip.
  const float steps[] = {0.2f, 5.0f, -7.0f, 0.1f, 1e30f, 0.25f};
  for (float step : steps) {
    QkTransition_Advance(&ramp, step);
    EXPECT_GE(ramp.position, 0.0f);
    EXPECT_LE(ramp.position, 0.5f);
    EXPECT_GE(ramp.value, 0.0f);
    EXPECT_LE(ramp.value, 1.0f);
  }
  QkTransition_SetToEnd(&ramp);
  EXPECT_TRUE(QkTransition_IsDone(&ramp));
  QkTransition_ToggleDirection(&ramp);
  EXPECT_TRUE(QkTransition_GetDirection(&ramp));
  // Done depends on the direction: the position at 0.5 s ends the forward run but is the start of
  // the reverse one, which still has to come down to 0.
  EXPECT_FALSE(QkTransition_IsDone(&ramp));
  QkTransition_Advance(&ramp, 0.25f);
  EXPECT_FLOAT_EQ(ramp.value, 0.5f);
  QkTransition_Rewind(&ramp);
  EXPECT_TRUE(QkTransition_IsDone(&ramp));
}

TEST(TabTransition, ImageSizesAndTransparentTornEnds) {
  const SIZE plain = TabControl_TransitionsSize(0, nullptr);
  const SIZE button = TabControl_TransitionsSize(QKTRF_BUTTONTABS, nullptr);
  EXPECT_EQ(button.cy, plain.cy + 2);
  EXPECT_EQ(plain.cy % 2, 0);
  // The width follows from the even height, so a height of 20 would give 13. Button images are two
  // pixels higher and therefore one pixel wider.
  EXPECT_EQ(plain.cx, plain.cy / 2 + 3);
  EXPECT_EQ(button.cx, button.cy / 2 + 3);
  QkUi_FailNext(QKUI_FAIL_DC);
  const SIZE failed = TabControl_TransitionsSize(0, nullptr);
  EXPECT_EQ(failed.cx, 0);
  EXPECT_EQ(failed.cy, 0);
  // Slanted family: images 7 to 10 leave what lies under them alone; 0 to 6 draw.
  SIZE size = {-1, -1};
  HIMAGELIST list = TabControl_GenerateTransitions(&size, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(size.cx, plain.cx);
  EXPECT_EQ(size.cy, plain.cy);
  EXPECT_EQ(ImageList_GetImageCount(list), QKTR_IMAGES);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bits = CreateCompatibleBitmap(GetDC(nullptr), size.cx, size.cy);
  SelectObject(dc, bits);
  std::vector<DWORD> px((size_t)size.cx * size.cy);
  for (int i = 0; i < QKTR_IMAGES; ++i) {
    SCOPED_TRACE(i);
    SetBkColor(dc, RGB(1, 2, 3));
    // The ground is a colour set just above, 0x010203 when read back, so a pixel that still has
    // this value after the draw counts as untouched by the image.
    QkDraw_FillSolidRect(dc, 0, 0, size.cx, size.cy);
    ImageList_Draw(list, i, dc, 0, 0, ILD_TRANSPARENT);
    ASSERT_TRUE(QkUi_ReadPixels(dc, 0, 0, 0, 0, px.data()));
    size_t untouched = 0;
    for (DWORD p : px) untouched += p == 0x010203;
    if (i >= 7)
      EXPECT_EQ(untouched, px.size());
    else
      EXPECT_LT(untouched, px.size());
  }
  ImageList_Destroy(list);
  // The DC goes before the bitmap, since GDI does not delete a bitmap that is still selected into
  // a DC.
  DeleteDC(dc);
  DeleteObject(bits);
  // A failure reports (0, 0).
  QkUi_FailNext(QKUI_FAIL_IMAGELIST);
  size = SIZE{-1, -1};
  EXPECT_EQ(TabControl_GenerateTransitions(&size, 0), nullptr);
  EXPECT_EQ(size.cx, 0);
  EXPECT_EQ(size.cy, 0);
}

TEST(TabTransition, FadeEqualsPixmanOver) {
  // Over a pattern, each side opaque in turn.
  const int w = 24, h = 20;
  for (bool leftOpaque : {true, false}) {
    SCOPED_TRACE(leftOpaque);
    BITMAPINFO bi = {};
    // The negative height makes the rows run top down, so index i means the same pixel here and in
    // the pixman buffer.
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP dib = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(dib, nullptr);
    SelectObject(dc, dib);
    std::vector<uint32_t> expected((size_t)w * h);
    auto* p = static_cast<uint32_t*>(bits);
    // The unsigned product wraps and the shift keeps its upper 24 bits, which scatters the
    // colours. Both buffers start from the same pattern, because OVER depends on what lies
    // beneath.
    for (int i = 0; i < w * h; ++i) expected[i] = p[i] = 0xFF000000u | (uint32_t)(i * 2654435761u >> 8);
    const COLORREF colour = RGB(200, 120, 40);
    qktab::Fade(dc, RECT{0, 0, w, h}, colour, leftOpaque);
    // GDI may hold back drawing calls; they must be flushed before the DIB's memory is read
    // directly.
    GdiFlush();
    // The oracle: one premultiplied row of the ramp, repeated down, composited OVER by pixman.
    std::vector<uint32_t> row(w);
    for (int j = 0; j < w; ++j) {
      // The integer ramp is not symmetrical over 24 columns: opaque on the left it runs from 255
      // down to 10, opaque on the right from 0 up to 244.
      const uint32_t a = leftOpaque ? 255u * (w - j) / w : 255u * j / w;
      // The a8r8g8b8 format expects colours already multiplied by alpha. In column 12 alpha is
      // 127, so the colour 200, 120, 40 is stored as 99, 59, 19.
      row[j] = a << 24 | (GetRValue(colour) * a / 255) << 16 | (GetGValue(colour) * a / 255) << 8 |
               GetBValue(colour) * a / 255;
    }
    pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, 1, row.data(), w * 4);
    pixman_image_set_repeat(src, PIXMAN_REPEAT_NORMAL);
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, w, h, expected.data(), w * 4);
    pixman_image_composite32(PIXMAN_OP_OVER, src, nullptr, dst, 0, 0, 0, 0, 0, 0, w, h);
    pixman_image_unref(src);
    pixman_image_unref(dst);
    // The fourth byte is left out, as the x8r8g8b8 target gives it no meaning. A difference of 1
    // per channel allows for the two sides rounding differently.
    for (int i = 0; i < w * h; ++i)
      for (int shift : {0, 8, 16})
        ASSERT_NEAR((int)(p[i] >> shift & 0xFF), (int)(expected[i] >> shift & 0xFF), 1) << "pixel " << i;
    DeleteDC(dc);
    DeleteObject(dib);
  }
}

LRESULT CALLBACK TabPaintParentProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

class TabPainting : public ::testing::Test {
 protected:
  void SetUp() override {
    const Gdiplus::GdiplusStartupInput input = {1, nullptr, FALSE, FALSE};
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Gdiplus::Ok);
    const INITCOMMONCONTROLSEX icc = {sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    inst_ = GetModuleHandleW(nullptr);
    ASSERT_TRUE(TabControlInitialize(inst_, u"QkTabPaint_Class"));
    WNDCLASSW wc = {};
    wc.lpfnWndProc = TabPaintParentProc;
    wc.hInstance = inst_;
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = u"QkTabPaintParent";
    ASSERT_TRUE(RegisterClassW(&wc));
    parent_ = CreateWindowExW(0, u"QkTabPaintParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, 600, 100, nullptr, nullptr,
                              inst_, nullptr);
  }
  // The tab controls are children and go with the parent, which has to happen before the classes
  // are unregistered, since that fails while a window of the class exists. The clock is set back
  // because one test switches it to virtual.
  void TearDown() override {
    DestroyWindow(parent_);
    UnregisterClassW(u"QkTabPaintParent", inst_);
    TabControlTerminate(inst_, u"QkTabPaint_Class");
    if (tXPTHEME* xp = XPTheme_GetDefault()) XPTheme_Cleanup(xp);
    XPTheme_Default(0);
    GdiplusShutdown(token_);
    QkPlat_SetClockMode("real");
    QkUi_ResetState();
  }
  HWND Make(DWORD style, std::vector<std::u16string> texts, DWORD flags = 0, int w = 500, int h = 30) {
    // The vector starts as zeros, which leaves the fields not set here at 0 and terminates each
    // text, as only its characters are copied; a text must therefore be shorter than shortText.
    // The buffer dies when this function returns, so the control cannot go on using it.
    std::vector<BYTE> bytes(QKTABCTRLINFO_SIZE(texts.size() + 1));
    auto* info = reinterpret_cast<tQKTABCTRLINFO*>(bytes.data());
    info->cbSize = QKTABCTRLINFO_SIZE(texts.size());
    info->count = (DWORD)texts.size();
    info->flags = flags;
    for (size_t i = 0; i < texts.size(); ++i) {
      std::memcpy(info->items[i].shortText, texts[i].c_str(), sizeof(WCHAR) * texts[i].size());
      info->items[i].id = (DWORD)i;
    }
    HWND tabs = CreateWindowExW(0, u"QkTabPaint_Class", u"", WS_CHILD | WS_VISIBLE | style, 0, 0, w, h, parent_,
                                (HMENU)(INT_PTR)3, inst_, bytes.data());
    QkUi_PumpIdle();
    return tabs;
  }
  // The control's pixels (0x00RRGGBB), row by row.
  std::vector<DWORD> Pixels(HWND tabs, int* width = nullptr) {
    // Tests change fields of the control's state directly, which invalidates nothing, so the whole
    // control is marked for repainting before the picture is taken.
    InvalidateRect(tabs, nullptr, TRUE);
    HBITMAP shot = QkUi_Snapshot(tabs);
    BITMAP bm = {};
    GetObjectW(shot, sizeof bm, &bm);
    std::vector<DWORD> px((size_t)bm.bmWidth * bm.bmHeight);
    EXPECT_TRUE(QkUi_ReadPixels(shot, 0, 0, 0, 0, px.data()));
    DeleteObject(shot);
    if (width) *width = bm.bmWidth;
    return px;
  }
  static qktab::tQKTABCTRLSTATE* S(HWND tabs) { return qktab::State(tabs); }
  ULONG_PTR token_ = 0;
  HINSTANCE inst_ = nullptr;
  HWND parent_ = nullptr;
};

TEST_F(TabPainting, SlantedLookColoursAndBaseLine) {
  HWND tabs = Make(0, {u"One", u"Two", u"Three"});
  SendMessageW(tabs, QKTCM_SETCURSEL, 1, 0);
  int w = 0;
  const std::vector<DWORD> px = Pixels(tabs, &w);
  const RECT sel = S(tabs)->tabs[1].rect, other = S(tabs)->tabs[2].rect;
  const COLORREF face = GetSysColor(COLOR_BTNFACE), shadow = GetSysColor(COLOR_BTNSHADOW);
  // The weights must add up to 4. With a face channel of 240 and a shadow channel of 160, three
  // parts to one give 220 and one part to three gives 180.
  auto mix = [](COLORREF a, int wa, COLORREF b, int wb) {
    return RGB((GetRValue(a) * wa + GetRValue(b) * wb) / 4, (GetGValue(a) * wa + GetGValue(b) * wb) / 4,
               (GetBValue(a) * wa + GetBValue(b) * wb) / 4);
  };
  auto at = [&](int x, int y) { return px[(size_t)y * w + x]; };
  // Bodies: the selected one in the face colour, the others in the lighter mix; the strip's ground
  // in the darker mix.
  EXPECT_EQ(at(sel.left + sel.bottom / 2 + 3, 3), TabPaintRgb(face));
  // The probe stands half the tab's height plus 2 in from its right edge, to keep off the slanted
  // end; Three is used because it lies right of the selected tab.
  EXPECT_EQ(at(other.right - other.bottom / 2 - 2, 3), TabPaintRgb(mix(face, 3, shadow, 1)));
  EXPECT_EQ(at(w - 2, 10), TabPaintRgb(mix(face, 1, shadow, 3)));
  // The base line along the top, open over the selected tab.
  EXPECT_EQ(at(2, 0), TabPaintRgb(shadow));
  EXPECT_EQ(at(w - 2, 0), TabPaintRgb(shadow));
  EXPECT_EQ(at((sel.left + sel.right) / 2, 0), TabPaintRgb(face));
}

TEST_F(TabPainting, DisabledTextsAreGreyAndCrossesShowOnSelectedAndHotTabs) {
  HWND tabs = Make(QKTCS_UICOLORS | QKTCS_BUTTONTABS, {u"Wide text one", u"Wide text two"}, QKTCF_CLOSEBUTTONS);
  SendMessageW(tabs, QKTCM_SETCURSEL, 0, 0);
  int w = 0;
  auto count = [&](const std::vector<DWORD>& px, const RECT& r, DWORD colour) {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) n += px[(size_t)y * w + x] == colour;
    return n;
  };
  const DWORD text = TabPaintRgb(QkGetUIColor(18)), grey = TabPaintRgb(QkGetUIColor(17));
  RECT body1 = S(tabs)->tabs[1].rect;
  InflateRect(&body1, -2, -2);  // inside the outline
  std::vector<DWORD> px = Pixels(tabs, &w);
  EXPECT_GT(count(px, body1, text), 0);
  EXPECT_EQ(count(px, body1, grey), 0);
  // Crosses: on the selected tab, not on the other one until the pointer is over it.
  auto box = [&](int i) {
    int x, y, size;
    qktab::CloseBox(S(tabs)->tabs[i].rect, &x, &y, &size);
    return RECT{x, y, x + size, y + size};
  };
  EXPECT_GT(count(px, box(0), text), 0);
  EXPECT_EQ(count(px, box(1), text), 0);
  const RECT b1 = box(1);
  POINT over = {b1.left + 2, b1.top + 2};
  // WM_NCHITTEST carries screen coordinates. This message alone makes the tab hot here; no mouse
  // move is sent.
  ClientToScreen(tabs, &over);
  SendMessageW(tabs, WM_NCHITTEST, 0, MAKELPARAM(over.x, over.y));
  px = Pixels(tabs, &w);
  int reddish = 0;
  for (int y = b1.top; y < b1.bottom; ++y)
    for (int x = b1.left; x < b1.right; ++x) {
      const DWORD p = px[(size_t)y * w + x];
      // Red above 0xC0 with green below 0x80 counts: 0xFF4040 does, white does not. Blue is not
      // looked at.
      reddish += (p >> 16 & 0xFF) > 0xC0 && (p >> 8 & 0xFF) < 0x80;
    }
  EXPECT_GT(reddish, 0) << "the cross under the pointer turns red";
  // Disabled: grey texts, none in the text colour.
  EnableWindow(tabs, FALSE);
  px = Pixels(tabs, &w);
  EXPECT_EQ(count(px, body1, text), 0);
  EXPECT_GT(count(px, body1, grey), 0);
}

TEST_F(TabPainting, FlashPulsesTwiceOnTheVirtualClock) {
  // The clock is switched before the control exists, so that the flash runs only when the test
  // advances time.
  ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  HWND tabs = Make(0, {u"One", u"Two"});
  qktab::tQKTABCTRLSTATE* s = S(tabs);
  EXPECT_EQ(SendMessageW(tabs, QKTCM_FLASHITEM, 1, RGB(255, 0, 0)), 0);
  EXPECT_EQ(s->flashColor, 0xFFFF0000u);
  int ticks = 0, peaks = 0;
  double last = 0;
  bool rising = true;
  // The bound of 400 steps, or 6.4 s, ends the loop for a flash that never finishes its two
  // pulses.
  while (ticks < 400) {
    QkUi_Advance(16);
    ++ticks;
    // A peak is counted at the first step down after a rise; rising is updated only afterwards, so
    // one fall counts once.
    if (rising && s->flashLevel < last) ++peaks;
    rising = s->flashLevel >= last;
    last = s->flashLevel;
    if (s->flashPulses >= 2) break;
  }
  EXPECT_EQ(s->flashPulses, 2u);
  EXPECT_EQ(peaks, 2);
  // At 16 ms a leg of 0.5 s needs 31.25 steps, and as the ramp stops at its end it takes 32. Four
  // legs make 128, not 2000 / 16 = 125.
  EXPECT_NEAR(ticks, 128, 2) << "two pulses of 0.5 s up and 0.5 s down";
  EXPECT_EQ(s->flashLevel, 0.0);
  EXPECT_FALSE(s->flashRamp.reverse);
  EXPECT_EQ(s->flashRamp.position, 0.0f);
  QkUi_Advance(500);
  EXPECT_EQ(s->flashLevel, 0.0) << "the timer is gone";
  // A second flash mid-way changes the colour and restarts the count, keeping the ramp.
  SendMessageW(tabs, QKTCM_FLASHITEM, 1, RGB(0, 0, 255));
  // These 640 ms reach past the first rise and into the fall, so the ramp is between its ends when
  // the second message arrives.
  for (int i = 0; i < 40; ++i) QkUi_Advance(16);
  const float position = s->flashRamp.position;
  const DWORD pulses = s->flashPulses;
  SendMessageW(tabs, QKTCM_FLASHITEM, 0, RGB(0, 255, 0));
  EXPECT_EQ(s->flashRamp.position, position);
  EXPECT_EQ(s->flashPulses, 0u);
  EXPECT_GE(pulses, 0u);
  EXPECT_EQ(s->flashColor, 0xFF00FF00u);
  // A click on the flashing tab stops it.
  const RECT r = s->tabs[0].rect;
  SendMessageW(tabs, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM((r.left + r.right) / 2, 5));
  SendMessageW(tabs, WM_LBUTTONUP, 0, MAKELPARAM((r.left + r.right) / 2, 5));
  EXPECT_EQ(s->flashLevel, 0.0);
  EXPECT_EQ(s->flashRamp.position, 0.0f);
  // More time passes to show that the click ended the flash for good and did not just reset the
  // ramp.
  QkUi_Advance(100);
  EXPECT_EQ(s->flashRamp.position, 0.0f);
}

TEST_F(TabPainting, ThemedButtonTabsShowNoFlash) {
  HWND tabs = Make(QKTCS_BUTTONTABS, {u"One", u"Two", u"Three"});
  ASSERT_NE(qktab::ActiveTheme(S(tabs)), nullptr) << "visual styles are on by default";
  // The transition images replace the strip's metrics.
  SendMessageW(tabs, WM_SYSCOLORCHANGE, 0, 0);
  ASSERT_NE(S(tabs)->transitions, nullptr);
  const SIZE cell = TabControl_TransitionsSize(QKTRF_BUTTONTABS, nullptr);
  EXPECT_EQ(S(tabs)->slant, cell.cx);
  EXPECT_EQ(S(tabs)->tabHeight, cell.cy);
  SendMessageW(tabs, QKTCM_SETCURSEL, 1, 0);
  // The flash is written straight into the state, with no message and no timer, so the two
  // pictures differ in nothing but the level.
  S(tabs)->flashIndex = 1;
  S(tabs)->flashColor = 0xFFFF0000u;
  S(tabs)->flashLevel = 0.0;
  const std::vector<DWORD> calm = Pixels(tabs);
  S(tabs)->flashLevel = 1.0;
  EXPECT_EQ(Pixels(tabs), calm);
  // The main painter shows it.
  HWND plain = Make(QKTCS_BUTTONTABS | QKTCS_UICOLORS, {u"One", u"Two", u"Three"});
  S(plain)->flashIndex = 1;
  S(plain)->flashColor = 0xFFFF0000u;
  const std::vector<DWORD> before = Pixels(plain);
  S(plain)->flashLevel = 1.0;
  EXPECT_NE(Pixels(plain), before);
  // A failed rebuild keeps the metrics.
  const int slant = S(tabs)->slant, height = S(tabs)->tabHeight;
  QkUi_FailNext(QKUI_FAIL_IMAGELIST);
  SendMessageW(tabs, WM_SYSCOLORCHANGE, 0, 0);
  // The old images are gone even though the new ones failed, while the layout keeps the slant and
  // height taken from them.
  EXPECT_EQ(S(tabs)->transitions, nullptr);
  EXPECT_EQ(S(tabs)->slant, slant);
  EXPECT_EQ(S(tabs)->tabHeight, height);
}

TEST_F(TabPainting, EraseAndFocusRectangle) {
  HWND tabs = Make(0, {u"One", u"Two"});
  HDC dc = GetDC(tabs);
  EXPECT_EQ(SendMessageW(tabs, WM_ERASEBKGND, (WPARAM)dc, 0), 1);
  HWND buffered = Make(QKTCS_DOUBLEBUFFER, {u"One"});
  EXPECT_EQ(SendMessageW(buffered, WM_ERASEBKGND, (WPARAM)dc, 0), 0);
  ReleaseDC(tabs, dc);
  // The focus rectangle goes around the selected tab, inside its slants.
  SendMessageW(tabs, QKTCM_SETCURSEL, 0, 0);
  int w = 0;
  const std::vector<DWORD> plain = Pixels(tabs, &w);
  SetFocus(tabs);
  const std::vector<DWORD> focused = Pixels(tabs, &w);
  const RECT r = S(tabs)->tabs[0].rect;
  // This column is the rectangle's left side, one pixel inside the tab and past its slant; the
  // pixel two columns further left must stay as it was.
  const int left = r.left + 1 + S(tabs)->slant;
  const int y = (r.top + r.bottom) / 2;
  EXPECT_NE(focused[(size_t)y * w + left], plain[(size_t)y * w + left]);
  EXPECT_EQ(focused[(size_t)y * w + left - 2], plain[(size_t)y * w + left - 2]);
  // The focus is given up and taken again around the style change, so the control gains it under
  // the new style.
  SetFocus(nullptr);
  SendMessageW(tabs, QKTCM_SETSTYLE, 0, QKTCS_NOFOCUSRECT);
  SetFocus(tabs);
  const std::vector<DWORD> none = Pixels(tabs, &w);
  EXPECT_EQ(none[(size_t)y * w + left], plain[(size_t)y * w + left]);
}

}  // namespace

namespace {

// A host that never started GDI+ still gets the tab shapes (the control starts what it draws
// with), and the check boxes of slanted tabs lie inside their own tab, white inside, with the
// check mark only in the checked one.
TEST_F(TabPainting, ShapesWithoutTheHostsGdiplusAndCheckBoxesInsideTheirTabs) {
  GdiplusShutdown(token_);
  // Clearing the token keeps TearDown from passing the same one to GdiplusShutdown a second time.
  token_ = 0;
  HWND tabs = Make(0, {u"One", u"Two", u"Three"}, QKTCF_CHECKBOXES, 400, 26);
  qktab::tQKTABCTRLSTATE* s = S(tabs);
  // The field is inverted: 0 means checked, so only the middle tab, which is also the selected
  // one, keeps its mark.
  s->tabs[0].unchecked = s->tabs[2].unchecked = 1;
  SendMessageW(tabs, QKTCM_SETCURSEL, 1, 0);
  int w = 0;
  const std::vector<DWORD> px = Pixels(tabs, &w);
  const int h = (int)px.size() / w;
  const COLORREF face = GetSysColor(COLOR_BTNFACE), shadow = GetSysColor(COLOR_BTNSHADOW);
  auto mix = [&](int shift) { return ((3 * (int)(face >> shift & 0xFF) + (int)(shadow >> shift & 0xFF)) / 4) << shift; };
  const DWORD unselected = TabPaintRgb((COLORREF)(mix(0) | mix(8) | mix(16)));
  const DWORD white = TabPaintRgb(GetSysColor(COLOR_WINDOW));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const RECT r = s->tabs[i].rect;
    // The bounds start inside out, so a tab without any white pixel leaves right at -1 and fails
    // the check that right is not less than left.
    int body = 0, left = w, right = -1, top = h, bottom = -1;
    for (int y = r.top; y < r.bottom && y < h; ++y)
      for (int x = std::max<int>(r.left, 0); x < r.right && x < w; ++x) {
        const DWORD p = px[(size_t)y * w + x];
        body += p == unselected;
        // The box is found as the bounds of all white pixels in the tab's rectangle, so a white
        // pixel anywhere else in it would stretch the box and upset the checks below.
        if (p == white) left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      }
    // The selected tab is left out because its body has the plain face colour, not the mix that is
    // counted.
    if (i != 1) { EXPECT_GT(body, (r.right - r.left) * (r.bottom - r.top) / 4) << "the tab's body is drawn"; }
    ASSERT_GE(right, left) << "a white check box";
    EXPECT_GE(left, r.left + s->slant) << "the box starts after the part the left neighbour overlaps";
    EXPECT_LT(right, r.right - s->slant);
    int marks = 0;
    // Within the bounds everything that is not white counts as part of a mark, so an unchecked box
    // has to be solid white.
    for (int y = top; y <= bottom; ++y)
      for (int x = left; x <= right; ++x) marks += px[(size_t)y * w + x] != white;
    if (i == 1)
      EXPECT_GT(marks, 4) << "the check mark";
    else
      EXPECT_EQ(marks, 0) << "an unchecked box is empty";
  }
}

}  // namespace

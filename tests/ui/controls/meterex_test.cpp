// The extended level meter: the scale table's mapping, the bar's hold and fall on the virtual
// clock, span mode, bevelled zones, peak-box texts, ranked scale labels and the window's mouse.
#include "ui/controls/qkmeterex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/ui/uitest.h"
#include "ui/controls/qkcontrols.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

class MxInstance {
 public:
  MxInstance(HWND host, UINT style, RECT rect) : memory_(MeterExInst_GetSize()), rect_(rect) {
    m = reinterpret_cast<tQKMETEREX*>(memory_.data());
    MeterExInst_Init(m, style, &rect, host, 4);
    MeterExInst_Move(m, &rect);
    dc_ = CreateCompatibleDC(nullptr);
    bits_ = CreateBitmap(rect.right + 4, rect.bottom + 4, 1, 32, nullptr);
    old_ = SelectObject(dc_, bits_);
  }
  ~MxInstance() {
    MeterExInst_Deinit(m);
    SelectObject(dc_, old_);
    DeleteObject(bits_);
    DeleteDC(dc_);
  }
  LRESULT Send(UINT msg, WPARAM wp = 0, LPARAM lp = 0) { return MeterExInst_Message(m, msg, wp, lp); }
  void SetLevels(std::vector<float> v) { Send(MXM_SETLEVEL, MAKEWPARAM(0, (WORD)v.size()), (LPARAM)v.data()); }
  void Draw() { MeterExInst_Draw(m, dc_, nullptr, 0); }
  std::vector<DWORD> Pixels() {
    std::vector<DWORD> px((size_t)(rect_.right - rect_.left) * (rect_.bottom - rect_.top));
    QkUi_ReadPixels(dc_, rect_.left, rect_.top, rect_.right - rect_.left, rect_.bottom - rect_.top, px.data());
    return px;
  }
  tQKMETEREX* m;

 private:
  std::vector<BYTE> memory_;
  RECT rect_;
  HDC dc_;
  HBITMAP bits_;
  HGDIOBJ old_;
};

// 0 dB at the top, -60 dB at the bottom.
const QKMETEREXSCALE kMxScale[2] = {{0.0f, 0, 0.0f}, {-60.0f, 0, 1.0f}};

class MeterEx : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
    inst_ = GetModuleHandleW(nullptr);
    ASSERT_TRUE(QkControls_Initialize(inst_, 1, nullptr));
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = inst_;
    wc.lpszClassName = u"QkMeterExHost";
    ASSERT_TRUE(RegisterClassW(&wc));
    host_ = CreateWindowExW(0, u"QkMeterExHost", u"", WS_POPUP | WS_VISIBLE, 0, 0, 400, 400, nullptr, nullptr, inst_,
                            nullptr);
    ASSERT_NE(host_, nullptr);
  }
  void TearDown() override {
    DestroyWindow(host_);
    UnregisterClassW(u"QkMeterExHost", inst_);
    EXPECT_TRUE(QkControls_Terminate(inst_, nullptr));
    QkUi_ResetState();
    QkPlat_SetClockMode("real");
  }
  HINSTANCE inst_ = nullptr;
  HWND host_ = nullptr;
};

TEST_F(MeterEx, ScaleTableMapsValuesToPixels) {
  EXPECT_EQ(MeterExInst_GetSize(), 616);
  MxInstance in(host_, MXS_VERTICAL, {0, 0, 20, 200});
  in.Draw();
  ASSERT_EQ(in.m->barLength, 200);
  EXPECT_EQ(qk::MeterExPixel(in.m, -30.0f), 200);  // without a table every value is full scale
  in.Send(MXM_SETSCALE, MAKEWPARAM(0, 2), (LPARAM)kMxScale);
  EXPECT_EQ(in.m->top, 0.0f);
  EXPECT_EQ(in.m->bottom, -60.0f);
  in.Draw();
  EXPECT_EQ(qk::MeterExPixel(in.m, -30.0f), 100);
  EXPECT_EQ(qk::MeterExPixel(in.m, 0.0f), 200);
  EXPECT_EQ(qk::MeterExPixel(in.m, -60.0f), 0);
  EXPECT_EQ(qk::MeterExPixel(in.m, 6.0f), 220);  // beyond the top: the first segment goes on
  // Three points, the lower segment eased by a cube: (1 - u)^3 of its length above its bottom.
  const QKMETEREXSCALE eased[3] = {{0.0f, 0, 0.0f}, {-20.0f, 1, 0.5f}, {-60.0f, 0, 1.0f}};
  in.Send(MXM_SETSCALE, MAKEWPARAM(0, 3), (LPARAM)eased);
  EXPECT_EQ(qk::MeterExPixel(in.m, -10.0f), 150);
  EXPECT_EQ(qk::MeterExPixel(in.m, -40.0f), (int)std::trunc((1 - 0.5 - (1 - 0.125) * 0.5) * 200 + 0.45));
  EXPECT_EQ(qk::MeterExPixel(in.m, -80.0f), -1);  // more than the segment below its bottom
  // A segment of no height maps to full scale.
  const QKMETEREXSCALE flat[2] = {{-6.0f, 0, 0.0f}, {-6.0f, 0, 1.0f}};
  in.Send(MXM_SETSCALE, MAKEWPARAM(0, 2), (LPARAM)flat);
  EXPECT_EQ(qk::MeterExPixel(in.m, -6.0f), 200);
}

TEST_F(MeterEx, BarHoldsThenFalls) {
  MxInstance in(host_, MXS_VERTICAL, {0, 0, 20, 200});
  in.Send(MXM_SETSCALE, MAKEWPARAM(0, 2), (LPARAM)kMxScale);
  in.Send(MXM_SETFALLDELAY, 0, 500);
  const float rate = 0.02f;
  in.Send(MXM_SETFALLRATE, 0, (LPARAM)&rate);
  EXPECT_EQ(in.Send(MXM_SETFALLRATE, 0, 0), 0);  // a null pointer changes nothing
  in.SetLevels({0.0f});
  in.Draw();
  // The host pushes -60 before each draw: the bar stays at 0 for 500 ms, then falls 20 a second.
  auto frame = [&](DWORD ms) {
    QkUi_Advance(ms);
    in.SetLevels({-60.0f});
    in.Draw();
    return in.m->channel[0].level;
  };
  EXPECT_EQ(frame(100), 0.0f);
  EXPECT_EQ(frame(399), 0.0f);
  EXPECT_NEAR(frame(501), -10.0f, 0.05f);
  EXPECT_NEAR(frame(1000), -30.0f, 0.05f);
  EXPECT_EQ(frame(1600), -60.0f);  // met the level
  EXPECT_EQ(frame(100), -60.0f);
  float back = 1;
  EXPECT_EQ(in.Send(MXM_GETLEVEL, MAKEWPARAM(0, 1), (LPARAM)&back), 1);
  EXPECT_EQ(back, -60.0f);
  // MXM_RESET puts the level and the fall back to the reset value.
  const float resetTo = -45.0f;
  in.Send(MXM_SETRESETVALUE, 0, (LPARAM)&resetTo);
  in.Send(MXM_RESET, 0, 0x03);
  EXPECT_EQ(in.m->channel[0].level, -45.0f);
  EXPECT_EQ(in.m->channel[0].peak, -45.0f);
}

TEST_F(MeterEx, SpanLightsBetweenItsValues) {
  MxInstance in(host_, MXS_VERTICAL | MXS_SPAN, {0, 0, 20, 200});
  in.Send(MXM_SETSCALE, MAKEWPARAM(0, 2), (LPARAM)kMxScale);
  const QKMETEREXZONE zone = {0.0f, 0, RGB(0, 200, 0), RGB(0, 50, 0)};
  in.Send(MXM_SETZONES, MAKEWPARAM(0, 1), (LPARAM)&zone);
  in.SetLevels({-20.0f, -6.0f});
  EXPECT_EQ(in.m->channel[0].peak, 14.0f);
  in.SetLevels({-20.0f, -16.0f});
  EXPECT_EQ(in.m->channel[0].peak, 14.0f);  // only ever raised
  in.SetLevels({-20.0f, -6.0f});
  in.Draw();
  const std::vector<DWORD> px = in.Pixels();
  // -6 lies 20 pixels down, -20 at 66: lit between, dim above and below.
  auto at = [&](int y) { return px[y * 20 + 10]; };
  EXPECT_EQ(at(10), 0x003200u);
  EXPECT_EQ(at(40), 0x00C800u);
  EXPECT_EQ(at(120), 0x003200u);
  EXPECT_EQ(at(20), 0x000000u);  // the line at the level
}

TEST_F(MeterEx, ZonesAreBevelledCellsInASunkenFrame) {
  MxInstance in(host_, MXS_VERTICAL, {0, 0, 20, 200});
  in.Send(MXM_SETSCALE, MAKEWPARAM(0, 2), (LPARAM)kMxScale);
  const QKMETEREXZONE zones[3] = {{0.0f, 0, RGB(200, 0, 0), RGB(80, 0, 0)},
                                  {-20.0f, 1, RGB(0, 0, 200), RGB(0, 0, 80)},
                                  {-60.0f, 0, RGB(0, 200, 200), RGB(0, 80, 80)}};
  in.Send(MXM_SETZONES, MAKEWPARAM(0, 3), (LPARAM)zones);
  in.SetLevels({0.0f});
  in.Draw();
  const std::vector<DWORD> px = in.Pixels();
  auto at = [&](int x, int y) { return px[y * 20 + x]; };
  // The top zone: red with a light left side, a dark right side and a light top end.
  EXPECT_EQ(at(10, 30), 0xC80000u);
  EXPECT_EQ(at(1, 30), 0xE37F7Fu);   // (c + 255) / 2
  EXPECT_EQ(at(18, 30), 0x640000u);  // c / 2
  EXPECT_EQ(at(10, 1), 0xE37F7Fu);
  // The shaded zone goes from blue towards cyan; the frame's outer pixels are the sunken edge.
  EXPECT_EQ(at(10, 67) & 0xFF, 0xC8u);
  EXPECT_LT((at(10, 67) >> 8) & 0xFF, 0x10u);
  EXPECT_GT((at(10, 197) >> 8) & 0xFF, 0xB0u);
  EXPECT_EQ(at(0, 100), (DWORD)(GetRValue(QkGetUIColor(12)) << 16 | GetGValue(QkGetUIColor(12)) << 8 |
                                GetBValue(QkGetUIColor(12))));
  // Without a table: red lit, dark red dim.
  MxInstance plain(host_, MXS_VERTICAL, {0, 0, 20, 100});
  plain.Draw();
  EXPECT_EQ(plain.Pixels()[50 * 20 + 10], 0xFF0000u);
}

TEST_F(MeterEx, PeakBoxTexts) {
  MxInstance in(host_, MXS_VERTICAL | MXS_PEAKBOX | MXS_CLIP, {0, 0, 60, 200});
  in.Send(MXM_SETSCALE, MAKEWPARAM(0, 2), (LPARAM)kMxScale);
  in.Draw();
  auto text = [&](float p, bool* clip = nullptr) {
    WCHAR t[11];
    const bool c = qk::MeterExPeakBoxText(in.m, p, t);
    if (clip) *clip = c;
    return std::u16string(t);
  };
  bool clip = false;
  EXPECT_EQ(text(INFINITY, &clip), u"+Inf.");
  EXPECT_TRUE(clip);
  EXPECT_EQ(text(3.26f, &clip), u"3.3");  // the value itself, not decibels
  EXPECT_TRUE(clip);
  EXPECT_EQ(text(-12.34f, &clip), u"-12.3");
  EXPECT_FALSE(clip);
  EXPECT_EQ(text(-70.0f), u"-Inf.");
  EXPECT_EQ(text(NAN), u"+Inf.");
  in.Send(MXM_SETSTYLE, MXS_CLIPTEXT, 1);
  EXPECT_EQ(text(2.0f), u"Clip");
  in.Send(MXM_SETSTYLE, MXS_INVERTED, 1);
  EXPECT_EQ(text(-70.0f, &clip), u"Clip");
  EXPECT_TRUE(clip);
  EXPECT_EQ(text(2.0f, &clip), u"2.0");
  EXPECT_FALSE(clip);
  // A clip is drawn white on red.
  in.Send(MXM_SETSTYLE, MXS_INVERTED | MXS_CLIPTEXT, 0);
  const float over = 5.0f;
  in.Send(MXM_SETPEAK, MAKEWPARAM(0, 1), (LPARAM)&over);
  in.Draw();
  EXPECT_EQ(in.Pixels()[1 * 60 + 1], 0xFF0000u);
  // The combined box shows the lowest peak of a reduction meter.
  in.Send(MXM_SETCHANNELS, 0, 2);
  in.Send(MXM_SETSTYLE, MXS_ONEBOX | MXS_INVERTED, 1);
  const float peaks[2] = {-3.0f, -9.0f};
  EXPECT_EQ(in.Send(MXM_SETPEAK, MAKEWPARAM(0, 2), (LPARAM)peaks), 2);
  float back[2] = {};
  EXPECT_EQ(in.Send(MXM_GETPEAK, MAKEWPARAM(0, 5), (LPARAM)back), 2);
  EXPECT_EQ(back[1], -9.0f);
}

TEST_F(MeterEx, RankedLabelsGiveWayWhenTheyCollide) {
  std::vector<QKMETEREXLABEL> labels;
  for (int db = 0; db >= -60; db -= 3) labels.push_back({(float)db, db % 12 == 0 ? 0 : db % 6 == 0 ? 1 : 2});
  auto numbered = [&](int height) {
    MxInstance in(host_, MXS_VERTICAL | MXS_LABELS, {0, 0, 40, height});
    in.Send(MXM_SETSCALE, MAKEWPARAM(0, 2), (LPARAM)kMxScale);
    in.Send(MXM_SETLABELS, MAKEWPARAM(0, (WORD)labels.size()), (LPARAM)labels.data());
    in.Send(MXM_SETSCALECOLORS, RGB(255, 0, 255), RGB(255, 0, 255));
    in.Draw();
    // Long ticks (numbered entries) reach two pixels in from the right margin.
    const std::vector<DWORD> px = in.Pixels();
    int n = 0;
    for (int y = 0; y < height; ++y) n += px[y * 40 + 40 - 2 - 2] == 0xFF00FFu;
    return n;
  };
  // Tall enough: every rank numbered (19 inner entries); shorter meters drop the lesser ranks.
  const int tall = numbered(600), middle = numbered(180), small = numbered(70);
  EXPECT_EQ(tall, 19);
  EXPECT_LT(middle, tall);
  EXPECT_GE(middle, 4);  // at least rank 0: -12, -24, -36, -48
  EXPECT_LT(small, middle);
  MxInstance in(host_, MXS_VERTICAL | MXS_LABELS, {0, 0, 40, 100});
  in.Send(MXM_SETLABELS, MAKEWPARAM(1, 0), (LPARAM)labels.data());
  EXPECT_EQ(std::u16string(in.m->scaleFormat), u"$.1f");
  in.Send(MXM_SETLABELS, MAKEWPARAM(60000, 0), (LPARAM)labels.data());
  EXPECT_EQ(std::u16string(in.m->scaleFormat), u"$.9f");
}

TEST_F(MeterEx, WindowPeakBoxesAtTheStart) {
  for (const bool vertical : {true, false}) {
    const DWORD style = MXS_PEAKBOX | MXS_BOXATSTART | (vertical ? MXS_VERTICAL : 0);
    HWND w = CreateWindowExW(0, u"QkKrn_MeterEx_Class", u"", WS_CHILD | WS_VISIBLE | style, 10, 10,
                             vertical ? 40 : 300, vertical ? 300 : 40, host_, (HMENU)3, inst_, nullptr);
    ASSERT_NE(w, nullptr);
    QkUi_PumpIdle();
    const float over[2] = {0.5f, 2.0f};
    SendMessageW(w, MXM_SETLEVEL, MAKEWPARAM(0, 1), (LPARAM)&over[1]);
    SendMessageW(w, MXM_SETLEVEL, MAKEWPARAM(0, 1), (LPARAM)&over[0]);
    float peak = 0;
    SendMessageW(w, MXM_GETPEAK, MAKEWPARAM(0, 1), (LPARAM)&peak);
    EXPECT_EQ(peak, 2.0f);
    // The box band lies at the start: bottom of a vertical meter, left of a horizontal one.
    const POINT start = vertical ? POINT{20, 297} : POINT{3, 20}, end = vertical ? POINT{20, 2} : POINT{297, 20};
    POINT s = start, e = end;
    ClientToScreen(w, &s);
    ClientToScreen(w, &e);
    EXPECT_EQ(SendMessageW(w, WM_NCHITTEST, 0, MAKELPARAM(s.x, s.y)), HTCLIENT) << vertical;
    EXPECT_EQ(SendMessageW(w, WM_NCHITTEST, 0, MAKELPARAM(e.x, e.y)), HTTRANSPARENT) << vertical;
    ASSERT_TRUE(QkUi_Click(w, start.x, start.y, VK_LBUTTON));
    SendMessageW(w, MXM_GETPEAK, MAKEWPARAM(0, 1), (LPARAM)&peak);
    EXPECT_EQ(peak, 0.5f) << vertical;
    // MXM_SETPEAK does not repaint; MXM_SETLEVEL does.
    ValidateRect(w, nullptr);
    SendMessageW(w, MXM_SETPEAK, MAKEWPARAM(0, 1), (LPARAM)&over[1]);
    EXPECT_FALSE(GetUpdateRect(w, nullptr, FALSE));
    SendMessageW(w, MXM_SETLEVEL, MAKEWPARAM(0, 1), (LPARAM)&over[0]);
    EXPECT_TRUE(GetUpdateRect(w, nullptr, FALSE));
    RECT r = {};
    SendMessageW(w, MXM_GETRECT, MAKEWPARAM(2, 0), (LPARAM)&r);
    auto* m = reinterpret_cast<tQKMETEREX*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (vertical) {
      EXPECT_EQ(r.top, 0);
      EXPECT_EQ(r.bottom, 300 - m->box.cy);
    } else {
      EXPECT_EQ(r.left, m->box.cx);
      EXPECT_EQ(r.right, 300);
    }
    // The context menu always goes to the parent.
    EXPECT_EQ(SendMessageW(w, WM_CONTEXTMENU, (WPARAM)w, 0), 0);
    DestroyWindow(w);
  }
}

}  // namespace

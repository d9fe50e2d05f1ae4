// The level meter: messages, the level-to-pixel mapping and the bar length (against a python3
// model), holds on the virtual clock, the context menu, peak-box texts, the scale's ticks, the
// cached images and the window's mouse handling.
#include "ui/controls/qkmeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ui/modal_script.h"
#include "platform/ui/uitest.h"
#include "ui/controls/qkcontrols.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

struct MeterLog {
  std::vector<int> notifies;
  std::vector<std::u16string> help;
  std::vector<WPARAM> commands;
  int contextMenus = 0;
  int destroyOn = 0;  // a notification code on which the parent destroys the sending meter
} g_meter;

LRESULT CALLBACK MeterLogProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case WM_NOTIFY: {
      const NMHDR* hdr = reinterpret_cast<const NMHDR*>(l);
      g_meter.notifies.push_back((int)hdr->code);
      if ((int)hdr->code == MTN_MENUHELP) g_meter.help.push_back(reinterpret_cast<const QKMETERMENUHELP*>(l)->text);
      if (g_meter.destroyOn && (int)hdr->code == g_meter.destroyOn) DestroyWindow(hdr->hwndFrom);
      return 0;
    }
    case WM_COMMAND: g_meter.commands.push_back(w); return 0;
    case WM_CONTEXTMENU: ++g_meter.contextMenus; return 0;
    default: return DefWindowProcW(h, m, w, l);
  }
}

int MeterBits(float f) {
  int b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// A windowless meter of its own in a host window, drawn into a memory bitmap.
class MeterInstance {
 public:
  MeterInstance(HWND host, UINT style, RECT rect) : memory_(MeterInst_GetSize()), rect_(rect) {
    m = reinterpret_cast<tQKMETER*>(memory_.data());
    MeterInst_Init(m, style, &rect, host, 12);
    MeterInst_Move(m, &rect);
    dc_ = CreateCompatibleDC(nullptr);
    bits_ = CreateBitmap(rect.right + 10, rect.bottom + 10, 1, 32, nullptr);
    old_ = SelectObject(dc_, bits_);
  }
  ~MeterInstance() {
    MeterInst_Deinit(m);
    SelectObject(dc_, old_);
    DeleteObject(bits_);
    DeleteDC(dc_);
  }
  LRESULT Send(UINT msg, WPARAM wp = 0, LPARAM lp = 0) { return MeterInst_Message(m, msg, wp, lp); }
  void Draw(QKMETERBKPROC proc = nullptr, LPARAM context = 0) { MeterInst_Draw(m, dc_, proc, context); }
  DWORD Pixel(int x, int y) {
    DWORD p = 0;
    QkUi_ReadPixels(dc_, rect_.left + x, rect_.top + y, 1, 1, &p);
    return p;
  }
  // The meter's pixels, row by row.
  std::vector<DWORD> Pixels() {
    std::vector<DWORD> px((size_t)(rect_.right - rect_.left) * (rect_.bottom - rect_.top));
    QkUi_ReadPixels(dc_, rect_.left, rect_.top, rect_.right - rect_.left, rect_.bottom - rect_.top, px.data());
    return px;
  }
  tQKMETER* m;

 private:
  std::vector<BYTE> memory_;
  RECT rect_;
  HDC dc_;
  HBITMAP bits_;
  HGDIOBJ old_;
};

DWORD MeterRgb(COLORREF c) { return (DWORD)GetRValue(c) << 16 | (DWORD)GetGValue(c) << 8 | GetBValue(c); }

class Meter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
    inst_ = GetModuleHandleW(nullptr);
    ASSERT_TRUE(QkControls_Initialize(inst_, 1, nullptr));
    WNDCLASSW wc = {};
    wc.lpfnWndProc = MeterLogProc;
    wc.hInstance = inst_;
    wc.lpszClassName = u"QkMeterLog";
    ASSERT_TRUE(RegisterClassW(&wc));
    parent_ = CreateWindowExW(0, u"QkMeterLog", u"", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 600, 500, nullptr,
                              nullptr, inst_, nullptr);
    host_ = CreateWindowExW(0, u"QkMeterLog", u"", WS_CHILD | WS_VISIBLE, 0, 0, 400, 400, parent_, nullptr, inst_,
                            nullptr);
    ASSERT_NE(host_, nullptr);
    g_meter = MeterLog();
  }
  void TearDown() override {
    DestroyWindow(parent_);
    UnregisterClassW(u"QkMeterLog", inst_);
    EXPECT_TRUE(QkControls_Terminate(inst_, nullptr));
    QkUi_ResetState();
    QkPlat_SetClockMode("real");
  }
  HWND Make(DWORD style, int w, int h, int x = 420, int y = 10) {
    HWND m = CreateWindowExW(0, u"QkKrn_Meter_Class", u"", WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent_,
                             (HMENU)(INT_PTR)8, inst_, nullptr);
    QkUi_PumpIdle();
    return m;
  }
  HINSTANCE inst_ = nullptr;
  HWND parent_ = nullptr;
  HWND host_ = nullptr;
};

TEST_F(Meter, Messages) {
  WNDCLASSW wc;
  ASSERT_TRUE(GetClassInfoW(inst_, u"QkKrn_Meter_Class", &wc));
  EXPECT_EQ(wc.style, 0x400Bu);
  EXPECT_EQ(wc.cbWndExtra, 0);
  EXPECT_EQ(wc.hbrBackground, nullptr);
  EXPECT_EQ(MeterInst_GetSize(), 520);

  MeterInstance in(host_, MTS_VERTICAL | 0x30000, {0, 0, 20, 100});
  EXPECT_EQ(in.Send(MTM_GETSTYLE), MTS_VERTICAL);  // the low word only
  EXPECT_EQ(in.Send(MTM_SETSTYLE, MTS_LABELS | MTS_PEAKBOX, 1), MTS_VERTICAL | MTS_LABELS | MTS_PEAKBOX);
  EXPECT_EQ(in.Send(MTM_SETSTYLE, MTS_LABELS | MTS_VERTICAL, 0), MTS_PEAKBOX);
  EXPECT_FALSE(in.m->state & MTSTATE_VERTICAL);
  const struct {
    UINT msg;
    LPARAM value;
    LRESULT result;
  } cases[] = {{MTM_SETCHANNELS, 9, 6}, {MTM_SETCHANNELS, 0, 0}, {MTM_SETCHANNELS, -1, 6},
               {MTM_SETRANGE, 0, 1},    {MTM_SETRANGE, 1, 1},   {MTM_SETRANGE, -7, 1},
               {MTM_SETRANGE, 100, 100}};
  for (const auto& c : cases) EXPECT_EQ(in.Send(c.msg, 0, c.value), c.result) << c.msg << " " << c.value;
  EXPECT_EQ(in.Send(MTM_GETRANGE), 100);
  int range = 0;
  UINT isFloat = 7;
  EXPECT_EQ(in.Send(MTM_GETRANGE, (WPARAM)&isFloat, (LPARAM)&range), 0);
  EXPECT_EQ(range, 100);
  EXPECT_EQ(isFloat, 0u);
  in.Send(MTM_SETRANGE, MAKEWPARAM(0, 1), 32768);
  float floor = 0;
  in.Send(MTM_GETRANGE, (WPARAM)&isFloat, (LPARAM)&floor);
  EXPECT_EQ(isFloat, 1u);
  EXPECT_FLOAT_EQ(floor, 1.0f / 32768);
  in.Send(MTM_SETRANGE, 0, 32768);

  // Levels: above the maximum the level is held at it and the peak keeps the overload; a negative
  // level clears the channel.
  in.Send(MTM_SETCHANNELS, 0, 2);
  EXPECT_EQ(in.Send(MTM_SETLEVEL, 0, 40000), 32767);
  EXPECT_EQ(in.Send(MTM_GETPEAK), 40000);
  EXPECT_EQ(in.Send(MTM_SETLEVEL, 0, 100), 100);
  EXPECT_EQ(in.Send(MTM_GETPEAK), 40000);
  EXPECT_EQ(in.Send(MTM_SETLEVEL, 0, -1), 0);
  EXPECT_EQ(in.Send(MTM_GETPEAK), 0);
  const int values[3] = {500, 70, 9};
  EXPECT_EQ(in.Send(MTM_SETLEVEL, MAKEWPARAM(0, 3), (LPARAM)values), 2);
  int back[3] = {-1, -1, -1};
  EXPECT_EQ(in.Send(MTM_GETLEVEL, MAKEWPARAM(0, 3), (LPARAM)back), 2);
  EXPECT_EQ(back[1], 70);
  EXPECT_EQ(back[2], -1);
  EXPECT_EQ(in.Send(MTM_SETPEAK, 0, -5), 0);
  in.Send(MTM_RESETCLIP);
  EXPECT_EQ(in.Send(MTM_GETPEAK), 500);
  // The reduction meter's peak tracks the minimum and a negative level resets it to the maximum.
  in.Send(MTM_SETSTYLE, MTS_INVERTED, 1);
  in.Send(MTM_SETRANGE, 0, 32768);
  EXPECT_EQ(in.Send(MTM_GETPEAK), 32767);
  in.Send(MTM_SETLEVEL, 0, 900);
  in.Send(MTM_SETLEVEL, 0, 2000);
  EXPECT_EQ(in.Send(MTM_GETPEAK), 900);
  in.Send(MTM_SETLEVEL, 0, -3);
  EXPECT_EQ(in.Send(MTM_GETPEAK), 32767);

  EXPECT_EQ(in.Send(MTM_SETINACTIVE, 0, 1), 0);
  EXPECT_EQ(in.Send(MTM_SETINACTIVE, 0, 0), 1);
  in.Send(MTM_SETCLIPCOLORS, 0x123456, 0xFFFFFFFF);
  EXPECT_EQ(in.m->clipColour, 0x123456u);
  EXPECT_EQ(in.m->clipTextColour, 0x00FFFFFFu);
  EXPECT_EQ(in.Send(0x622), 0);
  // A host picture behind the meter: the caches go and the background is the host's.
  in.m->state &= ~MTSTATE_HOSTBACK;
  in.Draw();
  ASSERT_NE(in.m->barStrip, nullptr);
  BITMAPINFO picture = {};
  POINT origin = {3, 4};
  MeterInst_SetSkinDib(in.m, &picture, &origin);
  EXPECT_EQ(in.m->barStrip, nullptr);
  EXPECT_TRUE(in.m->state & MTSTATE_HOSTBACK);
  EXPECT_EQ(in.m->skinOrigin.y, 4);
  MeterInst_SetSkinDib(in.m, nullptr, nullptr);
  EXPECT_FALSE(in.m->state & MTSTATE_HOSTBACK);
  EXPECT_EQ(in.m->skinDib, nullptr);
}

TEST_F(Meter, LabelFormatsAreCheckedBeforeUse) {
  MeterInstance in(host_, MTS_VERTICAL, {0, 0, 20, 100});
  const struct {
    const char16_t* given;
    const char16_t* kept;
  } cases[] = {{u"$.2f dB", u"$.2f dB"},        {u"%5.1e", u"%5.1e"},        {u"100%% $g", u"100%% $g"},
               {u"%s", u"$.1f"},                {u"%.1f%.1f", u"$.1f"},      {u"%n", u"$.1f"},
               {u"no number", u"$.1f"},         {u"$(Name) %f", u"$.1f"},    {u"%d", u"$.1f"},
               {u"abcdefghijklm%.1f", u"$.1f"}, {u"abcdefghij%.1fXYZ", u"abcdefghij%.1fX"}};
  for (const auto& c : cases) {
    in.Send(MTM_SETFORMAT, 0, (LPARAM)c.given);
    WCHAR out[16];
    EXPECT_EQ(in.Send(MTM_GETFORMAT, 16, (LPARAM)out), 16);
    EXPECT_EQ(std::u16string(out), std::u16string(c.kept));
  }
  WCHAR small[4];
  in.Send(MTM_GETFORMAT, 4, (LPARAM)small);
  EXPECT_EQ(std::u16string(small), u"abc");
}

TEST_F(Meter, LevelToPixelAndBarLength) {
  MeterInstance in(host_, MTS_VERTICAL, {0, 0, 20, 300});
  auto pixel = [&](int level) {
    in.Send(MTM_SETLEVEL, 0, level);
    in.Draw();
    return in.m->channel[0].levelPixel;
  };
  in.Draw();
  ASSERT_EQ(in.m->barLength, 300);
  EXPECT_EQ(pixel(0), 0);
  EXPECT_EQ(pixel(1), 3);  // a visible sliver where the formula gives the floor's 2
  EXPECT_EQ(pixel(32767), 300);
  EXPECT_EQ(pixel(3277), 300 - (int)std::trunc(std::log10(3277 / 32768.0) / std::log10(1 / 32768.0) * 300 + 0.45));
  in.Send(MTM_SETRANGE, MAKEWPARAM(0, 1), 32768);
  EXPECT_EQ(pixel(MeterBits(1.0f / 32768)), 2);
  EXPECT_EQ(pixel(MeterBits(1.0f)), 300);
  EXPECT_EQ(pixel(MeterBits(1e-6f)), 0);
  EXPECT_EQ(pixel(MeterBits(-0.5f)), 0);
  in.Send(MTM_SETSTYLE, MTS_LINEAR, 1);
  EXPECT_EQ(pixel(MeterBits(0.25f)), 75);
  in.Send(MTM_SETRANGE, 0, 1000);
  EXPECT_EQ(pixel(333), 99);

  // Under a display range the scale is stretched so that its top shows the span down to 1/D.
  const auto script = std::filesystem::path(__FILE__).parent_path() / "meter_reference.py";
  FILE* f = popen(("/usr/bin/python3 -I -S '" + script.string() + "'").c_str(), "r");
  ASSERT_NE(f, nullptr);
  int v, range, zoom, linear, length, cases = 0;
  while (std::fscanf(f, "%d %d %d %d %d", &v, &range, &zoom, &linear, &length) == 5) {
    MeterInstance m(host_, MTS_VERTICAL | (linear ? MTS_LINEAR : 0), {0, 0, 10, v});
    m.Send(MTM_SETRANGE, 0, range);
    m.Send(MTM_SETZOOM, 0, zoom);
    m.Draw();
    ASSERT_EQ(m.m->barLength, length) << v << " " << range << " " << zoom << " " << linear;
    if (zoom && !linear) {
      // The display floor 1/D sits at the meter's lower end, give or take the pixels that the
      // stretch magnifies.
      m.Send(MTM_SETRANGE, MAKEWPARAM(0, 1), range);
      m.Send(MTM_SETLEVEL, 0, MeterBits(1.0f / zoom));
      m.Draw();
      EXPECT_NEAR(m.m->channel[0].levelPixel, length - v, length / v + 1) << v << " " << range << " " << zoom;
    }
    ++cases;
  }
  EXPECT_EQ(pclose(f), 0);
  EXPECT_EQ(cases, 180) << "python3 runs meter_reference.py";
  // A display range of 1, or of the range or more, shows the full span.
  for (int bad : {1, 32768, 40000}) {
    MeterInstance m(host_, MTS_VERTICAL, {0, 0, 10, 100});
    m.Send(MTM_SETZOOM, 0, bad);
    m.Draw();
    EXPECT_EQ(m.m->barLength, 100) << bad;
  }
}

TEST_F(Meter, HoldsLastSevenHundredMilliseconds) {
  MeterInstance in(host_, MTS_VERTICAL | MTS_HOLDPEAKS | MTS_HOLDVALLEYS, {0, 0, 20, 300});
  in.Send(MTM_SETLEVEL, 0, 20000);
  in.Draw();
  const int high = in.m->channel[0].levelPixel;
  in.Send(MTM_SETLEVEL, 0, 300);
  QkUi_Advance(100);
  in.Draw();
  const QKMETERCHANNEL& c = in.m->channel[0];
  EXPECT_EQ(c.holdMaxPixel, high);
  const int low = c.levelPixel;
  ASSERT_LT(low, high);
  QkUi_Advance(600);
  in.Draw();
  EXPECT_EQ(c.holdMaxPixel, high);  // 700 ms after the level last reached the held value
  QkUi_Advance(1);
  in.Draw();
  EXPECT_EQ(c.holdMaxPixel, low);
  // The valley marker mirrors it.
  in.Send(MTM_SETLEVEL, 0, 30000);
  QkUi_Advance(100);
  in.Draw();
  EXPECT_EQ(c.holdMinPixel, low);
  QkUi_Advance(701);
  in.Draw();
  EXPECT_EQ(c.holdMinPixel, c.levelPixel);
  // The marker is drawn from the lit image: one row of the bar's colour above the level.
  in.Send(MTM_SETLEVEL, 0, 300);
  QkUi_Advance(50);
  in.Draw();
  EXPECT_NE(in.Pixel(10, 300 - c.holdMaxPixel), in.Pixel(10, 300 - c.holdMaxPixel - 3));
}

TEST_F(Meter, HoldsAgeAcrossTheTickCounterWrap) {
  QkPlat_AdvanceClock((ULONGLONG)(0xFFFFFFFFu - GetTickCount() - 300) * 10000);  // 300 ms before the wrap
  MeterInstance in(host_, MTS_VERTICAL | MTS_HOLDPEAKS, {0, 0, 20, 300});
  in.Send(MTM_SETLEVEL, 0, 20000);
  in.Draw();
  const int high = in.m->channel[0].levelPixel;
  in.Send(MTM_SETLEVEL, 0, 300);
  for (DWORD ms : {100, 400, 199}) {  // before the wrap, past it, 699 ms in all
    QkUi_Advance(ms);
    in.Draw();
    EXPECT_EQ(in.m->channel[0].holdMaxPixel, high) << ms;
  }
  QkUi_Advance(2);
  in.Draw();
  EXPECT_NE(in.m->channel[0].holdMaxPixel, high);
}

HMENU g_meterPopup = nullptr;
BOOL MeterKeepPopup(tQKMETER*, HMENU* popup, LPARAM) {
  g_meterPopup = *popup;
  return FALSE;
}

bool MeterMenuOpen() {
  HWND menu = FindWindowW(u"#32768", nullptr);
  return menu && IsWindowVisible(menu);
}

// Clicks the item of the command in the open menu.
bool MeterChoose(UINT command) {
  for (int i = 0; i < GetMenuItemCount(g_meterPopup); ++i) {
    if (GetMenuItemID(g_meterPopup, i) != command) continue;
    RECT rc;
    if (!GetMenuItemRect(nullptr, g_meterPopup, (UINT)i, &rc)) return false;
    QkUi_MouseMove((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
    QkUi_Button(VK_LBUTTON, TRUE);
    QkUi_Button(VK_LBUTTON, FALSE);
    return true;
  }
  return false;
}

TEST_F(Meter, ContextMenuOffersTheRangesThatFit) {
  MeterInstance in(host_, MTS_VERTICAL | MTS_MENU | MTS_HOLDPEAKS, {10, 10, 30, 210});
  std::vector<UINT> items;
  bool checked90 = false, checkedPeaks = false, checkedLabels = true;
  ModalScript script;
  script.Step(MeterMenuOpen, [&] {
    for (int i = 0; i < GetMenuItemCount(g_meterPopup); ++i) items.push_back(GetMenuItemID(g_meterPopup, i));
    checked90 = GetMenuState(g_meterPopup, 40006, MF_BYCOMMAND) & MF_CHECKED;
    checkedPeaks = GetMenuState(g_meterPopup, 40012, MF_BYCOMMAND) & MF_CHECKED;
    checkedLabels = GetMenuState(g_meterPopup, 40010, MF_BYCOMMAND) & MF_CHECKED;
    return MeterChoose(40006);
  });
  EXPECT_EQ(MeterInst_ContextMenu(in.m, host_, MAKELPARAM(15, 100), MeterKeepPopup, 1), 0);
  // No reset item without peak boxes, no -120 and -138 dB at the range 32768, -90 dB checked.
  EXPECT_EQ(items, (std::vector<UINT>{40001, 40002, 40003, 40004, 40005, 40006, 0, 40010, 40012, 40013}));
  EXPECT_TRUE(checked90);
  EXPECT_TRUE(checkedPeaks);
  EXPECT_FALSE(checkedLabels);
  // Choosing -90 dB keeps the full span and still tells the parent.
  EXPECT_EQ(in.Send(MTM_GETZOOM), 0);
  EXPECT_EQ(g_meter.notifies, (std::vector<int>{MTN_DISPLAYRANGE}));
  // -24 dB: the display range becomes 16 and the caches go.
  in.Draw();
  ASSERT_NE(in.m->barStrip, nullptr);
  script.Step(MeterMenuOpen, [] { return MeterChoose(40002); });
  EXPECT_EQ(MeterInst_ContextMenu(in.m, host_, MAKELPARAM(15, 100), MeterKeepPopup, 1), 0);
  EXPECT_EQ(in.Send(MTM_GETZOOM), 16);
  EXPECT_EQ(in.m->barStrip, nullptr);
  // Outside the meter, or for another window, no menu.
  EXPECT_EQ(MeterInst_ContextMenu(in.m, host_, MAKELPARAM(100, 100), MeterKeepPopup, 1), 0);
  EXPECT_EQ(MeterInst_ContextMenu(in.m, parent_, MAKELPARAM(15, 100), MeterKeepPopup, 1), 0);
  // Commands the meter does not know go to its owner; the instance answers 1 when the owner did not
  // take them.
  EXPECT_EQ(in.Send(WM_COMMAND, 555), 0);
  EXPECT_EQ(g_meter.commands, (std::vector<WPARAM>{555}));
  EXPECT_EQ(in.Send(WM_COMMAND, QKMETER_CMD_LABELS), 0);
  EXPECT_TRUE(in.m->style & MTS_LABELS);
}

// A parent that destroys the meter when told of the range chosen from its menu: the meter's
// command handling ends there (the range change dropped its caches after the notification).
TEST_F(Meter, ParentMayDestroyTheMeterFromTheRangeNotification) {
  HWND w = Make(MTS_VERTICAL | MTS_MENU, 40, 200);
  ASSERT_NE(w, nullptr);
  auto* m = reinterpret_cast<tQKMETER*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  g_meter.destroyOn = MTN_DISPLAYRANGE;
  ModalScript script;
  script.Step(MeterMenuOpen, [] { return MeterChoose(40002); });
  EXPECT_EQ(MeterInst_ContextMenu(m, w, MAKELPARAM(20, 100), MeterKeepPopup, 1), 0);
  EXPECT_FALSE(IsWindow(w));
  ASSERT_FALSE(g_meter.notifies.empty());
  EXPECT_EQ(g_meter.notifies.back(), MTN_DISPLAYRANGE);
  g_meter.destroyOn = 0;
}

TEST_F(Meter, WindowMenuHelpAndMouse) {
  HWND w = Make(MTS_VERTICAL | MTS_PEAKBOX | MTS_PEAKTEXT, 40, 200);
  ASSERT_NE(w, nullptr);
  auto* m = reinterpret_cast<tQKMETER*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  EXPECT_EQ(SendMessageW(w, WM_GETDLGCODE, 0, 0), DLGC_STATIC);
  // Transparent to the mouse except over the peak boxes.
  POINT top = {20, 2}, middle = {20, 100};
  ClientToScreen(w, &top);
  ClientToScreen(w, &middle);
  EXPECT_EQ(SendMessageW(w, WM_NCHITTEST, 0, MAKELPARAM(top.x, top.y)), HTCLIENT);
  EXPECT_EQ(SendMessageW(w, WM_NCHITTEST, 0, MAKELPARAM(middle.x, middle.y)), HTTRANSPARENT);
  // A click on a box resets its clip.
  SendMessageW(w, MTM_SETLEVEL, 0, 40000);
  SendMessageW(w, MTM_SETLEVEL, 0, 100);
  EXPECT_EQ(SendMessageW(w, MTM_GETPEAK, 0, 0), 40000);
  ASSERT_TRUE(QkUi_Click(w, 20, 2, VK_LBUTTON));
  EXPECT_EQ(SendMessageW(w, MTM_GETPEAK, 0, 0), 100);
  // Without the menu style the context menu goes to the parent; with it, selection help follows.
  SendMessageW(w, WM_CONTEXTMENU, (WPARAM)w, MAKELPARAM(top.x, top.y));
  EXPECT_EQ(g_meter.contextMenus, 1);
  SendMessageW(w, MTM_SETSTYLE, MTS_MENU, 1);
  EXPECT_EQ(SendMessageW(w, WM_NCHITTEST, 0, MAKELPARAM(middle.x, middle.y)), HTCLIENT);
  SendMessageW(w, WM_MENUSELECT, MAKEWPARAM(40001, MF_HILITE), 1);
  SendMessageW(w, WM_MENUSELECT, MAKEWPARAM(40001, 0xFFFF), 0);
  SendMessageW(w, WM_MENUSELECT, MAKEWPARAM(45711, MF_POPUP), 1);
  ASSERT_EQ(g_meter.help.size(), 3u);
  EXPECT_EQ(g_meter.help[0], u"-Inf.");  // the kernel string of that id
  EXPECT_EQ(g_meter.help[1], u"");
  EXPECT_EQ(g_meter.help[2], u"");
  // The window paints through the same draw as an instance.
  SendMessageW(w, MTM_SETLEVEL, 0, 32767);
  HBITMAP shot = QkUi_Snapshot(w);
  EXPECT_NE(m->barStrip, nullptr);
  DeleteObject(shot);
}

TEST_F(Meter, PeakBoxTexts) {
  MeterInstance in(host_, MTS_VERTICAL | MTS_PEAKBOX | MTS_PEAKTEXT, {0, 0, 60, 200});
  in.Draw();
  auto text = [&](int peak, bool* clip = nullptr) {
    WCHAR t[11];
    const bool c = qk::MeterPeakBoxText(in.m, peak, t);
    if (clip) *clip = c;
    return std::u16string(t);
  };
  bool clip = false;
  EXPECT_EQ(text(40000, &clip), u"Clip");
  EXPECT_TRUE(clip);
  const int at = (int)std::lround(std::pow(10.0, -12.34 / 20) * 32768);
  EXPECT_EQ(text(at), u"-12.3");
  EXPECT_EQ(text(0), u"");
  // Float mode: the amount over full scale, or "+Inf.", unless the meter is told to say "Clip".
  in.Send(MTM_SETRANGE, MAKEWPARAM(0, 1), 32768);
  in.Draw();
  EXPECT_EQ(text(MeterBits(2.0f)), u"6.0");
  EXPECT_EQ(text(MeterBits(INFINITY)), u"+Inf.");
  in.Send(MTM_SHOWOVERAMOUNT, 0);
  EXPECT_EQ(text(MeterBits(2.0f)), u"Clip");
  // A reduction meter shows the distance below full scale.
  in.Send(MTM_SETSTYLE, MTS_INVERTED, 1);
  in.Draw();
  EXPECT_EQ(text(MeterBits((float)std::pow(10.0, -12.34 / 20))), u"12.3");
  EXPECT_EQ(text(MeterBits(1e-7f)), u"-Inf.");
  // A number wider than the box loses its last two characters when trimming is allowed.
  MeterInstance narrow(host_, MTS_VERTICAL | MTS_PEAKBOX | MTS_PEAKTEXT | MTS_WIDEBOX, {0, 0, 16, 200});
  narrow.Draw();
  WCHAR t[11];
  qk::MeterPeakBoxText(narrow.m, at, t);
  EXPECT_EQ(std::u16string(t), u"-12");
  narrow.Send(MTM_SETFORMAT, 0, (LPARAM)u"$.1f");  // trimming not allowed
  qk::MeterPeakBoxText(narrow.m, at, t);
  EXPECT_EQ(std::u16string(t), u"-12.3");
  // The clip box is filled with the clip colour.
  in.Send(MTM_SETSTYLE, MTS_INVERTED, 0);
  in.Send(MTM_SETRANGE, 0, 32768);
  in.Send(MTM_SETLEVEL, 0, 40000);
  in.Draw();
  EXPECT_EQ(in.Pixel(1, 1), 0xFF0000u);
}

TEST_F(Meter, ScaleTicksEveryThreeDecibelsOnThreeHundredPixels) {
  MeterInstance in(host_, MTS_VERTICAL | MTS_LABELS, {0, 0, 40, 300});
  in.Send(MTM_SETSCALECOLORS, RGB(255, 0, 0), RGB(0, 0, 255));
  in.Draw();  // level 0: the whole bar from the unlit image, its ticks in the second colour
  const std::vector<DWORD> px = in.Pixels();
  std::vector<int> rows;
  for (int y = 0; y < 300; ++y)
    if (px[y * 40 + 40 - 3] == 0x0000FFu) rows.push_back(y);
  ASSERT_EQ(rows.size(), 29u);  // 3 dB to 87 dB
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_GE(rows[i] - rows[i - 1], 9);
    EXPECT_LE(rows[i] - rows[i - 1], 11);
  }
  // Labelled ticks are two pixels long; some numbers stand beside them.
  int longTicks = 0, ink = 0;
  for (int y : rows) longTicks += px[y * 40 + 40 - 4] == 0x0000FFu;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 30; ++x) ink += px[y * 40 + x] != MeterRgb(QkGetUIColor(12));
  EXPECT_GT(longTicks, 3);
  EXPECT_GT(ink, 50);
  // At full level the ticks take the first colour, over the shading.
  in.Send(MTM_SETLEVEL, 0, 32767);
  in.Draw();
  EXPECT_EQ(in.Pixel(40 - 3, rows[5]), 0xFF0000u);
}

TEST_F(Meter, BarShadingAndCaches) {
  MeterInstance in(host_, MTS_VERTICAL, {0, 0, 20, 200});
  in.Send(MTM_SETLEVEL, 0, 32767);
  in.Draw();
  // Full scale red at the top, green at the bottom; the black line at the level's top.
  EXPECT_EQ(in.Pixel(10, 0), 0x000000u);
  const DWORD red = in.Pixel(10, 1);
  EXPECT_GE(red >> 16, 0xF0u);
  EXPECT_LT((red >> 8) & 0xFF, 0x40u);
  EXPECT_EQ(in.Pixel(10, 199), 0x00FF55u);
  in.Send(MTM_SETLEVEL, 0, 0);
  in.Draw();
  EXPECT_EQ(in.Pixel(10, 100), MeterRgb(QkGetUIColor(12)));
  // The caches stay through level, colour and table messages; size, range, zoom, channels and
  // style changes discard them.
  const HBITMAP strip = in.m->barStrip;
  const QKMETERCOLOR table[2] = {{1.0f, RGB(1, 2, 3), 0}, {0.0f, RGB(4, 5, 6), 0}};
  in.Send(MTM_SETLEVEL, 0, 77);
  in.Send(MTM_SETSCALECOLORS, 1, 2);
  in.Send(MTM_SETTABLE, MAKEWPARAM(1, 2), (LPARAM)table);
  in.Draw();
  EXPECT_EQ(in.m->barStrip, strip);
  for (UINT msg : {MTM_SETZOOM, MTM_SETCHANNELS, MTM_SETRANGE, MTM_RESETHOLD}) {
    in.Send(msg, 0, msg == MTM_SETZOOM ? 4 : 2);
    EXPECT_EQ(in.m->barStrip, nullptr) << msg;
    in.Draw();
  }
  in.Send(MTM_SETSTYLE, MTS_HOLDPEAKS, 1);
  EXPECT_EQ(in.m->barStrip, nullptr);
  in.Draw();
  const RECT bigger = {0, 0, 20, 250};
  MeterInst_Move(in.m, &bigger);
  EXPECT_EQ(in.m->barStrip, nullptr);
  // A bar strip that cannot be made: the rectangle goes blue and nothing else is drawn.
  QkUi_FailNext(QKUI_FAIL_ALLOC);
  in.Draw();
  EXPECT_EQ(in.Pixel(10, 100), 0x0000FFu);
  in.Draw();
  EXPECT_NE(in.Pixel(10, 100), 0x0000FFu);
}

BOOL MeterPaintBack(void*, HDC dc, RECT* r, UINT flags, LPARAM colour) {
  EXPECT_EQ(flags, 1u);
  HBRUSH b = CreateSolidBrush((COLORREF)colour);
  FillRect(dc, r, b);
  DeleteObject(b);
  return TRUE;
}

TEST_F(Meter, ScaleLayoutBetweenChannelsAndTheHostBackground) {
  MeterInstance in(host_, MTS_VERTICAL | MTS_SCALE | MTS_LABELS | MTS_PEAKBOX | MTS_PEAKTEXT, {0, 0, 120, 300});
  in.Send(MTM_SETCHANNELS, 0, 2);
  in.Draw(MeterPaintBack, RGB(0, 128, 0));
  const tQKMETER* m = in.m;
  ASSERT_NE(m->scaleBitmap, nullptr);
  ASSERT_NE(m->probe, nullptr);
  // The channels' rectangles: the pitch apart, the first one offset to centre the pair.
  RECT a = {}, b = {};
  in.Send(MTM_GETRECT, MAKEWPARAM(2, 0), (LPARAM)&a);
  in.Send(MTM_GETRECT, MAKEWPARAM(2, 1), (LPARAM)&b);
  EXPECT_EQ(b.left - a.left, m->pitch);
  EXPECT_EQ(a.right - a.left, m->strip.cx);
  EXPECT_EQ(a.top, m->box.cy);
  EXPECT_NEAR(a.left, 120 - b.right, 1 + 2 * (m->boxInset > 0 ? m->boxInset : 0));
  // The margin left of the first channel shows the host's background.
  if (a.left > 0) { EXPECT_EQ(in.Pixel(0, 150), 0x008000u); }
  // A background that changes under the meter makes the next draw rebuild everything.
  const HBITMAP strip = m->barStrip;
  in.Draw(MeterPaintBack, RGB(0, 128, 0));
  EXPECT_EQ(m->barStrip, strip);
  in.Draw(MeterPaintBack, RGB(128, 0, 0));
  EXPECT_NE(m->probeColour, 0x008000u);
  EXPECT_EQ(m->probeColour, (COLORREF)RGB(128, 0, 0));
  // The smallest thickness widens a thinner meter.
  const LRESULT least = in.Send(MTM_GETTHICKNESS);
  const RECT thin = {0, 0, 5, 300};
  MeterInst_Move(in.m, &thin);
  EXPECT_EQ(in.m->rect.right, least);
}

}  // namespace

// A parent window for the slider controls (fader, trackbar, knob) that records what they send:
// scroll messages and -104 reports, WM_COMMAND codes, other notifications, and answers
// WM_CTLCOLORSTATIC and custom drawing as a test asks.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/ui/uitest.h"
#include "ui/controls/qkcontrols.h"
#include "ui/controls/qkposctl.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace slidertest {

struct Scroll {
  int code;
  int value;  // WM_H/VSCROLL: the high word (signed); -104: the first position
  DWORD mask;
  std::array<int, 2> positions;
  UINT message;  // WM_HSCROLL, WM_VSCROLL or WM_NOTIFY
};

struct ParentLog {
  std::vector<Scroll> scrolls;
  std::vector<WPARAM> commands;
  std::vector<int> notes;  // WM_NOTIFY codes other than -104 and custom drawing
  std::vector<QKNMKEY> keys;
  std::vector<QKNMJOYSTICK> joys;
  std::vector<QKSLIDERCUSTOMDRAW> draws;
  std::vector<UINT> scrollChannels;
  std::vector<std::pair<UINT, float>> knobChanges;  // -109: reason and position
  int contextMenus = 0;
  // The parent destroys the sender on this message (WM_H/VSCROLL, WM_COMMAND or WM_NOTIFY) with
  // this code (the scroll code, the command code, the notification code; of -104 the scroll code,
  // of -109 the reason), and counts what the destroyed control sends afterwards.
  UINT destroyOnMessage = 0;
  int destroyOnCode = 0;
  HWND destroyed = nullptr;
  int sentAfterDestroy = 0;
  LRESULT customDrawAnswer = 0;
  HBRUSH background = nullptr;  // answer to WM_CTLCOLORSTATIC
  std::vector<int> Codes() const {
    std::vector<int> c;
    for (const auto& s : scrolls) c.push_back(s.code);
    return c;
  }
  std::vector<int> CommandCodes() const {
    std::vector<int> c;
    for (WPARAM w : commands) c.push_back(HIWORD(w));
    return c;
  }
};

inline ParentLog& Log() {
  static ParentLog log;
  return log;
}

// Destroys the sender when the message and code are the ones the test asked for.
inline void DestroySenderOn(UINT m, int code, HWND sender) {
  ParentLog& log = Log();
  if (log.destroyed && sender == log.destroyed) ++log.sentAfterDestroy;
  if (!log.destroyOnMessage || m != log.destroyOnMessage || code != log.destroyOnCode) return;
  log.destroyOnMessage = 0;
  DestroyWindow(sender);  // what the control sends while it is destroyed (losing the focus) is not counted
  log.destroyed = sender;
}

inline LRESULT CALLBACK SliderParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  ParentLog& log = Log();
  switch (m) {
    case WM_HSCROLL:
    case WM_VSCROLL:
      log.scrolls.push_back({LOWORD(w), (short)HIWORD(w), 0, {0, 0}, m});
      DestroySenderOn(m, LOWORD(w), (HWND)l);
      return 0;
    case WM_COMMAND:
      log.commands.push_back(w);
      DestroySenderOn(m, HIWORD(w), (HWND)l);
      return 0;
    case WM_CONTEXTMENU: ++log.contextMenus; return 0;
    case WM_CTLCOLORSTATIC:
      if (log.background) return (LRESULT)log.background;
      break;
    case WM_NOTIFY: {
      const NMHDR* hdr = reinterpret_cast<const NMHDR*>(l);
      const int code = (int)hdr->code;
      if (code == QKN_SCROLL) {
        const auto* s = reinterpret_cast<const QKNMSCROLL*>(l);
        std::array<int, 2> p = {s->positions[0], s->channels > 1 ? s->positions[1] : 0};
        log.scrolls.push_back({s->code, p[0], s->mask, p, m});
        log.scrollChannels.push_back(s->channels);
        DestroySenderOn(m, s->code, hdr->hwndFrom);
        return 0;
      }
      if (code == (int)NM_CUSTOMDRAW) {
        log.draws.push_back(*reinterpret_cast<const QKSLIDERCUSTOMDRAW*>(l));
        DestroySenderOn(m, code, hdr->hwndFrom);
        return log.customDrawAnswer;
      }
      if (code == -109) {
        UINT reason;
        float position;
        std::memcpy(&reason, reinterpret_cast<const BYTE*>(l) + 32, 4);
        std::memcpy(&position, reinterpret_cast<const BYTE*>(l) + 36, 4);
        log.knobChanges.push_back({reason, position});
        DestroySenderOn(m, (int)reason, hdr->hwndFrom);
        return 0;
      }
      if (code == QKN_KEYDOWN) log.keys.push_back(*reinterpret_cast<const QKNMKEY*>(l));
      if (code == QKN_JOYSTICK) log.joys.push_back(*reinterpret_cast<const QKNMJOYSTICK*>(l));
      log.notes.push_back(code);
      DestroySenderOn(m, code, hdr->hwndFrom);
      return 0;
    }
    default: break;
  }
  return DefWindowProcW(h, m, w, l);
}

class SliderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = GetModuleHandleW(nullptr);
    ASSERT_TRUE(QkControls_Initialize(inst_, 1, nullptr));
    WNDCLASSW wc = {};
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = SliderParentProc;
    wc.hInstance = inst_;
    wc.lpszClassName = u"QkSliderParent";
    ASSERT_TRUE(RegisterClassW(&wc));
    parent_ = CreateWindowExW(0, u"QkSliderParent", u"", WS_POPUP | WS_VISIBLE, 100, 50, 400, 300, nullptr, nullptr,
                              inst_, nullptr);
    ASSERT_NE(parent_, nullptr);
    Log() = ParentLog();
  }
  void TearDown() override {
    DestroyWindow(parent_);
    UnregisterClassW(u"QkSliderParent", inst_);
    QkControls_Terminate(inst_, nullptr);
    QkUi_ResetState();
    Log() = ParentLog();
  }
  HWND Make(LPCWSTR cls, DWORD style, int x, int y, int w, int h, int id = 7) {
    HWND c = CreateWindowExW(0, cls, u"", WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent_, (HMENU)(INT_PTR)id,
                             inst_, nullptr);
    QkUi_PumpIdle();
    return c;
  }
  // Pixels of a window as it stands on the screen (0x00RRGGBB, rows from the top).
  static std::vector<DWORD> Pixels(HWND hwnd, int w, int h) {
    HBITMAP shot = QkUi_Snapshot(hwnd);
    std::vector<DWORD> px((size_t)w * h);
    EXPECT_TRUE(QkUi_ReadPixels(shot, 0, 0, w, h, px.data()));
    DeleteObject(shot);
    return px;
  }
  static void Key(UINT vk) {
    QkUi_Key(vk, TRUE);
    QkUi_PumpIdle();
    QkUi_Key(vk, FALSE);
    QkUi_PumpIdle();
  }
  static void Hold(UINT vk, bool down) {
    QkUi_Key(vk, down);
    QkUi_PumpIdle();
  }
  // Moves the pointer to client coordinates of a window, or presses and releases buttons there.
  static void MoveTo(HWND hwnd, int x, int y) {
    POINT p = {x, y};
    ClientToScreen(hwnd, &p);
    QkUi_MouseMove(p.x, p.y);
    QkUi_PumpIdle();
  }
  static void Press(UINT vk, bool down) {
    QkUi_Button(vk, down);
    QkUi_PumpIdle();
  }
  static POINT Cursor(HWND hwnd) {
    POINT p;
    GetCursorPos(&p);
    ScreenToClient(hwnd, &p);
    return p;
  }
  HINSTANCE inst_ = nullptr;
  HWND parent_ = nullptr;
};

inline DWORD SliderRgb(COLORREF c) { return (DWORD)GetRValue(c) << 16 | (DWORD)GetGValue(c) << 8 | GetBValue(c); }

// An effect object that records the parameters it is given.
struct FakeEffect : IDirectInputEffect {
  std::vector<DIEFFECT> effects;
  std::vector<std::array<DICONDITION, 2>> conditions;
  std::vector<DWORD> flags;
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 1; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(Initialize)(HINSTANCE, DWORD, REFGUID) override { return S_OK; }
  STDMETHOD(GetEffectGuid)(GUID*) override { return S_OK; }
  STDMETHOD(GetParameters)(LPDIEFFECT, DWORD) override { return S_OK; }
  STDMETHOD(SetParameters)(LPCDIEFFECT e, DWORD f) override {
    effects.push_back(*e);
    std::array<DICONDITION, 2> c = {};
    if (e->lpvTypeSpecificParams && e->cbTypeSpecificParams == sizeof c)
      std::memcpy(c.data(), e->lpvTypeSpecificParams, sizeof c);
    conditions.push_back(c);
    flags.push_back(f);
    return S_OK;
  }
  STDMETHOD(Start)(DWORD, DWORD) override { return S_OK; }
  STDMETHOD(Stop)() override { return S_OK; }
  STDMETHOD(GetEffectStatus)(DWORD*) override { return S_OK; }
  STDMETHOD(Download)() override { return S_OK; }
  STDMETHOD(Unload)() override { return S_OK; }
  STDMETHOD(Escape)(DIEFFESCAPE*) override { return S_OK; }
};

// A host's joystick record with a mapping of 3 banks.
struct FakeJoystick {
  QKJOYHOST host = {};
  QKJOYMAP map[3 * 32] = {};
  FakeEffect effect;
  FakeJoystick() {
    host.effect = &effect;
    host.banks = 3;
    host.map = map;
    LONG* axes = &host.state.lX;
    for (int i = 0; i < 8; ++i) axes[i] = 32768;
  }
};

}  // namespace slidertest

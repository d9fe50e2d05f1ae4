// Helpers of the editor controls' tests: a top-level parent at the screen's origin that records the
// messages the editors post or send to it, scripted mouse and key input on the virtual clock, and
// pixel reads of a window.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/qkapi.h"
#include "platform/ui/uitest.h"

namespace edtest {

struct Message {
  UINT msg;
  WPARAM wp;
  LPARAM lp;
  UINT code;  // WM_NOTIFY: the code of the record (which lives only during the send)
};

// What the parent received; `answer` may answer a message instead of the default processing.
struct ParentLog {
  std::vector<Message> messages;
  std::function<bool(UINT, WPARAM, LPARAM, LRESULT*)> answer;
};

inline ParentLog& Log() {
  static ParentLog log;
  return log;
}

inline LRESULT CALLBACK EditorParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  const bool interesting = m >= WM_USER || m == WM_NEXTDLGCTL || m == WM_KEYDOWN || m == WM_NOTIFY || m == WM_COMMAND;
  if (interesting) Log().messages.push_back(Message{m, w, l, m == WM_NOTIFY ? reinterpret_cast<NMHDR*>(l)->code : 0});
  LRESULT r = 0;
  if (Log().answer && Log().answer(m, w, l, &r)) return r;
  return DefWindowProcW(h, m, w, l);
}

constexpr ULONGLONG kMillisecond = 10000;

// The parent window and the input helpers; a test makes its editor as a child of parent().
class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
    inst_ = GetModuleHandleW(nullptr);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = EditorParentProc;
    wc.hInstance = inst_;
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = u"QkEditorTestParent";
    RegisterClassW(&wc);
    parent_ = CreateWindowExW(0, u"QkEditorTestParent", u"", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 600, 400,
                              nullptr, nullptr, inst_, nullptr);
    ASSERT_NE(parent_, nullptr);
    Log().messages.clear();
    Log().answer = nullptr;
    QkUi_TakeBeeps(nullptr);
  }
  void TearDown() override {
    DestroyWindow(parent_);
    UnregisterClassW(u"QkEditorTestParent", inst_);
    Log().answer = nullptr;
    QkUi_ResetState();
    QkPlat_SetClockMode("real");
  }

  // Mouse input at client coordinates of `target` (the editor under test unless given).
  POINT ScreenPoint(int x, int y) const {
    POINT p = {x, y};
    ClientToScreen(target_, &p);
    return p;
  }
  void MoveTo(int x, int y) {
    const POINT p = ScreenPoint(x, y);
    QkUi_MouseMove(p.x, p.y);
    QkUi_PumpIdle();
  }
  void Press(int x, int y, UINT vk = VK_LBUTTON) {
    MoveTo(x, y);
    QkUi_Button(vk, TRUE);
    QkUi_PumpIdle();
  }
  void Release(int x, int y, UINT vk = VK_LBUTTON) {
    MoveTo(x, y);
    QkUi_Button(vk, FALSE);
    QkUi_PumpIdle();
  }
  // A click, then time enough that the next one is not a double click.
  void Click(int x, int y, UINT vk = VK_LBUTTON) {
    Press(x, y, vk);
    Release(x, y, vk);
    Later();
  }
  void DoubleClick(int x, int y, UINT vk = VK_LBUTTON) {
    Press(x, y, vk);
    Release(x, y, vk);
    Press(x, y, vk);
    Release(x, y, vk);
    Later();
  }
  // A drag through the given client points, the button released at the last one.
  void Drag(std::initializer_list<POINT> path) {
    const POINT* p = path.begin();
    Press(p->x, p->y);
    Later();
    for (++p; p != path.end(); ++p) MoveTo(p->x, p->y);
    Release((path.end() - 1)->x, (path.end() - 1)->y);
    Later();
  }
  static void Later(DWORD ms = 1000) { QkPlat_AdvanceClock(ms * kMillisecond); }
  // A key press and release with modifiers held around it.
  static void Key(UINT vk, bool ctrl = false, bool shift = false) {
    if (ctrl) QkUi_Key(VK_CONTROL, TRUE);
    if (shift) QkUi_Key(VK_SHIFT, TRUE);
    QkUi_Key(vk, TRUE);
    QkUi_Key(vk, FALSE);
    if (shift) QkUi_Key(VK_SHIFT, FALSE);
    if (ctrl) QkUi_Key(VK_CONTROL, FALSE);
    QkUi_PumpIdle();
  }

  // The messages of one number the parent received since the last call (which clears them all).
  std::vector<Message> Take(UINT msg) {
    std::vector<Message> out;
    for (const Message& m : Log().messages)
      if (m.msg == msg) out.push_back(m);
    Log().messages.clear();
    return out;
  }
  static int Beeps() { return QkUi_TakeBeeps(nullptr); }

  // The window's client pixels as 0x00RRGGBB, top row first.
  std::vector<DWORD> Pixels(HWND hwnd) {
    RECT wr, cr;
    GetWindowRect(hwnd, &wr);
    GetClientRect(hwnd, &cr);
    POINT origin = {0, 0};
    ClientToScreen(hwnd, &origin);
    HBITMAP shot = QkUi_Snapshot(hwnd);
    std::vector<DWORD> px((size_t)cr.right * cr.bottom);
    EXPECT_TRUE(QkUi_ReadPixels(shot, origin.x - wr.left, origin.y - wr.top, cr.right, cr.bottom, px.data()));
    DeleteObject(shot);
    return px;
  }

  HINSTANCE inst_ = nullptr;
  HWND parent_ = nullptr;
  HWND target_ = nullptr;
};

inline DWORD Rgb(COLORREF c) { return (DWORD)GetRValue(c) << 16 | (DWORD)GetGValue(c) << 8 | GetBValue(c); }

}  // namespace edtest

// Helpers of the window tests: test classes whose procedure records the messages and hands them
// to the test's handler, windows made and destroyed with the fixture, and a clean state after.
#pragma once
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui_fixture.h"

// A recorded message.
struct Seen {
  HWND hwnd;
  UINT msg;
  WPARAM wp;
  LPARAM lp;
};

class WindowTest : public ::testing::Test {
 public:
  using Handler = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;

 protected:
  static WindowTest*& Current() {
    static WindowTest* t = nullptr;
    return t;
  }

  static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    WindowTest* t = Current();
    if (t) {
      {
        std::lock_guard<std::mutex> g(t->mu_);
        t->seen_.push_back(Seen{h, m, w, l});
      }
      if (t->handler)
        if (std::optional<LRESULT> r = t->handler(h, m, w, l)) return *r;
    }
    return DefWindowProcW(h, m, w, l);
  }

  void SetUp() override {
    Current() = this;
    GetDesktopWindow();
    GetStockObject(WHITE_BRUSH);  // the layer's own objects, made on first use
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = Proc;
    wc.cbWndExtra = 12;
    wc.cbClsExtra = 8;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = u"QkTest";
    ASSERT_TRUE(RegisterClassExW(&wc));
    wc.style = CS_DBLCLKS;
    wc.lpszClassName = u"QkTestDbl";
    ASSERT_TRUE(RegisterClassExW(&wc));
    baseline_ = QkUi_LiveHandles();
  }

  void TearDown() override {
    handler = nullptr;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      if (IsWindow(*it)) DestroyWindow(*it);
    QkUi_PumpIdle();
    QkUi_ResetState();
    EXPECT_TRUE(UnregisterClassW(u"QkTest", nullptr));
    EXPECT_TRUE(UnregisterClassW(u"QkTestDbl", nullptr));
    EXPECT_EQ(QkUi_LiveHandles(), baseline_) << "handles left behind";
    Current() = nullptr;
  }

  HWND Make(DWORD style, int x, int y, int w, int h, HWND parent = nullptr, DWORD ex = 0, LPCWSTR text = u"",
            UINT_PTR id = 0, LPCWSTR cls = u"QkTest") {
    HWND hwnd = CreateWindowExW(ex, cls, text, style, x, y, w, h, parent, reinterpret_cast<HMENU>(id), nullptr, nullptr);
    if (hwnd) made_.push_back(hwnd);
    return hwnd;
  }

  // The messages a window saw (all, or those in `only`), in order.
  std::vector<UINT> Msgs(HWND h, const std::vector<UINT>& only = {}) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<UINT> out;
    for (const Seen& s : seen_)
      if ((!h || s.hwnd == h) && (only.empty() || std::find(only.begin(), only.end(), s.msg) != only.end()))
        out.push_back(s.msg);
    return out;
  }
  std::vector<Seen> Got(UINT msg) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Seen> out;
    for (const Seen& s : seen_)
      if (s.msg == msg) out.push_back(s);
    return out;
  }
  // Which window saw which of the messages, in order.
  std::vector<std::pair<HWND, UINT>> Trace(const std::vector<UINT>& msgs) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::pair<HWND, UINT>> out;
    for (const Seen& s : seen_)
      if (std::find(msgs.begin(), msgs.end(), s.msg) != msgs.end()) out.emplace_back(s.hwnd, s.msg);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    seen_.clear();
  }

  Handler handler;

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<HWND> made_;
  size_t baseline_ = 0;
};

// The colour of a screen or window pixel in a snapshot (0x00RRGGBB).
inline DWORD SnapPixel(HBITMAP bmp, int x, int y) {
  DWORD px = 0;
  EXPECT_TRUE(QkUi_ReadPixels(bmp, x, y, 1, 1, &px));
  return px;
}

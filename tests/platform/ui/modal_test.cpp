// Test scripts run at idle by message loops: order of steps, conditions met by other threads, and
// the failure of a loop that waits without a step.
#include <thread>

#include "modal_script.h"
#include "window_fixture.h"

namespace {

class ModalTest : public WindowTest {};

// A GetMessageW loop of the caller's own: the script drives it and ends it.
TEST_F(ModalTest, StepsRunInOrderAtIdleOfAGetMessageLoop) {
  HWND w = Make(WS_OVERLAPPEDWINDOW, 0, 0, 100, 100);
  ASSERT_TRUE(w);
  std::vector<int> order;
  bool ready = false;
  handler = [&](HWND, UINT m, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_APP) {
      order.push_back(int(wp));
      if (wp == 2) ready = true;
      return 0;
    }
    return std::nullopt;
  };
  ModalScript script;
  script.Do([&] { return PostMessageW(w, WM_APP, 1, 0) != FALSE; })
      .Do([&] { return PostMessageW(w, WM_APP, 2, 0) != FALSE; })
      .Step([&] { return ready; }, [&] {
        order.push_back(3);
        PostQuitMessage(7);
        return true;
      });
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  EXPECT_EQ(m.message, UINT(WM_QUIT));
  EXPECT_EQ(m.wParam, WPARAM(7));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(QkUi_ScriptStepsLeft(), 0);
}

// A condition that another thread makes true: the loop keeps looking until then.
TEST_F(ModalTest, ConditionMetByAnotherThread) {
  std::atomic<bool> flag{false};
  ModalScript script;
  script.Step([&] { return flag.load(); }, [] {
    PostQuitMessage(0);
    return true;
  });
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    flag = true;
  });
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  worker.join();
  EXPECT_EQ(QkUi_ScriptStepsLeft(), 0);
}

// No step can run: after the time-out the failure is reported with the window tree, the rest of
// the script is dropped and the loop gets WM_QUIT. A failing action is reported as well.
TEST_F(ModalTest, LoopWithoutAStepFailsWithTheWindowTree) {
  HWND w = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100, nullptr, 0, u"Stuck window");
  ASSERT_TRUE(w);
  ModalScript script(true);
  EXPECT_EQ(QkUi_SetModalTimeout(60), DWORD(5000));
  script.Do([] { return false; }).Step([] { return false; }, [] { return true; });
  const auto start = std::chrono::steady_clock::now();
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  EXPECT_EQ(m.message, UINT(WM_QUIT));
  EXPECT_EQ(m.wParam, WPARAM(-1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  EXPECT_EQ(QkUi_ScriptStepsLeft(), 0);
  const std::string& r = script.Failures();
  EXPECT_NE(r.find("script step 1 failed"), std::string::npos) << r;
  EXPECT_NE(r.find("no script step for 60 ms"), std::string::npos) << r;
  EXPECT_NE(r.find("\"QkTest\" \"Stuck window\""), std::string::npos) << r;
}

}  // namespace

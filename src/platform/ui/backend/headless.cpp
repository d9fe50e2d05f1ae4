// The headless backend: monitors set by tests (one 1920 x 1080 screen with its work area to
// y 1040 unless changed), 96 DPI unless changed, nothing presented.
#include <atomic>
#include <mutex>

#include "platform/ui/backend/backend.h"

namespace qkui {

SIZE Backend::ScreenSize() const {
  std::vector<MonitorDesc> m = Monitors();
  if (m.empty()) return SIZE{0, 0};
  return SIZE{m[0].rc.right - m[0].rc.left, m[0].rc.bottom - m[0].rc.top};
}

namespace {

class Headless : public Backend {
 public:
  Headless() { monitors_.push_back(MonitorDesc{RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040}}); }
  std::vector<MonitorDesc> Monitors() const override {
    std::lock_guard<std::mutex> g(lock_);
    return monitors_;
  }
  bool SetMonitors(const std::vector<MonitorDesc>& monitors) override {
    std::lock_guard<std::mutex> g(lock_);
    monitors_ = monitors;
    return true;
  }
  int Dpi() const override { return dpi_.load(); }
  void SetDpi(int dpi) override { dpi_ = dpi; }

 private:
  mutable std::mutex lock_;
  std::vector<MonitorDesc> monitors_;
  std::atomic<int> dpi_{96};
};

}  // namespace

Backend& TheBackend() {
  static Headless* b = new Headless;
  return *b;
}

}  // namespace qkui

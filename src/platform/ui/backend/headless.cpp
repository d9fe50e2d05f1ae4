// The headless backend: one 1920 x 1080 screen at 96 DPI, nothing presented.
#include <atomic>

#include "platform/ui/backend/backend.h"

namespace qkui {
namespace {

class Headless : public Backend {
 public:
  SIZE ScreenSize() const override { return SIZE{1920, 1080}; }
  int Dpi() const override { return dpi_.load(); }
  void SetDpi(int dpi) override { dpi_ = dpi; }

 private:
  std::atomic<int> dpi_{96};
};

}  // namespace

Backend& TheBackend() {
  static Headless* b = new Headless;
  return *b;
}

}  // namespace qkui

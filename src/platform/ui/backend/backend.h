// What lies under the window system: the screen and its monitors, the cursor image, the
// clipboard, and presenting top-level surfaces. All state of windows and drawing lives above;
// child windows are never windows of the backend, so nothing above changes with it.
//
// The headless backend presents nothing and answers from values that tests set. A desktop
// backend (later) maps top-level windows, pushes their surfaces when they are presented, and
// feeds its events into the same input router the tests use (qkui::InputMouseMove,
// InputButton, InputWheel, InputKey in ui/user/user_wnd.h). The clock is the platform's process
// clock (GetTickCount and the timer service), in every backend.
#pragma once
#include <vector>

#include "platform/core/wintypes.h"

namespace qkui {

struct Surface;

struct MonitorDesc {
  RECT rc;    // virtual-screen coordinates; the primary monitor's top left is (0, 0)
  RECT work;  // without task bars
};

class Backend {
 public:
  virtual ~Backend() = default;
  // ---- screen -----------------------------------------------------------------------------------
  // The monitors, the primary one first.
  virtual std::vector<MonitorDesc> Monitors() const = 0;
  // A new layout (tests); false when the backend does not allow it.
  virtual bool SetMonitors(const std::vector<MonitorDesc>& monitors) = 0;
  SIZE ScreenSize() const;  // the primary monitor in pixels
  virtual int Dpi() const = 0;  // logical pixels per inch
  virtual void SetDpi(int dpi) = 0;
  // ---- top-level windows --------------------------------------------------------------------------
  // A top-level window was placed, shown or hidden (screen coordinates), or is gone.
  virtual void WindowChanged(HWND hwnd, const RECT& rc, bool visible) {
    (void)hwnd, (void)rc, (void)visible;
  }
  virtual void WindowDestroyed(HWND hwnd) { (void)hwnd; }
  // The pixels of a top-level window changed inside `dirty` (window coordinates).
  virtual void Present(HWND hwnd, const Surface& pixels, const RECT& dirty) { (void)hwnd, (void)pixels, (void)dirty; }
  // ---- cursor and clipboard -----------------------------------------------------------------------
  virtual void SetCursorImage(HCURSOR cursor) { (void)cursor; }
  // The clipboard's formats changed (its data stays in this process).
  virtual void ClipboardChanged() {}
};

// The backend in use (headless unless a desktop backend was chosen).
Backend& TheBackend();

}  // namespace qkui

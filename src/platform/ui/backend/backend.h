// What lies under the window system: the screen, monitors, the cursor image, the clipboard and
// presenting top-level surfaces. All state of windows and drawing lives above; the headless
// backend presents nothing and answers from fixed values that tests may change, a desktop
// backend later maps top-level windows and feeds its events into the same input path.
#pragma once
#include "platform/core/wintypes.h"

namespace qkui {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual SIZE ScreenSize() const = 0;  // the primary monitor in pixels
  virtual int Dpi() const = 0;          // logical pixels per inch
  virtual void SetDpi(int dpi) = 0;
};

// The backend in use (headless unless a desktop backend was chosen).
Backend& TheBackend();

}  // namespace qkui

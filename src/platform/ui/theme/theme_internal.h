// Inside the window layer: the themed (flat) look of the parts and the settings
// that choose it (the look, the application properties, per-window settings),
// for the standard controls, the frames, the common controls and the theme
// module's entry points above them. The switch between the looks, which tells
// every window, belongs to the window manager (platform/ui/user/user_theme.h).
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/ui/theme/themeparts.h"

namespace qkui::theme {

// The theme classes, in the order the theme module knows them.
enum Class : int {
  kWindow = 0,
  kButton,
  kRebar,
  kToolbar,
  kStatus,
  kListView,
  kHeader,
  kProgress,
  kTab,
  kTrackbar,
  kTooltip,
  kTreeView,
  kSpin,
  kScrollbar,
  kEdit,
  kComboBox,
  kExplorerBar,
  kClassCount
};

// A window's own settings (SetWindowTheme, EnableThemeDialogTexture).
struct WindowTheme {
  bool off = false;       // SetWindowTheme with two empty strings
  std::u16string idList;  // classes opened in place of the caller's
  HTHEME last = nullptr;  // the handle last opened for the window
  bool dialogTexture = false;
};

// The settings, one set per process.
struct Settings {
  std::atomic<bool> classic{false};
  std::atomic<DWORD> appProps{STAP_ALLOW_NONCLIENT | STAP_ALLOW_CONTROLS | STAP_ALLOW_WEBCONTENT};
  std::mutex lock;  // guards windows; taken after the window lock, never before it
  std::map<HWND, WindowTheme> windows;
};
Settings& TheSettings();

// Whether the window draws the themed look now: the look is themed, the
// application allows it (STAP_ALLOW_CONTROLS, or STAP_ALLOW_NONCLIENT for the
// frame and its scroll bars) and the window has not turned its theme off
// (SetWindowTheme). Takes only the settings' own lock, so it may be asked
// with the window lock held.
bool Themed(HWND hwnd, bool nonClient = false);
// The look as a whole: false under classic.
bool ThemeActive();
// Sets the look without telling anyone (the old one back), and forgets the
// application properties and window settings (back to the defaults).
bool StoreClassic(bool classic);
void ClearSettings();

// Drawing of one part in one state into a rectangle; the DC's objects, colours
// and modes are left as they were. False (nothing drawn) when the class does
// not define the part.
bool DrawPart(int cls, HDC dc, int part, int state, const RECT& rc);
// One entry per class, for the controls.
inline bool DrawButtonPart(HDC dc, int part, int state, const RECT& rc) {
  return DrawPart(kButton, dc, part, state, rc);
}
inline bool DrawHeaderPart(HDC dc, int part, int state, const RECT& rc) {
  return DrawPart(kHeader, dc, part, state, rc);
}
inline bool DrawScrollbarPart(HDC dc, int part, int state, const RECT& rc) {
  return DrawPart(kScrollbar, dc, part, state, rc);
}
inline bool DrawSpinPart(HDC dc, int part, int state, const RECT& rc) { return DrawPart(kSpin, dc, part, state, rc); }
inline bool DrawEditPart(HDC dc, int part, int state, const RECT& rc) { return DrawPart(kEdit, dc, part, state, rc); }
inline bool DrawProgressPart(HDC dc, int part, int state, const RECT& rc) {
  return DrawPart(kProgress, dc, part, state, rc);
}
inline bool DrawTrackbarPart(HDC dc, int part, int state, const RECT& rc) {
  return DrawPart(kTrackbar, dc, part, state, rc);
}
inline bool DrawTreeViewPart(HDC dc, int part, int state, const RECT& rc) {
  return DrawPart(kTreeView, dc, part, state, rc);
}
inline bool DrawToolbarPart(HDC dc, int part, int state, const RECT& rc) {
  return DrawPart(kToolbar, dc, part, state, rc);
}
inline bool DrawComboBoxPart(HDC dc, int part, int state, const RECT& rc) {
  return DrawPart(kComboBox, dc, part, state, rc);
}
inline bool DrawTabPart(HDC dc, int part, int state, const RECT& rc) { return DrawPart(kTab, dc, part, state, rc); }
inline bool DrawTooltipPart(HDC dc, int part, int state, const RECT& rc) {
  return DrawPart(kTooltip, dc, part, state, rc);
}

// What a part looks like, for the queries.
struct PartLook {
  COLORREF fill = 0, border = 0, text = 0;
  bool transparent = false;     // leaves pixels of its rectangle untouched
  SIZE size = {0, 0};           // natural size (0: takes the rectangle it is given)
  RECT content = {0, 0, 0, 0};  // content margins: left, top, right, bottom
};
bool LookOf(int cls, int part, int state, PartLook* out);

}  // namespace qkui::theme

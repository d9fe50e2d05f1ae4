// The tab control's state record and the operations its parts share: the model and messages
// (qktabctrl.cpp), layout and scrolling (qktablayout.cpp), input and tooltips (qktabinput.cpp),
// transitions and the flash (qktabtrans.cpp) and painting (qktabpaint.cpp).
#pragma once
#include "ui/editors/qktabctrl.h"

struct tXPTHEME;

namespace qktab {

// State bits (tQKTABCTRLSTATE.flags); the window styles map onto them (StyleToState).
constexpr DWORD kNoFocusRect = 0x0001;
constexpr DWORD kFocusOnClick = 0x0002;
constexpr DWORD kHasFocus = 0x0004;
constexpr DWORD kSegmented = 0x0008;
constexpr DWORD kDeferUpdate = 0x0010;
constexpr DWORD kBottom = 0x0020;
constexpr DWORD kButtonTabs = 0x0040;
constexpr DWORD kSquareTabs = 0x0080;
constexpr DWORD kNoBold = 0x0100;
constexpr DWORD kDoubleBuffer = 0x0200;
constexpr DWORD kPlainSelected = 0x0400;
constexpr DWORD kUiColors = 0x0800;
constexpr DWORD kFitWidth = 0x1000;

// Scroll-arrow bits (scrollFlags).
constexpr DWORD kRepeatLeft = 0x01;
constexpr DWORD kRepeatRight = 0x02;
constexpr DWORD kLeftPressed = 0x04;
constexpr DWORD kRightPressed = 0x08;
constexpr DWORD kLeftEnabled = 0x10;
constexpr DWORD kRightEnabled = 0x20;
constexpr DWORD kArrowsShown = 0x40;

// Mouse states.
enum : DWORD {
  kMouseIdle = 0,
  kMouseArrow = 1,
  kMouseOnSelected = 2,
  kMouseDragging = 3,
  kMouseElsewhere = 4,
  kMouseClose = 5,
  kMouseToggle = 6
};

constexpr UINT_PTR kRepeatTimer = 1000;
constexpr UINT_PTR kFlashTimer = 1001;

struct tQKTABCTRLTAB {
  WCHAR text[256];
  DWORD id;
  RECT rect;  // client coordinates after scrolling
  DWORD unchecked, italic, marked, modified;
  DWORD hot;         // the pointer is over the tab
  DWORD shownChars;  // leading characters shown in fit-to-width mode
  WCHAR suffix[32];  // "...", " *" or both
};

struct tQKTABCTRLSTATE {
  DWORD flags;
  BOOL dragEnabled, checkBoxes, arrowTip, tabTips, autoRepeat, closeButtons, toggleButton, toggleState;
  float scale;
  BOOL hoverTracking;
  int hotIndex;
  POINT lastMouse;
  int selected;
  RECT selectedRect;
  int insertMark;
  int dragFrom;
  RECT dragOffset;
  HWND prevFocus;
  HFONT fontRegular, fontBold, fontItalic, fontBoldItalic;
  HIMAGELIST transitions;
  int slant;
  int tabHeight;
  RECT leftArrowRect, rightArrowRect;
  LPARAM reserved;
  COLORREF markedTextColor;
  SIZE ellipsisExtent, ellipsisExtentItalic, modifiedExtent, modifiedExtentItalic;
  DWORD scrollFlags;
  POINT pressPoint;
  DWORD mouseState;
  int firstVisible;
  int contentRight, contentBottom;
  int visibleWidth, visibleHeight;
  DWORD count, capacity;
  BOOL ensurePending;
  BOOL clientEmpty;
  DWORD repeatTicks, repeatInterval;
  int flashIndex;
  tQKTRANSITION flashRamp;
  DWORD flashColor;
  DWORD flashPulses;
  double flashLevel;
  HWND tooltip;
  TOOLINFOW toolInfo;
  WCHAR tipText[60];
  // The tools the last rebuild added (their ids), for the next rebuild to remove.
  UINT_PTR* toolIds;
  DWORD toolCount;
  HGLOBAL block;  // the global-heap block holding this record
  HWND hwnd;
  tQKTABCTRLTAB tabs[1];  // capacity + 2
};

tQKTABCTRLSTATE* State(HWND hwnd);
bool ValidTab(const tQKTABCTRLSTATE* s, int index);
// The slanted look (neither segmented nor button tabs) and the button looks.
inline bool Slanted(const tQKTABCTRLSTATE* s) { return (s->flags & (kSegmented | kButtonTabs)) == 0; }
inline float Scale(const tQKTABCTRLSTATE* s) { return s->scale == 0.0f ? 1.0f : s->scale; }
// The published visual-style record when visual styles are in use for the control (never with the
// UI colours): active, with a push-button theme.
tXPTHEME* ActiveTheme(const tQKTABCTRLSTATE* s);

// Invalidate (erase) and, unless updates are deferred, UpdateWindow.
void Update(HWND hwnd, tQKTABCTRLSTATE* s);
void InvalidateAndUpdate(HWND hwnd);
// QKTCM_SETCURSEL without the message.
int SetCurSel(HWND hwnd, tQKTABCTRLSTATE* s, int index);
// WM_COMMAND with the selected tab's id (0xFFFF for none) to the parent.
void ReportSelection(HWND hwnd, tQKTABCTRLSTATE* s);
void Notify(HWND hwnd, UINT code, int index, int value);

// ---- layout and scrolling ----
void InitMetrics(HWND hwnd, tQKTABCTRLSTATE* s, double scale);
void Layout(HWND hwnd, tQKTABCTRLSTATE* s, BOOL ensureVisible);
void FitTexts(HDC dc, const RECT& strip, tQKTABCTRLSTATE* s, int pad);
void UpdateScroll(HWND hwnd, tQKTABCTRLSTATE* s, BOOL ensureVisible);
void ScrollStep(HWND hwnd, tQKTABCTRLSTATE* s, int step);
// The boxes of a tab (left, top, size for close and toggle; the check box's hit columns).
void CloseBox(const RECT& r, int* x, int* y, int* size);
void ToggleBox(const RECT& r, int* x, int* y, int* size);
bool InCloseBox(const RECT& r, POINT pt);
bool InToggleBox(const RECT& r, POINT pt);
// The check box of a slanted tab starts after the part that its left neighbour overlaps.
int CheckBoxShift(const tQKTABCTRLSTATE* s);
bool InCheckBox(const tQKTABCTRLSTATE* s, const RECT& r, POINT pt);
// The tab whose rectangle holds the point, -1 for none.
int TabAt(const tQKTABCTRLSTATE* s, POINT pt);

// ---- input and tooltips ----
LRESULT OnKeyDown(HWND hwnd, tQKTABCTRLSTATE* s, WPARAM key);
LRESULT OnMouse(HWND hwnd, tQKTABCTRLSTATE* s, UINT msg, WPARAM wp, LPARAM lp);
void OnCancelMode(HWND hwnd, tQKTABCTRLSTATE* s);
LRESULT OnNcHitTest(HWND hwnd, tQKTABCTRLSTATE* s, WPARAM wp, LPARAM lp);
void OnRepeatTimer(HWND hwnd, tQKTABCTRLSTATE* s);
void DrawFocus(HWND hwnd, tQKTABCTRLSTATE* s, HDC dc);
void CreateTooltip(HWND hwnd, tQKTABCTRLSTATE* s);
void RebuildTools(HWND hwnd, tQKTABCTRLSTATE* s);

// ---- transitions and flash ----
DWORD TransitionFlags(const tQKTABCTRLSTATE* s);
void RebuildTransitions(HWND hwnd, tQKTABCTRLSTATE* s);
void StartFlash(HWND hwnd, tQKTABCTRLSTATE* s, int index, COLORREF colour);
void OnFlashTimer(HWND hwnd, tQKTABCTRLSTATE* s);
void StopFlash(HWND hwnd, tQKTABCTRLSTATE* s);
// The dot joint of the transition images, drawn straight into a DC (cell at x, w x h).
void DrawTransitionDots(HDC dc, int index, int x, int w, int h);

// ---- painting ----
void Paint(HWND hwnd, tQKTABCTRLSTATE* s);
// A fade over f in the colour (premultiplied, stretched with AlphaBlend), opaque at the left or at
// the right.
void Fade(HDC dc, const RECT& f, COLORREF colour, bool leftOpaque);

// The library's instance as the class was registered with (tooltips and tools).
HINSTANCE Instance();

}  // namespace qktab

// The tab control ("QkKrn_TabControl_Class"): one horizontal strip of owner-drawn tabs, one of them
// selected. The host hands over the whole tab set in one record (at creation and with
// QKTCM_SETITEMS) and hears of the user's actions through WM_COMMAND (selection) and WM_NOTIFY
// (check box, close and toggle buttons, reordering, double-click). Tabs can be reordered by
// dragging, carry a check box, a close and a toggle button, scroll with arrows when they do not fit,
// share the width in a fit-to-width mode, show an insertion caret for the host's drag and drop,
// ask the parent for tooltip texts and flash in a colour.
//
// Also here: the transition images (the joints between neighbouring tabs, for hosts that draw
// matching strips) and the transition ramp, a small eased 0..1 value over time.
#pragma once
#include <cstddef>

#include "base/qkapi.h"

#define QKTABCONTROL_CLASS u"QkKrn_TabControl_Class"

// ---- the tab set -------------------------------------------------------------------------------------
// Option bits of tQKTABCTRLINFO.flags.
#define QKTCF_DRAG 0x001u          // tabs can be reordered by dragging
#define QKTCF_CHECKBOXES 0x002u    // a check box at each tab's left end
#define QKTCF_ARROWTIP 0x004u      // a tooltip for the right scroll arrow
#define QKTCF_TABTIPS 0x010u       // tooltips for tabs, arrows and close boxes, texts from the parent
#define QKTCF_AUTOREPEAT 0x020u    // a held scroll arrow repeats (read at creation only)
#define QKTCF_LONGTEXT 0x040u      // texts in longText (255 characters) instead of shortText (31)
#define QKTCF_CLOSEBUTTONS 0x080u  // a close button on the selected and on the hot tab
#define QKTCF_TOGGLEBUTTON 0x100u  // a toggle button on the selected and on the hot tab
#define QKTCF_TOGGLESTATE 0x200u   // the toggle's initial state

// One tab as the host describes it (596 bytes).
struct tQKTABCTRLITEM {
  WCHAR shortText[32];  // the text without QKTCF_LONGTEXT
  DWORD id;             // the host's id; its low 16 bits go into the selection report
  DWORD unchecked;      // the check box is drawn unchecked
  DWORD italic;         // the text is drawn in the italic fonts
  DWORD marked;         // the text is drawn in the marked-text colour
  DWORD modified;       // fit-to-width mode appends " *"
  WCHAR longText[256];  // the text with QKTCF_LONGTEXT
};
static_assert(sizeof(tQKTABCTRLITEM) == 596);

// The whole set: 20 bytes of header, then count items (cbSize = 20 + 596 count). The creation
// parameter of the window and the lParam of QKTCM_GETITEMS and QKTCM_SETITEMS.
#pragma pack(push, 4)
struct tQKTABCTRLINFO {
  DWORD cbSize;
  DWORD count;
  double scale;  // size factor of the strip; 0 is 1.0
  DWORD flags;   // QKTCF_*
  tQKTABCTRLITEM items[1];
};
#pragma pack(pop)
static_assert(sizeof(tQKTABCTRLINFO) == 616);
static_assert(offsetof(tQKTABCTRLINFO, scale) == 8);
static_assert(offsetof(tQKTABCTRLINFO, flags) == 16);
static_assert(offsetof(tQKTABCTRLINFO, items) == 20);
#define QKTABCTRLINFO_SIZE(n) (20u + 596u * (DWORD)(n))

// ---- window styles (low word) ---------------------------------------------------------------------
#define QKTCS_BOTTOM 0x0001u         // the strip lies along the bottom edge; shapes are mirrored
#define QKTCS_SEGMENTED 0x0008u      // rounded buttons in a grey container
#define QKTCS_NOFOCUSRECT 0x0020u    // no focus rectangle
#define QKTCS_FOCUSONCLICK 0x0040u   // a click on the strip takes the keyboard focus
#define QKTCS_BUTTONTABS 0x0080u     // separate rounded buttons (themed push buttons with visual styles)
#define QKTCS_NOBOLD 0x0100u         // regular fonts only
#define QKTCS_DOUBLEBUFFER 0x0200u   // painting through an off-screen bitmap, no background erase
#define QKTCS_PLAINSELECTED 0x0400u  // the selected tab ignores its marked colour
#define QKTCS_UICOLORS 0x0800u       // the kernel's UI colours, never visual styles
#define QKTCS_SQUARETABS 0x1000u     // slanted tabs drawn as rectangles that do not overlap
#define QKTCS_FITWIDTH 0x2000u       // the tabs share the strip's width; long texts end in "..."

// ---- private messages ---------------------------------------------------------------------------
#define QKTCM_GETCURSEL 0x601
#define QKTCM_SETCURSEL 0x602
#define QKTCM_GETITEMTEXT 0x603
#define QKTCM_SETITEMTEXT 0x604
#define QKTCM_GETITEMID 0x605
#define QKTCM_SETITEMID 0x606
#define QKTCM_GETITEMS 0x607
#define QKTCM_SETITEMS 0x608
#define QKTCM_SETDEFERUPDATE 0x609
#define QKTCM_SETSTYLE 0x60A
#define QKTCM_HITTEST 0x60B
#define QKTCM_DROPHITTEST 0x60C
#define QKTCM_SETINSERTMARK 0x60D
#define QKTCM_HIDEINSERTMARK 0x60E
#define QKTCM_ENABLEDRAG 0x60F
#define QKTCM_ISDRAGGING 0x610
#define QKTCM_SETRESERVED 0x611
#define QKTCM_GETITEMCOUNT 0x612
#define QKTCM_GETITEMRECTBYID 0x613
#define QKTCM_GETSCROLLARROWSRECT 0x614
#define QKTCM_FLASHITEM 0x615
#define QKTCM_SETMARKEDTEXTCOLOR 0x616
#define QKTCM_SETTABHEIGHT 0x617

// ---- notifications (WM_NOTIFY) ----------------------------------------------------------------------
#define QKTCN_DBLCLK 0x1000u       // index: the tab
#define QKTCN_ITEMMOVED 0x1001u    // index: position before the drag, value: new position
#define QKTCN_CHECKCLICK 0x1002u   // index: the tab, value: its unchecked flag
#define QKTCN_CLOSECLICK 0x1004u   // index: the tab pressed on (-1 none), value 0
#define QKTCN_TOGGLECLICK 0x1005u  // index: the tab pressed on (-1 none), value: the new toggle state

struct tQKTABCTRLNOTIFY {
  NMHDR hdr;
  int index;
  int value;
};
static_assert(sizeof(tQKTABCTRLNOTIFY) == 32);

// ---- tooltips ----------------------------------------------------------------------------------
// Tool ids: a tab's index, 4000 + index for its close box, 2000 the left arrow, 2001 the right one.
// A tool's lParam holds its kind in bits 8-11 and the tab index in bits 0-7.
#define QKTCT_LEFTARROW 2000u
#define QKTCT_RIGHTARROW 2001u
#define QKTCT_CLOSEBOX 4000u
#define QKTCT_KIND_TAB 0
#define QKTCT_KIND_LEFTARROW 2
#define QKTCT_KIND_RIGHTARROW 3
#define QKTCT_KIND_CLOSEBOX 5

// ---- exported functions ------------------------------------------------------------------------------
QK_API BOOL TabControlInitialize(HINSTANCE instance, LPCWSTR className);
QK_API BOOL TabControlTerminate(HINSTANCE instance, LPCWSTR className);
// Each does nothing for a null window, a window without the control's state or without a tooltip.
QK_API void TabControl_SetTooltipDelay(HWND tabs, LONG ms);
QK_API void TabControl_SetTooltipFont(HWND tabs, HFONT font);
// The auto-repeat period, clamped to 100..400 ms; used from the next press on an arrow.
QK_API void TabControl_SetAutoScrollInterval(HWND tabs, UINT ms);

// ---- transition images ----------------------------------------------------------------------------
// Flags of the transition images (the tab control derives them from its styles).
#define QKTRF_BOTTOM 0x0001u
#define QKTRF_SEGMENTED 0x0008u
#define QKTRF_BUTTONTABS 0x0080u
#define QKTRF_UICOLORS 0x0800u
#define QKTRF_SQUARETABS 0x1000u
#define QKTRF_FITWIDTH 0x2000u
// Image indices: 0/1 left and right end of an unselected tab, 2/3 the same selected, 4 a joint
// whose right tab is selected, 5 whose left tab is selected, 6 between unselected tabs, 7-10 torn
// ends.
#define QKTR_IMAGES 11

// Size of one image: h = height of "0" in UI font 104 plus 6 (rounded looks) or 4, made even;
// (h / 2 + 3, h). The DC does not matter; (0, 0) when no DC can be had.
QK_API SIZE TabControl_TransitionsSize(DWORD flags, HDC dc);
// The eleven images in a new image list that the caller destroys; size (when given) receives the
// image size, (0, 0) on failure (then null is returned).
QK_API HIMAGELIST TabControl_GenerateTransitions(SIZE* size, DWORD flags);

// ---- transition ramp ----------------------------------------------------------------------------
struct tQKTRANSITION {
  float duration;     // seconds
  float invDuration;  // 1 / duration, 0 when the duration is 0
  float position;     // 0..duration
  float value;        // 0..1
  BOOL reverse;       // running back towards 0
};
static_assert(sizeof(tQKTRANSITION) == 20);

#define QKTRANSITION_LINEAR 0
#define QKTRANSITION_EASEIN 1     // slow start going up, slow end coming down
#define QKTRANSITION_EASEOUT 2    // the other way round
#define QKTRANSITION_EASEINOUT 3  // slow at both ends

QK_API void QkTransition_Init(tQKTRANSITION* ramp);
QK_API void QkTransition_SetDuration(tQKTRANSITION* ramp, float seconds);
QK_API void QkTransition_Advance(tQKTRANSITION* ramp, float seconds);
QK_API void QkTransition_Rewind(tQKTRANSITION* ramp);
QK_API void QkTransition_SetToEnd(tQKTRANSITION* ramp);
QK_API void QkTransition_ToggleDirection(tQKTRANSITION* ramp);
QK_API BOOL QkTransition_GetDirection(const tQKTRANSITION* ramp);
QK_API void QkTransition_SetDirection(tQKTRANSITION* ramp, BOOL reverse);
QK_API BOOL QkTransition_IsDone(const tQKTRANSITION* ramp);
QK_API float QkTransition_GetCurve(const tQKTRANSITION* ramp, int kind);

// The envelope editor ("QkKrn_Envelope_Class"): an owner-drawn child window that shows a polyline
// of integer points over a time axis and a value axis on a grid, and lets the user add, delete,
// select and drag points. The host reads and writes the points through the private messages below
// and is told of edits by posted messages.
#pragma once
#include "base/qkapi.h"

#define QKENVELOPE_CLASS u"QkKrn_Envelope_Class"

// One point, in the host's own integer units.
struct tQKENVPOINT {
  LONG time;
  LONG value;
};
static_assert(sizeof(tQKENVPOINT) == 8);

// Optional limits of one point: while a flag is set, drags keep the point inside that bound.
struct tQKENVLIMITS {
  DWORD index;
  DWORD timeLimited;
  DWORD valueLimited;
  LONG valueMin;
  LONG valueMax;
  LONG timeMin;
  LONG timeMax;
};
static_assert(sizeof(tQKENVLIMITS) == 28);

// Private messages. "redraw" flags in wParam repaint with erase at once.
#define QKENVM_RESET 0x600        // wParam redraw: two points at the value maximum; 1
#define QKENVM_SETCAPACITY 0x601  // wParam redraw, lParam 2 ... 4095 points (then a reset); the capacity or 0
#define QKENVM_GETCAPACITY 0x602
#define QKENVM_GETPOINTS 0x603  // wParam buffer size in points, lParam tQKENVPOINT*; points copied
#define QKENVM_SETPOINTS 0x604  // wParam count, lParam tQKENVPOINT*; the count kept, 0 below 2
#define QKENVM_GETVALUEMIN 0x606
#define QKENVM_SETVALUEMIN 0x607  // wParam redraw, lParam value; lParam
#define QKENVM_GETVALUEMAX 0x608
#define QKENVM_SETVALUEMAX 0x609
#define QKENVM_GETTIMEMIN 0x60A
#define QKENVM_SETTIMEMIN 0x60B
#define QKENVM_GETTIMEMAX 0x60C
#define QKENVM_SETTIMEMAX 0x60D
#define QKENVM_SETBITMAP 0x60E     // lParam HBITMAP (owned by the control from then on) or 0
#define QKENVM_SETMINPOINTS 0x60F  // wParam redraw, lParam 2 ... capacity; the minimum or 0
#define QKENVM_GETMINPOINTS 0x610
#define QKENVM_LOCKPOINT 0x611         // wParam 1 lock / 0 unlock, lParam index
#define QKENVM_SETNOTIFYWND 0x612      // wParam quiet drag (no QKENVN_CHANGED while dragging), lParam HWND
#define QKENVM_SETPOINTVALUEMIN 0x613  // wParam index, lParam bound
#define QKENVM_SETPOINTVALUEMAX 0x614
#define QKENVM_SETPOINTTIMEMIN 0x615
#define QKENVM_SETPOINTTIMEMAX 0x616
#define QKENVM_CLEARPOINTLIMITS 0x617  // wParam index; 1 when it had limits
#define QKENVM_SETPOSITIONWND 0x618    // lParam HWND
#define QKENVM_SETDIAGONAL 0x619       // wParam flag: the dotted diagonal reference line
#define QKENVM_SETGRIDCOLOR 0x61A      // lParam COLORREF
#define QKENVM_SETBKCOLOR 0x61B        // lParam COLORREF
#define QKENVM_SETTIMEDIVISIONS 0x61C  // lParam count, below 1 automatic
#define QKENVM_SETVALUEDIVISIONS 0x61D
#define QKENVM_SETTIMEMOVECTRL 0x61E  // wParam flag: a selection moves in time only while Ctrl is held
#define QKENVM_SETREADONLY 0x61F      // wParam flag
#define QKENVM_NORMALIZE 0x620
#define QKENVM_SHOWENDMARKER 0x621    // wParam flag
#define QKENVM_SETENDTIME 0x622       // lParam time
#define QKENVM_SETENDMARKERWND 0x623  // lParam HWND
#define QKENVM_GETENDTIME 0x624       // lParam DWORD* (may be null)

// Messages posted by the control (wParam 0).
#define QKENVN_CHANGED 0x612   // to the notification window; lParam usually MAKELONG(first, last) of the edit
#define QKENVN_POSITION 0x618  // to the position window; lParam MAKELONG(time, value)
#define QKENVN_ENDMOVED 0x623  // to the end-marker window; lParam the new end time

// Window styles: the grid choice in bits 0x7000.
#define QKENVS_GRIDMASK 0x7000u
#define QKENVS_NOGRID 0x1000u      // no grid, diagonal or end-marker line
#define QKENVS_NOQUARTERS 0x2000u  // automatic grids without the quarter lines

QK_API BOOL EnvelopeInitialize(HINSTANCE instance, LPCWSTR className);
QK_API BOOL EnvelopeTerminate(HINSTANCE instance, LPCWSTR className);

namespace qk {
// The state of one editor window, kept in its first 8 extra bytes (for the editor and its tests).
struct EnvelopeState {
  HWND window;
  HFONT font;  // stored by WM_SETFONT only
  COLORREF gridColour;
  DWORD diagonal;
  INT timeDivisions;  // below 1: automatic
  INT valueDivisions;
  DWORD endMarkerShown;
  DWORD endMarkerDrag;
  INT endTime;
  INT grabbed;            // point taken by the mouse, -1 none
  tQKENVPOINT* dragCopy;  // points as they were when the drag began (global heap)
  INT dragCopyCount;
  HBITMAP background;     // owned
  INT selFirst, selLast;  // -1, -1: nothing selected
  INT anchorX, anchorY;
  INT trackX, trackY;  // -1: nothing drawn
  DWORD rubberBand;
  DWORD selectionDrag;
  DWORD extendBackwards;
  DWORD segmentPair;
  DWORD timeMoveNeedsCtrl;
  DWORD readOnly;
  DWORD quietDrag;
  DWORD enabled;
  HWND notifyWindow;
  HWND positionWindow;
  HWND endMarkerWindow;
  RECT client;
  INT valueMin, valueMax;
  INT timeMin, timeMax;
  DWORD minPoints;
  DWORD capacity;
  DWORD count;
  DWORD lockedCount, lockedCapacity;
  DWORD limitsCount, limitsCapacity;
  tQKENVPOINT* points;     // global heap, capacity points
  DWORD* locked;           // global heap
  tQKENVLIMITS* limits;    // global heap
  HBRUSH backgroundBrush;  // this window's background colour (QKENVM_SETBKCOLOR), owned; null: the class brush
};
inline EnvelopeState* GetEnvelopeState(HWND hwnd) {
  return reinterpret_cast<EnvelopeState*>(GetWindowLongPtrW(hwnd, 0));
}
}  // namespace qk

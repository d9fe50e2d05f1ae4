// The envelope-curve editor ("QkKrn_EnvelopeCurve_Class"): an owner-drawn child window that edits a
// curve of points with a 64-bit time and a float value, each carrying the shape of the segment that
// starts at it (hold, linear, fast, slow, smooth, sharp). EnvelopeCurve_GetValueAt evaluates such a
// curve at any time with the formulas the editor draws.
#pragma once
#include "base/qkapi.h"
#include "base/qklist.h"

#define QKENVELOPECURVE_CLASS u"QkKrn_EnvelopeCurve_Class"

// Shapes of the segment that starts at a point; any other value is drawn with the stock black pen
// and evaluated as linear.
#define QKCURVESHAPE_HOLD 0
#define QKCURVESHAPE_LINEAR 1
#define QKCURVESHAPE_FAST 2
#define QKCURVESHAPE_SLOW (-2)
#define QKCURVESHAPE_SMOOTH 4
#define QKCURVESHAPE_SHARP (-4)

// One point, as the host exchanges it.
struct tQKENVCURVEPOINT {
  LONGLONG time;  // 0 ... the time length
  float value;
  DWORD reserved1;
  INT shape;  // QKCURVESHAPE_*
  DWORD reserved2;
};
static_assert(sizeof(tQKENVCURVEPOINT) == 24);

struct EnvCurveCore;

// One curve. EnvelopeCurve_GetValueAt reads only its points.
struct tQKENVCURVE {
  EnvCurveCore* core;  // the editor core that holds it
  COLORREF colour;
  float valueMin;      // -100.0
  float valueMax;      // 100.0
  float defaultValue;  // 0.0
  INT defaultShape;    // QKCURVESHAPE_LINEAR
  DWORD maxPoints;     // 0: nothing can be added until the host sets it
  tQKLIST* points;     // tQKENVCURVEPOINT items
};

// QKECVM_SETRANGE / QKECVM_GETRANGE (the latter writes the time length only).
struct tQKENVCURVERANGE {
  float valueMin;
  float valueMax;
  float defaultValue;
  DWORD reserved;
  LONGLONG timeLength;
};
static_assert(sizeof(tQKENVCURVERANGE) == 24);

// QKECVN_GETTIPTEXT: the host writes the tooltip text for the point into the buffer.
struct tQKENVCURVETIPREQ {
  LPWSTR text;
  DWORD capacity;  // 256 characters
  DWORD reserved;
  const tQKENVCURVEPOINT* point;
};
static_assert(sizeof(tQKENVCURVETIPREQ) == 24);

// QKECVN_FORMATVALUE (value in, text out) and QKECVN_PARSEVALUE (text in, value out).
struct tQKENVCURVEVALUETEXT {
  double value;
  WCHAR text[80];
};
static_assert(sizeof(tQKENVCURVEVALUETEXT) == 168);

// Private messages; all act on the first curve.
#define QKECVM_RESET 0x600             // wParam repaint: the curve back to one point; 0
#define QKECVM_SETMAXPOINTS 0x601      // wParam repaint, lParam count; later points are deleted; 0
#define QKECVM_GETPOINTS 0x603         // wParam buffer size in points, lParam tQKENVCURVEPOINT*; points copied
#define QKECVM_SETPOINTS 0x604         // wParam count, lParam tQKENVCURVEPOINT*, taken unchecked; wParam
#define QKECVM_SETRANGE 0x60A          // wParam tQKENVCURVERANGE*; points clamped into it; 0
#define QKECVM_GETRANGE 0x60B          // wParam tQKENVCURVERANGE*; 0
#define QKECVM_SETTEXTWND 0x614        // lParam: the window that formats and parses values; 1
#define QKECVM_SETBITMAP 0x619         // lParam HBITMAP (owned from then on) or 0
#define QKECVM_SETCOLOR 0x61A          // lParam COLORREF of every curve
#define QKECVM_SETTIMEDIVISIONS 0x61B  // lParam count, below 1 automatic
#define QKECVM_SETVALUEDIVISIONS 0x61C

// Messages sent to the text window (lParam the record; the answer is ignored).
#define QKECVN_GETTIPTEXT 0x615   // tQKENVCURVETIPREQ
#define QKECVN_FORMATVALUE 0x616  // tQKENVCURVEVALUETEXT
#define QKECVN_PARSEVALUE 0x617   // tQKENVCURVEVALUETEXT

// Context-menu commands.
#define QKECVC_SETMAX 0x665
#define QKECVC_SETDEFAULT 0x666
#define QKECVC_SETMIN 0x667
#define QKECVC_SETTO 0x668
#define QKECVC_ADDPOINT 0x669
#define QKECVC_DELETE 0x66A
#define QKECVC_LINEAR 0x66B
#define QKECVC_FAST 0x66C
#define QKECVC_SLOW 0x66D
#define QKECVC_SMOOTH 0x66E
#define QKECVC_SHARP 0x66F
#define QKECVC_HOLD 0x670
#define QKECVC_FLIP 0x671
#define QKECVC_SELECTALL 0x672
#define QKECVC_RESETALL 0x673
#define QKECVC_PROPERTIES 0x674

QK_API BOOL EnvelopeCurveInitialize(HINSTANCE instance, LPCWSTR className);
QK_API BOOL EnvelopeCurveTerminate(HINSTANCE instance, LPCWSTR className);
// The curve's value at the time; a limit of 0 or more caps the end time of the segment used, -1
// means no cap.
QK_API float EnvelopeCurve_GetValueAt(const tQKENVCURVE* curve, LONGLONG time, LONGLONG limit);

// ---- the editor's state (for the editor's own code and its tests) -----------------------------------

// Drag flags of the interaction record.
#define QKECV_DRAGSELECTION 0x1
#define QKECV_DRAGPOINT 0x2
#define QKECV_DRAGSEGMENT 0x4
#define QKECV_RUBBERBAND 0x8
#define QKECV_EXTENDBACK 0x20

// The interaction record: grab, anchor, rubber band, drag flags and the value tooltip.
struct tQKENVCURVEVIEW {
  HWND window;
  HWND textWindow;
  INT grabbed;       // -1: none
  INT grabX, grabY;  // the grabbed point's pixel minus the press position
  INT anchorX, anchorY;
  INT cornerX, cornerY;  // rubber-band corner, x -1 when nothing is drawn
  DWORD flags;
  HWND tooltip;
  TOOLINFOW tool;  // id 1, with its own text
  WCHAR toolText[256];
  DWORD tracking;  // the tracking tool (id 2) is shown
};

struct EnvCurveCore {
  LONGLONG timeLength;  // 100000
  tQKLIST* curves;      // pointers to tQKENVCURVE; exactly one
  RECT plot;            // the client rectangle at every paint
  LONGLONG viewStart;   // 0 at every paint
  LONGLONG viewLength;  // the time length at every paint
  INT current;          // current curve
  INT working;          // the curve mouse and keys act on
  INT selStart;         // -1: none
  DWORD selCount;
  tQKENVCURVEVIEW* view;
};

struct tQKENVCURVESTATE {
  HWND window;
  HFONT font;  // stored only
  COLORREF gridColour;
  INT timeDivisions, valueDivisions;  // below 1: automatic
  HBITMAP background;                 // owned
  DWORD enabled;                      // stored only
  RECT client;
  EnvCurveCore core;
};

namespace qk {
inline tQKENVCURVESTATE* GetEnvCurveState(HWND hwnd) {
  return reinterpret_cast<tQKENVCURVESTATE*>(GetWindowLongPtrW(hwnd, 0));
}
}  // namespace qk

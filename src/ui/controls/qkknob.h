// The knob ("QkKrn_Knob_Class"): a rotary control holding one float position shown as an angle,
// as a pointer line and arc or as a frame of the host's image list. Turned by vertical drags
// (the pointer is held at the press point), the wheel and the keyboard; a double click returns it
// to its neutral position. A window keeps its record in GWLP_USERDATA; a windowless knob is the
// host's memory, driven through the Knob_ functions. Settings are function calls, not messages.
#pragma once
#include "base/qkapi.h"

// Styles.
#define QKKS_NOFOCUS 0x0008u     // a press does not take the keyboard focus
#define QKKS_TRACKTIP 0x0010u    // a tracking tooltip shows the position while dragging
#define QKKS_OWNERPAINT 0x4000u  // repaints by invalidating the knob's rectangle in the owner window
#define QKKS_NOTIFY 0x8000u      // change records and WM_COMMAND codes

// Flags a host may set in the record besides the knob's own state.
#define QKKF_READONLY 0x0010u  // no user changes

// Reasons of a change.
#define QKKN_HOME 1
#define QKKN_END 2
#define QKKN_SMALLUP 3
#define QKKN_SMALLDOWN 4
#define QKKN_BIGDOWN 5
#define QKKN_BIGUP 6
#define QKKN_SET 7
#define QKKN_DRAGSTEP 8
#define QKKN_ENDCHANGE 9
#define QKKN_BEGINDRAG 10

// WM_NOTIFY code of a knob window's change record.
#define QKKN_CHANGE (-109)

struct tQKKNOB;
// A windowless knob's report of a change.
typedef LRESULT(CALLBACK* QKKNOBNOTIFYPROC)(tQKKNOB* knob, UINT id, ULONGLONG userData, UINT reason, float logPos);
// The text of the tracking tooltip (the first 79 units are used).
typedef LPCWSTR(CALLBACK* QKKNOBTIPPROC)(UINT id, float logPos);

struct tQKKNOB {
  DWORD style;
  DWORD flags;  // 0x1 disabled, 0x2 focus, 0x4 windowless, 0x10 read-only, 0x20 tracking tooltip, 0x80 fine drag,
                // 0x100 moving the pointer, 0x200 notifications, 0x400 repaint through the owner
  float StartAngle;
  float NeutralLogPos;
  float VisRange;
  float LogMin;
  float LogMax;
  float LogPos;
  float SmallStepLog;
  float BigStepLog;
  HIMAGELIST imageList;
  HWND hwnd;  // the knob's window, or the host window
  UINT id;
  HWND owner;  // null: the parent of hwnd
  RECT rect;
  POINT pressPoint;
  float positionAtPress;
  float lastTracked;
  ULONGLONG userData;
  int dragState;  // -1 idle, 8 dragging
  QKKNOBNOTIFYPROC notify;
  QKKNOBTIPPROC tip;
  HWND hwndTip;  // a tooltip control the host gives for the tracking tooltip
  WCHAR tipText[80];
  BYTE reserved[88];
};
static_assert(sizeof(tQKKNOB) == 392);

// The change record (WM_NOTIFY QKKN_CHANGE) of a knob window.
struct QKNMKNOB {
  NMHDR hdr;
  ULONGLONG userData;
  UINT reason;
  float logPos;
};
static_assert(sizeof(QKNMKNOB) == 40);

QK_API BOOL KnobInitialize(HINSTANCE instance, LPCWSTR className);
QK_API BOOL KnobTerminate(HINSTANCE instance, LPCWSTR className);

QK_API UINT Knob_GetSizeInBytes();
QK_API BOOL Knob_Init(tQKKNOB* knob, DWORD style, const RECT* rect, HWND owner, UINT id, ULONGLONG userData,
                      QKKNOBNOTIFYPROC notify);
QK_API void Knob_Paint(tQKKNOB* knob, HDC dc, BOOL buffered);
QK_API void Knob_Move(tQKKNOB* knob, const RECT* rect);
QK_API void Knob_SetId(tQKKNOB* knob, UINT id);
QK_API LRESULT Knob_HandleMessage(tQKKNOB* knob, UINT msg, WPARAM wParam, LPARAM lParam);
QK_API void Knob_SetTipCallback(tQKKNOB* knob, QKKNOBTIPPROC tip);

QK_API void Knob_SetStartAngle(tQKKNOB* knob, float value, BOOL repaint);
QK_API void Knob_SetVisRange(tQKKNOB* knob, float value, BOOL repaint);
QK_API void Knob_SetLogMin(tQKKNOB* knob, float value, BOOL repaint);
QK_API void Knob_SetLogMax(tQKKNOB* knob, float value, BOOL repaint);
QK_API void Knob_SetLogPos(tQKKNOB* knob, float value, BOOL repaint);
QK_API void Knob_SetImageList(tQKKNOB* knob, HIMAGELIST list, BOOL repaint);
QK_API void Knob_SetNeutralLogPos(tQKKNOB* knob, float value);
QK_API void Knob_SetSmallStepLog(tQKKNOB* knob, float value);
QK_API void Knob_SetBigStepLog(tQKKNOB* knob, float value);
QK_API float Knob_GetStartAngle(tQKKNOB* knob);
QK_API float Knob_GetNeutralLogPos(tQKKNOB* knob);
QK_API float Knob_GetVisRange(tQKKNOB* knob);
QK_API float Knob_GetLogMin(tQKKNOB* knob);
QK_API float Knob_GetLogMax(tQKKNOB* knob);
QK_API float Knob_GetLogPos(tQKKNOB* knob);
QK_API float Knob_GetSmallStepLog(tQKKNOB* knob);
QK_API float Knob_GetBigStepLog(tQKKNOB* knob);
QK_API void Knob_SmallStep();
QK_API void Knob_BigStep();

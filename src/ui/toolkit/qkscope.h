// The scope display: pairs of sample values (two channels of interleaved 32-bit float frames)
// plotted into a square phosphor-like picture, as an X-Y display (optionally rotated by 45 degrees
// or folded), a phase histogram or a polar half-disc, with optional persistence. A window of the
// host's class (ScopeInitialize) or a windowless instance drawn and driven by another window.
#pragma once
#include "base/qkapi.h"

// Style bits (low word of the window style).
#define QKSCS_ROTATED 0x0001u    // X-Y rotated by 45 degrees: equal values on the vertical centre line
#define QKSCS_FOLDED 0x0002u     // X-Y folded across the 45-degree diagonal
#define QKSCS_PHASE 0x0004u      // phase histogram
#define QKSCS_POLAR 0x0008u      // polar half-disc (before the histogram)
#define QKSCS_CENTERED 0x0080u   // the square centred in the control rectangle
#define QKSCS_FASTMATH 0x0100u   // approximate square root, sine, cosine and arctangent

// Flags of the record.
#define QKSCF_WINDOWLESS 0x1u
#define QKSCF_ENABLED 0x2u

// Messages (the instance and window functions below send them).
#define QKSCM_SETPOS 0x060Bu      // lParam: tQKSCOPEDATA*
#define QKSCM_SETRANGE 0x060Cu    // lParam: DWORD*
#define QKSCM_SETCOLORS 0x060Du   // count in HIWORD(wParam), lParam: the table (kept, not copied)
#define QKSCM_SETTICKS 0x060Eu
#define QKSCM_GETSTYLE 0x060Fu
#define QKSCM_SETSTYLE 0x0610u    // bits in LOWORD(wParam); lParam nonzero sets, 0 clears
#define QKSCM_GETCOUNT 0x0611u
#define QKSCM_SETCOUNT 0x0612u    // update flag in LOWORD(wParam), lParam the count
#define QKSCM_SETFADE 0x0613u     // lParam: float* (the fade multiplier becomes its square root)
#define QKSCM_SETENABLED 0x0619u  // bit 0 of lParam
#define QKSCM_RESET 0x061Au       // update flag in LOWORD(wParam)

// A block of frames: value of frame i, channel c at data[i * stride + c].
struct tQKSCOPEDATA {
  const float* data;
  int count;
  int xChannel;
  int yChannel;
  int stride;
};

// The record of a scope window or instance (ScopeInst_GetSize bytes, zero-filled).
struct tQKSCOPE {
  DWORD style;
  DWORD flags;       // QKSCF_*
  HWND window;       // drawn into and invalidated; the embedding window of an instance
  HWND owner;        // receives forwarded messages; null: the window's parent
  UINT id;
  HFONT font;        // kept for WM_SETFONT / WM_GETFONT
  RECT control;      // in the window's client coordinates
  int width, height;
  RECT display;      // the square of the picture
  int displayWidth, displayHeight;
  int count;
  DWORD range;
  const void* colours;
  const void* ticks;
  DWORD colourCount, tickCount;
  HDC memoryDc;
  HBITMAP dib;
  BITMAPINFOHEADER header;
  BYTE* bits;
  BYTE* topRow;
  int rowStep;       // bytes from a row to the one below (negative: bottom-up)
  float fade;        // applied to lit pixels before each block; 0: no persistence
  HGLOBAL runs;      // the grid, run-length coded {length, colour}
  DWORD runsSize;
  RECT runsRect;
  float (*sqrtFn)(float);
  float (*sinFn)(float);
  float (*cosFn)(float);
  float (*atan2Fn)(float, float);
};

// Called by ScopeInst_Draw first, to paint the background of the control rectangle.
typedef void (*QKSCOPEDRAWPROC)(tQKSCOPE* scope, HDC dc, const RECT* rect, int stage, void* context);

QK_API BOOL ScopeInitialize(HINSTANCE instance, LPCWSTR className);
QK_API BOOL ScopeTerminate(HINSTANCE instance, LPCWSTR className);

QK_API int ScopeInst_GetSize();
QK_API int ScopeInst_Init(tQKSCOPE* scope, DWORD style, const RECT* rect, HWND owner, UINT id);
QK_API void ScopeInst_Deinit(tQKSCOPE* scope);
QK_API void ScopeInst_SetOwnerHwnd(tQKSCOPE* scope, HWND window);
QK_API void ScopeInst_Move(tQKSCOPE* scope, const RECT* rect);
QK_API BOOL ScopeInst_Draw(tQKSCOPE* scope, HDC dc, QKSCOPEDRAWPROC callback, void* context);
QK_API LRESULT ScopeInst_Message(tQKSCOPE* scope, UINT msg, WPARAM wp, LPARAM lp);

QK_API LRESULT ScopeInst_SetPos(tQKSCOPE* scope, const tQKSCOPEDATA* block);
QK_API LRESULT ScopeInst_SetRange(tQKSCOPE* scope, const DWORD* range);
QK_API LRESULT ScopeInst_SetColors(tQKSCOPE* scope, WORD count, const void* colours);
QK_API LRESULT ScopeInst_SetTicks(tQKSCOPE* scope, WORD count, const void* ticks);
QK_API LRESULT ScopeInst_GetStyle(tQKSCOPE* scope);
QK_API LRESULT ScopeInst_SetStyle(tQKSCOPE* scope, UINT bits, int set);
QK_API LRESULT ScopeInst_GetCount(tQKSCOPE* scope);
QK_API LRESULT ScopeInst_SetCount(tQKSCOPE* scope, UINT count, WORD update);
QK_API LRESULT ScopeInst_SetFade(tQKSCOPE* scope, const float* fade);
QK_API LRESULT ScopeInst_SetEnabled(tQKSCOPE* scope, int enable);
QK_API LRESULT ScopeInst_Reset(tQKSCOPE* scope, UINT value, WORD update);

QK_API LRESULT QkScope_SetPos(HWND scope, const tQKSCOPEDATA* block);
QK_API LRESULT QkScope_SetRange(HWND scope, const DWORD* range);
QK_API LRESULT QkScope_SetColors(HWND scope, WORD count, const void* colours);
QK_API LRESULT QkScope_SetTicks(HWND scope, WORD count, const void* ticks);
QK_API LRESULT QkScope_GetStyle(HWND scope);
QK_API LRESULT QkScope_SetStyle(HWND scope, UINT bits, int set);
QK_API LRESULT QkScope_GetCount(HWND scope);
QK_API LRESULT QkScope_SetCount(HWND scope, UINT count, WORD update);
QK_API LRESULT QkScope_SetFade(HWND scope, const float* fade);
QK_API LRESULT QkScope_SetEnabled(HWND scope, int enable);
QK_API LRESULT QkScope_Reset(HWND scope, UINT value, WORD update);

namespace qk {
// The scope's approximations (style QKSCS_FASTMATH).
float ScopeFastSqrt(float v);
float ScopeFastSin(float a);
float ScopeFastCos(float a);
float ScopeFastAtan2(float y, float x);
}  // namespace qk

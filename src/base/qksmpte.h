// SMPTE time code: frame counting with drop-frame numbering, time code to and from nano time
// (100-ns units) and time-code text.
#pragma once
#include "base/qkapi.h"

// Formats: 1 = 30, 2 = 29.97 drop frame, 3 = 25, 4 = 24, 5 = 29.97 non-drop, 6 = 23.976.
struct _smpteval {
  DWORD format;
  DWORD hours;
  DWORD minutes;
  DWORD seconds;
  DWORD frames;
};
static_assert(sizeof(_smpteval) == 20);

// Fills hours to frames of a value whose format is set; the time is taken modulo 24 hours.
QK_API void QKSMPTE_NanoToSMPTE(LONGLONG nanoTime, _smpteval* value);
// The first 100-ns unit at or after the start of the value's frame.
QK_API LONGLONG QKSMPTE_SMPTEToNanos(const _smpteval* value);
// The frame count of a value (0 for an unknown format).
QK_API LONGLONG QKSMPTE_SMPTEToFrameCount(const _smpteval* value);
// Reads a time-code text into a value whose format is set; returns the character at which
// reading stopped (0 at the end of the text).
QK_API WCHAR QKSMPTE_TextToSMPTE(LPCWSTR text, _smpteval* value);

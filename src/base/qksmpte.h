// SMPTE time code: frame counts with drop-frame numbering, time code to and from nano time
// (100-ns units), time-code text, and the arithmetic on time codes (add, subtract, compare, one
// frame forward and back). The one implementation of time-code arithmetic in the library: the
// time texts and the external-sync objects use it.
#pragma once
#include "base/qkapi.h"

// Formats: 1 = 30, 2 = 30 drop frame at 29.97, 3 = 25, 4 = 24, 5 = 30 at 29.97 (non-drop),
// 6 = 24 at 23.976. The sixth field is not used by the arithmetic (the time-code generator
// carries the frames per second in it); the functions that fill hours to frames of a record
// handed in by a caller (NanoToSMPTE, FrameCountToSMPTE) never touch it, so the five-field
// HMSF records of the time texts may be passed to them.
struct _smpteval {
  DWORD format;
  DWORD hours;
  DWORD minutes;
  DWORD seconds;
  DWORD frames;
  DWORD extra;
};
static_assert(sizeof(_smpteval) == 24);

// Labels per second of a format (30, 30, 25, 24, 30, 24 for 1 to 6; 0 for any other).
DWORD QkSmpteLabelsPerSecond(DWORD format);
// Frames of one day of a format (2,589,408 for format 2; 0 for a format outside 1 to 6).
DWORD QkSmpteFramesPerDay(DWORD format);
// The real frame rate of a format for nano-time conversions (30 for a format outside 1 to 6).
double QkSmpteRealRate(DWORD format);

// The frame count of a value: 0 for a format outside 1 to 6; a drop-frame label that does not
// exist counts as the label 2 of its second.
QK_API DWORD QKSMPTE_SMPTEToFrameCount(const _smpteval* value);
// Fills hours to frames from a frame count (taken modulo a day) for the value's format.
QK_API void QKSMPTE_FrameCountToSMPTE(_smpteval* value, DWORD count);
// The first 100-ns unit at or after the start of the value's frame.
QK_API LONGLONG QKSMPTE_SMPTEToNanos(const _smpteval* value);
// Fills hours to frames of a value whose format is set; the time is taken modulo 24 hours (a
// negative time counts back from the end of the day).
QK_API void QKSMPTE_NanoToSMPTE(LONGLONG nanoTime, _smpteval* value);
// Nano time of hours, minutes, seconds and frames at the given rate (the format is not used);
// 0 for a rate that is not a positive number.
QK_API LONGLONG QKSMPTE_SmpteLikeToNanos(double rate, const _smpteval* value);
// a = a + b and a = a - b, modulo a day of a's format.
QK_API void QKSMPTE_AddSMPTE(_smpteval* a, const _smpteval* b);
QK_API void QKSMPTE_SubtractSMPTE(_smpteval* a, const _smpteval* b);
// -1, 0 or 1 by hours, minutes, seconds and frames; the formats are not compared.
QK_API LONG QKSMPTE_SMPTECompare(const _smpteval* a, const _smpteval* b);
// One frame forward or back, wrapping at 24 hours; drop-frame labels that do not exist are
// skipped both ways.
QK_API void QKSMPTE_IncrementByFrame(_smpteval* value);
QK_API void QKSMPTE_DeccrementByFrame(_smpteval* value, DWORD unused);
// Reads a time-code text into a value whose format is set; returns the character at which
// reading stopped (0 at the end of the text).
QK_API WCHAR QKSMPTE_TextToSMPTE(LPCWSTR text, _smpteval* value);

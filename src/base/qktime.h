// Nano times (signed 64-bit counts of 100-ns units) to and from the units and texts a user
// reads: samples, hours-minutes-seconds with milliseconds or frames, seconds, frames,
// measures-beats-ticks, SMPTE time code, feet and frames of film and CD time.
#pragma once
#include "base/qkapi.h"
#include "base/qksmpte.h"

// The caller's time format record.
struct _qkposfmt {
  INT format;            // time-format code 0 to 19
  DWORD sampleRate;      // samples per second (code 0)
  double frameRate;      // frames per second (codes 3, 4, 15, 16)
  double tempo;          // beats per minute (codes 5, 13, 14)
  LONGLONG origin;       // the nano time shown as zero
  WORD beatUnit;         // the time signature's denominator
  WORD beatsPerMeasure;  // the time signature's numerator
  DWORD ticksPerBeat;
};
static_assert(sizeof(_qkposfmt) == 40);
static_assert(offsetof(_qkposfmt, frameRate) == 8 && offsetof(_qkposfmt, origin) == 24);
static_assert(offsetof(_qkposfmt, beatUnit) == 32 && offsetof(_qkposfmt, ticksPerBeat) == 36);

// Flags of the text functions.
#define QKTIME_SHORT 1u     // short text forms; fewer fields when parsing
#define QKTIME_RELATIVE 2u  // no origin; musical positions from 0
#define QKTIME_LIMITS 4u    // parsers: default and limits apply

QK_API int QkNanoTimeToText(LPWSTR dest, const _qkposfmt* fmt, LONGLONG time, BOOL shortForm);
QK_API int QkNanoTimeToTextEx(LPWSTR dest, const _qkposfmt* fmt, LONGLONG time, DWORD flags);
QK_API int QkNanoTimeToTextFormat(LPWSTR dest, const _qkposfmt* fmt, LONGLONG time, LPCWSTR form, DWORD flags);
QK_API int QkNanoTimeToTextN(LPWSTR dest, UINT cchDest, const _qkposfmt* fmt, LONGLONG time, BOOL shortForm);
QK_API int QkNanoTimeToTextExN(LPWSTR dest, UINT cchDest, const _qkposfmt* fmt, LONGLONG time, DWORD flags);
QK_API int QkNanoTimeToTextFormatN(LPWSTR dest, UINT cchDest, const _qkposfmt* fmt, LONGLONG time, LPCWSTR form,
                                   DWORD flags);

QK_API void QkNanoTimeToMeasures(LONGLONG time, const _qkposfmt* fmt, LONGLONG* measures, LONGLONG* beats,
                                 LONGLONG* ticks);
// The HMSF value is an _smpteval; its format 0 means "no SMPTE format, use the frame rate".
QK_API DWORD QkNanoTimeToHMSF(LONGLONG time, _smpteval* hmsf, double frameRate);
QK_API LONGLONG QkHMSFToNanoTime(const _smpteval* hmsf, double frameRate);

QK_API LONGLONG QkTextToNanoTimeToken2(LPCWSTR text, const _qkposfmt* fmt, LONGLONG def, LONGLONG minimum,
                                       LONGLONG maximum, DWORD flags, LPWSTR* end);
QK_API LONGLONG QkTextToNanoTimeToken(LPCWSTR text, const _qkposfmt* fmt, BOOL shortForm, LPWSTR* end);
QK_API LONGLONG QkTextToNanoTimeTokenEx(LPCWSTR text, const _qkposfmt* fmt, BOOL shortForm, LONGLONG def,
                                        LONGLONG minimum, LONGLONG maximum, LPWSTR* end);
QK_API LONGLONG QkTextToTimeToken(LPCWSTR text, const _qkposfmt* fmt, BOOL shortForm, LPWSTR* end);
QK_API LONGLONG QkTextToHMSFToken(LPCWSTR text, const _qkposfmt* fmt, BOOL shortForm, LPWSTR* end);
QK_API LONGLONG QkTextToMusicTimeToken(LPCWSTR text, const _qkposfmt* fmt, DWORD flags, LPWSTR* end);
QK_API LONGLONG QkTextToFeetAndFramesToken(LPCWSTR text, const _qkposfmt* fmt, BOOL is16mm);

QK_API int QkTicksToText(LPWSTR dest, const _qkposfmt* fmt, LONGLONG ticks, BOOL oneBased, BOOL shortForm,
                         DWORD tickDivisor);
QK_API int QkMeasuresAndTicksToText(LPWSTR dest, const _qkposfmt* fmt, LONGLONG measure, LONGLONG ticks,
                                    BOOL oneBased, BOOL shortForm, DWORD tickDivisor);
QK_API LONGLONG QkTextToMeasuresBeatsTicks(LPCWSTR text, const _qkposfmt* fmt, BOOL oneBased, DWORD multiplier,
                                           LONGLONG* measures, LONGLONG* beats, LONGLONG* ticks);
QK_API LONGLONG QkTextToTicks(LPCWSTR text, const _qkposfmt* fmt, BOOL oneBased, DWORD multiplier);
QK_API LONGLONG QkTextToBeatsTicks(LPCWSTR text, const _qkposfmt* fmt, DWORD multiplier, LONGLONG* beats,
                                   LONGLONG* ticks);

// The sync-output layer: a MIDI output and a periodic multimedia timer whose callback sends MIDI
// time-code quarter frames that follow a position in milliseconds, plus full-frame messages.
// One handle per output, made by syncoutAllocHandle.
#pragma once

#include "base/qkapi.h"
#include "base/qksmpte.h"
#include "platform/qkwin.h"

typedef struct QKSYNCOUT* HSYNCOUT;

// Parameter ids of syncoutSetParam.
#define SYNCOUT_FREERUN 0u
#define SYNCOUT_RESOLUTION 1u
#define SYNCOUT_PERIOD 2u
#define SYNCOUT_FORMAT 3u
#define SYNCOUT_HOURS 4u
#define SYNCOUT_MINUTES 5u
#define SYNCOUT_SECONDS 6u
#define SYNCOUT_FRAMES 7u
#define SYNCOUT_PIECE 8u
#define SYNCOUT_ENDLIMIT 10u
#define SYNCOUT_HOLD 11u
#define SYNCOUT_LARGESTSTEP 12u

QK_API HSYNCOUT syncoutAllocHandle();
QK_API void syncoutFreeHandle(HSYNCOUT handle);
QK_API void syncoutSetParam(HSYNCOUT handle, DWORD id, DWORD value);
QK_API MMRESULT syncoutOpen(HSYNCOUT handle, UINT deviceId);
QK_API DWORD syncoutClose(HSYNCOUT handle);
QK_API LONG syncoutStartSmpte(HSYNCOUT handle, LONGLONG position, DWORD nonDrop);
QK_API LONG syncoutStopSmpte(HSYNCOUT handle);
QK_API void syncoutUpdatePosition(HSYNCOUT handle, LONGLONG position, LONGLONG largestStep);
QK_API void syncoutSendFFrameMsg(HSYNCOUT handle);

// The time code being sent as an MMTIME of type TIME_SMPTE (frames per second 30, 29, 25 or
// 24 by the format). Nothing for a null handle or record.
void QkSyncOut_GetTimeCode(HSYNCOUT handle, MMTIME* time);
// The sent time code as a time-code value of the handle's format (1 to 4).
void QkSyncOut_GetSmpte(HSYNCOUT handle, _smpteval* value);

// The ten bytes of a full-frame message for a time code of sync-output format 1 to 4.
void QkSyncOut_FullFrame(const _smpteval& code, BYTE (&bytes)[10]);
// The data byte of quarter-frame piece 0 to 7 for a time code of sync-output format 1 to 4.
BYTE QkSyncOut_QuarterFrame(const _smpteval& code, DWORD piece);

// Loop arithmetic shared by every render, fill and record path of the engine: wrapping a position
// that ran past a loop boundary back into the loop, and shortening a span so that it stops at the
// boundary. Both work on the sample fields of a loop record (the nt forms on its 100-ns fields)
// and answer 0 when they changed the value, 1 when there was nothing to do.
//
// A client can take over the two working functions process-wide (QKMixer_SetLoopFunctions); the
// built-in rules stay reachable under the ct and nt names. The engine's threads call the working
// functions with no lock; installing or clearing waits until no caller is inside a client
// callback, so no callback runs once the call that removed it has returned. Client callbacks
// must not call QKMixer_SetLoopFunctions themselves (it would wait for itself).
#pragma once

#include "base/qkapi.h"
#include "engine/mixer/qkmixerdefs.h"

typedef LONG (*LoopBoundProc)(void* context, _tag_looppoint& loop, LONGLONG anchor, LONGLONG position,
                              LONGLONG& count, int reverse);
typedef LONG (*LoopAdjustProc)(void* context, _tag_looppoint& loop, LONGLONG anchor, LONGLONG& position,
                               int reverse);

// Installs the client's functions and context; three nulls clear them. Always 0.
QK_API LONG QKMixer_SetLoopFunctions(LoopBoundProc bound, LoopAdjustProc adjust, void* context);
// 1 while client functions (or only a context) are installed, else 0.
QK_API int QKMixer_UsesCustomLoopFunctions();
// Wraps the position into the loop: forward into [start, end), reverse into (start, end]. The
// anchor (where the current run of playback started) decides whether the loop applies at all.
QK_API LONG QKMixer_AdjustforLoop(_tag_looppoint& loop, LONGLONG anchor, LONGLONG& position, int reverse);
QK_API LONG QKMixer_ctAdjustforLoop(_tag_looppoint& loop, LONGLONG anchor, LONGLONG& position, int reverse);
QK_API LONG QKMixer_ntAdjustforLoop(_tag_looppoint& loop, LONGLONG anchor, LONGLONG& position, int reverse);
// Shortens the count of a span starting at the position so that it ends at the loop boundary.
QK_API LONG QKMixer_BoundbyLoop(_tag_looppoint& loop, LONGLONG anchor, LONGLONG position, LONGLONG& count,
                                int reverse);
QK_API LONG QKMixer_ntBoundbyLoop(_tag_looppoint& loop, LONGLONG anchor, LONGLONG position, LONGLONG& count,
                                  int reverse);

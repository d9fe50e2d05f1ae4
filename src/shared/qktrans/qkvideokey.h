// Keyframes of a video effect instance: complete parameter states saved by the effect at times of
// its time line, kept sorted in the keyframe list of the instance's filter cache record; which two
// states (and how far between them) the effect gets for a frame; their stream form.
//
// Times are nano times from the effect's start. A length of -1 means none; any other length is
// the effect's length, and keyframe times outside [0, length] count as lying on its ends.
#pragma once

#include "base/qkresult.h"
#include "shared/qktrans/qkvideofx.h"

// Interpolation types of the segment that starts at a keyframe.
#define QKKEYFRAME_LINEAR 0u
#define QKKEYFRAME_HOLD 1u
#define QKKEYFRAME_EASEIN 2u      // v^2
#define QKKEYFRAME_EASEOUT 3u     // 1 - (1 - v)^2
#define QKKEYFRAME_SMOOTH 4u      // 3v^2 - 2v^3
#define QKKEYFRAME_SHARP 5u       // 4v^3 - 6v^2 + 3v
#define QKKEYFRAME_PREVIOUS 7u    // at insertion: the type of the keyframe before, or the default

// Keyframe flags not saved with the keyframe.
#define QKKEYFRAME_UNSAVED_FLAGS 0x6u

// One keyframe: an item of the record's keyframe list.
struct tQKVIDEOKEYFRAME {
  LONGLONG time;
  LONGLONG reserved;  // 0
  DWORD stateSize;
  HGLOBAL state;      // moveable block of stateSize bytes, owned by the keyframe
  DWORD type;
  FLOAT value;        // kept and saved, not interpreted
  DWORD flags;        // set by the caller
};
static_assert(sizeof(tQKVIDEOKEYFRAME) == 48 && offsetof(tQKVIDEOKEYFRAME, state) == 24 &&
              offsetof(tQKVIDEOKEYFRAME, type) == 32 && offsetof(tQKVIDEOKEYFRAME, flags) == 40);

// The stream form of a keyframe: this header (little-endian), then its state.
#define QKKEYFRAME_HEADER_SIZE 28u

// The amount between two keyframes at t for a segment starting at t0 and lasting span: 0 for an
// empty span; else v = (t - t0) / span put through the curve of the type.
QK_API DOUBLE QkVideoKeyframe_Interpolation(LONGLONG t, LONGLONG t0, LONGLONG span, DWORD type);

// The type a first keyframe inserted as QKKEYFRAME_PREVIOUS takes (0 at start).
QK_API void QkVideoKeyframe_SetDefaultKeyframeType(DWORD type);
// Inserts a keyframe after every keyframe at or before its time, with a copy of size bytes from
// the source stream or else the source bytes; with replace, a keyframe at exactly this time goes
// first. *outIndex (when given) is the new index, -1 on failure.
QK_API HRESULT QkVideoKeyframe_Insert(tQKVIDEOFILTERCACHE* record, LONGLONG time, DWORD type, DWORD flags,
                                      IStream* source, const void* sourceBytes, DWORD size, INT* outIndex,
                                      BOOL replace);
// Saves the effect's state at the time as a new keyframe (of the previous keyframe's type); -1
// without a keyframe target, when a keyframe is at that time already, or on failure.
QK_API INT QkVideoKeyframe_InsertSmart(tQKVIDEOFILTERCACHE* record, LONGLONG time, LONGLONG length);
// The index of the keyframe at the time (with the length rules), and a copy of it; -1 for none.
QK_API INT QkVideoKeyframe_Find(tQKVIDEOFILTERCACHE* record, tQKVIDEOKEYFRAME* keyframe, LONGLONG time,
                                LONGLONG length);
// Writes the effect's state at the time into the stream.
QK_API HRESULT QkVideoKeyframe_GetValueAt(tQKVIDEOFILTERCACHE* record, IStream* out, LONGLONG time,
                                          LONGLONG length);
// Gives the effect its state at the time (at 0 with QKVFC_HOLDSTATE) through LoadState.
QK_API void QkVideoKeyframe_SetTransformParam(tQKVIDEOFILTERCACHE* record, LONGLONG time, LONGLONG length);
// The last keyframe at or before the time and the first after it; -1 for none.
QK_API HRESULT QkVideoKeyframe_FindNeighbors(tQKVIDEOFILTERCACHE* record, INT* previous, INT* next, LONGLONG time);
// Writes count keyframes of the list from the first index: each its header and state.
QK_API HRESULT QkVideoKeyframe_Persist(IStream* stream, tQKLIST* keyframes, INT first, INT count);
// Appends count keyframes read from the stream to the list. A keyframe that can't be read
// completely is not kept: QK_E_FILEREAD.
QK_API HRESULT QkVideoKeyframe_Load(tQKLIST* keyframes, IStream* stream, INT count);

// Gives the effect the two states and the amount for the frame at time - offset.
QK_API HRESULT QkVideoPlugin_ApplyKeyframes(IQkVideoKeyframeTarget* target, tQKVIDEOFILTERCACHE* record,
                                            LONGLONG time, LONGLONG offset, LONGLONG length);
// Gives the effect the caller's two states and amount.
QK_API HRESULT QkVideoPlugin_ApplyCookedKeyframes(IQkVideoKeyframeTarget* target, const void* stateA, DWORD sizeA,
                                                  const void* stateB, DWORD sizeB, DOUBLE amount);

namespace qk {
// Creates an empty keyframe list (items of tQKVIDEOKEYFRAME).
HRESULT CreateKeyframeList(tQKLIST** list);
// Frees the state of every keyframe of the list and destroys it. Null is ignored.
void DestroyKeyframeList(tQKLIST* list);
// Passes over count keyframe records of the stream (headers read, states skipped).
HRESULT SkipKeyframes(IStream* stream, DWORD count);
// A growable memory stream, and moving a stream back to its start.
HRESULT NewMemoryStream(IStream** stream);
HRESULT RewindStream(IStream* stream);
// Stream helpers of the readers: exactly n bytes or QK_E_FILEREAD; skipping n bytes that the
// stream has (QK_E_FILEREAD past a known end); writing all n bytes (STG_E_MEDIUMFULL for less).
HRESULT ReadExact(IStream* stream, void* p, ULONG n);
HRESULT SkipBytes(IStream* stream, ULONGLONG n);
HRESULT WriteAll(IStream* stream, const void* p, ULONG n);
// Whether n more bytes can be in the stream: those left before its end when it knows its size,
// else at most the cap.
bool StreamHolds(IStream* stream, ULONGLONG n, ULONGLONG cap);
}  // namespace qk

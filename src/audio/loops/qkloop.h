// Loop clip records: the clip record tQKLOOP with its fade-segment list, the two generations of
// stretch information, the beat-map information and the groove record, and the functions that
// create, copy, validate, convert and free them. The host owns every record and calls these
// functions on one thread at a time per record.
#pragma once
#include <cstddef>

#include "base/qkapi.h"
#include "base/qklist.h"

struct tQKLOOP;

// Option word of every list these records own (fixed-size items, any thread).
#define QKLOOP_LIST_OPTIONS 0x40000004u
#define QKLOOP_LIST_GROWBY 16

// Bit 0 of tQKLOOP::flags: a one-shot clip, played once and never repeated.
#define QKLOOP_FLAG_ONESHOT 0x00000001u
// Bit 0 of tQKLOOPSTRETCH2::flags: segments start at sourceStart + shift when looked up.
#define QKLOOP_STRETCH2_SHIFTSTART 0x00000001u
// Bit 2 of a stretch marker's markerFlags: the marker is left out of groove mapping.
#define QKLOOP_MARKER_NOGROOVE 0x04u

// An onset candidate of version-1 stretch information (8 bytes). The first item of a list the
// detector fills is a placeholder at frame 0 whose value is never read.
struct tQKLOOPCANDIDATE {
  INT frame;
  float value;  // onset strength: the filtered peak over the one before it
};
static_assert(sizeof(tQKLOOPCANDIDATE) == 8);

// Types of a version-1 region boundary (tQKLOOPBOUNDARY::origin).
#define QKLOOP_BOUNDARY_KEPT 0u     // placed otherwise (by the user, or taken from a version-2 marker)
#define QKLOOP_BOUNDARY_SKIPPED 1u  // passed over when cutting (the export grid places these)
#define QKLOOP_BOUNDARY_AUTO 2u     // placed by the automatic pass, replaced by every pass

// A region boundary of version-1 stretch information (24 bytes); the list stays sorted by frame.
struct tQKLOOPBOUNDARY {
  LONGLONG frame;
  DWORD zero;
  DWORD kind;     // 2
  DWORD frame32;  // the frame the boundary was placed at (its low 32 bits)
  DWORD origin;   // the boundary's type: QKLOOP_BOUNDARY_*
};
static_assert(sizeof(tQKLOOPBOUNDARY) == 24);

// A transient of version-2 stretch information (16 bytes); the list stays sorted by frame.
struct tQKLOOPTRANSIENT {
  LONGLONG frame;
  float value;  // strength
  DWORD reserved;
};
static_assert(sizeof(tQKLOOPTRANSIENT) == 16);

// A version-2 stretch marker, also the item of a groove (64 bytes); the list stays sorted by frame.
struct tQKLOOPSTRETCHMARKER {
  LONGLONG gridFrame;   // position on the loop's beat grid in ticks, -1 when not computed yet
  LONGLONG gridShift;   // ticks the marker was moved by quantisation
  float value;          // 1.0
  DWORD reserved1;
  LONGLONG frame;       // source frame of the marker
  LONGLONG frameShift;  // how far the material at frame moves, in source frames
  LONGLONG firstFrame;  // the frame the marker was placed at
  DWORD kind;           // 1 an anchor (from a transient), 0 a grid marker
  BYTE markerFlags;     // QKLOOP_MARKER_NOGROOVE
  BYTE reserved2[11];
};
typedef tQKLOOPSTRETCHMARKER tQKLOOPMARKER;
static_assert(sizeof(tQKLOOPSTRETCHMARKER) == 64);
static_assert(offsetof(tQKLOOPSTRETCHMARKER, frame) == 24 && offsetof(tQKLOOPSTRETCHMARKER, firstFrame) == 40 &&
              offsetof(tQKLOOPSTRETCHMARKER, kind) == 48 && offsetof(tQKLOOPSTRETCHMARKER, markerFlags) == 52);

// Version-1 stretch information.
struct tQKLOOPSTRETCH {
  BYTE carried1[8];
  INT method;       // fitting method 1..4
  INT detectLevel;  // onset sensitivity (0..100 for the detector)
  INT subdivision;  // grid exponent (0..6 for the detector)
  DWORD carried2;
  tQKLIST* transients;  // tQKLOOPCANDIDATE items (the onset candidates)
  tQKLIST* markers;     // tQKLOOPBOUNDARY items (the region boundaries)
};
static_assert(sizeof(tQKLOOPSTRETCH) == 40 && offsetof(tQKLOOPSTRETCH, transients) == 24);

// Version-2 stretch information.
struct tQKLOOPSTRETCH2 {
  INT method;     // fitting method 1..4
  INT division1;  // grid division codes 0..11
  INT division2;
  DWORD percentage;  // 0..100
  DWORD base;        // units per quarter note given at creation
  DWORD carried;
  tQKLIST* hits;            // tQKLOOPTRANSIENT items
  tQKLIST* stretchMarkers;  // tQKLOOPSTRETCHMARKER items
  DWORD flags;              // QKLOOP_STRETCH2_SHIFTSTART
};
static_assert(sizeof(tQKLOOPSTRETCH2) == 48 && offsetof(tQKLOOPSTRETCH2, hits) == 24 &&
              offsetof(tQKLOOPSTRETCH2, flags) == 40);

// Beat-map information.
struct tQKLOOPBEATMAP {
  DWORD base;
  DWORD tempo;  // microseconds per quarter note
  DWORD value3;  // 127 by default; the host's
  DWORD meter;   // numerator and denominator in the two 16-bit halves
  BYTE hostData[48];
  tQKLIST* entries;  // 72-byte items, the host's
  DWORD hostData2;
};
static_assert(sizeof(tQKLOOPBEATMAP) == 80 && offsetof(tQKLOOPBEATMAP, entries) == 64);
#define QKLOOP_BEATMAP_ENTRY_SIZE 72

// A groove that another loop can follow: in use when length > 0.
struct tQKLOOPGROOVE {
  LONGLONG length;
  tQKLIST* markers;  // tQKLOOPSTRETCHMARKER items
};
static_assert(sizeof(tQKLOOPGROOVE) == 16);

// One fade segment of a loop's cut. The analysis side knows the same record as tQKLOOPSEGMENT
// (start/length/quarter length/render buffer/play-segment list/offset/source start are
// sourceStart/sourceLength/holdLength/block/plan/shift/effectiveStart).
struct tQKFADESEGMENT {
  DWORD index;
  tQKLOOP* owner;
  DWORD reserved1;
  DWORD sourceStart;
  DWORD reserved2;
  DWORD sourceLength;
  DWORD reserved3;
  DWORD holdLength;
  void* block;  // locked moveable global memory owned by the segment, or null
  DWORD endMark;
  DWORD reserved4;
  DWORD planMethod;
  tQKLIST* plan;  // tQKRENDERPIECE items
  DWORD planLength;
  INT shift;
  DWORD effectiveStart;
  DWORD planned;
};
typedef tQKFADESEGMENT tQKLOOPSEGMENT;
static_assert(sizeof(tQKFADESEGMENT) == 88);
static_assert(offsetof(tQKFADESEGMENT, owner) == 8 && offsetof(tQKFADESEGMENT, sourceStart) == 20 &&
              offsetof(tQKFADESEGMENT, block) == 40 && offsetof(tQKFADESEGMENT, plan) == 64 &&
              offsetof(tQKFADESEGMENT, shift) == 76 && offsetof(tQKFADESEGMENT, planned) == 84);

// One piece of a fade segment's render plan (a play segment, on the analysis side).
struct tQKRENDERPIECE {
  DWORD index;
  tQKLOOP* owner;
  tQKFADESEGMENT* segment;
  DWORD kind;  // 1 plain, 2 crossfade, 3 fade-out, 4 fade-in, 5 silence, 6 resampled (fitted)
  DWORD length;
  DWORD start;
  DWORD posA;
  DWORD posB;
  DWORD length2;
  DWORD phase;
};
static_assert(sizeof(tQKRENDERPIECE) == 56 && offsetof(tQKRENDERPIECE, owner) == 8);

// The loop clip record.
struct tQKLOOP {
  DWORD flags;  // QKLOOP_FLAG_ONESHOT; other bits are the host's
  BYTE hostData1[8];
  INT beats;  // a beat is a quarter note in all tempo arithmetic
  WORD hostData2;
  WORD beatsPerBar;  // the beat unit: the note value one beat counts (4 a quarter note)
  BYTE hostData3[4];
  tQKLOOPSTRETCH stretch;
  tQKLOOPSTRETCH2 stretch2;
  tQKLOOPBEATMAP beatmap;
  WAVEFORMATEX wfx;
  void** data;  // the host's variable holding the address of the sample data
  DWORD dataBytes;
  tQKLIST* segments;  // tQKFADESEGMENT items, or null
  DWORD id;
};
static_assert(offsetof(tQKLOOP, beats) == 12 && offsetof(tQKLOOP, beatsPerBar) == 18 &&
              offsetof(tQKLOOP, stretch) == 24 && offsetof(tQKLOOP, stretch2) == 64 &&
              offsetof(tQKLOOP, beatmap) == 112 && offsetof(tQKLOOP, wfx) == 192 && offsetof(tQKLOOP, data) == 216 &&
              offsetof(tQKLOOP, dataBytes) == 224 && offsetof(tQKLOOP, segments) == 232 &&
              offsetof(tQKLOOP, id) == 240 && sizeof(tQKLOOP) == 248);

// Progress of a loop analysis: (context, 0..1); a failure result stops the analysis.
typedef HRESULT (*QkLoopProgressFn)(void* context, float progress);

// ---- the clip record ---------------------------------------------------------------------------
// The record is zero-filled, locked moveable global memory; loop_Free releases what it owns, the
// owner then unlocks and frees the block itself (GlobalHandle of the record's address).
QK_API HRESULT loop_Create(tQKLOOP** out, DWORD base);
QK_API void loop_SetNewID(tQKLOOP* loop);
QK_API void loop_Replace(tQKLOOP* dst, const tQKLOOP* src);
QK_API void loop_Free(tQKLOOP* loop);
QK_API void loop_ResetDataPointers(tQKLOOP* loop);
QK_API HRESULT loop_CreateFadeSegments(tQKLOOP* loop, QkLoopProgressFn callback, void* context);
QK_API HRESULT loop_CreateFadeSegments2(tQKLOOP* loop, QkLoopProgressFn callback, void* context);
QK_API HRESULT loop_DestroyFadeSegments(tQKLOOP* loop);

// ---- stretch and beat-map information ----------------------------------------------------------
QK_API HRESULT loop_InitStretchParams(tQKLOOP* loop);
QK_API HRESULT loop_CopyStretchInfo(tQKLOOPSTRETCH* dst, const tQKLOOPSTRETCH* src);
QK_API void loop_FreeStretchInfo(tQKLOOPSTRETCH* info);
QK_API HRESULT loop_ValidateStretchInfo(tQKLOOPSTRETCH* info, INT frames);
QK_API HRESULT loop_InitStretch2Params(tQKLOOP* loop, DWORD base);
QK_API HRESULT loop_CopyStretchInfo2(tQKLOOPSTRETCH2* dst, const tQKLOOPSTRETCH2* src);
QK_API void loop_FreeStretchInfo2(tQKLOOPSTRETCH2* info);
QK_API HRESULT loop_ValidateStretchInfo2(tQKLOOPSTRETCH2* info, DWORD frames, INT keepLists);
QK_API HRESULT loop_ExportStretchInfo2(const tQKLOOP* loop, tQKLOOPSTRETCH* dst, const tQKLOOPSTRETCH2* src);
QK_API HRESULT loop_StretchToGroove(tQKLOOPGROOVE* groove, const tQKLOOP* loop, INT unitsPerQuarter);
QK_API HRESULT loop_InitBeatmapParams(tQKLOOP* loop, DWORD base);
QK_API HRESULT loop_CopyBeatmapInfo(tQKLOOPBEATMAP* dst, const tQKLOOPBEATMAP* src);
QK_API void loop_FreeBeatmapInfo(tQKLOOPBEATMAP* info);
QK_API HRESULT loop_ValidateBeatmapInfo(tQKLOOPBEATMAP* info);

namespace qk::loops {
// The loop's length in frames: dataBytes / nBlockAlign, 0 without a block alignment.
inline DWORD LoopFrames(const tQKLOOP* loop) {
  return loop->wfx.nBlockAlign ? loop->dataBytes / loop->wfx.nBlockAlign : 0;
}
// Empties and destroys a list the record owns and clears the pointer; null is left alone.
inline void EmptyAndDestroy(tQKLIST*& list) {
  if (!list) return;
  QkList_DeleteList(list, 0, list->itemCount, FALSE);
  QkList_Destroy(list);
  list = nullptr;
}
}  // namespace qk::loops

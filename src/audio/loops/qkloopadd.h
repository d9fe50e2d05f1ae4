// Adding loop clips to float mix buffers, block by block, at the project's tempo: each fade
// segment of the loop starts where the tempo puts it and is fitted to the length the tempo gives
// it (qkloopplan.h); a speed ratio other than 1 renders the segment into the caller's scratch
// buffer at ratio times its length and reads it back by linear interpolation. One-shot clips play
// once from their start, only resampled by the ratio.
#pragma once
#include "audio/loops/qkloopplan.h"

// Frames of scratch that loop_AddLoopToBuffer assumes, and the default size of
// loop_AddLoopToBuffer2's scratch in bytes.
#define QKLOOP_SCRATCH_FLOATS 0x60000u
#define QKLOOP_SCRATCH_BYTES 0x180000u

// position: timeline position of out's first frame; clipStart: the clip's start on the timeline
// (both in output frames); startOffset: offset into the loop at the clip's start, in source
// frames; channels: floats per frame of out and of the scratch; ratio: speed ratio (1 keeps the
// pitch); scratch: QKLOOP_SCRATCH_FLOATS floats, shared, its use serialised by lock when given;
// flags bit 0 stores, clear adds; outWfx: the format of out.
// 0; E_FAIL for a looped clip without fade segments (out is silenced first); E_POINTER or
// E_INVALIDARG for missing records or data, a tempo, rate and beat count that give no loop
// length, no loop frames, no channels, a ratio that is not a positive number, or sample frames
// narrower than the samples the kernels read (out is silenced first where it is given).
QK_API HRESULT loop_AddLoopToBuffer(tQKLOOP* loop, INT position, float* out, DWORD count, INT clipStart,
                                    INT startOffset, DWORD channels, float gain, float unused1, double ratio,
                                    const tQKTEMPO* tempoRec, float* scratch, CRITICAL_SECTION* lock, DWORD unused2,
                                    DWORD flags, const WAVEFORMATEX* outWfx);

// The same, with the version-2 stretch information (its method and its shifted starts), a
// negative position folded into the loop, the segment looked up anew for every span, an optional
// groove to follow, and the scratch size in bytes (*scratchBytes; null: QKLOOP_SCRATCH_BYTES). A
// segment that needs more scratch than given is squeezed into what fits; the call then answers
// QK_E_BUFFERTOOSMALL and *scratchBytes receives the largest size any segment needed.
QK_API HRESULT loop_AddLoopToBuffer2(tQKLOOP* loop, INT position, float* out, DWORD count, INT clipStart,
                                     INT startOffset, DWORD channels, float gain, float unused1, double ratio,
                                     const tQKTEMPO* tempoRec, float* scratch, DWORD* scratchBytes,
                                     CRITICAL_SECTION* lock, DWORD unused2, DWORD flags, const WAVEFORMATEX* outWfx,
                                     const tQKLOOPGROOVE* groove);

// Internal steps, open to the tests.
namespace qk::loops {
// Linear interpolation of src (channels 2: stereo frames, any other count: mono) from startPos,
// advancing step per output frame, into outCount frames of dst. The step is shortened to
// srcCount / outCount when it would read past srcCount; src must hold srcCount + 2 frames.
void ResampleStore(const float* src, double startPos, float* dst, INT srcCount, DWORD outCount, INT channels,
                   double step);
void ResampleAdd(const float* src, double startPos, float* dst, INT srcCount, DWORD outCount, INT channels,
                 double step);
// The store in single precision, four mono or two stereo frames at a time (SSE2).
void ResampleStoreVector(const float* src, double startPos, float* dst, INT srcCount, DWORD outCount, INT channels,
                         double step);

// The loop's length in output frames at the tempo and rate (at least the four-beat length).
DWORD GetLoopFrames(const tQKLOOP* loop, DWORD tempo, const WAVEFORMATEX* outWfx);
// Output frames of segment i in a loop of L output frames.
INT GetSegmentFrames(const tQKLOOP* loop, INT i, INT L);
// Maps a source frame through the groove: S_OK, E_FAIL without markers, QK_E_NOTFOUND outside
// them or across an unusable pair.
HRESULT MapThroughGroove(const tQKLOOPGROOVE* groove, LONGLONG* x);
}  // namespace qk::loops

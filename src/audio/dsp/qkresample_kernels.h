// Internal interface between the first-generation converter and its kernels.
#pragma once
#include <cstdint>
#include <cstring>

#include "audio/dsp/qkpositiontrack.h"
#include "audio/dsp/qkresample.h"

namespace qkresample {

// Bytes of one sample of the types the converter copies; 0 for the others.
uint32_t BytesPerSample(uint32_t type);

// The anti-alias filter runs when the mode asks for it and a design exists: filter bits without a
// design (0x40 to 0xF0, or a failed design) pass the signal unfiltered.
inline bool FilterOn(const tQKRESAMPLEINSTANCE* r) {
  return r->filterBits != 0 && r->filter && r->filter->getNumBiquads() > 0;
}

// Linear interpolation of one block (interpolations 0 to 2, and 3 on integer types). Returns D.
int32_t Linear(tQKRESAMPLEINSTANCE* r, void* dst, int32_t D, const void* src, int32_t S);

// The windowed-sinc kernel with the output spacing step (source frames per output). Returns
// the frames written (at most D).
int32_t Sinc(tQKRESAMPLEINSTANCE* r, void* dst, int32_t D, const void* src, int32_t S, double step);
// The same kernel with every weight read from the table at its tap's distance (the kernel proper
// reads them from the filter banks): the reference the banks are checked against.
int32_t SincDirect(tQKRESAMPLEINSTANCE* r, void* dst, int32_t D, const void* src, int32_t S, double step);

// The vector forms of the windowed sinc, for one and two channels. The plain kernel adds an
// output's 25 products one after another into one running sum; these form each output's products
// along the taps (every weight a + (b - a) x f and every product rounded as the plain kernel rounds
// them) and add a group of 4 (AVX2) or 8 (AVX-512) outputs at once, each lane running one output's
// sum in tap order from 0: the plain kernel's bits in every rounding mode.
//
// The weight table: rows 0 .. kSincRows - 1 of taps 0 .. 23 (24 doubles, aligned to cache lines),
// then tap 24 of each row, kSincRows doubles in a run from row kSincRows on.
constexpr int kSincRows = 2001;
constexpr int kSincTableRows = kSincRows + (kSincRows + 23) / 24;
inline const double* SincTap24(const double (*table)[24]) { return table[kSincRows]; }
// The outputs of a run, one entry each: weights a + (b - a) x f from rows row and row + 1 of the
// weight table, and the slot of the output's newest frame in rows that hold each output's 25
// frames in a row, newest first. Row -1: the weights are own's (25 of them); only a run's last
// entry has them.
struct SincOutputs {
  static constexpr int kMost = 64;
  alignas(64) double f[kMost + 8];
  alignas(64) int32_t row[kMost + 8];
  alignas(64) int32_t slot[kMost + 8];
  const double* own;
};
// Writes the outputs of entries 0 .. n - 1 of o (n at most kMost, weights from table) to dst (ch = 1
// or 2 interleaved channels). The entries from n up to the next multiple of 8 may be overwritten.
using SincRunF32 = void (*)(SincOutputs* o, int n, const double (*table)[24], const double* const* rows, int ch,
                            float* dst);
using SincRunF64 = void (*)(SincOutputs* o, int n, const double (*table)[24], const double* const* rows, int ch,
                            double* dst);
void SincRunAvx2(SincOutputs* o, int n, const double (*table)[24], const double* const* rows, int ch, float* dst);
void SincRunAvx2(SincOutputs* o, int n, const double (*table)[24], const double* const* rows, int ch, double* dst);
void SincRunAvx512(SincOutputs* o, int n, const double (*table)[24], const double* const* rows, int ch, float* dst);
void SincRunAvx512(SincOutputs* o, int n, const double (*table)[24], const double* const* rows, int ch, double* dst);

// The anti-alias filter of a stereo converter run inside the AVX-512 sums: its wavefront waits on
// the recursion of one section per step, the sums on the execution units, so pairs of steps issued
// between the turns of each group of eight outputs let the core overlap the two. Each step is the
// wavefront's (qkiir_pipe.h): the frames and the delay elements are those of the filter run over
// whole blocks. Downsampling (source side) it filters the call's source frames into a ring of
// doubles ahead of the window's refills; upsampling it follows the outputs in place,
// kSincFilterBehind behind the newest written.
constexpr uint32_t kSincFilterRing = 1024;  // frames
constexpr uint32_t kSincFilterBehind = 16;
struct SincFilterRun {
  alignas(64) unsigned char pipe[1024];  // the wavefront's state (up to four sections)
  const void* in;                       // source side: the call's source from the filter's first frame
  void* out;                            // output side: the call's outputs
  double* ring;                         // source side: filtered frame m at ring[2 (m % kSincFilterRing)]
  uint32_t t;                           // the next step
  uint32_t lag;
  uint32_t frames;  // the frames the filter takes (output side: UINT32_MAX until the end)
  uint32_t limit;   // source side: steps the ring has room for
  uint32_t quota;   // source side: pairs of steps at most before each half of a group's turns
  uint32_t written; // output side: the outputs before those of the next run
  bool source;
  bool f64;         // double samples (else float)
};
// Starts the filter (true) where the wavefront takes it: two channels, one to four sections, a
// vector level of at least 2.
bool SincFilterStartAvx512(SincFilterRun* f, CQkIIR* filter);
// The steps up to (not including) step.
void SincFilterStepAvx512(SincFilterRun* f, uint32_t step);
// The last steps over frames frames, and the delay elements back into the filter.
void SincFilterFinishAvx512(SincFilterRun* f, uint32_t frames);
// SincRunAvx512 for two channels with the filter's steps between the groups.
void SincRunFilteredAvx512(SincOutputs* o, int n, const double (*table)[24], const double* const* rows, float* dst,
                           SincFilterRun* f);
void SincRunFilteredAvx512(SincOutputs* o, int n, const double (*table)[24], const double* const* rows, double* dst,
                           SincFilterRun* f);

// The outputs of a stretch of the track planned at once: output n of the track lies at base +
// n x step on its scale, and the frames before it are taken while its phase (its position less
// origin, origin one more for each frame taken) less 1 has no sign bit, as the plain loop takes
// them. Outputs n .. on (n + count below Track::kSpan), each with its weights from the rows (row q
// and q + 1 of the table, as the plain loop's banks at phase q) and the slot pos less the frames
// taken before it; at most room frames taken.
struct SincStretch {
  double base, step, origin;
  int32_t n, pos, room;
};
// Plans up to max outputs into entries first .. of o and returns how many: fewer where an output
// takes more frames than room allows, or lies outside the rows' phases (the plain loop's cases).
// *taken: the frames taken. Entries up to first + max + 7 may be overwritten.
using SincPlan = int (*)(const SincStretch& s, SincOutputs* o, int first, int max, int* taken);
int SincPlanAvx2(const SincStretch& s, SincOutputs* o, int first, int max, int* taken);
int SincPlanAvx512(const SincStretch& s, SincOutputs* o, int first, int max, int* taken);

// n source frames of float (bytes 4) or double (8) samples, ch = 1 or 2 interleaved channels, into
// the vector forms' rows, newest last: frame i of channel c to last[c][-i].
using SincFill = void (*)(const uint8_t* src, int n, int ch, int bytes, double* const* last);
void SincFillAvx2(const uint8_t* src, int n, int ch, int bytes, double* const* last);
void SincFillAvx512(const uint8_t* src, int n, int ch, int bytes, double* const* last);

// The position of the next sinc output in source frames from the next block's first frame, as
// the frame counting of a conversion call reads the phase.
double SincPhase(const tQKRESAMPLEINSTANCE* r);
// The source frames the rings still take before their first output (0 once primed).
int32_t SincPrimingLeft(const tQKRESAMPLEINSTANCE* r);

// The positions of the float kernels' outputs (linear and windowed sinc), held in the converter.
using Track = qk::dsp::PositionTrack;

// The converter's track, anchored anew at phase (from the block's first frame) when the step or
// the phase it holds differ from the stored ones (open, a reset, a new ratio).
inline Track TrackOf(const tQKRESAMPLEINSTANCE* r, double phase, double step) {
  const Track t = Track::Held(r->trackBase, r->trackStep, r->trackOrigin, r->trackCount);
  return t.step == step && t.Phase() == phase ? t : Track::Fresh(phase, step);
}
inline void StoreTrack(const Track& t, tQKRESAMPLEINSTANCE* r) {
  r->trackBase = t.base;
  r->trackStep = t.step;
  r->trackOrigin = t.origin;
  r->trackCount = t.n;
}

// The windowed sinc's track for outputs spaced step apart: its origin is the newest ring frame's
// time, so that the phase of an output is how far it lies after that frame.
Track SincTrack(const tQKRESAMPLEINSTANCE* r, double step);

// Reading and writing one sample in the scale the integer kernels interpolate in.
struct U8 {
  static constexpr bool kFloat = false;
  static constexpr int kBytes = 1;
  static int64_t Get(const uint8_t* p) { return static_cast<int8_t>(p[0] ^ 0x80); }
  static void Put(uint8_t* p, int64_t v) { p[0] = static_cast<uint8_t>((v & 0xFF) ^ 0x80); }
};
struct S16 {
  static constexpr bool kFloat = false;
  static constexpr int kBytes = 2;
  static int64_t Get(const uint8_t* p) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  static void Put(uint8_t* p, int64_t v) {
    const uint16_t w = static_cast<uint16_t>(v);
    std::memcpy(p, &w, 2);
  }
};
struct S32 {
  static constexpr bool kFloat = false;
  static constexpr int kBytes = 4;
  static int64_t Get(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static void Put(uint8_t* p, int64_t v) {
    const uint32_t w = static_cast<uint32_t>(v);
    std::memcpy(p, &w, 4);
  }
};
// Packed 24-bit: the sample times 256, in the upper three bytes of a 32-bit value.
struct S24 {
  static constexpr bool kFloat = false;
  static constexpr int kBytes = 3;
  static int64_t Get(const uint8_t* p) {
    return static_cast<int32_t>((uint32_t{p[0]} << 8) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 24));
  }
  static void Put(uint8_t* p, int64_t v) {
    const uint32_t w = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(w >> 8);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 24);
  }
};
struct F32 {
  static constexpr bool kFloat = true;
  static constexpr int kBytes = 4;
  static double Get(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static void Put(uint8_t* p, double v) {
    const float f = static_cast<float>(v);
    std::memcpy(p, &f, 4);
  }
};
struct F64 {
  static constexpr bool kFloat = true;
  static constexpr int kBytes = 8;
  static double Get(const uint8_t* p) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static void Put(uint8_t* p, double v) { std::memcpy(p, &v, 8); }
};

// a + (b - a) x num / den, truncated toward zero, in double precision (integers); a + (b - a) x w
// for floats.
inline int64_t LerpInt(int64_t a, int64_t b, double num, double den) {
  return a + static_cast<int64_t>(static_cast<double>(b - a) * num / den);
}

}  // namespace qkresample

// Windowed-sinc kernels of the first-generation converter: a 25-tap convolution of each channel's
// ring of the last 25 source frames with a Blackman-Harris-windowed sinc read from one shared table.
#include <alloca.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "audio/dsp/qkresample_kernels.h"
#include "base/qkcpu.h"

namespace qkresample {

// The sinc's track with the output spacing step: anchored anew where the next output stands (its
// phase kept) when the step differs from the stored one.
Track SincTrack(const tQKRESAMPLEINSTANCE* r, double step) {
  const Track t = Track::Held(r->trackBase, r->trackStep, r->trackOrigin, r->trackCount);
  return t.step == step ? t : Track::Fresh(t.Phase(), step);
}

}  // namespace qkresample

namespace {

using qkresample::SincTrack;
using qkresample::Track;

constexpr int kTable = 1000;
constexpr int kTaps = QKRESAMPLE_SINC_TAPS;
constexpr int kPrime = 13;  // frames read into the rings before the first output

// Built once and kept for the life of the process: no converter owns it.
double g_table[kTable + 3];
std::once_flag g_tableOnce;

// The weights as filter banks, one per phase. A tap's weight is the table read at the tap's
// distance with linear interpolation; the table's points lie 13/1000 source frames apart, so over
// every phase step of 1/1000 frame each of the 25 weights is one straight piece, and a weight at
// any phase is the linear interpolation of the two banks around it. Bank k, column c holds the
// weight at distance 12 + k/1000 - c (k = 0 .. 1000, c = 0 .. 25): an output 12 + u frames ahead
// of its oldest tap reads columns 0-24 of phase u when u >= 0, columns 1-25 of phase u + 1 when
// u < 0.
constexpr int kPhases = 1000;
constexpr int kColumns = kTaps + 1;
double g_bank[kPhases + 1][kColumns];
// The same weights for the vector forms, each output's a and b as two rows in a row, taps 0 .. 23
// aligned to cache lines and tap 24 apart (qkresample::SincTap24): row q holds the weights at
// distance 11 + q/1000 - c (q = 0 .. 2000, columns 1-25 of bank q up to 1000, columns 0-24 of bank
// q - 1000 from 1000).
static_assert(qkresample::kSincRows == 2 * kPhases + 1);
alignas(64) double g_rows[qkresample::kSincTableRows][kTaps - 1];
double* const g_rowLast = g_rows[qkresample::kSincRows];
std::once_flag g_bankOnce;

void BuildTable() {
  const double pi = 3.14159265358979323846;
  g_table[0] = 1.0;
  for (int k = 1; k < kTable; ++k) {
    const double t = 13.0 * k / 1000.0;
    const double a = pi * (1.0 + t / 13.0);
    const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    g_table[k] = w * std::sin(pi * t) / (pi * t);
  }
}

// The table's weight at a distance of n/13 source frames (n >= 0), index limited to 998 as the
// direct evaluation limits it, computed exactly on the rational distance.
double TableWeight(int64_t n) {
  int64_t i = n / 13;
  if (i > kTable - 2) i = kTable - 2;
  const long double f = static_cast<long double>(n - 13 * i) / 13.0L;
  return static_cast<double>(g_table[i] + (static_cast<long double>(g_table[i + 1]) - g_table[i]) * f);
}

void BuildBanks() {
  std::call_once(g_tableOnce, BuildTable);
  for (int k = 0; k <= kPhases; ++k)
    for (int c = 0; c < kColumns; ++c) {
      // The distance in thousandths of a frame is 13 x the table position.
      const int64_t thousandths = 12000 + k - 1000 * c;
      g_bank[k][c] = TableWeight(thousandths < 0 ? -thousandths : thousandths);
    }
  for (int q = 0; q <= 2 * kPhases; ++q) {
    const double* from = q <= kPhases ? g_bank[q] + 1 : g_bank[q - kPhases];
    std::copy(from, from + kTaps - 1, g_rows[q]);
    g_rowLast[q] = from[kTaps - 1];
  }
}

// The direct evaluation of the 25 weights: for outputs outside the banks' range of phases (a
// block handed more source frames than its outputs need puts the next output before the ring).
void DirectWeights(double v, double scale, double* w) {
  for (int j = 0; j < kTaps; ++j) {
    const double x = std::fabs(v - j) * scale;
    // The integer part of x, the next integer when its fraction exceeds 0.999999985 (x >= 0).
    int i = static_cast<int>(x + 0.000000015);
    if (i > kTable - 2) i = kTable - 2;
    w[j] = g_table[i] + (g_table[i + 1] - g_table[i]) * (x - i);
  }
}

// The banks around an output whose newest ring frame lies 12 - v frames behind it (its weights
// a + (b - a) x f); false outside the banks' range of phases.
inline bool BankPair(double v, const double** a, const double** b, double* f) {
  const double p = (v - 11.0) * kPhases;
  if (!(p >= 0.0 && p < 2.0 * kPhases)) return false;
  int k = static_cast<int>(p);
  *f = p - k;
  int off = 1;
  if (k >= kPhases) {
    k -= kPhases;
    off = 0;
  }
  *a = g_bank[k] + off;
  *b = g_bank[k + 1] + off;
  return true;
}

// The same for the vector forms' entry i: the rows q and q + 1.
inline bool RowPair(double v, qkresample::SincOutputs* o, int i) {
  const double p = (v - 11.0) * kPhases;
  if (!(p >= 0.0 && p < 2.0 * kPhases)) return false;
  const int q = static_cast<int>(p);
  const double f = p - q;
  o->f[i] = f;
  o->row[i] = q;
  return true;
}

// The 25 weights of an output whose newest ring frame lies 12 - v frames behind it.
inline void Weights(double v, double scale, double* w) {
  const double *a, *b;
  double f;
  if (!BankPair(v, &a, &b, &f)) return DirectWeights(v, scale, w);
  for (int j = 0; j < kTaps; ++j) w[j] = a[j] + (b[j] - a[j]) * f;
}

// The vector form of the kernel, for one or two channels at vector levels 2 and 3.
struct SincVector {
  qkresample::SincRunF32 f32;
  qkresample::SincRunF64 f64;
  qkresample::SincPlan plan;  // null: outputs planned one at a time
  qkresample::SincFill fill;  // null: the window filled sample by sample
  bool avx512;
};
inline bool SincVectorFor(int ch, SincVector* v) {
  if (ch > 2) return false;
  const int level = qkcpu::VectorLevel();
  if (level >= 3)
    *v = {qkresample::SincRunAvx512, qkresample::SincRunAvx512, qkresample::SincPlanAvx512, qkresample::SincFillAvx512,
          true};
  else if (level == 2)
    *v = {qkresample::SincRunAvx2, qkresample::SincRunAvx2, qkresample::SincPlanAvx2, qkresample::SincFillAvx2,
          false};
  else
    return false;
  return true;
}

// Sum of weight x ring value over the 25 taps, newest first, for each channel; the channels of a
// stereo stream side by side (each its own sum in tap order).
template <int kCh>
inline void Convolve(double* const* rows, int ring, const double* w, int ch, double* sum) {
  const int first = kTaps - ring;  // taps 0 .. first-1 in slots ring .. 24, the rest in 0 ..
  if (kCh == 2) {
    const double* x0 = rows[0];
    const double* x1 = rows[1];
    double s0 = 0, s1 = 0;
    for (int j = 0; j < first; ++j) {
      s0 += w[j] * x0[ring + j];
      s1 += w[j] * x1[ring + j];
    }
    for (int j = first; j < kTaps; ++j) {
      s0 += w[j] * x0[j - first];
      s1 += w[j] * x1[j - first];
    }
    sum[0] = s0;
    sum[1] = s1;
    return;
  }
  const int n = kCh ? kCh : ch;
  for (int c = 0; c < n; ++c) {
    const double* x = rows[c];
    double s = 0;
    for (int j = 0; j < first; ++j) s += w[j] * x[ring + j];
    for (int j = first; j < kTaps; ++j) s += w[j] * x[j - first];
    sum[c] = s;
  }
}

// The frames the vector forms read: each output's 25 in a row, newest first, in a window filled
// ahead of the outputs (a frame stored just before a wide read of it makes the read wait on the
// store). Slots kAhead .. kAhead + 24 take the newest 25 frames at each refill, the next up to
// kAhead frames go below them; slot pos holds the newest frame taken.
struct SincWindow {
  static constexpr int kAhead = 480;
  alignas(64) double rows[2][kAhead + kTaps + 7];
  int pos;
  int ahead;  // frames filled below pos, not yet taken
};

template <class T, bool kDirect>
int32_t Kernel(tQKRESAMPLEINSTANCE* r, uint8_t* dst, int32_t D, const uint8_t* src, int32_t S, double step,
               const SincVector* vec) {
  const int ch = r->channels;
  const size_t fb = size_t{T::kBytes} * ch;
  const int32_t* wrap = r->ringWrap + 1;  // wrap[-1] .. wrap[25]
  double** rows = r->sincRows;
  // The filter runs where the converter's design puts its cutoff: on the source frames entering
  // the rings when downsampling, on the outputs when upsampling.
  const bool on = qkresample::FilterOn(r);
  CQkIIR* srcFilter = on && r->ratio < 1.0 ? r->filter : nullptr;
  const bool dstFilter = on && r->ratio > 1.0;
  int32_t used = 0;   // source frames read
  int32_t taken = 0;  // source frames taken into the rings (the window reads ahead of them)
  double frame[QKRESAMPLE_MAX_CHANNELS];
  auto next = [&]() {  // the next source frame, filtered when asked
    const uint8_t* p = src + fb * static_cast<size_t>(used++);
    for (int c = 0; c < ch; ++c) frame[c] = T::Get(p + c * T::kBytes);
    if (srcFilter) srcFilter->ProcessDouble(frame, frame, 1, 0);
  };

  if (r->sincPriming) {
    if (r->drainLeft == 0) r->ringIndex = 0;
    // A block shorter than the priming is taken whole; the priming goes on in the next call.
    while (r->drainLeft < kPrime && used < S) {
      next();
      const int slot = kPrime - 1 - r->drainLeft;
      for (int c = 0; c < ch; ++c) rows[c][slot] = frame[c];
      ++r->drainLeft;
    }
    taken = used;
    if (r->drainLeft < kPrime) return 0;
    r->sincPriming = 0;
    // The first output falls on the first frame, 12 behind the newest: both at time 0.
    qkresample::StoreTrack(Track::Fresh(0, step), r);
    r->newestTime = 0;
  }

  // At the AVX-512 level a stereo filter runs inside the sums (see SincFilterRun): over the source
  // frames from frame filterFrom on, or over the outputs once the first are written. Its state and
  // ring take stack only then (a larger frame measured slower for the plain paths).
  const bool fuse = !kDirect && vec && vec->avx512 && ch == 2 && (srcFilter || dstFilter) &&
                    r->filter->PipeLevel() >= 2 && r->filter->getNumBiquads() <= 4;
  const bool fuseDst = fuse && dstFilter;
  qkresample::SincFilterRun* fr = nullptr;
  double* ring = nullptr;
  if (fuse && (fuseDst || used < S)) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(alloca(sizeof(qkresample::SincFilterRun) + 63));
    fr = new (reinterpret_cast<void*>((at + 63) & ~uintptr_t{63})) qkresample::SincFilterRun;
    fr->f64 = T::kBytes == 8;
    if (!fuseDst) {  // aligned for the pairs of frames written at once
      const uintptr_t r = reinterpret_cast<uintptr_t>(alloca(2 * sizeof(double) * qkresample::kSincFilterRing + 63));
      ring = reinterpret_cast<double*>((r + 63) & ~uintptr_t{63});
    }
  }
  const bool fuseSrc = ring && qkresample::SincFilterStartAvx512(fr, srcFilter);
  bool dstStarted = false;
  const int32_t filterFrom = used;
  if (fuseSrc) {
    fr->source = true;
    fr->in = src + fb * static_cast<size_t>(used);
    fr->ring = ring;
    fr->frames = static_cast<uint32_t>(S - used);
    // Six chances a group of eight outputs (each half turn of their sums), a quarter more steps
    // than the group takes frames.
    fr->quota = static_cast<uint32_t>(std::ceil(std::min(8.0 * step, 48.0) * 1.25 / 12));
  } else if (fuseDst) {
    fr->source = false;
    fr->out = dst;
    fr->frames = UINT32_MAX;
  }

  SincWindow win;
  const double* winRows[2] = {win.rows[0], win.rows[1]};
  if (vec) {
    win.pos = SincWindow::kAhead;
    win.ahead = 0;
    for (int c = 0; c < ch; ++c)
      for (int j = 0; j < kTaps; ++j) win.rows[c][win.pos + j] = rows[c][(r->ringIndex + j) % kTaps];
  }
  // The vector forms' outputs from output planFirst on, formed when the window moves on, when
  // the plan is full, and at the end.
  constexpr int kPlan = qkresample::SincOutputs::kMost;
  qkresample::SincOutputs plan;
  int planned = 0;
  int32_t planFirst = 0;
  // The fused filter's run, out of the loops' way.
  auto runFused = [&]() __attribute__((noinline)) {
    uint8_t* o = dst + fb * static_cast<size_t>(planFirst);
    if (fuseSrc) {
      const uint32_t room = static_cast<uint32_t>(used - filterFrom) + qkresample::kSincFilterRing;
      fr->limit = std::min(fr->frames, room) + fr->lag;
    } else if (!dstStarted) {
      dstStarted = qkresample::SincFilterStartAvx512(fr, r->filter);
    }
    fr->written = static_cast<uint32_t>(planFirst);
    if constexpr (T::kBytes == 4)
      qkresample::SincRunFilteredAvx512(&plan, planned, g_rows, winRows, reinterpret_cast<float*>(o), fr);
    else
      qkresample::SincRunFilteredAvx512(&plan, planned, g_rows, winRows, reinterpret_cast<double*>(o), fr);
    planned = 0;
  };
  auto run = [&]() {
    if (planned == 0) return;
    if (fuseSrc || fuseDst) return runFused();
    uint8_t* o = dst + fb * static_cast<size_t>(planFirst);
    if constexpr (T::kBytes == 4)
      vec->f32(&plan, planned, g_rows, winRows, ch, reinterpret_cast<float*>(o));
    else
      vec->f64(&plan, planned, g_rows, winRows, ch, reinterpret_cast<double*>(o));
    planned = 0;
  };
  // The next frames into the window, up to kAhead of them (silence past the block's end).
  auto refill = [&]() __attribute__((noinline)) {
    constexpr int top = SincWindow::kAhead;
    for (int c = 0; c < ch; ++c) std::memmove(win.rows[c] + top, win.rows[c] + win.pos, kTaps * sizeof(double));
    const int n = used < S ? std::min(top, S - used) : top;
    if (used >= S) {
      for (int c = 0; c < ch; ++c) std::fill(win.rows[c] + top - n, win.rows[c] + top, 0.0);
    } else if (fuseSrc) {
      // From the ring, once the filter has passed them.
      const uint32_t from = static_cast<uint32_t>(used - filterFrom);
      qkresample::SincFilterStepAvx512(fr, from + n + fr->lag);
      const uint32_t at = from % qkresample::kSincFilterRing;
      const int first = static_cast<int>(std::min<uint32_t>(n, qkresample::kSincFilterRing - at));
      double* last[2] = {win.rows[0] + top - 1, win.rows[1] + top - 1};
      vec->fill(reinterpret_cast<const uint8_t*>(ring + 2 * at), first, 2, 8, last);
      if (first < n) {
        double* rest[2] = {last[0] - first, last[1] - first};
        vec->fill(reinterpret_cast<const uint8_t*>(ring), n - first, 2, 8, rest);
      }
      used += n;
    } else if (!srcFilter && vec->fill) {
      double* last[2] = {win.rows[0] + top - 1, win.rows[1] + top - 1};
      vec->fill(src + fb * static_cast<size_t>(used), n, ch, T::kBytes, last);
      used += n;
    } else if (!srcFilter) {
      for (int c = 0; c < ch; ++c) {
        const uint8_t* p = src + fb * static_cast<size_t>(used) + c * T::kBytes;
        double* w = win.rows[c] + top - 1;
        for (int i = 0; i < n; ++i) w[-i] = T::Get(p + fb * static_cast<size_t>(i));
      }
      used += n;
    } else {
      // Filtered in one call, as frame by frame, then into the window as the fill takes frames.
      double block[2 * top];
      const uint8_t* p = src + fb * static_cast<size_t>(used);
      const int samples = n * ch;
      for (int i = 0; i < samples; ++i) block[i] = T::Get(p + static_cast<size_t>(i) * T::kBytes);
      used += n;
      srcFilter->ProcessDouble(block, block, static_cast<uint32_t>(n), 0);
      if (vec->fill) {
        double* last[2] = {win.rows[0] + top - 1, win.rows[1] + top - 1};
        vec->fill(reinterpret_cast<const uint8_t*>(block), n, ch, 8, last);
      } else {
        for (int i = 0; i < n; ++i)
          for (int c = 0; c < ch; ++c) win.rows[c][top - 1 - i] = block[i * ch + c];
      }
    }
    win.pos = top;
    win.ahead = n;
  };
  // The next frame (source, or silence past the block's end) into the rings.
  int32_t takes = 0;  // frames the vector forms took (the rings' index moves on by them at the end)
  auto take = [&]() __attribute__((always_inline)) {
    if (!vec) {
      r->ringIndex = wrap[r->ringIndex - 1];
      if (used < S) {
        next();
        for (int c = 0; c < ch; ++c) rows[c][r->ringIndex] = frame[c];
      } else {
        for (int c = 0; c < ch; ++c) rows[c][r->ringIndex] = 0;
      }
      taken = used;
      return;
    }
    ++takes;
    if (win.ahead == 0) {
      run();
      refill();
    }
    --win.pos;
    --win.ahead;
    if (taken < S) ++taken;
  };

  // Positions on the converter's track; the track's origin is the newest ring frame's time, so
  // that an output at position x lies x - origin after it (its phase).
  Track t = SincTrack(r, step);
  const double scale = r->tableScale;
  // The frames taken before the next output (past the block's end only in a drain, which then
  // gives up one of its outputs); false: the block or the drain ends before it.
  auto advance = [&]() __attribute__((always_inline)) {
    bool usedUp = false;
    while (!std::signbit(t.Phase() - 1)) {
      if (taken >= S) {
        usedUp = true;
        if (S != 0) return false;
      }
      t.Rebase(1);
      take();
    }
    if (usedUp) {
      if (r->drainLeft < 1) return false;
      --r->drainLeft;
    }
    return true;
  };
  int32_t k = 0;
  if (vec) {
    // The loop below for the vector forms: the window's place kept in locals between refills.
    int pos = win.pos, ahead = win.ahead;
    for (; k < D; ++k, t.Next()) {
      if (!kDirect && vec->plan && t.step > 0) {
        // A stretch of outputs planned at once, while it neither ends the block nor refills the
        // window; the rest one by one below.
        const int most = static_cast<int>(std::min<int64_t>({kPlan - planned, D - k, Track::kSpan - t.n}));
        const qkresample::SincStretch stretch{t.base, t.step, t.origin, static_cast<int32_t>(t.n), pos,
                                              std::min(ahead, S - taken)};
        int took = 0;
        const int got = vec->plan(stretch, &plan, planned, most, &took);
        if (got > 0) {
          if (planned == 0) planFirst = k;
          planned += got;
          t.Rebase(took);
          pos -= took;
          ahead -= took;
          taken += took;
          takes += took;
          // The loop's own step past the last of them.
          k += got - 1;
          t.n += got - 1;
          if (planned == kPlan) run();
          continue;
        }
      }
      // The takes that neither end the block nor refill the window, then the general ones.
      bool general = false;
      while (!std::signbit(t.Phase() - 1)) {
        if (ahead == 0 || taken >= S) {
          general = true;
          break;
        }
        t.Rebase(1);
        --pos;
        --ahead;
        ++taken;
        ++takes;
      }
      if (general) {
        win.pos = pos;
        win.ahead = ahead;
        const bool more = advance();
        pos = win.pos;
        ahead = win.ahead;
        if (!more) break;
      }
      if (planned == 0) planFirst = k;
      const int i = planned++;
      plan.slot[i] = pos;
      const double phase = t.Phase();
      if (kDirect || !RowPair(12.0 - phase, &plan, i)) {
        // Weights of their own (seldom): this output formed at once, while they last.
        double w[kTaps];
        if (kDirect)
          DirectWeights(12.0 - phase, scale, w);
        else
          Weights(12.0 - phase, scale, w);
        plan.row[i] = -1;
        plan.own = w;
        plan.f[i] = 0;
        run();
      }
      if (planned == kPlan) run();
    }
    win.pos = pos;
    win.ahead = ahead;
  }
  for (; k < D && !vec; ++k, t.Next()) {
    if (!advance()) break;
    double sum[QKRESAMPLE_MAX_CHANNELS];
    double w[kTaps];
    if (kDirect)
      DirectWeights(12.0 - t.Phase(), scale, w);
    else
      Weights(12.0 - t.Phase(), scale, w);
    if (ch == 1)
      Convolve<1>(rows, r->ringIndex, w, 1, sum);
    else if (ch == 2)
      Convolve<2>(rows, r->ringIndex, w, 2, sum);
    else
      Convolve<0>(rows, r->ringIndex, w, ch, sum);
    uint8_t* o = dst + fb * k;
    for (int c = 0; c < ch; ++c) T::Put(o + c * T::kBytes, sum[c]);
  }
  if (vec) run();
  while (taken < S) {
    take();
    t.Rebase(1);
  }
  if (fuseSrc) qkresample::SincFilterFinishAvx512(fr, fr->frames);
  if (dstStarted) qkresample::SincFilterFinishAvx512(fr, static_cast<uint32_t>(k));
  // The window's newest 25 frames back into the rings, each in the slot the plain kernel gives it.
  if (vec) r->ringIndex = ((r->ringIndex - takes) % kTaps + kTaps) % kTaps;
  if (vec)
    for (int c = 0; c < ch; ++c)
      for (int j = 0; j < kTaps; ++j) rows[c][(r->ringIndex + j) % kTaps] = win.rows[c][win.pos + j];
  qkresample::StoreTrack(t, r);
  r->newestTime = -t.Phase();
  if (dstFilter && !fuseDst && k > 0) {
    if constexpr (T::kBytes == 4)
      r->filter->ProcessFloat(reinterpret_cast<float*>(dst), reinterpret_cast<float*>(dst), k, 0);
    else
      r->filter->ProcessDouble(reinterpret_cast<double*>(dst), reinterpret_cast<double*>(dst), k, 0);
  }
  return k;
}

}  // namespace

QK_API const double* QkAudio_ResampleSincTable() {
  std::call_once(g_bankOnce, BuildBanks);
  return g_table;
}

namespace qkresample {

template <bool kDirect>
int32_t SincWith(tQKRESAMPLEINSTANCE* r, void* dst, int32_t D, const void* src, int32_t S, double step) {
  // D = 0 still takes the frames into the rings: the stream goes on.
  if (dst == src || D < 0 || S < 0 || !r->sincRows || !r->ringWrap) return 0;
  SincVector v;
  const SincVector* vec = SincVectorFor(r->channels, &v) ? &v : nullptr;
  if (r->sampleType == QKSAMPLETYPE_F32)
    return Kernel<F32, kDirect>(r, static_cast<uint8_t*>(dst), D, static_cast<const uint8_t*>(src), S, step, vec);
  if (r->sampleType == QKSAMPLETYPE_F64)
    return Kernel<F64, kDirect>(r, static_cast<uint8_t*>(dst), D, static_cast<const uint8_t*>(src), S, step, vec);
  return 0;
}

int32_t Sinc(tQKRESAMPLEINSTANCE* r, void* dst, int32_t D, const void* src, int32_t S, double step) {
  return SincWith<false>(r, dst, D, src, S, step);
}

int32_t SincDirect(tQKRESAMPLEINSTANCE* r, void* dst, int32_t D, const void* src, int32_t S, double step) {
  return SincWith<true>(r, dst, D, src, S, step);
}

// Output n of the next call lies at n x step; it is produced once the newest ring frame lies
// above n x step - 1. As a position in source frames from the block's first frame, for the
// frame counting: phase = -(newest time + 2) after priming.
double SincPhase(const tQKRESAMPLEINSTANCE* r) {
  if (r->sincPriming) return kPrime - 2 - r->drainLeft;
  return -(r->newestTime + 2);
}

int32_t SincPrimingLeft(const tQKRESAMPLEINSTANCE* r) {
  return r->sincPriming && r->drainLeft < kPrime ? kPrime - r->drainLeft : 0;
}

}  // namespace qkresample

QK_API int32_t QkAudio_Resample_Sinc(QKSAMPLETYPE type, int32_t channels, void* dst, int32_t dstFrames,
                                     const void* src, int32_t srcFrames, tQKRESAMPLEINSTANCE* r) {
  if (!r || type != static_cast<QKSAMPLETYPE>(r->sampleType) || channels != r->channels) return 0;
  if (dstFrames <= 0 || !dst || (srcFrames > 0 && !src)) return 0;
  return qkresample::Sinc(r, dst, dstFrames, src, srcFrames, static_cast<double>(srcFrames) / dstFrames);
}

// The windowed sinc with the converter's anti-alias filter in its loop, on stereo float and double,
// for the files that compile it at a vector level (qkresample2_avx512.cpp, qkresample2_fused_avx2.cpp):
// each includes this after qkresample2_sinc.h, under its target. The filter's wavefront waits on
// its recursion, one section's multiply, adds and flush per step, while the sinc's sums wait on
// the execution units; run one after the other they add up, run as one loop the out-of-order core
// fills the filter's waits with the sinc's work. Downsampling, the filter steps over the source
// copy ahead of the frames the sinc's window reads next; upsampling, it follows the outputs some
// frames behind. Each step is the wavefront's, so the frames and the delay elements are those of
// the filter run over the whole block. Internal linkage, as the sinc kernel's.
#pragma once
#include <algorithm>
#include <cstdint>

#include "audio/dsp/qkiir_pipe.h"
#include "audio/dsp/qkresample2_sinc.h"

namespace {

#define QK_SIDE __attribute__((always_inline)) inline

// The filter's wavefront over a block of frames in place (the source copy or the outputs); Sums
// writes both channels' outputs (Sums::Of(w, x, o)) in the including file's form.
template <class Pipe, class Sums, class Raw>
class FilterSide {
 public:
  static constexpr bool kOn = true;

  QK_SIDE static void Dots(const double* w, const double* const* x, Raw* o) { Sums::Of(w, x, o); }

 protected:
  Pipe pipe_{};
  Raw* buf_ = nullptr;
  uint32_t t_ = 0;  // the next step
  uint32_t lag_ = 0;

  QK_SIDE void Start(tQKRESAMPLE2INSTANCE* r, Raw* buf) {
    tQKIIR_BIQUAD* sec = nullptr;
    uint32_t count = 0;
    double gain = 0, dry = 0;
    r->filter->StartPipe(&sec, &count, &gain, &dry);
    pipe_.Start(sec, count, gain, dry);
    buf_ = buf;
    lag_ = pipe_.Lag();
  }
  template <bool kQuick>
  QK_SIDE void StepTo(uint32_t steps, uint32_t frames) {
    for (; t_ < steps; ++t_) pipe_.template Step<kQuick>(buf_, buf_, t_, frames);
  }
};

// Downsampling: the filter runs over the S source frames of the call in place (the kernel is given
// the converter's own copy of the source), one step for each frame the sinc takes and a second
// while it is less than kLead frames ahead of them; the window's refills read only frames it has
// passed.
template <class Pipe, class Sums, class Raw>
class SourceSide : public FilterSide<Pipe, Sums, Raw> {
  using Base = FilterSide<Pipe, Sums, Raw>;
  static constexpr uint32_t kLead = 128;
  static constexpr uint32_t kFirst = 16;  // frames filtered at once when a refill finds none
  // Steppers that take two steps at once where every section has a frame take them so.
  static constexpr bool kTwo = requires(Pipe p, Raw* o, const Raw* i) { p.StepTwo(o, i, i); };

 public:
  QK_SIDE SourceSide(tQKRESAMPLE2INSTANCE* r, Raw*, const Raw* src, uint32_t S) : frames_(S) {
    if (S > 0) Base::Start(r, const_cast<Raw*>(src));
    end_ = S + Base::lag_;
  }
  // The source frames from filled on that are filtered (a refill reads no further), at least
  // kFirst of them or the rest of the block.
  QK_SIDE uint32_t Ready(uint32_t filled) {
    Base::template StepTo<true>(std::min(frames_, filled + kFirst) + Base::lag_, frames_);
    return Base::t_ - Base::lag_ - filled;
  }
  QK_SIDE void Load(uint32_t c) {
    if constexpr (kTwo) {
      if (Base::t_ > Base::lag_ && Base::t_ + 1 < frames_) {
        if (Base::t_ < c + Base::lag_ + kLead) {
          Raw* at = Base::buf_ + 2 * size_t(Base::t_ - Base::lag_);
          Base::pipe_.StepTwo(at, Base::buf_ + 2 * size_t(Base::t_), at);
          Base::t_ += 2;
        }
        return;
      }
    }
    if (Base::t_ < end_) Step();
    if (Base::t_ < end_ && Base::t_ < c + Base::lag_ + kLead) Step();
  }
  QK_SIDE void Output(uint32_t) {}
  QK_SIDE void Finish(uint32_t) {
    if (frames_ == 0) return;
    Base::template StepTo<true>(end_, frames_);
    Base::pipe_.Finish();
  }

 private:
  uint32_t frames_, end_;

  QK_SIDE void Step() {
    Base::pipe_.template Step<true>(Base::buf_, Base::buf_, Base::t_, frames_);
    ++Base::t_;
  }
};

// Upsampling: the filter runs over the call's outputs in place, one step per output, kBehind
// frames behind the newest (a frame just written is not read back at once), and over the rest at
// the end.
template <class Pipe, class Sums, class Raw>
class OutputSide : public FilterSide<Pipe, Sums, Raw> {
  using Base = FilterSide<Pipe, Sums, Raw>;
  static constexpr uint32_t kBehind = 16;

 public:
  QK_SIDE OutputSide(tQKRESAMPLE2INSTANCE* r, Raw* dst, const Raw*, uint32_t) { Base::Start(r, dst); }
  QK_SIDE uint32_t Ready(uint32_t) { return UINT32_MAX; }
  QK_SIDE void Load(uint32_t) {}
  QK_SIDE void Output(uint32_t p) {
    if (Base::t_ + kBehind < p) {
      Base::pipe_.Step(Base::buf_, Base::buf_, Base::t_, UINT32_MAX);
      ++Base::t_;
    }
  }
  QK_SIDE void Finish(uint32_t p) {
    if (p > 0) {
      Base::template StepTo<false>(p + Base::lag_, p);
      Base::pipe_.Finish();
    }
  }
};

template <class T, class Pipe, class Sums>
HRESULT FilteredSinc(tQKRESAMPLE2INSTANCE* r, void* dst, uint32_t D, uint32_t* P, const void* src, uint32_t S,
                     uint32_t* C) {
  using Raw = typename T::Raw;
  if (r->ratio < 1.0) return SincKernel<T, 2, true, SourceSide<Pipe, Sums, Raw>>(r, dst, D, P, src, S, C);
  return SincKernel<T, 2, true, OutputSide<Pipe, Sums, Raw>>(r, dst, D, P, src, S, C);
}

// The kernel for a working type (float or double) and a filter of that many sections, whose
// stepper Pipe<n> holds kPer sections a vector in n vectors, up to kMaxNV; null where none fits.
template <class T, template <int> class Pipe, int kPer, int kMaxNV, class Sums>
qkresample2::Kernel FilteredFor(uint32_t sections) {
  if (sections == 0) return nullptr;
  if (sections <= kPer) return FilteredSinc<T, Pipe<1>, Sums>;
  if (sections <= 2 * kPer) return FilteredSinc<T, Pipe<2>, Sums>;
  if constexpr (kMaxNV >= 3)
    if (sections <= 3 * kPer) return FilteredSinc<T, Pipe<3>, Sums>;
  return nullptr;
}
template <template <int> class Pipe, int kPer, int kMaxNV, class Sums>
qkresample2::Kernel FilteredKernel(uint32_t workType, uint32_t sections) {
  return workType == QKSAMPLETYPE_F32 ? FilteredFor<F32W, Pipe, kPer, kMaxNV, Sums>(sections)
                                      : FilteredFor<F64W, Pipe, kPer, kMaxNV, Sums>(sections);
}

}  // namespace

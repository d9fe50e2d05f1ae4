// AVX2 and AVX-512 forms of the two-channel cascade over whole blocks: the wavefront steppers of
// qkiir_pipe.h run from the first step to the last.
#include "audio/dsp/qkiir_vec.h"

#include "audio/dsp/qkiir_pipe.h"

namespace qkiir {

namespace {

// Start takes the sections and gains, Step runs once for each t in rising order, and Finish comes
// after the last step. The target attribute compiles this function for AVX2 whatever the file's
// own flags, so it must be reached only on a CPU that has it.
template <int NV, class T>
__attribute__((target("avx2"))) void PipeAvx2Run(tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry,
                                                  T* out, const T* in, uint32_t frames) {
  PipeAvx2<NV> pipe;
  pipe.Start(sec, count, gain, dry);
  // In a wavefront each section works on an earlier frame than the section before it, so the last
  // frame needs Lag further steps to come out. With 256 frames and a lag of 7, t would run from 0
  // to 262, past the end of the input.
  const uint32_t steps = frames + pipe.Lag();
  for (uint32_t t = 0; t < steps; ++t) pipe.template Step<true>(out, in, t, frames);
  pipe.Finish();
}

// Same order of calls on the AVX-512 pipe. PipeAt enters it only at level 3 or above, so that
// level must mean a CPU with AVX-512F.
template <int NV, class T>
__attribute__((target("avx512f"))) void PipeAvx512Run(tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry,
                                                      T* out, const T* in, uint32_t frames) {
  PipeAvx512<NV> pipe;
  pipe.Start(sec, count, gain, dry);
  const uint32_t steps = frames + pipe.Lag();
  for (uint32_t t = 0; t < steps; ++t) pipe.template Step<true>(out, in, t, frames);
  pipe.Finish();
}

template <int NV, class T>
__attribute__((target("avx2"))) void MonoAvx2Run(tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry,
                                                  T* out, const T* in, uint32_t frames, uint32_t stride, uint32_t c) {
  MonoPipeAvx2<NV> pipe;
  pipe.Start(sec, count, c, gain, dry);
  const uint32_t steps = frames + pipe.Lag();
  // Both pointers start at channel c, so moving by stride stays on that channel: with stride 6 and
  // c 2, frame 1 is value 8.
  for (uint32_t t = 0; t < steps; ++t) pipe.Step(out + c, in + c, stride, t, frames);
  pipe.Finish();
}

template <class T>
void MonoAt(tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, T* out, const T* in, uint32_t frames,
            uint32_t stride, uint32_t c) {
  // Four sections go to a vector, rounded up: 5 to 8 sections take two, and 13 to 15 the default.
  // A count of 0 would also reach the default, so callers must pass at least 1.
  switch ((count + 3) / 4) {
    case 1: return MonoAvx2Run<1>(sec, count, gain, dry, out, in, frames, stride, c);
    case 2: return MonoAvx2Run<2>(sec, count, gain, dry, out, in, frames, stride, c);
    case 3: return MonoAvx2Run<3>(sec, count, gain, dry, out, in, frames, stride, c);
    default: return MonoAvx2Run<4>(sec, count, gain, dry, out, in, frames, stride, c);
  }
}

template <class T>
void PipeAt(int level, tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, T* out, const T* in,
            uint32_t frames) {
  // From three sections on the AVX-512 form's steps are shorter (its chain leaves the flush out,
  // measured); at one or two the AVX2 one's are as short.
  if (level >= 3 && count > 2) {
    // A vector holds four sections of both channels, so 3 and 4 sections share case 1.
    switch ((count + 3) / 4) {
      case 1: return PipeAvx512Run<1>(sec, count, gain, dry, out, in, frames);
      case 2: return PipeAvx512Run<2>(sec, count, gain, dry, out, in, frames);
      case 3: return PipeAvx512Run<3>(sec, count, gain, dry, out, in, frames);
      default: return PipeAvx512Run<4>(sec, count, gain, dry, out, in, frames);
    }
  }
  // A vector holds two sections of both channels here, so 15 sections round up to 8 vectors. Every
  // level below 3 ends here without a further test.
  switch ((count + 1) / 2) {
    case 1: return PipeAvx2Run<1>(sec, count, gain, dry, out, in, frames);
    case 2: return PipeAvx2Run<2>(sec, count, gain, dry, out, in, frames);
    case 3: return PipeAvx2Run<3>(sec, count, gain, dry, out, in, frames);
    case 4: return PipeAvx2Run<4>(sec, count, gain, dry, out, in, frames);
    case 5: return PipeAvx2Run<5>(sec, count, gain, dry, out, in, frames);
    case 6: return PipeAvx2Run<6>(sec, count, gain, dry, out, in, frames);
    case 7: return PipeAvx2Run<7>(sec, count, gain, dry, out, in, frames);
    default: return PipeAvx2Run<8>(sec, count, gain, dry, out, in, frames);
  }
}

}  // namespace

void RunOnePipelined(tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, float* out, const float* in,
                     uint32_t frames, uint32_t stride, uint32_t c) {
  MonoAt(sec, count, gain, dry, out, in, frames, stride, c);
}

void RunOnePipelined(tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, double* out, const double* in,
                     uint32_t frames, uint32_t stride, uint32_t c) {
  MonoAt(sec, count, gain, dry, out, in, frames, stride, c);
}

// The sample type picks the template instance; gain and dry stay double for float samples too.
void RunPairPipelined(int level, tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, float* out,
                      const float* in, uint32_t frames) {
  PipeAt(level, sec, count, gain, dry, out, in, frames);
}

void RunPairPipelined(int level, tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, double* out,
                      const double* in, uint32_t frames) {
  PipeAt(level, sec, count, gain, dry, out, in, frames);
}

}  // namespace qkiir

// Fade-out, fade-in and fitted loop mixing kernels.
#include "audio/loops/qkloopmix.h"

#include <cstring>

#include "audio/loops/qkloopkernel.h"

using namespace qk::loops::kernel;

namespace {

// How a call applies its gain: folded into the shape (a single constant), one stepped gain for
// both channels, or one per channel.
enum GainMode { kFolded, kOneGain, kTwoGains };

// Renders the frames with every per-call choice fixed at compile time, so the loop tests no flags.
// The envelopes are copies and step once per frame, so on entry they must hold the values for
// frame `first`, not for frame 0. The source index, by contrast, follows i itself: srcStart + i is
// read, so srcStart belongs to index 0.
template <class T, int C, bool kRight, GainMode kGain, bool kReplace>
void FadeFrames(float* out, const T* src, DWORD srcStart, DWORD first, DWORD end, DWORD loopLen, Env shape,
                Env gL, Env gR) {
  for (DWORD i = first; i < end; ++i) {
    const T* s = src + size_t((srcStart + i) % loopLen) * C;
    const double sL = Load(s);
    // Without a right source channel the left sample feeds both outputs, which still lets two
    // different gains pan a one-channel source.
    const double sR = kRight ? Load(s + 1) : sL;
    double left = sL * shape.v, right = sR * shape.v;
    if constexpr (kGain != kFolded) {
      left *= gL.v;
      // With a single ramp the right channel takes the left gain, and gR is neither read nor
      // stepped.
      right *= kGain == kTwoGains ? gR.v : gL.v;
    }
    Put<kReplace>(out + size_t(i) * 2, left);
    Put<kReplace>(out + size_t(i) * 2 + 1, right);
    shape.Step();
    if constexpr (kGain != kFolded) gL.Step();
    if constexpr (kGain == kTwoGains) gR.Step();
  }
}

// Sets up the parabola and its differences once, works out how the gain applies, then picks the
// matching FadeFrames instance. fadePos is the fade position of frame `first`, so a fade cut into
// blocks continues when each call passes the position its block starts at.
template <class T, int C, bool kFadeIn>
INT Fade(float* out, const T* src, DWORD srcStart, DWORD first, DWORD end, DWORD fadePos, DWORD fadeLen,
         const tQKGAINRAMP* rampLeft, const tQKGAINRAMP* rampRight, DWORD loopLen, DWORD srcChannels,
         INT overwrite) {
  if (first >= end || loopLen == 0 || fadeLen == 0 || !out || !src) return 1;
  const double L = fadeLen;
  const double unity = kScale<T>;
  // The sample scale kScale<T> is the height of the curve, so converting integer samples costs no
  // extra multiplication per frame. The ramps are evaluated below with 1.0 for that reason;
  // scaling them too would apply it twice.
  const double A = -unity / (L * L);
  // The fade-in is the same parabola walked backwards: p counts the frames left, so it falls by
  // one per frame while the fade-out's p rises.
  const double p = kFadeIn ? double(DWORD(fadeLen - fadePos)) : double(fadePos);
  // For v = unity + A * p^2 the second difference is 2A in either direction, while the first
  // depends on which way p moves. With unity 1 and L = 4, A is -1/16: the fade-out starts at 1
  // with first step -1/16 and gives 1, 15/16, 12/16, 7/16; the fade-in starts at 0 with first step
  // 7/16 and gives 0, 7/16, 12/16, 15/16.
  Env shape{unity + A * (p * p), 0.0, A + A};
  shape.d1 = kFadeIn ? A * ((p - 1) * (p - 1) - p * p) : A * ((p + 1) * (p + 1) - p * p);

  // A right ramp counts only beside a left one.
  if (!rampLeft) rampRight = nullptr;
  // The cheapest mode that fits is chosen. A right ramp needs two gains even when both are
  // constant, a left ramp with a length needs one stepped gain, and a constant left gain costs
  // nothing per frame.
  GainMode mode = kFolded;
  Env gL, gR;
  if (rampLeft) {
    gL = Evaluate(rampLeft, 0, 1.0);
    if (rampRight) {
      mode = kTwoGains;
      gR = Evaluate(rampRight, 0, 1.0);
    } else if (rampLeft->length > 0) {
      mode = kOneGain;
    } else if (gL.v != 1.0) {
      // Stepping is linear, so value and both differences must be scaled together. With gain 0.5
      // the run 1, 15/16, 12/16 becomes 1/2, 15/32, 12/32; scaling the value alone would bend the
      // curve.
      shape.v *= gL.v;
      shape.d1 *= gL.v;
      shape.d2 *= gL.v;
    }
  }
  // C sets the stride through the source and srcChannels only whether its second sample is heard:
  // with C = 2 and srcChannels other than 2, frames are still two samples apart but the left one
  // feeds both outputs.
  const bool right = C == 2 && srcChannels == 2;
  const bool replace = overwrite != 0;
// Turns the run-time store-or-add choice into a template argument; R and G must be constants.
#define QK_FADE(R, G)                                                                               \
  (replace ? FadeFrames<T, C, R, G, true>(out, src, srcStart, first, end, loopLen, shape, gL, gR) \
           : FadeFrames<T, C, R, G, false>(out, src, srcStart, first, end, loopLen, shape, gL, gR))
// Turns the run-time gain mode into a template argument in the same way.
#define QK_FADE_GAIN(R)          \
  switch (mode) {                \
    case kFolded:                \
      QK_FADE(R, kFolded);       \
      break;                     \
    case kOneGain:               \
      QK_FADE(R, kOneGain);      \
      break;                     \
    case kTwoGains:              \
      QK_FADE(R, kTwoGains);     \
      break;                     \
  }
  if (right) {
    QK_FADE_GAIN(true)
  } else {
    QK_FADE_GAIN(false)
  }
#undef QK_FADE_GAIN
#undef QK_FADE
  return 1;
}

// The whole part of a fitted position, n <= x < n + 1 (the nearest integer to x - 0.5 by the
// round-to-even of adding 1.5 * 2^52).
inline INT WholePart(double x) {
  // The offset falls short of 0.5 by 1.5e-8 so that whole positions are no ties. For x = 3 the sum
  // rounds 2.500000015 to 3, where 2.5 would go to the even 2. In return an x less than about
  // 1.5e-8 below an integer yields that integer, and the caller's fraction is then minutely
  // negative. This relies on the round-to-nearest mode and on the two constants not being folded
  // together, as fast-math options permit.
  const double t = (x - 0.499999985) + 6755399441055744.0;
  // After the addition one unit of the mantissa is worth exactly 1, so the low 32 bits of the
  // double are the integer in two's complement. The 1.5 instead of 1 keeps the exponent the same
  // for negative values. memcpy reads the bits without breaking the aliasing rules.
  uint64_t bits;
  std::memcpy(&bits, &t, sizeof bits);
  return INT(DWORD(bits));
}

// Being no template, this overload wins over the one below for float samples.
inline double Interpolate(const float* s0, const float* s1, double f) {
  const float diff = *s1 - *s0;  // single precision, as the block resampler forms it
  return double(*s0) + double(diff) * f;
}
// The integer difference is taken in INT, since two 16-bit samples can lie 65535 apart. For
// samples 100 and 200 and f = 0.25 the result is 125.
template <class T>
inline double Interpolate(const T* s0, const T* s1, double f) {
  return double(INT(*s0)) + double(INT(*s1) - INT(*s0)) * f;
}

// The source position of each frame is its place in the fitted span times r, taken afresh: a
// position stepped by r from the call's first frame drifts with the span's length (by 1e-5 frames
// over 400000 frames), so that a span cut into other calls would read other positions.
template <class T, int C, bool kRight, bool kTwo, bool kReplace>
void FittedFrames(float* out, const T* src, DWORD srcStart, DWORD first, DWORD end, DWORD loopLen, DWORD fadePos,
                  double r, Env gL, Env gR) {
  for (DWORD i = first; i < end; ++i) {
    // The sum is formed in 64 bits so that a late position cannot wrap. With 3 source frames over
    // 4 output frames r is 0.75, and the positions are 0, 0.75, 1.5 and 2.25.
    const double x = double(uint64_t(fadePos) + (i - first)) * r;
    const INT n = WholePart(x);
    const double f = x - n;
    const DWORD base = DWORD(n) + srcStart;
    const T* s0 = src + size_t(base % loopLen) * C;
    // Both neighbours wrap separately: in a loop of 100 frames, frame 99 is interpolated towards
    // frame 0 rather than towards data past the end.
    const T* s1 = src + size_t((base + 1) % loopLen) * C;
    const double vL = Interpolate(s0, s1, f);
    const double vR = kRight ? Interpolate(s0 + 1, s1 + 1, f) : vL;
    Put<kReplace>(out + size_t(i) * 2, vL * gL.v);
    Put<kReplace>(out + size_t(i) * 2 + 1, vR * (kTwo ? gR.v : gL.v));
    gL.Step();
    if constexpr (kTwo) gR.Step();
  }
}

// Here srcStart is the source frame at the start of the span and fadePos alone says how far into
// it frame `first` lies. Unlike in Fade, `first` does not move the source; it only places the
// output.
template <class T, int C>
INT Fitted(float* out, const T* src, DWORD srcStart, DWORD first, DWORD end, DWORD fadePos, DWORD fadeLen,
           DWORD srcLen, const tQKGAINRAMP* rampLeft, const tQKGAINRAMP* rampRight, DWORD loopLen,
           DWORD srcChannels, INT overwrite) {
  if (first >= end || loopLen == 0 || fadeLen == 0 || !out || !src) return 1;
  // Source frames advanced per output frame: above 1 the material is shortened, below 1 it is
  // stretched. A srcLen of 0 gives 0, which holds the frame at srcStart.
  const double r = double(srcLen) / double(fadeLen);
  if (!rampLeft) rampRight = nullptr;
  // There is no shape to carry the sample scale, so it goes into the gains.
  const double master = kScale<T>;
  const Env gL = Evaluate(rampLeft, 0, master);
  const Env gR = rampRight ? Evaluate(rampRight, 0, master) : gL;
  const bool two = rampRight != nullptr;
  const bool right = C == 2 && srcChannels == 2;
  const bool replace = overwrite != 0;
#define QK_FIT(R, TWO)                                                                                 \
  (replace ? FittedFrames<T, C, R, TWO, true>(out, src, srcStart, first, end, loopLen, fadePos, r, gL, gR) \
           : FittedFrames<T, C, R, TWO, false>(out, src, srcStart, first, end, loopLen, fadePos, r, gL, gR))
  if (right) {
    if (two)
      QK_FIT(true, true);
    else
      QK_FIT(true, false);
  } else {
    if (two)
      QK_FIT(false, true);
    else
      QK_FIT(false, false);
  }
#undef QK_FIT
  return 1;
}

}  // namespace

// The names must match the parameters that QK_LOOPMIX_FADE_ARGS declares, as the wrappers below
// pass them on by name.
#define QK_FADE_ARGS_PASS out, src, srcStart, first, end, fadePos, fadeLen, rampLeft, rampRight, loopLen, srcChannels, overwrite
#define QK_FIT_ARGS_PASS \
  out, src, srcStart, first, end, fadePos, fadeLen, srcLen, rampLeft, rampRight, loopLen, srcChannels, overwrite

// In the Mono wrappers srcChannels has no effect, because C = 1 already rules out a right source
// channel. The Stereo ones still look at it.
QK_API INT LoopMixFadeOutFloatMono(QK_LOOPMIX_FADE_ARGS(float)) { return Fade<float, 1, false>(QK_FADE_ARGS_PASS); }
QK_API INT LoopMixFadeOutFloatStereo(QK_LOOPMIX_FADE_ARGS(float)) { return Fade<float, 2, false>(QK_FADE_ARGS_PASS); }
QK_API INT LoopMixFadeOutInt16Mono(QK_LOOPMIX_FADE_ARGS(SHORT)) { return Fade<SHORT, 1, false>(QK_FADE_ARGS_PASS); }
QK_API INT LoopMixFadeOutInt16Stereo(QK_LOOPMIX_FADE_ARGS(SHORT)) { return Fade<SHORT, 2, false>(QK_FADE_ARGS_PASS); }
QK_API INT LoopMixFadeInFloatMono(QK_LOOPMIX_FADE_ARGS(float)) { return Fade<float, 1, true>(QK_FADE_ARGS_PASS); }
QK_API INT LoopMixFadeInFloatStereo(QK_LOOPMIX_FADE_ARGS(float)) { return Fade<float, 2, true>(QK_FADE_ARGS_PASS); }
QK_API INT LoopMixFadeInInt16Mono(QK_LOOPMIX_FADE_ARGS(SHORT)) { return Fade<SHORT, 1, true>(QK_FADE_ARGS_PASS); }
QK_API INT LoopMixFadeInInt16Stereo(QK_LOOPMIX_FADE_ARGS(SHORT)) { return Fade<SHORT, 2, true>(QK_FADE_ARGS_PASS); }
QK_API INT LoopMixFittedFloatMono(QK_LOOPMIX_FIT_ARGS(float)) { return Fitted<float, 1>(QK_FIT_ARGS_PASS); }
QK_API INT LoopMixFittedFloatStereo(QK_LOOPMIX_FIT_ARGS(float)) { return Fitted<float, 2>(QK_FIT_ARGS_PASS); }
QK_API INT LoopMixFittedInt16Mono(QK_LOOPMIX_FIT_ARGS(SHORT)) { return Fitted<SHORT, 1>(QK_FIT_ARGS_PASS); }
QK_API INT LoopMixFittedInt16Stereo(QK_LOOPMIX_FIT_ARGS(SHORT)) { return Fitted<SHORT, 2>(QK_FIT_ARGS_PASS); }

// The sample type selects the overload and srcChannels the stride. Any count other than 1 steps
// two samples per frame, but only exactly 2 makes the second one audible.
QK_API INT LoopSpanFadeOutStereo(QK_LOOPMIX_FADE_ARGS(float)) {
  return srcChannels == 1 ? Fade<float, 1, false>(QK_FADE_ARGS_PASS) : Fade<float, 2, false>(QK_FADE_ARGS_PASS);
}
QK_API INT LoopSpanFadeOutStereo(QK_LOOPMIX_FADE_ARGS(SHORT)) {
  return srcChannels == 1 ? Fade<SHORT, 1, false>(QK_FADE_ARGS_PASS) : Fade<SHORT, 2, false>(QK_FADE_ARGS_PASS);
}
QK_API INT LoopSpanFadeInStereo(QK_LOOPMIX_FADE_ARGS(float)) {
  return srcChannels == 1 ? Fade<float, 1, true>(QK_FADE_ARGS_PASS) : Fade<float, 2, true>(QK_FADE_ARGS_PASS);
}
QK_API INT LoopSpanFadeInStereo(QK_LOOPMIX_FADE_ARGS(SHORT)) {
  return srcChannels == 1 ? Fade<SHORT, 1, true>(QK_FADE_ARGS_PASS) : Fade<SHORT, 2, true>(QK_FADE_ARGS_PASS);
}
QK_API INT LoopSpanResampledStereo(QK_LOOPMIX_FIT_ARGS(float)) {
  return srcChannels == 1 ? Fitted<float, 1>(QK_FIT_ARGS_PASS) : Fitted<float, 2>(QK_FIT_ARGS_PASS);
}
QK_API INT LoopSpanResampledStereo(QK_LOOPMIX_FIT_ARGS(SHORT)) {
  return srcChannels == 1 ? Fitted<SHORT, 1>(QK_FIT_ARGS_PASS) : Fitted<SHORT, 2>(QK_FIT_ARGS_PASS);
}

// ---- the renderer's entry points ---------------------------------------------------------------
// The kernels take the block's first frame as index 0 (the source start moved along with it for
// the fades, whose source index follows the frame index), so that no output pointer is formed
// before the block.
namespace {

// Moves block addressing into the kernel's terms. With srcStart 1000 and blockOffset 256, output
// index 0 reads source frame 1256 modulo loopLen. The fade position is not moved along: fadePos
// must already be that of the block's first frame.
template <bool kFadeIn>
INT PlayFade(float* out, const void* src, DWORD outStart, DWORD outChannels, DWORD loopLen, DWORD srcStart,
             DWORD blockOffset, DWORD frames, DWORD fadePos, DWORD fadeLen, const WAVEFORMATEX* wfx,
             const tQKGAINRAMP* rampLeft, const tQKGAINRAMP* rampRight, INT overwrite) {
  if (outChannels != 2 || !wfx || !out || !src) return 0;
  float* o = out + size_t(outStart) * 2;
  const DWORD start = srcStart + blockOffset;
  const INT ow = overwrite ? 1 : 0;
  // Folding the count to 1 or 2 means a format with any count but 1 is read as two-channel with
  // both channels heard.
  const DWORD ch = wfx->nChannels == 1 ? 1 : 2;
#define QK_PLAY(T, C) \
  Fade<T, C, kFadeIn>(o, static_cast<const T*>(src), start, 0, frames, fadePos, fadeLen, rampLeft, rampRight, loopLen, ch, ow)
  if (wfx->wBitsPerSample == 16) {
    // The conditional only selects the instance; the kernel's return value is dropped.
    ch == 1 ? QK_PLAY(SHORT, 1) : QK_PLAY(SHORT, 2);
  } else if (wfx->wBitsPerSample == 8) {
    ch == 1 ? QK_PLAY(signed char, 1) : QK_PLAY(signed char, 2);
  } else {
    ch == 1 ? QK_PLAY(float, 1) : QK_PLAY(float, 2);
  }
#undef QK_PLAY
  return 0;
}

}  // namespace

QK_API INT LoopPlayFadeOut(float* out, const void* src, DWORD outStart, DWORD outChannels, DWORD loopLen,
                           DWORD srcStart, DWORD blockOffset, DWORD frames, DWORD fadePos, DWORD fadeLen,
                           const WAVEFORMATEX* wfx, DWORD, const tQKGAINRAMP* rampLeft, const tQKGAINRAMP* rampRight,
                           INT overwrite) {
  return PlayFade<false>(out, src, outStart, outChannels, loopLen, srcStart, blockOffset, frames, fadePos, fadeLen,
                         wfx, rampLeft, rampRight, overwrite);
}

QK_API INT LoopPlayFadeIn(float* out, const void* src, DWORD outStart, DWORD outChannels, DWORD loopLen,
                          DWORD srcStart, DWORD blockOffset, DWORD frames, DWORD fadePos, DWORD fadeLen,
                          const WAVEFORMATEX* wfx, DWORD, const tQKGAINRAMP* rampLeft, const tQKGAINRAMP* rampRight,
                          INT overwrite) {
  return PlayFade<true>(out, src, outStart, outChannels, loopLen, srcStart, blockOffset, frames, fadePos, fadeLen,
                        wfx, rampLeft, rampRight, overwrite);
}

// The block offset is left unnamed because fadePos already holds the block's place in the span.
// Adding the offset to srcStart, as the fades do, would count it twice, and at the wrong rate.
QK_API INT LoopPlayFitted(float* out, const void* src, DWORD outStart, DWORD outChannels, DWORD loopLen,
                          DWORD srcStart, DWORD, DWORD frames, DWORD fadePos, DWORD fadeLen, DWORD srcLen,
                          const WAVEFORMATEX* wfx, DWORD, const tQKGAINRAMP* rampLeft, const tQKGAINRAMP* rampRight,
                          INT overwrite) {
  if (outChannels != 2 || !wfx || !out || !src) return 0;
  float* o = out + size_t(outStart) * 2;
  const INT ow = overwrite ? 1 : 0;
  const DWORD ch = wfx->nChannels == 1 ? 1 : 2;
#define QK_PLAY(T, C)                                                                                      \
  Fitted<T, C>(o, static_cast<const T*>(src), srcStart, 0, frames, fadePos, fadeLen, srcLen, rampLeft, rampRight, \
               loopLen, ch, ow)
  if (wfx->wBitsPerSample == 16) {
    ch == 1 ? QK_PLAY(SHORT, 1) : QK_PLAY(SHORT, 2);
  } else if (wfx->wBitsPerSample == 8) {
    ch == 1 ? QK_PLAY(signed char, 1) : QK_PLAY(signed char, 2);
  } else {
    ch == 1 ? QK_PLAY(float, 1) : QK_PLAY(float, 2);
  }
#undef QK_PLAY
  return 0;
}

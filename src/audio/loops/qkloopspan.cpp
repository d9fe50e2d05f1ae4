// Plain and crossfade loop span kernels.
#include "audio/loops/qkloopspan.h"

#include "audio/loops/qkloopkernel.h"

using namespace qk::loops::kernel;

namespace {

// Plain span: one position. kTwo: channel 1 has a gain of its own (b); otherwise a serves both.
template <class T, int W, bool kStereo, bool kTwo, bool kReplace>
void PlainSpan(float* out, const T* src, DWORD offset, DWORD first, DWORD end, DWORD frames, Env a, Env b) {
  // The span index serves both sides: frame i is written to output frame i and read from loop
  // frame (i + offset) % frames, so out points at output frame 0, not at `first`. With offset 90
  // and 100 loop frames, i = 15 reads frame 5. The sum is taken in 32 bits, so an offset that is a
  // wrapped negative difference still works as long as i + offset comes out at 0 or more.
  for (DWORD i = first; i < end; ++i) {
    const DWORD idx = (i + offset) % frames;
    const T* s = src + size_t(idx) * W;
    const double x0 = Load(s);
    // b is stepped only when kTwo is set; without it the second channel has to read a, or its gain
    // would stay at the starting value.
    const double gB = kTwo ? b.v : a.v;
    if constexpr (kStereo) {
      // A one-channel source feeds both output channels with the same sample.
      const double xR = W == 2 ? Load(s + 1) : x0;
      Put<kReplace>(out + size_t(i) * 2, x0 * a.v);
      Put<kReplace>(out + size_t(i) * 2 + 1, xR * gB);
    } else if constexpr (W == 2) {
      // The two source channels are added, not averaged: 0.5 and 0.5 at gain 1 give 1.0.
      Put<kReplace>(out + i, x0 * a.v + Load(s + 1) * gB);
    } else {
      Put<kReplace>(out + i, x0 * a.v);
    }
    // The gains advance once per frame, after both channels are written, so left and right of a
    // frame share one envelope position.
    a.Step();
    if constexpr (kTwo) b.Step();
  }
}

// Checks the arguments, evaluates the gain envelopes once, and turns the run-time choices (source
// width, second gain, store or add) into template arguments so that the sample loop has no such
// branches.
template <class T, bool kStereo>
INT Plain(float* out, const T* src, DWORD offset, DWORD first, DWORD end, DWORD envPos,
          const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB, DWORD frames, DWORD channels, BOOL replace) {
  // A loop length of 0 has to be caught here, because the span takes every index modulo `frames`.
  if (first >= end || frames == 0 || !out || !src || (channels != 1 && channels != 2)) return 1;
  // The sample scale goes into the gain envelopes through Evaluate, so the loop multiplies each
  // sample once. Xfade puts it into the crossfade weights instead.
  const double S = kScale<T>;
  // The mono layout gives a second gain only to a second source channel; a second segment
  // without a first is read as none.
  const bool two = segA && segB && (kStereo || channels == 2);
  // envPos is the envelope position of frame `first`; later frames are reached only by stepping
  // from it. A caller that moves `first` has to move envPos by the same amount.
  const Env a = Evaluate(segA, envPos, S);
  const Env b = two ? Evaluate(segB, envPos, S) : a;
// Expands to one of two calls by `replace`, taking T, kStereo and the local variables from the
// enclosing function.
#define QK_PLAIN(W, TWO)                                                                      \
  (replace ? PlainSpan<T, W, kStereo, TWO, true>(out, src, offset, first, end, frames, a, b) \
           : PlainSpan<T, W, kStereo, TWO, false>(out, src, offset, first, end, frames, a, b))
  if (channels == 1) {
    if (two)
      QK_PLAIN(1, true);
    else
      QK_PLAIN(1, false);
  } else {
    if (two)
      QK_PLAIN(2, true);
    else
      QK_PLAIN(2, false);
  }
#undef QK_PLAIN
  return 1;
}

// Both fade curves as running sums. Each is a parabola, so its second difference is constant and a
// frame costs four additions. For L = 4 and scale 1, wOut starts at 1 with dOut -1/16 and dd -1/8,
// and goes on to 15/16 and 12/16, the values of 1 - (x/4)^2.
struct Weights {
  // wOut and wIn are the weights of the current frame, dOut and dIn what the next step adds to
  // them. dd serves both curves because they have the same curvature.
  double wOut, wIn, dOut, dIn, dd;
  // The weights take the old differences before those change; the other order would run each curve
  // one difference ahead.
  void Step() {
    wOut += dOut;
    wIn += dIn;
    dOut += dd;
    dIn += dd;
  }
};

// Crossfade span: position A fades out, position B fades in. In the mono layout's one-gain case
// the two crossfaded channels are summed first and multiplied once.
template <class T, int W, bool kStereo, bool kTwo, bool kReplace>
void XfadeSpan(float* out, const T* src, DWORD offB, DWORD offA, DWORD first, DWORD end, DWORD frames, Weights w,
               Env a, Env b) {
  for (DWORD i = first; i < end; ++i) {
    const T* sa = src + size_t((i + offA) % frames) * W;
    const T* sb = src + size_t((i + offB) % frames) * W;
    const double c0 = Load(sa) * w.wOut + Load(sb) * w.wIn;
    // For a one-channel source both stereo outputs get the same crossfaded value.
    double c1 = c0;
    if constexpr (W == 2) c1 = Load(sa + 1) * w.wOut + Load(sb + 1) * w.wIn;
    if constexpr (kStereo) {
      Put<kReplace>(out + size_t(i) * 2, c0 * a.v);
      Put<kReplace>(out + size_t(i) * 2 + 1, c1 * (kTwo ? b.v : a.v));
    } else if constexpr (W == 2 && kTwo) {
      Put<kReplace>(out + i, c0 * a.v + c1 * b.v);
    } else if constexpr (W == 2) {
      Put<kReplace>(out + i, (c0 + c1) * a.v);
    } else {
      Put<kReplace>(out + i, c0 * a.v);
    }
    w.Step();
    a.Step();
    if constexpr (kTwo) b.Step();
  }
}

// Sets up the weights at envPos and picks the span variant. Unlike in Plain, the sample scale sits
// in the weights. Nothing holds them at the end of the fade: with L = 4, x = 5 gives a wOut of
// -9/16, so the caller has to end the span by position xfade.
template <class T, bool kStereo>
INT Xfade(float* out, const T* src, DWORD offB, DWORD offA, DWORD first, DWORD end, DWORD envPos, DWORD xfade,
          const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB, DWORD frames, DWORD channels, BOOL replace) {
  if (first >= end || frames == 0 || xfade == 0 || !out || !src || (channels != 1 && channels != 2)) return 1;
  const double S = kScale<T>;
  const double L = xfade;
  const double k = (1.0 / (L * L)) * -S;
  const double x = envPos;
  // Frames left in the fade. The subtraction is unsigned, so envPos must not exceed xfade.
  const double u = DWORD(xfade - envPos);
  // With L = 4, envPos = 1 and S = 1, k is -1/16: wOut = 15/16, wIn = 7/16, dOut = -3/16, dIn =
  // 5/16. One step gives 12/16 for both, which is right for the middle of the fade; the weights
  // there add up to 1.5, not 1.
  Weights w{k * (x * x) + S, k * (u * u) + S, ((x + 1) * (x + 1) - x * x) * k, ((u - 1) * (u - 1) - u * u) * k,
            k + k};
  const bool two = segA && segB && (kStereo || channels == 2);
  // The scale passed is 1.0 because S is already in the weights; passing S again would apply it
  // twice.
  Env a = Evaluate(segA, envPos, 1.0);
  const Env b = two ? Evaluate(segB, envPos, 1.0) : a;
  if (kStereo && !two && (!segA || segA->length <= 0) && a.v != 1.0) {
    // A constant gain of the stereo layout goes into the weights once.
    w.wOut *= a.v;
    // All five values need the factor, since a difference left unscaled would bend the curve from
    // the next step on. Resetting a afterwards keeps the gain from being applied a second time.
    w.wIn *= a.v;
    w.dOut *= a.v;
    w.dIn *= a.v;
    w.dd *= a.v;
    a = Env{};
  }
#define QK_XFADE(W, TWO)                                                                                 \
  (replace ? XfadeSpan<T, W, kStereo, TWO, true>(out, src, offB, offA, first, end, frames, w, a, b) \
           : XfadeSpan<T, W, kStereo, TWO, false>(out, src, offB, offA, first, end, frames, w, a, b))
  if (channels == 1) {
    if (two)
      QK_XFADE(1, true);
    else
      QK_XFADE(1, false);
  } else {
    if (two)
      QK_XFADE(2, true);
    else
      QK_XFADE(2, false);
  }
#undef QK_XFADE
  return 1;
}

}  // namespace

// The unnamed DWORD is the declaration's length2, which the plain kernels do not use.
QK_API INT LoopSpanMono(float* out, const float* src, DWORD srcOffset, DWORD first, DWORD end, DWORD envPos, DWORD,
                        const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB, DWORD loopFrames, DWORD channels,
                        BOOL replace) {
  return Plain<float, false>(out, src, srcOffset, first, end, envPos, segA, segB, loopFrames, channels, replace);
}
QK_API INT LoopSpanMono(float* out, const SHORT* src, DWORD srcOffset, DWORD first, DWORD end, DWORD envPos, DWORD,
                        const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB, DWORD loopFrames, DWORD channels,
                        BOOL replace) {
  return Plain<SHORT, false>(out, src, srcOffset, first, end, envPos, segA, segB, loopFrames, channels, replace);
}
QK_API INT LoopSpanStereo(float* out, const float* src, DWORD srcOffset, DWORD first, DWORD end, DWORD envPos, DWORD,
                          const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB, DWORD loopFrames, DWORD channels,
                          BOOL replace) {
  return Plain<float, true>(out, src, srcOffset, first, end, envPos, segA, segB, loopFrames, channels, replace);
}
QK_API INT LoopSpanStereo(float* out, const SHORT* src, DWORD srcOffset, DWORD first, DWORD end, DWORD envPos, DWORD,
                          const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB, DWORD loopFrames, DWORD channels,
                          BOOL replace) {
  return Plain<SHORT, true>(out, src, srcOffset, first, end, envPos, segA, segB, loopFrames, channels, replace);
}

// Offset B, the position fading in, comes before offset A in the argument list, and Xfade keeps
// that order; swapping them would reverse the fade.
QK_API INT LoopSpanXfadeMono(float* out, const float* src, DWORD srcOffsetB, DWORD srcOffsetA, DWORD first, DWORD end,
                             DWORD envPos, DWORD xfadeFrames, const tQKGAINSEGMENT* segA,
                             const tQKGAINSEGMENT* segB, DWORD loopFrames, DWORD channels, BOOL replace) {
  return Xfade<float, false>(out, src, srcOffsetB, srcOffsetA, first, end, envPos, xfadeFrames, segA, segB,
                             loopFrames, channels, replace);
}
QK_API INT LoopSpanXfadeMono(float* out, const SHORT* src, DWORD srcOffsetB, DWORD srcOffsetA, DWORD first, DWORD end,
                             DWORD envPos, DWORD xfadeFrames, const tQKGAINSEGMENT* segA,
                             const tQKGAINSEGMENT* segB, DWORD loopFrames, DWORD channels, BOOL replace) {
  return Xfade<SHORT, false>(out, src, srcOffsetB, srcOffsetA, first, end, envPos, xfadeFrames, segA, segB,
                             loopFrames, channels, replace);
}
QK_API INT LoopSpanXfadeStereo(float* out, const float* src, DWORD srcOffsetB, DWORD srcOffsetA, DWORD first,
                               DWORD end, DWORD envPos, DWORD xfadeFrames, const tQKGAINSEGMENT* segA,
                               const tQKGAINSEGMENT* segB, DWORD loopFrames, DWORD channels, BOOL replace) {
  return Xfade<float, true>(out, src, srcOffsetB, srcOffsetA, first, end, envPos, xfadeFrames, segA, segB,
                            loopFrames, channels, replace);
}
QK_API INT LoopSpanXfadeStereo(float* out, const SHORT* src, DWORD srcOffsetB, DWORD srcOffsetA, DWORD first,
                               DWORD end, DWORD envPos, DWORD xfadeFrames, const tQKGAINSEGMENT* segA,
                               const tQKGAINSEGMENT* segB, DWORD loopFrames, DWORD channels, BOOL replace) {
  return Xfade<SHORT, true>(out, src, srcOffsetB, srcOffsetA, first, end, envPos, xfadeFrames, segA, segB,
                            loopFrames, channels, replace);
}

// The layout is a run-time argument here and a template argument in Plain, hence the two
// instantiations.
INT qk::loops::SpanPlain8(bool stereo, float* out, const signed char* src, DWORD srcOffset, DWORD first, DWORD end,
                          DWORD envPos, const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB, DWORD loopFrames,
                          DWORD channels, BOOL replace) {
  return stereo ? Plain<signed char, true>(out, src, srcOffset, first, end, envPos, segA, segB, loopFrames, channels,
                                           replace)
                : Plain<signed char, false>(out, src, srcOffset, first, end, envPos, segA, segB, loopFrames, channels,
                                            replace);
}
INT qk::loops::SpanXfade8(bool stereo, float* out, const signed char* src, DWORD srcOffsetB, DWORD srcOffsetA,
                          DWORD first, DWORD end, DWORD envPos, DWORD xfadeFrames, const tQKGAINSEGMENT* segA,
                          const tQKGAINSEGMENT* segB, DWORD loopFrames, DWORD channels, BOOL replace) {
  return stereo ? Xfade<signed char, true>(out, src, srcOffsetB, srcOffsetA, first, end, envPos, xfadeFrames, segA,
                                           segB, loopFrames, channels, replace)
                : Xfade<signed char, false>(out, src, srcOffsetB, srcOffsetA, first, end, envPos, xfadeFrames, segA,
                                            segB, loopFrames, channels, replace);
}

// The enveloped mix: cooking and re-positioning of the envelope, the 48 kernels (one walk of the
// mix family over raw samples, with rule P for single and rule D for double destinations), their
// selector and the front end that cuts blocks at segment ends.
#include "audio/formats/qkaudiomixex.h"

#include <array>
#include <cmath>
#include <utility>

#include "audio/formats/qkaudiomix_kernel.h"

namespace {

using qkmix::kMixTypes;

constexpr LONGLONG kForever = 0x7FFFFFFFFFFFFFFFLL;

// Layouts by the destination's channel count: [0] one channel, [1] two, [2] any other count.
template <size_t I>
constexpr QkAudioMixExFn MixexEntry() {
  constexpr int layout = int(I / 16), d = (I / 8) % 2 == 0 ? QKSAMPLETYPE_F32 : QKSAMPLETYPE_F64, s = kMixTypes[I % 8];
  constexpr int width = layout == 0 ? 1 : layout == 1 ? 2 : 0;
  using Rule = std::conditional_t<d == QKSAMPLETYPE_F32, qkmix::RuleP, qkmix::RuleD>;
  return &qkmix::MixEnvelope<Rule, d, s, width, tQKASRCOOKED>;
}
template <size_t... I>
constexpr std::array<QkAudioMixExFn, sizeof...(I)> Table(std::index_sequence<I...>) {
  return {MixexEntry<I>()...};
}
constexpr std::array<QkAudioMixExFn, 48> kKernels = Table(std::make_index_sequence<48>());

// The full-scale factor of a source type: the cooked levels multiply raw sample values.
double FullScale(QKSAMPLETYPE t) {
  switch (t) {
    case QKSAMPLETYPE_U8:
    case QKSAMPLETYPE_S8: return 0x1p-7;
    case QKSAMPLETYPE_S16: return 0x1p-15;
    case QKSAMPLETYPE_S24:
    case QKSAMPLETYPE_S24IN32: return 0x1p-23;
    case QKSAMPLETYPE_S32: return 0x1p-31;
    default: return 1.0;
  }
}

// A duration in 100 ns units as frames: (t x 1e-7 x rate) + 0.5 truncated toward zero, held to
// +-2^62 before the conversion (a value out of the 64-bit range has no integer).
int64_t Frames(LONGLONG t, double rate) {
  double x = static_cast<double>(t) * 1e-7 * rate + 0.5;
  x = x < -0x1p62 ? -0x1p62 : (x > 0x1p62 ? 0x1p62 : x);
  return static_cast<int64_t>(x);
}

LONG ClampLength(int64_t v) { return static_cast<LONG>(v < 0 ? 0 : (v > 0x7FFFFFFF ? 0x7FFFFFFF : v)); }

void Hold(tQKASRCOOKED* ck, LONGLONG remaining, double gain) {
  ck->llRemaining = remaining;
  ck->dGain = gain;
  ck->dStep = 0.0;
  ck->dStepChange = 0.0;
}

}  // namespace

QK_API void QkAudio_ASRCook(const WAVEFORMATEX* srcFormat, const tQKASR* asr, tQKASRCOOKED* ck, LONGLONG position,
                            LONGLONG length, double gain) {
  if (!srcFormat || !asr || !ck) return;
  const double rate = static_cast<double>(srcFormat->nSamplesPerSec);
  const int64_t attack = Frames(asr->llAttack, rate), release = Frames(asr->llRelease, rate);
  // A negative total has no frames at all (its halves would give negative lengths).
  int64_t total = Frames(length, rate);
  total = total < 0 ? 0 : total;
  const double scale = gain * FullScale(QkAudio_GetSampleType(srcFormat));
  ck->dSustainLevel = static_cast<double>(asr->fSustainLevel) * scale;
  ck->dStartLevel = static_cast<double>(asr->fStartLevel) * scale;
  ck->dEndLevel = static_cast<double>(asr->fEndLevel) * scale;
  ck->lAttackCurve = asr->lAttackCurve;
  ck->lReleaseCurve = asr->lReleaseCurve;
  ck->lAttackLength = ClampLength(attack);
  ck->lReleaseLength = ClampLength(release);
  ck->llSustainLength = total - ck->lAttackLength - ck->lReleaseLength;
  if (ck->llSustainLength < 0) {
    // Attack and release do not fit: the attack takes the larger half of the total.
    ck->llSustainLength = 0;
    ck->lReleaseLength = static_cast<LONG>(total / 2);
    ck->lAttackLength = static_cast<LONG>(total - ck->lReleaseLength);
  }
  QkAudio_ASRReCook(ck, position);
}

QK_API void QkAudio_ASRReCook(tQKASRCOOKED* ck, LONGLONG position) {
  if (!ck) return;
  // The segment tests in 128 bits: positions and lengths anywhere in their ranges.
  const __int128 p = position, a = ck->lAttackLength, s = ck->llSustainLength, r = ck->lReleaseLength;
  ck->llPosition = position;
  double from, to, length, t;
  LONG curve;
  if (p < a) {
    from = ck->dStartLevel;
    to = ck->dSustainLevel;
    curve = ck->lAttackCurve;
    length = static_cast<double>(a);
    t = static_cast<double>(p);
  } else if (p - a < s) {
    return Hold(ck, static_cast<LONGLONG>(s - (p - a)), ck->dSustainLevel);
  } else if (p - a - s >= r) {
    return Hold(ck, kForever, ck->dEndLevel);
  } else {
    from = ck->dSustainLevel;
    to = ck->dEndLevel;
    curve = ck->lReleaseCurve;
    length = static_cast<double>(r);
    t = static_cast<double>(p - a - s);
  }
  const __int128 left = (p < a ? a - p : r - (p - a - s));
  const LONGLONG remaining = left > kForever ? kForever : static_cast<LONGLONG>(left);
  // A position before an attack of no length: the start level until the envelope begins.
  if (length == 0.0) return Hold(ck, remaining, from);
  double slope = (to - from) / length, k = 1.0, x = t, base = from, q = 0.0;
  if (curve < 0) {
    // Evaluated from the far end of the ramp.
    k = -1.0;
    slope = -slope;
    base = to;
    x = length - t;
  }
  if (curve > 1 || curve < -1) {
    slope = slope / length;
    k = (k + x) * (k + x) - x * x;
    x = x * x;
    q = 2.0;
  }
  ck->llRemaining = remaining;
  ck->dGain = slope * x + base;
  ck->dStep = slope * k;
  ck->dStepChange = slope * q;
}

QK_API QkAudioMixExFn QkAudio_GetMixExFunction(const WAVEFORMATEX* dstFormat, const WAVEFORMATEX* srcFormat) {
  if (!dstFormat || !srcFormat) return nullptr;
  const QKSAMPLETYPE dt = QkAudio_GetSampleType(dstFormat);
  const int si = qkmix::MixTypeIndex(QkAudio_GetSampleType(srcFormat));
  if ((dt != QKSAMPLETYPE_F32 && dt != QKSAMPLETYPE_F64) || si < 0) return nullptr;
  const int layout = dstFormat->nChannels == 1 ? 0 : dstFormat->nChannels == 2 ? 1 : 2;
  return kKernels[size_t(layout) * 16 + (dt == QKSAMPLETYPE_F64 ? 8 : 0) + size_t(si)];
}

QK_API HRESULT QkAudio_MixEx(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat, const void* src,
                             LONG frames, tQKASRCOOKED* cooked) {
  if (frames == 0) return S_OK;
  if (!dstFormat || !srcFormat || frames < 0) return E_INVALIDARG;
  const QKSAMPLETYPE dt = QkAudio_GetSampleType(dstFormat), st = QkAudio_GetSampleType(srcFormat);
  const QkAudioMixExFn fn = cooked ? QkAudio_GetMixExFunction(dstFormat, srcFormat) : nullptr;
  const QkAudioMixFn plain = fn ? nullptr : QkAudio_GetMixFunction2(dt, st);
  if (!fn && !plain) return E_NOTIMPL;
  const DWORD dch = dstFormat->nChannels, sch = srcFormat->nChannels;
  // The buffers' strides come from the types and channel counts, never from a block alignment
  // that could disagree with them.
  if (!dst || !src || sch == 0 || (dch != sch && !(fn && dch == 1)) || int64_t{frames} * sch > 0x7FFFFFFF)
    return E_INVALIDARG;
  if (!fn) {
    // The plain mix at unity over every sample (one gain of 1.0 serves every channel).
    const double unity = 1.0;
    plain(dst, src, static_cast<LONG>(int64_t{frames} * sch), 1, &unity);
    return cooked ? S_FALSE : S_OK;
  }
  const size_t dstride = size_t(dch) * QkAudio_BytesFromSampleType(dt);
  const size_t sstride = size_t(sch) * QkAudio_BytesFromSampleType(st);
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const BYTE*>(src);
  while (frames > 0) {
    if (cooked->llRemaining <= 0) QkAudio_ASRReCook(cooked, cooked->llPosition);
    // A record whose lengths were changed by hand may still say nothing is left: the rest of the
    // block then runs at the record's gain rather than never.
    const LONG n = cooked->llRemaining > 0 && cooked->llRemaining < frames ? static_cast<LONG>(cooked->llRemaining)
                                                                           : frames;
    fn(d, s, n, sch, cooked);
    frames -= n;
    cooked->llPosition += n;
    cooked->llRemaining -= n;
    d += size_t(n) * dstride;
    s += size_t(n) * sstride;
  }
  return S_OK;
}

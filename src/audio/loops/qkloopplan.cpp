// Fade-segment render plans, the segment renderer and the piece dispatchers.
#include "audio/loops/qkloopplan.h"

#include <algorithm>
#include <cstring>

#include "audio/loops/qkloopmix.h"
#include "audio/loops/qkloopspan.h"

namespace qk::loops {

// Gives the loop's frame count only if one frame of its format is as large as what the kernels
// step over, since they advance by sample size times 1 or 2 channels and do not look at
// nBlockAlign. A 16-bit two-channel format needs 4 bytes; with a block align of 2 the result is 0,
// as the kernels would run past the data. A null loop also gives 0.
DWORD KernelFrames(const tQKLOOP* loop) {
  if (!loop) return 0;
  const DWORD frames = LoopFrames(loop);
  const DWORD sampleBytes = loop->wfx.wBitsPerSample == 16 ? 2 : loop->wfx.wBitsPerSample == 8 ? 1 : 4;
  const DWORD width = loop->wfx.nChannels == 1 ? 1 : 2;
  return loop->wfx.nBlockAlign >= sampleBytes * width ? frames : 0;
}

}  // namespace qk::loops

namespace {

// Pieces one plan holds at most. A tiny segment or loop stretched over a long target would
// otherwise take a piece per frame or two (gigabytes, and seconds of building, for a target of
// millions of frames); the renderer covers what a full plan leaves with its plain tail.
constexpr DWORD kMaxPieces = 65536;

// Appends the pieces of one plan; pieces of no length are left out.
struct PlanBuilder {
  tQKFADESEGMENT* seg;
  // Counts the pieces inserted so far and is the index given to the next one, so it moves only
  // when an insertion succeeds.
  DWORD next = 0;
  // The loops that build long plans test this, so that they stop once Add would drop whatever they
  // pass.
  bool Full() const { return next >= kMaxPieces; }
  // length2 is the length of the whole fade a piece belongs to and phase the piece's place in it;
  // 0 for length2 means the piece is a fade of its own. A 1000-frame crossfade cut at frame 300
  // becomes a piece of 300 with length2 1000 and phase 0, then one of 700 with length2 1000 and
  // phase 300, and the envelope runs on across the cut.
  void Add(DWORD kind, DWORD start, DWORD length, DWORD posA, DWORD posB = 0, DWORD length2 = 0, DWORD phase = 0) {
    if (length == 0 || Full()) return;
    tQKRENDERPIECE p{};
    p.index = next;
    p.owner = seg->owner;
    p.segment = seg;
    p.kind = kind;
    p.length = length;
    p.start = start;
    p.posA = posA;
    p.posB = posB;
    p.length2 = length2 ? length2 : length;
    p.phase = phase;
    // A failed insertion leaves the plan shorter; the renderer covers the rest with the tail.
    if (SUCCEEDED(QkList_InsertList(seg->plan, -1, &p, 1))) ++next;
  }
  void AddPlain(DWORD start, DWORD length, DWORD posA) { Add(QKLOOP_PIECE_PLAIN, start, length, posA); }
  void AddXfade(DWORD start, DWORD length, DWORD posA, DWORD posB, DWORD length2 = 0, DWORD phase = 0) {
    Add(QKLOOP_PIECE_CROSSFADE, start, length, posA, posB, length2, phase);
  }
};

enum class Plan { AsIs, Resample, Shorten, ShortXfade, LongXfade, RepeatTail, DoublePlay, Hold, Gate };

// T is the target length, S the source length and g the gate's fade length, in frames. Only the
// layout is chosen here; BuildPlan turns it into pieces.
Plan ChoosePlan(DWORD method, DWORD T, DWORD S, DWORD g) {
  const uint64_t s135 = uint64_t(S) * 135 / 100;  // 64-bit: no wrap for long segments
  switch (method) {
    case 1:
      if (T == S) return Plan::AsIs;
      // Less than half a percent of difference is resampled away. For T = 44100 the limit is 220
      // frames, so S = 44000 qualifies. Below T = 200 the integer quotient is 0 and this case
      // cannot occur.
      if (uint64_t(T > S ? T - S : S - T) < T / 200) return Plan::Resample;
      if (T < S) return Plan::Shorten;
      // The border is 1.35 times the source: with S = 1000, T = 1349 overlaps two plays and T =
      // 1350 repeats the tail.
      return s135 <= T ? Plan::RepeatTail : Plan::DoublePlay;
    case 2:
      return T < S ? Plan::Shorten : Plan::LongXfade;
    case 3:
      return T == S ? Plan::AsIs : Plan::Resample;
    case 4:
      if (T < S) return Plan::Shorten;
      // The gate needs g frames to fade out and g to fade in, so a shorter source is crossfaded
      // instead.
      if (S < 2 * uint64_t(g)) return Plan::LongXfade;
      return T == S ? Plan::AsIs : Plan::Gate;
    case 5:
      if (T < S) return Plan::ShortXfade;
      return s135 <= T ? Plan::Hold : Plan::DoublePlay;
    default:
      // The tail repeats only to lengthen: a shorter target is shortened.
      return T < S ? Plan::Shorten : Plan::RepeatTail;
  }
}

// Crossfades two reads of the source over the whole target: one starts at the segment's start, the
// other at B, set so that it arrives at the segment's end on the target's last frame. The target
// is longer than the source or equal to it here, so B is at or before start and can be negative.
void BuildLongXfade(PlanBuilder& b, DWORD T, DWORD S, DWORD start, DWORD F) {
  const int64_t B = int64_t(start) + S - T;
  // Neither read leaves the data, or the loop length is unknown and there is nothing to wrap by:
  // one piece is enough.
  if (F == 0 || (B >= 0 && uint64_t(start) + T <= F)) {
    b.AddXfade(0, T, start, DWORD(B), T, 0);
    return;
  }
  // Only the first read crosses the end of the data, so one cut there suffices. With F = 1000,
  // start 700, S = 400 and T = 500, B is 600: 300 frames read from 700 and 600, then 200 frames
  // from 0 and 900.
  if (B >= 0 && start < F) {
    const DWORD first = F - start;
    b.AddXfade(0, first, start, DWORD(B), T, 0);
    b.AddXfade(first, T - first, 0, DWORD(B + first), T, first);
    return;
  }
  // Split wherever either read position reaches the end of the data.
  DWORD posB = DWORD(((B % int64_t(F)) + F) % F);
  // Both positions are now below F, so every pass below covers at least one frame. With F = 1000,
  // start 100, S = 200 and T = 700, B is -400 and wraps to 600: the first piece takes 400 frames,
  // until the second read reaches the end, and the next takes the remaining 300.
  DWORD posA = start % F;
  for (DWORD covered = 0; covered < T && !b.Full();) {
    const DWORD len = std::min({T - covered, F - posB, F - posA});
    b.AddXfade(covered, len, posA, posB, T, covered);
    covered += len;
    posA = DWORD((uint64_t(posA) + len) % F);
    posB = DWORD((uint64_t(posB) + len) % F);
  }
}

// Lengthens by playing a head of h frames, then going round the r frames after it, crossfading
// back each time, and finally playing those r frames out to the segment's end. k plays of S frames
// that overlap by x fill T when x = (S * k - T) / (k - 1); the smallest k with an overlap of at
// least 0.34 S is taken, so that T - S is about k - 1 rounds of r.
void BuildRepeatTail(PlanBuilder& b, DWORD T, DWORD S, DWORD start) {
  // x rises with k towards S; start the search just below the first k that reaches 0.34 S.
  double x = 0;
  // Reaching 0.34 S takes k >= (T - S) / (0.66 S) + 1, so the search starts one or two below the
  // answer rather than counting up from 2 for a long target.
  DWORD k0 = 2;
  if (T > S) k0 = DWORD(std::clamp((double(T) - S) / (0.66 * S), 2.0, 4294967000.0));
  for (DWORD k = k0;; ++k) {
    x = (double(S) * k - double(T)) / double(k - 1);
    // Happens when the target is only a little longer. For S = 1000 and T = 1200, k = 2 gives x =
    // 800, and the overlap is set to 350 instead.
    if (x > 0.75 * S) {
      x = 0.35 * S;
      break;
    }
    if (x != 0 && x >= 0.34 * S) break;
  }
  // With S = 1000 and T = 2500, k = 4 gives x = 500, so r = 500, h = 500 and c = 250. After 500
  // plain frames come three rounds of 250 plain and 250 crossfaded frames, then the last 500
  // frames of the source: 2500 in all.
  const DWORD r = DWORD(S - x + 0.5);
  const DWORD h = S - r;
  const DWORD c = r / 2;
  b.AddPlain(0, h, start);
  DWORD rem = T - S, at = h, cursor = h;
  while (rem > 0 && !b.Full()) {
    // The plain part of a round leaves room for the crossfade after it, so near the end it gets
    // shorter.
    if (rem > c) {
      const DWORD m = std::min(r - c, rem - c);
      b.AddPlain(at, m, start + h);
      cursor = h + m;
      at += m;
      rem -= m;
    }
    // The incoming read ends just before start + h, which is where the next round or the closing
    // piece takes up the source without a jump.
    const DWORD len2 = std::min(c, rem);
    rem -= len2;
    // One frame is too short to fade over, so the frame just before start + h is played as it is.
    if (len2 != 1)
      b.AddXfade(at, len2, start + cursor, start + h - len2);
    else
      b.AddPlain(at, 1, start + h - 1);
    at += len2;
  }
  // Here T - at equals r when the rounds were completed, so this piece reads from start + h up to
  // the segment's end.
  b.AddPlain(at, T - at, start + S - (T - at));
}

// Fills the segment's list with pieces laid end to end over the T target frames. The list must
// exist and be empty, which loop_PlanFadeSegment sees to.
void BuildPlan(tQKFADESEGMENT* seg, DWORD T, DWORD method) {
  PlanBuilder b{seg};
  const tQKLOOP* owner = seg->owner;
  const DWORD S = seg->sourceLength;
  const DWORD start = seg->sourceStart;
  const DWORD F = owner ? qk::loops::LoopFrames(owner) : 0;
  // Two milliseconds in frames, 88 at 44100 Hz. Without an owner both this and the loop length are
  // 0.
  const DWORD g = owner ? owner->wfx.nSamplesPerSec / 500 : 0;
  if (S == 0) {
    // Nothing to fit: the target stays silent.
    b.Add(QKLOOP_PIECE_SILENCE, 0, T, 0);
    return;
  }
  switch (ChoosePlan(method, T, S, g)) {
    case Plan::AsIs:
      b.AddPlain(0, T, start);
      break;
    case Plan::Resample:
      b.Add(QKLOOP_PIECE_RESAMPLED, 0, T, start, 0, T);
      break;
    case Plan::Shorten: {
      // A cut of more than about 5 percent gets the longer crossfade. For T = 900 and S = 1000, c
      // is 600: 300 plain frames, then a crossfade reading from start + 300 and start + 400. For S
      // = 930, c is 300. Either way the incoming read finishes at the segment's end.
      const DWORD c = uint64_t(T) + T / 20 < S ? DWORD(2 * uint64_t(T) / 3) : T / 3;
      b.AddPlain(0, T - c, start);
      b.AddXfade(T - c, c, start + T - c, start + S - c);
      break;
    }
    case Plan::ShortXfade:
      // The whole target is one crossfade from the segment's first T frames to its last T.
      b.AddXfade(0, T, start, start + S - T);
      break;
    case Plan::LongXfade:
      BuildLongXfade(b, T, S, start, F);
      break;
    case Plan::RepeatTail:
      BuildRepeatTail(b, T, S, start);
      break;
    case Plan::DoublePlay: {
      // The second play lags the first by e frames in both branches below, so that it ends
      // together with the target.
      const DWORD e = T - S;
      DWORD p0, p1, p2;
      // With S = 4000 and T = 5000 the first 1000 frames are plain, the second play then enters
      // from the segment's start under a 3000-frame crossfade, and the last 1000 frames are plain
      // again.
      if (e > 512) {
        p0 = e;
        p1 = S - e;
        p2 = e;
      } else {
        // A short lag would leave almost no plain frames at the ends, so the target is split into
        // quarter, half and quarter. T = 1100 and S = 1000 give 275, 550 and 275 frames, with the
        // crossfade reading from start + 275 and start + 175.
        p1 = T / 2;
        p0 = (T - T / 2) / 2;
        p2 = (T - T / 2) - p0;
      }
      b.AddPlain(0, p0, start);
      b.AddXfade(p0, p1, start + p0, start + S - p1 - p2);
      b.AddPlain(p0 + p1, p2, start + S - p2);
      break;
    }
    case Plan::Hold: {
      // The hold never reaches past the target, and an unset end mark means the segment's end.
      const DWORD hold = std::min(seg->holdLength, T);
      // At most the last 1024 frames of the hold are crossfaded into the ending. With start 5000,
      // S = 3000, T = 5000, a hold of 4000 and no end mark, 2976 frames are plain, 1024 are
      // crossfaded from 7976 to 5976, and the last 1000 run from 7000 to the end at 8000.
      const DWORD c = std::min<DWORD>(hold, 1024);
      const DWORD p = hold - c;
      const DWORD rest = T - p - c;
      const DWORD E = seg->endMark ? seg->endMark : start + S;
      b.AddPlain(0, p, start);
      b.AddXfade(p, c, start + p, E - rest - c);
      b.AddPlain(p + c, rest, E - rest);
      break;
    }
    case Plan::Gate: {
      // The added time becomes silence between two short fades, and the source is otherwise read
      // straight through. At g = 88, S = 10000 and T = 12000 there are 9824 plain frames, 88
      // fading out, 2000 silent and 88 fading in.
      const DWORD h = S > 2 * g ? S - 2 * g : 0;
      const DWORD extra = T > S ? T - S : 0;
      b.AddPlain(0, h, start);
      b.Add(QKLOOP_PIECE_FADEOUT, h, g, start + h);
      b.Add(QKLOOP_PIECE_SILENCE, h + g, extra, 0);
      b.Add(QKLOOP_PIECE_FADEIN, h + g + extra, g, start + h + g);
      break;
    }
  }
}

// The kernel family for a source format: 0 float, 1 16-bit, 2 signed 8-bit; channels 1 or 2.
struct Source {
  int type;
  DWORD channels;
};
// Must choose as PlayFade and LoopPlayFitted do, since one plan can mix pieces rendered by either
// set of kernels.
Source SourceOf(const WAVEFORMATEX* wfx) {
  return {wfx->wBitsPerSample == 16 ? 1 : wfx->wBitsPerSample == 8 ? 2 : 0, wfx->nChannels == 1 ? 1u : 2u};
}

}  // namespace

// Rebuilds the plan from scratch, keeping an existing list and only emptying it. The target length
// is not recorded here: loop_RenderFadeSegment compares its target with planLength and so sets
// that field itself before calling.
QK_API HRESULT loop_PlanFadeSegment(tQKFADESEGMENT* segment, DWORD target, DWORD, DWORD method) {
  if (!segment) return E_POINTER;
  if (segment->plan) {
    QkList_DeleteList(segment->plan, 0, segment->plan->itemCount, FALSE);
  } else if (FAILED(QkList_CreateExZ(&segment->plan, sizeof(tQKRENDERPIECE), QKLOOP_LIST_GROWBY,
                                     QKLOOP_LIST_GROWBY, QKLOOP_LIST_OPTIONS))) {
    return E_OUTOFMEMORY;
  }
  segment->planMethod = method;
  BuildPlan(segment, target, method);
  segment->planned = 1;
  return S_OK;
}

// The dispatchers place the piece's frame `first` at output frame outFrame and move the read
// positions along by `first` (the kernels read (position + i) modulo the loop length, in 32 bits),
// so that no pointer is formed before the output buffer.
QK_API HRESULT loop_MixPiecePlain(float* out, const void* src, DWORD outFrame, DWORD outChannels, DWORD loopFrames,
                                  DWORD posA, DWORD first, DWORD count, DWORD envPos, DWORD,
                                  const WAVEFORMATEX* srcFormat, DWORD, const tQKGAINSEGMENT* segA,
                                  const tQKGAINSEGMENT* segB, INT replace) {
  if (!out || !src || !srcFormat || count == 0) return S_OK;
  // An output count other than 2 is handled as one channel here, with one float per frame.
  const bool stereo = outChannels == 2;
  float* o = out + size_t(outFrame) * (stereo ? 2 : 1);
  const Source s = SourceOf(srcFormat);
  const DWORD pos = posA + first;
  const BOOL rep = replace ? 1 : 0;
  switch (s.type) {
    case 1:
      stereo ? LoopSpanStereo(o, static_cast<const SHORT*>(src), pos, 0, count, envPos, 0, segA, segB, loopFrames,
                              s.channels, rep)
             : LoopSpanMono(o, static_cast<const SHORT*>(src), pos, 0, count, envPos, 0, segA, segB, loopFrames,
                            s.channels, rep);
      break;
    case 2:
      qk::loops::SpanPlain8(stereo, o, static_cast<const signed char*>(src), pos, 0, count, envPos, segA, segB,
                            loopFrames, s.channels, rep);
      break;
    default:
      stereo ? LoopSpanStereo(o, static_cast<const float*>(src), pos, 0, count, envPos, 0, segA, segB, loopFrames,
                              s.channels, rep)
             : LoopSpanMono(o, static_cast<const float*>(src), pos, 0, count, envPos, 0, segA, segB, loopFrames,
                            s.channels, rep);
      break;
  }
  return S_OK;
}

QK_API HRESULT loop_MixPieceCrossfade(float* out, const void* src, DWORD outFrame, DWORD outChannels,
                                      DWORD loopFrames, DWORD posA, DWORD posB, DWORD first, DWORD count,
                                      DWORD envPos, DWORD length2, const WAVEFORMATEX* srcFormat, DWORD,
                                      const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB, INT replace) {
  if (!out || !src || !srcFormat || count == 0) return S_OK;
  const bool stereo = outChannels == 2;
  float* o = out + size_t(outFrame) * (stereo ? 2 : 1);
  const Source s = SourceOf(srcFormat);
  // Both reads advance by the same amount, so their distance stays as planned however a piece is
  // cut into blocks.
  const DWORD a = posA + first, b = posB + first;
  const BOOL rep = replace ? 1 : 0;
  switch (s.type) {
    case 1:
      // The kernels are handed the incoming position b ahead of the outgoing a, the reverse of
      // this function's own parameter order. Swapping them would fade the wrong way.
      stereo ? LoopSpanXfadeStereo(o, static_cast<const SHORT*>(src), b, a, 0, count, envPos, length2, segA, segB,
                                   loopFrames, s.channels, rep)
             : LoopSpanXfadeMono(o, static_cast<const SHORT*>(src), b, a, 0, count, envPos, length2, segA, segB,
                                 loopFrames, s.channels, rep);
      break;
    case 2:
      qk::loops::SpanXfade8(stereo, o, static_cast<const signed char*>(src), b, a, 0, count, envPos, length2, segA,
                            segB, loopFrames, s.channels, rep);
      break;
    default:
      stereo ? LoopSpanXfadeStereo(o, static_cast<const float*>(src), b, a, 0, count, envPos, length2, segA, segB,
                                   loopFrames, s.channels, rep)
             : LoopSpanXfadeMono(o, static_cast<const float*>(src), b, a, 0, count, envPos, length2, segA, segB,
                                 loopFrames, s.channels, rep);
      break;
  }
  return S_OK;
}

// The fade and resampled pieces are the mixing side's play-segment entry points under this side's
// names: the same arguments in the same order.
QK_API HRESULT loop_MixPieceFadeOut(float* out, const void* src, DWORD outFrame, DWORD outChannels, DWORD loopFrames,
                                    DWORD posA, DWORD first, DWORD count, DWORD envPos, DWORD length2,
                                    const WAVEFORMATEX* srcFormat, DWORD fourBeatFrames, const tQKGAINSEGMENT* segA,
                                    const tQKGAINSEGMENT* segB, INT replace) {
  // `first` arrives as the block offset and is added to posA there, so it must not be added here
  // as well. The entry point returns 0, which is S_OK, also when it renders nothing because the
  // output is not two-channel.
  return LoopPlayFadeOut(out, src, outFrame, outChannels, loopFrames, posA, first, count, envPos, length2, srcFormat,
                         fourBeatFrames, segA, segB, replace);
}
QK_API HRESULT loop_MixPieceFadeIn(float* out, const void* src, DWORD outFrame, DWORD outChannels, DWORD loopFrames,
                                   DWORD posA, DWORD first, DWORD count, DWORD envPos, DWORD length2,
                                   const WAVEFORMATEX* srcFormat, DWORD fourBeatFrames, const tQKGAINSEGMENT* segA,
                                   const tQKGAINSEGMENT* segB, INT replace) {
  return LoopPlayFadeIn(out, src, outFrame, outChannels, loopFrames, posA, first, count, envPos, length2, srcFormat,
                        fourBeatFrames, segA, segB, replace);
}
QK_API HRESULT loop_MixPieceResampled(float* out, const void* src, DWORD outFrame, DWORD outChannels,
                                      DWORD loopFrames, DWORD posA, DWORD first, DWORD count, DWORD envPos,
                                      DWORD length2, DWORD sourceLength, const WAVEFORMATEX* srcFormat,
                                      DWORD fourBeatFrames, const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB,
                                      INT replace) {
  // length2 is the span in output frames and sourceLength the span in source frames; their ratio
  // is the reading speed. envPos alone places the block, as the entry point ignores `first`.
  return LoopPlayFitted(out, src, outFrame, outChannels, loopFrames, posA, first, count, envPos, length2,
                        sourceLength, srcFormat, fourBeatFrames, segA, segB, replace);
}

// Renders count frames from target frame `from`, replanning first when the target or the method
// has changed. It then walks the pieces in order, handing each its share of the block, and plays
// plain source material for frames the pieces do not cover.
QK_API HRESULT loop_RenderFadeSegment(float* out, tQKFADESEGMENT* segment, const tQKTEMPO*, INT from, INT count,
                                      DWORD target, DWORD, INT outFrame, DWORD channels, DWORD fourBeatFrames,
                                      float gain, float, double, DWORD, DWORD method, DWORD flags) {
  if (!out || !segment) return E_POINTER;
  const tQKGAINSEGMENT G{0, gain, 0, gain, 0};
  tQKLIST* plan = segment->plan;
  if (!segment->planned || target != segment->planLength || !plan || plan->itemCount == 0 ||
      method != segment->planMethod) {
    // Stored before planning, so that the next block with the same target and method reuses the
    // plan.
    segment->planLength = target;
    HRESULT hr = loop_PlanFadeSegment(segment, target, fourBeatFrames, method);
    if (FAILED(hr)) return hr;
    plan = segment->plan;
  }
  const tQKLOOP* owner = segment->owner;
  if (!owner || !owner->data || !*owner->data) return E_POINTER;
  const void* src = *owner->data;
  const DWORD F = qk::loops::KernelFrames(owner);
  // The loop has frames but its block align is smaller than what the kernels read per frame, so
  // the call is refused.
  if (F == 0 && qk::loops::LoopFrames(owner) != 0) return E_INVALIDARG;
  const WAVEFORMATEX* wfx = &owner->wfx;
  const INT replace = flags & 1;
  DWORD outPos = DWORD(std::max(outFrame, 0));
  int64_t pos = from;
  int64_t remaining = count;
  if (plan->itemCount == 0) return S_OK;
  for (INT i = 0; i < plan->itemCount; ++i) {
    const auto* p = reinterpret_cast<const tQKRENDERPIECE*>(plan->items + SIZE_T(i) * plan->itemSize);
    // Positions are compared in 64 bits, so that start plus length cannot overflow.
    const int64_t start = INT(p->start);
    const int64_t end = start + INT(p->length);
    // pos moves on with each rendered piece, so this finds the next one only because the pieces
    // are stored in target order without gaps.
    if (pos < start || pos >= end || remaining < 1) continue;
    // A block may begin and end inside a piece. For a piece at 300 of length 700, a block of 256
    // frames from 900 gives off = 600 and n = 100, and the following piece gets the other 156.
    const DWORD off = DWORD(pos - start);
    const DWORD n = DWORD(std::min(end - pos, remaining));
    // The place in the whole fade, not in the piece, so that a crossfade split at a wrap of the
    // data keeps one continuous envelope.
    const DWORD env = p->phase + off;
    switch (p->kind) {
      case QKLOOP_PIECE_PLAIN:
        loop_MixPiecePlain(out, src, outPos, channels, F, p->posA, off, n, env, p->length2, wfx, fourBeatFrames, &G,
                           nullptr, replace);
        break;
      case QKLOOP_PIECE_CROSSFADE:
        loop_MixPieceCrossfade(out, src, outPos, channels, F, p->posA, p->posB, off, n, env, p->length2, wfx,
                               fourBeatFrames, &G, nullptr, replace);
        break;
      case QKLOOP_PIECE_FADEOUT:
        loop_MixPieceFadeOut(out, src, outPos, channels, F, p->posA, off, n, env, p->length2, wfx, fourBeatFrames,
                             &G, nullptr, replace);
        break;
      case QKLOOP_PIECE_FADEIN:
        loop_MixPieceFadeIn(out, src, outPos, channels, F, p->posA, off, n, env, p->length2, wfx, fourBeatFrames, &G,
                            nullptr, replace);
        break;
      case QKLOOP_PIECE_RESAMPLED:
        // A piece does not carry its source length, so the segment's is passed; with length2 equal
        // to the target this gives the S / T reading speed.
        loop_MixPieceResampled(out, src, outPos, channels, F, p->posA, off, n, env, p->length2,
                               segment->sourceLength, wfx, fourBeatFrames, &G, nullptr, replace);
        break;
      case QKLOOP_PIECE_SILENCE:
        // When adding, silence leaves the buffer as it is; when replacing, the old contents must
        // be cleared.
        if (replace) std::memset(out + size_t(outPos) * channels, 0, size_t(n) * channels * sizeof(float));
        break;
      default:
        break;
    }
    pos += n;
    remaining -= n;
    outPos += n;
  }
  // Frames are left over when the block runs beyond the last piece, which also happens when the
  // plan was cut short at kMaxPieces or by a failed insertion.
  if (remaining > 0) {
    // Past the target: the material after the segment's end, at the same gain.
    const DWORD rest = DWORD(remaining);
    const tQKGAINSEGMENT tail{0, gain, INT(rest), gain, 0};
    loop_MixPiecePlain(out, src, outPos, channels, F, segment->sourceStart + segment->sourceLength, 0, rest, 0, rest,
                       wfx, fourBeatFrames, &tail, nullptr, replace);
  }
  return S_OK;
}

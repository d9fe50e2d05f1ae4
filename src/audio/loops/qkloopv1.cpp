// Version-1 analysis: the onset detector (resonator over 25 ms windows), the boundary pass that
// merges its candidates with the beat grid, and the cut into one segment per region.
#include <algorithm>
#include <cmath>

#include "audio/dsp/qkiirfind.h"
#include "audio/loops/qkloopautoreg.h"

namespace qk::loops {
namespace {

// Onsets below this magnitude (16-bit scale, about -44 dB) are not recorded by a waiting channel.
constexpr int kAmplitudeFloor = 204;

struct OnsetChannel {
  int prevPeak = 0, peak = 0, heldPeak = 0;
  INT lastOnset = 0;
  bool attack = false;
  INT channel = 0;
  INT windowStart = 0, windowLength = 1, end = 0, amplitudeWindow = 1;
  int onsets = 0;
  int amplitude = 0, prevAmplitude = 0;
  double b0 = 0, a1 = 0, a2 = 0, y1 = 0, y2 = 0;
};

struct OnsetDetector {
  const ClipSamples& clip;
  int rate;
  tQKLIST* candidates;

  int Sample(const OnsetChannel& ch, LONGLONG frame) const { return SatInt(std::trunc(clip.Scaled(frame, ch.channel))); }

  // Runs the window at p through the channel's resonator; answers the next window's start.
  INT Analyse(OnsetChannel& ch, INT p) const {
    ch.windowStart = p;
    const INT last = std::min(p + ch.windowLength, ch.end);
    const bool isFloat = clip.bits == 32;
    double amp = 0, peak = 0;
    for (INT f = p + 1; f <= last; ++f) {
      const double x = clip.Raw(f, ch.channel);
      double y = ch.b0 * x + ch.a1 * ch.y1 - ch.a2 * ch.y2;
      if (y > -1e-8 && y < 1e-8) y = 0;
      double d = ch.y2 + y - 2 * ch.y1;
      ch.y2 = ch.y1;
      ch.y1 = y;
      if (!isFloat) d = std::trunc(d);
      peak = std::max(peak, std::fabs(d));
      amp = std::max(amp, std::fabs(x));
    }
    const double scale = isFloat ? 32768.0 : 1.0;
    ch.peak = SatInt(std::trunc(peak * scale));
    ch.amplitude = SatInt(std::trunc(amp * scale));
    return last;
  }

  // The loudest sample after the window start within the amplitude window, from the window's own.
  int AmplitudeCheck(const OnsetChannel& ch) const {
    int a = ch.amplitude;
    const INT last = std::min(ch.windowStart + ch.amplitudeWindow, ch.end);
    for (INT f = ch.windowStart + 1; f <= last; ++f) a = std::max(a, std::abs(Sample(ch, f)));
    return a;
  }

  HRESULT Record(OnsetChannel& ch) const {
    const float strength = ch.prevPeak == 0 ? 10.0f : float(ch.peak) / float(ch.prevPeak);
    const tQKLOOPCANDIDATE c{ch.lastOnset, strength};
    return QkList_InsertList(candidates, -1, &c, 1);
  }

  HRESULT Decide(OnsetChannel& ch, INT windowEnd) const {
    HRESULT hr = S_OK;
    const int spacing = ch.onsets == 0 ? MulDiv(rate, 80, 1000) : MulDiv(rate, 2, 100);
    if (LONGLONG(ch.windowStart) - ch.lastOnset > spacing) {
      if (!ch.attack) {
        if (ch.peak > MulDiv(ch.prevPeak, 120, 100)) {
          // The onset lies at the third-last zero crossing before the first loud sample.
          INT regs[3] = {ch.windowStart, ch.windowStart, ch.windowStart};
          int prev = Sample(ch, ch.windowStart);
          const int loud = MulDiv(ch.prevAmplitude, 120, 100);
          bool stopped = false;
          for (INT i = ch.windowStart + 1; i <= windowEnd + 1 && !stopped; ++i) {
            const int cur = Sample(ch, i);
            if ((cur >= 0 && prev <= 0) || (cur <= 0 && prev >= 0)) {
              regs[0] = regs[1];
              regs[1] = regs[2];
              regs[2] = i;
            }
            stopped = std::abs(cur) > loud;
            prev = cur;
          }
          const INT onset = stopped ? regs[0] : ch.windowStart;
          ch.amplitude = AmplitudeCheck(ch);
          ch.heldPeak = ch.peak;
          if (ch.amplitude > kAmplitudeFloor) {
            ++ch.onsets;
            ch.lastOnset = onset;
            hr = Record(ch);
            ch.attack = true;
          }
        }
      } else if (ch.peak < MulDiv(ch.heldPeak, 810, 1000)) {
        ch.attack = false;  // the sound decayed
      } else if (ch.peak > MulDiv(ch.heldPeak, 120, 100)) {
        ch.heldPeak = ch.peak;  // a stronger attack while still ringing
        ch.amplitude = AmplitudeCheck(ch);
        ++ch.onsets;
        ch.lastOnset = ch.windowStart;
        hr = Record(ch);
      }
    }
    ch.heldPeak = std::max(ch.heldPeak, ch.peak);
    ch.prevPeak = ch.peak;
    ch.prevAmplitude = ch.amplitude;
    return hr;
  }
};

// The automatic boundary add rule: nothing within the merge distance of a boundary (or of the
// frame it was placed at); otherwise inserted in position order.
HRESULT AddBoundary(tQKLIST* list, LONGLONG f, INT merge) {
  INT index = 0;
  for (INT i = 0; i < list->itemCount; ++i) {
    const auto* b = Item<tQKLOOPBOUNDARY>(list, i);
    const INT d1 = INT(DWORD(b->frame) - DWORD(f)), d2 = INT(b->frame32 - DWORD(f));
    if ((d1 > -merge && d1 < merge) || (d2 > -merge && d2 < merge)) return S_OK;
    if (b->frame < f) ++index;
  }
  const tQKLOOPBOUNDARY b{f, 0, 2, DWORD(f), QKLOOP_BOUNDARY_AUTO};
  return QkList_InsertList(list, index, &b, 1);
}

}  // namespace

HRESULT DetectOnsets(tQKLOOP* loop, INT start, INT count, QkLoopProgressFn progress, void* context) {
  const ClipSamples clip(loop);
  const DWORD rate = loop->wfx.nSamplesPerSec;
  if (rate == 0 || clip.frames == 0 || !loop->stretch.transients || count <= 0) return S_OK;
  count = std::min(count, clip.frames);
  const int iRate = int(std::min<DWORD>(rate, 0x7FFFFFFF));
  OnsetDetector det{clip, iRate, loop->stretch.transients};

  tQKIIR_FIND_COEFFS find{std::min(1000.0 / rate, 0.2), 0.0, 0.3};
  tQKIIR_SHELF_COEFFS coeffs{};
  QkIIR_FindHiShelfCutCoeffs(&coeffs, &find);
  const int states = clip.channels >= 2 ? 2 : 1;
  OnsetChannel ch[2];
  for (int c = 0; c < states; ++c) {
    OnsetChannel& s = ch[c];
    s.channel = c == 1 && clip.channels == 2 ? 1 : 0;
    s.lastOnset = start;
    // Rates below 40 Hz would give windows of no frames: one frame at least.
    s.windowLength = std::max(1, MulDiv(iRate, 25, 1000));
    s.amplitudeWindow = std::max(1, MulDiv(iRate, 100, 1000));
    s.end = INT(std::min<LONGLONG>(LONGLONG(start) + count - 2, 0x7FFFFFFF));
    // The sixth field of the finder's output scales the resonator's input.
    s.b0 = coeffs.correction;
    s.a1 = coeffs.c1;
    s.a2 = coeffs.c2;
  }

  INT pos = start;
  for (int c = 0; c < states; ++c) pos = det.Analyse(ch[c], start);
  const tQKLOOPCANDIDATE placeholder{0, 0.0f};
  HRESULT hr = QkList_InsertList(det.candidates, -1, &placeholder, 1);
  if (FAILED(hr)) return hr;
  while (pos < ch[0].end) {
    if (progress) {
      hr = progress(context, float(double(pos - start) / count));
      if (hr == QK_E_CANCELLED) return hr;
    }
    INT next = pos;
    for (int c = 0; c < states; ++c) next = det.Analyse(ch[c], pos);
    if (next <= pos) break;
    pos = next;
    if (states == 1) {
      hr = det.Decide(ch[0], pos);
    } else {
      // The two channels share their last onset and onset count: one attack, one candidate.
      ch[0].lastOnset = std::max(ch[0].lastOnset, ch[1].lastOnset);
      hr = det.Decide(ch[0], pos);
      ch[1].lastOnset = std::max(ch[0].lastOnset, ch[1].lastOnset);
      ch[1].onsets = ch[0].onsets;
      if (SUCCEEDED(hr)) hr = det.Decide(ch[1], pos);
      ch[0].onsets = ch[1].onsets;
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT WalkGrid(const tQKLOOP* loop, float threshold, INT gridStep, GridWalkSink& sink) {
  const DWORD rate = loop->wfx.nSamplesPerSec;
  const LONGLONG n = LoopFrames(loop);
  const bool off = threshold == kThresholdOff;
  const LONGLONG gap = LONGLONG(rate * 0.051);
  LONGLONG s = gridStep > 0 ? gridStep : 2;
  while (s < gap) s *= 2;
  s = std::min(s, n);
  if (s < 1) return S_OK;  // no frames: no grid

  HRESULT hr = sink.Start();
  if (FAILED(hr)) return hr;
  const tQKLIST* cands = loop->stretch.transients;
  const INT count = cands ? cands->itemCount : 0;
  LONGLONG last = 0, g = s, c = 0;
  bool accepted = false;
  for (INT i = 1; i < count; ++i) {
    const auto* cand = Item<tQKLOOPCANDIDATE>(cands, i);
    c = cand->frame;
    bool snapped = false;
    if (i != count - 1) {
      const LONGLONG limit = std::min(c + gap, n - s);
      for (; g <= limit; g += s) {
        if (c - g > gap && g - last > gap) {
          hr = sink.Grid(g);
          last = g;
        } else if (off) {
          c = g;
          hr = sink.Candidate(c, cand->value);
          last = g;
          snapped = true;
        } else if (std::llabs(c - g) < gap && !snapped) {
          hr = sink.Candidate(c, cand->value);
          last = c;
          snapped = true;
        } else {
          continue;
        }
        if (FAILED(hr)) {
          if (sink.stopOnFailure) return hr;
          break;
        }
      }
      if (snapped) continue;
    }
    accepted = false;
    if (cand->value >= threshold && c - last > gap) {
      accepted = true;
      hr = sink.Candidate(c, cand->value);
      last = c;
      if (FAILED(hr)) {
        if (sink.stopOnFailure) return hr;
        break;
      }
    }
  }
  LONGLONG e = (n + s - 1) / s * s - s;
  if (n - e < 20) e -= s;
  for (; g <= e; g += s) {
    if (accepted && std::llabs(g - c) <= gap) continue;
    hr = sink.Grid(g);
    if (FAILED(hr)) return hr;
  }
  return hr;
}

HRESULT PlaceBoundaries(tQKLOOP* loop, float threshold, INT gridStep) {
  struct BoundarySink : GridWalkSink {
    tQKLIST* list;
    INT merge;
    HRESULT Start() override { return S_OK; }
    HRESULT Grid(LONGLONG g) override { return AddBoundary(list, g, merge); }
    HRESULT Candidate(LONGLONG c, float) override { return AddBoundary(list, c, merge); }
  } sink;
  sink.list = loop->stretch.markers;
  sink.merge = MergeDistance(loop->wfx.nSamplesPerSec);
  HRESULT hr = AddBoundary(sink.list, 0, sink.merge);
  if (FAILED(hr)) return hr;
  WalkGrid(loop, threshold, gridStep, sink);  // a failed add ends its run; the cut takes what exists

  // One segment per region: a region runs to the next boundary that is not passed over.
  const tQKLIST* list = sink.list;
  const LONGLONG n = LoopFrames(loop);
  hr = S_OK;
  for (INT i = 0; i < list->itemCount;) {
    const LONGLONG start = Item<tQKLOOPBOUNDARY>(list, i)->frame;
    INT j = i + 1;
    while (j < list->itemCount && Item<tQKLOOPBOUNDARY>(list, j)->origin == QKLOOP_BOUNDARY_SKIPPED) ++j;
    const LONGLONG length = (j < list->itemCount ? Item<tQKLOOPBOUNDARY>(list, j)->frame : n) - start;
    if (length < 0 || start < 0) return E_FAIL;
    hr = AddSegment(loop, start, length, 0, start);
    if (FAILED(hr)) return hr;
    i = j;
  }
  return hr;
}

}  // namespace qk::loops

// Version-2 transient detector: each channel is decomposed with the Coiflet-3 wavelet (18 taps,
// periodic), every analysed detail band becomes an amplitude envelope at about 45 values per
// second, rising edges of the envelopes become events, which are refined on the signal with short
// RMS windows, merged within a tenth of a beat, snapped to a zero crossing and written to the
// clip's transient list.
#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/loops/qkloopautoreg.h"

namespace qk::loops {
namespace {

constexpr int kTaps = 18;
// Must stay even: WaveletFirstLevel replaces the samples at head and head + 1 together. It is also
// the shortest count that DetectTransients accepts.
constexpr int kRing = 36;
constexpr double kLowTaps[kTaps] = {
    -0.00379351286449, +0.00778259642733, +0.02345269614184, -0.06577191128186, -0.06112339000267,
    +0.40517690240962, +0.79377722262562, +0.42848347637762, -0.07179982161931, -0.08230192710689,
    +0.03455502757306, +0.01588054486362, -0.00900797613666, -0.00257451768875, +0.00111751877089,
    +0.00046621696011, -0.00007098330314, -0.00003459977284};
// Mirror of kLowTaps: tap k here is tap 17 - k there, negated when k is even, so a change to one
// table has to be carried into the other.
constexpr double kDetailTaps[kTaps] = {
    +0.00003459977284, -0.00007098330314, -0.00046621696011, +0.00111751877089, +0.00257451768875,
    -0.00900797613666, -0.01588054486362, +0.03455502757306, +0.08230192710689, -0.07179982161931,
    -0.42848347637762, +0.79377722262562, -0.40517690240962, -0.06112339000267, +0.06577191128186,
    +0.02345269614184, -0.00778259642733, -0.00379351286449};
constexpr int kLowFirst = -6;      // offset of the low band's first tap
constexpr int kDetailFirst = -11;  // offset of the detail band's first tap

// riseStart, peak and onset are frame positions, not envelope indices. An event with merged set
// stays in the list, so indices hold, and later steps pass over it.
struct WaveletEvent {
  INT riseStart;
  INT peak;
  float riseValue;
  float strength;
  INT onset;
  INT band;
  INT channel;
  INT merged;
};

// One level of the transform over a circular band of length len: out[j] from in[2j + offset].
void Filter(const float* in, INT len, float* out, const double* taps, int first) {
  // With an odd len the last sample gets no output of its own. The output must not share memory
  // with the input, because later outputs still read earlier samples.
  const INT outLen = len / 2;
  for (INT j = 0; j < outLen; ++j) {
    double sum = 0;
    const INT base = 2 * j + first;
    if (base >= 0 && base + kTaps <= len) {
      for (int k = 0; k < kTaps; ++k) sum += taps[k] * in[base + k];
    } else {
      for (int k = 0; k < kTaps; ++k) {
        // The remainder keeps the sign of its dividend, hence the correction below: for j = 0 the
        // detail band starts at -11 and reads in[len - 11].
        INT idx = (base + k) % len;
        if (idx < 0) idx += len;
        sum += taps[k] * in[idx];
      }
    }
    out[j] = float(sum);
  }
}

// Circular smoothing of an envelope.
void Smooth(const float* in, INT len, float* out, bool slow) {
  // Both kernels sum to 1, so smoothing keeps the envelope's level and the fixed thresholds
  // applied later still fit.
  static const double kSlow[5] = {1.0 / 9, 2.0 / 9, 3.0 / 9, 2.0 / 9, 1.0 / 9};
  static const double kFast[3] = {0.25, 0.5, 0.25};
  const double* taps = slow ? kSlow : kFast;
  const int half = slow ? 2 : 1;
  for (INT i = 0; i < len; ++i) {
    double sum = 0;
    for (int k = -half; k <= half; ++k) {
      INT idx = (i + k) % len;
      if (idx < 0) idx += len;
      sum += taps[k + half] * in[idx];
    }
    out[i] = float(sum);
  }
}

double WaveletSample(const ClipSamples& clip, LONGLONG frame, INT channel) {
  const double v = clip.Raw(frame, channel);
  return clip.bits == 32 ? v : v / 32768.0;
}

float Rms(const ClipSamples& clip, LONGLONG p, INT w, INT channel) {
  float sum = 0;
  for (INT k = 0; k < w; ++k) {
    const float v = float(SatInt(std::trunc(clip.Scaled(p + k, channel))));
    sum += v * v;
  }
  return std::sqrt(sum / float(w));
}

// Moves the onset to the window of the steepest rise in RMS over [from, to) in steps.
INT Refine(const ClipSamples& clip, LONGLONG from, LONGLONG to, INT step, INT w, INT channel, INT onset) {
  // Compares each window's RMS with the one before, so the first window only seeds prev. RMS
  // values 100, 150, 600, 900 give ratios 1.5, 4, 1.5, and the start of the third window wins. On
  // equal ratios the earlier window stays.
  float prev = 0, best = 0;
  for (LONGLONG p = from; p < to; p += step) {
    const float rms = Rms(clip, p, w, channel);
    if (prev > 0 && rms / prev > best) {
      onset = INT(std::max<LONGLONG>(p, 0));
      best = rms / prev;
    }
    // The floor keeps the next division defined, so a rise out of silence counts as a very steep
    // one. If all windows are silent, the caller's onset is returned unchanged.
    prev = std::max(rms, 1e-8f);
  }
  return onset;
}

bool Crossing(double a, double b) { return (a >= 0 && b <= 0) || (a <= 0 && b >= 0); }

INT CompareTransients(ULONG_PTR, const void* a, const void* b) {
  // The sign of the wrapped difference is right only while frames lie less than 2^31 apart; the
  // positions stored by DetectTransients are below the clip's INT frame count.
  return INT(DWORD(static_cast<const tQKLOOPTRANSIENT*>(a)->frame) -
             DWORD(static_cast<const tQKLOOPTRANSIENT*>(b)->frame));
}

struct WorkBlock {
  HGLOBAL handle = nullptr;
  float* floats = nullptr;
  ~WorkBlock() {
    if (!handle) return;
    GlobalUnlock(handle);
    GlobalFree(handle);
  }
};

struct EventList {
  tQKLIST* list = nullptr;
  ~EventList() {
    if (list) QkList_Destroy(list);
  }
  INT Count() const { return list->itemCount; }
  WaveletEvent& operator[](INT i) const { return *Item<WaveletEvent>(list, i); }
};

// The onsets are averaged without regard to strength, so the order of merging matters: 100 with
// 110 gives 105, and then 120 gives 112.
void Merge(WaveletEvent& a, WaveletEvent& b) {
  a.onset = INT((LONGLONG(a.onset) + b.onset) / 2);
  a.strength += b.strength;
  b.merged = 1;
}

}  // namespace

void WaveletFirstLevel(const tQKLOOP* loop, INT channel, INT start, INT count, float* low, float* detail) {
  const ClipSamples clip(loop);
  // The ring holds the 36 samples at frames start + i - 18 .. start + i + 17 (taken circularly
  // over the count), oldest at `head`; each is stored twice so that a window reads it in one run.
  double ring[2 * kRing];
  auto sample = [&](LONGLONG r) { return WaveletSample(clip, LONGLONG(start) + ((r % count) + count) % count, channel); };
  for (int k = 0; k < kRing; ++k) ring[k] = ring[k + kRing] = sample(LONGLONG(k) - 18);
  int head = 0;
  for (INT i = 0; i < count; i += 2) {
    // Slot head + m holds relative frame i - 18 + m, so the low window starts at i - 6 and the
    // detail window at i - 11, the same alignment Filter uses. With head at 34 the low window
    // covers slots 46 to 63, in the second copy.
    const double* lowIn = ring + head + (18 + kLowFirst);
    const double* detailIn = ring + head + (18 + kDetailFirst);
    double lo = 0, hi = 0;
    for (int k = 0; k < kTaps; ++k) {
      lo += kLowTaps[k] * lowIn[k];
      hi += kDetailTaps[k] * detailIn[k];
    }
    low[i / 2] = float(lo);
    detail[i / 2] = float(hi);
    // The two oldest samples give way to the next two, in both copies; head then moves on to what
    // are now the oldest.
    ring[head] = ring[head + kRing] = sample(LONGLONG(i) + 18);
    ring[head + 1] = ring[head + 1 + kRing] = sample(LONGLONG(i) + 19);
    head = (head + 2) % kRing;
  }
}

HRESULT DetectTransients(tQKLOOP* loop, INT start, INT count, QkLoopProgressFn progress, void* context) {
  if (count < kRing) return S_FALSE;
  tQKLIST* hits = loop->stretch2.hits;
  if (!hits) return E_POINTER;
  const ClipSamples clip(loop);
  const DWORD rate = loop->wfx.nSamplesPerSec;
  // No readable samples, or no rate: nothing to find.
  if (clip.frames == 0 || rate == 0) return S_OK;
  count = std::min(count, clip.frames);
  if (count < kRing) return S_FALSE;
  const INT frames = clip.frames;
  const int iRate = int(std::min<DWORD>(rate, 0x7FFFFFFF));

  int levels = 0;
  INT envLen = count;
  // Halves the rate until 25 or less remains: 44100 Hz gives 10 levels and one envelope value per
  // 1024 frames, about 43 a second. A short clip stops earlier, once its envelope falls below 36
  // values.
  for (DWORD r = rate >> 1; r > 25; r /= 2) {
    ++levels;
    envLen /= 2;
    if (envLen < kRing) break;
  }
  if (levels == 0) return S_OK;
  // 16 beats in 441000 frames at 44100 Hz give 96 beats per minute, which selects the wider
  // smoothing.
  const float tempo = float(double(loop->beats) * 60.0 / frames * rate);
  const bool slow = tempo <= 100.0f;
  const float progressStep = 1.0f / float(levels * clip.channels);
  float progressValue = progressStep;

  // Rounded up because WaveletFirstLevel writes one more value per band when count is odd. The
  // block holds three such buffers: low band, detail band and scratch.
  const INT half = (count + 1) / 2;
  WorkBlock work;
  work.handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, SIZE_T(half) * 3 * sizeof(float));
  if (!work.handle) return E_OUTOFMEMORY;
  work.floats = static_cast<float*>(GlobalLock(work.handle));
  if (!work.floats) return E_OUTOFMEMORY;
  EventList events;
  HRESULT hr = QkList_CreateExZ(&events.list, sizeof(WaveletEvent), 16, 16, QKLOOP_LIST_OPTIONS);
  if (FAILED(hr)) return hr;

  for (INT c = 0; c < clip.channels; ++c) {
    float* low = work.floats;
    float* det = work.floats + half;
    float* tmp = work.floats + 2 * SIZE_T(half);
    WaveletFirstLevel(loop, c, start, count, low, det);
    INT band = 0;
    // Fewer bands than levels are analysed, so the reported progress stays below 1.
    for (INT len = count / 2; len > 2 * envLen; len /= 2, ++band) {
      if (progress) {
        hr = progress(context, progressValue);
        if (hr == QK_E_CANCELLED) return hr;
        progressValue += progressStep;
      }
      for (INT i = 0; i < len; ++i) det[i] = std::fabs(det[i]);
      float* src = det;
      float* dst = tmp;
      int decimations = 0;
      // Repeated integer halving of count leads both to len and to envLen, so l ends exactly on
      // envLen. The passes alternate between det and tmp and leave low untouched for the next
      // level.
      for (INT l = len; l > envLen; l /= 2, ++decimations) {
        Filter(src, l, dst, kLowTaps, kLowFirst);
        std::swap(src, dst);
      }
      if (decimations < 5) {
        Smooth(src, envLen, dst, slow);
        std::swap(src, dst);
      }
      float* env = src;
      float lowest = 0;
      for (INT i = 0; i < envLen; ++i) {
        // The low-pass has negative taps, so its output can dip below zero even though the input
        // was rectified.
        env[i] = std::max(env[i], 0.0f);
        lowest = i == 0 ? env[i] : std::min(lowest, env[i]);
      }
      // Taking off the steady floor lets the ratio test below see rises over a sustained sound.
      if (lowest > 0)
        for (INT i = 0; i < envLen; ++i) env[i] -= lowest;

      // Rising edges: an event opens on a jump above 0.1 and closes when the envelope stops rising.
      auto frameOf = [&](INT i) { return INT(std::trunc(double(count) * i / envLen)) + start; };
      // Starts from the last value because the envelope is treated as circular: a sound already
      // ringing at the end does not count as a rise at the start.
      float prev = env[envLen - 1];
      bool open = false;
      WaveletEvent e{};
      for (INT i = 0; i < envLen; ++i) {
        const float v = env[i];
        if (!open) {
          if (v > 0.1f && v > 1.5f * prev) {
            open = true;
            e = WaveletEvent{};
            e.strength = v;
            e.peak = frameOf(i);
            // Walks back to the foot of the rise. For 0.02, 0.04, 0.12, 0.3, 0.25 the event opens
            // at 0.12, its foot is 0.04, its peak is 0.3, and 0.25 closes it.
            INT k = i;
            while (k > 0 && env[k] > env[k - 1] && env[k] > 0.05f) --k;
            e.riseStart = frameOf(k);
            e.riseValue = env[k];
            e.band = band;
            e.channel = c;
          }
        } else {
          if (v > e.strength) {
            e.strength = v;
            e.peak = frameOf(i);
          }
          if (v <= prev) {
            open = false;
            hr = QkList_InsertList(events.list, -1, &e, 1);
            if (FAILED(hr)) return hr;
          }
        }
        prev = v;
      }
      // The next level from the current low band.
      const INT next = len / 2;
      // Same condition as the loop's, so a level is computed only if it will be visited. Both
      // filters need the old low band, so the new one goes to tmp and the buffers trade places.
      if (next > 2 * envLen) {
        Filter(low, len, det, kDetailTaps, kDetailFirst);
        Filter(low, len, tmp, kLowTaps, kLowFirst);
        std::swap(low, tmp);
      }
    }
  }

  // Windows of at least a frame (low rates) and at most the clip (absurd ones).
  const INT w5 = std::clamp(MulDiv(iRate, 5, 1000), 1, frames);
  // A step of 0 would keep Refine from advancing.
  const INT step5 = std::max(1, w5 / 2);
  const INT w1 = std::clamp(MulDiv(iRate, 1, 1000), 1, frames);
  // A tenth of a beat; a clip without beats merges nothing.
  const LONGLONG distance = loop->beats > 0 ? LONGLONG(DWORD(frames) / (uint64_t(DWORD(loop->beats)) * 10)) : 0;
  const INT n = events.Count();
  for (INT c = 0; c < clip.channels; ++c) {
    for (INT i = 0; i < n; ++i) {
      WaveletEvent& e = events[i];
      if (e.channel != c) continue;
      // Fallback for when Refine finds no usable rise. The search starts one and a half windows
      // before the foot, so that a quieter window precedes the rise.
      const INT onset = INT((LONGLONG(e.riseStart) + e.peak) / 2);
      e.onset = Refine(clip, LONGLONG(e.riseStart) - (3 * LONGLONG(w5)) / 2,
                       std::min<LONGLONG>(LONGLONG(e.peak) + w5 / 2, frames), step5, w5, c, onset);
    }
    // A merge moves the onset of a, which can bring it within reach of events already compared;
    // the second pass catches those. Events from different bands are joined here too.
    for (int pass = 0; pass < 2; ++pass) {
      for (INT i = 0; i < n; ++i) {
        if (events[i].channel != c || events[i].merged) continue;
        for (INT j = i + 1; j < n; ++j) {
          WaveletEvent &a = events[i], &b = events[j];
          if (b.channel != c || b.merged) continue;
          if (std::llabs(LONGLONG(a.onset) - b.onset) < distance) Merge(a, b);
        }
      }
    }
    for (INT i = 0; i < n; ++i) {
      WaveletEvent& e = events[i];
      if (e.channel != c || e.merged) continue;
      // Averaging may have moved the onset off the actual rise, so it is sought again within 5 ms
      // either side, now with 1 ms windows.
      e.onset = Refine(clip, LONGLONG(e.onset) - w5, std::min<LONGLONG>(LONGLONG(e.onset) + w5, frames), w1, w1, c,
                       e.onset);
    }
  }
  if (clip.channels > 1) {
    for (INT c = 0; c < clip.channels; ++c) {
      for (INT i = 0; i < n; ++i) {
        if (events[i].merged) continue;
        for (INT j = i + 1; j < n; ++j) {
          WaveletEvent &a = events[i], &b = events[j];
          if (b.merged || b.channel == c) continue;
          if (std::llabs(LONGLONG(a.onset) - b.onset) < distance) {
            Merge(a, b);
            // The channel decides which samples are searched for a zero crossing, and the earlier
            // event's is kept. Onsets 1000 and 900 average to 950, still above 900, so b's channel
            // is taken.
            if (a.onset > b.onset) a.channel = b.channel;
          }
        }
      }
    }
  }

  const INT w13 = std::min(MulDiv(iRate, 13, 1000), frames);
  for (INT i = 0; i < n; ++i) {
    const WaveletEvent& e = events[i];
    if (e.merged) continue;
    LONGLONG pos = e.onset;
    // Searches outwards, trying the pair after the onset before the one preceding it. A zero
    // sample counts as a crossing, so an onset in digital silence stays put; with no crossing in
    // range it also stays.
    for (INT k = 0; k < w13; ++k) {
      const LONGLONG o = e.onset;
      if (Crossing(clip.Raw(o + k, e.channel), clip.Raw(o + k + 1, e.channel))) {
        pos = o + k;
        break;
      }
      if (Crossing(clip.Raw(o - k - 1, e.channel), clip.Raw(o - k, e.channel))) {
        pos = o - k - 1;
        break;
      }
    }
    // A crossing found just before frame 0 wraps to the clip's end: -1 becomes frames - 1.
    pos = ((pos % frames) + frames) % frames;
    bool added = false;
    for (INT j = 0; j < hits->itemCount && !added; ++j) {
      auto* t = Item<tQKLOOPTRANSIENT>(hits, j);
      // Onsets snapped to the same frame add their strengths instead of repeating it. This also
      // covers entries already in the list on entry, as nothing here clears it.
      if (t->frame == pos) {
        t->value += e.strength;
        added = true;
      }
    }
    if (added) continue;
    const tQKLOOPTRANSIENT t{pos, e.strength, 0};
    hr = QkList_InsertList(hits, -1, &t, 1);
    if (FAILED(hr)) return hr;
  }
  if (hits->itemCount > 1) hr = QkList_Sort(hits, 0, CompareTransients);
  return hr;
}

}  // namespace qk::loops

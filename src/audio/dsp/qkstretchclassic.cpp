// The classic time-stretch engine: overlap-add of segments.
//
// The engine keeps a window of L input frames. For each segment it searches the shift d (0 .. the
// search range, every k-th) at which the window best continues the output already built, adds
// window frames d .. d + S + F - 1 (faded in over F frames, faded out over F frames after S) onto
// the output, emits S frames, then moves the window on by a hop of about S / stretch frames. A
// shift is taken at once when its score passes the acceptance threshold (A times the energy of
// the output compared); otherwise the best score wins.
//
// 8- and 16-bit PCM and 32-bit float run in single precision; 32-bit PCM and 64-bit samples in
// double, where the compared region is always the first N output frames and the hop keeps its
// first value. When the upstream has nothing more to give (it delivers no frame of a request), the
// engine drains: it completes its window with silence until its output reaches the input taken
// times the stretch, so that the end of a source is heard too. Any channel count up to QKTIMESTRETCH_MAX_CHANNELS: the search looks at the first
// channel (mono) or the first two; the overlap-add covers every channel.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "audio/dsp/qktimestretch.h"
#include "audio/dsp/qkwholeformat.h"
#include "base/qkmemory.h"

namespace {

struct ClassicMode {
  int32_t W, M, K, X, G;
};

// W: window in units of 2 ms; M: search range (ms); K: search step; X: crossfade (ms); G: 100 x
// the acceptance factor.
constexpr ClassicMode kClassicModes[QKTIMESTRETCH_CLASSIC_MODES] = {
    {300, 15, 2, 15, 2500}, {275, 22, 2, 20, 10000}, {150, 15, 2, 15, 1500}, {220, 15, 4, 15, 1500},
    {190, 15, 2, 15, 1500}, {150, 15, 3, 10, 1000},  {90, 15, 2, 30, 2500},  {78, 12, 2, 10, 2000},
    {80, 12, 4, 10, 2000},  {150, 25, 2, 30, 2500},  {130, 25, 3, 30, 2500}, {110, 25, 2, 30, 2500},
    {75, 10, 2, 10, 1000},  {90, 15, 2, 12, 2000},   {85, 15, 4, 12, 2000},  {95, 15, 8, 12, 2000},
    {50, 5, 2, 3, 1000},    {70, 9, 2, 8, 2000},     {50, 7, 2, 8, 1000},
};

enum SampleKind { kNone = 0, kU8 = 1, kS16 = 2, kS32 = 3, kF32 = 4, kF64 = 5 };

// Rounds to nearest, ties to even (the default rounding mode), after clamping to lo .. hi.
inline double ClampRound(double v, double lo, double hi) { return std::nearbyint(std::clamp(v, lo, hi)); }

template <class T>
void ReadSamples(int kind, const void* src, size_t first, size_t count, T* dst) {
  switch (kind) {
    case kU8: {
      const auto* s = static_cast<const uint8_t*>(src) + first;
      for (size_t i = 0; i < count; ++i) dst[i] = T(float(int8_t(s[i] ^ 0x80)) * (1.0f / 128));
      break;
    }
    case kS16: {
      const auto* s = static_cast<const int16_t*>(src) + first;
      for (size_t i = 0; i < count; ++i) dst[i] = T(float(s[i]) * (1.0f / 32768));
      break;
    }
    case kS32: {
      const auto* s = static_cast<const int32_t*>(src) + first;
      for (size_t i = 0; i < count; ++i) dst[i] = T(double(s[i]) * (1.0 / 2147483648.0));
      break;
    }
    case kF32: {
      const auto* s = static_cast<const float*>(src) + first;
      for (size_t i = 0; i < count; ++i) dst[i] = T(s[i]);
      break;
    }
    case kF64: {
      const auto* s = static_cast<const double*>(src) + first;
      for (size_t i = 0; i < count; ++i) dst[i] = T(s[i]);
      break;
    }
  }
}

template <class T>
void WriteSamples(int kind, const T* src, size_t count, void* dst, size_t first) {
  switch (kind) {
    case kU8: {
      auto* d = static_cast<uint8_t*>(dst) + first;
      for (size_t i = 0; i < count; ++i)
        d[i] = uint8_t(int8_t(ClampRound(double(src[i]) * 128, -128, 127))) ^ 0x80;
      break;
    }
    case kS16: {
      auto* d = static_cast<int16_t*>(dst) + first;
      for (size_t i = 0; i < count; ++i) d[i] = int16_t(ClampRound(double(src[i]) * 32768, -32768, 32767));
      break;
    }
    case kS32: {
      auto* d = static_cast<int32_t*>(dst) + first;
      for (size_t i = 0; i < count; ++i)
        d[i] = int32_t(ClampRound(double(src[i]) * 2147483648.0, -2147483648.0, 2147483647.0));
      break;
    }
    case kF32: {
      auto* d = static_cast<float*>(dst) + first;
      for (size_t i = 0; i < count; ++i) d[i] = float(src[i]);
      break;
    }
    case kF64: {
      auto* d = static_cast<double*>(dst) + first;
      for (size_t i = 0; i < count; ++i) d[i] = double(src[i]);
      break;
    }
  }
}

}  // namespace

// The segment loop in the working precision T; the worker's state is read and written in place.
struct CQkClassicTimeStretchWorker::Engine {
  template <class T>
  static int32_t Search(const CQkClassicTimeStretchWorker& w, const T* out, const T* win, int ch);
  template <class T>
  static void Segments(CQkClassicTimeStretchWorker& w, const void* src, int32_t offered, void* dst, int32_t wanted,
                  int32_t* taken, int32_t* produced);
};

template <class T>
int32_t CQkClassicTimeStretchWorker::Engine::Search(const CQkClassicTimeStretchWorker& w, const T* out,
                                                    const T* win, int ch) {
  const int32_t k = w.m_k;
  if constexpr (std::is_same_v<T, double>) {
    // double precision: output frames 0 .. N - 1, shifts 0 .. N - 1, every sum in double
    const int32_t n = w.m_N;
    const int lanes = ch == 1 ? 1 : 2;
    double e[2] = {0, 0};
    for (int32_t j = 0; j < n; j += k)
      for (int c = 0; c < lanes; ++c) e[c] += double(out[size_t(j) * ch + c]) * double(out[size_t(j) * ch + c]);
    const double t[2] = {e[0] * w.m_A, e[1] * w.m_A};
    int32_t best = 0;
    double bestScore = 0;
    for (int32_t d = 0; d < n; d += k) {
      double s[2] = {0, 0};
      for (int32_t j = 0; j < n; j += k)
        for (int c = 0; c < lanes; ++c) {
          const double v = double(out[size_t(j) * ch + c]) + double(win[size_t(d + j) * ch + c]);
          s[c] += v * v;
        }
      if (s[0] > t[0] && (lanes == 1 || s[1] > t[1])) return d;
      const double score = s[0] + (lanes == 2 ? s[1] : 0);
      if (score > bestScore) bestScore = score, best = d;
    }
    return best;
  }
  // single precision: the search fraction sets how much of the output is compared
  const float f = w.m_search;
  const int32_t c0 = int32_t((1.0f - f) * 0.5f) * w.m_N;
  const int32_t n = int32_t(float(w.m_N) * f);
  if (ch == 1) {
    double e = 0;
    for (int32_t j = 0; j < n; j += k) {
      const float o = float(out[c0 + j]);
      e += double(o * o);
    }
    const double t = e * double(w.m_A);
    int32_t best = 0;
    double bestScore = 0;
    for (int32_t d = 0; d < n; d += k) {
      double s = 0;
      for (int32_t j = 0; j < n; j += k) {
        const float v = float(out[c0 + j]) + float(win[c0 + d + j]);
        s += double(v * v);
      }
      if (s > t) return d;
      if (s > bestScore) bestScore = s, best = d;
    }
    return best;
  }
  float el = 0, er = 0;
  for (int32_t j = 0; j < n; j += k) {
    const float l = float(out[size_t(c0 + j) * ch]), r = float(out[size_t(c0 + j) * ch + 1]);
    el += l * l;
    er += r * r;
  }
  const float tl = el * w.m_A, tr = er * w.m_A;
  int32_t best = 0;
  float bestScore = 0;
  for (int32_t d = 0; d < w.m_N; d += k) {
    float sl = 0, sr = 0;
    for (int32_t j = 0; j < n; j += k) {
      const size_t o = size_t(c0 + j) * ch, i = size_t(c0 + d + j) * ch;
      const float l = float(out[o]) + float(win[i]), r = float(out[o + 1]) + float(win[i + 1]);
      sl += l * l;
      sr += r * r;
    }
    if (sl > tl && sr > tr) return d;
    if (sl + sr > bestScore) bestScore = sl + sr, best = d;
  }
  return best;
}

template <class T>
void CQkClassicTimeStretchWorker::Engine::Segments(CQkClassicTimeStretchWorker& w, const void* src, int32_t offered,
                                              void* dst, int32_t wanted, int32_t* taken, int32_t* produced) {
  const int ch = w.m_format.nChannels;
  T* win = static_cast<T*>(w.m_window);
  T* out = static_cast<T*>(w.m_out);
  const T* wf = static_cast<const T*>(w.m_wfunc);
  const int32_t L = w.m_L, S = w.m_S, F = w.m_F;
  int32_t took = 0, made = 0;
  if (w.m_draining) {  // no more than the input taken calls for
    const int64_t owed = std::max<int64_t>(0, std::llround(double(w.m_taken) * w.m_stretch) - w.m_made);
    wanted = int32_t(std::min<int64_t>(wanted, owed));
  }
  for (;;) {
    if (w.m_emitting) {
      if (w.m_segLength > 0) {
        const int32_t n = std::min(wanted - made, w.m_segLength - w.m_segPos);
        if (dst && n > 0) WriteSamples(w.m_kind, out + size_t(w.m_segPos) * ch, size_t(n) * ch, dst, size_t(made) * ch);
        made += n;
        w.m_segPos += n;
      }
      if (w.m_segPos < w.m_segLength) break;  // the destination is full
      // segment done: the window moves on by the hop, the faded tail goes to the output's start
      w.m_segPos = 0;
      w.m_fill = L - w.m_h;
      std::memmove(win, win + size_t(w.m_h) * ch, size_t(L - w.m_h) * ch * sizeof(T));
      std::memmove(out, out + size_t(S) * ch, size_t(F) * ch * sizeof(T));
      std::memset(static_cast<void*>(out + size_t(F) * ch), 0, size_t(L - F) * ch * sizeof(T));
      w.m_emitting = false;
    }
    if (src && offered > took) {
      const int32_t n = std::min(offered - took, L - w.m_fill);
      ReadSamples(w.m_kind, src, size_t(took) * ch, size_t(n) * ch, win + size_t(w.m_fill) * ch);
      took += n;
      w.m_fill += n;
    }
    if (w.m_fill < L && w.m_draining && made < wanted) {  // the end of the stream: silence after it
      std::memset(static_cast<void*>(win + size_t(w.m_fill) * ch), 0, size_t(L - w.m_fill) * ch * sizeof(T));
      w.m_fill = L;
    }
    if (w.m_fill < L) break;  // the source is exhausted
    const int32_t p = Search<T>(w, out, win, ch);
    const T* seg = win + size_t(p) * ch;
    if (w.m_firstSegment) {
      std::memcpy(out, seg, size_t(F) * ch * sizeof(T));
      w.m_firstSegment = false;
    } else {
      for (int32_t i = 0; i < F; ++i)
        for (int c = 0; c < ch; ++c) out[size_t(i) * ch + c] += wf[i] * seg[size_t(i) * ch + c];
    }
    for (int32_t i = F; i < S + F; ++i)
      for (int c = 0; c < ch; ++c) out[size_t(i) * ch + c] += wf[i] * seg[size_t(i) * ch + c];
    w.m_advanced += w.m_h;
    w.m_segments += 1;
    w.m_h = w.NextHop(w.m_segments, w.m_advanced);
    w.m_emitting = true;
  }
  *taken = took;
  *produced = made;
  w.m_taken += took;
  w.m_made += made;
}

CQkClassicTimeStretchWorker::CQkClassicTimeStretchWorker() = default;

CQkClassicTimeStretchWorker::~CQkClassicTimeStretchWorker() { FreeBuffers(); }

void CQkClassicTimeStretchWorker::FreeBuffers() {
  for (void** p : {&m_window, &m_out, &m_wfunc}) {
    qk::KernelFree(*p);
    *p = nullptr;
  }
}

// The hop after segmentsDone segments, of which advanced input frames were applied: it keeps the
// input advance at segmentsDone x H rounded (in double precision the first hop throughout).
int32_t CQkClassicTimeStretchWorker::NextHop(uint32_t segmentsDone, int64_t advanced) const {
  if (m_double && segmentsDone > 0) return m_h;
  const double h = std::trunc((double(segmentsDone) + 1) * m_H - double(advanced) + 0.5);
  return int32_t(std::clamp(h, 1.0, double(m_L)));
}

HRESULT CQkClassicTimeStretchWorker::Init(const WAVEFORMATEX* format, double stretch, double, double, int32_t,
                                          int32_t mode, float searchFraction) {
  m_ready = false;
  if (!format) return E_POINTER;
  // The samples as the whole record names them (an extensible record by its sub-format): 8-, 16-
  // and 32-bit PCM, 32- and 64-bit float; every other layout is refused.
  int kind = kNone;
  switch (qk::dsp::WholeSampleType(format)) {
    case QKSAMPLETYPE_U8: kind = kU8; break;
    case QKSAMPLETYPE_S16: kind = kS16; break;
    case QKSAMPLETYPE_S32: kind = kS32; break;
    case QKSAMPLETYPE_F32: kind = kF32; break;
    case QKSAMPLETYPE_F64: kind = kF64; break;
    default: break;
  }
  if (kind == kNone) return E_FAIL;
  if (format->nChannels < 1 || format->nChannels > QKTIMESTRETCH_MAX_CHANNELS || format->nSamplesPerSec < 1 ||
      format->nSamplesPerSec > QKTIMESTRETCH_MAX_RATE || !std::isfinite(stretch) || stretch <= 0 || mode < 0 ||
      mode >= QKTIMESTRETCH_CLASSIC_MODES)
    return E_INVALIDARG;
  // the segment must hold at least one frame
  if (int64_t(kClassicModes[mode].W) * format->nSamplesPerSec / 500 < 4) return E_INVALIDARG;
  KeepWaveFormat(format, stretch);
  m_kind = kind;
  m_double = kind == kS32 || kind == kF64;
  m_mode = mode;
  // a fraction outside 0 .. 1 would compare a negative count or past the search range
  m_search = std::isnan(searchFraction) ? 0.0f : std::clamp(searchFraction, 0.0f, 1.0f);
  m_runState = 0;
  HRESULT hr = Reset();
  m_ready = SUCCEEDED(hr);
  return hr;
}

HRESULT CQkClassicTimeStretchWorker::Reset() {
  const ClassicMode& row = kClassicModes[m_mode];
  const int64_t R = m_format.nSamplesPerSec;
  m_L = int32_t(row.W * R / 500);
  m_S = m_L / 4;
  m_F = int32_t(std::min<int64_t>(row.X * R / 1000, m_S - 1));
  m_N = int32_t(std::min<int64_t>(row.M * R / 1000, m_S - m_F));
  m_k = R < 32000 ? std::max<int32_t>(1, int32_t(R * row.K / 44100)) : row.K;
  m_A = float(row.G) / 100.0f;

  FreeBuffers();
  const size_t unit = m_double ? sizeof(double) : sizeof(float);
  const size_t frames = size_t(m_L) * m_format.nChannels;
  m_window = qk::KernelAlloc(frames * unit);
  m_out = qk::KernelAlloc(frames * unit);
  m_wfunc = qk::KernelAlloc(size_t(m_L) * unit);
  if (!m_window || !m_out || !m_wfunc) {
    FreeBuffers();
    return E_OUTOFMEMORY;
  }
  // all ones; a fade in over the first F values and out over S + 1 .. S + F; zero after S + F
  for (int32_t i = 0; i < m_L; ++i) {
    double v = 1.0;
    if (m_F > 1) {
      if (i < m_F) v = double(i) / m_F;
      else if (i > m_S && i <= m_S + m_F) v = double(m_S + m_F - i) / m_F;
      else if (i > m_S + m_F) v = 0.0;
    }
    if (m_double) static_cast<double*>(m_wfunc)[i] = v;
    else static_cast<float*>(m_wfunc)[i] = float(v);
  }
  m_H = std::clamp(double(m_S) / m_stretch, 1.0, double(m_L));
  m_h = int32_t(std::clamp(std::trunc(double(m_S) / m_stretch + 0.5), 1.0, double(m_L)));
  m_segments = 0;
  m_advanced = 0;
  m_emitting = false;
  m_fill = 0;
  m_segPos = 0;
  m_segLength = m_S;
  m_firstSegment = true;
  m_draining = false;
  m_taken = 0;
  m_made = 0;
  // Nothing here draws random numbers: the engine is deterministic for the same input.
  m_hasRun = false;
  return S_OK;
}

// Input frames that the segment loop will take to produce frames output frames from its present
// state: what gathering needs for each segment that the request reaches.
int32_t CQkClassicTimeStretchWorker::InputFor(int32_t frames) const {
  if (m_draining) return 0;
  int64_t need = 0;
  int64_t made = 0;
  bool emitting = m_emitting;
  int32_t fill = m_fill, segPos = m_segPos, h = m_h;
  uint32_t segments = m_segments;
  int64_t advanced = m_advanced;
  while (made < frames) {
    if (emitting) {
      const int64_t n = std::min<int64_t>(frames - made, m_segLength - segPos);
      made += n;
      segPos += int32_t(n);
      if (segPos < m_segLength || made >= frames) break;  // full: the next gather comes later
      segPos = 0;
      fill = m_L - h;
      emitting = false;
    }
    need += m_L - fill;
    if (need > INT32_MAX) return INT32_MAX;
    fill = m_L;
    advanced += h;
    segments += 1;
    h = NextHop(segments, advanced);
    emitting = true;
  }
  return int32_t(need);
}

int32_t CQkClassicTimeStretchWorker::GetInputSize(CQkDataConverterInstance* instance, int32_t frames) {
  const int64_t own = int64_t(m_format.nBlockAlign) * std::max(frames, 0);
  int64_t answer = own;
  if (upstream && m_ready && frames > 0) {
    // a fresh stream: a whole window, then a hop for every further segment the request reaches
    int64_t more = 0;
    if (frames > m_S) {
      const int64_t segs = frames / m_S + 1;
      more = m_double ? (segs - 1) * m_h
                      : int64_t(std::trunc(double(segs) * m_H - m_h + 0.5));
    }
    const int64_t in = std::min<int64_t>(m_L + more, INT32_MAX);
    answer = std::max<int64_t>(own, upstream->GetInputSize(instance, int32_t(in)));
  }
  return int32_t(std::min<int64_t>(answer, INT32_MAX));
}

HRESULT CQkClassicTimeStretchWorker::Process(CQkDataConverterInstance* instance, int64_t position, uint32_t context1,
                                             int32_t frames, uint32_t context2, uint32_t* produced,
                                             tQKCONVERTEROUTPUT** record) {
  if (produced) *produced = 0;
  if (!m_ready) return E_UNEXPECTED;
  if (position != m_lastOutput) {
    m_lastOutput = position;
    m_runState = 0;
    m_upstreamPos = int64_t(std::trunc(double(position) / m_stretch));
  }
  if (m_runState == 0 && m_hasRun) {
    HRESULT hr = Reset();
    if (FAILED(hr)) {
      m_ready = false;
      return hr;
    }
  }
  const int32_t need = upstream ? InputFor(frames) : 0;
  HRESULT hr = CheckInstance(instance, frames, m_format.nBlockAlign, need > 0);
  if (FAILED(hr)) return hr;
  int32_t delivered = 0;
  const void* source = nullptr;
  tQKCONVERTEROUTPUT* upRecord = nullptr;
  hr = PullUpstream(instance, context1, need, context2, &delivered, &source, &upRecord);
  if (FAILED(hr)) return hr;
  if (ChooseOutputBuffer(instance, upRecord) < 0) return E_UNEXPECTED;
  if (need > 0 && delivered == 0 && m_taken > 0) m_draining = true;
  m_hasRun = true;
  int32_t taken = 0, made = 0;
  if (m_double)
    Engine::Segments<double>(*this, source, delivered, output.buffer, frames, &taken, &made);
  else
    Engine::Segments<float>(*this, source, delivered, output.buffer, frames, &taken, &made);
  m_lastOutput += made;
  m_runState = 1;
  if (produced) *produced = uint32_t(made);
  if (record) *record = &output;
  return S_OK;
}

// The second-generation converter: open and reset (exact ratios, working types and conversions,
// the anti-alias filter, the histories), the processing of one block, the frame counting and the
// positions.
#include "audio/dsp/qkresample2.h"

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>

#include "audio/dsp/qkresample2_kernels.h"
#include "base/qkcpu.h"
#include "image/core/geometry/qkratapprox.h"

namespace {

constexpr int kHistory = 4;
constexpr int kOpenBound = 1048576, kResetBound = 22;

bool Ratio2Allowed(double ratio) {
  return std::isfinite(ratio) && ratio >= 1.0 / QKRESAMPLE2_MAX_RATIO && ratio <= QKRESAMPLE2_MAX_RATIO;
}

bool OpenType(uint32_t t) {
  switch (t) {
    case 16: case 17: case 18: case 19: case 32: case 33: case 48: case 49: case 64: case 65: case 66:
      return true;
    default:
      return false;
  }
}

bool ResetType(uint32_t t) { return t == 16 || t == 17 || t == 18 || t == 19 || t == 32 || t == 33 || t == 48; }

bool FloatWork(uint32_t t) { return t == QKSAMPLETYPE_F32 || t == QKSAMPLETYPE_F64; }

// The ratio as a fraction of two common rates, or of terms up to bound, when one equals it.
void ExactRatio(tQKRESAMPLE2INSTANCE* r, double ratio, int bound) {
  int num = 0, den = 0;
  double err = 1.0;
  if (QkRatApprox(ratio, bound, 1, &num, &den, &err) == 1 && std::fabs(err) < 1e-20 && num > 0 && den > 0) {
    r->srcCount = den;
    r->dstCount = num;
    r->exact = 1;
    r->ratio = static_cast<double>(num) / den;
  } else {
    r->srcCount = r->dstCount = -1;
    r->exact = 0;
    r->ratio = ratio;
  }
  r->step = 1.0 / r->ratio;
}

struct WorkChoice {
  uint32_t type;
  QkAudioCopyFn in, out;
};

// Integers run through linear interpolation as they are; every other method, and any requested
// filter, runs on a float (double for 32-bit integers) copy.
HRESULT ChooseWork(uint32_t type, uint32_t method, uint32_t filterBits, double ratio, WorkChoice* w) {
  const bool filter = filterBits != 0;
  *w = {type, nullptr, nullptr};
  if (FloatWork(type)) {
    if (filter && ratio < 1.0) {
      w->in = QkAudio_GetCopyFunction2(static_cast<QKSAMPLETYPE>(type), static_cast<QKSAMPLETYPE>(type));
      if (!w->in) return E_NOTIMPL;
    }
    return S_OK;
  }
  if (method == QKRESAMPLE2_LINEAR && !filter) return S_OK;
  w->type = type == QKSAMPLETYPE_S32 || type == QKSAMPLETYPE_S32BE ? QKSAMPLETYPE_F64 : QKSAMPLETYPE_F32;
  w->in = QkAudio_GetCopyFunction2(static_cast<QKSAMPLETYPE>(w->type), static_cast<QKSAMPLETYPE>(type));
  w->out = QkAudio_GetCopyFunction2(static_cast<QKSAMPLETYPE>(type), static_cast<QKSAMPLETYPE>(w->type));
  return w->in && w->out ? S_OK : E_NOTIMPL;
}

uint32_t FrameBytes(uint32_t type, int32_t channels) {
  return QkAudio_BytesFromSampleType(static_cast<QKSAMPLETYPE>(type)) * static_cast<uint32_t>(channels);
}

void SetupFilter(tQKRESAMPLE2INSTANCE* r) {
  if (!r->filter) r->filter = new (std::nothrow) CQkIIR();  // without it: no filter, nothing reported
  if (!r->filter) return;
  const uint32_t order = r->filterBits == 0x10 ? 4 : r->filterBits == 0x20 ? 8 : r->filterBits == 0x40 ? 11 : 0;
  if (!order) {
    delete r->filter;
    r->filter = nullptr;
    return;
  }
  const double cutoff = 0.95 * (r->ratio < 1.0 ? 0.5 * r->ratio : 0.5 / r->ratio);
  r->filter->Design(QKIIR_LOWPASS, QKIIR_BUTTERWORTH, order, cutoff, 1.0, 0.0, static_cast<uint32_t>(r->channels),
                    r->noSimd ? QKIIR_FLAG_NO_SIMD : 0);
}

// The filter runs only with a design and on float or double working data.
bool Filter2On(const tQKRESAMPLE2INSTANCE* r) {
  return r->filterBits != 0 && r->filter && r->filter->getNumBiquads() > 0 && FloatWork(r->workType);
}

// A block of channels x width zero-filled doubles with a row pointer per channel; the rows of old
// (oldChannels of them) are copied in.
bool MakeRows(int32_t channels, int width, double* const* old, int32_t oldChannels, double** block, double*** rows) {
  *block = static_cast<double*>(std::calloc(static_cast<size_t>(channels) * width, sizeof(double)));
  *rows = static_cast<double**>(std::calloc(static_cast<size_t>(channels), sizeof(double*)));
  if (!*block || !*rows) {
    std::free(*block);
    std::free(*rows);
    *block = nullptr;
    *rows = nullptr;
    return false;
  }
  for (int32_t c = 0; c < channels; ++c) {
    (*rows)[c] = *block + static_cast<size_t>(c) * width;
    if (old && c < oldChannels) std::memcpy((*rows)[c], old[c], width * sizeof(double));
  }
  return true;
}

struct Histories {
  double* history = nullptr;
  double** historyRows = nullptr;
  double* sinc = nullptr;
  double** sincRows = nullptr;
  double* sums = nullptr;
  void Free() {
    std::free(history);
    std::free(historyRows);
    std::free(sinc);
    std::free(sincRows);
    std::free(sums);
    *this = {};
  }
};

// New histories for channels (the short one always, the sinc one when wanted), with the rows of
// r's copied in; false (nothing allocated) without memory.
bool MakeHistories(const tQKRESAMPLE2INSTANCE* r, int32_t channels, bool sinc, Histories* h) {
  const int32_t old = r->allocChannels;
  bool ok = MakeRows(channels, kHistory, r->historyRows, old, &h->history, &h->historyRows);
  if (ok && sinc) ok = MakeRows(channels, 2 * QKRESAMPLE2_TAPS, r->sincRows, old, &h->sinc, &h->sincRows);
  if (ok) ok = (h->sums = static_cast<double*>(std::calloc(static_cast<size_t>(channels), sizeof(double)))) != nullptr;
  if (!ok) h->Free();
  return ok;
}

void InstallHistories(tQKRESAMPLE2INSTANCE* r, Histories* h, int32_t channels) {
  Histories old;
  old.history = r->history;
  old.historyRows = r->historyRows;
  old.sinc = h->sinc ? r->sincHistory : nullptr;
  old.sincRows = h->sinc ? r->sincRows : nullptr;
  old.sums = r->sums;
  old.Free();
  r->history = h->history;
  r->historyRows = h->historyRows;
  if (h->sinc) {
    r->sincHistory = h->sinc;
    r->sincRows = h->sincRows;
  }
  r->sums = h->sums;
  r->allocChannels = channels;
  *h = {};
}

HRESULT GrowBuffer(void** buf, size_t* cap, size_t bytes) {
  if (bytes <= *cap) return S_OK;
  void* p = std::malloc(bytes);
  if (!p) return E_OUTOFMEMORY;  // the old buffer and capacity stay
  std::free(*buf);
  *buf = p;
  *cap = bytes;
  return S_OK;
}

bool WholeStep(const tQKRESAMPLE2INSTANCE* r) {
  const double s = r->step;
  return s < 2147483648.0 && static_cast<double>(static_cast<int32_t>(s)) == s;
}

uint32_t MethodFor(const tQKRESAMPLE2INSTANCE* r) {
  return r->ratio < 1.0 && WholeStep(r) ? QKRESAMPLE2_LINEAR : r->method;
}

uint32_t Saturate(double v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

uint32_t SrcFromDst(const tQKRESAMPLE2INSTANCE* r, uint32_t n, uint32_t method) {
  if (n == 0) return 0;
  const int64_t k = static_cast<int64_t>(n) - 1;
  const bool exact = r->exact != 0;
  const int64_t v = exact ? k * r->srcCount + r->exactPhase : 0;
  const int64_t dc = r->dstCount;
  if (method != QKRESAMPLE2_LINEAR && method != QKRESAMPLE2_BSPLINE && method != QKRESAMPLE2_SINC) return 0;
  const bool ring = method != QKRESAMPLE2_LINEAR;
  const double base = !ring ? 0 : r->firstBlock ? (method == QKRESAMPLE2_BSPLINE ? 3 : QKRESAMPLE2_TAPS / 2 + 1)
                                                : r->pendingLoads;
  if (exact) {
    if (ring) return Saturate(base + static_cast<double>(v / dc));
    return Saturate(static_cast<double>(v / dc + 1 + (v % dc != 0 ? 1 : 0)));
  }
  // The kernels' own positions: the frames they read or load for outputs 0 .. k.
  qk::dsp::PositionTrack t = ring && r->firstBlock ? qk::dsp::PositionTrack::Fresh(0, r->step)
                                                   : qkresample2::InexactTrackOf(r);
  if (method == QKRESAMPLE2_LINEAR) {
    t.Skip(k);
    const double x = t.At(), bx = qkresample2::BiasedFloor(x), i = bx - t.origin;
    if (i < 0) return 1;
    return Saturate(i + (x == bx ? 1 : 2));
  }
  if (method == QKRESAMPLE2_BSPLINE) {
    const double first = qkresample2::BiasedFloor(t.At());
    t.Skip(k);
    return Saturate(base + qkresample2::BiasedFloor(t.At()) - first);
  }
  // The sinc kernel loads up to the frame under each output, from where it stands.
  double loaded = (r->firstBlock ? -(QKRESAMPLE2_TAPS / 2 + 1.0) : r->loadedPos) + t.origin + base, total = base;
  for (int64_t j = 0; j < k && total < 4294967295.0; ++j) {
    t.Next();
    const double more = qkresample2::BiasedFloor(t.At() - loaded);
    total += more;
    loaded += more;
  }
  return Saturate(total);
}

// The source frames a reduction's call takes for n outputs: the count above, except that an exact
// linear output lying before the block's first frame takes that frame alone (the count above asks
// one more, and a source filter must not run over a frame that comes again in the next call).
uint32_t SrcTaken(const tQKRESAMPLE2INSTANCE* r, uint32_t n, uint32_t method) {
  if (n > 0 && method == QKRESAMPLE2_LINEAR && r->exact &&
      (static_cast<int64_t>(n) - 1) * r->srcCount + r->exactPhase < 0)
    return 1;
  return SrcFromDst(r, n, method);
}

// The exact phase counts in 1/dstCount of a source frame: new terms of an exact ratio take it
// over in their own unit, so that the next output stays where it was.
int32_t RescaledPhase(int32_t phase, int32_t oldCount, int32_t newCount) {
  if (oldCount <= 0 || newCount <= 0 || oldCount == newCount) return phase;
  const double v = std::floor(static_cast<double>(phase) * newCount / oldCount);
  return static_cast<int32_t>(std::clamp(v, -1073741824.0, 1073741824.0));
}

void FreeAll(tQKRESAMPLE2INSTANCE* r) {
  delete r->filter;
  std::free(r->inBuffer);
  std::free(r->outBuffer);
  std::free(r->history);
  std::free(r->historyRows);
  std::free(r->sincHistory);
  std::free(r->sincRows);
  std::free(r->sincTable);
  std::free(r->phaseWeights);
  std::free(r->phaseReady);
  std::free(r->sums);
  std::free(r);
}

HRESULT OpenCore(tQKRESAMPLE2INSTANCE** handle, uint32_t type, int32_t channels, double ratio, uint32_t mode) {
  if (!handle) return E_POINTER;
  *handle = nullptr;
  if (channels < 1 || channels > QKRESAMPLE2_MAX_CHANNELS || !Ratio2Allowed(ratio) || !OpenType(type))
    return E_INVALIDARG;
  auto* r = static_cast<tQKRESAMPLE2INSTANCE*>(std::calloc(1, sizeof(tQKRESAMPLE2INSTANCE)));
  if (!r) return E_OUTOFMEMORY;
  r->sampleType = type;
  r->channels = channels;
  r->method = mode & QKRESAMPLE2_METHOD_MASK;
  r->filterBits = mode & QKRESAMPLE2_FILTER_MASK;
  r->noSimd = mode & QKRESAMPLE2_NO_SIMD;
  ExactRatio(r, ratio, kOpenBound);
  r->firstBlock = 1;
  r->historyLength = kHistory;
  WorkChoice w;
  HRESULT hr = ChooseWork(type, r->method, r->filterBits, r->ratio, &w);
  if (FAILED(hr)) {
    FreeAll(r);
    return hr;
  }
  r->workType = w.type;
  r->inConvert = w.in;
  r->outConvert = w.out;
  SetupFilter(r);
  Histories h;
  const bool sinc = r->method == QKRESAMPLE2_SINC;
  if (!MakeHistories(r, channels, sinc, &h) || (sinc && FAILED(qkresample2::BuildSincTable(r)))) {
    h.Free();
    FreeAll(r);
    return E_OUTOFMEMORY;
  }
  InstallHistories(r, &h, channels);
  if (sinc) r->taps = QKRESAMPLE2_TAPS;
  r->workFrameBytes = FrameBytes(r->workType, channels);
  *handle = r;
  return S_OK;
}

}  // namespace

QK_API HRESULT QkAudio_Resample2OpenEx(tQKRESAMPLE2INSTANCE** handle, uint32_t sampleType, int32_t channels,
                                        double ratio, uint32_t mode) {
  return OpenCore(handle, sampleType, channels, ratio, mode);
}

QK_API HRESULT QkAudio_Resample2Open(tQKRESAMPLE2INSTANCE** handle, uint32_t sampleType, int32_t channels,
                                      int32_t srcRate, int32_t dstRate, uint32_t mode) {
  if (handle) *handle = nullptr;
  if (srcRate < 1 || dstRate < 1 || srcRate > QKRESAMPLE2_MAX_RATE || dstRate > QKRESAMPLE2_MAX_RATE)
    return handle ? E_INVALIDARG : E_POINTER;
  const double ratio = static_cast<double>(dstRate) / static_cast<double>(srcRate);
  const HRESULT hr = OpenCore(handle, sampleType, channels, ratio, mode);
  if (FAILED(hr)) return hr;
  tQKRESAMPLE2INSTANCE* r = *handle;
  r->srcCount = srcRate;
  r->dstCount = dstRate;
  r->exact = 1;
  r->ratio = ratio;
  r->step = 1.0 / ratio;
  return S_OK;
}

QK_API HRESULT QkAudio_Resample2ResetEx(tQKRESAMPLE2INSTANCE* r, uint32_t sampleType, int32_t channels,
                                         double ratio, uint32_t mode, int32_t flush) {
  if (!r) return E_POINTER;
  // Everything that can fail is checked or allocated before anything changes.
  if (sampleType != 0 && !ResetType(sampleType)) return E_INVALIDARG;
  const bool newRatio = ratio > 0.0 && ratio != r->ratio;
  if (newRatio && !Ratio2Allowed(ratio)) return E_INVALIDARG;
  if (channels > QKRESAMPLE2_MAX_CHANNELS) return E_INVALIDARG;
  const uint32_t method = mode ? (mode & QKRESAMPLE2_METHOD_MASK) : r->method;
  const bool filterChange = mode != 0 && (mode & QKRESAMPLE2_FILTER_MASK) != r->filterBits;
  const uint32_t filterBits = mode ? (mode & QKRESAMPLE2_FILTER_MASK) : r->filterBits;
  const bool sinc = method == QKRESAMPLE2_SINC;
  const bool grow = channels > r->allocChannels;
  const bool needSinc = sinc && !r->sincHistory;

  // The ratio the reset would store, for the working type's choice.
  tQKRESAMPLE2INSTANCE next = *r;
  if (newRatio) ExactRatio(&next, ratio, kResetBound);
  WorkChoice w{};
  if (sampleType != 0) {
    const HRESULT hr = ChooseWork(sampleType, method, filterBits, next.ratio, &w);
    if (FAILED(hr)) return hr;
  }
  Histories h;
  if (grow || needSinc) {
    const int32_t n = grow ? channels : r->allocChannels;
    if (!MakeHistories(r, n, sinc || r->sincHistory, &h)) return E_OUTOFMEMORY;
  }
  double* table = nullptr;
  double* weights = nullptr;
  uint8_t* ready = nullptr;
  if (sinc && !r->sincTable) {
    tQKRESAMPLE2INSTANCE t{};
    if (FAILED(qkresample2::BuildSincTable(&t))) {
      h.Free();
      return E_OUTOFMEMORY;
    }
    table = t.sincTable;
    weights = t.phaseWeights;
    ready = t.phaseReady;
    r->tableScale = t.tableScale;
  }

  CQkIIR saved(r->filter);
  // Another method starts its own ring afresh: the B-spline's ring of 4 and the windowed sinc's
  // ring of 25 share the ring position and load counts, which mean nothing to the other.
  if (method != r->method) r->firstBlock = 1;
  r->method = method;
  if (table) {
    r->sincTable = table;
    r->phaseWeights = weights;
    r->phaseReady = ready;
    r->phaseDst = 0;
  }
  if (sinc) r->taps = QKRESAMPLE2_TAPS;
  if (h.history) InstallHistories(r, &h, grow ? channels : r->allocChannels);
  if (newRatio) {
    if (r->exact && next.exact) r->exactPhase = RescaledPhase(r->exactPhase, r->dstCount, next.dstCount);
    r->srcCount = next.srcCount;
    r->dstCount = next.dstCount;
    r->exact = next.exact;
    r->ratio = next.ratio;
    r->step = next.step;
  }
  const bool channelChange = channels > 0 && channels != r->channels;
  if (channelChange) {
    r->channels = channels;
    r->workFrameBytes = FrameBytes(r->workType, channels);
  }
  if (mode) r->noSimd = mode & QKRESAMPLE2_NO_SIMD;
  if (newRatio || channelChange || filterChange) {
    r->filterBits = filterBits;
    SetupFilter(r);
    if (r->filter) r->filter->SetDelayElementsFrom(&saved);
  }
  if (sampleType != 0) {
    r->workType = w.type;
    r->inConvert = w.in;
    r->outConvert = w.out;
    r->workFrameBytes = FrameBytes(r->workType, r->channels);
    r->sampleType = sampleType;
  }
  if (flush) {
    for (int32_t c = 0; c < r->allocChannels; ++c) {
      std::memset(r->historyRows[c], 0, kHistory * sizeof(double));
      if (r->sincRows) std::memset(r->sincRows[c], 0, 2 * QKRESAMPLE2_TAPS * sizeof(double));
    }
    if (r->filter) r->filter->ResetAll();
    r->phase = 0.0;
    r->anchorStep = 0;  // the next block anchors the positions afresh
    r->exactPhase = 0;
    r->srcPos = r->dstPos = 0;
    r->firstBlock = 1;
  }
  return S_OK;
}

QK_API HRESULT QkAudio_Resample2Reset(tQKRESAMPLE2INSTANCE* r, uint32_t sampleType, int32_t channels,
                                       int32_t srcRate, int32_t dstRate, uint32_t mode, int32_t flush) {
  if (!r) return E_POINTER;
  const int32_t sr = srcRate ? srcRate : r->srcCount, dr = dstRate ? dstRate : r->dstCount;
  if (sr < 1 || dr < 1 || sr > QKRESAMPLE2_MAX_RATE || dr > QKRESAMPLE2_MAX_RATE) return E_INVALIDARG;
  const double ratio = static_cast<double>(dr) / static_cast<double>(sr);
  const bool wasExact = r->exact != 0;
  const int32_t oldCount = r->dstCount, oldPhase = r->exactPhase;
  const HRESULT hr = QkAudio_Resample2ResetEx(r, sampleType, channels, ratio, mode, flush);
  if (FAILED(hr)) return hr;
  if (wasExact && !flush) r->exactPhase = RescaledPhase(oldPhase, oldCount, dr);
  r->srcCount = sr;
  r->dstCount = dr;
  r->exact = 1;
  r->ratio = ratio;
  r->step = 1.0 / ratio;
  return S_OK;
}

QK_API void QkAudio_Resample2Close(tQKRESAMPLE2INSTANCE* r) {
  if (r) FreeAll(r);
}

QK_API HRESULT QkAudio_Resample2Process(tQKRESAMPLE2INSTANCE* r, void* dst, uint32_t dstFrames,
                                         uint32_t* produced, const void* src, uint32_t srcFrames,
                                         uint32_t* consumed) {
  if (produced) *produced = 0;
  if (consumed) *consumed = 0;
  if (!r || (dstFrames && !dst) || (srcFrames && !src)) return E_POINTER;
  const uint32_t D = dstFrames, S = srcFrames;
  uint32_t P = 0, C = 0;
  HRESULT hr = S_OK;
  if (r->ratio == 1.0) {
    // A copy; the same buffer holds its frames already.
    const uint32_t n = D < S ? D : S;
    if (n > 0 && dst != src) std::memmove(dst, src, static_cast<size_t>(n) * FrameBytes(r->sampleType, r->channels));
    P = C = n;
  } else {
    const uint32_t method = MethodFor(r);
    const uint32_t U = r->ratio < 1.0 ? std::min(S, SrcTaken(r, D, method)) : S;
    const bool srcFilter = r->ratio < 1.0 && Filter2On(r);
    // An increase in place, and a filter on the source, work on a copy of the source.
    if (((r->ratio > 1.0 && dst == src) || srcFilter) && !r->inConvert) {
      r->inConvert = QkAudio_GetCopyFunction2(static_cast<QKSAMPLETYPE>(r->sampleType),
                                              static_cast<QKSAMPLETYPE>(r->sampleType));
      r->workFrameBytes = FrameBytes(r->sampleType, r->channels);
    }
    // The sinc with the filter in its own loop, where there is one, else the filter and the kernel
    // one after the other.
    const qkresample2::Kernel filtered = Filter2On(r) ? qkresample2::PickFilteredSinc(r, method) : nullptr;
    const qkresample2::Kernel kernel =
        filtered ? filtered
                 : qkresample2::PickKernel(method, r->workType, r->channels,
                                           !r->noSimd && (QkGetCPUSupport(QKCPU_INSTRUCTION_SETS) & QKCPU_SSE2) != 0);
    const size_t samplesIn = static_cast<size_t>(U) * r->channels, samplesOut = static_cast<size_t>(D) * r->channels;
    if (!kernel) {
      hr = E_NOTIMPL;
    } else if (samplesIn > 0x7FFFFFFF || samplesOut > 0x7FFFFFFF) {
      hr = E_INVALIDARG;  // beyond what a conversion call counts
    } else if (!r->inConvert && (srcFilter || (r->ratio > 1.0 && dst == src))) {
      hr = E_NOTIMPL;  // no copy of the source to work on
    } else {
      const void* ks = src;
      void* kd = dst;
      if (r->inConvert && U > 0) {
        hr = GrowBuffer(&r->inBuffer, &r->inCapacity, static_cast<size_t>(r->workFrameBytes) * U);
        if (SUCCEEDED(hr)) {
          r->inConvert(r->inBuffer, src, static_cast<LONG>(samplesIn), 1.0f);
          ks = r->inBuffer;
        }
      }
      if (SUCCEEDED(hr) && r->outConvert && D > 0) {
        hr = GrowBuffer(&r->outBuffer, &r->outCapacity, static_cast<size_t>(r->workFrameBytes) * D);
        kd = r->outBuffer;
      }
      if (SUCCEEDED(hr)) {
        const bool f32 = r->workType == QKSAMPLETYPE_F32;
        if (srcFilter && U > 0 && !filtered) {
          if (f32)
            r->filter->ProcessFloat(static_cast<float*>(r->inBuffer), static_cast<float*>(r->inBuffer), U, 0);
          else
            r->filter->ProcessDouble(static_cast<double*>(r->inBuffer), static_cast<double*>(r->inBuffer), U, 0);
        }
        hr = kernel(r, kd, D, &P, ks, U, &C);
        if (r->ratio > 1.0 && Filter2On(r) && P > 0 && !filtered) {
          if (f32)
            r->filter->ProcessFloat(static_cast<float*>(kd), static_cast<float*>(kd), P, 0);
          else
            r->filter->ProcessDouble(static_cast<double*>(kd), static_cast<double*>(kd), P, 0);
        }
        if (r->outConvert && P > 0)
          r->outConvert(dst, kd, static_cast<LONG>(static_cast<size_t>(P) * r->channels), 1.0f);
      }
    }
  }
  r->srcPos += C;
  r->dstPos += P;
  if (produced) *produced = P;
  if (consumed) *consumed = C;
  return hr;
}

QK_API uint32_t QkAudio_Resample2GetSrcFromDst(const tQKRESAMPLE2INSTANCE* r, uint32_t dstFrames) {
  return r ? SrcFromDst(r, dstFrames, MethodFor(r)) : 0;
}

QK_API int64_t QkAudio_Resample2GetSrcPos(const tQKRESAMPLE2INSTANCE* r) {
  return r ? static_cast<int64_t>(r->srcPos) : 0;
}

QK_API int64_t QkAudio_Resample2GetDstPos(const tQKRESAMPLE2INSTANCE* r) {
  return r ? static_cast<int64_t>(r->dstPos) : 0;
}

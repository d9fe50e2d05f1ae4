// The kit adapters: time-stretch workers that hand the signal processing to the outside kit
// (qkstretchkit.h). They carry 32-bit float frames: a kit that takes interleaved frames gets the
// upstream's frames where they are (or, padded at a stream's end, from the instance's input
// scratch) and writes into the output scratch in the output buffer's layout; for any other kit
// the frames are deinterleaved into the input scratch and what it made is interleaved into the
// output buffer. What the kit made beyond a request is kept in a surplus ring for the next
// request.
//
// A stream's end: an upstream that delivers fewer frames than the kit asked for has ended. The
// kit still holds the look-ahead it needs before it outputs (25-160 ms of the stream with the
// built-in kit), so from then on each request pads what was delivered with silence up to what
// the kit asks for, which pushes the held frames out: the direct adapter then delivers the
// stream's frames up to the kit's factor times the input frames (and nothing after them), the
// pro adapter its blocks, the stream's end in them and silence after it. The upstream is not
// asked again until the stream jumps.
//
// Safe forms where the kit or the upstream misbehaves: the direct adapter stops asking when
// neither the upstream nor the kit gives anything more (the call then reports the frames it has);
// the factor probing of the pro Init gives up after kMaxProbes tries (a kit that clamps answers
// the same factor for ever); a kit's frame counts are kept within what was asked and what the
// scratch holds.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "audio/dsp/qkstretchkit.h"
#include "audio/dsp/qktimestretch.h"
#include "audio/dsp/qkwholeformat.h"

namespace {

constexpr int32_t kSurplusFrames = 32768;
constexpr int kLockAttempts = 500;
constexpr DWORD kLockPause = 2;
constexpr int kMaxProbes = 256;
constexpr int32_t kProInputFloor = 8192;
constexpr int32_t kMaxKitRequest = 1 << 24;
// Rounds of the direct adapter in which the kit takes input but gives nothing, before it gives up.
constexpr int kMaxIdleRounds = 4096;
constexpr int kMaxSteps = 1 << 16;

// The creation lock of the pro kit: held until the first pro creation of the process finished.
std::atomic<uint32_t> g_creationOwner{0};
std::atomic<bool> g_firstCreationDone{false};

// 32-bit float frames, as the whole record names them (an extensible record by its sub-format).
bool FloatFormat(const WAVEFORMATEX* f) {
  return qk::dsp::WholeSampleType(f) == QKSAMPLETYPE_F32 && f->nChannels >= 1 &&
         f->nChannels <= QKTIMESTRETCH_MAX_CHANNELS && f->nSamplesPerSec >= 1;
}

// Interleaved frames (from frame `from`) into channel buffers (from frame `at`).
void Deinterleave(const float* src, int64_t from, int ch, int32_t frames, float* const* dst, int32_t at) {
  src += from * ch;
  if (ch == 1) {
    std::memcpy(dst[0] + at, src, size_t(frames) * sizeof(float));
    return;
  }
  for (int c = 0; c < ch; ++c)
    for (int32_t i = 0; i < frames; ++i) dst[c][at + i] = src[size_t(i) * ch + c];
}

// Channel buffers (from frame `from`) into interleaved frames at dst.
void Interleave(float* const* src, int32_t from, int ch, int32_t frames, float* dst) {
  if (ch == 1) {
    std::memcpy(dst, src[0] + from, size_t(frames) * sizeof(float));
    return;
  }
  for (int c = 0; c < ch; ++c)
    for (int32_t i = 0; i < frames; ++i) dst[size_t(i) * ch + c] = src[c][from + i];
}

// Channel pointers of a scratch array, offset by frames.
struct Planes {
  float* p[QKTIMESTRETCH_MAX_CHANNELS];
  Planes(const CQkBufferArray* a, int ch, int32_t offset) {
    for (int c = 0; c < ch; ++c) p[c] = a->buffers[c] + offset;
  }
};

// Sizes a scratch array for frames frames of ch channels.
HRESULT Scratch(CQkBufferArray* a, int32_t frames, int ch) {
  if (!a) return E_UNEXPECTED;
  return a->Resize(uint32_t(std::max(frames, 1)), uint32_t(ch));
}

// The kit's input for one request: the delivered frames (of source), deinterleaved into the input
// scratch, then silence up to frames.
HRESULT KitInput(CQkBufferArray* scratch, int ch, const void* source, int32_t delivered, int32_t frames) {
  HRESULT hr = Scratch(scratch, frames, ch);
  if (FAILED(hr)) return hr;
  Planes planes(scratch, ch, 0);
  if (delivered > 0) Deinterleave(static_cast<const float*>(source), 0, ch, delivered, planes.p, 0);
  for (int c = 0; c < ch; ++c) std::fill(planes.p[c] + delivered, planes.p[c] + frames, 0.0f);
  return S_OK;
}

// The same for a kit of interleaved frames: the source itself where it holds them all, else the
// delivered frames and silence in the input scratch (as one buffer of interleaved frames).
HRESULT KitInputInterleaved(CQkBufferArray* scratch, int ch, const void* source, int32_t delivered, int32_t frames,
                            const float** input) {
  if (source && delivered >= frames) {
    *input = static_cast<const float*>(source);
    return S_OK;
  }
  HRESULT hr = Scratch(scratch, frames * ch, 1);
  if (FAILED(hr)) return hr;
  float* p = scratch->buffers[0];
  if (delivered > 0) std::memcpy(p, source, size_t(delivered) * ch * sizeof(float));
  std::fill(p + size_t(std::max(delivered, 0)) * ch, p + size_t(frames) * ch, 0.0f);
  *input = p;
  return S_OK;
}

// Frames of the output scratch (planar, or interleaved as one buffer) into interleaved frames.
void FromScratch(CQkBufferArray* scratch, bool interleaved, int32_t from, int ch, int32_t frames, float* dst) {
  if (interleaved)
    std::memcpy(dst, scratch->buffers[0] + size_t(from) * ch, size_t(frames) * ch * sizeof(float));
  else
    Interleave(Planes(scratch, ch, 0).p, from, ch, frames, dst);
}

// Steps 4 to 7 common to both adapters: the frames of the surplus ring first, then those the kit
// made (made frames in the output scratch), the rest of those into the ring. *delivered gets the
// frames written to the output buffer: frames, unless the kit and the upstream ran dry.
HRESULT Deliver(QKDynamicBufferInterface* surplus, CQkBufferArray* scratch, bool interleaved, int ch, int64_t p,
                int32_t frames, int32_t made, void* outBuffer, int32_t* delivered, bool* storedLeftover) {
  auto* out = static_cast<float*>(outBuffer);
  const int64_t end = surplus->GetEndPosition();
  int32_t r = 0;
  if (end > p && p >= surplus->GetStartPosition()) {
    r = int32_t(std::min<int64_t>(end - p, frames));
    if (FAILED(surplus->Read(out, p, r))) r = 0;
  }
  *delivered = r;
  *storedLeftover = false;
  if (r >= frames) return S_OK;
  const int32_t fromKit = std::min(made, frames - r);
  if (fromKit > 0) FromScratch(scratch, interleaved, 0, ch, fromKit, out + size_t(r) * ch);
  *delivered = r + fromKit;
  const int32_t leftover = made - fromKit;
  if (leftover <= 0) return S_OK;
  surplus->Discard(p + frames);
  HRESULT hr = S_OK;
  for (int32_t stored = 0; stored < leftover;) {
    void* ptr = nullptr;
    int32_t granted = 0;
    hr = surplus->GetWritePointer(leftover - stored, &ptr, &granted);
    if (FAILED(hr) || granted <= 0 || !ptr) break;
    granted = std::min(granted, leftover - stored);
    FromScratch(scratch, interleaved, fromKit + stored, ch, granted, static_cast<float*>(ptr));
    stored += granted;
  }
  *storedLeftover = true;
  return hr;
}

}  // namespace

void qk::RestartStretchKitCreationTurns() {
  g_firstCreationDone.store(false, std::memory_order_release);
  g_creationOwner.store(0, std::memory_order_release);
}

// ---- direct mode --------------------------------------------------------------------------------

CQkElastiqueDirectTimeStretchWorker::CQkElastiqueDirectTimeStretchWorker() = default;

CQkElastiqueDirectTimeStretchWorker::~CQkElastiqueDirectTimeStretchWorker() { Release(); }

void CQkElastiqueDirectTimeStretchWorker::Release() {
  if (m_kit) m_kitFns->destroyDirect(m_kit);
  m_kit = nullptr;
  if (m_surplus) m_surplus->Release();
  m_surplus = nullptr;
}

HRESULT CQkElastiqueDirectTimeStretchWorker::Init(const WAVEFORMATEX* format, double stretch, double, double,
                                                  int32_t, int32_t mode, float searchFraction) {
  Release();
  if (!format) return E_POINTER;
  if (!FloatFormat(format) || !std::isfinite(stretch) || stretch <= 0) return E_INVALIDARG;
  KeepWaveFormat(format, stretch);
  m_search = searchFraction;
  m_fed = m_madeAll = m_endFrames = 0;
  m_ended = false;
  m_kitFns = qk::ActiveStretchKit();
  if (m_kitFns->createDirect(&m_kit, m_format.nChannels, float(m_format.nSamplesPerSec), mode) != 0 || !m_kit) {
    m_kit = nullptr;
    return E_INVALIDARG;
  }
  HRESULT hr = QKDynamicBufferInterface::CreateCircBuffer(m_format.nBlockAlign, kSurplusFrames, &m_surplus);
  if (FAILED(hr)) return hr;
  float factor = float(stretch);
  hr = m_kit->SetStretch(&factor, 1.0f, 0) == 0 ? S_OK : E_INVALIDARG;
  m_kitFactor = std::isfinite(factor) && factor > 0 ? factor : float(stretch);
  return hr;
}

int32_t CQkElastiqueDirectTimeStretchWorker::GetInputSize(CQkDataConverterInstance* instance, int32_t frames) {
  const int64_t own = int64_t(m_format.nBlockAlign) * std::max(frames, 0);
  int64_t answer = own;
  if (upstream && m_kit) {
    const int32_t need = std::clamp(m_kit->InputNeed(), 0, kMaxKitRequest);
    answer = std::max<int64_t>(own, upstream->GetInputSize(instance, need));
  }
  return int32_t(std::min<int64_t>(answer, INT32_MAX));
}

HRESULT CQkElastiqueDirectTimeStretchWorker::Process(CQkDataConverterInstance* instance, int64_t position,
                                                     uint32_t context1, int32_t frames, uint32_t context2,
                                                     uint32_t* produced, tQKCONVERTEROUTPUT** record) {
  if (produced) *produced = 0;
  if (!m_kit || !m_surplus) return E_UNEXPECTED;
  const int ch = m_format.nChannels;
  if (position != m_lastOutput) {
    m_lastOutput = position;
    m_upstreamPos = int64_t(std::trunc(double(position) / m_stretch));
    m_kit->Reset();
    m_surplus->Reset(position);
    m_fed = m_madeAll = m_endFrames = 0;
    m_ended = false;
  }
  const int64_t end = m_surplus->GetEndPosition();
  int64_t have = end > position ? end - position : 0;
  HRESULT hr = CheckInstance(instance, frames, m_format.nBlockAlign, upstream && have < frames);
  if (FAILED(hr)) return hr;
  if (have < frames && (!instance->inputScratch || !instance->outputScratch)) return E_UNEXPECTED;
  const bool interleaved = m_kit->Interleaved();
  int32_t made = 0;
  bool chosen = false;
  int idle = 0;
  while (have < frames && !(m_ended && m_madeAll >= m_endFrames)) {
    const int32_t need = upstream ? std::clamp(m_kit->InputNeed(), 0, kMaxKitRequest) : 0;
    int32_t delivered = 0;
    const void* source = nullptr;
    tQKCONVERTEROUTPUT* upRecord = nullptr;
    if (!m_ended) {
      hr = PullUpstream(instance, context1, need, context2, &delivered, &source, &upRecord);
      if (FAILED(hr)) return hr;
      m_fed += delivered;
      if (upstream && delivered < need) {
        m_ended = true;
        m_endFrames = std::llround(double(m_fed) * m_kitFactor);
      }
    }
    if (ChooseOutputBuffer(instance, upRecord) < 0) return E_UNEXPECTED;
    chosen = true;
    const int32_t fed = m_ended ? std::max(need, delivered) : delivered;
    if (interleaved) {
      const float* input = nullptr;
      if (FAILED(hr = KitInputInterleaved(instance->inputScratch, ch, source, delivered, fed, &input))) return hr;
      m_kit->FeedInterleaved(input, fed);
    } else {
      if (FAILED(hr = KitInput(instance->inputScratch, ch, source, delivered, fed))) return hr;
      m_kit->FeedInput(Planes(instance->inputScratch, ch, 0).p, fed);
    }
    for (int s = 0, n = m_kit->StepCount(); n > 0 && s < kMaxSteps; n = m_kit->StepCount(), ++s) m_kit->RunStep();
    const int32_t n = std::clamp(m_kit->OutputAvailable(), 0, kMaxKitRequest);
    int32_t got = 0;
    if (interleaved) {
      if (FAILED(hr = Scratch(instance->outputScratch, (made + n) * ch, 1))) return hr;
      if (n > 0) got = std::clamp(m_kit->TakeInterleaved(instance->outputScratch->buffers[0] + size_t(made) * ch, n), 0, n);
    } else {
      if (FAILED(hr = Scratch(instance->outputScratch, made + n, ch))) return hr;
      if (n > 0) got = std::clamp(m_kit->TakeOutput(Planes(instance->outputScratch, ch, made).p), 0, n);
    }
    if (m_ended) got = int32_t(std::clamp<int64_t>(m_endFrames - m_madeAll, 0, got));  // silence after the end
    made += got;
    have += got;
    m_madeAll += got;
    if (got > 0) idle = 0;
    else if (fed == 0 || ++idle >= kMaxIdleRounds) break;  // nothing more is coming
  }
  if (!chosen && ChooseOutputBuffer(instance, nullptr) < 0) return E_UNEXPECTED;
  int32_t delivered = 0;
  bool stored = false;
  hr = Deliver(m_surplus, instance->outputScratch, interleaved, ch, position, frames, made, output.buffer, &delivered,
               &stored);
  m_lastOutput += delivered;
  if (produced) *produced = uint32_t(delivered);
  if (record) *record = &output;
  return hr;
}

// ---- pro mode -----------------------------------------------------------------------------------

CQkElastiqueProTimeStretchWorker::CQkElastiqueProTimeStretchWorker() = default;

CQkElastiqueProTimeStretchWorker::~CQkElastiqueProTimeStretchWorker() { Release(); }

void CQkElastiqueProTimeStretchWorker::Release() {
  if (m_kit) m_kitFns->destroyPro(&m_kit);
  m_kit = nullptr;
  if (m_surplus) m_surplus->Release();
  m_surplus = nullptr;
}

HRESULT CQkElastiqueProTimeStretchWorker::Init(const WAVEFORMATEX* format, double stretch, double pitch,
                                               double formantPitch, int32_t formantCorrection, int32_t mode,
                                               float searchFraction) {
  Release();
  if (!format) return E_POINTER;
  if (!FloatFormat(format) || !std::isfinite(stretch) || stretch <= 0 || !std::isfinite(pitch) || pitch <= 0 ||
      (formantCorrection && (!std::isfinite(formantPitch) || formantPitch <= 0)))
    return E_INVALIDARG;
  KeepWaveFormat(format, stretch);
  m_pitch = pitch;
  m_formantPitch = formantPitch;
  m_formantCorrection = formantCorrection;
  m_search = searchFraction;
  m_error = 0;
  m_ended = false;
  static constexpr int kModeCodes[4] = {0, 2, 4, 5};
  const int code = kModeCodes[std::clamp(mode, 0, 3)];
  m_kitFns = qk::ActiveStretchKit();

  // Until the first pro creation of the process has finished, creations take turns.
  const bool firstDone = g_firstCreationDone.load(std::memory_order_acquire);
  const uint32_t me = GetCurrentThreadId();
  if (!firstDone) {
    for (int i = 0; i < kLockAttempts; ++i) {
      uint32_t expected = 0;
      if (g_creationOwner.compare_exchange_strong(expected, me, std::memory_order_acq_rel)) break;
      Sleep(kLockPause);
      if (g_firstCreationDone.load(std::memory_order_acquire)) break;
    }
  }
  const int status =
      m_kitFns->createPro(&m_kit, QKTIMESTRETCH_KIT_BLOCK, m_format.nChannels, float(m_format.nSamplesPerSec), code);
  if (!firstDone) {
    g_firstCreationDone.store(true, std::memory_order_release);
    uint32_t owner = me;
    g_creationOwner.compare_exchange_strong(owner, 0, std::memory_order_acq_rel);
  }
  if (status != 0 || !m_kit) {
    m_kit = nullptr;
    return E_INVALIDARG;
  }
  HRESULT hr = QKDynamicBufferInterface::CreateCircBuffer(m_format.nBlockAlign, kSurplusFrames, &m_surplus);
  if (FAILED(hr)) return hr;

  // The factors the kit realises on either side of the stretch.
  HRESULT result = S_OK;
  float a = float(stretch);
  if (m_kit->SetStretchPitch(&a, float(pitch), 0) != 0) result = E_INVALIDARG;
  if (float(stretch * stretch / a) == a) {
    m_larger = m_smaller = a;
  } else {
    double m = stretch * stretch / a;
    double q = stretch / a;
    q = q >= 1 ? std::max(q, 1.01) : std::min(q, 0.99);
    float b = a;
    for (int i = 0; i < kMaxProbes && b == a; ++i, m *= q) {
      b = float(m);
      if (!std::isfinite(b) || m_kit->SetStretchPitch(&b, float(pitch), 0) != 0) {
        b = a;  // the kit takes no other factor: keep the one it realises
        break;
      }
    }
    m_larger = std::max(a, b);
    m_smaller = std::min(a, b);
  }
  if (formantCorrection && m_kit->SetFormantFactor(float(pitch / formantPitch)) != 0) result = E_INVALIDARG;
  return result;
}

int32_t CQkElastiqueProTimeStretchWorker::GetInputSize(CQkDataConverterInstance* instance, int32_t frames) {
  const int64_t own = int64_t(m_format.nBlockAlign) * std::max(frames, 0);
  int64_t answer = own;
  if (upstream && m_kit) {
    int64_t need = std::max<int64_t>(2 * int64_t(std::clamp(m_kit->InputNeed(), 0, kMaxKitRequest)), kProInputFloor);
    if (m_stretch < 1) need = int64_t(std::min(std::trunc(double(need) / m_stretch), double(kMaxKitRequest)));
    answer = std::max<int64_t>(own, upstream->GetInputSize(instance, int32_t(need)));
  }
  return int32_t(std::min<int64_t>(answer, INT32_MAX));
}

HRESULT CQkElastiqueProTimeStretchWorker::Process(CQkDataConverterInstance* instance, int64_t position,
                                                  uint32_t context1, int32_t frames, uint32_t context2,
                                                  uint32_t* produced, tQKCONVERTEROUTPUT** record) {
  if (produced) *produced = 0;
  if (!m_kit || !m_surplus) return E_UNEXPECTED;
  const int ch = m_format.nChannels;
  HRESULT result = S_OK;
  float factor = m_error > 0 ? m_smaller : m_larger;
  const bool jumped = position != m_lastOutput;
  if (jumped) {
    m_lastOutput = position;
    m_error = 0;
    m_upstreamPos = int64_t(std::trunc(double(position) / m_stretch));
    m_kit->Reset();
    m_surplus->Reset(position);
    m_ended = false;
    factor = m_smaller;
    float f = factor;
    if (m_kit->SetStretchPitch(&f, float(m_pitch), 0) != 0) result = E_INVALIDARG;
    if (m_formantCorrection && m_kit->SetFormantFactor(float(m_pitch / m_formantPitch)) != 0) result = E_INVALIDARG;
  }
  const int64_t end = m_surplus->GetEndPosition();
  const int64_t have = end > position ? end - position : 0;
  const int64_t blocks = have < frames ? (frames - have + QKTIMESTRETCH_KIT_BLOCK - 1) / QKTIMESTRETCH_KIT_BLOCK : 0;
  HRESULT hr = CheckInstance(instance, frames, m_format.nBlockAlign, upstream && blocks > 0);
  if (FAILED(hr)) return hr;
  if (blocks > 0 && (!instance->inputScratch || !instance->outputScratch)) return E_UNEXPECTED;
  const bool interleaved = m_kit->Interleaved();
  int32_t made = 0;
  bool chosen = false;
  for (int64_t b = 0; b < blocks; ++b) {
    const int32_t need = upstream ? std::clamp(m_kit->InputNeed(), 0, kMaxKitRequest) : 0;
    int32_t delivered = 0;
    const void* source = nullptr;
    tQKCONVERTEROUTPUT* upRecord = nullptr;
    if (!m_ended) {
      hr = PullUpstream(instance, context1, need, context2, &delivered, &source, &upRecord);
      if (FAILED(hr)) return hr;
      if (upstream && delivered < need) m_ended = true;
    }
    if (ChooseOutputBuffer(instance, upRecord) < 0) return E_UNEXPECTED;
    chosen = true;
    const int32_t fed = m_ended ? std::max(need, delivered) : delivered;
    const float* input = nullptr;
    if (interleaved) {
      if (FAILED(hr = KitInputInterleaved(instance->inputScratch, ch, source, delivered, fed, &input))) return hr;
      if (FAILED(hr = Scratch(instance->outputScratch, (made + QKTIMESTRETCH_KIT_BLOCK) * ch, 1))) return hr;
    } else {
      if (FAILED(hr = KitInput(instance->inputScratch, ch, source, delivered, fed))) return hr;
      if (FAILED(hr = Scratch(instance->outputScratch, made + QKTIMESTRETCH_KIT_BLOCK, ch))) return hr;
    }
    if (!jumped) {
      float f = factor;
      m_kit->SetStretchPitch(&f, float(m_pitch), 0);
    }
    if (interleaved)
      m_kit->ProcessBlockInterleaved(input, fed, instance->outputScratch->buffers[0] + size_t(made) * ch);
    else
      m_kit->ProcessBlock(Planes(instance->inputScratch, ch, 0).p, fed, Planes(instance->outputScratch, ch, made).p);
    made += QKTIMESTRETCH_KIT_BLOCK;
    m_error += (double(factor) - m_stretch) * QKTIMESTRETCH_KIT_BLOCK;
  }
  if (!chosen && ChooseOutputBuffer(instance, nullptr) < 0) return E_UNEXPECTED;
  int32_t delivered = 0;
  bool stored = false;
  hr = Deliver(m_surplus, instance->outputScratch, interleaved, ch, position, frames, made, output.buffer, &delivered,
               &stored);
  if (FAILED(hr)) result = hr;
  m_lastOutput += delivered;
  if (produced) *produced = uint32_t(delivered);
  if (record) *record = &output;
  return result;
}

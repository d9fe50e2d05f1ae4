// Converter stages: the worker bases, the choice of output buffer, the scratch arrays of an
// instance record, and the factory of the time-stretch engines.
#include "audio/dsp/qktimestretch.h"

#include <cmath>
#include <cstring>
#include <new>

#include "audio/dsp/qkstretchkit.h"

// ---- scratch arrays -----------------------------------------------------------------------------

namespace {
float* NewFloats(uint32_t length, bool zero) {
  return static_cast<float*>(GlobalAlloc(zero ? GPTR : GMEM_FIXED, SIZE_T{length} * sizeof(float)));
}

// Moves a fixed block to length floats; null (the block unchanged) on failure.
float* GrowFloats(float* p, uint32_t length) {
  return static_cast<float*>(GlobalReAlloc(p, SIZE_T{length} * sizeof(float), GMEM_MOVEABLE));
}

// The pointer array grown to count entries (the new entries null); null on failure.
float** GrowPointers(float** p, uint32_t count) {
  const SIZE_T bytes = SIZE_T{count} * sizeof(float*);
  if (!p) return static_cast<float**>(GlobalAlloc(GPTR, bytes));
  return static_cast<float**>(GlobalReAlloc(p, bytes, GMEM_MOVEABLE | GMEM_ZEROINIT));
}
}  // namespace

CQkBufferArray::CQkBufferArray() : buffers(nullptr), count(0), length(0) {}

CQkBufferArray::~CQkBufferArray() { Free(); }

void CQkBufferArray::Free() {
  if (buffers) {
    for (uint32_t i = 0; i < count; ++i) GlobalFree(buffers[i]);
    GlobalFree(buffers);
  }
  buffers = nullptr;
  count = 0;
}

// Growth rules: nothing when neither dimension grows (the array never shrinks); a longer length
// reallocates every buffer (the grown part not cleared); more buffers enlarge the pointer array,
// new buffers being zero-filled when the length grows with them, else left as allocated. Only
// one dimension may grow on an empty array when both do. On a failure the sizes stay as they
// were (buffers already reallocated keep their new size).
HRESULT CQkBufferArray::Resize(uint32_t newLength, uint32_t newCount) {
  const bool longer = newLength > length, more = newCount > count;
  if (!longer && !more) return S_OK;
  if (SIZE_T{newLength} * sizeof(float) > (SIZE_T{1} << 34) || newCount > (1u << 20)) return E_OUTOFMEMORY;
  if (longer != more && (!buffers || count == 0)) return E_INVALIDARG;
  if (longer) {
    for (uint32_t i = 0; i < count; ++i) {
      float* p = GrowFloats(buffers[i], newLength);
      if (!p) return E_OUTOFMEMORY;
      buffers[i] = p;
    }
  }
  if (more) {
    float** grown = GrowPointers(buffers, newCount);
    if (!grown) return E_OUTOFMEMORY;
    buffers = grown;
    const uint32_t each = longer ? newLength : length;
    for (uint32_t i = count; i < newCount; ++i) {
      if ((buffers[i] = NewFloats(each, longer))) continue;
      for (uint32_t j = count; j < i; ++j) {  // the count stays: give back what this call made
        GlobalFree(buffers[j]);
        buffers[j] = nullptr;
      }
      return E_OUTOFMEMORY;
    }
    count = newCount;
  }
  if (longer) length = newLength;
  return S_OK;
}

HRESULT QkEngAudio_AllocateInstanceData(CQkDataConverterInstance* instance) {
  if (!instance) return E_INVALIDARG;
  HRESULT hr = S_OK;
  for (CQkBufferArray** slot : {&instance->inputScratch, &instance->outputScratch}) {
    if (!*slot && !(*slot = new (std::nothrow) CQkBufferArray())) return E_OUTOFMEMORY;
    hr = (*slot)->Resize(65536, 2);
    if (FAILED(hr)) return hr;
  }
  return hr;
}

void QkEngAudio_FreeInstanceData(CQkDataConverterInstance* instance) {
  if (!instance) return;
  delete instance->inputScratch;
  instance->inputScratch = nullptr;
  delete instance->outputScratch;
  instance->outputScratch = nullptr;
}

HRESULT QkEngAudio_OnCreate() { return S_OK; }

void QkEngAudio_OnDestroy() {}

void QkEngAudio_ForceRefs() {
  // Keeps the creators of the frame buffers in reach of the hosts that link statically.
  volatile auto circ = &QKDynamicBufferInterface::CreateCircBuffer;
  volatile auto teardown = &QKDynamicMemPool_Terminate;
  (void)circ;
  (void)teardown;
}

// ---- stages -------------------------------------------------------------------------------------

CQkDataConverterWorker::CQkDataConverterWorker() : output{nullptr, -1, 0}, upstream(nullptr) {}

CQkDataConverterWorker::~CQkDataConverterWorker() = default;

HRESULT CQkDataConverterWorker::CheckInstance(const CQkDataConverterInstance* instance, int32_t frames,
                                              uint32_t frameBytes, bool callsUpstream) {
  if (!instance || instance->bufferCount < 1 || !instance->buffers || !instance->inUse) return E_UNEXPECTED;
  if (frames < 0) return E_INVALIDARG;
  if (instance->bufferBytes && uint64_t(frames) * frameBytes > instance->bufferBytes) return E_INVALIDARG;
  int32_t free = 0;
  for (int32_t i = 0; i < instance->bufferCount; ++i) free += instance->inUse[i] == 0;
  return free >= (callsUpstream ? 2 : 1) ? S_OK : E_UNEXPECTED;
}

int32_t CQkDataConverterWorker::ChooseOutputBuffer(CQkDataConverterInstance* instance,
                                                   const tQKCONVERTEROUTPUT* upstreamRecord) {
  const int32_t n = instance->bufferCount;
  int32_t chosen = -1;
  if (upstreamRecord && upstreamRecord->slot >= 0) {
    const int32_t taken = upstreamRecord->slot;
    int32_t i = 1 - taken % 2;
    for (int32_t tries = 0; tries <= n; ++tries, i = (i + 1) % n) {
      if (i < n && !instance->inUse[i] && i != taken) {
        chosen = i;
        break;
      }
    }
  } else {
    for (int32_t i = 0; i < n && chosen < 0; ++i)
      if (!instance->inUse[i]) chosen = i;
  }
  if (chosen >= 0) output = {instance->buffers[chosen], chosen, 0};
  return chosen;
}

CQkTimeStretchWorker::CQkTimeStretchWorker() : m_format{}, m_stretch(1.0), m_lastOutput(0), m_upstreamPos(0) {}

CQkTimeStretchWorker::~CQkTimeStretchWorker() = default;

void CQkTimeStretchWorker::KeepWaveFormat(const WAVEFORMATEX* format, double stretch) {
  m_format = WAVEFORMATEX{};
  m_format.wFormatTag = format->wFormatTag;
  m_format.nChannels = format->nChannels;
  m_format.nSamplesPerSec = format->nSamplesPerSec;
  m_format.wBitsPerSample = format->wBitsPerSample;
  m_format.nBlockAlign = WORD(format->wBitsPerSample / 8 * format->nChannels);
  m_format.nAvgBytesPerSec = m_format.nBlockAlign * format->nSamplesPerSec;
  m_format.cbSize = 0;
  m_stretch = stretch;
  m_lastOutput = 0;
  m_upstreamPos = 0;
}

HRESULT CQkTimeStretchWorker::PullUpstream(CQkDataConverterInstance* instance, uint32_t context1, int32_t frames,
                                           uint32_t context2, int32_t* delivered, const void** source,
                                           tQKCONVERTEROUTPUT** record) {
  *delivered = 0;
  *source = nullptr;
  *record = nullptr;
  if (!upstream || frames <= 0) return S_OK;
  uint32_t got = 0;
  HRESULT hr = upstream->Process(instance, m_upstreamPos, context1, frames, context2, &got, record);
  if (FAILED(hr)) return hr;
  if (got > uint32_t(frames)) got = uint32_t(frames);  // never more than asked
  m_upstreamPos += got;
  if (*record && (*record)->buffer) {
    *delivered = int32_t(got);
    *source = (*record)->buffer;
  }
  return S_OK;
}

// ---- factory ------------------------------------------------------------------------------------

CQkTimeStretchWorker* QkTimeStretch_CreateTimeStretchWorker(int32_t type) {
  switch (type) {
    case QKENGAUDIO_TIMESTRETCH_KITDIRECT:
      return new (std::nothrow) CQkElastiqueDirectTimeStretchWorker();
    case QKENGAUDIO_TIMESTRETCH_KITPRO:
      return new (std::nothrow) CQkElastiqueProTimeStretchWorker();
    default:
      return new (std::nothrow) CQkClassicTimeStretchWorker();
  }
}

QKENGAUDIO_FORMANTCORRECTIONENUM QkTimeStretch_SupportsFormantCorrection(int32_t type, int32_t mode) {
  if (type != QKENGAUDIO_TIMESTRETCH_KITPRO || !qk::ActiveStretchKit()->correctsFormants)
    return QKENGAUDIO_FORMANTCORRECTION_NONE;
  if (mode == 0) return QKENGAUDIO_FORMANTCORRECTION_FACTOR;
  if (mode == 2) return QKENGAUDIO_FORMANTCORRECTION_FULL;
  return QKENGAUDIO_FORMANTCORRECTION_NONE;
}

BOOL QkTimeStretch_SupportsPitch(int32_t type, int32_t) { return type == QKENGAUDIO_TIMESTRETCH_KITPRO; }

void QkTimeStretch_ForceRefs() {
  volatile auto make = &QkTimeStretch_CreateTimeStretchWorker;
  volatile auto kit = &qk::BuiltinStretchKit;
  (void)make;
  (void)kit;
}

// Silence, fill with one frame, and the full scale of a bit depth.
#include "audio/formats/qkaudiofill.h"

#include <cstring>

#include "audio/formats/qkaudiocopy.h"
#include "audio/formats/qkchannelmove.h"

QK_API HRESULT QkAudio_FillSilence(const WAVEFORMATEX* format, void* buffer, DWORD frames) {
  if (frames == 0) return S_OK;
  const bool eightBits = format->wBitsPerSample == 8;
  int fill = 0;
  switch (format->wFormatTag) {
    case WAVE_FORMAT_PCM:
    case WAVE_FORMAT_QK_PCM_BIGENDIAN: fill = eightBits ? 0x80 : 0; break;
    case WAVE_FORMAT_IEEE_FLOAT:
    case WAVE_FORMAT_QK_PCM_UNPACKED:
    case WAVE_FORMAT_QK_PCM_SIGNED: break;
    case WAVE_FORMAT_EXTENSIBLE: {
      const GUID& sub = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format)->SubFormat;
      if (sub == KSDATAFORMAT_SUBTYPE_PCM)
        fill = eightBits ? 0x80 : 0;
      else if (!(sub == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT))
        return S_OK;  // a sub-format without a known silence: left as it is
      break;
    }
    default: return E_FAIL;
  }
  std::memset(buffer, fill, size_t(format->nBlockAlign) * frames);
  return S_OK;
}

QK_API HRESULT QkAudio_FillSilence(const _qkwaveformat* format, void* buffer, DWORD frames) {
  if (frames == 0) return S_OK;
  int fill = 0;
  switch (format->sampleType) {
    case QKSAMPLETYPE_U8: fill = 0x80; break;
    case QKSAMPLETYPE_S16:
    case QKSAMPLETYPE_S24:
    case QKSAMPLETYPE_S32:
    case QKSAMPLETYPE_F32:
    case QKSAMPLETYPE_F64:
    case QKSAMPLETYPE_S24IN32:
    case QKSAMPLETYPE_S8:
    case QKSAMPLETYPE_S16BE:
    case QKSAMPLETYPE_S24BE:
    case QKSAMPLETYPE_S32BE: break;
    default: return E_FAIL;
  }
  std::memset(buffer, fill, size_t(format->nBlockAlign) * frames);
  return S_OK;
}

QK_API HRESULT QkAudio_FillSilenceChannel(const WAVEFORMATEX* format, void* buffer, DWORD channel, DWORD frames) {
  const DWORD channels = format->nChannels;
  if (channel >= channels) return E_FAIL;
  if (frames == 0) return S_OK;
  if (channels < 2) return QkAudio_FillSilence(format, buffer, frames);
  const WORD tag = format->wFormatTag, bits = format->wBitsPerSample;
  size_t size = bits / 8;
  BYTE value = 0;
  switch (tag) {
    case WAVE_FORMAT_PCM:
    case WAVE_FORMAT_QK_PCM_UNPACKED:
    case WAVE_FORMAT_QK_PCM_SIGNED:
    case WAVE_FORMAT_QK_PCM_BIGENDIAN:
      if (bits == 8) {
        value = tag == WAVE_FORMAT_QK_PCM_SIGNED ? 0 : 0x80;
      } else if (bits == 24 && tag == WAVE_FORMAT_QK_PCM_UNPACKED) {
        size = 4;  // 24-bit samples of this tag sit in 32-bit containers
      } else if (bits != 16 && bits != 24 && bits != 32) {
        return E_FAIL;
      }
      break;
    case WAVE_FORMAT_IEEE_FLOAT:
      if (bits != 32 && bits != 64) return E_FAIL;
      break;
    default: return E_FAIL;
  }
  // Frames are nBlockAlign bytes: a record whose frames cannot hold its channels' samples would
  // have the channel written beyond the buffer.
  if (format->nBlockAlign / channels < size) return E_FAIL;
  BYTE fill[8];
  std::memset(fill, value, sizeof fill);
  qkcm::BySize(size, [&]<size_t S>() { qkcm::FillChannel<S>(buffer, channels, channel, frames, fill); });
  return S_OK;
}

namespace {

// Pairs of different types that the frame fill converts.
bool FillConverts(QKSAMPLETYPE dt, QKSAMPLETYPE st) {
  auto in = [](QKSAMPLETYPE t, std::initializer_list<QKSAMPLETYPE> set) {
    for (QKSAMPLETYPE x : set)
      if (x == t) return true;
    return false;
  };
  return dt != st &&
         in(st, {QKSAMPLETYPE_S16, QKSAMPLETYPE_S24, QKSAMPLETYPE_F32, QKSAMPLETYPE_F64, QKSAMPLETYPE_S24IN32}) &&
         in(dt, {QKSAMPLETYPE_S16, QKSAMPLETYPE_S24, QKSAMPLETYPE_S32, QKSAMPLETYPE_F32, QKSAMPLETYPE_F64,
                 QKSAMPLETYPE_S24IN32});
}

void Repeat(void* dst, const void* frame, size_t size, DWORD frames) {
  auto* d = static_cast<BYTE*>(dst);
  for (DWORD i = 0; i < frames; ++i) std::memcpy(d + size_t(i) * size, frame, size);
}

}  // namespace

QK_API HRESULT QkAudio_FillWithSample(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat,
                                      const void* srcFrame, DWORD frames) {
  if (frames == 0) return S_OK;
  const QKSAMPLETYPE dt = QkAudio_GetSampleType(dstFormat), st = QkAudio_GetSampleType(srcFormat);
  if (dt == st) {
    // A source frame shorter than the destination's has nothing to fill the rest with.
    if (srcFormat->nBlockAlign < dstFormat->nBlockAlign)
      QkAudio_FillSilence(dstFormat, dst, frames);
    else
      Repeat(dst, srcFrame, dstFormat->nBlockAlign, frames);
    return S_OK;
  }
  // The converting fill is a stereo pair on both sides, in frames that hold it; any other layout
  // gets silence.
  if (!FillConverts(dt, st) || dstFormat->nChannels != 2 || srcFormat->nChannels != 2 ||
      dstFormat->nBlockAlign < 2 * QkAudio_BytesFromSampleType(dt) ||
      srcFormat->nBlockAlign < 2 * QkAudio_BytesFromSampleType(st)) {
    QkAudio_FillSilence(dstFormat, dst, frames);
    return S_OK;
  }
  BYTE pair[16];
  QkAudio_GetCopyFunction2(dt, st)(pair, srcFrame, 2, 1.0f);
  Repeat(dst, pair, 2 * size_t(QkAudio_BytesFromSampleType(dt)), frames);
  return S_OK;
}

QK_API double QkAudio_GetNormalizeFactor(INT bits) {
  switch (bits) {
    case 8: return 128.0;
    case 16: return 32768.0;
    case 24: return 8388608.0;
    case 32: return 2147483648.0;
    default: return 1.0;
  }
}

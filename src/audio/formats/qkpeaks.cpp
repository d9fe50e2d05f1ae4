// Peak scans per sample type, and frame reversal.
#include "audio/formats/qkpeaks.h"

#include <array>
#include <utility>

#include "audio/formats/qkchannelcopy.h"
#include "audio/formats/qkpeaks_scan.h"
#include "base/qkcpu.h"

static_assert(qkpk::kPeakTypes[2] == QKSAMPLETYPE_S16 && qkpk::kPeakTypes[6] == QKSAMPLETYPE_F32);

namespace {

using qkpk::kPeakTypes;

template <size_t... I>
constexpr std::array<QkAudioFindPeaksFn, 8> MakePlain(std::index_sequence<I...>) {
  return {&qkpk::Scan<kPeakTypes[I], qkpk::PlainBlocks<kPeakTypes[I]>>...};
}

}  // namespace

constexpr std::array<QkAudioFindPeaksFn, 8> qkpk::kPlainScans = MakePlain(std::make_index_sequence<8>());

QK_API QkAudioFindPeaksFn QkAudio_GetFindPeaksFunction(const WAVEFORMATEX* format) {
  const QKSAMPLETYPE t = QkAudio_GetSampleType(format);
  for (size_t i = 0; i < 8; ++i) {
    if (kPeakTypes[i] != t) continue;
    const int level = qkac::VecLevel();
    if (level > 0)
      if (QkAudioFindPeaksFn fn = qkac::VecKernelsOf(level).peaks[i]) return fn;
    return qkpk::kPlainScans[i];
  }
  return nullptr;
}

QK_API HRESULT QkAudio_FindPeaks(const WAVEFORMATEX* format, LONG clipRun, const void* samples, DWORD frames,
                                 tQKAUDIO_FINDPEAK* records) {
  // What a meter scans most often, 16-bit samples and single floats at the AVX2 level (AVX-512
  // included; the level as last worked out, -1 before), goes straight to its scan: the lookup
  // below costs as much as the scan of a short block.
  if (frames - 1 < 0x7FFFFFFFu && qkcpu::VectorLevel() >= 2) {
    const size_t i = format->wFormatTag == WAVE_FORMAT_PCM && format->wBitsPerSample == 16          ? 2
                     : format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT && format->wBitsPerSample == 32 ? 6
                                                                                                    : 8;
    if (i < 8) {
      qkac::avx2::kPeaks[i](format->nChannels, clipRun, samples, LONG(frames), records);
      return S_OK;
    }
  }
  if (frames == 0) return S_OK;
  const QkAudioFindPeaksFn fn = QkAudio_GetFindPeaksFunction(format);
  if (!fn) return E_NOTIMPL;
  if (frames > 0x7FFFFFFFu) return E_INVALIDARG;
  fn(format->nChannels, clipRun, samples, LONG(frames), records);
  return S_OK;
}

QK_API HRESULT QkAudio_Reverse(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat,
                               const void* src, DWORD frames, float gain) {
  if (frames == 0) return S_OK;
  if (dstFormat->nChannels == 0) return E_INVALIDARG;
  if (dst != src || static_cast<double>(gain) != 1.0 ||
      QkAudio_GetSampleType(dstFormat) != QkAudio_GetSampleType(srcFormat))
    QkAudio_CopyFrames(dstFormat, dst, srcFormat, src, frames, gain);  // without a kernel dst stays as it was
  const size_t frame = size_t(dstFormat->nBlockAlign / dstFormat->nChannels) * srcFormat->nChannels;
  auto* p = static_cast<BYTE*>(dst);
  BYTE swap[256];
  for (size_t i = 0, j = size_t(frames) - 1; i < j; ++i, --j) {
    BYTE* a = p + i * frame;
    BYTE* b = p + j * frame;
    // Frames larger than the swap buffer are exchanged piece by piece.
    for (size_t done = 0; done < frame; done += sizeof swap) {
      const size_t n = frame - done < sizeof swap ? frame - done : sizeof swap;
      std::memcpy(swap, a + done, n);
      std::memcpy(a + done, b + done, n);
      std::memcpy(b + done, swap, n);
    }
  }
  return S_OK;
}

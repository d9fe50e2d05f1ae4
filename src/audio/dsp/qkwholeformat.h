// Format records handed in by hosts and files are taken whole: a reader keeps every byte the
// record declares (its cbSize), so that an extensible record keeps its sub-format and the sample
// type read from the kept copy is the record's own.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "audio/formats/qksampletype.h"
#include "platform/qkwin.h"

namespace qk::dsp {

// The record at format as a WAVEFORMATEXTENSIBLE: for PCM and IEEE float its first 16 bytes (a
// 16-byte record of those tags has no cbSize) with cbSize 0; for any other tag the 18-byte head
// and as many of the cbSize bytes after it as an extensible record holds (22), cbSize cut to
// them. Bytes the record does not have stay 0, so a tag 0xFFFE whose cbSize is below 22 keeps a
// zero sub-format, which names no sample type. A null record gives an all-zero one.
inline WAVEFORMATEXTENSIBLE WholeFormat(const WAVEFORMATEX* format) {
  WAVEFORMATEXTENSIBLE kept{};
  if (!format) return kept;
  if (format->wFormatTag == WAVE_FORMAT_PCM || format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    std::memcpy(&kept, format, 16);
    return kept;
  }
  constexpr size_t kExtra = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  const size_t extra = std::min<size_t>(format->cbSize, kExtra);
  std::memcpy(&kept, format, sizeof(WAVEFORMATEX) + extra);
  kept.Format.cbSize = WORD(extra);
  return kept;
}

// The sample type of the record at format, read from the whole record only.
inline QKSAMPLETYPE WholeSampleType(const WAVEFORMATEX* format) {
  const WAVEFORMATEXTENSIBLE kept = WholeFormat(format);
  return format ? QkAudio_GetSampleType(&kept.Format) : QKSAMPLETYPE_NONE;
}

}  // namespace qk::dsp

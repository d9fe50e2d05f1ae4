/*
 * Checks the format and pointers, then scales the samples in place through one template,
 * instantiated for float or double.
 */
#include "audio/formats/qkaudiogain.h"

#include "audio/formats/qksampletype.h"

namespace {
template <class T>
void Apply(T* samples, LONG channels, LONG frames, const double* gains) {
  T g[64];
  // Only the first 64 gains are converted ahead; from channel 64 on, each sample converts its own,
  // so g never overruns.
  LONG n = channels < 64 ? channels : 64;
  for (LONG c = 0; c < n; ++c) g[c] = static_cast<T>(gains[c]);
  for (LONG f = 0; f < frames; ++f, samples += channels)
    for (LONG c = 0; c < channels; ++c) samples[c] *= c < 64 ? g[c] : static_cast<T>(gains[c]);
}
}  // namespace

HRESULT QkAudio_SetGain(void* buffer, const WAVEFORMATEX* format, LONG frames, const double* gains) {
  if (format == nullptr) return E_POINTER;
  QKSAMPLETYPE type = QkAudio_GetSampleType(format);
  if (type != QKSAMPLETYPE_F32 && type != QKSAMPLETYPE_F64) return E_FAIL;
  LONG channels = format->nChannels;
  // Tested before the pointers, so an empty call may pass a null buffer or gains.
  if (frames <= 0 || channels <= 0) return S_OK;
  if (buffer == nullptr || gains == nullptr) return E_POINTER;
  if (type == QKSAMPLETYPE_F32)
    Apply(static_cast<float*>(buffer), channels, frames, gains);
  else
    Apply(static_cast<double*>(buffer), channels, frames, gains);
  return S_OK;
}

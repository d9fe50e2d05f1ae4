// Per-channel gain over an interleaved floating-point buffer, in place.
#pragma once
#include "audio/formats/qkwaveformat.h"

// Sample i is multiplied by gains[i mod channels]: single floats in single precision (the gain
// rounded to single first), double floats in double precision. S_OK, also for frames <= 0;
// E_FAIL (buffer untouched) for any other sample type; E_POINTER for a missing pointer when there
// is work to do.
QK_API HRESULT QkAudio_SetGain(void* buffer, const WAVEFORMATEX* format, LONG frames, const double* gains);

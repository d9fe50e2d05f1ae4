// Peak finding over interleaved buffers, and reversal of the frame order.
#pragma once
#include "audio/formats/qkwaveformat.h"

// One channel's result: the largest magnitude as a fraction of full scale, the frame where it
// occurred (less the length of a full-scale run the scan ended in), and whether the channel clipped.
struct tQKAUDIO_FINDPEAK {
  float peak;
  LONG position;
  BOOL clipped;
};
static_assert(sizeof(tQKAUDIO_FINDPEAK) == 12 && offsetof(tQKAUDIO_FINDPEAK, position) == 4 &&
              offsetof(tQKAUDIO_FINDPEAK, clipped) == 8);

// Scans frames frames of channels channels into one record per channel. clipRun full-scale samples
// in a row make a channel clipped and end its scan. A channel count below 1 writes nothing; a frame
// count below 1 clears every record.
typedef void (*QkAudioFindPeaksFn)(LONG channels, LONG clipRun, const void* samples, LONG frames,
                                   tQKAUDIO_FINDPEAK* records);

// The scan for the record's sample type: 16, 17, 18, 19, 32, 33, 48 and 49; null for the others.
QK_API QkAudioFindPeaksFn QkAudio_GetFindPeaksFunction(const WAVEFORMATEX* format);
// S_OK (records untouched for 0 frames); E_NOTIMPL for a type without a scan; E_INVALIDARG for a
// frame count beyond 2^31 - 1, whose positions the records cannot hold.
QK_API HRESULT QkAudio_FindPeaks(const WAVEFORMATEX* format, LONG clipRun, const void* samples, DWORD frames,
                                 tQKAUDIO_FINDPEAK* records);
// Converts src into dst under gain (unless dst is src, in the same type, at gain 1.0), then
// reverses the order of dst's frames in place. S_OK, also when the conversion had no kernel;
// E_INVALIDARG for a destination format without channels.
QK_API HRESULT QkAudio_Reverse(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat,
                               const void* src, DWORD frames, float gain);

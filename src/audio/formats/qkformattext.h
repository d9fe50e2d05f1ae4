// Short texts of wave formats for the user interface: the name of a format tag and a one-line
// description of a format (rate in the user's number format, bit depth, channel layout), in the
// user's language; and the names of speaker layouts.
#pragma once
#include "audio/formats/qkwaveformat.h"

// The name of a format tag: the library's own texts for the PCM tags (1, 3, 0xFE00 to 0xFE02),
// the Audio Compression Manager's name for every other tag. S_OK, or E_FAIL with the text
// "Unknown" when the manager does not know the tag. A null buffer or a size below 1 is not
// written; a longer name is cut to the buffer.
QK_API HRESULT QkAudio_GetTagText(DWORD tag, LPWSTR buffer, int cchBuffer);
// "48,000 Hz, 24 Bit, Stereo" for an uncompressed format (a WAVEFORMATEXTENSIBLE is accepted);
// the manager's description of a compressed one (E_FAIL and "Unknown" when it has none).
// E_POINTER for a null format.
QK_API HRESULT QkAudio_GetAttribsText(const WAVEFORMATEX* format, LPWSTR buffer, int cchBuffer);
QK_API HRESULT QkAudio_GetAttribsText(const _qkwaveformat* format, LPWSTR buffer, DWORD cchBuffer);

namespace qkaudio {
// The name of the speaker layout of a channel mask and count ("3/2 (L, C, R, Ls, Rs)", "2/0 (L, R)
// + LFE", "Stereo" ...), or "<n> Channel" when the table has no such layout; cut to the buffer.
void ChannelLayoutText(DWORD mask, DWORD channels, LPWSTR buffer, int cchBuffer);
}  // namespace qkaudio

// Format description texts: names of video compressions and audio format tags (with their
// canonical forms), four-character codes, channel layouts, sample types, bit depths, interlace
// types and bit rates, and the two-line description of a render template. Texts are in the
// library's language at the moment of the call; buffers are always terminated (size >= 1).
#pragma once
#include "shared/filemng/qkfiotemplate.h"

QK_API HRESULT QkFio_MakeTemplateDescription(const tagQKTEMPLATExV2* tmpl, DWORD sections, LPWSTR out, DWORD size);
QK_API HRESULT QkVideo_GetCompressionTypeName(DWORD code, LPWSTR out, DWORD size, BOOL shortForm);
// S_FALSE for a tag without a name (the long form then gives "'0x<hex>' Compression").
QK_API HRESULT QkAudio_GetCompressionTypeName(DWORD tag, LPWSTR out, DWORD size, BOOL shortForm);
QK_API void QkVideo_FOURCCtoPrintString(DWORD code, LPWSTR out, DWORD size);
QK_API void QkVideo_FOURCCtoPrintStringW(DWORD code, LPWSTR out, DWORD size);
QK_API DWORD QkVideo_ConvertToCanonicalCompressionFormat(DWORD code);
QK_API DWORD QkAudio_ConvertToCanonicalWaveFormatTag(DWORD tag);
QK_API LPWSTR QkVideo_DebugPrintBiCompression(DWORD code, LPWSTR out, INT size, BOOL decorate);
QK_API LPWSTR QkAudio_GetChannelsText(DWORD channels, DWORD mask, LPWSTR out, DWORD size);
QK_API LPCWSTR QkAudio_GetSampleTypeText(QKSAMPLETYPE type, LPWSTR out, DWORD size);
QK_API LPCWSTR QkAudio_GetSampleTypeText(const _qkwaveformat* format, LPWSTR out, DWORD size);
QK_API LPCWSTR QkAudio_GetBitDepthText(QKSAMPLETYPE type, LPWSTR out, DWORD size, BOOL floatAsMantissa);
QK_API LPCWSTR QkAudio_GetBitDepthText(const _qkwaveformat* format, LPWSTR out, DWORD size, BOOL floatAsMantissa);
// Flags: 0x1 a compressed format described by an uncompressed stand-in, 0x2 bit-depth wording
// and no name for PCM or float, 0x4 stop after the channels, 0x8 long names, 0x10 the attribute
// text of a compressed format, 0x20 the bit rate of a compressed format.
QK_API HRESULT QkAudio_GetFormatText(const _qkwaveformat* format, LPWSTR out, DWORD size, DWORD flags);
QK_API LPCWSTR QkVideo_GetInterlaceTypeName(QKINTERLACETYPE type, BOOL undefinedText);
// "1,999 bps", "2.5 Kbps", "1,411 Kbps" ...; the length written (0 for a negative size).
QK_API INT QkFio_FormatBitrateText(LONGLONG bitsPerSecond, LPWSTR out, INT size);

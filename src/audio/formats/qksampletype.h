// Sample types: the in-memory layout of one uncompressed audio sample. Every kernel of the
// sample layer is chosen by sample type, never by format tag and bits.
#pragma once
#include "base/qkapi.h"

enum QKSAMPLETYPE : INT {
  QKSAMPLETYPE_NONE = 0,         // compressed, unknown or unsupported
  QKSAMPLETYPE_U8 = 16,          // unsigned 8-bit, offset binary (0x80 is silence)
  QKSAMPLETYPE_S16 = 17,         // signed 16-bit, little-endian
  QKSAMPLETYPE_S24 = 18,         // signed 24-bit packed in 3 bytes, little-endian
  QKSAMPLETYPE_S32 = 19,         // signed 32-bit, little-endian
  QKSAMPLETYPE_F32 = 32,         // IEEE single
  QKSAMPLETYPE_F64 = 33,         // IEEE double
  QKSAMPLETYPE_S24IN32 = 48,     // 24-bit value sign-extended in a 32-bit little-endian word
  QKSAMPLETYPE_S8 = 49,          // signed 8-bit
  QKSAMPLETYPE_S16BE = 64,       // signed 16-bit, big-endian
  QKSAMPLETYPE_S24BE = 65,       // signed 24-bit packed in 3 bytes, big-endian
  QKSAMPLETYPE_S32BE = 66,       // signed 32-bit, big-endian
  QKSAMPLETYPE_S16IN32_FE03 = 128,  // tag 0xFE03, 16 bits: 16-bit value sign-extended in 32 bits
  QKSAMPLETYPE_S24IN32_FE03 = 129,  // tag 0xFE03, 24 bits: 24-bit value sign-extended in 32 bits
};

// Private format tags of the library.
#define WAVE_FORMAT_QK_PCM_UNPACKED 0xFE00  // 24 bits in a 32-bit container
#define WAVE_FORMAT_QK_PCM_SIGNED 0xFE01    // signed PCM, signed also at 8 bits
#define WAVE_FORMAT_QK_PCM_BIGENDIAN 0xFE02 // big-endian PCM
#define WAVE_FORMAT_QK_PCM_INT32 0xFE03     // 16 or 24 bits sign-extended in 32 bits

// The sample type of a WAVEFORMATEX (or of a WAVEFORMATEXTENSIBLE behind tag 0xFFFE).
QK_API QKSAMPLETYPE QkAudio_GetSampleType(const WAVEFORMATEX* wfx);
// The sample type of a format tag with its bits per sample; 0 for every pair without one.
QK_API QKSAMPLETYPE QkAudio_GetSampleType2(DWORD tag, DWORD bits);

// QkAudio_GetSampleType with the common PCM and float records decided inline: for kernels that look
// at the formats of every block.
inline QKSAMPLETYPE QkAudio_SampleTypeOf(const WAVEFORMATEX* w) {
  if (w->wFormatTag == WAVE_FORMAT_PCM) {
    switch (w->wBitsPerSample) {
      case 16: return QKSAMPLETYPE_S16;
      case 24: return QKSAMPLETYPE_S24;
      case 32: return QKSAMPLETYPE_S32;
      default: break;
    }
  } else if (w->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    if (w->wBitsPerSample == 32) return QKSAMPLETYPE_F32;
    if (w->wBitsPerSample == 64) return QKSAMPLETYPE_F64;
  }
  return QkAudio_GetSampleType(w);
}
QK_API WORD QkAudio_FormatTagFromSampleType(QKSAMPLETYPE type);
QK_API DWORD QkAudio_BitsFromSampleType(QKSAMPLETYPE type);
QK_API DWORD QkAudio_BytesFromSampleType(QKSAMPLETYPE type);
// Nonzero when channels, rate, format tag and bits per sample agree.
QK_API BOOL QkAudio_IsEqualFormat(const WAVEFORMATEX* a, const WAVEFORMATEX* b);

// The sub-format GUID {t-0000-0010-8000-00AA00389B71} that carries format tag t.
constexpr GUID QkAudio_SubFormatOfTag(WORD tag) {
  return GUID{tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = QkAudio_SubFormatOfTag(WAVE_FORMAT_PCM);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = QkAudio_SubFormatOfTag(WAVE_FORMAT_IEEE_FLOAT);

// When sub carries a format tag (the template form), stores it in *tag and returns true.
bool QkAudio_TagOfSubFormat(const GUID& sub, WORD* tag);

// Sample types and their format tags, bits and bytes.
#include "audio/formats/qksampletype.h"

#include <cstring>

namespace {

// Translates between wave format records and sample types, in both directions. One way, an
// extensible record is first reduced to a plain tag by its sub-format, then tag and bits select
// the type; the other way, three exported getters each read one field of a single table. The trip
// back need not give the original pair: 20-bit PCM becomes S24 and reads back as 24 bits.
struct TypeInfo {
  WORD tag;
  BYTE bits;
  BYTE bytes;
};

TypeInfo InfoOf(QKSAMPLETYPE type) {
  switch (type) {
    case QKSAMPLETYPE_U8: return {WAVE_FORMAT_PCM, 8, 1};
    case QKSAMPLETYPE_S16: return {WAVE_FORMAT_PCM, 16, 2};
    case QKSAMPLETYPE_S24: return {WAVE_FORMAT_PCM, 24, 3};
    case QKSAMPLETYPE_S32: return {WAVE_FORMAT_PCM, 32, 4};
    case QKSAMPLETYPE_F32: return {WAVE_FORMAT_IEEE_FLOAT, 32, 4};
    case QKSAMPLETYPE_F64: return {WAVE_FORMAT_IEEE_FLOAT, 64, 8};
    // Bits count the container here, and this tag with 32 bits maps back to the same type, as it
    // does with 24.
    case QKSAMPLETYPE_S24IN32: return {WAVE_FORMAT_QK_PCM_UNPACKED, 32, 4};
    case QKSAMPLETYPE_S8: return {WAVE_FORMAT_QK_PCM_SIGNED, 8, 1};
    case QKSAMPLETYPE_S16BE: return {WAVE_FORMAT_QK_PCM_BIGENDIAN, 16, 2};
    case QKSAMPLETYPE_S24BE: return {WAVE_FORMAT_QK_PCM_BIGENDIAN, 24, 3};
    case QKSAMPLETYPE_S32BE: return {WAVE_FORMAT_QK_PCM_BIGENDIAN, 32, 4};
    default: return {0, 0, 0};  // 0, 128, 129 and every other code
  }
}

}  // namespace

bool QkAudio_TagOfSubFormat(const GUID& sub, WORD* tag) {
  const GUID t = QkAudio_SubFormatOfTag(0);
  // A nonzero upper half must fail, or the cast below would cut 0x00010001 down to tag 1. On
  // failure *tag stays unwritten.
  if ((sub.Data1 >> 16) != 0 || sub.Data2 != t.Data2 || sub.Data3 != t.Data3 ||
      std::memcmp(sub.Data4, t.Data4, sizeof t.Data4) != 0)
    return false;
  *tag = static_cast<WORD>(sub.Data1);
  return true;
}

QK_API QKSAMPLETYPE QkAudio_GetSampleType2(DWORD tag, DWORD bits) {
  switch (tag) {
    case WAVE_FORMAT_PCM:
    case WAVE_FORMAT_QK_PCM_SIGNED:
      switch (bits) {
        // Signedness separates the two tags at 8 bits only; wider samples are signed under both.
        case 8: return tag == WAVE_FORMAT_PCM ? QKSAMPLETYPE_U8 : QKSAMPLETYPE_S8;
        case 16: return QKSAMPLETYPE_S16;
        case 20:
        case 24: return QKSAMPLETYPE_S24;
        case 32: return QKSAMPLETYPE_S32;
      }
      break;
    case WAVE_FORMAT_IEEE_FLOAT:
      if (bits == 32) return QKSAMPLETYPE_F32;
      if (bits == 64) return QKSAMPLETYPE_F64;
      break;
    case WAVE_FORMAT_QK_PCM_UNPACKED:
      if (bits == 24 || bits == 32) return QKSAMPLETYPE_S24IN32;
      break;
    case WAVE_FORMAT_QK_PCM_BIGENDIAN:
      switch (bits) {
        // A single byte has no byte order, so this gives the plain PCM type.
        case 8: return QKSAMPLETYPE_U8;
        case 16: return QKSAMPLETYPE_S16BE;
        case 24: return QKSAMPLETYPE_S24BE;
        case 32: return QKSAMPLETYPE_S32BE;
      }
      break;
    case WAVE_FORMAT_QK_PCM_INT32:
      if (bits == 16) return QKSAMPLETYPE_S16IN32_FE03;
      if (bits == 24) return QKSAMPLETYPE_S24IN32_FE03;
      break;
  }
  return QKSAMPLETYPE_NONE;
}

QK_API QKSAMPLETYPE QkAudio_GetSampleType(const WAVEFORMATEX* wfx) {
  if (wfx->wFormatTag != WAVE_FORMAT_EXTENSIBLE) return QkAudio_GetSampleType2(wfx->wFormatTag, wfx->wBitsPerSample);
  // The tag promises the longer record, so the caller's memory must hold all of it.
  const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wfx);
  WORD tag;
  if (!QkAudio_TagOfSubFormat(ext->SubFormat, &tag)) return QKSAMPLETYPE_NONE;
  QKSAMPLETYPE t = QkAudio_GetSampleType2(tag, wfx->wBitsPerSample);
  // PCM with 32 bits, 24 of them valid, turns from S32 into S24IN32; 32-bit float is left as F32.
  if (t == QKSAMPLETYPE_S32 && ext->Samples.wValidBitsPerSample == 24) t = QKSAMPLETYPE_S24IN32;
  return t;
}

QK_API WORD QkAudio_FormatTagFromSampleType(QKSAMPLETYPE type) { return InfoOf(type).tag; }
QK_API DWORD QkAudio_BitsFromSampleType(QKSAMPLETYPE type) { return InfoOf(type).bits; }
QK_API DWORD QkAudio_BytesFromSampleType(QKSAMPLETYPE type) { return InfoOf(type).bytes; }

// Block align, byte rate and extension fields play no part; both pointers must be valid.
QK_API BOOL QkAudio_IsEqualFormat(const WAVEFORMATEX* a, const WAVEFORMATEX* b) {
  return a->nChannels == b->nChannels && a->nSamplesPerSec == b->nSamplesPerSec && a->wFormatTag == b->wFormatTag &&
         a->wBitsPerSample == b->wBitsPerSample;
}

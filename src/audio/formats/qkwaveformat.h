// The library's audio format descriptor and its exchange with the Windows format records.
#pragma once
#include "audio/formats/qksampletype.h"

// Which Windows layout a conversion from a descriptor writes.
enum QKWAVEFORMAT_COPY_DEST : INT {
  QKWFCOPY_AUTO = 0,          // extensible when there is room and the descriptor came from one or has a
                              // non-default mask; otherwise as QKWFCOPY_MINIMAL
  QKWFCOPY_MINIMAL = 1,       // extensible only when the mask needs it (room permitting)
  QKWFCOPY_WAVEFORMATEX = 2,  // plain record, the mask dropped
  QKWFCOPY_MULTICHANNEL = 3,  // extensible for more than 2 channels, otherwise as QKWFCOPY_MINIMAL
  QKWFCOPY_EXTENSIBLE = 4,    // always extensible
};

// Descriptor flags.
#define QKWF_NOSAMPLETYPE 0x08u  // no sample type: tag, bits and extra bytes describe the format
#define QKWF_EXTENSIBLE 0x10u    // built from a WAVEFORMATEXTENSIBLE

#define QKWF_HEADSIZE 32u      // the fixed head
#define QKWF_EXTRAOFFSET 34u   // extra bytes follow the 16-bit extra count at offset 32
#define QKWF_MAXEXTRA 1024u

// A self-sized record: the 32-byte head below, then (when dwSize is at least 34) a 16-bit count
// and that many extra bytes of a compressed format. Copied by its own size; layout fixed.
struct QK_API _qkwaveformat {
  DWORD dwSize;
  QKSAMPLETYPE sampleType;
  DWORD nSamplesPerSec;
  WORD nChannels;
  WORD nBlockAlign;
  DWORD dwChannelMask;  // 0 stands for the default mask of the channel count
  DWORD dwFlags;
  WORD wFormatTag;      // meaningful only with QKWF_NOSAMPLETYPE
  WORD wBitsPerSample;  // meaningful only with QKWF_NOSAMPLETYPE
  DWORD nAvgBytesPerSec;

  // A descriptor of a sample type. size is the room the record has (32 when smaller).
  void Init(DWORD rate, QKSAMPLETYPE type, DWORD channels, DWORD mask, DWORD size);
  // A descriptor from a format tag and bits.
  void InitAsWfx(WORD tag, DWORD rate, WORD bits, WORD channels, DWORD mask, DWORD size);
  // A descriptor from a WAVEFORMATEX or WAVEFORMATEXTENSIBLE.
  void Init(DWORD size, const WAVEFORMATEX& wfx);
  DWORD UpdateBlockAlign();
  WORD FormatTag() const;
  WORD BitsPerSample() const;
  WORD BytesPerSample() const;
  bool IsCompressed() const;
  bool operator==(const _qkwaveformat& other) const;
  bool operator==(const WAVEFORMATEX& wfx) const;

  // The first c speaker positions: 2^c - 1 in 32 bits (0xFFFFFFFF from 32 channels on).
  static DWORD DefaultChannelMask(DWORD channels) {
    return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1u;
  }
  DWORD EffectiveChannelMask() const { return dwChannelMask ? dwChannelMask : DefaultChannelMask(nChannels); }
  bool IsDefaultChannelMaskFor(DWORD channels) const { return dwChannelMask == DefaultChannelMask(channels); }
  bool HasDefaultChannelMask() const { return dwChannelMask == 0 || IsDefaultChannelMaskFor(nChannels); }
  WORD ExtraCount() const {
    if (dwSize < QKWF_EXTRAOFFSET) return 0;
    WORD n;
    __builtin_memcpy(&n, reinterpret_cast<const BYTE*>(this) + QKWF_HEADSIZE, sizeof n);
    return n;
  }
  DWORD MaxExtraCount() const {
    if (dwSize < QKWF_EXTRAOFFSET) return 0;
    const DWORD n = dwSize - QKWF_EXTRAOFFSET;
    return n < QKWF_MAXEXTRA ? n : QKWF_MAXEXTRA;
  }
  const BYTE* ExtraBytes() const {
    return ExtraCount() ? reinterpret_cast<const BYTE*>(this) + QKWF_EXTRAOFFSET : nullptr;
  }
  BYTE* ExtraBytes() { return ExtraCount() ? reinterpret_cast<BYTE*>(this) + QKWF_EXTRAOFFSET : nullptr; }
  // Fills an extensible record; a mask of 0 becomes the default mask.
  static void FillWfExt(WAVEFORMATEXTENSIBLE* ext, DWORD rate, WORD bits, WORD channels, WORD validBits, DWORD mask,
                        const GUID& subFormat) {
    ext->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    ext->Format.nChannels = channels;
    ext->Format.nSamplesPerSec = rate;
    ext->Format.wBitsPerSample = bits;
    ext->Format.nBlockAlign = static_cast<WORD>(bits / 8 * channels);
    ext->Format.nAvgBytesPerSec = ext->Format.nBlockAlign * rate;
    ext->Format.cbSize = 22;
    ext->Samples.wValidBitsPerSample = validBits;
    ext->dwChannelMask = mask ? mask : DefaultChannelMask(channels);
    ext->SubFormat = subFormat;
  }
};
static_assert(sizeof(_qkwaveformat) == 32 && alignof(_qkwaveformat) == 4);
static_assert(offsetof(_qkwaveformat, nChannels) == 12 && offsetof(_qkwaveformat, dwChannelMask) == 16 &&
              offsetof(_qkwaveformat, wFormatTag) == 24 && offsetof(_qkwaveformat, nAvgBytesPerSec) == 28);

// An 18-byte WAVEFORMATEX built from a descriptor.
struct QK_API _qkwaveformat_wfxcopyhelper {
  WAVEFORMATEX wfx;
  explicit _qkwaveformat_wfxcopyhelper(const _qkwaveformat& wf);
};
static_assert(sizeof(_qkwaveformat_wfxcopyhelper) == 18);

// A 40-byte record built from a descriptor: a WAVEFORMATEXTENSIBLE, or a WAVEFORMATEX with up to
// 22 extra bytes.
struct QK_API _qkwaveformat_wfxecopyhelper {
  union {
    WAVEFORMATEX wfx;
    WAVEFORMATEXTENSIBLE wfext;
    BYTE bytes[40];
  };
  explicit _qkwaveformat_wfxecopyhelper(const _qkwaveformat& wf);
};
static_assert(sizeof(_qkwaveformat_wfxecopyhelper) == 40);

// Room for a WAVEFORMATEX or WAVEFORMATEXTENSIBLE with extra bytes.
struct QK_API _qkwaveformat_wfxplus {
  union {
    WAVEFORMATEX wfx;
    WAVEFORMATEXTENSIBLE wfext;
    BYTE bytes[136];
  };
  void Init(const WAVEFORMATEX* src, QKWAVEFORMAT_COPY_DEST choice);
};
static_assert(sizeof(_qkwaveformat_wfxplus) == 136);

// Descriptor to a Windows record of dstSize bytes; returns dst (null when dstSize is below 18).
QK_API WAVEFORMATEX* QkAudio_GeneralCopyWfx(WAVEFORMATEX* dst, DWORD dstSize, const _qkwaveformat& wf,
                                            QKWAVEFORMAT_COPY_DEST choice);
// Descriptor into a descriptor buffer of dstSize bytes (0 means 32); returns dst.
QK_API _qkwaveformat* QkAudio_GeneralCopyQkWaveFormat(_qkwaveformat* dst, DWORD dstSize, const _qkwaveformat& src,
                                                      QKWAVEFORMAT_COPY_DEST choice);
// A Windows record on the global heap (release with GlobalUnlock and GlobalFree(GlobalHandle(p))).
QK_API WAVEFORMATEX* QkAudio_AllocAndCopyWfx(const _qkwaveformat& wf, QKWAVEFORMAT_COPY_DEST choice);
QK_API WAVEFORMATEX* QkAudio_AllocAndCopyWfx(const _qkwaveformat* wf, QKWAVEFORMAT_COPY_DEST choice);
QK_API WAVEFORMATEX* QkAudio_AllocAndCopyWfx(const WAVEFORMATEX* src, QKWAVEFORMAT_COPY_DEST choice);

// Windows record to Windows record through a descriptor.
QK_API WAVEFORMATEX* QkAudio_CopyWfx(WAVEFORMATEX* dst, DWORD dstSize, const WAVEFORMATEX* src,
                                     QKWAVEFORMAT_COPY_DEST choice);
QK_API WAVEFORMATEXTENSIBLE* QkAudio_CopyWfExt(WAVEFORMATEXTENSIBLE* dst, const WAVEFORMATEX* src,
                                               QKWAVEFORMAT_COPY_DEST choice);
QK_API void QkAudio_CopyWfxToWfExt(const WAVEFORMATEX* src, WAVEFORMATEXTENSIBLE* dst);
QK_API void QkAudio_CopyWfExtToWfx(const WAVEFORMATEXTENSIBLE* src, WAVEFORMATEX* dst);
QK_API int QkAudio_IsCompressed(const WAVEFORMATEX* wfx);
QK_API int QkAudio_IsCompressedExtensible(WAVEFORMATEXTENSIBLE* ext);
QK_API int QkAudio_GetFormatTagExtensible(WAVEFORMATEXTENSIBLE* ext, DWORD* tag);
QK_API WORD QkAudio_GetWaveFormatTag(const WAVEFORMATEX* wfx);
QK_API void QkAudio_InitWfx(WAVEFORMATEX* wfx, DWORD rate, QKSAMPLETYPE type, DWORD channels);
QK_API void QkAudio_InitWfxFlex(WAVEFORMATEX* wfx, DWORD tag, DWORD rate, DWORD bits, DWORD channels, DWORD mask,
                                DWORD size);
// Repairs the block align of a PCM record (20 bits count as 24); 1 when it changed a field.
QK_API int QkAudio_FixBadWfx(WAVEFORMATEX* wfx);

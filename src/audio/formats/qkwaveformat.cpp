// The audio format descriptor and the Windows format records.
#include "audio/formats/qkwaveformat.h"

#include <algorithm>
#include <cstring>

#include "platform/qkwin.h"

namespace {

// Converts between Windows format records (the 18-byte plain head and the 40-byte extensible form)
// and a self-sized descriptor that names a format by sample type. A format without a sample type
// is flagged QKWF_NOSAMPLETYPE and keeps its tag, bits and extra bytes instead, so most functions
// here branch on that flag first. Record-to-record conversion goes through a temporary descriptor:
// Init reads the source, then QkAudio_GeneralCopyWfx picks a layout from the caller's choice, the
// channel mask and the room. The allocating functions work out the size first and then use that
// same writer.
constexpr DWORD kWfxSize = sizeof(WAVEFORMATEX);           // 18
constexpr DWORD kWfExtSize = sizeof(WAVEFORMATEXTENSIBLE);  // 40
// The cbSize of an extensible record: it counts the bytes after the 18-byte head, so 40 - 18 = 22.
constexpr DWORD kExtCbSize = kWfExtSize - kWfxSize;         // 22
constexpr DWORD kTempDescriptorSize = 128;

inline BYTE* Bytes(void* p) { return static_cast<BYTE*>(p); }
inline const BYTE* Bytes(const void* p) { return static_cast<const BYTE*>(p); }

// The count sits at offset 32, just past the declared fields, so the record needs room for at
// least 34 bytes.
void SetExtraCount(_qkwaveformat* wf, WORD n) { std::memcpy(Bytes(wf) + QKWF_HEADSIZE, &n, sizeof n); }

// The first step of every initialiser.
void WaveformatClear(_qkwaveformat* wf, DWORD size) {
  // The whole room is cleared, not just the head, so size must not exceed the real buffer. The
  // zeroed count word makes ExtraCount read 0 until an initialiser stores extra bytes.
  if (size <= QKWF_HEADSIZE) size = QKWF_HEADSIZE;
  std::memset(wf, 0, size);
  wf->dwSize = size;
}

// A mask of 0 stands for the default and so is not "non-default". For 2 channels the default is 3:
// masks 0 and 3 give false, 0x30 gives true.
bool IsNonDefaultMask(DWORD mask, DWORD channels) {
  return mask != 0 && mask != _qkwaveformat::DefaultChannelMask(channels);
}

// A temporary descriptor with room for extra bytes.
struct alignas(4) TempDescriptor {
  // After the 34 bytes of head and count, 94 bytes remain for extra data; Init cuts longer data to
  // that. The alignment is what the descriptor's DWORD fields need.
  BYTE bytes[kTempDescriptorSize];
  _qkwaveformat& wf() { return *reinterpret_cast<_qkwaveformat*>(bytes); }
};

// Extensible form of a record without a sample type: the kept tag goes into the sub-format.
void MakeExtensibleKeepingMask(WAVEFORMATEX* dst, const _qkwaveformat& wf) {
  // Run this after WriteKeptHead, which would otherwise reset the tag and cbSize, and only on a
  // destination of at least 40 bytes. The mask is copied as it is: a 0 stays 0 here, while
  // FillWfExt replaces it with the default.
  auto* ext = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(dst);
  ext->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  ext->Format.cbSize = kExtCbSize;
  ext->SubFormat = QkAudio_SubFormatOfTag(wf.wFormatTag);
  ext->Samples.wValidBitsPerSample = wf.wBitsPerSample;
  ext->dwChannelMask = wf.dwChannelMask;
}

// The plain head of a record without a sample type: kept tag and bits, cbSize 0.
void WriteKeptHead(WAVEFORMATEX* dst, const _qkwaveformat& wf) {
  dst->wFormatTag = wf.wFormatTag;
  dst->nChannels = wf.nChannels;
  dst->nSamplesPerSec = wf.nSamplesPerSec;
  dst->nAvgBytesPerSec = wf.nAvgBytesPerSec;
  dst->nBlockAlign = wf.nBlockAlign;
  dst->wBitsPerSample = wf.wBitsPerSample;
  // AppendExtra takes cbSize as its starting offset, so it must be set before any extra bytes are
  // added.
  dst->cbSize = 0;
}

// The extensible record of a sample type.
void WriteTypeExtensible(WAVEFORMATEX* dst, const _qkwaveformat& wf) {
  // The same width serves as container bits and valid bits, since a sample type carries a single
  // width.
  const WORD bits = static_cast<WORD>(QkAudio_BitsFromSampleType(wf.sampleType));
  _qkwaveformat::FillWfExt(reinterpret_cast<WAVEFORMATEXTENSIBLE*>(dst), wf.nSamplesPerSec, bits, wf.nChannels, bits,
                           wf.dwChannelMask, QkAudio_SubFormatOfTag(QkAudio_FormatTagFromSampleType(wf.sampleType)));
}

// Appends up to room extra bytes after the head (18 + cbSize) and grows cbSize.
void AppendExtra(WAVEFORMATEX* dst, const _qkwaveformat& wf, LONG room) {
  // room is signed because callers get it by subtraction. With a plain head in a 40-byte buffer
  // room is 22, so 30 extra bytes are cut to 22 and cbSize becomes 22.
  const DWORD n = wf.ExtraCount();
  if (n == 0 || room <= 0) return;
  const DWORD k = std::min<DWORD>(n, static_cast<DWORD>(room));
  // The target follows whatever cbSize already covers: offset 18 after a plain head, offset 40
  // after an extensible one.
  std::memcpy(Bytes(dst) + kWfxSize + dst->cbSize, wf.ExtraBytes(), k);
  dst->cbSize = static_cast<WORD>(dst->cbSize + k);
}

// The extra bytes of a Windows record that a descriptor keeps.
const BYTE* OfferedExtra(const WAVEFORMATEX& wfx, DWORD* count) {
  // For an extensible record only the bytes past the first 22 are extra: a cbSize of 30 offers 8.
  // A cbSize on plain PCM or float is ignored. The returned pointer has meaning only when the
  // count is not 0.
  if (wfx.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    *count = wfx.cbSize > kExtCbSize ? wfx.cbSize - kExtCbSize : 0;
    return Bytes(&wfx) + kWfExtSize;
  }
  *count = (wfx.wFormatTag == WAVE_FORMAT_PCM || wfx.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) ? 0 : wfx.cbSize;
  return Bytes(&wfx) + kWfxSize;
}

// The zero test comes before memcmp because ExtraBytes returns null for an empty list.
bool SameExtra(DWORD n1, const BYTE* p1, DWORD n2, const BYTE* p2) {
  return n1 == n2 && (n1 == 0 || std::memcmp(p1, p2, n1) == 0);
}

// Zero masks are expanded first, so for 2 channels a mask of 0 equals a mask of 3.
bool MasksEqual(DWORD m1, DWORD c1, DWORD m2, DWORD c2) {
  if (m1 == 0) m1 = _qkwaveformat::DefaultChannelMask(c1);
  if (m2 == 0) m2 = _qkwaveformat::DefaultChannelMask(c2);
  return m1 == m2;
}

// A zero-filled block for a record of size bytes. Every reader takes a record tagged 0xFFFE as the
// 40-byte extensible structure, whatever its cbSize says: such a record gets at least 40 bytes,
// the part beyond its own bytes left zero.
WAVEFORMATEX* AllocWfx(DWORD size, bool extensibleTag) {
  if (extensibleTag && size < kWfExtSize) size = kWfExtSize;
  // The block is movable, so its address holds only while it is locked. It is returned locked, and
  // the caller unlocks it on release.
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  if (!h) return nullptr;
  void* p = GlobalLock(h);
  if (!p) GlobalFree(h);
  return static_cast<WAVEFORMATEX*>(p);
}

}  // namespace

// ---- descriptor members ---------------------------------------------------------------------

void _qkwaveformat::Init(DWORD rate, QKSAMPLETYPE type, DWORD channels, DWORD mask, DWORD size) {
  // Clearing must come first, as it wipes every field. It also leaves dwFlags at 0, which makes
  // FormatTag and BitsPerSample derive their answers from the sample type.
  WaveformatClear(this, size);
  dwChannelMask = mask;
  sampleType = type;
  nSamplesPerSec = rate;
  nChannels = static_cast<WORD>(channels);
  // With 2 bytes per sample, 2 channels and a rate of 48000, the block align is 4 and the byte
  // rate 192000.
  nBlockAlign = static_cast<WORD>(QkAudio_BytesFromSampleType(type) * channels);
  nAvgBytesPerSec = nBlockAlign * rate;
}

void _qkwaveformat::InitAsWfx(WORD tag, DWORD rate, WORD bits, WORD channels, DWORD mask, DWORD size) {
  WaveformatClear(this, size);
  // 20-bit PCM is treated as 24-bit before the type lookup, so the block align below is also
  // computed from 24 bits: 6 bytes for stereo.
  if (tag == WAVE_FORMAT_PCM && bits == 20) bits = 24;
  sampleType = QkAudio_GetSampleType2(tag, bits);
  if (sampleType == QKSAMPLETYPE_NONE) {
    dwFlags |= QKWF_NOSAMPLETYPE;
    wFormatTag = tag;
    wBitsPerSample = bits;
  }
  dwChannelMask = mask;
  nChannels = channels;
  nSamplesPerSec = rate;
  nBlockAlign = static_cast<WORD>(static_cast<DWORD>(channels) * bits / 8);
  nAvgBytesPerSec = nBlockAlign * rate;
}

void _qkwaveformat::Init(DWORD size, const WAVEFORMATEX& wfx) {
  WaveformatClear(this, size);
  nSamplesPerSec = wfx.nSamplesPerSec;
  nChannels = wfx.nChannels;
  nBlockAlign = wfx.nBlockAlign;
  nAvgBytesPerSec = wfx.nAvgBytesPerSec;
  sampleType = QkAudio_GetSampleType(&wfx);

  // The block align of plain PCM is recomputed rather than taken over. The work is done on a copy
  // of the head because the source is const: 20-bit stereo that claims 5 bytes per block is stored
  // with 6.
  if (wfx.wFormatTag == WAVE_FORMAT_PCM) {
    WAVEFORMATEX copy = wfx;
    QkAudio_FixBadWfx(&copy);
    nBlockAlign = copy.nBlockAlign;
  }
  if (wfx.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(wfx);
    dwFlags |= QKWF_EXTENSIBLE;
    dwChannelMask = ext.dwChannelMask;
    // A sub-format left empty by the writer: the bits decide, when the record is consistent.
    if (sampleType == QKSAMPLETYPE_NONE && ext.SubFormat == GUID_NULL && (wfx.cbSize == 0 || wfx.cbSize == kExtCbSize) &&
        static_cast<DWORD>(wfx.nChannels) * wfx.wBitsPerSample / 8 == wfx.nBlockAlign &&
        wfx.nSamplesPerSec * wfx.nBlockAlign == wfx.nAvgBytesPerSec) {
      // With no sub-format to tell integer from float, 32 bits are taken as float. Widths not
      // listed leave the type at NONE, and the record is then kept by tag and bits below.
      switch (wfx.wBitsPerSample) {
        case 8: sampleType = QKSAMPLETYPE_U8; break;
        case 16: sampleType = QKSAMPLETYPE_S16; break;
        case 24: sampleType = QKSAMPLETYPE_S24; break;
        case 32: sampleType = QKSAMPLETYPE_F32; break;
        case 64: sampleType = QKSAMPLETYPE_F64; break;
      }
    }
  }

  WORD extra = 0;
  if (sampleType == QKSAMPLETYPE_NONE) {
    dwFlags |= QKWF_NOSAMPLETYPE;
    // For an extensible record this is the tag behind its sub-format, or 0 when the sub-format has
    // none.
    wFormatTag = QkAudio_GetWaveFormatTag(&wfx);
    wBitsPerSample = wfx.wBitsPerSample;
    DWORD offered;
    const BYTE* src = OfferedExtra(wfx, &offered);
    // dwSize still holds the caller's room at this point, and MaxExtraCount depends on it. That is
    // why the final size is written only after the extra bytes are stored.
    if (dwSize >= QKWF_EXTRAOFFSET) {
      extra = static_cast<WORD>(std::min(offered, MaxExtraCount()));
      SetExtraCount(this, extra);
      if (extra) std::memcpy(Bytes(this) + QKWF_EXTRAOFFSET, src, extra);
    }
  }
  // The size now describes the content instead of the room, and leaves out the 2-byte count: 10
  // extra bytes give 42, although the data ends at offset 44.
  dwSize = QKWF_HEADSIZE + extra;
}

// Call this after changing the sample type, channel count or rate. Without a sample type the
// stored values stay, since block sizes of such formats cannot be derived from a sample width.
DWORD _qkwaveformat::UpdateBlockAlign() {
  if (sampleType != QKSAMPLETYPE_NONE) {
    nBlockAlign = static_cast<WORD>(QkAudio_BytesFromSampleType(sampleType) * nChannels);
    nAvgBytesPerSec = nBlockAlign * nSamplesPerSec;
  }
  return nBlockAlign;
}

// The flag decides, not sampleType, because wFormatTag stays 0 in a descriptor that has a sample
// type.
WORD _qkwaveformat::FormatTag() const {
  return (dwFlags & QKWF_NOSAMPLETYPE) ? wFormatTag : QkAudio_FormatTagFromSampleType(sampleType);
}

WORD _qkwaveformat::BitsPerSample() const {
  return (dwFlags & QKWF_NOSAMPLETYPE) ? wBitsPerSample : static_cast<WORD>(QkAudio_BitsFromSampleType(sampleType));
}

WORD _qkwaveformat::BytesPerSample() const { return BitsPerSample() / 8; }

bool _qkwaveformat::IsCompressed() const { return (dwFlags & QKWF_NOSAMPLETYPE) != 0; }

// The QKWF_EXTENSIBLE flag and the block align take no part, so descriptors built from a plain and
// an extensible record of the same format can be equal. Tag, bits, byte rate and extra bytes count
// only when there is no sample type.
bool _qkwaveformat::operator==(const _qkwaveformat& o) const {
  if (sampleType != o.sampleType || nSamplesPerSec != o.nSamplesPerSec || nChannels != o.nChannels) return false;
  if ((dwFlags & QKWF_NOSAMPLETYPE) != (o.dwFlags & QKWF_NOSAMPLETYPE)) return false;
  if (!MasksEqual(dwChannelMask, nChannels, o.dwChannelMask, o.nChannels)) return false;
  if (!(dwFlags & QKWF_NOSAMPLETYPE)) return true;
  return wFormatTag == o.wFormatTag && wBitsPerSample == o.wBitsPerSample && nAvgBytesPerSec == o.nAvgBytesPerSec &&
         SameExtra(ExtraCount(), ExtraBytes(), o.ExtraCount(), o.ExtraBytes());
}

bool _qkwaveformat::operator==(const WAVEFORMATEX& wfx) const {
  if (nSamplesPerSec != wfx.nSamplesPerSec || nChannels != wfx.nChannels) return false;
  const bool ext = wfx.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  if (dwFlags & QKWF_NOSAMPLETYPE) {
    if (wFormatTag != wfx.wFormatTag || nAvgBytesPerSec != wfx.nAvgBytesPerSec || wBitsPerSample != wfx.wBitsPerSample)
      return false;
  } else if (sampleType != QkAudio_GetSampleType(&wfx)) {
    return false;
  }
  // A plain record has no mask, and 0 stands for the default. A plain stereo record therefore
  // matches a descriptor with mask 0 or 3, but not one with 0x30.
  const DWORD mask = ext ? reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(wfx).dwChannelMask : 0;
  if (!MasksEqual(dwChannelMask, nChannels, mask, wfx.nChannels)) return false;
  if (!(dwFlags & QKWF_NOSAMPLETYPE)) return true;
  const DWORD n = ext ? (wfx.cbSize > kExtCbSize ? wfx.cbSize - kExtCbSize : 0) : wfx.cbSize;
  return SameExtra(ExtraCount(), ExtraBytes(), n, Bytes(&wfx) + (ext ? kWfExtSize : kWfxSize));
}

// ---- descriptor to Windows record ------------------------------------------------------------

QK_API WAVEFORMATEX* QkAudio_GeneralCopyWfx(WAVEFORMATEX* dst, DWORD dstSize, const _qkwaveformat& wf,
                                            QKWAVEFORMAT_COPY_DEST choice) {
  // No Windows record fits in fewer than 18 bytes, and an extensible one needs 40: the layout is
  // never written beyond the room the caller gave.
  if (dstSize < kWfxSize) return nullptr;
  // True demands the extensible layout. False does not rule it out: QkAudio_InitWfxFlex can still
  // pick it because of the mask.
  bool forced;
  switch (choice) {
    case QKWFCOPY_AUTO:
      forced = dstSize >= kWfExtSize && ((wf.dwFlags & QKWF_EXTENSIBLE) || IsNonDefaultMask(wf.dwChannelMask, wf.nChannels));
      break;
    case QKWFCOPY_MULTICHANNEL: forced = wf.nChannels > 2; break;
    case QKWFCOPY_EXTENSIBLE: forced = true; break;
    default: forced = false; break;
  }
  if (dstSize < kWfExtSize) forced = false;
  // A mask of 0 makes QkAudio_InitWfxFlex write the plain layout whatever the room or channel
  // count.
  const DWORD mask = choice == QKWFCOPY_WAVEFORMATEX ? 0 : wf.dwChannelMask;

  if (!(wf.dwFlags & QKWF_NOSAMPLETYPE)) {
    if (forced)
      WriteTypeExtensible(dst, wf);
    else
      QkAudio_InitWfxFlex(dst, QkAudio_FormatTagFromSampleType(wf.sampleType), wf.nSamplesPerSec,
                          QkAudio_BitsFromSampleType(wf.sampleType), wf.nChannels, mask, dstSize);
    return dst;
  }

  WriteKeptHead(dst, wf);
  // Unless forced, the extensible form must leave room for all extra bytes: with 10 of them it
  // takes 50 bytes, otherwise the head stays plain.
  if (forced || (IsNonDefaultMask(wf.dwChannelMask, wf.nChannels) && dstSize >= kWfExtSize + wf.ExtraCount()))
    MakeExtensibleKeepingMask(dst, wf);
  // cbSize is 0 or 22 by now, so a 50-byte destination with an extensible head has 50 - 18 - 22 =
  // 10 bytes left. The arithmetic is signed so that a shortage would not wrap to a huge room.
  AppendExtra(dst, wf, static_cast<LONG>(dstSize) - static_cast<LONG>(kWfxSize) - dst->cbSize);
  return dst;
}

QK_API _qkwaveformat* QkAudio_GeneralCopyQkWaveFormat(_qkwaveformat* dst, DWORD dstSize, const _qkwaveformat& src,
                                                      QKWAVEFORMAT_COPY_DEST) {
  const DWORD d = dstSize ? dstSize : QKWF_HEADSIZE;
  const DWORD srcExtra = src.ExtraCount();
  DWORD s = src.dwSize ? src.dwSize : QKWF_HEADSIZE;
  // dwSize may still be the room given to an initialiser. A descriptor set up with 128 bytes and
  // no extra data is copied as 32.
  s = std::min(s, QKWF_HEADSIZE + srcExtra);
  // The size field does not count the 16-bit extra count: copy that word and every extra byte.
  if (srcExtra) s += QKWF_EXTRAOFFSET - QKWF_HEADSIZE;
  std::memmove(dst, &src, std::min(d, s));
  if (d > s) std::memset(Bytes(dst) + s, 0, d - s);
  // Set to the full room for now, because ExtraCount reads the count word only when dwSize is at
  // least 34.
  dst->dwSize = d;
  WORD extra = 0;
  if (d >= QKWF_EXTRAOFFSET) {
    extra = dst->ExtraCount();
    // Extra bytes are kept whole or dropped: with d = 50 there is room for 16, so a source with 20
    // ends up with a count of 0 and a size of 32.
    if (srcExtra > std::min<DWORD>(d - QKWF_EXTRAOFFSET, QKWF_MAXEXTRA)) {
      extra = 0;
      SetExtraCount(dst, 0);
    }
  }
  dst->dwSize = QKWF_HEADSIZE + extra;
  return dst;
}

QK_API WAVEFORMATEX* QkAudio_AllocAndCopyWfx(const _qkwaveformat& wf, QKWAVEFORMAT_COPY_DEST choice) {
  const bool nonDefault = IsNonDefaultMask(wf.dwChannelMask, wf.nChannels);
  bool extensible;
  switch (choice) {
    case QKWFCOPY_AUTO: extensible = (wf.dwFlags & QKWF_EXTENSIBLE) || nonDefault; break;
    case QKWFCOPY_MINIMAL: extensible = nonDefault; break;
    case QKWFCOPY_MULTICHANNEL: extensible = wf.nChannels >= 3; break;
    case QKWFCOPY_EXTENSIBLE: extensible = true; break;
    default: extensible = false; break;
  }
  // The size also steers the writer: without extra bytes, 18 rules out the extensible layout.
  const DWORD size = (extensible ? kWfExtSize : kWfxSize) + wf.ExtraCount();
  // A format kept without a sample type may carry the tag 0xFFFE into a plain head.
  WAVEFORMATEX* p = AllocWfx(size, (wf.dwFlags & QKWF_NOSAMPLETYPE) && wf.wFormatTag == WAVE_FORMAT_EXTENSIBLE);
  // The writer gets the computed size, not the raised one, so the zero padding after a 0xFFFE head
  // is not taken as room for more data.
  if (p) QkAudio_GeneralCopyWfx(p, size, wf, choice);
  return p;
}

QK_API WAVEFORMATEX* QkAudio_AllocAndCopyWfx(const _qkwaveformat* wf, QKWAVEFORMAT_COPY_DEST choice) {
  return QkAudio_AllocAndCopyWfx(*wf, choice);
}

QK_API WAVEFORMATEX* QkAudio_AllocAndCopyWfx(const WAVEFORMATEX* src, QKWAVEFORMAT_COPY_DEST choice) {
  const bool ext = src->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  // When the source already has a suitable layout it is duplicated byte for byte. This keeps all
  // its extra bytes, where the route through TempDescriptor keeps at most 94.
  if (choice == QKWFCOPY_AUTO || (ext && choice == QKWFCOPY_EXTENSIBLE) ||
      (!ext && (choice == QKWFCOPY_MINIMAL || choice == QKWFCOPY_WAVEFORMATEX))) {
    const DWORD size = kWfxSize + src->cbSize;
    WAVEFORMATEX* p = AllocWfx(size, ext);
    if (p) std::memcpy(p, src, size);
    return p;
  }
  TempDescriptor t;
  t.wf().Init(kTempDescriptorSize, *src);
  return QkAudio_AllocAndCopyWfx(t.wf(), choice);
}

// With only 18 bytes given, QkAudio_InitWfxFlex cannot choose the extensible form, so the mask is
// lost. Extra bytes are dropped too and cbSize is 0.
_qkwaveformat_wfxcopyhelper::_qkwaveformat_wfxcopyhelper(const _qkwaveformat& wf) {
  if (wf.dwFlags & QKWF_NOSAMPLETYPE)
    WriteKeptHead(&wfx, wf);
  else
    QkAudio_InitWfxFlex(&wfx, wf.FormatTag(), wf.nSamplesPerSec, wf.BitsPerSample(), wf.nChannels, wf.dwChannelMask,
                        kWfxSize);
}

_qkwaveformat_wfxecopyhelper::_qkwaveformat_wfxecopyhelper(const _qkwaveformat& wf) {
  std::memset(bytes, 0, sizeof bytes);
  const bool forced = (wf.dwFlags & QKWF_EXTENSIBLE) || IsNonDefaultMask(wf.dwChannelMask, wf.nChannels);
  if (wf.dwFlags & QKWF_NOSAMPLETYPE) {
    WriteKeptHead(&wfx, wf);
    if (forced) MakeExtensibleKeepingMask(&wfx, wf);
    // Leaves 22 bytes for extra data after a plain head and 0 after an extensible one.
    AppendExtra(&wfx, wf, static_cast<LONG>(sizeof bytes - kWfxSize - wfx.cbSize));
  } else if (forced) {
    WriteTypeExtensible(&wfx, wf);
  } else {
    // This can still write an extensible record: 6 channels with the default mask 0x3F do, while 6
    // channels with mask 0 stay plain.
    QkAudio_InitWfxFlex(&wfx, wf.FormatTag(), wf.nSamplesPerSec, wf.BitsPerSample(), wf.nChannels, wf.dwChannelMask,
                        sizeof bytes);
  }
}

// 136 bytes hold the largest result of the temporary descriptor: 40 + 94 = 134.
void _qkwaveformat_wfxplus::Init(const WAVEFORMATEX* src, QKWAVEFORMAT_COPY_DEST choice) {
  QkAudio_CopyWfx(&wfx, sizeof bytes, src, choice);
}

// ---- Windows records -------------------------------------------------------------------------

QK_API WAVEFORMATEX* QkAudio_CopyWfx(WAVEFORMATEX* dst, DWORD dstSize, const WAVEFORMATEX* src,
                                     QKWAVEFORMAT_COPY_DEST choice) {
  // The source is read completely into the descriptor before dst is written, so both may be the
  // same record.
  TempDescriptor t;
  t.wf().Init(kTempDescriptorSize, *src);
  return QkAudio_GeneralCopyWfx(dst, dstSize, t.wf(), choice);
}

QK_API WAVEFORMATEXTENSIBLE* QkAudio_CopyWfExt(WAVEFORMATEXTENSIBLE* dst, const WAVEFORMATEX* src,
                                               QKWAVEFORMAT_COPY_DEST choice) {
  // The null result for short destinations cannot occur with 40 bytes. A plain result leaves the
  // rest of dst as it was.
  QkAudio_CopyWfx(&dst->Format, kWfExtSize, src, choice);
  return dst;
}

QK_API void QkAudio_CopyWfxToWfExt(const WAVEFORMATEX* src, WAVEFORMATEXTENSIBLE* dst) {
  // A raw copy without conversion, capped at 40 bytes. For a source with cbSize 0 only the first
  // 18 bytes of dst change.
  std::memcpy(dst, src, std::min<DWORD>(kWfxSize + src->cbSize, kWfExtSize));
}

QK_API void QkAudio_CopyWfExtToWfx(const WAVEFORMATEXTENSIBLE* src, WAVEFORMATEX* dst) {
  if (src->Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
    std::memcpy(dst, src, kWfxSize);
    return;
  }
  WORD tag;
  if (src->SubFormat == KSDATAFORMAT_SUBTYPE_PCM)
    tag = WAVE_FORMAT_PCM;
  else if (src->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
    tag = WAVE_FORMAT_IEEE_FLOAT;
  else
    return;
  // Copies the 16 bytes before cbSize, then replaces the extensible tag. For a sub-format other
  // than PCM or float the function has already returned with dst untouched.
  std::memcpy(dst, src, offsetof(WAVEFORMATEX, cbSize));
  dst->wFormatTag = tag;
  dst->cbSize = 0;
}

QK_API int QkAudio_IsCompressedExtensible(WAVEFORMATEXTENSIBLE* ext) {
  // cbSize is tested first, because a shorter record does not claim to contain a sub-format. Such
  // a record counts as compressed.
  const bool plain = ext->Format.cbSize >= kExtCbSize &&
                     (ext->SubFormat == KSDATAFORMAT_SUBTYPE_PCM || ext->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  return plain ? 0 : 1;
}

QK_API int QkAudio_IsCompressed(const WAVEFORMATEX* wfx) {
  if (wfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE)
    return QkAudio_IsCompressedExtensible(reinterpret_cast<WAVEFORMATEXTENSIBLE*>(const_cast<WAVEFORMATEX*>(wfx)));
  switch (wfx->wFormatTag) {
    case WAVE_FORMAT_PCM:
    case WAVE_FORMAT_IEEE_FLOAT:
    case WAVE_FORMAT_QK_PCM_UNPACKED:
    case WAVE_FORMAT_QK_PCM_SIGNED:
    case WAVE_FORMAT_QK_PCM_BIGENDIAN:
      // Even a known tag counts as compressed unless the block align fits: 16-bit stereo must have
      // 4.
      return wfx->nBlockAlign == wfx->wBitsPerSample / 8 * wfx->nChannels ? 0 : 1;
    default: return 1;
  }
}

// On a return of 0 the output tag is not written.
QK_API int QkAudio_GetFormatTagExtensible(WAVEFORMATEXTENSIBLE* ext, DWORD* tag) {
  if (ext->Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE || ext->Format.cbSize < kExtCbSize) return 0;
  if (ext->SubFormat == KSDATAFORMAT_SUBTYPE_PCM) {
    *tag = WAVE_FORMAT_PCM;
    return 1;
  }
  if (ext->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
    *tag = WAVE_FORMAT_IEEE_FLOAT;
    return 1;
  }
  return 0;
}

QK_API WORD QkAudio_GetWaveFormatTag(const WAVEFORMATEX* wfx) {
  if (!wfx) return 0;
  // An extensible record too short for a sub-format reports its own tag, 0xFFFE; a complete one
  // with an unknown sub-format reports 0.
  if (wfx->wFormatTag != WAVE_FORMAT_EXTENSIBLE || wfx->cbSize < kExtCbSize) return wfx->wFormatTag;
  WORD tag;
  return QkAudio_TagOfSubFormat(reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wfx)->SubFormat, &tag) ? tag : 0;
}

QK_API void QkAudio_InitWfx(WAVEFORMATEX* wfx, DWORD rate, QKSAMPLETYPE type, DWORD channels) {
  const DWORD bits = QkAudio_BitsFromSampleType(type);
  wfx->wFormatTag = QkAudio_FormatTagFromSampleType(type);
  wfx->nChannels = static_cast<WORD>(channels);
  wfx->nSamplesPerSec = rate;
  wfx->wBitsPerSample = static_cast<WORD>(bits);
  wfx->nBlockAlign = static_cast<WORD>(bits / 8 * channels);
  wfx->nAvgBytesPerSec = wfx->nBlockAlign * rate;
  wfx->cbSize = 0;
}

QK_API void QkAudio_InitWfxFlex(WAVEFORMATEX* wfx, DWORD tag, DWORD rate, DWORD bits, DWORD channels, DWORD mask,
                                DWORD size) {
  const DWORD defaultMask = _qkwaveformat::DefaultChannelMask(channels);
  // Stereo with mask 3 stays plain, stereo with 0x30 or 6 channels with 0x3F become extensible,
  // and mask 0 is plain for any channel count.
  if (mask != 0 && size >= kWfExtSize && (channels > 2 || mask != defaultMask)) {
    // A mask may not name more speakers than there are channels: 0x3F with 2 channels falls back
    // to 3. The record is still written as extensible.
    if (static_cast<DWORD>(__builtin_popcount(mask)) > channels) mask = defaultMask;
    _qkwaveformat::FillWfExt(reinterpret_cast<WAVEFORMATEXTENSIBLE*>(wfx), rate, static_cast<WORD>(bits),
                             static_cast<WORD>(channels), static_cast<WORD>(bits), mask,
                             QkAudio_SubFormatOfTag(static_cast<WORD>(tag)));
    return;
  }
  wfx->wFormatTag = static_cast<WORD>(tag);
  wfx->nChannels = static_cast<WORD>(channels);
  wfx->nSamplesPerSec = rate;
  wfx->wBitsPerSample = static_cast<WORD>(bits);
  wfx->nBlockAlign = static_cast<WORD>(bits / 8 * channels);
  wfx->nAvgBytesPerSec = wfx->nBlockAlign * rate;
  wfx->cbSize = 0;
}

QK_API int QkAudio_FixBadWfx(WAVEFORMATEX* wfx) {
  if (wfx->wFormatTag != WAVE_FORMAT_PCM) return 0;
  int changed = 0;
  // This comes before the block align, which must be computed from the widened 24 bits.
  if (wfx->wBitsPerSample == 20) {
    wfx->wBitsPerSample = 24;
    changed = 1;
  }
  // A sample occupies whole bytes: a width that is not a multiple of 8 (12-bit PCM) rounds up.
  const WORD align = static_cast<WORD>((wfx->wBitsPerSample + 7u) / 8u * wfx->nChannels);
  if (wfx->nBlockAlign != align) {
    wfx->nBlockAlign = align;
    changed = 1;
  }
  return changed;
}

// The render template record: making, copying, assigning, texts, basic templates, values, bit
// rates, CRC-32 and content GUIDs, the version-1 uplift and the preset classification.
#include "shared/filemng/qkfiotemplate.h"

#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#include <algorithm>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/bitmap/qkyuvlayout.h"
#include "shared/filemng/qkfiomanager.h"
#include "shared/filemng/qkfiotemplcache.h"

namespace {

// The first character lands in the lowest byte, so the code reads in order in little-endian
// memory: 'N', 'V', '1', '2' gives 0x3231564E.
constexpr DWORD TemplFourCC(char a, char b, char c, char d) {
  return DWORD(BYTE(a)) | DWORD(BYTE(b)) << 8 | DWORD(BYTE(c)) << 16 | DWORD(BYTE(d)) << 24;
}

// Rounds up to a multiple of four: 5 becomes 8, 8 stays 8. The text area starts at such an offset
// behind the data, so code that computes a record's size must round the data size the same way.
constexpr size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }
// The bytes from the audio section to the text counts: what CRC-32 and MD5 cover of the fixed part.
constexpr size_t kHashFrom = 56;
constexpr size_t kHashTo = 528;
constexpr char kMd5Salt[] = "Zorora2007 V2 Template Data";  // hashed with its terminating zero
// 27 characters and the terminating zero. The salt goes into the content GUID, so changing it or
// its length changes the GUID of each template hashed.
static_assert(sizeof kMd5Salt == 28);

BYTE* Bytes(tagQKTEMPLATExV2* t) { return reinterpret_cast<BYTE*>(t); }
const BYTE* Bytes(const tagQKTEMPLATExV2* t) { return reinterpret_cast<const BYTE*>(t); }

// Counts the units before the terminator; a null pointer counts as an empty text.
size_t Length(LPCWSTR s) {
  size_t n = 0;
  while (s && s[n]) ++n;
  return n;
}

// The offset of the text area, and the units it holds, bounded by the record's Size.
size_t TextOffset(const tagQKTEMPLATExV2* t) { return QKTEMPLATE_FIXEDSIZE + Align4(t->cbExtra); }
// TextChars is what the record claims, the room behind the data is what it can hold, and the
// smaller one counts: with 10 bytes left and TextChars 8 the result is 5. A Size that ends before
// the text area gives 0.
size_t TextUnits(const tagQKTEMPLATExV2* t) {
  const size_t at = TextOffset(t);
  if (t->Size < at) return 0;
  const size_t room = (t->Size - at) / 2;
  return t->TextChars < room ? t->TextChars : room;
}
// Data bytes inside Size.
size_t DataBytes(const tagQKTEMPLATExV2* t) {
  // cbExtra is cut to what Size leaves behind the fixed part, so that reading or clearing this
  // many bytes stays inside the record as Size describes it.
  if (t->Size <= QKTEMPLATE_FIXEDSIZE) return 0;
  const size_t room = t->Size - QKTEMPLATE_FIXEDSIZE;
  return t->cbExtra < room ? t->cbExtra : room;
}

// For these codes FioFrameBytes asks YUVImageBytes for the size; other formats are computed as
// packed rows of biBitCount bits a pixel.
const DWORD kYuvCodes[] = {TemplFourCC('I', '4', '2', '0'), TemplFourCC('Y', 'V', '1', '2'), TemplFourCC('Y', 'V', '1', '6'),
                           TemplFourCC('N', 'V', '1', '2'), TemplFourCC('Y', 'U', 'Y', 'V'), TemplFourCC('U', 'Y', 'V', 'Y'),
                           TemplFourCC('P', '0', '1', '0'), TemplFourCC('P', '2', '1', '0'), TemplFourCC('P', '4', '1', '0'),
                           TemplFourCC('A', '4', '1', '0'), TemplFourCC('P', 'L', '1', '0'), TemplFourCC('v', '2', '1', '0')};

// A section counts as present when the caller selected it and the template has at least one stream
// of it.
bool HasAudio(const tagQKTEMPLATExV2* t, DWORD sections) { return (sections & QKTEMPLATE_AUDIO) && t->AudioStreams > 0; }
bool HasVideo(const tagQKTEMPLATExV2* t, DWORD sections) { return (sections & QKTEMPLATE_VIDEO) && t->VideoStreams > 0; }

// The audio format of a template: the codec format when its tag is set, else the plain one.
const _qkwaveformat* ChosenAudio(const tagQKTEMPLATExV2* t, bool* codec) {
  // A zero format tag marks the codec slot as unused.
  const bool c = t->AudioCodecFmt()->FormatTag() != 0;
  if (codec) *codec = c;
  return c ? t->AudioCodecFmt() : t->AudioFmt();
}

DWORD AudioBitsPerSecond(const tagQKTEMPLATExV2* t) {
  bool codec = false;
  const _qkwaveformat* f = ChosenAudio(t, &codec);
  // An average byte rate says nothing firm about a variable rate codec, so the rate is reported as
  // 0, which also adds nothing to the sum in QkFio_GetTemplateBitrate.
  if (codec && (t->AudioFlags & QKTEMPLATE_AF_VBR)) return 0;
  return f->nAvgBytesPerSec * 8u;
}

LONGLONG VideoBitsPerSecond(const tagQKTEMPLATExV2* t) {
  // A stored byte rate wins over any estimate. It is widened before the multiplication, since a
  // DWORD times 8 would wrap from 536870912 on.
  if (t->VideoByteRate >= 1) return LONGLONG(uint64_t(t->VideoByteRate) * 8u);
  double frameBytes = 0;
  const BITMAPINFOHEADER& c = t->VideoCodecFormat;
  // Without a stored rate, the estimate is frame size times frame rate. The codec header's
  // biSizeImage is used when there is a codec and it states one; otherwise the size of the
  // uncompressed frame is computed.
  if (c.biCompression != 0 && c.biSizeImage != 0)
    frameBytes = c.biSizeImage;
  else
    frameBytes = qk::FioFrameBytes(t->VideoFormat);
  double perSecond = frameBytes * t->VideoExtension.frameRate;
  // Pulldown shows four film frames as five video frames, hence the factor 5/4: 24 frames a second
  // count as 30.
  if (t->VideoFlags & QKTEMPLATE_VF_PULLDOWN) perSecond *= 1.25;
  // The limit also keeps the conversion and the multiplication by 8 in range: 8.0e18 still fits a
  // LONGLONG, whose top is about 9.2e18. The test is negated because a comparison with NaN is
  // false.
  if (!(std::fabs(perSecond) < 1.0e18)) return 0;  // NaN or beyond any real rate
  return LONGLONG(perSecond) * 8;
}

// CRC-32 or MD5 over what both cover.
template <class Sink>
void HashPieces(const tagQKTEMPLATExV2* t, BOOL withTexts, Sink&& sink) {
  // The order of the pieces is part of the result: fixed part, data, name, notes. The padding
  // behind the data and the terminators of the texts are left out.
  sink(Bytes(t) + kHashFrom, kHashTo - kHashFrom);
  if (const size_t n = DataBytes(t)) sink(t->Data(), n);
  if (!withTexts) return;
  LPCWSTR name, notes;
  size_t nameLength, notesLength;
  qk::FioTemplateTexts(t, &name, &nameLength, &notes, &notesLength);
  if (nameLength) sink(name, nameLength * 2);
  if (notesLength) sink(notes, notesLength * 2);
}

}  // namespace

// ---- layout and texts ---------------------------------------------------------------------------

bool qk::FioTemplateLayoutOK(const void* block, size_t available) {
  // Checks a block before it is used as a record. The fixed part must be there before any field is
  // read, and Size must then lie between the fixed size and the bytes really available.
  if (!block || available < QKTEMPLATE_FIXEDSIZE) return false;
  const auto* t = static_cast<const tagQKTEMPLATExV2*>(block);
  if (t->Size < QKTEMPLATE_FIXEDSIZE || t->Size > available) return false;
  // Summed in 64 bits, because cbExtra and TextChars may hold any DWORD: a sum that wrapped could
  // come out below Size and pass.
  const uint64_t need = QKTEMPLATE_FIXEDSIZE + Align4(uint64_t(t->cbExtra)) + 2 * uint64_t(t->TextChars);
  if (need > t->Size) return false;
  // The text area ends with the notes' terminator, so that every text of it is terminated inside.
  if (t->TextChars) {
    WCHAR last;
    std::memcpy(&last, static_cast<const BYTE*>(block) + need - 2, 2);
    if (last != 0) return false;
  }
  // A section is either absent (0) or has the one known size; nothing in between is accepted.
  return (t->AudioSize == 0 || t->AudioSize == QKTEMPLATE_SECTIONSIZE) &&
         (t->VideoSize == 0 || t->VideoSize == QKTEMPLATE_SECTIONSIZE);
}

// Returns pointers into the record with their lengths, never null: a missing text points to a
// static empty one. The pointers hold only as long as the record is neither freed nor given new
// texts. With the units "ab", 0, "cd", 0 the name has length 2 and the notes start at unit 3.
void qk::FioTemplateTexts(const tagQKTEMPLATExV2* t, LPCWSTR* name, size_t* nameLength, LPCWSTR* notes,
                          size_t* notesLength) {
  static const WCHAR kEmpty[1] = {0};
  *name = *notes = kEmpty;
  *nameLength = *notesLength = 0;
  const size_t units = t ? TextUnits(t) : 0;
  if (!units) return;
  auto* area = reinterpret_cast<LPCWSTR>(Bytes(t) + TextOffset(t));
  size_t n = 0;
  while (n < units && area[n]) ++n;
  *name = area;
  *nameLength = n;
  // The name and its terminator use up the area, so there are no notes.
  if (n + 1 >= units) return;
  LPCWSTR second = area + n + 1;
  size_t m = 0;
  while (n + 1 + m < units && second[m]) ++m;
  *notes = second;
  *notesLength = m;
}

// Copies at most size - 1 units and terminates the buffer, cutting a longer name. A null template
// gives an empty name; a null buffer or a size of 0 is left alone.
void qk::FioTemplateName(const tagQKTEMPLATExV2* t, LPWSTR buffer, size_t size) {
  if (!buffer || !size) return;
  LPCWSTR name, notes;
  size_t n, m;
  FioTemplateTexts(t, &name, &n, &notes, &m);
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, name, n * 2);
  buffer[n] = 0;
}

// Rewrites the texts within the room the record already has; it neither grows the record nor
// reports a cut. A null name is stored as empty, while null notes keep the present ones. With 6
// units, "abc" and "xyz" are stored as "abc", 0, "x", 0.
QK_API HRESULT QkFio_SetTemplateTexts(tagQKTEMPLATExV2* t, LPCWSTR name, LPCWSTR notes) {
  if (!t) return E_POINTER;
  const size_t units = TextUnits(t);
  if (!units) return S_OK;
  auto* area = reinterpret_cast<LPWSTR>(Bytes(t) + TextOffset(t));
  // Texts that live in this record are copied aside first: writing the name may overwrite them.
  auto inside = [&](LPCWSTR p) { return p >= area && p < area + units; };
  std::u16string keepNotes, keepName;
  // The notes start right behind the name, so a name of another length moves them. Even notes that
  // are to be kept must therefore be copied out before the name is written.
  if (!notes || inside(notes)) {
    LPCWSTR n0, n1;
    size_t l0, l1;
    qk::FioTemplateTexts(t, &n0, &l0, &n1, &l1);
    keepNotes.assign(n1, l1);
    notes = keepNotes.c_str();
  }
  if (name && inside(name)) {
    size_t n = 0;
    while (name + n < area + units && name[n]) ++n;
    keepName.assign(name, n);
    name = keepName.c_str();
  }
  size_t at = 0;
  // Stops one unit early to leave room for the terminator. The name has precedence: with 6 units,
  // "abcdef" is stored as "abcde" and its zero, and the notes are dropped.
  for (; name && name[at] && at + 1 < units; ++at) area[at] = name[at];
  area[at++] = 0;
  if (at >= units) return S_OK;
  size_t k = 0;
  for (; notes[k] && at + 1 < units; ++k) area[at++] = notes[k];
  area[at] = 0;
  return S_OK;
}

// ---- making, copying, assigning -----------------------------------------------------------------

namespace qk {
double FioFrameBytes(const BITMAPINFOHEADER& v) {
  bool yuv = false;
  for (DWORD code : kYuvCodes) yuv = yuv || v.biCompression == code;
  if (yuv) return double(qk::YUVImageBytes(v.biCompression, v.biWidth, v.biHeight));
  // Rows are padded to four bytes: 101 pixels of 24 bits are 2424 bits or 303 bytes, (2424 + 31) /
  // 8 is 306, and clearing the low two bits gives 304. The 64-bit product keeps a large width from
  // overflowing.
  const int64_t row = ((int64_t(v.biBitCount) * v.biWidth + 31) / 8) & ~int64_t(3);
  return double(row) * double(v.biHeight);
}
}  // namespace qk

// Makes a record with the given texts, the selected sections of the source and its data followed
// by extraBytes zero bytes. The record in *io is reused if it fits and freed otherwise, so the
// caller must not keep another pointer to it. On failure *io and its record stay as they were.
QK_API HRESULT QkFio_MakeTemplate(tagQKTEMPLATExV2** io, DWORD version, const tagQKTEMPLATExV2* source,
                                  DWORD sections, DWORD extraBytes, LPCWSTR name, LPCWSTR notes) {
  if (!io) return E_POINTER;
  // Drops leading description lines, so that they don't become part of the stored notes.
  notes = QkFio_SkipDescriptionInTemplateNotesText(notes);
  if (!notes) notes = u"";
  if (!name) name = u"";
  const size_t sourceData = source ? DataBytes(source) : 0;
  const uint64_t dataSize = uint64_t(sourceData) + extraBytes;
  // Both texts and their two terminators: "ab" and "c" take 5 units, 10 bytes.
  const uint64_t textChars = uint64_t(Length(name)) + Length(notes) + 2;
  const uint64_t size = QKTEMPLATE_FIXEDSIZE + Align4(dataSize) + 2 * textChars;
  if (size > 0x7FFFFFFFu) return E_OUTOFMEMORY;

  tagQKTEMPLATExV2* old = *io;
  tagQKTEMPLATExV2* t = old;
  // Reuse needs room for both texts but exactly the same data size, because the data size fixes
  // where the text area begins. TextUnits confirms that the claimed text room really lies inside
  // Size.
  if (old && old->TextChars >= textChars && old->cbExtra == dataSize && TextUnits(old) >= textChars) {
    // The texts are written before anything is cleared, since name and notes may point into this
    // same record.
    QkFio_SetTemplateTexts(old, name, notes);
    if (old != source) {
      // Clears what lies between Size and the counts at offset 528; those describe the block
      // itself and must survive. If the source is the record itself, its content is kept and only
      // the texts and the version change.
      std::memset(Bytes(old) + 4, 0, 524);
      std::memset(old->Data(), 0, DataBytes(old));
    }
    old = nullptr;  // reused, not freed
  } else {
    // Zeroed memory matters here: sections that aren't selected, the extra data bytes and the
    // padding are not written later.
    t = static_cast<tagQKTEMPLATExV2*>(calloc(1, size_t(size)));
    if (!t) return E_OUTOFMEMORY;
    t->Size = DWORD(size);
    t->cbExtra = DWORD(dataSize);
    t->TextChars = DWORD(textChars);
    QkFio_SetTemplateTexts(t, name, notes);
  }
  t->Version = version;
  if (source && source != t) {
    // Size, cbExtra and TextChars are not taken from the source, as they describe the layout of
    // the new record. The two blocks from 456 to 528 are copied whatever sections are selected.
    t->Reserved08 = source->Reserved08;
    t->Id = source->Id;
    // Kept with the record (the project page stores the quality there).
    std::memcpy(t->Reserved16, source->Reserved16, sizeof t->Reserved16);
    t->Guid = source->Guid;
    std::memcpy(Bytes(t) + 456, Bytes(source) + 456, 16);
    std::memcpy(Bytes(t) + 472, Bytes(source) + 472, 56);
    if (sections & QKTEMPLATE_AUDIO) std::memcpy(Bytes(t) + 56, Bytes(source) + 56, QKTEMPLATE_SECTIONSIZE);
    if (sections & QKTEMPLATE_VIDEO) std::memcpy(Bytes(t) + 256, Bytes(source) + 256, QKTEMPLATE_SECTIONSIZE);
    if (sourceData) {
      // Owner belongs to the data, so it is taken over only together with some.
      t->Owner = source->Owner;
      std::memcpy(t->Data(), source->Data(), sourceData);
    }
  }
  *io = t;
  // Freed last, because the source, the name or the notes may have been inside the old record.
  if (old) free(old);
  return S_OK;
}

// Copies Size bytes as they are, so Size must be true for the source block. The caller owns the
// copy and gives it back with QkFio_ReleaseTemplate. Except for a null out, a failure leaves *out
// null.
QK_API HRESULT QkFio_CopyTemplate(tagQKTEMPLATExV2** out, const tagQKTEMPLATExV2* source) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!source) return E_POINTER;
  if (source->Size < QKTEMPLATE_FIXEDSIZE) return E_INVALIDARG;  // no record: nothing to copy safely
  auto* t = static_cast<tagQKTEMPLATExV2*>(calloc(1, source->Size));
  if (!t) return E_OUTOFMEMORY;
  std::memcpy(t, source, source->Size);
  *out = t;
  return S_OK;
}

// Replaces the target by a copy of the source, or without QKTEMPLATE_SET_COPY by the source
// itself, which the target then owns. With QKTEMPLATE_SET_COMPARE the result is 1 if both were
// equal beforehand, else 0. Comparing alone is not a mere test: the target is still replaced. A
// result of 1 is a success code.
QK_API HRESULT QkFio_SetTemplate(tagQKTEMPLATExV2*& target, const tagQKTEMPLATExV2* source, DWORD flags) {
  HRESULT result = 0;
  if (flags & QKTEMPLATE_SET_COMPARE) {
    if (!target && !source)
      result = 1;
    else if (target && source)
      result = (target == source || (target->Size == source->Size && !std::memcmp(target, source, source->Size))) ? 1 : 0;
  }
  if (flags & QKTEMPLATE_SET_COPY) {
    if (!source) {
      if (target) free(target);
      target = nullptr;
    } else if (target && target->Size >= source->Size) {
      // The copied Size replaces the target's own, so after a smaller record the block counts as
      // smaller, and a later larger one gets a new block.
      if (target != source) std::memcpy(target, source, source->Size);
    } else {
      tagQKTEMPLATExV2* copy = nullptr;
      const HRESULT hr = QkFio_CopyTemplate(&copy, source);
      // The target is released only once the copy exists; out of memory leaves it unchanged.
      if (FAILED(hr)) return hr;
      if (target) free(target);
      target = copy;
    }
  } else {
    // The caller must not free the source after this. If both are the same record, it must not be
    // freed here either.
    if (target && target != source) free(target);
    target = const_cast<tagQKTEMPLATExV2*>(source);
  }
  return result;
}

QK_API HRESULT QkFio_ReleaseTemplate(tagQKTEMPLATExV2* t) {
  if (t) free(t);
  return S_OK;
}
// The interface argument is ignored in both overloads; templates are plain heap blocks, whoever
// handed them out.
QK_API HRESULT QkFio_ReleaseTemplate(IQkFileIOMgrForApp*, tagQKTEMPLATExV2* t) { return QkFio_ReleaseTemplate(t); }
QK_API HRESULT QkFio_ReleaseTemplate(IQkRenderFileClass*, tagQKTEMPLATExV2* t) { return QkFio_ReleaseTemplate(t); }

// ---- basic templates ----------------------------------------------------------------------------

namespace {
void BasicAudio(tagQKTEMPLATExV2& t, DWORD streams, const _qkwaveformat& f) {
  t.AudioSize = QKTEMPLATE_SECTIONSIZE;
  t.AudioStreams = streams;
  // A compressed format goes into the codec slot, and the plain slot then describes
  // QKSAMPLETYPE_S16 audio of the same rate and channels. A plain format leaves the codec tag 0,
  // which makes ChosenAudio take the plain slot.
  if (f.IsCompressed()) {
    QkAudio_GeneralCopyQkWaveFormat(t.AudioCodecFmt(), sizeof t.AudioCodecFormat, f, QKWFCOPY_AUTO);
    // A channel mask must name one speaker per channel: 0x3 fits 2 channels but not 6. If it
    // doesn't fit, the plain slot stays zero. A mask of 0 names no speakers and is accepted.
    const bool maskFits = f.dwChannelMask == 0 || DWORD(__builtin_popcount(f.dwChannelMask)) == f.nChannels;
    if (maskFits) t.AudioFmt()->Init(f.nSamplesPerSec, QKSAMPLETYPE_S16, f.nChannels, f.dwChannelMask, 40);
  } else {
    QkAudio_GeneralCopyQkWaveFormat(t.AudioFmt(), sizeof t.AudioFormat, f, QKWFCOPY_AUTO);
  }
}
}  // namespace

QK_API HRESULT QkFio_InitBasicAudioTemplate(tagQKTEMPLATExV2& out, const _qkwaveformat* format) {
  return QkFio_InitBasicTemplate(out, 1, format, 0, nullptr, 0, QKINTERLACE_PROGRESSIVE, 0, 0);
}

// Fills a record without data or texts of its own choosing, overwriting QKTEMPLATE_MINSIZE bytes,
// so out must have that much room. Stream counts of 0 or less leave a section empty, and its
// format pointer may then be null.
QK_API HRESULT QkFio_InitBasicTemplate(tagQKTEMPLATExV2& out, INT audioStreams, const _qkwaveformat* format,
                                       INT videoStreams, const BITMAPINFOHEADER* header, double frameRate,
                                       QKINTERLACETYPE interlace, double pixelAspect, double extra) {
  if ((audioStreams > 0 && !format) || (videoStreams >= 1 && !header)) return E_POINTER;
  std::memset(&out, 0, QKTEMPLATE_MINSIZE);
  out.Size = QKTEMPLATE_MINSIZE;
  out.Version = QKTEMPLATE_VERSION2;
  if (audioStreams > 0) BasicAudio(out, DWORD(audioStreams), *format);
  if (videoStreams >= 1) {
    out.VideoSize = QKTEMPLATE_SECTIONSIZE;
    out.VideoStreams = DWORD(videoStreams);
    tQKVIDEOEXTENSION& x = out.VideoExtension;
    x.dwSize = sizeof x;
    x.dwValue1 = 0xFFFFFFFFu;
    x.interlace = interlace;
    x.frameRate = frameRate;
    // Zero, negative and NaN ratios become square pixels.
    x.pixelAspect = pixelAspect > 0 ? pixelAspect : 1.0;
    x.dValue = header->biBitCount == 128 ? extra : 0;
    const DWORD c = header->biCompression;
    // Uncompressed headers describe the frames directly. Any other goes into the codec slot, and
    // the frame format becomes QKPT_BGRA8 of the same width and height, so readers of VideoFormat
    // still find the frame size.
    if (c == BI_RGB || c == BI_BITFIELDS || c == TemplFourCC('Q', 'K', 'D', 'B') || c == TemplFourCC('Q', 'K', 'G', 'S')) {
      out.VideoFormat = *header;
    } else {
      out.VideoCodecFormat = *header;
      QkVideo_InitBitmapInfo(&out.VideoFormat, QKPT_BGRA8, header->biWidth, header->biHeight, nullptr, 0, nullptr);
    }
  }
  return S_OK;
}

// ---- values -------------------------------------------------------------------------------------

QK_API HRESULT QkFio_GetTemplateInfo(const tagQKTEMPLATExV2* t, DWORD sections, void* buffer, DWORD size,
                                     QKFIO_TEMPLATE_INFO id) {
  if (!t || !buffer || !size) return E_INVALIDARG;
  DWORD need = 4;
  switch (id) {
    case QKFIO_TI_AUDIOTAG:
    case QKFIO_TI_BITSPERSAMPLE:
    case QKFIO_TI_CHANNELS: need = 2; break;  // a u16: one byte of room is not enough
    case QKFIO_TI_VIDEOBITRATE:
    case QKFIO_TI_FRAMERATE:
    case QKFIO_TI_PIXELASPECT:
    case QKFIO_TI_FRAMESIZE: need = 8; break;
    case QKFIO_TI_VIDEOEXTENSION: need = 64; break;
    case QKFIO_TI_AUDIOEXTENSION: need = 32; break;
    default: break;
  }
  // The size is checked before the buffer is touched. A larger buffer is cleared completely, so
  // asking for the channels with 4 bytes gives a clean 32-bit number on a little-endian machine.
  if (size < need) return QK_E_BUFFERTOOSMALL;
  std::memset(buffer, 0, size);
  // With a section absent, some values answer S_FALSE and others S_OK with zero; in both cases the
  // buffer has already been cleared.
  const bool audio = HasAudio(t, sections), video = HasVideo(t, sections);
  const _qkwaveformat* wf = ChosenAudio(t, nullptr);
  auto put32 = [&](DWORD v) { std::memcpy(buffer, &v, 4); };
  auto put16 = [&](WORD v) { std::memcpy(buffer, &v, 2); };
  auto putD = [&](double v) { std::memcpy(buffer, &v, 8); };
  switch (DWORD(id)) {
    case 1: put16(audio ? wf->FormatTag() : 0); return S_OK;
    case 2:
      if (!video) return S_FALSE;
      put32(t->VideoCodecFormat.biCompression ? t->VideoCodecFormat.biCompression : t->VideoFormat.biCompression);
      return S_OK;
    case 3:
      if (!audio) return S_FALSE;
      put32(AudioBitsPerSecond(t));
      return S_OK;
    case 4: {
      if (!video) return S_FALSE;
      const LONGLONG v = VideoBitsPerSecond(t);
      std::memcpy(buffer, &v, 8);
      return S_OK;
    }
    // The stream counts are reported as stored, whatever sections are selected.
    case 10: put32(t->AudioStreams); return S_OK;
    case 11: put32(t->VideoStreams); return S_OK;
    case 12: put32(audio ? wf->nSamplesPerSec : 0); return S_OK;
    case 13: put16(audio ? wf->BitsPerSample() : 0); return S_OK;
    case 14: put16(audio ? wf->nChannels : 0); return S_OK;
    case 15: {
      DWORD mask = 0;
      if (audio) {
        mask = t->AudioFmt()->dwChannelMask;
        // Without a stored mask the lowest bits stand for the channels: 6 channels give (1 << 6) -
        // 1, or 0x3F. The & 0x3F keeps the shift below 64, beyond which it would be undefined.
        if (!mask) mask = DWORD((1ull << (wf->nChannels & 0x3F)) - 1u);
      }
      put32(mask);
      return S_OK;
    }
    case 16: put32(video ? DWORD(t->VideoFormat.biWidth) : 0); return S_OK;
    case 17: put32(video ? DWORD(t->VideoFormat.biHeight) : 0); return S_OK;
    case 18: putD(video ? t->VideoExtension.frameRate : 0.0); return S_OK;
    case 19: putD(video ? t->VideoExtension.pixelAspect : 0.0); return S_OK;
    case 20:
      if (video) {
        const INT32 wh[2] = {t->VideoFormat.biWidth, t->VideoFormat.biHeight};
        std::memcpy(buffer, wh, 8);
      }
      return S_OK;
    case 21:
      if (!video) return S_FALSE;
      std::memcpy(buffer, &t->VideoExtension, 64);
      return S_OK;
    case 22:
      if (!audio) return S_FALSE;
      std::memcpy(buffer, &t->AudioExtension, 32);
      return S_OK;
    case 24:
    case 25: return E_NOTIMPL;
    case 26: return S_OK;
    default: return S_FALSE;  // 0, 5 to 9, 23 and above 26
  }
}

// Gives the rate of the selected sections together, such as 8000000 for video and 1536000 for
// audio as 9536000. If video is selected, the result code is that of the video query alone:
// S_FALSE for a template without video, even when an audio rate was added.
QK_API HRESULT QkFio_GetTemplateBitrate(const tagQKTEMPLATExV2* t, DWORD sections, LONGLONG* bits) {
  if (!bits) return E_INVALIDARG;
  *bits = 0;
  if (!(sections & (QKTEMPLATE_AUDIO | QKTEMPLATE_VIDEO))) return E_NOTIMPL;
  HRESULT hr;
  if (sections & QKTEMPLATE_VIDEO) {
    LONGLONG v = 0;
    hr = QkFio_GetTemplateInfo(t, sections, &v, sizeof v, QKFIO_TI_VIDEOBITRATE);
    *bits = v;
    // A video rate read from outside may be near the top of the range: the sum stops there.
    if ((sections & QKTEMPLATE_AUDIO) && t && t->AudioStreams > 0 &&
        __builtin_add_overflow(v, LONGLONG(AudioBitsPerSecond(t)), bits))
      *bits = std::numeric_limits<LONGLONG>::max();
  } else {
    DWORD a = 0;
    hr = QkFio_GetTemplateInfo(t, sections, &a, sizeof a, QKFIO_TI_AUDIOBITRATE);
    *bits = a;
  }
  return hr;
}

// ---- identities ---------------------------------------------------------------------------------

QK_API DWORD QkFio_GetTemplateDataCRC32(const tagQKTEMPLATExV2* t, BOOL withTexts) {
  if (!t) return 0;
  uLong crc = crc32(0, Z_NULL, 0);
  // The CRC is carried from piece to piece, which gives the same value as one run over the pieces
  // laid end to end.
  HashPieces(t, withTexts, [&](const void* p, size_t n) { crc = crc32(crc, static_cast<const Bytef*>(p), uInt(n)); });
  return DWORD(crc);
}

QK_API HRESULT QkFio_InitGUIDFromTemplateMD5DataHash(GUID* out, const tagQKTEMPLATExV2* t, BOOL withTexts) {
  if (!out || !t) return E_POINTER;
  qk::Md5 md5;
  // The salt comes first, so the GUID differs from a plain MD5 of the same bytes.
  md5.Update(kMd5Salt, sizeof kMd5Salt);
  HashPieces(t, withTexts, [&](const void* p, size_t n) { md5.Update(p, n); });
  BYTE d[16];
  md5.Final(d);
  WORD data3 = WORD(d[6] | d[7] << 8);
  // Sets the version digit to 3, the mark of a name-based MD5 GUID, and keeps the lower 12 bits:
  // 0xABCD becomes 0x3BCD. Below, the top two bits of byte 8 become binary 10 for the variant:
  // 0xFF becomes 0xBF.
  data3 = WORD((data3 % 4096) | 0x3000);
  d[6] = BYTE(data3);
  d[7] = BYTE(data3 >> 8);
  d[8] = BYTE((d[8] % 64) | 0x80);
  std::memcpy(out, d, 16);
  return S_OK;
}

// Recognises the GUID that FioUpliftV1 writes by its last ten bytes, at offset 46; the CRC in
// front differs from template to template and is not looked at. The uplift writes it only when
// there is data and a renderer, so the two places must change together.
QK_API BOOL QkFio_IsUpliftedV1Template(const tagQKTEMPLATExV2* t) {
  static const BYTE kTail[10] = {0x10, 0x10, 0x80, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00};
  return t && t->Version == QKTEMPLATE_VERSION2 && !std::memcmp(Bytes(t) + 46, kTail, sizeof kTail);
}

// Returns a pointer into the given text, not a copy. Leading white space and lines that begin with
// one of the three labels are passed over, so "Audio: a", "Video: b" and "My note" on three lines
// give "My note". Labels must match in case, and a label after the first other text is kept.
QK_API LPCWSTR QkFio_SkipDescriptionInTemplateNotesText(LPCWSTR notes) {
  if (!notes || !*notes) return notes;
  auto space = [](WCHAR c) { return c == u' ' || (c >= 9 && c <= 13) || c == 0xA0 || c == 0x3000; };
  auto starts = [](LPCWSTR p, const char16_t* word) {
    // A shorter text fails at its terminator, so nothing behind its end is read.
    for (; *word; ++p, ++word)
      if (*p != *word) return false;
    return true;
  };
  LPCWSTR p = notes;
  while (*p && space(*p)) ++p;
  while (starts(p, u"Audio:") || starts(p, u"Video:") || starts(p, u"Pixel Aspect Ratio:")) {
    while (*p && *p != u'\n') ++p;
    while (*p && space(*p)) ++p;
  }
  return p;
}

QK_API HRESULT QkFio_MakeProjectDefaultTemplate(IQkRenderFileClass* renderer, const tagQKTEMPLATExV2* t,
                                                tagQKTEMPLATExV2** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!renderer) return E_POINTER;
  return renderer->MakeTemplate(out, t, 2);
}

// Looks for the template among the renderer's cached presets, first by pointer and then by name,
// and grades how closely the preset found agrees. Without a cache or a match the answer is
// QKTEMPLATE_PRESET_NONE and the id -2.
QK_API DWORD QkFio_IsTemplateAPreset(IQkRenderFileClass* renderer, tagQKTEMPLATExV2* t, INT* presetId) {
  INT id = -2;
  DWORD result = QKTEMPLATE_PRESET_NONE;
  CQkGlobalTemplateCache* cache = nullptr;
  IQkFileIOManager* manager = nullptr;
  if (renderer && t && SUCCEEDED(renderer->GetManager(&manager)) && manager) {
    QkFio_GetGlobalTemplateCache(manager, renderer, &cache);
    manager->Release();
  }
  if (cache) {
    tQKLIST* presets = cache->Presets();
    if (presets && QkList_FindSpecificItemRange(presets, 0, -1, t) >= 0) {
      result = QKTEMPLATE_PRESET_ITSELF;
      id = INT(t->Id);
    } else if (presets) {
      WCHAR name[261];
      qk::FioTemplateName(t, name, 261);
      INT index = -2;
      tagQKTEMPLATExV2* p = QkFio_GetTemplateByNameNoCopy(presets, name, &index);
      if (p) {
        id = INT(p->Id);
        // The tests run from strictest to loosest. Size is compared before the whole records, and
        // DataBytes confirms that both hold all of cbExtra before memcmp reads that far.
        if (p == t)
          result = QKTEMPLATE_PRESET_ITSELF;
        else if (p->Size == t->Size && !std::memcmp(p, t, t->Size))
          result = QKTEMPLATE_PRESET_SAMEBYTES;
        else if (p->cbExtra == t->cbExtra && DataBytes(p) == p->cbExtra && DataBytes(t) == t->cbExtra &&
                 !std::memcmp(p, t, QKTEMPLATE_FIXEDSIZE + p->cbExtra))
          result = QKTEMPLATE_PRESET_SAMEDATA;
        else
          result = QKTEMPLATE_PRESET_SAMENAME;
      }
    }
    // The preset found belongs to the cache, so its id is copied out before the cache is released.
    QkFio_ReleaseGlobalTemplateCache(cache);
  }
  if (presetId) *presetId = id;
  return result;
}

// ---- version 1 ----------------------------------------------------------------------------------

void QKTEMPLATExV1::ReleaseParts() { qk::FioFreeV1Parts(this); }

// Frees the inner blocks before the structure that points to them, and clears both pointers so
// that a second call finds nothing to free. The version-1 record itself stays with the caller.
void qk::FioFreeV1Parts(QKTEMPLATExV1* v1) {
  if (!v1) return;
  if (QKTEMPLATEV1_AUDIO* a = v1->Audio) {
    free(a->codecFormat);
    free(a->data);
    free(a);
  }
  if (QKTEMPLATEV1_VIDEO* v = v1->Video) {
    free(v->format);
    free(v->codecFormat);
    free(v->data);
    free(v);
  }
  v1->Audio = nullptr;
  v1->Video = nullptr;
}

// Builds one version-2 block from the separate version-1 parts, with the audio data directly
// followed by the video data, and then offers it to the renderer for conversion. The parts stay
// with the caller; *out is null on failure.
HRESULT qk::FioUpliftV1(const QKTEMPLATExV1& v1, IQkRenderFileClass* renderer, tagQKTEMPLATExV2** out) {
  *out = nullptr;
  const QKTEMPLATEV1_AUDIO* a = v1.Audio;
  const QKTEMPLATEV1_VIDEO* v = v1.Video;
  const uint64_t data = uint64_t(a ? a->dataSize : 0) + (v ? v->dataSize : 0);
  WCHAR name[261] = {}, notes[261] = {};
  std::memcpy(name, v1.Name, sizeof v1.Name);
  std::memcpy(notes, v1.Notes, sizeof v1.Notes);
  const uint64_t textChars = Length(name) + Length(notes) + 2;
  const uint64_t size = QKTEMPLATE_FIXEDSIZE + Align4(data) + 2 * textChars;
  if (size > QKTEMPLATE_MAXSIZE) return QK_E_BADFORMAT;
  auto* t = static_cast<tagQKTEMPLATExV2*>(calloc(1, size_t(size)));
  if (!t) return E_OUTOFMEMORY;
  t->Size = DWORD(size);
  t->cbExtra = DWORD(data);
  t->TextChars = DWORD(textChars);
  QkFio_SetTemplateTexts(t, name, notes);
  t->Version = (v1.Version & 0x00FFFFFFu) | QKTEMPLATE_VERSION2;
  BYTE* block = t->Data();
  if (a) {
    t->AudioSize = QKTEMPLATE_SECTIONSIZE;
    t->AudioStreams = a->streams;
    WAVEFORMATEX wfx = a->format;
    // The extensible tag keeps its real sample type in extra bytes that aren't here, so the width
    // decides: 32 bits and more count as float, 16 or 24 as PCM.
    if (wfx.wFormatTag == WAVE_FORMAT_EXTENSIBLE) wfx.wFormatTag = wfx.wBitsPerSample >= 32 ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
    wfx.cbSize = 0;  // the header was read without extra bytes
    t->AudioFmt()->Init(32, wfx);
    std::memcpy(&t->AudioExtension, a->extension, 32);
    if (a->codecFormat && a->codecSize) {
      // The compressed header with as many of its extra bytes as the file held.
      std::vector<BYTE> local(std::max<size_t>(a->codecSize, 18) + 8, 0);
      std::memcpy(local.data(), a->codecFormat, a->codecSize);
      auto* c = reinterpret_cast<WAVEFORMATEX*>(local.data());
      const DWORD held = a->codecSize > 18 ? a->codecSize - 18 : 0;
      const bool pcm = c->wFormatTag == WAVE_FORMAT_PCM || c->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
      // Header and extra bytes must fit the 96 bytes given to Init: 18 + 78 passes, 18 + 79 is
      // refused.
      if (!pcm && DWORD(c->cbSize) + 18 > 96) {
        free(t);
        return QK_E_BADFORMAT;
      }
      // The header may promise more than was stored: with 30 bytes held and a cbSize of 22, only
      // 12 extra bytes exist, so cbSize becomes 12.
      if (c->cbSize > held) c->cbSize = WORD(held);
      t->AudioCodecFmt()->Init(96, *c);
    }
    if (a->data && a->dataSize) {
      std::memcpy(block, a->data, a->dataSize);
      block += a->dataSize;
    }
  }
  if (v) {
    t->VideoSize = QKTEMPLATE_SECTIONSIZE;
    t->VideoStreams = v->streams;
    std::memcpy(&t->VideoExtension, v->extension, 64);
    // At most the 40 bytes of a BITMAPINFOHEADER are taken; a shorter one leaves the remaining
    // fields zero.
    if (v->format) std::memcpy(&t->VideoFormat, v->format, v->formatSize < 40 ? v->formatSize : 40);
    if (v->codecFormat) std::memcpy(&t->VideoCodecFormat, v->codecFormat, v->codecSize < 40 ? v->codecSize : 40);
    if (v->data && v->dataSize) std::memcpy(block, v->data, v->dataSize);
  }
  if (t->cbExtra && renderer) {
    GUID owner{};
    if (SUCCEEDED(renderer->GetClassID(&owner))) t->Owner = owner;
    const DWORD crc = QkFio_GetTemplateDataCRC32(t, FALSE);
    // The CRC covers bytes from offset 56 on, behind the GUID, so storing it here doesn't alter
    // it. The remaining fields are the fixed mark that QkFio_IsUpliftedV1Template tests.
    t->Guid = GUID{crc, 0x0000, 0x1010, {0x80, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00}};
    tagQKTEMPLATExV2* converted = nullptr;
    const HRESULT hr = renderer->MakeTemplate(&converted, t, 1);
    // E_NOTIMPL means that the renderer has no conversion, and the record is then used as built.
    // Any other failure ends the uplift and frees both records.
    if (hr != E_NOTIMPL && FAILED(hr)) {
      if (converted && converted != t) free(converted);
      free(t);
      return hr;
    }
    // A renderer may also succeed without a new record; the built one is then kept.
    if (SUCCEEDED(hr) && converted && converted != t) {
      free(t);
      t = converted;
    }
  }
  *out = t;
  return S_OK;
}

// ---- MD5 (RFC 1321) -----------------------------------------------------------------------------

namespace {
constexpr DWORD kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Four shifts for each round of 16 steps, used in turn: step 17 takes entry 1 * 4 + 1 = 5, a shift
// of 9.
constexpr int kMd5S[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

void Md5Block(DWORD state[4], const BYTE* p) {
  DWORD m[16];
  // Words are put together byte by byte, so neither the alignment of p nor the machine's byte
  // order matters.
  for (int i = 0; i < 16; ++i) m[i] = DWORD(p[4 * i]) | DWORD(p[4 * i + 1]) << 8 | DWORD(p[4 * i + 2]) << 16 | DWORD(p[4 * i + 3]) << 24;
  DWORD a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    DWORD f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each later round visits the 16 words in another order: step 16 reads word 81 & 15 = 1,
      // step 17 word 86 & 15 = 6.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // The sum is meant to wrap at 32 bits, which unsigned arithmetic guarantees.
    const DWORD x = a + f + kMd5K[i] + m[g];
    const int s = kMd5S[(i / 16) * 4 + (i & 3)];
    a = d;
    d = c;
    c = b;
    b = b + ((x << s) | (x >> (32 - s)));
  }
  // Adding to the earlier state, not replacing it, chains the blocks together.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}
}  // namespace

qk::Md5::Md5() : state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, bytes(0), block{} {}

// Collects input in a 64-byte block and runs Md5Block whenever it is full, so the cuts between
// calls don't affect the digest. The total count also gives the fill position: after the 28-byte
// salt, the next piece first supplies 36 bytes.
void qk::Md5::Update(const void* data, size_t size) {
  const BYTE* p = static_cast<const BYTE*>(data);
  while (size) {
    const size_t at = bytes & 63;
    const size_t n = std::min<size_t>(64 - at, size);
    std::memcpy(block + at, p, n);
    bytes += n;
    p += n;
    size -= n;
    if ((bytes & 63) == 0) Md5Block(state, block);
  }
}

void qk::Md5::Final(BYTE digest[16]) {
  // Taken before the padding, because Update counts the padding bytes too.
  const ULONGLONG bits = bytes * 8;
  const BYTE pad = 0x80;
  Update(&pad, 1);
  // Zeros run up to position 56 to leave 8 bytes for the length. A 28-byte message gets 0x80, 27
  // zeros and the length; one of 60 bytes spills into a second block. The state is not reset, so
  // each hash needs its own object.
  const BYTE zero = 0;
  while ((bytes & 63) != 56) Update(&zero, 1);
  BYTE length[8];
  for (int i = 0; i < 8; ++i) length[i] = BYTE(bits >> (8 * i));
  Update(length, 8);
  for (int i = 0; i < 16; ++i) digest[i] = BYTE(state[i / 4] >> (8 * (i % 4)));
}

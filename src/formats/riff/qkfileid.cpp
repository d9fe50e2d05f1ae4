/*
 * Identifies a media format from the first 64 KiB of its content and, for some formats, its file
 * name extension. The public overloads pack their source into a QKFILEIDINFO, and the main
 * function turns that source into a Header of bytes, size, extension and handle. RunTests then
 * walks a fixed table of small tests and stops at the first wanted row that matches, so table
 * order is part of the result. The tests keep no state between calls and must check h.size before
 * they read. QkFindAtom stands apart: it walks the atoms of an open file by seeking, without the
 * header or the table.
 */
#include "formats/riff/qkfileid.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "base/qkfileops.h"
#include "base/qkpath.h"
#include "base/qkwin32err.h"
#include "formats/riff/qkfileprobe.h"
#include "formats/riff/qkriff64.h"
#include "formats/riff/riffio.h"

using qk::fileid::ExtensionIs;
using qk::fileid::Header;
using qk::riffio::Be32;
using qk::riffio::Le32;

namespace {

// The upper limit for every source, a caller's buffer included. Data that starts later, such as
// audio behind a large ID3 tag, is out of reach, and the tests that follow tags have to decide
// without it.
constexpr DWORD kHeaderBytes = 65536;

// The offset is compared before the subtraction, since h.size - offset is unsigned and would wrap
// for an offset past the end. The length comes from strlen, so a pattern with a zero byte has to
// go through AtBytes instead.
bool At(const Header& h, DWORD offset, const char* text) {
  const size_t n = std::strlen(text);
  return offset <= h.size && h.size - offset >= n && std::memcmp(h.bytes + offset, text, n) == 0;
}

bool AtBytes(const Header& h, DWORD offset, std::initializer_list<BYTE> bytes) {
  if (offset > h.size || h.size - offset < bytes.size()) return false;
  return std::memcmp(h.bytes + offset, bytes.begin(), bytes.size()) == 0;
}

// "when given": a test bound to an extension runs on content only without one or with that one.
bool ExtensionAllows(const Header& h, const char* ext) { return !h.ext || ExtensionIs(h.ext, ext); }

// The synchsafe size of an ID3v2 tag (bytes 6-9, 7 bits each).
DWORD TagSize(const BYTE* b) {
  // The caller must have at least 10 bytes. Bytes 00 00 02 01 give 2 * 128 + 1 = 257. The result
  // leaves out the 10-byte tag header, which is why callers add 10 to reach the data behind the
  // tag.
  return DWORD(b[6] & 0x7F) << 21 | DWORD(b[7] & 0x7F) << 14 | DWORD(b[8] & 0x7F) << 7 | DWORD(b[9] & 0x7F);
}

// An MPEG audio frame header of a layer (3 = layer III, 2 = layer II) at p (four bytes).
bool FrameHeader(const BYTE* p, int layer) {
  // The sync is 11 set bits: all of the first byte and the top three of the second. FF FB passes
  // for layer III, because 0xFB holds version bits 3 and layer bits 1; FF FD has layer bits 2 and
  // passes for layer II.
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  // Version value 1 is reserved. Rejecting the reserved values here and below matters because
  // ScanFrames tries this at each byte offset, where a bare sync pattern turns up by chance.
  if (((p[1] >> 3) & 3) == 1) return false;
  if (((p[1] >> 1) & 3) != (layer == 3 ? 1 : 2)) return false;
  const int bitrate = p[2] >> 4;
  // Bitrate index 0 (free format) and 15 (invalid) are refused, as is the reserved sample rate
  // index 3.
  return bitrate >= 1 && bitrate <= 14 && ((p[2] >> 2) & 3) != 3;
}

// ---- the tests, in the order of their rows ----------------------------------------------------

int IsAc3(const Header& h) {
  // Looks for the sync word 0B 77 at one of three places: at 0 when the data starts with the sync
  // word in either byte order, at the offset held in the second byte when that is above 16 and the
  // first byte is not zero, and otherwise at 16.
  if (h.size < 1 || !ExtensionAllows(h, ".ac3")) return 0;
  const BYTE first = h.bytes[0];
  if (first > 0x3F && first != 0x77) return 0;
  DWORD start = 16;
  bool swap = false;
  if (first == 0x0B || first == 0x77) {
    start = 0;
    swap = first == 0x77;
  } else if (first != 0 && h.size > 1 && h.bytes[1] > 16) {
    start = h.bytes[1];
  }
  // Forty bytes must remain from the frame start, which also covers the six copied below. Checking
  // the start first keeps the subtraction from wrapping.
  if (h.size < start || h.size - start < 40) return 0;
  BYTE f[6];
  std::memcpy(f, h.bytes + start, sizeof f);
  // Streams stored as byte-swapped 16-bit words begin 77 0B; swapping the copied pairs lets one
  // set of checks serve both orders.
  if (swap)
    for (int i = 0; i < 6; i += 2) std::swap(f[i], f[i + 1]);
  if (f[0] != 0x0B || f[1] != 0x77) return 0;
  // The top two bits are the sample rate code, where 3 is reserved, and the low six are the frame
  // size code, which runs from 0 to 37.
  return (f[4] >> 6) <= 2 && (f[4] & 0x3F) < 38;
}

int IsGif(const Header& h) { return h.size >= 6 && At(h, 0, "GIF8") && (h.bytes[4] == '7' || h.bytes[4] == '9') && h.bytes[5] == 'a'; }
int IsTiff(const Header& h) { return AtBytes(h, 0, {0x49, 0x49, 0x2A, 0x00}) || AtBytes(h, 0, {0x4D, 0x4D, 0x00, 0x2A}); }
int IsJpegXr(const Header& h) { return AtBytes(h, 0, {0x49, 0x49, 0xBC, 0x01}); }

// There is no signature at the start of this format, so the match rests on header fields that have
// to be plausible together: image type, colour depth and dimensions.
int IsTarga(const Header& h) {
  if (h.size < 18) return 0;
  const BYTE* b = h.bytes;
  BYTE depth = 0;
  // Colour-mapped types 1 and 9 must declare a map, and the depth checked is that of a map entry
  // (byte 7). The true-colour and grey types use the pixel depth in byte 16.
  if ((b[2] == 1 || b[2] == 9) && b[1] == 1) depth = b[7];
  else if (b[2] == 2 || b[2] == 3 || b[2] == 10 || b[2] == 11) depth = b[16];
  else return 0;
  if (depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32) return 0;
  return b[12] != 0 && b[14] != 0;
}

int IsAiff(const Header& h) { return h.size >= 12 && At(h, 0, "FORM") && (At(h, 8, "AIFF") || At(h, 8, "AIFC")); }
int IsAvi(const Header& h) { return h.size >= 12 && At(h, 0, "RIFF") && At(h, 8, "AVI ") && Le32(h.bytes + 4) > 2048; }

// Checks the three ID bytes at the start of successive 80-byte blocks: the header block, two
// subcode blocks at 80 and 160, and then the table below. The minimum of 563 covers the last byte
// read, at 560 + 2.
int IsDv(const Header& h) {
  if (h.size < 563) return 0;
  const BYTE* b = h.bytes;
  if (b[0] != 0x1F || b[1] != 7 || b[2] != 0 || (b[3] & 0x7F) != 0x3F) return 0;
  if (!AtBytes(h, 80, {0x3F, 0x07, 0x00}) || !AtBytes(h, 160, {0x3F, 0x07, 0x01})) return 0;
  const struct {
    DWORD at;
    BYTE nibble, block;
  } blocks[] = {{240, 0x5, 0}, {320, 0x5, 1}, {400, 0x5, 2}, {480, 0x7, 0}, {560, 0x9, 0}};
  for (const auto& k : blocks)
    if ((b[k.at] >> 4) != k.nibble || b[k.at + 1] != 7 || b[k.at + 2] != k.block) return 0;
  return 1;
}

// The size of a leading "ftyp" box held in the header (0 when there is none of `least` bytes).
DWORD FtypSize(const Header& h, DWORD least) {
  // The box size is clipped to the header, so the brand loops can use it as their read limit. A
  // declared size below `least`, including the special values 0 and 1, counts as no box.
  if (h.size < 13 || !At(h, 4, "ftyp")) return 0;
  const DWORD size = std::min(Be32(h.bytes), h.size);
  return size >= least ? size : 0;
}

// Walks the box in steps of four from the major brand at 8, and the first telling brand decides: a
// video brand ahead of "M4A " ends the walk with no match.
int IsM4a(const Header& h) {
  const DWORD size = FtypSize(h, 12);
  for (DWORD at = 8; size && at + 4 <= size; at += 4) {
    if (At(h, at, "M4VH") || At(h, at, "M4V ")) return 0;
    if (At(h, at, "M4A ")) return 1;
  }
  return 0;
}

int IsR3d(const Header& h) { return h.size >= 8 && (At(h, 4, "RED1") || At(h, 4, "RED2")); }
int IsDls(const Header& h) { return h.size >= 12 && At(h, 0, "RIFF") && (At(h, 8, "DLS ") || At(h, 8, "sfbk")); }

// Plain packets are 188 bytes with the sync byte first; 192-byte packets carry four extra bytes in
// front, so sync is 192 - 188 = 4. Every whole packet in the header must have its 0x47, and at
// least three are needed. A full header gives 65536 / 188 = 348 packets, and the partial one at
// the end is ignored.
int IsTransportSync(const Header& h) {
  for (DWORD packet : {188u, 192u}) {
    const DWORD packets = h.size / packet, sync = packet - 188;
    if (packets < 3) continue;
    bool all = true;
    for (DWORD i = 0; i < packets && all; ++i) all = h.bytes[size_t(i) * packet + sync] == 0x47;
    if (all) return 1;
  }
  return 0;
}

int IsMpeg2(const Header& h) {
  if (h.size < 4) return 0;
  const BYTE* b = h.bytes;
  // The two top bits after the pack start code tell the generations apart: 01 is MPEG-2, so 0x44
  // matches here, while 0x21 is below 0x40 and is left for IsMpeg1.
  if (h.size >= 5 && AtBytes(h, 0, {0, 0, 1, 0xBA}) && (b[4] & 0xC0) == 0x40) return 1;
  if (h.size >= 377 && b[0] == 0x47 && b[188] == 0x47 && b[376] == 0x47) return 1;
  if (AtBytes(h, 0, {0, 0, 1, 0xB3})) return 1;
  return h.size >= 10 && At(h, 0, "DVDVIDEO-");
}

int IsMpeg1(const Header& h) {
  if (h.size < 5) return 0;
  return (AtBytes(h, 0, {0, 0, 1, 0xBA}) && h.bytes[4] < 0x40) || AtBytes(h, 0, {0, 0, 1, 0xB3});
}

int IsFlac(const Header& h) {
  if (h.size < 4) return 0;
  if (At(h, 0, "fLaC")) return 1;
  if (h.size < 11 || !At(h, 0, "ID3")) return 0;
  const ULONGLONG tag = TagSize(h.bytes);
  // An ID3 tag may precede the stream. The 14 is the 10-byte tag header plus the four marker
  // bytes, and this comparison has to come first because it also makes the cast to DWORD lossless.
  return h.size >= tag + 14 && At(h, DWORD(tag + 10), "fLaC");
}

// Takes a tagged file, or an untagged one that opens with FF FB. With a tag size of 257 the frame
// header is expected at 267 and 271 bytes are needed to read it; with fewer, the tag alone is
// accepted as proof.
int IsMp3WithTag(const Header& h) {
  if (h.size >= 14 && At(h, 0, "ID3")) {
    const ULONGLONG tag = TagSize(h.bytes);
    if (h.size < tag + 14) return 1;  // the tag goes on past the header
    return FrameHeader(h.bytes + tag + 10, 3);
  }
  return h.size >= 12 && AtBytes(h, 0, {0xFF, 0xFB}) && FrameHeader(h.bytes, 3);
}

int IsBmp(const Header& h) { return At(h, 0, "BM"); }
int IsJpeg(const Header& h) { return AtBytes(h, 0, {0xFF, 0xD8, 0xFF}); }
int IsDpx(const Header& h) { return At(h, 0, "SDPX"); }
int IsPng(const Header& h) { return AtBytes(h, 0, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}); }
int IsExr(const Header& h) { return AtBytes(h, 0, {0x76, 0x2F, 0x31, 0x01}); }
int IsPsd(const Header& h) { return h.size >= 26 && At(h, 0, "8BPS"); }
int IsSwf(const Header& h) { return h.size >= 9 && At(h, 0, "FWS"); }

int IsPalNtsc(const Header& h) {
  if (h.size < 9) return 0;
  const auto* text = reinterpret_cast<LPCSTR>(h.bytes);
  if (QkFileId_StrCmpNA(text, "PAL", 3) == 0 || QkFileId_StrCmpNA(text, "NTC", 3) == 0) return 1;
  // The same two words as UTF-16 little-endian text.
  return AtBytes(h, 0, {'P', 0, 'A', 0, 'L', 0}) || AtBytes(h, 0, {'N', 0, 'T', 0, 'C', 0});
}

int IsQka(const Header& h) { return h.size >= 12 && At(h, 0, "RIFF") && At(h, 8, "QKA "); }

// A WAVE format chunk at 12 with the lossless tag.
bool LosslessWave(const Header& h) {
  // The format tag is the little-endian word at 20, behind the chunk's four-byte name and
  // four-byte size.
  return h.size >= 25 && At(h, 12, "fmt ") && (h.bytes[20] | h.bytes[21] << 8) == 0x1971;
}

int IsWaveScot(const Header& h) {
  // The lossless case is excluded here because this row comes before IsWaveLossless in the table
  // and would otherwise claim such files.
  if (h.size < 12 || !At(h, 0, "RIFF") || !At(h, 8, "WAVE") || LosslessWave(h)) return 0;
  return h.size >= 69 && At(h, 60, "scot");
}

int IsWaveLossless(const Header& h) {
  return LosslessWave(h) && At(h, 0, "RIFF") && Le32(h.bytes + 4) != 0 && At(h, 8, "WAVE");
}

bool RiffForm(const Header& h, const char* form) {
  return h.size >= 12 && At(h, 0, "RIFF") && Le32(h.bytes + 4) != 0 && At(h, 8, form) && !LosslessWave(h);
}

int IsWave(const Header& h) { return RiffForm(h, "WAVE"); }
int IsCsw(const Header& h) { return RiffForm(h, "CSW "); }

int IsWave64(const Header& h) {
  // Wave64 uses 16-byte GUIDs where RIFF has four-character codes: one at 0, a 64-bit size at 16,
  // then the form GUID at 24, which makes 40 bytes.
  return h.size >= 40 && std::memcmp(h.bytes, &QK_W64_RIFF, 16) == 0 && std::memcmp(h.bytes + 24, &QK_W64_WAVE, 16) == 0;
}

int IsTivo(const Header& h) { return At(h, 0, "TiVo"); }

// The GUID is compared as it lies in memory, which is the little-endian layout ASF stores. The
// header object's size must also be between 1 and 0x3FFFFF, so a matching GUID with an implausible
// size is refused.
bool AsfHeader(const Header& h) {
  static constexpr GUID kAsfHeader = {0x75B22630, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
  if (h.size < 30 || std::memcmp(h.bytes, &kAsfHeader, 16) != 0) return false;
  const ULONGLONG size = qk::riffio::Le64(h.bytes + 16);
  return size >= 1 && size <= 0x3FFFFF;
}

// The content is the same for the whole ASF family, so the extension picks the type; IsAsf, whose
// row follows these three, takes the content under any other name or none.
int IsWma(const Header& h) { return ExtensionIs(h.ext, ".wma") && AsfHeader(h); }
int IsWmv(const Header& h) { return (ExtensionIs(h.ext, ".wmv") || ExtensionIs(h.ext, ".asf")) && AsfHeader(h); }
int IsDvrMs(const Header& h) { return (ExtensionIs(h.ext, ".dvr-ms") || ExtensionIs(h.ext, ".dvr")) && AsfHeader(h); }
int IsAsf(const Header& h) { return AsfHeader(h); }

int IsOtlev(const Header& h) {
  if (h.size < 14 || !At(h, 0, "ea3") || h.bytes[3] != 3 || h.bytes[4] != 0) return 0;
  const ULONGLONG tag = TagSize(h.bytes);
  // As with MP3, a tag that runs past the header is accepted on its own. The 13 is the 10-byte tag
  // header plus the three bytes compared below.
  if (h.size < tag + 13) return 1;
  return At(h, DWORD(tag + 10), "EA3");
}

int IsVoice(const Header& h) { return At(h, 0, "VL_VOICE"); }
int IsAaf(const Header& h) { return h.size >= 11 && At(h, 8, "AAF"); }

// Reads only the compatible brands, which start at 16 after the box header, major brand and minor
// version; hence the minimum of 20 for one brand. A box of 24 bytes has two, at 16 and 20. A major
// brand of "mp42" rules the type out.
int Is3gp(const Header& h) {
  const DWORD size = FtypSize(h, 20);
  if (!size || At(h, 8, "mp42")) return 0;
  for (DWORD at = 16; at + 4 <= size; at += 4)
    for (const char* brand : {"3gp4", "3gp5", "3gp6", "3gp7"})
      if (At(h, at, brand)) return 1;
  return 0;
}

// Decided by name alone, like the other tests that look only at h.ext, so content recognised by an
// earlier row wins over the extension.
int IsAvcExtension(const Header& h) { return ExtensionIs(h.ext, ".avc") || ExtensionIs(h.ext, ".bsf"); }
int IsAacExtension(const Header& h) { return ExtensionIs(h.ext, ".aac"); }
int IsOgg(const Header& h) { return h.size >= 6 && At(h, 0, "OggS"); }

int IsAudio11(const Header& h) {
  if (h.size < 3) return 0;
  const WORD first = WORD(h.bytes[0] | h.bytes[1] << 8);
  if (first != 0x0001 && first != 0xFFFF) return 0;
  for (BYTE kind : {5, 12, 13, 14, 16, 17, 18, 19})
    if (h.bytes[2] == kind) return 1;
  return 0;
}

int IsAu(const Header& h) { return At(h, 0, ".snd"); }
int IsAudio13(const Header& h) { return AtBytes(h, 0, {0x05, 0x38}); }
int IsVox(const Header& h) { return ExtensionIs(h.ext, ".vox"); }
int IsRaw(const Header& h) { return ExtensionIs(h.ext, ".raw"); }
int IsRealMedia(const Header& h) { return ExtensionIs(h.ext, ".rm") || ExtensionIs(h.ext, ".rmvb"); }

// The frame-sync scans: the first valid header of `want` (3 or 2) matches; with `stopAtOther` a
// valid header of the other layer met first ends the scan.
int ScanFrames(const BYTE* b, DWORD size, int want, bool stopAtOther) {
  // Shorter data is not scanned, as a few bytes give too little ground for a match on one frame
  // header. The loop bound keeps the four bytes FrameHeader reads inside the data.
  if (size < 2048) return 0;
  for (DWORD i = 0; i + 4 <= size; ++i) {
    if (FrameHeader(b + i, want)) return 1;
    if (stopAtOther && FrameHeader(b + i, want == 3 ? 2 : 3)) return 0;
  }
  return 0;
}

// The MP3 scan gives up at a layer II header met first, which leaves the file to the MP2 row after
// it. IsMp2 has no such stop and looks on past layer III headers.
int IsMp3Stream(const Header& h) { return ExtensionAllows(h, ".mp3") && ScanFrames(h.bytes, h.size, 3, true); }
int IsMp2(const Header& h) { return ExtensionAllows(h, ".mp2") && ScanFrames(h.bytes, h.size, 2, false); }

int IsMatroska(const Header& h) {
  // Only the first 0x1A byte is considered: if the other three signature bytes do not follow it,
  // later occurrences are not tried.
  const auto* first = static_cast<const BYTE*>(std::memchr(h.bytes, 0x1A, h.size));
  return first && AtBytes(h, DWORD(first - h.bytes), {0x1A, 0x45, 0xDF, 0xA3});
}

// The MP4 classifier's row: its type is what it answers.
constexpr DWORD kClassifierRow = 0xFFFFFFFFu;

// A test returns nonzero for a match, and that value is passed on to the caller as `identified`.
// The classifier row has a null test, so RunTests must handle it before calling through the
// pointer.
struct Row {
  DWORD type;
  int (*test)(const Header&);
};

// The order is the priority, so narrow tests must stay ahead of broad ones they overlap with:
// IsWaveScot before IsWave, the WMA, WMV and DVR-MS rows before IsAsf. The frame scans stand near
// the end because they can match at any offset of unrelated data.
const Row kRows[] = {
    {QKFILEID_AC3, IsAc3},
    {QKFILEID_GIF, IsGif},
    {QKFILEID_TIF, IsTiff},
    {QKFILEID_JPEGXR, IsJpegXr},
    {QKFILEID_TARGA, IsTarga},
    {QKFILEID_AIFF, IsAiff},
    {QKFILEID_AVI, IsAvi},
    {QKFILEID_DV, IsDv},
    {QKFILEID_M4A, IsM4a},
    {QKFILEID_R3D, IsR3d},
    {QKFILEID_DLS, IsDls},
    {QKFILEID_MPEGTSMVC, qk::fileid::IsTransportStreamMvc},
    {QKFILEID_MPEGTSHEVC, qk::fileid::IsTransportStreamHevc},
    {QKFILEID_MPEGTS, IsTransportSync},
    {QKFILEID_MPEG2, IsMpeg2},
    {QKFILEID_MPEG1, IsMpeg1},
    {QKFILEID_FLAC, IsFlac},
    {QKFILEID_MP3, IsMp3WithTag},
    {QKFILEID_BMP, IsBmp},
    {QKFILEID_JPEG, IsJpeg},
    {QKFILEID_DPX, IsDpx},
    {QKFILEID_PNG, IsPng},
    {QKFILEID_EXR, IsExr},
    {QKFILEID_PSD, IsPsd},
    {QKFILEID_SWF, IsSwf},
    {QKFILEID_PALNTSC, IsPalNtsc},
    {QKFILEID_QKA, IsQka},
    {QKFILEID_WAVESCOT, IsWaveScot},
    {QKFILEID_WAVELOSSLESS, IsWaveLossless},
    {QKFILEID_WAVE, IsWave},
    {QKFILEID_CSW, IsCsw},
    {QKFILEID_WAVE64, IsWave64},
    {QKFILEID_TIVO, IsTivo},
    {QKFILEID_WMA, IsWma},
    {QKFILEID_WMV, IsWmv},
    {QKFILEID_DVRMS, IsDvrMs},
    {QKFILEID_ASF, IsAsf},
    {QKFILEID_OTLEV, IsOtlev},
    {QKFILEID_VOICE, IsVoice},
    {QKFILEID_AAF, IsAaf},
    {QKFILEID_3GP, Is3gp},
    {QKFILEID_AVC, IsAvcExtension},
    {QKFILEID_AAC, IsAacExtension},
    {kClassifierRow, nullptr},
    {QKFILEID_MXFOPATOM, qk::fileid::IsMxfOpAtom},
    {QKFILEID_MXFAVC, qk::fileid::IsMxfAvc},
    {QKFILEID_MXF, qk::fileid::IsMxfPartition},
    {QKFILEID_OGG, IsOgg},
    {QKFILEID_AUDIO11, IsAudio11},
    {QKFILEID_AU, IsAu},
    {QKFILEID_AUDIO13, IsAudio13},
    {QKFILEID_QUICKTIME, qk::fileid::IsQuickTimeLayout},
    {QKFILEID_VOX, IsVox},
    {QKFILEID_RAW, IsRaw},
    {QKFILEID_REALMEDIA, IsRealMedia},
    {QKFILEID_MP3STREAM, IsMp3Stream},
    {QKFILEID_MP2, IsMp2},
    {QKFILEID_MATROSKA, IsMatroska},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(sizeof kRows / sizeof kRows[0] == 58);

// The category bit of a type.
DWORD CategoryOf(DWORD type) {
  // Type values are grouped by range: below 0x1000 audio, 0x1000 to 0x1FFF video, and from 0x2000
  // image. A new type needs a value in the right range, or category filtering will skip it.
  if (type >= 0x2000) return QKFILEID_CATEGORY_IMAGE;
  return type >= 0x1000 ? QKFILEID_CATEGORY_VIDEO : QKFILEID_CATEGORY_AUDIO;
}

// An HRESULT for the calling thread's last system error (never a success).
HRESULT LastError() {
  // Must be called directly after the failing call, before anything else can change the thread's
  // error. An error of 0, or a translation that is not a failure, becomes E_FAIL, so callers can
  // return the result as it is.
  const DWORD error = GetLastError();
  const HRESULT hr = error ? QkErrorHandler_TranslateWin32Error(error) : E_FAIL;
  return FAILED(hr) ? hr : E_FAIL;
}

// Closes only a handle this code opened. For a caller's own handle it is given
// INVALID_HANDLE_VALUE and does nothing; copying is deleted because two owners would close the
// same handle twice.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  ~OwnedHandle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

 private:
  HANDLE h_;
};

// Runs the table over a header.
void RunTests(const Header& h, DWORD flags, DWORD* type, int* identified) {
  const DWORD categories = flags & (QKFILEID_CATEGORY_AUDIO | QKFILEID_CATEGORY_VIDEO | QKFILEID_CATEGORY_IMAGE);
  // No category bit in the flags means no filter, so every row is tried. With bits set, rows of
  // other categories are skipped without running their tests.
  auto chosen = [&](DWORD t) { return !categories || (categories & CategoryOf(t)); };
  *type = QKFILEID_UNKNOWN;
  for (const Row& row : kRows) {
    if (row.type == kClassifierRow) {
      // The classifier answers audio (an AAC file) or video types.
      if (categories && !(categories & (QKFILEID_CATEGORY_AUDIO | QKFILEID_CATEGORY_VIDEO))) continue;
      const DWORD answer = qk::fileid::ClassifyMp4(h);
      // An answer outside the wanted categories does not end the walk; the later rows still get
      // their turn.
      if (answer == QKFILEID_UNKNOWN || !chosen(answer)) continue;
      *type = answer;
      *identified = 1;
      return;
    }
    if (!chosen(row.type)) continue;
    if (const int answer = row.test(h)) {
      *type = row.type;
      *identified = answer;
      // Only the reported type changes. The row has already matched as WAVESCOT, and `identified`
      // keeps that test's answer.
      if ((flags & QKFILEID_SCOTASWAVE) && *type == QKFILEID_WAVESCOT) *type = QKFILEID_WAVE;
      return;
    }
  }
}

}  // namespace

// The sources are tried in a fixed order: handle or path, buffer, stream; with none of them the
// result is E_INVALIDARG. S_OK does not mean a match: an unrecognised file gives S_OK with
// `identified` 0 and QKFILEID_UNKNOWN, while QKFILEID_NONE remains when the call fails before the
// tests run.
QK_API HRESULT QkIsQuicklyIdentifiableMediaFileFormat(QKFILEIDINFO* info, int* identified) {
  if (!info || !identified) return E_INVALIDARG;
  *identified = 0;
  info->identifiedType = QKFILEID_NONE;

  std::unique_ptr<BYTE[]> storage;
  const BYTE* bytes = nullptr;
  DWORD size = 0;
  HANDLE file = info->file;
  HANDLE opened = INVALID_HANDLE_VALUE;
  // Reads from the start of the file wherever the handle stood, and leaves the position changed,
  // so a caller sharing its handle must seek again. A short file is no error; `size` then holds
  // what was read.
  auto readFile = [&](HANDLE h) -> HRESULT {
    storage.reset(new (std::nothrow) BYTE[kHeaderBytes]);
    if (!storage) return E_OUTOFMEMORY;
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return LastError();
    if (!QkReadFile(h, storage.get(), kHeaderBytes, &size, nullptr)) return LastError();
    bytes = storage.get();
    return S_OK;
  };
  HRESULT hr = S_OK;
  // The path is opened only when no handle is given. With both, the content comes from the handle
  // and the path merely supplies the extension.
  if (info->path && file == INVALID_HANDLE_VALUE) {
    opened = CreateFileW(info->path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return LastError();
    file = opened;
  }
  // Declared right after the open so that each return below closes the file, yet it stays open
  // while the tests run, since Header carries the handle to them.
  OwnedHandle closer(opened);
  if (file != INVALID_HANDLE_VALUE) {
    hr = readFile(file);
  } else if (info->buffer && info->bufferSize) {
    // The caller's memory is used in place, without a copy, and only its first 64 KiB are looked
    // at.
    bytes = info->buffer;
    size = std::min(info->bufferSize, kHeaderBytes);
  } else if (info->stream) {
    storage.reset(new (std::nothrow) BYTE[kHeaderBytes]);
    if (!storage) return E_OUTOFMEMORY;
    IStream* s = info->stream;
    LARGE_INTEGER zero{};
    ULARGE_INTEGER was{};
    // The current position is noted first, so that after a successful read the stream can be put
    // back where the caller had it.
    hr = s->Seek(zero, STREAM_SEEK_CUR, &was);
    if (SUCCEEDED(hr)) hr = s->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    if (SUCCEEDED(hr)) hr = s->Read(storage.get(), kHeaderBytes, &got);
    if (SUCCEEDED(hr)) {
      LARGE_INTEGER back{};
      back.QuadPart = LONGLONG(was.QuadPart);
      hr = s->Seek(back, STREAM_SEEK_SET, nullptr);
    }
    bytes = storage.get();
    size = std::min<DWORD>(got, kHeaderBytes);
  } else {
    return E_INVALIDARG;
  }
  if (FAILED(hr)) return hr;

  LPCWSTR ext = nullptr;
  if (!(info->flags & QKFILEID_NOEXTENSION) && info->path) {
    ext = QkGetFileNameExtensionPtrW(QkGetFileNamePtrW(info->path));
    // An empty extension is treated as none. That matters to ExtensionAllows, which lets the
    // content tests run when the pointer is null but would refuse them for an extension that
    // differs.
    if (ext && !*ext) ext = nullptr;
  }
  static const BYTE kNothing = 0;
  const Header h{bytes ? bytes : &kNothing, bytes ? size : 0, ext, file};
  DWORD type = QKFILEID_UNKNOWN;
  RunTests(h, info->flags, &type, identified);
  info->identifiedType = type;
  return S_OK;
}

namespace {

// Drops the HRESULT, so a file that cannot be read and one that is not recognised both give FALSE;
// the type tells them apart, QKFILEID_NONE against QKFILEID_UNKNOWN. `type` may be null.
BOOL Identify(QKFILEIDINFO& info, QKFILEID_IDENTIFIED_TYPE* type) {
  int identified = 0;
  QkIsQuicklyIdentifiableMediaFileFormat(&info, &identified);
  if (type) *type = QKFILEID_IDENTIFIED_TYPE(info.identifiedType);
  return identified != 0;
}

QKFILEIDINFO Record(DWORD flags) {
  QKFILEIDINFO info{};
  info.flags = flags;
  // Zero-initialising is not enough here: a null handle differs from INVALID_HANDLE_VALUE, so it
  // would be taken as a given file, and the path, buffer or stream would never be used.
  info.file = INVALID_HANDLE_VALUE;
  return info;
}

}  // namespace

QK_API BOOL QkIsQuicklyIdentifiableMediaFileFormat(HANDLE file, DWORD flags, QKFILEID_IDENTIFIED_TYPE* type) {
  QKFILEIDINFO info = Record(flags);
  info.file = file;
  return Identify(info, type);
}

QK_API BOOL QkIsQuicklyIdentifiableMediaFileFormat(LPCWSTR path, DWORD flags, QKFILEID_IDENTIFIED_TYPE* type) {
  QKFILEIDINFO info = Record(flags);
  info.path = path;
  return Identify(info, type);
}

// Suits a file that is already open but whose name should still count for the extension tests. If
// the handle is INVALID_HANDLE_VALUE, the path is opened instead.
QK_API BOOL QkIsQuicklyIdentifiableMediaFileFormat(HANDLE file, LPCWSTR path, DWORD flags,
                                                   QKFILEID_IDENTIFIED_TYPE* type) {
  QKFILEIDINFO info = Record(flags);
  info.file = file;
  info.path = path;
  return Identify(info, type);
}

// No path goes with the buffer, so the tests see no extension. A null buffer or a size of 0 gives
// FALSE with QKFILEID_NONE.
QK_API BOOL QkIsQuicklyIdentifiableMediaFileFormat(void* buffer, DWORD size, DWORD flags,
                                                   QKFILEID_IDENTIFIED_TYPE* type) {
  QKFILEIDINFO info = Record(flags);
  info.buffer = static_cast<const BYTE*>(buffer);
  info.bufferSize = size;
  return Identify(info, type);
}

QK_API BOOL QkIsQuicklyIdentifiableMediaFileFormat(IStream* stream, DWORD flags, QKFILEID_IDENTIFIED_TYPE* type) {
  QKFILEIDINFO info = Record(flags);
  info.stream = stream;
  return Identify(info, type);
}

// Runs the MP2 scan alone, outside the table, so no earlier format gets the chance to claim the
// data, and the 64 KiB limit does not apply. Fewer than 2048 bytes give FALSE.
QK_API BOOL IsTypeMP2FindSyncByte(void* buffer, unsigned size, LPCWSTR extension) {
  if (!buffer) return FALSE;
  const Header h{static_cast<const BYTE*>(buffer), size, extension && *extension ? extension : nullptr,
                 INVALID_HANDLE_VALUE};
  return IsMp2(h);
}

// Walks sibling atoms from `start` and does not descend into them; to search inside a container,
// pass the range of its content. The offset returned is that of the atom's header, and the size
// includes the header. Both outputs are optional and are 0 when nothing is found.
QK_API BOOL QkFindAtom(HANDLE file, DWORD atomType, ULONGLONG start, ULONGLONG length, ULONGLONG* atomOffset,
                       ULONGLONG* atomSize) {
  if (atomOffset) *atomOffset = 0;
  if (atomSize) *atomSize = 0;
  if (length == 0) return FALSE;
  using namespace qk::riffio;
  const LONGLONG fileLength = Length(file);
  BYTE want[4];
  // The type is compared as bytes in memory, so atomType must hold the four characters in file
  // order: "moov" is 0x766F6F6D on a little-endian machine.
  std::memcpy(want, &atomType, 4);
  bool first = true;
  for (ULONGLONG at = start, left = length; left > 0;) {
    BYTE b[8];
    if (at > 0x7FFFFFFFFFFFFFFFull || !SeekTo(file, LONGLONG(at)) || !ReadExact(file, b, 4)) return FALSE;
    ULONGLONG size = Be32(b);
    DWORD header = 8;
    // A size of 0 means the atom runs to the end of the file, so the real size is worked out from
    // the file length.
    if (size == 0) {
      if (fileLength < 0 || ULONGLONG(fileLength) <= at) return FALSE;
      size = ULONGLONG(fileLength) - at;
    }
    if (!ReadExact(file, b + 4, 4)) return FALSE;
    // A size of 1 announces a 64-bit size after the type, which makes the header 16 bytes long. A
    // 0 there is also taken as running to the end of the file.
    if (size == 1) {
      BYTE wide[8];
      if (!ReadExact(file, wide, 8)) return FALSE;
      size = ULONGLONG(Be32(wide)) << 32 | Be32(wide + 4);
      header = 16;
      if (size == 0) {
        if (fileLength < 0 || ULONGLONG(fileLength) <= at) return FALSE;
        size = ULONGLONG(fileLength) - at;
      }
    }
    // The match comes before the size checks below, so a wanted atom that is last or cut short is
    // still found. Its size is reported as stored and can exceed the remaining length.
    if (std::memcmp(b + 4, want, 4) == 0) {
      if (atomOffset) *atomOffset = at;
      if (atomSize) *atomSize = size;
      return TRUE;
    }
    // The first atom's type must consist of printable ASCII or zero bytes. This ends the walk at
    // once on data that is not made of atoms, instead of following random sizes through the file.
    if (first) {
      for (int i = 4; i < 8; ++i)
        if (b[i] != 0 && (b[i] < 0x20 || b[i] > 0x7E)) return FALSE;
      first = false;
    }
    // An atom that reaches the end of the length, or is smaller than its own header, ends the walk.
    if (size >= left || size < header) return FALSE;
    // With size below `left` and no smaller than the header, the subtraction cannot wrap and each
    // round moves on by at least 8 bytes, so the loop ends. With 100 bytes left, an atom of 32
    // leaves 68.
    at += size;
    left -= size;
  }
  return FALSE;
}

// Helpers for the templates of known renderers (see qkfiorendhelpers.h).
#include "shared/filemng/qkfiorendhelpers.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "image/codecs/qkcodecfactory.h"
#include "image/core/bitmap/qkdib.h"
#include "platform/qkwin.h"

namespace {

// These ids are compared with a template's Owner to choose how its data block is read, so they
// must match the ids the renderers store digit for digit.
constexpr GUID kMpeg{0x6529C198, 0xA432, 0x409F, {0x8A, 0x91, 0x3F, 0x62, 0x19, 0x8B, 0x0E, 0x1A}};
constexpr GUID kMcMpeg2{0x144AA77F, 0xD7EB, 0x4F0B, {0xAC, 0xD5, 0x61, 0xF0, 0x3B, 0xDE, 0xFC, 0x36}};
constexpr GUID kMcMpeg2b{0x2E62D875, 0xA6C4, 0x4E93, {0xAD, 0x03, 0x3F, 0x31, 0xF7, 0x1A, 0xBF, 0x99}};
constexpr GUID kMpeg4a{0x13AF76D5, 0x5AD4, 0x45CB, {0xA4, 0x7D, 0x22, 0xD4, 0x18, 0xC5, 0xB1, 0x61}};
constexpr GUID kMpeg4b{0xC1E91250, 0x482D, 0x4503, {0xA7, 0xD9, 0xB6, 0xAF, 0x9F, 0xCF, 0x8E, 0x3A}};
constexpr GUID kMcMpeg4{0xB7966BB4, 0x7AF7, 0x49CE, {0xA5, 0x7E, 0x5A, 0x1B, 0x01, 0xB0, 0x40, 0x39}};
constexpr GUID kRkAvc{0x4C184F1E, 0x4D99, 0x4353, {0x9D, 0xE0, 0xE4, 0x9D, 0xA3, 0x88, 0xCB, 0x63}};
constexpr GUID kZimb{0xEE22ABA6, 0x3124, 0x4352, {0xB1, 0x79, 0x8B, 0x31, 0x85, 0x1D, 0x5B, 0x3B}};

// The first character lands in the lowest byte, so on a little-endian machine the code reads in
// order in memory: 'M','P','G','1' gives 0x3147504D. Each char goes through BYTE first, so that a
// negative one cannot spread its sign bits.
constexpr DWORD Code(char a, char b, char c, char d) {
  return DWORD(BYTE(a)) | DWORD(BYTE(b)) << 8 | DWORD(BYTE(c)) << 16 | DWORD(BYTE(d)) << 24;
}
constexpr DWORD kMPG1 = Code('M', 'P', 'G', '1'), kMPG2 = Code('M', 'P', 'G', '2'), kMPG4 = Code('M', 'P', 'G', '4'),
                kSVCD = Code('S', 'V', 'C', 'D'), kVCD = Code('\0', 'V', 'C', 'D'), kSgmp = Code('s', 'g', 'm', 'p');

// For offsets counted from the start of the record; offsets into the data block go through Data()
// instead.
const BYTE* RecBytes(const tagQKTEMPLATExV2* t) { return reinterpret_cast<const BYTE*>(t); }

// Bytes of the data block that the record really holds: cbExtra, cut at the record's Size.
size_t BlockBytes(const tagQKTEMPLATExV2* t) {
  // Besides meaning "no block", this test keeps the unsigned subtraction below from wrapping. With
  // 100 bytes behind the fixed part and a cbExtra of 608, the result is 100.
  if (t->Size <= QKTEMPLATE_FIXEDSIZE) return 0;
  const size_t room = t->Size - QKTEMPLATE_FIXEDSIZE;
  return t->cbExtra < room ? t->cbExtra : room;
}

// Copies rather than casts, because an offset need not be aligned for V. Nothing is checked here:
// the caller must first have compared BlockBytes with the end of the field it reads.
template <typename V>
V RdAt(const BYTE* p, size_t offset) {
  V v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}
// V decides how many bytes are written, so callers name it (Put<DWORD>) instead of leaving it to
// the type of the argument.
template <typename V>
void Put(BYTE* p, size_t offset, V v) {
  std::memcpy(p + offset, &v, sizeof v);
}

// The size must be at least 1, or size - 1 wraps; the callers reject 0 beforehand. A long text is
// cut, still terminated and still S_OK: "*.mpg" into 4 characters becomes "*.m".
HRESULT Write(LPWSTR buffer, DWORD size, const std::u16string& text) {
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n * sizeof(WCHAR));
  buffer[n] = 0;
  return S_OK;
}

// The length is tested first, so the two reads stay inside the block. A block counts as the short
// form only if it also states its own size as 72 and carries the 'sgmp' mark.
bool ShortMpegBlock(const tagQKTEMPLATExV2* t) {
  const BYTE* d = t->Data();
  return BlockBytes(t) >= 72 && RdAt<DWORD>(d, 0) == 72 && RdAt<DWORD>(d, 4) == kSgmp;
}

// The long block's fields run to data +5215 (the elementary-stream words), past the 5200 bytes
// its size test names: the extension helper asks for them all.
constexpr size_t kLongBlock = 5200, kLongBlockStreams = 5216;

std::u16string Join(const std::u16string& a, const std::u16string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + u";" + b;
}

// Blu-ray video format code of a height and scan.
DWORD VideoFormatCode(DWORD height, bool progressive) {
  // Returns 0 for a height outside the list and also for interlaced 720, so 0 means "no code" to
  // the callers.
  switch (height) {
    case 480: return progressive ? 3 : 1;
    case 576: return progressive ? 7 : 2;
    case 720: return progressive ? 5 : 0;
    case 1080: return progressive ? 6 : 4;
    default: return 0;
  }
}

DWORD FrameRateCode(double rate, const double* rates, double tolerance) {
  for (DWORD i = 0; i < 7; ++i)
    if (std::fabs(rate - rates[i]) <= tolerance) return i + 1;
  return 0;
}
// Both tables must keep the same order, because the position is the code. They differ only in how
// the 1001-based rates are written.
const double kExactRates[7] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001};
const double kRoundRates[7] = {23.976, 24, 25, 29.97, 30, 50, 59.94};

// An unnamed block form converted into the current one (zero-filled first).
void ConvertOldForm(const BYTE* from, BYTE* to, size_t nineFrom, size_t nineTo) {
  // Bytes 44 to 47 and 68 to 71 are not copied and keep the caller's zeros. The last 36 bytes are
  // nine DWORDs that sit at a different place in each form, so the ninth moves from nineFrom + 32
  // to nineTo + 32; the callers test exactly that one.
  std::memcpy(to, from, 44);
  std::memcpy(to + 48, from + 48, 8);
  std::memcpy(to + 56, from + 56, 12);
  std::memcpy(to + 72, from + 72, 8);
  std::memcpy(to + nineTo, from + nineFrom, 36);
}

// Replaces a rounded ratio by its exact fraction, so 1.21212 becomes 40/33. The keys 1.0921 and
// 1.0926 lie 0.0005 apart, which a tolerance of 0.0001 keeps distinct. A ratio that matches no key
// is returned as it is, and zero or a negative one becomes 1.0.
double SnapAspect(double par) {
  static const double keys[][2] = {{1.0, 1.0},         {1.3333, 4.0 / 3},   {1.7778, 16.0 / 9},
                                   {2.21, 2.21},       {0.9091, 10.0 / 11}, {1.2121, 40.0 / 33},
                                   {1.0926, 59.0 / 54}, {1.4568, 118.0 / 81}, {0.9132, 0.9132420091324202},
                                   {1.0921, 10000.0 / 9157}};
  for (const auto& k : keys)
    if (std::fabs(par - k[0]) <= 0.0001) return k[1];
  return par > 0 ? par : 1.0;
}

// Fills VideoFormat only; the setters copy it to VideoCodecFormat and then put the codec's own
// values over the copy.
void InitVideoFormats(tagQKTEMPLATExV2* t, int pixelType, DWORD width, DWORD height) {
  BITMAPINFOHEADER h{};
  QkVideo_InitBitmapInfo(&h, pixelType, LONG(width), LONG(height), nullptr, 0, nullptr);
  t->VideoFormat = h;
}

}  // namespace

namespace qk {
// Takes a starting level from the frame size, then lets the macroblock rate and the bit rate raise
// it but not lower it. Levels are ten times the usual number. 1920x1080 at 30 frames and 25 Mbit/s
// has 120 * 67 = 8040 macroblocks (40), 241200 per second (40) and falls under the 50e6 row (41),
// so the result is 41.
DWORD FioAvcLevel(DWORD width, DWORD height, DWORD interlace, double frameRate, double bitsPerSecond) {
  // Incomplete macroblocks are dropped (1080 / 16 counts as 67), and the product is formed in 64
  // bits so that large sizes do not overflow.
  const uint64_t mbs = uint64_t(width / 16) * (height / 16);
  DWORD level;
  if (mbs < 396) level = 20;
  else if (mbs < 792) level = 21;
  else if (mbs < 1620) level = 22;
  else if (mbs < 3600) level = 31;
  else if (mbs < 5120) level = 32;
  else if (mbs < 8192) level = 40;
  else if (mbs < 8704) level = 42;
  else if (mbs < 22080) level = 50;
  else if (mbs <= 36864) level = 51;
  else level = 60;  // beyond level 5.2's frame size
  // Below 1620 macroblocks the level so far is at most 22, so this assignment can only raise it:
  // interlaced 720x480 has 45 * 30 = 1350 and goes from 22 to 30.
  if (interlace && mbs < 1620) level = 30;
  const double rate = std::nearbyint(double(mbs) * frameRate);
  // Rows must stay in ascending order, since the first limit above the rate ends the search. A
  // rate equal to a limit belongs to the next row.
  static const struct { double below; DWORD level; } kRate[] = {
      {11880, 20},  {19800, 21},   {20250, 22},   {40500, 30},   {108000, 31},   {216000, 32},   {245760, 40},
      {522240, 42}, {589824, 50},  {983040, 51},  {2073600, 52}, {4177920, 60},  {8355840, 61},  {16711680, 62}};
  for (const auto& r : kRate)
    if (rate < r.below) {
      if (level < r.level) level = r.level;
      break;
    }
  // Works like the rate table, with limits in bits per second; callers that hold a byte rate must
  // multiply by 8 first.
  static const struct { double below; DWORD level; } kBits[] = {
      {2e6, 20}, {4e6, 21}, {10e6, 30}, {14e6, 31}, {20e6, 32}, {50e6, 41}, {135e6, 50}, {240e6, 51}, {480e6, 61},
      {800e6, 62}};
  for (const auto& b : kBits)
    if (bitsPerSecond < b.below) {
      if (level < b.level) level = b.level;
      break;
    }
  return level;
}
}  // namespace qk

// ---- extensions ------------------------------------------------------------------------------------------

QK_API HRESULT QkFio_Template_GetMPEGFileExtOverride(const tagQKTEMPLATExV2* t, LPWSTR buffer, DWORD size) {
  if (!t || !buffer || !size) return E_INVALIDARG;
  // The default goes out before the block is examined, so the caller has a usable pattern even
  // when the answer is QK_E_BADTEMPLATE.
  Write(buffer, size, u"*.mpg");
  const BYTE* d = t->Data();
  if (ShortMpegBlock(t)) {
    const DWORD type = RdAt<DWORD>(d, 8), flags = RdAt<DWORD>(d, 12);
    std::u16string s = u"*.mpg";
    // Bit 0x20 asks for separate streams and wins over 0x40. The audio pattern is added unless
    // 0x80 is set: type MPG2 with flags 0x20 gives "*.m2v;*.mpa".
    if (flags & 0x20) {
      s = type == kMPG1 || type == kVCD ? u"*.m1v" : u"*.m2v";
      if (!(flags & 0x80)) s += u";*.mpa";
    } else if (flags & 0x40) {
      s = u"*.m2t";
    }
    return Write(buffer, size, s);
  }
  if (BlockBytes(t) >= kLongBlockStreams) {
    std::u16string s = u"*.mpg";
    // The word at 5212 switches to separate streams, and those at 5204 and 5208 say whether video
    // and audio are among them. If neither is, the "*.mpg" default stays.
    if (RdAt<DWORD>(d, 5212)) {
      std::u16string video, audio;
      const INT version = RdAt<INT>(d, 4316);
      if (RdAt<DWORD>(d, 5204)) video = version == 0 || version == 1 ? u"*.m1v" : u"*.m2v";
      if (RdAt<DWORD>(d, 5208)) audio = u"*.mpa";
      const std::u16string joined = Join(video, audio);
      if (!joined.empty()) s = joined;
    } else if (RdAt<INT>(d, 4096) >= 5) {
      s = u"*.m2t";
    }
    return Write(buffer, size, s);
  }
  return QK_E_BADTEMPLATE;
}

QK_API HRESULT QkFio_Template_GetMPEG4FileExtOverride(const tagQKTEMPLATExV2* t, LPWSTR buffer, DWORD size) {
  if (!t || !buffer || !size) return E_INVALIDARG;
  Write(buffer, size, u"*.mp4");
  // The whole parameter record has to be present, as it is copied out in one piece before any
  // field is looked at.
  if (BlockBytes(t) < sizeof(QKMP4_GENERIC_TEMPL_PARAMS)) return QK_E_BADTEMPLATE;
  QKMP4_GENERIC_TEMPL_PARAMS p;
  std::memcpy(&p, t->Data(), sizeof p);
  if (p.container == 1) return Write(buffer, size, u"*.m2ts");
  // Only container 2 goes on to patterns for single streams; other values keep the "*.mp4" already
  // written.
  if (p.container != 2) return S_OK;
  std::u16string video, audio;
  if (p.videoOn && (p.videoMode <= 1 || (p.videoMode >= 4 && p.videoMode <= 6))) video = u"*.avc";
  if (p.audioOn && p.audioCodec <= 1) audio = p.audioCodec == 0 ? u"*.aac" : u"*.ac3";
  const std::u16string s = Join(video, audio);
  // With both streams off, or of kinds that have no pattern here, the joined text is empty and the
  // default is written again.
  return Write(buffer, size, s.empty() ? u"*.mp4" : s);
}

QK_API HRESULT QkFio_Template_GetMCMPEG4FileExtOverride(const tagQKTEMPLATExV2* t, LPWSTR buffer, DWORD size) {
  if (!t || !buffer || !size) return E_INVALIDARG;
  Write(buffer, size, u"*.mp4");
  const size_t n = BlockBytes(t);
  if (n < 608) return QK_E_BADTEMPLATE;
  BYTE block[608] = {};
  // Exactly 616 marks the older form, and the second test makes sure the record really holds those
  // bytes. Any other block of 608 bytes or more is taken as the current form, of which the first
  // 608 are used.
  if (t->cbExtra == 616 && n >= 616)
    ConvertOldForm(t->Data(), block, 88, 80);
  else
    std::memcpy(block, t->Data(), 608);
  // In a block converted from the older form, the word at 112 was at 120 in the source (88 + 32).
  if (RdAt<DWORD>(block, 0) && RdAt<DWORD>(block, 112) == 1) return Write(buffer, size, u"*.avc");
  return S_OK;
}

QK_API HRESULT QkFio_Template_GetRkAvcMp4FileExtOverride(const tagQKTEMPLATExV2* t, LPWSTR buffer, DWORD size) {
  if (!t || !buffer || !size) return E_INVALIDARG;
  Write(buffer, size, u"*.mp4");
  const size_t n = BlockBytes(t);
  if (n < 608) return QK_E_BADTEMPLATE;
  BYTE block[640] = {};
  // A block of 608 to 639 bytes is the older form, of which the conversion reads only the first
  // 116 bytes.
  if (n < 640) {
    ConvertOldForm(t->Data(), block, 80, 112);
    // The conversion leaves offset 80 at zero, because the older form's bytes from there move to
    // 112, so the field gets its value here.
    Put<ULONGLONG>(block, 80, 8);
  } else {
    std::memcpy(block, t->Data(), 640);
  }
  // In a converted block this word came from source offset 112 (80 + 32).
  if (RdAt<DWORD>(block, 0) && RdAt<DWORD>(block, 144) == 1) return Write(buffer, size, u"*.avc");
  return S_OK;
}

QK_API HRESULT QkFio_Template_GetZIMBFileExtOverride(const tagQKTEMPLATExV2* t, LPWSTR buffer, DWORD size) {
  if (!t || !buffer || !size) return E_INVALIDARG;
  Write(buffer, size, u"*.MXF");
  // The data block plays no part here; the codec's four-character code alone decides. An unknown
  // code gives an error but leaves "*.MXF" in the buffer.
  const DWORD code = t->VideoCodecFormat.biCompression;
  if (code == Code('z', 'i', 'm', 's')) return Write(buffer, size, u"*.MP4");
  if (code == Code('z', 'i', 'm', 'b')) return S_OK;
  return QK_E_BADTEMPLATE;
}

QK_API HRESULT QkFio_Template_GetWICFileExtOverride(const tagQKTEMPLATExV2* t, LPWSTR buffer, DWORD size) {
  if (!t || !buffer || !size) return E_INVALIDARG;
  // The pattern needs at least one place for the asterisk and one for the terminator.
  if (size < 2) return E_INVALIDARG;
  // The system's image encoders first, then the kernel's own (DPX, OpenEXR).
  IWICBitmapEncoder* encoder = nullptr;
  HRESULT hr = CodecFactory::CreateEncoder(t->Owner, &encoder);
  if (FAILED(hr)) return hr;
  IWICBitmapEncoderInfo* info = nullptr;
  hr = encoder->GetEncoderInfo(&info);
  // Released before the result is tested, so that both outcomes let go of the encoder; the info
  // object has its own reference.
  encoder->Release();
  if (FAILED(hr)) return hr;
  UINT actual = 0;
  buffer[size - 1] = 0;
  // The list is written one character in, leaving room for the asterisk. The last character is
  // zeroed before and after the call, so the text ends inside the buffer even if the list fills
  // it.
  hr = info->GetFileExtensions(size - 1, buffer + 1, &actual);
  info->Release();
  if (FAILED(hr)) return hr;
  buffer[size - 1] = 0;
  buffer[0] = u'*';
  // The encoder's list is separated by commas, and ending the text at the first one keeps a single
  // extension: ".jpeg,.jpe,.jpg" comes out as "*.jpeg".
  for (DWORD i = 1; i < size; ++i)
    if (buffer[i] == u',') buffer[i] = 0;
  return S_OK;
}

QK_API HRESULT QkFio_Template_GetFileExtOverride(const tagQKTEMPLATExV2* t, LPWSTR buffer, DWORD size) {
  // No template is not an error here: S_FALSE tells the caller that there is no override, and the
  // buffer is not touched. A size of 0 is left to the chosen helper to reject.
  if (!t) return S_FALSE;
  if (!buffer) return E_INVALIDARG;
  const GUID& o = t->Owner;
  if (o == kMpeg || o == kMcMpeg2) return QkFio_Template_GetMPEGFileExtOverride(t, buffer, size);
  if (o == kMpeg4a || o == kMpeg4b) return QkFio_Template_GetMPEG4FileExtOverride(t, buffer, size);
  if (o == kMcMpeg4) return QkFio_Template_GetMCMPEG4FileExtOverride(t, buffer, size);
  if (o == kRkAvc) return QkFio_Template_GetRkAvcMp4FileExtOverride(t, buffer, size);
  if (o == kZimb) return QkFio_Template_GetZIMBFileExtOverride(t, buffer, size);
  // An owner that is none of the known ones is tried as an image encoder id, so an unknown
  // renderer ends with the error of the codec factory.
  return QkFio_Template_GetWICFileExtOverride(t, buffer, size);
}

// ---- multiplexer records -------------------------------------------------------------------------------------

QK_API HRESULT QkFio_Template_GetBDMUX_ExtraInfo(const tagQKTEMPLATExV2* t, QBDMUXW_LPCMCODEC_PLUGINEXTRAINFO* out) {
  if (!t) return QK_E_NOTEMPLATE;
  if (!out) return E_POINTER;
  const _qkwaveformat* f = t->AudioFmt();
  const DWORD bits = f->BitsPerSample(), channels = f->nChannels, rate = f->nSamplesPerSec;
  if (bits != 16 && bits != 20 && bits != 24) return E_FAIL;
  if (channels != 2 && channels != 4 && channels != 6 && channels != 8) return E_FAIL;
  // 192000 is accepted only with fewer than 8 channels. These three tests come before any write,
  // so a refused format leaves the caller's record unchanged.
  if (rate != 48000 && rate != 96000 && !(rate == 192000 && channels < 8)) return E_FAIL;
  BYTE* r = out->bytes;
  std::memset(r, 0, sizeof out->bytes);
  std::memcpy(r, &t->Owner, 16);
  Put<DWORD>(r, 20, 3);
  Put<DWORD>(r, 96, 128);
  Put<DWORD>(r, 100, channels == 2 ? 3 : 6);
  const DWORD sampling = rate == 48000 ? 1 : rate == 96000 ? 4 : 5;
  Put<DWORD>(r, 104, sampling);
  const char16_t eng[4] = {u'e', u'n', u'g', 0};
  std::memcpy(r + 108, eng, sizeof eng);
  // Bytes of audio in 1/200 second, where 20-bit samples take three bytes like 24-bit ones. 16-bit
  // stereo at 48000 gives 2 * 48000 * 2 / 200 = 960; the largest accepted format gives 17280,
  // which still fits the two bytes below.
  const DWORD frame = (bits == 16 ? 2u : 3u) * rate * channels / 200;
  // Bytes 116 to 119 form a packed header with the size's high byte first, unlike the DWORDs
  // around it. For 16-bit stereo at 48000 they are 03 C0 31 40. The same values follow unpacked
  // from offset 120, so both places must be changed together.
  r[116] = BYTE(frame >> 8);
  r[117] = BYTE(frame);
  const DWORD channelCode = channels == 2 ? 3 : channels == 4 ? 7 : channels == 6 ? 9 : 11;
  const DWORD bitsCode = bits == 16 ? 1 : bits == 20 ? 2 : 3;
  r[118] = BYTE(channelCode * 16 + sampling);
  r[119] = BYTE(bitsCode * 64);
  Put<DWORD>(r, 120, frame);
  Put<DWORD>(r, 124, channelCode);
  Put<DWORD>(r, 128, bitsCode);
  return S_OK;
}

QK_API HRESULT QkFio_MCTemplate_GetBDMUX_ExtraInfo(const tagQKTEMPLATExV2* t, QBDMUXW_MPEG2CODEC_PLUGINEXTRAINFO* out) {
  if (!t) return QK_E_NOTEMPLATE;
  if (!out) return E_POINTER;
  // Built in a local copy and handed over at the end, so an error return leaves the caller's
  // record as it was.
  BYTE r[128] = {};
  std::memcpy(r, &kMcMpeg2, 16);
  const BYTE* d = t->Data();
  DWORD height = 0, progressive = 0;
  // The short form is recognised by its content, whatever the owner is; the owner matters only for
  // blocks that are not of this form.
  if (ShortMpegBlock(t)) {
    const DWORD width = RdAt<DWORD>(d, 16), flags = RdAt<DWORD>(d, 12);
    height = RdAt<DWORD>(d, 20);
    progressive = flags & 0x2 ? 1 : 0;
    Put<DWORD>(r, 96, width);
    Put<DWORD>(r, 100, height);
    Put<DWORD>(r, 104, FrameRateCode(RdAt<double>(d, 24), kExactRates, 0.01));
    // The height test avoids a division by zero. 1280x720 gives 1.78 and counts as wide even
    // without the flag.
    const bool wide = (flags & 0x1) || (height && double(width) / double(height) >= 1.5);
    Put<DWORD>(r, 108, wide ? 3 : 2);
    Put<DWORD>(r, 112, RdAt<WORD>(d, 38));
    Put<DWORD>(r, 116, RdAt<WORD>(d, 36));
  } else if (t->Owner == kMcMpeg2 || t->Owner == kMcMpeg2b) {
    // 5200 bytes are enough here, as the last field read ends at 4732; the larger stream limit
    // matters only to the extension helper.
    if (BlockBytes(t) < kLongBlock) return QK_E_NOTEMPLATE;
    const DWORD aspect = RdAt<DWORD>(d, 4364);
    if (aspect != 2 && aspect != 3) return (HRESULT)0x8004E0C1u;
    DWORD mapped = 0;
    // The block's numbering differs from the record's: 2 becomes 3, while 1, 4 and 5 keep their
    // value. Anything else has no counterpart and ends the call.
    switch (RdAt<DWORD>(d, 4420)) {
      case 1: mapped = 1; break;
      case 2: mapped = 3; break;
      case 4: mapped = 4; break;
      case 5: mapped = 5; break;
      default: return (HRESULT)0xC00D0BC6u;
    }
    height = RdAt<DWORD>(d, 4728);
    progressive = RdAt<DWORD>(d, 4428);
    Put<DWORD>(r, 96, RdAt<DWORD>(d, 4724));
    Put<DWORD>(r, 100, height);
    // The long block already stores a frame rate code, so it is copied, whereas the short block
    // stores the rate itself and needs the lookup.
    Put<DWORD>(r, 104, RdAt<DWORD>(d, 4368));
    Put<DWORD>(r, 108, aspect);
    Put<DWORD>(r, 112, mapped);
    Put<DWORD>(r, 116, RdAt<DWORD>(d, 4424));
  } else if (t->Owner == kMpeg) {
    return QK_E_NOTEMPLATE;
  } else {
    return E_INVALIDARG;
  }
  // Both block forms meet here, having set height and progressive on their way.
  Put<DWORD>(r, 120, progressive);
  Put<DWORD>(r, 124, VideoFormatCode(height, progressive != 0));
  std::memcpy(out->bytes, r, sizeof r);
  return S_OK;
}

QK_API HRESULT QkFio_MP4Template_GetBDMUX_ExtraInfo(const tagQKTEMPLATExV2* t, QBDMUXW_MPEG4CODEC_PLUGINEXTRAINFO* out) {
  if (!t) return QK_E_NOTEMPLATE;
  if (!out) return E_POINTER;
  BYTE* r = out->bytes;
  std::memset(r, 0, sizeof out->bytes);
  std::memcpy(r, &t->Owner, 16);
  Put<DWORD>(r, 20, 1);
  const char16_t avc[5] = {u'.', u'a', u'v', u'c', 0}, mui[5] = {u'.', u'm', u'u', u'i', 0};
  std::memcpy(r + 96, avc, sizeof avc);
  std::memcpy(r + 608, mui, sizeof mui);
  DWORD width = DWORD(t->VideoCodecFormat.biWidth), height = DWORD(t->VideoCodecFormat.biHeight);
  // The codec format's size is preferred; the uncompressed format's is used only if both of its
  // dimensions are zero.
  if (!width && !height) {
    width = DWORD(t->VideoFormat.biWidth);
    height = DWORD(t->VideoFormat.biHeight);
  }
  const DWORD interlace = t->VideoExtension.interlace;
  const bool progressive = interlace == 0;
  const double rate = t->VideoExtension.frameRate;
  const DWORD format = VideoFormatCode(height, progressive);
  Put<DWORD>(r, 1120, height);
  Put<DWORD>(r, 1124, width);
  Put<DWORD>(r, 1128, format);
  Put<DWORD>(r, 1132, FrameRateCode(rate, kRoundRates, 0.001));
  const double aspect = height ? double(width) / double(height) * t->VideoExtension.pixelAspect : 0;
  // The limit is 14/9, midway between 4:3 and 16:9. 720x480 with a pixel aspect of 10/11 gives
  // 1.36 and code 2; with 40/33 it gives 1.82 and code 3. A height of 0 gives aspect 0 and so code
  // 2.
  Put<DWORD>(r, 1136, aspect < 1.5555555555555554 ? 2 : 3);
  DWORD profile = 0, level = 0;
  // Offset 480 counts from the start of the record, not of the block. With this mark the block is
  // not read, and the level stays 0.
  if (std::memcmp(RecBytes(t) + 480, "mstk", 4) == 0) {
    profile = 66;
  } else if (BlockBytes(t) >= sizeof(QKMP4_GENERIC_TEMPL_PARAMS)) {
    QKMP4_GENERIC_TEMPL_PARAMS p;
    std::memcpy(&p, t->Data(), sizeof p);
    profile = p.profile;
    // The stored level is ten times the scale used here (410 becomes 41). If nothing is left after
    // the division, the level is worked out from size, rate and bit rate.
    level = p.level / 10;
    if (!level) level = qk::FioAvcLevel(width, height, interlace, rate, double(t->VideoByteRate) * 8.0);
  }
  Put<DWORD>(r, 1140, profile);
  Put<DWORD>(r, 1144, level);
  // Codes 5 and 6 are progressive 720 and 1080, so only these two set the field.
  Put<DWORD>(r, 1148, format == 5 || format == 6 ? 1 : 0);
  return S_OK;
}

// ---- setters ----------------------------------------------------------------------------------------------

QK_API HRESULT QkFio_MCTemplate_SetTemplateFromMPEGParams(tagQKTEMPLATExV2* t,
                                                          const _qkmpeg_generic_template_params* p) {
  if (!t || !p) return E_INVALIDARG;
  const bool mpeg1 = p->streamType == kMPG1 || p->streamType == kVCD;
  InitVideoFormats(t, 28, p->width, p->height);
  // The copy has to come before the two codec fields are set, or it would overwrite them.
  t->VideoCodecFormat = t->VideoFormat;
  t->VideoCodecFormat.biCompression = Code('m', 'p', 'e', 'g');
  // biBitCount carries the MPEG generation here, not a colour depth.
  t->VideoCodecFormat.biBitCount = mpeg1 ? 1 : p->streamType == kMPG4 ? 4 : 2;

  // The pixel aspect that makes the frame 4:3: 352x240 gives 960 / 1056 = 0.90909, which
  // SnapAspect turns into 10/11. A width of 0 gives 0 and ends as 1.0. The two 720-wide sizes use
  // fixed fractions instead of the formula.
  double par = p->width ? 4.0 * p->height / (3.0 * p->width) : 0;
  if (p->width == 720 && p->height == 480) par = 10.0 / 11;
  if (p->width == 720 && p->height == 576) par = 59.0 / 54;
  // Widening comes before the snap, so that the product also becomes an exact fraction: 10/11 *
  // 4/3 turns into 40/33.
  if (p->flags & 0x1) par *= 4.0 / 3;
  par = SnapAspect(par);

  std::memset(&t->VideoExtension, 0, sizeof t->VideoExtension);
  t->VideoExtension.dwSize = 64;
  t->VideoExtension.dwValue1 = 0xFFFFFFFFu;
  // The progressive flag overrides whatever interlace value the parameters carry.
  t->VideoExtension.interlace = (p->flags & 0x2) ? 0 : p->interlace;
  t->VideoExtension.frameRate = p->frameRate;
  t->VideoExtension.pixelAspect = par;

  const DWORD rate = mpeg1 || p->streamType == kMPG2 || p->streamType == kSVCD ? 44100 : 48000;
  t->AudioFmt()->InitAsWfx(1, rate, 16, 2, 0, sizeof t->AudioFormat);
  t->AudioCodecFmt()->InitAsWfx(80, rate, 16, 2, 0, sizeof t->AudioCodecFormat);
  t->AudioCodecFmt()->nAvgBytesPerSec = 28000;
  // The same bit that makes the extension helper choose separate streams. Both stream bits are set
  // or cleared together, and the others keep their value.
  if (p->flags & 0x20)
    t->StreamFlags |= 0x11;
  else
    t->StreamFlags &= ~0x11u;
  return S_OK;
}

QK_API HRESULT QkFio_Mp4Template_SetTemplateFromMp4Params(tagQKTEMPLATExV2* t, BOOL avc,
                                                          const QKMP4_GENERIC_TEMPL_PARAMS* p, BOOL floatAudio) {
  if (!t || !p) return E_INVALIDARG;
  if (p->videoOn) {
    // Saved because the copy of VideoFormat replaces the whole codec header, and the caller's
    // compression code must outlast it.
    const DWORD compression = t->VideoCodecFormat.biCompression;
    InitVideoFormats(t, avc ? 67 : 28, p->width, p->height);
    t->VideoCodecFormat = t->VideoFormat;
    t->VideoCodecFormat.biCompression = compression;
    t->VideoFlags |= 0x10;
    t->VideoByteRate = p->videoBitRate / 8;
    // Unlike the MPEG setter, this one does not clear VideoExtension, so fields not assigned here
    // keep what the template had.
    t->VideoExtension.frameRate = p->frameRate;
    t->VideoExtension.interlace = p->interlace;
    t->VideoExtension.pixelAspect = p->pixelAspect > 0 ? p->pixelAspect : 1.0;
    if (avc) t->VideoExtension.dwValue1 = p->height >= 720 ? 516 : 515;
  }
  if (p->audioOn) {
    if (p->audioCodec != 1) {
      static const DWORD kAac[26] = {6000,   7000,   8000,   10000,  12000,  14000,  16000,  20000,  24000,
                                     28000,  32000,  40000,  48000,  56000,  64000,  80000,  96000,  112000,
                                     128000, 160000, 192000, 224000, 256000, 320000, 384000, 512000};
      const WORD channels = WORD(p->channels);
      const DWORD mask = channels == 6 ? 63 : 3;
      const WORD bits = floatAudio ? 32 : 16;
      // The uncompressed format is set only when the mask has one bit for each channel, which
      // holds for 2 and 6. With other counts AudioFormat stays as it was, while the codec format
      // is still filled.
      if (DWORD(__builtin_popcount(mask)) == channels)
        t->AudioFmt()->InitAsWfx(floatAudio ? 3 : 1, p->sampleRate, bits, channels, mask, sizeof t->AudioFormat);
      t->AudioCodecFmt()->InitAsWfx(0xA106, p->sampleRate, bits, channels, 0, sizeof t->AudioCodecFormat);
      // An index outside the table gives no rate rather than a read past it.
      const DWORD index = p->aacBitRateIndex;
      // The index starts at 1: 19 picks kAac[18], 128000 bits, and gives 16000 bytes per second.
      t->AudioCodecFmt()->nAvgBytesPerSec = index >= 1 && index <= 26 ? kAac[index - 1] / 8 : 0;
      t->AudioFlags |= 0x10;
    } else {
      static const DWORD kAc3[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
      const bool lfe = p->ac3Lfe != 0;
      DWORD mask;
      // The low-frequency channel is bit 8 of the mask, so mode 7 is 55 without it and 63 with it.
      // Mode 1 and the default ignore the setting.
      switch (p->ac3ChannelMode) {
        case 1: mask = 4; break;
        case 3: mask = lfe ? 15 : 7; break;
        case 4: mask = lfe ? 27 : 19; break;
        case 5: mask = lfe ? 31 : 23; break;
        case 6: mask = lfe ? 59 : 51; break;
        case 7: mask = lfe ? 63 : 55; break;
        default: mask = 3; break;
      }
      const DWORD rate = p->ac3SampleRateCode == 1 ? 44100 : p->ac3SampleRateCode == 2 ? 32000 : 48000;
      // Counting the mask's bits keeps the channel count and the mask in agreement: 55 gives 5 and
      // 63 gives 6.
      const WORD channels = WORD(__builtin_popcount(mask));
      t->AudioFmt()->InitAsWfx(3, rate, 64, channels, mask, sizeof t->AudioFormat);
      t->AudioCodecFmt()->InitAsWfx(146, rate, 24, channels, mask, sizeof t->AudioCodecFormat);
      // Unlike the AAC index, this code starts at 0 and the table is in kilobits: 15 picks 448 and
      // gives 56000 bytes per second. A code past the table gives 0.
      t->AudioCodecFmt()->nAvgBytesPerSec = p->ac3BitRateCode < 19 ? kAc3[p->ac3BitRateCode] * 1000 / 8 : 0;
      t->AudioFlags |= 0x10;
      if (p->ac3Flag) t->AudioFlags |= 0x100;
    }
    BYTE* x = t->AudioExtension.data;  // record offsets 112 to 143
    // Clears bits 1 to 4 and sets bit 0, keeping the rest of the word. This and the writes below
    // follow either codec branch, and the first 8 bytes of the extension are left alone.
    Put<DWORD>(x, 8, (RdAt<DWORD>(x, 8) & ~0x1Eu) | 1u);
    Put<DWORD>(x, 12, 60u + 0x80000000u);
    Put<ULONGLONG>(x, 16, 0);
    Put<DWORD>(x, 24, 0x00040004u);
    Put<DWORD>(x, 28, 0x42F00000u);
  }
  return S_OK;
}

QK_API HRESULT QkFio_Mp4Template_CopyTemplateParams(QKMP4_GENERIC_TEMPL_PARAMS* destination,
                                                    const QKMP4_GENERIC_TEMPL_PARAMS* source) {
  if (!destination || !source) return E_INVALIDARG;
  // The two records must not overlap, because clearing the destination first would wipe the source
  // as well.
  std::memset(destination, 0, sizeof *destination);
  std::memcpy(destination, source, sizeof *source);  // the record has no padding
  return S_OK;
}

// Format description texts (see qkfiotexts.h). Codec names are the makers' product names and
// stay as they are in every language; the words around them come from the string tables.
#include "shared/filemng/qkfiotexts.h"

#include <cmath>
#include <cstring>
#include <string>

#include "audio/formats/qkformattext.h"
#include "base/qkformat.h"
#include "base/qkstrings.h"
#include "qkkernel_strings.h"

namespace {

// Packs the first character into the lowest byte, so the code matches a little-endian FOURCC as it
// lies in memory: "SVQ1" becomes 0x31515653. The reference to an array of five accepts only
// literals of exactly four characters plus the terminator; a shorter or longer one does not
// compile. The BYTE casts keep characters above 127 from sign-extending into the higher bytes.
constexpr DWORD FourCC(const char (&s)[5]) {
  return DWORD(BYTE(s[0])) | DWORD(BYTE(s[1])) << 8 | DWORD(BYTE(s[2])) << 16 | DWORD(BYTE(s[3])) << 24;
}

// A row carries its text in one of two ways: a literal in name, or a null name and a string-table
// entry that Find() resolves at the time of the call. A row with both null would make Find()
// dereference a null entry.
struct CodeName {
  DWORD code;
  const char16_t* name;  // null: the string table's entry
  QKLANGSTRINGID* entry;
};

// Searched only for long names, and only with the code as given, never with its canonical form. A
// code without a row here falls back to kVideoShort, so rows are needed only where the long name
// differs.
const CodeName kVideoLong[] = {
    {0, nullptr, &QKLS_FIO_RGBUNCOMPRESSED},
    {3, nullptr, &QKLS_FIO_RGBUNCOMPRESSED},
    {FourCC("SVQ1"), u"Sorenson Video 1", nullptr},
    {FourCC("WMV1"), u"Windows Media Video 7", nullptr},
    {FourCC("WMV2"), u"Windows Media Video 8.1", nullptr},
    {FourCC("SVQ3"), u"Sorenson Video 3", nullptr},
    {FourCC("WMV3"), u"Windows Media Video 9", nullptr},
    {FourCC("WMVA"), u"Windows Media Video 9 Advanced", nullptr},
    {FourCC("MJ2C"), u"Motion JPEG 2000", nullptr},
    {FourCC("MSVC"), u"Microsoft Video 1", nullptr},
    {FourCC("wdvn"), u"NTSC DV Widescreen", nullptr},
    {FourCC("wdvp"), u"PAL DV Widescreen", nullptr},
};

// The fallback for long names and the only table for short ones. The right-hand codes of
// kVideoCanonical must have a row here, or their aliases end up printed as bare characters.
const CodeName kVideoShort[] = {
    {0, u"RGB", nullptr}, {1, u"RLE (8 bit)", nullptr}, {2, u"RLE (4 bit)", nullptr}, {3, u"RGB", nullptr},
    {4, u"JPEG", nullptr}, {5, u"PNG", nullptr}, {FourCC("v210"), u"YUV (10 bit)", nullptr},
    {FourCC("I420"), u"YUV", nullptr}, {FourCC("rv20"), u"RealVideo G2", nullptr},
    {FourCC("rv30"), u"RealVideo 8", nullptr}, {FourCC("IV40"), u"Indeo 5.0", nullptr},
    {FourCC("RV40"), u"RealVideo 10", nullptr}, {FourCC("DX50"), u"DivX 5", nullptr},
    {FourCC("M101"), u"Matrox SD", nullptr}, {FourCC("IR21"), u"Indeo 2.1", nullptr},
    {FourCC("M261"), u"MS H.261", nullptr}, {FourCC("MPG1"), u"MPEG 1", nullptr},
    {FourCC("SVQ1"), u"Sorenson V1", nullptr}, {FourCC("VCR1"), u"ATI Video 1", nullptr},
    {FourCC("3IV1"), u"3ivx", nullptr}, {FourCC("WMV1"), u"WMV 7", nullptr},
    {FourCC("dmb1"), u"Motion JPEG", nullptr}, {FourCC("M102"), u"Matrox HD", nullptr},
    {FourCC("h422"), u"MPEG HD422", nullptr}, {FourCC("IV32"), u"Indeo 3.2", nullptr},
    {FourCC("MPG2"), u"MPEG 2", nullptr}, {FourCC("VCR2"), u"ATI Video 2", nullptr},
    {FourCC("3IV2"), u"3ivx", nullptr}, {FourCC("WMV2"), u"WMV 8.1", nullptr},
    {FourCC("M103"), u"Matrox Alpha SD", nullptr}, {FourCC("M263"), u"MS H.263", nullptr},
    {FourCC("SVQ3"), u"Sorenson V3", nullptr}, {FourCC("WMV3"), u"WMV", nullptr},
    {FourCC("M104"), u"Matrox Alpha HD", nullptr}, {FourCC("MPG4"), u"MPEG 4", nullptr},
    {FourCC("YVU9"), u"ATI YUV", nullptr}, {FourCC("WMVA"), u"WMV Advanced", nullptr},
    {FourCC("Y41B"), u"YUV", nullptr}, {FourCC("MJ2C"), u"MJPEG 2000", nullptr},
    {FourCC("MSVC"), u"MS Video 1", nullptr}, {FourCC("CFHD"), u"CineForm HDV", nullptr},
    {FourCC("XVID"), u"Xvid", nullptr}, {FourCC("MRLE"), u"MS RLE", nullptr},
    {FourCC("MPEG"), u"MPEG", nullptr}, {FourCC("MJPG"), u"Motion JPEG", nullptr},
    {FourCC("HFYU"), u"Huffman YUV", nullptr}, {FourCC("YUYV"), u"YUV", nullptr},
    {FourCC("DIVX"), u"DivX", nullptr}, {FourCC("GREY"), nullptr, &QKLS_FIO_GREYSCALE},
    {FourCC("VYUY"), u"ATI YUV", nullptr}, {FourCC("UYVY"), u"YUV", nullptr},
    {FourCC("dvsd"), u"DV", nullptr}, {FourCC("hmxf"), u"MPEG HD", nullptr},
    {FourCC("avci"), u"AVC-Intra", nullptr}, {FourCC("_dvn"), u"NTSC DV", nullptr},
    {FourCC("wdvn"), u"NTSC DV Wide", nullptr}, {FourCC("_dvp"), u"PAL DV", nullptr},
    {FourCC("wdvp"), u"PAL DV Wide", nullptr}, {FourCC("m2ts"), u"MPEG 2", nullptr},
};
// The arrays take their size from their rows, so this pins the count: a row dropped or added by
// accident stops the build. Change the number together with the table.
static_assert(sizeof kVideoShort / sizeof kVideoShort[0] == 59);

// Pairs of alias and canonical code. The look-up makes one pass and does not look its result up
// again, so a right-hand code must be final and not itself an alias from the left column.
const DWORD kVideoCanonical[][2] = {
    {FourCC("Y8  "), FourCC("GREY")}, {FourCC("Y800"), FourCC("GREY")}, {FourCC("DIB "), 0},
    {FourCC("None"), 0},              {FourCC("\0raw"), 0},             {FourCC("RLE "), 2},
    {FourCC("RLE4"), 2},              {FourCC("RLE8"), 1},              {FourCC("JPEG"), 4},
    {FourCC("jpeg"), 4},              {FourCC("YV12"), FourCC("I420")}, {FourCC("IYUV"), FourCC("I420")},
    {FourCC("MP42"), FourCC("MPG4")}, {FourCC("mp42"), FourCC("MPG4")}, {FourCC("MP43"), FourCC("MPG4")},
    {FourCC("mp43"), FourCC("MPG4")}, {FourCC("YUY2"), FourCC("YUYV")}, {FourCC("cfhd"), FourCC("CFHD")},
    {FourCC("mrle"), FourCC("MRLE")}, {FourCC("mpeg"), FourCC("MPEG")}, {FourCC("divx"), FourCC("DIVX")},
};
static_assert(sizeof kVideoCanonical / sizeof kVideoCanonical[0] == 21);

// The Ogg tags keep separate names here, while kAudioCanonical folds them into 0x6771 for the
// single short name "Ogg".
const CodeName kAudioLong[] = {
    {0x0003, u"IEEE Float", nullptr},
    {0x0050, u"MPEG Audio", nullptr},
    {0x0055, u"MPEG Layer 3", nullptr},
    {0x0092, u"Dolby AC3", nullptr},
    {0x0161, u"Windows Media Audio 9", nullptr},
    {0x0162, u"Windows Media Audio 9 Professional", nullptr},
    {0x0163, u"Windows Media Audio Lossless", nullptr},
    {0x674F, u"Ogg Vorbis 1", nullptr},
    {0x6750, u"Ogg Vorbis 2", nullptr},
    {0x6751, u"Ogg Vorbis 3", nullptr},
    {0x676F, u"Ogg Vorbis 1+", nullptr},
    {0x6770, u"Ogg Vorbis 2+", nullptr},
    {0x6771, u"Ogg Vorbis 3+", nullptr},
    {0xA106, u"MPEG-4 Advanced Audio Coding", nullptr},
    {0xFE00, u"PCM Unpacked", nullptr},
    {0xFE01, u"PCM Signed", nullptr},
    {0xFE02, u"PCM Big Endian", nullptr},
    {0xFE03, u"PCM Right Aligned", nullptr},
};

const CodeName kAudioShort[] = {
    {0x0001, u"PCM", nullptr},        {0x0002, u"ADPCM", nullptr},         {0x0003, u"Float", nullptr},
    {0x0006, u"ALaw", nullptr},       {0x0007, u"uLaw", nullptr},          {0x000A, u"WMA Voice", nullptr},
    {0x000B, u"RT Voice", nullptr},   {0x0022, u"TrueSpeech", nullptr},    {0x0050, u"MPEG", nullptr},
    {0x0055, u"MP3", nullptr},        {0x0062, u"Voxware", nullptr},       {0x0092, u"AC3", nullptr},
    {0x0160, u"MS Audio", nullptr},   {0x0161, u"WMA", nullptr},           {0x0162, u"WMA Pro", nullptr},
    {0x0163, u"WMA Lossless", nullptr}, {0x0164, u"WMA SPDIF", nullptr},   {0x0200, u"ADPCM", nullptr},
    {0x0216, u"DV", nullptr},         {0x0401, u"IMC", nullptr},           {0x0500, u"On2 VP7", nullptr},
    {0x0501, u"On2 VP6", nullptr},    {0x2000, u"AC3", nullptr},           {0x2001, u"Dolby DTS", nullptr},
    {0x2002, u"RealAudio", nullptr},  {0x2004, u"RealAudio G2", nullptr},  {0x2005, u"RealAudio Music", nullptr},
    {0x2006, u"RealAudio 10", nullptr}, {0x2007, u"RealAudio 10", nullptr}, {0x3313, u"AVIS", nullptr},
    {0x6771, u"Ogg", nullptr},        {0xA106, u"AAC", nullptr},           {0xAAC0, u"LC-AAC", nullptr},
    {0xAAC1, u"HE-AAC", nullptr},     {0xAAC2, u"HE-AAC V2", nullptr},     {0xF1AC, u"FLAC", nullptr},
    {0xFE00, u"PCM", nullptr},        {0xFE01, u"PCM", nullptr},           {0xFE02, u"PCM", nullptr},
    {0xFE03, u"PCM", nullptr},        {0xFFCA, u"DV", nullptr},
};
static_assert(sizeof kAudioShort / sizeof kAudioShort[0] == 41);

const DWORD kAudioCanonical[][2] = {
    {0x0014, 0x0002}, {0x0017, 0x0002}, {0x0040, 0x0002}, {0x00D8, 0xFFCA}, {0x00FF, 0xA106}, {0x0180, 0xA106},
    {0x4143, 0xA106}, {0x706D, 0xA106}, {0x0215, 0x0216}, {0x2003, 0x2002}, {0x674F, 0x6771}, {0x6750, 0x6771},
    {0x6751, 0x6771}, {0x676F, 0x6771}, {0x6770, 0x6771}, {0x6771, 0x6771},
};
static_assert(sizeof kAudioCanonical / sizeof kAudioCanonical[0] == 16);

// Returns the text of the first row with this code, or null when there is none, which the callers
// use to try the next table. The table size is deduced, so a new row needs no change here.
template <size_t N>
LPCWSTR Find(const CodeName (&table)[N], DWORD code) {
  for (const CodeName& row : table)
    if (row.code == code) return row.name ? row.name : qk::KernelString(*row.entry);
  return nullptr;
}

// Copies at most size - 1 units and terminates the result: "MPEG" into 4 units gives "MPE". A null
// text gives an empty string; a null or zero-sized buffer is left alone. The cut is silent, so
// callers cannot learn of it from here.
void CopyCut(LPWSTR out, DWORD size, LPCWSTR text) {
  if (!out || !size) return;
  DWORD n = 0;
  for (; text && text[n] && n + 1 < size; ++n) out[n] = text[n];
  out[n] = 0;
}

// Formats into a fixed 512-unit buffer and returns a copy, so the result may outlive the call. The
// buffer starts as an empty string, so a formatter that writes nothing still leaves valid text.
std::u16string Printf(LPCWSTR format, ...) {
  WCHAR buffer[512];
  va_list args;
  va_start(args, format);
  buffer[0] = 0;
  QkNVPrintF(buffer, 512, nullptr, format, args);
  va_end(args);
  return buffer;
}

std::u16string Separator() { return Printf(u"$, "); }

// The texts of the sample types: (sample-type text, its number) and the bit depths.
struct TypeText {
  INT type;
  QKLANGSTRINGID* entry;
  // Used only by QkAudio_GetSampleTypeText; the two fields below serve QkAudio_GetBitDepthText.
  // They differ where storage and precision differ: type 128 prints 16 here but has a plain depth
  // of 32.
  int value;       // the number of the sample-type text
  int depth;       // the plain bit depth
  // For floats this counts the significant bits: 24 for a 32-bit float and 53 for a 64-bit one.
  // For the integer types 16 to 19 it equals the plain depth.
  int mantissa;    // the bit depth with floats as mantissa
};
const TypeText kTypes[] = {
    {16, &QKLS_FIO_BITS, 8, 8, 8},          {17, &QKLS_FIO_BITS, 16, 16, 16},
    {18, &QKLS_FIO_BITS, 24, 24, 24},       {19, &QKLS_FIO_BITS, 32, 32, 32},
    {32, &QKLS_FIO_BITSFLOAT, 32, 32, 24},  {33, &QKLS_FIO_BITSFLOAT, 64, 64, 53},
    {48, &QKLS_FIO_BITSUNPACKED, 0, 24, 24}, {49, &QKLS_FIO_BITSSIGNED, 0, 8, 8},
    {64, &QKLS_FIO_BITSMAC, 16, 16, 16},    {65, &QKLS_FIO_BITSMAC, 24, 24, 24},
    {66, &QKLS_FIO_BITSMAC, 32, 32, 32},    {128, &QKLS_FIO_BITSRA, 16, 32, 16},
    {129, &QKLS_FIO_BITSRA, 24, 32, 24},
};
// Null for a type without a row; both callers then leave the empty string they have already
// stored.
const TypeText* SampleTypeRow(INT type) {
  for (const TypeText& t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

// Room-bounded text of the template description.
struct DescBuilder {
  std::u16string text;
  size_t capacity;  // units without the terminator
  // The comparison comes before the subtraction because both sizes are unsigned: a text longer
  // than the capacity would otherwise wrap to a huge room.
  size_t Room() const { return capacity > text.size() ? capacity - text.size() : 0; }
  // Cuts the piece to what still fits, and appends nothing once the text is full. As long as all
  // text goes through here, it never exceeds the capacity and later pieces need no checks of their
  // own.
  void Add(const std::u16string& piece) { text += piece.substr(0, Room()); }
};

}  // namespace

// ---- names ------------------------------------------------------------------------------------

QK_API void QkVideo_FOURCCtoPrintStringW(DWORD code, LPWSTR out, DWORD size) {
  if (!out || !size) return;
  while (code && !(code & 0xFF)) code >>= 8;
  // Zero bytes at the low end have been shifted away by now, because the loop below stops at the
  // first zero byte: "\0raw" would otherwise print as nothing and now prints "raw". Code 0 gives
  // an empty string. A buffer of 5 units holds the longest result.
  DWORD n = 0;
  for (; n < 4 && n + 1 < size; ++n) {
    // Takes the lowest byte first, the reverse of the packing in FourCC().
    const BYTE b = BYTE(code >> (8 * n));
    if (!b) break;
    // Control bytes become a question mark, so code 3 prints as "?". Bytes from 128 up are widened
    // unchanged to the code point of the same number.
    out[n] = b < 32 ? u'?' : WCHAR(b);
  }
  out[n] = 0;
}
QK_API void QkVideo_FOURCCtoPrintString(DWORD code, LPWSTR out, DWORD size) { QkVideo_FOURCCtoPrintStringW(code, out, size); }

// A code without a row comes back unchanged, so comparing result and argument tells whether it was
// an alias; QkVideo_GetCompressionTypeName relies on that.
QK_API DWORD QkVideo_ConvertToCanonicalCompressionFormat(DWORD code) {
  for (const auto& row : kVideoCanonical)
    if (row[0] == code) return row[1];
  return code;
}

QK_API DWORD QkAudio_ConvertToCanonicalWaveFormatTag(DWORD tag) {
  for (const auto& row : kAudioCanonical)
    if (row[0] == tag) return row[1];
  return tag;
}

// Tries the long table (unless the short form is asked for), then the short table, then the short
// table with the canonical code. "YV12" has no row of its own, maps to "I420" and prints "YUV".
// The long form of "DIB " also ends in the short table, with code 0, and gives "RGB".
QK_API HRESULT QkVideo_GetCompressionTypeName(DWORD code, LPWSTR out, DWORD size, BOOL shortForm) {
  LPCWSTR name = shortForm ? nullptr : Find(kVideoLong, code);
  if (!name) name = Find(kVideoShort, code);
  const DWORD canonical = QkVideo_ConvertToCanonicalCompressionFormat(code);
  // The exact code goes first so that a row of its own wins over the alias; when both codes are
  // equal a second search would only fail again.
  if (!name && canonical != code) name = Find(kVideoShort, canonical);
  if (name) {
    CopyCut(out, size, name);
    return S_OK;
  }
  WCHAR four[5];  // all four characters and the terminator
  QkVideo_FOURCCtoPrintStringW(code, four, 5);
  // An unknown code still gives text: the bare characters in the short form, the same characters
  // set into a string-table phrase in the long form.
  if (shortForm)
    CopyCut(out, size, four);
  else
    CopyCut(out, size, Printf(qk::KernelString(QKLS_FIO_COMPRESSION), four).c_str());
  // Also S_OK for an unknown code, unlike the audio counterpart, so the result does not tell
  // whether a name was found.
  return S_OK;
}

// Same search order as for video, but an unknown tag returns S_FALSE. QkAudio_GetFormatText
// depends on this to leave out a codec it cannot name.
QK_API HRESULT QkAudio_GetCompressionTypeName(DWORD tag, LPWSTR out, DWORD size, BOOL shortForm) {
  LPCWSTR name = shortForm ? nullptr : Find(kAudioLong, tag);
  if (!name) name = Find(kAudioShort, tag);
  const DWORD canonical = QkAudio_ConvertToCanonicalWaveFormatTag(tag);
  if (!name && canonical != tag) name = Find(kAudioShort, canonical);
  if (name) {
    CopyCut(out, size, name);
    return S_OK;
  }
  // The short form of an unknown tag is an empty string, which clears old text from the caller's
  // buffer.
  if (shortForm) {
    CopyCut(out, size, u"");
  } else {
    WCHAR number[10];
    // The mask keeps the number to four hexadecimal digits, so it needs 7 of the 10 units: "0x",
    // the digits and the terminator.
    QkCchPrintF(number, 10, nullptr, u"0x%04X", tag & 0xFFFF);
    CopyCut(out, size, Printf(qk::KernelString(QKLS_FIO_COMPRESSION), number).c_str());
  }
  return S_FALSE;
}

QK_API LPWSTR QkVideo_DebugPrintBiCompression(DWORD code, LPWSTR out, INT size, BOOL decorate) {
  static const char16_t* const kNames[] = {u"BI_RGB", u"BI_RLE8", u"BI_RLE4", u"BI_BITFIELDS", u"BI_JPEG", u"BI_PNG"};
  if (!out || size == 0) return out;
  // A negative size means that the caller gives none; the buffer must then hold at least 32 units.
  const DWORD room = size < 0 ? 32u : DWORD(size);
  // Codes 0 to 5 index kNames directly, so the bound must follow the length of that array.
  if (code <= 5) {
    CopyCut(out, room, kNames[code]);
    return out;
  }
  WCHAR four[5];
  QkVideo_FOURCCtoPrintStringW(code, four, 5);
  // The decorated text, such as FCC('WMV3'), takes 11 units and the terminator. A buffer of 12
  // units or fewer gets the bare code instead of a decoration cut short.
  if (decorate && (size > 12 || size < 0))
    CopyCut(out, room, Printf(u"FCC('%s')", four).c_str());
  else
    CopyCut(out, room, four);
  return out;
}

QK_API LPWSTR QkAudio_GetChannelsText(DWORD channels, DWORD mask, LPWSTR out, DWORD size) {
  if (!out || !size) return out;
  // The layout function takes the mask before the channel count, the reverse of this function, and
  // an int size, so larger sizes are held at the greatest int instead of turning negative.
  qkaudio::ChannelLayoutText(mask, channels, out, size > 0x7FFFFFFFu ? 0x7FFFFFFF : int(size));
  return out;
}

QK_API LPCWSTR QkAudio_GetSampleTypeText(QKSAMPLETYPE type, LPWSTR out, DWORD size) {
  static const WCHAR kEmpty[1] = {0};
  // This path returns a static empty string and does not touch the buffer, which may hold old
  // text. Callers must use the returned pointer, not the buffer they passed.
  if (type == QKSAMPLETYPE_NONE) return kEmpty;
  if (!out || !size) return out;
  // Stored before the look-up, so that a type missing from kTypes gives an empty string.
  out[0] = 0;
  if (const TypeText* row = SampleTypeRow(type)) CopyCut(out, size, Printf(qk::KernelString(*row->entry), row->value).c_str());
  return out;
}
QK_API LPCWSTR QkAudio_GetSampleTypeText(const _qkwaveformat* format, LPWSTR out, DWORD size) {
  // A null format counts as QKSAMPLETYPE_NONE and so takes the path that leaves the buffer
  // untouched.
  return QkAudio_GetSampleTypeText(format ? format->sampleType : QKSAMPLETYPE_NONE, out, size);
}

QK_API LPCWSTR QkAudio_GetBitDepthText(QKSAMPLETYPE type, LPWSTR out, DWORD size, BOOL floatAsMantissa) {
  static const WCHAR kEmpty[1] = {0};
  // As with the sample-type text, the buffer stays as it was and only the returned pointer is
  // valid.
  if (type == QKSAMPLETYPE_NONE) return kEmpty;
  if (!out || !size) return out;
  out[0] = 0;
  // The same phrase serves all types; only the number changes. A 32-bit float gives 32, or 24 with
  // floatAsMantissa.
  if (const TypeText* row = SampleTypeRow(type))
    CopyCut(out, size, Printf(qk::KernelString(QKLS_FIO_BITS), floatAsMantissa ? row->mantissa : row->depth).c_str());
  return out;
}
QK_API LPCWSTR QkAudio_GetBitDepthText(const _qkwaveformat* format, LPWSTR out, DWORD size, BOOL floatAsMantissa) {
  return QkAudio_GetBitDepthText(format ? format->sampleType : QKSAMPLETYPE_NONE, out, size, floatAsMantissa);
}

// With undefinedText zero, a value outside 0 to 4 returns null, so the caller must test the
// pointer before it builds a string from it.
QK_API LPCWSTR QkVideo_GetInterlaceTypeName(QKINTERLACETYPE type, BOOL undefinedText) {
  switch (DWORD(type)) {
    case 0: return qk::KernelString(QKLS_FIO_PROGRESSIVE);
    case 1: return qk::KernelString(QKLS_FIO_UPPERFIRST);
    case 2: return qk::KernelString(QKLS_FIO_LOWERFIRST);
    case 3: return qk::KernelString(QKLS_FIO_ONEFIELDHALF);
    case 4: return qk::KernelString(QKLS_FIO_ONEFIELDDOUBLED);
    default: return undefinedText ? qk::KernelString(QKLS_FIO_UNDEFINED) : nullptr;
  }
}

// Returns the length actually stored, without the terminator; 0 when there is no buffer or the
// size is zero or negative. The text is cut to fit, so the result cannot be used to ask for the
// size needed.
QK_API INT QkFio_FormatBitrateText(LONGLONG value, LPWSTR out, INT size) {
  if (size < 0) return 0;
  QKLANGSTRINGID* const units[] = {&QKLS_FIO_BPS, &QKLS_FIO_KBPS, &QKLS_FIO_MBPS, &QKLS_FIO_GBPS, &QKLS_FIO_TBPS};
  int index = 0;
  LONGLONG scale = 1;
  // Moves to the next unit only from 2000 of the current one: 1,999 stays in the first unit, and
  // 1,500,000 prints as 1500 of the second rather than 1.5 of the third. The index limit stops at
  // the last unit and keeps 2000 * scale far inside 64 bits. Negative values stay in the first
  // unit.
  while (index < 4 && value >= 2000 * scale) {
    ++index;
    scale *= 1000;
  }
  LPCWSTR unit = qk::KernelString(*units[index]);
  WCHAR text[128];
  // The formatter reads an int, so a 64-bit argument must be narrowed first. Only large negative
  // values are really clamped: after scaling, even the greatest positive value is below ten
  // million units.
  auto clampInt = [](LONGLONG v) { return int(v > 0x7FFFFFFF ? 0x7FFFFFFF : v < -0x7FFFFFFF ? -0x7FFFFFFF : v); };
  if (index == 0) {
    QkCchPrintF(text, 128, nullptr, u"$d %s", clampInt(value), unit);
  } else {
    // Rounded to the nearest unit (half up) without adding first: the value may be near the top
    // of the range.
    auto rounded = [](LONGLONG v, LONGLONG s) { return v / s + (v % s >= s - s / 2 ? 1 : 0); };
    const LONGLONG whole = rounded(value, scale);
    const LONGLONG tenths = rounded(value, scale / 10);
    // Below 100 units one decimal is kept if it is not zero. 2,500 gives whole 3 and tenths 25, so
    // the tenths are printed and not the rounded whole. 4,960 gives tenths 50 and prints a plain
    // 5. From 100 units on, as for 128,000, only the whole number is printed.
    if (whole < 100 && tenths % 10 != 0)
      QkCchPrintF(text, 128, nullptr, u"%.1z %s", clampInt(tenths), unit);
    else if (whole < 100)
      QkCchPrintF(text, 128, nullptr, u"$d %s", clampInt(tenths / 10), unit);
    else
      QkCchPrintF(text, 128, nullptr, u"$d %s", clampInt(whole), unit);
  }
  if (!out || size == 0) return 0;
  CopyCut(out, DWORD(size), text);
  // Measured after the copy, so it counts the cut text.
  return lstrlenW(out);
}

// ---- formats and templates ----------------------------------------------------------------------

QK_API HRESULT QkAudio_GetFormatText(const _qkwaveformat* format, LPWSTR out, DWORD size, DWORD flags) {
  // Flags as used below: 0x1 describes a compressed format as its decoded form, 0x10 leaves it to
  // QkAudio_GetAttribsText, 0x20 puts the data rate first, 0x2 gives the bit depth with floats as
  // mantissa and drops the codec name for PCM and float, 0x4 drops the codec name altogether, 0x8
  // asks for its long form.
  if (!format) return E_POINTER;
  if (!out || !size) return E_INVALIDARG;
  out[0] = 0;
  // Declared at function level because f may point to it until the end.
  _qkwaveformat stand{};
  const _qkwaveformat* f = format;
  // This test comes first, so 0x1 wins when 0x10 is set too. A source of up to 16 bits, including
  // one that states 0, is shown as 16-bit; more bits are shown as 24-bit. Rate, channels and mask
  // are kept.
  if (f->IsCompressed() && (flags & 0x1)) {
    stand.Init(f->nSamplesPerSec, f->BitsPerSample() <= 16 ? QKSAMPLETYPE_S16 : QKSAMPLETYPE_S24, f->nChannels,
               f->dwChannelMask, sizeof stand);
    f = &stand;
    flags &= ~0x1u;
  } else if (f->IsCompressed() && (flags & 0x10)) {
    // Room for a WAVEFORMATEX with its extension bytes, whose size the copy is given as its limit.
    // The text of this path is written straight to the caller's buffer and skips all pieces below.
    alignas(8) BYTE record[160] = {};
    auto* wfx = reinterpret_cast<WAVEFORMATEX*>(record);
    QkAudio_GeneralCopyWfx(wfx, sizeof record, *f, QKWFCOPY_MINIMAL);
    return QkAudio_GetAttribsText(wfx, out, size > 0x7FFFFFFFu ? 0x7FFFFFFF : int(size));
  }
  const std::u16string sep = Separator();
  std::u16string text;
  // Puts the separator only between pieces that have text, so a part that turns out empty leaves
  // no doubled separator. It copies the piece, which lets the one buffer be reused for the next
  // part.
  auto add = [&](const std::u16string& piece) {
    if (piece.empty()) return;
    if (!text.empty()) text += sep;
    text += piece;
  };
  // Read from f, not from the caller's format, since f may now be the substitute.
  const bool compressed = f->IsCompressed();
  // The rate is left out when it equals that of plain samples and so tells nothing new: 44,100 Hz
  // with 2 channels of 16 bits is 1,411,200 bits, the same as 176,400 bytes per second. 16,000
  // bytes per second differs and shows as 128,000 bits. The 64-bit products keep high rates from
  // wrapping.
  if (compressed && (flags & 0x20) && f->nAvgBytesPerSec &&
      uint64_t(f->nAvgBytesPerSec) * 8 != uint64_t(f->BitsPerSample()) * f->nChannels * f->nSamplesPerSec) {
    WCHAR rate[128];
    QkFio_FormatBitrateText(LONGLONG(f->nAvgBytesPerSec) * 8, rate, 128);
    add(rate);
  }
  add(Printf(qk::KernelString(QKLS_FIO_HZ), int(f->nSamplesPerSec)));
  WCHAR piece[128] = {};
  // Uncompressed formats are named by sample type. Others give a bit depth only when both the
  // depth and the tag are non-zero, as a compressed format may state 0 bits.
  if (!compressed && f->sampleType != QKSAMPLETYPE_NONE) {
    add((flags & 0x2) ? QkAudio_GetBitDepthText(f->sampleType, piece, 128, TRUE)
                      : QkAudio_GetSampleTypeText(f->sampleType, piece, 128));
  } else if (f->BitsPerSample() && f->FormatTag()) {
    add(Printf(qk::KernelString(QKLS_FIO_BITS), int(f->BitsPerSample())));
  }
  add(QkAudio_GetChannelsText(f->nChannels, f->dwChannelMask, piece, 128));
  const WORD tag = f->FormatTag();
  const bool done = (flags & 0x4) || ((flags & 0x2) && (tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT));
  // Only S_OK adds a name. For an unknown tag the long form leaves a hexadecimal number in the
  // buffer, and the S_FALSE keeps it out of the text.
  if (!done && QkAudio_GetCompressionTypeName(tag, piece, 128, !(flags & 0x8)) == S_OK) add(piece);
  CopyCut(out, size, text.c_str());
  return S_OK;
}

namespace {
// A compressed format is empty when tag and bit count are both 0, any other when it has no sample
// type. The template description then uses the template's other audio format.
bool EmptyFormat(const _qkwaveformat* f) {
  return f->IsCompressed() ? (f->wFormatTag == 0 && f->wBitsPerSample == 0) : f->sampleType == QKSAMPLETYPE_NONE;
}
// Empty for 0 or 1 stream, so that the usual case adds no words. QKTEMPLATE_MULTISTREAM is a
// marker and not a count, so it is compared before the number is printed.
std::u16string Streams(DWORD count) {
  if (count <= 1) return std::u16string();
  if (count == QKTEMPLATE_MULTISTREAM) return qk::KernelString(QKLS_FIO_MULTISTREAM);
  return Printf(qk::KernelString(QKLS_FIO_STREAMS), int(count));
}
}  // namespace

QK_API HRESULT QkFio_MakeTemplateDescription(const tagQKTEMPLATExV2* t, DWORD sections, LPWSTR out, DWORD size) {
  // Done before the arguments are checked, so a call that fails for a null template still leaves
  // an empty string in the buffer.
  if (out && size) out[0] = 0;
  if (!t || !out || !size) return E_INVALIDARG;
  if (!sections) sections = QKTEMPLATE_AUDIO | QKTEMPLATE_VIDEO;
  // One unit is reserved for the terminator; the check above has ruled out size 0, which would
  // wrap here.
  DescBuilder b{std::u16string(), size_t(size) - 1};
  const std::u16string sep = Separator();
  bool audio = false, video = false;
  if ((sections & QKTEMPLATE_AUDIO) && t->AudioStreams > 0) {
    audio = true;
    b.Add(std::u16string(qk::KernelString(QKLS_FIO_AUDIO)) + u" ");
    const std::u16string streams = Streams(t->AudioStreams);
    if (!streams.empty()) b.Add(streams + sep);
    const _qkwaveformat* f = EmptyFormat(t->AudioCodecFmt()) ? t->AudioFmt() : t->AudioCodecFmt();
    WCHAR text[512];
    // Flag 0x20 alone: data rate included and the codec in its short form.
    QkAudio_GetFormatText(f, text, 512, 0x20);
    b.Add(text);
  }
  if ((sections & QKTEMPLATE_VIDEO) && t->VideoStreams > 0) {
    video = true;
    // Four units are asked for so that the break is not cut between its two characters and some
    // text can still follow it.
    if (audio && b.Room() >= 4) b.Add(u"\r\n");
    b.Add(std::u16string(qk::KernelString(QKLS_FIO_VIDEO)) + u" ");
    const std::u16string streams = Streams(t->VideoStreams);
    if (!streams.empty()) b.Add(streams + sep);
    const double rate = t->VideoExtension.frameRate;
    if (rate != 0) {
      // Whole rates such as 25 print as integers, rates such as 29.97 through the fractional
      // phrase. The limit of 2e9 keeps the conversion to int in range, since converting a larger
      // double is undefined.
      std::u16string r = rate == std::floor(rate) && std::fabs(rate) < 2e9
                             ? Printf(qk::KernelString(QKLS_FIO_FPS), int(rate))
                             : Printf(qk::KernelString(QKLS_FIO_FPSFRACTION), rate);
      // The pulldown words are added only while the whole text stays below 250 units, whatever the
      // size of the buffer. The 2332 flag merely chooses the wording and has no effect without
      // QKTEMPLATE_VF_PULLDOWN.
      if ((t->VideoFlags & QKTEMPLATE_VF_PULLDOWN) && b.text.size() + r.size() < 250) {
        r += u" ";
        r += qk::KernelString((t->VideoFlags & QKTEMPLATE_VF_PULLDOWN2332) ? QKLS_FIO_PULLDOWN2332 : QKLS_FIO_PULLDOWN32);
      }
      b.Add(r);
    } else {
      b.Add(qk::KernelString(QKLS_FIO_PROJECTRATE));
    }
    b.Add(sep);
    const BITMAPINFOHEADER& c = t->VideoCodecFormat;
    const BITMAPINFOHEADER& v = t->VideoFormat;
    // The codec's frame size comes first, then that of the plain video format, and the
    // project-size phrase when neither has both dimensions.
    if (c.biWidth && c.biHeight)
      b.Add(Printf(u"%dx%d", int(c.biWidth), int(c.biHeight)));
    else if (v.biWidth && v.biHeight)
      b.Add(Printf(u"%dx%d", int(v.biWidth), int(v.biHeight)));
    else
      b.Add(qk::KernelString(QKLS_FIO_PROJECTSIZE));
    // All bits set means that no interlace type is stored. Other values outside 0 to 4 get a null
    // name and are passed over as well.
    if (t->VideoExtension.interlace != 0xFFFFFFFFu) {
      if (LPCWSTR name = QkVideo_GetInterlaceTypeName(QKINTERLACETYPE(t->VideoExtension.interlace), FALSE))
        b.Add(std::u16string(u" ") + name);
    }
    // Compression 0 is plain RGB and goes unmentioned; the codec format also needs a frame size to
    // count as filled in.
    if (c.biWidth && c.biHeight && c.biCompression) {
      WCHAR name[64];
      QkVideo_GetCompressionTypeName(c.biCompression, name, 64, TRUE);
      b.Add(sep + name);
    }
    // Variable bit rate takes the place of the number, so a stored byte rate is not shown beside
    // it.
    if (t->VideoFlags & QKTEMPLATE_VF_VBR) {
      b.Add(sep + qk::KernelString(QKLS_FIO_VBR));
    } else if ((t->VideoFlags & QKTEMPLATE_VF_BYTERATE) && t->VideoByteRate) {
      WCHAR rate[128];
      // Widened before multiplying: 600,000,000 bytes per second are 4,800,000,000 bits, more than
      // 32 bits hold.
      QkFio_FormatBitrateText(LONGLONG(uint64_t(t->VideoByteRate) * 8), rate, 128);
      b.Add(sep + rate);
    }
    if (t->VideoExtension.pixelAspect != 0)
      b.Add(u"\r\n" + Printf(qk::KernelString(QKLS_FIO_PIXELASPECT), t->VideoExtension.pixelAspect));
  }
  struct Line {
    // All bits of this mask must be set in StreamFlags, so a row may stand for a combination of
    // bits.
    DWORD bits;
    // The line needs both an audio and a video part in this description. Asking for one section
    // only therefore drops it, even if the template has both kinds of stream.
    bool both;
    QKLANGSTRINGID* text;
  };
  // The order of the rows is the order of the lines in the text.
  const Line lines[] = {{QKTEMPLATE_SF_ELEMENTARY, false, &QKLS_FIO_ELEMENTARY},
                        {QKTEMPLATE_SF_TRANSPORT, false, &QKLS_FIO_TRANSPORT},
                        {QKTEMPLATE_SF_MULTIFILE, false, &QKLS_FIO_MULTIFILE},
                        {QKTEMPLATE_SF_MUI, false, &QKLS_FIO_MUI},
                        {QKTEMPLATE_SF_NOINTERLEAVE, true, &QKLS_FIO_NOINTERLEAVE},
                        {QKTEMPLATE_SF_EXTMETA, false, &QKLS_FIO_EXTMETA},
                        {QKTEMPLATE_SF_NOEXTMETA, false, &QKLS_FIO_NOEXTMETA}};
  for (const Line& l : lines) {
    if ((t->StreamFlags & l.bits) != l.bits || (l.both && !(audio && video))) continue;
    b.Add(u"\r\n" + std::u16string(qk::KernelString(*l.text)));
  }
  // Ends the text with a line break if there is room for it whole; a description that nearly fills
  // the buffer goes without. The test for empty text must come first, as back() needs at least one
  // character.
  if (!b.text.empty() && b.text.back() != u'\n' && b.Room() >= 4) b.Add(u"\r\n");
  // The builder holds at most size - 1 units, so nothing is cut here.
  CopyCut(out, size, b.text.c_str());
  return S_OK;
}

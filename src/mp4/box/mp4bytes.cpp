/*
 * Converts between the byte layouts of MP4 boxes and values in memory: integers, packed language
 * codes, text, GUIDs, descriptor sizes and hex dumps. The stream readers are built on GetByte or
 * on get and read, and the numeric writers on the WriteBigEndian overloads, where the argument's
 * type decides how many bytes go out. Text passes through the two code-page functions in fileutil
 * or through DecodeUnits for UTF-16, and DecodeBytesWithBom chooses between them. Nothing is
 * shared between calls except constant tables, so the order of calls matters only through the
 * position of the caller's stream. Writers return the size of what they were asked to write
 * without checking the stream, so callers test its state themselves; CopyStreamBytes is the
 * exception.
 */
#include "mp4/box/mp4bytes.h"

#include <climits>
#include <cstring>
#include <sstream>

#include "mp4/box/mp4streams.h"

namespace {

// Serves both as the lookup for AppendHex and, up to its terminator, as the column heading of the
// text part in WriteHexDump.
constexpr char16_t kHexDigits[] = u"0123456789abcdef";

// At the end of the stream get returns -1, which the mask turns into 0xFF. A caller that must tell
// this from a real 0xFF byte has to look at the stream state, as WriteHexDump does after each row.
uint8_t GetByte(std::istream& in) { return uint8_t(in.get() & 0xFF); }

// An unformatted write: width and fill settings of the stream have no effect, and zero units
// inside the text go out too.
void PutWide(fileutil::WideOStream& out, std::u16string_view text) {
  out.write(text.data(), std::streamsize(text.size()));
}

// value as `digits` lower-case hex digits, zero-filled.
void AppendHex(std::u16string& text, uint64_t value, int digits) {
  // Goes from the highest digit down; with 4 digits 0x1A3 is shifted by 12, 8, 4 and 0 and gives
  // "01a3". Bits above the requested digits are dropped.
  for (int i = digits - 1; i >= 0; --i) text += kHexDigits[(value >> (4 * i)) & 15];
}

// Compares code units, not characters, so surrogate pairs sort below U+E000 to U+FFFF. Folding
// covers only the ASCII letters.
bool LessUnits(const std::u16string& a, const std::u16string& b, bool foldCase) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = b[i];
    if (foldCase) {
      if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
      if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
    }
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

namespace fileutil {

// The constant subtracts 0x60 from all three letters at once: 96 * (1024 + 32 + 1) is 101472, and
// adding 29600 equals subtracting that modulo 65536. For "eng" the sum is 103424 + 3520 + 103 +
// 29600 = 136647, whose low 16 bits are 0x15C7. A missing letter enters the sum as character value
// 0, so an empty code gives 0x73A0 rather than 0.
uint16_t packLanguageCode(const std::u16string& code) {
  uint32_t c0 = code.size() > 0 ? code[0] : 0, c1 = code.size() > 1 ? code[1] : 0, c2 = code.size() > 2 ? code[2] : 0;
  return uint16_t((c0 * 1024 + c1 * 32 + c2 + 29600) & 0xFFFF);
}

void WideCharToMultiByte(const std::u16string& text, std::vector<char>& bytes, uint32_t codePage) {
  if (text.empty()) return;
  // The system call takes its length as an int, so a longer text is treated like a failed
  // conversion.
  if (text.size() > size_t(INT_MAX)) {
    bytes.clear();
    return;
  }
  auto wide = reinterpret_cast<LPCWSTR>(text.data());
  // The leading :: is needed, since the plain name would find this function instead of the system
  // one. This first call, without a buffer, only asks for the size; the second one fills the
  // buffer.
  int n = ::WideCharToMultiByte(codePage, 0, wide, int(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) {
    bytes.clear();
    return;
  }
  bytes.resize(size_t(n));
  n = ::WideCharToMultiByte(codePage, 0, wide, int(text.size()), bytes.data(), n, nullptr, nullptr);
  // A failure of the second call must not leave a vector of zero bytes that looks like a result.
  bytes.resize(n > 0 ? size_t(n) : 0);
}

void MultiByteToWideChar(std::u16string& text, const char* bytes, uint32_t count, uint32_t codePage) {
  text.clear();
  // A count past INT_MAX would read as "up to a terminator" below: refused.
  if (!bytes || !count || count > uint32_t(INT_MAX)) return;
  // The same two passes as in the other direction. The count is explicit, so no terminator is
  // added and zero bytes become U+0000.
  int n = ::MultiByteToWideChar(codePage, 0, bytes, int(count), nullptr, 0);
  if (n <= 0) return;
  text.resize(size_t(n));
  n = ::MultiByteToWideChar(codePage, 0, bytes, int(count), reinterpret_cast<LPWSTR>(text.data()), n);
  text.resize(n > 0 ? size_t(n) : 0);
}

}  // namespace fileutil

bool WStringLess::operator()(const std::u16string& a, const std::u16string& b) const {
  return LessUnits(a, b, false);
}

// A map ordered by this treats "Title" and "TITLE" as the same key.
bool WStringLessNoCase::operator()(const std::u16string& a, const std::u16string& b) const {
  return LessUnits(a, b, true);
}

void WritePackedLanguageCode(std::ostream& out, const std::u16string& code) {
  WriteUInt16BigEndian(out, fileutil::packLanguageCode(code));
}

// Reverses packLanguageCode for lower-case letters: 0x15C7 splits into 5, 14 and 7, which plus
// 0x60 are e, n and g. A group of 0 becomes the character 0x60, so the result has three units for
// any input.
std::u16string UnpackLanguageCode(uint16_t packed) {
  std::u16string code(3, u'\0');
  code[0] = char16_t(((packed >> 10) & 31) + 0x60);
  code[1] = char16_t(((packed >> 5) & 31) + 0x60);
  code[2] = char16_t((packed & 31) + 0x60);
  return code;
}

std::u16string ReadPackedLanguageCode(std::istream& in) { return UnpackLanguageCode(ReadUInt16BigEndian(in)); }

void WriteLanguageCodeText(fileutil::WideOStream& out, uint16_t packed) { PutWide(out, UnpackLanguageCode(packed)); }

uint16_t ReadUInt16BigEndian(std::istream& in) {
  // The two reads stand in separate statements because the order of two calls within one
  // expression is not fixed, and the high byte must come first.
  uint16_t v = uint16_t(GetByte(in) << 8);
  return uint16_t(v | GetByte(in));
}

uint32_t ReadUInt32BigEndian(std::istream& in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | GetByte(in);
  return v;
}

uint32_t ReadUInt32LittleEndian(std::istream& in) {
  uint32_t v = 0;
  // The widening cast comes before the shift, so that a byte of 0x80 or more does not overflow a
  // signed int when shifted by 24.
  for (int i = 0; i < 4; ++i) v |= uint32_t(GetByte(in)) << (8 * i);
  return v;
}

// The caller must provide two readable bytes; no alignment is needed. Reading through uint8_t
// keeps bytes from 0x80 up from being sign-extended.
uint16_t GetUInt16BigEndian(const void* bytes) {
  auto p = static_cast<const uint8_t*>(bytes);
  return uint16_t(p[0] << 8 | p[1]);
}

void PutUInt16BigEndian(uint16_t value, void* bytes) {
  auto p = static_cast<uint8_t*>(bytes);
  p[0] = uint8_t(value >> 8);
  p[1] = uint8_t(value);
}

void PutUInt32BigEndian(uint32_t value, void* bytes) {
  auto p = static_cast<uint8_t*>(bytes);
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(value >> (24 - 8 * i));
}

void WriteUInt16BigEndian(std::ostream& out, uint16_t value) { WriteBigEndian(out, value); }
void WriteUInt32BigEndian(std::ostream& out, uint32_t value) { WriteBigEndian(out, value); }

// The overloads differ only in the value's type, so a wrong type changes the size of the field
// written. Callers with other integer types cast explicitly, as WriteUtf16BigEndian and
// WriteGuidBigEndian do.
uint32_t WriteBigEndian(std::ostream& out, uint16_t value) {
  out.put(char(value >> 8));
  out.put(char(value));
  return 2;
}

uint32_t WriteBigEndian(std::ostream& out, uint32_t value) {
  for (int i = 3; i >= 0; --i) out.put(char(value >> (8 * i)));
  return 4;
}

uint32_t WriteBigEndian(std::ostream& out, uint64_t value) {
  for (int i = 7; i >= 0; --i) out.put(char(value >> (8 * i)));
  return 8;
}

// The top 16 bits of the value are silently dropped, so it has to be below 2^48 to survive.
uint32_t WriteBigEndian48(std::ostream& out, uint64_t value) {
  for (int i = 5; i >= 0; --i) out.put(char(value >> (8 * i)));
  return 6;
}

uint32_t WriteBigEndian(std::ostream& out, unsigned __int128 value) {
  for (int i = 15; i >= 0; --i) out.put(char(value >> (8 * i)));
  return 16;
}

// Only the values are written, with no count before them. The byte total is computed in 64 bits
// because four times the element count can exceed 32 bits.
uint64_t WriteBigEndian(std::ostream& out, const std::vector<uint32_t>& values) {
  for (uint32_t v : values) WriteBigEndian(out, v);
  return 4 * uint64_t(values.size());
}

uint64_t WriteBigEndian(std::ostream& out, const std::vector<uint64_t>& values) {
  for (uint64_t v : values) WriteBigEndian(out, v);
  return 8 * uint64_t(values.size());
}

uint32_t WriteRawBytes(std::ostream& out, const void* bytes, uint32_t count) {
  out.write(static_cast<const char*>(bytes), std::streamsize(count));
  return count;
}

// Keeps the machine's byte order, unlike the WriteBigEndian overload for the same vector: on a
// little-endian machine the value 1 goes out as 01 00 00 00.
uint64_t WriteRawBytes(std::ostream& out, const std::vector<uint32_t>& values) {
  out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * 4));
  return 4 * uint64_t(values.size());
}

// A result of 0 has two meanings: an empty text leaves out as it was, while a failed conversion
// empties it.
uint32_t WideCharToNarrowString(const std::u16string& text, std::string& out, uint32_t codePage) {
  if (text.empty()) return 0;
  std::vector<char> bytes;
  fileutil::WideCharToMultiByte(text, bytes, codePage);
  out.assign(bytes.begin(), bytes.end());
  return uint32_t(bytes.size());
}

void DecodeBytesCodePage(std::u16string& text, const std::vector<char>& bytes, uint32_t codePage) {
  // A size that does not fit 32 bits is passed as 0, which gives an empty text instead of
  // converting a truncated count.
  fileutil::MultiByteToWideChar(text, bytes.data(), uint32_t(bytes.size() > UINT32_MAX ? 0 : bytes.size()), codePage);
}

void DecodeBytesWithBom(std::u16string& text, const std::vector<char>& bytes, uint32_t codePage) {
  text.clear();
  if (bytes.empty()) return;
  // Handled before the mark is read, since GetUInt16BigEndian needs two bytes. The code page plays
  // no part here: the byte E9 becomes U+00E9, and the uint8_t cast keeps it from turning into
  // U+FFE9.
  if (bytes.size() == 1) {
    text.assign(1, char16_t(uint8_t(bytes[0])));
    return;
  }
  // The mark is read in big-endian order whatever the text uses, so the bytes FF FE appear as
  // 0xFFFE and select little-endian.
  uint16_t mark = GetUInt16BigEndian(bytes.data());
  if (mark == 0xFEFF) DecodeUtf16BigEndianAfterBom(text, bytes);
  else if (mark == 0xFFFE) DecodeUtf16LittleEndianAfterBom(text, bytes);
  else DecodeBytesCodePage(text, bytes, codePage);
  TrimTrailingNuls(text);
}

void DecodeUtf8OrBom(std::u16string& text, const std::vector<char>& bytes) { DecodeBytesWithBom(text, bytes, 65001); }

// The cast selects the two-byte overload. Surrogates are written as they stand, so a character
// outside the basic plane takes four bytes.
uint32_t WriteUtf16BigEndian(std::ostream& out, const std::u16string& text) {
  for (char16_t c : text) WriteBigEndian(out, uint16_t(c));
  return uint32_t(2 * text.size());
}

uint32_t WriteUtf16LittleEndian(std::ostream& out, const std::u16string& text) {
  for (char16_t c : text) {
    out.put(char(c));
    out.put(char(c >> 8));
  }
  return uint32_t(2 * text.size());
}

namespace {

// Shared decoder of the three UTF-16 readers; start is the number of leading bytes to skip.
void DecodeUnits(std::u16string& text, const std::vector<char>& bytes, size_t start, bool bigEndian) {
  text.clear();
  // Without this check the unsigned subtraction below would wrap to a huge size.
  if (bytes.size() < start) return;
  // The division drops an odd last byte: 7 bytes from start 2 give 2 units.
  size_t units = (bytes.size() - start) / 2;
  text.resize(units);
  for (size_t i = 0; i < units; ++i) {
    uint8_t a = uint8_t(bytes[start + 2 * i]), b = uint8_t(bytes[start + 2 * i + 1]);
    text[i] = bigEndian ? char16_t(a << 8 | b) : char16_t(b << 8 | a);
  }
}

}  // namespace

// Starts at byte 0, so a leading FE FF is kept as the character U+FEFF. The two AfterBom functions
// skip the first two bytes without looking at them, so their caller must have checked the mark.
void ReadUtf16BigEndian(std::u16string& text, const std::vector<char>& bytes) { DecodeUnits(text, bytes, 0, true); }
void DecodeUtf16BigEndianAfterBom(std::u16string& text, const std::vector<char>& bytes) {
  DecodeUnits(text, bytes, 2, true);
}
void DecodeUtf16LittleEndianAfterBom(std::u16string& text, const std::vector<char>& bytes) {
  DecodeUnits(text, bytes, 2, false);
}

void TrimTrailingNuls(std::u16string& text) {
  while (!text.empty() && text.back() == u'\0') text.pop_back();
}

// Bytes already in the vector count towards the limit and the returned size, so a fresh read needs
// an empty vector.
uint32_t ReadNulTerminatedBytes(std::vector<char>& bytes, uint32_t limit, std::istream& in) {
  // The limit comes from the data: nothing is reserved ahead, the vector grows with what arrives.
  while (bytes.size() < limit) {
    // Kept as an int so that the end of the stream differs from a byte of 0xFF.
    int c = in.get();
    if (c == std::char_traits<char>::eof()) break;
    bytes.push_back(char(c));
    if (c == 0) break;
  }
  return uint32_t(bytes.size());
}

uint32_t ReadZeroTerminatedBytes(std::vector<char>& bytes, uint32_t limit, std::istream& in) {
  return ReadNulTerminatedBytes(bytes, limit, in);
}

uint32_t ReadNulTerminatedUtf16(std::vector<char>& bytes, uint32_t limit, std::istream& in) {
  // Widened first, because doubling a limit of 0x80000000 in 32 bits would give 0.
  uint64_t most = 2 * uint64_t(limit);
  while (bytes.size() + 2 <= most) {
    char unit[2];
    in.read(unit, 2);
    // A single leftover byte has been taken from the stream but is not appended.
    if (in.gcount() < 2) break;
    bytes.push_back(unit[0]);
    bytes.push_back(unit[1]);
    // Both bytes must be zero, since ordinary Latin text has one zero byte in each unit. The test
    // works for either byte order.
    if (!unit[0] && !unit[1]) break;
  }
  return uint32_t(bytes.size());
}

uint32_t ReadZeroTerminatedUnits(std::vector<char>& bytes, uint32_t limit, std::istream& in) {
  return ReadNulTerminatedUtf16(bytes, limit, in);
}

uint32_t WriteGuidBigEndian(std::ostream& out, const GUID& guid) {
  WriteBigEndian(out, uint32_t(guid.Data1));
  WriteBigEndian(out, uint16_t(guid.Data2));
  WriteBigEndian(out, uint16_t(guid.Data3));
  out.write(reinterpret_cast<const char*>(guid.Data4), 8);
  return 16;
}

uint32_t ReadGuidBigEndian(std::istream& in, GUID& guid) {
  uint8_t b[16];
  in.read(reinterpret_cast<char*>(b), 16);
  uint32_t got = uint32_t(in.gcount());
  // Cleared before the length check, so a short read never leaves the caller's old GUID or half of
  // a new one.
  guid = GUID_NULL;
  if (got < 16) return got;
  guid.Data1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  guid.Data2 = uint16_t(b[4] << 8 | b[5]);
  guid.Data3 = uint16_t(b[6] << 8 | b[7]);
  std::memcpy(guid.Data4, b + 8, 8);
  return 16;
}

// Gives groups of 8, 4, 4, 4 and 12 digits; the last two both come from Data4, hence the dash
// before its third byte.
fileutil::WideOStream& WriteGuidText(fileutil::WideOStream& out, const GUID& guid) {
  std::u16string text = u"{";
  AppendHex(text, guid.Data1, 8);
  text += u'-';
  AppendHex(text, guid.Data2, 4);
  text += u'-';
  AppendHex(text, guid.Data3, 4);
  text += u'-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) text += u'-';
    AppendHex(text, guid.Data4[i], 2);
  }
  text += u'}';
  PutWide(out, text);
  return out;
}

// Collects 16 bytes from pairs of hex digits, skipping dashes and opening braces between pairs, so
// text without punctuation is read too. The GUID is filled in only after all 16 bytes have been
// parsed.
fileutil::WideIStream& ReadGuidText(fileutil::WideIStream& in, GUID& guid) {
  using Traits = std::char_traits<char16_t>;
  guid = GUID_NULL;
  uint8_t b[16];
  int n = 0, taken = 0;
  while (n < 16) {
    Traits::int_type c = in.get();
    // Limits the rounds, so a long run of dashes or braces cannot keep the loop going. The usual
    // form needs 21: one brace, four dashes and 16 pairs.
    if (Traits::eq_int_type(c, Traits::eof()) || ++taken > 40) break;
    if (c == u'-' || c == u'{') continue;
    if (c == u'}') break;
    Traits::int_type d = in.get();
    if (Traits::eq_int_type(d, Traits::eof())) break;
    // A pair must be adjacent: a dash between its two digits is not a hex digit and ends the
    // parse.
    uint32_t v = ParseHexByte(char16_t(c), char16_t(d));
    if (v == 0xFFFFFFFF) break;
    b[n++] = uint8_t(v);
  }
  if (n == 16) {
    guid.Data1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    guid.Data2 = uint16_t(b[4] << 8 | b[5]);
    guid.Data3 = uint16_t(b[6] << 8 | b[7]);
    std::memcpy(guid.Data4, b + 8, 8);
  }
  return in;
}

void ParseGuidText(GUID& guid, const std::u16string& text) {
  std::basic_istringstream<char16_t> in(text);
  ReadGuidText(in, guid);
}

// clang-format off
const int32_t HexDigitValues[256] = {
  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
   0,  1,  2,  3,  4,  5,  6,  7,  8,  9, -1, -1, -1, -1, -1, -1,
  -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
  -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};
// clang-format on

uint32_t ParseHexByte(char16_t first, char16_t second) {
  // The table has 256 entries, while a char16_t can reach 65535.
  if (first >= 256 || second >= 256) return 0xFFFFFFFF;
  int32_t hi = HexDigitValues[first], lo = HexDigitValues[second];
  if (hi < 0 || lo < 0) return 0xFFFFFFFF;
  // For '3' and 'f' this is 16 * 3 + 15 = 63. Results stay at or below 255, so they cannot be
  // mistaken for the error value.
  return uint32_t(16 * hi + lo);
}

void PrintHexDigitTable(std::ostream& out) {
  for (int c = 0; c < 256; ++c) {
    if (c) out << ", ";
    if (c && c % 16 == 0) out << std::endl;
    int32_t v = HexDigitValues[c];
    if (v < 0) out << "-1";
    else if (v < 10) out << ' ' << char('0' + v);
    else out << v;
  }
}

void WriteHexDump(fileutil::WideOStream& out, std::istream& in, uint64_t count, uint32_t indent) {
  const std::u16string pad(size_t(indent) + 1, u' ');
  PutWide(out, LineBreak);
  // Five spaces and then three characters per column put each heading digit over the second digit
  // of its byte, since a row starts with four offset digits and ": ". The bar falls at position 54
  // after the padding in the heading, the rule and the rows.
  std::u16string line = pad + u"     ";
  for (int col = 0; col < 16; ++col) {
    line += u"  ";
    line += kHexDigits[col];
  }
  line += u" | ";
  line += kHexDigits;
  PutWide(out, line);
  PutWide(out, LineBreak);
  PutWide(out, pad + std::u16string(54, u'_') + u"|" + std::u16string(17, u'_'));
  PutWide(out, LineBreak);
  for (uint64_t row = 0; row < count; row += 16) {
    line = pad;
    // Offsets have at least four digits and grow when needed: row 0x10000 takes five, which moves
    // that row one place to the right. The bound of 16 also prevents a shift by 64 bits, which is
    // undefined.
    int digits = 4;
    while (digits < 16 && (row >> (4 * digits))) ++digits;
    AppendHex(line, row, digits);
    line += u": ";
    std::u16string text;
    for (uint64_t col = 0; col < 16; ++col) {
      if (row + col < count) {
        uint8_t b = GetByte(in);
        AppendHex(line, b, 2);
        line += u' ';
        text += (b >= 0x20 && b <= 0x7E) ? char16_t(b) : u'.';
      } else {
        // Blanks stand in for the bytes past the count, so the bar of a short last row stays in
        // line; with a count of 20 the second row has 4 bytes and 12 blanks.
        line += u"   ";
        text += u' ';
      }
    }
    line += u"| ";
    line += text;
    PutWide(out, line);
    PutWide(out, LineBreak);
    if (in.eof()) break;  // the input ended: no rows of filler for the rest of the count
  }
}

void HexDumpBytes(fileutil::WideOStream& out, const std::vector<char>& bytes, uint32_t indent) {
  fileutil::InputMemoryStream in(const_cast<std::vector<char>*>(&bytes));  // read only
  WriteHexDump(out, in, bytes.size(), indent);
}

void WriteTextLines(fileutil::WideOStream& out, const std::vector<std::u16string>& lines) {
  for (const std::u16string& line : lines) {
    PutWide(out, line);
    PutWide(out, LineBreak);
  }
}

const char16_t* FindFileExtension(const char16_t* name) {
  // Static, so the pointer returned for a name without an extension stays valid after the call.
  // Otherwise the result points into name and lives only as long as name does.
  static const char16_t kEmpty[] = u"";
  if (!name) return kEmpty;
  const char16_t* dot = nullptr;
  for (const char16_t* p = name; *p; ++p)
    if (*p == u'.') dot = p;
  // "a.tar.gz" gives "gz", and a name that ends in a dot gives the empty text at its own
  // terminator.
  return dot ? dot + 1 : kEmpty;
}

uint64_t CopyStreamBytes(std::ostream& out, std::istream& in, uint64_t count) {
  char block[4096];
  uint64_t copied = 0;
  while (copied < count) {
    // Never asks for more than is left, so the input is not read past count: 10000 bytes are taken
    // as 4096, 4096 and 1808.
    uint64_t want = count - copied < sizeof block ? count - copied : sizeof block;
    in.read(block, std::streamsize(want));
    std::streamsize got = in.gcount();
    if (got > 0) out.write(block, got);
    // Tested before the block is added, so a block whose write failed is not counted.
    if (!out) break;
    copied += uint64_t(got > 0 ? got : 0);
    if (uint64_t(got) < want) break;
  }
  return copied;
}

// The vector's size is the number of bytes requested. It is not shrunk after a short read, so the
// caller must go by the returned count.
uint32_t ReadIntoByteVector(std::vector<char>& bytes, std::istream& in) {
  if (bytes.empty()) return 0;
  in.read(bytes.data(), std::streamsize(bytes.size()));
  return uint32_t(in.gcount());
}

// At the end of the stream the result is 0 and byte keeps its former value.
uint32_t ReadOneByte(char& byte, std::istream& in) {
  int c = in.get();
  if (c == std::char_traits<char>::eof()) return 0;
  byte = char(c);
  return 1;
}

void CopyByteVector(std::vector<char>& copy, const std::vector<char>& source) { copy = source; }

// Continues from the value passed in, so the caller sets it to 0 first. The bytes 81 00 then give
// 1 and 1 * 128 + 0 = 128, with 2 bytes taken.
uint32_t ReadDescriptorSize(uint64_t& value, std::istream& in) {
  uint32_t taken = 0;
  for (;;) {
    int c = in.get();
    if (c == std::char_traits<char>::eof()) break;
    ++taken;
    value = value * 128 + uint64_t(c & 0x7F);
    if (!(c & 0x80)) break;
  }
  return taken;
}

uint32_t ReadExpandableLength(uint32_t& value, std::istream& in) {
  uint64_t wide = value;
  uint32_t taken = ReadDescriptorSize(wide, in);
  // Only the low 32 bits are kept when the encoded number is larger.
  value = uint32_t(wide);
  return taken;
}

// Replaces the vector's contents. For 300, which is 2 * 128 + 44, the bytes are 80 80 82 2C; the
// first three carry the top bit even when their 7 bits are zero, so the length is the same for
// every value. The largest value that survives is 268435455.
uint32_t EncodeDescriptorSize(std::vector<char>& bytes, uint32_t value) {
  bytes = {char(0x80 | ((value >> 21) & 0x7F)), char(0x80 | ((value >> 14) & 0x7F)),
           char(0x80 | ((value >> 7) & 0x7F)), char(value & 0x7F)};
  return 4;
}

uint32_t ExpandableLengthSize(std::vector<char>& bytes, uint32_t value) { return EncodeDescriptorSize(bytes, value); }

uint32_t WriteDescriptorSize(std::ostream& out, uint32_t value) {
  std::vector<char> bytes;
  EncodeDescriptorSize(bytes, value);
  out.write(bytes.data(), 4);
  return 4;
}

uint32_t WriteExpandableLength(std::ostream& out, uint32_t value) { return WriteDescriptorSize(out, value); }

/*
 * Converts UTF-16 text to the zero-terminated byte strings of ID3v2 frames and back, with one
 * shared object per encoding byte. Writing converts the text, sends it to the stream and adds the
 * terminator, and size has to predict that byte count exactly. Reading collects raw bytes within
 * the caller's count, drops the terminator and only then decodes, so the number returned counts
 * bytes and not characters. Frame code picks an object by the encoding byte, or has a single
 * string decoded by it.
 */
#include "mp4/id3/id3encoding.h"

#include "mp4/box/mp4bytes.h"

namespace id3meta {

std::vector<char> Latin1Bytes(const std::u16string& text) {
  std::vector<char> bytes(text.size());
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = text[i] <= 0xFF ? char(text[i]) : '?';
  return bytes;
}

}  // namespace id3meta

namespace fileutil {
namespace {

std::vector<char> Utf8Bytes(const std::u16string& text) {
  std::vector<char> bytes;
  WideCharToMultiByte(text, bytes, 65001);
  return bytes;
}

uint64_t WriteBytesAndZero(std::ostream& out, const std::vector<char>& bytes) {
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.put(0);
  return bytes.size() + 1;
}

// The collected bytes without their terminator (of `unit` zero bytes), when they end with one.
void DropTerminator(std::vector<char>& bytes, size_t unit) {
  // Without this test the unsigned subtraction below would wrap round for a buffer shorter than
  // the terminator.
  if (bytes.size() < unit) return;
  // Only the last unit counts, and it must be zero throughout: with a unit of 2, 00 41 00 00
  // becomes 00 41, while 00 41 stays whole.
  for (size_t i = bytes.size() - unit; i < bytes.size(); ++i)
    if (bytes[i] != 0) return;
  bytes.resize(bytes.size() - unit);
}

uint64_t WriteByte(std::ostream& out, uint8_t value) {
  out.put(char(value));
  return 1;
}

}  // namespace

CharEncoding::~CharEncoding() = default;

uint32_t Char_ISO_8859_1::size(const std::u16string& text) const { return uint32_t(text.size() + 1); }
uint64_t Char_ISO_8859_1::write(std::ostream& out, const std::u16string& text) const {
  return WriteBytesAndZero(out, id3meta::Latin1Bytes(text));
}
uint64_t Char_ISO_8859_1::writeEncodingByte(std::ostream& out) const { return WriteByte(out, 0); }
uint32_t Char_ISO_8859_1::read(std::u16string& text, uint32_t count, std::istream& in) const {
  std::vector<char> bytes;
  const uint32_t n = count ? ReadZeroTerminatedBytes(bytes, count, in) : 0;
  DropTerminator(bytes, 1);
  DecodeBytesWithBom(text, bytes, 28591);
  return n;
}

// Mark and terminator take two bytes each, so "ab" needs 2 * 2 + 4 = 8 and an empty text still 4.
uint32_t Char_UTF16_BOM::size(const std::u16string& text) const { return uint32_t(2 * text.size() + 4); }
uint64_t Char_UTF16_BOM::write(std::ostream& out, const std::u16string& text) const {
  const bool big = byteOrderMark_ == 0xFEFF;
  out.put(big ? char(0xFE) : char(0xFF));
  out.put(big ? char(0xFF) : char(0xFE));
  uint64_t n = 2 + (big ? WriteUtf16BigEndian(out, text) : WriteUtf16LittleEndian(out, text));
  out.put(0);
  out.put(0);
  return n + 2;
}
uint64_t Char_UTF16_BOM::writeEncodingByte(std::ostream& out) const { return WriteByte(out, 1); }
uint32_t Char_UTF16_BOM::read(std::u16string& text, uint32_t count, std::istream& in) const {
  std::vector<char> bytes;
  // The limit is passed in two-byte units: a count of 5 asks for two units, and a count of 1
  // leaves the stream alone.
  const uint32_t n = count >= 2 ? ReadZeroTerminatedUnits(bytes, count / 2, in) : 0;
  DropTerminator(bytes, 2);
  if (bytes.size() >= 2) {
    const uint16_t mark = GetUInt16BigEndian(bytes.data());
    // Putting FF FE in front makes the decoder take unmarked bytes as little-endian: 41 00 becomes
    // FF FE 41 00, the letter A.
    if (mark != 0xFEFF && mark != 0xFFFE) bytes.insert(bytes.begin(), {char(0xFF), char(0xFE)});
  }
  DecodeBytesWithBom(text, bytes, 28591);
  return n;
}

uint32_t Char_UTF16_BigEndian::size(const std::u16string& text) const { return uint32_t(2 * text.size() + 2); }
uint64_t Char_UTF16_BigEndian::write(std::ostream& out, const std::u16string& text) const {
  uint64_t n = WriteUtf16BigEndian(out, text);
  out.put(0);
  out.put(0);
  return n + 2;
}
uint64_t Char_UTF16_BigEndian::writeEncodingByte(std::ostream& out) const { return WriteByte(out, 2); }
uint32_t Char_UTF16_BigEndian::read(std::u16string& text, uint32_t count, std::istream& in) const {
  std::vector<char> bytes;
  const uint32_t n = count >= 2 ? ReadZeroTerminatedUnits(bytes, count / 2, in) : 0;
  DropTerminator(bytes, 2);
  ReadUtf16BigEndian(text, bytes);
  TrimTrailingNuls(text);
  return n;
}

// The length can't be told from text.size(), so the text is really converted: U+00E9 gives C3 A9,
// hence a size of 3.
uint32_t Char_UTF8::size(const std::u16string& text) const { return uint32_t(Utf8Bytes(text).size() + 1); }
uint64_t Char_UTF8::write(std::ostream& out, const std::u16string& text) const {
  return WriteBytesAndZero(out, Utf8Bytes(text));
}
uint64_t Char_UTF8::writeEncodingByte(std::ostream& out) const { return WriteByte(out, 3); }
uint32_t Char_UTF8::read(std::u16string& text, uint32_t count, std::istream& in) const {
  std::vector<char> bytes;
  const uint32_t n = count ? ReadZeroTerminatedBytes(bytes, count, in) : 0;
  DropTerminator(bytes, 1);
  DecodeBytesWithBom(text, bytes, 65001);
  return n;
}

namespace {
const Char_ISO_8859_1 kLatin1;
const Char_UTF16_BOM kUtf16Bom;
const Char_UTF16_BigEndian kUtf16BigEndian;
const Char_UTF8 kUtf8;
// The index is the encoding byte, and it must match the value the object's writeEncodingByte puts
// out, or text would be labelled with the wrong encoding.
const CharEncoding* const kEncodings[4] = {&kLatin1, &kUtf16Bom, &kUtf16BigEndian, &kUtf8};
}  // namespace

}  // namespace fileutil

const fileutil::CharEncoding* GetCharEncoding(uint8_t encoding) {
  return encoding < 4 ? fileutil::kEncodings[encoding] : fileutil::kEncodings[0];
}

uint32_t DecodeTextByEncoding(uint8_t encoding, uint32_t count, std::u16string& text, std::istream& in) {
  if (encoding >= 4) {
    text.clear();
    return 0;
  }
  return fileutil::kEncodings[encoding]->read(text, count, in);
}

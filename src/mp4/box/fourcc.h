// Four-character codes of the MP4 box library: box types, iTunes item types and metadata ids.
//
// A code holds the four type bytes of the file read as one little-endian u32, so 'moov' is
// 1987014509 (0x766F6F6D) and the 0xA9 of '(c)nam' is the low byte. In code a FourCC constant is
// written "moov"_fcc (or "\xA9nam"_fcc), which gives that value at compile time and serves as
// the template argument of the box classes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "base/qkapi.h"

namespace fileutil {

class QK_API FourCC {
 public:
  constexpr FourCC() : value_(0) {}
  constexpr FourCC(uint32_t value) : value_(value) {}
  constexpr FourCC(int value) : value_(uint32_t(value)) {}  // FourCC(0) is the value, not a text
  // Characters in order until a NUL or four; the bytes a shorter text leaves are 0. Null gives 0.
  FourCC(const char* text);
  // a is the first character (lowest byte), d the last.
  constexpr FourCC(char a, char b, char c, char d)
      : value_(uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
               uint32_t(uint8_t(d)) << 24) {}

  constexpr operator unsigned int() const { return value_; }

  // low <= c <= high, compared as signed chars.
  static bool InRange(char c, char low, char high);
  // Each byte is A-Z, a-z, 0-9, 0xA9, space or '-'.
  bool isValid() const;
  // Each byte is A-Z or 0-9 (an ID3v2 frame id).
  bool isValidId3() const;

 private:
  uint32_t value_;
};

// Orders codes by their unsigned value: the key order of every FourCC-keyed map of the library.
struct QK_API FourCCCmp {
  bool operator()(FourCC a, FourCC b) const { return uint32_t(a) < uint32_t(b); }
};

// Text form: the four characters when isValid holds, otherwise each byte (first character
// first) as two lowercase hex digits, separated by single spaces ("01 00 00 00").
QK_API std::ostream& WriteFourCCText(std::ostream& out, FourCC code);
QK_API std::basic_ostream<char16_t>& WriteFourCCText(std::basic_ostream<char16_t>& out, FourCC code);
QK_API std::u16string FourCCText(FourCC code);

// "moov"_fcc: exactly four characters.
consteval uint32_t operator""_fcc(const char* s, size_t n) {
  if (n != 4) throw "a FourCC has four characters";
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

}  // namespace fileutil

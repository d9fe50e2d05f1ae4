// The text encodings of ID3v2 frames: one shared strategy object per encoding byte, which measures,
// writes and reads one terminated string.
//
// Every object writes exactly size(text) bytes: ISO-8859-1 gives one byte per UTF-16 unit (a unit
// above U+00FF becomes '?'), so that a laid-out tag and the tag written agree to the byte.
// Strings read are bounded by the caller's byte count and by the stream; nothing is allocated
// beyond the bytes that arrived.
#pragma once
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/qkapi.h"

namespace fileutil {

class QK_API CharEncoding {
 public:
  // The bytes write produces for the text, terminator included.
  virtual uint32_t size(const std::u16string& text) const = 0;
  virtual uint64_t write(std::ostream& out, const std::u16string& text) const = 0;
  // The encoding byte; returns 1.
  virtual uint64_t writeEncodingByte(std::ostream& out) const = 0;
  // One string of at most `count` bytes, up to and including its terminator; returns the bytes
  // consumed.
  virtual uint32_t read(std::u16string& text, uint32_t count, std::istream& in) const = 0;

 protected:
  ~CharEncoding();
};

// 0: ISO-8859-1, terminated by 00.
class QK_API Char_ISO_8859_1 final : public CharEncoding {
 public:
  uint32_t size(const std::u16string& text) const override;
  uint64_t write(std::ostream& out, const std::u16string& text) const override;
  uint64_t writeEncodingByte(std::ostream& out) const override;
  uint32_t read(std::u16string& text, uint32_t count, std::istream& in) const override;
};

// 1: UTF-16 with a byte order mark, terminated by 00 00. The shared object writes FE FF and
// big-endian units; one made with 0xFFFE writes FF FE and little-endian units. Read: either mark;
// a string without one is taken as little-endian (as writers that leave it out mean it).
class QK_API Char_UTF16_BOM final : public CharEncoding {
 public:
  explicit constexpr Char_UTF16_BOM(uint16_t byteOrderMark = 0xFEFF) : byteOrderMark_(byteOrderMark) {}
  uint32_t size(const std::u16string& text) const override;
  uint64_t write(std::ostream& out, const std::u16string& text) const override;
  uint64_t writeEncodingByte(std::ostream& out) const override;
  uint32_t read(std::u16string& text, uint32_t count, std::istream& in) const override;

 private:
  uint16_t byteOrderMark_;
};

// 2: UTF-16 big-endian without mark, terminated by 00 00.
class QK_API Char_UTF16_BigEndian final : public CharEncoding {
 public:
  uint32_t size(const std::u16string& text) const override;
  uint64_t write(std::ostream& out, const std::u16string& text) const override;
  uint64_t writeEncodingByte(std::ostream& out) const override;
  uint32_t read(std::u16string& text, uint32_t count, std::istream& in) const override;
};

// 3: UTF-8, terminated by 00.
class QK_API Char_UTF8 final : public CharEncoding {
 public:
  uint32_t size(const std::u16string& text) const override;
  uint64_t write(std::ostream& out, const std::u16string& text) const override;
  uint64_t writeEncodingByte(std::ostream& out) const override;
  uint32_t read(std::u16string& text, uint32_t count, std::istream& in) const override;
};

}  // namespace fileutil

// The shared object of an encoding byte: 0 to 3, any other byte ISO-8859-1.
QK_API const fileutil::CharEncoding* GetCharEncoding(uint8_t encoding);
// The read of the shared object of 0 to 3; any other byte gives "" and reads nothing (0).
QK_API uint32_t DecodeTextByEncoding(uint8_t encoding, uint32_t count, std::u16string& text, std::istream& in);

namespace id3meta {
// ISO-8859-1 bytes of the text, one per UTF-16 unit ('?' above U+00FF), without terminator.
std::vector<char> Latin1Bytes(const std::u16string& text);
}  // namespace id3meta

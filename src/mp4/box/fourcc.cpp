/*
 * Builds four-character codes from text, tests which characters they hold and turns them into
 * readable text. The first character sits in the lowest byte, so each loop walks the value upwards
 * in 8-bit shifts. Both stream writers follow isValid to choose between characters and hex.
 */
#include "mp4/box/fourcc.h"

namespace fileutil {

FourCC::FourCC(const char* text) : value_(0) {
  if (!text) return;
  // The uint8_t cast stops a signed char such as 0xA9 from setting all the higher bytes.
  for (int i = 0; i < 4 && text[i]; ++i) value_ |= uint32_t(uint8_t(text[i])) << (8 * i);
}

bool FourCC::InRange(char c, char low, char high) {
  return static_cast<signed char>(low) <= static_cast<signed char>(c) &&
         static_cast<signed char>(c) <= static_cast<signed char>(high);
}

bool FourCC::isValid() const {
  for (int i = 0; i < 4; ++i) {
    char c = char(value_ >> (8 * i));
    // As a signed char 0xA9 is negative and falls outside every range, so it is tested on its own.
    if (!(InRange(c, 'A', 'Z') || InRange(c, 'a', 'z') || InRange(c, '0', '9') || uint8_t(c) == 0xA9 ||
          c == ' ' || c == '-'))
      return false;
  }
  return true;
}

bool FourCC::isValidId3() const {
  for (int i = 0; i < 4; ++i) {
    char c = char(value_ >> (8 * i));
    if (!(InRange(c, 'A', 'Z') || InRange(c, '0', '9'))) return false;
  }
  return true;
}

std::u16string FourCCText(FourCC code) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  uint32_t v = code;
  std::u16string text;
  if (code.isValid()) {
    for (int i = 0; i < 4; ++i) text += char16_t(uint8_t(v >> (8 * i)));  // 0xA9 is U+00A9
    return text;
  }
  for (int i = 0; i < 4; ++i) {
    uint8_t b = uint8_t(v >> (8 * i));
    if (i) text += u' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::ostream& WriteFourCCText(std::ostream& out, FourCC code) {
  // A narrow stream takes the bytes themselves (0xA9 stays one byte).
  if (code.isValid()) {
    uint32_t v = code;
    for (int i = 0; i < 4; ++i) out.put(char(v >> (8 * i)));
    return out;
  }
  // Only hex digits and spaces get here, so narrowing loses nothing.
  for (char16_t c : FourCCText(code)) out.put(char(c));
  return out;
}

std::basic_ostream<char16_t>& WriteFourCCText(std::basic_ostream<char16_t>& out, FourCC code) {
  std::u16string text = FourCCText(code);
  return out.write(text.data(), std::streamsize(text.size()));
}

}  // namespace fileutil

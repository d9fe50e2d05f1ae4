// The printf engine with the Windows C library's rules, and every formatting entry built on it.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/winsys.h"
#include "platform/text/wintext.h"

namespace {

// ---- argument sources --------------------------------------------------------------------
struct Args {
  virtual ~Args() = default;
  // The bits come back unextended: a 4-byte argument fills the low half with zeros above it, and
  // FormatInteger restores the sign from the conversion's size.
  virtual uint64_t Int(int bytes) = 0;  // 4 or 8 bytes, raw bits
  virtual double Double() = 0;
  virtual const void* Pointer() = 0;
};

// Works on its own copy of the caller's list, so the caller's va_list does not advance and the
// caller still has to end it. The destructor ends the copy.
struct VaArgs final : Args {
  va_list ap;
  explicit VaArgs(va_list src) { va_copy(ap, src); }
  ~VaArgs() override { va_end(ap); }
  // Variadic char and short arguments arrive promoted to int, so 4 bytes is the smallest read; %hd
  // and %hhd are cut down later in FormatInteger.
  uint64_t Int(int bytes) override { return bytes == 8 ? va_arg(ap, uint64_t) : (uint64_t)va_arg(ap, unsigned int); }
  double Double() override { return va_arg(ap, double); }
  const void* Pointer() override { return va_arg(ap, const void*); }
};

// Arguments from an array of 64-bit slots; reading past its end gives zeros.
struct ArrayArgs final : Args {
  const uint64_t* a;
  size_t n, i = 0;
  // A null array counts as empty, so each read from it gives zero whatever count says.
  ArrayArgs(const uint64_t* args, size_t count) : a(args), n(args ? count : 0) {}
  uint64_t Next() { return i < n ? a[i++] : (++i, 0); }
  uint64_t Int(int bytes) override {
    uint64_t v = Next();
    // Drops the upper half of the slot, so a 32-bit value gives the same bits here as it does
    // through VaArgs.
    return bytes == 8 ? v : (v & 0xFFFFFFFFu);
  }
  // A slot holds the bit pattern of the double, not a converted number: 1.0 must be stored as
  // 0x3FF0000000000000.
  double Double() override { return std::bit_cast<double>(Next()); }
  const void* Pointer() override { return (const void*)(uintptr_t)Next(); }
};

// ---- output ----------------------------------------------------------------------------------
// Stores at most cap characters, into a caller's buffer or appended to a string, and counts
// every character, stored or not.
template <class Ch>
struct Sink {
  // Used only when str is null. With cap 0 nothing is stored, so buf may then be null as well,
  // which is how a length is measured.
  Ch* buf = nullptr;
  size_t cap = 0;
  std::basic_string<Ch>* str = nullptr;
  // Both the write position and the full length of the text. It keeps growing past cap, so after a
  // run count > cap means the text was cut.
  size_t count = 0;

  void Put(Ch c) {
    if (count < cap) {
      if (str) str->push_back(c);
      else buf[count] = c;
    }
    ++count;
  }
  void Put(const Ch* s, size_t n) {
    // The test keeps cap - count from wrapping once the sink is full. With cap 10, count 8 and n
    // 5, two characters are stored and count becomes 13.
    if (count < cap) {
      size_t k = std::min(n, cap - count);
      if (str) str->append(s, k);
      else std::memcpy(buf + count, s, k * sizeof(Ch));
    }
    count += n;
  }
  // The cost is bounded by the free room, not by n: a huge width in a size query only adds to
  // count.
  void Fill(Ch c, size_t n) {
    if (count < cap) {
      size_t k = std::min(n, cap - count);
      if (str) str->append(k, c);
      else std::fill(buf + count, buf + count + k, c);
    }
    count += n;
  }
  void PutAscii(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put((Ch)(unsigned char)s[i]);
  }
};

struct Conversion {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  size_t width = 0;
  // 0 differs from none: "%.0d" prints nothing for the value 0, while "%d" prints "0".
  long long precision = -1;  // -1: none
  // For integers, 0 is treated as 4 bytes by FormatInteger. Floating-point conversions ignore this
  // field and read a double.
  int size = 0;              // bytes of an integer argument: 0 default, 1, 2, 4, 8
  // Stays apart from size because one prefix sets both: 'l' means 4 bytes for %d and wide text for
  // %s.
  char textWidth = 0;        // 'h' narrow, 'l' wide, 0 by the function
  char type = 0;
};

// ---- text conversion between the engine's character types ------------------------------------
std::u16string Widen(const char* s, size_t n) {
  std::u16string out;
  if (!n) return out;
  // The first call only measures; the second one, below, fills a string of exactly that size. The
  // length is passed explicitly, so s needs no terminator.
  int k = MultiByteToWideChar(CP_ACP, 0, s, (int)n, nullptr, 0);
  if (k <= 0) {
    // When the conversion fails, each byte becomes the character of the same value, so the text is
    // not lost.
    for (size_t i = 0; i < n; ++i) out += (char16_t)(unsigned char)s[i];
    return out;
  }
  out.resize((size_t)k);
  MultiByteToWideChar(CP_ACP, 0, s, (int)n, out.data(), k);
  return out;
}
std::string Narrow(const char16_t* s, size_t n) {
  std::string out;
  if (!n) return out;
  int k = WideCharToMultiByte(CP_ACP, 0, s, (int)n, nullptr, 0, nullptr, nullptr);
  // When the conversion fails, the result keeps the source's length, with one '?' per UTF-16 unit.
  if (k <= 0) return std::string(n, '?');
  out.resize((size_t)k);
  WideCharToMultiByte(CP_ACP, 0, s, (int)n, out.data(), k, nullptr, nullptr);
  return out;
}
template <class Ch>
std::basic_string<Ch> FromNarrow(const char* s, size_t n) {
  // The choice has to be made at compile time: the two branches return different string types, and
  // only one of them matches Ch.
  if constexpr (sizeof(Ch) == 1) return std::string(s, n);
  else return Widen(s, n);
}
template <class Ch>
std::basic_string<Ch> FromWide(const char16_t* s, size_t n) {
  if constexpr (sizeof(Ch) == 2) return std::u16string(s, n);
  else return Narrow(s, n);
}

template <class Ch>
void Pad(Sink<Ch>& out, const Conversion& sp, size_t len) {
  // The comparison comes first because the subtraction is unsigned and would wrap for a text
  // longer than the width.
  if (sp.width > len) out.Fill(Ch(' '), sp.width - len);
}

template <class Ch>
void EmitText(Sink<Ch>& out, const Conversion& sp, const Ch* body, size_t size) {
  size_t n = size;
  // Precision is a maximum for text. For a text converted between widths, Length has already
  // applied it to the source, and here it limits the converted units too.
  if (sp.precision >= 0 && (size_t)sp.precision < n) n = (size_t)sp.precision;
  if (!sp.left) Pad(out, sp, n);
  out.Put(body, n);
  if (sp.left) Pad(out, sp, n);
}

// ---- numbers ---------------------------------------------------------------------------------
template <class Ch>
void EmitNumber(Sink<Ch>& out, const Conversion& sp, std::string_view prefix, size_t zeros, std::string_view digits,
                size_t trailingZeros = 0, std::string_view tail = {}, bool zeroPadAllowed = true) {
  // The order of the pieces is fixed: spaces, prefix, zeros, digits, trailing zeros, tail, spaces.
  // Keeping zeros as counts allows precisions far larger than the digit buffers.
  size_t len = prefix.size() + zeros + digits.size() + trailingZeros + tail.size();
  size_t pad = sp.width > len ? sp.width - len : 0;
  // Zero padding goes between the prefix and the digits: "%06d" of -42 has length 3 and pad 3,
  // which gives "-00042". The '-' flag wins over '0'.
  if (pad && !sp.left && sp.zero && zeroPadAllowed) {
    zeros += pad;
    pad = 0;
  }
  if (!sp.left) out.Fill(Ch(' '), pad);
  out.PutAscii(prefix.data(), prefix.size());
  out.Fill(Ch('0'), zeros);
  out.PutAscii(digits.data(), digits.size());
  out.Fill(Ch('0'), trailingZeros);
  out.PutAscii(tail.data(), tail.size());
  if (sp.left) out.Fill(Ch(' '), pad);
}

// Takes the conversion by value because %p and an explicit precision change its fields.
template <class Ch>
void FormatInteger(Sink<Ch>& out, Conversion sp, uint64_t raw) {
  int bytes = sp.size ? sp.size : 4;
  bool isSigned = sp.type == 'd' || sp.type == 'i';
  bool negative = false;
  uint64_t mag;
  if (isSigned) {
    int64_t v;
    // The narrowing cast drops the upper bits and then sign-extends: "%hd" with 65535 gives -1.
    switch (bytes) {
      case 1: v = (int8_t)raw; break;
      case 2: v = (int16_t)raw; break;
      case 4: v = (int32_t)raw; break;
      default: v = (int64_t)raw; break;
    }
    negative = v < 0;
    // Negating as unsigned avoids overflow for the smallest 64-bit value, whose magnitude 2^63
    // does not fit in int64_t.
    mag = negative ? 0 - (uint64_t)v : (uint64_t)v;
  } else {
    switch (bytes) {
      case 1: mag = (uint8_t)raw; break;
      case 2: mag = (uint16_t)raw; break;
      case 4: mag = (uint32_t)raw; break;
      default: mag = raw; break;
    }
  }
  int base = 10;
  bool upper = false;
  if (sp.type == 'o') base = 8;
  if (sp.type == 'x' || sp.type == 'X' || sp.type == 'p') base = 16;
  if (sp.type == 'X' || sp.type == 'p') upper = true;
  // A pointer prints as 16 uppercase digits, with the precision supplying the leading zeros:
  // 0x1234 becomes 0000000000001234. No "0x" appears even with '#', since that prefix is for x and
  // X only.
  if (sp.type == 'p') {
    sp.precision = 16;
    sp.zero = false;
  }
  // The longest text is a 64-bit value in octal, 22 digits.
  char tmp[72];
  std::string_view digits;
  // The value 0 with precision 0 has no digits at all; sign and width still apply.
  if (!(mag == 0 && sp.precision == 0)) {
    auto r = std::to_chars(tmp, tmp + sizeof tmp, mag, base);
    // std::to_chars writes lowercase hexadecimal letters only.
    if (upper)
      for (char* c = tmp; c != r.ptr; ++c) *c = (char)std::toupper((unsigned char)*c);
    digits = std::string_view(tmp, (size_t)(r.ptr - tmp));
  }
  char sign[4];
  size_t signLen = 0;
  // A minus beats '+', and '+' beats the space flag. Unsigned conversions ignore both flags.
  if (negative) sign[signLen++] = '-';
  else if (isSigned && sp.plus) sign[signLen++] = '+';
  else if (isSigned && sp.space) sign[signLen++] = ' ';
  // Zero gets no prefix: "%#x" of 0 prints "0". The prefix letter follows the case of the
  // conversion.
  if (sp.alt && mag != 0 && (sp.type == 'x' || sp.type == 'X')) {
    sign[signLen++] = '0';
    sign[signLen++] = sp.type;
  }
  const std::string_view prefix(sign, signLen);
  size_t zeros = 0;
  // Precision is a minimum digit count for integers: "%.5d" of 42 adds three zeros and prints
  // "00042".
  if (sp.precision >= 0 && (size_t)sp.precision > digits.size()) zeros = (size_t)sp.precision - digits.size();
  // '#' with octal guarantees one leading zero without doubling it: 8 prints "010", 0 prints "0".
  // With precision 0 the value 0 has no digits, and this zero becomes the whole text.
  if (sp.alt && sp.type == 'o' && zeros == 0 && (digits.empty() || digits[0] != '0')) zeros = 1;
  // An explicit precision turns off the '0' flag, so "%08.3d" of 7 is padded with spaces in front
  // of "007".
  if (sp.precision >= 0) sp.zero = false;
  EmitNumber(out, sp, prefix, zeros, digits);
}

// Beyond this many digits a double's decimal expansion is all zeros.
constexpr long long kMaxExactDigits = 1100;
// Room for the digits of any double: 309 before the point, the point, kMaxExactDigits after it
// (or one digit, the point and kMaxExactDigits in scientific form, with its exponent).
constexpr size_t kFloatRoom = 400 + kMaxExactDigits;

// A number's text in pieces, in buffers of its own (no allocation).
struct FloatText {
  char digits[kFloatRoom];  // everything before the trailing zeros
  size_t nDigits = 0;
  // Zeros to be written between digits and tail. They are only counted, so a precision beyond
  // kMaxExactDigits needs no extra room in the buffer.
  size_t trailingZeros = 0;
  char tail[16];  // exponent part
  size_t nTail = 0;
  bool special = false;  // inf or nan: no zero padding

  std::string_view Digits() const { return {digits, nDigits}; }
  std::string_view Tail() const { return {tail, nTail}; }
  void AddDigit(char c) { digits[nDigits++] = c; }
  // Copies without a bounds check; callers pass only short literals such as "nan(snan)".
  void SetDigits(std::string_view s) {
    std::memcpy(digits, s.data(), s.size());
    nDigits = s.size();
  }
  // The tail must fit 16 bytes. The exponent of a double, such as "e+308", is well within that.
  void SetTail(std::string_view s) {
    std::memcpy(tail, s.data(), s.size());
    nTail = s.size();
  }
};

// Digits of a double through std::to_chars (exact, round half to even like the C library) into
// the text's digit buffer; precision is at most kMaxExactDigits.
void ToChars(FloatText& t, double v, std::chars_format f, int precision) {
  // Writes from the start of the buffer, so a second call replaces the first text, which the g
  // style relies on. The value must already be non-negative, or a '-' would land among the digits.
  auto r = std::to_chars(t.digits, t.digits + kFloatRoom, v, f, precision);
  t.nDigits = (size_t)(r.ptr - t.digits);
}

// Splits a scientific text in the digit buffer at its "e": the exponent goes to the tail.
void SplitExponent(FloatText& t, bool upper) {
  // Valid only after a scientific ToChars, where an 'e' is certain to be present. "1.5e+10"
  // becomes digits "1.5" and tail "e+10", which leaves a place for trailing zeros between them.
  const size_t e = t.Digits().find('e');
  t.SetTail(t.Digits().substr(e));
  t.nDigits = e;
  if (upper) t.tail[0] = 'E';
}

void FormatHexFloat(FloatText& t, double v, long long precision, bool alt, bool upper) {
  // Clears the sign bit, so what remains above bit 52 is the biased exponent alone.
  uint64_t bits = std::bit_cast<uint64_t>(v) & 0x7FFFFFFFFFFFFFFFull;
  int exp2 = (int)(bits >> 52);
  uint64_t frac = bits & ((1ull << 52) - 1);
  int lead;
  int e;
  // An exponent field of 0 means zero or a subnormal. A subnormal has no implied leading 1 and
  // keeps the fixed exponent -1022; zero prints with exponent 0.
  if (exp2 == 0) {
    lead = 0;
    e = frac ? -1022 : 0;
  } else {
    lead = 1;
    e = exp2 - 1023;
  }
  // The 52 fraction bits are exactly 13 hexadecimal digits, so 13 is both the default precision
  // and the most digits that carry information.
  long long prec = precision < 0 ? 13 : precision;
  int digits = (int)std::min<long long>(prec, 13);
  if (digits < 13) {
    int shift = (13 - digits) * 4;
    // The bits about to be dropped are compared with half a unit of the last kept digit to decide
    // the rounding.
    uint64_t rem = frac & ((1ull << shift) - 1);
    uint64_t half = 1ull << (shift - 1);
    frac >>= shift;
    if (rem > half || (rem == half && (frac & 1))) ++frac;
    // A carry out of the fraction moves into the leading digit. 1.96875 is 1.F8 in hexadecimal; to
    // one digit it is a tie on the odd F, so the fraction becomes 10, lead becomes 2 and is
    // renormalized, and the result is 0x1.0p+1.
    if (frac >> (digits * 4)) {
      frac &= (1ull << (digits * 4)) - 1;
      if (++lead == 2) {
        lead = 1;
        ++e;
      }
    }
  }
  // The prefix goes into the digit buffer here, and FormatFloat moves it in front of any zero
  // padding.
  t.SetDigits(upper ? "0X" : "0x");
  t.AddDigit(char('0' + lead));
  if (prec > 0 || alt) t.AddDigit('.');
  for (int i = digits - 1; i >= 0; --i) {
    int d = (int)((frac >> (i * 4)) & 15);
    t.AddDigit(d < 10 ? char('0' + d) : char((upper ? 'A' : 'a') + d - 10));
  }
  // Digits past the 13th are exact zeros: precision 15 adds two.
  t.trailingZeros = prec > 13 ? (size_t)(prec - 13) : 0;
  t.tail[0] = upper ? 'P' : 'p';
  // The exponent is a decimal power of two without leading zeros, and its sign is written even
  // when it is 0.
  t.tail[1] = e < 0 ? '-' : '+';
  auto r = std::to_chars(t.tail + 2, t.tail + sizeof t.tail, e < 0 ? -e : e);
  t.nTail = (size_t)(r.ptr - t.tail);
}

// Produces only the magnitude and leaves the sign to FormatFloat. t must be fresh, because fields
// that a style does not use are left untouched.
void FormatFloatBody(FloatText& t, double a, char type, long long precision, bool alt) {
  const bool upper = type == 'E' || type == 'F' || type == 'G' || type == 'A';
  const char lower = type >= 'A' && type <= 'Z' ? char(type + ('a' - 'A')) : type;
  if (std::isinf(a) || std::isnan(a)) {
    t.special = true;
    if (std::isinf(a)) {
      t.SetDigits("inf");
    } else {
      uint64_t bits = std::bit_cast<uint64_t>(a);
      // Three kinds of NaN are told apart by their bits: the negative quiet NaN with no payload is
      // "ind", bit 51 marks the other quiet ones, and the rest are signaling.
      if (bits == 0xFFF8000000000000ull) t.SetDigits("nan(ind)");
      else if (bits & (1ull << 51)) t.SetDigits("nan");
      else t.SetDigits("nan(snan)");
    }
    if (upper)
      for (size_t i = 0; i < t.nDigits; ++i) t.digits[i] = (char)std::toupper((unsigned char)t.digits[i]);
    return;
  }
  a = std::fabs(a);
  if (lower == 'a') return FormatHexFloat(t, a, precision, alt, upper);
  long long prec = precision < 0 ? 6 : precision;
  if (lower == 'f') {
    // std::to_chars is asked for at most 1100 places and the rest is counted: "%.2000f" gives 1100
    // real places and 900 trailing zeros.
    int p = (int)std::min(prec, kMaxExactDigits);
    ToChars(t, a, std::chars_format::fixed, p);
    t.trailingZeros = (size_t)(prec - p);
    // '#' keeps the decimal point even without places: "%#.0f" of 3 prints "3.".
    if (prec == 0 && alt) t.AddDigit('.');
    return;
  }
  if (lower == 'e') {
    int p = (int)std::min(prec, kMaxExactDigits);
    ToChars(t, a, std::chars_format::scientific, p);
    // The split has to come before the point is added below, so that the point lands ahead of the
    // exponent.
    SplitExponent(t, upper);
    t.trailingZeros = (size_t)(prec - p);
    if (prec == 0 && alt) t.AddDigit('.');
    return;
  }
  // g: the shorter of e and f style with P significant digits, trailing zeros removed unless '#'.
  long long P = prec == 0 ? 1 : prec;
  // P significant digits in scientific form are one digit before the point and P - 1 after it.
  int pe = (int)std::min(P - 1, kMaxExactDigits);
  ToChars(t, a, std::chars_format::scientific, pe);
  const size_t epos = t.Digits().find('e');
  int X = 0;
  // std::from_chars accepts '-' but not '+', so a plus sign is skipped and a minus sign is kept.
  std::from_chars(t.digits + epos + (t.digits[epos + 1] == '+' ? 2 : 1), t.digits + t.nDigits, X);
  // X is read from the already rounded text, so a carry counts: 999999.5 with P = 6 rounds to
  // 1.00000e+06, X is 6, and scientific form is chosen.
  if (P > X && X >= -4) {
    // Places after the point that keep P significant digits: 123.456 with P = 6 has X = 2, so 3
    // places. X < P keeps this from going negative.
    long long fp = P - 1 - X;
    int p = (int)std::min(fp, kMaxExactDigits);
    ToChars(t, a, std::chars_format::fixed, p);
    t.trailingZeros = (size_t)(fp - p);
  } else {
    SplitExponent(t, upper);
    t.trailingZeros = (size_t)(P - 1 - pe);
  }
  if (!alt) {
    t.trailingZeros = 0;
    // Zeros are removed only behind a point: "100.000" shrinks to "100", while "100000" has no
    // point and keeps its zeros. In scientific form the exponent is already in the tail, so it is
    // not touched.
    if (t.Digits().find('.') != std::string_view::npos) {
      while (t.nDigits && t.digits[t.nDigits - 1] == '0') --t.nDigits;
      if (t.nDigits && t.digits[t.nDigits - 1] == '.') --t.nDigits;
    }
  } else if (t.Digits().find('.') == std::string_view::npos) {
    t.AddDigit('.');
  }
}

template <class Ch>
void FormatFloat(Sink<Ch>& out, const Conversion& sp, double v) {
  char sign[4];
  size_t signLen = 0;
  // signbit also sees the sign of -0.0 and of a NaN, which a comparison with 0 would miss: "%.1f"
  // of -0.0 prints "-0.0".
  if (std::signbit(v)) sign[signLen++] = '-';
  else if (sp.plus) sign[signLen++] = '+';
  else if (sp.space) sign[signLen++] = ' ';
  FloatText t;
  FormatFloatBody(t, v, sp.type, sp.precision, sp.alt);
  // Infinity and NaN are padded with spaces even under the '0' flag: "%08f" of infinity is five
  // spaces and "inf".
  if (t.special) {
    EmitNumber(out, sp, std::string_view(sign, signLen), 0, t.Digits(), 0, {}, false);
    return;
  }
  // "0x" of %a goes before the zero padding.
  std::string_view digits = t.Digits();
  // Only %a yields an 'x' in second place; "0.5" has a point there. Moving the pair into the sign
  // buffer makes "%024a" of 1.0 print 0x00001.0000000000000p+0. Sign and prefix together need 3 of
  // its 4 characters.
  if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    sign[signLen++] = digits[0];
    sign[signLen++] = digits[1];
    digits.remove_prefix(2);
  }
  EmitNumber(out, sp, std::string_view(sign, signLen), 0, digits, t.trailingZeros, t.Tail());
}

// ---- the engine ------------------------------------------------------------------------------
enum class Flavor { Crt, Wsprintf };

template <class Ch>
size_t Length(const Ch* s, long long max) {
  // With a limit, the count is tested before the character is read, so a text with a precision
  // needs no terminator within that many characters.
  size_t n = 0;
  if (max < 0) {
    while (s[n]) ++n;
  } else {
    while ((long long)n < max && s[n]) ++n;
  }
  return n;
}

// Formats into out; false for an invalid format (the C library's invalid-parameter case).
template <class Ch>
bool Engine(Sink<Ch>& out, const Ch* fmt, Args& args, Flavor flavor) {
  // Whether the engine runs for the wide functions. It decides what a plain %s or %c means and
  // when a text must be converted.
  constexpr bool kWideFn = sizeof(Ch) == 2;
  const Ch* p = fmt;
  while (*p) {
    if (*p != Ch('%')) {
      // Literal text goes out as one run up to the next '%' or the end.
      const Ch* q = p;
      while (*q && *q != Ch('%')) ++q;
      out.Put(p, (size_t)(q - p));
      p = q;
      continue;
    }
    ++p;
    Conversion sp;
    for (;; ++p) {
      // Flags come in any order and may repeat. A '0' here is always the flag, since a width
      // cannot start with 0: "%08d" is the flag and width 8.
      if (*p == Ch('-')) sp.left = true;
      else if (*p == Ch('+')) sp.plus = true;
      else if (*p == Ch(' ')) sp.space = true;
      else if (*p == Ch('#')) sp.alt = true;
      else if (*p == Ch('0')) sp.zero = true;
      else break;
    }
    if (*p == Ch('*')) {
      ++p;
      int w = (int)(int32_t)args.Int(4);
      // A negative '*' width means left alignment with its absolute value. It is negated as long
      // long so that INT_MIN does not overflow.
      if (w < 0) {
        sp.left = true;
        sp.width = (size_t)(-(long long)w);
      } else {
        sp.width = (size_t)w;
      }
    } else {
      while (*p >= Ch('0') && *p <= Ch('9')) {
        sp.width = sp.width * 10 + (size_t)(*p++ - Ch('0'));
        // Checked after every digit, so the accumulated width cannot wrap however long the number
        // is.
        if (sp.width > INT_MAX) return false;
      }
    }
    if (*p == Ch('.')) {
      ++p;
      // A point with no digits after it means precision 0.
      sp.precision = 0;
      if (*p == Ch('*')) {
        ++p;
        int v = (int)(int32_t)args.Int(4);
        // A negative '*' precision counts as if none had been given.
        sp.precision = v < 0 ? -1 : v;
      } else {
        while (*p >= Ch('0') && *p <= Ch('9')) {
          sp.precision = sp.precision * 10 + (*p++ - Ch('0'));
          if (sp.precision > INT_MAX) return false;
        }
      }
    }
    // Size prefixes.
    if (*p == Ch('h')) {
      ++p;
      sp.size = 2;
      sp.textWidth = 'h';
      // "hh" narrows the integer to one byte; for text it still means narrow, the same as 'h'.
      if (*p == Ch('h')) {
        ++p;
        sp.size = 1;
      }
    } else if (*p == Ch('l')) {
      ++p;
      // 'l' is 4 bytes, the size of a Windows long, whatever the size of the host's own long. A
      // 64-bit integer needs ll, I64 or another 8-byte prefix.
      sp.size = 4;
      sp.textWidth = 'l';
      if (*p == Ch('l')) {
        ++p;
        sp.size = 8;
        // "ll" is an integer size only, so the wide-text meaning set by the first 'l' is taken
        // back.
        sp.textWidth = 0;
      }
    } else if (*p == Ch('w')) {
      ++p;
      // 'w' affects text only; an integer after it keeps the default 4 bytes.
      sp.textWidth = 'l';
    } else if (*p == Ch('L') || *p == Ch('z') || *p == Ch('j') || *p == Ch('t')) {
      ++p;
      sp.size = 8;
    } else if (*p == Ch('I')) {
      ++p;
      // The second character is read only if the first one matched, so a format ending right after
      // 'I' is not read past its terminator. "I64" and "I32" fix the size; a bare 'I' means 8
      // bytes.
      if (p[0] == Ch('6') && p[1] == Ch('4')) {
        p += 2;
        sp.size = 8;
      } else if (p[0] == Ch('3') && p[1] == Ch('2')) {
        p += 2;
        sp.size = 4;
      } else {
        sp.size = 8;
      }
    }
    // The format ended inside a conversion: an error for the C library functions, a quiet end for
    // wsprintf. The literal text before it is already in the sink either way.
    if (!*p) return flavor == Flavor::Wsprintf;
    const Ch type = *p++;
    // A character outside ASCII becomes '?', which matches no case, so it cannot be mistaken for a
    // conversion letter after the cast to char.
    sp.type = type < 0x80 ? (char)type : '?';
    switch (sp.type) {
      // "%%" consumes no argument, and its flags, width and precision have no effect, although a
      // '*' in them has already taken one.
      case '%': out.Put(Ch('%')); break;
      case 'c':
      case 'C': {
        // An explicit prefix decides first. Otherwise 'c' has the function's own width and 'C' the
        // opposite one.
        bool wide = sp.textWidth ? sp.textWidth == 'l' : ((sp.type == 'c') == kWideFn);
        uint64_t v = args.Int(4);
        Conversion s2 = sp;
        // Precision would act as a maximum length in EmitText, so it is dropped and "%.0c" still
        // prints its character.
        s2.precision = -1;
        if (wide == kWideFn) {
          // A character of the engine's own width.
          const Ch c = (Ch)v;
          // The length is given explicitly, so a character of value 0 is written like any other.
          EmitText(out, s2, &c, 1);
          break;
        }
        std::basic_string<Ch> body;
        if (wide) {
          char16_t c = (char16_t)v;
          body = FromWide<Ch>(&c, 1);
        } else {
          char c = (char)v;
          body = FromNarrow<Ch>(&c, 1);
        }
        EmitText(out, s2, body.data(), body.size());
        break;
      }
      case 's':
      case 'S': {
        bool wide = sp.textWidth ? sp.textWidth == 'l' : ((sp.type == 's') == kWideFn);
        const void* ptr = args.Pointer();
        // A null pointer prints as text and obeys width and precision: "%.3s" gives "(nu".
        if (!ptr) {
          static constexpr Ch kNull[] = {Ch('('), Ch('n'), Ch('u'), Ch('l'), Ch('l'), Ch(')')};
          EmitText(out, sp, kNull, 6);
        } else if (wide == kWideFn) {
          // A text of the engine's own width goes out as it stands.
          const Ch* s = static_cast<const Ch*>(ptr);
          EmitText(out, sp, s, Length(s, sp.precision));
        } else {
          std::basic_string<Ch> body;
          if (wide) {
            const char16_t* s = static_cast<const char16_t*>(ptr);
            // The limit counts units of the source text, so no more than that is read before the
            // conversion.
            body = FromWide<Ch>(s, Length(s, sp.precision));
          } else {
            const char* s = static_cast<const char*>(ptr);
            body = FromNarrow<Ch>(s, Length(s, sp.precision));
          }
          EmitText(out, sp, body.data(), body.size());
        }
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      // Sizes 1 and 2 are still fetched as 4 bytes, and FormatInteger does the cutting. Fetching
      // the right size matters, because it also moves on to the next argument.
      case 'X': FormatInteger(out, sp, args.Int(sp.size == 8 ? 8 : 4)); break;
      case 'p': {
        Conversion s2 = sp;
        s2.size = 8;
        FormatInteger(out, s2, (uint64_t)(uintptr_t)args.Pointer());
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        // wsprintf has no floating-point conversions: it writes the letter and consumes no
        // argument.
        if (flavor == Flavor::Wsprintf) {
          out.Put(type);
          break;
        }
        FormatFloat(out, sp, args.Double());
        break;
      default:
        // %n and unknown conversions: an invalid format for the C library; wsprintf writes
        // the character itself.
        if (flavor == Flavor::Crt) return false;
        // Writes the original character rather than sp.type, which may have been replaced by '?'.
        out.Put(type);
        break;
    }
  }
  return true;
}

// Runs the engine into a caller's buffer of cap characters; returns the full length, or -1
// for an invalid format or a length beyond INT_MAX.
template <class Ch>
long long Run(Ch* buf, size_t cap, const Ch* fmt, Args& args, Flavor flavor) {
  Sink<Ch> out;
  out.buf = buf;
  // Without a buffer the run only counts, and this is how the size queries work.
  out.cap = buf ? cap : 0;
  if (!Engine(out, fmt, args, flavor) || out.count > INT_MAX) {
    // No terminator is written, and on failure the text stored so far stays in the buffer.
    // Finishing or clearing it is up to the caller.
    errno = out.count > INT_MAX ? EOVERFLOW : EINVAL;
    return -1;
  }
  return (long long)out.count;
}

template <class Ch>
int LegacyBounded(Ch* buf, size_t count, const Ch* fmt, va_list ap) {
  if (!fmt || (!buf && count)) {
    errno = EINVAL;
    return -1;
  }
  VaArgs args(ap);
  long long len = Run(buf, count, fmt, args, Flavor::Crt);
  if (len < 0) {
    if (buf && count) buf[0] = 0;
    return -1;
  }
  if (!buf) return (int)len;  // a size query
  // With count 5, "abcd" is terminated and returns 4, "abcde" fills the buffer without a
  // terminator and returns 5, and "abcdef" leaves "abcde" without a terminator and returns -1.
  if ((size_t)len < count) buf[len] = 0;
  return (size_t)len <= count ? (int)len : -1;
}

template <class Ch>
int Wsprintf(Ch* buf, const Ch* fmt, va_list ap) {
  // The limit includes the terminator. The function is not told the buffer's size, so the caller
  // must provide room for the whole text, up to 1024 characters.
  constexpr size_t kLimit = 1024;
  if (!buf) return 0;
  if (!fmt) {
    buf[0] = 0;
    return 0;
  }
  VaArgs args(ap);
  Sink<Ch> out;
  out.buf = buf;
  out.cap = kLimit - 1;
  // The result is not needed: in this flavor the engine fails only for a width or precision above
  // INT_MAX, and the text up to that point is then terminated and returned.
  Engine(out, fmt, args, Flavor::Wsprintf);
  // Returns the number of characters stored, not the full length, so a cut text reports 1023.
  size_t n = std::min(out.count, kLimit - 1);
  buf[n] = 0;
  return (int)n;
}

int SecureBounded(LPWSTR buf, size_t size, size_t count, LPCWSTR fmt, va_list ap) {
  if (!fmt || !buf || !size) {
    if (buf && size) buf[0] = 0;
    errno = EINVAL;
    return -1;
  }
  VaArgs args(ap);
  // The run may fill all size characters with no room left for a terminator, so each path below
  // writes one inside the buffer.
  long long len = Run(buf, size, fmt, args, Flavor::Crt);
  if (len < 0) {
    buf[0] = 0;
    return -1;
  }
  size_t n = (size_t)len;
  // With size 5 and "abcdef", _TRUNCATE leaves "abcd" and returns -1, without setting errno.
  if (count == _TRUNCATE) {
    if (n < size) {
      buf[n] = 0;
      return (int)n;
    }
    buf[size - 1] = 0;
    return -1;
  }
  if (n <= count && n < size) {
    buf[n] = 0;
    return (int)n;
  }
  // A count smaller than the buffer is a requested cut: size 5, count 3 and "abcdef" leave "abc"
  // and return -1.
  if (n > count && count < size) {
    buf[count] = 0;
    return -1;
  }
  // The buffer itself is too small, so the text is dropped as a whole and errno is set. Callers
  // passing count equal to size end here whenever the text does not fit.
  buf[0] = 0;
  errno = ERANGE;
  return -1;
}

HRESULT CchVPrintf(LPWSTR dst, size_t cch, LPCWSTR fmt, va_list ap) {
  if (!cch || cch > STRSAFE_MAX_CCH || !dst) return STRSAFE_E_INVALID_PARAMETER;
  if (!fmt) {
    dst[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  VaArgs args(ap);
  // cch includes the terminator, so one character is held back from the engine and dst[len] below
  // is always inside the buffer.
  long long len = Run(dst, cch - 1, fmt, args, Flavor::Crt);
  if (len < 0) {
    dst[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  // A text that is too long stays in dst, cut and terminated, unlike in SecureBounded, which may
  // empty the buffer.
  if ((size_t)len > cch - 1) {
    dst[cch - 1] = 0;
    return STRSAFE_E_INSUFFICIENT_BUFFER;
  }
  dst[len] = 0;
  return S_OK;
}

// room includes the terminator and must be at least 1, which both callers check. With room 4,
// "abcd" is stored as "abc" and reported as insufficient.
HRESULT CopyInto(LPWSTR dst, size_t room, LPCWSTR src) {
  size_t i = 0;
  for (; i + 1 < room && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return src[i] ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

template <class Ch>
int FormatToString(std::basic_string<Ch>& out, const Ch* fmt, Args& args, size_t maxAppend) {
  if (!fmt) return -1;
  // Formatting goes to a temporary, so out is unchanged on failure, and an argument may point into
  // out's own text.
  std::basic_string<Ch> tmp;
  Sink<Ch> sink;
  sink.str = &tmp;
  sink.cap = maxAppend;
  try {
    if (!Engine(sink, fmt, args, Flavor::Crt) || sink.count > INT_MAX) return -1;
    out += tmp;
  } catch (const std::bad_alloc&) {
    return -1;
  } catch (const std::length_error&) {
    return -1;
  }
  // This is the full length, which can exceed maxAppend; a result above maxAppend tells the caller
  // that the text was cut.
  return (int)sink.count;
}

}  // namespace

namespace qkplat QKPLAT_EXPORT {
int FormatW(std::u16string& out, const char16_t* format, va_list args, size_t maxAppend) {
  VaArgs a(args);
  return FormatToString(out, format, a, maxAppend);
}
int FormatA(std::string& out, const char* format, va_list args, size_t maxAppend) {
  VaArgs a(args);
  return FormatToString(out, format, a, maxAppend);
}
int FormatWArray(std::u16string& out, const char16_t* format, const uint64_t* args, size_t count,
                 size_t maxAppend) {
  ArrayArgs a(args, count);
  return FormatToString(out, format, a, maxAppend);
}
int FormatWArrayTo(char16_t* buffer, size_t cap, const char16_t* format, const uint64_t* args, size_t count) {
  if (!format || (!buffer && cap)) return -1;
  ArrayArgs a(args, count);
  try {
    // No terminator is added, and the result is the full length even when it exceeds cap. A null
    // buffer with cap 0 just measures.
    return (int)Run(buffer, cap, format, a, Flavor::Crt);
  } catch (const std::bad_alloc&) {  // a text converted between widths
    return -1;
  } catch (const std::length_error&) {
    return -1;
  }
}
}  // namespace qkplat

QKPLAT_API int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list ap) { return Wsprintf(buffer, format, ap); }
QKPLAT_API int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = Wsprintf(buffer, format, ap);
  va_end(ap);
  return r;
}
QKPLAT_API int wvsprintfA(LPSTR buffer, LPCSTR format, va_list ap) { return Wsprintf(buffer, format, ap); }
QKPLAT_API int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = Wsprintf(buffer, format, ap);
  va_end(ap);
  return r;
}

QKPLAT_API int _vsnwprintf(LPWSTR buffer, size_t count, LPCWSTR format, va_list ap) {
  return LegacyBounded(buffer, count, format, ap);
}
QKPLAT_API int _snwprintf(LPWSTR buffer, size_t count, LPCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = LegacyBounded(buffer, count, format, ap);
  va_end(ap);
  return r;
}
QKPLAT_API int _vsnprintf(LPSTR buffer, size_t count, LPCSTR format, va_list ap) {
  return LegacyBounded(buffer, count, format, ap);
}
QKPLAT_API int _snprintf(LPSTR buffer, size_t count, LPCSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = LegacyBounded(buffer, count, format, ap);
  va_end(ap);
  return r;
}

QKPLAT_API int _vsnwprintf_s(LPWSTR buffer, size_t size, size_t count, LPCWSTR format, va_list ap) {
  return SecureBounded(buffer, size, count, format, ap);
}
QKPLAT_API int _snwprintf_s(LPWSTR buffer, size_t size, size_t count, LPCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = SecureBounded(buffer, size, count, format, ap);
  va_end(ap);
  return r;
}
QKPLAT_API int vswprintf_s(LPWSTR buffer, size_t size, LPCWSTR format, va_list ap) {
  // Passing size as count rules out the requested cut: the text either fits with its terminator or
  // the buffer is emptied with ERANGE.
  return SecureBounded(buffer, size, size, format, ap);
}
QKPLAT_API int swprintf_s(LPWSTR buffer, size_t size, LPCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = SecureBounded(buffer, size, size, format, ap);
  va_end(ap);
  return r;
}

QKPLAT_API int _vscwprintf(LPCWSTR format, va_list ap) {
  if (!format) {
    errno = EINVAL;
    return -1;
  }
  VaArgs args(ap);
  // With no buffer nothing is stored, and the result is the length without a terminator.
  return (int)Run<char16_t>(nullptr, 0, format, args, Flavor::Crt);
}
QKPLAT_API int _scwprintf(LPCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = _vscwprintf(format, ap);
  va_end(ap);
  return r;
}
QKPLAT_API int _scprintf(LPCSTR format, ...) {
  if (!format) {
    errno = EINVAL;
    return -1;
  }
  va_list ap;
  va_start(ap, format);
  VaArgs args(ap);
  int r = (int)Run<char>(nullptr, 0, format, args, Flavor::Crt);
  va_end(ap);
  return r;
}

QKPLAT_API HRESULT StringCchVPrintfW(LPWSTR dst, size_t cch, LPCWSTR fmt, va_list ap) {
  return CchVPrintf(dst, cch, fmt, ap);
}
QKPLAT_API HRESULT StringCchPrintfW(LPWSTR dst, size_t cch, LPCWSTR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  HRESULT hr = CchVPrintf(dst, cch, fmt, ap);
  va_end(ap);
  return hr;
}
QKPLAT_API HRESULT StringCbVPrintfW(LPWSTR dst, size_t cb, LPCWSTR fmt, va_list ap) {
  // The limit is checked in bytes, because the division rounds down and would let a size just over
  // it pass. An odd byte is ignored: 7 bytes count as 3 characters, and 1 byte counts as 0, which
  // CchVPrintf rejects.
  if (cb > (size_t)STRSAFE_MAX_CCH * sizeof(WCHAR)) return STRSAFE_E_INVALID_PARAMETER;
  return CchVPrintf(dst, cb / sizeof(WCHAR), fmt, ap);
}
QKPLAT_API HRESULT StringCbPrintfW(LPWSTR dst, size_t cb, LPCWSTR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Goes through the byte version, so the limit and the rounding are the same for both entries.
  HRESULT hr = StringCbVPrintfW(dst, cb, fmt, ap);
  va_end(ap);
  return hr;
}

QKPLAT_API HRESULT StringCchCopyW(LPWSTR dst, size_t cch, LPCWSTR src) {
  if (!cch || cch > STRSAFE_MAX_CCH || !dst) return STRSAFE_E_INVALID_PARAMETER;
  if (!src) {
    // A null source still leaves dst as an empty string; a bad size or a null dst returns earlier
    // without touching anything.
    dst[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  return CopyInto(dst, cch, src);
}

QKPLAT_API HRESULT StringCchCatW(LPWSTR dst, size_t cch, LPCWSTR src) {
  if (!cch || cch > STRSAFE_MAX_CCH || !dst) return STRSAFE_E_INVALID_PARAMETER;
  size_t len = qkwcsnlen(dst, cch);
  // len equal to cch means dst has no terminator within its size, so there is no place to append.
  // dst is left as it was, also for a null src.
  if (len == cch || !src) return STRSAFE_E_INVALID_PARAMETER;
  // The copy starts on the old terminator and gets the rest of the buffer: with cch 8 and "abc" in
  // dst, room is 5, enough for 4 more characters and the new terminator.
  return CopyInto(dst + len, cch - len, src);
}

QKPLAT_API HRESULT StringCchLengthW(LPCWSTR psz, size_t cchMax, size_t* pcch) {
  HRESULT hr = S_OK;
  size_t len = 0;
  if (!psz || cchMax > STRSAFE_MAX_CCH) {
    hr = STRSAFE_E_INVALID_PARAMETER;
  } else {
    len = qkwcsnlen(psz, cchMax);
    // cchMax includes the terminator, so a text of 3 characters needs a cchMax of at least 4.
    // Without a terminator in range the length is reported as 0.
    if (len == cchMax) {
      hr = STRSAFE_E_INVALID_PARAMETER;
      len = 0;
    }
  }
  // The length pointer is optional, and when given it is written on failure too, with 0.
  if (pcch) *pcch = len;
  return hr;
}

QKPLAT_API int QkPlat_FormatWArray(LPWSTR buffer, size_t capacity, LPCWSTR format, const uint64_t* args,
                                   size_t count) {
  return qkplat::FormatWArrayTo(buffer, capacity, format, args, count);
}

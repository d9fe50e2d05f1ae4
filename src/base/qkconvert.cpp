/*
 * Cleans up strings, reads numbers and colours from text and builds display texts for colours,
 * levels and channel names. The decimal readers first copy a number into a plain token with
 * QkReadNumberToken and convert that, while the hexadecimal ones work on the text directly; both
 * report where they stopped. The Ex variants use that stop position to choose between value and
 * default, then clamp. Colours pass through a normalised hexadecimal text before they become a
 * COLORREF. Strings built here are mostly cut to the caller's buffer by CopyCut.
 */
#include "base/qkconvert.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qklocale.h"
#include "base/qkstrings.h"
#include "base/qktextutil.h"
#include "platform/qkwin.h"
#include "qkkernel_strings.h"

namespace {

bool IsDigitChar(WCHAR c) { return c >= u'0' && c <= u'9'; }

// Returns -1 for anything that is not a hexadecimal digit, the terminator included, which is what
// ends the loops that call it.
int HexValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

LPCWSTR SkipSpace(LPCWSTR p) {
  while (*p && qkiswspace(*p)) ++p;
  return p;
}

void SetEnd(LPWSTR* end, LPCWSTR p) {
  if (end) *end = const_cast<LPWSTR>(p);
}

// Cuts rather than fails, and terminates whatever it writes: "abcdef" with cch 5 becomes "abcd"
// and returns 4. A null dest or a cch below 1 writes nothing and returns 0.
int CopyCut(LPWSTR dest, int cch, const std::u16string& s) {
  if (!dest || cch < 1) return 0;
  const int n = (int)std::min<size_t>(s.size(), (size_t)(cch - 1));
  std::memcpy(dest, s.data(), (size_t)n * sizeof(WCHAR));
  dest[n] = 0;
  return n;
}

// Stops at the first character of the token that is no digit, so a fraction is dropped and a
// leading minus gives 0, although the end position lies behind the whole number. Values too large
// wrap around: 4294967297 read as DWORD is 1.
template <typename T>
T Unsigned(LPCWSTR text, LPWSTR* end) {
  WCHAR token[64];
  LPCWSTR e = QkReadNumberToken(token, text ? text : u"", 64, TRUE);
  SetEnd(end, e);
  T v = 0;
  for (const WCHAR* p = token; IsDigitChar(*p); ++p) v = (T)(v * 10 + (T)(*p - u'0'));
  return v;
}

// The 0x prefix is optional. Each digit shifts the value by four bits, so with too many digits the
// highest ones fall out: 123456789 read as DWORD is 0x23456789.
template <typename T>
T Hex(LPCWSTR text, LPWSTR* end) {
  LPCWSTR p = SkipSpace(text ? text : u"");
  if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) p += 2;
  T v = 0;
  for (int d; (d = HexValue(*p)) >= 0; ++p) v = (T)((v << 4) | (T)d);
  SetEnd(end, p);
  return v;
}

// The default rule and clamping of the Ex readers.
template <typename T>
T ApplyEx(T v, LPCWSTR e, T def, T minimum, T maximum) {
  // Zero counts as "no number" only if reading stopped at something other than a blank or the end.
  // With default 7, "abc" gives 7, while "0" and an empty text give 0. The default is clamped like
  // any other value.
  if (v == 0 && *e && !qkiswspace(*e)) v = def;
  if (v < minimum) v = minimum;
  if (v > maximum) v = maximum;
  return v;
}

}  // namespace

// Returns the length of the text as scanned, not the number of replacements.
int QkStringReplaceChars(LPWSTR text, WCHAR find, WCHAR replacement) {
  if (!text) return 0;
  int n = 0;
  for (; text[n]; ++n)
    if (text[n] == find) text[n] = replacement;
  return n;
}
int QkStringReplaceCharsW(LPWSTR text, WCHAR find, WCHAR replacement) {
  return QkStringReplaceChars(text, find, replacement);
}

int QkStripWhiteSpace(LPWSTR text) {
  if (!text) return 0;
  LPCWSTR start = SkipSpace(text);
  size_t len = qkwcslen(start);
  while (len > 0 && qkiswspace(start[len - 1])) --len;
  // Source and destination overlap when leading blanks are removed, hence memmove. "  ab " becomes
  // "ab" and returns 2.
  std::memmove(text, start, len * sizeof(WCHAR));
  text[len] = 0;
  return (int)len;
}

LPWSTR QkPrepareName(LPCWSTR source, LPWSTR dest, int cchDest) {
  if (!source || !dest || cchDest < 1) return nullptr;
  // Cutting comes before trimming the tail, so a blank that the cut leaves at the end goes too:
  // "ab cd" with cchDest 4 is cut to "ab " and ends as "ab". An empty result is reported as null.
  CopyCut(dest, cchDest, SkipSpace(source));
  *QkFindTrailingWhitespace(dest) = 0;
  return dest[0] ? dest : nullptr;
}

// Doubles each ampersand, because menus take a single one as the mnemonic marker: "R&B" becomes
// "R&&B" and returns 4.
int QkFixNameForMenu(LPWSTR dest, LPCWSTR source, int cchDest) {
  if (!dest || cchDest < 1) return 0;
  std::u16string s;
  for (LPCWSTR p = source ? source : u""; *p; ++p) {
    s += *p;
    if (*p == u'&') s += u'&';
  }
  return CopyCut(dest, cchDest, s);
}

// Group separators are skipped and the decimal separator becomes a point, so "1,234.5x" read
// without localisation gives "1234.5" and returns the position of "x". A minus is accepted only
// directly in front of the number; a plus ends it.
LPCWSTR QkReadNumberToken(LPWSTR dest, LPCWSTR text, int cchDest, BOOL localized) {
  if (!text) text = u"";
  const int room = (cchDest > 0 ? cchDest : 64) - 1;
  int n = 0;
  auto keep = [&](WCHAR c) {
    // Characters beyond the room are dropped but still consumed, so the returned position is right
    // even for a number longer than the buffer.
    if (dest && n < room) dest[n++] = c;
  };
  if (dest) dest[0] = 0;
  LPCWSTR p = SkipSpace(text);
  if (*p == u'-') keep(*p++);
  const tQKINTERNATIONALS& r = qk::Internationals();
  // A length of 0 switches the separator off. Comparing zero characters would always match, and
  // the loop would never advance.
  const size_t thousand = localized ? qkwcslen(r.szThousand) : 0;
  const size_t decimal = localized ? qkwcslen(r.szDecimal) : 0;
  for (;;) {
    if (localized) {
      if (thousand && qkwcsncmp(p, r.szThousand, thousand) == 0) {
        p += thousand;
        continue;
      }
      if (decimal && qkwcsncmp(p, r.szDecimal, decimal) == 0) {
        keep(u'.');
        p += decimal;
        continue;
      }
    } else {
      if (*p == u',') { ++p; continue; }
      if (*p == u'.') { keep(*p++); continue; }
    }
    if (!IsDigitChar(*p)) break;
    keep(*p++);
  }
  if (dest) dest[n] = 0;
  return p;
}

DWORD QkTextToDWordToken(LPCWSTR text, LPWSTR* end) { return Unsigned<DWORD>(text, end); }
ULONGLONG QkTextToDWordLongToken(LPCWSTR text, LPWSTR* end) { return Unsigned<ULONGLONG>(text, end); }

// Unlike the unsigned readers this one honours the minus in the token. The conversion ends at the
// point, so "-12.7" gives -12.
LONG QkTextToLongToken(LPCWSTR text, LPWSTR* end) {
  WCHAR token[64];
  SetEnd(end, QkReadNumberToken(token, text, 64, TRUE));
  return qkwcstol(token, nullptr, 10);
}
LONGLONG QkTextToLongLongToken(LPCWSTR text, LPWSTR* end) {
  WCHAR token[64];
  SetEnd(end, QkReadNumberToken(token, text, 64, TRUE));
  return qkwcstoll(token, nullptr, 10);
}
DWORD QkHexToDWordToken(LPCWSTR text, LPWSTR* end) { return Hex<DWORD>(text, end); }
ULONGLONG QkHexToDWordLongToken(LPCWSTR text, LPWSTR* end) { return Hex<ULONGLONG>(text, end); }

// The token carries a point whatever the locale uses, so with "." for groups and "," for decimals
// "1.234,5" is converted from "1234.5".
double QkTextToDoubleToken(LPCWSTR text, LPWSTR* end, BOOL localized) {
  WCHAR token[64];
  SetEnd(end, QkReadNumberToken(token, text, 64, localized));
  return qkwcstod(token, nullptr);
}

// The stop position goes into a local first, since ApplyEx needs it even when the caller passes no
// end.
#define QK_EX_READER(Name, T, Base)                                                  \
  T Name(LPCWSTR text, T def, T minimum, T maximum, LPWSTR* end) {                   \
    LPWSTR e = nullptr;                                                              \
    const T v = Base(text, &e);                                                      \
    SetEnd(end, e);                                                                  \
    return ApplyEx<T>(v, e, def, minimum, maximum);                                  \
  }
QK_EX_READER(QkTextToDWordTokenEx, DWORD, QkTextToDWordToken)
QK_EX_READER(QkTextToDWordLongTokenEx, ULONGLONG, QkTextToDWordLongToken)
QK_EX_READER(QkTextToLongTokenEx, LONG, QkTextToLongToken)
QK_EX_READER(QkTextToLongLongTokenEx, LONGLONG, QkTextToLongLongToken)
QK_EX_READER(QkHexToDWordTokenEx, DWORD, QkHexToDWordToken)
QK_EX_READER(QkHexToDWordLongTokenEx, ULONGLONG, QkHexToDWordLongToken)
#undef QK_EX_READER

double QkTextToDoubleTokenEx(LPCWSTR text, double def, double minimum, double maximum, LPWSTR* end,
                             BOOL localized) {
  LPWSTR e = nullptr;
  const double v = QkTextToDoubleToken(text, &e, localized);
  SetEnd(end, e);
  return ApplyEx<double>(v, e, def, minimum, maximum);
}

// Accepts RGB(r,g,b), #rrggbb, 0x hexadecimal and decimal, and writes the colour as hexadecimal
// text. 0xFFFFFFFF marks a malformed RGB or # form. The last two forms are taken as a COLORREF as
// they stand, without swapping channels.
LPCWSTR QkReadColorToken(LPWSTR dest, LPCWSTR text, int cchDest) {
  DWORD color = 0xFFFFFFFFu;
  LPCWSTR p = SkipSpace(text ? text : u"");
  if (QkStrCmpNI(p, u"RGB", 3) == 0 && *SkipSpace(p + 3) == u'(') {
    p = SkipSpace(p + 3) + 1;
    DWORD parts[3] = {0, 0, 0};
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
      if (i > 0) {
        while (*p && *p != u',') ++p;
        if (!*p) { ok = false; break; }
        p = QkSkipWhiteSpaceW(p + 1);
      }
      p = SkipSpace(p);
      if (!IsDigitChar(*p)) { ok = false; break; }
      DWORD v = 0;
      for (int k = 0; k < 64 && IsDigitChar(*p); ++k, ++p) v = v * 10 + (DWORD)(*p - u'0');
      while (IsDigitChar(*p)) ++p;
      parts[i] = v;
      p = SkipSpace(p);
    }
    if (ok) {
      // The closing bracket is optional. One component above 255 rejects the colour, yet the
      // position has already moved past it.
      if (*p == u')') ++p;
      if (parts[0] <= 255 && parts[1] <= 255 && parts[2] <= 255) color = parts[0] | parts[1] << 8 | parts[2] << 16;
    }
  } else if (*p == u'#') {
    ++p;
    ULONGLONG v = 0;
    int digits = 0;
    for (int d; digits < 64 && (d = HexValue(*p)) >= 0; ++p, ++digits) v = (v << 4) | (ULONGLONG)d;
    // Red comes first in the text but sits in the lowest byte of a COLORREF, so the outer bytes
    // change places: #FF8000 becomes 0x0080FF. Short forms are not expanded; #F00 counts as
    // #000F00.
    if (digits > 0 && v < 0x1000000)
      color = (DWORD)(((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16));
  } else if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) {
    LPWSTR e = nullptr;
    color = QkHexToDWordToken(p, &e);
    p = e;
  } else {
    LPWSTR e = nullptr;
    color = QkTextToDWordToken(p, &e);
    p = e;
  }
  if (dest && cchDest > 0) QkCchPrintF(dest, (UINT)cchDest, nullptr, u"%#08x", color);
  return p;
}

COLORREF QkTextToColorrefTokenEx(LPCWSTR text, COLORREF, LPWSTR* end) {
  WCHAR token[32];
  SetEnd(end, QkReadColorToken(token, text, 32));
  // Reading the token back works with or without the 0x prefix, which matters for black, where
  // "%#" writes none.
  const DWORD v = QkHexToDWordToken(token, nullptr);
  return v == 0xFFFFFFFFu ? QK_COLOR_NONE : v;
}
COLORREF QkTextToColorrefToken(LPCWSTR text, LPWSTR* end) { return QkTextToColorrefTokenEx(text, QK_COLOR_NONE, end); }
COLORREF QkTextToColorref(LPCWSTR text) { return QkTextToColorrefTokenEx(text, QK_COLOR_NONE, nullptr); }

HRESULT QkColorrefToTextEx(LPWSTR dest, UINT cchDest, UINT* pcchLength, COLORREF color, int form) {
  if (pcchLength) *pcchLength = 0;
  // The first two forms can show just three bytes, so a value with a high byte falls back to
  // hexadecimal. 0x0080FF reads "RGB(255,128,0)", "#ff8000" or "0x000080ff", depending on the
  // form.
  if (color > 0xFFFFFF) form = 2;
  const UINT r = color & 0xFF, g = (color >> 8) & 0xFF, b = (color >> 16) & 0xFF;
  if (form == 0) return QkCchPrintF(dest, cchDest, pcchLength, u"RGB(%d,%d,%d)", r, g, b);
  if (form == 1) return QkCchPrintF(dest, cchDest, pcchLength, u"#%02x%02x%02x", r, g, b);
  if (color != 0) return QkCchPrintF(dest, cchDest, pcchLength, u"%#010x", color);
  // "%#" writes no prefix for 0.
  if (!dest || cchDest == 0) return QK_E_BUFFERTOOSMALL;
  const int n = CopyCut(dest, (int)cchDest, u"0x00000000");
  if (pcchLength) *pcchLength = (UINT)n;
  // The text has 10 characters, so a buffer below 11 holds a cut version and the call reports
  // failure.
  return n == 10 ? S_OK : QK_E_BUFFERTOOSMALL;
}

int QkColorrefToText(LPWSTR dest, UINT cchDest, COLORREF color, int form) {
  UINT n = 0;
  QkColorrefToTextEx(dest, cchDest, &n, color, form);
  return (int)n;
}

// The lowest byte comes first: 0x31435641 gives "AVC1". Bytes outside printable ASCII become a
// dot.
void QkFourCCToString(DWORD code, LPWSTR dest) {
  if (!dest) return;
  for (int i = 0; i < 4; ++i) {
    const BYTE b = (BYTE)(code >> (8 * i));
    dest[i] = (b >= 32 && b <= 126) ? (WCHAR)b : u'.';
  }
  dest[4] = 0;
}

namespace {

// A float level truncated toward zero; beyond the 32-bit range (an infinite level) it ends at the
// range's end, and NaN is 0.
LONG TruncatedLevel(double v) {
  // Has to come first: NaN fails both range comparisons below, and converting it to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return (LONG)v;
}

// Builds the number format at run time, prints into a 24-character buffer and appends the label as
// far as it fits.
LPCWSTR Labeled(bool isFloat, LONG fixedValue, double floatValue, int decimals, LPCWSTR label) {
  LPWSTR slice = QkGetTempStringBuffer(qk::KernelLang(), 24);
  if (!slice) return qk::KernelString(QKLS_ERR);
  // The format has room for one digit of precision.
  if (decimals > 9) decimals = 9;
  WCHAR format[8];
  if (decimals >= 1) {
    format[0] = u'$';
    format[1] = u'.';
    format[2] = (WCHAR)(u'0' + decimals);
    format[3] = isFloat ? u'f' : u'z';
    format[4] = 0;
  } else {
    qkwcscpy(format, u"$d");
  }
  // The argument must have the type that the format letter expects, so a float without decimals is
  // turned into a LONG for "$d" first.
  if (isFloat && decimals >= 1)
    QkCchPrintF(slice, 24, nullptr, format, floatValue);
  else if (isFloat)
    QkCchPrintF(slice, 24, nullptr, format, TruncatedLevel(floatValue));
  else
    QkCchPrintF(slice, 24, nullptr, format, fixedValue);
  if (label) {
    size_t n = qkwcslen(slice);
    for (LPCWSTR p = label; *p && n < 23; ++p) slice[n++] = *p;
    slice[n] = 0;
  }
  return slice;
}

}  // namespace

// A threshold of 0 switches the lower limit off. Otherwise a value at or below it gives the
// minus-infinity text, without the label.
LPCWSTR QkGetLabeledStringFixed(LONG value, int decimals, LONG threshold, LPCWSTR label) {
  if (threshold != 0 && value <= threshold) return qk::KernelString(QKLS_MINUSINF);
  return Labeled(false, value, 0.0, decimals, label);
}
LPCWSTR QkGetLabeledStringFloat(float value, int decimals, float threshold, LPCWSTR label) {
  if (threshold != 0.0f && value <= threshold) return qk::KernelString(QKLS_MINUSINF);
  return Labeled(true, 0, value, decimals, label);
}
LPCWSTR QkGetdBStringFixed(LONG value, int decimals, LONG threshold, BOOL withUnit) {
  return QkGetLabeledStringFixed(value, decimals, threshold, withUnit ? qk::KernelString(QKLS_DB) : nullptr);
}
LPCWSTR QkGetdBStringFloat(float value, int decimals, float threshold, BOOL withUnit) {
  return QkGetLabeledStringFloat(value, decimals, threshold, withUnit ? qk::KernelString(QKLS_DB) : nullptr);
}

// Tries three rules in turn, and the first that fits supplies both names. All work is done on a
// copy, so an output buffer may be the name's own.
int QkChannelizeStereoName(LPCWSTR name, LPWSTR left, int cchLeft, LPWSTR right, int cchRight) {
  if (!name) return 0;
  std::u16string copy(name);
  if (copy.size() > 259) copy.resize(259);
  const size_t len = copy.size();
  // 1. Two successive runs of digits n and n + 1.
  {
    struct Run {
      size_t start, end;
      unsigned long long value;
    };
    Run prev{0, 0, 0};
    bool havePrev = false;
    for (size_t i = 0; i < len;) {
      if (!IsDigitChar(copy[i])) { ++i; continue; }
      Run run{i, i, 0};
      while (run.end < len && IsDigitChar(copy[run.end])) {
        // Stops growing the value long before 64 bits overflow; the digits are still consumed as
        // part of the run.
        if (run.value < 100000000000ULL) run.value = run.value * 10 + (unsigned)(copy[run.end] - u'0');
        ++run.end;
      }
      if (havePrev && run.value == prev.value + 1) {
        std::u16string work = copy;
        // In a list such as "ADAT 1/2/3" the part after the pair is dropped, giving "ADAT 1" and
        // "ADAT 2".
        if (prev.end < len && run.end < len && work[prev.end] == u'/' && work[run.end] == u'/') work.resize(run.end);
        const std::u16string l = work.substr(0, prev.end) + work.substr(std::min(run.end, work.size()));
        const std::u16string r = work.substr(0, prev.start) + work.substr(run.start);
        if (left) CopyCut(left, cchLeft, l);
        if (right) CopyCut(right, cchRight, r);
        return 1;
      }
      prev = run;
      havePrev = true;
      i = run.end;
    }
  }
  // 2. A single "/", not counting the one of "S/PDIF".
  size_t first = std::u16string::npos;
  for (size_t i = 0; i < len; ++i) {
    if (copy[i] != u'/') continue;
    if (i >= 1 && QkStrCmpNI(copy.c_str() + i - 1, u"S/PDIF", 6) == 0) continue;
    first = i;
    break;
  }
  const size_t last = copy.rfind(u'/');
  if (first != std::u16string::npos && first == last) {
    const std::u16string a = copy.substr(0, first);
    std::u16string b = copy.substr(first + 1);
    // Removes a repeated beginning from the second half: in "Mic L/Mic R" the common "Mic " goes
    // and "R" remains, which gives "Mic L" and "Mic R".
    if (b.size() > 3 && len > 3 && b.compare(0, 3, copy, 0, 3) == 0) {
      size_t k = 0;
      while (k < b.size() && b[k] == copy[k]) ++k;
      b = b.substr(k);
    }
    // Words after the right side's first word belong to both names, and so do the words before the
    // left side's last one: "Front L/R In" gives "Front L In" and "Front R In".
    const size_t space = b.find(u' ');
    const std::u16string l = a + (space == std::u16string::npos ? std::u16string() : b.substr(space));
    const size_t wordStart = copy.rfind(u' ', first);
    const std::u16string r = copy.substr(0, wordStart == std::u16string::npos ? 0 : wordStart + 1) + b;
    if (left) CopyCut(left, cchLeft, l);
    if (right) CopyCut(right, cchRight, r);
    return 1;
  }
  // 3. The localized side words.
  LPCWSTR leftWord = qk::KernelString(QKLS_LEFT);
  LPCWSTR rightWord = qk::KernelString(QKLS_RIGHT);
  auto contains = [&](LPCWSTR word) {
    const size_t n = qkwcslen(word);
    for (size_t i = 0; n && i + n <= len; ++i)
      if (QkStrCmpNI(copy.c_str() + i, word, (int)n) == 0) return true;
    return false;
  };
  // A name that already contains a side word is taken as one channel; nothing is written and the
  // answer is 0.
  if (contains(leftWord) || contains(rightWord)) return 0;
  WCHAR buf[260];
  if (left) {
    QkCchPrintF(buf, 260, nullptr, u"%s - %s", copy.c_str(), leftWord);
    CopyCut(left, cchLeft, buf);
  }
  if (right) {
    QkCchPrintF(buf, 260, nullptr, u"%s - %s", copy.c_str(), rightWord);
    CopyCut(right, cchRight, buf);
  }
  return 1;
}

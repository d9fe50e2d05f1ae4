/*
 * Converts times to text and back in the position formats numbered 0 to 19 by _qkposfmt::format.
 * For writing, FormOf picks a form string, FormatTime splits the time into the fields of the
 * format, and Out prints them, bounded or unbounded. For reading, QkTextToNanoTimeToken2 takes off
 * the sign, calls the reader of the format, and then applies sign, origin and limits in that
 * order; many readers rest on Fields, which reduces the text to runs of digits. The functions at
 * the end convert between text and musical ticks without going through a time.
 */
#include "base/qktime.h"

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "base/qkconvert.h"
#include "base/qkformat.h"
#include "base/qklocale.h"
#include "platform/qkwin.h"

namespace {

// A time counts units of 100 nanoseconds: ten million to the second, 600 million to the minute.
constexpr double kUnitsPerSecond = 10000000.0;
constexpr double kUnitsPerMinute = 600000000.0;

// Double to 64-bit without undefined behaviour: NaN gives 0, values beyond the range saturate.
LONGLONG ToInt64(double v) {
  if (std::isnan(v)) return 0;
  // As a double this literal is 2^63, the first value that no longer fits, so >= is needed to keep
  // the cast below in range.
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return (LONGLONG)v;
}

LONGLONG RoundEven(double v) { return ToInt64(std::nearbyint(v)); }

// Saturating arithmetic for times read from text: a time past the range is the range's end.
LONGLONG SatMul(LONGLONG a, LONGLONG b) {
  LONGLONG r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}
LONGLONG SatAdd(LONGLONG a, LONGLONG b) {
  LONGLONG r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // end was passed.
  return b < 0 ? INT64_MIN : INT64_MAX;
}
LONGLONG SatSub(LONGLONG a, LONGLONG b) {
  LONGLONG r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MIN : INT64_MAX;
}

// The text forms, full and short, of codes 0 to 19.
const char16_t* const kForms[20][2] = {
    {u"$I64d", u"$I64d"},
    {u"%02u$:%02u$:%02u$*%03u", u"%02u$:%02u$:%02u"},
    {u"$.3f", u"$.0f"},
    {u"%02u$:%02u$:%02u$*%02u", u"%02u$:%02u$:%02u"},
    {u"$.3f", u"$.0f"},
    {u"$u$&:%u$&.%03u", u"$u$&:%u"},
    {u"%02u:%02u:%02u:%02u", u"%02u:%02u:%02u:%02u"},
    {u"%02u:%02u:%02u:%02u", u"%02u:%02u:%02u:%02u"},
    {u"%02u:%02u:%02u;%02u", u"%02u:%02u:%02u;%02u"},
    {u"%02u:%02u:%02u:%02u", u"%02u:%02u:%02u:%02u"},
    {u"%02u:%02u:%02u:%02u", u"%02u:%02u:%02u:%02u"},
    {u"$I64d", u"$I64d"},
    {u"$I64d", u"$I64d"},
    {u"$u$&:%u$&.%03u", u"$u$&:%u"},
    {u"$.3f", u"$.0f"},
    {u"$I64d+$I64d", u"$I64d+$I64d"},
    {u"$I64d+$I64d", u"$I64d+$I64d"},
    {u"%02u:%02u:%02u:%02u", u"%02u$:%02u$:%02u"},
    {u"%02u:%02u:%02u:%02u", u"%02u:%02u:%02u:%02u"},
    {u"", u""},
};

LPCWSTR FormOf(const _qkposfmt* fmt, DWORD flags) {
  // The range test guards the table index; a null format or an unknown code falls back to the
  // plain number.
  if (!fmt || fmt->format < 0 || fmt->format > 19) return u"$I64d";
  return kForms[fmt->format][(flags & QKTIME_SHORT) ? 1 : 0];
}

// Writes an unsigned value with at least `digits` digits; returns the characters written.
int PutDigits(WCHAR* p, DWORD v, int digits) {
  // Ten places hold the largest DWORD, 4294967295. The value is never cut to the width: with two
  // digits, 7 gives "07" and 123 gives "123".
  WCHAR rev[10];
  int n = 0;
  do {
    rev[n++] = WCHAR(u'0' + v % 10);
    v /= 10;
  } while (v);
  int k = 0;
  for (int pad = digits - n; pad > 0; --pad) p[k++] = u'0';
  while (n) p[k++] = rev[--n];
  return k;
}

// The text of a form made only of literal characters, unsigned conversions ("%u", "$u", "%0Nu")
// and the separator conversions "$:", "$*", "$&:" and "$&.", composed here without the general
// formatter into text (room for 128 characters); the length, or -1 for any other form. The text
// is the general formatter's.
int ComposeDirect(WCHAR* text, LPCWSTR form, const DWORD* args, int count) {
  constexpr int kRoom = 128;
  int n = 0, next = 0;
  for (const WCHAR* f = form; *f;) {
    // Stopping with less than 64 characters left gives each step enough room: a number takes at
    // most a few dozen characters, and QkGetInatN is limited to 64.
    if (n > kRoom - 64) return -1;
    if (*f != u'%' && *f != u'$') {
      text[n++] = *f++;
      continue;
    }
    const bool dollar = *f == u'$';
    if (f[1] == u'u' || (f[1] == u'0' && f[2] >= u'1' && f[2] <= u'9' && f[3] == u'u' && !dollar)) {
      // A form with more conversions than arguments is left to the general formatter.
      if (next == count) return -1;
      const DWORD v = args[next++];
      if (f[1] == u'u') {
        n += QkDWordToText(v, text + n, dollar ? TRUE : FALSE);
        f += 2;
      } else {
        n += PutDigits(text + n, v, f[2] - u'0');
        f += 4;
      }
      continue;
    }
    if (!dollar) return -1;
    UINT item;
    if (f[1] == u':') {
      item = QKINAT_TIME;
      f += 2;
    } else if (f[1] == u'*') {
      item = QKINAT_DECIMAL;
      f += 2;
    } else if (f[1] == u'&' && (f[2] == u':' || f[2] == u'.')) {
      item = f[2] == u':' ? QKINAT_MEASUREBEAT : QKINAT_BEATTICK;
      f += 3;
    } else {
      return -1;
    }
    n += (int)QkGetInatN(item, text + n, kRoom - 64);
  }
  // Unused arguments also refuse the direct path. The short form of code 1 has three conversions
  // but is given four values, so it ends here with -1 and is printed by the general formatter.
  return next == count ? n : -1;
}

// Writes through the unbounded or the bounded formatter; returns the characters written. Forms
// of unsigned fields take a direct path when it gives the whole text.
struct Out {
  LPWSTR dest;
  UINT size;  // 0: unbounded
  template <typename... A>
  int Print(LPCWSTR form, A... args) const {
    if (!dest) return 0;
    // The direct path is compiled in only when every argument is a DWORD; 64-bit and
    // floating-point fields go straight to the general formatter.
    if constexpr (sizeof...(A) > 0 && (std::is_same_v<A, DWORD> && ...)) {
      const DWORD values[] = {args...};
      WCHAR text[128];
      const int n = ComposeDirect(text, form, values, int(sizeof...(A)));
      // In a bounded buffer the text must leave room for its null, hence < and not <=; a longer
      // text goes to the bounded formatter below.
      if (n >= 0 && (size == 0 || UINT(n) < size)) {
        std::memcpy(dest, text, size_t(n) * sizeof(WCHAR));
        dest[n] = 0;
        return n;
      }
    }
    if (size == 0) return QkPrintF(dest, form, args...);
    UINT len = 0;
    QkCchPrintF(dest, size, &len, form, args...);
    return (int)len;
  }
};

// Maps a position format to the format number of _smpteval. The numbers 1 to 6 make
// QkNanoTimeToHMSF use the SMPTE routines; 0 makes it split by frame rate.
DWORD SmpteFormatOf(int code) {
  switch (code) {
    case 6: return 5;
    case 7: return 1;
    case 8: return 2;
    case 9: return 3;
    case 10: return 4;
    case 18: return 6;
    default: return 0;
  }
}

void Measures(LONGLONG time, const _qkposfmt* fmt, LONGLONG* measures, LONGLONG* beats, LONGLONG* ticks) {
  LONGLONG m0 = 0, b0 = 0, t0 = 0;
  if (fmt->beatsPerMeasure) {
    // The small addend keeps a product just below a whole measure from being truncated to the one
    // before. With tempo 120, 4 beats and 480 ticks, 25000000 units (2.5 s) give 1.25005: measure
    // 1, then 1.0002 beats: beat 1, then tick 0.
    const double m = (double)time * fmt->tempo / fmt->beatsPerMeasure / kUnitsPerMinute + 0.00005;
    m0 = ToInt64(m);
    const double b = (m - (double)m0) * fmt->beatsPerMeasure;
    b0 = ToInt64(b);
    t0 = ToInt64((b - (double)b0) * fmt->ticksPerBeat);
  }
  if (measures) *measures = m0;
  if (beats) *beats = b0;
  if (ticks) *ticks = t0;
}

int FormatTime(Out out, const _qkposfmt* fmt, LONGLONG time, LPCWSTR form, DWORD flags) {
  if (!out.dest || !fmt || !form) return 0;
  // Size 1 has room for the null alone. It must end here, because writing the '-' below would
  // lower the size to 0, which Out takes as unbounded.
  if (out.size == 1) {
    out.dest[0] = 0;
    return 0;
  }
  if (!(flags & QKTIME_RELATIVE)) time = SatSub(time, fmt->origin);  // a time past the range is its end
  int sign = 0;
  // The sign is written once here, and the cases below work on the magnitude; that is why they may
  // round by adding 0.5 and truncating.
  if (time < 0) {
    out.dest[0] = u'-';
    out.dest[1] = 0;
    ++out.dest;
    if (out.size) --out.size;
    sign = 1;
    time = time == INT64_MIN ? INT64_MAX : -time;
  }
  const double s = (double)time * 0.0000001;
  // The "$.0f" form would round, so it is recognised by its text and printed as an integer
  // instead: 1.7 seconds shows as 1, not 2. A caller's own form with this text is treated the same
  // way.
  const bool whole = qkwcscmp(form, u"$.0f") == 0;
  _smpteval v{0, 0, 0, 0, 0, 0};
  int n = 0;
  switch (fmt->format) {
    case 0:
      n = out.Print(form, ToInt64(s * fmt->sampleRate + 0.5));
      break;
    case 1: case 3: case 17: {
      // The rate decides what the last field counts: milliseconds for code 1, 75ths of a second
      // for code 17, frames of the format's own rate for code 3.
      const double rate = fmt->format == 1 ? 1000.0 : fmt->format == 17 ? 75.0 : fmt->frameRate;
      QkNanoTimeToHMSF(time, &v, rate);
      n = out.Print(form, v.hours, v.minutes, v.seconds, v.frames);
      break;
    }
    case 2:
      n = whole ? out.Print(u"$I64d", ToInt64(s)) : out.Print(form, s);
      break;
    case 4: {
      const double frames = s * fmt->frameRate + 0.00001;
      // The two constants together floor the frame number while forgiving small errors: at 25
      // frames per second, 1 second gives 25, and a position of 25.9 frames also gives 25.
      n = whole ? out.Print(u"$I64d", RoundEven(frames - 0.499999985)) : out.Print(form, frames);
      break;
    }
    case 5: case 13: {
      LONGLONG m = 0, b = 0, t = 0;
      Measures(time, fmt, &m, &b, &t);
      // Only absolute positions in code 5 count measures and beats from 1; ticks, relative times
      // and code 13 count from 0. QkTextToMusicTimeToken undoes this, so both must change
      // together.
      if (fmt->format == 5 && !(flags & QKTIME_RELATIVE)) ++m, ++b;
      n = out.Print(form, (DWORD)m, (DWORD)b, (DWORD)t);
      break;
    }
    case 6: case 7: case 8: case 9: case 10: case 18:
      // The format number sends QkNanoTimeToHMSF to the SMPTE routine, which makes the 0.0 rate
      // irrelevant.
      v.format = SmpteFormatOf(fmt->format);
      QkNanoTimeToHMSF(time, &v, 0.0);
      n = out.Print(form, v.hours, v.minutes, v.seconds, v.frames);
      break;
    case 12:  // microseconds, rounded (time is not negative here; time + 5 could overflow)
      // Ten units make a microsecond, so 24 units print as 2 and 25 units as 3.
      n = out.Print(form, time / 10 + (time % 10 >= 5 ? 1 : 0));
      break;
    case 14: {
      const double beats = (double)time * fmt->tempo / 60.0 * 0.0000001;
      n = whole ? out.Print(u"$I64d", ToInt64(beats)) : out.Print(form, beats);
      break;
    }
    case 15: case 16: {
      const LONGLONG frames = RoundEven(s * fmt->frameRate + 0.00001 - 0.499999985);
      // The frame number splits into a quotient and a remainder: 100 frames print as 2+20 with 40
      // per group and as 6+4 with 16.
      const LONGLONG per = fmt->format == 15 ? 40 : 16;
      n = out.Print(form, frames / per, frames % per);
      break;
    }
    // Code 19 ignores the form passed in, and its table entry is empty. Hours appear only when
    // there are any: 65 seconds give 1:05 and 3665 seconds give 1:01:05, with the locale's
    // separators.
    case 19:
      QkNanoTimeToHMSF(time, &v, 1000.0);
      if (v.hours > 0)
        n = out.Print(u"%u$:%02u$:%02u", v.hours, v.minutes, v.seconds);
      else
        n = out.Print(v.minutes < 10 ? u"%u$:%02u" : u"%02u$:%02u", v.minutes, v.seconds);
      break;
    default:
      n = out.Print(form, time);
      break;
  }
  return n + sign;
}

// Field reading: the text reduced to runs of digits between spaces, with each character's
// position in the caller's text.
struct Fields {
  std::u16string work;
  // For each character of work, the index in the caller's text, so that End can report where
  // reading stopped even after zeros were inserted.
  std::vector<size_t> map;
  size_t length = 0;  // of the caller's text
  size_t pos = 0;

  explicit Fields(LPCWSTR text) {
    length = qkwcslen(text);
    // SIZE_MAX marks a text without digits; it then becomes all spaces, and Next finds no field.
    size_t lastDigit = SIZE_MAX;
    for (size_t i = 0; i < length; ++i)
      if (text[i] >= u'0' && text[i] <= u'9') lastDigit = i;
    size_t stop = length;
    bool separatorAfter = false;
    if (lastDigit != SIZE_MAX) {
      for (size_t i = lastDigit + 1; i < length; ++i)
        if (!qkiswspace(text[i])) separatorAfter = true;
      if (!separatorAfter) stop = lastDigit + 1;  // trailing white space is cut
    }
    for (size_t i = 0; i < stop; ++i) {
      const WCHAR c = text[i];
      if (lastDigit != SIZE_MAX && i > lastDigit && !qkiswspace(c)) {
        // A separator after the last number reads as one more field of 0.
        for (WCHAR x : {u' ', u'0', u' '}) {
          // With the surrounding spaces, "1:30:" reads as the fields 1, 30 and 0. The index i + 1
          // places the end behind the separator.
          work += x;
          map.push_back(i + 1);
        }
        continue;
      }
      // Every character that is not a digit separates fields, whatever it is: "1h30" and "1:30"
      // read alike. A minus sign is lost here too, so callers that need it must look for it
      // before.
      work += (c >= u'0' && c <= u'9') ? c : u' ';
      map.push_back(i);
    }
  }

  bool Next(LONG* value) {
    while (pos < work.size() && work[pos] == u' ') ++pos;
    if (pos >= work.size()) return false;
    // A field takes at most 31 digits; a longer run continues as the next field.
    WCHAR digits[32];
    int n = 0;
    while (pos < work.size() && work[pos] != u' ' && n < 31) digits[n++] = work[pos++];
    digits[n] = 0;
    WCHAR token[64];
    QkReadNumberToken(token, digits, 64, TRUE);
    *value = qkwcstol(token, nullptr, 10);
    // The digit count includes leading zeros, which lets QkTextToTimeToken tell the fraction "5"
    // from "05".
    lastDigits = n;
    return true;
  }
  // Once everything is read this is the end of the whole text, including trailing white space that
  // was cut from work.
  size_t End() const { return pos < map.size() ? map[pos] : length; }
  int lastDigits = 0;
};

// Stops at the maximum or when the text has no more fields; entries past the returned count are
// not written, so callers must use the count or clear the array first.
int ReadFields(Fields& f, LONG* values, int maximum, int* digits = nullptr) {
  int n = 0;
  while (n < maximum && f.Next(&values[n])) {
    if (digits) digits[n] = f.lastDigits;
    ++n;
  }
  return n;
}

// The read fields placed from the right into out[0..count).
void FillFromRight(const LONG* values, int n, LONG* out, int count) {
  for (int i = 0; i < count; ++i) out[i] = 0;
  // Needs n <= count. The fields 5 and 30 placed in three entries give 0, 5, 30, so missing
  // leading fields read as 0.
  for (int i = 0; i < n; ++i) out[count - n + i] = values[i];
}

}  // namespace

int QkNanoTimeToTextFormat(LPWSTR dest, const _qkposfmt* fmt, LONGLONG time, LPCWSTR form, DWORD flags) {
  return FormatTime(Out{dest, 0}, fmt, time, form, flags);
}
int QkNanoTimeToTextFormatN(LPWSTR dest, UINT cchDest, const _qkposfmt* fmt, LONGLONG time, LPCWSTR form,
                            DWORD flags) {
  // A zero size has to be refused here, since Out would take it as unbounded.
  if (!dest || cchDest == 0) return 0;
  return FormatTime(Out{dest, cchDest}, fmt, time, form, flags);
}
int QkNanoTimeToTextEx(LPWSTR dest, const _qkposfmt* fmt, LONGLONG time, DWORD flags) {
  return QkNanoTimeToTextFormat(dest, fmt, time, FormOf(fmt, flags), flags);
}
int QkNanoTimeToText(LPWSTR dest, const _qkposfmt* fmt, LONGLONG time, BOOL shortForm) {
  return QkNanoTimeToTextEx(dest, fmt, time, shortForm ? QKTIME_SHORT : 0);
}
int QkNanoTimeToTextExN(LPWSTR dest, UINT cchDest, const _qkposfmt* fmt, LONGLONG time, DWORD flags) {
  return QkNanoTimeToTextFormatN(dest, cchDest, fmt, time, FormOf(fmt, flags), flags);
}
int QkNanoTimeToTextN(LPWSTR dest, UINT cchDest, const _qkposfmt* fmt, LONGLONG time, BOOL shortForm) {
  return QkNanoTimeToTextExN(dest, cchDest, fmt, time, shortForm ? QKTIME_SHORT : 0);
}

void QkNanoTimeToMeasures(LONGLONG time, const _qkposfmt* fmt, LONGLONG* measures, LONGLONG* beats,
                          LONGLONG* ticks) {
  if (!fmt) return;
  Measures(time, fmt, measures, beats, ticks);
}

DWORD QkNanoTimeToHMSF(LONGLONG time, _smpteval* v, double frameRate) {
  if (!v) return 0;
  if (v->format >= 1 && v->format <= 6) {
    QKSMPTE_NanoToSMPTE(time, v);
    return v->frames;
  }
  double s = (double)time * 0.0000001;
  // Half a frame is added before the split so that rounding carries into seconds and minutes: at
  // 25 frames per second, 59.99 s becomes 60.01 s and gives 1 minute, 0 seconds, frame 0. Rates of
  // 0.01 or less have no frames, which also avoids dividing by zero.
  if (frameRate > 0.01) s += 0.5 / frameRate;
  const LONGLONG h = ToInt64(s / 3600.0);
  // Hours wrap at a day and never go negative: 25 gives 1 and -1 gives 23. The unwrapped h is
  // still needed for the remainder below.
  v->hours = (DWORD)(((h % 24) + 24) % 24);
  const double rest = s - (double)h * 3600.0;
  const LONGLONG m = ToInt64(rest / 60.0);
  v->minutes = (DWORD)m;
  const double sec = rest - (double)m * 60.0;
  const LONGLONG whole = ToInt64(sec);
  v->seconds = (DWORD)whole;
  const LONGLONG f = frameRate > 0.01 ? RoundEven((sec - (double)whole) * frameRate - 0.499999985) : 0;
  // The field is unsigned, so a negative result must be raised to 0 before the cast.
  v->frames = (DWORD)(f < 0 ? 0 : f);
  return v->frames;
}

LONGLONG QkHMSFToNanoTime(const _smpteval* v, double frameRate) {
  if (!v) return 0;
  if (v->format >= 1 && v->format <= 6) return QKSMPTE_SMPTEToNanos(v);
  // Without a positive rate the frames are dropped. At 25 frames per second, 1 hour and 12 frames
  // make 3600.48 s, or 36004800000 units.
  const double frames = frameRate > 0 ? v->frames / frameRate : 0.0;
  return ToInt64(((double)v->hours * 3600 + (double)v->minutes * 60 + v->seconds + frames) * kUnitsPerSecond + 0.5);
}

// Returns milliseconds, not time units; QkTextToNanoTimeToken2 multiplies by 10000. In the long
// form the last of several fields is the fraction: "1:30" is 1.3 s, but 90 s in the short form,
// and "1:02:03.5" gives 3723500.
LONGLONG QkTextToTimeToken(LPCWSTR text, const _qkposfmt*, BOOL shortForm, LPWSTR* end) {
  if (!text) text = u"";
  Fields f(text);
  LONG values[4] = {0, 0, 0, 0};
  int digits[4] = {0, 0, 0, 0};
  LONG h = 0, m = 0, s = 0, ms = 0;
  const int n = ReadFields(f, values, shortForm ? 3 : 4, digits);
  if (shortForm) {
    LONG hms[3];
    FillFromRight(values, n, hms, 3);
    // A single number is whole seconds, unless the text starts with white space, which makes it
    // the fraction.
    h = hms[0], m = hms[1], s = hms[2];
  } else if (n > 1 || (n == 1 && qkiswspace(text[0]))) {
    LONG frac = values[n - 1];
    const int d = digits[n - 1];
    // The fraction is scaled by the digits written, not by its value: "5" is 500 ms, "05" is 50 ms
    // and "1234" is cut to 123 ms.
    if (d == 1) frac *= 100;
    else if (d == 2) frac *= 10;
    else for (int i = 3; i < d; ++i) frac /= 10;
    ms = frac;
    LONG hms[3];
    FillFromRight(values, n - 1, hms, 3);
    h = hms[0], m = hms[1], s = hms[2];
  } else if (n == 1) {
    s = values[0];
  }
  if (end) *end = const_cast<LPWSTR>(text + f.End());
  // Widening h first makes the whole sum 64-bit, so large hour values do not overflow a LONG.
  return (((LONGLONG)h * 60 + m) * 60 + s) * 1000 + ms;
}

LONGLONG QkTextToHMSFToken(LPCWSTR text, const _qkposfmt* fmt, BOOL shortForm, LPWSTR* end) {
  if (!text) text = u"";
  Fields f(text);
  LONG values[4];
  const int n = ReadFields(f, values, shortForm ? 3 : 4);
  LONG hmsf[4] = {0, 0, 0, 0};
  // At 25 frames per second "10:12" is 10 s and 12 frames (104800000 units) in the long form, but
  // 10 min 12 s in the short form, where the frame entry stays 0.
  FillFromRight(values, n, hmsf, shortForm ? 3 : 4);
  const double rate = fmt ? fmt->frameRate : 0.0;
  const double frames = rate > 0 ? hmsf[3] / rate : 0.0;
  if (end) *end = const_cast<LPWSTR>(text + f.End());
  return ToInt64(((double)hmsf[0] * 3600 + (double)hmsf[1] * 60 + hmsf[2] + frames) * kUnitsPerSecond + 0.5);
}

LONGLONG QkTextToMusicTimeToken(LPCWSTR text, const _qkposfmt* fmt, DWORD flags, LPWSTR*) {
  if (!text || !fmt) return 0;
  Fields f(text);
  const int count = (flags & QKTIME_SHORT) ? 2 : 3;
  LONG values[3];
  const int n = ReadFields(f, values, count);
  LONG mbt[3] = {0, 0, 0};
  // Right alignment makes the meaning depend on the form: "2:3" is beat 2, tick 3 in the long form
  // and measure 2, beat 3 in the short one.
  FillFromRight(values, n, mbt, count);
  // Takes back the counting from 1 that FormatTime applies; a field of 0 stays 0.
  if (fmt->format == 5 && !(flags & QKTIME_RELATIVE)) {
    for (int i = 0; i < 2; ++i)
      if (mbt[i] > 0) --mbt[i];
      else if (mbt[i] < 0) ++mbt[i];
  }
  if (fmt->tempo == 0 || fmt->ticksPerBeat == 0) return 0;
  // In code 5 with 4 beats, 480 ticks and tempo 120, "3:2:240" becomes 2, 1, 240, that is 9.5
  // beats or 47500000 units.
  const double beats = (double)mbt[0] * fmt->beatsPerMeasure + mbt[1] + (double)mbt[2] / fmt->ticksPerBeat;
  return ToInt64(beats / fmt->tempo * kUnitsPerMinute);
}

LONGLONG QkTextToFeetAndFramesToken(LPCWSTR text, const _qkposfmt* fmt, BOOL is16mm) {
  if (!text || !fmt || !(fmt->frameRate > 0)) return 0;
  Fields f(text);
  LONG values[2];
  const int n = ReadFields(f, values, 2);
  LONG ff[2] = {0, 0};
  FillFromRight(values, n, ff, 2);
  // The inverse of codes 15 and 16 in FormatTime: "2+20" with 40 per group is 100 frames, or
  // 40000000 units at 25 frames per second.
  const double frames = (double)ff[0] * (is16mm ? 40 : 16) + ff[1];
  return RoundEven(frames * kUnitsPerSecond / fmt->frameRate + 0.00001 - 0.499999985);
}

LONGLONG QkTextToNanoTimeToken2(LPCWSTR text, const _qkposfmt* fmt, LONGLONG def, LONGLONG minimum,
                                LONGLONG maximum, DWORD flags, LPWSTR* endOut) {
  if (!text) text = u"";
  LPCWSTR p = text;
  while (*p && qkiswspace(*p)) ++p;
  const bool negative = *p == u'-';
  if (negative) ++p;
  // The end of the text is the default; readers that report no end, such as those for music and
  // SMPTE, leave it there.
  LPWSTR end = const_cast<LPWSTR>(p + qkwcslen(p));
  const bool shortForm = (flags & QKTIME_SHORT) != 0;
  const LONGLONG origin = (fmt && !(flags & QKTIME_RELATIVE)) ? fmt->origin : 0;
  LONGLONG time = 0;
  // Empty text, white space or a lone '-' gives the default, which is counted from the origin and
  // not negated.
  if (!*p || !fmt) {
    time = SatAdd(def, origin);
  } else {
    const double two62 = 4611686018427387904.0, two61 = 2305843009213693952.0;
    switch (fmt->format) {
      case 0: {
        const double rate = fmt->sampleRate;
        LONGLONG samples = QkTextToLongLongToken(p, &end);
        // The sample count is held to the range that corresponds to times from -2^62 to 2^61
        // units, so the result stays well inside 64 bits. Codes 2 and 4 limit seconds and frames
        // to the same range.
        const LONGLONG lo = ToInt64(-two62 * 0.0000001 * rate + 0.5), hi = ToInt64(two61 * 0.0000001 * rate + 0.5);
        samples = samples < lo ? lo : samples > hi ? hi : samples;
        time = rate > 0 ? ToInt64((double)samples / rate * kUnitsPerSecond + 0.5) : 0;
        break;
      }
      case 1: time = SatMul(QkTextToTimeToken(p, fmt, shortForm, &end), 10000); break;
      case 2: {
        double s = QkTextToDoubleToken(p, &end, TRUE);
        s = s < -461168601842.0 ? -461168601842.0 : s > 230584300921.0 ? 230584300921.0 : s;
        time = ToInt64(s * kUnitsPerSecond);
        break;
      }
      case 3: time = QkTextToHMSFToken(p, fmt, shortForm, &end); break;
      case 4: {
        double frames = QkTextToDoubleToken(p, &end, TRUE);
        const double lo = -two62 * 0.0000001 * fmt->frameRate + 0.00001;
        const double hi = two61 * 0.0000001 * fmt->frameRate + 0.00001;
        frames = frames < lo ? lo : frames > hi ? hi : frames;
        time = fmt->frameRate > 0 ? ToInt64(frames / fmt->frameRate * kUnitsPerSecond + 0.5) : 0;
        break;
      }
      case 5: case 13: time = QkTextToMusicTimeToken(p, fmt, flags, nullptr); break;
      case 6: case 7: case 8: case 9: case 10: case 18: {
        _smpteval v{SmpteFormatOf(fmt->format), 0, 0, 0, 0, 0};
        QKSMPTE_TextToSMPTE(p, &v);
        time = QKSMPTE_SMPTEToNanos(&v);
        break;
      }
      case 11: time = QkTextToLongLongToken(p, &end); break;
      case 12: {
        const LONGLONG us = QkTextToLongLongToken(p, &end);
        // The limits are tested by division before multiplying, because the product itself could
        // overflow.
        time = us > INT64_MAX / 10 ? INT64_MAX : us < INT64_MIN / 10 ? INT64_MIN : us * 10;
        break;
      }
      case 15: case 16: time = QkTextToFeetAndFramesToken(p, fmt, fmt->format == 15); break;
      case 17: {
        _smpteval v{0, 0, 0, 0, 0, 0};
        QKSMPTE_TextToSMPTE(p, &v);
        time = ToInt64(((double)v.hours * 3600 + (double)v.minutes * 60 + v.seconds + v.frames / 75.0) *
                           kUnitsPerSecond + 0.5);
        break;
      }
      default: time = 0; break;
    }
    // The readers see the text without its '-', so the sign is applied here, before the origin:
    // the text is negative relative to the origin, not to zero.
    if (negative) time = time == INT64_MIN ? INT64_MAX : -time;
    time = SatAdd(time, origin);
  }
  if (flags & QKTIME_LIMITS) {
    // A zero time with the reader stopped at a visible character counts as unreadable text. This
    // comes before the clamping so that the default is held to the limits too; if the limits
    // cross, the maximum wins.
    if (time == 0 && *end && !qkiswspace(*end)) time = def;
    if (time < minimum) time = minimum;
    if (time > maximum) time = maximum;
  }
  if (endOut) *endOut = end;
  return time;
}

LONGLONG QkTextToNanoTimeToken(LPCWSTR text, const _qkposfmt* fmt, BOOL shortForm, LPWSTR* end) {
  // Without QKTIME_LIMITS the zero minimum and maximum are not applied.
  return QkTextToNanoTimeToken2(text, fmt, 0, 0, 0, shortForm ? 1 : 0, end);
}
LONGLONG QkTextToNanoTimeTokenEx(LPCWSTR text, const _qkposfmt* fmt, BOOL shortForm, LONGLONG def,
                                 LONGLONG minimum, LONGLONG maximum, LPWSTR* end) {
  return QkTextToNanoTimeToken2(text, fmt, def, minimum, maximum, QKTIME_LIMITS + (shortForm ? 1 : 0), end);
}

int QkMeasuresAndTicksToText(LPWSTR dest, const _qkposfmt* fmt, LONGLONG measure, LONGLONG offset, BOOL oneBased,
                             BOOL shortForm, DWORD tickDivisor) {
  if (!dest || !fmt || fmt->beatUnit == 0 || fmt->beatsPerMeasure == 0 || tickDivisor == 0) {
    if (dest) dest[0] = 0;
    return 0;
  }
  // The length of one beat in ticks: with ticksPerBeat 480 it is 480 for beat unit 4 and 240 for
  // 8. It can come out as 0 for a large beat unit, which the test below keeps out of the
  // divisions.
  const LONGLONG beatLength = (LONGLONG)fmt->ticksPerBeat * 4 / fmt->beatUnit;
  if (beatLength == 0) {
    dest[0] = 0;
    return 0;
  }
  if (offset < 0) {
    // One measure is borrowed, so an offset may be at most one measure below zero: with 4 beats of
    // 480 ticks, measure 3 and offset -480 become measure 2 and offset 1440.
    offset += (LONGLONG)fmt->beatsPerMeasure * fmt->ticksPerBeat * 4 / fmt->beatUnit;
    --measure;
  }
  DWORD beat = (DWORD)((offset / beatLength) % fmt->beatsPerMeasure);
  const DWORD ticks = (DWORD)((offset % beatLength) / tickDivisor);
  if (oneBased == 1) {
    ++beat;
    // Negative measures are not raised, so counting from 1 skips zero: -1 stays -1 and 0 becomes
    // 1. QkTextToMeasuresBeatsTicks relies on this.
    if (measure >= 0) ++measure;
  }
  if (shortForm) return QkPrintF(dest, u"%d$&:%1u", (LONG)measure, beat);
  return QkPrintF(dest, u"%d$&:%u$&.%03u", (LONG)measure, beat, ticks);
}

int QkTicksToText(LPWSTR dest, const _qkposfmt* fmt, LONGLONG ticks, BOOL oneBased, BOOL shortForm,
                  DWORD tickDivisor) {
  if (!dest || !fmt) return 0;
  const LONGLONG perMeasure = (LONGLONG)fmt->beatsPerMeasure * fmt->ticksPerBeat;
  if (perMeasure == 0) {
    dest[0] = 0;
    return 0;
  }
  LONGLONG measure = ticks / perMeasure;
  LONGLONG offset = ticks % perMeasure;
  // With 1920 ticks to the measure, -1 tick becomes measure -1, offset 1919.
  if (offset < 0) {  // toward minus infinity: the offset is never negative
    --measure;
    offset += perMeasure;
  }
  return QkMeasuresAndTicksToText(dest, fmt, measure, offset, oneBased, shortForm, tickDivisor);
}

LONGLONG QkTextToMeasuresBeatsTicks(LPCWSTR text, const _qkposfmt* fmt, BOOL oneBased, DWORD multiplier,
                                    LONGLONG* measures, LONGLONG* beats, LONGLONG* ticks) {
  if (!text || !fmt) return 0;
  LPCWSTR p = text;
  while (*p && qkiswspace(*p)) ++p;
  const bool negative = *p == u'-';
  if (negative) ++p;
  Fields f(p);
  LONG values[3] = {0, 0, 0};
  // Fields fill from the left here, unlike in the time readers: a single number is the measure,
  // and missing beats and ticks are 0.
  ReadFields(f, values, 3);
  LONGLONG m = values[0], b = values[1];
  const LONGLONG t = values[2];
  // Only the measure takes the sign, since beats and ticks count forward from its start. One-based
  // with 4 beats of 480 ticks, "-1:4:479" becomes -1, 3, 479 and returns -1 tick.
  if (negative) m = -m;
  if (oneBased == 1) {
    if (m >= 1 && !negative) --m;
    if (b > 0) --b;
  }
  if (measures) *measures = m;
  if (beats) *beats = b;
  // The multiplier turns displayed ticks back into real ones, as the counterpart of tickDivisor
  // when writing.
  if (ticks) *ticks = t * multiplier;
  return ((LONGLONG)fmt->beatsPerMeasure * m + b) * fmt->ticksPerBeat + (LONGLONG)multiplier * t;
}

LONGLONG QkTextToTicks(LPCWSTR text, const _qkposfmt* fmt, BOOL oneBased, DWORD multiplier) {
  return QkTextToMeasuresBeatsTicks(text, fmt, oneBased, multiplier, nullptr, nullptr, nullptr);
}

LONGLONG QkTextToBeatsTicks(LPCWSTR text, const _qkposfmt* fmt, DWORD multiplier, LONGLONG* beats,
                            LONGLONG* ticks) {
  if (!text || !fmt) return 0;
  LPCWSTR p = text;
  while (*p && qkiswspace(*p)) ++p;
  if (*p == u'-') ++p;
  Fields f(p);
  LONG values[2] = {0, 0};
  ReadFields(f, values, 2);
  if (beats) *beats = values[0];
  if (ticks) *ticks = (LONGLONG)values[1] * multiplier;
  // Both fields count from 0 and fill from the left: with 480 ticks per beat and multiplier 1,
  // "2:120" gives 1080.
  return (LONGLONG)fmt->ticksPerBeat * values[0] + (LONGLONG)multiplier * values[1];
}

#include "base/qksmpte.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

namespace {

constexpr DWORD kDropFramesPerDay = 2589408;  // 24 hours less 108 dropped labels per hour
constexpr DWORD kThirtyPerDay = 2592000;

bool KnownFormat(DWORD format) { return format >= 1 && format <= 6; }

// The last frame label of a second for the step functions.
LONG LastLabel(DWORD format) { return format == 3 ? 24 : (format == 4 || format == 6) ? 23 : 29; }

bool IsDroppedLabel(DWORD minutes, DWORD seconds, DWORD frames) {
  return frames < 2 && seconds == 0 && minutes % 10 != 0;
}

LONGLONG ToNanoUnits(double v) {
  if (!(v < 9.2e18)) return v > 0 ? INT64_MAX : 0;  // also NaN
  if (v < -9.2e18) return INT64_MIN;
  return (LONGLONG)v;
}

}  // namespace

DWORD QkSmpteLabelsPerSecond(DWORD format) {
  static const DWORD kLabels[7] = {0, 30, 30, 25, 24, 30, 24};
  return KnownFormat(format) ? kLabels[format] : 0;
}

DWORD QkSmpteFramesPerDay(DWORD format) {
  if (!KnownFormat(format)) return 0;
  return format == 2 ? kDropFramesPerDay : QkSmpteLabelsPerSecond(format) * 86400;
}

double QkSmpteRealRate(DWORD format) {
  switch (format) {
    case 2: case 5: return 30000.0 / 1001.0;
    case 3: return 25.0;
    case 4: return 24.0;
    case 6: return 24000.0 / 1001.0;
    default: return 30.0;
  }
}

DWORD QKSMPTE_SMPTEToFrameCount(const _smpteval* v) {
  if (!v || !KnownFormat(v->format)) return 0;
  const DWORD lps = QkSmpteLabelsPerSecond(v->format);
  DWORD frames = v->frames;
  if (v->format == 2 && IsDroppedLabel(v->minutes, v->seconds, frames)) frames = 2;
  DWORD count = ((v->hours * 60 + v->minutes) * 60 + v->seconds) * lps + frames;
  if (v->format == 2) {
    count -= v->hours * 108;
    if (v->minutes != 0) count -= (v->minutes - v->minutes / 10) * 2;
  }
  return count;
}

void QKSMPTE_FrameCountToSMPTE(_smpteval* v, DWORD count) {
  if (!v) return;
  const DWORD format = v->format;
  DWORD n;
  DWORD lps = 30;
  if (format == 2 || !KnownFormat(format)) {
    // Label number of the frame: add the dropped labels before it until the sum settles.
    n = count % kDropFramesPerDay;
    DWORD previous = 0;
    for (;;) {
      const DWORD m = (n % 108000) / 1800;
      const DWORD d = (n / 108000) * 108 + (m != 0 ? (m - m / 10) * 2 : 0);
      if (d == previous) break;
      n += d - previous;
      previous = d;
    }
    n %= kThirtyPerDay;
  } else {
    lps = QkSmpteLabelsPerSecond(format);
    n = count % QkSmpteFramesPerDay(format);
  }
  const DWORD perHour = 3600 * lps, perMinute = 60 * lps;
  v->hours = n / perHour;
  n %= perHour;
  v->minutes = n / perMinute;
  n %= perMinute;
  v->seconds = n / lps;
  v->frames = n % lps;
  if (format == 2 && IsDroppedLabel(v->minutes, v->seconds, v->frames)) v->frames = 2;
}

LONGLONG QKSMPTE_SMPTEToNanos(const _smpteval* v) {
  if (!v) return 0;
  const DWORD count = QKSMPTE_SMPTEToFrameCount(v);
  return ToNanoUnits((double)count / QkSmpteRealRate(v->format) * 10000000.0 + 0.999);
}

void QKSMPTE_NanoToSMPTE(LONGLONG nanoTime, _smpteval* v) {
  if (!v) return;
  const double frames = std::floor((double)nanoTime * QkSmpteRealRate(v->format) / 10000000.0 + 0.000005);
  // Reduced modulo a day here, so that a negative time or one beyond the 32-bit frame counts
  // names the frame it lies in rather than a wrapped count.
  const double day = KnownFormat(v->format) ? (double)QkSmpteFramesPerDay(v->format) : (double)kDropFramesPerDay;
  double n = std::fmod(frames, day);
  if (n < 0) n += day;
  QKSMPTE_FrameCountToSMPTE(v, (DWORD)n);
}

LONGLONG QKSMPTE_SmpteLikeToNanos(double rate, const _smpteval* v) {
  if (!v || !(rate > 0) || !std::isfinite(rate)) return 0;
  const double whole = ((double)v->hours * 60 + v->minutes) * 60 + v->seconds;
  return ToNanoUnits((whole * rate + v->frames) / rate * 10000000.0 + 0.999);
}

void QKSMPTE_AddSMPTE(_smpteval* a, const _smpteval* b) {
  if (!a || !b) return;
  DWORD count = QKSMPTE_SMPTEToFrameCount(a) + QKSMPTE_SMPTEToFrameCount(b);
  if (KnownFormat(a->format)) count %= QkSmpteFramesPerDay(a->format);
  QKSMPTE_FrameCountToSMPTE(a, count);
}

void QKSMPTE_SubtractSMPTE(_smpteval* a, const _smpteval* b) {
  if (!a || !b) return;
  const LONGLONG d = (LONGLONG)(int32_t)(QKSMPTE_SMPTEToFrameCount(a) - QKSMPTE_SMPTEToFrameCount(b));
  DWORD count;
  if (KnownFormat(a->format)) {
    const LONGLONG day = QkSmpteFramesPerDay(a->format);
    count = (DWORD)(d >= 0 ? d % day : (day - (-d) % day) % day);
  } else {
    count = (DWORD)d;
  }
  QKSMPTE_FrameCountToSMPTE(a, count);
}

LONG QKSMPTE_SMPTECompare(const _smpteval* a, const _smpteval* b) {
  if (!a || !b) return a == b ? 0 : a ? 1 : -1;
  const DWORD x[4] = {a->hours, a->minutes, a->seconds, a->frames};
  const DWORD y[4] = {b->hours, b->minutes, b->seconds, b->frames};
  for (int i = 0; i < 4; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

void QKSMPTE_IncrementByFrame(_smpteval* v) {
  if (!v) return;
  const DWORD last = (DWORD)LastLabel(v->format);
  if (++v->frames <= last) return;
  v->frames = 0;
  if (++v->seconds <= 59) return;
  v->seconds = 0;
  ++v->minutes;
  if (v->format == 2 && v->minutes % 10 != 0) v->frames += 2;  // labels 0 and 1 do not exist
  if (v->minutes <= 59) return;
  v->minutes = 0;
  v->hours = (v->hours & 31) + 1;
  if (v->hours > 23) v->hours = 0;
}

void QKSMPTE_DeccrementByFrame(_smpteval* v, DWORD) {
  if (!v) return;
  // Fields are taken as signed, so that a value below its range steps back into it.
  LONG frames = (LONG)v->frames, seconds = (LONG)v->seconds, minutes = (LONG)v->minutes;
  LONG hours = (LONG)v->hours;
  auto backOneSecond = [&]() {
    if (--seconds >= 0) return;
    seconds = 59;
    if (--minutes >= 0) return;
    minutes = 59;
    hours = (hours & 31) - 1;
    if (hours < 0) hours = 23;
  };
  if (--frames < 0) {
    frames = LastLabel(v->format);
    backOneSecond();
  }
  // Drop frame: from label 2 of a dropped minute back to the last label of the minute before.
  if (v->format == 2 && frames < 2 && seconds == 0 && minutes % 10 != 0) {
    frames = 29;
    backOneSecond();
  }
  v->frames = (DWORD)frames;
  v->seconds = (DWORD)seconds;
  v->minutes = (DWORD)minutes;
  v->hours = (DWORD)hours;
}

WCHAR QKSMPTE_TextToSMPTE(LPCWSTR text, _smpteval* v) {
  if (!v) return 0;
  v->hours = v->minutes = v->seconds = v->frames = v->extra = 0;
  auto isDigit = [](WCHAR c) { return c >= u'0' && c <= u'9'; };
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  // Three working copies one after another: the text with its tail mended (at most 3n), the
  // same with a space before every third digit from the right, backwards (at most twice that),
  // and that turned round. Short texts, the usual ones, work on the stack.
  WCHAR local[512];
  std::vector<WCHAR> heap;
  WCHAR* w = local;
  if (15 * n + 8 > std::size(local)) {
    heap.resize(15 * n + 8);
    w = heap.data();
  }
  // After the last digit: a trailing separator stands for a field 0; trailing spaces go.
  size_t lastDigit = n;
  while (lastDigit > 0 && !isDigit(text[lastDigit - 1])) --lastDigit;
  size_t wl = 0;
  for (; wl < lastDigit; ++wl) w[wl] = text[wl];
  bool replaced = false;
  for (size_t i = n; i > lastDigit; --i) {  // the tail, from its end: turned round below
    if (text[i - 1] == u' ') {
      if (replaced) w[wl++] = u' ';
    } else {
      w[wl++] = u' ';
      w[wl++] = u'0';
      w[wl++] = u' ';
      replaced = true;
    }
  }
  std::reverse(w + lastDigit, w + wl);
  for (size_t i = 0; i < wl; ++i)
    if (!isDigit(w[i])) w[i] = u' ';
  // Runs of digits in pairs from the right: a space before every third digit from the right.
  WCHAR* s = w + wl;
  size_t sl = 0;
  int run = 0;
  for (size_t i = wl; i > 0; --i) {
    const WCHAR c = w[i - 1];
    if (isDigit(c)) {
      if (run == 2) {
        s[sl++] = u' ';
        run = 0;
      }
      ++run;
    } else {
      run = 0;
    }
    s[sl++] = c;
  }
  WCHAR* buf = s + sl;
  std::reverse_copy(s, s + sl, buf);
  buf[sl] = 0;
  DWORD fields[4] = {0, 0, 0, 0};  // hours, minutes, seconds, frames
  size_t pos = 0;
  for (int read = 0; read < 4;) {
    while (buf[pos] == u' ') ++pos;
    if (!buf[pos]) break;
    DWORD n = 0;
    while (isDigit(buf[pos])) n = n * 10 + (DWORD)(buf[pos++] - u'0');
    fields[0] = fields[1];
    fields[1] = fields[2];
    fields[2] = fields[3];
    fields[3] = n;
    ++read;
  }
  const DWORD lps = QkSmpteLabelsPerSecond(v->format);
  if (lps) {
    fields[2] += fields[3] / lps;
    fields[3] %= lps;
  }
  fields[1] += fields[2] / 60;
  fields[2] %= 60;
  fields[0] += fields[1] / 60;
  fields[1] %= 60;
  fields[0] %= 24;
  v->hours = fields[0];
  v->minutes = fields[1];
  v->seconds = fields[2];
  v->frames = fields[3];
  return buf[pos];
}

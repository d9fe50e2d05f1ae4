#include "base/qksmpte.h"

namespace {

// Frames counted per second (the nominal count) and the real rate, per format 1 to 6.
DWORD FrameCount(DWORD format) {
  static const DWORD kCount[7] = {0, 30, 30, 25, 24, 30, 24};
  return format <= 6 ? kCount[format] : 0;
}

double FrameRate(DWORD format) {
  switch (format) {
    case 1: return 30.0;
    case 2: case 5: return 30000.0 / 1001.0;
    case 3: return 25.0;
    case 4: return 24.0;
    case 6: return 24000.0 / 1001.0;
    default: return 0.0;
  }
}

constexpr LONGLONG kDropFramesPerTenMinutes = 17982;  // 10 minutes less 9 x 2 dropped numbers
constexpr LONGLONG kDropFramesPerDay = kDropFramesPerTenMinutes * 6 * 24;

}  // namespace

void QKSMPTE_NanoToSMPTE(LONGLONG nanoTime, _smpteval* value) {
  if (!value) return;
  const DWORD format = value->format;
  const DWORD fps = FrameCount(format);
  if (fps == 0) {
    value->hours = value->minutes = value->seconds = value->frames = 0;
    return;
  }
  LONGLONG count = (LONGLONG)((double)nanoTime * FrameRate(format) / 10000000.0 + 0.000005);
  if (format == 2) {
    count %= kDropFramesPerDay;
    if (count < 0) count += kDropFramesPerDay;
    // Frame numbers 0 and 1 are skipped at the start of every minute not divisible by 10.
    const LONGLONG d = count / kDropFramesPerTenMinutes, m = count % kDropFramesPerTenMinutes;
    count += 18 * d + (m < 2 ? 0 : 2 * ((m - 2) / 1798));
  } else {
    const LONGLONG perDay = (LONGLONG)fps * 86400;
    count %= perDay;
    if (count < 0) count += perDay;
  }
  value->frames = (DWORD)(count % fps);
  count /= fps;
  value->seconds = (DWORD)(count % 60);
  count /= 60;
  value->minutes = (DWORD)(count % 60);
  value->hours = (DWORD)((count / 60) % 24);
}

LONGLONG QKSMPTE_SMPTEToFrameCount(const _smpteval* value) {
  if (!value) return 0;
  const DWORD fps = FrameCount(value->format);
  if (fps == 0) return 0;
  const LONGLONG minutes = (LONGLONG)value->hours * 60 + value->minutes;
  LONGLONG frames = value->frames;
  if (value->format == 2 && value->minutes % 10 != 0 && value->seconds == 0 && frames < 2) frames = 2;
  LONGLONG count = (minutes * 60 + value->seconds) * fps + frames;
  if (value->format == 2) count -= 2 * (minutes - minutes / 10);
  return count;
}

LONGLONG QKSMPTE_SMPTEToNanos(const _smpteval* value) {
  if (!value || FrameCount(value->format) == 0) return 0;
  const LONGLONG count = QKSMPTE_SMPTEToFrameCount(value);
  return (LONGLONG)((double)count / FrameRate(value->format) * 10000000.0 + 0.999);
}

WCHAR QKSMPTE_TextToSMPTE(LPCWSTR text, _smpteval* value) {
  if (!value) return 0;
  value->hours = value->minutes = value->seconds = value->frames = 0;
  if (!text) return 0;
  DWORD fields[4] = {0, 0, 0, 0};
  int n = 0;
  const WCHAR* p = text;
  bool afterDigits = false;
  while (*p) {
    if (*p >= u'0' && *p <= u'9') {
      if (n >= 4) break;
      const WCHAR* start = p;
      while (*p >= u'0' && *p <= u'9') ++p;
      int len = (int)(p - start);
      // A long run is split into pairs from the right: "12345" reads as 1, 23, 45.
      int first = len % 2 ? 1 : 2;
      const WCHAR* q = start;
      int take = first;
      while (q < p) {
        if (n >= 4) { p = q; break; }
        DWORD v = 0;
        for (int i = 0; i < take; ++i) v = v * 10 + (DWORD)(q[i] - u'0');
        fields[n++] = v;
        q += take;
        take = 2;
      }
      if (n >= 4 && q < p) break;
      afterDigits = true;
      continue;
    }
    if (afterDigits) {
      // A separator after digits opens the next field, which reads 0 when nothing follows.
      if (n >= 4) break;
      fields[n++] = 0;
      afterDigits = false;
      // The opened field is filled by the next run when one follows.
      const WCHAR* q = p + 1;
      while (*q && !(*q >= u'0' && *q <= u'9')) ++q;
      if (*q) --n;
    }
    ++p;
  }
  DWORD out[4] = {0, 0, 0, 0};  // hours, minutes, seconds, frames from the right
  for (int i = 0; i < n; ++i) out[4 - n + i] = fields[i];
  const DWORD fps = FrameCount(value->format);
  if (fps && out[3] >= fps) { out[2] += out[3] / fps; out[3] %= fps; }
  if (out[2] >= 60) { out[1] += out[2] / 60; out[2] %= 60; }
  if (out[1] >= 60) { out[0] += out[1] / 60; out[1] %= 60; }
  out[0] %= 24;
  value->hours = out[0];
  value->minutes = out[1];
  value->seconds = out[2];
  value->frames = out[3];
  return *p;
}

// The number and text readers and the time-text parsers on any text. The first byte picks the
// reader, the second the time format (and flags); the rest is UTF-16 text. Every reader must stop
// inside the text and never overflow (the sanitizer build checks the arithmetic).
#include <cstdlib>
#include <string>

#include "base/qkconvert.h"
#include "base/qksmpte.h"
#include "base/qktime.h"
#include "fuzz_input.h"

namespace {

// Turns three leading bytes into a reader choice, a position format and flag bits, then runs the
// chosen readers on the remaining text. The format comes from small tables indexed by overlapping
// bits of the variant byte: variant 37 gives rate 192000, frame rate 23.976, origin 10000000, beat
// unit 4, six beats and 260 ticks. Where a reader's stop position is checked, it must be null or
// lie between the first character and the terminator; anything else aborts.
_qkposfmt Format(uint8_t code, uint8_t variant) {
  static const double kFrameRates[] = {24.0, 25.0, 29.97, 30.0, 23.976, 50.0, 59.94, 60.0};
  static const DWORD kRates[] = {44100, 48000, 96000, 8000, 1, 192000, 22050, 11025};
  static const double kTempi[] = {120.0, 60.0, 1.0, 300.0, 97.5, 999.0, 40.0, 180.0};
  static const LONGLONG kOrigins[] = {0, 10000000, -10000000, INT64_MAX, INT64_MIN, 1, -1, 36000000000LL};
  _qkposfmt f{};
  f.format = code % 20;
  f.sampleRate = kRates[variant & 7];
  f.frameRate = kFrameRates[(variant >> 3) & 7];
  f.tempo = kTempi[variant & 7];
  f.origin = kOrigins[(variant >> 5) & 7];
  // Beat unit is 1, 2, 4 or 8, beats run from 1 to 16 and ticks from 1 to 1786, so none of these
  // is ever zero.
  f.beatUnit = WORD(1u << ((variant >> 1) & 3));
  f.beatsPerMeasure = WORD(1 + (variant & 15));
  f.ticksPerBeat = 1 + variant * 7;
  return f;
}

void CheckEnd(const std::u16string& text, const WCHAR* end) {
  // The terminator's own position is allowed, since a reader that takes the whole text stops
  // there.
  if (end && (end < text.c_str() || end > text.c_str() + text.size())) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  const uint8_t which = in.Byte(), code = in.Byte(), variant = in.Byte();
  const std::u16string text = in.Text16();
  const WCHAR* t = text.c_str();
  const _qkposfmt fmt = Format(code, variant);
  // The top three bits of the same byte that picks the format: code 71 gives format 11 and flags
  // 2.
  const DWORD flags = code >> 5;
  LPWSTR end = nullptr;
  WCHAR buf[64];
  switch (which % 12) {
    case 0:
      QkTextToNanoTimeToken2(t, &fmt, LONGLONG(variant) << 40, -(LONGLONG(variant) << 50), LONGLONG(variant) << 52,
                             flags, &end);
      break;
    case 1: QkTextToNanoTimeToken(t, &fmt, flags & 1, &end); break;
    case 2: QkTextToTimeToken(t, &fmt, flags & 1, &end); break;
    case 3: QkTextToHMSFToken(t, &fmt, flags & 1, &end); break;
    case 4: QkTextToMusicTimeToken(t, &fmt, flags, &end); break;
    case 5: QkTextToFeetAndFramesToken(t, &fmt, flags & 1); break;
    case 6: {
      LONGLONG m, b, k;
      QkTextToMeasuresBeatsTicks(t, &fmt, flags & 1, 1 + variant, &m, &b, &k);
      QkTextToTicks(t, &fmt, flags & 1, 1 + variant);
      QkTextToBeatsTicks(t, &fmt, 1 + variant, &b, &k);
      break;
    }
    case 7: {
      _smpteval v{DWORD(variant % 8), 0, 0, 0, 0, 0};
      QKSMPTE_TextToSMPTE(t, &v);
      QKSMPTE_SMPTEToNanos(&v);
      QKSMPTE_SMPTEToFrameCount(&v);
      break;
    }
    case 8:
      // The size passed runs from 1 to 64 and so never exceeds buf.
      CheckEnd(text, QkReadNumberToken(buf, t, 1 + variant % 64, flags & 1));
      break;
    case 9:
      QkTextToDWordToken(t, &end);
      CheckEnd(text, end);
      QkTextToDWordLongToken(t, &end);
      CheckEnd(text, end);
      QkTextToLongToken(t, &end);
      CheckEnd(text, end);
      QkTextToLongLongToken(t, &end);
      CheckEnd(text, end);
      QkHexToDWordToken(t, &end);
      CheckEnd(text, end);
      QkHexToDWordLongToken(t, &end);
      CheckEnd(text, end);
      QkTextToDoubleToken(t, &end, flags & 1);
      break;
    case 10:
      QkTextToLongLongTokenEx(t, 5, -LONGLONG(variant) << 30, LONGLONG(variant) << 30, &end);
      CheckEnd(text, end);
      QkTextToDoubleTokenEx(t, 1.5, -1e6, 1e6, &end, flags & 1);
      break;
    case 11:
      CheckEnd(text, QkReadColorToken(buf, t, 1 + variant % 64));
      QkTextToColorrefToken(t, &end);
      CheckEnd(text, end);
      QkTextToColorref(t);
      break;
  }
  // Covers the readers above that leave their stop position in end without a check of their own,
  // such as the double readers. Cases that don't touch end pass here with null.
  CheckEnd(text, end);
  return 0;
}

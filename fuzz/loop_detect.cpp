// Loop clips from outside: any format record (rate, channels, sample width, block alignment),
// beat settings, analysis settings and sample bytes go through both generations of the automatic
// fade segments, on fresh lists, on the lists a first run left, and through the conversion of
// version-1 data. Nothing may over-read the samples, divide by zero or loop without end.
#include <cstring>
#include <vector>

#include "audio/loops/qkloopautoreg.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  static const DWORD kRates[8] = {0, 10, 30, 400, 8000, 22050, 44100, 0};
  const uint8_t r = in.Byte();
  const DWORD rate = (r & 7) == 7 ? in.U32() : kRates[r & 7];
  const WORD channels = WORD(1 + in.Byte() % 8);
  static const WORD kBits[5] = {8, 16, 24, 32, 12};
  const WORD bits = kBits[in.Byte() % 5];
  const uint8_t a = in.Byte();
  const WORD align = a < 200 ? WORD(channels * ((bits + 7) / 8)) : WORD(a - 200);
  const uint8_t b = in.Byte();
  const INT beats = b < 250 ? INT(b % 17) : INT(in.U32());
  const WORD unit = WORD(in.Byte() % 9);
  const DWORD base = in.Byte() | (in.Byte() << 8);
  const uint8_t settings[6] = {in.Byte(), in.Byte(), in.Byte(), in.Byte(), in.Byte(), in.Byte()};
  const DWORD flags = in.U32() & 0x301Fu;
  const uint8_t mode = in.Byte();
  std::vector<uint8_t> samples = in.Rest();
  if (samples.size() > 65536) samples.resize(65536);

  tQKLOOP loop{};
  loop_InitStretchParams(&loop);
  loop_InitStretch2Params(&loop, base);
  loop.beats = beats;
  loop.beatsPerBar = unit;
  loop.wfx = WAVEFORMATEX{WORD(bits == 32 ? 3 : 1), channels, rate, rate * align, align, bits, 0};
  // A block of its own exactly as long as the samples, so that a sanitizer sees any over-read.
  uint8_t* block = new uint8_t[samples.size() + 1];
  if (!samples.empty()) std::memcpy(block, samples.data(), samples.size());
  void* ptr = samples.empty() ? nullptr : block;
  loop.data = &ptr;
  loop.dataBytes = DWORD(samples.size());
  loop.stretch.detectLevel = INT(int8_t(settings[0]));
  loop.stretch.subdivision = INT(int8_t(settings[1])) / 16;
  loop.stretch.method = settings[2] % 6;
  loop.stretch2.method = settings[2] / 6 % 6;
  loop.stretch2.division1 = INT(int8_t(settings[3])) / 8;
  loop.stretch2.division2 = INT(int8_t(settings[4])) / 8;
  loop.stretch2.percentage = settings[5];

  switch (mode % 4) {
    case 0:  // version 1, then version 2 on its data (the conversion)
      loop_CreateFadeSegments(&loop, nullptr, nullptr);
      autoreg_CreateFadeSegments2(&loop, flags, nullptr, nullptr);
      break;
    case 1:  // version 2 twice: on fresh lists, then on the kept ones with the flags
      loop_CreateFadeSegments2(&loop, nullptr, nullptr);
      autoreg_CreateFadeSegments2(&loop, flags, nullptr, nullptr);
      break;
    case 2:  // version 1 twice: kept boundaries, then all rebuilt
      autoreg_CreateFadeSegments(&loop, 0, nullptr, nullptr);
      autoreg_CreateFadeSegments(&loop, 1, nullptr, nullptr);
      break;
    default:
      autoreg_CreateFadeSegments2(&loop, flags | 0x2000u, nullptr, nullptr);
      loop_CreateFadeSegments(&loop, nullptr, nullptr);
      break;
  }
  loop_Free(&loop);
  delete[] block;
  return 0;
}

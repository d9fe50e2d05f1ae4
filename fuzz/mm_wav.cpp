// WAV images and wave format records as the devices read them: the chunks found lie inside the
// image, the data holds whole frames, and a format that passes the check passes again in the
// record form it is handed on in.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "platform/mm/mm_wavfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  std::vector<uint8_t> rest = in.Rest();
  qkplat::SampleFormat f;
  if (mode & 1) {
    // A format record of the given length, as waveOutOpen and waveInOpen take it.
    std::vector<uint8_t> record(rest);
    record.resize(std::max<size_t>(record.size(), sizeof(WAVEFORMATEX)));
    if (!qkplat::ParseWaveFormat(reinterpret_cast<const WAVEFORMATEX*>(record.data()), record.size(), &f)) return 0;
  } else {
    qkplat::WavInfo info;
    std::string error;
    auto read = [&](uint64_t at, void* buf, size_t n) -> size_t {
      if (at >= rest.size()) return 0;
      size_t k = std::min<size_t>(n, rest.size() - size_t(at));
      memcpy(buf, rest.data() + at, k);
      return k;
    };
    if (!qkplat::ParseWav(read, rest.size(), &info, &error)) {
      if (error.empty()) abort();
      return 0;
    }
    if (info.dataOffset > rest.size() || info.dataBytes > rest.size() - info.dataOffset ||
        info.dataBytes % info.format.BlockAlign())
      abort();
    f = info.format;
  }
  WAVEFORMATEXTENSIBLE r = f.Record();
  qkplat::SampleFormat again;
  if (!qkplat::ParseWaveFormat(&r.Format, sizeof r, &again) || !again.SameSamples(f)) abort();
  // Frames of the format can be made.
  std::vector<uint8_t> frames(size_t(f.BlockAlign()) * 3);
  qkplat::FillSine(f, frames.data(), 3, 1000, 7);
  qkplat::FillSilence(f, frames.data(), 3);
  return 0;
}

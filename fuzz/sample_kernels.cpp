// The processor forms of the sample kernels against their plain forms on any bytes: a conversion
// pair under any gain (out of place and in place), a channel-mapping kernel over any strides, the
// channel-map front end, and a peak scan of any channel count and clip run. Every form must give
// the plain form's bytes. Samples that are not a number are compared only where the forms promise
// the plain result for them (not in the hand-written 16-bit/float and double/single kernels, nor
// for singles into 32-bit words at gain 1.0); the hand-written kernels take no gain that is not
// a number either.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/formats/qkaudiocopy.h"
#include "audio/formats/qkchannelcopy.h"
#include "audio/formats/qkpeaks.h"
#include "base/qkcpu.h"
#include "fuzz_input.h"

namespace {

constexpr int kTypes[11] = {16, 49, 17, 64, 18, 65, 48, 19, 66, 32, 33};
constexpr int kChannelTypes[13] = {16, 49, 17, 64, 18, 65, 48, 19, 66, 32, 33, 128, 129};
constexpr int kPeakTypes[8] = {16, 49, 17, 18, 48, 19, 32, 33};

int Bytes(int t) {
  switch (t) {
    case 16: case 49: return 1;
    case 17: case 64: return 2;
    case 18: case 65: return 3;
    case 33: return 8;
    default: return 4;
  }
}

// 0: plain kernels only; 1: SSE2; 2: up to SSE4.2 without AVX; 3: everything.
void SetLevel(int level) {
  QkAllowCPUSupport(0xFFFFFFFFu);
  if (level == 0) QkOnlyAllowCPUSupport(0);
  if (level == 1) QkOnlyAllowCPUSupport(QKCPU_MMX | QKCPU_SSE | QKCPU_SSE2);
  if (level == 2) QkOnlyAllowCPUSupport(QKCPU_INSTRUCTION_SETS & ~QKCPU_AVX);
}

bool HasNaN(int type, const uint8_t* p, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (type == 32) {
      float f;
      std::memcpy(&f, p + i * 4, 4);
      if (std::isnan(f)) return true;
    } else if (type == 33) {
      double d;
      std::memcpy(&d, p + i * 8, 8);
      if (std::isnan(d)) return true;
    }
  }
  return false;
}

void Check(bool same) {
  if (!same) abort();
}

void Conversion(qkfuzz::Input& in, int level) {
  const int dt = kTypes[in.Byte() % 11], st = kTypes[in.Byte() % 11];
  const uint32_t gainBits = in.U32();
  float gain;
  std::memcpy(&gain, &gainBits, 4);
  if (in.Byte() & 1) gain = 1.0f;
  const std::vector<uint8_t> src = in.Rest();
  const LONG n = LONG(src.size() / size_t(Bytes(st)));
  SetLevel(0);
  const QkAudioCopyFn plain = QkAudio_GetCopyFunction2(QKSAMPLETYPE(dt), QKSAMPLETYPE(st));
  SetLevel(level);
  const QkAudioCopyFn fn = QkAudio_GetCopyFunction2(QKSAMPLETYPE(dt), QKSAMPLETYPE(st));
  SetLevel(3);
  if (!plain || !fn) {
    Check(!plain && !fn);
    return;
  }
  const bool hand = (dt == 17 && st == 32) || (dt == 32 && st == 17) || (dt == 32 && st == 33) ||
                    (dt == 33 && st == 32) || (dt == 18 && st == 32);
  const bool wordFromSingle = st == 32 && static_cast<double>(gain) == 1.0 && (dt == 19 || dt == 66 || dt == 48);
  if ((hand || wordFromSingle || std::isnan(gain)) && HasNaN(st, src.data(), size_t(n))) return;
  if (hand && std::isnan(gain)) return;
  const size_t db = size_t(Bytes(dt)), sb = size_t(Bytes(st));
  std::vector<uint8_t> a(size_t(n) * db + 16, 0xA5), b = a;
  plain(a.data() + 8, src.data(), n, gain);
  fn(b.data() + 8, src.data(), n, gain);
  Check(a == b);
  // In place: the destination is the source buffer itself.
  std::vector<uint8_t> c(size_t(n) * std::max(db, sb) + 8, 0x5A);
  if (n > 0) std::memcpy(c.data(), src.data(), size_t(n) * sb);
  fn(c.data(), c.data(), n, gain);
  Check(std::memcmp(c.data(), a.data() + 8, size_t(n) * db) == 0);
}

void Channels(qkfuzz::Input& in, int level, bool frontEnd) {
  const int dt = kChannelTypes[in.Byte() % 13], st = kChannelTypes[in.Byte() % 13];
  const DWORD dstChannels = 1 + in.Byte() % 9, srcChannels = 1 + in.Byte() % 9;
  int map[9];
  for (DWORD i = 0; i < srcChannels; ++i) map[i] = int(in.Byte() % 12) - 2;
  const std::vector<uint8_t> src = in.Rest();
  const size_t db = (dt >= 128 ? 4 : size_t(Bytes(dt))), sb = (st >= 128 ? 4 : size_t(Bytes(st)));
  const DWORD frames = DWORD(src.size() / (sb * srcChannels));
  // A single that is not a number gives no defined word: the forms differ there, as for the
  // conversion kernels.
  if (st == 32 && (dt == 19 || dt == 66 || dt == 48) && HasNaN(st, src.data(), size_t(frames) * srcChannels))
    return;
  SetLevel(0);
  const QkAudioCopyChannelsFn plain = QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE(dt), QKSAMPLETYPE(st));
  SetLevel(level);
  const QkAudioCopyChannelsFn fn = QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE(dt), QKSAMPLETYPE(st));
  SetLevel(3);
  if (!plain || !fn) {
    Check(!plain && !fn);
    return;
  }
  std::vector<uint8_t> a(size_t(frames) * dstChannels * db + 8, 0x3C), b = a;
  if (!frontEnd) {
    const DWORD s = DWORD(map[0] + 2) % srcChannels, d = DWORD(map[srcChannels - 1] + 2) % dstChannels;
    plain(a.data(), dstChannels, d, src.data(), srcChannels, s, LONG(frames));
    fn(b.data(), dstChannels, d, src.data(), srcChannels, s, LONG(frames));
    Check(a == b);
    return;
  }
  for (DWORD i = 0; i < srcChannels; ++i)
    if (map[i] >= 0 && DWORD(map[i]) < dstChannels)
      plain(a.data(), dstChannels, DWORD(map[i]), src.data(), srcChannels, i, LONG(frames));
  WAVEFORMATEX df{}, sf{};
  df.wFormatTag = sf.wFormatTag = 0;
  auto describe = [](WAVEFORMATEX& w, int t, DWORD channels) {
    if (t >= 128) {
      QkAudio_InitWfxFlex(&w, WAVE_FORMAT_QK_PCM_INT32, 48000, t == 128 ? 16 : 24, WORD(channels), 0, sizeof w);
      w.nBlockAlign = WORD(4 * channels);
    } else {
      QkAudio_InitWfx(&w, 48000, QKSAMPLETYPE(t), WORD(channels));
    }
  };
  describe(df, dt, dstChannels);
  describe(sf, st, srcChannels);
  SetLevel(level);
  const HRESULT hr = QkAudio_CopyChannels(&df, b.data(), &sf, src.data(), frames, map);
  SetLevel(3);
  Check(hr == S_OK && a == b);
}

void Peaks(qkfuzz::Input& in, int level) {
  const int type = kPeakTypes[in.Byte() % 8];
  const LONG channels = 1 + in.Byte() % 12;
  const LONG clipRun = LONG(in.Byte() % 8) - 1;
  const std::vector<uint8_t> src = in.Rest();
  const LONG frames = LONG(src.size() / (size_t(Bytes(type)) * size_t(channels)));
  WAVEFORMATEX f;
  QkAudio_InitWfx(&f, 48000, QKSAMPLETYPE(type), 1);
  SetLevel(0);
  const QkAudioFindPeaksFn plain = QkAudio_GetFindPeaksFunction(&f);
  SetLevel(level);
  const QkAudioFindPeaksFn fn = QkAudio_GetFindPeaksFunction(&f);
  SetLevel(3);
  std::vector<tQKAUDIO_FINDPEAK> a(size_t(channels), {-1.0f, -7, 9}), b = a;
  plain(channels, clipRun, src.data(), frames, a.data());
  fn(channels, clipRun, src.data(), frames, b.data());
  Check(std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  qkfuzz::Input in(data, size);
  const uint8_t what = in.Byte();
  const int level = 1 + what / 4 % 3;
  switch (what % 4) {
    case 0: Conversion(in, level); break;
    case 1: Channels(in, level, false); break;
    case 2: Channels(in, level, true); break;
    default: Peaks(in, level); break;
  }
  return 0;
}

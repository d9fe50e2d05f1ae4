// Every kernel that picks a vector form at run time, run at each level this processor has (plain,
// SSE2, SSE4.1, AVX2 and AVX-512, chosen through the allowed mask) against its plain form, byte
// for byte: sample conversions, channel copies and maps, peaks, mixes and their channel maps, the
// static gain and pan, RMS and pre-RMS, both converters' windowed sinc, the FFTs, and the image
// and YUV rows. Every output lies between guard bytes, at offsets that vary from case to case, over
// lengths 1 to 67 and those where the kernels change their step; in place where a kernel allows it. The inputs mix ordinary samples
// with ties, denormals, NaNs, infinities and full-scale values (NaN payloads are not compared).
// The mixes, the gain and pan, the peaks, the RMS and the sinc take the four rounding modes in turn; the
// conversion family and the rows are defined under the default mode (the 16-bit <-> float block
// routines switch to it themselves, roundings into integers are to nearest, the 8-bit-to-float
// table is built once) and run under it. Levels the processor lacks are skipped.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audio/dsp/qkiir.h"
#include "audio/dsp/qkperf.h"
#include "audio/dsp/qkresample.h"
#include "audio/dsp/qkresample2.h"
#include "audio/dsp/qkresample_kernels.h"
#include "audio/formats/qkaudiocopy.h"
#include "audio/formats/qkaudiomix.h"
#include "audio/formats/qkaudiorms.h"
#include "audio/formats/qkchannelcopy.h"
#include "audio/formats/qkpeaks.h"
#include "audio/formats/test_support.h"
#include "base/qkcpu.h"
#include "build_kind.h"
#include "image/composite/qkcompositerows.h"
#include "image/composite/qkdibscalerows.h"
#include "image/core/bitmap/qkdibrows.h"
#include "image/core/exchange/qkxchg.h"
#include "image/filters/qkfilterrows.h"
#include "image/yuv/qkyuv420.h"
#include "image/yuv/qkyuvmatrix.h"
#include "image/yuv/qkyuvpacked422.h"

namespace {

// ---- levels ---------------------------------------------------------------------------------------

constexpr DWORD kVlSse = QKCPU_MMX | QKCPU_SSE | QKCPU_SSE2 | QKCPU_SSE3 | QKCPU_SSSE3 | QKCPU_SSE41 | QKCPU_SSE42;

struct VlLevel {
  const char* name;
  DWORD sets;   // the instruction-set bits of the allowed mask
  bool avx512;  // QKCPU_AVX512 allowed
  int vector;   // what qkcpu::VectorLevel() reads under it
};
constexpr VlLevel kVlLevels[] = {{"plain", 0, false, 0},
                                 {"SSE2", QKCPU_MMX | QKCPU_SSE | QKCPU_SSE2, false, 1},
                                 {"SSE4.1", kVlSse, false, 1},
                                 {"AVX2", kVlSse | QKCPU_AVX, false, 2},
                                 {"AVX-512", kVlSse | QKCPU_AVX, true, 3}};
constexpr int kVlCount = 5;

bool VlHas(int level) {
  switch (level) {
    case 2: return __builtin_cpu_supports("sse4.1");
    case 3: return __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2");
    case 4: return __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
    default: return true;
  }
}

// The allowed mask of a level and one of the four rounding modes, for the scope of one run.
class VlScope {
 public:
  VlScope(int level, size_t mode) : csr_(_mm_getcsr()) {
    QkAllowCPUSupport(0xFFFFFFFFu);
    QkOnlyAllowCPUSupport(kVlLevels[level].sets);
    if (!kVlLevels[level].avx512) QkDisallowCPUSupport(QKCPU_AVX512);
    static const unsigned modes[4] = {_MM_ROUND_NEAREST, _MM_ROUND_DOWN, _MM_ROUND_UP, _MM_ROUND_TOWARD_ZERO};
    _mm_setcsr((csr_ & ~unsigned(_MM_ROUND_MASK)) | modes[mode % 4]);
  }
  ~VlScope() {
    _mm_setcsr(csr_);
    QkAllowCPUSupport(0xFFFFFFFFu);
  }
  VlScope(const VlScope&) = delete;
  VlScope& operator=(const VlScope&) = delete;

 private:
  unsigned csr_;
};

template <class T>
void VlPut(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// ---- guarded buffers ------------------------------------------------------------------------------

constexpr size_t kVlGuard = 64;
constexpr size_t kVlOffsets[16] = {0, 1, 2, 3, 4, 5, 8, 12, 16, 20, 24, 28, 32, 36, 44, 60};

// An offset from a 64-byte boundary, at random; a multiple of align.
size_t VlOffset(std::mt19937_64& rng, size_t align = 1) { return kVlOffsets[rng() % 16] / align * align; }

// NaN payloads are not fixed: every NaN of float type t among count samples at p becomes one.
void VlOneNaN(int t, uint8_t* p, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (t == QKSAMPLETYPE_F32) {
      float f;
      std::memcpy(&f, p + 4 * i, 4);
      if (f != f) VlPut<uint32_t>(p + 4 * i, 0x7FC00000u);
    } else if (t == QKSAMPLETYPE_F64) {
      double f;
      std::memcpy(&f, p + 8 * i, 8);
      if (f != f) VlPut<uint64_t>(p + 8 * i, 0x7FF8000000000000ull);
    }
  }
}

// bytes at an offset from a 64-byte boundary, between guard bytes; filled from init (or with zeros).
class VlBuffer {
 public:
  VlBuffer(size_t bytes, size_t offset, const std::vector<uint8_t>* init = nullptr)
      : raw_(bytes + offset + 2 * kVlGuard + 64, kGuard), bytes_(bytes) {
    const auto start = reinterpret_cast<uintptr_t>(raw_.data()) + kVlGuard;
    at_ = size_t((start + 63) / 64 * 64 - reinterpret_cast<uintptr_t>(raw_.data())) + offset;
    const size_t from = init ? std::min(init->size(), bytes) : 0;
    if (init) std::memcpy(data(), init->data(), from);
    std::memset(data() + from, 0, bytes - from);
  }
  uint8_t* data() { return raw_.data() + at_; }
  // Whether the guards are whole; then the bytes are appended to out, samples of a float type
  // (32, 33) with one NaN for all.
  bool Take(std::vector<uint8_t>& out, int type = 0) const {
    static const std::vector<uint8_t> guards(4 * kVlGuard, kGuard);
    const size_t after = at_ + bytes_;
    if (std::memcmp(raw_.data(), guards.data(), at_) || std::memcmp(raw_.data() + after, guards.data(), raw_.size() - after))
      return false;
    const size_t from = out.size();
    out.resize(from + bytes_);
    std::memcpy(out.data() + from, raw_.data() + at_, bytes_);
    if (qktest::IsFloat(type)) VlOneNaN(type, out.data() + from, bytes_ / size_t(qktest::Bytes(type)));
    return true;
  }

 private:
  static constexpr uint8_t kGuard = 0xA5;
  std::vector<uint8_t> raw_;
  size_t bytes_, at_ = 0;
};

// ---- the comparison -------------------------------------------------------------------------------

int g_vlReports = 0;

// Runs a case at every level the processor has under one of the four rounding modes, each run
// appending its outputs to the vector it is given (false: a guard was hit), and compares each
// level's outputs with the plain form's.
template <class Run>
void VlCompare(size_t mode, Run run, const std::string& what) {
  std::vector<uint8_t> want, got;
  for (int level = 0; level < kVlCount; ++level) {
    if (!VlHas(level)) continue;
    std::vector<uint8_t>& out = level ? got : want;
    out.clear();
    bool whole;
    {
      VlScope scope(level, mode);
      EXPECT_EQ(qkcpu::VectorLevel(), kVlLevels[level].vector) << kVlLevels[level].name;
      whole = run(out);
    }
    if (g_vlReports >= 20) continue;
    const char* const modes[4] = {"nearest", "down", "up", "toward zero"};
    if (!whole) {
      ++g_vlReports;
      ADD_FAILURE() << what << " (" << modes[mode % 4] << "): a guard byte changed at " << kVlLevels[level].name;
    } else if (level && got != want) {
      ++g_vlReports;
      size_t at = 0;
      while (at < std::min(got.size(), want.size()) && got[at] == want[at]) ++at;
      auto around = [at](const std::vector<uint8_t>& v) {
        const size_t from = std::min(at & ~size_t{7}, v.size());
        return qktest::Hex(v.data() + from, int(std::min<size_t>(16, v.size() - from)));
      };
      ADD_FAILURE() << what << " (" << modes[mode % 4] << "): " << kVlLevels[level].name
                    << " differs from plain at output byte " << at << " of " << want.size() << ": " << around(got)
                    << " against " << around(want);
    }
  }
}

// ---- inputs ---------------------------------------------------------------------------------------

// A double in [lo, hi), at random.
double VlUniform(std::mt19937_64& rng, double lo, double hi) { return lo + (hi - lo) * double(rng() >> 11) * 0x1p-53; }

// 1 to 67, and the lengths around the kernels' wider steps; every other one of them, odd or even
// by half (for families of many pairs, whose neighbours take the other half).
std::vector<LONG> VlLengths(int half = -1) {
  std::vector<LONG> n;
  for (LONG i = 1; i <= 67; ++i) n.push_back(i);
  for (LONG i : {95, 96, 97, 127, 128, 129, 255, 256, 257, 1024, 1025}) n.push_back(i);
  if (half >= 0) n.erase(std::remove_if(n.begin(), n.end(), [half](LONG i) { return i % 2 != half % 2; }), n.end());
  return n;
}

// One sample of type t: integers at random with their extremes often; floats from the unit range,
// ties of 8- to 32-bit steps, zeros, infinities and NaNs (quiet, signalling, with payloads; both
// left out without specials), denormals, large values and values at full scale.
void VlSample(int t, uint8_t* p, std::mt19937_64& rng, bool specials = true) {
  const uint64_t r = rng();
  if (!qktest::IsFloat(t)) {
    // The 0xFE03 types (128, 129) hold 16 and 24-bit values in 32-bit words, as type 48 does.
    const bool wide = t == QKSAMPLETYPE_S24IN32 || t >= 128;
    const int bits = t == 128 ? 16 : qktest::Bits(t);
    const int64_t full = int64_t{1} << (bits - 1);
    auto put = [&](int64_t v) { wide ? VlPut<int32_t>(p, int32_t(v)) : qktest::EncodeInt(t, p, v); };
    switch (r % 8) {
      case 0: put(-full); return;
      case 1: put(full - 1); return;
      case 2: put(int64_t(r >> 8) % 3 - 1); return;
      default:
        if (wide && (r & 8)) {
          put(int64_t((r >> 8) % uint64_t(2 * full)) - full);
        } else {
          const uint64_t w = rng();
          std::memcpy(p, &w, size_t(qktest::Bytes(t)));
        }
        return;
    }
  }
  const bool single = t == QKSAMPLETYPE_F32;
  const double sign = (r & 16) ? -1.0 : 1.0;
  switch ((r >> 8) % 16) {
    case 7: case 8: case 9: {  // ties of an integer step
      const int bits = 8 << ((r >> 20) % 4);
      const double step = std::ldexp(1.0, 1 - bits);
      const double k = std::floor(VlUniform(rng, -1.1, 1.1) / step);
      qktest::EncodeFloat(t, p, (k + 0.5) * step);
      return;
    }
    case 10: qktest::EncodeFloat(t, p, sign * 0.0); return;
    case 11: qktest::EncodeFloat(t, p, sign * (specials ? std::numeric_limits<double>::infinity() : 1e30)); return;
    case 12: {
      if (!specials) return qktest::EncodeFloat(t, p, sign * 1e-30);
      const uint64_t payload = (r >> 24) % 3;
      if (single)
        VlPut<uint32_t>(p, uint32_t((r & 16) << 27) | (payload == 0 ? 0x7FC00000u : payload == 1 ? 0x7F800001u : 0x7FC12345u));
      else
        VlPut<uint64_t>(p, ((r & 16) << 59) | (payload == 0   ? 0x7FF8000000000000ull
                                                : payload == 1 ? 0x7FF0000000000001ull
                                                               : 0x7FF8000012345678ull));
      return;
    }
    case 13: {  // denormals of either type, and doubles that become single denormals
      static const double d[] = {1e-40, 1.401298464324817e-45, 5e-324, 1e-310, 3e-39};
      qktest::EncodeFloat(t, p, sign * d[(r >> 24) % 5]);
      return;
    }
    case 14: {
      static const double big[] = {1e30, 3e9, 70000.0, 2147483648.0, 2.0, 1e300};
      qktest::EncodeFloat(t, p, sign * big[(r >> 24) % (specials ? 6 : 5)]);
      return;
    }
    case 15: {
      static const double edge[] = {1.0, 0.99999994, 1.0000001, 0.999999999, 32767.0 / 32768, 1.0 / 32768};
      qktest::EncodeFloat(t, p, sign * edge[(r >> 24) % 6]);
      return;
    }
    default: qktest::EncodeFloat(t, p, VlUniform(rng, -1.3, 1.3)); return;
  }
}

std::vector<uint8_t> VlSamples(int t, size_t count, std::mt19937_64& rng, bool specials = true) {
  std::vector<uint8_t> v(count * size_t(qktest::Bytes(t)));
  for (size_t i = 0; i < count; ++i) VlSample(t, v.data() + i * size_t(qktest::Bytes(t)), rng, specials);
  return v;
}

// Gains: unity, exact and inexact ones, zeros of both signs, a subnormal double, tiny and large.
constexpr double kVlGains[] = {1.0, 0.5,   -1.0,   0.0,     -0.0,   2.0,   1.0 / 3.0, 0.7071067811865476,
                               1e-320, 0x1p-20, 0x1p-15, 65536.0, -2.5, 3.0, 1e-10, 0.25};

WAVEFORMATEX VlFormat(int type, WORD channels) {
  WAVEFORMATEX w;
  QkAudio_InitWfx(&w, 48000, QKSAMPLETYPE(type), channels);
  return w;
}

std::string VlWhat(const char* kernel, int d, int s, LONG n) {
  return std::string(kernel) + " " + std::to_string(d) + "<-" + std::to_string(s) + ", length " + std::to_string(n);
}

std::string VlNumbers(const char* name, const double* v, size_t n) {
  std::string t = std::string(", ") + name;
  char b[32];
  for (size_t i = 0; i < n; ++i) t += (std::snprintf(b, sizeof b, " %g", v[i]), b);
  return t;
}

// Channel layouts: (destination channels, channel, source channels, channel).
constexpr DWORD kVlLayouts[][4] = {{1, 0, 1, 0}, {2, 1, 2, 0}, {2, 0, 1, 0}, {6, 5, 2, 1}, {3, 1, 8, 7}, {4, 2, 4, 2}};

// Channel maps: source channels, destination channels, the map.
struct VlMap {
  WORD src, dst;
  LONG map[6];
};
constexpr VlMap kVlMaps[] = {{2, 2, {1, 0}},  {1, 6, {3}},          {6, 2, {0, 1, -1, 5, 1, 0}},
                             {2, 2, {0, 1}},  {4, 6, {2, 3, 4, 5}}, {2, 3, {2, 0}},
                             {3, 2, {1, 0, 0}}};

constexpr int kVlChannelTypes[13] = {16, 49, 17, 64, 18, 65, 48, 19, 66, 32, 33, 128, 129};
constexpr int kVlMixTypes[8] = {16, 49, 17, 18, 48, 19, 32, 33};

}  // namespace

// ---- audio ----------------------------------------------------------------------------------------

// Each test reports its first twenty differences.
class VectorLevels : public ::testing::Test {
 protected:
  void SetUp() override { g_vlReports = 0; }
};

// The allowed mask reaches every level, AVX2 on a processor with AVX-512 included: each chooses
// kernels of its own.
TEST_F(VectorLevels, TheAllowedMaskSelectsEachLevel) {
  std::vector<std::vector<const void*>> chosen;
  for (int level = 0; level < kVlCount; ++level) {
    if (!VlHas(level)) continue;
    VlScope scope(level, 0);
    EXPECT_EQ(qkcpu::VectorLevel(), kVlLevels[level].vector) << kVlLevels[level].name;
    const std::vector<const void*> kernels = {
        reinterpret_cast<const void*>(QkAudio_GetCopyFunction2(QKSAMPLETYPE_S32, QKSAMPLETYPE_S16)),
        reinterpret_cast<const void*>(QkAudio_GetCopyFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE_F64)),
        reinterpret_cast<const void*>(QkAudio_GetMixFunction2(QKSAMPLETYPE_F64, QKSAMPLETYPE_F32))};
    for (const auto& other : chosen) EXPECT_NE(kernels, other) << kVlLevels[level].name;
    chosen.push_back(kernels);
  }
}

TEST_F(VectorLevels, SampleConversions) {
  const std::vector<LONG> lengths = VlLengths();
  const float gains[] = {1.0f, 0.5f, -1.0f, 0.70710677f, 0x1p-15f, 1e-40f, 0.0f, -0.0f, 65536.0f, 3.0f};
  std::mt19937_64 rng(1);
  for (int d : qktest::kTypes)
    for (int s : qktest::kTypes) {
      if (!qktest::HasKernel(d, s)) continue;
      for (LONG n : lengths) {
        const float gain = gains[rng() % std::size(gains)];
        const bool inPlace = rng() % 4 == 0;
        // What a NaN (or an infinity times a zero gain) becomes in an integer is not fixed.
        const std::vector<uint8_t> src = VlSamples(s, size_t(n), rng, qktest::IsFloat(d)), start = VlSamples(d, size_t(n), rng);
        const size_t db = size_t(qktest::Bytes(d)) * size_t(n), sb = size_t(qktest::Bytes(s)) * size_t(n);
        const size_t dof = VlOffset(rng), sof = VlOffset(rng);
        VlCompare(0, [&](std::vector<uint8_t>& out) {
          VlBuffer dst(inPlace ? std::max(db, sb) : db, dof, inPlace ? &src : &start), in(sb, sof, &src);
          const QkAudioCopyFn fn = QkAudio_GetCopyFunction2(QKSAMPLETYPE(d), QKSAMPLETYPE(s));
          fn(dst.data(), inPlace ? dst.data() : in.data(), n, gain);
          return dst.Take(out, d) && in.Take(out);
        }, VlWhat(inPlace ? "conversion in place" : "conversion", d, s, n) + ", gain " + std::to_string(gain));
      }
    }
}

TEST_F(VectorLevels, ChannelCopiesAndMaps) {
  std::mt19937_64 rng(2);
  int pair = 0;
  for (int d : kVlChannelTypes)
    for (int s : kVlChannelTypes) {
      if (!QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE(d), QKSAMPLETYPE(s))) continue;
      for (LONG n : VlLengths(++pair)) {
        const DWORD* l = kVlLayouts[rng() % std::size(kVlLayouts)];
        const std::vector<uint8_t> src = VlSamples(s, size_t(n) * l[2], rng, qktest::IsFloat(d));
        const std::vector<uint8_t> start = VlSamples(d, size_t(n) * l[0], rng);
        const size_t dof = VlOffset(rng), sof = VlOffset(rng);
        VlCompare(0, [&](std::vector<uint8_t>& out) {
          VlBuffer dst(start.size(), dof, &start), in(src.size(), sof, &src);
          const QkAudioCopyChannelsFn fn = QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE(d), QKSAMPLETYPE(s));
          fn(dst.data(), l[0], l[1], in.data(), l[2], l[3], n);
          return dst.Take(out, d) && in.Take(out);
        }, VlWhat("channel copy", d, s, n) + ", layout " + std::to_string((l - kVlLayouts[0]) / 4));
        // Whole buffers through a channel map (formats of the conversion family only).
        if (rng() % 3 || d >= 128 || s >= 128) continue;
        const VlMap& m = kVlMaps[rng() % std::size(kVlMaps)];
        const WAVEFORMATEX df = VlFormat(d, m.dst), sf = VlFormat(s, m.src);
        const std::vector<uint8_t> msrc = VlSamples(s, size_t(n) * m.src, rng, qktest::IsFloat(d));
        const std::vector<uint8_t> mstart = VlSamples(d, size_t(n) * m.dst, rng);
        VlCompare(0, [&](std::vector<uint8_t>& out) {
          VlBuffer dst(mstart.size(), sof, &mstart), in(msrc.size(), dof, &msrc);
          const int map[6] = {int(m.map[0]), int(m.map[1]), int(m.map[2]), int(m.map[3]), int(m.map[4]), int(m.map[5])};
          out.push_back(uint8_t(QkAudio_CopyChannels(&df, dst.data(), &sf, in.data(), DWORD(n), map)));
          return dst.Take(out, d) && in.Take(out);
        }, VlWhat("channel map copy", d, s, n) + ", map " + std::to_string(&m - kVlMaps));
      }
    }
}

TEST_F(VectorLevels, Peaks) {
  const std::vector<LONG> lengths = VlLengths();
  std::mt19937_64 rng(3);
  size_t k = 0;
  for (int t : {16, 49, 17, 18, 48, 19, 32, 33}) {
    std::vector<uint8_t> full(size_t(qktest::Bytes(t)));
    const int64_t top = int64_t{1} << (qktest::Bits(t) - 1);
    for (LONG n : lengths) {
      static const LONG counts[] = {1, 2, 3, 4, 5, 6, 8};
      const LONG channels = counts[rng() % std::size(counts)], clipRun = LONG(rng() % 4);
      std::vector<uint8_t> src = VlSamples(t, size_t(n) * size_t(channels), rng);
      // Runs of full-scale samples in one channel, which end its scan once clipRun long.
      for (size_t i = rng() % 7; i < size_t(n) * size_t(channels); i += 5 + rng() % 19) {
        if (qktest::IsFloat(t))
          qktest::EncodeFloat(t, full.data(), (rng() & 1) ? 1.0 : -1.0);
        else
          qktest::EncodeInt(t, full.data(), (rng() & 1) ? top - 1 : -top);
        for (size_t j = i, run = 1 + rng() % 3; run && j < size_t(n) * size_t(channels); --run, j += size_t(channels))
          std::memcpy(&src[j * full.size()], full.data(), full.size());
      }
      const WAVEFORMATEX f = VlFormat(t, WORD(channels));
      const size_t rof = VlOffset(rng, 4), sof = VlOffset(rng);
      VlCompare(++k, [&](std::vector<uint8_t>& out) {
        VlBuffer rec(sizeof(tQKAUDIO_FINDPEAK) * size_t(channels), rof), in(src.size(), sof, &src);
        QkAudio_GetFindPeaksFunction(&f)(channels, clipRun, in.data(), n, reinterpret_cast<tQKAUDIO_FINDPEAK*>(rec.data()));
        // The front end too, which takes a shorter way to the common scans.
        std::vector<tQKAUDIO_FINDPEAK> front(size_t(channels), tQKAUDIO_FINDPEAK{-1.0f, -1, -1});
        out.push_back(uint8_t(QkAudio_FindPeaks(&f, clipRun, in.data(), DWORD(n), front.data())));
        const auto* bytes = reinterpret_cast<const uint8_t*>(front.data());
        out.insert(out.end(), bytes, bytes + front.size() * sizeof(tQKAUDIO_FINDPEAK));
        return rec.Take(out) && in.Take(out);
      }, VlWhat("peaks", t, t, n) + ", " + std::to_string(channels) + " channels, clip run " + std::to_string(clipRun));
    }
  }
}

TEST_F(VectorLevels, MixesAndChannelMaps) {
  std::mt19937_64 rng(4);
  // A whole-buffer mix, and one channel into one channel with the first gain.
  auto mixes = [&rng](size_t mode, int d, int s, LONG n, const std::vector<double>& gains, bool inPlace) {
    const DWORD channels = DWORD(gains.size());
    const size_t count = size_t(n) * channels;
    const std::vector<uint8_t> src = VlSamples(s, count, rng), start = VlSamples(d, count, rng);
    size_t dof = VlOffset(rng), sof = VlOffset(rng);
    VlCompare(mode, [&](std::vector<uint8_t>& out) {
      VlBuffer dst(start.size(), dof, inPlace ? &src : &start), in(src.size(), sof, &src);
      const QkAudioMixFn fn = QkAudio_GetMixFunction2(QKSAMPLETYPE(d), QKSAMPLETYPE(s));
      fn(dst.data(), inPlace ? dst.data() : in.data(), LONG(count), channels, gains.data());
      return dst.Take(out, d) && in.Take(out);
    }, VlWhat(inPlace ? "mix in place" : "mix", d, s, n) + VlNumbers("gains", gains.data(), channels));
    const DWORD* l = kVlLayouts[rng() % std::size(kVlLayouts)];
    const std::vector<uint8_t> csrc = VlSamples(s, size_t(n) * l[2], rng), cstart = VlSamples(d, size_t(n) * l[0], rng);
    dof = VlOffset(rng);
    sof = VlOffset(rng);
    VlCompare(mode, [&](std::vector<uint8_t>& out) {
      VlBuffer dst(cstart.size(), dof, &cstart), in(csrc.size(), sof, &csrc);
      const QkAudioMixChannelsFn fn = QkAudio_GetMixChannelsFunction2(QKSAMPLETYPE(d), QKSAMPLETYPE(s));
      fn(dst.data(), l[0], l[1], in.data(), l[2], l[3], n, gains[0]);
      return dst.Take(out, d) && in.Take(out);
    }, VlWhat("channel mix", d, s, n) + VlNumbers("gain", gains.data(), 1));
  };
  auto gain = [&rng] { return kVlGains[rng() % std::size(kVlGains)]; };
  // The edges of the gains, in every rounding mode: subnormal doubles (whose products are not
  // zero) and zeros of either sign.
  const std::vector<double> edges[] = {{1e-320}, {-1e-320, 0.5}, {5e-324, -1e-300, 1e-320, 0x1p-1000}, {-0.0, 0.0}};
  size_t k = 0;
  int pair = 0;
  for (int d : kVlMixTypes)
    for (int s : kVlMixTypes) {
      for (const auto& e : edges)
        for (size_t mode = 0; mode < 4; ++mode) mixes(mode, d, s, 35, e, false);
      for (LONG n : VlLengths(++pair)) {
        // Gains: all unity, one for all channels, or one per channel.
        const unsigned kind = unsigned(rng() % 3);
        std::vector<double> gains(1 + rng() % 8, kind == 0 ? 1.0 : gain());
        if (kind == 2)
          for (double& g : gains) g = gain();
        mixes(++k, d, s, n, gains, d == s && rng() % 4 == 0);

        // Whole buffers through a channel map.
        if (rng() % 2) continue;
        const VlMap& m = kVlMaps[rng() % std::size(kVlMaps)];
        const WAVEFORMATEX df = VlFormat(d, m.dst), sf = VlFormat(s, m.src);
        std::vector<double> mg(m.src, gain());
        if (rng() % 2)
          for (double& x : mg) x = gain();
        const std::vector<uint8_t> msrc = VlSamples(s, size_t(n) * m.src, rng), mstart = VlSamples(d, size_t(n) * m.dst, rng);
        const size_t dof = VlOffset(rng), sof = VlOffset(rng);
        VlCompare(++k, [&](std::vector<uint8_t>& out) {
          VlBuffer dst(mstart.size(), dof, &mstart), in(msrc.size(), sof, &msrc);
          out.push_back(uint8_t(QkAudio_MixChannels(&df, dst.data(), &sf, in.data(), n, m.map, mg.data())));
          return dst.Take(out, d) && in.Take(out);
        }, VlWhat("channel map mix", d, s, n) + ", map " + std::to_string(&m - kVlMaps) + VlNumbers("gains", mg.data(), m.src));
      }
    }
}

TEST_F(VectorLevels, StaticGainAndPan) {
  std::mt19937_64 rng(5);
  // The gain (in place or not) or the pan, writing or adding.
  auto run = [&rng](size_t mode, LONG n, const char* kind, const float* gains, tQKENGINE_PAN2STEREO m, int add) {
    const bool pan = kind[0] == 'p', inPlace = kind[0] == 'i';
    const std::vector<uint8_t> src = VlSamples(32, size_t(n) * 2, rng), start = VlSamples(32, size_t(n) * 2, rng);
    float g[2] = {gains[0], gains[1]};
    const size_t dof = VlOffset(rng), sof = VlOffset(rng);
    const double shown[4] = {pan ? m.ll : g[0], pan ? m.rr : g[1], m.lr, m.rl};
    VlCompare(mode, [&](std::vector<uint8_t>& out) {
      VlBuffer dst(start.size(), dof, inPlace ? &src : &start), in(src.size(), sof, &src);
      void* s = inPlace ? dst.data() : in.data();
      if (pan)
        LowLevel_1To1_StaticPan_Float(dst.data(), s, n, &m, add);
      else
        LowLevel_1To1_StaticGain_Float(dst.data(), s, n, g, add);
      return dst.Take(out, 32) && in.Take(out);
    }, std::string(kind) + ", " + std::to_string(n) + " frames, add " + std::to_string(add) +
           VlNumbers(pan ? "matrix" : "gains", shown, pan ? 4 : 2));
  };
  const char* const kinds[3] = {"gain", "in place gain", "pan"};
  // Zero gains of either sign, in every rounding mode: each channel gets its own gain times its
  // sample, the pan without cross terms being the gain.
  const float zeros[][2] = {{-0.0f, 0.0f}, {0.0f, -0.0f}, {-0.0f, -0.0f}};
  for (const auto& z : zeros)
    for (size_t mode = 0; mode < 4; ++mode)
      for (int add : {0, 1})
        for (LONG n : {1, 7, 67, 2049})
          for (const char* kind : kinds) run(mode, n, kind, z, {z[0], z[1], -0.0f, 0.0f}, add);

  std::vector<LONG> lengths = VlLengths();
  // Where the wider forms change their step: past half the first-level cache, and past half the
  // second with the source.
  for (LONG n : {2047, 2049, 65537}) lengths.push_back(n);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float gains[][2] = {{1, 1}, {0.5f, 2}, {0.3f, 0.3f}, {1, -1}, {inf, 0}, {nan, 1}, {2, 2}, {1e-45f, -1e-40f}};
  const tQKENGINE_PAN2STEREO pans[] = {{1, 1, 0, 0},           {0.5f, 2, -0.0f, 0.0f}, {0, 0, 1, 1},
                                       {0.5f, 0.5f, 0.5f, 0.5f}, {0.7f, 0.6f, 0.2f, -0.1f}, {1, 1, 1e-45f, 0},
                                       {inf, 1, 0.5f, 0}};
  size_t k = 0;
  for (LONG n : lengths)
    for (const char* kind : kinds)
      run(++k, n, kind, gains[rng() % std::size(gains)], pans[rng() % std::size(pans)], int(rng() % 2));
}

// The second-generation converter's windowed sinc, float and double, one and two channels, at
// exact ratios (each phase's weights kept, and one with too many phases to keep: 9187 / 10000)
// and an inexact one (double takes its SSE2 kernel at both of the latter), in blocks shorter and
// longer than the vector forms read ahead, and a drain. With the order-11 anti-alias filter (two
// channels, ordinary samples: the plain filter keeps a NaN the vector forms flush), whose steps
// the AVX2 and AVX-512 sincs run between their outputs, also in blocks shorter than the filter's
// wavefront; and with the order-8 one, whose wavefront takes fewer vectors.
TEST_F(VectorLevels, SincConversions) {
  struct VlRate {
    double ratio;  // 0: by the rates
    int32_t sr, dr;
  };
  const VlRate rates[] = {{0, 44100, 48000}, {0, 8000, 48000}, {0, 96000, 44100}, {1.4142135623730951, 0, 0},
                          {0.9187, 0, 0}};
  std::mt19937_64 rng(9);
  size_t k = 0;
  for (uint32_t mode : {4u, 0x44u, 0x24u})
  for (int t : {32, 33})
    for (int ch : {1, 2})
      for (const VlRate& rate : rates) {
        if ((t == 32 && rate.ratio == 0.9187) || (mode != 4 && ch != 2)) continue;
        if (mode == 0x24 && (t != 32 || rate.ratio != 0)) continue;  // a smaller filter: float, common rates
        const uint32_t frames = 1300, room = frames * 6 + 64;
        const size_t bytes = size_t(qktest::Bytes(t)) * size_t(ch);
        const std::vector<uint8_t> src = VlSamples(t, size_t(frames) * size_t(ch), rng, mode == 4);
        const size_t align = size_t(qktest::Bytes(t)), sof = VlOffset(rng, align), dof = VlOffset(rng, align);
        VlCompare(++k, [&](std::vector<uint8_t>& out) {
          // Opened under round-to-nearest, run under the case's rounding mode: what the converter
          // makes once at the start must not stand in for what the plain form computes per call.
          const unsigned csr = _mm_getcsr();
          _mm_setcsr(csr & ~unsigned(_MM_ROUND_MASK));
          tQKRESAMPLE2INSTANCE* r = nullptr;
          const HRESULT opened = rate.ratio ? QkAudio_Resample2OpenEx(&r, uint32_t(t), ch, rate.ratio, mode)
                                            : QkAudio_Resample2Open(&r, uint32_t(t), ch, rate.sr, rate.dr, mode);
          _mm_setcsr(csr);
          if (opened != S_OK) return false;
          VlBuffer in(src.size(), sof, &src), dst(room * bytes, dof);
          uint32_t used = 0, made = 0;
          static const uint32_t filtered[] = {700, 3, 250, 1, 9, 330};
          for (int call = 0; call < 40 && made < room; ++call) {
            const uint32_t S = std::min<uint32_t>(mode == 4 ? (call % 2 ? 250 : 700) : filtered[call % 6], frames - used);
            uint32_t P = 0, C = 0;
            QkAudio_Resample2Process(r, dst.data() + made * bytes, room - made, &P, in.data() + used * bytes, S, &C);
            used += C;
            made += P;
            if (S == 0 && P == 0) break;
          }
          QkAudio_Resample2Close(r);
          return dst.Take(out, t) && in.Take(out, t);
        }, std::string("sinc mode ") + std::to_string(mode) + ", type " + std::to_string(t) + ", " + std::to_string(ch) + " channels, ratio " +
               std::to_string(rate.ratio ? rate.ratio : double(rate.dr) / rate.sr));
      }
}

// The first-generation converter's windowed sinc, float and double, one and two channels (and
// three, which stay plain), unfiltered and with the anti-alias filter, up and down: conversion calls
// in blocks shorter and longer than the vector forms read ahead, sinc calls of a few outputs for
// many source frames (a step of their own), and a drain. Two channels with a filter of two and of
// three sections run the filter inside the sums at the AVX-512 level: ahead of the window's
// refills when downsampling (in either form of those sums), behind the outputs when upsampling,
// and its last steps at the end.
// Samples around the filter's flush level (1e-34) have it flush some values and keep others.
TEST_F(VectorLevels, FirstGenerationSinc) {
  struct VlRate1 {
    int32_t sr, dr;
  };
  const VlRate1 rates[] = {{44100, 48000}, {8000, 48000}, {96000, 44100}, {48000, 44100}, {48000, 8000}};
  std::mt19937_64 rng(10);
  size_t k = 0;
  auto check = [&](int t, int ch, const VlRate1& rate, uint32_t mode, const std::vector<uint8_t>& src,
                   const char* what) {
    const int32_t frames = 1300, room = frames * 6 + 256;
    const size_t bytes = size_t(qktest::Bytes(t)) * size_t(ch);
    const size_t align = size_t(qktest::Bytes(t)), sof = VlOffset(rng, align), dof = VlOffset(rng, align);
    VlCompare(++k, [&](std::vector<uint8_t>& out) {
      tQKRESAMPLEINSTANCE* r = nullptr;
      if (QkAudio_ResampleOpen(&r, QKSAMPLETYPE(t), rate.sr, rate.dr, ch, mode) != S_OK) return false;
      VlBuffer in(src.size(), sof, &src), dst(size_t(room) * bytes, dof);
      int32_t used = 0, made = 0;
      for (int call = 0; used < frames; ++call) {
        const int32_t S = std::min<int32_t>(call % 3 == 1 ? 700 : 150, frames - used);
        int32_t n;
        if (call % 3 == 2)  // a few outputs for many source frames
          n = QkAudio_Resample_Sinc(QKSAMPLETYPE(t), ch, dst.data() + size_t(made) * bytes, 7,
                                    in.data() + size_t(used) * bytes, S, r);
        else
          n = QkAudio_ResampleEx(r, dst.data() + size_t(made) * bytes, in.data() + size_t(used) * bytes, S);
        used += S;
        made += std::max(n, 0);
      }
      made += std::max(QkAudio_ResampleEx(r, dst.data() + size_t(made) * bytes, nullptr, 0), 0);
      QkAudio_ResampleClose(r);
      return made > 0 && dst.Take(out, t) && in.Take(out, t);
    }, std::string("first-generation sinc ") + std::to_string(t) + ", " + std::to_string(ch) + " channels, " +
           std::to_string(rate.sr) + " -> " + std::to_string(rate.dr) + ", mode " + std::to_string(mode) + what);
  };
  for (int t : {32, 33})
    for (int ch : {1, 2, 3})
      for (const VlRate1& rate : rates)
        for (uint32_t mode : {3u, 0x23u, 0x33u}) {
          if (ch == 3 && (mode != 3 || rate.sr != 44100)) continue;
          if (mode == 0x33 && ch != 2) continue;
          // Down by six, where a group's frames spread wider than the window's reads take.
          if (rate.dr == 8000 && mode != 0x33) continue;
          // The filter's own vector forms are not those of the sinc: it takes ordinary samples.
          check(t, ch, rate, mode, VlSamples(t, size_t(1300) * size_t(ch), rng, mode == 3), "");
        }
  for (int t : {32, 33})
    for (const VlRate1& rate : {rates[0], rates[3]}) {
      std::vector<uint8_t> src(size_t(1300) * 2 * size_t(qktest::Bytes(t)));
      for (size_t i = 0; i < 2600; ++i)  // magnitudes 1e-35 .. 1e-32
        qktest::EncodeFloat(t, src.data() + i * size_t(qktest::Bytes(t)),
                            (rng() % 2 ? -1.0 : 1.0) * std::pow(10.0, VlUniform(rng, -35.0, -32.0)));
      check(t, 2, rate, 0x33u, src, ", near the flush level");
    }
  // Weights read from the table at each tap's distance (the reference the banks are checked
  // against): every output has weights of its own.
  for (int t : {32, 33})
    for (int ch : {1, 2}) {
      const std::vector<uint8_t> src = VlSamples(t, size_t(300) * size_t(ch), rng);
      VlCompare(++k, [&](std::vector<uint8_t>& out) {
        tQKRESAMPLEINSTANCE* r = nullptr;
        if (QkAudio_ResampleOpen(&r, QKSAMPLETYPE(t), 44100, 48000, ch, 3u) != S_OK) return false;
        VlBuffer in(src.size(), 0, &src), dst(size_t(400) * size_t(ch) * size_t(qktest::Bytes(t)), 0);
        const int32_t n = qkresample::SincDirect(r, dst.data(), 400, in.data(), 300, r->step);
        QkAudio_ResampleClose(r);
        return n > 250 && dst.Take(out, t) && in.Take(out, t);
      }, "first-generation sinc, direct weights, " + std::to_string(t) + ", " + std::to_string(ch) + " channels");
    }
  // Past the 65536th output, where the positions' anchor moves on: arithmetic alone, left to the
  // optimised build (66000 outputs a level take a second in a sanitized one).
  if (QkTestSanitizedBuild()) return;
  const int32_t frames = 12000;
  const std::vector<uint8_t> src = VlSamples(QKSAMPLETYPE_F64, size_t(frames), rng, false);
  VlCompare(++k, [&](std::vector<uint8_t>& out) {
    tQKRESAMPLEINSTANCE* r = nullptr;
    if (QkAudio_ResampleOpen(&r, QKSAMPLETYPE_F64, 8000, 44100, 1, 3u) != S_OK) return false;
    VlBuffer in(src.size(), 0, &src), dst(size_t(frames) * 6 * 8 + 1024, 0);
    int32_t made = 0;
    for (int32_t used = 0; used < frames; used += 4096)
      made += std::max(QkAudio_ResampleEx(r, dst.data() + size_t(made) * 8, in.data() + size_t(used) * 8,
                                          std::min(4096, frames - used)), 0);
    QkAudio_ResampleClose(r);
    return made > 65536 && dst.Take(out, QKSAMPLETYPE_F64);
  }, "first-generation sinc past the anchor's move");
}

// The stereo cascade of the converters' anti-alias filter, every level against plain: section
// counts that fill the vectors partly and wholly, a design with a dry part, float in place and
// double, in blocks around the length at which the wavefront forms take over and through their
// first and last steps, with the delay elements left at the end, and a block of the first channel
// alone between them. Infinities and NaNs are compared from the SSE2 level on: the general kernel
// keeps a NaN in its delay elements, the two-channel kernels flush it.
struct VlIir : CQkIIR {
  using CQkIIR::getBiquad;
};
struct VlDesign {
  QKIIR_TYPE type;
  QKIIR_DESIGN method;
  uint32_t order;
  double cutoff, q, gainDb;
};

TEST_F(VectorLevels, TwoChannelIirCascade) {
  const VlDesign designs[] = {{QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 3, 0.2, 0, 0},     // 2 sections
                              {QKIIR_LOWPASS, QKIIR_CHEBYSHEV, 6, 0.22, 0, 0},      // 3
                              {QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 10, 0.1, 0, 0},    // 5
                              {QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 11, 0.23, 0, 0},   // 6
                              {QKIIR_HIGHPASS, QKIIR_CHEBYSHEV, 15, 0.05, 0, 0},    // 8
                              {QKIIR_BANDPASS, QKIIR_BUTTERWORTH, 9, 0.1, 1, 6},    // 9, dry part
                              {QKIIR_BANDSTOP, QKIIR_CHEBYSHEV, 15, 0.2, 0.5, 0}};  // 15
  std::mt19937_64 rng(11);
  size_t k = 0;
  for (const VlDesign& d : designs)
    for (bool specials : {false, true}) {
      VlIir probe;
      ASSERT_EQ(probe.Design(d.type, d.method, d.order, d.cutoff, d.q, d.gainDb, 2, 0), S_OK);
      const uint32_t edge = 4 * probe.getNumBiquads();
      const uint32_t blocks[] = {1, 7, edge - 1, edge, 300, 2, edge + 1, 1000};
      uint32_t frames = 0;
      for (uint32_t b : blocks) frames += b;
      const std::vector<uint8_t> srcF = VlSamples(QKSAMPLETYPE_F32, 2 * size_t(frames), rng, specials);
      const std::vector<uint8_t> srcD = VlSamples(QKSAMPLETYPE_F64, 2 * size_t(frames), rng, specials);
      const size_t fof = VlOffset(rng, 4), dof = VlOffset(rng, 8);
      auto run = [&](std::vector<uint8_t>& out) {
        VlIir f, g;
        if (f.Design(d.type, d.method, d.order, d.cutoff, d.q, d.gainDb, 2, 0) != S_OK ||
            g.Design(d.type, d.method, d.order, d.cutoff, d.q, d.gainDb, 2, 0) != S_OK)
          return false;
        VlBuffer fl(srcF.size(), fof, &srcF), din(srcD.size(), dof, &srcD), dout(srcD.size(), dof);
        uint32_t at = 0, i = 0;
        for (uint32_t b : blocks) {
          float* p = reinterpret_cast<float*>(fl.data()) + 2 * size_t(at);
          // The first channel alone before a long block: delay elements that the one-channel
          // kernels leave unflushed (a NaN) reach the two-channel forms' first steps.
          f.ProcessFloat(p, p, b, i++ == 2 ? 1 : 0);
          g.ProcessDouble(reinterpret_cast<double*>(dout.data()) + 2 * size_t(at),
                          reinterpret_cast<const double*>(din.data()) + 2 * size_t(at), b, 3);
          at += b;
        }
        for (VlIir* h : {&f, &g})
          for (uint32_t s = 0; s < h->getNumBiquads(); ++s) {
            const tQKIIR_BIQUAD* q = h->getBiquad(s);
            const size_t from = out.size();
            out.resize(from + sizeof q->z1 + sizeof q->z2);
            std::memcpy(out.data() + from, q->z1, sizeof q->z1);
            std::memcpy(out.data() + from + sizeof q->z1, q->z2, sizeof q->z2);
          }
        return fl.Take(out, QKSAMPLETYPE_F32) && dout.Take(out, QKSAMPLETYPE_F64) && din.Take(out, QKSAMPLETYPE_F64);
      };
      const std::string what = "IIR order " + std::to_string(d.order) + ", type " + std::to_string(d.type);
      if (!specials) {
        VlCompare(++k, run, what);
        continue;
      }
      std::vector<uint8_t> want, got;
      const size_t mode = ++k;
      for (int level = 1; level < kVlCount; ++level) {
        if (!VlHas(level)) continue;
        std::vector<uint8_t>& out = level > 1 ? got : want;
        out.clear();
        VlScope scope(level, mode);
        ASSERT_TRUE(run(out)) << what << " at " << kVlLevels[level].name;
        if (level > 1) EXPECT_TRUE(got == want) << what << " with specials: " << kVlLevels[level].name << " differs from SSE2";
      }
    }
}

// The cascade one channel at a time (mono, channels 0 and 1 of three-channel frames, one channel of
// two under the mask), whose wavefront form must give the general kernel's bits, infinities and
// NaNs (which that kernel keeps in its delay elements) included, in the last block: float in place
// and double out of place, in blocks around the length at which the wavefront takes over, with the
// delay elements left at the end.
TEST_F(VectorLevels, OneChannelIirCascade) {
  const VlDesign designs[] = {{QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 3, 0.2, 0, 0},     // 2 sections
                              {QKIIR_LOWPASS, QKIIR_CHEBYSHEV, 6, 0.22, 0, 0},      // 3
                              {QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 10, 0.1, 0, 0},    // 5
                              {QKIIR_BANDPASS, QKIIR_BUTTERWORTH, 9, 0.1, 1, 6},    // 9, dry part
                              {QKIIR_BANDSTOP, QKIIR_CHEBYSHEV, 15, 0.2, 0.5, 0}};  // 15
  struct VlLayout {
    uint32_t channels, mask;
  };
  const VlLayout layouts[] = {{1, 0}, {3, 0}, {2, 2}};
  std::mt19937_64 rng(12);
  size_t k = 0;
  for (const VlDesign& d : designs)
    for (const VlLayout& lay : layouts) {
      VlIir probe;
      ASSERT_EQ(probe.Design(d.type, d.method, d.order, d.cutoff, d.q, d.gainDb, lay.channels, 0), S_OK);
      const uint32_t edge = 4 * probe.getNumBiquads();
      const uint32_t blocks[] = {1, 7, edge - 1, edge, 300, 2, edge + 1, 700};
      uint32_t frames = 0;
      for (uint32_t b : blocks) frames += b;
      // Ordinary samples, and in the last block an infinity and a NaN on each channel (a NaN stays).
      const size_t n = size_t(lay.channels) * frames, last = n - size_t(lay.channels) * 700;
      std::vector<uint8_t> srcF = VlSamples(QKSAMPLETYPE_F32, n, rng, false);
      std::vector<uint8_t> srcD = VlSamples(QKSAMPLETYPE_F64, n, rng, false);
      for (size_t i = 0; i < 2 * size_t(lay.channels); ++i) {
        const size_t at = last + size_t(lay.channels) * (100 + 300 * (i / lay.channels)) + i % lay.channels;
        reinterpret_cast<float*>(srcF.data())[at] = i < lay.channels ? -INFINITY : NAN;
        reinterpret_cast<double*>(srcD.data())[at] = i < lay.channels ? INFINITY : -NAN;
      }
      const size_t fof = VlOffset(rng, 4), dof = VlOffset(rng, 8);
      VlCompare(++k, [&](std::vector<uint8_t>& out) {
        VlIir f, g;
        if (f.Design(d.type, d.method, d.order, d.cutoff, d.q, d.gainDb, lay.channels, 0) != S_OK ||
            g.Design(d.type, d.method, d.order, d.cutoff, d.q, d.gainDb, lay.channels, 0) != S_OK)
          return false;
        VlBuffer fl(srcF.size(), fof, &srcF), din(srcD.size(), dof, &srcD), dout(srcD.size(), dof);
        uint32_t at = 0;
        for (uint32_t b : blocks) {
          float* p = reinterpret_cast<float*>(fl.data()) + lay.channels * size_t(at);
          f.ProcessFloat(p, p, b, lay.mask);
          g.ProcessDouble(reinterpret_cast<double*>(dout.data()) + lay.channels * size_t(at),
                          reinterpret_cast<const double*>(din.data()) + lay.channels * size_t(at), b, lay.mask);
          at += b;
        }
        for (VlIir* h : {&f, &g})  // the delay elements, NaNs made canonical
          for (uint32_t s = 0; s < h->getNumBiquads(); ++s) {
            const tQKIIR_BIQUAD* q = h->getBiquad(s);
            for (double z : {q->z1[0], q->z1[1], q->z2[0], q->z2[1]}) {
              if (z != z) z = std::numeric_limits<double>::quiet_NaN();
              const size_t from = out.size();
              out.resize(from + sizeof z);
              std::memcpy(out.data() + from, &z, sizeof z);
            }
          }
        return fl.Take(out, QKSAMPLETYPE_F32) && dout.Take(out, QKSAMPLETYPE_F64) && din.Take(out, QKSAMPLETYPE_F64);
      }, "IIR order " + std::to_string(d.order) + ", type " + std::to_string(d.type) + ", " +
             std::to_string(lay.channels) + " channels, mask " + std::to_string(lay.mask));
    }
}

TEST_F(VectorLevels, RmsAndPreRms) {
  std::vector<LONG> lengths = VlLengths();
  for (LONG n : {16383, 16384, 16385}) lengths.push_back(n);  // the float kernels' short blocks end here
  std::mt19937_64 rng(6);
  size_t k = 0;
  for (int t : {16, 49, 17, 18, 48, 19, 32, 33})
    for (LONG n : lengths) {
      static const LONG counts[] = {1, 2, 3, 4, 5, 6, 8, 12, 16, 24, 64, 65};
      const LONG channels = n > 1000 ? LONG(1 + rng() % 2) : counts[rng() % std::size(counts)];
      // Float blocks of ordinary samples (a NaN or an infinity decides a whole channel), now and
      // then scaled far down; and blocks of every kind of sample.
      std::vector<uint8_t> src = VlSamples(t, size_t(n) * size_t(channels), rng);
      const unsigned kind = unsigned(rng() % 4);
      if (qktest::IsFloat(t) && kind)
        for (size_t i = 0; i < size_t(n) * size_t(channels); ++i)
          qktest::EncodeFloat(t, &src[i * size_t(qktest::Bytes(t))], VlUniform(rng, -1.2, 1.2) *
                                                               (kind == 2 ? std::ldexp(1.0, -int(rng() % 140)) : 1.0));
      const WAVEFORMATEX f = VlFormat(t, WORD(channels));
      const size_t rof = VlOffset(rng, 4), sof = VlOffset(rng);
      VlCompare(++k, [&](std::vector<uint8_t>& out) {
        VlBuffer rms(4 * size_t(channels), rof), in(src.size(), sof, &src);
        QkAudio_GetCalcRMSFunction(&f)(channels, in.data(), n, reinterpret_cast<float*>(rms.data()));
        bool whole = rms.Take(out, 32);
        if (qktest::IsFloat(t))
          for (LONG squared : {0, 1}) {
            VlBuffer pre(4 * size_t(channels), rof);
            QkAudio_GetCalcPreRMSFunction(&f)(channels, in.data(), n, reinterpret_cast<float*>(pre.data()), squared);
            whole = pre.Take(out, 32) && whole;
          }
        return in.Take(out) && whole;
      }, VlWhat("RMS", t, t, n) + ", " + std::to_string(channels) + " channels");
    }
}

// The FFTs of complex floats (forward and inverse; out of place, in place, from and to arrays off
// the grid) and of real doubles (in place), orders 0 to 13: the first stage along its terms, the
// later ones along their runs, the radix-2 stage of odd orders, the real transform's split and
// the short lengths that the vector forms leave to the plain form. Now and then the data lie
// among the denormals.
TEST_F(VectorLevels, FFTs) {
  std::mt19937_64 rng(7);
  size_t k = 0;
  for (int order = 0; order <= 13; ++order)
    for (int flag : {QKPERF_FFT_NODIV_BY_ANY, QKPERF_FFT_DIV_BY_SQRTN}) {
      const size_t n = size_t(1) << order;
      const double scale = rng() % 3 == 0 ? std::ldexp(1.0, -int(120 + rng() % 30)) : 1.0;
      std::vector<uint8_t> complexIn(8 * n), realIn(8 * n);
      for (size_t i = 0; i < 2 * n; ++i) VlPut<float>(&complexIn[4 * i], float(VlUniform(rng, -1, 1) * scale));
      for (size_t i = 0; i < n; ++i) VlPut<double>(&realIn[8 * i], VlUniform(rng, -1, 1) * (scale == 1.0 ? 1.0 : 0x1p-1000));
      const size_t cof = VlOffset(rng, 4), dof = VlOffset(rng, 4), rof = VlOffset(rng, 8);
      VlCompare(++k, [&](std::vector<uint8_t>& out) {
        void* complexPlan = nullptr;
        void* realPlan = nullptr;
        bool whole = QkPerfsFFTInitAlloc_C_32fc(&complexPlan, order, flag, QkPerfAlgHintNone) == QKPERF_S_OK &&
                     QkPerfsFFTInitAlloc_R_64f(&realPlan, order, flag, QkPerfAlgHintNone) == QKPERF_S_OK;
        for (bool inverse : {false, true}) {
          const auto run = inverse ? QkPerfsFFTInv_CToC_32fc : QkPerfsFFTFwd_CToC_32fc;
          VlBuffer src(complexIn.size(), cof, &complexIn), dst(complexIn.size(), dof), same(complexIn.size(), cof, &complexIn);
          whole = run(src.data(), dst.data(), complexPlan, nullptr) == QKPERF_S_OK && whole;
          whole = run(same.data(), same.data(), complexPlan, nullptr) == QKPERF_S_OK && whole;
          whole = dst.Take(out, QKSAMPLETYPE_F32) && same.Take(out, QKSAMPLETYPE_F32) && src.Take(out) && whole;
          VlBuffer real(realIn.size(), rof, &realIn);
          auto* data = reinterpret_cast<double*>(real.data());
          whole = (inverse ? QkPerfsFFTInv_PermToR_64f_I(data, realPlan, nullptr)
                           : QkPerfsFFTFwd_RToPerm_64f_I(data, realPlan, nullptr)) == QKPERF_S_OK && whole;
          whole = real.Take(out, QKSAMPLETYPE_F64) && whole;
        }
        QkPerfsFFTFree_C_32fc(complexPlan);
        QkPerfsFFTFree_R_64f(realPlan);
        return whole;
      }, "FFTs of order " + std::to_string(order) + ", flag " + std::to_string(flag));
    }
}

// ---- image ----------------------------------------------------------------------------------------

TEST_F(VectorLevels, ImageRows) {
  using qk::dibrows::RowBody;
  const qk::dibrows::RowContext ctx = {nullptr, qk::xchg::ByteToFloatTable(), 0};
  struct Body {
    const char* name;
    RowBody fn;
    int in, out;
  };
  const Body bodies[] = {{"float to BGRA", qk::dibrows::FloatToBgra8, 16, 4},
                         {"BGRA to float", qk::dibrows::Bgra8ToFloat, 4, 16},
                         {"BGR to BGRA", qk::dibrows::Rgb24ToBgra8, 3, 4},
                         {"BGRA to BGR", qk::dibrows::Bgra8ToRgb24, 4, 3}};
  std::mt19937_64 rng(7);
  for (const Body& b : bodies)
    for (LONG w : VlLengths()) {
      std::vector<uint8_t> src(size_t(w) * size_t(b.in));
      if (b.in == 16) {
        // Channels in and beyond 0..1, ties of the 8-bit steps, and the specials of the samples.
        for (size_t i = 0; i < src.size(); i += 4) {
          if (rng() % 4 == 0)
            VlSample(32, &src[i], rng);
          else
            qktest::EncodeFloat(32, &src[i], (rng() % 2) ? (double(rng() % 256) + 0.5) / 255.0
                                                          : VlUniform(rng, -0.2, 1.2));
        }
      } else {
        for (uint8_t& v : src) v = uint8_t(rng());
      }
      const size_t dof = VlOffset(rng), sof = VlOffset(rng);
      const int row = int(rng() % 4);
      VlCompare(0, [&](std::vector<uint8_t>& out) {
        VlBuffer dst(size_t(w) * size_t(b.out), dof), in(src.size(), sof, &src);
        b.fn(in.data(), dst.data(), int(w), row, ctx);
        return dst.Take(out, b.out == 16 ? 32 : 0) && in.Take(out);
      }, std::string(b.name) + ", width " + std::to_string(w));
    }
}

TEST_F(VectorLevels, YuvRows) {
  std::mt19937_64 rng(8);
  constexpr size_t kPlane = 80 * 16;
  std::vector<uint8_t> planes(3 * kPlane);
  for (uint8_t& v : planes) v = uint8_t(rng());
  // The 4:2:0 rows, chosen once per process: the SSE2 ones where SSE2 is allowed.
  const qk::YUV420Rows* rows[2] = {&qk::YUV420PlainRows(), &qk::YUV420Sse2Rows()};
  for (int f = 0; f < 5; ++f)
    for (int w = 1 + (f == 4); w <= 67; w += 1 + (f == 4)) {
      // (The SSE2 quarter-size blend refuses odd sizes, which the plain one takes.)
      const int h = f == 4 ? 2 * int(1 + rng() % 4) : int(1 + rng() % 7), fieldOrder = int(rng() % 2) * 2;
      const bool bottomUp = rng() % 2;
      const uint8_t* y = planes.data() + VlOffset(rng);
      const uint8_t* u = planes.data() + kPlane + VlOffset(rng);
      const uint8_t* v = planes.data() + 2 * kPlane + VlOffset(rng);
      const INT_PTR pitch = 4 * w + 8;
      const size_t dof = VlOffset(rng, 4);
      VlCompare(0, [&](std::vector<uint8_t>& out) {
        const qk::YUV420Rows& r = *rows[QkGetCPUSupport(QKCPU_SSE2) ? 1 : 0];
        const qk::YUV420RowFn fn[5] = {r.full, r.halfHorz, r.halfBlend, r.quarterHorzHalfVert, r.quarterBlend};
        VlBuffer dst(size_t(pitch) * size_t(h), dof);
        BYTE* first = bottomUp ? dst.data() + size_t(pitch) * size_t(h - 1) : dst.data();
        out.push_back(uint8_t(fn[f](w, h, first, bottomUp ? -pitch : pitch, y, 72, u, 40, v, 40, fieldOrder,
                                    QkYUV_GetColorMatrixEx(515, w, h))));
        return dst.Take(out);
      }, "4:2:0 row function " + std::to_string(f) + ", " + std::to_string(w) + " x " + std::to_string(h));
    }
  // The packed 4:2:2 converters, whose loops follow the allowed mask.
  for (int w = 2; w <= 66; w += 2) {
    const int h = 3;
    const INT64 sign = (rng() % 2) ? -1 : 1;
    size_t of[4];
    for (size_t& o : of) o = VlOffset(rng);
    VlCompare(0, [&](std::vector<uint8_t>& out) {
      VlBuffer rgba(size_t(4 * w * h), of[0]), rgb(size_t(3 * w * h), of[1]), uyvy(size_t(2 * w * h), of[2]),
          uyvy24(size_t(2 * w * h), of[3]);
      auto first = [&](VlBuffer& b, int rowBytes) { return b.data() + (sign < 0 ? size_t(h - 1) * size_t(rowBytes) : 0); };
      out.push_back(uint8_t(QkUYVY2RGBA(first(rgba, 4 * w), planes.data(), sign * 4 * w, w, h, 2)));
      out.push_back(uint8_t(QkUYVY2RGB(first(rgb, 3 * w), planes.data() + 7, sign * 3 * w, w, h, 3)));
      out.push_back(uint8_t(QkRGBA2UYVY(first(uyvy, 2 * w), planes.data() + 1, 4 * w, sign * 2 * w, w, h, 1)));
      out.push_back(uint8_t(QkRGB2UYVY(first(uyvy24, 2 * w), planes.data() + 3, 3 * w, sign * 2 * w, w, h, 2)));
      return rgba.Take(out) && rgb.Take(out) && uyvy.Take(out) && uyvy24.Take(out);
    }, "packed 4:2:2 converters, width " + std::to_string(w));
  }
}

// The scalers' rows: area sums over footprints of one to eight whole-pixel pairs (weights up to
// 16384, sums added to what is there), halving, and the rounding of sums up to 2^29.
TEST_F(VectorLevels, ScaleRows) {
  namespace sr = qk::scale::rows;
  std::mt19937_64 rng(9);
  std::vector<uint8_t> src(4 * 600);
  for (uint8_t& v : src) v = uint8_t(rng() % 4 ? rng() : (rng() % 2) * 255);
  for (LONG n : VlLengths(1)) {
    const int pairs = 1 + int(rng() % 4) + (n == 33 ? 4 : 0), sof = int(VlOffset(rng, 4)), dof = int(VlOffset(rng, 4));
    std::vector<int32_t> first(static_cast<size_t>(n));
    std::vector<uint32_t> weights(size_t(n) * size_t(pairs)), acc(size_t(n) * 4), sums(size_t(n) * 4);
    for (int32_t& f : first) f = int32_t(rng() % (600 - 2 * size_t(pairs)));
    for (uint32_t& w : weights) w = uint32_t(rng() % 16385) | uint32_t(rng() % 16385) << 16;
    for (uint32_t& a : acc) a = uint32_t(rng() % (1u << 28));
    for (size_t i = 0; i < sums.size(); ++i) sums[i] = uint32_t(i % 3 ? rng() % (1u << 29) : rng() % 600000);
    const double inv = (rng() % 2) ? 1.0 / 65536 : 1.0 / double(1 + rng() % 40000);
    const std::vector<uint8_t> accBytes(reinterpret_cast<const uint8_t*>(acc.data()),
                                        reinterpret_cast<const uint8_t*>(acc.data() + acc.size()));
    VlCompare(0, [&](std::vector<uint8_t>& out) {
      VlBuffer a(accBytes.size(), dof, &accBytes), half(size_t(4 * n), dof), rounded(size_t(4 * n), sof);
      VlBuffer rows(8 * size_t(n) * 2, sof);
      std::memcpy(rows.data(), src.data(), std::min<size_t>(src.size(), 16 * size_t(n)));
      sr::AreaTaps()(src.data(), first.data(), weights.data(), pairs, int(n), reinterpret_cast<uint32_t*>(a.data()));
      sr::AreaHalve()(rows.data(), rows.data() + 8 * n, half.data(), int(n));
      sr::AreaRound()(sums.data(), rounded.data(), int(n), inv);
      return a.Take(out) && half.Take(out) && rounded.Take(out) && rows.Take(out);
    }, "area rows, " + std::to_string(n) + " pixels of " + std::to_string(pairs) + " pairs");
  }
}

// Bilinear pairs: columns that step by zero, one or more, the last one read alone (the right
// column equal to the left one) within groups and at their ends, fractions and row fractions at
// their extremes; each run also through the prepared forms where the level has them (one row, and
// two rows at two fractions; else the pairs again), its groups at any phase, and two long runs
// streamed to memory.
TEST_F(VectorLevels, BilinearRows) {
  namespace sr = qk::scale::rows;
  std::mt19937_64 rng(13);
  std::vector<uint8_t> rows(2 * 4 * 300);
  for (uint8_t& v : rows) v = uint8_t(rng() % 4 ? rng() : (rng() % 2) * 255);
  std::vector<LONG> lengths = VlLengths(0);
  lengths.push_back(2100);
  lengths.push_back(2102);
  for (LONG n : lengths) {
    if (n > 257 && n < 2048) continue;
    std::vector<int32_t> x0(static_cast<size_t>(n)), x1(static_cast<size_t>(n));
    std::vector<uint16_t> fx(static_cast<size_t>(n));
    int32_t at = int32_t(rng() % 8);
    // Half the rows read a lone column only at the row's end, as a scaler's rows do.
    const bool regular = rng() % 2;
    for (size_t i = 0; i < size_t(n); ++i) {
      at = std::min<int32_t>(at + int32_t(n > 2048 ? rng() % 8 == 0 : rng() % 3), 299);
      x0[i] = at;
      x1[i] = at < 299 && (regular || rng() % 16) ? at + 1 : at;
      fx[i] = uint16_t(rng() % 4 ? rng() % 16384 : (rng() % 2) * 16383);
    }
    const int fy = int(rng() % 3 ? rng() % 16384 : (rng() % 2) * 16383), phase = int(rng() % 8);
    const int fy2 = int(rng() % 16384);
    const size_t dof = VlOffset(rng, 4), dof2 = VlOffset(rng, 4);
    // The streamed runs' groups fall on 32-byte boundaries of the one-row and first two-row
    // destinations (the buffers start on 64-byte ones), so that they do go past the caches.
    const int lead = n > 2048 ? int((32 - dof % 32) % 32 / 4) : phase;
    VlCompare(0, [&](std::vector<uint8_t>& out) {
      VlBuffer dst(4 * size_t(n), dof), again(4 * size_t(n), dof), twoA(4 * size_t(n), dof), twoB(4 * size_t(n), dof2);
      const BYTE *r0 = rows.data(), *r1 = rows.data() + 4 * 300;
      sr::BilinearPairs()(r0, r1, x0.data(), x1.data(), fx.data(), fy, dst.data(), int(n));
      const sr::BilinearPrepareFn prepare = sr::BilinearPrepare();
      if (prepare) {
        std::vector<BYTE> prepared(sr::BilinearPreparedBytes(int(n)));
        prepare(x0.data(), x1.data(), fx.data(), int(n), lead, n > 2048, prepared.data());
        sr::BilinearPrepared()(prepared.data(), r0, r1, x0.data(), x1.data(), fx.data(), fy, again.data(), int(n));
        sr::BilinearPreparedTwo()(prepared.data(), r0, r1, x0.data(), x1.data(), fx.data(), fy, fy2, twoA.data(),
                                  twoB.data(), int(n));
      } else {
        sr::BilinearPairs()(r0, r1, x0.data(), x1.data(), fx.data(), fy, again.data(), int(n));
        sr::BilinearPairs()(r0, r1, x0.data(), x1.data(), fx.data(), fy, twoA.data(), int(n));
        sr::BilinearPairs()(r0, r1, x0.data(), x1.data(), fx.data(), fy2, twoB.data(), int(n));
      }
      return dst.Take(out) && again.Take(out) && twoA.Take(out) && twoB.Take(out);
    }, "bilinear pairs, " + std::to_string(n) + " pixels");
  }
}

// Bicubic rows: the vertical sums over four rows at the weights' extremes and between (negative
// sums included), and the horizontal pass over runs of neighbouring columns starting anywhere.
TEST_F(VectorLevels, CubicRows) {
  namespace sr = qk::scale::rows;
  std::mt19937_64 rng(14);
  std::vector<uint8_t> src(4 * 4 * 300);
  for (uint8_t& v : src) v = uint8_t(rng() % 4 ? rng() : (rng() % 2) * 255);
  std::vector<int16_t> sums(4 * 300);
  for (int16_t& v : sums) v = int16_t(rng() % 4 ? int(rng() % 330) - 40 : (rng() % 2) * 287 - 32);
  static const int32_t kWeights[3][4] = {{0, 16384, 0, 0}, {-1152, 9216, 9216, -1152}, {-315, 2885, 14287, -473}};
  for (LONG n : VlLengths(1)) {
    if (n > 257) continue;
    const int32_t* w = kWeights[rng() % 3];
    std::vector<int32_t> first(static_cast<size_t>(n));
    std::vector<uint32_t> w01(static_cast<size_t>(n)), w23(static_cast<size_t>(n));
    for (size_t i = 0; i < size_t(n); ++i) {
      const int32_t* k = kWeights[rng() % 3];
      first[i] = int32_t(rng() % 296);
      w01[i] = uint32_t(uint16_t(k[0])) | uint32_t(uint16_t(k[1])) << 16;
      w23[i] = uint32_t(uint16_t(k[2])) | uint32_t(uint16_t(k[3])) << 16;
    }
    const size_t dof = VlOffset(rng, 2);
    VlCompare(0, [&](std::vector<uint8_t>& out) {
      VlBuffer down(8 * size_t(n), dof), across(4 * size_t(n), dof);
      const BYTE* const rows[4] = {src.data(), src.data() + 1200, src.data() + 2400, src.data() + 3600};
      sr::CubicColumns()(rows, w, reinterpret_cast<int16_t*>(down.data()), int(n));
      sr::CubicRow()(sums.data(), first.data(), w01.data(), w23.data(), across.data(), int(n));
      return down.Take(out) && across.Take(out);
    }, "bicubic rows, " + std::to_string(n) + " pixels");
  }
}

// The filters' rows: the fixed 3 x 3 blur over three rows of bytes at their extremes and at random.
TEST_F(VectorLevels, FilterRows) {
  namespace fr = qk::filterrows;
  std::mt19937_64 rng(10);
  for (LONG n : VlLengths(0)) {
    std::vector<uint8_t> rows(3 * 4 * size_t(n));
    for (uint8_t& v : rows) v = uint8_t(rng() % 4 ? rng() : (rng() % 2) * 255);
    const size_t dof = VlOffset(rng), sof = VlOffset(rng);
    VlCompare(0, [&](std::vector<uint8_t>& out) {
      // The scratch sums are the vector forms' own: only their guards are compared.
      VlBuffer in(rows.size(), sof, &rows), blur(4 * size_t(n), dof), sums(8 * size_t(n), 0);
      const uint8_t* r = in.data();
      fr::Blur3x3Row()(r, r + 4 * n, r + 8 * n, blur.data(), int(n), reinterpret_cast<uint16_t*>(sums.data()));
      std::vector<uint8_t> scratch;
      return blur.Take(out) && in.Take(out) && sums.Take(scratch);
    }, "3 x 3 blur row, " + std::to_string(n) + " pixels");
  }
}

// The compositing rows: source-over at an opacity, over any bytes (colours above alpha included)
// and the opacities' extremes, and the sub-pixel path's bilinear samples.
TEST_F(VectorLevels, CompositeRows) {
  namespace cr = qk::composite::rows;
  std::mt19937_64 rng(11);
  for (LONG n : VlLengths(1)) {
    std::vector<uint8_t> src(4 * size_t(n)), dst(4 * size_t(n));
    for (uint8_t& v : src) v = uint8_t(rng() % 4 ? rng() : (rng() % 2) * 255);
    for (uint8_t& v : dst) v = uint8_t(rng() % 4 ? rng() : (rng() % 2) * 255);
    const int o8 = int(rng() % 3 ? rng() % 256 : (rng() % 2) * 255);
    const size_t dof = VlOffset(rng), sof = VlOffset(rng);
    VlCompare(0, [&](std::vector<uint8_t>& out) {
      VlBuffer d(dst.size(), dof, &dst), in(src.size(), sof, &src);
      cr::OverOpacity()(d.data(), in.data(), int(n), o8);
      return d.Take(out) && in.Take(out);
    }, "source-over at opacity " + std::to_string(o8) + ", " + std::to_string(n) + " pixels");
  }
  // The sub-pixel samples: columns that step by zero, one or more, the last one read alone within
  // groups and at their ends, fractions at their extremes.
  std::vector<uint8_t> rows(2 * 4 * 300);
  for (uint8_t& v : rows) v = uint8_t(rng() % 4 ? rng() : (rng() % 2) * 255);
  for (LONG n : VlLengths(0)) {
    if (n > 257) continue;
    std::vector<int32_t> c(static_cast<size_t>(n)), c2(static_cast<size_t>(n)), fx(static_cast<size_t>(n));
    int32_t at = int32_t(rng() % 8);
    for (size_t i = 0; i < size_t(n); ++i) {
      at = std::min<int32_t>(at + int32_t(rng() % 3), 299);
      c[i] = at;
      c2[i] = at < 299 && rng() % 16 ? at + 1 : at;
      fx[i] = int32_t(rng() % 4 ? rng() % 16384 : (rng() % 2) * 16383);
    }
    const int fy = int(rng() % 3 ? rng() % 16384 : (rng() % 2) * 16383);
    const size_t dof = VlOffset(rng);
    VlCompare(0, [&](std::vector<uint8_t>& out) {
      VlBuffer dst(4 * size_t(n), dof);
      cr::BilinearSamples()(rows.data(), rows.data() + 4 * 300, c.data(), c2.data(), fx.data(), fy, dst.data(), int(n));
      return dst.Take(out);
    }, "bilinear samples, " + std::to_string(n) + " pixels");
  }
}

// The Gaussian's two passes: rows (one to nine at once, around the vector forms' groups of four and eight)
// and strips of columns, under the coefficients of a radius of 3, and under dyadic ones whose
// outputs fall on ties and beyond both ends of a byte. Half the lines are dark after a bright
// start, so that the chains decay to the values flushed to zero.
TEST_F(VectorLevels, GaussianRows) {
  namespace fr = qk::filterrows;
  const fr::GaussCoef kinds[2] = {
      {{0.29513244303550806, 0.06831006380313584, 0.03132853645338245, -2.4266977568147743e-05},
       {0.22460845012505565, -0.02018324811980616, 0.012086045837743746, -0.001648779668968496},
       {-0.5295872751716258, 0.1745378584725472, -0.041033485477755066, 0.005586575477810576},
       0.6476528257435615, 0.3525203827080534},
      {{0.5, 0.25, -0.25, 0.125}, {0.25, 0.5, 0.125, -0.25}, {-0.5, 0.25, 0, 0.125}, 1.5, 0.75}};
  std::mt19937_64 rng(12);
  for (LONG n : VlLengths(1)) {
    const fr::GaussCoef& k = kinds[rng() % 2];
    const int rows = 1 + int(rng() % 9), pixels = 1 + int(rng() % fr::kGaussStrip);
    const bool dark = rng() % 2;
    std::vector<uint8_t> src(size_t(rows) * 4 * size_t(n)), mid(size_t(n) * 16 * size_t(pixels));
    for (size_t i = 0; i < src.size(); ++i) src[i] = dark && i % (4 * size_t(n)) >= 8 ? 0 : uint8_t(rng());
    for (size_t i = 0; i < mid.size(); i += 4) {
      const float f = dark && i >= 32 * size_t(pixels) ? 0.0f : float(VlUniform(rng, -40, 300));
      std::memcpy(&mid[i], &f, 4);
    }
    // In a quarter of the cases a few values far beyond a byte (past the integers' range once
    // filtered) and now and then a NaN, which stays in its own column and channel.
    if (rng() % 4 == 0)
      for (int j = 0; j < 3; ++j) {
        const float f = rng() % 4 ? (rng() % 2 ? 3e10f : -3e10f) : std::numeric_limits<float>::quiet_NaN();
        std::memcpy(&mid[4 * (rng() % (mid.size() / 4))], &f, 4);
      }
    // The intermediate of the rows in strips: rows are 16 x kGaussStrip bytes apart, strips 9 rows;
    // half the cases write it past the caches.
    const ptrdiff_t midRow = 16 * fr::kGaussStrip, strip = 9 * midRow;
    const bool stream = rng() % 2;
    const size_t strips = (size_t(n) + fr::kGaussStrip - 1) / fr::kGaussStrip;
    const size_t sof = VlOffset(rng, 4), dof = VlOffset(rng);
    VlCompare(0, [&](std::vector<uint8_t>& out) {
      VlBuffer in(src.size(), sof, &src), across(strips * size_t(strip), 0), down(size_t(n) * 4 * size_t(pixels), dof);
      VlBuffer column(mid.size(), 0, &mid);
      std::vector<double> scratch(std::max(fr::GaussRowsScratch(int(n)), fr::GaussColumnsScratch(int(n))));
      fr::GaussRows()(in.data(), 4 * n, rows, int(n), k, scratch.data(), across.data(), midRow, strip, stream);
      fr::GaussColumns()(column.data(), 16 * pixels, int(n), pixels, k, scratch.data(), down.data(), 4 * pixels);
      // Only the strips' written bytes count: the rest stays zero in every form.
      return across.Take(out) && down.Take(out) && in.Take(out) && column.Take(out);
    }, "Gaussian rows and columns, " + std::to_string(n) + " long, " + std::to_string(rows) + " rows, " +
                  std::to_string(pixels) + " columns");
  }
}

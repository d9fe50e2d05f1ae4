// The peak object: creation and build codes, the cache's sizing, the queries from the cache, the
// file and the samples (checked against min/max worked out directly from the samples), added
// samples and the kept partial block, cancelled builds, length, temporary files, renaming, and
// queries on several threads while samples are added.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "audio/dsp/qkaudiopeak.h"
#include "audio/dsp/qkaudiopeak_impl.h"
#include "base/qkneighbours.h"
#include "base/qkresult.h"
#include "base/qkstartup.h"
#include "platform/qkext.h"

namespace audiopeaktest {

namespace fs = std::filesystem;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Samples of frame f, channel c: a deterministic scramble over the 16-bit range.
int16_t Scramble(int64_t f, int c) {
  uint64_t x = uint64_t(f) * 0x9E3779B97F4A7C15ull + uint64_t(c) * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 32;
  return int16_t(x & 0xFFFF);
}

// A host's source: 16-bit samples from a function, named after a media file of the test's folder.
class FakeSource : public CQkAudioPeakStreamReader {
 public:
  FakeSource(int64_t length, WORD channels, std::string path, std::function<int16_t(int64_t, int)> sample = Scramble)
      : length_(length), sample_(std::move(sample)), path_(Wide(path)) {
    format_.wFormatTag = 1;
    format_.nChannels = channels;
    format_.nSamplesPerSec = 48000;
    format_.wBitsPerSample = 16;
    format_.nBlockAlign = WORD(2 * channels);
    format_.nAvgBytesPerSec = 48000 * format_.nBlockAlign;
  }
  HRESULT Open() override { return S_OK; }
  HRESULT Read(int64_t first, LONG, void* buffer, LONG capacity, DWORD* read) override {
    *read = 0;
    if (first < 0) return QK_E_FILEREAD;
    if (first >= length_) return S_OK;
    const int64_t n = std::min<int64_t>(capacity, length_ - first);
    auto* out = static_cast<int16_t*>(buffer);
    for (int64_t i = 0; i < n; ++i)
      for (int c = 0; c < format_.nChannels; ++c) out[i * format_.nChannels + c] = sample_(first + i, c);
    *read = DWORD(n);
    return S_OK;
  }
  HRESULT ReadConverted(int64_t, LONG, void*, LONG, DWORD* read, const WAVEFORMATEX*) override {
    *read = 0;
    return E_NOTIMPL;
  }
  HRESULT Close() override { return S_OK; }
  const WAVEFORMATEX* GetFormat() override { return &format_; }
  LONG GetStreamIndex() override { return -1; }
  int64_t GetLength() override { return length_; }
  HRESULT GetName(LPWSTR buffer, LONG size, LONG) override {
    LONG i = 0;
    for (; i + 1 < size && i < LONG(path_.size()); ++i) buffer[i] = path_[i];
    buffer[i] = 0;
    return S_OK;
  }
  HRESULT OnRename(LPCWSTR path) override {
    path_ = reinterpret_cast<const char16_t*>(path);
    return S_OK;
  }
  int16_t At(int64_t f, int c) const { return sample_(f, c); }
  std::vector<int16_t> Samples() const {
    std::vector<int16_t> v(size_t(length_) * format_.nChannels);
    for (int64_t f = 0; f < length_; ++f)
      for (int c = 0; c < format_.nChannels; ++c) v[size_t(f) * format_.nChannels + c] = sample_(f, c);
    return v;
  }

 private:
  WAVEFORMATEX format_{};
  int64_t length_;
  std::function<int16_t(int64_t, int)> sample_;
  std::u16string path_;
};

// (minimum, maximum) of channel c over frames [from, to) (from cut at 0).
std::pair<int16_t, int16_t> MinMax(const FakeSource& s, int64_t from, int64_t to, int c) {
  int16_t lo = 32767, hi = -32768;
  for (int64_t f = std::max<int64_t>(from, 0); f < to; ++f) {
    lo = std::min(lo, s.At(f, c));
    hi = std::max(hi, s.At(f, c));
  }
  return {lo, hi};
}

// Entry e of 16-bit entries of ch channels, channel c.
std::pair<int16_t, int16_t> Entry(const std::vector<int16_t>& v, int ch, size_t e, int c) {
  return {v[(e * ch + c) * 2], v[(e * ch + c) * 2 + 1]};
}

struct Releaser {
  void operator()(IQkAudioPeak* p) const {
    if (p) p->Release();
  }
};
using Peak = std::unique_ptr<IQkAudioPeak, Releaser>;

// Writes a 16-bit PCM WAVE file of the source's samples.
void WriteWav(const fs::path& path, const FakeSource& s) {
  const auto samples = s.Samples();
  const uint32_t channels = 2, data = uint32_t(samples.size() * 2);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(uint16_t(channels));
  u32(48000);
  u32(48000 * 2 * channels);
  u16(uint16_t(2 * channels));
  u16(16);
  out.write("data", 4);
  u32(data);
  out.write(reinterpret_cast<const char*>(samples.data()), data);
}

std::vector<uint8_t> Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct AudioPeak : ::testing::Test {
  fs::path dir;
  std::string media;
  fs::path peaks;
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::temp_directory_path() / ("qk_audiopeak_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    media = (dir / "take.wav").string();
    peaks = dir / "take.qkk";
    std::ofstream(media) << "media";  // the media file the fake sources name
    QkAudioPeak_InitThreadScratch();
  }
  void TearDown() override {
    QkAudioPeak_FreeAllThreadScratch();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::u16string Tmp() const { return Wide((dir / "tmp").string()); }
  // A file object over a fake source.
  Peak Create(FakeSource* source, LONG fileBlock, LONG cacheBlock, DWORD flags = 0, HRESULT expect = S_FALSE) {
    IQkAudioPeak* p = nullptr;
    const auto tmp = Tmp();
    EXPECT_EQ(QkAudioPeak_CreateInstance(&p, source, nullptr, tmp.c_str(), fileBlock, cacheBlock, flags), expect);
    return Peak(p);
  }
};

// ---- creation and build ------------------------------------------------------------------------

TEST_F(AudioPeak, CreateAndBuildCodesOverAWaveFile) {
  FakeSource s(1000, 2, media);
  WriteWav(media, s);
  const auto wmedia = Wide(media), tmp = Tmp();
  IQkAudioPeak* raw = nullptr;
  ASSERT_EQ(QkAudioPeak_CreateInstance(&raw, nullptr, wmedia.c_str(), tmp.c_str(), 256, -1, 0), S_FALSE);
  Peak a(raw);
  WCHAR name[MAX_PATH];
  ASSERT_EQ(a->GetFileName(name, MAX_PATH), S_OK);
  EXPECT_EQ(std::u16string(name), Wide(peaks.string()));
  ASSERT_EQ(a->Build(QKAUDIOPEAK_BUILD_16BIT, nullptr), S_OK);

  // 1000 frames in 4 records of 250 each; every record starts from the last sample of the one before.
  auto b = Bytes(peaks);
  ASSERT_EQ(b.size(), 64u + 4 * 8);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "QKPK");
  tQKPEAKFILEHEADER h;
  std::memcpy(&h, b.data(), 64);
  EXPECT_EQ(h.bitsPerValue, 16u);
  EXPECT_EQ(uint64_t(h.mediaFrames), 1000u);
  EXPECT_NE(h.mediaTimeUtc, 0u);
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < 2; ++c) {
      int16_t rec[2];
      std::memcpy(rec, b.data() + 64 + (k * 2 + c) * 4, 4);
      const auto m = MinMax(s, 250 * k - 1, 250 * k + 250, c);
      EXPECT_EQ(rec[0], m.first) << k << " " << c;
      EXPECT_EQ(rec[1], m.second) << k << " " << c;
    }

  // A second object finds the file valid (once the first, which holds it for writing, is gone);
  // asking for 8-bit values keeps the 16-bit file.
  a.reset();
  raw = nullptr;
  ASSERT_EQ(QkAudioPeak_CreateInstance(&raw, nullptr, wmedia.c_str(), tmp.c_str(), 256, -1, 0), S_OK);
  Peak second(raw);
  EXPECT_EQ(second->Build(0, nullptr), QK_S_PEAKSVALID);
  DWORD valueType = 0;
  second->GetInfo(nullptr, nullptr, &valueType, nullptr, nullptr);
  EXPECT_EQ(valueType, DWORD(QKSAMPLETYPE_S16));

  // An 8-bit file stays for a 16-bit request unless bit 29 asks to widen it.
  EXPECT_EQ(second->Build(LONG(QKAUDIOPEAK_BUILD_FORCE), nullptr), S_OK);
  second->GetInfo(nullptr, nullptr, &valueType, nullptr, nullptr);
  EXPECT_EQ(valueType, DWORD(QKSAMPLETYPE_S8));
  EXPECT_EQ(second->Build(QKAUDIOPEAK_BUILD_16BIT, nullptr), QK_S_PEAKSVALID);
  second->GetInfo(nullptr, nullptr, &valueType, nullptr, nullptr);
  EXPECT_EQ(valueType, DWORD(QKSAMPLETYPE_S8));
  EXPECT_EQ(second->Build(LONG(QKAUDIOPEAK_BUILD_16BIT | QKAUDIOPEAK_BUILD_WIDEN), nullptr), S_OK);
  second->GetInfo(nullptr, nullptr, &valueType, nullptr, nullptr);
  EXPECT_EQ(valueType, DWORD(QKSAMPLETYPE_S16));

  // Only IQkAudioPeak's own identifier is answered.
  void* itf = nullptr;
  EXPECT_EQ(second->QueryInterface(IID_IUnknown, &itf), E_NOINTERFACE);
  EXPECT_EQ(itf, nullptr);
  ASSERT_EQ(second->QueryInterface(IID_IQkAudioPeak, &itf), S_OK);
  EXPECT_EQ(static_cast<IQkAudioPeak*>(itf)->Release(), 1u);
  EXPECT_EQ(second->Reserved(), E_NOTIMPL);
  second.reset();

  // A touched media file makes the peak file stale.
  struct stat st;
  ASSERT_EQ(stat(media.c_str(), &st), 0);
  utimbuf times{st.st_atime, st.st_mtime - 3600};
  ASSERT_EQ(utime(media.c_str(), &times), 0);
  raw = nullptr;
  EXPECT_EQ(QkAudioPeak_CreateInstance(&raw, nullptr, wmedia.c_str(), tmp.c_str(), 256, -1, 0), S_FALSE);
  Peak(raw).reset();

  // A media file the library cannot read.
  const auto text = Wide((dir / "notes.txt").string());
  std::ofstream(dir / "notes.txt") << "not audio";
  raw = reinterpret_cast<IQkAudioPeak*>(1);
  EXPECT_EQ(QkAudioPeak_CreateInstance(&raw, nullptr, text.c_str(), tmp.c_str(), 256, -1, 0), QK_E_FILEOPEN);
  EXPECT_EQ(raw, nullptr);
}

// 1001 frames in 3 blocks of 400: the block length rounds up, so the last block ends a fraction of
// a frame after the last sample. Its record still holds that block's values, not zeros.
TEST_F(AudioPeak, LastBlockOfARoundedBlockLength) {
  FakeSource s(1001, 1, media, [](int64_t f, int) { return int16_t(f < 900 ? 10 : 20000 + f); });
  Peak p = Create(&s, 400, -1);
  ASSERT_EQ(p->Build(QKAUDIOPEAK_BUILD_16BIT, nullptr), S_OK);
  const auto b = Bytes(peaks);
  ASSERT_EQ(b.size(), 64u + 3 * 4);
  int16_t last[2];
  std::memcpy(last, b.data() + 64 + 2 * 4, 4);
  EXPECT_EQ(std::make_pair(last[0], last[1]), MinMax(s, 667, 1001, 0));
}

TEST_F(AudioPeak, CacheSizing) {
  FakeSource s(1000000, 1, media);
  struct Case {
    LONG request;
    DWORD block;  // 0: no cache
  } cases[] = {{32, 2048}, {100, 256}, {-1, 0}, {0x1000001, 2048}, {4096, 4096}};
  for (const auto& c : cases) {
    IQkAudioPeak* raw = nullptr;
    const auto tmp = Tmp();
    ASSERT_GE(QkAudioPeak_CreateInstance(&raw, &s, nullptr, tmp.c_str(), 256, c.request, 0), S_OK);
    Peak p(raw);
    ASSERT_GE(p->Build(0, nullptr), S_OK);
    DWORD block = 0, type = 0;
    p->GetInfo(nullptr, nullptr, nullptr, &block, &type);
    EXPECT_EQ(block, c.block) << c.request;
    EXPECT_EQ(type, c.block ? DWORD(QKSAMPLETYPE_S16) : 0u) << c.request;
    if (!c.block) continue;
    // The cache answers a query of one cache block per entry: its entries number length / block.
    const LONG entries = LONG(1000000 / c.block);
    std::vector<int16_t> out(size_t(entries) * 2);
    DWORD count = 0;
    ASSERT_EQ(p->GetMinMax(0, int64_t(entries) * c.block, out.data(), entries, &count), S_OK);
    EXPECT_EQ(count, DWORD(entries));
  }
  // More than 131,072 entries: no cache (memory-only data, default block 256).
  FakeSource huge(int64_t(0x20000) * 256 + 256, 1, media);
  WAVEFORMATEX wfx = *huge.GetFormat();
  IQkAudioPeak* raw = nullptr;
  ASSERT_EQ(QkAudioPeak_CreateMemoryInstance(&raw, &huge, &wfx, nullptr, 0, 0, 0), S_FALSE);
  Peak p(raw);
  EXPECT_EQ(p->Build(0, nullptr), S_OK);
  DWORD block = 1;
  p->GetInfo(nullptr, nullptr, nullptr, &block, nullptr);
  EXPECT_EQ(block, 0u);
  EXPECT_FALSE(p->IsValid());  // memory-only data count as present through their cache
}

// ---- queries -------------------------------------------------------------------------------------

TEST_F(AudioPeak, QueriesFromTheFileAndTheSamples) {
  FakeSource s(8192, 2, media);
  Peak p = Create(&s, 256, -1);
  ASSERT_EQ(p->Build(QKAUDIOPEAK_BUILD_16BIT, nullptr), S_OK);
  std::vector<int16_t> out(64 * 2 * 2);
  DWORD count = 99;
  EXPECT_EQ(p->GetMinMaxEx(0, 4096, QKSAMPLETYPE_S16, out.data(), 0, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(p->GetMinMaxEx(0, 4096, 18, out.data(), 4, &count), E_UNEXPECTED);

  // 1024 frames per entry from the file: entry i covers records 4i to 4i + 3.
  ASSERT_EQ(p->GetMinMax(0, 4096, out.data(), 4, &count), S_OK);
  ASSERT_EQ(count, 4u);
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 2; ++c) EXPECT_EQ(Entry(out, 2, i, c), MinMax(s, 1024 * i - 1, 1024 * i + 1024, c)) << i;

  // 125 frames per entry: from the samples, each block starting from the last sample of the one before.
  ASSERT_EQ(p->GetMinMax(0, 1000, out.data(), 8, &count), S_OK);
  ASSERT_EQ(count, 8u);
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 2; ++c) EXPECT_EQ(Entry(out, 2, i, c), MinMax(s, 125 * i - 1, 125 * i + 125, c)) << i;

  // 5 frames in 10 entries: one entry per frame.
  ASSERT_EQ(p->GetMinMax(100, 5, out.data(), 10, &count), S_OK);
  ASSERT_EQ(count, 5u);
  for (int i = 0; i < 5; ++i)
    for (int c = 0; c < 2; ++c) EXPECT_EQ(Entry(out, 2, i, c), std::make_pair(s.At(100 + i, c), s.At(100 + i, c)));

  // Past the file's end: fewer entries.
  ASSERT_EQ(p->GetMinMax(8192 - 1024, 4096, out.data(), 4, &count), S_OK);
  EXPECT_EQ(count, 1u);

  // Resampled: 256 frames per entry from frame 1000 start at frame 768, from the file (records on
  // the grid, the first with the sample before it) and from the samples.
  ASSERT_EQ(p->GetMinMaxResampled(1000, 256, QKSAMPLETYPE_S16, out.data(), 2, &count), S_OK);
  ASSERT_EQ(count, 2u);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(Entry(out, 2, 0, c), MinMax(s, 767, 1024, c));
    EXPECT_EQ(Entry(out, 2, 1, c), MinMax(s, 1023, 1280, c));
  }
  FakeSource s2(8192, 2, (dir / "other.wav").string());
  std::ofstream(dir / "other.wav") << "media";
  Peak fine = Create(&s2, 512, -1);
  ASSERT_EQ(fine->Build(QKAUDIOPEAK_BUILD_16BIT, nullptr), S_OK);
  ASSERT_EQ(fine->GetMinMaxResampled(1000, 256, QKSAMPLETYPE_S16, out.data(), 2, &count), S_OK);
  ASSERT_EQ(count, 2u);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(Entry(out, 2, 0, c), MinMax(s, 768, 1024, c));
    EXPECT_EQ(Entry(out, 2, 1, c), MinMax(s, 1023, 1280, c));
  }
  // One frame per entry: the samples as pairs.
  ASSERT_EQ(fine->GetMinMaxResampled(10, 1, QKSAMPLETYPE_F32, out.data(), 3, &count), S_OK);
  ASSERT_EQ(count, 3u);
  const auto* f = reinterpret_cast<const float*>(out.data());
  EXPECT_EQ(f[0], float(s.At(10, 0) / 32768.0));
  EXPECT_EQ(f[1], f[0]);
  EXPECT_EQ(f[10], float(s.At(12, 1) / 32768.0));
  EXPECT_EQ(f[11], f[10]);
  EXPECT_EQ(fine->GetMinMaxResampled(0, 0, QKSAMPLETYPE_S16, out.data(), 2, &count), E_INVALIDARG);
}

TEST_F(AudioPeak, EightBitFileValuesAsFloat) {
  FakeSource s(1024, 2, media, [](int64_t f, int) { return int16_t(f == 300 ? -32768 : f == 700 ? 32767 : 0); });
  Peak p = Create(&s, 256, -1);
  ASSERT_EQ(p->Build(0, nullptr), S_OK);
  float out[2 * 2 * 2];
  DWORD count = 0;
  ASSERT_EQ(p->GetMinMaxEx(0, 1024, QKSAMPLETYPE_F32, out, 2, &count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[4], 0.0f);
  EXPECT_EQ(out[5], 0.9921875f);
}

TEST_F(AudioPeak, CacheReducesTheEntriesItHolds) {
  FakeSource s(100 * 2048, 1, media);
  Peak p = Create(&s, 256, 2048);
  ASSERT_EQ(p->Build(QKAUDIOPEAK_BUILD_16BIT, nullptr), S_OK);
  // 50 cache blocks from block 90 in 20 entries: the 10 that exist become trunc(10 x 20 / 50) = 4.
  std::vector<int16_t> out(20 * 2);
  DWORD count = 0;
  ASSERT_EQ(p->GetMinMax(90 * 2048, 50 * 2048, out.data(), 20, &count), S_OK);
  ASSERT_EQ(count, 4u);
  const int groups[5] = {90, 93, 96, 98, 100};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Entry(out, 1, i, 0), MinMax(s, 2048 * groups[i] - 1, 2048 * groups[i + 1], 0)) << i;
  // Beyond the end of the cache: nothing.
  EXPECT_EQ(p->GetMinMax(101 * 2048, 4096, out.data(), 1, &count), E_FAIL);
}

TEST_F(AudioPeak, CacheFileAndSamplesAgreeWhereResolutionsMeet) {
  FakeSource s(64 * 2048, 2, media);
  Peak cached = Create(&s, 256, 2048);
  ASSERT_EQ(cached->Build(QKAUDIOPEAK_BUILD_16BIT, nullptr), S_OK);
  Peak file = Create(&s, 256, -1, QKAUDIOPEAK_READONLY | QKAUDIOPEAK_SHAREWRITE, S_OK);
  ASSERT_EQ(file->Build(QKAUDIOPEAK_BUILD_16BIT, nullptr), QK_S_PEAKSVALID);
  const auto data = s.Samples();
  WAVEFORMATEX wfx = *s.GetFormat();
  IQkAudioPeak* raw = nullptr;
  ASSERT_EQ(QkAudioPeak_CreateMemoryInstance(&raw, nullptr, &wfx, data.data(), 64 * 2048, -1, 0), S_FALSE);
  Peak samples(raw);
  DWORD block = 1;
  cached->GetInfo(nullptr, nullptr, nullptr, &block, nullptr);
  ASSERT_EQ(block, 2048u);

  std::vector<int16_t> out[3];
  IQkAudioPeak* objects[3] = {cached.get(), file.get(), samples.get()};
  for (int k = 0; k < 3; ++k) {
    out[k].resize(64 * 2 * 2);
    DWORD count = 0;
    ASSERT_EQ(objects[k]->GetMinMax(0, 64 * 2048, out[k].data(), 64, &count), S_OK) << k;
    ASSERT_EQ(count, 64u) << k;
  }
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(out[1], out[2]);
  EXPECT_EQ(Entry(out[2], 2, 5, 1), MinMax(s, 5 * 2048 - 1, 6 * 2048, 1));
  // On the grid: one cache block per entry from the cache and from the samples; one record per
  // entry from the file and from the samples.
  std::vector<int16_t> grid[2] = {std::vector<int16_t>(64 * 4), std::vector<int16_t>(64 * 4)};
  for (auto [perEntry, a, b] : {std::tuple{int64_t(2048), cached.get(), samples.get()},
                                std::tuple{int64_t(256), file.get(), samples.get()}}) {
    DWORD count = 0;
    ASSERT_EQ(a->GetMinMaxResampled(4096, perEntry, QKSAMPLETYPE_S16, grid[0].data(), 60, &count), S_OK);
    ASSERT_EQ(count, 60u) << perEntry;
    ASSERT_EQ(b->GetMinMaxResampled(4096, perEntry, QKSAMPLETYPE_S16, grid[1].data(), 60, &count), S_OK);
    ASSERT_EQ(count, 60u) << perEntry;
    // Entry 0 differs by the sample before the grid line only: the stored entries start with it.
    EXPECT_TRUE(std::equal(grid[0].begin() + 4, grid[0].end(), grid[1].begin() + 4)) << perEntry;
    EXPECT_EQ(Entry(grid[0], 2, 0, 0), MinMax(s, 4095, 4096 + perEntry, 0));
    EXPECT_EQ(Entry(grid[1], 2, 0, 0), MinMax(s, 4096, 4096 + perEntry, 0));
  }
}

// A peak file whose header claims more channels than the media has is read by nobody: the caller's
// buffer is sized for the media's channels.
TEST_F(AudioPeak, StaleHeaderNeverSizesAQuery) {
  FakeSource s(4096, 1, media);
  {
    tQKPEAKFILEHEADER h;
    qk::peak::InitHeader(&h, 32, 16, 256, 4096);
    std::vector<uint8_t> file(64 + 16 * 32 * 4, 0x55);
    std::memcpy(file.data(), &h, 64);
    std::ofstream(peaks, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  }
  Peak p = Create(&s, 256, -1, QKAUDIOPEAK_READONLY);
  auto out = std::make_unique<int16_t[]>(2 * 2);
  DWORD count = 0;
  EXPECT_EQ(p->GetMinMax(0, 4096, out.get(), 2, &count), E_FAIL);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(p->GetMinMaxResampled(0, 2048, QKSAMPLETYPE_S16, out.get(), 2, &count), S_OK);
  EXPECT_EQ(count, 0u);
}

// ---- added samples -------------------------------------------------------------------------------

TEST_F(AudioPeak, AddedSamplesAndTheKeptPartialBlock) {
  // The source's block 0 holds 30000 at frame 50 and -30000 at frame 230.
  FakeSource s(1024, 1, media, [](int64_t f, int) { return int16_t(f == 50 ? 30000 : f == 230 ? -30000 : f % 7); });
  Peak p = Create(&s, 256, 256);
  ASSERT_EQ(p->Build(QKAUDIOPEAK_BUILD_16BIT, nullptr), S_OK);
  DWORD cacheType = 0;
  p->GetInfo(nullptr, nullptr, nullptr, nullptr, &cacheType);
  EXPECT_EQ(cacheType, DWORD(QKSAMPLETYPE_S16));
  auto record = [&](int k) {
    const auto b = Bytes(peaks);
    int16_t r[2];
    std::memcpy(r, b.data() + 64 + k * 4, 4);
    return std::make_pair(r[0], r[1]);
  };
  const std::vector<int16_t> a(100, 2000), b(100, -3000), c(56, 100), d(10, 0);
  // Frames 0-99 from the caller, 100-255 from the source.
  ASSERT_EQ(p->AddSamples(a.data(), 0, 100, QKSAMPLETYPE_NONE), S_OK);
  EXPECT_EQ(record(0), std::make_pair(int16_t(-30000), int16_t(2000)));
  p->GetInfo(nullptr, nullptr, nullptr, nullptr, &cacheType);
  EXPECT_EQ(cacheType, 0u);  // the cache no longer matches
  // The kept partial block stands for frames 0-99: the source's 30000 at frame 50 never comes back.
  ASSERT_EQ(p->AddSamples(b.data(), 100, 100, QKSAMPLETYPE_S16), S_OK);
  EXPECT_EQ(record(0), std::make_pair(int16_t(-30000), int16_t(2000)));
  // Ending on the block's end: no merge with the source, and no partial block kept.
  ASSERT_EQ(p->AddSamples(c.data(), 200, 56, QKSAMPLETYPE_S16), S_OK);
  EXPECT_EQ(record(0), std::make_pair(int16_t(-3000), int16_t(2000)));
  // So the next call inside block 0 reads frames 0-245 from the source again.
  ASSERT_EQ(p->AddSamples(d.data(), 246, 10, QKSAMPLETYPE_S16), S_OK);
  EXPECT_EQ(record(0), std::make_pair(int16_t(-30000), int16_t(30000)));

  // Past the end: the file grows and the header's length follows.
  const std::vector<int16_t> e(300, -7);
  ASSERT_EQ(p->AddSamples(e.data(), 1024, 300, QKSAMPLETYPE_S16), S_OK);
  EXPECT_EQ(fs::file_size(peaks), 64u + 6 * 4);
  tQKPEAKFILEHEADER h;
  ASSERT_EQ(p->GetHeader(&h, sizeof h), S_OK);
  EXPECT_EQ(uint64_t(h.mediaFrames), 1324u);
  EXPECT_NE(h.mediaTimeUtc, 0u);
  EXPECT_EQ(record(5), std::make_pair(int16_t(-7), int16_t(-7)));
  EXPECT_EQ(p->AddSamples(e.data(), 0, 0, QKSAMPLETYPE_S16), S_OK);
  EXPECT_EQ(p->AddSamples(e.data(), 0, 10, QKSAMPLETYPE_S24IN32), E_UNEXPECTED);  // no kernel
}

// ---- cancelling, length, temporary files, renaming ------------------------------------------------

class CancelOnSecond : public CQkAudioPeakProgress {
 public:
  BOOL Begin(LPCWSTR, int64_t t) override {
    total = t;
    return TRUE;
  }
  BOOL Progress(int64_t) override { return ++calls < 2; }
  void End(HRESULT hr) override { result = hr; }
  int64_t total = 0;
  int calls = 0;
  HRESULT result = 1;
};

TEST_F(AudioPeak, CancelledBuilds) {
  FakeSource s(100000, 2, media);  // 24,576 frames per read: cancelled after 49,152
  struct Case {
    DWORD flags;
    HRESULT result;
    bool fileKept;
    DWORD block;
  } cases[] = {
      {0, QK_E_CANCELLED, false, 256},
      {QKAUDIOPEAK_BUILD_KEEPCANCELLED, S_OK, true, 256},
      {QKAUDIOPEAK_BUILD_SAMPLESONCANCEL, QK_E_CANCELLED, false, QKAUDIOPEAK_CANCELLED_BLOCK},
  };
  for (const auto& c : cases) {
    Peak p = Create(&s, 256, -1);
    CancelOnSecond progress;
    EXPECT_EQ(p->Build(LONG(c.flags), &progress), c.result) << c.flags;
    EXPECT_EQ(progress.total, 10000);
    EXPECT_EQ(progress.result, QK_E_CANCELLED);
    EXPECT_EQ(fs::exists(peaks), c.fileKept) << c.flags;
    DWORD block = 0;
    p->GetInfo(nullptr, &block, nullptr, nullptr, nullptr);
    EXPECT_EQ(block, c.block) << c.flags;
    p.reset();
    if (c.fileKept) {
      tQKPEAKFILEHEADER h;
      std::memcpy(&h, Bytes(peaks).data(), 64);
      EXPECT_EQ(uint64_t(h.mediaFrames), 49152u);
      EXPECT_NE(h.mediaTimeUtc, 0u);
      Create(&s, 256, -1);  // the length test fails: 1
      fs::remove(peaks);
    }
  }
}

// A rebuild over an existing file is written beside it and renamed over it at the end: until then
// the name holds the old file whole.
class CompareWhileBuilding : public CQkAudioPeakProgress {
 public:
  CompareWhileBuilding(fs::path path, std::vector<uint8_t> old) : path_(std::move(path)), old_(std::move(old)) {}
  BOOL Begin(LPCWSTR, int64_t) override { return Check(); }
  BOOL Progress(int64_t) override { return Check(); }
  void End(HRESULT) override {}
  int checks = 0, same = 0;

 private:
  BOOL Check() {
    ++checks;
    same += Bytes(path_) == old_;
    return TRUE;
  }
  fs::path path_;
  std::vector<uint8_t> old_;
};

TEST_F(AudioPeak, RebuildReplacesTheFileWhole) {
  FakeSource s(100000, 2, media);
  Peak p = Create(&s, 256, -1);
  ASSERT_EQ(p->Build(0, nullptr), S_OK);
  const auto old = Bytes(peaks);
  CompareWhileBuilding progress(peaks, old);
  ASSERT_EQ(p->Build(LONG(QKAUDIOPEAK_BUILD_16BIT | QKAUDIOPEAK_BUILD_WIDEN), &progress), S_OK);
  EXPECT_GT(progress.checks, 2);
  EXPECT_EQ(progress.same, progress.checks);
  const auto now = Bytes(peaks);
  EXPECT_EQ(now.size(), 64u + 391 * 8);
  EXPECT_TRUE(p->IsValid());
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".~qk") != std::string::npos) left.push_back(e.path());
  EXPECT_TRUE(left.empty());
}

TEST_F(AudioPeak, LengthAndFlushOfReadOnlyAndStaleFiles) {
  FakeSource s(4096, 2, media);
  Peak p = Create(&s, 256, -1);
  ASSERT_EQ(p->Build(QKAUDIOPEAK_BUILD_16BIT, nullptr), S_OK);
  p.reset();
  const auto before = Bytes(peaks);
  Peak ro = Create(&s, 256, -1, QKAUDIOPEAK_READONLY, S_OK);
  EXPECT_EQ(ro->SetLength(100), E_FAIL);
  EXPECT_EQ(Bytes(peaks), before);
  ro.reset();

  Peak rw = Create(&s, 256, -1, 0, S_OK);
  ASSERT_EQ(rw->SetLength(600), S_OK);
  EXPECT_EQ(fs::file_size(peaks), 64u + 3 * 8);
  tQKPEAKFILEHEADER h;
  std::memcpy(&h, Bytes(peaks).data(), 64);
  EXPECT_EQ(uint64_t(h.mediaFrames), 600u);
  EXPECT_NE(h.mediaTimeUtc, 0u);
  rw.reset();

  // A stale file (the media changed since) keeps failing the time test through a Flush.
  ASSERT_EQ(Create(&s, 256, -1)->Build(LONG(QKAUDIOPEAK_BUILD_FORCE), nullptr), S_OK);
  struct stat st;
  ASSERT_EQ(stat(media.c_str(), &st), 0);
  utimbuf times{st.st_atime, st.st_mtime + 7200};
  ASSERT_EQ(utime(media.c_str(), &times), 0);
  Peak stale = Create(&s, 256, -1, QKAUDIOPEAK_READONLY);
  EXPECT_EQ(stale->Flush(), S_OK);
  stale.reset();
  Create(&s, 256, -1);
}

TEST_F(AudioPeak, TemporaryFilesGoWithTheObject) {
  FakeSource s(4096, 1, media);
  for (DWORD flags : {QKAUDIOPEAK_TEMPORARY, QKAUDIOPEAK_TEMPWHENMISSING}) {
    Peak p = Create(&s, 256, -1, flags);
    WCHAR name[MAX_PATH];
    ASSERT_EQ(p->GetFileName(name, MAX_PATH), S_OK);
    const std::u16string n(name);
    const auto folder = Tmp() + u"\\";
    ASSERT_EQ(n.substr(0, folder.size()), folder) << flags;
    const std::string rest(n.begin() + folder.size(), n.end());
    EXPECT_EQ(rest.substr(0, 3), "QKK");
    EXPECT_EQ(rest.substr(7), ".TMP");
    ASSERT_EQ(p->Build(0, nullptr), S_OK);
    const fs::path file = dir / "tmp" / rest;
    EXPECT_GT(fs::file_size(file), 64u);
    EXPECT_FALSE(fs::exists(peaks));
    p.reset();  // released while its file is open
    EXPECT_FALSE(fs::exists(file)) << flags;
  }
}

TEST_F(AudioPeak, MediaRenameMovesThePeakFile) {
  FakeSource s(4096, 1, media);
  Peak p = Create(&s, 256, -1);
  ASSERT_EQ(p->Build(0, nullptr), S_OK);
  const std::string moved = (dir / "moved.WAV").string();
  fs::rename(media, moved);
  const auto wmoved = Wide(moved);
  ASSERT_EQ(QkAudioPeak_HandleMediaRename(p.get(), wmoved.c_str()), S_OK);
  EXPECT_FALSE(fs::exists(peaks));
  EXPECT_TRUE(fs::exists(dir / "moved.qkk"));
  EXPECT_TRUE(p->IsValid());

  // A move onto an existing file fails and the old name stays.
  std::ofstream(dir / "again.qkk") << "x";
  const auto again = Wide((dir / "again.wav").string());
  EXPECT_EQ(QkAudioPeak_HandleMediaRename(p.get(), again.c_str()), QK_E_FILEWRITE);
  WCHAR name[MAX_PATH];
  ASSERT_EQ(p->GetFileName(name, MAX_PATH), S_OK);
  EXPECT_EQ(std::u16string(name), Wide((dir / "moved.qkk").string()));

  // The built-in file source does not follow renames.
  FakeSource w(1000, 2, media);
  WriteWav(media, w);
  IQkAudioPeak* raw = nullptr;
  const auto wmedia = Wide(media), tmp = Tmp();
  ASSERT_EQ(QkAudioPeak_CreateInstance(&raw, nullptr, wmedia.c_str(), tmp.c_str(), 256, -1, 0), S_FALSE);
  Peak file(raw);
  EXPECT_EQ(QkAudioPeak_HandleMediaRename(file.get(), wmoved.c_str()), E_NOTIMPL);
}

// ---- memory-only data and samples ------------------------------------------------------------------

TEST_F(AudioPeak, MemoryOnlyDataAndConvertedSamples) {
  FakeSource s(11 * 256, 2, media);
  const auto data = s.Samples();
  WAVEFORMATEX wfx = *s.GetFormat();
  IQkAudioPeak* raw = nullptr;
  ASSERT_EQ(QkAudioPeak_CreateMemoryInstance(&raw, nullptr, &wfx, data.data(), 11 * 256, 0, 0), S_FALSE);
  Peak p(raw);
  EXPECT_EQ(p->GetFileName(nullptr, 0), E_FAIL);
  ASSERT_EQ(p->Build(0, nullptr), S_OK);
  EXPECT_TRUE(p->IsValid());
  EXPECT_EQ(p->Build(0, nullptr), QK_S_PEAKSVALID);
  std::vector<int16_t> out(11 * 2 * 2);
  DWORD count = 0;
  ASSERT_EQ(p->GetMinMax(0, 11 * 256, out.data(), 11, &count), S_OK);  // from the cache
  ASSERT_EQ(count, 11u);
  EXPECT_EQ(Entry(out, 2, 3, 1), MinMax(s, 3 * 256 - 1, 4 * 256, 1));

  // Samples converted: widened in place, narrowed through a buffer; the end of the data ends the read.
  std::vector<float> f(20 * 2);
  ASSERT_EQ(p->ReadSamples(2806, QKSAMPLETYPE_F32, f.data(), 20, &count), S_OK);
  ASSERT_EQ(count, 10u);
  EXPECT_EQ(f[19], float(s.At(2815, 1) / 32768.0));
  std::vector<int8_t> b(20 * 2);
  ASSERT_EQ(p->ReadSamples(2806, QKSAMPLETYPE_S8, b.data(), 20, &count), S_OK);
  ASSERT_EQ(count, 10u);
  std::vector<int8_t> expect(20);
  QkAudio_GetCopyFunction2(QKSAMPLETYPE_S8, QKSAMPLETYPE_S16)(expect.data(), data.data() + 2806 * 2, 20, 1.0f);
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), b.begin()));
  EXPECT_EQ(p->ReadSamples(0, 0, b.data(), 1, &count), E_INVALIDARG);
}

// The grouping of stored entries is the decimation kernel's.
TEST(PeakGrid, GroupsAsTheDecimationKernel) {
  std::vector<int16_t> in(2 * 2 * 40);
  for (size_t i = 0; i < in.size(); ++i) in[i] = Scramble(int64_t(i), 3);
  struct Case {
    uint32_t a, b, phase, count;
  } cases[] = {{4, 2, 0, 4}, {10, 4, 0, 10}, {2048, 256, 0, 40}, {1000, 256, 744, 33}, {7, 7, 3, 9}, {5, 1, 4, 12}};
  for (const auto& c : cases) {
    std::vector<int16_t> want(in.size()), got(in.size());
    ASSERT_EQ(QkAudioPeak_Resample(QKSAMPLETYPE_S16, want.data(), LONG(c.a), LONG(c.b), c.phase, in.data(), c.count, 2),
              S_OK);
    const LONG n = qk::peak::ReduceOnGrid(QKSAMPLETYPE_S16, QKSAMPLETYPE_S16, got.data(), in.data(), c.count, 2, c.a,
                                          c.b, c.phase, 40);
    ASSERT_GT(n, 0);
    want.resize(size_t(n) * 4);
    got.resize(size_t(n) * 4);
    EXPECT_EQ(got, want) << c.a << "/" << c.b << "/" << c.phase;
  }
}

// ---- threads -------------------------------------------------------------------------------------

TEST_F(AudioPeak, QueriesOnThreadsWhileSamplesAreAdded) {
  QkPlat_AddThreadExitCallback(qk::ThreadDetach, nullptr);
  FakeSource s(64 * 1024, 2, media);
  Peak p = Create(&s, 256, 1024, QKAUDIOPEAK_LOCKED);
  ASSERT_EQ(p->Build(QKAUDIOPEAK_BUILD_16BIT, nullptr), S_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, holding{0};
  std::vector<DWORD> ids(2);
  void* scratch[2] = {};
  auto query = [&](int who) {
    ids[who] = GetCurrentThreadId();
    DWORD size = 0;
    scratch[who] = QkAudioPeak_GetThreadScratch(&size);
    if (!scratch[who] || size != 0x20000 || QkAudioPeak_GetThreadScratch(nullptr) != scratch[who]) ++failures;
    ++holding;
    std::vector<int16_t> out(64 * 2 * 2);
    // Neither thread ends (and frees its buffer) before both hold theirs.
    for (int round = 0; !stop.load() || round < 3 || holding.load() < 2; ++round) {
      DWORD count = 0;
      if (p->GetMinMax(0, 64 * 1024, out.data(), 64, &count) != S_OK || count != 64) ++failures;          // file
      if (p->GetMinMax((round % 600) * 100, 1000, out.data(), 8, &count) != S_OK || count != 8) ++failures;  // samples
      // The cache's resolution: the cache while it lasts (the first added samples free it), then the file.
      if (FAILED(p->GetMinMaxResampled(4096, 2048, QKSAMPLETYPE_S8, out.data(), 16, &count)) || count != 16) ++failures;
    }
  };
  std::thread a(query, 0), b(query, 1);
  std::vector<int16_t> block(2 * 300, 1234);
  for (int i = 0; i < 40; ++i)
    if (FAILED(p->AddSamples(block.data(), (i * 997) % (60 * 1024), 300, QKSAMPLETYPE_S16))) ++failures;
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_NE(scratch[0], scratch[1]);
  // The threads' scratch buffers went with them.
  tQKLIST* list = qk::PeakScratchList();
  ASSERT_NE(list, nullptr);
  EnterCriticalSection(&list->lock);
  for (INT i = 0; i < list->itemCount; ++i) {
    const DWORD id = reinterpret_cast<QkPeakScratchItem*>(list->items)[i].threadId;
    EXPECT_TRUE(id != ids[0] && id != ids[1]);
  }
  LeaveCriticalSection(&list->lock);
  QkPlat_RemoveThreadExitCallback(qk::ThreadDetach, nullptr);
}

}  // namespace audiopeaktest

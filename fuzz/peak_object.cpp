// Peak files from outside, read by the peak object: the input's first byte chooses how the object
// is made (its own lock or not, read-only, whether the header's times are set to the media's so
// that the file can be accepted, whether the media has the header's channels and length); the rest
// is the peak file beside the media. The object is created over it, asked for entries from the file
// (mapped, or in chunks with its own lock), resampled on the grid and from the samples, given added
// samples and built, so that every read of the file's records runs with the file's own claims.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "audio/dsp/qkaudiopeak.h"
#include "base/qkfileops.h"
#include "base/qkneighbours.h"
#include "fuzz_input.h"

namespace {

// 16-bit samples made up from their position.
class MadeUpSource : public CQkAudioPeakStreamReader {
 public:
  MadeUpSource(int64_t length, WORD channels, const std::u16string& path) : length_(length), path_(path) {
    format_.wFormatTag = 1;
    format_.nChannels = channels;
    format_.nSamplesPerSec = 44100;
    format_.wBitsPerSample = 16;
    format_.nBlockAlign = WORD(2 * channels);
    format_.nAvgBytesPerSec = 44100 * format_.nBlockAlign;
  }
  HRESULT Open() override { return S_OK; }
  HRESULT Read(int64_t first, LONG, void* buffer, LONG capacity, DWORD* read) override {
    *read = 0;
    if (first < 0) return HRESULT(0x8004E008u);
    if (first >= length_) return S_OK;
    const int64_t n = std::min<int64_t>(capacity, length_ - first);
    auto* out = static_cast<int16_t*>(buffer);
    for (int64_t i = 0; i < n * format_.nChannels; ++i) out[i] = int16_t((first * 31 + i * 7919) & 0xFFFF);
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
    if (size > 0) buffer[i] = 0;
    return S_OK;
  }

 private:
  WAVEFORMATEX format_{};
  int64_t length_;
  std::u16string path_;
};

constexpr int64_t kMaxFrames = 1 << 13;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  std::vector<uint8_t> file(data + 1, data + size);
  qkfuzz::InputDir dir;
  if (!dir.ok()) return 0;
  const std::string media = dir.path() + "/take.wav";
  if (!qkfuzz::WriteFile(media, "media", 5)) return 0;
  const std::u16string wmedia(media.begin(), media.end());
  const std::u16string tmp(dir.path().begin(), dir.path().end());

  tQKPEAKFILEHEADER header{};
  if (!file.empty()) std::memcpy(&header, file.data(), std::min(file.size(), sizeof header));
  if ((control & 4) && file.size() >= sizeof header) {
    header.mediaTimeLocal = QkDosGetDateTime(reinterpret_cast<LPCWSTR>(wmedia.c_str()));
    header.mediaTimeUtc = (control & 8) ? QkDosGetDateTimeUTC(reinterpret_cast<LPCWSTR>(wmedia.c_str())) : 0;
    std::memcpy(file.data(), &header, sizeof header);
  }
  if (!qkfuzz::WriteFile(dir.path() + "/take.qkk", file.data(), file.size())) return 0;
  // The media: the header's channels and length when asked and small enough, else some of its own.
  const WORD channels = (control & 16) && header.channels >= 1 && header.channels <= 8 ? WORD(header.channels)
                                                                                     : WORD(1 + (control >> 6));
  const int64_t frames = (control & 32) && header.mediaFrames <= uint64_t(kMaxFrames) ? int64_t(header.mediaFrames)
                                                                                       : 4096;
  MadeUpSource source(frames, channels, wmedia);

  QkAudioPeak_InitThreadScratch();
  DWORD flags = 0;
  if (control & 1) flags |= QKAUDIOPEAK_LOCKED;
  if (control & 2) flags |= QKAUDIOPEAK_READONLY;
  IQkAudioPeak* peak = nullptr;
  if (SUCCEEDED(QkAudioPeak_CreateInstance(&peak, &source, nullptr, reinterpret_cast<LPCWSTR>(tmp.c_str()), 256,
                                           -1, flags))) {
    // Output for the largest entry asked below, in the media's channels.
    std::vector<float> out(size_t(64) * channels * 2);
    DWORD count = 0;
    const uint64_t block = std::max<uint64_t>(header.blockFrames, 1);
    for (DWORD type : {0u, 17u, 32u, 49u}) {
      peak->GetMinMaxEx(0, std::min<int64_t>(int64_t(block) * 16, kMaxFrames), type, out.data(), 16, &count);
      peak->GetMinMaxEx(int64_t(block), std::min<int64_t>(int64_t(block) * 64, kMaxFrames), type, out.data(),
                        64, &count);
      peak->GetMinMaxResampled(int64_t(block) / 2, int64_t(block), type, out.data(), 64, &count);
      peak->GetMinMaxResampled(3, std::min<int64_t>(int64_t(block) * 3, kMaxFrames), type, out.data(), 7, &count);
    }
    tQKPEAKFILEHEADER got;
    peak->GetHeader(&got, sizeof got);
    DWORD info[5];
    peak->GetInfo(&info[0], &info[1], &info[2], &info[3], &info[4]);
    std::vector<int16_t> samples(size_t(300) * channels, 1000);
    peak->AddSamples(samples.data(), 100, 300, QKSAMPLETYPE_S16);
    peak->GetMinMaxEx(0, 4096, 17, out.data(), 16, &count);
    if (peak->IsValid()) peak->Build(0, nullptr);
    peak->Release();
  }
  QkAudioPeak_FreeAllThreadScratch();
  return 0;
}

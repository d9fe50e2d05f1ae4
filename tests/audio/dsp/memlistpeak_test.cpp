// The memory-list peak buffer: chunking forwards and backwards, peaks held between questions,
// markers after a jump, rewinds, RMS windows and kinds, refusals, and a producer and a display on
// two threads.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/dsp/qkmemlistpeak.h"

namespace mempeaktest {

WAVEFORMATEX FloatFormat(WORD channels, DWORD rate = 48000) {
  WAVEFORMATEX f{};
  f.wFormatTag = 3;  // IEEE float
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 32;
  f.nBlockAlign = WORD(4 * channels);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

struct Buffer {
  CQKPeakBufferReader* reader = nullptr;
  explicit Buffer(uint32_t nodes = 64, WORD channels = 2) {
    WAVEFORMATEX f = FloatFormat(channels);
    EXPECT_EQ(QKCreateMemoryListPeakBuffer(&reader, &f, nodes), S_OK);
  }
  ~Buffer() {
    if (reader) reader->Release();
  }
  CQKMemoryListPeakBuffer* operator->() const { return static_cast<CQKMemoryListPeakBuffer*>(reader); }
};

// A stereo block of 1000 frames: left peaks 0.25 at frame 100 and 0.5 at frame 700; right goes
// beyond full scale at frame 21 (clipped in the first 512 frames).
std::vector<float> Block() {
  std::vector<float> s(2000, 0.01f);
  s[2 * 100] = -0.25f;
  s[2 * 700] = 0.5f;
  s[2 * 21 + 1] = 1.5f;
  return s;
}

TEST(MemoryListPeaks, CreationRefusals) {
  WAVEFORMATEX f = FloatFormat(2);
  WAVEFORMATEX nine = FloatFormat(9);
  struct Case {
    const WAVEFORMATEX* format;
    uint32_t nodes;
  } cases[] = {{&f, 1025}, {&f, 0}, {&nine, 16}, {nullptr, 16}};
  for (const auto& c : cases) {
    CQKPeakBufferReader* b = reinterpret_cast<CQKPeakBufferReader*>(1);
    EXPECT_EQ(QKCreateMemoryListPeakBuffer(&b, c.format, c.nodes), E_INVALIDARG) << c.nodes;
    EXPECT_EQ(b, nullptr);
  }
  Buffer ok(1024);
  WAVEFORMATEXTENSIBLE got{};
  EXPECT_EQ(ok->GetFormat(&got), S_OK);
  EXPECT_EQ(got.Format.nSamplesPerSec, 48000u);
}

TEST(MemoryListPeaks, ForwardChunksAreConsumedUpToThePositionAndHeld) {
  Buffer b;
  auto s = Block();
  ASSERT_EQ(b->WritePeaks(0, s.data(), 1000, 0.0, FALSE, FALSE, FALSE, FALSE), S_OK);
  float peaks[2];
  uint32_t clips[2];
  ASSERT_EQ(b->GetPeaks(511, peaks, clips), S_OK);  // the first chunk ends at 512
  EXPECT_EQ(peaks[0], 0.0f);
  ASSERT_EQ(b->GetPeaks(600, peaks, clips), S_OK);
  EXPECT_FLOAT_EQ(peaks[0], 0.25f);
  EXPECT_EQ(clips[0], 0u);
  EXPECT_EQ(clips[1], 1u);
  ASSERT_EQ(b->GetPeaks(600, peaks, clips), S_OK);  // nothing new: the same values again
  EXPECT_FLOAT_EQ(peaks[0], 0.25f);
  EXPECT_EQ(clips[1], 1u);
  ASSERT_EQ(b->GetPeaks(1000, peaks, clips), S_OK);  // the second chunk ends at 1000
  EXPECT_FLOAT_EQ(peaks[0], 0.5f);
  EXPECT_EQ(clips[1], 0u);
  // One second in 100-ns units is frame 48000: nothing left, the held values come back.
  ASSERT_EQ(b->GetPeaksAtTime(10000000, peaks, clips), S_OK);
  EXPECT_FLOAT_EQ(peaks[0], 0.5f);
}

TEST(MemoryListPeaks, ReverseChunksRunFromTheBlocksEnd) {
  Buffer b;
  auto s = Block();
  ASSERT_EQ(b->WritePeaks(0, s.data(), 1000, 0.0, TRUE, FALSE, FALSE, FALSE), S_OK);
  float peaks[2];
  uint32_t clips[2];
  // Frames 488-999 end at 1000, frames 0-487 at 488.
  ASSERT_EQ(b->GetPeaks(900, peaks, clips), S_OK);
  EXPECT_FLOAT_EQ(peaks[0], 0.5f);
  EXPECT_EQ(clips[1], 0u);
  ASSERT_EQ(b->GetPeaks(489, peaks, clips), S_OK);
  EXPECT_FLOAT_EQ(peaks[0], 0.5f);  // held
  ASSERT_EQ(b->GetPeaks(488, peaks, clips), S_OK);
  EXPECT_FLOAT_EQ(peaks[0], 0.25f);
  EXPECT_EQ(clips[1], 1u);
}

TEST(MemoryListPeaks, MarkersRewindsChunkFactorsAndAFullRing) {
  auto s = Block();
  float peaks[2];
  uint32_t clips[2];
  // The producer jumps back: the marked block is reached although older chunks end later.
  {
    Buffer b;
    std::vector<float> loud(2000, 0.9f);
    ASSERT_EQ(b->WritePeaks(10000, loud.data(), 1000, 0.0, FALSE, FALSE, FALSE, FALSE), S_OK);
    ASSERT_EQ(b->WritePeaks(0, s.data(), 1000, 0.0, FALSE, TRUE, FALSE, FALSE), S_OK);
    ASSERT_EQ(b->GetPeaks(600, peaks, clips), S_OK);
    EXPECT_FLOAT_EQ(peaks[0], 0.25f);
  }
  // A rewind drops the newest chunks that end at or after the position.
  {
    Buffer b;
    ASSERT_EQ(b->WritePeaks(0, s.data(), 1000, 0.0, FALSE, FALSE, FALSE, FALSE), S_OK);
    b->RewindPeaksTo(600);
    ASSERT_EQ(b->GetPeaks(5000, peaks, clips), S_OK);
    EXPECT_FLOAT_EQ(peaks[0], 0.25f);
  }
  // Chunk factors: 0.25 makes 128-frame chunks; a negative or tiny factor one-frame chunks; a ring
  // of 4 nodes takes 4 chunks and refuses the rest until the display consumes them.
  {
    Buffer b(4);
    ASSERT_EQ(b->WritePeaks(0, s.data(), 1000, 0.25, FALSE, FALSE, FALSE, FALSE), S_OK);
    ASSERT_EQ(b->GetPeaks(128, peaks, clips), S_OK);
    EXPECT_FLOAT_EQ(peaks[0], 0.25f);
    ASSERT_EQ(b->GetPeaks(1000, peaks, clips), S_OK);
    EXPECT_FLOAT_EQ(peaks[0], 0.01f);  // chunks 128-511: the rest of the block never got in
    for (double factor : {-3.0, 1e-9}) {
      ASSERT_EQ(b->WritePeaks(0, s.data(), 1000, factor, FALSE, FALSE, FALSE, TRUE), S_OK);
      ASSERT_EQ(b->WritePeaks(99, s.data() + 198, 10, factor, FALSE, FALSE, FALSE, FALSE), S_OK);
      ASSERT_EQ(b->GetPeaks(100, peaks, clips), S_OK);  // the chunk of frame 99 alone
      EXPECT_FLOAT_EQ(peaks[0], 0.01f);
      ASSERT_EQ(b->GetPeaks(101, peaks, clips), S_OK);
      EXPECT_FLOAT_EQ(peaks[0], 0.25f);
    }
  }
  // Silent chunks have zero peaks and zero sums.
  {
    Buffer b;
    ASSERT_EQ(b->WritePeaks(0, s.data(), 1000, 0.0, FALSE, FALSE, TRUE, FALSE), S_OK);
    ASSERT_EQ(b->GetPeaks(1000, peaks, clips), S_OK);
    EXPECT_EQ(peaks[0], 0.0f);
    EXPECT_EQ(clips[1], 0u);
    ASSERT_EQ(b->WriteRms(0, s.data(), 24000, 0, FALSE, FALSE, TRUE), S_OK);
    float rms[2] = {1, 1};
    ASSERT_EQ(b->GetRms(24000, rms), S_OK);
    EXPECT_EQ(rms[0], 0.0f);
  }
}

TEST(MemoryListPeaks, RmsWindowsAndKinds) {
  Buffer b;
  std::vector<float> half(2 * 480, -0.5f);
  float rms[2] = {};
  // A change of kind or window waits for the next WriteRms.
  ASSERT_EQ(b->SetRmsMode(QKMEMPEAK_RMS_SQUARES, QKMEMPEAK_WINDOW_10MS), S_OK);
  EXPECT_EQ(b->GetRms(0, rms), S_FALSE);
  // 10 ms at 48 kHz: window 480 frames, chunks of 240, at least 480 frames to give a value.
  ASSERT_EQ(b->WriteRms(0, half.data(), 240, 0, FALSE, FALSE, FALSE), S_OK);
  EXPECT_EQ(b->RmsChunk(), 240u);
  ASSERT_EQ(b->GetRms(240, rms), S_OK);
  EXPECT_EQ(b->WindowUsed(), 480);
  EXPECT_EQ(rms[0], 0.0f);  // 240 frames are not enough
  ASSERT_EQ(b->WriteRms(240, half.data(), 240, 0, FALSE, FALSE, FALSE), S_OK);
  ASSERT_EQ(b->GetRms(480, rms), S_OK);
  EXPECT_NEAR(rms[0], 0.5f, 1e-6);
  EXPECT_NEAR(rms[1], 0.5f, 1e-6);
  // Mean magnitude of a square wave of +-0.5 is 0.5, its RMS too; a ramp tells them apart.
  std::vector<float> ramp(2 * 480);
  double squares = 0, magnitudes = 0;
  for (int i = 0; i < 480; ++i) {
    ramp[2 * i] = ramp[2 * i + 1] = float(i) / 480.0f;
    squares += double(ramp[2 * i]) * ramp[2 * i];
    magnitudes += ramp[2 * i];
  }
  for (uint32_t kind : {0u, 1u}) {
    ASSERT_EQ(b->SetRmsMode(kind, QKMEMPEAK_WINDOW_10MS), S_OK);
    ASSERT_EQ(b->WriteRms(0, ramp.data(), 480, 0, FALSE, FALSE, FALSE), S_OK);
    ASSERT_EQ(b->GetRms(-1, rms), S_OK);  // the newest data
    EXPECT_NEAR(rms[0], kind ? std::sqrt(squares / 480) : magnitudes / 480, 1e-5) << kind;
  }
  // 300 ms is the window for any other value; 5 ms gives chunks of 120.
  ASSERT_EQ(b->SetRmsMode(1, 7), S_OK);
  ASSERT_EQ(b->WriteRms(0, half.data(), 100, 0, FALSE, FALSE, FALSE), S_OK);
  ASSERT_EQ(b->GetRms(100, rms), S_OK);
  EXPECT_EQ(b->WindowUsed(), 14400);
  EXPECT_EQ(b->RmsChunk(), 512u);
  ASSERT_EQ(b->SetRmsMode(1, QKMEMPEAK_WINDOW_5MS), S_OK);
  ASSERT_EQ(b->WriteRms(0, half.data(), 100, 0, FALSE, FALSE, FALSE), S_OK);
  EXPECT_EQ(b->RmsChunk(), 120u);
}

// The producer on one thread, the display on another.
TEST(MemoryListPeaks, ProducerAndDisplayThreads) {
  Buffer b(32);
  std::vector<float> s(2 * 256, 0.3f);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int64_t pos = 0; pos < 256 * 2000; pos += 256) {
      b->WritePeaks(pos, s.data(), 256, 0.0, FALSE, FALSE, FALSE, FALSE);
      b->WriteRms(pos, s.data(), 256, 0, FALSE, FALSE, FALSE);
    }
    done = true;
  });
  float peaks[2], rms[2];
  uint32_t clips[2];
  int64_t q = 0;
  while (!done) {
    b->GetPeaks(q, peaks, clips);
    b->GetRms(q, rms);
    q += 128;
  }
  producer.join();
  EXPECT_EQ(b->GetPeaks(INT64_MAX, peaks, clips), S_OK);
}

}  // namespace mempeaktest

// A loop clip over a sample buffer of the test's own, for the automatic fade-segment tests: the
// record owns its analysis lists (freed with loop_Free), the fixture owns the samples.
#pragma once
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/loops/qkloopautoreg.h"

namespace looptest {

struct TestClip {
  tQKLOOP loop{};
  std::vector<BYTE> bytes;
  void* ptr = nullptr;

  // frames of `channels` samples of `bits` bits (32: float) at `rate`, all zero.
  TestClip(DWORD rate, WORD channels, WORD bits, DWORD frames, INT beats = 4, WORD align = 0) {
    loop_InitStretchParams(&loop);
    loop_InitStretch2Params(&loop, 960);
    loop_InitBeatmapParams(&loop, 960);
    loop.beats = beats;
    loop.beatsPerBar = 4;
    if (!align) align = WORD(channels * (bits / 8));
    loop.wfx = WAVEFORMATEX{WORD(bits == 32 ? 3 : 1), channels, rate, rate * align, align, bits, 0};
    bytes.assign(size_t(frames) * align, 0);
    ptr = bytes.data();
    loop.data = &ptr;
    loop.dataBytes = DWORD(bytes.size());
  }
  TestClip(const TestClip&) = delete;
  ~TestClip() { loop_Free(&loop); }

  // Sample (frame, channel) from v in -1..1 in the clip's format.
  void Set(size_t frame, int channel, double v) {
    BYTE* p = bytes.data() + frame * loop.wfx.nBlockAlign;
    if (loop.wfx.wBitsPerSample == 32) {
      const float f = float(v);
      std::memcpy(p + 4 * channel, &f, 4);
    } else if (loop.wfx.wBitsPerSample == 16) {
      const SHORT s = SHORT(v * 32767);
      std::memcpy(p + 2 * channel, &s, 2);
    } else {
      p[channel] = BYTE(static_cast<signed char>(v * 127));
    }
  }
  tQKLIST*& Candidates() { return loop.stretch.transients; }
  tQKLIST*& Boundaries() { return loop.stretch.markers; }
  tQKLIST*& Transients() { return loop.stretch2.hits; }
  tQKLIST*& Markers() { return loop.stretch2.stretchMarkers; }
};

template <class T>
T& ItemOf(const tQKLIST* list, INT i) {
  return *reinterpret_cast<T*>(list->items + SIZE_T(i) * list->itemSize);
}

template <class T>
tQKLIST* ListOf(std::initializer_list<T> items) {
  tQKLIST* l = nullptr;
  EXPECT_EQ(QkList_CreateExZ(&l, sizeof(T), 16, 16, QKLOOP_LIST_OPTIONS), S_OK);
  for (const T& t : items) EXPECT_EQ(QkList_InsertList(l, -1, &t, 1), S_OK);
  return l;
}

struct Seg {
  LONGLONG start, length, offset;
  bool operator==(const Seg&) const = default;
};
inline void PrintTo(const Seg& s, std::ostream* os) { *os << "{" << s.start << ", " << s.length << ", " << s.offset << "}"; }

inline std::vector<Seg> Segments(const tQKLOOP& loop) {
  std::vector<Seg> v;
  if (!loop.segments) return v;
  for (INT i = 0; i < loop.segments->itemCount; ++i) {
    const auto& s = ItemOf<tQKFADESEGMENT>(loop.segments, i);
    EXPECT_EQ(s.index, DWORD(i));
    EXPECT_EQ(s.owner, &loop);
    EXPECT_EQ(s.holdLength, s.sourceLength >> 2);
    EXPECT_NE(s.plan, nullptr);
    v.push_back({LONGLONG(INT(s.sourceStart)), LONGLONG(s.sourceLength), s.shift});
  }
  return v;
}

// The segments follow each other from 0 and end at the clip's end.
inline void ExpectTiling(const tQKLOOP& loop) {
  LONGLONG at = 0;
  for (const Seg& s : Segments(loop)) {
    EXPECT_EQ(s.start, at);
    at += s.length;
  }
  EXPECT_EQ(at, LONGLONG(qk::loops::LoopFrames(&loop)));
}

// A folder of its own for files a test makes.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("qk_loopclip_" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A click track made by sox: bursts of 30 ms of a decaying 1.5 kHz tone every 0.5 s from 0.25 s,
// two seconds, 16-bit at 44.1 kHz; read back with libsndfile into the clip.
inline std::vector<LONGLONG> LoadClickTrack(const TempDir& dir, int channels, std::vector<BYTE>& samples,
                                            SF_INFO& info) {
  const auto file = dir.path / ("clicks" + std::to_string(channels) + ".wav");
  const std::string cmd = "sox -R -n -r 44100 -c " + std::to_string(channels) + " -b 16 '" + file.string() +
                          "' synth 0.03 sine 1500 fade q 0 0.03 0.027 pad 0.25 0.22 repeat 3";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "sox is needed (scripts/bootstrap installs it)";
  info = SF_INFO{};
  SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  if (!f) return {};
  samples.resize(size_t(info.frames) * info.channels * 2);
  EXPECT_EQ(sf_readf_short(f, reinterpret_cast<short*>(samples.data()), info.frames), info.frames);
  sf_close(f);
  return {11025, 33075, 55125, 77175};
}

}  // namespace looptest

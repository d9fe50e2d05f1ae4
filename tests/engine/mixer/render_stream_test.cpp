// Bus render streams: a mixdown read like an audio file. Sequential reads equal the bus rendered
// directly (and, written to a WAV file with libsndfile, match numpy's ramp); reads that jump get
// the frames of the position they name; the end of the range; buffers that are too small or
// cannot be mapped; the stream's records; listeners; a multi-bus stream's per-bus client.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/formats/qkaudiocopy.h"
#include "base/qkmemtoken.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkrenderstream.h"
#include "fake_devices.h"

namespace {

constexpr DWORD kRate = 48000;
constexpr DWORD kBlock = 512;

int16_t RsRamp(LONGLONG frame, WORD channel) { return static_cast<int16_t>((frame * 3 + channel * 7) % 20000); }

// Stereo frames of the ramp as a client got them: each one whole (the right channel the left's
// partner), and each later in the ramp than the one before it. The device drops the blocks a
// client cannot take when they come (its reader is busy with the record or behind: on a loaded
// machine, any number of times), so a step may skip frames; it never goes back or repeats one.
void RsExpectFramesInOrder(const std::vector<int16_t>& frames) {
  // The frame's number (modulo 20000) from its left sample: 3 x 6667 = 1 (modulo 20000).
  auto number = [](int16_t left) { return (static_cast<LONGLONG>(left) * 6667) % 20000; };
  for (size_t i = 0; i < frames.size() / 2; ++i) {
    ASSERT_EQ((frames[2 * i + 1] - frames[2 * i] + 20000) % 20000, 7) << i;
    if (i == 0) continue;
    const LONGLONG step = (number(frames[2 * i]) - number(frames[2 * i - 2]) + 20000) % 20000;
    ASSERT_TRUE(step >= 1 && step < 10000) << "frame " << i << " steps " << step;
  }
}

WAVEFORMATEX RsFormat(WORD tag, WORD channels, WORD bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = kRate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = f.nBlockAlign * kRate;
  return f;
}

// The host's track audio: the hardware bus's own input (26) is a ramp of its position, or the
// master's audio (25) when asked for.
struct RsHost {
  DWORD message = 26;
  int calls = 0;
  static LONG Render(void* context, IQKMixerIn*, DWORD message, const WAVEFORMATEX* format, void* buffer,
                     LONGLONG position, DWORD frames, double, DWORD, DWORD, tQKDEVTIMEINFO*) {
    auto* self = static_cast<RsHost*>(context);
    if (message != self->message) return QKRENDER_NO_AUDIO;
    ++self->calls;
    std::vector<int16_t> ramp(static_cast<size_t>(frames) * format->nChannels);
    for (DWORD i = 0; i < frames; ++i)
      for (WORD c = 0; c < format->nChannels; ++c) ramp[i * format->nChannels + c] = RsRamp(position + i, c);
    WAVEFORMATEX pcm = RsFormat(WAVE_FORMAT_PCM, format->nChannels, 16);
    QkAudio_Copy(format, buffer, &pcm, ramp.data(), static_cast<LONG>(frames), 1.0f);
    return static_cast<LONG>(frames);
  }
};

// A buffer of this process described by a memory token.
struct RsBuffer {
  std::vector<int16_t> data;
  _qkmemorytoken token{};
  explicit RsBuffer(size_t samples, DWORD bytes = 0) : data(samples) {
    token.hSection = INVALID_HANDLE_VALUE;
    token.pAddress = data.data();
    token.cbData = bytes ? bytes : static_cast<DWORD>(samples * sizeof(int16_t));
    token.cbSection = token.cbData;
    token.dwKind = QKMEMORYTOKEN_MEMORY;
    token.dwProcessId = GetCurrentProcessId();
  }
};

struct RsListener : IQKMixerDataClient {
  std::atomic<ULONG> refs{1};
  DWORD frames = 0;
  std::vector<LONGLONG> positions;
  STDMETHOD(QueryInterface)(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(OnData)(const WAVEFORMATEX*, LONGLONG position, LONGLONG, double, const void*, DWORD n, double, DWORD,
                    DWORD, DWORD, DWORD) override {
    frames += n;
    positions.push_back(position);
    return S_OK;
  }
};

class RenderStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), S_OK);
    const WAVEFORMATEX mix = RsFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 32), dev = RsFormat(WAVE_FORMAT_PCM, 2, 16);
    ASSERT_EQ(itf->SetFormats(&mix, &dev), S_OK);
    mixer->SetBufferLayout((static_cast<LONGLONG>(kBlock) * 10000000 + kRate - 1) / kRate, 1);
    mixer->RenderHooks().host = &RsHost::Render;
    mixer->RenderHooks().hostContext = &host;
    IQKMixerIn* b = nullptr;
    ASSERT_EQ(itf->GetBusByIndex(&b, BUSTYPE_HARDWARE, 0), S_OK);
    hw = static_cast<CQKMixerIn*>(b);
    b->Release();
    ASSERT_EQ(itf->GetBusByIndex(&master, BUSTYPE_MASTER, 0), S_OK);
    ASSERT_EQ(master->Prepare(&mix, 0), S_OK);
    ASSERT_EQ(mixer->PreviewBus()->Prepare(&mix, 0), S_OK);
    ASSERT_EQ(itf->EnterTransportMode(), S_OK);
    cls.Stop();  // nothing plays in real time while a stream renders
    ASSERT_NE(hw->Flags() & QKBUS_ACTIVE, 0u);
  }
  void TearDown() override {
    if (master) master->Release();
    if (itf) { EXPECT_EQ(itf->Release(), 0u); }
  }
  IQkReadAudioStream* Open(LONGLONG start, LONGLONG length, const WAVEFORMATEX& format) {
    IQkReadAudioStream* s = nullptr;
    EXPECT_EQ(itf->CreateBusRenderStream2(&s, 0, 0x3, start, length, nullptr, &format, 0, 77), S_OK);
    return s;
  }
  // Reads count frames at position into a fresh buffer: the answer, the frames and the samples.
  HRESULT ReadAt(IQkReadAudioStream* s, LONGLONG position, DWORD count, DWORD* done, std::vector<int16_t>* out,
                 WORD channels = 2) {
    RsBuffer buffer(static_cast<size_t>(count) * channels + 1);
    const HRESULT hr = s->Read(position, &buffer.token, count, done);
    if (out) out->assign(buffer.data.begin(), buffer.data.begin() + static_cast<long>(*done) * channels);
    return hr;
  }
  static bool IsRamp(const std::vector<int16_t>& v, LONGLONG from, WORD channels = 2) {
    for (size_t i = 0; i < v.size() / channels; ++i)
      for (WORD c = 0; c < channels; ++c)
        if (v[i * channels + c] != RsRamp(from + static_cast<LONGLONG>(i), c)) return false;
    return true;
  }

  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  CQKMixerIn* hw = nullptr;
  IQKMixerIn* master = nullptr;
  RsHost host;
};

// Two seconds read in reads of 1,000 frames from the range's start at 1 s: every frame equals the
// bus rendered directly at its position; the file libsndfile writes from them matches numpy's ramp.
TEST_F(RenderStreamTest, SequentialReadEqualsDirectRenderingAndNumpy) {
  const WAVEFORMATEX pcm = RsFormat(WAVE_FORMAT_PCM, 2, 16);
  IQkReadAudioStream* s = Open(10000000, 20000000, pcm);
  ASSERT_NE(s, nullptr);
  LONGLONG length = 0;
  ASSERT_EQ(s->GetLength(&length), S_OK);
  ASSERT_EQ(length, 2 * kRate);
  std::vector<int16_t> all;
  for (LONGLONG p = 0; p < length; p += 1000) {
    DWORD done = 0;
    std::vector<int16_t> part;
    ASSERT_EQ(ReadAt(s, p, 1000, &done, &part), S_OK) << p;
    ASSERT_EQ(done, 1000u);
    all.insert(all.end(), part.begin(), part.end());
  }
  // The bus rendered directly over the same range.
  const WAVEFORMATEX mix = RsFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 32);
  std::vector<float> direct(static_cast<size_t>(length) * 2);
  for (LONGLONG p = 0; p < length; p += kBlock) {
    hw->SetRenderPosition(kRate + p);
    const DWORD k = static_cast<DWORD>(std::min<LONGLONG>(kBlock, length - p));
    ASSERT_GE(hw->Render(&direct[static_cast<size_t>(p) * 2], 0, kRate + p, k, 0, 0, 1.0, hw->SecondRegion(),
                         hw->SecondFrames(), nullptr, nullptr),
              0);
  }
  std::vector<int16_t> expected(direct.size());
  QkAudio_Copy(&pcm, expected.data(), &mix, direct.data(), static_cast<LONG>(length), 1.0f);
  ASSERT_EQ(all, expected);
  EXPECT_TRUE(IsRamp(all, kRate));

  const auto dir = std::filesystem::temp_directory_path() / ("qk_rstream_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "mixdown.wav";
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_writef_short(f, all.data(), length), length);
  sf_close(f);
  const std::string script =
      "import sys, wave, numpy as np\n"
      "w = wave.open(sys.argv[1]); x = np.frombuffer(w.readframes(w.getnframes()), '<i2').reshape(-1, 2)\n"
      "n = np.arange(48000, 48000 + 96000)\n"
      "want = np.stack([(n * 3) % 20000, (n * 3 + 7) % 20000], axis=1)\n"
      "sys.exit(0 if w.getframerate() == 48000 and np.array_equal(x, want) else 1)\n";
  const auto py = dir / "check.py";
  FILE* out = std::fopen(py.c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fputs(script.c_str(), out);
  std::fclose(out);
  EXPECT_EQ(std::system(("/usr/bin/python3 '" + py.string() + "' '" + file.string() + "'").c_str()), 0)
      << "python3 with numpy is needed (scripts/bootstrap installs it)";
  std::filesystem::remove_all(dir);
  EXPECT_EQ(s->Release(), 0u);
}

// A read that names another position gets that position's frames, whether the period cache holds
// frames or not; reading from 0 again renders the range again from its start.
TEST_F(RenderStreamTest, ReadsThatJumpGetTheirOwnPosition) {
  IQkReadAudioStream* s = Open(0, 10000000, RsFormat(WAVE_FORMAT_PCM, 2, 16));
  ASSERT_NE(s, nullptr);
  std::vector<int16_t> v;
  DWORD done = 0;
  const struct {
    LONGLONG at;
    DWORD count;
  } reads[] = {{0, 100}, {5000, 300}, {5300, 700}, {200, 50}, {0, 2000}, {47000, 1000}, {1234, 1}};
  for (const auto& r : reads) {
    ASSERT_EQ(ReadAt(s, r.at, r.count, &done, &v), S_OK) << r.at;
    EXPECT_EQ(done, r.count);
    EXPECT_TRUE(IsRamp(v, r.at)) << r.at;
  }
  EXPECT_EQ(s->Release(), 0u);
}

// The last partial period gives only the frames up to the length and the next read answers 1;
// a count of 0 answers 1; past the end 1 with no frames.
TEST_F(RenderStreamTest, EndOfTheRange) {
  IQkReadAudioStream* s = Open(0, 10000000, RsFormat(WAVE_FORMAT_PCM, 2, 16));
  ASSERT_NE(s, nullptr);
  std::vector<int16_t> v;
  DWORD done = 7;
  EXPECT_EQ(ReadAt(s, 0, 0, &done, &v), S_FALSE);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(ReadAt(s, kRate - 100, 1000, &done, &v), S_FALSE);
  EXPECT_EQ(done, 100u);
  EXPECT_TRUE(IsRamp(v, kRate - 100));
  EXPECT_EQ(ReadAt(s, kRate, 1000, &done, &v), S_FALSE);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(ReadAt(s, kRate + 5000, 10, &done, &v), S_FALSE);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(s->Release(), 0u);
}

// The caller's buffer must hold every frame asked for, and a token that cannot be mapped fails the
// read; nothing is written either way.
TEST_F(RenderStreamTest, BuffersThatDoNotFitAreRefused) {
  IQkReadAudioStream* s = Open(0, 10000000, RsFormat(WAVE_FORMAT_PCM, 2, 16));
  ASSERT_NE(s, nullptr);
  DWORD done = 9;
  RsBuffer small(2000, 3996);  // 999 frames' bytes for 1,000 frames
  EXPECT_EQ(s->Read(0, &small.token, 1000, &done), E_INVALIDARG);
  EXPECT_EQ(done, 0u);
  for (int16_t x : small.data) ASSERT_EQ(x, 0);
  RsBuffer huge(16);
  EXPECT_EQ(s->Read(0, &huge.token, 0x80000000u, &done), E_INVALIDARG);
  RsBuffer foreign(2000);
  foreign.token.dwKind = QKMEMORYTOKEN_SECTION;
  foreign.token.hSection = reinterpret_cast<HANDLE>(0x1234);
  foreign.token.dwProcessId = 1;  // not a peer
  EXPECT_EQ(s->Read(0, &foreign.token, 10, &done), E_INVALIDARG);
  EXPECT_EQ(s->Read(0, nullptr, 10, &done), E_INVALIDARG);
  EXPECT_EQ(s->Release(), 0u);
}

// The stream's own operations: format and length records, the cookie, the requested format left
// unchanged but reported, the fixed answers; a data provider's listener sees every block read.
TEST_F(RenderStreamTest, RecordsAndListeners) {
  const WAVEFORMATEX pcm = RsFormat(WAVE_FORMAT_PCM, 2, 16);
  IQkReadAudioStream* s = Open(0, 10000000, pcm);
  ASSERT_NE(s, nullptr);
  LONGLONG value = 0;
  EXPECT_EQ(s->GetDuration(nullptr), E_INVALIDARG);
  EXPECT_EQ(s->GetDuration(&value), S_OK);
  EXPECT_EQ(value, 10000000);
  EXPECT_EQ(s->Op8(&value), S_OK);
  EXPECT_EQ(value, 77);
  DWORD align = 0, a = 9, b = 9, c = 9;
  EXPECT_EQ(s->GetBlockAlign(&align), S_OK);
  EXPECT_EQ(align, 4u);
  EXPECT_EQ(s->Op6(&a, &b, &c), S_OK);
  EXPECT_EQ(a * 100 + b * 10 + c, 100u);
  EXPECT_EQ(s->Op5(&a), S_OK);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(s->GetFileClass(nullptr), E_NOTIMPL);
  EXPECT_EQ(s->Op18(0), S_OK);
  _QKFILESTREAMFORMATINFOv2 info{};
  ASSERT_EQ(s->GetFormatInfo(&info), S_OK);
  EXPECT_EQ(info.dwSize, 184u);
  EXPECT_EQ(info.dwStreamType, 1u);
  EXPECT_EQ(info.length, kRate);
  EXPECT_TRUE(*info.WaveFormat() == pcm);
  _QKFILESTREAMFORMATINFOv2 asked = info;
  EXPECT_EQ(s->SetFormatInfo(&asked), S_OK);  // the same format
  asked.WaveFormat()->Init(96, RsFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 32));
  EXPECT_EQ(s->SetFormatInfo(&asked), 1);
  EXPECT_TRUE(*asked.WaveFormat() == pcm);
  ASSERT_EQ(s->GetBlockAlign(&align), S_OK);
  EXPECT_EQ(align, 4u);

  IQKMixerDataProvider* provider = nullptr;
  ASSERT_EQ(s->QueryInterface(IID_IQKMixerDataProvider, reinterpret_cast<void**>(&provider)), S_OK);
  RsListener listener;
  ASSERT_EQ(provider->AddClient(&listener), S_OK);
  DWORD done = 0;
  ASSERT_EQ(ReadAt(s, 0, 700, &done, nullptr), S_OK);
  ASSERT_EQ(ReadAt(s, 700, 300, &done, nullptr), S_OK);
  EXPECT_EQ(listener.frames, 1000u);
  EXPECT_EQ(listener.positions, (std::vector<LONGLONG>{0, 700}));
  EXPECT_EQ(provider->RemoveClient(&listener), S_OK);
  EXPECT_EQ(listener.refs.load(), 1u);
  ASSERT_EQ(ReadAt(s, 1000, 10, &done, nullptr), S_OK);
  EXPECT_EQ(listener.frames, 1000u);
  EXPECT_EQ(provider->Release(), 0u);
  EXPECT_EQ(s->Release(), 0u);
}

// Creation: formats a stream cannot deliver, operation 137, the callback kept by 136 and a mono
// stream through the channel-map renderer.
TEST_F(RenderStreamTest, CreationRulesAndChannelMap) {
  IQkReadAudioStream* s = nullptr;
  WAVEFORMATEX bad = RsFormat(WAVE_FORMAT_PCM, 2, 16);
  bad.nBlockAlign = 3;
  EXPECT_EQ(itf->CreateBusRenderStream2(&s, 0, 3, 0, 10000000, nullptr, &bad, 0, 0), E_INVALIDARG);
  bad = RsFormat(WAVE_FORMAT_PCM, 0, 16);
  EXPECT_EQ(itf->CreateBusRenderStream2(&s, 0, 3, 0, 10000000, nullptr, &bad, 0, 0), E_INVALIDARG);
  bad = RsFormat(0x55, 2, 16);
  EXPECT_EQ(itf->CreateBusRenderStream(&s, 0, 3, 0, 10000000, nullptr, &bad, 0, 0), E_INVALIDARG);
  bad = RsFormat(WAVE_FORMAT_QK_PCM_INT32, 2, 24);  // a sample type without a size: no block align fits
  bad.nBlockAlign = 0;
  EXPECT_EQ(itf->CreateClientRenderStream(&s, 0, 3, 0, 10000000, nullptr, &bad, 0, 0), E_INVALIDARG);
  EXPECT_EQ(itf->CreateBusRenderStream2(&s, 0, 3, 0, 10000000, nullptr, nullptr, 0, 0), E_POINTER);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(itf->Reserved137(), E_NOTIMPL);

  // A mono stream takes the left channel when the pair mask names one (0x55), else the right.
  const WAVEFORMATEX mono = RsFormat(WAVE_FORMAT_PCM, 1, 16);
  for (const auto& [mask, channel] : {std::pair<DWORD, WORD>{0x2, 1}, {0x3, 0}, {0xC, 0}}) {
    ASSERT_EQ(itf->CreateClientRenderStream(&s, 0, mask, 0, 10000000, nullptr, &mono, 5, 0), S_OK);
    DWORD done = 0;
    std::vector<int16_t> v;
    ASSERT_EQ(ReadAt(s, 100, 600, &done, &v, 1), S_OK);
    ASSERT_EQ(done, 600u);
    for (DWORD i = 0; i < done; ++i) ASSERT_EQ(v[i], RsRamp(100 + i, channel)) << mask << " " << i;
    EXPECT_EQ(s->Release(), 0u);
  }
}

// A multi-bus stream with a client for the master: the master's audio lands in the client's
// target channels (2 and 3 of a four-channel stream); the others stay silent.
TEST_F(RenderStreamTest, MultiBusClientGetsItsBus) {
  host.message = 25;  // the master's audio, not the output's own input
  tQKRENDERBUS bus{};
  bus.lBusIndex = 0;
  bus.eBusType = BUSTYPE_MASTER;
  bus.dwChannelMask = 0xFFFFFFFFu;
  bus.dwFirstChannel = 2;
  bus.dwChannelCount = 2;
  const WAVEFORMATEX quad = RsFormat(WAVE_FORMAT_PCM, 4, 16);
  // The virtual busses render while the mixer plays (no device asks for buffers here).
  ASSERT_EQ(itf->CuePlay(0, 1), S_OK);
  ASSERT_EQ(itf->StartPlay(0, 1), S_OK);
  IQkReadAudioStream* s = nullptr;
  ASSERT_EQ(itf->CreateMultiBusRenderStream(&s, &quad, 0, &bus, 1, 0, 10000000, 0, nullptr, 0), S_OK);
  for (LONGLONG at : {0, 2000, 30000}) {
    DWORD done = 0;
    std::vector<int16_t> v;
    ASSERT_EQ(ReadAt(s, at, 2000, &done, &v, 4), S_OK);
    ASSERT_EQ(done, 2000u);
    for (DWORD i = 0; i < done; ++i) {
      ASSERT_EQ(v[i * 4], 0);
      ASSERT_EQ(v[i * 4 + 1], 0);
      ASSERT_EQ(v[i * 4 + 2], RsRamp(at + i, 0)) << at << " " << i;
      ASSERT_EQ(v[i * 4 + 3], RsRamp(at + i, 1)) << at << " " << i;
    }
  }
  EXPECT_EQ(s->Release(), 0u);
  EXPECT_EQ(itf->StopPlay(), S_OK);
}

// Bus requests that could never deliver a frame are refused when the stream is made: a client
// without target channels would take its bus's frames without counting them (a split read would
// wait until the stream closes), and the target-channel map has 32 entries. One bad request
// among good ones refuses the stream.
TEST_F(RenderStreamTest, MultiBusRequestsThatCannotDeliverAreRefused) {
  const WAVEFORMATEX quad = RsFormat(WAVE_FORMAT_PCM, 4, 16);
  struct Case {
    DWORD first, count;
    HRESULT expected;
  };
  const Case cases[] = {
      {0, 0, E_INVALIDARG},           {2, 0, E_INVALIDARG},
      {0, 33, E_INVALIDARG},          {31, 2, E_INVALIDARG},
      {0xFFFFFFFFu, 2, E_INVALIDARG}, {2, 0xFFFFFFFFu, E_INVALIDARG},
      {0, 2, S_OK},                   {30, 2, S_OK},  // targets past the stream's channels are dropped
  };
  for (const Case& c : cases) {
    tQKRENDERBUS busses[2] = {};
    for (tQKRENDERBUS& b : busses) {
      b.eBusType = BUSTYPE_MASTER;
      b.dwChannelMask = 0xFFFFFFFFu;
      b.dwChannelCount = 2;
    }
    busses[1].dwFirstChannel = c.first;
    busses[1].dwChannelCount = c.count;
    for (DWORD flags : {0u, static_cast<DWORD>(QKRS_FLAG_SPLIT)}) {
      IQkReadAudioStream* s = reinterpret_cast<IQkReadAudioStream*>(this);
      EXPECT_EQ(itf->CreateMultiBusRenderStream(&s, &quad, flags, busses, 2, 0, 10000000, 0, nullptr, 0), c.expected)
          << c.first << " " << c.count << " " << flags;
      if (c.expected == S_OK) {
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->Release(), 0u);
      } else {
        EXPECT_EQ(s, nullptr);
      }
    }
  }
}

// Split mode (the host stream): the devices run on their own thread and the stream collects,
// period by period, what the master delivers; the frames arrive in order. Closing the host stream
// ends a read that waits.
TEST_F(RenderStreamTest, HostStreamCollectsWhatTheRunningMixerDelivers) {
  host.message = 25;
  ASSERT_EQ(itf->CuePlay(0, 1), S_OK);
  ASSERT_EQ(itf->StartPlay(0, 1), S_OK);
  const WAVEFORMATEX pcm = RsFormat(WAVE_FORMAT_PCM, 2, 16);
  IQkReadAudioStream* s = nullptr;
  ASSERT_EQ(itf->OpenHostStream(&s, &pcm, 0, 100000000), S_OK);
  ASSERT_EQ(itf->IsHostStreamOpen(), S_OK);
  DWORD done = 0;
  EXPECT_EQ(ReadAt(s, 0, 0, &done, nullptr), E_INVALIDARG);  // split mode: a count is needed
  itf->SetProcessingEnabled(1);
  cls.Start();
  std::vector<int16_t> all;
  for (int i = 0; i < 4; ++i) {
    std::vector<int16_t> v;
    ASSERT_EQ(ReadAt(s, 0, 1500, &done, &v), S_OK);
    ASSERT_EQ(done, 1500u);
    all.insert(all.end(), v.begin(), v.end());
  }
  // Frame after frame; a block the device thread finds the record taken by the reader is dropped
  // (the device never waits), so a jump forward is allowed, never a frame out of order.
  RsExpectFramesInOrder(all);
  // A read waiting when the stream closes ends with what it has.
  std::thread closer([&] {
    Sleep(30);
    itf->CloseHostStream();
  });
  std::vector<int16_t> v;
  EXPECT_EQ(ReadAt(s, 0, 48000 * 5, &done, &v), S_FALSE);
  EXPECT_LT(done, 48000u * 5);
  closer.join();
  cls.Stop();
  EXPECT_EQ(itf->IsHostStreamOpen(), S_FALSE);
  EXPECT_EQ(s->Release(), 0u);
  EXPECT_EQ(itf->StopPlay(), S_OK);
}

// Split mode with a client of the output itself: the device thread feeds the output's records as
// it plays, so the client gets the output's frames in order. (A read that got nothing would wait
// until the host stream closes: the closer ends it after a while.)
TEST_F(RenderStreamTest, SplitModeClientOfAnOutputGetsWhatItPlays) {
  host.message = 26;  // the output's own input: a ramp of its position
  ASSERT_EQ(itf->CuePlay(0, 1), S_OK);
  ASSERT_EQ(itf->StartPlay(0, 1), S_OK);
  const WAVEFORMATEX pcm = RsFormat(WAVE_FORMAT_PCM, 2, 16);
  IQkReadAudioStream* hostStream = nullptr;
  ASSERT_EQ(itf->OpenHostStream(&hostStream, &pcm, 0, 100000000), S_OK);  // the devices' period event
  tQKRENDERBUS output{};
  output.eBusType = BUSTYPE_HARDWARE;
  output.dwChannelMask = 0xFFFFFFFFu;
  output.dwChannelCount = 2;
  IQkReadAudioStream* s = nullptr;
  ASSERT_EQ(itf->CreateMultiBusRenderStream(&s, &pcm, QKRS_FLAG_SPLIT, &output, 1, 0, 100000000, 0, nullptr, 0),
            S_OK);
  itf->SetProcessingEnabled(1);
  cls.Start();
  // The fake class sends no period messages: its period ends are signalled here, and the host
  // stream closed after a while.
  std::atomic<bool> done{false};
  std::thread periods([&] {
    for (int i = 0; i < 1000 && !done.load(); ++i) {
      Sleep(5);
      SetEvent(mixer->HostStreamEvent());
    }
    itf->CloseHostStream();
  });
  std::vector<int16_t> all;
  for (int i = 0; i < 3; ++i) {
    DWORD got = 0;
    std::vector<int16_t> v;
    EXPECT_EQ(ReadAt(s, 0, 1500, &got, &v), S_OK);
    ASSERT_EQ(got, 1500u);
    all.insert(all.end(), v.begin(), v.end());
  }
  done = true;
  periods.join();
  RsExpectFramesInOrder(all);
  cls.Stop();
  EXPECT_EQ(s->Release(), 0u);
  EXPECT_EQ(hostStream->Release(), 0u);
  EXPECT_EQ(itf->StopPlay(), S_OK);
}

// A device thread that holds no lock of the mixer (the devices of some classes fill on their own
// threads, outside any period) feeds the output's records while the control thread registers
// records and tears them down: no record is changed or freed under a feed. A feed that meets the
// list being changed drops its block and counts it.
TEST_F(RenderStreamTest, RecordsComeAndGoWhileTheDeviceFeedsThem) {
  const WAVEFORMATEX mix = RsFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 32);
  std::vector<float> block(2 * 64, 0.5f);
  std::atomic<bool> stop{false};
  std::atomic<int> fed{0};
  std::thread device([&] {
    while (!stop.load())
      if (hw->FeedSnapshots(&mix, block.data(), 0, 64) == S_OK) ++fed;
  });
  tQKSNAPSHOT records[4];
  for (int round = 0; round < 2000 || fed.load() < 100; ++round) {
    for (tQKSNAPSHOT& r : records) {
      QkSnapshot_Init(&r);
      ASSERT_EQ(QkSnapshot_Attach(&r, hw), S_OK);
    }
    for (tQKSNAPSHOT& r : records) QkSnapshot_Destroy(&r);
  }
  stop = true;
  device.join();
  EXPECT_EQ(hw->FeedSnapshots(&mix, block.data(), 0, 64), S_FALSE);  // none left

  tQKSNAPSHOTLIST list{};
  tQKSNAPSHOT r;
  QkSnapshot_Init(&r);
  ASSERT_EQ(QkSnapshots_Add(&list, &r, 4096), S_OK);
  list.busy = 1;  // being changed
  EXPECT_EQ(QkSnapshots_Feed(&list, &mix, block.data(), 64), S_FALSE);
  EXPECT_EQ(list.dropped, 64u);
  EXPECT_EQ(r.stored, 0u);
  list.busy = 0;
  EXPECT_EQ(QkSnapshots_Feed(&list, &mix, block.data(), 64), S_OK);
  EXPECT_EQ(r.stored, 64u);
  QkSnapshots_Clear(&list);
  QkSnapshot_Destroy(&r);
}

}  // namespace

// A multichannel mixer refuses a single-bus stream for any selector but all ones.
TEST(RenderStreamMultichannel, SelectorMustBeAllOnes) {
  CallRecorder rec;
  FakeAudioClass cls{&rec, 3, 0};
  CQKMixer* mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
  IQKMixer* itf = nullptr;
  ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
  ASSERT_EQ(mixer->Init(MIXERTYPE_SURROUND, 6, 1), S_OK);
  const WAVEFORMATEX f = RsFormat(WAVE_FORMAT_PCM, 2, 16);
  IQkReadAudioStream* s = nullptr;
  EXPECT_EQ(itf->CreateBusRenderStream2(&s, 0, 3, 0, 10000000, nullptr, &f, 0, 0), E_UNEXPECTED);
  EXPECT_EQ(itf->CreateClientRenderStream(&s, 1, 3, 0, 10000000, nullptr, &f, 0, 0), E_UNEXPECTED);
  ASSERT_EQ(itf->CreateBusRenderStream2(&s, 0xFFFFFFFFu, 3, 0, 10000000, nullptr, &f, 0, 0), S_OK);
  EXPECT_EQ(s->Release(), 0u);
  EXPECT_EQ(itf->Release(), 0u);
}

namespace {
// Each pair of the 5.1 master carries its own value: 0.1 front, 0.2 centre, 0.3 rear.
LONG RsPairHost(void*, IQKMixerIn*, DWORD message, const WAVEFORMATEX* format, void* buffer, LONGLONG, DWORD frames,
                double, DWORD, DWORD mask, tQKDEVTIMEINFO*) {
  if (message != 25) return QKRENDER_NO_AUDIO;
  const float v = mask == 0x3 ? 0.1f : mask == 0xC ? 0.2f : mask == 0x30 ? 0.3f : 0.9f;
  std::vector<float> f(static_cast<size_t>(frames) * format->nChannels, v);
  const WAVEFORMATEX fl = RsFormat(WAVE_FORMAT_IEEE_FLOAT, format->nChannels, 32);
  QkAudio_Copy(format, buffer, &fl, f.data(), static_cast<LONG>(frames), 1.0f);
  return static_cast<LONG>(frames);
}
std::vector<DWORD> g_offered;
LONG RsMixIn(IUnknown*, ULONGLONG context, const WAVEFORMATEX*, void*, const WAVEFORMATEX*, const void*, DWORD,
             DWORD pairMask, DWORD, void*, DWORD) {
  g_offered.push_back(pairMask);
  return static_cast<LONG>(context);  // 1: mix the pair in
}
}  // namespace

// A 5.1 mixer over three outputs, the front one active: a six-channel stream takes the front pair
// from it and leaves the pairs of inactive outputs silent; a stereo fold-down offers every pair to
// the stream callback, mixes what it accepts, and stays silent without a callback.
TEST(RenderStreamMultichannel, PairsAndStereoFoldDown) {
  CallRecorder rec;
  FakeAudioClass cls{&rec, 3, 0};
  CQKMixer* mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
  IQKMixer* itf = nullptr;
  ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
  ASSERT_EQ(mixer->Init(MIXERTYPE_SURROUND, 6, 1), S_OK);
  const WAVEFORMATEX mix = RsFormat(WAVE_FORMAT_IEEE_FLOAT, 6, 32), dev = RsFormat(WAVE_FORMAT_PCM, 2, 16);
  ASSERT_EQ(itf->SetFormats(&mix, &dev), S_OK);
  mixer->SetBufferLayout((static_cast<LONGLONG>(kBlock) * 10000000 + kRate - 1) / kRate, 1);
  mixer->RenderHooks().host = &RsPairHost;
  IQKMixerIn* master = nullptr;
  ASSERT_EQ(itf->GetBusByIndex(&master, BUSTYPE_MASTER, 0), S_OK);
  // The master's pairs to the three outputs.
  for (LONG k = 0; k < 3; ++k) {
    IQKMixerIn* hw = nullptr;
    ASSERT_EQ(itf->GetBusByIndex(&hw, BUSTYPE_HARDWARE, k), S_OK);
    ASSERT_GE(master->SetOutputRouting(hw->GetRoutingId(), 3u << (2 * k)), 0);
    hw->Release();
  }
  WAVEFORMATEX six = RsFormat(WAVE_FORMAT_IEEE_FLOAT, 6, 32);
  master->GetFormat(&six);
  ASSERT_EQ(master->Prepare(&six, 0), S_OK);
  const WAVEFORMATEX stereo = RsFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 32);
  ASSERT_EQ(mixer->PreviewBus()->Prepare(&stereo, 0), S_OK);
  ASSERT_EQ(itf->EnterTransportMode(), S_OK);
  cls.Stop();
  ASSERT_EQ(itf->CuePlay(0, 1), S_OK);
  ASSERT_EQ(itf->StartPlay(0, 1), S_OK);

  // Only the front output plays here (the others have nothing prepared on them): the pairs the
  // master routes to outputs that are not active stay silent.
  IQKMixerIn* front = nullptr;
  ASSERT_EQ(itf->GetBusByIndex(&front, BUSTYPE_HARDWARE, 0), S_OK);
  ASSERT_NE(static_cast<CQKMixerIn*>(front)->Flags() & QKBUS_ACTIVE, 0u);
  front->Release();
  IQKMixerIn* side = nullptr;
  ASSERT_EQ(itf->GetBusByIndex(&side, BUSTYPE_HARDWARE, 1), S_OK);
  ASSERT_EQ(static_cast<CQKMixerIn*>(side)->Flags() & QKBUS_ACTIVE, 0u);
  side->Release();
  IQkReadAudioStream* s = nullptr;
  const WAVEFORMATEX f6 = RsFormat(WAVE_FORMAT_IEEE_FLOAT, 6, 32);
  ASSERT_EQ(itf->CreateBusRenderStream2(&s, 0xFFFFFFFFu, 0x3F, 0, 10000000, nullptr, &f6, 0, 0), S_OK);
  std::vector<float> buf(6 * 300 + 8, -1.0f);
  _qkmemorytoken token{};
  token.hSection = INVALID_HANDLE_VALUE;
  token.pAddress = buf.data();
  token.cbData = static_cast<DWORD>(buf.size() * sizeof(float));
  token.dwProcessId = GetCurrentProcessId();
  DWORD done = 0;
  ASSERT_EQ(s->Read(0, &token, 300, &done), S_OK);
  ASSERT_EQ(done, 300u);
  for (DWORD i = 0; i < done; ++i) {
    ASSERT_NEAR(buf[6 * i], 0.1f, 1e-3) << i;
    ASSERT_NEAR(buf[6 * i + 1], 0.1f, 1e-3) << i;
    for (DWORD c = 2; c < 6; ++c) ASSERT_EQ(buf[6 * i + c], 0.0f) << i;
  }
  EXPECT_EQ(s->Release(), 0u);

  const WAVEFORMATEX f2 = RsFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 32);
  for (const DWORD answer : {1u, 0u}) {
    for (const bool withCallback : {true, false}) {
      if (!withCallback && answer == 0) continue;
      g_offered.clear();
      ASSERT_EQ(itf->CreateClientRenderStream(&s, 0xFFFFFFFFu, 0x2000000 | 0x3F, 0, 10000000,
                                              withCallback ? &RsMixIn : nullptr, &f2, answer, 0),
                S_OK);
      std::fill(buf.begin(), buf.end(), -1.0f);
      ASSERT_EQ(s->Read(0, &token, 300, &done), S_OK);
      ASSERT_EQ(done, 300u);
      const float want = withCallback && answer == 1 ? 0.1f : 0.0f;
      for (DWORD i = 0; i < 2 * done; ++i) ASSERT_NEAR(buf[i], want, 1e-3) << answer << withCallback << " " << i;
      if (withCallback) { EXPECT_EQ(g_offered, (std::vector<DWORD>{0x3, 0xC, 0x30})); }
      EXPECT_EQ(s->Release(), 0u);
    }
  }
  itf->StopPlay();
  master->Release();
  EXPECT_EQ(itf->Release(), 0u);
}

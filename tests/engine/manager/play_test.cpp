// A host that knows only the plain functions (Transport_*, Mixer_*) and the interfaces they hand
// out plays a WAV file through the default device into the platform's WAV sink: the transport's
// play runs from the start to the file's end and stops by itself, and the sink holds the file
// sample for sample after the device's leading silence (numpy compares them).
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <algorithm>
#include <climits>

#include "manager_fixture.h"

using namespace mgrtest;

namespace {

std::string RunShell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The host's side: a track of stereo float frames per bus, served at the asked position (past
// a track's end: no audio).
struct PlayHost final : IQKMixerHost {
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKMixerHost)) return E_NOINTERFACE;
    *out = static_cast<IQKMixerHost*>(this);
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(PostEvent)(const void*, ULONGLONG) override { return S_OK; }
  STDMETHOD(SetProperty)(REFGUID, LONGLONG, DWORD, const void*) override { return S_OK; }

  struct Track {
    std::vector<float> frames;  // interleaved left, right
    IQKMixerIn* bus = nullptr;
  };
  static LONGLONG Callback(_tmixercb* r, DWORD message, ULONGLONG context, DWORD, void* buffer, DWORD frames,
                           void* format, DWORD) {
    auto* self = reinterpret_cast<PlayHost*>(static_cast<uintptr_t>(context));
    if (message != 25 || !r) return message == 25 ? -2 : 0;
    const auto* f = static_cast<const WAVEFORMATEX*>(format);
    if (!f || f->nChannels != 2 || f->wBitsPerSample != 32) return -2;
    for (size_t t = 0; t < self->tracks.size(); ++t) {
      const Track& track = self->tracks[t];
      if (r->pBus != track.bus) continue;
      const LONGLONG have = static_cast<LONGLONG>(track.frames.size() / 2);
      const LONGLONG at = r->llPosition;
      if (at < 0 || at >= have) return -2;
      auto* out = static_cast<float*>(buffer);
      for (DWORD i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c) out[2 * i + c] = at + i < have ? track.frames[size_t(2 * (at + i) + c)] : 0.0f;
      if (t == 0) self->served += frames;
      return frames;
    }
    return -2;
  }
  // The send-mix callback of the host link: the sending bus's frames at the send level into the
  // receiving bus (stereo float on both sides).
  static LONG SendMix(IQKMixer*, ULONGLONG context, IQKMixerIn*, IQKMixerIn*, const WAVEFORMATEX* dstFormat,
                      void* dst, const WAVEFORMATEX*, const void* src, DWORD frames, LONGLONG, DWORD, void*, DWORD) {
    auto* self = reinterpret_cast<PlayHost*>(static_cast<uintptr_t>(context));
    if (dst == nullptr || src == nullptr || dstFormat->nChannels != 2) return 0;
    auto* d = static_cast<float*>(dst);
    const auto* f = static_cast<const float*>(src);
    for (DWORD i = 0; i < 2 * frames; ++i) d[i] += float(self->sendLevel) * f[i];
    self->sent += frames;
    return 0;
  }
  std::vector<Track> tracks;
  std::atomic<LONGLONG> served{0};  // frames of the first track
  double sendLevel = 0.0;
  std::atomic<LONGLONG> sent{0};
};

// Stereo 16-bit PCM frames of a WAV file that holds a plain "fmt " and "data" chunk.
std::vector<int16_t> ReadPcm16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> out;
  for (size_t at = 12; at + 8 <= b.size();) {
    uint32_t size = 0;
    std::memcpy(&size, b.data() + at + 4, 4);
    if (b.compare(at, 4, "data") == 0) {
      const size_t n = std::min<size_t>(size, b.size() - at - 8) / 2;
      out.resize(n);
      std::memcpy(out.data(), b.data() + at + 8, n * 2);
      break;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

// The host agrees to every transport message (a stop at the end among them).
HRESULT AgreeingHost(IQKTransport*, DWORD, DWORD*, ULONGLONG, LONGLONG*, HRESULT) { return S_OK; }

class PlayFunctionsBase : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ASSERT_TRUE(QkPlat_SetClockMode("auto"));
    QkPlat_RegisterClockThread(TRUE);
  }
  void TearDown() override {
    if (mixer_) Finish();
    ManagerTest::TearDown();
    QkPlat_RegisterClockThread(FALSE);
    QkPlat_SetClockMode("real");
  }

  // The transport with audio over the classic wave class, its mixer, one bus per track routed
  // to the master, the host attached with a 48 kHz float mix into 16-bit stereo devices.
  void Start(DWORD keepOpen, _tmixerhost* extra = nullptr, DWORD mixerFlags = 0x2) {
    ASSERT_EQ(Transport_Init(AgreeingHost, 0, 0x30000000u, mixerFlags, nullptr, nullptr), S_OK);
    IMixerDriverModel* model = nullptr;
    ASSERT_EQ(Mixer_GetDriverModel(1, nullptr, &model), S_OK);
    ASSERT_EQ(model->CreateMixer(&mixer_, 1, 2, 1), S_OK);
    model->Release();
    ASSERT_EQ(Mixer_SetActive(mixer_), S_OK);
    IQKTransport* transport = nullptr;
    ASSERT_EQ(Transport_QueryInternalInterface(IID_IQKTransport, reinterpret_cast<void**>(&transport)), S_OK);
    ASSERT_EQ(transport->SetMixer(mixer_), S_OK);
    transport->Release();
    for (PlayHost::Track& t : host_.tracks) ASSERT_EQ(mixer_->AddBus(0x80000000u, &t.bus), S_OK);
    _tmixerhost record{};
    if (extra) record = *extra;
    record.wfxMix = {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 48000 * 8, 8, 32, 0};
    record.wfxOutput = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
    record.pfnHostCallback = &PlayHost::Callback;
    record.ullHostContext = reinterpret_cast<uintptr_t>(&host_);
    record.dwKeepAudioOpen = keepOpen;
    record.rtBufferPeriod = 4 * LONGLONG(bufferFrames_) * 10000000 / 48000 + 1;
    ASSERT_EQ(mixer_->AttachHost(&host_, &record), S_OK);
    mixer_->SetProcessingEnabled(1);  // the devices play what the busses render
  }
  // The first output port, enabled and armed, with a 16-bit stereo record client (null and a
  // failure when any step fails).
  IQKMixerOut* ArmPort(QkPortRecordCallback whole, void* client) {
    IQKMixerOut* port = nullptr;
    if (mixer_->GetOutDevice(&port, BUSTYPE_OUTPUT_PORTS, 0) != S_OK || port == nullptr) return nullptr;
    const WAVEFORMATEX pcm = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
    if (port->SetEnabled(1) != S_OK ||
        port->AttachRecordClient(&pcm, whole, nullptr, reinterpret_cast<uintptr_t>(client)) != S_OK ||
        port->Arm() != S_OK) {
      port->Release();
      return nullptr;
    }
    return port;
  }
  // Waits (on the process clock) until the first track was asked for `frames` frames.
  bool WaitServed(LONGLONG frames) {
    for (int i = 0; i < 2000 && host_.served.load() < frames; ++i) Sleep(10);
    return host_.served.load() >= frames;
  }
  void Finish() {
    EXPECT_EQ(mixer_->DetachHost(), S_OK);
    for (PlayHost::Track& t : host_.tracks)
      if (t.bus) t.bus->Release();
    EXPECT_EQ(Transport_Cleanup(), S_FALSE);
    EXPECT_EQ(mixer_->Release(), 0u);
    mixer_ = nullptr;
  }
  // A track whose frames all differ from their neighbours and from silence, exact in 16 bits.
  static std::vector<float> Ramp(LONGLONG frames, int seed) {
    std::vector<float> f(size_t(2 * frames));
    for (LONGLONG i = 0; i < frames; ++i) {
      f[size_t(2 * i)] = float(((i * 37 + seed) % 20000) + 1) / 32768.0f;
      f[size_t(2 * i + 1)] = -float(((i * 53 + seed) % 20000) + 1) / 32768.0f;
    }
    return f;
  }
  // The sink's frames from its first one that is not silent.
  std::vector<int16_t> SinkBody(const std::string& name) {
    std::vector<int16_t> out = ReadPcm16(Path(name));
    size_t first = 0;
    while (first + 1 < out.size() && out[first] == 0 && out[first + 1] == 0) first += 2;
    return std::vector<int16_t>(out.begin() + std::ptrdiff_t(first), out.end());
  }
  static std::vector<int16_t> Pcm(const std::vector<float>& f) {
    std::vector<int16_t> out;
    for (float v : f) out.push_back(int16_t(std::lrint(v * 32768.0f)));
    return out;
  }

  PlayHost host_;
  IQKMixer* mixer_ = nullptr;
  DWORD bufferFrames_ = 512;  // frames of each of the four device buffers
};

// keepOpen 0: the devices close between runs and a cue pre-rolls them (the first buffers are
// rendered while the cue is in progress); 1: they stay open and the start plays at once.
class PlayFunctionsTest : public PlayFunctionsBase, public ::testing::WithParamInterface<DWORD> {};

TEST_P(PlayFunctionsTest, AHostOfThePlainFunctionsPlaysAWavFileFromStartToEnd) {
  // A third of a second of two tones, left and right.
  ASSERT_EQ(RunShell("sox -D -n -r 48000 -c 2 -b 16 " + Path("in.wav") +
                     " synth 0.333 sine 440 sine 660 vol 0.7 2>&1 && echo ok"),
            "ok\n");
  const std::vector<int16_t> pcm = ReadPcm16(Path("in.wav"));
  ASSERT_EQ(pcm.size(), size_t(2 * 15984));  // 0.333 s at 48 kHz
  host_.tracks.resize(1);
  for (int16_t s : pcm) host_.tracks[0].frames.push_back(float(s) / 32768.0f);
  Configure("[waveout.0]\nname=Sink\nbackend=wav:" + Path("out.wav") + "\n[wavein.0]\nname=In\nbackend=silence\n");
  Start(GetParam());

  const LONGLONG length = 15984LL * 10000000 / 48000;
  ASSERT_EQ(Transport_StartRec(0x20000000u, 0, length, 0, 0, 0, 1), S_OK);
  for (int i = 0; i < 400 && (Transport_GetStatus() & 0x2); ++i) Sleep(10);
  EXPECT_EQ(Transport_GetStatus() & 0x2, 0u) << "the play did not end at the file's end";
  Finish();
  EXPECT_GE(host_.served.load(), 15984);

  // The sink: leading silence of the device, then the file unchanged, then at most the silence
  // of the last buffers.
  const std::string script =
      "import numpy as np, wave\n"
      "def rd(p):\n"
      "  w = wave.open(p); return np.frombuffer(w.readframes(w.getnframes()), '<i2').reshape(-1, 2)\n"
      "i = rd('" + Path("in.wav") + "'); o = rd('" + Path("out.wav") + "')\n"
      "first = lambda a: int(np.flatnonzero(np.any(a != 0, axis=1))[0]) if np.any(a) else len(a)\n"
      "lead = first(o) - first(i)\n"
      "body = o[lead:lead + len(i)]\n"
      "print(len(body) == len(i) and bool(np.array_equal(body, i)), bool(np.all(o[lead + len(i):] == 0)))\n";
  std::ofstream(Path("check.py")) << script;
  EXPECT_EQ(RunShell("/usr/bin/python3 " + Path("check.py") + " 2>&1"), "True True\n");
}

INSTANTIATE_TEST_SUITE_P(DevicesOpen, PlayFunctionsTest, ::testing::Values(0u, 1u));

// A range of the timeline looped: the sink holds the track up to the range's end and then the
// range again and again, 20 times, with no gap, until the host stops.
TEST_P(PlayFunctionsTest, ALoopedRangePlaysTwentyTimesWithoutAGap) {
  const LONGLONG total = 9600, loopStart = 4800, loopLength = 2400;  // 0.2 s; the range 0.1 s + 50 ms
  host_.tracks.resize(1);
  host_.tracks[0].frames = Ramp(total, 0);
  Configure("[waveout.0]\nname=Sink\nbackend=wav:" + Path("out.wav") + "\n[wavein.0]\nname=In\nbackend=silence\n");
  Start(GetParam());
  const LONGLONG wanted = loopStart + 20 * loopLength;
  ASSERT_EQ(Transport_StartRec(0x20000000u, 0, total * 10000000 / 48000, loopStart * 10000000 / 48000,
                               loopLength * 10000000 / 48000, 0, 1),
            S_OK);
  EXPECT_TRUE(WaitServed(wanted + 4096));
  EXPECT_NE(Transport_GetStatus() & 0x2, 0u) << "the play stopped by itself";
  EXPECT_EQ(Transport_StopRec(1, 0, 0), S_OK);
  Finish();

  const std::vector<int16_t> body = SinkBody("out.wav");
  const std::vector<int16_t> track = Pcm(host_.tracks[0].frames);
  ASSERT_GE(body.size(), size_t(2 * wanted));
  LONGLONG mismatch = -1;
  for (LONGLONG i = 0; i < wanted && mismatch < 0; ++i) {
    const LONGLONG k = i < loopStart ? i : loopStart + (i - loopStart) % loopLength;
    if (body[size_t(2 * i)] != track[size_t(2 * k)] || body[size_t(2 * i + 1)] != track[size_t(2 * k + 1)])
      mismatch = i;
  }
  EXPECT_EQ(mismatch, -1) << "the sink leaves the looped track at frame " << mismatch;
}

// Device buffers of 16 frames, shorter than the millisecond a wait can last: the play still runs
// to its end and stops by itself, and the sink holds every frame of the track.
TEST_F(PlayFunctionsBase, SixteenFrameBuffersPlayToTheEnd) {
  const LONGLONG total = 2400;  // 50 ms
  host_.tracks.resize(1);
  host_.tracks[0].frames = Ramp(total, 5);
  bufferFrames_ = 16;
  Configure("[waveout.0]\nname=Sink\nbackend=wav:" + Path("out.wav") + "\n[wavein.0]\nname=In\nbackend=silence\n");
  Start(1);
  ASSERT_EQ(Transport_StartRec(0x20000000u, 0, total * 10000000 / 48000, 0, 0, 0, 1), S_OK);
  // Watched on the host's time: a transport thread that never sleeps holds the automatic clock.
  QkPlat_RegisterClockThread(FALSE);
  for (int i = 0; i < 1000 && (Transport_GetStatus() & 0x2); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  QkPlat_RegisterClockThread(TRUE);
  EXPECT_EQ(Transport_GetStatus() & 0x2, 0u) << "the play did not end";
  if (Transport_GetStatus() & 0x2) EXPECT_EQ(Transport_StopRec(1, 0, 0), S_OK);
  Finish();
  const std::vector<int16_t> body = SinkBody("out.wav");
  const std::vector<int16_t> track = Pcm(host_.tracks[0].frames);
  ASSERT_GE(body.size(), track.size());
  EXPECT_TRUE(std::equal(track.begin(), track.end(), body.begin()));
}

}  // namespace

namespace {

// Bus edits on one thread while another starts and stops the transport: every call answers,
// nothing is left holding the output, and the engine plays the next start in full.
struct EditLoop {
  IQKMixer* mixer;
  int rounds;
  std::atomic<int> failures{0};
};

DWORD WINAPI EditBusses(LPVOID context) {
  auto* edit = static_cast<EditLoop*>(context);
  for (int i = 0; i < edit->rounds; ++i) {
    IQKMixerIn* bus = nullptr;
    if (FAILED(edit->mixer->AddBus(0x80000000u, &bus)) || bus == nullptr) {
      ++edit->failures;
      continue;
    }
    const LONG number = bus->GetRoutingId();
    bus->Release();
    if (edit->mixer->RemoveBus(number) != S_OK) ++edit->failures;
  }
  return 0;
}

TEST_P(PlayFunctionsTest, BusEditsOnOneThreadWhileAnotherStartsAndStopsTheTransport) {
  const LONGLONG total = 4800;
  host_.tracks.resize(1);
  host_.tracks[0].frames = Ramp(total, 7);
  // The output's first open fails: that start fails and lets go of whatever it took.
  Configure("[waveout.0]\nname=Sink\nfail=2\nbackend=wav:" + Path("out.wav") +
            "\n[wavein.0]\nname=In\nbackend=silence\n");
  Start(GetParam());
  EXPECT_TRUE(FAILED(Transport_StartRec(0x20000000u, 0, total * 10000000 / 48000, 0, 0, 0, 1)));
  EXPECT_EQ(Transport_GetStatus() & 0x2, 0u);
  EditLoop edit{mixer_, 16};
  HANDLE thread = CreateThread(nullptr, 0, EditBusses, &edit, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  for (int i = 0; i < 16; ++i) {
    const HRESULT start = Transport_StartRec(0x20000000u, 0, total * 10000000 / 48000, 0, 0, 0, 1);
    EXPECT_TRUE(SUCCEEDED(start)) << "start " << i << ": " << std::hex << start;
    Transport_StopRec(1, 0, 0);
  }
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(edit.failures.load(), 0);

  // The next play runs from start to end into the sink: its last frames are the track's.
  ASSERT_EQ(Transport_StartRec(0x20000000u, 0, total * 10000000 / 48000, 0, 0, 0, 1), S_OK);
  for (int i = 0; i < 400 && (Transport_GetStatus() & 0x2); ++i) Sleep(10);
  EXPECT_EQ(Transport_GetStatus() & 0x2, 0u) << "the play did not end";
  Finish();
  std::vector<int16_t> sink = ReadPcm16(Path("out.wav"));
  while (sink.size() >= 2 && sink[sink.size() - 1] == 0 && sink[sink.size() - 2] == 0) sink.resize(sink.size() - 2);
  const std::vector<int16_t> track = Pcm(host_.tracks[0].frames);
  ASSERT_GE(sink.size(), track.size());
  EXPECT_TRUE(std::equal(track.begin(), track.end(), sink.end() - std::ptrdiff_t(track.size())));
}

}  // namespace

namespace {

// An FX bus on the master and every bus sending to it at half level: the host's send-mix callback
// (given through the host link) mixes each send into the FX bus, and the sink holds the busses
// once directly and once more at half level through the FX bus.
TEST_P(PlayFunctionsTest, AHostHearsItsSendsThroughAnFXBus) {
  const LONGLONG total = 4800;
  host_.tracks.resize(2);
  for (int t = 0; t < 2; ++t) {
    host_.tracks[size_t(t)].frames.resize(size_t(2 * total));
    for (LONGLONG i = 0; i < 2 * total; ++i)  // even values: half of them stays exact in 16 bits
      host_.tracks[size_t(t)].frames[size_t(i)] = float(2 * ((i * (37 + 16 * t) + 11 * t) % 5000 + 1)) / 32768.0f;
  }
  host_.sendLevel = 0.5;
  Configure("[waveout.0]\nname=Sink\nbackend=wav:" + Path("out.wav") + "\n[wavein.0]\nname=In\nbackend=silence\n");
  _tmixerhost link{};
  link.ullHostLink3[0] = reinterpret_cast<uintptr_t>(&PlayHost::SendMix);
  link.ullHostLink3[1] = reinterpret_cast<uintptr_t>(&host_);
  Start(GetParam(), &link);
  IQKMixerIn* fx = nullptr;
  ASSERT_EQ(mixer_->AddFXBus(0, &fx), S_OK);  // on the master
  for (PlayHost::Track& t : host_.tracks) {
    ASSERT_EQ(t.bus->SetSendLevel(BUSTYPE_FX, 0, host_.sendLevel), S_OK);
    EXPECT_EQ(t.bus->GetSendLevel(BUSTYPE_FX, 0), host_.sendLevel);
  }
  ASSERT_EQ(Transport_StartRec(0x20000000u, 0, total * 10000000 / 48000, 0, 0, 0, 1), S_OK);
  for (int i = 0; i < 400 && (Transport_GetStatus() & 0x2); ++i) Sleep(10);
  EXPECT_EQ(Transport_GetStatus() & 0x2, 0u) << "the play did not end";
  fx->Release();
  Finish();
  EXPECT_GE(host_.sent.load(), 2 * total);

  const std::vector<int16_t> body = SinkBody("out.wav");
  ASSERT_GE(body.size(), size_t(2 * total));
  LONGLONG mismatch = -1;
  for (LONGLONG i = 0; i < 2 * total && mismatch < 0; ++i) {
    const double sum = double(host_.tracks[0].frames[size_t(i)]) + host_.tracks[1].frames[size_t(i)];
    if (body[size_t(i)] != int16_t(std::lrint(1.5 * sum * 32768.0))) mismatch = i / 2;
  }
  EXPECT_EQ(mismatch, -1) << "the sink is not the busses plus their sends from frame " << mismatch;
}

}  // namespace

namespace {

// The time codes of the whole quarter-frame sequences of a MIDI log (pieces 0 to 7 in order), in
// frames at 25 fps, with the log's millisecond of their first piece.
std::vector<std::pair<long, long>> LoggedCodes(const std::string& file) {
  const std::string text = RunShell("/usr/bin/python3 " QK_TEST_DATA_DIR "/transport/mtc_decode.py " + file);
  std::istringstream in(text);
  std::vector<std::pair<long, long>> out;
  std::string kind;
  int v[8] = {}, next = 0;
  long first = 0;
  while (in >> kind) {
    long ms = 0;
    int a = 0, b = 0;
    if (kind != "qf") {
      int c = 0, d = 0;
      in >> ms >> a >> b >> c >> d;
      continue;
    }
    in >> ms >> a >> b;
    if (a != next) {
      next = 0;
      if (a != 0) continue;
    }
    if (a == 0) first = ms;
    v[a] = b;
    if (++next == 8) {
      const long h = (v[7] & 1) << 4 | v[6], m = v[5] << 4 | v[4], sec = v[3] << 4 | v[2], f = v[1] << 4 | v[0];
      out.push_back({first, ((h * 60 + m) * 60 + sec) * 25 + f});
      next = 0;
    }
  }
  return out;
}

// Time code on a MIDI log while playing: a seek to 5 s after a second of play moves the quarter
// frames on from 5 s, where a slave would be.
TEST_F(PlayFunctionsBase, TimeCodeFollowsALocate) {
  host_.tracks.resize(1);
  host_.tracks[0].frames = Ramp(4800, 5);
  ASSERT_TRUE(QkPlat_SetClockMode("real"));  // the input delivers while this thread runs
  Configure("[waveout.0]\nname=Sink\nbackend=wav:" + Path("out.wav") +
            "\n[wavein.0]\nname=In\nbackend=silence\n[midiout.0]\nname=MTC Log\nbackend=log:" + Path("mtc.mid") +
            "\n");
  Start(0, nullptr, 0x2002);  // the wave models and the MIDI outputs
  MTCOutputSettings s{};
  const std::u16string name = u"MTC Log";
  std::copy(name.begin(), name.end(), s.name);
  s.offset = _smpteval{3, 0, 0, 0, 0, 0};
  s.format = 3;  // 25 fps
  s.freeRun = 1;
  s.timerPeriod = 4;
  s.timerResolution = 2;
  ASSERT_EQ(Transport_SetMetric(32, &s), S_OK);
  ASSERT_EQ(Transport_GenerateSync(1, 1), S_OK);
  ASSERT_EQ(Transport_StartRec(0x20000000u, 0, 100000000, 0, 0, 0, 1), S_OK);  // a 10 s timeline
  Sleep(1000);
  ASSERT_EQ(Transport_Seek(0x20000000u, 50000000, -1, nullptr), S_OK);
  Sleep(1000);
  EXPECT_EQ(Transport_StopRec(1, 0, 0), S_OK);
  EXPECT_EQ(Transport_GenerateSync(0, 1), S_OK);
  Finish();

  const auto codes = LoggedCodes(Path("mtc.mid"));
  ASSERT_GE(codes.size(), 20u);  // 12.5 sequences a second at 25 fps
  // Every sequence carries the time code of the transport position it was sent at, to within the
  // two frames a sequence spans: 0 s at the start, 5 s from the seek on. The seek is where the
  // code jumps, a second after the start (less the time the first sequence took to come, more
  // on a busy machine).
  const long start = codes.front().first;
  long jumps = 0;
  size_t seek = codes.size();
  for (size_t i = 1; i < codes.size(); ++i)
    if (codes[i].second != codes[i - 1].second + 2) {
      ++jumps;
      if (seek == codes.size()) seek = i;
    }
  EXPECT_EQ(jumps, 1) << "the time code jumps once, at the seek";
  ASSERT_LT(seek, codes.size());
  const long seekAt = codes[seek].first - start;
  EXPECT_GE(seekAt, 500);
  EXPECT_LE(seekAt, 2000);
  for (size_t i = 0; i < codes.size(); ++i) {
    const long elapsed = codes[i].first - start;  // ms of the log
    const long expected = (i < seek ? elapsed : elapsed - seekAt + 5000) * 25 / 1000;
    EXPECT_NEAR(double(codes[i].second), double(expected), 3.0) << "sequence " << i << " at " << elapsed << " ms";
  }
}

}  // namespace

namespace {

// After a stop in the middle of a play, the transport reports the position of the last frame the
// output played, not one device buffer before it.
TEST_P(PlayFunctionsTest, AfterAStopThePositionIsTheLastFramePlayed) {
  const LONGLONG total = 48000;
  host_.tracks.resize(1);
  host_.tracks[0].frames = Ramp(total, 9);
  Configure("[waveout.0]\nname=Sink\nbackend=wav:" + Path("out.wav") + "\n[wavein.0]\nname=In\nbackend=silence\n");
  Start(GetParam());
  IQKTransport* transport = nullptr;
  ASSERT_EQ(Transport_QueryInternalInterface(IID_IQKTransport, reinterpret_cast<void**>(&transport)), S_OK);
  ASSERT_EQ(Transport_StartRec(0x20000000u, 0, 2 * total * 10000000 / 48000, 0, 0, 0, 1), S_OK);
  EXPECT_TRUE(WaitServed(total / 2));
  EXPECT_EQ(Transport_StopRec(1, 0, 0), S_OK);
  LONGLONG position = -1;
  EXPECT_EQ(transport->GetPosition(&position, nullptr, 0), S_OK);
  transport->Release();
  Finish();
  // The frames of the track in the sink, which begins it after the device's lead silence.
  std::vector<int16_t> body = SinkBody("out.wav");
  while (body.size() >= 2 && body[body.size() - 1] == 0 && body[body.size() - 2] == 0) body.resize(body.size() - 2);
  const LONGLONG played = LONGLONG(body.size() / 2);
  ASSERT_GT(played, 0);
  EXPECT_NEAR(double(position), double(played) * 10000000.0 / 48000, 1.0) << played << " frames played";
}

}  // namespace

namespace {

// The record client: the record position of each take's first frame.
struct PtTake {
  std::mutex lock;
  LONGLONG first = LLONG_MIN;
  static LONGLONG Whole(IQKMixerOut*, DWORD message, ULONGLONG context, void* buffer, ULONGLONG, LONGLONG position,
                        DWORD) {
    auto* self = reinterpret_cast<PtTake*>(static_cast<uintptr_t>(context));
    std::lock_guard<std::mutex> g(self->lock);
    if (message == 67 && buffer && self->first == LLONG_MIN) self->first = position;
    return 0;
  }
};

// Recording while playing, ten times, with the devices open throughout on the clock they share:
// the output takes its frames every 10 ms, the input every 3 ms. Each take lands against the
// playback where the first did, one device buffer before the play's start (the positions of the
// two devices read one after the other caught them between their steps: takes up to one output
// step, 480 frames, earlier).
TEST_F(PlayFunctionsBase, TakesRecordedWhilePlayingLandTheSameInEveryRun) {
  const LONGLONG total = 24000;
  host_.tracks.resize(1);
  host_.tracks[0].frames = Ramp(total, 3);
  Configure("[waveout.0]\nname=Out\nquantum=10\nbackend=null\n[wavein.0]\nname=In\nquantum=3\nbackend=silence\n");
  Start(1);
  PtTake take;
  IQKMixerOut* port = ArmPort(&PtTake::Whole, &take);
  ASSERT_NE(port, nullptr);
  std::vector<LONGLONG> landings;
  for (int run = 0; run < 10; ++run) {
    take.first = LLONG_MIN;
    host_.served = 0;
    ASSERT_EQ(Transport_StartRec(0x30000000u, 0, total * 10000000 / 48000, 0, 0, 0, 1), S_OK);
    EXPECT_TRUE(WaitServed(2048));
    EXPECT_EQ(Transport_StopRec(1, 0, 0), S_OK);
    std::lock_guard<std::mutex> g(take.lock);
    landings.push_back(take.first);
  }
  EXPECT_EQ(landings, std::vector<LONGLONG>(10, -512));
  EXPECT_EQ(port->DetachRecordClient(), S_OK);
  port->Release();
}

}  // namespace

namespace {

// The record client of a port: the position of every buffer it is handed, in order. Each buffer
// is held a little, as a client that writes to disk.
struct PtLive {
  static constexpr int kRing = 1024;
  std::atomic<LONGLONG> positions[kRing];
  std::atomic<int> count{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> started{false};  // the take's start reached the port
  static LONGLONG Whole(IQKMixerOut*, DWORD message, ULONGLONG context, void* buffer, ULONGLONG, LONGLONG position,
                        DWORD) {
    auto* self = reinterpret_cast<PtLive*>(static_cast<uintptr_t>(context));
    if (message == 61) self->started.store(true);
    if (message != 67 || buffer == nullptr) return 0;
    self->inside.store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (std::chrono::steady_clock::now() < until) {
    }
    const int n = self->count.load(std::memory_order_relaxed);
    self->positions[n % kRing].store(position, std::memory_order_relaxed);
    self->inside.store(false);
    self->count.store(n + 1, std::memory_order_release);
    return 0;
  }
};

// The record position of an armed port moves (as a cue or a locate moves it) while its input
// delivers: the move lands between two buffers, and the buffers after it carry the new position
// (a buffer being delivered at that moment wrote its old position over it).
TEST_F(PlayFunctionsBase, ARecordPositionSetWhileTheInputDeliversIsTheNextBuffersPosition) {
  host_.tracks.resize(1);
  host_.tracks[0].frames = Ramp(4800, 5);
  ASSERT_TRUE(QkPlat_SetClockMode("real"));  // the input delivers while this thread runs
  Configure("[waveout.0]\nname=Out\nquantum=10\nbackend=null\n[wavein.0]\nname=In\nquantum=1\nbackend=silence\n");
  Start(1);
  PtLive live;
  IQKMixerOut* port = ArmPort(&PtLive::Whole, &live);
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(Transport_StartRec(0x30000000u, 0, 100000000, 0, 0, 0, 1), S_OK);  // 10 s
  auto waitFor = [&](int n) {
    for (int i = 0; i < 2000 && live.count.load(std::memory_order_acquire) < n; ++i) Sleep(1);
    return live.count.load(std::memory_order_acquire) >= n;
  };
  for (int i = 0; i < 2000 && !live.started.load(); ++i) Sleep(1);
  ASSERT_TRUE(live.started.load());
  ASSERT_TRUE(waitFor(live.count.load(std::memory_order_acquire) + 1)) << "the input delivers nothing";
  int lost = 0;
  for (int i = 1; i <= 6; ++i) {
    // While a buffer is with the client.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!live.inside.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_TRUE(live.inside.load()) << "the input stopped delivering";
    const int before = live.count.load(std::memory_order_acquire);
    ASSERT_EQ(port->SetRecordPosition(i * 10000000LL), S_OK);  // i seconds: frame 48000 i
    // The buffers delivered until the move (the one with the client among them), then the first
    // one after it: the move is in one of these.
    const int after = live.count.load(std::memory_order_acquire);
    ASSERT_TRUE(waitFor(after + 1));
    bool landed = false;
    for (int k = before; k <= after; ++k) landed |= live.positions[k % PtLive::kRing].load() == i * 48000LL;
    if (!landed) ++lost;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(Transport_StopRec(1, 0, 0), S_OK);
  EXPECT_EQ(port->DetachRecordClient(), S_OK);
  port->Release();
}

}  // namespace

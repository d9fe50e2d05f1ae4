// A standard MIDI file (written by mido) played into a virtual MIDI input and recorded back
// through the mixer's record port: every event arrives, in order, at its time.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "devices_fixture.h"
#include "engine/devices/qkmidiin.h"
#include "engine/mixer/qkmidimixout.h"

namespace {

struct ChainEvent {
  LONGLONG time;
  std::vector<BYTE> bytes;
};

// The record client: reads every delivered buffer during the message, as a host does.
struct ChainOwner : IQKMIDIRecordOwner {
  std::mutex mu;
  std::vector<ChainEvent> events;
  HRESULT PostMIDIOutPortMessage(CMIDIMixOut*, DWORD code, void* data, DWORD, DWORD, LONGLONG, DWORD,
                                 const tQKDEVTIMEINFO*) override {
    if ((code != 50 && code != 51) || !data) return S_OK;
    auto* b = static_cast<IDirectMusicBuffer*>(data);
    b->ResetReadPtr();
    REFERENCE_TIME rt = 0;
    DWORD group = 0, length = 0;
    BYTE* bytes = nullptr;
    std::lock_guard<std::mutex> g(mu);
    while (b->GetNextEvent(&rt, &group, &length, &bytes) == S_OK) events.push_back({rt, {bytes, bytes + length}});
    return S_OK;
  }
  DWORD MIDIRunState() override { return 0; }
  DWORD MIDIModeWord() override { return 0; }
  DWORD MIDIOptions() override { return 0; }
  HRESULT BeginMIDIUpdate() override { return S_OK; }
  HRESULT EndMIDIUpdate() override { return S_OK; }
  void NotifyHostMIDIOutPort(CMIDIMixOut*) override {}
  HRESULT GetMusicObject(IDirectMusic** music) override {
    return CoCreateInstance(CLSID_DirectMusic, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectMusic,
                            reinterpret_cast<void**>(music));
  }
  void GetMIDIBufferInfo(LONGLONG* period, DWORD* count) override {
    *period = 0;
    *count = 0;
  }
  LONGLONG ConvertRecordTime(LONGLONG t) override { return t; }
};

class MidiRecordChain : public DevicesTest {};

TEST_F(MidiRecordChain, StandardMidiFileRecordedBackKeepsEveryEventAndItsTime) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const std::string dir = dir_;
  // The file: notes and controllers at known times (division 480, 500,000 us per quarter: a tick
  // is 1.0417 ms), written by mido.
  {
    std::ofstream(dir + "/make.py") << "import mido\n"
                                       "f = mido.MidiFile(ticks_per_beat=480)\n"
                                       "t = mido.MidiTrack(); f.tracks.append(t)\n"
                                       "for i in range(40):\n"
                                       "    t.append(mido.Message('note_on', note=40+i, velocity=1+i, time=0 if i == 0 else 37))\n"
                                       "    t.append(mido.Message('control_change', control=7, value=i, time=11))\n"
                                       "    t.append(mido.Message('note_off', note=40+i, velocity=0, time=5))\n"
                                       "f.save('" + dir + "/in.mid')\n"
                                       "for m in mido.MidiFile('" + dir + "/in.mid'):\n"
                                       "    print(round(m.time * 1e7), ' '.join(str(b) for b in m.bytes()) if not m.is_meta else '')\n";
  }
  FILE* py = popen(("/usr/bin/python3 " + dir + "/make.py").c_str(), "r");
  ASSERT_NE(py, nullptr);
  std::vector<std::pair<LONGLONG, std::vector<BYTE>>> expected;
  LONGLONG at = 0;
  char line[256];
  while (fgets(line, sizeof line, py)) {
    std::istringstream in(line);
    LONGLONG delta = 0;
    in >> delta;
    at += delta;
    std::vector<BYTE> bytes;
    for (int v; in >> v;) bytes.push_back(BYTE(v));
    if (!bytes.empty()) expected.emplace_back(at, bytes);
  }
  ASSERT_EQ(pclose(py), 0);
  ASSERT_EQ(expected.size(), 120u);
  Configure("[midiin.0]\nname=File In\nbackend=smf:" + dir + "/in.mid\n");
  {
    auto* device = new CMIDIInput(0);
    device->AddRef();
    ASSERT_EQ(device->Initialize(), S_OK);
    ChainOwner owner;
    auto* port = new CMIDIMixOut(&owner, device, 0);
    port->AddRef();
    ASSERT_EQ(port->Enable(1), S_OK);
    ASSERT_EQ(port->Open(), S_OK);
    ASSERT_EQ(port->Prepare(), S_OK);
    ASSERT_EQ(port->OpenDevice(), S_OK);
    ASSERT_EQ(port->Start(0, 1, nullptr), S_OK);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(QkPlat_AdvanceClock(10 * 10000));
    // The input device delivers on its own thread: on a busy machine the last events arrive a
    // little after the clock passed them.
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard<std::mutex> g(owner.mu);
        if (owner.events.size() >= expected.size()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(port->Stop(0, 1, nullptr), S_OK);
    std::vector<ChainEvent> got;
    {
      std::lock_guard<std::mutex> g(owner.mu);
      got = owner.events;
    }
    EXPECT_EQ(got.size(), expected.size());  // (no early return: the port and device are released below)
    // The file's first event plays at the start; every later one keeps its distance within 2 ms.
    for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
      EXPECT_EQ(got[i].bytes, expected[i].second) << i;
      EXPECT_NEAR(double(got[i].time - got[0].time), double(expected[i].first - expected[0].first), 20000.0) << i;
    }
    port->Unprepare();
    port->CloseDevice();
    EXPECT_EQ(port->Release(), 0u);
    EXPECT_EQ(device->Release(), 0u);
  }
}

}  // namespace

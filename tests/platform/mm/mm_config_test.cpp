// The device configuration: the default table, QK_MM_CONFIG, refused files with the reason, and
// a table that does not change under open devices.
#include <atomic>
#include <chrono>
#include <thread>

#include "wave_fixture.h"

using namespace wavetest;

namespace {

// The layer's threads read the environment while they run (the device engine stays from the first
// test that opens a device). Adding or removing a variable may move the whole environment, which a
// reading thread can be walking; changing the value of one that exists does not. So the variable
// exists, empty (no configuration), from before the first thread starts, and the test only
// changes its value.
const bool kConfigVariableExists = setenv("QK_MM_CONFIG", "", 0) == 0;

std::string Name(bool input, UINT id) {
  WAVEOUTCAPSW out{};
  WAVEINCAPSW in{};
  if (input ? waveInGetDevCapsW(id, &in, sizeof in) : waveOutGetDevCapsW(id, &out, sizeof out)) return "?";
  return qkplat::Utf16ToUtf8(input ? in.szPname : out.szPname);
}

}  // namespace

TEST_F(WaveTest, DefaultTableHasANullOutputAndASilentInput) {
  ASSERT_EQ(QkPlat_MmLoadConfig(nullptr, nullptr, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutGetNumDevs(), 1u);
  ASSERT_EQ(waveInGetNumDevs(), 1u);
  EXPECT_EQ(Name(false, 0), "Null Output");
  EXPECT_EQ(Name(true, 0), "Silent Input");
  // Configured devices without a name are numbered by their section.
  Configure("[waveout.7]\n[waveout.3]\nname=Three\n[wavein.12]\n");
  ASSERT_EQ(waveOutGetNumDevs(), 2u);
  EXPECT_EQ(Name(false, 0), "Three");
  EXPECT_EQ(Name(false, 1), "Virtual Output 7");
  EXPECT_EQ(Name(true, 0), "Virtual Input 12");
  // A file without sections has no devices at all.
  Configure("; nothing\n");
  EXPECT_EQ(waveOutGetNumDevs(), 0u);
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  HWAVEOUT h = nullptr;
  EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_NODRIVER);
  WAVEOUTCAPSW caps{};
  EXPECT_EQ(waveOutGetDevCapsW(WAVE_MAPPER, &caps, sizeof caps), MMSYSERR_NODRIVER);
}

TEST_F(WaveTest, EnvironmentNamesTheConfiguration) {
  WriteAll(Path("env.ini"), "[waveout.0]\nname=From The Environment\n[waveout.1]\n");
  ASSERT_TRUE(kConfigVariableExists);
  setenv("QK_MM_CONFIG", Path("env.ini").c_str(), 1);
  EXPECT_EQ(QkPlat_MmLoadConfig(nullptr, nullptr, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutGetNumDevs(), 2u);
  EXPECT_EQ(Name(false, 0), "From The Environment");
  // A file with an error gives the default devices.
  WriteAll(Path("env.ini"), "[waveout.0]\nchannels=0\n");
  EXPECT_EQ(QkPlat_MmLoadConfig(nullptr, nullptr, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(Name(false, 0), "Null Output");
  setenv("QK_MM_CONFIG", "", 1);
}

TEST_F(WaveTest, RefusedConfigurationsSayWhyAndChangeNothing) {
  Configure("[waveout.0]\nname=Kept\n");
  WriteAll(Path("source.wav"), std::string("RIFF\x04\0\0\0WAVE", 12));
  struct Case {
    const char* ini;
    const char* reason;
  };
  const Case cases[] = {
      {"[speakers]\n", "[speakers]: unknown section"},
      {"[waveout.x1]\n", "unknown section"},
      {"[waveout.12345]\n", "unknown section"},
      {"[waveout.1]\n[WaveOut.01]\n", "a second section"},
      {"[waveout.0]\ncolour=red\n", "[waveout.0] colour: unknown key"},
      {"[waveout.0]\nname=A name that is longer than thirty-one\n", "name: longer than 31 characters"},
      {"[waveout.0]\nchannels=0\n", "channels: not a number 1..65535"},
      {"[waveout.0]\nchannels=65536\n", "channels"},
      {"[waveout.0]\nmid=0x10000\n", "mid"},
      {"[waveout.0]\nversion=12x\n", "version"},
      {"[waveout.0]\nbits=12\n", "bits: a list of 8, 16, 24, 32"},
      {"[waveout.0]\nrates=48000-44100\n", "rates"},
      {"[waveout.0]\nrates=0\n", "rates"},
      {"[waveout.0]\nposition=frames\n", "position"},
      {"[waveout.0]\nquantum=0\n", "quantum"},
      {"[waveout.0]\nskew=-600000\n", "skew"},
      {"[waveout.0]\nfail=2:0\n", "fail: N or N:code"},
      {"[waveout.0]\nfail=1:2:3\n", "fail"},
      {"[waveout.0]\nexclusive=yes\n", "exclusive: not 0 or 1"},
      {"[waveout.0]\nresetpause=sometimes\n", "resetpause"},
      {"[waveout.0]\nbackend=tape\n", "backend: unknown kind \"tape\""},
      {"[waveout.0]\nbackend=null:x\n", "backend: takes no argument"},
      {"[wavein.0]\nbackend=sine:0\n", "backend: needs a frequency"},
      {"[wavein.0]\nbackend=sine:1k\n", "needs a frequency"},
      {"[waveout.0]\nbackend=wav:\n", "backend: needs a file"},
      {"[wavein.0]\nbackend=wav:missing.wav\n", "missing.wav: No such file"},
      {"[wavein.0]\nbackend=wav:source.wav\n", "source.wav: no format chunk"},
      {"[wavein.0]\nbackend=wav:.\n", "not a regular file"},
      {"[midiout.1]\n[MidiOut.01]\n", "a second section"},
      {"[midiout.0]\ntechnology=9\n", "[midiout.0] technology: not a number 1..7"},
      {"[midiin.0]\nvoices=2\n", "[midiin.0] voices: unknown key"},
      {"[midiout.0]\nbackend=loopback:0\n", "unknown kind \"loopback\" for an output"},
      {"[midiin.0]\nbackend=log:in.mid\n", "unknown kind \"log\" for an input"},
      {"[midiin.0]\nbackend=loopback:x\n", "needs the number of a [midiout.N] section"},
      {"[midiout.0]\n[midiin.0]\nbackend=loopback:3\n", "[midiin.0] backend: no section [midiout.3]"},
      {"[midiout.0]\nbackend=log:\n", "backend: needs a file"},
      {"[midiin.0]\nbackend=smf:source.wav\n", "source.wav: not a standard MIDI file"},
      {"[midiin.0]\nbackend=smf:.\n", "not a regular file"},
  };
  for (const Case& c : cases) {
    WriteAll(Path("bad.ini"), c.ini);
    WCHAR error[256] = {};
    EXPECT_EQ(QkPlat_MmLoadConfig(qkplat::Utf8ToUtf16(Path("bad.ini")).c_str(), error, 256), MMSYSERR_INVALPARAM)
        << c.ini;
    EXPECT_NE(qkplat::Utf16ToUtf8(error).find(c.reason), std::string::npos) << c.ini << " -> " << qkplat::Utf16ToUtf8(error);
  }
  WCHAR error[256] = {};
  EXPECT_EQ(QkPlat_MmLoadConfig(qkplat::Utf8ToUtf16(Path("none.ini")).c_str(), error, 256), MMSYSERR_INVALPARAM);
  EXPECT_NE(qkplat::Utf16ToUtf8(error).find("cannot be read"), std::string::npos);
  EXPECT_EQ(Name(false, 0), "Kept");
  EXPECT_EQ(waveOutGetNumDevs(), 1u);
}

namespace {
// What the device-set change callbacks were told: "outputs/inputs" per call.
std::vector<std::string> g_changes;
void NoteChange(void* context, UINT outputs, UINT inputs) {
  static_cast<std::vector<std::string>*>(context)->push_back(std::to_string(outputs) + "/" + std::to_string(inputs));
}
}  // namespace

TEST_F(WaveTest, TableStaysWhileADeviceIsOpen) {
  WriteAll(Path("first.ini"), "[waveout.0]\nname=First\n");
  WriteAll(Path("second.ini"), "[waveout.0]\nname=Second\n[wavein.0]\n");
  std::u16string first = qkplat::Utf8ToUtf16(Path("first.ini")), second = qkplat::Utf8ToUtf16(Path("second.ini"));
  g_changes.clear();
  ASSERT_TRUE(QkPlat_MmAddChangeCallback(NoteChange, &g_changes));
  EXPECT_FALSE(QkPlat_MmAddChangeCallback(NoteChange, &g_changes)) << "registered twice";
  ASSERT_EQ(QkPlat_MmLoadConfig(second.c_str(), nullptr, 0), MMSYSERR_NOERROR);
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  HWAVEIN h = nullptr;
  ASSERT_EQ(waveInOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(QkPlat_MmLoadConfig(first.c_str(), nullptr, 0), MMSYSERR_ALLOCATED);
  EXPECT_EQ(Name(false, 0), "Second");
  EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(QkPlat_MmLoadConfig(first.c_str(), nullptr, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(Name(false, 0), "First");
  // Each replaced table was announced once with its numbers; the refused one was not.
  EXPECT_EQ(g_changes, (std::vector<std::string>{"1/1", "1/0"}));
  EXPECT_TRUE(QkPlat_MmRemoveChangeCallback(NoteChange, &g_changes));
  EXPECT_FALSE(QkPlat_MmRemoveChangeCallback(NoteChange, &g_changes));
  EXPECT_EQ(QkPlat_MmLoadConfig(second.c_str(), nullptr, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(g_changes.size(), 2u) << "a removed callback was called";
}

namespace {
// A change callback that holds its call until told to end (or 10 s pass).
struct HeldChange {
  std::atomic<bool> entered{false}, release{false}, ended{false};
};
void HoldChange(void* context, UINT, UINT) {
  auto* h = static_cast<HeldChange*>(context);
  h->entered = true;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!h->release && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  h->ended = true;
}
void IgnoreChange(void*, UINT, UINT) {}
}  // namespace

TEST_F(WaveTest, RemovingAChangeCallbackWaitsForItsOwnCallAlone) {
  HeldChange held;
  int other = 0;
  ASSERT_TRUE(QkPlat_MmAddChangeCallback(HoldChange, &held));
  ASSERT_TRUE(QkPlat_MmAddChangeCallback(IgnoreChange, &other));
  std::thread change([&] { Configure("[waveout.0]\n"); });
  while (!held.entered) std::this_thread::yield();
  // Another callback goes at once: the call in progress may be waiting for its remover.
  EXPECT_TRUE(QkPlat_MmRemoveChangeCallback(IgnoreChange, &other));
  EXPECT_FALSE(held.ended) << "the removal waited for another callback's call";
  // The running one goes only after its call ended.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.release = true;
  });
  EXPECT_TRUE(QkPlat_MmRemoveChangeCallback(HoldChange, &held));
  EXPECT_TRUE(held.ended) << "the removal returned while the callback was running";
  releaser.join();
  change.join();
}

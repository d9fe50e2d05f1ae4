// The device file of the example host, as the README shows it: its tone plays into the WAV sink,
// the MIDI output is logged and looped back into the input, the wave input plays its sine.
#include "midi_fixture.h"

using namespace miditest;

TEST_F(MidiTest, TheExampleDeviceFilePlaysIntoItsSinks) {
  // The README has to name the path of the device file, so the documentation cannot drop it
  // unnoticed.
  EXPECT_NE(ReadAll(QK_README).find("examples/host/devices.ini"), std::string::npos);
  Configure(ReadAll(QK_EXAMPLE_DEVICES));

  WAVEOUTCAPSW out{};
  ASSERT_EQ(waveOutGetDevCapsW(0, &out, sizeof out), MMSYSERR_NOERROR);
  EXPECT_EQ(std::u16string(out.szPname), u"Tone Sink");
  WAVEINCAPSW in{};
  ASSERT_EQ(waveInGetDevCapsW(0, &in, sizeof in), MMSYSERR_NOERROR);
  EXPECT_EQ(std::u16string(in.szPname), u"Test Tone");

  WAVEFORMATEX f = Pcm(2, 48000, 16);
  qkplat::SampleFormat s;
  ASSERT_TRUE(qkplat::ParseWaveFormat(&f, sizeof f, &s));
  // 24000 frames of 4 bytes each (two channels of 16 bits) make 96000 bytes, which is 500 ms at
  // 48000 Hz, just what the clock is advanced by below.
  Buffer tone(24000 * 4);
  qkplat::FillSine(s, tone.bytes.data(), 24000, 440, 0);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutPrepareHeader(h, &tone.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutWrite(h, &tone.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  Advance(500);
  EXPECT_TRUE(tone.Done());
  EXPECT_EQ(waveOutUnprepareHeader(h, &tone.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  // Compared after the close and byte for byte, so a conversion, a lost frame or added silence
  // would fail here.
  EXPECT_EQ(DataChunk(Path("tone.wav")), std::string(tone.bytes.begin(), tone.bytes.end()));
  // sox counts samples per channel, hence 24000 and not 48000.
  EXPECT_NE(Shell("sox --i '" + Path("tone.wav") + "'").find("24000 samples"), std::string::npos);

  Recorder r;
  HMIDIOUT mo = nullptr;
  HMIDIIN mi = nullptr;
  ASSERT_EQ(midiOutOpen(&mo, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInOpen(&mi, 0, r.Fn(), r.Me(), CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  // An input delivers data only once started, so this comes before the send.
  ASSERT_EQ(midiInStart(mi), MMSYSERR_NOERROR);
  // The status is the low byte: 0x90 is note on, channel 1, then key 0x3C (60) and velocity 0x40
  // (64).
  EXPECT_EQ(midiOutShortMsg(mo, 0x403C90), MMSYSERR_NOERROR);
  Advance(1);
  std::vector<Msg> got = r.Take();
  ASSERT_EQ(got.size(), 2u);  // open, the note
  EXPECT_EQ(got[1].msg, UINT(MIM_DATA));
  EXPECT_EQ(got[1].p1, DWORD_PTR(0x403C90));
  EXPECT_EQ(midiInClose(mi), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(mo), MMSYSERR_NOERROR);
  EXPECT_EQ(ReadAll(Path("midi.mid")).substr(0, 4), "MThd");
}

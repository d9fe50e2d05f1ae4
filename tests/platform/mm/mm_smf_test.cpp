// Standard MIDI files of the MIDI devices, checked with python3-mido: the log port's type-0 file
// (bytes and millisecond ticks, readable while it grows), a file played into an input at its
// times (tempo changes, MTC quarter frames, system-exclusive data), and the reader's refusals.
#include <sstream>

#include "midi_fixture.h"
#include "platform/mm/mm_midi.h"
#include "platform/mm/mm_smf.h"

using namespace miditest;

namespace {

const std::string kTool = std::string("/usr/bin/python3 ") + QK_TEST_DATA_DIR + "/../platform/mm/smf_tool.py ";

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The bytes of a packed short message.
std::string ShortBytes(DWORD_PTR packed) {
  std::string b(1, char(packed & 0xFF));
  int n = qkplat::MidiMessageLength(uint8_t(packed));
  for (int i = 1; i < n; ++i) b += char((packed >> (8 * i)) & 0xFF);
  return b;
}

}  // namespace

TEST_F(MidiTest, LogPortWritesAFileThatMidoReadsBack) {
  Configure("[midiout.0]\nname=Log\nbackend=log:log.mid\n");
  HMIDIOUT out = nullptr;
  ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  Advance(5);
  midiOutShortMsg(out, 0x643C90);
  Advance(250);
  midiOutShortMsg(out, 0x003C80);
  Advance(3);
  midiOutShortMsg(out, 0x05C1);
  midiOutShortMsg(out, 0x4000E2);
  midiOutShortMsg(out, 0x0010);  // running status: E2 10 00
  // Readable while it grows.
  EXPECT_EQ(Shell(kTool + "dump " + Path("log.mid")),
            "type 0\ntpb 1000\n0 tempo 1000000\n5 903c64\n255 803c00\n258 c105\n258 e20040\n258 e21000\n258 end\n");
  Header sysex(9, std::string("\xF0\x43\x10\x4C\x00\x00\x7E\x00\xF7", 9));
  ASSERT_EQ(midiOutPrepareHeader(out, &sysex.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutLongMsg(out, &sysex.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  Advance(1000);
  midiOutShortMsg(out, 0x7F07B3);
  Advance(10);
  ASSERT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
  EXPECT_EQ(Shell(kTool + "dump " + Path("log.mid")),
            "type 0\ntpb 1000\n0 tempo 1000000\n5 903c64\n255 803c00\n258 c105\n258 e20040\n258 e21000\n"
            "258 f043104c00007e00f7\n1258 b3077f\n1268 end\n");
  // Our reader gives the same messages at the same times.
  qkplat::SmfSequence seq;
  std::string error;
  ASSERT_TRUE(qkplat::ReadSmfFile(Path("log.mid"), &seq, &error)) << error;
  ASSERT_EQ(seq.events.size(), 7u);
  EXPECT_EQ(seq.events[5].timeUs, 258000u);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(seq.bytes.data()) + seq.events[5].offset,
                            seq.events[5].length)),
            "f043104c00007e00f7");
  EXPECT_EQ(seq.events[6].timeUs, 1258000u);
  // A new open starts a new file.
  ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
  EXPECT_EQ(Shell(kTool + "dump " + Path("log.mid")), "type 0\ntpb 1000\n0 tempo 1000000\n0 end\n");
}

TEST_F(MidiTest, SourcePortPlaysAFileIntoAnInputAtItsTimes) {
  int status = 0;
  Shell(kTool + "make " + Path("source.mid"), &status);
  ASSERT_EQ(status, 0);
  std::string expected = Shell(kTool + "play " + Path("source.mid"));
  ASSERT_NE(expected.find("100 f101\n"), std::string::npos) << expected;  // quarter frames
  Configure("[midiin.0]\nname=Player\nbackend=smf:source.mid\n");
  Recorder rec;
  HMIDIIN in = nullptr;
  ASSERT_EQ(midiInOpen(&in, 0, rec.Fn(), rec.Me(), CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  Header sysex(64);
  ASSERT_EQ(midiInPrepareHeader(in, &sysex.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  DWORD base = timeGetTime();
  Advance(500);  // nothing plays before the start
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(midiInAddBuffer(in, &sysex.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
    Advance(2000);
    std::ostringstream got;
    for (const Msg& m : rec.Take()) {
      if (m.msg == MIM_DATA) got << m.p2 << " " << Hex(ShortBytes(m.p1)) << "\n";
      if (m.msg == MIM_LONGDATA) got << m.p2 << " " << Hex(sysex.Recorded()) << "\n";
      if (m.msg == MIM_DATA || m.msg == MIM_LONGDATA) {
        EXPECT_EQ(m.at, base + m.p2 + 500 + 2000u * round);
      }
    }
    EXPECT_EQ(got.str(), expected) << "round " << round;
    // Reset rewinds: the next start plays the file again.
    ASSERT_EQ(midiInReset(in), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
}

TEST(SmfReader, RefusesMalformedFiles) {
  auto file = [](const std::string& track, const std::string& header = std::string("\0\0\0\1\0\x60", 6)) {
    std::string len = {char(track.size() >> 24), char(track.size() >> 16), char(track.size() >> 8), char(track.size())};
    return "MThd" + std::string("\0\0\0\6", 4) + header + "MTrk" + len + track;
  };
  struct Case {
    std::string image;
    const char* reason;
  };
  const Case cases[] = {
      {"MThd", "not a standard MIDI file"},
      {"RIFF" + std::string(20, '\0'), "not a standard MIDI file"},
      {"MThd" + std::string("\0\0\0\2\0\0", 6) + std::string(8, '\0'), "bad header chunk"},
      {file("", std::string("\0\2\0\1\0\x60", 6)), "format 2"},
      {file("", std::string("\0\0\0\1\0\0", 6)), "division 0"},
      {file("", std::string("\0\0\0\1\xE9\x28", 6)), "bad SMPTE division"},
      {"MThd" + std::string("\0\0\0\6\0\0\0\1\0\x60", 10), "no track"},
      {file(std::string("\x00\x40\x40", 3)), "data byte without a status"},
      {file(std::string("\x00\xF4", 2)), "undefined status byte"},
      {file(std::string("\x00\x90\x3C", 3)), "truncated message"},
      {file(std::string("\x00\x90\x3C\x90", 4)), "status byte inside a message"},
      {file(std::string("\x00\xF0\x05\x01", 4)), "past the end of the track"},
      {file(std::string("\x00\xFF\x51\x03\x00\x00\x00", 7)), "tempo 0"},
      {file(std::string("\xFF\xFF\xFF\xFF\x01", 5)), "truncated event"},
  };
  for (const Case& c : cases) {
    qkplat::SmfSequence seq;
    std::string error;
    EXPECT_FALSE(qkplat::ParseSmf(reinterpret_cast<const uint8_t*>(c.image.data()), c.image.size(), &seq, &error))
        << c.reason;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.reason << " -> " << error;
  }
  // Lenient where a file can still be read: a track chunk cut short by the end of the file, no
  // end-of-track event, chunks of other types, escapes, running status, an SMPTE division.
  std::string ok = file(std::string("\x00\x90\x3C\x40\x60\x3E\x40\x00\xF7\x02\xF1\x23", 12),
                        std::string("\0\1\0\1\xE7\x28", 6)) +
                   "XFIH" + std::string("\0\0\0\2ab", 6);
  std::string cut = ok.substr(0, ok.size() - 15);  // without the escape and the other chunk
  qkplat::SmfSequence seq;
  std::string error;
  ASSERT_TRUE(qkplat::ParseSmf(reinterpret_cast<const uint8_t*>(ok.data()), ok.size(), &seq, &error)) << error;
  ASSERT_EQ(seq.events.size(), 3u);
  EXPECT_EQ(seq.events[1].timeUs, 96000u);  // 96 ticks at 25 x 40 per second
  EXPECT_EQ(seq.events[2].length, 2u);
  ASSERT_TRUE(qkplat::ParseSmf(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(), &seq, &error)) << error;
  EXPECT_EQ(seq.events.size(), 2u);
}

// MIDI inputs and outputs: capabilities, loopback pairs (short messages with their time stamps,
// system-exclusive buffers, bad bytes), input states and headers, callbacks, and bad arguments.
#include "midi_fixture.h"

using namespace miditest;

// Configure swaps in a new device table, and each part reads it back through the Windows calls.
// Device ids are positions among the configured devices, not the numbers in the section names: the
// only input is [midiin.4], yet it is found as device 0. The order matters, since the default
// table and the empty one each replace what the checks before them relied on.
TEST_F(MidiTest, CapabilitiesComeFromTheTable) {
  Configure(
      "[midiout.0]\nname=Synth\nmid=1\npid=102\nversion=0x0501\ntechnology=7\nvoices=32\nnotes=64\n"
      "channelmask=0x00FF\nsupport=0x9\n[midiin.4]\nname=Keys\nmid=0x41\npid=7\nsupport=3\n");
  ASSERT_EQ(midiOutGetNumDevs(), 1u);
  ASSERT_EQ(midiInGetNumDevs(), 1u);
  MIDIOUTCAPSW o{};
  ASSERT_EQ(midiOutGetDevCapsW(0, &o, sizeof o), MMSYSERR_NOERROR);
  EXPECT_EQ(o.wMid, 1);
  EXPECT_EQ(o.wPid, 102);
  EXPECT_EQ(o.vDriverVersion, 0x501u);
  EXPECT_EQ(qkplat::Utf16ToUtf8(o.szPname), "Synth");
  // The table holds the raw number: technology=7 is the value of MOD_SWSYNTH.
  EXPECT_EQ(o.wTechnology, MOD_SWSYNTH);
  EXPECT_EQ(o.wVoices, 32);
  EXPECT_EQ(o.wNotes, 64);
  EXPECT_EQ(o.wChannelMask, 0xFF);
  // 0x9 is MIDICAPS_VOLUME (1) plus MIDICAPS_STREAM (8), passed through unchanged.
  EXPECT_EQ(o.dwSupport, 9u);
  MIDIINCAPSW i{};
  ASSERT_EQ(midiInGetDevCapsW(0, &i, sizeof i), MMSYSERR_NOERROR);
  EXPECT_EQ(i.wMid, 0x41);
  EXPECT_EQ(qkplat::Utf16ToUtf8(i.szPname), "Keys");
  EXPECT_EQ(i.dwSupport, 3u);
  // The mapper; a short record gets what fits; errors.
  ASSERT_EQ(midiOutGetDevCapsW(MIDI_MAPPER, &o, sizeof o), MMSYSERR_NOERROR);
  EXPECT_EQ(qkplat::Utf16ToUtf8(o.szPname), "MIDI Mapper");
  EXPECT_EQ(o.wTechnology, MOD_MAPPER);
  MIDIOUTCAPSW part{};
  // Four bytes hold just wMid and wPid, two WORDs, so the product id arrives while vDriverVersion
  // keeps the zero it was initialised with.
  ASSERT_EQ(midiOutGetDevCapsW(0, &part, 4), MMSYSERR_NOERROR);
  EXPECT_EQ(part.wPid, 102);
  EXPECT_EQ(part.vDriverVersion, 0u);
  // With one output configured, id 1 is the first one out of range.
  EXPECT_EQ(midiOutGetDevCapsW(1, &o, sizeof o), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(midiInGetDevCapsW(0, nullptr, sizeof i), MMSYSERR_INVALPARAM);
  // The default table: one output looped back into one input.
  ASSERT_EQ(QkPlat_MmLoadConfig(nullptr, nullptr, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutGetDevCapsW(0, &o, sizeof o), MMSYSERR_NOERROR);
  EXPECT_EQ(qkplat::Utf16ToUtf8(o.szPname), "MIDI Loopback Out");
  EXPECT_EQ(o.dwSupport, MIDICAPS_STREAM);
  ASSERT_EQ(midiInGetDevCapsW(0, &i, sizeof i), MMSYSERR_NOERROR);
  EXPECT_EQ(qkplat::Utf16ToUtf8(i.szPname), "MIDI Loopback In");
  Configure("; no devices\n");
  EXPECT_EQ(midiOutGetNumDevs(), 0u);
  // With no inputs at all the mapper has nothing to stand for, and the answer is MMSYSERR_NODRIVER
  // rather than a bad device id.
  EXPECT_EQ(midiInGetDevCapsW(MIDI_MAPPER, &i, sizeof i), MMSYSERR_NODRIVER);
}

// The clock is virtual and moves only through Advance, so time stamps can be compared exactly.
// Each Take also empties the recorder, which is why every later check counts only the messages
// since the one before.
TEST_F(MidiTest, LoopbackDeliversShortAndLongMessagesAtTheSameTime) {
  Loopback();
  Recorder rec;
  HMIDIIN in = nullptr;
  // MIDI_IO_STATUS lets an input report MIM_MOREDATA when the client falls behind. This client
  // keeps up, so its messages still come as plain MIM_DATA.
  ASSERT_EQ(midiInOpen(&in, 0, rec.Fn(), rec.Me(), CALLBACK_FUNCTION | MIDI_IO_STATUS), MMSYSERR_NOERROR);
  HMIDIOUT out = nullptr;
  ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  auto msgs = rec.Take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].msg, MIM_OPEN);
  EXPECT_EQ(msgs[0].handle, HANDLE(in));

  Header sysex(64);
  ASSERT_EQ(midiInPrepareHeader(in, &sysex.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInAddBuffer(in, &sysex.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(sysex.Flags(), MHDR_PREPARED | MHDR_INQUEUE);
  // A queued header belongs to the input until it comes back done. Unpreparing it before that is
  // refused and leaves it in the queue, where the system-exclusive message below finds it.
  EXPECT_EQ(midiInUnprepareHeader(in, &sysex.hdr, sizeof(MIDIHDR)), MIDIERR_STILLPLAYING);

  // Stopped: nothing arrives.
  EXPECT_EQ(midiOutShortMsg(out, 0x00403C90), MMSYSERR_NOERROR);
  // Sending succeeds even though the input is stopped; the message is dropped, not kept for the
  // later start.
  EXPECT_TRUE(rec.Take().empty());

  ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
  // Taken right after midiInStart with no Advance between, so it is the zero point of the input's
  // stamps.
  DWORD started = timeGetTime();
  Advance(250);
  EXPECT_EQ(midiOutShortMsg(out, 0x00403C90), MMSYSERR_NOERROR);
  msgs = rec.Take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].msg, MIM_DATA);
  // A short message is packed with the status in the low byte: 0x90 is note on for channel 1, 0x3C
  // is key 60 and 0x40 is velocity 64.
  EXPECT_EQ(msgs[0].p1, 0x00403C90u);
  EXPECT_EQ(msgs[0].p2, 250u);
  EXPECT_EQ(msgs[0].at, started + 250);  // at the same virtual time

  // A system-exclusive message fills the queued header.
  Advance(10);
  Header longMsg(6, std::string("\xF0\x7E\x7F\x09\x01\xF7", 6));
  ASSERT_EQ(midiOutPrepareHeader(out, &longMsg.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutLongMsg(out, &longMsg.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  // The header is already done when midiOutLongMsg returns. This output was opened with
  // CALLBACK_NULL, so the flag is the only sign of it.
  EXPECT_EQ(longMsg.Flags(), MHDR_PREPARED | MHDR_DONE);
  msgs = rec.Take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].msg, MIM_LONGDATA);
  EXPECT_EQ(msgs[0].p1, DWORD_PTR(&sysex.hdr));
  // 250 ms before the short message plus 10 ms after it, counted from midiInStart.
  EXPECT_EQ(msgs[0].p2, 260u);
  EXPECT_EQ(sysex.Recorded(), std::string("\xF0\x7E\x7F\x09\x01\xF7", 6));
  EXPECT_EQ(sysex.Flags(), MHDR_PREPARED | MHDR_DONE);
  EXPECT_EQ(midiInUnprepareHeader(in, &sysex.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);

  // Running status repeats the last channel status.
  EXPECT_EQ(midiOutShortMsg(out, 0x00003E), MMSYSERR_NOERROR);
  // The low byte sent, 0x3E, is below 0x80 and so is data, not a status. The 0x90 of the last note
  // on is put in front, and the data moves up one byte: 0x00003E becomes 0x00003E90. The
  // system-exclusive message sent in between did not clear that status.
  msgs = rec.Take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].p1, 0x00003E90u);

  EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
  EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
  msgs = rec.Take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].msg, MIM_CLOSE);
}

// Errors show up at the input, not at the sender: the output calls here succeed whatever bytes
// they carry. Headers a and b are filled in the order they were queued, so the later checks depend
// on which of them the earlier steps used up.
TEST_F(MidiTest, BadBytesGiveErrorsAndCutSystemExclusiveShort) {
  Loopback();
  Recorder rec;
  HMIDIIN in = nullptr;
  HMIDIOUT out = nullptr;
  ASSERT_EQ(midiInOpen(&in, 0, rec.Fn(), rec.Me(), CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  // Sixteen bytes each, less than the 22-byte message at the end of the test, which therefore
  // needs both.
  Header a(16), b(16);
  for (Header* h : {&a, &b}) {
    ASSERT_EQ(midiInPrepareHeader(in, &h->hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInAddBuffer(in, &h->hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
  // Drops MIM_OPEN so that the next Take holds only the results of the six messages.
  rec.Take();
  // A data byte without a running status (a system common message clears it), undefined
  // statuses and a lone end of system-exclusive data.
  for (DWORD m : {0xF6u, 0x40u, 0xF4u, 0xF9u, 0xF7u, 0xF8u}) EXPECT_EQ(midiOutShortMsg(out, m), MMSYSERR_NOERROR);
  auto msgs = rec.Take();
  struct Want {
    UINT msg;
    DWORD_PTR p1;
  };
  // An error carries the offending message in p1. 0xF6 is delivered and clears the running status,
  // so 0x40 has no status to follow; 0xF8 is a real-time byte and is delivered normally after the
  // errors.
  const Want want[] = {{MIM_DATA, 0xF6}, {MIM_ERROR, 0x40}, {MIM_ERROR, 0xF4}, {MIM_ERROR, 0xF9},
                       {MIM_ERROR, 0xF7}, {MIM_DATA, 0xF8}};
  ASSERT_EQ(msgs.size(), std::size(want));
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].msg, want[i].msg) << i;
    EXPECT_EQ(msgs[i].p1, want[i].p1) << i;
  }
  // A status byte cuts a system-exclusive message short; real-time bytes pass through it; a
  // message longer than a header goes on in the next one.
  Header cut(8, std::string("\xF0\x01\xF8\x02\x90\x3C\x40", 7));
  // The header has room for eight bytes, but the message is seven long. Cutting the length keeps a
  // stray eighth byte from being sent.
  cut.hdr.dwBufferLength = 7;
  ASSERT_EQ(midiOutPrepareHeader(out, &cut.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutLongMsg(out, &cut.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  msgs = rec.Take();
  ASSERT_EQ(msgs.size(), 3u);
  // The real-time byte overtakes the message around it, because it is delivered at once while
  // header a is still being filled.
  EXPECT_EQ(msgs[0].msg, MIM_DATA);
  EXPECT_EQ(msgs[0].p1, 0xF8u);
  EXPECT_EQ(msgs[1].msg, MIM_LONGERROR);
  EXPECT_EQ(msgs[1].p1, DWORD_PTR(&a.hdr));
  // 0x90 ends the message early, so a comes back as MIM_LONGERROR with the three bytes gathered so
  // far and without the 0xF8. The same 0x90 then starts an ordinary note on, 90 3C 40.
  EXPECT_EQ(a.Recorded(), std::string("\xF0\x01\x02", 3));
  EXPECT_EQ(msgs[2].msg, MIM_DATA);
  EXPECT_EQ(msgs[2].p1, 0x403C90u);

  // One start byte, 20 data bytes and one end byte make 22: 16 fill b and the other 6 go into a.
  std::string big = "\xF0" + std::string(20, '\x11') + "\xF7";
  Header longer(big.size(), big);
  // Header a is still prepared from before, so it can be queued again directly. It now stands
  // behind b, which was never used, and so b is filled first.
  ASSERT_EQ(midiInAddBuffer(in, &a.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutPrepareHeader(out, &longer.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutLongMsg(out, &longer.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  msgs = rec.Take();
  ASSERT_EQ(msgs.size(), 2u);
  // A full header is returned as MIM_LONGDATA, not as an error, although the end byte 0xF7 has yet
  // to come.
  EXPECT_EQ(msgs[0].msg, MIM_LONGDATA);
  EXPECT_EQ(msgs[0].p1, DWORD_PTR(&b.hdr));
  EXPECT_EQ(b.Recorded(), big.substr(0, 16));
  EXPECT_EQ(msgs[1].msg, MIM_LONGDATA);
  EXPECT_EQ(msgs[1].p1, DWORD_PTR(&a.hdr));
  EXPECT_EQ(a.Recorded(), big.substr(16));
  EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
  EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
}

TEST_F(MidiTest, StopAndResetReturnHeaders) {
  Loopback();
  Recorder rec;
  HMIDIIN in = nullptr;
  HMIDIOUT out = nullptr;
  ASSERT_EQ(midiInOpen(&in, 0, rec.Fn(), rec.Me(), CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  Header a(16), b(16), c(16);
  for (Header* h : {&a, &b, &c}) {
    ASSERT_EQ(midiInPrepareHeader(in, &h->hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInAddBuffer(in, &h->hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  }
  // Closing is refused while headers are queued, and the refusal leaves the handle open and
  // usable, as the start that follows shows.
  EXPECT_EQ(midiInClose(in), MIDIERR_STILLPLAYING);
  ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
  Advance(5);
  rec.Take();
  // Stop returns the header being filled, with what it holds; the others stay queued.
  Header part(3, std::string("\xF0\x01\x02", 3));
  // The message has no 0xF7, so header a stays partly filled and the input goes on waiting for
  // more bytes.
  ASSERT_EQ(midiOutPrepareHeader(out, &part.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutLongMsg(out, &part.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInStop(in), MMSYSERR_NOERROR);
  auto msgs = rec.Take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].msg, MIM_LONGDATA);
  // An unfinished message returned by stop is MIM_LONGDATA, unlike one cut short by a status byte,
  // which is MIM_LONGERROR.
  EXPECT_EQ(msgs[0].p1, DWORD_PTR(&a.hdr));
  EXPECT_EQ(msgs[0].p2, 5u);
  EXPECT_EQ(a.hdr.dwBytesRecorded, 3u);
  EXPECT_EQ(b.Flags(), MHDR_PREPARED | MHDR_INQUEUE);
  // Reset returns every queued header, done and empty.
  ASSERT_EQ(midiInReset(in), MMSYSERR_NOERROR);
  msgs = rec.Take();
  ASSERT_EQ(msgs.size(), 2u);
  // Headers come back in the order they were queued.
  EXPECT_EQ(msgs[0].p1, DWORD_PTR(&b.hdr));
  EXPECT_EQ(msgs[1].p1, DWORD_PTR(&c.hdr));
  for (Header* h : {&b, &c}) {
    EXPECT_EQ(h->Flags(), MHDR_PREPARED | MHDR_DONE);
    EXPECT_EQ(h->hdr.dwBytesRecorded, 0u);
  }
  // Stamps count from the latest start.
  Advance(100);
  ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
  Advance(7);
  EXPECT_EQ(midiOutShortMsg(out, 0x7F40B0), MMSYSERR_NOERROR);
  msgs = rec.Take();
  ASSERT_EQ(msgs.size(), 1u);
  // 7, not 112 (5 + 100 + 7): neither the first run nor the time spent stopped is counted.
  EXPECT_EQ(msgs[0].p2, 7u);
  EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

// The output remembers which notes it has started, per channel and key, and sends a note off for
// those still sounding when it is reset. The loopback input makes those messages visible.
TEST_F(MidiTest, ResetTurnsSoundingNotesOff) {
  Loopback();
  Recorder rec;
  HMIDIIN in = nullptr;
  HMIDIOUT out = nullptr;
  ASSERT_EQ(midiInOpen(&in, 0, rec.Fn(), rec.Me(), CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
  // Key 60 starts on channel 1 and is left on. Key 64 on channel 2 is ended by a note on with
  // velocity 0, which counts as a note off, and key 67 on channel 3 by a real note off (0x82).
  for (DWORD m : {0x403C90u, 0x404091u, 0x004091u, 0x7F4392u, 0x004382u}) midiOutShortMsg(out, m);
  rec.Take();
  ASSERT_EQ(midiOutReset(out), MMSYSERR_NOERROR);
  auto msgs = rec.Take();
  ASSERT_EQ(msgs.size(), 1u);  // only key 60 on channel 1 still sounds
  EXPECT_EQ(msgs[0].p1, 0x3C80u);
  ASSERT_EQ(midiOutReset(out), MMSYSERR_NOERROR);
  // The first reset also forgot the note, so a second one has nothing left to silence.
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(MidiTest, OpensAndArgumentsAreChecked) {
  // Adds a second output next to the loopback pair. With fail=1:4 its first open returns error 4
  // and the next one succeeds.
  Loopback("[midiout.1]\nname=Second\nfail=1:4\n");
  HMIDIOUT out = nullptr, second = nullptr;
  HMIDIIN in = nullptr;
  Recorder rec;
  // An auto-reset event: every successful wait clears it, so each wait below proves a new signal
  // and not a leftover one.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(midiOutOpen(nullptr, 0, 0, 0, 0), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiOutOpen(&out, 2, 0, 0, 0), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_WINDOW), MMSYSERR_INVALFLAG);
  // MIDI_IO_STATUS is accepted for inputs only.
  EXPECT_EQ(midiOutOpen(&out, 0, 0, 0, MIDI_IO_STATUS), MMSYSERR_INVALFLAG);
  EXPECT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_FUNCTION), MMSYSERR_INVALPARAM);
  // A process handle is a valid handle but not an event, and it is refused at open rather than
  // when the first callback is due.
  EXPECT_EQ(midiOutOpen(&out, 0, DWORD_PTR(GetCurrentProcess()), 0, CALLBACK_EVENT), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiInOpen(&in, 0, DWORD_PTR(ev), 0, CALLBACK_EVENT), MMSYSERR_INVALFLAG);
  // An event callback: set at open, for each done header and at close.
  ASSERT_EQ(midiOutOpen(&out, 0, DWORD_PTR(ev), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(midiOutOpen(&second, 0, 0, 0, 0), MMSYSERR_ALLOCATED);
  // The mapper opens the first device that opens; fault injection, then the device itself.
  EXPECT_EQ(midiOutOpen(&second, 1, 0, 0, 0), 4u);
  // Device 0 is held by out, so the mapper moves on to device 1, whose one injected failure was
  // used up by the open before.
  ASSERT_EQ(midiOutOpen(&second, MIDI_MAPPER, 0, 0, 0), MMSYSERR_NOERROR);
  HMIDIOUT third = nullptr;
  EXPECT_EQ(midiOutOpen(&third, MIDI_MAPPER, 0, 0, 0), MMSYSERR_ALLOCATED);
  MIDIOUTCAPSW caps{};
  // An open handle is accepted in place of a device id, which shows here which device the mapper
  // picked.
  EXPECT_EQ(midiOutGetDevCapsW(UINT_PTR(second), &caps, sizeof caps), MMSYSERR_NOERROR);
  EXPECT_EQ(qkplat::Utf16ToUtf8(caps.szPname), "Second");
  EXPECT_EQ(QkPlat_MidiFailOpens(TRUE, 0, 1, MMSYSERR_NOMEM), MMSYSERR_NOERROR);
  // The failure just injected is spent on this open, so in stays null and needs no close.
  EXPECT_EQ(midiInOpen(&in, 0, 0, 0, 0), MMSYSERR_NOMEM);
  EXPECT_EQ(QkPlat_MidiFailOpens(TRUE, 5, 1, 1), MMSYSERR_BADDEVICEID);

  // Headers.
  Header h(8, "\x90\x3C\x40");
  Header empty(0);
  EXPECT_EQ(midiOutLongMsg(out, &h.hdr, sizeof(MIDIHDR)), MIDIERR_UNPREPARED);
  EXPECT_EQ(midiOutPrepareHeader(out, &h.hdr, 64), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiOutPrepareHeader(out, nullptr, sizeof(MIDIHDR)), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiOutPrepareHeader(out, &empty.hdr, sizeof(MIDIHDR)), MMSYSERR_INVALPARAM);
  ASSERT_EQ(midiOutPrepareHeader(out, &h.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutLongMsg(out, &h.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  // The signal from the open was consumed by the earlier wait, so this one comes from the finished
  // header.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(midiOutUnprepareHeader(out, &h.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  // Unpreparing clears MHDR_PREPARED but leaves MHDR_DONE set.
  EXPECT_EQ(h.Flags(), MHDR_DONE);

  // Handles of another kind or closed.
  EXPECT_EQ(midiInStart(reinterpret_cast<HMIDIIN>(out)), MMSYSERR_INVALHANDLE);
  // The reverse of this cast works: a stream's handle may be used as an output handle, but a plain
  // output is not a stream.
  EXPECT_EQ(midiStreamRestart(reinterpret_cast<HMIDISTRM>(out)), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiOutShortMsg(nullptr, 0x90), MMSYSERR_INVALHANDLE);
  // The table stays while a MIDI device is open.
  EXPECT_EQ(QkPlat_MmLoadConfig(nullptr, nullptr, 0), MMSYSERR_ALLOCATED);
  EXPECT_EQ(midiOutClose(second), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  // The variable still holds the old value; a closed handle must be recognised as such and
  // refused.
  EXPECT_EQ(midiOutClose(out), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiOutShortMsg(out, 0x90), MMSYSERR_INVALHANDLE);
  CloseHandle(ev);
}

namespace {

// A client whose first data callback waits for a gate, so that later messages queue behind it.
struct SlowClient {
  Recorder rec;
  // A manual-reset event, so once the gate is opened it stays open.
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool first = true;
  static void CALLBACK Callback(HANDLE h, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
    auto* c = reinterpret_cast<SlowClient*>(instance);
    if (msg == MIM_DATA && c->first) {
      c->first = false;
      // The wait comes before the recording, so the client is held up inside its callback and
      // messages sent meanwhile pile up in the input's queue.
      WaitForSingleObject(c->gate, INFINITE);
    }
    // The recorder expects its own instance value, so rec.Me() is passed on in place of the
    // client's address.
    Recorder::Callback(h, msg, c->rec.Me(), p1, p2);
  }
};

}  // namespace

TEST_F(MidiTest, MessagesThatWaitBehindALateClientComeAsMoreData) {
  Loopback();
  // The input holds this address as its callback instance, so the client has to live until
  // midiInClose.
  SlowClient client;
  HMIDIIN in = nullptr;
  HMIDIOUT out = nullptr;
  // Without MIDI_IO_STATUS the input may not report MIM_MOREDATA.
  ASSERT_EQ(midiInOpen(&in, 0, DWORD_PTR(&SlowClient::Callback), DWORD_PTR(&client), CALLBACK_FUNCTION | MIDI_IO_STATUS),
            MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
  for (DWORD m : {0x403C90u, 0x403E90u, 0x404090u}) {
    EXPECT_EQ(midiOutShortMsg(out, m), MMSYSERR_NOERROR);
    Advance(0);  // the first callback now waits at the gate
  }
  SetEvent(client.gate);
  auto msgs = client.rec.Take();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].msg, MIM_OPEN);
  EXPECT_EQ(msgs[1].msg, MIM_DATA);
  EXPECT_EQ(msgs[2].msg, MIM_MOREDATA);  // the third still waited when the second was given
  EXPECT_EQ(msgs[2].p1, 0x403E90u);
  // Nothing waits behind the last message, so it is plain MIM_DATA again.
  EXPECT_EQ(msgs[3].msg, MIM_DATA);
  EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
  CloseHandle(client.gate);
}

// MIDI streams: events at their times through a loopback input, tempo and time division, done and
// position callbacks, pause, stop, positions, polling without a callback, malformed buffers.
#include <cstring>

#include "midi_fixture.h"

using namespace miditest;

namespace {

// One event as the test writes it: ticks since the event before it, then the event word with its
// type in the high byte and its parameter or data length in the low 24 bits. Nothing checks that
// length against data, which lets the tests build broken buffers.
struct Ev {
  DWORD delta, event;
  std::string data = {};  // long events
};

// A stream buffer of events.
Header Events(const std::vector<Ev>& evs, size_t room = 0) {
  std::string bytes;
  for (const Ev& e : evs) {
    // The middle word is the stream id, which has to be 0.
    DWORD rec[3] = {e.delta, 0, e.event};
    bytes.append(reinterpret_cast<const char*>(rec), sizeof rec);
    bytes += e.data;
    // Long data is padded to a multiple of four bytes: 6 bytes get 2 zeros and 4 bytes get none.
    // The outer remainder keeps an exact multiple from getting 4 more.
    bytes.append((4 - e.data.size() % 4) % 4, '\0');
  }
  return Header(std::max(room, bytes.size()), bytes);
}

// A stream on output 0 is looped back into input 0. What was played is seen through input_, and
// the stream's own callbacks through rec_. SetUp opens the input, but it starts only in Open,
// which each test calls first with its own time division and tempo.
class StreamTest : public MidiTest {
 protected:
  void SetUp() override {
    MidiTest::SetUp();
    // The table has to be in place before the input opens, because it cannot be replaced while a
    // MIDI device is open.
    Loopback();
    ASSERT_EQ(midiInOpen(&in_, 0, input_.Fn(), input_.Me(), CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  }
  void TearDown() override {
    // Null when a test never got as far as opening a stream. Closing fails while buffers are
    // queued, so a test must have them all returned by its end.
    if (stream_) {
      EXPECT_EQ(midiStreamClose(stream_), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(midiInClose(in_), MMSYSERR_NOERROR);
    MidiTest::TearDown();
  }

  // Sets the time division and tempo while the stream is still paused, then starts the input, so
  // input stamps count from the end of this call. A failed ASSERT leaves only this helper, not the
  // test that called it.
  void Open(DWORD timeDiv, DWORD tempo, bool callback = true) {
    UINT id = 0;
    ASSERT_EQ(midiStreamOpen(&stream_, &id, 1, callback ? rec_.Fn() : 0, rec_.Me(),
                             callback ? CALLBACK_FUNCTION : CALLBACK_NULL),
              MMSYSERR_NOERROR);
    MIDIPROPTIMEDIV div{sizeof div, timeDiv};
    ASSERT_EQ(midiStreamProperty(stream_, reinterpret_cast<LPBYTE>(&div), MIDIPROP_SET | MIDIPROP_TIMEDIV),
              MMSYSERR_NOERROR);
    MIDIPROPTEMPO t{sizeof t, tempo};
    ASSERT_EQ(midiStreamProperty(stream_, reinterpret_cast<LPBYTE>(&t), MIDIPROP_SET | MIDIPROP_TEMPO),
              MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(in_), MMSYSERR_NOERROR);
  }
  // The header is not copied here: it must stay alive and in place until the stream marks it done.
  void Queue(Header& h) {
    ASSERT_EQ(midiOutPrepareHeader(reinterpret_cast<HMIDIOUT>(stream_), &h.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(midiStreamOut(stream_, &h.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  }
  void Unprepare(Header& h) {
    EXPECT_EQ(midiOutUnprepareHeader(reinterpret_cast<HMIDIOUT>(stream_), &h.hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  }
  // The caller should look at wType in the result, since a format the stream does not offer comes
  // back as another one.
  MMTIME Position(UINT type) {
    MMTIME t{};
    t.wType = type;
    EXPECT_EQ(midiStreamPosition(stream_, &t, sizeof t), MMSYSERR_NOERROR);
    return t;
  }
  // (stamp, message) of what the input received.
  std::vector<std::pair<DWORD_PTR, DWORD_PTR>> Received() {
    std::vector<std::pair<DWORD_PTR, DWORD_PTR>> out;
    // Keeps only short messages, so the input's open message and long data are left out. Taking
    // also empties the recorder, so each call returns what came since the last one.
    for (const Msg& m : input_.Take())
      if (m.msg == MIM_DATA) out.emplace_back(m.p2, m.p1);
    return out;
  }

  HMIDIIN in_ = nullptr;
  HMIDISTRM stream_ = nullptr;
  Recorder input_, rec_;
};

using Played = std::vector<std::pair<DWORD_PTR, DWORD_PTR>>;

}  // namespace

TEST_F(StreamTest, EventsPlayAtTheirTicks) {
  Open(960, 500000);
  EXPECT_EQ(rec_.Take().size(), 1u);  // MOM_OPEN
  Header a = Events({{0, 0x403C90}, {480, 0x403E90}, {480, 0x404090}});
  // Deltas run on from the end of the buffer before. Buffer a ends at tick 960 (500 ms), so the
  // callback event is at tick 1440 (750 ms). It is a MEVT_NOP, which plays nothing. The tempo
  // event at the same tick makes the next two steps of 480 ticks last 125 ms each, ending at 875
  // and 1000 ms.
  Header b = Events({{480, MEVT_F_CALLBACK | DWORD(MEVT_NOP) << 24},
                     {0, DWORD(MEVT_TEMPO) << 24 | 250000},
                     {480, 0x404190},
                     {480, 0x004190}});
  Queue(a);
  Queue(b);
  EXPECT_EQ(a.Flags(), MHDR_PREPARED | MHDR_INQUEUE | MHDR_ISSTRM);
  // A stream opens paused.
  Advance(100);
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(Position(TIME_MS).u.ms, 0u);
  // Restarting the input moves the zero of its stamps to the moment the stream starts. Without
  // this the stamps would be 100 ms ahead of the expected list.
  ASSERT_EQ(midiInStop(in_), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInStart(in_), MMSYSERR_NOERROR);
  DWORD started = timeGetTime();
  ASSERT_EQ(midiStreamRestart(stream_), MMSYSERR_NOERROR);
  Advance(2000);
  // 480 ticks are 250 ms at 960 ticks and 500,000 us per quarter note, 125 ms after the tempo
  // event halved the tempo.
  EXPECT_EQ(Received(), (Played{{0, 0x403C90}, {250, 0x403E90}, {500, 0x404090}, {875, 0x404190}, {1000, 0x004190}}));
  auto msgs = rec_.Take();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].msg, MOM_DONE);
  EXPECT_EQ(msgs[0].p1, DWORD_PTR(&a.hdr));
  // A buffer is done when its last event has played, so a comes back at 500 ms and not when b's
  // first event is due.
  EXPECT_EQ(msgs[0].at, started + 500);
  EXPECT_EQ(msgs[1].msg, MOM_POSITIONCB);
  EXPECT_EQ(msgs[1].p1, DWORD_PTR(&b.hdr));
  EXPECT_EQ(msgs[1].at, started + 750);
  // The offset names the event that asked for the callback, here the first in the buffer.
  EXPECT_EQ(b.hdr.dwOffset, 0u);
  EXPECT_EQ(msgs[2].msg, MOM_DONE);
  EXPECT_EQ(msgs[2].at, started + 1000);
  EXPECT_EQ(a.Flags(), MHDR_PREPARED | MHDR_DONE | MHDR_ISSTRM);
  MIDIPROPTEMPO t{sizeof t, 0};
  ASSERT_EQ(midiStreamProperty(stream_, reinterpret_cast<LPBYTE>(&t), MIDIPROP_GET | MIDIPROP_TEMPO), MMSYSERR_NOERROR);
  // A tempo event changes the stream's property too, so reading it no longer gives the 500,000 set
  // in Open.
  EXPECT_EQ(t.dwTempo, 250000u);
  Unprepare(a);
  Unprepare(b);
}

TEST_F(StreamTest, PositionPauseAndStop) {
  Open(960, 500000);
  ASSERT_EQ(midiStreamRestart(stream_), MMSYSERR_NOERROR);
  Advance(1000);
  // 1000 ms are two quarter notes of 500 ms, with 960 ticks each.
  EXPECT_EQ(Position(TIME_TICKS).u.ticks, 1920u);
  EXPECT_EQ(Position(TIME_MS).u.ms, 1000u);
  MMTIME other = Position(TIME_SAMPLES);
  // Samples are not offered, so the stream answers in milliseconds and says so in wType.
  EXPECT_EQ(other.wType, TIME_MS);
  EXPECT_EQ(other.u.ms, 1000u);
  // Pause holds the position; events wait with it.
  ASSERT_EQ(midiStreamPause(stream_), MMSYSERR_NOERROR);
  // These fall on ticks 960 and 1920, both already reached by the paused position of 1920.
  Header a = Events({{960, 0x403C90}, {960, 0x403E90}});
  Queue(a);
  Advance(1000);
  EXPECT_EQ(Position(TIME_MS).u.ms, 1000u);
  EXPECT_TRUE(Received().empty());
  ASSERT_EQ(midiStreamRestart(stream_), MMSYSERR_NOERROR);
  Advance(600);
  // Ticks count from the stream's start: both events were due before the restart and play at once.
  EXPECT_EQ(Received(), (Played{{2000, 0x403C90}, {2000, 0x403E90}}));
  // 600 ms at 960 ticks per 500 ms are 1152 ticks. The second spent paused adds nothing.
  EXPECT_EQ(Position(TIME_TICKS).u.ticks, 1920u + 1152u);
  EXPECT_EQ(rec_.Take().size(), 2u);  // MOM_OPEN, MOM_DONE
  // Stop returns the queued buffer, silences the notes and sets the position back.
  Header b = Events({{9600, 0x404090}});
  // Due at tick 9600 at the earliest, well past the position of 3072, so it is certain to be
  // queued still when the stream is closed and stopped.
  Queue(b);
  EXPECT_EQ(midiStreamClose(stream_), MIDIERR_STILLPLAYING);
  ASSERT_EQ(midiStreamStop(stream_), MMSYSERR_NOERROR);
  auto msgs = rec_.Take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].msg, MOM_DONE);
  EXPECT_EQ(msgs[0].p1, DWORD_PTR(&b.hdr));
  EXPECT_EQ(b.Flags(), MHDR_PREPARED | MHDR_DONE | MHDR_ISSTRM);
  // The two notes played earlier never got a note off, so stop sends one for each. The input was
  // not restarted, so its stamps include the pause: 1000 + 1000 + 600.
  EXPECT_EQ(Received(), (Played{{2600, 0x3C80}, {2600, 0x3E80}}));
  EXPECT_EQ(Position(TIME_MS).u.ms, 0u);
  EXPECT_EQ(Position(TIME_TICKS).u.ticks, 0u);
  Advance(100);
  EXPECT_EQ(Position(TIME_MS).u.ms, 0u);  // stopped
  // Short messages go out at once on a stream's handle.
  EXPECT_EQ(midiOutShortMsg(reinterpret_cast<HMIDIOUT>(stream_), 0x7F07B0), MMSYSERR_NOERROR);
  // It arrives although the stream is stopped, as it does not pass through the event queue.
  EXPECT_EQ(Received(), (Played{{2700, 0x7F07B0}}));
  Unprepare(a);
  Unprepare(b);
}

TEST_F(StreamTest, WithoutACallbackTheClientPolls) {
  // At 96 ticks to a quarter note of 500 ms, the 48 ticks of the first event take 250 ms.
  Open(96, 500000, false);
  Header a = Events({{48, 0x403C90}, {0, MEVT_F_LONG | DWORD(MEVT_LONGMSG) << 24 | 6, std::string("\xF0\x7E\x7F\x09\x01\xF7", 6)},
                     {0, MEVT_F_LONG | DWORD(MEVT_COMMENT) << 24 | 3, "abc"}});
  Queue(a);
  ASSERT_EQ(midiStreamRestart(stream_), MMSYSERR_NOERROR);
  // One millisecond before the events are due, to show that the flags change exactly on time.
  Advance(249);
  EXPECT_EQ(a.Flags() & (MHDR_DONE | MHDR_INQUEUE), MHDR_INQUEUE);
  Advance(1);
  EXPECT_EQ(a.Flags() & (MHDR_DONE | MHDR_INQUEUE), MHDR_DONE);
  // The comment event sends nothing, and the system-exclusive data is not a short message, so only
  // the note is listed.
  EXPECT_EQ(Received(), (Played{{250, 0x403C90}}));
  EXPECT_TRUE(rec_.Take().empty());
  Unprepare(a);
}

TEST_F(StreamTest, MalformedBuffersAreRefused) {
  Open(960, 500000);
  HMIDIOUT out = reinterpret_cast<HMIDIOUT>(stream_);
  Header good = Events({{0, 0x403C90}});
  EXPECT_EQ(midiStreamOut(stream_, &good.hdr, sizeof(MIDIHDR)), MIDIERR_UNPREPARED);
  struct Case {
    const char* what;
    Header h;
  };
  // Room for 20 bytes: one event of 12 and 8 left over, too few for another event's three words.
  Header trailing = Events({{0, 0x403C90}}, 20);
  trailing.hdr.dwBytesRecorded = 20;
  Header beyond = Events({{0, 0x403C90}});
  // Claims 16 bytes where the buffer holds 12.
  beyond.hdr.dwBytesRecorded = 16;
  Header stream = Events({{0, 0x403C90}});
  // Byte 4 is the low byte of the stream id, the second word of the event.
  stream.bytes[4] = 1;
  // The event claims 9 bytes but only 8 follow it.
  Header longPast = Events({{0, MEVT_F_LONG | DWORD(MEVT_LONGMSG) << 24 | 9, "12345678"}});
  Header hugeLong = Events({{0, MEVT_F_LONG | DWORD(MEVT_LONGMSG) << 24 | 0xFFFFFF, "1234"}});
  // Holds pointers to the headers above, so those must outlive the list; it is walked again near
  // the end to unprepare them.
  std::vector<std::pair<const char*, Header*>> cases = {
      {"a partial event after the last", &trailing},
      {"bytes recorded beyond the buffer", &beyond},
      {"a stream id", &stream},
      {"a long event past the end", &longPast},
      {"a long event of 16 MiB in 16 bytes", &hugeLong},
  };
  Header unknownShort = Events({{0, 0x03000000}});
  Header unknownLong = Events({{0, MEVT_F_LONG | 0x81000000u | 4, "1234"}});
  Header tempo0 = Events({{0, DWORD(MEVT_TEMPO) << 24}});
  cases.push_back({"an unknown short type", &unknownShort});
  cases.push_back({"an unknown long type", &unknownLong});
  cases.push_back({"tempo 0", &tempo0});
  for (auto& [what, h] : cases) {
    // Preparing does not look at the events, so it succeeds for every case; the contents are
    // checked when the buffer is handed to the stream.
    ASSERT_EQ(midiOutPrepareHeader(out, &h->hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR) << what;
    EXPECT_EQ(midiStreamOut(stream_, &h->hdr, sizeof(MIDIHDR)), MMSYSERR_INVALPARAM) << what;
    // A refused buffer is neither queued nor done, so it still belongs to the caller.
    EXPECT_EQ(h->Flags(), MHDR_PREPARED) << what;
  }
  Queue(good);
  // The stream is still paused, so this buffer stays queued and cannot be sent twice or
  // unprepared.
  EXPECT_EQ(midiStreamOut(stream_, &good.hdr, sizeof(MIDIHDR)), MIDIERR_STILLPLAYING);
  EXPECT_EQ(midiOutUnprepareHeader(out, &good.hdr, sizeof(MIDIHDR)), MIDIERR_STILLPLAYING);
  EXPECT_EQ(midiStreamOut(stream_, &good.hdr, 64), MMSYSERR_INVALPARAM);
  // Properties.
  MIDIPROPTIMEDIV div{sizeof div, 0};
  LPBYTE p = reinterpret_cast<LPBYTE>(&div);
  EXPECT_EQ(midiStreamProperty(stream_, p, MIDIPROP_SET | MIDIPROP_TIMEDIV), MMSYSERR_INVALPARAM);
  div.dwTimeDiv = 0xE728;  // 25 frames per second (-25), 40 ticks a frame
  EXPECT_EQ(midiStreamProperty(stream_, p, MIDIPROP_SET | MIDIPROP_TIMEDIV), MMSYSERR_NOERROR);
  div.dwTimeDiv = 0xE928;  // -23 frames per second
  EXPECT_EQ(midiStreamProperty(stream_, p, MIDIPROP_SET | MIDIPROP_TIMEDIV), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiStreamProperty(stream_, p, MIDIPROP_SET | MIDIPROP_GET | MIDIPROP_TIMEDIV), MMSYSERR_INVALPARAM);
  // Names neither the time division nor the tempo.
  EXPECT_EQ(midiStreamProperty(stream_, p, MIDIPROP_GET | 4), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiStreamProperty(stream_, nullptr, MIDIPROP_GET | MIDIPROP_TIMEDIV), MMSYSERR_INVALPARAM);
  // Too small for the record, which has two DWORDs.
  div.cbStruct = 4;
  EXPECT_EQ(midiStreamProperty(stream_, p, MIDIPROP_GET | MIDIPROP_TIMEDIV), MMSYSERR_INVALPARAM);
  div.cbStruct = sizeof div;
  EXPECT_EQ(midiStreamProperty(stream_, p, MIDIPROP_GET | MIDIPROP_TIMEDIV), MMSYSERR_NOERROR);
  // The variable held the refused 0xE928 before this read, so the result shows that refused values
  // leave the last good division in place.
  EXPECT_EQ(div.dwTimeDiv, 0xE728u);
  // 25 x 40 ticks a second: the event at tick 0 plays at once.
  ASSERT_EQ(midiStreamRestart(stream_), MMSYSERR_NOERROR);
  Advance(40);
  // The division gives 25 x 40 = 1000 ticks a second, so 40 ms are 40 ticks and the tempo set in
  // Open plays no part.
  EXPECT_EQ(Position(TIME_TICKS).u.ticks, 40u);
  EXPECT_EQ(good.Flags() & MHDR_DONE, MHDR_DONE);
  for (auto& [what, h] : cases) Unprepare(*h);
  Unprepare(good);
  // Opens.
  HMIDISTRM other = nullptr;
  UINT id = 0, bad = 3;
  // Exactly one device per stream is accepted, so a count of 2 is refused.
  EXPECT_EQ(midiStreamOpen(&other, &id, 2, 0, 0, 0), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiStreamOpen(&other, nullptr, 1, 0, 0, 0), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiStreamOpen(&other, &bad, 1, 0, 0, 0), MMSYSERR_BADDEVICEID);
  // Device 0 is held by the fixture's stream.
  EXPECT_EQ(midiStreamOpen(&other, &id, 1, 0, 0, 0), MMSYSERR_ALLOCATED);
  // The same busy device gives a flag error here, so the flags are checked before the device is
  // tried.
  EXPECT_EQ(midiStreamOpen(&other, &id, 1, 0, 0, MIDI_IO_STATUS), MMSYSERR_INVALFLAG);
}

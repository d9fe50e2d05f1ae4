// Plug-in events: the conversions to and from the program's MIDI events (classified over every
// status byte and checked against python3-mido), and the two event queues.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/devices/qkomps.h"

namespace {

// Packs the status into the low byte and the data bytes above it: Short(0x93, 60, 100, 5, 20)
// gives dwMessage 0x14643C93. The fourth byte carries a note-on's release velocity. It must stay
// below 0x80, because bit 31 marks a long event.
QKMIDIEVENT Short(DWORD status, DWORD d1, DWORD d2 = 0, DWORD time = 0, DWORD d3 = 0) {
  QKMIDIEVENT e{};
  e.dwTime = time;
  e.dwMessage = status | (d1 << 8) | (d2 << 16) | (d3 << 24);
  return e;
}

// A long event: the 32-byte head and its bytes.
std::vector<BYTE> Long(const std::vector<BYTE>& bytes, DWORD time = 0) {
  // The vector starts zeroed, so head fields not set below read as 0. The caller has to keep the
  // vector alive while it uses the event inside it.
  std::vector<BYTE> block(32 + bytes.size() + 8);
  auto* e = reinterpret_cast<QKMIDIEVENT*>(block.data());
  e->dwTime = time;
  // Bit 31 marks a long event and the low 24 bits hold its byte count, status byte included: five
  // bytes give 0x80000005.
  e->dwMessage = 0x80000000u | static_cast<DWORD>(bytes.size());
  memcpy(block.data() + 32, bytes.data(), bytes.size());
  return block;
}

// Returns what the command printed, or an empty string when it could not be started. The exit
// status is dropped, so a failing script shows up as missing output, which the caller has to
// notice.
std::string RunPython(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// The outcome of one conversion back, copied so that it outlives the converter's buffer. longData
// stays empty for short messages, and events stays empty when the converter returned no array.
struct Converted {
  HRESULT hr;
  std::vector<QKMIDIEVENT> events;
  std::vector<BYTE> longData;
};
// Calls the converter, copies its array and frees it here, so the tests can inspect the result
// without owning anything.
Converted Back(const tagMPEVENT& e) {
  QKMIDIEVENT* events = nullptr;
  INT n = 0;
  Converted c{OPT_MPEventToMIDIEvent(&e, &events, &n), {}, {}};
  if (events) {
    // The data of a long event starts right behind its 32-byte head, so it is read from the start
    // of the array. The mask takes the byte count out of the message word.
    if (events[0].dwMessage & 0x80000000u) {
      const BYTE* data = reinterpret_cast<const BYTE*>(events) + 32;
      c.longData.assign(data, data + (events[0].dwMessage & 0xFFFFFF));
    }
    c.events.assign(events, events + n);
    CoTaskMemFree(events);
  }
  return c;
}

// Every status byte with data bytes 0x40 0x10 0x33: our kind, and mido's type of the same bytes.
TEST(MPEventConversion, EveryStatusByteAgreesWithMido) {
  // mido is tried with no data byte, then one, then two, and the first length it accepts wins.
  // 0xC0 therefore needs one data byte and 0x90 two, and a status refused at each length prints
  // none.
  const std::string script =
      "import mido\n"
      "for s in range(256):\n"
      "  t='none'\n"
      "  for n in (0,1,2):\n"
      "    try:\n"
      "      t=mido.Message.from_bytes([s]+[0x40,0x10][:n]).type; break\n"
      "    except Exception: pass\n"
      "  print(s,t)\n";
  // The script travels through the shell inside double quotes, so it may use only single quotes
  // itself.
  const std::string out = RunPython("/usr/bin/python3 -c \"" + script + "\"");
  // Maps mido's type names to our kinds. A kind of 0 means that the conversion must answer
  // S_FALSE.
  std::map<std::string, DWORD> kinds = {
      {"note_off", kMPNoteOff}, {"note_on", kMPNoteOn}, {"polytouch", kMPKeyPressure},
      {"control_change", kMPController}, {"program_change", kMPProgram}, {"aftertouch", kMPChannelPressure},
      {"pitchwheel", kMPPitchBend}, {"quarter_frame", kMPSystem}, {"songpos", kMPSystem},
      {"song_select", kMPSystem}, {"tune_request", kMPSystem}, {"clock", kMPSystem}, {"start", kMPSystem},
      {"continue", kMPSystem}, {"stop", kMPSystem}, {"active_sensing", kMPSystem}, {"reset", kMPSystem},
      {"none", 0}, {"sysex", 0}};  // a short F0 has no plug-in form
  int lines = 0;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    // A last line without a line break makes find return npos; moving to the end of the text then
    // stops the loop.
    at = end == std::string::npos ? out.size() : end + 1;
    // stoul stops at the space, so "144 note_on" gives 144.
    const DWORD status = static_cast<DWORD>(std::stoul(line));
    const std::string type = line.substr(line.find(' ') + 1);
    // Must come before the lookups below: kinds[type] would quietly add an unknown name with kind
    // 0 and so expect S_FALSE.
    ASSERT_TRUE(kinds.count(type)) << type;
    tagMPEVENT e{};
    const QKMIDIEVENT m = Short(status, 0x40, 0x10, 77, 0x33);
    const HRESULT hr = OPT_MIDIEventToMPEvent(&m, &e);
    EXPECT_EQ(hr, kinds[type] ? S_OK : S_FALSE) << line;
    if (hr != S_OK) continue;
    ++lines;
    EXPECT_EQ(e.kind, kinds[type]) << line;
    EXPECT_EQ(e.time, 77);
    EXPECT_EQ(e.timeFormat, 2u);
    EXPECT_EQ(e.id1, ~0ull);
    // System messages are held to this as well, although their low four bits are no MIDI channel:
    // 0xF8 gives channel 8.
    EXPECT_EQ(e.channel, status & 0xF);
    // Back to the program's form: the same message (a note-on keeps its release velocity).
    Converted c = Back(e);
    ASSERT_EQ(c.hr, S_OK) << line;
    ASSERT_EQ(c.events.size(), 1u) << line;
    DWORD expect = m.dwMessage;
    // Messages with one data byte lose the upper two bytes and the others lose the fourth, except
    // note-ons. So 0x331040E5 comes back as 0x001040E5 and 0x331040C5 as 0x000040C5.
    if (e.kind == kMPProgram || e.kind == kMPChannelPressure || e.kind == kMPSystem) expect &= 0xFFFF;
    else if (e.kind != kMPNoteOn) expect &= 0xFFFFFF;
    // The first data byte survives even for system messages that have none in MIDI: 0xF8 comes
    // back as 0x40F8.
    if (status >= 0xF0) expect = status | (0x40 << 8);
    EXPECT_EQ(c.events[0].dwMessage, expect) << line;
    EXPECT_EQ(c.events[0].dwTime, 77u);
  }
  // Seven channel kinds on 16 channels plus ten system messages make 122. The count also fails the
  // test when python or mido gave no output, since the loop would then check nothing.
  EXPECT_EQ(lines, 7 * 16 + 10);
}

// A note-on with velocity 0 has to change its kind on the way in, while one with a velocity must
// keep its duration and release velocity both ways.
TEST(MPEventConversion, NoteOnWithoutVelocityIsANoteOff) {
  tagMPEVENT e{};
  QKMIDIEVENT m = Short(0x93, 60, 0);
  // The flag values differ between the two forms: 2 here comes out as 4 in the plug-in event.
  m.dwFlags = 2;
  ASSERT_EQ(OPT_MIDIEventToMPEvent(&m, &e), S_OK);
  EXPECT_EQ(e.kind, kMPNoteOff);
  EXPECT_EQ(e.data[0], 60);
  EXPECT_EQ(e.flags, 4u);
  m = Short(0x93, 60, 100, 5, 20);
  m.dwDuration = 480;
  ASSERT_EQ(OPT_MIDIEventToMPEvent(&m, &e), S_OK);
  EXPECT_EQ(e.kind, kMPNoteOn);
  EXPECT_EQ(e.duration, 480u);
  EXPECT_EQ(e.data[2], 20);
  EXPECT_EQ(Back(e).events[0].dwDuration, 480u);
}

// One plug-in event can become several MIDI events. The order and the times of the results matter,
// because a bank has to be selected before its program and a parameter number before its value.
TEST(MPEventConversion, PatchesAndParameterNumbersBecomeControllers) {
  tagMPEVENT e{};
  e.channel = 2;
  e.time = 5;
  e.kind = kMPPatch;
  // A patch holds the bank's high byte, its low byte and the program, which go to controller 0,
  // controller 32 and the program change.
  e.data[0] = 1, e.data[1] = 2, e.data[2] = 3;
  Converted c = Back(e);
  ASSERT_EQ(c.events.size(), 3u);
  // The program change comes first in the array and keeps the event's time, 5. The two bank
  // selects follow in the array but are timed 2 and 1 earlier, at 3 and 4, so that they take
  // effect before it.
  EXPECT_EQ(c.events[0].dwMessage, 0x03C2u);
  EXPECT_EQ(c.events[0].dwTime, 5u);
  EXPECT_EQ(c.events[1].dwMessage, 0x0100B2u);
  EXPECT_EQ(c.events[1].dwTime, 3u);
  EXPECT_EQ(c.events[2].dwMessage, 0x0220B2u);
  EXPECT_EQ(c.events[2].dwTime, 4u);
  e.time = 1;  // earlier times stop at 0
  c = Back(e);
  EXPECT_EQ(c.events[1].dwTime, 0u);
  EXPECT_EQ(c.events[2].dwTime, 0u);
  // A plain program change is one message: the channel's bank stays as it is.
  e.kind = kMPProgram;
  // A plain program change takes its number from data[0], whereas a patch keeps it in data[2].
  e.data[0] = 9;
  c = Back(e);
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].dwMessage, 0x09C2u);
  for (DWORD kind : {kMPRpn, kMPNrpn}) {
    e.kind = kind;
    e.data[0] = 10, e.data[1] = 11, e.data[2] = 12, e.data[3] = 13;
    c = Back(e);
    ASSERT_EQ(c.events.size(), 4u);
    // The parameter number goes out first, high byte then low, followed by data entry through
    // controllers 6 and 38. All four share one time, so only the array order keeps them apart.
    const DWORD numbers[4] = {kind == kMPRpn ? 101u : 99u, kind == kMPRpn ? 100u : 98u, 6, 38};
    for (int i = 0; i < 4; ++i) {
      // For the registered kind and i = 0 this is 0x0A65B2: value 10 for controller 101 on channel
      // 2.
      EXPECT_EQ(c.events[i].dwMessage, 0xB2u | (numbers[i] << 8) | ((10u + i) << 16));
      EXPECT_EQ(c.events[i].dwTime, 1u);
    }
  }
  e.kind = 0x40000;  // carried by the second queue only
  EXPECT_EQ(Back(e).hr, S_FALSE);
}

// The leading byte turns into the kind and is left out of longData, and duration carries the
// remaining byte count. The five bytes of the first case give duration 4, and the way back puts
// the 0xF0 in front again.
TEST(MPEventConversion, LongEventsSurviveTheRoundTrip) {
  const std::vector<std::vector<BYTE>> cases = {
      {0xF0, 0x43, 0x12, 0x00, 0xF7}, {0xF7, 0x01, 0x02}, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}};
  const DWORD kinds[] = {kMPSysex, kMPSysexEscape, kMPMeta};
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<BYTE> block = Long(cases[i], 9);
    tagMPEVENT e{};
    ASSERT_EQ(OPT_MIDIEventToMPEvent(reinterpret_cast<QKMIDIEVENT*>(block.data()), &e), S_OK);
    EXPECT_EQ(e.kind, kinds[i]);
    EXPECT_EQ(e.channel, 0u);
    ASSERT_EQ(e.duration, cases[i].size() - 1);
    EXPECT_EQ(0, memcmp(e.longData, cases[i].data() + 1, e.duration));  // everything after the status
    Converted c = Back(e);
    ASSERT_EQ(c.hr, S_OK);
    EXPECT_EQ(c.longData, cases[i]);
    EXPECT_EQ(c.events[0].dwTime, 9u);
    // The conversion allocates longData for the caller, who frees it with CoTaskMemFree.
    CoTaskMemFree(e.longData);
  }
  // Unknown leading bytes and events too short to carry data have no plug-in form.
  for (const std::vector<BYTE>& bad : std::vector<std::vector<BYTE>>{{0x90, 1, 2}, {0xF0}, {0xFF}}) {
    std::vector<BYTE> block = Long(bad);
    tagMPEVENT e{};
    EXPECT_EQ(OPT_MIDIEventToMPEvent(reinterpret_cast<QKMIDIEVENT*>(block.data()), &e), S_FALSE);
    EXPECT_EQ(e.longData, nullptr);
  }
  // A plug-in's long event without data, or longer than a message word can say.
  tagMPEVENT e{};
  e.kind = kMPSysex;
  e.duration = 4;
  // longData is still null here, so a duration of 4 alone does not make a long event.
  EXPECT_EQ(Back(e).hr, S_FALSE);
  BYTE data[4] = {};
  e.longData = data;
  // With the status byte added the event would have 0x01000000 bytes, one more than the low 24
  // bits can hold. The refusal has to come before any copying, as data has only four bytes.
  e.duration = 0x00FFFFFF;
  EXPECT_EQ(Back(e).hr, E_INVALIDARG);
}

// ---- the first queue -------------------------------------------------------------------------------------
struct Queue {
  // Owned: the factory's reference is given back in the destructor.
  IQkOMPSEventQueue* q = nullptr;
  explicit Queue(bool second, DWORD options = 0) {
    EXPECT_EQ((second ? OPT_CreateEventQueue2 : OPT_CreateEventQueue)(&q, options), S_OK);
  }
  ~Queue() {
    if (q) q->Release();
  }
  // Lets a test write q-> for the queue's own methods and q. for the helper below.
  IQkOMPSEventQueue* operator->() { return q; }
  // The ids are what the second queue's filters compare. A failed assertion here leaves only this
  // helper, and the test goes on.
  void Add(DWORD status, DWORD d1, DWORD d2, DWORD time, ULONGLONG id1 = 0, ULONGLONG id2 = 0) {
    QKMIDIEVENT m = Short(status, d1, d2, time);
    ASSERT_EQ(q->AddMIDIEvent(&m, id1, id2), S_OK);
  }
};

// The items are the two bank selects at 0 and 1, the program change at 2 and the note at 3.
// Positions in this queue are those indices cast to pointers.
TEST(MPEventQueue1, BankSelectsBeforeAProgramChangeReadAsOnePatch) {
  Queue q(false);
  q.Add(0xB1, 0, 5, 10);
  q.Add(0xB1, 32, 6, 10);
  q.Add(0xC1, 7, 0, 10);
  q.Add(0x91, 60, 100, 20);
  void* pos = nullptr;
  void* next = nullptr;
  tagMPEVENT e{};
  ASSERT_EQ(q->GetFirstEvent(&pos, &e, &next, kMPPatch | kMPNoteOn), S_OK);
  EXPECT_EQ(e.kind, kMPPatch);
  EXPECT_EQ(e.channel, 1u);
  EXPECT_EQ(e.data[0], 5);
  EXPECT_EQ(e.data[1], 6);
  EXPECT_EQ(e.data[2], 7);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(pos), 2u);   // the program change
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(next), 2u);  // which is read again, from its cached bank
  // Cleared so that the bank bytes checked below must come from the second read and not from the
  // first one's leftovers.
  memset(&e, 0, sizeof e);
  ASSERT_EQ(q->GetNextEvent(&pos, &e, &next, kMPPatch | kMPNoteOn), S_OK);
  EXPECT_EQ(e.kind, kMPPatch);
  EXPECT_EQ(e.data[0], 5);
  EXPECT_EQ(e.data[1], 6);
  EXPECT_EQ(e.data[2], 7);
  ASSERT_EQ(q->GetNextEvent(&pos, &e, &next, kMPPatch | kMPNoteOn), S_OK);
  EXPECT_EQ(e.kind, kMPNoteOn);
  // Index 4 lies past the last item. The next read still succeeds but sets the position to null,
  // which is how this walk reports its end.
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(next), 4u);
  EXPECT_EQ(q->GetNextEvent(&pos, &e, &next, kMPPatch | kMPNoteOn), S_OK);
  EXPECT_EQ(pos, nullptr);
  // Without the patch bit the program change is a plain one and bank selects are not seen.
  ASSERT_EQ(q->GetFirstEvent(&pos, &e, &next, kMPProgram), S_OK);
  EXPECT_EQ(e.kind, kMPProgram);
  EXPECT_EQ(e.data[0], 7);
  // Backwards: never the first item, whatever it is.
  pos = reinterpret_cast<void*>(3);
  // The search starts at the given position itself, so the note at 3 and then the program change
  // at 2 are found without moving.
  ASSERT_EQ(q->GetPrevEvent(&pos, &e, &next, kMPNoteOn | kMPProgram), S_OK);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(pos), 3u);
  pos = reinterpret_cast<void*>(2);
  ASSERT_EQ(q->GetPrevEvent(&pos, &e, &next, kMPNoteOn | kMPProgram), S_OK);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(pos), 2u);
  pos = nullptr;
  EXPECT_EQ(q->GetPrevEvent(&pos, &e, &next, ~0u), S_OK);
  EXPECT_EQ(pos, nullptr);
  Queue two(false);
  two.Add(0x80, 60, 0, 0);
  two.Add(0x90, 60, 100, 5);
  // The only note-off sits at index 0, which the backward search does not look at, hence S_FALSE.
  pos = reinterpret_cast<void*>(1);
  EXPECT_EQ(two->GetPrevEvent(&pos, &e, &next, kMPNoteOff), S_FALSE);
}

TEST(MPEventQueue1, InsertedEventsWaitForTheNextPlugIn) {
  Queue q(false);
  q.Add(0x90, 60, 100, 100);
  q.Add(0x90, 62, 100, 200);
  QKMPRANGE r{};
  ASSERT_EQ(q->GetRange(&r), S_OK);
  EXPECT_EQ(r.earliest, 100);  // the first event sets the range
  EXPECT_EQ(r.latest, 200);
  EXPECT_EQ(r.timeFormat, 2u);
  tagMPEVENT e{};
  e.kind = kMPNoteOn;
  e.time = 150;
  e.data[0] = 61, e.data[1] = 90;
  // The event goes in by its time, between 100 and 200, but walks do not show it until its flags
  // are cleared.
  ASSERT_EQ(q->InsertEvent(nullptr, &e), S_OK);
  e.kind = kMPSystem;
  EXPECT_EQ(q->InsertEvent(nullptr, &e), QK_E_MPBADKIND);
  // Positions are item indices: the first item's is null, and next 0 ends the walk.
  auto keys = [&q]() {
    std::vector<int> k;
    void* pos = nullptr;
    void* next = nullptr;
    tagMPEVENT ev{};
    // The first item's position is null as well, so an empty result shows only when both position
    // and next are null.
    if (q->GetFirstEvent(&pos, &ev, &next, kMPNoteOn) != S_OK || (!pos && !next)) return k;
    k.push_back(ev.data[0]);
    while (next && q->GetNextEvent(&pos, &ev, &next, kMPNoteOn) == S_OK && pos) k.push_back(ev.data[0]);
    return k;
  };
  EXPECT_EQ(keys(), (std::vector<int>{60, 62}));
  ASSERT_EQ(q->ClearFlags(6), S_OK);
  EXPECT_EQ(keys(), (std::vector<int>{60, 61, 62}));
  QKMIDIEVENT out{};
  // Key 61 is 0x3D. TRUE also takes the item out, which moves key 62 down to index 1 for the read
  // further below.
  ASSERT_EQ(q->GetMIDIEvent(1, &out, TRUE), S_OK);
  EXPECT_EQ(out.dwMessage & 0xFFFF, 0x3D90u);
  EXPECT_EQ(q->GetMIDIEvents(0, nullptr, nullptr, 0), E_NOTIMPL);
  // A negative index flushes nothing: the item at index 1 can still be read. Flushing from 0
  // empties the queue.
  EXPECT_EQ(q->FlushEvents(-1), S_FALSE);
  EXPECT_EQ(q->GetMIDIEvent(1, &out, FALSE), S_OK);
  EXPECT_EQ(q->FlushEvents(0), S_OK);
  EXPECT_EQ(q->GetMIDIEvent(0, &out, FALSE), S_FALSE);
  // A long event would not fit an item.
  std::vector<BYTE> block = Long({0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xF7});
  EXPECT_EQ(q->AddMIDIEvent(reinterpret_cast<QKMIDIEVENT*>(block.data()), 0, 0), QK_E_MPBADKIND);
  EXPECT_EQ(q->DeleteEvent(nullptr), QK_E_MPBADPOSITION);
  EXPECT_EQ(q->GetEvent(nullptr, &e, ~0u), QK_E_MPBADPOSITION);
}

// ---- the second queue ------------------------------------------------------------------------------------
std::vector<int> Keys2(Queue& q, DWORD mask) {
  std::vector<int> k;
  void* pos = nullptr;
  void* next = nullptr;
  tagMPEVENT ev{};
  // In this queue a null position means that no event was found, even if the call succeeded, as on
  // an empty queue. GetNextEvent refuses a null next, so it is tested before the call.
  for (HRESULT hr = q->GetFirstEvent(&pos, &ev, &next, mask); hr == S_OK && pos;
       hr = next ? q->GetNextEvent(&pos, &ev, &next, mask) : S_FALSE) {
    k.push_back(ev.data[0]);
    if (!next) break;
  }
  return k;
}

TEST(MPEventQueue2, FiltersHideEventsByTheirIds) {
  Queue q(true);
  void* pos = nullptr;
  void* next = reinterpret_cast<void*>(1);
  tagMPEVENT e{};
  EXPECT_EQ(q->GetFirstEvent(&pos, &e, &next, ~0u), S_OK);
  EXPECT_EQ(pos, nullptr);
  next = nullptr;
  EXPECT_EQ(q->GetNextEvent(&pos, &e, &next, ~0u), QK_E_MPBADPOSITION);
  // Keys 60 to 65 get first ids 0, 1, 0, 1, 0, 1 and second ids 100, 101, 102, 100, 101, 102.
  for (int i = 0; i < 6; ++i) q.Add(0x90, 60 + i, 100, 10 * i, i % 2, 100 + i % 3);
  std::vector<ULONGLONG> many(200);
  for (int i = 0; i < 200; ++i) many[i] = 1000 + i;
  many[150] = 101;  // past the 128 kept
  many[5] = 102;
  const QKMPFILTER second{200, many.data()};
  ASSERT_EQ(q->SetFilter(nullptr, &second), S_OK);
  // Only the first 128 ids of a filter count, so 102 at index 5 matches and 101 at index 150 does
  // not. Keys 62 and 65 carry 102.
  EXPECT_EQ(Keys2(q, kMPNoteOn), (std::vector<int>{62, 65}));
  const ULONGLONG odd = 1;
  const QKMPFILTER first{1, &odd};
  ASSERT_EQ(q->SetFilter(&first, &second), S_OK);
  // With both filters set an event must pass both: 61, 63 and 65 have the odd first id, and of
  // these only 65 also has 102.
  EXPECT_EQ(Keys2(q, kMPNoteOn), (std::vector<int>{65}));
  ASSERT_EQ(q->SetFilter(&first, nullptr), S_OK);
  EXPECT_EQ(Keys2(q, kMPNoteOn), (std::vector<int>{61, 63, 65}));
  // An event the filters hide cannot be read by its position either.
  ASSERT_EQ(q->SetFilter(nullptr, nullptr), S_OK);
  ASSERT_EQ(q->GetFirstEvent(&pos, &e, &next, kMPNoteOn), S_OK);
  EXPECT_EQ(e.data[0], 60);
  ASSERT_EQ(q->SetFilter(&first, nullptr), S_OK);
  // pos still names key 60, whose first id is 0, so the filter for 1 hides it. Removing the filter
  // makes the same position valid again.
  EXPECT_EQ(q->GetEvent(pos, &e, kMPNoteOn), QK_E_MPBADPOSITION);
  ASSERT_EQ(q->SetFilter(nullptr, nullptr), S_OK);
  EXPECT_EQ(q->GetEvent(pos, &e, kMPNoteOn), S_OK);
  EXPECT_EQ(q->GetEvent(pos, &e, kMPController), QK_E_MPBADPOSITION);
  int stray = 0;
  EXPECT_EQ(q->GetEvent(&stray, &e, ~0u), QK_E_MPBADPOSITION);
  const QKMPFILTER broken{3, nullptr};
  EXPECT_EQ(q->SetFilter(&broken, nullptr), E_INVALIDARG);
}

// Option 64 keeps arrival order until SortEvents is called. Both ways, events with equal times
// stay in the order they were added: keys 1 and 3 share time 30, and 1 stays first.
TEST(MPEventQueue2, AddsInTimeOrderUnlessAskedToKeepArrival) {
  for (DWORD options : {0u, 64u}) {
    Queue q(true, options);
    q.Add(0x90, 1, 100, 30);
    q.Add(0x90, 2, 100, 10);
    q.Add(0x90, 3, 100, 30);
    q.Add(0x90, 4, 100, 20);
    EXPECT_EQ(Keys2(q, kMPNoteOn), options ? (std::vector<int>{1, 2, 3, 4}) : (std::vector<int>{2, 4, 1, 3}));
    q->SortEvents();
    EXPECT_EQ(Keys2(q, kMPNoteOn), (std::vector<int>{2, 4, 1, 3}));
    QKMPRANGE r{};
    q->GetRange(&r);
    EXPECT_EQ(r.earliest, 10);
    EXPECT_EQ(r.latest, 30);
    QKMIDIEVENT out{};
    std::vector<DWORD> times;
    while (q->GetMIDIEvent(0, &out, TRUE) == S_OK) times.push_back(out.dwTime);
    EXPECT_EQ(times, (std::vector<DWORD>{10, 20, 30, 30}));
  }
}

TEST(MPEventQueue2, UpdatesInsertsAndDeletesByPosition) {
  Queue q(true);
  q.Add(0x90, 60, 100, 10);
  q.Add(0xB0, 7, 100, 20);
  std::vector<BYTE> block = Long({0xF0, 0x7E, 0x01, 0xF7}, 30);
  ASSERT_EQ(q->AddMIDIEvent(reinterpret_cast<QKMIDIEVENT*>(block.data()), 0, 0), S_OK);
  void* pos = nullptr;
  void* next = nullptr;
  tagMPEVENT note{}, ctrl{};
  ASSERT_EQ(q->GetFirstEvent(&pos, &note, &next, kMPNoteOn), S_OK);
  void* notePos = pos;
  ASSERT_EQ(q->GetFirstEvent(&pos, &ctrl, &next, kMPController), S_OK);
  // An update may change an event's values but not its kind.
  EXPECT_EQ(q->UpdateEvent(notePos, &ctrl), QK_E_MPBADKIND);
  note.data[0] = 72;
  EXPECT_EQ(q->UpdateEvent(notePos, &note), S_OK);
  EXPECT_EQ(q->UpdateEvent(nullptr, &note), QK_E_MPBADPOSITION);
  // The long event's copy has a data block of its own.
  tagMPEVENT sx{}, sx2{};
  // Reading a long event allocates a fresh copy of its data for the caller, so the two reads need
  // two frees.
  ASSERT_EQ(q->GetFirstEvent(&pos, &sx, &next, kMPSysex), S_OK);
  ASSERT_EQ(q->GetEvent(pos, &sx2, kMPSysex), S_OK);
  ASSERT_NE(sx.longData, nullptr);
  EXPECT_NE(sx.longData, sx2.longData);
  EXPECT_EQ(0, memcmp(sx2.longData, "\x7E\x01\xF7", 3));
  CoTaskMemFree(sx.longData);
  CoTaskMemFree(sx2.longData);
  // An inserted event is seen after ClearFlags; a deleted one never again.
  tagMPEVENT ins = note;
  ins.data[0] = 64;
  ins.time = 15;
  ASSERT_EQ(q->InsertEvent(notePos, &ins), S_OK);
  EXPECT_EQ(Keys2(q, kMPNoteOn), (std::vector<int>{72}));
  q->ClearFlags(6);
  EXPECT_EQ(Keys2(q, kMPNoteOn), (std::vector<int>{72, 64}));
  ASSERT_EQ(q->DeleteEvent(notePos), S_OK);
  // Deleting makes the position invalid at once, although the item leaves the queue only with the
  // next read of MIDI events.
  EXPECT_EQ(q->GetEvent(notePos, &note, ~0u), QK_E_MPBADPOSITION);
  QKMIDIEVENT* events = nullptr;
  INT count = 0;
  ASSERT_EQ(q->GetMIDIEvents(0, &events, &count, TRUE), S_OK);  // the deleted note goes first
  ASSERT_EQ(count, 1);
  // 0x40 is key 64, the inserted note: the deleted one no longer counts as index 0. Taking it out
  // leaves the controller at 0 and the long event at 1.
  EXPECT_EQ(events[0].dwMessage & 0xFFFF, 0x4090u);
  CoTaskMemFree(events);
  ASSERT_EQ(q->GetMIDIEvents(1, &events, &count, TRUE), S_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(events[0].dwMessage, 0x80000004u);
  EXPECT_EQ(0, memcmp(reinterpret_cast<BYTE*>(events) + 32, "\xF0\x7E\x01\xF7", 4));
  CoTaskMemFree(events);
  EXPECT_EQ(q->FlushEvents(0), S_OK);
  EXPECT_EQ(q->GetMIDIEvent(0, nullptr, 0), E_POINTER);
}

}  // namespace

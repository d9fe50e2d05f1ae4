// The MIDI devices: the stream buffer, the MME and mapper classes, the input device and the output
// device in its three modes, on the virtual MIDI devices and the virtual clock. Stream timing is
// checked on the output's log file, decoded with python3-mido.
#include "devices_fixture.h"
#include "engine/devices/qkmidibuffer.h"
#include "engine/devices/qkmidiin.h"
#include "engine/devices/qkmidiout.h"
#include "engine/mixer/qkmidimixin.h"

using namespace devtest;

namespace {

// ---- stream buffer ------------------------------------------------------------------------------
struct MidiEvt {
  // The first and third DWORD of a record; MidiEvents skips the second one.
  DWORD ticks, event;
};

// Walks the raw buffer record by record so that a test can check what was stored, and where. The
// walk relies on Used() ending exactly on a record boundary.
std::vector<MidiEvt> MidiEvents(const CMMEMIDIBuffer* b) {
  std::vector<MidiEvt> out;
  for (DWORD at = 0; at < b->Used();) {
    MidiEvt e;
    std::memcpy(&e.ticks, b->Data() + at, 4);
    std::memcpy(&e.event, b->Data() + at + 8, 4);
    out.push_back(e);
    // A short event is a bare 12-byte header. With the top bit set, the low 24 bits give the
    // length of the data that follows, padded to whole DWORDs: 6 bytes take 8, so the step is 20.
    // Without the padding the next read would start inside the data.
    at += 12 + ((e.event & 0x80000000u) ? ((e.event & 0xFFFFFFu) + 3) / 4 * 4 : 0);
  }
  return out;
}

// Holds the one reference that Create hands out and drops it at the end of the scope, also when an
// ASSERT leaves the test early.
struct BufRef {
  CMMEMIDIBuffer* b = nullptr;
  explicit BufRef(DWORD capacity = 1024) { EXPECT_EQ(CMMEMIDIBuffer::Create(nullptr, capacity, &b), S_OK); }
  ~BufRef() {
    if (b) b->Release();
  }
  // The cast drops the fraction, so without the + 1 the time could lie just short of tick t. At
  // 5208.33 units a tick, tick 50 begins at 260416.67: 260416 still belongs to tick 49, 260417 to
  // tick 50.
  LONGLONG AtTicks(DWORD t) const { return LONGLONG(t * b->TickLength()) + 1; }
};

TEST(MidiBuffer, TimesBecomeSortedTicks) {
  BufRef r;
  CMMEMIDIBuffer* b = r.b;
  // The message is packed low byte first: status 0x90, note 0x3C, velocity 0x40. Ten million units
  // of 100 ns are two quarters, so 2 * 960 = 1920 ticks are expected.
  EXPECT_EQ(b->AddShortEvent(10000000, 0x403C90), S_OK);  // 1 s at 960 ticks and 500,000 us
  ASSERT_EQ(MidiEvents(b).size(), 1u);
  EXPECT_EQ(MidiEvents(b)[0].ticks, 1920u);

  // Stable order: 100, 50, 50, 75 -> 50 (first), 50 (second), 75, 100.
  b->Reset();
  const DWORD ticks[] = {100, 50, 50, 75};
  // The insertion index goes into the note byte. It is what tells the two events at tick 50 apart
  // when the order is checked below.
  for (DWORD i = 0; i < 4; ++i) EXPECT_EQ(b->AddShortEvent(r.AtTicks(ticks[i]), 0x90u | (i << 8)), S_OK);
  const auto ev = MidiEvents(b);
  ASSERT_EQ(ev.size(), 4u);
  // Pairs of tick and insertion index, in the order the buffer must hold them.
  const DWORD order[][2] = {{50, 1}, {50, 2}, {75, 3}, {100, 0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ev[i].ticks, order[i][0]) << i;
    EXPECT_EQ((ev[i].event >> 8) & 0xFF, order[i][1]) << i;
  }

  // Before the start time: moved to it. A data byte without a type: ignored with S_OK.
  b->Reset();
  b->SetStartTime(r.AtTicks(40));
  EXPECT_EQ(b->AddShortEvent(0, 0x90), S_OK);
  EXPECT_EQ(b->AddShortEvent(r.AtTicks(60), 0x40), S_OK);
  ASSERT_EQ(MidiEvents(b).size(), 1u);
  EXPECT_EQ(MidiEvents(b)[0].ticks, 40u);
  // A short event never carries the long-event flag (the stream would read data it has not).
  EXPECT_EQ(b->AddShortEvent(r.AtTicks(60), 0x80000090u), E_INVALIDARG);
  // Still the one event from before: neither the ignored data byte nor the refused event left a
  // record behind.
  ASSERT_EQ(MidiEvents(b).size(), 1u);

  // A long event keeps its data, padded, and its place.
  b->Reset();
  // The start is set back explicitly, because with a start still at tick 40 both events below
  // would be moved up to it.
  b->SetStartTime(0);
  const BYTE sysex[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  EXPECT_EQ(b->AddShortEvent(r.AtTicks(30), 0x90), S_OK);
  EXPECT_EQ(b->AddLongEvent(r.AtTicks(20), sizeof sysex, sysex), S_OK);
  // A 12-byte header for each event, plus the 6 data bytes padded to 8.
  EXPECT_EQ(b->Used(), 12u + 12u + 8u);
  // The long event was added second but lies at tick 20, so it comes first and its data starts at
  // offset 12. The event word holds the flag and the unpadded length, 6.
  EXPECT_EQ(MidiEvents(b)[0].event, 0x80000006u);
  EXPECT_EQ(std::memcmp(b->Data() + 12, sysex, sizeof sysex), 0);
  EXPECT_EQ(MidiEvents(b)[1].ticks, 30u);
  EXPECT_EQ(b->AddLongEvent(0, 0, sysex), E_INVALIDARG);
  EXPECT_EQ(b->AddLongEvent(0, 4, nullptr), E_POINTER);
  // Too much data for the buffer is not an error but S_FALSE, the same answer a full buffer gives
  // to a short event. A caller that tests only for failure would miss that nothing was stored.
  EXPECT_EQ(b->AddLongEvent(0, 0x7FFFFFFFu, sysex), S_FALSE);
}

TEST(MidiBuffer, CapacityDurationAndQueueing) {
  CMMEMIDIBuffer* small = nullptr;
  // One byte under the smallest capacity that is accepted here; BufRef's default of 1024 passes.
  EXPECT_EQ(CMMEMIDIBuffer::Create(nullptr, 1023, &small), E_INVALIDARG);
  EXPECT_EQ(small, nullptr);
  BufRef r;
  LONGLONG d = -1;
  EXPECT_EQ(r.b->GetDuration(&d), QK_S_NOEVENTS);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(r.b->Submit(0), S_FALSE);  // empty
  // 85 records of 12 bytes make 1020. The 4 bytes left of 1024 cannot hold another header, so the
  // next add is turned away.
  for (int i = 0; i < 85; ++i) ASSERT_EQ(r.b->AddShortEvent(i * 1000, 0x90), S_OK) << i;
  EXPECT_EQ(r.b->Used(), 1020u);
  EXPECT_EQ(r.b->AddShortEvent(0, 0x90), S_FALSE);
  EXPECT_EQ(r.b->GetDuration(&d), S_OK);
  // The time of the last event, 84 * 1000 units. It is no whole number of ticks (about 16.13), so
  // the duration keeps the time as given and not the tick it was stored at.
  EXPECT_EQ(d, 84000);
  // The emptiness check comes before the device check: the same call on the same buffer gave
  // S_FALSE while it held nothing.
  EXPECT_EQ(r.b->Submit(0), QK_E_NOTENABLED);  // no device open with a stream
  GUID id{};
  EXPECT_EQ(r.b->GetClassID(&id), S_OK);
  EXPECT_TRUE(IsEqualGUID(id, CLSID_QKMMEMIDIBuffer));
  EXPECT_EQ(r.b->GetTimeBase(nullptr), S_FALSE);
}

// Convert rewrites the absolute ticks in the buffer as distances from the event before, the first
// one from a reference time. It does so in place, so each case needs fresh buffers.
TEST(MidiBuffer, DeltaConversion) {
  struct Case {
    const char* name;
    bool timeBase, withOffset;
    // Expected distances for events at ticks 10, 20 and 20. Without adjustment they are 10 - 0, 20
    // - 10 and 20 - 20. An adjustment of 5 ticks adds 5 to all three in a plain submit; with the
    // offset, the second keeps its 10.
    DWORD expect[3];
  } cases[] = {
      {"submit", false, false, {10, 10, 0}},
      {"submit, adjustment 5", true, false, {15, 15, 5}},
      {"with offset, adjustment 5", true, true, {15, 10, 5}},
  };
  for (const Case& c : cases) {
    BufRef prev, r;
    prev.b->Reset();  // end time 0
    r.b->SetPredecessor(prev.b);
    // The adjustment is 5 ticks written as a time, with the same + 1 against truncation as in
    // AtTicks.
    if (c.timeBase) r.b->SetTimeBase(LONGLONG(5 * r.b->TickLength()) + 1);
    for (DWORD t : {10u, 20u, 20u}) r.b->AddShortEvent(r.AtTicks(t), 0x90);
    r.b->Convert(c.timeBase ? -1 : 0, 0, c.withOffset);
    const auto ev = MidiEvents(r.b);
    ASSERT_EQ(ev.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ev[i].ticks, c.expect[i]) << c.name << " event " << i;
  }
  // An event before the reference plays at once (no unsigned wrap).
  BufRef r;
  r.b->AddShortEvent(r.AtTicks(10), 0x90);
  // Tick 10 against a reference at tick 50: 10 - 50 in a DWORD would be 4294967256, which would
  // hold the stream up for weeks instead of playing the event.
  r.b->Convert(r.AtTicks(50), 0, false);
  EXPECT_EQ(MidiEvents(r.b)[0].ticks, 0u);
}

// ---- classes -------------------------------------------------------------------------------------
class MidiDevicesTest : public DevicesTest {
 protected:
  // n MIDI outputs (the first optionally the software synthesizer) and inputs looped back.
  std::string Outputs(int n, bool synthFirst = false) {
    std::string ini = "[waveout.0]\nbackend=null\n";
    // The section numbers become the device numbers, and a log output i writes to out<i>.mid, the
    // name that Notes is given later. The synthesizer entry gets no log file.
    for (int i = 0; i < n; ++i) {
      ini += "[midiout." + std::to_string(i) + "]\n";
      if (i == 0 && synthFirst) ini += "name=Microsoft GS Wavetable Synth\nmid=1\npid=102\n";
      else ini += "name=Out " + std::to_string(i) + "\nbackend=log:" + Path("out" + std::to_string(i) + ".mid") + "\n";
    }
    return ini;
  }
  static std::string Python() { return "/usr/bin/python3"; }
  // The log's note messages as "type note ms" lines.
  std::string Notes(const std::string& file) {
    // mido gives each message's distance from the one before in seconds. The sum is taken before
    // the filter, since dropping the distance of a skipped message would move every later note.
    // The tests call this once the output is closed.
    return Shell(Python() +
                 " -c \"import mido,sys\nt=0\nfor m in mido.MidiFile(sys.argv[1]):\n t+=m.time\n if m.type in "
                 "('note_on','note_off'): print(m.type, m.note, m.velocity, round(t*1000))\" " +
                 Path(file));
  }
};

// Compares with S_OK and not with SUCCEEDED: the factories answer S_FALSE, a success code, when
// there is no device and leave the pointer null.
IMIDIClass* MakeMIDIClass(bool mapper) {
  IMIDIClass* c = nullptr;
  HRESULT hr = (mapper ? CreateMIDIMapperClass : CreateMMEMIDIClass)(IID_IMIDIClass, reinterpret_cast<void**>(&c));
  return hr == S_OK ? c : nullptr;
}

// Six outputs with the synthesizer at number 0 leave five to enumerate, which is where the batches
// of 3, 2 and 0 below come from.
TEST_F(MidiDevicesTest, ClassesEnumerateAndSkipTheSoftwareSynth) {
  Configure(Outputs(6, true) + "[midiin.0]\nbackend=loopback:1\n");
  IMIDIClass* mme = MakeMIDIClass(false);
  ASSERT_NE(mme, nullptr);
  EXPECT_EQ(mme->GetClassKind(), 1u);
  WCHAR name[64];
  mme->GetName(name, 64);
  EXPECT_EQ(std::u16string(name), u"MME MIDI Driver Class");
  IEnumMIDIOut* e = nullptr;
  ASSERT_EQ(mme->EnumOutputs(&e), S_OK);
  IMIDIOut* got[3] = {};
  ULONG n = 99;
  EXPECT_EQ(e->Next(3, got, &n), S_OK);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(got[0]->GetDeviceID(), 1u);  // device 0, the synthesizer, is left out
  for (ULONG i = 0; i < n; ++i) got[i]->Release();
  // A batch that comes up short is still S_OK as long as it holds something, so callers must go by
  // the count. S_FALSE comes once nothing is left.
  EXPECT_EQ(e->Next(3, got, &n), S_OK);
  EXPECT_EQ(n, 2u);
  for (ULONG i = 0; i < n; ++i) got[i]->Release();
  EXPECT_EQ(e->Next(3, got, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  // The count pointer may be null only when a single item is asked for, as in the calls with 1
  // below; with 3 the caller could not know how many came.
  EXPECT_EQ(e->Next(3, got, nullptr), E_POINTER);
  e->Reset();
  EXPECT_EQ(e->Skip(4), S_OK);
  // Skip reports whether a device is left at the new position. After Skip(4) the fifth is still
  // ahead; one more step reaches the end and gives S_FALSE.
  EXPECT_EQ(e->Skip(1), S_FALSE);
  EXPECT_EQ(e->Next(1, got, nullptr), S_FALSE);
  IEnumMIDIOut* clone = reinterpret_cast<IEnumMIDIOut*>(1);
  EXPECT_EQ(e->Clone(&clone), E_NOTIMPL);
  e->Release();
  IEnumMIDIIn* ins = nullptr;
  ASSERT_EQ(mme->EnumInputs(&ins), S_OK);
  IMIDIIn* in = nullptr;
  EXPECT_EQ(ins->Next(1, &in, nullptr), S_OK);
  ins->Release();
  DWORD isDevice = 0;
  in->IsDevice(&isDevice);
  EXPECT_EQ(isDevice, DWORD(TRUE));
  in->Release();
  mme->Release();

  IMIDIClass* mapper = MakeMIDIClass(true);
  ASSERT_NE(mapper, nullptr);
  EXPECT_EQ(mapper->GetClassKind(), 0u);
  ASSERT_EQ(mapper->EnumOutputs(&e), S_OK);
  IMIDIOut* m = nullptr;
  ASSERT_EQ(e->Next(1, &m, nullptr), S_OK);
  // The number WinMM reserves for the MIDI mapper. It names no physical device, hence the FALSE
  // from IsDevice.
  EXPECT_EQ(m->GetDeviceID(), 0xFFFFFFFFu);
  m->IsDevice(&isDevice);
  EXPECT_EQ(isDevice, DWORD(FALSE));
  m->Release();
  e->Release();
  mapper->Release();
}

TEST_F(MidiDevicesTest, ClassWithoutDevicesIsNotHandedOut) {
  Configure("[waveout.0]\nbackend=null\n");
  // Preset to a value that is not null, so that the checks below prove the factory cleared the
  // pointer itself.
  IMIDIClass* c = reinterpret_cast<IMIDIClass*>(1);
  EXPECT_EQ(CreateMMEMIDIClass(IID_IMIDIClass, reinterpret_cast<void**>(&c)), S_FALSE);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(CreateMIDIMapperClass(IID_IMIDIClass, reinterpret_cast<void**>(&c)), S_FALSE);
  EXPECT_EQ(c, nullptr);
  // Only the software synthesizer: no outputs, the input stays.
  Configure(Outputs(1, true) + "[midiin.0]\n");
  c = MakeMIDIClass(false);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(static_cast<CMIDIClass*>(c)->Outputs().size(), 0u);
  EXPECT_EQ(static_cast<CMIDIClass*>(c)->Inputs().size(), 1u);
  c->Release();
}

TEST(MidiResults, Translation) {
  // Codes 1 and 4 share a result, so the original code cannot be recovered from the HRESULT.
  const std::pair<MMRESULT, HRESULT> table[] = {{0, S_OK},
                                                {1, QK_E_DEVICEINUSE},
                                                {4, QK_E_DEVICEINUSE},
                                                {2, QK_E_BADDEVICE},
                                                {6, QK_E_NODEVICE},
                                                {7, E_OUTOFMEMORY},
                                                {65, E_UNEXPECTED}};
  for (auto [mm, hr] : table) EXPECT_EQ(MIDIMMResultToHResult(mm), hr) << mm;
}

// ---- input ----------------------------------------------------------------------------------------
struct InClient {
  // Atomic because the input may call back on its own thread while the test reads the counter.
  std::atomic<int> data{0};
  std::vector<std::pair<DWORD, DWORD>> returned;  // (index, records)
  // The answer to messages 0 and 1; anything but 0 makes Open fail.
  std::atomic<int> refuse{0};
  // The context is the client pointer that was passed to Open. Message 2 hands a buffer back with
  // its index and the number of records in it; MIM_DATA reports one message. MIM_MOREDATA is not
  // counted, so tests that compare counts must send one message at a time.
  static HRESULT Callback(IMIDIIn*, DWORD message, ULONGLONG context, DWORD_PTR, DWORD_PTR, DWORD index, void*,
                          DWORD count) {
    auto* c = reinterpret_cast<InClient*>(context);
    if (message <= 1) return c->refuse.load();
    if (message == 2) c->returned.push_back({index, count});
    if (message == MIM_DATA) ++c->data;
    return S_OK;
  }
};

// Keeps an input open for a scope. The destructor closes it even when an ASSERT returns early, so
// the input does not go on calling a client that is gone. For this the client must be declared
// before the OpenIn.
struct OpenIn {
  CMIDIInput* in = nullptr;
  void* table[16] = {};
  DWORD size, count;
  OpenIn(CMIDIInput* device, DWORD bytes, DWORD n, InClient* client) : in(device), size(bytes), count(n) {
    // Size and count are passed by address because Open may lower them, as the buffer limit does
    // further down.
    EXPECT_EQ(in->Open(table, &size, &count, &InClient::Callback, ULONGLONG(client)), S_OK);
  }
  ~OpenIn() { in->Close(table); }
};

// The pointer is borrowed: the tests do not release it, and they release the class only after
// their last use of it.
CMIDIInput* InputOf(IMIDIClass* c, size_t i) {
  return static_cast<CMIDIInput*>(static_cast<CMIDIClass*>(c)->Inputs()[i]);
}
CMIDIOutput* OutputOf(IMIDIClass* c, size_t i) {
  return static_cast<CMIDIOutput*>(static_cast<CMIDIClass*>(c)->Outputs()[i]);
}

// For opens that need a callback but have nothing to fill; a null one is refused.
HRESULT OutClientCb(IMIDIOut*, DWORD, ULONGLONG, IQKMIDIBuffer*, LONGLONG, LONGLONG, DWORD, ULONGLONG) { return S_OK; }

TEST_F(MidiDevicesTest, InputBuffersAndThru) {
  // Each input hears the output of the same number. That gives the chain used at the end: out to
  // in, in to thru, thru to echo.
  Configure("[midiout.0]\n[midiout.1]\n[midiin.0]\nbackend=loopback:0\n[midiin.1]\nbackend=loopback:1\n");
  IMIDIClass* c = MakeMIDIClass(false);
  ASSERT_NE(c, nullptr);
  CMIDIInput* in = InputOf(c, 0);
  InClient client;
  void* table[16] = {};
  DWORD size = 16384, count = 1;
  EXPECT_EQ(in->Open(table, &size, &count, &InClient::Callback, ULONGLONG(&client)), E_INVALIDARG);
  count = 16;
  CMIDIInput::SetBufferLimit(5);
  EXPECT_EQ(in->Open(table, &size, &count, &InClient::Callback, ULONGLONG(&client)), S_OK);
  // The limit is static and so belongs to all inputs; left at 5 it would reach into later opens
  // and other tests.
  CMIDIInput::SetBufferLimit(0);
  // 16 buffers were asked for and 5 granted. The caller learns it from the changed count, and the
  // table is filled only that far.
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(table[5], nullptr);
  EXPECT_EQ(in->Close(table), S_OK);
  EXPECT_EQ(table[0], nullptr);
  client.refuse = 1;
  count = 2;
  // The caller gets E_UNEXPECTED and not the client's own value, which was 1.
  EXPECT_EQ(in->Open(table, &size, &count, &InClient::Callback, ULONGLONG(&client)), E_UNEXPECTED);
  EXPECT_EQ(in->Close(table), QK_E_NOTENABLED);  // the refused open left it closed
  client.refuse = 0;

  CMIDIOutput* out = OutputOf(c, 0);
  CMIDIOutput* thru = OutputOf(c, 1);
  ASSERT_EQ(out->Open(1, 0, &OutClientCb, 0, 0), S_OK);
  ASSERT_EQ(thru->Open(1, 0, &OutClientCb, 0, 0), S_OK);
  {
    // A record takes 16 bytes, so a buffer of 16384 holds 1024 of them, exactly the number of
    // messages sent below.
    OpenIn o(in, 16384, 2, &client);
    EXPECT_EQ(in->QueueEventBuffer(o.table[0], 16384), S_OK);
    // A buffer that is still queued may not be queued again.
    EXPECT_EQ(in->QueueEventBuffer(o.table[0], 16384), E_ACCESSDENIED);
    EXPECT_EQ(in->QueueEventBuffer(reinterpret_cast<void*>(16), 16384), E_INVALIDARG);
    EXPECT_EQ(in->QueueEventBuffer(o.table[1], 8), E_INVALIDARG);  // not one whole record
    EXPECT_EQ(in->AddThru(thru), S_OK);
    EXPECT_EQ(in->AddThru(thru), S_OK);  // once only
    ASSERT_EQ(in->Start(), S_OK);
    // One at a time: a message whose successors already wait arrives as MIM_MOREDATA, which the
    // client records itself (it goes into no buffer).
    for (int i = 0; i < 1024; ++i) {
      out->SendShortMessage(0x90u | ((i % 128) << 8) | (64u << 16), 0);
      Advance(0);
    }
    EXPECT_EQ(client.data.load(), 1024);
    ASSERT_EQ(client.returned.size(), 1u);  // returned at its bound, never overwritten
    EXPECT_EQ(client.returned[0], std::make_pair(DWORD(0), DWORD(1024)));
    const auto* rec = static_cast<const QkMidiInRecord*>(o.table[0]);
    // The notes run through 0 to 127 eight times, so the last record, 1023, must hold note 127.
    // Had the buffer wrapped or lost a message, this would differ.
    EXPECT_EQ(rec[1023].message, 0x90u | (127u << 8) | (64u << 16));

    // A partly filled buffer comes back from Stop with what it holds.
    EXPECT_EQ(in->QueueEventBuffer(o.table[1], 16384), S_OK);
    for (int i = 0; i < 3; ++i) {
      out->SendShortMessage(0x80u | (60u << 8), 0);
      Advance(0);
    }
    // Stop has to come before the check: the buffer has room for 1024 records and would not come
    // back by itself after 3.
    EXPECT_EQ(in->Stop(), S_OK);
    ASSERT_EQ(client.returned.size(), 2u);
    EXPECT_EQ(client.returned[1], std::make_pair(DWORD(1), DWORD(3)));
    EXPECT_EQ(in->RemoveThru(thru), S_OK);
    // One removal was enough after two AddThru calls, so the output was listed once.
    EXPECT_EQ(in->RemoveThru(thru), S_FALSE);
  }
  // Thru: each message went to the thru output once.
  CMIDIInput* echo = InputOf(c, 1);
  EXPECT_EQ(echo->SetProperty(258, nullptr), S_OK);
  WCHAR user[8] = {u'x'};
  EXPECT_EQ(echo->GetProperty(258, user), S_OK);
  // The array was preset with an x, so the 0 proves that GetProperty wrote an empty string.
  EXPECT_EQ(user[0], 0);
  InClient echoed;
  {
    OpenIn o(echo, 64, 2, &echoed);
    ASSERT_EQ(echo->Start(), S_OK);
    ASSERT_EQ(in->Open(table, &size, &count, &InClient::Callback, ULONGLONG(&client)), S_OK);
    in->AddThru(thru);
    in->AddThru(thru);
    in->Start();
    // The note has to pass both loopbacks to reach echoed. With thru listed twice it would arrive
    // as 2. No buffer is queued on either input: the data callback does not depend on one.
    out->SendShortMessage(0x90 | (60 << 8) | (1 << 16), 0);
    Advance(1);
    EXPECT_EQ(echoed.data.load(), 1);
    in->Close(table);
  }
  out->Close();
  thru->Close();
  c->Release();
}

// ---- output ---------------------------------------------------------------------------------------
// A client of a device-driven stream: notes at given times (100 ns), each half its spacing long.
struct NoteClient {
  // The callback may be asked for any stretch, so it searches the whole list each time and keeps
  // nothing but the cursor.
  std::vector<LONGLONG> times;
  LONGLONG cursor = 0;
  std::atomic<int> fills{0};
  static HRESULT Callback(IMIDIOut*, DWORD message, ULONGLONG context, IQKMIDIBuffer* b, LONGLONG position,
                          LONGLONG length, DWORD, ULONGLONG) {
    auto* c = reinterpret_cast<NoteClient*>(context);
    if (message != 969) return S_OK;
    ++c->fills;
    // A position of 0 or more moves the cursor; a negative one means to go on where the last fill
    // ended.
    if (position >= 0) c->cursor = position;
    b->SetStartTime(c->cursor);
    bool any = false;
    for (LONGLONG t : c->times) {
      // The start of the stretch belongs to it, the end does not. With fills of 156250 units the
      // note at 5000000 lies exactly on the border after 32 fills; it goes into the next one, and
      // is neither played twice nor lost.
      if (t >= c->cursor && t < c->cursor + length) {
        b->AddShortEvent(t, 0x90u | (60u << 8) | (100u << 16));
        any = true;
      }
      // Looked up separately from the note-on, since 250 ms later usually falls into another fill.
      const LONGLONG off = t + 2500000;
      if (off >= c->cursor && off < c->cursor + length) {
        b->AddShortEvent(off, 0x80u | (60u << 8));
        any = true;
      }
    }
    // Moves on after a silent stretch too; otherwise the next fill would ask for the same silence
    // again and later notes would slip.
    c->cursor += length;
    return any ? S_OK : QK_S_NOEVENTS;
  }
};

TEST_F(MidiDevicesTest, DeviceDrivenStreamPlaysNotesOnTime) {
  Configure(Outputs(1));
  IMIDIClass* c = MakeMIDIClass(false);
  ASSERT_NE(c, nullptr);
  CMIDIOutput* out = OutputOf(c, 0);
  NoteClient client;
  for (int i = 0; i < 8; ++i) client.times.push_back(LONGLONG(i) * 5000000);  // quarter notes at 120 bpm
  // The last argument picks who drives the stream: 2 lets the device ask for data, 1 (used further
  // down) waits for FillStream.
  ASSERT_EQ(out->Open(16, 2500000, &NoteClient::Callback, ULONGLONG(&client), 2), S_OK);
  // 250 ms in sixteen parts: 2500000 / 16.
  EXPECT_EQ(out->PerBufferDuration(), 156250);
  // Moves the clock away from 0 before the start. The log counts from before that, so note n is
  // expected at 100 + 500 * n ms.
  Advance(100);
  ASSERT_EQ(out->Cue(0), S_OK);
  ASSERT_EQ(out->Start(0), S_OK);
  EXPECT_EQ(out->PrimeStream(), HRESULT(0x0004E001));
  // The last note starts at 3500 ms and ends at 3750 ms of stream time, so all eight are over
  // before Stop.
  Advance(4200);
  LONGLONG pos = 0;
  EXPECT_EQ(out->GetPositionTime(&pos), S_OK);
  EXPECT_NEAR(double(pos), 42000000.0, 20000.0);
  EXPECT_EQ(out->Stop(), S_OK);
  EXPECT_EQ(out->Close(), S_OK);
  EXPECT_EQ(out->LastFillError(), S_OK);
  c->Release();
  std::istringstream notes(Notes("out0.mid"));
  std::string type;
  int note, velocity, ms, ons = 0;
  while (notes >> type >> note >> velocity >> ms) {
    // In MIDI a note-on with velocity 0 is a note-off and must not be counted.
    if (type != "note_on" || velocity == 0) continue;
    EXPECT_NEAR(ms, 100 + 500 * ons, 2) << "note " << ons;
    ++ons;
  }
  EXPECT_EQ(ons, 8) << Notes("out0.mid");
}

// A second cue before the start replaces the first: what the first one queued into the paused
// stream does not play, and the new position's first buffer is queued.
TEST_F(MidiDevicesTest, CueAgainBeforeStartReplacesTheFirstCue) {
  Configure(Outputs(1));
  IMIDIClass* c = MakeMIDIClass(false);
  ASSERT_NE(c, nullptr);
  CMIDIOutput* out = OutputOf(c, 0);
  struct KeyClient {  // key 60 at 0 s, key 64 at 2 s
    LONGLONG cursor = 0;
    static HRESULT Callback(IMIDIOut*, DWORD message, ULONGLONG context, IQKMIDIBuffer* b, LONGLONG position,
                            LONGLONG length, DWORD, ULONGLONG) {
      auto* k = reinterpret_cast<KeyClient*>(context);
      if (message != 969) return S_OK;
      if (position >= 0) k->cursor = position;
      b->SetStartTime(k->cursor);
      bool any = false;
      for (LONGLONG t : {0ll, 20000000ll}) {
        if (t < k->cursor || t >= k->cursor + length) continue;
        // The key follows from the time: 60 + 0 for the note at 0 s, 60 + 20000000 / 5000000 = 64
        // for the one at 2 s. The log thus shows which cue a note came from.
        b->AddShortEvent(t, 0x90u | DWORD(60 + t / 5000000) << 8 | 100u << 16);
        any = true;
      }
      k->cursor += length;
      return any ? S_OK : QK_S_NOEVENTS;
    }
  } client;
  ASSERT_EQ(out->Open(16, 2500000, &KeyClient::Callback, ULONGLONG(&client), 2), S_OK);
  Advance(100);
  ASSERT_EQ(out->Cue(0), S_OK);
  Advance(100);
  EXPECT_EQ(out->Cue(20000000), S_OK);
  ASSERT_EQ(out->Start(20000000), S_OK);
  Advance(500);
  EXPECT_EQ(out->Stop(), S_OK);
  EXPECT_EQ(out->Close(), S_OK);
  c->Release();
  // The start comes at 200 ms of the clock, after two advances of 100, and position 2 s plays at
  // once. The whole text is compared, so a leftover key 60 would fail here.
  EXPECT_EQ(Notes("out0.mid"), "note_on 64 100 200\nnote_off 64 0 700\n");  // the stop ends it
}

TEST_F(MidiDevicesTest, OutputModesAndTimedNotes) {
  Configure(Outputs(2) + "[midiin.0]\nbackend=loopback:1\n");
  IMIDIClass* c = MakeMIDIClass(false);
  ASSERT_NE(c, nullptr);
  CMIDIOutput* out = OutputOf(c, 0);
  EXPECT_EQ(out->Open(1, 0, nullptr, 0, 0), E_INVALIDARG);
  EXPECT_EQ(out->Open(0, 0, &OutClientCb, 0, 1), E_INVALIDARG);

  // Short messages: a timed note's note-off is sent 500 ms later although nothing else is called.
  ASSERT_EQ(out->Open(1, 0, &OutClientCb, 0, 0), S_OK);
  EXPECT_EQ(out->GetPositionTime(nullptr), QK_E_NOTENABLED);
  // The top byte is the velocity of the later note-off: 0x40 appears in the log as 64, while the
  // note without it below ends with 0. The length is in 100 ns units, 5000000 being 500 ms.
  EXPECT_EQ(out->SendTimedNote(0x40000000u | 0x90u | (60u << 8) | (100u << 16), 5000000), S_OK);
  EXPECT_EQ(out->PendingNoteOffs(), 1u);
  Advance(499);
  EXPECT_EQ(out->PendingNoteOffs(), 1u);
  Advance(1);
  EXPECT_EQ(out->PendingNoteOffs(), 0u);
  std::vector<BYTE> big(49153, 0xF0);
  EXPECT_EQ(out->SendLongMessage(big.data(), DWORD(big.size())), E_INVALIDARG);
  const BYTE sysex[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  EXPECT_EQ(out->SendLongMessage(sysex, sizeof sysex), S_OK);
  // Pending note-offs are sent by Close, not dropped.
  EXPECT_EQ(out->SendTimedNote(0x90u | (62u << 8) | (100u << 16), 50000000), S_OK);
  EXPECT_EQ(out->Close(), S_OK);
  const std::string notes = Notes("out0.mid");
  EXPECT_NE(notes.find("note_off 60 64 500"), std::string::npos) << notes;
  // The note was to last 5 s, but Close comes while the clock is at 500 ms, so its note-off
  // carries that time and not 5500.
  EXPECT_NE(notes.find("note_off 62 0 500"), std::string::npos) << notes;

  // Client-driven stream: fills only when asked, not when the length is 0.
  NoteClient client;
  client.times = {0};
  ASSERT_EQ(out->Open(16, 2500000, &NoteClient::Callback, ULONGLONG(&client), 1), S_OK);
  EXPECT_EQ(out->Open(16, 2500000, &NoteClient::Callback, ULONGLONG(&client), 1), QK_E_DEVICEINUSE);
  EXPECT_TRUE(out->HasStream());  // a second open leaves the first one's stream alone
  EXPECT_EQ(out->FillStream(0, 2500000, 0, 0, 0), QK_S_NOEVENTS);  // not running
  ASSERT_EQ(out->Start(0), S_OK);
  EXPECT_EQ(out->FillStream(0, 0, 0, 0, 0), QK_S_NOEVENTS);
  // Neither the fill before the start nor the one with length 0 reached the client. Both returned
  // a success code, so only this counter shows it.
  EXPECT_EQ(client.fills.load(), 0);
  EXPECT_EQ(out->FillStream(0, 2500000, 0, 0, 0), S_OK);
  EXPECT_EQ(client.fills.load(), 1);
  EXPECT_EQ(out->SendLongMessage(sysex, sizeof sysex), S_OK);
  EXPECT_EQ(out->PrimeStream(), HRESULT(0x0004E001));
  EXPECT_EQ(out->Stop(), S_OK);
  EXPECT_EQ(out->Close(), S_OK);

  // Thru muting takes the output off its source's list and back.
  CMIDIInput* src = InputOf(c, 0);
  EXPECT_EQ(out->MuteThru(TRUE), S_FALSE);  // no source
  out->MuteThru(FALSE);
  EXPECT_EQ(out->SetThruSource(src), S_OK);
  // RemoveThru's result is the test's way to ask whether the output is listed. Asking takes it off
  // the list, which is why it is added again before the muting is tried.
  EXPECT_EQ(src->RemoveThru(out), S_OK);  // it was listed
  EXPECT_EQ(src->AddThru(out), S_OK);
  EXPECT_EQ(out->MuteThru(TRUE), S_OK);
  EXPECT_EQ(out->IsThruMuted(), S_OK);
  EXPECT_EQ(src->RemoveThru(out), S_FALSE);
  EXPECT_EQ(out->MuteThru(FALSE), S_OK);
  EXPECT_EQ(src->RemoveThru(out), S_OK);
  out->SetThruSource(nullptr);
  EXPECT_EQ(out->GetOptionA(), 1u);
  out->SetOptionA(1);
  // The getter reads the reverse of what was set: 1 by default, 0 after SetOptionA(1).
  EXPECT_EQ(out->GetOptionA(), 0u);
  c->Release();
}

// ---- a mixer playback port over a client-driven stream --------------------------------------------
// The host side of a playback port: fill requests (message 13) get the notes of their stretch.
struct HostOwner : IQKMIDIPortOwner {
  // Unlike NoteClient this host keeps no cursor: each request names its position. A note lasts 100
  // ms, and its two ends are looked up separately because they may fall into different requests.
  std::vector<LONGLONG> notes;  // 100 ns
  std::vector<DWORD> codes;
  HRESULT PostMIDIInPortMessage(CMIDIMixIn*, DWORD code, void* data, DWORD, DWORD, LONGLONG position,
                                LONGLONG length, DWORD, const tQKDEVTIMEINFO*) override {
    codes.push_back(code);
    if (code != 13) return S_OK;
    auto* b = static_cast<IQKMIDIBuffer*>(data);
    bool any = false;
    for (LONGLONG t : notes) {
      if (t >= position && t < position + length) {
        b->AddShortEvent(t, 0x90u | (64u << 8) | (90u << 16));
        any = true;
      }
      if (t + 1000000 >= position && t + 1000000 < position + length) {
        b->AddShortEvent(t + 1000000, 0x80u | (64u << 8));
        any = true;
      }
    }
    return any ? S_OK : QK_S_NOEVENTS;
  }
  DWORD MIDIRunState() override { return 0; }
  DWORD MIDIModeWord() override { return 0; }
  DWORD MIDIOptions() override { return 0; }
  HRESULT BeginMIDIUpdate() override { return S_OK; }
  HRESULT EndMIDIUpdate() override { return S_OK; }
  void NotifyHostMIDIInPort(CMIDIMixIn*) override {}
  // No objection to any stage, so the port can go all the way to the device. A TRUE from one of
  // these four would be a refusal.
  BOOL CannotOpen(CMIDIMixIn*) override { return FALSE; }
  BOOL CannotPrepare(CMIDIMixIn*) override { return FALSE; }
  BOOL CannotRequestDevice(CMIDIMixIn*) override { return FALSE; }
  BOOL CannotActivate(CMIDIMixIn*) override { return FALSE; }
  HRESULT Activate(CMIDIMixIn*) override { return S_OK; }
  HRESULT Deactivate(CMIDIMixIn*) override { return S_OK; }
  void DropSynthPort(IQKMixerIn*, CMIDIMixIn*) override {}
};

TEST_F(MidiDevicesTest, PlaybackPortPutsHostNotesAtTheirTimes) {
  Configure(Outputs(1));
  IMIDIClass* c = MakeMIDIClass(false);
  ASSERT_NE(c, nullptr);
  HostOwner host;
  for (int i = 0; i < 6; ++i) host.notes.push_back(LONGLONG(i) * 3000000 + 1250000);  // 125 ms, then every 300 ms
  // The order below matters: enable, Open, Prepare and OpenDevice before Cue and Start, then the
  // way back with Stop, Unprepare, CloseDevice, Close and the final Release.
  auto* port = new CMIDIMixIn(&host, OutputOf(c, 0), 0);
  port->AddRef();
  port->SetKind(0);
  ASSERT_EQ(port->SetEnabled(1), S_OK);
  ASSERT_EQ(port->Open(), S_OK);
  ASSERT_EQ(port->Prepare(), S_OK);
  ASSERT_EQ(port->OpenDevice(), S_OK);
  Advance(50);
  ASSERT_EQ(port->Cue(0, 1, nullptr), S_OK);
  ASSERT_EQ(port->Start(0, 1, nullptr), S_OK);
  // The mixer's periods: 20 ms each, filled 60 ms ahead of the stream.
  IMIDIOut* device = port->Device();
  const LONGLONG period = 200000;
  LONGLONG filled = 0;
  for (int ms = 0; ms < 2000; ms += 20) {
    // The first pass fills three periods to get 60 ms ahead; each later pass adds one, just as the
    // clock moves on by one.
    while (filled < LONGLONG(ms + 60) * 10000) {
      // Compared with 0 and not S_OK, because most periods hold no note and give QK_S_NOEVENTS,
      // also a success.
      EXPECT_GE(device->FillStream(filled, period, 0, 0, 0), 0);
      filled += period;
    }
    Advance(20);
  }
  EXPECT_EQ(port->Stop(0, 1, nullptr), S_OK);
  port->Unprepare();
  EXPECT_EQ(port->CloseDevice(), S_OK);
  port->Close();
  port->Release();
  c->Release();
  EXPECT_NE(std::find(host.codes.begin(), host.codes.end(), 13u), host.codes.end());
  std::istringstream notes(Notes("out0.mid"));
  std::string type;
  int note, velocity, ms, ons = 0;
  while (notes >> type >> note >> velocity >> ms) {
    if (type != "note_on" || velocity == 0) continue;
    // 50 ms of clock before the start, 125 ms to the first note, then 300 ms each: 175, 475, 775
    // and so on.
    EXPECT_NEAR(ms, 50 + 125 + 300 * ons, 2) << "note " << ons;
    ++ons;
  }
  EXPECT_EQ(ons, 6) << Notes("out0.mid");
}

// A driver library may attach an object that is not a settings object: the output keeps it but
// tells it nothing, and hands it out for the settings identifier only when it answers to it. A
// settings object hears the port identifier when it is attached and when the port changes.
TEST(MidiOutSettings, OnlyASettingsObjectHearsThePort) {
  struct PlainObject : IUnknown {
    // Starts at 1 for the test's own reference. The object lives on the stack, so Release only
    // counts and the balance can be read at the end.
    std::atomic<ULONG> refs{1};
    STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
      *out = nullptr;
      if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
      *out = this;
      AddRef();
      return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
    STDMETHOD_(ULONG, Release)() override { return --refs; }
  };
  struct Settings : IMIDIDeviceSettings {
    std::atomic<ULONG> refs{1};
    GUID port{};
    // Counts the SetPortID calls, so that a missing or doubled one shows even when the identifier
    // is right.
    int told = 0;
    STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
      *out = nullptr;
      if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_MIDIDeviceSettings)) return E_NOINTERFACE;
      *out = static_cast<IMIDIDeviceSettings*>(this);
      AddRef();
      return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
    STDMETHOD_(ULONG, Release)() override { return --refs; }
    STDMETHOD(GetName)(LPWSTR buffer, DWORD chars) override {
      if (chars) buffer[0] = 0;
      return S_OK;
    }
    STDMETHOD(SetPortID)(const GUID* id) override {
      port = *id;
      ++told;
      return S_OK;
    }
  };
  const GUID id = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  auto* out = new CMIDIOutput(0);
  out->AddRef();
  PlainObject plain;
  EXPECT_EQ(out->SetSettings(&plain), S_OK);
  EXPECT_EQ(out->SetPortID(&id), S_OK);
  void* got = reinterpret_cast<void*>(1);
  EXPECT_EQ(out->QueryInterface(IID_MIDIDeviceSettings, &got), E_NOINTERFACE);
  EXPECT_EQ(got, nullptr);

  Settings settings;
  EXPECT_EQ(out->SetSettings(&settings), S_OK);
  // Told on attaching, although the identifier was set while the plain object was still in place:
  // the output must have kept it.
  EXPECT_EQ(settings.told, 1);
  EXPECT_TRUE(IsEqualGUID(settings.port, id));
  const GUID next = {0x9ABCDEF0, 0x1234, 0x5678, {8, 7, 6, 5, 4, 3, 2, 1}};
  EXPECT_EQ(out->SetPortID(&next), S_OK);
  EXPECT_EQ(settings.told, 2);
  EXPECT_TRUE(IsEqualGUID(settings.port, next));
  // Releasing the output must come before the two stack objects go out of scope. After it both
  // counts are back at 1, so the output returned every reference, including that of the object it
  // had replaced.
  EXPECT_EQ(out->Release(), 0u);
  EXPECT_EQ(plain.refs.load(), 1u);
  EXPECT_EQ(settings.refs.load(), 1u);
}

TEST(MidiOutPosition, Conversions) {
  MMTIME t{};
  t.wType = TIME_TICKS;
  t.u.ticks = 1920;
  EXPECT_EQ(CMIDIOutput::PositionToRefTime(t, 500000, 960), 10000000);
  // A tempo of 0 counts as 500,000 us per quarter, so 1920 ticks are again one second. A division
  // of 0 gives position 0 instead of dividing by it.
  EXPECT_EQ(CMIDIOutput::PositionToRefTime(t, 0, 960), 10000000);
  EXPECT_EQ(CMIDIOutput::PositionToRefTime(t, 500000, 0), 0);
  t.wType = TIME_MS;
  t.u.ms = 1500;
  EXPECT_EQ(CMIDIOutput::PositionToRefTime(t, 0, 0), 15000000);
  t.wType = TIME_SMPTE;
  // Hours, minutes, seconds, frames and frame rate: 1 h, 2 min, 3 s and 15 of 30 frames, the half
  // second that makes up the last term.
  t.u.smpte = {1, 2, 3, 15, 30, 0, {0, 0}};
  EXPECT_EQ(CMIDIOutput::PositionToRefTime(t, 0, 0), 36000000000ll + 1200000000ll + 30000000ll + 5000000ll);
  t.u.smpte.fps = 0;
  // Without a frame rate the frames are left out and the rest of the time still counts.
  EXPECT_EQ(CMIDIOutput::PositionToRefTime(t, 0, 0), 36000000000ll + 1200000000ll + 30000000ll);
}

}  // namespace

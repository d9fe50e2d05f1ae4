// The mixer's MIDI playback port over a recording device and a recording mixer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/mixer/qkmidimixin.h"

namespace {

// Drives a CMIDIMixIn with two fakes in place of the mixer and the MIDI device, then compares what
// the port told each of them. Calls on the port leave message codes with position, length and mode
// in the owner's log, and device calls leave their names in the device's log. Port ties both fakes
// to one port and can bring it to the point where cueing works. The tests check order by comparing
// whole logs, so one extra or missing entry fails them. Fill requests go the other way: the test
// plays the device and calls the port's message handler.
struct PortPost {
  DWORD code;
  LONGLONG position, length;
  DWORD mode;
};

struct RecordingOwner : IQKMIDIPortOwner {
  std::vector<PortPost> posts;
  HRESULT answer = S_OK;  // the host's answer to every post
  DWORD run = 0, mode = 0, options = 0;
  // Every post gets the same configured answer, so a test sets `answer` before it triggers the
  // message. The port, data and time record arguments are not logged.
  HRESULT PostMIDIInPortMessage(CMIDIMixIn*, DWORD code, void*, DWORD, DWORD, LONGLONG position, LONGLONG length,
                                DWORD m, const tQKDEVTIMEINFO*) override {
    posts.push_back({code, position, length, m});
    return answer;
  }
  DWORD MIDIRunState() override { return run; }
  DWORD MIDIModeWord() override { return mode; }
  DWORD MIDIOptions() override { return options; }
  HRESULT BeginMIDIUpdate() override { return S_OK; }
  HRESULT EndMIDIUpdate() override { return S_OK; }
  void NotifyHostMIDIInPort(CMIDIMixIn*) override {}
  BOOL CannotOpen(CMIDIMixIn*) override { return FALSE; }
  BOOL CannotPrepare(CMIDIMixIn*) override { return FALSE; }
  BOOL CannotRequestDevice(CMIDIMixIn*) override { return FALSE; }
  BOOL CannotActivate(CMIDIMixIn*) override { return FALSE; }
  HRESULT Activate(CMIDIMixIn*) override { return S_OK; }
  HRESULT Deactivate(CMIDIMixIn*) override { return S_OK; }
  void DropSynthPort(IQKMixerIn*, CMIDIMixIn*) override {}
  // Reduces the log to its codes, so one comparison checks both which messages came and their
  // order.
  std::vector<DWORD> Codes() const {
    std::vector<DWORD> c;
    for (const PortPost& p : posts) c.push_back(p.code);
    return c;
  }
};

// A device that records the calls of the port.
struct RecordingDevice : IMIDIOut {
  std::vector<std::string> calls;
  DWORD isDevice = 1;
  // Only methods that go through here show up in `calls`. The others, such as FillStream or
  // PrimeStream, answer silently and cannot disturb an exact comparison of the log.
  HRESULT Note(const char* what) {
    calls.push_back(what);
    return S_OK;
  }
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMIDIOut)) return E_NOINTERFACE;
    *out = this;
    return S_OK;
  }
  // The counts are constants because the device is a member of Port: its lifetime follows the
  // fixture, and no Release may delete it.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(QueryExtra)(void**) override { return E_NOINTERFACE; }
  STDMETHOD_(DWORD, GetDeviceID)() override { return 0; }
  STDMETHOD(GetPortID)(GUID*) override { return S_OK; }
  STDMETHOD(SetPortID)(const GUID*) override { return S_OK; }
  STDMETHOD(GetDeviceName)(LPWSTR b, DWORD n) override {
    if (b && n) b[0] = 0;
    return S_OK;
  }
  STDMETHOD(IsDevice)(DWORD* out) override {
    *out = isDevice;
    return S_OK;
  }
  STDMETHOD(Open)(DWORD, LONGLONG, MIDIOutCallback, ULONGLONG, DWORD) override { return Note("Open"); }
  STDMETHOD(Close)() override { return Note("Close"); }
  STDMETHOD(Start)(LONGLONG) override { return Note("Start"); }
  STDMETHOD(Stop)() override { return Note("Stop"); }
  STDMETHOD(Cue)(LONGLONG) override { return Note("Cue"); }
  STDMETHOD(FillStream)(LONGLONG, LONGLONG, LONGLONG, DWORD, ULONGLONG) override { return S_OK; }
  STDMETHOD(PrimeStream)() override { return S_OK; }
  STDMETHOD(HaltStream)() override { return S_OK; }
  STDMETHOD(SendLongMessage)(const void*, DWORD) override { return Note("SendLongMessage"); }
  STDMETHOD(SendShortMessage)(DWORD, DWORD) override { return Note("SendShortMessage"); }
  STDMETHOD(SendShortMessages)(const DWORD*, DWORD) override { return S_OK; }
  STDMETHOD(SendTimedNote)(DWORD, LONGLONG) override { return Note("SendTimedNote"); }
  STDMETHOD(GetPositionTime)(LONGLONG*) override { return S_OK; }
  STDMETHOD(GetPositionTicks)(DWORD*) override { return S_OK; }
  STDMETHOD(Reserved24)() override { return E_NOTIMPL; }
  STDMETHOD(GetSettings)(IUnknown** out) override {
    *out = nullptr;
    return S_OK;
  }
  STDMETHOD(SetSettings)(IUnknown*) override { return S_OK; }
  STDMETHOD(SetThruSource)(IMIDIIn*) override { return S_OK; }
  STDMETHOD(GetThruSource)(IMIDIIn**) override { return E_NOINTERFACE; }
  STDMETHOD_(DWORD, GetOptionA)() override { return 1; }
  STDMETHOD(SetOptionA)(DWORD) override { return S_OK; }
  STDMETHOD_(DWORD, GetOptionB)() override { return 1; }
  STDMETHOD(SetOptionB)(DWORD) override { return S_OK; }
  STDMETHOD(IsThruMuted)() override { return S_FALSE; }
  STDMETHOD(MuteThru)(BOOL) override { return S_FALSE; }
  STDMETHOD(Reserved35)() override { return E_NOTIMPL; }
};

// A stream buffer that holds `events` events.
struct CountingBuffer : IQKMIDIBuffer {
  DWORD events = 0;
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    *out = this;
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(GetClassID)(GUID*) override { return S_OK; }
  STDMETHOD(Reserved5)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved6)() override { return E_NOTIMPL; }
  STDMETHOD(Reset)() override { return S_OK; }
  STDMETHOD(AddShortEvent)(LONGLONG, DWORD) override { return S_OK; }
  STDMETHOD(AddLongEvent)(LONGLONG, DWORD, const void*) override { return S_OK; }
  STDMETHOD(Reserved10)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved11)() override { return E_NOTIMPL; }
  STDMETHOD(Submit)(LONGLONG) override { return S_OK; }
  // The duration is 0 in either case; only the return code tells an empty buffer from a filled
  // one.
  STDMETHOD(GetDuration)(LONGLONG* d) override {
    *d = 0;
    return events ? S_OK : QK_S_NOEVENTS;
  }
  STDMETHOD(SetStartTime)(LONGLONG) override { return S_OK; }
  STDMETHOD(GetStartTime)(LONGLONG*) override { return S_OK; }
  STDMETHOD(SetTimeBase)(LONGLONG) override { return S_OK; }
  STDMETHOD(GetTimeBase)(LONGLONG*) override { return S_FALSE; }
};

struct Port {
  RecordingOwner owner;
  RecordingDevice device;
  // Declared after the owner and the device, so both exist when their addresses go to the
  // constructor. The destructor body releases the port before either of them is destroyed.
  CMIDIMixIn* port;
  explicit Port(DWORD index = 0) : port(new CMIDIMixIn(&owner, &device, index)) { port->AddRef(); }
  ~Port() { port->Release(); }
  // Enabled, open, prepared: ready to be cued.
  void Ready() {
    port->SetEnabled(1);
    port->Open();
    port->Prepare();
    // Drops the messages of the setup steps, so that tests see only what follows. The device's log
    // is not cleared.
    owner.posts.clear();
  }
};

TEST(MidiPort, StartNeedsTheFourStepsAndPostsInOrder) {
  Port p;
  p.Ready();
  // Enabled, open and prepared are not enough: without a cue the call answers S_FALSE, and neither
  // the owner nor the device hears of it.
  EXPECT_EQ(p.port->Start(100, 1, nullptr), S_FALSE);  // not cued
  EXPECT_TRUE(p.owner.posts.empty());
  EXPECT_TRUE(p.device.calls.empty());
  EXPECT_EQ(p.port->Cue(100, 1, nullptr), S_OK);
  EXPECT_EQ(p.port->Start(100, 1, nullptr), S_OK);
  EXPECT_EQ(p.port->CurrentPosition(), 100);
  EXPECT_EQ(p.port->Stop(0, 1, nullptr), S_OK);
  EXPECT_EQ(p.owner.Codes(), (std::vector<DWORD>{10, 6, 7, 8, 9}));
  EXPECT_EQ(p.device.calls, (std::vector<std::string>{"Cue", "Start", "Stop"}));
  // Stop takes back the cued flag along with the started one.
  EXPECT_EQ(p.port->State() & (CMIDIMixIn::kDeviceCued | CMIDIMixIn::kDeviceStarted), 0u);
}

TEST(MidiPort, DirectFlagSkipsTheDevice) {
  Port p;
  p.port->SetDirect(1);
  // The port is neither opened nor cued here. The call still succeeds and sets the started flag,
  // while the device gets no call.
  EXPECT_EQ(p.port->StartDevice(0), S_OK);
  EXPECT_TRUE(p.port->State() & CMIDIMixIn::kDeviceStarted);
  EXPECT_TRUE(p.device.calls.empty());
  // Opening in the direct form asks for short messages.
  EXPECT_EQ(p.port->OpenDevice(), S_OK);
  EXPECT_EQ(p.device.calls, (std::vector<std::string>{"Open"}));
}

TEST(MidiPort, SeekAndLoopMessages) {
  Port p;
  _tag_looppoint loop{};
  loop.rtStart = 1000;
  loop.rtLength = 5000;
  // A position of -1 with a loop posts the loop message 12 alone, without the seek message 11.
  p.port->Seek(-1, 1, &loop, nullptr);
  EXPECT_EQ(p.owner.Codes(), (std::vector<DWORD>{12}));
  EXPECT_EQ(p.port->PostedLoop().rtLength, 5000);
  loop.rtStart = -1;  // kept
  loop.rtLength = 7000;
  // A start of -1 leaves the posted start at 1000, although this call brings a new length.
  p.port->Seek(-1, 1, &loop, nullptr);
  EXPECT_EQ(p.port->PostedLoop().rtStart, 1000);
  p.owner.posts.clear();
  // The reverse case: a real position without a loop posts only 11 and moves the current position.
  p.port->Seek(300, 1, nullptr, nullptr);
  EXPECT_EQ(p.owner.Codes(), (std::vector<DWORD>{11}));
  EXPECT_EQ(p.port->CurrentPosition(), 300);
}

TEST(MidiPort, FillRequests) {
  tQKDEVTIMEINFO record{};
  record.dwMode = 2;
  record.dTempo = 120.0;
  record.dwTicksPerQuarter = 960;
  // Device ports report this tick position instead of the time passed to the callback, so the
  // cases expect 4800 and not 777.
  record.llTickPosition = 4800;
  struct Case {
    const char* name;
    DWORD index;
    bool preview;
    HRESULT host;
    DWORD events;
    // The host's answer and the buffer's content decide together: S_OK with no events becomes
    // QK_S_NOEVENTS, QK_S_FILLED counts as success even when the buffer is empty, and a failure is
    // passed on although three events are there.
    HRESULT expect;
    LONGLONG position, length;
  } cases[] = {
      // 2,500,000 (250 ms) at 120 bpm and 960 ticks: 480 ticks.
      {"device port, filled", 0, false, S_OK, 3, S_OK, 4800, 480},
      {"device port, left empty", 0, false, S_OK, 0, QK_S_NOEVENTS, 4800, 480},
      {"device port, filled anyway", 0, false, QK_S_FILLED, 0, S_OK, 4800, 480},
      {"device port, failure", 0, false, E_FAIL, 3, E_FAIL, 4800, 480},
      {"preview port: no conversion", CMIDIMixIn::kPreviewIndex, true, S_OK, 1, S_OK, 777, 2500000},
  };
  for (const Case& c : cases) {
    Port p(c.index);
    if (c.preview) p.port->SetKind(1);
    p.owner.answer = c.host;
    CountingBuffer buffer;
    buffer.events = c.events;
    // The time record travels as an integer in the last argument, so it must outlive the call.
    EXPECT_EQ(p.port->OnDeviceMessage(&p.device, MOM_DONE, 0, &buffer, 777, 2500000, 0, ULONGLONG(&record)), c.expect)
        << c.name;
    // Fatal on purpose: the lines below index the first post, which must exist.
    ASSERT_EQ(p.owner.posts.size(), 1u) << c.name;
    // The preview code is the fill code 13 moved up by the preview base of 14, which gives 27.
    EXPECT_EQ(p.owner.posts[0].code, c.preview ? 27u : 13u) << c.name;
    EXPECT_EQ(p.owner.posts[0].position, c.position) << c.name;
    EXPECT_EQ(p.owner.posts[0].length, c.length) << c.name;
    EXPECT_EQ(p.owner.posts[0].mode, c.preview ? 1u : 2u) << c.name;
  }
  Port p;
  // Other messages carry no buffer or record here. Each has its own fixed answer: E_UNEXPECTED for
  // 2, 1 for the position callback and 0 for 7.
  EXPECT_EQ(p.port->OnDeviceMessage(&p.device, 2, 0, nullptr, 0, 0, 0, 0), E_UNEXPECTED);
  EXPECT_EQ(p.port->OnDeviceMessage(&p.device, MOM_POSITIONCB, 0, nullptr, 0, 0, 0, 0), 1);
  EXPECT_EQ(p.port->OnDeviceMessage(&p.device, 7, 0, nullptr, 0, 0, 0, 0), 0);
}

TEST(MidiPort, MessageBasesNamesAndDataBlock) {
  struct Case {
    DWORD index;
    bool preview;
    // Added to every code the port posts. With base 14, for example, the cue code 10 arrives as 24
    // and the last code, 1, as 15.
    DWORD base;
  } cases[] = {{0, false, 0}, {CMIDIMixIn::kPreviewIndex, true, 14}, {CMIDIMixIn::kMetronomeIndex, false, 56}};
  for (const Case& c : cases) {
    Port p(c.index);
    if (c.preview) p.port->SetKind(1);
    p.Ready();
    p.port->Cue(0, 1, nullptr);
    p.port->Start(0, 1, nullptr);
    p.port->Stop(0, 1, nullptr);
    p.port->Unprepare();
    p.port->Close();
    // The first five codes belong to cue, start and stop, as in the first test; the final two come
    // from Unprepare and Close.
    EXPECT_EQ(p.owner.Codes(), (std::vector<DWORD>{c.base + 10, c.base + 6, c.base + 7, c.base + 8, c.base + 9,
                                                   c.base + 5, c.base + 1}))
        << c.base;
  }
  Port p;
  std::u16string longName(300, u'n');
  p.port->SetName(longName.c_str());
  // Larger than the 300 characters set, so the cut to 258 comes from the port and not from this
  // buffer.
  WCHAR name[400];
  p.port->GetName(name, 400);
  EXPECT_EQ(std::u16string(name).size(), 258u);
  EXPECT_EQ(p.port->GetSecondName(nullptr, 4), E_INVALIDARG);
  // The caller's block stays the caller's: the port never frees it (a stack block here).
  char block[16];
  p.port->SetDataBlock(block, sizeof block);
  void* got = nullptr;
  DWORD size = 0;
  p.port->GetDataBlock(&got, &size);
  // The same address comes back, so the port hands out the block itself and not a copy.
  EXPECT_EQ(got, block);
  EXPECT_EQ(size, 16u);
  // A note-on is a timed note, anything else a plain message.
  p.port->SendShortNow(5000000, 0x403C90);
  p.port->SendShortNow(0, 0x403C80);
  EXPECT_EQ(p.device.calls, (std::vector<std::string>{"SendTimedNote", "SendShortMessage"}));
  // Without a device the immediate messages answer S_OK.
  CMIDIMixIn bare(&p.owner, nullptr, 0);
  EXPECT_EQ(bare.SendShortNow(0, 0x90), S_OK);
  GUID id;
  EXPECT_EQ(bare.GetDeviceId(&id), S_FALSE);
  void* out = nullptr;
  // With no device behind the port, a query for the device interface has nothing to return.
  EXPECT_EQ(bare.QueryInterface(IID_IMIDIOut, &out), E_NOINTERFACE);
}

}  // namespace

// Host attachment: attach and detach with the host record, the null host, the temporary stereo
// redirection, the notifier's filters, the multithreading switch, and callbacks swapped while a
// device thread keeps calling them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/mixer/qkmixer.h"
#include "fake_devices.h"

namespace {

// These tests hand a mixer built over fake devices a host callback and check which callback hears
// which message, with what position, answer and formats. Some go through AttachHost with the
// fixture's record, others install a callback directly with SetHostCallback or PushHostCallback.
// The static callbacks cast their context back to a log or probe object, so that object has to
// outlive its time as the installed context. The threaded tests run a second thread against the
// swaps, count violations in atomics, and judge the counts only after the thread has been joined.
class AttachHostIface : public FakeUnknown<IQKMixerHost> {
 public:
  AttachHostIface() : FakeUnknown(IID_IQKMixerHost) {}
  STDMETHOD(PostEvent)(const void*, ULONGLONG) override { return S_OK; }
  STDMETHOD(SetProperty)(REFGUID, LONGLONG, DWORD, const void*) override { return S_OK; }
};

// Keeps each message with the position its record carried, index for index. The vectors have no
// lock, so this log suits tests where one thread sends the messages; the tests with several
// senders use probes made of atomics.
struct AttachLog {
  std::vector<DWORD> messages;
  std::vector<LONGLONG> positions;
  static LONGLONG Callback(_tmixercb* r, DWORD message, ULONGLONG context, DWORD, void*, DWORD, void*, DWORD) {
    auto* self = reinterpret_cast<AttachLog*>(context);
    self->messages.push_back(message);
    self->positions.push_back(r->llPosition);
    // A value of its own, so that NotifierFilters can tell an answered call (7) from a filtered
    // one (0) and from having no callback (-1).
    return 7;
  }
};

// Derives the two dependent fields so that a format is consistent from the start: 2 channels of 16
// bits give a frame of 4 bytes, and at 48000 Hz 192000 bytes a second. The torn-read test relies
// on this relation.
WAVEFORMATEX AttachFormat(WORD tag, WORD channels, DWORD rate, WORD bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = f.nBlockAlign * rate;
  return f;
}

class HostAttachTest : public ::testing::Test {
 protected:
  // Prepares the mixer and the record but attaches nothing; each test chooses how the callback
  // gets in. The counted reference is itf, while mixer is a plain pointer to the same object for
  // calls outside the interface, so it must not be used after itf is released.
  void SetUp() override {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), S_OK);
    // Mix and device formats differ in tag and sample size on purpose: a device format that reads
    // back 16 bits cannot be the 32-bit mix format returned twice.
    record.wfxMix = AttachFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
    record.wfxOutput = AttachFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
    record.pfnHostCallback = &AttachLog::Callback;
    record.ullHostContext = reinterpret_cast<ULONGLONG>(&log);
    record.rtBufferPeriod = 100000;
  }
  // The null check covers a SetUp that stopped early. The mixer is released before the host's
  // count is read, so a reference it took on attaching must have been given back by then; the fake
  // host's own count is 1.
  void TearDown() override {
    if (itf) { EXPECT_EQ(itf->Release(), 0u); }
    EXPECT_EQ(host.Refs(), 1u);
  }
  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  AttachHostIface host;
  AttachLog log;
  _tmixerhost record{};
};

TEST_F(HostAttachTest, AttachOpenDetach) {
  ASSERT_EQ(itf->AttachHost(&host, &record), S_OK);
  EXPECT_TRUE(mixer->HasHostCallback());
  EXPECT_EQ(mixer->State().mode.load() & QKMODE_CONNECTED, QKMODE_CONNECTED);
  WAVEFORMATEX mix{}, dev{};
  // No SetFormats call comes before this, so the formats read here can only have arrived with the
  // attached record.
  ASSERT_EQ(itf->GetFormat(&mix, &dev), S_OK);
  EXPECT_EQ(dev.wBitsPerSample, 16);
  ASSERT_EQ(itf->OpenAllDevices(), S_OK);
  ASSERT_GE(log.messages.size(), 2u);
  // busses prepared, then devices opened
  auto first3 = std::find(log.messages.begin(), log.messages.end(), 3u);
  // Both searches are checked against end() before the comparison. Without that, a missing message
  // 4 would give end(), which lies after message 3, and the order check would pass.
  auto first4 = std::find(log.messages.begin(), log.messages.end(), 4u);
  ASSERT_NE(first3, log.messages.end());
  ASSERT_NE(first4, log.messages.end());
  EXPECT_LT(first3, first4);
  EXPECT_EQ(itf->CloseAllDevices(), S_OK);
  EXPECT_EQ(itf->DetachHost(), S_OK);
  EXPECT_FALSE(mixer->HasHostCallback());
  EXPECT_EQ(mixer->State().mode.load() & QKMODE_CONNECTED, 0u);
  // Emptied after the detach so that anything found below must have been sent without a host. With
  // no callback SendHostMessage answers 0, whereas NotifyHost answers -1.
  log.messages.clear();
  EXPECT_EQ(mixer->SendHostMessage(MIXERCB_STOPPED), 0);
  EXPECT_TRUE(log.messages.empty());
}

TEST_F(HostAttachTest, NullHostOrRecordDetaches) {
  EXPECT_EQ(itf->AttachHost(nullptr, &record), E_INVALIDARG);
  EXPECT_FALSE(mixer->HasHostCallback());
  EXPECT_EQ(itf->AttachHost(&host, nullptr), E_INVALIDARG);
  EXPECT_FALSE(mixer->HasHostCallback());
  // The render variant has one more thing to leave untouched: the render-host flag must stay clear
  // when the attach is refused.
  EXPECT_EQ(itf->AttachRenderHost(nullptr, &record, 1), E_INVALIDARG);
  EXPECT_FALSE(mixer->HasHostCallback());
  EXPECT_EQ(mixer->State().host.load() & QKHOST_RENDER_HOST, 0u);
}

TEST_F(HostAttachTest, PushGivesStereoFormatAndPopRestores) {
  ASSERT_EQ(itf->SetFormats(&record.wfxMix, &record.wfxOutput), S_OK);
  mixer->SetHostCallback(&AttachLog::Callback, reinterpret_cast<ULONGLONG>(&log));
  WAVEFORMATEX before{}, dev{};
  itf->GetFormat(&before, &dev);
  AttachLog other;
  // Six channels of 24 bits make a frame of 18 bytes. The push rewrites the caller's own structure
  // to stereo: 2 x 24 / 8 = 6 bytes a frame, and 6 x 48000 = 288000 bytes a second, while rate and
  // sample size stay.
  WAVEFORMATEX f = AttachFormat(WAVE_FORMAT_PCM, 6, 48000, 24);
  ASSERT_EQ(itf->PushHostCallback(&AttachLog::Callback, &f, reinterpret_cast<ULONGLONG>(&other), 1), S_OK);
  EXPECT_EQ(f.nChannels, 2);
  EXPECT_EQ(f.nBlockAlign, 6);
  EXPECT_EQ(f.nAvgBytesPerSec, 288000u);
  EXPECT_EQ(f.cbSize, 0);
  EXPECT_NE(mixer->State().host.load() & QKHOST_RENDER_HOST, 0u);
  mixer->SendHostMessage(MIXERCB_STOPPED);
  EXPECT_EQ(other.messages.size(), 1u);
  // The earlier callback is set aside by the push, not called alongside the new one, so its log
  // gets its first entry only after the pop below.
  EXPECT_TRUE(log.messages.empty());
  ASSERT_EQ(itf->PopHostCallback(), S_OK);
  WAVEFORMATEX after{}, dev2{};
  itf->GetFormat(&after, &dev2);
  EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);
  EXPECT_EQ(std::memcmp(&dev2, &dev, sizeof dev), 0);
  mixer->SendHostMessage(MIXERCB_STOPPED);
  EXPECT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(mixer->State().host.load() & QKHOST_RENDER_HOST, 0u);
}

TEST_F(HostAttachTest, NotifierFilters) {
  mixer->SetHostCallback(&AttachLog::Callback, reinterpret_cast<ULONGLONG>(&log));
  _tmixercb r{};
  // The same position twice: one report.
  EXPECT_EQ(mixer->NotifyHost(&r, nullptr, 11, nullptr, 0, 0, 1.0, 480, 0, nullptr, 0, nullptr), 7);
  // The position 480 was reported just before, so the call is answered 0 without reaching the
  // callback.
  EXPECT_EQ(mixer->NotifyHost(&r, nullptr, 11, nullptr, 0, 0, 1.0, 480, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(mixer->NotifyHost(&r, nullptr, 11, nullptr, 0, 0, 1.0, 960, 0, nullptr, 0, nullptr), 7);
  // Forgets the last reported position, which lets 960 through a second time although it has not
  // changed.
  mixer->ResetPositionReports();
  EXPECT_EQ(mixer->NotifyHost(&r, nullptr, 11, nullptr, 0, 0, 1.0, 960, 0, nullptr, 0, nullptr), 7);
  // Codes it does not send.
  for (DWORD code : {1u, 3u, 5u, 60u, 45u})
    EXPECT_EQ(mixer->NotifyHost(&r, nullptr, code, nullptr, 0, 0, 1.0, 0, 0, nullptr, 0, nullptr), 0) << code;
  // Three entries match the three calls answered 7; neither the repeated position nor the five
  // refused codes left a trace.
  EXPECT_EQ(log.messages, (std::vector<DWORD>{11, 11, 11}));
  mixer->SetHostCallback(nullptr, 0);
  EXPECT_EQ(mixer->NotifyHost(&r, nullptr, 4, nullptr, 0, 0, 1.0, 0, 0, nullptr, 0, nullptr), -1);
}

TEST_F(HostAttachTest, MultithreadingSwitch) {
  // The setter answers S_FALSE when the value changed and S_OK when it already stood: 0 to 0 is
  // S_OK, 0 to 4 is S_FALSE, 4 to 4 is S_OK, 4 to 0 is S_FALSE. Both are success codes, so
  // SUCCEEDED cannot tell them apart.
  EXPECT_EQ(itf->GetMultithreadingFlags(), 0u);
  EXPECT_EQ(itf->SetMultithreadingOp(0), S_OK);
  EXPECT_EQ(itf->SetMultithreadingOp(4), S_FALSE);
  EXPECT_EQ(itf->GetMultithreadingFlags(), 4u);
  EXPECT_EQ(itf->SetMultithreadingOp(4), S_OK);
  EXPECT_EQ(itf->SetMultithreadingOp(0), S_FALSE);
  EXPECT_EQ(itf->GetMultithreadingFlags(), 0u);
}

// A device thread keeps sending while the host thread swaps and finally clears the callback: no
// call reaches a callback after the change that removed it returned.
struct SwapProbe {
  std::atomic<int> removed{0};
  std::atomic<int> late{0};
  std::atomic<int> calls{0};
  static LONGLONG Callback(_tmixercb*, DWORD, ULONGLONG context, DWORD, void*, DWORD, void*, DWORD) {
    auto* self = reinterpret_cast<SwapProbe*>(context);
    // Tested on entry, so a call counts as late only if it begins after its removal was marked.
    // The yield below lets the swapping thread run while a call is still inside the callback.
    if (self->removed.load()) ++self->late;
    ++self->calls;
    std::this_thread::yield();
    return 0;
  }
};

TEST_F(HostAttachTest, CallbackSwapIsSafeAgainstCallers) {
  SwapProbe a, b;
  mixer->SetHostCallback(&SwapProbe::Callback, reinterpret_cast<ULONGLONG>(&a));
  std::atomic<bool> stop{false};
  std::thread device([&] {
    while (!stop.load()) {
      _tmixercb r{};
      mixer->CallHost(&r, MIXERCB_BUS_POSITION);
    }
  });
  // Swaps until the device thread has reached the callbacks often enough: on a loaded machine it
  // may not run at all for a long stretch of swaps, so the bound is one of time, not of count.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // At least 200 swaps, then more until the probes have seen 50 calls together or ten seconds have
  // passed.
  for (int i = 0; i < 200 || (a.calls.load() + b.calls.load() < 50 && std::chrono::steady_clock::now() < deadline);
       ++i) {
    SwapProbe& from = (i & 1) ? b : a;
    SwapProbe& to = (i & 1) ? a : b;
    // Cleared before the probe is installed, since the device thread may call it before
    // SetHostCallback returns. The mark on the outgoing probe is set only after that return,
    // because the promise starts there.
    to.removed = 0;
    mixer->SetHostCallback(&SwapProbe::Callback, reinterpret_cast<ULONGLONG>(&to));
    from.removed = 1;
  }
  mixer->SetHostCallback(nullptr, 0);
  a.removed = 1;
  b.removed = 1;
  // The device thread is still running here, so the pause gives it time to make a call that must
  // no longer arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  device.join();
  EXPECT_EQ(a.late.load(), 0);
  EXPECT_EQ(b.late.load(), 0);
  // Zero late calls would also be the result if the callbacks were not reached at all; this rules
  // that out.
  EXPECT_GT(a.calls.load() + b.calls.load(), 0);
}

// A push hands the device threads the new callback and its context together: while the busses
// take the new format (and when they refuse it) the old callback keeps its own context.
struct PairProbe {
  std::atomic<int> calls{0};
  std::atomic<int> foreign{0};
  static LONGLONG Old(_tmixercb*, DWORD, ULONGLONG context, DWORD, void*, DWORD, void*, DWORD);
  static LONGLONG New(_tmixercb*, DWORD, ULONGLONG context, DWORD, void*, DWORD, void*, DWORD);
};
// Global because Old and New must know their rightful owner without asking the context, which is
// the very value being checked.
PairProbe g_oldOwner, g_newOwner;
LONGLONG PairProbe::Old(_tmixercb*, DWORD, ULONGLONG context, DWORD, void*, DWORD, void*, DWORD) {
  ++g_oldOwner.calls;
  if (context != reinterpret_cast<ULONGLONG>(&g_oldOwner)) ++g_oldOwner.foreign;
  return 0;
}
LONGLONG PairProbe::New(_tmixercb*, DWORD, ULONGLONG context, DWORD, void*, DWORD, void*, DWORD) {
  ++g_newOwner.calls;
  if (context != reinterpret_cast<ULONGLONG>(&g_newOwner)) ++g_newOwner.foreign;
  return 0;
}

TEST_F(HostAttachTest, PushSwapsCallbackAndContextAsOnePair) {
  ASSERT_EQ(itf->SetFormats(&record.wfxMix, &record.wfxOutput), S_OK);
  // The globals outlive the test, so a repeated run in the same process would otherwise start with
  // old counts.
  for (PairProbe* p : {&g_oldOwner, &g_newOwner}) p->calls = p->foreign = 0;
  mixer->SetHostCallback(&PairProbe::Old, reinterpret_cast<ULONGLONG>(&g_oldOwner));
  std::atomic<bool> stop{false};
  std::thread device([&] {
    while (!stop.load()) {
      _tmixercb r{};
      mixer->CallHost(&r, MIXERCB_BUS_POSITION);
    }
  });
  while (g_oldOwner.calls.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 2000; ++i) {
    // Odd rounds push 44100 Hz against the 48000 Hz set above, even rounds keep the rate, so
    // pushes with and without a rate change are both covered.
    WAVEFORMATEX f = AttachFormat(WAVE_FORMAT_PCM, 2, (i & 1) ? 44100 : 48000, 16);
    const HRESULT hr = itf->PushHostCallback(&PairProbe::New, &f, reinterpret_cast<ULONGLONG>(&g_newOwner), 1);
    EXPECT_EQ(hr, S_OK) << i;
    // Leaves the loop without popping what was not pushed, and still reaches the join: destroying
    // a joinable std::thread ends the process.
    if (hr != S_OK) break;
    EXPECT_EQ(itf->PopHostCallback(), S_OK);
  }
  stop = true;
  device.join();
  EXPECT_EQ(g_oldOwner.foreign.load(), 0);
  EXPECT_EQ(g_newOwner.foreign.load(), 0);
}

// A callback that detaches from inside itself does not wait for itself.
TEST_F(HostAttachTest, DetachFromInsideTheCallback) {
  struct Self {
    CQKMixer* mixer;
    static LONGLONG Callback(_tmixercb*, DWORD, ULONGLONG context, DWORD, void*, DWORD, void*, DWORD) {
      // Runs on the thread that is inside the callback. If the removal waited for every running
      // call, it would wait for this one and not return.
      reinterpret_cast<Self*>(context)->mixer->SetHostCallback(nullptr, 0);
      return 1;
    }
  } self{mixer};
  mixer->SetHostCallback(&Self::Callback, reinterpret_cast<ULONGLONG>(&self));
  _tmixercb r{};
  // The answer of the call in progress still comes back, although its callback was removed
  // meanwhile.
  EXPECT_EQ(mixer->CallHost(&r, MIXERCB_STOPPED), 1);
  EXPECT_FALSE(mixer->HasHostCallback());
}

}  // namespace

namespace {

// A push and a pop of the host callback change the mix and device formats while another thread
// reads them: every read is one whole pair.
TEST_F(HostAttachTest, FormatsReadWhilePushingAndPoppingAreWhole) {
  ASSERT_EQ(itf->SetFormats(&record.wfxMix, &record.wfxOutput), S_OK);
  mixer->SetHostCallback(&AttachLog::Callback, reinterpret_cast<ULONGLONG>(&log));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      WAVEFORMATEX mix{}, dev{};
      itf->GetFormat(&mix, &dev);
      // Two checks in one. The byte rate must match rate times frame size, which a half-written
      // mix format breaks, for example 44100 x 8 beside a byte rate of 384000; and both formats
      // must carry the same rate, which breaks when one is from before a push and the other from
      // after it.
      if (mix.nAvgBytesPerSec != mix.nSamplesPerSec * mix.nBlockAlign || mix.nSamplesPerSec != dev.nSamplesPerSec)
        ++torn;
    }
  });
  for (int i = 0; i < 300; ++i) {
    WAVEFORMATEX f = AttachFormat(WAVE_FORMAT_PCM, 2, 44100, 16);
    ASSERT_EQ(itf->PushHostCallback(&AttachLog::Callback, &f, reinterpret_cast<ULONGLONG>(&log), 1), S_OK);
    ASSERT_EQ(itf->PopHostCallback(), S_OK);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace

namespace {

// Host messages sent from two threads at once (the transport setting the record range, a bus
// edit closing the devices): each message reaches the host with its own position, never the
// other thread's.
struct PositionProbe {
  std::atomic<int> range{0}, closing{0}, wrong{0};
  // Called from both sending threads at once, hence the atomics. Each message has one right
  // position, 48000 for the range and 0 for the closing, so a record shared by the senders would
  // show up as a wrong value.
  static LONGLONG Callback(_tmixercb* r, DWORD message, ULONGLONG context, DWORD, void*, DWORD, void*, DWORD) {
    auto* self = reinterpret_cast<PositionProbe*>(context);
    std::this_thread::yield();  // a host doing some work before it reads the record
    if (message == MIXERCB_RECORD_RANGE) {
      ++self->range;
      if (r->llPosition != 48000) ++self->wrong;
    } else if (message == MIXERCB_DEVICES_CLOSING) {
      ++self->closing;
      if (r->llPosition != 0) ++self->wrong;
    }
    return 0;
  }
};

TEST_F(HostAttachTest, MessagesFromTwoThreadsKeepTheirOwnPositions) {
  ASSERT_EQ(itf->SetFormats(&record.wfxMix, &record.wfxOutput), S_OK);
  PositionProbe probe;
  mixer->SetHostCallback(&PositionProbe::Callback, reinterpret_cast<ULONGLONG>(&probe));
  std::thread edit([&] {
    for (int i = 0; i < 3000; ++i) mixer->SendHostMessage(MIXERCB_DEVICES_CLOSING);
  });
  _tag_looppoint range{};
  range.rtStart = 0;
  range.rtLength = 10000000;
  range.bEnabled = 0;
  for (int i = 0; i < 3000; ++i) itf->SetRecordRange(10000000, 1, &range);  // 1 s: frame 48000
  edit.join();
  // The exact counts show that no message was dropped, although each thread sends the same
  // position 3000 times over.
  EXPECT_EQ(probe.range.load(), 3000);
  EXPECT_EQ(probe.closing.load(), 3000);
  EXPECT_EQ(probe.wrong.load(), 0);
}

}  // namespace

// What the transport tests share: a mixer that records what the transport asks of it, a client
// that records the messages it receives and answers as told, and a fixture that runs the
// transport on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/qktimer.h"
#include "engine/transport/qktransport.h"

// A mixer standing in for the engine: counts its references (it is never deleted by them),
// records the transport's calls by name, and reports a position and an overrun as told.
class MockTransportMixer : public QkMixerDefaults {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IQKMixer)) {
      *out = static_cast<IQKMixer*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }

  // The mixer's timer: counts its references, never offers itself as the time source.
  struct Clock : IQKClockInput {
    STDMETHOD(QueryInterface)(REFIID, void** out) override {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
    STDMETHOD_(ULONG, Release)() override { return --refs; }
    STDMETHOD(GetTime)(LONGLONG* t) override {
      *t = 0;
      return S_OK;
    }
    STDMETHOD(GetTimeMs)(DWORD* t) override {
      *t = 0;
      return S_OK;
    }
    STDMETHOD(GetTimeInfo)(void*) override { return E_NOTIMPL; }
    STDMETHOD(IsActive)() override { return S_FALSE; }
    std::atomic<ULONG> refs{0};
  } clock;
  HRESULT STDMETHODCALLTYPE CreateTimer(IQKClockInput** timer) override {
    clock.AddRef();
    *timer = &clock;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetBufferInfo(LONGLONG* p, DWORD* count) override {
    *p = period;
    *count = 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CuePlay(LONGLONG position, DWORD) override { return Note("CuePlay", position, cueResult); }
  HRESULT STDMETHODCALLTYPE StartPlay(LONGLONG position, DWORD) override { return Note("StartPlay", position); }
  HRESULT STDMETHODCALLTYPE StopPlay() override { return Note("StopPlay", 0); }
  HRESULT STDMETHODCALLTYPE LocatePlay(LONGLONG position, LONGLONG, DWORD, _tag_looppoint*) override {
    return Note("LocatePlay", position);
  }
  HRESULT STDMETHODCALLTYPE SetPlayLength(LONGLONG length) override { return Note("SetPlayLength", length); }
  HRESULT STDMETHODCALLTYPE SetPreviewLength(LONGLONG length) override { return Note("SetPreviewLength", length); }
  HRESULT STDMETHODCALLTYPE SetRate(double, DWORD) override { return Note("SetRate", 0); }
  HRESULT STDMETHODCALLTYPE SetPlaybackOffset(LONGLONG offset) override { return Note("SetPlaybackOffset", offset); }
  HRESULT STDMETHODCALLTYPE SetRecordRange(LONGLONG, DWORD kind, const _tag_looppoint* range) override {
    std::lock_guard<std::mutex> g(mu);
    lastRange = *range;
    lastRangeKind = kind;
    calls.push_back("SetRecordRange");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetLoopPoint(LONGLONG, const _tag_looppoint*) override {
    Note("SetLoopPoint", 0);
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE HasOverrun() override { return overrun ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE IsRunning() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetClockPosition(LONGLONG* p, DWORD* flag) override {
    *flag = 1;
    *p = position;
    return position < 0 ? E_FAIL : S_OK;  // negative: no position of its own
  }
  HRESULT STDMETHODCALLTYPE CueTransport(LONGLONG position) override { return Note("CueTransport", position); }
  HRESULT STDMETHODCALLTYPE StartTransport(LONGLONG position) override { return Note("StartTransport", position); }
  HRESULT STDMETHODCALLTYPE StopTransport() override { return Note("StopTransport", 0); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> g(mu);
    calls.clear();
  }

  std::atomic<ULONG> refs{1};
  std::atomic<LONGLONG> position{0};
  std::atomic<bool> overrun{false};
  LONGLONG period = 200000;  // 20 ms: the thread polls every 10 ms
  HRESULT cueResult = S_OK;
  std::mutex mu;
  std::vector<std::string> calls;
  _tag_looppoint lastRange = {};
  DWORD lastRangeKind = 0;

 private:
  HRESULT Note(const char* name, LONGLONG, HRESULT answer = S_OK) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(name);
    return answer;
  }
};

// The client: every message with its flags, reason and the thread and clock it came at; answers
// S_OK unless told otherwise for a message.
struct TransportClientLog {
  struct Entry {
    DWORD message;
    DWORD flags;
    HRESULT reason;
    DWORD thread;
    DWORD ms;
  };
  static HRESULT Callback(IQKTransport*, DWORD message, DWORD* flags, ULONGLONG context, LONGLONG*, HRESULT reason) {
    auto* self = reinterpret_cast<TransportClientLog*>(context);
    std::lock_guard<std::mutex> g(self->mu);
    self->entries.push_back({message, flags ? *flags : 0, reason, GetCurrentThreadId(), QkGetMillisec()});
    auto it = self->answers.find(message);
    return it == self->answers.end() ? S_OK : it->second;
  }
  std::vector<DWORD> Messages() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<DWORD> m;
    for (const Entry& e : entries) m.push_back(e.message);
    return m;
  }
  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> g(mu);
    return entries;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu);
    entries.clear();
  }
  void Answer(DWORD message, HRESULT hr) {
    std::lock_guard<std::mutex> g(mu);
    answers[message] = hr;
  }

  std::mutex mu;
  std::vector<Entry> entries;
  std::map<DWORD, HRESULT> answers;
};

constexpr LONGLONG kTransportSecond = 10000000;  // 100-ns units
constexpr LONGLONG kTransportMs = 10000;

// A transport on the virtual clock (the kernel clock reads the platform's counter), initialised
// with the recording client unless a test says otherwise; shut down and released at the end.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QkPlat_SetVirtualClock(TRUE);
    qk::TimerUseSource(10000000);
    IQKTransport* itf = nullptr;
    ASSERT_EQ(QkAudio_CreateTransport(&itf), S_OK);
    tr = static_cast<CQKTransport*>(itf);
  }
  void TearDown() override {
    if (tr) {
      tr->Shutdown();
      EXPECT_EQ(tr->Release(), 0u);
    }
    EXPECT_EQ(mixer.refs.load(), 1u);
    qk::TimerUseSource(0);
    QkPlat_SetVirtualClock(FALSE);
  }
  void Init(bool client = true) {
    DWORD period = 4;
    ASSERT_EQ(tr->Init(&period, 20, 0, 0, client ? &TransportClientLog::Callback : nullptr,
                       reinterpret_cast<ULONGLONG>(&log), nullptr, nullptr),
              S_OK);
  }
  // Moves the clock; every thread runs until it blocks again.
  static void AdvanceMs(ULONGLONG ms) { ASSERT_TRUE(QkPlat_AdvanceClock(ms * 10000)); }
  DWORD Status() {
    DWORD s = 0;
    tr->GetStatus(&s);
    return s;
  }
  LONGLONG PlayPosition() {
    LONGLONG p = -1;
    EXPECT_EQ(tr->GetPosition(&p, nullptr, QKTP_PLAY), S_OK);
    return p;
  }

  CQKTransport* tr = nullptr;
  TransportClientLog log;
  MockTransportMixer mixer;
};

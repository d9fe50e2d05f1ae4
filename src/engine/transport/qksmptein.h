// The chase input: it follows an external MIDI time-code master. Quarter-frame messages of one
// MIDI port are assembled into time code, turned into a position, counted until lock, and the
// transport is driven through its control sink (arm at a point ahead of the code, cue, start,
// and stop on a jump or when the code stops coming). It is also a time source whose time is the
// received code.
#pragma once

#include <atomic>

#include "base/qksmpte.h"
#include "engine/mixer/qkmidiif.h"
#include "engine/transport/qktransportif.h"

QK_GUID(IID_IQKTransportCtl, 0xBA762CC9, 0x3904, 0x11D2, 0x86, 0xC2, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);

// The transport control of a sync source: the sink it drives and its switch.
struct IQKTransportCtl : IUnknown {
  STDMETHOD(SetTransportSink)(IQKTransportCtlSink* sink) PURE;
  STDMETHOD(EnableSync)(BOOL enable) PURE;
};
QK_IID_OF(IQKTransportCtl);

// The list of MIDI events handed to FeedSyncInput: the eighth operation rewinds it, the ninth
// yields the next event (time in nano time, a reserved 0, length and data) and answers S_OK
// while events remain.
struct IQKSyncEventList : IUnknown {
  STDMETHOD(Reserved3)() PURE;
  STDMETHOD(Reserved4)() PURE;
  STDMETHOD(Reserved5)() PURE;
  STDMETHOD(Reserved6)() PURE;
  STDMETHOD(Rewind)() PURE;
  STDMETHOD(NextEvent)(LONGLONG* time, DWORD reserved, DWORD* length, const BYTE** data) PURE;
};

// 692 bytes: the 64-bit fields fall on 8-byte boundaries, the record ends on a 4-byte one.
#pragma pack(push, 4)
struct SMPTEInputSettings {
  IMIDIIn* device;
  WCHAR name[260];
  GUID port;
  _smpteval offset;
  _smpteval lockAhead;
  DWORD format;
  DWORD freeWheel;
  LONGLONG freeWheelTime;
  _smpteval freeWheelCode;
  LONGLONG dropOut;
  _smpteval dropOutCode;
  DWORD option4000, option8000, option10000, option20000, option40000;
  LONG leadAdjust;
  DWORD framesForLock;
};
#pragma pack(pop)
static_assert(sizeof(SMPTEInputSettings) == 692);
static_assert(offsetof(SMPTEInputSettings, port) == 528 && offsetof(SMPTEInputSettings, format) == 592 &&
              offsetof(SMPTEInputSettings, freeWheelTime) == 600 && offsetof(SMPTEInputSettings, dropOut) == 632 &&
              offsetof(SMPTEInputSettings, option4000) == 664 && offsetof(SMPTEInputSettings, framesForLock) == 688);

// State word.
#define SMPTEIN_LISTENING 0x1u
#define SMPTEIN_ARMED 0x2u
#define SMPTEIN_LOCKED 0x4u
#define SMPTEIN_MISMATCH 0x8u
#define SMPTEIN_LOST 0x10u
#define SMPTEIN_LOCATE 0x20u
#define SMPTEIN_CUED 0x40u
#define SMPTEIN_RUNNING 0x80u
#define SMPTEIN_HALTED 0x100u
#define SMPTEIN_FAILED 0x200u
#define SMPTEIN_STOP 0x400u
#define SMPTEIN_INSYNC 0x800u
#define SMPTEIN_FREEWHEEL 0x2000u
#define SMPTEIN_OPT4000 0x4000u
#define SMPTEIN_OPT8000 0x8000u
#define SMPTEIN_AUTOENABLE 0x10000u
#define SMPTEIN_OPT20000 0x20000u
#define SMPTEIN_ONTIME 0x40000u

class CSMPTEInputTimer;
class CQKSMPTEInTranspCtl;

class CSMPTEInput {
 public:
  explicit CSMPTEInput(IQKTransport* transport);
  ~CSMPTEInput();
  CSMPTEInput(const CSMPTEInput&) = delete;
  CSMPTEInput& operator=(const CSMPTEInput&) = delete;

  HRESULT GetSyncTimer(IQKTimer** timer);
  HRESULT GetTransportCtl(IQKTransportCtl** ctl);
  // Metric 16.
  HRESULT WriteSettings(const SMPTEInputSettings* settings);
  HRESULT ReadSettings(SMPTEInputSettings* settings);
  HRESULT SetSyncInputSettings(const SMPTEInputSettings* settings, const GUID* port);
  HRESULT GetSyncInputSettings(SMPTEInputSettings* settings, GUID* port);
  HRESULT FeedSyncInput(const GUID* port, IUnknown* events);
  HRESULT ResumeListenForSync();
  void SetOffset(LONGLONG transportOffset);
  // Quarter-frame assembly and position update for one packed short message; `hasTime` when it
  // came with a time stamp. 0 when ignored, 1 while halted or after a failed report.
  DWORD HandleMessage(DWORD packed, bool hasTime);
  // The switch of the control object: listen and arm, or disarm and stop listening.
  HRESULT EnableSync(BOOL enable);

  // The assembled time code in nano time while listening, armed and locked (else 0).
  LONGLONG AssembledNanos();
  LONGLONG Position() const { return position_; }
  DWORD Format() const { return detected_; }
  DWORD State() const { return state_; }
  BOOL HasSource() const;
  // On the chase thread: the event set while listening stops (until it starts again); a transport
  // command the thread waits to run gives up when it is set, as the thread is waited for and the
  // waiter may hold what the command needs. Null on any other thread.
  HANDLE StoppingEvent() const { return GetCurrentThreadId() == threadId_ ? stopping_ : nullptr; }
  void SetSink(IQKTransportCtlSink* sink);

 private:
  static DWORD WINAPI ThreadMain(void* self);
  void ThreadLoop();
  HRESULT ChaseStep();
  HRESULT StartListening();
  HRESULT StopListening();
  void Arm();
  void Disarm();
  HRESULT ApplySettings(const SMPTEInputSettings* s, IMIDIIn* device);
  void FillSettings(SMPTEInputSettings* s);
  LONGLONG RoundToSample(LONGLONG t) const;
  // `taken`: the message was a piece the sequence took (not ignored).
  void UpdatePosition(bool hasTime, bool taken);  // feedLock_ held
  IQKTransportCtlSink* Sink();        // counted, or null
  IQKMixer* Mixer();                  // counted, or null
  void SetStartOffset(IQKMixer* m);
  void Set(DWORD bits) { state_.fetch_or(bits); }
  void Clear(DWORD bits) { state_.fetch_and(~bits); }
  bool Has(DWORD bits) const { return (state_.load() & bits) == bits; }
  // Sets `bits` only while the transport runs as the chase started it; whether they were set.
  bool SetWhileRunning(DWORD bits) {
    DWORD s = state_.load();
    while (s & SMPTEIN_RUNNING)
      if (state_.compare_exchange_weak(s, s | bits)) return true;
    return false;
  }

  IQKTransport* transport_;  // counted
  IQKMixer* mixer_ = nullptr;  // counted while listening
  CSMPTEInputTimer* timer_ = nullptr;
  CQKSMPTEInTranspCtl* ctl_ = nullptr;
  CRITICAL_SECTION lock_;      // device, port, sink, mixer
  CRITICAL_SECTION feedLock_;  // the assembly and the position
  IMIDIIn* device_ = nullptr;
  IQKTransportCtlSink* sink_ = nullptr;  // counted
  GUID port_{};
  std::atomic<DWORD> state_{0};
  std::atomic<DWORD> format_{1};
  std::atomic<DWORD> framesForLock_{0}, framesNeeded_{0};
  std::atomic<DWORD> goodFrames_{0};
  HANDLE thread_ = nullptr, wake_ = nullptr;  // the wake event: manual reset, made with the chase
  HANDLE stopping_ = nullptr;  // manual reset
  std::atomic<DWORD> threadId_{0};  // of the running thread
  std::atomic<DWORD> timeout_{INFINITE};
  // Assembly.
  _smpteval code_{1, 0, 0, 0, 0, 0};
  std::atomic<DWORD> pieces_{0};
  BYTE bytes_[3]{};
  BYTE hoursLow_ = 0;
  BYTE pieceState_ = 0xFF;
  std::atomic<DWORD> detected_{1};
  _smpteval posCode_{1, 0, 0, 0, 0, 0};
  LONGLONG posNanos_ = 0;
  std::atomic<LONGLONG> qfPeriod_{0};
  std::atomic<LONGLONG> position_{0}, previous_{0};
  std::atomic<LONGLONG> offset_{0};
  _smpteval offsetCode_{1, 0, 0, 0, 0, 0};
  std::atomic<LONGLONG> lockAhead_{20000000};
  std::atomic<LONGLONG> cuePoint_{0}, lockRef_{0}, startDelay_{0};
  std::atomic<LONG> leadAdjust_{0};
  std::atomic<LONGLONG> freeWheelTime_{10000000}, dropOut_{2000000};
  std::atomic<DWORD> lastMessage_{0};
  std::atomic<DWORD> rate_{0};  // the mixer's device rate
};

// The MIDI output device over one multimedia MIDI output (or the mapper), in three modes:
// short messages sent at once (mode 0), a stream whose buffers the client fills on demand through
// FillStream (odd modes), and a stream with an output thread that asks the client to fill each
// free buffer (even modes other than 0). The device also echoes one MIDI input (thru) and sends
// the note-offs of notes given with a duration.
//
// Note-offs are due on the kernel's millisecond clock. The output thread sends them in the
// device-driven mode; in the other two modes, which have no output thread, a small service
// thread is started with the first timed note and sends them, so that no note is left sounding.
#pragma once

#include "engine/devices/qkmidibuffer.h"
#include "engine/devices/qkmididev.h"

class CMIDIOutput final : public IMIDIOut {
 public:
  enum : DWORD {
    kOpen = 0x1,
    kPaused = 0x2,
    kRunning = 0x4,
    kFillFailed = 0x8,
    kPrimed = 0x10,
    kOptionA = 0x20,
    kOptionB = 0x40,
    kThruMuted = 0x80,
    kNoThread = 0x100,
  };
  static constexpr DWORD kMaxBuffers = 16;
  static constexpr DWORD kSysExBuffers = 10;
  static constexpr DWORD kBlockBytes = 49152;

  explicit CMIDIOutput(UINT id) : m_id(id) {}
  ~CMIDIOutput();
  HRESULT Initialize();

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(QueryExtra)(void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(DWORD, GetDeviceID)() override { return m_id; }
  STDMETHOD(GetPortID)(GUID* id) override;
  STDMETHOD(SetPortID)(const GUID* id) override;
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(IsDevice)(DWORD* out) override;
  STDMETHOD(Open)(DWORD count, LONGLONG duration, MIDIOutCallback callback, ULONGLONG context, DWORD mode) override;
  STDMETHOD(Close)() override;
  STDMETHOD(Start)(LONGLONG position) override;
  STDMETHOD(Stop)() override;
  STDMETHOD(Cue)(LONGLONG position) override;
  STDMETHOD(FillStream)(LONGLONG position, LONGLONG length, LONGLONG time, DWORD flags, ULONGLONG extra) override;
  STDMETHOD(PrimeStream)() override;
  STDMETHOD(HaltStream)() override;
  STDMETHOD(SendLongMessage)(const void* data, DWORD length) override;
  STDMETHOD(SendShortMessage)(DWORD message, DWORD time) override;
  STDMETHOD(SendShortMessages)(const DWORD* messages, DWORD count) override;
  STDMETHOD(SendTimedNote)(DWORD noteOn, LONGLONG duration) override;
  STDMETHOD(GetPositionTime)(LONGLONG* time) override;
  STDMETHOD(GetPositionTicks)(DWORD* ticks) override;
  STDMETHOD(Reserved24)() override { return E_NOTIMPL; }
  STDMETHOD(GetSettings)(IUnknown** out) override;
  STDMETHOD(SetSettings)(IUnknown* settings) override;
  STDMETHOD(SetThruSource)(IMIDIIn* source) override;
  STDMETHOD(GetThruSource)(IMIDIIn** out) override;
  STDMETHOD_(DWORD, GetOptionA)() override { return (m_state.load() & kOptionA) ? 0u : 1u; }
  STDMETHOD(SetOptionA)(DWORD on) override;
  STDMETHOD_(DWORD, GetOptionB)() override { return (m_state.load() & kOptionB) ? 0u : 1u; }
  STDMETHOD(SetOptionB)(DWORD on) override;
  STDMETHOD(IsThruMuted)() override;
  STDMETHOD(MuteThru)(BOOL mute) override;
  STDMETHOD(Reserved35)() override { return E_NOTIMPL; }

  // The stream buffers' side.
  bool HasStream() const { return (m_state.load() & kOpen) && m_stream; }
  HRESULT QueueStreamBuffer(CMMEMIDIBuffer* buffer);
  // What the device knows, for tests.
  DWORD State() const { return m_state.load(); }
  LONGLONG PerBufferDuration() const { return m_perBuffer; }
  DWORD PendingNoteOffs();
  HRESULT LastFillError() const { return m_fillError.load(); }

  // A stream position in 100 ns: milliseconds, SMPTE or ticks (at the tempo, 500,000 when 0, and
  // the division; 0 for a division of 0); other types 0.
  static LONGLONG PositionToRefTime(const MMTIME& t, DWORD tempo, DWORD division);

 private:
  HRESULT OpenShort(LONGLONG duration, MIDIOutCallback callback, ULONGLONG context);
  HRESULT OpenStream(DWORD count, LONGLONG duration, MIDIOutCallback callback, ULONGLONG context, DWORD mode);
  HRESULT FailOpen(MMRESULT result, HRESULT hr);
  void ReleaseBuffers();
  HRESULT CueLocked(LONGLONG position);
  HRESULT StopLocked();
  // Asks the client for the buffer at the next index and queues it (the output thread and Cue).
  HRESULT FillNext(LONGLONG position);
  void AfterQueued(CMMEMIDIBuffer* b);
  void ServiceNoteOffs(DWORD* timeout);
  HRESULT StartServiceThread();
  static DWORD WINAPI ThreadMain(LPVOID self);
  void ThreadLoop();
  static void CALLBACK StreamCallback(HANDLE device, UINT message, DWORD_PTR instance, DWORD_PTR first,
                                      DWORD_PTR second);

  std::atomic<ULONG> m_refs{0};
  UINT m_id;
  CRITICAL_SECTION m_lock{};
  bool m_lockMade = false;
  GUID m_port{};
  std::atomic<DWORD> m_state{0};
  std::atomic<HRESULT> m_fillError{S_OK};
  std::atomic<DWORD> m_event{0};  // last stream event
  MIDIOutCallback m_callback = nullptr;
  ULONGLONG m_context = 0;
  WCHAR m_name[32]{};
  MIDIOUTCAPSW m_caps{};
  HMIDIOUT m_out = nullptr;
  HMIDISTRM m_stream = nullptr;
  DWORD m_division = 960, m_tempo = 500000;
  double m_tempoScale = 1.0;
  DWORD m_tempoScaling = 0;
  CMMEMIDIBuffer* m_buffers[kMaxBuffers]{};
  DWORD m_bufferCount = 0;
  std::atomic<DWORD> m_next{0};
  std::atomic<CMMEMIDIBuffer*> m_lastQueued{nullptr};
  std::atomic<LONG> m_queued{0};
  LONGLONG m_queuedTime = 0;
  CMMEMIDIBuffer* m_sysex[kSysExBuffers]{};
  DWORD m_sysexNext = 0;
  HGLOBAL m_shortBlock = nullptr;
  BYTE* m_shortData = nullptr;
  MIDIHDR* m_shortHeader = nullptr;
  LONGLONG m_perBuffer = 0, m_lookahead = 0;
  HANDLE m_thread = nullptr, m_wake = nullptr, m_second = nullptr, m_sysexDone = nullptr;
  std::atomic<DWORD> m_timeout{INFINITE};
  std::atomic<bool> m_firstQueued{false};
  DWORD m_refClock = 0, m_refTicks = 0;
  std::vector<QKMIDIEVENT> m_noteOffs;  // under m_lock
  std::atomic<bool> m_threadRun{false};
  IMIDIIn* m_thruSource = nullptr;  // counted
  IUnknown* m_settings = nullptr;   // counted
};

// The MIDI input device over one multimedia MIDI input (or the mapper): short messages go to the
// client one by one and into the 16-byte records of the buffers it queues, system-exclusive data
// into the buffers handed to the driver, and every short message to the thru outputs.
//
// The buffer state (indexes, counts, header bits) is shared between the multimedia callback and
// the client's calls and kept under a lock of its own; the multimedia stop and reset calls, which
// wait for the callback, run outside it.
#pragma once

#include "engine/devices/qkmididev.h"

// One 16-byte record of an event buffer.
struct QkMidiInRecord {
  DWORD time;     // ms since Start
  DWORD index;    // the buffer's index
  DWORD message;  // packed short message
  DWORD reserved;
};
static_assert(sizeof(QkMidiInRecord) == 16);

// Header bits of the device's buffers besides the multimedia done bit.
constexpr DWORD kMidiInFilling = 0x4u;
constexpr DWORD kMidiInQueued = 0x8u;

class CMIDIInput final : public IMIDIIn {
 public:
  explicit CMIDIInput(UINT id) : m_id(id) {}
  ~CMIDIInput();
  // Reads the capabilities: S_FALSE when they cannot be read.
  HRESULT Initialize();

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(GetPortID)(GUID* id) override;
  STDMETHOD(SetPortID)(const GUID* id) override;
  STDMETHOD(SetProperty)(DWORD id, const void* value) override;
  STDMETHOD(GetProperty)(DWORD id, void* out) override;
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(IsDevice)(DWORD* out) override;
  STDMETHOD(Open)(void** buffers, DWORD* size, DWORD* count, MIDIInCallback callback, ULONGLONG context) override;
  STDMETHOD(Close)(void** buffers) override;
  STDMETHOD(Start)() override;
  STDMETHOD(Reset)() override;
  STDMETHOD(Stop)() override;
  STDMETHOD(QueueEventBuffer)(void* data, DWORD size) override;
  STDMETHOD(AddSysExBuffer)(void* data, DWORD size) override;
  STDMETHOD(AddThru)(IMIDIOut* output) override;
  STDMETHOD(RemoveThru)(IMIDIOut* output) override;
  STDMETHOD(GetSettings)(IUnknown** out) override;
  STDMETHOD(SetSettings)(IUnknown* settings) override;

  // Tests: at most n buffers can be allocated by the next opens (0: no limit).
  static void SetBufferLimit(DWORD n);

 private:
  static void CALLBACK InputCallback(HANDLE device, UINT message, DWORD_PTR instance, DWORD_PTR first,
                                     DWORD_PTR second);
  void OnShortMessage(DWORD message, DWORD time, bool record);
  void ReturnBuffer(DWORD index);  // under m_bufLock
  int IndexOf(const void* data) const;
  void FreeBuffers(void** table);

  std::atomic<ULONG> m_refs{0};
  UINT m_id;
  CRITICAL_SECTION m_thruLock{};
  CRITICAL_SECTION m_bufLock{};
  bool m_locks = false;
  GUID m_port{};
  std::atomic<DWORD> m_state{0};  // 2 open
  std::atomic<MIDIInCallback> m_callback{nullptr};  // read by the device's callback thread
  std::atomic<ULONGLONG> m_context{0};
  DWORD m_property = 0;
  DWORD m_startMs = 0;
  DWORD m_size = 0, m_count = 0, m_next = 0, m_queued = 0;
  WCHAR m_name[32]{};
  WCHAR m_user[260]{};
  MIDIINCAPSW m_caps{};
  HMIDIIN m_handle = nullptr;
  std::vector<HGLOBAL> m_blocks;
  MIDIHDR* m_headers = nullptr;  // m_count headers
  std::vector<IMIDIOut*> m_thru;  // not counted
  IUnknown* m_settings = nullptr;
};

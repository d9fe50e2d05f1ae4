// The MIDI time-code output of the transport: it holds the output device, the settings and the
// time source, and turns the transport's generate, start, stop and locate requests into the
// sync-output layer's calls. A follow thread feeds the transport's time to the layer when the
// code does not run freely.
#pragma once

#include <atomic>

#include "base/qksmpte.h"
#include "engine/mixer/qkmidiif.h"
#include "engine/transport/qksyncout.h"
#include "engine/transport/qktransportif.h"

#pragma pack(push, 8)
struct MTCOutputSettings {
  IMIDIOut* device;
  WCHAR name[260];
  _smpteval offset;
  DWORD format;
  DWORD freeRun;
  DWORD sendFullFrames;
  BYTE unused[8];
  DWORD fullFrameOnLocate;
  DWORD timerPeriod;
  DWORD timerResolution;
};
#pragma pack(pop)
static_assert(sizeof(MTCOutputSettings) == 584);
static_assert(offsetof(MTCOutputSettings, offset) == 528 && offsetof(MTCOutputSettings, format) == 552 &&
              offsetof(MTCOutputSettings, fullFrameOnLocate) == 572 && offsetof(MTCOutputSettings, timerResolution) == 580);

// Looks a MIDI device up by name in the transport's MIDI driver-class registry (input or
// output); installed by the mixer management, which owns the registry's interface.
typedef HRESULT (*QkMIDIDeviceFinder)(IUnknown* registry, LPCWSTR name, BOOL input, IUnknown** device);
void QkTransport_SetMIDIDeviceFinder(QkMIDIDeviceFinder finder);
HRESULT QkTransport_FindMIDIDevice(IQKTransport* transport, LPCWSTR name, BOOL input, IUnknown** device);

// A counted field of a sync object, swapped and taken under the object's lock.
template <class T>
void QkSync_Replace(CRITICAL_SECTION& lock, T*& field, T* value) {
  if (value) value->AddRef();
  EnterCriticalSection(&lock);
  T* old = field;
  field = value;
  LeaveCriticalSection(&lock);
  if (old) old->Release();
}
template <class T>
T* QkSync_Take(CRITICAL_SECTION& lock, T* const& field) {
  EnterCriticalSection(&lock);
  T* p = field;
  if (p) p->AddRef();
  LeaveCriticalSection(&lock);
  return p;
}

// Wakes a sync object's thread, waits for it to end and closes the thread and its event.
inline void QkSync_EndThread(HANDLE& thread, HANDLE& wake) {
  if (wake) SetEvent(wake);
  if (thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    thread = nullptr;
  }
  if (wake) CloseHandle(wake);
  wake = nullptr;
}

// The time code that the sync objects pair with position 0 for a transport offset T: the
// negation of T within a day (24 hours less T, by time-code subtraction in the format, for T
// above 0; the magnitude otherwise).
LONGLONG QkSync_NegatedOffset(LONGLONG transportOffset, DWORD format);

class CMTCOutput {
 public:
  explicit CMTCOutput(IQKTransport* transport);
  ~CMTCOutput();
  CMTCOutput(const CMTCOutput&) = delete;
  CMTCOutput& operator=(const CMTCOutput&) = delete;

  BOOL CanGenerate() const { return (configured_ & 2) != 0; }
  HRESULT Open(LONGLONG position);
  HRESULT Close();
  HRESULT Start(LONGLONG position);
  HRESULT Stop();
  HRESULT Locate(LONGLONG position);
  HRESULT GetTime(LONGLONG* time);
  HRESULT GetTimeCode(_smpteval* code);
  void SetClock(IQKTimer* timer);
  void SetOffset(LONGLONG transportOffset);
  LONGLONG Offset() const { return offset_; }
  DWORD Format() const { return format_; }
  void SetEndOfTimeline(LONGLONG end) { end_ = end; }
  // Metric 32: the settings record.
  HRESULT WriteSettings(const MTCOutputSettings* settings);
  // The settings values under the kernel's "Transport\sync\MTC Output" key.
  HRESULT LoadMTCSettings(IUnknown* midiClasses, HQKMETRIC kernel);
  HRESULT SaveMTCSettings(HQKMETRIC kernel);

 private:
  static DWORD WINAPI FollowMain(void* self);
  void SetCode(LONGLONG position);  // parameters 4 to 7 and piece 0 for offset + position
  HRESULT Generate(LONGLONG position, bool fullFrame);  // sending from the position's code on
  void ReplaceDevice(IMIDIOut* device);

  IQKTransport* transport_;
  CRITICAL_SECTION lock_;  // the time source and the device
  IQKTimer* source_ = nullptr;
  IMIDIOut* device_ = nullptr;
  std::atomic<DWORD> configured_{0};
  std::atomic<DWORD> threadState_{0};
  std::atomic<DWORD> generating_{0};
  std::atomic<DWORD> open_{0};
  HSYNCOUT handle_ = nullptr;
  std::atomic<LONGLONG> end_{0};
  HANDLE thread_ = nullptr, wake_ = nullptr;
  std::atomic<DWORD> timeout_{INFINITE};
  // Settings.
  std::atomic<DWORD> format_{1};
  std::atomic<LONGLONG> offset_{0};
  DWORD freeRun_ = 1, sendFullFrames_ = 0, period_ = 4, resolution_ = 2, fullFrameOnLocate_ = 0;
  DWORD nonDrop_ = 1;
};

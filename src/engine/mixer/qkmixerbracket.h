// The update bracket of the mixer: wrapped around every change of busses, ports, routing,
// formats and devices. The outermost open records what runs and stops it; the outermost close
// reconnects, reopens and restarts it, in a fixed order; a second, outer bracket (Suspend,
// Resume) holds the engine stopped across several changes.
//
// Who may close what: control threads open and close the bracket in pairs (one shared depth).
// A device's rebuild request (OpenForDevice) and its format change (CloseForDevice) hold one
// separate device hold: a device's close never closes a level a control thread opened, a second
// request while the hold is open adds nothing, and a request that never gets its close is closed
// with the control threads' next outermost close, so that the devices do not stay closed.
#pragma once

#include <atomic>

#include "engine/mixer/qkdevcontract.h"

// Bits of the mixer's state words the bracket reads and writes.
#define QKRUN_PROCESSING 0x2u         // run bit 1
#define QKRUN_AUDIO_OPEN 0x8u         // run bit 3
#define QKRUN_MIDI_OPEN 0x20u         // run bit 5
#define QKRUN_WAS_PROCESSING 0x100u   // run bit 8
#define QKRUN_WAS_PLAYING 0x200u      // run bit 9
#define QKRUN_WAS_RECORDING 0x400u    // run bit 10
#define QKRUN_RECONNECT 0x800u        // run bit 11
#define QKRUN_RECONNECT_MIDI 0x1000u  // run bit 12
#define QKRUN_REOPEN_AUDIO 0x2000u    // run bit 13
#define QKRUN_REOPEN_MIDI 0x4000u     // run bit 14
#define QKRUN_RESTART_MONITOR 0x20000u  // run bit 17
#define QKMODE_CONNECTED 0x1u         // mode bit 0
#define QKMODE_CUED 0x4u              // mode bit 2
#define QKMODE_PLAYING 0x8u           // mode bit 3
#define QKMODE_MONITORING 0x10u       // mode bit 4
#define QKMODE_RECORD_CONNECTED 0x800u  // mode bit 11
#define QKMODE_RECORDING 0x2000u      // mode bit 13
#define QKHOST_RENDER_HOST 0x1u       // host bit 0
#define QKMIDI_PLAYBACK_ATTACHED 0x1u // MIDI state bit 0

// The mixer's four state words. Tests of single bits read them without the lock, so each is an
// atomic word; changes of several bits are done by their owners under the mixer lock.
struct tQKMIXERSTATE {
  std::atomic<DWORD> run{0};
  std::atomic<DWORD> mode{0};
  std::atomic<DWORD> host{0};
  std::atomic<DWORD> midi{0};
};

// What the bracket calls back into: the mixer's device, port and transport steps.
class IQKUpdateTarget {
 public:
  // The clock hardware bus's position (100 ns); false without a clock bus.
  virtual bool GetClockPosition(LONGLONG* position) = 0;
  virtual HRESULT SetProcessingEnabled(DWORD on) = 0;
  virtual IDriverModelDevice* DriverModelDevice() = 0;  // not counted; null without one
  virtual HRESULT StopMIDIPorts() = 0;
  virtual HRESULT StopRunning() = 0;
  virtual void NotifyHostStopped() = 0;  // host message 10 (only when a host callback is set)
  virtual HRESULT StopMonitor() = 0;
  virtual HRESULT StartMonitor() = 0;
  virtual HRESULT CloseMIDIDevices() = 0;
  virtual HRESULT CloseAudioDevices() = 0;
  virtual HRESULT OpenAudioDevices() = 0;
  virtual HRESULT OpenMIDIDevices() = 0;
  virtual HRESULT DisconnectDevices() = 0;
  virtual HRESULT ConnectDevices() = 0;
  virtual HRESULT DisconnectMIDIPorts() = 0;
  virtual HRESULT ConnectMIDIPorts() = 0;
  virtual HRESULT ReapplyPlayLength() = 0;
  virtual HRESULT CueDevices(LONGLONG position) = 0;
  virtual HRESULT StartRunning(LONGLONG position) = 0;
  virtual bool HasDeviceObject() = 0;
  virtual HRESULT RebuildDevices() = 0;

 protected:
  ~IQKUpdateTarget() = default;
};

class CQKUpdateBracket {
 public:
  CQKUpdateBracket(tQKMIXERSTATE& state, IQKUpdateTarget& target);
  ~CQKUpdateBracket();
  CQKUpdateBracket(const CQKUpdateBracket&) = delete;
  CQKUpdateBracket& operator=(const CQKUpdateBracket&) = delete;

  // Control threads: 0 always / S_FALSE without an open level, 0 for an inner level, S_OK or the
  // first failure of the deferred work at the outermost level.
  HRESULT BeginUpdate();
  HRESULT EndUpdate();
  // The outer bracket: Suspend always 0; Resume S_FALSE without a suspension.
  HRESULT Suspend();
  HRESULT Resume();

  // A device's rebuild request and format change.
  HRESULT OpenForDevice();
  HRESULT CloseForDevice();

  bool IsSuspended() const { return m_suspendDepth.load() != 0; }
  bool IsApplying() const { return m_applying.load() != 0; }
  bool IsOpen() const;
  DWORD Depth() const;
  LONGLONG Snapshot() const { return m_snapshot.load(); }
  // A device-class event asked for a rebuild while the devices were closed: the next outermost
  // close rebuilds them.
  void SetRebuildPending() { m_rebuildPending.store(1); }
  bool IsRebuildPending() const { return m_rebuildPending.load() != 0; }
  void ClearRebuildPending() { m_rebuildPending.store(0); }

 private:
  // Both run with m_guard not held; the open/close decision is made under it.
  void OpenOutermost();
  HRESULT CloseOutermost();
  void StopTransport();
  bool HasDriverModelRequests();

  tQKMIXERSTATE& m_state;
  IQKUpdateTarget& m_target;
  CRITICAL_SECTION m_guard;  // the depth counters and the device hold
  DWORD m_depth = 0;
  bool m_deviceHold = false;
  std::atomic<DWORD> m_suspendDepth{0};
  std::atomic<LONG> m_applying{0};
  std::atomic<LONG> m_rebuildPending{0};
  std::atomic<LONGLONG> m_snapshot{0};  // 100 ns, taken by the outermost open
};

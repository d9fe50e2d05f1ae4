// Inside the wave devices: the table's devices with their run-time state, the open handles
// (streams) with their header queues, and the drivers that move a stream's data.
//
// A stream holds what every device shares: the format, the queue of headers, the running state,
// the position and the client's callback. Its driver decides when data moves: the virtual driver
// (mm_virtual.cpp) takes or fills one quantum at a time on the engine thread; a driver over a real
// audio system would do the same from its own thread. Drivers move data only through the stream's
// *Locked calls, with the stream's lock held.
//
// Locks, in order: the table lock (WaveTableMutex), then a stream's lock, then the engine's. A
// driver's service takes the stream lock; nothing waits for a service (Stop) while holding it.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mm/mm_config.h"
#include "platform/sync/winobj.h"
#include "platform/sync/wintime.h"

namespace qkplat QKPLAT_EXPORT {

// A device of the table.
struct WaveDevice {
  WaveDeviceConfig config;
  UINT id = 0;  // among the outputs or the inputs
  // Guarded by the table lock.
  std::vector<WaveStream*> open;  // by slot (a shared device's second open has slot 1); null: free
  UINT failLeft = 0;
  MMRESULT failCode = MMSYSERR_ERROR;
  std::atomic<DWORD> opens{0}, underruns{0}, overruns{0};

  // The order of the device's work among equal deadlines of the engine.
  uint32_t EngineOrder() const { return (config.input ? 0x10000u : 0u) + id; }
  // "wave-out 0 (Name)".
  std::string Label() const;
  std::string label;  // Label(), made when the device is installed (notes of a period allocate nothing)
};

class WaveDriver {
 public:
  virtual ~WaveDriver() = default;
  // The handle is open (called without the stream lock, before the open message). False when the
  // driver cannot run (the open then fails).
  virtual bool Start() = 0;
  // The stream changed: a header was queued, the device paused, restarted, started, stopped or
  // reset (called with the stream lock held).
  virtual void ChangedLocked() = 0;
  // The stream's position in bytes (as `position` counts it) at `clockTime` of the process clock,
  // for a driver that runs on that clock, whose position is a function of it; false for one with
  // a clock of its own (called with the stream lock held).
  virtual bool PositionAtLocked(ULONGLONG clockTime, uint64_t* bytes) {
    (void)clockTime;
    (void)bytes;
    return false;
  }
  // Brings the stream up to the present before a client looks at it or changes it, for a driver
  // that does its work later than when it is due (called with the stream lock held).
  virtual void CatchUpLocked() {}
  // True for a driver that a client's wait on its event may pace (see WaitPacer): the driver
  // then sets the event lazily, when a waiter or a client call has it catch up, and at the latest
  // by a backstop of its own. Asked once, when the handle opens.
  virtual bool Paced() const { return false; }
  // For such a driver: catches up, leaves the signals up to the returned clock time to the waiter
  // (kNoClockDeadline: none foreseen) and sets its backstop (called with the stream lock held).
  virtual ULONGLONG PaceLocked() { return kNoClockDeadline; }
  // The handle closes: when this returns no work of the driver runs any more (called without the
  // stream lock).
  virtual void Stop() = 0;
};

// A first-in first-out queue in one block that grows when full and never gives memory back, so
// that a stream that keeps a steady number of headers queued allocates nothing per header.
template <class T>
class WaveRing {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  T& front() { return slots_[head_]; }
  const T& operator[](size_t i) const { return slots_[(head_ + i) % slots_.size()]; }  // i-th from the front
  void push_back(const T& v) {
    if (count_ == slots_.size()) {
      std::vector<T> grown(slots_.empty() ? 8 : 2 * slots_.size());
      for (size_t i = 0; i < count_; ++i) grown[i] = slots_[(head_ + i) % slots_.size()];
      slots_.swap(grown);
      head_ = 0;
    }
    slots_[(head_ + count_) % slots_.size()] = v;
    ++count_;
  }
  void pop_front() {
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

 private:
  std::vector<T> slots_;
  size_t head_ = 0, count_ = 0;
};

// A stream with CALLBACK_EVENT whose driver is paced is the pacer of its client's event.
struct WaveStream final : WaitPacer {
  struct Entry {
    WAVEHDR* header;
    char* data;    // as queued: later changes of the header do not move the device
    DWORD length;  // bytes to play, or room to record
    DWORD filled;  // input: bytes recorded into it
  };

  uint64_t cookie = 0;  // the handle's value
  bool input = false;
  std::shared_ptr<WaveDevice> device;
  SampleFormat format;
  DWORD align = 0;
  UINT slot = 0;
  DWORD callbackKind = CALLBACK_NULL;
  DWORD_PTR callback = 0;
  DWORD_PTR instance = 0;
  HANDLE event = nullptr;  // our own duplicate of the client's event

  std::mutex mu;
  // Guarded by mu.
  bool closed = false;
  bool running = false;  // output: not paused; input: started
  WaveRing<Entry> queue;
  DWORD headDone = 0;     // output: bytes of the head header already played
  uint64_t position = 0;  // bytes played or recorded since open or reset
  uint64_t resets = 0;    // output: waveOutReset calls
  std::unique_ptr<WaveDriver> driver;

  HANDLE Handle() const { return reinterpret_cast<HANDLE>(uintptr_t(cookie)); }
  // The owner of the stream's calls and of its callback lane (cookies are never reused).
  const void* Owner() const { return reinterpret_cast<const void*>(uintptr_t(cookie)); }
  // Sends a message to the client (event, callback lane, or nothing).
  void Notify(UINT msg, WAVEHDR* header);

  // Output: takes up to `bytes` from the queue, handing each piece to `to`; a header whose last
  // byte is taken is done. Returns the bytes taken (fewer when the queue runs dry).
  size_t TakeLocked(size_t bytes, const std::function<void(const void*, size_t)>& to);
  // Input: stores up to `bytes` into the queued headers; a full header is done. Returns the bytes
  // stored (fewer when no header is left).
  size_t PutLocked(const void* data, size_t bytes);
  // Marks the head header done (with what it holds) and takes it off the queue.
  void CompleteHeadLocked();

  ULONGLONG Pace() override;
};

// Counts and logs an underrun or overrun of a stream's device.
void NoteUnderrun(WaveStream& s);
void NoteOverrun(WaveStream& s, uint64_t lostBytes);

}  // namespace qkplat

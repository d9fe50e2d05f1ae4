// Inside the MIDI devices: the byte parser shared by inputs and the drivers that read bytes, the
// table's devices, the open handles (ports) and their drivers, and the stream scheduler.
//
// A port is one open handle. An output hands every message to its driver and to the inputs looped
// back from its device, at the present clock time; a stream output schedules its events on the
// engine thread. An input parses the bytes that reach it (from a loopback output or its driver)
// into short messages and system-exclusive data for its client.
//
// Locks, in order: the MIDI table lock, an output port's lock, the wire lock of an output device
// (its list of loopback inputs), an input port's lock, the engine's. Drivers are called with their
// port's lock held (but Stop); an input driver of its own thread or engine job delivers through
// MidiInPort::Receive.
#pragma once

#include <atomic>
#include <bitset>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mm/mm_config.h"

namespace qkplat QKPLAT_EXPORT {

// ---- MIDI bytes ---------------------------------------------------------------------------------
// Bytes of the message that a status byte begins (status included): 1 to 3; 0 for 0xF0, 0xF7 and
// the undefined statuses 0xF4, 0xF5, 0xF9, 0xFD.
int MidiMessageLength(uint8_t status);

// Splits a byte stream into messages, with running status (channel messages), real-time bytes
// anywhere (also inside system-exclusive data), and system-exclusive data between 0xF0 and 0xF7.
class MidiParser {
 public:
  class Sink {
   public:
    // A complete short message, packed (status lowest), of `length` bytes.
    virtual void ShortMessage(DWORD packed, int length) = 0;
    // Bytes that begin no valid message (a data byte without status, an undefined status, a lone
    // 0xF7, a message cut short by another status), packed.
    virtual void BadMessage(DWORD packed) = 0;
    // A byte of system-exclusive data (0xF0 first, 0xF7 last).
    virtual void SysexByte(uint8_t byte) = 0;
    // The system-exclusive message ended: with its 0xF7, or cut short by another status.
    virtual void SysexEnd(bool complete) = 0;

   protected:
    ~Sink() = default;
  };

  void Feed(const uint8_t* data, size_t n, Sink& sink);
  // Forgets the running status and a partial message (a system-exclusive message in progress
  // ends without a SysexEnd).
  void Reset();

 private:
  uint8_t status_ = 0;  // of the message being collected, 0 when none
  bool channel_ = false;
  uint8_t data_[2] = {};
  int have_ = 0, need_ = 0;
  bool sysex_ = false;
};

// Flags of a header, read and changed atomically where the header is aligned (MIDIHDR is packed).
DWORD MidiHeaderFlags(const MIDIHDR* h);
void SetMidiHeaderFlags(MIDIHDR* h, DWORD set, DWORD clear);

// ---- devices and drivers ------------------------------------------------------------------------
class MidiInPort;

struct MidiDevice {
  MidiDeviceConfig config;
  UINT id = 0;  // among the outputs or the inputs
  // Guarded by the MIDI table lock.
  bool isOpen = false;
  UINT failLeft = 0;
  MMRESULT failCode = MMSYSERR_ERROR;
  std::atomic<DWORD> opens{0};
  // An output's loopback inputs that are open (guarded by wireMu).
  std::mutex wireMu;
  std::vector<MidiInPort*> listeners;
  // An input's loopback output.
  std::shared_ptr<MidiDevice> source;

  uint32_t EngineOrder() const { return 0x20000u + (config.input ? 0x10000u : 0u) + id; }
  std::string Label() const;  // "MIDI out 0 (Name)"
};

class MidiOutDriver {
 public:
  virtual ~MidiOutDriver() = default;
  // The bytes of one or more messages, sent at `time` (the port's lock is held).
  virtual void SendLocked(ULONGLONG time, const uint8_t* data, size_t n) = 0;
  // The handle closes (without the lock); no work of the driver after this.
  virtual void Stop() {}
};

class MidiInDriver {
 public:
  virtual ~MidiInDriver() = default;
  // The handle is open (without the lock). False when the driver cannot run.
  virtual bool Start() { return true; }
  // midiInStart on a stopped input, midiInReset (the port's lock is held).
  virtual void StartedLocked() {}
  virtual void ResetLocked() {}
  // The handle closes (without the lock); no work of the driver after this.
  virtual void Stop() {}
};

// An open handle.
class MidiPort {
 public:
  virtual ~MidiPort() = default;

  uint64_t cookie = 0;
  bool input = false;
  std::shared_ptr<MidiDevice> device;
  DWORD callbackKind = CALLBACK_NULL;
  DWORD_PTR callback = 0, instance = 0;
  HANDLE event = nullptr;  // our own duplicate of the client's event
  ULONGLONG openTime = 0;

  std::mutex mu;
  bool closed = false;  // guarded by mu

  HANDLE Handle() const { return reinterpret_cast<HANDLE>(uintptr_t(cookie)); }
  const void* Owner() const { return reinterpret_cast<const void*>(uintptr_t(cookie)); }
  // Sends a message to the client (event, callback lane, or nothing).
  void Notify(UINT msg, DWORD_PTR p1, DWORD_PTR p2);
};

class MidiStream;

class MidiOutPort final : public MidiPort {
 public:
  MidiOutPort();
  ~MidiOutPort() override;

  std::unique_ptr<MidiOutDriver> driver;
  std::unique_ptr<MidiStream> stream;  // a stream's handle

  // Guarded by mu.
  uint8_t runningStatus = 0;
  std::bitset<16 * 128> notesOn;

  // Sends a packed short message (a data byte lowest repeats the running status).
  void SendShortLocked(DWORD packed);
  // Sends raw bytes (a long message).
  void SendLongLocked(const uint8_t* data, size_t n);
  // A note-off for every note that sounds.
  void NotesOffLocked();

 private:
  // To the driver and the loopback inputs, at the present time.
  void DeliverLocked(const uint8_t* data, size_t n);
};

class MidiInPort final : public MidiPort, private MidiParser::Sink {
 public:
  struct Entry {
    MIDIHDR* header;
    char* data;     // as queued
    DWORD length;   // as queued
    DWORD filled;   // bytes recorded into it
    DWORD stampMs;  // of its first byte
  };

  std::unique_ptr<MidiInDriver> driver;
  bool ioStatus = false;
  // Short messages queued for the callback and not yet given to it (MIM_MOREDATA).
  std::shared_ptr<std::atomic<int>> pending = std::make_shared<std::atomic<int>>(0);

  // Guarded by mu.
  bool started = false;
  ULONGLONG startTime = 0;
  std::deque<Entry> queue;

  // Bytes that reach the input at `time` (lost unless it is started).
  void Receive(ULONGLONG time, const uint8_t* data, size_t n);
  void ReceiveLocked(ULONGLONG time, const uint8_t* data, size_t n);
  // Returns the head header done (MIM_LONGDATA or MIM_LONGERROR).
  void ReturnHeadLocked(UINT msg);
  // Stops, as midiInStop; midiInReset also returns every header.
  void StopLocked(bool reset);

 private:
  void ShortMessage(DWORD packed, int length) override;
  void BadMessage(DWORD packed) override;
  void SysexByte(uint8_t byte) override;
  void SysexEnd(bool complete) override;
  DWORD StampMs() const;

  MidiParser parser_;
  ULONGLONG now_ = 0;  // time of the bytes being parsed
  bool lostSysex_ = false;
};

// ---- streams ------------------------------------------------------------------------------------
// The scheduler of a stream handle (mm_midistream.cpp). Everything is called with the port's lock
// held but Start and Stop.
class MidiStream {
 public:
  explicit MidiStream(MidiOutPort& port);
  ~MidiStream();
  bool Start();  // adds the engine job (without the lock)
  void Stop();   // removes it (without the lock)

  MMRESULT OutLocked(MIDIHDR* h);
  MMRESULT PropertyLocked(LPBYTE data, DWORD property);
  MMRESULT PositionLocked(MMTIME* t);
  void PauseLocked();
  void RestartLocked();
  // Returns every buffer done and sets the position back to 0 (paused).
  void StopLocked();
  bool BusyLocked() const { return !queue_.empty(); }

 private:
  struct Event {
    DWORD delta;
    DWORD event;
    DWORD offset;  // of the event in its buffer
    uint32_t data = 0, length = 0;  // long events: their bytes in the buffer's copy
  };
  struct Buffer {
    MIDIHDR* header;
    std::vector<uint8_t> bytes;
    std::vector<Event> events;
    size_t next = 0;
  };

  static ULONGLONG Service(void* context, ULONGLONG due);
  ULONGLONG ServiceLocked(ULONGLONG due);
  ULONGLONG StreamTime(ULONGLONG now) const;    // 100-ns units played so far
  ULONGLONG TimeOfTick(uint64_t tick) const;    // stream time of an absolute tick (rounded up)
  uint64_t TickAt(ULONGLONG streamTime) const;  // the tick reached (rounded down)
  void Anchor(uint64_t tick, ULONGLONG streamTime);
  void ArmLocked();
  void Complete(Buffer& b);

  MidiOutPort& port_;
  UINT64 job_ = 0;
  std::deque<Buffer> queue_;
  DWORD timeDiv_ = 96;
  DWORD tempo_ = 500000;
  bool running_ = false;
  ULONGLONG runBase_ = 0;   // stream time when it last paused
  ULONGLONG runSince_ = 0;  // clock time when it last restarted
  uint64_t lastTick_ = 0;   // tick of the last event played
  uint64_t anchorTick_ = 0;
  ULONGLONG anchorTime_ = 0;  // stream time of anchorTick_ (after the last change of tempo)
};

}  // namespace qkplat

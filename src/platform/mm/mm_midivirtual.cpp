// Virtual MIDI backends: null, loopback:N, log:<path> (a standard MIDI file of what an output
// sent) and smf:<path> (a standard MIDI file played into an input at its times).
#include "platform/core/qkplat_internal.h"
#include "platform/mm/mm_midi.h"
#include "platform/mm/mm_smf.h"
#include "platform/mm/winmm_engine.h"
#include "platform/sync/winobj_internal.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

constexpr size_t kSysexChunk = 1u << 20;  // a longer system-exclusive message is logged in pieces

// Accepts output and drops it.
class NullOut final : public MidiOutDriver {
 public:
  void SendLocked(ULONGLONG, const uint8_t*, size_t) override {}
};

class NullIn final : public MidiInDriver {};

// Records what an output sends; one tick per millisecond since the open.
class LogOut final : public MidiOutDriver, private MidiParser::Sink {
 public:
  explicit LogOut(MidiOutPort& port) : port_(port) {}
  bool Open(const std::string& path, std::string* error) { return writer_.Create(path, error); }

  // The parser calls the Sink methods below from within Feed, so tick_ must be set first: they
  // stamp what they write with it.
  void SendLocked(ULONGLONG time, const uint8_t* data, size_t n) override {
    tick_ = Tick(time);
    parser_.Feed(data, n, *this);
  }
  // Takes the port's lock itself, so the caller must not hold it. An unfinished system-exclusive
  // message is written out before the file is closed at the present tick.
  void Stop() override {
    std::lock_guard<std::mutex> lock(port_.mu);
    if (!sysex_.empty()) SysexEnd(false);
    writer_.Close(Tick(ClockNow()));
  }

 private:
  // A time before the open gives tick 0 instead of wrapping. 25,000 units after the open give tick
  // 2.
  uint64_t Tick(ULONGLONG time) const { return (time - std::min(time, port_.openTime)) / kClockPerMs; }

  // The status is in the lowest byte: 0x00403C90 becomes 90 3C 40. Statuses from 0xF0 up are
  // written as escapes, since a MIDI file has no direct form for them.
  void ShortMessage(DWORD packed, int length) override {
    uint8_t b[3] = {uint8_t(packed), uint8_t(packed >> 8), uint8_t(packed >> 16)};
    writer_.Write(tick_, b, size_t(length), b[0] >= 0xF0);
  }
  void BadMessage(DWORD packed) override {
    uint8_t b[4] = {uint8_t(packed), uint8_t(packed >> 8), uint8_t(packed >> 16), uint8_t(packed >> 24)};
    // The packed value carries no length, so bytes are taken up to the first zero, but at least
    // one: 0x00003C40 gives 40 3C.
    size_t n = 1;
    while (n < 4 && b[n]) ++n;
    writer_.Write(tick_, b, n, true);
  }
  void SysexByte(uint8_t byte) override {
    sysex_.push_back(byte);
    if (sysex_.size() >= kSysexChunk) Flush();
  }
  void SysexEnd(bool) override { Flush(); }
  void Flush() {
    // Only the first piece of a message begins with 0xF0; later pieces are written as 0xF7 events,
    // which continue it. A piece gets the tick of the send that completed it, not of the send that
    // began it.
    if (!sysex_.empty()) writer_.Write(tick_, sysex_.data(), sysex_.size(), sysex_[0] != 0xF0);
    sysex_.clear();
  }

  MidiOutPort& port_;
  SmfLogWriter writer_;
  MidiParser parser_;
  uint64_t tick_ = 0;
  std::vector<uint8_t> sysex_;
};

// Plays a standard MIDI file into an input, from the first start after open or reset.
class SmfSource final : public MidiInDriver {
 public:
  SmfSource(MidiInPort& port, SmfSequence seq) : port_(port), seq_(std::move(seq)) {}

  bool Start() override {
    job_ = EngineAddJob(&SmfSource::Service, this, port_.device->EngineOrder(), kNoClockDeadline);
    return job_ != 0;
  }
  void StartedLocked() override {
    // A further start without a reset leaves the playback and its time origin alone.
    if (playing_ || next_) return;
    playing_ = true;
    t0_ = port_.startTime;
    EngineSetDeadline(job_, Due());
  }
  void ResetLocked() override {
    playing_ = false;
    next_ = 0;
    EngineSetDeadline(job_, kNoClockDeadline);
  }
  void Stop() override {
    if (job_) EngineRemoveJob(job_);
    job_ = 0;
  }

 private:
  // Microseconds become 100-ns units; past the last event there is no deadline.
  ULONGLONG Due() const { return next_ < seq_.events.size() ? t0_ + seq_.events[next_].timeUs * 10 : kNoClockDeadline; }

  static ULONGLONG Service(void* context, ULONGLONG due) {
    auto* s = static_cast<SmfSource*>(context);
    std::lock_guard<std::mutex> lock(s->port_.mu);
    if (s->port_.closed || !s->playing_) return kNoClockDeadline;
    // The index is tested first because Due returns kNoClockDeadline at the end, not an event
    // time.
    while (s->next_ < s->seq_.events.size() && s->Due() <= due) {
      const SmfSequence::Event& e = s->seq_.events[s->next_++];
      // Passes the event's scheduled time rather than the time of this call, so a late wake-up
      // does not shift its time stamp.
      s->port_.ReceiveLocked(s->t0_ + e.timeUs * 10, s->seq_.bytes.data() + e.offset, e.length);
    }
    return s->Due();
  }

  MidiInPort& port_;
  SmfSequence seq_;
  UINT64 job_ = 0;
  // Guarded by the port's lock.
  bool playing_ = false;
  size_t next_ = 0;
  ULONGLONG t0_ = 0;
};

bool NoArgument(MidiDeviceConfig&, const std::string& argument, const std::string&, std::string* error) {
  if (argument.empty()) return true;
  *error = "takes no argument";
  return false;
}

bool ConfigureLoopback(MidiDeviceConfig& d, const std::string& argument, const std::string&, std::string* error) {
  // At most four digits, so the stoi below can neither fail nor overflow; "0012" gives 12.
  if (argument.empty() || argument.size() > 4 || argument.find_first_not_of("0123456789") != std::string::npos) {
    *error = "needs the number of a [midiout.N] section (loopback:N)";
    return false;
  }
  d.loopFrom = std::stoi(argument);
  return true;
}

// Leaves the resulting path in d.argument, which MakeLog and MakeSmf read at open.
bool ConfigurePath(MidiDeviceConfig& d, const std::string& argument, const std::string& folder, std::string* error) {
  return ConfigFilePath(d.backend, argument, folder, &d.argument, error);
}

bool ConfigureSmf(MidiDeviceConfig& d, const std::string& argument, const std::string& folder, std::string* error) {
  if (!ConfigurePath(d, argument, folder, error)) return false;
  // Parsed only to report a bad file during configuration; the result is dropped and MakeSmf reads
  // the file again at open, which can still fail.
  SmfSequence seq;
  return ReadSmfFile(d.argument, &seq, error);
}

std::unique_ptr<MidiOutDriver> MakeNullOut(MidiOutPort&, std::string*) { return std::make_unique<NullOut>(); }
std::unique_ptr<MidiInDriver> MakeNullIn(MidiInPort&, std::string*) { return std::make_unique<NullIn>(); }

std::unique_ptr<MidiOutDriver> MakeLog(MidiOutPort& port, std::string* error) {
  auto log = std::make_unique<LogOut>(port);
  if (!log->Open(port.device->config.argument, error)) return nullptr;
  return log;
}

std::unique_ptr<MidiInDriver> MakeSmf(MidiInPort& port, std::string* error) {
  SmfSequence seq;
  if (!ReadSmfFile(port.device->config.argument, &seq, error)) return nullptr;
  return std::make_unique<SmfSource>(port, std::move(seq));
}

}  // namespace

void RegisterVirtualMidiBackends() {
  // Each entry holds the argument check, the output factory and the input factory. A null factory
  // stands for a direction the backend does not have: log has no input, loopback and smf have no
  // output.
  RegisterMidiBackend("null", {NoArgument, MakeNullOut, MakeNullIn});
  RegisterMidiBackend("loopback", {ConfigureLoopback, nullptr, MakeNullIn});
  RegisterMidiBackend("log", {ConfigurePath, MakeLog, nullptr});
  RegisterMidiBackend("smf", {ConfigureSmf, nullptr, MakeSmf});
}

}  // namespace qkplat

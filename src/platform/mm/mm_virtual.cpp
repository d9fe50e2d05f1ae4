// Virtual wave devices: the backends null, silence, sine and wav, clocked by the engine.
//
// A running stream steps every quantum after the moment it started (or restarted, or was fed
// again after running dry). At each step it takes the frames due by then, counted from that moment
// at the device's rate (with its skew), so that the frame counts are exact whatever the quantum:
// an output takes them from its queue into its sink, an input has its source make them and stores
// them into its queue. An input's engine job runs every step. An output's job runs only at the step
// that ends its head buffer (or finds the queue dry): the steps between them move nothing a client
// sees but the position, and a client that asks for it (or pauses, or resets) has the stream
// caught up to the last step first. So a device buffer costs one wake of the engine, not one a
// quantum, and what the sink receives and when each buffer is done are the same.
//
// An output whose client waits on its event is paced by that wait (see WaitPacer): the waiting
// thread itself waits on the clock until the step that ends the head buffer and catches the
// stream up, which sets the buffer done and the event on that thread, at that step. The engine's
// job then stays only as a backstop at the step that ends the last queued buffer (it takes what
// no client caught up, and finds the queue dry at the same step as without a waiter), so a
// device buffer wakes only the client's thread. Arming the stream anew (a write to a dry queue,
// a restart, a reset) ends the pacing until a wait takes it up again.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/files/winfile_internal.h"
#include "platform/mm/mm_wave.h"
#include "platform/mm/winmm_engine.h"
#include "platform/core/qkplat_internal.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

constexpr unsigned __int128 kTicksPerSecondPpm = 10000000ull * 1000000ull;  // clock ticks x 10^6
constexpr uint64_t kChunkFrames = 4096;  // an input's source makes at most this many at a time

// What a virtual stream plays into or records from.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void Consume(const void*, size_t) {}
  virtual void Pad(uint64_t) {}
  virtual void Produce(void* buffer, uint64_t frames) = 0;
  virtual void Close() {}
};

class Silence : public Endpoint {
 public:
  explicit Silence(const SampleFormat& f) : f_(f) {}
  void Produce(void* buffer, uint64_t frames) override { FillSilence(f_, buffer, frames); }

 protected:
  SampleFormat f_;
};

class Sine : public Silence {
 public:
  Sine(const SampleFormat& f, double hz) : Silence(f), hz_(hz) {}
  void Produce(void* buffer, uint64_t frames) override {
    FillSine(f_, buffer, frames, hz_, next_);
    next_ += frames;
  }

 private:
  double hz_;
  uint64_t next_ = 0;
};

class WavSource : public Silence {
 public:
  explicit WavSource(const SampleFormat& f) : Silence(f) {}
  bool Open(const std::string& path, std::string* error) {
    if (!reader_.Open(path, error)) return false;
    if (!reader_.Info().format.SameSamples(f_)) {
      *error = path + ": the file's format changed";
      return false;
    }
    return true;
  }
  void Produce(void* buffer, uint64_t frames) override {
    size_t bytes = size_t(frames * f_.BlockAlign());
    size_t got = reader_.Read(buffer, bytes);
    if (got < bytes) FillSilence(f_, static_cast<char*>(buffer) + got, (bytes - got) / f_.BlockAlign());
  }
  void Close() override { reader_.Close(); }

 private:
  WavReader reader_;
};

class WavSink : public Silence {
 public:
  explicit WavSink(const SampleFormat& f) : Silence(f) {}
  bool Open(const std::string& path, std::string* error) { return writer_.Create(path, f_, error); }
  void Consume(const void* data, size_t bytes) override { writer_.Write(data, bytes); }
  void Pad(uint64_t frames) override {
    char buf[4096];
    uint64_t per = std::max<uint64_t>(1, sizeof buf / f_.BlockAlign());
    if (f_.BlockAlign() > sizeof buf) return;
    while (frames) {
      uint64_t n = std::min(frames, per);
      FillSilence(f_, buf, n);
      if (!writer_.Write(buf, size_t(n * f_.BlockAlign()))) return;
      frames -= n;
    }
  }
  void Close() override { writer_.Close(); }

 private:
  WavWriter writer_;
};

class VirtualDriver final : public WaveDriver {
 public:
  VirtualDriver(WaveStream& s, std::unique_ptr<Endpoint> endpoint)
      : s_(s),
        endpoint_(std::move(endpoint)),
        quantum_(ULONGLONG(s.device->config.quantumMs) * kClockPerMs),
        perSecond_(uint64_t(s.format.rate) * uint64_t(1000000 + int64_t(s.device->config.skewPpm))) {}

  bool Start() override {
    job_ = EngineAddJob(&VirtualDriver::Service, this, s_.device->EngineOrder(), kNoClockDeadline);
    return job_ != 0;
  }

  void ChangedLocked() override {
    bool want = s_.running && (s_.input || !s_.queue.empty());
    if (want == armed_) return;
    ULONGLONG now = ClockNow();
    paced_ = false;
    if (want) {
      if (starved_ && s_.device->config.pad && now > starvedAt_) endpoint_->Pad(FramesIn(now - starvedAt_));
      t0_ = now;
      done_ = 0;
      armed_ = true;
      PlanLocked(now + quantum_);
    } else {
      armed_ = false;
      playing_ = false;
      PlanLocked(kNoClockDeadline);
    }
    starved_ = false;
  }

  // The position moves by the frames due since the run began, which the services take in steps
  // of a quantum: at an instant between two of them it is the frames due by that instant, as the
  // next service will count them. An output's position stops where its queue runs out.
  bool PositionAtLocked(ULONGLONG clockTime, uint64_t* bytes) override {
    const uint64_t align = s_.align;
    uint64_t frames = s_.position / align;
    if (armed_ && clockTime > t0_) {
      const uint64_t at = frames - done_ + FramesIn(clockTime - t0_);  // the run began at frames - done_
      uint64_t most = UINT64_MAX;
      if (!s_.input) {
        uint64_t queued = 0;
        for (size_t i = 0; i < s_.queue.size(); ++i) queued += s_.queue[i].length;
        most = frames + (queued - s_.headDone) / align;
      }
      frames = std::min(at, most);
    } else if (armed_) {
      frames -= done_;
    }
    *bytes = frames * align;
    return true;
  }

  // An output takes the steps that have come by now and are not taken yet.
  void CatchUpLocked() override {
    if (!armed_ || s_.input || s_.closed) return;
    const ULONGLONG now = ClockNow();
    if (now <= t0_) return;
    const ULONGLONG step = t0_ + (now - t0_) / quantum_ * quantum_;
    if (step <= t0_) return;
    // A step with no frames to take (a slow rate) still moves the next step past now.
    PlanLocked(ServiceLocked(step));
  }

  bool Paced() const override { return !s_.input; }

  ULONGLONG PaceLocked() override {
    if (!armed_ || s_.input || s_.closed) return kNoClockDeadline;
    paced_ = true;
    CatchUpLocked();
    PlanLocked(next_);  // the backstop moves with the queue's end
    return armed_ ? next_ : kNoClockDeadline;
  }

  void Stop() override {
    if (job_) EngineRemoveJob(job_);
    job_ = 0;
    endpoint_->Close();
  }

 private:
  static ULONGLONG Service(void* context, ULONGLONG due) {
    auto* d = static_cast<VirtualDriver*>(context);
    std::lock_guard<std::mutex> lock(d->s_.mu);
    d->next_ = d->ServiceLocked(due);
    d->jobAt_ = d->JobDeadlineLocked();
    return d->jobAt_;
  }

  // The engine job's deadline for the next step `next_`: that step, or with a pacing waiter the
  // backstop, the step that ends the last queued buffer.
  ULONGLONG JobDeadlineLocked() const {
    if (!paced_ || next_ == kNoClockDeadline || s_.queue.empty()) return next_;
    uint64_t queued = 0;
    for (size_t i = 0; i < s_.queue.size(); ++i) queued += s_.queue[i].length;
    const ULONGLONG ends = TicksFor(done_ + (queued - s_.headDone) / s_.align);
    const ULONGLONG step = t0_ + (ends + quantum_ - 1) / quantum_ * quantum_;
    return std::max(step, next_);
  }

  // Takes `next` as the next step and moves the engine job's deadline when it changes.
  void PlanLocked(ULONGLONG next) {
    next_ = next;
    const ULONGLONG at = JobDeadlineLocked();
    if (at == jobAt_) return;
    jobAt_ = at;
    EngineSetDeadline(job_, at);
  }

  // Frames of `ticks` of clock time at the device's rate.
  uint64_t FramesIn(ULONGLONG ticks) const {
    return uint64_t((unsigned __int128)ticks * perSecond_ / kTicksPerSecondPpm);
  }
  // Clock time by which `frames` have gone (rounded up).
  ULONGLONG TicksFor(uint64_t frames) const {
    return ULONGLONG(((unsigned __int128)frames * kTicksPerSecondPpm + perSecond_ - 1) / perSecond_);
  }

  ULONGLONG ServiceLocked(ULONGLONG due) {
    if (!armed_ || s_.closed) return kNoClockDeadline;
    if (due <= t0_) return t0_ + quantum_;  // armed anew while this deadline waited for the lock
    uint64_t target = FramesIn(due - t0_);
    // An output a client caught up beyond this step has nothing to take at it.
    if (target <= done_ && !s_.input) return NextOutputStep(due);
    uint64_t frames = target - done_;
    const DWORD align = s_.align;
    if (s_.input) {
      if (scratch_.empty()) scratch_.resize(size_t(kChunkFrames * align));
      while (frames) {
        uint64_t n = std::min(frames, kChunkFrames);
        endpoint_->Produce(scratch_.data(), n);
        size_t bytes = size_t(n * align);
        size_t stored = s_.PutLocked(scratch_.data(), bytes);
        s_.position += stored;
        if (stored) losing_ = false;
        if (stored < bytes && !losing_) {
          losing_ = true;
          NoteOverrun(s_, bytes - stored);
        }
        frames -= n;
      }
      done_ = target;
      return due + quantum_;
    }
    size_t bytes = size_t(frames * align);
    size_t taken = s_.TakeLocked(bytes, [this](const void* p, size_t n) { endpoint_->Consume(p, n); });
    s_.position += taken;
    if (taken) playing_ = true;
    if (taken < bytes) {
      // The queue ran dry: the position stops here until the next write.
      starvedAt_ = t0_ + TicksFor(done_ + taken / align);
      starved_ = true;
      armed_ = false;
      if (playing_) NoteUnderrun(s_);
      playing_ = false;
      return kNoClockDeadline;
    }
    done_ = target;
    return NextOutputStep(due);
  }

  // An output's next step to wake for after `due`: the one that ends the head buffer (a whole
  // number of quanta from the start of the run), the next one when the queue is empty.
  ULONGLONG NextOutputStep(ULONGLONG due) const {
    ULONGLONG next = due + quantum_;
    if (s_.queue.empty()) return next;
    const uint64_t left = (uint64_t(s_.queue[0].length) - s_.headDone) / s_.align;
    const ULONGLONG ends = TicksFor(done_ + left);
    const ULONGLONG step = t0_ + (ends + quantum_ - 1) / quantum_ * quantum_;
    return step > next ? step : next;
  }

  WaveStream& s_;
  std::unique_ptr<Endpoint> endpoint_;
  const ULONGLONG quantum_;
  const uint64_t perSecond_;  // frames per second x 10^6, skew included
  UINT64 job_ = 0;
  // Guarded by the stream's lock.
  bool armed_ = false;
  bool paced_ = false;                     // output: a client's wait paces it
  ULONGLONG next_ = kNoClockDeadline;      // the next step the stream has work at
  ULONGLONG jobAt_ = kNoClockDeadline;     // the engine job's deadline as last set
  ULONGLONG t0_ = 0;      // when the present run began
  uint64_t done_ = 0;     // frames taken or made since t0_
  bool playing_ = false;  // output: took frames since it began: running dry is an underrun
  bool starved_ = false;  // output: ran dry at starvedAt_
  ULONGLONG starvedAt_ = 0;
  bool losing_ = false;  // input: frames found no header (one overrun is logged)
  std::vector<uint8_t> scratch_;
};

bool VirtualNoArgument(WaveDeviceConfig&, const std::string& argument, const std::string&, std::string* error) {
  if (argument.empty()) return true;
  *error = "takes no argument";
  return false;
}

std::unique_ptr<WaveDriver> MakeDriver(WaveStream& s, std::unique_ptr<Endpoint> endpoint) {
  return std::make_unique<VirtualDriver>(s, std::move(endpoint));
}

std::unique_ptr<WaveDriver> MakeSilent(WaveStream& s, std::string*) {
  return MakeDriver(s, std::make_unique<Silence>(s.format));
}

bool ConfigureSine(WaveDeviceConfig&, const std::string& argument, const std::string&, std::string* error) {
  char* end = nullptr;
  double hz = argument.empty() ? 0 : strtod(argument.c_str(), &end);
  if (!end || *end || !(hz > 0 && hz <= 1e6)) {
    *error = "needs a frequency in Hz (sine:440)";
    return false;
  }
  return true;
}

std::unique_ptr<WaveDriver> MakeSine(WaveStream& s, std::string*) {
  if (!s.input) return MakeSilent(s, nullptr);
  return MakeDriver(s, std::make_unique<Sine>(s.format, strtod(s.device->config.argument.c_str(), nullptr)));
}

bool ConfigureWav(WaveDeviceConfig& device, const std::string& argument, const std::string& folder,
                  std::string* error) {
  std::string native;
  if (!ConfigFilePath("wav", argument, folder, &native, error)) return false;
  device.argument = native;
  if (!device.input) return true;
  // A source dictates the device's format.
  WavReader reader;
  if (!reader.Open(native, error)) return false;
  const SampleFormat& f = reader.Info().format;
  device.rule.exact = true;
  device.rule.only = f;
  device.channels = f.channels;
  return true;
}

// The sink of a wav: output's open in `slot`: the file itself, then "name-2.ext", "name-3.ext" ...
std::string SinkPath(const std::string& path, UINT slot) {
  if (slot == 0) return path;
  size_t name = path.rfind('/');
  name = name == std::string::npos ? 0 : name + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < name) dot = path.size();
  return path.substr(0, dot) + "-" + std::to_string(slot + 1) + path.substr(dot);
}

std::unique_ptr<WaveDriver> MakeWav(WaveStream& s, std::string* error) {
  const std::string& path = s.device->config.argument;
  if (s.input) {
    auto source = std::make_unique<WavSource>(s.format);
    if (!source->Open(path, error)) return nullptr;
    return MakeDriver(s, std::move(source));
  }
  auto sink = std::make_unique<WavSink>(s.format);
  if (!sink->Open(SinkPath(path, s.slot), error)) return nullptr;
  return MakeDriver(s, std::move(sink));
}

}  // namespace

void RegisterVirtualBackends() {
  RegisterWaveBackend("null", {VirtualNoArgument, MakeSilent, nullptr});
  RegisterWaveBackend("silence", {VirtualNoArgument, MakeSilent, nullptr});
  RegisterWaveBackend("sine", {ConfigureSine, MakeSine, nullptr});
  RegisterWaveBackend("wav", {ConfigureWav, MakeWav, nullptr});
}

}  // namespace qkplat

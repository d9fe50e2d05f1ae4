// ALSA PCMs as wave devices ("alsa:<pcm name>").
//
// Each open handle opens its PCM and runs one thread. An output's thread waits for a period of room
// in the PCM, takes a period of frames from the queue (headers are done as their last byte is
// handed over) and writes it; when the queue runs dry (and the PCM is down to its last period, so
// that a client's next header still joins the last one seamlessly) it writes silence, which does
// not count in the position. An input's thread reads a period at a time into the queued headers.
//
// The position of an output is what the PCM has played: frames handed over less the PCM's delay,
// counting only frames that came from headers, and never going back. Some PCMs take frames as fast
// as they are given (the null device and plugins over it): a PCM that, in its first second, takes
// more than a period beyond what real time allows is paced by the monotonic clock instead, as a
// device of its rate would be. Pause uses the PCM's own pause where it has one; elsewhere it
// drops what the PCM holds (those frames are not played and not counted).
//
// The threads are the layer's own, counted for the clock: every wait of theirs (for the PCM, for
// the pacing clock, for work) is a wait outside the process, so that the automatic clock runs at
// real rate while an ALSA device is open.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "platform/core/qkplat_internal.h"
#include "platform/mm/mm_alsa.h"
#include "platform/mm/mm_wave.h"
#include "platform/sync/winobj_internal.h"
#include "platform/sync/wintime.h"

namespace qkplat QKPLAT_EXPORT {

void AddSeqDevices(const AlsaApi& a, MmConfig* c);  // mm_alsa_seq.cpp

namespace {

constexpr unsigned kPeriodUs = 20000, kBufferUs = 80000;
constexpr int kWaitMs = 20;  // longest wait of a thread before it looks at its stream again
constexpr uint64_t kNsPerSecond = 1000000000;

uint64_t MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * kNsPerSecond + uint64_t(t.tv_nsec);
}

void SleepNs(uint64_t ns) {
  timespec t{time_t(ns / kNsPerSecond), long(ns % kNsPerSecond)};
  nanosleep(&t, nullptr);
}

void Log(const std::string& text) { fprintf(stderr, "qkplatform: %s\n", text.c_str()); }

std::string Error(const AlsaApi& a, int code) { return a.snd_strerror(code); }

// Running time of a stream (pauses excluded) on the monotonic clock.
class Pacer {
 public:
  void Run(bool on) {
    uint64_t now = MonotonicNs();
    if (on && !running_) since_ = now;
    if (!on && running_) done_ += now - since_;
    running_ = on;
  }
  void Clear() {
    done_ = 0;
    since_ = MonotonicNs();
  }
  uint64_t Ns() const { return done_ + (running_ ? MonotonicNs() - since_ : 0); }
  uint64_t Frames(DWORD rate) const { return uint64_t((unsigned __int128)Ns() * rate / kNsPerSecond); }
  // Time until `frames` are due (0 when they are).
  uint64_t NsUntil(uint64_t frames, DWORD rate) const {
    uint64_t due = uint64_t(((unsigned __int128)frames * kNsPerSecond + rate - 1) / rate);
    uint64_t ns = Ns();
    return due > ns ? due - ns : 0;
  }

  bool paced = false;  // the PCM does not keep time itself

 private:
  bool running_ = false;
  uint64_t done_ = 0, since_ = 0;
};

struct PcmSetup {
  snd_pcm_uframes_t period = 0, buffer = 0;
  bool canPause = false;
};

// Opens a PCM for a format. `badFormat` tells a format the PCM refuses from other failures.
snd_pcm_t* OpenPcm(const AlsaApi& a, const std::string& name, bool input, const SampleFormat& f, PcmSetup* setup,
                   bool* badFormat, std::string* error) {
  *badFormat = false;
  snd_pcm_format_t format = AlsaFormat(f);
  if (format == SND_PCM_FORMAT_UNKNOWN) {
    *badFormat = true;
    *error = "no ALSA sample format for it";
    return nullptr;
  }
  snd_pcm_t* pcm = nullptr;
  int r = a.snd_pcm_open(&pcm, name.c_str(), input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                         SND_PCM_NONBLOCK);
  if (r < 0) {
    *error = "\"" + name + "\": " + Error(a, r);
    return nullptr;
  }
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_sw_params_t* sw = nullptr;
  std::string step;
  auto check = [&](int result, const char* what, bool formatStep = false) {
    if (result < 0 && step.empty()) {
      step = std::string(what) + ": " + Error(a, result);
      *badFormat = formatStep;
    }
    return result >= 0 && step.empty();
  };
  unsigned period = kPeriodUs, buffer = kBufferUs;
  int dir = 0;
  if (check(a.snd_pcm_hw_params_malloc(&hw), "memory") && check(a.snd_pcm_hw_params_any(pcm, hw), "parameters") &&
      check(a.snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), "interleaved access") &&
      check(a.snd_pcm_hw_params_set_format(pcm, hw, format), "sample format", true) &&
      check(a.snd_pcm_hw_params_set_channels(pcm, hw, f.channels), "channels", true) &&
      check(a.snd_pcm_hw_params_set_rate(pcm, hw, f.rate, 0), "rate", true) &&
      check(a.snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, &dir), "buffer time") &&
      check(a.snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, &dir), "period time") &&
      check(a.snd_pcm_hw_params(pcm, hw), "hardware parameters") &&
      check(a.snd_pcm_hw_params_get_period_size(hw, &setup->period, &dir), "period size") &&
      check(a.snd_pcm_hw_params_get_buffer_size(hw, &setup->buffer), "buffer size")) {
    setup->canPause = a.snd_pcm_hw_params_can_pause(hw) != 0;
    if (check(a.snd_pcm_sw_params_malloc(&sw), "memory") && check(a.snd_pcm_sw_params_current(pcm, sw), "software parameters") &&
        check(a.snd_pcm_sw_params_set_start_threshold(pcm, sw, input ? 1 : setup->period), "start threshold") &&
        check(a.snd_pcm_sw_params_set_avail_min(pcm, sw, setup->period), "minimum room") &&
        check(a.snd_pcm_sw_params(pcm, sw), "software parameters") && setup->period == 0)
      step = "no period";
  }
  if (hw) a.snd_pcm_hw_params_free(hw);
  if (sw) a.snd_pcm_sw_params_free(sw);
  if (!step.empty()) {
    a.snd_pcm_close(pcm);
    *error = "\"" + name + "\": " + step;
    return nullptr;
  }
  return pcm;
}

class AlsaDriver final : public WaveDriver {
 public:
  AlsaDriver(WaveStream& s, const AlsaApi& a, snd_pcm_t* pcm, const PcmSetup& setup)
      : s_(s), a_(a), pcm_(pcm), period_(setup.period), buffer_(setup.buffer), canPause_(setup.canPause),
        rate_(s.format.rate), align_(s.align) {}
  ~AlsaDriver() override {
    if (pcm_) a_.snd_pcm_close(pcm_);
  }

  bool Start() override {
    HANDLE thread = nullptr;
    started_ = StartLayerThread(&AlsaDriver::Main, this, &thread_, &thread);
    if (thread) {
      SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);  // it feeds the card: real-time where allowed
      CloseHandle(thread);
    }
    return started_;
  }

  void ChangedLocked() override { cv_.notify_all(); }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(s_.mu);
      stop_ = true;
    }
    cv_.notify_all();
    if (started_) pthread_join(thread_, nullptr);
    started_ = false;
    a_.snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

 private:
  struct Chunk {
    uint64_t start;      // first frame of it among those written
    uint64_t realBytes;  // bytes of headers at its start, the rest silence
  };

  static void Main(void* self) {
    auto* d = static_cast<AlsaDriver*>(self);
    d->s_.input ? d->RunInput() : d->RunOutput();
  }

  // Waits for a change of the stream (its lock held).
  void WaitForWork(std::unique_lock<std::mutex>& lock) {
    OutsideWaitScope outside;
    cv_.wait(lock);
  }

  // Waits for the PCM (or the pacing clock) at most kWaitMs.
  void WaitForPcm(uint64_t pacedNs) {
    OutsideWaitScope outside;
    if (pacer_.paced || failed_) {
      SleepNs(std::min<uint64_t>(pacedNs, kWaitMs * 1000000ull));
    } else {
      a_.snd_pcm_wait(pcm_, kWaitMs);
    }
  }

  // After an error of the PCM: recovers, or gives up (the stream then runs on the clock alone).
  void Recover(long code) {
    if (code == -EAGAIN) return;
    if (a_.snd_pcm_recover(pcm_, int(code), 1) >= 0) {
      if (s_.input) a_.snd_pcm_start(pcm_);
      return;
    }
    Log(s_.device->Label() + ": " + Error(a_, int(code)) + "; the device goes on without sound");
    failed_ = true;
  }

  // ---- output ----

  void RunOutput() {
    std::vector<uint8_t> chunk(size_t(period_) * align_);
    for (;;) {
      enum { kWrite, kReset, kPause, kResume, kDrain } act = kWrite;
      {
        std::unique_lock<std::mutex> lock(s_.mu);
        for (;;) {
          if (stop_) {
            act = kDrain;
          } else if (s_.resets != resets_) {
            resets_ = s_.resets;
            act = kReset;
          } else if (!s_.running) {
            if (active_ && !pcmPaused_) {
              act = kPause;
            } else {
              WaitForWork(lock);
              continue;
            }
          } else if (pcmPaused_) {
            act = kResume;
          } else if (!active_ && s_.queue.empty()) {
            WaitForWork(lock);
            continue;
          }
          break;
        }
      }
      switch (act) {
        case kDrain:
          Drain();
          return;
        case kReset:
          Restart(0);
          continue;
        case kPause:
          UpdatePosition();
          if (canPause_ && !failed_ && a_.snd_pcm_pause(pcm_, 1) >= 0) {
            pcmPaused_ = true;
            pacer_.Run(false);
          } else {
            Restart(published_);
          }
          continue;
        case kResume:
          pcmPaused_ = false;
          if (!failed_ && a_.snd_pcm_pause(pcm_, 0) < 0) {
            Restart(published_);
          } else {
            pacer_.Run(true);
          }
          continue;
        case kWrite:
          break;
      }
      if (active_) {
        UpdatePosition();
        uint64_t allowed = pacer_.Frames(rate_) + buffer_;
        if (pacer_.paced || failed_) {
          if (written_ + period_ > allowed) {
            WaitForPcm(pacer_.NsUntil(written_ + period_ - buffer_, rate_));
            continue;
          }
        } else {
          snd_pcm_sframes_t room = a_.snd_pcm_avail_update(pcm_);
          if (room < 0) {
            Recover(room);
            continue;
          }
          if (snd_pcm_uframes_t(room) < period_) {
            WaitForPcm(0);
            continue;
          }
        }
      }
      // A period from the queue, silence after it.
      const size_t bytes = chunk.size();
      size_t taken = 0, off = 0;
      {
        std::unique_lock<std::mutex> lock(s_.mu);
        if (stop_ || s_.resets != resets_ || !s_.running) continue;
        // Less than a period queued while the PCM still holds more than one: the client has time
        // to queue its next header, and silence now would be a gap inside its sound. The thread
        // waits for it until the PCM is down to its last period.
        if (playing_ && active_ && QueuedBytesLocked(bytes) < bytes && written_ > played_ + period_) {
          OutsideWaitScope outside;
          const uint64_t ns = uint64_t(written_ - played_ - period_) * kNsPerSecond / rate_;
          cv_.wait_for(lock, std::chrono::nanoseconds(std::min<uint64_t>(ns, kWaitMs * 1000000ull)));
          continue;
        }
        FillSilence(s_.format, chunk.data(), period_);
        taken = s_.TakeLocked(bytes, [&](const void* p, size_t n) {
          memcpy(chunk.data() + off, p, n);
          off += n;
        });
        if (taken) playing_ = true;
        if (taken < bytes && playing_) {
          NoteUnderrun(s_);
          playing_ = false;
        }
      }
      WritePeriod(chunk.data());
      chunks_.push_back({written_, taken});
      written_ += period_;
      if (!active_) {
        active_ = true;
        pacer_.Clear();
        pacer_.Run(true);
      }
      UpdatePosition();
    }
  }

  // The bytes the queue holds, counted up to `most` (the stream's lock held).
  size_t QueuedBytesLocked(size_t most) const {
    size_t n = 0;
    for (size_t i = 0; i < s_.queue.size() && n < most; ++i)
      n += s_.queue[i].length - (i == 0 ? std::min<DWORD>(s_.headDone, s_.queue[i].length) : 0);
    return n;
  }

  void WritePeriod(const uint8_t* data) {
    snd_pcm_uframes_t off = 0;
    while (off < period_ && !failed_) {
      snd_pcm_sframes_t r = a_.snd_pcm_writei(pcm_, data + off * align_, period_ - off);
      if (r == -EAGAIN) {
        if (stop_.load()) return;
        WaitForPcm(0);
      } else if (r < 0) {
        Recover(r);
      } else {
        off += snd_pcm_uframes_t(r);
      }
    }
  }

  // Starts the PCM afresh (what it holds is lost), its position counting on from `base` bytes.
  void Restart(uint64_t base) {
    if (!failed_) {
      a_.snd_pcm_drop(pcm_);
      a_.snd_pcm_prepare(pcm_);
    }
    active_ = pcmPaused_ = playing_ = false;
    written_ = played_ = realPlayed_ = 0;
    chunks_.clear();
    base_ = published_ = base;
    pacer_.Run(false);
    pacer_.Clear();
  }

  // Lets what the PCM holds play out (a client closes once its last header is done), within the
  // time of the buffer and some.
  void Drain() {
    if (!active_ || pcmPaused_) return;
    uint64_t end = MonotonicNs() + uint64_t(buffer_ + 2 * period_) * kNsPerSecond / rate_ + 200000000ull;
    uint64_t realEnd = 0;
    for (const Chunk& c : chunks_)
      if (c.realBytes) realEnd = c.start + (c.realBytes + align_ - 1) / align_;
    while (played_ < realEnd && MonotonicNs() < end && !failed_) {
      {
        OutsideWaitScope outside;
        SleepNs(5000000);
      }
      UpdatePosition();
    }
  }

  void UpdatePosition() {
    if (!active_) return;
    uint64_t played = written_;
    if (!failed_) {
      snd_pcm_sframes_t delay = 0;
      if (a_.snd_pcm_delay(pcm_, &delay) < 0) delay = 0;
      played -= std::min<uint64_t>(uint64_t(std::max<snd_pcm_sframes_t>(delay, 0)), written_);
    }
    uint64_t clock = pacer_.Frames(rate_);
    if (!pacer_.paced && !failed_ && pacer_.Ns() < kNsPerSecond && played > clock + period_) pacer_.paced = true;
    if (pacer_.paced || failed_) played = std::min(played, clock);
    played_ = std::max(played, played_);
    while (!chunks_.empty() && chunks_.front().start + period_ <= played_) {
      realPlayed_ += chunks_.front().realBytes;
      chunks_.pop_front();
    }
    uint64_t partial = 0;
    if (!chunks_.empty() && played_ > chunks_.front().start)
      partial = std::min<uint64_t>(chunks_.front().realBytes, (played_ - chunks_.front().start) * align_);
    published_ = base_ + realPlayed_ + partial;
    std::lock_guard<std::mutex> lock(s_.mu);
    if (s_.resets == resets_) s_.position = std::max(s_.position, published_);
  }

  // ---- input ----

  void RunInput() {
    std::vector<uint8_t> buf(size_t(period_) * align_);
    uint64_t read = 0;
    for (;;) {
      bool want;
      {
        std::unique_lock<std::mutex> lock(s_.mu);
        while (!stop_ && !s_.running && !active_) WaitForWork(lock);
        if (stop_) return;
        want = s_.running;
      }
      if (!want) {  // stopped or reset: what the PCM holds is not wanted
        if (!failed_) {
          a_.snd_pcm_drop(pcm_);
          a_.snd_pcm_prepare(pcm_);
        }
        active_ = false;
        pacer_.Run(false);
        continue;
      }
      if (!active_) {
        if (!failed_) {
          snd_pcm_state_t st = a_.snd_pcm_state(pcm_);
          if (st != SND_PCM_STATE_PREPARED) a_.snd_pcm_prepare(pcm_);
          int r = a_.snd_pcm_start(pcm_);
          if (r < 0) Recover(r);
        }
        active_ = true;
        read = 0;
        pacer_.Clear();
        pacer_.Run(true);
      }
      uint64_t clock = pacer_.Frames(rate_);
      if (pacer_.paced || failed_) {
        if (read + period_ > clock) {
          WaitForPcm(pacer_.NsUntil(read + period_, rate_));
          continue;
        }
      } else {
        snd_pcm_sframes_t avail = a_.snd_pcm_avail_update(pcm_);
        if (avail < 0) {
          Recover(avail);
          continue;
        }
        if (snd_pcm_uframes_t(avail) < period_) {
          WaitForPcm(0);
          continue;
        }
      }
      snd_pcm_sframes_t got = period_;
      if (failed_) {
        FillSilence(s_.format, buf.data(), period_);
      } else {
        got = a_.snd_pcm_readi(pcm_, buf.data(), period_);
        if (got < 0) {
          Recover(got);
          continue;
        }
      }
      read += uint64_t(got);
      if (!pacer_.paced && pacer_.Ns() < kNsPerSecond && read > clock + buffer_ + period_) pacer_.paced = true;
      std::lock_guard<std::mutex> lock(s_.mu);
      if (stop_ || !s_.running) continue;
      size_t bytes = size_t(got) * align_;
      size_t stored = s_.PutLocked(buf.data(), bytes);
      s_.position += stored;
      if (stored) losing_ = false;
      if (stored < bytes && !losing_) {
        losing_ = true;
        NoteOverrun(s_, bytes - stored);
      }
    }
  }

  WaveStream& s_;
  const AlsaApi& a_;
  snd_pcm_t* pcm_;
  const snd_pcm_uframes_t period_, buffer_;
  const bool canPause_;
  const DWORD rate_, align_;
  pthread_t thread_{};
  bool started_ = false;
  std::condition_variable cv_;  // with the stream's lock
  std::atomic<bool> stop_{false};
  // The thread's own.
  Pacer pacer_;
  bool failed_ = false;
  bool active_ = false;     // the PCM runs (or is paused)
  bool pcmPaused_ = false;  // by its own pause
  bool playing_ = false;    // output: had frames of headers since it last ran dry
  bool losing_ = false;     // input: frames found no header (one overrun is logged)
  uint64_t resets_ = 0;     // the stream's resets seen
  uint64_t written_ = 0, played_ = 0;  // frames since the PCM last started afresh
  std::deque<Chunk> chunks_;           // written, not all played
  uint64_t realPlayed_ = 0;            // bytes of headers in chunks played
  uint64_t base_ = 0, published_ = 0;  // the position when the PCM started afresh, and now
};

bool ConfigureAlsa(WaveDeviceConfig& d, const std::string& argument, const std::string&, std::string* error) {
  if (argument.empty()) {
    *error = "needs a PCM name (alsa:default)";
    return false;
  }
  if (!Alsa(error)) return false;
  d.argument = argument;
  return true;
}

// A format the device takes: one of the table, and (when its PCM can be opened now) one it accepts.
bool AlsaAccepts(const WaveDeviceConfig& d, const SampleFormat& f) {
  if (AlsaFormat(f) == SND_PCM_FORMAT_UNKNOWN) return false;
  const AlsaApi* a = Alsa();
  if (!a) return false;
  PcmSetup setup;
  bool badFormat = false;
  std::string error;
  snd_pcm_t* pcm = OpenPcm(*a, d.argument, d.input, f, &setup, &badFormat, &error);
  if (pcm) a->snd_pcm_close(pcm);
  return !badFormat;
}

std::unique_ptr<WaveDriver> MakeAlsa(WaveStream& s, std::string* error) {
  const AlsaApi* a = Alsa(error);
  if (!a) return nullptr;
  PcmSetup setup;
  bool badFormat = false;
  snd_pcm_t* pcm = OpenPcm(*a, s.device->config.argument, s.input, s.format, &setup, &badFormat, error);
  if (!pcm) return nullptr;
  return std::make_unique<AlsaDriver>(s, *a, pcm, setup);
}

// A wave device of the default table.
WaveDeviceConfig AlsaDevice(bool input, const std::string& name, const std::string& pcm, WORD channels, bool shared) {
  WaveDeviceConfig d;
  d.input = input;
  std::u16string n = Utf8ToUtf16(name);
  d.name = n.substr(0, MAXPNAMELEN - 1);
  d.backend = "alsa";
  d.argument = pcm;
  d.channels = channels;
  d.rule.maxChannels = channels;
  d.formats = StandardFormats(d.rule);
  d.exclusive = !shared;
  d.support = WAVECAPS_SAMPLEACCURATE;
  return d;
}

// Whether a PCM opens for a stream, and its most channels (at most 8).
bool ProbePcm(const AlsaApi& a, const std::string& name, bool input, WORD* channels) {
  snd_pcm_t* pcm = nullptr;
  if (a.snd_pcm_open(&pcm, name.c_str(), input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                     SND_PCM_NONBLOCK) < 0)
    return false;
  *channels = 2;
  snd_pcm_hw_params_t* hw = nullptr;
  unsigned most = 0;
  if (a.snd_pcm_hw_params_malloc(&hw) >= 0) {
    if (a.snd_pcm_hw_params_any(pcm, hw) >= 0 && a.snd_pcm_hw_params_get_channels_max(hw, &most) >= 0 && most)
      *channels = WORD(std::min(most, 8u));
    a.snd_pcm_hw_params_free(hw);
  }
  a.snd_pcm_close(pcm);
  return true;
}

}  // namespace

void RegisterAlsaBackends() {
  RegisterWaveBackend("alsa", {ConfigureAlsa, MakeAlsa, AlsaAccepts});
}

void AddAlsaDevices(MmConfig* c) {
  if (QkPlat_GetClockMode(nullptr) != QK_CLOCK_REAL) return;
  std::string why;
  const AlsaApi* a = Alsa(&why);
  if (!a) {
    Log("ALSA: " + why + "; only the virtual devices");
    return;
  }
  std::vector<WaveDeviceConfig> outs, ins;
  for (bool input : {false, true}) {
    WORD channels;
    if (ProbePcm(*a, "default", input, &channels))
      (input ? ins : outs).push_back(AlsaDevice(input, "ALSA Default", "default", channels, true));
  }
  // The PCM devices of the cards.
  snd_ctl_card_info_t* card = nullptr;
  snd_pcm_info_t* info = nullptr;
  if (a->snd_ctl_card_info_malloc(&card) >= 0 && a->snd_pcm_info_malloc(&info) >= 0) {
    for (int n = -1; a->snd_card_next(&n) >= 0 && n >= 0;) {
      snd_ctl_t* ctl = nullptr;
      if (a->snd_ctl_open(&ctl, ("hw:" + std::to_string(n)).c_str(), 0) < 0) continue;
      if (a->snd_ctl_card_info(ctl, card) >= 0) {
        std::string cardName = a->snd_ctl_card_info_get_name(card);
        std::string id = a->snd_ctl_card_info_get_id(card);
        for (int dev = -1; a->snd_ctl_pcm_next_device(ctl, &dev) >= 0 && dev >= 0;) {
          for (bool input : {false, true}) {
            a->snd_pcm_info_set_device(info, unsigned(dev));
            a->snd_pcm_info_set_subdevice(info, 0);
            a->snd_pcm_info_set_stream(info, input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK);
            if (a->snd_ctl_pcm_info(ctl, info) < 0) continue;
            std::string pcmName = a->snd_pcm_info_get_name(info);
            std::string name = pcmName.empty() || pcmName == cardName ? cardName : cardName + ": " + pcmName;
            std::string pcm = "plughw:CARD=" + id + ",DEV=" + std::to_string(dev);
            (input ? ins : outs).push_back(AlsaDevice(input, name, pcm, 2, false));
          }
        }
      }
      a->snd_ctl_close(ctl);
    }
  }
  if (card) a->snd_ctl_card_info_free(card);
  if (info) a->snd_pcm_info_free(info);
  if (outs.empty() && ins.empty()) Log("ALSA: no PCM opens (no sound card?); only the virtual devices");
  c->waveOut.insert(c->waveOut.begin(), outs.begin(), outs.end());
  c->waveIn.insert(c->waveIn.begin(), ins.begin(), ins.end());
  AddSeqDevices(*a, c);
}

}  // namespace qkplat

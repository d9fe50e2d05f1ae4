// The image operations' team of threads (qkrowteam.h).
#include "image/core/bitmap/qkrowteam.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#if defined(QK_HAVE_OPENMP)
#include <omp.h>
#endif

namespace qk::rowteam {

namespace {

constexpr int kMaxSize = 64;
// Pauses an idle member spins before it sleeps (some tens of microseconds): calls that follow one
// another closely find it awake, and a busy machine loses little to it.
constexpr int kIdleSpins = 4000;
// Pauses the calling thread spins for the members still in its call before it sleeps.
constexpr int kDoneSpins = 4000;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// One call's work: chunks of `chunk` items taken from `next`.
struct Job {
  ChunkFn fn;
  void* context;
  int64_t count, chunk;
  std::atomic<int64_t> next{0};
  void Work() {
    for (;;) {
      const int64_t first = next.fetch_add(chunk, std::memory_order_relaxed);
      if (first >= count) return;
      fn(context, first, std::min(count, first + chunk));
    }
  }
};

// True on the pool's threads and while a thread runs a call's chunks: a call made there runs on
// its thread alone.
thread_local bool tInTeam = false;

class Pool {
 public:
  ~Pool() {
    if (pid_ != 0 && pid_ != getpid()) {
      // A child of fork: the threads were its parent's; their records are left as they are.
      new (std::nothrow) std::vector<std::thread>(std::move(threads_));
      return;
    }
    std::lock_guard<std::mutex> lock(use_);
    stop_.store(true);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Runs the job on the calling thread and up to helpers of the pool's threads.
  bool TryRun(Job& job, int helpers) {
    std::unique_lock<std::mutex> lock(use_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (pid_ == 0) pid_ = getpid();
    if (pid_ != getpid()) return false;
    Grow(helpers);
    helpers = std::min(helpers, int(threads_.size()));
    if (helpers == 0) return false;
    job_ = &job;
    // Open: members may join, at most `helpers` of them.
    state_.store(kOpen | (int64_t(helpers) << kCapShift), std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    tInTeam = true;
    job.Work();
    tInTeam = false;
    // Closed: members that come now find nothing to join; wait for those in the job.
    int64_t s = state_.fetch_and(~kOpen, std::memory_order_acq_rel) & ~kOpen;
    for (int spin = 0; (s & kActiveMask) != 0; ++spin) {
      if (spin < kDoneSpins) {
        Pause();
        s = state_.load(std::memory_order_acquire);
      } else {
        state_.wait(s, std::memory_order_acquire);
        s = state_.load(std::memory_order_acquire);
      }
    }
    job_ = nullptr;
    return true;
  }

 private:
  // State bits: open, the number of members that may still join, the number in the job.
  static constexpr int64_t kOpen = int64_t(1) << 40;
  static constexpr int kCapShift = 20;
  static constexpr int64_t kCapUnit = int64_t(1) << kCapShift;
  static constexpr int64_t kActiveMask = kCapUnit - 1;
  static constexpr int64_t kCapMask = (kCapUnit - 1) << kCapShift;

  void Grow(int helpers) {
    while (int(threads_.size()) < std::min(helpers, kMaxSize - 1)) {
      try {
        threads_.emplace_back([this, seen = generation_.load()] { Member(seen); });
      } catch (...) {
        return;  // no more threads to be had: the call runs with those there are
      }
    }
  }

  // Joins the open job if it has room: true when this member is now in it.
  bool Join() {
    int64_t s = state_.load(std::memory_order_acquire);
    while ((s & kOpen) && (s & kCapMask)) {
      if (state_.compare_exchange_weak(s, s - kCapUnit + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  void Leave() {
    const int64_t s = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (!(s & kOpen) && (s & kActiveMask) == 0) state_.notify_all();
  }

  // A pool thread: `seen` is the generation before its first call.
  void Member(unsigned seen) {
    tInTeam = true;
    for (;;) {
      unsigned now = generation_.load(std::memory_order_acquire);
      for (int spin = 0; now == seen && spin < kIdleSpins; ++spin) {
        Pause();
        now = generation_.load(std::memory_order_acquire);
      }
      if (now == seen) {
        generation_.wait(seen, std::memory_order_acquire);
        continue;
      }
      seen = now;
      if (stop_.load()) return;
      if (!Join()) continue;
      // In the job: the job stays until this member leaves it.
      job_->Work();
      Leave();
    }
  }

  std::mutex use_;
  pid_t pid_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> generation_{0};
  std::atomic<int64_t> state_{0};
  std::atomic<bool> stop_{false};
  Job* job_ = nullptr;
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

}  // namespace

int Size() {
#if defined(QK_HAVE_OPENMP)
  const int n = omp_get_max_threads();
#else
  const int n = int(std::thread::hardware_concurrency());
#endif
  return std::clamp(n, 1, kMaxSize);
}

void Run(int64_t count, int64_t minChunk, bool team, ChunkFn fn, void* context) {
  if (count <= 0) return;
  const int size = team && !tInTeam ? Size() : 1;
  const int64_t chunk = std::max<int64_t>({1, minChunk, count / (8 * int64_t(size))});
  if (size > 1 && count > chunk) {
    Job job{fn, context, count, chunk};
    const int helpers = int(std::min<int64_t>(size - 1, (count + chunk - 1) / chunk - 1));
    if (ThePool().TryRun(job, helpers)) return;
  }
  const bool outer = tInTeam;
  tInTeam = true;
  fn(context, 0, count);
  tInTeam = outer;
}

}  // namespace qk::rowteam

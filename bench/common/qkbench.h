// What the benchmarks that run a peer library beside ours share: the frame sizes and thread
// counts of a comparison, the team size of our OpenMP regions, and a team of threads for the
// peers that run on their calling thread alone (and for our functions that do), so that both
// sides of a comparison use the same number of threads.
//
// A comparison registers two benchmarks with the same arguments, named <operation>_Ours and
// <operation>_Peer; scripts/bench-ratios pairs them and prints ours / peer.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// The OpenMP runtime the library links; absent (null) where it links none.
extern "C" void omp_set_num_threads(int) __attribute__((weak));

namespace qkbench {

// Arguments {threads, rows} of an image comparison: 1 and 8 threads at 1920 x 1080 and 3840 x 2160.
inline void ThreadsAndFrames(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "rows"});
  for (int rows : {1080, 2160})
    for (int threads : {1, 8}) b->Args({threads, rows});
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}
inline int Threads(const benchmark::State& state) { return int(state.range(0)); }
inline int Rows(const benchmark::State& state) { return int(state.range(1)); }
inline int Columns(const benchmark::State& state) { return int(state.range(1)) * 16 / 9; }

// The team size of the library's OpenMP regions started from this thread.
inline void SetOurThreads(int threads) {
  if (omp_set_num_threads) omp_set_num_threads(threads);
}

// Rows [first, last) of band i of n over `rows` rows, band edges on multiples of `align`.
struct Band {
  int first, last;
};
inline Band BandOf(int rows, int n, int i, int align = 2) {
  const auto edge = [&](int k) { return k == n ? rows : int(int64_t(rows) * k / n) / align * align; };
  return {edge(i), edge(i + 1)};
}

// A team of threads that runs one job on every member, the calling thread as member 0. Members
// wait for work spinning a while and then sleeping, as an OpenMP runtime's do.
class Team {
 public:
  explicit Team(int threads) : size_(std::max(threads, 1)) {
    for (int i = 1; i < size_; ++i) workers_.emplace_back([this, i] { Work(i); });
  }
  ~Team() {
    stop_.store(true);
    generation_.fetch_add(1);
    generation_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  int size() const { return size_; }

  // Runs job(i) for every member i in 0 .. size - 1 and returns when all are done.
  template <class F>
  void Run(F&& job) {
    if (size_ == 1) {
      job(0);
      return;
    }
    auto call = [](void* j, int i) { (*static_cast<F*>(j))(i); };
    job_ = &job;
    call_ = call;
    pending_.store(size_ - 1);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    job(0);
    while (pending_.load(std::memory_order_acquire) != 0) Pause();
  }

  // Runs job(first, last) on every member's band of `rows` rows.
  template <class F>
  void Bands(int rows, F&& job, int align = 2) {
    Run([&](int i) {
      const Band b = BandOf(rows, size_, i, align);
      if (b.first < b.last) job(b.first, b.last);
    });
  }

 private:
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }
  void Work(int i) {
    unsigned seen = 0;
    for (;;) {
      unsigned now = generation_.load(std::memory_order_acquire);
      for (int spin = 0; now == seen && spin < 20000; ++spin) {
        Pause();
        now = generation_.load(std::memory_order_acquire);
      }
      if (now == seen) {
        generation_.wait(seen, std::memory_order_acquire);
        continue;
      }
      seen = now;
      if (stop_.load()) return;
      call_(job_, i);
      pending_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

  const int size_;
  std::vector<std::thread> workers_;
  std::atomic<unsigned> generation_{0};
  std::atomic<int> pending_{0};
  std::atomic<bool> stop_{false};
  void* job_ = nullptr;
  void (*call_)(void*, int) = nullptr;
};

// The team of a benchmark's thread count, made once per count and kept.
inline Team& TeamOf(int threads) {
  static std::unique_ptr<Team> teams[65];
  threads = std::clamp(threads, 1, 64);
  if (!teams[threads]) teams[threads] = std::make_unique<Team>(threads);
  return *teams[threads];
}

}  // namespace qkbench

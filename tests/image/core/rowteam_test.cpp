// The image team: every item of a call runs once, in chunks within the range, whatever the team's
// size; calls made inside a chunk and calls from several threads at once complete.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "image/core/bitmap/qkrowteam.h"

extern "C" void omp_set_num_threads(int) __attribute__((weak));
extern "C" int omp_get_max_threads() __attribute__((weak));

namespace {

// Sets the team's size for the test's thread and restores it after.
class RtTeamSize {
 public:
  explicit RtTeamSize(int n) : before_(omp_get_max_threads ? omp_get_max_threads() : 0) {
    if (omp_set_num_threads) omp_set_num_threads(n);
  }
  ~RtTeamSize() {
    if (omp_set_num_threads && before_) omp_set_num_threads(before_);
  }

 private:
  int before_;
};

TEST(RowTeam, EveryItemRunsOnceInChunksOfTheRange) {
  struct Case {
    int64_t count, minChunk;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {7, 1}, {1000, 1}, {1000, 300}, {1000, 999}, {100000, 1}, {100000, 40000}};
  for (int threads : {1, 2, 8}) {
    RtTeamSize size(threads);
    for (const Case& c : cases) {
      std::unique_ptr<std::atomic<int>[]> hits(new std::atomic<int>[size_t(c.count) + 1]());
      std::atomic<int> badChunks{0};
      qk::rowteam::Ranges(
          c.count, true,
          [&](int64_t first, int64_t last) {
            if (first < 0 || last > c.count || first >= last ||
                (last - first < c.minChunk && last != c.count))
              badChunks.fetch_add(1);
            for (int64_t i = first; i < last; ++i) hits[size_t(i)].fetch_add(1);
          },
          c.minChunk);
      EXPECT_EQ(badChunks.load(), 0) << threads << " threads, " << c.count << " items";
      int64_t wrong = 0;
      for (int64_t i = 0; i < c.count; ++i) wrong += hits[size_t(i)].load() != 1;
      EXPECT_EQ(wrong, 0) << threads << " threads, " << c.count << " items";
    }
  }
}

TEST(RowTeam, CallsInsideChunksAndFromSeveralThreadsComplete) {
  RtTeamSize size(8);
  constexpr int kCallers = 4;
  constexpr int64_t kOuter = 3000, kInner = 50;
  std::atomic<int64_t> sums[kCallers] = {};
  const auto call = [&](int k) {
    qk::rowteam::Each(kOuter, true, [&](int64_t i) {
      // A call made inside a chunk runs on the thread that made it.
      const std::thread::id self = std::this_thread::get_id();
      std::atomic<int> elsewhere{0};
      qk::rowteam::Each(kInner, true, [&](int64_t j) {
        sums[k].fetch_add(i * kInner + j);
        if (std::this_thread::get_id() != self) elsewhere.fetch_add(1);
      });
      EXPECT_EQ(elsewhere.load(), 0);
    });
  };
  std::vector<std::thread> callers;
  for (int k = 1; k < kCallers; ++k)
    callers.emplace_back([&, k] {
      RtTeamSize own(8);
      call(k);
    });
  call(0);
  for (std::thread& t : callers) t.join();
  const int64_t n = kOuter * kInner;
  for (int k = 0; k < kCallers; ++k) EXPECT_EQ(sums[k].load(), n * (n - 1) / 2) << k;
}

}  // namespace

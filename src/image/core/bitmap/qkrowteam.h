// The team of threads that the image operations share their rows out over.
//
// A call hands its rows over in chunks that members take one after another from a shared counter:
// the calling thread takes part, and so do the pool's threads that are awake while rows are left.
// A member that gets a core late finds the rows taken and does not hold the call up, so a call on
// a busy machine (threads waiting for a core) takes about as long as the cores it does get need,
// not as long as its slowest member. Idle members spin briefly, then sleep until the next call.
// Every row runs exactly once, and whichever thread runs it, its result is the same.
//
// The team's size is the OpenMP runtime's setting for the calling thread (OMP_NUM_THREADS,
// omp_set_num_threads), as it was when the operations ran on OpenMP teams, or the processor count
// without an OpenMP runtime. One call uses the pool at a time: a call that finds it in use by
// another thread, and a call made inside a chunk, run on their calling thread alone. The pool's
// threads are started at the first call that needs them and joined when the library is unloaded.
#pragma once
#include <cstdint>

namespace qk::rowteam {

// The number of threads a call on this thread may use (at least 1).
int Size();

using ChunkFn = void (*)(void* context, int64_t first, int64_t last);

// Runs fn(context, first, last) over [0, count) in chunks of about count / (8 x size) items (at
// least `minChunk`), on the team when `team` is true and there are two chunks or more, else on
// the calling thread in one call. Returns when every chunk is done.
void Run(int64_t count, int64_t minChunk, bool team, ChunkFn fn, void* context);

// Ranges of [0, count): f(first, last).
template <class F>
void Ranges(int64_t count, bool team, F&& f, int64_t minChunk = 1) {
  Run(count, minChunk, team, [](void* c, int64_t first, int64_t last) { (*static_cast<F*>(c))(first, last); }, &f);
}

// Each item of [0, count): f(i).
template <class F>
void Each(int64_t count, bool team, F&& f, int64_t minChunk = 1) {
  Ranges(
      count, team,
      [&f](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) f(i);
      },
      minChunk);
}

}  // namespace qk::rowteam

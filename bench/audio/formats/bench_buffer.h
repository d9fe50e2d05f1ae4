// A zero-filled buffer aligned as an allocator of audio buffers aligns them, for the sample-layer
// benchmarks.
#pragma once
#include <cstdlib>
#include <cstring>

struct BenchBuffer {
  void* p;
  explicit BenchBuffer(size_t bytes) : p(std::aligned_alloc(64, (bytes + 63) / 64 * 64)) { std::memset(p, 0, bytes); }
  ~BenchBuffer() { std::free(p); }
  BenchBuffer(const BenchBuffer&) = delete;
  BenchBuffer& operator=(const BenchBuffer&) = delete;
};

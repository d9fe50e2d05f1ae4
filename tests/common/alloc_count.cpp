// The allocation counter of alloc_count.h. Compiled in every build tree (the test files' objects
// may come from another tree; build_kind.h), so that a sanitizer build, whose run-time replaces
// malloc itself, gets no forwarders.
#include "alloc_count.h"

#include <atomic>
#include <cstddef>

#if defined(QK_ASAN_BUILD) || defined(QK_TSAN_BUILD)
#define QK_COUNTS_ALLOCS 0
#else
#define QK_COUNTS_ALLOCS 1
#endif

namespace {
std::atomic<bool> g_countAll{false};
std::atomic<long> g_all{0};
thread_local bool t_countOwn = false;
thread_local long t_own = 0;
[[maybe_unused]] inline void Count() {
  if (g_countAll.load(std::memory_order_relaxed)) g_all.fetch_add(1, std::memory_order_relaxed);
  if (t_countOwn) ++t_own;
}
}  // namespace

namespace qktest {
bool AllocCounting() { return QK_COUNTS_ALLOCS != 0; }
void CountAllAllocs(bool on) { g_countAll.store(on); }
void ResetAllAllocs() { g_all.store(0); }
long AllAllocs() { return g_all.load(); }
void CountOwnAllocs(bool on) {
  if (on) t_own = 0;
  t_countOwn = on;
}
long OwnAllocs() { return t_own; }
}  // namespace qktest

#if QK_COUNTS_ALLOCS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
void* malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  Count();
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  Count();
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void* valloc(size_t n) { return memalign(4096, n); }
void* pvalloc(size_t n) { return memalign(4096, (n + 4095) & ~size_t(4095)); }
void free(void* p) { __libc_free(p); }
}
#endif

// Plain values at any address of a sample buffer (callers' buffers need not be aligned). An
// optimised build copies them with memcpy, which compiles to one machine access; unoptimised (the
// sanitizer builds), a memcpy stays a call, checked there byte range by byte range, so these read
// and write through a packed type instead: one access, checked as such.
#pragma once
#include <cstring>

#if defined(__OPTIMIZE__)
#define QK_SAMPLE_ACCESS inline
#else
#define QK_SAMPLE_ACCESS [[gnu::always_inline]] inline
#endif

namespace qkfmt {

template <class T>
struct [[gnu::packed, gnu::may_alias]] Unaligned {
  T v;
};

template <class T>
QK_SAMPLE_ACCESS T LoadAt(const void* p) {
#if defined(__OPTIMIZE__)
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
#else
  return static_cast<const Unaligned<T>*>(p)->v;
#endif
}
template <class T>
QK_SAMPLE_ACCESS void StoreAt(void* p, T v) {
#if defined(__OPTIMIZE__)
  std::memcpy(p, &v, sizeof v);
#else
  static_cast<Unaligned<T>*>(p)->v = v;
#endif
}

}  // namespace qkfmt

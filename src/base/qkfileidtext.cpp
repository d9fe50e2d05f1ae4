#include "base/qkfileidtext.h"

#include <cstdlib>
#include <cstring>

namespace {

// A terminated copy of at most n bytes of a text, on the stack when it is short.
class BoundedCopy {
 public:
  BoundedCopy(LPCSTR text, size_t n) {
    if (!text) return;
    size_t len = strnlen(text, n);
    char* p = len < sizeof small_ ? small_ : static_cast<char*>(std::malloc(len + 1));
    if (!p) return;
    std::memcpy(p, text, len);
    p[len] = 0;
    text_ = p;
  }
  ~BoundedCopy() {
    if (text_ && text_ != small_) std::free(text_);
  }
  BoundedCopy(const BoundedCopy&) = delete;
  BoundedCopy& operator=(const BoundedCopy&) = delete;
  LPCSTR get() const { return text_; }

 private:
  char small_[128];
  char* text_ = nullptr;
};

}  // namespace

QK_API int QkFileId_StrCmpNA(LPCSTR first, LPCSTR second, int n) {
  if (n < 0) return 0;
  if (!first || !second) return lstrcmpA(first, second);
  BoundedCopy a(first, size_t(n)), b(second, size_t(n));
  if (!a.get() || !b.get()) {
    // No memory for a long copy: compare the bytes as they stand.
    int r = strncmp(first, second, size_t(n));
    return r < 0 ? -1 : r > 0;
  }
  return lstrcmpA(a.get(), b.get());
}

QK_API LPSTR QkFileId_StrCopyNA(LPSTR destination, LPCSTR source, int n) {
  if (!destination || n < 1) return destination;
  if (!source) {
    destination[0] = 0;
    return destination;
  }
  lstrcpynA(destination, source, n);
  return destination;
}

// The path functions on any texts: the kernel's path helpers (those that leave the file system
// alone) and the layer's PathCanonicalizeW, PathCombineW and PathAppendW. Two texts, zero-separated;
// buffers of MAX_PATH characters, and a smaller size picked by the first byte.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/qkpath.h"
#include "fuzz_input.h"
#include "platform/qkwin.h"

namespace {

constexpr int kRoom = MAX_PATH + 8;  // a guard after every buffer of MAX_PATH

struct Buffer {
  WCHAR w[kRoom];
  Buffer() {
    for (WCHAR& c : w) c = 0x5A5A;
  }
  // False when anything past `cch` was written.
  bool Intact(int cch) const {
    for (int i = cch; i < kRoom; ++i)
      if (w[i] != 0x5A5A) return false;
    return true;
  }
};

// A text of at most MAX_PATH - 1 characters into a MAX_PATH buffer.
void Put(Buffer& b, const std::u16string& s) {
  size_t n = s.size() < MAX_PATH - 1 ? s.size() : MAX_PATH - 1;
  std::memcpy(b.w, s.data(), n * 2);
  b.w[n] = 0;
}

void Check(const Buffer& b, int cch) {
  if (!b.Intact(cch)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  const int small = 1 + in.Byte() % MAX_PATH;
  const std::u16string a = in.Text16(), b = in.Text16();
  Buffer x, y, out;
  Put(x, a);
  Put(y, b);

  QkGetFileNamePtrW(x.w);
  QkGetFileNameExtensionPtrW(x.w);
  QkIsMatchWildCard(y.w, x.w);
  QkGetFileNamePtrRelative(x.w, y.w);
  QkGetFileNameWithoutPathOrExtension(x.w, out.w, small);
  Check(out, small);
  QkGetPathNameFromFilePath(x.w, out.w, small);
  Check(out, small);
  QkGetRootPathFromFilePath(x.w, out.w, small);
  Check(out, small);
  QkGetBasePathRelative(x.w, y.w, out.w, small);
  Check(out, small);
  QkReplaceBasePathRelative(x.w, y.w, u"D:\\new", out.w, small);
  Check(out, small);
  {
    Buffer t;
    Put(t, a);
    QkValidateFileName(t.w, TRUE);
    Check(t, MAX_PATH);
    Put(t, a);
    QkAddSlashToPathName(t.w, MAX_PATH);
    Check(t, MAX_PATH);
    QkRemoveSlashFromPathNameEnd(t.w, MAX_PATH);
    Check(t, MAX_PATH);
    QkAddExtensionToPathName(t.w, MAX_PATH, y.w);
    Check(t, MAX_PATH);
    QkReplaceExtensionOnPathName(t.w, MAX_PATH, y.w);
    Check(t, MAX_PATH);
    QkAppendToPathName(t.w, MAX_PATH, y.w, u".ext");
    Check(t, MAX_PATH);
  }
  PathCanonicalizeW(out.w, x.w);
  Check(out, MAX_PATH);
  PathCombineW(out.w, x.w, y.w);
  Check(out, MAX_PATH);
  {
    Buffer t;
    Put(t, a);
    PathAppendW(t.w, y.w);
    Check(t, MAX_PATH);
  }
  return 0;
}

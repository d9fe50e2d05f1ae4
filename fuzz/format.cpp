// The kernel's formatter ("%" and "$" conversions, "$(Name)" tokens and literals) on any format
// text, into buffers of any size. The arguments are addresses of texts in one page at a low
// address, so that each reads as a text, a pointer and a moderate number alike; formats that
// would take more arguments than are passed are skipped.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/qkformat.h"
#include "fuzz_input.h"

namespace {

uintptr_t g_page = 0;

uintptr_t Arg(int i) { return g_page + 16 * uintptr_t(i); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The lowest page that can be had: its addresses are small numbers too.
  for (uintptr_t at = 0x10000; at < 0x1000000 && !g_page; at += 0x10000) {
    void* p = mmap(reinterpret_cast<void*>(at), 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == reinterpret_cast<void*>(at)) g_page = at;
    else if (p != MAP_FAILED) munmap(p, 4096);
  }
  if (!g_page) abort();
  // Each argument points to a short text, terminated as UTF-16 and as 8-bit text alike.
  for (int i = 0; i < 24; ++i) {
    char16_t* s = reinterpret_cast<char16_t*>(Arg(i));
    s[0] = char16_t(u'a' + i);
    s[1] = u'\x00e9';
    s[2] = 0;
    s[3] = 0;
  }
  QkPrintF_AddToken(u"FuzzName", u"token value");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  const UINT cch = 1 + (in.Byte() | in.Byte() << 8) % 2048;
  const std::u16string format = in.Text16();
  size_t conversions = 0, stars = 0;
  for (char16_t c : format) {
    conversions += c == u'%' || c == u'$';
    stars += c == u'*';
  }
  if (conversions > 8 || stars > 8) return 0;
  std::vector<WCHAR> dest(cch + 1, 0x7777);
  UINT length = 0xFFFFFFFFu;
  HRESULT hr = QkCchPrintF(dest.data(), cch, &length, format.c_str(), Arg(0), Arg(1), Arg(2), Arg(3), Arg(4), Arg(5),
                           Arg(6), Arg(7), Arg(8), Arg(9), Arg(10), Arg(11), Arg(12), Arg(13), Arg(14), Arg(15),
                           Arg(16), Arg(17), 1.5, -2.25e10, 3e-300, 0.0, 1e308, -7.0, 123456.789, 0.5);
  if (dest[cch] != 0x7777) abort();  // written past the buffer
  if (hr == S_OK || length != 0xFFFFFFFFu) {
    if (length >= cch || dest[length] != 0) abort();  // the length must name the terminated text
  }
  // "%1".."%99" inserts name their arguments by number: only those that are passed.
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != u'%' || format[i + 1] < u'0' || format[i + 1] > u'9') continue;
    int n = format[i + 1] - u'0';
    if (i + 2 < format.size() && format[i + 2] >= u'0' && format[i + 2] <= u'9') n = n * 10 + (format[i + 2] - u'0');
    if (n > 8) return 0;
  }
  WCHAR composed[64];
  QkComposeStr(composed, 64, format.c_str(), Arg(0), Arg(1), Arg(2), Arg(3), Arg(4), Arg(5), Arg(6), Arg(7), Arg(8),
               Arg(9), Arg(10), Arg(11), Arg(12), Arg(13), Arg(14), Arg(15), Arg(16), Arg(17));
  return 0;
}

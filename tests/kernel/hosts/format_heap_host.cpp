// A host program that counts every block of the process's operator new while the kernel formats
// typical messages: once the first messages have set up the locale's data, messages that fit the
// formatter's work buffers must allocate nothing. The texts are checked as well.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "base/qkformat.h"

namespace {

std::atomic<long> g_blocks{0};

void* Counted(size_t size) {
  ++g_blocks;
  return std::malloc(size ? size : 1);
}

}  // namespace

void* operator new(size_t size) {
  void* p = Counted(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Counted(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "format heap host: %s\n", what);
    ++g_failures;
  }
}

struct Message {
  const char16_t* expected;
  HRESULT (*format)(WCHAR* buffer, UINT size, UINT* length);
};

// Messages of the kinds the library writes (the test runs under an English locale).
const Message kMessages[] = {
    {u"Rendering C:\\Projects\\Take 7.wav: file 12 of 1024 (48000 Hz)",
     [](WCHAR* b, UINT n, UINT* len) {
       return QkCchPrintF(b, n, len, u"Rendering %s: file %d of %d (%u Hz)", u"C:\\Projects\\Take 7.wav", 12, 1024,
                          48000u);
     }},
    {u"Error 0x8004E03C (message missing)",
     [](WCHAR* b, UINT n, UINT* len) { return QkCchPrintF(b, n, len, u"Error 0x%08X (message missing)", 0x8004E03Cu); }},
    {u"1234.50 MB free on D:, -3.1e+05 and 0.5",
     [](WCHAR* b, UINT n, UINT* len) {
       return QkCchPrintF(b, n, len, u"%.2f MB free on %s, %.1e and %g", 1234.5, u"D:", -310000.0, 0.5);
     }},
    {u"[left  |x|   right]",
     [](WCHAR* b, UINT n, UINT* len) { return QkCchPrintF(b, n, len, u"[%-6s|%c|%8s]", u"left", u'x', u"right"); }},
    {u"1,234,567 items, 4,000,000,000 bytes, -9,876,543,210 frames",
     [](WCHAR* b, UINT n, UINT* len) {
       return QkCchPrintF(b, n, len, u"$d items, $u bytes, $I64d frames", 1234567, 4000000000u, -9876543210LL);
     }},
    {u"1,234,567.25 dB, 12,345.50 and 3.75",
     [](WCHAR* b, UINT n, UINT* len) {
       return QkCchPrintF(b, n, len, u"$.2f dB, $(12345.50) and $.2z", 1234567.25, 375);
     }},
};

void FormatAll(bool check) {
  WCHAR buffer[300];
  for (const Message& m : kMessages) {
    UINT length = 0;
    const HRESULT hr = m.format(buffer, 300, &length);
    if (!check) continue;
    Check(hr == S_OK, "a message was not formatted");
    if (std::u16string_view(buffer, length) != m.expected) {
      std::string text(buffer, buffer + length);
      std::fprintf(stderr, "format heap host: got \"%s\"\n", text.c_str());
      Check(false, "a message differs from its expected text");
    }
  }
  // The unbounded form as well.
  WCHAR wide[300];
  QkPrintF(wide, u"%s: $d of %u", u"Track", 25000, 30000u);
  if (check) Check(std::u16string_view(wide) == u"Track: 25,000 of 30000", "the unbounded message");
}

}  // namespace

int main() {
  FormatAll(false);  // sets up the locale's data and the thread's state
  const long before = g_blocks.load();
  for (int i = 0; i < 50; ++i) FormatAll(i == 0);
  const long blocks = g_blocks.load() - before;
  std::printf("format heap host: %ld blocks allocated while formatting\n", blocks);
  Check(blocks == 0, "the formatter allocated blocks");
  return g_failures ? 1 : 0;
}

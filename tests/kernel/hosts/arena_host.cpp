// A host program that replaces the global operator new and delete with an arena of its own (as a
// host may) and then uses the kernel: formatting, localized strings, lists and a log. Every block
// handed to its operator delete must be one of its own, and the kernel must free no block of its
// arena with the C library: either aborts the program.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qklist.h"
#include "base/qklog.h"
#include "base/qkstrings.h"
#include "base/qkversion.h"

namespace {

// A bump arena: each block has a header with a mark and its size; freed blocks are marked and
// never reused, so a second free or a foreign pointer is seen at once.
constexpr size_t kArenaSize = size_t(256) << 20;
constexpr uint64_t kLive = 0x4152454e414c4956ull, kFreed = 0x4152454e41465245ull;
// Static storage is zeroed and its counters start at constant values, so operator new works even
// when a constructor of a global object calls it before main.
alignas(64) unsigned char g_arena[kArenaSize];
std::atomic<size_t> g_used{0};
std::atomic<long> g_allocations{0}, g_frees{0};

// Sits directly in front of the pointer handed out, so ArenaDelete finds it by stepping back one
// Header. Its 16 bytes match the smallest alignment, which keeps the mark aligned too.
struct Header {
  uint64_t mark;
  uint64_t size;
};

// Runs inside operator delete, so the message is built on the stack and written straight to
// descriptor 2, without a stdio stream. A failed write changes nothing, as abort follows either
// way.
[[noreturn]] void Fail(const char* what, const void* p) {
  char line[160];
  int n = snprintf(line, sizeof line, "arena host: %s %p\n", what, p);
  if (write(2, line, size_t(n)) < 0) {
  }
  abort();
}

// Reserves room for the header, the block and the worst alignment gap, then places the block at
// the first aligned address that leaves space for the header. With size 40 and align 64, need is
// 120 and 128 bytes are taken; from start 0 the header lands at offset 48 and the block at 64,
// ending at 104. The align value must be a power of two for the mask to work.
void* ArenaNew(size_t size, size_t align = 16) {
  if (align < 16) align = 16;
  size_t need = sizeof(Header) + size + align;
  // The atomic add gives each thread a range of its own without a lock. It is not undone when the
  // request fails, so a request that overruns the arena makes the later ones fail as well.
  size_t start = g_used.fetch_add((need + 15) & ~size_t(15));
  if (start + need > kArenaSize) return nullptr;
  uintptr_t base = reinterpret_cast<uintptr_t>(g_arena + start) + sizeof(Header);
  uintptr_t user = (base + align - 1) & ~(uintptr_t(align) - 1);
  Header* h = reinterpret_cast<Header*>(user) - 1;
  h->mark = kLive;
  h->size = size;
  ++g_allocations;
  return reinterpret_cast<void*>(user);
}

void ArenaDelete(void* p) {
  if (!p) return;
  auto* c = static_cast<unsigned char*>(p);
  // The range is tested before the header is read, because the bytes in front of a foreign pointer
  // may not be readable.
  if (c < g_arena + sizeof(Header) || c >= g_arena + kArenaSize) Fail("operator delete of a foreign block", p);
  Header* h = reinterpret_cast<Header*>(p) - 1;
  // Tested before the kLive comparison, so that a second free gets its own message. The mark is
  // still there because no block is handed out again.
  if (h->mark == kFreed) Fail("block freed twice", p);
  if (h->mark != kLive) Fail("operator delete of a pointer that is no block", p);
  h->mark = kFreed;
  ++g_frees;
}

}  // namespace

void* operator new(size_t size) {
  void* p = ArenaNew(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return ArenaNew(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return ArenaNew(size); }
void* operator new(size_t size, std::align_val_t a) {
  void* p = ArenaNew(size, size_t(a));
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size, std::align_val_t a) { return operator new(size, a); }
// All the delete forms end in ArenaDelete, which needs neither size nor alignment: the header is
// found from the pointer alone.
void operator delete(void* p) noexcept { ArenaDelete(p); }
void operator delete[](void* p) noexcept { ArenaDelete(p); }
void operator delete(void* p, size_t) noexcept { ArenaDelete(p); }
void operator delete[](void* p, size_t) noexcept { ArenaDelete(p); }
void operator delete(void* p, std::align_val_t) noexcept { ArenaDelete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { ArenaDelete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { ArenaDelete(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { ArenaDelete(p); }

namespace {

int g_failures = 0;

// Counts a failure and goes on, so one run reports them all; main turns the count into the exit
// status.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "arena host: %s failed\n", what);
    ++g_failures;
  }
}

// Compares instead of subtracting, which could overflow for values far apart: 3 against 5 gives 0
// - 1 = -1.
INT CompareInts(ULONG_PTR, const void* a, const void* b) {
  INT x = *static_cast<const INT*>(a), y = *static_cast<const INT*>(b);
  return (x > y) - (x < y);
}

void Format() {
  WCHAR buffer[300];
  UINT length = 0;
  for (int i = 0; i < 200; ++i) {
    Check(QkCchPrintF(buffer, 300, &length, u"%s and %d and %-8.3f|%hs", u"some text", i, 2.5, "narrow") == S_OK,
          "QkCchPrintF");
  }
  // Only the text of the last pass, i = 199, is compared. The field %-8.3f pads 2.500 with three
  // spaces to eight columns.
  Check(std::u16string(buffer, length) == u"some text and 199 and 2.500   |narrow", "the formatted text");
  Check(QkPrintF_AddToken(u"ArenaHostName", u"arena"), "QkPrintF_AddToken");
  Check(QkCchPrintF(buffer, 300, &length, u"$(ArenaHostName) %s", u"host") == S_OK, "QkCchPrintF with a token");
  Check(std::u16string(buffer, length) == u"arena host", "the token's value");
  QkPrintF_DeleteToken(u"ArenaHostName");
}

void Strings() {
  // Zeroed first, so that a failed dladdr leaves a null name and thus an empty path below.
  Dl_info info{};
  Check(dladdr(reinterpret_cast<void*>(&QkKernel_GetVersion), &info) != 0, "dladdr");
  std::string path = info.dli_fname ? info.dli_fname : "";
  std::u16string wide(path.begin(), path.end());
  HMODULE kernel = LoadLibraryW(wide.c_str());
  Check(kernel != nullptr, "LoadLibraryW of the kernel");
  for (DWORD lcid : {DWORD(1033), DWORD(1031)}) {
    HQKLANG lang = nullptr;
    Check(QkLang_Open(&lang, kernel, lcid, 4) == S_OK, "QkLang_Open");
    for (int i = 0; i < 50; ++i) Check(QkGetString(lang, DWORD(40004))[0] != 0, "QkGetString");
    WCHAR text[64];
    Check(QkLoadString(lang, DWORD(40004), text, 64) > 0, "QkLoadString");
    QkLang_Close(lang);
  }
  FreeLibrary(kernel);
}

void Lists() {
  tQKLIST* list = nullptr;
  Check(QkList_CreateExZ(&list, sizeof(INT), -1, -1, QKLIST_ITEMS | QKLIST_LOCKED) == S_OK, "QkList_CreateExZ");
  for (INT n = 0; n < 5000; ++n) {
    // 7919 and 5003 have no common factor, so the 5000 values are all different but come in
    // scrambled order: 0, 2916, 829 and so on. The inserts therefore land throughout the list and
    // not just at its end.
    INT v = (n * 7919) % 5003;
    QkList_InsertList(list, QkList_FindSortedInsertIndexRange(list, &v, 0, -1, CompareInts), &v, 1);
  }
  Check(list->itemCount == 5000, "the list's items");
  QkList_Destroy(list);

  tQKLIST* heapList = nullptr;
  Check(QkList_CreateExZ(&heapList, 0, -1, -1, QKLIST_HEAPITEMS) == S_OK, "QkList_CreateExZ of a heap list");
  for (int n = 0; n < 500; ++n) {
    char text[32];
    int len = snprintf(text, sizeof text, "item %d", n);
    // The length includes the terminating zero: "item 0" is stored as 7 bytes.
    QkList_AllocAndInsertItem(heapList, text, SIZE_T(len + 1), -1, nullptr);
  }
  QkList_Destroy(heapList);
}

void Log() {
  // A writable array, because mkdtemp replaces the six X characters in place.
  char folder[] = "/tmp/qkarena.XXXXXX";
  Check(mkdtemp(folder) != nullptr, "mkdtemp");
  std::string file = std::string(folder) + "/host.log";
  std::u16string path(file.begin(), file.end());
  CLog log;
  Check(log.Init(path.c_str(), CLog::LOG_ERROR | CLog::LOG_INFO | CLog::LOG_TIMESTAMP, 4096, 0) == S_OK, "CLog::Init");
  for (int i = 0; i < 300; ++i) log.Write(CLog::LOG_INFO, u"arena_host.cpp", i, u"line %d of %s", i, u"the host");
  log.Shutdown();
  unlink(file.c_str());
  // The folder must be empty for rmdir, so a second file under this name goes too; if there is
  // none, the failed unlink does no harm.
  unlink((file + ".previous").c_str());
  rmdir(folder);
}

}  // namespace

int main() {
  Format();
  Strings();
  Lists();
  Log();
  std::printf("arena host: %ld blocks allocated, %ld freed through the arena\n", g_allocations.load(),
              g_frees.load());
  // Without traffic through the replaced operators, the checks in ArenaDelete would have tested
  // nothing. The two counts need not be equal, and this host's own strings can add to them.
  Check(g_allocations > 0 && g_frees > 0, "use of the arena by the kernel");
  return g_failures ? 1 : 0;
}

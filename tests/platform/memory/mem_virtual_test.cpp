/*
 * Checks the virtual memory calls: reserving, committing, protecting, querying and releasing
 * regions, and the pointer probes built around page access. Most tests change a region and then
 * confirm the result through Query or an IsBad...Ptr call, which looks at memory without crashing
 * the test. Addresses of regions are aligned to 65536 bytes, while state and protection change in
 * pages of 4096. The last tests use raw mmap pages, so that the probes are also tried on memory
 * that VirtualAlloc did not hand out.
 */
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/mman.h>

#include <cstring>

#include "platform/qkwin.h"

namespace {

// Uses EXPECT because an ASSERT cannot return from a function with a result; a failed query is
// recorded and the caller goes on with whatever the zeroed structure holds.
MEMORY_BASIC_INFORMATION Query(const void* p) {
  MEMORY_BASIC_INFORMATION mbi{};
  EXPECT_EQ(VirtualQuery(p, &mbi, sizeof mbi), sizeof mbi);
  return mbi;
}

TEST(VirtualMemory, RegionsAreAlignedToTheGranularity) {
  // The sizes lie on and around the page and granularity boundaries, where rounding mistakes would
  // show.
  for (SIZE_T size : {SIZE_T(1), SIZE_T(4096), SIZE_T(5000), SIZE_T(65536), SIZE_T(65537), SIZE_T(3) << 20}) {
    SCOPED_TRACE(size);
    char* p = static_cast<char*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 65536, 0u);
    MEMORY_BASIC_INFORMATION mbi = Query(p);
    EXPECT_EQ(mbi.BaseAddress, p);
    EXPECT_EQ(mbi.AllocationBase, p);
    // The size is rounded up to pages, not to the granularity: 5000 gives 8192, and 65537 gives
    // 69632.
    EXPECT_EQ(mbi.RegionSize, (size + 4095) / 4096 * 4096);
    EXPECT_EQ(mbi.State, MEM_COMMIT);
    EXPECT_EQ(mbi.Protect, PAGE_READWRITE);
    EXPECT_EQ(mbi.Type, MEM_PRIVATE);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[size - 1], 0);
    p[size - 1] = 1;
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  }
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  EXPECT_EQ(si.dwAllocationGranularity, 65536u);
  EXPECT_EQ(si.dwPageSize, 4096u);
}

TEST(VirtualMemory, ReserveCommitDecommitRelease) {
  char* base = static_cast<char*>(VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  MEMORY_BASIC_INFORMATION mbi = Query(base);
  EXPECT_EQ(mbi.State, MEM_RESERVE);
  EXPECT_EQ(mbi.RegionSize, SIZE_T(1) << 20);
  EXPECT_TRUE(IsBadReadPtr(base, 1));

  // The start rounds down and the end rounds up to pages: offsets 65636 to 65646 lie in the page
  // at 65536, so exactly one page is committed.
  char* page = static_cast<char*>(VirtualAlloc(base + 65536 + 100, 10, MEM_COMMIT, PAGE_READWRITE));
  EXPECT_EQ(page, base + 65536);
  std::memset(page, 0x77, 4096);
  EXPECT_EQ(Query(base).RegionSize, 65536u);  // the reserved run before the committed page
  // An address inside a page reports that page as the base, while the allocation base stays the
  // start of the whole reservation.
  mbi = Query(page + 10);
  EXPECT_EQ(mbi.BaseAddress, page);
  EXPECT_EQ(mbi.AllocationBase, base);
  EXPECT_EQ(mbi.State, MEM_COMMIT);
  EXPECT_EQ(mbi.RegionSize, 4096u);

  // Decommitting keeps the reservation, which is why the same page can be committed again at its
  // old address.
  EXPECT_TRUE(VirtualFree(page, 4096, MEM_DECOMMIT));
  EXPECT_TRUE(IsBadReadPtr(page, 1));
  ASSERT_EQ(VirtualAlloc(page, 4096, MEM_COMMIT, PAGE_READWRITE), page);
  EXPECT_EQ(page[0], 0);  // decommitted contents are gone

  EXPECT_FALSE(VirtualFree(base, 4096, MEM_RELEASE));  // release takes size 0
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(VirtualFree(page, 0, MEM_RELEASE));  // and the base address
  EXPECT_FALSE(VirtualAlloc(base + (2 << 20), 4096, MEM_COMMIT, PAGE_READWRITE));  // outside
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_FALSE(VirtualFree(base, 0, MEM_RELEASE));

  // The address can be reserved again on purpose, but not twice.
  char* again = static_cast<char*>(VirtualAlloc(base + 123, 4096, MEM_RESERVE, PAGE_NOACCESS));
  // The requested address rounds down to the granularity; base is a multiple of 65536, so base +
  // 123 becomes base.
  EXPECT_EQ(again, base);
  EXPECT_EQ(VirtualAlloc(base, 4096, MEM_RESERVE, PAGE_NOACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  VirtualFree(again, 0, MEM_RELEASE);
}

TEST(VirtualMemory, Protection) {
  // Three pages are reserved but only two get committed; the third stays reserved for the refused
  // protection change further down.
  char* p = static_cast<char*>(VirtualAlloc(nullptr, 3 * 4096, MEM_RESERVE, PAGE_READWRITE));
  VirtualAlloc(p, 2 * 4096, MEM_COMMIT, PAGE_READWRITE);
  DWORD old = 0;
  EXPECT_TRUE(VirtualProtect(p, 4096, PAGE_READONLY, &old));
  EXPECT_EQ(old, PAGE_READWRITE);
  EXPECT_FALSE(IsBadReadPtr(p, 4096));
  EXPECT_TRUE(IsBadWritePtr(p, 1));
  EXPECT_FALSE(IsBadWritePtr(p + 4096, 4096));
  // One byte in the read-only page and one in the writable page: a single bad byte makes the whole
  // range bad.
  EXPECT_TRUE(IsBadWritePtr(p + 4095, 2));
  EXPECT_EQ(Query(p).Protect, PAGE_READONLY);
  // A size of 1 still changes the whole page.
  EXPECT_TRUE(VirtualProtect(p, 1, PAGE_NOACCESS, &old));
  EXPECT_EQ(old, PAGE_READONLY);
  EXPECT_TRUE(IsBadReadPtr(p, 1));
  // Only committed pages can be protected; the old protection must have somewhere to go.
  EXPECT_FALSE(VirtualProtect(p + 2 * 4096, 4096, PAGE_READWRITE, &old));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_FALSE(VirtualProtect(p, 4096, PAGE_READWRITE, nullptr));
  EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_GUARD | PAGE_READWRITE), nullptr);
  VirtualFree(p, 0, MEM_RELEASE);
}

TEST(VirtualMemory, QueryOfModulesAndUnmappedAddresses) {
  void* code = reinterpret_cast<void*>(&VirtualQuery);
  Dl_info info{};
  // dladdr gives the module's base independently of the call under test.
  ASSERT_TRUE(dladdr(code, &info));
  MEMORY_BASIC_INFORMATION mbi = Query(code);
  EXPECT_EQ(mbi.Type, MEM_IMAGE);
  EXPECT_EQ(mbi.State, MEM_COMMIT);
  EXPECT_EQ(mbi.AllocationBase, info.dli_fbase);  // the module's load address
  EXPECT_TRUE(mbi.Protect == PAGE_EXECUTE_READ || mbi.Protect == PAGE_EXECUTE_READWRITE);

  // Mapping and at once unmapping yields an address known to be free. The free run may join gaps
  // around it, so its size is only bounded from below.
  void* hole = mmap(nullptr, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(hole, 8192);
  mbi = Query(hole);
  EXPECT_EQ(mbi.State, MEM_FREE);
  EXPECT_GE(mbi.RegionSize, 8192u);
  // A buffer one byte too small yields 0, meaning nothing was written.
  EXPECT_EQ(VirtualQuery(code, &mbi, sizeof mbi - 1), 0u);
}

// A fixture of one readable page followed by an inaccessible one and an unmapped one.
class PointerChecks : public testing::Test {
 protected:
  // The three pages are mapped in one call so that they are certain to be adjacent; only then are
  // the second and third changed.
  void SetUp() override {
    base_ = static_cast<char*>(mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base_, MAP_FAILED);
    mprotect(base_ + 4096, 4096, PROT_NONE);
    munmap(base_ + 2 * 4096, 4096);
  }
  // Unmaps only the first two pages: the third is already gone, and something else may have been
  // mapped there since.
  void TearDown() override { munmap(base_, 2 * 4096); }
  char* readable() { return base_; }
  char* noAccess() { return base_ + 4096; }
  char* unmapped() { return base_ + 2 * 4096; }
  char* base_ = nullptr;
};

TEST_F(PointerChecks, ReadAndWrite) {
  EXPECT_FALSE(IsBadReadPtr(readable(), 4096));
  EXPECT_FALSE(IsBadWritePtr(readable(), 4096));
  EXPECT_TRUE(IsBadReadPtr(noAccess(), 1));
  EXPECT_TRUE(IsBadWritePtr(noAccess(), 1));
  EXPECT_TRUE(IsBadReadPtr(unmapped(), 1));
  EXPECT_TRUE(IsBadWritePtr(unmapped(), 1));
  EXPECT_TRUE(IsBadReadPtr(readable() + 4000, 97));  // runs into the inaccessible page
  // 4000 + 96 = 4096 ends exactly at the page's edge, so the next page must not be touched.
  EXPECT_FALSE(IsBadReadPtr(readable() + 4000, 96));
  // An empty range touches no memory, so even a null pointer passes.
  EXPECT_FALSE(IsBadReadPtr(nullptr, 0));
  EXPECT_TRUE(IsBadReadPtr(nullptr, 1));
  // On a 64-bit system the end of this range would wrap to address 91, below its start, so a plain
  // comparison of the end would miss it.
  EXPECT_TRUE(IsBadReadPtr(reinterpret_cast<void*>(~uintptr_t(0) - 8), 100));  // wraps around
}

TEST_F(PointerChecks, Strings) {
  // "abc" ending just before the inaccessible page, at an odd address too.
  for (int shift : {0, 1}) {
    // Three characters and the terminator take 8 bytes. With shift 0 the terminator is the last
    // thing readable, so the check has to stop there despite the limit of 100.
    WCHAR* s = reinterpret_cast<WCHAR*>(noAccess() - 8 - shift);
    std::memcpy(s, u"abc", 8);
    EXPECT_FALSE(IsBadStringPtrW(s, 100));
  }
  // Without a terminator the string runs into the inaccessible page...
  WCHAR* t = reinterpret_cast<WCHAR*>(noAccess() - 7);
  std::memcpy(t, u"xyz", 6);
  // Only 7 bytes are left before the boundary, so the fourth character has its first byte readable
  // and its second one not.
  reinterpret_cast<char*>(t)[6] = 'w';
  EXPECT_TRUE(IsBadStringPtrW(t, 100));
  // Doubling this limit to get a byte count would overflow, yet the string must still be found
  // bad.
  EXPECT_TRUE(IsBadStringPtrW(t, UINT_PTR(-1)));
  // ...unless the limit stops before it.
  EXPECT_FALSE(IsBadStringPtrW(t, 3));
  EXPECT_TRUE(IsBadStringPtrW(reinterpret_cast<WCHAR*>(unmapped()), 1));
  EXPECT_TRUE(IsBadStringPtrW(nullptr, 1));
  EXPECT_FALSE(IsBadStringPtrW(nullptr, 0));
  // The limit exceeds the literal, but the check ends at the terminator.
  EXPECT_FALSE(IsBadStringPtrW(u"", 5));
}

}  // namespace

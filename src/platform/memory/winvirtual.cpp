// Virtual memory on mmap: regions reserved at 64 KiB boundaries with their pages committed,
// decommitted and protected; the region query; and pointer checks that never fault.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/memory/winmem.h"
#include "platform/core/winsys.h"

namespace {

// Reserves address space with mmap, opens and closes its pages with mprotect, and records each
// region in a map keyed by its base address. Allocating, freeing, protecting and querying first
// find the region through that map, under one mutex, then check the range against it and update
// its per-page record. The query falls back to the kernel's list of mappings for addresses outside
// the recorded regions. The pointer checks don't use the region map: they let the kernel copy
// bytes, so that a bad page gives an error instead of a fault, or they consult the list of
// mappings.
constexpr uintptr_t kVirtualPage = 4096;
constexpr uintptr_t kGranularity = 65536;
// Upper limit for the end of a range in VirtualAlloc and for the address in VirtualQuery, where
// the last free gap ends one byte above it.
constexpr uintptr_t kMaxAppAddress = 0x7FFFFFFEFFFFull;

inline uintptr_t PageDown(uintptr_t v) { return v & ~(kVirtualPage - 1); }
// The masks work only because both sizes are powers of two. For 0x12345, PageDown gives 0x12000,
// PageUp 0x13000 and GranuleUp 0x20000. Rounding up wraps to 0 within the last page of the address
// space, so callers compare the two ends of a range afterwards.
inline uintptr_t PageUp(uintptr_t v) { return (v + kVirtualPage - 1) & ~(kVirtualPage - 1); }
inline uintptr_t GranuleUp(uintptr_t v) { return (v + kGranularity - 1) & ~(kGranularity - 1); }

// One reservation, stored under its own base. The base is a multiple of 64 KiB, size never exceeds
// mapped, and pages has exactly size / 4096 entries, so an index is valid only for addresses below
// base + size.
struct Region {
  uintptr_t base;
  uintptr_t size;      // usable bytes (whole pages)
  uintptr_t mapped;    // bytes reserved from the system (whole granules)
  DWORD allocProtect;  // protection given when the region was made
  std::vector<DWORD> pages;  // per page: 0 reserved, else the page protection
};

// Guards the map and the regions in it. It's held across the mmap, mprotect and munmap calls too,
// so that the page records and the kernel's state change together.
std::mutex g_lock;
std::map<uintptr_t, Region>& Regions() {
  static auto* regions = new std::map<uintptr_t, Region>;  // lives until the process ends
  return *regions;
}

// The region that holds address a, or null. The caller holds g_lock.
Region* FindRegion(uintptr_t a) {
  auto& rs = Regions();
  // upper_bound finds the first region that starts above a, so only its predecessor can hold a.
  // The test uses mapped, not size: an address in the unused tail of the last granule is found as
  // well, and callers must check against size themselves.
  auto it = rs.upper_bound(a);
  if (it == rs.begin()) return nullptr;
  --it;
  return a < it->second.base + it->second.mapped ? &it->second : nullptr;
}

// Host protection of a page protection; -1 for values we do not support.
int ToProt(DWORD protect) {
  // The match is exact, so a protection combined with modifier bits such as PAGE_GUARD falls to
  // the default and is refused. Write-copy becomes plain read-write, as the memory is private to
  // the process already.
  switch (protect) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY: return PROT_READ;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE: return PROT_EXEC;
    case PAGE_EXECUTE_READ: return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE: return PROT_READ | PROT_WRITE | PROT_EXEC;
    default: return -1;
  }
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}
LPVOID FailNull(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Reserves whole granules of address space, at the given address or anywhere.
uintptr_t ReserveSpace(uintptr_t at, uintptr_t bytes) {
  // PROT_NONE with MAP_NORESERVE takes addresses without setting memory or swap aside for them;
  // access comes later through SetPages.
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (at) {
    // MAP_FIXED_NOREPLACE fails when anything is mapped in the range, where MAP_FIXED would
    // silently replace it.
    void* p = mmap(reinterpret_cast<void*>(at), bytes, PROT_NONE, flags | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return 0;
    if (reinterpret_cast<uintptr_t>(p) != at) {  // an old kernel took the address as a hint
      munmap(p, bytes);
      return 0;
    }
    return at;
  }
  // mmap aligns only to pages, so one granule more is reserved and the surplus is cut off at both
  // ends. For 0x10000 bytes and a start of 0x7F0000003000, the aligned base is 0x7F0000010000;
  // 0xD000 bytes go from the front and 0x3000 from the back.
  uintptr_t span = bytes + kGranularity;
  void* p = mmap(nullptr, span, PROT_NONE, flags, -1, 0);
  if (p == MAP_FAILED) return 0;
  uintptr_t start = reinterpret_cast<uintptr_t>(p);
  uintptr_t aligned = GranuleUp(start);
  if (aligned > start) munmap(p, aligned - start);
  uintptr_t tail = start + span - (aligned + bytes);
  if (tail) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  return aligned;
}

// Gives the pages of [from, to) one protection and records it. Both ends must be page-aligned and
// within the region's size, and protect must be a value that ToProt accepts. The record changes
// only after mprotect succeeds.
bool SetPages(Region& r, uintptr_t from, uintptr_t to, DWORD protect) {
  if (mprotect(reinterpret_cast<void*>(from), to - from, ToProt(protect)) != 0) return false;
  for (uintptr_t a = from; a < to; a += kVirtualPage) r.pages[(a - r.base) / kVirtualPage] = protect;
  return true;
}

// ---- the process's mappings -------------------------------------------------------------
struct Mapping {
  uintptr_t start, end;
  bool r, w, x, shared;
  uint64_t dev, inode;
};

// Parses the kernel's list in its own order, which is by ascending address; MappedWith and
// VirtualQuery rely on that order.
std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> out;
  const std::string text = qkplat::ReadSmallFile("/proc/self/maps");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    unsigned long long s, e, off, ino;
    unsigned maj, mnr;
    char perms[8] = {};
    // The seven fields are start, end, permissions, offset, the two device numbers and the inode.
    // The path after them is ignored, and a line that doesn't yield all seven is skipped.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu", &s, &e, perms, &off, &maj, &mnr, &ino) != 7)
      continue;
    out.push_back(Mapping{uintptr_t(s), uintptr_t(e), perms[0] == 'r', perms[1] == 'w', perms[2] == 'x',
                          perms[3] == 's', (uint64_t(maj) << 32) | mnr, ino});
  }
  return out;
}

// Whether every page of [p, p + n) is mapped with the access asked for.
bool MappedWith(uintptr_t p, uintptr_t n, bool write) {
  std::vector<Mapping> maps = ReadMappings();
  // a is the first address not yet verified. For [0x1800, 0x3800) over mappings 0x1000-0x2000 and
  // 0x2000-0x4000, it moves to 0x2000, then to 0x4000, which passes the end. A mapping that starts
  // above a reveals a hole.
  uintptr_t a = p, end = p + n;
  for (const Mapping& m : maps) {
    if (m.end <= a) continue;
    if (m.start > a) return false;
    if (!(write ? m.w : m.r)) return false;
    a = m.end;
    if (a >= end) return true;
  }
  return false;
}

// Copies n bytes of our own memory without faulting. 1: done; 0: some byte cannot be read;
// -1: the system does not let us check this way.
int SafeCopy(void* dst, uintptr_t src, size_t n) {
  iovec local{dst, n};
  iovec remote{reinterpret_cast<void*>(src), n};
  // Reading our own process through this call makes a bad address come back as an error or a short
  // count, not as a signal. A short count is treated as unreadable.
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got == ssize_t(n)) return 1;
  if (got < 0 && (errno == ENOSYS || errno == EPERM)) return -1;
  return 0;
}

// Whether every byte of [p, p + n) can be read: one byte of each page is read through the
// kernel, which reports an unreadable page instead of faulting.
bool Readable(uintptr_t p, uintptr_t n) {
  if (n == 0) return true;
  if (p == 0 || p + n < p) return false;
  // The last byte is kept inclusive, so the loop condition also works for a range in the topmost
  // page.
  uintptr_t last = p + n - 1;
  // One call probes up to 512 pages, or 2 MiB. Each probe takes a single byte, since access is
  // uniform within a page: from 0x1FFF for 0x2001 bytes, the probes are at 0x1FFF, 0x2000 and
  // 0x3000.
  constexpr size_t kBatch = 512;
  char sink[kBatch];
  iovec remote[kBatch];
  uintptr_t a = p;
  while (a <= last) {
    size_t k = 0;
    while (k < kBatch && a <= last) {
      remote[k++] = iovec{reinterpret_cast<void*>(a), 1};
      uintptr_t next = PageDown(a) + kVirtualPage;
      if (next == 0) break;
      a = next;
    }
    iovec local{sink, k};
    ssize_t got = process_vm_readv(getpid(), &local, 1, remote, k, 0);
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) return MappedWith(p, n, false);
    if (got != ssize_t(k)) return false;
    // a still equals the last probed address only when the inner loop stopped before advancing
    // past the top page. Without this exit the same page would be probed forever.
    if (remote[k - 1].iov_base == reinterpret_cast<void*>(a)) break;  // wrapped at the top
  }
  return true;
}

}  // namespace

QKPLAT_API LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
  uintptr_t addr = reinterpret_cast<uintptr_t>(lpAddress);
  DWORD type = flAllocationType & ~MEM_TOP_DOWN;
  // MEM_RESET keeps the pages committed but lets the kernel discard their contents.
  if (type == MEM_RESET) {
    std::lock_guard<std::mutex> g(g_lock);
    Region* r = FindRegion(addr);
    if (!r || dwSize == 0 || addr + dwSize > r->base + r->size || addr + dwSize < addr)
      return FailNull(ERROR_INVALID_ADDRESS);
    // Rounds inwards, so that data sharing a page with the range's edges survives. From 0x10800
    // for 0x2000 bytes, only the page at 0x11000 is given up.
    uintptr_t from = PageUp(addr), to = PageDown(addr + dwSize);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_FREE);
    return lpAddress;
  }
  if (dwSize == 0 || !(type & (MEM_COMMIT | MEM_RESERVE)) || (type & ~(MEM_COMMIT | MEM_RESERVE)) ||
      ToProt(flProtect) < 0)
    return FailNull(ERROR_INVALID_PARAMETER);
  // The first test keeps the subtraction in the second from wrapping; together they ensure that
  // addr + dwSize can't overflow below.
  if (dwSize > kMaxAppAddress || addr > kMaxAppAddress - dwSize) return FailNull(ERROR_INVALID_PARAMETER);

  std::lock_guard<std::mutex> g(g_lock);
  // A commit without an address has no region to work in, so it makes one, just as a reservation
  // does.
  if ((type & MEM_RESERVE) || !addr) {
    uintptr_t base = addr & ~(kGranularity - 1);
    // The size counts from the rounded-down base. For address 0x12345 and 0x1000 bytes, base is
    // 0x10000, size 0x4000 and mapped 0x10000.
    uintptr_t size = PageUp(addr + dwSize) - base;
    uintptr_t mapped = GranuleUp(size);
    base = ReserveSpace(base, mapped);
    if (!base) return FailNull(addr ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY);
    Region r{base, size, mapped, flProtect, std::vector<DWORD>(size / kVirtualPage, 0)};
    // The region isn't in the map yet, so unmapping it is all the cleanup that a failed commit
    // needs.
    if ((type & MEM_COMMIT) && !SetPages(r, base, base + size, flProtect)) {
      munmap(reinterpret_cast<void*>(base), mapped);
      return FailNull(ERROR_NOT_ENOUGH_MEMORY);
    }
    Regions().emplace(base, std::move(r));
    return reinterpret_cast<LPVOID>(base);
  }
  // Commit within a reserved region.
  Region* r = FindRegion(addr);
  // Rounds outwards: two bytes at 0x11FFF commit the pages at 0x11000 and 0x12000. Committing a
  // page again keeps its contents and only sets the protection.
  uintptr_t from = PageDown(addr), to = PageUp(addr + dwSize);
  if (!r || to > r->base + r->size) return FailNull(ERROR_INVALID_ADDRESS);
  if (!SetPages(*r, from, to, flProtect)) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
  return reinterpret_cast<LPVOID>(from);
}

QKPLAT_API BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  uintptr_t addr = reinterpret_cast<uintptr_t>(lpAddress);
  std::lock_guard<std::mutex> g(g_lock);
  if (dwFreeType == MEM_RELEASE) {
    if (dwSize != 0) return Fail(ERROR_INVALID_PARAMETER);
    // Release takes the exact base of a region, not an address inside it, and frees the whole
    // reservation.
    auto it = Regions().find(addr);
    if (it == Regions().end()) return Fail(ERROR_INVALID_ADDRESS);
    munmap(lpAddress, it->second.mapped);
    Regions().erase(it);
    return TRUE;
  }
  if (dwFreeType != MEM_DECOMMIT) return Fail(ERROR_INVALID_PARAMETER);
  Region* r = FindRegion(addr);
  if (!r || addr >= r->base + r->size) return Fail(ERROR_INVALID_ADDRESS);
  uintptr_t from = PageDown(addr);
  // A size of 0 decommits from the page of addr to the end of the region.
  uintptr_t to = dwSize ? PageUp(addr + dwSize) : r->base + r->size;
  if (to > r->base + r->size || to < from) return Fail(ERROR_INVALID_PARAMETER);
  // Drop the contents, then make the pages inaccessible again.
  madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  mprotect(reinterpret_cast<void*>(from), to - from, PROT_NONE);
  for (uintptr_t a = from; a < to; a += kVirtualPage) r->pages[(a - r->base) / kVirtualPage] = 0;
  return TRUE;
}

QKPLAT_API BOOL VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect, LPDWORD lpflOldProtect) {
  if (!lpflOldProtect || dwSize == 0 || ToProt(flNewProtect) < 0) return Fail(ERROR_INVALID_PARAMETER);
  uintptr_t addr = reinterpret_cast<uintptr_t>(lpAddress);
  std::lock_guard<std::mutex> g(g_lock);
  Region* r = FindRegion(addr);
  uintptr_t from = PageDown(addr), to = PageUp(addr + dwSize);
  if (!r || to > r->base + r->size || to < from) return Fail(ERROR_INVALID_ADDRESS);
  // Checks every page before changing one, so a range that touches a merely reserved page is
  // refused as a whole.
  for (uintptr_t a = from; a < to; a += kVirtualPage)
    if (r->pages[(a - r->base) / kVirtualPage] == 0) return Fail(ERROR_INVALID_ADDRESS);
  // The old protection reported is that of the first page, even when later pages differ.
  DWORD old = r->pages[(from - r->base) / kVirtualPage];
  if (!SetPages(*r, from, to, flNewProtect)) return Fail(ERROR_INVALID_PARAMETER);
  *lpflOldProtect = old;
  return TRUE;
}

QKPLAT_API BOOL VirtualLock(LPVOID lpAddress, SIZE_T dwSize) {
  uintptr_t from = PageDown(reinterpret_cast<uintptr_t>(lpAddress));
  uintptr_t to = PageUp(reinterpret_cast<uintptr_t>(lpAddress) + dwSize);
  if (!lpAddress || dwSize == 0 || to < from) return Fail(ERROR_INVALID_PARAMETER);
  // Works on any mapped address, not just recorded regions, so neither g_lock nor the map is
  // involved.
  if (mlock(reinterpret_cast<void*>(from), to - from) != 0)
    return Fail(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED);
  return TRUE;
}

QKPLAT_API BOOL VirtualUnlock(LPVOID lpAddress, SIZE_T dwSize) {
  uintptr_t from = PageDown(reinterpret_cast<uintptr_t>(lpAddress));
  uintptr_t to = PageUp(reinterpret_cast<uintptr_t>(lpAddress) + dwSize);
  if (!lpAddress || dwSize == 0 || to < from) return Fail(ERROR_INVALID_PARAMETER);
  if (munlock(reinterpret_cast<void*>(from), to - from) != 0) return Fail(ERROR_INVALID_ADDRESS);
  return TRUE;
}

QKPLAT_API SIZE_T VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer, SIZE_T dwLength) {
  uintptr_t addr = reinterpret_cast<uintptr_t>(lpAddress);
  if (!lpBuffer || dwLength < sizeof(MEMORY_BASIC_INFORMATION) || addr > kMaxAppAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  MEMORY_BASIC_INFORMATION mbi{};
  uintptr_t page = PageDown(addr);
  mbi.BaseAddress = reinterpret_cast<PVOID>(page);
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (Region* r = FindRegion(addr)) {
      // With base 0x10000, size 0x4000 and mapped 0x10000, a query at 0x15000 reports 0xB000 free
      // bytes.
      if (page >= r->base + r->size) {  // the unused rest of the last granule
        mbi.State = MEM_FREE;
        mbi.Protect = PAGE_NOACCESS;
        mbi.RegionSize = r->base + r->mapped - page;
      } else {
        // The reported run starts at the queried page, not at the start of the run, and ends where
        // the recorded protection changes. With two read-write pages followed by two reserved
        // ones, the first page gives 8192 bytes and the last 4096.
        size_t i = (page - r->base) / kVirtualPage, j = i;
        DWORD p = r->pages[i];
        while (j < r->pages.size() && r->pages[j] == p) ++j;
        mbi.AllocationBase = reinterpret_cast<PVOID>(r->base);
        mbi.AllocationProtect = r->allocProtect;
        mbi.RegionSize = (j - i) * kVirtualPage;
        mbi.State = p ? MEM_COMMIT : MEM_RESERVE;
        mbi.Protect = p;
        mbi.Type = MEM_PRIVATE;
      }
      *lpBuffer = mbi;
      return sizeof(mbi);
    }
  }
  // Not one of our regions: the stack, a library or another direct mapping is described from the
  // kernel's list, read after g_lock is released.
  std::vector<Mapping> maps = ReadMappings();
  size_t k = 0;
  while (k < maps.size() && maps[k].end <= addr) ++k;
  if (k == maps.size() || maps[k].start > addr) {
    uintptr_t next = k < maps.size() ? maps[k].start : kMaxAppAddress + 1;
    mbi.State = MEM_FREE;
    mbi.Protect = PAGE_NOACCESS;
    mbi.RegionSize = next - page;
  } else {
    const Mapping& m = maps[k];
    bool file = m.inode != 0;
    size_t first = k;  // a mapped file's allocation base is its lowest contiguous mapping
    while (file && first > 0 && maps[first - 1].inode == m.inode && maps[first - 1].dev == m.dev &&
           maps[first - 1].end == maps[first].start)
      --first;
    // One executable mapping marks all mappings of the file as an image, so a library's read-only
    // data is reported as MEM_IMAGE too.
    bool image = false;
    for (size_t i = first; file && i < maps.size() && maps[i].inode == m.inode && maps[i].dev == m.dev; ++i)
      image = image || maps[i].x;
    DWORD prot = m.x ? (m.w ? PAGE_EXECUTE_READWRITE : m.r ? PAGE_EXECUTE_READ : PAGE_EXECUTE)
                     : (m.w ? PAGE_READWRITE : m.r ? PAGE_READONLY : PAGE_NOACCESS);
    mbi.AllocationBase = reinterpret_cast<PVOID>(maps[first].start);
    // The kernel's list holds only the current access, so that stands in for the initial
    // protection.
    mbi.AllocationProtect = prot;
    mbi.RegionSize = m.end - page;
    // An anonymous mapping without access looks just like a reservation and is reported as one,
    // with protection 0; a file mapping counts as committed whatever its access.
    mbi.State = (prot == PAGE_NOACCESS && !file) ? MEM_RESERVE : MEM_COMMIT;
    mbi.Protect = mbi.State == MEM_RESERVE ? 0 : prot;
    mbi.Type = !file ? MEM_PRIVATE : image ? MEM_IMAGE : MEM_MAPPED;
  }
  *lpBuffer = mbi;
  return sizeof(mbi);
}

// ---- pointer checks ------------------------------------------------------------------------
QKPLAT_API BOOL IsBadReadPtr(const void* lp, UINT_PTR ucb) {
  if (ucb == 0) return FALSE;
  return Readable(reinterpret_cast<uintptr_t>(lp), ucb) ? FALSE : TRUE;
}

QKPLAT_API BOOL IsBadWritePtr(LPVOID lp, UINT_PTR ucb) {
  if (ucb == 0) return FALSE;
  uintptr_t p = reinterpret_cast<uintptr_t>(lp);
  if (p == 0 || p + ucb < p) return TRUE;
  // A probing read can't tell whether a page is writable, and a probing write would change it, so
  // the write permission comes from the list of mappings.
  return MappedWith(p, ucb, true) ? FALSE : TRUE;
}

QKPLAT_API BOOL IsBadStringPtrW(LPCWSTR lpsz, UINT_PTR ucchMax) {
  if (ucchMax == 0) return FALSE;
  uintptr_t p = reinterpret_cast<uintptr_t>(lpsz);
  if (p == 0) return TRUE;
  // The string is examined a page at a time, so a terminator at the end of one page is found
  // without touching the next, which may be unmapped.
  char buf[kVirtualPage];
  UINT_PTR left = ucchMax;  // characters still to look at
  uint16_t pendingLow = 0;
  bool havePending = false;  // a character split across a page boundary
  for (;;) {
    uintptr_t chunk = PageDown(p) + kVirtualPage - p;  // bytes up to the end of this page
    // Large counts skip the doubling, which could overflow. A pending low byte has been read
    // already, so one byte less is needed.
    uintptr_t needed = left > (UINTPTR_MAX >> 2) ? UINTPTR_MAX : left * 2 - (havePending ? 1 : 0);
    if (needed < chunk) chunk = needed;
    int rc = SafeCopy(buf, p, chunk);
    if (rc < 0) {
      if (!MappedWith(p, chunk, false)) return TRUE;
      std::memcpy(buf, reinterpret_cast<const void*>(p), chunk);
    } else if (rc == 0) {
      return TRUE;
    }
    size_t i = 0;
    if (havePending) {
      // Joins a character split between pages. With two characters at 0x1FFF, the first pass reads
      // one byte; the second reads three, completes the first character with buf[0] and continues
      // at index 1.
      uint16_t c = uint16_t(pendingLow | (uint8_t(buf[0]) << 8));
      if (c == 0 || --left == 0) return FALSE;
      havePending = false;
      i = 1;
    }
    for (; i + 1 < chunk; i += 2) {
      uint16_t c = uint16_t(uint8_t(buf[i]) | (uint8_t(buf[i + 1]) << 8));
      if (c == 0 || --left == 0) return FALSE;
    }
    if (i < chunk) {
      pendingLow = uint8_t(buf[i]);
      havePending = true;
    }
    p += chunk;
    if (p == 0) return TRUE;
  }
}

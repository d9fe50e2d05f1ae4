// libqkkernel.so as a whole: what it exports, what it leaves to the host, and what its load did.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/qklist.h"
#include "base/qkqueue.h"
#include "base/qktimer.h"
#include "base/qkversion.h"

namespace {

std::string KernelPath() {
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&QkKernel_GetVersion), &info), 0);
  return info.dli_fname ? info.dli_fname : "";
}

// The names in a shared object's dynamic symbol table: those it defines and those it imports.
struct DynamicSymbols {
  std::set<std::string> defined, imported;
};

DynamicSymbols ReadDynamicSymbols(const std::string& path) {
  DynamicSymbols out;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return out;
  struct stat st;
  fstat(fd, &st);
  void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return out;
  auto* base = static_cast<const char*>(map);
  auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_DYNSYM) continue;
    const char* names = base + sh[sh[i].sh_link].sh_offset;
    auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
    for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
      std::string name = names + syms[k].st_name;
      if (name.empty()) continue;
      (syms[k].st_shndx == SHN_UNDEF ? out.imported : out.defined).insert(name);
    }
  }
  munmap(map, size_t(st.st_size));
  return out;
}

}  // namespace

// The kernel's operator new and delete are its own: neither exported (the host keeps its
// allocator) nor imported (the kernel's allocations do not go to the host's).
TEST(KernelLibrary, KeepsItsAllocatorToItself) {
  DynamicSymbols syms = ReadDynamicSymbols(KernelPath());
  ASSERT_TRUE(syms.defined.count("_Z19QkKernel_GetVersionv"));
  for (const char* name : {"_Znwm", "_Znam", "_ZnwmRKSt9nothrow_t", "_ZnamRKSt9nothrow_t", "_ZdlPv", "_ZdaPv",
                           "_ZdlPvm", "_ZdaPvm", "_ZdlPvRKSt9nothrow_t", "_ZdaPvRKSt9nothrow_t"}) {
    EXPECT_FALSE(syms.defined.count(name)) << name << " exported";
    EXPECT_FALSE(syms.imported.count(name)) << name << " imported";
  }
  for (const std::string& name : syms.defined) EXPECT_NE(name.rfind("_ZNSt", 0), 0u) << name;

  // The host's own new is not intercepted.
  auto* host = new int[16];
  EXPECT_EQ(GlobalHandle(host), nullptr);
  delete[] host;
}

// Members of exported classes that hosts call are symbols of the library, not only inline code
// in its headers.
TEST(KernelLibrary, ExportsTheFiltersAccessors) {
  DynamicSymbols syms = ReadDynamicSymbols(KernelPath());
  for (const char* name : {"_ZNK6CQkIIR13getNumBiquadsEv", "_ZNK6CQkIIR11getChannelsEv"})
    EXPECT_TRUE(syms.defined.count(name)) << name;
}

// Names a host calls that the library once kept to itself: the first pixel of a packed bitmap, and
// the readers' limit on pixels.
TEST(KernelLibrary, ExportsPackedBitsAndTheDecodePixelLimit) {
  DynamicSymbols syms = ReadDynamicSymbols(KernelPath());
  EXPECT_TRUE(syms.defined.count("_Z15QkDibPackedBitsPK16BITMAPINFOHEADER"));
  EXPECT_TRUE(syms.defined.count("_Z21QkSetDecodePixelLimitl"));
}

TEST(KernelLibrary, LoadRecordedTheModuleAndChoseTheCounter) {
  EXPECT_EQ(QkKernel_GetVersion(), 0x11000141u);
  HMODULE self = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&QkKernel_GetVersion), &self));
  EXPECT_EQ(QkKernel_GetAppKernel(), self);
  EXPECT_NE(GetErrorMode() & (SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX), 0u);

  // The counter measures half a millisecond; the tick count could not.
  QkPlat_SetVirtualClock(TRUE);
  LONGLONG base = 0;
  QkDeltaMicrosecEx(&base);
  DWORD us = QkGetMicrosec();
  QkPlat_AdvanceClock(5000);
  EXPECT_EQ(QkGetMicrosecEx(&base), 500u);
  EXPECT_EQ(QkGetMicrosec() - us, 500u);
  QkPlat_SetVirtualClock(FALSE);
}

// The containers through the library's exported interface, as a host uses them.
TEST(KernelLibrary, ContainersThroughTheExports) {
  tQKLIST* list = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&list, sizeof(int), -1, -1, QKLIST_ITEMS | QKLIST_LOCKED), S_OK);
  auto cmp = [](ULONG_PTR, const void* a, const void* b) -> INT {
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
  };
  for (int v : {5, 3, 9, 1}) {
    INT at = QkList_FindSortedInsertIndexRange(list, &v, 0, -1, cmp);
    ASSERT_EQ(QkList_InsertList(list, at, &v, 1), S_OK);
  }
  const int* items = reinterpret_cast<const int*>(list->items);
  EXPECT_EQ(std::vector<int>(items, items + list->itemCount), (std::vector<int>{1, 3, 5, 9}));
  EXPECT_EQ(QkList_Destroy(list), S_OK);

  tQKQHEAD head{};
  ASSERT_TRUE(QkQueueInitialize(&head));
  tQKQELM a{}, b{};
  QkQueueInsert(&head, &a);
  QkQueueInsertHead(&head, &b);
  EXPECT_EQ(QkQueueRemove(&head, 0), &b);
  EXPECT_EQ(QkQueueRemove(&head, 0), &a);
  QkQueueDelete(&head);
}

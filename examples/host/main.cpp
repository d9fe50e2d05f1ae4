// A small host: loads libqkkernel.so as the suite's application does, asks for the kernel
// version, keeps a sorted list and passes work through a queue, and unloads the kernel again.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

#include "base/qklist.h"
#include "base/qkqueue.h"

namespace {

void* g_kernel = nullptr;

// An exported function by its (C++) symbol name.
template <class Fn>
Fn Export(const char* symbol) {
  Fn f = reinterpret_cast<Fn>(dlsym(g_kernel, symbol));
  if (!f) std::fprintf(stderr, "missing export %s\n", symbol);
  return f;
}

INT CompareInts(ULONG_PTR, const void* a, const void* b) {
  INT x = *static_cast<const INT*>(a), y = *static_cast<const INT*>(b);
  return (x > y) - (x < y);
}

struct Job {
  tQKQELM links;  // first member: the queue's links
  int number;
};

int ShowList() {
  auto create = Export<decltype(&QkList_CreateExZ)>("_Z16QkList_CreateExZPP7tQKLISTmiijmmm");
  auto destroy = Export<decltype(&QkList_Destroy)>("_Z14QkList_DestroyP7tQKLIST");
  auto insert = Export<decltype(&QkList_InsertList)>("_Z17QkList_InsertListP7tQKLISTiPKvi");
  auto insertIndex = Export<decltype(&QkList_FindSortedInsertIndexRange)>(
      "_Z33QkList_FindSortedInsertIndexRangeP7tQKLISTPKviiPFimS2_S2_E");
  auto find = Export<decltype(&QkList_FindSortedItemRange)>("_Z26QkList_FindSortedItemRangeP7tQKLISTPKviiPFimS2_S2_E");
  if (!create || !destroy || !insert || !insertIndex || !find) return 1;

  tQKLIST* list = nullptr;
  if (create(&list, sizeof(INT), -1, -1, QKLIST_ITEMS | QKLIST_LOCKED, 0, 0, 0) != S_OK) return 1;
  const INT numbers[] = {42, 7, 19, 3, 88, 19, 56};
  for (INT n : numbers) insert(list, insertIndex(list, &n, 0, -1, CompareInts), &n, 1);
  std::printf("sorted list of %d items:", list->itemCount);
  const INT* items = reinterpret_cast<const INT*>(list->items);
  for (INT i = 0; i < list->itemCount; ++i) std::printf(" %d", items[i]);
  INT key = 56;
  std::printf("\n56 found at index %d\n", find(list, &key, 0, -1, CompareInts));
  destroy(list);
  return 0;
}

int ShowQueue() {
  auto init = Export<decltype(&QkQueueInitialize)>("_Z17QkQueueInitializeP8tQKQHEAD");
  auto del = Export<decltype(&QkQueueDelete)>("_Z13QkQueueDeleteP8tQKQHEAD");
  auto put = Export<decltype(&QkQueueInsert)>("_Z13QkQueueInsertP8tQKQHEADP7tQKQELM");
  auto putFront = Export<decltype(&QkQueueInsertHead)>("_Z17QkQueueInsertHeadP8tQKQHEADP7tQKQELM");
  auto take = Export<decltype(&QkQueueRemove)>("_Z13QkQueueRemoveP8tQKQHEADj");
  if (!init || !del || !put || !putFront || !take) return 1;

  tQKQHEAD head{};
  if (!init(&head)) return 1;
  Job jobs[4] = {{{}, 1}, {{}, 2}, {{}, 3}, {{}, 0}};
  for (int i = 0; i < 3; ++i) put(&head, &jobs[i].links);
  putFront(&head, &jobs[3].links);  // urgent
  std::printf("queue hands out jobs:");
  while (tQKQELM* e = take(&head, 0)) std::printf(" %d", reinterpret_cast<Job*>(e)->number);
  std::printf("\n");
  del(&head);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : QK_KERNEL_PATH;
  g_kernel = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!g_kernel) {
    std::fprintf(stderr, "cannot load the kernel: %s\n", dlerror());
    return 1;
  }
  std::printf("loaded %s\n", path);

  auto getVersion = Export<uint32_t (*)()>("_Z19QkKernel_GetVersionv");
  if (!getVersion) {
    dlclose(g_kernel);
    return 1;
  }
  // Major version in the top byte, minor in the next, the build in the low 16 bits.
  const uint32_t version = getVersion();
  std::printf("kernel version %u.%u (build %u)\n", version >> 24, (version >> 16) & 0xff, version & 0xffff);
  int rc = ShowList() | ShowQueue();

  if (dlclose(g_kernel) != 0) {
    std::fprintf(stderr, "unload failed: %s\n", dlerror());
    return 1;
  }
  std::printf("unloaded\n");
  return rc;
}

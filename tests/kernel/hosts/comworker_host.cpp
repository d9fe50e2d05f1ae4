// A host that loads the kernel with dlopen and uses a file I/O COM worker thread as the manager
// does: threads of its own take turns (under a lock) to have the test plug-in's class objects
// made on the worker, which loads the plug-in there. Then it stops the worker and unloads the
// kernel; and once more without stopping, when the running worker must keep the kernel loaded
// (its thread waits inside it). Exit status: the number of failed checks.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "fioplugin.h"
#include "shared/filemng/qkcomworker.h"

namespace {

int g_hostFailures = 0;

#define WORKER_CHECK(cond)                                                             \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_hostFailures;                                                             \
    }                                                                           \
  } while (0)

struct WorkerKernel {
  decltype(&QkComWorker_Init) init = nullptr;
  decltype(&RunOnComWorkerThread) run = nullptr;
  decltype(&QkComWorker_Stop) stop = nullptr;
};

bool ResolveWorker(void* kernel, WorkerKernel* k) {
  k->init = reinterpret_cast<decltype(k->init)>(dlsym(kernel, "_Z16QkComWorker_InitP12_QKCOMWORKER"));
  k->run = reinterpret_cast<decltype(k->run)>(dlsym(kernel, "_Z20RunOnComWorkerThreadP12_QKCOMWORKERPFjmEmPj"));
  k->stop = reinterpret_cast<decltype(k->stop)>(dlsym(kernel, "_Z16QkComWorker_StopP12_QKCOMWORKER"));
  return k->init && k->run && k->stop;
}

// The request: load the plug-in (once per process, as the manager does on its worker) and make a
// reader class object; the value is the thread it ran on, or 0.
DWORD MakeReaderClass(ULONG_PTR) {
  HMODULE plugin = LoadLibraryW(u"" QKTEST_FIOPLUGIN_PATH16);
  if (!plugin) return 0;
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(plugin, "DllGetClassObject"));
  IClassFactory* factory = nullptr;
  IQkReadFileClass* cls = nullptr;
  DWORD ran = 0;
  if (get && SUCCEEDED(get(CLSID_QkTestFioReader, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
    if (SUCCEEDED(factory->CreateInstance(nullptr, IID_IQkReadFileClass, reinterpret_cast<void**>(&cls)))) {
      GUID id{};
      if (cls->GetClassID(&id) == S_OK && id == CLSID_QkTestFioReader) ran = GetCurrentThreadId();
      cls->Release();
    }
    factory->Release();
  }
  FreeLibrary(plugin);
  return ran;
}

void Rounds(const WorkerKernel& k, _QKCOMWORKER* worker) {
  std::mutex turn;
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::lock_guard<std::mutex> lock(turn);
        DWORD ran = 0;
        if (k.run(worker, MakeReaderClass, 0, &ran) != S_OK || ran == 0 || ran != worker->threadId) ++bad;
      }
    });
  for (std::thread& c : callers) c.join();
  WORKER_CHECK(bad.load() == 0);
}

}  // namespace

int main() {
  void* kernel = dlopen(QK_KERNEL_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!kernel) {
    std::fprintf(stderr, "cannot load the kernel: %s\n", dlerror());
    return 100;
  }
  WorkerKernel k;
  if (!ResolveWorker(kernel, &k)) {
    std::fprintf(stderr, "missing exports\n");
    return 101;
  }
  _QKCOMWORKER worker;
  k.init(&worker);
  Rounds(k, &worker);
  k.stop(&worker);
  WORKER_CHECK(worker.hThread == nullptr);
  WORKER_CHECK(dlclose(kernel) == 0);
  WORKER_CHECK(dlopen(QK_KERNEL_PATH, RTLD_NOW | RTLD_NOLOAD) == nullptr);  // stopped: nothing kept it

  kernel = dlopen(QK_KERNEL_PATH, RTLD_NOW | RTLD_LOCAL);
  WORKER_CHECK(kernel != nullptr && ResolveWorker(kernel, &k));
  if (!kernel) return g_hostFailures;
  static _QKCOMWORKER left;
  k.init(&left);
  Rounds(k, &left);
  WORKER_CHECK(dlclose(kernel) == 0);
  void* still = dlopen(QK_KERNEL_PATH, RTLD_NOW | RTLD_NOLOAD);
  WORKER_CHECK(still != nullptr);  // the worker's thread holds the kernel
  if (still) {
    // The host thinks better of it: the worker answers, and its stop lets the kernel go.
    DWORD ran = 0;
    WORKER_CHECK(k.run(&left, MakeReaderClass, 0, &ran) == S_OK && ran == left.threadId);
    k.stop(&left);
    WORKER_CHECK(dlclose(still) == 0);
    WORKER_CHECK(dlopen(QK_KERNEL_PATH, RTLD_NOW | RTLD_NOLOAD) == nullptr);
  }
  return g_hostFailures;
}

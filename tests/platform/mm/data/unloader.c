/* Loads a module that uses the platform layer (which comes with it), runs its timers, unloads it,
   and checks that the layer and every thread it started are gone. Exit code 0 when so. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int LayerMapped(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  return info->dlpi_name && strstr(info->dlpi_name, "libqkplatform") != NULL;
}

enum { kMaxThreads = 64 };
static long g_before[kMaxThreads];
static int g_beforeCount = 0;

/* The threads of the process that were not there before the load (with record, those there now
   are noted as the ones before). */
static int NewThreads(int record) {
  DIR* d = opendir("/proc/self/task");
  int n = 0;
  struct dirent* e;
  if (!d) return -1;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.') continue;
    long tid = strtol(e->d_name, NULL, 10);
    int seen = 0;
    for (int i = 0; i < g_beforeCount; i++) seen |= g_before[i] == tid;
    if (record && g_beforeCount < kMaxThreads) g_before[g_beforeCount++] = tid;
    if (!seen) n++;
  }
  closedir(d);
  return n;
}

static void* Nothing(void* p) { return p; }

/* The layer keeps its process-wide tables for the life of the process: once it is unloaded, the
   leak checker of a sanitizer build would report them. */
__attribute__((visibility("default"), used)) const char* __asan_default_options(void) { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  /* A sanitizer's run-time may start a thread of its own with the first thread of the process (the
     thread sanitizer does): one comes and goes before the threads there are noted. */
  pthread_t first;
  if (pthread_create(&first, NULL, Nothing, NULL) != 0 || pthread_join(first, NULL) != 0) return 108;
  NewThreads(1);
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "%s\n", dlerror());
    return 101;
  }
  int (*run)(void) = (int (*)(void))dlsym(module, "QkTestRunTimers");
  if (!run) return 102;
  int calls = run();
  if (calls <= 0) return 103;
  if (NewThreads(0) < 2) return 104; /* the engine's threads ran */
  if (dlclose(module) != 0) return 105;
  if (dl_iterate_phdr(LayerMapped, NULL)) return 106;
  int left = NewThreads(0);
  if (left != 0) {
    fprintf(stderr, "%d threads left\n", left);
    return 107;
  }
  return 0;
}

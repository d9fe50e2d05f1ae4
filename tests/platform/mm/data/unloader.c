/* Loads a module that uses the platform layer (which comes with it), runs its timers, unloads it,
   and checks that the layer and every thread it started are gone. Exit code 0 when so. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

static int LayerMapped(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  return info->dlpi_name && strstr(info->dlpi_name, "libqkplatform") != NULL;
}

static int Threads(void) {
  DIR* d = opendir("/proc/self/task");
  int n = 0;
  struct dirent* e;
  if (!d) return -1;
  while ((e = readdir(d)) != NULL)
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

/* The layer keeps its process-wide tables for the life of the process: once it is unloaded, the
   leak checker of a sanitizer build would report them. */
__attribute__((visibility("default"), used)) const char* __asan_default_options(void) { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "%s\n", dlerror());
    return 101;
  }
  int (*run)(void) = (int (*)(void))dlsym(module, "QkTestRunTimers");
  if (!run) return 102;
  int calls = run();
  if (calls <= 0) return 103;
  if (Threads() < 3) return 104; /* the engine's threads ran */
  if (dlclose(module) != 0) return 105;
  if (dl_iterate_phdr(LayerMapped, NULL)) return 106;
  int left = Threads();
  if (left != 1) {
    fprintf(stderr, "%d threads left\n", left);
    return 107;
  }
  return 0;
}

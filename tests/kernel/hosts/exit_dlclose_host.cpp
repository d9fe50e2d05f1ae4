// A host that loads the kernel with dlopen, uses it and unloads it with dlclose before main
// returns.
#include "exit_host.h"

int main() {
  void* kernel = dlopen(QK_KERNEL_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!kernel) {
    std::fprintf(stderr, "cannot load the kernel: %s\n", dlerror());
    return 1;
  }
  exithost::Kernel k;
  if (!exithost::Resolve(kernel, &k) || !exithost::Work(k, true)) return 1;
  return dlclose(kernel) == 0 ? 0 : 1;
}

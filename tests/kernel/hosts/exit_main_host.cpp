// A host that loads the kernel with dlopen and never unloads it: main returns while two threads
// still use it.
#include "exit_host.h"

int main() {
  void* kernel = dlopen(QK_KERNEL_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!kernel) {
    std::fprintf(stderr, "cannot load the kernel: %s\n", dlerror());
    return 1;
  }
  static exithost::Kernel k;
  if (!exithost::Resolve(kernel, &k) || !exithost::Work(k, true)) return 1;
  exithost::StartTickers(k, 2);
  return 0;
}

// A host whose second thread loads the kernel with dlopen, uses it and ends the process with
// exit() while main waits for that thread.
#include "exit_host.h"

int main() {
  std::thread second([] {
    void* kernel = dlopen(QK_KERNEL_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!kernel) {
      std::fprintf(stderr, "cannot load the kernel: %s\n", dlerror());
      std::exit(1);
    }
    static exithost::Kernel k;
    if (!exithost::Resolve(kernel, &k) || !exithost::Work(k, true)) std::exit(1);
    std::exit(0);
  });
  second.join();
  return 1;  // not reached: the second thread ends the process
}

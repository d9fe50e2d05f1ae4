// A host that loads and unloads the kernel again and again (each unload really takes it out of the
// process), then loads it once more and leaves it loaded when main returns.
#include <link.h>

#include <cstring>

#include "exit_host.h"

namespace {

bool KernelMapped() {
  return dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void*) {
               return info->dlpi_name && std::strstr(info->dlpi_name, "libqkkernel") ? 1 : 0;
             },
             nullptr) != 0;
}

}  // namespace

int main() {
  for (int round = 0; round < 4; ++round) {
    void* kernel = dlopen(QK_KERNEL_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!kernel) {
      std::fprintf(stderr, "cannot load the kernel: %s\n", dlerror());
      return 1;
    }
    exithost::Kernel k;
    if (!exithost::Resolve(kernel, &k) || !exithost::Work(k, round == 0)) return 1;
    if (round == 3) break;
    if (dlclose(kernel) != 0 || KernelMapped()) {
      std::fprintf(stderr, "the kernel stayed loaded\n");
      return 1;
    }
  }
  return 0;
}

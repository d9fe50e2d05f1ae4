// A host linked with the kernel at build time: main returns while two threads still use it.
#include "exit_host.h"

int main() {
  static exithost::Kernel k;
  if (QkKernel_GetVersion() != 0x11000141u || !exithost::Resolve(RTLD_DEFAULT, &k) || !exithost::Work(k, true))
    return 1;
  exithost::StartTickers(k, 2);
  return 0;
}

// A host that loads and unloads the kernel again and again (each unload really takes it out of the
// process, with the memory it kept between calls), then loads it once more and leaves it loaded when
// main returns.
#include <link.h>

#include <cstring>
#include <fstream>
#include <string>

#include "exit_host.h"

namespace {

bool KernelMapped() {
  return dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void*) {
               return info->dlpi_name && std::strstr(info->dlpi_name, "libqkkernel") ? 1 : 0;
             },
             nullptr) != 0;
}

// The process's address space in KiB.
long VmSizeKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

// A 512 x 512 blur, whose scratch blocks (about 8 MiB) the kernel keeps for a next call.
bool Blur(void* kernel) {
  using Fn = HRESULT (*)(void*, const RECT*, INT32, const RECT*, const void*, const RECT*, INT32, const RECT*,
                         double, double, DWORD);
  Fn blur = nullptr;
  if (!exithost::Find(kernel, "_Z17QkDibGaussianBlurPvPK4RECTiS2_PKvS2_iS2_ddj", &blur)) return false;
  constexpr int kSide = 512;
  std::vector<BYTE> pixels(size_t(kSide) * kSide * 4, 0x80);
  const RECT bounds{0, 0, kSide, kSide};
  const bool ok = blur(pixels.data(), &bounds, kSide * 4, &bounds, pixels.data(), &bounds, kSide * 4, &bounds, 3.0,
                       3.0, 4) == S_OK &&
                  pixels[size_t(kSide) * kSide * 2] == 0x80;
  if (!ok) std::fprintf(stderr, "the blur answered wrongly\n");
  return ok;
}

}  // namespace

int main() {
  long unloaded = -1;
  for (int round = 0; round < 4; ++round) {
    void* kernel = dlopen(QK_KERNEL_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!kernel) {
      std::fprintf(stderr, "cannot load the kernel: %s\n", dlerror());
      return 1;
    }
    exithost::Kernel k;
    if (!exithost::Resolve(kernel, &k) || !exithost::Work(k, round == 0) || !Blur(kernel)) return 1;
    if (round == 3) break;
    if (dlclose(kernel) != 0 || KernelMapped()) {
      std::fprintf(stderr, "the kernel stayed loaded\n");
      return 1;
    }
    // Later rounds end where the first ended: nothing a round kept outlives the unload (two rounds
    // of kept blocks would be 16 MiB).
    const long size = VmSizeKiB();
    if (round == 0) unloaded = size;
    if (size < 0 || size > unloaded + 12288) {
      std::fprintf(stderr, "round %d left %ld KiB more mapped than the first\n", round, size - unloaded);
      return 1;
    }
  }
  return 0;
}

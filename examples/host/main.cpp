// A small host: loads libqkkernel.so as the suite's application does, reports what it
// finds and unloads it again.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : QK_KERNEL_PATH;
  void* kernel = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!kernel) {
    std::fprintf(stderr, "cannot load the kernel: %s\n", dlerror());
    return 1;
  }
  std::printf("loaded %s\n", path);

  using GetVersionFn = uint32_t (*)();
  auto getVersion = reinterpret_cast<GetVersionFn>(dlsym(kernel, "_Z19QkKernel_GetVersionv"));
  if (!getVersion) {
    std::fprintf(stderr, "QkKernel_GetVersion is not exported\n");
    dlclose(kernel);
    return 1;
  }
  std::printf("QkKernel_GetVersion: 0x%08x\n", getVersion());

  if (dlclose(kernel) != 0) {
    std::fprintf(stderr, "unload failed: %s\n", dlerror());
    return 1;
  }
  std::printf("unloaded\n");
  return 0;
}

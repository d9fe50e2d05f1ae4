// Shell-link files of any bytes: read within their size; the ones that read well give texts that
// end inside their fields.
#include <cstdint>
#include <cstdlib>

#include "platform/qkwin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QKPLAT_SHELLLINKINFO info;
  if (!QkPlat_ParseShellLink(data, size, &info)) return 0;
  if (lstrlenW(info.target) >= 520 || lstrlenW(info.arguments) >= 1024 || lstrlenW(info.iconLocation) >= 520)
    std::abort();
  return 0;
}

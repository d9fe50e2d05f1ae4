// A host that uses the kernel through its window classes alone: it names none of the kernel's
// functions and creates a fader by its class name, which the kernel registered when it loaded.
// Linked with --as-needed, it still needs the kernel linked by the package's flags.
#include <cstdio>

#include "platform/qkwin.h"

int main() {
  HWND fader = CreateWindowExW(0, u"QkKrn_Fader_Class", u"", WS_POPUP | WS_VISIBLE, 0, 0, 40, 200, nullptr, nullptr,
                               nullptr, nullptr);
  if (!fader) {
    std::fprintf(stderr, "no fader (error %u)\n", GetLastError());
    return 1;
  }
  DestroyWindow(fader);
  return 0;
}

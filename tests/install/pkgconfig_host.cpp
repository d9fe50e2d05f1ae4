// A host linked against the installed kernel through pkg-config. It checks the kernel's version,
// then reads a plug-in's string and a kernel string in English and in German, which come from the
// language modules beside the plug-in and beside the installed kernel.
// Usage: pkgconfig_host <path of the plug-in>
#include <cstdio>
#include <string>

#include "base/qkconvert.h"
#include "base/qklang.h"
#include "base/qkstrings.h"
#include "base/qkversion.h"
#include "platform/qkwin.h"

namespace {

std::string Narrow(LPCWSTR s) {
  std::string out;
  for (; s && *s; ++s) out += *s < 0x80 ? char(*s) : '?';
  return out;
}

bool Expect(const char* what, LPCWSTR got, const char* want) {
  const std::string text = Narrow(got);
  std::printf("%s: %s\n", what, text.c_str());
  if (text == want) return true;
  std::fprintf(stderr, "%s: expected \"%s\"\n", what, want);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const DWORD version = QkKernel_GetVersion();
  std::printf("kernel version %u.%u (build %u)\n", version >> 24, (version >> 16) & 0xff, version & 0xffff);
  if (version != QKKERNEL_VERSION) return 1;

  std::u16string path(argv[1], argv[1] + std::char_traits<char>::length(argv[1]));
  HMODULE plugin = LoadLibraryW(path.c_str());
  HQKLANG lang = nullptr;
  if (!plugin || QkLang_Open(&lang, plugin, 0, 0) != S_OK) {
    std::fprintf(stderr, "cannot open the plug-in %s (error %u)\n", argv[1], GetLastError());
    return 1;
  }
  bool ok = true;
  const DWORD kGreeting = 1;
  for (DWORD lcid : {1033u, 1031u}) {
    QkLang_UpdateKernelLCID(lang, lcid);
    const bool german = lcid == 1031;
    ok &= Expect("plug-in", QkGetString(lang, kGreeting), german ? "Hallo" : "Hello");
    ok &= Expect("kernel", QkGetLabeledStringFixed(-100, 0, -50, nullptr), german ? "-Unendl." : "-Inf.");
  }
  QkLang_Close(lang);
  FreeLibrary(plugin);
  return ok ? 0 : 1;
}

// The module runner's work (rundll32.exe calls it with its raw command line).
#include "platform/modules/winrunner.h"

#include <cstdio>
#include <string>

#include "platform/core/qkplat_internal.h"
#include "platform/core/winshowcmd.h"
#include "platform/files/winfile.h"
#include "platform/modules/winmodule.h"
#include "platform/process/winproc_internal.h"
#include "platform/text/wintext.h"

namespace {

// Turns a raw command line into one call of a module's function: the line is split with a file
// test that settles where the path ends, the module is loaded, the entry looked up and the tail
// converted for it. Each stage that fails prints its own message and returns 1, and the module is
// released on every path after a successful load.
bool RunnerIsFile(const std::u16string& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The first call measures, the second fills. An empty text returns early because
// WideCharToMultiByte treats a length of 0 as an error.
std::string RunnerAnsi(const std::u16string& s) {
  if (s.empty()) return std::string();
  int n = WideCharToMultiByte(CP_ACP, 0, s.c_str(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, s.c_str(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

QKPLAT_API int QkPlat_RunModuleEntry(LPCWSTR commandLine) {
  std::u16string path, tail;
  std::string entry;
  std::u16string_view args = qkplat::ArgumentsAfterProgram(commandLine ? commandLine : u"");
  if (!qkplat::SplitRunnerArguments(args, RunnerIsFile, &path, &entry, &tail)) {
    // No file before any ",entry": with such a comma the module is missing, else the line is wrong.
    if (qkplat::SplitRunnerArguments(args, [](const std::u16string&) { return true; }, &path, &entry, &tail)) {
      fprintf(stderr, "rundll32: the module %s was not found\n", qkplat::Utf16ToUtf8(path).c_str());
    } else {
      fprintf(stderr, "rundll32: usage: rundll32.exe <module>,<entry> [arguments]\n");
    }
    return 1;
  }
  // A file name without an extension is taken as it is (the loader would add ".dll").
  size_t name = path.find_last_of(u"\\/");
  // Only the part after the last separator counts: "C:\tools.d\foo" becomes "C:\tools.d\foo."
  // although its folder has a dot.
  if (path.find(u'.', name == std::u16string::npos ? 0 : name + 1) == std::u16string::npos) path += u'.';
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) {
    // Read before any output, since printing may change the last error.
    DWORD error = GetLastError();
    if (error == ERROR_BAD_EXE_FORMAT) {
      fprintf(stderr, "rundll32: %s is not a module (error %u)\n", qkplat::Utf16ToUtf8(path).c_str(), unsigned(error));
    } else {
      fprintf(stderr, "rundll32: the module %s cannot be loaded (error %u)\n", qkplat::Utf16ToUtf8(path).c_str(),
              unsigned(error));
    }
    return 1;
  }
  using Entry = void (*)(HWND, HINSTANCE, LPSTR, int);
  auto run = reinterpret_cast<Entry>(GetProcAddress(module, entry.c_str()));
  if (!run) {
    fprintf(stderr, "rundll32: the module has no entry point %s\n", entry.c_str());
    FreeLibrary(module);
    return 1;
  }
  // The entry takes a writable LPSTR, so the tail needs a buffer of its own that lives until the
  // call returns.
  std::string ansi = RunnerAnsi(tail);
  run(nullptr, reinterpret_cast<HINSTANCE>(module), ansi.data(), SW_SHOWDEFAULT);
  FreeLibrary(module);
  return 0;
}

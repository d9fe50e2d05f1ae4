// rundll32.exe, the module runner: "rundll32.exe <module path>,<entry> <tail>" loads the module,
// calls its entry point
//   extern "C" void Entry(HWND hwnd, HINSTANCE module, LPSTR tail, int showCommand)
// with a null window, the module, the rest of the command line in the ANSI code page and
// SW_SHOWDEFAULT, and exits with 0 when the entry returns.
//
// The command line is the raw one (GetCommandLineW). Module paths may hold spaces: the path ends
// at the first "," that is followed by a name and whose left part names an existing file (see
// SplitRunnerArguments); the path may also be quoted. A missing module, a file that is not a
// module and a missing entry point are reported as such on standard error, with the exit code 1.
#include <cstdio>
#include <string>

#include "platform/core/qkplat_internal.h"
#include "platform/process/winproc_internal.h"
#include "platform/qkwin.h"

namespace {

bool IsFile(const std::u16string& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string Utf8(const std::u16string& s) { return qkplat::Utf16ToUtf8(s); }

std::string Ansi(const std::u16string& s) {
  if (s.empty()) return std::string();
  int n = WideCharToMultiByte(CP_ACP, 0, s.c_str(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, s.c_str(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  std::u16string path, tail;
  std::string entry;
  std::u16string_view args = qkplat::ArgumentsAfterProgram(GetCommandLineW());
  if (!qkplat::SplitRunnerArguments(args, IsFile, &path, &entry, &tail)) {
    // No file before any ",entry": with such a comma the module is missing, else the line is wrong.
    if (qkplat::SplitRunnerArguments(args, [](const std::u16string&) { return true; }, &path, &entry, &tail)) {
      fprintf(stderr, "rundll32: the module %s was not found\n", Utf8(path).c_str());
    } else {
      fprintf(stderr, "rundll32: usage: rundll32.exe <module>,<entry> [arguments]\n");
    }
    return 1;
  }
  // A file name without an extension is taken as it is (the loader would add ".dll").
  size_t name = path.find_last_of(u"\\/");
  if (path.find(u'.', name == std::u16string::npos ? 0 : name + 1) == std::u16string::npos) path += u'.';
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) {
    DWORD error = GetLastError();
    if (error == ERROR_BAD_EXE_FORMAT) {
      fprintf(stderr, "rundll32: %s is not a module (error %u)\n", Utf8(path).c_str(), unsigned(error));
    } else {
      fprintf(stderr, "rundll32: the module %s cannot be loaded (error %u)\n", Utf8(path).c_str(), unsigned(error));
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
  std::string ansi = Ansi(tail);
  run(nullptr, reinterpret_cast<HINSTANCE>(module), ansi.data(), SW_SHOWDEFAULT);
  FreeLibrary(module);
  return 0;
}

// Child modules of the scan tests, started by the module runner in place of the kernel's entry
// with the same command-line tail "<flags>;<event>;<mapping>;0x<handle>":
// - QkTestGrovelSilent never answers (and stays until it is ended);
// - QkTestGrovelHang signals the event and then stays silent;
// - QkTestGrovelCrash signals the event, sends one text and then ends by abort, as a plug-in that
//   crashes the child while it is probed. Each start adds a line to the file named by
//   QKTEST_GROVEL_STARTS, when set.
// As a plug-in library, its classes throw when they are asked for (a plug-in that fails hard
// while the scan probes it).
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/qkwin.h"

namespace {

bool SplitTail(const char* tail, std::string parts[4]) {
  std::string s = tail ? tail : "";
  for (int i = 0; i < 3; ++i) {
    const size_t at = s.find(';');
    if (at == std::string::npos) return false;
    parts[i] = s.substr(0, at);
    s.erase(0, at + 1);
  }
  parts[3] = s;
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void QkTestGrovelSilent(HWND, HINSTANCE, LPSTR, int) {
  Sleep(30000);
}

extern "C" __attribute__((visibility("default"))) void QkTestGrovelHang(HWND, HINSTANCE, LPSTR tail, int) {
  std::string parts[4];
  if (!SplitTail(tail, parts)) return;
  std::u16string event(parts[1].begin(), parts[1].end());
  HANDLE ev = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, event.c_str());
  if (!ev) return;
  SetEvent(ev);
  Sleep(30000);
}

extern "C" __attribute__((visibility("default"))) void QkTestGrovelCrash(HWND, HINSTANCE, LPSTR tail, int) {
  if (const char* starts = getenv("QKTEST_GROVEL_STARTS")) {
    if (FILE* f = fopen(starts, "a")) {
      fputs("start\n", f);
      fclose(f);
    }
  }
  std::string parts[4];
  if (!SplitTail(tail, parts)) return;
  std::u16string event(parts[1].begin(), parts[1].end());
  HANDLE ev = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, event.c_str());
  if (!ev) return;
  const HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(strtoull(parts[3].c_str(), nullptr, 16)));
  SetEvent(ev);
  // The event before the text: the parent then reads it and goes back to waiting, so that the
  // child's end finds it with nothing pending.
  BYTE record[528] = {};
  const DWORD kind = 3;
  std::memcpy(record, &kind, 4);
  const char16_t text[] = u"Querying Crasher";
  std::memcpy(record + 4, text, sizeof text);
  DWORD written = 0;
  WriteFile(pipe, record, sizeof record, &written, nullptr);
  Sleep(300);
  abort();
}

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID, REFIID, void**) {
  throw std::runtime_error("a plug-in that fails while it is created");
}

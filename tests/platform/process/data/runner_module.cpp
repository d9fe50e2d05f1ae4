// A module for the module runner. Its entry point takes "mode;event;mapping;0x<handle>[;0x<handle>]"
// (the form of the plug-in scan's child), writes what it was given into the named mapping (see
// runner_report.h) and then, by mode:
//   5  writes three 528-byte records to the pipe handle, signalling the event after each;
//   6  writes "ok" to the first handle and tries the second, reporting both results;
//   7  waits for the event (set by the parent), then signals the event "<event>.done".
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/qkwin.h"
#include "runner_report.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }  // ASCII names

}  // namespace

extern "C" __attribute__((visibility("default"))) void TestEntry(HWND hwnd, HINSTANCE module, LPSTR tail, int show) {
  std::vector<std::string> parts;
  std::string text(tail ? tail : "");
  for (size_t pos = 0;;) {
    size_t semi = text.find(';', pos);
    parts.push_back(text.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  if (parts.size() < 4) return;
  int mode = atoi(parts[0].c_str());
  HANDLE first = reinterpret_cast<HANDLE>(uintptr_t(strtoull(parts[3].c_str(), nullptr, 16)));
  // Handles are tried before this entry makes any of its own, so that a value that was not
  // inherited cannot meet one of them.
  DWORD written = 0, firstError = 0, secondError = 0;
  if (mode == 6) {
    firstError = WriteFile(first, "ok", 2, &written, nullptr) ? 0 : GetLastError();
    HANDLE second = parts.size() > 4 ? reinterpret_cast<HANDLE>(uintptr_t(strtoull(parts[4].c_str(), nullptr, 16)))
                                     : nullptr;
    secondError = WriteFile(second, "no", 2, &written, nullptr) ? 0 : GetLastError();
  }
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, Wide(parts[1]).c_str());
  HANDLE map = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, Wide(parts[2]).c_str());
  auto* view = map ? static_cast<RunnerReport*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
  if (!ev || !view) return;
  view->childSaw = view->parentMark;
  view->childSawEnd = RunnerReportEnd(view)[0];
  RunnerReportEnd(view)[1] = kChildMark;
  view->hwndWasNull = hwnd == nullptr;
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&TestEntry), &self);
  view->moduleMatches = self && self == reinterpret_cast<HMODULE>(module);
  view->show = uint32_t(show);
  view->firstError = firstError;
  view->secondError = secondError;
  strncpy(view->tail, text.c_str(), sizeof view->tail - 1);
  std::u16string line = GetCommandLineW();
  view->commandLineLength = uint32_t(line.size());
  memcpy(view->commandLine, line.data(), std::min(line.size(), std::size(view->commandLine)) * sizeof(char16_t));
  if (mode == 5) {
    for (uint32_t i = 0; i < 3; ++i) {
      uint8_t record[528] = {};
      uint32_t kind = 3;
      memcpy(record, &kind, 4);
      std::u16string msg = u"record " + std::u16string(1, char16_t(u'1' + i));
      memcpy(record + 4, msg.data(), msg.size() * 2);
      if (!WriteFile(first, record, sizeof record, &written, nullptr)) break;
      __atomic_store_n(&view->recordsWritten, i + 1, __ATOMIC_SEQ_CST);
      SetEvent(ev);
    }
  } else if (mode == 7) {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, Wide(parts[1] + ".done").c_str());
    if (WaitForSingleObject(ev, 60000) == WAIT_OBJECT_0) view->sawParentEvent = 1;
    SetEvent(done);
    CloseHandle(done);
  }
  UnmapViewOfFile(view);
  CloseHandle(map);
  CloseHandle(ev);
}

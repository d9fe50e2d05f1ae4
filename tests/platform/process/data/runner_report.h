// What the runner's test module reports, at the start of the named mapping (311,300 bytes, as the
// plug-in scan's result area), and the marks at its end that parent and child write for each other.
#pragma once
#include <cstdint>

constexpr uint32_t kRunnerMapSize = 311300;
constexpr uint32_t kParentMark = 0x50415254;  // "TRAP"
constexpr uint32_t kChildMark = 0x43484C44;

struct RunnerReport {
  uint32_t parentMark;   // written by the parent
  uint32_t childSaw;     // the parent's mark as the child read it
  uint32_t childSawEnd;  // the parent's mark at the end of the mapping, as the child read it
  uint32_t hwndWasNull;
  uint32_t moduleMatches;  // 1: the module handle is the module's
  uint32_t show;
  uint32_t firstError;
  uint32_t secondError;
  uint32_t sawParentEvent;
  uint32_t commandLineLength;
  uint32_t recordsWritten;  // mode 5: records whose WriteFile has returned
  char tail[1024];
  char16_t commandLine[4096];
};

// The last two 32-bit words of the mapping: the parent's mark, then the child's.
inline uint32_t* RunnerReportEnd(RunnerReport* r) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(r) + kRunnerMapSize - 8);
}

// A module that uses multimedia timers, for the test that unloads it (and the layer with it).
#include <atomic>

#include "platform/qkwin.h"

namespace {
std::atomic<int> g_calls{0};
void CALLBACK Count(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) { g_calls++; }
}  // namespace

// Runs a 1 ms periodic timer until it has been called a few times; the number of calls.
extern "C" __attribute__((visibility("default"))) int QkTestRunTimers(void) {
  UINT id = timeSetEvent(1, 0, Count, 0, TIME_PERIODIC);
  if (!id) return -1;
  for (int i = 0; i < 2000 && g_calls.load() < 5; ++i) Sleep(1);
  if (timeKillEvent(id) != MMSYSERR_NOERROR) return -2;
  return g_calls.load();
}

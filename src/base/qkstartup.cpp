#include "base/qkstartup.h"

#include "base/qkneighbours.h"
#include "base/qktimer.h"
#include "base/qkversion.h"

namespace {
DWORD g_initFlags = 0;  // written only during attach
}  // namespace

QK_API DWORD QkKernel_EarlyInitialize(HINSTANCE module, DWORD flags) {
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  qk::TimerChooseClockSource();
  qk::SetAppKernel(module);
  g_initFlags = flags;
  QkTimer_LateInitialize();
  QkPerf_Initialize();  // its result does not count
  return 1;
}

QK_API DWORD QkKernel_LateTerminate(HINSTANCE) {
  qk::SetAppKernel(nullptr);
  return 1;
}

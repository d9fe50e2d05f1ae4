#include "base/qkstartup.h"

#include "base/qkcpu.h"
#include "base/qkformat.h"
#include "base/qklocale.h"
#include "base/qkneighbours.h"
#include "base/qktimer.h"
#include "base/qkversion.h"

namespace {
DWORD g_initFlags = 0;  // written only during attach
}  // namespace

QK_API DWORD QkKernel_EarlyInitialize(HINSTANCE module, DWORD flags) {
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  qk::TimerChooseClockSource();
  QkGetCPUSupport(0);  // the processor is examined once, here
  qk::SetAppKernel(module);
  g_initFlags = flags;
  QkPrintF_InitTokens();
  qk::RefillInternationals();  // fills the locale record and registers its tokens
  QkTimer_LateInitialize();
  QkPerf_Initialize();  // its result does not count
  return 1;
}

QK_API DWORD QkKernel_LateTerminate(HINSTANCE) {
  QkPrintF_FreeTokens();
  qk::SetAppKernel(nullptr);
  return 1;
}

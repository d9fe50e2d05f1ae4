#include "base/qkversion.h"

namespace {
HINSTANCE g_appKernel = nullptr;  // written only during process attach and detach
}  // namespace

QK_API DWORD QkKernel_GetVersion() { return QKKERNEL_VERSION; }

QK_API HINSTANCE QkKernel_GetAppKernel() { return g_appKernel; }

void qk::SetAppKernel(HINSTANCE module) { g_appKernel = module; }

#pragma once
#include "base/qkapi.h"

// Version of the kernel interface: major 0x11, build 0x141.
#define QKKERNEL_VERSION 0x11000141u

QK_API DWORD QkKernel_GetVersion();
// The kernel's module instance, recorded by QkKernel_EarlyInitialize; null before it and after
// QkKernel_LateTerminate.
QK_API HINSTANCE QkKernel_GetAppKernel();

namespace qk {
// Start-up and shut-down record (or clear, with null) the module instance.
void SetAppKernel(HINSTANCE module);
}  // namespace qk

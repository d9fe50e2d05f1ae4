// Early initialisation and late termination of the kernel, run from process attach and detach
// (and callable again by a host).
#pragma once
#include "base/qkapi.h"

// Records the module instance and flags, sets the process error mode, chooses the clock source
// and starts the signal-primitive layer. 1 when initialisation succeeded, 0 when it failed.
QK_API DWORD QkKernel_EarlyInitialize(HINSTANCE module, DWORD flags);
// Clears the recorded module instance. Always 1.
QK_API DWORD QkKernel_LateTerminate(HINSTANCE module);

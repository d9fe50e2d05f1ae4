// Early initialisation and late termination of the kernel, run from process attach and detach
// (and callable again by a host); the version check of host and plug-ins, the kernel's file path.
#pragma once
#include "base/qkapi.h"

// Records the module instance and flags, sets the process error mode, chooses the clock source,
// detects the processor once, loads the UI colours, creates the $-token list, opens the kernel's
// language handle and starts the signal-primitive layer. 1 when initialisation succeeded, 0 when
// the kernel's language handle could not be opened.
QK_API DWORD QkKernel_EarlyInitialize(HINSTANCE module, DWORD flags);
// Closes the kernel's language handle, destroys the $-token list and the cached UI objects and
// clears the recorded module instance. Always 1.
QK_API DWORD QkKernel_LateTerminate(HINSTANCE module);
// The file name of the kernel module; S_OK, else the translated Win32 error.
QK_API HRESULT QkKernel_GetAppKernelPathName(LPWSTR buffer, DWORD cchBuffer);
// Whether a client (its name in the ANSI code page, may be null) built for clientVersion may use
// this kernel: S_OK only for check kind 3 and a version up to this kernel's. Every refusal is
// E_FAIL, with a message box owned by owner unless quiet. reserved is not read.
QK_API HRESULT QkKernel_CheckVersion(HWND owner, LPCSTR clientName, DWORD clientVersion, DWORD checkKind,
                                     void* reserved, BOOL quiet);
// Kept for hosts that call them: the export list keeps every export, so they do nothing.
QK_API void QkKernel_ForceRefs();
QK_API void QkKernel_ForceTransMixerRefs();
QK_API void QkKernel_ForceOPTRefs();

// The check kind under which a client version up to the kernel's passes.
#define QKKERNEL_CHECK_VERSION 3u

namespace qk {
// The flags of the last early initialisation.
DWORD KernelInitFlags();
// The UI-colour mode that early initialisation derives from its flags: 1 (flag 0x1), else 2
// (flag 0x20: ask the host's colour functions first), else 0.
constexpr DWORD UIColorModeOf(DWORD flags) { return (flags & 0x1) ? 1 : (flags & 0x20) ? 2 : 0; }
// Thread detach: the ending thread's scratch items go. The library's load registers it with the
// platform's thread-exit hook and its unload removes it.
void ThreadDetach(void*);
}  // namespace qk

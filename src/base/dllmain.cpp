// Process attach and detach of libqkkernel.so. This file is linked into the shared library
// only; it is the one place in the foundation that calls upward into the other subsystems.
#include "base/qkapi.h"
#include "base/qkneighbours.h"
#include "base/qkstartup.h"
#include "base/qkversion.h"

namespace {

HINSTANCE g_module = nullptr;
bool g_inRunDll32 = false;

HINSTANCE OwnModule() {
  HMODULE m = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OwnModule), &m);
  return m;
}

// The child process that scans plug-ins for the host runs as "RunDLL32.exe" and needs none of
// the user-interface and image-library set-up.
bool HostIsRunDll32() {
  WCHAR path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  LPCWSTR name = path;
  for (LPCWSTR p = path; *p; ++p)
    if (*p == u'\\' || *p == u'/') name = p + 1;
  return lstrcmpiW(name, u"RunDLL32.exe") == 0;
}

// Thread detach: the ending thread's peak scratch buffer goes.
void OnThreadExit(void*) { QkAudioPeak_FreeThreadScratch(); }

}  // namespace

__attribute__((constructor(101))) static void qk_process_attach() {
  g_module = OwnModule();
  QkKernel_EarlyInitialize(g_module, 1);
  g_inRunDll32 = HostIsRunDll32();
  if (!g_inRunDll32) {
    QkDib_Initialize();
    QkVideoDSPFull_ForceExternRef();
  }
  QkAudioPeak_InitThreadScratch();
  QkPlat_AddThreadExitCallback(OnThreadExit, nullptr);
}

__attribute__((destructor(101))) static void qk_process_detach() {
  QkPlat_RemoveThreadExitCallback(OnThreadExit, nullptr);
  QkAudioPeak_FreeAllThreadScratch();
  QkKernel_LateTerminate(g_module);
  qk::SetAppKernel(nullptr);
}

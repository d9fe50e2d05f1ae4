#include "base/qkstartup.h"

#include "base/qkcpu.h"
#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qkmsgbox.h"
#include "base/qkneighbours.h"
#include "base/qkosinfo.h"
#include "base/qkpath.h"
#include "base/qkstrings.h"
#include "base/qktimer.h"
#include "base/qkversion.h"
#include "base/qkuiservices.h"
#include "base/qkwin32err.h"
#include "qkkernel_strings.h"

namespace {

// Written only during attach and detach (or by a host's own call of early initialisation).
DWORD g_initFlags = 0;

}  // namespace

DWORD qk::KernelInitFlags() { return g_initFlags; }

void qk::ThreadDetach(void*) { QkAudioPeak_FreeThreadScratch(); }

QK_API DWORD QkKernel_EarlyInitialize(HINSTANCE module, DWORD flags) {
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  qk::TimerChooseClockSource();
  qk::SetAppKernel(module);
  g_initFlags = flags;
  QkGetCPUSupport(0);  // the processor is examined once, on the first call
  qk::UiSetColorMode(qk::UIColorModeOf(flags));
  qk::UiSetAppCursors(100, GetModuleHandleW(nullptr));  // the host's own cursors
  QkKernel_SetSplash(nullptr);
  qk::UiColorsInit(TRUE);
  QkPrintF_InitTokens();  // its result does not count

  HRESULT status = S_OK;
  if (!qk::PeekKernelLang()) {
    HQKLANG lang = nullptr;
    status = QkLang_Open(&lang, module, 0, 0);
    if (SUCCEEDED(status)) qk::SetKernelLang(lang);
  }
  if (SUCCEEDED(status)) QkLang_GetInternationals(nullptr, 0);  // the locale record and its tokens

  QkTimer_LateInitialize();
  QkPerf_Initialize();  // its result does not count
  return SUCCEEDED(status) ? 1 : 0;
}

QK_API DWORD QkKernel_LateTerminate(HINSTANCE) {
  QkLang_Close(qk::SetKernelLang(nullptr));
  QkPrintF_FreeTokens();
  qk::UiColorsTerminate();
  qk::UiCursorsTerminate();
  qk::SetAppKernel(nullptr);
  return 1;
}

QK_API HRESULT QkKernel_GetAppKernelPathName(LPWSTR buffer, DWORD cchBuffer) {
  if (GetModuleFileNameW(QkKernel_GetAppKernel(), buffer, cchBuffer) == 0)
    return QkErrorHandler_TranslateWin32Error(GetLastError());
  return S_OK;
}

QK_API HRESULT QkKernel_CheckVersion(HWND owner, LPCSTR clientName, DWORD clientVersion, DWORD checkKind, void*,
                                     BOOL quiet) {
  WCHAR client[128] = {};
  if (clientName && *clientName) {
    // A name that does not fit is cut at 127 characters (the conversion refuses to cut).
    char cut[128];
    lstrcpynA(cut, clientName, 128);
    if (MultiByteToWideChar(CP_ACP, 0, cut, -1, client, 128) == 0) client[0] = 0;
  }
  const HQKLANG lang = qk::KernelLang();
  WCHAR text[512];
  if (checkKind == QKKERNEL_CHECK_VERSION) {
    if (clientVersion <= QKKERNEL_VERSION) return S_OK;
    lstrcpynW(text, QkGetString(lang, QKLS_VERSION_TOOOLD), 512);
  } else {
    QkCchPrintF(text, 512, nullptr, QkGetString(lang, QKLS_VERSION_INCOMPATIBLE), client);
  }
  if (!quiet) QkMsgBox_TitledNoF(owner, MB_ICONINFORMATION, QkGetString(lang, QKLS_VERSION_CAPTION), nullptr, text);
  return E_FAIL;
}

QK_API void QkKernel_ForceRefs() {}
QK_API void QkKernel_ForceTransMixerRefs() {}
QK_API void QkKernel_ForceOPTRefs() {}

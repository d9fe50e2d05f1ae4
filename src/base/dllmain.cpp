// Process attach and detach of libqkkernel.so. This file is linked into the shared library
// only; it is the one place in the foundation that calls upward into the other subsystems.
#include <cfenv>

#include "base/qkapi.h"
#include "base/qkmetric.h"
#include "base/qkneighbours.h"
#include "base/qkpath.h"
#include "base/qkstartup.h"
#include "base/qkstrings.h"
#include "base/qkversion.h"
#include "engine/manager/qkenginefuncs.h"
#include "formats/riff/qkexif.h"
#include "image/codecs/qkstill.h"
#include "image/composite/qkdibscalebicubic.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/files/qkjpeg.h"
#include "mp4/box/boxrewrite.h"
#include "shared/filemng/qkfioremote.h"
#include "ui/controls/qkcontrols.h"
#include "ui/editors/qkenvcurve.h"
#include "ui/editors/qkenvelope.h"
#include "ui/editors/qkcolorpick.h"
#include "ui/editors/qktabctrl.h"
#include "ui/editors/qkspread.h"
#include "ui/explorer/qkexplorerex.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

HINSTANCE g_module = nullptr;
bool g_inRunDll32 = false;
bool g_fullSetUp = false;  // settings, window classes and image libraries were set up
bool g_threadHook = false;

HINSTANCE OwnModule() {
  HMODULE m = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OwnModule), &m);
  return m;
}

// With "EnableAlignmentFaultExceptions" in the "Debug" section of WIN.INI misaligned accesses
// raise exceptions; without it (the default) the system fixes them silently.
void ChooseAlignmentFaults() {
  const UINT raise = GetProfileIntW(u"Debug", u"EnableAlignmentFaultExceptions", 0);
  const UINT mode = GetErrorMode();
  SetErrorMode(raise ? (mode & ~SEM_NOALIGNMENTFAULTEXCEPT) : (mode | SEM_NOALIGNMENTFAULTEXCEPT));
}

// The child process that scans plug-ins for the host runs as "RunDLL32.exe" and needs no
// settings, window classes or image libraries.
bool HostIsRunDll32() {
  WCHAR path[MAX_PATH] = {};
  QkGetModuleFileName(nullptr, path, MAX_PATH);
  return lstrcmpiW(QkGetFileNamePtrW(path), u"RunDLL32.exe") == 0;
}

// Process attach. The load cannot be refused here: when early initialisation fails, the library
// stays loaded without settings, window classes or image libraries.
BOOL ProcessAttach(HINSTANCE module) {
  ChooseAlignmentFaults();
  qk::raster::RegisterBicubicWeightTable(&qk::kBicubicWeightTable);  // the rasterizer's bicubic samplers
  qk::RegisterDibScalers(&qk::kDibScalers);  // QkDibCopy scales like types through the compositing scalers
  qk::img::RegisterThmExifWriter(&qk::WriteThumbnailExif);  // THM thumbnails get their EXIF segment
  qk::RegisterUiToolkit();  // the foundation's start-up sets up the UI colours and cursors
  qk::SetControlClassFunctions(QKENVELOPE_CLASS, EnvelopeInitialize, EnvelopeTerminate);
  qk::SetControlClassFunctions(QKENVELOPECURVE_CLASS, EnvelopeCurveInitialize, EnvelopeCurveTerminate);
  qk::SetControlClassFunctions(QKTABCONTROL_CLASS, TabControlInitialize, TabControlTerminate);
  qk::SetControlClassFunctions(QKCOLORPICK_CLASS, QkColorPickInitialize, QkColorPickTerminate);
  qk::SetControlClassFunctions(QKSPREAD_CLASS, SpreadInitialize, SpreadTerminate);
  QkEngine_InstallFactories();  // a transport's mixer manager, a bare mixer's class registry
  qk::FioRegisterRemoting(true);  // file I/O plug-ins in a surrogate process, and a surrogate's side
  BOOL result = QkKernel_EarlyInitialize(module, 1) != 0;
  if (result) {
    g_inRunDll32 = HostIsRunDll32();
    if (!g_inRunDll32) {
      HQKMETRIC settings = nullptr;
      QkMetric_Open(&settings, u"Tarvo Pro", QKKERNEL_VERSION, u"Kernel");  // may fail: null settings
      qkmetric::SetKernelHandle(settings);
      QkControls_Initialize(module, 1, nullptr);
      QkExplorerEx_RegisterClass(module, QKEXPLOREREX_CLASS);
      QkDib_Initialize();
      QkVideoDSPFull_ForceExternRef();
      QkInitStill();
      g_fullSetUp = true;
    }
  }
  QkAudioPeak_InitThreadScratch();
  g_threadHook = QkPlat_AddThreadExitCallback(qk::ThreadDetach, nullptr);
  return result;
}

void ProcessDetach(HINSTANCE module) {
  if (g_threadHook) QkPlat_RemoveThreadExitCallback(qk::ThreadDetach, nullptr);
  g_threadHook = false;
  QkAudioPeak_FreeAllThreadScratch();
  // A host that started the MP4 box factories and unloads the library without shutting them
  // down would leave their prototypes behind.
  Mpeg4MetaShutDown();
  if (g_fullSetUp) {
    QkExplorerEx_UnregisterClass(module, QKEXPLOREREX_CLASS);
    QkControls_Terminate(module, nullptr);
    QkDestroyStill();
  }
  g_fullSetUp = false;
  qk::StopGdiplus();  // started by the first control that drew with it
  QkMetric_Close(qkmetric::KernelHandle());
  qkmetric::SetKernelHandle(nullptr);
  QkKernel_LateTerminate(module);
  qk::SetAppKernel(nullptr);
  qk::FreeKeptStrings();  // the entries that point into them go with the library
  qk::SetUiServices(nullptr);
  qk::FioRegisterRemoting(false);  // the stubs and proxies leave with the library
}

}  // namespace

// The loading thread's floating-point environment, control and status, is the host's: the attach's
// own arithmetic leaves no exception flag raised there.
__attribute__((constructor(101))) static void qk_process_attach() {
  std::fenv_t env;
  std::fegetenv(&env);
  g_module = OwnModule();
  ProcessAttach(g_module);
  std::fesetenv(&env);
}

__attribute__((destructor(101))) static void qk_process_detach() {
  ProcessDetach(g_module);
  g_module = nullptr;
}

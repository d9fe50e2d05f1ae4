// A host that loads and unloads libqkkernel.so with dlopen and dlclose and checks what the load
// set up and the unload took down: the kernel's settings key and its handle -1, the explorer's
// window class, texts in the user's language. A copy of itself named as the plug-in scan runner
// ("rundll32.EXE", the case differing) checks that such a host gets none of the settings and
// classes. Loading the kernel, and its first time stretch, leave the host's floating-point
// control word as it was. Exit status: the number of failed checks.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/dsp/qktimestretch.h"
#include "audio/formats/qkformattext.h"
#include "base/qkmetric.h"
#include "base/qkstartup.h"
#include "ui/explorer/qkexplorerex.h"

extern char** environ;

namespace {

int g_failures = 0;

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                  \
    }                                                                \
  } while (0)

constexpr const char16_t* kSettingsKey = u"Software\\Quenlo Media\\Tarvo Pro\\17.0\\Metrics\\Kernel";

std::string U8(const char16_t* s) {
  std::string out;
  for (; *s; ++s) out += *s < 0x80 ? char(*s) : '?';
  return out;
}

bool SettingsKeyExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

bool ExplorerClass(WNDCLASSEXW* wc) {
  *wc = WNDCLASSEXW{};
  wc->cbSize = sizeof *wc;
  return GetClassInfoExW(nullptr, QKEXPLOREREX_CLASS, wc) != FALSE;
}

// A class of the control library, registered for the kernel's module.
bool ControlClass(HINSTANCE kernelModule) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  return GetClassInfoExW(kernelModule, u"QkKrn_Static_Class", &wc) != FALSE;
}

// How many of the editors' classes, which the control library registers with its own, are there.
int EditorClasses(HINSTANCE kernelModule) {
  int n = 0;
  for (LPCWSTR name : {u"QkKrn_Envelope_Class", u"QkKrn_EnvelopeCurve_Class", u"QkKrn_Spread_Class"}) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    n += GetClassInfoExW(kernelModule, name, &wc) != FALSE;
  }
  return n;
}

template <class Fn>
Fn Export(void* kernel, const char* symbol) {
  Fn f = reinterpret_cast<Fn>(dlsym(kernel, symbol));
  if (!f) std::fprintf(stderr, "missing export %s\n", symbol);
  return f;
}

void* Load() {
  void* kernel = dlopen(QK_KERNEL_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!kernel) std::fprintf(stderr, "cannot load the kernel: %s\n", dlerror());
  return kernel;
}

// A fresh registry for what follows.
void FreshRegistry(const std::string& dir) {
  mkdir(dir.c_str(), 0700);
  setenv("QK_REGISTRY_DIR", dir.c_str(), 1);
}

// An ordinary host: settings, handle -1 and the class while loaded; the class gone after unloading.
// The first stretch through the time-stretch kit loads the kit's library, on this thread: the
// control bits stay (the exception flags are the stretch's own arithmetic's). The worker's class
// lives in the kernel, which this host does not link: its type information is not ours to check.
__attribute__((no_sanitize("vptr"))) void StretchThroughTheKit(void* kernel, unsigned csr) {
  auto stretcher =
      Export<decltype(&QkTimeStretch_CreateTimeStretchWorker)>(kernel, "_Z37QkTimeStretch_CreateTimeStretchWorkeri");
  for (int32_t type : {1, 2})
    if (CQkTimeStretchWorker* w = stretcher ? stretcher(type) : nullptr) {
      WAVEFORMATEX f{};
      f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
      f.nChannels = 2;
      f.nSamplesPerSec = 44100;
      f.wBitsPerSample = 32;
      CHECK(w->Init(&f, 1.5, 1.0, 1.0, 0, 0, 0.0f) == S_OK);
      CHECK((_mm_getcsr() | 0x3Fu) == (csr | 0x3Fu));
      delete w;
    } else {
      CHECK(!"a kit worker");
    }
}

void OrdinaryHost() {
  WNDCLASSEXW wc;
  CHECK(!ExplorerClass(&wc));
  CHECK(!SettingsKeyExists());
  const unsigned csr = _mm_getcsr();
  void* kernel = Load();
  if (!kernel) {
    ++g_failures;
    return;
  }
  // No flush-to-zero or denormals-are-zero from the kernel or what it links, and no exception flag.
  CHECK(_mm_getcsr() == csr);
  CHECK(SettingsKeyExists());
  CHECK(GetErrorMode() & SEM_NOALIGNMENTFAULTEXCEPT);  // WIN.INI has no "Debug" section
  CHECK(ExplorerClass(&wc));
  CHECK(wc.style == 0x4200u);
  CHECK(wc.hCursor == LoadCursorW(nullptr, IDC_ARROW));
  auto appKernel = Export<HINSTANCE (*)()>(kernel, "_Z21QkKernel_GetAppKernelv");
  const HINSTANCE module = appKernel ? appKernel() : nullptr;
  CHECK(module && ControlClass(module));
  CHECK(EditorClasses(module) == 3);

  auto set = Export<decltype(&QkSetMetric)>(kernel, "_Z11QkSetMetricP10QKMETRIC__ij");
  auto get = Export<decltype(&QkGetMetric)>(kernel, "_Z11QkGetMetricP10QKMETRIC__i");
  auto path = Export<decltype(&QkKernel_GetAppKernelPathName)>(kernel, "_Z29QkKernel_GetAppKernelPathNamePDsj");
  auto check = Export<decltype(&QkKernel_CheckVersion)>(kernel, "_Z21QkKernel_CheckVersionP6HWND__PKcjjPvi");
  if (set && get) {
    CHECK(set(QK_METRIC_KERNEL, 4711, 42) == S_OK);
    CHECK(get(QK_METRIC_KERNEL, 4711) == 42u);
    HKEY key = nullptr;
    DWORD value = 0, size = sizeof value;
    CHECK(RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) == ERROR_SUCCESS);
    CHECK(RegQueryValueExW(key, u"4711", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS);
    CHECK(value == 42u);
    RegCloseKey(key);
  }
  if (path) {
    WCHAR file[MAX_PATH] = {};
    CHECK(path(file, MAX_PATH) == S_OK);
    CHECK(U8(file).find("libqkkernel.so") != std::string::npos);
  }
  if (check) {
    CHECK(check(nullptr, "host", 0x11000141u, 3, nullptr, TRUE) == S_OK);
    CHECK(check(nullptr, "host", 0x11000142u, 3, nullptr, TRUE) == E_FAIL);
  }
  StretchThroughTheKit(kernel, csr);
  CHECK(dlclose(kernel) == 0);
  CHECK(!ExplorerClass(&wc));
  CHECK(!ControlClass(module));
  CHECK(EditorClasses(module) == 0);
  CHECK(SettingsKeyExists());  // the key stays for the next load
}

// Loaded again, for a German user who asked for alignment faults: the texts come from the
// kernel's language module.
void GermanUser() {
  QkPlat_SetUserLocale(1031);
  CHECK(WriteProfileStringW(u"Debug", u"EnableAlignmentFaultExceptions", u"1"));
  void* kernel = Load();
  if (!kernel) {
    ++g_failures;
    return;
  }
  CHECK(!(GetErrorMode() & SEM_NOALIGNMENTFAULTEXCEPT));
  auto tag = Export<decltype(&QkAudio_GetTagText)>(kernel, "_Z18QkAudio_GetTagTextjPDsi");
  auto attribs = Export<HRESULT (*)(const WAVEFORMATEX*, LPWSTR, int)>(
      kernel, "_Z22QkAudio_GetAttribsTextPK12WAVEFORMATEXPDsi");
  if (tag && attribs) {
    WCHAR text[64] = {};
    CHECK(tag(0xFE03, text, 64) == E_FAIL);
    CHECK(U8(text) == "Unbekannt");
    CHECK(tag(3, text, 64) == S_OK);
    CHECK(U8(text) == "PCM (Gleitkomma)");
    WAVEFORMATEX w{};
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = 2;
    w.nSamplesPerSec = 48000;
    w.wBitsPerSample = 24;
    w.nBlockAlign = 6;
    w.nAvgBytesPerSec = 6 * 48000;
    CHECK(attribs(&w, text, 64) == S_OK);
    CHECK(U8(text) == "48.000 Hz; 24 Bit; Stereo");  // the locale's digit grouping and list separator
  }
  CHECK(dlclose(kernel) == 0);
  QkPlat_SetUserLocale(0);
}

// The plug-in scan runner: no settings key, no window classes, the handle -1 without settings.
void ScanRunner() {
  void* kernel = Load();
  if (!kernel) {
    ++g_failures;
    return;
  }
  WNDCLASSEXW wc;
  CHECK(!SettingsKeyExists());
  CHECK(!ExplorerClass(&wc));
  auto appKernel = Export<HINSTANCE (*)()>(kernel, "_Z21QkKernel_GetAppKernelv");
  CHECK(appKernel && !ControlClass(appKernel()));
  auto set = Export<decltype(&QkSetMetric)>(kernel, "_Z11QkSetMetricP10QKMETRIC__ij");
  auto get = Export<decltype(&QkGetMetric)>(kernel, "_Z11QkGetMetricP10QKMETRIC__i");
  if (set && get) {
    CHECK(FAILED(set(QK_METRIC_KERNEL, 4711, 42)));
    CHECK(get(QK_METRIC_KERNEL, 4711) == 0u);
  }
  CHECK(dlclose(kernel) == 0);
  CHECK(!SettingsKeyExists());
}

// Runs a copy of this program under the runner's name; its exit status.
int RunAsScanRunner(const std::string& dir) {
  const std::string copy = dir + "/rundll32.EXE";
  {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  chmod(copy.c_str(), 0700);
  FreshRegistry(dir + "/runner-registry");
  char arg0[] = "rundll32.EXE", arg1[] = "--runner";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--runner") == 0) {
    ScanRunner();
    return g_failures;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/qk-load-host-XXXXXX";
  if (!mkdtemp(dirTemplate.data())) return 1;
  const std::string dir = dirTemplate;
  FreshRegistry(dir + "/registry");
  OrdinaryHost();
  GermanUser();
  const int runner = RunAsScanRunner(dir);
  CHECK(runner == 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::printf("%s\n", g_failures ? "FAILED" : "passed");
  return g_failures;
}

/*
 * Answers questions about the processor, the Windows version, a file's version strings and the
 * displays by asking cpuid and the system. The colour-depth answers are cached in atomics: the
 * first question measures them, and a forwarded colour or display message measures them again.
 * Pure virtual calls travel from the C++ runtime hook through _purecall to the installed handler,
 * which raises an exception.
 */
#include "base/qkosinfo.h"

#include <cpuid.h>

#include <atomic>
#include <cstdlib>

#include "base/qkconvert.h"
#include "base/qkformat.h"
#include "base/qkresult.h"
#include "base/qkuiservices.h"

namespace {

bool ProcessorTypeKnown() {
  SYSTEM_INFO si = {};
  GetSystemInfo(&si);
  return si.dwProcessorType == PROCESSOR_INTEL_PENTIUM || si.dwProcessorType == PROCESSOR_AMD_X8664;
}

// Appends a register's four bytes as text, up to the first byte outside 32 to 126.
void AppendRegister(unsigned int reg, WCHAR* out, int* n) {
  // The lowest byte comes first: 0x64636261 gives "abcd". An unprintable byte ends this register
  // only; the caller still goes on to the next one.
  for (int i = 0; i < 4; ++i) {
    const unsigned c = (reg >> (8 * i)) & 0xFF;
    if (c < 32 || c > 126) return;
    out[(*n)++] = (WCHAR)c;
  }
}

// Cuts the text to cch - 1 characters. cch must be at least 1, because the terminator is written
// in any case; the callers check this.
HRESULT CopyOut(const WCHAR* text, LPWSTR buffer, DWORD cch) {
  DWORD i = 0;
  for (; text[i] && i + 1 < cch; ++i) buffer[i] = text[i];
  buffer[i] = 0;
  return S_OK;
}

// The colour-depth answers, measured on first use and again on the host's display changes.
std::atomic<int> g_highColor{-1};
// -1 means not measured yet; a measurement stores 0 or 1, so a negative value is the test for the
// first use.
std::atomic<int> g_allMonitorsHighColor{-1};
std::atomic<HWND> g_splash{nullptr};

int MeasureHighColor() {
  HDC screen = GetDC(nullptr);
  if (!screen) return 0;
  const int bits = GetDeviceCaps(screen, BITSPIXEL);
  ReleaseDC(nullptr, screen);
  return bits >= 16 ? 1 : 0;
}

// Can only clear the result, which starts at 1. A monitor that cannot be queried leaves it as it
// is, and returning TRUE keeps the enumeration going to the next one.
BOOL CALLBACK MonitorDepth(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  MONITORINFOEXW mi = {};
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(monitor, &mi)) return TRUE;
  HDC dc = CreateDCW(u"DISPLAY", mi.szDevice, nullptr, nullptr);
  if (!dc) return TRUE;
  if (GetDeviceCaps(dc, BITSPIXEL) < 16) *reinterpret_cast<int*>(data) = 0;
  DeleteDC(dc);
  return TRUE;
}

int MeasureAllMonitorsHighColor() {
  int result = 1;
  EnumDisplayMonitors(nullptr, nullptr, MonitorDepth, (LPARAM)&result);
  return result;
}

void PureCallHandler() { RaiseException(QK_EXCEPTION_PURECALL, EXCEPTION_NONCONTINUABLE, 0, nullptr); }

}  // namespace

// Calls of pure virtual functions in the kernel's own objects go to the process's handler.
extern "C" __attribute__((visibility("hidden"), noreturn)) void __cxa_pure_virtual() {
  _purecall();
  // Reached only if the handler returns; this function is declared noreturn and must not go back
  // to its caller.
  abort();
}

QK_API HRESULT QkGetCPUBrandString(LPWSTR buffer, DWORD cch) {
  // The brand text takes up to 48 characters (3 leaves of 4 registers of 4 bytes), so the buffer
  // needs 49 with the terminator.
  if (!buffer || cch <= 48 || !ProcessorTypeKnown()) return E_FAIL;
  unsigned int a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d) || a < 1) return E_FAIL;
  // Leaf 0x80000000 reports the highest extended leaf; the text needs all of 0x80000002 to
  // 0x80000004.
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000004u) return E_FAIL;
  WCHAR text[49];
  int n = 0;
  for (unsigned leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
    if (!__get_cpuid(leaf, &a, &b, &c, &d)) return E_FAIL;
    for (unsigned reg : {a, b, c, d}) AppendRegister(reg, text, &n);
  }
  text[n] = 0;
  QkStripWhiteSpace(text);
  return CopyOut(text, buffer, cch);
}

QK_API HRESULT QkGetCPUVendorString(LPWSTR buffer, DWORD cch) {
  if (!buffer || cch <= 12 || !ProcessorTypeKnown()) return E_FAIL;
  unsigned int a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return E_FAIL;
  WCHAR text[13];
  int n = 0;
  // The twelve vendor characters lie in ebx, edx, ecx, in that order, not in the order cpuid
  // returns the registers.
  for (unsigned reg : {b, d, c}) AppendRegister(reg, text, &n);
  text[n] = 0;
  QkStripWhiteSpace(text);
  return CopyOut(text, buffer, cch);
}

// The level picks a row of the table: level 8 is row 2, version 6.1. Each field is tested with
// "greater or equal", and the major version decides before the minor one, so a 10.0 system passes
// 6.1 although its minor number is lower.
QK_API BOOL QkOSVersionOK(int level) {
  static const struct {
    DWORD major, minor;
  } kLevels[] = {{5, 1}, {6, 0}, {6, 1}, {6, 2}, {10, 0}};
  if (level < 6 || level > 10) return 0;
  OSVERSIONINFOEXW v = {};
  v.dwOSVersionInfoSize = sizeof v;
  v.dwMajorVersion = kLevels[level - 6].major;
  v.dwMinorVersion = kLevels[level - 6].minor;
  v.wServicePackMajor = 0;
  ULONGLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&v, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) ? 1 : 0;
}

QK_API BOOL QkGetOS(LPWSTR buffer, DWORD cch) {
  if (!buffer || cch < 1) return 0;
  static const struct {
    DWORD major, minor;
    LPCWSTR text;
  } kNames[] = {{10, 0, u"Windows 10.0"}, {6, 3, u"Windows 8.1"}, {6, 2, u"Windows 8"}, {6, 1, u"Windows 7"}};
  LPCWSTR name = nullptr;
  // Each test means "at least this version", so the newest must come first: a 6.2 system fails
  // 10.0 and 6.3 and stops at 6.2, while with 6.1 in front it would stop there.
  for (const auto& n : kNames) {
    OSVERSIONINFOEXW v = {};
    v.dwOSVersionInfoSize = sizeof v;
    v.dwMajorVersion = n.major;
    v.dwMinorVersion = n.minor;
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    if (VerifyVersionInfoW(&v, VER_MAJORVERSION | VER_MINORVERSION, mask)) {
      name = n.text;
      break;
    }
  }
  if (!name) {
    QkCchPrintF(buffer, cch, nullptr, u"Unknown Versoin");
    return 0;
  }
  SYSTEM_INFO si = {};
  // The native query gives the machine's real architecture even to a 32-bit process. Architectures
  // other than these two get no suffix.
  GetNativeSystemInfo(&si);
  LPCWSTR bits = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL   ? u" (32-bit)"
                 : si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? u" (64-bit)"
                                                                             : u"";
  QkCchPrintF(buffer, cch, nullptr, u"%s%s", name, bits);
  return 1;
}

QK_API BOOL QkIsOS64Bit() { return 1; }

QK_API HRESULT QkVersion_GetString(LPCWSTR file, LPCWSTR valueName, LPWSTR buffer, DWORD cch) {
  if (!file || !valueName) return QK_E_NOTFOUND;
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(file, &handle);
  if (size == 0) return QK_E_NOTFOUND;
  HGLOBAL mem = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size);
  if (!mem) return QK_E_NOTFOUND;
  HRESULT hr = QK_E_NOTFOUND;
  void* block = GlobalLock(mem);
  WORD* translation = nullptr;
  UINT len = 0;
  if (block && GetFileVersionInfoW(file, 0, size, block) &&
      VerQueryValueW(block, u"\\VarFileInfo\\Translation", (LPVOID*)&translation, &len) && len >= 4) {
    WCHAR name[128];
    int n = 0;
    // At most 127 characters of the name are kept, so the path below needs no more than 16 + 8 + 1
    // + 127 = 152 characters of its 200.
    for (; valueName[n] && n < 127; ++n) name[n] = valueName[n];
    name[n] = 0;
    WCHAR path[200];
    // For the pair 0x0409, 0x04B0 and the name "ProductName" this makes
    // \StringFileInfo\040904B0\ProductName.
    QkCchPrintF(path, 200, nullptr, u"\\StringFileInfo\\%04hX%04hX\\%s", translation[0], translation[1], name);
    LPWSTR value = nullptr;
    UINT cchValue = 0;
    if (VerQueryValueW(block, path, (LPVOID*)&value, &cchValue) && value) {
      // The value points into the block, so it is copied before the block is freed. Without a
      // buffer the call still succeeds and so tells whether the string exists.
      if (buffer && cch > 0) CopyOut(value, buffer, cch);
      hr = S_OK;
    }
  }
  if (block) GlobalUnlock(mem);
  GlobalFree(mem);
  return hr;
}

QK_API BOOL QkIsHighColor() {
  int v = g_highColor.load();
  if (v < 0) g_highColor.store(v = MeasureHighColor());
  return v;
}

QK_API BOOL QkIsAllMonitorsHighColor() {
  int v = g_allMonitorsHighColor.load();
  if (v < 0) g_allMonitorsHighColor.store(v = MeasureAllMonitorsHighColor());
  return v;
}

QK_API BOOL QkKernel_UserPrefChanges(HWND, UINT message) {
  if (message != WM_SYSCOLORCHANGE && message != WM_DISPLAYCHANGE) return 0;
  // Both depths are measured before the UI colours are reloaded, so a colour-depth question asked
  // during the reload gets the new answer.
  g_highColor.store(MeasureHighColor());
  g_allMonitorsHighColor.store(MeasureAllMonitorsHighColor());
  if (message == WM_SYSCOLORCHANGE) {
    qk::UiColorsInit(FALSE);
    qk::UiColorsInit(TRUE);
  }
  return 1;
}

QK_API void QkKernel_SetSplash(HWND window) { g_splash.store(window); }

// Returns the handler that was installed before, so that the caller can put it back.
QK_API QKPURECALLHANDLER QkEstablishPureVirtualCallHandler() { return _set_purecall_handler(PureCallHandler); }

namespace qk {
HWND KernelSplash() { return g_splash.load(); }
}  // namespace qk

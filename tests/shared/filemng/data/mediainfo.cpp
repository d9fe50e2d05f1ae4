// A stand-in for the optional media-information library: its six entry points count their calls,
// answer a fixed property and list files whose name contains "listed".
#include <cstring>

#include "platform/qkwin.h"

namespace {
int g_calls[6];
int g_handle;
}  // namespace

#define QKMI_EXPORT extern "C" __attribute__((visibility("default")))
QKMI_EXPORT HRESULT KV4MEDIAINFOLIB_Initialize(float value) {
  ++g_calls[0];
  return value >= 0 ? S_OK : E_INVALIDARG;
}
QKMI_EXPORT HRESULT KV4MEDIAINFOLIB_Uninitialize() { return ++g_calls[1], S_OK; }
QKMI_EXPORT HRESULT KV4MEDIAINFOLIB_OpenFile(LPCWSTR path, void** handle) {
  ++g_calls[2];
  if (!path || !handle) return E_POINTER;
  *handle = &g_handle;
  return S_OK;
}
QKMI_EXPORT HRESULT KV4MEDIAINFOLIB_GetProperty(void* handle, DWORD kind, LPCWSTR, char* value, DWORD size) {
  ++g_calls[3];
  if (handle != &g_handle || !value || size < 8) return E_INVALIDARG;
  std::strcpy(value, kind == 1 ? "video" : "audio");
  return S_OK;
}
QKMI_EXPORT HRESULT KV4MEDIAINFOLIB_CloseFile(void* handle) { return ++g_calls[4], handle == &g_handle ? S_OK : E_HANDLE; }
QKMI_EXPORT HRESULT KV4MEDIAINFOLIB_IsBlacklisted(LPCWSTR, LPCWSTR media, BOOL* listed) {
  ++g_calls[5];
  *listed = FALSE;
  for (LPCWSTR p = media; p && *p; ++p)
    if (std::memcmp(p, u"listed", 12) == 0) *listed = TRUE;
  return S_OK;
}
// Calls of entry point i (0 to 5, in the order above).
QKMI_EXPORT int QkTestMediaInfo_Calls(int i) { return g_calls[i]; }

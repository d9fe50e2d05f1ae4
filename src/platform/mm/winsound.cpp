#include "platform/mm/winsound.h"

#include <mutex>
#include <string>

#include "platform/text/wintext.h"

namespace {
std::mutex g_lock;
bool g_any = false;
std::u16string g_name;
UINT g_flags = 0;
}  // namespace

QKPLAT_API BOOL sndPlaySoundW(LPCWSTR pszSound, UINT fuSound) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_any = true;
    g_name = pszSound ? pszSound : u"";
    g_flags = fuSound;
  }
  return FALSE;
}

QKPLAT_API BOOL QkPlat_GetLastSoundRequest(LPWSTR name, int cchName, UINT* flags) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_any) return FALSE;
  if (name && cchName > 0) lstrcpynW(name, g_name.c_str(), cchName);
  if (flags) *flags = g_flags;
  return TRUE;
}

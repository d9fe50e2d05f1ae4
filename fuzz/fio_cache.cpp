// The plug-in cache file of any bytes, read by discovery for two candidate libraries: whatever
// it holds, reading gives a result and leaves the list well-formed (every record's texts its
// own, at most 16 classes per library, libraries in their places). "%DIR%" in the input stands
// for the candidates' folder and "%LCID%" for the current language, so that seeds reach the
// class sections.
#include <stdlib.h>
#include <utime.h>

#include <string>

#include <utility>

#include "base/qklang.h"
#include "fuzz_input.h"
#include "shared/filemng/qkfiodiscovery.h"

namespace {

std::string g_cacheDir;
std::u16string W(const std::string& s) {
  std::u16string w;
  for (char c : s) w += char16_t(c);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_cacheDir = qkfuzz::TempDir();
  const uint8_t image[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 62, 0};
  if (!qkfuzz::WriteFile(g_cacheDir + "/Alpha.dll", image, sizeof image) ||
      !qkfuzz::WriteFile(g_cacheDir + "/Beta.dll", image, sizeof image))
    abort();
  // A fixed last write (2020-01-01 00:00 UTC: DOS stamp 1344339968), so that seeds can match it.
  for (const char* name : {"/Alpha.dll", "/Beta.dll"}) {
    struct utimbuf t{1577836800, 1577836800};
    utime((g_cacheDir + name).c_str(), &t);
  }
  // Beside the "module": the cache is "host.exe FFCache_x64_<lcid>.ini" in the same folder.
  QkFio_InitPluginCacheNames(QKFIO_CACHE_BESIDEMODULE, W(g_cacheDir + "/host.exe").c_str(), u"sub");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string cache = qk::FioCachePath();
  std::string native;
  for (char16_t c : cache) native += char(c == u'\\' ? u'/' : c);
  if (native.size() > 2 && native[1] == ':') native.erase(0, 2);
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string dir;
  for (char16_t c : std::u16string(qk::FioCachePath())) dir += char(c);
  dir.erase(dir.rfind('\\'));
  WCHAR lcid[16];
  QkFio_FormatLogLine(lcid, 16, u"%d", int(QkLang_GetLCID(qk::KernelLang())));
  for (auto [token, value] : {std::pair<std::string, std::string>{"%DIR%", dir}, {"%LCID%", ""}}) {
    if (token == "%LCID%")
      for (LPCWSTR p = lcid; *p; ++p) value += char(*p);
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
      text.replace(at, token.size(), value);
  }
  if (!qkfuzz::WriteFile(native, text.data(), text.size())) abort();
  tQKLIST* list = nullptr;
  if (FAILED(QkList_CreateExZ(&list, sizeof(void*), 0, 0, QKLIST_LOCKED))) abort();
  for (const char* name : {"/Alpha.dll", "/Beta.dll"})
    if (QkFio_AddPluginCandidate(list, W(g_cacheDir + name).c_str(), -1, nullptr, 0, nullptr) != S_OK) abort();
  DWORD valid = 0;
  QkFio_ReadPluginCache(list, &valid, nullptr, 0);
  INT libraries = 0, run = 0;
  for (INT i = 0; i < list->itemCount; ++i) {
    auto* r = reinterpret_cast<_QKFIO_PLUGIN_RECORD**>(list->items)[i];
    if (r->dwSize != QKFIO_PLUGIN_RECORD_SIZE) abort();
    if (r->dwFlags & QKFIO_PRF_FIRSTOFLIB) {
      ++libraries;
      run = 0;
    }
    if (++run > 16) abort();
  }
  if (libraries != 2) abort();
  if (valid) QkFio_WritePluginCache(list, QKFIO_WRITE_ALL);
  for (INT i = 0; i < list->itemCount; ++i)
    QkFio_FreePluginRecord(reinterpret_cast<_QKFIO_PLUGIN_RECORD**>(list->items)[i]);
  QkList_Destroy(list);
  return 0;
}

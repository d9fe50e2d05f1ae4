// Branding data of a partner edition: an archive "<module>.oemdat" beside the host's module that
// holds a settings file (INI form, section "oem") and the files it names. QkOem_Init extracts the
// settings file into a private temporary folder of the process and the getters answer from it;
// QkOem_Done removes the folder again.
//
// The archive is outside data: entry names never lead out of the temporary folder (a "..", a
// root or a drive is refused), values that name files inside it are held to the same rule, and
// what an archive may unpack is capped (QKOEM_MAX_* below).
#pragma once
#include "base/qkapi.h"
#include "base/qkresult.h"

#define QKOEM_SECTION u"oem"
#define QKOEM_DATA_EXTENSION u".oemdat"

// Caps on what a branding archive may unpack: the settings file, any one file, all files.
#define QKOEM_MAX_SETTINGS_BYTES (1ull << 20)
#define QKOEM_MAX_FILE_BYTES (64ull << 20)
#define QKOEM_MAX_TOTAL_BYTES (256ull << 20)

// The branding handle: four paths, in this order.
struct tQKOEM {
  WCHAR dataPath[MAX_PATH];    // full path of the branding data file
  WCHAR iniName[MAX_PATH];     // name of the settings file inside the archive
  WCHAR iniPath[MAX_PATH];     // the extracted settings file (empty until extracted)
  WCHAR tempFolder[MAX_PATH];  // this handle's temporary folder, with a trailing separator
};
static_assert(sizeof(tQKOEM) == 4 * MAX_PATH * sizeof(WCHAR));

// section: preferred section (cut to 127 characters; null empties it), looked up before "oem" by
// every handle of the process. dataName / iniName: null for "<module base name>.oemdat" and
// "<module base name>.ini". S_OK with a handle; E_INVALIDARG without out pointer (or a settings
// name that is not a plain relative name); E_FAIL without module name or data file; else the
// archive's error, with *out null.
QK_API HRESULT QkOem_Init(tQKOEM** out, LPCWSTR section, LPCWSTR dataName, LPCWSTR iniName, HINSTANCE module);
// Removes the extracted files and the temporary folder and frees the handle; 0 (also for null).
QK_API HRESULT QkOem_Done(tQKOEM* oem);

// Numbers: leading blanks skipped, "0x" (any case) reads hexadecimal, else decimal.
QK_API HRESULT QkOem_GetUINT(tQKOEM* oem, LPCWSTR key, UINT* value, UINT def);
QK_API HRESULT QkOem_GetDWORD(tQKOEM* oem, LPCWSTR key, DWORD* value, DWORD def);
// The value cut to the buffer; on failure the default (or an empty text) is copied.
QK_API HRESULT QkOem_GetString(tQKOEM* oem, LPCWSTR key, LPWSTR buffer, int size, LPCWSTR def);

QK_API HRESULT QkOem_GetBuild(tQKOEM* oem, UINT* value, UINT def);
QK_API HRESULT QkOem_HasLogo(tQKOEM* oem, BOOL* has);
QK_API HRESULT QkOem_GetMarquee(tQKOEM* oem, LPWSTR buffer, int size, LPCWSTR def);
// which: 0 "homeurl", 1 "brandurl"; any other value gives E_INVALIDARG with the default copied.
QK_API HRESULT QkOem_GetUrl(tQKOEM* oem, int which, LPWSTR buffer, int size, LPCWSTR def);
// There are no logo images: *dib null, QK_E_NOTFOUND.
QK_API HRESULT QkOem_GetLogoDib(tQKOEM* oem, int index, BITMAPINFO** dib);
// The "splash" image (".jpg" or ".png" in the archive) as a new packed DIB that the caller frees
// with GlobalFree; another extension leaves *dib as it was.
QK_API HRESULT QkOem_GetSplashDib(tQKOEM* oem, BITMAPINFO** dib);
// The extracted path of the "appicon" file; a failed extraction leaves the buffer as it was.
QK_API HRESULT QkOem_GetAppIconFilename(tQKOEM* oem, LPWSTR buffer, int size, LPCWSTR def);
QK_API HRESULT QkOem_GetOemName(tQKOEM* oem, LPWSTR buffer, int size, LPCWSTR def);
QK_API HRESULT QkOem_GetCompanyName(tQKOEM* oem, LPWSTR buffer, int size, LPCWSTR def);
QK_API HRESULT QkOem_GetExitPage(tQKOEM* oem, LPWSTR buffer, int size, LPCWSTR def);
QK_API HRESULT QkOem_GetExitPageWidth(tQKOEM* oem, UINT* value, UINT def);
QK_API HRESULT QkOem_GetExitPageHeight(tQKOEM* oem, UINT* value, UINT def);
QK_API HRESULT QkOem_GetExitPageTimer(tQKOEM* oem, UINT* value, UINT def);
QK_API HRESULT QkOem_GetGlobalPageWidth(tQKOEM* oem, UINT* value, UINT def);
QK_API HRESULT QkOem_GetGlobalPageHeight(tQKOEM* oem, UINT* value, UINT def);
// The value only when it fits with its terminator, else QK_E_BUFFERTOOSMALL and an empty buffer.
// When missing: the default is copied (S_OK), or, without one, an empty buffer and the error.
QK_API HRESULT QkOem_GetUDATFile(tQKOEM* oem, LPWSTR buffer, int size, LPCWSTR def);
QK_API HRESULT QkOem_GetIntroProject(tQKOEM* oem, LPWSTR buffer, int size, LPCWSTR def);

namespace qk {
// QkOem_Init's work once the paths are known: the data file's full path and the settings file's
// name inside it.
HRESULT OemOpen(tQKOEM** out, LPCWSTR section, LPCWSTR dataPath, LPCWSTR iniName);
// True for a name that stays inside a folder it is appended to: not empty, no root, drive,
// stream or ".." part.
bool OemIsInsideName(LPCWSTR name);
}  // namespace qk

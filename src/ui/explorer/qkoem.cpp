/*
 * Serves settings and images out of a packed data file, either a ZIP or the library's own archive.
 * Opening a handle unpacks the settings file alone into a new temporary folder; the getters then
 * read it as an INI file, trying the preferred section before the common one. The splash and icon
 * getters unpack the whole data file into the same folder when they are called. The handle owns
 * that folder until QkOem_Done, while the preferred section is shared by the process. QkOem_Init
 * or qk::OemOpen has to succeed before a getter can return a stored value.
 */
#include "ui/explorer/qkoem.h"

#include <atomic>
#include <mutex>
#include <string>

#include "base/qkconvert.h"
#include "base/qkformat.h"
#include "base/qkfileops.h"
#include "base/qkpath.h"
#include "base/qktextutil.h"
#include "data/qkarchive.h"
#include "data/qkzip.h"
#include "image/core/files/qkjpeg.h"
#include "image/core/files/qkpng.h"

namespace {

// The preferred section of every handle of the process.
std::mutex g_oemSectionLock;
WCHAR g_oemSection[128];

// Values are read into 260 characters.
constexpr int kOemValueChars = MAX_PATH;

// The last call wins: opening another handle with a different section also changes what the
// handles already open read from then on.
void OemSetSection(LPCWSTR section) {
  std::lock_guard<std::mutex> lock(g_oemSectionLock);
  QkStrCopyN(g_oemSection, section, 128);
}

// Returns a copy, so the lock is released before the slower INI reads begin and a concurrent
// OemSetSection cannot change the text in use.
std::u16string OemSection() {
  std::lock_guard<std::mutex> lock(g_oemSectionLock);
  return g_oemSection;
}

bool OemIsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

// dest = a + b when it fits 260 characters with its terminator.
bool OemJoin(LPWSTR dest, LPCWSTR a, LPCWSTR b) {
  // Adds no separator between the parts; callers rely on tempFolder ending with a backslash.
  // Lengths of 250 and 9 make 259 and fit with the terminator, 250 and 10 are refused and leave
  // dest untouched, so a path is never silently cut.
  const size_t na = qkwcslen(a), nb = qkwcslen(b);
  if (na + nb >= MAX_PATH) return false;
  std::u16string s = std::u16string(a, na) + std::u16string(b, nb);
  QkStrCopyN(dest, s.c_str(), MAX_PATH);
  return true;
}

// A null default becomes an empty text. A null buffer or a size below 1 is ignored, which lets the
// getters call this on their invalid-argument paths without checking first.
void OemCopyDefault(LPWSTR buffer, int size, LPCWSTR def) {
  if (buffer && size > 0) QkStrCopyN(buffer, def ? def : u"", size);
}

// The key from the preferred section, else from "oem"; E_FAIL when neither has a non-empty value.
HRESULT OemReadValue(const tQKOEM* oem, LPCWSTR key, WCHAR (&value)[kOemValueChars]) {
  // The value is emptied first, so it is a valid empty text on every failure. An empty iniPath
  // means no settings file was extracted.
  value[0] = 0;
  if (!oem || !oem->iniPath[0] || !key || !*key) return E_FAIL;
  const std::u16string section = OemSection();
  DWORD n = 0;
  if (!section.empty()) n = GetPrivateProfileStringW(section.c_str(), key, u"", value, kOemValueChars, oem->iniPath);
  // GetPrivateProfileStringW returns the count of characters copied, 0 for a missing key and for
  // an empty value alike. A key left empty in the preferred section therefore does not hide the
  // one in the common section.
  if (n == 0) n = GetPrivateProfileStringW(QKOEM_SECTION, key, u"", value, kOemValueChars, oem->iniPath);
  if (n == 0 || !value[0]) {
    value[0] = 0;
    return E_FAIL;
  }
  return S_OK;
}

HRESULT OemReadText(const tQKOEM* oem, LPCWSTR key, LPWSTR buffer, int size) {
  WCHAR value[kOemValueChars];
  const HRESULT hr = OemReadValue(oem, key, value);
  if (FAILED(hr)) return hr;
  if (size < 1) return QK_E_BUFFERTOOSMALL;
  QkStrCopyN(buffer, value, size);
  return S_OK;
}

HRESULT OemReadNumber(const tQKOEM* oem, LPCWSTR key, DWORD* number) {
  WCHAR value[kOemValueChars];
  const HRESULT hr = OemReadValue(oem, key, value);
  if (FAILED(hr)) return hr;
  // A "0x" or "0X" prefix after leading blanks selects hexadecimal: "0x1F" is parsed from "1F" and
  // gives 31, while "31" goes to the plain number parser.
  LPCWSTR p = QkSkipWhiteSpaceW(value);
  if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X'))
    *number = QkHexToDWordToken(p + 2, nullptr);
  else
    *number = QkTextToDWordToken(p, nullptr);
  return S_OK;
}

// A getter of a number that checks nothing but its out pointer.
HRESULT OemNumberGetter(tQKOEM* oem, LPCWSTR key, UINT* value, UINT def) {
  // A null handle is not an invalid argument here: OemReadValue answers it with E_FAIL and the
  // caller gets the default. QkOem_GetUINT checks more before it comes here.
  if (!value) return E_INVALIDARG;
  DWORD n = 0;
  const HRESULT hr = OemReadNumber(oem, key, &n);
  *value = SUCCEEDED(hr) ? n : def;
  return hr;
}

// A getter of a text with the argument checks of the text getters.
HRESULT OemTextGetter(tQKOEM* oem, LPCWSTR key, LPWSTR buffer, int size, LPCWSTR def) {
  if (!oem || !buffer || size < 1) {
    OemCopyDefault(buffer, size, def);
    return E_INVALIDARG;
  }
  const HRESULT hr = OemReadText(oem, key, buffer, size);
  // The default is filled in but the failure code is still returned, so the caller can tell a
  // default from a stored value. OemWholeTextGetter differs in this.
  if (FAILED(hr)) OemCopyDefault(buffer, size, def);
  return hr;
}

// A text that must fit whole.
HRESULT OemWholeTextGetter(tQKOEM* oem, LPCWSTR key, LPWSTR buffer, int size, LPCWSTR def) {
  if (!oem || !buffer || size < 1) {
    OemCopyDefault(buffer, size, def);
    return E_INVALIDARG;
  }
  WCHAR value[kOemValueChars];
  const HRESULT hr = OemReadValue(oem, key, value);
  if (SUCCEEDED(hr)) {
    // The terminator counts: a value of 10 characters needs a size of 11. A value that is too long
    // gives an empty buffer and an error rather than the default, since the setting does exist.
    if (qkwcslen(value) + 1 > (size_t)size) {
      buffer[0] = 0;
      return QK_E_BUFFERTOOSMALL;
    }
    QkStrCopyN(buffer, value, size);
    return S_OK;
  }
  // A supplied default counts as success here; the read error reaches the caller only when there
  // is no default.
  if (def) {
    QkStrCopyN(buffer, def, size);
    return S_OK;
  }
  buffer[0] = 0;
  return hr;
}

// Creates a new folder for the handle under the temporary path: "<temp><data name>-<pid>\", or,
// when that name is taken (by an earlier handle, or by anyone else), the same with a further
// number. Never a folder that existed before.
HRESULT OemCreateTempFolder(tQKOEM* oem) {
  static std::atomic<DWORD> s_serial{0};
  WCHAR temp[MAX_PATH];
  const DWORD n = QkGetTempPath(MAX_PATH, temp);
  // 0 is a failure, and a length of MAX_PATH or more is a path that did not fit the buffer.
  if (n == 0 || n >= MAX_PATH) return E_FAIL;
  LPCWSTR name = QkGetFileNamePtrW(oem->dataPath);
  // CreateDirectoryW fails on a name that exists, so its success is the proof that the folder is
  // new; testing for existence first would leave a gap between test and creation. The first
  // attempt uses the plain name and the other 63 add a number mixed from a process-wide counter
  // and the tick count, so a collision merely costs one attempt.
  for (int attempt = 0; attempt < 64; ++attempt) {
    WCHAR folder[MAX_PATH];
    if (attempt == 0)
      QkCchPrintF(folder, MAX_PATH, nullptr, u"%s%s-%x\\", temp, name, GetCurrentProcessId());
    else
      QkCchPrintF(folder, MAX_PATH, nullptr, u"%s%s-%x-%x\\", temp, name, GetCurrentProcessId(),
                  (DWORD)(s_serial.fetch_add(1) * 2654435761u ^ GetTickCount()));
    // A text of 259 characters fills the buffer and may have lost its end, including the closing
    // backslash that OemJoin depends on, so it is refused before anything is created.
    if (qkwcslen(folder) >= MAX_PATH - 1) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    if (CreateDirectoryW(folder, nullptr)) {
      QkStrCopyN(oem->tempFolder, folder, MAX_PATH);
      return S_OK;
    }
    // Only a taken name is worth another attempt. Other errors, such as a missing or
    // write-protected temporary path, would repeat with each name.
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return HRESULT_FROM_WIN32(error);
  }
  return E_FAIL;
}

void OemRemoveTempFolder(tQKOEM* oem) {
  // Clearing the path afterwards makes a second call do nothing and makes OemExtractAll refuse to
  // run without a folder.
  if (!oem->tempFolder[0]) return;
  QkDeleteDirectoryTree(oem->tempFolder, TRUE);
  oem->tempFolder[0] = 0;
}

// The sum of the uncompressed sizes of a ZIP's entries, each checked against the per-file cap.
HRESULT OemCheckZipSizes(HQKZIP zip) {
  // The total is 64 bits wide because a sum of 32-bit sizes could wrap around and slip under the
  // cap.
  ULONGLONG total = 0;
  const DWORD count = QkZipEnum_GetFileCount(zip);
  for (DWORD i = 0; i < count; ++i) {
    const DWORD size = QkZipEnum_GetUncompressedSizeFromIndex(zip, (int)i);
    if (size > QKOEM_MAX_FILE_BYTES) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    total += size;
  }
  return total > QKOEM_MAX_TOTAL_BYTES ? HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE) : S_OK;
}

// *isZip: whether the data file opened as ZIP.
HRESULT OemExtractSettingsZip(tQKOEM* oem, bool* isZip) {
  HQKZIP zip = nullptr;
  HRESULT hr = QkZip_Open(oem->dataPath, 2, &zip);
  *isZip = SUCCEEDED(hr);
  if (FAILED(hr)) return hr;
  WCHAR target[MAX_PATH];
  // The order matters: the target path needs the new folder, and the limit must be set before the
  // extraction. iniPath is filled in last, so it never names a file whose extraction failed. On
  // failure the folder stays behind for OemOpen to remove.
  hr = OemCreateTempFolder(oem);
  if (SUCCEEDED(hr) && !OemJoin(target, oem->tempFolder, oem->iniName)) hr = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  if (SUCCEEDED(hr)) hr = QkZip_SetExtractLimit(zip, QKOEM_MAX_SETTINGS_BYTES);
  if (SUCCEEDED(hr)) hr = QkZip_ExtractFile(zip, oem->iniName, target, FALSE, nullptr);
  if (SUCCEEDED(hr)) QkStrCopyN(oem->iniPath, target, MAX_PATH);
  QkZip_Close(zip);
  return hr;
}

HRESULT OemExtractSettingsArchive(tQKOEM* oem) {
  CArchive2 archive;
  HRESULT hr = archive.Open(oem->dataPath, QKARCHIVE_MODE_READ, nullptr);
  if (FAILED(hr)) return hr;
  LONGLONG size = 0;
  WCHAR target[MAX_PATH];
  // The size is asked for and checked before the folder is created, so an oversized or missing
  // entry leaves nothing on disk.
  hr = archive.GetSizeExtractEntry(oem->iniName, &size, QKARCHIVE_EXTRACT_NOASK);
  if (SUCCEEDED(hr) && (size < 0 || (ULONGLONG)size > QKOEM_MAX_SETTINGS_BYTES)) hr = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  if (SUCCEEDED(hr)) hr = OemCreateTempFolder(oem);
  if (SUCCEEDED(hr) && !OemJoin(target, oem->tempFolder, oem->iniName)) hr = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  if (SUCCEEDED(hr)) hr = archive.ExtractEntry(oem->iniName, oem->tempFolder, QKARCHIVE_EXTRACT_NOASK);
  // No matching entry is no success.
  if (SUCCEEDED(hr) && !QkDoesFileExist(target, FALSE)) hr = QK_E_NOTFOUND;
  if (SUCCEEDED(hr)) QkStrCopyN(oem->iniPath, target, MAX_PATH);
  archive.Close();
  return hr;
}

// Every file of the data file into the temporary folder: as ZIP, else as the library's archive.
HRESULT OemExtractAll(tQKOEM* oem) {
  if (!oem->tempFolder[0]) return E_FAIL;
  HQKZIP zip = nullptr;
  HRESULT hr = QkZip_Open(oem->dataPath, 2, &zip);
  if (SUCCEEDED(hr)) {
    // The caps are checked over all entries before the first file is written; the extract limit
    // then applies during the extraction itself.
    hr = OemCheckZipSizes(zip);
    if (SUCCEEDED(hr)) hr = QkZip_SetExtractLimit(zip, QKOEM_MAX_FILE_BYTES);
    if (SUCCEEDED(hr)) hr = QkZip_ExtractAll(zip, oem->tempFolder, FALSE, nullptr);
    QkZip_Close(zip);
    return hr;
  }
  CArchive2 archive;
  hr = archive.Open(oem->dataPath, QKARCHIVE_MODE_READ, nullptr);
  if (FAILED(hr)) return hr;
  LONGLONG size = 0;
  hr = archive.GetSizeExtractAll(&size);
  if (SUCCEEDED(hr) && (size < 0 || (ULONGLONG)size > QKOEM_MAX_TOTAL_BYTES)) hr = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  if (SUCCEEDED(hr)) hr = archive.ExtractAll(oem->tempFolder, QKARCHIVE_EXTRACT_NOASK);
  archive.Close();
  return hr;
}

bool OemHasExtension(LPCWSTR name, LPCWSTR ext) {
  const size_t n = qkwcslen(name), e = qkwcslen(ext);
  // The length test comes first because n - e is unsigned and would wrap for a name shorter than
  // the extension. "Splash.JPG" with ".jpg" compares from offset 6 and matches, as case is
  // ignored.
  return n >= e && lstrcmpiW(name + n - e, ext) == 0;
}

}  // namespace

namespace qk {

// Accepts a relative name that stays below the folder it is joined to; subfolders such as
// "img/a.png" are allowed. A leading separator, a colon (drive or stream), wildcards and control
// characters are refused.
bool OemIsInsideName(LPCWSTR name) {
  if (!name || !*name || OemIsSeparator(name[0])) return false;
  for (LPCWSTR p = name; *p; ++p)
    if (*p == u':' || *p == u'*' || *p == u'?' || *p < 0x20) return false;
  // No part of dots and blanks alone ("..", ". ." ...), which the file system reads as a parent.
  LPCWSTR part = name;
  for (LPCWSTR p = name;; ++p) {
    // The terminator ends a part just as a separator does, so the last part is checked too. In
    // "a\..\b" the second part has two dots and nothing else and is refused; "v1..2" passes
    // because of its other characters, and a single "." passes with one dot.
    if (!*p || OemIsSeparator(*p)) {
      bool dotsOnly = p > part;
      int dots = 0;
      for (LPCWSTR q = part; q < p; ++q) {
        if (*q == u'.') ++dots;
        else if (*q != u' ') dotsOnly = false;
      }
      if (dotsOnly && dots >= 2) return false;
      if (!*p) break;
      part = p + 1;
    }
  }
  return true;
}

HRESULT OemOpen(tQKOEM** out, LPCWSTR section, LPCWSTR dataPath, LPCWSTR iniName) {
  if (!out) return E_INVALIDARG;
  OemSetSection(section);
  *out = nullptr;
  // Both lengths are checked before the copies below, so the fixed buffers of the handle hold the
  // names whole.
  if (!dataPath || !OemIsInsideName(iniName) || qkwcslen(dataPath) >= MAX_PATH || qkwcslen(iniName) >= MAX_PATH)
    return E_INVALIDARG;
  auto* oem = new tQKOEM;
  if (!oem) return E_OUTOFMEMORY;
  *oem = tQKOEM{};
  QkStrCopyN(oem->dataPath, dataPath, MAX_PATH);
  QkStrCopyN(oem->iniName, iniName, MAX_PATH);
  if (!QkDoesFileExist(oem->dataPath, FALSE)) {
    delete oem;
    return E_FAIL;
  }
  // A ZIP's own failure stands (the library's archive form never opens as ZIP); the library's
  // archive is tried when the file is no ZIP.
  bool isZip = false;
  HRESULT hr = OemExtractSettingsZip(oem, &isZip);
  if (FAILED(hr) && !isZip) {
    OemRemoveTempFolder(oem);
    hr = OemExtractSettingsArchive(oem);
  }
  if (FAILED(hr)) {
    // The handle is not given out on failure, so its folder has to be removed here; the caller has
    // nothing to pass to QkOem_Done. On success the caller owns the handle.
    OemRemoveTempFolder(oem);
    delete oem;
    return hr;
  }
  *out = oem;
  return S_OK;
}

}  // namespace qk

QK_API HRESULT QkOem_Init(tQKOEM** out, LPCWSTR section, LPCWSTR dataName, LPCWSTR iniName, HINSTANCE module) {
  if (!out) return E_INVALIDARG;
  OemSetSection(section);
  *out = nullptr;
  WCHAR modulePath[MAX_PATH];
  const DWORD n = QkGetModuleFileName(module, modulePath, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return E_FAIL;
  // For "C:\App\Player.exe" the folder is "C:\App\" and the base "Player", so the default settings
  // name is "Player.ini" and the data file is sought beside the module. Searching for the dot in
  // the file name alone keeps a dot in a folder name out of it, and a dot in first place is not
  // taken as an extension.
  LPCWSTR name = QkGetFileNamePtrW(modulePath);
  const std::u16string folder(modulePath, (size_t)(name - modulePath));
  std::u16string base(name);
  const size_t dot = base.rfind(u'.');
  if (dot != std::u16string::npos && dot > 0) base.resize(dot);
  const std::u16string dataPath = folder + (dataName ? std::u16string(dataName) : base + QKOEM_DATA_EXTENSION);
  const std::u16string settings = iniName ? std::u16string(iniName) : base + u".ini";
  if (dataPath.size() >= MAX_PATH) return E_FAIL;
  return qk::OemOpen(out, section, dataPath.c_str(), settings.c_str());
}

QK_API HRESULT QkOem_Done(tQKOEM* oem) {
  if (!oem) return 0;
  // The extracted files go with the handle, so a path obtained from QkOem_GetAppIconFilename is no
  // longer usable after this call.
  if (oem->iniPath[0]) DeleteFileW(oem->iniPath);
  OemRemoveTempFolder(oem);
  delete oem;
  return 0;
}

QK_API HRESULT QkOem_GetUINT(tQKOEM* oem, LPCWSTR key, UINT* value, UINT def) {
  // An empty key is caught here to report E_INVALIDARG; OemReadValue would report it as E_FAIL,
  // like a missing setting.
  if (!oem || !value || !key || !*key) {
    if (value) *value = def;
    return E_INVALIDARG;
  }
  return OemNumberGetter(oem, key, value, def);
}

QK_API HRESULT QkOem_GetDWORD(tQKOEM* oem, LPCWSTR key, DWORD* value, DWORD def) {
  return QkOem_GetUINT(oem, key, value, def);
}

QK_API HRESULT QkOem_GetString(tQKOEM* oem, LPCWSTR key, LPWSTR buffer, int size, LPCWSTR def) {
  if (!key || !*key) {
    OemCopyDefault(buffer, size, def);
    return E_INVALIDARG;
  }
  return OemTextGetter(oem, key, buffer, size, def);
}

QK_API HRESULT QkOem_GetBuild(tQKOEM* oem, UINT* value, UINT def) { return QkOem_GetUINT(oem, u"build", value, def); }

QK_API HRESULT QkOem_HasLogo(tQKOEM* oem, BOOL* has) {
  if (!oem || !has) {
    if (has) *has = FALSE;
    return E_INVALIDARG;
  }
  WCHAR value[kOemValueChars];
  // Only tests that the "logo" key has a non-empty value. Without one the result is FALSE together
  // with a failure code, so that code also stands for "no logo".
  const HRESULT hr = OemReadValue(oem, u"logo", value);
  *has = SUCCEEDED(hr);
  return hr;
}

QK_API HRESULT QkOem_GetMarquee(tQKOEM* oem, LPWSTR buffer, int size, LPCWSTR def) {
  return OemTextGetter(oem, u"marquee", buffer, size, def);
}

QK_API HRESULT QkOem_GetUrl(tQKOEM* oem, int which, LPWSTR buffer, int size, LPCWSTR def) {
  if (which != 0 && which != 1) {
    OemCopyDefault(buffer, size, def);
    return E_INVALIDARG;
  }
  return OemTextGetter(oem, which == 0 ? u"homeurl" : u"brandurl", buffer, size, def);
}

QK_API HRESULT QkOem_GetLogoDib(tQKOEM* oem, int index, BITMAPINFO** dib) {
  (void)index;
  if (dib) *dib = nullptr;
  if (!oem || !dib) return E_INVALIDARG;
  return QK_E_NOTFOUND;
}

QK_API HRESULT QkOem_GetSplashDib(tQKOEM* oem, BITMAPINFO** dib) {
  if (!oem || !dib) return E_INVALIDARG;
  WCHAR value[kOemValueChars];
  HRESULT hr = OemReadValue(oem, u"splash", value);
  if (FAILED(hr)) return hr;
  WCHAR path[MAX_PATH];
  // The name comes from the settings file, so it is checked before it is joined to the folder and
  // opened.
  if (!qk::OemIsInsideName(value)) return QK_E_BADFILENAME;
  if (!OemJoin(path, oem->tempFolder, value)) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  hr = OemExtractAll(oem);
  if (FAILED(hr)) return hr;
  BITMAPINFOHEADER* loaded = nullptr;
  if (OemHasExtension(value, u".jpg"))
    hr = QkLoadJpegDib(nullptr, path, 1, &loaded, nullptr);
  else if (OemHasExtension(value, u".png"))
    hr = QkLoadPngDib(nullptr, path, 1, &loaded);
  else
    return hr;
  // BITMAPINFO starts with its BITMAPINFOHEADER, so the same block serves as both. The caller
  // takes over the block, which is global memory as the GlobalFree below shows.
  if (SUCCEEDED(hr) && loaded)
    *dib = reinterpret_cast<BITMAPINFO*>(loaded);
  else if (loaded)
    GlobalFree(loaded);
  return hr;
}

QK_API HRESULT QkOem_GetAppIconFilename(tQKOEM* oem, LPWSTR buffer, int size, LPCWSTR def) {
  if (!oem || !buffer || size < 1) {
    OemCopyDefault(buffer, size, def);
    return E_INVALIDARG;
  }
  WCHAR value[kOemValueChars];
  HRESULT hr = OemReadValue(oem, u"appicon", value);
  if (FAILED(hr)) {
    OemCopyDefault(buffer, size, def);
    return hr;
  }
  WCHAR path[MAX_PATH];
  if (!qk::OemIsInsideName(value)) return QK_E_BADFILENAME;
  if (!OemJoin(path, oem->tempFolder, value)) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  // The caller gets a path and not the image, so the files have to be on disk before the path is
  // handed out.
  hr = OemExtractAll(oem);
  if (FAILED(hr)) return hr;
  QkStrCopyN(buffer, path, size);
  return hr;
}

QK_API HRESULT QkOem_GetOemName(tQKOEM* oem, LPWSTR buffer, int size, LPCWSTR def) {
  return OemTextGetter(oem, u"name", buffer, size, def);
}
QK_API HRESULT QkOem_GetCompanyName(tQKOEM* oem, LPWSTR buffer, int size, LPCWSTR def) {
  return OemTextGetter(oem, u"company", buffer, size, def);
}
QK_API HRESULT QkOem_GetExitPage(tQKOEM* oem, LPWSTR buffer, int size, LPCWSTR def) {
  return OemTextGetter(oem, u"exitpage", buffer, size, def);
}
QK_API HRESULT QkOem_GetExitPageWidth(tQKOEM* oem, UINT* value, UINT def) {
  return OemNumberGetter(oem, u"exitpagewidth", value, def);
}
QK_API HRESULT QkOem_GetExitPageHeight(tQKOEM* oem, UINT* value, UINT def) {
  return OemNumberGetter(oem, u"exitpageheight", value, def);
}
QK_API HRESULT QkOem_GetExitPageTimer(tQKOEM* oem, UINT* value, UINT def) {
  return OemNumberGetter(oem, u"exitpagetimer", value, def);
}
QK_API HRESULT QkOem_GetGlobalPageWidth(tQKOEM* oem, UINT* value, UINT def) {
  return OemNumberGetter(oem, u"globalpagewidth", value, def);
}
QK_API HRESULT QkOem_GetGlobalPageHeight(tQKOEM* oem, UINT* value, UINT def) {
  return OemNumberGetter(oem, u"globalpageheight", value, def);
}
// Uses the whole-text getter because a shortened file name would name a different file.
QK_API HRESULT QkOem_GetUDATFile(tQKOEM* oem, LPWSTR buffer, int size, LPCWSTR def) {
  return OemWholeTextGetter(oem, u"udatfile", buffer, size, def);
}
QK_API HRESULT QkOem_GetIntroProject(tQKOEM* oem, LPWSTR buffer, int size, LPCWSTR def) {
  return OemWholeTextGetter(oem, u"introproject", buffer, size, def);
}

// Opening media files through the reader class that takes them, and monikers (path?part2&part3).
#include <cstring>
#include <string>

#include "base/qkwin32err.h"
#include "shared/filemng/qkfiomgrobj.h"

namespace {

// A reader whose files without streams are opened again by another class, by path.
const GUID kStreamlessReader = {0x997E5FF1, 0x274E, 0x41CE, {0xBF, 0x44, 0x25, 0x6E, 0x5B, 0x79, 0x19, 0x54}};
// Opened without a file handle: it gets INVALID_HANDLE_VALUE and finds the file through the
// moniker.
const GUID kByPathReader = {0x0DD21229, 0xC538, 0x406D, {0x92, 0xEF, 0xB9, 0x22, 0x71, 0xF7, 0x2E, 0x95}};

#define QKFIO_OPEN_PATHCHARS 519u
// Longer than the limit of OpenFile: a path of 600 characters can be opened by the named class,
// but the fallback to OpenFile refuses it with QK_E_BUFFERTOOSMALL.
#define QKFIO_OPENWITHCLASS_PATHCHARS 711u

HANDLE OpenForReading(LPCWSTR path) {
  // Sharing for writing lets a file be opened while another program still writes it. Deletion is
  // not shared, so nobody can delete or rename the file while the handle is open.
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// The path of a moniker (up to its first '?'); false when it has more than max characters.
bool PathOf(LPCWSTR moniker, size_t max, std::u16string* path) {
  size_t n = 0;
  while (moniker[n] && moniker[n] != '?') {
    // A path of exactly max characters still passes; the one after it fails.
    if (++n > max) return false;
  }
  path->assign(moniker, n);
  return true;
}

}  // namespace

// The reader record with the highest merit above 0 whose class answers exactly S_OK for the file.
static IQkReadFileClass* PreferredClass(CQkFileIOManager* m, LPCWSTR path) {
  IQkReadFileClass* chosen = nullptr;
  DWORD best = 0;
  HANDLE second = INVALID_HANDLE_VALUE;
  std::string header;
  DWORD bytes = 0;
  for (INT i = 0; m->ReaderRecord(i); ++i) {
    _QKFIO_PLUGIN_RECORD* r = m->ReaderRecord(i);
    // Only a strictly higher merit is asked. With merits 0, 5, 5 and 9 the first is passed over,
    // the second is asked, the third is skipped if the second took the file, and the fourth is
    // asked.
    if (r->dwMerit <= best) continue;
    IQkReadFileClass* cls = nullptr;
    if (FAILED(m->GetReaderClassByIndex(&cls, r->dwReaderIndex)) || !cls) continue;
    // Opened once, at the first candidate, and not at all when no record has merit. A separate
    // handle leaves the file position of the caller's handle alone.
    if (second == INVALID_HANDLE_VALUE) {
      second = OpenForReading(path);
      header.assign(65536, '\0');
      if (second == INVALID_HANDLE_VALUE || SetFilePointer(second, 0, nullptr, FILE_BEGIN) != 0 ||
          !ReadFile(second, header.data(), 65536, &bytes, nullptr)) {
        cls->Release();
        // Reached only at the first candidate, so nothing has been chosen yet and the caller falls
        // back to the identified index.
        break;
      }
    }
    if (cls->IdentifyFileHeader(second, reinterpret_cast<const BYTE*>(header.data()), bytes, nullptr) == S_OK) {
      // The function holds one reference at a time, that of the best class so far, and hands it to
      // the caller.
      if (chosen) chosen->Release();
      chosen = cls;
      best = r->dwMerit;
    } else {
      cls->Release();
    }
  }
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
  return chosen;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::OpenFile(LPCWSTR moniker, IQkReadFile** file, DWORD flags) {
  if (!moniker) return E_INVALIDARG;
  if (!file) return E_POINTER;
  *file = nullptr;
  std::u16string path;
  if (!PathOf(moniker, QKFIO_OPEN_PATHCHARS, &path)) return QK_E_BUFFERTOOSMALL;
  HANDLE handle = OpenForReading(path.c_str());
  if (handle == INVALID_HANDLE_VALUE) return QkErrorHandler_TranslateWin32Error(GetLastError());
  INT index = -1;
  HRESULT r = IdentifyFileType(handle, path.c_str(), &index, flags);
  // The slow pass is left out for the suite's own formats, for plug-ins that are not initialised
  // and when metric 29 is set.
  if (FAILED(r) && r != QK_E_OWNFORMAT && r != QK_E_PLUGINNOTINITIALIZED && m_metrics[29] == 0) {
    const HRESULT r2 = IdentifyFileTypeSlow(moniker, &index);
    // If the slow pass only finds a plug-in not initialised, the error of the first pass is kept
    // as the more useful one.
    if (r2 != QK_E_PLUGINNOTINITIALIZED) r = r2;
  }
  if (FAILED(r)) {
    CloseHandle(handle);
    return r;
  }
  // A class with merit goes before the identified one; the index counts only when there is none.
  IQkReadFileClass* cls = PreferredClass(this, path.c_str());
  if (!cls) {
    const HRESULT hr = GetReaderClassByIndex(&cls, DWORD(index));
    if (FAILED(hr) || !cls) {
      CloseHandle(handle);
      return FAILED(hr) ? hr : E_NOINTERFACE;
    }
  }
  // Either of the two bits in the mask is enough: flags of 0x1000 already turn sharing off.
  const BOOL share = (flags & QKFIO_OPEN_NOSHARE) ? FALSE : TRUE;
  IQkReadFile* opened = nullptr;
  // The process id goes with the handle because a handle value means something only within its own
  // process. The handle is closed right after the call, so a reader that goes on using the file
  // needs its own.
  HRESULT hr = cls->OpenFile(&opened, handle, GetCurrentProcessId(), moniker, share);
  CloseHandle(handle);
  GUID id{};
  cls->GetClassID(&id);
  if (SUCCEEDED(hr) && id == kStreamlessReader && opened) {
    DWORD streams = 0;
    hr = opened->GetStreamCount(&streams);
    // No streams: the first file and its class are both released before the other class is tried,
    // so nothing is released twice at the end.
    if (SUCCEEDED(hr) && streams == 0) {
      opened->Release();
      opened = nullptr;
      cls->Release();
      cls = nullptr;
      IQkReadFileClass* byPath = nullptr;
      hr = GetReaderClassByCLSID(&byPath, &kByPathReader);
      if (SUCCEEDED(hr) && byPath) {
        DWORD at = 0;
        byPath->GetClassIndex(&at);
        byPath->Release();
        hr = GetReaderClassByIndex(&cls, at);
      }
      // The other class must accept the path before it is asked to open it.
      if (SUCCEEDED(hr) && cls) hr = cls->IdentifyFile(path.c_str());
      if (SUCCEEDED(hr) && cls) hr = cls->OpenFile(&opened, INVALID_HANDLE_VALUE, GetCurrentProcessId(), moniker, share);
      if (SUCCEEDED(hr) && !cls) hr = E_NOINTERFACE;
    }
  }
  if (FAILED(hr) || !opened) {
    if (opened) opened->Release();
    if (cls) cls->Release();
    return FAILED(hr) ? hr : E_FAIL;
  }
  *file = opened;
  // Must come before the release, which may drop the last reference held here.
  RememberReaderClass(cls);
  cls->Release();
  // The skipped-reader code is a success code and replaces hr, so the host learns that a preferred
  // reader was passed over.
  return r == QK_S_READERSKIPPED ? QK_S_READERSKIPPED : hr;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::OpenFileWithClass(LPCWSTR moniker, IQkReadFile** file, const GUID* clsid,
                                                              DWORD flags) {
  if (!moniker) return E_INVALIDARG;
  if (!file) return E_POINTER;
  std::u16string path;
  if (!PathOf(moniker, QKFIO_OPENWITHCLASS_PATHCHARS, &path)) return QK_E_BUFFERTOOSMALL;
  *file = nullptr;
  // A null or all-zero class id means no choice and goes straight to identification.
  if (clsid && *clsid != GUID{}) {
    IQkReadFileClass* cls = nullptr;
    if (SUCCEEDED(GetReaderClassByCLSID(&cls, clsid)) && cls) {
      HANDLE handle = OpenForReading(path.c_str());
      HRESULT hr = E_FAIL;
      if (handle != INVALID_HANDLE_VALUE) {
        hr = cls->OpenFile(file, handle, GetCurrentProcessId(), moniker, TRUE);
        CloseHandle(handle);
      }
      cls->Release();
      // What counts is whether a file came back, not the result code; without one, the error is
      // dropped and the file is identified as usual.
      if (*file) return hr;
    }
  }
  return OpenFile(moniker, file, flags);
}

QK_API HRESULT QkFio_BuildMoniker(LPWSTR moniker, DWORD size, LPCWSTR path, LPCWSTR part2, LPCWSTR part3) {
  if (!moniker) return E_POINTER;
  if (size < 1) return E_INVALIDARG;
  moniker[0] = 0;
  HRESULT result = S_OK;
  DWORD used = 0;
  auto append = [&](LPCWSTR text) {
    for (; *text; ++text) {
      // One place stays free for the terminator: "abcd" with a size of 4 becomes "abc" and
      // QK_E_BUFFERTOOSMALL.
      if (used + 1 >= size) {
        result = QK_E_BUFFERTOOSMALL;
        break;
      }
      moniker[used++] = *text;
    }
    moniker[used] = 0;
  };
  if (path) append(path);
  // The third part is used only together with the second.
  if (!part2) return result;
  const struct {
    WCHAR separator;
    LPCWSTR text;
  } parts[] = {{u'?', part2}, {u'&', part3}};
  for (const auto& p : parts) {
    if (!p.text) continue;
    // The separator needs two places, itself and the terminator. When it does not fit, the buffer
    // is full and the append below adds nothing, so no part is ever joined without its separator.
    if (size - used >= 2) {
      moniker[used++] = p.separator;
      moniker[used] = 0;
    } else {
      result = QK_E_BUFFERTOOSMALL;
    }
    append(p.text);
  }
  return result;
}

QK_API HRESULT QkFio_ParseMoniker(LPCWSTR moniker, LPWSTR path, INT pathSize, LPWSTR rest, INT restSize) {
  if (path && pathSize > 0) path[0] = 0;
  if (rest && restSize > 0) rest[0] = 0;
  if (!moniker || (!path && !rest)) return E_INVALIDARG;
  size_t split = 0;
  while (moniker[split] && moniker[split] != '?') ++split;
  // S_FALSE tells that there was no '?'. Only the first one splits: "a.mpg?1&2" gives "a.mpg" and
  // "1&2".
  HRESULT result = moniker[split] == '?' ? S_OK : S_FALSE;
  auto copy = [&](LPWSTR to, INT capacity, LPCWSTR from, size_t n) {
    // A text that does not fit is cut and still terminated: "a.mpg" with room for 3 becomes "a.".
    // With no room at all nothing is written, not even the terminator.
    if (n + 1 > size_t(capacity > 0 ? capacity : 0)) {
      result = QK_E_BUFFERTOOSMALL;
      if (capacity < 1) return;
      n = size_t(capacity - 1);
    }
    std::memcpy(to, from, n * sizeof(WCHAR));
    to[n] = 0;
  };
  if (path) copy(path, pathSize, moniker, split);
  if (rest && moniker[split] == '?') {
    LPCWSTR after = moniker + split + 1;
    size_t n = 0;
    while (after[n]) ++n;
    copy(rest, restSize, after, n);
  }
  return result;
}

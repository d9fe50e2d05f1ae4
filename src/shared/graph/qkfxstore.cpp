// Helpers of the preset and package stores (see qkfxstore.h).
#include "shared/graph/qkfxstore.h"

#include <atomic>
#include <cstring>

#include "base/qkpath.h"
#include "base/qkfileops.h"
#include "base/qkformat.h"
#include "base/qkresult.h"

namespace qkfxstore {

// The query fills a buffer one character longer than cch and zeroed beforehand, and the text is
// set only after every check has passed. On a failure the caller therefore gets an empty text,
// while *type is still given back.
LSTATUS ReadText(HKEY key, LPCWSTR name, std::u16string* text, DWORD cch, DWORD* type) {
  text->clear();
  std::u16string buffer(size_t(cch) + 1, u'\0');
  // The registry counts bytes, not characters: a cch of 260 lets the query write 520 bytes, and
  // the extra character stays zero.
  DWORD t = 0, bytes = cch * sizeof(WCHAR);
  const LSTATUS s = RegQueryValueExW(key, name, nullptr, &t, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  if (type) *type = t;
  if (s != ERROR_SUCCESS) return s;
  if (t != REG_SZ && t != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  buffer.resize(bytes / sizeof(WCHAR));
  // A registry text may be stored without its NUL or with more text behind one. Cutting at the
  // first NUL, or at the byte count when there is none, covers both.
  const size_t end = buffer.find(u'\0');
  if (end != std::u16string::npos) buffer.resize(end);
  *text = std::move(buffer);
  return ERROR_SUCCESS;
}

LSTATUS WriteText(HKEY key, LPCWSTR name, const std::u16string& text, DWORD type) {
  // The size counts the NUL as well: "abc" is written as 8 bytes.
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        DWORD((text.size() + 1) * sizeof(WCHAR)));
}

LSTATUS WriteDword(HKEY key, LPCWSTR name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

std::u16string GuidText(REFGUID id) {
  // The braced form takes 38 characters and a NUL, so 40 are enough.
  WCHAR buffer[40] = {};
  StringFromGUID2(id, buffer, 40);
  return buffer;
}

static bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string FileNamePart(const std::u16string& path) {
  const size_t at = path.find_last_of(u"\\/");
  return at == std::u16string::npos ? path : path.substr(at + 1);
}

// "C:\a.dxp" gives "C:", without the backslash; WriteFileStaged puts it back with AddSlash.
std::u16string FolderPart(const std::u16string& path) {
  const size_t at = path.find_last_of(u"\\/");
  return at == std::u16string::npos ? std::u16string() : path.substr(0, at);
}

bool IsBareFileName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  if (name.size() >= MAX_PATH) return false;
  // The check takes a writable buffer, so it works on a copy of the name.
  std::u16string copy = name;
  return QkValidateFileName(copy.data(), FALSE) != FALSE;
}

// This compares text only: "C:/Fx/" equals "c:\fx", but relative parts such as ".." are not
// resolved.
bool SamePath(const std::u16string& a, const std::u16string& b) {
  std::u16string x = a, y = b;
  for (auto* s : {&x, &y}) {
    for (char16_t& c : *s)
      if (c == u'/') c = u'\\';
    while (!s->empty() && s->back() == u'\\') s->pop_back();
  }
  return x.size() == y.size() && lstrcmpiW(x.c_str(), y.c_str()) == 0;
}

void AddSlash(std::u16string* path) {
  if (path->empty() || !IsSeparator(path->back())) path->push_back(u'\\');
}

bool MakeFolder(const std::u16string& folder) {
  // Trailing separators go, but three characters always stay, so that "C:\" remains the root and
  // does not become "C:".
  std::u16string f = folder;
  while (f.size() > 3 && IsSeparator(f.back())) f.pop_back();
  if (f.empty()) return false;
  if (QkIsFolder(f.c_str())) return true;
  return QkCreateDirectory(f.c_str()) && QkIsFolder(f.c_str());
}

// TRUE ties the memory block to the stream: it is freed with the stream's last release.
HRESULT NewMemoryStream(IStream** stream) { return CreateStreamOnHGlobal(nullptr, TRUE, stream); }

HRESULT StreamBytes(IStream* stream, std::string* bytes) {
  bytes->clear();
  ULARGE_INTEGER position{};
  LARGE_INTEGER zero{};
  HRESULT hr = stream->Seek(zero, STREAM_SEEK_CUR, &position);
  if (FAILED(hr)) return hr;
  HGLOBAL block = nullptr;
  hr = GetHGlobalFromStream(stream, &block);
  if (FAILED(hr)) return hr;
  if (position.QuadPart == 0) return S_OK;
  // A seek can put the position past the end of the block, and such a range must not be copied.
  // The block itself may be larger than the data, which is why the position and not GlobalSize
  // gives the length.
  if (position.QuadPart > GlobalSize(block)) return E_UNEXPECTED;
  const void* p = GlobalLock(block);
  if (!p) return E_OUTOFMEMORY;
  bytes->assign(static_cast<const char*>(p), size_t(position.QuadPart));
  GlobalUnlock(block);
  return S_OK;
}

HRESULT ReadFileInto(const std::u16string& path, IStream* stream, ULONGLONG maxBytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
  HRESULT hr = S_OK;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) {
    hr = QK_E_FILEREAD;
  } else if (ULONGLONG(size.QuadPart) > maxBytes) {
    hr = E_OUTOFMEMORY;
  } else {
    std::string chunk(0x10000, '\0');
    ULONGLONG left = ULONGLONG(size.QuadPart);
    // The file goes over in pieces of 64 KB: 150,000 bytes take two pieces of 65,536 and one of
    // 18,928. After a failure the pieces already written stay in the stream.
    while (left && SUCCEEDED(hr)) {
      const DWORD want = left < chunk.size() ? DWORD(left) : DWORD(chunk.size());
      DWORD got = 0;
      if (!ReadFile(file, chunk.data(), want, &got, nullptr) || got != want) {
        hr = QK_E_FILEREAD;
        break;
      }
      ULONG written = 0;
      hr = stream->Write(chunk.data(), got, &written);
      if (SUCCEEDED(hr) && written != got) hr = STG_E_MEDIUMFULL;
      left -= got;
    }
  }
  CloseHandle(file);
  return hr;
}

HRESULT WriteFileStaged(const std::u16string& path, const void* data, size_t size) {
  static std::atomic<DWORD> counter{0};
  std::u16string temp = FolderPart(path);
  AddSlash(&temp);
  WCHAR tail[64];
  // Process id and counter keep concurrent saves apart, and CREATE_NEW refuses a name that is
  // already there.
  QkCchPrintF(tail, 64, nullptr, u"~qkfx%u_%u.tmp", GetCurrentProcessId(), DWORD(++counter));
  temp += tail;
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return QK_E_FILECREATE;
  bool ok = true;
  const char* p = static_cast<const char*>(data);
  while (ok && size) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of 1 GB.
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : DWORD(size);
    DWORD written = 0;
    ok = WriteFile(file, p, chunk, &written, nullptr) && written == chunk;
    p += chunk;
    size -= chunk;
  }
  // The data is flushed before the rename, so the final name is not given to a file whose contents
  // are still only cached.
  ok = ok && FlushFileBuffers(file);
  // CloseHandle stands first in the condition so that it also runs after a failed write; the
  // rename and the delete below need the handle closed.
  ok = CloseHandle(file) && ok;
  ok = ok && MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  if (!ok) {
    DeleteFileW(temp.c_str());
    return QK_E_FILEWRITE;
  }
  return S_OK;
}

}  // namespace qkfxstore

// Version information: the RT_VERSION resource (VS_VERSIONINFO) of a module file, read without
// running the module's code, and the queries into it.
//
// A version block is a tree of nodes: u16 length (the node with its children), u16 value length
// (characters for text values, else bytes), u16 type (1 text, 0 binary), the zero-terminated key,
// padding to 4 bytes, the value, padding to 4 bytes, the children (each 4-aligned). Alignment
// counts from the start of the block.
#include <cstring>
#include <string>
#include <string_view>

#include "platform/modules/winmodule.h"
#include "platform/core/winsys.h"

namespace {

uint16_t VerRd16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The version resource of a file, loaded as data: false with the last error set.
struct VersionResource {
  HMODULE module = nullptr;
  const uint8_t* data = nullptr;
  DWORD size = 0;
  ~VersionResource() {
    if (module) FreeLibrary(module);
  }
  bool Open(LPCWSTR file) {
    if (!file || !*file) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    // The file as named: a trailing '.' keeps the ".dll" rule of module names away.
    std::u16string name(file);
    name += u'.';
    module = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) {
      if (GetLastError() == ERROR_MOD_NOT_FOUND) SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    HRSRC r = FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
    if (!r) return false;
    data = static_cast<const uint8_t*>(LockResource(LoadResource(module, r)));
    size = SizeofResource(module, r);
    if (!data || size < 6 || VerRd16(data) < 6 || VerRd16(data) > size) {
      SetLastError(ERROR_INVALID_DATA);
      return false;
    }
    return true;
  }
};

struct Node {
  size_t begin = 0, end = 0;  // offsets in the block
  std::u16string_view key;
  uint16_t valueLength = 0;
  size_t value = 0, children = 0;
};

size_t Align4(size_t v) { return (v + 3) & ~size_t(3); }

// Parses the node at `off`, which must end by `limit`.
bool ParseNode(const uint8_t* b, size_t off, size_t limit, Node& n) {
  if (off + 6 > limit) return false;
  uint16_t len = VerRd16(b + off), vlen = VerRd16(b + off + 2), type = VerRd16(b + off + 4);
  if (len < 6 || off + len > limit) return false;
  n.begin = off;
  n.end = off + len;
  size_t k = off + 6;
  while (k + 2 <= n.end && VerRd16(b + k) != 0) k += 2;
  if (k + 2 > n.end) return false;
  n.key = std::u16string_view(reinterpret_cast<const char16_t*>(b + off + 6), (k - off - 6) / 2);
  n.valueLength = vlen;
  n.value = Align4(k + 2);
  size_t vbytes = type == 1 ? size_t(vlen) * 2 : vlen;
  if (n.value + vbytes > n.end) {
    if (vbytes) return false;
    n.value = n.end;
  }
  n.children = Align4(n.value + vbytes);
  if (n.children > n.end) n.children = n.end;
  return true;
}

bool SameKey(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x -= 32;
    if (y >= u'a' && y <= u'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

QKPLAT_API DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle) *lpdwHandle = 0;
  VersionResource v;
  if (!v.Open(lptstrFilename)) return 0;
  return v.size;
}

QKPLAT_API BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
  if (!lpData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  VersionResource v;
  if (!v.Open(lptstrFilename)) return FALSE;
  if (dwLen < v.size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpData, v.data, v.size);
  return TRUE;
}

QKPLAT_API BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
  if (!pBlock || !lpSubBlock || !lplpBuffer || !puLen) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lplpBuffer = nullptr;
  *puLen = 0;
  const uint8_t* b = static_cast<const uint8_t*>(pBlock);
  Node node;
  if (!ParseNode(b, 0, VerRd16(b), node)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::u16string_view path(lpSubBlock);
  while (!path.empty()) {
    size_t sep = path.find(u'\\');
    std::u16string_view part = path.substr(0, sep);
    path = sep == std::u16string_view::npos ? std::u16string_view() : path.substr(sep + 1);
    if (part.empty()) continue;
    bool found = false;
    for (size_t off = node.children; off + 6 <= node.end;) {
      Node child;
      if (!ParseNode(b, off, node.end, child)) break;
      if (SameKey(child.key, part)) {
        node = child;
        found = true;
        break;
      }
      off = Align4(child.end);
    }
    if (!found) {
      SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return FALSE;
    }
  }
  *lplpBuffer = const_cast<uint8_t*>(b + node.value);
  *puLen = node.valueLength;
  return TRUE;
}

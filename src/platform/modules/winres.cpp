// Resource containers and the resource functions: FindResource*, LoadResource, SizeofResource,
// EnumResourceLanguagesW, LoadStringW.
#include <cstring>

#include "platform/modules/winmodule.h"
#include "platform/modules/winres.h"
#include "platform/modules/winres_format.h"
#include "platform/core/winsys.h"

namespace {

// Lookups run in place over a container's bytes: an HRSRC is the address of a directory entry and
// an HGLOBAL the address of its data, so nothing is copied or reference-counted and both are good
// only as long as the container's memory. ValidateResourceContainer checks the ranges once, and
// View then reads without checks of its own. FindResourceExW gathers matching entries through
// Collect and picks one by language; LoadResource and SizeofResource turn the handle back into an
// entry through EntryOf; LoadStringW is built on these calls.
uint16_t Rd16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t Rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

struct Header {
  uint32_t total, count, dir, names, namesSize;
};
Header ReadHeader(const uint8_t* d) {
  return {Rd32(d + qkres::kOffTotalSize), Rd32(d + qkres::kOffEntryCount), Rd32(d + qkres::kOffDirectory),
          Rd32(d + qkres::kOffNames), Rd32(d + qkres::kOffNamesSize)};
}

// A type or name of a directory entry is valid when it is an id 1..0xFFFF or a text inside the pool.
bool ValidIdOrName(const uint8_t* d, const Header& h, uint32_t v) {
  if (!(v & qkres::kNameIsString)) return v != 0 && v <= 0xFFFF;
  // The low 31 bits are a byte offset into the name pool, held in 64 bits so the sums below cannot
  // wrap. A text of 3 characters needs 2 + 6 + 2 = 10 bytes from there: length, characters and
  // zero.
  uint64_t off = v & ~qkres::kNameIsString;
  if (off % 2 || off + 2 > h.namesSize) return false;
  uint64_t len = Rd16(d + h.names + off);
  return off + 2 + 2 * len + 2 <= h.namesSize && Rd16(d + h.names + off + 2 + 2 * len) == 0;
}

// A string table block (RT_STRING): sixteen counted strings within the block, each one that is
// not empty ending in its stored zero, so that a string handed out in place is terminated inside.
bool ValidStringBlock(const uint8_t* p, uint32_t size) {
  uint64_t off = 0;
  for (int i = 0; i < 16; ++i) {
    if (off + 2 > size) return false;
    uint64_t len = Rd16(p + off);
    if (off + 2 + 2 * len > size) return false;
    // The count includes the stored zero, so the last counted character sits at off + 2 + 2 * (len
    // - 1), which is off + 2 * len.
    if (len > 0 && Rd16(p + off + 2 * len) != 0) return false;
    off += 2 + 2 * len;
  }
  return true;
}

// A resource type or name as the caller gives it.
struct Key {
  bool text = false;
  uint16_t id = 0;
  const char16_t* s = nullptr;
  size_t len = 0;
};
// Gives a number or a text; k.s points into the caller's string, so the key must not outlive it.
// Id 0, which is also what a null pointer yields, is refused.
bool MakeKey(LPCWSTR v, Key& k) {
  if (IS_INTRESOURCE(v)) {
    k.id = (uint16_t)(uintptr_t)v;
    return k.id != 0;
  }
  // "#123" means id 123. Anything that is not wholly a number from 1 to 65535, such as "#12a",
  // "#0" or "#70000", falls through and is looked up as text.
  if (v[0] == u'#' && v[1]) {
    uint32_t n = 0;
    const char16_t* p = v + 1;
    while (*p >= u'0' && *p <= u'9' && n <= 0xFFFF) n = n * 10 + (*p++ - u'0');
    if (!*p && n >= 1 && n <= 0xFFFF) {
      k.id = (uint16_t)n;
      return true;
    }
  }
  k.text = true;
  k.s = v;
  k.len = std::char_traits<char16_t>::length(v);
  return true;
}

// Upper-cases ASCII and the Latin-1 letters, for example 0xE9 to 0xC9. 0xF7 is the division sign
// and has no upper case; characters outside these two ranges compare exactly.
char16_t Fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
  return c;
}

class View {
 public:
  explicit View(const qkplat::ResContainer& c) : d_(c.data), h_(ReadHeader(c.data)) {}
  uint32_t Count() const { return h_.count; }
  const uint8_t* Entry(uint32_t i) const { return d_ + h_.dir + i * qkres::kEntrySize; }
  // Ids match only ids and texts only texts. Both sides are folded, so the search ignores case
  // whichever way the pool stores it.
  bool Matches(uint32_t v, const Key& k) const {
    if (!(v & qkres::kNameIsString)) return !k.text && v == k.id;
    if (!k.text) return false;
    const uint8_t* p = d_ + h_.names + (v & ~qkres::kNameIsString);
    uint16_t n = Rd16(p);
    if (n != k.len) return false;
    for (size_t i = 0; i < n; ++i)
      if (Fold(Rd16(p + 2 + 2 * i)) != Fold(k.s[i])) return false;
    return true;
  }
  bool TypeIs(const uint8_t* e, const Key& k) const { return Matches(Rd32(e + qkres::kEntType), k); }
  bool NameIs(const uint8_t* e, const Key& k) const { return Matches(Rd32(e + qkres::kEntName), k); }
  static WORD Lang(const uint8_t* e) { return Rd16(e + qkres::kEntLanguage); }
  // The entry index of an HRSRC of this container, or -1.
  int64_t IndexOf(const void* p) const {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    const uint8_t* dir = d_ + h_.dir;
    if (b < dir || b >= dir + (uint64_t)h_.count * qkres::kEntrySize) return -1;
    if ((b - dir) % qkres::kEntrySize) return -1;
    return (b - dir) / qkres::kEntrySize;
  }
  const uint8_t* Data(const uint8_t* e) const { return d_ + Rd32(e + qkres::kEntDataOffset); }
  static uint32_t Size(const uint8_t* e) { return Rd32(e + qkres::kEntDataSize); }

 private:
  const uint8_t* d_;
  Header h_;
};

// Picks among the entries of one type and name: the exact language, neutral, the same primary
// language (its default sublanguage first), English (US first), the first one.
const uint8_t* ChooseLanguage(const std::vector<const uint8_t*>& es, WORD lang) {
  auto find = [&](auto pred) -> const uint8_t* {
    for (const uint8_t* e : es)
      if (pred(View::Lang(e))) return e;
    return nullptr;
  };
  const WORD prim = PRIMARYLANGID(lang);
  const uint8_t* e = find([&](WORD l) { return l == lang; });
  if (!e) e = find([](WORD l) { return l == 0; });
  if (!e) e = find([&](WORD l) { return l == MAKELANGID(prim, 1); });
  if (!e) e = find([&](WORD l) { return PRIMARYLANGID(l) == prim; });
  if (!e) e = find([](WORD l) { return l == 0x0409; });
  if (!e) e = find([](WORD l) { return PRIMARYLANGID(l) == 9; });
  if (!e && !es.empty()) e = es.front();
  return e;
}

// The entries of one type and name, or a Win32 error.
bool Collect(HMODULE module, LPCWSTR type, LPCWSTR name, qkplat::ResContainer& c,
             std::vector<const uint8_t*>& out, DWORD& err) {
  Key tk, nk;
  if (!type || !name || !MakeKey(type, tk) || !MakeKey(name, nk)) {
    err = ERROR_INVALID_PARAMETER;
    return false;
  }
  if (!qkplat::ModuleResources(module, c, err)) return false;
  View v(c);
  bool typeSeen = false;
  for (uint32_t i = 0; i < v.Count(); ++i) {
    const uint8_t* e = v.Entry(i);
    if (!v.TypeIs(e, tk)) continue;
    typeSeen = true;
    if (v.NameIs(e, nk)) out.push_back(e);
  }
  if (out.empty()) {
    // Having seen the type under another name decides which of the two errors the caller gets.
    err = typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
    return false;
  }
  return true;
}

// The container of `module` that holds `res`, and its entry.
const uint8_t* EntryOf(HMODULE module, HRSRC res, qkplat::ResContainer& c) {
  DWORD err = 0;
  if (!res || !qkplat::ModuleResources(module, c, err)) {
    SetLastError(res ? err : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  View v(c);
  if (v.IndexOf(res) < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return reinterpret_cast<const uint8_t*>(res);
}

}  // namespace

namespace qkplat QKPLAT_EXPORT {

// The order matters: size and magic come before any header field is read, and the header's ranges
// before the directory is walked. Trailing bytes beyond the total size are allowed and left out of
// the result.
bool ValidateResourceContainer(const void* data, size_t size, ResContainer* out) {
  const uint8_t* d = static_cast<const uint8_t*>(data);
  if (!d || size < qkres::kHeaderSize || std::memcmp(d, qkres::kMagic, sizeof qkres::kMagic) != 0) return false;
  // The offsets are checked for alignment relative to the start, which only yields aligned
  // addresses if the start is aligned too.
  if (reinterpret_cast<uintptr_t>(d) % qkres::kDataAlign) return false;
  if (Rd16(d + qkres::kOffVersion) != qkres::kVersion) return false;
  uint32_t hsize = Rd16(d + qkres::kOffHeaderSize);
  Header h = ReadHeader(d);
  if (hsize < qkres::kHeaderSize || h.total < hsize || h.total > size) return false;
  // The product is taken in 64 bits: a count of 0x10000000 times 24 would wrap to 0x80000000 in 32
  // bits. Once this holds, the 32-bit i * kEntrySize below cannot wrap.
  if (h.dir % 4 || h.dir < hsize || (uint64_t)h.dir + (uint64_t)h.count * qkres::kEntrySize > h.total) return false;
  if (h.names % 2 || h.names < hsize || (uint64_t)h.names + h.namesSize > h.total) return false;
  for (uint32_t i = 0; i < h.count; ++i) {
    const uint8_t* e = d + h.dir + i * qkres::kEntrySize;
    if (!ValidIdOrName(d, h, Rd32(e + qkres::kEntType)) || !ValidIdOrName(d, h, Rd32(e + qkres::kEntName)))
      return false;
    uint64_t off = Rd32(e + qkres::kEntDataOffset), len = Rd32(e + qkres::kEntDataSize);
    // Data is 8-aligned (and the container itself at least so): records are read in place.
    if (off < hsize || off + len > h.total || off % qkres::kDataAlign) return false;
    if (Rd32(e + qkres::kEntType) == 6 && !ValidStringBlock(d + off, uint32_t(len))) return false;
  }
  if (out) {
    out->data = d;
    out->size = h.total;
  }
  return true;
}

}  // namespace qkplat

QKPLAT_API HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
  qkplat::ResContainer c;
  std::vector<const uint8_t*> es;
  DWORD err = 0;
  if (!Collect(hModule, lpType, lpName, c, es, err)) {
    SetLastError(err);
    return nullptr;
  }
  return reinterpret_cast<HRSRC>(const_cast<uint8_t*>(ChooseLanguage(es, wLanguage)));
}

QKPLAT_API HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  // Language 0 prefers a neutral entry, then falls back to English and finally to the first entry.
  return FindResourceExW(hModule, lpType, lpName, 0);
}

QKPLAT_API HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
  qkplat::ResContainer c;
  const uint8_t* e = EntryOf(hModule, hResInfo, c);
  if (!e) return nullptr;
  return const_cast<uint8_t*>(View(c).Data(e));
}

// LoadResource already returns the address of the data, so there is nothing left to lock.
QKPLAT_API LPVOID LockResource(HGLOBAL hResData) { return hResData; }

// A result of 0 is either a failure, with the last error set, or a resource that is really empty.
QKPLAT_API DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
  qkplat::ResContainer c;
  const uint8_t* e = EntryOf(hModule, hResInfo, c);
  return e ? View::Size(e) : 0;
}

// FALSE is this function's success value in Win32; the data belongs to the module, so there is
// nothing to free.
QKPLAT_API BOOL FreeResource(HGLOBAL) { return FALSE; }

QKPLAT_API BOOL EnumResourceLanguagesW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName,
                                       ENUMRESLANGPROCW lpEnumFunc, LONG_PTR lParam) {
  if (!lpEnumFunc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  qkplat::ResContainer c;
  std::vector<const uint8_t*> es;
  DWORD err = 0;
  if (!Collect(hModule, lpType, lpName, c, es, err)) {
    SetLastError(err);
    return FALSE;
  }
  for (const uint8_t* e : es) {
    if (!lpEnumFunc(hModule, lpType, lpName, View::Lang(e), lParam)) {
      // Set after the callback returns, so it replaces any error the callback left behind.
      SetLastError(ERROR_RESOURCE_ENUM_USER_STOP);
      return FALSE;
    }
  }
  return TRUE;
}

QKPLAT_API int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Failures from here on leave the caller an empty string. With size 0 the buffer is really a
  // place for a pointer and must not be written as text.
  if (cchBufferMax > 0) lpBuffer[0] = 0;
  if (uID > 0xFFFF) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // Blocks hold sixteen strings and are numbered from 1: id 37 is in block 3, at position 5.
  HRSRC res = FindResourceW(hInstance, MAKEINTRESOURCEW((uID >> 4) + 1), RT_STRING);
  if (!res) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(LoadResource(hInstance, res));
  uint32_t size = SizeofResource(hInstance, res);
  if (!p) return 0;
  // Sixteen counted strings; walk to ours without leaving the block.
  uint32_t off = 0;
  uint32_t len = 0;
  for (UINT i = 0;; ++i) {
    if (off + 2 > size) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return 0;
    }
    len = Rd16(p + off);
    if ((uint64_t)off + 2 + 2ull * len > size) {
      SetLastError(ERROR_INVALID_DATA);
      return 0;
    }
    if (i == (uID & 15)) break;
    off += 2 + 2 * len;
  }
  const char16_t* s = reinterpret_cast<const char16_t*>(p + off + 2);
  if (len > 0 && s[len - 1] == 0) --len;  // the stored terminator is not part of the text
  // An unused position in a block is stored as an empty string, so it counts as not found.
  if (len == 0) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // Size 0 asks for the string in place: lpBuffer receives a pointer into the container, which
  // must be treated as read-only, and the result is the full length without the zero.
  if (cchBufferMax == 0) {
    *reinterpret_cast<const char16_t**>(lpBuffer) = s;
    return (int)len;
  }
  // Room is kept for the zero: a 10-character text in a buffer of 5 gives 4 characters and returns
  // 4. The size is at least 1 here, so the subtraction cannot wrap.
  uint32_t n = len < (uint32_t)cchBufferMax - 1 ? len : (uint32_t)cchBufferMax - 1;
  std::memcpy(lpBuffer, s, n * sizeof(char16_t));
  lpBuffer[n] = 0;
  return (int)n;
}

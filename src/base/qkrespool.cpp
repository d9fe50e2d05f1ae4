// Look-up of resources in a compiled resource image held in memory (.RES layout).
#include "base/qkrespool.h"

#include <cstring>

#include "base/qklang.h"

namespace {

// A TYPE or NAME field of a .RES entry header at p (at most end): its length in bytes, or 0 when
// it runs past the end.
size_t ResIdLength(const BYTE* p, const BYTE* end) {
  // An ordinal is 0xFFFF plus its value, 4 bytes. A string counts with its zero: "AB" takes 6
  // bytes.
  if (end - p < 2) return 0;
  if (p[0] == 0xFF && p[1] == 0xFF) return end - p >= 4 ? 4 : 0;
  for (const BYTE* q = p; end - q >= 2; q += 2)
    if (q[0] == 0 && q[1] == 0) return (size_t)(q - p) + 2;
  return 0;
}

// Reads without a limit of its own, so the field must first have passed ResIdLength. Strings are
// compared case-sensitively.
bool ResIdMatches(const BYTE* field, LPCWSTR want) {
  WORD first;
  std::memcpy(&first, field, 2);
  if (IS_INTRESOURCE(want)) {
    if (first != 0xFFFF) return false;
    WORD ordinal;
    std::memcpy(&ordinal, field + 2, 2);
    return ordinal == (WORD)(ULONG_PTR)want;
  }
  if (first == 0xFFFF) return false;
  for (size_t i = 0;; ++i) {
    WCHAR c;
    std::memcpy(&c, field + i * 2, 2);
    if (c != want[i]) return false;
    if (!c) return true;
  }
}

}  // namespace

QK_API const void* QkFindResourceInResPool(const _QKRESPOOL* pool, UINT* size, LPCWSTR name, LPCWSTR type,
                                           DWORD language, DWORD* foundLanguage) {
  // 32 bytes is the smallest entry: 8 for the sizes, 4 each for two ordinals and 16 fixed. This
  // return leaves size and foundLanguage unwritten.
  if (!pool || !pool->image || pool->size < 32 || !name || !type) return nullptr;
  const DWORD current = QkLang_GetLCID(qk::KernelLang());
  const DWORD wanted = QkLang_GetConditionedLCID(language ? language : current);
  const BYTE* base = pool->image;
  const BYTE* end = base + pool->size;
  const BYTE* p = base;
  const BYTE* result = nullptr;
  DWORD resultSize = 0, resultLang = 0;
  while (end - p >= 12) {
    DWORD dataSize, headerSize;
    std::memcpy(&dataSize, p, 4);
    std::memcpy(&headerSize, p + 4, 4);
    // Added in 64 bits because two large DWORDs could wrap and slip past the bounds check below.
    const unsigned long long whole = (unsigned long long)dataSize + headerSize;
    if (whole <= 12 || whole > (unsigned long long)(end - p) || headerSize < 16) break;
    const BYTE* header = p + 8;
    const BYTE* headerEnd = p + headerSize;
    const size_t typeLen = ResIdLength(header, headerEnd);
    const size_t nameLen = typeLen ? ResIdLength(header + typeLen, headerEnd) : 0;
    // The fixed part starts on a 4-byte boundary: lengths 4 and 6 give 18, rounded up to 20.
    const size_t fixedOff = (8 + typeLen + nameLen + 3) & ~(size_t)3;
    if (typeLen && nameLen && fixedOff + 16 <= headerSize && ResIdMatches(header, type) &&
        ResIdMatches(header + typeLen, name)) {
      WORD langId;
      std::memcpy(&langId, p + fixedOff + 6, 2);
      const DWORD lang = QkLang_GetConditionedLCID(langId);
      const bool take = wanted == 0 || wanted == lang;
      // Without an exact match the first entry found is kept until one in the current language
      // replaces it; an exact match ends the search.
      if (take || !result || lang == (current & 0xFFFF)) {
        result = p + headerSize;
        resultSize = dataSize;
        resultLang = lang;
      }
      if (take) break;
    }
    // Entries are padded to 4 bytes, so one of 33 bytes advances by 36.
    p += (whole + 3) & ~3ull;
  }
  if (size) *size = result ? resultSize : 0;
  if (foundLanguage) *foundLanguage = result ? resultLang : 0;
  // Points into the pool's image, so it is valid only as long as that memory.
  return result;
}

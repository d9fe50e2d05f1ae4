// COM data types: task memory, BSTRs, VARIANTs, GUID texts and new GUIDs.
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/com/wincom.h"
#include "platform/memory/winmem.h"
#include "platform/text/wintext.h"

// ---- task memory --------------------------------------------------------------------------------
QKPLAT_API LPVOID CoTaskMemAlloc(SIZE_T cb) {
  qkplat::CountThreadAlloc();
  // A request for 0 bytes still allocates one, because malloc(0) may return null and the caller
  // would take that for lack of memory.
  return std::malloc(cb ? cb : 1);
}

QKPLAT_API void CoTaskMemFree(LPVOID pv) { std::free(pv); }

// ---- BSTR -----------------------------------------------------------------------------------------
// The block: 4 unused bytes (so that the text is 8-byte aligned), the length in bytes, the text,
// a zero character.
namespace {
constexpr size_t kBstrHeader = 8;
// The limit is 0x3FFFFFF8 characters, or 0x7FFFFFF0 bytes, so the byte length fits the 32-bit
// length field and the character count fits an int.
constexpr UINT kBstrMaxChars = 0x7FFFFFF0u / 2;

// Steps from the text back to the start of the malloc block, the only address that free accepts.
// The argument must not be null.
char* BstrBlock(BSTR b) { return reinterpret_cast<char*>(b) - kBstrHeader; }
}  // namespace

QKPLAT_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  if (ui > kBstrMaxChars) return nullptr;
  size_t bytes = size_t(ui) * sizeof(OLECHAR);
  char* block = static_cast<char*>(std::malloc(kBstrHeader + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  uint32_t len = uint32_t(bytes);
  std::memset(block, 0, 4);
  std::memcpy(block + 4, &len, 4);
  BSTR text = reinterpret_cast<BSTR>(block + kBstrHeader);
  // Exactly ui characters are copied, embedded zeros included, so strIn must have that many
  // readable. A null strIn gives zeroed text of the same length.
  if (strIn)
    std::memcpy(text, strIn, bytes);
  else
    std::memset(text, 0, bytes);
  text[ui] = 0;
  return text;
}

QKPLAT_API BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  size_t n = qkwcslen(psz);
  // Tested before the cast to UINT, which would otherwise cut a length of 0x100000001 down to 1.
  if (n > kBstrMaxChars) return nullptr;
  return SysAllocStringLen(psz, UINT(n));
}

QKPLAT_API void SysFreeString(BSTR bstrString) {
  if (bstrString) std::free(BstrBlock(bstrString));
}

// Reads the stored length instead of looking for a terminator, so embedded zeros count. A null
// BSTR has length 0.
QKPLAT_API UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  uint32_t len;
  std::memcpy(&len, BstrBlock(bstr) + 4, 4);
  return len;
}

QKPLAT_API UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

// ---- VARIANT ------------------------------------------------------------------------------------
QKPLAT_API void VariantInit(VARIANTARG* pvarg) {
  if (!pvarg) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

namespace {
// The types a VARIANT holds by value.
bool IsValueType(VARTYPE t) { return (t <= VT_DECIMAL && t != VT_VARIANT) || (t >= VT_I1 && t <= VT_UINT); }
}  // namespace

// The type is checked before anything is released, so a rejected VARIANT keeps its type and
// contents.
QKPLAT_API HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  VARTYPE vt = pvarg->vt;
  // A by-reference VARIANT doesn't own what it points to, so nothing is released and only the type
  // is reset. VT_VARIANT is accepted only in this form.
  if (vt & VT_BYREF) {
    VARTYPE base = vt & ~VT_BYREF;
    if (base != VT_VARIANT && !IsValueType(base)) return DISP_E_BADVARTYPE;
  } else {
    if (!IsValueType(vt)) return DISP_E_BADVARTYPE;
    if (vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      // Both interface kinds share the union's storage and derive from IUnknown, so one Release
      // call serves for either.
      if (pvarg->punkVal) pvarg->punkVal->Release();
    }
  }
  // The old pointer stays in the union, but with VT_EMPTY a second VariantClear won't release it
  // again.
  pvarg->vt = VT_EMPTY;
  return S_OK;
}

QKPLAT_API HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, ULONG dwFlags) {
  // A null BSTR compares as an empty string, matching the length 0 that SysStringLen gives for it.
  const OLECHAR* a = bstrLeft ? bstrLeft : u"";
  const OLECHAR* b = bstrRight ? bstrRight : u"";
  int r = CompareStringW(lcid, dwFlags, a, int(SysStringLen(bstrLeft)), b, int(SysStringLen(bstrRight)));
  if (r == 0) return E_INVALIDARG;
  // The results 1, 2 and 3 become 0, 1 and 2, so equal strings give 1, not 0.
  return r - CSTR_LESS_THAN;  // VARCMP_LT, VARCMP_EQ, VARCMP_GT
}

// ---- GUID texts -------------------------------------------------------------------------------
namespace qkplat QKPLAT_EXPORT {

std::u16string GuidToString(REFGUID g) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string s;
  s.reserve(38);
  // Writes the highest digit first and keeps leading zeros: put(0x1A, 4) appends "001A".
  auto put = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) s += kHex[(v >> (4 * i)) & 0xF];
  };
  s += u'{';
  put(g.Data1, 8);
  s += u'-';
  put(g.Data2, 4);
  s += u'-';
  put(g.Data3, 4);
  s += u'-';
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  s += u'-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  s += u'}';
  return s;
}

// Accepts only the 38-character form with braces and hyphens. The size test comes first so that
// the fixed indexes stay in range, and g changes only on success.
bool ParseGuid(std::u16string_view t, GUID& g) {
  if (t.size() != 38 || t[0] != u'{' || t[37] != u'}' || t[9] != u'-' || t[14] != u'-' || t[19] != u'-' ||
      t[24] != u'-')
    return false;
  auto hex = [&](size_t pos, int digits, uint64_t& out) {
    out = 0;
    for (int i = 0; i < digits; ++i) {
      char16_t c = t[pos + size_t(i)];
      int v;
      if (c >= u'0' && c <= u'9')
        v = c - u'0';
      else if (c >= u'a' && c <= u'f')
        v = c - u'a' + 10;
      else if (c >= u'A' && c <= u'F')
        v = c - u'A' + 10;
      else
        return false;
      out = out * 16 + uint64_t(v);
    }
    return true;
  };
  GUID r{};
  uint64_t v;
  if (!hex(1, 8, v)) return false;
  r.Data1 = uint32_t(v);
  if (!hex(10, 4, v)) return false;
  r.Data2 = uint16_t(v);
  if (!hex(15, 4, v)) return false;
  r.Data3 = uint16_t(v);
  // Text positions of the byte pairs; the jump from 22 to 25 skips the hyphen at 24.
  static const size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!hex(kBytePos[i], 2, v)) return false;
    r.Data4[i] = uint8_t(v);
  }
  g = r;
  return true;
}

}  // namespace qkplat

// Returns the characters written including the terminator, 38 + 1, or 0 if the buffer can't hold
// them all.
QKPLAT_API int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  if (!lpsz || cchMax < 39) return 0;
  std::u16string s = qkplat::GuidToString(rguid);
  std::memcpy(lpsz, s.data(), 38 * sizeof(OLECHAR));
  lpsz[38] = 0;
  return 39;
}

QKPLAT_API HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (!pclsid) return E_INVALIDARG;
  if (!lpsz) {
    *pclsid = CLSID_NULL;
    return NOERROR;
  }
  std::u16string_view text(lpsz);
  GUID g;
  // An opening brace commits the text to being a GUID; if it is malformed, no ProgID lookup
  // follows.
  if (!text.empty() && text[0] == u'{') {
    if (qkplat::ParseGuid(text, g)) {
      *pclsid = g;
      return NOERROR;
    }
    *pclsid = CLSID_NULL;
    return CO_E_CLASSSTRING;
  }
  // A ProgID: its "CLSID" key names the class.
  std::u16string clsid;
  // A backslash is refused because the text becomes part of a key path and could otherwise name a
  // nested key.
  if (!text.empty() && text.find(u'\\') == std::u16string_view::npos &&
      qkplat::QueryClassesValue(std::u16string(text) + u"\\CLSID", nullptr, clsid) && qkplat::ParseGuid(clsid, g)) {
    *pclsid = g;
    return NOERROR;
  }
  *pclsid = CLSID_NULL;
  return CO_E_CLASSSTRING;
}

// Unlike CLSIDFromString, this tries no ProgID lookup, and malformed text leaves *lpiid unchanged.
QKPLAT_API HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
  if (!lpiid) return E_INVALIDARG;
  if (!lpsz) {
    *lpiid = IID_NULL;
    return S_OK;
  }
  GUID g;
  if (!qkplat::ParseGuid(lpsz, g)) return E_INVALIDARG;
  *lpiid = g;
  return S_OK;
}

// ---- new GUIDs ----------------------------------------------------------------------------------
QKPLAT_API RPC_STATUS UuidCreate(UUID* Uuid) {
  if (!Uuid) return (RPC_STATUS)ERROR_INVALID_PARAMETER;
  uint8_t b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until all 16 have arrived. Uuid isn't written before then.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return (RPC_STATUS)ERROR_GEN_FAILURE;
    }
    got += size_t(n);
  }
  std::memcpy(Uuid, b, 16);
  // Replaces the top four bits: 0xABCD becomes 0x4BCD.
  Uuid->Data3 = uint16_t((Uuid->Data3 & 0x0FFF) | 0x4000);  // version 4: random
  // Sets the top two bits to 10, so 0xFF becomes 0xBF and the first digit of this byte is 8, 9, A
  // or B.
  Uuid->Data4[0] = uint8_t((Uuid->Data4[0] & 0x3F) | 0x80);  // the standard variant
  return RPC_S_OK;
}

QKPLAT_API HRESULT CoCreateGuid(GUID* pguid) {
  if (!pguid) return E_INVALIDARG;
  RPC_STATUS st = UuidCreate(pguid);
  return st == RPC_S_OK ? S_OK : HRESULT_FROM_WIN32(DWORD(st));
}

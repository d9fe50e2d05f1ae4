// Code pages: the ANSI and OEM code pages, UTF-8, Windows-1252 from our own table and every
// other code page through ICU converters.
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/core/qkplat_internal.h"
#include "platform/core/winsys.h"
#include "platform/text/wintext.h"

namespace {

// Holds a concrete code page at all times. It starts at 1252, and QkPlat_SetAnsiCodePage, the only
// writer, refuses selector values such as CP_OEMCP, so ResolveCodePage can return it without
// resolving it again.
std::atomic<UINT> g_ansiCodePage{1252};

// Pages without a separate OEM partner map to themselves, so an ANSI page of 932 or UTF-8 is its
// own OEM page as well.
UINT OemFor(UINT acp) {
  switch (acp) {
    case 1250: return 852;
    case 1251: return 866;
    case 1252: return 437;
    case 1253: return 737;
    case 1254: return 857;
    case 1255: return 862;
    case 1256: return 720;
    case 1257: return 775;
    default: return acp;
  }
}

// The concrete code page a call names, 0 when the value names none.
UINT ResolveCodePage(UINT cp) {
  // Only the selector values are translated. Any other number passes through unchecked, and a
  // caller learns that it names no code page when OpenConverter returns null.
  switch (cp) {
    case CP_ACP:
    case CP_THREAD_ACP: return g_ansiCodePage.load();
    case CP_OEMCP: return OemFor(g_ansiCodePage.load());
    case CP_MACCP: return 10000;
    default: return cp;
  }
}

// An ICU converter for a code page, or null. The caller closes it.
UConverter* OpenConverter(UINT cp) {
  if (cp == CP_UTF7) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* c = ucnv_open("UTF-7", &err);
    return U_SUCCESS(err) ? c : nullptr;
  }
  // The ISO-8859 pages (28591 ISO-8859-1 ... 28605 ISO-8859-15), named by their standard in ICU.
  if ((cp >= 28591 && cp <= 28599) || cp == 28603 || cp == 28605) {
    // The part number is the distance from 28590, so 28605 opens "ISO-8859-15".
    UErrorCode err = U_ZERO_ERROR;
    UConverter* c = ucnv_open(("ISO-8859-" + std::to_string(cp - 28590)).c_str(), &err);
    if (U_SUCCESS(err) && c) return c;
    if (c) ucnv_close(c);
    return nullptr;
  }
  const std::string n = std::to_string(cp);
  // ICU knows code pages under several naming schemes, so the prefixes are tried in order and the
  // first that opens wins. The error code is fresh for each try because ICU calls do nothing when
  // handed an earlier failure.
  for (const char* prefix : {"windows-", "cp", "ibm-"}) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* c = ucnv_open((prefix + n).c_str(), &err);
    if (U_SUCCESS(err) && c) return c;
    if (c) ucnv_close(c);
  }
  return nullptr;
}

// 1252 and UTF-8 are answered at once because the conversions below handle them without an ICU
// converter. For the rest, being known means that a converter can be opened.
bool IsKnownCodePage(UINT cp) {
  if (cp == 1252 || cp == CP_UTF8) return true;
  UConverter* c = OpenConverter(cp);
  if (!c) return false;
  ucnv_close(c);
  return true;
}

// Outside 0x80 to 0x9F the byte equals the code unit. Inside that block the forward table is
// searched backwards, so both directions follow the same table. The result is -1 when no byte
// stands for c, which includes every surrogate.
int Cp1252FromUtf16(char16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  for (int b = 0x80; b < 0xA0; ++b)
    if (qkplat::Cp1252ToUtf16((unsigned char)b) == c) return b;
  return -1;
}

template <class Ch>
int Emit(const std::basic_string<Ch>& s, Ch* out, int cap) {
  // Checked before the casts to int below, which could not hold a larger size.
  if (s.size() > 0x7FFFFFFF) {
    SetLastError(ERROR_ARITHMETIC_OVERFLOW);
    return 0;
  }
  // A capacity of 0 is a size query, so out is not touched and may be null.
  if (cap == 0) return (int)s.size();
  if ((int)s.size() > cap) {
    // A short buffer still receives the part that fits: "abc" with a capacity of 2 writes "ab" and
    // returns 0. No terminator is added here; it is in s only if the caller's input included one.
    s.copy(out, (size_t)cap);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  s.copy(out, s.size());
  return (int)s.size();
}

// Strict UTF-8 decoding: false at the first ill-formed sequence.
bool Utf8Valid(std::string_view s) {
  // The loop has no step of its own and relies on DecodeUtf8 to advance i past each sequence.
  for (size_t i = 0; i < s.size();)
    if (qkplat::DecodeUtf8(s, &i) < 0) return false;
  return true;
}

// A high surrogate is accepted only with a low one right behind it, and the pair is skipped
// together. A low surrogate reached on its own is therefore always unpaired.
bool HasLoneSurrogate(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return true;
  }
  return false;
}

// Shared between WideCharToMultiByte and its ICU callback. The converter keeps a bare pointer to
// it, so it must outlive the converter.
struct DefaultCharContext {
  std::string bytes;
  bool used = false;
};

void WriteDefaultChar(const void* context, UConverterFromUnicodeArgs* args, const UChar*, int32_t, UChar32,
                      UConverterCallbackReason reason, UErrorCode* err) {
  // ICU also calls this for events such as reset and close, which carry no character to replace.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  auto* ctx = static_cast<DefaultCharContext*>(const_cast<void*>(context));
  *err = U_ZERO_ERROR;
  // The error was cleared just before, which tells ICU that the character is dealt with. Left set,
  // it would stop the conversion at the first character the code page lacks.
  ctx->used = true;
  ucnv_cbFromUWriteBytes(args, ctx->bytes.data(), (int32_t)ctx->bytes.size(), 0, err);
}

}  // namespace

QKPLAT_API UINT GetACP(void) { return g_ansiCodePage.load(); }
QKPLAT_API UINT GetOEMCP(void) { return OemFor(g_ansiCodePage.load()); }

QKPLAT_API BOOL QkPlat_SetAnsiCodePage(UINT codePage) {
  // 0 is CP_ACP, which would refer to itself here, so it restores the initial page instead.
  if (codePage == 0) codePage = 1252;
  // The selectors must not be stored: ResolveCodePage returns the stored value as it is, so they
  // would reach OpenConverter as if they were real code pages.
  if (codePage == CP_OEMCP || codePage == CP_MACCP || codePage == CP_THREAD_ACP || codePage == CP_UTF7 ||
      !IsKnownCodePage(codePage))
    return FALSE;
  g_ansiCodePage.store(codePage);
  return TRUE;
}

QKPLAT_API BOOL IsValidCodePage(UINT CodePage) {
  // Selectors are accepted by the conversion calls but are not code pages themselves, so they are
  // reported as not valid.
  if (CodePage == CP_ACP || CodePage == CP_OEMCP || CodePage == CP_MACCP || CodePage == CP_THREAD_ACP) return FALSE;
  return IsKnownCodePage(CodePage) ? TRUE : FALSE;
}

QKPLAT_API BOOL GetCPInfo(UINT CodePage, LPCPINFO info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  UINT cp = ResolveCodePage(CodePage);
  // Zeroing first also supplies the pair of zeros that ends the LeadByte list.
  std::memset(info, 0, sizeof(*info));
  info->DefaultChar[0] = '?';
  if (cp == 1252) {
    info->MaxCharSize = 1;
    return TRUE;
  }
  if (cp == CP_UTF8 || cp == CP_UTF7) {
    info->MaxCharSize = cp == CP_UTF8 ? 4 : 5;
    return TRUE;
  }
  // Converter facts do not change: keep them per code page (CharNextA asks for every byte).
  static std::mutex lock;
  static auto& cache = *new std::map<UINT, CPINFO>;  // code pages that exist: a bounded set, never destroyed
  {
    // The lock is released before the converter is opened. Two threads may then both miss and do
    // the work twice, which is harmless since they store the same facts. Unknown code pages are
    // not stored.
    std::lock_guard<std::mutex> g(lock);
    auto it = cache.find(cp);
    if (it != cache.end()) {
      *info = it->second;
      return TRUE;
    }
  }
  UConverter* c = OpenConverter(cp);
  if (!c) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->MaxCharSize = (UINT)ucnv_getMaxCharSize(c);
  if (info->MaxCharSize > 1) {
    UBool starters[256];
    UErrorCode err = U_ZERO_ERROR;
    ucnv_getStarters(c, starters, &err);
    if (U_SUCCESS(err)) {
      // Lead-byte ranges as pairs, ended by a pair of zeros (at most five ranges).
      int n = 0;
      // The bound keeps the last two of the MAX_LEADBYTES entries zero, so readers of the list
      // find its end.
      for (int b = 0; b < 256 && n < MAX_LEADBYTES - 2; ++b) {
        if (!starters[b]) continue;
        int e = b;
        while (e + 1 < 256 && starters[e + 1]) ++e;
        info->LeadByte[n++] = (BYTE)b;
        info->LeadByte[n++] = (BYTE)e;
        // Continues after the range just stored; otherwise each byte inside it would start another
        // range.
        b = e;
      }
    }
  }
  ucnv_close(c);
  std::lock_guard<std::mutex> g(lock);
  cache[cp] = *info;
  return TRUE;
}

QKPLAT_API BOOL IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar) {
  CPINFO info;
  if (!GetCPInfo(CodePage, &info)) return FALSE;
  // Walks the pairs up to the zero that ends them. Single-byte pages and UTF-8 have no pairs, so
  // the answer for them is FALSE.
  for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i]; i += 2)
    if (TestChar >= info.LeadByte[i] && TestChar <= info.LeadByte[i + 1]) return TRUE;
  return FALSE;
}

QKPLAT_API BOOL IsDBCSLeadByte(BYTE TestChar) { return IsDBCSLeadByteEx(CP_ACP, TestChar); }

QKPLAT_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR src, int cb, LPWSTR dst, int cch) {
  if (!src || cb == 0 || cb < -1 || cch < 0 || (cch > 0 && !dst) ||
      (dst && (const void*)dst == (const void*)src)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const UINT cp = ResolveCodePage(CodePage);
  // Tests the value the caller passed, not the resolved one. CP_ACP therefore still accepts flags
  // such as MB_PRECOMPOSED when the ANSI page is UTF-8.
  if (CodePage == CP_UTF8 || CodePage == CP_UTF7) {
    if (dwFlags & ~MB_ERR_INVALID_CHARS) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
  } else if ((dwFlags & ~(MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS)) ||
             ((dwFlags & MB_PRECOMPOSED) && (dwFlags & MB_COMPOSITE))) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
  // With a length of -1 the terminator is converted along with the text and counted in the result.
  // With an explicit length, a terminator appears only if cb covers it.
  std::string_view in = cb < 0 ? std::string_view(src, std::strlen(src) + 1) : std::string_view(src, (size_t)cb);
  std::u16string out;
  if (cp == CP_UTF8) {
    if (strict && !Utf8Valid(in)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    out = qkplat::Utf8ToUtf16(in);
  } else if (cp == 1252) {
    // Each byte gives exactly one UTF-16 unit, so the output size is known beforehand.
    out.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = qkplat::Cp1252ToUtf16((unsigned char)in[i]);
  } else {
    UConverter* c = OpenConverter(cp);
    if (!c) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // Keeps the buffer size below within int32_t: 0x3FFFFFF0 * 2 + 4 is 0x7FFFFFE4.
    if (in.size() > 0x3FFFFFF0u) {
      ucnv_close(c);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    UErrorCode err = U_ZERO_ERROR;
    ucnv_setFallback(c, TRUE);
    // Without this ICU would replace malformed input and carry on. Stopping turns it into the
    // failure that the strict flag asks for.
    if (strict) ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    out.resize(in.size() * 2 + 4);
    int32_t n = ucnv_toUChars(c, out.data(), (int32_t)out.size(), in.data(), (int32_t)in.size(), &err);
    ucnv_close(c);
    if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) {
      SetLastError(strict ? ERROR_NO_UNICODE_TRANSLATION : ERROR_INVALID_PARAMETER);
      return 0;
    }
    out.resize((size_t)n);
  }
  return Emit(out, dst, cch);
}

QKPLAT_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR src, int cch, LPSTR dst, int cb,
                                   LPCSTR defChar, LPBOOL usedDef) {
  if (!src || cch == 0 || cch < -1 || cb < 0 || (cb > 0 && !dst) || (dst && (const void*)dst == (const void*)src)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const UINT cp = ResolveCodePage(CodePage);
  const bool utf = cp == CP_UTF8 || cp == CP_UTF7;
  if (utf) {
    if ((CodePage == CP_UTF8 || CodePage == CP_UTF7) && (dwFlags & ~WC_ERR_INVALID_CHARS)) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    // UTF-8 and UTF-7 can express every character, so a default character has no meaning for them.
    // Unlike the flags, this is tested on the resolved page and also applies when CP_ACP stands
    // for UTF-8.
    if (defChar || usedDef) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  } else if (dwFlags & ~(WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  std::u16string_view in = cch < 0 ? std::u16string_view(src, std::char_traits<char16_t>::length(src) + 1)
                                   : std::u16string_view(src, (size_t)cch);
  // Cleared once the arguments are accepted, so that the branches below only ever have to set it.
  if (usedDef) *usedDef = FALSE;
  std::string out;
  if (cp == CP_UTF8) {
    if ((dwFlags & WC_ERR_INVALID_CHARS) && HasLoneSurrogate(in)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    out = qkplat::Utf16ToUtf8(in);
  } else if (cp == 1252) {
    const char def = defChar ? *defChar : '?';
    out.resize(in.size());
    size_t n = 0;
    // The output can be shorter than the input: 'a' followed by a surrogate pair is three units
    // but becomes "a?", which is why n is counted apart from i.
    for (size_t i = 0; i < in.size(); ++i) {
      int b = Cp1252FromUtf16(in[i]);
      if (b < 0) {
        b = (unsigned char)def;
        if (usedDef) *usedDef = TRUE;
        // A surrogate pair stands for one character and gets one default character.
        if (in[i] >= 0xD800 && in[i] <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) ++i;
      }
      out[n++] = (char)b;
    }
    out.resize(n);
  } else {
    UConverter* c = OpenConverter(cp);
    if (!c) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // Limits the product of length and largest character size, so the buffer size computed below
    // fits the int32_t that ICU takes.
    if (in.size() > 0x1FFFFFF0u / (size_t)ucnv_getMaxCharSize(c)) {
      ucnv_close(c);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    DefaultCharContext ctx;
    if (defChar) {
      // The default character may be one or two bytes. An empty one is stored as a single NUL
      // byte, so that a replaced character still produces output.
      ctx.bytes.assign(defChar, strnlen(defChar, 2));
      if (ctx.bytes.empty()) ctx.bytes.assign(1, '\0');
    } else {
      ctx.bytes = "?";
    }
    UErrorCode err = U_ZERO_ERROR;
    // With fallbacks off, a character that has only an approximate match goes to WriteDefaultChar
    // instead of becoming a look-alike.
    ucnv_setFallback(c, (dwFlags & WC_NO_BEST_FIT_CHARS) ? FALSE : TRUE);
    ucnv_setFromUCallBack(c, WriteDefaultChar, &ctx, nullptr, nullptr, &err);
    out.resize(in.size() * (size_t)ucnv_getMaxCharSize(c) + 8);
    int32_t n = ucnv_fromUChars(c, out.data(), (int32_t)out.size(), in.data(), (int32_t)in.size(), &err);
    ucnv_close(c);
    if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    out.resize((size_t)n);
    if (usedDef && ctx.used) *usedDef = TRUE;
  }
  return Emit(out, dst, cb);
}

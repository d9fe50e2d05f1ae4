/*
 * Opens and closes language handles and answers language questions about them: where resources
 * come from, string conversion, saved language settings, abbreviations, reading direction and text
 * detection. QkLang_Open builds a handle from an owner module, an optional ".LNG" sibling and a
 * ring of temporary characters that the conversion functions draw from. One such handle, the
 * kernel's, is shared by the process; KernelLang opens it on first use and QkLang_Close withdraws
 * it. QkLang_UpdateKernelLCID changes the language of a handle and the kernel's together, then
 * sets the process layout. Label tokens are rebuilt separately, by calling
 * QkLang_GetInternationals with a null record.
 */
#include "base/qklang.h"

#include <unicode/ucsdet.h>

#include <atomic>
#include <cstring>

#include "base/qkformat.h"
#include "base/qklang_internal.h"
#include "base/qklocale.h"
#include "base/qkstrings.h"
#include "platform/qkwin.h"
#include "qkkernel_strings.h"

// Besides one sublanguage-1 id per language, the table holds both Chinese ids (1028, 2052) and
// both Portuguese ones (1046, 2070), the same distinctions QkLang_GetConditionedLCID keeps.
const DWORD g_qkLanguageTable[kQkLanguageCount] = {1033, 1041, 1031, 1034, 1036, 2052, 1028, 1030, 1035,
                                                   1040, 1042, 1043, 1044, 1046, 2070, 1049, 1053, 1045};

namespace {

constexpr DWORD kLayoutRtl = 0x00000001;
std::atomic<HQKLANG> g_kernelLang{nullptr};
// Process-wide, not per handle: the last language change or mirroring call wins.
std::atomic<DWORD> g_layout{0};
// Guards only the first opening of the kernel handle; KernelLang initialises it before entering
// it.
CRITICAL_SECTION g_kernelOpenLock;
std::atomic<bool> g_kernelOpenLockReady{false};

// The low ten bits hold the primary language, the bits above it the sublanguage: 1046 (0x416) and
// 2070 (0x816) both give 22.
DWORD Primary(DWORD lcid) { return lcid & 0x3FF; }

// Takes a primary id, not a whole LCID: Arabic, Hebrew, Urdu and Persian.
bool IsRtlPrimary(DWORD p) { return p == 1 || p == 13 || p == 32 || p == 41; }

void SetLayout(DWORD layout) { g_layout.store(layout); }

// Moves the cached entries to the retired list under the handle's lock instead of destroying them
// here, so a language change empties the cache without ending their life.
void ClearCache(HQKLANG h) {
  if (!h->lockInitialised) return;
  EnterCriticalSection(&h->lock);
  for (auto& r : h->cache) h->retired.push_back(std::move(r));
  h->cache.clear();
  LeaveCriticalSection(&h->lock);
}

// Builds the registry path that ReadLang and WriteLang share, so a saved language is found again
// only with the same company, application and version choice. The top byte of the version is the
// major number, the next the minor: 0x11010000 gives "17.1".
std::u16string LangKey(LPCWSTR company, LPCWSTR app, DWORD version, BOOL ignoreVersion) {
  WCHAR key[600];
  if (ignoreVersion) version = 0;
  // A zero major byte leaves the version out of the path; ignoreVersion comes here too, through
  // version 0.
  if ((version >> 16) <= 255)
    QkCchPrintF(key, 600, nullptr, u"Software\\%s\\%s\\Lang", company, app);
  else
    QkCchPrintF(key, 600, nullptr, u"Software\\%s\\%s\\%d.%d\\Lang", company, app, (int)(version >> 24),
                (int)((version >> 16) & 255));
  return key;
}

// Looks up the saved language and sets the result to 0 first, so the caller gets 0 on every
// failure.
BOOL ReadLang(LPCWSTR company, LPCWSTR app, DWORD version, BOOL ignoreVersion, DWORD* lcid) {
  if (lcid) *lcid = 0;
  if (!app || !company) return FALSE;
  const std::u16string key = LangKey(company, app, version, ignoreVersion);
  HKEY hKey = nullptr;
  // The machine key is tried only when the user's key can't be opened; a user key without the
  // value ends in FALSE, not in the machine's setting.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS &&
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
    return FALSE;
  DWORD value = 0, size = sizeof(value), type = 0;
  const LSTATUS st = RegQueryValueExW(hKey, u"ULangID", nullptr, &type, (BYTE*)&value, &size);
  RegCloseKey(hKey);
  if (st != ERROR_SUCCESS || size != sizeof(value)) return FALSE;
  if (lcid) *lcid = value;
  return TRUE;
}

// Writes to the user's key only, which ReadLang tries first, so a saved choice takes precedence
// over a machine-wide one.
BOOL WriteLang(LPCWSTR company, LPCWSTR app, DWORD version, BOOL ignoreVersion, WORD lcid) {
  if (!app || !company) return FALSE;
  const std::u16string key = LangKey(company, app, version, ignoreVersion);
  HKEY hKey = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr) !=
      ERROR_SUCCESS)
    return FALSE;
  // Widened to a DWORD because ReadLang rejects a value of any other size.
  const DWORD value = lcid;
  const LSTATUS st = RegSetValueExW(hKey, u"ULangID", 0, REG_DWORD, (const BYTE*)&value, sizeof(value));
  RegCloseKey(hKey);
  return st == ERROR_SUCCESS;
}

// The label tokens of time code and music time, in the kernel's language.
void RegisterLabelTokens() {
  const tQKINTERNATIONALS& r = qk::Internationals();
  const WCHAR* whole = r.szTimeCodeWhole;
  WCHAR buf[64];
  const struct {
    LPCWSTR token;
    QKLANGSTRINGID* entry;
    const WCHAR* last;
  } smpte[] = {{u"SMPTE.Label.NonDrop", &QKLS_SMPTELABEL, r.szTimeCodeNonDrop},
               {u"SMPTE.Label.Drop", &QKLS_SMPTELABEL, r.szTimeCodeDrop},
               {u"SMPTE.Label.NonDrop.Full", &QKLS_SMPTELABELFULL, r.szTimeCodeNonDrop},
               {u"SMPTE.Label.Drop.Full", &QKLS_SMPTELABELFULL, r.szTimeCodeDrop}};
  for (const auto& s : smpte) {
    QkCchPrintF(buf, 64, nullptr, qk::KernelString(*s.entry), whole, whole, s.last);
    QkPrintF_AddToken(s.token, buf);
  }
  QkCchPrintF(buf, 64, nullptr, qk::KernelString(QKLS_MUSICTIMELABEL), r.szMeasureBeat, r.szBeatTick);
  QkPrintF_AddToken(u"MusicTime.Label", buf);
  QkCchPrintF(buf, 64, nullptr, qk::KernelString(QKLS_MUSICTIMELABELFULL), r.szMeasureBeat, r.szBeatTick);
  QkPrintF_AddToken(u"MusicTime.Label.Full", buf);
}

// Copies at most cch - 1 characters and ends the text; returns the number copied, without the
// terminator.
int CopyText(LPWSTR buffer, int cch, LPCWSTR text) {
  if (!buffer || cch < 1) return 0;
  int n = 0;
  while (text[n] && n < cch - 1) {
    buffer[n] = text[n];
    ++n;
  }
  buffer[n] = 0;
  return n;
}

}  // namespace

// The handle variable must be null on entry, since a non-null one is taken as already open. It is
// set only at the end, so a failure leaves it null. An lcid of 0 keeps the record's initial
// language.
HRESULT QkLang_Open(HQKLANG* phLang, HMODULE owner, DWORD lcid, DWORD ringSize) {
  if (!phLang) return E_INVALIDARG;
  if (*phLang) return QK_E_LANG_ALREADYOPEN;
  HQKLANG h = new tQKLANG;
  if (!h) return E_OUTOFMEMORY;
  h->owner = owner;
  // Sizes count characters: 0 gives 8192 and 500 is raised to 2048, which keeps the ring at least
  // twice the reserve of 1024.
  h->ringSize = ringSize == 0 ? 8192 : (ringSize < 2048 ? 2048 : ringSize);
  h->ringReserve = 1024;
  h->ringMem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, (SIZE_T)h->ringSize * sizeof(WCHAR));
  // The memory stays locked for the handle's whole life, because slices are plain pointers into
  // it; QkLang_Close unlocks it.
  h->ring = h->ringMem ? (WCHAR*)GlobalLock(h->ringMem) : nullptr;
  if (!h->ring) {
    if (h->ringMem) GlobalFree(h->ringMem);
    delete h;
    return E_OUTOFMEMORY;
  }
  if (lcid) h->lcid = lcid;
  h->hasCache = true;
  // The owner serves as the language module until a ".LNG" file is loaded, so a missing one is not
  // an error.
  h->langModule = owner;
  WCHAR path[MAX_PATH + 8] = {};
  const DWORD len = GetModuleFileNameW(owner, path, MAX_PATH);
  // A length of MAX_PATH means the path was cut off, and no sibling name can be derived from it.
  if (len > 0 && len < MAX_PATH) {
    WCHAR* dot = nullptr;
    for (WCHAR* p = path; *p; ++p) {
      if (*p == u'.') dot = p;
      // A separator cancels an earlier dot, so a dot in a folder name is not taken for the
      // extension: "a.b/app" ends with no dot.
      if (*p == u'\\' || *p == u'/') dot = nullptr;
    }
    // A shared object with a version after its extension ("libx.so.17.0.1"): the language module
    // takes the place of "so" and the version ("libx.LNG").
    for (WCHAR* p = dot; p && p > path; --p) {
      if (*p == u'\\' || *p == u'/') break;
      if (p[0] == u'.' && p[1] == u's' && p[2] == u'o' && p[3] == u'.') {
        bool version = true;
        for (const WCHAR* v = p + 4; *v && version; ++v) version = (*v >= u'0' && *v <= u'9') || *v == u'.';
        if (version) dot = p;
        break;
      }
    }
    // Room for the dot, "LNG" and the terminator, which lands at dot + 4.
    if (dot && (size_t)(dot - path) + 4 < MAX_PATH) {
      qkwcscpy(dot + 1, u"LNG");
      HMODULE lng = LoadLibraryW(path);
      if (lng) h->langModule = lng;
    }
  }
  InitializeCriticalSection(&h->lock);
  h->lockInitialised = TRUE;
  *phLang = h;
  return S_OK;
}

// Ends the handle and every temporary string taken from it; a null handle is accepted.
HRESULT QkLang_Close(HQKLANG h) {
  if (!h) return 0;
  HQKLANG expected = h;
  // Withdraws the handle from the kernel slot before it is freed, but only if it is the one there;
  // closing another handle leaves the kernel's in place.
  g_kernelLang.compare_exchange_strong(expected, nullptr);
  if (h->lockInitialised) DeleteCriticalSection(&h->lock);
  // The owner was not loaded here, so only a separate language module is released.
  if (h->langModule && h->langModule != h->owner) FreeLibrary(h->langModule);
  if (h->ringMem) {
    GlobalUnlock(h->ringMem);
    GlobalFree(h->ringMem);
  }
  delete h;
  return 0;
}

// Both conditions must hold for the language module to be used; otherwise resources come from the
// owner, as for English after QkLang_UpdateKernelLCID.
HINSTANCE QkLang_InstFromLang(HQKLANG h) {
  if (!h) return nullptr;
  return (h->langModule && h->useLangModule) ? h->langModule : h->owner;
}

// Claims room for n characters plus a terminator. The slice is not freed by the caller but is
// overwritten once the ring comes round again, so text that must last has to be copied. The lock
// covers the claim, not the later writing.
LPWSTR QkGetTempStringBuffer(HQKLANG h, DWORD n) {
  if (!h || !h->ring || !h->lockInitialised) return nullptr;
  // A slice never reaches past the ring: requests above the reserve are refused, and the ring
  // wraps early when the slice would not fit before its end.
  if (n > h->ringReserve) return nullptr;
  EnterCriticalSection(&h->lock);
  // With the default sizes a position above 7168 goes back to 0. The second test matters when n is
  // the full 1024 at position 7168: 7168 + 1025 exceeds 8192.
  if (h->ringPos > h->ringSize - h->ringReserve || h->ringPos + n + 1 > h->ringSize) h->ringPos = 0;
  WCHAR* slice = h->ring + h->ringPos;
  if (n == 0) slice[0] = 0;
  // Advances by at least n + 1 and keeps positions even: both n = 4 and n = 5 take 6 characters.
  h->ringPos += (n + 2) & ~1u;
  LeaveCriticalSection(&h->lock);
  return slice;
}

// Passes the caller's own pointer through without a copy, so the result lives only as long as the
// text; a handle without a ring gives an empty string.
LPCWSTR QkGetPrintFromWideString(HQKLANG h, LPCWSTR text) { return (h && h->ring) ? text : u""; }
LPCWSTR QkGetWideFromPrintString(HQKLANG h, LPCWSTR text) { return (h && h->ring) ? text : u""; }

// Converts into a ring slice, so the result is as short-lived as any other slice. Text above 1023
// characters exceeds the reserve and gives an empty string.
LPCSTR QkGetMultiByteFromPrintString(HQKLANG h, LPCWSTR text) {
  static const char kEmpty[4] = {0, 0, 0, 0};
  if (!h || !h->ring) return kEmpty;
  const size_t len = text ? qkwcslen(text) : 0;
  // Two bytes for each character and for the terminator: "abc" gets 8 bytes, requested as 4 wide
  // characters. A conversion that needs more fails and leaves an empty string.
  const DWORD room = (DWORD)(2 * len + 2);  // bytes
  char* out = (char*)QkGetTempStringBuffer(h, (room + 1) / 2);
  if (!out) return kEmpty;
  out[0] = 0;
  if (len == 0) return out;
  if (WideCharToMultiByte(CP_ACP, 0, text, (int)len + 1, out, (int)room, nullptr, nullptr) <= 0) out[0] = 0;
  out[room - 1] = 0;
  return out;
}

LPCWSTR QkGetPrintFromMultiByteString(HQKLANG h, LPCSTR text) {
  if (!h || !h->ring) return u"";
  const size_t len = text ? std::strlen(text) : 0;
  WCHAR* out = QkGetTempStringBuffer(h, (DWORD)len);
  if (!out) return u"";
  out[0] = 0;
  if (len == 0) return out;
  // One wide character per byte is enough, as no code page yields more. The count includes the
  // terminator, so a result below 2 means failure or no text.
  const int got = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, (int)len + 1, out, (int)len + 1);
  out[len] = 0;
  if (got < 2) out[0] = 0;
  return out;
}

// Returns the byte length without the terminator. Text that doesn't fit is not shortened: the
// conversion fails, and the result is empty with 0.
int QkWideToMultiByteN(LPSTR dest, LPCWSTR text, DWORD cbDest, DWORD codePage) {
  if (!dest || cbDest == 0) return 0;
  if (!text || !*text) {
    dest[0] = 0;
    return 0;
  }
  const int got = WideCharToMultiByte(codePage, 0, text, -1, dest, (int)cbDest, nullptr, nullptr);
  dest[cbDest - 1] = 0;
  if (got <= 0) {
    dest[0] = 0;
    return 0;
  }
  return (int)std::strlen(dest);
}

DWORD QkLang_GetLCID(HQKLANG h) { return h ? h->lcid : 0; }

// Keeps the given handle and the kernel's in step; an lcid of 0 means 1033. The label tokens are
// not rebuilt here.
BOOL QkLang_UpdateKernelLCID(HQKLANG h, DWORD lcid) {
  HQKLANG k = qk::KernelLang();
  if (!h || !k) return FALSE;
  if (lcid == 0) lcid = 1033;
  HQKLANG both[2] = {h, k};
  for (HQKLANG x : both) {
    // An unchanged language keeps its cache; otherwise the cached entries belong to the old
    // language and must go.
    if (x->lcid != lcid) {
      x->lcid = lcid;
      x->langIndex = 0;
      ClearCache(x);
    }
  }
  // Any English variant reads from the owner module, every other language from the language
  // module.
  const BOOL use = Primary(lcid) != 9;
  h->useLangModule = use;
  k->useLangModule = use;
  SetLayout(IsRtlPrimary(Primary(lcid)) ? kLayoutRtl : 0);
  return TRUE;
}

void QkLang_UpdateThreadLocale(HQKLANG h) { SetThreadLocale(h ? h->lcid : 0); }

BOOL QkLang_ChangeLangInst(HQKLANG h, HINSTANCE instance) {
  if (!instance) return TRUE;
  HQKLANG k = qk::KernelLang();
  if (!h || !k) return FALSE;
  h->langModule = instance;
  k->langModule = instance;
  return TRUE;
}

// Folds regional variants onto one id per language: 2057 (0x809) becomes 1033. Chinese splits in
// two, with sublanguages 1, 3 and 5 giving 1028 and the rest 2052; Portuguese ids pass unchanged.
DWORD QkLang_GetConditionedLCID(DWORD lcid) {
  const DWORD primary = lcid & 0x3FF, sub = (lcid & 0xFFFF) >> 10;
  if (primary == 4) return (sub == 1 || sub == 3 || sub == 5) ? 1028 : 2052;
  if (primary == 22) return lcid;
  return primary | 0x400;
}

BOOL QkLang_IsLCIDEnglish(WORD lcid) { return (lcid & 0x3FF) == 9; }
LANGID QkLang_GetUserUILanguage() { return GetUserDefaultUILanguage(); }

BOOL QkLang_LoadUserLCIDMetric(LPCWSTR app, DWORD version, DWORD* lcid, BOOL ignoreVersion) {
  return ReadLang(u"Quenlo Media", app, version, ignoreVersion, lcid);
}
BOOL QkLang_LoadUserLCIDMetricAppReg(LPCWSTR app, DWORD version, DWORD* lcid, LPCWSTR company) {
  return ReadLang(company, app, version, FALSE, lcid);
}
BOOL QkLang_SaveUserLCIDMetric(LPCWSTR app, DWORD version, WORD lcid, BOOL ignoreVersion) {
  return WriteLang(u"Quenlo Media", app, version, ignoreVersion, lcid);
}
BOOL QkLang_SaveUserLCIDMetricAppReg(LPCWSTR app, DWORD version, WORD lcid, LPCWSTR company) {
  return WriteLang(company, app, version, FALSE, lcid);
}

// Stores at most three characters; null or empty text means "ENU". Longer text is cut and
// reported: "ENUX" stores "ENU" and returns STRUNCATE.
int QkSetLangID(LPCWSTR text) {
  tQKINTERNATIONALS& r = qk::InternationalsForUpdate();
  if (!text || !*text) text = u"ENU";
  int n = 0;
  while (text[n] && n < 3) {
    r.szLang3[n] = text[n];
    ++n;
  }
  r.szLang3[n] = 0;
  r.cchLang3 = n;
  return text[n] ? STRUNCATE : 0;
}

// Asks for the abbreviation of the conditioned id, so regional variants share one: 2057 gives
// "ENU". On failure a usable buffer is emptied.
BOOL QkLang_GetLangAbbrev(HQKLANG h, LPWSTR buffer, int cch) {
  if (!h) return FALSE;
  const DWORD lcid = QkLang_GetConditionedLCID(h->lcid);
  if (buffer && cch > 0 && GetLocaleInfoW(lcid, LOCALE_SABBREVLANGNAME, buffer, cch) > 0) return TRUE;
  if (buffer && cch >= 1) buffer[0] = 0;
  return FALSE;
}

// S_FALSE with empty text stands for any language outside the switch, English included. The result
// reports whether a tag exists, not whether it fitted the buffer.
HRESULT QkLang_GetLangllCC(HQKLANG h, LPWSTR buffer, int cch) {
  LPCWSTR text = u"";
  if (h) {
    switch (Primary(h->lcid)) {
      case 4: text = u"zh-CN"; break;
      case 7: text = u"de-DE"; break;
      case 10: text = u"es-ES"; break;
      case 12: text = u"fr-FR"; break;
      case 17: text = u"ja-JP"; break;
      case 18: text = u"ko-KR"; break;
      case 21: text = u"pl-PL"; break;
      case 22: text = u"pt-BR"; break;
      case 25: text = u"ru-RU"; break;
      default: break;
    }
  }
  if (buffer && cch >= 1) CopyText(buffer, cch, text);
  return *text ? S_OK : S_FALSE;
}

BOOL QkLang_UseRTL(HQKLANG h) { return h && IsRtlPrimary(Primary(h->lcid)); }
void QkLang_EnableProcessMirroring() { SetLayout(kLayoutRtl); }
void QkLang_DisableProcessMirroring() { SetLayout(0); }

BOOL QkLang_IsNameOrderReversed(HQKLANG h) { return h && h->lcid == 1041; }

int QkLang_LocalizeUserName(HQKLANG h, LPCWSTR given, LPCWSTR family, LPWSTR buffer, int cch) {
  if (!buffer || cch < 1) return 0;
  if (!given) given = u"";
  if (!family) family = u"";
  const bool reversed = QkLang_IsNameOrderReversed(h);
  UINT len = 0;
  QkCchPrintF(buffer, (UINT)cch, &len, u"%s %s", reversed ? family : given, reversed ? given : family);
  return (int)len;
}

// Has two uses: a null record refreshes the shared settings and then the label tokens, which are
// built from them; otherwise the settings are copied out.
DWORD QkLang_GetInternationals(void* record, DWORD cbRecord) {
  if (!record) {
    qk::RefillInternationals();
    RegisterLabelTokens();
    return 0;
  }
  // A smaller record gets only the leading part, and its first four bytes then hold the number of
  // bytes copied.
  const DWORD n = cbRecord < sizeof(tQKINTERNATIONALS) ? cbRecord : (DWORD)sizeof(tQKINTERNATIONALS);
  std::memcpy(record, &qk::Internationals(), n);
  if (n >= 4) std::memcpy(record, &n, 4);
  return 0;
}

// Compares shortened copies, because lstrcmpW takes no length. Null counts as empty, and a
// negative n as equal.
int QkStrCmpN(LPCWSTR first, LPCWSTR second, int n) {
  if (n < 0) return 0;
  std::u16string a(first ? first : u""), b(second ? second : u"");
  if (a.size() > (size_t)n) a.resize((size_t)n);
  if (b.size() > (size_t)n) b.resize((size_t)n);
  return lstrcmpW(a.c_str(), b.c_str());
}

// Looks for a lead byte of the system code page followed by a plausible trail byte, stopping at a
// zero byte. In code page 932 the bytes 0x41 0x83 0x41 give TRUE at the second one. A single-byte
// code page gives FALSE at once.
BOOL QkLang_DetectMultiByteCharacters(const BYTE* bytes, DWORD count) {
  if (!bytes || count < 2 || bytes[0] == 0) return FALSE;
  CPINFO info{};
  const UINT cp = GetACP();
  if (!GetCPInfo(cp, &info) || info.MaxCharSize < 2) return FALSE;
  for (DWORD i = 0; i + 1 < count && bytes[i]; ++i) {
    if (IsDBCSLeadByteEx(cp, bytes[i])) {
      if (bytes[i + 1] >= 0x40 && bytes[i + 1] != 0x7F && bytes[i + 1] != 0xFF) return TRUE;
      // An implausible pair is skipped whole, so its second byte isn't tested as a lead byte.
      ++i;
    }
  }
  return FALSE;
}

HRESULT QkLang_DetectPossibleCodepage(const BYTE* bytes, DWORD count, DWORD* codePage) {
  if (codePage) *codePage = 0;
  if (!bytes || !codePage) return E_INVALIDARG;
  UErrorCode err = U_ZERO_ERROR;
  UCharsetDetector* det = ucsdet_open(&err);
  if (U_FAILURE(err)) return E_FAIL;
  ucsdet_setText(det, (const char*)bytes, (int32_t)count, &err);
  int32_t found = 0;
  const UCharsetMatch** matches = U_SUCCESS(err) ? ucsdet_detectAll(det, &found, &err) : nullptr;
  HRESULT hr = QK_E_LANG_NOCODEPAGE;
  if (U_FAILURE(err)) {
    hr = E_FAIL;
  } else {
    // The detector's best match, when it is sure of it, named by its Windows code page.
    static const struct {
      const char* name;
      DWORD cp;
    } kNames[] = {{"UTF-8", 65001},       {"UTF-16LE", 1200},     {"UTF-16BE", 1201},     {"Shift_JIS", 932},
                  {"GB18030", 54936},     {"EUC-JP", 51932},      {"EUC-KR", 51949},      {"Big5", 950},
                  {"ISO-8859-1", 28591},  {"ISO-8859-2", 28592},  {"ISO-8859-5", 28595},  {"ISO-8859-7", 28597},
                  {"ISO-8859-8", 28598},  {"ISO-8859-9", 28599},  {"windows-1250", 1250}, {"windows-1251", 1251},
                  {"windows-1252", 1252}, {"windows-1253", 1253}, {"windows-1254", 1254}, {"windows-1255", 1255},
                  {"windows-1256", 1256}, {"KOI8-R", 20866},      {"US-ASCII", 20127}};
    for (int32_t i = 0; i < found && i < 10; ++i) {
      const int32_t conf = ucsdet_getConfidence(matches[i], &err);
      const char* name = ucsdet_getName(matches[i], &err);
      // Only full confidence counts; a likely but uncertain match ends in QK_E_LANG_NOCODEPAGE.
      if (U_FAILURE(err) || conf < 100 || !name) continue;
      for (const auto& k : kNames)
        if (std::strcmp(k.name, name) == 0) {
          *codePage = k.cp;
          hr = S_OK;
          break;
        }
      if (hr == S_OK) break;
    }
  }
  // The matches belong to the detector, so it is closed only after their names have been read.
  ucsdet_close(det);
  return hr;
}

namespace qk {

// Returns the kernel handle, opening it on first use. The second load under the lock keeps two
// threads from each opening one. A failed opening returns null and stores nothing, so the next
// call tries again.
HQKLANG KernelLang() {
  HQKLANG h = g_kernelLang.load();
  if (h) return h;
  static bool once = [] {
    InitializeCriticalSection(&g_kernelOpenLock);
    g_kernelOpenLockReady = true;
    return true;
  }();
  (void)once;
  EnterCriticalSection(&g_kernelOpenLock);
  h = g_kernelLang.load();
  if (!h) {
    HMODULE self = nullptr;
    // Finds the module containing this function; its reference count is left alone, so nothing has
    // to be released.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       (LPCWSTR)(void*)&KernelLang, &self);
    if (SUCCEEDED(QkLang_Open(&h, self, 0, 0))) g_kernelLang.store(h);
  }
  LeaveCriticalSection(&g_kernelOpenLock);
  return h;
}

// Unlike KernelLang, never opens the handle, so null means there is none at present.
HQKLANG PeekKernelLang() { return g_kernelLang.load(); }

// Returns the previous handle without closing it; that is left to the caller.
HQKLANG SetKernelLang(HQKLANG h) { return g_kernelLang.exchange(h); }

DWORD ProcessDefaultLayout() { return g_layout.load(); }

}  // namespace qk

#include "base/qkstrings.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "base/qkformat.h"
#include "base/qklang_internal.h"
#include "platform/qkwin.h"

namespace {

// The string `index` of block (id >> 4) + 1 in the given language, as found in the resource:
// its characters and length, or null when the block or string is missing.
BOOL HasLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD lang, LONG_PTR param) {
  WORD* want = (WORD*)param;
  if (lang == *want) {
    *want = 0;
    return FALSE;
  }
  return TRUE;
}

// Whether the module holds the string block in exactly that language (the resource finder
// would otherwise answer with another language of the block).
bool HoldsBlockInLanguage(HMODULE module, DWORD id, WORD lang) {
  WORD want = lang;
  EnumResourceLanguagesW(module, RT_STRING, MAKEINTRESOURCEW((id >> 4) + 1), HasLanguage, (LONG_PTR)&want);
  return want == 0;
}

const WCHAR* FindResString(HMODULE module, DWORD id, WORD lang, DWORD* length, bool* nextInRange = nullptr) {
  if (!module) return nullptr;
  HRSRC res = FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW((id >> 4) + 1), lang);
  if (!res) return nullptr;
  HGLOBAL mem = LoadResource(module, res);
  const WCHAR* p = mem ? (const WCHAR*)LockResource(mem) : nullptr;
  const DWORD size = SizeofResource(module, res) / sizeof(WCHAR);
  if (!p) return nullptr;
  const WCHAR* end = p + size;
  for (DWORD i = 0; i < (id & 15); ++i) {
    if (p >= end) return nullptr;
    p += 1 + *p;
  }
  if (p >= end) return nullptr;
  const DWORD len = *p;
  if (p + 1 + len > end) return nullptr;
  *length = len;
  if (nextInRange) *nextInRange = p + 1 + len < end;
  return p + 1;
}

// A resolved translation is kept in storage of the library, so that the entry stays valid when
// the language module it came from is unloaded. Each text is kept once; the storage goes when
// the library is unloaded.
std::mutex g_keptLock;
std::set<std::u16string>* g_kept = nullptr;

LPCWSTR Keep(LPCWSTR text) {
  std::lock_guard<std::mutex> guard(g_keptLock);
  if (!g_kept) g_kept = new std::set<std::u16string>();
  return g_kept->insert(std::u16string(text)).first->c_str();
}

int StripMarker(LPWSTR text, int len) {
  if (len >= 2 && text[0] == u'^' && text[1] == u'*') {
    std::memmove(text, text + 2, (size_t)(len - 1) * sizeof(WCHAR));
    return len - 2;
  }
  return len;
}

int CopyResString(HMODULE module, DWORD id, WORD lang, LPWSTR buffer, int cch) {
  DWORD len = 0;
  const WCHAR* s = FindResString(module, id, lang, &len);
  if (!s || len == 0) return 0;
  int n = (int)std::min<DWORD>(len, (DWORD)(cch - 1));
  std::memcpy(buffer, s, (size_t)n * sizeof(WCHAR));
  buffer[n] = 0;
  n = (int)qkwcslen(buffer);  // a resource text may carry its own terminator
  return n;
}

}  // namespace

bool IsQKLANGSTRINGID(HQKLANG, const void* value) {
  const uintptr_t v = (uintptr_t)value;
  return v >= 0x10000 && (v & 3) == 0 && *(const uint16_t*)value == 0xFFFE;
}

LPCWSTR QkGetString(HQKLANG h, QKLANGSTRINGID& entry) {
  const BYTE n = ((const BYTE*)&entry[0])[2];
  int index = 1;
  if (h) {
    if (h->langIndex < 1) {
      DWORD lcid = h->lcid ? h->lcid : GetUserDefaultUILanguage();
      lcid = QkLang_GetConditionedLCID(lcid);
      int found = 1;
      for (DWORD i = 0; i < kQkLanguageCount; ++i)
        if (QkLang_GetConditionedLCID(g_qkLanguageTable[i]) == lcid) {
          found = (int)i + 1;
          break;
        }
      h->langIndex = found;
    }
    index = h->langIndex;
  }
  const int slot = std::max(1, std::min(index, (int)n));
  const uintptr_t v = (uintptr_t)__atomic_load_n(&entry[slot], __ATOMIC_ACQUIRE);
  if (v >= 0x10000) return (LPCWSTR)v;
  LPCWSTR text = (LPCWSTR)entry[1];
  if (h && slot >= 2 && slot <= (int)kQkLanguageCount) {
    HMODULE module = h->langModule ? h->langModule : h->owner;
    DWORD len = 0;
    bool next = false;
    const WORD lang = (WORD)g_qkLanguageTable[slot - 1];
    const WCHAR* s = HoldsBlockInLanguage(module, (DWORD)v, lang) ? FindResString(module, (DWORD)v, lang, &len, &next) : nullptr;
    // The text counts only when a zero ends it: its own last character or the one after it.
    // It is copied out of the module, which may be unloaded while the entry lives on.
    if (s && ((len > 0 && s[len - 1] == 0) || (next && s[len] == 0))) text = Keep(s);
  }
  __atomic_store_n(&entry[slot], (void*)text, __ATOMIC_RELEASE);
  return text;
}

int QkLoadString(HQKLANG h, DWORD id, LPWSTR buffer, int cch) {
  if (!buffer) return 0;
  buffer[0] = 0;
  if (!h || cch < 1) return 0;
  int n = 0;
  if (h->langModule && h->useLangModule) {
    n = CopyResString(h->langModule, id, (WORD)h->lcid, buffer, cch);
    if (n > 0) return StripMarker(buffer, n);
  }
  if (h->owner == h->langModule)
    n = CopyResString(h->owner, id, 1033, buffer, cch);
  else
    n = LoadStringW(h->owner, id, buffer, cch);
  if (n > 0) n = StripMarker(buffer, n);
  return n > 0 ? n : 0;
}

int QkLoadString(HQKLANG h, QKLANGSTRINGID& entry, LPWSTR buffer, int cch) {
  if (!buffer) return 0;
  buffer[0] = 0;
  if (cch < 1) return 0;
  LPCWSTR text = QkGetString(h, entry);
  int n = 0;
  while (text[n] && n < cch - 1) {
    buffer[n] = text[n];
    ++n;
  }
  buffer[n] = 0;
  return StripMarker(buffer, n);
}

LPCWSTR QkGetString(HQKLANG h, DWORD id) {
  if (!h || !h->hasCache || !h->lockInitialised) return u"";
  EnterCriticalSection(&h->lock);
  auto it = std::lower_bound(h->cache.begin(), h->cache.end(), id,
                             [](const std::unique_ptr<tQKLANG::IdString>& r, DWORD k) { return r->id < k; });
  LPCWSTR result = u"";
  if (it != h->cache.end() && (*it)->id == id) {
    result = (*it)->text.c_str();
  } else {
    WCHAR buffer[1024];
    const int n = QkLoadString(h, id, buffer, 1024);
    if (n > 0) {
      auto rec = std::make_unique<tQKLANG::IdString>();
      if (rec) {
        rec->id = id;
        rec->text.assign(buffer, (size_t)n);
        result = rec->text.c_str();
        h->cache.insert(it, std::move(rec));
      }
    }
  }
  LeaveCriticalSection(&h->lock);
  return result;
}

LPCWSTR QkGetStringSmart(HQKLANG h, const void* value) {
  if (!value) return nullptr;
  if ((uintptr_t)value < 0x10000) return QkGetString(h, (DWORD)(uintptr_t)value);
  if (IsQKLANGSTRINGID(h, value)) return QkGetString(h, *(QKLANGSTRINGID*)const_cast<void*>(value));
  return (LPCWSTR)value;
}

namespace {
struct EnumState {
  WCHAR text[260];
};
BOOL EnumLang(HMODULE, LPCWSTR, LPCWSTR, WORD lang, LONG_PTR param) {
  EnumState* st = (EnumState*)param;
  WCHAR name[10] = {};
  GetLocaleInfoW(MAKELCID(lang, SORT_DEFAULT), LOCALE_SABBREVLANGNAME, name, 10);
  if (!st->text[0]) {
    QkCchPrintF(st->text, 260, nullptr, u"%s", name);
  } else {
    WCHAR old[260];
    qkwcscpy(old, st->text);
    QkCchPrintF(st->text, 260, nullptr, u"%s,%s", old, name);
  }
  return TRUE;
}
}  // namespace

int QkEnumResourceLanguages(HQKLANG h, WORD resourceId, LPWSTR buffer, int cch) {
  EnumState st{};
  if (h && h->langModule && h->useLangModule)
    EnumResourceLanguagesW(h->langModule, RT_VERSION, MAKEINTRESOURCEW(resourceId), EnumLang, (LONG_PTR)&st);
  if (!buffer || cch < 1) return 0;
  int n = 0;
  while (st.text[n] && n < cch - 1) {
    buffer[n] = st.text[n];
    ++n;
  }
  buffer[n] = 0;
  return n;
}

namespace qk {
LPCWSTR KernelString(QKLANGSTRINGID& entry) { return QkGetString(KernelLang(), entry); }

void FreeKeptStrings() {
  std::lock_guard<std::mutex> guard(g_keptLock);
  delete g_kept;
  g_kept = nullptr;
}
}  // namespace qk

// Localized string entries (QKLANGSTRINGID): the English text and, for each of the other 17
// languages, its text or a string-table id looked up in the language module. Lookups through a
// language handle, by entry and by numeric string id.
#pragma once
#include <cstdint>

#include "base/qklang.h"

typedef void* QKLANGSTRINGID[20];
// Slot 0: 0xFFFE in the first two bytes, the number of languages (18) in the third.
#define QKLANGSTRINGID_MARKER 0x0012FFFEu

QK_API LPCWSTR QkGetString(HQKLANG hLang, QKLANGSTRINGID& entry);
QK_API LPCWSTR QkGetString(HQKLANG hLang, DWORD stringId);
QK_API int QkLoadString(HQKLANG hLang, DWORD stringId, LPWSTR buffer, int cchBuffer);
QK_API int QkLoadString(HQKLANG hLang, QKLANGSTRINGID& entry, LPWSTR buffer, int cchBuffer);
QK_API LPCWSTR QkGetStringSmart(HQKLANG hLang, const void* value);
QK_API bool IsQKLANGSTRINGID(HQKLANG hLang, const void* value);
QK_API int QkEnumResourceLanguages(HQKLANG hLang, WORD resourceId, LPWSTR buffer, int cchBuffer);

namespace qk {
// An entry's text in the kernel's language.
LPCWSTR KernelString(QKLANGSTRINGID& entry);
// The library's unload frees the kept translations; entries resolved before then must not be
// read afterwards.
void FreeKeptStrings();
}  // namespace qk

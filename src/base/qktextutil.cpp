/*
 * Skips, trims, compares and copies null-terminated wide text; the two white-space functions
 * return pointers into the caller's text, not copies.
 */
#include "base/qktextutil.h"

#include <string>

QK_API LPWSTR QkSkipWhiteSpaceW(LPCWSTR text) {
  if (!text) return nullptr;
  while (*text && qkiswspace(*text)) ++text;
  return const_cast<LPWSTR>(text);
}

QK_API LPWSTR QkFindTrailingWhitespace(LPCWSTR text) {
  if (!text) return nullptr;
  LPCWSTR end = text + qkwcslen(text);
  while (end > text && qkiswspace(end[-1])) --end;
  return const_cast<LPWSTR>(end);
}

QK_API int QkStrCmpNI(LPCWSTR first, LPCWSTR second, int n) {
  if (n < 0) return 0;
  // lstrcmpiW takes no length, so each text is cut by copying it; a null text stays null in the
  // comparison instead of turning into an empty one.
  std::u16string a = first ? std::u16string(first, qkwcsnlen(first, (size_t)n)) : std::u16string();
  std::u16string b = second ? std::u16string(second, qkwcsnlen(second, (size_t)n)) : std::u16string();
  return lstrcmpiW(first ? a.c_str() : nullptr, second ? b.c_str() : nullptr);
}

QK_API int QkStrCopyN(LPWSTR destination, LPCWSTR source, int chars) {
  if (!destination || chars < 1) return 0;
  int n = 0;
  if (source)
    while (n < chars - 1 && source[n]) {
      destination[n] = source[n];
      ++n;
    }
  destination[n] = 0;
  return n;
}

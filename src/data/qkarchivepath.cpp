#include "data/qkarchivepath.h"

#include "base/qkpath.h"
#include "base/qkresult.h"

namespace qk {

bool IsSafeEntryName(LPCWSTR name) {
  if (!name || !name[0] || name[0] == u'\\' || name[0] == u'/') return false;
  const WCHAR* part = name;
  for (const WCHAR* p = name;; ++p) {
    const WCHAR c = *p;
    if (c == u':') return false;
    if (c == u'\\' || c == u'/' || c == 0) {
      // A part of dots and blanks alone is "." or ".." to the file system once the blanks
      // and trailing dots go; a single "." stays where it is.
      const size_t n = size_t(p - part);
      bool dotsAndBlanks = n > 0;
      for (const WCHAR* q = part; q < p; ++q)
        if (*q != u'.' && *q != u' ') dotsAndBlanks = false;
      if (dotsAndBlanks && !(n == 1 && part[0] == u'.')) return false;
      if (!c) break;
      part = p + 1;
    }
  }
  return true;
}

HRESULT JoinEntryPath(LPCWSTR folder, LPCWSTR name, LPWSTR dest, int cchDest) {
  if (!dest || cchDest < 1) return E_INVALIDARG;
  dest[0] = 0;
  if (!folder || !IsSafeEntryName(name)) return QK_E_BADFILENAME;
  const size_t nf = qkwcslen(folder);
  const size_t nn = qkwcslen(name);
  const bool slash = nf > 0 && (folder[nf - 1] == u'\\' || folder[nf - 1] == u'/');
  const size_t total = nf + (slash || nf == 0 ? 0 : 1) + nn;
  if (total + 1 > size_t(cchDest)) return QK_E_BADFILENAME;
  size_t k = 0;
  for (size_t i = 0; i < nf; ++i) dest[k++] = folder[i];
  if (!slash && nf) dest[k++] = u'\\';
  for (size_t i = 0; i < nn; ++i) dest[k++] = name[i];
  dest[k] = 0;
  // The joined path, resolved, must still lie below the resolved folder.
  WCHAR full[2 * MAX_PATH], base[2 * MAX_PATH];
  DWORD nb = GetFullPathNameW(nf ? folder : u".", 2 * MAX_PATH, base, nullptr);
  DWORD nj = GetFullPathNameW(dest, 2 * MAX_PATH, full, nullptr);
  if (!nb || !nj || nb >= 2 * MAX_PATH || nj >= 2 * MAX_PATH) {
    dest[0] = 0;
    return QK_E_BADFILENAME;
  }
  if (base[nb - 1] != u'\\') {
    base[nb++] = u'\\';
    base[nb] = 0;
  }
  if (nj < nb || qkwcsncmp(full, base, nb) != 0) {
    dest[0] = 0;
    return QK_E_BADFILENAME;
  }
  return S_OK;
}

}  // namespace qk

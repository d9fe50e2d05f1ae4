/*
 * Takes path texts apart, joins, compares and shortens them. Most of the editing functions rest on
 * two finders that return a pointer into the caller's own text: the start of the file name and the
 * start of its extension. Functions with a destination take its size in characters including the
 * terminator. The ellipsis functions measure with the font selected in the device context and drop
 * characters until the text fits; the file-name formatter chooses among them by mode.
 */
#include "base/qkpath.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The sign bit is clear, so SUCCEEDED accepts this value although it is not S_OK.
constexpr HRESULT kInformational = (HRESULT)0x0004E001;

bool PathIsSep(WCHAR c) { return c == u'\\' || c == u'/'; }
// The colon counts here so that the name in "C:a.wav" starts after the drive.
bool IsNameSep(WCHAR c) { return PathIsSep(c) || c == u':'; }

// The halves of a character beyond the BMP: texts are shortened by whole characters, never
// between the two halves of a pair.
bool PathIsHighHalf(WCHAR c) { return c >= 0xD800 && c <= 0xDBFF; }
bool PathIsLowHalf(WCHAR c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Case and separator folding for comparing paths.
WCHAR Fold(WCHAR c) { return PathIsSep(c) ? u'\\' : qktowupper(c); }

// Length of a text that must be terminated within size characters; -1 when it is not.
int BoundedLength(LPCWSTR s, int size) {
  // A count equal to size means that no terminator was found within the buffer.
  if (size <= 0) return -1;
  size_t n = qkwcsnlen(s, (size_t)size);
  return n < (size_t)size ? (int)n : -1;
}

// lstrcpyn with a std::u16string source.
void PathCopyCut(LPWSTR dest, int size, const std::u16string& s) {
  // Copies at most size - 1 characters and then terminates; without room for a terminator nothing
  // is written.
  if (size < 1) return;
  size_t n = std::min(s.size(), (size_t)size - 1);
  std::memcpy(dest, s.data(), n * sizeof(WCHAR));
  dest[n] = 0;
}

// ---- text measuring -------------------------------------------------------------------------
// Widths of texts in pixels, measured with the font selected into the device context. A null
// device context cannot measure.
bool MeasureText(HDC dc, LPCWSTR text, size_t length, SIZE* size) {
  if (!dc || !text || length > 0x7FFFFFFF) return false;
  return GetTextExtentPoint32W(dc, text, int(length), size) != FALSE;
}

// Ellipsis at the end or at the start of a text.
BOOL Ellipsis(HDC dc, LPWSTR text, int size, int width, bool atStart) {
  const int n = size < 0 ? 0 : size;
  if (!text || n < 1) return FALSE;
  // The work is done on a copy, so the caller's text stays as it was on every FALSE return. Sizes
  // up to 520 need no heap.
  WCHAR local[520];
  std::vector<WCHAR> heap;
  WCHAR* copy = local;
  if (n > 520) {
    try {
      heap.resize((size_t)n);
    } catch (const std::bad_alloc&) {
      return FALSE;
    }
    copy = heap.data();
  }
  lstrcpynW(copy, text, n);
  size_t len = qkwcslen(copy);
  // A copy cut to the size keeps no first half without its second.
  if (len > 0 && PathIsHighHalf(copy[len - 1]) && PathIsLowHalf(text[len])) copy[--len] = 0;
  // Fits when the width is at most width - 2, compared unsigned: below 2 everything fits.
  const UINT limit = (UINT)width - 2u;
  SIZE sz;
  if (!MeasureText(dc, copy, len, &sz)) return FALSE;
  // For a text that already fits, the end form answers FALSE and the start form TRUE. TRUE from
  // the end form therefore means the text was shortened, while FALSE from the start form means no
  // result could be made.
  if ((UINT)sz.cx <= limit) return atStart ? TRUE : FALSE;
  SIZE dots;
  if (!MeasureText(dc, u"...", 3, &dots)) return FALSE;
  const WCHAR* rest = copy;
  // With every character 10 pixels wide and a width of 72, the limit is 70. "Symphony" takes 80,
  // the dots take 30, so 4 characters may stay: "Symp..." at the end, "...hony" at the start.
  for (;;) {
    // One character: both halves of a pair.
    const size_t drop = atStart ? (len > 1 && PathIsHighHalf(rest[0]) && PathIsLowHalf(rest[1]) ? 2 : 1)
                                : (len > 1 && PathIsLowHalf(rest[len - 1]) && PathIsHighHalf(rest[len - 2]) ? 2 : 1);
    if (atStart) rest += drop;
    // Dropping this character would leave nothing beside the dots, so the call gives up.
    if (len <= drop) return FALSE;
    len -= drop;
    if (!MeasureText(dc, rest, len, &sz)) return FALSE;
    if ((UINT)sz.cx + (UINT)dots.cx <= limit && len + 3 <= (size_t)n) break;
  }
  std::u16string result = atStart ? u"..." + std::u16string(rest, len) : std::u16string(rest, len) + u"...";
  PathCopyCut(text, n, result);
  return TRUE;
}

}  // namespace

// The result points into path, not to a copy. A path that ends in a separator gives its
// terminator, an empty name, and a path without separators gives itself.
QK_API LPWSTR QkGetFileNamePtrW(LPCWSTR path) {
  if (!path) return nullptr;
  LPCWSTR name = path;
  for (LPCWSTR p = path; *p; ++p)
    if (IsNameSep(*p)) name = p + 1;
  return const_cast<LPWSTR>(name);
}

QK_API LPSTR QkGetFileNamePtrA(LPCSTR path) {
  if (!path) return nullptr;
  LPCSTR name = path;
  // CharNextA steps over double-byte characters whole; their second byte can have the value of a
  // backslash and must not be taken for one.
  for (LPCSTR p = path; *p; p = CharNextA(p))
    if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
  return const_cast<LPSTR>(name);
}

// Finds the last dot, or the terminator when there is no extension, so a caller can write an
// extension at the result in both cases. White space after the dot means it belongs to the name:
// "1. My song" has no extension. Pass the file name alone, since a dot in a folder name would be
// found too.
QK_API LPWSTR QkGetFileNameExtensionPtrW(LPCWSTR name) {
  if (!name) return nullptr;
  LPCWSTR dot = nullptr, p = name;
  for (; *p; ++p)
    if (*p == u'.') dot = p;
  if (!dot) return const_cast<LPWSTR>(p);
  for (LPCWSTR q = dot + 1; *q; ++q)
    if (qkiswspace(*q)) return const_cast<LPWSTR>(p);
  return const_cast<LPWSTR>(dot);
}

QK_API LPSTR QkGetFileNameExtensionPtrA(LPCSTR name) {
  if (!name) return nullptr;
  LPCSTR dot = nullptr, p = name;
  for (; *p; p = CharNextA(p))
    if (*p == '.') dot = p;
  if (!dot) return const_cast<LPSTR>(p);
  for (LPCSTR q = dot + 1; *q; q = CharNextA(q))
    if (std::isspace((unsigned char)*q)) return const_cast<LPSTR>(p);
  return const_cast<LPSTR>(dot);
}

// Without repair the first refused character ends the check. With repair each one is overwritten
// in place, so the length stays the same, and the answer is still FALSE to tell that the name was
// changed: "a?b." becomes "a_b_".
QK_API BOOL QkValidateFileName(LPWSTR name, BOOL repair) {
  if (!name) return FALSE;
  BOOL valid = TRUE;
  for (LPWSTR p = name; *p; ++p) {
    const WCHAR c = *p;
    bool refused = c == u'\n' || c == u'\r' || c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' ||
                   c == u'>' || c == u'?' || c == u'\\' || c == u'|';
    // A space or a dot is refused only as the last character.
    if (!p[1] && (c == u' ' || c == u'.')) refused = true;
    if (!refused) continue;
    if (!repair) return FALSE;
    *p = u'_';
    valid = FALSE;
  }
  return valid;
}

QK_API int QkAddSlashToPathName(LPWSTR path, int size) {
  if (!path) return 0;
  const int len = BoundedLength(path, size);
  if (len <= 0) return 0;
  if (PathIsSep(path[len - 1])) return len;
  // The separator and the terminator both need room: "C:\Music" has 8 characters, so size 10 gives
  // 9, while size 9 gives 0 and leaves the path alone.
  if (len + 2 > size) return 0;
  path[len] = u'\\';
  path[len + 1] = 0;
  return len + 1;
}

QK_API int QkRemoveSlashFromPathNameEnd(LPWSTR path, int size) {
  if (!path) return 0;
  int len = BoundedLength(path, size);
  if (len <= 0) return 0;
  // Takes off one separator at most and returns the length that remains.
  if (PathIsSep(path[len - 1])) path[--len] = 0;
  return len;
}

QK_API int QkAddExtensionToPathName(LPWSTR path, int size, LPCWSTR extension) {
  if (!path || !extension) return 0;
  const int len = BoundedLength(path, size);
  if (len < 0) return 0;
  WCHAR ext[MAX_PATH];
  // The copy has its dot in front either way, so "wav" and ".wav" give the same result and compare
  // equal to what the path already has.
  if (extension[0] == u'.') {
    lstrcpynW(ext, extension, MAX_PATH);
  } else {
    ext[0] = u'.';
    lstrcpynW(ext + 1, extension, MAX_PATH - 1);
  }
  // The extension is searched in the file name only, so a dot in a folder name is not mistaken for
  // one.
  LPWSTR at = QkGetFileNameExtensionPtrW(QkGetFileNamePtrW(path));
  if (_wcsicmp(at, ext) == 0 || size - len < 1) return len;
  lstrcpynW(at, ext, size - len);
  return (int)qkwcslen(path);
}

QK_API void QkReplaceExtensionOnPathName(LPWSTR path, int size, LPCWSTR extension) {
  if (!path || !extension || BoundedLength(path, size) < 0) return;
  LPWSTR name = QkGetFileNamePtrW(path);
  // A path that ends in a separator has no file name and stays unchanged.
  if (!*name) return;
  LPWSTR at = QkGetFileNameExtensionPtrW(name);
  // The room is counted from where the extension goes, so the old extension's characters are
  // available again.
  int room = size - (int)(at - path);
  if (extension[0] != u'.') {
    // The "." goes first; when nothing of the extension would fit after it, nothing is written.
    if (room <= 2) return;
    *at++ = u'.';
    --room;
  }
  lstrcpynW(at, extension, room);
}

// "C:\Music" with "a" and "wav" becomes "C:\Music\a.wav", and the return value is its length, 14.
// A separator is added only when the path is not empty and does not end in one; one at the start
// of name is skipped so that they do not double.
QK_API int QkAppendToPathName(LPWSTR path, int size, LPCWSTR name, LPCWSTR extension) {
  if (!path || !name) return 0;
  int len = BoundedLength(path, size);
  if (len < 0) return 0;
  if (len > 0 && !PathIsSep(path[len - 1]) && len + 2 < size) {
    path[len++] = u'\\';
    path[len] = 0;
  }
  if (PathIsSep(name[0])) ++name;
  lstrcpynW(path + len, name, size - len);
  // Only the appended part is passed on, with the room that is left, so the extension search
  // cannot reach into the base path.
  if (extension && *extension) QkReplaceExtensionOnPathName(path + len, size - len, extension);
  return (int)qkwcslen(path);
}

// Returns the new end of dest, its terminator, so the caller can append there. A null path gives
// dest itself, made empty.
QK_API LPWSTR QkGetFileNameWithoutPathOrExtension(LPCWSTR path, LPWSTR dest, int size) {
  if (!dest || size < 1) return dest;
  if (!path) {
    dest[0] = 0;
    return dest;
  }
  lstrcpynW(dest, QkGetFileNamePtrW(path), size);
  LPWSTR end = QkGetFileNameExtensionPtrW(dest);
  *end = 0;
  return end;
}

// Keeps the part before the file name with its separator: "C:\Music\a.wav" gives "C:\Music\" and
// 9. The length is returned even when dest is null or too small, and then dest stays empty. dest
// is cleared before path is read, so the two must not be the same buffer.
QK_API int QkGetPathNameFromFilePath(LPCWSTR path, LPWSTR dest, int size) {
  if (dest && size >= 1) dest[0] = 0;
  if (!path || !*path) return 0;
  WCHAR work[520];
  lstrcpynW(work, path, 520);
  LPWSTR name = QkGetFileNamePtrW(work);
  if (name == work) return 0;
  *name = 0;
  const int len = (int)(name - work);
  if (dest && len + 1 <= size) std::memcpy(dest, work, (size_t)(len + 1) * sizeof(WCHAR));
  return len;
}

// "C:\Music\a.wav" gives "C:\" and 3, and "\\server\share\a.wav" gives "\\server\share\" and 15.
// The closing separator is required: "\\server\share" gives 0. As above, dest must not be the path
// itself, and a dest that is too small stays empty while the length is still returned.
QK_API int QkGetRootPathFromFilePath(LPCWSTR path, LPWSTR dest, int size) {
  if (dest && size >= 1) dest[0] = 0;
  if (!path || !*path) return 0;
  WCHAR work[MAX_PATH];
  lstrcpynW(work, path, MAX_PATH);
  LPCWSTR end = nullptr;
  if (PathIsSep(work[0]) && PathIsSep(work[1])) {
    // \\server\share\ : the separator after the server, then the one after the share.
    LPCWSTR p = work + 2;
    while (*p && !PathIsSep(*p)) ++p;
    if (!*p) return 0;
    ++p;
    while (*p && !PathIsSep(*p)) ++p;
    if (!*p) return 0;
    end = p + 1;
  } else {
    LPCWSTR p = work;
    while (*p && !PathIsSep(*p)) ++p;
    if (!*p) return 0;
    end = p + 1;
  }
  const int len = (int)(end - work);
  if (dest && len + 1 <= size) {
    std::memcpy(dest, work, (size_t)len * sizeof(WCHAR));
    dest[len] = 0;
  }
  return len;
}

// Walks pattern and name side by side, with case mattering. "?" takes one character; "*" takes
// characters up to the next dot or the next pattern character, so in "*.txt" it takes the "a" of
// "a.txt".
QK_API BOOL QkIsMatchWildCard(LPCWSTR pattern, LPCWSTR name) {
  if (!pattern || !name) return FALSE;
  if (pattern[0] == u'*' && !pattern[1]) return TRUE;
  LPCWSTR p = pattern, n = name;
  while (*n) {
    // A single dot left at the end of the name is ignored: "a." matches "a".
    if (!*p) return n[0] == u'.' && !n[1];
    if (*p == u'?') {
      ++p;
      ++n;
    } else if (*p == u'*') {
      ++p;
      while (*n && *n != u'.' && *n != *p) ++n;
    } else if (*p == *n) {
      ++p;
      ++n;
    } else {
      return FALSE;
    }
  }
  // The name is used up; the pattern may still hold a "*" next, which matches nothing, or one last
  // dot.
  return !*p || *p == u'*' || (p[0] == u'.' && !p[1]);
}

QK_API DWORD QkGetLongPathName(LPCWSTR path, LPWSTR dest, DWORD size) {
  const DWORD r = GetLongPathNameW(path, dest, size);
  // When there is no long form or it does not fit, dest gets the given path, cut to size. The
  // return value is still the system's, so the caller can tell the cases apart.
  if ((r == 0 || r >= size) && path && dest && size && path != dest)
    lstrcpynW(dest, path, (int)std::min<DWORD>(size, 0x7FFFFFFF));
  return r;
}

// Makes the path absolute and then expands it to long names within the same buffer. A result of 0
// or of at least size means failure or too little room at either step, and the name pointer is
// then null.
QK_API DWORD QkGetFullPathName(LPCWSTR path, DWORD size, LPWSTR dest, LPWSTR* namePart) {
  if (namePart) *namePart = nullptr;
  const DWORD r = GetFullPathNameW(path, size, dest, nullptr);
  if (r == 0 || r >= size) return r;
  const DWORD n = GetLongPathNameW(dest, dest, size);
  if (n == 0 || n >= size) return n;
  if (namePart) *namePart = QkGetFileNamePtrW(dest);
  return n;
}

QK_API DWORD QkGetTempPath(DWORD size, LPWSTR dest) {
  const DWORD r = GetTempPathW(size, dest);
  if (r == 0 || r >= size) return r;
  // The system may report the folder with short names; this expands them in place.
  return GetLongPathNameW(dest, dest, size);
}

namespace {
// The module's file name as the system reports it, without a length limit of MAX_PATH.
std::u16string ModuleFile(HMODULE module) {
  std::vector<WCHAR> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(module, buf.data(), (DWORD)buf.size());
    if (n == 0) return std::u16string();
    // A result equal to the buffer size means the name was cut, so the buffer grows fourfold (260,
    // 1040, 4160, 16640, 66560) and the call is repeated. From 32768 characters on the result is
    // taken as it is.
    if (n < buf.size() || buf.size() >= 32768) return std::u16string(buf.data(), std::min<size_t>(n, buf.size()));
    buf.resize(buf.size() * 4);
  }
}
}  // namespace

// Gives the module's folder with its closing separator and returns that length. When the long form
// does not fit, dest is empty and the result is at least size, so a caller must compare the result
// with size.
QK_API DWORD QkGetModulePath(HMODULE module, LPWSTR dest, DWORD size) {
  if (dest && size) dest[0] = 0;
  if (!dest || !size) return 0;
  const std::u16string file = ModuleFile(module);
  if (file.empty()) return 0;
  const DWORD n = GetLongPathNameW(file.c_str(), dest, size);
  if (n == 0 || n >= size) {
    dest[0] = 0;
    return n;
  }
  LPWSTR name = QkGetFileNamePtrW(dest);
  *name = 0;
  return (DWORD)(name - dest);
}

QK_API DWORD QkGetModuleFileName(HMODULE module, LPWSTR dest, DWORD size) {
  if (!dest || !size) return 0;
  const std::u16string file = ModuleFile(module);
  const DWORD n = file.empty() ? 0 : GetLongPathNameW(file.c_str(), dest, size);
  // Without a long form that fits, dest gets the name as the system reported it, cut to size. The
  // return value is still that of the expansion.
  if (n == 0 || n >= size) PathCopyCut(dest, (int)std::min<DWORD>(size, 0x7FFFFFFF), file);
  return n;
}

QK_API BOOL QkQualifyPath(LPCWSTR path, LPWSTR dest, DWORD size) {
  if (!path || !dest || !size) return FALSE;
  const DWORD r = GetFullPathNameW(path, size, dest, nullptr);
  if (r == 0 || r >= size) return FALSE;
  const DWORD n = GetLongPathNameW(dest, dest, size);
  return n != 0 && n < size;
}

// Compares the two paths from their ends and returns the place in b where the shared tail starts,
// moved on to a whole component. For a "D:\Music\Rock\a.wav" and b "C:\Old\Rock\a.wav" the result
// is "Rock\a.wav" inside b.
QK_API LPWSTR QkGetFileNamePtrRelative(LPCWSTR a, LPCWSTR b) {
  if (!b) return nullptr;
  const size_t lb = qkwcslen(b);
  const size_t la = a ? qkwcslen(a) : 0;
  if (la == 0) return const_cast<LPWSTR>(b + lb);
  size_t ia = la, ib = lb;
  while (ia > 0 && ib > 0 && Fold(a[ia - 1]) == Fold(b[ib - 1])) --ia, --ib;
  if (ib == 0) return const_cast<LPWSTR>(b);
  // The comparison can stop in the middle of a name: "bad\f" and "mad\f" share "ad\f". Moving past
  // the next separator leaves "f"; without one there is no shared component and the end of b is
  // returned.
  LPCWSTR p = b + ib;
  while (*p && !PathIsSep(*p)) ++p;
  if (!*p) return const_cast<LPWSTR>(b + lb);
  while (PathIsSep(*p)) ++p;
  return const_cast<LPWSTR>(p);
}

// Gives the part of b before the tail it shares with a: for the paths above, "C:\Old\". A base
// that is too long for dest is still written, cut to size, but the result is E_FAIL.
QK_API HRESULT QkGetBasePathRelative(LPCWSTR a, LPCWSTR b, LPWSTR dest, int size) {
  if (!dest || size < 1) return E_FAIL;
  dest[0] = 0;
  if (!a || !b) return E_INVALIDARG;
  LPCWSTR cut = QkGetFileNamePtrRelative(a, b);
  std::u16string base(b, std::min<size_t>((size_t)(cut - b), MAX_PATH - 1));
  // An empty base stays empty: a lone "\" would name the root instead.
  if (!base.empty() && !PathIsSep(base.back()) && base.size() < MAX_PATH - 1) base += u'\\';
  PathCopyCut(dest, size, base);
  return base.size() < (size_t)size ? S_OK : E_FAIL;
}

// Swaps the leading base of a path: "c:/old/a.wav" with old base "C:\Old\" and new base "D:\New\"
// becomes "D:\New\a.wav". Case and the kind of separator do not matter in the comparison. dest is
// cleared first, so it must not be one of the input texts.
QK_API HRESULT QkReplaceBasePathRelative(LPCWSTR path, LPCWSTR oldBase, LPCWSTR newBase, LPWSTR dest, int size) {
  if (dest && size >= 1) dest[0] = 0;
  if (!path || !oldBase || !newBase || !dest || size < 1) return E_INVALIDARG;
  size_t i = 0;
  for (; oldBase[i]; ++i)
    if (!path[i] || Fold(path[i]) != Fold(oldBase[i])) return E_FAIL;
  std::u16string result = std::u16string(newBase) + (path + i);
  if (result.size() > MAX_PATH || result.size() >= (size_t)size) return E_FAIL;
  PathCopyCut(dest, size, result);
  return S_OK;
}

QK_API BOOL QkCalcStringEllipsis(HDC dc, LPWSTR text, int size, int width) {
  return Ellipsis(dc, text, size, width, false);
}

QK_API BOOL QkCalcStringEllipsisFromEnd(HDC dc, LPWSTR text, int size, int width) {
  return Ellipsis(dc, text, size, width, true);
}

QK_API int QkCalcPathEllipsisEx(HDC dc, LPCWSTR path, LPWSTR dest, int size, int width) {
  if (!dest || size < 1) return 0;
  if (!path) {
    dest[0] = 0;
    return 0;
  }
  const std::u16string whole(path);
  const size_t split = whole.find_last_of(u"\\/");
  SIZE all, tail, dots;
  // The path is copied unshortened when it has no separator, fits already, cannot be measured, or
  // leaves no room for the dots and the file name.
  if (split == std::u16string::npos || !MeasureText(dc, path, whole.size(), &all) || all.cx <= width ||
      !MeasureText(dc, path + split, whole.size() - split, &tail) || !MeasureText(dc, u"...", 3, &dots) ||
      !(width > (long long)tail.cx + dots.cx)) {
    PathCopyCut(dest, size, whole);
    return 0;
  }
  // The head cannot be empty here, so the first pop_back is valid: with the separator at index 0
  // the tail would be the whole path, and that is already wider than width.
  std::u16string head = whole.substr(0, split);
  SIZE h = {0, 0};
  // With 10 pixels for each character and a width of 150, "C:\Music\Rock\a.wav" takes 190. The
  // tail "\a.wav" and the dots need 90, so the head shrinks to 6 characters: "C:\Mus...\a.wav".
  do {
    head.pop_back();
    // The character just removed was the second half of a pair; its first half must go with it.
    if (!head.empty() && PathIsHighHalf(head.back())) head.pop_back();
    if (!MeasureText(dc, head.data(), head.size(), &h)) break;
  } while (!head.empty() && (long long)h.cx + dots.cx + tail.cx > width);
  PathCopyCut(dest, size, head + u"..." + whole.substr(split));
  return 0;
}

QK_API BOOL QkCalcPathEllipsis(HDC dc, LPWSTR path, int size, int width) {
  if (!path) return TRUE;
  WCHAR copy[1300];
  lstrcpynW(copy, path, 1300);
  QkCalcPathEllipsisEx(dc, copy, path, size, width);
  return TRUE;
}

// A window's device context and client area come from the window system, which does not
// exist yet: no window has a device context to measure with.
QK_API HRESULT QkCalcPathEllipsisExCtl(HWND window, LPCWSTR path, LPWSTR dest, int size, int margin) {
  (void)window, (void)path, (void)dest, (void)size, (void)margin;
  return E_FAIL;
}

QK_API HRESULT QkFilenameFormat(HDC dc, int width, LPCWSTR path, LPWSTR dest, int size, int mode) {
  if (!path || !dest) return E_INVALIDARG;
  // Mode 0 gives the file name, 1 the path with dots in its middle, 2 the file name and 4 the
  // whole path with dots at the end. Mode 3 succeeds and leaves dest as it was.
  switch (mode) {
    case 0:
      if (size >= 1) lstrcpynW(dest, QkGetFileNamePtrW(path), size);
      return S_OK;
    case 1: QkCalcPathEllipsisEx(dc, path, dest, size, width); return S_OK;
    case 2:
    case 4:
      if (size >= 1) {
        // At most 255 characters are taken before the text is measured and shortened.
        lstrcpynW(dest, mode == 2 ? QkGetFileNamePtrW(path) : path, std::min(size, 256));
        QkCalcStringEllipsis(dc, dest, size, width);
      }
      return S_OK;
    case 3: return S_OK;
    default: return E_INVALIDARG;
  }
}

QK_API HRESULT QkFilenameFormatForCtl(HWND window, LPCWSTR path, LPWSTR dest, int size, int mode) {
  if (!window) return kInformational;
  if (!path || !dest) return E_INVALIDARG;
  (void)size, (void)mode;
  return E_FAIL;  // no window has a device context yet
}

QK_API HRESULT QkFilenameFormatForWidth(HFONT font, int width, LPCWSTR path, LPWSTR dest, int size, int mode) {
  if (!path || !dest) return E_INVALIDARG;
  // A memory DC like the screen's, with the font selected (a null font leaves the DC's own).
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return E_FAIL;
  HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
  // A negative width becomes 0, and at 0 the ellipsis functions leave the text unshortened.
  HRESULT hr = QkFilenameFormat(dc, std::max(width, 0), path, dest, size, mode);
  // The font belongs to the caller, so it is taken out of the device context before that is
  // deleted.
  if (old) SelectObject(dc, old);
  DeleteDC(dc);
  return hr;
}

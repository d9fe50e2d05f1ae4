/*
 * Checks the names of archive entries, joins them to folders, and writes files under a temporary
 * name until they are complete. Names pass IsSafeEntryName before they are joined or opened;
 * JoinEntryPath then compares resolved paths, while the functions for names beneath a root work
 * through an open folder handle. A PendingFile goes from Create or CreateBeneath through its
 * writes to Commit, which renames it, and Discard clears away what is left. Only CreateBeneath
 * sets folder_, and that handle decides which calls Commit and Discard use.
 */
#include "data/qkarchivepath.h"

#include "base/qkfileops.h"
#include "base/qkpath.h"
#include "base/qkresult.h"

namespace qk {

// Checks each part between separators by itself: "a\..\b" and "a\. .\b" are refused, "a..b" and
// "a\.\b" pass. A colon is refused anywhere, which rules out drive letters and stream names.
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
      // An empty part, as in "a\\b" or after a final separator, is not refused.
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
  // Emptied at once, so that each failure from here on leaves an empty path.
  dest[0] = 0;
  if (!folder || !IsSafeEntryName(name)) return QK_E_BADFILENAME;
  const size_t nf = qkwcslen(folder);
  const size_t nn = qkwcslen(name);
  const bool slash = nf > 0 && (folder[nf - 1] == u'\\' || folder[nf - 1] == u'/');
  // "C:\out" and "a.txt" make 6 + 1 + 5 = 12 characters, so dest needs room for 13 with the final
  // zero.
  const size_t total = nf + (slash || nf == 0 ? 0 : 1) + nn;
  if (total + 1 > size_t(cchDest)) return QK_E_BADFILENAME;
  size_t k = 0;
  for (size_t i = 0; i < nf; ++i) dest[k++] = folder[i];
  if (!slash && nf) dest[k++] = u'\\';
  for (size_t i = 0; i < nn; ++i) dest[k++] = name[i];
  dest[k] = 0;
  // The joined path, resolved, must still lie below the resolved folder.
  WCHAR full[2 * MAX_PATH], base[2 * MAX_PATH];
  // An empty folder means the current one, against which the joined name resolves too.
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
  // The backslash at the end of base matters: without it "C:\outside\x" would pass as lying below
  // "C:\out".
  if (nj < nb || qkwcsncmp(full, base, nb) != 0) {
    dest[0] = 0;
    return QK_E_BADFILENAME;
  }
  return S_OK;
}

bool MakeFolder(LPCWSTR folder) {
  if (QkIsFolder(folder)) return true;
  WCHAR full[MAX_PATH];
  const DWORD n = GetFullPathNameW(folder, MAX_PATH, full, nullptr);
  return n && n < MAX_PATH && QkCreateDirectory(full);
}

namespace {

// The folder part of an entry name ("a\b\c.txt": "a\b") and its last name ("c.txt"); false
// when either does not fit.
bool SplitEntryName(LPCWSTR name, LPWSTR folder, LPWSTR last) {
  const size_t n = qkwcslen(name);
  // The index after the last separator. For "a\b\c.txt" it is 4, so folder takes 3 characters and
  // last starts at "c"; without a separator it is 0 and folder is empty.
  size_t cut = n;
  while (cut > 0 && name[cut - 1] != u'\\' && name[cut - 1] != u'/') --cut;
  if (cut >= MAX_PATH || n - cut >= MAX_PATH) return false;
  for (size_t i = 0; i + 1 < cut; ++i) folder[i] = name[i];
  folder[cut ? cut - 1 : 0] = 0;
  for (size_t i = cut; i <= n; ++i) last[i - cut] = name[i];
  return true;
}

// Must be called right after the failed call, before anything else can change the last error.
HRESULT BeneathError(HRESULT otherwise) {
  const DWORD e = GetLastError();
  return e == ERROR_CANT_RESOLVE_FILENAME || e == ERROR_INVALID_NAME ? QK_E_BADFILENAME : otherwise;
}

}  // namespace

HRESULT MakeFolderBeneath(LPCWSTR root, LPCWSTR name) {
  if (!IsSafeEntryName(name)) return QK_E_BADFILENAME;
  HANDLE h = QkPlat_OpenFolderBeneath(root, name, TRUE);
  if (h == INVALID_HANDLE_VALUE) return BeneathError(E_FAIL);
  CloseHandle(h);
  return S_OK;
}

// An unsafe name, a missing folder and a missing file all give the same invalid value.
DWORD AttributesBeneath(LPCWSTR root, LPCWSTR name) {
  WCHAR folder[MAX_PATH], last[MAX_PATH];
  if (!IsSafeEntryName(name) || !SplitEntryName(name, folder, last) || !last[0]) return INVALID_FILE_ATTRIBUTES;
  HANDLE h = QkPlat_OpenFolderBeneath(root, folder, FALSE);
  if (h == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  const DWORD a = QkPlat_GetFileAttributesIn(h, last);
  CloseHandle(h);
  return a;
}

HRESULT PendingFile::Create(LPCWSTR destination, HRESULT folderError, HRESULT createError) {
  Discard();
  WCHAR folder[2 * MAX_PATH];
  QkGetPathNameFromFilePath(destination, folder, 2 * MAX_PATH);
  if (folder[0] && !MakeFolder(folder)) return folderError;
  // This call already creates the file, so temp_ stays set when the open below fails and Discard
  // can delete it. Being in the destination's folder lets Commit rename it.
  if (!GetTempFileNameW(folder, u"qkz", 0, temp_)) {
    temp_[0] = 0;
    return createError;
  }
  file_ = CreateFileW(temp_, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file_ == INVALID_HANDLE_VALUE ? createError : S_OK;
}

HRESULT PendingFile::CreateBeneath(LPCWSTR root, LPCWSTR name, HRESULT folderError, HRESULT createError) {
  Discard();
  WCHAR folder[MAX_PATH];
  if (!IsSafeEntryName(name) || !SplitEntryName(name, folder, name_) || !name_[0]) return QK_E_BADFILENAME;
  // The handle stays open until Discard, so creating, renaming and deleting all happen in this one
  // folder without looking up its path again.
  folder_ = QkPlat_OpenFolderBeneath(root, folder, TRUE);
  if (folder_ == INVALID_HANDLE_VALUE) return BeneathError(folderError);
  // A fresh name beside the destination: "~qkz" and eight hexadecimal digits.
  static DWORD counter = 0;
  DWORD seed = GetCurrentProcessId() * 2654435761u ^ GetTickCount() ^ DWORD(reinterpret_cast<UINT_PTR>(this));
  for (int attempt = 0; attempt < 64; ++attempt) {
    // The multiplier is odd, so different counter values give different names for the same seed.
    const DWORD n = seed + __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED) * 2246822519u;
    static const char kHex[] = "0123456789ABCDEF";
    const char16_t prefix[] = u"~qkz";
    int k = 0;
    for (char16_t c : prefix)
      if (c) temp_[k++] = c;
    for (int i = 7; i >= 0; --i) temp_[k++] = WCHAR(kHex[(n >> (4 * i)) & 15]);
    // This loop also copies the literal's final zero, which ends temp_; the prefix loop skips its
    // own. For n = 0x1A2B the name is "~qkz00001A2B.tmp".
    for (char16_t c : u".tmp") temp_[k++] = c;
    file_ = QkPlat_CreateFileIn(folder_, temp_, GENERIC_WRITE, 0, FILE_ATTRIBUTE_NORMAL);
    if (file_ != INVALID_HANDLE_VALUE) return S_OK;
    // Only a name already taken is worth another try.
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  temp_[0] = 0;
  return createError;
}

bool PendingFile::Write(const void* data, DWORD count) {
  DWORD written = 0;
  return count == 0 || (WriteFile(file_, data, count, &written, nullptr) && written == count);
}

// Needs the open handle, so it has to come before Commit.
bool PendingFile::SetAttributes(DWORD attributes) { return QkPlat_SetFileAttributesByHandle(file_, attributes); }

HRESULT PendingFile::Commit(const FILETIME* time, LPCWSTR destination, HRESULT moveError) {
  if (time) SetFileTime(file_, time, time, time);
  // The file was opened without sharing, so it must be closed before it can be moved.
  const bool closed = CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  if (!closed) return QK_E_FILEWRITE;
  if (folder_ != INVALID_HANDLE_VALUE) {
    // A read-only file at the destination is replaced only when replaceReadOnly_ is set. On
    // failure temp_ stays set for Discard.
    const DWORD existing = QkPlat_GetFileAttributesIn(folder_, name_);
    const bool readOnly = existing != INVALID_FILE_ATTRIBUTES && !(existing & FILE_ATTRIBUTE_DIRECTORY) &&
                          (existing & FILE_ATTRIBUTE_READONLY);
    if ((readOnly && !replaceReadOnly_) || !QkPlat_MoveFileIn(folder_, temp_, name_, MOVEFILE_REPLACE_EXISTING))
      return moveError;
  } else if (!MoveFileExW(temp_, destination, MOVEFILE_REPLACE_EXISTING)) {
    return moveError;
  }
  // The temporary name is gone after the move, so Discard must not delete by it.
  temp_[0] = 0;
  return S_OK;
}

// The file is closed before it is deleted, and folder_ only afterwards because the deletion needs
// it. Both create methods begin here, so replaceReadOnly_ has to be set after them.
void PendingFile::Discard() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  if (temp_[0]) {
    if (folder_ != INVALID_HANDLE_VALUE)
      QkPlat_DeleteFileIn(folder_, temp_);
    else
      DeleteFileW(temp_);
  }
  temp_[0] = 0;
  if (folder_ != INVALID_HANDLE_VALUE) CloseHandle(folder_);
  folder_ = INVALID_HANDLE_VALUE;
  name_[0] = 0;
  replaceReadOnly_ = false;
}

}  // namespace qk

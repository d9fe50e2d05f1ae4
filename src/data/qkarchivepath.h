// Where an archive entry goes when it is extracted below a folder: the one check that keeps
// every extraction (ZIP and the library's own archives) inside its destination.
#pragma once
#include "base/qkapi.h"

namespace qk {
// True when the entry name, joined to any folder, stays below it: not empty, no root or drive
// ('\' or '/' first, or any ':'), and no part that walks up ("..", or dots and blanks alone).
bool IsSafeEntryName(LPCWSTR name);
// folder + '\' (when missing) + name into dest. QK_E_BADFILENAME for an unsafe name or a path
// that does not fit (the destination is then an empty text).
HRESULT JoinEntryPath(LPCWSTR folder, LPCWSTR name, LPWSTR dest, int cchDest);

// Makes the folder with its missing parents (a relative path or one from the current drive's root
// is made full first).
bool MakeFolder(LPCWSTR folder);

// A file written beside its destination and moved onto the destination's name only once it is
// complete, so that a failed extraction never leaves a partial file under that name (nor
// replaces what was there).
class PendingFile {
 public:
  PendingFile() { temp_[0] = 0; }
  ~PendingFile() { Discard(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the folder part of the destination when missing (failure: folderError) and the
  // temporary file (failure: createError).
  HRESULT Create(LPCWSTR destination, HRESULT folderError, HRESULT createError);
  bool Write(const void* data, DWORD count);
  // Sets the three times (when given), closes the file and moves it onto the destination.
  HRESULT Commit(const FILETIME* time, LPCWSTR destination, HRESULT moveError);
  // Closes and deletes the temporary file.
  void Discard();
  HANDLE handle() const { return file_; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  WCHAR temp_[MAX_PATH];
};
}  // namespace qk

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
// Makes the folder `name` (an entry name) below the root with its missing parents, never through
// a symbolic link below the root. S_OK; QK_E_BADFILENAME when the way leads through a link or a
// file; E_FAIL for other failures.
HRESULT MakeFolderBeneath(LPCWSTR root, LPCWSTR name);
// The attributes of what the entry name `name` below the root holds now, links not followed
// (FILE_ATTRIBUTE_REPARSE_POINT for a link); INVALID_FILE_ATTRIBUTES for nothing.
DWORD AttributesBeneath(LPCWSTR root, LPCWSTR name);

// A file written beside its destination and moved onto the destination's name only once it is
// complete, so that a failed extraction never leaves a partial file under that name (nor
// replaces what was there).
class PendingFile {
 public:
  PendingFile() { temp_[0] = name_[0] = 0; }
  ~PendingFile() { Discard(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the folder part of the destination when missing (failure: folderError) and the
  // temporary file (failure: createError).
  HRESULT Create(LPCWSTR destination, HRESULT folderError, HRESULT createError);
  // The same for the entry name `name` below the root: its folders are made and reached below the
  // root without following symbolic links (a link on the way: QK_E_BADFILENAME), and Commit puts
  // the file there, replacing a link of that name rather than writing through it.
  HRESULT CreateBeneath(LPCWSTR root, LPCWSTR name, HRESULT folderError, HRESULT createError);
  // After CreateBeneath: Commit may replace a read-only file (it fails on one otherwise).
  void AllowReplacingReadOnly() { replaceReadOnly_ = true; }
  bool Write(const void* data, DWORD count);
  // The attributes the file gets (read-only, hidden, system), set before it takes its name.
  bool SetAttributes(DWORD attributes);
  // Sets the three times (when given), closes the file and moves it onto the destination (the
  // destination is not used after CreateBeneath).
  HRESULT Commit(const FILETIME* time, LPCWSTR destination, HRESULT moveError);
  // Closes and deletes the temporary file.
  void Discard();
  HANDLE handle() const { return file_; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE folder_ = INVALID_HANDLE_VALUE;  // after CreateBeneath: the destination's folder
  bool replaceReadOnly_ = false;
  WCHAR temp_[MAX_PATH];  // the temporary file: its path, or its name in folder_
  WCHAR name_[MAX_PATH];  // after CreateBeneath: the destination's name in folder_
};
}  // namespace qk

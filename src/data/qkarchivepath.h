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
}  // namespace qk

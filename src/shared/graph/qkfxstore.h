// Helpers of the preset and package stores: registry texts, whole files read into memory streams,
// files written through a temporary file and a rename, and the file names that stored values may
// give.
#pragma once
#include <string>

#include "base/qkapi.h"

namespace qkfxstore {

// Reads a text value (REG_SZ or REG_EXPAND_SZ) of at most cch characters with its NUL. The type is
// given back in *type; the text is always terminated. ERROR_MORE_DATA for a longer value,
// ERROR_INVALID_DATA for a value of another type.
LSTATUS ReadText(HKEY key, LPCWSTR name, std::u16string* text, DWORD cch, DWORD* type);
// Writes a text value with its terminating NUL.
LSTATUS WriteText(HKEY key, LPCWSTR name, const std::u16string& text, DWORD type = REG_SZ);
LSTATUS WriteDword(HKEY key, LPCWSTR name, DWORD value);

// "{XXXXXXXX-XXXX-...}", upper case.
std::u16string GuidText(REFGUID id);
// The part after the last separator ('\\' or '/').
std::u16string FileNamePart(const std::u16string& path);
// The path up to its last separator (without it); empty when there is none.
std::u16string FolderPart(const std::u16string& path);
// A name that a stored value may give for a file inside one of our folders: not empty, none of
// the characters a file name refuses (separators, drive colons), not "." or "..".
bool IsBareFileName(const std::u16string& name);
// Case-insensitive comparison of two paths, '/' and '\\' taken as the same.
bool SamePath(const std::u16string& a, const std::u16string& b);
// Ends the text with one backslash.
void AddSlash(std::u16string* path);
// Makes the folder and its parents (a trailing backslash allowed); true when it exists after.
bool MakeFolder(const std::u16string& folder);

// A new memory stream (position 0).
HRESULT NewMemoryStream(IStream** stream);
// The bytes from the start of a memory stream made by NewMemoryStream up to its current position.
HRESULT StreamBytes(IStream* stream, std::string* bytes);
// Opens the file for reading without sharing and copies it whole into the stream (from the
// stream's position, which stays after the data). QK_E_FILEOPEN when it does not open,
// QK_E_FILEREAD when a read fails or comes short, E_OUTOFMEMORY for a file over maxBytes.
HRESULT ReadFileInto(const std::u16string& path, IStream* stream, ULONGLONG maxBytes);
// Replaces (or creates) the file with the bytes: they go to a temporary file beside it first,
// which then takes the file's name, so that a failure leaves the old file as it was.
// QK_E_FILECREATE when the temporary file cannot be made, QK_E_FILEWRITE when the write or the
// rename fails.
HRESULT WriteFileStaged(const std::u16string& path, const void* data, size_t size);

}  // namespace qkfxstore

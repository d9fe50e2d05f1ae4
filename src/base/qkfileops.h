// File-system queries and operations: existence and writability tests, executable images, disk
// space and its texts, DOS file dates, folders with their parents, byte-count texts, numbered new
// files, the preset and shared folders, deleting by pattern and whole trees, emptiness tests,
// moving a folder (within a volume by moving, across volumes by copying with progress), folder
// sizes and unique sub-folder names.
//
// Tree walks never descend through a symbolic link: a link inside a tree is deleted, moved or
// copied as a link, so an operation on the tree never reaches what lies outside it.
#pragma once
#include "base/qkapi.h"
#include "base/qkstream.h"

// Result codes of the file operations.
#define QK_E_DISKSPACE ((HRESULT)0x8004E002u)
#define QK_E_NEEDADMIN ((HRESULT)0x8004E142u)
#define QK_E_FILESINUSE ((HRESULT)0x8004E16Eu)
#define QK_E_DESTUNDERSOURCE ((HRESULT)0x8004E186u)

// Progress of a folder move: the caller's context, 0..100, the file just copied (null for the
// first call). A negative result cancels the move.
typedef HRESULT (*QkMoveFolderProgressFn)(void* context, double percent, LPCWSTR path);

QK_API BOOL QkDoesFileExist(LPCWSTR path, BOOL hiddenIsMissing);
QK_API BOOL QkIsFileWritable(LPCWSTR path);
QK_API BOOL QkIsFileExecutable(HANDLE file, WORD* machine, WORD* characteristics);
QK_API HRESULT QkGetFileExecutableInfo(LPCWSTR path, WORD* machine, WORD* characteristics);
QK_API DWORD QkGetDiskFreeSpace(LPCWSTR path, DWORD divisor);
QK_API DWORD QkGetDiskTotalSpace(LPCWSTR path, DWORD divisor);
QK_API void QkFormatDiskFreeSpace(LPCWSTR path, LPWSTR dest);
QK_API DWORD QkDosGetDateTime(LPCWSTR path);
QK_API DWORD QkDosGetDateTimeUTC(LPCWSTR path);
// words[0]: month << 24 | day << 16 | year; words[1]: hour << 24 | minute << 16 | second << 8 |
// hundredths.
QK_API void QkGetDateTime(DWORD words[2]);
QK_API BOOL QkCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES security = nullptr);
QK_API int QkGetByteSizeText(LONGLONG bytes, LPWSTR dest);
QK_API int QkGetByteSizeText2(LONGLONG bytes, LPWSTR dest);
QK_API int QkGetByteSizeTextWithSpace(LONGLONG bytes, LPWSTR dest);
QK_API int QkFormatFileSize(LONGLONG bytes, LPWSTR dest, int cchDest, BOOL longUnits);
QK_API HRESULT QkCreateTempFileAndNameEx(LPCWSTR folder, LPCWSTR prefix, LPCWSTR suffix, LPCWSTR numberFormat,
                                         LPWSTR dest, int cchDest);
QK_API HRESULT QkCreateTempFileAndName(LPCWSTR prefix, LPCWSTR suffix, LPWSTR dest, int cchDest);
QK_API HRESULT QkGetPresetFolder(LPWSTR dest, int cchDest, DWORD version, LPCWSTR application);
QK_API HRESULT QkSetPresetFolder(LPCWSTR path, DWORD version, LPCWSTR application);
QK_API BOOL QkDeleteFiles(LPCWSTR folder, LPCWSTR pattern, BOOL recurse);
QK_API BOOL QkDeleteDirectoryTree(LPCWSTR folder, BOOL removeFolder);
QK_API BOOL QkIsDirectoryWritable(LPCWSTR folder);
QK_API BOOL QkIsDirectoryEmpty(LPCWSTR folder);
QK_API BOOL QkIsDirectoryEmptyRecursive(LPCWSTR folder, BOOL ignoreThumbnailCache);
QK_API BOOL QkDirectoryUpOneLevel(LPWSTR path, int cchPath);
QK_API BOOL QkReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD bytesRead, LPOVERLAPPED overlapped);
QK_API HRESULT QkReadIStream(IStream* stream, void* buffer, ULONG bytes, ULONG* bytesRead);
QK_API HRESULT QkGetFileSizeByName(LPCWSTR path, ULONGLONG* size);
QK_API HRESULT QkGetSpecialFolderVer(LPWSTR dest, int cchDest, int csidl, LPCWSTR name, int major, int minor);
QK_API HRESULT QkGetSpecialFolderNoVer(LPWSTR dest, int cchDest, int csidl, LPCWSTR name);
QK_API BOOL QkIsHiddenFolderByDefault(int csidl);
QK_API HRESULT QkGetSharedComponentsFolder(LPWSTR dest, int cchDest);
QK_API HRESULT QkGetSpecialQuenloDefaultFolderName(LPWSTR dest, int cchDest, int kind);
QK_API HRESULT QkGetSpecialQuenloFolder(LPWSTR dest, int cchDest, int kind);
QK_API HRESULT QkSetSpecialQuenloFolder(LPCWSTR path, int kind);
QK_API HRESULT QkMoveFolder(LPCWSTR destination, LPCWSTR source, DWORD* movedFiles = nullptr,
                            QkMoveFolderProgressFn progress = nullptr, void* context = nullptr);
QK_API HRESULT QkCanMoveFolder(LPCWSTR folder);
QK_API HRESULT QkGetDirectorySize(LPCWSTR folder, ULONGLONG* size);
QK_API HRESULT QkGetUniqueSubFolder(LPCWSTR parent, LPCWSTR name, LPWSTR dest, int cchDest);
QK_API int QkFilenameLogicalCompare(LPCWSTR a, LPCWSTR b);
QK_API BOOL QkIsFolder(LPCWSTR path);
QK_API LPWSTR QkStrUpper(LPWSTR text);

namespace qkfileops {
// Reads a folder value of the shared-information key, with a final "\".
HRESULT ReadSharedInformationFolder(LPWSTR dest, int cchDest, LPCWSTR valueName);
// True when the path names a symbolic link (the link itself, not what it points to).
bool IsSymbolicLink(LPCWSTR path);
// True when the path, with its links followed, is a regular file that lies below the folder (whose
// links are followed too).
bool LeadsToFileInside(LPCWSTR path, LPCWSTR folder);
}  // namespace qkfileops

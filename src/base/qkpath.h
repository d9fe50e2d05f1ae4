// File-name and path utilities: name and extension of a path, validating and repairing names,
// trailing separators, extensions, joining, folder and root, wildcard matching, long, full,
// temporary and module paths, relative bases, and shortening texts and paths with "...".
//
// Paths use "\" or "/" as separators; the name part of a path follows its last separator or
// ":" (a drive letter). Buffer sizes count characters including the terminator.
#pragma once
#include "base/qkapi.h"

// The name part; the path itself when it has no separator.
QK_API LPWSTR QkGetFileNamePtrW(LPCWSTR path);
QK_API LPSTR QkGetFileNamePtrA(LPCSTR path);
// The "." that starts the extension (not followed by white space), else the terminator. Give
// these a name part: they search the whole text.
QK_API LPWSTR QkGetFileNameExtensionPtrW(LPCWSTR name);
QK_API LPSTR QkGetFileNameExtensionPtrA(LPCSTR name);

// 1 when the name holds none of the refused characters (line feed, carriage return, the double
// quote, * / : < > ? \ |) and does not end in a space or "."; with repair each refused
// character becomes "_" (the result is then 0 when anything was replaced).
QK_API BOOL QkValidateFileName(LPWSTR name, BOOL repair);

QK_API int QkAddSlashToPathName(LPWSTR path, int cchPath);
QK_API int QkRemoveSlashFromPathNameEnd(LPWSTR path, int cchPath);
QK_API int QkAddExtensionToPathName(LPWSTR path, int cchPath, LPCWSTR extension);
QK_API void QkReplaceExtensionOnPathName(LPWSTR path, int cchPath, LPCWSTR extension);
QK_API int QkAppendToPathName(LPWSTR path, int cchPath, LPCWSTR name, LPCWSTR extension = nullptr);
QK_API LPWSTR QkGetFileNameWithoutPathOrExtension(LPCWSTR path, LPWSTR dest, int cchDest);
QK_API int QkGetPathNameFromFilePath(LPCWSTR path, LPWSTR dest, int cchDest);
QK_API int QkGetRootPathFromFilePath(LPCWSTR path, LPWSTR dest, int cchDest);

// Name patterns: "?" is any one character, "*" skips up to the first "." or the pattern's next
// character; other characters match exactly (case counts).
QK_API BOOL QkIsMatchWildCard(LPCWSTR pattern, LPCWSTR name);

// Long, full, temporary and module paths; these pass on the system's result: 0 on failure, the
// size needed when the buffer is too small.
QK_API DWORD QkGetLongPathName(LPCWSTR path, LPWSTR dest, DWORD cchDest);
QK_API DWORD QkGetFullPathName(LPCWSTR path, DWORD cchDest, LPWSTR dest, LPWSTR* namePart);
QK_API DWORD QkGetTempPath(DWORD cchDest, LPWSTR dest);
QK_API DWORD QkGetModulePath(HMODULE module, LPWSTR dest, DWORD cchDest);
QK_API DWORD QkGetModuleFileName(HMODULE module, LPWSTR dest, DWORD cchDest);
// 1 when the full long path of the path fits the destination.
QK_API BOOL QkQualifyPath(LPCWSTR path, LPWSTR dest, DWORD cchDest);

// Relating a path to a moved base folder.
QK_API LPWSTR QkGetFileNamePtrRelative(LPCWSTR pathA, LPCWSTR pathB);
QK_API HRESULT QkGetBasePathRelative(LPCWSTR pathA, LPCWSTR pathB, LPWSTR dest, int cchDest);
QK_API HRESULT QkReplaceBasePathRelative(LPCWSTR path, LPCWSTR oldBase, LPCWSTR newBase, LPWSTR dest, int cchDest);

// Shortening with "..." to fit a width in pixels, measured in the device context.
QK_API BOOL QkCalcStringEllipsis(HDC dc, LPWSTR text, int cchText, int width);
QK_API BOOL QkCalcStringEllipsisFromEnd(HDC dc, LPWSTR text, int cchText, int width);
QK_API BOOL QkCalcPathEllipsis(HDC dc, LPWSTR path, int cchPath, int width);
QK_API int QkCalcPathEllipsisEx(HDC dc, LPCWSTR path, LPWSTR dest, int cchDest, int width);
QK_API HRESULT QkCalcPathEllipsisExCtl(HWND window, LPCWSTR path, LPWSTR dest, int cchDest, int margin);

// A path as text in one of five modes: 0 the name part, 1 the path shortened in the middle,
// 2 the name part and 4 the whole path shortened at the end (at most 255 characters each),
// 3 nothing.
QK_API HRESULT QkFilenameFormat(HDC dc, int width, LPCWSTR path, LPWSTR dest, int cchDest, int mode);
QK_API HRESULT QkFilenameFormatForCtl(HWND window, LPCWSTR path, LPWSTR dest, int cchDest, int mode);
QK_API HRESULT QkFilenameFormatForWidth(HFONT font, int width, LPCWSTR path, LPWSTR dest, int cchDest, int mode);

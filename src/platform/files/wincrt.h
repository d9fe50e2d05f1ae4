// C library calls under the system C library's names and rules: streams opened with UTF-16
// names, the system's modes and sharing, and text mode; removing and renaming files; splitting
// and joining paths.
//
// The streams are the host's FILE, so fread, fwrite, fseek, ftell, fflush and fclose work on
// them. Text mode (the default, or "t") writes every '\n' as "\r\n" and reads "\r\n" as '\n'
// with Ctrl-Z (0x1A) ending the data, as the system does; positions count the bytes in the
// file. Text streams are unbuffered, so that ftell is exact. Wide text is written with
// qkfwprintf and qkfputws (the host declares fwprintf and fputws for wchar_t): the system's
// printf rules, converted to the ANSI code page. Errors set errno as the system's C library
// does (ENOENT, EACCES for refused access and sharing, EEXIST, EINVAL, ERANGE ...).
#pragma once
#include <stdarg.h>
#include <stdio.h>

#include "platform/text/wintext.h"
#include "platform/core/wintypes.h"

#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40
#define _SH_SECURE 0x80

#define _MAX_PATH 260
#define _MAX_DRIVE 3
#define _MAX_DIR 256
#define _MAX_FNAME 256
#define _MAX_EXT 256

// Modes: "r", "w", "a", each with '+', and 'b' or 't'; "x" with 'w' creates only a new file;
// the flags 'c', 'n', 'N', 'S', 'R', 'T', 'D' are accepted and have no effect; ",ccs=" is not
// supported (EINVAL). _wfopen shares reading and writing (_SH_DENYNO).
QKPLAT_API FILE* _wfopen(LPCWSTR filename, LPCWSTR mode);
QKPLAT_API errno_t _wfopen_s(FILE** pFile, LPCWSTR filename, LPCWSTR mode);
QKPLAT_API FILE* _wfsopen(LPCWSTR filename, LPCWSTR mode, int shflag);
QKPLAT_API int _wremove(LPCWSTR path);
// Moves across folders and file systems; an existing new name is refused (EACCES).
QKPLAT_API int _wrename(LPCWSTR oldname, LPCWSTR newname);
// A component is written when its buffer is given (with its size; a null buffer needs a size
// of 0). A component too long for its buffer empties every buffer and gives ERANGE.
QKPLAT_API errno_t _wsplitpath_s(LPCWSTR path, LPWSTR drive, size_t driveNumberOfElements, LPWSTR dir,
                                 size_t dirNumberOfElements, LPWSTR fname, size_t nameNumberOfElements, LPWSTR ext,
                                 size_t extNumberOfElements);
QKPLAT_API errno_t _wmakepath_s(LPWSTR path, size_t sizeInWords, LPCWSTR drive, LPCWSTR dir, LPCWSTR fname,
                                LPCWSTR ext);

// Wide output to a stream: the number of characters written, or -1.
QKPLAT_API int qkvfwprintf(FILE* stream, LPCWSTR format, va_list args);

// The handler of calls of pure virtual functions: set, the previous one returned; null means the
// default (the process aborts). A module that wants its own pure-virtual calls to reach the
// handler routes them to _purecall.
typedef void (*_purecall_handler)(void);
QKPLAT_API _purecall_handler _set_purecall_handler(_purecall_handler function);
QKPLAT_API _purecall_handler _get_purecall_handler(void);
// Calls the handler; aborts when there is none or it returns.
QKPLAT_API void _purecall(void);
QKPLAT_API int qkfputws(LPCWSTR str, FILE* stream);
#ifdef __cplusplus
inline int qkfwprintf(FILE* stream, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  int n = qkvfwprintf(stream, format, args);
  va_end(args);
  return n;
}
#endif

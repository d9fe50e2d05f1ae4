// The layer's own names beyond the system's: what the kernel and plug-ins need that no documented
// system call gives (C names, exported like the system names). The kernel reaches them through
// platform/qkwin.h.
#pragma once
#include "platform/core/wintypes.h"

// ---- paths ---------------------------------------------------------------------------------------
// The host path (UTF-8) of a path in the system's syntax: separators become '/', a drive prefix
// becomes the folder configured for that drive. Copies it with its terminator into `buffer` when
// `size` holds it and returns its length; otherwise returns the size needed (terminator included).
// 0 with ERROR_INVALID_PARAMETER for a null path.
QKPLAT_API DWORD QkPlat_ToNativePath(LPCWSTR path, char* buffer, DWORD size);
// The reverse: a host path (UTF-8) in the system's syntax ("C:\..." for paths under the C: root,
// else the path with '\' separators), returned the same way.
QKPLAT_API DWORD QkPlat_FromNativePath(const char* native, LPWSTR buffer, DWORD size);
// Sets the host folder that a drive letter stands for (null or empty restores the default: C: is
// "/", any other drive "/mnt/<letter>", or the environment variable QK_DRIVE_<LETTER>).
QKPLAT_API void QkPlat_SetDriveRoot(WCHAR letter, LPCWSTR folder);

// ---- threads -------------------------------------------------------------------------------------
// Thread-exit hook of the layer: every registered callback runs on each thread that ends after
// having used the layer's thread, wait, storage or message functions (threads of CreateThread and
// foreign threads alike), before the thread's handle becomes signalled. A callback must not
// call QkPlat_RemoveThreadExitCallback. Remove waits for callbacks running on other threads.
QKPLAT_API BOOL QkPlat_AddThreadExitCallback(void (*callback)(void*), void* context);
QKPLAT_API BOOL QkPlat_RemoveThreadExitCallback(void (*callback)(void*), void* context);

// ---- menu and dialog templates -------------------------------------------------------------------
// LoadMenuW's reader of menu templates on bytes of a given size.
QKPLAT_API HMENU QkUi_LoadMenuTemplate(const void* bytes, DWORD size);

// A dialog template (DLGTEMPLATE or DLGTEMPLATEEX) read into one form. A name or an ordinal: the
// ordinal when isOrdinal, else the name ("" for none).
typedef struct QKDLGNAME {
  BOOL isOrdinal;
  WORD id;
  LPCWSTR name;
} QKDLGNAME;
typedef struct QKDLGITEM {
  DWORD helpId, exStyle, style;
  short x, y, cx, cy;
  DWORD id;
  LPCWSTR cls;  // class ordinals 0x80-0x85 become the names of the standard classes
  QKDLGNAME title;
  const BYTE* data;  // creation data, its leading size word included (null: none)
  DWORD dataSize;
} QKDLGITEM;
typedef struct QKDLGTEMPLATE {
  BOOL ex;
  DWORD helpId, exStyle, style;
  short x, y, cx, cy;
  QKDLGNAME menu, cls;
  LPCWSTR title;
  BOOL font;  // DS_SETFONT: the fields below are set
  WORD pointSize, weight;
  BYTE italic, charset;
  LPCWSTR face;
  DWORD itemCount;
  const QKDLGITEM* items;
} QKDLGTEMPLATE;
// Reads a template of `size` bytes (which need no alignment; nothing beyond data + size is read).
// Null with ERROR_INVALID_DATA for a truncated template, a count of items past its end, an unknown
// class ordinal or a bad version of the extended form. Freed with QkPlat_FreeDialogTemplate.
QKPLAT_API QKDLGTEMPLATE* QkPlat_ParseDialogTemplate(const void* data, SIZE_T size);
QKPLAT_API void QkPlat_FreeDialogTemplate(QKDLGTEMPLATE* parsed);

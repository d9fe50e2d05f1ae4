// The layer's own names beyond the system's: what the kernel and plug-ins need that no documented
// system call gives (C names, exported like the system names). The kernel reaches them through
// platform/qkwin.h.
#pragma once
#include "platform/core/qkext_core.h"
#include "platform/core/winrecords.h"
#include "platform/core/wintypes.h"

// ---- the process's allocator and formatting -------------------------------------------------------
// A block of the process's one operator new (array: operator new[]), so that a block made on one
// side of a module boundary may be freed on the other; null when the allocation fails.
// QkPlat_SharedFree ignores null and takes the form (array or not) that made the block.
QKPLAT_API void* QkPlat_SharedAlloc(SIZE_T size, BOOL array);
QKPLAT_API void QkPlat_SharedFree(void* block, BOOL array);
// The number of allocation calls the calling thread has made so far through the process's shared
// allocator (QkPlat_SharedAlloc, so every operator new of the kernel), the global and local heap,
// the private heaps and the task allocator, reallocations included; it wraps at 2^32. Tests take
// the difference around a code path that must not allocate.
QKPLAT_API DWORD QkPlat_GetThreadAllocCount(void);
// The layer's printf engine over an array of 64-bit argument slots (integers in the low bits,
// pointers whole, doubles by their bits; slots beyond count read as 0) into a caller's buffer: at
// most capacity characters, without a terminator, and no allocation for numbers and texts of the
// engine's own width. The length of the whole formatted text, or -1 for an invalid format.
QKPLAT_API int QkPlat_FormatWArray(LPWSTR buffer, size_t capacity, LPCWSTR format, const uint64_t* args,
                                   size_t count);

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

// ---- replacing an open file whole (C names, for the kernel) ------------------------------
// For writers that must never leave a file half-changed (killed or failing at any point, the
// file holds its old or its new content): Begin makes an empty temporary file beside the file
// behind `file` (a regular file open with write access; links resolved, permission bits copied),
// open for reading and writing, or INVALID_HANDLE_VALUE with the last error (also when the
// file's path no longer names it). Temporary files left by writers that no longer run are removed
// there first. Commit flushes the temporary file and renames it over the file in one step; `file`
// then refers to the new file (same access; the position is undefined) and `staged` is only to
// be closed. Abandon removes the temporary file and closes its handle.
QKPLAT_API HANDLE QkPlat_BeginFileReplacement(HANDLE file);
QKPLAT_API BOOL QkPlat_CommitFileReplacement(HANDLE file, HANDLE staged);
QKPLAT_API void QkPlat_AbandonFileReplacement(HANDLE staged);
// The same for a file made whole under a path (which need not exist yet): Begin makes the empty
// temporary file beside the path (links resolved; removing first those of writers that no longer
// run), or INVALID_HANDLE_VALUE with the last error; Commit flushes it and renames it to the path
// in one step, replacing a file there (`staged` is then only to be closed). Abandon as above.
QKPLAT_API HANDLE QkPlat_BeginFileCreation(LPCWSTR path);
QKPLAT_API BOOL QkPlat_CommitFileCreation(HANDLE staged, LPCWSTR path);

// ---- the desktop trash ---------------------------------------------------------------------
// Moves a file or a folder (a link itself, not what it points to) into the user's trash by the
// desktop's trash layout: a "<name>.trashinfo" record in the trash's info folder (its original
// path, percent-encoded, and the deletion time) is made first, then the item is renamed into the
// files folder under the same name (".2", ".3" ... appended while a name is taken). The trash is
// $XDG_DATA_HOME/Trash (default ~/.local/share/Trash) for items on its file system, else the
// ".Trash-<uid>" folder at the top of the item's file system. `entry` (may be null) receives
// the entry's name, at most `size` units with the terminator. FALSE with the last error when
// the item is missing or cannot be moved there; nothing is left behind then.
QKPLAT_API BOOL QkPlat_MoveToTrash(LPCWSTR path, LPWSTR entry, DWORD size);

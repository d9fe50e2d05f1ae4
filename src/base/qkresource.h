// Resources looked up through a language handle: the language module first (in the handle's
// language, when it is in use), the owner module second. Dialogs, dialog sizes, menus and their
// utilities, accelerators, images (always from the owner module) and raw resources.
#pragma once
#include "base/qkapi.h"
#include "base/qklang.h"

// ---- dialogs ----
QK_API HWND QkCreateDialogParam(HQKLANG hLang, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param);
// -1 when no dialog could be run.
QK_API INT_PTR QkDialogBoxParam(HQKLANG hLang, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param);
QK_API HWND QkCreateDialogIndirectParam(HQKLANG hLang, LPCDLGTEMPLATEW tmpl, HWND parent, DLGPROC proc, LPARAM param);
QK_API INT_PTR QkDialogBoxIndirectParam(HQKLANG hLang, LPCDLGTEMPLATEW tmpl, HWND parent, DLGPROC proc,
                                        LPARAM param);
// The average character width ((extent of the 52 letters + 26) / 52) and the height (tmHeight +
// tmExternalLeading) of a font on the screen; TRUE when the width is not zero.
QK_API BOOL QkGetDialogUnitsForFont(LPCWSTR face, UINT pointSize, UINT weight, BYTE charSet, BYTE italic,
                                    SIZE* units);
// The pixel size of a dialog from its template (its font's units, or the UI font's without one). 1.
QK_API BOOL QkGetDialogSizeIndirect(HQKLANG hLang, const void* tmpl, SIZE* size);
// The pixel size of a dialog resource; FALSE when neither the resource nor the window could be had.
QK_API BOOL QkGetDialogSize(HQKLANG hLang, WORD dialogId, DLGPROC proc, LPARAM param, SIZE* size);

// ---- menus ----
// The menu with the marker "^*" taken off the texts of the commands inside its submenus.
QK_API HMENU QkLoadMenu(HQKLANG hLang, LPCWSTR name);
QK_API HMENU QkLoadCulledMenu(HQKLANG hLang, LPCWSTR name, const UINT* ids, int count, BOOL clean);
// Deletes the listed commands (up to the first id 0 or count ids; a negative count: up to 10000)
// and, with clean, the separators left in excess.
QK_API void QkCullMenu(HMENU menu, const UINT* ids, int count, BOOL clean);
// Runs of separators become one and no menu starts or ends with one; a menu left empty is deleted
// from its parent at the position given (TRUE).
QK_API BOOL QkCleanMenu(HMENU menu, HMENU parent, UINT position);
QK_API void QkGrayMenu(HMENU menu, const UINT* ids, int count);
QK_API void QkGrayAllMenuItems(HMENU menu);
QK_API void QkEnableAllMenuItems(HMENU menu);
QK_API BOOL QkFindSubMenu(HMENU menu, UINT commandId, HMENU* found, UINT* position);
QK_API HMENU QkGetSubmenuByID(HMENU menuBar, UINT commandId, UINT* position);
// Formats every item text with the $-formatter (tokens and '$' conversions replaced).
QK_API void QkMenuReplaceTokens(HMENU menu);

// ---- accelerators ----
QK_API HACCEL QkLoadAccelerators(HQKLANG hLang, LPCWSTR name);

// ---- images: always the owner module; a null handle means the system's own images ----
QK_API HBITMAP QkLoadBitmap(HQKLANG hLang, LPCWSTR name);
QK_API HICON QkLoadIcon(HQKLANG hLang, LPCWSTR name);
QK_API HANDLE QkLoadImage(HQKLANG hLang, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
QK_API HIMAGELIST QkImageList_LoadImage(HQKLANG hLang, LPCWSTR name, int cx, int grow, COLORREF mask, UINT type,
                                        UINT flags);
QK_API HCURSOR QkLoadCursor(HQKLANG hLang, LPCWSTR name);

// ---- raw resources ----
QK_API HRSRC QkFindResource(HQKLANG hLang, LPCWSTR name, LPCWSTR type);
// Each type of the list in the language module (when in use), then each in the owner module; the
// index receives the list position of the type found.
QK_API HRSRC QkFindResourceMulti(HQKLANG hLang, LPCWSTR name, const LPCWSTR* types, int count, UINT* index);
QK_API HGLOBAL QkLoadResource(HQKLANG hLang, HRSRC res);
// Finds, loads and sizes a resource of any type. The size is written only when the resource was
// found. Null when no module holds it (or for a null handle).
QK_API HGLOBAL QkLoadResourceCustom(HQKLANG hLang, LPCWSTR name, LPCWSTR type, DWORD* size);
QK_API DWORD QkSizeofResource(HQKLANG hLang, HRSRC res);
// The module that would serve the resource: the language module when it is in use and holds it.
QK_API HMODULE QkFindResInstance(HQKLANG hLang, LPCWSTR name, LPCWSTR type);

namespace qk {
// The size of a dialog from a template of at most `size` bytes; false when the template's header
// does not fit.
bool DialogSizeFromTemplate(const void* tmpl, size_t size, SIZE* out);
// The menu in a menu template of `size` bytes; null when it is malformed.
HMENU MenuFromTemplate(const void* tmpl, DWORD size);
}  // namespace qk

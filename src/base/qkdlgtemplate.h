// Dialog templates built in memory from records whose texts are string-table ids, localized
// string entries or plain text, so that dialogs appear in the user's language without a dialog
// resource per language; templates read back into such records; templates in resource pools.
#pragma once
#include "base/qkapi.h"
#include "base/qklang.h"
#include "base/qkrespool.h"

// A text of the records: a value below 0x10000 is a string-table id, anything else a localized
// string entry or plain text; null is none.
struct _qkdlghdrcreate {
  DWORD style;
  DWORD exStyle;
  WORD count;  // at most 256 are used
  short x, y, cx, cy;
  WORD menu;         // 0: none
  WORD windowClass;  // 0: the default class
  const void* title;
  WORD pointSize;
  const void* face;  // none: the default font
};
static_assert(sizeof(_qkdlghdrcreate) == 48);

struct _qkdlgctrlcreate {
  const void* cls;  // a predefined class ordinal below 0x10000, or a class name
  const void* text;
  WORD id;
  short x, y, cx, cy;
  DWORD exStyle;
  DWORD style;
};
static_assert(sizeof(_qkdlgctrlcreate) == 40);

struct _qkdlghdrcreateex {
  DWORD helpId;
  DWORD style;
  DWORD exStyle;
  WORD count;  // at most 256 are used
  short x, y, cx, cy;
  const void* menu;         // an ordinal below 0x10000 (0: none) or a name
  const void* windowClass;  // an ordinal below 0x10000 (0: the default class) or a name
  const void* title;
  WORD pointSize;
  WORD weight;
  BYTE italic;
  BYTE charSet;
  const void* face;
};
static_assert(sizeof(_qkdlghdrcreateex) == 64);

struct _qkdlgctrlcreateex {
  DWORD helpId;
  DWORD exStyle;
  DWORD style;
  short x, y, cx, cy;
  DWORD id;
  const void* cls;
  const void* text;
  const void* data;  // creation data (the bytes after the size word)
  WORD dataSize;
};
static_assert(sizeof(_qkdlgctrlcreateex) == 56);

// A DLGTEMPLATE in a fixed, zero-filled global block (free it with GlobalFree); null when memory
// runs out.
QK_API DLGTEMPLATE* QkCreateDialogTemplate(HQKLANG hLang, const _qkdlghdrcreate* header,
                                           const _qkdlgctrlcreate* controls);
// A DLGTEMPLATEEX likewise; size (when given) receives its size in bytes.
QK_API void* QkCreateDialogTemplateEx(HQKLANG hLang, const _qkdlghdrcreateex* header,
                                      const _qkdlgctrlcreateex* controls, DWORD* size);
// The size in pixels of the dialog the header describes. 1.
QK_API BOOL QkGetDialogSize(HQKLANG hLang, const _qkdlghdrcreate* header, SIZE* size);
QK_API BOOL QkGetDialogSizeEx(HQKLANG hLang, const _qkdlghdrcreateex* header, SIZE* size);
// The size of a dialog resource found through the handle, with its template; 0 and null when it
// is missing.
QK_API DWORD QkDialogTemplateFromRCID(HQKLANG hLang, LPCWSTR name, const void** tmpl);
// Reads a DLGTEMPLATE or DLGTEMPLATEEX of `size` bytes into one moveable global block: an
// extended header record, its control records, then their texts. Non-zero on success; 0 for a
// missing argument, a malformed template or when memory runs out.
QK_API BOOL QkMapDialogTemplate(const void* tmpl, DWORD size, HGLOBAL* block);
QK_API const void* QkFindDialogTemplateInResPool(const _QKRESPOOL* pool, UINT* size, LPCWSTR name, DWORD language);
// Runs the pool's dialog modally; -1 when the template is missing or malformed.
QK_API INT_PTR QkResPoolDialogBox(const _QKRESPOOL* pool, HQKLANG hLang, LPCWSTR name, HWND owner, DLGPROC proc,
                                  LPARAM param);

namespace qk {
// Rewrites a pool's template in place: bitmap statics become the library's static control with
// the bitmap (from the pool) as creation data. The template's new size, or 0 when nothing changed
// or it did not fit the capacity.
DWORD MapResPoolDialogTemplate(const _QKRESPOOL* pool, void* buffer, DWORD size, DWORD capacity);
}  // namespace qk

// Ready-made views on the spreadsheet grid for plain data records described by tables of field
// descriptors: the field view (one record as a property list, as a grid window or in a small
// dialog), the list view (a list of records as a table) and the check list (one record as check
// boxes), with the two converters between a field and its text.
#pragma once
#include "base/qkapi.h"
#include "base/qklist.h"
#include "ui/editors/qkspreaddefs.h"

// Field types (the low byte of _qkviewfield::type).
#define QKVIEWFIELD_STRING 1  // wide-character array of size bytes
#define QKVIEWFIELD_INT 2     // signed, 1, 2 or 4 bytes
#define QKVIEWFIELD_UINT 3    // unsigned, 1, 2 or 4 bytes
#define QKVIEWFIELD_HEX 4     // unsigned, 1, 2 or 4 bytes, shown in upper-case hexadecimal
#define QKVIEWFIELD_BOOL 5    // 1, 2 or 4 bytes, non-zero true
#define QKVIEWFIELD_FLOAT 6   // 32-bit float
#define QKVIEWFIELD_DOUBLE 7  // 64-bit float
#define QKVIEWFIELD_BIT 8     // one bit: size holds the bit number from the offset
#define QKVIEWFIELD_INT64 9
#define QKVIEWFIELD_UINT64 10
#define QKVIEWFIELD_NOTBOOL 12  // as BOOL, zero true
#define QKVIEWFIELD_NOTBIT 13   // as BIT, clear true
#define QKVIEWFIELD_CUSTOM 255  // proc converts
#define QKVIEWFIELD_READONLY 0x8000u

// Operations of a custom field's procedure.
#define QKVIEWFIELD_GETTEXT 13  // text: the output buffer, length: its size in characters
#define QKVIEWFIELD_SETTEXT 12  // text: the new text, length: its length; the low 32 bits are the change result

// Called as (context, text, length, value inside the record, 0, operation).
typedef LRESULT (*QkViewFieldProc)(ULONG_PTR context, LPWSTR text, int length, void* value, ULONG_PTR reserved,
                                   UINT operation);

struct _qkviewfield {
  LPCWSTR name;
  DWORD offset;
  DWORD size;  // bytes; the bit number for the bit types
  WORD type;   // type code in the low byte, QKVIEWFIELD_READONLY
  QkViewFieldProc proc;
  ULONG_PTR context;
};
static_assert(sizeof(_qkviewfield) == 40);

// The field-view dialog's notify procedure: called for the grid's notifications with (the
// notification record, data record, field table, field count, context); a non-zero result is the
// dialog's answer and ends the default handling.
typedef LRESULT (*QkViewFieldNotifyProc)(_spreadnotify* notify, void* data, const _qkviewfield* fields, UINT count,
                                         ULONG_PTR context);

// One field of a record as text, cut to the buffer (size in characters); the length written.
QK_API int QkViewGetFieldText(LPWSTR buffer, int size, const void* data, const _qkviewfield* field);
// Parses the text into the field; non-zero when the stored value changed.
QK_API BOOL QkViewSetFieldText(void* data, const _qkviewfield* field, LPCWSTR text);

// The field view on an existing grid; 1.
QK_API BOOL QkViewField_SetupSpread(HWND grid, void* data, const void* defaults, const _qkviewfield* fields,
                                    UINT count);
// A field-view grid (class name or null for "QkKrn_Spread_Class") at the rectangle; null when it
// cannot be made.
QK_API HWND QkViewField_CreateSpread(HWND parent, const RECT* rect, UINT id, void* data, const void* defaults,
                                     const _qkviewfield* fields, UINT count, DWORD extraStyle, LPCWSTR className);
// The field view in a modal dialog: 1 "Apply", 2 "Cancel" (which puts back the values the
// record had when the dialog opened), -1 failure.
QK_API INT_PTR QkViewField_DialogBoxEx(HWND parent, LPCWSTR caption, void* data, const void* defaults,
                                       const _qkviewfield* fields, UINT count, QkViewFieldNotifyProc notify,
                                       ULONG_PTR context);
// The same dialog modeless; the dialog window or null.
QK_API HWND QkViewField_ShowDialog(HWND parent, LPCWSTR caption, void* data, const void* defaults,
                                   const _qkviewfield* fields, UINT count, QkViewFieldNotifyProc notify,
                                   ULONG_PTR context);

// The list view: one row per list item (pointers to records, null an empty row), one column per
// _spreadcol, whose id names the field it shows.
QK_API HWND QkListView_Create(HWND parent, const RECT* rect, UINT id, tQKLIST* list, const _qkviewfield* fields,
                              _spreadcol* columns, LPCWSTR titles, UINT count);
QK_API BOOL QkListView_SetupSpread(HWND grid, tQKLIST* list, const _qkviewfield* fields, _spreadcol* columns,
                                   LPCWSTR titles, unsigned int count);

// The check list: one check box per field, checked when the field's text begins with "T". Flag
// 0x80: the grid takes the UI colours.
QK_API HWND QkCheckList_Create(HWND parent, const RECT* rect, UINT id, void* data, const _qkviewfield* fields,
                               UINT count, LPCWSTR className, DWORD flags);
QK_API BOOL QkCheckList_SetupSpread(HWND grid, void* data, const _qkviewfield* fields, unsigned int count);

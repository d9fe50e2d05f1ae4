/*
 * Shows plain data records as editable grids, with a field table that gives each member's kind,
 * offset and size. QkViewGetFieldText and QkViewSetFieldText turn a member into text and back, and
 * the callbacks of the field view, list view and check list use them for cell values. The setup
 * functions put record, table and callbacks into one structure for the grid; it holds bare
 * pointers, so the objects must outlive the grid. The dialog wraps a field view, saves the fields
 * before the grid exists and restores them on Cancel, because edits go straight into the record.
 */
#include "ui/editors/qkviews.h"

#include <cstring>

#include "base/qkconvert.h"
#include "base/qkdlgtemplate.h"
#include "base/qkformat.h"
#include "base/qklocale.h"
#include "base/qktextutil.h"
#include "base/qkwndutil.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace qk::views {

// Upper limit of size in QkViewSetFieldText, bit numbers included. SavedSize gives 0 bytes to a
// plain field above it, which cannot have been edited.
constexpr DWORD kMaxFieldSize = 65536;
constexpr int kCellChars = 512;
constexpr UINT kGridId = 1001;
constexpr UINT kCaptionId = 1002;

int FieldType(const _qkviewfield* f) { return f->type & 0xFF; }
bool ReadOnly(const _qkviewfield* f) { return (f->type & QKVIEWFIELD_READONLY) != 0; }

// Copies the text into the buffer, cut to it; the length written.
int PutText(LPWSTR buffer, int size, LPCWSTR text) {
  // size must be at least 1, since the terminator is written even for null text. With size 4,
  // "TRUE" becomes "TRU" and 3 is returned.
  int n = 0;
  if (text)
    while (text[n] && n < size - 1) {
      buffer[n] = text[n];
      ++n;
    }
  buffer[n] = 0;
  return n;
}

// An integer of 1, 2 or 4 bytes widened to 64 bits; *ok false for any other size.
LONGLONG ReadSmall(const BYTE* value, DWORD size, bool isSigned, bool* ok) {
  *ok = true;
  // memcpy because a field can lie at an unaligned offset. The byte 0xFF reads as -1 when signed
  // and as 255 otherwise.
  switch (size) {
    case 1: return isSigned ? (LONGLONG)(int8_t)value[0] : (LONGLONG)value[0];
    case 2: {
      uint16_t v;
      std::memcpy(&v, value, 2);
      return isSigned ? (LONGLONG)(int16_t)v : (LONGLONG)v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, value, 4);
      return isSigned ? (LONGLONG)(int32_t)v : (LONGLONG)v;
    }
    default: *ok = false; return 0;
  }
}

// Stores the low bytes of v, so 300 in a one-byte field becomes 44. True means that the stored
// bytes changed; an unchanged value and an unsupported size both give false.
bool StoreSmall(BYTE* value, DWORD size, ULONGLONG v) {
  BYTE bytes[8];
  std::memcpy(bytes, &v, 8);
  if (size != 1 && size != 2 && size != 4 && size != 8) return false;
  const bool changed = std::memcmp(value, bytes, size) != 0;
  std::memcpy(value, bytes, size);
  return changed;
}

// Bits count upwards from the byte at offset: bit 10 is bit 2 of the byte at offset + 1.
bool TestBit(const BYTE* data, DWORD offset, DWORD bit) { return (data[offset + bit / 8] >> (bit % 8) & 1) != 0; }

// "T", "t", "Y", "y", "1" true; "F", "f", "N", "n", "0" false; -1 for anything else.
int ParseBool(LPCWSTR text) {
  // The first character after the blanks decides alone, so "10" is true and "none" is false.
  const WCHAR* p = QkSkipWhiteSpaceW(text ? text : u"");
  switch (p ? *p : 0) {
    case u'T':
    case u't':
    case u'Y':
    case u'y':
    case u'1': return 1;
    case u'F':
    case u'f':
    case u'N':
    case u'n':
    case u'0': return 0;
    default: return -1;
  }
}

// ---- the views' callbacks ----------------------------------------------------------------------------

LPWSTR CellBuffer(_spreadcallbacks* cb, int* capacity) {
  // Lends the callbacks' work buffer when the cell has no text buffer. Without either, the
  // capacity is 0 and the result null, which callers must test.
  _spreadcell& cell = cb->cell;
  if (!cell.text) {
    cell.text = cb->workBuffer;
    cell.capacity = kCellChars;
  }
  *capacity = cell.text ? (int)cell.capacity : 0;
  return cell.text;
}

_spreadcell* SetCell(_spreadcallbacks* cb, LPCWSTR text) {
  int capacity = 0;
  LPWSTR buffer = CellBuffer(cb, &capacity);
  if (!buffer || capacity < 1) {
    static WCHAR empty[1] = {0};
    cb->cell.text = empty;
    cb->cell.length = 0;
    return &cb->cell;
  }
  cb->cell.length = (DWORD)PutText(buffer, capacity, text);
  return &cb->cell;
}

_spreadcell* SetCellField(_spreadcallbacks* cb, const void* record, const _qkviewfield* field) {
  int capacity = 0;
  LPWSTR buffer = CellBuffer(cb, &capacity);
  if (!buffer || capacity < 1) return SetCell(cb, u"");
  cb->cell.length =
      record ? (DWORD)QkViewGetFieldText(buffer, capacity, record, field) : (DWORD)PutText(buffer, capacity, u"");
  return &cb->cell;
}

// The grey of read-only and default cells: the UI colour service's when the grid draws in the
// UI colours, else the system's.
void Grey(_spreadcallbacks* cb) {
  const bool ui = cb->grid && (SendMessageW(cb->grid, QKSPM_GETEXFLAGS, 0, 0) & QKSPX_UICOLORS);
  cb->cell.flags |= QKSPF_TEXTCOLOR;
  cb->cell.textColour = ui ? QkGetSysColor(COLOR_GRAYTEXT) : GetSysColor(COLOR_GRAYTEXT);
}

// The field view: owner0 the data record, owner1 the field table, owner3 the defaults record.
void* FvData(_spreadcallbacks* cb) { return cb->owner0; }
const _qkviewfield* FvFields(_spreadcallbacks* cb) { return static_cast<const _qkviewfield*>(cb->owner1); }
const void* FvDefaults(_spreadcallbacks* cb) { return cb->owner3; }

UINT FieldViewRowCount(_spreadcallbacks* cb) { return cb->rowCount; }

_spreadcell* FieldViewCellText(_spreadcallbacks* cb, UINT row, UINT column, UINT) {
  // The same cell record serves one cell after another, so the grey of an earlier cell has to be
  // cleared before this one is filled.
  cb->cell.flags &= (WORD)~QKSPF_TEXTCOLOR;
  if (row >= cb->rowCount || !FvFields(cb)) return SetCell(cb, u"");
  const _qkviewfield* f = &FvFields(cb)[row];
  switch (column) {
    case 0: return SetCell(cb, f->name);
    case 1:
      SetCellField(cb, FvData(cb), f);
      if (ReadOnly(f)) Grey(cb);
      return &cb->cell;
    case 2:
      SetCellField(cb, FvDefaults(cb), f);
      Grey(cb);
      return &cb->cell;
    default: return SetCell(cb, u"");
  }
}

UINT FieldViewEditMode(_spreadcallbacks* cb, UINT row, UINT column, UINT) {
  return column == 1 && row < cb->rowCount && FvFields(cb) && !ReadOnly(&FvFields(cb)[row]) ? 1 : 0;
}

// Nonzero reports a changed record; text that is refused or equals the stored value gives 0.
// Read-only fields are kept out by FieldViewEditMode, not here.
UINT FieldViewSetText(_spreadcallbacks* cb, UINT row, UINT column, UINT, LPCWSTR text) {
  if (column != 1 || row >= cb->rowCount || !FvFields(cb) || !FvData(cb)) return 0;
  return QkViewSetFieldText(FvData(cb), &FvFields(cb)[row], text) ? QKSPR_CELL : 0;
}

// The list view: owner0 the column array, owner1 the list, owner3 the field table, owner2 the
// column count.
_spreadcol* LvColumns(_spreadcallbacks* cb) { return static_cast<_spreadcol*>(cb->owner0); }
tQKLIST* LvList(_spreadcallbacks* cb) { return static_cast<tQKLIST*>(cb->owner1); }
const _qkviewfield* LvFields(_spreadcallbacks* cb) { return static_cast<const _qkviewfield*>(cb->owner3); }

void* LvItem(_spreadcallbacks* cb, UINT row) {
  tQKLIST* list = LvList(cb);
  // A negative count is tested before the cast, which would turn it into a huge unsigned limit.
  // items is read as an array of record pointers.
  if (!list || list->itemCount < 0 || row >= (UINT)list->itemCount) return nullptr;
  return reinterpret_cast<void**>(list->items)[row];
}

// The field a column shows, or null.
const _qkviewfield* LvField(_spreadcallbacks* cb, UINT column) {
  if (!LvColumns(cb) || !LvFields(cb) || column >= cb->owner2) return nullptr;
  // The column's id is the index into the field table, so columns can show fields in a different
  // order or leave some out. The table's length is not known here; each id must be valid.
  return &LvFields(cb)[LvColumns(cb)[column].id];
}

UINT ListViewRowCount(_spreadcallbacks* cb) {
  tQKLIST* list = LvList(cb);
  // Read anew from the list at each call, so records added or removed later are counted.
  cb->rowCount = list && list->itemCount > 0 ? (DWORD)list->itemCount : 0;
  return cb->rowCount;
}

_spreadcell* ListViewCellText(_spreadcallbacks* cb, UINT row, UINT column, UINT) {
  cb->cell.flags &= (WORD)~QKSPF_TEXTCOLOR;
  void* item = LvItem(cb, row);
  const _qkviewfield* f = LvField(cb, column);
  if (!item || !f) return SetCell(cb, u"");
  return SetCellField(cb, item, f);
}

UINT ListViewEditMode(_spreadcallbacks* cb, UINT row, UINT column, UINT) {
  const _qkviewfield* f = LvField(cb, column);
  return LvItem(cb, row) && f && !ReadOnly(f) ? 1 : 0;
}

UINT ListViewSetText(_spreadcallbacks* cb, UINT row, UINT column, UINT, LPCWSTR text) {
  void* item = LvItem(cb, row);
  const _qkviewfield* f = LvField(cb, column);
  if (!item || !f) return 0;
  return QkViewSetFieldText(item, f, text) ? QKSPR_ROW : 0;
}

// The check list: owner0 the data record, owner1 the field table.
_spreadcell* CheckListCellText(_spreadcallbacks* cb, UINT row, UINT column, UINT) {
  if (column != 0 || row >= cb->rowCount || !FvFields(cb)) {
    cb->cell.flags &= 0x00FF;
    cb->cell.flags &= (WORD)~QKSPF_CHECK;
    return SetCell(cb, u"");
  }
  const _qkviewfield* f = &FvFields(cb)[row];
  cb->cell.flags &= 0x00FF;
  cb->cell.flags |= QKSPF_CHECK;
  WCHAR text[kCellChars];
  // The boolean kinds give "TRUE" or "FALSE", so the first letter is enough. A custom field must
  // give text that begins with a capital T to appear checked.
  if (FvData(cb) && QkViewGetFieldText(text, kCellChars, FvData(cb), f) > 0 && text[0] == u'T')
    cb->cell.flags |= QKSPF_CHECKED;
  return SetCell(cb, f->name);
}

UINT CheckListEditMode(_spreadcallbacks* cb, UINT row, UINT column, UINT) {
  return column == 0 && row < cb->rowCount && FvFields(cb) && !ReadOnly(&FvFields(cb)[row]) ? 1 : 0;
}

UINT CheckListSetText(_spreadcallbacks* cb, UINT row, UINT column, UINT, LPCWSTR text) {
  if (column != 0 || row >= cb->rowCount || !FvFields(cb) || !FvData(cb)) return 0;
  return QkViewSetFieldText(FvData(cb), &FvFields(cb)[row], text) ? QKSPR_CELL : 0;
}

UINT CheckListFilterKey(_spreadcallbacks* cb, const _spreadrange* range, UINT msg, UINT key, LPARAM) {
  // A valid range of several rows in one column gives 0, everything else gives 1. For a single
  // cell, Enter or Space going down is also sent to the grid as a cell click.
  if (!range) return 1;
  if (range->row1 > QKSP_NOINDEX || range->col1 > QKSP_NOINDEX || range->row2 > QKSP_NOINDEX ||
      range->col2 > QKSP_NOINDEX || range->col1 != range->col2)
    return 1;
  if (range->row1 != range->row2) return 0;
  if (msg == WM_KEYDOWN && (key == VK_RETURN || key == VK_SPACE) && cb->grid)
    SendMessageW(cb->grid, QKSPM_NOTIFY, QKSPN_CELLCLICKED, 0);
  return 1;
}

// ---- column sets, options and creation ------------------------------------------------------------------

const WCHAR kTitles[] = u"Field Name\0Value\0Default";
// The grid writes its layout into these arrays.
_spreadcol g_fieldColumns[2] = {{240, 0, 0x0001, 0, 0, nullptr}, {96, 0, 0x4001, 11, 1, nullptr}};
_spreadcol g_fieldColumnsWithDefaults[3] = {
    {240, 0, 0x0001, 0, 0, nullptr}, {-500, 0, 0x4001, 11, 1, nullptr}, {-500, 0, 0x0001, 17, 2, nullptr}};
_spreadcol g_checkColumn[1] = {{240, 0, 0x5001, 0, 0, nullptr}};
const WCHAR kNoTitle[] = u"";

// The five values the views hand over fill the record's first five fields: flags, the row-number
// limit, the row-header width, the header height and the digits (0: no row headers).
_spreadoptions Options(DWORD flags) { return _spreadoptions{flags, 65280, 0xFFFFFFFFu, 0, 0, 0, 0}; }

HWND CreateGrid(HWND parent, const RECT* rect, UINT id, DWORD style, LPCWSTR className) {
  if (!rect) return nullptr;
  const tXPTHEME* theme = XPTheme_GetDefault();
  const DWORD exStyle = theme && theme->active ? 0x20004u : 0x204u;
  HINSTANCE inst = parent ? (HINSTANCE)GetWindowLongPtrW(parent, GWLP_HINSTANCE) : nullptr;
  return CreateWindowExW(exStyle, className ? className : QKSPREAD_CLASS, u"", style, rect->left, rect->top,
                         rect->right - rect->left, rect->bottom - rect->top, parent, (HMENU)(UINT_PTR)id, inst,
                         nullptr);
}

// ---- the field-view dialog ---------------------------------------------------------------------------------

struct DialogParams {
  // Also tells who owns this record: a modal dialog uses the one on the caller's stack, a modeless
  // one a heap copy that WM_DESTROY frees.
  DWORD modeless;
  const _qkviewfield* fields;
  UINT count;
  void* data;
  const void* defaults;
  LPCWSTR caption;
  QkViewFieldNotifyProc notify;
  ULONG_PTR context;
  BYTE* saved;  // the fields' values when the dialog opened (LocalAlloc), put back on Cancel
};

constexpr size_t kSavedText = 512;

// Bytes to keep for one field: text for a custom field, the one byte that holds the bit for the
// bit kinds, else its size. A size above the limit gives 0.
size_t SavedSize(const _qkviewfield& f) {
  switch (f.type & 0xFF) {
    case QKVIEWFIELD_CUSTOM: return kSavedText * sizeof(WCHAR);
    case QKVIEWFIELD_BIT:
    case QKVIEWFIELD_NOTBIT: return 1;
    default: return f.size <= kMaxFieldSize ? f.size : 0;
  }
}
// Each field's slot starts on an 8-byte boundary (a custom field's slot holds text).
size_t SlotSize(const _qkviewfield& f) { return (SavedSize(f) + 7) & ~size_t(7); }

// Adds up the slots first and then fills one zeroed block. A four-byte field, a bit and a custom
// field take 8, 8 and 1024 bytes. If the allocation fails, saved stays null and Cancel restores
// nothing.
void SaveFields(DialogParams* p) {
  if (!p->data || !p->fields) return;
  size_t total = 0;
  for (UINT i = 0; i < p->count; ++i) total += SlotSize(p->fields[i]);
  p->saved = static_cast<BYTE*>(LocalAlloc(LPTR, total ? total : 1));
  if (!p->saved) return;
  BYTE* out = p->saved;
  const BYTE* data = static_cast<const BYTE*>(p->data);
  for (UINT i = 0; i < p->count; ++i) {
    const _qkviewfield& f = p->fields[i];
    const size_t n = SavedSize(f);
    // A custom field's storage is known to its proc alone, so it is kept as text and goes back
    // through the setter. A bit is kept as its whole byte.
    if ((f.type & 0xFF) == QKVIEWFIELD_CUSTOM)
      QkViewGetFieldText(reinterpret_cast<LPWSTR>(out), (int)kSavedText, p->data, &f);
    else if (n == 1 && ((f.type & 0xFF) == QKVIEWFIELD_BIT || (f.type & 0xFF) == QKVIEWFIELD_NOTBIT))
      *out = data[f.offset + f.size / 8];
    else
      std::memcpy(out, data + f.offset, n);
    out += SlotSize(f);
  }
}

// Walks the table in the order and with the slot sizes of SaveFields; the two loops must stay in
// step, or values land in the wrong fields. Read-only fields are written back as well.
void RestoreFields(DialogParams* p) {
  if (!p->saved) return;
  const BYTE* in = p->saved;
  BYTE* data = static_cast<BYTE*>(p->data);
  for (UINT i = 0; i < p->count; ++i) {
    const _qkviewfield& f = p->fields[i];
    const size_t n = SavedSize(f);
    if ((f.type & 0xFF) == QKVIEWFIELD_CUSTOM)
      QkViewSetFieldText(p->data, &f, reinterpret_cast<LPCWSTR>(in));
    else if (n == 1 && ((f.type & 0xFF) == QKVIEWFIELD_BIT || (f.type & 0xFF) == QKVIEWFIELD_NOTBIT))
      data[f.offset + f.size / 8] = *in;
    else
      std::memcpy(data + f.offset, in, n);
    in += SlotSize(f);
  }
}

DialogParams* Params(HWND dlg) { return reinterpret_cast<DialogParams*>(GetWindowLongPtrW(dlg, DWLP_USER)); }

// EndDialog is for modal dialogs; a modeless one must be destroyed, and result is dropped. Its p
// is freed during that destruction, so a caller must not use it afterwards.
void CloseDialog(HWND dlg, DialogParams* p, INT_PTR result) {
  if (p && p->modeless)
    DestroyWindow(dlg);
  else
    EndDialog(dlg, result);
}

INT_PTR CALLBACK FieldDialogProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  // Null for messages that arrive before WM_INITDIALOG and after WM_DESTROY.
  DialogParams* p = Params(dlg);
  switch (msg) {
    case WM_INITDIALOG: {
      p = reinterpret_cast<DialogParams*>(lp);
      SetWindowLongPtrW(dlg, DWLP_USER, (LONG_PTR)p);
      QkWndCenter(dlg, nullptr, POINT{0, 0}, QKWC_PARENT | QKWC_UPPERTHIRD);
      if (p->caption) SetDlgItemTextW(dlg, kCaptionId, p->caption);
      if (p->modeless) {
        // The record passed in lives on the stack of RunFieldDialog, which returns while a
        // modeless window stays open, so the dialog needs its own copy. The caption has been shown
        // by now and its pointer is not kept.
        auto* copy = static_cast<DialogParams*>(LocalAlloc(LPTR, sizeof(DialogParams)));
        if (!copy) {
          DestroyWindow(dlg);
          return FALSE;
        }
        *copy = *p;
        copy->caption = nullptr;
        p = copy;
        SetWindowLongPtrW(dlg, DWLP_USER, (LONG_PTR)p);
      }
      SaveFields(p);
      RECT rc = {};
      // The template's placeholder supplies the rectangle, converted from screen to client
      // coordinates. It is destroyed before the grid is created with the same id, so GetDlgItem
      // finds the grid.
      if (HWND placeholder = GetDlgItem(dlg, kGridId)) {
        GetWindowRect(placeholder, &rc);
        MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&rc), 2);
        DestroyWindow(placeholder);
      }
      HWND grid = QkViewField_CreateSpread(dlg, &rc, kGridId, p->data, p->defaults, p->fields, p->count, 0, nullptr);
      if (grid) {
        SendMessageW(grid, QKSPM_SETCURCELL, 0, 1);
        SetFocus(grid);
      }
      // FALSE keeps the dialog manager from moving the focus set above.
      return FALSE;
    }
    case WM_NOTIFY: {
      if (!p || wp != kGridId) break;
      auto* note = reinterpret_cast<_spreadnotify*>(lp);
      // The caller's notify proc goes first. Its result reaches the grid through DWLP_MSGRESULT,
      // as a dialog procedure's own return value just says that the message was handled; a nonzero
      // one skips the double-click default.
      if (p->notify) {
        const LRESULT r = p->notify(note, p->data, p->fields, p->count, p->context);
        SetWindowLongPtrW(dlg, DWLP_MSGRESULT, r);
        if (r) return TRUE;
      }
      if (note->hdr.code == (UINT)QKSPN_DBLCLK) SendMessageW(GetDlgItem(dlg, kGridId), QKSPM_BEGINEDIT, 0, 0);
      return FALSE;
    }
    // The close box takes the Cancel path, so the fields are restored.
    case WM_CLOSE: SendMessageW(dlg, WM_COMMAND, IDCANCEL, 0); return TRUE;
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK) {
        // Ends a cell edit still in progress, so that its text can reach the record before the
        // window goes.
        SendMessageW(GetDlgItem(dlg, kGridId), QKSPM_ENDEDIT, 0, 0);
        CloseDialog(dlg, p, 1);
        return TRUE;
      }
      if (LOWORD(wp) == IDCANCEL) {
        // Cancel puts back what the record held when the dialog opened: edits are stored cell by
        // cell as they are committed.
        SendMessageW(GetDlgItem(dlg, kGridId), QKSPM_ENDEDIT, 0, 0);
        // After the end of the edit, not before: text committed later would overwrite the restored
        // record.
        if (p) RestoreFields(p);
        CloseDialog(dlg, p, 2);
        return TRUE;
      }
      return FALSE;
    // The saved block is freed for both kinds of dialog, the record just for a modeless one. The
    // cleared pointer keeps later messages off freed memory.
    case WM_DESTROY:
      if (p) {
        if (p->saved) LocalFree(p->saved);
        p->saved = nullptr;
        if (p->modeless) LocalFree(p);
        SetWindowLongPtrW(dlg, DWLP_USER, 0);
      }
      return FALSE;
    default: break;
  }
  return FALSE;
}

// Finds the module that contains this function from its own address. The reference count is left
// unchanged, so the handle needs no FreeLibrary.
HINSTANCE OwnModule() {
  HMODULE m = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OwnModule), &m);
  return m;
}

// The item with kGridId just reserves the rectangle that WM_INITDIALOG hands to the grid.
// RunFieldDialog frees the result with GlobalFree.
DLGTEMPLATE* FieldDialogTemplate() {
  const _qkdlghdrcreate header = {0x90C800C4u, 0, 4, 0, 0, 300, 180, 0, 0, u"Debug", 8, u"MS Sans Serif"};
  const _qkdlgctrlcreate items[] = {
      {(const void*)(UINT_PTR)0x80, u"&Apply", IDOK, 190, 160, 50, 14, 0x4, 0x50030001u},
      {(const void*)(UINT_PTR)0x80, u"&Cancel", IDCANCEL, 244, 160, 50, 14, 0x4, 0x50010000u},
      {(const void*)(UINT_PTR)0x82, u"", kCaptionId, 6, 6, 288, 8, 0x4, 0x50020000u},
      {(const void*)(UINT_PTR)0x80, u"", kGridId, 6, 15, 288, 140, 0x4, 0x50010007u},
  };
  return QkCreateDialogTemplate(nullptr, &header, items);
}

}  // namespace qk::views

using namespace qk::views;

// Returns the length of the text, which is terminated within size. An unsupported integer size
// reads as 0, so the field shows 0 and not an error.
QK_API int QkViewGetFieldText(LPWSTR buffer, int size, const void* data, const _qkviewfield* field) {
  if (!buffer || size < 1) return 0;
  buffer[0] = 0;
  if (!data || !field) return 0;
  const BYTE* value = static_cast<const BYTE*>(data) + field->offset;
  const int type = FieldType(field);
  bool ok = true;
  switch (type) {
    case QKVIEWFIELD_STRING: {
      // size is in bytes, so a 20-byte field holds 10 characters and at most 9 are shown. Text
      // that has no terminator in the field ends there too.
      const DWORD chars = field->size / 2 < (DWORD)size ? field->size / 2 : (DWORD)size;
      DWORD n = 0;
      for (; chars > 0 && n < chars - 1; ++n) {
        WCHAR c;
        std::memcpy(&c, value + 2 * n, 2);
        if (!c) break;
        buffer[n] = c;
      }
      buffer[n] = 0;
      buffer[size - 1] = 0;
      break;
    }
    case QKVIEWFIELD_INT: QkLongToTextN((LONG)ReadSmall(value, field->size, true, &ok), buffer, size, TRUE); break;
    case QKVIEWFIELD_UINT: QkDWordToTextN((DWORD)ReadSmall(value, field->size, false, &ok), buffer, size, TRUE); break;
    case QKVIEWFIELD_HEX:
      QkCchPrintF(buffer, (UINT)size, nullptr, u"%X", (DWORD)ReadSmall(value, field->size, false, &ok));
      break;
    case QKVIEWFIELD_BOOL:
    case QKVIEWFIELD_NOTBOOL: {
      // The NOT kind shows the opposite: a stored 0 makes set false, the kind comparison below is
      // false too, and so the text is "TRUE".
      const bool set = ReadSmall(value, field->size, false, &ok) != 0;
      PutText(buffer, size, set == (type == QKVIEWFIELD_BOOL) ? u"TRUE" : u"FALSE");
      break;
    }
    case QKVIEWFIELD_BIT:
    case QKVIEWFIELD_NOTBIT: {
      // For the bit kinds field->size is the number of the bit, counted from offset.
      const bool set = TestBit(static_cast<const BYTE*>(data), field->offset, field->size);
      PutText(buffer, size, set == (type == QKVIEWFIELD_BIT) ? u"TRUE" : u"FALSE");
      break;
    }
    case QKVIEWFIELD_FLOAT:
    case QKVIEWFIELD_DOUBLE: {
      double v = 0.0;
      if (field->size == 4) {
        float f;
        std::memcpy(&f, value, 4);
        v = f;
      } else if (field->size == 8) {
        std::memcpy(&v, value, 8);
      }
      QkDoubleToTextN(buffer, size, v, 8, TRUE);
      break;
    }
    case QKVIEWFIELD_INT64: {
      LONGLONG v;
      std::memcpy(&v, value, 8);
      QkLongLongToTextN(v, buffer, size, TRUE);
      break;
    }
    case QKVIEWFIELD_UINT64: {
      ULONGLONG v;
      std::memcpy(&v, value, 8);
      WCHAR text[64];
      QkDWordLongToText(v, text, TRUE);
      PutText(buffer, size, text);
      break;
    }
    case QKVIEWFIELD_CUSTOM:
      if (field->proc) field->proc(field->context, buffer, size, const_cast<BYTE*>(value), 0, QKVIEWFIELD_GETTEXT);
      break;
    default: break;
  }
  buffer[size - 1] = 0;
  int n = 0;
  while (n < size && buffer[n]) ++n;
  return n;
}

// TRUE means that the record changed; for a custom field its proc decides that. Refused text, a
// missing argument and a value equal to the stored one give FALSE, which the callbacks pass on as
// 0.
QK_API BOOL QkViewSetFieldText(void* data, const _qkviewfield* field, LPCWSTR text) {
  if (!data || !field || field->size > kMaxFieldSize) return FALSE;
  BYTE* value = static_cast<BYTE*>(data) + field->offset;
  const int type = FieldType(field);
  if (!text) text = u"";
  switch (type) {
    case QKVIEWFIELD_STRING: {
      if (field->size < 2) return FALSE;
      // One character is kept for the terminator: 20 bytes give room for 9, and longer text is
      // cut.
      const DWORD room = field->size / 2 - 1;
      DWORD n = 0;
      while (n < room && text[n]) ++n;
      // Compared as stored: the old text runs to its terminator, at most to the field's end.
      bool same = true;
      // i runs to n inclusive so that the terminator is compared too; "ab" over a stored "abc"
      // differs at i = 2.
      for (DWORD i = 0; i <= n && same; ++i) {
        WCHAR c;
        std::memcpy(&c, value + 2 * i, 2);
        same = c == (i < n ? text[i] : 0);
      }
      if (same) return FALSE;
      std::memcpy(value, text, (size_t)n * 2);
      std::memset(value + 2 * n, 0, 2);
      return TRUE;
    }
    // Parsed in 64 bits and cut to the field by StoreSmall; a number too large for the field is
    // not refused.
    case QKVIEWFIELD_INT:
    case QKVIEWFIELD_INT64: return StoreSmall(value, field->size, (ULONGLONG)QkTextToLongLongToken(text, nullptr));
    case QKVIEWFIELD_UINT:
    case QKVIEWFIELD_UINT64: return StoreSmall(value, field->size, QkTextToDWordLongToken(text, nullptr));
    case QKVIEWFIELD_HEX:
      if (field->size > 4) return FALSE;
      return StoreSmall(value, field->size, QkHexToDWordToken(text, nullptr));
    case QKVIEWFIELD_BOOL:
    case QKVIEWFIELD_NOTBOOL:
    case QKVIEWFIELD_BIT:
    case QKVIEWFIELD_NOTBIT: {
      int b = ParseBool(text);
      if (b < 0) return FALSE;
      if (type == QKVIEWFIELD_NOTBOOL || type == QKVIEWFIELD_NOTBIT) b = !b;
      if (type == QKVIEWFIELD_BOOL || type == QKVIEWFIELD_NOTBOOL) {
        if (field->size != 1 && field->size != 2 && field->size != 4) return FALSE;
        // Normalised to 1 or 0: a stored 5 overwritten with "TRUE" becomes 1 and counts as a
        // change.
        return StoreSmall(value, field->size, (ULONGLONG)b);
      }
      BYTE& byte = static_cast<BYTE*>(data)[field->offset + field->size / 8];
      // Bit number 10 picks the byte at offset + 1 and mask 0x04; the other seven bits keep their
      // values.
      const BYTE mask = (BYTE)(1u << (field->size % 8));
      const BYTE old = byte;
      byte = b ? (BYTE)(byte | mask) : (BYTE)(byte & ~mask);
      return byte != old;
    }
    case QKVIEWFIELD_FLOAT:
    case QKVIEWFIELD_DOUBLE: {
      const double v = QkTextToDoubleToken(text, nullptr, TRUE);
      // A float needs four bytes and a double eight: a smaller field is not written past its end.
      if (type == QKVIEWFIELD_FLOAT) {
        if (field->size < 4) return FALSE;
        const float f = (float)v;
        const bool changed = std::memcmp(value, &f, 4) != 0;
        std::memcpy(value, &f, 4);
        return changed;
      }
      if (field->size < 8) return FALSE;
      const bool changed = std::memcmp(value, &v, 8) != 0;
      std::memcpy(value, &v, 8);
      return changed;
    }
    case QKVIEWFIELD_CUSTOM: {
      if (!field->proc) return FALSE;
      const int length = lstrlenW(text);
      return (BOOL)(UINT)field->proc(field->context, const_cast<LPWSTR>(text), length, value, 0, QKVIEWFIELD_SETTEXT);
    }
    default: return FALSE;
  }
}

QK_API BOOL QkViewField_SetupSpread(HWND grid, void* data, const void* defaults, const _qkviewfield* fields,
                                    UINT count) {
  // The grid is suspended while columns, options and callbacks are replaced, and released at the
  // end; a return between the two calls would leave it suspended.
  SendMessageW(grid, QKSPM_SUSPEND, 1, 0);
  _spreadcolset set = {2, 2, 0, 0, g_fieldColumns, kTitles};
  if (defaults) set = _spreadcolset{3, 3, 0, 0, g_fieldColumnsWithDefaults, kTitles};
  SendMessageW(grid, QKSPM_SETCOLUMNS, 0, (LPARAM)&set);
  SendMessageW(grid, QKSPM_SETDLGCODE, 0, 0x10000004);
  _spreadoptions options = Options(QKSPO_APPENDROW);
  SendMessageW(grid, QKSPM_SETOPTIONS, 0, (LPARAM)&options);
  _spreadcallbacks cb = {};
  // The owner slots must match the Fv accessors. The table and the defaults lose const just to fit
  // the slots and are not written through them.
  cb.owner0 = data;
  cb.owner1 = const_cast<_qkviewfield*>(fields);
  cb.owner3 = const_cast<void*>(defaults);
  cb.rowCount = count;
  cb.GetRowCount = FieldViewRowCount;
  cb.GetCellText = FieldViewCellText;
  cb.GetCellEditMode = FieldViewEditMode;
  cb.SetCellText = FieldViewSetText;
  SendMessageW(grid, QKSPM_SETCALLBACKS, 0, (LPARAM)&cb);
  SendMessageW(grid, WM_SETFONT, (WPARAM)QkGetUIFont(100), FALSE);
  SendMessageW(grid, QKSPM_SUSPEND, 0, 0);
  return TRUE;
}

QK_API HWND QkViewField_CreateSpread(HWND parent, const RECT* rect, UINT id, void* data, const void* defaults,
                                     const _qkviewfield* fields, UINT count, DWORD extraStyle, LPCWSTR className) {
  HWND grid = CreateGrid(parent, rect, id, 0x5023F014u | extraStyle, className);
  if (grid) QkViewField_SetupSpread(grid, data, defaults, fields, count);
  return grid;
}

QK_API BOOL QkListView_SetupSpread(HWND grid, tQKLIST* list, const _qkviewfield* fields, _spreadcol* columns,
                                   LPCWSTR titles, unsigned int count) {
  SendMessageW(grid, QKSPM_SUSPEND, 1, 0);
  // columns belongs to the caller and must live as long as the grid, since LvField reads the ids
  // from it at each call.
  _spreadcolset set = {count, count, 0, 0, columns, titles};
  SendMessageW(grid, QKSPM_SETCOLUMNS, 0, (LPARAM)&set);
  SendMessageW(grid, WM_SETFONT, (WPARAM)QkGetUIFont(100), FALSE);
  SendMessageW(grid, QKSPM_SETDLGCODE, 0, 0x10000004);
  _spreadcallbacks cb = {};
  cb.owner0 = columns;
  cb.owner1 = list;
  cb.owner3 = const_cast<_qkviewfield*>(fields);
  cb.owner2 = count;
  cb.rowCount = list && list->itemCount > 0 ? (DWORD)list->itemCount : 0;
  cb.GetRowCount = ListViewRowCount;
  cb.GetCellText = ListViewCellText;
  cb.GetCellEditMode = ListViewEditMode;
  cb.SetCellText = ListViewSetText;
  SendMessageW(grid, QKSPM_SETCALLBACKS, 0, (LPARAM)&cb);
  _spreadoptions options = Options(QKSPO_NOAPPENDROW);
  SendMessageW(grid, QKSPM_FITHEIGHT, 0, (LPARAM)&options);
  SendMessageW(grid, QKSPM_SUSPEND, 0, 0);
  return TRUE;
}

QK_API HWND QkListView_Create(HWND parent, const RECT* rect, UINT id, tQKLIST* list, const _qkviewfield* fields,
                              _spreadcol* columns, LPCWSTR titles, UINT count) {
  HWND grid = CreateGrid(parent, rect, id, 0x502381A1u, nullptr);
  if (grid) QkListView_SetupSpread(grid, list, fields, columns, titles, count);
  return grid;
}

QK_API BOOL QkCheckList_SetupSpread(HWND grid, void* data, const _qkviewfield* fields, unsigned int count) {
  SendMessageW(grid, QKSPM_SUSPEND, 1, 0);
  _spreadcolset set = {1, 1, 0, 0, g_checkColumn, kNoTitle};
  SendMessageW(grid, QKSPM_SETCOLUMNS, 0, (LPARAM)&set);
  SendMessageW(grid, WM_SETFONT, (WPARAM)QkGetUIFont(100), FALSE);
  SendMessageW(grid, QKSPM_SETDLGCODE, 0, 0x10000001);
  _spreadcallbacks cb = {};
  cb.owner0 = data;
  cb.owner1 = const_cast<_qkviewfield*>(fields);
  cb.rowCount = count;
  cb.GetRowCount = FieldViewRowCount;
  cb.GetCellText = CheckListCellText;
  cb.GetCellEditMode = CheckListEditMode;
  cb.SetCellText = CheckListSetText;
  cb.FilterKey = CheckListFilterKey;
  SendMessageW(grid, QKSPM_SETCALLBACKS, 0, (LPARAM)&cb);
  _spreadoptions options = Options(QKSPO_NOAPPENDROW | QKSPO_NOHEADER);
  SendMessageW(grid, QKSPM_FITHEIGHT, 0, (LPARAM)&options);
  SendMessageW(grid, QKSPM_SUSPEND, 0, 0);
  return TRUE;
}

QK_API HWND QkCheckList_Create(HWND parent, const RECT* rect, UINT id, void* data, const _qkviewfield* fields,
                               UINT count, LPCWSTR className, DWORD flags) {
  HWND grid = CreateGrid(parent, rect, id, 0x502380A1u, className);
  if (!grid) return nullptr;
  QkCheckList_SetupSpread(grid, data, fields, count);
  // Set after the setup, and just by this function: QkCheckList_SetupSpread alone does not touch
  // these flags.
  if (flags & 0x80) SendMessageW(grid, QKSPM_SETEXFLAGS, QKSPX_UICOLORS, 0);
  return grid;
}

namespace {
// Modal: the dialog's result, 1 for Apply and 2 for Cancel. Modeless: 1 or 0 for whether the
// window was created; it is stored in *window, so window must not be null. -1 also stands for a
// template that could not be built.
INT_PTR RunFieldDialog(bool modeless, HWND parent, LPCWSTR caption, void* data, const void* defaults,
                       const _qkviewfield* fields, UINT count, QkViewFieldNotifyProc notify, ULONG_PTR context,
                       HWND* window) {
  DLGTEMPLATE* tmpl = FieldDialogTemplate();
  if (!tmpl) return -1;
  DialogParams params = {modeless ? 1u : 0u, fields, count, data, defaults, caption, notify, context, nullptr};
  HINSTANCE inst = parent ? (HINSTANCE)GetWindowLongPtrW(parent, GWLP_HINSTANCE) : OwnModule();
  INT_PTR result;
  if (modeless) {
    *window = CreateDialogIndirectParamW(inst, tmpl, parent, FieldDialogProc, (LPARAM)&params);
    result = *window ? 1 : 0;
  } else {
    result = DialogBoxIndirectParamW(inst, tmpl, parent, FieldDialogProc, (LPARAM)&params);
  }
  GlobalFree(tmpl);
  return result;
}
}  // namespace

QK_API INT_PTR QkViewField_DialogBoxEx(HWND parent, LPCWSTR caption, void* data, const void* defaults,
                                       const _qkviewfield* fields, UINT count, QkViewFieldNotifyProc notify,
                                       ULONG_PTR context) {
  return RunFieldDialog(false, parent, caption, data, defaults, fields, count, notify, context, nullptr);
}

// Returns while the window is still open, and edits keep arriving in data, so data, fields and
// defaults must outlive it. Null when the window could not be created.
QK_API HWND QkViewField_ShowDialog(HWND parent, LPCWSTR caption, void* data, const void* defaults,
                                   const _qkviewfield* fields, UINT count, QkViewFieldNotifyProc notify,
                                   ULONG_PTR context) {
  HWND window = nullptr;
  RunFieldDialog(true, parent, caption, data, defaults, fields, count, notify, context, &window);
  return window;
}

/*
 * Finds and loads resources through a language handle: its language module gets the first chance,
 * its owner module the second. InLanguageModule and InOwnerModule carry out these steps and return
 * a Found, which keeps an entry together with its module so that data and size are read from the
 * same place. Dialogs run through DialogByRule, while menus and accelerators are built from the
 * language module's raw data and fall back to the owner when that fails. Images come from the
 * owner, or from the system for a null handle. The functions that cull, clean, gray, search or
 * format menus work on plain menu handles.
 */
#include "base/qkresource.h"

#include <cstring>
#include <vector>

#include "base/qkformat.h"
#include "base/qklang_internal.h"
#include "base/qkuiservices.h"

namespace {

bool LangInUse(HQKLANG h) { return h && h->langModule && h->useLangModule; }
// A handle without a locale counts as US English (1033), so the lookup is still made with a
// definite language.
WORD HandleLanguage(HQKLANG h) { return LANGIDFROMLCID(h->lcid ? h->lcid : 1033); }

// A resource found by the lookup rule: the module and its entry.
struct Found {
  HMODULE module = nullptr;
  HRSRC res = nullptr;
  // Null when nothing was found or the load failed, so callers test the pointer and need not look
  // at res first.
  const void* Data() const {
    HGLOBAL mem = res ? LoadResource(module, res) : nullptr;
    return mem ? LockResource(mem) : nullptr;
  }
  DWORD Size() const { return res ? SizeofResource(module, res) : 0; }
};

Found InLanguageModule(HQKLANG h, LPCWSTR name, LPCWSTR type) {
  Found f;
  if (LangInUse(h)) {
    f.module = h->langModule;
    // FindResourceExW takes the type before the name, while FindResourceW takes the name first.
    // Both are used in this code, and swapped arguments still compile because the two have the
    // same type.
    f.res = FindResourceExW(f.module, type, name, HandleLanguage(h));
  }
  return f;
}

// The owner's step of the lookup: in English through the language-specific function when the
// owner is itself the language module, else (plain = true) the caller's plain function chooses.
Found InOwnerModule(HQKLANG h, LPCWSTR name, LPCWSTR type, bool* plain) {
  // With plain = true the result holds the owner module but no entry; the caller must still do its
  // own search there. The choice compares only the two modules, so useLangModule plays no part in
  // it.
  Found f;
  f.module = h->owner;
  *plain = h->owner != h->langModule;
  if (!*plain) f.res = FindResourceExW(h->owner, type, name, 1033);
  return f;
}

// A dialog template that the dialog manager may read: its whole form lies within its resource.
bool TemplateIsWhole(const Found& f) {
  const void* data = f.Data();
  // The parsed form serves only as a yes or no and is freed at once; the dialog itself is created
  // from the raw resource data.
  QKDLGTEMPLATE* parsed = data ? QkPlat_ParseDialogTemplate(data, f.Size()) : nullptr;
  const bool whole = parsed != nullptr;
  QkPlat_FreeDialogTemplate(parsed);
  return whole;
}

// Runs the lookup rule for a dialog: create(module, template) for a found template, or
// plainCreate(owner) for the plain step. `failed` tells a failed result.
template <typename R, typename Create, typename Plain>
R DialogByRule(HQKLANG h, LPCWSTR name, R failed, Create create, Plain plainCreate) {
  if (!h) return failed;
  Found f = InLanguageModule(h, name, RT_DIALOG);
  if (f.res && TemplateIsWhole(f)) {
    R r = create(f.module, static_cast<LPCDLGTEMPLATEW>(f.Data()));
    // A language module template that is damaged, or from which no dialog could be made, does not
    // end the lookup: the owner step below still runs.
    if (r != failed) return r;
  }
  bool plain = false;
  f = InOwnerModule(h, name, RT_DIALOG, &plain);
  // Here the system finds and reads the template itself, so TemplateIsWhole is not applied on this
  // path.
  if (plain) return plainCreate(h->owner);
  if (f.res && TemplateIsWhole(f)) return create(f.module, static_cast<LPCDLGTEMPLATEW>(f.Data()));
  return failed;
}

// The header fields of a dialog template that its size needs, read within `size` bytes.
struct TemplateHeader {
  DWORD style = 0;
  short cx = 0, cy = 0;
  bool font = false;
  // Weight, italic and charset keep these defaults for a plain DLGTEMPLATE, which stores only a
  // point size and a face name.
  WORD points = 0, weight = 400;
  BYTE italic = 0, charset = DEFAULT_CHARSET;
  WCHAR face[LF_FACESIZE] = {};
};

class Reader {
 public:
  Reader(const BYTE* p, size_t size) : p_(p), size_(size) {}
  bool Word(WORD* v) {
    // pos_ starts at 0 and moves only after a check against size_, so it never passes the end and
    // the unsigned subtraction does not wrap.
    if (size_ - pos_ < 2 || pos_ > size_) return false;
    std::memcpy(v, p_ + pos_, 2);
    pos_ += 2;
    return true;
  }
  bool Skip(size_t n) {
    if (size_ - pos_ < n || pos_ > size_) return false;
    pos_ += n;
    return true;
  }
  bool Seek(size_t at) {
    if (at > size_) return false;
    pos_ = at;
    return true;
  }
  // A menu, class or title field: 0x0000, 0xFFFF and an ordinal, or a string.
  bool SkipField() {
    WORD w;
    if (!Word(&w)) return false;
    // An ordinal takes two words, a missing field only the zero word already read, and a string
    // runs up to and including its zero.
    if (w == 0xFFFF) return Word(&w);
    while (w)
      if (!Word(&w)) return false;
    return true;
  }
  // Reads on to the terminating zero even when out is full, so a long text is cut to cch - 1
  // characters; it fails only when the data ends before the zero.
  bool String(WCHAR* out, int cch) {
    int n = 0;
    for (WORD w;;) {
      if (!Word(&w)) return false;
      if (!w) break;
      if (n < cch - 1) out[n++] = w;
    }
    out[n] = 0;
    return true;
  }

 private:
  const BYTE* p_;
  size_t size_;
  size_t pos_ = 0;
};

bool ReadHeader(const void* tmpl, size_t size, TemplateHeader* h) {
  if (!tmpl) return false;
  Reader r(static_cast<const BYTE*>(tmpl), size);
  WORD w0, w1;
  if (!r.Word(&w0) || !r.Word(&w1)) return false;
  // The words 1 and 0xFFFF open a DLGTEMPLATEEX. It has a longer start: its style lies at offset
  // 12 instead of 0, and cx and the menu field lie 8 bytes further on, at 22 and 26 instead of 14
  // and 18.
  const bool ex = w0 == 1 && w1 == 0xFFFF;
  const size_t shift = ex ? 8 : 0;
  WORD lo, hi;
  if (!r.Seek(ex ? 12 : 0) || !r.Word(&lo) || !r.Word(&hi)) return false;
  h->style = lo | (DWORD)hi << 16;
  WORD cx, cy;
  if (!r.Seek(14 + shift) || !r.Word(&cx) || !r.Word(&cy)) return false;
  h->cx = (short)cx;
  h->cy = (short)cy;
  h->font = (h->style & DS_SETFONT) != 0;
  // Without DS_SETFONT no font fields follow the title, so reading on would take item data for a
  // font.
  if (!h->font) return true;
  // The menu, class and title fields have variable lengths and must be passed one after the other
  // to reach the point size.
  if (!r.Seek(18 + shift) || !r.SkipField() || !r.SkipField() || !r.SkipField() || !r.Word(&h->points)) return false;
  if (ex) {
    // Italic and charset are two single bytes read as one little-endian word: the low byte is
    // italic, the high byte the charset.
    WORD italicCharset;
    if (!r.Word(&h->weight) || !r.Word(&italicCharset)) return false;
    h->italic = (BYTE)(italicCharset & 0xFF);
    h->charset = (BYTE)(italicCharset >> 8);
  }
  return r.String(h->face, LF_FACESIZE);
}

// Template sizes count quarters of the average character width and eighths of the character
// height, and MulDiv rounds to the nearest pixel. With units of 6 x 13, a 200 x 100 dialog becomes
// 300 x 163 (162.5 rounded up).
void ScaleByUnits(short cx, short cy, const SIZE& units, SIZE* out) {
  out->cx = MulDiv(cx, units.cx, 4);
  out->cy = MulDiv(cy, units.cy, 8);
}

void UiFontUnits(SIZE* units) {
  const tQKUIFONTSIZE* ui = qk::UiFontSize(100);
  units->cx = ui ? ui->cx : 0;
  units->cy = ui ? ui->cy : 0;
}

constexpr int kMenuText = 260;

// Rewrites an item's text by position, keeping its identifier, state and submenu.
void SetItemText(HMENU menu, int pos, LPCWSTR text) {
  MENUITEMINFOW mii = {};
  mii.cbSize = sizeof mii;
  mii.fMask = MIIM_STRING;
  mii.dwTypeData = const_cast<LPWSTR>(text);
  SetMenuItemInfoW(menu, (UINT)pos, TRUE, &mii);
}

// Takes "^*" off the commands of a submenu and of the submenus inside it, depth first.
void StripMarkers(HMENU menu) {
  const int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    if (HMENU sub = GetSubMenu(menu, i)) {
      StripMarkers(sub);
      continue;
    }
    WCHAR text[kMenuText + 1];
    const int len = GetMenuStringW(menu, (UINT)i, text, kMenuText, MF_BYPOSITION);
    // The length test comes first because text is not initialised and holds nothing usable for an
    // item without a string. "^*Copy" becomes "Copy".
    if (len >= 2 && text[0] == u'^' && text[1] == u'*') SetItemText(menu, i, text + 2);
  }
}

// A negative count means that the list ends with an id of 0; 10000 only bounds the walk, since the
// callers also stop at the first 0.
int ListLength(int count) { return count < 0 ? 10000 : count; }

// For an item with a submenu GetMenuState puts the number of its entries into bits 8 to 15. A
// submenu with 8 entries thus yields 0x800, the value of MF_SEPARATOR, and the popup tests keep it
// from being taken for a separator.
bool IsSeparator(HMENU menu, int pos) {
  const UINT state = GetMenuState(menu, (UINT)pos, MF_BYPOSITION);
  return state != (UINT)-1 && (state & MF_SEPARATOR) && !(state & MF_POPUP) && !GetSubMenu(menu, pos);
}

// Works by position on this one level and does not descend; an entry that opens a submenu is
// switched as a whole.
void SetAllItems(HMENU menu, UINT flag) {
  const int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) EnableMenuItem(menu, (UINT)i, MF_BYPOSITION | flag);
}

}  // namespace

namespace qk {

bool DialogSizeFromTemplate(const void* tmpl, size_t size, SIZE* out) {
  TemplateHeader h;
  if (!out || !ReadHeader(tmpl, size, &h)) return false;
  SIZE units = {};
  // The device context only tests whether the screen can be had and is released at once, because
  // QkGetDialogUnitsForFont gets its own.
  HDC screen = h.font ? GetDC(nullptr) : nullptr;
  if (screen) {
    ReleaseDC(nullptr, screen);
    QkGetDialogUnitsForFont(h.face, h.points, h.weight, h.charset, h.italic, &units);
  }
  // Reached with zero units when the template names no font or its font could not be measured. If
  // the UI font gives none either, the size becomes 0 x 0 and the result is still true.
  if (!units.cx || !units.cy) UiFontUnits(&units);
  ScaleByUnits(h.cx, h.cy, units, out);
  return true;
}

HMENU MenuFromTemplate(const void* tmpl, DWORD size) { return tmpl ? QkUi_LoadMenuTemplate(tmpl, size) : nullptr; }

}  // namespace qk

// ---- dialogs -------------------------------------------------------------------------------------

QK_API HWND QkCreateDialogParam(HQKLANG h, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  return DialogByRule<HWND>(
      h, name, nullptr,
      [&](HMODULE m, LPCDLGTEMPLATEW t) { return CreateDialogIndirectParamW(m, t, parent, proc, param); },
      [&](HMODULE owner) { return CreateDialogParamW(owner, name, parent, proc, param); });
}

QK_API INT_PTR QkDialogBoxParam(HQKLANG h, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  // Failure is -1 and not 0, so a dialog that ends with 0 counts as having run and is not shown a
  // second time from the owner.
  return DialogByRule<INT_PTR>(
      h, name, -1, [&](HMODULE m, LPCDLGTEMPLATEW t) { return DialogBoxIndirectParamW(m, t, parent, proc, param); },
      [&](HMODULE owner) { return DialogBoxParamW(owner, name, parent, proc, param); });
}

QK_API HWND QkCreateDialogIndirectParam(HQKLANG h, LPCDLGTEMPLATEW tmpl, HWND parent, DLGPROC proc, LPARAM param) {
  if (!h || !tmpl) return nullptr;
  if (LangInUse(h))
    if (HWND w = CreateDialogIndirectParamW(h->langModule, tmpl, parent, proc, param)) return w;
  // The template comes from the caller, so the module matters only as the instance handed to the
  // dialog; the owner serves when the language module is not in use or the creation failed.
  return CreateDialogIndirectParamW(h->owner, tmpl, parent, proc, param);
}

QK_API INT_PTR QkDialogBoxIndirectParam(HQKLANG h, LPCDLGTEMPLATEW tmpl, HWND parent, DLGPROC proc, LPARAM param) {
  if (!h || !tmpl) return -1;
  // Unlike the modeless variant, this one passes only the owner as the instance and makes no
  // second attempt.
  return DialogBoxIndirectParamW(h->owner, tmpl, parent, proc, param);
}

QK_API BOOL QkGetDialogUnitsForFont(LPCWSTR face, UINT pointSize, UINT weight, BYTE charSet, BYTE italic,
                                    SIZE* units) {
  if (!units) return FALSE;
  // Cleared before anything can fail, so a caller that ignores the result finds zero units and can
  // choose a substitute.
  units->cx = units->cy = 0;
  HDC screen = GetDC(nullptr);
  if (!screen) return FALSE;
  WCHAR faceName[LF_FACESIZE] = {};
  for (int i = 0; face && face[i] && i < LF_FACESIZE - 1; ++i) faceName[i] = face[i];
  // A negative height asks for the character height without internal leading: 9 points at 96 dpi
  // give -12. An empty face name leaves the choice to the system's font mapper.
  HFONT font = CreateFontW(-MulDiv((int)pointSize, GetDeviceCaps(screen, LOGPIXELSY), 72), 0, 0, 0, (int)weight,
                           italic, FALSE, FALSE, charSet, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                           DEFAULT_PITCH | FF_DONTCARE, faceName);
  if (font) {
    HGDIOBJ old = SelectObject(screen, font);
    static const WCHAR kLetters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE ext = {};
    TEXTMETRICW tm = {};
    if (GetTextExtentPoint32W(screen, kLetters, 52, &ext) && GetTextMetricsW(screen, &tm)) {
      // Adding 26, half of 52, rounds the average to the nearest pixel: an extent of 337 gives 6
      // and 338 gives 7.
      units->cx = (ext.cx + 26) / 52;
      units->cy = tm.tmHeight + tm.tmExternalLeading;
    }
    // The font must be out of the device context before DeleteObject, which cannot delete a
    // selected object.
    SelectObject(screen, old);
    DeleteObject(font);
  }
  ReleaseDC(nullptr, screen);
  return units->cx != 0;
}

// The result is 1 even when the header cannot be read; the caller recognises that by a size of 0 x
// 0. The limit of 1 MB is not the template's real length, so tmpl must point to a well-formed
// template with terminated strings.
QK_API BOOL QkGetDialogSizeIndirect(HQKLANG, const void* tmpl, SIZE* size) {
  // The template's own size is not known here: it is read as far as its header goes.
  if (!qk::DialogSizeFromTemplate(tmpl, (size_t)1 << 20, size) && size) size->cx = size->cy = 0;
  return 1;
}

QK_API BOOL QkGetDialogSize(HQKLANG h, WORD dialogId, DLGPROC proc, LPARAM param, SIZE* size) {
  if (!h || !size) return FALSE;
  HDC screen = GetDC(nullptr);
  const int dpiX = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  // Only for an English user interface at 96 dpi is the size computed from the template. In other
  // cases, also when no screen device context could be had (dpiX is 0), a real dialog is created
  // and measured.
  if (QkLang_IsLCIDEnglish(QkLang_GetUserUILanguage()) && dpiX == 96) {
    DWORD bytes = 0;
    HGLOBAL mem = QkLoadResourceCustom(h, MAKEINTRESOURCEW(dialogId), RT_DIALOG, &bytes);
    const void* tmpl = mem ? LockResource(mem) : nullptr;
    return tmpl && qk::DialogSizeFromTemplate(tmpl, bytes, size);
  }
  // The dialog procedure really runs here, WM_INITDIALOG with param included, so it must cope with
  // a window that is destroyed right after it was made.
  HWND dlg = QkCreateDialogParam(h, MAKEINTRESOURCEW(dialogId), GetDesktopWindow(), proc, param);
  if (!dlg) return FALSE;
  RECT rc;
  GetWindowRect(dlg, &rc);
  DestroyWindow(dlg);
  size->cx = rc.right - rc.left;
  size->cy = rc.bottom - rc.top;
  return TRUE;
}

// ---- menus ---------------------------------------------------------------------------------------

QK_API HMENU QkLoadMenu(HQKLANG h, LPCWSTR name) {
  if (!h) return nullptr;
  HMENU menu = nullptr;
  Found f = InLanguageModule(h, name, RT_MENU);
  // A malformed template gives null, which sends the lookup on to the owner just as a missing one
  // does.
  if (f.res) menu = qk::MenuFromTemplate(f.Data(), f.Size());
  if (!menu) {
    bool plain = false;
    f = InOwnerModule(h, name, RT_MENU, &plain);
    menu = plain ? LoadMenuW(h->owner, name) : (f.res ? qk::MenuFromTemplate(f.Data(), f.Size()) : nullptr);
  }
  if (menu) {
    const int n = GetMenuItemCount(menu);
    // Only submenus are passed to StripMarkers, so a "^*" on a top-level command stays in its
    // text.
    for (int i = 0; i < n; ++i)
      if (HMENU sub = GetSubMenu(menu, i)) StripMarkers(sub);
  }
  return menu;
}

QK_API HMENU QkLoadCulledMenu(HQKLANG h, LPCWSTR name, const UINT* ids, int count, BOOL clean) {
  HMENU menu = QkLoadMenu(h, name);
  // Here the list ids are deleted from the fresh menu only; the resource is not touched, and the
  // next load brings the commands back.
  if (menu) QkCullMenu(menu, ids, count, clean);
  return menu;
}

QK_API void QkCullMenu(HMENU menu, const UINT* ids, int count, BOOL clean) {
  if (!menu) return;
  const int n = ids ? ListLength(count) : 0;
  // By command, DeleteMenu also searches the submenus, so ids may name commands at any depth; an
  // id that is not in the menu changes nothing.
  for (int i = 0; i < n && ids[i]; ++i) DeleteMenu(menu, ids[i], MF_BYCOMMAND);
  if (clean) QkCleanMenu(menu, nullptr, 0);
}

// After each deletion i stays where it is, because the next item has moved into its place, and
// count is read again. From separator, A, separator, separator, B, separator the first one goes,
// then one of the middle pair, then the last, which leaves A, separator, B. TRUE means that
// nothing is left; with a parent given, the submenu has then been destroyed and its handle must
// not be used again.
QK_API BOOL QkCleanMenu(HMENU menu, HMENU parent, UINT position) {
  if (!menu) return FALSE;
  int count = GetMenuItemCount(menu);
  for (int i = 0; i < count;) {
    if (HMENU sub = GetSubMenu(menu, i)) {
      if (QkCleanMenu(sub, menu, (UINT)i)) {
        count = GetMenuItemCount(menu);
        // The item now before it may have become a separator that ends the menu.
        if (i > 0 && i == count && IsSeparator(menu, i - 1)) {
          // In A, separator, submenu the separator was kept because an item followed it. Once the
          // emptied submenu is gone the loop is over, so the separator must be removed here.
          DeleteMenu(menu, (UINT)(i - 1), MF_BYPOSITION);
          count = GetMenuItemCount(menu);
        }
        continue;
      }
      ++i;
      continue;
    }
    if (IsSeparator(menu, i) &&
        (i == 0 || i == count - 1 || IsSeparator(menu, i - 1) || IsSeparator(menu, i + 1))) {
      DeleteMenu(menu, (UINT)i, MF_BYPOSITION);
      count = GetMenuItemCount(menu);
      continue;
    }
    ++i;
  }
  if (GetMenuItemCount(menu) > 0) return FALSE;
  // The outermost call passes no parent: an emptied menu is only reported, and its handle stays
  // valid for its holder.
  if (parent) DeleteMenu(parent, position, MF_BYPOSITION);
  return TRUE;
}

QK_API void QkGrayMenu(HMENU menu, const UINT* ids, int count) {
  if (!menu || !ids) return;
  const int n = ListLength(count);
  for (int i = 0; i < n && ids[i]; ++i) EnableMenuItem(menu, ids[i], MF_BYCOMMAND | MF_GRAYED);
}

QK_API void QkGrayAllMenuItems(HMENU menu) { SetAllItems(menu, MF_GRAYED); }
QK_API void QkEnableAllMenuItems(HMENU menu) { SetAllItems(menu, MF_ENABLED); }

// Searches depth first. found receives the menu that directly holds the command, position the
// index on this level of the entry leading to it. If Edit is entry 1 and its submenu Find holds
// the command, the results are Find and 1. For a command on this level itself, or one not found,
// position is not written.
QK_API BOOL QkFindSubMenu(HMENU menu, UINT commandId, HMENU* found, UINT* position) {
  const int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    if (HMENU sub = GetSubMenu(menu, i)) {
      HMENU inner = nullptr;
      UINT ignored = 0;
      if (QkFindSubMenu(sub, commandId, &inner, &ignored)) {
        if (found) *found = inner;
        if (position) *position = (UINT)i;
        return TRUE;
      }
    } else if (GetMenuItemID(menu, i) == commandId) {
      if (found) *found = menu;
      return TRUE;
    }
  }
  return FALSE;
}

QK_API HMENU QkGetSubmenuByID(HMENU menuBar, UINT commandId, UINT* position) {
  const int n = GetMenuItemCount(menuBar);
  for (int i = 0; i < n; ++i) {
    HMENU sub = GetSubMenu(menuBar, i);
    if (!sub) {
      if (GetMenuItemID(menuBar, i) == commandId) {
        // A position of -1 stands both for a command directly on the bar and for one not found;
        // the returned handle, menuBar or null, tells them apart.
        if (position) *position = (UINT)-1;
        return menuBar;
      }
      continue;
    }
    const int m = GetMenuItemCount(sub);
    for (int j = 0; j < m; ++j) {
      HMENU deeper = GetSubMenu(sub, j);
      HMENU holder = nullptr;
      UINT ignored = 0;
      if (!deeper && GetMenuItemID(sub, j) == commandId)
        holder = sub;
      else if (deeper && !QkFindSubMenu(deeper, commandId, &holder, &ignored))
        holder = nullptr;
      // holder is the menu that directly contains the command, perhaps several levels down,
      // whereas position names the top-level entry above it.
      if (holder) {
        if (position) *position = (UINT)i;
        return holder;
      }
    }
  }
  if (position) *position = (UINT)-1;
  return nullptr;
}

QK_API void QkMenuReplaceTokens(HMENU menu) {
  const int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    HMENU sub = GetSubMenu(menu, i);
    if (!sub && IsSeparator(menu, i)) continue;
    WCHAR text[101];
    // Items without text, such as bitmaps, give a length of 0 and are left alone, and a failed
    // formatting keeps the old text. Texts are read up to 100 characters.
    if (GetMenuStringW(menu, (UINT)i, text, 101, MF_BYPOSITION) > 0) {
      WCHAR formatted[200];
      if (SUCCEEDED(QkCchPrintF(formatted, 200, nullptr, text))) SetItemText(menu, i, formatted);
    }
    // The titles of submenus are formatted too, and SetItemText leaves the submenu attached, so
    // sub can still be walked afterwards.
    if (sub) QkMenuReplaceTokens(sub);
  }
}

// ---- accelerators --------------------------------------------------------------------------------

QK_API HACCEL QkLoadAccelerators(HQKLANG h, LPCWSTR name) {
  if (!h) return nullptr;
  Found f = InLanguageModule(h, name, RT_ACCELERATOR);
  const BYTE* data = static_cast<const BYTE*>(f.Data());
  // A resource entry takes 8 bytes, so 24 bytes give 3 entries; an incomplete one at the end is
  // dropped. When nothing was found the size is 0 and the owner serves.
  const DWORD count = f.Size() / sizeof(ACCELTABLEENTRY);
  if (data && count) {
    std::vector<ACCEL> table(count);
    for (DWORD i = 0; i < count; ++i) {
      ACCELTABLEENTRY e;
      std::memcpy(&e, data + i * sizeof e, sizeof e);
      // The resource entries carry padding that ACCEL lacks, so they are converted one by one.
      // 0x7F clears bit 0x80, which marks the last entry in the resource and is no key flag.
      table[i] = ACCEL{(BYTE)(e.fFlags & 0x7F), e.wAnsi, e.wId};
    }
    if (HACCEL a = CreateAcceleratorTableW(table.data(), (int)count)) return a;
  }
  return LoadAcceleratorsW(h->owner, name);
}

// ---- images --------------------------------------------------------------------------------------

QK_API HBITMAP QkLoadBitmap(HQKLANG h, LPCWSTR name) { return LoadBitmapW(h ? h->owner : nullptr, name); }
QK_API HICON QkLoadIcon(HQKLANG h, LPCWSTR name) { return LoadIconW(h ? h->owner : nullptr, name); }
QK_API HANDLE QkLoadImage(HQKLANG h, LPCWSTR name, UINT type, int cx, int cy, UINT flags) {
  return LoadImageW(h ? h->owner : nullptr, name, type, cx, cy, flags);
}

QK_API HIMAGELIST QkImageList_LoadImage(HQKLANG h, LPCWSTR name, int cx, int grow, COLORREF mask, UINT type,
                                        UINT flags) {
  return ImageList_LoadImageW(h ? h->owner : nullptr, name, cx, grow, mask, type, flags);
}

QK_API HCURSOR QkLoadCursor(HQKLANG h, LPCWSTR name) {
  if (h) return LoadCursorW(h->owner, name);
  const ULONG_PTR id = (ULONG_PTR)name;
  // Without a handle, ids from 32512 (IDC_ARROW) upwards go to the system; lower ids and names are
  // looked up in the owner of the kernel's handle. IS_INTRESOURCE is needed because a string
  // pointer is also a large number.
  if (IS_INTRESOURCE(name) && id >= 32512) return LoadCursorW(nullptr, name);
  return LoadCursorW(qk::KernelLang() ? qk::KernelLang()->owner : nullptr, name);
}

// ---- raw resources -------------------------------------------------------------------------------

QK_API HRSRC QkFindResource(HQKLANG h, LPCWSTR name, LPCWSTR type) {
  if (!h) return nullptr;
  // An HRSRC is meaningful only with the module it was found in, which is not returned here;
  // QkFindResInstance with the same arguments names it.
  if (HRSRC r = InLanguageModule(h, name, type).res) return r;
  return FindResourceW(h->owner, name, type);
}

QK_API HRSRC QkFindResourceMulti(HQKLANG h, LPCWSTR name, const LPCWSTR* types, int count, UINT* index) {
  if (!h || !types) return nullptr;
  // The module outranks the order of the types: if the language module holds only the second type
  // and the owner the first, the second is returned with index 1.
  for (int pass = LangInUse(h) ? 0 : 1; pass < 2; ++pass)
    for (int i = 0; i < count; ++i) {
      HRSRC r = pass == 0 ? FindResourceExW(h->langModule, types[i], name, HandleLanguage(h))
                          : FindResourceW(h->owner, name, types[i]);
      if (r) {
        if (index) *index = (UINT)i;
        return r;
      }
    }
  return nullptr;
}

QK_API HGLOBAL QkLoadResource(HQKLANG h, HRSRC res) {
  if (!h || !res) return nullptr;
  if (LangInUse(h))
    if (HGLOBAL g = LoadResource(h->langModule, res)) return g;
  return LoadResource(h->owner, res);
}

QK_API DWORD QkSizeofResource(HQKLANG h, HRSRC res) {
  if (!h || !res) return 0;
  return SizeofResource(LangInUse(h) ? h->langModule : h->owner, res);
}

QK_API HGLOBAL QkLoadResourceCustom(HQKLANG h, LPCWSTR name, LPCWSTR type, DWORD* size) {
  if (!h) return nullptr;
  Found f = InLanguageModule(h, name, type);
  if (!f.res) {
    bool plain = false;
    f = InOwnerModule(h, name, type, &plain);
    // f.module is already the owner, so the load and the size below use the module in which the
    // entry was found.
    if (plain) f.res = FindResourceW(f.module, name, type);
  }
  if (!f.res) return nullptr;
  HGLOBAL mem = LoadResource(f.module, f.res);
  if (size) *size = f.Size();
  return mem;
}

QK_API HMODULE QkFindResInstance(HQKLANG h, LPCWSTR name, LPCWSTR type) {
  if (!h) return nullptr;
  if (InLanguageModule(h, name, type).res) return h->langModule;
  // The owner is returned without a search, so this result does not prove that the resource
  // exists.
  return h->owner;
}

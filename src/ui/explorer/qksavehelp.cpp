/*
 * Holds the save dialog's helpers for filter lists, template texts and control layout. Filter
 * lists are walked pair by pair to get from an index to an extension and back. A template's name
 * and notes are read in place from the text tail behind its fixed part, bounded by the record's
 * size, and fill the description field. For resizing, BeginResizeComDlgHookCtrls records reference
 * rectangles in a map, ResizeComDlgHookCtrl places one control by them, and
 * EndResizeComDlgHookCtrls applies the collected moves, in that order.
 */
#include "ui/explorer/qksavehelp.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/qklang.h"
#include "base/qktextutil.h"
#include "base/qkwndutil.h"
#include "shared/filemng/qkfiotexts.h"

namespace {

// ---- filter lists -------------------------------------------------------------------------------
size_t Len(LPCWSTR s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The pattern of the 0-based filter, or null when the list ends (or has an empty description or
// pattern) before it.
LPCWSTR PatternAt(LPCWSTR filter, int index) {
  // Descriptions and patterns alternate, each with its own terminator, and an empty string ends
  // the list. For "Text", "*.txt", "Data", "*.dat" index 1 gives "*.dat", as a pointer into the
  // caller's list.
  if (!filter || index < 0) return nullptr;
  LPCWSTR p = filter;
  for (int i = 0;; ++i) {
    if (!*p) return nullptr;  // no description
    p += Len(p) + 1;
    if (!*p) return nullptr;  // no pattern
    if (i == index) return p;
    p += Len(p) + 1;
  }
}

bool SameNoCase(std::u16string_view a, std::u16string_view b) {
  // The lengths are compared first, as a comparison limited to the size of a alone would take
  // "wav" for the start of "wave".
  return a.size() == b.size() && QkStrCmpNI(std::u16string(a).c_str(), std::u16string(b).c_str(), int(a.size())) == 0;
}

// ---- template texts -----------------------------------------------------------------------------
// The tail's units, bounded by the record's size as well as its count.
size_t TailUnits(const tagQKTEMPLATExV2* t, const WCHAR** tail) {
  // The extra data is padded to a multiple of 4 before the text begins: 5 bytes take up 8, and 8
  // stay 8.
  const size_t at = QKTEMPLATE_FIXEDSIZE + ((size_t(t->cbExtra) + 3) & ~size_t(3));
  *tail = reinterpret_cast<const WCHAR*>(reinterpret_cast<const BYTE*>(t) + at);
  // Without this test the unsigned subtraction below would wrap to a huge length for a record that
  // is too short.
  if (t->Size < at) return 0;
  return std::min<size_t>(t->TextChars, (t->Size - at) / 2);
}

// The string at `from` of the tail when it ends inside it, else "".
LPCWSTR TailString(const WCHAR* tail, size_t units, size_t from, size_t* length) {
  // An unterminated string gives "" with length 0, just like an empty one; QkFio_GetTemplateNotes
  // has to tell the two apart.
  for (size_t i = from; i < units; ++i)
    if (!tail[i]) {
      if (length) *length = i - from;
      return tail + from;
    }
  if (length) *length = 0;
  return u"";
}

std::u16string Description(const tagQKTEMPLATExV2* t) {
  WCHAR d[512] = {};
  QkFio_MakeTemplateDescription(t, 0, d, 512);
  std::u16string s = d;
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t' || s.back() == u'\r' || s.back() == u'\n')) s.pop_back();
  return s;
}

LPCWSTR NotesWithoutDescription(const tagQKTEMPLATExV2* t) {
  // A null result becomes an empty text, so callers can test the first character directly.
  LPCWSTR n = QkFio_SkipDescriptionInTemplateNotesText(QkFio_GetTemplateNotes(t));
  return n ? n : u"";
}

void InsertOnNewLine(HWND edit, LPCWSTR text) {
  // EM_REPLACESEL overwrites the selection, so the cursor has to be at the end before the text is
  // inserted.
  Edit_CursorToEnd(edit, TRUE);
  SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
}

// ---- resize map ---------------------------------------------------------------------------------
const int kRefIds[5] = {lst1, stc3, cmb1, IDOK, ctl1};

// Numbers 1 to 20 name the left, top, right and bottom of the five rectangles in turn: 11 gives
// rectangle 10 / 4 = 2 and side 10 % 4 = 2, the right edge of cmb1. Callers check the range, as 0
// would wrap.
LONG RefCoordinate(const SComDlgMapRef* map, unsigned v) {
  const RECT& r = map->rcRef[(v - 1) / 4];
  switch ((v - 1) % 4) {
    case 0: return r.left;
    case 1: return r.top;
    case 2: return r.right;
    default: return r.bottom;
  }
}

// Sets a horizontal edge (left or right) from a reference number: an even one reads as the
// next odd one, so that it names a left or right.
void HorizontalEdge(const SComDlgMapRef* map, unsigned v, LONG* edge) {
  // Number 10, a top, becomes 11, the right edge of the same rectangle; 0 leaves the edge as it
  // is.
  if (v % 2 == 0 && v != 0) ++v;
  if (v >= 1 && v <= 20) *edge = RefCoordinate(map, v);
}
// Sets a vertical edge (top or bottom): an odd number reads as the one before it.
void VerticalEdge(const SComDlgMapRef* map, unsigned v, LONG* edge) {
  if (v % 2 == 1) --v;
  if (v >= 1 && v <= 20) *edge = RefCoordinate(map, v);
}

}  // namespace

// FALSE means only that there is no such filter; a pattern without a dot gives TRUE and an empty
// buffer. "*.wav;*.txt" gives ".wav", and "*.*" gives ".*".
QK_API BOOL FioSaveAs_GetDefaultExtensionForFilter(LPCWSTR filter, int index, LPWSTR buffer, int cchBuffer) {
  if (buffer && cchBuffer > 0) buffer[0] = 0;
  LPCWSTR pattern = PatternAt(filter, index);
  if (!pattern) return FALSE;
  const std::u16string_view p(pattern);
  const size_t dot = p.find(u'.');
  if (dot == std::u16string_view::npos) return TRUE;
  const size_t end = p.find(u';', dot);
  const std::u16string ext(p.substr(dot, end == std::u16string_view::npos ? std::u16string_view::npos : end - dot));
  if (buffer && cchBuffer > 0) lstrcpynW(buffer, ext.c_str(), cchBuffer);
  return TRUE;
}

// The extension may come with or without its dot, and the first matching filter wins. Items count
// from their first dot, so "*.tar.gz" matches "tar.gz" but not "gz"; wildcards are compared as
// plain text.
QK_API int FioSaveAs_GetFilterIndexForExtension(LPCWSTR filter, LPCWSTR extension) {
  if (!filter || !extension) return -1;
  std::u16string_view ext(extension);
  if (!ext.empty() && ext[0] == u'.') ext.remove_prefix(1);
  if (ext.empty()) return -1;
  for (int i = 0;; ++i) {
    LPCWSTR pattern = PatternAt(filter, i);
    if (!pattern) return -1;
    std::u16string_view rest(pattern);
    while (!rest.empty()) {
      const size_t semi = rest.find(u';');
      const std::u16string_view item = rest.substr(0, semi);
      const size_t dot = item.find(u'.');
      if (dot != std::u16string_view::npos && SameNoCase(item.substr(dot + 1), ext)) return i;
      if (semi == std::u16string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
}

QK_API HRESULT FioSaveAs_Edit_SetTemplateDescriptionText(HWND edit, const tagQKTEMPLATExV2* tmpl) {
  if (!edit) return E_INVALIDARG;
  if (!tmpl) {
    SetWindowTextW(edit, u"");
    return S_FALSE;
  }
  const std::u16string description = Description(tmpl);
  LPCWSTR notes = NotesWithoutDescription(tmpl);
  if (!*notes) {
    SetWindowTextW(edit, description.c_str());
    return S_OK;
  }
  SetWindowTextW(edit, notes);
  InsertOnNewLine(edit, description.c_str());
  // Inserting the description left the cursor at the end; this brings the start of the notes back
  // into view.
  SendMessageW(edit, EM_SETSEL, 0, 0);
  SendMessageW(edit, EM_SCROLLCARET, 0, 0);
  return S_OK;
}

// Keeps the text already in the field; a null template changes nothing, whereas the Set function
// clears the field.
QK_API HRESULT FioSaveAs_Edit_AppendTemplateDescriptionText(HWND edit, const tagQKTEMPLATExV2* tmpl) {
  if (!edit) return E_INVALIDARG;
  if (!tmpl) return S_FALSE;
  LPCWSTR notes = NotesWithoutDescription(tmpl);
  if (*notes) InsertOnNewLine(edit, notes);
  InsertOnNewLine(edit, Description(tmpl).c_str());
  return S_OK;
}

QK_API void BeginResizeComDlgHookCtrls(SComDlgMapRef* map, HWND saveDialog, int count) {
  if (!map) return;
  *map = SComDlgMapRef{};
  for (int k = 0; k < 5; ++k)
    if (HWND c = GetDlgItem(saveDialog, kRefIds[k])) GetWindowRect(c, &map->rcRef[k]);
  RECT& label = map->rcRef[1];
  const RECT& combo = map->rcRef[2];
  RECT& ok = map->rcRef[3];
  label.right = combo.left - 3;
  // In other languages the reference for OK starts further left, in the gap after the combo box:
  // with the combo ending at 300 and OK starting at 320 it becomes min(310, 306) = 306. Only the
  // map changes, not the button.
  if (PRIMARYLANGID(LANGIDFROMLCID(QkLang_GetLCID(qk::KernelLang()))) != LANG_ENGLISH)
    ok.left = std::min<LONG>((ok.left + combo.right) / 2, combo.right + 6);
  // Five rectangles are ten points. The conversion to client coordinates comes after the
  // adjustments above, which work on screen coordinates.
  MapWindowPoints(nullptr, saveDialog, reinterpret_cast<POINT*>(map->rcRef), 10);
  if (count > 0) map->hdwp = BeginDeferWindowPos(count);
}

// Bits 0-1 and 2-3 of layout choose how width and height behave; four 6-bit fields from bit 8 on
// hold the reference numbers for left, top, right and bottom.
QK_API void ResizeComDlgHookCtrl(SComDlgMapRef* map, HWND hook, int id, DWORD layout, const RECT* inset) {
  HWND ctl = map ? GetDlgItem(hook, id) : nullptr;
  if (!ctl) return;
  RECT r;
  GetWindowRect(ctl, &r);
  MapWindowPoints(nullptr, hook, reinterpret_cast<POINT*>(&r), 2);
  const RECT old = r;
  HorizontalEdge(map, (layout >> 8) & 63, &r.left);
  VerticalEdge(map, (layout >> 14) & 63, &r.top);
  HorizontalEdge(map, (layout >> 20) & 63, &r.right);
  VerticalEdge(map, (layout >> 26) & 63, &r.bottom);
  if (inset) {
    r.left += inset->left;
    r.top += inset->top;
    r.right -= inset->right;
    r.bottom -= inset->bottom;
  }
  // 1 keeps the old width from the new left edge, 2 keeps it from the new right edge, 3 stretches
  // between both, and 0 restores the old horizontal position, inset included. The vertical switch
  // works the same way with 4, 8, 12 and 0.
  switch (layout & 3) {
    case 1: r.right = r.left + (old.right - old.left); break;
    case 2: r.left = r.right - (old.right - old.left); break;
    case 3: break;
    default: r.left = old.left, r.right = old.right; break;
  }
  switch (layout & 12) {
    case 4: r.bottom = r.top + (old.bottom - old.top); break;
    case 8: r.top = r.bottom - (old.bottom - old.top); break;
    case 12: break;
    default: r.top = old.top, r.bottom = old.bottom; break;
  }
  const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  // DeferWindowPos may return a different handle, so the map has to store it each time. Without a
  // handle the control moves at once.
  if (map->hdwp)
    map->hdwp = DeferWindowPos(map->hdwp, ctl, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, flags);
  else
    SetWindowPos(ctl, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, flags);
}

QK_API void EndResizeComDlgHookCtrls(SComDlgMapRef* map) {
  if (!map || !map->hdwp) return;
  EndDeferWindowPos(map->hdwp);
  // Clearing the handle makes a second call harmless.
  map->hdwp = nullptr;
}

// The result points into the record and is valid only as long as the record is.
LPCWSTR QkFio_GetTemplateName(const tagQKTEMPLATExV2* tmpl) {
  if (!tmpl) return u"";
  const WCHAR* tail;
  const size_t units = TailUnits(tmpl, &tail);
  return TailString(tail, units, 0, nullptr);
}

LPCWSTR QkFio_GetTemplateNotes(const tagQKTEMPLATExV2* tmpl) {
  if (!tmpl) return u"";
  const WCHAR* tail;
  const size_t units = TailUnits(tmpl, &tail);
  size_t nameLength = 0;
  // An empty result is a real empty name only if the tail starts with a terminator; otherwise the
  // name is unterminated and no notes can follow. The units test comes first so that an empty tail
  // is not read.
  if (!*TailString(tail, units, 0, &nameLength) && (units == 0 || tail[0] != 0)) return u"";
  // The notes start behind the name's terminator: a name of 4 characters puts them at 5, which
  // must still lie inside the tail.
  if (nameLength + 1 >= units) return u"";
  return TailString(tail, units, nameLength + 1, nullptr);
}

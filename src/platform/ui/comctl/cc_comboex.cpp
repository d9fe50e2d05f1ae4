// The ComboBoxEx: a combo box ("ComboBox", owner-drawn, without strings of its own) inside a
// container window that keeps the items: text, image, selected image, overlay, indent and a
// parameter each. The container draws the items, shows the selected one in the edit field (or in
// the selection field of CBS_DROPDOWNLIST), passes the combo's notifications on under its own id,
// and tells its parent when an edit of the field begins and ends (CBEN_BEGINEDIT, CBEN_ENDEDITW).
//
// Layout: a list item is drawn from 2 + 10 * indent pixels, its image first, 4 pixels, then its
// text; the field shows the selected item the same way without the indent. In CBS_DROPDOWN the
// edit starts after the image unless CBES_EX_NOEDITIMAGE.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ui/comctl/cc_internal.h"

namespace qkui {
namespace {

// Keeps a vector of items in step, index for index, with the entries of an inner combo box that
// stores no text itself. ComboBoxExProc owns the Cbx state and hands messages to CbxDispatch,
// while the two subclass procedures on the combo and its edit reach the same state through the
// container's handle. A notification runs code of the parent, which may change the items or
// destroy the window, so liveness and index checks follow many of them. Sizes flow one way:
// CbxMeasure sets the row heights, CbxSyncHeight fits the container, CbxPlaceEdit fits the edit.
constexpr int kComboId = 1001;
constexpr int kIndentStep = 10;
constexpr int kLeftPad = 2;
constexpr int kCbxImageGap = 4;
constexpr int kFieldInset = 3;  // where the combo box puts its edit
// CbxDispatch forwards messages from CB_GETEDITSEL up to this number to the combo, unless one of
// its own cases takes them first.
constexpr UINT kLastComboMessage = 0x0165u;

struct CbxItem {
  std::u16string text;
  // When set, text is empty and CbxShown asks the parent for it. The four numbers below mark the
  // same thing with I_IMAGECALLBACK.
  bool textCallback = false;
  int image = -1;
  int selImage = -1;
  int overlay = -1;
  int indent = 0;
  LPARAM param = 0;
};

struct Cbx {
  HWND self = nullptr;
  HWND combo = nullptr;
  HWND edit = nullptr;  // null for CBS_DROPDOWNLIST
  std::vector<CbxItem> items;
  // Belongs to the caller: CBEM_SETIMAGELIST returns the previous handle, and nothing here
  // destroys a list.
  HIMAGELIST images = nullptr;
  DWORD exStyle = 0;
  HFONT font = nullptr;
  bool editing = false;  // between CBEN_BEGINEDIT and CBEN_ENDEDITW
  bool changed = false;  // the user changed the edit's text
  int quiet = 0;         // the control sets the edit's text itself
  // A press on the field's image that may become a drag (CBEN_DRAGBEGINW).
  bool dragPending = false;
  POINT dragAt = {0, 0};
  // Counts the nested ComboBoxExProc calls working on this state. Together with doomed it puts off
  // the delete until the outermost call returns.
  int depth = 0;
  bool doomed = false;
};

// Tells whether the window still holds this state after a call that may have run foreign code. The
// pointers are compared first, so c is not read once the window has let go of it; for the same
// reason callers copy c->self before such a call.
bool CbxAlive(HWND h, const Cbx* c) { return StateOf<Cbx>(h) == c && !c->doomed; }

LRESULT CbxNotify(Cbx* c, UINT code, NMHDR* hdr) {
  return SendNotify(GetParent(c->self), c->self, code, hdr, UINT_PTR(GetDlgCtrlID(c->self)));
}

int CbxCount(const Cbx* c) { return int(c->items.size()); }
int CbxCurSel(const Cbx* c) { return int(SendMessageW(c->combo, CB_GETCURSEL, 0, 0)); }
bool CbxValid(const Cbx* c, INT_PTR i) { return i >= 0 && i < INT_PTR(c->items.size()); }

// The fields of an item as shown: callbacks asked (CBEN_GETDISPINFOW); with CBEIF_DI_SETITEM in
// the answer the item keeps them.
CbxItem CbxShown(Cbx* c, int i) {
  // Works on a copy, because the parent may insert or delete items while it answers, which would
  // leave a reference into the vector dangling.
  CbxItem it = c->items[size_t(i)];
  UINT ask = 0;
  if (it.textCallback) ask |= CBEIF_TEXT;
  if (it.image == I_IMAGECALLBACK) ask |= CBEIF_IMAGE;
  if (it.selImage == I_IMAGECALLBACK) ask |= CBEIF_SELECTEDIMAGE;
  if (it.overlay == I_IMAGECALLBACK) ask |= CBEIF_OVERLAY;
  if (it.indent == I_IMAGECALLBACK) ask |= CBEIF_INDENT;
  if (!ask) return it;
  NMCOMBOBOXEXW nm = {};
  WCHAR buf[CBEMAXSTRLEN] = {};
  // The answer fields start at zero, so a requested number that the parent leaves alone comes back
  // as 0, not as -1.
  nm.ceItem.mask = ask;
  nm.ceItem.iItem = i;
  nm.ceItem.pszText = buf;
  nm.ceItem.cchTextMax = CBEMAXSTRLEN;
  nm.ceItem.lParam = it.param;
  CbxNotify(c, CBEN_GETDISPINFOW, &nm.hdr);
  if (ask & CBEIF_TEXT) {
    // The parent may fill buf or point pszText at a string of its own. Either way at most
    // CBEMAXSTRLEN - 1 characters are taken, and a null or callback pointer counts as empty text.
    const LPCWSTR s = nm.ceItem.pszText && nm.ceItem.pszText != LPSTR_TEXTCALLBACKW ? nm.ceItem.pszText : u"";
    size_t n = 0;
    while (n < size_t(CBEMAXSTRLEN - 1) && s[n]) ++n;
    it.text.assign(s, n);
    it.textCallback = false;
  }
  if (ask & CBEIF_IMAGE) it.image = nm.ceItem.iImage;
  if (ask & CBEIF_SELECTEDIMAGE) it.selImage = nm.ceItem.iSelectedImage;
  if (ask & CBEIF_OVERLAY) it.overlay = nm.ceItem.iOverlay;
  if (ask & CBEIF_INDENT) it.indent = nm.ceItem.iIndent;
  // The answer is stored only if the window survived the notification and the index still exists.
  // Only the fields that were asked for are written back.
  if ((nm.ceItem.mask & CBEIF_DI_SETITEM) && CbxAlive(c->self, c) && CbxValid(c, i)) {
    CbxItem& keep = c->items[size_t(i)];
    if (ask & CBEIF_TEXT) keep.text = it.text, keep.textCallback = false;
    if (ask & CBEIF_IMAGE) keep.image = it.image;
    if (ask & CBEIF_SELECTEDIMAGE) keep.selImage = it.selImage;
    if (ask & CBEIF_OVERLAY) keep.overlay = it.overlay;
    if (ask & CBEIF_INDENT) keep.indent = it.indent;
  }
  return it;
}

// Copies just the fields named in the mask. A new item therefore keeps its defaults for the rest,
// such as -1 for no image, and CbxSetItem can change one field without touching the others. Text
// named in the mask with a null pointer becomes empty.
void CbxTake(CbxItem* it, const COMBOBOXEXITEMW& src) {
  const UINT m = src.mask;
  if (m & CBEIF_TEXT) {
    it->textCallback = src.pszText == LPSTR_TEXTCALLBACKW;
    it->text = it->textCallback || !src.pszText ? u"" : std::u16string(src.pszText, size_t(lstrlenW(src.pszText)));
  }
  if (m & CBEIF_IMAGE) it->image = src.iImage;
  if (m & CBEIF_SELECTEDIMAGE) it->selImage = src.iSelectedImage;
  if (m & CBEIF_OVERLAY) it->overlay = src.iOverlay;
  if (m & CBEIF_INDENT) it->indent = src.iIndent;
  if (m & CBEIF_LPARAM) it->param = src.lParam;
}

// Truncates to the buffer and ends with a null: "Monday" with cch 5 gives "Mond" and the null. A
// null buffer or a size of 0 or less writes nothing.
void CbxCopyText(const std::u16string& s, LPWSTR dst, int cch) {
  if (!dst || cch <= 0) return;
  const size_t n = std::min(s.size(), size_t(cch - 1));
  std::copy_n(s.data(), n, dst);
  dst[n] = 0;
}

std::u16string CbxEditText(const Cbx* c) {
  if (!c->edit) return u"";
  WCHAR buf[CBEMAXSTRLEN] = {};
  GetWindowTextW(c->edit, buf, CBEMAXSTRLEN);
  return buf;
}

void CbxSetEditText(Cbx* c, const std::u16string& s) {
  if (!c->edit) return;
  // SetWindowTextW makes the combo report an edit change just as typing does. While quiet is above
  // zero, the WM_COMMAND case drops those reports, so the text set here neither marks the field as
  // changed nor opens an edit. A counter lets such calls nest.
  ++c->quiet;
  SetWindowTextW(c->edit, s.c_str());
  if (GetFocus() == c->edit) SendMessageW(c->edit, EM_SETSEL, 0, -1);
  --c->quiet;
}

// The edit (or the field) shows the selected item.
void CbxShowSelection(Cbx* c) {
  const HWND self = c->self;
  const int i = CbxCurSel(c);
  if (c->edit && CbxValid(c, i)) {
    const CbxItem it = CbxShown(c, i);
    if (!CbxAlive(self, c)) return;
    CbxSetEditText(c, it.text);
  }
  c->changed = false;
  InvalidateRect(c->combo, nullptr, TRUE);
}

int CbxImageWidth(const Cbx* c) {
  int cx = 0, cy = 0;
  if (c->images) ImageList_GetIconSize(c->images, &cx, &cy);
  return cx;
}

bool CbxFieldImage(const Cbx* c) { return c->images && !(c->exStyle & CBES_EX_NOEDITIMAGE); }

// Places the edit after the field's image.
void CbxPlaceEdit(Cbx* c) {
  if (!c->edit) return;
  RECT rc;
  GetClientRect(c->combo, &rc);
  const int field = int(SendMessageW(c->combo, CB_GETITEMHEIGHT, WPARAM(-1), 0));
  // With images 16 pixels wide the edit starts at 3 + 16 + 4 = 23; without a field image it starts
  // at 3. On the right, the width of a scroll bar plus 4 pixels stays free, and a combo too narrow
  // for that gives a width of 0 instead of a negative one.
  const int left = kFieldInset + (CbxFieldImage(c) ? CbxImageWidth(c) + kCbxImageGap : 0);
  const int right = int(rc.right) - GetSystemMetrics(SM_CXVSCROLL) - 4;
  SetWindowPos(c->edit, nullptr, left, kFieldInset, std::max(0, right - left), std::max(0, field - 2 * kFieldInset),
               SWP_NOZORDER | SWP_NOACTIVATE);
}

// The container is as high as the combo's field; the combo keeps its dropped height.
void CbxSyncHeight(Cbx* c) {
  RECT cr, wr;
  GetWindowRect(c->combo, &cr);
  GetWindowRect(c->self, &wr);
  // Resizing the container sends it WM_SIZE, whose case adjusts the combo's width and the edit but
  // does not come back here, so the two cannot loop. The comparison skips a resize that would
  // change nothing.
  if (wr.bottom - wr.top != cr.bottom - cr.top)
    SetWindowPos(c->self, nullptr, 0, 0, wr.right - wr.left, cr.bottom - cr.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  CbxPlaceEdit(c);
}

int CbxLineHeight(const Cbx* c) {
  HDC dc = GetDC(c->self);
  HGDIOBJ old = SelectObject(dc, c->font ? c->font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
  TEXTMETRICW tm = {};
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(c->self, dc);
  int cx = 0, cy = 0;
  if (c->images) ImageList_GetIconSize(c->images, &cx, &cy);
  // The taller of font and image decides: a 16 pixel font with 32 pixel images gives a line of 34.
  return std::max(int(tm.tmHeight), cy) + 2;
}

// Must run again whenever the font or the image list changes. List rows take the line height
// exactly, while the field is only ever raised to line + 4 and keeps a greater height. For a line
// of 34, a field of 30 grows to 38 and one of 50 stays.
void CbxMeasure(Cbx* c) {
  const int line = CbxLineHeight(c);
  SendMessageW(c->combo, CB_SETITEMHEIGHT, 0, line);
  if (int(SendMessageW(c->combo, CB_GETITEMHEIGHT, WPARAM(-1), 0)) < line + 4)
    SendMessageW(c->combo, CB_SETITEMHEIGHT, WPARAM(-1), line + 4);
  CbxSyncHeight(c);
}

// ---- the look ---------------------------------------------------------------------------------------------
void CbxDrawEntry(Cbx* c, const DRAWITEMSTRUCT& dis) {
  const HWND self = c->self;
  HDC dc = dis.hDC;
  const bool field = (dis.itemState & ODS_COMBOBOXEDIT) != 0;
  const bool selected = (dis.itemState & ODS_SELECTED) != 0;
  RECT rc = dis.rcItem;
  FillRect(dc, &rc, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
  const int i = int(dis.itemID);
  // An empty field arrives with item -1, so it gets its background and nothing more.
  if (!CbxValid(c, i)) return;
  const CbxItem it = CbxShown(c, i);
  if (!CbxAlive(self, c)) return;
  // For an item with indent 2 and a 16 pixel image, the list puts the image at left + 22 and the
  // text at left + 42. In the field the same item has them at left + 2 and left + 22.
  int x = rc.left + kLeftPad + (field ? 0 : kIndentStep * std::max(0, it.indent));
  if (c->images) {
    int cx = 0, cy = 0;
    ImageList_GetIconSize(c->images, &cx, &cy);
    const int img = selected && !field ? it.selImage : it.image;
    if (img >= 0) {
      // The overlay's one-based number belongs in bits 8 to 11 of the draw flags, so overlay 2
      // becomes 0x200. Zero and negative numbers mean no overlay.
      const UINT overlay = it.overlay > 0 ? (UINT(it.overlay) << 8) & ILD_OVERLAYMASK : 0u;
      ImageList_Draw(c->images, img, dc, x, rc.top + (rc.bottom - rc.top - cy) / 2,
                     ILD_TRANSPARENT | overlay | (selected ? ILD_SELECTED : 0u));
    }
    // The space is taken even when the item has no image, which keeps the texts of all rows with
    // the same indent aligned.
    x += cx + kCbxImageGap;
  }
  HGDIOBJ old = SelectObject(dc, c->font ? c->font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
  RECT tr = {x, rc.top, rc.right, rc.bottom};
  DrawTextW(dc, it.text.c_str(), int(it.text.size()), &tr, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  SelectObject(dc, old);
  if (dis.itemState & ODS_FOCUS) DrawFocusRect(dc, &rc);
}

// The image of the selected item, left of the edit.
void CbxDrawFieldImage(Cbx* c) {
  if (!c->edit || !CbxFieldImage(c)) return;
  const int i = CbxCurSel(c);
  if (!CbxValid(c, i)) return;
  const CbxItem it = CbxShown(c, i);
  if (!CbxAlive(c->self, c) || it.image < 0) return;
  int cx = 0, cy = 0;
  ImageList_GetIconSize(c->images, &cx, &cy);
  const int field = int(SendMessageW(c->combo, CB_GETITEMHEIGHT, WPARAM(-1), 0));
  HDC dc = GetDC(c->combo);
  ImageList_Draw(c->images, it.image, dc, kFieldInset, std::max(0, (field - cy) / 2), ILD_TRANSPARENT);
  ReleaseDC(c->combo, dc);
}

// ---- editing ---------------------------------------------------------------------------------------------
void CbxBeginEdit(Cbx* c) {
  if (c->editing) return;
  // Set before the parent is told, so that a focus change or text change caused by its handler
  // does not report a second beginning.
  c->editing = true;
  NMHDR hdr = {};
  CbxNotify(c, CBEN_BEGINEDIT, &hdr);
}

// Returns the first of several equal texts, or -1. Callback items are skipped because their stored
// text is empty and would match an emptied field.
int CbxFindText(const Cbx* c, const std::u16string& s) {
  for (size_t i = 0; i < c->items.size(); ++i) {
    const CbxItem& it = c->items[i];
    if (it.textCallback) continue;
    const int cmp = (c->exStyle & CBES_EX_CASESENSITIVE) ? lstrcmpW(it.text.c_str(), s.c_str())
                                                         : lstrcmpiW(it.text.c_str(), s.c_str());
    if (cmp == 0) return int(i);
  }
  return -1;
}

// Ends an edit of the field: the parent learns why, whether the text changed and which item it
// names (CBEN_ENDEDITW; TRUE refuses). Escape puts the selected item's text back; an accepted
// text that names an item selects it.
void CbxEndEdit(Cbx* c, int why) {
  const HWND self = c->self;
  // Return is reported even when no edit is open; the other reasons need one.
  if (!c->edit || (!c->editing && why != CBENF_RETURN)) return;
  // Cleared before the notification, so that a parent that moves the focus in its handler does not
  // cause a second report for the same edit.
  c->editing = false;
  NMCBEENDEDITW e = {};
  e.fChanged = c->changed;
  const std::u16string text = CbxEditText(c);
  CbxCopyText(text, e.szText, CBEMAXSTRLEN);
  // A changed text is looked up among the items and gives -1 if it names none; an unchanged one
  // reports the current selection. The value is read again after the notification, so the parent
  // can put another index there.
  e.iNewSelection = c->changed ? CbxFindText(c, text) : CbxCurSel(c);
  e.iWhy = why;
  const LRESULT refused = CbxNotify(c, CBEN_ENDEDITW, &e.hdr);
  if (!CbxAlive(self, c)) return;
  if (why == CBENF_ESCAPE) {
    CbxShowSelection(c);
    return;
  }
  if (refused) return;
  // CB_SETCURSEL raises no CBN_SELCHANGE, so the field has to be refreshed by hand. When the index
  // is -1, the typed text stays in the field and the selection is not touched.
  if (e.iNewSelection >= 0 && e.iNewSelection != CbxCurSel(c) && CbxValid(c, e.iNewSelection)) {
    SendMessageW(c->combo, CB_SETCURSEL, WPARAM(e.iNewSelection), 0);
    if (!CbxAlive(self, c)) return;
    CbxShowSelection(c);
  }
  c->changed = false;
}

LRESULT CALLBACK CbxEditSub(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
  // The reference data is the container's handle, not the state, so the state is looked up anew
  // for each message and comes out null once the container has released it.
  const HWND self = reinterpret_cast<HWND>(ref);
  Cbx* c = StateOf<Cbx>(self);
  if (!c || c->edit != h) return DefSubclassProc(h, msg, wp, lp);
  switch (msg) {
    // Without this a dialog would take Return and Escape for its default and cancel buttons, and
    // the edit could not end on them.
    case WM_GETDLGCODE: return DefSubclassProc(h, msg, wp, lp) | DLGC_WANTALLKEYS;
    case WM_KEYDOWN:
      // While the list is open both keys go on to the default handling, which closes the list, and
      // the edit does not end here.
      if ((wp == VK_RETURN || wp == VK_ESCAPE) && !SendMessageW(c->combo, CB_GETDROPPEDSTATE, 0, 0)) {
        CbxEndEdit(c, wp == VK_RETURN ? CBENF_RETURN : CBENF_ESCAPE);
        return 0;
      }
      break;
    case WM_CHAR:
      if (wp == u'\r' || wp == 0x1B) return 0;
      break;
    case WM_SETFOCUS: {
      const LRESULT r = DefSubclassProc(h, msg, wp, lp);
      if (CbxAlive(self, c)) CbxBeginEdit(c);
      return r;
    }
    case WM_KILLFOCUS: {
      const LRESULT r = DefSubclassProc(h, msg, wp, lp);
      const HWND to = reinterpret_cast<HWND>(wp);
      // Focus that moves to the combo, the container, another child of the combo or a window the
      // combo owns stays inside the control, so the edit remains open.
      if (CbxAlive(self, c) && c->editing && to != c->combo && to != self && !(to && GetParent(to) == c->combo) &&
          GetWindow(to, GW_OWNER) != c->combo)
        CbxEndEdit(c, CBENF_KILLFOCUS);
      return r;
    }
    default: break;
  }
  return DefSubclassProc(h, msg, wp, lp);
}

LRESULT CALLBACK CbxComboSub(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
  const HWND self = reinterpret_cast<HWND>(ref);
  Cbx* c = StateOf<Cbx>(self);
  if (!c || c->combo != h) return DefSubclassProc(h, msg, wp, lp);
  switch (msg) {
    case WM_PAINT: {
      const LRESULT r = DefSubclassProc(h, msg, wp, lp);
      if (CbxAlive(self, c)) CbxDrawFieldImage(c);
      return r;
    }
    case WM_LBUTTONDOWN:
      // A press on the image of the edit field may start a drag of the field's text.
      if (c->edit && CbxFieldImage(c) && GET_X_LPARAM(lp) < kFieldInset + CbxImageWidth(c)) {
        c->dragPending = true;
        c->dragAt = POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        SetCapture(h);
        return 0;
      }
      break;
    case WM_MOUSEMOVE:
      if (c->dragPending && (wp & MK_LBUTTON) &&
          (std::abs(GET_X_LPARAM(lp) - c->dragAt.x) > GetSystemMetrics(SM_CXDRAG) ||
           std::abs(GET_Y_LPARAM(lp) - c->dragAt.y) > GetSystemMetrics(SM_CYDRAG))) {
        // The flag goes first because ReleaseCapture sends WM_CAPTURECHANGED, and the capture is
        // given up before the parent is told so that the parent can take it for its own drag.
        c->dragPending = false;
        ReleaseCapture();
        NMCBEDRAGBEGINW d = {};
        d.iItemid = -1;
        CbxCopyText(CbxEditText(c), d.szText, CBEMAXSTRLEN);
        CbxNotify(c, CBEN_DRAGBEGINW, &d.hdr);
        return 0;
      }
      if (c->dragPending) return 0;
      break;
    case WM_LBUTTONUP:
      // A press released without enough movement was a plain click, which puts the focus in the
      // edit.
      if (c->dragPending) {
        c->dragPending = false;
        ReleaseCapture();
        SetFocus(c->edit);
        return 0;
      }
      break;
    case WM_CAPTURECHANGED: c->dragPending = false; break;
    default: break;
  }
  return DefSubclassProc(h, msg, wp, lp);
}

// ---- items -------------------------------------------------------------------------------------------------
LRESULT CbxInsertItem(Cbx* c, const COMBOBOXEXITEMW* src) {
  const HWND self = c->self;
  if (!src || src->iItem < -1) return -1;
  // An index past the end appends: 9 in a list of 4 items becomes 4, just as -1 does. Anything
  // below -1 is refused.
  const int at = src->iItem == -1 || src->iItem > CbxCount(c) ? CbxCount(c) : int(src->iItem);
  CbxItem it;
  CbxTake(&it, *src);
  // The item goes in before the combo's entry, so a draw request sent while the combo inserts
  // already finds it. If the combo fails or picks another place, the item is taken out again,
  // because the two lists must agree index for index.
  c->items.insert(c->items.begin() + at, std::move(it));
  if (int(SendMessageW(c->combo, CB_INSERTSTRING, WPARAM(at), 0)) != at) {
    c->items.erase(c->items.begin() + at);
    return -1;
  }
  NMCOMBOBOXEXW nm = {};
  nm.ceItem = *src;
  nm.ceItem.iItem = at;
  CbxNotify(c, CBEN_INSERTITEM, &nm.hdr);
  if (CbxAlive(self, c)) InvalidateRect(c->combo, nullptr, TRUE);
  return at;
}

LRESULT CbxDeleteItem(Cbx* c, int i) {
  const HWND self = c->self;
  if (!CbxValid(c, i)) return CB_ERR;
  NMCOMBOBOXEXW nm = {};
  nm.ceItem.mask = CBEIF_TEXT | CBEIF_IMAGE | CBEIF_SELECTEDIMAGE | CBEIF_OVERLAY | CBEIF_INDENT | CBEIF_LPARAM;
  nm.ceItem.iItem = i;
  // The notification points at this copy of the text, which stays valid even if the parent changes
  // the items in its handler.
  std::u16string text = c->items[size_t(i)].text;
  nm.ceItem.pszText = c->items[size_t(i)].textCallback ? LPSTR_TEXTCALLBACKW : text.data();
  nm.ceItem.cchTextMax = int(text.size()) + 1;
  nm.ceItem.iImage = c->items[size_t(i)].image;
  nm.ceItem.iSelectedImage = c->items[size_t(i)].selImage;
  nm.ceItem.iOverlay = c->items[size_t(i)].overlay;
  nm.ceItem.iIndent = c->items[size_t(i)].indent;
  nm.ceItem.lParam = c->items[size_t(i)].param;
  CbxNotify(c, CBEN_DELETEITEM, &nm.hdr);
  // The parent was told while the item still existed, so that it could free what param refers to.
  // Since it may have deleted items or the window meanwhile, both are checked again before the
  // removal.
  if (!CbxAlive(self, c) || !CbxValid(c, i)) return CB_ERR;
  c->items.erase(c->items.begin() + i);
  SendMessageW(c->combo, CB_DELETESTRING, WPARAM(i), 0);
  InvalidateRect(c->combo, nullptr, TRUE);
  return CbxCount(c);
}

BOOL CbxGetItem(Cbx* c, COMBOBOXEXITEMW* dst) {
  if (!dst) return FALSE;
  // Index -1 mixes two sources: the text is what stands in the edit, typed or not, and the other
  // fields are those of the selected item. With nothing selected those fields are left as the
  // caller set them, and the result is still TRUE.
  if (dst->iItem == -1) {  // the edit field
    if ((dst->mask & CBEIF_TEXT) && c->edit) CbxCopyText(CbxEditText(c), dst->pszText, dst->cchTextMax);
    const int i = CbxCurSel(c);
    if (CbxValid(c, i)) {
      const CbxItem it = CbxShown(c, i);
      if ((dst->mask & CBEIF_TEXT) && !c->edit) CbxCopyText(it.text, dst->pszText, dst->cchTextMax);
      if (dst->mask & CBEIF_IMAGE) dst->iImage = it.image;
      if (dst->mask & CBEIF_SELECTEDIMAGE) dst->iSelectedImage = it.selImage;
      if (dst->mask & CBEIF_OVERLAY) dst->iOverlay = it.overlay;
      if (dst->mask & CBEIF_INDENT) dst->iIndent = it.indent;
      if (dst->mask & CBEIF_LPARAM) dst->lParam = it.param;
    } else if ((dst->mask & CBEIF_TEXT) && !c->edit) {
      CbxCopyText(u"", dst->pszText, dst->cchTextMax);
    }
    return TRUE;
  }
  if (!CbxValid(c, dst->iItem)) return FALSE;
  const CbxItem it = CbxShown(c, int(dst->iItem));
  if (dst->mask & CBEIF_TEXT) CbxCopyText(it.text, dst->pszText, dst->cchTextMax);
  if (dst->mask & CBEIF_IMAGE) dst->iImage = it.image;
  if (dst->mask & CBEIF_SELECTEDIMAGE) dst->iSelectedImage = it.selImage;
  if (dst->mask & CBEIF_OVERLAY) dst->iOverlay = it.overlay;
  if (dst->mask & CBEIF_INDENT) dst->iIndent = it.indent;
  if (dst->mask & CBEIF_LPARAM) dst->lParam = it.param;
  return TRUE;
}

BOOL CbxSetItem(Cbx* c, const COMBOBOXEXITEMW* src) {
  if (!src) return FALSE;
  if (src->iItem == -1) {  // the edit field's text
    // Changes only what the edit shows; the selected item keeps its text and the field does not
    // count as changed by the user.
    if ((src->mask & CBEIF_TEXT) && c->edit && src->pszText != LPSTR_TEXTCALLBACKW)
      CbxSetEditText(c, src->pszText ? src->pszText : u"");
    InvalidateRect(c->combo, nullptr, TRUE);
    return TRUE;
  }
  if (!CbxValid(c, src->iItem)) return FALSE;
  CbxTake(&c->items[size_t(src->iItem)], *src);
  if (src->iItem == CbxCurSel(c)) CbxShowSelection(c);
  InvalidateRect(c->combo, nullptr, TRUE);
  return TRUE;
}

LRESULT CbxCreate(Cbx* c, const CREATESTRUCTW* cs) {
  const HWND self = c->self;
  // The low two bits hold the combo's kind. CBS_SIMPLE is turned into CBS_DROPDOWN, so the rest of
  // the code has to deal with two kinds only.
  DWORD kind = DWORD(cs->style) & 3u;
  if (kind == CBS_SIMPLE) kind = CBS_DROPDOWN;
  // Owner-drawn without CBS_HASSTRINGS: the combo keeps bare entries, and each drawing request
  // comes to the container, which looks up the item by index.
  const DWORD style = WS_CHILD | WS_VISIBLE | WS_VSCROLL | CBS_OWNERDRAWFIXED | kind |
                      (DWORD(cs->style) & (CBS_AUTOHSCROLL | CBS_NOINTEGRALHEIGHT | CBS_DISABLENOSCROLL |
                                           CBS_UPPERCASE | CBS_LOWERCASE));
  c->combo = CreateWindowExW(0, u"ComboBox", u"", style, 0, 0, cs->cx, std::max(int(cs->cy), 1), self,
                             reinterpret_cast<HMENU>(UINT_PTR(kComboId)), cs->hInstance, nullptr);
  if (!c->combo || !CbxAlive(self, c)) return -1;
  if (kind == CBS_DROPDOWN) {
    for (HWND w = GetWindow(c->combo, GW_CHILD); w; w = GetWindow(w, GW_HWNDNEXT)) {
      WCHAR cls[8];
      if (GetClassNameW(w, cls, 8) && lstrcmpiW(cls, u"Edit") == 0) c->edit = w;
    }
    if (!c->edit) return -1;
    SetWindowSubclass(c->edit, CbxEditSub, 1, reinterpret_cast<DWORD_PTR>(self));
  }
  SetWindowSubclass(c->combo, CbxComboSub, 1, reinterpret_cast<DWORD_PTR>(self));
  // Comes last because it also places the edit, which has to be known by then.
  CbxMeasure(c);
  return 0;
}

LRESULT CbxDispatch(Cbx* c, HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE: return CbxCreate(c, reinterpret_cast<const CREATESTRUCTW*>(lp));
    case WM_DESTROY:
      // The owner frees what the items hold.
      while (!c->items.empty() && CbxAlive(h, c))
        if (CbxDeleteItem(c, CbxCount(c) - 1) == CB_ERR) break;
      return DefWindowProcW(h, msg, wp, lp);
    case WM_SIZE:
      if (c->combo) {
        RECT cr;
        GetWindowRect(c->combo, &cr);
        SetWindowPos(c->combo, nullptr, 0, 0, LOWORD(lp), cr.bottom - cr.top, SWP_NOZORDER | SWP_NOACTIVATE);
        CbxPlaceEdit(c);
      }
      return 0;
    case WM_SETFONT:
      c->font = reinterpret_cast<HFONT>(wp);
      if (c->combo) {
        SendMessageW(c->combo, WM_SETFONT, wp, lp);
        CbxMeasure(c);
      }
      return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(c->font);
    case WM_SETFOCUS:
      if (c->edit || c->combo) SetFocus(c->edit ? c->edit : c->combo);
      return 0;
    case WM_ENABLE:
      if (c->combo) EnableWindow(c->combo, BOOL(wp));
      return 0;
    case WM_SETTEXT:
      if (!c->edit) return FALSE;
      CbxSetEditText(c, lp ? reinterpret_cast<LPCWSTR>(lp) : u"");
      return TRUE;
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
      std::u16string s;
      if (c->edit) {
        s = CbxEditText(c);
      } else if (CbxValid(c, CbxCurSel(c))) {
        s = CbxShown(c, CbxCurSel(c)).text;
      }
      if (msg == WM_GETTEXTLENGTH) return LRESULT(s.size());
      if (!lp || !wp) return 0;
      CbxCopyText(s, reinterpret_cast<LPWSTR>(lp), int(wp));
      // The result leaves out the null: a text of 6 characters with a buffer of 4 copies 3 and
      // returns 3.
      return LRESULT(std::min(s.size(), size_t(wp) - 1));
    }
    case WM_MEASUREITEM: {
      auto* mis = reinterpret_cast<MEASUREITEMSTRUCT*>(lp);
      // This may arrive while the combo is still being created and c->combo is null, so the height
      // comes from the font and images alone.
      if (mis) mis->itemHeight = UINT(CbxLineHeight(c));
      return TRUE;
    }
    case WM_DRAWITEM: {
      const auto* dis = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      if (dis) CbxDrawEntry(c, *dis);
      return TRUE;
    }
    case WM_DELETEITEM: return TRUE;
    case WM_COMMAND: {
      if (reinterpret_cast<HWND>(lp) != c->combo || !c->combo) return 0;
      const int code = HIWORD(wp);
      if (code == CBN_SELCHANGE) CbxShowSelection(c);
      if (code == CBN_EDITCHANGE || code == CBN_EDITUPDATE) {
        if (c->quiet) return 0;
        if (code == CBN_EDITCHANGE) {
          c->changed = true;
          // After Return the focus stays in the edit but the edit has ended, so the next typed
          // change opens a new one.
          if (!c->editing) CbxBeginEdit(c);
        }
      }
      if (code == CBN_DROPDOWN && c->editing) CbxEndEdit(c, CBENF_DROPDOWN);
      if (!CbxAlive(h, c)) return 0;
      // The control's own work is done before the parent hears of it, so on CBN_SELCHANGE the
      // parent already finds the new text in the field, and on CBN_DROPDOWN the end of the edit
      // has been reported.
      SendMessageW(GetParent(h), WM_COMMAND, MAKEWPARAM(UINT(GetDlgCtrlID(h)), UINT(code)), reinterpret_cast<LPARAM>(h));
      return 0;
    }

    case CBEM_INSERTITEMW: return CbxInsertItem(c, reinterpret_cast<const COMBOBOXEXITEMW*>(lp));
    case CBEM_DELETEITEM: return CbxDeleteItem(c, int(wp));
    case CBEM_GETITEMW: return CbxGetItem(c, reinterpret_cast<COMBOBOXEXITEMW*>(lp));
    case CBEM_SETITEMW: return CbxSetItem(c, reinterpret_cast<const COMBOBOXEXITEMW*>(lp));
    case CBEM_SETIMAGELIST: {
      HIMAGELIST old = c->images;
      c->images = reinterpret_cast<HIMAGELIST>(lp);
      CbxMeasure(c);
      InvalidateRect(c->combo, nullptr, TRUE);
      return reinterpret_cast<LRESULT>(old);
    }
    case CBEM_GETIMAGELIST: return reinterpret_cast<LRESULT>(c->images);
    case CBEM_GETCOMBOCONTROL: return reinterpret_cast<LRESULT>(c->combo);
    case CBEM_GETEDITCONTROL: return reinterpret_cast<LRESULT>(c->edit);
    case CBEM_SETEXSTYLE:
    case CBEM_SETEXTENDEDSTYLE: {
      const DWORD old = c->exStyle;
      // Only the bits in the mask change: old style 5 with mask 1 and value 0 gives 4.
      // CBEM_SETEXSTYLE, or a mask of 0, replaces the whole style.
      const DWORD mask = msg == CBEM_SETEXTENDEDSTYLE && wp ? DWORD(wp) : ~DWORD(0);
      c->exStyle = (c->exStyle & ~mask) | (DWORD(lp) & mask);
      CbxPlaceEdit(c);
      InvalidateRect(c->combo, nullptr, TRUE);
      return LRESULT(old);
    }
    case CBEM_GETEXTENDEDSTYLE: return LRESULT(c->exStyle);
    case CBEM_HASEDITCHANGED: return c->changed;

    case CB_RESETCONTENT:
      // Items go one at a time so that the parent gets CBEN_DELETEITEM for each and can free its
      // data.
      while (!c->items.empty() && CbxAlive(h, c))
        if (CbxDeleteItem(c, CbxCount(c) - 1) == CB_ERR) break;
      if (!CbxAlive(h, c)) return CB_OKAY;
      SendMessageW(c->combo, CB_RESETCONTENT, 0, 0);
      CbxSetEditText(c, u"");
      c->changed = false;
      return CB_OKAY;
    case CB_SETCURSEL: {
      const LRESULT r = SendMessageW(c->combo, CB_SETCURSEL, wp, 0);
      if (CbxAlive(h, c)) CbxShowSelection(c);
      return r;
    }
    case CB_GETITEMDATA: return CbxValid(c, INT_PTR(wp)) ? c->items[wp].param : CB_ERR;
    case CB_SETITEMDATA:
      if (!CbxValid(c, INT_PTR(wp))) return CB_ERR;
      c->items[wp].param = lp;
      return TRUE;
    case CB_GETLBTEXTLEN: return CbxValid(c, INT_PTR(wp)) ? LRESULT(CbxShown(c, int(wp)).text.size()) : CB_ERR;
    case CB_GETLBTEXT: {
      if (!CbxValid(c, INT_PTR(wp)) || !lp) return CB_ERR;
      const std::u16string s = CbxShown(c, int(wp)).text;
      // The message carries no buffer size, so the caller must provide room for the length from
      // CB_GETLBTEXTLEN plus the null.
      std::copy_n(s.c_str(), s.size() + 1, reinterpret_cast<LPWSTR>(lp));
      return LRESULT(s.size());
    }
    case CB_FINDSTRINGEXACT: {
      const auto* s = reinterpret_cast<LPCWSTR>(lp);
      if (!s) return CB_ERR;
      const int n = CbxCount(c);
      for (int k = 1; k <= n; ++k) {
        // The search starts after index wp and wraps around to end on wp itself. With 3 items and
        // wp 1 it visits 2, 0, 1; with wp -1 it visits 0, 1, 2.
        const int i = (int(wp) + k) % n;
        if (i >= 0 && lstrcmpiW(c->items[size_t(i)].text.c_str(), s) == 0) return i;
      }
      return CB_ERR;
    }
    case CB_ADDSTRING:
    case CB_INSERTSTRING:
    case CB_FINDSTRING:
    case CB_SELECTSTRING: return CB_ERR;  // items come with CBEM_INSERTITEMW
    default:
      if (msg >= CB_GETEDITSEL && msg <= kLastComboMessage && c->combo) return SendMessageW(c->combo, msg, wp, lp);
      return DefWindowProcW(h, msg, wp, lp);
  }
}

}  // namespace

LRESULT CALLBACK ComboBoxExProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Cbx* c = StateOf<Cbx>(h);
  if (!c) {
    // The state is created with WM_NCCREATE. Messages that come before it, or after WM_NCDESTROY
    // has cleared the slot, get the default handling.
    if (msg != WM_NCCREATE) return DefWindowProcW(h, msg, wp, lp);
    c = new Cbx;
    c->self = h;
    SetWindowLongPtrW(h, 0, reinterpret_cast<LONG_PTR>(c));
    return DefWindowProcW(h, msg, wp, lp);
  }
  if (msg == WM_NCDESTROY) {
    // Clearing the slot and setting doomed makes CbxAlive false for every call still running on
    // this state, before anything else happens.
    SetWindowLongPtrW(h, 0, 0);
    c->doomed = true;
  }
  ++c->depth;
  const LRESULT r = msg == WM_NCDESTROY ? DefWindowProcW(h, msg, wp, lp) : CbxDispatch(c, h, msg, wp, lp);
  // If a parent destroys the window from inside a notification, WM_NCDESTROY runs at depth 2 and
  // leaves the state in place; the outer call then sees through CbxAlive that it must stop,
  // returns here, brings the depth to 0 and frees it.
  if (--c->depth == 0 && c->doomed) delete c;
  return r;
}

}  // namespace qkui

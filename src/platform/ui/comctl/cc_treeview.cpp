// The tree view: items in a hierarchy, shown as rows of the expanded branches, with lines,
// expand buttons, images and labels; selection, expansion, label editing and drag starts told to
// the parent.
//
// Layout: every row is one item height high (the larger of the font's line and the image height,
// plus 2, made even unless TVS_NONEVENHEIGHT). An item at depth d starts at (d + r) * indent, r
// being 1 when root items have lines or buttons (TVS_LINESATROOT); the column of one indent to the
// left of that holds its button and lines. Its image follows, then 2 pixels, then its label, which
// is as wide as the text plus 4.
//
// Item handles are serial numbers looked up on every message: a handle of a deleted item is
// refused. Items deleted while a notification runs stay in memory until the outermost message
// returns, so that no call on the stack reads freed memory.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ui/comctl/cc_internal.h"

namespace qkui {
namespace {

constexpr UINT_PTR kEditTimer = 1;  // a click on the selected label starts an edit after a pause
constexpr int kDefaultIndent = 19;
constexpr int kTvTextPad = 2;
constexpr int kTvImageGap = 2;
constexpr int kButtonSize = 9;
constexpr int kMaxText = 260;

// One item, or the hidden root that TvTree holds by value. Siblings form a doubly linked list
// under their parent. Top-level items have the hidden root as parent and the root itself has none,
// which is where the upward walks stop. A deleted node keeps its memory, with dead set, until
// TreeViewProc empties the graveyard.
struct TvNode {
  // The value handed out as the item handle. It stays 0 until TvInsert registers the node, so a
  // text callback made while a new item is being sorted in carries a null hItem and only lParam
  // tells which item it is.
  uintptr_t id = 0;
  TvNode* parent = nullptr;
  TvNode* first = nullptr;
  TvNode* last = nullptr;  // the last child
  TvNode* next = nullptr;
  TvNode* prev = nullptr;
  std::u16string text;
  bool textCallback = false;
  // Either image index may be I_IMAGECALLBACK; TvImageOf then asks the parent each time the image
  // is needed, unless the answer carries TVIF_DI_SETITEM.
  int image = 0;
  int selImage = 0;
  int children = 0;  // as given with TVIF_CHILDREN (may be I_CHILDRENCALLBACK)
  bool childrenSet = false;
  int integral = 1;
  UINT state = 0;
  LPARAM param = 0;
  int row = -1;     // its row while visible (in the row list of generation rowGen)
  unsigned rowGen = 0;
  int width = -1;   // its label's text width, -1 unknown
  bool dead = false;
};

// The state of one control window, made at WM_NCCREATE and freed by TreeViewProc. The node links
// are the real tree, and rows is a list derived from them. caret, drop, hot, pressed, editing and
// editPending are plain pointers to nodes, so deleting a node has to clear every one that points
// at it; a new pointer of this kind needs the same care in TvDeleteNode.
struct TvTree {
  HWND self = nullptr;
  std::unordered_map<uintptr_t, TvNode*> byHandle;
  // The next handle value. It only counts up, so the handle of a deleted item does not come to
  // name a newer one.
  uintptr_t serial = 0x10000;
  // The hidden root is not in byHandle, so it has no handle and TVM_GETCOUNT does not count it.
  TvNode root;
  TvNode* caret = nullptr;
  TvNode* drop = nullptr;
  TvNode* hot = nullptr;
  std::vector<TvNode*> rows;
  bool rowsDirty = true;
  unsigned rowGen = 1;
  int autoHeight = 0;  // the item height made from the font and the images (0: not known)
  int top = 0;  // the first row shown
  int scrollX = 0;
  // A height set with TVM_SETITEMHEIGHT; 0 means that TvItemHeight works it out from the font and
  // the images.
  int customHeight = 0;
  int indent = kDefaultIndent;
  HIMAGELIST images = nullptr;
  HIMAGELIST stateImages = nullptr;
  HFONT font = nullptr;
  COLORREF bk = CLR_NONE;
  COLORREF fg = CLR_NONE;
  COLORREF line = CLR_DEFAULT;
  BOOL unicode = TRUE;
  bool focused = false;
  // Set while TvUpdateScroll runs, because setting the scroll bars or asking the parent for a
  // label can lead back into it.
  bool updating = false;
  bool scrollDirty = true;
  // Label editing.
  HWND edit = nullptr;
  TvNode* editing = nullptr;
  // The item whose label was clicked, waiting for kEditTimer. A new press, a double click or the
  // deletion of the item clears it.
  TvNode* editPending = nullptr;
  // A button held on an item (or on no item): the click or the drag it becomes.
  bool pressing = false;
  bool pressRight = false;
  TvNode* pressed = nullptr;
  POINT pressAt = {0, 0};
  bool pressOnCaretLabel = false;
  // Lifetime.
  int depth = 0;
  // Set at WM_NCDESTROY. The window is gone, but this object lives on until every TreeViewProc
  // call on the stack has returned.
  bool doomed = false;
  std::vector<TvNode*> graveyard;
};

UINT TvStyle(const TvTree* t) { return UINT(GetWindowLongW(t->self, GWL_STYLE)); }
HFONT TvFontOf(const TvTree* t) { return t->font ? t->font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }
HTREEITEM TvHandleOf(const TvNode* n) { return n ? reinterpret_cast<HTREEITEM>(n->id) : nullptr; }

// Turns a handle from outside into a node. An unknown handle gives null, and so does an item whose
// deletion has begun, even though it is still in the map while its TVN_DELETEITEMW is being sent.
TvNode* TvFind(const TvTree* t, HTREEITEM h) {
  auto it = t->byHandle.find(reinterpret_cast<uintptr_t>(h));
  return it == t->byHandle.end() || it->second->dead ? nullptr : it->second;
}

// To be asked after anything that can run the parent's code, since a handler may destroy the
// control. t itself can still be read then: it is freed only when the outermost message returns.
bool TvAlive(HWND h, const TvTree* t) { return StateOf<TvTree>(h) == t && !t->doomed; }

// Top-level items have depth 0: the hidden root has no parent, so the loop ends before counting
// it. A grandchild of a top-level item gets 2.
int TvDepth(const TvNode* n) {
  int d = 0;
  for (const TvNode* p = n->parent; p && p->parent; p = p->parent) ++d;
  return d;
}

// An item is not its own ancestor, so callers that mean the whole subtree test for equality as
// well.
bool TvIsAncestor(const TvNode* a, const TvNode* n) {
  for (const TvNode* p = n ? n->parent : nullptr; p; p = p->parent)
    if (p == a) return true;
  return false;
}

LRESULT TvNotify(TvTree* t, UINT code, NMHDR* hdr) {
  return SendNotify(GetParent(t->self), t->self, code, hdr, UINT_PTR(GetDlgCtrlID(t->self)));
}

// ---- callbacks -------------------------------------------------------------------------------------------
struct TvShown {
  std::u16string text;
  int image = 0;
  int selImage = 0;
  int children = 0;
};

// Asks the parent for the fields of `mask` (TVIF_TEXT, TVIF_IMAGE, TVIF_SELECTEDIMAGE,
// TVIF_CHILDREN); with TVIF_DI_SETITEM in the answer the item keeps them.
void TvAskParent(TvTree* t, TvNode* n, UINT mask, TvShown* out) {
  NMTVDISPINFOW di = {};
  WCHAR buf[kMaxText + 1] = {};
  di.item.mask = mask;
  di.item.hItem = TvHandleOf(n);
  // The state, the parameter and the present values go along, so that a parent which keeps no
  // handles can find its data through lParam.
  di.item.state = n->state;
  di.item.stateMask = 0xFFFFu;
  di.item.lParam = n->param;
  di.item.pszText = buf;
  di.item.cchTextMax = kMaxText;
  di.item.iImage = n->image;
  di.item.iSelectedImage = n->selImage;
  di.item.cChildren = n->children;
  TvNotify(t, TVN_GETDISPINFOW, &di.hdr);
  if (mask & TVIF_TEXT) {
    // The parent may fill buf or point pszText at a string of its own, so the text is read through
    // the pointer in the answer. LPSTR_TEXTCALLBACKW is a marker and not a readable address, so it
    // counts as empty text.
    const LPCWSTR s = di.item.pszText && di.item.pszText != LPSTR_TEXTCALLBACKW ? di.item.pszText : u"";
    // At most kMaxText characters are taken, so a string that has no terminator within that length
    // is cut there.
    size_t len = 0;
    while (len < size_t(kMaxText) && s[len]) ++len;
    out->text.assign(s, len);
  }
  if (mask & TVIF_IMAGE) out->image = di.item.iImage;
  if (mask & TVIF_SELECTEDIMAGE) out->selImage = di.item.iSelectedImage;
  if (mask & TVIF_CHILDREN) out->children = di.item.cChildren;
  // The handler may have deleted the item. The answer still reaches the caller through out, but a
  // dead node is left as it is.
  if ((di.item.mask & TVIF_DI_SETITEM) && !n->dead) {
    // Once the text is stored the item stops asking for it, and the measured width no longer fits.
    if (mask & TVIF_TEXT) n->text = out->text, n->textCallback = false, n->width = -1;
    if (mask & TVIF_IMAGE) n->image = out->image;
    if (mask & TVIF_SELECTEDIMAGE) n->selImage = out->selImage;
    if (mask & TVIF_CHILDREN) n->children = out->children;
  }
}

std::u16string TvTextOf(TvTree* t, TvNode* n) {
  if (!n->textCallback) return n->text;
  TvShown s;
  TvAskParent(t, n, TVIF_TEXT, &s);
  return s.text;
}

int TvImageOf(TvTree* t, TvNode* n, bool selected) {
  const int v = selected ? n->selImage : n->image;
  if (v != I_IMAGECALLBACK) return v;
  TvShown s;
  TvAskParent(t, n, selected ? TVIF_SELECTEDIMAGE : TVIF_IMAGE, &s);
  return selected ? s.selImage : s.image;
}

// Real children come first, then the count given with TVIF_CHILDREN. A parent can therefore set
// cChildren to 1 on an empty item to get a button, and insert the children when TVN_ITEMEXPANDINGW
// arrives.
int TvChildrenOf(TvTree* t, TvNode* n) {
  if (n->first) return 1;
  if (!n->childrenSet) return 0;
  if (n->children != I_CHILDRENCALLBACK) return n->children;
  TvShown s;
  TvAskParent(t, n, TVIF_CHILDREN, &s);
  return s.children;
}

bool TvHasKids(TvTree* t, TvNode* n) { return TvChildrenOf(t, n) != 0; }

// ---- rows and metrics -----------------------------------------------------------------------------------------
void TvCollectRows(TvNode* n, unsigned gen, std::vector<TvNode*>* rows) {
  for (TvNode* c = n->first; c; c = c->next) {
    c->row = int(rows->size());
    c->rowGen = gen;
    rows->push_back(c);
    if (c->state & TVIS_EXPANDED) TvCollectRows(c, gen, rows);
  }
}

// The visible items, top to bottom. Rebuilt after every change of the tree's shape (the old
// list may hold deleted items, which are never touched).
std::vector<TvNode*>& TvRows(TvTree* t) {
  if (t->rowsDirty) {
    t->rows.clear();
    // A new generation makes every stored row number out of date at once, without visiting the
    // items that are now hidden.
    ++t->rowGen;
    TvCollectRows(&t->root, t->rowGen, &t->rows);
    t->rowsDirty = false;
  }
  return t->rows;
}

// Gives -1 for null, dead or hidden items. Example: an item has row 12 from generation 5, then its
// branch is collapsed and the list is rebuilt as generation 6. The walk does not reach the item,
// it keeps generation 5, and the mismatch yields -1.
int TvRowOf(TvTree* t, const TvNode* n) {
  TvRows(t);
  return n && !n->dead && n->rowGen == t->rowGen ? n->row : -1;
}

// A height set by message wins, then the cached one, and only then is the font measured. Example:
// a 17 pixel font without images gives 17 + 2 = 19, and the even rule makes it 20. Whatever
// changes the font, the images or the style must set autoHeight to 0.
int TvItemHeight(TvTree* t) {
  if (t->customHeight > 0) return t->customHeight;
  if (t->autoHeight > 0) return t->autoHeight;
  HDC dc = GetDC(t->self);
  HGDIOBJ old = SelectObject(dc, TvFontOf(t));
  TEXTMETRICW tm = {};
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(t->self, dc);
  int icx = 0, icy = 0;
  if (t->images) ImageList_GetIconSize(t->images, &icx, &icy);
  int h = std::max(int(tm.tmHeight), icy) + 2;
  if (!(TvStyle(t) & TVS_NONEVENHEIGHT)) h += h & 1;
  t->autoHeight = h;
  return h;
}

RECT TvClient(const TvTree* t) {
  RECT rc;
  GetClientRect(t->self, &rc);
  return rc;
}

// Counts whole rows only: a client height of 100 with rows of 18 gives 5, the cut-off sixth not
// included. The result is 0 when not even one row fits, so callers that step by a page raise it to
// 1.
int TvPageRows(TvTree* t) { return std::max(0, int(TvClient(t).bottom) / TvItemHeight(t)); }

bool TvRootLines(const TvTree* t) {
  const UINT s = TvStyle(t);
  return (s & TVS_LINESATROOT) && (s & (TVS_HASLINES | TVS_HASBUTTONS));
}

int TvTextWidth(TvTree* t, TvNode* n) {
  // The cached width is not used for callback text, as the parent may answer differently each
  // time.
  if (n->width >= 0 && !n->textCallback) return n->width;
  const std::u16string s = TvTextOf(t, n);
  HDC dc = GetDC(t->self);
  HGDIOBJ old = SelectObject(dc, TvFontOf(t));
  SIZE sz = {0, 0};
  GetTextExtentPoint32W(dc, s.c_str(), int(s.size()), &sz);
  SelectObject(dc, old);
  ReleaseDC(t->self, dc);
  // Measuring may have asked the parent, which may have deleted the item.
  if (!n->dead) n->width = int(sz.cx);
  return int(sz.cx);
}

// The horizontal places of a row's parts, in client coordinates.
struct TvRowGeo {
  int start;       // where the image (or the label) begins
  int imageRight;  // where the image ends (start without images)
  int labelLeft;
  int labelRight;
};

// Example with lines at the root, indent 19, no scrolling and 16 pixel images: an item of depth 2
// starts at (2 + 1) * 19 = 57, its image ends at 73, its label begins at 75, and a text of 30
// pixels ends the label at 75 + 30 + 4 = 109. Callback text is fetched here, so the call can run
// the parent's code.
TvRowGeo TvGeoOf(TvTree* t, TvNode* n) {
  TvRowGeo g;
  g.start = (TvDepth(n) + (TvRootLines(t) ? 1 : 0)) * t->indent - t->scrollX;
  int icx = 0, icy = 0;
  if (t->images) ImageList_GetIconSize(t->images, &icx, &icy);
  g.imageRight = g.start + icx;
  g.labelLeft = t->images ? g.imageRight + kTvImageGap : g.start;
  g.labelRight = g.labelLeft + TvTextWidth(t, n) + 2 * kTvTextPad;
  return g;
}

void TvUpdateScroll(TvTree* t) {
  // Showing or hiding a scroll bar changes the client area and sends WM_SIZE from inside this
  // function; without the flag such a nested message could start the work again.
  if (t->updating) return;
  t->updating = true;
  // Cleared before the work and not after it, so that a change arriving meanwhile marks the bars
  // again and the next message brings them up to date.
  t->scrollDirty = false;
  const std::vector<TvNode*>& rows = TvRows(t);
  const int page = TvPageRows(t);
  // The last page stays full: with 20 rows and a page of 5, top can be at most 15. The bar agrees,
  // as its last position is nMax - nPage + 1 = 19 - 5 + 1 = 15.
  t->top = std::clamp(t->top, 0, std::max(0, int(rows.size()) - page));
  const UINT style = TvStyle(t);
  if (!(style & TVS_NOSCROLL)) {
    SCROLLINFO si = {};
    si.cbSize = sizeof si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    si.nMax = std::max(0, int(rows.size()) - 1);
    si.nPage = UINT(page);
    si.nPos = t->top;
    SetScrollInfo(t->self, SB_VERT, &si, TRUE);
    if (!(style & TVS_NOHSCROLL)) {
      int widest = 0;
      // TvGeoOf gives client coordinates, so scrollX is added back to get the width of the
      // content. This measures the label of every visible item, and is the costly part that
      // TvChanged puts off.
      for (TvNode* n : rows) widest = std::max(widest, TvGeoOf(t, n).labelRight + t->scrollX);
      const int w = int(TvClient(t).right);
      t->scrollX = std::clamp(t->scrollX, 0, std::max(0, widest - w));
      si.nMax = std::max(0, widest - 1);
      si.nPage = UINT(std::max(0, w));
      si.nPos = t->scrollX;
      SetScrollInfo(t->self, SB_HORZ, &si, TRUE);
    }
  }
  t->updating = false;
}

// The shape changed: the rows are made again when next needed, and the scroll bars before the
// next message that may look at them (not after every insertion: filling a tree stays linear).
void TvChanged(TvTree* t) {
  t->rowsDirty = true;
  t->scrollDirty = true;
  InvalidateRect(t->self, nullptr, TRUE);
}

void TvScrollTo(TvTree* t, int top) {
  const int page = TvPageRows(t);
  top = std::clamp(top, 0, std::max(0, int(TvRows(t).size()) - page));
  if (top == t->top) return;
  t->top = top;
  TvUpdateScroll(t);
  InvalidateRect(t->self, nullptr, TRUE);
}

// Scrolls a visible row into the page.
void TvScrollIntoView(TvTree* t, TvNode* n) {
  const int r = TvRowOf(t, n);
  if (r < 0) return;
  // A row above the page becomes its first row and a row below becomes its last. With top 10 and a
  // page of 5, row 3 gives top 3, and row 20 gives 20 - 5 + 1 = 16, so that rows 16 to 20 show.
  const int page = std::max(1, TvPageRows(t));
  if (r < t->top)
    TvScrollTo(t, r);
  else if (r >= t->top + page)
    TvScrollTo(t, r - page + 1);
}

// ---- hit testing -----------------------------------------------------------------------------------------------
TVHITTESTINFO TvHitTest(TvTree* t, POINT p) {
  TVHITTESTINFO hi = {};
  hi.pt = p;
  const RECT rc = TvClient(t);
  if (p.y < 0) hi.flags |= TVHT_ABOVE;
  if (p.y >= rc.bottom) hi.flags |= TVHT_BELOW;
  if (p.x < 0) hi.flags |= TVHT_TOLEFT;
  if (p.x >= rc.right) hi.flags |= TVHT_TORIGHT;
  // Outside the client area several flags can be set together, for instance above and to the left,
  // and no item is looked for.
  if (hi.flags) return hi;
  const int h = TvItemHeight(t);
  // With top 3 and a height of 18, y = 40 falls in row 3 + 40 / 18 = 5.
  const int r = t->top + p.y / h;
  const std::vector<TvNode*>& rows = TvRows(t);
  if (r >= int(rows.size())) {
    hi.flags = TVHT_NOWHERE;
    return hi;
  }
  TvNode* n = rows[size_t(r)];
  const TvRowGeo g = TvGeoOf(t, n);
  hi.hItem = TvHandleOf(n);
  // The button's place is the whole indent left of the item's start, not just the drawn box.
  // Top-level items have this column only when the root has lines or buttons.
  const bool buttonColumn = (TvDepth(n) > 0 || TvRootLines(t)) && p.x >= g.start - t->indent;
  if (p.x < g.start)
    hi.flags = buttonColumn && (TvStyle(t) & TVS_HASBUTTONS) && TvHasKids(t, n) ? TVHT_ONITEMBUTTON : TVHT_ONITEMINDENT;
  else if (p.x < g.imageRight)
    hi.flags = TVHT_ONITEMICON;
  else if (p.x >= g.labelLeft && p.x < g.labelRight)
    hi.flags = TVHT_ONITEMLABEL;
  else if (p.x < g.labelLeft)
    hi.flags = TVHT_ONITEMICON;  // the gap after the image
  else
    hi.flags = TVHT_ONITEMRIGHT;
  return hi;
}

// ---- item records --------------------------------------------------------------------------------------------
void TvDescribe(TvTree* t, TvNode* n, TVITEMW* it) {
  (void)t;
  *it = TVITEMW{};
  if (!n) return;
  it->mask = TVIF_HANDLE | TVIF_STATE | TVIF_PARAM;
  it->hItem = TvHandleOf(n);
  it->state = n->state;
  it->stateMask = 0xFFFFu;
  it->lParam = n->param;
}

// Copies only the fields named in the mask. Null text becomes empty text, and the width is
// forgotten with the old label.
void TvTakeItem(TvNode* n, const TVITEMW& src, bool ex) {
  const UINT m = src.mask;
  if (m & TVIF_TEXT) {
    n->textCallback = src.pszText == LPSTR_TEXTCALLBACKW;
    n->text = n->textCallback || !src.pszText ? u"" : std::u16string(src.pszText, size_t(lstrlenW(src.pszText)));
    n->width = -1;
  }
  if (m & TVIF_IMAGE) n->image = src.iImage;
  if (m & TVIF_SELECTEDIMAGE) n->selImage = src.iSelectedImage;
  if (m & TVIF_PARAM) n->param = src.lParam;
  if (m & TVIF_CHILDREN) n->children = src.cChildren, n->childrenSet = true;
  // Only the bits in stateMask change: state 0x22 with stateMask 0x20 and a new state of 0 becomes
  // 0x02.
  if (m & TVIF_STATE) n->state = (n->state & ~src.stateMask) | (src.state & src.stateMask);
  if ((m & TVIF_INTEGRAL) && ex) n->integral = std::max(1, reinterpret_cast<const TVITEMEXW&>(src).iIntegral);
}

// Reads an item for TVM_GETITEMW. What the node holds is put into s first, then one call to the
// parent overwrites just the fields it has to supply. FALSE means that the item was deleted during
// that call.
BOOL TvGiveItem(TvTree* t, TvNode* n, TVITEMW* dst) {
  const UINT m = dst->mask;
  UINT ask = 0;
  if ((m & TVIF_TEXT) && n->textCallback) ask |= TVIF_TEXT;
  if ((m & TVIF_IMAGE) && n->image == I_IMAGECALLBACK) ask |= TVIF_IMAGE;
  if ((m & TVIF_SELECTEDIMAGE) && n->selImage == I_IMAGECALLBACK) ask |= TVIF_SELECTEDIMAGE;
  // The parent is not asked about children while real ones exist, the same precedence as in
  // TvChildrenOf.
  if ((m & TVIF_CHILDREN) && n->childrenSet && n->children == I_CHILDRENCALLBACK && !n->first) ask |= TVIF_CHILDREN;
  TvShown s;
  s.text = n->text, s.image = n->image, s.selImage = n->selImage;
  s.children = n->first ? 1 : n->childrenSet ? n->children : 0;
  if (ask) TvAskParent(t, n, ask, &s);
  if (n->dead) return FALSE;
  if ((m & TVIF_TEXT) && dst->pszText && dst->cchTextMax > 0) {
    // Room is kept for the terminator: with cchTextMax 5, "Folder" is returned as "Fold".
    const size_t k = std::min(s.text.size(), size_t(dst->cchTextMax - 1));
    std::copy_n(s.text.data(), k, dst->pszText);
    dst->pszText[k] = 0;
  }
  if (m & TVIF_IMAGE) dst->iImage = s.image;
  if (m & TVIF_SELECTEDIMAGE) dst->iSelectedImage = s.selImage;
  if (m & TVIF_PARAM) dst->lParam = n->param;
  if (m & TVIF_STATE) dst->state = n->state & dst->stateMask;
  if (m & TVIF_CHILDREN) dst->cChildren = s.children;
  if (m & TVIF_INTEGRAL) reinterpret_cast<TVITEMEXW*>(dst)->iIntegral = n->integral;
  return TRUE;
}

// ---- expansion --------------------------------------------------------------------------------------------------
bool TvSelect(TvTree* t, TvNode* n, UINT action, bool singleExpand);

// Expands or collapses an item. The parent is asked (TVN_ITEMEXPANDINGW, TRUE refuses) and told
// (TVN_ITEMEXPANDEDW) when the user acts, and for messages until the item was once expanded.
bool TvExpand(TvTree* t, TvNode* n, UINT code, bool byUser) {
  if (!n || n->dead) return false;
  const HWND self = t->self;
  UINT op = code & 3u;
  // A toggle is settled before anything else, so the parent sees a plain expand or collapse in
  // nm.action.
  if (op == TVE_TOGGLE) op = (n->state & TVIS_EXPANDED) ? TVE_COLLAPSE : TVE_EXPAND;
  const bool reset = (code & TVE_COLLAPSERESET) && op == TVE_COLLAPSE;
  if (op == TVE_EXPAND) {
    // Expanding an expanded item succeeds without a notification, while collapsing a collapsed one
    // returns false unless its children are to be dropped as well.
    if (n->state & TVIS_EXPANDED) return true;
    // Asking for the child count may run the parent's code, hence the second look at dead.
    if (!TvHasKids(t, n) || n->dead) return false;
  } else if (op == TVE_COLLAPSE) {
    if (!(n->state & TVIS_EXPANDED) && !reset) return false;
  } else {
    return false;
  }
  // Worked out before the state changes. TVIS_EXPANDEDONCE stays set after the first expansion, so
  // later TVM_EXPAND messages are silent, whereas keys and mouse clicks notify each time.
  const bool notify = byUser || !(n->state & TVIS_EXPANDEDONCE) || reset;
  NMTREEVIEWW nm = {};
  nm.action = op | (reset ? TVE_COLLAPSERESET : 0u);
  if (notify) {
    TvDescribe(t, n, &nm.itemNew);
    if (TvNotify(t, TVN_ITEMEXPANDINGW, &nm.hdr)) return false;
    if (!TvAlive(self, t) || n->dead) return false;
  }
  if (op == TVE_EXPAND) {
    n->state |= TVIS_EXPANDED | TVIS_EXPANDEDONCE;
  } else {
    n->state &= ~TVIS_EXPANDED;
    // A caret inside the closing branch would be on a hidden row, so it moves to the item being
    // collapsed. The parent can refuse that, and then the caret stays where it was.
    if (t->caret && TvIsAncestor(n, t->caret)) TvSelect(t, n, TVC_UNKNOWN, false);
    if (!TvAlive(self, t) || n->dead) return false;
    if (reset) {
      while (n->first) SendMessageW(self, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TvHandleOf(n->first)));
      if (!TvAlive(self, t) || n->dead) return false;
      // With the flag gone the next expansion asks the parent again, even for a message, so the
      // parent can fill the emptied branch anew.
      n->state &= ~TVIS_EXPANDEDONCE;
    }
  }
  TvChanged(t);
  if (notify) {
    // The record is made again because the state bits have changed since the first notification.
    TvDescribe(t, n, &nm.itemNew);
    TvNotify(t, TVN_ITEMEXPANDEDW, &nm.hdr);
  }
  return true;
}

// Expands the ancestors of an item (as messages do).
void TvExpandAncestors(TvTree* t, TvNode* n) {
  // Handles are collected rather than pointers, since each expansion can run handlers that delete
  // items. The list runs from the nearest parent outwards and is walked backwards, so the
  // outermost branch opens first. If the window goes meanwhile its map is emptied and the
  // remaining lookups find nothing.
  std::vector<uintptr_t> chain;
  for (TvNode* p = n->parent; p && p->parent; p = p->parent) chain.push_back(p->id);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    TvNode* p = TvFind(t, reinterpret_cast<HTREEITEM>(*it));
    if (p && !(p->state & TVIS_EXPANDED)) TvExpand(t, p, TVE_EXPAND, false);
  }
}

// ---- selection --------------------------------------------------------------------------------------------------
// Moves the caret to n (null: none), asking the parent (TVN_SELCHANGINGW) and telling it
// (TVN_SELCHANGEDW) with the action. False when refused.
bool TvSelect(TvTree* t, TvNode* n, UINT action, bool singleExpand) {
  const HWND self = t->self;
  TvNode* old = t->caret;
  // Selecting the caret again succeeds without telling the parent, and skips the expanding and
  // scrolling too.
  if (n == old) return true;
  NMTREEVIEWW nm = {};
  nm.action = action;
  TvDescribe(t, old, &nm.itemOld);
  TvDescribe(t, n, &nm.itemNew);
  if (TvNotify(t, TVN_SELCHANGINGW, &nm.hdr)) return false;
  if (!TvAlive(self, t) || (n && n->dead)) return false;
  // The handler may itself have moved the selection, so the caret is read again; otherwise the
  // wrong item would lose its selected bit.
  old = t->caret;
  if (old) old->state &= ~TVIS_SELECTED;
  // The pointer and the TVIS_SELECTED bit change together. The pointer decides what is painted as
  // selected, while the bit is what the parent reads back.
  t->caret = n;
  if (n) {
    n->state |= TVIS_SELECTED;
    TvExpandAncestors(t, n);
    if (!TvAlive(self, t)) return false;
    if (singleExpand && (TvStyle(t) & TVS_SINGLEEXPAND)) {
      // With single expansion the branch that is left closes, unless the new item lies inside it,
      // where closing it would hide the new caret.
      if (old && !old->dead && !TvIsAncestor(old, n) && (old->state & TVIS_EXPANDED)) TvExpand(t, old, TVE_COLLAPSE, true);
      if (!TvAlive(self, t) || n->dead) return false;
      TvExpand(t, n, TVE_EXPAND, true);
      if (!TvAlive(self, t) || n->dead) return false;
    }
    // Expanding ancestors can delete n. TvScrollIntoView then gets row -1 for it and does nothing.
    TvScrollIntoView(t, n);
  }
  InvalidateRect(self, nullptr, TRUE);
  // A deleted old item is reported as an empty record, and the new one is taken from t->caret
  // because a handler may have changed it since it was set above.
  TvDescribe(t, old && !old->dead ? old : nullptr, &nm.itemOld);
  TvDescribe(t, t->caret, &nm.itemNew);
  TvNotify(t, TVN_SELCHANGEDW, &nm.hdr);
  return true;
}

// Marks the drop target, or clears it when n is null. It is independent of the caret, and no
// notification is sent.
void TvSetDropHilite(TvTree* t, TvNode* n) {
  if (t->drop) t->drop->state &= ~TVIS_DROPHILITED;
  t->drop = n;
  if (n) n->state |= TVIS_DROPHILITED;
  InvalidateRect(t->self, nullptr, TRUE);
}

// ---- insertion and deletion --------------------------------------------------------------------------------------
void TvLink(TvNode* parent, TvNode* after, TvNode* n) {  // after null: first
  n->parent = parent;
  n->prev = after;
  n->next = after ? after->next : parent->first;
  if (n->next)
    n->next->prev = n;
  else
    parent->last = n;
  if (after)
    after->next = n;
  else
    parent->first = n;
}

// Takes n out of its sibling list but leaves its parent pointer, which TvDeleteNode clears
// afterwards.
void TvUnlink(TvNode* n) {
  if (n->prev)
    n->prev->next = n->next;
  else if (n->parent)
    n->parent->first = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else if (n->parent)
    n->parent->last = n->prev;
  n->prev = n->next = nullptr;
}

// The new node is neither in the map nor in the tree until its place is known, so on a failure
// before that deleting it is enough. Returns null for an unknown parent, or when hInsertAfter is
// not a child of that parent.
HTREEITEM TvInsert(TvTree* t, const TVINSERTSTRUCTW* tis) {
  if (!tis) return nullptr;
  TvNode* parent = !tis->hParent || tis->hParent == TVI_ROOT ? &t->root : TvFind(t, tis->hParent);
  if (!parent) return nullptr;
  auto* n = new TvNode;
  TvTakeItem(n, tis->item, true);
  // These two bits mirror t->caret and t->drop, so a new item may not bring them along.
  n->state &= ~(TVIS_SELECTED | TVIS_DROPHILITED);
  TvNode* after = nullptr;
  const HTREEITEM where = tis->hInsertAfter;
  if (where == TVI_FIRST) {
    after = nullptr;
  } else if (where == TVI_LAST || !where) {
    after = parent->last;
  } else if (where == TVI_SORT) {
    const std::u16string key = TvTextOf(t, n);
    // Folders are mostly listed in order: a label after the last one goes last at once.
    TvNode* tail = parent->last;
    const std::u16string tailText = tail && tail->textCallback ? TvTextOf(t, tail) : std::u16string();
    const bool atEnd = tail && lstrcmpiW(key.c_str(), tail->textCallback ? tailText.c_str() : tail->text.c_str()) >= 0;
    // Stops at the first label greater than the key, so equal labels keep the order of insertion.
    // With b, d and f in the list, a new d goes after the old d. The search relies on the siblings
    // being sorted already.
    for (TvNode* c = atEnd ? nullptr : parent->first; c; c = c->next) {
      const std::u16string asked = c->textCallback ? TvTextOf(t, c) : std::u16string();
      if (lstrcmpiW(key.c_str(), c->textCallback ? asked.c_str() : c->text.c_str()) < 0) break;
      after = c;
    }
    if (atEnd) after = tail;
  } else {
    after = TvFind(t, where);
    if (!after || after->parent != parent) {
      delete n;
      return nullptr;
    }
  }
  // TVI_SORT may have fetched labels from the parent, whose handler can destroy the window, the
  // parent item or the chosen neighbour.
  if (!TvAlive(t->self, t) || parent->dead || (after && after->dead)) {  // a callback destroyed it meanwhile
    delete n;
    return nullptr;
  }
  n->id = t->serial++;
  t->byHandle[n->id] = n;
  TvLink(parent, after, n);
  TvChanged(t);
  return TvHandleOf(n);
}

void TvEndEdit(TvTree* t, bool cancel, bool notify);

// Deletes an item and its subtree, the children first, telling the parent of each
// (TVN_DELETEITEMW).
void TvDeleteNode(TvTree* t, TvNode* n, bool notify) {
  if (n->dead) return;
  // Set before anything else: from here TvFind refuses the handle, and a second delete of the same
  // node returns at once.
  n->dead = true;
  // The edit is cancelled without a notification, since its label is going away.
  if (t->editing == n) TvEndEdit(t, true, false);
  while (n->first && !t->doomed) TvDeleteNode(t, n->first, notify);
  if (t->doomed) return;  // the window went meanwhile: its end frees every item
  if (notify && TvAlive(t->self, t)) {
    NMTREEVIEWW nm = {};
    // The parent gets the handle and lParam, enough to release its own data. It cannot look the
    // item up any more, so lParam has to be in the record.
    nm.itemOld.mask = TVIF_HANDLE | TVIF_PARAM;
    nm.itemOld.hItem = TvHandleOf(n);
    nm.itemOld.lParam = n->param;
    TvNotify(t, TVN_DELETEITEMW, &nm.hdr);
    while (n->first && !t->doomed) TvDeleteNode(t, n->first, notify);  // children added by the handler
    if (t->doomed) return;
  }
  TvUnlink(n);
  n->parent = nullptr;
  t->byHandle.erase(n->id);
  // No pointer in the tree's state may outlast the node. The row list can still hold it, so it is
  // marked for rebuilding.
  if (t->caret == n) t->caret = nullptr;
  if (t->drop == n) t->drop = nullptr;
  if (t->hot == n) t->hot = nullptr;
  if (t->pressed == n) t->pressed = nullptr;
  if (t->editPending == n) t->editPending = nullptr;
  t->rowsDirty = true;
  t->graveyard.push_back(n);
}

// Handles TVM_DELETEITEM. A null handle or TVI_ROOT empties the whole tree, dropping the caret
// without selection messages; otherwise one item and its subtree go.
BOOL TvDeleteItem(TvTree* t, HTREEITEM h) {
  const HWND self = t->self;
  if (!h || h == TVI_ROOT) {
    TvEndEdit(t, true, false);
    if (t->caret) t->caret->state &= ~TVIS_SELECTED;
    t->caret = nullptr;
    while (t->root.first && TvAlive(self, t)) TvDeleteNode(t, t->root.first, true);
    if (!TvAlive(self, t)) return TRUE;
    t->top = 0;
    t->scrollX = 0;
    TvChanged(t);
    return TRUE;
  }
  TvNode* n = TvFind(t, h);
  if (!n) return FALSE;
  // The caret moves off the subtree first: to the next sibling, else the previous, else the parent.
  if (t->caret && (t->caret == n || TvIsAncestor(n, t->caret))) {
    TvNode* to = n->next ? n->next : n->prev ? n->prev : n->parent != &t->root ? n->parent : nullptr;
    // When the parent refuses to move the selection, the caret is taken away without a further
    // notification, because the item under it is about to go.
    if (!TvSelect(t, to, TVC_UNKNOWN, false) && TvAlive(self, t) && !n->dead && t->caret) {
      t->caret->state &= ~TVIS_SELECTED;
      t->caret = nullptr;
    }
    // A handler run by the selection change may already have deleted the item, and then the work
    // is done.
    if (!TvAlive(self, t) || n->dead) return TRUE;
  }
  TvDeleteNode(t, n, true);
  if (TvAlive(self, t)) TvChanged(t);
  return TRUE;
}

// ---- sorting --------------------------------------------------------------------------------------------------
template <class Less>
void TvSortKids(TvNode* p, bool recurse, const Less& less) {
  std::vector<TvNode*> kids;
  for (TvNode* c = p->first; c; c = c->next) kids.push_back(c);
  std::stable_sort(kids.begin(), kids.end(), less);
  p->first = nullptr;
  TvNode* last = nullptr;
  for (TvNode* c : kids) {
    c->prev = last;
    c->next = nullptr;
    if (last)
      last->next = c;
    else
      p->first = c;
    last = c;
  }
  p->last = last;
  if (recurse)
    for (TvNode* c : kids) TvSortKids(c, true, less);
}

// ---- painting -------------------------------------------------------------------------------------------------
COLORREF TvBackOf(const TvTree* t) { return t->bk != CLR_NONE ? t->bk : GetSysColor(COLOR_WINDOW); }
COLORREF TvTextColourOf(const TvTree* t) { return t->fg != CLR_NONE ? t->fg : GetSysColor(COLOR_WINDOWTEXT); }
COLORREF TvLineOf(const TvTree* t) { return t->line != CLR_DEFAULT ? t->line : GetSysColor(COLOR_GRAYTEXT); }

// Only pixels with an even x + y are set: at x = 47 from y0 = 18 the first dot is at y = 19. Lines
// drawn separately for each row therefore join without a break in the pattern, and meet the
// horizontal ones in step.
void TvDottedV(HDC dc, int x, int y0, int y1, COLORREF c) {
  for (int y = y0 + ((y0 ^ x) & 1); y < y1; y += 2) SetPixelV(dc, x, y, c);
}
void TvDottedH(HDC dc, int x0, int x1, int y, COLORREF c) {
  for (int x = x0 + ((x0 ^ y) & 1); x < x1; x += 2) SetPixelV(dc, x, y, c);
}

void TvPaintLinesAndButton(TvTree* t, HDC dc, TvNode* n, const TvRowGeo& g, int y, int h) {
  const UINT style = TvStyle(t);
  const bool rootCol = TvDepth(n) > 0 || TvRootLines(t);
  const int mid = y + h / 2;
  if ((style & TVS_HASLINES) && rootCol) {
    const COLORREF c = TvLineOf(t);
    // The lines run through the middle of the item's own indent column: a start of 57 and an
    // indent of 19 give x = 48.
    const int cx = g.start - t->indent / 2;
    TvDottedH(dc, cx, g.start, mid, c);
    const bool firstRoot = !n->prev && n->parent == &t->root;
    // The vertical line reaches up to the row above, except for the very first top-level item. It
    // runs to the bottom of the row only when a sibling follows, and otherwise ends at the middle,
    // making a corner.
    TvDottedV(dc, cx, firstRoot ? mid : y, n->next ? y + h : mid + 1, c);
    // The lines of the ancestors that have siblings below.
    int x = cx - t->indent;
    // Goes one ancestor up and one indent to the left at a time. An ancestor at the top level
    // counts only when the root has a column of its own.
    for (TvNode* p = n->parent; p && p->parent && (p->parent != &t->root || TvRootLines(t)); p = p->parent, x -= t->indent)
      if (p->next) TvDottedV(dc, x, y, y + h, c);
  }
  if ((style & TVS_HASBUTTONS) && rootCol && TvHasKids(t, n)) {
    const int cx = g.start - t->indent / 2;
    // A 9 pixel box centred on the lines: for a centre of 48 it covers x = 44 to 52. The bar
    // inside is 5 pixels wide, and a collapsed item gets the upright post too, turning the minus
    // into a plus.
    RECT b = {cx - kButtonSize / 2, mid - kButtonSize / 2, cx - kButtonSize / 2 + kButtonSize,
              mid - kButtonSize / 2 + kButtonSize};
    HBRUSH back = CreateSolidBrush(TvBackOf(t));
    FillRect(dc, &b, back);
    DeleteObject(back);
    HBRUSH frame = CreateSolidBrush(GetSysColor(COLOR_GRAYTEXT));
    FrameRect(dc, &b, frame);
    DeleteObject(frame);
    HBRUSH ink = CreateSolidBrush(TvTextColourOf(t));
    RECT bar = {b.left + 2, mid, b.right - 2, mid + 1};
    FillRect(dc, &bar, ink);
    if (!(n->state & TVIS_EXPANDED)) {
      RECT post = {cx, b.top + 2, cx + 1, b.bottom - 2};
      FillRect(dc, &post, ink);
    }
    DeleteObject(ink);
  }
}

// Paints the background, then each row that falls in the client area, with custom draw stages
// around them. Nearly every step can call the parent, so each is followed by a test of the window
// or of the item before more is drawn.
void TvPaint(TvTree* t, HDC dc) {
  const HWND self = t->self;
  const RECT rc = TvClient(t);
  HBRUSH back = CreateSolidBrush(TvBackOf(t));
  FillRect(dc, &rc, back);
  DeleteObject(back);
  NMTVCUSTOMDRAW cd = {};
  cd.nmcd.dwDrawStage = CDDS_PREPAINT;
  cd.nmcd.hdc = dc;
  cd.nmcd.rc = rc;
  const LRESULT pre = TvNotify(t, NM_CUSTOMDRAW, &cd.nmcd.hdr);
  if (!TvAlive(self, t) || (pre & CDRF_SKIPDEFAULT)) return;
  HGDIOBJ oldFont = SelectObject(dc, TvFontOf(t));
  SetBkMode(dc, TRANSPARENT);
  const UINT style = TvStyle(t);
  const int h = TvItemHeight(t);
  int icx = 0, icy = 0;
  if (t->images) ImageList_GetIconSize(t->images, &icx, &icy);
  const std::vector<TvNode*> rows = TvRows(t);  // a copy: callbacks may change the tree
  for (int r = t->top; r < int(rows.size()); ++r) {
    const int y = (r - t->top) * h;
    if (y >= rc.bottom) break;
    TvNode* n = rows[size_t(r)];
    if (n->dead) continue;
    const bool selected = n == t->caret;
    // The drop target is painted as selected whatever the focus. The caret item shows only with
    // the focus or with TVS_SHOWSELALWAYS, and without the focus it gets the grey button face
    // instead of the highlight colour.
    const bool shownSelected = (selected && (t->focused || (style & TVS_SHOWSELALWAYS))) || n == t->drop;
    const bool highlight = n == t->drop || (selected && t->focused);
    cd.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
    cd.nmcd.rc = RECT{0, y, rc.right, y + h};
    cd.nmcd.dwItemSpec = DWORD_PTR(n->id);
    cd.nmcd.uItemState = (selected ? CDIS_SELECTED : 0u) | (selected && t->focused ? CDIS_FOCUS : 0u) |
                         (n == t->hot ? CDIS_HOT : 0u) | (IsWindowEnabled(self) ? 0u : CDIS_DISABLED);
    cd.nmcd.lItemlParam = n->param;
    cd.iLevel = TvDepth(n);
    // The colours are set before the item notification and used after it, so a custom draw handler
    // can replace them in the record.
    cd.clrText = shownSelected ? GetSysColor(highlight ? COLOR_HIGHLIGHTTEXT : COLOR_BTNTEXT)
                               : n == t->hot ? GetSysColor(COLOR_HOTLIGHT) : TvTextColourOf(t);
    cd.clrTextBk = shownSelected ? GetSysColor(highlight ? COLOR_HIGHLIGHT : COLOR_BTNFACE) : TvBackOf(t);
    LRESULT itemAnswer = 0;
    if (pre & CDRF_NOTIFYITEMDRAW) {
      itemAnswer = TvNotify(t, NM_CUSTOMDRAW, &cd.nmcd.hdr);
      if (!TvAlive(self, t)) return;
      if (n->dead || (itemAnswer & CDRF_SKIPDEFAULT)) continue;
    }
    const TvRowGeo g = TvGeoOf(t, n);
    TvPaintLinesAndButton(t, dc, n, g, y, h);
    if (t->images) {
      const int i = TvImageOf(t, n, selected);
      if (n->dead) continue;
      if (i >= 0)
        ImageList_Draw(t->images, i, dc, g.start, y + (h - icy) / 2,
                       ILD_TRANSPARENT | (n->state & TVIS_OVERLAYMASK) | (n->state & TVIS_CUT ? ILD_BLEND50 : 0u));
    }
    RECT label = {g.labelLeft, y, g.labelRight, y + h};
    // The highlight runs to the right edge only when no lines are drawn.
    if ((style & TVS_FULLROWSELECT) && !(style & TVS_HASLINES)) label.right = rc.right;
    // An ordinary row already has its background; filling is needed for a selection or when the
    // handler chose another colour.
    if (shownSelected || cd.clrTextBk != TvBackOf(t)) {
      HBRUSH fill = CreateSolidBrush(cd.clrTextBk);
      FillRect(dc, &label, fill);
      DeleteObject(fill);
    }
    const std::u16string text = TvTextOf(t, n);
    if (n->dead) continue;
    SetTextColor(dc, cd.clrText);
    RECT tr = label;
    tr.left += kTvTextPad;
    DrawTextW(dc, text.c_str(), int(text.size()), &tr, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_LEFT);
    if (selected && t->focused) DrawFocusRect(dc, &label);
    if (itemAnswer & CDRF_NOTIFYPOSTPAINT) {
      cd.nmcd.dwDrawStage = CDDS_ITEMPOSTPAINT;
      TvNotify(t, NM_CUSTOMDRAW, &cd.nmcd.hdr);
      if (!TvAlive(self, t)) return;
    }
  }
  if (pre & CDRF_NOTIFYPOSTPAINT) {
    cd.nmcd.dwDrawStage = CDDS_POSTPAINT;
    cd.nmcd.rc = rc;
    cd.nmcd.dwItemSpec = 0;
    TvNotify(t, NM_CUSTOMDRAW, &cd.nmcd.hdr);
    if (!TvAlive(self, t)) return;
  }
  SelectObject(dc, oldFont);
}

// The item's image and label on the window colour, as one image.
HIMAGELIST TvDragImage(TvTree* t, TvNode* n) {
  int icx = 0, icy = 0;
  if (t->images) ImageList_GetIconSize(t->images, &icx, &icy);
  const int h = TvItemHeight(t);
  const int tw = TvTextWidth(t, n);
  const int w = (t->images ? icx + kTvImageGap : 0) + tw + 2 * kTvTextPad;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  ReleaseDC(nullptr, screen);
  HGDIOBJ oldBmp = SelectObject(dc, bmp);
  RECT all = {0, 0, w, h};
  FillRect(dc, &all, GetSysColorBrush(COLOR_WINDOW));
  int x = 0;
  if (t->images) {
    const int i = TvImageOf(t, n, n == t->caret);
    if (i >= 0) ImageList_Draw(t->images, i, dc, 0, (h - icy) / 2, ILD_TRANSPARENT);
    x = icx + kTvImageGap;
  }
  HGDIOBJ oldFont = SelectObject(dc, TvFontOf(t));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  const std::u16string text = TvTextOf(t, n);
  RECT tr = {x + kTvTextPad, 0, w, h};
  DrawTextW(dc, text.c_str(), int(text.size()), &tr, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  SelectObject(dc, oldFont);
  // The bitmap must be out of the DC before it goes into the image list and is deleted.
  SelectObject(dc, oldBmp);
  DeleteDC(dc);
  HIMAGELIST list = ImageList_Create(w, h, ILC_COLOR32, 1, 1);
  // ImageList_Add copies the bitmap, so it is deleted on both paths; an index below 0 means that
  // the copy failed.
  if (list && ImageList_Add(list, bmp, nullptr) < 0) {
    ImageList_Destroy(list);
    list = nullptr;
  }
  DeleteObject(bmp);
  return list;
}

// ---- label editing ----------------------------------------------------------------------------------------------
LRESULT CALLBACK TvEditSubclass(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
  const HWND tree = reinterpret_cast<HWND>(ref);
  TvTree* t = StateOf<TvTree>(tree);
  switch (msg) {
    // In a dialog, Return and Escape would otherwise go to the default and cancel buttons.
    case WM_GETDLGCODE: return DefSubclassProc(h, msg, wp, lp) | DLGC_WANTALLKEYS;
    case WM_KEYDOWN:
      if (wp == VK_RETURN || wp == VK_ESCAPE) {
        // This destroys the edit window, so the key must not be passed on afterwards. Escape
        // cancels, Return keeps the text.
        if (t && t->edit == h) TvEndEdit(t, wp == VK_ESCAPE, true);
        return 0;
      }
      break;
    case WM_CHAR:
      // The characters that follow those two keys would make a single-line edit control beep.
      if (wp == u'\r' || wp == 0x1B) return 0;
      break;
    case WM_KILLFOCUS: {
      const LRESULT r = DefSubclassProc(h, msg, wp, lp);
      // The default handling can run other code, so the state is fetched again. When TvEndEdit
      // itself destroys the window, t->edit is already null and the edit is not ended twice.
      t = StateOf<TvTree>(tree);
      if (t && t->edit == h) TvEndEdit(t, false, true);
      return r;
    }
    default: break;
  }
  return DefSubclassProc(h, msg, wp, lp);
}

// Opens an edit control over the item's label and returns its window, or null when the item is
// gone or the parent refuses. An edit already open is ended first, keeping its text if the parent
// agrees.
HWND TvEditLabel(TvTree* t, TvNode* n) {
  const HWND self = t->self;
  if (t->edit) TvEndEdit(t, false, true);
  if (!TvAlive(self, t) || !n || n->dead) return nullptr;
  KillTimer(self, kEditTimer);
  t->editPending = nullptr;
  if (GetFocus() != self) SetFocus(self);
  TvExpandAncestors(t, n);
  TvScrollIntoView(t, n);
  if (!TvAlive(self, t) || n->dead) return nullptr;
  const std::u16string text = TvTextOf(t, n);
  if (n->dead) return nullptr;
  const int r = TvRowOf(t, n);
  const int h = TvItemHeight(t);
  const TvRowGeo g = TvGeoOf(t, n);
  const int y = (r - t->top) * h;
  const RECT rc = TvClient(t);
  // 16 pixels are added for typing, within a minimum of 40 and the right edge of the client area.
  // A text of 60 pixels gives a label of 64 and an edit of 80 where there is room.
  const int width = std::max(g.labelRight - g.labelLeft + 16, 40);
  HWND edit = CreateWindowExW(0, u"Edit", text.c_str(), WS_CHILD | WS_BORDER | ES_AUTOHSCROLL, g.labelLeft - 1, y - 1,
                              std::min(width, std::max(40, int(rc.right) - g.labelLeft + 1)), h + 2, self, nullptr,
                              nullptr, nullptr);
  if (!edit) return nullptr;
  SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(TvFontOf(t)), FALSE);
  SetWindowSubclass(edit, TvEditSubclass, 1, reinterpret_cast<DWORD_PTR>(self));
  // Set before the notification, so that a handler which sends TVM_GETEDITCONTROL gets the window.
  // It is still hidden at this point.
  t->edit = edit;
  t->editing = n;
  NMTVDISPINFOW di = {};
  std::u16string copy = text;
  di.item.mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE | TVIF_TEXT;
  di.item.hItem = TvHandleOf(n);
  di.item.state = n->state;
  di.item.stateMask = 0xFFFFu;
  di.item.lParam = n->param;
  di.item.pszText = copy.data();
  di.item.cchTextMax = int(copy.size()) + 1;
  const LRESULT refused = TvNotify(t, TVN_BEGINLABELEDITW, &di.hdr);
  if (!TvAlive(self, t)) {
    if (IsWindow(edit)) DestroyWindow(edit);
    return nullptr;
  }
  // A handler may have refused, deleted the item, or ended this edit or started another. The
  // fields are cleared only if they still belong to this window.
  if (refused || n->dead || t->edit != edit) {
    if (t->edit == edit) t->edit = nullptr, t->editing = nullptr;
    if (IsWindow(edit)) DestroyWindow(edit);
    return nullptr;
  }
  ShowWindow(edit, SW_SHOW);
  SendMessageW(edit, EM_SETSEL, 0, -1);
  SetFocus(edit);
  // Moving the focus can run handlers that end the edit at once, so its window is returned only if
  // it is still the current one.
  return t->edit == edit ? edit : nullptr;
}

// Ends the edit: the parent gets TVN_ENDLABELEDITW with the new text (null when cancelled) and
// a TRUE answer makes it the item's label.
void TvEndEdit(TvTree* t, bool cancel, bool notify) {
  if (!t->edit) return;
  const HWND self = t->self;
  const HWND edit = t->edit;
  TvNode* n = t->editing;
  // Cleared first: destroying the window takes the focus from it, and the subclass would otherwise
  // end the same edit again. The text is read while the window still exists.
  t->edit = nullptr;
  t->editing = nullptr;
  WCHAR buf[kMaxText + 1] = {};
  GetWindowTextW(edit, buf, kMaxText + 1);
  if (notify && n && !n->dead) {
    NMTVDISPINFOW di = {};
    di.item.mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE | (cancel ? 0u : TVIF_TEXT);
    di.item.hItem = TvHandleOf(n);
    di.item.state = n->state;
    di.item.stateMask = 0xFFFFu;
    di.item.lParam = n->param;
    di.item.pszText = cancel ? nullptr : buf;
    di.item.cchTextMax = kMaxText;
    const LRESULT keep = TvNotify(t, TVN_ENDLABELEDITW, &di.hdr);
    // An item with callback text is not given the new label here, as its parent supplies the text
    // and has just been told of it.
    if (TvAlive(self, t) && !cancel && keep && !n->dead && !n->textCallback) {
      buf[kMaxText] = 0;
      n->text = buf;
      n->width = -1;
    }
  }
  // The focus goes back to the tree only if the edit had it, so an edit ended by a move to another
  // window does not pull it back.
  const bool hadFocus = GetFocus() == edit;
  if (IsWindow(edit)) DestroyWindow(edit);
  if (TvAlive(self, t)) {
    if (hadFocus) SetFocus(self);
    TvChanged(t);
  }
}

// ---- input -----------------------------------------------------------------------------------------------------
void TvBeginDrag(TvTree* t, TvNode* n, bool right, POINT at) {
  if (TvStyle(t) & TVS_DISABLEDRAGDROP) return;
  NMTREEVIEWW nm = {};
  nm.action = 0;
  TvDescribe(t, n, &nm.itemNew);
  nm.ptDrag = at;
  TvNotify(t, right ? TVN_BEGINRDRAGW : TVN_BEGINDRAGW, &nm.hdr);
}

// Tells whether a press at this place counts as being on the item. Full row selection adds the
// indent and the space to the right, but not the button.
bool TvSelectable(const TvTree* t, UINT flags) {
  if (flags & (TVHT_ONITEMICON | TVHT_ONITEMLABEL | TVHT_ONITEMSTATEICON)) return true;
  return (TvStyle(t) & TVS_FULLROWSELECT) && (flags & (TVHT_ONITEMRIGHT | TVHT_ONITEMINDENT));
}

LRESULT TvSimpleNotify(TvTree* t, UINT code) {
  NMHDR hdr = {};
  return TvNotify(t, code, &hdr);
}

void TvButtonDown(TvTree* t, POINT p, bool right) {
  const HWND self = t->self;
  if (t->edit) TvEndEdit(t, false, true);
  if (!TvAlive(self, t)) return;
  KillTimer(self, kEditTimer);
  t->editPending = nullptr;
  // Read before the focus moves here, as WM_SETFOCUS sets t->focused. A click that brings the
  // focus to the tree therefore does not start a label edit.
  const bool hadFocus = t->focused;
  if (GetFocus() != self) SetFocus(self);
  if (!TvAlive(self, t)) return;
  const TVHITTESTINFO hi = TvHitTest(t, p);
  TvNode* n = TvFind(t, hi.hItem);
  // The button acts on the press and takes no capture, so its release is ignored by TvButtonUp.
  if (!right && n && (hi.flags & TVHT_ONITEMBUTTON)) {
    TvExpand(t, n, TVE_TOGGLE, true);
    return;
  }
  t->pressing = true;
  t->pressRight = right;
  // The press is recorded even on empty space, where pressed stays null, so that its release still
  // sends NM_CLICK. A right press takes the item of the row wherever it falls.
  t->pressed = n && (right || TvSelectable(t, hi.flags)) ? n : nullptr;
  t->pressAt = p;
  t->pressOnCaretLabel = !right && n && n == t->caret && hadFocus && (hi.flags & TVHT_ONITEMLABEL);
  SetCapture(self);
}

// Finishes a click. The selection changes here and not on the press, so a press that turns into a
// drag leaves it alone.
void TvButtonUp(TvTree* t, bool right) {
  const HWND self = t->self;
  if (!t->pressing || t->pressRight != right) return;
  t->pressing = false;
  TvNode* n = t->pressed;
  // Copied and cleared before the capture is released, because that sends WM_CAPTURECHANGED, which
  // clears the same fields.
  t->pressed = nullptr;
  const uintptr_t id = n ? n->id : 0;
  if (GetCapture() == self) ReleaseCapture();
  if (!TvAlive(self, t)) return;
  if (right) {
    // When the parent does not handle NM_RCLICK, the control sends itself WM_CONTEXTMENU with the
    // pointer's screen position, which default handling passes up to the parent.
    if (!TvSimpleNotify(t, NM_RCLICK) && TvAlive(self, t)) {
      const DWORD pos = GetMessagePos();
      SendMessageW(self, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(self), LPARAM(pos));
    }
    return;
  }
  const bool editAfter = t->pressOnCaretLabel;
  if (TvSimpleNotify(t, NM_CLICK) || !TvAlive(self, t)) return;
  // The click handler may have deleted the item, so it is looked up again by handle. For a press
  // on no item the handle is 0 and the lookup ends the click here.
  n = TvFind(t, reinterpret_cast<HTREEITEM>(id));
  if (!n) return;
  if (editAfter && n == t->caret && (TvStyle(t) & TVS_EDITLABELS)) {
    t->editPending = n;
    // Waits for the double click time, so that a double click can cancel the edit before it opens.
    SetTimer(self, kEditTimer, GetDoubleClickTime(), nullptr);
    return;
  }
  TvSelect(t, n, TVC_BYMOUSE, true);
}

void TvMouseMove(TvTree* t, POINT p, WPARAM keys) {
  // A press becomes a drag once the pointer has moved farther than the system's drag distance in
  // either direction. The state is cleared first, so the later release sends no click, and the
  // parent is given the place of the press, not the present one.
  if (t->pressing && t->pressed &&
      (keys & (t->pressRight ? MK_RBUTTON : MK_LBUTTON)) &&
      (std::abs(p.x - t->pressAt.x) > GetSystemMetrics(SM_CXDRAG) ||
       std::abs(p.y - t->pressAt.y) > GetSystemMetrics(SM_CYDRAG))) {
    TvNode* n = t->pressed;
    const bool right = t->pressRight;
    const POINT at = t->pressAt;
    t->pressing = false;
    t->pressed = nullptr;
    if (GetCapture() == t->self) ReleaseCapture();
    if (TvAlive(t->self, t) && !n->dead) TvBeginDrag(t, n, right, at);
    return;
  }
  if (TvStyle(t) & TVS_TRACKSELECT) {
    const TVHITTESTINFO hi = TvHitTest(t, p);
    TvNode* n = (hi.flags & (TVHT_ONITEMICON | TVHT_ONITEMLABEL)) ? TvFind(t, hi.hItem) : nullptr;
    if (n != t->hot) {
      t->hot = n;
      InvalidateRect(t->self, nullptr, TRUE);
    }
  }
}

// Expands every item below n (the '*' key).
void TvExpandAll(TvTree* t, TvNode* n) {
  if (!n || n->dead) return;
  TvExpand(t, n, TVE_EXPAND, true);
  if (!TvAlive(t->self, t) || n->dead) return;
  // Handlers of one expansion can delete the siblings, so handles are kept and looked up one by
  // one; null ends that branch of the recursion.
  std::vector<uintptr_t> kids;
  for (TvNode* c = n->first; c; c = c->next) kids.push_back(c->id);
  for (uintptr_t id : kids) TvExpandAll(t, TvFind(t, reinterpret_cast<HTREEITEM>(id)));
}

void TvKeyDown(TvTree* t, UINT vk, LPARAM lp) {
  const HWND self = t->self;
  NMTVKEYDOWN kd = {};
  kd.wVKey = WORD(vk);
  kd.flags = 0;
  (void)lp;
  TvNotify(t, TVN_KEYDOWN, &kd.hdr);
  if (!TvAlive(self, t)) return;
  // Taken after TVN_KEYDOWN, whose handler may have changed the tree.
  std::vector<TvNode*>& rows = TvRows(t);
  if (rows.empty()) return;
  TvNode* c = t->caret;
  const int r = c ? TvRowOf(t, c) : -1;
  const int last = int(rows.size()) - 1;
  const int page = std::max(1, TvPageRows(t));
  TvNode* to = nullptr;
  switch (vk) {
    // Without a caret r is -1, so Up and Down both land on row 0.
    case VK_UP: to = rows[size_t(std::max(0, r - 1))]; break;
    case VK_DOWN: to = rows[size_t(std::min(last, r + 1))]; break;
    case VK_HOME: to = rows.front(); break;
    case VK_END: to = rows.back(); break;
    // A page step keeps one row in common with the page before: from row 25 with a page of 10,
    // Page Up goes to 16 and Page Down to 34. A page of a single row still moves by 1.
    case VK_PRIOR: to = rows[size_t(std::max(0, r - (page > 1 ? page - 1 : 1)))]; break;
    case VK_NEXT: to = rows[size_t(std::min(last, std::max(0, r) + (page > 1 ? page - 1 : 1)))]; break;
    case VK_LEFT:
      if (!c) break;
      // Left closes an open branch first, and moves to the parent only from an item that is closed
      // or has no children.
      if ((c->state & TVIS_EXPANDED) && c->first) {
        TvExpand(t, c, TVE_COLLAPSE, true);
        return;
      }
      to = c->parent != &t->root ? c->parent : nullptr;
      break;
    case VK_BACK:
      if (c && c->parent != &t->root) to = c->parent;
      break;
    case VK_RIGHT:
      if (!c) break;
      // Right opens a closed item and stays on it; on an open one it moves to the first child, or
      // does nothing if there is none.
      if (!(c->state & TVIS_EXPANDED)) {
        if (TvHasKids(t, c)) TvExpand(t, c, TVE_EXPAND, true);
        return;
      }
      to = c->first;
      break;
    case VK_ADD:
      if (c) TvExpand(t, c, TVE_EXPAND, true);
      return;
    case VK_SUBTRACT:
      if (c) TvExpand(t, c, TVE_COLLAPSE, true);
      return;
    case VK_MULTIPLY:
      if (c) TvExpandAll(t, c);
      return;
    case VK_RETURN: TvSimpleNotify(t, NM_RETURN); return;
    default: return;
  }
  if (!to) return;
  TvSelect(t, to, TVC_BYKEYBOARD, false);
  if (TvAlive(self, t) && t->caret) TvScrollIntoView(t, t->caret);
}

// A typed character selects the next visible item whose label begins with it.
void TvCharSearch(TvTree* t, WCHAR ch) {
  // A copy, because asking for callback labels may change the tree during the search.
  std::vector<TvNode*> rows = TvRows(t);
  if (rows.empty() || ch < 0x20) return;
  const int start = t->caret ? TvRowOf(t, t->caret) : -1;
  WCHAR want[2] = {ch, 0};
  CharUpperW(want);
  for (size_t k = 1; k <= rows.size(); ++k) {
    // Starts below the caret and wraps around. With 5 rows and the caret on row 3 the order is 4,
    // 0, 1, 2, 3, so the caret's own row is tried last and repeated keys step through the matches.
    TvNode* n = rows[(size_t(start + 1) + k - 1) % rows.size()];
    if (n->dead) continue;
    const std::u16string s = TvTextOf(t, n);
    if (s.empty() || n->dead) continue;
    WCHAR first[2] = {s[0], 0};
    CharUpperW(first);
    if (first[0] == want[0]) {
      TvSelect(t, n, TVC_BYKEYBOARD, false);
      return;
    }
  }
}

void TvVScroll(TvTree* t, int code) {
  const int page = std::max(1, TvPageRows(t));
  int top = t->top;
  switch (code) {
    case SB_LINEUP: --top; break;
    case SB_LINEDOWN: ++top; break;
    case SB_PAGEUP: top -= page; break;
    case SB_PAGEDOWN: top += page; break;
    case SB_TOP: top = 0; break;
    // Past the end on purpose; TvScrollTo brings it back to the last full page.
    case SB_BOTTOM: top = int(TvRows(t).size()); break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: {
      SCROLLINFO si = {};
      si.cbSize = sizeof si;
      // The position in wParam has only 16 bits; the scroll information gives all of it, which
      // matters in trees of more than 65535 rows.
      si.fMask = SIF_TRACKPOS;
      GetScrollInfo(t->self, SB_VERT, &si);
      top = si.nTrackPos;
      break;
    }
    default: return;
  }
  TvScrollTo(t, top);
}

void TvHScroll(TvTree* t, int code) {
  int x = t->scrollX;
  const int w = std::max(1, int(TvClient(t).right));
  switch (code) {
    case SB_LINELEFT: x -= t->indent; break;
    case SB_LINERIGHT: x += t->indent; break;
    case SB_PAGELEFT: x -= w; break;
    case SB_PAGERIGHT: x += w; break;
    case SB_LEFT: x = 0; break;
    // Larger than the content is expected to be; TvUpdateScroll clamps it to the widest row when
    // horizontal scrolling is on.
    case SB_RIGHT: x = 1 << 20; break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: {
      SCROLLINFO si = {};
      si.cbSize = sizeof si;
      si.fMask = SIF_TRACKPOS;
      GetScrollInfo(t->self, SB_HORZ, &si);
      x = si.nTrackPos;
      break;
    }
    default: return;
  }
  t->scrollX = std::max(0, x);
  TvUpdateScroll(t);
  InvalidateRect(t->self, nullptr, TRUE);
}

// Serves TVM_GETNEXTITEM. The first switch answers the codes that need no starting item, and the
// rest return null without a valid one.
HTREEITEM TvNextItem(TvTree* t, UINT code, HTREEITEM h) {
  const bool rootish = !h || h == TVI_ROOT;
  TvNode* n = rootish ? nullptr : TvFind(t, h);
  switch (code) {
    case TVGN_ROOT: return TvHandleOf(t->root.first);
    case TVGN_CARET: return TvHandleOf(t->caret);
    case TVGN_DROPHILITE: return TvHandleOf(t->drop);
    case TVGN_FIRSTVISIBLE: {
      const std::vector<TvNode*>& rows = TvRows(t);
      return t->top < int(rows.size()) ? TvHandleOf(rows[size_t(t->top)]) : nullptr;
    }
    case TVGN_LASTVISIBLE: {
      const std::vector<TvNode*>& rows = TvRows(t);
      // The last row of all expanded branches, not the last one on the page.
      return rows.empty() ? nullptr : TvHandleOf(rows.back());
    }
    case TVGN_CHILD:
      if (rootish) return TvHandleOf(t->root.first);
      return n ? TvHandleOf(n->first) : nullptr;
    default: break;
  }
  if (!n) return nullptr;
  switch (code) {
    case TVGN_NEXT: return TvHandleOf(n->next);
    case TVGN_PREVIOUS: return TvHandleOf(n->prev);
    // The hidden root is not given out, so a top-level item has no parent for the caller.
    case TVGN_PARENT: return n->parent != &t->root ? TvHandleOf(n->parent) : nullptr;
    case TVGN_NEXTVISIBLE:
    case TVGN_PREVIOUSVISIBLE: {
      const int r = TvRowOf(t, n);
      if (r < 0) return nullptr;
      // Steps through the list of rows, scrolled into view or not; hidden items have row -1 and
      // were turned away above.
      const int to = r + (code == TVGN_NEXTVISIBLE ? 1 : -1);
      const std::vector<TvNode*>& rows = TvRows(t);
      return to >= 0 && to < int(rows.size()) ? TvHandleOf(rows[size_t(to)]) : nullptr;
    }
    default: return nullptr;
  }
}

LRESULT TvDispatch(TvTree* t, HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // The late update that TvChanged asks for. Insertions, deletions and item changes are let
  // through without it, so that a run of them pays for one pass over the rows at the next other
  // message.
  if (t->scrollDirty && msg != TVM_INSERTITEMW && msg != TVM_DELETEITEM && msg != TVM_SETITEMW &&
      msg != WM_DESTROY && msg != WM_NCCREATE)
    TvUpdateScroll(t);
  switch (msg) {
    case WM_CREATE: TvChanged(t); return 0;
    case WM_DESTROY:
      TvEndEdit(t, true, false);
      while (t->root.first && TvAlive(h, t)) TvDeleteNode(t, t->root.first, true);
      return DefWindowProcW(h, msg, wp, lp);
    case WM_SETFONT:
      t->font = reinterpret_cast<HFONT>(wp);
      t->autoHeight = 0;
      // Widths were measured with the old font, those of hidden items included.
      for (auto& e : t->byHandle) e.second->width = -1;
      TvChanged(t);
      return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(t->font);
    // TvPaint fills the background itself, so erasing first would only cause flicker.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT:
    case WM_PRINTCLIENT: {
      PAINTSTRUCT ps;
      // A DC in wParam is drawn on directly; BeginPaint and EndPaint belong to the ordinary
      // WM_PAINT.
      HDC dc = wp ? reinterpret_cast<HDC>(wp) : BeginPaint(h, &ps);
      TvPaint(t, dc);
      if (!wp) EndPaint(h, &ps);
      return 0;
    }
    case WM_SIZE: TvChanged(t); return DefWindowProcW(h, msg, wp, lp);
    case WM_STYLECHANGED:
      t->autoHeight = 0;
      TvChanged(t);
      return DefWindowProcW(h, msg, wp, lp);
    case WM_ENABLE: InvalidateRect(h, nullptr, TRUE); return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      t->focused = msg == WM_SETFOCUS;
      InvalidateRect(h, nullptr, TRUE);
      TvSimpleNotify(t, msg == WM_SETFOCUS ? NM_SETFOCUS : NM_KILLFOCUS);
      return 0;
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN: TvButtonDown(t, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, msg == WM_RBUTTONDOWN); return 0;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: TvButtonUp(t, msg == WM_RBUTTONUP); return 0;
    case WM_LBUTTONDBLCLK: {
      // The first click may have started the edit timer. The release after this message finds
      // pressing false, so no second click is sent.
      KillTimer(h, kEditTimer);
      t->editPending = nullptr;
      const TVHITTESTINFO hi = TvHitTest(t, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
      const uintptr_t id = reinterpret_cast<uintptr_t>(hi.hItem);
      if (hi.flags & TVHT_ONITEMBUTTON) {
        TvExpand(t, TvFind(t, hi.hItem), TVE_TOGGLE, true);
        return 0;
      }
      if (TvSimpleNotify(t, NM_DBLCLK) || !TvAlive(h, t)) return 0;
      if (TvSelectable(t, hi.flags)) TvExpand(t, TvFind(t, reinterpret_cast<HTREEITEM>(id)), TVE_TOGGLE, true);
      return 0;
    }
    case WM_RBUTTONDBLCLK: return 0;
    case WM_MOUSEMOVE: TvMouseMove(t, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, wp); return 0;
    case WM_CAPTURECHANGED:
      // Another window took the capture, or it was released: the press is forgotten, and neither a
      // click nor a drag follows from it.
      if (reinterpret_cast<HWND>(lp) != h) t->pressing = false, t->pressed = nullptr;
      return 0;
    case WM_TIMER:
      if (wp == kEditTimer) {
        KillTimer(h, kEditTimer);
        TvNode* n = t->editPending;
        t->editPending = nullptr;
        // The selection or the focus may have moved during the wait, and then no edit opens.
        if (n && n == t->caret && t->focused) TvEditLabel(t, n);
      }
      return 0;
    case WM_KEYDOWN: TvKeyDown(t, UINT(wp), lp); return 0;
    case WM_CHAR: TvCharSearch(t, WCHAR(wp)); return 0;
    case WM_VSCROLL:
      if (t->edit) TvEndEdit(t, false, true);
      if (TvAlive(h, t)) TvVScroll(t, LOWORD(wp));
      return 0;
    case WM_HSCROLL:
      if (t->edit) TvEndEdit(t, false, true);
      if (TvAlive(h, t)) TvHScroll(t, LOWORD(wp));
      return 0;
    case WM_MOUSEWHEEL: {
      // One notch of 120 away from the user gives -120 * 3 / 120 = -3, three rows up.
      const int lines = -GET_WHEEL_DELTA_WPARAM(wp) * 3 / WHEEL_DELTA;
      if (t->edit) TvEndEdit(t, false, true);
      if (TvAlive(h, t)) TvScrollTo(t, t->top + lines);
      return 0;
    }

    case TVM_INSERTITEMW: return reinterpret_cast<LRESULT>(TvInsert(t, reinterpret_cast<const TVINSERTSTRUCTW*>(lp)));
    case TVM_DELETEITEM: return TvDeleteItem(t, reinterpret_cast<HTREEITEM>(lp));
    case TVM_EXPAND: return TvExpand(t, TvFind(t, reinterpret_cast<HTREEITEM>(lp)), UINT(wp), false);
    case TVM_GETITEMRECT: {
      auto* rc = reinterpret_cast<RECT*>(lp);
      if (!rc) return FALSE;
      // The caller puts the handle in the first bytes of the rectangle that receives the answer,
      // so it must be read before anything is written there.
      TvNode* n = TvFind(t, *reinterpret_cast<HTREEITEM*>(rc));
      const int r = TvRowOf(t, n);
      if (r < 0) return FALSE;
      const int ih = TvItemHeight(t);
      const int y = (r - t->top) * ih;
      // A nonzero wParam asks for the label alone, otherwise for the whole row. An item above the
      // page gives a negative y.
      if (wp) {
        const TvRowGeo g = TvGeoOf(t, n);
        *rc = RECT{g.labelLeft, y, g.labelRight, y + ih};
      } else {
        *rc = RECT{0, y, TvClient(t).right, y + ih};
      }
      return TRUE;
    }
    case TVM_GETCOUNT: return LRESULT(t->byHandle.size());
    case TVM_GETINDENT: return t->indent;
    case TVM_SETINDENT:
      t->indent = std::max(int(wp), 3);
      TvChanged(t);
      return 0;
    case TVM_GETIMAGELIST: return reinterpret_cast<LRESULT>(wp == TVSIL_STATE ? t->stateImages : t->images);
    case TVM_SETIMAGELIST: {
      HIMAGELIST& slot = wp == TVSIL_STATE ? t->stateImages : t->images;
      if (wp != TVSIL_NORMAL && wp != TVSIL_STATE) return 0;
      // The previous list is returned and not destroyed; the control does not own its image lists.
      HIMAGELIST old = slot;
      slot = reinterpret_cast<HIMAGELIST>(lp);
      t->autoHeight = 0;
      TvChanged(t);
      return reinterpret_cast<LRESULT>(old);
    }
    case TVM_GETNEXTITEM: return reinterpret_cast<LRESULT>(TvNextItem(t, UINT(wp), reinterpret_cast<HTREEITEM>(lp)));
    case TVM_SELECTITEM: {
      const UINT code = UINT(wp) & ~TVSI_NOSINGLEEXPAND;
      const HTREEITEM item = reinterpret_cast<HTREEITEM>(lp);
      TvNode* n = TvFind(t, item);
      // An unknown handle is refused here; passed on as null it would clear the selection or the
      // drop target.
      if (item && !n) return FALSE;
      switch (code) {
        case TVGN_CARET: return TvSelect(t, n, TVC_UNKNOWN, false);
        case TVGN_DROPHILITE: TvSetDropHilite(t, n); return TRUE;
        case TVGN_FIRSTVISIBLE:
          if (!n) return FALSE;
          TvExpandAncestors(t, n);
          if (!TvAlive(h, t) || n->dead) return FALSE;
          TvScrollTo(t, TvRowOf(t, n));
          return TRUE;
        default: return FALSE;
      }
    }
    case TVM_GETEDITCONTROL: return reinterpret_cast<LRESULT>(t->edit);
    case TVM_GETVISIBLECOUNT: return TvPageRows(t);
    case TVM_HITTEST: {
      auto* hi = reinterpret_cast<TVHITTESTINFO*>(lp);
      if (!hi) return 0;
      const TVHITTESTINFO r = TvHitTest(t, hi->pt);
      hi->flags = r.flags;
      hi->hItem = r.hItem;
      return reinterpret_cast<LRESULT>(r.hItem);
    }
    case TVM_CREATEDRAGIMAGE: {
      TvNode* n = TvFind(t, reinterpret_cast<HTREEITEM>(lp));
      return n ? reinterpret_cast<LRESULT>(TvDragImage(t, n)) : 0;
    }
    case TVM_SORTCHILDREN:
    case TVM_SORTCHILDRENCB: {
      const TVSORTCB* cb = msg == TVM_SORTCHILDRENCB ? reinterpret_cast<const TVSORTCB*>(lp) : nullptr;
      if (msg == TVM_SORTCHILDRENCB && (!cb || !cb->lpfnCompare)) return FALSE;
      const HTREEITEM ph = cb ? cb->hParent : reinterpret_cast<HTREEITEM>(lp);
      TvNode* p = !ph || ph == TVI_ROOT ? &t->root : TvFind(t, ph);
      if (!p) return FALSE;
      if (cb) {
        // The parent compares the lParam values of two items; a negative answer puts the first one
        // in front.
        TvSortKids(p, wp != 0, [cb](const TvNode* a, const TvNode* b) { return cb->lpfnCompare(a->param, b->param, cb->lParam) < 0; });
      } else {
        // The labels are read once, before the nodes move.
        std::unordered_map<const TvNode*, std::u16string> labels;
        std::vector<TvNode*> todo = {p};
        // Gathers the labels of the children, and with a nonzero wParam those of all levels below,
        // using a list of its own instead of recursion.
        while (!todo.empty()) {
          TvNode* q = todo.back();
          todo.pop_back();
          for (TvNode* c = q->first; c; c = c->next) {
            labels[c] = TvTextOf(t, c);
            if (wp) todo.push_back(c);
          }
        }
        if (!TvAlive(h, t) || p->dead) return FALSE;
        TvSortKids(p, wp != 0, [&labels](const TvNode* a, const TvNode* b) {
          return lstrcmpiW(labels[a].c_str(), labels[b].c_str()) < 0;
        });
      }
      TvChanged(t);
      return TRUE;
    }
    case TVM_ENSUREVISIBLE: {
      TvNode* n = TvFind(t, reinterpret_cast<HTREEITEM>(lp));
      if (!n) return FALSE;
      bool expanded = false;
      for (TvNode* p = n->parent; p && p->parent; p = p->parent) expanded |= !(p->state & TVIS_EXPANDED);
      TvExpandAncestors(t, n);
      if (!TvAlive(h, t) || n->dead) return FALSE;
      const int before = t->top;
      TvScrollIntoView(t, n);
      // TRUE only when the view scrolled and no ancestor had to be opened.
      return !expanded && before != t->top;
    }
    case TVM_ENDEDITLABELNOW:
      if (!t->edit) return FALSE;
      TvEndEdit(t, wp != 0, true);
      return TRUE;
    case TVM_SETITEMHEIGHT: {
      const int old = TvItemHeight(t);
      int v = int(short(LOWORD(wp)));
      // -1 returns to the automatic height. Otherwise an odd value is rounded up unless
      // TVS_NONEVENHEIGHT is set: 17 becomes 18.
      if (v == -1) v = 0;
      if (v > 0 && !(TvStyle(t) & TVS_NONEVENHEIGHT)) v += v & 1;
      t->customHeight = std::max(v, 0);
      TvChanged(t);
      return old;
    }
    case TVM_GETITEMHEIGHT: return TvItemHeight(t);
    case TVM_SETBKCOLOR:
    case TVM_SETTEXTCOLOR:
    case TVM_SETLINECOLOR: {
      COLORREF& slot = msg == TVM_SETBKCOLOR ? t->bk : msg == TVM_SETTEXTCOLOR ? t->fg : t->line;
      const COLORREF old = slot;
      slot = COLORREF(lp);
      InvalidateRect(h, nullptr, TRUE);
      return LRESULT(old == CLR_NONE ? COLORREF(-1) : old);
    }
    case TVM_GETBKCOLOR: return LRESULT(t->bk);
    case TVM_GETTEXTCOLOR: return LRESULT(t->fg);
    case TVM_GETLINECOLOR: return LRESULT(t->line);
    case TVM_GETITEMSTATE: {
      TvNode* n = TvFind(t, reinterpret_cast<HTREEITEM>(wp));
      return n ? LRESULT(n->state & UINT(lp)) : 0;
    }
    case TVM_GETITEMW: {
      auto* it = reinterpret_cast<TVITEMW*>(lp);
      TvNode* n = it ? TvFind(t, it->hItem) : nullptr;
      return n ? TvGiveItem(t, n, it) : FALSE;
    }
    case TVM_SETITEMW: {
      const auto* it = reinterpret_cast<const TVITEMW*>(lp);
      TvNode* n = it ? TvFind(t, it->hItem) : nullptr;
      if (!n) return FALSE;
      const UINT keep = TVIS_SELECTED | TVIS_DROPHILITED;  // the caret and the drop target are the tree's
      // The new state bits may include TVIS_EXPANDED, which changes the rows, so this goes on to
      // TvChanged.
      const UINT before = n->state;
      TvTakeItem(n, *it, true);
      n->state = (n->state & ~keep) | (before & keep);
      TvChanged(t);
      return TRUE;
    }
    case TVM_EDITLABELW: return reinterpret_cast<LRESULT>(TvEditLabel(t, TvFind(t, reinterpret_cast<HTREEITEM>(lp))));
    case CCM_SETUNICODEFORMAT: {
      const BOOL old = t->unicode;
      t->unicode = BOOL(wp != 0);
      return old;
    }
    case CCM_GETUNICODEFORMAT: return t->unicode;
    default: return DefWindowProcW(h, msg, wp, lp);
  }
}

}  // namespace

// The window procedure, and the owner of the TvTree kept in the window's extra bytes at offset 0,
// which the window class has to reserve. It counts nested calls, so that nodes and state are freed
// only when none of them is on the stack.
LRESULT CALLBACK TreeViewProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  TvTree* t = StateOf<TvTree>(h);
  if (!t) {
    if (msg != WM_NCCREATE) return DefWindowProcW(h, msg, wp, lp);
    t = new TvTree;
    t->self = h;
    SetWindowLongPtrW(h, 0, reinterpret_cast<LONG_PTR>(t));
    return DefWindowProcW(h, msg, wp, lp);
  }
  // From here StateOf finds nothing for this window, so TvAlive fails in every call still running.
  // Items left in the map join the graveyard to be freed with the rest.
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrW(h, 0, 0);
    t->doomed = true;
    for (auto& e : t->byHandle) t->graveyard.push_back(e.second);
    t->byHandle.clear();
  }
  ++t->depth;
  const LRESULT r = msg == WM_NCDESTROY ? DefWindowProcW(h, msg, wp, lp) : TvDispatch(t, h, msg, wp, lp);
  // Example: a key press runs at depth 1, and its handler destroys the window, so WM_NCDESTROY
  // runs at depth 2. Returning to depth 1 frees nothing; TvKeyDown sees that the window has gone
  // and returns, and at depth 0 the nodes and then the state are deleted.
  if (--t->depth == 0) {
    for (TvNode* n : t->graveyard) delete n;
    t->graveyard.clear();
    if (t->doomed) delete t;
  }
  return r;
}

}  // namespace qkui

// The header control: column titles in one row, in the order of the order array. Each item is as
// wide as its cxy; the row is as high as the font's line plus kHdPadY twice. The parent hears of
// clicks, width tracking and drags by HDN_ notifications and may refuse the beginnings (and the
// changes) with TRUE.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/ui/comctl/cc_internal.h"
#include "platform/ui/theme/theme_internal.h"
#include "platform/ui/theme/themeparts.h"

namespace qkui {
namespace {

// The grip counts on both sides of an edge: a divider at x = 100 is hit from 96 up to and
// including 103.
constexpr int kHdPadY = 3, kHdTextPad = 6, kHdGrip = 4;

// A negative width is stored as it comes; the code that lays out or draws clamps it to 0. The
// bitmap is a borrowed handle that nothing here deletes.
struct HeaderItem {
  std::u16string text;
  int width = 0;
  int fmt = HDF_LEFT | HDF_STRING;
  LPARAM param = 0;
  int image = -1;
  HBITMAP bitmap = nullptr;
  UINT state = 0;
};

// A left press leads from kIdle to kTrack on a divider or to kPress on an item. kPress turns into
// kDrag once the mouse has moved far enough and the parent agrees. EndMode leads back to kIdle
// from each of them.
enum class HdMode { kIdle, kPress, kTrack, kDrag };

// One per window, made at WM_NCCREATE and deleted at WM_NCDESTROY. The order array must hold each
// index of items exactly once, because ItemRect, HitItem and others index items with its values
// unchecked. The font and the image list belong to whoever set them. A notification can destroy
// the control, so a pointer to this state must be fetched again through StateOf after each one
// before it is used.
struct HeaderState {
  HWND self = nullptr;
  std::vector<HeaderItem> items;
  std::vector<int> order;  // item indexes left to right
  HFONT font = nullptr;
  HIMAGELIST images = nullptr;
  HdMode mode = HdMode::kIdle;
  // Means something only while mode is not kIdle; EndMode sets it back to -1.
  int item = -1;       // the pressed, tracked or dragged item
  // The mouse position of the press, in client coordinates. Tracking and dragging measure from
  // here and not from the last move, so rounding or missed moves cannot add up.
  POINT start = {0, 0};
  int startWidth = 0;  // the tracked item's width when tracking began
  int dragX = 0;       // where the dragged item shows now
  bool pressedIn = false;
  int hot = -1;
};

// Without a font set by WM_SETFONT the stock GUI font serves, which needs no deleting.
HFONT HdFont(const HeaderState* h) { return h->font ? h->font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }

// Measures with the font the items are drawn in, so it must be selected before the metrics are
// read. A font with a tmHeight of 16 gives a row of 16 + 2 * 3 = 22.
int RowHeight(const HeaderState* h) {
  HDC dc = GetDC(h->self);
  HGDIOBJ old = SelectObject(dc, HdFont(h));
  TEXTMETRICW tm = {};
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(h->self, dc);
  return int(tm.tmHeight) + 2 * kHdPadY;
}

// The rectangle of item i (by index) in client coordinates.
RECT ItemRect(const HeaderState* h, int i) {
  RECT client;
  GetClientRect(h->self, &client);
  // Adds up the widths in screen order until item i comes. With widths 50 and 80 the second item
  // runs from 50 to 130. An index not in the order array falls through to the empty rectangle.
  int x = 0;
  for (int k : h->order) {
    const int w = std::max(0, h->items[size_t(k)].width);
    if (k == i) return RECT{x, 0, x + w, client.bottom};
    x += w;
  }
  return RECT{0, 0, 0, 0};
}

// The inverse of order[place]: from an item's index to its place on the screen, or -1 when the
// order array does not hold it.
int OrderOf(const HeaderState* h, int i) {
  for (size_t k = 0; k < h->order.size(); ++k)
    if (h->order[k] == i) return int(k);
  return -1;
}

// Which item a point is on, and whether on its right-hand divider (the grip reaches kHdGrip pixels
// into the item and beyond its edge).
int HitItem(const HeaderState* h, POINT p, UINT* flags) {
  RECT client;
  GetClientRect(h->self, &client);
  if (p.y < 0 || p.y >= client.bottom) {
    *flags = p.y < 0 ? HHT_ABOVE : HHT_BELOW;
    return -1;
  }
  if (p.x < 0) {
    *flags = HHT_TOLEFT;
    return -1;
  }
  // With HDS_NOSIZING no divider is reported, so the grip pixels count as the item they lie in and
  // a press there is a plain press.
  const bool sizing = !(GetWindowLongW(h->self, GWL_STYLE) & HDS_NOSIZING);
  int x = 0;
  // Dividers first, the rightmost match wins (a zero-width item's divider sits on its left one's).
  if (sizing)
    for (size_t k = h->order.size(); k-- > 0;) {
      // The edge of the item at place k is the sum of all widths up to and including it. With
      // widths 100, 0 and 60 the edges are 100, 100 and 160. Searching from the right, x = 98
      // finds the zero-width item first, so the user can pull it open again.
      const int i = h->order[k];
      int right = 0;
      for (size_t j = 0; j <= k; ++j) right += std::max(0, h->items[size_t(h->order[j])].width);
      if (p.x >= right - kHdGrip && p.x < right + kHdGrip) {
        *flags = h->items[size_t(i)].width <= 0 ? HHT_ONDIVOPEN : HHT_ONDIVIDER;
        return i;
      }
    }
  // Reached when no divider matched. The ranges are half open, so neighbours never share a pixel
  // and a zero-width item cannot be hit here.
  for (int i : h->order) {
    const int w = std::max(0, h->items[size_t(i)].width);
    if (p.x >= x && p.x < x + w) {
      *flags = HHT_ONHEADER;
      return i;
    }
    x += w;
  }
  *flags = p.x >= client.right ? HHT_TORIGHT : HHT_NOWHERE;
  return -1;
}

// Sends synchronously and returns the parent's answer; callers take nonzero as a refusal where the
// notification asks for leave. The parent gets the caller's own pitem, so values it writes there
// come back to the caller. It may also delete items or destroy the control before this returns.
LRESULT HdNotify(HeaderState* h, UINT code, int item, int button, HDITEMW* pitem) {
  NMHEADERW nm = {};
  nm.iItem = item;
  nm.iButton = button;
  nm.pitem = pitem;
  return SendNotify(GetParent(h->self), h->self, code, &nm.hdr, UINT_PTR(GetDlgCtrlID(h->self)));
}

// A width change by the user: asked (ITEMCHANGING), made, told (ITEMCHANGED).
void ChangeWidth(HeaderState* h, int i, int width) {
  HDITEMW it = {};
  it.mask = HDI_WIDTH;
  it.cxy = std::max(0, width);
  if (HdNotify(h, HDN_ITEMCHANGINGW, i, 0, &it)) return;
  // The parent may have destroyed the control or removed items while it was asked.
  if (StateOf<HeaderState>(h->self) != h || i >= int(h->items.size())) return;
  // Takes the width from the struct and not from the parameter, so a parent that changed cxy
  // during ITEMCHANGING has its value used.
  h->items[size_t(i)].width = it.cxy;
  InvalidateRect(h->self, nullptr, TRUE);
  HdNotify(h, HDN_ITEMCHANGEDW, i, 0, &it);
}

// The order place a dragged item would take with its left edge at x.
int DropPlace(const HeaderState* h, int x) {
  // Compares the centre of the dragged item with the middle of each other item, laid out as if the
  // dragged one were gone. With widths 100, 80 and 60, the first item dragged to x = 50 has its
  // centre at 100: past the middle of the second (40) but before that of the third (80 + 30 =
  // 110), so the place is 1.
  const int w = std::max(0, h->items[size_t(h->item)].width);
  const int centre = x + w / 2;
  int at = 0, edge = 0;
  for (int i : h->order) {
    // Leaving out the dragged item makes the result a place in the row without it, which is what
    // MoveToOrder expects after its erase.
    if (i == h->item) continue;
    const int iw = std::max(0, h->items[size_t(i)].width);
    if (centre < edge + iw / 2) break;
    edge += iw;
    ++at;
  }
  return at;
}

// Removes first and inserts after, so place counts among the other items: moving item 0 to place 2
// in 0, 1, 2 gives 1, 2, 0. A place out of range goes to the nearer end. The index i must be a
// valid item, since it is inserted even if it was not in the array before.
void MoveToOrder(HeaderState* h, int i, int place) {
  std::erase(h->order, i);
  place = std::clamp(place, 0, int(h->order.size()));
  h->order.insert(h->order.begin() + place, i);
}

// ---- the look ---------------------------------------------------------------------------------------------
LRESULT HdCustomDraw(HeaderState* h, HDC dc, DWORD stage, const RECT& rc, DWORD_PTR item, UINT state, LPARAM param) {
  NMCUSTOMDRAW cd = {};
  cd.dwDrawStage = stage;
  cd.hdc = dc;
  cd.rc = rc;
  cd.dwItemSpec = item;
  cd.uItemState = state;
  cd.lItemlParam = param;
  return SendNotify(GetParent(h->self), h->self, NM_CUSTOMDRAW, &cd.hdr, UINT_PTR(GetDlgCtrlID(h->self)));
}

// Draws the background first, then image, sort arrow and text over it. The text rectangle shrinks
// as the image takes its left end and the arrow its right, so the text is cut with an ellipsis
// before it can run into either.
void HdDrawItem(HeaderState* h, HDC dc, int i, RECT r, bool pressed) {
  const HeaderItem& it = h->items[size_t(i)];
  if (theme::Themed(h->self)) {
    theme::DrawHeaderPart(dc, HP_HEADERITEM, pressed ? HIS_PRESSED : i == h->hot ? HIS_HOT : HIS_NORMAL, r);
  } else {
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    DrawEdge(dc, &r, pressed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT | BF_SOFT);
  }
  RECT text = r;
  InflateRect(&text, -kHdTextPad, 0);
  // Shifts image and text by a pixel so the item looks pushed in; the arrow is placed from r and
  // stays put.
  if (pressed) OffsetRect(&text, 1, 1);
  if (h->images && (it.fmt & HDF_IMAGE) && it.image >= 0) {
    int cx = 0, cy = 0;
    ImageList_GetIconSize(h->images, &cx, &cy);
    ImageList_Draw(h->images, it.image, dc, text.left, (r.top + r.bottom - cy) / 2, ILD_TRANSPARENT);
    text.left += cx + 3;
  }
  if (it.fmt & (HDF_SORTUP | HDF_SORTDOWN)) {
    // A small triangle at the right: up for ascending, down for descending.
    const int cx = r.right - kHdTextPad - 4, cy = (r.top + r.bottom) / 2;
    const bool up = (it.fmt & HDF_SORTUP) != 0;
    // For an item ending at x = 100 in a row 22 high the centre is (90, 11), and the upward
    // triangle has the points (86, 13), (94, 13) and (90, 9). If both sort flags are set, up wins.
    POINT tri[3] = {{cx - 4, up ? cy + 2 : cy - 2}, {cx + 4, up ? cy + 2 : cy - 2}, {cx, up ? cy - 2 : cy + 2}};
    HGDIOBJ oldBrush = SelectObject(dc, GetSysColorBrush(COLOR_BTNSHADOW));
    // The null pen keeps Polygon from adding an outline in whatever pen the DC had.
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
    Polygon(dc, tri, 3);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    // The arrow reaches 14 pixels in from the item's edge; with the padding the unpressed text now
    // ends 18 in, which leaves a gap of 4.
    text.right -= 12;
  }
  UINT align = DT_LEFT;
  if ((it.fmt & HDF_JUSTIFYMASK) == HDF_RIGHT) align = DT_RIGHT;
  if ((it.fmt & HDF_JUSTIFYMASK) == HDF_CENTER) align = DT_CENTER;
  // The length is passed, so the text need not end at a null, and DT_NOPREFIX shows an ampersand
  // as itself instead of underlining the next letter.
  DrawTextW(dc, it.text.c_str(), int(it.text.size()), &text,
            align | DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
}

// Paints the items in screen order. The owner's custom-draw answers may change the items or
// destroy the control: the painting stops when the control is gone and skips items no longer there.
void HdPaint(HeaderState* h, HDC dc) {
  // Kept apart from h because h may point to freed memory after a notification; the window handle
  // is what StateOf can still be asked about.
  const HWND self = h->self;
  RECT client;
  GetClientRect(self, &client);
  const LRESULT pre = HdCustomDraw(h, dc, CDDS_PREPAINT, client, 0, 0, 0);
  if (StateOf<HeaderState>(self) != h || (pre & CDRF_SKIPDEFAULT)) return;
  HGDIOBJ oldFont = SelectObject(dc, HdFont(h));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  int x = 0;
  // A copy, because a custom-draw handler may insert, delete or reorder items, which would
  // invalidate iterators into the live array.
  const std::vector<int> order = h->order;
  for (int i : order) {
    if (i >= int(h->items.size())) continue;
    const int w = std::max(0, h->items[size_t(i)].width);
    const RECT r = {x, 0, x + w, client.bottom};
    // Advanced before the item can be skipped, so an item that is being dragged or that the parent
    // draws itself still takes up its width.
    x += w;
    if (h->mode == HdMode::kDrag && i == h->item) continue;  // drawn last, where the mouse holds it
    const bool pressed = h->mode == HdMode::kPress && i == h->item && h->pressedIn;
    LRESULT answer = CDRF_DODEFAULT;
    if (pre & CDRF_NOTIFYITEMDRAW) {
      answer = HdCustomDraw(h, dc, CDDS_ITEMPREPAINT, r, DWORD_PTR(i), pressed ? CDIS_SELECTED : 0u,
                            h->items[size_t(i)].param);
      if (StateOf<HeaderState>(self) != h) return;
      // The handler may have deleted items, so the index is checked again before the item is
      // drawn.
      if (i >= int(h->items.size())) continue;
    }
    if (!(answer & CDRF_SKIPDEFAULT)) HdDrawItem(h, dc, i, r, pressed);
    if (answer & CDRF_NOTIFYPOSTPAINT) {
      HdCustomDraw(h, dc, CDDS_ITEMPOSTPAINT, r, DWORD_PTR(i), 0, h->items[size_t(i)].param);
      if (StateOf<HeaderState>(self) != h) return;
    }
  }
  // WM_ERASEBKGND clears nothing, so the part right of the last item has to be painted here.
  if (x < client.right) {  // the empty rest of the row
    RECT rest = {x, 0, client.right, client.bottom};
    if (theme::Themed(self))
      theme::DrawHeaderPart(dc, HP_HEADERITEM, HIS_NORMAL, rest);
    else {
      FillRect(dc, &rest, GetSysColorBrush(COLOR_BTNFACE));
      DrawEdge(dc, &rest, EDGE_RAISED, BF_RECT | BF_SOFT);
    }
  }
  // Last, so the dragged item lies over its neighbours. The index is checked again because the
  // handlers above may have removed items.
  if (h->mode == HdMode::kDrag && h->item >= 0 && h->item < int(h->items.size())) {
    const int w = std::max(0, h->items[size_t(h->item)].width);
    RECT r = {h->dragX, 0, h->dragX + w, client.bottom};
    HdDrawItem(h, dc, h->item, r, true);
  }
  SelectObject(dc, oldFont);
  if (pre & CDRF_NOTIFYPOSTPAINT) HdCustomDraw(h, dc, CDDS_POSTPAINT, client, 0, 0, 0);
}

// ---- items ---------------------------------------------------------------------------------------------
void HdTake(HeaderItem* it, const HDITEMW& src) {
  if (src.mask & HDI_WIDTH) it->width = src.cxy;
  if (src.mask & HDI_TEXT)
    it->text = src.pszText && src.pszText != LPSTR_TEXTCALLBACKW ? std::u16string(src.pszText) : u"";
  if (src.mask & HDI_FORMAT) it->fmt = src.fmt;
  if (src.mask & HDI_LPARAM) it->param = src.lParam;
  if (src.mask & HDI_IMAGE) it->image = src.iImage;
  if (src.mask & HDI_BITMAP) it->bitmap = src.hbm;
  if (src.mask & HDI_STATE) it->state = src.state;
}

void HdGive(const HeaderState* h, int i, HDITEMW* dst) {
  const HeaderItem& it = h->items[size_t(i)];
  if (dst->mask & HDI_WIDTH) dst->cxy = it.width;
  if ((dst->mask & HDI_TEXT) && dst->pszText && dst->cchTextMax > 0) {
    // Leaves room for the terminating null: a buffer of 4 gets three characters of a longer text
    // and the null.
    const size_t n = std::min(it.text.size(), size_t(dst->cchTextMax - 1));
    std::copy_n(it.text.data(), n, dst->pszText);
    dst->pszText[n] = 0;
  }
  if (dst->mask & HDI_FORMAT) dst->fmt = it.fmt;
  if (dst->mask & HDI_LPARAM) dst->lParam = it.param;
  if (dst->mask & HDI_IMAGE) dst->iImage = it.image;
  if (dst->mask & HDI_BITMAP) dst->hbm = it.bitmap;
  if (dst->mask & HDI_ORDER) dst->iOrder = OrderOf(h, i);
  if (dst->mask & HDI_STATE) dst->state = it.state;
}

// Where a mode is ended by the button going up, this runs before ReleaseCapture, so the
// WM_CAPTURECHANGED that follows finds kIdle and does nothing. It clears item, so callers that
// still need the index must copy it first.
void EndMode(HeaderState* h) {
  h->mode = HdMode::kIdle;
  h->item = -1;
  h->pressedIn = false;
  InvalidateRect(h->self, nullptr, TRUE);
}

}  // namespace

// Handles the messages of one header window. The mouse messages drive the mode: button down starts
// it, moves carry it on, and button up, Escape or the loss of capture end it. After each
// notification that is followed by more work, h is fetched again, since the parent may have
// destroyed the window meanwhile.
LRESULT CALLBACK HeaderProc(HWND hw, UINT msg, WPARAM wp, LPARAM lp) {
  HeaderState* h = StateOf<HeaderState>(hw);
  if (!h) {
    // Messages that arrive before WM_NCCREATE, or after the state is gone, get the default
    // treatment.
    if (msg != WM_NCCREATE) return DefWindowProcW(hw, msg, wp, lp);
    h = new HeaderState;
    h->self = hw;
    // The state pointer sits at offset 0 of the window's extra bytes, so the window class must
    // reserve room for a pointer there.
    SetWindowLongPtrW(hw, 0, reinterpret_cast<LONG_PTR>(h));
    return DefWindowProcW(hw, msg, wp, lp);
  }
  const DWORD style = DWORD(GetWindowLongW(hw, GWL_STYLE));
  switch (msg) {
    case WM_NCDESTROY:
      // Cleared before the delete, so code further up the stack that is still waiting for a
      // notification sees through StateOf that the control is gone.
      SetWindowLongPtrW(hw, 0, 0);
      delete h;
      return DefWindowProcW(hw, msg, wp, lp);
    case WM_SETFONT:
      h->font = reinterpret_cast<HFONT>(wp);
      if (LOWORD(lp)) InvalidateRect(hw, nullptr, TRUE);
      return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(h->font);
    // Claims the background as erased to avoid flicker; HdPaint fills the row itself.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // A DC in wParam means the caller wants the header painted into it; BeginPaint and EndPaint
      // must then both be left out.
      HDC dc = wp ? reinterpret_cast<HDC>(wp) : BeginPaint(hw, &ps);
      HdPaint(h, dc);
      if (!wp) EndPaint(hw, &ps);
      return 0;
    }
    case WM_ENABLE:
    case WM_THEMECHANGED: InvalidateRect(hw, nullptr, TRUE); return 0;

    case WM_LBUTTONDBLCLK:
    case WM_LBUTTONDOWN: {
      const POINT p = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      UINT flags = 0;
      const int i = HitItem(h, p, &flags);
      if (i < 0) return 0;
      if (flags & (HHT_ONDIVIDER | HHT_ONDIVOPEN)) {
        if (msg == WM_LBUTTONDBLCLK) {
          HdNotify(h, HDN_DIVIDERDBLCLICKW, i, 0, nullptr);
          return 0;
        }
        HDITEMW it = {};
        it.mask = HDI_WIDTH;
        it.cxy = h->items[size_t(i)].width;
        if (HdNotify(h, HDN_BEGINTRACKW, i, 0, &it)) return 0;
        // The parent agreed, but the window or the item may have gone while it was asked. The mode
        // is set after this check, so a refused or outdated press leaves the control idle.
        if ((h = StateOf<HeaderState>(hw)) == nullptr || i >= int(h->items.size())) return 0;
        h->mode = HdMode::kTrack;
        h->item = i;
        h->start = p;
        h->startWidth = h->items[size_t(i)].width;
        // Capture keeps the moves and the button-up coming when the mouse leaves the row.
        SetCapture(hw);
        return 0;
      }
      if (msg == WM_LBUTTONDBLCLK) {  // the second press of a double click is no click
        HdNotify(h, HDN_ITEMDBLCLICKW, i, 0, nullptr);
        return 0;
      }
      h->mode = HdMode::kPress;
      h->item = i;
      h->start = p;
      // Without HDS_BUTTONS the item never looks pressed and no click is sent, though the press
      // can still grow into a drag.
      h->pressedIn = (style & HDS_BUTTONS) != 0;
      SetCapture(hw);
      InvalidateRect(hw, nullptr, TRUE);
      return 0;
    }
    case WM_MOUSEMOVE: {
      const POINT p = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      if (h->mode == HdMode::kTrack) {
        HDITEMW it = {};
        it.mask = HDI_WIDTH;
        // A press at x = 98 on an item 100 wide, moved to x = 120, gives 100 + 120 - 98 = 122.
        // Moving far to the left stops at 0.
        it.cxy = std::max(0, h->startWidth + p.x - h->start.x);
        if (HdNotify(h, HDN_TRACKW, h->item, 0, &it)) {
          // The parent stopped the tracking: the width stays as it is now.
          ReleaseCapture();
          return 0;
        }
        if ((h = StateOf<HeaderState>(hw)) == nullptr || h->mode != HdMode::kTrack) return 0;
        // With HDS_FULLDRAG the item follows the mouse at once; without it the width changes when
        // the button goes up. The parent may have adjusted cxy in HDN_TRACK.
        if (style & HDS_FULLDRAG) ChangeWidth(h, h->item, it.cxy);
        return 0;
      }
      if (h->mode == HdMode::kPress) {
        const int dx = GetSystemMetrics(SM_CXDRAG), dy = GetSystemMetrics(SM_CYDRAG);
        if ((style & HDS_DRAGDROP) && (std::abs(p.x - h->start.x) > dx || std::abs(p.y - h->start.y) > dy)) {
          const int i = h->item;
          if (HdNotify(h, HDN_BEGINDRAG, i, 0, nullptr)) {
            // Releasing the capture brings WM_CAPTURECHANGED, which ends the press, so a refused
            // drag does not turn into a click.
            ReleaseCapture();
            return 0;
          }
          if ((h = StateOf<HeaderState>(hw)) == nullptr || h->mode != HdMode::kPress) return 0;
          h->mode = HdMode::kDrag;
          const RECT r = ItemRect(h, i);
          // Keeps the spot under the mouse that was first pressed: an item at 100 pressed at 130
          // shows at 120 when the mouse is at 150.
          h->dragX = r.left + p.x - h->start.x;
          InvalidateRect(hw, nullptr, TRUE);
          return 0;
        }
        UINT flags = 0;
        // Sliding off the pressed item lifts it and sliding back presses it again; the button-up
        // sends a click only in the pressed state.
        const bool in = HitItem(h, p, &flags) == h->item && (style & HDS_BUTTONS);
        if (in != h->pressedIn) h->pressedIn = in, InvalidateRect(hw, nullptr, TRUE);
        return 0;
      }
      if (h->mode == HdMode::kDrag) {
        const RECT r = ItemRect(h, h->item);
        h->dragX = r.left + p.x - h->start.x;
        InvalidateRect(hw, nullptr, TRUE);
        return 0;
      }
      return 0;
    }
    case WM_LBUTTONUP: {
      const POINT p = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      const HdMode mode = h->mode;
      // Copied before EndMode clears it.
      const int i = h->item;
      if (mode == HdMode::kTrack) {
        HDITEMW it = {};
        it.mask = HDI_WIDTH;
        it.cxy = std::max(0, h->startWidth + p.x - h->start.x);
        EndMode(h);
        ReleaseCapture();
        if (HdNotify(h, HDN_ENDTRACKW, i, 0, &it)) return 0;
        // ChangeWidth asks the parent once more through ITEMCHANGING, so the final width can still
        // be refused there.
        if ((h = StateOf<HeaderState>(hw)) != nullptr && i < int(h->items.size())) ChangeWidth(h, i, it.cxy);
        return 0;
      }
      if (mode == HdMode::kDrag) {
        const RECT r = ItemRect(h, i);
        // Must come before EndMode, because DropPlace reads the dragged item from h->item.
        const int place = DropPlace(h, r.left + p.x - h->start.x);
        EndMode(h);
        ReleaseCapture();
        HDITEMW it = {};
        it.mask = HDI_ORDER;
        it.iOrder = place;
        if (HdNotify(h, HDN_ENDDRAG, i, 0, &it)) return 0;
        if ((h = StateOf<HeaderState>(hw)) != nullptr && i < int(h->items.size())) {
          MoveToOrder(h, i, it.iOrder);
          InvalidateRect(hw, nullptr, TRUE);
          // The parent hears of the new order as an item change.
          it.mask = HDI_ORDER;
          // Reports the place the item really took, since MoveToOrder may have clamped the one
          // asked for.
          it.iOrder = OrderOf(h, i);
          HdNotify(h, HDN_ITEMCHANGEDW, i, 0, &it);
        }
        return 0;
      }
      if (mode == HdMode::kPress) {
        const bool click = h->pressedIn;
        EndMode(h);
        ReleaseCapture();
        if (click) HdNotify(h, HDN_ITEMCLICKW, i, 0, nullptr);
      }
      return 0;
    }
    case WM_CAPTURECHANGED:
      // Covers each way the capture can be lost, including the ReleaseCapture calls that cancel a
      // mode. A mode already ended is left alone.
      if (reinterpret_cast<HWND>(lp) != hw && h->mode != HdMode::kIdle) EndMode(h);
      return 0;
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE && h->mode != HdMode::kIdle) {
        // Live tracking has already changed the width, so Escape puts the old one back. Without
        // HDS_FULLDRAG nothing was changed yet. The release below then ends the mode.
        if (h->mode == HdMode::kTrack && (style & HDS_FULLDRAG)) ChangeWidth(h, h->item, h->startWidth);
        ReleaseCapture();
        return 0;
      }
      return DefWindowProcW(hw, msg, wp, lp);
    case WM_SETCURSOR: {
      // The sizing cursor over a divider and while tracking.
      POINT p = {0, 0};
      // WM_SETCURSOR carries no position, so it is asked for and turned into client coordinates
      // for HitItem.
      GetCursorPos(&p);
      ScreenToClient(hw, &p);
      UINT flags = 0;
      HitItem(h, p, &flags);
      if (LOWORD(lp) == HTCLIENT && (h->mode == HdMode::kTrack || (flags & (HHT_ONDIVIDER | HHT_ONDIVOPEN)))) {
        SetCursor(LoadCursorW(nullptr, IDC_SIZEWE));
        return TRUE;
      }
      return DefWindowProcW(hw, msg, wp, lp);
    }

    case HDM_GETITEMCOUNT: return LRESULT(h->items.size());
    case HDM_INSERTITEMW: {
      const auto* src = reinterpret_cast<const HDITEMW*>(lp);
      if (!src || int(wp) < 0) return -1;
      // An index beyond the end appends.
      const int at = std::min(int(wp), int(h->items.size()));
      HeaderItem it;
      HdTake(&it, *src);
      h->items.insert(h->items.begin() + at, std::move(it));
      // The items from at on have moved up by one, so their indexes in the order array must follow
      // before the new one goes in. Inserting at 1 into order 1, 0 first gives 2, 0 and then, with
      // no place asked for, 2, 1, 0.
      for (int& k : h->order)
        if (k >= at) ++k;
      const int place = (src->mask & HDI_ORDER) && src->iOrder >= 0 ? src->iOrder : at;
      h->order.insert(h->order.begin() + std::min(place, int(h->order.size())), at);
      InvalidateRect(hw, nullptr, TRUE);
      return at;
    }
    case HDM_DELETEITEM: {
      if (wp >= h->items.size()) return FALSE;
      const int i = int(wp);
      h->items.erase(h->items.begin() + i);
      std::erase(h->order, i);
      // Closes the gap in the numbering: deleting item 0 from order 2, 0, 1 leaves 2, 1, which
      // becomes 1, 0.
      for (int& k : h->order)
        if (k > i) --k;
      // The index held by a running press, track or drag may no longer fit, so the mode is
      // cancelled through the capture.
      if (h->mode != HdMode::kIdle) ReleaseCapture();
      h->hot = -1;
      InvalidateRect(hw, nullptr, TRUE);
      return TRUE;
    }
    case HDM_GETITEMW: {
      auto* dst = reinterpret_cast<HDITEMW*>(lp);
      if (!dst || wp >= h->items.size()) return FALSE;
      HdGive(h, int(wp), dst);
      return TRUE;
    }
    case HDM_SETITEMW: {
      const auto* src = reinterpret_cast<const HDITEMW*>(lp);
      if (!src || wp >= h->items.size()) return FALSE;
      // The parent is shown a copy, so its changes do not reach the caller's struct; the item
      // takes the caller's values.
      HDITEMW copy = *src;
      if (HdNotify(h, HDN_ITEMCHANGINGW, int(wp), 0, &copy)) return FALSE;
      if ((h = StateOf<HeaderState>(hw)) == nullptr || wp >= h->items.size()) return FALSE;
      HdTake(&h->items[wp], *src);
      if ((src->mask & HDI_ORDER) && src->iOrder >= 0) MoveToOrder(h, int(wp), src->iOrder);
      InvalidateRect(hw, nullptr, TRUE);
      HdNotify(h, HDN_ITEMCHANGEDW, int(wp), 0, &copy);
      return TRUE;
    }
    case HDM_GETITEMRECT: {
      auto* rc = reinterpret_cast<RECT*>(lp);
      if (!rc || wp >= h->items.size()) return FALSE;
      *rc = ItemRect(h, int(wp));
      return TRUE;
    }
    // Computes without moving anything: it cuts the header's strip off the top of the caller's
    // rectangle and describes the matching window position. A rectangle from 0 to 100 with a row
    // of 22 gives a header 22 high and leaves 22 to 100. A hidden header takes no height.
    case HDM_LAYOUT: {
      auto* lay = reinterpret_cast<HDLAYOUT*>(lp);
      if (!lay || !lay->prc || !lay->pwpos) return FALSE;
      const int height = (style & HDS_HIDDEN) ? 0 : RowHeight(h);
      WINDOWPOS* wpos = lay->pwpos;
      wpos->hwnd = hw;
      wpos->hwndInsertAfter = nullptr;
      wpos->x = lay->prc->left;
      wpos->y = lay->prc->top;
      wpos->cx = lay->prc->right - lay->prc->left;
      wpos->cy = height;
      wpos->flags = SWP_NOZORDER | SWP_NOACTIVATE;
      lay->prc->top += height;
      return TRUE;
    }
    case HDM_HITTEST: {
      auto* hi = reinterpret_cast<HDHITTESTINFO*>(lp);
      if (!hi) return -1;
      hi->iItem = HitItem(h, hi->pt, &hi->flags);
      return hi->iItem;
    }
    case HDM_ORDERTOINDEX: return wp < h->order.size() ? h->order[wp] : LRESULT(wp);
    case HDM_GETORDERARRAY: {
      auto* out = reinterpret_cast<int*>(lp);
      // The count must match exactly, as the caller's buffer is filled without a further size.
      if (!out || wp != h->order.size()) return FALSE;
      std::copy(h->order.begin(), h->order.end(), out);
      return TRUE;
    }
    case HDM_SETORDERARRAY: {
      const auto* in = reinterpret_cast<const int*>(lp);
      if (!in || wp != h->order.size()) return FALSE;
      // A permutation of the item indexes, or nothing changes.
      std::vector<int> next(in, in + wp);
      std::vector<int> sorted = next;
      std::sort(sorted.begin(), sorted.end());
      // Sorted, a permutation must read 0, 1, 2 and so on. The array 2, 0, 1 passes; 0, 0, 2 fails
      // at place 1, which also shuts out duplicates and indexes out of range.
      for (size_t k = 0; k < sorted.size(); ++k)
        if (sorted[k] != int(k)) return FALSE;
      h->order = std::move(next);
      InvalidateRect(hw, nullptr, TRUE);
      return TRUE;
    }
    case HDM_SETIMAGELIST: {
      HIMAGELIST old = h->images;
      h->images = reinterpret_cast<HIMAGELIST>(lp);
      InvalidateRect(hw, nullptr, TRUE);
      // The old list goes back to the caller and is not destroyed here.
      return reinterpret_cast<LRESULT>(old);
    }
    case HDM_GETIMAGELIST: return reinterpret_cast<LRESULT>(h->images);
    default: return DefWindowProcW(hw, msg, wp, lp);
  }
}

}  // namespace qkui

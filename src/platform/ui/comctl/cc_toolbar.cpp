// The toolbar: one row of buttons and separators with images from up to three image lists
// (normal, hot, disabled), check and check-group buttons, drop-down buttons (TBN_DROPDOWN), and a
// tooltip whose text requests go to the toolbar's parent.
//
// Layout: buttons from the left edge, at the top (2 pixels lower when the toolbar draws its
// divider); a button is the image size plus 8 by 7 pixels (24 x 22 by default), a drop-down
// button with TBSTYLE_EX_DRAWDDARROWS or BTNS_WHOLEDROPDOWN 14 pixels wider for its arrow; a
// separator is as wide as its iBitmap, 8 pixels when that is 0. Hidden buttons take no room.
//
// Texts: a button's iString is an index into the toolbar's strings (TB_ADDSTRINGW) or a text
// pointer (copied), -1 for none. While some button shows a text, the text sits below the image in
// a line of the font (TBSTYLE_LIST: right of the image); buttons are as wide as the widest text
// (a BTNS_AUTOSIZE button as its own), at least the image's width. With TBSTYLE_LIST and
// TBSTYLE_EX_MIXEDBUTTONS only BTNS_SHOWTEXT buttons show their text; TB_SETMAXTEXTROWS 0 shows
// none. A TB_SETBUTTONSIZE size is then the least size.
//
// Look: the theme's flat toolbar parts when the window is themed (any toolbar then tracks the hot
// button), else the classic raised and sunken edges (hot tracking only for TBSTYLE_FLAT).
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/ui/comctl/cc_internal.h"
#include "platform/ui/theme/theme_internal.h"

namespace qkui {
namespace {

constexpr int kArrowWidth = 14;
constexpr int kSeparatorWidth = 8;
constexpr int kDivider = 2;
constexpr UINT_PTR kToolbarHotTimer = 1;  // watches whether the mouse left a hot button
constexpr UINT kToolbarHotPollMs = 100;
constexpr int kTextPad = 3;  // on each side of a text

struct Toolbar {
  HWND self = nullptr;
  HWND notify = nullptr;  // the parent, or TB_SETPARENT's window
  std::vector<TBBUTTON> buttons;
  std::vector<RECT> rects;  // by index, client coordinates
  HIMAGELIST lists[3] = {nullptr, nullptr, nullptr};  // normal, hot, disabled
  COLORSCHEME scheme = {sizeof(COLORSCHEME), CLR_DEFAULT, CLR_DEFAULT};  // kept for CCM_GETCOLORSCHEME
  DWORD exStyle = 0;
  UINT structSize = sizeof(TBBUTTON);
  SIZE button = {24, 22};
  SIZE bitmap = {16, 15};
  bool buttonSizeSet = false;
  HWND tooltip = nullptr;
  std::vector<UINT_PTR> tools;  // the ids of the tooltip's tools for the buttons
  int hot = -1;
  int pressed = -1;  // the button the left button went down on
  std::vector<std::u16string> strings;  // TB_ADDSTRINGW
  std::vector<std::u16string> texts;    // by index: the copy of a button's text pointer
  int maxTextRows = 1;
  // The text layout, from Layout: the line height and the widest text shown (0: no texts).
  int textH = 0, textW = 0;
  std::vector<int> textWidths;  // by index, 0 for none
};

enum { kNormal = 0, kHot = 1, kDisabled = 2 };

DWORD Style(const Toolbar* tb) { return DWORD(GetWindowLongW(tb->self, GWL_STYLE)); }

bool ListStyle(const Toolbar* tb) { return (Style(tb) & TBSTYLE_LIST) != 0; }

// Whether an iString is a text pointer (else a string index; -1 and other negatives: none).
bool TextPointer(INT_PTR s) { return s > 0xFFFF; }

// A button's text: from the string list by index, or its own copy; empty for none.
std::u16string TextOf(const Toolbar* tb, size_t i) {
  const INT_PTR s = tb->buttons[i].iString;
  if (TextPointer(s)) return tb->texts[i];
  return s >= 0 && size_t(s) < tb->strings.size() ? tb->strings[size_t(s)] : std::u16string();
}

// Whether a button shows its text on its face (else the text is only the button's).
bool ShowsText(const Toolbar* tb, size_t i) {
  const TBBUTTON& b = tb->buttons[i];
  if ((b.fsStyle & BTNS_SEP) || tb->maxTextRows <= 0) return false;
  if ((tb->exStyle & TBSTYLE_EX_MIXEDBUTTONS) && ListStyle(tb) && !(b.fsStyle & BTNS_SHOWTEXT)) return false;
  return !TextOf(tb, i).empty();
}

HFONT ToolbarFontOf(const Toolbar* tb) {
  HFONT f = reinterpret_cast<HFONT>(SendMessageW(tb->self, WM_GETFONT, 0, 0));
  return f ? f : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

UINT TextFormat(const TBBUTTON& b, bool list) {
  return DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | (list ? DT_LEFT : DT_CENTER) |
         ((b.fsStyle & BTNS_NOPREFIX) ? DT_NOPREFIX : 0u);
}

// The size of a button's image cell: the image plus 8 by 7 pixels.
SIZE ImageCell(const Toolbar* tb) {
  int cx = tb->bitmap.cx, cy = tb->bitmap.cy;
  if (tb->lists[kNormal]) ImageList_GetIconSize(tb->lists[kNormal], &cx, &cy);
  return SIZE{cx + 8, cy + 7};
}

// The size of a button; `textW`: the width of the text it makes room for.
SIZE CellSize(const Toolbar* tb, int textW) {
  SIZE s = ImageCell(tb);
  if (tb->textW > 0) {
    if (ListStyle(tb)) {
      if (textW > 0) s.cx += textW + 2 * kTextPad;
      s.cy = std::max(int(s.cy), tb->textH + 2 * kTextPad);
    } else {
      s.cx = std::max(int(s.cx), textW + 2 * kTextPad);
      s.cy += tb->textH;
    }
    if (tb->buttonSizeSet) s = SIZE{std::max(s.cx, tb->button.cx), std::max(s.cy, tb->button.cy)};
    return s;
  }
  return tb->buttonSizeSet ? tb->button : s;
}

SIZE ButtonSize(const Toolbar* tb) { return CellSize(tb, tb->textW); }

// Measures the texts the buttons show.
void MeasureTexts(Toolbar* tb) {
  tb->textWidths.assign(tb->buttons.size(), 0);
  tb->textW = tb->textH = 0;
  bool any = false;
  for (size_t i = 0; i < tb->buttons.size() && !any; ++i) any = ShowsText(tb, i);
  if (!any) return;
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, ToolbarFontOf(tb));
  TEXTMETRICW tm = {};
  GetTextMetricsW(dc, &tm);
  for (size_t i = 0; i < tb->buttons.size(); ++i) {
    if ((tb->buttons[i].fsState & TBSTATE_HIDDEN) || !ShowsText(tb, i)) continue;
    const std::u16string t = TextOf(tb, i);
    RECT r = {0, 0, 0, 0};
    DrawTextW(dc, t.c_str(), int(t.size()), &r, DT_CALCRECT | (TextFormat(tb->buttons[i], false) & ~DT_END_ELLIPSIS));
    tb->textWidths[i] = std::max(1, int(r.right));
    tb->textW = std::max(tb->textW, tb->textWidths[i]);
  }
  if (tb->textW) tb->textH = tm.tmHeight;
  SelectObject(dc, old);
  DeleteDC(dc);
}

bool HasArrow(const Toolbar* tb, const TBBUTTON& b) {
  return (b.fsStyle & BTNS_WHOLEDROPDOWN) || ((b.fsStyle & BTNS_DROPDOWN) && (tb->exStyle & TBSTYLE_EX_DRAWDDARROWS));
}

void SyncTools(Toolbar* tb);

void ToolbarLayout(Toolbar* tb) {
  MeasureTexts(tb);
  const SIZE bs = ButtonSize(tb);
  const int top = (Style(tb) & CCS_NODIVIDER) ? 0 : kDivider;
  int x = 0;
  tb->rects.assign(tb->buttons.size(), RECT{0, 0, 0, 0});
  for (size_t i = 0; i < tb->buttons.size(); ++i) {
    const TBBUTTON& b = tb->buttons[i];
    if (b.fsState & TBSTATE_HIDDEN) continue;
    int w = bs.cx;
    // In a list, buttons without a text shown keep the image's width.
    if (tb->textW && (ListStyle(tb) || (b.fsStyle & BTNS_AUTOSIZE)))
      w = CellSize(tb, (b.fsStyle & BTNS_AUTOSIZE) ? tb->textWidths[i] : (tb->textWidths[i] ? tb->textW : 0)).cx;
    if (b.fsStyle & BTNS_SEP)
      w = b.iBitmap > 0 ? b.iBitmap : kSeparatorWidth;
    else if (HasArrow(tb, b))
      w += kArrowWidth;
    tb->rects[i] = RECT{x, top, x + w, top + bs.cy};
    x += w;
  }
  SyncTools(tb);
  InvalidateRect(tb->self, nullptr, TRUE);
}

int IndexOf(const Toolbar* tb, WPARAM command) {
  for (size_t i = 0; i < tb->buttons.size(); ++i)
    if (tb->buttons[i].idCommand == int(command)) return int(i);
  return -1;
}

bool Visible(const Toolbar* tb, int i) { return !(tb->buttons[size_t(i)].fsState & TBSTATE_HIDDEN); }

bool Enabled(const TBBUTTON& b) { return (b.fsState & TBSTATE_ENABLED) && !(b.fsState & TBSTATE_INDETERMINATE); }

// The button (not a separator) under a client point, or -1.
int ButtonAt(const Toolbar* tb, POINT p) {
  for (size_t i = 0; i < tb->buttons.size(); ++i)
    if (Visible(tb, int(i)) && !(tb->buttons[i].fsStyle & BTNS_SEP) && PtInRect(&tb->rects[i], p)) return int(i);
  return -1;
}

// TB_HITTEST: the index of the button under the point; a separator's index negated (-1 for the
// first); elsewhere the negated index of the nearest button by x, -1 when there is none.
int HitTest(const Toolbar* tb, POINT p) {
  int nearest = -1, best = 0;
  for (size_t i = 0; i < tb->buttons.size(); ++i) {
    if (!Visible(tb, int(i))) continue;
    const RECT& r = tb->rects[i];
    const bool sep = (tb->buttons[i].fsStyle & BTNS_SEP) != 0;
    if (PtInRect(&r, p)) return sep ? (i ? -int(i) : -1) : int(i);
    if (sep) continue;
    const int d = p.x < r.left ? r.left - p.x : p.x >= r.right ? p.x - r.right + 1 : 0;
    if (nearest < 0 || d < best) nearest = int(i), best = d;
  }
  return nearest > 0 ? -nearest : -1;
}

void SetState(Toolbar* tb, int i, BYTE state) {
  TBBUTTON& b = tb->buttons[size_t(i)];
  const BYTE was = b.fsState;
  b.fsState = state;
  if ((was ^ state) & (TBSTATE_HIDDEN | TBSTATE_WRAP))
    ToolbarLayout(tb);
  else if (was != state)
    InvalidateRect(tb->self, &tb->rects[size_t(i)], TRUE);
}

// Checks or clears a button; checking one of a group clears the others of its group (the
// adjacent BTNS_GROUP buttons).
void Check(Toolbar* tb, int i, bool on) {
  const TBBUTTON& b = tb->buttons[size_t(i)];
  if (on && (b.fsStyle & BTNS_GROUP)) {
    int lo = i, hi = i;
    while (lo > 0 && (tb->buttons[size_t(lo - 1)].fsStyle & BTNS_GROUP) && !(tb->buttons[size_t(lo - 1)].fsStyle & BTNS_SEP)) --lo;
    while (hi + 1 < int(tb->buttons.size()) && (tb->buttons[size_t(hi + 1)].fsStyle & BTNS_GROUP) &&
           !(tb->buttons[size_t(hi + 1)].fsStyle & BTNS_SEP))
      ++hi;
    for (int k = lo; k <= hi; ++k)
      if (k != i) SetState(tb, k, BYTE(tb->buttons[size_t(k)].fsState & ~TBSTATE_CHECKED));
  }
  SetState(tb, i, BYTE(on ? (b.fsState | TBSTATE_CHECKED) : (b.fsState & ~TBSTATE_CHECKED)));
}

// The tooltip's tools follow the buttons: one per visible button, its text asked of the parent.
void SyncTools(Toolbar* tb) {
  if (!tb->tooltip || !IsWindow(tb->tooltip)) return;
  TTTOOLINFOW ti = {};
  ti.cbSize = sizeof ti;
  ti.hwnd = tb->self;
  for (UINT_PTR id : tb->tools) {
    ti.uId = id;
    SendMessageW(tb->tooltip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  }
  tb->tools.clear();
  ti.lpszText = LPSTR_TEXTCALLBACKW;
  for (size_t i = 0; i < tb->buttons.size(); ++i) {
    const TBBUTTON& b = tb->buttons[i];
    if ((b.fsStyle & BTNS_SEP) || (b.fsState & TBSTATE_HIDDEN)) continue;
    ti.uId = UINT_PTR(UINT(b.idCommand));
    ti.rect = tb->rects[i];
    if (SendMessageW(tb->tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti))) tb->tools.push_back(ti.uId);
  }
}

// TBN_DROPDOWN for a button; its answer.
LRESULT DropDown(Toolbar* tb, int i) {
  NMTOOLBARW nm = {};
  nm.iItem = tb->buttons[size_t(i)].idCommand;
  nm.tbButton = tb->buttons[size_t(i)];
  nm.rcButton = tb->rects[size_t(i)];
  SetState(tb, i, BYTE(tb->buttons[size_t(i)].fsState | TBSTATE_PRESSED));
  UpdateWindow(tb->self);
  const HWND self = tb->self;
  const LRESULT r = SendNotify(tb->notify, self, TBN_DROPDOWN, &nm.hdr, UINT_PTR(GetDlgCtrlID(self)));
  if (StateOf<Toolbar>(self) == tb && i < int(tb->buttons.size()))
    SetState(tb, i, BYTE(tb->buttons[size_t(i)].fsState & ~TBSTATE_PRESSED));
  return r;
}

void Press(Toolbar* tb, POINT p) {
  const int i = ButtonAt(tb, p);
  if (i < 0 || !Enabled(tb->buttons[size_t(i)])) return;
  const TBBUTTON& b = tb->buttons[size_t(i)];
  const bool drop = (b.fsStyle & BTNS_WHOLEDROPDOWN) ||
                    ((b.fsStyle & BTNS_DROPDOWN) &&
                     (!(tb->exStyle & TBSTYLE_EX_DRAWDDARROWS) || p.x >= tb->rects[size_t(i)].right - kArrowWidth));
  if (drop && DropDown(tb, i) != TBDDRET_TREATPRESSED) return;
  if (StateOf<Toolbar>(tb->self) != tb || i >= int(tb->buttons.size())) return;
  tb->pressed = i;
  SetCapture(tb->self);
  SetState(tb, i, BYTE(tb->buttons[size_t(i)].fsState | TBSTATE_PRESSED));
}

void Release(Toolbar* tb, POINT p, bool cancel) {
  const int i = tb->pressed;
  if (i < 0) return;
  tb->pressed = -1;
  if (GetCapture() == tb->self) ReleaseCapture();
  if (i >= int(tb->buttons.size())) return;
  SetState(tb, i, BYTE(tb->buttons[size_t(i)].fsState & ~TBSTATE_PRESSED));
  if (cancel || ButtonAt(tb, p) != i) return;
  const TBBUTTON b = tb->buttons[size_t(i)];
  if (b.fsStyle & BTNS_CHECK) Check(tb, i, (b.fsStyle & BTNS_GROUP) ? true : !(b.fsState & TBSTATE_CHECKED));
  if (tb->notify)
    SendMessageW(tb->notify, WM_COMMAND, MAKEWPARAM(WORD(b.idCommand), BN_CLICKED), reinterpret_cast<LPARAM>(tb->self));
}

// ---- the look ---------------------------------------------------------------------------------------------
void DrawArrow(HDC dc, const RECT& r, COLORREF c) {
  const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2 - 1;
  HBRUSH br = CreateSolidBrush(c);
  for (int k = 0; k < 3; ++k) {
    RECT line = {cx - 2 + k, cy + k, cx + 3 - k, cy + k + 1};
    FillRect(dc, &line, br);
  }
  DeleteObject(br);
}

void ToolbarDrawImage(Toolbar* tb, HDC dc, const TBBUTTON& b, const RECT& part, bool hot, bool down, bool themed) {
  HIMAGELIST list = tb->lists[kNormal];
  const bool enabled = Enabled(b);
  if (!enabled && tb->lists[kDisabled]) list = tb->lists[kDisabled];
  else if (enabled && hot && tb->lists[kHot]) list = tb->lists[kHot];
  if (!list || b.iBitmap < 0) return;
  int cx = 0, cy = 0;
  ImageList_GetIconSize(list, &cx, &cy);
  // The themed face is flat: its image does not move when pushed.
  const int shift = down && !themed ? 1 : 0;
  const int x = part.left + (part.right - part.left - cx) / 2 + shift;
  const int y = part.top + (part.bottom - part.top - cy) / 2 + shift;
  if (enabled || list == tb->lists[kDisabled]) {
    ImageList_Draw(list, b.iBitmap, dc, x, y, ILD_TRANSPARENT);
    return;
  }
  // Classic: embossed from the normal image, its shape in the highlight colour one pixel down and
  // right, then in the shadow colour. Themed: only its flat shape in the gray-text colour.
  const COLORREF text = SetTextColor(dc, RGB(0, 0, 0)), back = SetBkColor(dc, RGB(255, 255, 255));
  IMAGELISTDRAWPARAMS p = {};
  p.cbSize = sizeof p;
  p.himl = list;
  p.i = b.iBitmap;
  p.hdcDst = dc;
  p.fStyle = ILD_MASK | ILD_ROP;
  p.dwRop = 0xB8074A;
  HGDIOBJ old = GetCurrentObject(dc, OBJ_BRUSH);
  if (themed) {
    SelectObject(dc, GetSysColorBrush(COLOR_GRAYTEXT));
  } else {
    SelectObject(dc, GetSysColorBrush(COLOR_BTNHIGHLIGHT));
    p.x = x + 1, p.y = y + 1;
    ImageList_DrawIndirect(&p);
    SelectObject(dc, GetSysColorBrush(COLOR_BTNSHADOW));
  }
  p.x = x, p.y = y;
  ImageList_DrawIndirect(&p);
  SelectObject(dc, old);
  SetTextColor(dc, text);
  SetBkColor(dc, back);
}

// The image's part of a button face, and the text's. Below texts, every image keeps to the top.
void FaceParts(const Toolbar* tb, const RECT& part, bool withText, RECT* image, RECT* text) {
  *image = part;
  *text = RECT{0, 0, 0, 0};
  const SIZE cell = ImageCell(tb);
  if (!withText) {
    if (tb->textW && !ListStyle(tb)) image->bottom = std::min(part.bottom, LONG(part.top + cell.cy));
    return;
  }
  if (ListStyle(tb)) {
    image->right = std::min(part.right, LONG(part.left + cell.cx));
    *text = RECT{image->right, part.top, part.right - kTextPad, part.bottom};
  } else {
    image->bottom = std::min(part.bottom, LONG(part.top + cell.cy));
    *text = RECT{part.left + kTextPad, image->bottom - kTextPad, part.right - kTextPad, image->bottom - kTextPad + tb->textH};
  }
}

void DrawButtonText(const Toolbar* tb, HDC dc, size_t i, RECT r, bool down, bool themed) {
  const TBBUTTON& b = tb->buttons[i];
  const std::u16string t = TextOf(tb, i);
  HGDIOBJ oldFont = SelectObject(dc, ToolbarFontOf(tb));
  const int oldMode = SetBkMode(dc, TRANSPARENT);
  const UINT fmt = TextFormat(b, ListStyle(tb));
  if (down && !themed) OffsetRect(&r, 1, 1);
  COLORREF oldColor;
  if (Enabled(b)) {
    oldColor = SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  } else if (themed) {
    oldColor = SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  } else {  // classic: embossed, as the image
    oldColor = SetTextColor(dc, GetSysColor(COLOR_BTNHIGHLIGHT));
    RECT lit = r;
    OffsetRect(&lit, 1, 1);
    DrawTextW(dc, t.c_str(), int(t.size()), &lit, fmt);
    SetTextColor(dc, GetSysColor(COLOR_BTNSHADOW));
  }
  DrawTextW(dc, t.c_str(), int(t.size()), &r, fmt);
  SetTextColor(dc, oldColor);
  SetBkMode(dc, oldMode);
  SelectObject(dc, oldFont);
}

// The themed look of one button: flat, a box only when hot, pressed or checked; a split button's
// arrow part boxed apart.
void PaintThemed(Toolbar* tb, HDC dc, size_t i, const RECT& r, bool hot) {
  const TBBUTTON& b = tb->buttons[i];
  const bool enabled = Enabled(b);
  const bool checked = (b.fsState & TBSTATE_CHECKED) != 0;
  const int state = !enabled                          ? TS_DISABLED
                    : (b.fsState & TBSTATE_PRESSED)    ? TS_PRESSED
                    : checked                          ? (hot ? TS_HOTCHECKED : TS_CHECKED)
                    : hot                              ? TS_HOT
                                                       : TS_NORMAL;
  RECT part = r, arrowPart = r;
  arrowPart.left = r.right - kArrowWidth;
  if (b.fsStyle & BTNS_WHOLEDROPDOWN) {
    theme::DrawToolbarPart(dc, TP_DROPDOWNBUTTON, state, r);
    // The arrow alone: the normal (unboxed) arrow part, or the disabled one.
    theme::DrawToolbarPart(dc, TP_SPLITBUTTONDROPDOWN, enabled ? TS_NORMAL : TS_DISABLED, arrowPart);
  } else if (HasArrow(tb, b)) {
    part.right -= kArrowWidth;
    theme::DrawToolbarPart(dc, TP_SPLITBUTTON, state, part);
    theme::DrawToolbarPart(dc, TP_SPLITBUTTONDROPDOWN, state, arrowPart);
  } else {
    theme::DrawToolbarPart(dc, TP_BUTTON, state, r);
  }
  const bool text = i < tb->textWidths.size() && tb->textWidths[i] > 0;
  RECT image, textPart;
  FaceParts(tb, part, text, &image, &textPart);
  ToolbarDrawImage(tb, dc, b, image, hot, state == TS_PRESSED || checked, true);
  if (text) DrawButtonText(tb, dc, i, textPart, state == TS_PRESSED || checked, true);
}

void ToolbarPaint(Toolbar* tb, HDC dc) {
  const bool flat = (Style(tb) & TBSTYLE_FLAT) != 0;
  const bool themed = theme::Themed(tb->self);
  RECT client;
  GetClientRect(tb->self, &client);
  if (!(Style(tb) & CCS_NODIVIDER)) {
    RECT d = client;
    if (themed) {
      d.bottom = d.top + 1;
      FillRect(dc, &d, GetSysColorBrush(COLOR_BTNSHADOW));
    } else {
      DrawEdge(dc, &d, EDGE_ETCHED, BF_TOP);
    }
  }
  for (size_t i = 0; i < tb->buttons.size(); ++i) {
    const TBBUTTON& b = tb->buttons[i];
    RECT r = tb->rects[i];
    if ((b.fsState & TBSTATE_HIDDEN) || IsRectEmpty(&r)) continue;
    if (b.fsStyle & BTNS_SEP) {
      if (themed) {
        theme::DrawToolbarPart(dc, TP_SEPARATOR, TS_NORMAL, r);
      } else if (flat) {
        RECT line = {(r.left + r.right) / 2 - 1, r.top, (r.left + r.right) / 2 + 1, r.bottom};
        DrawEdge(dc, &line, EDGE_ETCHED, BF_LEFT);
      }
      continue;
    }
    const bool enabled = Enabled(b);
    const bool hot = enabled && int(i) == tb->hot;
    if (themed) {
      PaintThemed(tb, dc, i, r, hot);
      continue;
    }
    const bool down = (b.fsState & (TBSTATE_PRESSED | TBSTATE_CHECKED)) != 0;
    const bool arrow = HasArrow(tb, b);
    RECT part = r;
    RECT arrowPart = r;
    if (arrow && !(b.fsStyle & BTNS_WHOLEDROPDOWN)) part.right -= kArrowWidth;
    arrowPart.left = r.right - kArrowWidth;
    if ((b.fsState & TBSTATE_CHECKED) && !(b.fsState & TBSTATE_PRESSED)) {
      RECT in = part;
      InflateRect(&in, -1, -1);
      FillRect(dc, &in, GetSysColorBrush(COLOR_3DLIGHT));
    }
    if (down)
      DrawEdge(dc, &part, flat ? BDR_SUNKENOUTER : EDGE_SUNKEN, BF_RECT);
    else if (!flat || hot)
      DrawEdge(dc, &part, flat ? BDR_RAISEDINNER : EDGE_RAISED, BF_RECT);
    if (arrow && !(b.fsStyle & BTNS_WHOLEDROPDOWN) && (!flat || hot || down))
      DrawEdge(dc, &arrowPart, flat ? BDR_RAISEDINNER : EDGE_RAISED, BF_RECT);
    const bool text = i < tb->textWidths.size() && tb->textWidths[i] > 0;
    RECT image, textPart;
    FaceParts(tb, part, text, &image, &textPart);
    ToolbarDrawImage(tb, dc, b, image, hot, down, false);
    if (text) DrawButtonText(tb, dc, i, textPart, down, false);
    if (arrow) DrawArrow(dc, arrowPart, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
  }
}

// ---- messages ---------------------------------------------------------------------------------------------
void Insert(Toolbar* tb, int at, const BYTE* recs, int count) {
  const UINT stride = tb->structSize;
  std::vector<TBBUTTON> add(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) {
    TBBUTTON b = {};
    std::memcpy(&b, recs + size_t(k) * stride, std::min<size_t>(stride, sizeof b));
    add[size_t(k)] = b;
  }
  at = std::clamp(at, 0, int(tb->buttons.size()));
  std::vector<std::u16string> texts(add.size());
  for (size_t k = 0; k < add.size(); ++k)
    if (TextPointer(add[k].iString)) texts[k] = reinterpret_cast<LPCWSTR>(add[k].iString);
  tb->buttons.insert(tb->buttons.begin() + at, add.begin(), add.end());
  tb->texts.insert(tb->texts.begin() + at, texts.begin(), texts.end());
  tb->pressed = tb->hot = -1;
  ToolbarLayout(tb);
}

LRESULT SetList(Toolbar* tb, int which, LPARAM lp) {
  HIMAGELIST old = tb->lists[which];
  tb->lists[which] = reinterpret_cast<HIMAGELIST>(lp);
  if (which == kNormal) ToolbarLayout(tb);
  InvalidateRect(tb->self, nullptr, TRUE);
  return reinterpret_cast<LRESULT>(old);
}

// TB_ADDSTRINGW: a list of texts each ending in a null, the list in a second null; or with an
// instance, the id of a string resource whose first character separates its texts. The index of
// the first text added, or -1.
LRESULT AddStrings(Toolbar* tb, WPARAM wp, LPARAM lp) {
  std::vector<std::u16string> add;
  if (wp) {
    if (!IS_INTRESOURCE(lp)) return -1;
    const WCHAR* res = nullptr;
    const int n = LoadStringW(reinterpret_cast<HINSTANCE>(wp), UINT(lp), reinterpret_cast<LPWSTR>(&res), 0);
    if (n < 1 || !res) return -1;
    const char16_t sep = res[0];
    std::u16string cur;
    for (int k = 1; k < n; ++k) {
      if (res[k] == sep) {
        add.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(res[k]);
      }
    }
    if (!cur.empty()) add.push_back(cur);
  } else {
    if (!lp) return -1;
    for (const WCHAR* p = reinterpret_cast<LPCWSTR>(lp); *p; p += add.back().size() + 1) add.emplace_back(p);
  }
  if (add.empty()) return -1;
  const LRESULT first = LRESULT(tb->strings.size());
  tb->strings.insert(tb->strings.end(), add.begin(), add.end());
  ToolbarLayout(tb);
  return first;
}

// Copies a text into a buffer of `cap` characters (cut to fit); the length copied, or the whole
// text's length without a buffer.
LRESULT CopyText(const std::u16string& t, LPWSTR out, size_t cap) {
  if (!out || !cap) return LRESULT(t.size());
  const size_t n = std::min(t.size(), cap - 1);
  std::memcpy(out, t.data(), n * sizeof(WCHAR));
  out[n] = 0;
  return LRESULT(n);
}

void AutoSize(Toolbar* tb) {
  const DWORD style = Style(tb);
  if (style & CCS_NORESIZE) return;
  const HWND parent = GetParent(tb->self);
  RECT pr = {0, 0, 0, 0};
  if (parent) GetClientRect(parent, &pr);
  const int h = ButtonSize(tb).cy + ((style & CCS_NODIVIDER) ? 0 : kDivider);
  RECT wr;
  GetWindowRect(tb->self, &wr);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&wr), 2);
  int x = 0, y = 0;
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  if (style & CCS_NOPARENTALIGN) {
    x = wr.left, y = wr.top;
  } else if ((style & CCS_BOTTOM) == CCS_BOTTOM) {
    y = pr.bottom - h;
  } else if (style & CCS_NOMOVEY) {
    y = wr.top;
  }
  SetWindowPos(tb->self, nullptr, x, y, pr.right - pr.left, h, flags);
}

}  // namespace

LRESULT CALLBACK ToolbarProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Toolbar* tb = StateOf<Toolbar>(h);
  if (!tb) {
    if (msg != WM_NCCREATE) return DefWindowProcW(h, msg, wp, lp);
    tb = new Toolbar;
    tb->self = h;
    tb->notify = reinterpret_cast<const CREATESTRUCTW*>(lp)->hwndParent;
    SetWindowLongPtrW(h, 0, reinterpret_cast<LONG_PTR>(tb));
    return DefWindowProcW(h, msg, wp, lp);
  }
  if (tb->tooltip && msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) {
    MSG m = {};
    m.hwnd = h, m.message = msg, m.wParam = wp, m.lParam = lp;
    SendMessageW(tb->tooltip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
  }
  switch (msg) {
    case WM_CREATE:
      if (GetWindowLongW(h, GWL_STYLE) & TBSTYLE_TOOLTIPS)
        tb->tooltip = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                      CW_USEDEFAULT, h, nullptr, reinterpret_cast<const CREATESTRUCTW*>(lp)->hInstance,
                                      nullptr);
      ToolbarLayout(tb);
      return 0;
    case WM_DESTROY:
      if (tb->tooltip && IsWindow(tb->tooltip)) DestroyWindow(tb->tooltip);
      tb->tooltip = nullptr;
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(h, 0, 0);
      delete tb;
      return DefWindowProcW(h, msg, wp, lp);
    case WM_STYLECHANGED: ToolbarLayout(tb); return 0;
    case WM_THEMECHANGED: InvalidateRect(h, nullptr, TRUE); return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = wp ? reinterpret_cast<HDC>(wp) : BeginPaint(h, &ps);
      ToolbarPaint(tb, dc);
      if (!wp) EndPaint(h, &ps);
      return 0;
    }
    case WM_NOTIFY: {
      // The tooltip's text requests go to the parent as they are.
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      if (hdr && hdr->hwndFrom == tb->tooltip && tb->notify) return SendMessageW(tb->notify, WM_NOTIFY, wp, lp);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: Press(tb, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}); return 0;
    case WM_LBUTTONUP: Release(tb, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, false); return 0;
    case WM_CAPTURECHANGED:
      if (tb->pressed >= 0 && reinterpret_cast<HWND>(lp) != h) Release(tb, POINT{-1, -1}, true);
      return 0;
    case WM_MOUSEMOVE: {
      const POINT p = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      const int over = ButtonAt(tb, p);
      if (tb->pressed >= 0) {
        const int i = tb->pressed;
        const BYTE s = tb->buttons[size_t(i)].fsState;
        SetState(tb, i, BYTE(over == i ? (s | TBSTATE_PRESSED) : (s & ~TBSTATE_PRESSED)));
      } else if (over != tb->hot && ((GetWindowLongW(h, GWL_STYLE) & TBSTYLE_FLAT) || theme::Themed(h))) {
        if (tb->hot >= 0) InvalidateRect(h, &tb->rects[size_t(tb->hot)], TRUE);
        tb->hot = over;
        if (over >= 0) {
          InvalidateRect(h, &tb->rects[size_t(over)], TRUE);
          SetTimer(h, kToolbarHotTimer, kToolbarHotPollMs, nullptr);
        }
      }
      return 0;
    }
    case WM_TIMER: {
      if (wp != kToolbarHotTimer) return 0;
      POINT p = {0, 0};
      GetCursorPos(&p);
      if (tb->hot >= 0 && WindowFromPoint(p) == h) return 0;
      KillTimer(h, kToolbarHotTimer);
      [[fallthrough]];
    }
    case WM_MOUSELEAVE:
      if (tb->hot >= 0) InvalidateRect(h, &tb->rects[size_t(tb->hot)], TRUE);
      tb->hot = -1;
      return 0;
    case WM_ERASEBKGND:
      // Flat and transparent toolbars show their parent's background.
      if ((GetWindowLongW(h, GWL_STYLE) & (TBSTYLE_FLAT | TBSTYLE_TRANSPARENT)) && GetParent(h))
        if (LRESULT r = SendMessageW(GetParent(h), WM_ERASEBKGND, wp, 0)) return r;
      return DefWindowProcW(h, msg, wp, lp);

    case TB_BUTTONSTRUCTSIZE:
      if (wp >= 20 && wp <= 4096) tb->structSize = UINT(wp);
      return 0;
    case TB_ADDBUTTONSW:
    case TB_INSERTBUTTONW: {
      const int count = msg == TB_ADDBUTTONSW ? int(wp) : 1;
      if (!lp || count <= 0 || count > 0x10000) return FALSE;
      Insert(tb, msg == TB_ADDBUTTONSW ? int(tb->buttons.size()) : int(wp), reinterpret_cast<const BYTE*>(lp), count);
      return TRUE;
    }
    case TB_DELETEBUTTON:
      if (wp >= tb->buttons.size()) return FALSE;
      tb->buttons.erase(tb->buttons.begin() + ptrdiff_t(wp));
      tb->texts.erase(tb->texts.begin() + ptrdiff_t(wp));
      tb->pressed = tb->hot = -1;
      if (GetCapture() == h) ReleaseCapture();
      ToolbarLayout(tb);
      return TRUE;
    case TB_BUTTONCOUNT: return LRESULT(tb->buttons.size());
    case TB_GETBUTTON:
      if (wp >= tb->buttons.size() || !lp) return FALSE;
      *reinterpret_cast<TBBUTTON*>(lp) = tb->buttons[wp];
      return TRUE;
    case TB_COMMANDTOINDEX: return IndexOf(tb, wp);
    case TB_GETITEMRECT:
    case TB_GETRECT: {
      const int i = msg == TB_GETRECT ? IndexOf(tb, wp) : (wp < tb->buttons.size() ? int(wp) : -1);
      auto* rc = reinterpret_cast<RECT*>(lp);
      if (i < 0 || !rc || !Visible(tb, i)) {
        if (rc) SetRectEmpty(rc);
        return FALSE;
      }
      *rc = tb->rects[size_t(i)];
      return TRUE;
    }
    case TB_HITTEST: return lp ? HitTest(tb, *reinterpret_cast<const POINT*>(lp)) : -1;
    case TB_CHECKBUTTON:
    case TB_ENABLEBUTTON:
    case TB_PRESSBUTTON:
    case TB_HIDEBUTTON:
    case TB_INDETERMINATE: {
      const int i = IndexOf(tb, wp);
      if (i < 0) return FALSE;
      const bool on = LOWORD(lp) != 0;
      if (msg == TB_CHECKBUTTON) {
        Check(tb, i, on);
        return TRUE;
      }
      const BYTE bit = msg == TB_ENABLEBUTTON ? TBSTATE_ENABLED
                       : msg == TB_PRESSBUTTON ? TBSTATE_PRESSED
                       : msg == TB_HIDEBUTTON  ? TBSTATE_HIDDEN
                                               : TBSTATE_INDETERMINATE;
      const BYTE s = tb->buttons[size_t(i)].fsState;
      SetState(tb, i, BYTE(on ? (s | bit) : (s & ~bit)));
      return TRUE;
    }
    case TB_ISBUTTONENABLED:
    case TB_ISBUTTONCHECKED:
    case TB_ISBUTTONPRESSED:
    case TB_ISBUTTONHIDDEN:
    case TB_ISBUTTONINDETERMINATE: {
      const int i = IndexOf(tb, wp);
      if (i < 0) return -1;
      const BYTE bit = msg == TB_ISBUTTONENABLED   ? TBSTATE_ENABLED
                       : msg == TB_ISBUTTONCHECKED ? TBSTATE_CHECKED
                       : msg == TB_ISBUTTONPRESSED ? TBSTATE_PRESSED
                       : msg == TB_ISBUTTONHIDDEN  ? TBSTATE_HIDDEN
                                                   : TBSTATE_INDETERMINATE;
      return tb->buttons[size_t(i)].fsState & bit;
    }
    case TB_SETSTATE: {
      const int i = IndexOf(tb, wp);
      if (i < 0) return FALSE;
      SetState(tb, i, BYTE(LOWORD(lp)));
      return TRUE;
    }
    case TB_GETSTATE: {
      const int i = IndexOf(tb, wp);
      return i < 0 ? -1 : tb->buttons[size_t(i)].fsState;
    }
    case TB_SETBUTTONSIZE:
      if (LOWORD(lp) == 0 || HIWORD(lp) == 0) return FALSE;
      tb->button = SIZE{LOWORD(lp), HIWORD(lp)};
      tb->buttonSizeSet = true;
      ToolbarLayout(tb);
      return TRUE;
    case TB_GETBUTTONSIZE: {
      const SIZE s = ButtonSize(tb);
      return MAKELONG(s.cx, s.cy);
    }
    case TB_SETBITMAPSIZE:
      if (LOWORD(lp) == 0 || HIWORD(lp) == 0) return FALSE;
      tb->bitmap = SIZE{LOWORD(lp), HIWORD(lp)};
      ToolbarLayout(tb);
      return TRUE;
    case TB_AUTOSIZE: AutoSize(tb); return 0;
    case TB_GETTOOLTIPS: return reinterpret_cast<LRESULT>(tb->tooltip);
    case TB_SETTOOLTIPS:
      tb->tooltip = reinterpret_cast<HWND>(wp);
      SyncTools(tb);
      return 0;
    case TB_SETPARENT: {
      const HWND old = tb->notify;
      tb->notify = reinterpret_cast<HWND>(wp);
      return reinterpret_cast<LRESULT>(old);
    }
    case TB_SETIMAGELIST: return SetList(tb, kNormal, lp);
    case CCM_SETCOLORSCHEME:
      if (const auto* cs = reinterpret_cast<const COLORSCHEME*>(lp); cs && cs->dwSize >= sizeof(COLORSCHEME)) {
        tb->scheme.clrBtnHighlight = cs->clrBtnHighlight;
        tb->scheme.clrBtnShadow = cs->clrBtnShadow;
      }
      return 0;
    case CCM_GETCOLORSCHEME:
      if (auto* cs = reinterpret_cast<COLORSCHEME*>(lp); cs && cs->dwSize >= sizeof(COLORSCHEME)) {
        cs->clrBtnHighlight = tb->scheme.clrBtnHighlight;
        cs->clrBtnShadow = tb->scheme.clrBtnShadow;
        return TRUE;
      }
      return FALSE;
    case TB_SETHOTIMAGELIST: return SetList(tb, kHot, lp);
    case TB_SETDISABLEDIMAGELIST: return SetList(tb, kDisabled, lp);
    case TB_GETIMAGELIST: return reinterpret_cast<LRESULT>(tb->lists[kNormal]);
    case TB_GETHOTIMAGELIST: return reinterpret_cast<LRESULT>(tb->lists[kHot]);
    case TB_GETDISABLEDIMAGELIST: return reinterpret_cast<LRESULT>(tb->lists[kDisabled]);
    case TB_SETEXTENDEDSTYLE: {
      const DWORD old = tb->exStyle;
      tb->exStyle = DWORD(lp);
      ToolbarLayout(tb);
      return old;
    }
    case TB_GETEXTENDEDSTYLE: return tb->exStyle;
    case TB_ADDSTRINGW: return AddStrings(tb, wp, lp);
    case TB_GETSTRINGW: {
      const size_t i = HIWORD(wp);
      if (i >= tb->strings.size()) return -1;
      return CopyText(tb->strings[i], reinterpret_cast<LPWSTR>(lp), LOWORD(wp));
    }
    case TB_GETBUTTONTEXTW: {
      const int i = IndexOf(tb, wp);
      if (i < 0) return -1;
      const std::u16string t = TextOf(tb, size_t(i));
      if (lp) std::memcpy(reinterpret_cast<LPWSTR>(lp), t.c_str(), (t.size() + 1) * sizeof(WCHAR));
      return LRESULT(t.size());
    }
    case TB_SETMAXTEXTROWS:
      tb->maxTextRows = int(wp);
      ToolbarLayout(tb);
      return TRUE;
    case TB_GETTEXTROWS: return tb->maxTextRows;
    case WM_SETFONT: {
      const LRESULT r = DefWindowProcW(h, msg, wp, lp);
      ToolbarLayout(tb);
      return r;
    }
    case TB_GETHOTITEM: return tb->hot;
    case TB_SETHOTITEM: {
      const int old = tb->hot;
      tb->hot = int(wp) >= 0 && wp < tb->buttons.size() ? int(wp) : -1;
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    default: return DefWindowProcW(h, msg, wp, lp);
  }
}

}  // namespace qkui

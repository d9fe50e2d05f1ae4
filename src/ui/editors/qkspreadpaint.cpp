// The grid on the screen: paint resources, the header row, the row headers, the cells and the grid
// lines in the classic and the themed look, the own border, measuring for auto-size, and the
// tooltip that shows cell texts that do not fit.
#include <cstring>

#include "ui/editors/qkspread_internal.h"
#include "ui/toolkit/qkuidraw.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace qk::spread {

namespace {

// UpdateTooltip passes this id and period to SetTimer after it has shown a tip, and sets
// tooltipTimer so that later calls leave a running timer alone.
constexpr UINT_PTR kTipTimer = 3;
constexpr UINT kTipMs = 5000;

bool PaintFocused(const SpreadState* s) { return (s->flags & kFocus) != 0; }

// An opaque ExtTextOutW with no characters fills the rectangle in the DC's background colour, so
// no brush has to be made or freed. The previous background colour is put back because callers
// draw text with it afterwards. An empty or inverted rectangle draws nothing.
void FillColour(HDC dc, const RECT& rc, COLORREF c) {
  if (rc.right <= rc.left || rc.bottom <= rc.top) return;
  const COLORREF old = SetBkColor(dc, c);
  ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &rc, u"", 0, nullptr);
  SetBkColor(dc, old);
}

// The four one-pixel lines lie inside `rc`, whose right and bottom are exclusive: for {0, 0, 10,
// 5} the bottom line is at y 4 and the right line at x 9.
void FrameColour(HDC dc, const RECT& rc, COLORREF c) {
  FillColour(dc, RECT{rc.left, rc.top, rc.right, rc.top + 1}, c);
  FillColour(dc, RECT{rc.left, rc.bottom - 1, rc.right, rc.bottom}, c);
  FillColour(dc, RECT{rc.left, rc.top, rc.left + 1, rc.bottom}, c);
  FillColour(dc, RECT{rc.right - 1, rc.top, rc.right, rc.bottom}, c);
}

// A 3-D look inside a frame: light top-left and dark bottom-right (raised), or the other way round.
void Bevel(const SpreadState* s, HDC dc, const RECT& rc, bool sunken) {
  const COLORREF light = Colour(s, COLOR_BTNHIGHLIGHT), dark = Colour(s, COLOR_BTNSHADOW);
  const COLORREF tl = sunken ? dark : light, br = sunken ? light : dark;
  FillColour(dc, RECT{rc.left, rc.top, rc.right, rc.top + 1}, tl);
  FillColour(dc, RECT{rc.left, rc.top, rc.left + 1, rc.bottom}, tl);
  // The bottom and right lines are drawn last, so they own the two shared corners at bottom-left
  // and top-right.
  FillColour(dc, RECT{rc.left, rc.bottom - 1, rc.right, rc.bottom}, br);
  FillColour(dc, RECT{rc.right - 1, rc.top, rc.right, rc.bottom}, br);
}

// Whether a selection range covers a whole column or a whole row, for the sunken header look.
bool ColumnCovered(SpreadState* s, DWORD column) {
  // The rows of a range are not looked at: a range that touches the column counts, even if it is a
  // single cell.
  for (INT i = 0; i < RangeCount(s); ++i) {
    const _spreadrange& r = Ranges(s)[i];
    // QKSP_ALL at either end stretches the range over the columns, so it is tested before the
    // numeric comparison.
    if (r.col2 == QKSP_ALL || r.col1 == QKSP_ALL) return true;
    // The two ends of a range can come in either order: col1 = 5 and col2 = 2 give lo = 2 and hi =
    // 5, and column 3 is inside.
    const DWORD lo = Min(r.col1, r.col2), hi = r.col1 > r.col2 ? r.col1 : r.col2;
    if (lo <= column && column <= hi) return true;
  }
  return false;
}

// The counterpart of ColumnCovered for the row headers, with the columns of the range left out of
// the test in the same way.
bool RowCovered(SpreadState* s, DWORD row) {
  for (INT i = 0; i < RangeCount(s); ++i) {
    const _spreadrange& r = Ranges(s)[i];
    if (r.row1 == QKSP_ALL || r.row2 == QKSP_ALL) return true;
    const DWORD lo = Min(r.row1, r.row2), hi = r.row1 > r.row2 ? r.row1 : r.row2;
    if (lo <= row && row <= hi) return true;
  }
  return false;
}

// The corner cell looks pressed when one range has QKSP_ALL as both its row2 and its col2, that
// is, when the whole grid is selected. Without the extend style it stays raised, like the other
// headers.
bool CornerSunken(SpreadState* s) {
  if (!ExtendStyle(s)) return false;
  for (INT i = 0; i < RangeCount(s); ++i)
    if (Ranges(s)[i].row2 == QKSP_ALL && Ranges(s)[i].col2 == QKSP_ALL) return true;
  return false;
}

// Visible columns in screen order: the frozen ones, then from the first scrolled column; hidden
// columns skipped. `visit` gets the column and its left and right edges and returns false to stop.
template <class F>
void ForVisibleColumns(const SpreadState* s, F visit) {
  LONG x = (LONG)s->rowHeaderWidth;
  // hs.pos counts columns, not pixels. The larger of the two values is taken so that a scroll
  // position inside the frozen part leaves no gap and shows no column twice.
  const DWORD first = s->hs.pos > s->frozen ? s->hs.pos : s->frozen;
  for (DWORD c = 0; c < s->colCount; ++c) {
    // With frozen = 2 and hs.pos = 5 the walk takes columns 0 and 1, skips 2 to 4 and goes on at
    // 5. The skipped columns do not advance `x`, so column 5 starts right where column 1 ends.
    if (c >= s->frozen && c < first) continue;
    const LONG w = s->columns[c].pixelWidth;
    if (w <= 0) continue;
    if (x >= s->cellArea.right) return;
    if (!visit(c, x, x + w)) return;
    x += w;
  }
}

// The sort mark: a 7 x 6 triangle from 4 to 11 pixels right of `x`, centred on `midY`.
void SortMark(HDC dc, LONG x, LONG midY, bool descending) {
  HPEN dark = QkGetUIPen(COLOR_BTNSHADOW), light = QkGetUIPen(COLOR_BTNHIGHLIGHT);
  HGDIOBJ old = SelectObject(dc, dark);
  // For x = 100 and midY = 10 the mark spans x 104 to 110 and y 7 to 13, with its tip at x 107.
  // LineTo leaves out its end point, which is why the horizontal lines run to r + 1.
  const LONG l = x + 4, r = x + 10, top = midY - 3, bottom = midY + 3;
  if (descending) {
    // Top edge and left side in shadow, right side in highlight.
    MoveToEx(dc, l, top, nullptr);
    LineTo(dc, r + 1, top);
    MoveToEx(dc, l, top, nullptr);
    LineTo(dc, x + 7, bottom);
    SelectObject(dc, light);
    MoveToEx(dc, r, top, nullptr);
    LineTo(dc, x + 7, bottom);
  } else {
    // Left side in shadow, base and right side in highlight.
    MoveToEx(dc, x + 7, top, nullptr);
    LineTo(dc, l, bottom);
    SelectObject(dc, light);
    MoveToEx(dc, l, bottom, nullptr);
    LineTo(dc, r + 1, bottom);
    MoveToEx(dc, x + 7, top, nullptr);
    LineTo(dc, r + 1, bottom);
  }
  // The pens come from QkGetUIPen and are not deleted here; the DC just gets its former pen back.
  SelectObject(dc, old);
}

// A column title of up to three lines, centred; the x where its widest line ends.
LONG HeaderTitle(SpreadState* s, HDC dc, DWORD column, const RECT& cell, bool sunken, bool themed) {
  LPCWSTR title = s->titles + s->columns[column].titleOffset;
  LPCWSTR lines[3] = {title, nullptr, nullptr};
  int lens[3] = {0, 0, 0};
  int n = 1;
  // Splits the title in place at line feeds without copying it. The third line ends at the next
  // line feed, so "A\nB\nC\nD" shows A, B and C and drops D.
  for (LPCWSTR p = title;; ++p) {
    if (*p == u'\n' || *p == 0) {
      lens[n - 1] = (int)(p - lines[n - 1]);
      if (*p == 0 || n == 3) break;
      lines[n++] = p + 1;
    }
  }
  LONG widest = 0;
  for (int i = 0; i < n; ++i) {
    SIZE sz = {};
    GetTextExtentPoint32W(dc, lines[i], lens[i], &sz);
    if (sz.cx > widest) widest = sz.cx;
  }
  LONG cx = (cell.left + cell.right) / 2;
  // Moves the text 6 pixels left to make room for the sort mark, if text and mark fit together. In
  // a cell from 0 to 60 with 40-pixel text, cx goes from 30 to 24 and the text ends at 44;
  // PaintColumnHeaders then finds 44 + 12 <= 60 and draws the mark. Unshifted, the text would end
  // at 50 and the mark would be left out.
  if (column == s->sortColumn && widest + 13 <= cell.right - cell.left) cx -= 6;
  // The title of a sunken header moves down one pixel along with the bevel.
  const LONG h = cell.bottom - cell.top, drop = sunken ? 1 : 0;
  // These are bottom edges, as the text is drawn with TA_BOTTOM. With a top of 0 and a height of
  // 40, one line ends at 39, two at 20 and 39, and three at 13, 26 and 39.
  LONG ys[3] = {cell.bottom - 1, 0, 0};
  if (n == 2) {
    ys[0] = cell.top + h / 2;
    ys[1] = cell.bottom - 1;
  } else if (n == 3) {
    ys[0] = cell.top + h / 3;
    ys[1] = cell.top + 2 * h / 3;
    ys[2] = cell.bottom - 1;
  }
  const bool grey = !IsWindowEnabled(s->hwnd) || (s->columns[column].flags & QKSPC_GRAYTITLE);
  SetTextColor(dc, Colour(s, grey ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
  // Opaque text would paint a button-face box over the themed background. The mode goes back to
  // OPAQUE after drawing because the DC is shared with the following cells.
  SetBkMode(dc, themed ? TRANSPARENT : OPAQUE);
  SetBkColor(dc, Colour(s, COLOR_BTNFACE));
  SetTextAlign(dc, TA_CENTER | TA_BOTTOM);
  RECT clip = cell;
  InflateRect(&clip, -1, -1);
  for (int i = 0; i < n; ++i) ExtTextOutW(dc, cx, ys[i] + drop, ETO_CLIPPED, &clip, lines[i], (UINT)lens[i], nullptr);
  SetBkMode(dc, OPAQUE);
  return cx + (widest + 1) / 2;
}

// Themed, the rows start on the header's last pixel row unless both kinds of grid lines are on.
bool RowsStartInHeader(SpreadState* s) {
  const bool both = (s->style & (QKSPS_HLINES | QKSPS_VLINES)) == (QKSPS_HLINES | QKSPS_VLINES);
  return Themed(s, QKXPTHEME_HEADER) && !both;
}

// A header cell shares its last column with the next cell and its last row with the next row
// (and, themed, the column headers' last two rows with the first row of cells): the classic look
// draws the shared frame line there. The themed item is drawn again inside what stays visible,
// so that its separator and bottom line show.
void HeaderCell(SpreadState* s, HDC dc, const RECT& cell, bool sunken, tXPTHEME* theme, LONG hiddenRows = 1) {
  if (theme) {
    // These are the header item states of the Windows theme: 1 is normal and 3 is pressed.
    const int state = sunken ? 3 : 1;
    // The first pass covers the whole cell, including the pixels that its neighbours will
    // overdraw. The second pass is smaller and places the item's edges where they remain in view.
    theme->DrawThemeBackground(theme->hTheme[QKXPTHEME_HEADER], dc, HP_HEADERITEM, state, &cell, nullptr);
    const RECT shown = {cell.left, cell.top, cell.right - 1, cell.bottom - hiddenRows};
    if (shown.right > shown.left && shown.bottom > shown.top)
      theme->DrawThemeBackground(theme->hTheme[QKXPTHEME_HEADER], dc, HP_HEADERITEM, state, &shown, nullptr);
    return;
  }
  // Works from the outside in: frame, bevel, then face. A cell 20 pixels wide keeps a face of 16.
  FrameColour(dc, cell, Colour(s, COLOR_WINDOWFRAME));
  RECT in = cell;
  InflateRect(&in, -1, -1);
  Bevel(s, dc, in, sunken);
  InflateRect(&in, -1, -1);
  FillColour(dc, in, Colour(s, COLOR_BTNFACE));
}

// The headers are composed in memDC at client coordinates and copied to the screen in one BitBlt,
// which avoids flicker. The memory bitmap must therefore be as wide as the client area and at
// least headerHeight + 1 high, which PaintResources arranges.
void PaintColumnHeaders(SpreadState* s, HDC dc, const RECT& area) {
  HDC mem = s->memDC;
  tXPTHEME* theme = Themed(s, QKXPTHEME_HEADER) ? XPTheme_GetDefault() : nullptr;
  const LONG hh = (LONG)s->headerHeight;
  const LONG hidden = theme && RowsStartInHeader(s) ? 2 : 1;
  HGDIOBJ oldFont = SelectObject(mem, s->font ? (HGDIOBJ)s->font : (HGDIOBJ)QkGetUIFont(100));
  if (area.left < (LONG)s->rowHeaderWidth && s->rowHeaderWidth)
    HeaderCell(s, mem, RECT{0, 0, (LONG)s->rowHeaderWidth + 1, hh + 1}, CornerSunken(s), theme, hidden);
  LONG end = (LONG)s->rowHeaderWidth;
  ForVisibleColumns(s, [&](DWORD c, LONG l, LONG r) {
    // `end` is updated before the visibility test, and columns outside the area return true
    // instead of stopping the walk. The filler cell after the loop needs the right edge of the
    // last column, not of the last one drawn.
    end = r;
    if (r < area.left || l > area.right) return true;
    const bool sunken = ExtendStyle(s) && ColumnCovered(s, c);
    // The extra pixel to the right and below makes this cell overlap its neighbours, so that two
    // cells share one frame line instead of showing a double one.
    const RECT cell = {l, 0, r + 1, hh + 1};
    HeaderCell(s, mem, cell, sunken, theme, hidden);
    const LONG textEnd = HeaderTitle(s, mem, c, RECT{l, 0, r, hh}, sunken, theme != nullptr);
    if (c == s->sortColumn && hh > 10 && textEnd + 12 <= r) SortMark(mem, textEnd, hh / 2, s->sortDescending != 0);
    return true;
  });
  // Fills the header to the right of the last column. The two extra pixels push the right frame
  // line beyond cellArea.right, so the filler seems to run on.
  if (end < s->cellArea.right) HeaderCell(s, mem, RECT{end, 0, s->cellArea.right + 2, hh + 1}, false, theme, hidden);
  SelectObject(mem, oldFont);
  const LONG left = area.left > 0 ? area.left : 0;
  BitBlt(dc, left, 0, area.right - left, hh + 1, mem, left, 0, SRCCOPY);
}

// Row headers are composed one at a time at the origin of memDC and copied to their place, so the
// bitmap needs the height of a single row and not of the window. The loop runs on below the last
// row, which gives the empty part of the grid blank headers.
void PaintRowHeaders(SpreadState* s, HDC dc, const RECT& area) {
  HDC mem = s->memDC;
  tXPTHEME* theme = Themed(s, QKXPTHEME_HEADER) ? XPTheme_GetDefault() : nullptr;
  const LONG w = (LONG)s->rowHeaderWidth + 1, rh = s->rowHeight;
  HGDIOBJ oldFont = SelectObject(mem, s->font ? (HGDIOBJ)s->font : (HGDIOBJ)QkGetUIFont(100));
  const bool enabled = IsWindowEnabled(s->hwnd) != FALSE;
  for (DWORD row = s->vs.pos;; ++row) {
    const LONG y = (LONG)s->headerHeight + (LONG)(row - s->vs.pos) * rh;
    // QKSP_NOINDEX bounds the row numbers, so the loop also ends there when there is still room on
    // the screen.
    if (y > area.bottom || y >= s->cellArea.bottom || row >= QKSP_NOINDEX) break;
    if (y + rh < area.top) continue;
    const RECT cell = {0, 0, w, rh + 1};
    const bool sunken = ExtendStyle(s) && RowCovered(s, row);
    HeaderCell(s, mem, cell, sunken, theme);
    // The owner is asked for header text only for existing rows and for the append row right
    // behind them. Other rows keep `h` null and get a bare header cell.
    const bool asked = row < s->rowCount || (AppendRow(s) && row == s->rowCount);
    const _spreadcell* h = asked && s->editState != kNoOwner ? s->cb.GetRowHeaderText(&s->cb, row, QKSP_ALL, 0) : nullptr;
    RECT inner = cell;
    InflateRect(&inner, -2, -2);
    // The high byte of the flags picks the images of the strip, so with none of those bits set
    // DrawStrip is not called.
    if (h && (h->flags & 0xFF00) && h->image)
      DrawStrip(mem, h->image, h->imageCount, h->imageHeight, h->flags, inner, 1, false);
    if (h && h->text && h->length && row <= s->rowNumberLimit) {
      SetTextColor(mem, Colour(s, enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
      SetBkColor(mem, Colour(s, COLOR_BTNFACE));
      const LONG drop = sunken ? 1 : 0;
      if (theme) {
        SetBkMode(mem, TRANSPARENT);
        const UINT a = h->align & 3;
        // Alignment 1 is left, 3 is centred and other values are right, as in DrawCellText.
        const UINT ta = a == 1 ? TA_LEFT : a == 3 ? TA_CENTER : TA_RIGHT;
        const LONG x = a == 1 ? inner.left : a == 3 ? (inner.left + inner.right) / 2 : inner.right;
        SetTextAlign(mem, ta | TA_BOTTOM);
        ExtTextOutW(mem, x, inner.bottom + drop, ETO_CLIPPED, &inner, h->text, h->length, nullptr);
        SetBkMode(mem, OPAQUE);
      } else {
        // The classic look places the text at the right edge, whatever h->align says.
        SetTextAlign(mem, TA_RIGHT | TA_BOTTOM);
        RECT clip = {cell.left + 2, cell.top + 2, cell.right - 2, cell.bottom - 2};
        if (h && (h->flags & 0xFF00) && h->image) clip.left = inner.left;
        ExtTextOutW(mem, cell.right - 1 - 2, cell.bottom - 2 + drop, ETO_CLIPPED, &clip, h->text, h->length,
                    nullptr);
      }
    }
    // Each copy is one pixel higher than the row step, so the next header overwrites the last line
    // of this one and they share a frame line.
    BitBlt(dc, 0, y, w, rh + 1, mem, 0, 0, SRCCOPY);
  }
  SelectObject(mem, oldFont);
}

void PaintGridLines(SpreadState* s, HDC dc, const RECT& area) {
  RECT client;
  GetClientRect(s->hwnd, &client);
  // A fixed origin keeps the dotted brush in phase between partial repaints; otherwise newly drawn
  // pieces of a line would not match the old ones.
  SetBrushOrgEx(dc, 0, 0, nullptr);
  HGDIOBJ oldBrush = SelectObject(dc, s->lineBrush);
  // A row height of zero would keep `y` from moving and the loop below from ending.
  const LONG rh = s->rowHeight > 0 ? s->rowHeight : 1;
  if ((s->style & QKSPS_HLINES) || (s->exFlags & QKSPX_QUERYLINES)) {
    DWORD row = s->vs.pos;
    // The line takes the last pixel row of the row's band: with a header of 20 and rows of 16 the
    // lines are at y 35 and 51. `row` advances with `y` so that the owner is asked about the right
    // row.
    for (LONG y = (LONG)s->headerHeight - 1 + rh; y < client.bottom; y += rh, ++row) {
      if (y < area.top) continue;
      if (y > area.bottom) break;
      bool yes = true;
      // With QKSPX_QUERYLINES the owner can suppress the line under a single row by answering 0.
      if (s->exFlags & QKSPX_QUERYLINES) yes = NotifyAt(s, QKSPN_QUERYGRIDLINE, row, QKSP_ALL, -1, -1) != 0;
      const LONG left = (LONG)s->rowHeaderWidth;
      if ((s->style & QKSPS_HLINES) && yes)
        PatBlt(dc, left, y, client.right - left, 1, PATCOPY);
      else
        FillColour(dc, RECT{left, y, client.right, y + 1}, s->background);
    }
  }
  if (s->style & QKSPS_VLINES) {
    ForVisibleColumns(s, [&](DWORD, LONG, LONG r) {
      // The line uses the last pixel of the column, which PaintRow keeps free by making its cells
      // one pixel narrower. It runs to the bottom of the client area, past the last row.
      if (r - 1 >= area.left && r - 1 <= area.right)
        PatBlt(dc, r - 1, (LONG)s->headerHeight, 1, client.bottom - (LONG)s->headerHeight, PATCOPY);
      return true;
    });
  }
  SelectObject(dc, oldBrush);
}

bool SelectedCell(SpreadState* s, DWORD row, DWORD column) {
  for (INT i = 0; i < RangeCount(s); ++i)
    if (InRange(Ranges(s)[i], row, column)) return true;
  return false;
}

// QKSP_ALL in curRow or curCol matches any row or column.
bool IsCurrent(const SpreadState* s, DWORD row, DWORD column) {
  return (s->curRow == row || s->curRow == QKSP_ALL) && (s->curCol == column || s->curCol == QKSP_ALL);
}

// How a cell is highlighted: 0 not, 1 highlighted, and whether the current-cell frame or the focus
// rectangle goes around it.
struct CellLook {
  bool highlight;
  bool frame;
  bool focusRect;
};

CellLook LookOf(SpreadState* s, DWORD row, DWORD column) {
  CellLook k = {false, false, false};
  const bool focused = PaintFocused(s);
  // curCol may equal colCount, one past the last column, and still pass here; the test further
  // down then leaves the cells without a frame for that position.
  const bool current = IsCurrent(s, row, column) && s->curCol < s->colCount + 1;
  // In this mode the selected ranges are ignored: just the current cell is marked, and just while
  // the control has the focus.
  if (s->flags & kCurrentOnly) {
    if (focused && current) {
      k.highlight = true;
      k.focusRect = true;
    }
    return k;
  }
  k.highlight = SelectedCell(s, row, column);
  if (focused && current && s->curCol != s->colCount) {
    // The current cell normally stands out from a highlighted range by keeping its own colours
    // inside the frame. QKSPX_SIMPLESELECT leaves it highlighted as well.
    if (!(s->exFlags & QKSPX_SIMPLESELECT)) k.highlight = false;
    k.frame = true;
  }
  return k;
}

void CurrentFrame(SpreadState* s, HDC dc, const RECT& cell) {
  const COLORREF c = Colour(s, COLOR_WINDOWFRAME);
  FrameColour(dc, cell, c);
  // With both kinds of grid lines the frame becomes two pixels thick by growing outwards onto the
  // lines around the cell. Paint must therefore draw the grid lines before the cells, or they
  // would cut into this frame.
  if ((s->style & (QKSPS_HLINES | QKSPS_VLINES)) == (QKSPS_HLINES | QKSPS_VLINES))
    FrameColour(dc, RECT{cell.left - 1, cell.top - 1, cell.right + 1, cell.bottom + 1}, c);
}

void CheckBox(SpreadState* s, HDC dc, const RECT& box, UINT state) {
  // Bits 11 to 15 hold the kind of box, and 4 means a radio button. State 0x2400, for example, is
  // kind 4 with DFCS_CHECKED set.
  const UINT kind = state & 0xF800u ? (state >> 11) & 0x1F : 0;
  if (Themed(s, QKXPTHEME_BUTTON)) {
    tXPTHEME* t = XPTheme_GetDefault();
    const bool checked = (state & DFCS_CHECKED) != 0;
    int part = kind == 4 ? BP_RADIOBUTTON : BP_CHECKBOX, st;
    // Theme states run from 1 for unchecked and from 5 for checked, with pressed two and disabled
    // three higher. Disabled is tested first, so it wins over pressed.
    if (state & DFCS_INACTIVE)
      st = checked ? 8 : 4;
    else if (state & DFCS_PUSHED)
      st = checked ? 7 : 3;
    else
      st = checked ? 5 : 1;
    t->DrawThemeBackground(t->hTheme[QKXPTHEME_BUTTON], dc, part, st, &box, nullptr);
    return;
  }
  RECT r = box;
  // The mask 0x0700 passes on just DFCS_INACTIVE, DFCS_PUSHED and DFCS_CHECKED; the bits for the
  // kind mean something else to DrawFrameControl.
  DrawFrameControl(dc, &r, DFC_BUTTON, (state & 0x0700u) | (kind == 4 ? DFCS_BUTTONRADIO : DFCS_BUTTONCHECK));
}

void LineAlong(HDC dc, COLORREF colour, LONG left, LONG right, LONG y) {
  LOGBRUSH lb = {BS_SOLID, colour, 0};
  // Flat end caps keep a line two pixels thick from reaching past `left` and `right` into the
  // neighbouring cells, as round ones would.
  HPEN pen = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_FLAT, 2, &lb, 0, nullptr);
  if (!pen) return;
  HGDIOBJ old = SelectObject(dc, pen);
  MoveToEx(dc, left, y, nullptr);
  LineTo(dc, right, y);
  // The pen must leave the DC before it is deleted, because GDI does not delete a selected object.
  SelectObject(dc, old);
  DeleteObject(pen);
}

// Draws one cell in layers: background, then content by column type, then the marker lines, and
// the frame or focus rectangle on top. The column's own control gets the first chance at the
// content; the column flags decide if it declines.
void PaintCell(SpreadState* s, HDC dc, DWORD row, DWORD column, const RECT& cell) {
  const CellLook look = LookOf(s, row, column);
  const bool focused = PaintFocused(s);
  const _spreadcell* rec = s->cb.GetCellText(&s->cb, row, column, 0);
  _spreadcell empty = {};
  WCHAR none[1] = {0};
  // A cell without a record is painted from an empty one, so that it still gets its background,
  // highlight and frame.
  if (!rec) {
    empty.text = none;
    rec = &empty;
  }
  COLORREF text = s->textColour, back = s->background;
  if (rec->flags & QKSPF_TEXTCOLOR) text = rec->textColour;
  if (rec->flags & QKSPF_BKCOLOR) back = rec->bkColour;
  // The highlight comes after the owner's colours and replaces both of them. Without the focus it
  // uses the button colours, so the selection stays visible but subdued.
  if (look.highlight) {
    text = Colour(s, focused ? COLOR_HIGHLIGHTTEXT : COLOR_BTNTEXT);
    back = Colour(s, focused ? COLOR_HIGHLIGHT : COLOR_BTNFACE);
  }
  UINT align = s->columns[column].flags & 3;
  if (rec->flags & QKSPF_ALIGN) align = rec->align & 3;
  HGDIOBJ oldFont = nullptr;
  if ((rec->flags & QKSPF_FONT) && rec->font) oldFont = SelectObject(dc, rec->font);
  SetTextColor(dc, text);
  SetBkColor(dc, back);
  FillColour(dc, cell, back);
  RECT in = cell;
  if (!look.frame) InflateRect(&in, -1, -1);
  const WORD cflags = s->columns[column].flags;
  const UINT state = rec->flags;
  if (PaintCellControl(s, dc, row, column, in, rec)) {
    // Drawn by the column's control.
  } else if (cflags & QKSPC_IMAGEBUTTON) {
    // In image-button columns imageCount serves as the width of the image area in pixels, not as a
    // number of images.
    const LONG iw = (LONG)rec->imageCount;
    RECT img = in, txt = in;
    if (align == 0) {
      img.left = in.right - iw;
      txt.right = img.left;
    } else if (align == 3) {
      img.left = (in.left + in.right - iw) / 2;
      img.right = img.left + iw;
    } else {
      img.right = in.left + iw;
      txt.left = img.right;
    }
    if (img.left < in.left) img.left = in.left;
    if (img.right > in.right) img.right = in.right;
    const bool pressed = (s->mouseState & 0x80) && s->pressRow == row && s->pressCol == column;
    const bool plain = !(state & 0xF000u);
    const bool checked = (state & QKSPF_CHECKED) != 0;
    int index = rec->value;
    bool sunken = false;
    if (state & QKSPF_CHECK) {
      if (plain) {
        const bool high = checked || pressed;
        // For a plain check button `value` packs two image indices: 0x00050002 draws image 2
        // normally and image 5 while the button is checked or pressed.
        index = high ? HIWORD((DWORD)rec->value) : LOWORD((DWORD)rec->value);
        sunken = high;
      } else {
        sunken = pressed;
      }
    }
    if ((state & QKSPF_CHECK) && checked && plain) {
      HBRUSH pattern = QkGetUIBrush(10001);
      // A monochrome pattern brush takes its two colours from the DC's text and background
      // colours. They are restored afterwards because the label is drawn with the cell's own
      // colours.
      const COLORREF ot = SetTextColor(dc, Colour(s, COLOR_BTNHIGHLIGHT));
      const COLORREF ob = SetBkColor(dc, Colour(s, COLOR_BTNFACE));
      FillRect(dc, &img, pattern);
      SetTextColor(dc, ot);
      SetBkColor(dc, ob);
      FrameRect(dc, &img, QkGetUIBrush(COLOR_BTNFACE));
    }
    if (rec->image) {
      int cx = 0, cy = 0;
      ImageList_GetIconSize((HIMAGELIST)rec->image, &cx, &cy);
      // A plain check button that looks pressed also moves its image one pixel right and down.
      const LONG shift = sunken && plain && (state & QKSPF_CHECK) ? 1 : 0;
      ImageList_Draw((HIMAGELIST)rec->image, index, dc, (img.left + img.right - cx) / 2 + shift,
                     (img.top + img.bottom - cy) / 2 + shift, ILD_TRANSPARENT);
    }
    if (sunken) {
      RECT e = img;
      QkDrawEdge(dc, &e, BDR_SUNKENOUTER, BF_RECT);
    }
    DrawCellText(s, dc, txt, rec->text, rec->length, align == 3 ? 1 : align);
  } else if (cflags & QKSPC_IMAGES) {
    bool second = false;
    if (look.highlight && rec->image) {
      BITMAP bm;
      const LONG ih = rec->imageHeight;
      // The second row of images is used for a highlighted cell if the bitmap has one: with
      // imageHeight 16 it must be at least 32 pixels high.
      second = ih > 0 && GetObjectW(rec->image, sizeof bm, &bm) == sizeof bm && bm.bmHeight >= 2 * ih;
    }
    // DrawStrip does no clipping of its own, so the region keeps a strip that is wider than the
    // cell out of its neighbours. SelectClipRgn works on a copy of the region, and RestoreDC
    // brings the former clipping back.
    HRGN clip = CreateRectRgnIndirect(&in);
    SaveDC(dc);
    SelectClipRgn(dc, clip);
    const LONG x = rec->image ? DrawStrip(dc, rec->image, rec->imageCount, rec->imageHeight, rec->flags, in,
                                          align == 3 ? 3 : align == 0 ? 0 : 1, second)
                              : in.left;
    RestoreDC(dc, -1);
    DeleteObject(clip);
    RECT txt = in;
    txt.left = x > in.left ? x : in.left;
    DrawCellText(s, dc, txt, rec->text, rec->length, 1);
  } else if ((cflags & QKSPC_CLICKABLE) && (state & QKSPF_CHECK)) {
    // A box one row height wide, centred in the first two row heights of the cell.
    const LONG rh = s->rowHeight;
    // With a row height of 16 the box spans 8 to 24 from the left edge, and the text starts at 32.
    const RECT box = {in.left + (2 * rh) / 4, cell.top, in.left + (2 * rh) / 4 + rh, cell.bottom};
    UINT st = state;
    // Needs both mouse-state bits and the cell where the press began, so the pressed look is
    // limited to that one cell.
    const bool pressedHere = (s->mouseState & 0xC0) == 0xC0 && s->pressRow == row && s->pressCol == column;
    if (pressedHere) {
      st |= DFCS_PUSHED;
      // Previews the result of the click in the local copy `st`: a radio button shows checked and
      // a check box shows the opposite mark. An inactive box keeps its mark, and the owner's
      // record is not touched.
      if (!(st & DFCS_INACTIVE)) {
        if (((st >> 11) & 0x1F) == 4)
          st |= DFCS_CHECKED;
        else
          st ^= DFCS_CHECKED;
      }
    }
    CheckBox(s, dc, box, st);
    RECT txt = in;
    txt.left = in.left + 2 * rh;
    DrawCellText(s, dc, txt, rec->text, rec->length, 1);
  } else {
    DrawCellText(s, dc, in, rec->text, rec->length, align);
  }
  if (rec->flags & QKSPF_LINEABOVE) LineAlong(dc, Colour(s, COLOR_BTNTEXT), cell.left, cell.right, cell.top + 1);
  if (rec->flags & QKSPF_LINEBELOW) LineAlong(dc, Colour(s, COLOR_BTNTEXT), cell.left, cell.right, cell.bottom - 1);
  if (look.frame) CurrentFrame(s, dc, cell);
  // DrawFocusRect inverts pixels, so a second call on the same rectangle would erase it. Here it
  // works on a cell that has just been filled afresh.
  if (look.focusRect) DrawFocusRect(dc, &cell);
  // The next cell expects the grid's font in the DC, so a font from this record must not stay
  // selected.
  if (oldFont) SelectObject(dc, oldFont);
}

// The cells of one row, then the rest of it in the background colour; `live` rows ask the owner.
void PaintRow(SpreadState* s, HDC dc, DWORD row, const RECT& rowRect, const RECT& area, bool live) {
  const bool both = (s->style & (QKSPS_HLINES | QKSPS_VLINES)) == (QKSPS_HLINES | QKSPS_VLINES);
  LONG end = rowRect.left;
  // Without row headers the pixel column at x 0 serves as the left border, and the first cell is
  // moved to x 1 so as not to cover it.
  if (!s->rowHeaderWidth)
    FillColour(dc, RECT{0, rowRect.top, 1, rowRect.bottom},
               Colour(s, (s->exFlags & QKSPX_UICOLORS) ? COLOR_WINDOW : COLOR_WINDOWFRAME));
  ForVisibleColumns(s, [&](DWORD c, LONG l, LONG r) {
    RECT cell = {l, rowRect.top, r, rowRect.bottom};
    if (both || (s->style & QKSPS_VLINES)) cell.right -= 1;
    if (!s->rowHeaderWidth && cell.left == 0) cell.left = 1;
    if (cell.right > rowRect.right) cell.right = rowRect.right - 1;
    // Set before the test for the repaint area, because the background fill at the end must start
    // after the last column even if that column is not drawn.
    end = r;
    if (cell.right <= area.left || cell.left >= area.right) return true;
    if (live) {
      PaintCell(s, dc, row, c, cell);
    } else {
      // Rows without data do not call the owner, but they can still show the highlight and the
      // current-cell frame.
      const CellLook look = LookOf(s, row, c);
      const bool focused = PaintFocused(s);
      FillColour(dc, cell, look.highlight ? Colour(s, focused ? COLOR_HIGHLIGHT : COLOR_BTNFACE) : s->background);
      if (look.frame) CurrentFrame(s, dc, cell);
    }
    return true;
  });
  // Insertion marker of a row move.
  const bool moving = (s->mouseState & 0x38) == 0x38;
  // The mark is drawn at the top of the row it precedes. A drop behind the last row has no such
  // data row: with rowCount = 10 and insertionRow = 10, row 9 draws it along its bottom, and the
  // empty row 10 at its top if that is painted.
  if (moving && s->insertionRow != QKSP_ALL && (s->insertionRow == row || (live && s->insertionRow == row + 1 &&
                                                                  row + 1 == s->rowCount)))
    LineAlong(dc, Colour(s, COLOR_BTNTEXT), rowRect.left, end,
              s->insertionRow == row ? rowRect.top + 1 : rowRect.bottom - 1);
  if (end < rowRect.right) FillColour(dc, RECT{end, rowRect.top, rowRect.right, rowRect.bottom}, s->background);
}

HWND TipParentRoot(HWND hwnd) {
  HWND root = GetAncestor(hwnd, GA_ROOT);
  return root ? root : hwnd;
}

}  // namespace

// QKSPX_UICOLORS switches the whole grid from the system colours to the toolkit's palette.
COLORREF Colour(const SpreadState* s, int index) {
  return (s->exFlags & QKSPX_UICOLORS) ? QkGetUIColor(index) : GetSysColor(index);
}

// True means that the theme pointer, the class handle and the drawing function are all present;
// callers then use XPTheme_GetDefault() without further checks. Grids with the toolkit's own
// palette are not themed.
bool Themed(const SpreadState* s, unsigned themeClass) {
  if (s->exFlags & QKSPX_UICOLORS) return false;
  const tXPTHEME* t = XPTheme_GetDefault();
  return t && t->active && t->hTheme[themeClass] && t->DrawThemeBackground;
}

// Creates what is still lacking and keeps the rest, so it can be called repeatedly. It returns
// false if the memory DC or its bitmap cannot be made.
bool PaintResources(SpreadState* s) {
  // The brush is made once. A later change of QKSPS_SOLIDLINES takes effect only after lineBrush
  // has been cleared.
  if (!s->lineBrush) {
    if (s->style & QKSPS_SOLIDLINES) {
      s->lineBrush = CreateSolidBrush(0xC0C0C0);
      s->lineColour = 0xC0C0C0;
    } else {
      // A 50 % checkerboard: rows alternate 0xAAAA and 0x5555.
      static const WORD rows[8] = {0xAAAA, 0x5555, 0xAAAA, 0x5555, 0xAAAA, 0x5555, 0xAAAA, 0x5555};
      HBITMAP bits = CreateBitmap(16, 8, 1, 1, rows);
      if (bits) {
        s->lineBrush = CreatePatternBrush(bits);
        // The pattern brush keeps its own copy of the bits, so the bitmap can go at once.
        DeleteObject(bits);
      }
      // A dotted line has no single colour, which CLR_INVALID records.
      s->lineColour = CLR_INVALID;
    }
  }
  if (!s->memDC) {
    HDC screen = GetDC(s->hwnd);
    s->memDC = CreateCompatibleDC(screen);
    ReleaseDC(s->hwnd, screen);
    if (!s->memDC) return false;
  }
  RECT client;
  GetClientRect(s->hwnd, &client);
  const DWORD w = client.right > 0 ? (DWORD)client.right : 1;
  // The taller of a row and the header, plus 2: rows of 18 and a header of 24 give 26. Both kinds
  // of header cell are drawn one pixel higher than their nominal height.
  const DWORD h = (DWORD)((s->rowHeight > (INT)s->headerHeight ? s->rowHeight : (INT)s->headerHeight) + 2);
  if (!s->memBitmap || w > s->memWidth || h > s->memHeight) {
    // The bitmap only grows.
    const DWORD nw = w > s->memWidth ? w : s->memWidth, nh = h > s->memHeight ? h : s->memHeight;
    HDC screen = GetDC(s->hwnd);
    // The bitmap is made for the window's DC, because a new memory DC holds a monochrome bitmap
    // and a bitmap compatible with that would be monochrome too.
    HBITMAP bm = CreateCompatibleBitmap(screen, (int)nw, (int)nh);
    ReleaseDC(s->hwnd, screen);
    if (!bm) return false;
    // The new bitmap is selected first, which releases the old one so that it can be deleted.
    // memOldBitmap keeps the DC's original bitmap from the first time and is not overwritten when
    // the bitmap grows.
    HGDIOBJ old = SelectObject(s->memDC, bm);
    if (!s->memOldBitmap) s->memOldBitmap = (HBITMAP)old;
    if (s->memBitmap) DeleteObject(s->memBitmap);
    s->memBitmap = bm;
    s->memWidth = nw;
    s->memHeight = nh;
  }
  return true;
}

// Draws the chosen images of a horizontal strip side by side and returns the x behind the last
// one, where text can follow. Bits 8 to 15 of `select` stand for images 0 to 7: 0x0500 picks
// images 0 and 2, which take 32 pixels if each is 16 wide. On failure it returns rc.left, as if
// there were no images.
LONG DrawStrip(HDC dc, HANDLE bitmap, DWORD count, INT imageHeight, WORD select, const RECT& rc, UINT align,
               bool secondRow) {
  BITMAP bm;
  if (!bitmap || GetObjectW(bitmap, sizeof bm, &bm) != sizeof bm || bm.bmWidth <= 0) return rc.left;
  // A count of 0 means that the bitmap is one single image.
  const LONG iw = count ? bm.bmWidth / (LONG)count : bm.bmWidth;
  const LONG ih = imageHeight > 0 ? imageHeight : bm.bmHeight;
  int n = 0;
  for (int i = 0; i < 8; ++i)
    if (select & (0x100u << i)) ++n;
  const LONG total = n * iw;
  LONG x = align == 3 ? (rc.left + rc.right - total) / 2 : align == 0 ? rc.right - total : rc.left;
  const LONG y = (rc.top + rc.bottom - ih) / 2;
  HDC src = CreateCompatibleDC(dc);
  if (!src) return rc.left;
  HGDIOBJ old = SelectObject(src, (HBITMAP)bitmap);
  for (int i = 0; i < 8 && i < (count ? (int)count : 1); ++i) {
    if (!(select & (0x100u << i))) continue;
    BitBlt(dc, x, y, iw, ih, src, i * iw, secondRow ? ih : 0, SRCCOPY);
    x += iw;
  }
  SelectObject(src, old);
  DeleteDC(src);
  return x;
}

void DrawCellText(SpreadState* s, HDC dc, const RECT& rc, LPCWSTR text, DWORD length, UINT align) {
  if (rc.right <= rc.left) return;
  // Half of the extra row height, rounded up, goes below the text: 3 extra pixels lift it by 2.
  const LONG y = rc.bottom - ((LONG)s->extraRowHeight + 1) / 2;
  static const WCHAR kDots[] = u"...";
  WCHAR buffer[520];
  LPCWSTR out = text ? text : u"";
  UINT n = text ? length : 0;
  // The limit keeps room in `buffer` for the three dots: 512 + 3 is within 520.
  if (n > 512) n = 512;
  align &= 3;
  // Centred text is not shortened with dots; it is just clipped at both sides.
  if (align != 3 && n) {
    SIZE sz = {};
    GetTextExtentPoint32W(dc, out, (int)n, &sz);
    // The 4 pixels are the margins of 2 at the left and right that the drawing position uses. In a
    // 60-pixel cell 56 remain; if the dots take 9, the text is cut to what fits in 47.
    const LONG room = rc.right - rc.left - 4;
    if (sz.cx > room) {
      SIZE dots = {};
      GetTextExtentPoint32W(dc, kDots, 3, &dots);
      INT fit = 0;
      // If not even the dots fit, `fit` stays 0 and the dots alone are drawn, clipped.
      if (room - dots.cx > 0) GetTextExtentExPointW(dc, out, (int)n, room - dots.cx, &fit, nullptr, &sz);
      if (fit < 0) fit = 0;
      std::memcpy(buffer, out, (size_t)fit * sizeof(WCHAR));
      std::memcpy(buffer + fit, kDots, 3 * sizeof(WCHAR));
      out = buffer;
      n = (UINT)fit + 3;
    }
  }
  UINT ta = TA_BOTTOM;
  LONG x;
  if (align == 1) {
    ta |= TA_LEFT;
    x = rc.left + 2;
  } else if (align == 3) {
    ta |= TA_CENTER;
    x = (rc.left + rc.right) / 2;
  } else {
    ta |= TA_RIGHT;
    x = rc.right - 2;
  }
  SetTextAlign(dc, ta);
  // ETO_OPAQUE fills the whole rectangle in the DC's background colour, also when there is no
  // text. The caller must have set that colour.
  ExtTextOutW(dc, x, y, ETO_CLIPPED | ETO_OPAQUE, &rc, out, n, nullptr);
}

LRESULT EraseBackground(SpreadState* s, HDC dc) {
  // Answers that the background is erased without doing so while the layout is valid, because
  // Paint covers the area itself and erasing first would flicker.
  if (!s->layoutStale && s->editState < kSuspended) return 1;
  SetBkColor(dc, Colour(s, COLOR_WINDOW));
  HWND parent = GetParent(s->hwnd);
  // The parent can change the background colour in the DC. Only that colour is used; the brush it
  // returns is ignored.
  if (parent) SendMessageW(parent, WM_CTLCOLOREDIT, (WPARAM)dc, (LPARAM)s->hwnd);
  RECT rc;
  GetClientRect(s->hwnd, &rc);
  ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &rc, u"", 0, nullptr);
  return 1;
}

// Serves WM_PAINT with its update rectangle, and other messages that carry a DC in `wp` with the
// whole client area.
LRESULT Paint(SpreadState* s, UINT msg, WPARAM wp) {
  UpdateTooltip(s);
  PAINTSTRUCT ps = {};
  HDC dc;
  RECT area;
  if (msg == WM_PAINT) {
    dc = BeginPaint(s->hwnd, &ps);
    // While painting is suspended BeginPaint and EndPaint still run as a pair. That validates the
    // area, so Windows does not keep sending WM_PAINT.
    if (s->editState >= kSuspended || !dc) {
      EndPaint(s->hwnd, &ps);
      return 0;
    }
    area = ps.rcPaint;
  } else {
    dc = (HDC)wp;
    GetClientRect(s->hwnd, &area);
    if (!dc) return 0;
  }
  auto done = [&] {
    if (msg == WM_PAINT) EndPaint(s->hwnd, &ps);
    return (LRESULT)0;
  };
  // A stale layout or lacking paint resources must be put right before anything is drawn, since
  // the header painters use memDC and the column widths unchecked. If that fails, nothing is
  // painted.
  if ((s->layoutStale || !s->memDC || !s->memBitmap) && !RebuildLayout(s)) return done();
  const int saved = SaveDC(dc);
  SelectObject(dc, s->font ? (HGDIOBJ)s->font : (HGDIOBJ)QkGetUIFont(100));
  SetTextColor(dc, s->textColour);
  SetBkColor(dc, s->background);
  HWND parent = GetParent(s->hwnd);
  if (parent) SendMessageW(parent, WM_QKSPREADCOLOR, (WPARAM)dc, (LPARAM)s->hwnd);
  // The parent can change both colours in the DC while it handles the message. The result is
  // stored in the state, so the cell painters use it and the next paint starts from it.
  s->textColour = GetTextColor(dc);
  s->background = GetBkColor(dc);
  RECT client;
  GetClientRect(s->hwnd, &client);
  if (area.top < (LONG)s->headerHeight) PaintColumnHeaders(s, dc, area);
  if (area.left < (LONG)s->rowHeaderWidth) PaintRowHeaders(s, dc, area);
  SetBkMode(dc, OPAQUE);
  PaintGridLines(s, dc, area);
  const bool hl = (s->style & QKSPS_HLINES) || (s->exFlags & QKSPX_QUERYLINES);
  RECT rowRect = {(LONG)s->rowHeaderWidth, (LONG)s->headerHeight, client.right, 0};
  if (RowsStartInHeader(s) && rowRect.top > 0) rowRect.top -= 1;
  const LONG rh = s->rowHeight > 0 ? s->rowHeight : 1;
  DWORD row = s->vs.pos;
  for (; row < s->rowCount && rowRect.top <= area.bottom; ++row, rowRect.top += rh) {
    // With horizontal lines a row ends one pixel early, so that it does not paint over the line
    // drawn before it.
    rowRect.bottom = rowRect.top + rh - (hl ? 1 : 0);
    if (rowRect.bottom <= area.top) continue;
    const _spreadrowinfo* info = s->cb.GetRowInfo(&s->cb, row);
    // A row without data is filled plainly, without asking for its cells.
    if (info && info->data)
      PaintRow(s, dc, row, rowRect, area, true);
    else
      FillColour(dc, rowRect, s->background);
  }
  // Goes on from the row and position where the data rows stopped and fills the window down to its
  // bottom with empty rows.
  for (; rowRect.top <= area.bottom && rowRect.top < client.bottom && row < QKSP_NOINDEX; ++row, rowRect.top += rh) {
    rowRect.bottom = rowRect.top + rh - (hl ? 1 : 0);
    if (rowRect.bottom <= area.top) continue;
    PaintRow(s, dc, row, rowRect, area, false);
  }
  RestoreDC(dc, saved);
  return done();
}

void PaintBorder(SpreadState* s, HRGN update) {
  // Windows draws the standard border in the system colours; this one is needed only when the grid
  // uses the toolkit's palette and has an edge style.
  if (!(s->exFlags & QKSPX_UICOLORS) || !(s->exStyle & (WS_EX_CLIENTEDGE | WS_EX_STATICEDGE))) return;
  // A region of 1 is the WM_NCPAINT value for the whole frame and not a real handle, so it must
  // not reach GetDCEx.
  HDC dc = (update && update != (HRGN)1) ? GetDCEx(s->hwnd, update, DCX_WINDOW | DCX_CACHE | DCX_INTERSECTRGN)
                                         : GetWindowDC(s->hwnd);
  if (!dc) return;
  RECT wr;
  GetWindowRect(s->hwnd, &wr);
  // A window DC has its origin at the window's corner, so the screen rectangle is shifted to start
  // at 0, 0.
  RECT rc = {0, 0, wr.right - wr.left, wr.bottom - wr.top};
  if (s->exStyle & WS_EX_CLIENTEDGE) {
    QkDrawEdge(dc, &rc, EDGE_SUNKEN, BF_RECT);
  } else {
    const COLORREF dark = Colour(s, COLOR_BTNSHADOW), light = Colour(s, COLOR_BTNHIGHLIGHT);
    FillColour(dc, RECT{rc.left, rc.top, rc.right, rc.top + 1}, dark);
    FillColour(dc, RECT{rc.left, rc.top, rc.left + 1, rc.bottom}, dark);
    FillColour(dc, RECT{rc.left, rc.bottom - 1, rc.right, rc.bottom}, light);
    FillColour(dc, RECT{rc.right - 1, rc.top, rc.right, rc.bottom}, light);
  }
  ReleaseDC(s->hwnd, dc);
}

// Returns the width that the title and the cell contents need, limited by the cell area. A hidden
// or invalid column gives 0. The owner is asked for every row until the limit is passed, so a long
// grid with narrow contents costs the most.
LONG MeasureColumn(SpreadState* s, DWORD column) {
  if (column >= s->colCount || s->columns[column].pixelWidth == 0) return 0;
  HDC dc = GetDC(s->hwnd);
  if (!dc) return 0;
  HGDIOBJ old = SelectObject(dc, s->font ? (HGDIOBJ)s->font : (HGDIOBJ)QkGetUIFont(100));
  const _spreadcol& col = s->columns[column];
  SIZE sz = {};
  LPCWSTR title = s->titles + col.titleOffset;
  GetTextExtentPoint32W(dc, title, lstrlenW(title), &sz);
  LONG best = sz.cx + 19;
  const LONG area = s->cellArea.right - s->cellArea.left;
  const LONG limit = area < 5 ? area : area - 2;
  const LONG control = CellControlWidth(s, column);
  // Once `best` exceeds the limit further rows cannot change the result, which is cut to the limit
  // at the end.
  for (DWORD r = 0; r < s->rowCount && best <= limit; ++r) {
    const _spreadcell* c = s->cb.GetCellText(&s->cb, r, column, 0);
    if (!c) continue;
    LONG w = 0;
    if ((col.flags & QKSPC_IMAGES) && c->image) {
      BITMAP bm;
      if (GetObjectW(c->image, sizeof bm, &bm) == sizeof bm) {
        w = bm.bmWidth + 5;
        // Leaves room for two more images: a strip 80 pixels wide with 5 images gives 85 + 32 =
        // 117.
        if (c->imageCount) w += 2 * (bm.bmWidth / (LONG)c->imageCount);
      }
    } else if (control >= 0) {
      w = control;
    } else if (col.flags & QKSPC_IMAGEBUTTON) {
      w = (LONG)c->imageCount;
    }
    if (c->text && c->length) {
      HGDIOBJ f = ((c->flags & QKSPF_FONT) && c->font) ? SelectObject(dc, c->font) : nullptr;
      GetTextExtentPoint32W(dc, c->text, (int)c->length, &sz);
      if (f) SelectObject(dc, f);
      // The 6 pixels are the margin of 2 on each side in DrawCellText and the inset of 1 on each
      // side in PaintCell.
      w += sz.cx + 6;
    }
    if (w > best) best = w;
  }
  SelectObject(dc, old);
  ReleaseDC(s->hwnd, dc);
  return best < limit ? best : limit;
}

// Decides afresh on each call whether the cell under the pointer needs a tip, then creates,
// updates or destroys the tooltip window to match. Paint calls it first, so the tip follows
// changes of the contents.
void UpdateTooltip(SpreadState* s) {
  POINT cursor;
  GetCursorPos(&cursor);
  POINT pt = cursor;
  ScreenToClient(s->hwnd, &pt);
  const DWORD row = RowAt(s, pt.y), column = ColumnAt(s, pt.x);
  bool wanted = (s->style & QKSPS_TOOLTIPS) && row < s->rowCount && column < s->colCount;
  // Suppression belongs to one cell: it lasts while the pointer stays on that cell and ends when
  // the pointer reaches another.
  if (s->tipSuppressed && (row != s->tipRow || column != s->tipColumn)) s->tipSuppressed = 0;
  if (wanted && s->tipSuppressed) wanted = false;
  RECT wr;
  GetWindowRect(s->hwnd, &wr);
  if (wanted) {
    // No tip is shown while the pointer is outside, the mouse is captured, an edit is in progress
    // or another window is active. The cell is then remembered as suppressed, so the tip does not
    // pop up again there when the condition ends.
    const bool away = !PtInRect(&wr, cursor) || GetCapture() == s->hwnd ||
                      !(s->editState == kIdle || s->editState == kRange) ||
                      TipParentRoot(s->hwnd) != GetActiveWindow();
    if (away) {
      wanted = false;
      s->tipSuppressed = 1;
      s->tipRow = row;
      s->tipColumn = column;
    }
  }
  const _spreadcell* c = nullptr;
  RECT cell = {};
  if (wanted && CellRect(s, row, column, &cell)) {
    c = s->cb.GetCellText(&s->cb, row, column, 0);
    if (!c || !c->text || !c->length) c = nullptr;
  }
  HFONT font = s->font ? s->font : QkGetUIFont(100);
  LONG need = 0, textHeight = 0;
  if (c) {
    if ((c->flags & QKSPF_FONT) && c->font) font = c->font;
    HDC dc = GetDC(s->hwnd);
    HGDIOBJ old = SelectObject(dc, font);
    SIZE sz = {};
    GetTextExtentPoint32W(dc, c->text, (int)c->length, &sz);
    SelectObject(dc, old);
    ReleaseDC(s->hwnd, dc);
    textHeight = sz.cy;
    need = sz.cx + (LONG)c->imageCount + 6;
    // Adds the space that PaintCell reserves for the box in front of the text.
    if ((s->columns[column].flags & QKSPC_CLICKABLE) && (c->flags & QKSPF_CHECK)) need += 2 * s->rowHeight;
    RECT client;
    GetClientRect(s->hwnd, &client);
    // QKSPC_CLIPTIP also counts text cut off by the window's edge. With need = 90 and a 100-pixel
    // column that starts at 330 in a client area 400 wide, only 70 pixels show, so the tip
    // appears.
    const bool over = need > s->columns[column].pixelWidth ||
                      ((s->columns[column].flags & QKSPC_CLIPTIP) && need > client.right - cell.left);
    if (!over) c = nullptr;
  }
  if (!c) {
    if (s->tooltip) {
      DestroyWindow(s->tooltip);
      s->tooltip = nullptr;
    }
    return;
  }
  WCHAR text[520];
  // Long text is cut to 511 characters, as record texts come with a length and the tooltip needs a
  // terminating zero.
  const DWORD n = c->length < 511 ? c->length : 511;
  std::memcpy(text, c->text, n * sizeof(WCHAR));
  text[n] = 0;
  TOOLINFOW ti = {};
  ti.cbSize = sizeof ti;
  // A tracking tip with absolute coordinates stays where it is put instead of following the mouse.
  // TTF_TRANSPARENT passes mouse messages on to the grid, so the tip does not block clicks on the
  // cell below it.
  ti.uFlags = TTF_IDISHWND | TTF_TRACK | TTF_ABSOLUTE | TTF_TRANSPARENT;
  ti.hwnd = s->hwnd;
  ti.uId = (UINT_PTR)s->hwnd;
  ti.lpszText = text;
  if (!s->tooltip) {
    s->tooltip = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP, 0, 0, 0, 0, s->hwnd, nullptr,
                                 (HINSTANCE)GetWindowLongPtrW(s->hwnd, GWLP_HINSTANCE), nullptr);
    if (!s->tooltip) return;
    SendMessageW(s->tooltip, TTM_ADDTOOLW, 0, (LPARAM)&ti);
  } else {
    WCHAR have[520] = {};
    TOOLINFOW q = {};
    q.cbSize = sizeof q;
    q.hwnd = s->hwnd;
    q.uId = (UINT_PTR)s->hwnd;
    q.lpszText = have;
    // Adds the tool if the window does not have it, and replaces its text only if it differs,
    // which spares a needless redraw.
    if (!SendMessageW(s->tooltip, TTM_GETTOOLINFOW, 0, (LPARAM)&q))
      SendMessageW(s->tooltip, TTM_ADDTOOLW, 0, (LPARAM)&ti);
    else if (lstrcmpW(have, text) != 0)
      SendMessageW(s->tooltip, TTM_SETTOOLINFOW, 0, (LPARAM)&ti);
  }
  // The tip uses the font the text was measured in, so that it lines up with the cell text it
  // covers.
  SendMessageW(s->tooltip, WM_SETFONT, (WPARAM)font, 0);
  const LONG lines = ((s->style & QKSPS_HLINES) || (s->exFlags & QKSPX_QUERYLINES)) ? 4 : 3;
  POINT at = {cell.left + (LONG)c->imageCount, cell.bottom - textHeight - lines};
  ClientToScreen(s->hwnd, &at);
  SendMessageW(s->tooltip, TTM_TRACKPOSITION, 0, MAKELPARAM(at.x, at.y));
  SendMessageW(s->tooltip, TTM_TRACKACTIVATE, TRUE, (LPARAM)&ti);
  if (!s->tooltipTimer) {
    SetTimer(s->hwnd, kTipTimer, kTipMs, nullptr);
    s->tooltipTimer = 1;
  }
}

}  // namespace qk::spread

// The grid's private messages and the edit commands that its owner's callbacks carry out.
#include <cstring>

#include "ui/editors/qkspread_internal.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace qk::spread {

namespace {

// Messages that pass a column in the low word of lParam can name values up to 65535 only; the high
// word, where used, carries something else.
DWORD Lo(LPARAM lp) { return LOWORD((DWORD)lp); }

// Clamps a row and a column the way QKSPM_SETCURCELL takes them.
void ClampCell(const SpreadState* s, DWORD& row, DWORD& col) {
  // The limit is rowCount and not rowCount - 1, so the position just after the last row is
  // accepted. With 5 rows, 5 stays 5 and 9 becomes 5. QKSP_ALL survives only under a style that
  // works on whole columns; other values from QKSP_NOINDEX up become row 0.
  if (row < QKSP_NOINDEX)
    row = Min(row, s->rowCount);
  else if (!(row == QKSP_ALL && (s->style & (QKSPS_COLSELECT | QKSPS_EXTENDCOLS))))
    row = 0;
  const DWORD last = LastColumn(s);
  // Columns differ from rows in the fallback: QKSP_ALL without a row-selecting style gives column
  // 0, but other values from QKSP_NOINDEX up give the last column.
  if (col < QKSP_NOINDEX)
    col = Min(col, last);
  else if (col == QKSP_ALL)
    col = (s->style & (QKSPS_ROWSELECT | QKSPS_EXTENDROWS)) ? QKSP_ALL : 0;
  else
    col = last;
}

// A value above a count becomes the count, except 65535, which stays.
DWORD Limit(DWORD v, DWORD count) { return v == QKSP_ALL ? v : Min(v, count); }

// Counts decimal digits by comparing n with each power of ten up to 10^9, the largest a DWORD can
// reach. For 1234 the powers 10, 100 and 1000 match, which gives 4; zero counts as one digit. The
// power is 64 bits wide because the step past 10^9 would wrap in 32 bits and keep the loop
// running.
DWORD Digits(DWORD n) {
  DWORD d = 1;
  for (ULONGLONG t = 10; t <= 1000000000ull; t *= 10)
    if (t <= n) ++d;
  return d;
}

// The range of the current cell; the current cell alone when no range holds it.
const _spreadrange* RangeOrCell(SpreadState* s, _spreadrange* cell) {
  // The result points either at the range CurrentRange found or at the caller's own storage, so
  // the cell passed in has to live as long as the result is used.
  if (const _spreadrange* r = CurrentRange(s)) return r;
  *cell = _spreadrange{s->curRow, s->curCol, s->curRow, s->curCol};
  return cell;
}

// Takes new options and writes the resulting metrics back into the same structure. A
// rowNumberLimit of 0xFFFFFFFF together with an unchanged extraRowHeaderWidth means that the
// metrics stay as they are; digits and extraRowHeight are then not read either.
void SetOptions(SpreadState* s, _spreadoptions* o) {
  if (!o) return;
  const bool metrics = o->extraRowHeaderWidth != s->extraRowHeaderWidth || o->rowNumberLimit != 0xFFFFFFFFu;
  if (metrics) {
    s->rowNumberLimit = o->rowNumberLimit;
    s->digits = o->digits;
    s->extraRowHeaderWidth = o->extraRowHeaderWidth;
    s->extraRowHeight = o->extraRowHeight;
    s->layoutStale = 1;
  }
  const DWORD f = o->flags & 0xFF;
  // The append bit is cleared before it is set, so QKSPO_APPENDROW wins when both options are
  // given. kDigitsByCount and kNoHeader can only be switched on here.
  if (f & QKSPO_NOAPPENDROW) s->flags &= ~kAppendRow;
  if (f & QKSPO_APPENDROW) s->flags |= kAppendRow;
  if (f & QKSPO_ROWNUMBERSBYCOUNT) s->flags |= kDigitsByCount;
  if (f & QKSPO_NOHEADER) s->flags |= kNoHeader;
  // With new metrics the work is left to the rebuild that layoutStale asks for. Without them
  // nothing else would apply a changed header flag, so the area, columns and scroll bars are
  // brought up to date at once.
  if (!metrics) {
    ComputeCellArea(s);
    LayoutColumns(s, s->columns, s->colCount);
    ComputeCellArea(s);
    UpdateScrollBars(s);
  }
  InvalidateRect(s->hwnd, nullptr, TRUE);
  // A stale layout still holds the metrics of before the rebuild.
  o->rowNumberLimit = s->rowNumberLimit;
  o->rowHeaderWidth = s->rowHeaderWidth;
  o->headerHeight = s->headerHeight;
}

// Replaces the column array and returns the previous pointer, which is not freed here. The grid
// keeps the caller's array itself and not a copy, so the array must outlive its use, and
// MoveColumns reorders it in place. A null set or a null array changes nothing and merely reads
// the present pointer.
LRESULT SetColumns(SpreadState* s, const _spreadcolset* set) {
  _spreadcol* previous = s->columns;
  if (!set || !set->columns) return (LRESULT)previous;
  const DWORD oldCount = s->colCount;
  s->columns = set->columns;
  s->titles = set->titles ? set->titles : s->emptyTitles;
  s->colCount = set->count;
  s->columnCapacity = set->capacity;
  s->frozen = Min(set->frozen, set->count);
  s->layoutStale = 1;
  // With fewer columns the scroll position and the current column may lie past the new end, so
  // both go back to column 0. This has to follow the new colCount and frozen count, on which the
  // calls depend.
  if (set->count < oldCount) {
    ScrollTo(s, QKSP_ALL, 0);
    SetCurrentCell(s, s->curRow, 0, true);
  }
  // Controls are created for added columns only once the record table has grown to hold them.
  if (set->count > oldCount && GrowControlRecords(s, set->count)) CreateCellControls(s);
  ComputeCellArea(s);
  InvalidateRect(s->hwnd, nullptr, TRUE);
  return (LRESULT)previous;
}

// Without a buffer the current cell comes back packed, row in the low word and column in the high
// word. With one, mode 0 gives the range as stored, mode 1 gives it with ordered corners and mode
// 2 gives first positions and counts. The return value then tells whether more than one row or
// column is covered.
LRESULT GetSelection(SpreadState* s, WPARAM mode, LPARAM lp) {
  if (!lp) return MAKELONG(s->curRow, s->curCol);
  const _spreadrange* found = CurrentRange(s);
  // Without a range that holds the current cell, the current cell alone stands for it.
  const _spreadrange r = found ? *found : _spreadrange{s->curRow, s->curCol, s->curRow, s->curCol};
  switch (mode) {
    case 0: *reinterpret_cast<_spreadrange*>(lp) = r; return r.row1 != r.row2 || r.col1 != r.col2;
    case 1: {
      // Puts two ends in order and cuts the upper one to the count, not to the last index. Ends 7
      // and 3 with a count of 5 give 3 to 5. QKSP_ALL at either end stands for everything and
      // gives 0 to count.
      auto order = [](DWORD a, DWORD b, DWORD count, DWORD* lo, DWORD* hi) {
        if (a == QKSP_ALL || b == QKSP_ALL) {
          *lo = 0;
          *hi = QKSP_NOINDEX;
        } else {
          *lo = Min(a, b);
          *hi = a > b ? a : b;
        }
        *hi = Min(*hi, count);
      };
      _spreadrange o;
      order(r.row1, r.row2, s->rowCount, &o.row1, &o.row2);
      order(r.col1, r.col2, s->colCount, &o.col1, &o.col2);
      *reinterpret_cast<_spreadrange*>(lp) = o;
      return o.row2 > o.row1 || o.col2 > o.col1;
    }
    case 2: {
      // Turns two ends into a first index and a number of existing rows or columns. Ends 7 and 3
      // with a count of 5 give first 3 and number 2, since the last valid index is 4. A range that
      // lies wholly on the position after the last row gives 0, as does an empty grid, where count
      // - 1 would wrap.
      auto span = [](DWORD a, DWORD b, DWORD count, DWORD* first, DWORD* n) {
        if (a == QKSP_ALL || b == QKSP_ALL) {
          *first = 0;
          *n = count;
          return;
        }
        DWORD lo = Min(a, b), hi = a > b ? a : b;
        lo = Min(lo, count);
        hi = count ? Min(hi, count - 1) : 0;
        *first = lo;
        *n = hi >= lo && count ? hi - lo + 1 : 0;
      };
      auto* info = reinterpret_cast<_spreadselinfo*>(lp);
      info->currentRow = s->curRow;
      info->currentColumn = s->curCol;
      span(r.row1, r.row2, s->rowCount, &info->firstRow, &info->rows);
      span(r.col1, r.col2, s->colCount, &info->firstColumn, &info->columns);
      return info->rows > 1 || info->columns > 1;
    }
    default: return 0;
  }
}

// Replaces all ranges with the given ones and returns 1 on success. The list is first brought to
// the right length and then overwritten as one block. The selection is invalidated before and
// after, so that both the cells it leaves and the cells it gains are repainted.
LRESULT SetRanges(SpreadState* s, DWORD count, const _spreadrange* ranges) {
  InvalidateSelection(s);
  if (!(s->exFlags & QKSPX_MULTIRANGE) || (count && !ranges)) return 0;
  const INT have = RangeCount(s);
  if ((INT)count > have) {
    // Zero ranges merely make room; the copy below fills them in.
    const _spreadrange zero = {};
    for (INT i = have; i < (INT)count; ++i)
      if (!AppendRange(s, zero)) {
        // If the list cannot grow far enough, the entries added so far are taken off again, so the
        // old ranges stay as they were.
        if (RangeCount(s) > have) QkList_DeleteList(s->ranges, have, RangeCount(s) - have, FALSE);
        return 0;
      }
  } else if ((INT)count < have) {
    // Cuts the tail only: going from 5 ranges to 2 deletes 3 entries from index 2 on. If that
    // fails, the list is emptied, so no mixture of old and new ranges is left.
    if (FAILED(QkList_DeleteList(s->ranges, (INT)count, have - (INT)count, FALSE))) {
      ClearRanges(s);
      return 0;
    }
  }
  if (count) std::memcpy(Ranges(s), ranges, (size_t)count * sizeof(_spreadrange));
  // An empty selection puts the anchor on the current cell and marks no range as active with -1.
  // Otherwise the first range becomes active and its first corner becomes the anchor; the current
  // cell itself does not move.
  if (!count) {
    s->anchorRow = s->curRow;
    s->anchorCol = s->curCol;
    s->active = -1;
  } else {
    s->anchorRow = ranges[0].row1;
    s->anchorCol = ranges[0].col1;
    s->active = 0;
  }
  InvalidateSelection(s);
  return 1;
}

// Works in two steps. With a null ranges pointer only the number of ranges is reported, so that
// the caller can allocate. In the second call count goes in as the capacity, which must be greater
// than the number of ranges, and comes out as the number stored.
LRESULT SaveSelection(SpreadState* s, _spreadselstate* st) {
  if (!st) return 0;
  const DWORD n = (DWORD)RangeCount(s);
  if (!st->ranges) {
    st->count = n;
    return 1;
  }
  if (st->count <= n) return 0;
  st->topRow = s->vs.pos;
  st->firstColumn = s->hs.pos;
  st->anchorRow = s->anchorRow;
  st->anchorColumn = s->anchorCol;
  st->currentRow = s->curRow;
  st->currentColumn = s->curCol;
  if (n) std::memcpy(st->ranges, Ranges(s), (size_t)n * sizeof(_spreadrange));
  st->count = n;
  return 1;
}

// Puts back what SaveSelection stored, fitted to the present size of the grid, which may have
// shrunk in the meantime. The return value is 0 in all cases and says nothing about success.
LRESULT RestoreSelection(SpreadState* s, const _spreadselstate* st) {
  if (!st) return 0;
  InvalidateSelection(s);
  ClearRanges(s);
  for (DWORD i = 0; st->ranges && i < st->count; ++i) {
    // The entry is copied, so limiting it leaves the caller's saved state untouched. Limit keeps
    // 65535, and ranges over whole rows or columns stay whole.
    _spreadrange r = st->ranges[i];
    r.row1 = Limit(r.row1, s->rowCount);
    r.row2 = Limit(r.row2, s->rowCount);
    r.col1 = Limit(r.col1, s->colCount);
    r.col2 = Limit(r.col2, s->colCount);
    if (!AppendRange(s, r)) return 0;
  }
  // The first range becomes the active one, whichever was active at the time of saving, because
  // the saved state does not record it.
  s->active = RangeCount(s) ? 0 : -1;
  s->anchorRow = Min(st->anchorRow, s->rowCount);
  s->anchorCol = Min(st->anchorColumn, s->colCount);
  SetCurrentCell(s, st->currentRow, st->currentColumn, false);
  ScrollTo(s, st->topRow, st->firstColumn);
  InvalidateSelection(s);
  return 0;
}

// Returns the full structure size whether or not there is a buffer, so a null pointer asks for the
// size. A caller with a shorter structure gets just the leading fields that fit.
LRESULT GetPosition(SpreadState* s, WPARAM size, _spreadpos* out) {
  if (out) {
    const _spreadrange* found = CurrentRange(s);
    const _spreadrange r = found ? *found : _spreadrange{s->curRow, s->curCol, s->curRow, s->curCol};
    _spreadpos p = {r.row1, r.col1, r.row2, r.col2, s->vs.pos, s->hs.pos};
    // Without the matching extend style a selection has no extent in that direction, so the end is
    // reported as equal to the start.
    if (!(s->style & QKSPS_EXTENDROWS)) p.endRow = r.row1;
    if (!(s->style & QKSPS_EXTENDCOLS)) p.endColumn = r.col1;
    std::memcpy(out, &p, Min((DWORD)size, sizeof p));
  }
  return sizeof(_spreadpos);
}

// Counterpart of GetPosition with the same size rule. A caller that passes only the first two
// fields moves the anchor and leaves the rest to the defaults filled in below.
LRESULT SetPosition(SpreadState* s, WPARAM size, const _spreadpos* in) {
  if (!in) return sizeof(_spreadpos);
  // Fields the caller did not supply keep the present position.
  _spreadpos p = {s->anchorRow, s->anchorCol, s->curRow, s->curCol, s->vs.pos, s->hs.pos};
  std::memcpy(&p, in, Min((DWORD)size, sizeof p));
  p.anchorRow = Limit(p.anchorRow, s->rowCount);
  p.anchorColumn = Limit(p.anchorColumn, s->colCount);
  p.endRow = Limit(p.endRow, s->rowCount);
  p.endColumn = Limit(p.endColumn, s->colCount);
  p.topRow = Min(p.topRow, s->rowCount);
  p.firstColumn = Min(p.firstColumn, s->colCount);
  // The order matters: the anchor cell is set first, the selection is then extended from it, and
  // scrolling comes last so that the requested top row and first column have the final say.
  SetCurrentCell(s, p.anchorRow, p.anchorColumn, true);
  if (ExtendStyle(s)) ExtendSelectionToCell(s, p.endRow, p.endColumn);
  ScrollTo(s, p.topRow, p.firstColumn);
  return sizeof(_spreadpos);
}

// Moves a block of whole columns in front of the column with index target, counted in the
// numbering before the move. The block is the given range or else the current one, and it must
// cover all rows but not all columns. The return value is 0 whether or not anything moved.
LRESULT MoveColumns(SpreadState* s, DWORD target, const _spreadrange* given) {
  const _spreadrange* found = given ? given : CurrentRange(s);
  if (!found || !s->columns) return 0;
  const _spreadrange r = *found;
  const bool allRows = r.row1 == QKSP_ALL || r.row2 == QKSP_ALL;
  if (!allRows || r.col1 == QKSP_ALL || r.col2 == QKSP_ALL) return 0;
  const DWORD lo = Min(r.col1, r.col2), hi = r.col1 > r.col2 ? r.col1 : r.col2;
  // A block that covers every column has nowhere to go, and one that reaches past the last column
  // would read beyond the array.
  if (hi >= s->colCount || hi - lo + 1 >= s->colCount) return 0;
  // A target from lo to hi + 1 would put the block back where it already stands.
  if (target >= lo && target <= hi + 1) return 0;
  if (target > s->colCount) return 0;
  const DWORD n = hi - lo + 1;
  // Blocks of up to kBuiltInColumns columns use the stack; larger ones need an allocation that is
  // freed below.
  _spreadcol moved[kBuiltInColumns];
  _spreadcol* block =
      n <= kBuiltInColumns ? moved : static_cast<_spreadcol*>(GlobalAlloc(GPTR, n * sizeof(_spreadcol)));
  if (!block) return 0;
  // The block is saved first because shifting the neighbours overwrites its place. With columns A
  // to F, moving 3 and 4 to target 1 shifts B and C right by two and gives A D E B C F.
  std::memcpy(block, s->columns + lo, n * sizeof(_spreadcol));
  if (target < lo) {
    std::memmove(s->columns + target + n, s->columns + target, (lo - target) * sizeof(_spreadcol));
    std::memcpy(s->columns + target, block, n * sizeof(_spreadcol));
  } else {
    // Moving right closes the gap first, and the block then ends just before target. With A to F,
    // moving 1 and 2 to target 5 shifts D and E left and writes the block at 5 - 2 = 3, which also
    // gives A D E B C F.
    std::memmove(s->columns + lo, s->columns + hi + 1, (target - hi - 1) * sizeof(_spreadcol));
    std::memcpy(s->columns + target - n, block, n * sizeof(_spreadcol));
  }
  if (block != moved) GlobalFree(block);
  InvalidateRect(s->hwnd, nullptr, TRUE);
  return 0;
}

// Computes the size that shows all rows and columns, and which scroll bars the available size
// would need: bit 1 for the horizontal bar, bit 2 for the vertical one. A null avail means
// unlimited room, a null out asks for the bits alone.
LRESULT IdealSize(SpreadState* s, const SIZE* avail, SIZE* out) {
  // The header sizes and the row height read below come from the layout, so a stale one is rebuilt
  // first.
  if (s->layoutStale) RebuildLayout(s);
  LONG width = (LONG)s->rowHeaderWidth, height = s->rowHeight * (LONG)s->rowCount + (LONG)s->headerHeight;
  // Widths are in eighths of the average character width: 80 with an average of 7 pixels gives 70.
  // Columns with a negative width take no part.
  for (DWORD c = 0; c < s->colCount; ++c)
    if (s->columns[c].width >= 0) width += MulDiv(s->columns[c].width, s->averageWidth, 8);
  if (s->rowHeaderWidth || s->headerHeight) {
    width += 4;
    height += 4;
  }
  SIZE result = {width, height};
  const SIZE a = avail ? *avail : SIZE{0x7FFFFFFF, 0x7FFFFFFF};
  const bool twoColumns = s->colCount >= 2;
  LONG h = height;
  // A horizontal bar is considered only with at least two columns, and it takes height away from
  // the rows, so it counts in the test for the vertical bar.
  if (a.cx < width && twoColumns) h += GetSystemMetrics(SM_CYHSCROLL);
  LRESULT bits;
  if (a.cy >= h || s->rowCount < 2) {
    bits = 0;
    if (a.cx < width && twoColumns) {
      bits = 1;
      result.cy = h;
    }
  } else {
    // The vertical bar needs width of its own, which can in turn call for the horizontal bar. With
    // a content width of 300, 310 available and a bar of 17, the 317 no longer fit and both bars
    // are reported.
    result.cx += GetSystemMetrics(SM_CXVSCROLL);
    bits = 2;
    if (a.cx < result.cx && twoColumns) {
      bits = 3;
      result.cy = height + GetSystemMetrics(SM_CYHSCROLL);
    }
  }
  if (out) *out = result;
  return bits;
}

// Reads one cell through the owner's callbacks into the caller's record. The text pointer is the
// one the callback returned and is not copied. done is set even when the callbacks supply nothing,
// in which case pointers are null and numbers are 0.
LRESULT GetCell(SpreadState* s, _spreadcellaccess* a) {
  if (!a) return 0;
  const _spreadrowinfo* info = s->cb.GetRowInfo(&s->cb, a->row);
  a->rowData = info ? info->data : nullptr;
  a->rowValue = info ? info->value : 0;
  const _spreadcell* c = s->cb.GetCellText(&s->cb, a->row, a->column, a->code);
  a->text = c ? c->text : nullptr;
  a->length = c ? c->length : 0;
  a->done = 1;
  return 0;
}

// Returns the full text length, even if the buffer holds less, so that callers can detect a cut.
// size counts characters including the terminator: a text of 10 in a buffer of 5 stores 4
// characters and a null and returns 10. The cell is the first corner of the current range, or the
// current cell without one.
LRESULT CurrentCellText(SpreadState* s, WPARAM size, LPWSTR buffer) {
  const _spreadrange* r = CurrentRange(s);
  const DWORD row = r ? r->row1 : s->curRow, col = r ? r->col1 : s->curCol;
  s->cb.GetRowInfo(&s->cb, row);
  const _spreadcell* c = s->cb.GetCellText(&s->cb, row, col, 0);
  const DWORD len = c && c->text ? c->length : 0;
  if (buffer && size) {
    const DWORD n = Min(len, (DWORD)size - 1);
    if (n) std::memcpy(buffer, c->text, n * sizeof(WCHAR));
    buffer[n] = 0;
  }
  return len;
}

// Reports the available commands as bits: 16 undo, 8 clear, 4 paste, 2 copy, 1 cut. During an edit
// the edit control and the clipboard decide, otherwise the owner's QueryCommand does.
LRESULT CommandState(SpreadState* s) {
  if (s->editState == kEditing) {
    if (!s->editor) return 0;
    LRESULT state = SendMessageW(s->editor, EM_CANUNDO, 0, 0) ? 16 : 0;
    DWORD a = 0, b = 0;
    SendMessageW(s->editor, EM_GETSEL, (WPARAM)&a, (LPARAM)&b);
    // Equal start and end mean that only a caret is present and no text is selected.
    if (a != b) state |= 2 | 8;
    if (IsClipboardFormatAvailable(CF_TEXT)) state |= 4;
    return state;
  }
  const _spreadrange* r = CurrentRange(s);
  UINT formats[10] = {};
  LRESULT state = 0;
  if (s->cb.QueryCommand(&s->cb, r, formats, 10, WM_UNDO)) state |= 16;
  if (s->cb.QueryCommand(&s->cb, r, formats, 10, WM_CLEAR)) state |= 8;
  if (s->cb.QueryCommand(&s->cb, r, formats, 10, WM_COPY)) state |= 2;
  if (s->cb.QueryCommand(&s->cb, r, formats, 10, WM_CUT)) state |= 1;
  // The earlier queries were given the same array and may have written to it, so it is cleared
  // before the paste formats are read.
  std::memset(formats, 0, sizeof formats);
  // The count comes from the owner and is cut to the size of the array before it is used as a loop
  // limit.
  const UINT n = Min(s->cb.QueryCommand(&s->cb, r, formats, 10, WM_PASTE), 10);
  for (UINT i = 0; i < n; ++i)
    if (formats[i] && IsClipboardFormatAvailable(formats[i])) {
      state |= 4;
      break;
    }
  return state;
}

// Finishes a command with the code the owner returned; 0 means there is nothing to refresh or
// report. The notifications are posted and not sent, so they reach the QKSPM_NOTIFY branch, and
// from there the owner, only after the command has returned.
void CommandDone(SpreadState* s, ULONG_PTR result) {
  if (!result) return;
  RefreshAfterChange(s, s->curRow, s->curCol, (UINT)result);
  PostMessageW(s->hwnd, QKSPM_NOTIFY, QKSPN_CONTENTCHANGED, 0);
  PostMessageW(s->hwnd, QKSPM_NOTIFY, QKSPN_COMMANDDONE, 0);
}

}  // namespace

// Asks the owner for the row count again, repaints, and returns the previous count. With
// fromRowOnly the repaint covers just the given row and those below it, unless the count has
// changed.
LRESULT RefreshRows(SpreadState* s, DWORD fromRow, bool fromRowOnly) {
  const DWORD old = s->rowCount;
  const DWORD count = s->cb.GetRowCount(&s->cb);
  // A header sized by the count needs a new layout only when the number of digits changes: 99 to
  // 100 does, 100 to 999 does not.
  if ((s->flags & kDigitsByCount) && s->digits == -1 && Digits(count) != Digits(old)) {
    s->layoutStale = 1;
    InvalidateRect(s->hwnd, nullptr, TRUE);
  }
  s->cb.rowCount = count;
  if (!fromRowOnly) {
    InvalidateRect(s->hwnd, &s->cellArea, TRUE);
  } else {
    // A row above the window leaves top at the start of the cell area, so everything is repainted.
    // A visible row gives its own top. For a row below the window top becomes the bottom edge, and
    // the rectangle is empty.
    LONG top = s->cellArea.top, bottom;
    if (fromRow >= s->vs.pos && !RowSpan(s, fromRow, &top, &bottom)) top = s->cellArea.bottom;
    const RECT below = {0, top, s->cellArea.right, s->cellArea.bottom};
    InvalidateRect(s->hwnd, &below, TRUE);
  }
  if (count == old) return old;
  // The new count must be stored before the scroll bars and LastRow are used, since the current
  // row is then pulled back into what is left. Special values from QKSP_NOINDEX up are kept as
  // they are.
  s->rowCount = count;
  UpdateScrollBars(s);
  DWORD row = s->curRow;
  if (row < QKSP_NOINDEX) row = Min(row, LastRow(s));
  SetCurrentCell(s, row, s->curCol, true);
  EnsureCellVisible(s, s->curRow, s->curCol);
  InvalidateRect(s->hwnd, nullptr, TRUE);
  return old;
}

// The owner may set the width itself: 0 from its callback leaves the measuring to the grid, and a
// negative value leaves the column alone and is returned. Widths from 1 to 7 are raised to 8
// pixels, so a column cannot shrink out of reach.
LRESULT AutoSize(SpreadState* s, DWORD column, ULONG_PTR a, ULONG_PTR b) {
  if (column >= s->colCount) return 0;
  INT width = s->cb.GetColumnAutoWidth(&s->cb, column, a, b);
  if (width == 0) width = (INT)MeasureColumn(s, column);
  if (width < 1) return width;
  if (width < 8) width = 8;
  SetColumnPixels(s, column, width);
  LayoutColumns(s, s->columns, s->colCount);
  s->layoutStale = 1;
  InvalidateRect(s->hwnd, nullptr, TRUE);
  return width;
}

// Carries out an edit command through the owner's callbacks, with the clipboard opened around
// copy, cut and paste. The range is copied at the start and so does not change if a callback
// alters the selection.
LRESULT EditCommand(SpreadState* s, UINT command) {
  const _spreadrange* found = CurrentRange(s);
  const _spreadrange range = found ? *found : _spreadrange{s->curRow, s->curCol, s->curRow, s->curCol};
  UINT formats[10] = {};
  switch (command) {
    case WM_CUT:
    case WM_COPY: {
      const UINT n = Min(s->cb.QueryCommand(&s->cb, &range, formats, 10, command), 10);
      if (!n || !OpenClipboard(s->hwnd)) return 0;
      bool emptied = false, success = false;
      // Formats are placed from the last to the first, so the owner's first format goes on the
      // clipboard last.
      for (UINT i = n; i-- > 0;) {
        // The callback gets the address of a copy, so whatever it writes there cannot change the
        // format under which the data is stored.
        UINT format = formats[i];
        HANDLE h = (HANDLE)s->cb.DoCommand(&s->cb, &range, &format, nullptr, command);
        if (!h) continue;
        // The clipboard is emptied only once there is data to put on it. If the owner delivers
        // nothing, the old contents survive.
        if (!emptied) {
          EmptyClipboard();
          emptied = true;
        }
        // After a successful call the system owns the memory and it must not be freed here; after
        // a failure it is still ours and would leak.
        if (SetClipboardData(formats[i], h))
          success = true;
        else
          GlobalFree(h);
      }
      ULONG_PTR result = 0;
      // Cut deletes the cells only after at least one format has reached the clipboard, so a
      // failed transfer does not lose data.
      if (success && command == WM_CUT) result = s->cb.DoCommand(&s->cb, &range, formats, nullptr, WM_CLEAR);
      // The clipboard is closed before the refresh, so that other programs are not kept waiting.
      CloseClipboard();
      CommandDone(s, result);
      return success;
    }
    case WM_PASTE: {
      const UINT n = Min(s->cb.QueryCommand(&s->cb, &range, formats, 10, WM_PASTE), 10);
      if (!OpenClipboard(s->hwnd)) return 0;
      bool found = false;
      ULONG_PTR result = 0;
      // The order of the owner's formats is its order of preference: the first one with data on
      // the clipboard is used and the rest are ignored.
      for (UINT i = 0; i < n && !found; ++i) {
        HANDLE h = formats[i] ? GetClipboardData(formats[i]) : nullptr;
        if (!h) continue;
        found = true;
        // The handle still belongs to the clipboard, so it is locked for the call and unlocked
        // afterwards but not freed. The data pointer is valid only during the callback.
        _spreadclipdata clip = {GlobalLock(h), GlobalSize(h)};
        UINT format = formats[i];
        result = s->cb.DoCommand(&s->cb, &range, &format, &clip, WM_PASTE);
        GlobalUnlock(h);
        PostMessageW(s->hwnd, QKSPM_NOTIFY, QKSPN_CONTENTCHANGED, 0);
      }
      CloseClipboard();
      CommandDone(s, result);
      return found;
    }
    case WM_DESTROYCLIPBOARD: {
      // Losing the clipboard is passed to the owner and the cell is refreshed, but no notification
      // is posted as CommandDone would do.
      const ULONG_PTR result = s->cb.DoCommand(&s->cb, &range, nullptr, nullptr, command);
      RefreshAfterChange(s, s->curRow, s->curCol, (UINT)result);
      return 0;
    }
    default: CommandDone(s, s->cb.DoCommand(&s->cb, &range, nullptr, nullptr, command)); return 0;
  }
}

// Dispatches the private messages. Short ones are handled in place, and the meaning of wp and lp
// changes from message to message; unknown messages return 0.
LRESULT PrivateMessage(SpreadState* s, UINT msg, WPARAM wp, LPARAM lp) {
  _spreadrange any;
  switch (msg) {
    case QKSPM_SETUSERFLAG: {
      const LRESULT was = (s->flags & kUserFlag) != 0;
      if (wp)
        s->flags |= kUserFlag;
      else
        s->flags &= ~kUserFlag;
      return was;
    }
    case QKSPM_MOVECOLUMNS: return MoveColumns(s, (DWORD)wp, reinterpret_cast<const _spreadrange*>(lp));
    case QKSPM_GETCOLUMNCOUNT: return s->colCount;
    case QKSPM_GETCOLUMNS:
      if (lp) {
        auto* set = reinterpret_cast<_spreadcolset*>(lp);
        *set = _spreadcolset{s->colCount, s->columnCapacity, s->frozen, 0, s->columns, s->titles};
      }
      return (LRESULT)s->columns;
    case QKSPM_SETCOLUMNS: return SetColumns(s, reinterpret_cast<const _spreadcolset*>(lp));
    case QKSPM_GETFROZENCOLUMNS: return s->frozen;
    case QKSPM_SETFROZENCOLUMNS: {
      const DWORD old = s->frozen;
      s->frozen = Min((DWORD)wp, s->colCount);
      // If the view started right after the frozen columns, it follows the new border. Going from
      // 1 to 2 frozen columns moves position 1 to 2, while a position of 5 stays.
      if (s->hs.pos == old) s->hs.pos = s->frozen;
      ComputeCellArea(s);
      UpdateScrollBars(s);
      InvalidateRect(s->hwnd, nullptr, TRUE);
      return old;
    }
    case QKSPM_LAYOUTCOLUMNS: {
      const auto* set = reinterpret_cast<const _spreadcolset*>(lp);
      if (set) LayoutColumns(s, set->columns, set->count);
      return 0;
    }
    case QKSPM_SETSORTCOLUMN: {
      DWORD col = (DWORD)lp;
      // An index past the end becomes colCount, which names no existing column, and the special
      // value for all is kept. The caller gets back what was actually stored.
      if (col > s->colCount) col = col == 0xFFFF || col == QKSP_ALL ? QKSP_ALL : s->colCount;
      s->sortColumn = col;
      s->sortDescending = wp != 0;
      InvalidateRect(s->hwnd, nullptr, TRUE);
      return s->sortColumn;
    }
    case QKSPM_AUTOSIZECOLUMN:
      return AutoSize(s, (DWORD)wp, (ULONG_PTR)GetWindowLongPtrW(s->hwnd, GWLP_HINSTANCE), (ULONG_PTR)s->hwnd);
    case QKSPM_REFRESHROWS: {
      const LRESULT old = RefreshRows(s, 0, false);
      CreateCellControls(s);
      return old;
    }
    case QKSPM_REFRESHROW: return RefreshRows(s, (DWORD)wp, true);
    case QKSPM_GETROWCOUNT: return s->rowCount;
    case QKSPM_GETTOPROW: return s->vs.pos;
    case QKSPM_SETTOPROW: {
      const DWORD old = s->vs.pos;
      DWORD row = (DWORD)wp >= QKSP_NOINDEX ? 0 : (DWORD)wp;
      // The scroll bar's own limits apply, so the row reached can differ from the one asked for.
      // The return value is the old top row.
      if (row < s->vs.min) row = s->vs.min;
      if (row > s->vs.max) row = s->vs.max;
      ScrollTo(s, row, QKSP_ALL);
      return old;
    }
    case QKSPM_FITHEIGHT: {
      RECT wr;
      GetWindowRect(s->hwnd, &wr);
      const LONG rh = s->rowHeight > 0 ? s->rowHeight : 1;
      LONG rows = (LONG)wp;
      if (rows == 0) {
        // With wp 0 the height is rounded down to whole rows. A header of 20, rows of 16 and a
        // window of 100 give (100 - 20 - 1) / 16 = 4 rows and a new height of 20 + 1 + 64 = 85.
        rows = (wr.bottom - wr.top - (LONG)s->headerHeight - 1) / rh;
        if (rows < 0) rows = 0;
      }
      SetWindowPos(s->hwnd, nullptr, 0, 0, wr.right - wr.left, (LONG)s->headerHeight + 1 + rows * rh,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      SetOptions(s, reinterpret_cast<_spreadoptions*>(lp));
      return 0;
    }
    case QKSPM_SETOPTIONS: SetOptions(s, reinterpret_cast<_spreadoptions*>(lp)); return 0;
    case QKSPM_GETMETRICS:
      if (lp) {
        auto* o = reinterpret_cast<_spreadoptions*>(lp);
        o->rowNumberLimit = s->rowNumberLimit;
        o->rowHeaderWidth = s->rowHeaderWidth;
        o->headerHeight = s->headerHeight;
      }
      return 0;
    case QKSPM_GETIDEALSIZE: return IdealSize(s, reinterpret_cast<const SIZE*>(wp), reinterpret_cast<SIZE*>(lp));
    case QKSPM_SETSCROLLABLE:
      // Zero in wp forbids horizontal scrolling and zero in lp vertical scrolling; both bits are
      // cleared first, so each call sets the two anew.
      s->flags = (s->flags & ~(kNoHScroll | kNoVScroll)) | (wp ? 0 : kNoHScroll) | (lp ? 0 : kNoVScroll);
      return 0;
    case QKSPM_GETROWHEIGHT: return s->rowHeight;
    case QKSPM_GETROWRECT: {
      auto* rc = reinterpret_cast<RECT*>(lp);
      const DWORD row = (DWORD)wp;
      if (!rc) return 0;
      if (row == QKSP_ALL) {
        rc->top = 0;
        rc->bottom = s->cellArea.bottom;
      } else if (row >= s->vs.pos) {
        // Rows below the window get their place all the same.
        const LONGLONG top = (LONGLONG)s->headerHeight + (LONGLONG)(row - s->vs.pos) * s->rowHeight;
        // The sum is formed in 64 bits and capped, because 200,000,000 rows of 16 pixels already
        // exceed a LONG. Only top and bottom are written, and a row above the window leaves the
        // rectangle unchanged.
        rc->top = (LONG)(top < 0x7FFFFFFF ? top : 0x7FFFFFFF);
        rc->bottom = (LONG)(top + s->rowHeight < 0x7FFFFFFF ? top + s->rowHeight : 0x7FFFFFFF);
      }
      return 0;
    }
    case QKSPM_GETCOLUMNRECT: {
      auto* rc = reinterpret_cast<RECT*>(lp);
      const DWORD col = (DWORD)wp;
      if (!rc) return 0;
      if (col == QKSP_ALL) {
        rc->left = 0;
        rc->right = s->cellArea.right;
      } else if (col < s->colCount && (col < s->frozen || col >= s->hs.pos)) {
        LONG x = (LONG)s->rowHeaderWidth;
        for (DWORD c = 0; c < s->frozen && c < col; ++c) x += s->columns[c].pixelWidth;
        // Only columns that are shown to the left count. With 1 frozen column and a scroll
        // position of 4, column 5 starts after the row header plus the widths of columns 0 and 4.
        for (DWORD c = s->hs.pos > s->frozen ? s->hs.pos : s->frozen; c < col; ++c) x += s->columns[c].pixelWidth;
        rc->left = x;
        rc->right = x + s->columns[col].pixelWidth;
      }
      return 0;
    }
    case QKSPM_HITTEST: return MAKELONG(RowAt(s, (LONG)lp), ColumnAt(s, (LONG)wp));
    case QKSPM_HITTESTBOUNDARY: {
      const LONG y = (LONG)lp;
      DWORD row = 0;
      if (y >= (LONG)s->headerHeight) {
        const LONG rh = s->rowHeight > 0 ? s->rowHeight : 1;
        // Adding half a row finds the nearest border between rows instead of the row itself. With
        // a header of 20 and rows of 16, y 27 gives border 0 and y 30 gives border 1, relative to
        // the top row. The border after the last row, rowCount, is the largest result.
        row = (DWORD)((y - (LONG)s->headerHeight + rh / 2) / rh) + s->vs.pos;
        row = Min(row, s->rowCount);
      }
      return MAKELONG(row, ColumnAt(s, (LONG)wp));
    }
    case QKSPM_ENSUREVISIBLE: {
      DWORD row = (DWORD)wp, col = Lo(lp);
      ClampCell(s, row, col);
      EnsureCellVisible(s, row, col);
      return 0;
    }
    case QKSPM_ENABLESCROLLBAR: EnableScrollBar(s->hwnd, LOWORD(wp), (UINT)lp); return 0;
    case QKSPM_GETSELECTION: return GetSelection(s, wp, lp);
    case QKSPM_SETCURCELL: {
      DWORD row = (DWORD)wp, col = Lo(lp);
      ClampCell(s, row, col);
      EnsureCellVisible(s, row, col);
      SetCurrentCell(s, row, col, true);
      // The cell is read back from the state, so the caller sees where the selection really ended
      // up.
      return MAKELONG(s->curRow, s->curCol);
    }
    case QKSPM_GETSELECTIONEND: {
      const _spreadrange* r = CurrentRange(s);
      return r ? MAKELONG(r->row2, r->col2) : MAKELONG(s->curRow, s->curCol);
    }
    case QKSPM_EXTENDSELECTION: {
      // Unlike QKSPM_SETCURCELL, this message does not accept whole rows or columns: such values
      // become 0.
      DWORD row = (DWORD)wp >= QKSP_NOINDEX ? 0 : Min((DWORD)wp, s->rowCount);
      DWORD col = Lo(lp) >= QKSP_NOINDEX ? 0 : Min(Lo(lp), LastColumn(s));
      EnsureCellVisible(s, row, col);
      ExtendSelectionToCell(s, row, col);
      if (s->active >= 0 && s->active < RangeCount(s))
        return MAKELONG(Ranges(s)[s->active].row2, Ranges(s)[s->active].col2);
      return MAKELONG(s->curRow, s->curCol);
    }
    case QKSPM_GETPOSITION: return GetPosition(s, wp, reinterpret_cast<_spreadpos*>(lp));
    case QKSPM_SETPOSITION: return SetPosition(s, wp, reinterpret_cast<const _spreadpos*>(lp));
    case QKSPM_GETRANGES: {
      const DWORD n = (DWORD)RangeCount(s);
      // wp is the room in the buffer, counted in ranges. If it is too small, nothing is written
      // and the result is 0.
      if (!lp || wp < n) return 0;
      if (n) std::memcpy(reinterpret_cast<void*>(lp), Ranges(s), (size_t)n * sizeof(_spreadrange));
      return 1;
    }
    case QKSPM_GETRANGECOUNT: return RangeCount(s);
    case QKSPM_SETRANGES: return SetRanges(s, (DWORD)wp, reinterpret_cast<const _spreadrange*>(lp));
    case QKSPM_SAVESELECTION: return SaveSelection(s, reinterpret_cast<_spreadselstate*>(lp));
    case QKSPM_RESTORESELECTION: return RestoreSelection(s, reinterpret_cast<const _spreadselstate*>(lp));
    case QKSPM_GETCURCELLTEXT: return CurrentCellText(s, wp, reinterpret_cast<LPWSTR>(lp));
    case QKSPM_SETCURCELLTEXT: {
      const UINT r = s->cb.SetCellText(&s->cb, s->curRow, s->curCol, (UINT)wp, reinterpret_cast<LPCWSTR>(lp));
      RefreshAfterChange(s, s->curRow, s->curCol, r);
      return r != 0;
    }
    case QKSPM_GETROWINFO: {
      // The empty record is static because its address is returned. It serves rows past the end,
      // for which the owner is not asked, and is meant for reading only.
      static _spreadrowinfo none = {};
      const DWORD row = (DWORD)wp == 0xFFFFFFFFu ? s->curRow : (DWORD)wp;
      if (row >= s->rowCount) return (LRESULT)&none;
      return (LRESULT)s->cb.GetRowInfo(&s->cb, row);
    }
    case QKSPM_GETCELL: return GetCell(s, reinterpret_cast<_spreadcellaccess*>(lp));
    case QKSPM_SETCELL: {
      const auto* a = reinterpret_cast<const _spreadcellaccess*>(lp);
      if (!a) return 0;
      RefreshAfterChange(s, a->row, a->column, s->cb.SetCellText(&s->cb, a->row, a->column, a->code, a->text));
      return 0;
    }
    case QKSPM_GETCELLEDITMODE: {
      const auto* a = reinterpret_cast<const _spreadcellaccess*>(lp);
      return a ? s->cb.GetCellEditMode(&s->cb, a->row, a->column, a->code) : 0;
    }
    case QKSPM_BEGINEDIT: ShowEditor(s, 1); return 0;
    case QKSPM_ENDEDIT: CommitEdit(s); return 0;
    case QKSPM_SUSPEND:
      if (wp) {
        // The edit is committed before the state changes, while the state still shows that one is
        // running.
        CommitEdit(s);
        s->editState = kSuspended;
      } else {
        s->editState = kIdle;
        InvalidateRect(s->hwnd, nullptr, TRUE);
      }
      return 0;
    case QKSPM_REFRESHCELL: RefreshAfterChange(s, (DWORD)wp, Lo(lp), HIWORD((DWORD)lp)); return 0;
    case QKSPM_INVALIDATECELL: {
      const DWORD row = LOWORD((DWORD)wp), col = Lo(lp);
      LONG t, b, l, r;
      if (!RowSpan(s, row, &t, &b)) return 0;
      // Column 65535 stands for the whole visible row including its header. A nonzero high word in
      // lp paints at once instead of with the next paint message.
      if (col == 0xFFFF) {
        l = 0;
        r = s->cellArea.right;
      } else if (!ColumnSpan(s, col, &l, &r)) {
        return 0;
      }
      const RECT rc = {l, t, r, b};
      InvalidateRect(s->hwnd, &rc, TRUE);
      if (HIWORD((DWORD)lp)) UpdateWindow(s->hwnd);
      return 0;
    }
    case QKSPM_INVALIDATERANGE: {
      const auto* r = reinterpret_cast<const _spreadrange*>(lp);
      if (!r) return 0;
      auto edgeRow = [&](DWORD row, LONG* t, LONG* b) {
        if (!RowSpan(s, row, t, b)) *t = *b = s->cellArea.top;
      };
      auto edgeCol = [&](DWORD col, LONG* l, LONG* rr) {
        if (!ColumnSpan(s, col, l, rr)) *l = *rr = s->cellArea.left;
      };
      LONG t1, b1, t2, b2, l1, r1, l2, r2;
      edgeRow(r->row1, &t1, &b1);
      edgeRow(r->row2, &t2, &b2);
      edgeCol(r->col1, &l1, &r1);
      edgeCol(r->col2, &l2, &r2);
      // The corners of a range may come in either order, so the box takes the smaller and larger
      // edges of both cells.
      const RECT box = {l1 < l2 ? l1 : l2, t1 < t2 ? t1 : t2, r1 > r2 ? r1 : r2, b1 > b2 ? b1 : b2};
      InvalidateRect(s->hwnd, &box, TRUE);
      if (wp) UpdateWindow(s->hwnd);
      return 0;
    }
    case QKSPM_GETCOMMANDSTATE: return CommandState(s);
    case QKSPM_CANUNDO:
      if (s->editState == kEditing && s->editor) return SendMessageW(s->editor, EM_CANUNDO, 0, 0);
      // This relies on the order of the state values: kSuspended and everything above it answers 0
      // without asking the owner.
      if (s->editState >= kSuspended) return 0;
      return s->cb.QueryCommand(&s->cb, RangeOrCell(s, &any), nullptr, 0, WM_UNDO);
    case QKSPM_UNDO: {
      if (s->editState == kEditing && s->editor) return SendMessageW(s->editor, EM_UNDO, 0, 0);
      const ULONG_PTR r = s->cb.DoCommand(&s->cb, RangeOrCell(s, &any), nullptr, nullptr, WM_UNDO);
      RefreshAfterChange(s, s->curRow, s->curCol, (UINT)r);
      return (LRESULT)r;
    }
    case QKSPM_NOTIFY: {
      // Row and column are filled in when the message is handled, so a posted notification reports
      // the cell that is current by then. The record belongs to the grid and is reused by the next
      // notification.
      _spreadnotify& n = s->note;
      n.hdr.hwndFrom = s->hwnd;
      n.hdr.idFrom = (UINT_PTR)GetDlgCtrlID(s->hwnd);
      n.hdr.code = LOWORD(wp);
      n.row = s->curRow;
      n.column = s->curCol;
      n.x = -1;
      return s->notifyWnd ? SendMessageW(s->notifyWnd, WM_NOTIFY, n.hdr.idFrom, (LPARAM)&n) : 0;
    }
    case QKSPM_GETCALLBACKS:
      if (lp) std::memcpy(reinterpret_cast<void*>(lp), &s->cb, sizeof s->cb);
      return sizeof(_spreadcallbacks);
    case QKSPM_SETCALLBACKS:
      if (lp) {
        InstallCallbacks(s, reinterpret_cast<const _spreadcallbacks*>(lp));
        // The row count comes from the callbacks, so they must be installed before the rows are
        // read again and the controls created.
        RefreshRows(s, 0, false);
        CreateCellControls(s);
        if (s->editState == kNoOwner) {
          s->editState = kIdle;
          InvalidateRect(s->hwnd, nullptr, TRUE);
        }
      } else {
        if (s->editState == kEditing) s->editState = kIdle;
        // This runs while the old callbacks are still in place; they are replaced only afterwards.
        ShowEditor(s, 0);
        InstallCallbacks(s, nullptr);
        s->editState = kSuspended;
      }
      return sizeof(_spreadcallbacks);
    case QKSPM_GETEDITOR: return (LRESULT)s->editor;
    case QKSPM_GETNOTIFYWND: return (LRESULT)s->notifyWnd;
    case QKSPM_SETNOTIFYWND: {
      const HWND old = s->notifyWnd;
      // A handle that is not a window, null included, leaves the present one in place. The old
      // handle is returned either way.
      if (IsWindow((HWND)wp)) s->notifyWnd = (HWND)wp;
      return (LRESULT)old;
    }
    case QKSPM_SETDLGCODE: s->dlgCode = (DWORD)lp; return 0;
    case QKSPM_GETSTYLE: return s->style;
    case QKSPM_SETSTYLE:
      s->style = LOWORD(wp);
      InvalidateRect(s->hwnd, nullptr, TRUE);
      return 0;
    case QKSPM_SETEXFLAGS: {
      const DWORD old = s->exFlags;
      s->exFlags = (DWORD)wp;
      // QKSPX_QUERYLINES switches the grid lines on; taking the flag away does not switch them off
      // here.
      if (s->exFlags & QKSPX_QUERYLINES) s->flags |= kGridLines;
      // The exclusive or picks out changed bits, so the layout is rebuilt only when QKSPX_UICOLORS
      // itself changes.
      if ((old ^ s->exFlags) & QKSPX_UICOLORS) s->layoutStale = 1;
      InvalidateRect(s->hwnd, nullptr, TRUE);
      return 0;
    }
    case QKSPM_GETEXFLAGS: return s->exFlags;
    case QKSPM_SETLINECOLOR:
      if ((s->style & QKSPS_SOLIDLINES) && (COLORREF)wp != s->lineColour) {
        HBRUSH brush = CreateSolidBrush((COLORREF)wp);
        // The old brush is deleted only once the new one exists, so brush and colour stay a
        // matching pair if creation fails.
        if (brush) {
          if (s->lineBrush) DeleteObject(s->lineBrush);
          s->lineBrush = brush;
          s->lineColour = (COLORREF)wp;
          InvalidateRect(s->hwnd, nullptr, TRUE);
        }
      }
      return 0;
    case QKSPM_FREECELLCONTROLS: FreeCellControls(s, false); return 0;
    default: return 0;
  }
}

}  // namespace qk::spread

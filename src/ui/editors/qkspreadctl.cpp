// Controls inside the grid's cells: one windowless fader, spinner or trackbar per row of a column
// that carries a _spreadctl descriptor, or an image button. The grid draws them in the cells, hands
// them the mouse, and stores a changed value as the cell's text through the owner, like an edit.
#include "ui/controls/qkfader.h"
#include "ui/controls/qkspinner.h"
#include "ui/controls/qktrackbar.h"
// The spinner's own message names share a prefix with the grid's; the grid's are the ones used here.
#undef QKSPM_SETSTYLE
#include "ui/editors/qkspread_internal.h"
#include "ui/toolkit/qkuidraw.h"

namespace qk::spread {

namespace {

constexpr UINT kDescriptorTimer = 42;  // the instances' repeat timer on the grid window

// The one interaction per control kind (process-wide): its grid, row and column.
struct Interaction {
  // Null when no interaction is under way. Each grid compares it with its own window, so several
  // grids in one process can share these records.
  HWND grid;
  DWORD row, column;
};
// A press in CellControlMouse fills the record of its kind; the release, a cancelled mode or
// FreeInstances zeroes it again.
Interaction g_spinning = {}, g_fading = {}, g_tracking = {};

// Image buttons and unknown types have no record and give null, which callers must test for.
Interaction* InteractionFor(DWORD type) {
  switch (type) {
    case QKSPCTL_FADER: return &g_fading;
    case QKSPCTL_SPINNER: return &g_spinning;
    case QKSPCTL_TRACKBAR: return &g_tracking;
    default: return nullptr;
  }
}

// The block stays locked until CtlFree, so the pointer remains valid. The zero fill matters: new
// column records must start with null instances, or FreeInstances would walk garbage.
void* CtlAlloc(SIZE_T bytes) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (!h) return nullptr;
  void* p = GlobalLock(h);
  if (!p) GlobalFree(h);
  return p;
}

// The handle is found again from the pointer, so this takes only a pointer that CtlAlloc returned,
// or null.
void CtlFree(void* p) {
  if (!p) return;
  HGLOBAL h = GlobalHandle(p);
  GlobalUnlock(h);
  GlobalFree(h);
}

// Null also for the out-of-range columns that ColumnAt reports, 65535 in the row headers and the
// column count to the right of the last column.
const _spreadctl* Descriptor(const SpreadState* s, DWORD column) {
  return column < s->colCount && s->columns ? s->columns[column].control : nullptr;
}

// Checked against controlCount, not colCount: the record array never shrinks and can be longer
// than the current column set.
CellControls* Record(SpreadState* s, DWORD column) {
  return column < s->controlCount && s->controls ? &s->controls[column] : nullptr;
}

// The byte offset is row times size: with 112-byte records, row 3 starts at 336. Rows beyond the
// count allocated by CreateCellControls give null.
void* CtlInstance(CellControls* rec, DWORD row) {
  return rec && rec->instances && row < rec->count ? rec->instances + (size_t)row * rec->size : nullptr;
}

// Goes by the type stored in the record, because the descriptor may have changed kind since the
// instances were made. A second call does nothing, as the pointer is cleared at the end.
void FreeInstances(SpreadState* s, DWORD column, CellControls* rec) {
  if (!rec->instances) return;
  for (DWORD r = 0; r < rec->count; ++r) {
    void* inst = rec->instances + (size_t)r * rec->size;
    if (rec->type == QKSPCTL_FADER) FaderInst_Deinit(static_cast<tQKFADER*>(inst));
    if (rec->type == QKSPCTL_SPINNER) SpinnerInst_Deinit(static_cast<tQKSPINNER*>(inst));
  }
  // An interaction in this column must end with its instances; otherwise the next mouse message
  // would still be claimed for a control that is gone.
  if (Interaction* i = InteractionFor(rec->type); i && i->grid == s->hwnd && i->column == column) *i = Interaction{};
  CtlFree(rec->instances);
  rec->instances = nullptr;
  rec->count = 0;
}

// The row of an instance from its place in the array (ids keep only 16 bits of the row).
bool Locate(SpreadState* s, UINT id, const void* inst, DWORD* row, DWORD* column) {
  *column = id >> 16;
  // The column comes whole from the id's upper half; the record it leads to supplies the array in
  // which the row is looked up.
  CellControls* rec = Record(s, *column);
  if (!rec || !rec->instances || !rec->size) return false;
  const BYTE* p = static_cast<const BYTE*>(inst);
  // A pointer outside the column's array is refused, so the division below yields a valid row:
  // with 112-byte records, 224 bytes from the start is row 2.
  if (p < rec->instances || p >= rec->instances + (size_t)rec->count * rec->size) return false;
  *row = (DWORD)((size_t)(p - rec->instances) / rec->size);
  return true;
}

// The text for a value goes to the owner as an edit of the cell.
LRESULT StoreValue(SpreadState* s, DWORD row, DWORD column, INT value) {
  CellControls* rec = Record(s, column);
  WCHAR text[260] = {};
  if (rec && rec->format) rec->format(&s->cb, row, value, text, 260);
  // Ends the text inside the buffer whatever the owner's formatter wrote.
  text[259] = 0;
  const UINT result = s->cb.SetCellText(&s->cb, row, column, 3, text);
  // The owner's answer serves twice: as the flags for the refresh and, reduced to 1 or 0, as the
  // answer to the control.
  RefreshAfterChange(s, row, column, result);
  return result ? 1 : 0;
}

LRESULT CALLBACK FaderChanged(tQKFADER* f, UINT id, LONG_PTR context, int, int* positions, DWORD) {
  auto* s = reinterpret_cast<SpreadState*>(context);
  DWORD row, column;
  if (!s || !Locate(s, id, f, &row, &column)) return 0;
  // Without a position array the fader's own first position is stored.
  return StoreValue(s, row, column, positions ? positions[0] : f->pos[0]);
}

int SpinnerChanged(tQKSPINNER* sp, UINT id, LPARAM context, int code, int position) {
  auto* s = reinterpret_cast<SpreadState*>(context);
  DWORD row, column;
  if (!s || !Locate(s, id, sp, &row, &column)) return 0;
  const CellControls* rec = Record(s, column);
  // Thumb tracking brings the new position itself; for other codes the spinner works it out from
  // the code and the column's two steps.
  const int value = code == SB_THUMBTRACK ? position : SpinnerInst_DefScrollProc(sp, code, position, rec->step1, rec->step2);
  return (int)StoreValue(s, row, column, value);
}

LRESULT CALLBACK TrackbarChanged(tQKTRACKBAR* t, UINT id, LONG_PTR context, int code, int position) {
  auto* s = reinterpret_cast<SpreadState*>(context);
  DWORD row, column;
  if (!s || !Locate(s, id, t, &row, &column)) return 0;
  // The end of a scroll stores nothing, and the start of tracking is just answered with 1, so the
  // owner sees an edit only for codes that bring a value.
  if (code == SB_ENDSCROLL) return 0;
  if (code == QKSB_BEGINTRACK) return 1;
  const int value = (code == SB_THUMBPOSITION || code == SB_THUMBTRACK)
                        ? position
                        : (int)TrackbarInst_DefScrollProc(t, code, position, 1, 10);
  return StoreValue(s, row, column, value);
}

// Row 70000 in column 2 gives 0x21170: the row is cut to 0x1170, which is why Locate takes the row
// from the instance's address.
UINT InstanceId(DWORD row, DWORD column) { return (row & 0xFFFF) | (column << 16); }

// The text strip of a fader or trackbar cell, and where the control goes.
void SplitCell(const SpreadState* s, DWORD column, const CellControls* rec, const RECT& cell, RECT* strip,
               RECT* control) {
  *strip = cell;
  *control = cell;
  // With a 60-pixel strip in a cell from 100 to 300, left alignment gives the strip 100 to 160 and
  // the control 161 to 299; any other alignment gives the strip 240 to 300 and the control 101 to
  // 239.
  const bool leftStrip = (s->columns[column].flags & 3) == QKSPC_ALIGNLEFT;
  if (leftStrip) {
    strip->right = cell.left + rec->textWidth;
    control->left = strip->right;
  } else {
    strip->left = cell.right - rec->textWidth;
    control->right = strip->left;
  }
  InflateRect(control, -1, -1);
  // A strip wider than the cell would turn the control's rectangle inside out; it collapses to
  // zero width instead.
  if (control->right < control->left) control->right = control->left;
}

// The spinner takes the cell's right end: width 20 in a cell from 100 to 180 gives 160 to 180. A
// width above the cell's is cut to the whole cell.
void SpinnerRect(const CellControls* rec, const RECT& cell, RECT* control) {
  *control = cell;
  control->left = cell.right - rec->textWidth;
  if (control->left < cell.left) control->left = cell.left;
}

// Puts a row's instance where painting puts it, so that the mouse meets it there.
bool PlaceInstance(SpreadState* s, CellControls* rec, DWORD row, DWORD column) {
  void* inst = CtlInstance(rec, row);
  RECT cell;
  // For a cell that is not visible nothing moves, and the instance keeps its last rectangle.
  if (!inst || !CellRect(s, row, column, &cell)) return false;
  InflateRect(&cell, -1, -1);
  RECT strip, control;
  switch (rec->type) {
    case QKSPCTL_FADER:
      SplitCell(s, column, rec, cell, &strip, &control);
      FaderInst_Move(static_cast<tQKFADER*>(inst), &control);
      return true;
    case QKSPCTL_TRACKBAR:
      SplitCell(s, column, rec, cell, &strip, &control);
      TrackbarInst_Move(static_cast<tQKTRACKBAR*>(inst), &control);
      return true;
    case QKSPCTL_SPINNER:
      SpinnerRect(rec, cell, &control);
      SpinnerInst_Move(static_cast<tQKSPINNER*>(inst), &control);
      return true;
    default: return false;
  }
}

LRESULT Dispatch(CellControls* rec, void* inst, UINT msg, WPARAM wp, LPARAM lp) {
  switch (rec->type) {
    case QKSPCTL_FADER: return FaderInst_Message(static_cast<tQKFADER*>(inst), msg, wp, lp);
    case QKSPCTL_SPINNER: return SpinnerInst_Message(static_cast<tQKSPINNER*>(inst), msg, wp, lp);
    case QKSPCTL_TRACKBAR: return TrackbarInst_Message(static_cast<tQKTRACKBAR*>(inst), msg, wp, lp);
    default: return 0;
  }
}

}  // namespace

bool GrowControlRecords(SpreadState* s, DWORD count) {
  if (count <= s->controlCount) return true;
  auto* grown = static_cast<CellControls*>(CtlAlloc((SIZE_T)count * sizeof(CellControls)));
  if (!grown) return false;
  // The copy takes over the instance arrays by pointer, so only the old record array is freed
  // below, not what it points to. Record pointers fetched before a growth are stale afterwards.
  for (DWORD i = 0; i < s->controlCount; ++i) grown[i] = s->controls[i];
  CtlFree(s->controls);
  s->controls = grown;
  s->controlCount = count;
  return true;
}

// Rebuilds every column from its descriptor and the current row count, so it can be called again
// after either changes. The instances keep the state's address as their callback context, so the
// state must not move while they exist.
void CreateCellControls(SpreadState* s) {
  if (!s->columns || !GrowControlRecords(s, s->colCount)) return;
  const float unity = 1.0f;
  for (DWORD c = 0; c < s->colCount; ++c) {
    const _spreadctl* d = Descriptor(s, c);
    CellControls* rec = &s->controls[c];
    if (!d) {
      // The column may have had a control earlier; its instances go.
      FreeInstances(s, c, rec);
      continue;
    }
    // Must come before the type is overwritten, since the old type decides how the old instances
    // are closed.
    FreeInstances(s, c, rec);
    rec->type = d->type;
    rec->instances = nullptr;
    rec->count = 0;
    // Stays 0 for image buttons and unknown types, which therefore get no instances.
    DWORD size = 0;
    switch (d->type) {
      case QKSPCTL_FADER: size = FaderInst_GetSize(); break;
      case QKSPCTL_SPINNER: size = (DWORD)SpinnerInst_GetSize(); break;
      case QKSPCTL_TRACKBAR: size = TrackbarInst_GetSize(); break;
      default: break;
    }
    if (size && s->rowCount) {
      // Rounds up to a multiple of 16, so 100 becomes 112 and every instance starts at a 16-byte
      // step from the array's start.
      size = (size + 15) & ~15u;
      rec->instances = static_cast<BYTE*>(CtlAlloc((SIZE_T)size * s->rowCount));
      // If memory runs out, the count stays 0 and CtlInstance gives null, so the column's cells
      // have no control to paint or click.
      if (rec->instances) {
        rec->size = size;
        rec->count = s->rowCount;
        // Instances start with an empty rectangle; painting and PlaceInstance move them into their
        // cells.
        const RECT none = {0, 0, 0, 0};
        for (DWORD r = 0; r < s->rowCount; ++r) {
          void* inst = rec->instances + (size_t)r * size;
          const UINT id = InstanceId(r, c);
          // The descriptor's fields change meaning with the kind: c1 is the default value of a
          // fader or trackbar but an initialisation argument of a spinner, whose c2 is its width.
          if (d->type == QKSPCTL_FADER) {
            auto* f = static_cast<tQKFADER*>(inst);
            FaderInst_Init(f, d->c2, &none, s->hwnd, id, FaderChanged, (LONG_PTR)s, unity);
            FaderInst_Message(f, QKPCM_SETMIN, 0, d->a);
            FaderInst_Message(f, QKPCM_SETMAX, 0, d->b);
            FaderInst_Message(f, QKPCM_SETDEFAULT, 0, d->c1);
          } else if (d->type == QKSPCTL_SPINNER) {
            auto* sp = static_cast<tQKSPINNER*>(inst);
            SpinnerInst_Init(sp, (DWORD)d->c1, &none, s->hwnd, id, SpinnerChanged, (LPARAM)s);
            SpinnerInst_Message(sp, QKPCM_SETMIN, 0, d->a);
            SpinnerInst_Message(sp, QKPCM_SETMAX, 0, d->b);
          } else {
            auto* t = static_cast<tQKTRACKBAR*>(inst);
            TrackbarInst_Init(t, d->c2 | 0x4000u, &none, s->hwnd, id, TrackbarChanged, (LONG_PTR)s);
            TrackbarInst_Message(t, QKPCM_SETMIN, 0, d->a);
            TrackbarInst_Message(t, QKPCM_SETMAX, 0, d->b);
            TrackbarInst_Message(t, QKPCM_SETDEFAULT, 0, d->c1);
            TrackbarInst_Message(t, QKTBM_SETBIPOLAR, 0, d->e);
          }
        }
      }
    }
    // Set even when no instances exist, so a spinner column can still be measured in a grid
    // without rows.
    if (d->type == QKSPCTL_SPINNER) {
      rec->textWidth = (LONG)d->c2;
      rec->step1 = d->d;
      rec->step2 = d->e;
    } else {
      // A positive d gets 20 pixels added, so 40 makes a 60-pixel strip; 0 or less means no strip,
      // and no text is drawn.
      rec->textWidth = d->d > 0 ? d->d + 20 : 0;
    }
    rec->format = d->type == QKSPCTL_IMAGEBUTTON ? nullptr : d->format;
  }
}

// Without `destroy` the emptied records stay for the next CreateCellControls; with it the array
// goes too.
void FreeCellControls(SpreadState* s, bool destroy) {
  for (DWORD c = 0; c < s->controlCount && s->controls; ++c) FreeInstances(s, c, &s->controls[c]);
  if (destroy) {
    CtlFree(s->controls);
    s->controls = nullptr;
    s->controlCount = 0;
  }
}

bool ImageButtonColumn(const SpreadState* s, DWORD column) {
  const _spreadctl* d = Descriptor(s, column);
  return d && d->type == QKSPCTL_IMAGEBUTTON;
}

// Meant for image-button columns: in the other kinds the same field holds the minimum value.
DWORD ImageButtonFlags(const SpreadState* s, DWORD column) {
  const _spreadctl* d = Descriptor(s, column);
  return d ? (DWORD)d->a : 0;
}

bool ImageButtonArea(const SpreadState* s, DWORD column, const RECT& cell, RECT* area) {
  const _spreadctl* d = Descriptor(s, column);
  if (!d || d->type != QKSPCTL_IMAGEBUTTON) return false;
  *area = cell;
  // Only the image's strip at the right counts as the button: width 16 in a cell from 100 to 180
  // gives 164 to 180.
  if (d->a & QKSPCTL_IMAGEONLY) area->left = cell.right - (LONG)d->imageWidth;
  return true;
}

LONG CellControlWidth(SpreadState* s, DWORD column) {
  const _spreadctl* d = Descriptor(s, column);
  CellControls* rec = Record(s, column);
  if (!d || !rec) return -1;
  SIZE sz = {0, 0};
  if (rec->type == QKSPCTL_SPINNER && d->type == QKSPCTL_SPINNER) return rec->textWidth;
  // The first row's instance stands for the whole column, so a fader or trackbar column without
  // rows has no measure.
  void* first = CtlInstance(rec, 0);
  if (!first) return -1;
  if (rec->type == QKSPCTL_FADER) FaderInst_GetMinSize(static_cast<tQKFADER*>(first), &sz);
  else if (rec->type == QKSPCTL_TRACKBAR) TrackbarInst_GetMinSize(static_cast<tQKTRACKBAR*>(first), &sz);
  else return -1;
  return sz.cx;
}

bool PaintCellControl(SpreadState* s, HDC dc, DWORD row, DWORD column, const RECT& rc, const _spreadcell* cell) {
  const _spreadctl* d = Descriptor(s, column);
  if (!d) return false;
  if (d->type == QKSPCTL_IMAGEBUTTON) {
    const bool current = row == s->curRow && column == s->curCol;
    const LONG iw = (LONG)d->imageWidth;
    RECT text = rc;
    text.right = rc.right - iw;
    // The current cell may be drawn without its text, when the descriptor asks for that.
    if (!(current && (d->a & QKSPCTL_NOCURRENTTEXT)))
      DrawCellText(s, dc, text, cell->text, cell->length, QKSPC_ALIGNLEFT);
    if (d->imageList) {
      int cx = 0, cy = 0;
      ImageList_GetIconSize((HIMAGELIST)d->imageList, &cx, &cy);
      const LONG shift = s->extraRowHeight > 2 ? 1 : 0;
      // Centres the image in its strip: with a right edge of 200, a strip of 24 and an image of
      // 16, x is 180 before the shift.
      const LONG x = rc.right - iw + (iw - cx) / 2 + shift, y = (rc.top + rc.bottom - cy) / 2 + shift;
      ImageList_Draw((HIMAGELIST)d->imageList, (int)d->imageIndex, dc, x, y, ILD_TRANSPARENT);
    }
    // Both bits must be set and the cell must be the one pressed for it to look pushed in.
    if ((s->mouseState & 0xC0) == 0xC0 && s->pressRow == row && s->pressCol == column) {
      RECT e = rc;
      QkDrawEdge(dc, &e, BDR_SUNKENOUTER, BF_RECT);
    }
    return true;
  }
  CellControls* rec = Record(s, column);
  void* inst = CtlInstance(rec, row);
  // A descriptor whose kind changed since CreateCellControls is not painted with instances of the
  // old kind.
  if (!inst || rec->type != d->type) return false;
  RECT strip, control;
  switch (rec->type) {
    case QKSPCTL_FADER:
    case QKSPCTL_TRACKBAR: {
      SplitCell(s, column, rec, rc, &strip, &control);
      if (rec->textWidth) DrawCellText(s, dc, strip, cell->text, cell->length, 0);
      if (rec->type == QKSPCTL_FADER) {
        auto* f = static_cast<tQKFADER*>(inst);
        // Each paint moves the instance and loads the cell's value before drawing, so what shows
        // is the owner's data and not what the control last held.
        FaderInst_Move(f, &control);
        FaderInst_Message(f, QKPCM_SETPOS, 0, cell->value);
        FaderInst_Draw(f, dc);
      } else {
        auto* t = static_cast<tQKTRACKBAR*>(inst);
        TrackbarInst_Move(t, &control);
        TrackbarInst_Message(t, QKPCM_SETPOS, 0, cell->value);
        TrackbarInst_Draw(t, dc);
      }
      return true;
    }
    case QKSPCTL_SPINNER: {
      // A spinner shows in the current cell alone; the false leaves the column's other cells to
      // the caller.
      if (row != s->curRow || column != s->curCol) return false;
      SpinnerRect(rec, rc, &control);
      RECT text = rc;
      text.right = control.left;
      DrawCellText(s, dc, text, cell->text, cell->length, (s->columns[column].flags & 3) ? QKSPC_ALIGNLEFT : 0);
      auto* sp = static_cast<tQKSPINNER*>(inst);
      SpinnerInst_Move(sp, &control);
      SpinnerInst_Message(sp, QKPCM_SETPOS, 1, cell->value);
      SpinnerInst_Draw(sp, dc);
      return true;
    }
    default: return false;
  }
}

bool CellControlMouse(SpreadState* s, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
  *result = 0;
  if (s->exFlags & QKSPX_SIMPLESELECT) return false;
  // An interaction under way takes every mouse message (and the instances' repeat timer).
  Interaction* active = nullptr;
  for (Interaction* i : {&g_spinning, &g_fading, &g_tracking})
    if (i->grid == s->hwnd) active = i;
  // Timer messages are taken only while one of this grid's controls is in use; other timers go
  // back to the grid.
  if (msg == WM_TIMER && (!active || wp != kDescriptorTimer)) return false;
  const POINT pt = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  DWORD row, column;
  if (active) {
    // The cell that was pressed, not the one under the pointer, so a drag that leaves the cell
    // still reaches its control.
    row = active->row;
    column = active->column;
  } else {
    if (msg == WM_CANCELMODE || msg == WM_TIMER || s->hitZone != 0) return false;
    column = ColumnAt(s, pt.x);
    row = RowAt(s, pt.y);
  }
  const _spreadctl* d = Descriptor(s, column);
  CellControls* rec = Record(s, column);
  if (!d || !rec || d->type == QKSPCTL_IMAGEBUTTON || rec->type != d->type || !rec->instances) return false;
  // Refuses the header row, which RowAt reports as 65535, and rows added since the instances were
  // made.
  if (!active && (row >= s->rowCount || row >= rec->count)) return false;
  void* inst = CtlInstance(rec, row);
  if (!inst) return false;
  // A spinner is pressed and released with the left button only; faders and trackbars also accept
  // the right one.
  const bool press = msg == WM_LBUTTONDOWN || (rec->type != QKSPCTL_SPINNER && msg == WM_RBUTTONDOWN);
  const bool release = msg == WM_LBUTTONUP || (rec->type != QKSPCTL_SPINNER && msg == WM_RBUTTONUP) ||
                       msg == WM_CANCELMODE;
  if (!active && rec->type == QKSPCTL_TRACKBAR && msg == WM_LBUTTONDBLCLK && (s->style & QKSPS_EDITOR) &&
      (s->columns[column].flags & QKSPC_EDITABLE)) {
    // A double-click on the text strip edits the cell.
    RECT cell, strip, control;
    if (CellRect(s, row, column, &cell)) {
      InflateRect(&cell, -1, -1);
      SplitCell(s, column, rec, cell, &strip, &control);
      // The grid gets the double-click back and can open its editor; elsewhere in the cell the
      // trackbar keeps it.
      if (PtInRect(&strip, pt)) return false;
    }
  }
  if (!active && press) {
    SetFocus(s->hwnd);
    // The cell becomes current before the control sees the press; a spinner would otherwise not be
    // painted there.
    SetCurrentCell(s, row, column, true);
    // Also clears the bits by which PaintCellControl shows a pressed image button.
    s->mouseState = 0;
    // Recorded before the press is dispatched, so messages that follow find the interaction
    // already under way.
    if (Interaction* i = InteractionFor(rec->type)) *i = Interaction{s->hwnd, row, column};
  }
  // The cell may have moved since it was painted. The result is ignored on purpose of the
  // interaction: a control scrolled out of view still gets the message, so its release is not
  // lost.
  PlaceInstance(s, rec, row, column);
  *result = Dispatch(rec, inst, msg, wp, lp);
  if (release) {
    // Cleared after the control has handled the release, and only if the record is this grid's, so
    // another grid's interaction is left alone.
    if (Interaction* i = InteractionFor(rec->type); i && i->grid == s->hwnd) *i = Interaction{};
  }
  // Plain moves over a control cell count as taken too, so the grid does not act on them.
  return true;
}

}  // namespace qk::spread

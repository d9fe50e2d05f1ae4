// The region list (pane 6) and the information line (pane 5) of the explorer in media mode: the
// regions or waves of the file being previewed, as the host gives them, and a line of text about
// that file.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/formats/qkwaveformat.h"
#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qkstaticdefs.h"
#include "base/qktime.h"
#include "qkkernel_strings.h"
#include "shared/filemng/qkfiomanager.h"
#include "ui/explorer/qkexpwnd.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// Bounds the title, width and cell arrays and the loops over them. The sort directions are a
// separate array that is checked against 8.
constexpr INT kRegionColumns = 4;
constexpr INT kRegionTextLen = 260;
constexpr INT kRegionDefaultWidth = 80;
// LVM_GETSTRINGWIDTH measures the bare text without the padding a cell draws around it, so a
// column exactly that wide would cut its text off.
constexpr INT kRegionTextMargin = 12;
constexpr int kRegionFontId = 17;

LPCWSTR RegionText(QKLANGSTRINGID& entry) { return QkGetString(qk::KernelLang(), entry); }

// The record hangs on the list window as its user data: RegionCreateList puts it there and
// WM_DESTROY in QkExpRegion_PaneProc takes it away. Callers must expect null outside that span and
// for a null window.
_expregionlist* RegionData(HWND list) {
  return list ? reinterpret_cast<_expregionlist*>(GetWindowLongPtrW(list, GWLP_USERDATA)) : nullptr;
}

// Null means either that the row could not be read or that it carries no data, as with the "no
// regions" line that QkExpRegion_Fill inserts. Callers treat both cases alike.
_expregionrow* RegionRowData(HWND list, INT row) {
  LVITEMW item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  if (!SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return nullptr;
  return reinterpret_cast<_expregionrow*>(item.lParam);
}

// The second split lies directly above the region list: the list starts at the bottom of its
// rectangle, and the information line ends at its top.
bool RegionPaneShown(_expwndstate* s) { return (s->split[1].bits & EXPSPLIT_SHOWN) != 0; }

// Both panes start where the first split ends, or at 0 when that split is hidden.
INT RegionLeft(_expwndstate* s) { return (s->split[0].bits & EXPSPLIT_SHOWN) ? s->split[0].rect.right : 0; }

// Answers 1 and fills the slot when the pane's rectangle (parent coordinates) is not the one asked.
LRESULT RegionPlace(HWND pane, INT* slot, INT x, INT y, INT cx, INT cy) {
  // The slot is filled before any test, so it holds the wanted rectangle whatever the answer is.
  slot[0] = x;
  slot[1] = y;
  slot[2] = cx;
  slot[3] = cy;
  if (!pane) return 1;
  RECT rc{};
  GetWindowRect(pane, &rc);
  // GetWindowRect gives screen coordinates while the wanted position is relative to the parent.
  // The rectangle is mapped as two points so that it can be compared directly.
  MapWindowPoints(nullptr, GetParent(pane), reinterpret_cast<POINT*>(&rc), 2);
  return (rc.left != x || rc.top != y || rc.right - rc.left != cx || rc.bottom - rc.top != cy) ? 1 : 0;
}

void RegionSetColumnText(HWND list, INT column, LPCWSTR text) {
  LVCOLUMNW col{};
  col.mask = LVCF_TEXT;
  col.pszText = const_cast<LPWSTR>(text);
  SendMessageW(list, LVM_SETCOLUMNW, WPARAM(column), reinterpret_cast<LPARAM>(&col));
}

void RegionSetCell(HWND list, INT row, INT column, LPCWSTR text) {
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.iItem = row;
  item.iSubItem = column;
  item.pszText = const_cast<LPWSTR>(text);
  SendMessageW(list, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
}

// Answers the index the row really got, or -1 on failure. The list stores only the pointer, so the
// row data still has to be freed by this code: by QkExpRegion_Clear later, or by the caller when
// the insertion fails.
INT RegionInsertRow(HWND list, INT position, LPCWSTR text, _expregionrow* data) {
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_PARAM;
  item.iItem = position;
  item.pszText = const_cast<LPWSTR>(text);
  item.lParam = reinterpret_cast<LPARAM>(data);
  return INT(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
}

INT RegionTextWidth(HWND list, LPCWSTR text) {
  return INT(SendMessageW(list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(text))) + kRegionTextMargin;
}

// The buffer must hold kRegionTextLen characters. It is emptied first, so the cell stays blank if
// the formatter writes nothing.
void RegionTimeText(LPWSTR out, LONGLONG time) {
  _qkposfmt fmt{};
  fmt.format = 1;
  out[0] = 0;
  QkNanoTimeToTextN(out, kRegionTextLen, &fmt, time, FALSE);
}

// A zero width becomes the default and goes back into the settings.
INT RegionConfiguredWidth(_expsettings* settings, INT column) {
  if (!settings) return kRegionDefaultWidth;
  if (settings->regionWidths[column] == 0) settings->regionWidths[column] = kRegionDefaultWidth;
  return INT(settings->regionWidths[column]);
}

// Creates the line on the first call in media mode. Once it exists, later calls only show or hide
// it according to the flags and leave the stored height alone.
HWND RegionCreateInfoLine(_expwndstate* s) {
  bool media = (s->flags & EXPF_MEDIA) != 0;
  bool visible = media && (s->flags & EXPF_INFOLINE);
  if (HWND line = s->panes[EXPPANE_INFOLINE]) {
    ShowWindow(line, visible ? SW_SHOWNA : SW_HIDE);
    return line;
  }
  // The height stays 0 when no line is made or no font size is found, and WM_SIZE then reserves no
  // room for it.
  s->infoLineHeight = 0;
  if (!media) return nullptr;  // both panes exist only in media mode
  DWORD style = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | 0xCu | (visible ? WS_VISIBLE : 0) |
                ((s->flags & EXPF_UICOLORS) ? QKSS_UICOLORS : 0);
  HWND line = CreateWindowExW(0, u"QKKRN_STATIC_CLASS", u"", style, 0, 0, 0, 0, s->hwnd,
                              reinterpret_cast<HMENU>(UINT_PTR(EXPPANE_INFOLINE)), s->instance, nullptr);
  s->panes[EXPPANE_INFOLINE] = line;
  if (line) {
    SendMessageW(line, WM_SETFONT, reinterpret_cast<WPARAM>(QkGetUIFont(kRegionFontId)), FALSE);
    // Room for two lines of text: a font height of 14 gives a pane of 28.
    if (tQKUIFONTSIZE* size = QkGetUIFontSize(kRegionFontId)) s->infoLineHeight = 2 * size->cy;
  }
  return line;
}

void RegionInsertColumns(_expwndstate* s, HWND list, _expregionlist* data, _expsettings* settings) {
  // Column 0 is deleted until the message fails. Without this, a second call on an existing list
  // would add another four columns behind the old ones.
  while (SendMessageW(list, LVM_DELETECOLUMN, 0, 0)) {
  }
  // The titles set below are those for regions, so the mode must say so too. QkExpRegion_Fill
  // compares it with the kind of items it gets to decide whether to change the titles.
  data->mode = 0;
  if (s->flags & EXPF_REGIONOPTION) return;  // list view form: no columns
  static QKLANGSTRINGID* const kTitles[kRegionColumns] = {&QKLS_EXPR_REGION, &QKLS_EXPR_START, &QKLS_EXPR_END,
                                                           &QKLS_EXPR_LENGTH};
  INT widths[kRegionColumns];
  for (INT c = 0; c < kRegionColumns; ++c) {
    widths[c] = RegionConfiguredWidth(settings, c);
    LVCOLUMNW col{};
    col.mask = LVCF_WIDTH | LVCF_TEXT;
    col.cx = widths[c];
    col.pszText = const_cast<LPWSTR>(RegionText(*kTitles[c]));
    SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(c), reinterpret_cast<LPARAM>(&col));
  }
  // WM_SIZE works out the first column from these two values. With the four default widths of 80,
  // the minimum is 80 and the other columns take 240.
  data->nameMinimum = widths[0];
  data->otherColumns = widths[1] + widths[2] + widths[3];
}

// The first call in media mode creates the window and its record, while a later call only shows or
// hides the window. Both paths then take the sort settings, if given, and build the columns anew.
HWND RegionCreateList(_expwndstate* s, _expsettings* settings) {
  bool visible = (s->flags & EXPF_MEDIA) && RegionPaneShown(s);
  HWND list = s->panes[EXPPANE_REGIONLIST];
  if (!list) {
    if (!(s->flags & EXPF_MEDIA)) return nullptr;
    DWORD view = (s->flags & EXPF_REGIONOPTION) ? LVS_LIST : LVS_REPORT;
    list = QkExplorerEx_CreatePaneWindow(s, EXPPANE_REGIONLIST, WC_LISTVIEWW,
                                         WS_CLIPCHILDREN | WS_TABSTOP | LVS_SHAREIMAGELISTS | LVS_AUTOARRANGE | view,
                                         visible, 0);
    if (!list) return nullptr;
    // Zeroed memory is a valid starting state: no sort column, no directions and a frame that is
    // not measured yet.
    auto* data = static_cast<_expregionlist*>(std::calloc(1, sizeof(_expregionlist)));
    if (!data) {
      // The other functions find their state through the record, so a list without one is not
      // kept.
      QkExplorerEx_DestroyPaneWindow(s, EXPPANE_REGIONLIST);
      return nullptr;
    }
    SetWindowLongPtrW(list, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(data));
    SendMessageW(list, CCM_SETUNICODEFORMAT, TRUE, 0);
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    s->notifySources[EXPPANE_REGIONLIST] = header;
    if (s->flags & EXPF_UICOLORS) {
      QkExpPaint_ApplyListColors(s, list, EXPPANE_REGIONLIST);
      QkExpPaint_HookRegionHeader(s, header);
    }
  } else {
    ShowWindow(list, visible ? SW_SHOWNA : SW_HIDE);
  }
  _expregionlist* data = RegionData(list);
  if (!data) return list;
  if (settings) {
    // The size is that of the record's array, so the array in the settings must be at least as
    // long.
    std::memcpy(data->directions, settings->regionSortDirs, sizeof data->directions);
    data->sortColumn = settings->regionSortColumn;
  }
  RegionInsertColumns(s, list, data, settings);
  return list;
}

void RegionEmptyInfoLine(_expwndstate* s) {
  if (HWND line = s->panes[EXPPANE_INFOLINE]) SetWindowTextW(line, nullptr);
}

// For lists that are still owned here. A list the host has accepted through EXPN_OPENFILES must
// not come this way.
void RegionFreeFileList(tQKLIST* list) {
  if (!list) return;
  QkList_DeleteList(list, 0, list->itemCount, TRUE);
  QkList_Destroy(list);
}

tQKLIST* RegionNewFileList(INT capacity, INT growBy) {
  tQKLIST* list = nullptr;
  if (FAILED(QkList_CreateExZ(&list, sizeof(void*), capacity, growBy, QKLIST_HEAPITEMS))) return nullptr;
  return list;
}

// Appends a file record for a row; a row without data stands for the previewed file itself when
// wholeFile is set (drags), else it is left out.
bool RegionAppendFile(_expwndstate* s, tQKLIST* out, const _expregionrow* row, bool wholeFile) {
  // A scratch record, freed below whether or not the insertion worked. Being zeroed matters,
  // because QkExpRegion_MakeFileItem adds its flags to those already present.
  auto* item = static_cast<_expfileitem*>(std::calloc(1, sizeof(_expfileitem)));
  if (!item) return false;
  bool made = QkExpRegion_MakeFileItem(item, row, s) != FALSE;
  // The range fields and the range flag stay zero on this path, so the record names the whole file
  // instead of a part of it.
  if (!made && wholeFile) {
    lstrcpynW(item->path, s->previewPath, EXPFILE_PATHLEN);
    item->row = s->previewRow;
    item->rowFlags = s->previewRow ? s->previewRow->flags : 0;
    made = true;
  }
  bool added = made && SUCCEEDED(QkList_AllocAndInsertItem(out, item, sizeof *item, out->itemCount, nullptr));
  std::free(item);
  return added;
}

// The selected rows as file records.
tQKLIST* RegionSelectedFiles(_expwndstate* s, HWND list, INT capacity, INT growBy, bool wholeFile) {
  tQKLIST* out = RegionNewFileList(capacity, growBy);
  if (!out) return nullptr;
  // The search starts before the first row with -1 and goes on from each hit until it answers -1.
  // A row that cannot be appended is skipped, so the list may be shorter than the selection, or
  // even empty.
  for (INT i = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); i >= 0;
       i = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(i), LVNI_SELECTED)))
    RegionAppendFile(s, out, RegionRowData(list, i), wholeFile);
  return out;
}

// Takes over the list from its caller. A nonzero answer from the host passes ownership on; a zero
// answer frees the list here, and so does an empty list, which is not announced at all.
void RegionOpen(_expwndstate* s, HWND list, tQKLIST* files) {
  if (!files) return;
  if (files->itemCount > 0) {
    _expnotify n{};
    n.data = reinterpret_cast<ULONG_PTR>(files);
    if (QkExplorerEx_Notify(s, EXPN_OPENFILES, &n, list)) return;  // the host keeps the list
  }
  RegionFreeFileList(files);
}

// Uses the cursor position at the time of the call, not the one stored with a message. The row is
// -1 when the cursor is over none, and the returned point is in screen coordinates.
POINT RegionCursorHit(HWND list, INT* row) {
  POINT screen{};
  GetCursorPos(&screen);
  LVHITTESTINFO hit{};
  hit.pt = screen;
  // Converts only the copy inside the hit test structure, so the screen point stays intact for the
  // return value.
  ScreenToClient(list, &hit.pt);
  *row = INT(SendMessageW(list, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
  return screen;
}

// From the keyboard the menu opens at the focused and selected row, or at the corner of the list
// if there is none; from the mouse it opens at the cursor. The host receives the point and the
// selected files, and shows the menu itself.
void RegionContextMenu(_expwndstate* s, HWND list, bool fromKey) {
  POINT at{};
  if (fromKey) {
    INT focused = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_FOCUSED | LVNI_SELECTED));
    RECT rc{};
    // LVM_GETITEMRECT reads from the left field which part of the row is wanted, then overwrites
    // the whole rectangle with the result.
    rc.left = LVIR_ICON;
    if (focused >= 0 && SendMessageW(list, LVM_GETITEMRECT, WPARAM(focused), reinterpret_cast<LPARAM>(&rc))) {
      at = {rc.left, rc.top};
      ClientToScreen(list, &at);
    } else {
      RECT wr{};
      GetWindowRect(list, &wr);
      at = {wr.left, wr.top};
    }
  } else {
    GetCursorPos(&at);
  }
  INT row = -1;
  RegionCursorHit(list, &row);
  QkExpPreview_StopAny(s, TRUE);
  tQKLIST* files = row >= 0 ? RegionSelectedFiles(s, list, 8, 8, false) : nullptr;
  RECT wr{};
  GetWindowRect(list, &wr);
  // A focused row may be scrolled out of view. With a list from (300, 200) to (700, 500) and a row
  // at y 180, the point falls outside and the menu opens at (300, 200).
  if (!PtInRect(&wr, at)) at = {wr.left, wr.top};
  _expnotify n{};
  n.x = at.x;
  n.y = at.y;
  n.data = reinterpret_cast<ULONG_PTR>(files);
  QkExplorerEx_Notify(s, EXPN_REGIONCONTEXTMENU, &n);
  // The list is valid only during the notification, unlike the one sent with EXPN_OPENFILES, so
  // the host must finish with it before answering. It is null when the cursor is over no row.
  RegionFreeFileList(files);
}

// Collects the selected rows, asks the host for a drag cursor and only then puts the window into
// drag mode. The files stay in dragItems for the length of the drag.
void RegionBeginDrag(_expwndstate* s, HWND list, bool right) {
  // A list left from an earlier drag is freed before its pointer is overwritten.
  if (s->dragItems) RegionFreeFileList(s->dragItems);
  s->dragItems = RegionSelectedFiles(s, list, 16, 16, true);
  if (!s->dragItems) return;
  POINT at{};
  GetCursorPos(&at);
  // The right-drag flag follows this drag's button: one left over from an earlier right drag
  // would make the drag wait for a right-button release.
  if (right)
    s->dragFlags |= EXPDRAG_RIGHT;
  else
    s->dragFlags &= ~EXPDRAG_RIGHT;
  _expnotify n{};
  n.x = at.x;
  n.y = at.y;
  n.data = reinterpret_cast<ULONG_PTR>(s->dragItems);
  // The answer is the id of the cursor to show, and 0 refuses the drag. An empty list counts as
  // refused without asking the host.
  LRESULT cursor = s->dragItems->itemCount > 0
                       ? QkExplorerEx_Notify(s, right ? EXPN_RDRAGFOLDER : EXPN_DRAGFOLDER, &n, list)
                       : 0;
  if (!cursor) {
    RegionFreeFileList(s->dragItems);
    s->dragItems = nullptr;
    s->dragFlags &= ~EXPDRAG_RIGHT;
    return;
  }
  s->dragFlags |= EXPDRAG_REGION;
  // In this mode RegionItemChanged ignores selection changes, so the drag does not restart a
  // preview.
  s->mouseMode = EXPMOUSE_DRAG;
  s->dragCursorId = UINT(cursor);
  s->dragOldCursor = SetCursor(QkGetUICursor(UINT(cursor)));
  // The capture goes to the explorer window, not to the list, so that window gets the mouse
  // messages until the drag ends.
  SetCapture(s->hwnd);
}

// Turns a new selection into the range to be previewed: it stops what is playing, writes the range
// into the first queued item and restarts if automatic preview is on.
void RegionItemChanged(_expwndstate* s, HWND list, const NMLISTVIEW* nm) {
  if (s->mouseMode != EXPMOUSE_NONE) return;
  // The XOR leaves the state bits that changed, and the mask drops the focus bit. Moving just the
  // focus (0 to 1) leaves 0 and is ignored; focus and selection together (0 to 3) leave 2 and go
  // on.
  if (!(nm->uChanged & LVIF_STATE) || ((nm->uNewState ^ nm->uOldState) & ~LVIS_FOCUSED) == 0) return;
  QkExpPreview_StopAny(s, TRUE);
  // When a row loses its selection, the first row still selected takes over. With none left, the
  // preview stays stopped.
  INT row = (nm->uNewState & LVIS_SELECTED) ? nm->iItem
                                             : INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
  if (row < 0) return;
  const _expregionrow* data = RegionRowData(list, row);
  if (tQKLIST* q = s->previewQueue; q && q->itemCount > 0) {
    auto* first = reinterpret_cast<_exppreviewitem**>(q->items)[0];
    // A row without data clears the range, which also removes the one chosen for an earlier row.
    first->rangeChosen = data ? 1 : 0;
    first->rangeStart = data ? data->start : 0;
    first->rangeLength = data ? data->length : 0;
  }
  if ((s->flags & EXPF_AUTOPREVIEW) && s->previewPath[0]) QkExpPreview_Start(s, TRUE);
}

// Answers true when the key is used up. On false, RegionNotify hands the notification to the
// default window procedure.
bool RegionKeyDown(_expwndstate* s, HWND list, WORD key) {
  bool ctrl = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
  bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
  switch (key) {
    case VK_RETURN:
      QkExpPreview_StopAny(s, TRUE);
      RegionOpen(s, list, RegionSelectedFiles(s, list, 1, 1, false));
      return true;
    case VK_SHIFT:
    case VK_CONTROL:
      // These keys can change during a drag without any mouse movement, so the drag is refreshed
      // at the current cursor position. Outside a drag they are used up without effect.
      if (s->mouseMode == EXPMOUSE_DRAG) {
        POINT at{};
        GetCursorPos(&at);
        QkExplorerEx_UpdateDragKeys(s);
        QkExpDrag_RefreshAtPoint(s, at);
      }
      return true;
    case VK_SPACE:
      if (!(s->flags & EXPF_KEYPREVIEW)) return false;
      // Space is a toggle: the stop call comes first, and only when it answers 0 does playback
      // start.
      if (QkExplorerEx_IsQueueMode(s)) {
        if (!QkExpPreview_StopQueue(s, TRUE)) {
          s->preview->paused = 0;
          QkExpPreview_StartQueue(s, FALSE, TRUE);
        }
      } else if (!QkExpPreview_Stop(s)) {
        QkExpPreview_Start(s, FALSE);
      }
      return true;
    case VK_APPS:
      RegionContextMenu(s, list, true);
      return true;
    case VK_F5:
      QkExpTree_Refresh(s);
      return true;
    case 'A':
      if (!ctrl) return false;
      {
        INT focused = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_FOCUSED));
        INT count = INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
        for (INT i = 0; i < count; ++i) {
          LVITEMW item{};
          // The focus bit is in the mask, so every row has it set or cleared explicitly. Only the
          // row that had the focus keeps it, and none gets it if there was no focused row.
          item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
          item.state = LVIS_SELECTED | (i == focused ? LVIS_FOCUSED : 0);
          SendMessageW(list, LVM_SETITEMSTATE, WPARAM(i), reinterpret_cast<LPARAM>(&item));
        }
      }
      return true;
    case 'Y':
    case 'Z': {
      if (!ctrl) return false;
      _expnotify n{};
      // Ctrl+Y and Ctrl+Shift+Z send 1, plain Ctrl+Z sends 0. If the host answers 0, the key
      // counts as not handled.
      n.data = (key == 'Y' || shift) ? 1 : 0;
      return QkExplorerEx_Notify(s, EXPN_UNDOKEY, &n) != 0;
    }
  }
  return false;
}

LRESULT RegionNotify(_expwndstate* s, HWND list, WPARAM wParam, LPARAM lParam) {
  auto* nm = reinterpret_cast<NMHDR*>(lParam);
  auto code = INT(nm->code);
  auto fallback = [&] { return DefWindowProcW(s->hwnd, WM_NOTIFY, wParam, lParam); };
  // Notification codes are negative once read as signed numbers: LVN_KEYDOWN is -155 and NM_CLICK
  // is -2. The test lets through the codes between these two, which include every case below, and
  // would fail with the unsigned field.
  if (!list || code < INT(LVN_KEYDOWN) || code > INT(NM_CLICK)) return fallback();
  _expregionlist* data = RegionData(list);
  switch (nm->code) {
    case LVN_ITEMCHANGED:
      RegionItemChanged(s, list, reinterpret_cast<NMLISTVIEW*>(lParam));
      return 0;
    case NM_CLICK:
      // A click on empty space reports item -1 and starts nothing.
      if (reinterpret_cast<NMITEMACTIVATE*>(lParam)->iItem >= 0 && (s->flags & EXPF_AUTOPREVIEW)) {
        if (QkExplorerEx_IsQueueMode(s))
          QkExpPreview_StartQueue(s, TRUE, TRUE);
        else
          QkExpPreview_Start(s, TRUE);
      }
      return 0;
    case NM_DBLCLK: {
      INT row = -1;
      RegionCursorHit(list, &row);
      const _expregionrow* rowData = row >= 0 ? RegionRowData(list, row) : nullptr;
      // A double click beside the rows, or on the line that says there are no regions, opens
      // nothing.
      if (!rowData) return 0;
      QkExpPreview_StopAny(s, TRUE);
      tQKLIST* files = RegionNewFileList(1, 1);
      if (files) RegionAppendFile(s, files, rowData, false);
      RegionOpen(s, list, files);
      return 0;
    }
    case NM_RCLICK:
      RegionContextMenu(s, list, false);
      return 0;
    case NM_SETFOCUS: {
      // Row 0 gets the focus without being selected, which gives the arrow keys a place to start.
      // As only the focus bit changes, RegionItemChanged ignores it and no preview starts.
      if (SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) > 0 && SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0) == 0) {
        LVITEMW item{};
        item.state = LVIS_FOCUSED;
        item.stateMask = LVIS_FOCUSED;
        SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&item));
      }
      _expnotify n{};
      QkExplorerEx_Notify(s, EXPN_SETFOCUS, &n);
      return 0;
    }
    case NM_KILLFOCUS:
      s->focusPane = list;
      return 0;
    case LVN_BEGINDRAG:
    case LVN_BEGINRDRAG:
      RegionBeginDrag(s, list, nm->code == LVN_BEGINRDRAG);
      return 0;
    case LVN_COLUMNCLICK: {
      INT column = reinterpret_cast<NMLISTVIEW*>(lParam)->iSubItem;
      if (!data || column < 0 || column >= 8) return 0;
      // The first click on a column turns 0 into 1, the next one 1 into -1, and then the two
      // alternate.
      data->directions[column] = data->directions[column] == 1 ? -1 : 1;
      QkExpRegion_SortColumn(s, data, column);
      // Stored one higher than the column, so that 0 can mean unsorted: column 2 is kept as 3, and
      // QkExpRegion_Fill subtracts 1 again.
      data->sortColumn = column + 1;
      return 0;
    }
    case LVN_KEYDOWN:
      if (RegionKeyDown(s, list, reinterpret_cast<NMLVKEYDOWN*>(lParam)->wVKey)) return 0;
      return fallback();
  }
  return fallback();
}

}  // namespace

// Empties the list and frees the row data, but keeps the columns and the list's own record.
QK_API void QkExpRegion_Clear(HWND list) {
  if (!list) return;
  INT count = INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  // The pointers are collected first because they cannot be read back once the items are gone.
  // Freeing them after the deletion means the list does not hold a pointer to freed memory at any
  // moment.
  std::vector<_expregionrow*> rows;
  for (INT i = 0; i < count; ++i)
    if (_expregionrow* row = RegionRowData(list, i)) rows.push_back(row);
  SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
  for (_expregionrow* row : rows) std::free(row);
}

// The buffer is ended both before and after the request. A cell that cannot be read gives an empty
// text, and a long one is cut to size - 1 characters.
QK_API INT QkExpRegion_GetRowText(HWND list, INT row, INT column, LPWSTR buffer, INT size) {
  if (!buffer || size < 1) return 0;
  buffer[0] = 0;
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = buffer;
  item.cchTextMax = size;
  INT n = INT(SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item)));
  buffer[size - 1] = 0;
  return n;
}

// The list view calls this with the data pointers of two rows. The texts are fetched through
// rowNumber, which therefore has to match the row's index when sorting begins. Rows compare by
// their shown text in locale order, not by the stored times.
QK_API int CALLBACK QkExpRegion_CompareRows(LPARAM row1, LPARAM row2, LPARAM sort) {
  auto* p = reinterpret_cast<const _expregionsort*>(sort);
  auto* a = reinterpret_cast<const _expregionrow*>(row1);
  auto* b = reinterpret_cast<const _expregionrow*>(row2);
  WCHAR ta[kRegionTextLen] = {}, tb[kRegionTextLen] = {};
  if (a) QkExpRegion_GetRowText(p->list, a->rowNumber, p->column, ta, kRegionTextLen);
  if (b) QkExpRegion_GetRowText(p->list, b->rowNumber, p->column, tb, kRegionTextLen);
  return lstrcmpW(ta, tb) * p->direction;
}

QK_API void QkExpRegion_SortColumn(_expwndstate* state, _expregionlist* data, INT column) {
  HWND list = state->panes[EXPPANE_REGIONLIST];
  if (!list || !data || column < 0 || column >= 8) return;
  // A column that was not given a direction yet sorts ascending.
  _expregionsort sort{list, column, data->directions[column] ? data->directions[column] : 1};
  SendMessageW(list, LVM_SORTITEMS, reinterpret_cast<WPARAM>(&sort), reinterpret_cast<LPARAM>(QkExpRegion_CompareRows));
  INT count = INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  // The rows have moved, so each gets its new index; the next sort reads the cell texts through
  // these numbers.
  for (INT i = 0; i < count; ++i)
    if (_expregionrow* row = RegionRowData(list, i)) row->rowNumber = i;
}

// Adds to the flags and leaves other fields alone, so the caller must pass a zeroed record. A null
// row answers FALSE, which RegionAppendFile uses to fall back to the whole file.
QK_API BOOL QkExpRegion_MakeFileItem(_expfileitem* item, const _expregionrow* row, _expwndstate* state) {
  if (!item || !row) return FALSE;
  // A wave is addressed by a moniker made of the file path, its name and its number. A region is
  // the plain file path, and only the range tells it apart.
  if (row->wave) {
    WCHAR number[16];
    QkCchPrintF(number, 16, nullptr, u"%d", row->rowNumber);
    // If the moniker cannot be built, the path is left empty and the answer is still TRUE.
    if (FAILED(QkFio_BuildMoniker(item->path, EXPFILE_PATHLEN, row->path, row->name, number))) item->path[0] = 0;
    item->entryFlags |= EXPFILE_MONIKER | EXPFILE_RANGE;
  } else {
    lstrcpynW(item->path, row->path, EXPFILE_PATHLEN);
    item->entryFlags |= EXPFILE_RANGE;
  }
  item->rangeStart = row->start;
  item->rangeLength = row->length;
  item->row = state ? state->previewRow : nullptr;
  item->rowFlags = item->row ? item->row->flags : 0;
  return TRUE;
}

// Replaces the rows with what the host reports for the previewed file. The host fills a request
// block through EXPN_GETREGIONS, the items are copied into rows owned by the list, and
// EXPN_RELEASEREGIONS then gives the host's data back.
QK_API void QkExpRegion_Fill(_expwndstate* state) {
  HWND list = state->panes[EXPPANE_REGIONLIST];
  _expregionlist* data = RegionData(list);
  // Without a previewed file the old rows stay, as this test comes before the clearing.
  if (!state->previewPath[0] || !data) return;
  QkExpRegion_Clear(list);
  if (state->severalSelected) {
    RegionEmptyInfoLine(state);
    return;
  }
  auto* info = static_cast<_expregioninfo*>(std::calloc(1, sizeof(_expregioninfo)));
  if (!info) return;
  // The path is the text the host starts from. If the host leaves it alone, the information line
  // shows the path.
  lstrcpynW(info->text, state->previewPath, EXPREGION_TEXTLEN);
  _expnotify n{};
  n.data = reinterpret_cast<ULONG_PTR>(info);
  QkExplorerEx_Notify(state, EXPN_GETREGIONS, &n);
  info->text[EXPREGION_TEXTLEN - 1] = 0;
  // Copied now because the pointer belongs to the host and is given back at the end.
  if (info->hostValue) data->hostValue = *info->hostValue;

  tQKLIST* items = info->items;
  INT count = items ? items->itemCount : 0;
  bool waves = (info->flags & EXPREGIONS_WAVES) != 0;
  if (count <= 0) {
    // This row has null data, which is how the other functions tell it from a real region.
    RegionInsertRow(list, 0, RegionText(QKLS_EXPR_NOREGIONS), nullptr);
  } else {
    INT widest[kRegionColumns] = {};
    WCHAR cells[kRegionColumns][kRegionTextLen];
    for (INT i = 0; i < count; ++i) {
      const BYTE* item = reinterpret_cast<BYTE**>(items->items)[i];
      if (!item) continue;
      auto* row = static_cast<_expregionrow*>(std::calloc(1, sizeof(_expregionrow)));
      if (!row) break;  // the rows made so far stay
      row->rowNumber = i;
      lstrcpynW(row->path, state->previewPath, EXPREGION_PATHLEN);
      LPCWSTR name;
      if (waves) {
        auto* format = reinterpret_cast<const _qkwaveformat*>(item);
        // The 64-bit fields are copied byte by byte, since their offsets in the host's item need
        // not be aligned for a direct read.
        std::memcpy(&row->length, item + EXPWAVEITEM_LENGTH, sizeof row->length);
        std::memcpy(&row->start, item + EXPWAVEITEM_START, sizeof row->start);
        row->wave = 1;
        name = reinterpret_cast<LPCWSTR>(item + EXPWAVEITEM_NAME);
        lstrcpynW(row->name, name, EXPREGION_NAMELEN);
        QkCchPrintF(cells[1], kRegionTextLen, nullptr, RegionText(QKLS_EXPR_BITS), int(format->BitsPerSample()),
                    RegionText(format->nChannels == 1 ? QKLS_EXPR_MONO : QKLS_EXPR_STEREO));
        QkCchPrintF(cells[2], kRegionTextLen, nullptr, u"%d", int(format->nSamplesPerSec));
        RegionTimeText(cells[3], row->length);
      } else {
        std::memcpy(&row->start, item, sizeof row->start);
        std::memcpy(&row->length, item + 8, sizeof row->length);
        name = reinterpret_cast<LPCWSTR>(item + EXPREGIONITEM_NAME);
        RegionTimeText(cells[1], row->start);
        // The host gives start and length, and the end is their sum: start 200 and length 50 show
        // 250.
        RegionTimeText(cells[2], row->start + row->length);
        RegionTimeText(cells[3], row->length);
      }
      lstrcpynW(cells[0], name[0] ? name : RegionText(QKLS_EXPR_UNNAMED), kRegionTextLen);
      INT at = RegionInsertRow(list, INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)), cells[0], row);
      if (at < 0) {
        // The list did not take the row, so nobody else would free it. Rows inserted before it
        // stay.
        std::free(row);
        break;
      }
      for (INT c = 1; c < kRegionColumns; ++c) RegionSetCell(list, at, c, cells[c]);
      for (INT c = 0; c < kRegionColumns; ++c) {
        INT w = RegionTextWidth(list, cells[c]);
        if (w > widest[c]) widest[c] = w;
      }
    }
    if (!(state->flags & EXPF_REGIONOPTION)) {
      for (INT c = 1; c < kRegionColumns; ++c)
        SendMessageW(list, LVM_SETCOLUMNWIDTH, WPARAM(c), MAKELPARAM(WORD(widest[c]), 0));
      // The titles change only when the kind of items differs from the last fill. Three are
      // enough, as the fourth column shows the length in both forms.
      if ((data->mode & EXPREGIONMODE_WAVES) != (info->flags & EXPREGIONS_WAVES)) {
        static QKLANGSTRINGID* const kWaveTitles[3] = {&QKLS_EXPR_WAVE, &QKLS_EXPR_FORMAT, &QKLS_EXPR_SAMPLERATE};
        static QKLANGSTRINGID* const kRegionTitles[3] = {&QKLS_EXPR_REGION, &QKLS_EXPR_START, &QKLS_EXPR_END};
        for (INT c = 0; c < 3; ++c) RegionSetColumnText(list, c, RegionText(*(waves ? kWaveTitles : kRegionTitles)[c]));
        data->mode = (data->mode & ~EXPREGIONMODE_WAVES) | (info->flags & EXPREGIONS_WAVES);
      }
      RECT client{};
      GetClientRect(list, &client);
      INT others = widest[1] + widest[2] + widest[3];
      // The first column takes what the others leave: a client width of 400 with 240 for the
      // others gives 160. If its widest text needs 200, it gets 200 and the columns extend beyond
      // the pane.
      INT first = client.right - client.left - others;
      if (first <= widest[0]) first = widest[0];
      SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, MAKELPARAM(WORD(first), 0));
      // Kept so that WM_SIZE can repeat this calculation without measuring the texts again.
      data->nameMinimum = widest[0];
      data->otherColumns = others;
    }
    // The saved sort order is applied to regions only; waves are listed in the order the host gave
    // them.
    if (!waves && data->sortColumn > 0) QkExpRegion_SortColumn(state, data, data->sortColumn - 1);
  }
  if (HWND line = state->panes[EXPPANE_INFOLINE]) SetWindowTextW(line, info->text);
  // Must follow the last use of the items and the text. It carries the same block as the first
  // request, so the host finds its own pointers there, and the block is freed only afterwards.
  if (info->hostValue || info->items) QkExplorerEx_Notify(state, EXPN_RELEASEREGIONS, &n);
  std::free(info);
}

// Has to run before WM_DESTROY, which frees the record; without a record the settings stay as they
// were.
QK_API void QkExpRegion_GetSettings(_expwndstate* state, _expsettings* settings) {
  HWND list = state->panes[EXPPANE_REGIONLIST];
  _expregionlist* data = RegionData(list);
  if (!data) return;
  std::memcpy(settings->regionSortDirs, data->directions, sizeof settings->regionSortDirs);
  settings->regionSortColumn = data->sortColumn;
  for (INT c = 0; c < kRegionColumns; ++c) {
    INT w = INT(SendMessageW(list, LVM_GETCOLUMNWIDTH, WPARAM(c), 0));
    // A width of 0 is not saved, because RegionConfiguredWidth would read it as unset and put the
    // default in its place.
    if (w > 0) settings->regionWidths[c] = DWORD(w);
  }
}

// Handles the region list's share of the explorer's messages. WM_CREATE takes the settings from
// the creation parameters, WM_SIZE only answers the wanted rectangle and leaves the moving to the
// caller, and WM_NOTIFY goes to RegionNotify.
QK_API LRESULT QkExpRegion_PaneProc(_expwndstate* state, HWND pane, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
      RegionCreateList(state, cs ? static_cast<_expsettings*>(cs->lpCreateParams) : nullptr);
      return 0;
    }
    case WM_DESTROY:
      if (HWND list = state->panes[EXPPANE_REGIONLIST]) {
        // The rows are reached through the window, so they are freed while it still exists. The
        // user data is then cleared so that RegionData answers null for anything arriving during
        // the destruction.
        QkExpRegion_Clear(list);
        std::free(RegionData(list));
        SetWindowLongPtrW(list, GWLP_USERDATA, 0);
      }
      QkExplorerEx_DestroyPaneWindow(state, EXPPANE_INFOLINE);
      QkExplorerEx_DestroyPaneWindow(state, EXPPANE_REGIONLIST);
      return 0;
    case WM_SIZE: {
      if (!pane || !RegionPaneShown(state)) return 0;
      INT cx = short(LOWORD(lParam)), cy = short(HIWORD(lParam));
      INT x = RegionLeft(state), top = state->split[1].rect.bottom;
      INT width = cx - x, height = cy - top;
      // Here wParam is the address of four INTs that receive the rectangle. With a client width of
      // 800 and a left edge of 200, the pane gets a width of 600.
      LRESULT moved = RegionPlace(pane, reinterpret_cast<INT*>(wParam), x, top, width, height);
      _expregionlist* data = RegionData(pane);
      if (moved && data && !(state->flags & EXPF_REGIONOPTION)) {
        // The difference between window and client width is measured once and reused, because the
        // client width at this point still belongs to the old size.
        if (!data->measured) {
          RECT wr{}, cr{};
          GetWindowRect(pane, &wr);
          GetClientRect(pane, &cr);
          data->frameOverhead = (wr.right - wr.left) - (cr.right - cr.left);
          data->measured = 1;
        }
        // A width of 600 with 240 for the other columns and 4 for the frame leaves 356 for the
        // name, which does not go below its minimum.
        INT first = width - data->otherColumns - data->frameOverhead;
        if (first < data->nameMinimum) first = data->nameMinimum;
        SendMessageW(pane, LVM_SETCOLUMNWIDTH, 0, MAKELPARAM(WORD(first), 0));
      }
      return moved;
    }
    case WM_NOTIFY:
      return RegionNotify(state, state->panes[EXPPANE_REGIONLIST], wParam, lParam);
  }
  return 0;
}

QK_API LRESULT QkExpInfoLine_PaneProc(_expwndstate* state, HWND pane, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      RegionCreateInfoLine(state);
      return 0;
    case WM_SIZE: {
      if (!pane) return 0;
      INT cx = short(LOWORD(lParam)), cy = short(HIWORD(lParam));
      // The line sits directly above the second split, or at the bottom of the window when the
      // list is hidden. In a window 600 high, a line of 28 then starts at 572.
      INT bottom = RegionPaneShown(state) ? state->split[1].rect.top : cy;
      INT h = state->infoLineHeight, x = RegionLeft(state);
      return RegionPlace(pane, reinterpret_cast<INT*>(wParam), x, bottom - h, cx - x, h);
    }
  }
  return 0;
}

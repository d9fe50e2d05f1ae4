// The explorer's file list (pane 4): a list view over the rows of the folder selected in the tree.
// A list view row keeps the index of its row record as item data; the records stay the tree's.
#include <cstdlib>
#include <cstring>

#include "ui/explorer/qkexpwnd.h"

namespace {

// Units with the terminator of the buffers that take a row's text on its way into the list view.
// Longer text is cut by lstrcpynW, and columns that lie wholly past the cut are not set.
constexpr INT kFileTextLen = 1040;

// Index 0 is refused like an index outside the list, so row records count from 1. The -1 that
// FileItemData returns on failure also ends here as null, so callers can chain the two without a
// test in between.
_exprow* FileRecord(tQKLIST* rows, INT index) {
  if (!rows || index < 1 || index >= rows->itemCount) return nullptr;
  return reinterpret_cast<_exprow**>(rows->items)[index];
}

// Turns a list view row into the index of its record. The two differ as soon as the view is
// sorted, because sorting moves rows while each keeps its item data; a row number must therefore
// not be used on the record list directly.
LPARAM FileItemData(HWND list, INT row) {
  LVITEMW item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  if (!list || row < 0 || !SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return -1;
  return item.lParam;
}

// The optional index is written even when the result is null; it is then the raw item data, or -1
// when the row could not be read.
_exprow* FileRowRecord(_expwndstate* s, INT row, INT* index = nullptr) {
  INT i = INT(FileItemData(s->panes[EXPPANE_FILELIST], row));
  if (index) *index = i;
  return FileRecord(QkExpList_CurrentRows(s), i);
}

// folder + "\" + the record's name (up to its first tab), resolved by the storage.
INT FileResolve(_expwndstate* s, tQKLIST* rows, INT index, LPWSTR out) {
  // Emptied before anything can fail, so a caller may use the buffer without looking at the
  // returned length. The buffer needs at least EXPPATHLEN units, since the unit at EXPPATHLEN - 1
  // is written below in any case but this early return.
  out[0] = 0;
  _exprow* row = FileRecord(rows, index);
  if (!row) return 0;
  WCHAR query[EXPPATHLEN * 2];
  INT n = QkExpList_FolderPath(s, query);
  query[n++] = u'\\';
  for (LPCWSTR p = ExpRow_Name(row); *p && *p != u'\t' && n < EXPPATHLEN * 2 - 1; ++p) query[n++] = *p;
  query[n] = 0;
  _EXPMSG r{};
  r.code = EXPS_RESOLVEPATH;
  r.index = index;
  r.rows = rows;
  r.first = query;
  r.second = out;
  // A failed request may have left something in the buffer; clearing it makes length 0 the one
  // sign of failure.
  if (QkExplorerEx_Storage(s, &r) < 0) out[0] = 0;
  out[EXPPATHLEN - 1] = 0;
  return lstrlenW(out);
}

POINT FileCursor() {
  POINT p{};
  GetCursorPos(&p);
  return p;
}

// Takes screen coordinates, as FileCursor gives them, and converts them because LVM_HITTEST
// expects client ones. The result is -1 when no row lies under the point.
INT FileHitRow(HWND list, POINT screen) {
  LVHITTESTINFO hit{};
  hit.pt = screen;
  ScreenToClient(list, &hit.pt);
  return INT(SendMessageW(list, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
}

// A point outside the list window becomes the window's top-left corner.
POINT FileMenuPoint(HWND list, POINT at) {
  RECT wr{};
  GetWindowRect(list, &wr);
  if (!PtInRect(&wr, at)) at = {wr.left, wr.top};
  return at;
}

// The top-left corner of the focused selected row's icon, or of the list window (screen).
POINT FileKeyMenuPoint(HWND list) {
  // Both flags must hold for the same row: a row that has the focus but is not selected does not
  // count, and the menu then opens at the window's corner.
  INT focused = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_FOCUSED | LVNI_SELECTED));
  RECT rc{};
  // LVM_GETITEMRECT reads from the left field which part of the row is wanted, and then overwrites
  // the whole rectangle with the answer in client coordinates.
  rc.left = LVIR_ICON;
  if (focused >= 0 && SendMessageW(list, LVM_GETITEMRECT, WPARAM(focused), reinterpret_cast<LPARAM>(&rc))) {
    POINT p{rc.left, rc.top};
    ClientToScreen(list, &p);
    return p;
  }
  RECT wr{};
  GetWindowRect(list, &wr);
  return {wr.left, wr.top};
}

void FileContextMenu(_expwndstate* s, POINT at) {
  _expnotify n{};
  n.x = at.x;
  n.y = at.y;
  QkExplorerEx_Notify(s, EXPN_FILECONTEXTMENU, &n);
}

// TB_SETSTATE replaces the button's whole state, so the value passed must hold every state bit the
// button should keep.
void FileSetPlayButton(_expwndstate* s, DWORD state) {
  if (HWND toolbar = s->panes[EXPPANE_TOOLBAR]) SendMessageW(toolbar, TB_SETSTATE, EXPCMD_PREVIEW, MAKELPARAM(state, 0));
}

void FileClearRegions(_expwndstate* s) {
  if (HWND region = s->panes[EXPPANE_REGIONLIST]) QkExpRegion_Clear(region);
  if (HWND line = s->panes[EXPPANE_INFOLINE]) SetWindowTextW(line, nullptr);
}

// Frees the entries together with the list. It is for a list that nobody else has taken over; see
// FileHostDrag.
void FileFreeList(tQKLIST* list) {
  if (!list) return;
  QkList_DeleteList(list, 0, list->itemCount, TRUE);
  QkList_Destroy(list);
}

_exppreviewitem* FileQueueEntry(tQKLIST* q, INT i) { return reinterpret_cast<_exppreviewitem**>(q->items)[i]; }

// The path comes from the state's previewPath and not from the record, so callers must set
// previewPath to this row's file first. Without a record the image is -1.
void FileQueueFill(_exppreviewitem* e, _expwndstate* s, INT row, const _exprow* record) {
  lstrcpynW(e->path, s->previewPath, EXPPATHLEN);
  e->valid = 1;
  e->tree = s->panes[EXPPANE_TREE];
  e->list = s->panes[EXPPANE_FILELIST];
  e->rowIndex = row;
  e->rowImage = record ? record->icon : -1;
}

// Removes queue entry i; a removed entry that is playing stops the preview first.
void FileQueueRemove(_expwndstate* s, INT i) {
  // The preview's current and next fields point at entries of this queue. They are compared and
  // cleared before the entry is deleted, since they would otherwise point at a deleted entry, and
  // the stop comes while the current entry still exists.
  _exppreviewitem* e = FileQueueEntry(s->previewQueue, i);
  if (e == s->preview->current) {
    QkExpPreview_Stop(s);
    s->preview->current = nullptr;
  }
  if (e == s->preview->next) s->preview->next = nullptr;
  QkList_DeleteList(s->previewQueue, i, 1, FALSE);
}

// Leaves the queue with exactly one entry, the file in previewPath. Entries are removed one at a
// time through FileQueueRemove so that a playing one is stopped properly.
void FileQueueReplace(_expwndstate* s, INT row, const _exprow* record) {
  tQKLIST* q = s->previewQueue;
  if (!q) return;
  while (q->itemCount > 0) FileQueueRemove(s, q->itemCount - 1);
  _exppreviewitem e{};
  FileQueueFill(&e, s, row, record);
  QkList_AllocAndInsertItem(q, &e, sizeof e, 0, nullptr);
}

// Brings the queue in line with the selection by marking and sweeping. All marks are cleared, each
// selected file marks its entry or appends a marked one, and unmarked entries are removed. With
// rows 2 and 5 queued and rows 5 and 7 selected, 5 is marked, 7 is appended, 2 goes, and the queue
// holds 5 and 7. Kept entries stay in place, so one that is playing goes on when the queue was not
// stopped above.
void FileSelectionQueue(_expwndstate* s, HWND list) {
  tQKLIST* q = s->previewQueue;
  if (!q) return;
  if (!(s->flags & EXPF_AUTOPREVIEW))
    QkExpPreview_StopQueue(s, TRUE);
  else
    s->preview->paused = 0;
  for (INT i = 0; i < q->itemCount; ++i) FileQueueEntry(q, i)->selectedMark = 0;
  tQKLIST* rows = QkExpList_CurrentRows(s);
  INT selected = 0;
  for (INT r = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); r >= 0;
       r = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(r), LVNI_SELECTED))) {
    ++selected;
    INT index = INT(FileItemData(list, r));
    _exprow* record = FileRecord(rows, index);
    // Folders never enter the queue, but they were already counted in the number of selected rows.
    if (!record || (record->flags & EXPROW_CONTAINER)) continue;
    WCHAR path[EXPFILE_PATHLEN];
    if (!FileResolve(s, rows, index, path)) continue;
    // FileQueueFill copies this path, so it has to be set for each row before an entry is made.
    lstrcpynW(s->previewPath, path, EXPPATHLEN);
    s->previewRow = record;
    bool found = false;
    for (INT i = 0; i < q->itemCount && !found; ++i)
      if (FileQueueEntry(q, i)->rowIndex == r) {
        FileQueueEntry(q, i)->selectedMark = 1;
        found = true;
      }
    if (!found) {
      _exppreviewitem e{};
      FileQueueFill(&e, s, r, record);
      e.selectedMark = 1;
      QkList_AllocAndInsertItem(q, &e, sizeof e, q->itemCount, nullptr);
    }
    FileSetPlayButton(s, TBSTATE_ENABLED);
  }
  if (s->flags & EXPF_MEDIA) {
    FileClearRegions(s);
    // While QkExpList_SelectAll runs, this function is reached once per changed row; skipping the
    // fill avoids building the region list again for each of them.
    if (!s->selectAll) {
      s->severalSelected = selected > 1;
      QkExpRegion_Fill(s);
    }
  }
  // The entries no longer selected go first, so that the preview path is that of a selected file.
  for (INT i = q->itemCount - 1; i >= 0; --i)
    if (!FileQueueEntry(q, i)->selectedMark) FileQueueRemove(s, i);
  // The loop above left the path of the last selected file here. The first queue entry takes its
  // place, or an empty path when nothing is queued.
  s->previewPath[0] = 0;
  if (q->itemCount > 0) lstrcpynW(s->previewPath, FileQueueEntry(q, 0)->path, EXPPATHLEN);
  if ((s->flags & EXPF_AUTOPREVIEW) && q->itemCount > 0) QkExpPreview_StartQueue(s, TRUE, TRUE);
}

// Handles one state change of one row. In queue mode the whole selection is compared with the
// queue. Otherwise the host gets the new counts, and then one of three cases follows: a row was
// selected, a row was deselected while others remain, or the selection is now empty.
void FileSelectionChanged(_expwndstate* s, HWND list, const NMLISTVIEW* nm) {
  if (s->mouseMode != EXPMOUSE_NONE || s->preview->iconUpdate) return;
  if (!(nm->uChanged & LVIF_STATE)) return;
  UINT changed = nm->uNewState ^ nm->uOldState;
  // Only bits that differ count, and a mere move of the focus is ignored. A row going from no
  // state to focused and selected differs in both bits, so the selected bit is left and the work
  // goes on.
  if ((changed & ~LVIS_FOCUSED) == 0) return;
  QkExplorerEx_UpdateToolbarStates(s);
  if (QkExplorerEx_IsQueueMode(s)) {
    FileSelectionQueue(s, list);
    return;
  }
  tQKLIST* rows = QkExpList_CurrentRows(s);
  ULONG_PTR files = 0, folders = 0;
  for (INT r = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); r >= 0;
       r = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(r), LVNI_SELECTED))) {
    // A row without a record is counted as a file.
    _exprow* record = FileRecord(rows, INT(FileItemData(list, r)));
    if (record && (record->flags & EXPROW_CONTAINER))
      ++folders;
    else
      ++files;
  }
  _expnotify n{};
  n.data = files;
  n.value = folders;
  QkExplorerEx_Notify(s, EXPN_SELCOUNT, &n);
  // Changes of other state bits, such as the cut mark, end here after the counts were sent.
  if (!(changed & LVIS_SELECTED)) return;
  INT selected = INT(SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0));
  if (nm->uNewState & LVIS_SELECTED) {
    QkExpPreview_Stop(s);
    if (selected <= 0 || nm->iItem < 0) return;
    INT index = INT(FileItemData(list, nm->iItem));
    _exprow* record = nullptr;
    // The record comes back null for a folder as well as for an unusable index, and previewPath is
    // then empty. The branch below relies on that.
    QkExpList_GetRowPath(s, index, s->previewPath, &record);
    s->previewRow = record;
    if (!record) {
      // A folder: nothing to preview, and the regions of an earlier file no longer apply.
      FileClearRegions(s);
      return;
    }
    FileSetPlayButton(s, TBSTATE_ENABLED);
    FileQueueReplace(s, nm->iItem, record);
    if ((s->flags & EXPF_AUTOPREVIEW) && s->previewPath[0]) QkExpPreview_Start(s, TRUE);
    // Set before the region list is filled, as in the other branches, so that the fill finds the
    // value for the present selection.
    s->severalSelected = selected >= 2;
    if (!s->selectAll) QkExpRegion_Fill(s);
    return;
  }
  if (selected > 0) {
    INT r = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(selected), LVNI_SELECTED));
    if (r < 0) r = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
    _exprow* record = nullptr;
    INT n2 = QkExpList_GetRowPath(s, INT(FileItemData(list, r)), s->previewPath, &record);
    s->previewRow = record;
    // The comparison respects case and needs at least four characters: for "track01.cda" the
    // length is 11 and units 7 to 10 are compared. A match greys the play button and keeps the
    // automatic preview from starting.
    bool cda = n2 >= 4 && std::memcmp(s->previewPath + n2 - 4, u".cda", 4 * sizeof(WCHAR)) == 0;
    FileSetPlayButton(s, cda ? TBSTATE_INDETERMINATE : TBSTATE_ENABLED);
    if ((s->flags & EXPF_AUTOPREVIEW) && !cda && s->previewPath[0]) QkExpPreview_Start(s, TRUE);
    s->severalSelected = selected >= 2;
    if (!s->selectAll) QkExpRegion_Fill(s);
    return;
  }
  QkExpPreview_Stop(s);
  FileClearRegions(s);
  s->previewPath[0] = 0;
  s->previewRow = nullptr;
  s->severalSelected = 0;
}

// Only the image is supplied on demand; the texts were set when the row was inserted.
void FileDispInfo(_expwndstate* s, NMLVDISPINFOW* di) {
  if (!(di->item.mask & LVIF_IMAGE)) return;
  tQKLIST* rows = QkExpList_CurrentRows(s);
  INT index = INT(di->item.lParam);
  _exprow* record = FileRecord(rows, index);
  if (!record) return;
  // An icon of -1 means not fetched yet. The answer is read from the record afterwards, not from
  // the request, so the storage has to put the icon into the record of this list and index.
  if (record->icon == -1) {
    WCHAR path[EXPFILE_PATHLEN];
    FileResolve(s, rows, index, path);
    _EXPMSG r{};
    r.code = EXPS_FETCHICON;
    r.index = index;
    r.rows = rows;
    r.first = path;
    QkExplorerEx_Storage(s, &r);
  }
  di->item.iImage = record->icon;
  // Tells the list view to keep the image, so that it does not ask again on every repaint of the
  // row.
  di->item.mask |= LVIF_DI_SETITEM;
}

// The storage writes the text directly into the list view's own buffer. A negative buffer size is
// passed as 0, since the unsigned conversion would turn it into a huge one. The record may be
// null.
void FileInfoTip(_expwndstate* s, NMLVGETINFOTIPW* tip) {
  _EXPMSG r{};
  r.code = EXPS_GETINFOTIP;
  r.second = tip->pszText;
  r.third = ULONGLONG(tip->cchTextMax > 0 ? tip->cchTextMax : 0);
  r.fourth = reinterpret_cast<ULONG_PTR>(FileRowRecord(s, tip->iItem));
  QkExplorerEx_Storage(s, &r);
}

LRESULT FileClick(_expwndstate* s, HWND list, NMITEMACTIVATE* click, WPARAM wParam, LPARAM lParam) {
  if (click->iItem < 0) return DefWindowProcW(s->hwnd, WM_NOTIFY, wParam, lParam);
  // Clicking a row that is already selected changes no state and so brings no LVN_ITEMCHANGED;
  // this start covers that case.
  if ((s->flags & EXPF_AUTOPREVIEW) && !QkExplorerEx_IsQueueMode(s) && s->previewPath[0]) QkExpPreview_Start(s, TRUE);
  _EXPMSG r{};
  r.code = EXPS_ITEMCLICK;
  r.index = INT(FileItemData(list, click->iItem));
  r.rows = QkExpList_CurrentRows(s);
  r.fourth = reinterpret_cast<ULONG_PTR>(click);
  HRESULT hr = QkExplorerEx_Storage(s, &r);
  if (hr >= 0 && r.answer) QkExpTree_Refresh(s);
  // Only S_OK counts as handled. S_FALSE and failures both go on to the default handling, although
  // S_FALSE can still have asked for a tree refresh above.
  return hr != S_OK ? DefWindowProcW(s->hwnd, WM_NOTIFY, wParam, lParam) : 0;
}

// Lends the draw record to the host with the row record's pointer in place of the item data, which
// is an index the host could not use by itself. Outside the item stages the pointer is null.
void FileCustomDraw(_expwndstate* s, NMLVCUSTOMDRAW* cd, LRESULT* result) {
  DWORD_PTR saved = cd->nmcd.dwItemSpec;
  LPARAM savedParam = cd->nmcd.lItemlParam;
  _exprow* record = nullptr;
  if (cd->nmcd.dwDrawStage & CDDS_ITEM) record = FileRecord(QkExpList_CurrentRows(s), INT(cd->nmcd.lItemlParam));
  cd->nmcd.lItemlParam = reinterpret_cast<LPARAM>(record);
  _expnotify n{};
  n.data = reinterpret_cast<ULONG_PTR>(cd);
  *result = QkExplorerEx_Notify(s, EXPN_CUSTOMDRAW, &n);
  // The structure belongs to the list view, which must find its own row number and item data in it
  // again, whatever the host did with them.
  cd->nmcd.dwItemSpec = saved;
  cd->nmcd.lItemlParam = savedParam;
}

// Drops what refers to the rows that are about to go: queue entries hold row numbers, and
// previewRow points at a record. No file is touched. Playback stops before the queue entries are
// deleted, and the preview's pointers to them are cleared afterwards.
void FileDeleteAll(_expwndstate* s) {
  if (QkExplorerEx_IsQueueMode(s)) {
    QkExpPreview_StopQueue(s, TRUE);
    if (tQKLIST* q = s->previewQueue) QkList_DeleteList(q, 0, q->itemCount, FALSE);
    s->preview->current = nullptr;
    s->preview->next = nullptr;
    s->preview->entryCount = 0;
    s->preview->previousCount = 0;
  } else {
    QkExpPreview_Stop(s);
  }
  s->previewPath[0] = 0;
  s->previewRow = nullptr;
}

// The notification's result decides who owns the file list. A nonzero result means the receiver
// has taken it and must free it; on zero it is freed here.
LRESULT FileHostDrag(_expwndstate* s, HWND list, bool right) {
  QkExpPreview_StopAny(s, TRUE);
  tQKLIST* files = nullptr;
  if (FAILED(QkList_CreateExZ(&files, sizeof(void*), 16, 16, QKLIST_HEAPITEMS))) return 0;
  QkExpList_GetSelectedFiles(s, files, TRUE);
  POINT at = FileCursor();
  _expnotify n{};
  n.x = at.x;
  n.y = at.y;
  n.data = reinterpret_cast<ULONG_PTR>(files);
  n.storage = s->storage;
  LRESULT result = QkExplorerEx_Notify(s, right ? EXPN_HOSTRDRAG : EXPN_HOSTDRAG, &n, list);
  if (!result) FileFreeList(files);
  return result;
}

// Space toggles playback. The stop call reports whether it stopped something, and only when it did
// not is a preview started.
void FileSpace(_expwndstate* s) {
  if (!QkExplorerEx_IsQueueMode(s)) {
    if (!QkExpPreview_Stop(s) && s->previewPath[0]) QkExpPreview_Start(s, FALSE);
    return;
  }
  if (!QkExpPreview_StopQueue(s, TRUE)) {
    s->preview->paused = 0;
    QkExpPreview_StartQueue(s, TRUE, TRUE);
  }
}

LRESULT FileKeyDown(_expwndstate* s, HWND list, WORD key, WPARAM wParam, LPARAM lParam) {
  bool ctrl = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
  bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
  auto fallback = [&] { return DefWindowProcW(s->hwnd, WM_NOTIFY, wParam, lParam); };
  switch (key) {
    case VK_BACK:
      SendMessageW(s->hwnd, WM_COMMAND, EXPCMD_UP, 0);
      return 0;
    case VK_RETURN:
      // Ctrl+Enter acts in queue mode only; elsewhere the key is swallowed. The -1 names no
      // particular row, unlike a double click, which passes the row it hit.
      if (!ctrl)
        QkExpList_Open(s, -1);
      else if (QkExplorerEx_IsQueueMode(s))
        QkExpList_OpenQueueEntry(s);
      return 0;
    case VK_SHIFT:
    case VK_CONTROL:
      // Pressing Shift or Ctrl can change what a drag would do without the mouse moving, so the
      // drag is evaluated again at the present cursor position.
      if (s->mouseMode == EXPMOUSE_DRAG) {
        QkExplorerEx_UpdateDragKeys(s);
        QkExpDrag_RefreshAtPoint(s, FileCursor());
      }
      return 0;
    case VK_SPACE:
      if (!(s->flags & EXPF_KEYPREVIEW) || shift || ctrl) return fallback();
      FileSpace(s);
      return 0;
    case VK_DELETE:
      QkExpList_DeleteSelection(s);
      return 0;
    case 'A':
      if (!ctrl) return fallback();
      QkExpList_SelectAll(s);
      return 0;
    case 'Y':
    case 'Z': {
      if (!ctrl) return fallback();
      _expnotify n{};
      // Ctrl+Y and Ctrl+Shift+Z send 1, plain Ctrl+Z sends 0. When the host answers zero, the key
      // goes to the default handling.
      n.data = (key == 'Y' || shift) ? 1 : 0;
      return QkExplorerEx_Notify(s, EXPN_UNDOKEY, &n) ? 0 : fallback();
    }
    case VK_APPS:
      FileContextMenu(s, FileKeyMenuPoint(list));
      return 0;
    case VK_F2: {
      INT selected = INT(SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0));
      // A single selected row is edited even if the focus is elsewhere. With several selected the
      // focused row is edited, and with none nothing happens.
      INT row = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), selected == 1 ? LVNI_SELECTED : LVNI_FOCUSED));
      if (selected > 0 && row >= 0) SendMessageW(list, LVM_EDITLABELW, WPARAM(row), 0);
      return 0;
    }
    case VK_F5:
      QkExpTree_Refresh(s);
      return 0;
  }
  return fallback();
}

void FileColumnClick(_expwndstate* s, HWND list, INT column) {
  if (s->currentColumnSet >= 0 && s->currentColumnSet < EXPCOLSETS) {
    INT& sort = s->columnSets[s->currentColumnSet].sortColumn;
    // Sort columns are stored counting from 1 so that the sign can carry the direction, which 0
    // could not. With 3 stored, a click on column 2 gives wanted 3 and stores -3, a second click
    // stores 3 again, and a click on column 0 then stores 1.
    INT wanted = column + 1;
    sort = (sort == wanted || sort == -wanted) ? -sort : wanted;
  }
  QkExpList_SortRows(list, s);
}

LRESULT FileNotify(_expwndstate* s, HWND list, WPARAM wParam, LPARAM lParam) {
  auto* nm = reinterpret_cast<NMHDR*>(lParam);
  auto fallback = [&] { return DefWindowProcW(s->hwnd, WM_NOTIFY, wParam, lParam); };
  // The header control and other windows send notifications with codes of their own, so anything
  // not sent by the list itself goes to the default handling.
  if (!list || nm->hwndFrom != list) return fallback();
  switch (nm->code) {
    case LVN_GETDISPINFOW:
      FileDispInfo(s, reinterpret_cast<NMLVDISPINFOW*>(lParam));
      return 0;
    case LVN_BEGINLABELEDITW:
    case LVN_ENDLABELEDITW:
      return QkExpList_LabelEdit(s, nm);
    case LVN_GETINFOTIPW:
      FileInfoTip(s, reinterpret_cast<NMLVGETINFOTIPW*>(lParam));
      return 0;
    case LVN_ITEMCHANGED:
      FileSelectionChanged(s, list, reinterpret_cast<NMLISTVIEW*>(lParam));
      return 0;
    case NM_CLICK:
      return FileClick(s, list, reinterpret_cast<NMITEMACTIVATE*>(lParam), wParam, lParam);
    case NM_DBLCLK: {
      INT row = FileHitRow(list, FileCursor());
      // A double click on empty space gives -1, which must not reach QkExpList_Open, because Enter
      // uses that value for a call without a row.
      if (row >= 0) QkExpList_Open(s, row);
      return 0;
    }
    case NM_RCLICK:
      QkExpPreview_StopAny(s, TRUE);
      FileContextMenu(s, FileMenuPoint(list, FileCursor()));
      return 0;
    case NM_SETFOCUS: {
      // Gives row 0 the focus, but does not select it, so that the arrow keys have a place to
      // start. FileSelectionChanged ignores the resulting change because only the focus bit
      // differs.
      if (SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) > 0 && SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0) == 0) {
        LVITEMW item{};
        item.state = LVIS_FOCUSED;
        item.stateMask = LVIS_FOCUSED;
        SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&item));
      }
      _expnotify n{};
      QkExplorerEx_Notify(s, EXPN_SETFOCUS, &n);
      return fallback();
    }
    case NM_KILLFOCUS:
      // A single preview ends when the list loses the focus; a queue plays on.
      if (!QkExplorerEx_IsQueueMode(s)) QkExpPreview_Stop(s);
      s->focusPane = list;
      return fallback();
    case LVN_KEYDOWN:
      return FileKeyDown(s, list, reinterpret_cast<NMLVKEYDOWN*>(lParam)->wVKey, wParam, lParam);
    case LVN_COLUMNCLICK:
      FileColumnClick(s, list, reinterpret_cast<NMLISTVIEW*>(lParam)->iSubItem);
      return 0;
    case NM_CUSTOMDRAW: {
      if (!(s->flags & EXPF_STORAGEDRAWS)) return fallback();
      LRESULT result = 0;
      FileCustomDraw(s, reinterpret_cast<NMLVCUSTOMDRAW*>(lParam), &result);
      return result;
    }
    case LVN_DELETEALLITEMS:
      FileDeleteAll(s);
      return 0;
    case LVN_BEGINDRAG:
    case LVN_BEGINRDRAG:
      if (s->flags & EXPF_INTERNALDRAG) return QkExpDrag_BeginInternal(s, nm, nm->code == LVN_BEGINRDRAG);
      return FileHostDrag(s, list, nm->code == LVN_BEGINRDRAG);
  }
  return fallback();
}

// Creates the list view from the state's flags and the storage's answers. It also settles
// EXPF_STORAGEDRAWS, which the colour setup below and the custom draw handling in FileNotify both
// test.
HWND FileCreate(_expwndstate* s) {
  DWORD f = s->flags;
  DWORD view = LVS_LIST;
  // Details wins over the other views. Icon view needs both its own flag and the large icons flag,
  // and every remaining combination ends as a plain list.
  if (f & EXPF_DETAILS)
    view = LVS_REPORT;
  else if ((f & EXPF_LISTVIEW) && (f & EXPF_LARGEICONS))
    view = LVS_LIST;
  else if ((f & EXPF_ICONVIEW) && (f & EXPF_LARGEICONS))
    view = LVS_ICON;
  // LVS_SHAREIMAGELISTS keeps the list view from destroying the image lists with itself; they
  // belong to the state, which PaneProc takes them from.
  DWORD style = WS_CLIPCHILDREN | WS_TABSTOP | LVS_SHAREIMAGELISTS | LVS_AUTOARRANGE | LVS_EDITLABELS | view;
  if (f & EXPF_SINGLESEL) style |= LVS_SINGLESEL | LVS_NOSORTHEADER;
  if (f & EXPF_KEYPREVIEW) style |= LVS_SHOWSELALWAYS;
  if (DWORD(QkExplorerEx_QueryStorageInt(s, EXPS_QUERYOWNERDRAW, 0))) style |= LVS_OWNERDRAWFIXED;
  HWND list = QkExplorerEx_CreatePaneWindow(s, EXPPANE_FILELIST, WC_LISTVIEWW, style, TRUE, 0);
  if (!list) return nullptr;
  // Makes the list send the wide notification codes, the only ones FileNotify handles for display
  // data, labels and info tips.
  SendMessageW(list, CCM_SETUNICODEFORMAT, TRUE, 0);
  DWORD ex = DWORD(SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
  if (f & EXPF_HEADERDRAG) ex |= LVS_EX_HEADERDRAGDROP;
  if (DWORD(QkExplorerEx_QueryStorageInt(s, EXPS_QUERYFULLROWSELECT, 0))) ex |= LVS_EX_FULLROWSELECT;
  if (f & EXPF_INFOTIPS) ex |= LVS_EX_INFOTIP;
  ex |= LVS_EX_DOUBLEBUFFER;
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LPARAM(ex));
  if (QkExplorerEx_QueryStorageInt(s, EXPS_QUERYCUSTOMDRAW, 0) & 1)
    s->flags |= EXPF_STORAGEDRAWS;
  else
    s->flags &= ~EXPF_STORAGEDRAWS;
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  s->notifySources[EXPPANE_FILELIST] = header;
  if (!(s->flags & EXPF_STORAGEDRAWS) && (s->flags & EXPF_UICOLORS)) {
    QkExpPaint_ApplyListColors(s, list, EXPPANE_FILELIST);
    QkExpPaint_HookListHeader(s, header);
  }
  return list;
}

// Computes the list's place as x, top, width and height in `slot`, moving the region splitter when
// the window is too low for it. The result is 1 when the list window is not yet at that place, 0
// when it is or when there is no list.
LRESULT FileLayout(_expwndstate* s, HWND list, INT* slot, LPARAM size) {
  INT W = short(LOWORD(size)), H = short(HIWORD(size));
  INT F = GetSystemMetrics(SM_CXFRAME);
  INT T = s->split[0].rect.top;
  INT C = (s->flags & EXPF_INFOLINE) ? s->infoLineHeight : 0;
  INT x = (s->split[0].bits & EXPSPLIT_SHOWN) ? s->split[0].rect.right : 0;
  INT end;
  _expsplitter& region = s->split[1];
  if (region.bits & EXPSPLIT_SHOWN) {
    INT S = region.rect.top;
    // The lowest splitter top that still leaves 24 pixels under the splitter and the info line.
    INT A = H - C - F - 24;
    // A saved value of -1 means the splitter is where it was put; otherwise it holds that place
    // while a low window pushes the splitter up. With F 4, C 20 and top 300, height 400 changes
    // nothing. Height 320 is below 348, so 300 is saved and the top becomes 272. At 340 it is 292,
    // and at 400 the limit is 352, so 300 returns and saved is -1 again.
    if (region.saved == -1) {
      if (H < F + 24 + S + C) {
        region.saved = S;
        S = A;
      }
    } else if (A >= region.saved) {
      S = region.saved;
      region.saved = -1;
    } else {
      S = A;
    }
    if (S < T) S = T;
    region.rect.top = S;
    region.rect.bottom = S + F;
    end = S - C;
  } else {
    end = (H > T ? H : T) - C;
  }
  slot[0] = x;
  slot[1] = T;
  slot[2] = W - x;
  slot[3] = end - T;
  if (!list) return 0;
  RECT rc{};
  GetWindowRect(list, &rc);
  // Two points converted at once turn the screen rectangle into client coordinates of the main
  // window, the system `slot` uses.
  MapWindowPoints(nullptr, s->hwnd, reinterpret_cast<POINT*>(&rc), 2);
  return (rc.left != slot[0] || rc.top != slot[1] || rc.right - rc.left != slot[2] || rc.bottom - rc.top != slot[3])
             ? 1
             : 0;
}

}  // namespace

// `position` is the place in the view, `index` the record's index kept as item data, by which the
// other functions find the record again. A null text becomes an empty one.
QK_API void QkExpList_InsertRow(HWND list, INT position, INT index, LPCWSTR text, INT image) {
  WCHAR buffer[kFileTextLen];
  lstrcpynW(buffer, text ? text : u"", kFileTextLen);
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
  item.iItem = position;
  item.pszText = buffer;
  item.iImage = image;
  item.lParam = index;
  SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
}

// Splits the row's text at its tabs, the first piece becoming the item and the rest its columns.
// "a.wav", tab, "12 KB", tab, "Wave" gives the item "a.wav", column 1 "12 KB" and column 2 "Wave".
// Two tabs in a row give an empty column. Returns the new row, or a negative value on failure.
QK_API INT QkExpList_InsertRowColumns(HWND list, INT position, INT index, const _exprow* row) {
  if (!row) return -1;
  WCHAR buffer[kFileTextLen];
  LPCWSTR text = ExpRow_Text(row);
  lstrcpynW(buffer, text ? text : ExpRow_Name(row), kFileTextLen);
  LPWSTR piece = buffer;
  LPWSTR end = piece;
  while (*end && *end != u'\t') ++end;
  // Must be read before the tab is overwritten by the terminator, or the end of the text could no
  // longer be told from the end of a piece.
  bool more = *end != 0;
  *end = 0;
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
  item.iItem = position;
  item.pszText = piece;
  // An icon of -1 equals I_IMAGECALLBACK, so the list view asks for the image when it shows the
  // row, and FileDispInfo fetches it then.
  item.iImage = row->icon;
  item.lParam = index;
  INT at = INT(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  if (at < 0) return at;
  for (INT column = 1; more; ++column) {
    piece = end + 1;
    end = piece;
    while (*end && *end != u'\t') ++end;
    more = *end != 0;
    *end = 0;
    LVITEMW sub{};
    sub.mask = LVIF_TEXT;
    // The columns go to the row the list view reported, which need not be the position asked for.
    sub.iItem = at;
    sub.iSubItem = column;
    sub.pszText = piece;
    SendMessageW(list, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&sub));
  }
  return at;
}

// Returns the length of the file's path. A folder or an unusable index gives 0, an empty path and
// a null record, so a null record alone does not tell the two apart.
QK_API INT QkExpList_GetRowPath(_expwndstate* state, INT index, LPWSTR path, _exprow** row) {
  path[0] = 0;
  if (row) *row = nullptr;
  tQKLIST* rows = QkExpList_CurrentRows(state);
  _exprow* record = FileRecord(rows, index);
  if (!record || (record->flags & EXPROW_CONTAINER)) return 0;
  if (row) *row = record;
  return FileResolve(state, rows, index, path);
}

// Callback of LVM_SORTITEMS, which passes item data and not row numbers. It reads sortRows and
// sortContext from the state, so it works only within QkExpList_SortRows. Missing records and
// failed requests compare as equal.
QK_API int CALLBACK QkExpList_CompareRows(LPARAM item1, LPARAM item2, LPARAM param) {
  auto* s = reinterpret_cast<_expwndstate*>(param);
  _exprow* a = FileRecord(s->sortRows, INT(item1));
  _exprow* b = FileRecord(s->sortRows, INT(item2));
  if (!a || !b) return 0;
  INT column = (s->currentColumnSet >= 0 && s->currentColumnSet < EXPCOLSETS)
                   ? s->columnSets[s->currentColumnSet].sortColumn
                   : 1;
  _EXPMSG r{};
  r.code = EXPS_COMPARE;
  r.first = a;
  r.second = b;
  // The signed column number is widened through LONG_PTR so that the minus sign of a descending
  // sort survives. The storage returns the comparison's result in the same field.
  r.fourth = ULONG_PTR(LONG_PTR(column));
  r.fifth = s->currentPath;
  r.sixth = s->sortContext;
  if (QkExplorerEx_Storage(s, &r) < 0) return 0;
  return int(LONG_PTR(r.fourth));
}

// Prepares the state for the callback, sorts, and undoes the preparation. The storage's context
// from the begin request must live until the last comparison, so it is released only after
// LVM_SORTITEMS has returned.
QK_API void QkExpList_SortRows(HWND list, _expwndstate* state) {
  if (!list) return;
  state->sortRows = QkExpList_CurrentRows(state);
  _EXPMSG begin{};
  begin.code = EXPS_BEGINSORT;
  begin.first = state->currentPath;
  if (QkExplorerEx_Storage(state, &begin) >= 0) state->sortContext = reinterpret_cast<void*>(begin.fourth);
  SendMessageW(list, LVM_SORTITEMS, reinterpret_cast<WPARAM>(state), reinterpret_cast<LPARAM>(QkExpList_CompareRows));
  _EXPMSG release{};
  release.code = EXPS_RELEASEROWDATA;
  release.sixth = state->sortContext;
  QkExplorerEx_Storage(state, &release);
  state->sortContext = nullptr;
  state->sortRows = nullptr;
}

QK_API INT QkExpList_GetItemParam(_expwndstate* state, INT index) {
  return INT(FileItemData(state->panes[EXPPANE_FILELIST], index));
}

// Appends one entry per selected row that has a record and returns how many were added. With
// focusedFirst, rows 2, 4 and 6 and the focus on 4 give the order 4, 2, 6. As a side effect a
// reorderable row sets EXPDRAG_REORDER in the state's drag flags, which is not cleared here.
QK_API INT QkExpList_GetSelectedFiles(_expwndstate* state, tQKLIST* out, BOOL focusedFirst) {
  HWND list = state->panes[EXPPANE_FILELIST];
  tQKLIST* rows = QkExpList_CurrentRows(state);
  if (!list || !rows || !out) return 0;
  INT focused = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_FOCUSED));
  auto* item = static_cast<_expfileitem*>(std::calloc(1, sizeof(_expfileitem)));
  if (!item) return 0;
  INT added = 0;
  for (INT r = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); r >= 0;
       r = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(r), LVNI_SELECTED))) {
    INT index = INT(FileItemData(list, r));
    _exprow* record = FileRecord(rows, index);
    if (!record) continue;
    // The one buffer serves all rows, and entryFlags is only added to, so the focus mark of an
    // earlier row would otherwise stay.
    std::memset(item, 0, sizeof *item);
    FileResolve(state, rows, index, item->path);
    item->row = record;
    item->rowFlags = record->flags;
    if (record->flags & EXPROW_REORDERABLE) state->dragFlags |= EXPDRAG_REORDER;
    INT at = out->itemCount;
    if (r == focused) {
      item->entryFlags |= EXPFILE_FOCUSED;
      if (focusedFirst) at = 0;
    }
    if (SUCCEEDED(QkList_AllocAndInsertItem(out, item, sizeof *item, at, nullptr))) ++added;
  }
  std::free(item);
  return added;
}

// Works in view order. The result is the number of rows in the view, even when a row without a
// record was passed over.
QK_API INT QkExpList_GetAllFiles(_expwndstate* state, tQKLIST* out) {
  HWND list = state->panes[EXPPANE_FILELIST];
  tQKLIST* rows = QkExpList_CurrentRows(state);
  if (!list || !rows || !out) return 0;
  INT count = INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  auto* item = static_cast<_expfileitem*>(std::calloc(1, sizeof(_expfileitem)));
  if (!item) return 0;
  for (INT r = 0; r < count; ++r) {
    INT index = INT(FileItemData(list, r));
    _exprow* record = FileRecord(rows, index);
    if (!record) continue;
    std::memset(item, 0, sizeof *item);
    FileResolve(state, rows, index, item->path);
    item->row = record;
    item->rowFlags = record->flags;
    QkList_AllocAndInsertItem(out, item, sizeof *item, out->itemCount, nullptr);
  }
  std::free(item);
  return count;
}

QK_API void QkExpList_SelectAll(_expwndstate* state) {
  HWND list = state->panes[EXPPANE_FILELIST];
  if (!list) return;
  // Each state change below sends LVN_ITEMCHANGED before the call returns, so this mark is up
  // during all of those notifications and holds back their region fills.
  state->selectAll = 1;
  INT focused = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_FOCUSED));
  INT count = INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (INT i = 0; i < count; ++i) {
    LVITEMW item{};
    // The cut and drop highlight bits are in the mask but not in the state, so they are cleared.
    // The focus stays on the row that had it.
    item.stateMask = LVIS_FOCUSED | LVIS_SELECTED | LVIS_CUT | LVIS_DROPHILITED;
    item.state = LVIS_SELECTED | (i == focused ? LVIS_FOCUSED : 0);
    SendMessageW(list, LVM_SETITEMSTATE, WPARAM(i), reinterpret_cast<LPARAM>(&item));
  }
  state->selectAll = 0;
}

QK_API INT QkExpList_GetAnchorRow(_expwndstate* state) {
  HWND list = state->panes[EXPPANE_FILELIST];
  if (!list) return -1;
  if (state->flags & EXPF_ICONVIEW) {
    RECT client{};
    GetClientRect(list, &client);
    // Probes along the diagonal from the top-left corner, up to half the client area, and takes
    // the first row it meets, since an icon view has no top index to ask for.
    for (INT d = 1; d < client.right / 2 && d < client.bottom / 2; ++d) {
      LVHITTESTINFO hit{};
      hit.pt = {d, d};
      INT row = INT(SendMessageW(list, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
      if (row >= 0) return row;
    }
    return -1;
  }
  INT top = INT(SendMessageW(list, LVM_GETTOPINDEX, 0, 0));
  INT page = INT(SendMessageW(list, LVM_GETCOUNTPERPAGE, 0, 0));
  INT count = INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  // With top row 10, 20 rows per page and 100 rows, the smaller of 30 and 101 is 30 and the result
  // is row 29, the last one fully in view.
  INT last = top + page < count + 1 ? top + page : count + 1;
  return last - 1;
}

// Answers the messages that the explorer window passes on for this pane. It is not a window
// procedure of the list: in WM_SIZE, wParam points to the four INT values that FileLayout fills
// in.
QK_API LRESULT QkExpList_PaneProc(_expwndstate* state, HWND pane, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      HWND list = state->panes[EXPPANE_FILELIST];
      if (!list) list = FileCreate(state);
      if (!list) return 0;
      SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(state->smallIcons));
      if (state->flags & EXPF_LARGEICONS)
        SendMessageW(list, LVM_SETIMAGELIST, LVSIL_NORMAL, reinterpret_cast<LPARAM>(state->largeIcons));
      return 0;
    }
    case WM_DESTROY:
      QkExpPreview_StopAny(state, TRUE);
      QkExplorerEx_DestroyPaneWindow(state, EXPPANE_FILELIST);
      return 0;
    case WM_SIZE:
      return FileLayout(state, pane, reinterpret_cast<INT*>(wParam), lParam);
    case WM_NOTIFY:
      return FileNotify(state, state->panes[EXPPANE_FILELIST], wParam, lParam);
    case WM_TIMER:
      if (wParam != EXPTIMER_PREVIEW) return 0;
      // A window timer repeats until it is killed, so it is ended before the preview starts; one
      // request plays once.
      KillTimer(state->hwnd, EXPTIMER_PREVIEW);
      state->previewTimer = 0;
      if (QkExplorerEx_IsQueueMode(state))
        QkExpPreview_PlayQueue(state, TRUE);
      else
        QkExpPreview_Play(state);
      return 0;
  }
  return 0;
}

// The explorer control's private messages (EXPM_*) and its settings record.
#include <cstring>

#include "ui/explorer/qkexpwnd.h"

namespace {

// A null tree yields a null item, so callers that look up the selection need not check the pane
// first.
HTREEITEM FrameTreeSel(HWND tree) {
  return tree ? reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)) : nullptr;
}

// Turns a tree item into its record by way of the list that holds it. Both outputs are written
// even when the result is null, so a caller may still see a null list or an index that names no
// record.
_exprow* FrameRecord(HWND tree, HTREEITEM item, tQKLIST** parentList, INT* index) {
  tQKLIST* list = nullptr;
  INT i = QkExpTree_GetItemRecord(tree, item, &list);
  if (parentList) *parentList = list;
  if (index) *index = i;
  // Index 0 never counts as a record: with an itemCount of 3 the usable indices are 1 and 2.
  if (!list || i < 1 || i >= list->itemCount) return nullptr;
  return reinterpret_cast<_exprow**>(list->items)[i];
}

// Copies a record's name up to its first tab.
void FrameRowName(const _exprow* row, LPWSTR out, INT cch) {
  INT n = 0;
  // One place is held back for the terminator, so with cch 4 the name "ABCDE" comes out as "ABC".
  // cch must be at least 1, because the terminator is written even for an empty name.
  for (LPCWSTR p = ExpRow_Name(row); *p && *p != u'\t' && n < cch - 1; ++p) out[n++] = *p;
  out[n] = 0;
}

INT FrameListColumns(HWND list) {
  HWND header = list ? reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0)) : nullptr;
  INT n = header ? INT(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
  // The count is later used as the length of a column order row, which holds EXPCOLUMNS entries.
  // Without the upper limit a header with more columns would make the list view read or write past
  // that row.
  return n < 0 ? 0 : (n > EXPCOLUMNS ? EXPCOLUMNS : n);
}

void FrameEndTreeEdit(_expwndstate* s) {
  // TRUE makes the tree view cancel the label edit, so the half-typed name is dropped rather than
  // saved.
  if (HWND tree = s->panes[EXPPANE_TREE]) SendMessageW(tree, TVM_ENDEDITLABELNOW, TRUE, 0);
}

void FrameAppendSlash(LPWSTR path) {
  INT n = lstrlenW(path);
  // The slash and the new terminator need two places, so a path with EXPPATHLEN - 1 or more
  // characters is left as it is. An empty path becomes a lone backslash. The buffer must hold at
  // least EXPPATHLEN characters.
  if (n < EXPPATHLEN - 1 && (n == 0 || path[n - 1] != u'\\')) {
    path[n] = u'\\';
    path[n + 1] = 0;
  }
}

// The file list item at `index` selected or not, its other states kept.
void FrameSetListState(HWND list, INT index, UINT state) {
  LVITEMW item{};
  item.state = state;
  // The mask covers the focused, selected, cut and drop-hilite bits, so all four are overwritten.
  // A caller must pass in those it wants to keep; overlay and state image bits are untouched.
  item.stateMask = 15;
  SendMessageW(list, LVM_SETITEMSTATE, WPARAM(index), reinterpret_cast<LPARAM>(&item));
}

void FrameGetSettings(_expwndstate* s, _expsettings* out) {
  std::memset(out, 0, sizeof *out);
  // The storage and pattern list pointers are handed out without a new reference or a copy, so the
  // record only borrows them from the control.
  out->storage = s->storage;
  out->filterPatterns = s->filterPatterns;
  out->startPane = s->focusPane ? DWORD(GetDlgCtrlID(s->focusPane)) : 0;
  // A saved position other than -1 wins over the splitter's current rectangle.
  // QkExplorerEx_ApplySettings resets saved to -1 and places rect from these same two fields, so
  // the values make a round trip.
  out->treeWidth = DWORD(s->split[0].saved != -1 ? s->split[0].saved : s->split[0].rect.left);
  out->regionHeight = DWORD(s->split[1].saved != -1 ? s->split[1].saved : s->split[1].rect.top);
  out->previewDelay1 = s->previewDelay1;
  out->previewDelay2 = s->previewDelay2;
  DWORD f = 0;
  if (s->split[0].bits & EXPSPLIT_SHOWN) f |= EXPSET_TREE;
  if (s->split[1].bits & EXPSPLIT_SHOWN) f |= EXPSET_REGIONLIST;
  if (s->flags & EXPF_SHOWALL) f |= EXPSET_SHOWALL;
  if (s->flags & EXPF_AUTOPREVIEW) f |= EXPSET_AUTOPREVIEW;
  if (s->flags & EXPF_INFOLINE) f |= EXPSET_INFOLINE;
  if (s->flags & EXPF_DETAILS) f |= EXPSET_DETAILS;
  if (s->flags & EXPF_LISTVIEW) f |= EXPSET_LISTVIEW;
  if (s->flags & EXPF_ICONVIEW) f |= EXPSET_ICONVIEW;
  if (s->flags & EXPF_REGIONOPTION) f |= EXPSET_REGIONOPTION;
  out->flags = f;
  std::memcpy(out->columnSets, s->columnSets, sizeof out->columnSets);
  HWND list = s->panes[EXPPANE_FILELIST];
  // The stored widths of the set on display may be stale, so the list's live widths replace them
  // in the outgoing record. The loop ends at the first column the list doesn't have, and the
  // remaining entries keep their stored widths.
  if (list && s->currentColumnSet >= 0 && s->currentColumnSet < EXPCOLSETS) {
    for (INT c = 0; c < EXPCOLUMNS; ++c) {
      LVCOLUMNW col{};
      col.mask = LVCF_WIDTH;
      if (!SendMessageW(list, LVM_GETCOLUMNW, WPARAM(c), reinterpret_cast<LPARAM>(&col))) break;
      out->columnSets[s->currentColumnSet].widths[c] = WORD(col.cx);
    }
  }
  if (s->flags & EXPF_MEDIA) QkExpRegion_GetSettings(s, out);
  // While the window is disabled the tree's selection isn't consulted, and the path reported is
  // the start path, which FrameSetSettings fills in.
  if (IsWindowEnabled(s->hwnd)) {
    if (HWND tree = s->panes[EXPPANE_TREE]) QkExpTree_GetItemPath(tree, FrameTreeSel(tree), out->path);
  } else {
    lstrcpynW(out->path, s->startPath, EXPPATHLEN);
  }
}

void FrameSetSettings(_expwndstate* s, _expsettings* settings) {
  if (!settings) return;
  // This comes first because it can change settings->flags, and the panes are then given the same
  // record.
  QkExplorerEx_ApplySettings(s, settings);
  // The panes get WM_CREATE once more, with the settings record where a window normally finds its
  // creation parameter. cs and the record need to live only for the duration of this call.
  CREATESTRUCTW cs{};
  cs.lpCreateParams = settings;
  QkExplorerEx_BroadcastToPanes(s, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs));
  QkExplorerEx_Relayout(s);
  // QkExplorerEx_ApplySettings sets the other three edges of this splitter but not its top, which
  // follows the band's height.
  s->split[0].rect.top = s->bandHeight;
  s->startPane = settings->startPane;
  lstrcpynW(s->startPath, settings->path, EXPPATHLEN);
  QkExplorerEx_StartUp(s);
}

// Brings the stored order of the set on display up to date from the list, then copies out the
// orders of all sets. The caller's buffer must be as large as the whole columnOrders array.
void FrameGetColumnOrders(_expwndstate* s, INT* out) {
  std::memset(out, 0, sizeof s->columnOrders);
  HWND list = s->panes[EXPPANE_FILELIST];
  INT n = FrameListColumns(list);
  if (n > 0 && s->currentColumnSet >= 0 && s->currentColumnSet < EXPCOLSETS)
    SendMessageW(list, LVM_GETCOLUMNORDERARRAY, WPARAM(n), reinterpret_cast<LPARAM>(s->columnOrders[s->currentColumnSet]));
  std::memcpy(out, s->columnOrders, sizeof s->columnOrders);
}

void FrameSetColumnOrders(_expwndstate* s, const INT* in) {
  std::memcpy(s->columnOrders, in, sizeof s->columnOrders);
  // Two equal leading entries can't be part of a valid order, so such a set is reset to 0, 1, 2
  // and so on. A zero-filled record is caught this way, since its first two entries are both 0.
  for (auto& order : s->columnOrders)
    if (order[0] == order[1])
      for (INT i = 0; i < EXPCOLUMNS; ++i) order[i] = i;
  HWND list = s->panes[EXPPANE_FILELIST];
  INT n = FrameListColumns(list);
  // The orders are stored in any case, but the list is told only when header dragging and the
  // details view are on and a valid set is on display.
  if ((s->flags & EXPF_HEADERDRAG) && (s->flags & EXPF_DETAILS) && s->currentColumnSet >= 0 &&
      s->currentColumnSet < EXPCOLSETS && n > 0)
    SendMessageW(list, LVM_SETCOLUMNORDERARRAY, WPARAM(n), reinterpret_cast<LPARAM>(s->columnOrders[s->currentColumnSet]));
}

// Finds what lies under a screen point: a list row first, then a tree item, then the list's empty
// area. target holds the row number for a list hit and the tree item's handle otherwise, and
// folderPath is set only for a tree hit. pathBuffer must have room for EXPPATHLEN characters.
LRESULT FrameHitTest(_expwndstate* s, WPARAM wParam, _expdroptarget* t) {
  HWND list = s->panes[EXPPANE_FILELIST], tree = s->panes[EXPPANE_TREE];
  if (!t || !t->pathBuffer) return 0;
  // The casts to short keep the sign, which matters on monitors left of or above the primary one:
  // a low word of 0xFFF6 means x = -10, not 65526.
  POINT screen{short(LOWORD(wParam)), short(HIWORD(wParam))};
  INT hit = -1;
  if (list) {
    LVHITTESTINFO info{};
    info.pt = screen;
    ScreenToClient(list, &info.pt);
    hit = INT(SendMessageW(list, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)));
  }
  if (hit < 0) {
    if (!tree) return 0;
    TVHITTESTINFO info{};
    info.pt = screen;
    ScreenToClient(tree, &info.pt);
    auto item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)));
    if (item) {
      t->index = QkExpTree_GetItemRecord(tree, item, &t->list);
      QkExpTree_GetItemPath(tree, item, t->pathBuffer);
      t->folderPath = t->pathBuffer;
      t->target = reinterpret_cast<ULONG_PTR>(item);
      return 1;
    }
    // Over the list but on no row, the selected folder is described in the target, yet the result
    // is still 0. A caller can therefore find usable fields after a 0 in this case.
    RECT rc{};
    if (!list || !GetWindowRect(list, &rc) || !PtInRect(&rc, screen)) return 0;
    HTREEITEM sel = FrameTreeSel(tree);
    if (!sel) return 0;
    t->index = QkExpTree_GetItemRecord(tree, sel, &t->list);
    QkExpTree_GetItemPath(tree, sel, t->pathBuffer);
    t->folderPath = nullptr;
    t->target = reinterpret_cast<ULONG_PTR>(sel);
    return 0;
  }
  HTREEITEM sel = FrameTreeSel(tree);
  tQKLIST* folder = tree ? QkExpTree_GetChildList(tree, sel) : nullptr;
  // The row's position on screen isn't its place in the folder's record list, so the record index
  // is fetched from the row itself.
  INT index = QkExpList_GetItemParam(s, hit);
  t->list = folder;
  t->index = index;
  INT n = tree ? QkExpTree_GetItemPath(tree, sel, t->pathBuffer) : 0;
  if (folder && index >= 1 && index < folder->itemCount) {
    WCHAR name[EXPPATHLEN];
    FrameRowName(reinterpret_cast<_exprow**>(folder->items)[index], name, EXPPATHLEN);
    // n is the length of the folder path. For "C:\a" it is 4, so the backslash goes to position 4,
    // the name starts at 5, and the copy is limited to the space left after that.
    if (n < EXPPATHLEN - 1) {
      t->pathBuffer[n++] = u'\\';
      lstrcpynW(t->pathBuffer + n, name, EXPPATHLEN - n);
    }
  }
  t->folderPath = nullptr;
  t->target = ULONG_PTR(hit);
  return 1;
}

// wParam 0 addresses the file list, with lParam as the row, and any other value addresses the
// tree, with lParam as the item. A negative row just removes the present highlight, and a null
// tree item does the same there.
void FrameSetDropHilite(_expwndstate* s, WPARAM wParam, LPARAM lParam) {
  if (wParam == 0) {
    if (HWND list = s->panes[EXPPANE_FILELIST]) {
      INT old = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_DROPHILITED));
      if (old >= 0) {
        // The row's states are read first and written back with one bit changed, because
        // FrameSetListState would otherwise clear its selection and focus.
        UINT st = UINT(SendMessageW(list, LVM_GETITEMSTATE, WPARAM(old), 15));
        FrameSetListState(list, old, st & ~LVIS_DROPHILITED);
      }
      if (INT(lParam) >= 0) {
        UINT st = UINT(SendMessageW(list, LVM_GETITEMSTATE, WPARAM(lParam), 15));
        FrameSetListState(list, INT(lParam), st | LVIS_DROPHILITED);
      }
    }
  } else if (HWND tree = s->panes[EXPPANE_TREE]) {
    SendMessageW(tree, TVM_SELECTITEM, TVGN_DROPHILITE, lParam);
  }
  s->dragFlags |= 0x8u;
}

void FrameSelectFirstRootIfNone(HWND tree) {
  if (tree && !FrameTreeSel(tree))
    if (auto root = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)))
      SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(root));
}

// Refreshes as little as possible after a change to a file. If the file lies in the selected
// folder, only that folder is refreshed and the list's scroll position is restored. Otherwise the
// file's folder is refreshed in root list mode, and the whole tree in the other mode. Without a
// file name or a selection the whole tree is refreshed too.
void FrameRefreshForFile(_expwndstate* s, LPCWSTR file) {
  HWND tree = s->panes[EXPPANE_TREE], list = s->panes[EXPPANE_FILELIST];
  FrameEndTreeEdit(s);
  if (!file || !file[0] || !tree) {
    QkExpTree_Refresh(s);
    FrameSelectFirstRootIfNone(tree);
    return;
  }
  WCHAR folder[EXPPATHLEN];
  lstrcpynW(folder, file, EXPPATHLEN);
  // Cuts the file name off at the last separator of either kind: "C:\a\b.txt" has it at position 4
  // and leaves "C:\a". A name without a separator leaves an empty folder.
  INT cut = -1;
  for (INT i = 0; folder[i]; ++i)
    if (folder[i] == u'\\' || folder[i] == u'/') cut = i;
  folder[cut >= 0 ? cut : 0] = 0;
  HTREEITEM sel = FrameTreeSel(tree);
  if (!sel) {
    QkExpTree_Refresh(s);
    FrameSelectFirstRootIfNone(tree);
    return;
  }
  WCHAR display[EXPPATHLEN], storagePath[EXPPATHLEN] = {};
  QkExpTree_GetItemPath(tree, sel, display);
  tQKLIST* parentList = nullptr;
  INT index = 0;
  FrameRecord(tree, sel, &parentList, &index);
  _EXPMSG r{};
  // The tree's display path need not match the path the storage uses, so the storage translates it
  // before it is compared with the file's folder.
  r.code = EXPS_RESOLVEPATH;
  r.rows = parentList;
  r.index = index;
  r.first = display;
  r.second = storagePath;
  QkExplorerEx_Storage(s, &r);
  // Both paths get a closing backslash, so that "C:" and "C:\" compare as the same folder.
  FrameAppendSlash(storagePath);
  FrameAppendSlash(folder);
  if (lstrcmpiW(storagePath, folder) != 0) {
    if (s->flags & EXPF_ROOTLIST) {
      INT n = lstrlenW(folder);
      if (n > 0 && folder[n - 1] == u'\\') folder[n - 1] = 0;
      if (HTREEITEM item = QkExpCombo_ResolvePath(s, folder)) QkExpTree_RefreshItem(s, item, -1);
    } else {
      QkExpTree_Refresh(s);
    }
    return;
  }
  // The scroll position has to be read before the refresh, which may refill the list.
  INT top = list ? INT(SendMessageW(list, LVM_GETTOPINDEX, 0, 0)) : 0;
  INT perPage = list ? INT(SendMessageW(list, LVM_GETCOUNTPERPAGE, 0, 0)) : 0;
  QkExpTree_RefreshItem(s, sel, 0);
  INT count = list ? INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)) : 0;
  if (list && top != 0 && count > perPage) {
    // With top 20, 10 rows per page and 50 rows, last is 29. Showing row 29 and then row 20 brings
    // rows 20 to 29 back into view; asking for row 20 alone could leave it at the bottom edge.
    // Both rows are limited to the new count, as the list may have become shorter.
    INT last = (top + perPage < count ? top + perPage : count) - 1;
    SendMessageW(list, LVM_ENSUREVISIBLE, WPARAM(last), TRUE);
    SendMessageW(list, LVM_ENSUREVISIBLE, WPARAM(top < count - 1 ? top : count - 1), FALSE);
  }
}

// Describes the context item if there is one, else the selected item. wParam may point to a place
// for the record's private data and lParam to a list that gets one file entry appended. Either may
// be null, and the result is 1 if at least one was delivered.
LRESULT FrameGetFolderInfo(_expwndstate* s, WPARAM wParam, LPARAM lParam) {
  HWND tree = s->panes[EXPPANE_TREE];
  HTREEITEM item = s->contextItem ? s->contextItem : FrameTreeSel(tree);
  if (!item || !tree) return 0;
  tQKLIST* parentList = nullptr;
  INT index = 0;
  _exprow* row = FrameRecord(tree, item, &parentList, &index);
  if (!row) return 0;
  LRESULT done = 0;
  if (wParam) {
    *reinterpret_cast<void**>(wParam) = row->privateData;
    done = 1;
  }
  if (auto* out = reinterpret_cast<tQKLIST*>(lParam)) {
    auto* fi = static_cast<_expfileitem*>(std::calloc(1, sizeof(_expfileitem)));
    if (fi) {
      WCHAR display[EXPPATHLEN];
      QkExpTree_GetItemPath(tree, item, display);
      _EXPMSG r{};
      r.code = EXPS_RESOLVEPATH;
      r.rows = parentList;
      r.index = index;
      r.first = display;
      r.second = fi->path;
      QkExplorerEx_Storage(s, &r);
      // The storage wrote this buffer, so its last character is forced to zero to make sure the
      // path ends.
      fi->path[EXPPATHLEN - 1] = 0;
      fi->row = row;
      fi->rowFlags = row->flags;
      fi->entryFlags = EXPFILE_FOCUSED;
      if (SUCCEEDED(QkList_AllocAndInsertItem(out, fi, sizeof *fi, out->itemCount, nullptr))) done = 1;
      // The entry is freed whether or not the insert succeeded, so the list must hold its own
      // memory for it and not this pointer.
      std::free(fi);
    }
  }
  return done;
}

// Refreshes the folder at a path while trying to leave the user's selection where it was. A path
// that isn't found in the tree is ignored.
void FrameRefreshPath(_expwndstate* s, LPCWSTR path) {
  HWND tree = s->panes[EXPPANE_TREE], list = s->panes[EXPPANE_FILELIST];
  if (!tree || !path) return;
  HTREEITEM item = QkExpTree_FindItemByPath(tree, TVI_ROOT, path);
  if (!item) return;
  // The anchor row, the selected path and its expanded state are all taken before the refresh. The
  // path is needed because the refresh may replace the selected item, after which the old handle
  // serves only for comparison.
  INT anchor = QkExpList_GetAnchorRow(s);
  HTREEITEM sel = FrameTreeSel(tree);
  WCHAR selPath[EXPPATHLEN] = {};
  QkExpTree_GetItemPath(tree, sel, selPath);
  BOOL expanded = sel ? QkExpTree_IsExpanded(tree, sel) : FALSE;
  QkExpTree_RefreshItem(s, item, -1);
  if (FrameTreeSel(tree) != sel && selPath[0]) QkExpTree_SelectPath(s, selPath, TRUE, expanded);
  // The list shows the selected folder, so it is refilled only if that is the folder just
  // refreshed. The anchor is limited to the new count: anchor 40 with 30 rows left scrolls to row
  // 29.
  if (selPath[0] && lstrcmpiW(path, selPath) == 0) {
    if (HTREEITEM now = FrameTreeSel(tree)) QkExpList_Fill(s, QkExpTree_GetChildList(tree, now), FALSE);
    INT count = list ? INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)) : 0;
    if (count > 0) SendMessageW(list, LVM_ENSUREVISIBLE, WPARAM(anchor < count - 1 ? anchor : count - 1), FALSE);
  }
}

// Selects the folder that holds the first path, then marks each list row whose full path is among
// those given. Paths outside that folder match no row.
void FrameSelectFiles(_expwndstate* s, tQKLIST* paths) {
  HWND tree = s->panes[EXPPANE_TREE], list = s->panes[EXPPANE_FILELIST];
  if (!tree || !paths || paths->itemCount < 1) return;
  FrameEndTreeEdit(s);
  HTREEITEM old = FrameTreeSel(tree);
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, 0);
  auto pathAt = [&](INT i) { return reinterpret_cast<LPCWSTR*>(paths->items)[i]; };
  WCHAR probe[EXPPATHLEN];
  lstrcpynW(probe, pathAt(0), EXPPATHLEN);
  bool whole = true;
  HTREEITEM found = nullptr;
  // Shortens the first path until the tree can select it: "C:\a\b.txt", then "C:\a", then "C:".
  // When no backslash is left to cut at, the search has failed and the former selection is put
  // back.
  for (;;) {
    found = QkExpTree_SelectPath(s, probe, TRUE, TRUE);
    if (found) break;
    INT cut = -1;
    for (INT i = 0; probe[i]; ++i)
      if (probe[i] == u'\\') cut = i;
    if (cut < 0) break;
    probe[cut] = 0;
    whole = false;
  }
  if (!found) {
    if (old) SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(old));
    return;
  }
  // The uncut path is itself a tree item, so there is no file row to mark and the remaining paths
  // aren't looked at.
  if (whole) {
    SetFocus(tree);
    return;
  }
  QkExpTree_RefreshItem(s, found, 0);
  if (!list) return;
  tQKLIST* folder = QkExpTree_GetChildList(tree, found);
  WCHAR folderPath[EXPPATHLEN];
  QkExpTree_GetItemPath(tree, found, folderPath);
  INT count = INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)), first = -1, selected = 0;
  for (INT i = 0; i < count; ++i) {
    INT index = QkExpList_GetItemParam(s, i);
    if (!folder || index < 1 || index >= folder->itemCount) continue;
    // Twice EXPPATHLEN is just enough: up to EXPPATHLEN - 1 characters of folder, one backslash,
    // and EXPPATHLEN for the name with its terminator.
    WCHAR full[EXPPATHLEN * 2], name[EXPPATHLEN];
    FrameRowName(reinterpret_cast<_exprow**>(folder->items)[index], name, EXPPATHLEN);
    lstrcpynW(full, folderPath, EXPPATHLEN);
    INT n = lstrlenW(full);
    full[n++] = u'\\';
    lstrcpynW(full + n, name, EXPPATHLEN);
    // The break counts a row once even if its path was given twice, so the number sent with
    // EXPN_SELCOUNT is one of rows, not of paths.
    for (INT p = 0; p < paths->itemCount; ++p)
      if (lstrcmpiW(full, pathAt(p)) == 0) {
        FrameSetListState(list, i, LVIS_SELECTED);
        if (first < 0) first = i;
        ++selected;
        break;
      }
  }
  if (first >= 0) SendMessageW(list, LVM_ENSUREVISIBLE, WPARAM(first), FALSE);
  _expnotify n{};
  n.data = ULONG_PTR(selected);
  QkExplorerEx_Notify(s, EXPN_SELCOUNT, &n);
  SetFocus(list);
}

// Resolves the path to a tree item, then selects that item by its display path. The result is 1
// only if both steps succeed; a label edit is cancelled even when the path is empty.
LRESULT FrameGotoPath(_expwndstate* s, LPCWSTR path) {
  FrameEndTreeEdit(s);
  if (!path || !path[0]) return 0;
  WCHAR copy[EXPWORKPATHLEN + 1];
  lstrcpynW(copy, path, EXPWORKPATHLEN);
  FrameAppendSlash(copy);
  HTREEITEM item = QkExpCombo_ResolvePath(s, copy);
  if (!item) return 0;
  WCHAR display[EXPPATHLEN];
  QkExpTree_GetItemPath(s->panes[EXPPANE_TREE], item, display);
  return QkExpTree_SelectPath(s, display, TRUE, TRUE) ? 1 : 0;
}

bool FrameIsDriveName(LPCWSTR name) {
  WCHAR c = name[0];
  // The second character is read only after the first proved to be a letter, so an empty name is
  // never read past its end.
  return ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) && name[1] == u':';
}

// Refreshes the drives whose bits are set in the mask, with bit 0 for A. The drive that holds the
// selection is refreshed in place, while the others are merely reset.
void FrameDrivesChanged(_expwndstate* s, DWORD mask) {
  HWND tree = s->panes[EXPPANE_TREE];
  if (!mask || !tree) return;
  // A start-up walk still running is finished first: resetting a drive frees the child lists
  // below it, one of which the walk's worker may be filling.
  QkExpNav_Finish(s);
  // With the window disabled there is treated as being no selection, so each affected drive takes
  // the reset path.
  HTREEITEM sel = IsWindowEnabled(s->hwnd) ? FrameTreeSel(tree) : nullptr;
  HTREEITEM selDrive = nullptr;
  // Climbs from the selected item towards the root to find the drive it belongs to. The item
  // itself is tested first, so a selected drive is its own selDrive.
  for (HTREEITEM it = sel; it; it = reinterpret_cast<HTREEITEM>(
                                   SendMessageW(tree, TVM_GETNEXTITEM, TVGN_PARENT, reinterpret_cast<LPARAM>(it)))) {
    _exprow* row = FrameRecord(tree, it, nullptr, nullptr);
    if (row && FrameIsDriveName(ExpRow_Name(row))) {
      selDrive = it;
      break;
    }
  }
  HTREEITEM computer = QkExpTree_FindByType(tree, TVI_ROOT, EXPROW_TYPE_MYCOMPUTER);
  if (!computer) return;
  auto next = [&](UINT how, HTREEITEM it) {
    return reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(it)));
  };
  // The next sibling is asked for after the current drive has been handled, so the drive's own
  // item must survive its refresh or reset.
  for (HTREEITEM drive = next(TVGN_CHILD, computer); drive; drive = next(TVGN_NEXT, drive)) {
    tQKLIST* parentList = nullptr;
    INT index = 0;
    _exprow* row = FrameRecord(tree, drive, &parentList, &index);
    if (!row || !FrameIsDriveName(ExpRow_Name(row))) continue;
    WCHAR letter = ExpRow_Name(row)[0];
    // The letter C, in either case, gives bit 2, which the mask holds as 0x4.
    INT bit = (letter >= u'a' ? letter - u'a' : letter - u'A');
    if (bit < 0 || bit > 31 || !(mask & (1u << bit))) continue;
    // True when the selection lies somewhere inside this drive rather than on it. In that case the
    // selection is moved up to the drive at the end.
    bool below = sel && sel != drive && selDrive == drive;
    if (drive == sel || drive == selDrive)
      QkExpTree_RefreshItem(s, drive, QkExpList_GetAnchorRow(s));
    else
      QkExpTree_ResetItem(s, drive);
    _EXPMSG r{};
    r.code = EXPS_REFRESHDRIVE;
    r.rows = parentList;
    r.index = index;
    HRESULT hr = QkExplorerEx_Storage(s, &r);
    // The answer is read as signed, so a value with its top bit set doesn't count as positive. The
    // index is checked and the record read again, because the storage has handled a message about
    // this list in between.
    if (hr >= 0 && LONGLONG(r.answer) > 0 && index < parentList->itemCount) {
      WCHAR name[EXPPATHLEN];
      FrameRowName(reinterpret_cast<_exprow**>(parentList->items)[index], name, EXPPATHLEN);
      QkExpTree_SetItemText(tree, drive, name);
    }
    if (below) SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(drive));
  }
}

}  // namespace

// Switches the control to the storage and options in the record. FALSE means that nothing in the
// control has changed; past the image list check it no longer fails. The caller's record may be
// altered, so it must be writable.
QK_API BOOL QkExplorerEx_ApplySettings(_expwndstate* state, _expsettings* settings) {
  if (!settings || !settings->storage) return FALSE;
  IExpStorage* storage = settings->storage;
  // The new storage is asked first, so that a refusal leaves the old storage and everything it
  // holds in place.
  _EXPMSG nav{};
  nav.code = EXPS_QUERYNAVBAND;
  bool navBand = storage->Message(&nav) >= 0 && (nav.answer & 1);
  HIMAGELIST smallIcons = nullptr, largeIcons = nullptr;
  _EXPMSG images{};
  images.code = EXPS_GETIMAGELISTS;
  images.fourth = reinterpret_cast<ULONG_PTR>(&smallIcons);
  images.third = reinterpret_cast<ULONG_PTR>(&largeIcons);
  HRESULT hr = storage->Message(&images);
  // Large icons are required only of a control that uses them; small ones are needed in any case.
  if (hr < 0 || !smallIcons || ((state->flags & EXPF_LARGEICONS) && !largeIcons)) return FALSE;

  if (state->storage) {
    QkExpTree_Detach(state);
    state->storage->Release();
    state->storage = nullptr;
    if (HWND list = state->panes[EXPPANE_FILELIST]) {
      // Drawing is held back while the rows go, so the list repaints once rather than during the
      // deletion.
      SendMessageW(list, WM_SETREDRAW, FALSE, 0);
      SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
      SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    }
    state->currentListing = nullptr;
  }
  state->storage = storage;
  // Only the flags named here are recomputed. Others, such as EXPF_MEDIA, EXPF_COMPACT and
  // EXPF_HEADERDRAG, carry over from the old state.
  const DWORD fromSettings = EXPF_SHOWALL | EXPF_AUTOPREVIEW | EXPF_INFOLINE | EXPF_DETAILS | EXPF_LISTVIEW |
                             EXPF_ICONVIEW | EXPF_REGIONOPTION | EXPF_QUEUE | EXPF_NAVBAND | EXPF_ROOTLIST;
  DWORD f = state->flags & ~fromSettings, in = settings->flags;
  if (in & EXPSET_SHOWALL) f |= EXPF_SHOWALL;
  if (in & EXPSET_AUTOPREVIEW) f |= EXPF_AUTOPREVIEW;
  if (in & EXPSET_INFOLINE) f |= EXPF_INFOLINE;
  if (in & EXPSET_DETAILS) f |= EXPF_DETAILS;
  if (in & EXPSET_LISTVIEW) f |= EXPF_LISTVIEW;
  if (in & EXPSET_ICONVIEW) f |= EXPF_ICONVIEW;
  if (in & EXPSET_REGIONOPTION) f |= EXPF_REGIONOPTION;
  if (in & EXPSET_QUEUE) f |= EXPF_QUEUE;
  // No column set is on display yet. The functions that index columnSets or columnOrders by this
  // value check for the negative number first.
  state->currentColumnSet = -1;
  state->selectAll = 0;
  for (INT set = 0; set < EXPCOLSETS; ++set) {
    _expcolumnset& c = state->columnSets[set];
    c = settings->columnSets[set];
    // Zero stands for "not set", so a zero-filled record still gives columns 100 wide, sorted by
    // column 1.
    for (WORD& w : c.widths)
      if (w == 0) w = 100;
    if (c.sortColumn == 0) c.sortColumn = 1;
  }
  if (navBand) {
    f |= EXPF_NAVBAND | EXPF_ROOTLIST;
  } else {
    // Without a navigation band the tree is forced on and the region list off. This is written
    // into the caller's record because the splitter code below, and the panes that
    // FrameSetSettings informs, work from those flags.
    settings->flags = (settings->flags | EXPSET_TREE) & ~EXPSET_REGIONLIST;
  }
  state->flags = f;
  state->smallIcons = smallIcons;
  state->largeIcons = largeIcons;
  state->firstOwnIcon = images.index;

  INT frame = GetSystemMetrics(SM_CXFRAME);
  RECT client{};
  GetClientRect(state->hwnd, &client);
  INT cw = client.right - client.left, ch = client.bottom - client.top;
  _expsplitter& tree = state->split[0];
  _expsplitter& region = state->split[1];
  // With a treeWidth of 200 and a frame of 4, the splitter spans 200 to 204 and the region begins
  // at 204.
  tree.rect.left = LONG(settings->treeWidth);
  tree.rect.right = LONG(settings->treeWidth) + frame;
  tree.rect.bottom = ch;
  tree.saved = -1;
  tree.bits = EXPSPLIT_ALONGX;
  region.rect.left = 0;
  if (settings->flags & EXPSET_TREE) {
    if (state->flags & EXPF_COMPACT) {
      // A compact control has no visible tree splitter: it is collapsed onto the right edge and
      // the region's left edge goes there too.
      tree.rect.left = tree.rect.right = region.rect.left = cw;
    } else {
      tree.bits |= EXPSPLIT_SHOWN;
      region.rect.left = tree.rect.right;
    }
  }
  region.rect.top = LONG(settings->regionHeight);
  region.rect.bottom = LONG(settings->regionHeight) + frame;
  region.rect.right = cw;
  region.saved = -1;
  region.bits = 2;
  if ((state->flags & EXPF_MEDIA) && (settings->flags & EXPSET_REGIONLIST)) region.bits |= EXPSPLIT_SHOWN;

  state->previewDelay1 = settings->previewDelay1 ? settings->previewDelay1 : 1000;
  state->previewDelay2 = settings->previewDelay2 ? settings->previewDelay2 : 1000;
  // The control owns the pattern list it was given; one that it is handed again is kept.
  if (state->filterPatterns && state->filterPatterns != settings->filterPatterns) QkList_Destroy(state->filterPatterns);
  state->filterPatterns = settings->filterPatterns;
  state->filterContext = settings->filterContext;
  state->filterProc = settings->filterProc;

  // This reference belongs to the control and is given back by the Release above when the next
  // storage takes over.
  storage->AddRef();
  state->previewPath[0] = 0;
  state->previewRow = nullptr;
  state->clientData = nullptr;

  _EXPMSG extra{};
  extra.code = EXPS_QUERYEXTRAOPTION;
  // If the storage doesn't answer this query, the flag keeps its former value. The drop feedback
  // flag below is cleared beforehand instead, so there a failed query means off.
  if (storage->Message(&extra) >= 0) state->flags = (state->flags & ~EXPF_NOCTRLCOPY) | ((extra.answer & 1) ? EXPF_NOCTRLCOPY : 0);
  state->flags &= ~EXPF_DROPFEEDBACK;
  _EXPMSG feedback{};
  feedback.code = EXPS_HASDROPFEEDBACK;
  if (storage->Message(&feedback) >= 0 && (feedback.answer & 1)) state->flags |= EXPF_DROPFEEDBACK;
  return TRUE;
}

// Dispatches the private messages to the functions above and to the panes' own code. The enabled
// state is read once on entry, and several requests that would change the tree or the settings are
// ignored while the window is disabled. Unknown messages go to DefWindowProcW.
QK_API LRESULT QkExplorerEx_FrameProc(_expwndstate* s, UINT message, WPARAM wParam, LPARAM lParam) {
  const bool enabled = IsWindowEnabled(s->hwnd) != FALSE;
  switch (message) {
    case EXPM_SETCOMBOSEL:
      if (INT(wParam) != -1) QkExpCombo_SetSel(s, INT(wParam));
      return 0;
    case EXPM_SETNOTIFYWINDOW:
      s->notifyWnd = reinterpret_cast<HWND>(lParam);
      QkExpToolbar_Rebuild(s);
      return 0;
    case EXPM_GETSETTINGS:
      if (lParam) FrameGetSettings(s, reinterpret_cast<_expsettings*>(lParam));
      return 0;
    case EXPM_SETSETTINGS:
      if (enabled) FrameSetSettings(s, reinterpret_cast<_expsettings*>(lParam));
      return 0;
    case EXPM_SETPREVIEWDELAY:
      // A zero is stored as it is here, whereas QkExplorerEx_ApplySettings turns a zero delay into
      // 1000.
      s->previewDelay1 = s->previewDelay2 = DWORD(lParam);
      return 0;
    case EXPM_GETSELECTEDFILES:
      return lParam ? QkExpList_GetSelectedFiles(s, reinterpret_cast<tQKLIST*>(lParam), DWORD(wParam) != 0) : 0;
    case EXPM_GETCOLUMNORDERS:
      if (lParam) FrameGetColumnOrders(s, reinterpret_cast<INT*>(lParam));
      return 0;
    case EXPM_SETCOLUMNORDERS:
      if (enabled && lParam) FrameSetColumnOrders(s, reinterpret_cast<const INT*>(lParam));
      return 0;
    case EXPM_HITTEST:
      return FrameHitTest(s, wParam, reinterpret_cast<_expdroptarget*>(lParam));
    case EXPM_SETDROPHILITE:
      FrameSetDropHilite(s, wParam, lParam);
      return 0;
    case EXPM_REFRESHFORFILE:
      if (enabled) FrameRefreshForFile(s, reinterpret_cast<LPCWSTR>(lParam));
      return 0;
    case EXPM_SETCLIENTDATA:
      s->clientData = reinterpret_cast<void*>(lParam);
      return EXPM_CLIENTDATARESULT;
    case EXPM_GETFOLDERINFO:
      return FrameGetFolderInfo(s, wParam, lParam);
    case EXPM_REFRESHPATH:
      if (enabled) FrameRefreshPath(s, reinterpret_cast<LPCWSTR>(lParam));
      return 0;
    case EXPM_RENAME:
      // The request takes the same path as the menu command. SendMessageW returns only after the
      // command has been handled, so the sender waits for it.
      SendMessageW(s->hwnd, WM_COMMAND, EXPCMD_RENAME, 0);
      return 0;
    case EXPM_DELETE:
      SendMessageW(s->hwnd, WM_COMMAND, EXPCMD_DELETE, 0);
      return 0;
    case EXPM_SELECTALL:
      // The flag is up only while the rows are being selected, so code that runs during the call
      // can tell a bulk selection from a single one.
      s->selectAll = 1;
      QkExpList_SelectAll(s);
      s->selectAll = 0;
      return 0;
    case EXPM_SELECTFILES:
      if (enabled) FrameSelectFiles(s, reinterpret_cast<tQKLIST*>(lParam));
      return 0;
    case EXPM_NEWFOLDER:
      QkExplorerEx_NewFolder(s, wParam != 0, FALSE);
      return 0;
    case EXPM_ADDFAVORITE:
      SendMessageW(s->hwnd, WM_COMMAND, EXPCMD_ADDFAVORITE, 0);
      return 0;
    case EXPM_DRAGOVER: {
      POINT pt{short(LOWORD(lParam)), short(HIWORD(lParam))};
      // A null list in wParam means the drag has left the control.
      return wParam ? QkExpDrag_HostDragOver(s, reinterpret_cast<tQKLIST*>(wParam), pt) : QkExpDrag_HostDragLeave(s);
    }
    case EXPM_DROP:
    case EXPM_DROPCOPY: {
      POINT pt{short(LOWORD(lParam)), short(HIWORD(lParam))};
      return QkExpDrag_HostDrop(s, reinterpret_cast<tQKLIST*>(wParam), pt, message == EXPM_DROPCOPY);
    }
    case EXPM_PLAY:
      if (QkExplorerEx_IsQueueMode(s)) {
        s->preview->paused = 0;
        QkExpPreview_StartQueue(s, lParam != 0, TRUE);
      } else {
        QkExpPreview_Start(s, lParam != 0);
      }
      return 0;
    case EXPM_STOP:
      SendMessageW(s->hwnd, WM_COMMAND, EXPCMD_PREVIEWSTOP, 0);
      return 0;
    case EXPM_GETALLFILES:
      return lParam ? QkExpList_GetAllFiles(s, reinterpret_cast<tQKLIST*>(lParam)) : 0;
    case EXPM_RESETMARGIN:
      s->topMargin = 4;
      return 0;
    case EXPM_NAVSTEPDONE:
      // Only the worker of a running walk posts it; a stray one finds no walk and does nothing.
      if (s->navThread && !s->navStop.load()) QkExpNav_StepDone(s);
      return 0;
    case EXPM_GOTOPATH:
      return enabled ? FrameGotoPath(s, reinterpret_cast<LPCWSTR>(lParam)) : 0;
    case EXPM_DRIVESCHANGED:
      // Not held back for a disabled window, because FrameDrivesChanged deals with that state
      // itself.
      FrameDrivesChanged(s, DWORD(lParam));
      return 0;
    case EXPM_SETTOOLBARPAINT: {
      auto paint = reinterpret_cast<EXPTOOLBARPAINTPROC>(wParam);
      // Setting the same procedure again causes no repaint.
      if (paint != s->toolbarPaint) {
        s->toolbarPaint = paint;
        if (HWND toolbar = s->panes[EXPPANE_TOOLBAR]) InvalidateRect(toolbar, nullptr, TRUE);
      }
      return 0;
    }
  }
  return DefWindowProcW(s->hwnd, message, wParam, lParam);
}

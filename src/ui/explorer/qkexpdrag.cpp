// Drag and drop and the splitters of the explorer. The explorer tracks the mouse itself, with the
// capture on its window: it moves the two splitter bars, drags file rows onto folders of the file
// list or the tree (copy or move through the storage), reorders rows of a reorderable folder, and
// reports drags that leave it to the host. Host drags over the explorer come as EXPM_DRAGOVER,
// EXPM_DROP and EXPM_DROPCOPY.
#include <cstring>
#include <string>

#include "ui/explorer/qkexpactions.h"
#include "base/qktextutil.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// ---- small helpers --------------------------------------------------------------------------------
HWND DrList(_expwndstate* s) { return s->panes[EXPPANE_FILELIST]; }
HWND DrTree(_expwndstate* s) { return s->panes[EXPPANE_TREE]; }

// IsChild does not count a window as its own child, so equality is tested separately.
bool DrWithin(HWND window, HWND ancestor) { return window && ancestor && (window == ancestor || IsChild(ancestor, window)); }

bool DrOver(HWND window, POINT screen) {
  RECT rc;
  return window && IsWindowVisible(window) && GetWindowRect(window, &rc) && PtInRect(&rc, screen);
}

POINT DrCursor() {
  POINT p{};
  GetCursorPos(&p);
  return p;
}

POINT DrToClient(HWND hwnd, POINT screen) {
  ScreenToClient(hwnd, &screen);
  return screen;
}

HCURSOR DrLoadCursor(UINT id) {
  if (id == EXPCURSOR_NO) return LoadCursorW(nullptr, IDC_NO);
  return QkGetUICursor(id);
}

// dragCursorId holds the cursor set last, which lets repeated mouse moves skip loading and setting
// the same one again.
void DrSetCursor(_expwndstate* s, UINT id) {
  if (s->dragCursorId == id) return;
  s->dragCursorId = id;
  SetCursor(DrLoadCursor(id));
}

// The pointer is taken by reference so that the caller's field becomes null; a second call on the
// same field then does nothing.
void DrDestroyList(tQKLIST*& list) {
  if (!list) return;
  QkList_DeleteList(list, 0, list->itemCount, TRUE);
  QkList_Destroy(list);
  list = nullptr;
}

// Index 0 is refused like an index past the end, so a failed lookup that yields 0 ends in a null
// record.
_exprow* DrRecord(tQKLIST* rows, INT index) {
  if (!rows || index < 1 || index >= rows->itemCount) return nullptr;
  return reinterpret_cast<_exprow**>(rows->items)[index];
}

// A drop target: the record, the row list it belongs to with its index, and its display path.
struct DrTarget {
  // A null row means there is no target. The functions that build targets return a default
  // DrTarget when the lookup fails, and callers test this field before they use the others.
  _exprow* row = nullptr;
  tQKLIST* rows = nullptr;
  INT index = 0;
  std::u16string path;
};

std::u16string DrCurrentPath(_expwndstate* s) { return std::u16string(s->currentPath); }

// A file list row as a target: its record in the listing shown, the folder path plus its name.
DrTarget DrListRowTarget(_expwndstate* s, INT row) {
  DrTarget t;
  if (row < 0) return t;
  // The item's parameter, not its display position, is the index into currentListing.
  t.index = QkExpList_GetItemParam(s, row);
  t.rows = s->currentListing;
  t.row = DrRecord(t.rows, t.index);
  if (!t.row) return DrTarget();
  t.path = DrCurrentPath(s) + u"\\";
  for (LPCWSTR p = ExpRow_Name(t.row); *p && *p != u'\t'; ++p) t.path += *p;
  return t;
}

// A tree item as a target: its record in its parent's list, its folder path.
DrTarget DrTreeItemTarget(_expwndstate* s, HTREEITEM item) {
  DrTarget t;
  HWND tree = DrTree(s);
  if (!tree || !item) return t;
  // The call fills t.rows as well as returning the index, so it has to run before DrRecord reads
  // the list.
  t.index = QkExpTree_GetItemRecord(tree, item, &t.rows);
  t.row = DrRecord(t.rows, t.index);
  if (!t.row) return DrTarget();
  WCHAR path[EXPPATHLEN];
  QkExpTree_GetItemPath(tree, item, path);
  t.path = path;
  return t;
}

// The current folder (the tree's selection) as a target.
DrTarget DrCurrentFolderTarget(_expwndstate* s) {
  HWND tree = DrTree(s);
  if (!tree) return DrTarget();
  return DrTreeItemTarget(s, reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)));
}

// Takes a point in the list's own client coordinates. A miss gives -1, the same answer as when
// there is no list, and DrListRowTarget turns that into an empty target.
INT DrListHit(_expwndstate* s, POINT client) {
  HWND list = DrList(s);
  if (!list) return -1;
  LVHITTESTINFO hit{};
  hit.pt = client;
  return INT(SendMessageW(list, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
}

HTREEITEM DrTreeHit(_expwndstate* s, POINT client) {
  HWND tree = DrTree(s);
  if (!tree) return nullptr;
  TVHITTESTINFO hit{};
  hit.pt = client;
  return reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
}

HTREEITEM DrTreeHilite(_expwndstate* s) {
  HWND tree = DrTree(s);
  return tree ? reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_DROPHILITE, 0)) : nullptr;
}

RECT DrItemRect(HWND list, INT row, INT part) {
  RECT rc{};
  // LVM_GETITEMRECT reads the wanted part from rc.left on the way in and overwrites the whole
  // rectangle on the way out.
  rc.left = part;
  SendMessageW(list, LVM_GETITEMRECT, WPARAM(row), reinterpret_cast<LPARAM>(&rc));
  return rc;
}

RECT DrRowUnion(HWND list, INT row) {
  RECT icon = DrItemRect(list, row, LVIR_ICON), label = DrItemRect(list, row, LVIR_LABEL), both;
  UnionRect(&both, &icon, &label);
  return both;
}

void DrRepaintRow(HWND list, INT row) {
  RECT rc = DrRowUnion(list, row);
  InvalidateRect(list, &rc, TRUE);
  UpdateWindow(list);
}

void DrSetRowHilite(HWND list, INT row, bool on) {
  if (!list || row < 0) return;
  LVITEMW it{};
  it.stateMask = LVIS_DROPHILITED;
  it.state = on ? LVIS_DROPHILITED : 0;
  SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&it));
  // The row is painted at once. Callers with a drag image on screen therefore hide it with
  // DrImageLeave first and bring it back with DrImageEnter.
  DrRepaintRow(list, row);
}

// A null item removes the tree's drop highlight.
void DrSetTreeHilite(_expwndstate* s, HTREEITEM item) {
  if (HWND tree = DrTree(s)) SendMessageW(tree, TVM_SELECTITEM, TVGN_DROPHILITE, reinterpret_cast<LPARAM>(item));
}

// The drag image: shown or hidden as the cursor moves in and out, moved with it.
POINT DrImagePoint(_expwndstate* s, POINT screen) {
  RECT rc{};
  // ImageList_DragEnter and ImageList_DragMove expect a position relative to the window's
  // upper-left corner, borders included, so the window rectangle is used and not the client
  // origin.
  GetWindowRect(s->hwnd, &rc);
  return POINT{screen.x - rc.left, screen.y - rc.top};
}
void DrImageMove(_expwndstate* s, POINT screen) {
  if (!s->dragImage) return;
  POINT p = DrImagePoint(s, screen);
  ImageList_DragMove(p.x, p.y);
}
void DrImageLeave(_expwndstate* s) {
  if (s->dragImage) ImageList_DragLeave(s->hwnd);
}
void DrImageEnter(_expwndstate* s, POINT screen) {
  if (!s->dragImage) return;
  POINT p = DrImagePoint(s, screen);
  ImageList_DragEnter(s->hwnd, p.x, p.y);
}
// The image is taken off the window before the drag ends and the list is destroyed. The null
// afterwards turns the other image helpers into no-ops.
void DrImageEnd(_expwndstate* s) {
  if (!s->dragImage) return;
  ImageList_DragLeave(s->hwnd);
  ImageList_EndDrag();
  ImageList_Destroy(s->dragImage);
  s->dragImage = nullptr;
}

UINT DrAcceptCursor(_expwndstate* s) { return (s->dragFlags & EXPDRAG_COPY) ? EXPCURSOR_COPY : EXPCURSOR_MOVE; }
// For the empty part of the file list, where a drop goes to the current folder. DrDrop tries that
// folder for a copy but not for a move, so a move shows the refusing cursor.
UINT DrEmptyCursor(_expwndstate* s) { return (s->dragFlags & EXPDRAG_COPY) ? EXPCURSOR_COPY : EXPCURSOR_NO; }

// The copy bit as the keys give it: Ctrl copies, unless every drop is a move (option 0x200).
void DrCopyFromKeys(_expwndstate* s) {
  bool copy = (s->dragFlags & EXPDRAG_CTRL) && !(s->flags & EXPF_NOCTRLCOPY);
  s->dragFlags = copy ? (s->dragFlags | EXPDRAG_COPY) : (s->dragFlags & ~EXPDRAG_COPY);
}

// Fills a notification and returns the host's answer, whose meaning depends on the code: a cursor
// id for the outside codes, whether the drag may start for the drag-folder codes, and who keeps
// the list for drop and cancel.
LRESULT DrNotify(_expwndstate* s, UINT code, POINT screen, tQKLIST* list, bool withStorage, HWND from = nullptr) {
  _expnotify n{};
  n.x = screen.x;
  n.y = screen.y;
  n.data = reinterpret_cast<ULONG_PTR>(list);
  if (withStorage) n.storage = s->storage;
  return QkExplorerEx_Notify(s, code, &n, from);
}

bool DrRight(_expwndstate* s) { return (s->dragFlags & EXPDRAG_RIGHT) != 0; }

// ---- feedback of an internal drag ----------------------------------------------------------------
void DrListFeedback(_expwndstate* s, POINT screen) {
  HWND list = DrList(s);
  INT hit = DrListHit(s, DrToClient(list, screen));
  // The keys are read before the early exit below, because pressing Ctrl over the same row can
  // change both the operation and whether the row accepts it.
  bool changed = QkExplorerEx_UpdateDragKeys(s) != FALSE;
  s->dragFlags |= EXPDRAG_INLIST;
  // With the same row and the same keys the earlier verdict still holds, so the image just moves
  // and the storage is not asked again on each mouse move.
  if (hit == s->lastHoverRow && !changed) {
    DrImageMove(s, screen);
    if (hit < 0) {
      DrCopyFromKeys(s);
      DrSetCursor(s, DrEmptyCursor(s));
    }
    return;
  }
  // The drag image keeps a copy of the pixels beneath it. Repainting rows while it is shown would
  // bring stale pixels back at the next move, so it stays hidden until the highlights are settled.
  DrImageLeave(s);
  if (s->lastHoverRow >= 0 && (s->dragFlags & EXPDRAG_HILITE)) DrSetRowHilite(list, s->lastHoverRow, false);
  s->dragFlags &= ~EXPDRAG_HILITE;
  DrTarget t = DrListRowTarget(s, hit);
  if (t.row && QkExpDrag_CanDrop(s, t.row, s->dragItems)) {
    DrSetRowHilite(list, hit, true);
    s->dragFlags |= EXPDRAG_HILITE;
    DrSetCursor(s, DrAcceptCursor(s));
  } else if (hit < 0) {
    // No CanDrop call has set the copy bit for this position, so it is taken from the keys before
    // the cursor is chosen.
    DrCopyFromKeys(s);
    DrSetCursor(s, DrEmptyCursor(s));
  } else {
    DrSetCursor(s, EXPCURSOR_NO);
  }
  DrImageEnter(s, screen);
  s->lastHoverRow = hit;
}

void DrTreeFeedback(_expwndstate* s, POINT screen) {
  HTREEITEM hit = DrTreeHit(s, DrToClient(DrTree(s), screen));
  // The tree's own drop highlight serves as the memory of the last hover position, where the list
  // uses lastHoverRow.
  HTREEITEM lit = DrTreeHilite(s);
  bool changed = QkExplorerEx_UpdateDragKeys(s) != FALSE;
  s->dragFlags &= ~EXPDRAG_INLIST;
  // The value -2 matches neither a row nor the -1 of a missed hit test, so the next move over the
  // list runs the full update.
  s->lastHoverRow = -2;
  if (hit == lit && !changed) {
    DrImageMove(s, screen);
    if (!hit) {
      DrCopyFromKeys(s);
      DrSetCursor(s, DrEmptyCursor(s));
    }
    return;
  }
  DrImageLeave(s);
  // The highlight moves before the target is judged, because with EXPF_DROPFEEDBACK set
  // QkExpDrag_CanDrop passes the path of the highlighted item to the storage.
  DrSetTreeHilite(s, hit);
  if (hit)
    s->dragFlags |= EXPDRAG_HILITE;
  else
    s->dragFlags &= ~EXPDRAG_HILITE;
  DrTarget t = DrTreeItemTarget(s, hit);
  if (t.row && QkExpDrag_CanDrop(s, t.row, s->dragItems))
    DrSetCursor(s, DrAcceptCursor(s));
  else
    DrSetCursor(s, EXPCURSOR_NO);
  DrImageEnter(s, screen);
}

// The insertion line of a reorder drag at a screen point over the list.
void DrReorderLine(_expwndstate* s, POINT screen) {
  HWND list = DrList(s);
  POINT c = DrToClient(list, screen);
  INT y;
  // The line sits at the top of the row under the cursor. With 20-pixel rows starting at 30, y 55
  // hits row 1 and gives 50; a y above 30 stays at 30, and one below the last row gives
  // reorderBottom.
  if (c.y < s->reorderTop) {
    y = s->reorderTop;
  } else {
    INT row = DrListHit(s, POINT{2, c.y});
    y = row >= 0 ? DrItemRect(list, row, LVIR_ICON).top : s->reorderBottom;
  }
  QkExpDrag_DrawInsertLine(s, y);
}

// Handles one mouse move of an internal drag. EXPDRAG_IMAGE remembers whether the cursor was
// inside the explorer at the previous move, so the leave and enter notifications go out once per
// crossing and not once per move.
void DrTrack(_expwndstate* s, POINT screen) {
  HWND under = WindowFromPoint(screen);
  const bool reorder = (s->dragFlags & EXPDRAG_REORDER) != 0;
  if (!DrWithin(under, s->hwnd)) {
    if (reorder) QkExpDrag_DrawInsertLine(s, -1);
    if (s->dragImage && (s->dragFlags & EXPDRAG_IMAGE)) ImageList_DragShowNolock(FALSE);
    DrImageMove(s, screen);
    if ((s->dragFlags & EXPDRAG_IMAGE) && s->dragHostItems) DrNotify(s, EXPN_DRAGLEAVE, screen, s->dragHostItems, true);
    s->dragFlags &= ~EXPDRAG_IMAGE;
    QkExpDrag_ClearHighlights(s);
    // Outside the explorer the host's answer is used as the cursor id; without a host list the
    // refusing cursor stays.
    UINT cursor = EXPCURSOR_NO;
    if (s->dragHostItems)
      cursor = UINT(DrNotify(s, DrRight(s) ? EXPN_RDRAGOUTSIDE : EXPN_DRAGOUTSIDE, screen, s->dragHostItems, true));
    DrSetCursor(s, cursor);
    return;
  }
  // With this bit set the panes give no feedback, and DrDrop likewise treats neither the list nor
  // the tree as hit.
  if (s->dragFlags & EXPDRAG_REGION) {
    DrSetCursor(s, EXPCURSOR_NO);
  } else {
    if (s->dragImage && !(s->dragFlags & EXPDRAG_IMAGE)) ImageList_DragShowNolock(TRUE);
    if (DrOver(DrList(s), screen)) {
      if (reorder) {
        DrSetCursor(s, EXPCURSOR_SPLITY);
        DrReorderLine(s, screen);
        DrImageMove(s, screen);
      } else {
        DrListFeedback(s, screen);
      }
    } else if (DrOver(DrTree(s), screen)) {
      if (reorder)
        QkExpDrag_DrawInsertLine(s, -1);
      else
        DrTreeFeedback(s, screen);
    } else {
      QkExpDrag_DrawInsertLine(s, -1);
      // Hiding and showing the image is needed just when a highlight must be repainted; otherwise
      // moving it is enough.
      if (s->dragFlags & EXPDRAG_HILITE) {
        DrImageLeave(s);
        QkExpDrag_ClearHighlights(s);
        DrImageEnter(s, screen);
      } else {
        DrImageMove(s, screen);
      }
      DrSetCursor(s, EXPCURSOR_NO);
    }
  }
  if (!(s->dragFlags & EXPDRAG_IMAGE) && s->dragHostItems)
    DrNotify(s, EXPN_DRAGENTER, screen, s->dragHostItems, true);
  // Set after the test above, which still needs the state of the previous move.
  s->dragFlags |= EXPDRAG_IMAGE;
}

// Ends the drag's mouse work: image, highlights, cursor, mode and capture.
void DrEndTracking(_expwndstate* s) {
  // Shared by drop and cancel. The two item lists are left alone, since the callers still have to
  // offer them to the host or act on them.
  QkExpDrag_DrawInsertLine(s, -1);
  DrImageEnd(s);
  QkExpDrag_ClearHighlights(s);
  if (s->dragOldCursor) SetCursor(s->dragOldCursor);
  s->dragOldCursor = nullptr;
  s->dragCursorId = 0;
  s->dragFlags &= ~(EXPDRAG_REGION | EXPDRAG_IMAGE);
  // ReleaseCapture sends WM_CAPTURECHANGED before it returns. With the mode already cleared, a
  // QkExpDrag_Cancel reached from there leaves at its first test.
  s->mouseMode = EXPMOUSE_NONE;
  if (GetCapture() == s->hwnd) ReleaseCapture();
}

// The copy or move of `dragged` onto a target through the storage; TRUE when it was carried out.
// The target path is resolved first; a target inside one of the sources is refused.
bool DrCarryOut(_expwndstate* s, const DrTarget& t, tQKLIST* dragged, DWORD operation, ULONGLONG third,
                bool resolveOnly) {
  // One message serves two requests: the first has the storage write the target's real path into
  // resolved, the second carries out the operation with r.second still pointing at that path.
  WCHAR resolved[EXPPATHLEN] = {};
  _EXPMSG r{};
  r.code = EXPS_RESOLVEPATH;
  r.index = t.index;
  r.rows = t.rows;
  r.hwnd = s->hwnd;
  r.first = const_cast<LPWSTR>(t.path.c_str());
  r.second = resolved;
  if (QkExplorerEx_Storage(s, &r) < 0) return false;
  if (QkExpDrag_TargetInsideSource(resolved, dragged)) return false;
  // Used for right-button drops, where the target is resolved and checked but nothing is copied or
  // moved.
  if (resolveOnly) return true;
  r.code = operation;
  r.first = nullptr;
  r.rows = dragged;
  r.third = third;
  r.fourth = reinterpret_cast<ULONG_PTR>(t.row);
  // Just S_OK counts as carried out; other success codes report false.
  return QkExplorerEx_Storage(s, &r) == S_OK;
}

void DrDrop(_expwndstate* s) {
  POINT screen = DrCursor();
  HWND under = WindowFromPoint(screen);
  HWND list = DrList(s), tree = DrTree(s);
  // The region bit has to be read here, because DrEndTracking clears it.
  const bool region = (s->dragFlags & EXPDRAG_REGION) != 0;
  const bool right = DrRight(s);
  const bool reorder = (s->dragFlags & EXPDRAG_REORDER) != 0;
  const bool overList = !region && DrWithin(under, list);
  const bool overTree = !region && DrWithin(under, tree);
  QkExplorerEx_UpdateDragKeys(s);  // copy or move as the keys are at the release
  // The insertion index is read before the line and the image go.
  INT insertAt = overList && reorder ? QkExpDrag_ReorderIndex(s, DrToClient(list, screen).y) : 0;
  DrEndTracking(s);
  if (s->dragHostItems) {
    // A nonzero answer means the host has taken the list over, so just the pointer is dropped; on
    // zero the list is freed here.
    if (!DrNotify(s, right ? EXPN_RDROP : EXPN_DROP, screen, s->dragHostItems, true)) DrDestroyList(s->dragHostItems);
    s->dragHostItems = nullptr;
  }
  tQKLIST* dragged = s->dragItems;
  DrTarget target;
  if (overList && reorder) {
    INT count = INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    _EXPMSG r{};
    r.code = EXPS_REORDERDROP;
    // The storage receives the position counted from the end. With 5 rows, inserting before row 1
    // sends 4, and dropping below the last row sends 0.
    r.index = count - insertAt;
    r.rows = dragged;
    r.hwnd = s->hwnd;
    if (QkExplorerEx_Storage(s, &r) >= 0 && r.answer) QkExpTree_Refresh(s);
  } else if (overList) {
    INT hit = DrListHit(s, DrToClient(list, screen));
    target = DrListRowTarget(s, hit);
    if (!target.row || !QkExpDrag_CanDrop(s, target.row, dragged)) {
      target = DrTarget();
      // A copy that lands on empty space or on an unsuitable row falls back to the current folder.
      // The bit is tested after CanDrop, which may have changed it, and the folder has to pass
      // CanDrop as well.
      if (s->dragFlags & EXPDRAG_COPY) {
        target = DrCurrentFolderTarget(s);
        target.path = DrCurrentPath(s);
        if (!target.row || !QkExpDrag_CanDrop(s, target.row, dragged)) target = DrTarget();
      }
    }
  } else if (overTree) {
    target = DrTreeItemTarget(s, DrTreeHit(s, DrToClient(tree, screen)));
    if (target.row && !QkExpDrag_CanDrop(s, target.row, dragged)) target = DrTarget();
  }
  if (target.row) {
    const DWORD op = (s->dragFlags & EXPDRAG_COPY) ? EXPS_DROPCOPY : EXPS_DROPMOVE;
    // A right-button drop was the host's (EXPN_RDROP); the explorer only refreshes.
    if (DrCarryOut(s, target, dragged, op, 0, right) || right) QkExpTree_Refresh(s);
  }
  // The local dragged is the same list, so nothing may use it after this line.
  DrDestroyList(s->dragItems);
}

// ---- host drags ------------------------------------------------------------------------------------
// The target of a host drag over the file list: a container row, else the current folder. *row
// receives the highlighted row or -1.
DrTarget DrHostListTarget(_expwndstate* s, POINT client, INT* hitRow) {
  HWND list = DrList(s);
  POINT c = client;
  // Host drags arrive in the explorer's client coordinates, while the hit test needs those of the
  // list.
  MapWindowPoints(s->hwnd, list, &c, 1);
  INT hit = DrListHit(s, c);
  *hitRow = hit;
  DrTarget t = DrListRowTarget(s, hit);
  if (t.row && (t.row->flags & EXPROW_CONTAINER)) return t;
  *hitRow = -1;
  // A file row or empty space stands for the folder being shown. The row index has been reset to
  // -1, so the caller highlights nothing for it.
  t = DrCurrentFolderTarget(s);
  t.path = DrCurrentPath(s);
  return t;
}

HTREEITEM DrHostTreeHit(_expwndstate* s, POINT client) {
  POINT c = client;
  MapWindowPoints(s->hwnd, DrTree(s), &c, 1);
  return DrTreeHit(s, c);
}

UINT DrHostListFeedback(_expwndstate* s, tQKLIST* host, POINT client, bool changed) {
  HWND list = DrList(s);
  POINT c = client;
  MapWindowPoints(s->hwnd, list, &c, 1);
  INT hit = DrListHit(s, c);
  // The row and the keys are unchanged, so the answer stored by QkExpDrag_HostDragOver is returned
  // without asking the storage.
  if (hit == s->lastHoverRow && !changed) return s->dragCursorId;
  if (s->lastHoverRow >= 0) DrSetRowHilite(list, s->lastHoverRow, false);
  s->dragFlags &= ~EXPDRAG_HILITE;
  // This stores the row under the cursor, not the highlighted one. Over a plain file hiliteRow is
  // -1, yet the hit must be remembered for the shortcut above to work.
  s->lastHoverRow = hit;
  INT hiliteRow = -1;
  DrTarget t = DrHostListTarget(s, client, &hiliteRow);
  if (!t.row || !QkExpDrag_CanDrop(s, t.row, host)) return EXPCURSOR_NO;
  if (hiliteRow >= 0) {
    DrSetRowHilite(list, hiliteRow, true);
    s->dragFlags |= EXPDRAG_HILITE;
  }
  return DrAcceptCursor(s);
}

UINT DrHostTreeFeedback(_expwndstate* s, tQKLIST* host, POINT client, bool changed) {
  HTREEITEM hit = DrHostTreeHit(s, client);
  HTREEITEM lit = DrTreeHilite(s);
  if (hit && hit == lit && !changed) return s->dragCursorId;
  if (!hit && !lit && !changed) return EXPCURSOR_NO;
  // Unlike in DrTreeFeedback, the highlight is removed before the target is judged and set again
  // just for an accepted one, so the storage sees an empty highlight path here.
  DrSetTreeHilite(s, nullptr);
  s->dragFlags &= ~EXPDRAG_HILITE;
  DrTarget t = DrTreeItemTarget(s, hit);
  if (!t.row || !QkExpDrag_CanDrop(s, t.row, host)) return EXPCURSOR_NO;
  DrSetTreeHilite(s, hit);
  s->dragFlags |= EXPDRAG_HILITE;
  return DrAcceptCursor(s);
}

// Where no child lies under the point the result can be the explorer window itself, so callers
// compare it with the pane handles and do not just test for null.
HWND DrChildAt(_expwndstate* s, POINT client) { return ChildWindowFromPointEx(s->hwnd, client, CWP_SKIPINVISIBLE); }

void DrRemoveListHilite(_expwndstate* s) {
  HWND list = DrList(s);
  if (!list) return;
  // Each search starts from the top again, since a cleared row no longer matches. The break below
  // ends the loop if a row keeps its highlight, which would otherwise be found forever.
  for (INT i = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_DROPHILITED)); i >= 0;
       i = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_DROPHILITED))) {
    LVITEMW it{};
    it.stateMask = LVIS_DROPHILITED;
    SendMessageW(list, LVM_SETITEMSTATE, WPARAM(i), reinterpret_cast<LPARAM>(&it));
    if (SendMessageW(list, LVM_GETITEMSTATE, WPARAM(i), LVIS_DROPHILITED) & LVIS_DROPHILITED) break;
    DrRepaintRow(list, i);
  }
}

// ---- splitters ---------------------------------------------------------------------------------------
void DrMoveSplitter(_expwndstate* s, POINT p) {
  if (s->hotSplitter < 0 || s->hotSplitter > 1) return;
  _expsplitter& bar = s->split[s->hotSplitter];
  bar.saved = -1;
  RECT client{};
  GetClientRect(s->hwnd, &client);
  const INT frame = GetSystemMetrics(SM_CXFRAME);
  if (s->hotSplitter == 0) {
    LONG width = bar.rect.right - bar.rect.left;
    // grabOffset keeps the bar under the spot where it was grabbed: taken at x 203 with its left
    // edge at 200, the offset is 3, and a mouse at 250 puts the edge at 247.
    LONG left = p.x - s->grabOffset.x;
    if (left < 32)
      left = 32;
    else
      left = std::min<LONG>(left, client.right - frame - 32);
    bar.rect.left = left;
    bar.rect.right = left + width;
  } else {
    LONG height = bar.rect.bottom - bar.rect.top;
    LONG top = p.y - s->grabOffset.y;
    // Both limits leave room for 24 pixels, an info line and the frame. With a band of 30, an info
    // line of 20, a frame of 4 and a client height of 600, the top stays between 78 and 552.
    const LONG lowest = s->bandHeight + 24 + s->infoLineHeight + frame;
    const LONG highest = client.bottom - s->infoLineHeight - frame - 24;
    if (top < lowest)
      top = lowest;
    else if (top > highest)
      top = highest;
    bar.rect.top = top;
    bar.rect.bottom = top + height;
  }
  QkExplorerEx_Relayout(s);
}

// The coordinates are read as signed values, because a captured mouse to the left of or above the
// window reports negative ones.
POINT DrClientPoint(LPARAM lParam) { return POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}; }

// Works on the bar that QkExpDrag_MouseProc marked as hot. While the cursor stays on it, returning
// without DefWindowProcW keeps the splitter cursor; a left press, which arrives here in the high
// word of lParam, starts the splitter drag.
LRESULT DrSetCursorMessage(_expwndstate* s, WPARAM wParam, LPARAM lParam) {
  if (s->hotSplitter < 0) return DefWindowProcW(s->hwnd, WM_SETCURSOR, wParam, lParam);
  const UINT mouse = HIWORD(lParam);
  const _expsplitter& bar = s->split[s->hotSplitter];
  if (mouse == WM_MOUSEMOVE) {
    POINT p = DrToClient(s->hwnd, DrCursor());
    if (PtInRect(&bar.rect, p)) return 0;
    // The cursor has left the bar, so it is no longer hot and the default handling chooses the
    // cursor again. The next mouse move can then find a bar anew.
    s->hotSplitter = -1;
    return DefWindowProcW(s->hwnd, WM_SETCURSOR, wParam, lParam);
  }
  if (mouse == WM_LBUTTONDOWN) {
    POINT p = DrToClient(s->hwnd, DrCursor());
    s->mouseMode = EXPMOUSE_SPLITTER;
    SetCapture(s->hwnd);
    s->grabOffset = POINT{0, 0};
    if (bar.bits & EXPSPLIT_ALONGX)
      s->grabOffset.x = p.x - bar.rect.left;
    else
      s->grabOffset.y = p.y - bar.rect.top;
  }
  return 0;
}

}  // namespace

// ---- operations ------------------------------------------------------------------------------------
QK_API BOOL QkExpDrag_TargetInsideSource(LPCWSTR target, tQKLIST* dragged) {
  // Compares paths as text after trimming trailing separators from both. The source folder itself
  // counts as inside, and a missing target or list gives FALSE.
  if (!target || !dragged) return FALSE;
  std::u16string t(target);
  while (t.size() > 1 && (t.back() == u'\\' || t.back() == u'/')) t.pop_back();
  // Lists of dragged items are read from index 0, unlike the row lists that DrRecord reads from 1.
  for (INT i = 0; i < dragged->itemCount; ++i) {
    auto* item = reinterpret_cast<const _expfileitem*>(reinterpret_cast<void**>(dragged->items)[i]);
    if (!item || !item->path[0]) continue;
    std::u16string source(item->path, size_t(lstrlenW(item->path)));
    while (source.size() > 1 && (source.back() == u'\\' || source.back() == u'/')) source.pop_back();
    if (source.empty() || t.size() < source.size()) continue;
    if (QkStrCmpNI(t.c_str(), source.c_str(), INT(source.size())) != 0) continue;
    // A shared prefix is not enough, the next character must end a path component. For the source
    // C:\ab, the target C:\ab\c is inside because a backslash follows, while C:\abc is not.
    if (t.size() == source.size() || t[source.size()] == u'\\' || t[source.size()] == u'/') return TRUE;
  }
  return FALSE;
}

// Besides answering, this updates EXPDRAG_COPY and EXPDRAG_ACCEPT in the window state. Callers
// therefore pick the cursor or the operation after the call, not before it.
QK_API BOOL QkExpDrag_CanDrop(_expwndstate* state, const _exprow* target, tQKLIST* dragged) {
  if (!state || !target) return FALSE;
  BOOL accept = FALSE;
  if (state->flags & EXPF_DROPFEEDBACK) {
    // The storage decides the copy and accept bits itself.
    WCHAR selected[EXPPATHLEN] = {}, lit[EXPPATHLEN] = {};
    lstrcpynW(selected, state->currentPath, EXPPATHLEN);
    // With nothing highlighted in the tree, lit stays an empty string.
    if (HTREEITEM item = DrTreeHilite(state)) QkExpTree_GetItemPath(DrTree(state), item, lit);
    _expdropstate drop{};
    drop.dragFlags = state->dragFlags;
    drop.selectedPath = selected;
    drop.highlightPath = lit;
    _EXPMSG r{};
    r.code = EXPS_DROPFEEDBACK;
    r.rows = dragged;
    r.hwnd = state->hwnd;
    r.third = reinterpret_cast<ULONG_PTR>(&drop);
    r.fourth = reinterpret_cast<ULONG_PTR>(target);
    if (QkExplorerEx_Storage(state, &r) >= 0) {
      const DWORD bits = EXPDRAG_COPY | EXPDRAG_ACCEPT;
      // Just these two bits are taken over from the storage; changes it makes to other drag flags
      // are ignored.
      state->dragFlags = (state->dragFlags & ~bits) | (drop.dragFlags & bits);
      accept = (drop.dragFlags & EXPDRAG_ACCEPT) != 0;
    }
  } else {
    DrCopyFromKeys(state);
    _EXPMSG r{};
    r.code = (state->dragFlags & EXPDRAG_COPY) ? EXPS_CANDROPCOPY : EXPS_CANDROPMOVE;
    r.rows = dragged;
    r.hwnd = state->hwnd;
    r.fourth = reinterpret_cast<ULONG_PTR>(target);
    // A storage that cannot answer refuses the drop.
    accept = QkExplorerEx_Storage(state, &r) >= 0 && (r.answer & 0xFFFFFFFFu) != 0;
  }
  // A folder never goes into itself.
  for (INT i = 0; accept && dragged && i < dragged->itemCount; ++i) {
    auto* item = reinterpret_cast<const _expfileitem*>(reinterpret_cast<void**>(dragged->items)[i]);
    // Records are compared by address, so this recognises a dragged item whose row is the very
    // record being targeted.
    if (item && item->row == target) accept = FALSE;
  }
  // The bit is written again so that it agrees with the result when the loop above has withdrawn
  // the storage's consent.
  state->dragFlags = accept ? (state->dragFlags | EXPDRAG_ACCEPT) : (state->dragFlags & ~EXPDRAG_ACCEPT);
  return accept;
}

QK_API void QkExpDrag_ClearHighlights(_expwndstate* state) {
  DrRemoveListHilite(state);
  DrSetTreeHilite(state, nullptr);
  state->dragFlags &= ~EXPDRAG_HILITE;
}

// Moves the line by inverting pixels. Inverting a strip twice restores it, so insertLine must name
// the strip now inverted, or -1 for none. Going from 50 to 70 inverts the strip at 50 back and
// then the one at 70.
QK_API void QkExpDrag_DrawInsertLine(_expwndstate* state, INT y) {
  HWND list = DrList(state);
  // For an unchanged position a second inversion would erase the line, so nothing is drawn.
  if (!list || state->insertLine == y) {
    state->insertLine = y;
    return;
  }
  RECT client{};
  GetClientRect(list, &client);
  if (HDC dc = GetDC(list)) {
    // PATINVERT combines the brush with the screen by exclusive or, and a white brush makes that a
    // plain inversion.
    HGDIOBJ old = SelectObject(dc, GetStockObject(WHITE_BRUSH));
    if (state->insertLine != -1) PatBlt(dc, 0, state->insertLine, client.right, 2, PATINVERT);
    if (y != -1) PatBlt(dc, 0, y, client.right, 2, PATINVERT);
    SelectObject(dc, old);
    ReleaseDC(list, dc);
  }
  state->insertLine = y;
}

// Returns the row before which the drop inserts: 0 above the first row, the row that is hit, or
// the item count below the last one. DrDrop turns it into a distance from the end.
QK_API INT QkExpDrag_ReorderIndex(_expwndstate* state, INT y) {
  HWND list = DrList(state);
  if (!list) return 0;
  if (y < state->reorderTop) return 0;
  INT row = DrListHit(state, POINT{2, y});
  return row >= 0 ? row : INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
}

// Makes one pass over the selected rows to find their common rectangle, then draws them twice,
// once for the picture and once for the mask. The caller owns the returned image list, and origin
// is in the list's client coordinates.
QK_API HIMAGELIST QkExpDrag_MakeOutlineImage(_expwndstate* state, POINT* origin) {
  HWND list = DrList(state);
  if (!list) return nullptr;
  RECT area{};
  bool any = false;
  for (INT i = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); i >= 0;
       i = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(i), LVNI_SELECTED))) {
    RECT both = DrRowUnion(list, i);
    if (!any)
      area = both;
    else
      UnionRect(&area, &area, &both);
    any = true;
  }
  const INT cx = area.right - area.left, cy = area.bottom - area.top;
  // An empty selection or an empty rectangle ends here, before any drawing object has been
  // created.
  if (!any || cx <= 0 || cy <= 0) return nullptr;
  if (origin) *origin = POINT{area.left, area.top};
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  // The bitmaps are made from the screen DC, because a new memory DC holds a monochrome bitmap and
  // would yield monochrome ones.
  HBITMAP image = CreateCompatibleBitmap(screen, cx, cy), mask = CreateCompatibleBitmap(screen, cx, cy);
  ReleaseDC(nullptr, screen);
  HPEN grey = CreatePen(PS_SOLID, 1, RGB(0x40, 0x40, 0x40));
  auto draw = [&](HBITMAP target, int fill, HGDIOBJ pen, int brush) {
    HGDIOBJ oldBitmap = SelectObject(dc, target);
    RECT all{0, 0, cx, cy};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(fill)));
    HGDIOBJ oldPen = SelectObject(dc, pen), oldBrush = SelectObject(dc, GetStockObject(brush));
    for (INT i = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); i >= 0;
         i = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(i), LVNI_SELECTED))) {
      RECT icon = DrItemRect(list, i, LVIR_ICON), label = DrItemRect(list, i, LVIR_LABEL);
      // Shifts from list to image coordinates: with the area starting at 10, 40, an icon at 12, 44
      // is drawn at 2, 4.
      OffsetRect(&icon, -area.left, -area.top);
      OffsetRect(&label, -area.left, -area.top);
      Rectangle(dc, icon.left, icon.top, icon.right, icon.bottom);
      INT mid = (label.top + label.bottom) / 2;
      MoveToEx(dc, label.left, mid, nullptr);
      LineTo(dc, label.right, mid);
    }
    // The old objects go back into the DC so that the bitmaps and the pen can be deleted
    // afterwards.
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldBitmap);
  };
  draw(image, BLACK_BRUSH, grey, BLACK_BRUSH);
  // White areas of the mask are transparent and black ones show the picture. Just the icon frames
  // and the label lines appear, and the inside of each frame stays see-through.
  draw(mask, WHITE_BRUSH, GetStockObject(BLACK_PEN), WHITE_BRUSH);
  HIMAGELIST result = ImageList_Create(cx, cy, ILC_MASK, 1, 1);
  // The image list keeps its own copy, so both bitmaps can be deleted below.
  if (result) ImageList_Add(result, image, mask);
  DeleteObject(grey);
  DeleteObject(image);
  DeleteObject(mask);
  DeleteDC(dc);
  return result;
}

// Starts a drag of the selected rows: it collects them, asks the host for permission, chooses
// between reordering and dropping, then shows the image and takes the capture. The result is 0 in
// each case, so success shows in mouseMode and not in the return value.
QK_API LRESULT QkExpDrag_BeginInternal(_expwndstate* state, NMHDR* notify, BOOL right) {
  if (!state || !notify) return 0;
  HWND list = DrList(state);
  if (!list || state->mouseMode != EXPMOUSE_NONE) return 0;
  const auto* nm = reinterpret_cast<const NMLISTVIEW*>(notify);
  QkExpPreview_StopAny(state, TRUE);
  DrDestroyList(state->dragItems);
  DrDestroyList(state->dragHostItems);
  if (FAILED(QkList_CreateExZ(&state->dragItems, sizeof(void*), 64, 16, QKLIST_HEAPITEMS))) return 0;
  if (FAILED(QkList_CreateExZ(&state->dragHostItems, sizeof(void*), 64, 16, QKLIST_HEAPITEMS))) {
    DrDestroyList(state->dragItems);
    return 0;
  }
  // Two separate lists are needed because the host may keep dragHostItems at the end, while
  // dragItems stays with the explorer for its own drop.
  QkExpList_GetSelectedFiles(state, state->dragHostItems, TRUE);
  QkExpList_GetSelectedFiles(state, state->dragItems, FALSE);
  if (state->dragItems->itemCount == 0) {
    DrDestroyList(state->dragItems);
    DrDestroyList(state->dragHostItems);
    return 0;
  }
  bool reorderable = false;
  for (INT i = 0; i < state->dragItems->itemCount; ++i) {
    auto* item = reinterpret_cast<const _expfileitem*>(reinterpret_cast<void**>(state->dragItems->items)[i]);
    reorderable = reorderable || (item->rowFlags & EXPROW_REORDERABLE);
  }
  // Bits left from an earlier drag would be taken for this one's button, mode or hover state, so
  // they are cleared before the button bit is set.
  state->dragFlags &= ~(EXPDRAG_RIGHT | EXPDRAG_REORDER | EXPDRAG_REGION | EXPDRAG_HILITE | EXPDRAG_IMAGE);
  if (right) state->dragFlags |= EXPDRAG_RIGHT;
  POINT cursor = DrCursor();
  // A zero answer from the host forbids the drag, and both lists are released before anything has
  // been shown or captured.
  if (!DrNotify(state, right ? EXPN_RDRAGFOLDER : EXPN_DRAGFOLDER, cursor, state->dragHostItems, true, list)) {
    DrDestroyList(state->dragItems);
    DrDestroyList(state->dragHostItems);
    return 0;
  }
  // An empty host list becomes null, which DrTrack, DrDrop and QkExpDrag_Cancel read as having
  // nothing to report to the host.
  if (state->dragHostItems->itemCount == 0) DrDestroyList(state->dragHostItems);

  UINT cursorId;
  // One reorderable item among the dragged ones is enough, but reordering also needs the details
  // view, where the rows form a single column for the insertion line.
  if (reorderable && (state->flags & EXPF_DETAILS)) {
    state->dragFlags |= EXPDRAG_REORDER;
    INT count = INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    // The limits are measured once, at the start, and both the insertion line and
    // QkExpDrag_ReorderIndex rely on them for the rest of the drag.
    state->reorderTop = DrItemRect(list, 0, LVIR_ICON).top;
    state->reorderBottom = count > 0 ? DrItemRect(list, count - 1, LVIR_ICON).bottom : state->reorderTop;
    state->insertLine = -1;
    cursorId = EXPCURSOR_SPLITY;
  } else {
    state->dragFlags |= EXPDRAG_INTERNAL | EXPDRAG_INLIST;
    state->lastHoverRow = -2;
    QkExplorerEx_UpdateDragKeys(state);
    state->mouseMode = EXPMOUSE_DRAG;
    DrTarget t = DrListRowTarget(state, DrListHit(state, nm->ptAction));
    bool accept = t.row && QkExpDrag_CanDrop(state, t.row, state->dragItems);
    // Without a row CanDrop has not run, so the copy bit still has to be taken from the keys.
    if (!t.row) DrCopyFromKeys(state);
    cursorId = (!accept && state->dragHostItems) ? EXPCURSOR_NO : DrAcceptCursor(state);
  }
  state->mouseMode = EXPMOUSE_DRAG;
  state->dragFlags &= ~EXPDRAG_HILITE;
  state->dragCursorId = cursorId;
  // The previous cursor is kept here for DrEndTracking to restore.
  state->dragOldCursor = SetCursor(DrLoadCursor(cursorId));
  SetFocus(list);

  // The drag image: the shell's picture of the rows, else an outline of several rows or the
  // list's own image of one.
  const INT selected = INT(SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0));
  POINT origin{};
  HIMAGELIST image = nullptr;
  _expdragimage shell{};
  static const UINT shellMessage = RegisterWindowMessageW(u"ShellGetDragImage");
  // The list view may answer this registered message with a ready picture. The bitmap then belongs
  // to the caller, which is why it is deleted once it has been added to the image list.
  if (shellMessage && SendMessageW(list, shellMessage, 0, reinterpret_cast<LPARAM>(&shell)) && shell.bitmap) {
    image = ImageList_Create(shell.size.cx, shell.size.cy, ILC_MASK, 0, 1);
    if (image) ImageList_AddMasked(image, shell.bitmap, shell.colorKey);
    DeleteObject(shell.bitmap);
    // The offset is the cursor's place within the picture: with the action point at 120, 60 and an
    // offset of 20, 10, the picture starts at 100, 50.
    origin = POINT{nm->ptAction.x - shell.offset.x, nm->ptAction.y - shell.offset.y};
  } else if (selected > 1) {
    image = QkExpDrag_MakeOutlineImage(state, &origin);
  } else if (nm->iItem >= 0) {
    image = reinterpret_cast<HIMAGELIST>(
        SendMessageW(list, LVM_CREATEDRAGIMAGE, WPARAM(nm->iItem), reinterpret_cast<LPARAM>(&origin)));
  }
  state->dragImage = image;
  if (image) {
    RECT both = nm->iItem >= 0 ? DrRowUnion(list, nm->iItem) : RECT{};
    RECT icon = nm->iItem >= 0 ? DrItemRect(list, nm->iItem, LVIR_ICON) : RECT{};
    // The hot spot is measured from the picture's corner. Horizontally it is the action point or
    // the icon's right edge, whichever is further right: with 30, 36 and an origin of 10, it
    // becomes 26.
    LONG hx = std::max<LONG>(nm->ptAction.x, icon.right) - origin.x;
    LONG hy = (selected > 1 ? (both.top + both.bottom) / 2 : both.bottom) - origin.y;
    ImageList_BeginDrag(image, 0, hx, hy);
    DrImageEnter(state, cursor);
  }
  // The drag starts inside the explorer, so the first move there sends no enter notification and
  // the first move outside does send a leave.
  state->dragFlags |= EXPDRAG_IMAGE;
  // The capture keeps mouse messages coming to this window after the cursor has left it, which the
  // drag-outside notifications depend on.
  SetCapture(state->hwnd);
  return 0;
}

QK_API LRESULT QkExpDrag_MouseProc(_expwndstate* state, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SETCURSOR:
      return DrSetCursorMessage(state, wParam, lParam);
    case WM_MOUSEMOVE: {
      POINT p = DrClientPoint(lParam);
      if (state->mouseMode == EXPMOUSE_SPLITTER) {
        DrMoveSplitter(state, p);
      } else if (state->mouseMode == EXPMOUSE_DRAG) {
        // DrTrack works with screen coordinates, since it also looks at windows outside the
        // explorer.
        ClientToScreen(state->hwnd, &p);
        DrTrack(state, p);
      } else if (state->hotSplitter < 0) {
        for (INT i = 0; i < 2; ++i) {
          const _expsplitter& bar = state->split[i];
          // Hidden bars keep a rectangle that could still contain the point, so the shown bit is
          // tested as well.
          if (!(bar.bits & EXPSPLIT_SHOWN) || !PtInRect(&bar.rect, p)) continue;
          state->hotSplitter = i;
          SetCursor(QkGetUICursor((bar.bits & EXPSPLIT_ALONGX) ? EXPCURSOR_SPLITX : EXPCURSOR_SPLITY));
          break;
        }
      }
      return 0;
    }
    case WM_RBUTTONDOWN:
      if (state->mouseMode == EXPMOUSE_DRAG)
        DrNotify(state, EXPN_DRAGRBUTTON, DrCursor(), state->dragHostItems, true);
      return 0;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
      if (state->mouseMode == EXPMOUSE_DRAG) {
        // Just the button that started the drag can end it. Releasing the other one is swallowed
        // and the drag goes on.
        if ((message == WM_RBUTTONUP) == DrRight(state)) DrDrop(state);
        return 0;
      }
      state->dragFlags &= ~EXPDRAG_REGION;
      state->mouseMode = EXPMOUSE_NONE;
      if (GetCapture() == state->hwnd) ReleaseCapture();
      return 0;
  }
  return 0;
}

QK_API void QkExpDrag_Cancel(_expwndstate* state) {
  if (state->mouseMode != EXPMOUSE_DRAG) return;
  POINT screen = DrCursor();
  // The button is noted before DrEndTracking so that the host gets the cancel code matching the
  // drag it was told about.
  const bool right = DrRight(state);
  DrEndTracking(state);
  if (state->dragHostItems) {
    // As with a drop, a nonzero answer leaves the list to the host and zero frees it here. The
    // storage is not passed along with a cancel.
    if (!DrNotify(state, right ? EXPN_RDRAGCANCEL : EXPN_DRAGCANCEL, screen, state->dragHostItems, false))
      DrDestroyList(state->dragHostItems);
    state->dragHostItems = nullptr;
  }
  DrDestroyList(state->dragItems);
  QkExpDrag_ClearHighlights(state);
}

QK_API void QkExpDrag_RefreshAtPoint(_expwndstate* state, POINT screen) {
  // Repeats the hover feedback without a mouse move, for an internal drag in progress. Over
  // neither pane nothing changes.
  if (state->mouseMode != EXPMOUSE_DRAG) return;
  if (DrOver(DrList(state), screen))
    DrListFeedback(state, screen);
  else if (DrOver(DrTree(state), screen))
    DrTreeFeedback(state, screen);
}

// Returns a cursor id for the host to show and does not set a cursor itself. The id is also
// stored, because the list and tree feedback return it again while the target and the keys stay
// the same.
QK_API LRESULT QkExpDrag_HostDragOver(_expwndstate* state, tQKLIST* hostList, POINT client) {
  bool changed = QkExplorerEx_UpdateDragKeys(state) != FALSE;
  HWND child = DrChildAt(state, client);
  UINT cursor;
  if (child && child == DrList(state)) {
    // Entering one pane clears the highlight of the other, so the two do not show a target at the
    // same time.
    DrSetTreeHilite(state, nullptr);
    cursor = DrHostListFeedback(state, hostList, client, changed);
    state->dragFlags |= EXPDRAG_INLIST;
  } else if (child && child == DrTree(state)) {
    DrRemoveListHilite(state);
    state->lastHoverRow = -2;
    cursor = DrHostTreeFeedback(state, hostList, client, changed);
    state->dragFlags &= ~EXPDRAG_INLIST;
  } else {
    QkExpDrag_ClearHighlights(state);
    state->lastHoverRow = -2;
    cursor = EXPCURSOR_NO;
  }
  state->dragCursorId = cursor;
  return cursor;
}

QK_API LRESULT QkExpDrag_HostDragLeave(_expwndstate* state) {
  QkExpDrag_ClearHighlights(state);
  // The copy and accept bits belong to the drag that has just left and must not colour the next
  // one.
  state->dragFlags &= ~(EXPDRAG_COPY | EXPDRAG_HILITE | EXPDRAG_ACCEPT);
  state->lastHoverRow = -2;
  state->dragCursorId = EXPCURSOR_NO;
  return 0;
}

// Finds the target again from the drop point and does not rely on the last hover. The host list is
// not freed here, whether or not the drop is accepted.
QK_API LRESULT QkExpDrag_HostDrop(_expwndstate* state, tQKLIST* hostList, POINT client, BOOL copy) {
  QkExpDrag_ClearHighlights(state);
  state->lastHoverRow = -2;
  QkExplorerEx_UpdateDragKeys(state);
  HWND child = DrChildAt(state, client);
  DrTarget t;
  if (child && child == DrList(state)) {
    INT hit = -1;
    t = DrHostListTarget(state, client, &hit);
  } else if (child && child == DrTree(state)) {
    t = DrTreeItemTarget(state, DrHostTreeHit(state, client));
  }
  if (hostList && t.row && QkExpDrag_CanDrop(state, t.row, hostList)) {
    // The operation is chosen after CanDrop, which has just settled the copy bit.
    DWORD op = (state->dragFlags & EXPDRAG_COPY) ? EXPS_DROPCOPY : EXPS_DROPMOVE;
    bool go = true;
    if (GetWindowLongW(state->hwnd, GWL_STYLE) & 0x40) {
      POINT at = DrCursor();
      RECT rc{};
      GetWindowRect(state->hwnd, &rc);
      // With the cursor outside the window, the position reported to the host falls back to the
      // window's upper-left corner.
      if (!PtInRect(&rc, at)) at = POINT{rc.left, rc.top};
      _expnotify n{};
      n.x = at.x;
      n.y = at.y;
      // This field works both ways: it goes out with the notification code and is read back below
      // as the chosen operation.
      n.hdr.code = EXPN_DROPEFFECT;
      QkExplorerEx_Notify(state, EXPN_DROPEFFECT, &n);
      // The host names the operation; anything else drops nothing.
      op = n.hdr.code;
      go = op == EXPS_DROPCOPY || op == EXPS_DROPMOVE;
    }
    if (go) {
      DrCarryOut(state, t, hostList, op, copy ? 1 : 0, false);
      // The tree is refreshed whatever DrCarryOut reports, since even a failed operation may have
      // handled part of the items.
      QkExpTree_Refresh(state);
    }
  }
  state->dragCursorId = EXPCURSOR_NO;
  return 0;
}

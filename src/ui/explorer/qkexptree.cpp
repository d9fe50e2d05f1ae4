// The explorer's folder tree (pane 3): the storage's namespace as tree items, each carrying the
// child list of its folder; folders are enumerated when first opened.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/qkformat.h"
#include "ui/explorer/qkexpactions.h"
#include "ui/explorer/qkexpwnd.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// Keeps the folder tree and the storage's row records in step. An item's lParam holds the child
// list of its folder; the top level's list sits in the window's GWLP_USERDATA. Index 0 of such a
// list is a header with the folder's own index in its parent's list, so an item finds its record
// through its parent, and rows start at index 1. TreeEnumerate asks the storage for the rows when
// a folder is first opened. Refreshes save the view as display paths, hand the records back,
// delete the items and walk the paths again.
_exprow* TreeRowAt(tQKLIST* list, INT index) {
  if (!list || index < 1 || index >= list->itemCount) return nullptr;
  return reinterpret_cast<_exprow**>(list->items)[index];
}

// Compares a record's name up to its first tab with text, without case.
bool TreeNameIs(const _exprow* row, LPCWSTR name) {
  WCHAR buf[EXPPATHLEN];
  // Cut at EXPPATHLEN - 1 units, the same limit that QkExpTree_GetItemName has, so a name taken
  // from a display path matches its record again.
  lstrcpynW(buf, ExpRow_Name(row), EXPPATHLEN);
  for (WCHAR* p = buf; *p; ++p)
    if (*p == u'\t') {
      *p = 0;
      break;
    }
  return lstrcmpiW(buf, name) == 0;
}

HTREEITEM TreeNext(HWND tree, UINT how, HTREEITEM item) {
  return reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
}

// TVI_ROOT is a pseudo handle and not an item, so the top level is reached with TVGN_ROOT.
HTREEITEM TreeFirstChild(HWND tree, HTREEITEM parent) {
  return parent == TVI_ROOT ? TreeNext(tree, TVGN_ROOT, nullptr) : TreeNext(tree, TVGN_CHILD, parent);
}

// With a row the item gets its label, icons and child list, which it owns from then on. Without
// one it becomes a placeholder: empty text and a zero lParam. The missing list is how the rest of
// the code tells a placeholder from a folder.
HTREEITEM TreeInsert(HWND tree, HTREEITEM parent, const _exprow* row, tQKLIST* childList) {
  TVINSERTSTRUCTW ins{};
  ins.hParent = parent;
  ins.hInsertAfter = TVI_LAST;
  WCHAR name[EXPPATHLEN];
  if (row) {
    lstrcpynW(name, ExpRow_Name(row), EXPPATHLEN);
    for (WCHAR* p = name; *p; ++p)
      if (*p == u'\t') *p = 0;
    ins.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
    ins.item.pszText = name;
    // An icon not fetched yet is -1, which is also I_IMAGECALLBACK: the control then asks with
    // TVN_GETDISPINFOW when it first needs the image, and the storage is spared the work for
    // folders nobody sees.
    ins.item.iImage = row->icon;
    ins.item.iSelectedImage = row->openIcon;
    ins.item.lParam = reinterpret_cast<LPARAM>(childList);
  } else {
    name[0] = 0;
    ins.item.mask = TVIF_TEXT;
    ins.item.pszText = name;
  }
  return reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins)));
}

// The application-starting cursor while a walk runs.
struct TreeBusyCursor {
  // Taken on construction and put back by the destructor, so every way out of a walk restores the
  // cursor.
  HCURSOR old = SetCursor(LoadCursorW(nullptr, IDC_APPSTARTING));
  ~TreeBusyCursor() { SetCursor(old); }
};

// The control answers null for the parent of a top-level item. TVI_ROOT in its place makes
// QkExpTree_GetChildList pick the root list.
HTREEITEM TreeParentOf(HWND tree, HTREEITEM item) {
  HTREEITEM parent = TreeNext(tree, TVGN_PARENT, item);
  return parent ? parent : TVI_ROOT;
}

}  // namespace

// Reads one component and leaves *pos on the backslash behind it or on the terminator; the caller
// steps over the backslash. A component that starts with an asterisk runs to the next asterisk and
// may contain backslashes: "A\*b\c*\D" gives "A" with *pos 1, then from 2 "*b\c*" with *pos 7,
// then from 8 "D". Text beyond cchOut - 1 units is consumed but not stored, and the answer is the
// stored length.
QK_API INT QkExpPath_NextComponent(LPCWSTR text, INT* pos, LPWSTR out, INT cchOut) {
  INT i = *pos, n = 0;
  auto put = [&](WCHAR c) {
    if (n < cchOut - 1) out[n++] = c;
  };
  if (text[i] == u'*') {
    put(text[i++]);
    while (text[i] && text[i] != u'*') put(text[i++]);
    if (text[i] == u'*') put(text[i++]);
  }
  while (text[i] && text[i] != u'\\') put(text[i++]);
  if (cchOut > 0) out[n] = 0;
  *pos = i;
  return n;
}

// A null item and TVI_ROOT both mean the top level, whose list is in the window's user data. Null
// comes back for a placeholder, so callers have to test the result before using it as a folder.
QK_API tQKLIST* QkExpTree_GetChildList(HWND tree, HTREEITEM item) {
  if (!tree) return nullptr;
  if (!item || item == TVI_ROOT) return reinterpret_cast<tQKLIST*>(GetWindowLongPtrW(tree, GWLP_USERDATA));
  TVITEMW tv{};
  tv.mask = TVIF_PARAM | TVIF_HANDLE;
  tv.hItem = item;
  if (!SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv))) return nullptr;
  return reinterpret_cast<tQKLIST*>(tv.lParam);
}

// The index is stored in the item's own header, while the row it names is in the parent's list;
// both are needed to reach the record. The answer 0 stands for no record, since index 0 of a list
// is its header.
QK_API INT QkExpTree_GetItemRecord(HWND tree, HTREEITEM item, tQKLIST** parentList) {
  _expchildhdr* header = QkExpList_ChildHeader(QkExpTree_GetChildList(tree, item));
  if (parentList) *parentList = QkExpTree_GetChildList(tree, TreeParentOf(tree, item));
  return header ? INT(header->index) : 0;
}

// Copies the record's name up to the first tab into a buffer of EXPPATHLEN units. Without a record
// the buffer is emptied and the answer is -100, which keeps that case apart from an empty name
// with length 0.
QK_API INT QkExpTree_GetItemName(HWND tree, HTREEITEM item, HTREEITEM, LPWSTR buffer) {
  _exprow* row = nullptr;
  if (item && item != TVI_ROOT) {
    tQKLIST* parentList = nullptr;
    INT index = QkExpTree_GetItemRecord(tree, item, &parentList);
    row = TreeRowAt(parentList, index);
  }
  if (!row) {
    buffer[0] = 0;
    return -100;
  }
  INT n = 0;
  for (LPCWSTR p = ExpRow_Name(row); *p && *p != u'\t' && n < EXPPATHLEN - 1; ++p) buffer[n++] = *p;
  buffer[n] = 0;
  return n;
}

// Collects the items from `item` up to the top level, then joins their names from the top down,
// for example "Computer\C:\Docs" for a third-level item. The buffer needs EXPPATHLEN units. One
// component without a record empties the whole path, so callers take an empty path as no path.
QK_API INT QkExpTree_GetItemPath(HWND tree, HTREEITEM item, LPWSTR buffer) {
  buffer[0] = 0;
  if (!tree || !item || item == TVI_ROOT) return 0;
  HTREEITEM chain[64];
  INT depth = 0;
  for (HTREEITEM it = item; it && it != TVI_ROOT && depth < 64; it = TreeNext(tree, TVGN_PARENT, it))
    chain[depth++] = it;
  INT len = 0;
  for (INT d = depth - 1; d >= 0; --d) {
    WCHAR name[EXPPATHLEN];
    if (QkExpTree_GetItemName(tree, chain[d], nullptr, name) < 0) {
      buffer[0] = 0;
      return 0;
    }
    // Written between components only: the first name finds len at 0 and gets no backslash in
    // front.
    if (len && len < EXPPATHLEN - 1) buffer[len++] = u'\\';
    for (LPCWSTR p = name; *p && len < EXPPATHLEN - 1; ++p) buffer[len++] = *p;
    buffer[len] = 0;
  }
  return len;
}

// Sets the label only; the full form is used by the file list's renames as well.
QK_API void QkExpTree_SetItemText(HWND tree, HTREEITEM item, LPCWSTR text) {
  TVITEMW tv{};
  tv.mask = TVIF_TEXT | TVIF_HANDLE;
  tv.hItem = item;
  tv.pszText = const_cast<LPWSTR>(text);
  SendMessageW(tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&tv));
}

QK_API BOOL QkExpTree_IsExpanded(HWND tree, HTREEITEM item) {
  TVITEMW tv{};
  tv.mask = TVIF_STATE | TVIF_HANDLE;
  tv.hItem = item;
  tv.stateMask = TVIS_EXPANDED;
  return SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv)) && (tv.state & TVIS_EXPANDED);
}

// Searches one level, comparing the records and not the labels. It sees only folders that are in
// the tree already, so the parent has to be enumerated first.
QK_API HTREEITEM QkExpTree_FindChild(HWND tree, HTREEITEM parent, LPCWSTR name) {
  if (!tree) return nullptr;
  tQKLIST* list = QkExpTree_GetChildList(tree, parent);
  for (HTREEITEM it = TreeFirstChild(tree, parent); it; it = TreeNext(tree, TVGN_NEXT, it)) {
    _expchildhdr* header = QkExpList_ChildHeader(QkExpTree_GetChildList(tree, it));
    // No header means no index, as with the placeholder, so there is no record to compare.
    if (!header) continue;
    if (_exprow* row = TreeRowAt(list, INT(header->index)); row && TreeNameIs(row, name)) return it;
  }
  return nullptr;
}

// Goes through the loaded items depth first and compares full display paths. Nothing is enumerated
// on the way, so a folder inside an unopened one is not found.
QK_API HTREEITEM QkExpTree_FindItemByPath(HWND tree, HTREEITEM parent, LPCWSTR path) {
  for (HTREEITEM it = TreeFirstChild(tree, parent); it; it = TreeNext(tree, TVGN_NEXT, it)) {
    WCHAR p[EXPPATHLEN];
    QkExpTree_GetItemPath(tree, it, p);
    if (lstrcmpiW(p, path) == 0) return it;
    if (HTREEITEM found = QkExpTree_FindItemByPath(tree, it, path)) return found;
  }
  return nullptr;
}

// Depth first as well: an item is tested before the items below it, and the first match in that
// order is returned. Folders not yet enumerated are not opened.
QK_API HTREEITEM QkExpTree_FindByType(HWND tree, HTREEITEM parent, DWORD type) {
  tQKLIST* list = QkExpTree_GetChildList(tree, parent);
  for (HTREEITEM it = TreeFirstChild(tree, parent); it; it = TreeNext(tree, TVGN_NEXT, it)) {
    _expchildhdr* header = QkExpList_ChildHeader(QkExpTree_GetChildList(tree, it));
    _exprow* row = header ? TreeRowAt(list, INT(header->index)) : nullptr;
    if (row && row->type == type) return it;
    if (HTREEITEM found = QkExpTree_FindByType(tree, it, type)) return found;
  }
  return nullptr;
}

QK_API void QkExpTree_DeletePlaceholder(_expwndstate* state, HTREEITEM item) {
  HWND tree = state->panes[EXPPANE_TREE];
  if (!tree || !item || item == TVI_ROOT) return;
  HTREEITEM first = TreeNext(tree, TVGN_CHILD, item);
  // A first child without a child list is the empty item inserted for the expand button; a real
  // folder carries its list from its insertion on.
  if (first && !QkExpTree_GetChildList(tree, first))
    SendMessageW(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(first));
}

namespace {

// Inserts the tree item of record `i` of the folder's child list; null when it cannot.
HTREEITEM TreeInsertChild(HWND tree, HTREEITEM item, tQKLIST* list, INT i, DWORD kind) {
  _exprow* row = TreeRowAt(list, i);
  // Rows that are not containers get no tree item. The items are therefore fewer than the rows,
  // and an item's position says nothing about its row; the index in its header does.
  if (!row || !(row->flags & EXPROW_CONTAINER)) return nullptr;
  tQKLIST* child = QkExpList_NewChildList(DWORD(i), kind, 64);
  if (!child) return nullptr;
  // From a successful insertion on the item's lParam is what keeps the list; if the insertion
  // fails nothing refers to the list, so it is destroyed here.
  HTREEITEM added = TreeInsert(tree, item, row, child);
  if (!added) {
    QkList_Destroy(child);
    return nullptr;
  }
  // The empty child makes the control show an expand button although the folder has not been
  // listed yet.
  if (row->flags & EXPROW_HASSUBCONTAINERS) TreeInsert(tree, added, nullptr, nullptr);
  return added;
}

}  // namespace

QK_API void QkExpTree_InsertChildItems(_expwndstate* state, HTREEITEM item) {
  HWND tree = state->panes[EXPPANE_TREE];
  tQKLIST* list = QkExpTree_GetChildList(tree, item);
  _expchildhdr* header = QkExpList_ChildHeader(list);
  if (!header) return;
  // Starts at 1 because index 0 is the header. The parent's listing kind goes to the new child
  // lists as a first value; each folder's own listing replaces it.
  for (INT i = 1; i < list->itemCount; ++i) TreeInsertChild(tree, item, list, i, header->kind);
}

namespace {

// Hands the records of a child list from index 1 back to the storage and deletes them; the
// header stays.
void TreeDropRecords(_expwndstate* state, tQKLIST* list) {
  if (!list) return;
  // The release request names the row by list and index, so the rows stay in place until the loop
  // is through and are deleted together afterwards.
  for (INT i = 1; i < list->itemCount; ++i) {
    _exprow* row = TreeRowAt(list, i);
    if (row && row->privateData) {
      _EXPMSG rel{};
      rel.code = EXPS_RELEASEROWDATA;
      rel.index = i;
      rel.rows = list;
      QkExplorerEx_Storage(state, &rel);
    }
  }
  if (list->itemCount > 1) QkList_DeleteList(list, 1, list->itemCount - 1, FALSE);
}

// The enumeration of Populate and EnsureChildren: the storage lists the folder into its child
// list. True when the folder is enumerated afterwards; *listed tells whether it was listed now.
bool TreeEnumerate(_expwndstate* state, HTREEITEM item, HTREEITEM parent, bool* listed) {
  *listed = false;
  HWND tree = state->panes[EXPPANE_TREE];
  tQKLIST* list = QkExpTree_GetChildList(tree, item);
  _expchildhdr* header = QkExpList_ChildHeader(list);
  if (!header) return false;
  // Makes repeated calls cheap: a folder that was listed before is neither asked for again nor
  // changed, and *listed stays false.
  if (header->flags & EXPHDR_ENUMERATED) return true;
  // Deleting entry 0 below ends the life of the block that `header` points to, so its contents are
  // kept in a copy.
  _expchildhdr saved = *header;
  WCHAR path[EXPPATHLEN];
  QkExpTree_GetItemPath(tree, item, path);
  // The storage gets the list without the header. Three rows that it puts at 0, 1 and 2 move to 1,
  // 2 and 3 when the header is inserted again at 0.
  QkList_DeleteList(list, 0, 1, FALSE);
  _EXPMSG r{};
  r.code = EXPS_LISTCHILDREN;
  r.index = INT(saved.index);
  // The folder is named to the storage as row `index` of its parent's list. The top level has no
  // such row, so its list pointer is null.
  r.rows = (item && item != TVI_ROOT) ? QkExpTree_GetChildList(tree, parent ? parent : TreeParentOf(tree, item))
                                      : nullptr;
  r.first = path;
  r.fourth = reinterpret_cast<ULONG_PTR>(list);
  HRESULT hr = QkExplorerEx_Storage(state, &r);
  // Any other answer, S_FALSE included, counts as a failure; the enumerated bit then stays clear
  // and the next opening tries again.
  if (hr == S_OK) {
    saved.flags |= EXPHDR_ENUMERATED;
    // The storage has replaced the folder's index in r.index with the kind of its listing.
    saved.kind = DWORD(r.index);
  }
  // Goes back on failure too, because the rest of the tree code expects the header at index 0.
  QkList_AllocAndInsertItem(list, &saved, sizeof saved, 0, nullptr);
  if (hr != S_OK) {
    // Whatever the storage appended before it failed goes back to it, so that the next attempt
    // starts from an empty folder.
    TreeDropRecords(state, list);
    return false;
  }
  *listed = true;
  // Reached after a successful listing only, so a folder that could not be listed keeps its
  // placeholder and with it the expand button.
  QkExpTree_DeletePlaceholder(state, item);
  QkExpTree_InsertChildItems(state, item);
  return true;
}

}  // namespace

// Makes sure that the folder's rows and items exist and changes neither selection nor file list. A
// null parent is looked up; walks pass the one they have. Null means that the folder could not be
// listed.
QK_API HTREEITEM QkExpTree_EnsureChildren(_expwndstate* state, HTREEITEM item, HTREEITEM parent) {
  bool listed = false;
  return TreeEnumerate(state, item, parent, &listed) ? item : nullptr;
}

// Lists the folder if needed and, with `fill`, shows its rows in the file list and in the compact
// combo. When the listing fails, the file list is cleared instead of keeping another folder's
// rows.
QK_API HTREEITEM QkExpTree_Populate(_expwndstate* state, HTREEITEM item, BOOL fill) {
  HWND tree = state->panes[EXPPANE_TREE];
  bool listed = false;
  bool ok = TreeEnumerate(state, item, nullptr, &listed);
  if (!fill) return ok ? item : nullptr;
  tQKLIST* list = QkExpTree_GetChildList(tree, item);
  if (!ok) {
    if (QkExpList_ChildHeader(list)) QkExpList_Clear(state, TRUE);
    return nullptr;
  }
  // The last argument tells the file list whether the rows were fetched just now or come from an
  // earlier listing.
  QkExpList_Fill(state, list, listed ? TRUE : FALSE);
  if (state->panes[EXPPANE_COMPACTCOMBO]) QkExpCompactCombo_Fill(state, list);
  return item;
}

// Walks a display path from the top level, enumerating each folder before it looks for the next
// name in it. When a name is missing, the deepest folder found is expanded and selected as asked,
// but the answer is null: with "A\B\C" and no C, B is selected and the caller still learns that
// the path was not reached. An empty path selects nothing.
QK_API HTREEITEM QkExpTree_SelectPath(_expwndstate* state, LPCWSTR path, BOOL select, BOOL expand) {
  HWND tree = state->panes[EXPPANE_TREE];
  if (!tree) return nullptr;
  TreeBusyCursor busy;
  HTREEITEM parent = TVI_ROOT;
  INT pos = 0;
  for (;;) {
    WCHAR name[EXPPATHLEN];
    QkExpPath_NextComponent(path, &pos, name, EXPPATHLEN);
    HTREEITEM item = name[0] ? QkExpTree_FindChild(tree, parent, name) : nullptr;
    if (!item) {
      if (parent != TVI_ROOT) {
        if (expand) SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(parent));
        if (select) SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(parent));
      }
      return nullptr;
    }
    // A component followed by no backslash is the last one. A path with a closing backslash takes
    // the other way: its last folder is entered, the empty name after it is not found, and the
    // answer is null although that folder was selected.
    if (path[pos] != u'\\') {
      if (expand) {
        // Opened without a selection, the folder is enumerated first so that no placeholder shows.
        if (!select) QkExpTree_EnsureChildren(state, item, parent);
        SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
      }
      if (select) {
        // Scrolls the item to the top before it is selected, when navFlag asks for it.
        if (state->navFlag) SendMessageW(tree, TVM_SELECTITEM, TVGN_FIRSTVISIBLE, reinterpret_cast<LPARAM>(item));
        // The selection change comes back as TVN_SELCHANGEDW, and that handler fills the file
        // list.
        SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
      }
      return item;
    }
    QkExpTree_EnsureChildren(state, item, parent);
    if (select || expand) SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
    parent = item;
    ++pos;
  }
}

// Ends a whole list, header included. Its signature fits the callback of QkExpTree_ReleaseRecords,
// and it calls the storage directly because it has no window state. Without a storage the rows'
// private data is not handed back.
QK_API void QkExpTree_ReleaseChildList(IExpStorage* storage, tQKLIST* list) {
  if (!list) return;
  for (INT i = 1; i < list->itemCount; ++i) {
    _exprow* row = TreeRowAt(list, i);
    if (row && row->privateData && storage) {
      _EXPMSG r{};
      r.code = EXPS_RELEASEROWDATA;
      r.index = i;
      r.rows = list;
      storage->Message(&r);
    }
  }
  QkList_Destroy(list);
}

// Passes the lists of the items below `item` to the callback, deeper levels first; the list of
// `item` itself is left to the caller. The items stay in the tree without a list and would look
// like placeholders, so the callers delete them next.
QK_API void QkExpTree_ReleaseRecords(IExpStorage* storage, HWND tree, HTREEITEM item,
                                     void (*callback)(IExpStorage*, tQKLIST*)) {
  if (!tree) return;
  for (HTREEITEM it = TreeFirstChild(tree, item); it; it = TreeNext(tree, TVGN_NEXT, it)) {
    QkExpTree_ReleaseRecords(storage, tree, it, callback);
    if (tQKLIST* list = QkExpTree_GetChildList(tree, it)) {
      TVITEMW tv{};
      tv.mask = TVIF_PARAM | TVIF_HANDLE;
      tv.hItem = it;
      // Clears lParam before the callback destroys the list, so the item does not point to freed
      // memory until it is deleted.
      SendMessageW(tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&tv));
      callback(storage, list);
    }
  }
}

// The item of an open context menu goes first and is used up by this call; a second call falls
// back to the tree's selection, which may be null.
QK_API HTREEITEM QkExpTree_TargetItem(_expwndstate* state) {
  if (HTREEITEM item = state->contextItem) {
    state->contextItem = nullptr;
    return item;
  }
  HWND tree = state->panes[EXPPANE_TREE];
  return tree ? TreeNext(tree, TVGN_CARET, nullptr) : nullptr;
}

namespace {

// Hands back every record of the tree and empties it; the root list gets a fresh header.
void TreeReleaseAll(_expwndstate* state, bool destroyRootList) {
  HWND tree = state->panes[EXPPANE_TREE];
  if (!tree) return;
  // Runs while the items still exist, since they are the way to the child lists.
  QkExpTree_ReleaseRecords(state->storage, tree, TVI_ROOT, QkExpTree_ReleaseChildList);
  {
    ExpRedrawOff quiet(tree);
    // With no selection left, the control has no neighbour to select while the items go, so no
    // folder is populated in the middle of the release.
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, 0);
    SendMessageW(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
  }
  tQKLIST* root = QkExpTree_GetChildList(tree, TVI_ROOT);
  if (destroyRootList) {
    // For the end of the pane: the root list goes as well, and the window's pointer to it is
    // cleared.
    QkExpTree_ReleaseChildList(state->storage, root);
    SetWindowLongPtrW(tree, GWLP_USERDATA, 0);
  } else if (root) {
    for (INT i = 1; i < root->itemCount; ++i) {
      _exprow* row = TreeRowAt(root, i);
      if (row && row->privateData) {
        _EXPMSG r{};
        r.code = EXPS_RELEASEROWDATA;
        r.index = i;
        r.rows = root;
        QkExplorerEx_Storage(state, &r);
      }
    }
    QkList_DeleteList(root, 0, root->itemCount, FALSE);
    // Index 0 and no enumerated bit: the next QkExpTree_EnsureChildren on TVI_ROOT lists the top
    // level again into the same list.
    _expchildhdr header{EXPHDR_MARK, 0, 0};
    QkList_AllocAndInsertItem(root, &header, sizeof header, 0, nullptr);
  }
}

}  // namespace

QK_API void QkExpTree_Detach(_expwndstate* state) { TreeReleaseAll(state, false); }


namespace {

// A label being edited has the focus in an edit control inside the tree or list, so children of
// the pane count too.
bool TreeFocusIn(HWND focus, HWND pane) { return pane && focus && (focus == pane || IsChild(pane, focus)); }

HTREEITEM TreeSelection(HWND tree) { return tree ? TreeNext(tree, TVGN_CARET, nullptr) : nullptr; }

// For a null item or TVI_ROOT the two out values are not touched, so callers set them beforehand.
// For other items they are written even when no record is found.
_exprow* TreeRecordOf(HWND tree, HTREEITEM item, tQKLIST** parentList = nullptr, INT* index = nullptr) {
  if (!item || item == TVI_ROOT) return nullptr;
  tQKLIST* list = nullptr;
  INT i = QkExpTree_GetItemRecord(tree, item, &list);
  if (parentList) *parentList = list;
  if (index) *index = i;
  return TreeRowAt(list, i);
}

// An item is not its own ancestor; a caller that wants it included compares it separately.
// TVI_ROOT counts as the ancestor of any item.
bool TreeIsAncestor(HWND tree, HTREEITEM ancestor, HTREEITEM item) {
  if (ancestor == TVI_ROOT) return item != nullptr;
  for (HTREEITEM it = item ? TreeNext(tree, TVGN_PARENT, item) : nullptr; it; it = TreeNext(tree, TVGN_PARENT, it))
    if (it == ancestor) return true;
  return false;
}

// The display paths of the expanded items below `item` that have no expanded child.
void TreeCollectExpanded(HWND tree, HTREEITEM item, std::vector<std::u16string>* out) {
  for (HTREEITEM it = TreeFirstChild(tree, item); it; it = TreeNext(tree, TVGN_NEXT, it)) {
    if (!QkExpTree_IsExpanded(tree, it)) continue;
    size_t before = out->size();
    TreeCollectExpanded(tree, it, out);
    // Nothing was added below, so this is the end of an expanded branch. With A and A\B expanded,
    // "A\B" alone is stored, because TreeWalkOpen expands A on its way to B.
    if (out->size() == before) {
      WCHAR path[EXPPATHLEN];
      if (QkExpTree_GetItemPath(tree, it, path) > 0) out->push_back(path);
    }
  }
}

// Opens a remembered path again: every component found on the way is enumerated and expanded;
// the walk stops at the first missing one.
void TreeWalkOpen(_expwndstate* state, LPCWSTR path) {
  HWND tree = state->panes[EXPPANE_TREE];
  TreeBusyCursor busy;
  HTREEITEM parent = TVI_ROOT, last = nullptr;
  INT pos = 0;
  for (;;) {
    WCHAR name[EXPPATHLEN];
    QkExpPath_NextComponent(path, &pos, name, EXPPATHLEN);
    HTREEITEM item = name[0] ? QkExpTree_FindChild(tree, parent, name) : nullptr;
    if (!item) break;
    last = item;
    if (path[pos] != u'\\') break;
    QkExpTree_EnsureChildren(state, item, parent);
    SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
    parent = item;
    ++pos;
  }
  // Opens the deepest folder found, also when a later component has vanished. The selection is
  // left alone, unlike in QkExpTree_SelectPath.
  if (last) {
    QkExpTree_EnsureChildren(state, last, nullptr);
    SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(last));
  }
}

// Deletes the tree items below `item` (their records were handed back before); the selection is
// cleared first when it is one of them. True when it was.
bool TreeDeleteDescendants(HWND tree, HTREEITEM item) {
  HTREEITEM sel = TreeSelection(tree);
  bool selInside = sel && TreeIsAncestor(tree, item, sel);
  // Otherwise the control would select a neighbour of the deleted item, and the selection handler
  // would populate that folder during the refresh.
  if (selInside) SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, 0);
  if (item == TVI_ROOT) {
    SendMessageW(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
    return selInside;
  }
  // Asks for the first child anew each time, because the handle just deleted cannot lead to its
  // sibling.
  for (HTREEITEM it = TreeNext(tree, TVGN_CHILD, item); it; it = TreeNext(tree, TVGN_CHILD, item))
    SendMessageW(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(it));
  return selInside;
}

// Hands back the records below `item` and of its own child list, deletes its descendants and
// gives the list a fresh header with the old index. True when the selection was below it.
bool TreeEmptyItem(_expwndstate* state, HTREEITEM item) {
  HWND tree = state->panes[EXPPANE_TREE];
  // Has to come before the deletion of the items, whose lParam values lead to the lists below.
  QkExpTree_ReleaseRecords(state->storage, tree, item, QkExpTree_ReleaseChildList);
  bool selInside = TreeDeleteDescendants(tree, item);
  tQKLIST* list = QkExpTree_GetChildList(tree, item);
  if (_expchildhdr* header = QkExpList_ChildHeader(list)) {
    // Takes the index out of the old header before that is deleted. The index ties the item to its
    // row in the parent's list; the enumerated bit is dropped, so the folder will be listed again.
    _expchildhdr fresh{EXPHDR_MARK, header->index, 0};
    TreeDropRecords(state, list);
    QkList_DeleteList(list, 0, 1, FALSE);
    QkList_AllocAndInsertItem(list, &fresh, sizeof fresh, 0, nullptr);
  }
  return selInside;
}

HWND TreeList(_expwndstate* state) { return state->panes[EXPPANE_FILELIST]; }

// A refresh took the selection away and handed back the records of the listing shown: the file
// list no longer shows rows of them.
void TreeDropListing(_expwndstate* state) {
  state->currentListing = nullptr;
  QkExpList_Clear(state, FALSE);
}

void TreeFocusListItem(HWND list, INT index) {
  LVITEMW lv{};
  lv.state = LVIS_FOCUSED;
  lv.stateMask = 15;
  // The mask is wider than the state that is set, so the other masked states of the row are
  // cleared while it gets the focus.
  SendMessageW(list, LVM_SETITEMSTATE, WPARAM(index), reinterpret_cast<LPARAM>(&lv));
}

// The storage path of a tree item's display path (EXPS_RESOLVEPATH).
bool TreeStoragePath(_expwndstate* state, HTREEITEM item, LPCWSTR displayPath, LPWSTR out) {
  HWND tree = state->panes[EXPPANE_TREE];
  tQKLIST* parentList = nullptr;
  INT index = 0;
  TreeRecordOf(tree, item, &parentList, &index);
  out[0] = 0;
  _EXPMSG r{};
  r.code = EXPS_RESOLVEPATH;
  r.rows = parentList;
  r.index = index;
  r.first = const_cast<LPWSTR>(displayPath);
  r.second = out;
  HRESULT hr = QkExplorerEx_Storage(state, &r);
  out[EXPPATHLEN - 1] = 0;
  return hr >= 0;
}

void TreeStopPreview(_expwndstate* state) {
  if (QkExplorerEx_IsQueueMode(state))
    QkExpPreview_StopQueue(state, TRUE);
  else
    QkExpPreview_Stop(state);
}

// The path combo follows a changed selection or name.
void TreeShowInCombo(_expwndstate* state, HTREEITEM item) {
  if (!state->panes[EXPPANE_PATHCOMBO] || (state->flags & EXPF_COMPACT)) return;
  if (state->flags & EXPF_ROOTLIST)
    QkExpCombo_ShowPathRootList(state, item);
  else
    QkExpCombo_ShowPath(state, item);
}

}  // namespace

// Lists the whole tree anew and restores the view from paths, because handles and rows are gone
// after the release. The steps depend on each other: remember, release, list the top level, open
// the old branches, select, and scroll last, when all the items exist again.
QK_API void QkExpTree_Refresh(_expwndstate* state) {
  HWND tree = state->panes[EXPPANE_TREE];
  if (!tree) return;
  // A start-up walk still running ends first: the refresh destroys every child list, the one the
  // walk's worker is filling among them.
  QkExpNav_Finish(state);
  // An item drag still running (F5 reaches the file list, which keeps the focus) ends too: its
  // items point at records that the refresh hands back.
  if (state->mouseMode == EXPMOUSE_DRAG) QkExpDrag_Cancel(state);
  HWND list = TreeList(state);
  // The anchor row and the focus are read before the release empties the tree.
  INT anchor = list ? QkExpList_GetAnchorRow(state) : -1;
  bool listFocus = TreeFocusIn(GetFocus(), list);
  WCHAR selPath[EXPPATHLEN] = {}, firstPath[EXPPATHLEN] = {};
  HTREEITEM sel = TreeSelection(tree);
  QkExpTree_GetItemPath(tree, sel, selPath);
  bool selExpanded = sel && QkExpTree_IsExpanded(tree, sel);
  QkExpTree_GetItemPath(tree, TreeNext(tree, TVGN_FIRSTVISIBLE, nullptr), firstPath);
  std::vector<std::u16string> open;
  TreeCollectExpanded(tree, TVI_ROOT, &open);
  TreeReleaseAll(state, false);
  ExpRedrawOff quiet(tree);
  QkExpTree_EnsureChildren(state, TVI_ROOT, nullptr);
  for (const auto& path : open) TreeWalkOpen(state, path.c_str());
  if (selPath[0]) QkExpTree_SelectPath(state, selPath, TRUE, selExpanded ? TRUE : FALSE);
  if (list) {
    INT count = INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    if (count > 0) {
      if (listFocus) TreeFocusListItem(list, 0);
      // Keeps the old row within the new listing: anchor 12 with 5 rows gives row 4, and an anchor
      // of -1 gives row 0.
      INT row = anchor < count - 1 ? anchor : count - 1;
      if (row < 0) row = 0;
      SendMessageW(list, LVM_ENSUREVISIBLE, WPARAM(row), FALSE);
    }
  }
  // QkExpTree_FindItemByPath sees loaded folders only, so this has to follow the reopening of the
  // branches.
  if (firstPath[0])
    if (HTREEITEM first = QkExpTree_FindItemByPath(tree, TVI_ROOT, firstPath))
      SendMessageW(tree, TVM_SELECTITEM, TVGN_FIRSTVISIBLE, reinterpret_cast<LPARAM>(first));
  if (!TreeSelection(tree)) TreeDropListing(state);
}

// Lists one folder and the branches below it again. A listIndex of -1 leaves the file list
// unfilled; any other value shows the folder's rows there and, if the list had the focus, focuses
// that row. TVI_ROOT is accepted and refreshes the top level.
QK_API void QkExpTree_RefreshItem(_expwndstate* state, HTREEITEM item, INT listIndex) {
  HWND tree = state->panes[EXPPANE_TREE];
  if (!tree || !item) return;
  if (!QkExpList_ChildHeader(QkExpTree_GetChildList(tree, item))) return;
  HWND list = TreeList(state);
  bool listFocus = listIndex != -1 && TreeFocusIn(GetFocus(), list);
  std::vector<std::u16string> open;
  TreeCollectExpanded(tree, item, &open);
  ExpRedrawOff quiet(tree);
  // The selected folder was below the item, so the rows in the file list have just been handed
  // back and must not be shown any longer.
  if (TreeEmptyItem(state, item)) TreeDropListing(state);
  QkExpTree_Populate(state, item, listIndex != -1 ? TRUE : FALSE);
  for (const auto& path : open) TreeWalkOpen(state, path.c_str());
  if (listFocus && list) {
    INT count = INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    // Limited to the last row: index 7 in a listing that now has 5 rows focuses row 4.
    if (count > 0) TreeFocusListItem(list, listIndex < count - 1 ? listIndex : count - 1);
  }
}

// Empties the folder without listing it again; this happens when it is opened or selected next.
// TVI_ROOT is refused, as it has no record and no expand button.
QK_API void QkExpTree_ResetItem(_expwndstate* state, HTREEITEM item) {
  HWND tree = state->panes[EXPPANE_TREE];
  if (!tree || !item || item == TVI_ROOT) return;
  if (!QkExpList_ChildHeader(QkExpTree_GetChildList(tree, item))) return;
  ExpRedrawOff quiet(tree);
  bool selInside = TreeEmptyItem(state, item);
  // A folder that has folders keeps its expand button, so that it can be opened again.
  if (_exprow* row = TreeRecordOf(tree, item); row && (row->flags & EXPROW_HASSUBCONTAINERS))
    TreeInsert(tree, item, nullptr, nullptr);
  // The selection was below the item and is gone. Selecting the item itself sends TVN_SELCHANGEDW,
  // which lists the folder and fills the file list.
  if (selInside) SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
}

// Offers the deletion to the host first, where the answer 3 cancels it and 2 sets the request's
// third value to 1. The storage then deletes the folder, the parent is listed again, and a
// neighbour chosen beforehand is selected.
QK_API void QkExpTree_DeleteItem(_expwndstate* state, HTREEITEM item) {
  HWND tree = state->panes[EXPPANE_TREE];
  if (!tree || !item) return;
  TreeStopPreview(state);
  tQKLIST* parentList = nullptr;
  INT index = 0;
  _exprow* row = TreeRecordOf(tree, item, &parentList, &index);
  if (!row || (row->flags & EXPROW_NODELETE)) return;
  WCHAR display[EXPPATHLEN], storagePath[EXPPATHLEN + 1] = {};
  QkExpTree_GetItemPath(tree, item, display);
  TreeStoragePath(state, item, display, storagePath);
  storagePath[EXPPATHLEN] = 0;
  // The copy of the record for the host: its text is the storage path.
  INT len = lstrlenW(storagePath);
  // The 48-byte header plus the text with its terminator: a path of 10 units takes 48 + 2 x 11 =
  // 70 bytes. The header copy also takes over the row's privateData pointer, but that block still
  // belongs to the row, so freeing the copy is all that is done here.
  SIZE_T bytes = sizeof(_exprow) + sizeof(WCHAR) * (len + 1);
  auto* copy = static_cast<_exprow*>(std::calloc(1, bytes));
  if (!copy) return;
  *copy = *row;
  copy->nameLength = WORD(len + 1);
  copy->textLength = 0;
  lstrcpynW(ExpRow_Name(copy), storagePath, len + 1);
  _expnotify n{};
  n.data = reinterpret_cast<ULONG_PTR>(copy);
  n.value = 1;
  LRESULT answer = QkExplorerEx_Notify(state, EXPN_DELETEFOLDER, &n);
  if (answer == 3) {
    std::free(copy);
    return;
  }
  // The storage takes a list of paths ending with an empty one.
  WCHAR paths[EXPPATHLEN + 2] = {};
  // Copies at most EXPPATHLEN - 1 units into the zeroed, longer buffer, so at least two zeros
  // follow the path and end the list.
  lstrcpynW(paths, storagePath, EXPPATHLEN);
  _EXPMSG r{};
  r.code = EXPS_DELETE;
  r.index = index;
  r.rows = parentList;
  r.hwnd = state->hwnd;
  r.first = paths;
  r.third = answer == 2 ? 1 : 0;
  // Only S_OK leads on to the refresh. For other answers the host is told with the same copy of
  // the record and the tree stays as it is.
  if (QkExplorerEx_Storage(state, &r) != S_OK) {
    _expnotify failed{};
    failed.data = reinterpret_cast<ULONG_PTR>(copy);
    failed.value = 1;
    QkExplorerEx_Notify(state, EXPN_DELETEFAILED, &failed);
    std::free(copy);
    return;
  }
  // The previous sibling is preferred, then the next one, then the parent. The choice is kept as a
  // path, because refreshing the parent deletes the siblings and their handles.
  HTREEITEM next = TreeNext(tree, TVGN_PREVIOUS, item);
  if (!next) next = TreeNext(tree, TVGN_NEXT, item);
  HTREEITEM parent = TreeNext(tree, TVGN_PARENT, item);
  if (!next) next = parent;
  WCHAR nextPath[EXPPATHLEN] = {};
  QkExpTree_GetItemPath(tree, next, nextPath);
  // The item of a top-level folder has no parent, so the whole top level is listed again. The -1
  // leaves the file list to the selection made below.
  QkExpTree_RefreshItem(state, parent ? parent : TVI_ROOT, -1);
  if (nextPath[0]) {
    TreeBusyCursor busy;
    HTREEITEM at = TVI_ROOT, found = nullptr;
    INT pos = 0;
    for (;;) {
      WCHAR name[EXPPATHLEN];
      QkExpPath_NextComponent(nextPath, &pos, name, EXPPATHLEN);
      HTREEITEM it = name[0] ? QkExpTree_FindChild(tree, at, name) : nullptr;
      if (!it) break;
      found = it;
      if (nextPath[pos] != u'\\') break;
      QkExpTree_EnsureChildren(state, it, at);
      SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(it));
      at = it;
      ++pos;
    }
    // Selects the deepest folder reached, so a neighbour that has vanished meanwhile still leaves
    // the selection on the way to it.
    if (found) {
      if (state->navFlag) SendMessageW(tree, TVM_SELECTITEM, TVGN_FIRSTVISIBLE, reinterpret_cast<LPARAM>(found));
      SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(found));
    }
  } else if (HWND list = TreeList(state)) {
    // The deleted folder was the last top-level item, so there is nothing left to select or show.
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
  }
  std::free(copy);
}

// Asks the storage whether the folder may become a favourite, adds it, and brings the tree up to
// date at the path that the storage writes into `favorites`. An empty path there means that
// nothing has to be listed again.
QK_API void QkExpTree_AddToFavorites(_expwndstate* state, HTREEITEM item) {
  HWND tree = state->panes[EXPPANE_TREE];
  tQKLIST* parentList = nullptr;
  INT index = 0;
  if (!tree || !TreeRecordOf(tree, item, &parentList, &index)) return;
  _EXPMSG can{};
  can.code = EXPS_CANBEFAVORITE;
  can.rows = parentList;
  can.index = index;
  if (QkExplorerEx_Storage(state, &can) < 0 || !(can.answer & 0xFFFFFFFFu)) return;
  WCHAR display[EXPPATHLEN], storagePath[EXPPATHLEN], favorites[EXPPATHLEN] = {};
  QkExpTree_GetItemPath(tree, item, display);
  TreeStoragePath(state, item, display, storagePath);
  _EXPMSG add{};
  add.code = EXPS_ADDFAVORITE;
  add.rows = parentList;
  add.index = index;
  add.first = storagePath;
  add.second = favorites;
  if (QkExplorerEx_Storage(state, &add) < 0 || !favorites[0]) return;
  favorites[EXPPATHLEN - 1] = 0;
  // The favourites node changed: it is listed again when every component of its path is there.
  HTREEITEM at = TVI_ROOT, found = nullptr;
  INT pos = 0;
  for (;;) {
    WCHAR name[EXPPATHLEN];
    QkExpPath_NextComponent(favorites, &pos, name, EXPPATHLEN);
    found = name[0] ? QkExpTree_FindChild(tree, at, name) : nullptr;
    // At the end of the path `found` is the favourites node; after a missing component it is null
    // and the refresh is skipped.
    if (!found || favorites[pos] != u'\\') break;
    QkExpTree_EnsureChildren(state, found, at);
    at = found;
    ++pos;
  }
  if (!found) return;
  HTREEITEM sel = TreeSelection(tree);
  bool expanded = sel && QkExpTree_IsExpanded(tree, sel);
  WCHAR selPath[EXPPATHLEN] = {};
  QkExpTree_GetItemPath(tree, sel, selPath);
  QkExpTree_RefreshItem(state, found, -1);
  // The refresh clears a selection that lay below the favourites node. Its path is walked again in
  // that case, while an untouched selection keeps its handle and needs nothing.
  if (TreeSelection(tree) != sel && selPath[0]) QkExpTree_SelectPath(state, selPath, TRUE, expanded ? TRUE : FALSE);
}

// The target is the selected folder for a command, else the context menu's item, else the
// selection. With inListSelection the new folder goes into the folder selected in the file list
// instead. Afterwards the new row is shown in tree and list, and its name is opened for editing.
QK_API void QkExplorerEx_NewFolder(_expwndstate* state, BOOL inListSelection, BOOL fromCommand) {
  HWND tree = state->panes[EXPPANE_TREE], list = TreeList(state);
  if (!tree) return;
  HTREEITEM target = nullptr;
  if (fromCommand) {
    target = TreeSelection(tree);
    _exprow* row = TreeRecordOf(tree, target);
    if (!target || (row && (row->flags & EXPROW_NONEWFOLDER))) return;
    if (list) SetFocus(list);
  } else if (state->contextItem) {
    target = state->contextItem;
    // Taken once, so that a later command does not act on the item of a menu already closed.
    state->contextItem = nullptr;
    WCHAR path[EXPPATHLEN];
    QkExpTree_GetItemPath(tree, target, path);
    QkExpTree_SelectPath(state, path, TRUE, TRUE);
  } else {
    target = TreeSelection(tree);
  }
  if (!target) return;
  if (inListSelection) {
    tQKLIST* rows = QkExpTree_GetChildList(tree, target);
    INT first = list ? INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)) : -1;
    _exprow* row = first >= 0 ? TreeRowAt(rows, QkExpList_GetItemParam(state, first)) : nullptr;
    if (!row) return;
    WCHAR name[EXPPATHLEN];
    lstrcpynW(name, ExpRow_Name(row), EXPPATHLEN);
    for (WCHAR* p = name; *p; ++p)
      if (*p == u'\t') *p = 0;
    // The child is found among the tree's items, which exist once the parent has been enumerated.
    QkExpTree_EnsureChildren(state, target, nullptr);
    SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(target));
    HTREEITEM child = QkExpTree_FindChild(tree, target, name);
    if (!child) return;
    target = child;
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(target));
  }
  // An unlisted folder would not have its rows yet, and the new one is recognised below as the row
  // added at the end.
  if (!QkExpTree_EnsureChildren(state, target, nullptr)) return;
  tQKLIST* rows = QkExpTree_GetChildList(tree, target);
  _expchildhdr* header = QkExpList_ChildHeader(rows);
  if (!header) return;
  WCHAR display[EXPPATHLEN], storagePath[EXPPATHLEN];
  QkExpTree_GetItemPath(tree, target, display);
  TreeStoragePath(state, target, display, storagePath);
  INT before = rows->itemCount;
  _EXPMSG r{};
  r.code = EXPS_NEWFOLDER;
  r.rows = rows;
  r.first = storagePath;
  r.hwnd = state->hwnd;
  // Success needs both the answer and a longer list: with 6 entries before and 7 after, the new
  // row is at index 6.
  if (QkExplorerEx_Storage(state, &r) != S_OK || rows->itemCount <= before) return;
  INT index = rows->itemCount - 1;
  _exprow* row = TreeRowAt(rows, index);
  TreeInsertChild(tree, target, rows, index, header->kind);
  InvalidateRect(tree, nullptr, TRUE);
  // The file list shows the selected folder, so it gets the row only when that is where the folder
  // was made.
  if (!list || TreeSelection(tree) != target) return;
  // The file list's own row forms: all columns in details view, else the name and image.
  INT count = INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  INT at = count;
  if (state->flags & EXPF_DETAILS) {
    at = QkExpList_InsertRowColumns(list, count, index, row);
  } else {
    WCHAR name[EXPPATHLEN];
    lstrcpynW(name, ExpRow_Name(row), EXPPATHLEN);
    for (WCHAR* p = name; *p; ++p)
      if (*p == u'\t') *p = 0;
    QkExpList_InsertRow(list, count, index, name, row->icon);
  }
  // Editing starts only if the list really grew by this one row; otherwise `at` might name another
  // row.
  if (at < 0 || SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) != count + 1) return;
  SendMessageW(list, LVM_ENSUREVISIBLE, WPARAM(at), FALSE);
  SetFocus(list);
  SendMessageW(list, LVM_EDITLABELW, WPARAM(at), 0);
}

namespace {

// TVN_ENDLABELEDITW: renames the folder through the storage; 1 keeps the new label.
LRESULT TreeEndLabelEdit(_expwndstate* state, HWND tree, NMTVDISPINFOW* info) {
  // The control passes a null text when the editing was cancelled.
  if (!info->item.pszText) return 0;
  HTREEITEM item = info->item.hItem;
  tQKLIST* parentList = nullptr;
  INT index = 0;
  _exprow* row = TreeRecordOf(tree, item, &parentList, &index);
  if (!row) return 0;
  WCHAR parentPath[EXPPATHLEN] = {}, name[EXPPATHLEN];
  HTREEITEM parent = TreeNext(tree, TVGN_PARENT, item);
  QkExpTree_GetItemPath(tree, parent, parentPath);
  lstrcpynW(name, ExpRow_Name(row), EXPPATHLEN);
  for (WCHAR* p = name; *p; ++p)
    if (*p == u'\t') *p = 0;
  WCHAR oldPath[EXPPATHLEN], newPath[EXPPATHLEN];
  // A top-level item has no parent path, so its name alone is the path, without a leading
  // backslash.
  if (parentPath[0]) {
    QkCchPrintF(oldPath, EXPPATHLEN, nullptr, u"%s\\%s", parentPath, name);
    QkCchPrintF(newPath, EXPPATHLEN, nullptr, u"%s\\%s", parentPath, info->item.pszText);
  } else {
    lstrcpynW(oldPath, name, EXPPATHLEN);
    lstrcpynW(newPath, info->item.pszText, EXPPATHLEN);
  }
  // Compares with case, so a change from "docs" to "Docs" still goes to the storage as a rename.
  if (lstrcmpW(oldPath, newPath) == 0) return 0;
  WCHAR oldStorage[EXPPATHLEN], newStorage[EXPPATHLEN];
  TreeStoragePath(state, item, oldPath, oldStorage);
  TreeStoragePath(state, item, newPath, newStorage);
  _EXPMSG r{};
  r.code = EXPS_RENAME;
  r.rows = parentList;
  r.index = index;
  r.hwnd = state->hwnd;
  r.first = oldStorage;
  r.second = newStorage;
  if (QkExplorerEx_Storage(state, &r) != S_OK) return 0;
  row = TreeRowAt(parentList, index);  // the storage replaced the record
  if (!row) return 0;
  // The label is taken from the new record and not from the typed text, so the tree shows the name
  // that the storage recorded.
  lstrcpynW(name, ExpRow_Name(row), EXPPATHLEN);
  for (WCHAR* p = name; *p; ++p)
    if (*p == u'\t') *p = 0;
  QkExpTree_SetItemText(tree, item, name);
  // The current folder's path follows a renamed folder on its way.
  HTREEITEM sel = TreeSelection(tree);
  // currentPath contains the old name when the selected folder is the renamed one or lies below
  // it, so it is built again from the records.
  if (sel && (sel == item || TreeIsAncestor(tree, item, sel))) QkExpTree_GetItemPath(tree, sel, state->currentPath);
  TreeShowInCombo(state, item);
  return 1;
}

// TVN_BEGINDRAGW and TVN_BEGINRDRAGW: the folder becomes the drag's one item.
void TreeBeginDrag(_expwndstate* state, HWND tree, NMTREEVIEWW* nm, bool right) {
  HTREEITEM item = nm->itemNew.hItem;
  _exprow* row = TreeRecordOf(tree, item);
  if (!row) return;
  auto* file = static_cast<_expfileitem*>(std::calloc(1, sizeof(_expfileitem)));
  if (!file) return;
  WCHAR display[EXPPATHLEN], storagePath[EXPPATHLEN];
  QkExpTree_GetItemPath(tree, item, display);
  TreeStoragePath(state, item, display, storagePath);
  lstrcpynW(file->path, storagePath, EXPFILE_PATHLEN);
  file->row = row;
  file->rowFlags = row->flags;
  // The same item goes into two separate lists, one for the control's own drag and one for the
  // host, so that either can be destroyed without the other. Leftovers of an earlier drag are
  // removed first.
  for (tQKLIST** slot : {&state->dragItems, &state->dragHostItems}) {
    if (*slot) {
      QkList_DeleteList(*slot, 0, (*slot)->itemCount, TRUE);
      QkList_Destroy(*slot);
      *slot = nullptr;
    }
    if (SUCCEEDED(QkList_CreateExZ(slot, sizeof(void*), 4, 4, QKLIST_HEAPITEMS)))
      QkList_AllocAndInsertItem(*slot, file, sizeof *file, 0, nullptr);
  }
  std::free(file);
  if (right)
    state->dragFlags |= EXPDRAG_RIGHT;
  else
    state->dragFlags &= ~EXPDRAG_RIGHT;
  DWORD pos = GetMessagePos();
  _expnotify n{};
  // The position is signed: on a monitor left of or above the primary one the coordinates are
  // negative, and these macros keep the sign.
  n.x = GET_X_LPARAM(pos);
  n.y = GET_Y_LPARAM(pos);
  n.data = reinterpret_cast<ULONG_PTR>(state->dragHostItems);
  n.storage = state->storage;
  // When the host answers 0 its list is destroyed at once; dragItems stays for the drag itself.
  if (QkExplorerEx_Notify(state, right ? EXPN_RDRAGFOLDER : EXPN_DRAGFOLDER, &n, tree) == 0 && state->dragHostItems) {
    QkList_DeleteList(state->dragHostItems, 0, state->dragHostItems->itemCount, TRUE);
    QkList_Destroy(state->dragHostItems);
    state->dragHostItems = nullptr;
  }
  // A folder drag is never a reorder drag: the bit may be left from the file list (a reorder
  // drag, or the selected files asked for while reorderable rows were selected).
  state->dragFlags &= ~(EXPDRAG_HILITE | EXPDRAG_INTERNAL | EXPDRAG_INLIST | EXPDRAG_REORDER);
  state->mouseMode = EXPMOUSE_DRAG;
  state->lastHoverRow = -2;
  QkExplorerEx_UpdateDragKeys(state);
  // Ctrl copies unless every drop moves; the feedback over the item under the cursor follows.
  if ((state->dragFlags & EXPDRAG_CTRL) && !(state->flags & EXPF_NOCTRLCOPY))
    state->dragFlags |= EXPDRAG_COPY;
  else
    state->dragFlags &= ~EXPDRAG_COPY;
  POINT screen{n.x, n.y};
  QkExpDrag_RefreshAtPoint(state, screen);
  state->dragCursorId = (state->dragFlags & EXPDRAG_COPY) ? EXPCURSOR_COPY : EXPCURSOR_MOVE;
  state->dragOldCursor = SetCursor(QkGetUICursor(state->dragCursorId));
  // The control hands a newly created image list to the caller, so the one of an earlier drag is
  // destroyed before it is replaced.
  if (state->dragImage) ImageList_Destroy(state->dragImage);
  state->dragImage =
      reinterpret_cast<HIMAGELIST>(SendMessageW(tree, TVM_CREATEDRAGIMAGE, 0, reinterpret_cast<LPARAM>(item)));
  state->dragFlags |= EXPDRAG_IMAGE;
  if (state->dragImage) {
    // TVM_GETITEMRECT reads the item handle from the start of the rectangle that it then fills
    // with the item's bounds.
    RECT rc{};
    *reinterpret_cast<HTREEITEM*>(&rc) = item;
    SendMessageW(tree, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(&rc));
    INT h = rc.bottom - rc.top;
    ImageList_BeginDrag(state->dragImage, 0, h / 2, h / 2);
    POINT at = nm->ptDrag;
    ScreenToClient(state->hwnd, &at);
    ImageList_DragEnter(state->hwnd, at.x, at.y);
  }
  // Sends the mouse messages of the drag to the control's window, even when the cursor leaves the
  // tree.
  SetCapture(state->hwnd);
}

// The context menu at a point of the tree: the point when it lies in the tree's window, else the
// window's top left corner.
void TreeContextMenu(_expwndstate* state, HWND tree, HTREEITEM item, POINT screen) {
  RECT window{};
  GetWindowRect(tree, &window);
  if (!PtInRect(&window, screen)) screen = POINT{window.left, window.top};
  // Lets commands run during the notification find their item, through QkExpTree_TargetItem for
  // example. It is cleared afterwards, so later commands go by the selection again.
  state->contextItem = item;
  _expnotify n{};
  n.x = screen.x;
  n.y = screen.y;
  QkExplorerEx_Notify(state, EXPN_CONTEXTMENU, &n);
  state->contextItem = nullptr;
}

LRESULT TreeKeyDown(_expwndstate* state, HWND tree, NMTVKEYDOWN* key, WPARAM wParam, LPARAM lParam) {
  bool ctrl = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
  switch (key->wVKey) {
    case VK_SHIFT:
    case VK_CONTROL:
      // Pressing Shift or Ctrl during a drag can change its effect without a mouse move, so the
      // feedback is worked out again at the last message position.
      if (state->mouseMode == EXPMOUSE_DRAG) {
        DWORD pos = GetMessagePos();
        QkExpDrag_RefreshAtPoint(state, POINT{GET_X_LPARAM(pos), GET_Y_LPARAM(pos)});
      }
      return 0;
    case VK_DELETE:
      if (HTREEITEM sel = TreeSelection(tree)) QkExpTree_DeleteItem(state, sel);
      return 0;
    case 'Y':
    case 'Z': {
      if (!ctrl) return 0;
      _expnotify n{};
      // Ctrl+Y and Ctrl+Shift+Z send 1, Ctrl+Z alone sends 0. A host that answers 0 leaves the key
      // to the default handling.
      n.data = (key->wVKey == 'Y' || (GetKeyState(VK_SHIFT) & 0x8000)) ? 1 : 0;
      if (QkExplorerEx_Notify(state, EXPN_UNDOKEY, &n)) return 0;
      return DefWindowProcW(state->hwnd, WM_NOTIFY, wParam, lParam);
    }
    case VK_APPS: {
      HTREEITEM sel = TreeSelection(tree);
      if (!sel) return 0;
      RECT rc{};
      *reinterpret_cast<HTREEITEM*>(&rc) = sel;
      SendMessageW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&rc));
      // The rectangle covers the label only, so a menu opened from the keyboard appears at the top
      // left of the text.
      POINT pt{rc.left, rc.top};
      ClientToScreen(tree, &pt);
      TreeContextMenu(state, tree, sel, pt);
      return 0;
    }
    case VK_F2:
      // Only starts the editing; TVN_BEGINLABELEDITW still refuses it for folders that may not be
      // renamed.
      if (HTREEITEM sel = TreeSelection(tree)) SendMessageW(tree, TVM_EDITLABELW, 0, reinterpret_cast<LPARAM>(sel));
      return 0;
    case VK_F5:
      QkExpTree_Refresh(state);
      return 0;
  }
  return DefWindowProcW(state->hwnd, WM_NOTIFY, wParam, lParam);
}

LRESULT TreeOnNotify(_expwndstate* state, HWND tree, WPARAM wParam, LPARAM lParam) {
  auto* nm = reinterpret_cast<NMHDR*>(lParam);
  auto* tv = reinterpret_cast<NMTREEVIEWW*>(lParam);
  switch (nm->code) {
    case TVN_SELCHANGEDW: {
      HTREEITEM item = tv->itemNew.hItem;
      // The selection is also cleared during refreshes. A null item then leaves the file list
      // alone and only the toolbar states are updated.
      if (item) {
        HTREEITEM done = nullptr;
        {
          ExpRedrawOff quiet(tree);
          done = QkExpTree_Populate(state, item, TRUE);
        }
        // A folder that could not be listed leaves the current path and the combo as they were,
        // and the host is not notified.
        if (done) {
          // The current folder's path is kept with or without the navigation band: the file
          // list's sorting hands it to the storage as well.
          QkExpTree_GetItemPath(tree, item, state->currentPath);
          if (state->flags & EXPF_NAVBAND) TreeShowInCombo(state, item);
          _expnotify n{};
          n.data = reinterpret_cast<ULONG_PTR>(TreeRecordOf(tree, item));
          QkExplorerEx_Notify(state, EXPN_FOLDERSELECTED, &n);
          if (HWND info = state->panes[EXPPANE_INFOLINE]) SetWindowTextW(info, u"");
        }
      }
      QkExplorerEx_UpdateToolbarStates(state);
      return 0;
    }
    case TVN_ITEMEXPANDEDW:
      // Collapsing needs no work, since the items and rows stay loaded.
      if (tv->action & TVE_EXPAND) {
        ExpRedrawOff quiet(tree);
        QkExpTree_EnsureChildren(state, tv->itemNew.hItem, nullptr);
      }
      return 0;
    case TVN_GETDISPINFOW: {
      auto* info = reinterpret_cast<NMTVDISPINFOW*>(lParam);
      tQKLIST* parentList = nullptr;
      INT index = 0;
      _exprow* row = TreeRecordOf(tree, info->item.hItem, &parentList, &index);
      if (!row) return 0;
      // Asks the storage only while one of the two icons is missing; other requests are answered
      // from the record.
      if (row->icon == -1 || row->openIcon == -1) {
        WCHAR path[EXPPATHLEN];
        QkExpTree_GetItemPath(tree, info->item.hItem, path);
        _EXPMSG r{};
        r.code = EXPS_FETCHICON;
        r.rows = parentList;
        r.index = index;
        r.first = path;
        QkExplorerEx_Storage(state, &r);
        // Read again from the list, because the request may have put a new record at this index.
        row = TreeRowAt(parentList, index);
        if (!row) return 0;
      }
      info->item.iImage = row->icon;
      info->item.iSelectedImage = row->openIcon;
      // Makes the control store the two images, so it does not ask for them again.
      info->item.mask |= TVIF_DI_SETITEM;
      return 0;
    }
    case TVN_BEGINLABELEDITW: {
      auto* info = reinterpret_cast<NMTVDISPINFOW*>(lParam);
      TreeStopPreview(state);
      _exprow* row = TreeRecordOf(tree, info->item.hItem);
      // TRUE refuses the editing. A folder that may not be deleted may not be renamed either.
      return (!row || (row->flags & (EXPROW_NODELETE | EXPROW_NORENAME))) ? TRUE : FALSE;
    }
    case TVN_ENDLABELEDITW:
      return TreeEndLabelEdit(state, tree, reinterpret_cast<NMTVDISPINFOW*>(lParam));
    case TVN_BEGINDRAGW:
    case TVN_BEGINRDRAGW:
      TreeBeginDrag(state, tree, tv, nm->code == TVN_BEGINRDRAGW);
      return 0;
    case TVN_KEYDOWN:
      return TreeKeyDown(state, tree, reinterpret_cast<NMTVKEYDOWN*>(lParam), wParam, lParam);
    case NM_RCLICK: {
      DWORD pos = GetMessagePos();
      POINT screen{GET_X_LPARAM(pos), GET_Y_LPARAM(pos)};
      TVHITTESTINFO hit{};
      hit.pt = screen;
      ScreenToClient(tree, &hit.pt);
      auto item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
      if (!item) return 0;
      TreeContextMenu(state, tree, item, screen);
      // A non-zero answer keeps the control from its default handling of the right click.
      return 1;
    }
    case NM_SETFOCUS: {
      _expnotify n{};
      QkExplorerEx_Notify(state, EXPN_SETFOCUS, &n);
      QkExplorerEx_UpdateToolbarStates(state);
      return DefWindowProcW(state->hwnd, WM_NOTIFY, wParam, lParam);
    }
    case NM_KILLFOCUS:
      // Remembers which pane had the focus last; QkExplorerEx's other panes use the same field.
      state->focusPane = tree;
      return DefWindowProcW(state->hwnd, WM_NOTIFY, wParam, lParam);
  }
  return DefWindowProcW(state->hwnd, WM_NOTIFY, wParam, lParam);
}

// The tree in the kernel's UI colours: the border is painted in the theme's colour.
LRESULT CALLBACK TreeColorProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR) {
  switch (message) {
    case WM_SIZE: {
      LRESULT r = DefSubclassProc(hwnd, message, wParam, lParam);
      InvalidateRect(hwnd, nullptr, TRUE);
      return r;
    }
    case WM_NCPAINT:
      QkExpPaint_NcBorder(hwnd, reinterpret_cast<HRGN>(wParam));
      return 0;
    case WM_NCDESTROY:
      // The subclass is taken off with the window's last message, which is still passed on below.
      RemoveWindowSubclass(hwnd, TreeColorProc, id);
      break;
  }
  return DefSubclassProc(hwnd, message, wParam, lParam);
}

// Works out the tree's width and the splitter positions beside it, writes x, y, width and height
// to slot, and answers 1 when the window has to move. A hidden tree leaves slot unwritten.
LRESULT TreeOnSize(_expwndstate* state, HWND tree, INT* slot, LPARAM lParam) {
  if (!(state->split[0].bits & EXPSPLIT_SHOWN)) return 0;
  INT w = LOWORD(lParam), h = HIWORD(lParam), top = state->bandHeight;
  INT f = GetSystemMetrics(SM_CXFRAME);
  bool compact = (state->flags & EXPF_COMPACT) != 0;
  INT m = compact ? 0 : f + 32;
  INT width = state->split[0].rect.left;
  INT& saved = state->split[0].saved;
  // -1 means that the tree has its chosen width. If the control gets too narrow, that width is
  // remembered and the tree shrinks: with f = 4, w = 200 and width = 220, saved becomes 220 and
  // the tree 200 - 36 = 164 wide.
  if (saved == -1) {
    if (compact ? w < width : w < width + 32 + f) {
      saved = width;
      width = w - m;
    }
  } else if (width == 0 || width >= saved) {
    width = saved;
    saved = -1;
  } else {
    width = w - m;
  }
  if (width < 0) width = 0;
  state->split[0].rect.left = width;
  state->split[0].rect.right = width + f;
  state->split[1].rect.left = width + f;
  slot[0] = 0;
  slot[1] = top;
  slot[2] = width;
  slot[3] = h - top;
  if (!tree) return 0;
  RECT rc{};
  GetWindowRect(tree, &rc);
  MapWindowPoints(nullptr, state->hwnd, reinterpret_cast<POINT*>(&rc), 2);
  return (rc.left == 0 && rc.top == top && rc.right == width && rc.bottom == h) ? 0 : 1;
}

}  // namespace

QK_API LRESULT QkExpTree_PaneProc(_expwndstate* state, HWND pane, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      BOOL visible = (state->split[0].bits & EXPSPLIT_SHOWN) != 0;
      HWND tree = state->panes[EXPPANE_TREE];
      if (tree) {
        // Settings re-applied: the items of the old root level go before the root list is made anew.
        TreeReleaseAll(state, false);
        ShowWindow(tree, visible ? SW_SHOWNA : SW_HIDE);
      } else {
        DWORD style = WS_CLIPCHILDREN | WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES | TVS_EDITLABELS;
        if (!(state->flags & EXPF_NAVBAND) || QkExplorerEx_QueryStorageInt(state, EXPS_QUERYTREESTYLE, 0))
          style |= TVS_LINESATROOT;
        tree = QkExplorerEx_CreatePaneWindow(state, EXPPANE_TREE, WC_TREEVIEWW, style, visible, 0);
        if (!tree) return 0;
        SendMessageW(tree, CCM_SETUNICODEFORMAT, TRUE, 0);
        if (state->flags & EXPF_UICOLORS) {
          SendMessageW(tree, TVM_SETBKCOLOR, 0, LPARAM(QkGetSysColor(5)));
          SendMessageW(tree, TVM_SETTEXTCOLOR, 0, LPARAM(QkGetSysColor(8)));
          SendMessageW(tree, TVM_SETLINECOLOR, 0, LPARAM(QkGetSysColor(17)));
          SetWindowSubclass(tree, TreeColorProc, 3, reinterpret_cast<DWORD_PTR>(state));
        }
      }
      SendMessageW(tree, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(state->smallIcons));
      // Releases the list that TreeReleaseAll kept, or nothing for a new window, before the
      // pointer to it is overwritten.
      QkExpTree_ReleaseChildList(state->storage, QkExpTree_GetChildList(tree, TVI_ROOT));
      SetWindowLongPtrW(tree, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(QkExpList_NewChildList(0, 0, 16)));
      // The top level has no item whose expansion could trigger the listing, so it is listed right
      // away.
      QkExpTree_EnsureChildren(state, TVI_ROOT, nullptr);
      return 0;
    }
    case WM_DESTROY:
      // Needs the tree window and its items to reach the lists, so it comes before the window is
      // destroyed.
      TreeReleaseAll(state, true);
      QkExplorerEx_DestroyPaneWindow(state, EXPPANE_TREE);
      return 0;
    case WM_SIZE:
      return TreeOnSize(state, state->panes[EXPPANE_TREE], reinterpret_cast<INT*>(wParam), lParam);
    case WM_NOTIFY:
      return TreeOnNotify(state, pane ? pane : state->panes[EXPPANE_TREE], wParam, lParam);
  }
  return 0;
}

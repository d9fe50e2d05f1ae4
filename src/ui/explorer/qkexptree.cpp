// The explorer's folder tree (pane 3): the storage's namespace as tree items, each carrying the
// child list of its folder; folders are enumerated when first opened.
#include "ui/explorer/qkexpwnd.h"

namespace {

_exprow* TreeRowAt(tQKLIST* list, INT index) {
  if (!list || index < 1 || index >= list->itemCount) return nullptr;
  return reinterpret_cast<_exprow**>(list->items)[index];
}

// Compares a record's name up to its first tab with text, without case.
bool TreeNameIs(const _exprow* row, LPCWSTR name) {
  WCHAR buf[EXPPATHLEN];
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

HTREEITEM TreeFirstChild(HWND tree, HTREEITEM parent) {
  return parent == TVI_ROOT ? TreeNext(tree, TVGN_ROOT, nullptr) : TreeNext(tree, TVGN_CHILD, parent);
}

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

HTREEITEM TreeParentOf(HWND tree, HTREEITEM item) {
  HTREEITEM parent = TreeNext(tree, TVGN_PARENT, item);
  return parent ? parent : TVI_ROOT;
}

}  // namespace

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

QK_API tQKLIST* QkExpTree_GetChildList(HWND tree, HTREEITEM item) {
  if (!tree) return nullptr;
  if (!item || item == TVI_ROOT) return reinterpret_cast<tQKLIST*>(GetWindowLongPtrW(tree, GWLP_USERDATA));
  TVITEMW tv{};
  tv.mask = TVIF_PARAM | TVIF_HANDLE;
  tv.hItem = item;
  if (!SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv))) return nullptr;
  return reinterpret_cast<tQKLIST*>(tv.lParam);
}

QK_API INT QkExpTree_GetItemRecord(HWND tree, HTREEITEM item, tQKLIST** parentList) {
  _expchildhdr* header = QkExpList_ChildHeader(QkExpTree_GetChildList(tree, item));
  if (parentList) *parentList = QkExpTree_GetChildList(tree, TreeParentOf(tree, item));
  return header ? INT(header->index) : 0;
}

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

QK_API HTREEITEM QkExpTree_FindChild(HWND tree, HTREEITEM parent, LPCWSTR name) {
  if (!tree) return nullptr;
  tQKLIST* list = QkExpTree_GetChildList(tree, parent);
  for (HTREEITEM it = TreeFirstChild(tree, parent); it; it = TreeNext(tree, TVGN_NEXT, it)) {
    _expchildhdr* header = QkExpList_ChildHeader(QkExpTree_GetChildList(tree, it));
    if (!header) continue;
    if (_exprow* row = TreeRowAt(list, INT(header->index)); row && TreeNameIs(row, name)) return it;
  }
  return nullptr;
}

QK_API HTREEITEM QkExpTree_FindItemByPath(HWND tree, HTREEITEM parent, LPCWSTR path) {
  for (HTREEITEM it = TreeFirstChild(tree, parent); it; it = TreeNext(tree, TVGN_NEXT, it)) {
    WCHAR p[EXPPATHLEN];
    QkExpTree_GetItemPath(tree, it, p);
    if (lstrcmpiW(p, path) == 0) return it;
    if (HTREEITEM found = QkExpTree_FindItemByPath(tree, it, path)) return found;
  }
  return nullptr;
}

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
  if (first && !QkExpTree_GetChildList(tree, first))
    SendMessageW(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(first));
}

QK_API void QkExpTree_InsertChildItems(_expwndstate* state, HTREEITEM item) {
  HWND tree = state->panes[EXPPANE_TREE];
  tQKLIST* list = QkExpTree_GetChildList(tree, item);
  _expchildhdr* header = QkExpList_ChildHeader(list);
  if (!header) return;
  for (INT i = 1; i < list->itemCount; ++i) {
    _exprow* row = TreeRowAt(list, i);
    if (!(row->flags & EXPROW_CONTAINER)) continue;
    tQKLIST* child = QkExpList_NewChildList(DWORD(i), header->kind, 64);
    if (!child) continue;
    HTREEITEM added = TreeInsert(tree, item, row, child);
    if (!added) {
      QkList_Destroy(child);
      continue;
    }
    if (row->flags & EXPROW_HASSUBCONTAINERS) TreeInsert(tree, added, nullptr, nullptr);
  }
}

// Enumerates through the storage; the full form also keeps the tree's redraw off meanwhile.
QK_API HTREEITEM QkExpTree_EnsureChildren(_expwndstate* state, HTREEITEM item, HTREEITEM parent) {
  HWND tree = state->panes[EXPPANE_TREE];
  tQKLIST* list = QkExpTree_GetChildList(tree, item);
  _expchildhdr* header = QkExpList_ChildHeader(list);
  if (!header) return nullptr;
  if (header->flags & EXPHDR_ENUMERATED) return item;
  _expchildhdr saved = *header;
  WCHAR path[EXPPATHLEN];
  QkExpTree_GetItemPath(tree, item, path);
  QkList_DeleteList(list, 0, 1, FALSE);
  _EXPMSG r{};
  r.code = EXPS_LISTCHILDREN;
  r.index = INT(saved.index);
  r.rows = (item && item != TVI_ROOT) ? QkExpTree_GetChildList(tree, parent ? parent : TreeParentOf(tree, item))
                                      : nullptr;
  r.first = path;
  r.fourth = reinterpret_cast<ULONG_PTR>(list);
  HRESULT hr = QkExplorerEx_Storage(state, &r);
  if (hr == S_OK) {
    saved.flags |= EXPHDR_ENUMERATED;
    saved.kind = DWORD(r.index);
  }
  QkList_AllocAndInsertItem(list, &saved, sizeof saved, 0, nullptr);
  if (hr != S_OK) return nullptr;
  QkExpTree_DeletePlaceholder(state, item);
  QkExpTree_InsertChildItems(state, item);
  return item;
}

// Enumerates and fills; the full form also refills the compact combo.
QK_API HTREEITEM QkExpTree_Populate(_expwndstate* state, HTREEITEM item, BOOL fill) {
  HTREEITEM done = QkExpTree_EnsureChildren(state, item, nullptr);
  if (fill) {
    if (done)
      QkExpList_Fill(state, QkExpTree_GetChildList(state->panes[EXPPANE_TREE], item), TRUE);
    else
      QkExpList_Clear(state, TRUE);
  }
  return done;
}

QK_API HTREEITEM QkExpTree_SelectPath(_expwndstate* state, LPCWSTR path, BOOL select, BOOL expand) {
  HWND tree = state->panes[EXPPANE_TREE];
  if (!tree) return nullptr;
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
    if (path[pos] != u'\\') {
      if (expand) SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
      if (select) {
        if (state->navFlag) SendMessageW(tree, TVM_SELECTITEM, TVGN_FIRSTVISIBLE, reinterpret_cast<LPARAM>(item));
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

QK_API void QkExpTree_ReleaseRecords(IExpStorage* storage, HWND tree, HTREEITEM item,
                                     void (*callback)(IExpStorage*, tQKLIST*)) {
  if (!tree) return;
  for (HTREEITEM it = TreeFirstChild(tree, item); it; it = TreeNext(tree, TVGN_NEXT, it)) {
    QkExpTree_ReleaseRecords(storage, tree, it, callback);
    if (tQKLIST* list = QkExpTree_GetChildList(tree, it)) {
      TVITEMW tv{};
      tv.mask = TVIF_PARAM | TVIF_HANDLE;
      tv.hItem = it;
      SendMessageW(tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&tv));
      callback(storage, list);
    }
  }
}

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
  QkExpTree_ReleaseRecords(state->storage, tree, TVI_ROOT, QkExpTree_ReleaseChildList);
  SendMessageW(tree, WM_SETREDRAW, FALSE, 0);
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, 0);
  SendMessageW(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
  SendMessageW(tree, WM_SETREDRAW, TRUE, 0);
  tQKLIST* root = QkExpTree_GetChildList(tree, TVI_ROOT);
  if (destroyRootList) {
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
    _expchildhdr header{EXPHDR_MARK, 0, 0};
    QkList_AllocAndInsertItem(root, &header, sizeof header, 0, nullptr);
  }
}

}  // namespace

QK_API void QkExpTree_Detach(_expwndstate* state) { TreeReleaseAll(state, false); }

// Rebuilds the whole tree and reselects; the full form also restores expansion and scrolling.
QK_API void QkExpTree_Refresh(_expwndstate* state) {
  HWND tree = state->panes[EXPPANE_TREE];
  if (!tree) return;
  WCHAR path[EXPPATHLEN] = {};
  QkExpTree_GetItemPath(tree, TreeNext(tree, TVGN_CARET, nullptr), path);
  TreeReleaseAll(state, false);
  QkExpTree_EnsureChildren(state, TVI_ROOT, nullptr);
  if (path[0]) QkExpTree_SelectPath(state, path, TRUE, FALSE);
}

// Lists the folder again; the full form rebuilds the item's subtree.
QK_API void QkExpTree_RefreshItem(_expwndstate* state, HTREEITEM item, INT listIndex) {
  if (listIndex != -1) QkExpTree_Populate(state, item, TRUE);
}

// Nothing yet; the full form drops the item's children so that it is enumerated again.
QK_API void QkExpTree_ResetItem(_expwndstate*, HTREEITEM) {}
// Nothing yet; the full form deletes the folder through the storage after asking the host.
QK_API void QkExpTree_DeleteItem(_expwndstate*, HTREEITEM) {}
// Nothing yet; the full form adds the folder to the favourites.
QK_API void QkExpTree_AddToFavorites(_expwndstate*, HTREEITEM) {}
// Nothing yet; the full form creates a folder through the storage and starts naming it.
QK_API void QkExplorerEx_NewFolder(_expwndstate*, BOOL, BOOL) {}

// Creates the tree and its root level, answers the size and follows selection and expansion; the
// full form adds icons, label editing, keys, drags and the own-colour subclass.
QK_API LRESULT QkExpTree_PaneProc(_expwndstate* state, HWND pane, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      BOOL visible = (state->split[0].bits & EXPSPLIT_SHOWN) != 0;
      DWORD style = WS_CLIPCHILDREN | WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES | TVS_EDITLABELS;
      if (!(state->flags & EXPF_NAVBAND)) style |= TVS_LINESATROOT;
      // Made again for settings that did not take: the items of the old root level go first.
      if (state->panes[EXPPANE_TREE]) TreeReleaseAll(state, false);
      HWND tree = QkExplorerEx_CreatePaneWindow(state, EXPPANE_TREE, WC_TREEVIEWW, style, visible, 0);
      if (!tree) return 0;
      SendMessageW(tree, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(state->smallIcons));
      QkExpTree_ReleaseChildList(state->storage, QkExpTree_GetChildList(tree, TVI_ROOT));
      SetWindowLongPtrW(tree, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(QkExpList_NewChildList(0, 0, 16)));
      QkExpTree_EnsureChildren(state, TVI_ROOT, nullptr);
      return 0;
    }
    case WM_DESTROY:
      TreeReleaseAll(state, true);
      QkExplorerEx_DestroyPaneWindow(state, EXPPANE_TREE);
      return 0;
    case WM_SIZE: {
      if (!(state->split[0].bits & EXPSPLIT_SHOWN)) return 0;
      auto* slot = reinterpret_cast<INT*>(wParam);
      INT top = state->bandHeight, h = HIWORD(lParam);
      slot[0] = 0;
      slot[1] = top;
      slot[2] = state->split[0].rect.left;
      slot[3] = h - top;
      return 1;
    }
    case WM_NOTIFY: {
      auto* nm = reinterpret_cast<NMHDR*>(lParam);
      auto* tv = reinterpret_cast<NMTREEVIEWW*>(lParam);
      if (nm->code == TVN_SELCHANGEDW) {
        HTREEITEM item = tv->itemNew.hItem;
        if (item && QkExpTree_Populate(state, item, TRUE)) {
          QkExpTree_GetItemPath(pane, item, state->currentPath);
          tQKLIST* parentList = nullptr;
          INT index = QkExpTree_GetItemRecord(pane, item, &parentList);
          _expnotify n{};
          n.data = reinterpret_cast<ULONG_PTR>(TreeRowAt(parentList, index));
          QkExplorerEx_Notify(state, EXPN_FOLDERSELECTED, &n);
        }
        QkExplorerEx_UpdateToolbarStates(state);
        return 0;
      }
      if (nm->code == TVN_ITEMEXPANDEDW && (tv->action & TVE_EXPAND)) {
        QkExpTree_EnsureChildren(state, tv->itemNew.hItem, nullptr);
        return 0;
      }
      return DefWindowProcW(state->hwnd, WM_NOTIFY, wParam, lParam);
    }
  }
  return 0;
}

// The explorer control's window: creation and destruction of its state and panes, the layout,
// the routing of notifications to the panes, the commands and the notifications to the host.
#include "ui/explorer/qkexplorerex.h"

#include <new>

#include "ui/explorer/qkexpwnd.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace {

// The array index is the pane id. Slot 0 is not a pane, which is why loops over the handlers start
// at 1, and a null entry means that the pane does not exist in this mode.
const EXPPANEPROC kExpNormalPanes[EXPPANE_SLOTS] = {
    nullptr,          QkExpToolbar_PaneProc,  QkExpCombo_PaneProc,  QkExpTree_PaneProc,
    QkExpList_PaneProc, QkExpInfoLine_PaneProc, QkExpRegion_PaneProc, nullptr};
const EXPPANEPROC kExpCompactPanes[EXPPANE_SLOTS] = {
    nullptr, QkExpToolbar_PaneProc, nullptr, QkExpTree_PaneProc, nullptr, nullptr, nullptr, QkExpCompactCombo_PaneProc};

// Registering and unregistering both resolve a null name here, so they agree on the class.
LPCWSTR ExpClassName(LPCWSTR className) { return className ? className : QKEXPLOREREX_CLASS; }

// Window styles of the control and the state flags they set.
struct ExpStyleFlag {
  DWORD style;
  DWORD flag;
};
// These styles are turned into flags once, at creation.
const ExpStyleFlag kExpStyleFlags[] = {
    {EXPWS_SYNCNAV, EXPF_SYNCNAV},           {EXPWS_4, EXPF_STYLE4},
    {EXPWS_NOCTRLCOPY, EXPF_NOCTRLCOPY},     {EXPWS_INTERNALDRAG, EXPF_INTERNALDRAG},
    {EXPWS_SINGLESEL, EXPF_SINGLESEL},       {EXPWS_LARGEICONS, EXPF_LARGEICONS},
    {EXPWS_NOBUTTON40047, EXPF_NOBUTTON40047}, {EXPWS_REDUCEDTOOLBAR, EXPF_REDUCEDTOOLBAR},
    {EXPWS_HEADERDRAG, EXPF_HEADERDRAG},     {EXPWS_INFOTIPS, EXPF_INFOTIPS},
    {EXPWS_UICOLORS, EXPF_UICOLORS},
};

// The preview block comes from calloc and the state from new, so each needs its own way of
// freeing. Lists and storage must be released by the caller beforehand.
void ExpFreeState(_expwndstate* s) {
  std::free(s->preview);
  delete s;
}

// Needs an _expsettings as the create parameter. Returning -1 makes window creation fail. The
// state is attached to the window only after the settings are applied, so the failure paths before
// that free it themselves, and the WM_DESTROY that follows finds no state.
LRESULT ExpOnCreate(HWND hwnd, const CREATESTRUCTW* cs) {
  auto* settings = static_cast<_expsettings*>(cs ? cs->lpCreateParams : nullptr);
  if (!settings) return -1;
  auto* s = new (std::nothrow) _expwndstate();
  if (!s) return -1;
  s->preview = static_cast<_exppreview*>(std::calloc(1, sizeof(_exppreview)));
  if (!s->preview) {
    delete s;
    return -1;
  }
  s->preview->paused = 1;
  s->instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd, GWLP_HINSTANCE));
  s->hwnd = hwnd;
  s->notifyWnd = GetParent(hwnd);
  s->hotSplitter = -1;
  s->insertLine = -1;
  s->lastHoverRow = -2;
  // No column set is in use yet, so the first QkExpList_SetColumns has nowhere to save the old
  // widths.
  s->currentColumnSet = -1;
  DWORD style = DWORD(GetWindowLongW(hwnd, GWL_STYLE));
  if (style & EXPWS_COMPACT) {
    s->flags |= EXPF_COMPACT;
    // This changes the caller's own settings record, and it must happen before the settings are
    // applied below.
    settings->flags &= ~EXPSET_TREE;
  }
  const EXPPANEPROC* table = (s->flags & EXPF_COMPACT) ? kExpCompactPanes : kExpNormalPanes;
  for (int i = 0; i < EXPPANE_SLOTS; ++i) s->handlers[i] = table[i];
  s->childEdge = WS_EX_CLIENTEDGE;
  s->topMargin = 4;
  SetWindowLongW(hwnd, GWL_STYLE, LONG(style | WS_CLIPCHILDREN));
  s->ctrlId = DWORD(GetDlgCtrlID(hwnd));
  for (const auto& m : kExpStyleFlags)
    if (style & m.style) s->flags |= m.flag;
  // EXPWS_MEDIANOCYCLE alone also turns media mode on; the next line then adds the flag that
  // reduces the view cycle command to toggling the tree. Compact mode ignores both styles.
  if ((style & (EXPWS_MEDIA | EXPWS_MEDIANOCYCLE)) && !(s->flags & EXPF_COMPACT)) s->flags |= EXPF_MEDIA;
  if ((style & EXPWS_MEDIANOCYCLE) && !(s->flags & EXPF_COMPACT)) s->flags |= EXPF_NOVIEWCYCLE;
  if (!QkExplorerEx_ApplySettings(s, settings)) {
    // The settings may have stored the storage object before failing, and ExpFreeState does not
    // release it.
    if (s->storage) s->storage->Release();
    ExpFreeState(s);
    return -1;
  }
  // Must come before the panes are created: child windows already send messages to this window,
  // and the window procedure needs the state to route them.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
  if (!XPTheme_GetDefault()) XPTheme_Initialize(qk::XPThemeDefaultRecord(), hwnd, 1);
  tXPTHEME* theme = XPTheme_GetDefault();
  // The client edge is kept only with an active theme and without EXPF_UICOLORS. This is settled
  // before the panes exist because QkExplorerEx_CreatePaneWindow reads childEdge.
  if (!(theme && theme->active && !(s->flags & EXPF_UICOLORS))) s->childEdge = WS_EX_STATICEDGE;
  // No pane window exists at this point, so the handler gets null for it and its pane id in
  // wParam.
  for (UINT pane = 1; pane < EXPPANE_SLOTS; ++pane)
    if (s->handlers[pane]) s->handlers[pane](s, nullptr, WM_CREATE, pane, reinterpret_cast<LPARAM>(cs));
  s->split[0].rect.top = s->bandHeight;
  s->startPane = settings->startPane;
  // The path is copied into the state, cut to EXPPATHLEN - 1 characters, so start-up does not
  // depend on the caller's record.
  lstrcpynW(s->startPath, settings->path, EXPPATHLEN);
  QkList_CreateExZ(&s->previewQueue, sizeof(void*), 8, 8, QKLIST_HEAPITEMS);
  QkExplorerEx_StartUp(s);
  return 0;
}

// Takes things down in order of use: the walk first, then the panes, whose handlers still receive
// the full state, then the lists and the storage, and last the state itself.
void ExpOnDestroy(_expwndstate* s) {
  // A walk still running: its worker is stopped and joined before anything it uses goes away.
  if (s->navThread || !IsWindowEnabled(s->hwnd)) {
    QkExpNav_Abort(s);
    EnableWindow(s->hwnd, TRUE);
  }
  for (UINT pane = 1; pane < EXPPANE_SLOTS; ++pane)
    if (s->handlers[pane]) s->handlers[pane](s, s->panes[pane], WM_DESTROY, 0, 0);
  if (s->filterPatterns) QkList_Destroy(s->filterPatterns);
  if (s->previewQueue) QkList_Destroy(s->previewQueue);
  for (tQKLIST* list : {s->dragItems, s->dragHostItems})
    if (list) {
      QkList_DeleteList(list, 0, list->itemCount, TRUE);
      QkList_Destroy(list);
    }
  if (s->storage) s->storage->Release();
  // Detached before the state is freed, so that messages arriving after WM_DESTROY, such as
  // WM_NCDESTROY, go to the default procedure instead of reading freed memory.
  SetWindowLongPtrW(s->hwnd, GWLP_USERDATA, 0);
  ExpFreeState(s);
}

// Fills a zeroed NMHDR-led record and sends it to the control itself as WM_NOTIFY.
template <class T>
LRESULT ExpSendSelfNotify(_expwndstate* s, T* record, HWND from, UINT_PTR id, UINT code) {
  // The id goes into both the header and wParam, so ExpOnNotify routes the record as if the pane
  // had sent it. The send is synchronous, so a record on the caller's stack is enough.
  record->hdr.hwndFrom = from;
  record->hdr.idFrom = id;
  record->hdr.code = code;
  return SendMessageW(s->hwnd, WM_NOTIFY, id, reinterpret_cast<LPARAM>(record));
}

// Children count as well, so a label edit box inside a pane is treated as focus in that pane. A
// null pane or focus gives false.
bool ExpFocusIn(HWND focus, HWND pane) { return pane && focus && (focus == pane || IsChild(pane, focus)); }

// Null when there is no tree or no label is being edited.
HWND ExpTreeEdit(_expwndstate* s) {
  HWND tree = s->panes[EXPPANE_TREE];
  return tree ? reinterpret_cast<HWND>(SendMessageW(tree, TVM_GETEDITCONTROL, 0, 0)) : nullptr;
}

void ExpKeyToEdit(HWND edit, WPARAM key) {
  SendMessageW(edit, WM_KEYDOWN, key, 0);
  SendMessageW(edit, WM_KEYUP, key, 0);
}

// Gives Enter to whatever is in use, in this order: an open tree label edit, the combo's edit
// field, then the file or region list that has the focus. Otherwise nothing happens.
void ExpCommandOk(_expwndstate* s) {
  if (HWND edit = ExpTreeEdit(s)) {
    ExpKeyToEdit(edit, VK_RETURN);
    return;
  }
  HWND focus = GetFocus();
  if (s->comboEdit && focus == s->comboEdit) {
    // Builds the notification that the combo would send when editing ends with Enter, so typed
    // paths take the same route through the combo's handler.
    auto* end = static_cast<NMCBEENDEDITW*>(std::calloc(1, sizeof(NMCBEENDEDITW)));
    if (!end) return;
    GetWindowTextW(s->comboEdit, end->szText, 260);
    // No item of the drop-down list was chosen; the text alone counts.
    end->iNewSelection = -1;
    end->iWhy = CBENF_RETURN;
    ExpSendSelfNotify(s, end, s->panes[EXPPANE_PATHCOMBO], EXPPANE_PATHCOMBO, CBEN_ENDEDITW);
    std::free(end);
    return;
  }
  for (UINT pane : {UINT(EXPPANE_FILELIST), UINT(EXPPANE_REGIONLIST)})
    if (ExpFocusIn(focus, s->panes[pane])) {
      NMLVKEYDOWN key{};
      key.wVKey = VK_RETURN;
      ExpSendSelfNotify(s, &key, s->panes[pane], pane, LVN_KEYDOWN);
      return;
    }
}

// An open tree label edit takes the Escape for itself and nothing else is cancelled. Otherwise the
// drop-down list is closed and a running drag is ended as well.
void ExpCommandCancel(_expwndstate* s) {
  if (HWND edit = ExpTreeEdit(s)) {
    ExpKeyToEdit(edit, VK_ESCAPE);
    return;
  }
  HWND combo = s->panes[EXPPANE_PATHCOMBO];
  if (combo && s->comboEdit && GetFocus() == s->comboEdit && SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0))
    SendMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
  // Goes through the window procedure, which calls QkExpDrag_Cancel for this message.
  if (s->mouseMode == EXPMOUSE_DRAG) SendMessageW(s->hwnd, WM_CANCELMODE, 0, 0);
}

void ExpCommandUp(_expwndstate* s) {
  HWND tree = s->panes[EXPPANE_TREE];
  if (!tree) return;
  auto sel = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
  auto parent = sel ? reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_PARENT,
                                                               reinterpret_cast<LPARAM>(sel)))
                    : nullptr;
  // A top-level item has no parent, so the command does nothing there.
  if (!parent) return;
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(parent));
  HWND list = s->panes[EXPPANE_FILELIST];
  // Keeps the keyboard usable when the user moved up from within the list: the first row gets the
  // focus. An empty list is left alone.
  if (list && ExpFocusIn(GetFocus(), list) && SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) > 0) {
    LVITEMW item{};
    item.state = LVIS_FOCUSED;
    // The mask is wider than the state given, so the other masked states of row 0 are cleared
    // while the focus is set.
    item.stateMask = 15;
    SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&item));
  }
}

// A selection in the list is renamed unless the focus is in the tree; otherwise the tree item is.
// The pane is given the focus first where needed, because both controls require it for label
// editing.
void ExpCommandRename(_expwndstate* s) {
  HWND list = s->panes[EXPPANE_FILELIST], tree = s->panes[EXPPANE_TREE];
  HWND focus = GetFocus();
  bool listFocus = ExpFocusIn(focus, list);
  bool treeFocus = ExpFocusIn(focus, tree);
  INT selected = list ? INT(SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0)) : 0;
  if (list && selected > 0 && (listFocus || !treeFocus)) {
    if (!listFocus) SetFocus(list);
    // Only one label can be edited at a time, so with several rows selected the focused one is
    // taken.
    UINT how = selected == 1 ? LVNI_SELECTED : LVNI_FOCUSED;
    INT index = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), how));
    if (index >= 0) SendMessageW(list, LVM_EDITLABELW, WPARAM(index), 0);
    return;
  }
  if (!tree) return;
  if (treeFocus) {
    if (HTREEITEM item = QkExpTree_TargetItem(s)) SendMessageW(tree, TVM_EDITLABELW, 0, reinterpret_cast<LPARAM>(item));
    return;
  }
  SetFocus(tree);
  auto sel = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
  if (sel) SendMessageW(tree, TVM_EDITLABELW, 0, reinterpret_cast<LPARAM>(sel));
}

void ExpShowPane(_expwndstate* s, UINT pane, bool show) {
  if (HWND w = s->panes[pane]) ShowWindow(w, show ? SW_SHOWNA : SW_HIDE);
}

// Updates the splitter state and the window's visibility only; the caller has to lay the panes out
// again. With the tree hidden, the second splitter's area starts at the left edge, 0.
void ExpSetTreeShown(_expwndstate* s, bool show) {
  if (show) {
    s->split[0].bits |= EXPSPLIT_SHOWN;
    s->split[1].rect.left = s->split[0].rect.right;
  } else {
    s->split[0].bits &= ~EXPSPLIT_SHOWN;
    s->split[1].rect.left = 0;
  }
  ExpShowPane(s, EXPPANE_TREE, show);
}

void ExpSetRegionShown(_expwndstate* s, bool show) {
  if (show) {
    s->split[1].bits |= EXPSPLIT_SHOWN;
    HWND region = s->panes[EXPPANE_REGIONLIST];
    // The header is looked up when none is recorded yet. Recording it lets ExpOnNotify route the
    // header's notifications to the region pane, and it keeps a later show from hooking the same
    // header again.
    if (region && !s->notifySources[EXPPANE_REGIONLIST]) {
      HWND header = reinterpret_cast<HWND>(SendMessageW(region, LVM_GETHEADER, 0, 0));
      s->notifySources[EXPPANE_REGIONLIST] = header;
      if (header && (s->flags & EXPF_UICOLORS)) QkExpPaint_HookRegionHeader(s, header);
    }
  } else {
    s->split[1].bits &= ~EXPSPLIT_SHOWN;
  }
  ExpShowPane(s, EXPPANE_REGIONLIST, show);
}

// Replaces only the view type bits and keeps the list's other styles.
void ExpSetListStyle(_expwndstate* s, DWORD view) {
  HWND list = s->panes[EXPPANE_FILELIST];
  if (!list) return;
  DWORD style = DWORD(GetWindowLongW(list, GWL_STYLE));
  SetWindowLongW(list, GWL_STYLE, LONG((style & ~LVS_TYPEMASK) | view));
}

// With EXPF_LARGEICONS the command selects details, since three views exist. Without it the
// command toggles between details and list, keeping exactly one of the two flags set.
void ExpCommandDetails(_expwndstate* s) {
  if (s->flags & EXPF_LARGEICONS) {
    s->flags = (s->flags | EXPF_DETAILS) & ~(EXPF_LISTVIEW | EXPF_ICONVIEW);
    ExpSetListStyle(s, LVS_REPORT);
  } else {
    s->flags ^= EXPF_DETAILS;
    if (s->flags & EXPF_DETAILS)
      s->flags &= ~EXPF_LISTVIEW;
    else
      s->flags |= EXPF_LISTVIEW;
    ExpSetListStyle(s, (s->flags & EXPF_DETAILS) ? LVS_REPORT : LVS_LIST);
  }
  if (HWND list = s->panes[EXPPANE_FILELIST]) {
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    HWND old = s->notifySources[EXPPANE_FILELIST];
    s->notifySources[EXPPANE_FILELIST] = header;
    // Only a header that differs from the recorded one is hooked, so switching back and forth does
    // not hook it twice.
    if (header && header != old && (s->flags & EXPF_UICOLORS) && !(s->flags & EXPF_STORAGEDRAWS))
      QkExpPaint_HookListHeader(s, header);
  }
  // QkExpList_Fill builds rows and columns differently for details, so changing the style alone is
  // not enough.
  QkExpList_Refill(s);
}

void ExpCommandView(_expwndstate* s, WORD id) {
  bool tree = (s->split[0].bits & EXPSPLIT_SHOWN) != 0;
  bool region = (s->split[1].bits & EXPSPLIT_SHOWN) != 0;
  switch (id) {
    case EXPCMD_VIEWCYCLE:
      // Without media mode, or with the cycle turned off, the command just toggles the tree.
      // Otherwise it steps through four states: tree only, both, region only, neither, then tree
      // only again.
      if (!(s->flags & EXPF_MEDIA) || (s->flags & EXPF_NOVIEWCYCLE)) {
        ExpSetTreeShown(s, !tree);
      } else if (tree && region) {
        ExpSetTreeShown(s, false);
      } else if (tree) {
        ExpSetRegionShown(s, true);
      } else if (region) {
        ExpSetRegionShown(s, false);
      } else {
        ExpSetTreeShown(s, true);
      }
      break;
    case EXPCMD_TREE:
      ExpSetTreeShown(s, !tree);
      break;
    case EXPCMD_REGIONLIST:
      ExpSetRegionShown(s, !region);
      break;
    case EXPCMD_INFOLINE:
      s->flags ^= EXPF_INFOLINE;
      ExpShowPane(s, EXPPANE_INFOLINE, (s->flags & EXPF_INFOLINE) != 0);
      break;
  }
  // The cases above only show, hide and mark panes; this gives the remaining ones their new
  // places.
  QkExplorerEx_Relayout(s);
}

void ExpCommandCdLookup(_expwndstate* s, WORD id) {
  HWND tree = s->panes[EXPPANE_TREE];
  if (!tree) return;
  auto item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
  if (!item) return;
  tQKLIST* parentList = nullptr;
  // An item's record lives in its parent's child list, and index 0 there is the header, so only 1
  // and above are accepted.
  INT index = QkExpTree_GetItemRecord(tree, item, &parentList);
  if (!parentList || index < 1 || index >= parentList->itemCount) return;
  _EXPMSG r{};
  r.code = id == EXPCMD_CDLOOKUP ? EXPS_CDLOOKUP : EXPS_CDLOOKUPFORCED;
  // The request carries both the item's own children, in rows, and the item's record, in fourth.
  r.rows = QkExpTree_GetChildList(tree, item);
  r.hwnd = s->panes[EXPPANE_FILELIST];
  r.fourth = reinterpret_cast<ULONG_PTR>(reinterpret_cast<_exprow**>(parentList->items)[index]);
  // The item is refreshed only if the storage succeeded and also set a nonzero answer.
  if (QkExplorerEx_Storage(s, &r) >= 0 && r.answer) QkExpTree_RefreshItem(s, item, 0);
}

void ExpCommandPreview(_expwndstate* s, WORD id) {
  bool queue = QkExplorerEx_IsQueueMode(s) != FALSE;
  tQKLIST* q = s->previewQueue;
  // Set only when the queue holds exactly one entry, otherwise null.
  auto* only = (q && q->itemCount == 1) ? reinterpret_cast<_exppreviewitem**>(q->items)[0] : nullptr;
  switch (id) {
    case EXPCMD_PREVIEW:
      if (queue) {
        // Clearing the mark lets a single entry that has already been played be played again.
        // Outside queue mode a played entry is not restarted.
        if (only) only->played = 0;
        s->preview->paused = 0;
        QkExpPreview_StartQueue(s, FALSE, TRUE);
      } else if (only && s->preview->current && !only->played) {
        QkExpPreview_Start(s, FALSE);
      }
      break;
    case EXPCMD_AUTOPREVIEW: {
      HWND toolbar = s->panes[EXPPANE_TOOLBAR];
      // The flag follows the button's check state rather than being flipped, so the two cannot
      // drift apart. Without a toolbar it counts as unchecked.
      bool checked = toolbar && SendMessageW(toolbar, TB_ISBUTTONCHECKED, EXPCMD_AUTOPREVIEW, 0);
      if (checked) {
        s->flags |= EXPF_AUTOPREVIEW;
        if (queue)
          QkExpPreview_StartQueue(s, TRUE, TRUE);
        else
          QkExpPreview_Start(s, TRUE);
        break;
      }
      s->flags &= ~EXPF_AUTOPREVIEW;
      QkExpPreview_StopAny(s, TRUE);
      break;
    }
    // ExpOnCommand sends only one other id here, EXPCMD_PREVIEWSTOP.
    default:
      QkExpPreview_StopAny(s, TRUE);
  }
}

// A nonzero high word is treated as a notification code from a child control; only the path
// combo's are passed on, and the rest are dropped. A zero high word is a command id.
LRESULT ExpOnCommand(_expwndstate* s, WPARAM wParam, LPARAM lParam) {
  if (HIWORD(wParam)) {
    if (LOWORD(wParam) == EXPPANE_PATHCOMBO && s->handlers[EXPPANE_PATHCOMBO])
      return s->handlers[EXPPANE_PATHCOMBO](s, s->panes[EXPPANE_PATHCOMBO], WM_COMMAND, wParam, lParam);
    return 0;
  }
  WORD id = LOWORD(wParam);
  HWND tree = s->panes[EXPPANE_TREE], list = s->panes[EXPPANE_FILELIST];
  switch (id) {
    case IDOK:
      ExpCommandOk(s);
      break;
    case IDCANCEL:
      ExpCommandCancel(s);
      break;
    case EXPCMD_UP:
      ExpCommandUp(s);
      break;
    case EXPCMD_REFRESH:
      // The window is disabled during a walk, and a refresh must not get in its way.
      if (!IsWindowEnabled(s->hwnd)) break;
      // Open label edits are dropped without saving, in the tree and then in the list, before the
      // refresh can replace the items being edited.
      if (tree) SendMessageW(tree, TVM_ENDEDITLABELNOW, TRUE, 0);
      if (list) SendMessageW(list, LVM_EDITLABELW, WPARAM(-1), 0);
      QkExpTree_Refresh(s);
      break;
    case EXPCMD_NEWFOLDER:
      QkExplorerEx_NewFolder(s, FALSE, TRUE);
      break;
    case EXPCMD_DELETE:
      // QkExplorerEx_FocusOnList picks the pane that the command acts on; adding a favourite uses
      // the same rule.
      if (QkExplorerEx_FocusOnList(s))
        QkExpList_DeleteSelection(s);
      else if (HTREEITEM item = QkExpTree_TargetItem(s))
        QkExpTree_DeleteItem(s, item);
      break;
    case EXPCMD_ADDFAVORITE:
      if (QkExplorerEx_FocusOnList(s))
        QkExpList_AddToFavorites(s);
      else if (HTREEITEM item = QkExpTree_TargetItem(s))
        QkExpTree_AddToFavorites(s, item);
      break;
    case EXPCMD_PREVIEW:
    case EXPCMD_PREVIEWSTOP:
    case EXPCMD_AUTOPREVIEW:
      ExpCommandPreview(s, id);
      break;
    case EXPCMD_VIEWCYCLE:
    case EXPCMD_TREE:
    case EXPCMD_REGIONLIST:
    case EXPCMD_INFOLINE:
      ExpCommandView(s, id);
      break;
    case EXPCMD_DETAILS:
      ExpCommandDetails(s);
      break;
    case EXPCMD_SHOWALL:
      // The flag is handed to the host's filterProc, so the refresh is what makes the change
      // visible.
      s->flags ^= EXPF_SHOWALL;
      QkExpTree_Refresh(s);
      break;
    case EXPCMD_RENAME:
      ExpCommandRename(s);
      break;
    case EXPCMD_ICONVIEW:
      // Without EXPF_LARGEICONS there is no icon view, and the command falls through to the list
      // view.
      if (s->flags & EXPF_LARGEICONS) {
        s->flags = (s->flags & ~(EXPF_DETAILS | EXPF_LISTVIEW)) | EXPF_ICONVIEW;
        ExpSetListStyle(s, LVS_ICON);
        QkExpList_Refill(s);
        break;
      }
      [[fallthrough]];
    case EXPCMD_LISTVIEW:
      s->flags = (s->flags & ~(EXPF_DETAILS | EXPF_ICONVIEW)) | EXPF_LISTVIEW;
      ExpSetListStyle(s, LVS_LIST);
      QkExpList_Refill(s);
      break;
    case EXPCMD_CDLOOKUP:
    case EXPCMD_CDLOOKUPFORCED:
      ExpCommandCdLookup(s, id);
      break;
    default: {
      // Ids not handled here belong to the host, which gets them in value.
      _expnotify n{};
      n.storage = s->storage;
      n.value = id;
      QkExplorerEx_Notify(s, EXPN_COMMAND, &n);
    }
  }
  return 0;
}

// Finds the pane a notification belongs to and lets its handler answer. Tooltip text requests from
// other senders go to the host, and what is left gets default handling.
LRESULT ExpOnNotify(_expwndstate* s, WPARAM wParam, LPARAM lParam) {
  auto* nm = reinterpret_cast<NMHDR*>(lParam);
  if (!nm) return 0;
  UINT_PTR pane = nm->idFrom;
  // A recorded source window takes precedence over idFrom. A list's header sends its own id, not
  // the pane's, so matching by window brings its notifications to the list's handler.
  for (UINT i = 0; i < EXPPANE_SLOTS; ++i)
    if (s->notifySources[i] && s->notifySources[i] == nm->hwndFrom) {
      pane = i;
      break;
    }
  if (pane >= 1 && pane < EXPPANE_SLOTS) {
    if (!s->handlers[pane]) return 0;
    return s->handlers[pane](s, nm->hwndFrom, WM_NOTIFY, wParam, lParam);
  }
  if (nm->code == TTN_GETDISPINFOW) {
    _expnotify n{};
    // The host receives the original tooltip record here and can fill in the text directly.
    n.data = ULONG_PTR(lParam);
    QkExplorerEx_Notify(s, EXPN_TOOLTIP, &n, nullptr, nm->idFrom);
    return 0;
  }
  return DefWindowProcW(s->hwnd, WM_NOTIFY, wParam, lParam);
}

void ExpOnEraseBackground(_expwndstate* s, HDC dc) {
  RECT rc;
  GetClientRect(s->hwnd, &rc);
  COLORREF old = SetBkColor(dc, QkExpPaint_UIColor(s, COLOR_APPWORKSPACE));
  // With ETO_OPAQUE and no text this fills the rectangle with the background colour, without
  // creating a brush. The old colour is put back because the device context belongs to the caller.
  ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &rc, nullptr, 0, nullptr);
  SetBkColor(dc, old);
  // The toolbar handler paints over the fill, so it has to run after it.
  if (s->handlers[EXPPANE_TOOLBAR])
    s->handlers[EXPPANE_TOOLBAR](s, s->panes[EXPPANE_TOOLBAR], WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
}

// Shift and Ctrl matter only during a drag, where Ctrl selects copying. Releasing Shift while Ctrl
// is still held leaves the copy flag set, because the live Ctrl state is checked.
LRESULT ExpOnKey(_expwndstate* s, UINT message, WPARAM wParam, LPARAM lParam) {
  if (wParam != VK_SHIFT && wParam != VK_CONTROL) return DefWindowProcW(s->hwnd, message, wParam, lParam);
  if (s->mouseMode == EXPMOUSE_DRAG) {
    bool ctrl = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
    if (message == WM_KEYDOWN && ctrl) s->dragFlags |= EXPDRAG_COPY;
    if (message == WM_KEYUP && !ctrl) s->dragFlags &= ~EXPDRAG_COPY;
  }
  return 0;
}

LRESULT ExpOnWheel(_expwndstate* s, WPARAM wParam, LPARAM lParam) {
  // Turning the wheel ends a middle-button scroll, so the two do not move the window at once.
  if (QkWheel_AutoScrollInProgress(&s->autoScroll)) QkWheel_AutoScrollTerminate(&s->autoScroll);
  HWND target = QkWheel_GetControlWindow(wParam, lParam, nullptr);
  if (!target) return 0;
  short delta = short(HIWORD(wParam));
  // The sign of the wheel movement picks the direction: a delta of 120 passes 1, and -120 passes
  // 2.
  QkWheel_ScrollWindow(target, QKWHEEL_DEFAULT, delta < 0 ? 2 : 1, QKWHEEL_DEFAULT);
  return 105;
}

void ExpOnMiddleDown(_expwndstate* s, LPARAM lParam) {
  POINT cursor{};
  GetCursorPos(&cursor);
  tQKAUTOSCROLL& as = s->autoScroll;
  as = tQKAUTOSCROLL{};
  // The target is looked up by the cursor's screen position, while the origin below uses the
  // message's client coordinates. The casts to short keep negative values.
  as.hwndTarget = WindowFromPoint(cursor);
  as.hInstance = s->instance;
  as.ptOrigin.x = short(LOWORD(lParam));
  as.ptOrigin.y = short(HIWORD(lParam));
  as.fHorz = 0;
  as.fVert = 1;
  as.fInteractive = QKWHEEL_DEFAULT;
  as.nOriginHalf = QKWHEEL_DEFAULT;
  as.nTimerMs = QKWHEEL_DEFAULT;
  as.nPixelsPerLine = QKWHEEL_DEFAULT;
  as.nHorzTicks = 1;
  as.fInvalidate = 0;
  // The record lives in the state because scrolling goes on after this returns; the wheel and
  // button-up handlers end it through the same record.
  QkWheel_AutoScrollInit(&as);
}

}  // namespace

// ---- shared helpers ------------------------------------------------------------------------------
QK_API tQKLIST* QkExpList_NewChildList(DWORD index, DWORD kind, INT growBy) {
  // Every child list starts with a header at index 0, so rows are added from index 1. Returns null
  // if either step fails, and a half-made list is destroyed.
  tQKLIST* list = nullptr;
  if (FAILED(QkList_CreateExZ(&list, sizeof(void*), growBy, growBy, QKLIST_ANYTHREAD | QKLIST_HEAPITEMS))) return nullptr;
  _expchildhdr header{EXPHDR_MARK, index, kind};
  if (FAILED(QkList_AllocAndInsertItem(list, &header, sizeof header, 0, nullptr))) {
    QkList_Destroy(list);
    return nullptr;
  }
  return list;
}

// Null unless item 0 exists and carries EXPHDR_MARK, so a list made in another way is not misread.
QK_API _expchildhdr* QkExpList_ChildHeader(tQKLIST* list) {
  if (!list || list->itemCount < 1) return nullptr;
  auto* header = reinterpret_cast<_expchildhdr**>(list->items)[0];
  return header && (header->flags & EXPHDR_MARK) ? header : nullptr;
}

// Null until creation has attached the state and again once destruction has detached it.
QK_API _expwndstate* QkExplorerEx_GetState(HWND hwnd) {
  return reinterpret_cast<_expwndstate*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

QK_API HWND QkExplorerEx_CreatePaneWindow(_expwndstate* state, UINT pane, LPCWSTR className, DWORD style,
                                          BOOL visible, DWORD exStyle) {
  if (pane < 1 || pane >= EXPPANE_SLOTS) return nullptr;
  // An existing window is reused and only its visibility changes; class and styles given then are
  // ignored.
  if (HWND existing = state->panes[pane]) {
    ShowWindow(existing, visible ? SW_SHOWNA : SW_HIDE);
    return existing;
  }
  DWORD ws = WS_CHILD | WS_CLIPSIBLINGS | style | (visible ? WS_VISIBLE : 0);
  // Created with zero size, since QkExplorerEx_Layout places it later. The pane id becomes the
  // child window id, which is how ExpOnNotify and ExpOnCommand recognise the pane.
  HWND w = CreateWindowExW(state->childEdge | exStyle, className, u"", ws, 0, 0, 0, 0, state->hwnd,
                           reinterpret_cast<HMENU>(UINT_PTR(pane)), state->instance, nullptr);
  state->panes[pane] = w;
  return w;
}

QK_API void QkExplorerEx_DestroyPaneWindow(_expwndstate* state, UINT pane) {
  if (pane < 1 || pane >= EXPPANE_SLOTS) return;
  // Forgotten before the window goes, so that WM_SETFOCUS does not try to hand the focus to it.
  if (state->focusPane && state->focusPane == state->panes[pane]) state->focusPane = nullptr;
  if (HWND w = state->panes[pane]) DestroyWindow(w);
  state->panes[pane] = nullptr;
  // Clearing the source keeps a stale header handle from matching in ExpOnNotify and makes the
  // next show look the header up again.
  state->notifySources[pane] = nullptr;
}

// Null for from or 0 for idFrom stands for the control itself. wParam carries the control's own id
// even when idFrom names something else. Returns the host's answer, or 0 without a host window.
QK_API LRESULT QkExplorerEx_Notify(_expwndstate* state, UINT code, _expnotify* record, HWND from, UINT_PTR idFrom) {
  record->hdr.hwndFrom = from ? from : state->hwnd;
  record->hdr.idFrom = idFrom ? idFrom : state->ctrlId;
  record->hdr.code = code;
  if (!state->notifyWnd) return 0;
  return SendMessageW(state->notifyWnd, WM_NOTIFY, state->ctrlId, reinterpret_cast<LPARAM>(record));
}

// The single way to the storage object; without one the request fails with E_POINTER, so callers
// need no check of their own.
QK_API HRESULT QkExplorerEx_Storage(_expwndstate* state, _EXPMSG* request) {
  return state->storage ? state->storage->Message(request) : E_POINTER;
}

QK_API ULONGLONG QkExplorerEx_QueryStorageInt(_expwndstate* state, DWORD code, ULONGLONG fallback) {
  _EXPMSG r{};
  r.code = code;
  // Set in advance, so a storage that succeeds without touching the answer still yields the
  // fallback.
  r.answer = fallback;
  return QkExplorerEx_Storage(state, &r) >= 0 ? r.answer : fallback;
}

// Needs both the window style, read afresh on each call, and the state flag.
QK_API BOOL QkExplorerEx_IsQueueMode(_expwndstate* state) {
  return (GetWindowLongW(state->hwnd, GWL_STYLE) & EXPWS_PREVIEWQUEUE) && (state->flags & EXPF_QUEUE);
}

// When the focus is in neither pane, for example after a toolbar click, a selection in the list
// decides in its favour.
QK_API BOOL QkExplorerEx_FocusOnList(_expwndstate* state) {
  HWND list = state->panes[EXPPANE_FILELIST], tree = state->panes[EXPPANE_TREE];
  if (!list) return FALSE;
  HWND focus = GetFocus();
  if (ExpFocusIn(focus, list)) return TRUE;
  if (ExpFocusIn(focus, tree)) return FALSE;
  return SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0) > 0;
}

// Returns TRUE only if Shift or Ctrl changed since the last call. The other drag flags, including
// EXPDRAG_COPY, are carried over.
QK_API BOOL QkExplorerEx_UpdateDragKeys(_expwndstate* state) {
  DWORD old = state->dragFlags;
  DWORD flags = old & ~(EXPDRAG_SHIFT | EXPDRAG_CTRL);
  if (GetKeyState(VK_SHIFT) & 0x8000) flags |= EXPDRAG_SHIFT;
  if (GetKeyState(VK_CONTROL) & 0x8000) flags |= EXPDRAG_CTRL;
  state->dragFlags = flags;
  return flags != old;
}

QK_API LRESULT QkExplorerEx_BroadcastToPanes(_expwndstate* state, UINT message, WPARAM wParam, LPARAM lParam) {
  for (UINT pane = 1; pane < EXPPANE_SLOTS; ++pane) {
    if (!state->handlers[pane]) continue;
    // Creation is special, as in ExpOnCreate: there is no window yet, and wParam carries the pane
    // id instead of the caller's value.
    if (message == WM_CREATE)
      state->handlers[pane](state, nullptr, WM_CREATE, pane, lParam);
    else
      state->handlers[pane](state, state->panes[pane], message, wParam, lParam);
  }
  return 1;
}

// Works in two passes. Each handler first gets WM_SIZE with a pointer to four integers for its x,
// y, width and height, and returns 1 if it wants to be placed. The windows are then moved in one
// batch to avoid repeated repainting.
QK_API void QkExplorerEx_Layout(_expwndstate* state, LPARAM clientSize) {
  // A height of 0 means there is no band and stays 0. Otherwise a top margin of 4 and a combo
  // height of 24 give 28.
  if (state->bandHeight != 0) state->bandHeight = INT(state->topMargin) + state->comboHeight;
  INT slots[EXPPANE_SLOTS][4] = {};
  UINT moving = 0;
  for (UINT pane = 1; pane < EXPPANE_SLOTS; ++pane)
    if (state->handlers[pane] &&
        state->handlers[pane](state, state->panes[pane], WM_SIZE, reinterpret_cast<WPARAM>(slots[pane]), clientSize) == 1)
      ++moving;
  if (!moving) return;
  HDWP batch = BeginDeferWindowPos(INT(moving));
  for (UINT pane = 1; pane < EXPPANE_SLOTS && batch; ++pane) {
    const INT* r = slots[pane];
    // Four zeros mean the handler filled nothing in, so that window stays where it is.
    if (!state->handlers[pane] || !state->panes[pane] || !(r[0] | r[1] | r[2] | r[3])) continue;
    // Each call may return a different handle, so the result has to replace the old one. Null
    // means the batch failed, which ends the loop and skips the final call.
    batch = DeferWindowPos(batch, state->panes[pane], nullptr, r[0], r[1], r[2], r[3],
                           SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
  }
  if (batch) EndDeferWindowPos(batch);
}

QK_API void QkExplorerEx_Relayout(_expwndstate* state) {
  RECT rc;
  GetClientRect(state->hwnd, &rc);
  // Packs the size as WM_SIZE does, width in the low word and height in the high word.
  QkExplorerEx_Layout(state, MAKELPARAM(rc.right - rc.left, rc.bottom - rc.top));
}

QK_API void QkExplorerEx_StartUp(_expwndstate* state) {
  // A start path goes to the navigation walk unless EXPF_SYNCNAV asks for it to be opened within
  // this call, as below. Without a start path the default expansion also runs here.
  if (state->startPath[0] && !(state->flags & EXPF_SYNCNAV)) {
    QkExpNav_Start(state);
    return;
  }
  HRESULT com = CoInitialize(nullptr);
  QkExpNav_Begin(state);
  if (state->startPath[0])
    QkExpTree_SelectPath(state, state->startPath, TRUE, TRUE);
  else
    QkExpNav_DefaultExpand(state);
  QkExpNav_End(state);
  // Only a successful CoInitialize, which includes S_FALSE, must be balanced; a thread already set
  // up in another mode must not be.
  if (SUCCEEDED(com)) CoUninitialize();
}

// ---- the window procedure ---------------------------------------------------------------------------
QK_API LRESULT CALLBACK QkExplorerEx_WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) return ExpOnCreate(hwnd, reinterpret_cast<const CREATESTRUCTW*>(lParam));
  _expwndstate* s = QkExplorerEx_GetState(hwnd);
  // Covers the messages that arrive before WM_CREATE has attached the state and after WM_DESTROY
  // has removed it.
  if (!s) return DefWindowProcW(hwnd, message, wParam, lParam);
  if (message >= EXPM_FIRST && message <= EXPM_LAST) return QkExplorerEx_FrameProc(s, message, wParam, lParam);
  switch (message) {
    case WM_DESTROY:
      ExpOnDestroy(s);
      return 0;
    case WM_SIZE:
      // A size of zero, as when minimised, is ignored so that the last layout survives. Otherwise
      // the splitters' outer edges are updated first.
      if (lParam) {
        s->split[0].rect.bottom = HIWORD(lParam);
        s->split[1].rect.right = LOWORD(lParam);
        QkExplorerEx_Layout(s, lParam);
      }
      return 0;
    case WM_SETFOCUS: {
      // The remembered pane may have been destroyed in the meantime, hence the IsWindow check.
      if (s->focusPane && IsWindow(s->focusPane)) SetFocus(s->focusPane);
      _expnotify n{};
      QkExplorerEx_Notify(s, EXPN_SETFOCUS, &n);
      QkExplorerEx_UpdateToolbarStates(s);
      return 0;
    }
    case WM_KILLFOCUS: {
      _expnotify n{};
      QkExplorerEx_Notify(s, EXPN_KILLFOCUS, &n);
      QkExplorerEx_UpdateToolbarStates(s);
      return 0;
    }
    case WM_ERASEBKGND:
      ExpOnEraseBackground(s, reinterpret_cast<HDC>(wParam));
      return 1;
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE:
      // Windows sends these to top-level windows only, so child controls learn of them through
      // this forwarding.
      for (UINT pane = 1; pane < EXPPANE_SLOTS; ++pane)
        if (s->panes[pane]) SendMessageW(s->panes[pane], message, wParam, lParam);
      return 0;
    case WM_CANCELMODE:
    case WM_CAPTURECHANGED:
      // Losing the capture to another window ends a drag in the same way as an explicit cancel.
      if (s->mouseMode == EXPMOUSE_DRAG) QkExpDrag_Cancel(s);
      return 0;
    case WM_SETCURSOR:
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
      return QkExpDrag_MouseProc(s, message, wParam, lParam);
    case WM_KEYDOWN:
    case WM_KEYUP:
      return ExpOnKey(s, message, wParam, lParam);
    case WM_DRAWITEM: {
      HWND tree = s->panes[EXPPANE_TREE];
      auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
      _EXPMSG r{};
      r.code = EXPS_DRAWITEM;
      r.rows = tree ? QkExpTree_GetChildList(tree, reinterpret_cast<HTREEITEM>(
                                                       SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)))
                    : nullptr;
      // itemID is the row's position on screen; hidden rows and sorting make it differ from the
      // record index that the storage needs.
      r.index = dis ? QkExpList_GetItemParam(s, INT(dis->itemID)) : -1;
      r.second = dis;
      r.hwnd = s->panes[EXPPANE_FILELIST];
      QkExplorerEx_Storage(s, &r);
      return 1;
    }
    case WM_MEASUREITEM: {
      _EXPMSG r{};
      r.code = EXPS_MEASUREITEM;
      r.third = wParam;
      r.second = reinterpret_cast<void*>(lParam);
      r.hwnd = s->panes[EXPPANE_FILELIST];
      return QkExplorerEx_Storage(s, &r) >= 0 ? 1 : 0;
    }
    case WM_NOTIFY:
      return ExpOnNotify(s, wParam, lParam);
    case WM_CONTEXTMENU:
      // Answering here keeps the default procedure from passing the message up to the parent
      // window.
      return 0;
    case WM_COMMAND:
      return ExpOnCommand(s, wParam, lParam);
    case WM_TIMER:
      // Timer ids double as pane ids, so a tick goes to the pane of the same number. Only 1 to 6
      // are accepted.
      if (wParam >= 1 && wParam <= 6 && s->handlers[wParam])
        s->handlers[wParam](s, s->panes[wParam], WM_TIMER, wParam, lParam);
      return 0;
    case WM_MENUSELECT:
    case WM_ENTERIDLE:
      // Menu messages are passed to the host window, whose answer is returned.
      return s->notifyWnd ? SendMessageW(s->notifyWnd, message, wParam, lParam) : 0;
    case WM_MBUTTONDOWN:
      ExpOnMiddleDown(s, lParam);
      return 0;
    case WM_MBUTTONUP:
      QkWheel_AutoScrollTerminate(&s->autoScroll);
      return 0;
    case WM_MOUSEWHEEL:
      return ExpOnWheel(s, wParam, lParam);
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Registers the class as global, so other modules in the process can create the control by name.
// Returns FALSE if registration fails, for instance when this module has already registered the
// name.
QK_API BOOL QkExplorerEx_RegisterClass(HINSTANCE module, LPCWSTR className) {
  WNDCLASSW wc{};
  wc.style = CS_GLOBALCLASS | CS_NOCLOSE;
  wc.lpfnWndProc = QkExplorerEx_WndProc;
  wc.hInstance = module;
  wc.hCursor = QkGetUICursor(UINT(reinterpret_cast<ULONG_PTR>(IDC_ARROW)));
  wc.lpszClassName = ExpClassName(className);
  return RegisterClassW(&wc) != 0;
}

QK_API BOOL QkExplorerEx_UnregisterClass(HINSTANCE module, LPCWSTR className) {
  UnregisterClassW(ExpClassName(className), module);
  // The result is TRUE whatever UnregisterClassW answers, so it does not show whether the class is
  // gone.
  return TRUE;
}

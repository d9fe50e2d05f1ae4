// The explorer's start-up navigation: the start path is opened one folder at a time, each folder
// enumerated on a worker thread while the control stays disabled.
//
// Hand-over: the UI thread writes the pending list, path and parent list in QkExpNav_Step and then
// signals the event; the worker enumerates, writes the result and posts EXPM_NAVSTEPDONE; the UI
// thread reads the result only in that message's handler. The thread and event handles belong
// to the UI thread, which joins the worker whenever a walk ends (the worker is then between
// steps, or finishing its current storage call) before closing them.
#include "ui/explorer/qkexpwnd.h"

#define EXPNAV_NOHEADER 0x0004E001u

namespace {

HWND NavTree(_expwndstate* s) { return s->panes[EXPPANE_TREE]; }

void NavExpandSelect(_expwndstate* s, HTREEITEM item, bool firstVisible) {
  HWND tree = NavTree(s);
  if (!tree || !item || item == TVI_ROOT) return;
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
  if (firstVisible) SendMessageW(tree, TVM_SELECTITEM, TVGN_FIRSTVISIBLE, reinterpret_cast<LPARAM>(item));
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
}

// Stops the worker of a walk and closes its handles. With pump set, messages are dispatched
// while waiting (the worker may be inside a storage call that waits on this thread); with
// sentOnly as well, only messages sent from other threads are, so that nothing posted (input, a
// close) runs in the middle of the wait.
void NavJoinWorker(_expwndstate* s, bool pump, bool sentOnly = false) {
  s->navStop.store(1);
  if (s->navEvent) SetEvent(s->navEvent);
  if (s->navThread) {
    for (;;) {
      if (!pump) {
        WaitForSingleObject(s->navThread, INFINITE);
        break;
      }
      DWORD r = MsgWaitForMultipleObjects(1, &s->navThread, FALSE, INFINITE, sentOnly ? QS_SENDMESSAGE : QS_ALLINPUT);
      if (r != WAIT_OBJECT_0 + 1) break;
      MSG msg;
      if (sentOnly) {
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        continue;
      }
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    CloseHandle(s->navThread);
    s->navThread = nullptr;
  }
  if (s->navEvent) {
    CloseHandle(s->navEvent);
    s->navEvent = nullptr;
  }
}

// Enumerates the pending folder into its child list (worker side).
void NavEnumerate(_expwndstate* s) {
  tQKLIST* list = s->navPendingList;
  _expchildhdr* header = QkExpList_ChildHeader(list);
  if (!header || (header->flags & EXPHDR_ENUMERATED)) {
    s->navResult.store(EXPNAV_NOHEADER);
    return;
  }
  _expchildhdr saved = *header;
  QkList_DeleteList(list, 0, 1, FALSE);
  _EXPMSG r{};
  r.code = EXPS_LISTCHILDREN;
  r.index = INT(saved.index);
  r.rows = s->navParentList;
  r.first = s->navPendingPath;
  r.fourth = reinterpret_cast<ULONG_PTR>(list);
  HRESULT hr = s->storage ? s->storage->Message(&r) : E_POINTER;
  if (hr == S_OK) {
    saved.flags |= EXPHDR_ENUMERATED;
    saved.kind = DWORD(r.index);
  }
  QkList_AllocAndInsertItem(list, &saved, sizeof saved, 0, nullptr);
  s->navResult.store(DWORD(hr));
}

}  // namespace

QK_API DWORD WINAPI QkExpNav_WorkerProc(void* param) {
  auto* s = static_cast<_expwndstate*>(param);
  HRESULT com = CoInitialize(nullptr);
  HANDLE event = s->navEvent;
  WaitForSingleObject(event, INFINITE);
  while (!s->navStop.load()) {
    ResetEvent(event);
    // A stop that came between the test above and the reset must not be lost.
    if (s->navStop.load()) break;
    NavEnumerate(s);
    PostMessageW(s->hwnd, EXPM_NAVSTEPDONE, 0, 1);
    WaitForSingleObject(event, INFINITE);
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return 0;
}

namespace {

// The tree's drawing during the walk: turned off only when the tree is shown, since turning it on
// again shows a window.
void NavTreeRedraw(_expwndstate* state, bool on) {
  HWND tree = NavTree(state);
  if (!on) {
    state->navRedrawOff = tree && (GetWindowLongW(tree, GWL_STYLE) & WS_VISIBLE) ? TRUE : FALSE;
    if (state->navRedrawOff) SendMessageW(tree, WM_SETREDRAW, FALSE, 0);
    return;
  }
  if (tree && state->navRedrawOff) {
    SendMessageW(tree, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(tree, nullptr, TRUE);
  }
  state->navRedrawOff = FALSE;
}

}  // namespace

QK_API void QkExpNav_Begin(_expwndstate* state) {
  EnableWindow(state->hwnd, FALSE);
  NavTreeRedraw(state, false);
  state->navStop.store(0);
  lstrcpynW(state->navWorkPath, state->startPath, EXPWORKPATHLEN);
  state->navParse = 0;
  state->navParent = TVI_ROOT;
  state->navItem = nullptr;
}

QK_API void QkExpNav_End(_expwndstate* state) {
  UINT pane = state->startPane;
  state->focusPane = (pane >= 1 && pane < EXPPANE_SLOTS) ? state->panes[pane] : nullptr;
  NavTreeRedraw(state, true);
  EnableWindow(state->hwnd, TRUE);
}

QK_API void QkExpNav_DefaultExpand(_expwndstate* state) {
  HWND tree = NavTree(state);
  if (!tree) return;
  auto next = [&](UINT how, HTREEITEM item) {
    return reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
  };
  HTREEITEM root = next(TVGN_ROOT, nullptr);
  if (!root) return;
  QkExpTree_EnsureChildren(state, root, TVI_ROOT);
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(root));
  HTREEITEM target = root;
  HTREEITEM child = next(TVGN_CHILD, root);
  if (!next(TVGN_NEXT, root) && child && !next(TVGN_NEXT, child)) {
    QkExpTree_EnsureChildren(state, child, root);
    SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(child));
    target = child;
  }
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(target));
}

QK_API void QkExpNav_Start(_expwndstate* state) {
  QkExpNav_Begin(state);
  if (!state->navWorkPath[0]) {
    QkExpNav_DefaultExpand(state);
    QkExpNav_End(state);
    return;
  }
  QkExpNav_Step(state);
  if (state->navStop.load()) {
    NavJoinWorker(state, false);
    QkExpNav_End(state);
  }
}

QK_API void QkExpNav_Step(_expwndstate* state) {
  HWND tree = NavTree(state);
  WCHAR name[EXPWORKPATHLEN];
  QkExpPath_NextComponent(state->navWorkPath, &state->navParse, name, EXPWORKPATHLEN);
  state->navItem = (tree && name[0]) ? QkExpTree_FindChild(tree, state->navParent, name) : nullptr;
  if (!state->navItem) {
    NavExpandSelect(state, state->navParent, false);
    state->navStop.store(1);
    return;
  }
  state->navPendingList = QkExpTree_GetChildList(tree, state->navItem);
  state->navParentList = QkExpTree_GetChildList(tree, state->navParent);
  QkExpTree_GetItemPath(tree, state->navItem, state->navPendingPath);
  if (!state->navThread) {
    state->navEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state->navThread = state->navEvent ? CreateThread(nullptr, 0, QkExpNav_WorkerProc, state, 0, nullptr) : nullptr;
    if (!state->navThread) {
      // No worker to be had: the rest of the walk runs here.
      if (state->navEvent) CloseHandle(state->navEvent);
      state->navEvent = nullptr;
      QkExpTree_SelectPath(state, state->navWorkPath, TRUE, TRUE);
      state->navStop.store(1);
      return;
    }
  }
  SetEvent(state->navEvent);
}

QK_API void QkExpNav_StepDone(_expwndstate* state) {
  HWND tree = NavTree(state);
  HTREEITEM item = state->navItem;
  if (tree && item) {
    if (state->navResult.load() == 0) {
      QkExpTree_DeletePlaceholder(state, item);
      QkExpTree_InsertChildItems(state, item);
    }
    SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
    if (state->navWorkPath[state->navParse] != u'\\') {
      NavExpandSelect(state, item, state->navFlag != 0);
      state->navStop.store(1);
    } else {
      state->navParent = item;
      ++state->navParse;
    }
  } else {
    state->navStop.store(1);
  }
  if (!state->navStop.load()) {
    QkExpNav_Step(state);
    if (!state->navStop.load()) return;
  }
  NavJoinWorker(state, false);
  QkExpNav_End(state);
}

QK_API void QkExpNav_Abort(_expwndstate* state) {
  NavJoinWorker(state, true);
  NavTreeRedraw(state, true);
}

QK_API void QkExpNav_Finish(_expwndstate* state) {
  if (!state->navThread || state->navStop.load()) return;
  // The worker ends the listing it is in (the wait serves messages sent from other threads, as the
  // storage may call back into the host); the step done message it posted finds no walk afterwards.
  NavJoinWorker(state, true, true);
  HWND tree = NavTree(state);
  if (tree && state->navItem && state->navResult.load() == 0) {
    QkExpTree_DeletePlaceholder(state, state->navItem);
    QkExpTree_InsertChildItems(state, state->navItem);
  }
  QkExpTree_SelectPath(state, state->navWorkPath, TRUE, TRUE);
  QkExpNav_End(state);
}

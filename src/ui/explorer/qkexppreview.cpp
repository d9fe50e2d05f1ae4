// The explorer's preview: the queue of files to play and the play notifications to the host.
// The explorer plays nothing itself; it chooses the file (or queue entry), marks its row with the
// playing image, drives the toolbar's Play button and tells the host.
#include "ui/explorer/qkexpactions.h"

namespace {

_exppreviewitem* PvEntry(tQKLIST* queue, INT i) {
  return reinterpret_cast<_exppreviewitem**>(queue->items)[i];
}

INT PvCount(_expwndstate* s) { return s->previewQueue ? s->previewQueue->itemCount : 0; }

// Entries are handed to the host by pointer, and the host may hand one back (the next entry):
// only pointers that are entries of the queue are followed.
bool PvInQueue(_expwndstate* s, const _exppreviewitem* item) {
  if (!item) return false;
  for (INT i = 0; i < PvCount(s); ++i)
    if (PvEntry(s->previewQueue, i) == item) return true;
  return false;
}

_exppreviewitem* PvCurrent(_expwndstate* s) {
  return PvInQueue(s, s->preview->current) ? s->preview->current : nullptr;
}

void PvCheckPlay(_expwndstate* s, BOOL checked) {
  if (HWND toolbar = s->panes[EXPPANE_TOOLBAR]) SendMessageW(toolbar, TB_CHECKBUTTON, EXPCMD_PREVIEW, MAKELONG(checked, 0));
}

// Gives the entry's row an image; the file list ignores the selection notifications meanwhile.
void PvSetRowImage(_expwndstate* s, HWND list, const _exppreviewitem* item, INT image) {
  if (!list) return;
  LVITEMW it{};
  it.mask = LVIF_IMAGE;
  it.iItem = item->rowIndex;
  it.iSubItem = 0;
  it.iImage = image;
  s->preview->iconUpdate = 1;
  SendMessageW(list, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it));
  s->preview->iconUpdate = 0;
}

void PvRestoreRow(_expwndstate* s, const _exppreviewitem* item) {
  PvSetRowImage(s, s->panes[EXPPANE_FILELIST], item, item->rowImage);
}

void PvShowPlaying(_expwndstate* s, const _exppreviewitem* item) {
  PvSetRowImage(s, item->list ? item->list : s->panes[EXPPANE_FILELIST], item, s->firstOwnIcon + EXPOWNICON_PLAYING);
}

void PvKillTimer(_expwndstate* s, bool* ran) {
  if (ran) *ran = s->previewTimer != 0;
  if (!s->previewTimer) return;
  KillTimer(s->hwnd, EXPTIMER_PREVIEW);
  s->previewTimer = 0;
}

void PvArm(_expwndstate* s, DWORD delay) {
  s->previewTimer = SetTimer(s->hwnd, EXPTIMER_PREVIEW, delay, nullptr);
}

LRESULT PvNotify(_expwndstate* s, UINT code, bool withRecord) {
  _expnotify n{};
  if (withRecord) n.data = reinterpret_cast<ULONG_PTR>(s->preview);
  return QkExplorerEx_Notify(s, code, &n);
}

// The region list shows the regions of the chosen entry.
void PvRefillRegions(_expwndstate* s) { QkExpRegion_Fill(s); }

}  // namespace

QK_API void QkExpPreview_Start(_expwndstate* state, BOOL delayed) {
  if (!state->previewPath[0]) return;
  if (delayed)
    PvArm(state, state->previewDelay1);
  else
    QkExpPreview_Play(state);
}

QK_API void QkExpPreview_StartQueue(_expwndstate* state, BOOL delayed, BOOL notify) {
  state->preview->paused = 0;
  if (delayed)
    PvArm(state, state->previewDelay2);
  else
    QkExpPreview_PlayQueue(state, notify);
}

QK_API void QkExpPreview_Play(_expwndstate* state) {
  if (_exppreviewitem* current = PvCurrent(state)) {
    PvShowPlaying(state, current);
    current->played = 1;
  }
  PvCheckPlay(state, TRUE);
  PvNotify(state, EXPN_PLAY, true);
}

QK_API LRESULT QkExpPreview_Stop(_expwndstate* state) {
  PvKillTimer(state, nullptr);
  PvCheckPlay(state, FALSE);
  LRESULT answer = PvNotify(state, EXPN_STOP, false);
  _exppreviewitem* current = PvCurrent(state);
  if (current && current->played) {
    PvRestoreRow(state, current);
    current->played = 0;
  }
  return answer;
}

QK_API LRESULT QkExpPreview_StopQueue(_expwndstate* state, BOOL notify) {
  bool ran = false;
  PvKillTimer(state, &ran);
  if (_exppreviewitem* current = PvCurrent(state)) {
    PvCheckPlay(state, FALSE);
    PvRestoreRow(state, current);
  }
  _exppreview* p = state->preview;
  p->paused = 1;
  p->reserved2 = 0;
  p->entryCount = 0;
  p->previousCount = 0;
  if (!notify) return ran ? 1 : 0;
  LRESULT answer = PvNotify(state, EXPN_STOP, false);
  state->previewPath[0] = 0;
  return answer;
}

QK_API void QkExpPreview_StopAny(_expwndstate* state, BOOL notify) {
  if (QkExplorerEx_IsQueueMode(state))
    QkExpPreview_StopQueue(state, notify);
  else
    QkExpPreview_Stop(state);
}

QK_API void QkExpPreview_Next(_expwndstate* state) {
  _exppreview* p = state->preview;
  if (_exppreviewitem* current = PvCurrent(state)) {
    PvRestoreRow(state, current);
    current->current = 0;
    current->played = 1;
  }
  // The next entry is the host's to set: anything but an entry of the queue counts as none.
  p->current = PvInQueue(state, p->next) ? p->next : nullptr;
  p->next = nullptr;
  p->previousCount = p->entryCount;
  p->paused = 0;
  QkExpPreview_PlayQueue(state, TRUE);
}

QK_API void QkExpPreview_PlayQueue(_expwndstate* state, BOOL notify) {
  _exppreview* p = state->preview;
  PvCheckPlay(state, FALSE);
  if (p->paused) return;
  tQKLIST* q = state->previewQueue;
  const INT n = PvCount(state);
  p->entryCount = DWORD(n);
  if (p->previousCount != DWORD(n)) {
    QkExpPreview_Stop(state);
    p->paused = 0;
    if (_exppreviewitem* current = PvCurrent(state)) {
      current->current = 1;
      current->played = 0;
    }
  }
  p->previousCount = DWORD(n);

  _exppreviewitem* chosen = nullptr;
  bool search = true;
  if (p->current && n > 0) {
    // The entry of the current entry's row; a current entry that left the queue counts as not
    // found.
    _exppreviewitem* current = PvCurrent(state);
    for (INT i = 0; current && i < n && !chosen; ++i)
      if (PvEntry(q, i)->rowIndex == current->rowIndex) chosen = PvEntry(q, i);
    if (chosen) {
      p->current = chosen;
      lstrcpynW(state->previewPath, chosen->path, EXPPATHLEN);
      search = false;
    } else {
      QkExpPreview_StopQueue(state, TRUE);
      p->current = nullptr;
    }
  }
  if (search) {
    for (INT i = 0; i < n; ++i) {
      _exppreviewitem* entry = PvEntry(q, i);
      if (i == n - 1 && n >= 2 && (entry->played || !entry->valid)) {
        // A full pass: every entry is playable again, from the first; without repeat the queue
        // waits.
        for (INT k = 0; k < n; ++k) PvEntry(q, k)->played = 0;
        entry = PvEntry(q, 0);
        if (!p->repeat) p->paused = 1;
      }
      if (entry->played) continue;
      chosen = entry;
      p->current = entry;
      lstrcpynW(state->previewPath, entry->path, EXPPATHLEN);
      entry->current = 1;
      p->entryCount = DWORD(n);
      break;
    }
  }
  if (p->paused) return;
  _exppreviewitem* current = PvCurrent(state);
  if (current) {
    PvShowPlaying(state, current);
    PvCheckPlay(state, TRUE);
  }
  PvRefillRegions(state);
  if (notify) PvNotify(state, EXPN_PLAYNEXT, true);
}

QK_API BOOL QkExpPreview_RenamePath(_expwndstate* state, LPCWSTR oldPath, LPCWSTR newPath) {
  if (!oldPath || !newPath) return FALSE;
  BOOL changed = FALSE;
  for (INT i = 0; i < PvCount(state); ++i) {
    _exppreviewitem* entry = PvEntry(state->previewQueue, i);
    if (lstrcmpiW(entry->path, oldPath) != 0) continue;
    lstrcpynW(entry->path, newPath, EXPPATHLEN);
    changed = TRUE;
  }
  return changed;
}

QK_API BOOL QkExpPreview_StorageRequest(_EXPMSG* request, HRESULT* result) {
  if (!request || request->code < EXPS_PREVIEWNEXT || request->code > EXPS_PREVIEWSTOP) return FALSE;
  // Only a window of the explorer's own procedure carries an explorer state.
  HWND hwnd = request->hwnd;
  if (!hwnd || !IsWindow(hwnd) ||
      GetClassLongPtrW(hwnd, GCLP_WNDPROC) != reinterpret_cast<ULONG_PTR>(QkExplorerEx_WndProc))
    return FALSE;
  _expwndstate* s = QkExplorerEx_GetState(hwnd);
  if (!s || !s->preview) return FALSE;
  switch (request->code) {
    case EXPS_PREVIEWNEXT:
      QkExpPreview_Next(s);
      break;
    case EXPS_SETREGIONPREVIEW:
      if (request->index)
        s->flags |= EXPF_QUEUE;
      else
        s->flags &= ~EXPF_QUEUE;
      break;
    case EXPS_PREVIEWSTOPQUEUE:
      QkExpPreview_StopQueue(s, request->index != 0);
      break;
    case EXPS_PREVIEWRESUME:
      s->preview->paused = 0;
      QkExpPreview_StartQueue(s, FALSE, TRUE);
      break;
    case EXPS_PREVIEWSTOP:
      QkExpPreview_Stop(s);
      break;
  }
  *result = S_OK;
  return TRUE;
}

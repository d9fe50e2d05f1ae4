// Per-thread message queues. A thread gets its queue when it first uses a message function;
// posting to a thread without one fails, as documented.
#include <algorithm>
#include <deque>

#include "platform/sync/winobj_internal.h"
#include "platform/core/winsys.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

// One stored message with its class. qs holds exactly one bit, since BitIndex turns it into the
// index for MsgQueue::counts.
struct QueuedMessage {
  MSG msg;
  DWORD qs;  // the QS_ class
};

PostMessageHook g_postHook = nullptr;
WindowFilterHook g_filterHook = nullptr;
SentMessageHandler g_sentHandler = nullptr;
SynthesizeHook g_synthHook = nullptr;
InputRetrievedHook g_inputHook = nullptr;
CursorPosHook g_cursorHook = nullptr;
IdleHook g_idleHook = nullptr;

// A sent message waiting for its thread: an item of the handler, or a call.
struct SentEntry {
  // Exactly one of the two pointers is set: QueueSentMessage fills item, QueueSentCall fills call.
  // Delivery tests call first.
  void* item;
  SentCall* call;
};

// Hotkeys are in the same group as posted messages, so a single scan returns both in arrival
// order.
constexpr DWORD kPostedClasses = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE | QS_HOTKEY;

}  // namespace

// State of one thread's queue, read and changed under WaitLock. WM_QUIT is kept as a flag rather
// than an entry, so a second PostQuitMessage before retrieval only replaces the exit code.
struct MsgQueue {
  std::deque<QueuedMessage> messages;
  std::deque<SentEntry> sent;
  bool quit = false;
  int quitCode = 0;
  DWORD changeBits = 0;  // classes added since the queue was last looked at
  DWORD synthBits = 0;   // QS_PAINT and QS_TIMER pending in the window layer
  LONG lastTime = 0;
  POINT lastPos = {0, 0};
  // Must stay in step with messages: PostToThreadQueue increments and RetrieveLocked decrements.
  // WakeBitsLocked reads these counts instead of walking the deque.
  uint32_t counts[16] = {};  // messages per QS_ bit
};

namespace {

// Position of the lowest set bit, so QS_POSTMESSAGE (0x0008) gives 3. Zero is not allowed because
// __builtin_ctz is undefined for it.
int BitIndex(DWORD qs) { return __builtin_ctz(qs); }

// Builds the mask of what is pending now, whether or not the thread has already looked at it. For
// example, one posted message gives QS_POSTMESSAGE | QS_ALLPOSTMESSAGE, and a pending quit gives
// the same bits with no entry in the deque.
DWORD WakeBitsLocked(const MsgQueue* q) {
  DWORD bits = 0;
  for (int i = 0; i < 16; ++i)
    if (q->counts[i]) bits |= 1u << i;
  if (bits & QS_POSTMESSAGE) bits |= QS_ALLPOSTMESSAGE;
  if (q->quit) bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  if (!q->sent.empty()) bits |= QS_SENDMESSAGE;
  return bits | q->synthBits;
}

// One class per message: a single QS_ bit.
DWORD NormaliseClass(DWORD qs) {
  static const DWORD known[] = {QS_KEY,   QS_MOUSEMOVE, QS_MOUSEBUTTON, QS_POSTMESSAGE,
                                QS_TIMER, QS_PAINT,     QS_HOTKEY,      QS_RAWINPUT};
  for (DWORD k : known)
    if (qs == k) return k;
  return QS_POSTMESSAGE;
}

// The windows a filter passes: null (all), (HWND)-1 (none but thread messages) or a family.
struct Filter {
  HWND hwnd = nullptr;
  std::vector<HWND> family;
  bool Matches(HWND target) const {
    if (!hwnd) return true;
    if (hwnd == reinterpret_cast<HWND>(intptr_t(-1))) return target == nullptr;
    if (!target) return false;
    // family is filled by MakeFilter. If it is empty, no window message matches.
    return std::find(family.begin(), family.end(), target) != family.end();
  }
};

// Runs the window hook with the lock released, so call it without holding WaitLock. Without a hook
// only the exact window matches; if the hook rejects the window, the family is emptied and nothing
// queued for a window passes.
Filter MakeFilter(HWND hwnd) {
  Filter f;
  f.hwnd = hwnd;
  if (!hwnd || hwnd == reinterpret_cast<HWND>(intptr_t(-1))) return f;
  WindowFilterHook hook;
  {
    WaitLock lock;
    hook = g_filterHook;
  }
  if (!hook) f.family.push_back(hwnd);
  else if (!hook(hwnd, &f.family)) f.family.clear();
  return f;
}

bool RangeMatches(UINT minMsg, UINT maxMsg, UINT message) {
  // 0 and 0 together mean no range limit. Otherwise both ends are inclusive, so 5 to 5 passes only
  // message 5, and a minimum above the maximum passes nothing.
  return (minMsg == 0 && maxMsg == 0) || (minMsg <= message && message <= maxMsg);
}

// Takes (or copies) the next message that passes the filters, in the order posted messages,
// input, the quit message, paint, timer.
bool RetrieveLocked(MsgQueue* q, const Filter& filter, UINT minMsg, UINT maxMsg, UINT flags, MSG* out, DWORD* qs) {
  // The high word of the flags can limit retrieval to some QS_ classes: QS_PAINT << 16 leaves only
  // QS_PAINT in allowed. Zero there means every class.
  DWORD allowed = flags >> 16;
  if (!allowed) allowed = QS_ALLINPUT | QS_ALLPOSTMESSAGE;
  bool remove = (flags & PM_REMOVE) != 0;
  // Scans from the oldest entry and stops at the first match, so order is kept within a group of
  // classes while the sequence of pass calls sets priority between groups.
  auto pass = [&](DWORD classes) {
    classes &= allowed;
    if (!classes) return false;
    for (auto it = q->messages.begin(); it != q->messages.end(); ++it) {
      if (!(it->qs & classes) || !filter.Matches(it->msg.hwnd) || !RangeMatches(minMsg, maxMsg, it->msg.message))
        continue;
      *out = it->msg;
      *qs = it->qs;
      if (remove) {
        // Done before the erase, which invalidates the iterator that it->qs is read through.
        q->counts[BitIndex(it->qs)]--;
        q->messages.erase(it);
      }
      return true;
    }
    return false;
  };
  if (pass(kPostedClasses) || pass(QS_INPUT)) return true;
  // The quit message passes every window and range filter.
  if (q->quit && (allowed & QS_POSTMESSAGE)) {
    *out = MSG{};
    out->message = WM_QUIT;
    out->wParam = WPARAM(q->quitCode);
    out->time = GetTickCount();
    out->pt = q->lastPos;
    *qs = QS_POSTMESSAGE;
    // A peek without PM_REMOVE leaves the flag set, so the next call reports the same WM_QUIT
    // again.
    if (remove) q->quit = false;
    return true;
  }
  return pass(QS_PAINT) || pass(QS_TIMER);
}

// A sent message that DeliverSentOf would serve now (items wait until their handler is set).
bool SentDeliverableLocked(const MsgQueue* q) {
  return !q->sent.empty() && (q->sent.front().call || g_sentHandler);
}

// Serves sent entries one at a time, oldest first, until none is left or the front one has to
// wait. An entry queued during a delivery is picked up by the same loop.
void DeliverSentOf(ThreadState* ts) {
  for (;;) {
    SentEntry e;
    SentMessageHandler handler;
    {
      WaitLock lock;
      MsgQueue* q = EnsureQueueLocked(ts);
      if (q->sent.empty()) return;
      e = q->sent.front();
      handler = g_sentHandler;
      if (!e.call && !handler) return;  // items wait for their handler
      // The entry leaves the queue before it runs, and it runs with the lock released. A callback
      // that peeks for messages therefore can't be handed the same entry again.
      q->sent.pop_front();
    }
    if (e.call)
      e.call->deliver(e.call);
    else
      handler(e.item);
  }
}

BOOL QueueSent(DWORD threadId, const SentEntry& e) {
  WaitLock lock;
  ThreadState* ts = FindThreadLocked(threadId);
  if (!ts || !ts->queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  ts->queue->sent.push_back(e);
  // Marks the class as new before the waiting thread is notified, because InputReadyLocked without
  // MWMO_INPUTAVAILABLE looks only at changed classes.
  ts->queue->changeBits |= QS_SENDMESSAGE;
  WaitEngine::ThreadInputChangedLocked(ts);
  return TRUE;
}

}  // namespace

MsgQueue* EnsureQueueLocked(ThreadState* ts) {
  if (!ts->queue) ts->queue = new MsgQueue;
  return ts->queue;
}

// Frees the queue without calling deliver or cancel on calls still in it, so TakeSentCallsLocked
// has to run first if those are to be answered.
void DestroyQueueLocked(ThreadState* ts) {
  delete ts->queue;
  ts->queue = nullptr;
}

// Empties the sent list and hands the pending calls to the caller, in order. Plain items are not
// part of the result.
std::vector<SentCall*> TakeSentCallsLocked(ThreadState* ts) {
  std::vector<SentCall*> calls;
  if (!ts->queue) return calls;
  for (const SentEntry& e : ts->queue->sent)
    if (e.call) calls.push_back(e.call);
  ts->queue->sent.clear();
  return calls;
}

bool InputReadyLocked(ThreadState* ts, DWORD wakeMask, DWORD mwmo) {
  MsgQueue* q = EnsureQueueLocked(ts);
  DWORD present = WakeBitsLocked(q) & wakeMask;
  if (mwmo & MWMO_INPUTAVAILABLE) return present != 0;
  // Only classes that are both new and still present count. A message that was peeked without
  // removal is present, but its change bit is gone, so it does not satisfy this test.
  return (q->changeBits & present) != 0;
}

BOOL PostToThreadQueue(DWORD threadId, const MSG& msg, DWORD qsClass) {
  DWORD qs = NormaliseClass(qsClass);
  DWORD now = GetTickCount();
  CursorPosHook cursor;
  {
    WaitLock lock;
    // The hook is copied under the lock and called after release, so it can use functions here
    // that take the lock themselves.
    cursor = g_cursorHook;
  }
  const POINT pos = cursor ? cursor() : POINT{0, 0};
  WaitLock lock;
  ThreadState* ts = FindThreadLocked(threadId);
  if (!ts || !ts->queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  MsgQueue* q = ts->queue;
  QueuedMessage m{msg, qs};
  m.msg.time = now;
  // Input messages keep the position their sender supplied; other classes get the current cursor
  // position, or 0,0 without a hook. The time is overwritten for both.
  if (!(qs & QS_INPUT)) m.msg.pt = pos;
  q->messages.push_back(m);
  q->counts[BitIndex(qs)]++;
  q->changeBits |= qs | ((qs & QS_POSTMESSAGE) ? QS_ALLPOSTMESSAGE : 0);
  WaitEngine::ThreadInputChangedLocked(ts);
  return TRUE;
}

BOOL QueueSentMessage(DWORD threadId, void* item) { return QueueSent(threadId, SentEntry{item, nullptr}); }

BOOL QueueSentCall(DWORD threadId, SentCall* call) {
  if (!call || !call->deliver || !call->cancel) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return QueueSent(threadId, SentEntry{nullptr, call});
}

void DeliverSentMessages() { DeliverSentOf(CurrentThreadState()); }

// Lets a thread become a valid posting target before it first peeks, since PostToThreadQueue fails
// for a thread with no queue.
void EnsureMessageQueue() {
  ThreadState* ts = CurrentThreadState();
  WaitLock lock;
  EnsureQueueLocked(ts);
}

void SetSynthesizeHook(SynthesizeHook hook) {
  WaitLock lock;
  g_synthHook = hook;
}

void SetSynthesizedBits(DWORD threadId, DWORD mask, DWORD bits) {
  WaitLock lock;
  ThreadState* ts = FindThreadLocked(threadId);
  if (!ts || !ts->queue) return;
  MsgQueue* q = ts->queue;
  mask &= QS_PAINT | QS_TIMER;
  // Only bits going from clear to set count as added. With QS_TIMER already pending, setting
  // QS_PAINT under mask QS_PAINT adds QS_PAINT, keeps QS_TIMER and wakes the thread; repeating the
  // call wakes nobody.
  const DWORD added = bits & mask & ~q->synthBits;
  q->synthBits = (q->synthBits & ~mask) | (bits & mask);
  if (added) {
    q->changeBits |= added;
    WaitEngine::ThreadInputChangedLocked(ts);
  }
}

void SetInputRetrievedHook(InputRetrievedHook hook) {
  WaitLock lock;
  g_inputHook = hook;
}

void SetCursorPosHook(CursorPosHook hook) {
  WaitLock lock;
  g_cursorHook = hook;
}

void SetIdleHook(IdleHook hook) {
  WaitLock lock;
  g_idleHook = hook;
}

void SetPostMessageHook(PostMessageHook hook) {
  WaitLock lock;
  g_postHook = hook;
}

void SetWindowFilterHook(WindowFilterHook hook) {
  WaitLock lock;
  g_filterHook = hook;
}

void SetSentMessageHandler(SentMessageHandler handler) {
  WaitLock lock;
  g_sentHandler = handler;
}

}  // namespace qkplat

using namespace qkplat;

QKPLAT_API BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // hwnd stays null, so the message passes only a null window filter or the (HWND)-1 one.
  MSG m{};
  m.message = Msg;
  m.wParam = wParam;
  m.lParam = lParam;
  return PostToThreadQueue(idThread, m, QS_POSTMESSAGE);
}

QKPLAT_API BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (!hWnd) {  // the calling thread's own queue
    ThreadState* ts = CurrentThreadState();
    {
      WaitLock lock;
      // The queue must exist before the post below, which would otherwise fail with
      // ERROR_INVALID_THREAD_ID on a thread's first message call.
      EnsureQueueLocked(ts);
    }
    return PostThreadMessageW(CurrentThreadId(), Msg, wParam, lParam);
  }
  PostMessageHook hook;
  {
    WaitLock lock;
    hook = g_postHook;
  }
  if (!hook) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return hook(hWnd, Msg, wParam, lParam);
}

QKPLAT_API void PostQuitMessage(int nExitCode) {
  ThreadState* ts = CurrentThreadState();
  WaitLock lock;
  MsgQueue* q = EnsureQueueLocked(ts);
  q->quit = true;
  q->quitCode = nExitCode;
  // No wake-up is needed, as the calling thread is the one that owns this queue.
  q->changeBits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
}

// Serves sent messages first, then looks in the queue, and asks the synthesize hook only when the
// queue had no match. Filter, synthesize and input hooks all run outside the lock.
QKPLAT_API BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ThreadState* ts = CurrentThreadState();
  DWORD only = wRemoveMsg >> 16;
  const bool serveSent = !only || (only & QS_SENDMESSAGE);
  Filter filter;
  MSG m;
  DWORD qs = 0;
  SynthesizeHook synth;
  for (;;) {
    if (serveSent) DeliverSentOf(ts);
    // Rebuilt on each pass and before the lock is taken, because MakeFilter locks on its own.
    filter = MakeFilter(hWnd);
    WaitLock lock;
    MsgQueue* q = EnsureQueueLocked(ts);
    // The queue counts as seen from here (its change bits go), so a message sent since the
    // delivery above is served now: left queued, it would find its wake-up already spent and a
    // GetMessageW would sleep with the sender waiting.
    if (serveSent && SentDeliverableLocked(q)) continue;
    // Clears every class, even those the filters skip. A message left behind by a narrow filter no
    // longer ends a wait for new input.
    q->changeBits = 0;
    if (only == QS_SENDMESSAGE) return FALSE;  // sent messages only: nothing to return
    synth = g_synthHook;
    if (!RetrieveLocked(q, filter, wMsgFilterMin, wMsgFilterMax, wRemoveMsg, &m, &qs)) qs = 0;
    break;
  }
  // qs of zero means nothing was retrieved. The hook gets the caller's filters and flags, and
  // paint is tried before timer.
  if (!qs && synth) {
    const DWORD allowed = only ? only : QS_ALLINPUT;
    for (DWORD cls : {DWORD(QS_PAINT), DWORD(QS_TIMER)}) {
      if ((allowed & cls) && synth(cls, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg, &m)) {
        qs = cls;
        break;
      }
    }
  }
  if (!qs) return FALSE;
  InputRetrievedHook input = nullptr;
  {
    WaitLock lock;
    MsgQueue* q = EnsureQueueLocked(ts);
    // Saved even when the message was only peeked, for GetMessageTime and GetMessagePos.
    q->lastTime = LONG(m.time);
    q->lastPos = m.pt;
    // Peeking at input without removing it does not trigger the hook, so a message is reported
    // once, when it leaves the queue.
    if ((qs & QS_INPUT) && (wRemoveMsg & PM_REMOVE)) input = g_inputHook;
  }
  if (input) input(m);
  *lpMsg = m;
  return TRUE;
}

QKPLAT_API BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (hWnd && hWnd != reinterpret_cast<HWND>(intptr_t(-1))) {
    WindowFilterHook hook;
    {
      WaitLock lock;
      hook = g_filterHook;
    }
    // A null family asks the hook only whether the window is acceptable. Without this check a bad
    // window would match nothing and the loop below could wait forever.
    if (hook && !hook(hWnd, nullptr)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
  }
  for (;;) {
    // Only WM_QUIT makes the result zero, which ends the usual message loop. The -1 returned for
    // errors is nonzero, so callers have to test for it separately.
    if (PeekMessageW(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, PM_REMOVE)) return lpMsg->message != WM_QUIT;
    IdleHook idle;
    {
      WaitLock lock;
      idle = g_idleHook;
    }
    // An idle hook returning 0 asks for another look at the queue right away; a nonzero result
    // lets the thread sleep.
    if (idle && idle() == 0) continue;
    // Peek marked the queue as seen; anything that arrives from now on ends this wait.
    WaitEngine::Wait(0, nullptr, false, INFINITE, false, true, QS_ALLINPUT, 0);
  }
}

QKPLAT_API BOOL WaitMessage(void) {
  // The final 0 leaves out MWMO_INPUTAVAILABLE, so messages the thread has already looked at do
  // not end the wait.
  WaitEngine::Wait(0, nullptr, false, INFINITE, false, true, QS_ALLINPUT, 0);
  return TRUE;
}

QKPLAT_API DWORD GetQueueStatus(UINT flags) {
  ThreadState* ts = CurrentThreadState();
  WaitLock lock;
  MsgQueue* q = EnsureQueueLocked(ts);
  DWORD present = WakeBitsLocked(q) & flags;
  // High word: classes present; low word: those that are also new. After one post, asking for
  // QS_POSTMESSAGE gives 0x00080008, and asking again gives 0x00080000 because the change bit was
  // cleared.
  DWORD result = (present << 16) | (q->changeBits & present);
  q->changeBits &= ~flags;
  return result;
}

QKPLAT_API BOOL GetInputState(void) {
  ThreadState* ts = CurrentThreadState();
  WaitLock lock;
  // Mouse movement is not counted, and the change bits stay untouched, unlike in GetQueueStatus.
  return (WakeBitsLocked(EnsureQueueLocked(ts)) & (QS_KEY | QS_MOUSEBUTTON)) != 0;
}

QKPLAT_API LONG GetMessageTime(void) {
  ThreadState* ts = CurrentThreadState();
  WaitLock lock;
  return EnsureQueueLocked(ts)->lastTime;
}

QKPLAT_API DWORD GetMessagePos(void) {
  ThreadState* ts = CurrentThreadState();
  WaitLock lock;
  const POINT p = EnsureQueueLocked(ts)->lastPos;
  // Each coordinate is cut to 16 bits, x in the low word. For x = -5 and y = 10 the result is
  // 0x000AFFFB, so callers must sign-extend the halves.
  return DWORD(WORD(p.x)) | DWORD(WORD(p.y)) << 16;
}

QKPLAT_API DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                           DWORD dwWakeMask) {
  return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask, fWaitAll ? MWMO_WAITALL : 0);
}

QKPLAT_API DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                             DWORD dwWakeMask, DWORD dwFlags) {
  // The queue takes one of the wait slots.
  if (nCount > MAXIMUM_WAIT_OBJECTS - 1 || (nCount && !pHandles) ||
      (dwFlags & ~(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) ||
      (dwWakeMask & ~(QS_ALLINPUT | QS_ALLPOSTMESSAGE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  ThreadState* ts = CurrentThreadState();
  {
    WaitLock lock;
    // Creates the queue before sleeping, so other threads can post to this one and wake it.
    EnsureQueueLocked(ts);
  }
  return WaitHandles(nCount, pHandles, (dwFlags & MWMO_WAITALL) != 0, dwMilliseconds, (dwFlags & MWMO_ALERTABLE) != 0,
                     true, dwWakeMask, dwFlags);
}

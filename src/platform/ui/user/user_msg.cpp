// Messages: direct and cross-thread sends, posting to windows, the hooks of the platform's
// message queues, WH_CALLWNDPROC, TranslateMessage, DispatchMessageW and registered messages.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/core/winsys.h"
#include "platform/sync/winobj_internal.h"
#include "platform/ui/user/dlg_internal.h"
#include "platform/ui/user/modal.h"
#include "platform/ui/user/user_wnd.h"

namespace qkui {
namespace {

// Calls into window procedures nested deeper than this fail (ERROR_STACK_OVERFLOW).
constexpr int kMaxDepth = 200;

// ---- per-thread state ----------------------------------------------------------------------------
struct ThreadTable {
  std::mutex lock;
  // Borrowed pointers: each thread owns its ThreadUi through t_ui, and ThreadEnds erases the entry
  // here before deleting the object.
  std::map<DWORD, ThreadUi*> threads;
};

ThreadTable& Threads() {
  // Allocated once and not freed, so threads that end during static destruction can still lock it.
  static auto* t = new ThreadTable;
  return *t;
}

thread_local ThreadUi* t_ui = nullptr;

// ---- hooks ------------------------------------------------------------------------------------------
struct Hook : Object {
  Hook() : Object(Kind::Hook) {}
  int id = 0;
  HOOKPROC proc = nullptr;
  DWORD tid = 0;  // 0: every thread
  // Set under the window lock when the hook is removed. ChainFor skips dead hooks, while a chain
  // already copied keeps the object's memory through its shared_ptr.
  bool dead = false;
};
using HookPtr = std::shared_ptr<Hook>;

std::vector<HookPtr>& Hooks() {  // newest first; guarded by the window lock
  static auto* v = new std::vector<HookPtr>;
  return *v;
}

// Hooks whose procedure is on this thread's stack right now. The raw pointers stay valid because
// the chain being walked in CallHookChain holds a reference to each.
thread_local std::vector<Hook*> t_runningHooks;

// The hooks that apply to the calling thread, newest first, after `after` (null: all).
std::vector<HookPtr> ChainFor(DWORD tid, int id, HHOOK after) {
  // The result is a copy, so the procedures can be called after the lock is released and may add
  // or remove hooks themselves.
  UiGuard g;
  std::vector<HookPtr> chain;
  bool started = after == nullptr;
  for (auto& h : Hooks()) {
    if (h->dead || h->id != id || (h->tid && h->tid != tid)) continue;
    // The hook matching `after` only switches collecting on and is not added itself. With C, B, A
    // installed (newest first), after = C yields B, A. An `after` that is not among the matching
    // hooks yields an empty chain.
    if (!started) {
      started = h->handle == after;
      continue;
    }
    chain.push_back(h);
  }
  return chain;
}

LRESULT CallHookChain(const std::vector<HookPtr>& chain, int code, WPARAM wp, LPARAM lp) {
  // Runs just one procedure, the newest that is not already running; older ones are reached only
  // if that procedure calls CallNextHookEx. A hook that sends a message from its own procedure is
  // skipped for that message, which prevents endless recursion. If all are running, the result is
  // 0.
  for (auto& h : chain) {
    if (std::find(t_runningHooks.begin(), t_runningHooks.end(), h.get()) != t_runningHooks.end()) continue;
    t_runningHooks.push_back(h.get());
    LRESULT r = h->proc(code, wp, lp);
    t_runningHooks.erase(std::find(t_runningHooks.begin(), t_runningHooks.end(), h.get()));
    return r;
  }
  return 0;
}

void RunCallWndProcHooks(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, bool fromThisThread) {
  std::vector<HookPtr> chain = ChainFor(GetCurrentThreadId(), WH_CALLWNDPROC, nullptr);
  if (chain.empty()) return;
  // The hook sees a copy of the parameters and its result is dropped, so it can watch the message
  // but not change or stop it.
  CWPSTRUCT cwp = {lp, wp, msg, hwnd};
  CallHookChain(chain, HC_ACTION, fromThisThread ? 1 : 0, reinterpret_cast<LPARAM>(&cwp));
}

// ---- cross-thread sends -------------------------------------------------------------------------------
struct CrossSend : qkplat::SentCall {
  // Holds a reference, so the window's memory stays valid while the call waits in the other
  // thread's queue, even if the window is destroyed first.
  WndPtr w;
  UINT msg = 0;
  WPARAM wp = 0;
  LPARAM lp = 0;
  // Written by the receiving thread before it sets `done` and read by the sender only after the
  // wait, so it needs no lock.
  LRESULT result = 0;
  qkplat::LocalEvent done{true, false};
};

void DeliverCross(qkplat::SentCall* c) {
  auto* s = static_cast<CrossSend*>(c);
  ThreadUi& t = CurrentUi();
  ++t.sentDepth;
  // A window destroyed while the call was queued gets no call; the sender receives the initial 0.
  if (!s->w->dead) {
    if (t.depth >= kMaxDepth) {
      s->result = 0;
    } else {
      RunCallWndProcHooks(s->w->hwnd, s->msg, s->wp, s->lp, false);
      // Set after the hooks have run, because any CallWnd they cause on this thread would consume
      // the flag and the real call would then not count as cross-thread.
      t.nextCross = true;
      s->result = CallWnd(s->w, s->msg, s->wp, s->lp, false);
    }
  }
  --t.sentDepth;
  // Must stay the last access to the call: it lives on the sender's stack, and the sender may
  // return as soon as the event is set.
  s->done.Set();
}

void CancelCross(qkplat::SentCall* c) {
  auto* s = static_cast<CrossSend*>(c);
  s->result = 0;
  // The sender waits without a time limit, so a call that is dropped must set the event too.
  s->done.Set();
}

LRESULT SendAcross(const WndPtr& w, UINT msg, WPARAM wp, LPARAM lp) {
  CrossSend s;
  s.deliver = DeliverCross;
  s.cancel = CancelCross;
  s.w = w;
  s.msg = msg;
  s.wp = wp;
  s.lp = lp;
  // WM_COPYDATA: the receiver gets its own copy of the data.
  COPYDATASTRUCT cds = {};
  // Both cds and this buffer live in the sender's frame, which stays in place until the receiver
  // has finished.
  std::vector<uint8_t> copy;
  if (msg == WM_COPYDATA && lp) {
    cds = *reinterpret_cast<const COPYDATASTRUCT*>(lp);
    if (cds.cbData && cds.lpData) {
      copy.assign(static_cast<const uint8_t*>(cds.lpData), static_cast<const uint8_t*>(cds.lpData) + cds.cbData);
      cds.lpData = copy.data();
    } else {
      cds.lpData = nullptr;
    }
    s.lp = reinterpret_cast<LPARAM>(&cds);
  }
  qkplat::EnsureMessageQueue();
  if (!qkplat::QueueSentCall(w->tid, &s)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);  // its thread has ended
    return 0;
  }
  qkplat::Waitable* obj = s.done.Object();
  for (;;) {
    // Wakes for the finished call or for messages sent to this thread. Serving the latter lets two
    // threads send to each other without deadlock: if A waits for B and B's handler sends to A, A
    // runs that call here and then goes on waiting.
    DWORD r = qkplat::WaitEngine::Wait(1, &obj, false, INFINITE, false, true, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
    if (r == WAIT_OBJECT_0) break;
    qkplat::DeliverSentMessages();  // messages sent to this thread meanwhile
  }
  return s.result;
}

// ---- hooks of the platform's queues -------------------------------------------------------------------------
BOOL PostHook(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (hwnd == HWND_BROADCAST) {
    std::vector<WndPtr> tops;
    {
      UiGuard g;
      tops = Desktop()->children;
    }
    // Posted from a copy of the list, outside the lock. Single failures are ignored; a broadcast
    // reports success regardless.
    for (auto& t : tops) PostToWnd(*t, msg, wp, lp, QS_POSTMESSAGE, CursorPos());
    return TRUE;
  }
  WndPtr w;
  {
    UiGuard g;
    w = GetWnd(hwnd);
  }
  if (!w) return FALSE;
  if (IsRoot(w.get())) return TRUE;  // nobody serves the desktop's queue
  return PostToWnd(*w, msg, wp, lp, QS_POSTMESSAGE, CursorPos());
}

bool FilterHook(HWND filter, std::vector<HWND>* family) {
  UiGuard g;
  WndPtr w = WndOf(filter);
  if (!w) return false;
  if (family) Walk(w.get(), [&](Wnd* c) { family->push_back(c->hwnd); });
  return true;
}

bool SynthHook(DWORD qs, HWND filter, UINT minMsg, UINT maxMsg, UINT flags, MSG* out) {
  if (qs == QS_PAINT) return SynthesizePaint(filter, minMsg, maxMsg, out);
  if (qs == QS_TIMER) return SynthesizeTimer(filter, minMsg, maxMsg, flags, out);
  return false;
}

POINT CursorHook() { return CursorPos(); }

void ThreadEnds(void*) {
  ThreadUi* ui = t_ui;
  if (!ui) return;
  const DWORD tid = ui->tid;
  // t_ui stays set during the clean-up, because a call to CurrentUi after it is cleared would
  // create a fresh state for the ending thread.
  KillTimersOf(nullptr, tid);
  FreeThreadWindows(tid);
  NoteClipboardThreadGone(tid);
  {
    UiGuard g;
    auto& hooks = Hooks();
    // Only hooks bound to this thread go. One installed with thread id 0 stays, even if this
    // thread installed it.
    for (auto& h : hooks)
      if (h->tid == tid) {
        h->dead = true;
        RemoveHandle(h->handle);
      }
    hooks.erase(std::remove_if(hooks.begin(), hooks.end(), [](const HookPtr& h) { return h->dead; }), hooks.end());
  }
  {
    std::lock_guard<std::mutex> lk(Threads().lock);
    Threads().threads.erase(tid);
  }
  t_ui = nullptr;
  delete ui;
}

}  // namespace

ThreadUi& CurrentUi() {
  if (!t_ui) {
    t_ui = new ThreadUi;
    t_ui->tid = GetCurrentThreadId();
    {
      std::lock_guard<std::mutex> lk(Threads().lock);
      Threads().threads[t_ui->tid] = t_ui;
    }
    static std::once_flag once;
    // Registered once for the process, by whichever thread gets here first. ThreadEnds returns
    // early on a thread that has no state.
    std::call_once(once, [] { QkPlat_AddThreadExitCallback(ThreadEnds, nullptr); });
  }
  return *t_ui;
}

void InstallQueueHooks() {
  qkplat::SetPostMessageHook(PostHook);
  qkplat::SetWindowFilterHook(FilterHook);
  qkplat::SetSynthesizeHook(SynthHook);
  qkplat::SetInputRetrievedHook(NoteRetrievedInput);
  qkplat::SetCursorPosHook(CursorHook);
  qkplat::SetIdleHook(ModalIdleHook);
  // Reads t_ui directly, since CurrentUi would create the state it is asking about.
  qkplat::SetUiThreadHook([] { return t_ui != nullptr; });
  RegisterDialogClasses();
}

// ---- dispatch ---------------------------------------------------------------------------------------------------
LRESULT CallWnd(const WndPtr& w, UINT msg, WPARAM wp, LPARAM lp, bool hooks) {
  CheckUnlocked("a window procedure");
  ThreadUi& t = CurrentUi();
  // Taken and cleared before the checks below, so a refused call cannot leave the flag for an
  // unrelated later one.
  const bool cross = t.nextCross;
  t.nextCross = false;
  // At depth 199 one more call runs, as the 200th level; at 200 the call is refused.
  if (t.depth >= kMaxDepth) {
    SetLastError(ERROR_STACK_OVERFLOW);
    return 0;
  }
  if (w->dead) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (hooks) {
    RunCallWndProcHooks(w->hwnd, msg, wp, lp, true);
    // Checked again because a hook may have destroyed the window.
    if (w->dead) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  }
  WNDPROC proc;
  {
    UiGuard g;
    proc = w->proc;
  }
  WndPtr keep = w;  // the window's memory outlives the call, even when it destroys itself
  ++t.depth;
  // Saved and restored around the call: a same-thread send nested in a cross-thread one sees FALSE
  // from InSendMessage, and the outer procedure sees TRUE again afterwards.
  const bool outerCross = t.crossCall;
  t.crossCall = cross;
  LRESULT r = proc(w->hwnd, msg, wp, lp);
  t.crossCall = outerCross;
  --t.depth;
  return r;
}

QKPLAT_API BOOL InSendMessage(void) { return CurrentUi().crossCall ? TRUE : FALSE; }

LRESULT SendToWnd(const WndPtr& w, UINT msg, WPARAM wp, LPARAM lp) {
  CheckUnlocked("SendMessageW");
  if (!w || w->dead) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Hooks run here only for same-thread sends; for the others DeliverCross runs them on the
  // receiving thread.
  if (w->tid == 0 || w->tid == GetCurrentThreadId()) return CallWnd(w, msg, wp, lp, true);
  return SendAcross(w, msg, wp, lp);
}

void Broadcast(UINT msg, WPARAM wp, LPARAM lp) {
  std::vector<WndPtr> tops;
  {
    UiGuard g;
    tops = Desktop()->children;
  }
  for (auto& t : tops)
    if (!t->dead) SendToWnd(t, msg, wp, lp);
}

BOOL PostToWnd(const Wnd& w, UINT msg, WPARAM wp, LPARAM lp, DWORD qsClass, POINT pt) {
  MSG m = {};
  m.hwnd = w.hwnd;
  m.message = msg;
  m.wParam = wp;
  m.lParam = lp;
  m.pt = pt;
  return qkplat::PostToThreadQueue(w.tid, m, qsClass);
}

}  // namespace qkui

using namespace qkui;

// ---- sending -------------------------------------------------------------------------------------------------------
QKPLAT_API LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (hWnd == HWND_BROADCAST) {
    Broadcast(Msg, wParam, lParam);
    return 0;
  }
  WndPtr w;
  {
    UiGuard g;
    w = GetWnd(hWnd);
  }
  if (!w) return 0;
  return SendToWnd(w, Msg, wParam, lParam);
}

QKPLAT_API LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (!lpPrevWndFunc) return 0;
  CheckUnlocked("CallWindowProcW");
  ThreadUi& t = CurrentUi();
  if (t.depth >= kMaxDepth) {
    SetLastError(ERROR_STACK_OVERFLOW);
    return 0;
  }
  // Shares the counter with CallWnd. A subclassed window that forwards to one previous procedure
  // uses two levels per message, so about 100 such nested sends reach the limit.
  ++t.depth;
  LRESULT r = lpPrevWndFunc(hWnd, Msg, wParam, lParam);
  --t.depth;
  return r;
}

QKPLAT_API LRESULT DispatchMessageW(const MSG* lpMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  CheckUnlocked("DispatchMessageW");
  if (lpMsg->message == WM_TIMER && lpMsg->lParam) {
    // Only the procedure of a live timer of the thread is called (a posted WM_TIMER with some
    // address in lParam calls nothing).
    TIMERPROC proc = LiveTimerProc(lpMsg->hwnd, lpMsg->wParam);
    if (proc && reinterpret_cast<LPARAM>(proc) == lpMsg->lParam) proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, GetTickCount());
    return 0;
  }
  // Thread messages have no window and so no procedure to call.
  if (!lpMsg->hwnd) return 0;
  WndPtr w;
  {
    UiGuard g;
    w = GetWnd(lpMsg->hwnd);
    if (w && w->tid != GetCurrentThreadId() && w->tid != 0) {
      SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
      return 0;
    }
  }
  if (!w) return 0;
  LRESULT r = CallWnd(w, lpMsg->message, lpMsg->wParam, lpMsg->lParam, false);
  if (lpMsg->message == WM_PAINT && !w->dead) {
    // A handler that did not validate: the frame and background are drawn and the window is
    // validated, so that WM_PAINT does not come back forever.
    bool pending;
    {
      UiGuard g;
      pending = NeedsPaint(w.get());
    }
    if (pending) {
      PAINTSTRUCT ps;
      if (BeginPaint(w->hwnd, &ps)) EndPaint(w->hwnd, &ps);
      UiGuard g;
      // Painting runs outside the lock and may call window code, so the window can be gone by now.
      if (!w->dead) {
        w->internalPaint = false;
        RefreshPaintBit(w->tid);
      }
    }
  }
  return r;
}

QKPLAT_API BOOL TranslateMessage(const MSG* lpMsg) {
  if (!lpMsg) return FALSE;
  const UINT m = lpMsg->message;
  if (m != WM_KEYDOWN && m != WM_SYSKEYDOWN && m != WM_KEYUP && m != WM_SYSKEYUP) return FALSE;
  // A key release counts as translated but produces no character.
  if (m == WM_KEYUP || m == WM_SYSKEYUP) return TRUE;
  WCHAR ch;
  if (lpMsg->wParam == VK_PACKET) {
    // The character travels in the high word of lParam: 0x00E90000 gives 0x00E9.
    ch = WCHAR(HIWORD(lpMsg->lParam));
  } else {
    BYTE keys[256];
    {
      UiGuard g;
      std::memcpy(keys, CurrentUi().keys, sizeof(keys));
    }
    ch = CharOf(UINT(lpMsg->wParam), keys);
  }
  // Keys without a character, such as the arrows, still return TRUE; nothing is posted.
  if (!ch) return TRUE;
  MSG c = *lpMsg;
  c.message = m == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR;
  c.wParam = ch;
  if (lpMsg->hwnd) {
    WndPtr w;
    {
      UiGuard g;
      w = WndOf(lpMsg->hwnd);
    }
    // Posted, not sent, so the character arrives through the message loop later. If the window is
    // already gone, it is dropped.
    if (w) PostToWnd(*w, c.message, c.wParam, c.lParam, QS_POSTMESSAGE, lpMsg->pt);
  } else {
    qkplat::PostToThreadQueue(GetCurrentThreadId(), c, QS_POSTMESSAGE);
  }
  return TRUE;
}

QKPLAT_API UINT RegisterWindowMessageW(LPCWSTR lpString) {
  if (!lpString || !*lpString) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UiGuard g;
  // The atom itself serves as the message number, and 0 means failure.
  ATOM a = AddAtom(lpString);
  if (!a) SetLastError(ERROR_INVALID_PARAMETER);
  return a;
}

// ---- hooks --------------------------------------------------------------------------------------------------------------
QKPLAT_API HHOOK SetWindowsHookExW(int idHook, HOOKPROC lpfn, HINSTANCE hmod, DWORD dwThreadId) {
  (void)hmod;  // one process: no module is needed to reach the procedure
  if (idHook != WH_CALLWNDPROC) {
    SetLastError(ERROR_INVALID_HOOK_FILTER);
    return nullptr;
  }
  if (!lpfn) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Called for its side effect: it makes sure the thread-exit callback that removes thread-bound
  // hooks is registered.
  CurrentUi();
  auto h = std::make_shared<Hook>();
  h->id = idHook;
  h->proc = lpfn;
  h->tid = dwThreadId;
  UiGuard g;
  HHOOK handle = static_cast<HHOOK>(AddHandle(h));
  if (!handle) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Inserting at the front keeps the newest-first order that ChainFor relies on.
  Hooks().insert(Hooks().begin(), h);
  return handle;
}

QKPLAT_API BOOL UnhookWindowsHookEx(HHOOK hhk) {
  UiGuard g;
  auto h = Lookup<Hook>(hhk, Kind::Hook);
  if (!h) {
    SetLastError(ERROR_INVALID_HOOK_HANDLE);
    return FALSE;
  }
  h->dead = true;
  auto& hooks = Hooks();
  hooks.erase(std::remove(hooks.begin(), hooks.end(), h), hooks.end());
  RemoveHandle(hhk);
  return TRUE;
}

QKPLAT_API LRESULT CallNextHookEx(HHOOK hhk, int nCode, WPARAM wParam, LPARAM lParam) {
  CheckUnlocked("CallNextHookEx");
  int id;
  {
    UiGuard g;
    auto h = Lookup<Hook>(hhk, Kind::Hook);
    // A hook that removed itself before passing the message on ends the chain here, with 0.
    if (!h) return 0;
    id = h->id;
  }
  return CallHookChain(ChainFor(GetCurrentThreadId(), id, hhk), nCode, wParam, lParam);
}

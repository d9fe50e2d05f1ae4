#include "engine/mixer/qkmixerlock.h"

namespace {
// A wake that is lost anyway (it should not be: Unlock and the waiter order their steps around
// the waiter count) costs at most this long; it is a safety net, not a poll.
constexpr DWORD kWakeBackstopMs = 50;
}  // namespace

HRESULT CQKMixerLock::Init() {
  if (m_initialized) return S_OK;
  m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (m_wake == nullptr) return E_OUTOFMEMORY;
  InitializeCriticalSection(&m_cs);
  m_initialized = true;
  return S_OK;
}

void CQKMixerLock::Delete() {
  if (!m_initialized) return;
  DeleteCriticalSection(&m_cs);
  CloseHandle(m_wake);
  m_wake = nullptr;
  m_initialized = false;
}

bool CQKMixerLock::TryLock() { return TryEnterCriticalSection(&m_cs) != FALSE; }

bool CQKMixerLock::PumpMessages(int* quitCode) {
  MSG msg;
  bool quit = false;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // Kept for the thread's own loop: posted again once the lock is held.
      quit = true;
      *quitCode = static_cast<int>(msg.wParam);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return quit;
}

void CQKMixerLock::Lock() {
  if (TryEnterCriticalSection(&m_cs)) return;
  // Counted before the next try, so that an Unlock after a failed try sees the waiter and sets
  // the event (Unlock reads the count with a change of its own, after its leave).
  m_waiters.fetch_add(1, std::memory_order_seq_cst);
  bool quit = false;
  int quitCode = 0;
  for (;;) {
    if (TryEnterCriticalSection(&m_cs)) break;
    // Input already in the queue wakes the wait too (MWMO_INPUTAVAILABLE), so nothing posted
    // before the wait began is left undelivered.
    DWORD r = MsgWaitForMultipleObjectsEx(1, &m_wake, kWakeBackstopMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r == WAIT_OBJECT_0 + 1 && PumpMessages(&quitCode)) quit = true;
  }
  m_waiters.fetch_sub(1, std::memory_order_seq_cst);
  if (quit) PostQuitMessage(quitCode);
}

void CQKMixerLock::Unlock() {
  LeaveCriticalSection(&m_cs);
  // The count is read with a change of its own (adding nothing): a waiter's count either comes
  // first, and is seen here, or after, and then its next try sees the lock left.
  if (m_waiters.fetch_add(0, std::memory_order_seq_cst) > 0) SetEvent(m_wake);
}

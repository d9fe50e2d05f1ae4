// The base of the internet clients: the worker thread, the waits, the result, cancel and the
// notifications.
#include "base/qkmemory.h"
#include "shared/internet/qkinet_internal.h"

using qk::inet::Locked;

namespace {
// The worker reads the cancel flag between steps without the lock: it is written atomically.
void SetCancel(DWORD* flag) { __atomic_store_n(flag, DWORD(1), __ATOMIC_SEQ_CST); }
}  // namespace

CQkHttpNotifyInterface::CQkHttpNotifyInterface() = default;

CQkInetBase::CQkInetBase()
    : m_result(E_FAIL),
      m_resultData(0),
      m_notifyWindow(nullptr),
      m_notify(nullptr),
      m_statusEvent(nullptr),
      m_commandEvent(nullptr),
      m_cancel(0),
      m_busy(0),
      m_command(0),
      m_refCount(1),
      m_agent(nullptr),
      m_initialised(0),
      m_thread(nullptr),
      m_threadId(0),
      m_transferred(0),
      m_total(0),
      m_workerEnded(0),
      m_sessionFailed(0) {
  InitializeCriticalSection(&m_lock);
}

CQkInetBase::CQkInetBase(const CQkInetBase& other) = default;
CQkInetBase& CQkInetBase::operator=(const CQkInetBase& other) = default;

// By now the worker has given up its reference or never started, so it no longer uses the events
// or the lock. The thread handle is not freed here: the worker closes it itself.
CQkInetBase::~CQkInetBase() {
  if (m_statusEvent) CloseHandle(m_statusEvent);
  if (m_commandEvent) CloseHandle(m_commandEvent);
  qk::inet::FreeText(m_agent);
  DeleteCriticalSection(&m_lock);
}

ULONG CQkInetBase::AddRef() { return __atomic_add_fetch(&m_refCount, 1u, __ATOMIC_SEQ_CST); }

ULONG CQkInetBase::Release() {
  {
    Locked l(&m_lock);
    // A count of 2 with a thread means one outside reference and the worker's: the last user is
    // leaving. A busy worker is cancelled and leaves its loop after the command; an idle one sits
    // in its wait and needs a quit command to wake. The lock is given up before the count drops,
    // since delete destroys it.
    if (__atomic_load_n(&m_refCount, __ATOMIC_SEQ_CST) == 2 && m_thread) {
      if (m_busy)
        SetCancel(&m_cancel);
      else
        SendCmdToWorker(QKINET_CMD_QUIT);
    }
  }
  ULONG n = __atomic_sub_fetch(&m_refCount, 1u, __ATOMIC_SEQ_CST);
  if (n == 0) delete this;
  return n;
}

void CQkInetBase::SetRequestNotifyWindow(HWND window) {
  Locked l(&m_lock);
  m_notifyWindow = window;
}

void CQkInetBase::SetRequestNotify(CQkHttpNotifyInterface* notify) {
  Locked l(&m_lock);
  m_notify = notify;
}

// The event resets itself when a wait takes it, so one signal wakes one waiter. S_OK stands for
// progress as well as completion; GetRequestResult tells them apart.
HRESULT CQkInetBase::WaitForRequestStatusChange(DWORD milliseconds) {
  HANDLE status;
  {
    Locked l(&m_lock);
    if (!m_initialised) return E_FAIL;
    if (!m_busy) return S_OK;
    status = m_statusEvent;
  }
  DWORD w = WaitForSingleObject(status, milliseconds);
  if (w == WAIT_OBJECT_0) return S_OK;
  return w == WAIT_TIMEOUT ? QK_E_TIMEOUT : E_FAIL;
}

HRESULT CQkInetBase::WaitForRequestCompletion(DWORD milliseconds) {
  HANDLE status;
  {
    Locked l(&m_lock);
    if (!m_initialised) return E_FAIL;
    if (!m_busy) return S_OK;
    status = m_statusEvent;
  }
  DWORD remaining = milliseconds;
  for (;;) {
    DWORD start = GetTickCount();
    DWORD w = WaitForSingleObject(status, remaining);
    DWORD waited = GetTickCount() - start;
    if (w == WAIT_TIMEOUT) return QK_E_TIMEOUT;
    if (w != WAIT_OBJECT_0) return E_FAIL;
    {
      Locked l(&m_lock);
      if (!m_busy) return S_OK;
    }
    // Progress sets the same event, so the wait goes on with what is left: of 1000 ms, a signal
    // after 300 leaves 700. The test before the subtraction keeps the unsigned value from
    // wrapping; INFINITE is not counted down.
    if (remaining != INFINITE) {
      if (waited >= remaining) return QK_E_TIMEOUT;
      remaining -= waited;
    }
  }
}

HRESULT CQkInetBase::GetRequestResult(HRESULT* result) {
  Locked l(&m_lock);
  if (!m_initialised || !result) return E_FAIL;
  if (m_busy) return QK_E_INPROGRESS;
  *result = m_result;
  return S_OK;
}

HRESULT CQkInetBase::CancelRequest() {
  Locked l(&m_lock);
  if (!m_initialised) return E_FAIL;
  // Nothing here clears the flag again: a cancel ends the worker after its present command, and
  // RefuseIfEnded turns later requests away.
  SetCancel(&m_cancel);
  return S_OK;
}

HRESULT CQkInetBase::GetTransferStatus(LONGLONG* transferred, LONGLONG* total) {
  Locked l(&m_lock);
  if (!m_initialised || !transferred || !total) return E_FAIL;
  *transferred = m_transferred;
  *total = m_total;
  return S_OK;
}

HRESULT CQkInetBase::InitBase(LPCWSTR agent) {
  Locked l(&m_lock);
  if (m_initialised) return E_FAIL;
  if (!agent) return E_INVALIDARG;
  m_agent = qk::inet::CopyText(agent);
  if (!m_agent) return E_OUTOFMEMORY;
  m_statusEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_commandEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (m_statusEvent && m_commandEvent) {
    qk::inet::GlobalInit();  // a failure is reported by the worker's session open
    AddRef();  // the worker thread's reference
    // The lock is still held, so a worker whose session fails at once waits in its closing block
    // until m_thread is stored, and only then closes the handle.
    m_thread = CreateThread(nullptr, 0, WorkerThreadStart, this, 0, &m_threadId);
    if (m_thread) {
      m_initialised = 1;
      return S_OK;
    }
    __atomic_sub_fetch(&m_refCount, 1u, __ATOMIC_SEQ_CST);
    m_threadId = 0;
  }
  if (m_statusEvent) CloseHandle(m_statusEvent);
  if (m_commandEvent) CloseHandle(m_commandEvent);
  m_statusEvent = m_commandEvent = nullptr;
  qk::inet::FreeText(m_agent);
  return E_FAIL;
}

void CQkInetBase::SendCmdToWorker(int command) {
  Locked l(&m_lock);
  m_busy = 1;
  m_transferred = 0;
  m_total = 0;
  m_command = static_cast<DWORD>(command);
  // A signal left by the last request would end the next wait at once, so it is dropped before the
  // worker is woken. The command event keeps its signal if the worker is not waiting yet.
  ResetEvent(m_statusEvent);
  SetEvent(m_commandEvent);
}

void CQkInetBase::WaitForCmd() { WaitForSingleObject(m_commandEvent, INFINITE); }

void CQkInetBase::SetTotalBytesToTransfer(LONGLONG total) {
  Locked l(&m_lock);
  m_total = total;
}

LONGLONG CQkInetBase::GetTotalBytesToTransfer() {
  Locked l(&m_lock);
  return m_total;
}

LONGLONG CQkInetBase::GetBytesTransferred() {
  Locked l(&m_lock);
  return m_transferred;
}

void CQkInetBase::TransferProgressUpdate(LONGLONG bytes) {
  Locked l(&m_lock);
  m_transferred += bytes;
  if (m_notifyWindow) PostMessageW(m_notifyWindow, WM_QKINET_PROGRESS, 0, 0);
  // The callback runs on the calling thread with the lock held and gets the bytes of this step,
  // not the sum. It must not wait for a thread that needs the lock.
  if (m_notify) m_notify->OnProgress(bytes);
  SetEvent(m_statusEvent);
}

HRESULT CQkInetBase::WorkerProcessCommand(void*, int command, ULONGLONG*) {
  return command == QKINET_CMD_QUIT ? S_OK : E_FAIL;
}

void CQkInetBase::DoneWithCmd(HRESULT result, ULONGLONG data) {
  Locked l(&m_lock);
  m_busy = 0;
  m_result = result;
  m_resultData = data;
  if (m_command != QKINET_CMD_QUIT) {
    if (m_notifyWindow) PostMessageW(m_notifyWindow, WM_QKINET_DONE, 0, 0);
    if (m_notify) m_notify->OnDone(result, data);
  }
  SetEvent(m_statusEvent);
}

void CQkInetBase::InternetStatusCallback(void*, DWORD_PTR, DWORD, void*, DWORD) {}

void CQkInetBase::CaptureResponseAndErrorInfo(LPCWSTR) {}

DWORD WINAPI CQkInetBase::WorkerThreadStart(LPVOID self) {
  static_cast<CQkInetBase*>(self)->WorkerThread();
  return 0;
}

bool CQkInetBase::IsCancelled() const { return __atomic_load_n(&m_cancel, __ATOMIC_SEQ_CST) != 0; }

HRESULT CQkInetBase::RefuseIfEnded() const {
  if (IsCancelled()) return QK_E_CANCELLED;
  // A failed session sets m_workerEnded too, so it is tested first to give the more exact code.
  if (m_sessionFailed) return QK_E_NOCONNECTION;
  if (m_workerEnded) return E_FAIL;
  return S_OK;
}

void CQkInetBase::WorkerThread() {
  qk::inet::Session* session = qk::inet::OpenSession(m_agent);
  if (session) {
    for (;;) {
      WaitForSingleObject(m_commandEvent, INFINITE);
      DWORD command;
      {
        Locked l(&m_lock);
        command = m_command;
      }
      ULONGLONG data = 0;
      HRESULT hr = WorkerProcessCommand(session, static_cast<int>(command), &data);
      DoneWithCmd(hr, data);
      if (IsCancelled() || command == QKINET_CMD_QUIT) break;
    }
    qk::inet::CloseSession(session);
  } else {
    qk::inet::LogFailure(u"The internet session could not be opened", CURLE_FAILED_INIT);
  }
  {
    Locked l(&m_lock);
    // Marking the end and answering a queued request share one hold of the lock: a request comes
    // either before and is answered here, or after and is refused. DoneWithCmd enters the lock
    // again, which a critical section allows its own thread.
    m_workerEnded = 1;
    if (!session) m_sessionFailed = 1;
    // A request queued while the worker was ending is answered instead of left pending.
    if (m_busy) DoneWithCmd(session ? QK_E_CANCELLED : QK_E_NOCONNECTION, 0);
    CloseHandle(m_thread);
    m_thread = nullptr;
    m_threadId = 0;
  }
  // This may delete the object, so it comes last and outside the lock. m_thread is already null,
  // which keeps Release from sending a quit to a worker that is gone.
  Release();
}

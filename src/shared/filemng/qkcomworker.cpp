// The COM worker thread of a file I/O manager.
#include "shared/filemng/qkcomworker.h"

#include "base/qkcomhelp.h"

namespace {

constexpr int kApartmentEntries = 17;  // the monitored one and 16 more

DWORD WINAPI WorkerStart(LPVOID worker) { return QkComWorker_ThreadProc(static_cast<_QKCOMWORKER*>(worker)); }

// A reference to this library, held while a worker thread runs.
HMODULE HoldOwnLibrary() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&WorkerStart), &module))
    return nullptr;
  return module;
}

HMODULE OwnLibrary() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&WorkerStart), &module);
  return module;
}

void CloseAndClear(HANDLE* handle) {
  if (*handle) CloseHandle(*handle);
  *handle = nullptr;
}

HRESULT StartThread(_QKCOMWORKER* worker) {
  worker->hRequestEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  worker->hDoneEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HMODULE held = worker->hRequestEvent && worker->hDoneEvent ? HoldOwnLibrary() : nullptr;
  DWORD id = 0;
  HANDLE thread = held ? CreateThread(nullptr, 0, WorkerStart, worker, 0, &id) : nullptr;
  if (!thread) {
    if (held) FreeLibrary(held);
    CloseAndClear(&worker->hRequestEvent);
    CloseAndClear(&worker->hDoneEvent);
    return E_FAIL;
  }
  worker->threadId = id;
  worker->hThread = thread;
  return S_OK;
}

}  // namespace

QK_API void QkComWorker_Init(_QKCOMWORKER* worker) {
  if (!worker) return;
  worker->stop = 0;
  worker->hThread = nullptr;
  worker->threadId = 0;
  worker->hRequestEvent = nullptr;
  worker->hDoneEvent = nullptr;
  worker->function = nullptr;
  worker->argument = 0;
  worker->result = 0;
}

QK_API HRESULT RunOnComWorkerThread(_QKCOMWORKER* worker, QKCOMWORKER_FUNC function, ULONG_PTR argument,
                                    DWORD* result) {
  if (!worker || !function || !result) return E_POINTER;
  if (!worker->hThread) {
    if (InterlockedCompareExchange(&worker->stop, 0, 0) != 0) return E_FAIL;  // stopped for good
    HRESULT hr = StartThread(worker);
    if (FAILED(hr)) return hr;
  }
  if (GetCurrentThreadId() == worker->threadId) {
    *result = function(argument);
    return S_OK;
  }
  worker->function = function;
  worker->argument = argument;
  SetEvent(worker->hRequestEvent);
  // The thread's end counts as a failed wait: a request never hangs on a thread that is gone.
  const HANDLE waits[2] = {worker->hDoneEvent, worker->hThread};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
    worker->function = nullptr;
    return E_FAIL;
  }
  *result = worker->result;
  return S_OK;
}

QK_API void QkComWorker_Stop(_QKCOMWORKER* worker) {
  if (!worker) return;
  InterlockedExchange(&worker->stop, 1);
  if (!worker->hThread) return;
  SetEvent(worker->hRequestEvent);
  if (GetCurrentThreadId() == worker->threadId) return;  // it ends after the request it runs
  WaitForSingleObject(worker->hThread, INFINITE);
  CloseAndClear(&worker->hThread);
  CloseAndClear(&worker->hRequestEvent);
  CloseAndClear(&worker->hDoneEvent);
  worker->threadId = 0;
  if (HMODULE held = OwnLibrary()) FreeLibrary(held);
}

QK_API DWORD QkComWorker_ThreadProc(_QKCOMWORKER* worker) {
  CMonitored_CoInitializeEx monitored;
  monitored.CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  for (int i = 1; i < kApartmentEntries; ++i) CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  while (InterlockedCompareExchange(&worker->stop, 0, 0) == 0) {
    DWORD index = ~0u;
    HANDLE request = worker->hRequestEvent;
    const HRESULT hr = CoWaitForMultipleHandles(COWAIT_ALERTABLE, INFINITE, 1, &request, &index);
    // Only the request event ends a round: an asynchronous call that woke the wait must not
    // signal a request as done before it ran.
    if (FAILED(hr)) break;  // waiting callers see the thread end
    if (index != 0) continue;
    if (QKCOMWORKER_FUNC function = worker->function) {
      worker->result = function(worker->argument);
      worker->function = nullptr;
    }
    SetEvent(worker->hDoneEvent);
  }
  for (int i = 1; i < kApartmentEntries; ++i) CoUninitialize();
  monitored.CoUninitialize();
  return 0;
}

// The COM worker thread of a file I/O manager: one thread in COM's multithreaded apartment on
// which plug-in class objects are created and plug-in libraries loaded. It runs one request at a
// time for callers on other threads; a request made on the worker thread itself runs directly.
//
// Callers serialise their requests themselves (the manager holds its mutex around each): the
// request slots have no lock. The thread enters the apartment 17 times, so that up to 16 surplus
// CoUninitialize calls by code run on it leave it in the apartment. Its wait is alertable.
//
// While the thread runs it holds a reference to this library, which the stop releases: a host
// that unloads the library without stopping a worker leaves the library loaded instead of
// leaving a thread in unmapped code.
#pragma once
#include "base/qkapi.h"

typedef DWORD (*QKCOMWORKER_FUNC)(ULONG_PTR argument);

struct _QKCOMWORKER {
  LONG stop;                   // set to end the thread
  HANDLE hThread;              // null while none runs
  DWORD threadId;
  HANDLE hRequestEvent;        // auto-reset, unnamed
  HANDLE hDoneEvent;           // auto-reset, unnamed
  QKCOMWORKER_FUNC function;   // the pending request, or null
  ULONG_PTR argument;
  DWORD result;                // of the last request
};

// All fields zero.
QK_API void QkComWorker_Init(_QKCOMWORKER* worker);
// Starts the thread on first use, then runs the function with the argument on it and waits, or
// runs it directly when called on the worker thread. S_OK: the function ran and its value is in
// *result. E_FAIL when the thread cannot be started (a later request tries again), when the
// worker was stopped, or when the wait fails (*result not written); E_POINTER for null arguments.
QK_API HRESULT RunOnComWorkerThread(_QKCOMWORKER* worker, QKCOMWORKER_FUNC function, ULONG_PTR argument,
                                    DWORD* result);
// Ends the thread, waits for it and closes the handles; at once when no thread ever ran. Not
// from the worker thread itself (E_FAIL-free no-op there: it cannot wait for itself).
QK_API void QkComWorker_Stop(_QKCOMWORKER* worker);
// The thread's body; returns 0.
QK_API DWORD QkComWorker_ThreadProc(_QKCOMWORKER* worker);

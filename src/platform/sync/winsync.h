// Kernel objects, synchronisation, waits, threads, thread-local storage, asynchronous
// procedure calls and per-thread message queues.
#pragma once
#include "platform/core/wintypes.h"
#include "platform/qkext.h"

// Defined with the other system records; only pointers to it are taken here.
struct SECURITY_ATTRIBUTES;
typedef struct SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// ---- error codes of this area --------------------------------------------------------------
#ifndef ERROR_TOO_MANY_POSTS
#define ERROR_TOO_MANY_POSTS 298u
#endif
#ifndef ERROR_INVALID_THREAD_ID
#define ERROR_INVALID_THREAD_ID 1444u
#endif

// ---- wait results --------------------------------------------------------------------------
#define MAXIMUM_WAIT_OBJECTS 64u
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u

// ---- access rights and creation flags ------------------------------------------------------
#define SYNCHRONIZE 0x00100000u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u
#define THREAD_ALL_ACCESS 0x001FFFFFu
#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u
#define CREATE_MUTEX_INITIAL_OWNER 0x00000001u
#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

// ---- generic handle functions --------------------------------------------------------------
QKPLAT_API BOOL CloseHandle(HANDLE hObject);
// Within this process any handle; bInheritHandle makes the new handle inheritable. With another
// process of the layer (a process handle of CreateProcessW or OpenProcess) as the source or as
// the target, handles of the kinds that cross between processes (files and pipe ends, sections,
// named events, mutexes and semaphores; others give ERROR_NOT_SUPPORTED): a pull asks the source
// process for its handle, a push gives the target process a handle of its own and returns its
// value there. Every child of CreateProcessW has an agent for pushes, and every process that has
// started a child or holds a section handle serves pulls; a process without one gives
// ERROR_NOT_SUPPORTED (push) or ERROR_INVALID_HANDLE (pull). From one other process into another:
// ERROR_NOT_SUPPORTED.
QKPLAT_API BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                                LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                                DWORD dwOptions);
// Pseudo handles: valid only in the calling process (and, for the thread, the calling thread).
QKPLAT_API HANDLE GetCurrentProcess(void);  // (HANDLE)-1
QKPLAT_API HANDLE GetCurrentThread(void);   // (HANDLE)-2

// ---- critical sections ---------------------------------------------------------------------
// The record keeps the system layout (40 bytes). The lock lives inside it: LockCount is the lock
// word (0 free, 1 held, 2 held with waiters), OwningThread the owner's thread id.
struct CRITICAL_SECTION {
  void* DebugInfo;
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
typedef CRITICAL_SECTION RTL_CRITICAL_SECTION;
static_assert(sizeof(CRITICAL_SECTION) == 40);
static_assert(offsetof(CRITICAL_SECTION, LockCount) == 8 && offsetof(CRITICAL_SECTION, OwningThread) == 16 &&
              offsetof(CRITICAL_SECTION, SpinCount) == 32);

QKPLAT_API void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
QKPLAT_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
QKPLAT_API void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
QKPLAT_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
QKPLAT_API void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
QKPLAT_API void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- events, semaphores, mutexes -----------------------------------------------------------
// Named objects ("Local\" or "Global\" prefix, or none; names are case-sensitive) are shared
// with every process of the same user, and with no one else (see NamedObjectFolder). Of the
// security attributes only bInheritHandle counts (and bInheritHandle of the open functions):
// named objects are inherited by child processes, unnamed ones live in this process alone.
QKPLAT_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                               LPCWSTR lpName);
QKPLAT_API HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags,
                                 DWORD dwDesiredAccess);
QKPLAT_API HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
QKPLAT_API BOOL SetEvent(HANDLE hEvent);
QKPLAT_API BOOL ResetEvent(HANDLE hEvent);
QKPLAT_API BOOL PulseEvent(HANDLE hEvent);

QKPLAT_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                   LONG lMaximumCount, LPCWSTR lpName);
QKPLAT_API HANDLE CreateSemaphoreExW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                     LONG lMaximumCount, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess);
QKPLAT_API HANDLE OpenSemaphoreW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
QKPLAT_API BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

QKPLAT_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
QKPLAT_API HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags,
                                 DWORD dwDesiredAccess);
QKPLAT_API HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
QKPLAT_API BOOL ReleaseMutex(HANDLE hMutex);

// ---- waits ---------------------------------------------------------------------------------
QKPLAT_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
QKPLAT_API DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
QKPLAT_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                        DWORD dwMilliseconds);
QKPLAT_API DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                          DWORD dwMilliseconds, BOOL bAlertable);
QKPLAT_API void Sleep(DWORD dwMilliseconds);
QKPLAT_API DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);

// ---- asynchronous procedure calls ----------------------------------------------------------
typedef void(CALLBACK* PAPCFUNC)(ULONG_PTR dwParam);
QKPLAT_API DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData);

// ---- threads -------------------------------------------------------------------------------
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
#define THREAD_MODE_BACKGROUND_BEGIN 0x00010000
#define THREAD_MODE_BACKGROUND_END 0x00020000
#define MAXIMUM_PROCESSORS 64u

QKPLAT_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                               LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                               LPDWORD lpThreadId);
QKPLAT_API __attribute__((noreturn)) void ExitThread(DWORD dwExitCode);
QKPLAT_API BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode);
QKPLAT_API BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
QKPLAT_API DWORD GetCurrentThreadId(void);
QKPLAT_API DWORD GetThreadId(HANDLE Thread);
QKPLAT_API DWORD ResumeThread(HANDLE hThread);
QKPLAT_API BOOL SetThreadPriority(HANDLE hThread, int nPriority);
QKPLAT_API int GetThreadPriority(HANDLE hThread);
QKPLAT_API DWORD_PTR SetThreadAffinityMask(HANDLE hThread, DWORD_PTR dwThreadAffinityMask);
QKPLAT_API DWORD SetThreadIdealProcessor(HANDLE hThread, DWORD dwIdealProcessor);
QKPLAT_API BOOL SwitchToThread(void);

// ---- thread-local storage ------------------------------------------------------------------
#define TLS_MINIMUM_AVAILABLE 64u
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
QKPLAT_API DWORD TlsAlloc(void);
QKPLAT_API BOOL TlsFree(DWORD dwTlsIndex);
QKPLAT_API LPVOID TlsGetValue(DWORD dwTlsIndex);
QKPLAT_API BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);

// The thread-exit hook of the layer (QkPlat_AddThreadExitCallback) is declared in platform/qkext.h.

// Test controls: the number of waits now blocked on an object (-1 for an invalid handle), and the
// number of blocked waits that have a time-out.
QKPLAT_API int QkPlat_GetWaiterCount(HANDLE hObject);
QKPLAT_API int QkPlat_GetTimedWaitCount(void);
// Test controls of sent messages: the handler that receives an item queued for a thread inside its
// next message wait (null: none), and the queueing; FALSE with ERROR_INVALID_THREAD_ID for a thread
// without a message queue.
QKPLAT_API void QkPlat_SetSentMessageHandler(void (*handler)(void* item));
QKPLAT_API BOOL QkPlat_QueueSentMessage(DWORD threadId, void* item);

// ---- interlocked operations ----------------------------------------------------------------
#ifdef __cplusplus
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedIncrement(ULONG volatile* p) { return __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedDecrement(ULONG volatile* p) { return __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedExchange(ULONG volatile* p, ULONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedExchangeAdd(ULONG volatile* p, ULONG v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAdd(LONG volatile* p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline ULONG InterlockedCompareExchange(ULONG volatile* p, ULONG exchange, ULONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedAnd(LONG volatile* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(LONG volatile* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedXor(LONG volatile* p, LONG v) { return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }

inline LONGLONG InterlockedIncrement64(LONGLONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchange64(LONGLONG volatile* p, LONGLONG v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* p, LONGLONG v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedAdd64(LONGLONG volatile* p, LONGLONG v) {
  return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* p, LONGLONG exchange, LONGLONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONGLONG InterlockedAnd64(LONGLONG volatile* p, LONGLONG v) {
  return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedOr64(LONGLONG volatile* p, LONGLONG v) {
  return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedXor64(LONGLONG volatile* p, LONGLONG v) {
  return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST);
}

inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

inline void MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void YieldProcessor() { __builtin_ia32_pause(); }
#endif

// ---- message queues ------------------------------------------------------------------------
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
  DWORD lPrivate;
};
typedef MSG* LPMSG;
typedef MSG* PMSG;
static_assert(sizeof(MSG) == 48);
static_assert(offsetof(MSG, wParam) == 16 && offsetof(MSG, lParam) == 24 && offsetof(MSG, time) == 32 &&
              offsetof(MSG, pt) == 36 && offsetof(MSG, lPrivate) == 44);

#define WM_NULL 0x0000u
#define WM_QUIT 0x0012u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_RAWINPUT 0x0400u
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE)

#define PM_QS_INPUT (QS_INPUT << 16)
#define PM_QS_POSTMESSAGE ((QS_POSTMESSAGE | QS_HOTKEY | QS_TIMER) << 16)
#define PM_QS_PAINT (QS_PAINT << 16)
#define PM_QS_SENDMESSAGE (QS_SENDMESSAGE << 16)

#define MWMO_WAITALL 0x0001u
#define MWMO_ALERTABLE 0x0002u
#define MWMO_INPUTAVAILABLE 0x0004u

QKPLAT_API BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
QKPLAT_API BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
QKPLAT_API void PostQuitMessage(int nExitCode);
QKPLAT_API BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
QKPLAT_API BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
QKPLAT_API BOOL WaitMessage(void);
QKPLAT_API DWORD GetQueueStatus(UINT flags);
QKPLAT_API BOOL GetInputState(void);
QKPLAT_API LONG GetMessageTime(void);
// The cursor position of the last message retrieved: x in the low word, y in the high word.
QKPLAT_API DWORD GetMessagePos(void);
QKPLAT_API DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                           DWORD dwMilliseconds, DWORD dwWakeMask);
QKPLAT_API DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                             DWORD dwWakeMask, DWORD dwFlags);

// Processes: starting programs (an argument vector, never a shell), process handles, their end
// and exit code, the memory of other processes, the command line and the environment.
//
// A process handle is a waitable object, signalled when the process has ended. The exit code
// of a child that exits is its exit status (0-255); one ended by TerminateProcess has the code
// given there; one ended by a signal has the code of the matching exception
// (EXCEPTION_ACCESS_VIOLATION for SIGSEGV and SIGBUS, EXCEPTION_ILLEGAL_INSTRUCTION,
// EXCEPTION_INT_DIVIDE_BY_ZERO for SIGFPE), 3 for SIGABRT (as abort ends a program on the
// system), else 1. The exit code of a process that is not a child of this process cannot be
// known: it reads 0 once the process has ended. Access rights are recorded, not checked.
#pragma once
#include "platform/core/winrecords.h"
#include "platform/sync/winsync.h"
#include "platform/core/wintypes.h"

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_CREATE_THREAD 0x0002u
#define PROCESS_VM_OPERATION 0x0008u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_VM_WRITE 0x0020u
#define PROCESS_DUP_HANDLE 0x0040u
#define PROCESS_CREATE_PROCESS 0x0080u
#define PROCESS_SET_INFORMATION 0x0200u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x001FFFFFu

#define DEBUG_PROCESS 0x00000001u
#define DEBUG_ONLY_THIS_PROCESS 0x00000002u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define IDLE_PRIORITY_CLASS 0x00000040u
#define HIGH_PRIORITY_CLASS 0x00000080u
#define REALTIME_PRIORITY_CLASS 0x00000100u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000u
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000u
#define CREATE_BREAKAWAY_FROM_JOB 0x01000000u
#define CREATE_DEFAULT_ERROR_MODE 0x04000000u
#define CREATE_NO_WINDOW 0x08000000u

#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u

// The command line is split by the rules of CommandLineToArgvW into the child's argument
// vector, and the program started directly (fork and execve), never through a shell; the
// child's GetCommandLineW gives the command line exactly as passed (lpApplicationName when there
// is none). The program is lpApplicationName (a path in system syntax) or else the first
// argument. A path names the program (a name ending in ".exe" that is not found is looked for
// without that extension); a bare name is only ever one of the layer's own programs, never
// searched for: "rundll32.exe" (or "rundll32", any case) is the module runner
// "<folder of the kernel library>/qkkernel/rundll32.exe"; any other bare name gives
// ERROR_FILE_NOT_FOUND.
//
// The child starts with the default signal dispositions and no descriptor but its standard
// input, output and error and those of its inherited handles. With bInheritHandles every
// inheritable handle of this process (see the security attributes of CreateFileW, CreatePipe,
// CreateFileMappingW, CreateEventW ..., and DuplicateHandle) is a handle of the child with the
// same value, access and object: files and pipe ends (the same open file), sections, and named
// events, mutexes and semaphores. Unnamed events, mutexes and semaphores, threads and processes
// live in one process and are not inherited. STARTF_USESTDHANDLES gives the child the files or
// pipes of hStdInput, hStdOutput and hStdError as standard input, output and error (the null
// device for a null handle or one that is no file); without it the child shares this process's.
// CREATE_SUSPENDED: the child runs nothing of its program until ResumeThread on hThread;
// TerminateProcess before that ends it at once. Each child gets an agent through which
// DuplicateHandle can put handles into it (see DuplicateHandle). The environment block is UTF-16
// with CREATE_UNICODE_ENVIRONMENT, else in the ANSI code page. Window, console and priority
// flags have no effect; DEBUG_PROCESS and DEBUG_ONLY_THIS_PROCESS give ERROR_NOT_SUPPORTED.
// hThread of the process information is the child's main thread, signalled when the process
// has ended; its id is the process id.
QKPLAT_API BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                               LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                               BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                               LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                               LPPROCESS_INFORMATION lpProcessInformation);
// Any process of the user (ERROR_INVALID_PARAMETER for an id that is no process). The handle of
// a child of CreateProcessW refers to the same object as CreateProcessW's (with its exit code).
QKPLAT_API HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
QKPLAT_API BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
// Ends the process at once (this process too, through its pseudo handle). A process that has
// already ended gives ERROR_ACCESS_DENIED.
QKPLAT_API BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
QKPLAT_API DWORD GetProcessId(HANDLE Process);
// Through process_vm_readv and process_vm_writev: the host's rules on tracing decide whether
// another process may be reached (ERROR_ACCESS_DENIED). A range that is not wholly readable
// (writable) gives ERROR_PARTIAL_COPY with the count of bytes done.
QKPLAT_API BOOL ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                                  SIZE_T* lpNumberOfBytesRead);
QKPLAT_API BOOL WriteProcessMemory(HANDLE hProcess, LPVOID lpBaseAddress, LPCVOID lpBuffer, SIZE_T nSize,
                                   SIZE_T* lpNumberOfBytesWritten);

// ---- command line and environment ----------------------------------------------------------
// In a process started by CreateProcessW of the layer, the command line exactly as the parent
// gave it; otherwise the process's arguments (/proc/self/cmdline), each quoted as
// CommandLineToArgvW reads it.
QKPLAT_API LPWSTR GetCommandLineW(void);
// Splits by the system's rules into one LocalAlloc block (the pointer array, then the texts):
// the caller frees it with LocalFree. An empty line gives the executable's path.
QKPLAT_API LPWSTR* CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);
// Names are matched exactly first, then ignoring case. Values are UTF-8 in the host
// environment.
QKPLAT_API DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
QKPLAT_API BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);
// Replaces each %NAME% of a defined variable by its value; anything else is kept as it is.
QKPLAT_API DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);

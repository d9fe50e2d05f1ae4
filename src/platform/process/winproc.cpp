// Processes: starting programs with an argument vector, process handles as waitable objects,
// exit codes, ending processes, and the memory of other processes.
//
// Every process object of another process holds a pidfd. A thread per object watches for the
// end: for a child of CreateProcessW it waits for (and so reaps) the child and takes its exit
// status; for any other process it waits until the pidfd becomes readable. The thread holds a
// reference, so that a child is reaped even when all its handles are closed. OpenProcess of a
// child of CreateProcessW finds the same object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core/qkplat_internal.h"
#include "platform/files/winfile_internal.h"
#include "platform/files/winmap_internal.h"
#include "platform/memory/winmem.h"
#include "platform/sync/winobj_internal.h"
#include "platform/process/winproc_internal.h"
#include "platform/text/wintext.h"

extern char** environ;

namespace qkplat QKPLAT_EXPORT {

namespace {

class ProcessObject : public Waitable {
 public:
  ProcessObject(pid_t id, int pidFd, bool isChild) : Waitable(ObjectKind::Process), pid(id), pidfd(pidFd), child(isChild) {}
  bool IsSignaled(WaitSlot&) override { return exited; }
  bool IsOutside() override { return true; }  // another process decides when it ends

  const pid_t pid;
  const int pidfd;
  const bool child;
  // Guarded by the wait lock.
  bool exited = false;
  DWORD exitCode = STILL_ACTIVE;
  bool terminating = false;
  DWORD terminateCode = 0;
  Ref<ThreadObject> mainThread;  // of a child, signalled with it

 protected:
  ~ProcessObject() override;
};

std::mutex g_registryLock;
std::map<pid_t, ProcessObject*>& Registry() {
  static auto* r = new std::map<pid_t, ProcessObject*>;
  return *r;
}

ProcessObject::~ProcessObject() {
  {
    std::lock_guard<std::mutex> lock(g_registryLock);
    auto it = Registry().find(pid);
    if (it != Registry().end() && it->second == this) Registry().erase(it);
  }
  if (pidfd >= 0) close(pidfd);
}

int PidfdOpen(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

DWORD ExitCodeOf(const siginfo_t& si, bool terminating, DWORD terminateCode) {
  if (si.si_code == CLD_EXITED) return DWORD(si.si_status);
  int sig = si.si_status;
  if (terminating && sig == SIGKILL) return terminateCode;
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
      return EXCEPTION_ACCESS_VIOLATION;
    case SIGILL:
      return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      return EXCEPTION_INT_DIVIDE_BY_ZERO;
    case SIGABRT:
      return 3;
    default:
      return 1;
  }
}

void Watch(Ref<ProcessObject> p) {
  siginfo_t si{};
  bool known = false;
  if (p->child) {
    for (;;) {
      int r = p->pidfd >= 0 ? waitid(idtype_t(P_PIDFD), id_t(p->pidfd), &si, WEXITED)
                            : waitid(P_PID, id_t(p->pid), &si, WEXITED);
      if (r == 0) {
        known = true;
        break;
      }
      if (errno != EINTR) break;
    }
  } else {
    pollfd pfd{p->pidfd, POLLIN, 0};
    while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    // A child that someone else started: its status can be read without reaping it.
    if (waitid(idtype_t(P_PIDFD), id_t(p->pidfd), &si, WEXITED | WNOWAIT | WNOHANG) == 0 && si.si_pid == p->pid)
      known = true;
  }
  WaitLock lock;
  DWORD code = known ? ExitCodeOf(si, p->terminating, p->terminateCode) : (p->terminating ? p->terminateCode : 0);
  p->exited = true;
  p->exitCode = code;
  p->WakeWaitersLocked();
  if (p->mainThread) {
    p->mainThread->exited = true;
    p->mainThread->exitCode = code;
    p->mainThread->WakeWaitersLocked();
  }
}

void StartWatch(ProcessObject* p) {
  Ref<ProcessObject> ref(p);
  std::thread(Watch, std::move(ref)).detach();
}

ProcessObject* AsProcessObject(KObject* o) {
  if (!o || o->Kind() != ObjectKind::Process || o->IsCurrentProcess()) return nullptr;
  return static_cast<ProcessObject*>(o);  // the only other process objects are these
}

bool IsExecutableFile(const std::string& path, DWORD* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  return true;
}

std::string ExecutableFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return HostFolderOf(std::string(buf, size_t(n)));
}

std::vector<std::string> EnvironmentFromBlock(const void* block, bool unicode) {
  std::vector<std::string> env;
  if (unicode) {
    for (auto* p = static_cast<const char16_t*>(block); *p;) {
      std::u16string_view entry(p);
      if (entry[0] != u'=') env.push_back(Utf16ToUtf8(entry));  // "=C:=..." entries are the system's own
      p += entry.size() + 1;
    }
  } else {
    for (auto* p = static_cast<const char*>(block); *p;) {
      size_t n = strlen(p);
      int w = MultiByteToWideChar(CP_ACP, 0, p, int(n), nullptr, 0);
      std::u16string wide(size_t(w > 0 ? w : 0), u'\0');
      if (w > 0) MultiByteToWideChar(CP_ACP, 0, p, int(n), wide.data(), w);
      if (p[0] != '=') env.push_back(Utf16ToUtf8(wide));
      p += n + 1;
    }
  }
  return env;
}

}  // namespace

DWORD ProcessIdOf(KObject* process) {
  if (process && process->Kind() == ObjectKind::Process && process->IsCurrentProcess()) return DWORD(getpid());
  ProcessObject* p = AsProcessObject(process);
  return p ? DWORD(p->pid) : 0;
}

bool FindProgram(const std::string& native, std::string* program, DWORD* error) {
  std::vector<std::string> names{native};
  if (native.size() > 4 && strcasecmp(native.c_str() + native.size() - 4, ".exe") == 0)
    names.push_back(native.substr(0, native.size() - 4));
  DWORD firstError = ERROR_FILE_NOT_FOUND;
  for (const std::string& name : names) {
    std::vector<std::string> candidates;
    if (name.find('/') != std::string::npos) {
      candidates.push_back(name);
    } else {
      std::string here = ExecutableFolder();
      if (!here.empty()) candidates.push_back(here + "/" + name);
      const char* path = getenv("PATH");
      std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
      size_t pos = 0;
      while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(pos, end - pos);
        candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + name);
        pos = end + 1;
      }
    }
    for (const std::string& c : candidates) {
      DWORD e = 0;
      if (IsExecutableFile(c, &e)) {
        *program = c;
        return true;
      }
      if (e != ERROR_FILE_NOT_FOUND && firstError == ERROR_FILE_NOT_FOUND) firstError = e;
    }
  }
  *error = firstError;
  return false;
}

Ref<KObject> SpawnProcess(const std::string& program, const std::vector<std::string>& argv,
                          const std::vector<std::string>* env, const std::string& cwd, bool newGroup, DWORD* error) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int r = posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (r != 0) {
    *error = r == ENOENT ? ERROR_FILE_NOT_FOUND : r == ENOEXEC ? ERROR_BAD_EXE_FORMAT : ErrorFromErrno(r);
    return nullptr;
  }
  int pidfd = PidfdOpen(pid);  // the child cannot be reaped before our own wait: the id is its
  auto* p = new ProcessObject(pid, pidfd, true);
  {
    std::lock_guard<std::mutex> lock(g_registryLock);
    Registry()[pid] = p;
  }
  StartWatch(p);
  return Ref<KObject>::Adopt(p);
}

}  // namespace qkplat

using namespace qkplat;

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

QKPLAT_API BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                               LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                               BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                               LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                               LPPROCESS_INFORMATION lpProcessInformation) {
  (void)lpProcessAttributes;
  (void)lpThreadAttributes;
  (void)bInheritHandles;
  bool haveLine = lpCommandLine && *lpCommandLine;
  if ((!lpApplicationName && !haveLine) || !lpProcessInformation || !lpStartupInfo) return Fail(ERROR_INVALID_PARAMETER);
  if (dwCreationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS)) return Fail(ERROR_NOT_SUPPORTED);
  if (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) return Fail(ERROR_NOT_SUPPORTED);

  std::vector<std::u16string> words;
  if (haveLine) {
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(lpCommandLine, &n);
    if (!argv) return FALSE;
    for (int i = 0; i < n; ++i) words.emplace_back(argv[i]);
    LocalFree(argv);
  } else {
    words.emplace_back(lpApplicationName);
  }
  std::u16string module = lpApplicationName ? std::u16string(lpApplicationName) : words[0];
  std::string native, program, cwd;
  DWORD error = 0;
  if (!MapFilePath(module.c_str(), &native, &error) || !FindProgram(native, &program, &error)) return Fail(error);
  if (lpCurrentDirectory) {
    struct stat st {};
    if (!MapFilePath(lpCurrentDirectory, &cwd, &error)) return Fail(error);
    if (stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  }
  std::vector<std::string> argv;
  for (const auto& w : words) argv.push_back(Utf16ToUtf8(w));
  std::vector<std::string> env;
  if (lpEnvironment) env = EnvironmentFromBlock(lpEnvironment, dwCreationFlags & CREATE_UNICODE_ENVIRONMENT);
  Ref<KObject> o = SpawnProcess(program, argv, lpEnvironment ? &env : nullptr, cwd,
                                dwCreationFlags & CREATE_NEW_PROCESS_GROUP, &error);
  if (!o) return Fail(error);
  auto* p = static_cast<ProcessObject*>(o.get());
  Ref<ThreadObject> thread = Ref<ThreadObject>::Adopt(new ThreadObject(DWORD(p->pid)));
  thread->outside = true;
  {
    WaitLock lock;
    thread->exited = p->exited;
    thread->exitCode = p->exited ? p->exitCode : STILL_ACTIVE;
    p->mainThread = thread;
  }
  DWORD pid = DWORD(p->pid);
  HANDLE hp = InsertHandle(o.Detach(), PROCESS_ALL_ACCESS);
  if (!hp) return FALSE;
  HANDLE ht = InsertHandle(thread.Detach(), THREAD_ALL_ACCESS);
  if (!ht) {
    CloseHandle(hp);
    return FALSE;
  }
  lpProcessInformation->hProcess = hp;
  lpProcessInformation->hThread = ht;
  lpProcessInformation->dwProcessId = pid;
  lpProcessInformation->dwThreadId = pid;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

QKPLAT_API HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) {
  (void)bInheritHandle;
  if (dwProcessId == 0 || dwProcessId > DWORD(INT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (pid_t(dwProcessId) == getpid()) return InsertHandle(ReferenceHandle(GetCurrentProcess()).Detach(), dwDesiredAccess);
  Ref<ProcessObject> known;
  {
    std::lock_guard<std::mutex> lock(g_registryLock);
    auto it = Registry().find(pid_t(dwProcessId));
    if (it != Registry().end() && it->second->TryAddRef()) known = Ref<ProcessObject>::Adopt(it->second);
  }
  if (known) {
    bool ended;
    {
      WaitLock wl;
      ended = known->exited && !known->child;  // a process that has ended may have passed its id on
    }
    if (!ended) return InsertHandle(known.Detach(), dwDesiredAccess);
    known = nullptr;
  }
  int pidfd = PidfdOpen(pid_t(dwProcessId));
  if (pidfd < 0) {
    SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : errno == EPERM ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno));
    return nullptr;
  }
  auto* p = new ProcessObject(pid_t(dwProcessId), pidfd, false);
  {
    std::lock_guard<std::mutex> lock(g_registryLock);
    Registry()[p->pid] = p;
  }
  StartWatch(p);
  return InsertHandle(p, dwDesiredAccess);
}

QKPLAT_API BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  Ref<KObject> o = ReferenceHandle(hProcess);
  if (!o || o->Kind() != ObjectKind::Process) return Fail(ERROR_INVALID_HANDLE);
  if (!lpExitCode) return Fail(ERROR_INVALID_PARAMETER);
  ProcessObject* p = AsProcessObject(o.get());
  if (!p) {
    *lpExitCode = STILL_ACTIVE;  // this process
    return TRUE;
  }
  WaitLock lock;
  *lpExitCode = p->exited ? p->exitCode : STILL_ACTIVE;
  return TRUE;
}

QKPLAT_API BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  Ref<KObject> o = ReferenceHandle(hProcess);
  if (!o || o->Kind() != ObjectKind::Process) return Fail(ERROR_INVALID_HANDLE);
  ProcessObject* p = AsProcessObject(o.get());
  if (!p) _exit(int(uExitCode));
  {
    WaitLock lock;
    if (p->exited) return Fail(ERROR_ACCESS_DENIED);
    if (!p->terminating) p->terminateCode = uExitCode;
    p->terminating = true;
  }
  int r = p->pidfd >= 0 ? int(syscall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, nullptr, 0)) : kill(p->pid, SIGKILL);
  if (r != 0) return Fail(errno == EPERM ? ERROR_ACCESS_DENIED : errno == ESRCH ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno));
  return TRUE;
}

QKPLAT_API DWORD GetProcessId(HANDLE Process) {
  Ref<KObject> o = ReferenceHandle(Process);
  if (!o || o->Kind() != ObjectKind::Process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return ProcessIdOf(o.get());
}

namespace {

// Moves bytes between this process and another; the count done, with *error set when short.
SIZE_T CopyProcessMemory(HANDLE hProcess, void* local, void* remote, SIZE_T size, bool write, DWORD* error) {
  *error = ERROR_SUCCESS;
  Ref<KObject> o = ReferenceHandle(hProcess);
  DWORD pid = ProcessIdOf(o.get());
  if (!pid) {
    *error = ERROR_INVALID_HANDLE;
    return 0;
  }
  if (size && !local) {
    *error = ERROR_NOACCESS;
    return 0;
  }
  SIZE_T done = 0;
  while (done < size) {
    iovec l{static_cast<char*>(local) + done, size - done};
    iovec r{static_cast<char*>(remote) + done, size - done};
    ssize_t n = write ? process_vm_writev(pid_t(pid), &l, 1, &r, 1, 0) : process_vm_readv(pid_t(pid), &l, 1, &r, 1, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno == EPERM ? ERROR_ACCESS_DENIED : errno == ESRCH ? ERROR_INVALID_HANDLE : ERROR_PARTIAL_COPY;
      break;
    }
    if (n == 0) {
      *error = ERROR_PARTIAL_COPY;
      break;
    }
    done += SIZE_T(n);
  }
  return done;
}

}  // namespace

QKPLAT_API BOOL ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                                  SIZE_T* lpNumberOfBytesRead) {
  DWORD error = 0;
  SIZE_T n = CopyProcessMemory(hProcess, lpBuffer, const_cast<void*>(lpBaseAddress), nSize, false, &error);
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = n;
  return error ? Fail(error) : TRUE;
}

QKPLAT_API BOOL WriteProcessMemory(HANDLE hProcess, LPVOID lpBaseAddress, LPCVOID lpBuffer, SIZE_T nSize,
                                   SIZE_T* lpNumberOfBytesWritten) {
  DWORD error = 0;
  SIZE_T n = CopyProcessMemory(hProcess, const_cast<void*>(lpBuffer), lpBaseAddress, nSize, true, &error);
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = n;
  return error ? Fail(error) : TRUE;
}

// Processes: starting programs with an argument vector, process handles as waitable objects,
// exit codes, ending processes, and the memory of other processes.
//
// A child of CreateProcessW gets its inherited handles under the same values, its exact command
// line and an agent socket for handles pushed into it through four variables (see
// winproc_internal.h), which the layer in the child reads when it loads.
//
// Every process object of another process holds a pidfd. A thread per object watches for the
// end: for a child of CreateProcessW it waits for (and so reaps) the child and takes its exit
// status; for any other process it waits until the pidfd becomes readable. The thread holds a
// reference, so that a child is reaped even when all its handles are closed. OpenProcess of a
// child of CreateProcessW finds the same object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/sync/wintime.h"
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
  int comChannel = -1;           // this process's end of a child's COM channel (set before it is shared)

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
  if (comChannel >= 0) close(comChannel);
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
  // Both end together (the main thread first, as waits that name both see it).
  if (p->mainThread) {
    p->mainThread->exited = true;
    p->mainThread->exitCode = code;
  }
  p->exited = true;
  p->exitCode = code;
  if (p->mainThread) p->mainThread->WakeWaitersLocked();
  p->WakeWaitersLocked();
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

namespace {

// ---- programs named without a folder ---------------------------------------------------------
// The folder of the kernel library when it is loaded, else that of this layer (they are
// installed side by side).
std::string LibraryFolder() {
  std::string kernel;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const char* name = info->dlpi_name;
        const char* slash = name ? strrchr(name, '/') : nullptr;
        if (slash && strncmp(slash + 1, "libqkkernel.so", 14) == 0) {
          *static_cast<std::string*>(data) = std::string(name, size_t(slash - name));
          return 1;
        }
        return 0;
      },
      &kernel);
  if (!kernel.empty()) return kernel;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) && info.dli_fname && strchr(info.dli_fname, '/'))
    return HostFolderOf(info.dli_fname);
  return ExecutableFolder();
}

// A program named without a folder is one of the layer's own, or none: the search path is
// never looked at, so that no one can put another program in its place. "rundll32.exe" (with or
// without the extension, any case) is the module runner installed beside the kernel library.
bool ProgramFromTable(std::u16string_view name, std::string* program, DWORD* error) {
  std::u16string lower(name);
  for (char16_t& c : lower)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  if (lower == u"rundll32.exe" || lower == u"rundll32") {
    *program = LibraryFolder() + "/qkkernel/rundll32.exe";
    return IsExecutableFile(*program, error);
  }
  *error = ERROR_FILE_NOT_FOUND;
  return false;
}

bool IsBareName(std::u16string_view name) { return name.find_first_of(u"\\/:") == std::u16string_view::npos; }

// ---- starting a child ------------------------------------------------------------------------
// How a child is started: by fork and execve. Between the two the child, alone in its copy of
// this process and running only async-signal-safe calls, puts its standard descriptors in place,
// keeps the inherited descriptors and closes every other one, binds its agent's socket, and,
// when created suspended, waits on a gate pipe for a byte that ResumeThread writes. A pipe that
// closes at execve tells the parent whether the program started (or the child reached the gate),
// else it carries the errno.
struct LaunchRequest {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
  bool newGroup = false;
  bool suspended = false;
  // Descriptors (close-on-exec, 3 or above) that the launch takes over and closes.
  int stdFds[3] = {-1, -1, -1};  // the child's standard input, output and error (-1: this process's)
  std::vector<int> inherited;  // kept by the child under the same numbers
  int agent = -1;              // an unbound socket: the child binds and listens on it
  int comChannel = -1;         // this process's end of the child's COM channel (taken over)
  int childVar = -1;           // the entry of env whose ten digits the child fills with its id
};

struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  bool newGroup;
  const int* stdFds;
  const int* keep;  // sorted
  size_t keepCount;
  const int* inherited;
  size_t inheritedCount;
  int agent;
  uid_t uid;
  char* pidDigits;  // ten digits
  int gate;         // read end, or -1
  int report;       // write end of the report pipe
};

void CloseRange(unsigned first, unsigned last) {
  if (first > last) return;
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < 65536; ++fd) close(int(fd));
}

[[noreturn]] void Report(int fd, int error) {
  while (write(fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& p) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
  if (p.pidDigits) {
    unsigned long me = static_cast<unsigned long>(getpid());
    for (int i = 9; i >= 0; --i, me /= 10) p.pidDigits[i] = char('0' + me % 10);
  }
  if (p.newGroup) setpgid(0, 0);
  for (int i = 0; i < 3; ++i)
    if (p.stdFds[i] >= 0 && dup2(p.stdFds[i], i) < 0) Report(p.report, errno);
  unsigned next = 3;
  for (size_t i = 0; i < p.keepCount; ++i) {
    unsigned k = unsigned(p.keep[i]);
    if (k < next) continue;
    CloseRange(next, k - 1);
    next = k + 1;
  }
  CloseRange(next, ~0u);
  for (size_t i = 0; i < p.inheritedCount; ++i) fcntl(p.inherited[i], F_SETFD, 0);
  if (p.agent >= 0) {
    sockaddr_un a;
    socklen_t len = ServiceAddress(getpid(), p.uid, &a);
    if (bind(p.agent, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(p.agent, 16) == 0)
      fcntl(p.agent, F_SETFD, 0);
    else
      close(p.agent);
  }
  if (p.cwd && chdir(p.cwd) != 0) Report(p.report, errno == ENOENT || errno == ENOTDIR ? ENOTDIR : errno);
  if (p.gate >= 0) {
    int ready = 0;
    while (write(p.report, &ready, sizeof ready) < 0 && errno == EINTR) {
    }
    char go = 0;
    ssize_t n;
    while ((n = read(p.gate, &go, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) _exit(127);  // never resumed: the parent let go of it
    close(p.gate);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(p.program, p.argv, p.envp);
  Report(p.report, errno);
}

DWORD LaunchError(int e) {
  switch (e) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ENOTDIR:
      return ERROR_DIRECTORY;
    default:
      return ErrorFromErrno(e);
  }
}

// Starts the child; its process object and, when suspended, *gate (the pipe ResumeThread writes).
Ref<ProcessObject> Launch(LaunchRequest& request, int* gate, DWORD* error) {
  *gate = -1;
  std::vector<int> owned(request.inherited);
  for (int fd : request.stdFds)
    if (fd >= 0) owned.push_back(fd);
  if (request.agent >= 0) owned.push_back(request.agent);
  auto closeOwned = [&] {
    for (int fd : owned) close(fd);
  };
  struct ChannelGuard {  // the parent's end is closed unless a process object took it
    int& fd;
    ~ChannelGuard() {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  } channelGuard{request.comChannel};
  int report[2] = {-1, -1}, gatePipe[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0 || (request.suspended && pipe2(gatePipe, O_CLOEXEC) != 0)) {
    *error = ErrorFromErrno(errno);
    for (int fd : {report[0], report[1]})
      if (fd >= 0) close(fd);
    closeOwned();
    return nullptr;
  }
  std::vector<char*> argv, envp;
  for (std::string& a : request.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : request.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<int> keep(request.inherited);
  for (int fd : {request.agent, report[1], gatePipe[0]})
    if (fd >= 0) keep.push_back(fd);
  std::sort(keep.begin(), keep.end());
  ChildPlan plan{request.program.c_str(),
                 argv.data(),
                 envp.data(),
                 request.cwd.empty() ? nullptr : request.cwd.c_str(),
                 request.newGroup,
                 request.stdFds,
                 keep.data(),
                 keep.size(),
                 request.inherited.data(),
                 request.inherited.size(),
                 request.agent,
                 getuid(),
                 request.childVar >= 0 ? envp[size_t(request.childVar)] + strlen(kChildVar) + 1 : nullptr,
                 gatePipe[0],
                 report[1]};
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) RunChild(plan);
  int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  closeOwned();
  close(report[1]);
  if (gatePipe[0] >= 0) close(gatePipe[0]);
  if (pid < 0) {
    close(report[0]);
    if (gatePipe[1] >= 0) close(gatePipe[1]);
    *error = forkError == EAGAIN || forkError == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(forkError);
    return nullptr;
  }
  int childError = 0;
  ssize_t n;
  {
    OutsideWaitScope outside;  // until the child has started its program (or reached its gate)
    while ((n = read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
  }
  close(report[0]);
  if (n == ssize_t(sizeof childError) && childError != 0) {
    if (gatePipe[1] >= 0) close(gatePipe[1]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *error = LaunchError(childError);
    return nullptr;
  }
  int pidfd = PidfdOpen(pid);  // the child cannot be reaped before our own wait: the id is its
  auto* p = new ProcessObject(pid, pidfd, true);
  p->comChannel = request.comChannel;
  request.comChannel = -1;
  {
    std::lock_guard<std::mutex> lock(g_registryLock);
    Registry()[pid] = p;
  }
  StartWatch(p);
  *gate = gatePipe[1];
  return Ref<ProcessObject>::Adopt(p);
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// A descriptor (close-on-exec, 3 or above) for a standard handle of a child: the file or pipe
// behind the handle, else the null device.
int StdDescriptor(HANDLE h) {
  Ref<KObject> o = (h && h != INVALID_HANDLE_VALUE) ? ReferenceHandle(h) : nullptr;
  int fd = -1;
  if (o && o->Kind() == ObjectKind::File) fd = fcntl(static_cast<FileObject*>(o.get())->fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      fd = fcntl(null, F_DUPFD_CLOEXEC, 3);
      close(null);
    }
  }
  return fd;
}

// The handles a child inherits: their descriptors go to `fds`, the variable's text is returned.
std::string InheritedHandles(std::vector<int>* fds) {
  std::string list;
  for (InheritableHandle& h : InheritableHandles()) {
    HandleRecord record;
    int fd = -1;
    DWORD error = 0;
    if (!DescribeObject(h.object.get(), &record, &fd, &error)) continue;  // lives in this process alone
    record.access = h.access;
    fds->push_back(fd);
    if (!list.empty()) list += ',';
    list += InheritEntry(h.value, fd, record);
  }
  return list;
}

bool IsOurVariable(const std::string& entry) {
  for (const char* name : {kChildVar, kCmdLineVar, kInheritVar, kAgentVar, kComVar}) {
    size_t n = strlen(name);
    if (entry.size() > n && entry.compare(0, n, name) == 0 && entry[n] == '=') return true;
  }
  return false;
}

}  // namespace

std::u16string_view ArgumentsAfterProgram(std::u16string_view line) {
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  size_t i = 0;
  if (!line.empty() && line[0] == u'"') {
    size_t close = line.find(u'"', 1);
    i = close == std::u16string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !blank(line[i])) ++i;
  }
  while (i < line.size() && blank(line[i])) ++i;
  return line.substr(i);
}

bool SplitRunnerArguments(std::u16string_view args, bool (*isFile)(const std::u16string& path), std::u16string* path,
                          std::string* entry, std::u16string* tail) {
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  auto nameStart = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_'; };
  auto nameChar = [&](char16_t c) { return nameStart(c) || (c >= u'0' && c <= u'9'); };
  for (size_t comma = args.find(u','); comma != std::u16string_view::npos; comma = args.find(u',', comma + 1)) {
    size_t end = comma + 1;
    if (end >= args.size() || !nameStart(args[end])) continue;
    while (end < args.size() && nameChar(args[end])) ++end;
    std::u16string left(args.substr(0, comma));
    while (!left.empty() && blank(left.back())) left.pop_back();
    if (left.size() >= 2 && left.front() == u'"' && left.back() == u'"') left = left.substr(1, left.size() - 2);
    if (left.empty() || !isFile(left)) continue;
    *path = left;
    entry->clear();
    for (size_t i = comma + 1; i < end; ++i) *entry += char(args[i]);  // ASCII by construction
    while (end < args.size() && blank(args[end])) ++end;
    *tail = args.substr(end);
    return true;
  }
  return false;
}

std::vector<ChildChannel> ChildComChannels() {
  std::vector<ChildChannel> out;
  std::lock_guard<std::mutex> lock(g_registryLock);
  for (auto& [pid, p] : Registry()) {
    if (!p->child || p->comChannel < 0) continue;
    int fd = fcntl(p->comChannel, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) out.push_back({DWORD(pid), fd});
  }
  return out;
}

Ref<KObject> SpawnProcess(const std::string& program, const std::vector<std::string>& argv,
                          const std::vector<std::string>* env, const std::string& cwd, bool newGroup, DWORD* error) {
  LaunchRequest request;
  request.program = program;
  request.argv = argv;
  request.env = env ? *env : CurrentEnvironment();
  request.cwd = cwd;
  request.newGroup = newGroup;
  int gate = -1;
  Ref<ProcessObject> p = Launch(request, &gate, error);
  return p ? Ref<KObject>(std::move(p)) : nullptr;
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
  bool haveLine = lpCommandLine && *lpCommandLine;
  if ((!lpApplicationName && !haveLine) || !lpProcessInformation || !lpStartupInfo) return Fail(ERROR_INVALID_PARAMETER);
  if (dwCreationFlags & (DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS)) return Fail(ERROR_NOT_SUPPORTED);

  std::u16string line = haveLine ? std::u16string(lpCommandLine) : std::u16string(lpApplicationName);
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
  LaunchRequest request;
  DWORD error = 0;
  if (IsBareName(module)) {
    if (!ProgramFromTable(module, &request.program, &error)) return Fail(error);
  } else {
    std::string native;
    if (!MapFilePath(module.c_str(), &native, &error) || !FindProgram(native, &request.program, &error))
      return Fail(error);
  }
  if (lpCurrentDirectory) {
    struct stat st {};
    if (!MapFilePath(lpCurrentDirectory, &request.cwd, &error)) return Fail(error);
    if (stat(request.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  }
  for (const auto& w : words) request.argv.push_back(Utf16ToUtf8(w));
  std::vector<std::string> env = lpEnvironment ? EnvironmentFromBlock(lpEnvironment, dwCreationFlags & CREATE_UNICODE_ENVIRONMENT)
                                               : CurrentEnvironment();
  for (std::string& e : env)
    if (!IsOurVariable(e)) request.env.push_back(std::move(e));
  request.childVar = int(request.env.size());
  request.env.push_back(std::string(kChildVar) + "=0000000000");
  request.env.push_back(std::string(kCmdLineVar) + "=" + ToWtf8(line));
  if (bInheritHandles) {
    std::string inherited = InheritedHandles(&request.inherited);
    if (!inherited.empty()) request.env.push_back(std::string(kInheritVar) + "=" + inherited);
  }
  if (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) {
    HANDLE handles[3] = {lpStartupInfo->hStdInput, lpStartupInfo->hStdOutput, lpStartupInfo->hStdError};
    for (int i = 0; i < 3; ++i) request.stdFds[i] = StdDescriptor(handles[i]);
  }
  request.agent = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (request.agent >= 0 && request.agent < 3) {
    int high = fcntl(request.agent, F_DUPFD_CLOEXEC, 3);
    close(request.agent);
    request.agent = high;
  }
  if (request.agent >= 0) request.env.push_back(std::string(kAgentVar) + "=" + std::to_string(request.agent));
  int channel[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) == 0) {
    int high = fcntl(channel[1], F_DUPFD_CLOEXEC, 3);
    close(channel[1]);
    if (high >= 0) {
      request.inherited.push_back(high);  // kept open, under its number, by the child alone
      request.comChannel = channel[0];
      request.env.push_back(std::string(kComVar) + "=" + std::to_string(high));
    } else {
      close(channel[0]);
    }
  }
  request.newGroup = dwCreationFlags & CREATE_NEW_PROCESS_GROUP;
  request.suspended = dwCreationFlags & CREATE_SUSPENDED;

  ServeHandles();  // the child may push handles into this process, or take ours
  int gate = -1;
  Ref<ProcessObject> p = Launch(request, &gate, &error);
  if (!p) return Fail(error);
  Ref<ThreadObject> thread = Ref<ThreadObject>::Adopt(new ThreadObject(DWORD(p->pid)));
  thread->outside = true;
  {
    WaitLock lock;
    thread->exited = p->exited;
    thread->exitCode = p->exited ? p->exitCode : STILL_ACTIVE;
    if (gate >= 0) {
      thread->suspendCount = 1;
      thread->childGate = gate;
    }
    p->mainThread = thread;
  }
  DWORD pid = DWORD(p->pid);
  HANDLE hp = InsertHandle(p.Detach(), PROCESS_ALL_ACCESS);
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

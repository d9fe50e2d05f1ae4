// Section handles between processes: DuplicateHandle with another process of the layer as the
// source.
//
// A process that holds a section handle serves requests for its section handles on the
// abstract UNIX socket "\0qkplat-sections-<uid>-<pid>" (SOCK_SEQPACKET), from a thread that
// starts with its first section handle and lives as long as the process. A request names a
// handle value of the serving process and whether that handle is to be closed afterwards
// (DUPLICATE_CLOSE_SOURCE); the reply carries the section's size, protection and, for a named
// section, its name, and for an unnamed one the descriptor of its memory or file (SCM_RIGHTS).
// The requester makes a section object of its own from that (a named section is opened by its
// name, so that the name's life time is counted per opening) and a handle for it. Only
// processes of the same user are served (SO_PEERCRED), and the requester checks that the
// server is the process it asked for. Handles of other kinds are not served
// (ERROR_NOT_SUPPORTED); a process that serves nothing gives ERROR_INVALID_HANDLE.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/files/winmap_internal.h"
#include "platform/sync/winobj_internal.h"
#include "platform/core/winsys.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

constexpr uint32_t kRequestMagic = 0x51534452;  // "RDSQ"
constexpr uint32_t kReplyMagic = 0x51535052;
constexpr uint32_t kCloseSource = 1;
constexpr uint32_t kNamed = 1;
constexpr uint32_t kOverFile = 2;

struct Request {
  uint32_t magic;
  uint32_t options;
  uint64_t handle;
};

struct Reply {
  uint32_t magic;
  uint32_t error;
  uint64_t size;
  uint32_t protect;
  uint32_t flags;
  uint32_t keyLength;
  char key[1024];
};

socklen_t Address(pid_t pid, sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  int n = snprintf(a->sun_path + 1, sizeof a->sun_path - 1, "qkplat-sections-%u-%d", unsigned(getuid()), int(pid));
  return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(n));
}

void SetTimeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void Answer(int c) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) return;
  SetTimeout(c, 5);
  Request req{};
  if (recv(c, &req, sizeof req, 0) != ssize_t(sizeof req) || req.magic != kRequestMagic) return;
  HANDLE h = reinterpret_cast<HANDLE>(uintptr_t(req.handle));
  Reply r{};
  r.magic = kReplyMagic;
  int fd = -1;
  Ref<KObject> o = IsPseudoHandle(h) ? nullptr : ReferenceHandle(h);
  if (!o) {
    r.error = ERROR_INVALID_HANDLE;
  } else if (o->Kind() != ObjectKind::FileMapping) {
    r.error = ERROR_NOT_SUPPORTED;
  } else {
    auto* s = static_cast<SectionObject*>(o.get());
    r.size = s->size;
    r.protect = s->protect;
    r.flags = s->overFile ? kOverFile : 0;
    if (!s->key.empty()) {
      r.flags |= kNamed;
      r.keyLength = uint32_t(s->key.size());
      memcpy(r.key, s->key.data(), s->key.size());
    } else {
      fd = s->fd;
    }
  }
  iovec iov{&r, sizeof r};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    memset(control, 0, sizeof control);
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &fd, sizeof fd);
  }
  sendmsg(c, &m, MSG_NOSIGNAL);
  o = nullptr;
  // Closed after the reply, whatever it was, as the system closes a source handle.
  if ((req.options & kCloseSource) && !IsPseudoHandle(h)) CloseHandle(h);
}

void Serve(int listener) {
  for (;;) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    Answer(c);
    close(c);
  }
}

}  // namespace

void ServeSections() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un a{};
    socklen_t len = Address(getpid(), &a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 16) != 0) {
      close(fd);
      return;
    }
    std::thread(Serve, fd).detach();
  });
}

BOOL DuplicateHandleFromProcess(KObject* sourceProcess, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                                LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, DWORD dwOptions) {
  if (lpTargetHandle) *lpTargetHandle = nullptr;
  Ref<KObject> target = ReferenceHandle(hTargetProcessHandle);
  if (!target || target->Kind() != ObjectKind::Process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!target->IsCurrentProcess()) {  // from one other process into another
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  DWORD pid = ProcessIdOf(sourceProcess);
  int c = pid ? socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0) : -1;
  if (c < 0) {
    SetLastError(pid ? ErrorFromErrno(errno) : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto fail = [&](DWORD error) {
    close(c);
    SetLastError(error);
    return FALSE;
  };
  sockaddr_un a{};
  socklen_t len = Address(pid_t(pid), &a);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), len) != 0) return fail(ERROR_INVALID_HANDLE);
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || DWORD(cred.pid) != pid || cred.uid != getuid())
    return fail(ERROR_ACCESS_DENIED);
  SetTimeout(c, 30);
  Request req{kRequestMagic, (dwOptions & DUPLICATE_CLOSE_SOURCE) ? kCloseSource : 0,
              uint64_t(reinterpret_cast<uintptr_t>(hSourceHandle))};
  if (send(c, &req, sizeof req, MSG_NOSIGNAL) != ssize_t(sizeof req)) return fail(ERROR_INVALID_HANDLE);
  Reply r{};
  iovec iov{&r, sizeof r};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n = recvmsg(c, &m, MSG_CMSG_CLOEXEC);
  int fd = -1;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm))
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  close(c);
  auto failFd = [&](DWORD error) {
    if (fd >= 0) close(fd);
    SetLastError(error);
    return FALSE;
  };
  if (n != ssize_t(sizeof r) || r.magic != kReplyMagic) return failFd(n < 0 ? ERROR_TIMEOUT : ERROR_INVALID_HANDLE);
  if (r.error) return failFd(r.error);
  if (!lpTargetHandle) {  // only the source was to be closed
    if (fd >= 0) close(fd);
    return TRUE;
  }

  Ref<SectionObject> s;
  DWORD error = 0;
  if (r.flags & kNamed) {
    bool existed = false;
    s = OpenNamedSection(std::string(r.key, std::min<size_t>(r.keyLength, sizeof r.key)), true, nullptr, 0, 0, 0,
                         &existed, &error);
    if (!s) return failFd(error);
    if (fd >= 0) close(fd);
  } else {
    if (fd < 0) return failFd(ERROR_INVALID_HANDLE);
    s = Ref<SectionObject>::Adopt(new SectionObject);
    s->fd = fd;
    s->ownsFd = true;
    s->size = r.size;
    s->protect = r.protect;
    struct stat st {};
    if ((r.flags & kOverFile) && fstat(fd, &st) == 0) {
      s->overFile = true;
      s->dev = st.st_dev;
      s->ino = st.st_ino;
      NoteSection(st.st_dev, st.st_ino, +1);
    }
  }
  HANDLE h = InsertHandle(s.Detach(), (dwOptions & DUPLICATE_SAME_ACCESS) ? SECTION_ALL_ACCESS : dwDesiredAccess);
  if (!h) return FALSE;
  ServeSections();
  *lpTargetHandle = h;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace qkplat

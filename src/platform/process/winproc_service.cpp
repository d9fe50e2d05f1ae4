// Handles between processes: DuplicateHandle with another process of the layer as the source
// (pulling one of its handles) or as the target (pushing one of ours into it).
//
// Each process of the layer that may be asked serves on the abstract UNIX socket
// "\0qkplat-sections-<uid>-<pid>" (SOCK_SEQPACKET), from one thread that lives as long as the
// process. It starts with the process's first section handle, when the process starts a child,
// and, in a child of CreateProcessW, at load: the parent makes the child's socket (the child binds
// it between fork and exec), so that a handle can be pushed into a child at once after
// CreateProcessW, and is taken when the child's layer has loaded.
//
// A pull names a handle value of the serving process and whether that handle is to be closed
// afterwards (DUPLICATE_CLOSE_SOURCE); the reply describes the object (HandleRecord) and carries
// its descriptor (SCM_RIGHTS), from which the requester makes an object and a handle of its
// own. A push carries a description and a descriptor the same way; the server makes the object
// and answers the new handle's value. Only processes of the same user are served (SO_PEERCRED),
// and the requester checks that the server is the process it asked for. Kinds that do not cross
// (see HandleRecord) give ERROR_NOT_SUPPORTED; a process that does not serve gives
// ERROR_INVALID_HANDLE for a pull and ERROR_NOT_SUPPORTED for a push.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/core/winsys.h"
#include "platform/files/winmap_internal.h"
#include "platform/process/winproc_internal.h"
#include "platform/sync/winobj_internal.h"
#include "platform/sync/wintime.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

constexpr uint32_t kRequestMagic = 0x51534452;  // "RDSQ"
constexpr uint32_t kReplyMagic = 0x51535052;
constexpr uint32_t kPull = 1;
constexpr uint32_t kPush = 2;
constexpr uint32_t kCloseSource = 1;
constexpr size_t kMaxMessage = 16384;

struct Request {
  uint32_t magic;
  uint32_t op;
  uint32_t options;
  uint32_t access;
  uint64_t handle;
  uint32_t inherit;
  uint32_t reserved;
};

struct Reply {
  uint32_t magic;
  uint32_t error;
  uint64_t handle;
};

void SetTimeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One message: a fixed header, then bytes, with at most one descriptor.
bool SendMessage(int c, const void* head, size_t headSize, const std::string& body, int fd) {
  std::string buf(static_cast<const char*>(head), headSize);
  buf += body;
  iovec iov{buf.data(), buf.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &fd, sizeof fd);
  }
  return sendmsg(c, &m, MSG_NOSIGNAL) == ssize_t(buf.size());
}

// Receives one message into *head and *body; *fd gets the descriptor that came with it (or -1).
bool ReceiveMessage(int c, void* head, size_t headSize, std::string* body, int* fd) {
  *fd = -1;
  std::string buf(kMaxMessage, '\0');
  iovec iov{buf.data(), buf.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n = recvmsg(c, &m, MSG_CMSG_CLOEXEC);
  for (cmsghdr* cm = CMSG_FIRSTHDR(&m); n >= 0 && cm; cm = CMSG_NXTHDR(&m, cm))
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS && cm->cmsg_len == CMSG_LEN(sizeof(int)))
      memcpy(fd, CMSG_DATA(cm), sizeof(int));
  if (n < ssize_t(headSize) || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
    return false;
  }
  memcpy(head, buf.data(), headSize);
  body->assign(buf.data() + headSize, size_t(n) - headSize);
  return true;
}

void AnswerPull(int c, const Request& req) {
  HANDLE h = reinterpret_cast<HANDLE>(uintptr_t(req.handle));
  Reply r{kReplyMagic, 0, 0};
  HandleRecord record;
  int fd = -1;
  DWORD access = 0;
  bool inherit = false;
  Ref<KObject> o = IsPseudoHandle(h) ? nullptr : ReferenceHandleEntry(h, &access, &inherit);
  DWORD error = 0;
  if (!o) r.error = ERROR_INVALID_HANDLE;
  else if (!DescribeObject(o.get(), &record, &fd, &error)) r.error = error;
  record.access = access;
  SendMessage(c, &r, sizeof r, r.error ? std::string() : EncodeRecord(record), fd);
  if (fd >= 0) close(fd);
  o = nullptr;
  // Closed after the reply, whatever it was, as the system closes a source handle.
  if ((req.options & kCloseSource) && !IsPseudoHandle(h)) CloseHandle(h);
}

void AnswerPush(int c, const Request& req, const std::string& body, int fd) {
  Reply r{kReplyMagic, 0, 0};
  HandleRecord record;
  if (!DecodeRecord(body, &record)) {
    if (fd >= 0) close(fd);
    r.error = ERROR_INVALID_PARAMETER;
  } else {
    DWORD error = 0;
    Ref<KObject> o = AdoptObject(record, fd, &error);
    HANDLE h = o ? InsertHandle(o.Detach(), req.access, req.inherit != 0) : nullptr;
    if (h) r.handle = uint64_t(reinterpret_cast<uintptr_t>(h));
    else r.error = error ? error : ERROR_NOT_ENOUGH_MEMORY;
  }
  SendMessage(c, &r, sizeof r, std::string(), -1);
}

void Answer(int c) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) return;
  SetTimeout(c, 5);
  Request req{};
  std::string body;
  int fd = -1;
  if (!ReceiveMessage(c, &req, sizeof req, &body, &fd)) return;
  if (req.magic == kRequestMagic && req.op == kPush) {
    AnswerPush(c, req, body, fd);
    return;
  }
  if (fd >= 0) close(fd);
  if (req.magic == kRequestMagic && req.op == kPull) AnswerPull(c, req);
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

// A connection to the service of process `pid`, checked to be that process of this user; -1
// with *error otherwise.
int Connect(DWORD pid, DWORD missing, DWORD* error) {
  int c = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (c < 0) {
    *error = ErrorFromErrno(errno);
    return -1;
  }
  sockaddr_un a{};
  socklen_t len = ServiceAddress(pid_t(pid), getuid(), &a);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(c);
    *error = missing;
    return -1;
  }
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || DWORD(cred.pid) != pid || cred.uid != getuid()) {
    close(c);
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  SetTimeout(c, 30);
  return c;
}

}  // namespace

socklen_t ServiceAddress(pid_t pid, uid_t uid, sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  static const char kPrefix[] = "qkplat-sections-";
  char* p = a->sun_path + 1;  // abstract: the name follows a NUL
  memcpy(p, kPrefix, sizeof kPrefix - 1);
  p += sizeof kPrefix - 1;
  auto decimal = [&p](unsigned long long v) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = char('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) *p++ = digits[--n];
  };
  decimal(uid);
  *p++ = '-';
  decimal(static_cast<unsigned long long>(pid));
  return socklen_t(p - reinterpret_cast<char*>(a));
}

void ServeHandles(int listener) {
  static std::once_flag once;
  bool taken = false;
  std::call_once(once, [&] {
    taken = true;
    int fd = listener;
    if (fd < 0) {
      fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      sockaddr_un a{};
      socklen_t len = ServiceAddress(getpid(), getuid(), &a);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return;
      }
    }
    std::thread(Serve, fd).detach();
  });
  if (!taken && listener >= 0) close(listener);
}

BOOL DuplicateHandleFromProcess(KObject* sourceProcess, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                                LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, bool inherit, DWORD dwOptions) {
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
  DWORD error = ERROR_INVALID_HANDLE;
  int c = pid ? Connect(pid, ERROR_INVALID_HANDLE, &error) : -1;
  if (c < 0) {
    SetLastError(error);
    return FALSE;
  }
  Request req{kRequestMagic, kPull, (dwOptions & DUPLICATE_CLOSE_SOURCE) ? kCloseSource : 0, 0,
              uint64_t(reinterpret_cast<uintptr_t>(hSourceHandle)), 0, 0};
  Reply r{};
  std::string body;
  int fd = -1;
  bool ok;
  {
    OutsideWaitScope outside;  // the other process answers: the automatic clock runs at real rate meanwhile
    ok = SendMessage(c, &req, sizeof req, std::string(), -1) && ReceiveMessage(c, &r, sizeof r, &body, &fd);
  }
  close(c);
  auto fail = [&](DWORD e) {
    if (fd >= 0) close(fd);
    SetLastError(e);
    return FALSE;
  };
  if (!ok || r.magic != kReplyMagic) return fail(ok ? ERROR_INVALID_HANDLE : ERROR_TIMEOUT);
  if (r.error) return fail(r.error);
  HandleRecord record;
  if (!DecodeRecord(body, &record)) return fail(ERROR_INVALID_HANDLE);
  if (!lpTargetHandle) {  // only the source was to be closed
    if (fd >= 0) close(fd);
    return TRUE;
  }
  Ref<KObject> o = AdoptObject(record, fd, &error);
  if (!o) {
    SetLastError(error);
    return FALSE;
  }
  bool section = o->Kind() == ObjectKind::FileMapping;
  HANDLE h = InsertHandle(o.Detach(), (dwOptions & DUPLICATE_SAME_ACCESS) ? record.access : dwDesiredAccess, inherit);
  if (!h) return FALSE;
  if (section) ServeHandles();
  *lpTargetHandle = h;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DuplicateHandleToProcess(KObject* targetProcess, KObject* object, DWORD access, bool inherit, HANDLE* remote) {
  *remote = nullptr;
  HandleRecord record;
  int fd = -1;
  DWORD error = 0;
  DWORD pid = ProcessIdOf(targetProcess);
  if (!pid) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!DescribeObject(object, &record, &fd, &error)) {
    SetLastError(error);
    return FALSE;
  }
  record.access = access;
  int c = Connect(pid, ERROR_NOT_SUPPORTED, &error);  // no peer of ours there
  if (c < 0) {
    close(fd);
    SetLastError(error);
    return FALSE;
  }
  Request req{kRequestMagic, kPush, 0, access, 0, inherit ? 1u : 0u, 0};
  Reply r{};
  std::string body;
  int none = -1;
  bool ok;
  {
    OutsideWaitScope outside;
    ok = SendMessage(c, &req, sizeof req, EncodeRecord(record), fd) && ReceiveMessage(c, &r, sizeof r, &body, &none);
  }
  close(fd);
  close(c);
  if (none >= 0) close(none);
  if (!ok || r.magic != kReplyMagic) {
    SetLastError(ok ? ERROR_INVALID_HANDLE : ERROR_TIMEOUT);
    return FALSE;
  }
  if (r.error) {
    SetLastError(r.error);
    return FALSE;
  }
  *remote = reinterpret_cast<HANDLE>(uintptr_t(r.handle));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace qkplat

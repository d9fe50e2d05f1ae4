// Anonymous pipes: CreatePipe, and the waits that keep a pipe to its nominal size.
//
// A pipe is a host pipe whose two ends are file objects (ReadFile, WriteFile, CloseHandle and
// GetFileType work on them as on any file handle). The host's pipes hold at least a page, more
// than the nominal size a program asks for; a program may rely on a small pipe holding its
// writer back (a child that writes one record per event and expects to block until its parent
// has read it). So the write end remembers the nominal size, and WriteFile first waits until
// the pipe's unread bytes plus its own fit in it: it looks at the unread count (FIONREAD) every
// millisecond of real time, the reader being in another process or thread whose reading nothing
// signals. A size larger than the host pipe's is asked of the host (F_SETPIPE_SZ, at most the
// system's /proc/sys/fs/pipe-max-size), so that a writer does not wait before the pipe holds what
// was asked. Blocked reads and writes of pipes count as waits on something outside the process
// (OutsideWaitScope), so the automatic clock runs at real rate meanwhile.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/files/winfile_internal.h"
#include "platform/core/winsys.h"
#include "platform/sync/wintime.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

constexpr DWORD kDefaultPipeSize = 4096;

// The largest pipe an unprivileged process may ask for.
size_t PipeMaxSize() {
  size_t max = 1 << 20;  // the usual value
  if (FILE* f = fopen("/proc/sys/fs/pipe-max-size", "re")) {
    unsigned long v = 0;
    if (fscanf(f, "%lu", &v) == 1 && v > 0) max = v;
    fclose(f);
  }
  return max;
}

// Grows the host pipe to hold `size` bytes where the system allows it; it stays as it is when it
// holds them already or the host refuses (the limit of the user's pipe pages).
void GrowPipe(int fd, DWORD size) {
  int now = fcntl(fd, F_GETPIPE_SZ);
  if (now < 0 || size_t(now) >= size) return;
  static const size_t max = PipeMaxSize();
  size_t want = std::min<size_t>(size, max);
  if (want > size_t(now)) fcntl(fd, F_SETPIPE_SZ, int(want));
}

}  // namespace

bool WaitForPipeRoom(FileObject* f, size_t length, DWORD* error) {
  size_t room = std::max<size_t>(f->pipeSize, length);
  int unread = 0;
  if (ioctl(f->fd, FIONREAD, &unread) == 0 && size_t(unread) + length <= room) return true;
  OutsideWaitScope outside;  // the reader decides: the automatic clock runs at real rate meanwhile
  for (;;) {
    int unread = 0;
    if (ioctl(f->fd, FIONREAD, &unread) != 0) {
      *error = ErrorFromErrno(errno);
      return false;
    }
    if (size_t(unread) + length <= room) return true;
    pollfd p{f->fd, POLLOUT, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLERR)) {  // every read end is closed
      *error = ERROR_NO_DATA;
      return false;
    }
    timespec ms{0, 1000000};
    nanosleep(&ms, nullptr);
  }
}

ssize_t WriteNoSignal(int fd, const void* data, size_t size) {
  sigset_t pipeSignal, old, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE);
  ssize_t r = write(fd, data, size);
  int e = errno;
  if (r < 0 && e == EPIPE && !wasPending) {
    timespec zero{};
    while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

}  // namespace qkplat

using namespace qkplat;

QKPLAT_API BOOL CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize) {
  if (!hReadPipe || !hWritePipe) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *hReadPipe = *hWritePipe = nullptr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  bool inherit = lpPipeAttributes && lpPipeAttributes->bInheritHandle;
  auto* reader = new FileObject(fds[0], std::string());
  reader->canRead = true;
  reader->pipe = true;
  auto* writer = new FileObject(fds[1], std::string());
  writer->canWrite = true;
  writer->pipe = true;
  writer->pipeSize = nSize ? nSize : kDefaultPipeSize;
  GrowPipe(fds[1], writer->pipeSize);
  HANDLE r = InsertHandle(reader, FILE_GENERIC_READ | FILE_WRITE_ATTRIBUTES, inherit);
  if (!r) {
    writer->Release();
    return FALSE;
  }
  HANDLE w = InsertHandle(writer, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, inherit);
  if (!w) {
    CloseHandle(r);
    return FALSE;
  }
  *hReadPipe = r;
  *hWritePipe = w;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

QKPLAT_API BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                              LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage) {
  if (lpBytesRead) *lpBytesRead = 0;
  if (lpTotalBytesAvail) *lpTotalBytesAvail = 0;
  if (lpBytesLeftThisMessage) *lpBytesLeftThisMessage = 0;
  Ref<FileObject> f = ReferenceFile(hNamedPipe);
  if (!f) return FALSE;
  if (!f->pipe || !f->canRead) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (lpBuffer && nBufferSize) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  int unread = 0;
  if (ioctl(f->fd, FIONREAD, &unread) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  if (lpTotalBytesAvail) *lpTotalBytesAvail = DWORD(unread > 0 ? unread : 0);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

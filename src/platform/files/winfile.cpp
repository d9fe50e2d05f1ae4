// File handles: opening with the system's dispositions, access checks and share modes; reading,
// writing, the file pointer, size, end of file, flushing, type and times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/files/winfile_internal.h"
#include "platform/sync/winsync.h"
#include "platform/sync/wintime.h"
#include "platform/core/winsys.h"

namespace qkplat QKPLAT_EXPORT {

// Every early return in OpenHostFile after the object exists relies on this to give up both the
// share record and the descriptor. The record goes first, while fd still belongs to this object:
// once closed, its number can be handed to another open.
FileObject::~FileObject() {
  UnregisterShare(this);
  close(fd);
}

// The callers below return failure on a null result without setting the last error themselves, so
// the lookup has to have set it.
Ref<FileObject> ReferenceFile(HANDLE h) { return ReferenceHandleAs<FileObject>(h, ObjectKind::File); }

namespace {

// Repeats an open that a signal interrupted. With other failures errno is left as open set it, and
// OpenHostFile picks its fallbacks and error codes from it.
int OpenRetry(const char* path, int flags, mode_t mode) {
  for (;;) {
    int fd = open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

// Looks at the path with stat, derives the host's open flags from the disposition and access,
// opens, registers the share mode, and only then changes contents or attributes. The stat and the
// open are separate steps, so when the file appears or vanishes between them the round starts
// again. On failure the result is null and *error holds the code; on success the returned object
// owns the descriptor.
Ref<FileObject> OpenHostFile(const std::string& native, DWORD access, DWORD share, DWORD disposition,
                             DWORD flagsAndAttributes, DWORD* error, bool* existed) {
  if (existed) *existed = false;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  if (access & GENERIC_ALL) access |= GENERIC_READ | GENERIC_WRITE | DELETE;
  // Execute access counts as read access, so a handle opened with GENERIC_EXECUTE alone passes the
  // canRead test in ReadFile.
  bool wantRead = access & (GENERIC_READ | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE);
  bool wantWrite = access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA);
  bool wantDelete = access & DELETE;
  if (disposition == TRUNCATE_EXISTING && !wantWrite) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // READONLY is left out here because it is kept in the mode bits, set through the creation mode
  // or fchmod below.
  DWORD requested = flagsAndAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);

  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st {};
    bool exists = stat(native.c_str(), &st) == 0;
    // Only ENOENT means that the name is free or missing. Another failure, such as a folder that
    // may not be searched, leaves it unknown whether the file exists, so it is reported at once.
    if (!exists && errno != ENOENT) {
      *error = ErrorFromErrno(errno);
      return nullptr;
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for its other end; it is taken off again
    // once the descriptor exists. O_NOCTTY keeps a terminal from becoming the controlling one, and
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    mode_t mode = 0;
    if (exists) {
      if (disposition == CREATE_NEW) {
        *error = ERROR_FILE_EXISTS;
        return nullptr;
      }
      if (S_ISDIR(st.st_mode)) {
        // A folder opens only for its attributes and times.
        if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || wantWrite ||
            (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS)) {
          *error = ERROR_ACCESS_DENIED;
          return nullptr;
        }
        oflags |= O_RDONLY | O_DIRECTORY;
      } else {
        bool overwrite = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
        // Tested here and not left to open, because the host's mode bits neither stop the
        // superuser nor govern deletion. Overwriting counts as a change even when no write access
        // was asked for.
        if (S_ISREG(st.st_mode) && (wantWrite || wantDelete || overwrite) && IsReadOnly(st, native.c_str())) {
          *error = ERROR_ACCESS_DENIED;
          return nullptr;
        }
        // Refuses when the file has a HIDDEN or SYSTEM bit the caller did not name. Stored 0x6
        // with 0x2 requested leaves 0x6 & ~0x2 = 0x4, so the call fails; with 0x6 requested
        // nothing is left and it goes on.
        if (S_ISREG(st.st_mode) && disposition == CREATE_ALWAYS &&
            (StoredAttributes(native.c_str(), -1) & ~requested & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
          *error = ERROR_ACCESS_DENIED;
          return nullptr;
        }
        // A handle that asks for no read, write or delete access gets an O_PATH descriptor, which
        // needs no permission on the file itself but still serves fstat. Write access asks for
        // O_RDWR first; the write-only fallback follows the open.
        if (wantWrite || overwrite) oflags |= O_RDWR;  // truncation needs a writable descriptor
        else if (wantRead || wantDelete) oflags |= O_RDONLY;
        else oflags |= O_PATH;
      }
    } else {
      if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
        *error = MissingError(native);
        return nullptr;
      }
      // O_EXCL makes the open fail if someone else created the file since the stat, so `created`
      // below is certain and the unlink after a share conflict cannot hit another's file.
      oflags |= O_CREAT | O_EXCL | (wantWrite ? O_RDWR : O_RDONLY);
      // The mode governs later opens only: a file created as 0444 can still be written through
      // this descriptor. The process's umask also applies, so 0666 under umask 022 becomes 0644.
      mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    }
    int fd = OpenRetry(native.c_str(), oflags, mode);
    // Tried only when the caller did not ask to read, since the descriptor then lacks nothing that
    // was requested.
    if (fd < 0 && errno == EACCES && (oflags & O_ACCMODE) == O_RDWR && !wantRead && exists) {
      fd = OpenRetry(native.c_str(), (oflags & ~O_ACCMODE) | O_WRONLY, mode);  // a write-only file
    }
    // The descriptor then merely identifies the file for fstat and the share registration; its
    // data cannot be read through it.
    if (fd < 0 && errno == EACCES && !wantRead && !wantWrite && exists && !S_ISDIR(st.st_mode)) {
      fd = OpenRetry(native.c_str(), (oflags & ~O_ACCMODE) | O_PATH, mode);  // delete access alone
    }
    if (fd < 0) {
      if (errno == EEXIST && !exists) {
        if (disposition == CREATE_NEW) {
          *error = ERROR_FILE_EXISTS;
          return nullptr;
        }
        continue;  // made meanwhile: open it as existing
      }
      // ENOENT for a file that stat did not find either means that a folder on the way is missing,
      // since O_CREAT would have made the file itself; hence ERROR_PATH_NOT_FOUND.
      if (errno == ENOENT && exists) continue;  // removed meanwhile
      *error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
      return nullptr;
    }
    // Reads and writes are expected to block from here on. O_PATH descriptors are skipped because
    // F_SETFL does not work on them.
    if (!(oflags & O_PATH)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    bool created = !exists;
    // Asks the descriptor again, as the path may have come to name another file since the stat.
    // The steps below go by what was really opened.
    if (fstat(fd, &st) != 0) {
      *error = ErrorFromErrno(errno);
      close(fd);
      return nullptr;
    }
    // From here the descriptor belongs to f: the returns below close it by dropping f, and an
    // explicit close would close it twice.
    Ref<FileObject> f = Ref<FileObject>::Adopt(new FileObject(fd, native));
    // These record the access requested, not what the descriptor allows. A handle with
    // GENERIC_WRITE alone usually has an O_RDWR descriptor, yet ReadFile refuses it because
    // canRead is false.
    f->canRead = wantRead;
    f->canWrite = wantWrite;
    f->directory = S_ISDIR(st.st_mode);
    f->regular = S_ISREG(st.st_mode);
    f->overlapped = flagsAndAttributes & FILE_FLAG_OVERLAPPED;
    f->shareMode = share & kShareAll;
    // Devices and pipes take no part in sharing by access. For a file, GENERIC_READ |
    // GENERIC_WRITE gives kShareRead | kShareWrite, which is weighed against the share modes of
    // other handles.
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
      f->shareAccess = (wantRead ? kShareRead : 0) | (wantWrite ? kShareWrite : 0) | (wantDelete ? kShareDelete : 0);
    if (!RegisterShare(f.get(), error)) {
      // A file this call made must not stay behind when the call fails.
      if (created) unlink(native.c_str());
      return nullptr;
    }
    if (!created && S_ISREG(st.st_mode) && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) &&
        st.st_size > 0) {
      // Cutting a mapped file would leave pages with no file behind them, and touching those
      // raises SIGBUS. A file that is already empty skips this check, as nothing is cut.
      if (HasSections(st.st_dev, st.st_ino)) {
        *error = ERROR_USER_MAPPED_FILE;
        return nullptr;
      }
      if (ftruncate(fd, 0) != 0) {
        *error = ErrorFromErrno(errno);
        return nullptr;
      }
    }
    if (S_ISREG(st.st_mode) && (created || disposition == CREATE_ALWAYS)) {
      DWORD ignored = 0;
      // An overwritten file is given exactly the requested bits, even none; a new file with none
      // requested has nothing to store. A failure is ignored, so the open succeeds on file systems
      // that cannot keep the attribute.
      if (requested || !created) SetStoredAttributes(nullptr, fd, requested, &ignored);  // best effort
      // The mode passed to open counts only when a file is created, so an overwritten one is made
      // read-only here: 0644 becomes 0444. The open descriptor keeps its write access.
      if (!created && (flagsAndAttributes & FILE_ATTRIBUTE_READONLY))
        fchmod(fd, st.st_mode & 07777 & ~(S_IWUSR | S_IWGRP | S_IWOTH));
    }
    if (flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (flagsAndAttributes & FILE_FLAG_RANDOM_ACCESS) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    if (existed) *existed = !created;
    return f;
  }
  *error = ERROR_SHARING_VIOLATION;  // the file keeps coming and going
  return nullptr;
}

}  // namespace qkplat

using namespace qkplat;

QKPLAT_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                              DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  (void)hTemplateFile;
  std::string native;
  DWORD error = 0;
  if (!MapFilePath(lpFileName, &native, &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  bool existed = false;
  Ref<FileObject> f =
      OpenHostFile(native, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes, &error, &existed);
  if (!f) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // Detach hands the object's reference over to the handle table. When no handle comes back, the
  // last error is left as InsertHandle set it.
  HANDLE h = InsertHandle(f.Detach(), dwDesiredAccess, lpSecurityAttributes && lpSecurityAttributes->bInheritHandle);
  if (!h) return INVALID_HANDLE_VALUE;
  bool always = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
  // The last error is set on success too, since callers of CREATE_ALWAYS and OPEN_ALWAYS read it
  // to learn whether the file was already there.
  SetLastError(always && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

namespace {

// The most bytes passed to one host call, below Linux's own limit of just under 2 GiB. A request
// for 0xC0000000 bytes takes three rounds.
constexpr size_t kChunk = size_t(1) << 30;

// Moves the file pointer behind a positioned transfer on a handle without overlapped mode.
void CompleteOverlapped(FileObject* f, LPOVERLAPPED ov, uint64_t offset, size_t done, DWORD status) {
  ov->Internal = status == ERROR_SUCCESS ? 0 : ULONG_PTR(status);
  ov->InternalHigh = done;
  // pread and pwrite leave the file pointer alone, so it is moved here: 50 bytes at offset 100
  // leave it at 150.
  if (!f->overlapped) lseek(f->fd, off_t(offset + done), SEEK_SET);
  // Signalled last, so that a thread woken by the event finds the status and count already filled
  // in.
  if (ov->hEvent) SetEvent(ov->hEvent);
}

}  // namespace

QKPLAT_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                         LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  Ref<FileObject> f = ReferenceFile(hFile);
  if (!f) return FALSE;
  // The count must have somewhere to go: either the count pointer or the OVERLAPPED record may be
  // missing, not both. A null buffer is accepted for a request of 0 bytes.
  if ((!lpBuffer && nNumberOfBytesToRead) || (!lpNumberOfBytesRead && !lpOverlapped)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (f->directory) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (!f->canRead) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  char* p = static_cast<char*>(lpBuffer);
  size_t want = nNumberOfBytesToRead, done = 0;
  uint64_t offset = 0;
  // The two halves form one 64-bit offset: OffsetHigh 1 with Offset 0 is 0x100000000, or 4 GiB.
  if (lpOverlapped) offset = (uint64_t(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset;
  bool regular = f->regular;
  DWORD status = ERROR_SUCCESS;
  while (done < want) {
    size_t n = std::min(want - done, kChunk);
    ssize_t r;
    if (lpOverlapped) {
      r = pread(f->fd, p + done, n, off_t(offset + done));
    } else if (!regular) {
      OutsideWaitScope outside;  // a pipe or device: another process or the device decides
      r = read(f->fd, p + done, n);
    } else {
      r = read(f->fd, p + done, n);
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      status = ErrorFromErrno(errno);
      break;
    }
    done += size_t(r);
    // A regular file is read until the request is filled or the file ends. A pipe or device
    // returns after its first successful read, because waiting for the rest could block although
    // data is already there.
    if (r == 0 || !regular) break;
  }
  // The end of the file is an error only with an OVERLAPPED record; without one the call returns
  // TRUE with 0 bytes. A read that got some bytes before the end succeeds in both cases.
  if (status == ERROR_SUCCESS && lpOverlapped && done == 0 && want > 0) status = ERROR_HANDLE_EOF;
  if (status == ERROR_SUCCESS && f->pipe && done == 0 && want > 0) status = ERROR_BROKEN_PIPE;  // no writer left
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = DWORD(done);
  // Runs after a failure too, so the record and its event report the bytes moved before the error.
  if (lpOverlapped) CompleteOverlapped(f.get(), lpOverlapped, offset, done, status);
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return FALSE;
  }
  return TRUE;
}

QKPLAT_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                          LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  Ref<FileObject> f = ReferenceFile(hFile);
  if (!f) return FALSE;
  if ((!lpBuffer && nNumberOfBytesToWrite) || (!lpNumberOfBytesWritten && !lpOverlapped)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (f->directory || !f->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const char* p = static_cast<const char*>(lpBuffer);
  size_t want = nNumberOfBytesToWrite, done = 0;
  uint64_t offset = 0;
  if (lpOverlapped) {
    offset = (uint64_t(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset;
    // The end is looked up once, before the loop, and the rounds then continue from that offset.
    // Another writer extending the file in between is not taken into account.
    if (offset == ~uint64_t(0)) {  // both halves 0xFFFFFFFF: at the end of the file
      struct stat st {};
      offset = fstat(f->fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    }
  }
  DWORD status = ERROR_SUCCESS;
  // When the wait fails, want drops to 0, so the loop is skipped and the common ending reports the
  // status with 0 bytes written.
  if (f->pipe && !WaitForPipeRoom(f.get(), want, &status)) want = 0;
  while (done < want) {
    size_t n = std::min(want - done, kChunk);
    ssize_t r;
    if (lpOverlapped) {
      r = pwrite(f->fd, p + done, n, off_t(offset + done));
    } else if (!f->regular) {
      OutsideWaitScope outside;  // a full pipe waits for its reader
      // Writing to a pipe without readers normally raises SIGPIPE, which ends the process by
      // default. WriteNoSignal is used for pipes so that EPIPE can be turned into ERROR_NO_DATA
      // below.
      r = f->pipe ? WriteNoSignal(f->fd, p + done, n) : write(f->fd, p + done, n);
    } else {
      r = write(f->fd, p + done, n);
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      status = f->pipe && errno == EPIPE ? ERROR_NO_DATA : ErrorFromErrno(errno);
      break;
    }
    // Without this stop, a write that accepts nothing and reports no error would keep the loop
    // running forever.
    if (r == 0) {
      status = ERROR_DISK_FULL;
      break;
    }
    done += size_t(r);
  }
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = DWORD(done);
  if (lpOverlapped) CompleteOverlapped(f.get(), lpOverlapped, offset, done, status);
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return FALSE;
  }
  return TRUE;
}

namespace {

// The new file pointer for a move, or false with the error set.
bool Seek(FileObject* f, int64_t distance, DWORD method, int64_t* result) {
  // Each way of finding the base leaves -1 with errno set when it fails, for instance lseek on a
  // pipe, and the shared test below reports it.
  int64_t base;
  if (method == FILE_BEGIN) {
    base = 0;
  } else if (method == FILE_CURRENT) {
    base = lseek(f->fd, 0, SEEK_CUR);
  } else if (method == FILE_END) {
    struct stat st {};
    base = fstat(f->fd, &st) == 0 ? int64_t(st.st_size) : -1;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (base < 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  int64_t target;
  // From position 10 a distance of -11 gives -1 and is refused. A sum beyond 64 bits gets the same
  // error, and in both cases the pointer has not moved.
  if (__builtin_add_overflow(base, distance, &target) || target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  if (lseek(f->fd, off_t(target), SEEK_SET) < 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  *result = target;
  return true;
}

}  // namespace

QKPLAT_API DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LPLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  Ref<FileObject> f = ReferenceFile(hFile);
  if (!f) return INVALID_SET_FILE_POINTER;
  int64_t distance = int64_t(lDistanceToMove);
  // With a high part the low one is taken as unsigned, so its sign cannot spill into the upper
  // half: high 1 and low -1 give 0x1FFFFFFFF. High -1 and low -1 give a distance of -1.
  if (lpDistanceToMoveHigh)
    distance = int64_t((uint64_t(uint32_t(*lpDistanceToMoveHigh)) << 32) | uint32_t(lDistanceToMove));
  if (!lpDistanceToMoveHigh) {
    // Without the high part the new pointer must fit 32 bits: test before moving.
    int64_t now = lseek(f->fd, 0, SEEK_CUR);
    int64_t target = 0;
    if (!Seek(f.get(), distance, dwMoveMethod, &target)) return INVALID_SET_FILE_POINTER;
    // Seek has already moved the pointer by now, so a target such as 0x100000000 is undone by
    // going back to the position saved before.
    if (target > int64_t(0xFFFFFFFFu)) {
      lseek(f->fd, off_t(now), SEEK_SET);
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
    // A target of exactly 0xFFFFFFFF is allowed and looks like INVALID_SET_FILE_POINTER; the
    // cleared last error tells it from a failure.
    SetLastError(ERROR_SUCCESS);
    return DWORD(target);
  }
  int64_t target = 0;
  if (!Seek(f.get(), distance, dwMoveMethod, &target)) return INVALID_SET_FILE_POINTER;
  *lpDistanceToMoveHigh = LONG(uint64_t(target) >> 32);
  SetLastError(ERROR_SUCCESS);  // so that a low part of 0xFFFFFFFF reads as success
  return DWORD(target);
}

QKPLAT_API BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                                 DWORD dwMoveMethod) {
  Ref<FileObject> f = ReferenceFile(hFile);
  if (!f) return FALSE;
  int64_t target = 0;
  if (!Seek(f.get(), liDistanceToMove.QuadPart, dwMoveMethod, &target)) return FALSE;
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = target;
  return TRUE;
}

QKPLAT_API BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  Ref<FileObject> f = ReferenceFile(hFile);
  if (!f) return FALSE;
  if (!lpFileSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st {};
  if (fstat(f->fd, &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  // Folders, pipes and devices report 0 and the call still succeeds.
  lpFileSize->QuadPart = S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0;
  return TRUE;
}

QKPLAT_API DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
  if (lpFileSizeHigh) *lpFileSizeHigh = DWORD(uint64_t(size.QuadPart) >> 32);
  // A size such as 0x1FFFFFFFF has a low part equal to INVALID_FILE_SIZE, so the last error is
  // cleared to mark it as a real size.
  if (DWORD(size.QuadPart) == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return DWORD(size.QuadPart);
}

QKPLAT_API BOOL SetEndOfFile(HANDLE hFile) {
  Ref<FileObject> f = ReferenceFile(hFile);
  if (!f) return FALSE;
  if (!f->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  struct stat st {};
  off_t pos = lseek(f->fd, 0, SEEK_CUR);
  if (pos < 0 || fstat(f->fd, &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  // Only shrinking is barred by a mapped section; a pointer at or past the present end leaves the
  // mapped pages backed.
  if (pos < st.st_size && HasSections(st.st_dev, st.st_ino)) {
    SetLastError(ERROR_USER_MAPPED_FILE);
    return FALSE;
  }
  // Works in both directions: with the pointer past the end the file grows, and the added part
  // reads as zeros.
  if (ftruncate(f->fd, pos) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

QKPLAT_API BOOL FlushFileBuffers(HANDLE hFile) {
  Ref<FileObject> f = ReferenceFile(hFile);
  if (!f) return FALSE;
  if (!f->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // EINVAL comes from objects that cannot be synchronised, such as pipes, and EROFS from read-only
  // file systems. Neither has anything to flush, so both count as success.
  if (fsync(f->fd) != 0 && errno != EINVAL && errno != EROFS) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

QKPLAT_API DWORD GetFileType(HANDLE hFile) {
  Ref<FileObject> f = ReferenceFile(hFile);
  if (!f) return FILE_TYPE_UNKNOWN;
  struct stat st {};
  if (fstat(f->fd, &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FILE_TYPE_UNKNOWN;
  }
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  // FILE_TYPE_UNKNOWN is also the failure value; a last error of ERROR_SUCCESS says that the type
  // really is unknown.
  SetLastError(ERROR_SUCCESS);
  return FILE_TYPE_UNKNOWN;
}

QKPLAT_API BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                            LPFILETIME lpLastWriteTime) {
  Ref<FileObject> f = ReferenceFile(hFile);
  if (!f) return FALSE;
  FileTimes t{};
  // AT_EMPTY_PATH makes the query refer to the open descriptor instead of a name, so a file
  // renamed since it was opened still answers.
  if (!TimesOf(f->fd, "", AT_EMPTY_PATH, &t)) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  if (lpCreationTime) *lpCreationTime = t.creation;
  if (lpLastAccessTime) *lpLastAccessTime = t.access;
  if (lpLastWriteTime) *lpLastWriteTime = t.write;
  return TRUE;
}

QKPLAT_API BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                            const FILETIME* lpLastWriteTime) {
  (void)lpCreationTime;  // the host keeps no settable creation time
  Ref<FileObject> f = ReferenceFile(hFile);
  if (!f) return FALSE;
  if (!f->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  auto timeOf = [](const FILETIME* ft) {
    timespec ts{};
    // A null pointer, a time of zero and one with all bits set each mean "leave it", which
    // UTIME_OMIT tells futimens for that entry alone.
    bool keep = !ft || (ft->dwLowDateTime == 0 && ft->dwHighDateTime == 0) ||
                (ft->dwLowDateTime == 0xFFFFFFFFu && ft->dwHighDateTime == 0xFFFFFFFFu);
    if (keep) {
      ts.tv_nsec = UTIME_OMIT;
      return ts;
    }
    return TimespecFromFileTime(*ft);
  };
  // futimens takes the access time first and the modification time second.
  timespec times[2] = {timeOf(lpLastAccessTime), timeOf(lpLastWriteTime)};
  if (futimens(f->fd, times) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

QKPLAT_API BOOL DeviceIoControl(HANDLE hDevice, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD lpBytesReturned,
                                LPOVERLAPPED) {
  if (lpBytesReturned) *lpBytesReturned = 0;
  // The handle is looked up first so that a bad one fails with the lookup's error and not with
  // ERROR_INVALID_FUNCTION; the two serial-line calls below do the same.
  if (!ReferenceHandle(hDevice)) return FALSE;
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

QKPLAT_API BOOL GetCommState(HANDLE hFile, LPDCB) {
  if (!ReferenceHandle(hFile)) return FALSE;
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

QKPLAT_API BOOL SetCommState(HANDLE hFile, LPDCB) {
  if (!ReferenceHandle(hFile)) return FALSE;
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

// C library streams with the system's names, modes, sharing and text mode; removing, renaming,
// splitting and joining paths.
#include "platform/files/wincrt.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/files/winfile_internal.h"
#include "platform/core/winsys.h"

using namespace qkplat;

namespace {

// Many errors share one errno, so the result can't be mapped back. ERROR_ALREADY_EXISTS gives
// EACCES while ERROR_FILE_EXISTS gives EEXIST, and an unlisted code ends up as EINVAL.
int ErrnoFromError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ALREADY_EXISTS:
    case ERROR_USER_MAPPED_FILE:
      return EACCES;
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EINVAL;
  }
}

// The cookie behind a FILE made by Open. It holds a reference to the file object, whose fd the
// callbacks below use, until StreamClose deletes it.
struct Stream {
  Ref<FileObject> file;
  bool text = false;
};

ssize_t StreamRead(void* cookie, char* buf, size_t size) {
  auto* s = static_cast<Stream*>(cookie);
  int fd = s->file->fd;
  if (!s->text) {
    for (;;) {
      ssize_t r = read(fd, buf, size);
      if (r >= 0 || errno != EINTR) return r;
    }
  }
  // Text: "\r\n" becomes '\n'; Ctrl-Z ends the data (the position stays on it).
  size_t out = 0;
  while (out < size) {
    char c;
    ssize_t r = read(fd, &c, 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Hands over the bytes already converted; returning -1 here would lose them, as the file
      // position has moved past them.
      return out ? ssize_t(out) : -1;
    }
    if (r == 0) break;
    if (c == 0x1A) {
      // Stepping back makes the next read meet the same byte and report the end again.
      lseek(fd, -1, SEEK_CUR);
      break;
    }
    if (c == '\r') {
      off_t pos = lseek(fd, 0, SEEK_CUR);
      char next = 0;
      // pread peeks without moving the position, so a '\r' not followed by '\n' is delivered
      // unchanged and the next byte is still read normally. The pair "\r\n" is consumed whole.
      if (pos >= 0 && pread(fd, &next, 1, pos) == 1 && next == '\n') {
        lseek(fd, 1, SEEK_CUR);
        c = '\n';
      }
    }
    buf[out++] = c;
    if (c == '\n') break;  // a line at a time keeps the reads short
  }
  return ssize_t(out);
}

// Continues after short writes and interrupted calls. On false, part of the data may already be in
// the file.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

ssize_t StreamWrite(void* cookie, const char* buf, size_t size) {
  auto* s = static_cast<Stream*>(cookie);
  if (!s->text) return WriteAll(s->file->fd, buf, size) ? ssize_t(size) : -1;
  std::string out;
  out.reserve(size + size / 16 + 2);
  for (size_t i = 0; i < size; ++i) {
    if (buf[i] == '\n') out += '\r';
    out += buf[i];
  }
  // Reports the caller's byte count, not the expanded one: "a\nb" writes four bytes but returns 3,
  // since stdio doesn't expect more than it passed in.
  return WriteAll(s->file->fd, out.data(), out.size()) ? ssize_t(size) : -1;
}

// Offsets count raw file bytes, so in text mode a "\r\n" counts as two. The new position goes back
// through offset, as fopencookie requires.
int StreamSeek(void* cookie, off64_t* offset, int whence) {
  auto* s = static_cast<Stream*>(cookie);
  off_t r = lseek(s->file->fd, off_t(*offset), whence);
  if (r < 0) return -1;
  *offset = r;
  return 0;
}

int StreamClose(void* cookie) {
  delete static_cast<Stream*>(cookie);
  return 0;
}

FILE* Open(LPCWSTR filename, LPCWSTR mode, int shflag) {
  if (!filename || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  DWORD share;
  // The deny flags are turned into their opposite: what is not denied to others is shared.
  switch (shflag & ~_SH_SECURE) {
    case _SH_DENYRW:
      share = 0;
      break;
    case _SH_DENYWR:
      share = FILE_SHARE_READ;
      break;
    case _SH_DENYRD:
      share = FILE_SHARE_WRITE;
      break;
    case _SH_DENYNO:
      share = FILE_SHARE_READ | FILE_SHARE_WRITE;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  // Mode.
  const WCHAR* m = mode;
  while (*m == u' ') ++m;
  DWORD access, disposition;
  // Text mode is the default; only a 'b' turns it off.
  bool append = false, plus = false, text = true, exclusive = false, sawTranslation = false;
  switch (*m++) {
    case u'r':
      disposition = OPEN_EXISTING;
      break;
    case u'w':
      disposition = CREATE_ALWAYS;
      break;
    case u'a':
      disposition = OPEN_ALWAYS;
      append = true;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  for (; *m && *m != u','; ++m) {
    switch (*m) {
      case u'+':
        if (plus) {
          errno = EINVAL;
          return nullptr;
        }
        plus = true;
        break;
      case u'b':
      case u't':
        if (sawTranslation) {
          errno = EINVAL;
          return nullptr;
        }
        sawTranslation = true;
        text = *m == u't';
        break;
      case u'x':
        exclusive = true;
        break;
      // These letters and spaces are accepted but have no effect.
      case u'c':
      case u'n':
      case u'N':
      case u'S':
      case u'R':
      case u'T':
      case u'D':
      case u' ':
        break;
      default:
        errno = EINVAL;
        return nullptr;
    }
  }
  if (*m == u',' || (exclusive && disposition != CREATE_ALWAYS)) {  // ",ccs=" encodings are not supported
    errno = EINVAL;
    return nullptr;
  }
  if (exclusive) disposition = CREATE_NEW;
  // Only 'r' leaves OPEN_EXISTING here, so any other mode writes, and reads only with '+'. "w+b"
  // gets both kinds of access.
  bool reading = disposition == OPEN_EXISTING || plus;
  bool writing = disposition != OPEN_EXISTING || plus;
  access = (reading ? GENERIC_READ : 0) | (writing ? GENERIC_WRITE : 0);

  std::string native;
  DWORD error = 0;
  if (!MapFilePath(filename, &native, &error)) {
    errno = ErrnoFromError(error);
    return nullptr;
  }
  Ref<FileObject> file = OpenHostFile(native, access, share, disposition, FILE_ATTRIBUTE_NORMAL, &error);
  if (!file) {
    errno = ErrnoFromError(error);
    return nullptr;
  }
  // With O_APPEND the kernel puts each write at the end of the file, even after a seek.
  if (append) fcntl(file->fd, F_SETFL, fcntl(file->fd, F_GETFL) | O_APPEND);
  auto* s = new Stream{file, text};
  // Only tells stdio which directions are allowed. Creating or truncating was settled by
  // disposition, so "w" is harmless for an append stream.
  const char* hostMode = reading && writing ? "r+" : reading ? "r" : "w";
  FILE* f = fopencookie(s, hostMode, cookie_io_functions_t{StreamRead, StreamWrite, StreamSeek, StreamClose});
  if (!f) {
    // StreamClose never runs when no FILE was made, so the cookie must be freed here.
    delete s;
    errno = ENOMEM;
    return nullptr;
  }
  // A buffer would hold translated bytes, whose count differs from the raw bytes in the file, and
  // stdio could not derive the right position from it.
  if (text) setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// Converts to the ANSI code page in two calls, the first just for the size. Returns the number of
// UTF-16 units, not bytes, or -1. Empty text returns early because WideCharToMultiByte treats a
// zero length as an error.
int WriteWide(FILE* stream, std::u16string_view text) {
  if (text.empty()) return 0;
  int n = WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return -1;
  std::string bytes(size_t(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), bytes.data(), n, nullptr, nullptr);
  return fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() ? int(text.size()) : -1;
}

}  // namespace

QKPLAT_API FILE* _wfopen(LPCWSTR filename, LPCWSTR mode) { return Open(filename, mode, _SH_DENYNO); }

QKPLAT_API errno_t _wfopen_s(FILE** pFile, LPCWSTR filename, LPCWSTR mode) {
  if (!pFile) return errno = EINVAL;
  *pFile = Open(filename, mode, _SH_DENYNO);
  return *pFile ? 0 : errno;
}

QKPLAT_API FILE* _wfsopen(LPCWSTR filename, LPCWSTR mode, int shflag) { return Open(filename, mode, shflag); }

QKPLAT_API int _wremove(LPCWSTR path) {
  if (DeleteFileW(path)) return 0;
  errno = ErrnoFromError(GetLastError());
  return -1;
}

QKPLAT_API int _wrename(LPCWSTR oldname, LPCWSTR newname) {
  // The flag permits a move to another volume by copying. Without the replace flag, an existing
  // target makes the call fail.
  if (MoveFileExW(oldname, newname, MOVEFILE_COPY_ALLOWED)) return 0;
  errno = ErrnoFromError(GetLastError());
  return -1;
}

// "C:\dir\a.tar.gz" splits into "C:", "\dir\", "a.tar" and ".gz". A part that isn't wanted is
// passed as a null buffer with size 0; one without the other is EINVAL.
QKPLAT_API errno_t _wsplitpath_s(LPCWSTR path, LPWSTR drive, size_t driveNumberOfElements, LPWSTR dir,
                                 size_t dirNumberOfElements, LPWSTR fname, size_t nameNumberOfElements, LPWSTR ext,
                                 size_t extNumberOfElements) {
  struct Part {
    LPWSTR buffer;
    size_t size;
  } parts[4] = {{drive, driveNumberOfElements}, {dir, dirNumberOfElements}, {fname, nameNumberOfElements},
                {ext, extNumberOfElements}};
  auto clear = [&] {
    for (Part& p : parts)
      if (p.buffer && p.size) p.buffer[0] = 0;
  };
  bool consistent = true;
  for (Part& p : parts)
    if (!p.buffer != !p.size) consistent = false;
  if (!path || !consistent) {
    clear();
    return errno = EINVAL;
  }
  std::u16string_view s(path);
  std::u16string_view values[4];
  if (s.size() >= 2 && s[1] == u':') {
    values[0] = s.substr(0, 2);
    s.remove_prefix(2);
  }
  size_t sep = s.find_last_of(u"\\/");
  if (sep != std::u16string_view::npos) {
    values[1] = s.substr(0, sep + 1);
    s.remove_prefix(sep + 1);
  }
  // The directory is already cut off, so its dots don't count. A name such as ".profile" is all
  // extension and leaves fname empty.
  size_t dot = s.rfind(u'.');
  if (dot != std::u16string_view::npos) {
    values[3] = s.substr(dot);
    s = s.substr(0, dot);
  }
  values[2] = s;
  // All sizes are checked before anything is copied, so a failure leaves no partial result. The
  // terminator needs a place too: "C:" takes a buffer of 3.
  for (int i = 0; i < 4; ++i)
    if (parts[i].buffer && values[i].size() >= parts[i].size) {
      clear();
      return errno = ERANGE;
    }
  for (int i = 0; i < 4; ++i)
    if (parts[i].buffer) {
      std::copy(values[i].begin(), values[i].end(), parts[i].buffer);
      parts[i].buffer[values[i].size()] = 0;
    }
  return 0;
}

// Only the first character of drive is used, and a missing separator or dot is added: "C:",
// "\dir", "a", "txt" give "C:\dir\a.txt". Building in out first lets the parts point into path.
QKPLAT_API errno_t _wmakepath_s(LPWSTR path, size_t sizeInWords, LPCWSTR drive, LPCWSTR dir, LPCWSTR fname,
                                LPCWSTR ext) {
  if (!path || !sizeInWords) return errno = EINVAL;
  std::u16string out;
  if (drive && *drive) {
    out += drive[0];
    out += u':';
  }
  if (dir && *dir) {
    out += dir;
    if (out.back() != u'\\' && out.back() != u'/') out += u'\\';
  }
  if (fname) out += fname;
  if (ext && *ext) {
    if (*ext != u'.') out += u'.';
    out += ext;
  }
  if (out.size() >= sizeInWords) {
    path[0] = 0;
    return errno = ERANGE;
  }
  memcpy(path, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
  return 0;
}

QKPLAT_API int qkvfwprintf(FILE* stream, LPCWSTR format, va_list args) {
  if (!stream || !format) {
    errno = EINVAL;
    return -1;
  }
  std::u16string text;
  va_list copy;
  // Formatting uses up the copy, so the caller's args stays where it was.
  va_copy(copy, args);
  int n = FormatW(text, format, copy);
  va_end(copy);
  if (n < 0) {
    errno = EINVAL;
    return -1;
  }
  return WriteWide(stream, text);
}

QKPLAT_API int qkfputws(LPCWSTR str, FILE* stream) {
  if (!stream || !str) {
    errno = EINVAL;
    return -1;
  }
  // WriteWide returns a count, so zero for an empty string is still a success.
  return WriteWide(stream, str) < 0 ? -1 : 0;
}

namespace {
std::atomic<_purecall_handler> g_purecallHandler{nullptr};
}  // namespace

QKPLAT_API _purecall_handler _set_purecall_handler(_purecall_handler function) {
  // Swapping in one atomic step means two threads setting handlers can't both get the same
  // previous one.
  return g_purecallHandler.exchange(function);
}

QKPLAT_API _purecall_handler _get_purecall_handler(void) { return g_purecallHandler.load(); }

QKPLAT_API void _purecall(void) {
  // The handler is loaded once, so a concurrent reset can't turn it null between test and call. If
  // it returns, the process still aborts.
  if (_purecall_handler handler = g_purecallHandler.load()) handler();
  abort();
}

// Handles that cross to another process: describing an object of ours for another process, and
// making our own object from such a description. Used by handle inheritance (the variables a
// child of CreateProcessW reads when the layer loads, below) and by DuplicateHandle between
// processes (process/winproc_service.cpp).
//
// A file or pipe end crosses as its descriptor (the same open file, so that the file pointer is
// shared as between duplicated handles), an unnamed section as the descriptor of its memory or
// file, a named object (section, event, mutex, semaphore) by its name, which the receiver opens;
// a new opening of the name's segment, with its own read lock, travels with it, so that the name
// lives on until the receiver has opened it even when the sender closes its handle at once.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/core/qkplat_internal.h"
#include "platform/files/winmap_internal.h"
#include "platform/process/winproc_internal.h"
#include "platform/sync/winobj_internal.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

constexpr uint32_t kRead = 1;
constexpr uint32_t kWrite = 2;
constexpr uint32_t kOverlapped = 4;
constexpr uint32_t kDirectory = 8;
constexpr uint32_t kRegular = 0x10;
constexpr uint32_t kNamed = 0x20;
constexpr uint32_t kOverFile = 0x40;
constexpr uint32_t kPipe = 0x80;
constexpr size_t kMaxText = 8192;

int DupHigh(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// A new opening of a named object's segment with a read lock of its own.
int KeeperOf(int segmentFd, DWORD* error) {
  std::string self = "/proc/self/fd/" + std::to_string(segmentFd);
  int fd = open(self.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0 && fd < 3) {
    int high = DupHigh(fd);
    close(fd);
    fd = high;
  }
  if (fd < 0 || !LockFirstByte(fd, F_RDLCK, true)) {
    *error = fd < 0 ? ErrorFromErrno(errno) : ERROR_ACCESS_DENIED;
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

uint32_t Get32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool FromHex(std::string_view hex, std::string* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = HexDigit(hex[i]), b = HexDigit(hex[i + 1]);
    if (a < 0 || b < 0) return false;
    *out += char(a * 16 + b);
  }
  return true;
}

const char* KindName(uint32_t kind) {
  switch (ObjectKind(kind)) {
    case ObjectKind::File:
      return "file";
    case ObjectKind::FileMapping:
      return "section";
    case ObjectKind::Event:
      return "event";
    case ObjectKind::Mutex:
      return "mutex";
    case ObjectKind::Semaphore:
      return "semaphore";
    default:
      return "other";
  }
}

// A decimal number of at most `digits` digits, the whole text.
bool Decimal(std::string_view text, size_t digits, uint64_t* value) {
  if (text.empty() || text.size() > digits) return false;
  *value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + uint64_t(c - '0');
  }
  return true;
}

}  // namespace

bool DescribeObject(KObject* object, HandleRecord* r, int* fd, DWORD* error) {
  *fd = -1;
  *r = HandleRecord{};
  r->kind = uint32_t(object->Kind());
  switch (object->Kind()) {
    case ObjectKind::File: {
      auto* f = static_cast<FileObject*>(object);
      r->flags = (f->canRead ? kRead : 0) | (f->canWrite ? kWrite : 0) | (f->overlapped ? kOverlapped : 0) |
                 (f->directory ? kDirectory : 0) | (f->regular ? kRegular : 0) | (f->pipe ? kPipe : 0);
      r->pipeSize = f->pipeSize;
      r->text = f->path;
      *fd = DupHigh(f->fd);
      break;
    }
    case ObjectKind::FileMapping: {
      auto* s = static_cast<SectionObject*>(object);
      r->size = s->size;
      r->protect = s->protect;
      r->flags = s->overFile ? kOverFile : 0;
      if (!s->key.empty()) {
        r->flags |= kNamed;
        r->text = s->key;
        *fd = KeeperOf(s->nameFd, error);
        if (*fd < 0) return false;
      } else {
        *fd = DupHigh(s->fd);
      }
      break;
    }
    case ObjectKind::Event:
    case ObjectKind::Mutex:
    case ObjectKind::Semaphore: {
      auto* s = static_cast<SyncObject*>(object);
      if (!s->AsShared()) {
        *error = ERROR_NOT_SUPPORTED;  // an unnamed object lives in this process alone
        return false;
      }
      r->flags = kNamed;
      r->text = s->Key();
      *fd = KeeperOf(s->AsShared()->Fd(), error);
      if (*fd < 0) return false;
      break;
    }
    default:
      *error = ERROR_NOT_SUPPORTED;
      return false;
  }
  if (*fd < 0) {
    *error = ErrorFromErrno(errno);
    return false;
  }
  return true;
}

Ref<KObject> AdoptObject(const HandleRecord& r, int fd, DWORD* error) {
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{fd};
  if (fd < 0) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  switch (ObjectKind(r.kind)) {
    case ObjectKind::File: {
      // What the descriptor is, the descriptor says: a sender's flag cannot make a pipe of a file.
      struct stat st {};
      if (fstat(fd, &st) != 0) {
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
      }
      auto* f = new FileObject(fd, r.text);
      closer.fd = -1;
      f->canRead = r.flags & kRead;
      f->canWrite = r.flags & kWrite;
      f->overlapped = r.flags & kOverlapped;
      f->directory = (r.flags & kDirectory) && S_ISDIR(st.st_mode);
      f->regular = (r.flags & kRegular) && S_ISREG(st.st_mode);
      f->pipe = (r.flags & kPipe) && S_ISFIFO(st.st_mode);
      f->pipeSize = r.pipeSize;
      // The sender's opening keeps its part in sharing (its locks travel with the descriptor).
      return Ref<KObject>::Adopt(f);
    }
    case ObjectKind::FileMapping: {
      if (r.flags & kNamed) {
        bool existed = false;
        return OpenNamedSection(r.text, true, nullptr, 0, 0, 0, &existed, error);
      }
      // Views reach the section's whole size: memory or a file that holds less would fault.
      struct stat st {};
      if (r.size == 0 || fstat(fd, &st) != 0 || uint64_t(st.st_size) < r.size) {
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
      }
      Ref<SectionObject> s = Ref<SectionObject>::Adopt(new SectionObject);
      s->fd = fd;
      s->ownsFd = true;
      closer.fd = -1;
      s->size = r.size;
      s->protect = r.protect;
      if (r.flags & kOverFile) {
        s->overFile = true;
        s->dev = st.st_dev;
        s->ino = st.st_ino;
        NoteSection(st.st_dev, st.st_ino, +1);
      }
      return s;
    }
    case ObjectKind::Event:
    case ObjectKind::Mutex:
    case ObjectKind::Semaphore: {
      bool existed = false;
      SyncObject* o = OpenNamedSync(r.text, ObjectKind(r.kind), true, SyncState{}, &existed, error);
      return o ? Ref<KObject>::Adopt(o) : nullptr;
    }
    default:
      *error = ERROR_NOT_SUPPORTED;
      return nullptr;
  }
}

std::string EncodeRecord(const HandleRecord& r) {
  std::string out;
  Put32(out, r.kind);
  Put32(out, r.flags);
  Put32(out, r.access);
  Put32(out, r.protect);
  Put32(out, r.pipeSize);
  Put32(out, uint32_t(r.size));
  Put32(out, uint32_t(r.size >> 32));
  Put32(out, uint32_t(r.text.size()));
  return out + r.text;
}

bool DecodeRecord(std::string_view bytes, HandleRecord* r) {
  constexpr size_t kFixed = 32;
  if (bytes.size() < kFixed) return false;
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  uint32_t length = Get32(p + 28);
  if (length > kMaxText || bytes.size() != kFixed + length) return false;
  r->kind = Get32(p);
  r->flags = Get32(p + 4);
  r->access = Get32(p + 8);
  r->protect = Get32(p + 12);
  r->pipeSize = Get32(p + 16);
  r->size = uint64_t(Get32(p + 20)) | uint64_t(Get32(p + 24)) << 32;
  r->text.assign(bytes.substr(kFixed));
  return true;
}

std::string InheritEntry(HANDLE value, int fd, const HandleRecord& record) {
  static const char digits[] = "0123456789abcdef";
  std::string out = std::to_string(uintptr_t(value)) + ":" + std::to_string(fd) + ":" + KindName(record.kind) + ":";
  for (unsigned char b : EncodeRecord(record)) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool ParseInheritEntry(std::string_view entry, HANDLE* value, int* fd, HandleRecord* record) {
  size_t a = entry.find(':');
  size_t b = a == std::string_view::npos ? a : entry.find(':', a + 1);
  size_t c = b == std::string_view::npos ? b : entry.find(':', b + 1);
  uint64_t v = 0, f = 0;
  std::string bytes;
  if (c == std::string_view::npos || !Decimal(entry.substr(0, a), 10, &v) || v >= (uint64_t(1) << 31) ||
      !Decimal(entry.substr(a + 1, b - a - 1), 9, &f) || f < 3 || f > INT32_MAX ||
      !FromHex(entry.substr(c + 1), &bytes) || !DecodeRecord(bytes, record))
    return false;
  *value = reinterpret_cast<HANDLE>(uintptr_t(v));
  *fd = int(f);
  return true;
}

// ---- generalized UTF-8 ---------------------------------------------------------------------
std::string ToWtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string FromWtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (!ok) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    uint32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    i += len;
    if (c >= 0x10000) {
      out += char16_t(0xD800 + ((c - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

// ---- what a child of CreateProcessW takes over when the layer loads -------------------------
namespace {

std::u16string* g_commandLine = nullptr;
int g_comChannel = -1;

void AdoptInherited(std::string_view entry) {
  HANDLE value = nullptr;
  int fd = -1;
  HandleRecord r;
  struct stat st {};
  if (!ParseInheritEntry(entry, &value, &fd, &r) || fstat(fd, &st) != 0) return;
  DWORD error = 0;
  Ref<KObject> o = AdoptObject(r, fd, &error);
  if (o) InsertHandleAt(value, o.Detach(), r.access, true);
}

bool IsListeningSocket(int fd) {
  int listening = 0, domain = 0;
  socklen_t n = sizeof listening, m = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) == 0 && listening &&
         getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &m) == 0 && domain == AF_UNIX;
}

// The variables are read once, and removed, so that programs this one starts by other means do
// not take them for theirs.
__attribute__((constructor)) void TakeOverFromParent() {
  const char* child = getenv(kChildVar);
  if (!child) return;
  bool mine = strtoll(child, nullptr, 10) == getpid();
  if (mine) {
    if (const char* line = getenv(kCmdLineVar)) g_commandLine = new std::u16string(FromWtf8(line));
    if (const char* inherit = getenv(kInheritVar)) {
      std::string_view list(inherit);
      while (!list.empty()) {
        size_t comma = list.find(',');
        AdoptInherited(list.substr(0, comma));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      }
    }
    if (const char* com = getenv(kComVar)) {
      long fd = strtol(com, nullptr, 10);
      int type = 0, domain = 0;
      socklen_t n = sizeof type, m = sizeof domain;
      if (fd >= 3 && getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &n) == 0 && type == SOCK_SEQPACKET &&
          getsockopt(int(fd), SOL_SOCKET, SO_DOMAIN, &domain, &m) == 0 && domain == AF_UNIX) {
        fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        g_comChannel = int(fd);
      }
    }
    if (const char* agent = getenv(kAgentVar)) {
      long fd = strtol(agent, nullptr, 10);
      if (fd >= 3 && IsListeningSocket(int(fd))) {
        fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        ServeHandles(int(fd));
      }
    }
  }
  for (const char* name : {kChildVar, kCmdLineVar, kInheritVar, kAgentVar, kComVar}) unsetenv(name);
}

}  // namespace

int InheritedComChannel() { return g_comChannel; }

LPWSTR InheritedCommandLine() { return g_commandLine ? g_commandLine->data() : nullptr; }

}  // namespace qkplat

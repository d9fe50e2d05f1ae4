// The registry files.
//
// Each root key has one file in the registry folder: HKCR.qkreg (HKEY_CLASSES_ROOT), HKCU.qkreg
// (HKEY_CURRENT_USER) and HKLM.qkreg (HKEY_LOCAL_MACHINE), with a lock file "<file>.lock" beside
// it. A file is UTF-8 text, one record per line, fields separated by one blank:
//
//   QKREG 1                       first line: format and version
//   N <next id>                   the next key id to hand out (decimal)
//   K <id> <last write> <path>    a key: its id (decimal; 0 for the root), the time of its last
//                                 change (FILETIME, decimal) and its path from the root: "\" for
//                                 the root itself, else "\Name\Name..."; a parent comes before its
//                                 subkeys, the root first of all
//   V <type> :<name> <data>       a value of the key named by the last K line: its type (decimal),
//                                 its name after ':' (nothing after it for the default value) and
//                                 its data
//   # ...                         a comment
//
// Names are UTF-8, except that '%', blanks, control characters, DEL and unpaired surrogates are
// written as %XXXX, the UTF-16 unit in four hexadecimal digits. The data takes one of four forms:
//
//   s:<text>    the bytes as UTF-16 text, escaped as names are (a terminator shows as %0000);
//               used for REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ and REG_LINK with an even byte count
//   d:<8 hex>   a REG_DWORD of 4 bytes, as a number
//   q:<16 hex>  a REG_QWORD of 8 bytes, as a number
//   x:<hex>     any other data, two digits per byte
//
// Keys are written depth-first, subkeys in enumeration order (names compared in upper case),
// values in the order of their creation. Key ids let an open handle notice that its key was
// deleted, even when a key of the same name was created again since.
//
// Every change is written through: under an exclusive flock of the lock file the current file is
// read again (when it changed), the change applied and the whole file written to a temporary
// file, flushed and renamed over the old one. Readers need no lock: they see one whole file or the
// next. The tree in memory is refreshed whenever the file's identity (device, inode, size, times)
// changed; the loaded file is held open, so that its inode can't be reused unnoticed.
//
// A file that is not in this format is reported on stderr, moved aside to "<file>.corrupt" (or
// "<file>.corrupt.N") and the root key starts empty. When it can't be moved aside, it is left
// alone, the key reads as empty and every change fails with ERROR_BADDB. A file that can't be read
// reads as empty too, and changes fail with ERROR_ACCESS_DENIED.
#include "platform/registry/winreg_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/core/qkplat_internal.h"

namespace qkplat QKPLAT_EXPORT {
namespace reg {

Value* Key::FindValue(std::u16string_view valueName) {
  std::u16string folded = NameKey(valueName);
  for (Value& v : values)
    if (v.name.size() == folded.size() && NameKey(v.name) == folded) return &v;
  return nullptr;
}

Key* Key::FindSubkey(std::u16string_view keyName) {
  auto it = subkeys.find(NameKey(keyName));
  return it == subkeys.end() ? nullptr : it->second.get();
}

uint64_t FileTimeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ((uint64_t)ts.tv_sec + 11644473600ull) * 10000000ull + (uint64_t)ts.tv_nsec / 100;
}

namespace {

const char kHex[] = "0123456789abcdef";

void AppendEscapedUnit(std::string& out, char16_t c) {
  static const char kUpper[] = "0123456789ABCDEF";
  out += '%';
  out += kUpper[(c >> 12) & 15];
  out += kUpper[(c >> 8) & 15];
  out += kUpper[(c >> 4) & 15];
  out += kUpper[c & 15];
}

std::string EncodeText(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((uint32_t(c) - 0xD800) << 10) + (uint32_t(s[i + 1]) - 0xDC00));
      ++i;
    } else if (c <= 0x20 || c == 0x7F || c == u'%' || (c >= 0xD800 && c <= 0xDFFF)) {
      AppendEscapedUnit(out, c);
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reverse of EncodeText; false for anything EncodeText would not have written.
bool DecodeText(std::string_view s, std::u16string& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = (unsigned char)s[i];
    if (b == '%') {
      if (i + 5 > s.size()) return false;
      uint32_t u = 0;
      for (size_t k = 1; k <= 4; ++k) {
        int d = HexDigit(s[i + k]);
        if (d < 0) return false;
        u = (u << 4) | (uint32_t)d;
      }
      out += char16_t(u);
      i += 5;
      continue;
    }
    if (b <= 0x20 || b == 0x7F) return false;
    int32_t c = qkplat::DecodeUtf8(s, &i);
    if (c < 0) return false;
    AppendUtf16(out, uint32_t(c));
  }
  return true;
}

bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK;
}

std::string EncodeData(const Value& v) {
  std::string out;
  const std::string& d = v.data;
  if (v.type == REG_DWORD && d.size() == 4) {
    uint32_t x;
    memcpy(&x, d.data(), 4);
    char buf[16];
    snprintf(buf, sizeof buf, "d:%08x", x);
    return buf;
  }
  if (v.type == REG_QWORD && d.size() == 8) {
    uint64_t x;
    memcpy(&x, d.data(), 8);
    char buf[24];
    snprintf(buf, sizeof buf, "q:%016llx", (unsigned long long)x);
    return buf;
  }
  if (IsStringType(v.type) && d.size() % 2 == 0) {
    std::u16string units(d.size() / 2, u'\0');
    memcpy(units.data(), d.data(), d.size());
    return "s:" + EncodeText(units);
  }
  out = "x:";
  for (unsigned char b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool ParseHexNumber(std::string_view s, size_t digits, uint64_t& out) {
  if (s.size() != digits) return false;
  out = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    out = (out << 4) | (uint64_t)d;
  }
  return true;
}

bool DecodeData(std::string_view s, std::string& out) {
  out.clear();
  if (s.size() < 2 || s[1] != ':') return false;
  std::string_view body = s.substr(2);
  uint64_t x;
  switch (s[0]) {
    case 'd':
      if (!ParseHexNumber(body, 8, x)) return false;
      out.resize(4);
      {
        uint32_t v = (uint32_t)x;
        memcpy(out.data(), &v, 4);
      }
      return true;
    case 'q':
      if (!ParseHexNumber(body, 16, x)) return false;
      out.resize(8);
      memcpy(out.data(), &x, 8);
      return true;
    case 's': {
      std::u16string units;
      if (!DecodeText(body, units)) return false;
      out.resize(units.size() * 2);
      memcpy(out.data(), units.data(), out.size());
      return true;
    }
    case 'x':
      if (body.size() % 2) return false;
      out.reserve(body.size() / 2);
      for (size_t i = 0; i < body.size(); i += 2) {
        int hi = HexDigit(body[i]), lo = HexDigit(body[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += char((hi << 4) | lo);
      }
      return true;
    default:
      return false;
  }
}

bool ParseDecimal(std::string_view s, uint64_t& out, uint64_t max) {
  if (s.empty() || s.size() > 20) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = (uint64_t)(c - '0');
    if (out > (max - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}

void SplitFields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  size_t start = 0;
  for (;;) {
    size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return;
    }
    fields.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
}

void EmitKey(std::string& out, const Key& key, const std::string& path) {
  out += "K ";
  out += std::to_string(key.id);
  out += ' ';
  out += std::to_string(key.lastWrite);
  out += ' ';
  out += path.empty() ? std::string("\\") : path;
  out += '\n';
  for (const Value& v : key.values) {
    out += "V ";
    out += std::to_string(v.type);
    out += " :";
    out += EncodeText(v.name);
    out += ' ';
    out += EncodeData(v);
    out += '\n';
  }
  for (const auto& [folded, sub] : key.subkeys) EmitKey(out, *sub, path + "\\" + EncodeText(sub->name));
}

}  // namespace

std::string Serialize(const Key& root, uint64_t nextId) {
  std::string out = "QKREG 1\nN " + std::to_string(nextId) + "\n";
  EmitKey(out, root, std::string());
  return out;
}

bool Parse(std::string_view text, Key& root, uint64_t& nextId, size_t& badLine) {
  root = Key{};
  nextId = 1;
  badLine = 1;
  if (text.empty() || text.back() != '\n') {
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    badLine = lines;
    return false;
  }
  std::vector<std::string_view> fields;
  std::vector<std::u16string> comps;
  std::u16string name;
  Key* current = nullptr;
  bool haveRoot = false, haveNext = false;
  uint64_t maxId = 0;
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    badLine = ++lineNo;
    if (lineNo == 1) {
      if (line != "QKREG 1") return false;
      continue;
    }
    if (!line.empty() && line[0] == '#') continue;
    SplitFields(line, fields);
    if (fields[0] == "N") {
      if (fields.size() != 2 || haveNext || !ParseDecimal(fields[1], nextId, UINT64_MAX)) return false;
      haveNext = true;
    } else if (fields[0] == "K") {
      uint64_t id, lastWrite;
      if (fields.size() != 4 || !ParseDecimal(fields[1], id, UINT64_MAX) ||
          !ParseDecimal(fields[2], lastWrite, UINT64_MAX))
        return false;
      std::string_view path = fields[3];
      if (!haveRoot) {
        if (path != "\\" || id != 0) return false;
        root.lastWrite = lastWrite;
        current = &root;
        haveRoot = true;
        continue;
      }
      if (path.size() < 2 || path[0] != '\\' || id == 0) return false;
      comps.clear();
      size_t start = 1;
      for (;;) {
        size_t bs = path.find('\\', start);
        std::string_view comp = path.substr(start, bs == std::string_view::npos ? std::string_view::npos : bs - start);
        // A name holding U+0000 could not be opened by name (it would open its parent again).
        if (!DecodeText(comp, name) || name.empty() || name.size() > kMaxKeyNameLength ||
            name.find_first_of(std::u16string_view(u"\\\0", 2)) != std::u16string::npos)
          return false;
        comps.push_back(name);
        if (comps.size() > kMaxDepth) return false;
        if (bs == std::string_view::npos) break;
        start = bs + 1;
      }
      Key* parent = &root;
      for (size_t i = 0; i + 1 < comps.size(); ++i) {
        parent = parent->FindSubkey(comps[i]);
        if (!parent) return false;
      }
      std::u16string folded = NameKey(comps.back());
      if (parent->subkeys.count(folded)) return false;
      auto key = std::make_unique<Key>();
      key->name = comps.back();
      key->id = id;
      key->lastWrite = lastWrite;
      current = key.get();
      parent->subkeys.emplace(std::move(folded), std::move(key));
      if (id > maxId) maxId = id;
    } else if (fields[0] == "V") {
      uint64_t type;
      if (!current || fields.size() != 4 || !ParseDecimal(fields[1], type, 0xFFFFFFFFu) || fields[2].empty() ||
          fields[2][0] != ':')
        return false;
      Value v;
      v.type = (DWORD)type;
      if (!DecodeText(fields[2].substr(1), v.name) || v.name.size() > kMaxValueNameLength ||
          v.name.find(u'\0') != std::u16string::npos ||
          current->FindValue(v.name) || !DecodeData(fields[3], v.data))
        return false;
      current->values.push_back(std::move(v));
    } else {
      return false;
    }
  }
  if (!haveRoot) return false;
  if (nextId <= maxId) nextId = maxId + 1;
  badLine = 0;
  return true;
}

// ---- Store ------------------------------------------------------------------------------------

namespace {
int64_t Ns(const struct timespec& ts) { return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec; }

bool ReadAll(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, (size_t)n);
  }
}

LONG ErrnoToWin(int e) {
  return (e == EACCES || e == EPERM || e == EROFS) ? (LONG)ERROR_ACCESS_DENIED : (LONG)ERROR_CANTWRITE;
}
}  // namespace

Store::Store(std::string folder, Root root) : folder_(std::move(folder)) {
  static const char* const kNames[kRootCount] = {"HKCR", "HKCU", "HKLM"};
  file_ = folder_ + "/" + kNames[root] + ".qkreg";
  lockFile_ = file_ + ".lock";
}

Store::~Store() {
  if (heldFd_ >= 0) close(heldFd_);
}

int Store::LockFile() {
  if (!MakeFolders(folder_)) return -(errno ? errno : EACCES);
  int fd = open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      close(fd);
      return -e;
    }
  }
  return fd;
}

void Store::SetEmpty() {
  root_ = Key{};
  nextId_ = 1;
  loaded_ = true;
  fileExists_ = false;
  readError_ = 0;
  if (heldFd_ >= 0) close(heldFd_);
  heldFd_ = -1;
}

void Store::Refresh(bool locked) {
  for (int round = 0; round < 4; ++round) {
    struct stat st;
    if (stat(file_.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        if (!loaded_ || fileExists_ || readError_) SetEmpty();
      } else {
        SetEmpty();
        readError_ = ERROR_ACCESS_DENIED;
        loaded_ = false;
      }
      return;
    }
    if (loaded_ && fileExists_ && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_ &&
        Ns(st.st_mtim) == mtimeNs_ && Ns(st.st_ctim) == ctimeNs_)
      return;
    int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ReadAll(fd, text)) {
      // Unreadable: the key reads as empty, and no change may replace what we could not read.
      if (fd >= 0) close(fd);
      SetEmpty();
      readError_ = ERROR_ACCESS_DENIED;
      loaded_ = false;
      return;
    }
    Key tree;
    uint64_t next = 1;
    size_t badLine = 0;
    if (!Parse(text, tree, next, badLine)) {
      if (SetAside(fd, st, badLine, locked)) continue;  // replaced meanwhile: read the new file
      return;
    }
    root_ = std::move(tree);
    nextId_ = next;
    loaded_ = true;
    readError_ = 0;
    if (heldFd_ >= 0) close(heldFd_);
    heldFd_ = fd;
    fileExists_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = st.st_size;
    mtimeNs_ = Ns(st.st_mtim);
    ctimeNs_ = Ns(st.st_ctim);
    return;
  }
  // The file kept changing under us: show nothing and change nothing this time.
  SetEmpty();
  readError_ = ERROR_ACCESS_DENIED;
  loaded_ = false;
}

bool Store::SetAside(int fd, const struct stat& damaged, size_t badLine, bool locked) {
  int lfd = locked ? -1 : LockFile();
  struct stat now;
  bool same = stat(file_.c_str(), &now) == 0 && now.st_dev == damaged.st_dev && now.st_ino == damaged.st_ino;
  if (!same) {
    // The file was replaced since we read it: read the new one.
    if (lfd >= 0) close(lfd);
    close(fd);
    return true;
  }
  std::string aside;
  bool moved = false;
  for (int n = 0; n < 100 && !moved; ++n) {
    aside = file_ + ".corrupt" + (n ? "." + std::to_string(n) : std::string());
    if (renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      moved = true;
    } else if (errno == EINVAL || errno == ENOSYS) {
      struct stat st;
      if (lstat(aside.c_str(), &st) == 0) continue;
      moved = rename(file_.c_str(), aside.c_str()) == 0;
      if (!moved) break;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (lfd >= 0) close(lfd);
  if (moved) {
    fprintf(stderr, "qkplatform: the registry file %s is damaged (line %zu); moved to %s, the key starts empty\n",
            file_.c_str(), badLine, aside.c_str());
    close(fd);
    SetEmpty();
  } else {
    fprintf(stderr,
            "qkplatform: the registry file %s is damaged (line %zu) and could not be moved aside; "
            "it reads as empty and is not written\n",
            file_.c_str(), badLine);
    SetEmpty();
    readError_ = ERROR_BADDB;
    // Remember the damaged file, so that it is neither read nor reported again until it changes.
    heldFd_ = fd;
    fileExists_ = true;
    dev_ = damaged.st_dev;
    ino_ = damaged.st_ino;
    size_ = damaged.st_size;
    mtimeNs_ = Ns(damaged.st_mtim);
    ctimeNs_ = Ns(damaged.st_ctim);
  }
  return false;
}

LONG Store::Read(const std::function<LONG(const Key& root)>& fn) {
  std::lock_guard<std::mutex> guard(mu_);
  Refresh(false);
  return fn(root_);
}

LONG Store::Write(const std::function<LONG(Key& root, Store& store, bool& changed)>& fn) {
  std::lock_guard<std::mutex> guard(mu_);
  int lfd = LockFile();
  if (lfd < 0) return ErrnoToWin(-lfd);
  Refresh(true);
  if (readError_) {
    close(lfd);
    return readError_;
  }
  bool changed = false;
  LONG result = fn(root_, *this, changed);
  if (result == (LONG)ERROR_SUCCESS && changed) {
    int fd = -1;
    int err = ReplaceFileAtomically(file_, Serialize(root_, nextId_), 0600, &fd);
    struct stat st;
    if (err == 0 && fstat(fd, &st) == 0) {
      if (heldFd_ >= 0) close(heldFd_);
      heldFd_ = fd;
      fileExists_ = true;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      size_ = st.st_size;
      mtimeNs_ = Ns(st.st_mtim);
      ctimeNs_ = Ns(st.st_ctim);
    } else {
      if (fd >= 0) close(fd);
      loaded_ = false;  // the tree in memory is ahead of the file: read the file again next time
      if (err) result = ErrnoToWin(err);
    }
  } else if (changed) {
    loaded_ = false;
  }
  close(lfd);
  return result;
}

Store* StoreFor(Root root) {
  static std::mutex mu;
  // Never destroyed: settings may be read and written at exit.
  static auto* stores = new std::map<std::pair<std::string, int>, std::unique_ptr<Store>>;
  std::string folder = RegistryFolder();
  std::lock_guard<std::mutex> guard(mu);
  auto& slot = (*stores)[{folder, (int)root}];
  if (!slot) slot = std::make_unique<Store>(folder, root);
  return slot.get();
}

}  // namespace reg
}  // namespace qkplat

// The desktop trash: items moved into the trash folder of their file system with a record of where
// they came from, so that any trash browser of the desktop lists and restores them.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/core/qkplat_internal.h"
#include "platform/core/winsys.h"
#include "platform/files/winfile_internal.h"
#include "platform/qkext.h"

using namespace qkplat;

namespace {

BOOL TrashFail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

std::string HomeFolder() {
  const char* h = getenv("HOME");
  return h && *h == '/' ? std::string(h) : std::string("/");
}

// The folder of a host path and its last name ("/a/b" -> "/a", "b").
void SplitHost(const std::string& path, std::string* folder, std::string* name) {
  size_t cut = path.find_last_of('/');
  *folder = cut == 0 ? "/" : path.substr(0, cut);
  *name = path.substr(cut + 1);
}

// Makes a folder (and its parents) with owner-only rights; true when it is a folder now.
bool MakeTrashFolders(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string folder, name;
  SplitHost(path, &folder, &name);
  if (folder != path && !MakeTrashFolders(folder)) return false;
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return false;
}

// The top of the file system that holds a folder: the last ancestor on the same device.
std::string TopOfDevice(const std::string& folder, dev_t device) {
  std::string top = folder;
  while (top != "/") {
    std::string parent, name;
    SplitHost(top, &parent, &name);
    struct stat st {};
    if (stat(parent.c_str(), &st) != 0 || st.st_dev != device) break;
    top = parent;
  }
  return top;
}

// A path as the trash records it: bytes outside the unreserved set and '/' as %XX.
std::string Encode(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The trash folder for an item on `device` in `folder`, and the path its record names the item
// by (absolute in the home trash, relative to the top of the file system elsewhere).
bool PickTrash(const std::string& absolute, const std::string& folder, dev_t device, std::string* trash,
               std::string* recorded) {
  const char* data = getenv("XDG_DATA_HOME");
  std::string dataHome = data && *data == '/' ? std::string(data) : HomeFolder() + "/.local/share";
  std::string home = dataHome + "/Trash";
  struct stat st {};
  // The home trash serves its own file system; its folder may not exist yet.
  std::string probe = dataHome;
  while (stat(probe.c_str(), &st) != 0 && probe != "/") {
    std::string parent, name;
    SplitHost(probe, &parent, &name);
    probe = parent;
  }
  if (st.st_dev == device) {
    *trash = home;
    *recorded = absolute;
    return true;
  }
  std::string top = TopOfDevice(folder, device);
  std::string own = (top == "/" ? std::string() : top) + "/.Trash-" + std::to_string(getuid());
  if (!MakeTrashFolders(own)) return false;
  // A trash folder that is a link, or someone else's, is not used.
  if (lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  *trash = own;
  *recorded = top == "/" ? absolute.substr(1) : absolute.substr(top.size() + 1);
  return true;
}

}  // namespace

QKPLAT_API BOOL QkPlat_MoveToTrash(LPCWSTR path, LPWSTR entry, DWORD size) {
  std::string native;
  DWORD error = 0;
  if (!MapFilePath(path, &native, &error)) return TrashFail(error);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  std::string folder, name;
  SplitHost(native, &folder, &name);
  if (name.empty() || name == "." || name == "..") return TrashFail(ERROR_INVALID_NAME);
  char real[PATH_MAX];
  if (!realpath(folder.empty() ? "." : folder.c_str(), real)) return TrashFail(ERROR_PATH_NOT_FOUND);
  std::string parent(real);
  std::string absolute = (parent == "/" ? std::string() : parent) + "/" + name;
  struct stat item {};
  if (lstat(absolute.c_str(), &item) != 0) return TrashFail(MissingError(absolute));
  if (!MayDelete(absolute, &error)) return TrashFail(error);

  std::string trash, recorded;
  if (!PickTrash(absolute, parent, item.st_dev, &trash, &recorded)) return TrashFail(ERROR_ACCESS_DENIED);
  if (!MakeTrashFolders(trash + "/files") || !MakeTrashFolders(trash + "/info")) return TrashFail(ERROR_ACCESS_DENIED);
  // Never put the trash into itself.
  if (absolute == trash || trash.compare(0, absolute.size() + 1, absolute + "/") == 0)
    return TrashFail(ERROR_ACCESS_DENIED);

  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string record = "[Trash Info]\nPath=" + Encode(recorded) + "\nDeletionDate=" + date + "\n";

  // The record claims the name (made exclusively), then the item follows it.
  size_t dot = name.find('.', 1);
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  for (unsigned n = 1; n < 100000; ++n) {
    std::string candidate = n == 1 ? name : stem + "." + std::to_string(n) + ext;
    std::string info = trash + "/info/" + candidate + ".trashinfo";
    std::string target = trash + "/files/" + candidate;
    int fd = open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return TrashFail(ErrorFromErrno(errno));
    }
    struct stat taken {};
    bool busy = lstat(target.c_str(), &taken) == 0;
    bool written = !busy && write(fd, record.data(), record.size()) == ssize_t(record.size()) && fsync(fd) == 0;
    close(fd);
    if (busy) {
      unlink(info.c_str());
      continue;
    }
    if (!written) {
      unlink(info.c_str());
      return TrashFail(ERROR_WRITE_FAULT);
    }
    int moved = renameat2(AT_FDCWD, absolute.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    // File systems without the no-replace form: the name was checked free above.
    if (moved != 0 && errno == EINVAL) moved = rename(absolute.c_str(), target.c_str());
    if (moved != 0) {
      int e = errno;
      unlink(info.c_str());
      if (e == EEXIST) continue;
      return TrashFail(e == EXDEV ? ERROR_NOT_SAME_DEVICE : ErrorFromErrno(e));
    }
    if (entry && size) {
      std::u16string wide = Utf8ToUtf16(candidate);
      size_t n16 = wide.size() < size - 1 ? wide.size() : size - 1;
      wide.copy(entry, n16);
      entry[n16] = 0;
    }
    return TRUE;
  }
  return TrashFail(ERROR_ALREADY_EXISTS);
}

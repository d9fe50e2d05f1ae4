// Where libraries of code from others may be loaded from, and the checks they pass first.
#include "engine/devices/qkmodulesafe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/qkstartup.h"

// Both paths are resolved with realpath before anything is compared, so links and dot segments
// cannot hide where the file lies. The checks then work on the resolved names, and the resolved
// name is what the caller gets back, only on success. The other two functions supply the inputs:
// one builds a driver folder, the other turns such a path into the native form.
bool QkMgrSafeToLoad(const std::string& folder, const std::string& file, std::string* canonical) {
  char realFolder[PATH_MAX], realFile[PATH_MAX];
  if (!realpath(folder.c_str(), realFolder) || !realpath(file.c_str(), realFile)) return false;
  std::string f(realFolder);
  std::string p(realFile);
  // The separator test rejects a sibling with the same prefix: for folder /a/lib, /a/library/x.so
  // has 'r' at index 6.
  if (p.size() <= f.size() + 1 || p.compare(0, f.size(), f) != 0 || p[f.size()] != '/') return false;
  if (p.find('/', f.size() + 1) != std::string::npos) return false;
  struct stat sf, sd;
  if (stat(realFile, &sf) != 0 || stat(realFolder, &sd) != 0 || !S_ISREG(sf.st_mode) || !S_ISDIR(sd.st_mode))
    return false;
  const uid_t me = geteuid();
  for (const struct stat* s : {&sf, &sd}) {
    if (s->st_mode & (S_IWGRP | S_IWOTH)) return false;
    if (s->st_uid != me && s->st_uid != 0) return false;
  }
  *canonical = p;
  return true;
}

bool QkMgrDriverFolder(const WCHAR* chosen, const WCHAR* name, std::u16string* base) {
  if (chosen && chosen[0]) {
    std::u16string c(chosen);
    if (c.size() >= 260) return false;
    *base = c;
  } else {
    WCHAR kernel[260];
    if (FAILED(QkKernel_GetAppKernelPathName(kernel, 260))) return false;
    WCHAR drive[8], dir[256], ignoredName[260], ignoredExt[260];
    if (_wsplitpath_s(kernel, drive, 8, dir, 256, ignoredName, 260, ignoredExt, 260) != 0) return false;
    std::u16string d = std::u16string(dir) + name;
    // Keeps the joined directory within the 256 characters that the split above also allows.
    if (d.size() >= 256) return false;
    WCHAR folder[260];
    if (_wmakepath_s(folder, 260, drive, d.c_str(), nullptr, nullptr) != 0) return false;
    *base = folder;
  }
  while (!base->empty() && (base->back() == u'\\' || base->back() == u'/')) base->pop_back();
  return true;
}

std::string QkMgrNativePath(const WCHAR* path) {
  char buffer[PATH_MAX * 2];
  DWORD n = QkPlat_ToNativePath(path, buffer, sizeof buffer);
  // A result of 0, or one that does not fit the buffer, becomes an empty string.
  return n && n < sizeof buffer ? std::string(buffer) : std::string();
}

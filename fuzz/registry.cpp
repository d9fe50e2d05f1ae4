// The registry store's file: any bytes as HKCU.qkreg, then every key and value walked through the
// registry functions. A walk deeper than a file can describe never ends: that is a finding.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/qkwin.h"

namespace {

std::string g_dir;

void Walk(HKEY key, int depth, int& budget) {
  if (depth > 600) abort();  // the store refuses files deeper than 512 levels
  if (--budget < 0) return;
  std::vector<BYTE> data(4096);
  for (DWORD i = 0; i < 100000; ++i) {
    WCHAR name[256];
    DWORD cch = 256, type = 0, cb = DWORD(data.size());
    LSTATUS s = RegEnumValueW(key, i, name, &cch, nullptr, &type, data.data(), &cb);
    if (s == ERROR_NO_MORE_ITEMS) break;
    if (s == ERROR_MORE_DATA) {
      data.resize(cb);
      cch = 256;
      cb = DWORD(data.size());
      s = RegEnumValueW(key, i, name, &cch, nullptr, &type, data.data(), &cb);
    }
    if (s != ERROR_SUCCESS) continue;
    DWORD cb2 = DWORD(data.size());
    RegQueryValueExW(key, name, nullptr, &type, data.data(), &cb2);
  }
  for (DWORD i = 0; i < 100000 && budget > 0; ++i) {
    WCHAR name[256];
    DWORD cch = 256;
    LSTATUS s = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_NO_MORE_ITEMS) break;
    if (s != ERROR_SUCCESS) continue;
    HKEY sub = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    Walk(sub, depth + 1, budget);
    RegCloseKey(sub);
  }
}

// Removes the store's file and the copies of damaged files set aside beside it.
void Clean() {
  DIR* dir = opendir(g_dir.c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir))
    if (std::string(e->d_name).rfind("HKCU.qkreg", 0) == 0 && std::string(e->d_name) != "HKCU.qkreg.lock")
      unlinkat(dirfd(dir), e->d_name, 0);
  closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = qkfuzz::TempDir();
  setenv("QK_REGISTRY_DIR", g_dir.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Clean();
  // A new file (a new inode) each time, so that the store reads it again.
  std::string tmp = g_dir + "/input", file = g_dir + "/HKCU.qkreg";
  if (!qkfuzz::WriteFile(tmp, data, size) || rename(tmp.c_str(), file.c_str()) != 0) abort();
  int budget = 20000;
  Walk(HKEY_CURRENT_USER, 0, budget);
  return 0;
}

// Files and names shared by the registry and the profile files: the registry folder, case folding
// of names.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/registry/winreg.h"

namespace qkplat QKPLAT_EXPORT {

// The environment is read on each call, and StoreFor keys its stores by the result, so a changed
// variable leads to a different store.
std::string RegistryFolder() {
  std::string folder;
  if (const char* dir = std::getenv("QK_REGISTRY_DIR"); dir && *dir) {
    folder = dir;
  } else {
    std::string base;
    // A relative path is ignored, as it would depend on the current directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
      base = xdg;
    } else {
      const char* home = std::getenv("HOME");
      if (!home || !*home) {
        struct passwd pw, *found = nullptr;
        char buf[4096];
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found) home = found->pw_dir;
      }
      base = std::string(home && *home ? home : "/tmp") + "/.config";
    }
    folder = base + "/qkkernel/registry";
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // "/data/reg//" is "/data/reg" by now, so both spellings share one store; a lone "/" stays.
  return folder;
}

namespace {
// One unit of a name as the names compare: upper case, surrogates as they are.
char16_t FoldUnit(char16_t c) {
  if (c < 0x80) return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
  // Half of a surrogate pair has no case of its own, so letters above U+FFFF compare
  // case-sensitively.
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const UChar32 upper = u_toupper(c);
  // An upper case that needs two units is dropped, which keeps folded names as long as the
  // originals; Key::FindValue compares lengths on that basis.
  return upper <= 0xFFFF ? char16_t(upper) : c;
}
}  // namespace

std::u16string NameKey(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = FoldUnit(c);
  return out;
}

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && FoldUnit(a[i]) != FoldUnit(b[i])) return false;
  return true;
}

bool MakeFolders(const std::string& folder) {
  if (folder.empty()) return false;
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Starting at 1 skips the leading slash: "/a/b" creates "/a", then "/a/b".
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos == folder.size() || folder[pos] == '/') {
      std::string part = folder.substr(0, pos);
      // EEXIST covers parents already there and folders another process created meanwhile.
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  // EEXIST is also reported for a plain file, so the final check decides.
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qkplat

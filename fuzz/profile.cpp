// Profile (INI) files of any bytes: every section and entry read through the profile functions,
// with buffers large and small; some inputs also get one entry written, which must read back.
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/qkwin.h"

namespace {

std::string g_profileDir;

// The texts of a "a\0b\0\0" list.
std::vector<std::u16string> Split(const WCHAR* buf, DWORD n) {
  std::vector<std::u16string> out;
  std::u16string all(buf, n);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(u'\0', start);
    // A last text without its zero still counts, up to n.
    if (end == std::u16string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_profileDir = qkfuzz::TempDir();
  setenv("QK_REGISTRY_DIR", g_profileDir.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte is also part of the file: 'h' (0x68) selects the write, '[' (0x5B) does not.
  const bool write = (data[0] & 7) == 0;
  if (!qkfuzz::WriteFile(g_profileDir + "/fuzz.ini", data, size)) abort();
  const char16_t* file = u"fuzz.ini";
  std::vector<WCHAR> buf(65536);
  DWORD n = GetPrivateProfileSectionNamesW(buf.data(), DWORD(buf.size()), file);
  // Split copies n characters from buf, so the count has to stay below the buffer's size.
  if (n >= buf.size()) abort();
  std::vector<std::u16string> sections = Split(buf.data(), n);
  WCHAR small[8];
  for (DWORD cch : {1u, 2u, 7u}) GetPrivateProfileSectionNamesW(small, cch, file);
  size_t seen = 0;
  for (const std::u16string& section : sections) {
    // With the same cap on keys, at most 1600 entries are read per input, which bounds the run
    // time.
    if (++seen > 40) break;
    GetPrivateProfileSectionW(section.c_str(), buf.data(), DWORD(buf.size()), file);
    GetPrivateProfileSectionW(section.c_str(), small, 7, file);
    // A null key name asks for the section's key names, in the same zero-separated form. Reusing
    // buf is fine because sections holds copies.
    n = GetPrivateProfileStringW(section.c_str(), nullptr, u"", buf.data(), DWORD(buf.size()), file);
    std::vector<std::u16string> keys = Split(buf.data(), n);
    size_t k = 0;
    for (const std::u16string& key : keys) {
      if (++k > 40) break;
      GetPrivateProfileStringW(section.c_str(), key.c_str(), u"-", buf.data(), DWORD(buf.size()), file);
      GetPrivateProfileStringW(section.c_str(), key.c_str(), u"-", small, 3, file);
      GetPrivateProfileIntW(section.c_str(), key.c_str(), -1, file);
    }
  }
  // The write comes after the reads, so they see the input's bytes unchanged.
  if (write && !sections.empty()) {
    const std::u16string& section = sections.front();
    if (WritePrivateProfileStringW(section.c_str(), u"qkfuzz", u"written", file)) {
      n = GetPrivateProfileStringW(section.c_str(), u"qkfuzz", u"", buf.data(), DWORD(buf.size()), file);
      if (std::u16string(buf.data(), n) != u"written") abort();  // a write that does not read back
    }
  }
  return 0;
}

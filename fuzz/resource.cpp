// Resource containers of any bytes, loaded as a language module (data only, no code): every
// resource found and sized, every string of its string tables read (also in place), and its
// version information queried.
#include <stdio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/modules/winres.h"
#include "platform/modules/winres_format.h"
#include "platform/qkwin.h"

namespace {

uint32_t Rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A type or name of a directory entry as the resource functions take it.
std::u16string NameText(const qkplat::ResContainer& c, uint32_t v) {
  const uint8_t* pool = c.data + Rd32(c.data + qkres::kOffNames);
  const uint8_t* p = pool + (v & ~qkres::kNameIsString);
  uint16_t n;
  std::memcpy(&n, p, 2);
  std::u16string s(n, u'\0');
  std::memcpy(s.data(), p + 2, 2 * size_t(n));
  return s;
}

// A text a caller can ask for: one holding U+0000 cannot be passed, and "#" with digits asks for
// a number.
bool AskableText(const std::u16string& s) {
  if (s.find(u'\0') != std::u16string::npos) return false;
  if (s.size() < 2 || s[0] != u'#') return true;
  return s.find_first_not_of(u"0123456789", 1) != std::u16string::npos;
}

void Strings(HMODULE m, uint32_t block) {
  for (UINT id = (block - 1) * 16; id < block * 16; ++id) {
    WCHAR buf[64];
    LoadStringW(m, id, buf, 64);
    LoadStringW(m, id, buf, 1);
    const WCHAR* inPlace = nullptr;
    int n = LoadStringW(m, id, reinterpret_cast<LPWSTR>(&inPlace), 0);
    // Handed out in place with its terminator inside the container (a counted string may hold
    // U+0000 itself).
    if (n > 0 && (!inPlace || inPlace[n] != 0)) abort();
  }
}

void Version(const std::u16string& path) {
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  if (!size) return;
  std::vector<uint8_t> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return;
  for (const char16_t* q : {u"\\", u"\\VarFileInfo\\Translation", u"\\StringFileInfo", u"\\StringFileInfo\\040904B0",
                            u"\\StringFileInfo\\040904B0\\FileVersion", u"\\StringFileInfo\\040904E4\\ProductName"}) {
    void* value = nullptr;
    UINT len = 0;
    if (VerQueryValueW(block.data(), q, &value, &len) && value &&
        (static_cast<uint8_t*>(value) < block.data() || static_cast<uint8_t*>(value) + len > block.data() + size))
      abort();  // an answer outside the block
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = qkfuzz::TempDir();
  const std::string tmp = dir + "/input", file = dir + "/fuzz.LNG";
  if (!qkfuzz::WriteFile(tmp, data, size) || rename(tmp.c_str(), file.c_str()) != 0) abort();
  const std::u16string path(file.begin(), file.end());
  HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!m) return 0;
  qkplat::ResContainer c;
  DWORD err = 0;
  if (qkplat::ModuleResources(m, c, err)) {
    const uint32_t count = Rd32(c.data + qkres::kOffEntryCount), dirOff = Rd32(c.data + qkres::kOffDirectory);
    for (uint32_t i = 0; i < count && i < 256; ++i) {
      const uint8_t* e = c.data + dirOff + i * qkres::kEntrySize;
      uint32_t type = Rd32(e + qkres::kEntType), name = Rd32(e + qkres::kEntName);
      WORD lang = WORD(e[qkres::kEntLanguage] | e[qkres::kEntLanguage + 1] << 8);
      std::u16string typeText = type & qkres::kNameIsString ? NameText(c, type) : std::u16string();
      std::u16string nameText = name & qkres::kNameIsString ? NameText(c, name) : std::u16string();
      LPCWSTR t = type & qkres::kNameIsString ? typeText.c_str() : MAKEINTRESOURCEW(type);
      LPCWSTR n = name & qkres::kNameIsString ? nameText.c_str() : MAKEINTRESOURCEW(name);
      HRSRC r = FindResourceExW(m, t, n, lang);
      if (!r) {
        // Listed but not found, where a caller can ask for it (AskableText).
        if (AskableText(typeText) && AskableText(nameText)) abort();
        continue;
      }
      const uint8_t* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(m, r)));
      DWORD length = SizeofResource(m, r);
      if (length && !bytes) abort();
      volatile uint8_t sum = 0;
      for (DWORD k = 0; k < length; ++k) sum = uint8_t(sum + bytes[k]);
      if (type == 6 && !(name & qkres::kNameIsString)) Strings(m, name);
    }
  }
  Version(path);
  FreeLibrary(m);
  return 0;
}

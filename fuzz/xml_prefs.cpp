// Drives the preferences object with an arbitrary preferences file: the first line of the input
// names the value to ask for, the rest is the file. Every getter, the search and the removal
// run on the loaded document; nothing is written.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/qkxmlprefs.h"
#include "fuzz_input.h"

namespace {

// The input file, in the process's own folder.
const std::string& InputPath() {
  static std::string path = qkfuzz::TempDir() + "/prefs.xml";
  return path;
}

std::u16string Wide(const std::string& s) {
  std::u16string w;
  for (unsigned char c : s) w += char16_t(c);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool com = (CoInitialize(nullptr), true);
  (void)com;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::u16string name = Wide(input.substr(0, nl == std::string::npos ? 0 : nl).substr(0, 64));
  std::string file = nl == std::string::npos ? input : input.substr(nl + 1);
  FILE* f = fopen(InputPath().c_str(), "wb");
  if (!f) return 0;
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);

  {
    CXMLPrefs prefs;  // no own path: nothing is ever written
    if (prefs.LoadPrefFile(Wide(InputPath()).c_str()) == S_OK) {
      WCHAR text[128];
      BYTE bytes[256];
      DWORD count = 0;
      int i = 0;
      DWORD dw = 0;
      LONGLONG ll = 0;
      double d = 0;
      float fl = 0;
      prefs.GetPrefString(name.c_str(), text, 128);
      prefs.GetPrefBinaryEx(name.c_str(), bytes, sizeof bytes, &count);
      prefs.GetPrefBinary(name.c_str(), bytes, 3);
      prefs.GetPrefBool(name.c_str(), &i, 0);
      prefs.GetPref(name.c_str(), &dw, DWORD(0));
      prefs.GetPref(name.c_str(), &i, 0);
      prefs.GetPref(name.c_str(), &ll, LONGLONG(0));
      prefs.GetPref(name.c_str(), &d, 0.0);
      prefs.GetPref(name.c_str(), &fl, 0.0f);
      prefs.FindPref(name.c_str());
      prefs.RemovePref(name.c_str());
    }
  }
  unlink(InputPath().c_str());
  // The base64 reader on the raw text.
  std::u16string all = Wide(file.substr(0, 4096));
  BYTE out[64];
  qk::Base64Decode(all.c_str(), out, sizeof out);
  return 0;
}

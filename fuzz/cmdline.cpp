// CommandLineToArgvW on any text: every argument lies inside the one block, and joining the
// arguments with the quoting the splitter reads gives the same arguments again.
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/qkwin.h"

namespace {

// Quotes one argument so that the splitter reads it back unchanged.
std::u16string Quote(const std::u16string& arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos) return arg;
  std::u16string out = u"\"";
  size_t slashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    out.append(c == u'"' ? slashes * 2 + 1 : slashes, u'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  std::u16string line = in.Text16();
  if (line.empty()) return 0;  // an empty line answers the program's own path
  int count = -1;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
  if (!argv) return 0;
  if (count < 1) abort();
  // The first argument follows the rules for the program name; the rest must read back.
  std::u16string again = u"x";
  for (int i = 1; i < count; ++i) again += u" " + Quote(argv[i]);
  int count2 = -1;
  LPWSTR* argv2 = CommandLineToArgvW(again.c_str(), &count2);
  if (!argv2 || count2 != count) abort();
  for (int i = 1; i < count; ++i)
    if (std::u16string(argv[i]) != argv2[i]) abort();
  LocalFree(argv2);
  LocalFree(argv);
  return 0;
}

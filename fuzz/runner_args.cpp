// The module runner's command line "<program> <path>,<entry> <tail>" on any text, with "files"
// that are the texts ending in "x" or "y": the arguments are the line's end, and the split, when
// found, gives back pieces of them.
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/process/winproc_internal.h"

namespace {

bool IsFile(const std::u16string& path) { return !path.empty() && (path.back() == u'x' || path.back() == u'y'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  std::u16string line = in.Text16();
  std::u16string_view after = qkplat::ArgumentsAfterProgram(line);
  if (after.size() > line.size() || line.compare(line.size() - after.size(), after.size(), after) != 0) abort();
  std::u16string args(after);
  std::u16string path, tail;
  std::string entry;
  if (!qkplat::SplitRunnerArguments(args, IsFile, &path, &entry, &tail)) return 0;
  if (!IsFile(path) || entry.empty() || tail.size() > args.size()) abort();
  if (args.find(path) == std::u16string::npos || args.compare(args.size() - tail.size(), tail.size(), tail) != 0) abort();
  std::u16string wideEntry(entry.begin(), entry.end());
  if (args.find(u"," + wideEntry) == std::u16string::npos) abort();
  return 0;
}

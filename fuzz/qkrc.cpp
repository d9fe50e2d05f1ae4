// The resource compiler's script reader on any text: errors are reported as compile errors (never
// another exception), and whatever compiles makes a container that the loader accepts.
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/modules/winres.h"
#include "platform/tools/qkrc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = qkfuzz::TempDir(), script = dir + "/fuzz.rc";
  if (!qkfuzz::WriteFile(script, data, size)) abort();
  qkrc::Options options;
  options.includeDirs.push_back(dir);
  try {
    qkrc::Compiler compiler(options);
    compiler.AddScript(script);
    std::vector<uint8_t> container = qkrc::BuildContainer(compiler.Finish());
    // A copy in a block of its own (8-aligned, exactly its size).
    std::vector<uint8_t> copy(container);
    if (!qkplat::ValidateResourceContainer(copy.data(), copy.size(), nullptr)) abort();
  } catch (const qkrc::Error&) {
  }
  return 0;
}

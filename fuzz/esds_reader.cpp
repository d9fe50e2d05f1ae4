// Fuzz target: the descriptor reader of 'esds' and 'iods' bodies on arbitrary bytes (the first
// two bytes give the budget), then the size pass, the writer and the printer over what it read.
// The reader never takes more than its budget, and what it read must be written to exactly the
// size the size pass gave.
#include <memory>
#include <sstream>
#include <string>

#include "fuzz_input.h"
#include "mp4/box/esdsdescriptor.h"
#include "mp4/box/esdsvisitors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartUpDescriptorFactory();
  qkfuzz::Input input(data, size);
  const uint64_t limit = uint64_t(input.Byte()) | uint64_t(input.Byte()) << 8;
  const std::string body(reinterpret_cast<const char*>(data) + (size - input.left()), input.left());
  std::istringstream in(body);
  esds::DescriptorReader reader(in);
  std::unique_ptr<esds::Descriptor> top(reader.read(limit));
  // Never more than the budget; all of it when the stream or the budget ran out first (a top
  // descriptor that ends early leaves the rest: the box reader calls such a box incomplete).
  if (reader.consumed() > limit || (reader.ranOut() && reader.consumed() != limit)) __builtin_trap();
  const auto at = in.tellg();  // never past the budget (-1 once the stream ended)
  if (at >= 0 && uint64_t(at) > limit) __builtin_trap();
  if (!top) return 0;
  esds::DescriptorPrepareWrite sizes;
  top->accept(&sizes);
  if (!sizes.tooLarge()) {
    std::ostringstream out;
    esds::DescriptorWriter writer(out);
    top->accept(&writer);
    if (writer.bytesWritten() != sizes.total() || out.str().size() != sizes.total()) __builtin_trap();
  }
  std::basic_ostringstream<char16_t> text;
  esds::DescriptorPrinter printer(text, 0);
  top->accept(&printer);
  esds::InitTrackReader picker;
  top->accept(&picker);
  return 0;
}

// Fuzz target: the ID3v2 tag reader on arbitrary bytes (the whole input is the tag's byte count),
// then layout, writer, printer and a second read of what was written. The reader consumes exactly
// its byte count; the writer writes exactly the size the layout gave, and that is a tag again.
#include <memory>
#include <sstream>
#include <string>

#include "mp4/id3/id3print.h"
#include "mp4/id3/id3tag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartUpId3Factories();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes + "after");
  std::unique_ptr<id3meta::Header> tag(ReadId3v2Tag(in, uint32_t(size)));
  if (in.tellg() != std::streampos(std::streamoff(size))) __builtin_trap();
  if (!tag) return 0;
  LayoutId3v2Tag(tag.get(), 0);
  std::ostringstream out;
  const uint64_t written = WriteId3v2Tag(tag.get(), out);
  if (written != Id3v2TagTotalSize(tag.get()) || out.str().size() != written) __builtin_trap();
  std::istringstream again(out.str());
  std::unique_ptr<id3meta::Header> reread(ReadId3v2Tag(again, uint32_t(written)));
  if (!reread || reread->frames().size() != tag->frames().size()) __builtin_trap();
  std::basic_ostringstream<char16_t> text;
  id3meta::PrintVisitor printer(text, 0);
  PrintId3v2Tag(printer, tag.get());
  return 0;
}

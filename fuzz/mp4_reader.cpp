// Fuzz target: the box reader on arbitrary bytes in its three modes, over a memory stream and over
// a file; every tree is laid out and, when the layout accepts it, written back with the copying
// writer from the same bytes and read again. The reader must end on every input without reading
// past its source, nesting without bound or allocating by a count from the data; a tree the layout
// accepts must be written whole, to exactly the size the layout gave.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fuzz_input.h"
#include "mp4/box/boxreader.h"
#include "mp4/box/boxrewrite.h"
#include "mp4/box/boxwriter.h"

namespace {

void Check(std::unique_ptr<fileutil::Boxes> tree, const std::string& bytes) {
  fileutil::PrepareWrite layout(tree.get());
  layout.doIt();
  if (!layout.writable()) return;
  for (const fileutil::Relocation& r : layout.relocations())
    if (r.to > bytes.size()) return;  // a tree that does not match its source is refused by a rewrite
  std::istringstream source(bytes);
  std::ostringstream out;
  fileutil::BoxCopy copy(out, source, tree.get(), layout.getMediaDataOffset());
  copy.setRelocations(layout.relocations());
  const uint64_t written = copy.doIt();
  if (copy.failed()) return;  // an offset that no longer fits
  if (written != layout.currentSize() || out.str().size() != written) __builtin_trap();
  const std::string again = out.str();
  std::istringstream in(again);
  fileutil::BoxReader reader(in, again.size());
  std::unique_ptr<fileutil::Boxes> back(reader.readFile());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Mpeg4MetaStartUp();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  using Mode = fileutil::Boxes* (fileutil::BoxReader::*)();
  for (Mode mode : {&fileutil::BoxReader::readFile, &fileutil::BoxReader::readMeta,
                    &fileutil::BoxReader::readMetaForUpdate}) {
    std::istringstream in(bytes);
    fileutil::BoxReader reader(in, size);
    Check(std::unique_ptr<fileutil::Boxes>((reader.*mode)()), bytes);
  }
  // Through a file, and through a stream of unknown size.
  const std::string path = qkfuzz::TempDir() + "/mp4_reader.mp4";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  const std::u16string wide(path.begin(), path.end());
  {
    fileutil::BoxReader reader(wide.c_str());
    std::unique_ptr<fileutil::Boxes> tree(reader.readFile());
  }
  std::istringstream unknown(bytes);
  fileutil::BoxReader reader(unknown, ~uint64_t(0));
  std::unique_ptr<fileutil::Boxes> tree(reader.readMetaForUpdate());
  return 0;
}

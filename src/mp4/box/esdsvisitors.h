// The visitors of the MPEG-4 descriptor tree: the reader (bytes of an 'esds' or 'iods' body into a
// tree), the size pass, the writer, a text printer and the decoder-configuration picker.
//
// The reader takes outside bytes: every field, and every descriptor header, must fit both what is
// left of its budget (the bytes left in the box) and what is left of its descriptor, else the read
// ends (OutOfBytes, caught by `read`), the rest of the budget is skipped and the descriptors read
// so far stay. It never reads past its budget, allocates only for bytes that arrived, and nests at
// most kMaxDepth levels (deeper descriptors are kept as unknown ones, their bodies as bytes).
//
// Writing drops nothing the reader kept: an unknown descriptor goes back as its tag, length and
// bytes, and an SL configuration other than predefined 2 is written in full. Every length field is
// four bytes, so a written descriptor's whole size is its body plus 5.
#pragma once
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/qkapi.h"
#include "mp4/box/esdsdescriptor.h"

namespace esds {

class QK_API DescriptorReader final : public IDescriptorVisitor {
 public:
  static constexpr unsigned kMaxDepth = 16;

  explicit DescriptorReader(std::istream& in);
  // Reads one descriptor and its children from at most `limit` bytes. The result (owned by the
  // caller; null when not even its header fitted) reports as bytesRead every byte the read took,
  // any skipped rest included. The stream then stands `limit` bytes further on, unless it ended.
  Descriptor* read(uint64_t limit);
  // True when the last read ran out of bytes (a field or header did not fit).
  bool ranOut() const { return ranOut_; }
  uint64_t consumed() const { return consumed_; }

  void visit(TrackIdDescriptor* d) override;
  void visit(InitialObjectDescriptor* d) override;
  void visit(SLConfigDescriptor* d) override;
  void visit(DecoderSpecificInfo* d) override;
  void visit(DecoderConfigDescriptor* d) override;
  void visit(ElementaryStreamDescriptor* d) override;
  void visit(UnknownDescriptor* d) override;

 private:
  Descriptor* readHeader();
  void readChild(Descriptor* parent, Descriptor* child);
  void need(Descriptor* d, uint64_t count);
  uint32_t number(Descriptor* d, unsigned width);
  void bytes(Descriptor* d, uint64_t count, std::vector<char>& out);

  std::istream* in_;
  uint64_t limit_ = 0;
  uint64_t consumed_ = 0;
  unsigned depth_ = 0;
  bool ranOut_ = false;
};

// Sets every descriptor's size and sizeWithTagAndLength, children first; the running total ends
// as the top descriptor's whole size. `tooLarge` reports a body of 2^28 bytes or more, which the
// four-byte length field cannot carry.
class QK_API DescriptorPrepareWrite final : public IDescriptorVisitor {
 public:
  DescriptorPrepareWrite();
  uint64_t total() const { return total_; }
  bool tooLarge() const { return tooLarge_; }

  void visit(TrackIdDescriptor* d) override;
  void visit(InitialObjectDescriptor* d) override;
  void visit(SLConfigDescriptor* d) override;
  void visit(DecoderSpecificInfo* d) override;
  void visit(DecoderConfigDescriptor* d) override;
  void visit(ElementaryStreamDescriptor* d) override;
  void visit(UnknownDescriptor* d) override;

 private:
  void close(Descriptor* d, uint64_t start, uint64_t fixed);

  uint64_t total_ = 0;
  bool tooLarge_ = false;
};

// Writes a tree after the size pass; counts the bytes it writes.
class QK_API DescriptorWriter final : public IDescriptorVisitor {
 public:
  explicit DescriptorWriter(std::ostream& out);
  uint64_t bytesWritten() const { return written_; }

  void visit(TrackIdDescriptor* d) override;
  void visit(InitialObjectDescriptor* d) override;
  void visit(SLConfigDescriptor* d) override;
  void visit(DecoderSpecificInfo* d) override;
  void visit(DecoderConfigDescriptor* d) override;
  void visit(ElementaryStreamDescriptor* d) override;
  void visit(UnknownDescriptor* d) override;

 private:
  void header(Descriptor* d);
  void number(uint32_t value, unsigned width);
  void raw(const std::vector<char>& bytes, size_t count);

  std::ostream* out_;
  uint64_t written_ = 0;
};

// Prints a tree as nested tagged text on a UTF-16 stream, one element per line (CR LF), indented
// by one space per level.
class QK_API DescriptorPrinter final : public IDescriptorVisitor {
 public:
  DescriptorPrinter(std::basic_ostream<char16_t>& out, uint32_t indent);

  void visit(TrackIdDescriptor* d) override;
  void visit(InitialObjectDescriptor* d) override;
  void visit(SLConfigDescriptor* d) override;
  void visit(DecoderSpecificInfo* d) override;
  void visit(DecoderConfigDescriptor* d) override;
  void visit(ElementaryStreamDescriptor* d) override;
  void visit(UnknownDescriptor* d) override;

 private:
  void line(const std::string& text);
  void open(Descriptor* d, const char* name);
  void close(const char* name);
  void field(const char* name, uint64_t value);
  void block(const char* name, const std::vector<char>& bytes);

  std::basic_ostream<char16_t>* out_;
  uint32_t indent_;
};

// Finds the decoder configuration of an ES descriptor tree (the last one, when there are several)
// and its decoder-specific info. Both stay the tree's.
class QK_API InitTrackReader final : public IDescriptorVisitor {
 public:
  InitTrackReader();
  DecoderSpecificInfo* decoderSpecificInfo() const { return decoderSpecificInfo_; }
  DecoderConfigDescriptor* decoderConfig() const { return decoderConfig_; }

  void visit(TrackIdDescriptor* d) override;
  void visit(InitialObjectDescriptor* d) override;
  void visit(SLConfigDescriptor* d) override;
  void visit(DecoderSpecificInfo* d) override;
  void visit(DecoderConfigDescriptor* d) override;
  void visit(ElementaryStreamDescriptor* d) override;
  void visit(UnknownDescriptor* d) override;

 private:
  DecoderSpecificInfo* decoderSpecificInfo_ = nullptr;
  DecoderConfigDescriptor* decoderConfig_ = nullptr;
};

}  // namespace esds

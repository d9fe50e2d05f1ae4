// Writing a box tree back: the layout pass, the box writer and the copying writer.
//
// Order of a rewrite: read the tree (boxreader.h), change it, run PrepareWrite::doIt (every box
// gets its new size and position; a 'free' box in front of the media data absorbs growth or
// shrinkage so that the media data can stay where it is), refuse the tree unless writable(), then
// BoxCopy::doIt into the new file with the pass's displacement and relocations, then check
// failed() and the stream. RewriteBoxFile (boxrewrite.h) does all of it crash-safely.
//
// Header lengths: the pass counts the headers of boxes written from memory as 8 bytes; a box
// whose body is copied from the source (media data, unknown boxes, unknown 'uuid' boxes, the
// memory-card sample data) keeps its payload and gets the 16-byte header only when its new size
// needs it, whatever form it was read with. Chunk offsets move with the payload they point into:
// every copied payload has its own displacement (several 'mdat' boxes each keep theirs).
#pragma once
#include <cstdint>
#include <istream>
#include <ostream>
#include <utility>
#include <vector>

#include "base/qkapi.h"
#include "mp4/box/boxbase.h"
#include "mp4/box/boxvisitor.h"

namespace fileutil {

// A payload copied from the source: old file offsets [from, to) move by delta.
struct Relocation {
  uint64_t from = 0;
  uint64_t to = 0;
  int64_t delta = 0;
};

class QK_API PrepareWrite : public IBoxVisitor {
 public:
  explicit PrepareWrite(Boxes* root);
  ~PrepareWrite();

  // Lays the tree out; a 32-bit chunk-offset table ('stco') whose offsets would pass 4 GiB after
  // the move is replaced in the tree by a 64-bit one ('co64') holding the same offsets.
  void doIt();
  // The move of the (last) media data's payload: 0 when it stays or there is none.
  int64_t getMediaDataOffset();
  bool mustCopy() const { return mustCopy_; }
  uint64_t& currentPos();
  uint64_t& currentSize();
  void push(Boxes* list) { stack_.push_back(list); }
  void pop() { stack_.pop_back(); }
  Boxes* back() { return stack_.empty() ? nullptr : stack_.back(); }

  // False when the tree cannot be written back faithfully (a box whose body the reader could not
  // hold whole, a memory-card box, a size beyond what its header can carry); `problem` says why.
  bool writable() const { return problem_ == nullptr; }
  const char* problem() const { return problem_; }
  // Every copied payload in tree order.
  const std::vector<Relocation>& relocations() const { return relocations_; }

  QK_MP4_BOX_CLASSES(QK_MP4_DECLARE_VISIT)

 private:
  void leaf(IBox* box, uint64_t newSize);
  template <class C>
  void container(C* box, uint64_t headerLength);
  template <class B>
  void copied(B* box);
  void refuse(const char* why);
  FreeBox* getPrevFreeBox(MediaDataBox* box);
  bool updateFreeSize(FreeBox* free, const MediaDataBox* box);
  // Replaces the 32-bit tables of the last layout whose offsets would overflow; true when any was.
  bool widenChunkOffsets();

  Boxes* root_;
  std::vector<Boxes*> stack_;
  std::vector<FreeBox*> freeBoxes_;
  MediaDataBox* mediaData_ = nullptr;
  int64_t mediaDataOffset_ = 0;
  uint64_t currentSize_ = 0;
  uint64_t currentPos_ = 0;
  bool mustCopy_ = false;
  const char* problem_ = nullptr;
  std::vector<Relocation> relocations_;
  std::vector<std::pair<ChunkOffsetBox*, Boxes*>> offsetTables_;  // each 'stco' and its list
};

class QK_API BoxWriter : public IBoxVisitor {
 public:
  BoxWriter(std::ostream& out, Boxes* boxes, int64_t displacement);
  virtual ~BoxWriter();

  // Writes the list; returns the bytes written.
  uint64_t doIt();
  uint64_t writeBoxes(Boxes* boxes);
  // Writes the box's header (its new size and type); returns 8 or 16.
  uint64_t writeBox(IBox* box);
  uint64_t writeHeader(uint64_t size, FourCC type);
  // 8 bytes (size, type) up to a size of 0xFFFFFFFF, else 16 (1, type, 64-bit size).
  static uint64_t WriteHeader(std::ostream& out, uint64_t size, FourCC type);
  std::ostream& out() { return *out_; }

  // Chunk offsets that fall in one of these ranges move by its delta instead of the displacement.
  void setRelocations(const std::vector<Relocation>& relocations) { relocations_ = relocations; }
  // True when a chunk offset no longer fits its table after its move, or a copy came up short.
  bool failed() const { return failed_; }

  QK_MP4_BOX_CLASSES(QK_MP4_DECLARE_VISIT)

 protected:
  void addBytesWritten(uint64_t n) { counters_.back() += n; }
  // The payload of a box kept only by position and size: skipped here, copied by BoxCopy.
  virtual void payload(IBox* box, uint32_t headerSize);
  uint64_t payloadLength(IBox* box) const;
  void fail() { failed_ = true; }
  uint64_t sourcePosition_ = 0;

 private:
  int64_t displacementAt(uint64_t offset) const;

  std::ostream* out_;
  Boxes* boxes_;
  int64_t displacement_;
  std::vector<uint64_t> counters_;
  std::vector<Relocation> relocations_;
  bool failed_ = false;
};

// A BoxWriter that takes the payloads it does not hold from the source stream, which it reads
// strictly forward from offset 0.
class QK_API BoxCopy : public BoxWriter {
 public:
  BoxCopy(std::ostream& out, std::istream& in, Boxes* boxes, int64_t displacement);
  ~BoxCopy() override;
  std::istream& in();

 protected:
  void payload(IBox* box, uint32_t headerSize) override;

 private:
  std::istream* in_;
};

}  // namespace fileutil

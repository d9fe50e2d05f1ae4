// The box reader: an MP4/3GPP file or byte stream into a tree of box objects.
//
// Each header becomes a box made by a factory (boxfactory.h) chosen by the read mode; the reader
// records the box's position, size and header length and lets the box accept it, and its visit
// reads the body. What a visit does not read is skipped, never read into memory.
//
// Input is outside data. A level never reaches past its parent: a size beyond the level is
// clipped to it, and a header that cannot start a box (size 0 below the top level outside 'mdat',
// a size below its own header, a header cut off by the end of the level) ends the level with its
// bytes counted as the level's, so the boxes after the parent keep their true positions. A box of
// size 0 at the top level runs to the end of the input. Each of those repairs, a level ending in
// bytes that are not zeros, and a body the reader neither holds whole nor leaves to be copied make
// the read inexact (exact() false): a rewrite of such a tree would not give the file back. The reader never reads a header
// past its level, allocates only for bytes that arrived, nests containers at most kMaxDepth deep
// (deeper boxes are kept as unknown boxes, copied whole by a rewrite) and always moves forward, so
// every file ends the read. Boxes too short for their key ('uuid' below 24 bytes, 'data' below 12)
// are kept as unknown boxes.
#pragma once
#include <cstdint>
#include <fstream>
#include <istream>

#include "base/qkapi.h"
#include "mp4/box/boxbase.h"
#include "mp4/box/boxvisitor.h"
#include "mp4/box/datahandler.h"

namespace fileutil {

class IFactory;

class QK_API BoxReader : public IBoxVisitor {
 public:
  static constexpr unsigned kMaxDepth = 48;

  // A file opened for shared reading (an empty read when it cannot be opened).
  explicit BoxReader(const char16_t* path);
  // The caller's open file stream, read from offset 0.
  explicit BoxReader(std::ifstream& in);
  // Any input stream, read from where it stands; `size` bytes at most (all ones: to its end).
  BoxReader(std::istream& in, uint64_t size);
  ~BoxReader();
  BoxReader(const BoxReader&) = delete;
  BoxReader& operator=(const BoxReader&) = delete;

  DataHandler* in();
  uint64_t totalSize() const { return totalSize_; }
  // True when the last read accounted for every byte of the input: every box whole inside its
  // parent, nothing clipped or passed over that a rewrite would not give back.
  bool exact() const { return !inexact_; }

  // A new list owned by the caller, read in the mode's factory: every box class the library
  // models, the metadata and the track path to the sample entries, or what a metadata rewrite
  // needs. The position counter restarts at 0; the stream is not rewound.
  Boxes* readFile();
  Boxes* readMeta();
  Boxes* readMetaForUpdate();

  // Reads boxes into the list from at most `remaining` bytes; returns the bytes the level took.
  uint64_t readBoxes(Boxes* list, uint64_t remaining);
  // Adds n to the position counter and to the box's bytes read.
  void incBytesRead(IBox* box, uint64_t n);

  QK_MP4_BOX_CLASSES(QK_MP4_DECLARE_VISIT)

 private:
  Boxes* readWith(IFactory* factory);
  IBox* readBox(uint64_t remaining);
  IBox* makeBox(FourCC type, uint64_t size, uint32_t headerSize);
  void endLevel(uint64_t bytes);
  // The body readers, all within the box's unread bytes.
  uint64_t left(IBox* box);
  bool field(IBox* box, void* bytes, uint32_t width);
  template <class T>
  bool number(IBox* box, T& value, uint32_t width = sizeof(T));
  void tail(IBox* box, std::vector<char>& bytes);
  void children(IBox* box, Boxes& list);
  template <class E, unsigned W>
  void table(IBox* box, std::vector<E>& entries, uint64_t count);

  DataHandler* handler_;
  uint64_t totalSize_ = ~uint64_t(0);
  uint64_t position_ = 0;
  IFactory* factory_ = nullptr;
  unsigned depth_ = 0;
  uint64_t orphan_ = 0;  // bytes of a header that ended the level, counted by readBoxes
  bool inexact_ = false;
};

}  // namespace fileutil

// The box class model: the interfaces every box implements and the class templates the box
// classes are built from.
//
// Box classes hold data only; what depends on the class (reading, layout, writing, copying,
// metadata mapping) is a visitor (boxvisitor.h). Numbers are held as native integers (the reader
// and writer convert from and to big-endian); bodies the library does not interpret are byte
// vectors (`payload`) as they stand in the file. Every field starts at the value its constructor
// gives (0 unless said otherwise).
//
// Ownership: a box has one owner, the `Boxes` list it sits in (a container's `children` or the
// root list of a read), a factory's prototype table or the code that made it. Deleting a box
// through any of its interfaces (IBox, IContainerBox, IDataBox) deletes everything it owns.
#pragma once
#include <array>
#include <cstdint>
#include <list>
#include <vector>

#include "base/qkapi.h"
#include "mp4/box/boxvisitor.h"
#include "mp4/box/fourcc.h"

namespace fileutil {

class QK_API IBox {
 public:
  virtual ~IBox();
  virtual void accept(IBoxVisitor& visitor) = 0;
  virtual void setSize(uint64_t size) = 0;
  virtual void setPosition(uint64_t position) = 0;
  virtual void setNewSize(uint64_t size) = 0;
  virtual void setNewPosition(uint64_t position) = 0;
  virtual void setHeaderSize(uint32_t size) = 0;
  virtual FourCC type() const = 0;
  virtual uint64_t& bytesRead() = 0;
  virtual uint64_t size() const = 0;
  virtual uint64_t position() const = 0;
  virtual uint64_t newSize() const = 0;
  virtual uint64_t newPosition() const = 0;
};

// The owning list of boxes in file order. Destroying it deletes every box in it; a box taken out
// of the list must be deleted or given a new owner by whoever took it.
class QK_API Boxes : public std::list<IBox*> {
 public:
  Boxes();
  ~Boxes();
  Boxes(const Boxes&) = delete;
  Boxes& operator=(const Boxes&) = delete;
};

// Deletes every box of the list (null entries passed over) and empties it.
QK_API void DeleteBoxList(Boxes& list);
// Appends a box the list then owns; a null box is refused (false).
QK_API bool AppendBoxToList(Boxes& list, IBox* box);

// The state every box has. `headerSize` is 8, or 16 when the file used the 64-bit size form;
// size and position are those read (size clipped to the parent), newSize and newPosition those
// of the layout pass; bytesRead counts what the reader consumed, header included.
template <uint32_t F>
class QK_API Box : public IBox {
 public:
  void setSize(uint64_t size) override { size_ = size; }
  void setPosition(uint64_t position) override { position_ = position; }
  void setNewSize(uint64_t size) override { newSize_ = size; }
  void setNewPosition(uint64_t position) override { newPosition_ = position; }
  void setHeaderSize(uint32_t size) override { headerSize_ = size; }
  FourCC type() const override { return FourCC(F); }
  uint64_t& bytesRead() override { return bytesRead_; }
  uint64_t size() const override { return size_; }
  uint64_t position() const override { return position_; }
  uint64_t newSize() const override { return newSize_; }
  uint64_t newPosition() const override { return newPosition_; }
  uint32_t headerSize() const { return headerSize_; }

 private:
  uint32_t headerSize_ = 0;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  uint64_t newSize_ = 0;
  uint64_t newPosition_ = 0;
  uint64_t bytesRead_ = 0;
};

// A box whose body starts with the version (top 8 bits) and the 24 flag bits, written as one
// big-endian u32.
template <uint32_t F>
class QK_API FullBox : public Box<F> {
 public:
  uint32_t versionAndFlags = 0;
};

class QK_API IContainerBox {
 public:
  virtual ~IContainerBox();
  // The box's children, which callers may change: a box put in the list becomes the container's.
  virtual Boxes* boxes() = 0;
};

template <uint32_t F>
class QK_API ContainerBox : public Box<F>, public IContainerBox {
 public:
  void accept(IBoxVisitor& visitor) override { visitor.visit(this); }
  Boxes* boxes() override { return &children; }

  Boxes children;
};

// An iTunes 'data' box, reached from either interface.
class QK_API IDataBox {
 public:
  virtual ~IDataBox();
  virtual uint32_t dataType() const = 0;
  // The value bytes: what follows the type and locale words in the file.
  virtual std::vector<char>& data() = 0;
  virtual IBox* box() = 0;
};

// A 'data' box of a type code the library handles itself: 0 binary, 1 UTF-8, 2 bytes,
// 3 Macintosh text, 13 JPEG, 14 PNG, 21-24 bytes, 27 BMP.
template <uint32_t N>
class QK_API DataBox : public Box<"data"_fcc>, public IDataBox {
 public:
  void accept(IBoxVisitor& visitor) override { visitor.visit(this); }
  uint32_t dataType() const override { return N; }
  std::vector<char>& data() override { return payload; }
  IBox* box() override { return this; }

  std::vector<char> payload;
};

// A 'data' box of any other type code, which it keeps.
class QK_API UnknownDataBox : public Box<"data"_fcc>, public IDataBox {
 public:
  UnknownDataBox();
  explicit UnknownDataBox(uint32_t dataType);
  ~UnknownDataBox() override;
  void accept(IBoxVisitor& visitor) override;
  uint32_t dataType() const override { return dataType_; }
  std::vector<char>& data() override { return payload; }
  IBox* box() override { return this; }

  std::vector<char> payload;

 private:
  uint32_t dataType_ = 0;
};

// A box of a type no class handles: it reports the type it was made with and keeps no body (a
// rewrite copies the body from the source file).
class QK_API UnknownBox : public Box<"    "_fcc> {
 public:
  UnknownBox();
  explicit UnknownBox(FourCC type);
  ~UnknownBox() override;
  void accept(IBoxVisitor& visitor) override;
  FourCC type() const override { return boxType; }

  FourCC boxType;
};

// The chunk-offset tables ('stco', 'co64'); not deleted through this interface.
class QK_API IChunkOffsetBox {
 public:
  // The entry at the index; an index at or beyond the entry count throws the const char*
  // "Error: position out of bounds".
  virtual uint64_t offset(uint32_t index) = 0;
  // Appends an entry and adds one to entryCount.
  virtual void addOffset(uint64_t value) = 0;

 protected:
  ~IChunkOffsetBox();
};

// The text of an iTunes freeform 'mean' or 'name' box as stored after version and flags.
template <uint32_t F>
class QK_API TagBox : public FullBox<F> {
 public:
  TagBox() = default;
  // The bytes of a zero-terminated string, the terminator left out.
  explicit TagBox(const char* text) {
    for (; text && *text; ++text) payload.push_back(*text);
  }
  void accept(IBoxVisitor& visitor) override { visitor.visit(this); }

  std::vector<char> payload;
};

// A 3GPP asset box: the string after the language code as stored (byte-order mark and
// terminator included when the file has them), and the packed ISO-639-2/T language.
template <uint32_t F>
class QK_API ThreeGPPAssetMetaBox : public FullBox<F> {
 public:
  void accept(IBoxVisitor& visitor) override { visitor.visit(this); }

  std::vector<char> payload;
  uint16_t language = 0;
};

// Blocks the library does not interpret are held byte-reversed, as one big-endian number.
template <uint32_t F>
class QK_API SampleEntry : public Box<F> {
 public:
  uint64_t reserved = 0;  // 6 bytes
  uint16_t dataReferenceIndex = 0;
};

template <uint32_t F>
class QK_API AudioSampleEntry : public SampleEntry<F> {
 public:
  uint64_t reserved2 = 0;  // two 32-bit words
  uint16_t channelCount = 0;
  uint16_t sampleSize = 0;
  uint16_t preDefined = 0;
  uint16_t reserved3 = 0;
  uint32_t sampleRate = 0;  // 16.16
};

template <uint32_t F>
class QK_API VisualSampleEntry : public SampleEntry<F> {
 public:
  uint16_t preDefined = 0;
  uint16_t reserved2 = 0;
  std::array<uint8_t, 12> preDefinedBlock{};
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t horizResolution = 0x00480000;  // 72 dpi, 16.16
  uint32_t vertResolution = 0x00480000;
  uint32_t reserved3 = 0;
  uint16_t frameCount = 1;
  std::array<uint8_t, 32> compressorName{};
  uint16_t depth = 24;
  int16_t preDefined2 = -1;
};

// The base of every 'uuid' box: the 16-byte extended type (Data1 to Data3 in host order).
class QK_API GuidBox : public Box<"uuid"_fcc> {
 public:
  GuidBox();
  explicit GuidBox(const GUID& extendedType);
  ~GuidBox() override;

  GUID extendedType;
};

// Orders GUIDs bytewise as held in memory: the key order of the 'uuid' factory.
struct QK_API GuidCmp {
  bool operator()(const GUID& a, const GUID& b) const;
};

}  // namespace fileutil

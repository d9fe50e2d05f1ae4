// The ID3v2 codec: frames, the per-tag frame factories, the owner and description maps, and the
// tag classes of versions 2.2, 2.3 and 2.4 (the tag's base class and the four tag operations the
// box library calls are in mp4/box/id3header.h).
//
// Reading never trusts a size: every frame body is bounded by the bytes left in the tag, which is
// bounded by the bytes the caller has; frames are never rejected after their header (a damaged
// body gives partial fields). Frames without a class of their own are kept byte for byte and
// written back unchanged; a frame read from a tag also keeps its body as stored, so that a writer
// can carry it into a new tag of the same version unchanged (keptCopy).
//
// Text values: a text frame (and the value of a user text) may hold several strings, as version
// 2.4 stores several values; they are read into one text, joined by NUL characters, and written
// back so. A string of UTF-16 without a byte order mark after one with a mark keeps its order.
#pragma once
#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/qkapi.h"
#include "mp4/box/fourcc.h"
#include "mp4/box/id3header.h"
#include "mp4/box/mp4bytes.h"
#include "mp4/id3/id3encoding.h"

namespace id3meta {

using fileutil::FourCC;
using fileutil::operator""_fcc;

class UniqueFileIdFrame;
class GeneralObjectFrame;
class PictureFrame;
class UserTextFrame;
class CommentFrame;
class TextFrame;
class UnknownFrame;

class QK_API Visitor {
 public:
  virtual void visit(UniqueFileIdFrame* frame) = 0;
  virtual void visit(GeneralObjectFrame* frame) = 0;
  virtual void visit(PictureFrame* frame) = 0;
  virtual void visit(UserTextFrame* frame) = 0;
  virtual void visit(CommentFrame* frame) = 0;
  virtual void visit(TextFrame* frame) = 0;
  virtual void visit(UnknownFrame* frame) = 0;

 protected:
  ~Visitor() = default;
};

// An attached picture's content.
struct QK_API PictureContent {
  int32_t type = 0;  // written as its low 8 bits
  std::u16string mimeType;
  std::u16string description;
  std::vector<char> data;
};

// A general encapsulated object's content.
struct QK_API GeneralObjectContent {
  std::u16string mimeType;
  std::u16string fileName;
  std::u16string description;
  std::vector<char> data;
};

class QK_API Frame {
 public:
  Frame(FourCC frameId, FourCC metaId);
  virtual ~Frame();
  // A new frame of the same class with the base fields (and the content the class keeps on copy).
  virtual Frame* clone() const = 0;
  virtual void accept(Visitor& visitor) = 0;
  // Reads the body: at most min(data size, left) bytes; returns the bytes consumed.
  virtual uint32_t read(std::istream& in, uint32_t left) = 0;
  // The header (when the frame has a tag) and the body; returns the bytes written.
  uint64_t write(std::ostream& out);
  // Records the offset and recomputes the data size from the content.
  void layout(uint32_t offset);
  // The metadata id the frame's value belongs to.
  virtual FourCC key() const { return metaId_; }

  FourCC frameId() const { return frameId_; }
  uint32_t dataSize() const { return dataSize_; }
  void setDataSize(uint32_t size) { dataSize_ = size; }
  uint32_t offset() const { return offset_; }
  void setOffset(uint32_t offset) { offset_ = offset; }
  uint16_t flags() const { return flags_; }
  void setHeader(Version* header) { header_ = header; }
  void setEncoding(const fileutil::CharEncoding* encoding) { encoding_ = encoding; }
  const fileutil::CharEncoding* encoding() const { return encoding_; }
  uint8_t encodingByte() const { return encodingByte_; }
  // Frame id, data size and flags from a header read; the offset goes back to 0.
  void setFrameHeader(FourCC frameId, uint32_t dataSize, uint16_t flags);
  // The body as it was stored in the tag it was read from, and the flags it was stored with (a frame
  // made otherwise has none).
  void keepStored(std::vector<char> body, uint16_t flags);
  bool wasRead() const { return read_; }
  // A frame that writes the same header (id and flags) and the body as stored, byte for byte, in
  // a tag of the same version; null for a frame that was not read.
  virtual Frame* keptCopy() const;

 protected:
  Frame(const Frame& other) = default;
  Frame& operator=(const Frame&) = delete;
  virtual uint32_t bodySize() const = 0;
  virtual uint64_t writeBody(std::ostream& out) const = 0;
  // The encoding (ISO-8859-1 when none was set).
  const fileutil::CharEncoding& textEncoding() const;
  // Reads the encoding byte and takes its encoding; false when the stream ended.
  bool readEncoding(std::istream& in);

  uint32_t offset_ = 0;
  FourCC frameId_;
  FourCC metaId_;
  uint32_t dataSize_ = 0;
  uint16_t flags_ = 0;
  Version* header_ = nullptr;
  const fileutil::CharEncoding* encoding_ = nullptr;
  uint8_t encodingByte_ = 0;
  uint16_t headerLength_ = 10;
  std::vector<char> stored_;
  uint16_t storedFlags_ = 0;
  bool read_ = false;
};

class QK_API UnknownFrame : public Frame {
 public:
  UnknownFrame();
  Frame* clone() const override;
  Frame* keptCopy() const override;
  void accept(Visitor& visitor) override;
  uint32_t read(std::istream& in, uint32_t left) override;
  std::vector<char> bytes;

 protected:
  uint32_t bodySize() const override;
  uint64_t writeBody(std::ostream& out) const override;
};

class QK_API TextFrame : public Frame {
 public:
  TextFrame(FourCC frameId, FourCC metaId);
  Frame* clone() const override;
  void accept(Visitor& visitor) override;
  uint32_t read(std::istream& in, uint32_t left) override;
  std::u16string text;

 protected:
  uint32_t bodySize() const override;
  uint64_t writeBody(std::ostream& out) const override;
};

class QK_API UniqueFileIdFrame : public Frame {
 public:
  UniqueFileIdFrame(FourCC frameId, FourCC metaId, const std::u16string& owner);
  Frame* clone() const override;
  void accept(Visitor& visitor) override;
  uint32_t read(std::istream& in, uint32_t left) override;
  FourCC key() const override;
  std::u16string owner;
  std::vector<char> identifier;

 protected:
  uint32_t bodySize() const override;
  uint64_t writeBody(std::ostream& out) const override;
};

class QK_API CommentFrame : public Frame {
 public:
  CommentFrame(FourCC frameId, FourCC metaId);
  Frame* clone() const override;
  void accept(Visitor& visitor) override;
  uint32_t read(std::istream& in, uint32_t left) override;
  std::u16string text;
  std::u16string description;
  char language[3] = {0, 0, 0};

 protected:
  uint32_t bodySize() const override;
  uint64_t writeBody(std::ostream& out) const override;
};

class QK_API UserTextFrame : public Frame {
 public:
  UserTextFrame(FourCC frameId, FourCC metaId, const std::u16string& description);
  Frame* clone() const override;
  void accept(Visitor& visitor) override;
  uint32_t read(std::istream& in, uint32_t left) override;
  FourCC key() const override;
  std::u16string description;
  std::u16string value;

 protected:
  uint32_t bodySize() const override;
  uint64_t writeBody(std::ostream& out) const override;
};

// Version 2.2 ('PIC') stores a three-letter image format (PNG, JPG) where the later versions
// ('APIC') store the MIME type; the frame reads and writes either by its id.
class QK_API PictureFrame : public Frame {
 public:
  PictureFrame();
  explicit PictureFrame(FourCC frameId);
  Frame* clone() const override;
  void accept(Visitor& visitor) override;
  uint32_t read(std::istream& in, uint32_t left) override;
  uint8_t pictureEncodingByte = 0;  // the encoding byte as read
  PictureContent picture;

 protected:
  uint32_t bodySize() const override;
  uint64_t writeBody(std::ostream& out) const override;
};

class QK_API GeneralObjectFrame : public Frame {
 public:
  GeneralObjectFrame();
  explicit GeneralObjectFrame(FourCC frameId);
  Frame* clone() const override;
  void accept(Visitor& visitor) override;
  uint32_t read(std::istream& in, uint32_t left) override;
  GeneralObjectContent object;

 protected:
  uint32_t bodySize() const override;
  uint64_t writeBody(std::ostream& out) const override;
};

// ---- factories ----------------------------------------------------------------------------------
// Makes the frames of one tag by copying prototypes.
class QK_API Factory {
 public:
  Factory();
  virtual ~Factory();
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  // Owned from now on; under its frame id unless taken, under its key unless taken.
  void registerPrototype(Frame* prototype);
  // Reads a 10-byte frame header: a fresh frame for it, or null at the end of the stream, for an
  // id that is no frame id (padding) or without a tag.
  Frame* createFrame(std::istream& in);
  // A copy of the prototype of the metadata id (null when there is none), with the tag as header.
  Frame* createFrameFor(FourCC metaId);
  // The metadata id of the frame id's prototype (0 when there is none).
  FourCC keyOf(FourCC frameId) const;
  void setHeader(Version* header) { header_ = header; }

 protected:
  struct Empty {};
  explicit Factory(Empty);  // no prototypes

  // The frame flags saying the body is not stored plain (compressed, encrypted, grouped,
  // unsynchronised, prefixed by its length): such a frame is read as an unknown frame.
  uint16_t packedFlags_ = 0x00E0;

 private:
  std::map<FourCC, Frame*, fileutil::FourCCCmp> byFrameId_;
  std::map<FourCC, Frame*, fileutil::FourCCCmp> byMetaId_;
  UnknownFrame defaultPrototype_;
  Version* header_ = nullptr;
};

// Three-character ids (held with a space as the fourth): TT2, TP1, TAL, TRK, TYE ..., UFI, TXX,
// PIC, GEO.
class QK_API Factory_2_2_0 : public Factory {
 public:
  Factory_2_2_0();
};

class QK_API Factory_2_3_0 : public Factory {
 public:
  Factory_2_3_0();
};

class QK_API Factory_2_4_0 : public Factory {
 public:
  Factory_2_4_0();
};

// Frame headers of 6 bytes: a three-character id and a 24-bit size, no flags.
class QK_API Header_2_2_0 : public Header {
 public:
  Header_2_2_0();
  uint32_t writeFrameHeader(std::ostream& out, const Frame& frame) override;
  bool readFrameHeader(std::istream& in, FourCC& id, uint32_t& size, uint16_t& flags) override;
  uint32_t frameHeaderLength() const override { return 6; }
  const char16_t* name() const override;
};

class QK_API Header_2_3_0 : public Header {
 public:
  Header_2_3_0();
  const char16_t* name() const override;
};

// Frame sizes are syncsafe; a size whose four bytes did not all arrive is kept raw.
class QK_API Header_2_4_0 : public Header {
 public:
  Header_2_4_0();
  uint32_t writeFrameHeader(std::ostream& out, const Frame& frame) override;
  uint32_t readFrameSize(uint32_t& size, std::istream& in) override;
  const char16_t* name() const override;
};

// ---- owner and description maps ---------------------------------------------------------------
using TextIdMap = std::map<std::u16string, FourCC, ::WStringLess>;
struct TextIdEntry {
  const char16_t* text;
  uint32_t id;
};
// The owner of the unique file identifiers of the outside music-database service (gnxd).
QK_API extern const char16_t* const kMusicDatabaseOwner;
// The description of the user text that carries that service's data (gnid).
QK_API extern const char16_t* const kMusicDatabaseDescription;

// The maps built by StartUpId3Factories (null before).
QK_API const TextIdMap* Id3OwnerIdMap();
QK_API const TextIdMap* Id3DescriptionIdMap();

}  // namespace id3meta

// Syncsafe integers: 7 bits per byte, most significant first; bits above 27 are dropped.
QK_API uint32_t EncodeSyncSafe(uint32_t value);
QK_API uint32_t DecodeSyncSafe(uint32_t coded);

// A new empty tag of major version 2, 3 or 4 (null for any other) with its own factory.
QK_API id3meta::Header* CreateId3v2Tag(uint8_t majorVersion);
QK_API uint32_t Id3FrameDataSize(const id3meta::Frame* frame);
// Entries until one with empty text or id 0.
QK_API id3meta::TextIdMap BuildId3OwnerIdMap(const id3meta::TextIdEntry* table);
// The id of the text, or 0 (also for a null map).
QK_API fileutil::FourCC FindId3TextId(const id3meta::TextIdMap* map, const std::u16string& text);

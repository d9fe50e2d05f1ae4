// The MPEG-4 object descriptors that 'esds' and 'iods' boxes own (the object descriptor framework
// as MP4 files use it): a common base, one class per kind the library understands and
// UnknownDescriptor for the rest (its body kept as bytes). Reading, sizing, writing and printing
// are the descriptor visitors of esdsvisitors.h; new descriptors come from the factory below.
//
// On file a descriptor is a tag byte, a length field (7 bits per byte, most significant group
// first, a set top bit announcing another byte; the library writes four bytes always) and a body
// of exactly that length.
#pragma once
#include <cstdint>
#include <exception>
#include <list>
#include <vector>

#include "base/qkapi.h"

namespace esds {

class IDescriptorVisitor;

class QK_API Descriptor {
 public:
  explicit Descriptor(uint8_t tag);
  virtual ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // Calls the visitor's visit for the descriptor's own class.
  virtual void accept(IDescriptorVisitor* visitor) = 0;
  // A new, empty descriptor of the same class (an unknown descriptor keeps its tag); no other
  // field is copied. The prototype operation of the descriptor factory.
  virtual Descriptor* clone() const = 0;

  uint8_t tag() const { return tag_; }
  // Body bytes, as the length field gives them (or as the size pass set them).
  uint32_t size() const { return size_; }
  void setSize(uint32_t size) { size_ = size; }
  // Tag byte, length field and body.
  uint32_t sizeWithTagAndLength() const { return sizeWithTagAndLength_; }
  void setSizeWithTagAndLength(uint32_t size) { sizeWithTagAndLength_ = size; }
  // Body bytes consumed while reading; for the top descriptor of a read, everything the read took.
  uint64_t bytesRead() const { return bytesRead_; }
  void incBytesRead(uint64_t count) { bytesRead_ += count; }
  void setBytesRead(uint64_t count) { bytesRead_ = count; }

 private:
  uint8_t tag_;
  uint32_t size_ = 0;
  uint32_t sizeWithTagAndLength_ = 0;
  uint64_t bytesRead_ = 0;
};

// An owned list of descriptors: deleting the list deletes them.
class QK_API Descriptors : public std::list<Descriptor*> {
 public:
  Descriptors();
  ~Descriptors();
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;
};

// Thrown by the descriptor reader when a field would pass its budget or its descriptor; the
// reader's top-level read catches it.
class QK_API OutOfBytes : public std::exception {
 public:
  ~OutOfBytes() override;
};

}  // namespace esds

namespace fileutil {

// Fills the decoder configuration of a new audio track into an ES descriptor.
class QK_API ISetElementaryStreamInfo {
 public:
  // Appends a decoder configuration (object type and stream type from the low bytes, up-stream 0,
  // reserved 1, buffer size from the low 24 bits, the two bitrates) holding a decoder-specific
  // info with a copy of the bytes, then an SL configuration of predefined 2 with time stamps in
  // use. `unused` has no effect. Existing children stay.
  virtual void init(uint32_t objectTypeIndication, uint32_t streamType, uint32_t bufferSizeDB, uint32_t maxBitrate,
                    uint32_t avgBitrate, uint32_t unused, const std::vector<char>& decoderSpecificInfo) = 0;

 protected:
  ~ISetElementaryStreamInfo();
};

class QK_API ISetInitialObjectDescriptor {
 public:
  // The five profile-level bytes: OD, scene, audio, visual, graphics.
  virtual void setProfileLevelIndications(uint8_t od, uint8_t scene, uint8_t audio, uint8_t visual,
                                          uint8_t graphics) = 0;
  // The same, under its other name.
  void init(uint8_t od, uint8_t scene, uint8_t audio, uint8_t visual, uint8_t graphics) {
    setProfileLevelIndications(od, scene, audio, visual, graphics);
  }

 protected:
  ~ISetInitialObjectDescriptor();
};

}  // namespace fileutil

namespace esds {

// The ES descriptor (tag 3): stream id, flags and what they announce, then child descriptors.
class QK_API ElementaryStreamDescriptor : public Descriptor, public fileutil::ISetElementaryStreamInfo {
 public:
  static constexpr uint8_t kTag = 3;
  ElementaryStreamDescriptor();
  ~ElementaryStreamDescriptor() override;
  void accept(IDescriptorVisitor* visitor) override;
  Descriptor* clone() const override;
  void init(uint32_t objectTypeIndication, uint32_t streamType, uint32_t bufferSizeDB, uint32_t maxBitrate,
            uint32_t avgBitrate, uint32_t unused, const std::vector<char>& decoderSpecificInfo) override;

  // Appends a child the descriptor then owns (null is refused).
  void addChild(Descriptor* child);
  // accept of every child in list order.
  void acceptChildren(IDescriptorVisitor* visitor);
  bool hasStreamDependency() const { return flags & 0x80; }
  bool hasUrl() const { return flags & 0x40; }
  bool hasOcr() const { return flags & 0x20; }
  uint8_t streamPriority() const { return flags & 31; }

  uint16_t esId = 0;
  uint8_t flags = 0;
  uint16_t dependsOnEsId = 0;
  std::vector<char> url;  // at most 255 bytes on file
  uint16_t ocrEsId = 0;
  Descriptors children;
};

class DecoderSpecificInfo;

// The decoder configuration (tag 4); owns its decoder-specific info.
class QK_API DecoderConfigDescriptor : public Descriptor {
 public:
  static constexpr uint8_t kTag = 4;
  DecoderConfigDescriptor();
  ~DecoderConfigDescriptor() override;
  void accept(IDescriptorVisitor* visitor) override;
  Descriptor* clone() const override;

  uint8_t objectTypeIndication = 0;
  uint8_t streamType = 0;  // 6 bits
  bool upStream = false;
  bool reserved = false;
  uint32_t bufferSizeDB = 0;  // 24 bits
  uint32_t maxBitrate = 0;
  uint32_t avgBitrate = 0;
  DecoderSpecificInfo* decoderSpecificInfo = nullptr;
};

// Opaque decoder set-up bytes (tag 5).
class QK_API DecoderSpecificInfo : public Descriptor {
 public:
  static constexpr uint8_t kTag = 5;
  DecoderSpecificInfo();
  ~DecoderSpecificInfo() override;
  void accept(IDescriptorVisitor* visitor) override;
  Descriptor* clone() const override;

  std::vector<char> payload;
};

// The sync layer configuration (tag 6). MP4 files carry predefined 2 (one byte); predefined 0
// spells the fields out.
class QK_API SLConfigDescriptor : public Descriptor {
 public:
  static constexpr uint8_t kTag = 6;
  SLConfigDescriptor();
  ~SLConfigDescriptor() override;
  void accept(IDescriptorVisitor* visitor) override;
  Descriptor* clone() const override;

  uint8_t predefined = 0;
  bool useAccessUnitStartFlag = false;
  bool useAccessUnitEndFlag = false;
  bool useRandomAccessPointFlag = false;
  bool hasRandomAccessUnitsOnlyFlag = false;
  bool usePaddingFlag = false;
  bool useTimeStampsFlag = false;
  bool useIdleFlag = false;
  bool durationFlag = false;
  uint32_t timeStampResolution = 0;
  uint32_t ocrResolution = 0;
  uint8_t timeStampLength = 0;
  uint8_t ocrLength = 0;
  uint8_t auLength = 0;
  uint8_t instantBitrateLength = 0;
  uint32_t degradationPriorityLength = 0;
  uint32_t auSeqNumLength = 0;
  uint32_t packetSeqNumLength = 0;
  uint32_t timeScale = 0;
  uint16_t accessUnitDuration = 0;
  uint16_t compositionUnitDuration = 0;
  bool hasExtension = false;  // the extension byte was present
  uint8_t extensionFlags = 0;
  uint16_t extensionValue = 0;  // present when bit 1 of the extension byte is set
  std::vector<char> timeStampBytes;
};

// The initial object descriptor (tag 16).
class QK_API InitialObjectDescriptor : public Descriptor, public fileutil::ISetInitialObjectDescriptor {
 public:
  static constexpr uint8_t kTag = 16;
  InitialObjectDescriptor();
  ~InitialObjectDescriptor() override;
  void accept(IDescriptorVisitor* visitor) override;
  Descriptor* clone() const override;

  void setProfileLevelIndications(uint8_t od, uint8_t scene, uint8_t audio, uint8_t visual, uint8_t graphics) override;
  void addChild(Descriptor* child);

  // Object descriptor id in the top 10 bits, URL flag, include-inline-profile-level flag,
  // 4 reserved bits: id 1, flags clear, reserved bits set.
  uint16_t objectDescriptorWord = 0x004F;
  uint8_t odProfileLevel = 0;
  uint8_t sceneProfileLevel = 0;
  uint8_t audioProfileLevel = 0;
  uint8_t visualProfileLevel = 0;
  uint8_t graphicsProfileLevel = 0;
  Descriptors children;
};

// A track id (the ES_ID_Inc descriptor, tag 0x0E). The factory makes none (a tag 0x0E read from a
// file is an unknown descriptor, kept and written back as its bytes); built in memory it is written
// as its 4-byte id.
class QK_API TrackIdDescriptor : public Descriptor {
 public:
  static constexpr uint8_t kTag = 0x0E;
  TrackIdDescriptor();
  ~TrackIdDescriptor() override;
  void accept(IDescriptorVisitor* visitor) override;
  Descriptor* clone() const override;

  uint32_t trackId = 0;
};

// Any other tag: the body kept as bytes and written back as it was.
class QK_API UnknownDescriptor : public Descriptor {
 public:
  explicit UnknownDescriptor(uint8_t tag);
  ~UnknownDescriptor() override;
  void accept(IDescriptorVisitor* visitor) override;
  Descriptor* clone() const override;

  std::vector<char> payload;
};

// One visit per descriptor class, in this order.
class QK_API IDescriptorVisitor {
 public:
  virtual void visit(TrackIdDescriptor* d) = 0;
  virtual void visit(InitialObjectDescriptor* d) = 0;
  virtual void visit(SLConfigDescriptor* d) = 0;
  virtual void visit(DecoderSpecificInfo* d) = 0;
  virtual void visit(DecoderConfigDescriptor* d) = 0;
  virtual void visit(ElementaryStreamDescriptor* d) = 0;
  virtual void visit(UnknownDescriptor* d) = 0;

 protected:
  ~IDescriptorVisitor();
};

}  // namespace esds

// The descriptor factory: prototypes of tags 3, 4, 5, 6 and 16. Start-up makes it (a second call
// does nothing), shut-down deletes it; both without a lock, never while descriptors are made.
QK_API void StartUpDescriptorFactory();
QK_API void ShutDownDescriptorFactory();
// Files a prototype the factory then owns; a tag already filed keeps its first prototype (the
// new one is deleted). Starts the factory's map when there is none.
QK_API void RegisterDescriptorPrototype(esds::Descriptor* prototype);
// A new descriptor for the tag, owned by the caller: the prototype's clone, or an
// UnknownDescriptor of that tag (also before start-up).
QK_API esds::Descriptor* CreateDescriptor(uint8_t tag);

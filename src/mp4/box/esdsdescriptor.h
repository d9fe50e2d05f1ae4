// The MPEG-4 object descriptors that 'esds' and 'iods' boxes own: the common base and the two
// top-level kinds with their fields and ownership. Reading, sizing, writing and printing are the
// descriptor visitors' (added with the descriptor codec).
#pragma once
#include <cstdint>
#include <list>
#include <vector>

#include "base/qkapi.h"

namespace esds {

class QK_API Descriptor {
 public:
  explicit Descriptor(uint8_t tag);
  virtual ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  uint8_t tag() const { return tag_; }
  // Body bytes, as the length field gives them.
  uint32_t size() const { return size_; }
  void setSize(uint32_t size) { size_ = size; }
  // Tag byte, length field and body.
  uint32_t sizeWithTagAndLength() const { return sizeWithTagAndLength_; }
  void setSizeWithTagAndLength(uint32_t size) { sizeWithTagAndLength_ = size; }
  uint64_t bytesRead() const { return bytesRead_; }
  void incBytesRead(uint64_t count) { bytesRead_ += count; }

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

// The ES descriptor (tag 3).
class QK_API ElementaryStreamDescriptor : public Descriptor {
 public:
  static constexpr uint8_t kTag = 3;
  ElementaryStreamDescriptor();
  ~ElementaryStreamDescriptor() override;

  // Appends a child the descriptor then owns (null is refused).
  void addChild(Descriptor* child);
  bool hasStreamDependency() const { return flags & 0x80; }
  bool hasUrl() const { return flags & 0x40; }
  bool hasOcr() const { return flags & 0x20; }
  uint8_t streamPriority() const { return flags & 31; }

  uint16_t esId = 0;
  uint8_t flags = 0;
  uint16_t dependsOnEsId = 0;
  std::vector<char> url;
  uint16_t ocrEsId = 0;
  Descriptors children;
};

// The initial object descriptor (tag 16).
class QK_API InitialObjectDescriptor : public Descriptor {
 public:
  static constexpr uint8_t kTag = 16;
  InitialObjectDescriptor();
  ~InitialObjectDescriptor() override;

  void setProfileLevelIndications(uint8_t od, uint8_t scene, uint8_t audio, uint8_t visual, uint8_t graphics);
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

}  // namespace esds

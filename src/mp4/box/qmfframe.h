// Music-feature frames: the frame format inside the music-feature data that the metadata carries
// as an opaque block. A frame is a 20-byte header (frame id, two tags, two words, payload size;
// numbers big-endian, four-character codes in reading order) and a payload whose layout the
// frame id decides:
//
//   "GBPM" BPMFrame                u32 tempo
//   "GVNM" RMSFrame                u32 peak, u32 RMS
//   "QTBF" BasicFeaturesFrame      payload-size bytes
//   "QTSA" ChorusPhraseFrame       u32, then payload size / 4 - 1 u32 values
//   "QTMO" MoodWordFrame           payload size / 4 entries (u16, u8, u8)
//   "QTHF" HighLevelFeaturesFrame  payload size / 4 entries
//   "QTNM" VolumeFrame             u32, u16
//   other  UnknownFrame            payload-size bytes, the frame id kept
//
// The fixed payloads (tempo, peak and RMS, volume) are read whatever the payload size says. A
// stream that ends early leaves the rest of the frame as constructed; byte and entry lists hold
// only what arrived (the payload size comes from the data and never sizes an allocation by
// itself). A "QTSA" payload below 4 bytes is refused with std::length_error.
//
// The factory is one process-wide object (StartUpQmfFactory / ShutDownQmfFactory, run by the
// metadata start-up and shut-down without a lock); frames made from it belong to the caller.
#pragma once
#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/qkapi.h"
#include "mp4/box/fourcc.h"

namespace qmf {

using fileutil::operator""_fcc;

class FrameVisitor;

// An entry of the mood-word and high-level-feature lists.
struct QK_API Entry {
  uint16_t value = 0;
  uint8_t first = 0;
  uint8_t second = 0;
};

// "001a 05 ff": the value as four lower-case hexadecimal digits, the two bytes as two each. The
// stream is left in hexadecimal mode, with the fill character '0' when its locale has a char16_t
// ctype facet (the standard locales have none, and without one no fill can be set).
QK_API std::basic_ostream<char16_t>& operator<<(std::basic_ostream<char16_t>& out, const Entry& entry);

class QK_API Frame {
 public:
  virtual ~Frame();
  // Reads the frame from the byte after its frame id to the end of its payload.
  virtual void read(std::istream& in) = 0;
  // A new, freshly constructed frame of the same class (nothing of this frame copied).
  virtual Frame* clone() const = 0;
  virtual void accept(FrameVisitor& visitor) = 0;

  fileutil::FourCC& GetQmfFrameId() { return frameId; }
  void SetQmfFrameId(fileutil::FourCC id) { frameId = id; }
  // The 20-byte header as it stands on the wire; returns 20.
  uint32_t writeHeader(std::ostream& out) const;

  fileutil::FourCC frameId;
  fileutil::FourCC firstTag = "QTAE"_fcc;
  fileutil::FourCC secondTag = "MMLW"_fcc;
  uint16_t firstWord = 0x8000;
  uint16_t secondWord = 0;
  uint32_t payloadSize = 0;
  std::u16string displayName;

 protected:
  Frame(fileutil::FourCC id, const char16_t* name);
  // The header after the frame id: the tags, the words and the payload size.
  void readHeader(std::istream& in);
};

class QK_API UnknownFrame : public Frame {
 public:
  UnknownFrame();
  void read(std::istream& in) override;
  Frame* clone() const override;
  void accept(FrameVisitor& visitor) override;

  std::vector<char> payload;
};

class QK_API BPMFrame : public Frame {
 public:
  BPMFrame();
  void read(std::istream& in) override;
  Frame* clone() const override;
  void accept(FrameVisitor& visitor) override;

  uint32_t tempo = 0;
};

class QK_API RMSFrame : public Frame {
 public:
  RMSFrame();
  void read(std::istream& in) override;
  Frame* clone() const override;
  void accept(FrameVisitor& visitor) override;

  uint32_t peak = 0;
  uint32_t rms = 0;
};

class QK_API BasicFeaturesFrame : public Frame {
 public:
  BasicFeaturesFrame();
  void read(std::istream& in) override;
  Frame* clone() const override;
  void accept(FrameVisitor& visitor) override;

  std::vector<char> payload;
};

class QK_API ChorusPhraseFrame : public Frame {
 public:
  ChorusPhraseFrame();
  void read(std::istream& in) override;
  Frame* clone() const override;
  void accept(FrameVisitor& visitor) override;

  uint32_t first = 0;
  std::vector<uint32_t> values;
};

class QK_API MoodWordFrame : public Frame {
 public:
  MoodWordFrame();
  void read(std::istream& in) override;
  Frame* clone() const override;
  void accept(FrameVisitor& visitor) override;

  std::vector<Entry> entries;
};

class QK_API HighLevelFeaturesFrame : public Frame {
 public:
  HighLevelFeaturesFrame();
  void read(std::istream& in) override;
  Frame* clone() const override;
  void accept(FrameVisitor& visitor) override;

  std::vector<Entry> entries;
};

class QK_API VolumeFrame : public Frame {
 public:
  VolumeFrame();
  void read(std::istream& in) override;
  Frame* clone() const override;
  void accept(FrameVisitor& visitor) override;

  uint32_t volume = 0;
  uint16_t value = 0;
};

class QK_API FrameVisitor {
 public:
  virtual void visit(VolumeFrame* frame) = 0;
  virtual void visit(HighLevelFeaturesFrame* frame) = 0;
  virtual void visit(MoodWordFrame* frame) = 0;
  virtual void visit(ChorusPhraseFrame* frame) = 0;
  virtual void visit(BasicFeaturesFrame* frame) = 0;
  virtual void visit(RMSFrame* frame) = 0;
  virtual void visit(BPMFrame* frame) = 0;
  virtual void visit(UnknownFrame* frame) = 0;

 protected:
  ~FrameVisitor() = default;
};

// Prototypes by frame id (ordered by the FourCC value), an UnknownFrame for every other id.
class QK_API Factory {
 public:
  // The default prototype and one prototype of each of the seven known classes.
  Factory();
  ~Factory();
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  // Files the prototype (which the factory then owns) under its frame id; an id already filed
  // keeps its first prototype and the new one is destroyed. Null is passed over.
  void RegisterQmfFrame(Frame* prototype);
  // The prototype of the id, else the default prototype; it stays the factory's.
  const Frame* FindQmfFramePrototype(fileutil::FourCC id) const;
  // A fresh frame of the id's class (an unknown id gives an UnknownFrame whose id is four blanks).
  Frame* create(fileutil::FourCC id) const;
  // One whole frame from the stream; an unknown id gives an UnknownFrame that keeps it.
  Frame* read(std::istream& in) const;

 private:
  std::map<fileutil::FourCC, Frame*, fileutil::FourCCCmp> prototypes_;
  Frame* defaultPrototype_ = nullptr;
};

// The process-wide factory, or null before start-up and after shut-down.
QK_API const Factory* GetQmfFactory();

}  // namespace qmf

// Makes the process-wide factory unless there is one.
QK_API void StartUpQmfFactory();
// Destroys it, if any.
QK_API void ShutDownQmfFactory();

// The ID3v2 tag an 'ID32' box owns, and the entry points of the ID3v2 codec (src/mp4/id3) that
// the box reader, the layout pass, the box writer and the library's start-up call. The codec
// implements everything declared here; its frames, factories and encodings are its own
// (mp4/id3/id3tag.h).
#pragma once
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "base/qkapi.h"
#include "mp4/box/fourcc.h"

namespace fileutil {
class CharEncoding;
}

namespace id3meta {

class Frame;
class Factory;

// Writes and reads frame headers in the coding of a tag's version.
class QK_API Version {
 public:
  // The frame's header: id, data size in the version's coding, flags (10 bytes; version 2.2: 3-byte
  // id and size, no flags, 6 bytes); returns its length.
  virtual uint32_t writeFrameHeader(std::ostream& out, const Frame& frame) = 0;
  // Reads the 4 size bytes and decodes them; returns the bytes the stream delivered.
  virtual uint32_t readFrameSize(uint32_t& size, std::istream& in) = 0;
  // Reads one frame header; false when the stream ended inside it or the id is no frame id
  // (padding). A version 2.2 id is held with a space as its fourth character.
  virtual bool readFrameHeader(std::istream& in, fileutil::FourCC& id, uint32_t& size, uint16_t& flags) = 0;
  virtual uint32_t frameHeaderLength() const = 0;

 protected:
  ~Version() = default;
};

// One tag. Owns its frames (in file order) and its factory. The base itself codes frame sizes as
// plain 32-bit integers, as version 3 does.
class QK_API Header : public Version {
 public:
  // A tag of that major version (identifier "ID3", flags, size and revision 0, no frames); owns the
  // factory (may be null) and becomes its tag.
  explicit Header(uint8_t majorVersion = 3, Factory* factory = nullptr);
  virtual ~Header();
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;

  uint32_t writeFrameHeader(std::ostream& out, const Frame& frame) override;
  uint32_t readFrameSize(uint32_t& size, std::istream& in) override;
  bool readFrameHeader(std::istream& in, fileutil::FourCC& id, uint32_t& size, uint16_t& flags) override;
  uint32_t frameHeaderLength() const override { return 10; }
  virtual const char16_t* name() const;

  void addFrame(Frame* frame);
  // Hands the frames to the caller (who owns them from then on); the tag is left without frames.
  std::vector<Frame*> releaseFrames();
  Factory* factory() const { return factory_; }
  void setDefaultEncoding(const fileutil::CharEncoding* encoding) { defaultEncoding_ = encoding; }
  const fileutil::CharEncoding* defaultEncoding() const { return defaultEncoding_; }
  const std::vector<Frame*>& frames() const { return frames_; }

  uint32_t position = 0;  // stream offset of the version byte of a tag read (diagnostics only)
  char identifier[3] = {'I', 'D', '3'};
  uint8_t flags = 0;
  uint32_t size = 0;  // the size field as on file: syncsafe
  uint8_t majorVersion;
  uint8_t revision = 0;

 private:
  std::vector<Frame*> frames_;
  Factory* factory_;
  const fileutil::CharEncoding* defaultEncoding_ = nullptr;
};

}  // namespace id3meta

// Reads the tag in the next n bytes of the stream and consumes exactly n bytes (fewer only when
// the stream ends). Null for n below 10, no "ID3", a major version other than 2, 3 or 4, a
// version 2.2 tag flagged as compressed, or a declared size beyond the n - 10 bytes there are.
// Unsynchronised frames (the whole tag of versions 2.2 and 2.3; frames of version 2.4 flagged so,
// or all of them by the tag's flag) are read with the stuffed zeros taken out and held plain; the
// tag's unsynchronisation flag is cleared. Every frame keeps its body as stored (keptCopy).
QK_API id3meta::Header* ReadId3v2Tag(std::istream& in, uint32_t n);
// 10 plus the decoded size field: the bytes WriteId3v2Tag writes after LayoutId3v2Tag.
QK_API uint32_t Id3v2TagTotalSize(id3meta::Header* tag);
// Sizes every frame (frames at offset + 10 on) and sets the size field. A frame beyond what its
// header can say (16 MiB in version 2.2) makes the size field disagree with the frames, so that a
// rewrite refuses to finish.
QK_API void LayoutId3v2Tag(id3meta::Header* tag, uint32_t offset);
// The 10-byte header, then every frame; returns the bytes written.
QK_API uint64_t WriteId3v2Tag(id3meta::Header* tag, std::ostream& out);
// The process-wide owner and description maps of the codec (start-up and shut-down of the MP4
// metadata library); a second start-up builds nothing.
QK_API void StartUpId3Factories();
QK_API void ShutDownId3Factories();

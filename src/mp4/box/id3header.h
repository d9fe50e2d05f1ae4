// The ID3v2 tag an 'ID32' box owns. The ID3v2 codec derives its tag classes (one per version)
// from this base; the box deletes its tag through the virtual destructor.
//
// The box reader, the layout pass and the box writer reach tags only through the four functions
// below. Until the codec parses tags into frames they keep a tag as the bytes it was read from
// and write those back unchanged; the codec takes these entry points over.
#pragma once
#include <cstdint>
#include <iosfwd>

#include "base/qkapi.h"

namespace id3meta {

class QK_API Header {
 public:
  Header();
  virtual ~Header();
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;
};

}  // namespace id3meta

// Takes exactly n bytes from the stream (fewer when it ends) and returns the tag they hold when
// they begin with "ID3" and major version 3 or 4, else null (also for n below 10).
QK_API id3meta::Header* ReadId3v2Tag(std::istream& in, uint32_t n);
// The tag's bytes on file: its 10-byte header and its body.
QK_API uint32_t Id3v2TagTotalSize(id3meta::Header* tag);
// Places the tag at a file offset before it is written (frames that record offsets use it).
QK_API void LayoutId3v2Tag(id3meta::Header* tag, uint32_t offset);
// Writes the tag; returns the bytes written.
QK_API uint32_t WriteId3v2Tag(id3meta::Header* tag, std::ostream& out);

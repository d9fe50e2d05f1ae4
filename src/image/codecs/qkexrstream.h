// The OpenEXR library's streams over COM streams, and the frame reader behind the decoder. Inside
// the codec only: it needs the OpenEXR headers.
#pragma once
#include <OpenEXR/ImfIO.h>

#include "image/codecs/qkexrcodec.h"

namespace qk::still {

// Reads a COM stream for the OpenEXR library, which sees the empty file name "". A read that
// cannot deliver every byte asked for throws (the library's own streams do the same), so a
// truncated file fails instead of decoding stale bytes.
class EXRInputStream final : public Imf::IStream {
 public:
  explicit EXRInputStream(::IStream* stream);
  ~EXRInputStream() override;
  EXRInputStream(const EXRInputStream&) = delete;
  EXRInputStream& operator=(const EXRInputStream&) = delete;

  bool read(char c[], int n) override;
  uint64_t tellg() override;      // the position, or -1 when the stream cannot tell
  void seekg(uint64_t pos) override;
  void clear() override {}
  // The stream's length in bytes (its position is kept), or -1 when it cannot tell.
  uint64_t length();

 private:
  ::IStream* stream_;
};

// Writes a COM stream for the OpenEXR library. Positions are relative to where the stream stood
// when the adapter was made, so every file written is whole on its own wherever it starts. A
// write the stream refuses (in part or whole) is remembered, not thrown: the library also writes
// from its destructors.
class EXROutputStream final : public Imf::OStream {
 public:
  explicit EXROutputStream(::IStream* stream);
  ~EXROutputStream() override;
  EXROutputStream(const EXROutputStream&) = delete;
  EXROutputStream& operator=(const EXROutputStream&) = delete;

  void write(const char c[], int n) override;
  uint64_t tellp() override;      // relative to the start, or -1 when the stream cannot tell
  void seekp(uint64_t pos) override;
  bool failed() const { return failed_; }

 private:
  ::IStream* stream_;
  uint64_t base_ = 0;
  bool failed_ = false;
};

// Reads the header into the cache on the first call; then, header only (`pixels` false), the size
// of the level into *width and *height; or, with `pixels`, the rectangle (the whole level when
// null) of that level into `out` (16 bytes a pixel, rows packed), through the band. Throws what
// the OpenEXR library throws.
HRESULT EXRReadFrame(float* out, Imf::IStream* stream, UINT* width, UINT* height, bool pixels, const WICRect* rect,
                     UINT level, EXRBand* band, EXRHeaderCache* cache, bool colorManaged);

}  // namespace qk::still

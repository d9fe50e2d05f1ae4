// Pixel converters of the DPX codec and the codec pixel-format table.
//
// A small integer code names each pixel layout (DibFormatTable). A converter turns one row of a
// source layout, read from a BitReader, into a destination layout written to a BitWriter. The
// three-component layouts carry R, G, B in that order whatever the order of letters in a class
// name; floats are in the host's byte order.
//
// GetPixelConverter hands out a converter object of its own to each caller (the caller frees
// it), so that decoders and encoders on different threads never share a width; the lookup tables
// behind the converters are computed once per process, at first use, and shared.
#pragma once
#include <cstdint>
#include <memory>

#include "image/codecs/qkbitio.h"

namespace qk::still {

// Codec pixel-format codes.
enum : uint32_t {
  kPixRGB8 = 3,            // 8-bit R, G, B
  kPixRGBA8 = 4,           // 8-bit R, G, B, A
  kPixBGR8 = 5,            // 8-bit B, G, R (no table row)
  kPixBGRA8 = 6,           // 8-bit B, G, R, A
  kPixRGBFloat = 7,        // 32-bit float R, G, B
  kPixRGBAFloat = 8,       // 32-bit float R, G, B, A
  kPixRGB10Packed = 9,     // 10-bit R, G, B packed into 32-bit words from their low bits, linear
  kPixRGB10PackedLog = 10,
  kPixRGB10Filled = 11,    // 10-bit R, G, B in one 32-bit word, linear
  kPixRGB10FilledLog = 12,
  kPixRGB12Packed = 13,    // 12-bit R, G, B packed into 32-bit words from their low bits, linear
  kPixRGB12PackedLog = 14,
  kPixRGB12Filled = 15,    // 12-bit R, G, B each in the top of a 16-bit word, linear
  kPixRGB12FilledLog = 16,
  kPixRGB16 = 17,          // 16-bit R, G, B
  kPixRGBA16 = 18,         // 16-bit R, G, B, A
  kPixRGB16Log = 19,
  kPixPassThrough = 100,   // the registry's key for "no conversion"
};

struct DibFormatInfo {
  uint32_t code;
  uint8_t log;        // logarithmic transfer
  uint8_t packing;    // filled to words (DPX packing 1)
  uint8_t third;      // read by nothing
  uint16_t bitsPerComponent;
  uint16_t bitsPerPixel;
  const char16_t* name;
};

inline constexpr int kDibFormatCount = 16;
extern const DibFormatInfo DibFormatTable[kDibFormatCount];

// The row of the code, or null.
const DibFormatInfo* DibFormatFind(uint32_t code);
// Bits per pixel of the layouts the frames hand out and take in: 1 for code 1, 8 for 2, 24 for 3
// and 5, 32 for 4 and 6, 128 for 8, 0 for every other code.
uint32_t DibBitsPerPixel(uint32_t code);

class PixelConv {
 public:
  virtual ~PixelConv() = default;
  // Converts `width` pixels. *dstBits and *srcBits receive the bits written and read (the class's
  // bits per pixel times the width). `littleEndian`: the source's words, or the bytes of an 8-bit
  // pixel, or the floats of a float pixel, stand in reverse order. `colorManaged`: plain scaling
  // instead of the transfer curve.
  virtual void Convert(BitWriter& writer, BitReader& reader, uint32_t* dstBits, uint32_t* srcBits, bool littleEndian,
                       bool colorManaged) = 0;

  uint32_t width = 0;
  uint32_t dstBitsPerPixel = 0;
  uint32_t srcBitsPerPixel = 0;
  uint64_t value = 0;  // the caller's, read by no converter
};

// The pairs of codes that convert, and their conversion ids.
class PixelConvRegistry {
 public:
  // The conversion id of (destination, source), or 0 when the pair has none.
  static uint32_t Find(uint32_t dst, uint32_t src);
};

// A new converter of the conversion id (null for an id without one, or without memory).
std::unique_ptr<PixelConv> CreatePixelConverter(uint32_t id);
// A new converter from `src` to `dst` set up for `width` pixels; equal codes below 20 give the
// pass-through. Null for an unregistered pair.
std::unique_ptr<PixelConv> GetPixelConverter(uint32_t dst, uint32_t src, uint32_t width, uint64_t value);

}  // namespace qk::still

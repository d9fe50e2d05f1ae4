// The DPX header: byte order, section boundaries, coded fields, short files, and writing.
#include "codec_support.h"
#include "image/codecs/qkdpxheader.h"

namespace qkcodec_test {
namespace {

using qk::still::DPXHeader;
using qk::still::DPXReadHeader;
using qk::still::DPXWriteHeader;

// Copies the bit pattern rather than converting the value, so a float can be stored through
// DpxFile::U32 like any other 32-bit field: 24.0f goes in as 0x41C00000.
uint32_t FloatBits(float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}

// The position check runs before the result is returned, so it also holds for reads that fail: a
// file cut at 1500 bytes must leave both the stream and *count at 1500. The count pointer must not
// be null.
HRESULT ReadHeaderOf(const Bytes& bytes, DPXHeader* h, uint32_t* count) {
  IStream* s = StreamOf(bytes);
  const HRESULT hr = DPXReadHeader(h, s, count);
  EXPECT_EQ(StreamPos(s), *count);  // left right behind the last byte read
  s->Release();
  return hr;
}

TEST(DpxHeader, ReadsEitherByteOrder) {
  for (bool big : {true, false}) {
    SCOPED_TRACE(big ? "SDPX" : "XPDS");
    DpxFile f(big, 1920, 1080, 10, 1, 2, 50, true);
    f.U32(780 + 16, FloatBits(2.046f));   // reference high quantity
    f.U16(1620 + 6, 0x1234);              // border validity, bottom
    f.U32(1724, FloatBits(24.0f));        // film frame rate
    f.U32(1940, FloatBits(29.97f));       // television frame rate
    std::memcpy(&f.b[160], "creator", 7);
    // 1920 is 0x00000780, so the raw bytes show that the fixture really differs between the two
    // orders before the reader is tried on it.
    if (big) {
      EXPECT_EQ(Bytes(f.b.begin() + 772, f.b.begin() + 776), (Bytes{0x00, 0x00, 0x07, 0x80}));
    } else {
      EXPECT_EQ(Bytes(f.b.begin() + 772, f.b.begin() + 776), (Bytes{0x80, 0x07, 0x00, 0x00}));
    }
    DPXHeader h{};
    uint32_t count = 0;
    ASSERT_EQ(ReadHeaderOf(f.b, &h, &count), S_OK);
    EXPECT_EQ(count, 2048u);
    EXPECT_EQ(std::memcmp(h.file.magic, big ? "SDPX" : "XPDS", 4), 0);  // kept as stored
    EXPECT_EQ(h.file.imageOffset, 2048u);
    EXPECT_EQ(h.image.pixelsPerLine, 1920u);
    EXPECT_EQ(h.image.linesPerElement, 1080u);
    EXPECT_EQ(h.image.elementCount, 1u);
    EXPECT_EQ(h.image.element[0].bitSize, 10u);
    EXPECT_EQ(h.image.element[0].packing, 1u);
    EXPECT_EQ(h.image.element[0].descriptor, 50u);
    EXPECT_EQ(h.image.element[0].transfer, 2u);
    // Exact comparison is right for the floats: their bits are only moved or reversed, never
    // calculated with.
    EXPECT_EQ(h.image.element[0].highQuantity, 2.046f);
    EXPECT_EQ(h.orientation.border[3], 0x1234u);
    EXPECT_EQ(h.film.frameRate, 24.0f);
    EXPECT_EQ(h.television.frameRate, 29.97f);
    EXPECT_STREQ(h.file.creator, "creator");
    EXPECT_EQ(h.file.encryptKey, 0xFFFFFFFFu);
  }
}

// The same record and count serve every case, so each expected count also shows that the reader
// starts counting afresh.
TEST(DpxHeader, SectionsAndFailures) {
  DPXHeader h{};
  uint32_t count = 0;
  // Without industry sections the read stops after the orientation section.
  DpxFile plain(true, 4, 2, 8, 0);
  EXPECT_EQ(ReadHeaderOf(plain.b, &h, &count), S_OK);
  EXPECT_EQ(count, 1664u);

  // Cut inside the orientation section.
  Bytes cut(plain.b.begin(), plain.b.begin() + 1500);
  // Byte 1500 lies between 1408, where the orientation section starts, and its end at 1664. The
  // bytes that could be read are still counted.
  EXPECT_EQ(ReadHeaderOf(cut, &h, &count), E_FAIL);
  EXPECT_EQ(count, 1500u);

  // Industry sections announced but the file ends inside the television section.
  DpxFile industry(false, 4, 2, 8, 0, 2, 50, true);
  // The television section starts at 1920, so the film section is complete and only 10 bytes of
  // the next one are there.
  industry.b.resize(1930);
  EXPECT_EQ(ReadHeaderOf(industry.b, &h, &count), E_FAIL);
  EXPECT_EQ(count, 1930u);

  // A generic header size other than 1664.
  DpxFile generic(true, 4, 2, 8, 0);
  generic.U32(24, 2048);
  EXPECT_EQ(ReadHeaderOf(generic.b, &h, &count), E_FAIL);

  // Not a DPX magic.
  Bytes other = plain.b;
  // One letter in the wrong case is enough to be refused, and the count of 4 shows that nothing
  // after the magic is read.
  std::memcpy(other.data(), "SDPx", 4);
  EXPECT_EQ(ReadHeaderOf(other, &h, &count), E_FAIL);
  EXPECT_EQ(count, 4u);
}

TEST(DpxHeader, CodedFieldsOutsideTheirCodes) {
  struct Case {
    uint16_t orientation;
    uint8_t descriptor, transfer, colorimetric;
    uint32_t wantOrientation, wantDescriptor, wantTransfer, wantColorimetric;
  };
  // Unknown orientation, descriptor and transfer codes fall back to 0, but an unknown colorimetric
  // code falls back to 4. Even 0 is unknown there, as the first row shows.
  const Case cases[] = {
      {9, 5, 13, 0, 0, 0, 0, 4},       // unknown codes
      {7, 51, 12, 10, 7, 51, 12, 10},  // the last known ones
      {3, 156, 1, 11, 3, 156, 1, 4},
      {8, 49, 0, 1, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    DpxFile f(false, 2, 2, 8, 0);
    // Orientation is a 16-bit field and follows the file's byte order; the three codes below are
    // single bytes and are the same in either order.
    f.U16(768, c.orientation);
    f.b[780 + 20] = c.descriptor;
    f.b[780 + 21] = c.transfer;
    f.b[780 + 22] = c.colorimetric;
    DPXHeader h{};
    uint32_t count = 0;
    ASSERT_EQ(ReadHeaderOf(f.b, &h, &count), S_OK);
    EXPECT_EQ(h.image.orientation, c.wantOrientation) << c.orientation;
    EXPECT_EQ(h.image.element[0].descriptor, c.wantDescriptor) << int(c.descriptor);
    EXPECT_EQ(h.image.element[0].transfer, c.wantTransfer) << int(c.transfer);
    EXPECT_EQ(h.image.element[0].colorimetric, c.wantColorimetric) << int(c.colorimetric);
  }
}

TEST(DpxHeader, WritesAndReadsBackInEitherOrder) {
  for (bool big : {true, false}) {
    SCOPED_TRACE(big ? "SDPX" : "XPDS");
    DPXHeader h{};
    std::memcpy(h.file.magic, big ? "SDPX" : "XPDS", 4);
    h.file.imageOffset = 8096;
    std::memcpy(h.file.version, "V2.0", 4);
    h.file.genericSize = 1664;
    h.file.industrySize = 256;
    std::memcpy(h.file.creationTime, "2024:01:02:03:04:05:UTC", 24);
    h.image.orientation = qk::still::DPXOrientation(5);
    h.image.elementCount = 1;
    // Four different bytes, so that a missing or partial reversal shows up in the file.
    h.image.pixelsPerLine = 0x01020304;
    h.image.linesPerElement = 77;
    for (auto& e : h.image.element) e.colorimetric = qk::still::DPX_COLORIMETRIC_UNSPECIFIED_VIDEO;  // 0 reads as 4
    h.image.element[0].descriptor = qk::still::DPX_DESC_RGB;
    h.image.element[0].transfer = qk::still::DPX_TRANSFER_LOGARITHMIC;
    h.image.element[0].bitSize = 10;
    h.image.element[0].packing = 1;
    h.image.element[0].highQuantity = 2.046f;
    h.orientation.aspectRatio[1] = 0xA0B0C0D0;
    h.film.frameRate = 25.0f;
    std::memcpy(h.film.slate, "slate", 5);
    // Writing may need reversed fields; this copy shows that the reversal never reaches the
    // caller's record.
    const DPXHeader before = h;

    IStream* s = StreamOf();
    uint32_t count = 0;
    ASSERT_EQ(DPXWriteHeader(h, s, &count), S_OK);
    EXPECT_EQ(count, 1920u);  // no television section
    EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0);  // the caller's record is left alone
    Bytes bytes = StreamBytes(s);
    s->Release();
    ASSERT_EQ(bytes.size(), 1920u);
    EXPECT_EQ(std::memcmp(bytes.data(), big ? "SDPX" : "XPDS", 4), 0);
    const Bytes ppl(bytes.begin() + 772, bytes.begin() + 776);
    EXPECT_EQ(ppl, big ? (Bytes{1, 2, 3, 4}) : (Bytes{4, 3, 2, 1}));
    // The value 5 sits in the second byte of the field in big-endian files and in the first in
    // little-endian ones.
    EXPECT_EQ(bytes[768 + (big ? 1 : 0)], 5);           // orientation, low 16 bits
    EXPECT_EQ(bytes[780 + 21], 3);                       // transfer, one byte
    EXPECT_EQ(std::memcmp(&bytes[136], "2024:01:02:03:04:05:UTC", 24), 0);  // characters unreversed

    // Adds 128 zero bytes. The non-zero industrySize makes the reader go on to 2048, and it would
    // fail at 1920 otherwise.
    bytes.resize(2048);  // the television section the reader expects
    DPXHeader back{};
    ASSERT_EQ(ReadHeaderOf(bytes, &back, &count), S_OK);
    EXPECT_EQ(std::memcmp(&back.file, &h.file, sizeof h.file), 0);
    EXPECT_EQ(std::memcmp(&back.image, &h.image, sizeof h.image), 0);
    EXPECT_EQ(std::memcmp(&back.orientation, &h.orientation, sizeof h.orientation), 0);
    EXPECT_EQ(std::memcmp(&back.film, &h.film, sizeof h.film), 0);
  }

  DPXHeader bad{};
  std::memcpy(bad.file.magic, "DPX ", 4);
  IStream* s = StreamOf();
  // A non-zero start value, so that the 0 expected below must come from the writer.
  uint32_t count = 7;
  EXPECT_EQ(DPXWriteHeader(bad, s, &count), E_FAIL);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(StreamBytes(s).empty());
  s->Release();
}

}  // namespace
}  // namespace qkcodec_test

// DPX frames: what decodes and into what, rectangles, truncated and embedded files; what the
// encoder writes, its header, failing sources and streams, and its files read back.
#include <chrono>
#include <cmath>
#include <regex>

#include "codec_support.h"
#include "image/codecs/qkdpxcodec.h"

namespace qkcodec_test {
namespace {

using qk::still::NewDpxDecoder;
using qk::still::NewDpxEncoder;

// A decoded frame: format, size, pixels and the results on the way.
struct Decoded {
  // Both results start as failures, so a step that DecodeStream skips can't pass for a success.
  HRESULT size = E_FAIL, copy = E_FAIL;
  GUID format{};
  UINT width = 0, height = 0;
  Bytes pixels;
  // Regroups the bytes as 32-bit floats, four to a pixel; memcpy avoids alignment and aliasing
  // trouble.
  std::vector<float> floats() const {
    std::vector<float> f(pixels.size() / 4);
    std::memcpy(f.data(), pixels.data(), f.size() * 4);
    return f;
  }
};

// Decodes the stream from its current position, with the colour-managed flag as given.
Decoded DecodeStream(IStream* s, bool colorManaged = false) {
  Decoded out;
  IWICBitmapDecoder* d = NewDpxDecoder();
  d->AddRef();
  d->Initialize(s, WICDecodeMetadataCacheOnDemand);
  IWICBitmapFrameDecode* f = nullptr;
  d->GetFrame(0, &f);
  IColorManagement* cm = nullptr;
  QkQueryInterface(f, &cm);
  // The flag goes in before the header or any pixel is read, so it holds for the whole decode.
  cm->SetColorManagement(colorManaged);
  cm->Release();
  out.size = f->GetSize(&out.width, &out.height);
  // When the header is refused, copy stays E_FAIL and pixels stays empty.
  if (SUCCEEDED(out.size)) {
    f->GetPixelFormat(&out.format);
    const UINT bpp = out.format == GUID_WICPixelFormat32bppBGRA ? 4 : 16;
    // The 0xEE fill makes bytes that CopyPixels leaves unwritten differ from the zeros expected
    // for alpha and missing data.
    out.pixels.assign(size_t(out.width) * out.height * bpp, 0xEE);
    out.copy = f->CopyPixels(nullptr, out.width * bpp, UINT(out.pixels.size()), out.pixels.data());
  }
  f->Release();
  d->Release();
  return out;
}

Decoded Decode(const Bytes& file, bool colorManaged = false) {
  IStream* s = StreamOf(file);
  Decoded out = DecodeStream(s, colorManaged);
  s->Release();
  return out;
}

// Returns a frame and passes back its decoder and stream as well; the caller releases these three.
// Nothing is checked here, so a refused header shows up first in the caller's GetSize.
IWICBitmapFrameDecode* FrameOf(const Bytes& file, IWICBitmapDecoder** decoder, IStream** stream) {
  *stream = StreamOf(file);
  *decoder = NewDpxDecoder();
  (*decoder)->AddRef();
  (*decoder)->Initialize(*stream, WICDecodeMetadataCacheOnDemand);
  IWICBitmapFrameDecode* f = nullptr;
  (*decoder)->GetFrame(0, &f);
  return f;
}

// Reads four bytes most significant first, whatever the host's byte order; at + 3 must lie inside
// b. For example 00 00 1F A0 gives 0x1F * 256 + 0xA0 = 8096.
uint32_t BigU32(const Bytes& b, size_t at) {
  return uint32_t(b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]);
}

// ---- decoding -------------------------------------------------------------------------------------

TEST(DpxDecode, EightBitFilesTakeRedFirstInEitherByteOrder) {
  for (bool big : {true, false}) {
    DpxFile f(big, 2, 1, 8, 0);
    // Single bytes have no byte order, so both files carry the same data: 10 20 30 comes out as
    // BGRA 30 20 10 with alpha 0.
    f.Raw({0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
    const Decoded d = Decode(f.b);
    ASSERT_EQ(d.copy, S_OK);
    EXPECT_EQ(d.format, GUID_WICPixelFormat32bppBGRA);
    EXPECT_EQ(d.pixels, (Bytes{0x30, 0x20, 0x10, 0, 0x60, 0x50, 0x40, 0})) << (big ? "SDPX" : "XPDS");
  }
}

// Every row starts on a 32-bit word: 8-bit rows of 3 pixels (9 bytes) and 16-bit rows of 1 pixel
// (6 bytes) are padded. Data long enough for unpadded rows but too short for padded ones
// (ImageMagick's 12-bit and 16-bit files, this codec's older 8-bit files) are read unpadded;
// shorter data are padded rows cut short.
TEST(DpxDecode, RowsStartOnWholeWords) {
  for (bool big : {true, false}) {
    SCOPED_TRACE(big ? "SDPX" : "XPDS");
    // Rows of 9 bytes take 12 when padded. The three files hold 24, 18 and 15 bytes: 24 is enough
    // for padded rows, 18 just for unpadded ones, and 15 is less than either, so it counts as
    // padded and row 1 starts at byte 12.
    const Bytes row0 = {1, 2, 3, 4, 5, 6, 7, 8, 9}, row1 = {11, 12, 13, 14, 15, 16, 17, 18, 19};
    const Bytes want = {3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 0, 13, 12, 11, 0, 16, 15, 14, 0, 19, 18, 17, 0};
    DpxFile padded(big, 3, 2, 8, 0), unpadded(big, 3, 2, 8, 0), cut(big, 3, 2, 8, 0);
    padded.Raw(row0), padded.Raw({0, 0, 0}), padded.Raw(row1), padded.Raw({0, 0, 0});
    unpadded.Raw(row0), unpadded.Raw(row1);
    cut.Raw(row0), cut.Raw({0, 0, 0}), cut.Raw({11, 12, 13});
    EXPECT_EQ(Decode(padded.b).pixels, want);
    EXPECT_EQ(Decode(unpadded.b).pixels, want);
    EXPECT_EQ(Decode(cut.b).pixels, (Bytes{3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 0, 13, 12, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    DpxFile wide(big, 1, 2, 16, 0), narrow(big, 1, 2, 16, 0);
    // One 16-bit pixel is 6 bytes, so the fourth word of each padded row is filler: 16 bytes in
    // all against 12 in the unpadded file.
    for (uint16_t v : {0xFFFF, 0x8000, 0x0001, 0, 0x0001, 0x8000, 0xFFFF, 0}) wide.Word16(v);
    for (uint16_t v : {0xFFFF, 0x8000, 0x0001, 0x0001, 0x8000, 0xFFFF}) narrow.Word16(v);
    for (const DpxFile* f : {&wide, &narrow}) {
      const std::vector<float> px = Decode(f->b, true).floats();
      ASSERT_EQ(px.size(), 8u);
      EXPECT_EQ(px[0], 1.0f);
      // Row 1 mirrors row 0, so its red equals row 0's blue (both code 1). A reader with the wrong
      // row step would take the filler or a neighbouring component instead.
      EXPECT_EQ(px[4], px[2]);
      EXPECT_EQ(px[6], 1.0f);
    }
  }
}

TEST(DpxDecode, DeepFilesToFloat) {
  // Filled 10-bit, linear: red 512 plainly scaled, or raised to the power 2.2.
  for (bool big : {true, false}) {
    DpxFile f(big, 1, 1, 10, 1);
    // Red fills the top ten bits: 0x80000000 >> 22 = 512, and 512 / 1023 = 0.50049.
    f.Word32(0x80000000u);
    const Decoded managed = Decode(f.b, true), plain = Decode(f.b, false);
    ASSERT_EQ(managed.copy, S_OK);
    EXPECT_EQ(managed.format, GUID_WICPixelFormat128bppRGBFloat);
    EXPECT_NEAR(managed.floats()[0], 0.50049f, 1e-5);
    EXPECT_NEAR(plain.floats()[0], 0.21811f, 1e-5);
    for (int c = 1; c < 4; ++c) EXPECT_EQ(plain.floats()[c], 0.0f);
  }
  // Logarithmic: white and black of the printing-density curve.
  DpxFile log(true, 2, 1, 10, 1, 3);
  log.Word32(1023u << 22);
  log.Word32(0);
  EXPECT_EQ(Decode(log.b).floats()[0], 1.0f);
  EXPECT_EQ(Decode(log.b).floats()[4], 0.0f);

  // Packed 10-bit rows of 3 pixels (90 bits) each fill three words, in either byte order.
  std::vector<uint32_t> codes;
  for (uint32_t i = 0; i < 18; ++i) codes.push_back(i * 60);
  for (bool big : {true, false}) {
    DpxFile packed(big, 3, 2, 10, 0);
    // Rows are packed one at a time because the 6 bits left over from 96 stay unused; the next row
    // starts on a new word.
    packed.Raw(PackWords({codes.begin(), codes.begin() + 9}, 10, big));
    packed.Raw(PackWords({codes.begin() + 9, codes.end()}, 10, big));
    const Decoded p = Decode(packed.b, true);
    ASSERT_EQ(p.copy, S_OK);
    // Code i lands in float i / 3 * 4 + i % 3, which steps over alpha: code 5 is the blue of pixel
    // 1, float 6.
    for (int i = 0; i < 18; ++i) EXPECT_NEAR(p.floats()[i / 3 * 4 + i % 3], codes[i] / 1023.0, 1e-6) << i;
  }

  // 12-bit filled and 16-bit words in a little-endian file.
  DpxFile w12(false, 1, 1, 12, 1), w16(false, 1, 1, 16, 0);
  // A filled 12-bit code sits in the upper bits of its word: 0x8000 >> 4 = 2048 and 0x0010 >> 4 =
  // 1.
  for (uint16_t v : {0xFFF0, 0x8000, 0x0010}) w12.Word16(v);
  for (uint16_t v : {0xFFFF, 0x8000, 0x0001}) w16.Word16(v);
  const std::vector<float> f12 = Decode(w12.b, true).floats(), f16 = Decode(w16.b, true).floats();
  EXPECT_EQ(f12[0], 1.0f);
  EXPECT_NEAR(f12[1], 2048 / 4095.0, 1e-6);
  EXPECT_NEAR(f12[2], 1 / 4095.0, 1e-7);
  EXPECT_EQ(f16[0], 1.0f);
  EXPECT_NEAR(f16[1], 32768 / 65535.0, 1e-6);
}

// A refused layout fails GetSize, but the pixel format remains available and follows the bit depth
// in these cases: up to 8 bits gives BGRA bytes, more gives floats. Callers can't take a format as
// proof that pixels will follow.
TEST(DpxDecode, LayoutsThatDoNotDecode) {
  struct Case {
    const char* what;
    uint8_t bits;
    uint16_t packing;
    uint8_t transfer, descriptor;
    uint16_t encoding;
    GUID format;
  };
  const Case cases[] = {
      {"8-bit RGBA", 8, 0, 2, 51, 0, GUID_WICPixelFormat32bppBGRA},
      {"16-bit RGBA", 16, 0, 2, 51, 0, GUID_WICPixelFormat128bppRGBFloat},
      {"12-bit packed log", 12, 0, 3, 50, 0, GUID_WICPixelFormat128bppRGBFloat},
      {"1-bit", 1, 0, 2, 50, 0, GUID_WICPixelFormat32bppBGRA},
      {"run-length", 8, 0, 2, 50, 1, GUID_WICPixelFormat32bppBGRA},
      {"packing method B", 10, 2, 2, 50, 0, GUID_WICPixelFormat128bppRGBFloat},
      {"luma", 10, 1, 2, 6, 0, GUID_WICPixelFormat128bppRGBFloat},
      {"video transfer", 8, 0, 4, 50, 0, GUID_WICPixelFormat32bppBGRA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DpxFile f(true, 2, 2, c.bits, c.packing, c.transfer, c.descriptor);
    // The image element starts at byte 780 and its encoding field 26 bytes in; this overwrites
    // whatever the constructor put there.
    f.U16(780 + 26, c.encoding);
    // 64 bytes cover the largest case, 2 x 2 pixels of 16-bit RGBA at 32 bytes, so a refusal isn't
    // due to missing data.
    f.Raw(Bytes(64, 0x55));
    IWICBitmapDecoder* d;
    IStream* s;
    IWICBitmapFrameDecode* frame = FrameOf(f.b, &d, &s);
    UINT w = 0, h = 0;
    EXPECT_EQ(frame->GetSize(&w, &h), E_FAIL);
    GUID format{};
    EXPECT_EQ(frame->GetPixelFormat(&format), S_OK);  // the header counts as read
    EXPECT_EQ(format, c.format);
    BYTE px[256];
    EXPECT_EQ(frame->CopyPixels(nullptr, 64, sizeof px, px), E_UNEXPECTED);
    frame->Release();
    d->Release();
    s->Release();
  }
  // Image data inside the header read.
  DpxFile inside(true, 1, 1, 8, 0);
  // Byte 4 holds the offset of the image data; 1000 points back into the header.
  inside.U32(4, 1000);
  inside.Raw({1, 2, 3});
  EXPECT_EQ(Decode(inside.b).size, E_FAIL);
  // Not a DPX header at all: the header reader's failure.
  EXPECT_EQ(Decode(Bytes(3000, 0)).size, E_FAIL);
}

TEST(DpxDecode, RectanglesAndBuffers) {
  DpxFile f(true, 2, 2, 10, 1);
  for (uint32_t code : {100u, 200u, 300u, 400u}) f.Word32(code << 22);
  IWICBitmapDecoder* d;
  IStream* s;
  IWICBitmapFrameDecode* frame = FrameOf(f.b, &d, &s);
  IColorManagement* cm = nullptr;
  QkQueryInterface(frame, &cm);
  cm->SetColorManagement(TRUE);
  cm->Release();
  float px[16] = {};
  const WICRect second = {1, 0, 1, 1};
  ASSERT_EQ(frame->CopyPixels(&second, 16, 16, reinterpret_cast<BYTE*>(px)), S_OK);
  EXPECT_NEAR(px[0], 200 / 1023.0, 1e-6);
  // A column of two pixels into rows 32 bytes apart.
  const WICRect column = {1, 0, 1, 2};
  // The last row needs no full stride: 32 + 16 = 48 bytes are enough. The second pixel starts 32
  // bytes in, at float 8.
  ASSERT_EQ(frame->CopyPixels(&column, 32, 48, reinterpret_cast<BYTE*>(px)), S_OK);
  EXPECT_NEAR(px[0], 200 / 1023.0, 1e-6);
  EXPECT_NEAR(px[8], 400 / 1023.0, 1e-6);
  const WICRect outside[] = {{1, 0, 2, 1}, {0, 2, 1, 1}, {-1, 0, 1, 1}, {0, 0, 1, -1}};
  for (const WICRect& r : outside)
    EXPECT_EQ(frame->CopyPixels(&r, 64, 64, reinterpret_cast<BYTE*>(px)), E_INVALIDARG) << r.X << "," << r.Y;
  EXPECT_EQ(frame->CopyPixels(nullptr, 32, 32 + 31, reinterpret_cast<BYTE*>(px)), E_INVALIDARG);  // buffer short
  EXPECT_EQ(frame->CopyPixels(nullptr, 16, 64, reinterpret_cast<BYTE*>(px)), E_INVALIDARG);       // stride short
  EXPECT_EQ(frame->CopyPixels(nullptr, 32, 64, nullptr), E_UNEXPECTED);
  // An empty rectangle at the far corner counts as inside the picture, and with nothing to copy a
  // zero stride and size are accepted.
  const WICRect empty = {2, 2, 0, 0};
  EXPECT_EQ(frame->CopyPixels(&empty, 0, 0, reinterpret_cast<BYTE*>(px)), S_OK);
  frame->Release();
  d->Release();
  s->Release();
}

TEST(DpxDecode, HeaderFirstThenPixelsFromAnEmbeddedStream) {
  // The DPX data start 100 bytes into the stream; a header query, then the pixels.
  DpxFile f(true, 2, 1, 8, 0);
  f.Raw({1, 2, 3, 4, 5, 6});
  // Offsets in a DPX header count from the start of the DPX data, so the decoder must add the
  // stream position it was given; seeking to the bare offset would land 100 bytes early.
  Bytes bytes(100, 0xAB);
  bytes.insert(bytes.end(), f.b.begin(), f.b.end());
  IStream* s = StreamOf(bytes);
  LARGE_INTEGER at{};
  at.QuadPart = 100;
  s->Seek(at, STREAM_SEEK_SET, nullptr);
  const Decoded d = DecodeStream(s);
  EXPECT_EQ(d.size, S_OK);
  ASSERT_EQ(d.copy, S_OK);
  EXPECT_EQ(d.pixels, (Bytes{3, 2, 1, 0, 6, 5, 4, 0}));
  s->Release();
}

TEST(DpxDecode, TruncatedPixelsBecomeZero) {
  DpxFile f(true, 2, 2, 10, 1);
  f.Word32(1023u << 22 | 1023u << 12 | 1023u << 2);
  f.Raw({0xFF, 0xFF});  // half of the second pixel
  const Decoded d = Decode(f.b, true);
  ASSERT_EQ(d.copy, S_OK);
  const std::vector<float> px = d.floats();
  EXPECT_EQ(px[0], 1.0f);
  EXPECT_EQ(px[4], 1.0f);                                // 0xFFFF0000: red 1023
  EXPECT_NEAR(px[5], 1008 / 1023.0, 1e-6);               // green's top 6 bits
  for (size_t i = 8; i < px.size(); ++i) EXPECT_EQ(px[i], 0.0f) << i;
}

// ---- encoding -------------------------------------------------------------------------------------

struct Encoded {
  HRESULT hr = E_FAIL;
  Bytes file;
};

// Writes src through a fresh encoder into a memory stream. Width, height and format are the
// frame's and may differ from the source's, which the refusal and cropping tests rely on. The
// bytes are collected whatever the result.
Encoded Encode(MemorySource& src, UINT width, UINT height, const GUID& format, bool colorManaged = false) {
  ComScope com;
  Encoded out;
  IStream* s = StreamOf();
  IWICBitmapEncoder* e = NewDpxEncoder();
  e->AddRef();
  EXPECT_EQ(e->Initialize(s, WICBitmapEncoderNoCache), S_OK);
  IWICBitmapFrameEncode* frame = nullptr;
  EXPECT_EQ(e->CreateNewFrame(&frame, nullptr), S_OK);
  frame->Initialize(nullptr);
  frame->SetSize(width, height);
  WICPixelFormatGUID f = format;
  frame->SetPixelFormat(&f);
  IColorManagement* cm = nullptr;
  QkQueryInterface(frame, &cm);
  cm->SetColorManagement(colorManaged);
  cm->Release();
  // A rectangle at (5, 5) lies outside the 2 x 1 picture of the header test, so a whole file from
  // there shows that WriteSource ignores it.
  WICRect ignored = {5, 5, 1, 1};
  out.hr = frame->WriteSource(&src, &ignored);
  frame->Commit();
  e->Commit();
  frame->Release();
  e->Release();
  out.file = StreamBytes(s);
  s->Release();
  return out;
}

TEST(DpxEncode, EightBitFileAndItsHeader) {
  MemorySource src(2, 1, 4, GUID_WICPixelFormat32bppBGRA);
  src.pixels() = {0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60, 0xFF};
  const auto before = std::chrono::system_clock::now();
  const Encoded e = Encode(src, 2, 1, GUID_WICPixelFormat32bppBGRA);
  ASSERT_EQ(e.hr, S_OK);
  const Bytes& b = e.file;
  ASSERT_EQ(b.size(), 8096u + 8);  // the row padded to a whole 32-bit word
  EXPECT_EQ(Bytes(b.begin() + 8096, b.end()), (Bytes{0x30, 0x20, 0x10, 0x60, 0x50, 0x40, 0, 0}));
  // The magic SDPX means big-endian, and 0x00001FA0 = 8096 is where the pixels start.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{'S', 'D', 'P', 'X', 0x00, 0x00, 0x1F, 0xA0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[8])), "V2.0");
  EXPECT_EQ(BigU32(b, 16), b.size());
  EXPECT_EQ(BigU32(b, 20), 1u);     // ditto key
  // The generic header takes 1664 bytes and the industry header 256, together 1920; from there to
  // the pixels at 8096 the file is zero padding, as checked below.
  EXPECT_EQ(BigU32(b, 24), 1664u);
  EXPECT_EQ(BigU32(b, 28), 256u);
  EXPECT_EQ(BigU32(b, 32), 0u);
  EXPECT_EQ(BigU32(b, 660), 0xFFFFFFFFu);
  EXPECT_EQ(b[768] << 8 | b[769], 0);  // orientation
  EXPECT_EQ(b[770] << 8 | b[771], 1);  // one element
  EXPECT_EQ(BigU32(b, 772), 2u);
  EXPECT_EQ(BigU32(b, 776), 1u);
  const size_t e0 = 780;
  EXPECT_EQ(BigU32(b, e0 + 12), 1023u);
  EXPECT_EQ(BigU32(b, e0 + 16), 0x4002F1AAu);  // 2.046
  // Descriptor, transfer, colorimetric and bit size take a byte each; packing and encoding follow
  // as 16-bit numbers.
  EXPECT_EQ(Bytes(b.begin() + e0 + 20, b.begin() + e0 + 28), (Bytes{50, 2, 4, 8, 0, 0, 0, 0}));
  EXPECT_EQ(BigU32(b, e0 + 28), 8096u);
  // An element takes 72 bytes, so element 0 ends at 780 + 72 = 852 and seven more end at 852 + 504
  // = 1356.
  EXPECT_TRUE(std::all_of(b.begin() + 852, b.begin() + 1356, [](uint8_t v) { return v == 0; }));  // elements 1-7
  EXPECT_TRUE(std::all_of(b.begin() + 1920, b.begin() + 8096, [](uint8_t v) { return v == 0; }));

  // The creation time: UTC, now.
  const std::string stamp(reinterpret_cast<const char*>(&b[136]));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(stamp, m, std::regex(R"((\d{4}):(\d\d):(\d\d):(\d\d):(\d\d):(\d\d):UTC)"))) << stamp;
  // Four digits, five pairs, six colons and UTC make 23 characters; the next byte ends the string.
  EXPECT_EQ(b[136 + 23], 0);
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  const auto written = std::chrono::system_clock::from_time_t(timegm(&tm));
  // The stamp drops fractions of a second and can lie just before the start time, so the absolute
  // difference is compared.
  EXPECT_LE(std::chrono::abs(written - before), std::chrono::seconds(5));

  // Width 3, height 2: each row of 9 bytes padded to 12, and the size field is the file's size.
  MemorySource three(3, 2, 4, GUID_WICPixelFormat32bppBGR);
  for (size_t i = 0; i < three.pixels().size(); ++i) three.pixels()[i] = uint8_t(i + 1);
  const Encoded e3 = Encode(three, 3, 2, GUID_WICPixelFormat32bppBGR);
  ASSERT_EQ(e3.hr, S_OK);
  EXPECT_EQ(Bytes(e3.file.begin() + 8096, e3.file.end()),
            (Bytes{3, 2, 1, 7, 6, 5, 11, 10, 9, 0, 0, 0, 15, 14, 13, 19, 18, 17, 23, 22, 21, 0, 0, 0}));
  EXPECT_EQ(BigU32(e3.file, 16), e3.file.size());
}

TEST(DpxEncode, HeaderOfEachWritableLayout) {
  // Checks the header builder alone, without a stream. The code selects the layout, and a code
  // with no writable layout must give E_FAIL.
  struct Case {
    uint32_t code;
    HRESULT hr;
    uint32_t descriptor, transfer, bits, packing, fileSize;  // for 5 x 2 pixels
  };
  // Rows of 5 pixels: 8-bit RGB takes 15 bytes padded to 16, RGBA 20, packed 10-bit 150 bits
  // rounded up to five words, and filled 10-bit one word a pixel, also 20 bytes.
  const Case cases[] = {
      {3, S_OK, 50, 2, 8, 0, 8096 + 2 * 16},  {4, S_OK, 51, 2, 8, 1, 8096 + 2 * 20},
      {9, S_OK, 50, 2, 10, 0, 8096 + 2 * 20}, {10, S_OK, 50, 3, 10, 0, 8096 + 2 * 20},
      {11, S_OK, 50, 2, 10, 1, 8096 + 2 * 20}, {12, S_OK, 50, 3, 10, 1, 8096 + 2 * 20},
      {6, E_FAIL, 0, 0, 0, 0, 0},  {8, E_FAIL, 0, 0, 0, 0, 0},  {13, E_FAIL, 0, 0, 0, 0, 0},
      {17, E_FAIL, 0, 0, 0, 0, 0}, {5, E_FAIL, 0, 0, 0, 0, 0},  {99, E_FAIL, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    qk::still::DPXHeader h{};
    EXPECT_EQ(qk::still::DPXFillFileHeader(&h, 5, 2, c.code), c.hr) << c.code;
    if (c.hr != S_OK) continue;
    const qk::still::DPXImageElement& e = h.image.element[0];
    EXPECT_EQ(e.descriptor, c.descriptor) << c.code;
    EXPECT_EQ(e.transfer, c.transfer) << c.code;
    EXPECT_EQ(e.bitSize, c.bits) << c.code;
    EXPECT_EQ(e.packing, c.packing) << c.code;
    EXPECT_EQ(h.file.fileSize, c.fileSize) << c.code;
    EXPECT_EQ(e.colorimetric, 4u);
  }
}

TEST(DpxEncode, FloatFileWords) {
  MemorySource src(1, 1, 16, GUID_WICPixelFormat128bppRGBAFloat);
  const float px[4] = {1.0f, 0.5f, 0.0f, 0.25f};
  std::memcpy(src.pixels().data(), px, 16);
  const Encoded plain = Encode(src, 1, 1, GUID_WICPixelFormat128bppRGBAFloat);
  const Encoded managed = Encode(src, 1, 1, GUID_WICPixelFormat128bppRGBFloat, true);
  ASSERT_EQ(plain.hr, S_OK);
  ASSERT_EQ(managed.hr, S_OK);
  // Without the flag the encoder applies the power 1 / 2.2: 0.5 becomes 0.7297, times 1023 is
  // 746.5, stored as 747. The word is 1023 << 22 | 747 << 12 = 0xFFEEB000.
  EXPECT_EQ(Bytes(plain.file.begin() + 8096, plain.file.end()), (Bytes{0xFF, 0xEE, 0xB0, 0x00}));
  // With the flag 0.5 is just scaled: 511.5 rounds up to 512, and 1023 << 22 | 512 << 12 =
  // 0xFFE00000. Blue is 0, and alpha 0.25 is dropped in both files.
  EXPECT_EQ(Bytes(managed.file.begin() + 8096, managed.file.end()), (Bytes{0xFF, 0xE0, 0x00, 0x00}));
  const size_t e0 = 780;
  EXPECT_EQ(Bytes(plain.file.begin() + e0 + 20, plain.file.begin() + e0 + 28), (Bytes{50, 2, 4, 10, 0, 1, 0, 0}));
  EXPECT_EQ(BigU32(plain.file, 16), 8100u);
}

TEST(DpxEncode, EmptyFailingAndRefusedSources) {
  // Height 0: header and padding.
  MemorySource none(4, 0, 4, GUID_WICPixelFormat32bppBGRA);
  const Encoded empty = Encode(none, 4, 0, GUID_WICPixelFormat32bppBGRA);
  EXPECT_EQ(empty.hr, S_OK);
  EXPECT_EQ(empty.file.size(), 8096u);

  // A source that fails on row 2 of 5: its failure, and the rows before it.
  MemorySource failing(2, 5, 4, GUID_WICPixelFormat32bppBGRA);
  for (size_t i = 0; i < failing.pixels().size(); ++i) failing.pixels()[i] = uint8_t(i);
  failing.failRow = 2;
  const Encoded part = Encode(failing, 2, 5, GUID_WICPixelFormat32bppBGRA);
  EXPECT_EQ(part.hr, E_ACCESSDENIED);
  // Two rows of 6 bytes, each padded to 8, were already in the stream and stay there; nothing is
  // rolled back.
  EXPECT_EQ(part.file.size(), 8096u + 2 * 8);
  // The encoder asks for one full-width row at a time, in order, and stops after the failure.
  ASSERT_EQ(failing.requests.size(), 3u);
  for (int y = 0; y < 3; ++y) {
    const WICRect& r = failing.requests[size_t(y)];
    EXPECT_EQ(r.X, 0);
    EXPECT_EQ(r.Y, y);
    EXPECT_EQ(r.Width, 2);
    EXPECT_EQ(r.Height, 1);
  }

  // A source smaller than the frame is refused before anything is written.
  MemorySource small(2, 2, 4, GUID_WICPixelFormat32bppBGRA);
  // The frame is 3 wide and the source 2, so the size check has to run before the header goes out.
  const Encoded refused = Encode(small, 3, 2, GUID_WICPixelFormat32bppBGRA);
  EXPECT_EQ(refused.hr, E_INVALIDARG);
  EXPECT_TRUE(refused.file.empty());
  // A larger one gives its top-left corner.
  MemorySource large(3, 2, 4, GUID_WICPixelFormat32bppBGRA);
  for (size_t i = 0; i < large.pixels().size(); ++i) large.pixels()[i] = uint8_t(i);
  const Encoded corner = Encode(large, 2, 1, GUID_WICPixelFormat32bppBGRA);
  EXPECT_EQ(Bytes(corner.file.begin() + 8096, corner.file.end()), (Bytes{2, 1, 0, 6, 5, 4, 0, 0}));
}

TEST(DpxEncode, AStreamThatRefusesWritesFailsTheFile) {
  ComScope com;
  TempDir dir;
  const std::string path = dir / "ro.dpx";
  // Opening with STGM_READ doesn't create the file, so it has to exist first.
  WriteFileBytes(path, {});
  const std::u16string wpath(path.begin(), path.end());
  IStream* readOnly = nullptr;
  ASSERT_EQ(SHCreateStreamOnFileW(wpath.c_str(), STGM_READ, &readOnly), S_OK);
  IWICBitmapEncoder* e = NewDpxEncoder();
  e->AddRef();
  ASSERT_EQ(e->Initialize(readOnly, WICBitmapEncoderNoCache), S_OK);
  IWICBitmapFrameEncode* frame = nullptr;
  ASSERT_EQ(e->CreateNewFrame(&frame, nullptr), S_OK);
  frame->SetSize(1, 1);
  WICPixelFormatGUID f = GUID_WICPixelFormat32bppBGRA;
  frame->SetPixelFormat(&f);
  MemorySource src(1, 1, 4, f);
  // Size, format and source are valid, which leaves the stream's refused write as the cause; it
  // comes out as E_FAIL.
  EXPECT_EQ(frame->WriteSource(&src, nullptr), E_FAIL);
  frame->Release();
  e->Release();
  readOnly->Release();
}

TEST(DpxEncode, WrittenFilesReadBack) {
  // 8-bit exactly; 10-bit within half a code; two files written back to back by one frame.
  ComScope com;
  const UINT w = 7, h = 3;
  MemorySource bgra(w, h, 4, GUID_WICPixelFormat32bppBGRA);
  for (size_t i = 0; i < bgra.pixels().size(); ++i) bgra.pixels()[i] = uint8_t(i * 37);
  MemorySource flt(w, h, 16, GUID_WICPixelFormat128bppRGBAFloat);
  std::vector<float> values(size_t(w) * h * 4);
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 97) / 96.0f;
  std::memcpy(flt.pixels().data(), values.data(), values.size() * 4);

  const Encoded e8 = Encode(bgra, w, h, GUID_WICPixelFormat32bppBGRA);
  const Decoded d8 = Decode(e8.file);
  ASSERT_EQ(d8.copy, S_OK);
  EXPECT_EQ(d8.width, w);
  EXPECT_EQ(d8.height, h);
  for (size_t i = 0; i < d8.pixels.size(); ++i)
    ASSERT_EQ(d8.pixels[i], i % 4 == 3 ? 0 : bgra.pixels()[i]) << i;

  const Encoded e10 = Encode(flt, w, h, GUID_WICPixelFormat128bppRGBAFloat, true);
  const Decoded d10 = Decode(e10.file, true);
  ASSERT_EQ(d10.copy, S_OK);
  EXPECT_EQ(d10.format, GUID_WICPixelFormat128bppRGBFloat);
  const std::vector<float> back = d10.floats();
  for (size_t i = 0; i < back.size(); ++i)
    ASSERT_NEAR(back[i], i % 4 == 3 ? 0.0f : values[i], 0.5 / 1023 + 1e-6) << i;

  // Frames whose pixels run across the reader's 64 KiB and the writer's 8 KiB buffers at odd
  // places: runs that lie whole in a buffer are converted in place, the others through copies.
  for (const auto& [width, height] : {std::pair<UINT, UINT>{200, 120}, {333, 60}}) {
    MemorySource big8(width, height, 4, GUID_WICPixelFormat32bppBGRA);
    // The i / 977 term shifts the 256-step pattern now and then, so data taken from the wrong
    // place in a buffer are unlikely to match by chance.
    for (size_t i = 0; i < big8.pixels().size(); ++i) big8.pixels()[i] = uint8_t(i * 7 + i / 977);
    const Decoded r8 = Decode(Encode(big8, width, height, GUID_WICPixelFormat32bppBGRA).file);
    ASSERT_EQ(r8.copy, S_OK);
    for (size_t i = 0; i < r8.pixels.size(); ++i) ASSERT_EQ(r8.pixels[i], i % 4 == 3 ? 0 : big8.pixels()[i]) << i;
    MemorySource bigf(width, height, 16, GUID_WICPixelFormat128bppRGBFloat);
    std::vector<float> v(size_t(width) * height * 4);
    // These are exact multiples of 1 / 1023, so rounding to ten bits loses nothing and the
    // tolerance can be far below half a code.
    for (size_t i = 0; i < v.size(); ++i) v[i] = float((i * 389) % 1024) / 1023.0f;
    std::memcpy(bigf.pixels().data(), v.data(), v.size() * 4);
    const Decoded rf = Decode(Encode(bigf, width, height, GUID_WICPixelFormat128bppRGBFloat, true).file, true);
    ASSERT_EQ(rf.copy, S_OK);
    const std::vector<float> got = rf.floats();
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], i % 4 == 3 ? 0.0f : v[i], 1e-6) << i;
  }

  // One frame, two WriteSource calls: two complete files in a row.
  IStream* s = StreamOf();
  IWICBitmapEncoder* e = NewDpxEncoder();
  e->AddRef();
  e->Initialize(s, WICBitmapEncoderNoCache);
  IWICBitmapFrameEncode* frame = nullptr;
  e->CreateNewFrame(&frame, nullptr);
  frame->SetSize(w, h);
  // The source is BGRA and the frame BGR; the fourth byte isn't written in either case, so both
  // files match the earlier one in size and pixels.
  WICPixelFormatGUID f = GUID_WICPixelFormat32bppBGR;
  frame->SetPixelFormat(&f);
  EXPECT_EQ(frame->WriteSource(&bgra, nullptr), S_OK);
  EXPECT_EQ(frame->WriteSource(&bgra, nullptr), S_OK);
  frame->Release();
  e->Release();
  const Bytes both = StreamBytes(s);
  ASSERT_EQ(both.size(), 2 * e8.file.size());
  LARGE_INTEGER second{};
  second.QuadPart = LONGLONG(e8.file.size());
  // The second file's offsets count from its own first byte, so it decodes once the stream stands
  // there.
  s->Seek(second, STREAM_SEEK_SET, nullptr);
  const Decoded d2 = DecodeStream(s);
  EXPECT_EQ(d2.pixels, d8.pixels);
  s->Release();
}

}  // namespace
}  // namespace qkcodec_test

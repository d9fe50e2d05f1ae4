// OpenEXR decoding and encoding: files made with the OpenEXR library and its tools, values compared
// with the library's own reads.
#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfTiledRgbaFile.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "codec_support.h"
#include "image/codecs/qkcodecfactory.h"
#include "image/codecs/qkexrcodec.h"
#include "image/core/files/qkimagefile.h"

namespace qkcodec_test {
namespace {

using qk::still::NewExrDecoder;
using qk::still::NewExrEncoder;
using ExrPixels = std::vector<float>;

// ---- fixtures -----------------------------------------------------------------------------------

struct ExrFixture {
  // The tests fill this struct by position, as in {37, 23, 10, 5}, so the order of the fields
  // matters: a new one belongs at the end.
  int width = 8, height = 8;
  int xMin = 0, yMin = 0;
  // A channel's place in this list, not its name, selects its values: with {"B", "G", "R", "Z"}
  // the blue channel gets the values of c = 0.
  std::vector<std::string> channels = {"R", "G", "B", "A"};
  Imf::PixelType type = Imf::HALF;
  Imf::Compression compression = Imf::ZIP_COMPRESSION;
  // Borrowed, and must stay valid until ExrWrite returns. Null leaves the attribute out of the
  // header.
  const Imf::Chromaticities* chroma = nullptr;
};

// A repeatable value of channel c at pixel (x, y): spread over [-0.5, 4), half-exact or not.
float ExrValue(int c, int x, int y) {
  // Unsigned arithmetic, so the products wrap in a defined way and every run gives the same
  // picture. The remainder 0 becomes -0.5 and 44999 becomes 3.9999.
  uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(c + 1) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return float(h % 45000u) / 10000.0f - 0.5f;
}

// Returns a complete scan-line file in memory. Data window and display window are the same, and
// the values depend on the position inside the window, so moving the window leaves the picture
// unchanged.
std::string ExrWrite(const ExrFixture& fx) {
  const Imath::Box2i window({fx.xMin, fx.yMin}, {fx.xMin + fx.width - 1, fx.yMin + fx.height - 1});
  Imf::Header header(window, window);
  header.compression() = fx.compression;
  for (const std::string& name : fx.channels) header.channels().insert(name, Imf::Channel(fx.type));
  if (fx.chroma) Imf::addChromaticities(header, *fx.chroma);
  // Planes of the channels' own type (the library converts no types on writing).
  const size_t bytes = fx.type == Imf::HALF ? sizeof(half) : sizeof(float);
  std::vector<std::vector<char>> planes(fx.channels.size(), std::vector<char>(size_t(fx.width) * fx.height * bytes));
  Imf::FrameBuffer fb;
  for (size_t c = 0; c < planes.size(); ++c) {
    for (int y = 0; y < fx.height; ++y)
      for (int x = 0; x < fx.width; ++x) {
        const float v = ExrValue(int(c), x, y);
        const half h(v);
        // A size of 2 means half: the rounded value is stored, otherwise the float itself.
        std::memcpy(&planes[c][(size_t(y) * fx.width + x) * bytes], bytes == 2 ? static_cast<const void*>(&h) : &v, bytes);
      }
    // The library addresses a pixel by its absolute coordinates, so the base is moved back by the
    // window's corner. For 37 half columns at (10, 5) that is (5 * 37 + 10) * 2 = 390 bytes, which
    // puts pixel (10, 5) on the plane's first byte.
    char* origin = planes[c].data() - (ptrdiff_t(fx.yMin) * fx.width + fx.xMin) * ptrdiff_t(bytes);
    fb.insert(fx.channels[c], Imf::Slice(fx.type, origin, bytes, bytes * fx.width));
  }
  Imf::StdOSStream out;
  {
    // The file object has to be destroyed before the stream's text is taken, because its
    // destructor writes the final table of line offsets.
    Imf::OutputFile file(out, header);
    file.setFrameBuffer(fb);
    file.writePixels(fx.height);
  }
  return out.str();
}

Bytes ExrBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A whole file in one read (large fixtures).
std::string ExrLoad(const std::string& path) {
  // Opened at the end, so that tellg gives the size; the seek back to 0 must come before the read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string out(size_t(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), std::streamsize(out.size()));
  return out;
}

// The library's RGBA read of the whole file (or a level of a tiled one), as R, G, B, A floats.
ExrPixels ExrReference(const std::string& file, int level = -1) {
  // A negative level reads through the general RGBA interface, which takes scan-line and tiled
  // files alike; 0 and above select a mip level. Channels absent from the file come back with the
  // library's defaults, which the decoder is expected to match.
  Imf::StdISStream in;
  in.str(file);
  std::vector<Imf::Rgba> px;
  int w = 0;
  if (level < 0) {
    Imf::RgbaInputFile f(in);
    const Imath::Box2i dw = f.dataWindow();
    w = dw.max.x - dw.min.x + 1;
    px.resize(size_t(w) * (dw.max.y - dw.min.y + 1));
    // The same shift by the window's corner as in ExrWrite, but counted in pixels, since this
    // interface takes its strides in pixels.
    f.setFrameBuffer(px.data() - dw.min.y * ptrdiff_t(w) - dw.min.x, 1, size_t(w));
    f.readPixels(dw.min.y, dw.max.y);
  } else {
    Imf::TiledRgbaInputFile f(in);
    const Imath::Box2i dw = f.dataWindowForLevel(level, level);
    w = dw.max.x - dw.min.x + 1;
    px.resize(size_t(w) * (dw.max.y - dw.min.y + 1));
    f.setFrameBuffer(px.data() - dw.min.y * ptrdiff_t(w) - dw.min.x, 1, size_t(w));
    // Level and tile numbers are inclusive, hence the - 1; a mip level has the same number in both
    // directions.
    f.readTiles(0, f.numXTiles(level) - 1, 0, f.numYTiles(level) - 1, level, level);
  }
  ExrPixels out(px.size() * 4);
  float* o = out.data();
  // Every half has an exact float equal, so the result can be compared bit by bit.
  for (const Imf::Rgba& p : px) {
    *o++ = p.r;
    *o++ = p.g;
    *o++ = p.b;
    *o++ = p.a;
  }
  return out;
}

// Pixels [x, x + w) × [y, y + h) of an image `width` wide, R, G, B, A each.
ExrPixels ExrCrop(const ExrPixels& all, int width, int x, int y, int w, int h) {
  // The rectangle must lie inside the image; nothing is clipped here.
  ExrPixels out;
  for (int r = y; r < y + h; ++r)
    out.insert(out.end(), all.begin() + (ptrdiff_t(r) * width + x) * 4, all.begin() + (ptrdiff_t(r) * width + x + w) * 4);
  return out;
}

// Stricter than comparing floats: 0 and -0 differ, while a NaN equals one with the same bits.
bool SameBits(const ExrPixels& a, const ExrPixels& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A stream that counts how often it is sent back to its start: every open of the file.
class CountingStream final : public IStream {
 public:
  // Takes over the reference that StreamOf returns and gives it back in the destructor.
  explicit CountingStream(const Bytes& bytes) : inner_(StreamOf(bytes)) {}
  ~CountingStream() { inner_->Release(); }
  int rewinds = 0;

  // Offers no other interface, so the decoder has to manage with the IStream methods alone.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Counts without ever deleting. The count starts at 1 for the test itself, so a value of 1 after
  // the decoder is gone means that every reference was returned.
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* got) override { return inner_->Read(pv, cb, got); }
  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* put) override { return inner_->Write(pv, cb, put); }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* at) override {
    // Only absolute seeks to 0 are counted; seeks to other places while a band is read leave the
    // number alone.
    if (origin == STREAM_SEEK_SET && move.QuadPart == 0) ++rewinds;
    return inner_->Seek(move, origin, at);
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }
  ULONG refs() const { return refs_; }

 private:
  IStream* inner_;
  std::atomic<ULONG> refs_{1};
};

// A decoder's frame on a stream; released (and checked for leaks) at the end.
class ExrOpen {
 public:
  // The decoder arrives with a count of 0, hence the AddRef. Initialize and GetFrame must succeed
  // even on a damaged stream: the file is not judged until the frame is asked for its size or
  // pixels.
  explicit ExrOpen(IStream* stream) {
    decoder_ = NewExrDecoder();
    decoder_->AddRef();
    EXPECT_EQ(decoder_->Initialize(stream, WICDecodeMetadataCacheOnDemand), S_OK);
    EXPECT_EQ(decoder_->GetFrame(0, &frame), S_OK);
  }
  ~ExrOpen() {
    if (frame) { EXPECT_EQ(frame->Release(), 1u); }  // the decoder's own reference remains
    EXPECT_EQ(decoder_->Release(), 0u);
  }
  IWICBitmapSourceTransform* Transform() {
    IWICBitmapSourceTransform* t = nullptr;
    EXPECT_EQ(frame->QueryInterface(IID_IWICBitmapSourceTransform, reinterpret_cast<void**>(&t)), S_OK);
    if (t) t->Release();  // the frame keeps it alive
    return t;
  }
  // The rectangle through CopyPixels (the whole frame for null); the result in *hr.
  ExrPixels Copy(const WICRect* rect, HRESULT* hr = nullptr) {
    UINT w = 0, h = 0;
    frame->GetSize(&w, &h);
    // Negative sizes count as 0 only for the buffer's size; CopyPixels still gets the rectangle as
    // given, so its own check is what gets tested.
    const UINT rw = rect ? UINT(std::max(rect->Width, 0)) : w, rh = rect ? UINT(std::max(rect->Height, 0)) : h;
    // An empty rectangle gets one spare pixel so that the buffer pointer is not null. The fill of
    // -7 lies outside the range of ExrValue, so a pixel left unwritten cannot pass for a right
    // one.
    ExrPixels out(size_t(rw) * rh * 4 + (rw * rh ? 0 : 4), -7.0f);
    const HRESULT got = frame->CopyPixels(rect, rw * 16, UINT(out.size() * 4), reinterpret_cast<BYTE*>(out.data()));
    if (hr) *hr = got;
    else EXPECT_EQ(got, S_OK);
    return out;
  }
  IWICBitmapFrameDecode* frame = nullptr;

 private:
  IWICBitmapDecoder* decoder_ = nullptr;
};

// ---- decoding -----------------------------------------------------------------------------------

TEST(ExrDecode, PixelsMatchTheLibrarysOwnRead) {
  struct Case {
    const char* name;
    ExrFixture fx;
  };
  const Case cases[] = {
      {"rgba half zip, window at (10, 5)", {37, 23, 10, 5}},
      {"rgb half piz: alpha 1", {19, 11, 0, 0, {"R", "G", "B"}, Imf::HALF, Imf::PIZ_COMPRESSION}},
      {"luminance only: grey", {16, 9, -4, -2, {"Y"}}},
      {"luminance and alpha", {16, 9, 0, 0, {"Y", "A"}, Imf::HALF, Imf::RLE_COMPRESSION}},
      {"alpha only: black", {5, 40, 0, 0, {"A"}}},
      {"rgb and an unrelated channel", {12, 7, 0, 0, {"B", "G", "R", "Z"}, Imf::HALF, Imf::NO_COMPRESSION}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = ExrWrite(c.fx);
    const ExrPixels want = ExrReference(file);
    // The inner scope ends the decoder before the stream is released, so the final count of 0
    // shows that the decoder kept no reference to it. The other tests use the same pattern.
    IStream* s = StreamOf(ExrBytes(file));
    {
      ExrOpen exr(s);
      UINT w = 0, h = 0;
      ASSERT_EQ(exr.frame->GetSize(&w, &h), S_OK);
      EXPECT_EQ(w, UINT(c.fx.width));
      EXPECT_EQ(h, UINT(c.fx.height));
      WICPixelFormatGUID format{};
      EXPECT_EQ(exr.frame->GetPixelFormat(&format), S_OK);
      EXPECT_EQ(format, GUID_WICPixelFormat128bppRGBAFloat);
      // Bit equality is possible because the half channels widen to float exactly and no
      // chromaticities ask for a conversion.
      EXPECT_TRUE(SameBits(exr.Copy(nullptr), want));
      // Rectangles count from the data window's corner.
      for (const WICRect r : {WICRect{0, 0, 1, 1}, WICRect{3, 2, 2, 5}, WICRect{INT(w) - 1, INT(h) - 1, 1, 1}})
        EXPECT_TRUE(SameBits(exr.Copy(&r), ExrCrop(want, c.fx.width, r.X, r.Y, r.Width, r.Height)))
            << r.X << "," << r.Y;
    }
    EXPECT_EQ(s->Release(), 0u);
  }

  // 32-bit float channels keep their full precision.
  ExrFixture fine{9, 4, 0, 0, {"R", "G", "B", "A"}, Imf::FLOAT, Imf::ZIP_COMPRESSION};
  IStream* s = StreamOf(ExrBytes(ExrWrite(fine)));
  {
    ExrOpen exr(s);
    const ExrPixels got = exr.Copy(nullptr);
    // Built from the formula and not by ExrReference, whose RGBA read goes through halves and
    // would lose the precision this case is about.
    ExrPixels want;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 9; ++x) want.insert(want.end(), {ExrValue(0, x, y), ExrValue(1, x, y), ExrValue(2, x, y), ExrValue(3, x, y)});
    EXPECT_TRUE(SameBits(got, want));
  }
  EXPECT_EQ(s->Release(), 0u);
}

// Asks for 100 rows one at a time and counts how often the file is opened again. Without bands
// that would be 100 times.
TEST(ExrDecode, StripsAreServedFromBandsOfRows) {
  const std::string file = ExrWrite({100, 100});
  const ExrPixels want = ExrReference(file);
  auto rowsInOrder = [&](bool upward, int* opens) {
    CountingStream s(ExrBytes(file));
    {
      ExrOpen exr(&s);
      UINT w = 0, h = 0;
      // Loads the header first, so that the openings counted from here on belong to pixel reads
      // only.
      ASSERT_EQ(exr.frame->GetSize(&w, &h), S_OK);
      const int before = s.rewinds;
      for (int i = 0; i < 100; ++i) {
        const int y = upward ? 99 - i : i;
        const WICRect r = {0, y, 100, 1};
        ASSERT_TRUE(SameBits(exr.Copy(&r), ExrCrop(want, 100, 0, y, 100, 1))) << "row " << y;
      }
      // Rows 98 and 99 after the downward pass, or 1 and 2 after the upward one. The band in
      // memory already has them, so the count must not rise.
      const WICRect again = {40, upward ? 1 : 98, 10, 2};  // inside the last band
      EXPECT_TRUE(SameBits(exr.Copy(&again), ExrCrop(want, 100, again.X, again.Y, 10, 2)));
      *opens = s.rewinds - before;
    }
    EXPECT_EQ(s.refs(), 1u);
  };
  int opens = 0;
  rowsInOrder(false, &opens);
  EXPECT_EQ(opens, 4);  // rows 0-31, 32-63, 64-95, 96-99
  rowsInOrder(true, &opens);
  // A row above the band in memory brings in the 32 rows that end with it: 98 - 31 = 67, then 66 -
  // 31 = 35, then 34 - 31 = 3. Row 99 stands alone because a band that starts there ends with the
  // picture.
  EXPECT_EQ(opens, 5);  // 99, 67-98, 35-66, 3-34, 0-2
}

TEST(ExrDecode, TiledLevelsThroughTheSourceTransform) {
  if (!HaveTool("exrmaketiled")) GTEST_SKIP() << "exrmaketiled (openexr) is not installed";
  TempDir dir;
  std::string file = ExrWrite({1024, 1024, 0, 0, {"R", "G", "B", "A"}, Imf::HALF, Imf::NO_COMPRESSION});
  WriteFileBytes(dir / "flat.exr", ExrBytes(file));
  bool ok = false;
  // Makes a full mip chain in 64 × 64 tiles, from 1024 × 1024 down to 1 × 1.
  RunTool("exrmaketiled -m -t 64 64 " + (dir / "flat.exr") + " " + (dir / "mip.exr"), &ok);
  ASSERT_TRUE(ok);
  const std::string mipFile = ExrLoad(dir / "mip.exr");
  const ExrPixels level0 = ExrReference(mipFile, 0), level1 = ExrReference(mipFile, 1);

  IStream* s = StreamOf(ExrBytes(mipFile));
  {
    ExrOpen exr(s);
    IWICBitmapSourceTransform* t = exr.Transform();
    ASSERT_NE(t, nullptr);
    struct Closest {
      UINT w, h, wantW, wantH;
    };
    // A request between two levels goes to the larger one, so 300 gives 512, except just above a
    // level: 257 × 256 still gives 256, while 258 × 256 gives 512. Requests beyond the full size
    // get the full size, and 0 × 0 gets the smallest level.
    for (const Closest& c : {Closest{300, 300, 512, 512}, Closest{256, 256, 256, 256}, Closest{258, 256, 512, 512}, Closest{257, 256, 256, 256},
                             Closest{2000, 5, 1024, 1024}, Closest{1, 1, 1, 1}, Closest{0, 0, 1, 1}}) {
      UINT w = c.w, h = c.h;
      EXPECT_EQ(t->GetClosestSize(&w, &h), S_OK);
      EXPECT_EQ(w, c.wantW) << c.w << "x" << c.h;
      EXPECT_EQ(h, c.wantH) << c.w << "x" << c.h;
    }
    EXPECT_EQ(t->GetClosestSize(nullptr, nullptr), E_INVALIDARG);
    BOOL supported = TRUE;
    EXPECT_EQ(t->DoesSupportTransform(WICBitmapTransformRotate90, &supported), S_OK);
    EXPECT_EQ(supported, FALSE);
    WICPixelFormatGUID format{};
    EXPECT_EQ(t->GetClosestPixelFormat(&format), S_OK);
    EXPECT_EQ(format, GUID_WICPixelFormat128bppRGBAFloat);

    ExrPixels got(size_t(512) * 512 * 4);
    BYTE* buffer = reinterpret_cast<BYTE*>(got.data());
    // 300 × 300 is not the size of any level. The transform does no scaling, so callers must pass
    // a size that GetClosestSize has answered.
    EXPECT_EQ(t->CopyPixels(nullptr, 300, 300, &format, WICBitmapTransformRotate0, 0, 300 * 300 * 16, buffer), E_UNEXPECTED);
    // Alternating levels: each rectangle comes from its own level.
    for (int round = 0; round < 2; ++round) {
      // The rectangle counts in the pixels of the chosen level. Two rounds make each level follow
      // the other, so a band kept from the wrong level would show.
      const WICRect r = {100, 200, 50, 40};
      ExrPixels part(size_t(50) * 40 * 4);
      // A stride of 0 is passed, and the rows are expected without gaps: 50 * 16 = 800 bytes each.
      ASSERT_EQ(t->CopyPixels(&r, 512, 512, &format, WICBitmapTransformRotate0, 0, UINT(part.size() * 4),
                              reinterpret_cast<BYTE*>(part.data())),
                S_OK);
      EXPECT_TRUE(SameBits(part, ExrCrop(level1, 512, 100, 200, 50, 40)));
      EXPECT_TRUE(SameBits(exr.Copy(&r), ExrCrop(level0, 1024, 100, 200, 50, 40)));
    }
    ASSERT_EQ(t->CopyPixels(nullptr, 512, 512, &format, WICBitmapTransformRotate0, 0, UINT(got.size() * 4), buffer), S_OK);
    EXPECT_TRUE(SameBits(got, level1));
  }
  EXPECT_EQ(s->Release(), 0u);

  // One level in 16 × 16 tiles over a window at (-3, 7): bands widen to whole tiles.
  file = ExrWrite({50, 45, -3, 7});
  // Taken from the scan-line file before it is tiled, so the expected pixels do not depend on the
  // tiled read path.
  const ExrPixels flat = ExrReference(file);
  WriteFileBytes(dir / "flat2.exr", ExrBytes(file));
  RunTool("exrmaketiled -o -t 16 16 " + (dir / "flat2.exr") + " " + (dir / "tiles.exr"), &ok);
  ASSERT_TRUE(ok);
  s = StreamOf(ReadFileBytes(dir / "tiles.exr"));
  {
    ExrOpen exr(s);
    // Tiles count from the window's corner. Columns 15 to 34 touch three tile columns, rows 3 to
    // 22 touch two tile rows, and pixel (49, 44) lies in the narrow last tile column, since 50 = 3
    // * 16 + 2.
    for (const WICRect r : {WICRect{17, 3, 5, 20}, WICRect{0, 0, 50, 45}, WICRect{49, 44, 1, 1}, WICRect{15, 40, 20, 5}})
      EXPECT_TRUE(SameBits(exr.Copy(&r), ExrCrop(flat, 50, r.X, r.Y, r.Width, r.Height))) << r.X << "," << r.Y;
    UINT w = 7, h = 7;  // no levels: the full size
    EXPECT_EQ(exr.Transform()->GetClosestSize(&w, &h), S_OK);
    EXPECT_EQ(w, 50u);
    EXPECT_EQ(h, 45u);
  }
  EXPECT_EQ(s->Release(), 0u);

  // A scan-line file always answers its full size.
  s = StreamOf(ExrBytes(ExrWrite({64, 64})));
  {
    ExrOpen exr(s);
    UINT w = 8, h = 8;
    EXPECT_EQ(exr.Transform()->GetClosestSize(&w, &h), S_OK);
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 64u);
  }
  EXPECT_EQ(s->Release(), 0u);
}

TEST(ExrDecode, ChromaticitiesConvertToBt709UnlessColourIsManaged) {
  // Primaries with red and green exchanged: the conversion exchanges the two channels.
  const Imf::Chromaticities swapped({0.3f, 0.6f}, {0.64f, 0.33f}, {0.15f, 0.06f}, {0.3127f, 0.329f});
  const Imf::Chromaticities bt709;
  const std::string plain = ExrWrite({6, 5});
  ExrFixture fx{6, 5};
  fx.chroma = &swapped;
  const std::string exchanged = ExrWrite(fx);
  fx.chroma = &bt709;
  const std::string same = ExrWrite(fx);
  const ExrPixels want = ExrReference(plain);

  auto decode = [](const std::string& file, int manage) {  // manage: 0 no, 1 before loading, 2 after
    IStream* s = StreamOf(ExrBytes(file));
    ExrPixels got;
    {
      ExrOpen exr(s);
      IColorManagement* cm = nullptr;
      EXPECT_EQ(exr.frame->QueryInterface(IID_IColorManagement, reinterpret_cast<void**>(&cm)), S_OK);
      if (manage == 1) cm->SetColorManagement(TRUE);
      // This call loads the file, and the choice about conversion is fixed with it. Colour
      // management has to be switched on before; afterwards it changes nothing, which is why late
      // must equal converted.
      UINT w = 0, h = 0;
      exr.frame->GetSize(&w, &h);
      if (manage == 2) cm->SetColorManagement(TRUE);
      cm->Release();
      got = exr.Copy(nullptr);
    }
    EXPECT_EQ(s->Release(), 0u);
    return got;
  };
  const ExrPixels converted = decode(exchanged, 0), kept = decode(exchanged, 1), late = decode(exchanged, 2);
  const ExrPixels identity = decode(same, 0);
  EXPECT_TRUE(SameBits(kept, want));
  // The tolerance covers the rounding of the colour matrix. Alpha takes no part in the conversion
  // and must match exactly.
  for (size_t i = 0; i < want.size(); i += 4) {
    EXPECT_NEAR(converted[i], want[i + 1], 2e-5f) << i / 4;
    EXPECT_NEAR(converted[i + 1], want[i], 2e-5f) << i / 4;
    EXPECT_NEAR(converted[i + 2], want[i + 2], 2e-5f) << i / 4;
    EXPECT_EQ(converted[i + 3], want[i + 3]);
    EXPECT_EQ(late[i], converted[i]);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(identity[i + k], want[i + k], 2e-5f);
  }
}

TEST(ExrDecode, DamagedFilesAndBadRequestsFailCleanly) {
  const std::string file = ExrWrite({20, 10});
  // Cut anywhere: the header, the offset table, the pixel data (compressed or not: a missing byte
  // is never decoded as whatever the buffer held).
  const std::string raw = ExrWrite({20, 10, 0, 0, {"R", "G", "B", "A"}, Imf::HALF, Imf::NO_COMPRESSION});
  struct Cut {
    const std::string* file;
    size_t size;
  };
  // The sizes run from less than the magic, through the header, to a file that lacks only its last
  // byte.
  for (const Cut cut : {Cut{&file, 3}, Cut{&file, 4}, Cut{&file, 8}, Cut{&file, 60}, Cut{&file, 300},
                        Cut{&file, file.size() / 2}, Cut{&file, file.size() - 1}, Cut{&raw, raw.size() - 1},
                        Cut{&raw, raw.size() - 30}}) {
    SCOPED_TRACE(cut.size);
    IStream* s = StreamOf(Bytes(cut.file->begin(), cut.file->begin() + ptrdiff_t(cut.size)));
    {
      ExrOpen exr(s);
      UINT w = 0, h = 0;
      const HRESULT size = exr.frame->GetSize(&w, &h);
      // Both answers are right, depending on the cut: a file whose header is whole still knows its
      // size. The pixels are refused either way.
      EXPECT_TRUE(size == S_OK || size == E_FAIL) << std::hex << size;
      ExrPixels out(20 * 10 * 4);
      EXPECT_EQ(exr.frame->CopyPixels(nullptr, 320, UINT(out.size() * 4), reinterpret_cast<BYTE*>(out.data())), E_UNEXPECTED);
    }
    EXPECT_EQ(s->Release(), 0u);
  }
  // A damaged byte in a header field's value, and a file that is all magic.
  Bytes bad = ExrBytes(file);
  // Magic and version take 8 bytes and the name "channels" with its terminator 9 more, so this is
  // the first letter of the type name; flipping 0x20 changes its case.
  bad[8 + 9] ^= 0x20;  // the first attribute's type: "Chlist"
  Bytes magicOnly = {0x76, 0x2F, 0x31, 0x01};
  for (const Bytes& b : {bad, magicOnly}) {
    IStream* s = StreamOf(b);
    {
      ExrOpen exr(s);
      UINT w = 0, h = 0;
      EXPECT_EQ(exr.frame->GetSize(&w, &h), E_FAIL);
    }
    EXPECT_EQ(s->Release(), 0u);
  }

  IStream* s = StreamOf(ExrBytes(file));
  {
    ExrOpen exr(s);
    HRESULT hr = S_OK;
    // In a 20 × 10 frame these reach one column too far (15 + 6 = 21), one row too far (9 + 2 =
    // 11), start left of the picture, and have a negative width.
    for (const WICRect r : {WICRect{15, 0, 6, 1}, WICRect{0, 9, 1, 2}, WICRect{-1, 0, 1, 1}, WICRect{0, 0, -1, 1}}) {
      exr.Copy(&r, &hr);
      EXPECT_EQ(hr, E_INVALIDARG) << r.X << "," << r.Y << " " << r.Width << "x" << r.Height;
    }
    ExrPixels out(20 * 10 * 4);
    BYTE* buffer = reinterpret_cast<BYTE*>(out.data());
    // The frame needs 320 * 10 = 3200 bytes, and the call admits to one less. A buffer that is too
    // small and a null buffer give different errors.
    EXPECT_EQ(exr.frame->CopyPixels(nullptr, 320, UINT(out.size() * 4) - 1, buffer), E_INVALIDARG);
    EXPECT_EQ(exr.frame->CopyPixels(nullptr, 320, UINT(out.size() * 4), nullptr), E_UNEXPECTED);
    // An empty rectangle inside the frame is a valid request, even with no stride and no buffer
    // size.
    const WICRect none = {3, 3, 0, 0};
    EXPECT_EQ(exr.frame->CopyPixels(&none, 0, 0, buffer), S_OK);
  }
  EXPECT_EQ(s->Release(), 0u);

  // Beyond the decode limit: the size is known, the pixels are refused.
  const int64_t limit = qk::img::DecodePixelLimit();
  qk::img::SetDecodePixelLimit(100);
  s = StreamOf(ExrBytes(file));
  {
    ExrOpen exr(s);
    UINT w = 0, h = 0;
    EXPECT_EQ(exr.frame->GetSize(&w, &h), S_OK);
    EXPECT_EQ(w * h, 200u);
    HRESULT hr = S_OK;
    exr.Copy(nullptr, &hr);
    EXPECT_EQ(hr, E_UNEXPECTED);
  }
  qk::img::SetDecodePixelLimit(limit);
  EXPECT_EQ(s->Release(), 0u);

  // A frame without a stream.
  IWICBitmapDecoder* d = NewExrDecoder();
  d->AddRef();
  IWICBitmapFrameDecode* f = nullptr;
  // A decoder that was never initialized still hands out its frame; the error appears when the
  // frame is used.
  ASSERT_EQ(d->GetFrame(0, &f), S_OK);
  UINT w = 0, h = 0;
  EXPECT_EQ(f->GetSize(&w, &h), E_UNEXPECTED);
  float px[4];
  EXPECT_EQ(f->CopyPixels(nullptr, 16, 16, reinterpret_cast<BYTE*>(px)), E_UNEXPECTED);
  f->Release();
  EXPECT_EQ(d->Release(), 0u);
}

// ---- encoding -----------------------------------------------------------------------------------

// Encodes the source with the frame's size and pixel format into a fresh stream; the result in *hr.
Bytes ExrEncode(MemorySource& source, UINT width, UINT height, const GUID& format, HRESULT* hr, IStream* into = nullptr) {
  // A stream passed in stays the caller's. One created here is released at the end, where the
  // count of 0 shows that the encoder kept no reference.
  IStream* s = into ? into : StreamOf();
  IWICBitmapEncoder* e = NewExrEncoder();
  e->AddRef();
  IWICBitmapFrameEncode* frame = nullptr;
  {
    ComScope com;
    EXPECT_EQ(e->Initialize(s, WICBitmapEncoderNoCache), S_OK);
    EXPECT_EQ(e->CreateNewFrame(&frame, nullptr), S_OK);
  }
  EXPECT_EQ(frame->SetSize(width, height), S_OK);
  GUID f = format;
  EXPECT_EQ(frame->SetPixelFormat(&f), S_OK);
  // A rectangle that must have no effect: the encoder is expected to write the whole frame
  // whatever is passed here.
  const WICRect ignored = {5, 5, 1, 1};
  *hr = frame->WriteSource(&source, const_cast<WICRect*>(&ignored));
  // Commit succeeds even if WriteSource failed, so a failure is reported only through *hr.
  EXPECT_EQ(frame->Commit(), S_OK);
  EXPECT_EQ(frame->Release(), 0u);
  EXPECT_EQ(e->Release(), 0u);
  // These are all the bytes in the stream, including whatever a passed stream already held.
  const Bytes out = StreamBytes(s);
  if (!into) { EXPECT_EQ(s->Release(), 0u); }
  return out;
}

// The half bits of every channel, R, G, B, A, through the library's RGBA read.
std::vector<uint16_t> ExrHalves(const Bytes& file, int* width = nullptr, int* height = nullptr) {
  // Returns raw bits instead of floats, so that infinities, negative zero and NaN can be checked
  // exactly. The file must be one the library can open, or it throws.
  Imf::StdISStream in;
  in.str(std::string(file.begin(), file.end()));
  Imf::RgbaInputFile f(in);
  const Imath::Box2i dw = f.dataWindow();
  const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
  if (width) *width = w;
  if (height) *height = h;
  std::vector<Imf::Rgba> px(size_t(w) * h);
  f.setFrameBuffer(px.data() - dw.min.y * ptrdiff_t(w) - dw.min.x, 1, size_t(w));
  f.readPixels(dw.min.y, dw.max.y);
  std::vector<uint16_t> out;
  for (const Imf::Rgba& p : px) out.insert(out.end(), {p.r.bits(), p.g.bits(), p.b.bits(), p.a.bits()});
  return out;
}

TEST(ExrEncode, SourcePixelsBecomeHalves) {
  // Bytes in memory order B, G, R, A (or X).
  MemorySource bytes(3, 1, 4, GUID_WICPixelFormat32bppBGRA);
  bytes.pixels() = {0, 128, 255, 255, 1, 2, 3, 0, 254, 0, 0, 1};
  HRESULT hr = E_FAIL;
  Bytes file = ExrEncode(bytes, 3, 1, GUID_WICPixelFormat32bppBGRA, &hr);
  ASSERT_EQ(hr, S_OK);
  // Each byte is divided by 255 and rounded to the nearest half: 128 / 255 = 0.50196 gives 0x3804.
  // The second pixel keeps its colours despite an alpha of 0, so nothing is multiplied by alpha.
  EXPECT_EQ(ExrHalves(file), (std::vector<uint16_t>{0x3C00, 0x3804, 0x0000, 0x3C00, 0x2206, 0x2004, 0x1C04, 0x0000,
                                                     0x0000, 0x0000, 0x3BF8, 0x1C04}));
  // 32bppBGR passes its fourth byte on as alpha.
  file = ExrEncode(bytes, 3, 1, GUID_WICPixelFormat32bppBGR, &hr);
  ASSERT_EQ(hr, S_OK);
  // Index 7 is the alpha of the second pixel, whose fourth byte is 0; an encoder that took the
  // format as opaque would give 0x3C00.
  EXPECT_EQ(ExrHalves(file)[7], 0x0000);

  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // In order: the largest half, a value too large that becomes infinity, negative zero, one, NaN,
  // negative infinity, a value below half the smallest half that becomes 0, and one that has to be
  // rounded.
  const float values[] = {65504.0f, 70000.0f, -0.0f, 1.0f, nan, -inf, 1e-8f, 0.33333334f};
  MemorySource floats(2, 1, 16, GUID_WICPixelFormat128bppRGBAFloat);
  std::memcpy(floats.pixels().data(), values, sizeof values);
  file = ExrEncode(floats, 2, 1, GUID_WICPixelFormat128bppRGBAFloat, &hr);
  ASSERT_EQ(hr, S_OK);
  const std::vector<uint16_t> got = ExrHalves(file);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0], 0x7BFF);
  EXPECT_EQ(got[1], 0x7C00);
  EXPECT_EQ(got[2], 0x8000);
  EXPECT_EQ(got[3], 0x3C00);
  EXPECT_EQ(got[4] & 0x7C00, 0x7C00);
  EXPECT_NE(got[4] & 0x03FF, 0);  // still NaN
  EXPECT_EQ(got[5], 0xFC00);
  EXPECT_EQ(got[6], 0x0000);
  EXPECT_EQ(got[7], 0x3555);

  // Read back through the decoder: the same values as floats.
  IStream* s = StreamOf(file);
  {
    ExrOpen exr(s);
    const ExrPixels back = exr.Copy(nullptr);
    for (size_t i = 0; i < 8; ++i) {
      half value;
      value.setBits(got[i]);
      // NaN is unequal even to itself, so index 4 is checked on its own below.
      if (i != 4) { EXPECT_EQ(back[i], float(value)) << i; }
    }
    EXPECT_TRUE(std::isnan(back[4]));
  }
  EXPECT_EQ(s->Release(), 0u);
}

TEST(ExrEncode, FileIsZipScanLineHalfRgba) {
  if (!HaveTool("exrheader")) GTEST_SKIP() << "exrheader (openexr) is not installed";
  MemorySource src(7, 5, 4, GUID_WICPixelFormat32bppBGRA);
  HRESULT hr = E_FAIL;
  const Bytes file = ExrEncode(src, 7, 5, GUID_WICPixelFormat32bppBGRA, &hr);
  ASSERT_EQ(hr, S_OK);
  TempDir dir;
  WriteFileBytes(dir / "out.exr", file);
  bool ok = false;
  const Bytes text = RunTool("exrheader " + (dir / "out.exr"), &ok);
  ASSERT_TRUE(ok);
  const std::string info(text.begin(), text.end());
  // The window's corners are inclusive, so a 7 × 5 picture ends at (6 4).
  for (const char* want : {"zip, multi-scanline blocks", "A, 16-bit floating-point, sampling 1 1",
                           "B, 16-bit floating-point, sampling 1 1", "G, 16-bit floating-point, sampling 1 1",
                           "R, 16-bit floating-point, sampling 1 1", "(0 0) - (6 4)", "increasing y",
                           "pixelAspectRatio (type float): 1", "screenWindowWidth (type float): 1"})
    EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
  // Without the attribute, readers assume BT.709 primaries, and this codec's own decoder converts
  // nothing.
  EXPECT_EQ(info.find("chromaticities"), std::string::npos);
  EXPECT_EQ(info.find("tiles"), std::string::npos);
}

TEST(ExrEncode, RowsFetchedAndFailuresReported) {
  // A source larger than the frame: only the frame's top-left part, one row at a time.
  MemorySource big(6, 5, 4, GUID_WICPixelFormat32bppBGRA);
  for (size_t i = 0; i < big.pixels().size(); ++i) big.pixels()[i] = uint8_t(i);
  HRESULT hr = E_FAIL;
  Bytes file = ExrEncode(big, 4, 3, GUID_WICPixelFormat32bppBGRA, &hr);
  ASSERT_EQ(hr, S_OK);
  // One request for each row of the frame, not of the source: the last two rows of the source are
  // never asked for.
  ASSERT_EQ(big.requests.size(), 3u);
  for (INT y = 0; y < 3; ++y) {
    EXPECT_EQ(big.requests[y].X, 0);
    EXPECT_EQ(big.requests[y].Y, y);
    EXPECT_EQ(big.requests[y].Width, 4);
    EXPECT_EQ(big.requests[y].Height, 1);
  }
  int w = 0, h = 0;
  std::vector<uint16_t> halves = ExrHalves(file, &w, &h);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 3);
  // Pixel (3, 2) lies at (2 * 4 + 3) * 4 in the file but at (2 * 6 + 3) * 4 in the wider source,
  // where + 2 picks red out of B, G, R, A.
  EXPECT_EQ(halves[(2 * 4 + 3) * 4 + 0], half(float(big.pixels()[(2 * 6 + 3) * 4 + 2]) / 255.0f).bits());

  // A source that fails on row 2 of 5: the file is whole, rows 3 and 4 are zero.
  MemorySource failing(2, 5, 16, GUID_WICPixelFormat128bppRGBAFloat);
  const float one = 1.0f;
  // The step is 4 bytes, one float, so every component of every pixel becomes 1.0 and differs from
  // the zeros expected after the failure.
  for (size_t i = 0; i < failing.pixels().size(); i += 4) std::memcpy(&failing.pixels()[i], &one, 4);
  failing.failRow = 2;
  file = ExrEncode(failing, 2, 5, GUID_WICPixelFormat128bppRGBAFloat, &hr);
  // The source's own error code comes back unchanged, and after the failing row no further one is
  // requested.
  EXPECT_EQ(hr, E_ACCESSDENIED);
  EXPECT_EQ(failing.requests.size(), 3u);
  halves = ExrHalves(file, &w, &h);
  EXPECT_EQ(h, 5);
  // Two rows of 2 pixels with 4 channels make 16 halves; everything from the failing row on is
  // zero.
  for (size_t i = 0; i < halves.size(); ++i) EXPECT_EQ(halves[i], i < 16 ? 0x3C00 : 0x0000) << i;

  // Formats the encoder does not take, and sizes its file cannot have: nothing is written.
  MemorySource small(2, 2, 4, GUID_WICPixelFormat32bppBGRA);
  for (const GUID& format : {GUID_WICPixelFormatDontCare, GUID_WICPixelFormat24bppBGR, GUID_WICPixelFormat128bppRGBFloat}) {
    EXPECT_TRUE(ExrEncode(small, 2, 2, format, &hr).empty());
    EXPECT_EQ(hr, E_FAIL);
  }
  EXPECT_TRUE(ExrEncode(small, 0, 2, GUID_WICPixelFormat32bppBGRA, &hr).empty());
  EXPECT_EQ(hr, E_FAIL);
  // The refusals come before any source row is read.
  EXPECT_TRUE(small.requests.empty());

  // Two files in one stream: each whole on its own.
  IStream* both = StreamOf();
  const Bytes first = ExrEncode(big, 2, 2, GUID_WICPixelFormat32bppBGRA, &hr, both);
  ASSERT_EQ(hr, S_OK);
  const Bytes all = ExrEncode(big, 3, 1, GUID_WICPixelFormat32bppBGRA, &hr, both);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(both->Release(), 0u);
  ASSERT_GT(all.size(), first.size());
  // The file holds a table of positions. Cut out and read alone, the second file opens only if
  // those count from its own start and not from the stream's.
  ExrHalves(Bytes(all.begin() + ptrdiff_t(first.size()), all.end()), &w, &h);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 1);

  // A stream that refuses to be written fails the file.
  TempDir dir;
  WriteFileBytes(dir / "ro.exr", {});
  const std::string path = dir / "ro.exr";
  IStream* readOnly = nullptr;
  // Widening the path character by character is enough only for ASCII paths.
  ASSERT_EQ(SHCreateStreamOnFileW(std::u16string(path.begin(), path.end()).c_str(), STGM_READ, &readOnly), S_OK);
  ExrEncode(small, 2, 2, GUID_WICPixelFormat32bppBGRA, &hr, readOnly);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(readOnly->Release(), 0u);
}

// ---- the factory ----------------------------------------------------------------------------------

TEST(ExrCodec, FactoryFindsTheCodecByMagicAndContainer) {
  TempDir dir;
  // The extension says nothing about the format, so the factory has to recognize the file by its
  // content.
  WriteFileBytes(dir / "picture.bin", ExrBytes(ExrWrite({3, 2})));
  const std::string path = dir / "picture.bin";
  IWICBitmapDecoder* d = nullptr;
  ASSERT_EQ(CodecFactory::CreateDecoderFromFilename(std::u16string(path.begin(), path.end()).c_str(), &d), S_OK);
  GUID g{};
  EXPECT_EQ(d->GetContainerFormat(&g), S_OK);
  EXPECT_EQ(g, GUID_ContainerFormatExr);
  IWICBitmapDecoderInfo* info = nullptr;
  ASSERT_EQ(d->GetDecoderInfo(&info), S_OK);
  WCHAR text[32];
  EXPECT_EQ(info->GetFriendlyName(32, text, nullptr), S_OK);
  EXPECT_EQ(std::u16string(text), u"EXR Decoder");
  EXPECT_EQ(info->GetFileExtensions(32, text, nullptr), S_OK);
  EXPECT_EQ(std::u16string(text), u".exr");
  EXPECT_EQ(info->GetCLSID(&g), S_OK);
  EXPECT_EQ(g, CLSID_EXRBitmapDecoder);
  EXPECT_EQ(info->Release(), 0u);
  // No AddRef was needed here: the factory returns objects that already carry the caller's
  // reference, unlike NewExrDecoder and NewExrEncoder.
  EXPECT_EQ(d->Release(), 0u);

  IWICBitmapEncoder* e = nullptr;
  ASSERT_EQ(CodecFactory::CreateEncoder(GUID_ContainerFormatExr, &e), S_OK);
  EXPECT_EQ(e->GetContainerFormat(&g), S_OK);
  EXPECT_EQ(g, GUID_ContainerFormatExr);
  IWICBitmapEncoderInfo* einfo = nullptr;
  ASSERT_EQ(e->GetEncoderInfo(&einfo), S_OK);
  EXPECT_EQ(einfo->GetFriendlyName(32, text, nullptr), S_OK);
  EXPECT_EQ(std::u16string(text), u"EXR Encoder");
  EXPECT_EQ(einfo->Release(), 0u);
  EXPECT_EQ(e->Release(), 0u);
}

}  // namespace
}  // namespace qkcodec_test

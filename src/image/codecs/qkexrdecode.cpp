// OpenEXR decoding: the header cache, the level box, the band of decoded rows, and the two pixel
// paths (float slices for files with R, G, B or A channels, the library's RGBA interface for
// luminance-chroma and other files).
#include <Iex.h>
#include <Imath/ImathMatrix.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfChromaticities.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfTiledInputFile.h>
#include <string>
#include <OpenEXR/ImfTiledRgbaFile.h>
#include <OpenEXR/ImfVersion.h>
#include <OpenEXR/ImfXdr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/codecs/qkexrstream.h"
#include "image/core/files/qkimagefile.h"

namespace qk::still {

// ---- input stream -------------------------------------------------------------------------------

EXRInputStream::EXRInputStream(::IStream* stream) : Imf::IStream(""), stream_(stream) { stream_->AddRef(); }

// Balances the AddRef of the constructor, so the COM stream outlives this object however its
// creator handles its own reference.
EXRInputStream::~EXRInputStream() { stream_->Release(); }

// All or nothing: a failed call and a short count both throw, so code that reads through this
// class never goes on with a half-filled buffer. A length of 0 succeeds without touching the
// stream.
bool EXRInputStream::read(char c[], int n) {
  if (n < 0) throw Iex::InputExc("Negative read length.");
  ULONG got = 0;
  const HRESULT hr = n ? stream_->Read(c, ULONG(n), &got) : S_OK;
  if (FAILED(hr) || got != ULONG(n)) throw Iex::InputExc("Unexpected end of file.");
  return true;
}

// A position that cannot be read comes back as the largest 64-bit value, not as an exception.
uint64_t EXRInputStream::tellg() {
  ULONGLONG at = 0;
  return SUCCEEDED(StreamPosition(stream_, &at)) ? at : uint64_t(-1);
}

void EXRInputStream::seekg(uint64_t pos) { SeekTo(stream_, pos); }

// Finds the size by seeking to the end, which moves the one position that reads share. The old
// position is therefore saved first and put back before the result of the end seek is looked at,
// so the caller's next read continues where it was.
uint64_t EXRInputStream::length() {
  ULONGLONG at = 0;
  if (FAILED(StreamPosition(stream_, &at))) return uint64_t(-1);
  LARGE_INTEGER zero{};
  ULARGE_INTEGER end{};
  const HRESULT hr = stream_->Seek(zero, STREAM_SEEK_END, &end);
  SeekTo(stream_, at);
  return SUCCEEDED(hr) ? end.QuadPart : uint64_t(-1);
}

// ---- frame reading ------------------------------------------------------------------------------

namespace {

// Fewest rows asked for in one band, before clipping to the level. A caller that fetches single
// rows then opens and decodes the file about once per 32 rows and not once per row.
constexpr int kMinBandRows = 32;

// One pixel of the float band, in the order of its slices.
struct BandBGRA {
  // FloatSlices places each channel with offsetof and EXRReadFrame reads the fields by name, so
  // the two agree as long as both use this struct.
  float b, g, r, a;
};

// Sets the minimum above the maximum, so the containment test in EXRReadFrame fails and the next
// pixel request decodes afresh. The buffer itself is kept for reuse.
void EmptyBox(int32_t box[4]) {
  box[0] = box[1] = INT32_MAX;
  box[2] = box[3] = INT32_MIN;
}

// Corners are inclusive: columns 0 to 99 give 99 - 0 + 1 = 100. The subtraction is done in 64 bits
// because a box spanning the whole int32 range has a width of 2^32.
int64_t BoxWidth(const int32_t box[4]) { return int64_t(box[2]) - box[0] + 1; }
int64_t BoxHeight(const int32_t box[4]) { return int64_t(box[3]) - box[1] + 1; }

// The value of an attribute of a type whose reader goes by its own layout must end exactly at the
// size the file gives; throws otherwise. The stream stands at the value's start; where it is left
// does not matter (the caller seeks past the value).
void CheckAttributeLayout(Imf::IStream& is, const std::string& type, int size) {
  // Types whose stored value has one possible size. A match here settles the check without reading
  // from the stream.
  static const struct {
    const char* type;
    int size;
  } kFixed[] = {{"box2i", 16}, {"box2f", 16}, {"v2i", 8}, {"v2f", 8}, {"v2d", 16}, {"v3i", 12}, {"v3f", 12},
                {"v3d", 24},   {"int", 4},    {"float", 4}, {"double", 8}, {"compression", 1}, {"lineOrder", 1},
                {"envmap", 1}, {"deepImageState", 1}, {"tiledesc", 9}, {"chromaticities", 32}, {"m33f", 36},
                {"m33d", 72},  {"m44f", 64},  {"m44d", 128}, {"keycode", 28}, {"timecode", 8}, {"rational", 8}};
  for (const auto& f : kFixed)
    if (type == f.type) {
      if (size != f.size) throw Iex::InputExc("Attribute of the wrong size.");
      return;
    }
  // From here on, used counts the bytes of the value that the layout has claimed so far. A type
  // that is in neither the table nor the branches below passes with no further check.
  int used = 0;
  // Claims n more bytes and must run before they are read. Comparing n with size - used, and not
  // used + n with size, keeps a huge length taken from the file from overflowing the sum.
  auto need = [&](int n) {
    if (n < 0 || n > size - used) throw Iex::InputExc("Attribute value longer than its size.");
    used += n;
  };
  if (type == "chlist") {
    // Entries of a name and 16 bytes, then an empty name, ending at the size.
    for (;;) {
      char c = 0;
      // Counts the bytes of the name including its terminating zero, so n == 1 means an empty
      // name, which ends the list. A list with the single channel R takes 2 + 16 + 1 = 19 bytes.
      int n = 0;
      do {
        need(1);
        is.read(&c, 1);
        ++n;
      } while (c);
      if (n == 1) break;
      need(16);
      char skip[16];
      is.read(skip, 16);
    }
    if (used != size) throw Iex::InputExc("Channel list shorter than its size.");
  } else if (type == "stringvector") {
    // Strings of a length and that many bytes.
    while (used < size) {
      int length = 0;
      need(4);
      Imf::Xdr::read<Imf::StreamIO>(is, length);
      // The length comes from the file, so it is checked against what is left of the value before
      // the seek below skips the text. A negative length throws here too.
      need(length);
      is.seekg(uint64_t(is.tellg()) + uint64_t(length));
    }
  } else if (type == "preview") {
    unsigned int w = 0, h = 0;
    need(8);
    Imf::Xdr::read<Imf::StreamIO>(is, w);
    Imf::Xdr::read<Imf::StreamIO>(is, h);
    // Two 4-byte dimensions come first, then 4 bytes per pixel: a 100 x 50 preview must have a
    // size of 8 + 20000 = 20008.
    if (uint64_t(w) * h * 4 != uint64_t(size) - 8) throw Iex::InputExc("Preview of the wrong size.");
  }
}

// The first header of the file, without the offset tables that opening the file reads. Throws
// for what the library would refuse.
void ReadHeaderOnly(Imf::IStream& is, Imf::Header& header, int& version) {
  // Works from the start of the stream wherever an earlier call left it. The order is magic,
  // version, feature flags, a trial walk over the attributes, and only then the library's own
  // parse.
  is.seekg(0);
  char magic[4];
  is.read(magic, 4);
  if (!Imf::isImfMagic(magic)) throw Iex::InputExc("Not an OpenEXR file.");
  Imf::Xdr::read<Imf::StreamIO>(is, version);
  if (Imf::getVersion(version) != Imf::EXR_VERSION) throw Iex::InputExc("Unsupported file format version.");
  if (!Imf::supportsFlags(Imf::getFlags(version))) throw Iex::InputExc("Unsupported file feature flags.");
  // Every attribute's value must lie inside the file before the library allocates room for it.
  if (auto* ours = dynamic_cast<EXRInputStream*>(&is)) {
    const uint64_t end = ours->length(), start = is.tellg();
    // The limit counts the terminating zero: 31 characters and the zero fit in 32 bytes, and 255
    // in 256 when the file declares long names.
    const int nameLimit = (version & Imf::LONG_NAMES_FLAG) ? 256 : 32;
    bool more = true;
    while (more) {
      std::string typeName;
      for (int part = 0; part < 2 && more; ++part) {  // the name (empty at the end), then the type name
        char c = 0;
        int n = 0;
        do {
          if (n++ == nameLimit) throw Iex::InputExc("Attribute name too long.");
          is.read(&c, 1);
          if (part == 1 && c) typeName += c;
        } while (c);
        // After the name, n > 1 means it was not empty and a type name follows. After the type
        // name the walk always goes on to the size and value.
        more = part == 1 || n > 1;
      }
      if (!more) break;
      int size = 0;
      Imf::Xdr::read<Imf::StreamIO>(is, size);
      const uint64_t at = is.tellg();
      // Testing at > end first keeps end - at from wrapping around, and the size is compared with
      // the remaining bytes, so no sum can overflow.
      if (size < 0 || at > end || uint64_t(size) > end - at) throw Iex::InputExc("Attribute beyond the end of the file.");
      // The library reads some values by their own layout, not by the size given: a value whose
      // layout ends elsewhere would shift every attribute after it.
      CheckAttributeLayout(is, typeName, size);
      // Goes to the next attribute by the stored size, since the layout check may have read all,
      // some or none of the value.
      is.seekg(at + uint64_t(size));
    }
    // Back to the first attribute, because readFrom parses the same bytes again, this time into
    // the header.
    is.seekg(start);
  }
  header.readFrom(is, version);
  header.sanityCheck(Imf::isTiled(version), Imf::isMultiPart(version));
}

// Derives from the header what later calls need, so it is parsed once per cache. It may throw at
// several points. headerRead is set last, so a failed attempt is repeated on the next call and not
// taken for a filled cache.
void FillHeaderCache(Imf::IStream& is, EXRHeaderCache& c, bool colorManaged) {
  Imf::Header header;
  int version = 0;
  ReadHeaderOnly(is, header, version);

  c.hasChromaticities = Imf::hasChromaticities(header);
  // Conversion is decided once, here. With color management on, or without stored primaries, the
  // matrix stays the identity and EXRReadFrame skips the multiplication.
  c.convert = c.hasChromaticities && !colorManaged;
  Imath::M44f m;  // identity
  if (c.convert) {
    const Imf::Chromaticities bt709(Imath::V2f(0.64f, 0.33f), Imath::V2f(0.3f, 0.6f), Imath::V2f(0.15f, 0.06f),
                                    Imath::V2f(0.3127f, 0.329f));
    // Imath multiplies row vectors from the left, so the left factor acts first: file RGB to XYZ,
    // then XYZ to RGB with the BT.709 primaries. Swapping the factors would give a different
    // matrix.
    m = Imf::RGBtoXYZ(Imf::chromaticities(header), 1) * Imf::XYZtoRGB(bt709, 1);
  }
  std::memcpy(c.matrix, m.x, sizeof c.matrix);
  c.tiled = (version & Imf::TILED_FLAG) != 0;

  const Imf::ChannelList& channels = header.channels();
  const Imf::Channel* rgba[4] = {channels.findChannel("R"), channels.findChannel("G"), channels.findChannel("B"),
                                 channels.findChannel("A")};
  const bool anyRGB = rgba[0] || rgba[1] || rgba[2];
  bool anyLuma = false;
  // Luma channels matter only when A is present without R, G or B. With A and Y, the file goes to
  // the library's RGBA interface, which builds color from the luma. With A alone, it is read as
  // float slices.
  if (rgba[3] && !anyRGB)
    anyLuma = channels.findChannel("Y") || channels.findChannel("RY") || channels.findChannel("BY");
  bool sampled = false;
  // FloatSlices declares each slice with a sampling of 1 x 1, so one subsampled R, G, B or A
  // channel is enough to rule out the direct path.
  for (const Imf::Channel* ch : rgba)
    if (ch && (ch->xSampling != 1 || ch->ySampling != 1)) sampled = true;
  c.direct = (anyRGB || (rgba[3] && !anyLuma)) && !sampled;

  const Imath::Box2i& dw = header.dataWindow();
  const int32_t window[4] = {dw.min.x, dw.min.y, dw.max.x, dw.max.y};
  std::memcpy(c.dataWindow, window, sizeof window);
  // Pixels are read only when level 0, the band's tiles and the offset tables stay in bounds.
  const int64_t width = BoxWidth(window), height = BoxHeight(window);
  // Only recorded here, not thrown: the size of level 0 can still be reported, while pixel reads
  // and other levels are refused with E_OUTOFMEMORY.
  c.tooLarge = qk::img::ImageTooLarge(width, height);
  if (header.hasTileDescription()) {
    const Imf::TileDescription& t = header.tileDescription();
    // Must come before the tile count below, which divides by both sizes.
    if (!t.xSize || !t.ySize) throw Iex::InputExc("Invalid tile size.");
    const int64_t tileArea = int64_t(t.xSize) * t.ySize;
    // Rounded up in each direction: a width of 1000 with tiles of 64 gives (1000 + 63) / 64 = 16
    // columns, the last one partly filled.
    const int64_t tiles = ((width + t.xSize - 1) / t.xSize) * ((height + t.ySize - 1) / t.ySize);
    if (tileArea > qk::img::DecodePixelLimit() || tiles > qk::img::DecodePixelLimit() / 64 + 1) c.tooLarge = true;
  }
  c.headerRead = true;
}

// Makes the level box of the asked level current (clamped to the levels the file has).
HRESULT SelectLevel(Imf::IStream& is, EXRHeaderCache& c, EXRBand& band, UINT asked) {
  int32_t level = 0;
  int32_t box[4];
  std::memcpy(box, c.dataWindow, sizeof box);  // level 0's
  if (c.tiled) {
    level = int32_t(std::min<UINT>(asked, INT32_MAX));
    // A negative highestLevel means that it is not known yet. Once known, a request beyond it is
    // clamped here, and if that level is already current, the file need not be opened.
    if (c.highestLevel >= 0) level = std::min(level, c.highestLevel);
    if (level == c.currentLevel) return S_OK;
    if (level > 0) {
      if (c.tooLarge) return E_OUTOFMEMORY;
      is.seekg(0);
      Imf::TiledInputFile file(is, 1);
      // One number serves as the level in both directions, so the direction with fewer levels sets
      // the limit.
      c.highestLevel = std::min(std::max(file.numXLevels() - 1, 0), std::max(file.numYLevels() - 1, 0));
      if (!file.isValidLevel(level, level)) level = c.highestLevel;
      const Imath::Box2i dw = file.dataWindowForLevel(level, level);
      box[0] = dw.min.x, box[1] = dw.min.y, box[2] = dw.max.x, box[3] = dw.max.y;
    }
  }
  // Level, box and band change together. A level box without an emptied band would let pixels of
  // the old level pass as a hit, since both boxes use the same kind of coordinates.
  if (level != c.currentLevel) {
    c.currentLevel = level;
    std::memcpy(c.levelBox, box, sizeof box);
    EmptyBox(band.box);  // the band holds another level's pixels
  }
  return S_OK;
}

// The tile of `level` holding the pixel (x, y), which lies inside the level.
template <class File>
bool FindTile(const File& file, int level, int64_t x, int64_t y, int* tileX, int* tileY) {
  const Imath::Box2i dw = file.dataWindowForLevel(level, level);
  const int64_t nx = file.numXTiles(level), ny = file.numYTiles(level);
  if (nx < 1 || ny < 1) return false;
  int64_t ix = std::clamp<int64_t>((x - dw.min.x) / int64_t(file.tileXSize()), 0, nx - 1);
  int64_t iy = std::clamp<int64_t>((y - dw.min.y) / int64_t(file.tileYSize()), 0, ny - 1);
  for (;;) {
    const Imath::Box2i t = file.dataWindowForTile(int(ix), int(iy), level, level);
    if (x >= t.min.x && x <= t.max.x) break;
    ix += x < t.min.x ? -1 : 1;
    if (ix < 0 || ix >= nx) return false;
  }
  for (;;) {
    const Imath::Box2i t = file.dataWindowForTile(int(ix), int(iy), level, level);
    if (y >= t.min.y && y <= t.max.y) break;
    iy += y < t.min.y ? -1 : 1;
    if (iy < 0 || iy >= ny) return false;
  }
  *tileX = int(ix);
  *tileY = int(iy);
  return true;
}

// Widens the band to whole tiles: the tile range to read, or false when a corner has no tile.
template <class File>
bool AlignToTiles(const File& file, int level, int64_t band[4], int tiles[4]) {
  // Both arrays hold x, y of the first corner, then x, y of the last. The band must still be the
  // requested box here, as it is overwritten only after both tiles are found.
  if (!FindTile(file, level, band[0], band[1], &tiles[0], &tiles[1]) ||
      !FindTile(file, level, band[2], band[3], &tiles[2], &tiles[3]))
    return false;
  const Imath::Box2i first = file.dataWindowForTile(tiles[0], tiles[1], level, level);
  const Imath::Box2i last = file.dataWindowForTile(tiles[2], tiles[3], level, level);
  // Whole tiles are what readTiles stores, so the buffer must be sized from this wider box.
  // Reserving for the requested box would let the library write past the end.
  band[0] = first.min.x, band[1] = first.min.y, band[2] = last.max.x, band[3] = last.max.y;
  return true;
}

// Makes the band buffer hold `pixels` of `bytes` each: the old one when large enough.
HRESULT ReserveBand(EXRBand& band, int64_t pixels, size_t bytes) {
  // The capacity is kept as a 32-bit pixel count, so a larger count must be refused even if the
  // decode limit would allow it.
  if (pixels > qk::img::DecodePixelLimit() || pixels > int64_t(UINT32_MAX)) return E_OUTOFMEMORY;
  // Capacity counts pixels, not bytes. Reuse therefore depends on one band keeping one pixel size,
  // which holds because the size follows from the cache's direct flag. The old block is freed
  // before the new one is allocated, so the two never exist together, and a failed allocation
  // leaves an empty band with capacity 0.
  if (band.buffer && band.capacity < pixels) {
    GlobalFree(GlobalHandle(band.buffer));
    band.buffer = nullptr;
    band.capacity = 0;
  }
  if (!band.buffer) {
    HGLOBAL block = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, SIZE_T(pixels) * bytes);
    band.buffer = block ? static_cast<BYTE*>(GlobalLock(block)) : nullptr;
    if (!band.buffer) return E_OUTOFMEMORY;
    band.capacity = uint32_t(pixels);
  }
  return S_OK;
}

// The address that the library takes as pixel (0, 0) of a band whose first pixel is (x, y).
template <class T>
T* BandOrigin(BYTE* buffer, int64_t x, int64_t y, int64_t bandWidth, size_t bytes) {
  // The library adds y * stride + x to the base, with x and y in data window coordinates. For a
  // band 100 wide starting at (10, 5) with 16-byte pixels, the base lies (5 * 100 + 10) * 16 =
  // 8160 bytes before the buffer. The sum is done on integers because that address is usually
  // outside the block, so it must not be dereferenced itself.
  return reinterpret_cast<T*>(reinterpret_cast<intptr_t>(buffer) - intptr_t((y * bandWidth + x) * int64_t(bytes)));
}

// Strides are in bytes here. The last argument of each slice fills a channel that the file lacks:
// 0 for color and 1 for alpha, so a file without A comes out opaque.
Imf::FrameBuffer FloatSlices(BYTE* buffer, int64_t x, int64_t y, int64_t bandWidth) {
  char* base = BandOrigin<char>(buffer, x, y, bandWidth, sizeof(BandBGRA));
  const size_t xs = sizeof(BandBGRA), ys = size_t(bandWidth) * sizeof(BandBGRA);
  Imf::FrameBuffer fb;
  fb.insert("B", Imf::Slice(Imf::FLOAT, base + offsetof(BandBGRA, b), xs, ys, 1, 1, 0.0));
  fb.insert("G", Imf::Slice(Imf::FLOAT, base + offsetof(BandBGRA, g), xs, ys, 1, 1, 0.0));
  fb.insert("R", Imf::Slice(Imf::FLOAT, base + offsetof(BandBGRA, r), xs, ys, 1, 1, 0.0));
  fb.insert("A", Imf::Slice(Imf::FLOAT, base + offsetof(BandBGRA, a), xs, ys, 1, 1, 1.0));
  return fb;
}

// Decodes the band [x0, x1] × [y0, y1] of the current level (tiled files widen it to whole tiles).
HRESULT ReadBand(Imf::IStream& is, const EXRHeaderCache& c, EXRBand& band, bool half, int64_t b[4]) {
  const size_t bytes = half ? sizeof(Imf::Rgba) : sizeof(BandBGRA);
  const int level = c.currentLevel;
  EmptyBox(band.box);  // nothing valid until the read is through
  // The library parses from the current position, and an earlier call may have left the stream
  // anywhere.
  is.seekg(0);
  if (c.tiled) {
    int tiles[4];
    if (half) {
      Imf::TiledRgbaInputFile file(is, 1);
      if (!AlignToTiles(file, level, b, tiles)) return E_INVALIDARG;
      const int64_t w = b[2] - b[0] + 1;
      const HRESULT hr = ReserveBand(band, w * (b[3] - b[1] + 1), bytes);
      if (FAILED(hr)) return hr;
      // This interface counts strides in pixels, unlike the byte strides of the float slices: 1
      // between columns and w between rows.
      file.setFrameBuffer(BandOrigin<Imf::Rgba>(band.buffer, b[0], b[1], w, bytes), 1, size_t(w));
      // The arguments go as first and last column, then first and last row, while tiles holds x,
      // y, x, y. That is why indexes 2 and 1 are swapped.
      file.readTiles(tiles[0], tiles[2], tiles[1], tiles[3], level, level);
    } else {
      Imf::TiledInputFile file(is, 1);
      if (!AlignToTiles(file, level, b, tiles)) return E_INVALIDARG;
      const int64_t w = b[2] - b[0] + 1;
      const HRESULT hr = ReserveBand(band, w * (b[3] - b[1] + 1), bytes);
      if (FAILED(hr)) return hr;
      file.setFrameBuffer(FloatSlices(band.buffer, b[0], b[1], w));
      file.readTiles(tiles[0], tiles[2], tiles[1], tiles[3], level, level);
    }
  } else {
    const int64_t w = b[2] - b[0] + 1;
    const HRESULT hr = ReserveBand(band, w * (b[3] - b[1] + 1), bytes);
    if (FAILED(hr)) return hr;
    if (half) {
      Imf::RgbaInputFile file(is, 1);
      file.setFrameBuffer(BandOrigin<Imf::Rgba>(band.buffer, b[0], b[1], w, bytes), 1, size_t(w));
      file.readPixels(int(b[1]), int(b[3]));
    } else {
      Imf::InputFile file(is, 1);
      file.setFrameBuffer(FloatSlices(band.buffer, b[0], b[1], w));
      file.readPixels(int(b[1]), int(b[3]));
    }
  }
  // Set only after the read has returned, so the box never promises pixels that did not arrive.
  for (int i = 0; i < 4; ++i) band.box[i] = int32_t(b[i]);
  return S_OK;
}

}  // namespace

// Serves both size queries and pixel reads. With pixels false it makes the level current and
// reports its size. Otherwise it writes the rectangle to out as RGBA floats, packed at r.Width * 4
// floats per row. Exceptions from the library are not caught here: callers must catch them and,
// after a pixel read, treat the band as lost.
HRESULT EXRReadFrame(float* out, Imf::IStream* is, UINT* width, UINT* height, bool pixels, const WICRect* rect,
                     UINT level, EXRBand* band, EXRHeaderCache* c, bool colorManaged) {
  if (!is || !c || !band) return E_INVALIDARG;
  if (!c->headerRead) FillHeaderCache(*is, *c, colorManaged);
  HRESULT hr = SelectLevel(*is, *c, *band, level);
  if (FAILED(hr)) return hr;
  const int32_t* lb = c->levelBox;
  const int64_t levelWidth = BoxWidth(lb), levelHeight = BoxHeight(lb);
  if (!pixels) {
    // An inverted data window gives a width or height of 0 or less, which is reported as 0 and not
    // wrapped into a huge unsigned number.
    if (width) *width = UINT(std::clamp<int64_t>(levelWidth, 0, UINT32_MAX));
    if (height) *height = UINT(std::clamp<int64_t>(levelHeight, 0, UINT32_MAX));
    return S_OK;
  }
  if (!out) return E_INVALIDARG;
  if (c->tooLarge) return E_OUTOFMEMORY;

  const WICRect whole = {0, 0, INT(std::min<int64_t>(levelWidth, INT32_MAX)), INT(std::min<int64_t>(levelHeight, INT32_MAX))};
  const WICRect& r = rect ? *rect : whole;
  // Sums are in 64 bits, since X + Width of two large ints would overflow. An empty rectangle
  // inside the level passes this test and succeeds below with nothing written.
  if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 || int64_t(r.X) + r.Width > levelWidth ||
      int64_t(r.Y) + r.Height > levelHeight)
    return E_INVALIDARG;
  if (!r.Width || !r.Height) return S_OK;
  // The rectangle counts from the level's top left corner, while the band and the library use data
  // window coordinates. For a level starting at (-10, 20), the rectangle X 5, Y 0, 10 x 1 becomes
  // columns -5 to 4 of row 20.
  const int64_t req[4] = {lb[0] + int64_t(r.X), lb[1] + int64_t(r.Y), lb[0] + int64_t(r.X) + r.Width - 1,
                          lb[1] + int64_t(r.Y) + r.Height - 1};
  const bool half = !c->direct;

  const int32_t* bb = band->box;
  // Corners are inclusive, so a request equal to the band's box is a hit. A band emptied by a
  // level change or a failed read does not pass.
  const bool hit = band->buffer && bb[0] <= req[0] && bb[1] <= req[1] && req[2] <= bb[2] && req[3] <= bb[3];
  if (!hit) {
    // Scan lines are decoded at full width, so the band of an untiled file must span the whole
    // level. For tiled files the requested columns are enough, and ReadBand widens them to whole
    // tiles.
    int64_t b[4] = {c->tiled ? req[0] : lb[0], 0, c->tiled ? req[2] : lb[2], 0};
    const int64_t rows = std::max<int64_t>(r.Height, kMinBandRows);
    // A request that ends at or above the band's last row gets a new band ending at its own last
    // row, so rows read from bottom to top hit as well. After band 32 to 63, a request for row 31
    // decodes 0 to 31. Otherwise the band starts at the request: after 0 to 31, row 32 decodes 32
    // to 63.
    if (band->buffer && req[1] <= bb[3] && req[3] <= bb[3]) {  // moving upward
      b[1] = req[3] - rows + 1;
      b[3] = req[3];
    } else {
      b[1] = req[1];
      b[3] = req[1] + rows - 1;
    }
    // Clipping to the level cannot cut off requested rows, because the request was checked to lie
    // inside it.
    b[1] = std::max<int64_t>(b[1], lb[1]);
    b[3] = std::min<int64_t>(b[3], lb[3]);
    hr = ReadBand(*is, *c, *band, half, b);
    if (FAILED(hr)) return hr;
  }

  // bb points into the band, so after a miss it shows the box that ReadBand stored, tile widening
  // included. The width has to come from there, not from the request.
  const int64_t bandWidth = BoxWidth(bb);
  const Imath::M44f m(c->matrix);
  for (int64_t y = 0; y < r.Height; ++y) {
    // Pixel index of the row's start in the band. With a band 100 wide starting at (0, 32), a
    // request at column 10, row 34 starts at 2 * 100 + 10 = 210.
    const int64_t first = (req[1] + y - bb[1]) * bandWidth + (req[0] - bb[0]);
    float* row = out + size_t(y) * size_t(r.Width) * 4;
    for (int64_t x = 0; x < r.Width; ++x) {
      float px[4];
      if (half) {
        const Imf::Rgba* p = reinterpret_cast<const Imf::Rgba*>(band->buffer) + first + x;
        px[0] = p->r, px[1] = p->g, px[2] = p->b, px[3] = p->a;
      } else {
        const BandBGRA* p = reinterpret_cast<const BandBGRA*>(band->buffer) + first + x;
        px[0] = p->r, px[1] = p->g, px[2] = p->b, px[3] = p->a;
      }
      // The matrix acts on the three color values only, and alpha is passed on as read.
      if (c->convert) {
        Imath::V3f rgb;
        m.multVecMatrix(Imath::V3f(px[0], px[1], px[2]), rgb);
        px[0] = rgb.x, px[1] = rgb.y, px[2] = rgb.z;
      }
      std::memcpy(row + x * 4, px, sizeof px);
    }
  }
  return S_OK;
}

// ---- frame decoder ------------------------------------------------------------------------------

EXRBitmapFrameDecode::EXRBitmapFrameDecode(IStream* stream) : StillFrameDecode(stream) {
  // Four 32-bit floats make 16 bytes per pixel. The fixed 16 in LoadFrame and CheckRect rests on
  // this format.
  format_ = GUID_WICPixelFormat128bppRGBAFloat;
  bytesPerPixel_ = 16;
}

EXRBitmapFrameDecode::~EXRBitmapFrameDecode() {
  // The frame owns the band buffer across calls. ReserveBand replaces it when it is too small, and
  // this is where the last one is freed.
  if (band_.buffer) GlobalFree(GlobalHandle(band_.buffer));
}

HRESULT EXRBitmapFrameDecode::QueryInterface(REFIID riid, void** ppv) {
  if (ppv && riid == IID_IWICBitmapSourceTransform) {
    *ppv = static_cast<IWICBitmapSourceTransform*>(this);
    // The caller gets a counted reference, as COM requires. Interfaces other than this one are
    // left to the base class.
    AddRef();
    return S_OK;
  }
  return StillFrameDecode::QueryInterface(riid, ppv);
}

// Size queries run once and are answered from loaded_ afterwards, while pixel reads go to
// EXRReadFrame each time and rely on the band for speed. This is also the point where C++
// exceptions turn into an HRESULT, as they must not cross a COM interface.
HRESULT EXRBitmapFrameDecode::LoadFrame(bool pixels, float* out, const WICRect* rect, UINT level) {
  if (!pixels && loaded_) return S_OK;
  format_ = GUID_WICPixelFormat128bppRGBAFloat;
  bytesPerPixel_ = 16;
  dpiX_ = dpiY_ = 96.0;
  if (!stream_) return E_UNEXPECTED;
  HRESULT hr = E_FAIL;
  UINT width = 0, height = 0;
  try {
    EXRInputStream is(stream_);
    hr = EXRReadFrame(out, &is, &width, &height, pixels, rect, level, &band_, &cache_, colorManaged_);
  } catch (...) {  // the library's exceptions (all of the standard family) and its allocations
    // The exception may have struck halfway through a decode, so the band is marked empty and a
    // retry reads again.
    EmptyBox(band_.box);
    return E_FAIL;
  }
  // Only a successful size query updates the frame's fields. After a failure loaded_ stays false
  // and the next call tries again.
  if (SUCCEEDED(hr) && !pixels) {
    width_ = width;
    height_ = height;
    stride_ = 16 * width_;
    loaded_ = true;
  }
  return hr;
}

// The bounds test comes first, so the casts to unsigned below it see no negative sizes. The space
// needed is 16 bytes per pixel, computed in 64 bits: 100 x 10 needs 16000.
HRESULT EXRBitmapFrameDecode::CheckRect(const WICRect& r, UINT levelWidth, UINT levelHeight, UINT bufferSize) const {
  if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 || int64_t(r.X) + r.Width > levelWidth ||
      int64_t(r.Y) + r.Height > levelHeight)
    return E_INVALIDARG;
  if (uint64_t(r.Width) * uint64_t(r.Height) * 16 > bufferSize) return E_INVALIDARG;
  return S_OK;
}

// The size must be loaded first, since the default rectangle and the check depend on width_ and
// height_. A bad rectangle or a short buffer keeps its E_INVALIDARG, while a failed load or decode
// is reported as E_UNEXPECTED.
HRESULT EXRBitmapFrameDecode::CopyPixels(const WICRect* rect, UINT, UINT bufferSize, BYTE* buffer) {
  if (!buffer) return E_UNEXPECTED;
  if (FAILED(LoadFrame(false))) return E_UNEXPECTED;
  const WICRect whole = {0, 0, INT(std::min<UINT>(width_, INT32_MAX)), INT(std::min<UINT>(height_, INT32_MAX))};
  const WICRect& r = rect ? *rect : whole;
  HRESULT hr = CheckRect(r, width_, height_, bufferSize);
  if (FAILED(hr)) return hr;
  hr = LoadFrame(true, reinterpret_cast<float*>(buffer), &r, 0);
  return FAILED(hr) ? E_UNEXPECTED : hr;
}

// Estimates the level from the base-2 logarithm of the smaller reduction ratio, then moves to
// finer levels while the size is too small. For a 1000 x 800 file and a wish of 300 x 240, the
// ratio is 3.33 and its logarithm 1.74, rounded to level 2. That is 250 x 200, too small, so level
// 1 with 500 x 400 is chosen. Needs width_ and height_ to be loaded.
HRESULT EXRBitmapFrameDecode::ChooseLevel(UINT w, UINT h, UINT* level, UINT* levelWidth, UINT* levelHeight) {
  if (w >= width_ || h >= height_) {
    *level = 0;
    *levelWidth = width_;
    *levelHeight = height_;
    return S_OK;
  }
  // A wanted size of 0 asks for the coarsest level.
  const double ratio = std::min(double(width_) / std::max(w, 1u), double(height_) / std::max(h, 1u));
  double estimate = std::nearbyint(std::log10(ratio) / std::log10(2.0) + 1.5e-8);  // halves to even
  int32_t at = int32_t(std::clamp(estimate, 0.0, 64.0));
  for (;;) {
    UINT lw = 0, lh = 0;
    HRESULT hr;
    try {
      EXRInputStream is(stream_);
      // A size query decodes no pixels, but it does make the level current, so trying another
      // level empties the band.
      hr = EXRReadFrame(nullptr, &is, &lw, &lh, false, nullptr, UINT(at), &band_, &cache_, colorManaged_);
    } catch (...) {
      hr = E_FAIL;
    }
    if (FAILED(hr)) return hr;
    // SelectLevel may have clamped the estimate, so the search continues from the level really
    // chosen. Without this, stepping down from an estimate far above the highest level would
    // repeat the same size many times.
    at = cache_.currentLevel;
    *level = UINT(at);
    *levelWidth = lw;
    *levelHeight = lh;
    // A level may fall short of the wish by one pixel per side, which allows for rounding in level
    // sizes: 249 passes for 250, but 248 does not. Level 0 ends the search in any case.
    if (at < 1 || !(uint64_t(lw) + 1 < w || uint64_t(lh) + 1 < h)) return S_OK;
    --at;
  }
}

HRESULT EXRBitmapFrameDecode::GetClosestSize(UINT* width, UINT* height) {
  if (!width || !height) return E_INVALIDARG;
  HRESULT hr = LoadFrame(false);
  if (FAILED(hr)) return hr;
  UINT level = 0;
  // Width and height are both input and output. The wished size is passed by value, so writing the
  // result over it does not disturb the search.
  hr = ChooseLevel(*width, *height, &level, width, height);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT EXRBitmapFrameDecode::CopyPixels(const WICRect* rect, UINT width, UINT height, WICPixelFormatGUID*,
                                         WICBitmapTransformOptions, UINT, UINT bufferSize, BYTE* buffer) {
  if (!buffer) return E_UNEXPECTED;
  if (FAILED(LoadFrame(false))) return E_UNEXPECTED;
  UINT level = 0, lw = 0, lh = 0;
  // Scaling to an arbitrary size is not done here: the size must be exactly that of the chosen
  // level. For a 1000 x 800 file with halved levels, 500 x 400 works and 300 x 240 fails. Callers
  // get a usable size from GetClosestSize.
  if (FAILED(ChooseLevel(width, height, &level, &lw, &lh)) || lw != width || lh != height) return E_UNEXPECTED;
  const WICRect whole = {0, 0, INT(std::min<UINT>(lw, INT32_MAX)), INT(std::min<UINT>(lh, INT32_MAX))};
  const WICRect& r = rect ? *rect : whole;
  HRESULT hr = CheckRect(r, lw, lh, bufferSize);
  if (FAILED(hr)) return hr;
  hr = LoadFrame(true, reinterpret_cast<float*>(buffer), &r, level);
  return FAILED(hr) ? E_UNEXPECTED : hr;
}

// Pixels come out in the frame's own format alone, so the wished format is overwritten with it.
HRESULT EXRBitmapFrameDecode::GetClosestPixelFormat(WICPixelFormatGUID* format) { return GetPixelFormat(format); }

// The answer is the same for each option, in keeping with the transforming CopyPixels, which
// ignores its options argument.
HRESULT EXRBitmapFrameDecode::DoesSupportTransform(WICBitmapTransformOptions, BOOL* supported) {
  if (!supported) return E_INVALIDARG;
  *supported = FALSE;
  return S_OK;
}

// ---- decoder ------------------------------------------------------------------------------------

bool EXRBitmapDecoder::IsMagic(const BYTE magic[4]) const {
  // Puts the bytes together in little-endian order by shifts, so the result depends neither on the
  // host's byte order nor on the alignment of the array.
  const uint32_t value = uint32_t(magic[0]) | uint32_t(magic[1]) << 8 | uint32_t(magic[2]) << 16 | uint32_t(magic[3]) << 24;
  return value == uint32_t(Imf::MAGIC);
}

// A failed allocation gives a null pointer and not an exception, so the caller has to test for it.
// The same goes for NewExrDecoder.
IWICBitmapFrameDecode* EXRBitmapDecoder::NewFrame(IStream* stream) { return new (std::nothrow) EXRBitmapFrameDecode(stream); }

StillBitmapDecoder* NewExrDecoder() { return new (std::nothrow) EXRBitmapDecoder(); }

// Ties the class and container identifiers to the factory function. The last slot, which the
// encoder's entry fills with its own factory, is null here.
const CodecDescription kExrDecoderCodec = {
    WICDecoder, &CLSID_EXRBitmapDecoder, &GUID_ContainerFormatExr, u"EXR Decoder", u".exr", &NewExrDecoder, nullptr,
};

}  // namespace qk::still

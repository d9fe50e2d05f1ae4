// PNG and JPEG images and the image byte stream, checked against outside tools: PNGs of every
// layout (written byte by byte by png_cases.py) load to the pixels ImageMagick decodes; saved PNGs
// pass pngcheck; JPEG decoding equals djpeg; rotation equals jpegtran's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/qkresult.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/bitmap/qkdibops.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/files/qkimagefile.h"
#include "image/core/files/qkimagestream.h"
#include "image/core/files/qkjpeg.h"
#include "image/core/files/qkpng.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Dir() {
  static const std::string dir = [] {
    std::string d = testing::TempDir() + "qkimagefile_" + std::to_string(getpid());
    std::system(("rm -rf " + d + " && mkdir -p " + d).c_str());
    return d + "/";
  }();
  return dir;
}

std::vector<BYTE> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(f), {});
}

void WriteAll(const std::string& path, const std::vector<BYTE>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<BYTE> RunTool(const std::string& command) {
  std::vector<BYTE> out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  BYTE buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

struct Rgba16 {
  int r, g, b, a;
  bool operator==(const Rgba16& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// Pixel (x, y) of the top-down frame as 16-bit RGBA, for the types the loaders produce.
Rgba16 Pixel(BITMAPINFOHEADER* dib, int x, int y) {
  const BYTE* row = qk::DibRow(dib, QkDibPackedBits(dib), 0, y);
  const auto* table = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(dib) + dib->biSize);
  auto grey = [&](int bits) {
    const int v = (row[x * bits / 8] >> (8 - bits - (x * bits) % 8)) & ((1 << bits) - 1);
    const int g = v * 65535 / ((1 << bits) - 1);
    return Rgba16{g, g, g, 65535};
  };
  switch (QkGetPixelType(dib)) {
    case QKPT_GREY1: return grey(1);
    case QKPT_GREY2: return grey(2);
    case QKPT_GREY4: return grey(4);
    case QKPT_GREY8: return grey(8);
    case QKPT_GREY16: {
      const int g = row[2 * x] | row[2 * x + 1] << 8;
      return {g, g, g, 65535};
    }
    case QKPT_PAL4:
    case QKPT_PAL8: {
      const int i = QkGetPixelType(dib) == QKPT_PAL4 ? (row[x / 2] >> (x & 1 ? 0 : 4)) & 15 : row[x];
      EXPECT_LT(DWORD(i), dib->biClrUsed);
      const RGBQUAD c = table[i];
      return {c.rgbRed * 257, c.rgbGreen * 257, c.rgbBlue * 257, 65535};
    }
    case QKPT_RGB24: return {row[3 * x + 2] * 257, row[3 * x + 1] * 257, row[3 * x] * 257, 65535};
    case QKPT_BGRA8DEEP:
    case QKPT_BGRA8:
      return {row[4 * x + 2] * 257, row[4 * x + 1] * 257, row[4 * x] * 257, row[4 * x + 3] * 257};
    case QKPT_RGBA16: {
      const auto* p = reinterpret_cast<const WORD*>(row) + 4 * x;
      return {p[2], p[1], p[0], p[3]};
    }
  }
  ADD_FAILURE() << "type " << QkGetPixelType(dib);
  return {};
}

// ---- PNG ----

struct PngCase {
  int colorType, depth, trns, type;
};

TEST(PngLoad, EveryLayoutLoadsToItsTypeAndToThePixelsImageMagickDecodes) {
  ASSERT_EQ(std::system(("/usr/bin/python3 " QK_PNG_CASES " " + Dir()).c_str()), 0);
  const PngCase cases[] = {
      {0, 1, 0, 17}, {0, 2, 0, 18}, {0, 4, 0, 19}, {0, 8, 0, 20}, {0, 16, 0, 21},
      {0, 1, 1, 29}, {0, 2, 1, 29}, {0, 4, 1, 29}, {0, 8, 1, 29}, {0, 16, 1, 31},
      {2, 8, 0, 27}, {2, 8, 1, 29}, {2, 16, 0, 31}, {2, 16, 1, 31},
      {3, 1, 0, 24}, {3, 2, 0, 23}, {3, 4, 0, 23}, {3, 8, 0, 24},
      {3, 1, 1, 29}, {3, 2, 1, 29}, {3, 4, 1, 29}, {3, 8, 1, 29},
      {4, 8, 0, 29}, {4, 16, 0, 31}, {6, 8, 0, 29}, {6, 16, 0, 31},
  };
  auto nameOf = [](const PngCase& c, int interlace) {
    return "ct" + std::to_string(c.colorType) + "_d" + std::to_string(c.depth) + "_t" + std::to_string(c.trns) + "_i" +
           std::to_string(interlace) + ".png";
  };
  // ImageMagick's decoding of every file, in one run: ref-<n>.rgba in the order of the list.
  std::string files;
  for (const PngCase& c : cases)
    for (int interlace : {0, 1}) files += " " + Dir() + nameOf(c, interlace);
  ASSERT_EQ(std::system(("convert" + files + " -depth 16 -endian MSB +adjoin rgba:" + Dir() + "ref-%d.rgba").c_str()), 0);
  int n = 0;
  for (const PngCase& c : cases) {
    for (int interlace : {0, 1}) {
      const std::string name = nameOf(c, interlace);
      SCOPED_TRACE(name);
      BITMAPINFOHEADER* dib = nullptr;
      ASSERT_EQ(QkLoadPngDib(nullptr, Wide(Dir() + name).c_str(), 1, &dib), S_OK);
      EXPECT_EQ(QkGetPixelType(dib), c.type);
      EXPECT_EQ(dib->biWidth, 13);
      EXPECT_EQ(dib->biHeight, 7);
      if (c.colorType == 3 && c.depth == 1 && !c.trns) {
        EXPECT_LE(dib->biClrUsed, 2u);
      }
      const std::vector<BYTE> ref = ReadAll(Dir() + "ref-" + std::to_string(n++) + ".rgba");
      ASSERT_EQ(ref.size(), 13u * 7 * 8);
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) {
          const BYTE* p = &ref[(y * 13 + x) * 8];
          const Rgba16 want{p[0] << 8 | p[1], p[2] << 8 | p[3], p[4] << 8 | p[5], p[6] << 8 | p[7]};
          ASSERT_EQ(Pixel(dib, x, y), want) << "at " << x << "," << y;
        }
      QkDibFree(dib, 0);
    }
  }
}

// A bitmap of the type with a fixed colour pattern.
BITMAPINFOHEADER* Pattern(int type, LONG w, LONG h) {
  BITMAPINFOHEADER* dib = nullptr;
  EXPECT_EQ(QkDibAlloc(&dib, type, w, h, nullptr, 0, 1, 0), S_OK);
  const int bpp = dib->biBitCount / 8;
  for (LONG y = 0; y < h; ++y) {
    BYTE* row = qk::DibRow(dib, QkDibPackedBits(dib), 0, y);
    for (LONG x = 0; x < w * bpp; ++x) row[x] = BYTE((x * 7 + y * 13) ^ (x * y));
    if (bpp == 4)
      for (LONG x = 0; x < w; ++x) row[4 * x + 3] = BYTE(x * 9 + y);
  }
  return dib;
}

TEST(PngSave, FilesPassPngcheckAndRoundTripInterlacedOrNot) {
  BITMAPINFOHEADER* src = Pattern(QKPT_BGRA8DEEP, 31, 17);
  for (DWORD interlace : {0u, 1u}) {
    const std::string path = Dir() + "saved" + std::to_string(interlace) + ".png";
    WriteAll(path, {'o', 'l', 'd'});
    const QKPNGFILEOPTIONS options{QKPT_BGRA8DEEP, interlace};
    ASSERT_EQ(QkSaveDiskPngDib(Wide(path).c_str(), src, nullptr, &options), S_OK);
    const std::vector<BYTE> check = RunTool("pngcheck -v " + path + " 2>&1");
    const std::string text(check.begin(), check.end());
    EXPECT_NE(text.find("No errors detected"), std::string::npos) << text;
    EXPECT_NE(text.find("RGB+alpha"), std::string::npos) << text;
    EXPECT_EQ(text.find("interlaced") != std::string::npos && text.find("non-interlaced") == std::string::npos,
              interlace != 0)
        << text;
    BITMAPINFOHEADER* back = nullptr;
    ASSERT_EQ(QkLoadPngDib(nullptr, Wide(path).c_str(), 1, &back), S_OK);
    ASSERT_EQ(QkGetPixelType(back), QKPT_BGRA8DEEP);
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 31; ++x) ASSERT_EQ(Pixel(back, x, y), Pixel(src, x, y)) << x << "," << y;
    QkDibFree(back, 0);
  }
  // Memory: the same bytes as the file, with or without a size out.
  void* block = nullptr;
  DWORD bytes = 0;
  const QKPNGFILEOPTIONS options{QKPT_BGRA8DEEP, 0};
  ASSERT_EQ(QkSaveMemPngDib(&block, &bytes, src, nullptr, &options), S_OK);
  EXPECT_EQ(std::vector<BYTE>(static_cast<BYTE*>(block), static_cast<BYTE*>(block) + bytes),
            ReadAll(Dir() + "saved0.png"));
  GlobalUnlock(GlobalHandle(block));
  GlobalFree(GlobalHandle(block));
  ASSERT_EQ(QkSaveMemPngDib(&block, nullptr, src, nullptr, &options), S_OK);
  ASSERT_NE(block, nullptr);
  GlobalUnlock(GlobalHandle(block));
  GlobalFree(GlobalHandle(block));
  // A type the RGBA file cannot carry is refused, and the old file stays.
  const QKPNGFILEOPTIONS bad{QKPT_RGB24, 0};
  EXPECT_EQ(QkSaveDiskPngDib(Wide(Dir() + "saved0.png").c_str(), src, nullptr, &bad), E_INVALIDARG);
  EXPECT_EQ(QkSaveMemPngDib(&block, &bytes, src, nullptr, &bad), E_INVALIDARG);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(RunTool("file -b " + Dir() + "saved0.png").data()), 3), "PNG");
  EXPECT_EQ(QkSaveDiskPngDib(Wide(Dir() + "no/such/dir.png").c_str(), src, nullptr, &options), QK_E_FILECREATE);
  // No temporary is left beside the files.
  EXPECT_TRUE(RunTool("ls " + Dir() + " | grep '~qk'").empty());
  QkDibFree(src, 0);
}

TEST(PngLoad, BadInputGivesErrorCodes) {
  const std::vector<BYTE> good = ReadAll(Dir() + "ct6_d8_t0_i0.png");
  ASSERT_GT(good.size(), 60u);
  BITMAPINFOHEADER* dib = reinterpret_cast<BITMAPINFOHEADER*>(1);
  // Three signature bytes pass the test; the reader then has nothing more.
  EXPECT_EQ(QkDibFromPng(&dib, good.data(), 3), E_FAIL);
  EXPECT_EQ(dib, nullptr);
  EXPECT_EQ(QkDibFromPng(&dib, "GIF89a..", 8), QK_E_BADFORMAT);
  EXPECT_EQ(QkDibFromPng(&dib, good.data(), 0), QK_E_BADFORMAT);
  EXPECT_EQ(QkDibFromPng(&dib, good.data(), INT32(good.size() / 2)), E_FAIL);
  std::vector<BYTE> badCrc = good;
  badCrc[20] ^= 1;  // IHDR width
  EXPECT_EQ(QkDibFromPng(&dib, badCrc.data(), INT32(badCrc.size())), E_FAIL);
  // A header asking for more pixels than the decoder allows is refused before allocation.
  std::vector<BYTE> fixed = good;
  for (int i : {16, 17, 20, 21}) fixed[i] = 0;
  for (int i : {18, 19, 22, 23}) fixed[i] = 0xFF;  // 65535 x 65535
  uint32_t crc = 0xFFFFFFFFu;
  for (int i = 12; i < 29; ++i) {
    crc ^= fixed[i];
    for (int k = 0; k < 8; ++k) crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc = ~crc;
  for (int i = 0; i < 4; ++i) fixed[29 + i] = BYTE(crc >> (24 - 8 * i));
  EXPECT_EQ(QkDibFromPng(&dib, fixed.data(), INT32(fixed.size())), E_OUTOFMEMORY);
  QkSetDecodePixelLimit(1 << 20);
  EXPECT_EQ(QkDibFromPng(&dib, fixed.data(), INT32(fixed.size())), E_OUTOFMEMORY);
  QkSetDecodePixelLimit(0);
  EXPECT_EQ(dib, nullptr);
  EXPECT_EQ(QkLoadPngDib(nullptr, u"/no/such.png", 1, &dib), QK_E_FILEOPEN);
  EXPECT_EQ(QkLoadPngDib(nullptr, nullptr, 1, &dib), E_INVALIDARG);
}

// PNG bytes of a palette image: the header, a PLTE of the given colours and the rows (filter byte
// 0 each) in one stored deflate block.
std::vector<BYTE> PalettePng(int width, int height, int depth, const std::vector<BYTE>& rgb,
                             const std::vector<BYTE>& rows) {
  auto be32 = [](std::vector<BYTE>* v, uint32_t x) {
    for (int i = 24; i >= 0; i -= 8) v->push_back(BYTE(x >> i));
  };
  std::vector<BYTE> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* kind, const std::vector<BYTE>& data) {
    be32(&png, uint32_t(data.size()));
    const size_t start = png.size();
    png.insert(png.end(), kind, kind + 4);
    png.insert(png.end(), data.begin(), data.end());
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = start; i < png.size(); ++i) {
      crc ^= png[i];
      for (int k = 0; k < 8; ++k) crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    be32(&png, ~crc);
  };
  std::vector<BYTE> ihdr;
  be32(&ihdr, uint32_t(width));
  be32(&ihdr, uint32_t(height));
  ihdr.insert(ihdr.end(), {BYTE(depth), 3, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("PLTE", rgb);
  std::vector<BYTE> z = {0x78, 0x01, 0x01, BYTE(rows.size()), BYTE(rows.size() >> 8), BYTE(~rows.size()),
                         BYTE(~rows.size() >> 8)};
  z.insert(z.end(), rows.begin(), rows.end());
  uint32_t a = 1, b = 0;
  for (BYTE v : rows) a = (a + v) % 65521, b = (b + a) % 65521;
  be32(&z, b << 16 | a);
  chunk("IDAT", z);
  chunk("IEND", {});
  return png;
}

// Indices beyond a short PLTE are legal in the file's rows (decoders show them black). The bitmap
// keeps the PLTE's count of entries (biClrUsed), and every reader of its pixels takes an index past
// the table as black instead of reading past it.
TEST(PngLoad, IndicesBeyondAShortPaletteReadAsBlack) {
  const struct {
    int depth;
    BYTE row[2];  // filter byte, then the pixels
    int second;   // index of the second pixel
  } cases[] = {{8, {0, 0}, 255}, {4, {0, 0x0F}, 15}, {2, {0, 0x30}, 3}, {1, {0, 0x40}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    std::vector<BYTE> rows = {c.row[0], c.row[1]};
    if (c.depth == 8) rows.push_back(BYTE(c.second));
    const std::vector<BYTE> png = PalettePng(2, 1, c.depth, {200, 100, 50}, rows);
    BITMAPINFOHEADER* dib = nullptr;
    ASSERT_EQ(QkDibFromPng(&dib, png.data(), INT32(png.size())), S_OK);
    EXPECT_EQ(dib->biClrUsed, 1u);
    EXPECT_EQ(QkDibPackedBits(dib), reinterpret_cast<BYTE*>(dib) + 40 + 4);
    BITMAPINFOHEADER* out = nullptr;
    ASSERT_EQ(QkDibAlloc(&out, QKPT_BGRA8, 2, 1, nullptr, 0, 1, 0), S_OK);
    ASSERT_EQ(QkDibCopy(out, nullptr, nullptr, 0, dib, nullptr, nullptr, 0, 0, 0.0, 0.0), S_OK);
    const BYTE* p = QkDibPackedBits(out);
    EXPECT_EQ(p[0], 50);
    EXPECT_EQ(p[1], 100);
    EXPECT_EQ(p[2], 200);
    EXPECT_EQ(p[4], 0);
    EXPECT_EQ(p[5], 0);
    EXPECT_EQ(p[6], 0);
    UINT64 first = 0, second = 1;
    ASSERT_EQ(QkDibGetPixel(dib, nullptr, 0, 0, 0, &first), S_OK);
    ASSERT_EQ(QkDibGetPixel(dib, nullptr, 0, 1, 0, &second), S_OK);
    EXPECT_NE(first & 0xFFFFFFFFFFFFull, 0u);
    EXPECT_EQ(second & 0xFFFFFFFFFFFFull, 0u);
    QkDibFree(out, 0);
    QkDibFree(dib, 0);
  }
}

// ---- JPEG ----

// djpeg's decoding of a file (PPM or PGM) as top-down bytes, with width, height and channels.
std::vector<BYTE> Djpeg(const std::string& path, int* w, int* h, int* channels) {
  const std::vector<BYTE> out = RunTool("djpeg " + path);
  int maxval = 0, n = 0;
  char magic[3] = {};
  if (std::sscanf(reinterpret_cast<const char*>(out.data()), "%2s %d %d %d%n", magic, w, h, &maxval, &n) != 4)
    return {};
  *channels = magic[1] == '6' ? 3 : 1;
  return std::vector<BYTE>(out.begin() + n + 1, out.end());
}

void ExpectEqualsDjpeg(const std::string& path, BITMAPINFOHEADER* dib) {
  int w = 0, h = 0, ch = 0;
  const std::vector<BYTE> ref = Djpeg(path, &w, &h, &ch);
  ASSERT_EQ(dib->biWidth, w);
  ASSERT_EQ(dib->biHeight, h);
  ASSERT_EQ(QkGetPixelType(dib), ch == 1 ? QKPT_GREY8 : QKPT_RGB24);
  ASSERT_EQ(ref.size(), size_t(w) * h * ch);
  for (int y = 0; y < h; ++y) {
    const BYTE* row = qk::DibRow(dib, QkDibPackedBits(dib), 0, y);
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c)
        ASSERT_EQ(row[x * ch + c], ref[(size_t(y) * w + x) * ch + (ch == 3 ? 2 - c : 0)]) << x << "," << y;
  }
}

TEST(JpegLoad, DecodesAsDjpegDoesWithTheProgressiveFlag) {
  BITMAPINFOHEADER* src = Pattern(QKPT_RGB24, 45, 29);
  const QKJPEGFILEOPTIONS progressive{90, 1, 0};
  ASSERT_EQ(QkSaveDiskJpegDib(Wide(Dir() + "prog.jpg").c_str(), src, nullptr, &progressive), S_OK);
  ASSERT_EQ(QkSaveDiskJpegDib(Wide(Dir() + "base.jpg").c_str(), src, nullptr, nullptr), S_OK);
  // Grey with a vertical sampling factor of 2: every row comes from its own sample row.
  ASSERT_EQ(std::system(("djpeg -outfile " + Dir() + "ref.ppm " + Dir() + "base.jpg && cjpeg -grayscale -sample 1x2 "
                         "-outfile " + Dir() + "grey.jpg " + Dir() + "ref.ppm").c_str()),
            0);
  struct Case {
    const char* name;
    DWORD progressive;
  } cases[] = {{"prog.jpg", 1}, {"base.jpg", 0}, {"grey.jpg", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BITMAPINFOHEADER* dib = nullptr;
    QKLOADJPEGINFO info{7};
    ASSERT_EQ(QkLoadJpegDib(nullptr, Wide(Dir() + c.name).c_str(), 1, &dib, &info), S_OK);
    EXPECT_EQ(info.progressive, c.progressive);
    ExpectEqualsDjpeg(Dir() + c.name, dib);
    // The same bytes from memory.
    const std::vector<BYTE> bytes = ReadAll(Dir() + c.name);
    BITMAPINFOHEADER* mem = nullptr;
    ASSERT_EQ(QkLoadMemJpegDib(bytes.data(), DWORD(bytes.size()), &mem), S_OK);
    EXPECT_EQ(std::memcmp(QkDibPackedBits(mem), QkDibPackedBits(dib), dib->biSizeImage), 0);
    QkDibFree(mem, 0);
    QkDibFree(dib, 0);
  }
  QkDibFree(src, 0);
}

TEST(JpegLoad, TruncatedCmykAndBadFiles) {
  std::vector<BYTE> bytes = ReadAll(Dir() + "base.jpg");
  ASSERT_GT(bytes.size(), 400u);
  BITMAPINFOHEADER* dib = nullptr;
  // A cut file loads what it has.
  ASSERT_EQ(QkLoadMemJpegDib(bytes.data(), DWORD(bytes.size() * 2 / 3), &dib), S_OK);
  EXPECT_EQ(dib->biWidth, 45);
  QkDibFree(dib, 0);
  // CMYK (and YCCK) files are converted, never handed out unwritten.
  ASSERT_EQ(std::system(("convert -size 8x8 xc:'rgb(255,0,0)' -colorspace CMYK " + Dir() + "cmyk.jpg").c_str()), 0);
  ASSERT_EQ(QkLoadJpegDib(nullptr, Wide(Dir() + "cmyk.jpg").c_str(), 1, &dib, nullptr), S_OK);
  const BYTE* p = QkDibPackedBits(dib);
  EXPECT_NEAR(p[2], 255, 8);
  EXPECT_NEAR(p[1], 0, 8);
  EXPECT_NEAR(p[0], 0, 8);
  QkDibFree(dib, 0);
  EXPECT_EQ(QkLoadMemJpegDib(bytes.data(), 0, &dib), E_INVALIDARG);
  EXPECT_EQ(QkLoadMemJpegDib("\xFF\xD8\xFF\xE0", 4, &dib), QK_E_BADFORMAT);
  EXPECT_EQ(dib, nullptr);
  EXPECT_EQ(QkLoadMemJpegDib("not a jpeg at all", 17, &dib), QK_E_BADFORMAT);
  EXPECT_EQ(QkLoadDiskJpegDib(u"/no/such.jpg"), nullptr);
  EXPECT_EQ(QkLoadJpegDib(nullptr, u"/no/such.jpg", 1, &dib, nullptr), QK_E_FILEOPEN);
}

// Patches the size in the frame header of a JPEG (baseline or progressive).
void SetJpegSize(std::vector<BYTE>* jpeg, int width, int height) {
  for (size_t i = 2; i + 9 < jpeg->size(); ++i)
    if ((*jpeg)[i] == 0xFF && ((*jpeg)[i + 1] == 0xC0 || (*jpeg)[i + 1] == 0xC2)) {
      (*jpeg)[i + 5] = BYTE(height >> 8), (*jpeg)[i + 6] = BYTE(height);
      (*jpeg)[i + 7] = BYTE(width >> 8), (*jpeg)[i + 8] = BYTE(width);
      return;
    }
  ADD_FAILURE() << "no frame header";
}

// A few kilobytes that declare a huge image (a cut file, or one made to exhaust memory) are
// refused before anything is allocated for the image, whether they are baseline or progressive (whose
// scans libjpeg reads into arrays of the whole image), from memory or from a file: a file of this
// size cannot hold more than about a thousand bytes of image per byte. The host's limit on pixels
// holds for any file.
TEST(JpegLoad, SmallFilesDeclaringHugeImagesAreRefusedBeforeAllocating) {
  BITMAPINFOHEADER* src = Pattern(QKPT_RGB24, 64, 48);
  for (const DWORD progressive : {0u, 1u}) {
    void* block = nullptr;
    DWORD capacity = 0, n = 0;
    const QKJPEGFILEOPTIONS options{90, progressive, 0};
    ASSERT_EQ(QkSaveMemJpegDib(&block, &capacity, &n, src, nullptr, &options, nullptr, 0), S_OK);
    const std::vector<BYTE> small(static_cast<BYTE*>(block), static_cast<BYTE*>(block) + n);
    GlobalUnlock(GlobalHandle(block));
    GlobalFree(GlobalHandle(block));
    for (const int side : {23000, 10000}) {
      std::vector<BYTE> huge = small;
      SetJpegSize(&huge, side, side);
      BITMAPINFOHEADER* dib = nullptr;
      EXPECT_EQ(QkLoadMemJpegDib(huge.data(), DWORD(huge.size()), &dib), E_OUTOFMEMORY) << side;
      EXPECT_EQ(dib, nullptr);
      WriteAll(Dir() + "huge.jpg", huge);
      EXPECT_EQ(QkLoadJpegDib(nullptr, Wide(Dir() + "huge.jpg").c_str(), 1, &dib, nullptr), E_OUTOFMEMORY) << side;
    }
    BITMAPINFOHEADER* dib = nullptr;
    ASSERT_EQ(QkLoadMemJpegDib(small.data(), DWORD(small.size()), &dib), S_OK);
    QkDibFree(dib, 0);
    EXPECT_EQ(QkSetDecodePixelLimit(64 * 48 - 1), qk::kDibMaxPixels);
    EXPECT_EQ(QkLoadMemJpegDib(small.data(), DWORD(small.size()), &dib), E_OUTOFMEMORY);
    EXPECT_EQ(QkSetDecodePixelLimit(0), 64 * 48 - 1);
  }
  QkDibFree(src, 0);
}

// The saver's bytes are cjpeg's from the same pixels (alpha dropped): baseline, progressive,
// horizontal subsampling only, a rectangle of the source, a source of 24 bits, and a source with
// its stride given (which goes through a copy of its rectangle).
TEST(JpegSave, BytesEqualCjpegsFromTheSamePixels) {
  BITMAPINFOHEADER* bgra = Pattern(QKPT_BGRA8, 45, 41);
  BITMAPINFOHEADER* rgb = Pattern(QKPT_RGB24, 45, 41);
  // The pixels of a rectangle (top row first) as a PPM file.
  auto ppm = [](BITMAPINFOHEADER* dib, const RECT& r, const std::string& name) {
    const int bpp = dib->biBitCount / 8;
    std::string text = "P6 " + std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top) + " 255\n";
    for (LONG y = r.top; y < r.bottom; ++y) {
      const BYTE* row = qk::DibRow(dib, QkDibPackedBits(dib), 0, y);
      for (LONG x = r.left; x < r.right; ++x)
        for (int c : {2, 1, 0}) text.push_back(char(row[bpp * x + c]));
    }
    WriteAll(Dir() + name, std::vector<BYTE>(text.begin(), text.end()));
    return Dir() + name;
  };
  const RECT whole{0, 0, 45, 41}, part{3, 5, 40, 38};
  struct Case {
    BITMAPINFOHEADER* src;
    QKJPEGFILEOPTIONS options;
    const RECT* rect;
    INT32 stride;
    const char* flags;
  } cases[] = {{bgra, {90, 0, 0}, nullptr, 0, "-quality 90"},
               {bgra, {90, 1, 0}, nullptr, 0, "-quality 90 -progressive"},
               {bgra, {80, 0, 1}, nullptr, 0, "-quality 80 -sample 2x1"},
               {bgra, {90, 0, 0}, &part, 0, "-quality 90"},
               {rgb, {90, 0, 0}, &part, 0, "-quality 90"},
               {bgra, {90, 0, 0}, &part, 4 * 45, "-quality 90"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.flags << (c.rect ? ", a rectangle" : "") << ", " << c.src->biBitCount
                                    << " bits, stride " << c.stride);
    void* block = nullptr;
    DWORD capacity = 0, bytes = 0;
    ASSERT_EQ(QkSaveMemJpegDib(&block, &capacity, &bytes, c.src, nullptr, &c.options, c.rect, c.stride), S_OK);
    const std::vector<BYTE> ours(static_cast<BYTE*>(block), static_cast<BYTE*>(block) + bytes);
    GlobalUnlock(GlobalHandle(block));
    GlobalFree(GlobalHandle(block));
    EXPECT_EQ(ours, RunTool(std::string("cjpeg ") + c.flags + " " + ppm(c.src, c.rect ? *c.rect : whole, "same.ppm")));
  }
  QkDibFree(bgra, 0);
  QkDibFree(rgb, 0);
}

TEST(JpegSave, MemoryBlockGrowsByDoublingUpToItsLimit) {
  // Noise at quality 100, so that the first guess of half a byte a pixel is far too small.
  BITMAPINFOHEADER* noise = nullptr;
  ASSERT_EQ(QkDibAlloc(&noise, QKPT_RGB24, 100, 100, nullptr, 0, 0, 0), S_OK);
  uint32_t seed = 1;
  for (DWORD i = 0; i < noise->biSizeImage; ++i) QkDibPackedBits(noise)[i] = BYTE((seed = seed * 1664525 + 1013904223) >> 24);
  const QKJPEGFILEOPTIONS best{100, 0, 0};
  // The encoded size, with a caller's block that is large enough (and kept).
  DWORD capacity = 1 << 20, bytes = 0, needed = 0;
  void* block = GlobalLock(GlobalAlloc(GMEM_MOVEABLE, capacity));
  void* const big = block;
  ASSERT_EQ(QkSaveMemJpegDib(&block, &capacity, &needed, noise, nullptr, &best, nullptr, 0), S_OK);
  EXPECT_EQ(block, big);
  EXPECT_EQ(capacity, 1u << 20);
  GlobalUnlock(GlobalHandle(block));
  GlobalFree(GlobalHandle(block));
  // Without a block: 5,900 bytes first, doubled until the image fits, never beyond 94,400.
  block = nullptr;
  capacity = 0;
  const HRESULT hr = QkSaveMemJpegDib(&block, &capacity, &bytes, noise, nullptr, &best, nullptr, 0);
  DWORD expected = 5900;
  while (expected < needed && expected * 2 <= 160900) expected *= 2;
  EXPECT_EQ(capacity, expected);
  EXPECT_EQ(hr, needed <= expected ? S_OK : E_FAIL);
  EXPECT_EQ(bytes, SUCCEEDED(hr) ? needed : 0u);
  GlobalUnlock(GlobalHandle(block));
  GlobalFree(GlobalHandle(block));
  // A small image fits the first block; the bytes decode back.
  block = nullptr;
  const RECT rect{10, 20, 60, 50};
  ASSERT_EQ(QkSaveMemJpegDib(&block, &capacity, &bytes, noise, nullptr, nullptr, &rect, 0), S_OK);
  EXPECT_TRUE(capacity == 1650 || capacity == 3300) << capacity;
  EXPECT_LE(bytes, capacity);
  BITMAPINFOHEADER* back = nullptr;
  ASSERT_EQ(QkLoadMemJpegDib(block, bytes, &back), S_OK);
  EXPECT_EQ(back->biWidth, 50);
  EXPECT_EQ(back->biHeight, 30);
  QkDibFree(back, 0);
  // A caller's block that is too small is replaced by doubling from its size.
  const DWORD smallNeeded = bytes;
  capacity = 600;
  ASSERT_EQ(QkSaveMemJpegDib(&block, &capacity, &bytes, noise, nullptr, nullptr, &rect, 0), S_OK);
  EXPECT_EQ(bytes, smallNeeded);
  DWORD grown = 600;
  while (grown < smallNeeded) grown *= 2;
  EXPECT_EQ(capacity, grown);
  const std::vector<BYTE> whole(static_cast<BYTE*>(block), static_cast<BYTE*>(block) + bytes);
  GlobalUnlock(GlobalHandle(block));
  GlobalFree(GlobalHandle(block));
  // A block of exactly the file's size is filled to its last byte and kept; one byte less is not.
  for (const DWORD room : {smallNeeded, smallNeeded - 1}) {
    capacity = room;
    block = GlobalLock(GlobalAlloc(GMEM_MOVEABLE, room));
    ASSERT_EQ(QkSaveMemJpegDib(&block, &capacity, &bytes, noise, nullptr, nullptr, &rect, 0), S_OK) << room;
    EXPECT_EQ(capacity, room == smallNeeded ? room : 2 * room) << room;
    EXPECT_EQ(std::vector<BYTE>(static_cast<BYTE*>(block), static_cast<BYTE*>(block) + bytes), whole) << room;
    GlobalUnlock(GlobalHandle(block));
    GlobalFree(GlobalHandle(block));
  }
  const RECT empty{5, 5, 5, 9};
  block = nullptr;
  EXPECT_EQ(QkSaveMemJpegDib(&block, &capacity, &bytes, noise, nullptr, nullptr, &empty, 0), E_INVALIDARG);
  QkDibFree(noise, 0);
}

TEST(JpegRotate, MatchesJpegtranAndRewritesInPlace) {
  BITMAPINFOHEADER* src = Pattern(QKPT_RGB24, 45, 29);  // not a multiple of the MCU: edges trimmed
  const std::string a = Dir() + "rot_src.jpg", b = Dir() + "rot_ours.jpg", c = Dir() + "rot_ref.jpg";
  ASSERT_EQ(QkSaveDiskJpegDib(Wide(a).c_str(), src, nullptr, nullptr), S_OK);
  QkDibFree(src, 0);
  for (DWORD degrees : {90u, 180u, 270u}) {
    SCOPED_TRACE(degrees);
    ASSERT_EQ(QkLosslessRotateJPG(Wide(a).c_str(), Wide(b).c_str(), degrees), S_OK);
    ASSERT_EQ(std::system(("jpegtran -rotate " + std::to_string(degrees) + " -trim -copy all -outfile " + c + " " + a).c_str()), 0);
    EXPECT_EQ(RunTool("djpeg " + b), RunTool("djpeg " + c));
  }
  const std::vector<BYTE> before = ReadAll(a);
  EXPECT_EQ(QkLosslessRotateJPG(Wide(a).c_str(), Wide(b).c_str(), 360), QK_S_NOROTATION);
  EXPECT_EQ(QkLosslessRotateJPG(Wide(a).c_str(), Wide(b).c_str(), 45), E_INVALIDARG);
  // Onto itself.
  ASSERT_EQ(QkLosslessRotateJPG(Wide(a).c_str(), Wide(a).c_str(), 90), S_OK);
  WriteAll(Dir() + "rot_keep.jpg", before);
  ASSERT_EQ(std::system(("jpegtran -rotate 90 -trim -copy all -outfile " + c + " " + Dir() + "rot_keep.jpg").c_str()), 0);
  EXPECT_EQ(RunTool("djpeg " + a), RunTool("djpeg " + c));
  // Not a JPEG: the destination stays as it was.
  WriteAll(Dir() + "junk.jpg", {'j', 'u', 'n', 'k'});
  EXPECT_EQ(QkLosslessRotateJPG(Wide(Dir() + "junk.jpg").c_str(), Wide(b).c_str(), 90), HRESULT(-1));
  EXPECT_EQ(QkLosslessRotateJPG(u"/no/such.jpg", Wide(b).c_str(), 90), QK_E_FILEOPEN);
  EXPECT_EQ(RunTool("djpeg " + b).empty(), false);
}

// A save that fails part way (the file size limit stops its writes) leaves the file it was to
// replace as it was, and no temporary beside it.
TEST(ImageSave, FailedSavesLeaveTheOldFile) {
  BITMAPINFOHEADER* noise = nullptr;
  ASSERT_EQ(QkDibAlloc(&noise, QKPT_BGRA8DEEP, 200, 200, nullptr, 0, 0, 0), S_OK);
  uint32_t seed = 5;
  for (DWORD i = 0; i < noise->biSizeImage; ++i) QkDibPackedBits(noise)[i] = BYTE((seed = seed * 1664525 + 1013904223) >> 24);
  const std::string png = Dir() + "keep.png", jpg = Dir() + "keep.jpg";
  const std::vector<BYTE> old = {'o', 'l', 'd'};
  WriteAll(png, old);
  WriteAll(jpg, old);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const QKPNGFILEOPTIONS options{QKPT_BGRA8DEEP, 0};
  const QKJPEGFILEOPTIONS best{100, 0, 0};
  const HRESULT pngResult = QkSaveDiskPngDib(Wide(png).c_str(), noise, nullptr, &options);
  const HRESULT jpgResult = QkSaveDiskJpegDib(Wide(jpg).c_str(), noise, nullptr, &best);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(pngResult, E_FAIL);
  EXPECT_EQ(jpgResult, E_FAIL);
  EXPECT_EQ(ReadAll(png), old);
  EXPECT_EQ(ReadAll(jpg), old);
  EXPECT_TRUE(RunTool("ls " + Dir() + " | grep '~qk'").empty());
  QkDibFree(noise, 0);
}

// ---- byte stream ----

TEST(ImageStream, MemoryHandleAndNullStreams) {
  BYTE data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  tQKIMAGESTREAM* s = QkImageStreamOpenMemory(data, 10);
  ASSERT_NE(s, nullptr);
  BYTE buf[16] = {};
  EXPECT_EQ(QkImageStreamRead(buf, 4, 4, s), 2);
  EXPECT_EQ(buf[7], 7);
  EXPECT_EQ(QkImageStreamRead(buf, 4, 1, s), 0);
  EXPECT_EQ(QkImageStreamTell(s), 8);
  // Seeks: the end origin counts back from the end; outside the data is clamped and fails.
  const struct {
    INT32 offset, origin;
    int result;
    INT32 position;
  } seeks[] = {{0, 2, 0, 10}, {3, 2, 0, 7}, {12, 0, -1, 10}, {1, 0, 0, 1}, {-3, 1, -1, 0}, {11, 2, -1, 0},
               {0x7FFFFFFF, 1, -1, 10}, {INT32(-0x7FFFFFFF - 1), 2, -1, 10}};
  for (const auto& k : seeks) {
    EXPECT_EQ(QkImageStreamSeek(s, k.offset, k.origin), k.result) << k.offset << "/" << k.origin;
    EXPECT_EQ(QkImageStreamTell(s), k.position) << k.offset << "/" << k.origin;
  }
  // Huge item counts neither wrap nor run past the buffer.
  QkImageStreamSeek(s, 0, 0);
  EXPECT_EQ(QkImageStreamRead(buf, 0x10000, 0x10000, s), 0);
  EXPECT_EQ(QkImageStreamRead(buf, 1, 0x7FFFFFFF, s), 10);
  EXPECT_EQ(QkImageStreamClose(s), 0);

  std::vector<BYTE> room(100), big(4096, 0xAB);
  s = QkImageStreamOpenMemory(room.data(), 100);
  EXPECT_EQ(QkImageStreamWrite(big.data(), 1, 4096, s), 100);
  EXPECT_EQ(QkImageStreamTell(s), 100);
  EXPECT_EQ(QkImageStreamClose(s), 0);
  EXPECT_EQ(QkImageStreamOpenMemory(nullptr, 10), nullptr);
  EXPECT_EQ(QkImageStreamOpenMemory(room.data(), 0), nullptr);

  // A handle stream leaves the handle open for its owner.
  const std::u16string path = Wide(Dir() + "stream.bin");
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  s = QkImageStreamOpenHandle(h);
  EXPECT_EQ(QkImageStreamGetHandle(s), h);
  EXPECT_EQ(QkImageStreamWrite(big.data(), 2, 617, s), 617);
  EXPECT_EQ(QkImageStreamTell(s), 1234);
  EXPECT_EQ(QkImageStreamFlush(s), 0);
  EXPECT_EQ(QkImageStreamSeek(s, 4, 2), 0);
  EXPECT_EQ(QkImageStreamTell(s), 1238);
  EXPECT_EQ(QkImageStreamClose(s), 0);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(h, big.data(), 1, &written, nullptr));
  EXPECT_TRUE(CloseHandle(h));

  s = QkImageStreamOpenFile(path.c_str(), u"rb");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(QkImageStreamSeek(s, 0, 2), 0);
  EXPECT_EQ(QkImageStreamTell(s), 1239);
  EXPECT_EQ(QkImageStreamError(s), 0);
  EXPECT_EQ(QkImageStreamClose(s), 0);
  EXPECT_EQ(QkImageStreamOpenFile(u"/no/such/file", u"rb"), nullptr);

  EXPECT_EQ(QkImageStreamClose(nullptr), -1);
  EXPECT_EQ(QkImageStreamSeek(nullptr, 0, 0), -1);
  EXPECT_EQ(QkImageStreamRead(buf, 1, 1, nullptr), 0);
  EXPECT_EQ(QkImageStreamWrite(buf, 1, 1, nullptr), 0);
  EXPECT_EQ(QkImageStreamFlush(nullptr), -1);
  EXPECT_EQ(QkImageStreamError(nullptr), 0);
  EXPECT_EQ(QkImageStreamTell(nullptr), -1);
  EXPECT_EQ(QkImageStreamGetHandle(nullptr), nullptr);
}

}  // namespace

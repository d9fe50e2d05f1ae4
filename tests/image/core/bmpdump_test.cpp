// Packed bitmaps written as BMP files (a BITMAPFILEHEADER before the block) and read by
// ImageMagick: size, depth, palette and pixels as the bitmap holds them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "image/core/bitmap/qkdib.h"

namespace {

// Channels are ints in red, green, blue order, so -1 can stand for a channel that was not read.
// RGBQUAD and the 24 and 32-bit pixels hold blue first, so each store below swaps the order.
struct Rgb {
  int r, g, b;
};

constexpr LONG kDumpWidth = 37, kDumpHeight = 23;  // odd: rows are padded

// The colour each type's pattern puts at (x, y) of the top-down frame, and its bytes.
Rgb PaletteColour(int type, int index) {
  if (type == QKPT_PAL1) return index ? Rgb{5, 250, 100} : Rgb{200, 10, 30};
  return Rgb{(index * 5) & 255, 255 - index, index};
}
// Two-colour bitmaps get a checkerboard. The 256-colour index wraps: (36, 22) gives 252 + 66 =
// 318, masked to 62.
int PatternIndex(int type, int x, int y) { return type == QKPT_PAL1 ? (x + y) & 1 : (x * 7 + y * 3) & 255; }

// Widens a channel of the given bits to 0..255, rounding to nearest: for 5 bits, 16 gives (4080 +
// 15) / 31 = 132 and 31 gives 255.
int Scale(int v, int bits) { return (v * 255 + ((1 << bits) - 1) / 2) / ((1 << bits) - 1); }

// Must stay in step with FillPattern: the packed 16-bit types repeat its channel formulas here,
// while the other types share the same helpers.
Rgb ExpectedColour(int type, int x, int y) {
  switch (type) {
    case QKPT_PAL1:
    case QKPT_PAL8:
      return PaletteColour(type, PatternIndex(type, x, y));
    case QKPT_RGB555:
      return {Scale(x & 31, 5), Scale(y & 31, 5), Scale((x + y) & 31, 5)};
    case QKPT_RGB565:
      return {Scale(x & 31, 5), Scale((y * 3) & 63, 6), Scale((x + y) & 31, 5)};
    default:
      return {(x * 5) & 255, (y * 9) & 255, (x + y) & 255};
  }
}

// Needs pixel bits that are zero on entry, because the 1-bit case only sets bits, and biClrUsed
// already holding the palette size.
void FillPattern(BITMAPINFOHEADER* dib, int type) {
  BYTE* bits = QkDibPackedBits(dib);
  if (type == QKPT_PAL1 || type == QKPT_PAL8) {
    auto* table = reinterpret_cast<RGBQUAD*>(reinterpret_cast<BYTE*>(dib) + dib->biSize);
    for (DWORD i = 0; i < dib->biClrUsed; ++i) {
      const Rgb c = PaletteColour(type, int(i));
      table[i] = {BYTE(c.b), BYTE(c.g), BYTE(c.r), 0};
    }
  }
  for (int y = 0; y < kDumpHeight; ++y) {
    BYTE* row = qk::DibRow(dib, bits, 0, y);
    for (int x = 0; x < kDumpWidth; ++x) {
      switch (type) {
        case QKPT_PAL1:
          // The leftmost pixel is the high bit of its byte: x = 10 sets 0x20 in row[1].
          if (PatternIndex(type, x, y)) row[x / 8] |= BYTE(0x80 >> (x % 8));
          break;
        case QKPT_PAL8:
          row[x] = BYTE(PatternIndex(type, x, y));
          break;
        case QKPT_RGB555:
        case QKPT_RGB565: {
          // Red takes the top bits and blue the low five. In 565, (5, 19) packs 5, 57 and 24 into
          // 0x2F38.
          const WORD v = type == QKPT_RGB555
                             ? WORD(((x & 31) << 10) | ((y & 31) << 5) | ((x + y) & 31))
                             : WORD(((x & 31) << 11) | (((y * 3) & 63) << 5) | ((x + y) & 31));
          std::memcpy(row + 2 * x, &v, 2);
          break;
        }
        default: {
          const int n = type == QKPT_RGB24 ? 3 : 4;
          const Rgb c = ExpectedColour(type, x, y);
          row[n * x] = BYTE(c.b);
          row[n * x + 1] = BYTE(c.g);
          row[n * x + 2] = BYTE(c.r);
          if (n == 4) row[n * x + 3] = 255;
        }
      }
    }
  }
}

// The dib must be the start of a global memory block, since its size comes from the handle.
// Returns an empty string if the file can't be opened.
std::string WriteBmp(const BITMAPINFOHEADER* dib, const std::string& name) {
  const SIZE_T block = GlobalSize(GlobalHandle(dib));
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfSize = DWORD(sizeof fh + block);
  // Pixels start after file header, info header and palette: 14 + 40 + 8 = 62 for two colours and
  // a 40-byte info header.
  fh.bfOffBits = DWORD(sizeof fh + (QkDibPackedBits(dib) - reinterpret_cast<const BYTE*>(dib)));
  const std::string path = testing::TempDir() + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::string();
  std::fwrite(&fh, sizeof fh, 1, f);
  std::fwrite(dib, block, 1, f);
  std::fclose(f);
  return path;
}

// Returns all the command prints, or an empty string if the pipe can't be opened; the caller's
// field count then fails.
std::string RunIdentify(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The numbers of an ImageMagick colour such as "srgb(20,215,40)" or "srgba(1,2,3,1)".
Rgb ParseColour(const std::string& text) {
  Rgb c{-1, -1, -1};
  const size_t open = text.find('(');
  // Reading stops after the third number, so an alpha value is ignored. Without a parenthesis all
  // channels stay -1.
  if (open != std::string::npos) std::sscanf(text.c_str() + open + 1, "%d,%d,%d", &c.r, &c.g, &c.b);
  return c;
}

TEST(BmpDump, ImageMagickReadsWhatTheBitmapHolds) {
  if (access("/usr/bin/identify", X_OK) != 0) GTEST_SKIP() << "ImageMagick's identify is missing (scripts/bootstrap)";
  struct Case {
    int type;
    int depth;  // bits per channel ImageMagick reports
    const char* klass;
  };
  const Case cases[] = {
      {QKPT_PAL1, 1, "PseudoClass"}, {QKPT_PAL8, 8, "PseudoClass"}, {QKPT_RGB555, 8, "DirectClass"},
      {QKPT_RGB565, 8, "DirectClass"}, {QKPT_RGB24, 8, "DirectClass"}, {QKPT_BGRA8, 8, "DirectClass"},
  };
  // The four corners show flipped or shifted rows; every point must lie inside the 37 by 23 frame.
  const int points[][2] = {{0, 0}, {1, 0}, {36, 0}, {0, 22}, {36, 22}, {17, 11}, {5, 19}, {30, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    BITMAPINFOHEADER* raw = nullptr;
    const int colours = c.type == QKPT_PAL1 ? 2 : c.type == QKPT_PAL8 ? 256 : 0;
    // The zero entries only give QkDibAlloc a palette to take; FillPattern writes the real colours
    // afterwards.
    std::vector<RGBQUAD> palette(size_t(colours ? colours : 1));
    ASSERT_EQ(QkDibAlloc(&raw, c.type, kDumpWidth, kDumpHeight, colours ? palette.data() : nullptr, colours, 1, 0),
              S_OK);
    FillPattern(raw, c.type);
    const std::string path = WriteBmp(raw, "qk_dump_" + std::to_string(c.type) + ".bmp");
    // Freed before the path is checked, so a failed write doesn't leak the bitmap.
    QkDibFree(raw, 0);
    ASSERT_FALSE(path.empty());

    std::string format = "%w|%h|%z|%r";
    for (const auto& p : points) format += "|%[pixel:p{" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "}]";
    // Single quotes keep the shell from touching the format's bars and braces, and error output is
    // merged in so that it appears in the failure message.
    const std::string output = RunIdentify("/usr/bin/identify -format '" + format + "' '" + path + "' 2>&1");
    std::vector<std::string> fields;
    std::istringstream out(output);
    for (std::string field; std::getline(out, field, '|');) fields.push_back(field);
    // Four image properties plus eight points make twelve fields.
    ASSERT_EQ(fields.size(), 4 + std::size(points)) << output;
    EXPECT_EQ(fields[0], std::to_string(kDumpWidth));
    EXPECT_EQ(fields[1], std::to_string(kDumpHeight));
    EXPECT_EQ(fields[2], std::to_string(c.depth));
    // Only the first word of the class field is compared, as a colourspace name can follow it.
    EXPECT_EQ(fields[3].substr(0, fields[3].find(' ')), c.klass) << fields[3];
    size_t next = 4;
    for (const auto& p : points) {
      const std::string& text = fields[next++];
      const Rgb got = ParseColour(text), want = ExpectedColour(c.type, p[0], p[1]);
      const int slack = (c.type == QKPT_RGB555 || c.type == QKPT_RGB565) ? 1 : 0;  // 5/6-bit scaling
      EXPECT_NEAR(got.r, want.r, slack) << p[0] << "," << p[1] << " " << text;
      EXPECT_NEAR(got.g, want.g, slack) << p[0] << "," << p[1] << " " << text;
      EXPECT_NEAR(got.b, want.b, slack) << p[0] << "," << p[1] << " " << text;
    }
    std::remove(path.c_str());
  }
}

}  // namespace

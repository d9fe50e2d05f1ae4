// Histograms of every packed layout against numpy.bincount, the statistics drawn from them, the
// brightness tone table with its overflow sharing, and equalization.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/filters/qkdibhistogram.h"
#include "tables_dib.h"

namespace {

using tables_test::Dib;
using tables_test::DibBytes;
using tables_test::DibPixels;
using tables_test::PixelOffset;
using tables_test::RandomDib;

// Allocates a packed bitmap through QkDibAlloc and hands the header to a Dib, which owns it from
// then on. The result is checked with EXPECT because the ASSERT macros need a function that
// returns void.
Dib HgNewDib(int type, LONG w, LONG h) {
  BITMAPINFOHEADER* p = nullptr;
  EXPECT_EQ(QkDibAlloc(&p, type, w, h, nullptr, 0, 1, 0), S_OK);
  return Dib(p);
}

// Writes one pixel as four 16-bit words in the order blue, green, red, alpha. The fixed eight
// bytes fit QKPT_RGBA16 alone, and x and y are not checked here, so callers must stay inside the
// bitmap.
void HgPut(BITMAPINFOHEADER* h, LONG x, LONG y, WORD b, WORD g, WORD r, WORD a) {
  const WORD px[4] = {b, g, r, a};
  std::memcpy(QkDibPackedBits(h) + PixelOffset(h, x, y), px, 8);
}

// Reads a pixel back in the same blue, green, red, alpha order that HgPut takes, so expected
// values in the tests are listed blue first. It has the same limits: eight-byte pixels and
// coordinates inside the bitmap.
std::vector<WORD> HgAt(const BITMAPINFOHEADER* h, LONG x, LONG y) {
  std::vector<WORD> px(4);
  std::memcpy(px.data(), QkDibPackedBits(h) + PixelOffset(h, x, y), 8);
  return px;
}

// The output lines of histogram_reference.py for a list of case lines; empty when it failed.
std::vector<std::string> HgBincount(const std::string& cases) {
  const auto dir = std::filesystem::path(testing::TempDir());
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's list.
  const auto list = dir / ("histogram_cases_" + std::to_string(getpid()) + ".txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // list before python opens it.
  std::ofstream(list) << cases;
  const auto script = std::filesystem::path(__FILE__).parent_path() / "histogram_reference.py";
  std::vector<std::string> lines;
  // -I runs python isolated from the environment variables and the user's own site directory. The
  // single quotes let both paths contain spaces.
  FILE* f = popen(("/usr/bin/python3 -I '" + script.string() + "' '" + list.string() + "'").c_str(), "r");
  if (!f) return lines;
  std::string line;
  char buf[65536];
  // A line of 65536 counts is longer than the buffer, so fgets returns it in pieces. They are
  // gathered in line until a newline arrives, and text after the last newline is dropped.
  while (std::fgets(buf, sizeof buf, f)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(line);
      line.clear();
    }
  }
  // A script that stops with an error may already have printed some lines. Dropping them all turns
  // a partial answer into a wrong line count, which the caller checks.
  if (pclose(f) != 0) lines.clear();
  std::filesystem::remove(list);
  return lines;
}

// Prints the first n counts with single spaces between them and none at the end, the form of a
// reference line, so that a whole histogram is compared as one string.
std::string HgJoin(const DWORD* bins, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + std::to_string(bins[i]);
  return s;
}

// Counts the bins of a reference line as its spaces plus one: "4 0 7" has two spaces and three
// bins. A "-" line would also give 1, so callers test for it first.
size_t HgBins(const std::string& line) { return size_t(std::count(line.begin(), line.end(), ' ') + 1); }

TEST(DibHistogram, OnePixelOfEveryHistogram) {
  Dib d = HgNewDib(QKPT_BGRA8, 1, 1);
  const BYTE px[4] = {10, 20, 30, 255};
  std::memcpy(QkDibPackedBits(d.get()), px, 4);
  // The arrays start at 7 so that the zeros expected below also prove that the call clears them
  // before counting.
  std::vector<DWORD> r(256, 7), g(256, 7), b(256, 7), a(256, 7), s(256, 7), l(256, 7);
  ASSERT_EQ(QkDibHistogram(d.get(), nullptr, nullptr, 0, r.data(), g.data(), b.data(), a.data(), s.data(), l.data()),
            S_OK);
  for (int i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i], i == 30 ? 1u : 0u);
    EXPECT_EQ(g[i], i == 20 ? 1u : 0u);
    EXPECT_EQ(b[i], i == 10 ? 1u : 0u);
    EXPECT_EQ(a[i], i == 255 ? 1u : 0u);
    // The summed array gets one count from each of red, green and blue but none from alpha, so bin
    // 255 stays at 0.
    EXPECT_EQ(s[i], i == 10 || i == 20 || i == 30 ? 1u : 0u);
    // The brightness bin is the mean of the three colours: (10 + 20 + 30) / 3 = 20.
    EXPECT_EQ(l[i], i == 20 ? 1u : 0u);
  }
}

// Random bitmaps of every layout with a routine, over a rectangle that sticks out of the bitmap,
// once with every array (the unmasked counting) and once with red, alpha and the summed array only
// (the summed array then holds the red counts alone).
TEST(DibHistogram, EveryLayoutAgreesWithBincount) {
  const int types[] = {QKPT_RGB555, QKPT_RGB565, QKPT_RGB24, QKPT_BGRA8, QKPT_BGRA8DEEP, QKPT_RGB10A2, QKPT_RGBA16};
  const RECT rect = {3, 1, 40, 8};  // clipped to 3, 1, 37, 8
  const auto dir = std::filesystem::path(testing::TempDir());
  std::vector<Dib> dibs;
  std::string cases;
  for (int type : types) {
    // The negative height makes the BGRA8 bitmap top-down, so both row orders are covered. The
    // script learns the order from the biHeight > 0 field of the case line.
    Dib d = RandomDib(type, 37, type == QKPT_BGRA8 ? -9 : 9, unsigned(type));
    const auto path = dir / ("histogram_" + std::to_string(getpid()) + "_" + std::to_string(type) + ".raw");
    const std::vector<BYTE> px = DibPixels(d.get());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(px.data()), std::streamsize(px.size()));
    std::ostringstream c;
    c << type << " 37 9 " << qk::DibStride(d->biBitCount, 37) << " " << (d->biHeight > 0) << " 3 1 37 8 "
      << path.string() << "\n";
    cases += c.str();
    dibs.push_back(std::move(d));
  }
  const std::vector<std::string> want = HgBincount(cases);
  // The script answers each case with six lines in the order of the output arrays: red, green,
  // blue, alpha, summed, brightness. Line k of layout t is therefore want[6 * t + k].
  ASSERT_EQ(want.size(), 6 * std::size(types)) << "python3 with numpy runs histogram_reference.py";

  for (size_t t = 0; t < std::size(types); ++t) {
    const int type = types[t];
    SCOPED_TRACE(type);
    BITMAPINFOHEADER* h = dibs[t].get();
    std::vector<DWORD> bins[6];
    // The largest histogram has 65536 bins, and one more element leaves room for a marker behind
    // it. In smaller histograms the marker is the first element after the last bin.
    for (auto& v : bins) v.assign(65537, 0xDEAD);
    ASSERT_EQ(QkDibHistogram(h, nullptr, &rect, 0, bins[0].data(), bins[1].data(), bins[2].data(), bins[3].data(),
                             bins[4].data(), bins[5].data()),
              S_OK);
    for (int k = 0; k < 6; ++k) {
      const std::string& line = want[6 * t + size_t(k)];
      // A "-" stands where the reference has no histogram to compare for this layout.
      if (line == "-") continue;
      const size_t n = HgBins(line);
      EXPECT_EQ(HgJoin(bins[k].data(), n), line) << "histogram " << k;
      EXPECT_EQ(bins[k][n], 0xDEADu) << "histogram " << k << " written past its bins";
    }
    // Red, alpha and summed only.
    std::vector<DWORD> red(65536), alpha(65536), summed(65536);
    ASSERT_EQ(QkDibHistogram(h, nullptr, &rect, 0, red.data(), nullptr, nullptr, alpha.data(), summed.data(), nullptr),
              S_OK);
    EXPECT_EQ(HgJoin(red.data(), HgBins(want[6 * t])), want[6 * t]);
    EXPECT_EQ(HgJoin(summed.data(), HgBins(want[6 * t])), want[6 * t]);
    if (want[6 * t + 3] != "-") {
      EXPECT_EQ(HgJoin(alpha.data(), HgBins(want[6 * t + 3])), want[6 * t + 3]);
    }
  }
  for (int type : types)
    std::filesystem::remove(dir / ("histogram_" + std::to_string(getpid()) + "_" + std::to_string(type) + ".raw"));
}

TEST(DibStats, ExtremesAndMeansPerChannel) {
  // White 24-bit: full colour, and an alpha channel without bits reads 0, 0, 0.
  Dib white = HgNewDib(QKPT_RGB24, 5, 3);
  std::memset(QkDibPackedBits(white.get()), 0xFF, DibBytes(white.get()));
  tQKDIBSTATS s;
  // The filler makes a field that the call leaves unwritten differ from the expected 0 or 1.
  std::memset(&s, 0x55, sizeof s);
  ASSERT_EQ(QkDibStats(white.get(), nullptr, nullptr, 0, &s), S_OK);
  EXPECT_EQ((std::vector<float>{s.redMin, s.redMax, s.redMean, s.greenMin, s.greenMax, s.greenMean, s.blueMin,
                                s.blueMax, s.blueMean, s.alphaMin, s.alphaMax, s.alphaMean}),
            (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0}));

  // 5-6-5 over two pixels: red 0 and 31, green 63 and 21 (six bits), blue 31 twice.
  Dib d = HgNewDib(QKPT_RGB565, 2, 1);
  // Each field is scaled by its own maximum, 31 for red and blue and 63 for green. The green mean
  // is thus (63 + 21) / (2 x 63) = 84 / 126.
  const WORD px[2] = {WORD(0 << 11 | 63 << 5 | 31), WORD(31 << 11 | 21 << 5 | 31)};
  std::memcpy(QkDibPackedBits(d.get()), px, 4);
  ASSERT_EQ(QkDibStats(d.get(), nullptr, nullptr, 0, &s), S_OK);
  EXPECT_FLOAT_EQ(s.redMin, 0);
  EXPECT_FLOAT_EQ(s.redMax, 1);
  EXPECT_FLOAT_EQ(s.redMean, 0.5f);
  EXPECT_FLOAT_EQ(s.greenMin, 21.0f / 63);
  EXPECT_FLOAT_EQ(s.greenMax, 1);
  EXPECT_FLOAT_EQ(s.greenMean, 84.0f / 126);
  EXPECT_FLOAT_EQ(s.blueMean, 1);
}

TEST(DibStats, RefusedOperands) {
  tQKDIBSTATS s{};
  Dib pal = RandomDib(QKPT_PAL8, 4, 4, 1);
  Dib flt = RandomDib(QKPT_RGBAFLOAT, 4, 4, 1);
  Dib grey = RandomDib(QKPT_GREY8, 4, 4, 1);
  EXPECT_EQ(QkDibStats(pal.get(), nullptr, nullptr, 0, &s), E_NOTIMPL);
  EXPECT_EQ(QkDibStats(flt.get(), nullptr, nullptr, 0, &s), E_NOTIMPL);
  EXPECT_EQ(QkDibStats(grey.get(), nullptr, nullptr, 0, &s), E_NOTIMPL);
  // With the same palette bitmap, a null result pointer gives E_POINTER instead of E_NOTIMPL, so
  // the pointer check takes precedence over the format check.
  EXPECT_EQ(QkDibStats(pal.get(), nullptr, nullptr, 0, nullptr), E_POINTER);
  EXPECT_EQ(QkDibStats(nullptr, nullptr, nullptr, 0, &s), E_POINTER);
  // The histogram zeroes the arrays of a palette bitmap before it refuses it.
  std::vector<DWORD> red(256, 9);
  EXPECT_EQ(QkDibHistogram(pal.get(), nullptr, nullptr, 0, red.data(), nullptr, nullptr, nullptr, nullptr, nullptr),
            E_NOTIMPL);
  EXPECT_EQ(red, std::vector<DWORD>(256, 0));
}

TEST(DibLUT, IdentityTableKeepsEveryPixel) {
  std::vector<WORD> identity(65536);
  for (int i = 0; i < 65536; ++i) identity[size_t(i)] = WORD(i);
  Dib d = RandomDib(QKPT_RGBA16, 9, 7, 3);
  HgPut(d.get(), 0, 0, 65535, 65535, 65535, 65535);  // index one past the table
  HgPut(d.get(), 1, 0, 0, 0, 0, 17);
  const std::vector<BYTE> before = DibPixels(d.get());
  ASSERT_EQ(QkDibLUT(d.get(), nullptr, nullptr, 0, identity.data(), 2), S_OK);
  EXPECT_EQ(DibPixels(d.get()), before);
}

TEST(DibLUT, ScalesByBrightnessAndSharesOverflow) {
  std::vector<WORD> doubling(65536);
  // The minimum is taken before the cast because 2 x 32768 = 65536 would wrap to 0 in a WORD.
  for (int i = 0; i < 65536; ++i) doubling[size_t(i)] = WORD(std::min(2 * i, 65535));
  Dib d = HgNewDib(QKPT_RGBA16, 4, 1);
  HgPut(d.get(), 0, 0, 30000, 60000, 60000, 123);  // sum stays within 3 x 65535
  HgPut(d.get(), 1, 0, 1000, 2000, 3000, 9);       // plain doubling
  HgPut(d.get(), 2, 0, 65535, 65535, 65535, 0);    // white keeps white
  HgPut(d.get(), 3, 0, 10, 20, 30, 5);             // outside the rectangle
  // The right edge is exclusive, so the pixel at x = 3 must keep its value.
  const RECT rect = {0, 0, 3, 1};
  ASSERT_EQ(QkDibLUT(d.get(), nullptr, &rect, 0, doubling.data(), 0), S_OK);
  // m = 50001, k = 65535: red and green become 78640, blue 39320; red's excess 13105 goes half
  // (6552) to green and to blue, then green's excess 19657 to blue.
  EXPECT_EQ(HgAt(d.get(), 0, 0), (std::vector<WORD>{65529, 65535, 65535, 123}));
  EXPECT_EQ(HgAt(d.get(), 1, 0), (std::vector<WORD>{2000, 4000, 6000, 9}));  // k / m = 4002 / 2001
  EXPECT_EQ(HgAt(d.get(), 2, 0), (std::vector<WORD>{65535, 65535, 65535, 0}));
  EXPECT_EQ(HgAt(d.get(), 3, 0), (std::vector<WORD>{10, 20, 30, 5}));

  // Green overflows once red's excess is shared; its own excess goes to blue.
  std::vector<WORD> full(65536, 65535);
  // The mean is 63000, so m = 63001 and k = 65535. Red becomes 66574, green 67614 and blue 62413.
  // Half of red's excess of 1039, 519, goes to green and to blue; green's excess is then 2598, and
  // blue ends at 62413 + 519 + 2598 = 65530.
  HgPut(d.get(), 0, 0, 60000, 65000, 64000, 1);
  ASSERT_EQ(QkDibLUT(d.get(), nullptr, &rect, 0, full.data(), 0), S_OK);
  EXPECT_EQ(HgAt(d.get(), 0, 0), (std::vector<WORD>{65530, 65535, 65535, 1}));

  Dib bgra = RandomDib(QKPT_BGRA8, 2, 2, 1);
  EXPECT_EQ(QkDibLUT(bgra.get(), nullptr, nullptr, 0, full.data(), 0), E_NOTIMPL);
  EXPECT_EQ(QkDibLUT(d.get(), nullptr, nullptr, 0, nullptr, 0), E_POINTER);
}

TEST(DibEqualize, UniformBrightnessGoesNearFullScale) {
  // Six pixels of brightness 40000: gain trunc(6 x 65536 / 7) / 40001.
  Dib d = HgNewDib(QKPT_RGBA16, 3, 2);
  for (LONG y = 0; y < 2; ++y)
    for (LONG x = 0; x < 3; ++x) HgPut(d.get(), x, y, 39000, 40000, 41000, 77);
  Dib same(nullptr);
  {
    BITMAPINFOHEADER* p = nullptr;
    ASSERT_EQ(QkDibAlloc(&p, QKPT_RGBA16, 3, 2, nullptr, 0, 1, 0), S_OK);
    same.reset(p);
    // The copy has to be taken before the first call, since QkDibEqualize changes the bitmap in
    // place.
    std::memcpy(QkDibPackedBits(p), QkDibPackedBits(d.get()), DibBytes(p));
  }
  ASSERT_EQ(QkDibEqualize(d.get(), nullptr, nullptr, 0), S_OK);
  // The division is done in integers on purpose: 393216 / 7 gives 56173, and only then becomes a
  // double. Green 40000 x 56173 / 40001 is 56171.6 and is cut to 56171.
  const double k = double(6 * 65536 / 7);
  EXPECT_EQ(HgAt(d.get(), 2, 1), (std::vector<WORD>{WORD(39000 * k / 40001), WORD(40000 * k / 40001),
                                                      WORD(41000 * k / 40001), 77}));
  // A rectangle reaching past the bitmap counts only the pixels inside it.
  const RECT over = {-5, -5, 30, 30};
  ASSERT_EQ(QkDibEqualize(same.get(), nullptr, &over, 0), S_OK);
  EXPECT_EQ(DibPixels(same.get()), DibPixels(d.get()));

  Dib bgra = RandomDib(QKPT_BGRA8, 3, 3, 2);
  const std::vector<BYTE> before = DibPixels(bgra.get());
  EXPECT_EQ(QkDibEqualize(bgra.get(), nullptr, nullptr, 0), E_NOTIMPL);
  EXPECT_EQ(DibPixels(bgra.get()), before);
  const RECT empty = {2, 2, 2, 2};
  // The same bitmap was refused just above, so an empty rectangle succeeds before the pixel format
  // matters.
  EXPECT_EQ(QkDibEqualize(bgra.get(), nullptr, &empty, 0), S_OK);
  Dib grey = RandomDib(QKPT_GREY8, 3, 3, 2);
  EXPECT_EQ(QkDibEqualize(grey.get(), nullptr, nullptr, 0), E_NOTIMPL);
}

}  // namespace

// The pixel exchange: the dispatcher's kind, flags and variant for every type pair, the readers and
// writers of every type against a numpy model of the layouts (xchg_reference.py), the sampling
// readers' weights, and the edge values of the layouts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "uniform_real.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/exchange/qkxchg.h"

namespace {

using qk::xchg::kReaders;
using qk::xchg::kWriters;

// Owns one exchange record for the length of a scope: the dispatcher fills it on construction, its
// result stays in hr for the test to check, and the destructor cleans up even after a refused
// call. Keep one object per record, since a copy would run the cleanup again on the same curve
// pointers.
struct Xchg {
  tQKDIBXCHGPARAMS x;
  HRESULT hr;
  Xchg(DWORD dst, DWORD src, DWORD flags, const tQKDIBXCHGBLEND* blend = nullptr, double dstGamma = 0,
       double srcGamma = 0) {
    // Must come first: the dispatcher resets the curves and releases their tables, so it needs a
    // record whose pointers already hold defined values.
    QkXCHGParams_Init(&x);
    hr = QkXCHGGetFunctionPointers(dst, src, flags, &x, blend, dstGamma, srcGamma);
  }
  ~Xchg() { QkXCHGParams_Cleanup(&x); }
};

// The result is used as the bits of a whole pixel, despite the name of the function it calls: a
// row of n pixels takes n * PixelBits(type) / 8 bytes.
int PixelBits(int type) { return QkGetPixelBitsPerChannel(type, nullptr); }

// ---- Dispatcher -------------------------------------------------------------------------------

TEST(XchgDispatch, EveryTypePairAndFlagsGiveKindFlagsAndVariant) {
  // The byte kind needs both ends in this set; a single member, as in 26 <- 28, falls back to the
  // 16-bit kind.
  const std::set<int> bytes = {24, 27, 28, 29};
  // The low four bits cover no preset (0), presets 1, 3 and 4, and values above the presets (5 and
  // 15) that pass through unchanged. The last word also carries an edge width of 0xAB.
  for (DWORD flags : {0x0u, 0x10u, 0x13u, 0x23u, 0x5u, 0x21u, 0x3Fu, 0x00AB0044u})
    for (int dst = 16; dst <= 33; ++dst)
      for (int src = 16; src <= 33; ++src) {
        SCOPED_TRACE(testing::Message() << "dst " << dst << " src " << src << " flags " << std::hex << flags);
        Xchg e(dst, src, flags);
        ASSERT_EQ(e.hr, S_OK);
        const bool shortcut8 = bytes.count(dst) && bytes.count(src), shortcutF = dst == 32 && src == 32;
        const DWORD p = flags & 15;
        static constexpr DWORD kPreset[5] = {0, 0x180, 0x1C0, 0x1E0, 0x1F0};
        // A preset drops bits 0-3, 9-11 and 27-31 of the flags and ors in its own. So 0x23 becomes
        // 0x20 | 0x1E0 = 0x1E0, 0x13 becomes 0x1F0, and 0x00AB0044 becomes 0x00AB01F0.
        DWORD word = p >= 1 && p <= 4 ? (flags & 0x7FFF1F0) | kPreset[p] : flags;
        // This follows the preset step because preset 4 brings 0x10 by itself; either way the bit
        // keeps the pair on the 16-bit kind.
        if (!shortcut8 && !shortcutF) word |= 0x10;
        DWORD kind = 1;
        int variant = 0;
        // Variants come in pairs by kind: 0-1 for 16 bits, 2-3 for bytes, 4-5 for floats. Flag
        // 0x20 picks the odd, interpolating one of each pair, and it is tested on the final word,
        // since presets 3 and 4 set it too.
        if (!(word & 0x10) && shortcut8) kind = 0, variant = 2;
        if (!(word & 0x10) && !shortcut8 && shortcutF) kind = 2, variant = 4;
        if (word & 0x20) ++variant;
        EXPECT_EQ(e.x.dwFlags, word);
        EXPECT_EQ(e.x.nPixelKind, kind);
        EXPECT_EQ(e.x.nSrcType, DWORD(src));
        EXPECT_EQ(e.x.nDstType, DWORD(dst));
        EXPECT_EQ(e.x.nEdgeWidth, (word >> 16) & 255);
        // Types start at 16, so type 28 sits in column 12 of both tables.
        const auto& r = kReaders[variant][src - 16];
        const auto& w = kWriters[variant][dst - 16];
        ASSERT_TRUE(r.read && r.sample && r.block && r.read4 && r.edge && r.area && w.write && w.write4);
        EXPECT_EQ(e.x.pfnRead, r.read);
        EXPECT_EQ(e.x.pfnReadSample, r.sample);
        EXPECT_EQ(e.x.pfnReadBlock, r.block);
        EXPECT_EQ(e.x.pfnRead4, r.read4);
        EXPECT_EQ(e.x.pfnReadSampleEdge, r.edge);
        EXPECT_EQ(e.x.pfnReadSampleArea, r.area);
        EXPECT_EQ(e.x.pfnWrite, w.write);
        EXPECT_EQ(e.x.pfnWrite4, w.write4);
        EXPECT_EQ(e.x.pfnBlend, nullptr);
        // Holds for the even variants as well: their sampling reader gives the plain reader's
        // value but leaves the position where it was, so the two can't share a routine.
        EXPECT_NE(e.x.pfnReadSample, e.x.pfnRead);
      }
}

// Literal results for chosen pairs, independent of the formula in the test above. For instance 26
// <- 28 with 0x23 gives 0x1E0 from the preset plus the forced 0x10, hence 0x1F0, while 0x05 is no
// preset and gains just the 0x10.
TEST(XchgDispatch, CasesOfTheRecord) {
  struct Case {
    DWORD dst, src, flags, dwFlags, kind;
  } cases[] = {
      {27, 28, 0x00, 0x00, 0},  {27, 28, 0x10, 0x10, 1},   {26, 28, 0x00, 0x10, 1},  {27, 28, 0x13, 0x1F0, 1},
      {27, 28, 0x23, 0x1E0, 0}, {27, 28, 0x05, 0x05, 0},   {26, 28, 0x13, 0x1F0, 1}, {26, 28, 0x23, 0x1F0, 1},
      {26, 28, 0x05, 0x15, 1},  {32, 32, 0x00, 0x00, 2},   {32, 32, 0x10, 0x10, 1},  {16, 33, 0x00, 0x10, 1},
      {33, 16, 0x00, 0x10, 1},  {28, 27, 0xF8000E01, 0x180, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dst << " <- " << c.src << " flags " << std::hex << c.flags);
    Xchg e(c.dst, c.src, c.flags);
    ASSERT_EQ(e.hr, S_OK);
    EXPECT_EQ(e.x.dwFlags, c.dwFlags);
    EXPECT_EQ(e.x.nPixelKind, c.kind);
  }
  // The temporary lives to the end of the full expression, so the field is read before the
  // destructor cleans the record.
  EXPECT_EQ(Xchg(27, 28, 0x00AB0000).x.nEdgeWidth, 0xABu);
  // Flags 0x23 between 28 and 27 give variant 3: interpolating byte readers.
  EXPECT_EQ(Xchg(27, 28, 0x23).x.pfnReadSample, kReaders[3][12].sample);
  // 5 is no preset and 0x20 is clear, so the byte pair stays on the even variant 2.
  EXPECT_EQ(Xchg(27, 28, 0x5).x.pfnReadSample, kReaders[2][12].sample);
}

// The pairs step outside 16..33 on one side at a time, then on both. The flags passed in are
// non-zero, so a dwFlags of 0 shows that nothing of the request was kept.
TEST(XchgDispatch, TypesOutsideTheRangeAreRefusedWithTheRecordCleared) {
  for (auto [dst, src] : {std::pair{15, 20}, {34, 20}, {20, 15}, {20, 34}, {0, 0}, {64, 28}}) {
    Xchg e(dst, src, 0x00AB0013);
    EXPECT_EQ(e.hr, E_INVALIDARG) << dst << " " << src;
    EXPECT_EQ(e.x.dwFlags, 0u);
    EXPECT_EQ(e.x.pfnRead, nullptr);
    EXPECT_TRUE(QkGammaCurve_IsIdentity(&e.x.curveSrc));
  }
  EXPECT_EQ(Xchg(16, 33, 0).hr, S_OK);
  EXPECT_EQ(Xchg(33, 16, 0).hr, S_OK);
  EXPECT_EQ(QkXCHGGetFunctionPointers(28, 28, 0, nullptr, nullptr, 0, 0), E_INVALIDARG);
}

// The dispatcher resets the curves to the identity and releases their tables.
TEST(XchgDispatch, CurvesFollowTheGammaPair) {
  // The expected curve is source gamma over destination gamma: 1.0 / 2.2 in the second row, and
  // 1.0 / 4 = 0.25 where 10 is limited. It goes to the source side if the source is float, even
  // when both ends are, otherwise to a float destination. Type 22 counts as float here.
  struct Case {
    DWORD dst, src, flags;
    double dstGamma, srcGamma;
    float srcCurve, dstCurve;
  } cases[] = {
      {32, 32, 0x10, 0, 0, 1.0f, 1.0f},
      {28, 32, 0, 2.2, 1.0, float(1.0 / 2.2), 1.0f},   // float source: source curve
      {32, 28, 0, 2.2, 1.0, 1.0f, float(1.0 / 2.2)},   // float destination: destination curve
      {22, 20, 0, 10, 1.0, 1.0f, 0.25f},               // destination gamma limited to 4
      {32, 32, 0x10, 1.0, 2.2, 2.2f, 1.0f},
      {32, 32, 0, 1.0, 2.2, 2.2f, 1.0f},               // set, though the float kind applies none
      {28, 27, 0, 1.0, 2.2, 1.0f, 1.0f},               // no float type: no curve
  };
  for (const Case& c : cases) {
    // The record is built by hand rather than through Xchg, because the source curve has to be
    // dirtied between the initialisation and the dispatcher call.
    tQKDIBXCHGPARAMS x;
    QkXCHGParams_Init(&x);
    // A foreign gamma and a built table make the reset visible; on a fresh record the checks below
    // couldn't tell a reset from no action at all.
    QkGammaCurve_SetGamma(&x.curveSrc, 3.0f);
    ASSERT_EQ(QkGammaCurve_BuildByteTable(&x.curveSrc, 4096), S_OK);
    ASSERT_EQ(QkXCHGGetFunctionPointers(c.dst, c.src, c.flags, &x, nullptr, c.dstGamma, c.srcGamma), S_OK);
    EXPECT_EQ(x.curveSrc.byteTable, nullptr);
    EXPECT_FLOAT_EQ(x.curveSrc.gamma, c.srcCurve) << c.dst << " <- " << c.src;
    EXPECT_FLOAT_EQ(x.curveDst.gamma, c.dstCurve) << c.dst << " <- " << c.src;
    QkXCHGParams_Cleanup(&x);
  }
}

// The blend index is checked before use as a table column: -1, 20 and 1000 are refused although
// the type pair itself is valid.
TEST(XchgDispatch, BlendDescriptions) {
  tQKDIBXCHGBLEND blend = {};
  for (int index : {-1, 20, 1000}) {
    blend.nBlend = index;
    EXPECT_EQ(Xchg(28, 28, 0, &blend).hr, E_INVALIDARG) << index;
  }
  // Every index has its routines in every row; the row follows the kind and flag 0x40.
  blend.nBlend = 3;
  blend.value = 0.5;
  Xchg e(28, 28, 0x40, &blend);
  EXPECT_EQ(e.hr, S_OK);
  EXPECT_EQ(e.x.blend.value, 0.5);
  // The byte kind with flag 0x40 uses row 3 of the blend table. In the next check 26 is no byte
  // type, so the kind is 16-bit and the row is 1.
  EXPECT_EQ(e.x.pfnBlend, qk::xchg::kBlendTable[3][3].blend);
  EXPECT_EQ(Xchg(28, 26, 0x40, &blend).x.pfnBlend, qk::xchg::kBlendTable[1][3].blend);
  // A float pair that blends takes the 16-bit kind, whose channels the blends understand.
  Xchg f(32, 32, 0, &blend);
  EXPECT_EQ(f.hr, S_OK);
  EXPECT_EQ(f.x.nPixelKind, DWORD(QKXCHG_KIND_16BIT));
  EXPECT_EQ(f.x.dwFlags & 0x10, 0x10u);
  // The same pair and flags without a blend stay on the float kind, so it is the blend that moves
  // them.
  EXPECT_EQ(Xchg(32, 32, 0).x.nPixelKind, DWORD(QKXCHG_KIND_FLOAT));
}

TEST(XchgDispatch, ByteToFloatTableIsBuiltOnceForEveryThread) {
  // Sized before the threads start, so each thread stores into its own element without a lock or a
  // reallocation; the elements are read after the joins.
  std::vector<const float*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = qk::xchg::ByteToFloatTable(); });
  for (auto& t : threads) t.join();
  for (const float* t : seen) ASSERT_EQ(t, seen[0]);
  const float step = 1.0f / 255.0f;
  // Compared exactly, which ties the table to multiplying by a single-precision 1/255; dividing i
  // by 255 may differ in the last bit for some entries.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(seen[0][i], float(i) * step);
  EXPECT_EQ(seen[0][255], 1.0f);
}

// ---- Layouts against the numpy model ------------------------------------------------------------

constexpr int kPixels = 100000;

// Copies the raw memory of the elements in the machine's own byte order, so T has to be a plain
// type without pointers or padding.
template <class T>
void Append(std::vector<BYTE>& out, const T* p, size_t n) {
  const BYTE* b = reinterpret_cast<const BYTE*>(p);
  out.insert(out.end(), b, b + n * sizeof(T));
}

// Float channels: mostly in and around 0..1, with the values at and beyond the edges.
std::vector<float> FloatSources(std::mt19937& rng, size_t n) {
  qktest::UniformReal<float> near(-0.25f, 1.25f);
  // One draw in eight comes from this list. 7.6293945e-06 sits just under a rounding step: times
  // 65535 plus 0.5 it stays below 1 and truncates to 0.
  const float special[] = {0.0f, 1.0f, 0.5f, -0.0f, 1.5f, -0.2f, std::nanf(""), -std::nanf(""),
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           1e-40f, 0.99999994f, 1.0000001f, 7.6293945e-06f, 0.49999237f};
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = rng() % 8 == 0 ? special[rng() % std::size(special)] : near(rng);
  return v;
}

// 16-bit intermediates: random words, often at the thresholds of the narrowing rules.
std::vector<WORD> Intermediates(std::mt19937& rng, size_t n) {
  const WORD special[] = {0, 65535, 32767, 32768, 65280, 255, 256, 2047, 2048, 63488, 16383, 16384, 49151};
  // Four words per pixel in the order b, g, r, a, the layout that the test copies straight into
  // the record's 16-bit pixels.
  std::vector<WORD> v(4 * n);
  for (auto& w : v) w = rng() % 4 == 0 ? special[rng() % std::size(special)] : WORD(rng());
  return v;
}

// Holds the random inputs and the answers that the Python model computes from them on each run.
// The answers are one byte stream without markers, so the test must call Next in the order and
// sizes in which the script writes them.
struct Model {
  std::vector<RGBQUAD> palette = std::vector<RGBQUAD>(256);
  std::vector<BYTE> inverse = std::vector<BYTE>(32768);
  // Sixteen bytes per pixel, enough for a full row of the widest type read from it.
  std::vector<BYTE> raw = std::vector<BYTE>(16 * kPixels);
  std::vector<float> floats;
  std::vector<WORD> px;
  std::vector<BYTE> expected;
  // Position of the first answer not yet handed out; Next moves it and nothing rewinds it.
  size_t at = 0;

  Model() {
    // A fixed seed makes a failure repeatable. The inputs travel to the model in the file, so
    // changing the seed or the order of the draws calls for no stored answers to be updated.
    std::mt19937 rng(81);
    for (auto& e : palette) e = {BYTE(rng()), BYTE(rng()), BYTE(rng()), BYTE(rng())};
    for (auto& b : inverse) b = BYTE(rng());
    for (auto& b : raw) b = BYTE(rng());
    floats = FloatSources(rng, 4 * kPixels);
    px = Intermediates(rng, kPixels);
  }

  // Runs the model; false when python3 or numpy failed (the test reports it).
  bool Run() {
    // The process id keeps test processes that run at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("qk_xchg_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::vector<BYTE> in;
    // The file opens with a four-byte pixel count, followed by palette, inverse map, raw bytes,
    // floats and words with no separators. Reordering the appends means changing the script as
    // well.
    const uint32_t n = kPixels;
    Append(in, &n, 1);
    Append(in, palette.data(), palette.size());
    Append(in, inverse.data(), inverse.size());
    Append(in, raw.data(), raw.size());
    Append(in, floats.data(), floats.size());
    Append(in, px.data(), px.size());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the script opens the file.
    std::ofstream(dir / "in.bin", std::ios::binary).write(reinterpret_cast<const char*>(in.data()), in.size());
    const std::string cmd = "/usr/bin/python3 " QK_XCHG_REFERENCE " '" + (dir / "in.bin").string() + "' '" +
                            (dir / "out.bin").string() + "' 2>&1";
    const bool ok = std::system(cmd.c_str()) == 0;
    // Opened at the end so that tellg gives the size. If the script left no file, expected stays
    // empty.
    std::ifstream out(dir / "out.bin", std::ios::binary | std::ios::ate);
    expected.resize(out ? size_t(out.tellg()) : 0);
    out.seekg(0);
    out.read(reinterpret_cast<char*>(expected.data()), std::streamsize(expected.size()));
    std::filesystem::remove_all(dir);
    return ok;
  }

  // The next n bytes of the model's answers.
  std::vector<BYTE> Next(size_t n) {
    // Running past the end records a failure and returns filler of the requested size without
    // moving the position, so the caller can go on and report its own differences.
    EXPECT_LE(at + n, expected.size());
    if (at + n > expected.size()) return std::vector<BYTE>(n, 0xEE);
    std::vector<BYTE> v(n);
    std::memcpy(v.data(), expected.data() + at, n);
    at += n;
    return v;
  }
};

// Index of the first differing element, or -1.
template <class T>
long FirstDifference(const std::vector<T>& a, const std::vector<T>& b) {
  // Compares representations, not values: floats with different NaN bits or zeros of opposite sign
  // count as different.
  const size_t n = std::min(a.size(), b.size());
  // One memcmp settles the usual case of equal data; the element scan runs just to locate a
  // difference. The test of n avoids passing null pointers from empty vectors.
  if (n && std::memcmp(a.data(), b.data(), n * sizeof(T))) {
    for (size_t i = 0; i < n; ++i)
      if (std::memcmp(&a[i], &b[i], sizeof(T))) return long(i);
  }
  // With an equal common part but different lengths, the answer is the index at which the shorter
  // one ends.
  return a.size() == b.size() ? -1 : long(n);
}

// The order of the model's answers is: per type, a block for flags 0x10, one for 0x30, one for the
// single writer and one for the four-pixel writer; after all types, a read and a write block for
// each of the four byte types.
TEST(XchgLayouts, ReadersAndWritersAgreeWithTheNumpyModel) {
  Model m;
  ASSERT_TRUE(m.Run()) << "python3 with numpy is needed (scripts/bootstrap installs it)";
  const BYTE* floatBytes = reinterpret_cast<const BYTE*>(m.floats.data());
  for (int t = 16; t <= 33; ++t) {
    SCOPED_TRACE(testing::Message() << "type " << t);
    // kPixels is a multiple of 8, so even 1-bit rows end on a whole byte: 100000 pixels take 12500
    // bytes.
    const size_t rowBytes = size_t(kPixels) * PixelBits(t) / 8;
    // The float types read prepared values, because random bytes taken as floats would seldom land
    // in or near 0..1.
    const BYTE* source = t == 22 || t == 32 ? floatBytes : m.raw.data();
    for (DWORD flags : {0x10u, 0x30u}) {
      // Fetched once for both readers: pfnRead4 must give exactly what four calls of pfnRead give.
      const std::vector<BYTE> want = m.Next(size_t(kPixels) * 8);
      for (bool four : {false, true}) {
        Xchg e(t, t, flags);
        e.x.pSrcColors = m.palette.data();
        e.x.pSrc = source;
        std::vector<BYTE> got(size_t(kPixels) * 8);
        for (int i = 0; i < kPixels; i += four ? 4 : 1) {
          (four ? e.x.pfnRead4 : e.x.pfnRead)(&e.x);
          std::memcpy(&got[size_t(i) * 8], &e.x.aPixel, four ? 32 : 8);
        }
        // Readers advance both the byte pointer and the bit offset, so their sum must land exactly
        // on the end of the row.
        EXPECT_EQ(e.x.pSrc + e.x.nSrcBit / 8, source + rowBytes);
        const long d = FirstDifference(got, want);
        EXPECT_EQ(d, -1) << (four ? "pfnRead4" : "pfnRead") << " flags " << flags << ", pixel " << d / 8;
      }
    }
    for (bool four : {false, true}) {
      // Unlike the readers, each writer has its own answers, since the four-pixel 1-bit writer
      // thresholds differently from the single one.
      const std::vector<BYTE> want = m.Next(rowBytes);
      Xchg e(t, t, 0x10);
      e.x.pInverseColors = m.inverse.data();
      // Eight spare zero bytes catch a writer that stores beyond the last pixel.
      std::vector<BYTE> got(rowBytes + 8, 0);
      e.x.pDst = got.data();
      for (int i = 0; i < kPixels; i += four ? 4 : 1) {
        std::memcpy(&e.x.aPixel, &m.px[size_t(i) * 4], four ? 32 : 8);
        (four ? e.x.pfnWrite4 : e.x.pfnWrite)(&e.x);
      }
      EXPECT_EQ(e.x.pDst + e.x.nDstBit / 8, got.data() + rowBytes);
      EXPECT_EQ(std::vector<BYTE>(got.begin() + long(rowBytes), got.end()), std::vector<BYTE>(8, 0)) << "beyond the row";
      got.resize(rowBytes);
      const long d = FirstDifference(got, want);
      EXPECT_EQ(d, -1) << (four ? "pfnWrite4" : "pfnWrite") << ", byte " << d;
    }
  }
  // The 8-bit shortcut.
  for (int t : {24, 27, 28, 29}) {
    SCOPED_TRACE(testing::Message() << "8-bit kind, type " << t);
    const size_t bytes = size_t(PixelBits(t)) / 8;
    // The two calls share the position in the answers: the first declarator is fully initialised
    // before the second, so the read block is taken before the write block.
    const std::vector<BYTE> wantRead = m.Next(size_t(kPixels) * 4), wantWrite = m.Next(size_t(kPixels) * bytes);
    Xchg e(t, t, 0);
    ASSERT_EQ(e.x.nPixelKind, 0u);
    e.x.pSrcColors = m.palette.data();
    e.x.pInverseColors = m.inverse.data();
    e.x.pSrc = m.raw.data();
    std::vector<BYTE> read(size_t(kPixels) * 4), written(size_t(kPixels) * bytes);
    e.x.pDst = written.data();
    for (int i = 0; i < kPixels; ++i) {
      e.x.pfnRead(&e.x);
      std::memcpy(&read[size_t(i) * 4], &e.x.aPixel.p8[0], 4);
      // Overwrites the pixel just read with fresh raw bytes, so the writer is tested on its own
      // input and an error in the reader can't hide one in the writer.
      std::memcpy(&e.x.aPixel.p8[0], &m.raw[size_t(i) * 4], 4);
      e.x.pfnWrite(&e.x);
    }
    EXPECT_EQ(FirstDifference(read, wantRead), -1);
    EXPECT_EQ(FirstDifference(written, wantWrite), -1);
  }
  // Every answer must be used; a remainder would mean that the test and the script disagree about
  // the blocks.
  EXPECT_EQ(m.at, m.expected.size());
}

// ---- Values of single pixels ---------------------------------------------------------------------

tQKPIXEL64 ReadOne(int type, DWORD flags, const void* bytes, DWORD bit = 0) {
  // Flag 0x10 keeps every type on the 16-bit kind, so the result is found in p16. No colour table
  // is set.
  Xchg e(type, type, flags | 0x10);
  e.x.pSrc = static_cast<const BYTE*>(bytes);
  e.x.nSrcBit = bit;
  e.x.pfnRead(&e.x);
  return e.x.aPixel.p16[0];
}

TEST(XchgLayouts, ReaderValues) {
  const BYTE one[] = {0x01};
  // Bit offsets count from the most significant bit, so offset 7 is the lowest bit of 0x01.
  EXPECT_EQ(ReadOne(16, 0, one, 7).b, 65535);
  EXPECT_EQ(ReadOne(16, 0, one, 6).b, 0);
  const BYTE white = 255;
  // The plain variant shifts, 255 << 8 = 65280; the interpolating one multiplies by 257 and
  // reaches 65535.
  EXPECT_EQ(ReadOne(20, 0, &white).g, 65280);
  EXPECT_EQ(ReadOne(20, 0x20, &white).g, 65535);
  const WORD w555 = 0x7FFF, w565 = 0xFFFF;
  const tQKPIXEL64 p555 = ReadOne(25, 0, &w555), p565 = ReadOne(26, 0, &w565);
  // Five-bit channels widen by shifting alone, 31 << 11 = 63488, and the six-bit green by 63 << 10
  // = 64512, so white stays below 65535.
  EXPECT_EQ(p555.b, 63488);
  EXPECT_EQ(p555.g, 63488);
  EXPECT_EQ(p555.r, 63488);
  EXPECT_EQ(p565.r, 63488);
  EXPECT_EQ(p565.g, 64512);
  EXPECT_EQ(p565.b, 63488);
  const DWORD w30 = 0xC00003FF;
  const tQKPIXEL64 p30 = ReadOne(30, 0, &w30);
  // Blue is in the low ten bits, 1023 << 6 = 65472. The two alpha bits at the top are scaled to
  // the full range instead of shifted.
  EXPECT_EQ(p30.b, 65472);
  EXPECT_EQ(p30.g, 0);
  EXPECT_EQ(p30.r, 0);
  EXPECT_EQ(p30.a, 65535);
  const BYTE grey2 = 0b00011011;  // levels 0, 1, 2, 3
  for (DWORD i = 0; i < 4; ++i) EXPECT_EQ(ReadOne(18, 0, &grey2, 2 * i).r, qk::xchg::kLevels2[i]);
  const BYTE grey4 = 0x5A;
  // The high nibble is the first pixel; 4369 is 65535 / 15, so level 15 would reach exactly 65535.
  EXPECT_EQ(ReadOne(19, 0, &grey4, 0).r, 5 * 4369);
  EXPECT_EQ(ReadOne(19, 0, &grey4, 4).r, 10 * 4369);
  const float f[4] = {1.5f, -0.2f, 0.5f, std::nanf("")};
  const tQKPIXEL64 pf = ReadOne(32, 0, f);
  // Values above 1 are clamped, negative ones and NaN become 0, and 0.5 * 65535 + 0.5 truncates to
  // 32768.
  EXPECT_EQ(pf.b, 65535);
  EXPECT_EQ(pf.g, 0);
  EXPECT_EQ(pf.r, 32768);
  EXPECT_EQ(pf.a, 0);
  // Palette sources read entries; without a colour table, black.
  const RGBQUAD pal[2] = {{1, 2, 3, 0}, {10, 20, 30, 0}};
  const BYTE index = 1;
  Xchg e(24, 24, 0x10);
  e.x.pSrcColors = pal;
  e.x.pSrc = &index;
  e.x.pfnRead(&e.x);
  EXPECT_EQ(e.x.aPixel.p16[0].g, 20 << 8);
  EXPECT_EQ(ReadOne(24, 0x20, &index).g, 0);
}

TEST(XchgLayouts, FloatReadersAndWritersApplyTheirCurves) {
  QkGammaCurve c;
  QkGammaCurve_Construct(&c, 2.2f);
  const float v[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  // Source gamma 2.2 over destination gamma 1 gives the source curve 2.2, the same as c.
  Xchg r(28, 32, 0x10, nullptr, 1.0, 2.2);
  r.x.pSrc = reinterpret_cast<const BYTE*>(v);
  r.x.pfnRead(&r.x);
  EXPECT_EQ(r.x.aPixel.p16[0].b, WORD(QkGammaCurve_Eval(&c, 0.25f) * 65535.0f + 0.5f));
  EXPECT_EQ(r.x.aPixel.p16[0].a, 65535);
  Xchg w(32, 28, 0x10, nullptr, 2.2, 1.0);  // curve 1 / 2.2 on the way out
  QkGammaCurve_SetGamma(&c, float(1.0 / 2.2));
  float out[4];
  w.x.pDst = reinterpret_cast<BYTE*>(out);
  w.x.aPixel.p16[0] = {32768, 0, 65535, 16384};
  w.x.pfnWrite(&w.x);
  // 1.5259022e-5 is 1 / 65535. The constant and the order of operations matter, as the comparison
  // is exact; alpha goes through the curve like the colours.
  EXPECT_EQ(out[0], QkGammaCurve_Eval(&c, 32768 * 1.5259022e-5f));
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], QkGammaCurve_Eval(&c, 65535 * 1.5259022e-5f));
  EXPECT_EQ(out[3], QkGammaCurve_Eval(&c, 16384 * 1.5259022e-5f));
  QkGammaCurve_FreeTables(&c);
}

TEST(XchgLayouts, WriterValues) {
  // The 1-bit rows bracket the single writer's threshold: the sum 98303 gives 1 and 98302 gives 0.
  // For the grey type, 767 / 3 is 255 after truncation, whose high byte is 0.
  struct Case {
    int type;
    tQKPIXEL64 px;
    DWORD want;
  } cases[] = {
      {17, {65535, 65535, 0, 0}, 1},         {17, {32767, 32768, 32768, 0}, 1},    {17, {32767, 32767, 32768, 0}, 0},
      {20, {65535, 65535, 65535, 0}, 255},   {20, {65280, 65280, 65280, 0}, 255},  {20, {767, 0, 0, 0}, 0},
      {30, {65535, 0, 0, 65535}, 0xC00003FF}, {33, {65535, 0, 0, 65535}, 0x00000FFF},
      {25, {65535, 65535, 65535, 0}, 0x7FFF}, {26, {65535, 65535, 65535, 0}, 0xFFFF},
  };
  for (const Case& c : cases) {
    Xchg e(c.type, c.type, 0x10);
    BYTE out[4] = {};
    e.x.pDst = out;
    e.x.aPixel.p16[0] = c.px;
    e.x.pfnWrite(&e.x);
    DWORD got = 0;
    std::memcpy(&got, out, PixelBits(c.type) >= 8 ? PixelBits(c.type) / 8 : 1);
    // A single 1-bit pixel at offset 0 occupies the top bit of its byte; the shift brings it down
    // to 0 or 1.
    if (PixelBits(c.type) < 8) got >>= 7;
    EXPECT_EQ(got, c.want) << "type " << c.type;
  }
  // The four-pixel 1-bit writer thresholds the mean: S = 98303 gives 0 there, 1 in the single one.
  Xchg e(17, 17, 0x10);
  BYTE out[2] = {0xFF, 0xFF};
  e.x.pDst = out;
  e.x.nDstBit = 6;
  for (auto& p : e.x.aPixel.p16) p = {32767, 32768, 32768, 0};
  e.x.aPixel.p16[3] = {65535, 65535, 65535, 0};
  e.x.pfnWrite4(&e.x);
  EXPECT_EQ(out[0], 0xFC);  // bits 6, 7 cleared, the rest kept
  EXPECT_EQ(out[1], 0x7F);  // bit offset 0 cleared, offset 1 set, the rest kept
  EXPECT_EQ(e.x.pDst, out + 1);
  EXPECT_EQ(e.x.nDstBit, 2u);
  // Float destinations with the identity curve.
  Xchg f(32, 32, 0x10);
  float fo[4];
  f.x.pDst = reinterpret_cast<BYTE*>(fo);
  f.x.aPixel.p16[0] = {65535, 0, 32768, 65535};
  f.x.pfnWrite(&f.x);
  EXPECT_EQ(fo[0], 1.0f);
  EXPECT_EQ(fo[1], 0.0f);
  EXPECT_EQ(fo[2], 0.50000763f);
  // A palette destination without an inverse map stores index 0 instead of reading through null.
  Xchg p(24, 28, 0x10);
  BYTE idx = 7;
  p.x.pDst = &idx;
  p.x.pfnWrite(&p.x);
  EXPECT_EQ(idx, 0);
}

// ---- Sampling readers --------------------------------------------------------------------------

struct Weights {
  // The first digit is the column and the second the row: w10 belongs to the right neighbour, w01
  // to the pixel below.
  unsigned w00, w10, w01, w11;
};
Weights WeightsOf(unsigned x, unsigned y) {
  // The fractions are in 1/16384 of a pixel, so the products stay within 2^28 and fit an unsigned.
  // Each division drops less than 1 and the exact weights add up to 16384, so the sum loses at
  // most 3. With x = y = 1 the weights are 16382, 0, 0, 0.
  return {((16384 - x) * (16384 - y)) / 16384, ((16384 - y) * x) / 16384, ((16384 - x) * y) / 16384, (x * y) / 16384};
}

TEST(XchgSampling, BilinearWeightsAreTruncatedSeparately) {
  std::mt19937 rng(2109);
  for (int i = 0; i < 2000; ++i) {
    // The first round pins both fractions to 0, where the sample must equal the first pixel
    // exactly.
    const unsigned fx = i == 0 ? 0 : rng() % 16384, fy = i == 0 ? 0 : rng() % 16384;
    const Weights w = WeightsOf(fx, fy);
    const unsigned sum = w.w00 + w.w10 + w.w01 + w.w11;
    ASSERT_LE(sum, 16384u);
    ASSERT_GE(sum, 16381u);
    // Grey 8-bit, variant 1: bytes interpolated, then widened by 257.
    const BYTE grey[4] = {BYTE(rng()), BYTE(rng()), BYTE(rng()), BYTE(rng())};  // row: p00 p10, below: p01 p11
    Xchg g(20, 20, 0x30);
    g.x.pSrc = grey;
    g.x.nNextRow = 2;
    g.x.nFracX = fx;
    g.x.nFracY = fy;
    g.x.pfnReadSample(&g.x);
    const unsigned mix = (grey[0] * w.w00 + grey[1] * w.w10 + grey[2] * w.w01 + grey[3] * w.w11) >> 14;
    ASSERT_EQ(g.x.aPixel.p16[0].g, mix * 257) << fx << " " << fy;
    ASSERT_EQ(g.x.aPixel.p16[0].a, 65535);
    if (i == 0) {
      ASSERT_EQ(g.x.aPixel.p16[0].b, grey[0] * 257);
    }
    g.x.pfnReadSampleEdge(&g.x);
    // The edge reader ignores the horizontal fraction and mixes the pixel with the one below it in
    // a single division, so its rounding differs from the four-weight form.
    ASSERT_EQ(g.x.aPixel.p16[0].r, ((grey[0] * (16384 - fy) + grey[2] * fy) / 16384) * 257);
    // The same through the 8-bit kind of BGRA: bytes, alpha interpolated too.
    BYTE bgra[16];
    for (BYTE& b : bgra) b = BYTE(rng());
    Xchg b(28, 28, 0x20);
    b.x.pSrc = bgra;
    // The sampling readers take nNextRow in bytes: a row of two BGRA pixels is 8.
    b.x.nNextRow = 8;
    b.x.nFracX = fx;
    b.x.nFracY = fy;
    b.x.pfnReadSample(&b.x);
    for (int c = 0; c < 4; ++c)
      ASSERT_EQ((&b.x.aPixel.p8[0].b)[c], (bgra[c] * w.w00 + bgra[4 + c] * w.w10 + bgra[8 + c] * w.w01 + bgra[12 + c] * w.w11) >> 14);
    // 16-bit RGBA interpolates horizontally only.
    WORD rgba[8];
    for (WORD& v : rgba) v = WORD(rng());
    Xchg h(31, 31, 0x30);
    h.x.pSrc = reinterpret_cast<const BYTE*>(rgba);
    h.x.nNextRow = 1 << 20;  // never read
    h.x.nFracX = fx;
    h.x.nFracY = fy;
    h.x.pfnReadSample(&h.x);
    // The vertical fraction still enters through the truncated weights, so the sums must be formed
    // this way; using the horizontal fraction alone could differ by a small amount.
    ASSERT_EQ(h.x.aPixel.p16[0].r, (rgba[2] * (w.w00 + w.w01) + rgba[6] * (w.w10 + w.w11)) >> 14);
    h.x.pfnReadSampleEdge(&h.x);
    ASSERT_EQ(h.x.aPixel.p16[0].a, rgba[3]);
  }
}

// The even variants sample the nearest pixel: the plain reader's value, the position kept.
TEST(XchgSampling, EvenVariantsSampleTheNearestPixelInPlace) {
  const float px[8] = {0.25f, 0.5f, 0.75f, 1.0f, 0, 0, 0, 0};
  for (auto [type, flags] : {std::pair{20, 0x10}, {28, 0x00}, {28, 0x10}, {32, 0x00}, {17, 0x10}}) {
    Xchg e(type, type, flags);
    e.x.pSrc = reinterpret_cast<const BYTE*>(px);
    // Non-zero fractions show that the even variants disregard them.
    e.x.nFracX = e.x.nFracY = 8000;
    e.x.nNextRow = 16;
    for (QKXCHGPROC sample : {e.x.pfnReadSample, e.x.pfnReadSampleEdge, e.x.pfnReadSampleArea}) {
      sample(&e.x);
      EXPECT_EQ(e.x.pSrc, reinterpret_cast<const BYTE*>(px)) << type;
      const tQKXCHGPIXELS sampled = e.x.aPixel;
      e.x.pfnRead(&e.x);
      EXPECT_EQ(std::memcmp(&sampled, &e.x.aPixel, 16), 0) << type;
      // The plain read moved the position on, so it is put back before the next sampling reader is
      // tried.
      e.x.pSrc = reinterpret_cast<const BYTE*>(px);
      e.x.nSrcBit = 0;
    }
  }
}

TEST(XchgSampling, FloatKindInterpolatesInSinglePrecision) {
  const float px[16] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 1.0f, -1.0f, 2.0f, 0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
  // Without 0x10 the pair keeps the float kind, and 0x20 selects its interpolating variant.
  Xchg e(32, 32, 0x20);
  ASSERT_EQ(e.x.nPixelKind, 2u);
  e.x.pSrc = reinterpret_cast<const BYTE*>(px);
  e.x.nNextRow = 32;
  // 4096 / 16384 = 0.25 and 12288 / 16384 = 0.75, both exact in single precision.
  e.x.nFracX = 4096;
  e.x.nFracY = 12288;
  e.x.pfnReadSample(&e.x);
  const float fx = 0.25f, fy = 0.75f;
  for (int c = 0; c < 4; ++c) {
    // Checked for exact equality, so the order of the products and sums counts: regrouping the
    // terms can change the last bit.
    const float want = (1 - fx) * (1 - fy) * px[c] + fx * (1 - fy) * px[4 + c] + (1 - fx) * fy * px[8 + c] + fx * fy * px[12 + c];
    EXPECT_EQ((&e.x.aPixel.pf[0].b)[c], want);
  }
  e.x.pfnReadSampleEdge(&e.x);
  EXPECT_EQ(e.x.aPixel.pf[0].g, (1 - fy) * px[1] + fy * px[9]);
  e.x.pfnReadBlock(&e.x);
  // The block is ordered by row, so element 3 is the lower right pixel, whose alpha is px[15].
  EXPECT_EQ(e.x.aPixel.pf[3].a, 1.0f);
}

TEST(XchgSampling, PackedAndPaletteSources) {
  // A 1-bit sample at offset 7 mixes with the first pixel of the next byte.
  const BYTE bits[2] = {0x01, 0x00};
  Xchg e(17, 17, 0x30);
  e.x.pSrc = bits;
  e.x.nSrcBit = 7;
  e.x.nFracX = 8192;
  e.x.pfnReadSample(&e.x);
  // Halfway between 65535 and 0 gives 32767.5, truncated to 32767.
  EXPECT_EQ(e.x.aPixel.p16[0].g, (65535u * 8192) >> 14);
  e.x.pfnReadBlock(&e.x);
  EXPECT_EQ(e.x.aPixel.p16[0].g, 65535);
  EXPECT_EQ(e.x.aPixel.p16[1].g, 0);
  // On the last row (nNextRow 0) y only truncates.
  const BYTE grey[2] = {100, 200};
  Xchg g(20, 20, 0x30);
  g.x.pSrc = grey;
  g.x.nFracX = 0;
  g.x.nFracY = 9999;
  g.x.pfnReadSample(&g.x);
  const Weights w = WeightsOf(0, 9999);
  // Here w00 = 6385 and w01 = 9999 add up to 16384, so the grey stays 100 and the result is 25700.
  // Both weights fall on the same row because there is no next one.
  EXPECT_EQ(g.x.aPixel.p16[0].b, ((100 * (w.w00 + w.w01)) >> 14) * 257);
  // Palette entries interpolate as bytes, then shift by 8.
  const RGBQUAD pal[2] = {{0, 100, 255, 0}, {255, 200, 0, 0}};
  const BYTE idx[2] = {0, 1};
  Xchg p(24, 24, 0x30);
  p.x.pSrcColors = pal;
  p.x.pSrc = idx;
  p.x.nFracX = 8192;
  p.x.pfnReadSample(&p.x);
  // The mean of 100 and 200 is 150, stored as 150 << 8 = 38400. Alpha is full although the fourth
  // byte of both entries is 0.
  EXPECT_EQ(p.x.aPixel.p16[0].g, ((100 * 8192 + 200 * 8192) >> 14) << 8);
  EXPECT_EQ(p.x.aPixel.p16[0].a, 65535);
}

TEST(XchgSampling, AreaReaderOfRgb24) {
  // A 3 x 2 image, pitch 3 pixels.
  const BYTE img[18] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180};
  Xchg e(27, 27, 0x20);
  ASSERT_NE(e.x.pfnReadSampleArea, e.x.pfnReadSample);
  e.x.pSrc = img;
  // Here the step is in pixels, 3 for a row of 9 bytes, while the bilinear readers above take
  // bytes.
  e.x.nNextRow = 3;
  // Corner and size are in 1/16384 of a pixel. Start and end are both rounded up, and the pixels
  // from start up to but not including end are averaged without partial weights.
  const auto area = [&](DWORD x0, DWORD y0, DWORD w, DWORD h) {
    e.x.nFracX = x0;
    e.x.nFracY = y0;
    e.x.nAreaWidth = w;
    e.x.nAreaHeight = h;
    e.x.pfnReadSampleArea(&e.x);
    return e.x.aPixel.p8[0];
  };
  tQKXCHGPIXEL8 p = area(0, 0, 2 * 16384, 2 * 16384);  // columns 0-1, rows 0-1
  // 280 / 4 = 70: four whole pixels, each counted once.
  EXPECT_EQ(p.b, (10 + 40 + 100 + 130) / 4);
  EXPECT_EQ(p.r, (30 + 60 + 120 + 150) / 4);
  EXPECT_EQ(p.a, 0);
  p = area(100, 0, 16384, 16384);  // corner rounded up to column 1, end to 2
  // The columns run from 1 to 2 and the rows from 0 to 1, which leaves the single pixel 40, 50,
  // 60.
  EXPECT_EQ(p.g, 50);
  p = area(100, 100, 8000, 8000);  // no pixel boundary crossed: no pixel
  // Start 100 and end 8100 both round up to 1, so the area is empty and must give zeros instead of
  // dividing by a count of 0.
  EXPECT_EQ(p.b + p.g + p.r + p.a, 0);
}

}  // namespace

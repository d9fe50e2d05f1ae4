// The overlay compositors: the separable modes against pixman's on opaque pixels, the exact
// values of the integer and float rules, spans against per-pixel calls, and the table's lookups
// by index and GUID with the names.
#include <gtest/gtest.h>
#include <pixman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/composite/qkoverlay.h"

namespace {

// Exercises the compositors through the function pointers of their table entries, so each check
// runs the same pixel, span and info calls that a client of the table gets. Ov dereferences the
// entry without a null check, so its index must lie in 0 to 9; the table tests call
// QkOverlay_GetCompositor directly because they also pass indexes that find nothing. Blend8 and
// the blend lambda run one pixel on a copy of the destination and return it. The expected values
// come from pixman, from fixed numbers, or from the pixel functions when spans are tested.
const tQKOVERLAY& Ov(INT32 i) { return *QkOverlay_GetCompositor(i); }

// A colour pixel with all three colour channels at v.
struct Px8 {
  // Bytes 0 to 2 are the colours and byte 3 the alpha; the array is passed to the compositors as
  // one tQKPIXEL32.
  BYTE b[4];
};
Px8 Grey(int v, int a = 255) { return {{BYTE(v), BYTE(v), BYTE(v), BYTE(a)}}; }
// The compositor writes its result over the destination. Here d is a by-value copy, so the
// caller's pixel stays as it was. The opacity is narrowed to a byte and must be 0 to 255.
Px8 Blend8(INT32 mode, Px8 d, Px8 s, int o = 255) {
  Ov(mode).pfnPixel8(reinterpret_cast<tQKPIXEL32*>(d.b), reinterpret_cast<const tQKPIXEL32*>(s.b), BYTE(o));
  return d;
}

TEST(OverlayModes, OpaqueSeparableModesAgreeWithPixman) {
  // Every (destination, source) pair of byte values on opaque pixels; the three colour channels
  // carry different values (v, 255 - v, 7v mod 256) so a channel mix-up shows.
  const int n = 256;
  std::vector<uint32_t> src(size_t(n * n)), dst(size_t(n * n));
  for (int d = 0; d < n; ++d)
    for (int s = 0; s < n; ++s) {
      // For v = 100 the channels are 188 (700 mod 256), 155 and 100. Since 7 is odd, v * 7 mod 256
      // still takes each byte value once, so every channel meets all 65536 pairs.
      const auto px = [](int v) { return 0xFF000000u | uint32_t((v * 7) & 255) << 16 | uint32_t(255 - v) << 8 | uint32_t(v); };
      // Rows hold the destination value and columns the source value: a failure at pixel i means d
      // = i / 256 and s = i % 256.
      dst[size_t(d * n + s)] = px(d);
      src[size_t(d * n + s)] = px(s);
    }
  const struct {
    INT32 mode;
    pixman_op_t op;
  } modes[] = {{QKOVERLAY_SCREEN, PIXMAN_OP_SCREEN},         {QKOVERLAY_OVERLAY, PIXMAN_OP_OVERLAY},
               {QKOVERLAY_HARDLIGHT, PIXMAN_OP_HARD_LIGHT},  {QKOVERLAY_DARKEN, PIXMAN_OP_DARKEN},
               {QKOVERLAY_LIGHTEN, PIXMAN_OP_LIGHTEN},       {QKOVERLAY_DIFFERENCE, PIXMAN_OP_DIFFERENCE}};
  for (const auto& m : modes) {
    // Both blends work in place, so each gets its own copy of the destination.
    std::vector<uint32_t> want = dst, ours = dst;
    // The pixman images wrap the vectors' memory instead of copying it. The composite therefore
    // lands in want, which stays valid after the images are released.
    pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8r8g8b8, n, n, src.data(), n * 4);
    pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8r8g8b8, n, n, want.data(), n * 4);
    pixman_image_composite32(m.op, s, nullptr, d, 0, 0, 0, 0, 0, 0, n, n);
    pixman_image_unref(s);
    pixman_image_unref(d);
    // The rows follow each other without padding, so the whole square can go through as a single
    // span.
    Ov(m.mode).pfnSpan8(reinterpret_cast<tQKPIXEL32*>(ours.data()), reinterpret_cast<const tQKPIXEL32*>(src.data()), 255,
                        n * n);
    for (size_t i = 0; i < ours.size(); ++i)
      for (int c = 0; c < 4; ++c) {
        const int diff = std::abs(int((ours[i] >> (8 * c)) & 255) - int((want[i] >> (8 * c)) & 255));
        ASSERT_LE(diff, 1) << "mode " << m.mode << " pixel " << i << " channel " << c;
      }
  }
}

// The exact results are fractions, and the table fixes which way they fall. Overlay of 127 under
// 200 is 2 * 127 * 200 / 255 = 199.2, kept as 199; difference of equal pixels at opacity 128
// leaves 128 * 127 / 255 = 63.7, kept as 63.
TEST(OverlayModes, IntegerRulesTruncate) {
  struct Case {
    const char* what;
    INT32 mode;
    Px8 d, s;
    int o;
    Px8 want;
  } cases[] = {
      {"screen", QKOVERLAY_SCREEN, Grey(100, 100), Grey(100, 100), 255, Grey(160, 200)},
      {"screen at opacity 0 still adds the alphas", QKOVERLAY_SCREEN, Grey(100, 200), Grey(100, 100), 0,
       Grey(100, 255)},
      {"overlay", QKOVERLAY_OVERLAY, Grey(100), Grey(100), 255, Grey(78)},
      {"overlay first form at 127", QKOVERLAY_OVERLAY, Grey(127), Grey(200), 255, Grey(199)},
      {"overlay second form at 128", QKOVERLAY_OVERLAY, Grey(128), Grey(200), 255, Grey(201)},
      {"hard light", QKOVERLAY_HARDLIGHT, Grey(200), Grey(200), 255, Grey(232)},
      {"hard light first form at 127", QKOVERLAY_HARDLIGHT, Grey(200), Grey(127), 255, Grey(199)},
      {"hard light second form at 128", QKOVERLAY_HARDLIGHT, Grey(200), Grey(128), 255, Grey(201)},
      {"dodge", QKOVERLAY_DODGE, Grey(100), Grey(100), 255, Grey(163, 255)},
      {"dodge keeps 0", QKOVERLAY_DODGE, Grey(0), Grey(255), 255, Grey(0, 255)},
      {"dodge under white", QKOVERLAY_DODGE, Grey(1), Grey(255), 255, Grey(255, 255)},
      {"dodge at opacity 0", QKOVERLAY_DODGE, Grey(100), Grey(255), 0, Grey(100, 255)},
      {"burn keeps the alpha", QKOVERLAY_BURN, Grey(200, 77), Grey(100, 250), 255, Grey(116, 77)},
      {"burn keeps 255", QKOVERLAY_BURN, Grey(255), Grey(0), 255, Grey(255)},
      {"burn under black", QKOVERLAY_BURN, Grey(254), Grey(0), 255, Grey(0)},
      {"burn at opacity 0", QKOVERLAY_BURN, Grey(100), Grey(0), 0, Grey(100)},
      {"cut", QKOVERLAY_CUT, {{90, 120, 200, 150}}, Grey(10, 100), 255, Grey(50, 50)},
      {"cut at opacity 0", QKOVERLAY_CUT, {{90, 120, 200, 150}}, Grey(10, 100), 0, Grey(50, 50)},
      {"difference squared", QKOVERLAY_DIFFERENCESQUARED, Grey(0), Grey(255), 255, Grey(255)},
      {"difference squared of equals", QKOVERLAY_DIFFERENCESQUARED, Grey(77), Grey(77), 255, Grey(0)},
      {"difference at half opacity", QKOVERLAY_DIFFERENCE, Grey(128), Grey(128), 128, Grey(63)},
      {"alphas add up to 255", QKOVERLAY_DIFFERENCE, Grey(0, 250), Grey(0, 10), 255, Grey(0, 255)},
      {"darken takes the lower alpha", QKOVERLAY_DARKEN, Grey(0, 250), Grey(0, 10), 255, Grey(0, 10)},
      {"lighten takes the higher alpha", QKOVERLAY_LIGHTEN, Grey(0, 250), Grey(0, 10), 255, Grey(0, 250)},
  };
  for (const Case& c : cases) {
    const Px8 got = Blend8(c.mode, c.d, c.s, c.o);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got.b[i], c.want.b[i]) << c.what << " channel " << i;
  }
}

TEST(OverlayModes, FloatRules) {
  const auto blend = [](INT32 mode, std::vector<float> d, std::vector<float> s, float o) {
    // Each vector must hold four floats, since its data is read as one tQKPIXEL128.
    Ov(mode).pfnPixelFloat(reinterpret_cast<tQKPIXEL128*>(d.data()), reinterpret_cast<const tQKPIXEL128*>(s.data()), o);
    return d;
  };
  // Dodge under a white source has a divisor of 1/256 and is not clamped; the alphas are.
  std::vector<float> r = blend(QKOVERLAY_DODGE, {0.5f, 0.5f, 0.5f, 0.5f}, {1.0f, 1.0f, 1.0f, 0.75f}, 1.0f);
  EXPECT_EQ(r[0], 128.5f);
  // 0.5 + 0.75 would be 1.25, limited to 1.
  EXPECT_EQ(r[3], 1.0f);
  r = blend(QKOVERLAY_BURN, {0.5f, 0.5f, 0.5f, 0.3f}, {0.0f, 0.0f, 0.0f, 0.9f}, 1.0f);
  // The mirror of the dodge case: 0.5 - 0.5 * 256, with no clamp at 0.
  EXPECT_EQ(r[0], -127.5f);
  EXPECT_EQ(r[3], 0.3f);
  // Cut limits the mixed colours (0.45, 0.25, 0.8) to the new alpha.
  r = blend(QKOVERLAY_CUT, {0.5f, 0.5f, 0.9f, 0.6f}, {0.1f, 0.6f, 0.2f, 0.2f}, 0.5f);
  // Worked out in float rather than written as 0.4f: the comparison is exact, and the rounded
  // difference is not the same float as the literal.
  const float a = 0.6f - 0.2f;
  EXPECT_EQ(r[3], a);
  EXPECT_EQ(r[0], a);
  // The source 0.6 exceeds the destination 0.5, so the difference stops at 0 and half opacity
  // leaves 0.5 * 0.5, which is below the alpha limit.
  EXPECT_EQ(r[1], 0.25f);
  EXPECT_EQ(r[2], a);
  // 0.5 exactly takes the second form; opacity 0 leaves the colour, the alpha follows the rule.
  r = blend(QKOVERLAY_OVERLAY, {0.5f, 0.25f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.25f}, 1.0f);
  EXPECT_EQ(r[0], 0.5f);   // 1 - 2 * (0.5 * 0.5)
  EXPECT_EQ(r[1], 0.25f);  // 2 * (0.25 * 0.5)
  EXPECT_EQ(r[3], 0.75f);
  r = blend(QKOVERLAY_HARDLIGHT, {0.25f, 0.25f, 0.25f, 1.0f}, {0.5f, 0.25f, 0.75f, 1.0f}, 1.0f);
  EXPECT_EQ(r[0], 0.25f);      // 1 - 2 * (0.75 * 0.5)
  EXPECT_EQ(r[1], 0.125f);     // 2 * (0.25 * 0.25)
  // The source picks the form here. Picking by the destination, as overlay does, would give 2 *
  // (0.25 * 0.75) = 0.375.
  EXPECT_EQ(r[2], 0.625f);     // 1 - 2 * (0.75 * 0.25)
  // Cut, at index 0, is left out because it limits the colours to the new alpha even at opacity 0:
  // 0.3 would become 0.5 - 0.25 = 0.25.
  for (INT32 mode = QKOVERLAY_SCREEN; mode < QKOVERLAY_COUNT; ++mode) {
    r = blend(mode, {0.3f, 0.6f, 1.7f, 0.5f}, {0.9f, 0.1f, 0.4f, 0.25f}, 0.0f);
    EXPECT_EQ(r[0], 0.3f) << mode;
    // A colour above 1 must come through unclamped.
    EXPECT_EQ(r[2], 1.7f) << mode;
  }
  r = blend(QKOVERLAY_SCREEN, {0.5f, 0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.25f}, 1.0f);
  EXPECT_EQ(r[0], 0.75f);
  EXPECT_EQ(r[3], 0.75f);
  r = blend(QKOVERLAY_DIFFERENCESQUARED, {0.25f, 0.0f, 1.0f, 0.5f}, {0.75f, 0.5f, 1.0f, 0.25f}, 0.5f);
  EXPECT_EQ(r[0], 0.25f);  // 0.25 * 0.5 + 0.5 * 0.25
  EXPECT_EQ(r[1], 0.125f);
  // Equal colours differ by 0, so half of the destination's 1.0 remains.
  EXPECT_EQ(r[2], 0.5f);
}

TEST(OverlayModes, SpansEqualPixelCallsAndStayInTheirRun) {
  for (INT32 mode = 0; mode < QKOVERLAY_COUNT; ++mode) {
    const tQKOVERLAY& ov = Ov(mode);
    // Zero and negative counts must change nothing; 5 and 9 leave a rest after groups of four.
    for (INT32 count : {0, -4, 5, 9}) {
      tQKPIXEL32 d8[12], s8[12], want8[12];
      tQKPIXEL128 df[12], sf[12], wantf[12];
      for (int i = 0; i < 48; ++i) {
        reinterpret_cast<BYTE*>(d8)[i] = BYTE(i * 53 + 7), reinterpret_cast<BYTE*>(s8)[i] = BYTE(i * 29 + 100);
        reinterpret_cast<float*>(df)[i] = float(i % 11) * 0.1f, reinterpret_cast<float*>(sf)[i] = float(i % 7) * 0.15f;
      }
      // The copies must be taken before the spans overwrite d8 and df.
      std::memcpy(want8, d8, sizeof d8);
      std::memcpy(wantf, df, sizeof df);
      for (INT32 i = 0; i < count; ++i) {
        ov.pfnPixel8(want8 + i, s8 + i, 200);
        ov.pfnPixelFloat(wantf + i, sf + i, 0.7f);
      }
      ov.pfnSpan8(d8, s8, 200, count);
      ov.pfnSpanFloat(df, sf, 0.7f, count);
      // All twelve pixels are compared, so a write past count shows as well.
      EXPECT_EQ(std::memcmp(d8, want8, sizeof d8), 0) << mode << " " << count;
      // A bitwise comparison: the float span must round exactly as the single-pixel function does.
      EXPECT_EQ(std::memcmp(df, wantf, sizeof df), 0) << mode << " " << count;
    }
  }
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(OverlayTable, LookupsByIndexAndGuid) {
  EXPECT_EQ(QkOverlay_GetCompositorCount(), 10);
  EXPECT_EQ(QkOverlay_GetCompositor(-1), nullptr);
  EXPECT_EQ(QkOverlay_GetCompositor(10), nullptr);
  for (INT32 i = 0; i < 10; ++i) {
    GUID g = {};
    ASSERT_EQ(QkOverlay_GetCompositorGUID(i, &g), 1);
    // Getting i back for each entry also proves that no two entries share a GUID.
    EXPECT_EQ(QkOverlay_GetCompositorIndex(&g), i);
    EXPECT_EQ(QkOverlay_GetCompositor(&g), QkOverlay_GetCompositor(i));
    GUID info;
    // A null name with size 0 asks for the GUID alone.
    EXPECT_EQ(QkOverlay_GetCompositor(i)->pfnGetInfo(nullptr, 0, &info), S_OK);
    EXPECT_TRUE(SameGuid(info, g));
  }
  const GUID last = {0x7826F660, 0x88F0, 0x4E70, {0x8D, 0x41, 0x08, 0xBF, 0x0E, 0xE7, 0x99, 0x92}};
  EXPECT_EQ(QkOverlay_GetCompositorIndex(&last), 9);
  const GUID overlay = {0x4D6F7103, 0x7B51, 0x427E, {0x89, 0x4A, 0xD1, 0x96, 0x81, 0x73, 0x4F, 0x4D}};
  EXPECT_EQ(QkOverlay_GetCompositorIndex(&overlay), 2);
  const GUID zero = {};
  EXPECT_EQ(QkOverlay_GetCompositorIndex(&zero), -1);
  EXPECT_EQ(QkOverlay_GetCompositor(&zero), nullptr);
  // Null GUID pointers: nothing found, nothing written.
  EXPECT_EQ(QkOverlay_GetCompositorIndex(nullptr), -1);
  EXPECT_EQ(QkOverlay_GetCompositor(static_cast<const GUID*>(nullptr)), nullptr);
  // The result tells whether the index exists, so it is 1 even with nowhere to write the GUID.
  EXPECT_EQ(QkOverlay_GetCompositorGUID(3, nullptr), 1);
  GUID untouched = last;
  EXPECT_EQ(QkOverlay_GetCompositorGUID(10, &untouched), 0);
  EXPECT_EQ(QkOverlay_GetCompositorGUID(-1, &untouched), 0);
  EXPECT_TRUE(SameGuid(untouched, last));
}

TEST(OverlayTable, NamesAreCutToTheBuffer) {
  const char* english[] = {"Cut",    "Screen",  "Overlay", "Hard Light", "Dodge",
                           "Burn",   "Darken",  "Lighten", "Difference", "Difference Squared"};
  for (INT32 i = 0; i < 10; ++i) {
    WCHAR name[64];
    ASSERT_EQ(QkOverlay_GetCompositor(i)->pfnGetInfo(name, 64, nullptr), S_OK);
    EXPECT_EQ(std::u16string(name), std::u16string(english[i], english[i] + std::strlen(english[i]))) << i;
  }
  const tQKOVERLAY& screen = Ov(QKOVERLAY_SCREEN);
  WCHAR buf[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
  // The size counts the terminator: 4 leaves room for three letters and the zero.
  EXPECT_EQ(screen.pfnGetInfo(buf, 4, nullptr), S_OK);
  EXPECT_EQ(std::u16string(buf), u"Scr");
  EXPECT_EQ(buf[4], u'x');
  EXPECT_EQ(screen.pfnGetInfo(buf, 1, nullptr), S_OK);
  EXPECT_EQ(buf[0], 0);
  // The 'c' is left from the previous call; with size 1 only the terminator is written.
  EXPECT_EQ(buf[1], u'c');
  buf[0] = u'q';
  GUID g = {};
  // With size 0 not even a terminator is written, yet the GUID is still filled in.
  EXPECT_EQ(screen.pfnGetInfo(buf, 0, &g), S_OK);
  EXPECT_EQ(buf[0], u'q');
  EXPECT_EQ(g.Data1, 0xFF881323u);
}

}  // namespace

// Stretching and special blits, with pixman as the oracle where it does the same job: copies,
// nearest-neighbour scaling and alpha blending; then mirroring, DIB sources, masks, rotations,
// transparent colours and gradients.
#include <pixman.h>

#include <random>

#include "ui_fixture.h"

namespace {

// A 32-bit top-down DIB filled with random pixels.
void Randomize(Dib& d, uint32_t seed, bool alpha = false) {
  std::mt19937 rng(seed);
  auto* px = reinterpret_cast<uint32_t*>(d.bits);
  for (int i = 0; i < d.width * d.height; ++i) px[i] = alpha ? rng() : (rng() & 0xFFFFFF);
}

pixman_image_t* Image(Dib& d) {
  return pixman_image_create_bits(PIXMAN_a8r8g8b8, d.width, d.height, reinterpret_cast<uint32_t*>(d.bits), d.stride);
}

}  // namespace

TEST(StretchVsPixman, CopiesAndNearestScalingMatch) {
  struct Size {
    int sw, sh, dw, dh;
  } sizes[] = {{16, 16, 16, 16}, {7, 5, 23, 11}, {40, 30, 13, 7}, {9, 9, 10, 8}, {64, 3, 5, 17}, {3, 2, 300, 200}};
  for (const Size& z : sizes) {
    Dib src(z.sw, z.sh, 32), ours(z.dw, z.dh, 32), oracle(z.dw, z.dh, 32);
    Randomize(src, uint32_t(z.sw * 31 + z.dh));
    SetStretchBltMode(ours.dc, COLORONCOLOR);
    ASSERT_TRUE(StretchBlt(ours.dc, 0, 0, z.dw, z.dh, src.dc, 0, 0, z.sw, z.sh, SRCCOPY));
    pixman_image_t *s = Image(src), *d = Image(oracle);
    pixman_transform_t t;
    pixman_transform_init_scale(&t, pixman_fixed_t((int64_t(z.sw) << 16) / z.dw),
                                pixman_fixed_t((int64_t(z.sh) << 16) / z.dh));
    pixman_image_set_transform(s, &t);
    pixman_image_set_filter(s, PIXMAN_FILTER_NEAREST, nullptr, 0);
    pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, z.dw, z.dh);
    pixman_image_unref(s);
    pixman_image_unref(d);
    EXPECT_EQ(std::memcmp(ours.bits, oracle.bits, ours.Bytes()), 0) << z.sw << "x" << z.sh << " to " << z.dw << "x" << z.dh;
  }
  // An unscaled copy at an offset: BitBlt against pixman's blt.
  Dib src(50, 40, 32), ours(60, 60, 32), oracle(60, 60, 32);
  Randomize(src, 3, true);
  Randomize(ours, 4, true);
  std::memcpy(oracle.bits, ours.bits, ours.Bytes());
  ASSERT_TRUE(BitBlt(ours.dc, 13, 7, 40, 30, src.dc, 5, 6, SRCCOPY));
  pixman_blt(reinterpret_cast<uint32_t*>(src.bits), reinterpret_cast<uint32_t*>(oracle.bits), src.stride / 4,
             oracle.stride / 4, 32, 32, 5, 6, 13, 7, 40, 30);
  EXPECT_EQ(std::memcmp(ours.bits, oracle.bits, ours.Bytes()), 0);
}

TEST(StretchVsPixman, AlphaBlendMatchesOverWithinOne) {
  for (BYTE constant : {BYTE(255), BYTE(128), BYTE(7)}) {
    Dib src(24, 16, 32), ours(24, 16, 32), oracle(24, 16, 32);
    // Premultiplied source pixels.
    std::mt19937 rng(constant);
    auto* px = reinterpret_cast<uint32_t*>(src.bits);
    for (int i = 0; i < 24 * 16; ++i) {
      uint32_t a = rng() & 255, r = (rng() & 255) * a / 255, g = (rng() & 255) * a / 255, b = (rng() & 255) * a / 255;
      px[i] = a << 24 | r << 16 | g << 8 | b;
    }
    Randomize(ours, 11, true);
    std::memcpy(oracle.bits, ours.bits, ours.Bytes());
    BLENDFUNCTION bf = {AC_SRC_OVER, 0, constant, AC_SRC_ALPHA};
    ASSERT_TRUE(AlphaBlend(ours.dc, 0, 0, 24, 16, src.dc, 0, 0, 24, 16, bf));
    pixman_image_t *s = Image(src), *d = Image(oracle);
    pixman_color_t c = {0, 0, 0, uint16_t(constant * 257)};
    pixman_image_t* m = pixman_image_create_solid_fill(&c);
    pixman_image_composite32(PIXMAN_OP_OVER, s, m, d, 0, 0, 0, 0, 0, 0, 24, 16);
    pixman_image_unref(s);
    pixman_image_unref(d);
    pixman_image_unref(m);
    int worst = 0;
    for (size_t i = 0; i < ours.Bytes(); ++i) worst = std::max(worst, std::abs(int(ours.bits[i]) - int(oracle.bits[i])));
    EXPECT_LE(worst, 1) << "constant alpha " << int(constant);
  }
  // Bad blend functions and a source rectangle outside the source fail.
  Dib a(4, 4, 32), b(4, 4, 32);
  BLENDFUNCTION bad = {1, 0, 255, 0};
  EXPECT_FALSE(AlphaBlend(a.dc, 0, 0, 4, 4, b.dc, 0, 0, 4, 4, bad));
  BLENDFUNCTION ok = {AC_SRC_OVER, 0, 255, 0};
  EXPECT_FALSE(AlphaBlend(a.dc, 0, 0, 4, 4, b.dc, 1, 0, 4, 4, ok));
  EXPECT_FALSE(AlphaBlend(a.dc, 0, 0, -4, 4, b.dc, 0, 0, 4, 4, ok));
}

TEST(Stretch, MirrorsWhereTheSignsDiffer) {
  Dib src(4, 1, 32), dst(4, 2, 32);
  for (int x = 0; x < 4; ++x) SetPixel(src.dc, x, 0, RGB(x * 50, 0, 0));
  ASSERT_TRUE(StretchBlt(dst.dc, 3, 0, -4, 1, src.dc, 0, 0, 4, 1, SRCCOPY));
  EXPECT_EQ(GetPixel(dst.dc, 0, 0), RGB(150, 0, 0));
  EXPECT_EQ(GetPixel(dst.dc, 3, 0), RGB(0, 0, 0));
  ASSERT_TRUE(StretchBlt(dst.dc, 0, 1, 4, 1, src.dc, 3, 0, -4, 1, SRCCOPY));
  EXPECT_EQ(GetPixel(dst.dc, 0, 1), RGB(150, 0, 0));
  // Shrinking in the default mode ANDs the pixels that fall together.
  Dib two(2, 1, 32), one(1, 1, 32);
  SetPixel(two.dc, 0, 0, RGB(0xF0, 0xFF, 0x0F));
  SetPixel(two.dc, 1, 0, RGB(0x3C, 0x0F, 0xFF));
  StretchBlt(one.dc, 0, 0, 1, 1, two.dc, 0, 0, 2, 1, SRCCOPY);
  EXPECT_EQ(GetPixel(one.dc, 0, 0), RGB(0x30, 0x0F, 0x0F));
  SetStretchBltMode(one.dc, WHITEONBLACK);
  StretchBlt(one.dc, 0, 0, 1, 1, two.dc, 0, 0, 2, 1, SRCCOPY);
  EXPECT_EQ(GetPixel(one.dc, 0, 0), RGB(0xFC, 0xFF, 0xFF));
  SetStretchBltMode(one.dc, HALFTONE);
  StretchBlt(one.dc, 0, 0, 1, 1, two.dc, 0, 0, 2, 1, SRCCOPY);
  EXPECT_EQ(GetPixel(one.dc, 0, 0), RGB(0x96, 0x87, 0x87));
}

TEST(Stretch, DibSourcesCountRowsFromTheBottom) {
  // A bottom-up 2 x 3 DIB: rows in memory from the bottom.
  std::vector<uint8_t> info(sizeof(BITMAPINFOHEADER));
  auto* bi = reinterpret_cast<BITMAPINFO*>(info.data());
  bi->bmiHeader = {sizeof(BITMAPINFOHEADER), 2, 3, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  const uint32_t bits[6] = {0x000001, 0x000002, 0x000003, 0x000004, 0x000005, 0x000006};
  Dib d(2, 3, 32);
  // The source rectangle's y counts from the bottom: y 0 height 1 is the bottom row.
  EXPECT_EQ(StretchDIBits(d.dc, 0, 0, 2, 1, 0, 0, 2, 1, bits, bi, DIB_RGB_COLORS, SRCCOPY), 1);
  EXPECT_EQ(GetPixel(d.dc, 1, 0), RGB(0, 0, 2));
  EXPECT_EQ(StretchDIBits(d.dc, 0, 0, 2, 3, 0, 0, 2, 3, bits, bi, DIB_RGB_COLORS, SRCCOPY), 3);
  EXPECT_EQ(GetPixel(d.dc, 0, 0), RGB(0, 0, 5));
  EXPECT_EQ(GetPixel(d.dc, 0, 2), RGB(0, 0, 1));
  // SetDIBitsToDevice with a band of two scan lines from line 1.
  PatBlt(d.dc, 0, 0, 2, 3, BLACKNESS);
  EXPECT_EQ(SetDIBitsToDevice(d.dc, 0, 0, 2, 3, 0, 0, 1, 2, bits + 2, bi, DIB_RGB_COLORS), 2);
  EXPECT_EQ(GetPixel(d.dc, 0, 1), RGB(0, 0, 3));  // scan line 1 is the middle row
  EXPECT_EQ(GetPixel(d.dc, 0, 0), RGB(0, 0, 5));
  EXPECT_EQ(GetPixel(d.dc, 0, 2), 0u);  // line 0 was not given
  EXPECT_EQ(StretchDIBits(d.dc, 0, 0, 2, 3, 0, 0, 2, 3, nullptr, bi, DIB_RGB_COLORS, SRCCOPY), 0);
  bi->bmiHeader.biBitCount = 3;
  EXPECT_EQ(StretchDIBits(d.dc, 0, 0, 2, 3, 0, 0, 2, 3, bits, bi, DIB_RGB_COLORS, SRCCOPY), 0);
}

TEST(SpecialBlits, MaskPlgTransparentAndGradients) {
  Dib src(4, 4, 32), dst(4, 4, 32);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) SetPixel(src.dc, x, y, RGB(x * 60, y * 60, 9));
  // MaskBlt: where the mask is 1 the foreground operation, else the background one.
  const BYTE maskBits[8] = {0xA0, 0, 0x50, 0, 0xA0, 0, 0x50, 0};
  HBITMAP mask = CreateBitmap(4, 4, 1, 1, maskBits);
  PatBlt(dst.dc, 0, 0, 4, 4, WHITENESS);
  ASSERT_TRUE(MaskBlt(dst.dc, 0, 0, 4, 4, src.dc, 0, 0, mask, 0, 0, MAKEROP4(SRCCOPY, 0x00AA0029)));
  EXPECT_EQ(GetPixel(dst.dc, 0, 0), RGB(0, 0, 9));
  EXPECT_EQ(GetPixel(dst.dc, 1, 0), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(dst.dc, 1, 1), RGB(60, 60, 9));
  HBITMAP colour = CreateBitmap(4, 4, 1, 32, nullptr);
  EXPECT_FALSE(MaskBlt(dst.dc, 0, 0, 4, 4, src.dc, 0, 0, colour, 0, 0, SRCCOPY));
  DeleteObject(colour);
  // PlgBlt, a quarter turn clockwise: the source's top row becomes the right column.
  const POINT quarter[3] = {{4, 0}, {4, 4}, {0, 0}};
  ASSERT_TRUE(PlgBlt(dst.dc, quarter, src.dc, 0, 0, 4, 4, nullptr, 0, 0));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(GetPixel(dst.dc, 3, i), RGB(i * 60, 0, 9)) << i;
    EXPECT_EQ(GetPixel(dst.dc, 3 - i, 0), RGB(0, i * 60, 9)) << i;
  }
  const POINT half[3] = {{4, 4}, {0, 4}, {4, 0}};
  ASSERT_TRUE(PlgBlt(dst.dc, half, src.dc, 0, 0, 4, 4, nullptr, 0, 0));
  EXPECT_EQ(GetPixel(dst.dc, 3, 3), RGB(0, 0, 9));
  EXPECT_EQ(GetPixel(dst.dc, 0, 3), RGB(180, 0, 9));
  DeleteObject(mask);
  // TransparentBlt leaves the key colour out, also when stretching.
  PatBlt(dst.dc, 0, 0, 4, 4, BLACKNESS);
  SetPixel(src.dc, 1, 1, RGB(255, 0, 255));
  ASSERT_TRUE(TransparentBlt(dst.dc, 0, 0, 4, 4, src.dc, 0, 0, 2, 2, RGB(255, 0, 255)));
  EXPECT_EQ(GetPixel(dst.dc, 2, 2), 0u);
  EXPECT_EQ(GetPixel(dst.dc, 3, 3), 0u);
  EXPECT_EQ(GetPixel(dst.dc, 1, 1), RGB(0, 0, 9));
  EXPECT_FALSE(TransparentBlt(dst.dc, 0, 0, -4, 4, src.dc, 0, 0, 2, 2, 0));
  // A monochrome source takes the destination's text (0) and background (1) colours first, and
  // the key is compared with those: keyed by the background colour, its set bits stay out.
  {
    const BYTE rows[4] = {0x40, 0, 0x80, 0};
    HBITMAP mono = CreateBitmap(2, 2, 1, 1, rows);
    HDC monoDc = CreateCompatibleDC(nullptr);
    HGDIOBJ oldMono = SelectObject(monoDc, mono);
    PatBlt(dst.dc, 0, 0, 4, 4, BLACKNESS);
    SetTextColor(dst.dc, RGB(255, 0, 0));
    SetBkColor(dst.dc, RGB(0, 255, 0));
    ASSERT_TRUE(TransparentBlt(dst.dc, 0, 0, 2, 2, monoDc, 0, 0, 2, 2, RGB(0, 255, 0)));
    EXPECT_EQ(GetPixel(dst.dc, 0, 0), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(dst.dc, 1, 0), 0u);
    EXPECT_EQ(GetPixel(dst.dc, 0, 1), 0u);
    EXPECT_EQ(GetPixel(dst.dc, 1, 1), RGB(255, 0, 0));
    SelectObject(monoDc, oldMono);
    DeleteDC(monoDc);
    DeleteObject(mono);
  }
  // GradientFill: a horizontal ramp from black to red over 4 pixels, a vertical one, a triangle.
  TRIVERTEX v[2] = {{0, 0, 0, 0, 0, 0}, {4, 4, 0xFF00, 0, 0, 0}};
  GRADIENT_RECT gr = {0, 1};
  ASSERT_TRUE(GradientFill(dst.dc, v, 2, &gr, 1, GRADIENT_FILL_RECT_H));
  EXPECT_EQ(GetPixel(dst.dc, 0, 2), RGB(0, 0, 0));
  EXPECT_EQ(GetPixel(dst.dc, 2, 2), RGB(127, 0, 0));
  EXPECT_EQ(GetPixel(dst.dc, 3, 0), RGB(191, 0, 0));
  ASSERT_TRUE(GradientFill(dst.dc, v, 2, &gr, 1, GRADIENT_FILL_RECT_V));
  EXPECT_EQ(GetPixel(dst.dc, 3, 2), RGB(127, 0, 0));
  TRIVERTEX tv[3] = {{0, 0, 0xFF00, 0, 0, 0}, {4, 0, 0xFF00, 0, 0, 0}, {0, 4, 0xFF00, 0, 0, 0}};
  GRADIENT_TRIANGLE tri = {0, 1, 2};
  PatBlt(dst.dc, 0, 0, 4, 4, BLACKNESS);
  ASSERT_TRUE(GradientFill(dst.dc, tv, 3, &tri, 1, GRADIENT_FILL_TRIANGLE));
  EXPECT_EQ(GetPixel(dst.dc, 0, 0), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(dst.dc, 3, 3), 0u);
  GRADIENT_RECT badRect = {0, 7};
  EXPECT_FALSE(GradientFill(dst.dc, v, 2, &badRect, 1, GRADIENT_FILL_RECT_H));
  EXPECT_FALSE(GradientFill(dst.dc, v, 2, &gr, 1, 5));
}

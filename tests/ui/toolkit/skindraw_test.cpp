// Skin colouring and drawing: the grey ramps, blends and similar colours, tiling (against pixman's
// repeating source), stretching with fixed ends, masks, skinned edges and GDI drawing into DIBs.
#include <gtest/gtest.h>
#include <pixman.h>

#include <cstring>
#include <vector>

#include "platform/ui/uitest.h"
#include "ui/toolkit/qkskin.h"
#include "ui/toolkit/qkuidraw.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

DWORD SdRgb(COLORREF c) { return (DWORD)GetRValue(c) << 16 | (DWORD)GetGValue(c) << 8 | GetBValue(c); }

// An 8-bit DIB whose 256 table entries are the greys 0..255.
std::vector<BYTE> GreyDib8() {
  std::vector<BYTE> d(40 + 256 * 4 + 4);
  BITMAPINFOHEADER h = {};
  h.biSize = 40;
  h.biWidth = 1;
  h.biHeight = 1;
  h.biPlanes = 1;
  h.biBitCount = 8;
  std::memcpy(d.data(), &h, 40);
  for (int i = 0; i < 256; ++i) d[40 + 4 * i] = d[41 + 4 * i] = d[42 + 4 * i] = (BYTE)i;
  return d;
}

COLORREF Entry(const std::vector<BYTE>& d, int i) { return RGB(d[42 + 4 * i], d[41 + 4 * i], d[40 + 4 * i]); }

// A 32-bit packed DIB, bottom-up, pixels given top row first as 0x00RRGGBB (alpha 255).
std::vector<BYTE> Dib32(int w, int h, const std::vector<DWORD>& topDown) {
  std::vector<BYTE> d(40 + (size_t)w * h * 4);
  BITMAPINFOHEADER bih = {};
  bih.biSize = 40;
  bih.biWidth = w;
  bih.biHeight = h;
  bih.biPlanes = 1;
  bih.biBitCount = 32;
  std::memcpy(d.data(), &bih, 40);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const DWORD v = topDown[(size_t)y * w + x] | 0xFF000000u;
      std::memcpy(d.data() + 40 + ((size_t)(h - 1 - y) * w + x) * 4, &v, 4);
    }
  return d;
}

// A distinct colour for every pixel of a 16 x 16 picture.
std::vector<DWORD> Pattern16() {
  std::vector<DWORD> px(256);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) px[y * 16 + x] = (DWORD)(x * 16) << 16 | (DWORD)(y * 16) << 8 | (DWORD)(x ^ y);
  return px;
}

class SkinCanvas {
 public:
  SkinCanvas(int w, int h, COLORREF fill = RGB(255, 255, 255)) : w_(w), h_(h) {
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ = CreateBitmap(w, h, 1, 32, nullptr);
    old_ = SelectObject(dc_, bitmap_);
    Fill(fill);
  }
  ~SkinCanvas() {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  void Fill(COLORREF c) {
    HBRUSH b = CreateSolidBrush(c);
    const RECT all = {0, 0, w_, h_};
    FillRect(dc_, &all, b);
    DeleteObject(b);
  }
  std::vector<DWORD> Pixels() const {
    std::vector<DWORD> px((size_t)w_ * h_);
    QkUi_ReadPixels(dc_, 0, 0, w_, h_, px.data());
    return px;
  }
  HDC dc() const { return dc_; }

 private:
  int w_, h_;
  HDC dc_;
  HBITMAP bitmap_;
  HGDIOBJ old_;
};

class SkinDraw : public ::testing::Test {
 protected:
  void SetUp() override { QkUIColors_Init(TRUE); }
  void TearDown() override {
    QkUIColors_Init(FALSE);
    QkUIColors_Init(TRUE);
    QkUi_ResetState();
  }
};

TEST_F(SkinDraw, GreyRampsThroughShadowAndFace) {
  QkSetUIColor(COLOR_BTNSHADOW, RGB(100, 50, 0));
  QkSetUIColor(COLOR_BTNFACE, RGB(200, 150, 250));
  const struct {
    int entry;
    COLORREF colour;
  } ramp[] = {{0, RGB(0, 0, 0)},         {64, RGB(49, 24, 0)},     {128, RGB(100, 50, 0)},
              {160, RGB(149, 99, 123)},  {191, RGB(196, 146, 242)}, {192, RGB(200, 150, 250)},
              {224, RGB(227, 202, 252)}, {254, RGB(253, 251, 254)}, {255, RGB(255, 255, 255)}};
  for (BACK_TYPE type : {BACK_TYPE_FACE, BACK_TYPE_DIALOG}) {
    std::vector<BYTE> d = GreyDib8();
    tQKSKINPALETTE* saved = nullptr;
    QkSkin_Colorize(reinterpret_cast<BITMAPINFO*>(d.data()), &saved, type, FALSE);
    for (const auto& r : ramp) EXPECT_EQ(Entry(d, r.entry), r.colour) << type << " " << r.entry;
    // Any other type restores the table as loaded and leaves it so.
    QkSkin_Colorize(reinterpret_cast<BITMAPINFO*>(d.data()), &saved, (BACK_TYPE)5, FALSE);
    EXPECT_EQ(d, GreyDib8());
    LocalFree(saved);
  }
}

TEST_F(SkinDraw, MagentaKeptOrRampedAndOtherDepthsUntouched) {
  QkSetUIColor(COLOR_BTNSHADOW, RGB(100, 50, 0));
  QkSetUIColor(COLOR_BTNFACE, RGB(200, 150, 250));
  for (BOOL keep : {TRUE, FALSE}) {
    std::vector<BYTE> d = GreyDib8();
    d[40 + 4 * 7] = 255, d[41 + 4 * 7] = 0, d[42 + 4 * 7] = 255;  // entry 7 magenta
    tQKSKINPALETTE* saved = nullptr;
    QkSkin_Colorize(reinterpret_cast<BITMAPINFO*>(d.data()), &saved, BACK_TYPE_FACE, keep);
    // (255 + 0 + 255) / 3 = 170 on the ramp between shadow and face.
    EXPECT_EQ(Entry(d, 7), keep ? RGB(255, 0, 255) : RGB(164, 114, 161)) << keep;
    LocalFree(saved);
  }
  // biClrUsed limits the entries; a 24-bit DIB has none to colour.
  std::vector<BYTE> d = GreyDib8();
  reinterpret_cast<BITMAPINFOHEADER*>(d.data())->biClrUsed = 100;
  tQKSKINPALETTE* saved = nullptr;
  QkSkin_Colorize(reinterpret_cast<BITMAPINFO*>(d.data()), &saved, BACK_TYPE_FACE, FALSE);
  EXPECT_EQ(Entry(d, 99), RGB(76, 38, 0));
  EXPECT_EQ(Entry(d, 100), RGB(100, 100, 100));
  LocalFree(saved);
  std::vector<BYTE> d24 = Dib32(2, 1, {0x808080, 0x404040});
  reinterpret_cast<BITMAPINFOHEADER*>(d24.data())->biBitCount = 24;
  const std::vector<BYTE> before = d24;
  saved = nullptr;
  QkSkin_Colorize(reinterpret_cast<BITMAPINFO*>(d24.data()), &saved, BACK_TYPE_FACE, FALSE);
  EXPECT_EQ(d24, before);
  EXPECT_EQ(saved, nullptr);
}

TEST_F(SkinDraw, HighlightAnchors) {
  QkSetUIColor(COLOR_BTNSHADOW, RGB(100, 50, 0));
  const struct {
    COLORREF highlight;
    int pA, pB;
    COLORREF a, b;
  } cases[] = {
      // A = the average of highlight and shadow (lightness within 20 of the shadow's), B = 1.5 A.
      {RGB(0, 0, 200), 128, 192, RGB(50, 25, 100), RGB(75, 37, 150)},
      // A as dark as the shadow and close to it: the anchors move to 110 and 180.
      {RGB(100, 50, 0), 110, 180, RGB(100, 50, 0), RGB(150, 75, 0)},
      // A much lighter: scaled to the shadow's lightness.
      {RGB(255, 255, 255), 128, 192, RGB(58, 50, 41), RGB(87, 75, 61)},
  };
  for (const auto& c : cases) {
    QkSetUIColor(COLOR_HIGHLIGHT, c.highlight);
    std::vector<BYTE> d = GreyDib8();
    tQKSKINPALETTE* saved = nullptr;
    QkSkin_Colorize(reinterpret_cast<BITMAPINFO*>(d.data()), &saved, BACK_TYPE_HIGHLIGHT, FALSE);
    EXPECT_EQ(Entry(d, c.pA), c.a) << std::hex << c.highlight;
    EXPECT_EQ(Entry(d, c.pB), c.b) << std::hex << c.highlight;
    LocalFree(saved);
  }
}

TEST_F(SkinDraw, BlendsAndSimilarColours) {
  const struct {
    COLORREF a, b;
    int alpha;
    BOOL adaptive;
    COLORREF result;
  } blends[] = {
      {RGB(0, 0, 0), RGB(255, 255, 255), 0, FALSE, RGB(0, 0, 0)},
      {RGB(0, 0, 0), RGB(255, 255, 255), 128, FALSE, RGB(128, 128, 128)},
      {RGB(0, 0, 0), RGB(255, 255, 255), 255, FALSE, RGB(255, 255, 255)},
      {RGB(10, 10, 10), RGB(30, 30, 30), 0, TRUE, RGB(30, 30, 30)},  // close colours: b
      {RGB(10, 10, 10), RGB(40, 40, 40), 0, TRUE, RGB(37, 37, 37)},  // alpha raised to 226
  };
  for (const auto& c : blends) EXPECT_EQ(QkSkin_BlendColor(c.a, c.b, c.alpha, c.adaptive), c.result) << c.alpha;

  const BYTE white[3] = {255, 255, 255};
  const struct {
    COLORREF colour;
    int step;
    BOOL proportional;
    QKSKIN_CSC mode;
    const BYTE* reference;
    float weight;
    COLORREF result;
  } similar[] = {
      // The lighter candidate moves only 5 per channel: the darker one wins.
      {RGB(250, 250, 250), 40, FALSE, QKSKIN_CSC_LIGHTERORDARKER, nullptr, 0.5f, RGB(210, 210, 210)},
      {RGB(250, 250, 250), 40, FALSE, QKSKIN_CSC_SAMEORLIGHTER, nullptr, 0.5f, RGB(250, 250, 250)},
      {RGB(20, 20, 20), 40, FALSE, QKSKIN_CSC_DARKERORSAME, nullptr, 0.5f, RGB(20, 20, 20)},
      {RGB(20, 20, 20), 40, FALSE, (QKSKIN_CSC)9, nullptr, 0.5f, RGB(20, 20, 20)},
      // The lighter candidate equals the reference: the darker wins (scores beyond 32 bits).
      {RGB(160, 160, 160), 100, FALSE, QKSKIN_CSC_LIGHTERORDARKER, white, 0.5f, RGB(60, 60, 60)},
      // Proportional steps follow the largest channel (40, 20, 10).
      {RGB(200, 100, 50), 40, TRUE, QKSKIN_CSC_LIGHTERORDARKER, nullptr, 0.5f, RGB(240, 120, 60)},
      {RGB(200, 100, 50), 40, TRUE, QKSKIN_CSC_LIGHTERORDARKER, nullptr, 0.1f, RGB(171, 85, 42)},
  };
  for (const auto& c : similar)
    EXPECT_EQ(QkSkin_CreateSimilarColor(c.colour, c.step, c.step, c.step, c.proportional, c.mode, c.reference,
                                        c.weight),
              c.result)
        << std::hex << c.colour << " " << c.mode << " " << c.weight;
}

// The picture pixman's repeating source gives for a w x h area at (x, y) from origin (ox, oy).
std::vector<DWORD> PixmanTiles(const std::vector<DWORD>& tile, int canvasW, int canvasH, int x, int y, int w, int h,
                               int ox, int oy) {
  std::vector<uint32_t> src(tile.begin(), tile.end());
  std::vector<uint32_t> dst((size_t)canvasW * canvasH, 0xFFFFFF);
  pixman_image_t* s = pixman_image_create_bits(PIXMAN_x8r8g8b8, 16, 16, src.data(), 16 * 4);
  pixman_image_t* d = pixman_image_create_bits(PIXMAN_x8r8g8b8, canvasW, canvasH, dst.data(), canvasW * 4);
  pixman_image_set_repeat(s, PIXMAN_REPEAT_NORMAL);
  pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, ox, oy, 0, 0, x, y, w, h);
  pixman_image_unref(s);
  pixman_image_unref(d);
  std::vector<DWORD> out(dst.size());
  for (size_t i = 0; i < dst.size(); ++i) out[i] = dst[i] & 0xFFFFFF;
  return out;
}

TEST_F(SkinDraw, TilingMatchesARepeatingSource) {
  const std::vector<DWORD> tile = Pattern16();
  std::vector<BYTE> dib = Dib32(16, 16, tile);
  const auto* info = reinterpret_cast<const BITMAPINFO*>(dib.data());
  const BYTE* bits = dib.data() + 40;
  const struct {
    int x, y, w, h, ox, oy;
  } cases[] = {{3, 2, 40, 30, 20, 0}, {0, 0, 4, 4, 10, 3}, {5, 1, 4, 4, 20, 0}, {1, 1, 37, 29, -7, -21}};
  for (const auto& c : cases) {
    SkinCanvas canvas(48, 36);
    QkSkin_Draw_TileBlt(canvas.dc(), c.x, c.y, c.w, c.h, c.ox, c.oy, bits, info, DIB_RGB_COLORS, SRCCOPY);
    EXPECT_EQ(canvas.Pixels(), PixmanTiles(tile, 48, 36, c.x, c.y, c.w, c.h, c.ox, c.oy)) << c.ox << "," << c.oy;
  }
  // A skin filled tiled: without a cache, from the cached bitmap and through the cached brush.
  for (int mode = 0; mode < 3; ++mode) {
    tQKSKINBMP skin = {};
    skin.dib = reinterpret_cast<BITMAPINFOHEADER*>(dib.data());
    skin.flags = QKSKIN_TILE | QKSKIN_RESOURCE;
    if (mode == 1) QkSkin_InitCache(&skin, TRUE, 0xFFFFFFFF, 0);
    if (mode == 2) {
      skin.flags |= QKSKIN_BRUSH;
      QkSkin_InitCache(&skin, FALSE, 0xFFFFFFFF, 0);
    }
    SkinCanvas canvas(48, 36);
    const RECT rect = {3, 2, 43, 32};
    const POINT origin = {5, 9};
    QkSkin_Draw_FillRect(canvas.dc(), &rect, &origin, &skin, 0);
    EXPECT_EQ(canvas.Pixels(), PixmanTiles(tile, 48, 36, 3, 2, 40, 30, 5, 9)) << mode;
    skin.flags &= ~QKSKIN_RESOURCE;
    skin.dib = nullptr;  // the pixels are the test's
    QkSkin_Bmp_Free(&skin);
  }
}

TEST_F(SkinDraw, FillsWithoutPixelsAndStretchedFills) {
  // No skin: the plain middle of an edge. A pixel-less skin with a brush: the brush.
  SkinCanvas plain(20, 10), fallback(20, 10);
  RECT r = {2, 2, 18, 8};
  QkSkin_Draw_FillRect(plain.dc(), &r, nullptr, nullptr, 0);
  QkDrawEdge(fallback.dc(), &r, 0, BF_MIDDLE);
  EXPECT_EQ(plain.Pixels(), fallback.Pixels());
  tQKSKINBMP brushOnly = {};
  QkSkin_InitCache(&brushOnly, FALSE, RGB(9, 8, 7), 4);
  EXPECT_TRUE(brushOnly.flags & QKSKIN_BRUSH);
  QkSkin_Draw_FillRect(plain.dc(), &r, nullptr, &brushOnly, 0);
  EXPECT_EQ(plain.Pixels()[5 * 20 + 5], SdRgb(RGB(9, 8, 7)));
  // A hatch brush when asked for.
  brushOnly.flags |= QKSKIN_HATCH;
  QkSkin_InitCache(&brushOnly, FALSE, RGB(9, 8, 7), 2);
  LOGBRUSH lb = {};
  GetObjectW(brushOnly.cached, sizeof lb, &lb);
  EXPECT_EQ(lb.lbStyle, (UINT)BS_HATCHED);
  EXPECT_EQ(lb.lbHatch, 2u);
  QkSkin_Bmp_Free(&brushOnly);

  // Not tiled: the skin from the origin, at most the rectangle's size of it, stretched.
  std::vector<BYTE> dib = Dib32(4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
  tQKSKINBMP skin = {};
  skin.dib = reinterpret_cast<BITMAPINFOHEADER*>(dib.data());
  SkinCanvas canvas(4, 2);
  const RECT two = {0, 0, 2, 2};
  const POINT origin = {1, 0};
  QkSkin_Draw_FillRect(canvas.dc(), &two, &origin, &skin, 0);
  EXPECT_EQ(canvas.Pixels(), (std::vector<DWORD>{2, 3, 0xFFFFFF, 0xFFFFFF, 6, 7, 0xFFFFFF, 0xFFFFFF}));
}

TEST_F(SkinDraw, StretchingKeepsTheEnds) {
  std::vector<DWORD> row(16);
  for (int x = 0; x < 16; ++x) row[x] = (DWORD)(x + 1);
  std::vector<BYTE> dib = Dib32(16, 1, row);
  const auto* info = reinterpret_cast<const BITMAPINFO*>(dib.data());
  const struct {
    int width, end;
    std::vector<DWORD> columns;  // source column + 1 at each pixel
  } cases[] = {
      {8, 0, {1, 2, 3, 4, 5, 6, 7, 8}},           // narrower: cut, not squeezed
      {10, 2, {1, 2, 3, 4, 5, 6, 7, 8, 15, 16}},  // the ends stay, the middle is cut
      {32, 0, {}},                                // wider: stretched (checked below)
  };
  for (const auto& c : cases) {
    SkinCanvas canvas(c.width, 1);
    const RECT rect = {0, 0, c.width, 1};
    EXPECT_TRUE(QkSkin_Draw_StretchHorz(canvas.dc(), &rect, info, c.end));
    const std::vector<DWORD> px = canvas.Pixels();
    if (!c.columns.empty()) EXPECT_EQ(px, c.columns) << c.width;
    else
      for (int x = 0; x < 32; ++x) EXPECT_EQ(px[x], (DWORD)(x / 2 + 1)) << x;
  }
  // Vertically the middle always takes all middle rows.
  std::vector<BYTE> column = Dib32(1, 6, {1, 2, 3, 4, 5, 6});
  SkinCanvas tall(1, 10);
  const RECT rect = {0, 0, 1, 10};
  EXPECT_TRUE(QkSkin_Draw_StretchVert(tall.dc(), &rect, reinterpret_cast<const BITMAPINFO*>(column.data()), 1));
  const std::vector<DWORD> px = tall.Pixels();
  EXPECT_EQ(px.front(), 1u);
  EXPECT_EQ(px.back(), 6u);
  EXPECT_EQ(px[1], 2u);
  EXPECT_EQ(px[8], 5u);
  EXPECT_FALSE(QkSkin_Draw_StretchHorz(tall.dc(), &rect, nullptr, 0));
  EXPECT_FALSE(QkSkin_Draw_StretchVert(tall.dc(), &rect, nullptr, 0));
}

TEST_F(SkinDraw, MasksLeaveMagentaTransparent) {
  std::vector<BYTE> dib = Dib32(4, 1, {0xFF00FF, 0xFF0000, 0xFF00FF, 0x0000FF});
  tQKSKINBMP skin = {};
  skin.dib = reinterpret_cast<BITMAPINFOHEADER*>(dib.data());
  skin.flags = QKSKIN_MASK;
  tQKMASKBMP mask = {};
  QkSkin_Mask_Init(&mask, -1, -1, &skin, 0, FALSE);
  ASSERT_NE(mask.mask, nullptr);
  EXPECT_EQ(mask.width, 4);
  SkinCanvas canvas(4, 1, RGB(0, 255, 0));
  const RECT rect = {0, 0, 4, 1};
  QkSkin_Mask_MaskBlt(canvas.dc(), &rect, &mask, 0, 0);
  EXPECT_EQ(canvas.Pixels(), (std::vector<DWORD>{0x00FF00, 0xFF0000, 0x00FF00, 0x0000FF}));
  // Without the mask flag magenta is drawn.
  skin.flags = 0;
  QkSkin_Mask_Init(&mask, -1, -1, &skin, 0, FALSE);
  EXPECT_EQ(mask.mask, nullptr);
  QkSkin_Mask_MaskBlt(canvas.dc(), &rect, &mask, 0, 0);
  EXPECT_EQ(canvas.Pixels()[0], 0xFF00FFu);
  QkSkin_Mask_Free(&mask);
  EXPECT_EQ(mask.image, nullptr);

  // The scribble strip keeps its cache while the size stays.
  tQKMASKBMP cache = {};
  RECT strip = {0, 0, 10, 1};
  QkSkin_Mask_DrawScribbleStrip(canvas.dc(), &strip, SIZE{1, 0}, &skin, &cache, 0);
  const HBITMAP first = cache.image;
  EXPECT_EQ(cache.width, 10);
  QkSkin_Mask_DrawScribbleStrip(canvas.dc(), &strip, SIZE{1, 0}, &skin, &cache, 0);
  EXPECT_EQ(cache.image, first);
  strip.right = 12;
  QkSkin_Mask_DrawScribbleStrip(canvas.dc(), &strip, SIZE{1, 0}, &skin, &cache, 0);
  EXPECT_EQ(cache.width, 12);
  QkSkin_Mask_Free(&cache);
}

TEST_F(SkinDraw, SilkWithoutASkinIsASunkenStrip) {
  SkinCanvas canvas(100, 20), edge(100, 20);
  const RECT rect = {0, 0, 100, 20};
  tQKMASKBMP cache = {};
  QkSkin_Mask_DrawHorzSilk(canvas.dc(), &rect, SIZE{4, 0}, nullptr, nullptr, &cache, 0);
  // 100 - 32 + 4 wide from 16 - 2, two pixels high around the middle.
  RECT strip = {14, 9, 86, 11};
  QkDrawEdge(edge.dc(), &strip, BDR_SUNKENOUTER, BF_RECT | BF_MIDDLE);
  EXPECT_EQ(canvas.Pixels(), edge.Pixels());
  EXPECT_EQ(cache.image, nullptr);
}

TEST_F(SkinDraw, SkinnedEdgesAndThreeDRectangles) {
  std::vector<BYTE> dib = Dib32(1, 1, {0x123456});
  tQKSKINBMP skin = {};
  skin.dib = reinterpret_cast<BITMAPINFOHEADER*>(dib.data());
  skin.flags = QKSKIN_TILE;
  // A diagonal fill keeps to its triangle (the lower left half here).
  SkinCanvas canvas(10, 10);
  RECT r = {0, 0, 10, 10};
  QkSkin_Draw_DrawEdge(canvas.dc(), &r, 0, BF_DIAGONAL | BF_RIGHT | BF_BOTTOM | BF_MIDDLE, &skin);
  std::vector<DWORD> px = canvas.Pixels();
  EXPECT_EQ(px[9 * 10 + 0], 0x123456u);
  EXPECT_EQ(px[0 * 10 + 9], 0xFFFFFFu);
  // The clip is back afterwards.
  canvas.Fill(RGB(0, 0, 0));
  EXPECT_EQ(canvas.Pixels()[9], 0u);

  SkinCanvas box(6, 4);
  const RECT all = {0, 0, 6, 4};
  SetBkColor(box.dc(), RGB(1, 1, 1));
  QkSkin_Draw_3DRect(box.dc(), &all, BF_RECT | BF_MIDDLE, RGB(0, 0, 200), RGB(0, 200, 0), RGB(200, 0, 0));
  px = box.Pixels();
  EXPECT_EQ(px[0 * 6 + 5], 0x00C800u);  // the light top covers the dark right's corner
  EXPECT_EQ(px[3 * 6 + 0], 0x00C800u);  // the light left covers the dark bottom's
  EXPECT_EQ(px[3 * 6 + 5], 0xC80000u);
  EXPECT_EQ(px[1 * 6 + 2], 0x0000C8u);
  EXPECT_EQ(GetBkColor(box.dc()), RGB(1, 1, 1));
}

TEST_F(SkinDraw, GdiDrawingIntoADibKeepsItsAlpha) {
  for (WORD bits : {32, 24}) {
    std::vector<BYTE> d = Dib32(4, 2, {0x101010, 0x202020, 0x303030, 0x404040, 0x505050, 0x606060, 0x707070, 0x808080});
    auto* h = reinterpret_cast<BITMAPINFOHEADER*>(d.data());
    if (bits == 24) {
      // The same pixels in 24 bits (rows of 12 bytes).
      std::vector<BYTE> d24(40 + 24);
      std::memcpy(d24.data(), d.data(), 40);
      for (int i = 0; i < 8; ++i) std::memcpy(d24.data() + 40 + 3 * i, d.data() + 40 + 4 * i, 3);
      d = d24;
      h = reinterpret_cast<BITMAPINFOHEADER*>(d.data());
      h->biBitCount = 24;
    } else {
      for (int i = 0; i < 8; ++i) d[43 + 4 * i] = (BYTE)(i * 16);  // distinct alphas
    }
    _qkskin_gdidrawtodib state = {};
    ASSERT_EQ(QkSkin_GDIDrawToDIB_Start(h, &state), S_OK);
    ASSERT_TRUE(state.started);
    EXPECT_EQ(state.rect.right, 4);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    const RECT left = {0, 0, 2, 2};
    FillRect(state.dc, &left, red);
    DeleteObject(red);
    QkSkin_GDIDrawToDIB_End(&state);
    EXPECT_EQ(state.dc, nullptr);
    const int px = bits / 8;
    for (int i = 0; i < 8; ++i) {
      const BYTE* p = d.data() + 40 + px * i;
      const bool painted = (i % 4) < 2;
      EXPECT_EQ(p[2], painted ? 255 : 0x10 * ((i < 4 ? i + 4 : i - 4) + 1)) << bits << " " << i;
      if (bits == 32) { EXPECT_EQ(p[3], i * 16) << i; }
    }
  }
  _qkskin_gdidrawtodib state = {};
  EXPECT_EQ(QkSkin_GDIDrawToDIB_Start(nullptr, &state), E_INVALIDARG);
  QkSkin_GDIDrawToDIB_End(&state);  // nothing to free
}

}  // namespace

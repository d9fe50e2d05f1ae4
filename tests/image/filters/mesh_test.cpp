// The mesh warp: regular meshes reproduce the source (square and oblong grids, several type pairs),
// the blend of two meshes by the key, warped meshes against a Python model of both passes, the
// one-pixel-wide source, and the object's lifecycle and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "image/core/bitmap/qkdibcopy.h"
#include "image/filters/qkmeshwarp.h"
#include "tables_dib.h"

namespace {

using tables_test::Dib;
using tables_test::DibPixels;
using tables_test::PixelOffset;
using tables_test::RandomDib;

std::unique_ptr<tWARP_MESH> MwRegular(int count0, int count1) {
  auto m = std::make_unique<tWARP_MESH>();
  std::memset(m.get(), 0, sizeof *m);
  m->count0 = count0;
  m->count1 = count1;
  for (int i = 0; i < count0; ++i)
    for (int j = 0; j < count1; ++j) {
      m->points[i][j][0] = count1 > 1 ? float(j) / float(count1 - 1) : 0.0f;
      m->points[i][j][1] = count0 > 1 ? float(i) / float(count0 - 1) : 0.0f;
    }
  return m;
}

// A regular mesh moved by a smooth field of the given amplitude (in grid cells).
std::unique_ptr<tWARP_MESH> MwWavy(int n, float amplitude, float phase) {
  auto m = MwRegular(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      m->points[i][j][0] += amplitude / float(n - 1) * std::sin(1.3f * float(i) + 0.7f * float(j) + phase);
      m->points[i][j][1] += amplitude / float(n - 1) * std::cos(0.9f * float(i) - 1.1f * float(j) + 2 * phase);
    }
  return m;
}

TEST(MeshWarp, RegularMeshReproducesTheSource) {
  // Grid steps that are whole pixels: every source position lands on a whole pixel.
  const struct {
    int srcType, dstType;
    int count0, count1;
    LONG dstH;  // negative: top-down
    RECT srcRect, dstRect;
    DWORD flags;
  } cases[] = {
      {QKPT_BGRA8, QKPT_BGRA8, 5, 5, 30, {2, 3, 26, 27}, {4, 1, 28, 25}, 3},
      {QKPT_BGRA8, QKPT_BGRA8, 2, 2, 30, {0, 0, 24, 24}, {0, 0, 24, 24}, 0x20},
      {QKPT_RGBAFLOAT, QKPT_RGBAFLOAT, 9, 9, -28, {0, 0, 24, 24}, {1, 2, 25, 26}, 3},
      {QKPT_RGB24, QKPT_RGBA16, 3, 5, 30, {0, 0, 24, 16}, {3, 3, 27, 19}, 0x20},
      {QKPT_PAL4, QKPT_PAL4, 3, 3, 30, {1, 0, 25, 24}, {3, 2, 27, 26}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.srcType << " -> " << c.dstType << ", grid " << c.count0 << " x " << c.count1);
    const Dib src = RandomDib(c.srcType, 28, 28, 1);
    Dib dst = RandomDib(c.dstType, 30, c.dstH, 2), want = RandomDib(c.dstType, 30, c.dstH, 2);
    CMeshWarp warp;
    ASSERT_EQ(warp.Init(c.count0, c.count1), S_OK);
    ASSERT_EQ(warp.AddMesh(MwRegular(c.count0, c.count1).get()), 1);
    ASSERT_EQ(warp.Render(dst.get(), nullptr, &c.dstRect, src.get(), nullptr, &c.srcRect, c.flags, 0.0), 1);
    ASSERT_EQ(QkDibCopy(want.get(), nullptr, &c.dstRect, 0, src.get(), nullptr, &c.srcRect, 0, c.flags & 0x20, 0, 0),
              S_OK);
    EXPECT_TRUE(DibPixels(dst.get()) == DibPixels(want.get()));
  }
}

TEST(MeshWarp, TheKeyBlendsTheFirstTwoMeshes) {
  const Dib src = RandomDib(QKPT_BGRA8, 40, 32, 3);
  const auto a = MwWavy(6, 0.3f, 0.0f), b = MwWavy(6, 0.35f, 1.0f), third = MwWavy(6, 0.4f, 2.0f);
  const auto render = [&](std::vector<const tWARP_MESH*> meshes, double key) {
    CMeshWarp warp;
    EXPECT_EQ(warp.Init(6, 6), S_OK);
    for (const tWARP_MESH* m : meshes) EXPECT_EQ(warp.AddMesh(m), 1);
    Dib dst = RandomDib(QKPT_BGRA8, 40, 32, 4);
    EXPECT_EQ(warp.Render(dst.get(), nullptr, nullptr, src.get(), nullptr, nullptr, 3, key), 1);
    return DibPixels(dst.get());
  };
  const std::vector<BYTE> onlyA = render({a.get()}, 0.7), onlyB = render({b.get()}, 0.2);
  EXPECT_FALSE(onlyA == onlyB);
  EXPECT_TRUE(render({a.get(), b.get()}, 0.0) == onlyA);
  EXPECT_TRUE(render({a.get(), b.get()}, 1.0) == onlyB);
  EXPECT_TRUE(render({a.get(), b.get(), third.get()}, 1.0) == onlyB);
  // Between and beyond: the points a + (b - a) * key in single precision.
  for (double key : {0.25, 1.5}) {
    auto mid = MwRegular(6, 6);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j)
        for (int k = 0; k < 2; ++k)
          mid->points[i][j][k] = a->points[i][j][k] + (b->points[i][j][k] - a->points[i][j][k]) * float(key);
    EXPECT_TRUE(render({a.get(), b.get()}, key) == render({mid.get()}, 0.0)) << key;
  }
}

// Runs mesh_reference.py for a mesh: the entries of every destination row, upward from the bottom.
std::vector<std::vector<std::string>> MwModel(const tWARP_MESH& m, LONG W, LONG H, LONG w, LONG h) {
  const std::string in = "/tmp/qk_mesh_model_" + std::to_string(getpid()) + ".txt";
  FILE* f = std::fopen(in.c_str(), "w");
  if (!f) return {};
  std::fprintf(f, "%d %d\n", m.count0, m.count1);
  for (int i = 0; i < m.count0; ++i)
    for (int j = 0; j < m.count1; ++j) std::fprintf(f, "%.9g %.9g\n", m.points[i][j][0], m.points[i][j][1]);
  std::fclose(f);
  char cmd[512];
  std::snprintf(cmd, sizeof cmd, "/usr/bin/python3 -I '%s' %ld %ld %ld %ld < '%s'", QK_MESH_REFERENCE, long(W),
                long(H), long(w), long(h), in.c_str());
  FILE* p = popen(cmd, "r");
  std::string text;
  if (p) {
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) text.append(chunk, n);
    if (pclose(p) != 0) text.clear();
  }
  std::remove(in.c_str());
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string l;
  while (std::getline(lines, l)) {
    std::istringstream words(l);
    rows.emplace_back();
    std::string word;
    while (words >> word) rows.back().push_back(word);
  }
  return rows;
}

TEST(MeshWarp, WarpedMeshesPlacePixelsAsTheModel) {
  // Source pixels hold their own coordinates in the source rectangle (16-bit blue u, green v
  // upward); nearest fetches then show where every destination pixel came from. Meshes that bend
  // gently, that cross themselves, and that reach beyond the rectangle; equal and unequal sizes.
  const struct {
    int n;
    float amplitude, phase;
    LONG W, H, w, h;
  } cases[] = {{5, 0.3f, 0.0f, 36, 28, 36, 28}, {8, 0.45f, 1.0f, 33, 27, 25, 39}, {4, 1.6f, 2.0f, 30, 30, 30, 30},
               {3, 0.9f, 3.0f, 31, 21, 40, 12}, {2, 0.2f, 4.0f, 17, 13, 17, 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "grid " << c.n << " amplitude " << c.amplitude);
    const RECT sr = {2, 1, 2 + c.w, 1 + c.h}, dr = {3, 2, 3 + c.W, 2 + c.H};
    Dib src = RandomDib(QKPT_RGBA16, c.w + 4, c.h + 3, 5);
    for (LONG y = sr.top; y < sr.bottom; ++y)
      for (LONG x = sr.left; x < sr.right; ++x) {
        const WORD px[4] = {WORD(x - sr.left), WORD(sr.bottom - 1 - y), 0, 0xFFFF};
        std::memcpy(QkDibPackedBits(src.get()) + PixelOffset(src.get(), x, y), px, 8);
      }
    Dib dst = RandomDib(QKPT_RGBA16, c.W + 6, c.H + 4, 6);
    const std::vector<BYTE> before = DibPixels(dst.get());
    const auto mesh = MwWavy(c.n, c.amplitude, c.phase);
    CMeshWarp warp;
    ASSERT_EQ(warp.Init(c.n, c.n), S_OK);
    ASSERT_EQ(warp.AddMesh(mesh.get()), 1);
    ASSERT_EQ(warp.Render(dst.get(), nullptr, &dr, src.get(), nullptr, &sr, 0, 0.0), 1);
    const auto model = MwModel(*mesh, c.W, c.H, c.w, c.h);
    ASSERT_EQ(model.size(), size_t(c.H)) << "mesh_reference.py did not run";
    const std::vector<BYTE> got = DibPixels(dst.get());
    int moved = 0, cleared = 0, kept = 0;
    for (LONG y = 0; y < c.H + 4; ++y)
      for (LONG x = 0; x < c.W + 6; ++x) {
        const size_t o = PixelOffset(dst.get(), x, y);
        if (!tables_test::Inside(dr, x, y)) {
          ASSERT_EQ(std::memcmp(&got[o], &before[o], 8), 0) << x << "," << y;
          continue;
        }
        const std::string& want = model[size_t(dr.bottom - 1 - y)][size_t(x - dr.left)];
        WORD g[4];
        std::memcpy(g, &got[o], 8);
        if (want == "k") {
          ++kept;
          ASSERT_EQ(std::memcmp(&got[o], &before[o], 8), 0) << x << "," << y;
        } else if (want == "z") {
          ++cleared;
          ASSERT_TRUE(g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0) << x << "," << y;
        } else {
          ++moved;
          const std::string have = std::to_string(g[0]) + "," + std::to_string(g[1]);
          ASSERT_EQ(have, want) << x << "," << y;
          ASSERT_EQ(g[3], 0xFFFF);
        }
      }
    EXPECT_GT(moved, c.W * c.H / 3);
    if (c.amplitude > 1) { EXPECT_GT(kept + cleared, 0); }
  }
}

// The exchange's bilinear weights are truncated: a constant comes back as itself or one below.
bool MwNearConstant(const BYTE* p, const BYTE* c) {
  for (int k = 0; k < 4; ++k)
    if (p[k] != c[k] && p[k] + 1 != c[k]) return false;
  return true;
}

TEST(MeshWarp, SamplesStayInsideTheSourceRectangle) {
  // A constant source rectangle framed by brighter pixels, warped by meshes that bend past its
  // edges: no drawn pixel has a channel above the constant's (interpolation never reaches the
  // frame; where the vertical pass blends with intermediate pixels that the horizontal pass left
  // clear, channels only fall). Pixels not drawn keep their value.
  Dib src = RandomDib(QKPT_BGRA8, 30, 26, 11);
  const RECT sr = {3, 2, 27, 23};
  const BYTE inside[4] = {10, 20, 30, 40}, frame[4] = {250, 250, 250, 250};
  for (LONG y = 0; y < 26; ++y)
    for (LONG x = 0; x < 30; ++x)
      std::memcpy(QkDibPackedBits(src.get()) + PixelOffset(src.get(), x, y), tables_test::Inside(sr, x, y) ? inside : frame,
                  4);
  for (float amplitude : {0.4f, 1.5f}) {
    SCOPED_TRACE(amplitude);
    CMeshWarp warp;
    ASSERT_EQ(warp.Init(5, 5), S_OK);
    ASSERT_EQ(warp.AddMesh(MwWavy(5, amplitude, 0.5f).get()), 1);
    Dib dst = RandomDib(QKPT_BGRA8, 33, 29, 12);
    const std::vector<BYTE> before = DibPixels(dst.get());
    ASSERT_EQ(warp.Render(dst.get(), nullptr, nullptr, src.get(), nullptr, &sr, 3, 0), 1);
    const BYTE* d = QkDibPackedBits(dst.get());
    int hits = 0;
    for (size_t i = 0; i < size_t(33 * 29); ++i) {
      if (std::memcmp(d + 4 * i, &before[4 * i], 4) == 0) continue;
      for (int c = 0; c < 4; ++c) ASSERT_LE(d[4 * i + c], inside[c]) << "pixel " << i << " channel " << c;
      hits += MwNearConstant(d + 4 * i, inside);
    }
    EXPECT_GT(hits, 300);
  }
}

TEST(MeshWarp, OnePixelWideSourceBlendsVerticallyOnly) {
  // A regular mesh from a 1-pixel-wide source into a taller column: the horizontal pass has no
  // right neighbour to read and blends rows alone, row r at r times the end-aligned step from the
  // bottom, the last row unblended.
  const LONG h = 9, H = 23;
  const Dib src = RandomDib(QKPT_BGRA8, 1, h, 7);
  Dib dst = RandomDib(QKPT_BGRA8, 1, H, 8);
  CMeshWarp warp;
  ASSERT_EQ(warp.Init(2, 2), S_OK);
  ASSERT_EQ(warp.AddMesh(MwRegular(2, 2).get()), 1);
  ASSERT_EQ(warp.Render(dst.get(), nullptr, nullptr, src.get(), nullptr, nullptr, 0x20, 0), 1);
  const BYTE* s = QkDibPackedBits(src.get());
  const BYTE* d = QkDibPackedBits(dst.get());
  const int64_t step = (h - 1) * 16384 / (H - 1);
  for (LONG r = 0; r < H; ++r) {
    const int64_t y = r * step, sy = y >> 14, fy = y & 16383;
    const BYTE* lo = s + sy * 4;
    const BYTE* hi = r == H - 1 ? lo : lo + 4;
    for (int c = 0; c < 4; ++c) ASSERT_EQ(d[r * 4 + c], (lo[c] * (16384 - fy) + hi[c] * fy) >> 14) << r << " " << c;
  }
}

TEST(MeshWarp, LifecycleAndRefusals) {
  const Dib src = RandomDib(QKPT_BGRA8, 12, 12, 9);
  Dib dst = RandomDib(QKPT_BGRA8, 12, 12, 10);
  const std::vector<BYTE> before = DibPixels(dst.get());
  const auto regular = MwRegular(4, 4);
  CMeshWarp warp;
  // Nothing to draw without a list or a mesh.
  EXPECT_EQ(warp.Render(dst.get(), nullptr, nullptr, src.get(), nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(warp.AddMesh(regular.get()), 0);
  EXPECT_EQ(warp.Init(63, 4), E_INVALIDARG);
  EXPECT_EQ(warp.Init(4, -1), E_INVALIDARG);
  ASSERT_EQ(warp.Init(4, 4), S_OK);
  EXPECT_EQ(warp.Render(dst.get(), nullptr, nullptr, src.get(), nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(warp.AddMesh(nullptr), 0);
  EXPECT_EQ(warp.AddMesh(MwRegular(4, 5).get()), 0);
  EXPECT_EQ(warp.AddMesh(MwRegular(5, 4).get()), 0);
  EXPECT_TRUE(DibPixels(dst.get()) == before);
  ASSERT_EQ(warp.AddMesh(regular.get()), 1);
  // Init again starts a new, empty list.
  ASSERT_EQ(warp.Init(4, 4), S_OK);
  EXPECT_EQ(warp.Render(dst.get(), nullptr, nullptr, src.get(), nullptr, nullptr, 0, 0), 0);
  ASSERT_EQ(warp.AddMesh(MwWavy(4, 0.3f, 0).get()), 1);

  // Copies hold meshes of their own: each renders alone after the other is gone.
  std::vector<BYTE> want;
  {
    Dib d = RandomDib(QKPT_BGRA8, 12, 12, 10);
    ASSERT_EQ(warp.Render(d.get(), nullptr, nullptr, src.get(), nullptr, nullptr, 3, 0), 1);
    want = DibPixels(d.get());
  }
  auto copy = std::make_unique<CMeshWarp>(warp);
  CMeshWarp assigned;
  assigned = warp;
  CMeshWarp& alias = assigned;
  assigned = alias;  // itself
  warp.CleanUp();
  EXPECT_EQ(warp.Render(dst.get(), nullptr, nullptr, src.get(), nullptr, nullptr, 3, 0), 0);
  for (CMeshWarp* w : {copy.get(), &assigned}) {
    Dib d = RandomDib(QKPT_BGRA8, 12, 12, 10);
    ASSERT_EQ(w->Render(d.get(), nullptr, nullptr, src.get(), nullptr, nullptr, 3, 0), 1);
    EXPECT_TRUE(DibPixels(d.get()) == want);
  }
  copy.reset();
  assigned = CMeshWarp();
  EXPECT_EQ(assigned.Render(dst.get(), nullptr, nullptr, src.get(), nullptr, nullptr, 3, 0), 0);

  // Operands: missing headers; a source the preparation refuses (nothing drawn, 1); a destination
  // type the intermediate cannot have (its allocation's refusal).
  CMeshWarp w2;
  ASSERT_EQ(w2.Init(4, 4), S_OK);
  ASSERT_EQ(w2.AddMesh(regular.get()), 1);
  EXPECT_EQ(w2.Render(nullptr, nullptr, nullptr, src.get(), nullptr, nullptr, 0, 0), E_POINTER);
  BITMAPINFOHEADER odd = *src.get();
  odd.biBitCount = 7;
  EXPECT_EQ(w2.Render(dst.get(), nullptr, nullptr, &odd, QkDibPackedBits(src.get()), nullptr, 0, 0), 1);
  const RECT empty = {20, 20, 30, 30};
  EXPECT_EQ(w2.Render(dst.get(), nullptr, &empty, src.get(), nullptr, nullptr, 0, 0), 1);
  EXPECT_TRUE(DibPixels(dst.get()) == before);
  BITMAPINFOHEADER bad = *dst.get();
  bad.biBitCount = 7;
  EXPECT_EQ(w2.Render(&bad, QkDibPackedBits(dst.get()), nullptr, src.get(), nullptr, nullptr, 0, 0), E_INVALIDARG);
  EXPECT_TRUE(DibPixels(dst.get()) == before);
}

}  // namespace

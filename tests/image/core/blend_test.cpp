// The blend operations: the formula of every index in the 16-bit and 8-bit versions as a case
// table, the key routines, and the four-pixel forms against the one-pixel forms.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "image/core/exchange/qkxchg.h"

namespace {

using qk::xchg::kBlendTable;

struct BlCase {
  int row, index;
  int d[4], s[4];
  int c[4];
  DWORD t;
  int w, e;
  int want[4];
};

// One-pixel blend of row/index on d and s with the parameters of the case.
void BlRun(const BlCase& k, int out[4]) {
  tQKDIBXCHGPARAMS x = {};
  const bool wide = k.row < 2;
  if (wide) {
    x.aPixel.p16[0] = {WORD(k.d[0]), WORD(k.d[1]), WORD(k.d[2]), WORD(k.d[3])};
    x.aPixel.p16[1] = {WORD(k.s[0]), WORD(k.s[1]), WORD(k.s[2]), WORD(k.s[3])};
    for (int i = 0; i < 4; ++i) x.blend.colour16[i] = WORD(k.c[i]);
    x.blend.amount16 = k.t;
    x.blend.weight16 = WORD(k.w);
    x.blend.extra16 = WORD(k.e);
  } else {
    x.aPixel.p8[0] = {BYTE(k.d[0]), BYTE(k.d[1]), BYTE(k.d[2]), BYTE(k.d[3]), {}};
    x.aPixel.p8[1] = {BYTE(k.s[0]), BYTE(k.s[1]), BYTE(k.s[2]), BYTE(k.s[3]), {}};
    for (int i = 0; i < 4; ++i) x.blend.colour8[i] = BYTE(k.c[i]);
    x.blend.amount8 = WORD(k.t);
    x.blend.weight8 = BYTE(k.w);
    x.blend.extra8 = BYTE(k.e);
  }
  kBlendTable[k.row][k.index].blend(&x);
  if (wide) {
    const tQKPIXEL64& p = x.aPixel.p16[0];
    out[0] = p.b, out[1] = p.g, out[2] = p.r, out[3] = p.a;
  } else {
    const tQKXCHGPIXEL8& p = x.aPixel.p8[0];
    out[0] = p.b, out[1] = p.g, out[2] = p.r, out[3] = p.a;
  }
}

TEST(XchgBlend, OnePixelCases) {
  const BlCase cases[] = {
      {0, 0, {1, 2, 3, 4}, {5, 6, 7, 8}, {}, 0, 0, 0, {5, 6, 7, 8}},
      {2, 10, {1, 2, 3, 4}, {5, 6, 7, 8}, {}, 0, 0, 0, {5, 6, 7, 8}},
      // 1: lerp by the incoming alpha; never quite reaching s.
      {0, 1, {100, 60000, 5, 0}, {50000, 50000, 50000, 0}, {}, 0, 0, 0, {100, 60000, 5, 0}},
      {0, 1, {100, 60000, 5, 0}, {50000, 50000, 50000, 65535}, {}, 0, 0, 0, {49999, 50000, 49999, 65534}},
      // 2: premultiplied over: an opaque incoming pixel replaces d, a clear black one leaves it.
      {0, 2, {65535, 65535, 65535, 65535}, {7, 1000, 65535, 65535}, {}, 0, 0, 0, {7, 1000, 65535, 65535}},
      {0, 2, {300, 400, 500, 600}, {0, 0, 0, 0}, {}, 0, 0, 0, {300, 400, 500, 600}},
      {2, 2, {200, 200, 200, 255}, {20, 40, 60, 128}, {}, 0, 0, 0, {119, 139, 159, 255}},
      // 3: cross-fade by w; row 2 in sixteenths reaching s, row 3 by lerp8.
      {0, 3, {100, 200, 300, 400}, {1000, 100, 300, 0}, {}, 0, 0, 0, {100, 200, 300, 400}},
      {1, 3, {100, 200, 300, 400}, {1000, 100, 300, 0}, {}, 0, 65535, 0, {999, 100, 300, 0}},
      {2, 3, {0, 10, 100, 0}, {255, 255, 255, 255}, {}, 0, 255, 0, {255, 255, 255, 255}},
      {2, 3, {0, 10, 100, 0}, {255, 255, 255, 255}, {}, 0, 0, 0, {0, 10, 100, 0}},
      {3, 3, {0, 0, 0, 0}, {255, 255, 255, 255}, {}, 0, 255, 0, {254, 254, 254, 254}},
      // 4 and 5: colour keys.
      {0, 4, {1, 1, 1, 1}, {10, 20, 30, 40}, {10, 20, 31, 0}, 0, 0, 0, {10, 20, 30, 40}},
      {0, 4, {1, 1, 1, 1}, {10, 20, 30, 40}, {10, 20, 30, 99}, 0, 0, 0, {1, 1, 1, 1}},
      {0, 5, {0, 0, 0, 0}, {65535, 65535, 65535, 65535}, {0, 0, 0, 0}, 100, 32768, 0, {32767, 32767, 32767, 32767}},
      {2, 5, {0, 0, 0, 0}, {10, 10, 10, 10}, {0, 0, 0, 0}, 30, 128, 0, {0, 0, 0, 0}},
      // 6: inside the key, each colour toward d scaled by the brightest incoming channel.
      {0, 6, {1000, 2000, 3000, 77}, {0, 0, 32767, 5}, {0, 0, 32767, 0}, 0, 0, 65535,
       {500, 1000, 1500, 77}},
      // 7: outside the key; a ratio beyond the range is limited, not wrapped.
      {0, 7, {65535, 65535, 65535, 9}, {0, 0, 0, 3}, {100, 100, 100, 0}, 0, 0, 65535, {65534, 65534, 65534, 9}},
      {0, 8, {100, 5, 65535, 0}, {40, 50, 0, 65535}, {}, 0, 0, 0, {60, 45, 65535, 65535}},
      {0, 11, {1, 2, 3, 4}, {0, 0, 0, 0}, {65535, 0, 65535, 0}, 0, 32768, 0, {32767, 0, 32767, 4}},
      {2, 12, {0, 0, 0, 0}, {0, 255, 55, 255}, {}, 0, 255, 0, {254, 0, 199, 0}},
      {0, 13, {0, 0, 0, 0}, {300, 600, 900, 65535}, {}, 0, 65535, 0, {599, 599, 599, 65534}},
      // 14: s.A 0 gives d + s - c (limited); full alpha gives s, one off where c and d differ.
      {0, 14, {1000, 1000, 1000, 7}, {500, 500, 60000, 0}, {500, 2000, 0, 0}, 0, 0, 0, {1000, 0, 61000, 7}},
      {0, 14, {1000, 1000, 1000, 7}, {500, 500, 500, 65535}, {2000, 0, 1000, 0}, 0, 0, 0, {499, 501, 500, 7}},
      {2, 14, {250, 10, 0, 7}, {100, 0, 0, 0}, {0, 50, 0, 0}, 0, 0, 0, {255, 0, 0, 7}},
      // 15: distance from c over sqrt(3).
      {0, 15, {3000, 0, 0, 5}, {}, {0, 0, 0, 0}, 0, 0, 0, {1732, 1732, 1732, 5}},
      {0, 16, {1, 2, 3, 4}, {5, 6, 7, 8}, {}, 0, 0, 0, {1, 2, 3, 4}},
      // 17: levels from e to e + t; a span of 0 is a step at e.
      {0, 17, {2000, 2000, 2000, 9}, {}, {}, 2000, 0, 1000, {32767, 32767, 32767, 9}},
      {0, 17, {1000, 1000, 1000, 9}, {}, {}, 0, 0, 1000, {0, 0, 0, 9}},
      {0, 17, {1001, 1001, 1001, 9}, {}, {}, 0, 0, 1000, {65535, 65535, 65535, 9}},
      {2, 17, {200, 200, 200, 9}, {}, {}, 50, 0, 100, {255, 255, 255, 9}},
      {0, 18, {1, 2, 3, 4}, {5, 6, 7, 8}, {}, 0, 0, 0, {1, 2, 3, 4}},
      // 19: added by w, limited at full scale.
      {0, 19, {65000, 0, 10, 0}, {65535, 65535, 0, 0}, {}, 0, 65535, 0, {65535, 65534, 10, 0}},
      {2, 19, {250, 0, 10, 0}, {255, 255, 0, 0}, {}, 0, 255, 0, {255, 254, 10, 0}},
  };
  for (const BlCase& k : cases) {
    int out[4];
    BlRun(k, out);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], k.want[i]) << "row " << k.row << " blend " << k.index << " channel " << i;
  }
}

TEST(XchgBlend, FourPixelFormsApplyTheOnePixelFormula) {
  std::mt19937 rng(3);
  for (int row = 0; row < 4; ++row)
    for (int index = 0; index < 20; ++index) {
      tQKDIBXCHGPARAMS a = {}, in = {}, one = {};
      for (int i = 0; i < 64; ++i) {
        reinterpret_cast<BYTE*>(&a.aPixel)[i] = BYTE(rng());
        reinterpret_cast<BYTE*>(&in.aPixel)[i] = BYTE(rng());
      }
      in.blend.nBlend = index;
      in.blend.amount16 = rng() & 0x1FFFF;
      in.blend.amount8 = WORD(rng() & 0x1FF);
      in.blend.weight16 = WORD(rng());
      in.blend.weight8 = BYTE(rng());
      in.blend.extra16 = WORD(rng());
      in.blend.extra8 = BYTE(rng());
      for (int i = 0; i < 4; ++i) in.blend.colour16[i] = WORD(rng()), in.blend.colour8[i] = BYTE(rng());
      one.blend = in.blend;
      tQKDIBXCHGPARAMS expect = a;
      for (int k = 0; k < 4; ++k) {
        one.aPixel.p16[0] = a.aPixel.p16[k];
        one.aPixel.p16[1] = in.aPixel.p16[k];
        kBlendTable[row][index].blend(&one);
        expect.aPixel.p16[k] = one.aPixel.p16[0];
      }
      kBlendTable[row][index].blend4(&a, &in);
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(std::memcmp(&a.aPixel.p16[k], &expect.aPixel.p16[k], row < 2 ? 8 : 4), 0)
            << "row " << row << " blend " << index << " pixel " << k;
    }
}

TEST(XchgBlend, KeyRoutines) {
  for (int row = 0; row < 4; ++row)
    for (int index = 0; index < 20; ++index) {
      const bool key = index == 4 || index == 5;
      EXPECT_EQ(kBlendTable[row][index].keyMask != nullptr, key);
      EXPECT_EQ(kBlendTable[row][index].keySample != nullptr, key);
    }
  tQKDIBXCHGPARAMS x = {};
  x.blend.colour16[0] = 1000;
  x.blend.amount16 = 10;
  x.aPixel.p16[1] = {1000, 0, 11, 0};
  kBlendTable[0][4].keyMask(&x);
  EXPECT_EQ(x.aPixel.p16[0].b, 65535);
  EXPECT_EQ(x.aPixel.p16[0].g, 65535);
  EXPECT_EQ(x.aPixel.p16[0].r, 0);
  x.aPixel.p16[1] = {1000, 0, 10, 0};
  kBlendTable[0][4].keyMask(&x);
  EXPECT_EQ(x.aPixel.p16[0].b, 0);
  // Key sample: the first block pixel near the key is taken as it is, else the bilinear mix.
  x.aPixel.p16[0] = {30000, 0, 0, 0};
  x.aPixel.p16[1] = {1000, 0, 5, 7};
  x.aPixel.p16[2] = {1000, 0, 0, 0};
  x.aPixel.p16[3] = {0, 0, 0, 0};
  x.nFracX = 8192;
  kBlendTable[0][5].keySample(&x);
  EXPECT_EQ(x.aPixel.p16[0].r, 5);
  EXPECT_EQ(x.aPixel.p16[0].a, 7);
  x.aPixel.p16[0] = {30000, 0, 0, 0};
  x.aPixel.p16[1] = {20000, 0, 0, 0};
  x.aPixel.p16[2] = {0, 30000, 0, 0};
  x.aPixel.p16[3] = {0, 20000, 0, 0};
  x.nFracY = 0;
  x.nFracX = 8192;
  x.blend.amount16 = 0;
  kBlendTable[0][5].keySample(&x);
  EXPECT_EQ(x.aPixel.p16[0].b, 25000);
  EXPECT_EQ(x.aPixel.p16[0].g, 0);
}

}  // namespace

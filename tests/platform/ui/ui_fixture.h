// Helpers of the drawing tests: DIB sections in memory DCs, pixel probes, and cleanup.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/qkwin.h"
#include "platform/ui/uitest.h"

// A DIB section of the given form selected into its own memory DC; freed with the object.
struct Dib {
  Dib(int w, int h, int bpp, bool topDown = true, const std::vector<RGBQUAD>& colors = {}) : width(w), height(h) {
    std::vector<uint8_t> info(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
    auto* bi = reinterpret_cast<BITMAPINFO*>(info.data());
    bi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi->bmiHeader.biWidth = w;
    bi->bmiHeader.biHeight = topDown ? -h : h;
    bi->bmiHeader.biPlanes = 1;
    bi->bmiHeader.biBitCount = WORD(bpp);
    bi->bmiHeader.biCompression = BI_RGB;
    if (bpp <= 8) {
      for (int i = 0; i < (1 << bpp); ++i) {
        RGBQUAD q = i < int(colors.size()) ? colors[size_t(i)]
                                           : RGBQUAD{BYTE(i * 37), BYTE(255 - i * 11), BYTE(i * 73), 0};
        if (colors.empty() && bpp == 1) q = i ? RGBQUAD{255, 255, 255, 0} : RGBQUAD{0, 0, 0, 0};
        bi->bmiColors[i] = q;
      }
    }
    bmp = CreateDIBSection(nullptr, bi, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits), nullptr, 0);
    dc = CreateCompatibleDC(nullptr);
    old = SelectObject(dc, bmp);
    stride = ((w * bpp + 31) / 32) * 4;
  }
  ~Dib() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bmp);
  }
  Dib(const Dib&) = delete;
  Dib& operator=(const Dib&) = delete;
  // Row y of the picture (top row 0) in memory.
  uint8_t* Row(int y) const { return bits + size_t(y) * stride; }
  size_t Bytes() const { return size_t(stride) * height; }

  int width, height, stride;
  HBITMAP bmp = nullptr;
  HDC dc = nullptr;
  HGDIOBJ old = nullptr;
  uint8_t* bits = nullptr;
};

// The colours of a rectangle of a DC (0x00RRGGBB), top row first.
inline std::vector<DWORD> Pixels(HDC dc, int x, int y, int w, int h) {
  std::vector<DWORD> px(size_t(w) * h);
  EXPECT_TRUE(QkUi_ReadPixels(dc, x, y, w, h, px.data()));
  return px;
}

// A picture of a DC as rows of characters, one per pixel, from a legend of colours; '?' for others.
inline std::string Sketch(HDC dc, int x, int y, int w, int h, const std::vector<std::pair<char, COLORREF>>& legend) {
  std::string s;
  for (int yy = y; yy < y + h; ++yy) {
    for (int xx = x; xx < x + w; ++xx) {
      COLORREF c = GetPixel(dc, xx, yy);
      char ch = '?';
      for (auto& [k, v] : legend)
        if (v == c) ch = k;
      s += ch;
    }
    s += '\n';
  }
  return s;
}

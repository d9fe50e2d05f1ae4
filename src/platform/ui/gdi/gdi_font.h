// Fonts: the bundled faces, the fixed map from requested faces to them, and font instances
// with their metrics, advances and rendered glyphs (FreeType, unhinted, grayscale).
#pragma once
#include <map>
#include <string>
#include <unordered_map>

#include "platform/ui/gdi/gdi_internal.h"

namespace qkui {

// A rendered glyph: coverage 0-255, placed from the pen position at the baseline.
struct Glyph {
  int left = 0, top = 0;  // offset of the bitmap's upper left corner (top: rows above the baseline)
  int width = 0, height = 0;
  std::vector<uint8_t> coverage;
};

struct FontInstance {
  ~FontInstance();
  void* face = nullptr;  // FT_Face
  std::u16string faceName;
  bool mono = false;     // the fixed-pitch face
  double em = 0;         // pixels per em
  int ascent = 0, descent = 0, height = 0, internalLeading = 0;
  int aveCharWidth = 0, maxCharWidth = 0, weight = FW_NORMAL;
  int underlinePos = 0, underlineThickness = 1, strikePos = 0;
  bool italic = false, underline = false, strikeOut = false, aliased = false;
  double angle = 0;  // escapement in radians, counter-clockwise
  LOGFONTW lf = {};
  std::unordered_map<char32_t, int> advances;
  std::unordered_map<uint32_t, Glyph> glyphs;

  int Advance(char32_t c);
  const Glyph& Render(char32_t c);
};

// The instance of a font object (made on first use; null when the face cannot be loaded).
FontInstance* InstanceOf(FontObj& f);
// The instance of the font selected into a DC.
FontInstance* DcFont(DcObj& dc);

// Draws a run of text as ExtTextOutW does (logical x, y; the DC's alignment).
bool DrawTextRun(DcObj& dc, int x, int y, UINT options, const RECT* lprect, const WCHAR* s, UINT n, const INT* dx);
// The advance of a run with the DC's character extra.
int TextWidth(DcObj& dc, FontInstance& f, const WCHAR* s, size_t n);

// Code points of UTF-16 text (unpaired surrogates stand for themselves).
std::u32string CodePoints(const WCHAR* s, size_t n);

}  // namespace qkui

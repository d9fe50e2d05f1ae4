// Drawing primitives shared by the kernel's owner-drawn controls: a solid fill in the DC's
// background colour, 3-D edges in UI colours, outlines of chosen sides (rounded through the
// anti-aliased drawing library, which the host starts), and the strip of 15 standard glyphs. All
// leave the DC's colours and selected objects as they found them.
#pragma once
#include "base/qkapi.h"

// An outline for QkDrawOutline; callers clear it and fill what they need.
struct tQKOUTLINE {
  DWORD options;       // QKOUTLINE_*: which colours are COLORREFs, anti-aliasing, corner fill, half corners
  DWORD edges;         // BF_LEFT, BF_TOP, BF_RIGHT, BF_BOTTOM, BF_MIDDLE, BF_ADJUST; QKOUTLINE_TINT*
  DWORD lineIndex;     // UI colour indices
  DWORD fillIndex;
  DWORD cornerIndex;
  DWORD width;         // line width in pixels; 0 is 1
  DWORD radius;        // corner radius; 0 (or less) gives square corners
  DWORD lineColour;    // COLORREFs, used as the options say
  DWORD fillColour;
  DWORD cornerColour;
};
static_assert(sizeof(tQKOUTLINE) == 40);

#define QKOUTLINE_LINE_COLORREF 0x1u
#define QKOUTLINE_FILL_COLORREF 0x2u
#define QKOUTLINE_CORNER_COLORREF 0x4u
#define QKOUTLINE_NO_ANTIALIAS 0x8u
#define QKOUTLINE_CORNER_BACKGROUND 0x10u  // a rounded outline's background fill takes the corner colour
#define QKOUTLINE_HALF_CORNERS 0x20u       // a side drawn without its neighbour draws half of each corner
#define QKOUTLINE_TINT 0x20000000u         // (edges) index colours from the tint palette, COLORREFs inverted
#define QKOUTLINE_TINT_SECOND 0x10000000u  // (edges) the palette's second column

// Glyph flags.
#define QKGLYPH_DISABLED 0x100u
#define QKGLYPH_SHIFT 0x200u
#define QKGLYPH_TRANSPARENT 0x800u
#define QKGLYPH_BRUSH 0x8000u
#define QKGLYPH_UICOLORS 0x80000000u

// Fills (x, y, x + cx, y + cy) with the DC's background colour.
QK_API void QkDraw_FillSolidRect(HDC dc, int x, int y, int cx, int cy);
// DrawEdge in UI colours (highlight, shadow and dark shadow are colour 12, light 0, the middle 6).
// FALSE for both outer edges (nothing drawn), both inner edges (the rest drawn), or edges without a
// side or the middle.
QK_API BOOL QkDrawEdge(HDC dc, RECT* rect, UINT edge, UINT flags);
// TRUE when drawn; FALSE for BF_DIAGONAL, BF_SOFT, BF_FLAT or BF_MONO, or an empty rectangle.
QK_API BOOL QkDrawOutline(HDC dc, RECT* rect, const tQKOUTLINE* outline);
// Glyph 0-14, or -4..-1 for the scroll arrows left, right, up, down, at a point (centre) or centred
// in rect, in the foreground and background colours, transparent, in a brush colour or disabled.
QK_API void QkDrawStandardUIGlyph(HDC dc, const POINT* centre, const RECT* rect, int glyph, UINT flags,
                                  COLORREF foreground, COLORREF background);
// The blit underneath, in the DC's text, background and brush colours; its result (FALSE for a
// glyph number outside the strip or no place to draw).
QK_API BOOL QkBltStandardUIGlyph(HDC dc, const POINT* centre, const RECT* rect, int glyph, UINT flags);

namespace qk {
// The tint palette's colour of a system colour index in column 0 or 1; CLR_INVALID for an index
// without a row.
COLORREF TintPaletteColour(int index, int column);
}  // namespace qk

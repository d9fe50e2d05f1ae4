// Drawing into device contexts: DCs, bitmaps and DIB sections, pens, brushes, fonts, regions,
// blits, shapes and text. Everything renders into memory bitmaps, exact to the pixel; handles
// are table entries (an index and a generation above 0xFFFF), so a stale handle fails cleanly.
#pragma once
#include "platform/core/winrecords.h"
#include "platform/core/wintypes.h"

// ---- records -------------------------------------------------------------------------------
typedef RECT* PRECT;
typedef INT* LPINT;
typedef const POINT* LPCPOINT;

// Blue comes first, matching the byte order of a 24-bit DIB pixel. The struct has no padding, but
// DIB rows do: three pixels take 9 bytes in a row that is padded to 12, so step from row to row by
// the stride, not by the width.
struct RGBTRIPLE {
  BYTE rgbtBlue;
  BYTE rgbtGreen;
  BYTE rgbtRed;
};
typedef BITMAPINFO* LPBITMAPINFO;
typedef BITMAPINFO* PBITMAPINFO;

#pragma pack(push, 2)
// The 2-byte packing puts bfSize at offset 2 and bfOffBits at offset 10, as in a .bmp file. With
// natural alignment two bytes would be inserted after bfType and the struct would grow to 16, so a
// header read straight from a file would be misread.
struct BITMAPFILEHEADER {
  WORD bfType;
  DWORD bfSize;
  WORD bfReserved1;
  WORD bfReserved2;
  DWORD bfOffBits;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPFILEHEADER) == 14);

// Coordinates are 2.30 fixed point, so 1.0 is 0x40000000.
struct CIEXYZ {
  LONG ciexyzX, ciexyzY, ciexyzZ;
};
struct CIEXYZTRIPLE {
  CIEXYZ ciexyzRed, ciexyzGreen, ciexyzBlue;
};
// The first 40 bytes have the same layout as BITMAPINFOHEADER, so code holding a pointer to either
// can read the size field first and learn how much follows. Fields must keep their order: the
// colour masks start at offset 40, right where a plain header ends.
struct BITMAPV5HEADER {
  DWORD bV5Size;
  LONG bV5Width;
  // The sign carries the row order: a positive height means the bottom row is stored first, a
  // negative one means the top row is first. Take the absolute value before computing sizes.
  LONG bV5Height;
  WORD bV5Planes;
  WORD bV5BitCount;
  DWORD bV5Compression;
  DWORD bV5SizeImage;
  LONG bV5XPelsPerMeter;
  LONG bV5YPelsPerMeter;
  DWORD bV5ClrUsed;
  DWORD bV5ClrImportant;
  DWORD bV5RedMask;
  DWORD bV5GreenMask;
  DWORD bV5BlueMask;
  DWORD bV5AlphaMask;
  DWORD bV5CSType;
  CIEXYZTRIPLE bV5Endpoints;
  // The gamma values are 16.16 fixed point: 1.0 is 0x00010000.
  DWORD bV5GammaRed;
  DWORD bV5GammaGreen;
  DWORD bV5GammaBlue;
  DWORD bV5Intent;
  // This is a byte offset counted from the start of this header, not from the start of the file or
  // of the pixels.
  DWORD bV5ProfileData;
  DWORD bV5ProfileSize;
  DWORD bV5Reserved;
};
static_assert(sizeof(BITMAPV5HEADER) == 124);

// The layout assumes 8-byte pointers. The three masks end at 84, four bytes of padding bring the
// handle to 88, and the total of 100 is rounded up to 104. GetObjectW callers choose between this
// and a plain BITMAP by the byte count they pass, which works because dsBm comes first.
struct DIBSECTION {
  BITMAP dsBm;
  BITMAPINFOHEADER dsBmih;
  DWORD dsBitfields[3];
  HANDLE dshSection;
  DWORD dsOffset;
};
static_assert(sizeof(DIBSECTION) == 104);
QK_CHECK_OFFSET(DIBSECTION, dsBmih, 32);
QK_CHECK_OFFSET(DIBSECTION, dsBitfields, 72);
QK_CHECK_OFFSET(DIBSECTION, dshSection, 88);
QK_CHECK_OFFSET(DIBSECTION, dsOffset, 96);

// The width is a POINT, but just its x is used as the pen width; y is ignored.
struct LOGPEN {
  UINT lopnStyle;
  POINT lopnWidth;
  COLORREF lopnColor;
};
static_assert(sizeof(LOGPEN) == 16);

// This is a variable-length record whose dash lengths run on from elpStyleEntry at offset 28. With
// n entries it needs 28 + 4n bytes, so three entries take 40, and sizeof covers a single one.
struct EXTLOGPEN {
  DWORD elpPenStyle;
  DWORD elpWidth;
  UINT elpBrushStyle;
  COLORREF elpColor;
  ULONG_PTR elpHatch;
  DWORD elpNumEntries;
  DWORD elpStyleEntry[1];
};
static_assert(sizeof(EXTLOGPEN) == 32);
QK_CHECK_OFFSET(EXTLOGPEN, elpHatch, 16);
QK_CHECK_OFFSET(EXTLOGPEN, elpNumEntries, 24);

// lbStyle decides how lbHatch is read: an HS_ value for BS_HATCHED, a bitmap handle for
// BS_PATTERN, a pointer to a packed DIB for BS_DIBPATTERNPT. It is pointer-sized for that reason,
// and narrowing it to 32 bits would cut off pointers.
struct LOGBRUSH {
  UINT lbStyle;
  COLORREF lbColor;
  ULONG_PTR lbHatch;
};
static_assert(sizeof(LOGBRUSH) == 16);
typedef LOGBRUSH* LPLOGBRUSH;

// Red comes first here, while RGBQUAD and RGBTRIPLE start with blue, so entries must be converted
// field by field rather than copied as memory.
struct PALETTEENTRY {
  BYTE peRed, peGreen, peBlue, peFlags;
};
// palNumEntries entries follow the two words, so a 256-colour palette needs 4 + 256 * 4 = 1028
// bytes, not sizeof(LOGPALETTE).
struct LOGPALETTE {
  WORD palVersion;
  WORD palNumEntries;
  PALETTEENTRY palPalEntry[1];
};

// dwSize covers this header alone (32), and nRgnSize counts the bytes of rectangles behind it. A
// region of three rectangles has nCount 3 and 3 * 16 = 48 bytes of data, 80 in total.
struct RGNDATAHEADER {
  DWORD dwSize;
  DWORD iType;
  DWORD nCount;
  DWORD nRgnSize;
  RECT rcBound;
};
// Buffer starts at offset 32, but alignment rounds sizeof(RGNDATA) up to 36. Work out buffer sizes
// from sizeof(RGNDATAHEADER), or the result is four bytes off.
struct RGNDATA {
  RGNDATAHEADER rdh;
  char Buffer[1];
};
typedef RGNDATA* LPRGNDATA;
static_assert(sizeof(RGNDATAHEADER) == 32);

// SourceConstantAlpha scales the whole source, and 255 leaves it unchanged. With AC_SRC_ALPHA in
// AlphaFormat the source colours must already be multiplied by their alpha: a red of 200 at alpha
// 128 is stored as 100.
struct BLENDFUNCTION {
  BYTE BlendOp;
  BYTE BlendFlags;
  BYTE SourceConstantAlpha;
  BYTE AlphaFormat;
};
static_assert(sizeof(BLENDFUNCTION) == 4);

// Channels are 16 bits wide with the 8-bit value in the high byte, so 0x80 becomes 0x8000. Passing
// 0x80 unshifted gives almost black.
typedef USHORT COLOR16;
struct TRIVERTEX {
  LONG x;
  LONG y;
  COLOR16 Red;
  COLOR16 Green;
  COLOR16 Blue;
  COLOR16 Alpha;
};
static_assert(sizeof(TRIVERTEX) == 16);
// These are indices into the vertex array passed to GradientFill, not coordinates, so each must be
// below nVertex.
struct GRADIENT_RECT {
  ULONG UpperLeft;
  ULONG LowerRight;
};
struct GRADIENT_TRIANGLE {
  ULONG Vertex1, Vertex2, Vertex3;
};

// The advance of a character is A + B + C. A and C may be negative where a glyph overhangs its
// cell: -1 + 8 + 1 gives 8. Because abcB is unsigned the sum is computed unsigned, so convert it
// to int before comparing it with signed values.
struct ABC {
  int abcA;
  UINT abcB;
  int abcC;
};

// ---- object kinds, stock objects ------------------------------------------------------------
#define OBJ_PEN 1
#define OBJ_BRUSH 2
#define OBJ_DC 3
#define OBJ_METADC 4
#define OBJ_PAL 5
#define OBJ_FONT 6
#define OBJ_BITMAP 7
#define OBJ_REGION 8
#define OBJ_METAFILE 9
#define OBJ_MEMDC 10
#define OBJ_EXTPEN 11
#define OBJ_ENHMETADC 12
#define OBJ_ENHMETAFILE 13
#define OBJ_COLORSPACE 14

// Stock indices have a gap at 9, so a table indexed by them needs STOCK_LAST + 1 = 20 slots and
// must cope with one that has no name.
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define OEM_FIXED_FONT 10
#define ANSI_FIXED_FONT 11
#define ANSI_VAR_FONT 12
#define SYSTEM_FONT 13
#define DEVICE_DEFAULT_FONT 14
#define DEFAULT_PALETTE 15
#define SYSTEM_FIXED_FONT 16
#define DEFAULT_GUI_FONT 17
#define DC_BRUSH 18
#define DC_PEN 19
#define STOCK_LAST 19

// A plain RGB COLORREF has a zero top byte (white is 0x00FFFFFF), so this value cannot be mistaken
// for a colour.
#define CLR_INVALID 0xFFFFFFFFu
#define GDI_ERROR 0xFFFFFFFFu
// The cast through LONG_PTR sets all bits of the pointer-sized handle. The value is not null, so a
// null test does not catch it; SelectObject can return it when given a region.
#define HGDI_ERROR ((HANDLE)(LONG_PTR)-1)

// ---- bitmaps ---------------------------------------------------------------------------------
#define BI_RLE8 1
#define BI_RLE4 2
#define BI_JPEG 4
#define BI_PNG 5
#define DIB_RGB_COLORS 0
// The colour table then holds 16-bit palette indices instead of RGBQUADs, so 256 entries take 512
// bytes rather than 1024, and the pixels of a packed DIB start correspondingly earlier.
#define DIB_PAL_COLORS 1
#define CBM_INIT 0x04

// ---- raster operations ------------------------------------------------------------------------
#define SRCCOPY 0x00CC0020u
// Bits 16 to 23 are a truth table over pattern, source and destination. Put P = 0xF0, S = 0xCC and
// D = 0xAA into the formula to get the byte: S | D = 0xEE here, S & D = 0x88 for SRCAND, P ^ D =
// 0x5A for PATINVERT. A code uses no source when its table is the same for S = 0 and S = 1.
#define SRCPAINT 0x00EE0086u
#define SRCAND 0x008800C6u
#define SRCINVERT 0x00660046u
#define SRCERASE 0x00440328u
#define NOTSRCCOPY 0x00330008u
#define NOTSRCERASE 0x001100A6u
#define MERGECOPY 0x00C000CAu
#define MERGEPAINT 0x00BB0226u
#define PATCOPY 0x00F00021u
#define PATPAINT 0x00FB0A09u
#define PATINVERT 0x005A0049u
#define DSTINVERT 0x00550009u
#define BLACKNESS 0x00000042u
#define WHITENESS 0x00FF0062u
// These two flags lie outside the truth-table byte, so mask them off before comparing codes:
// SRCCOPY | CAPTUREBLT is 0x40CC0020, which does not equal SRCCOPY.
#define NOMIRRORBITMAP 0x80000000u
#define CAPTUREBLT 0x40000000u
// Builds the MaskBlt code: fore applies where the mask bit is 1, back where it is 0.
// MAKEROP4(SRCCOPY, PATCOPY) shifts 0x00F00021 left by 8, keeps 0xF0000000 and ORs in the
// foreground, giving 0xF0CC0020. The background takes the top byte, the same bits that
// NOMIRRORBITMAP and CAPTUREBLT occupy.
#define MAKEROP4(fore, back) (DWORD)((((back) << 8) & 0xFF000000u) | (fore))

// Each mode minus one is a 4-bit truth table, where bit 2P + D gives the result. R2_COPYPEN is 13,
// so 12 = 1100b, which is 1 exactly when P is 1; R2_XORPEN is 7, so 6 = 0110b. Renumbering would
// break this, and 0 is not a valid mode.
#define R2_BLACK 1
#define R2_NOTMERGEPEN 2
#define R2_MASKNOTPEN 3
#define R2_NOTCOPYPEN 4
#define R2_MASKPENNOT 5
#define R2_NOT 6
#define R2_XORPEN 7
#define R2_NOTMASKPEN 8
#define R2_MASKPEN 9
#define R2_NOTXORPEN 10
#define R2_NOP 11
#define R2_MERGENOTPEN 12
#define R2_COPYPEN 13
#define R2_MERGEPENNOT 14
#define R2_MERGEPEN 15
#define R2_WHITE 16

// ---- DC state ----------------------------------------------------------------------------------
#define TRANSPARENT 1
#define OPAQUE 2
#define BLACKONWHITE 1
#define WHITEONBLACK 2
#define COLORONCOLOR 3
#define HALFTONE 4
#define STRETCH_ANDSCANS BLACKONWHITE
#define STRETCH_ORSCANS WHITEONBLACK
#define STRETCH_DELETESCANS COLORONCOLOR
#define STRETCH_HALFTONE HALFTONE
// For two nested squares drawn in the same direction, ALTERNATE leaves the inner one as a hole,
// since a ray crosses two edges, while WINDING fills it.
#define ALTERNATE 1
#define WINDING 2
#define MM_TEXT 1
#define GM_COMPATIBLE 1
#define GM_ADVANCED 2
#define AD_COUNTERCLOCKWISE 1
#define AD_CLOCKWISE 2
#define LAYOUT_RTL 0x00000001u
#define LAYOUT_BITMAPORIENTATIONPRESERVED 0x00000008u

#define TA_NOUPDATECP 0
// With this flag, text is placed at the current position, which then advances, and the x and y
// passed to the text call are ignored.
#define TA_UPDATECP 1
#define TA_LEFT 0
#define TA_RIGHT 2
// The alignments are overlapping fields, not separate flags: TA_CENTER contains the TA_RIGHT bit
// and TA_BASELINE contains the TA_BOTTOM bit. Compare (align & TA_CENTER) with TA_CENTER; testing
// for TA_RIGHT alone also matches centred text.
#define TA_CENTER 6
#define TA_TOP 0
#define TA_BOTTOM 8
#define TA_BASELINE 24
#define TA_RTLREADING 256

// ---- device capabilities --------------------------------------------------------------------
#define DRIVERVERSION 0
#define TECHNOLOGY 2
#define HORZSIZE 4
#define VERTSIZE 6
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define PLANES 14
#define NUMBRUSHES 16
#define NUMPENS 18
#define NUMFONTS 22
#define NUMCOLORS 24
#define ASPECTX 40
#define ASPECTY 42
#define ASPECTXY 44
// Pixels per logical inch. A size in points becomes pixels as points * dpi / 72, so 12 points at
// 96 dpi are 16 pixels.
#define LOGPIXELSX 88
#define LOGPIXELSY 90
#define SIZEPALETTE 104
#define NUMRESERVED 106
#define COLORRES 108
#define RASTERCAPS 38
#define CURVECAPS 28
#define LINECAPS 30
#define POLYGONALCAPS 32
#define TEXTCAPS 34
#define CLIPCAPS 36
#define SHADEBLENDCAPS 120
#define VREFRESH 116
#define DESKTOPVERTRES 117
#define DESKTOPHORZRES 118
#define BLTALIGNMENT 119
#define DT_PLOTTER 0
#define DT_RASDISPLAY 1
#define RC_BITBLT 1
#define RC_BITMAP64 8
#define RC_DI_BITMAP 0x0080
#define RC_DIBTODEV 0x0200
#define RC_STRETCHBLT 0x0800
#define RC_STRETCHDIB 0x2000
#define SB_CONST_ALPHA 0x00000001
#define SB_PIXEL_ALPHA 0x00000002
#define SB_GRAD_RECT 0x00000010
#define SB_GRAD_TRI 0x00000020

// ---- pens and brushes -----------------------------------------------------------------------
#define PS_SOLID 0
#define PS_DASH 1
#define PS_DOT 2
#define PS_DASHDOT 3
#define PS_DASHDOTDOT 4
#define PS_NULL 5
#define PS_INSIDEFRAME 6
#define PS_USERSTYLE 7
#define PS_ALTERNATE 8
// A pen style packs line style, end cap, join and type into separate fields: PS_GEOMETRIC |
// PS_JOIN_MITER | PS_ENDCAP_FLAT | PS_DASH is 0x12201, and this mask takes out the 1. Several
// choices are zero (solid, round cap, round join, cosmetic), so mask and compare rather than test
// a bit.
#define PS_STYLE_MASK 0x0000000F
#define PS_ENDCAP_ROUND 0x00000000
#define PS_ENDCAP_SQUARE 0x00000100
#define PS_ENDCAP_FLAT 0x00000200
#define PS_ENDCAP_MASK 0x00000F00
#define PS_JOIN_ROUND 0x00000000
#define PS_JOIN_BEVEL 0x00001000
#define PS_JOIN_MITER 0x00002000
#define PS_JOIN_MASK 0x0000F000
#define PS_COSMETIC 0x00000000
#define PS_GEOMETRIC 0x00010000
#define PS_TYPE_MASK 0x000F0000

#define BS_SOLID 0
#define BS_NULL 1
#define BS_HOLLOW BS_NULL
#define BS_HATCHED 2
#define BS_PATTERN 3
#define BS_INDEXED 4
#define BS_DIBPATTERN 5
#define BS_DIBPATTERNPT 6
#define BS_PATTERN8X8 7
#define BS_DIBPATTERN8X8 8
#define HS_HORIZONTAL 0
#define HS_VERTICAL 1
#define HS_FDIAGONAL 2
#define HS_BDIAGONAL 3
#define HS_CROSS 4
#define HS_DIAGCROSS 5

// ---- regions -----------------------------------------------------------------------------------
#define ERROR 0
// An empty region is a success with the value 1, and failure is 0. Testing a result for nonzero
// therefore checks for errors, not for emptiness.
#define NULLREGION 1
#define SIMPLEREGION 2
#define COMPLEXREGION 3
#define RGN_ERROR ERROR
#define RGN_AND 1
#define RGN_OR 2
#define RGN_XOR 3
// The order of operands matters here: the result is the first region minus the second.
#define RGN_DIFF 4
#define RGN_COPY 5
#define RDH_RECTANGLES 1

// ---- fonts and text ---------------------------------------------------------------------------
#define FW_DONTCARE 0
#define FW_THIN 100
#define FW_EXTRALIGHT 200
#define FW_LIGHT 300
#define FW_NORMAL 400
#define FW_MEDIUM 500
#define FW_SEMIBOLD 600
#define FW_BOLD 700
#define FW_EXTRABOLD 800
#define FW_HEAVY 900
#define ANSI_CHARSET 0
#define DEFAULT_CHARSET 1
#define SYMBOL_CHARSET 2
#define OEM_CHARSET 255
#define OUT_DEFAULT_PRECIS 0
#define OUT_TT_PRECIS 4
#define OUT_TT_ONLY_PRECIS 7
#define CLIP_DEFAULT_PRECIS 0
#define DEFAULT_QUALITY 0
#define DRAFT_QUALITY 1
#define PROOF_QUALITY 2
#define NONANTIALIASED_QUALITY 3
#define ANTIALIASED_QUALITY 4
#define CLEARTYPE_QUALITY 5
#define DEFAULT_PITCH 0
#define FIXED_PITCH 1
#define VARIABLE_PITCH 2
#define FF_DONTCARE 0x00
#define FF_ROMAN 0x10
#define FF_SWISS 0x20
#define FF_MODERN 0x30
#define FF_SCRIPT 0x40
#define FF_DECORATIVE 0x50
// The name reads backwards: in tmPitchAndFamily this bit is set for variable-pitch fonts and clear
// for fixed-pitch ones.
#define TMPF_FIXED_PITCH 0x01
#define TMPF_VECTOR 0x02
#define TMPF_TRUETYPE 0x04

#define ETO_OPAQUE 0x0002
#define ETO_CLIPPED 0x0004
#define ETO_GLYPH_INDEX 0x0010
#define ETO_RTLREADING 0x0080
#define ETO_IGNORELANGUAGE 0x1000
// lpDx then holds a pair of x and y advances per character, so a string of three needs six INTs
// instead of three.
#define ETO_PDY 0x2000

// ---- alpha blending, gradients -----------------------------------------------------------------
#define AC_SRC_OVER 0x00
#define AC_SRC_ALPHA 0x01
#define GRADIENT_FILL_RECT_H 0x00000000
#define GRADIENT_FILL_RECT_V 0x00000001
#define GRADIENT_FILL_TRIANGLE 0x00000002

// ---- flood fill, arcs --------------------------------------------------------------------------
#define FLOODFILLBORDER 0
// This changes what the colour argument of ExtFloodFill means: the fill spreads until it meets
// that colour, whereas FLOODFILLSURFACE spreads while pixels have it.
#define FLOODFILLSURFACE 1

// ---- objects and DCs ---------------------------------------------------------------------------
// A memory DC compatible with the given DC (null: the screen, 32 bits per pixel); it starts
// with a 1 x 1 monochrome bitmap selected.
QKPLAT_API HDC CreateCompatibleDC(HDC hdc);
QKPLAT_API BOOL DeleteDC(HDC hdc);
// Returns the level to pass to RestoreDC, or 0 on failure. Two saves on a fresh DC return 1 and 2;
// RestoreDC with 1 then discards both, while -1 undoes just the latest.
QKPLAT_API int SaveDC(HDC hdc);
QKPLAT_API BOOL RestoreDC(HDC hdc, int nSavedDC);  // a negative value counts back from the top
QKPLAT_API HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);  // a region: the clip region, result its kind
// Put the previous object back with SelectObject before deleting one that is in use by a DC.
QKPLAT_API BOOL DeleteObject(HGDIOBJ ho);
QKPLAT_API int GetObjectW(HANDLE h, int c, LPVOID pv);
QKPLAT_API DWORD GetObjectType(HGDIOBJ h);
// Brushes take the DC's brush origin when they are selected, and palettes have nothing to reset:
// TRUE for a brush or palette, FALSE (ERROR_INVALID_HANDLE) for anything else.
QKPLAT_API BOOL UnrealizeObject(HGDIOBJ h);
QKPLAT_API HGDIOBJ GetCurrentObject(HDC hdc, UINT type);
QKPLAT_API HGDIOBJ GetStockObject(int i);
QKPLAT_API BOOL GdiFlush(void);
QKPLAT_API int GetDeviceCaps(HDC hdc, int index);

// ---- DC state ----------------------------------------------------------------------------------
QKPLAT_API COLORREF SetTextColor(HDC hdc, COLORREF color);
QKPLAT_API COLORREF GetTextColor(HDC hdc);
QKPLAT_API COLORREF SetBkColor(HDC hdc, COLORREF color);
QKPLAT_API COLORREF GetBkColor(HDC hdc);
QKPLAT_API int SetBkMode(HDC hdc, int mode);
QKPLAT_API int GetBkMode(HDC hdc);
QKPLAT_API int SetROP2(HDC hdc, int rop2);
QKPLAT_API int GetROP2(HDC hdc);
QKPLAT_API int SetStretchBltMode(HDC hdc, int mode);
QKPLAT_API int GetStretchBltMode(HDC hdc);
QKPLAT_API int SetPolyFillMode(HDC hdc, int mode);
QKPLAT_API int GetPolyFillMode(HDC hdc);
QKPLAT_API BOOL SetBrushOrgEx(HDC hdc, int x, int y, LPPOINT lppt);
QKPLAT_API BOOL GetBrushOrgEx(HDC hdc, LPPOINT lppt);
QKPLAT_API UINT SetTextAlign(HDC hdc, UINT align);
QKPLAT_API UINT GetTextAlign(HDC hdc);
QKPLAT_API int SetMapMode(HDC hdc, int mode);  // MM_TEXT only
QKPLAT_API int GetMapMode(HDC hdc);
QKPLAT_API int SetGraphicsMode(HDC hdc, int mode);
QKPLAT_API int GetGraphicsMode(HDC hdc);
QKPLAT_API int SetArcDirection(HDC hdc, int dir);
QKPLAT_API int GetArcDirection(HDC hdc);
QKPLAT_API DWORD SetLayout(HDC hdc, DWORD layout);  // stored only
QKPLAT_API DWORD GetLayout(HDC hdc);
// In MM_TEXT a device point is the logical point minus the window origin plus the viewport origin.
// With window origin (10, 0) and viewport origin (100, 50), logical (30, 5) maps to (120, 55).
QKPLAT_API BOOL SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT lppt);
QKPLAT_API BOOL GetViewportOrgEx(HDC hdc, LPPOINT lppt);
QKPLAT_API BOOL OffsetViewportOrgEx(HDC hdc, int x, int y, LPPOINT lppt);
QKPLAT_API BOOL SetWindowOrgEx(HDC hdc, int x, int y, LPPOINT lppt);
QKPLAT_API BOOL GetWindowOrgEx(HDC hdc, LPPOINT lppt);
QKPLAT_API BOOL OffsetWindowOrgEx(HDC hdc, int x, int y, LPPOINT lppt);
QKPLAT_API BOOL LPtoDP(HDC hdc, LPPOINT lppt, int c);
QKPLAT_API BOOL DPtoLP(HDC hdc, LPPOINT lppt, int c);
QKPLAT_API BOOL GetDCOrgEx(HDC hdc, LPPOINT lppt);
QKPLAT_API COLORREF SetDCBrushColor(HDC hdc, COLORREF color);
QKPLAT_API COLORREF GetDCBrushColor(HDC hdc);
QKPLAT_API COLORREF SetDCPenColor(HDC hdc, COLORREF color);
QKPLAT_API COLORREF GetDCPenColor(HDC hdc);
QKPLAT_API BOOL MoveToEx(HDC hdc, int x, int y, LPPOINT lppt);
QKPLAT_API BOOL GetCurrentPositionEx(HDC hdc, LPPOINT lppt);
QKPLAT_API COLORREF GetNearestColor(HDC hdc, COLORREF color);
// Palettes: every DC we make has at least 16 bits per pixel or a fixed colour table, so
// selecting and realising palettes changes nothing.
QKPLAT_API HPALETTE SelectPalette(HDC hdc, HPALETTE hPal, BOOL bForceBkgd);
QKPLAT_API UINT RealizePalette(HDC hdc);
QKPLAT_API HPALETTE CreatePalette(const LOGPALETTE* plpal);

// ---- bitmaps ---------------------------------------------------------------------------------
QKPLAT_API HBITMAP CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const void* lpBits);
QKPLAT_API HBITMAP CreateBitmapIndirect(const BITMAP* pbm);
QKPLAT_API HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy);
// The pointer stored through ppvBits belongs to the bitmap: it stays usable until the bitmap is
// deleted and must not be freed by the caller.
QKPLAT_API HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection,
                                   DWORD offset);
QKPLAT_API HBITMAP CreateDIBitmap(HDC hdc, const BITMAPINFOHEADER* pbmih, DWORD flInit, const void* pjBits,
                                 const BITMAPINFO* pbmi, UINT iUsage);
QKPLAT_API int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, LPBITMAPINFO lpbmi,
                         UINT usage);
QKPLAT_API int SetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, const void* lpBits, const BITMAPINFO* lpbmi,
                         UINT ColorUse);
QKPLAT_API LONG GetBitmapBits(HBITMAP hbit, LONG cb, LPVOID lpvBits);
QKPLAT_API LONG SetBitmapBits(HBITMAP hbm, DWORD cb, const void* pvBits);
QKPLAT_API BOOL SetBitmapDimensionEx(HBITMAP hbm, int w, int h, LPSIZE lpsz);
QKPLAT_API BOOL GetBitmapDimensionEx(HBITMAP hbit, LPSIZE lpsize);
QKPLAT_API UINT GetDIBColorTable(HDC hdc, UINT iStart, UINT cEntries, RGBQUAD* prgbq);
QKPLAT_API UINT SetDIBColorTable(HDC hdc, UINT iStart, UINT cEntries, const RGBQUAD* prgbq);

// ---- pixels and blits ---------------------------------------------------------------------------
QKPLAT_API COLORREF GetPixel(HDC hdc, int x, int y);
QKPLAT_API COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color);
QKPLAT_API BOOL SetPixelV(HDC hdc, int x, int y, COLORREF color);
QKPLAT_API BOOL PatBlt(HDC hdc, int x, int y, int w, int h, DWORD rop);
QKPLAT_API BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop);
QKPLAT_API BOOL StretchBlt(HDC hdcDest, int xDest, int yDest, int wDest, int hDest, HDC hdcSrc, int xSrc, int ySrc,
                           int wSrc, int hSrc, DWORD rop);
QKPLAT_API int StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc, int ySrc,
                             int SrcWidth, int SrcHeight, const void* lpBits, const BITMAPINFO* lpbmi, UINT iUsage,
                             DWORD rop);
QKPLAT_API int SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD w, DWORD h, int xSrc, int ySrc,
                                 UINT StartScan, UINT cLines, const void* lpvBits, const BITMAPINFO* lpbmi,
                                 UINT ColorUse);
QKPLAT_API BOOL MaskBlt(HDC hdcDest, int xDest, int yDest, int width, int height, HDC hdcSrc, int xSrc, int ySrc,
                        HBITMAP hbmMask, int xMask, int yMask, DWORD rop);
// The three points are the targets of the upper-left, upper-right and lower-left corners; the
// fourth follows as second + third - first. (0, 0), (10, 2) and (3, 8) give (13, 10).
QKPLAT_API BOOL PlgBlt(HDC hdcDest, const POINT* lpPoint, HDC hdcSrc, int xSrc, int ySrc, int width, int height,
                       HBITMAP hbmMask, int xMask, int yMask);
QKPLAT_API BOOL TransparentBlt(HDC hdcDest, int xoriginDest, int yoriginDest, int wDest, int hDest, HDC hdcSrc,
                               int xoriginSrc, int yoriginSrc, int wSrc, int hSrc, UINT crTransparent);
QKPLAT_API BOOL AlphaBlend(HDC hdcDest, int xoriginDest, int yoriginDest, int wDest, int hDest, HDC hdcSrc,
                           int xoriginSrc, int yoriginSrc, int wSrc, int hSrc, BLENDFUNCTION ftn);
// ulMode decides how pMesh is read: as GRADIENT_RECT records for the two rectangle modes, as
// GRADIENT_TRIANGLE for triangles. nMesh counts records, not bytes.
QKPLAT_API BOOL GradientFill(HDC hdc, TRIVERTEX* pVertex, ULONG nVertex, PVOID pMesh, ULONG nMesh, ULONG ulMode);

// ---- pens and brushes -----------------------------------------------------------------------
QKPLAT_API HPEN CreatePen(int iStyle, int cWidth, COLORREF color);
QKPLAT_API HPEN CreatePenIndirect(const LOGPEN* plpen);
QKPLAT_API HPEN ExtCreatePen(DWORD iPenStyle, DWORD cWidth, const LOGBRUSH* plbrush, DWORD cStyle,
                             const DWORD* pstyle);
QKPLAT_API HBRUSH CreateSolidBrush(COLORREF color);
QKPLAT_API HBRUSH CreateHatchBrush(int iHatch, COLORREF color);
QKPLAT_API HBRUSH CreatePatternBrush(HBITMAP hbm);
QKPLAT_API HBRUSH CreateDIBPatternBrushPt(const void* lpPackedDIB, UINT iUsage);
QKPLAT_API HBRUSH CreateBrushIndirect(const LOGBRUSH* plbrush);

// ---- lines and shapes ---------------------------------------------------------------------
QKPLAT_API BOOL LineTo(HDC hdc, int x, int y);
QKPLAT_API BOOL Polyline(HDC hdc, const POINT* apt, int cpt);
QKPLAT_API BOOL PolylineTo(HDC hdc, const POINT* apt, DWORD cpt);
QKPLAT_API BOOL Polygon(HDC hdc, const POINT* apt, int cpt);
QKPLAT_API BOOL PolyPolygon(HDC hdc, const POINT* apt, const INT* asz, int csz);
// Needs one start point plus three per curve, so valid counts are 4, 7, 10 and so on. PolyBezierTo
// starts at the current position and takes 3, 6, 9.
QKPLAT_API BOOL PolyBezier(HDC hdc, const POINT* apt, DWORD cpt);
QKPLAT_API BOOL PolyBezierTo(HDC hdc, const POINT* apt, DWORD cpt);
QKPLAT_API BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom);
QKPLAT_API BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom);
QKPLAT_API BOOL RoundRect(HDC hdc, int left, int top, int right, int bottom, int width, int height);
QKPLAT_API BOOL AngleArc(HDC hdc, int x, int y, DWORD r, FLOAT StartAngle, FLOAT SweepAngle);
QKPLAT_API BOOL Arc(HDC hdc, int x1, int y1, int x2, int y2, int x3, int y3, int x4, int y4);
QKPLAT_API BOOL Pie(HDC hdc, int left, int top, int right, int bottom, int xr1, int yr1, int xr2, int yr2);
QKPLAT_API BOOL ExtFloodFill(HDC hdc, int x, int y, COLORREF color, UINT type);
QKPLAT_API BOOL FloodFill(HDC hdc, int x, int y, COLORREF color);

// ---- regions and clipping ------------------------------------------------------------------------
QKPLAT_API HRGN CreateRectRgn(int x1, int y1, int x2, int y2);
QKPLAT_API HRGN CreateRectRgnIndirect(const RECT* lprect);
QKPLAT_API HRGN CreateEllipticRgn(int x1, int y1, int x2, int y2);
QKPLAT_API HRGN CreateEllipticRgnIndirect(const RECT* lprect);
QKPLAT_API HRGN CreateRoundRectRgn(int x1, int y1, int x2, int y2, int w, int h);
QKPLAT_API HRGN CreatePolygonRgn(const POINT* pptl, int cPoint, int iMode);
QKPLAT_API HRGN CreatePolyPolygonRgn(const POINT* pptl, const INT* pc, int cPoly, int iMode);
QKPLAT_API HRGN ExtCreateRegion(const void* lpx, DWORD nCount, const RGNDATA* lpData);
// hrgnDst must already be a valid region, since its contents are replaced and no new handle is
// made. It may be the same as one of the sources.
QKPLAT_API int CombineRgn(HRGN hrgnDst, HRGN hrgnSrc1, HRGN hrgnSrc2, int iMode);
QKPLAT_API int OffsetRgn(HRGN hrgn, int x, int y);
QKPLAT_API BOOL SetRectRgn(HRGN hrgn, int left, int top, int right, int bottom);
QKPLAT_API int GetRgnBox(HRGN hrgn, LPRECT lprc);
QKPLAT_API BOOL PtInRegion(HRGN hrgn, int x, int y);
QKPLAT_API BOOL RectInRegion(HRGN hrgn, const RECT* lprect);
QKPLAT_API BOOL EqualRgn(HRGN hrgn1, HRGN hrgn2);
QKPLAT_API DWORD GetRegionData(HRGN hrgn, DWORD nCount, LPRGNDATA lpRgnData);
QKPLAT_API BOOL FillRgn(HDC hdc, HRGN hrgn, HBRUSH hbr);
QKPLAT_API BOOL FrameRgn(HDC hdc, HRGN hrgn, HBRUSH hbr, int w, int h);
QKPLAT_API BOOL PaintRgn(HDC hdc, HRGN hrgn);
QKPLAT_API BOOL InvertRgn(HDC hdc, HRGN hrgn);
// The DC clips with a copy, so the caller still owns hrgn and may change or delete it. A null
// region removes the clipping.
QKPLAT_API int SelectClipRgn(HDC hdc, HRGN hrgn);
QKPLAT_API int ExtSelectClipRgn(HDC hdc, HRGN hrgn, int mode);
QKPLAT_API int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom);
QKPLAT_API int ExcludeClipRect(HDC hdc, int left, int top, int right, int bottom);
QKPLAT_API int OffsetClipRgn(HDC hdc, int x, int y);
QKPLAT_API int GetClipBox(HDC hdc, LPRECT lprect);
// Returns 1 when a clip region was copied into hrgn, 0 when the DC has none and -1 on error, so a
// plain truth test takes an error for success.
QKPLAT_API int GetClipRgn(HDC hdc, HRGN hrgn);
QKPLAT_API BOOL RectVisible(HDC hdc, const RECT* lprect);
QKPLAT_API BOOL PtVisible(HDC hdc, int x, int y);

// ---- fonts and text ----------------------------------------------------------------------------
QKPLAT_API HFONT CreateFontW(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic,
                             DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision,
                             DWORD iClipPrecision, DWORD iQuality, DWORD iPitchAndFamily, LPCWSTR pszFaceName);
QKPLAT_API HFONT CreateFontIndirectW(const LOGFONTW* lplf);
QKPLAT_API BOOL GetTextMetricsW(HDC hdc, LPTEXTMETRICW lptm);
QKPLAT_API int GetTextFaceW(HDC hdc, int c, LPWSTR lpName);
QKPLAT_API int GetTextCharset(HDC hdc);
QKPLAT_API BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, LPSIZE psizl);
// lpnDx receives running totals rather than single widths. Characters 5, 7 and 6 wide give 5, 12
// and 18, and with nMaxExtent 13 lpnFit becomes 2.
QKPLAT_API BOOL GetTextExtentExPointW(HDC hdc, LPCWSTR lpszString, int cchString, int nMaxExtent, LPINT lpnFit,
                                      LPINT lpnDx, LPSIZE lpSize);
// Both ends of the range are included, so the buffer needs iLast - iFirst + 1 entries.
QKPLAT_API BOOL GetCharWidth32W(HDC hdc, UINT iFirst, UINT iLast, LPINT lpBuffer);
QKPLAT_API BOOL GetCharABCWidthsW(HDC hdc, UINT wFirst, UINT wLast, ABC* lpABC);
QKPLAT_API BOOL ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* lprect, LPCWSTR lpString, UINT c,
                            const INT* lpDx);
QKPLAT_API BOOL TextOutW(HDC hdc, int x, int y, LPCWSTR lpString, int c);
QKPLAT_API int SetTextCharacterExtra(HDC hdc, int extra);
QKPLAT_API int GetTextCharacterExtra(HDC hdc);

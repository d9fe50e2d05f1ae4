// DrawDib: drawing of device-independent bitmaps through a drawing handle. Drawing is
// StretchDIBits (SRCCOPY, DIB_RGB_COLORS); the handle keeps what DrawDibBegin and
// DrawDibSetPalette give it. There is no decompression: only uncompressed formats (BI_RGB,
// BI_BITFIELDS) draw.
#pragma once
#include "platform/ui/gdi/wingdi.h"

typedef HANDLE HDRAWDIB;

#define DDF_UPDATE 0x0002u
#define DDF_SAME_HDC 0x0004u
#define DDF_SAME_DRAW 0x0008u
#define DDF_DONTDRAW 0x0010u
#define DDF_ANIMATE 0x0020u
#define DDF_BUFFER 0x0040u
#define DDF_JUSTDRAWIT 0x0080u
#define DDF_FULLSCREEN 0x0100u
#define DDF_BACKGROUNDPAL 0x0200u
#define DDF_NOTKEYFRAME 0x0400u
#define DDF_HURRYUP 0x0800u
#define DDF_HALFTONE 0x1000u
#define DDF_PREROLL DDF_DONTDRAW
#define DDF_SAME_DIB DDF_SAME_DRAW
#define DDF_SAME_SIZE DDF_SAME_DRAW

QKPLAT_API HDRAWDIB DrawDibOpen(void);
QKPLAT_API BOOL DrawDibClose(HDRAWDIB hdd);
// Checks the format and remembers it with the sizes (-1 destination sizes: the source's).
QKPLAT_API BOOL DrawDibBegin(HDRAWDIB hdd, HDC hdc, int dxDst, int dyDst, LPBITMAPINFOHEADER lpbi, int dxSrc, int dySrc,
                             UINT wFlags);
QKPLAT_API BOOL DrawDibEnd(HDRAWDIB hdd);
// Source coordinates from the image's top left corner; a destination size of -1 takes the
// source's; null bits: they follow the header and its colour table. DDF_DONTDRAW checks without
// drawing.
QKPLAT_API BOOL DrawDibDraw(HDRAWDIB hdd, HDC hdc, int xDst, int yDst, int dxDst, int dyDst, LPBITMAPINFOHEADER lpbi,
                            LPVOID lpBits, int xSrc, int ySrc, int dxSrc, int dySrc, UINT wFlags);
// Selects and realises the handle's palette (if any) in the DC: the number of entries mapped.
QKPLAT_API UINT DrawDibRealize(HDRAWDIB hdd, HDC hdc, BOOL fBackground);
QKPLAT_API BOOL DrawDibSetPalette(HDRAWDIB hdd, HPALETTE hpal);
QKPLAT_API HPALETTE DrawDibGetPalette(HDRAWDIB hdd);

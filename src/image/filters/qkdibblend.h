// The general filter blend: a source rectangle combined into a destination rectangle pixel by
// pixel through one of the pixel exchange's twenty blend routines, with feathering towards the
// rectangle's edges, a soft colour key, and a keyed-matte path that builds, softens and applies a
// grey matte of the source.
#pragma once
#include <cstddef>

#include "base/qkapi.h"

// Parameters of QkDibBlend; every colour, level and amount runs from 0 to 1.
struct tQKDIBBLENDPARAMS {
  DWORD mode;                // blend routine 0..19 of the per-pixel paths
  float red, green, blue, alpha;  // the routine's colour
  float tolerance;
  float amount;
  float level;
  DWORD matte;               // 1: the keyed-matte path
  double keyRed, keyGreen, keyBlue;           // matte path: key colour
  double shadowRed, shadowGreen, shadowBlue;  // matte path: reference colour of the shadow mix
  double reserved1;
  double lowLevel;           // matte path: the matte routines' level
  double highLevel;          // matte path: the matte routines' tolerance
  double softness;           // matte path: softening passes (below)
  double reserved2;
  DWORD matteKind;           // QKDIBMATTE_*
  DWORD plainMix;            // non-zero: mix through the matte; 0: with shadow transfer
  DWORD showMatte;           // 1: write the matte itself
  const BYTE* byteTable;     // optional 256 entries for the distance and ramp mattes of 8-bit channels
  const WORD* wordTable;     // optional 65536 entries for those of 16-bit channels
};
static_assert(sizeof(tQKDIBBLENDPARAMS) == 160 && offsetof(tQKDIBBLENDPARAMS, keyRed) == 40 &&
              offsetof(tQKDIBBLENDPARAMS, lowLevel) == 96 && offsetof(tQKDIBBLENDPARAMS, matteKind) == 128 &&
              offsetof(tQKDIBBLENDPARAMS, byteTable) == 144);

// Matte kinds of the keyed-matte path.
enum : DWORD {
  QKDIBMATTE_DISTANCE = 0,  // distance of the source from the key colour
  QKDIBMATTE_GREY = 1,      // grey of the source
  QKDIBMATTE_RAMP = 2,      // level ramp of the source's mean from the low level
  QKDIBMATTE_GREY2 = 3,     // as 1
};

// Blends the source rectangle into the destination rectangle. Operands are (header, bits,
// rectangle, stride) in whole pixels: bits null means the pixels after the header, a null
// rectangle the whole bitmap, stride 0 the stride rule; the rectangles are clipped in
// correspondence. A source of another size is sampled bilinearly with the first and last pixels
// of both rectangles aligned.
//
// flags: bits 0..3 and the pixel exchange's own bits go to the exchange; 0x1000, 0x2000, 0x4000,
// 0x8000 feather the top, bottom, left and right edge over the width in bits 16..23: the edge pixel
// keeps about width / (width + 1) of the destination as it was, the pixel width columns in none.
// With any edge flag, modes 4 and 5 use a soft colour key instead: a mask of where the source
// differs from the colour, softened once, through which the routine's result is mixed; a width of
// 255 writes that mask into the destination instead.
//
// The keyed-matte path (matte 1) builds a grey matte of the source (16-bit when flags are exactly
// 3 or 4, else 8-bit) with the distance, grey or ramp routine, softens it with trunc(softness)
// passes of a 5 x 5 kernel and, for a remainder of 0.499 or more, one of 3 x 3 (softness up to 255
// passes), then writes it into the whole destination (showMatte 1) or mixes the source in through
// it.
//
// S_OK, also when the operands are refused (a type outside 16..33, an empty clipped rectangle, a
// palette destination without colours); E_POINTER for null parameters; E_INVALIDARG for a mode
// outside 0..19 or, on the matte path, a matte kind outside 0..3; E_OUTOFMEMORY when a mask or
// matte cannot be had (nothing is drawn).
QK_API HRESULT QkDibBlend(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, INT32 dstStride,
                          BITMAPINFOHEADER* srcHeader, const void* srcBits, const RECT* srcRect, INT32 srcStride,
                          const tQKDIBBLENDPARAMS* params, DWORD flags);

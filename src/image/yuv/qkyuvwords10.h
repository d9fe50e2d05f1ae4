// The 10-bit formats held in 16-bit little-endian words: P010 and PL10 (4:2:0, one plane of Cb/Cr
// pairs at half width and half height), P210 (4:2:2, pairs at half width and full height), P410
// (4:4:4, separate Cb and Cr planes) and A410 (P410 with a plane of 16-bit alpha after Cr, at
// offset2 + pitch2 * height with pitch2). P010, P210, P410 and A410 keep the code in bits 15 to 6,
// PL10 in bits 9 to 0; the other bits are written as zero and ignored when read.
//
// Decodes point-sample: output pixel (x, r) of variant v (step 1 << v) takes luma x * step of row
// r * step and chroma pair x * step / 2 of chroma row r * step (P210), (r / 2) * step (P010, PL10;
// output rows 2k and 2k + 1 share one chroma row) or the words at x * step, r * step (P410, A410).
// Encoders average the two pixels of a pair horizontally; P010 and PL10 keep the chroma of the
// lower row of each pair of rows (the last row's for an odd height), without vertical averaging.
// A410 frames encode through P410 and keep their alpha plane. Planes laid out by
// QkYUVImageBytesAndOffsets have no room for the chroma of an odd width's last column or an odd
// height's last row: with such a record those pixels decode with the nearest chroma that is there
// (neutral without any) and encode no chroma of their own.
#pragma once
#include "base/qkapi.h"
#include "image/yuv/qkyuvconvert.h"

namespace qk::words10 {

// Decode entries (one per format and destination kind, every variant) and encode entries (from
// 8-bit BGRA, from float). They check nothing and return S_OK.
#define QK_WORDS10_DECODE_ENTRY(name)                                                               \
  HRESULT name(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*, \
               const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD)
#define QK_WORDS10_ENCODE_ENTRY(name)                                                                           \
  HRESULT name(const BITMAPINFOHEADER*, BYTE*, const tQKYUVPLANES*, const tQKYUVINFO*, const BITMAPINFOHEADER*, \
               double, const BYTE*, INT32, INT32, DWORD, BYTE)

QK_WORDS10_DECODE_ENTRY(P010ToBGRA8);
QK_WORDS10_DECODE_ENTRY(P010ToFloat);
QK_WORDS10_DECODE_ENTRY(PL10ToBGRA8);
QK_WORDS10_DECODE_ENTRY(PL10ToFloat);
QK_WORDS10_DECODE_ENTRY(P210ToBGRA8);
QK_WORDS10_DECODE_ENTRY(P210ToFloat);
QK_WORDS10_DECODE_ENTRY(P410ToBGRA8);
QK_WORDS10_DECODE_ENTRY(P410ToFloat);
QK_WORDS10_DECODE_ENTRY(A410ToBGRA8);
QK_WORDS10_DECODE_ENTRY(A410ToFloat);
QK_WORDS10_ENCODE_ENTRY(BGRA8ToP010);
QK_WORDS10_ENCODE_ENTRY(FloatToP010);
QK_WORDS10_ENCODE_ENTRY(BGRA8ToPL10);
QK_WORDS10_ENCODE_ENTRY(FloatToPL10);
QK_WORDS10_ENCODE_ENTRY(BGRA8ToP210);
QK_WORDS10_ENCODE_ENTRY(FloatToP210);
QK_WORDS10_ENCODE_ENTRY(BGRA8ToP410);
QK_WORDS10_ENCODE_ENTRY(FloatToP410);

#undef QK_WORDS10_DECODE_ENTRY
#undef QK_WORDS10_ENCODE_ENTRY

}  // namespace qk::words10

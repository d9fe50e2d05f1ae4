// Per-channel tools: one channel of a bitmap isolated or spread, every channel mapped through a
// lookup table of its own depth, the shared stock tables of every depth from 1 to 16 bits, tables
// from piecewise-linear curves, and the transfer functions (power laws, Rec. 709, SMPTE 240M)
// that the float linearisation uses (qk::kTransferFunctions).
//
// A table of depth b has 2^b entries: bytes for b up to 8, 16-bit words from 9 to 16.
#pragma once
#include "base/qkapi.h"

// Modes of QkDibIsolateChannel.
enum : INT32 {
  QKDIBISOLATE_KEEP = 0,    // the channel stays, the others (alpha included) become 0
  QKDIBISOLATE_SPREAD = 1,  // the channel's value goes into the other three
};

// Keeps or spreads one channel (0 blue, 1 green, 2 red, 3 alpha) of the bitmap in place, through
// the pixel exchange (flags are its flags word). Alpha in either mode is copied into blue, green
// and red and keeps its value. bits null means the pixels after the header, rect null the whole
// bitmap, stride 0 the stride rule. 0 also when the bitmap is refused (a type outside 16..33, an
// empty rectangle; nothing changes); E_INVALIDARG for a channel outside 0..3 or a mode outside
// 0..1 (nothing changes).
QK_API HRESULT QkDibIsolateChannel(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride,
                                   INT32 channel, INT32 mode, DWORD flags);

// Replaces every channel of the rectangle (null: the whole bitmap; clipped to it) by its entry in
// the table of that channel, at the channel's own depth (types 25 to 31: 5-5-5 with a 1-bit alpha,
// 5-6-5, 24-bit, 32-bit, 10-10-10 with a 2-bit alpha, 16 bits per channel). A null table stands
// for the identity; the alpha table is read only for types with alpha bits. Results put back into
// packed words keep to the channel's width. The stride is the stride rule; bits null means the
// pixels after the header. 0 (also for an empty rectangle, and for type 33, whose pixels are left
// alone); E_POINTER for a null header; E_NOTIMPL for types outside 23..33 and for palette (23,
// 24) and float (32) bitmaps; E_FAIL when an identity table cannot be had.
QK_API HRESULT QkDibChannelLUT(BITMAPINFOHEADER* header, void* bits, const RECT* rect, const void* redTable,
                               const void* greenTable, const void* blueTable, const void* alphaTable);

// Kinds of stock table (n = 2^depth, max = n - 1, entry i).
enum : INT32 {
  QKLUT_ZERO = 1,           // 0
  QKLUT_IDENTITY = 2,       // i
  QKLUT_MAX = 3,            // max
  QKLUT_INVERSE = 4,        // max - i
  QKLUT_STEP = 5,           // 0 below n / 2, max from there
  QKLUT_INVERSESTEP = 6,    // max below n / 2, 0 from there
  QKLUT_SQUARE = 7,         // floor(i^2 / n), the last entry max
  QKLUT_INVERSESQUARE = 8,  // min(2i - floor(i^2 / n), max), the last entry max
};

// The shared table of a kind (1..8) and depth (1..16), built on its first request and counted:
// each get takes one reference, each release gives one back, and the last release frees it.
// Null for a kind or depth out of range or when the table cannot be allocated. The cache is
// guarded by a lock of its own: any thread may call.
QK_API const void* QkDibGetStockLUT(INT32 kind, INT32 depth);
// S_OK; E_INVALIDARG for a kind or depth out of range, or for a table that holds no reference
// (the entry is then cleared).
QK_API HRESULT QkDibReleaseStockLUT(INT32 kind, INT32 depth);

// A table of the depth (1..16) along the piecewise-linear curve through (0, 0), the points (x, y)
// given (floats, x rising from 0 to 1) and (1, 1): each segment fills the entries from trunc(n x
// x0) on, trunc((x1 - x0) x n) of them, starting at max x y0 + 0.5 and stepping by the segment's
// slope, each entry truncated (and kept in 0..max). Points whose x does not rise fill nothing;
// x and y above 1 count as 1. Entries that no segment covers are 0. The table is a locked block of
// the global heap that the caller owns (GlobalUnlock and GlobalFree of GlobalHandle(table)); null
// for a depth out of range, a count below 1, null points or no memory.
QK_API void* QkDibCreatePointLUT(INT32 depth, INT32 count, const float* points);

// Transfer kinds: the power law of 1 / 0.45 (decoding; encoding 0.45), of 2.8, Rec. 709,
// SMPTE 240M, the identity, and the power law of the caller's exponent.
enum : INT32 {
  QKTRANSFER_GAMMA045 = 0,
  QKTRANSFER_GAMMA28 = 1,
  QKTRANSFER_REC709 = 2,
  QKTRANSFER_SMPTE240M = 3,
  QKTRANSFER_LINEAR = 4,
  QKTRANSFER_POWER = 5,
  QKTRANSFER_KINDS = 6,
};

// A transfer function: (value, exponent) to value, in double precision. Only kind 5 reads the
// exponent.
typedef double (*QKTRANSFERFUNC)(double x, double exponent);
namespace qk {
// [0]: decoding (encoded to linear), [1]: encoding (linear to encoded), by kind.
extern const QKTRANSFERFUNC kTransferFunctions[2][QKTRANSFER_KINDS];
}  // namespace qk

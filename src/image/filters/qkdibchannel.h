// Operations on one channel of every pixel of a raw operand (see qkdibprepare.h): set it to a
// value, copy it from a channel of another bitmap, or hand it to a caller's function, alone or
// paired with a channel of a second bitmap.
//
// Pixels have four channels in memory order blue, green, red, alpha. A pixel size of 4 means
// 8-bit channels; every other pixel size means 32-bit float channels, pixels 16 bytes apart.
// Regions are visited row by row from the first, each row from left to right, on the calling
// thread; nothing is kept between calls.
#pragma once
#include "base/qkapi.h"

// Channel numbers; any other value stands for blue.
typedef DWORD QKDIBCHANNEL;
enum : DWORD {
  QKDIBCHANNEL_BLUE = 0,
  QKDIBCHANNEL_GREEN = 1,
  QKDIBCHANNEL_RED = 2,
  QKDIBCHANNEL_ALPHA = 3,
};

// Called with the address of one channel (a byte for 8-bit pixels, a float otherwise) and the
// caller's context; the result is not used.
typedef HRESULT (*QkDibChannelFn)(void* channel, void* context);
// Called with the addresses of the destination and the source channel of a pixel pair.
typedef HRESULT (*QkDibChannelPairFn)(void* dstChannel, void* srcChannel, void* context);

// Byte offset of a channel inside a pixel: (pixelSize / 4) x channel, integer division; 0 for a
// channel outside 0..3.
QK_API INT32 GetByteOffsetFromChannelEnum(QKDIBCHANNEL channel, INT32 pixelSize);

// Sets the channel of every pixel of the region. 8-bit: the low 8 bits of trunc(value x 255)
// (0 when that is not a finite number); float: the value in single precision. Other channels are
// left alone. E_POINTER for null bounds; S_OK for an empty clip.
QK_API HRESULT QkDibChannelSet(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, INT32 pixelSize,
                               QKDIBCHANNEL channel, double value);

// Calls fn once for the channel of every pixel of the region. E_POINTER for null bounds or a null
// function.
QK_API HRESULT QkDibChannelInPlaceOp(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, INT32 pixelSize,
                                     QKDIBCHANNEL channel, QkDibChannelFn fn, void* context);

// Calls fn once for every pixel pair of a destination/source pair prepared as QkDibPrepareCopy,
// with the destination's and the source's chosen channel. E_POINTER for a null function (before
// the operands are looked at); QkDibPrepareCopy's failure codes unchanged, before any call.
QK_API HRESULT QkDibChannelOp(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                              QKDIBCHANNEL dstChannel, void* srcBits, const RECT* srcBounds, INT32 srcStride,
                              const RECT* srcRect, QKDIBCHANNEL srcChannel, DWORD pixelSize, QkDibChannelPairFn fn,
                              void* context);

// Copies the source channel of every pixel pair into the destination channel (one byte or one
// float); nothing else of either pixel changes. QkDibPrepareCopy's failure codes unchanged.
QK_API HRESULT QkDibChannelCopyUnscaled(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                        QKDIBCHANNEL dstChannel, const void* srcBits, const RECT* srcBounds,
                                        INT32 srcStride, const RECT* srcRect, QKDIBCHANNEL srcChannel,
                                        INT32 pixelSize);

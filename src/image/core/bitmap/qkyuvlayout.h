// Size and plane layout of a YUV frame. It belongs to the YUV conversions, which build on the
// bitmap library; it stands here because the bitmap headers of the YUV pixel types need it.
#pragma once
#include "base/qkapi.h"

// Plane layout of a YUV frame, in bytes. offset1 always points at U (or the interleaved chroma
// plane) and offset2 at V (0 when the chroma is interleaved), whatever their order in memory.
struct tQKYUVPLANES {
  INT32 pitch0;   // row pitch of plane 0 (the luma plane, or the whole frame of a packed format)
  INT32 offset1;  // frame start to the U plane or the interleaved chroma plane
  INT32 pitch1;
  INT32 offset2;  // frame start to the V plane
  INT32 pitch2;
};
static_assert(sizeof(tQKYUVPLANES) == 20);

// Byte size of a frame whose biCompression is a YUV FourCC (UYVY, YUYV, v210, I420, IYUV, YV12,
// YV16, Y41B, NV12, P010, PL10, P210, P410, A410), from biWidth and biHeight with truncating
// divisions; 0 for any other code (or a null header). A negative height gives a negative size.
// With a record it also fills the pitches and offsets (all zero for an unknown code; pitch0 is 0
// for a height of 0). A size beyond 32 bits is cut to its low 32 bits: callers that take sizes
// from outside check them first (qk::YUVImageBytes).
QK_API INT32 QkYUVImageBytesAndOffsets(const BITMAPINFOHEADER* header, tQKYUVPLANES* planes);

namespace qk {
// The same size without wrapping (saturated to 64 bits); 0 for a code outside the table.
int64_t YUVImageBytes(DWORD fourcc, int64_t width, int64_t height);
}  // namespace qk

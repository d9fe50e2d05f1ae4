// YUV frame sizes and plane layouts.
#include "image/core/bitmap/qkyuvlayout.h"

#include "image/core/bitmap/qkpixeltype.h"

namespace {

// Order of the chroma planes after plane 0; None covers the packed formats, whose chroma sits
// inside plane 0.
enum class ChromaLayout { None, UThenV, VThenU, Interleaved };

// Wide enough for any product of two 32-bit sizes and the factors of the table.
using Wide = __int128;

struct YUVSizes {
  Wide plane0 = 0;  // P0
  Wide chroma = 0;  // C: one chroma plane
  Wide pitch = 0;   // CP
  Wide alpha = 0;   // A410's alpha plane
  ChromaLayout layout = ChromaLayout::None;
};

// Sizes of one frame, divisions truncating toward zero as in 32 bits; nothing overflows.
YUVSizes Sizes(DWORD fourcc, Wide w, Wide h) {
  // Starts all zero, so a code with no case below yields a size of 0 and no planes.
  YUVSizes s;
  switch (fourcc) {
    case QkMakeFourCC('U', 'Y', 'V', 'Y'):
    case QkMakeFourCC('Y', 'U', 'Y', 'V'):
      s.plane0 = 2 * w * h;
      break;
    case QkMakeFourCC('v', '2', '1', '0'):
      // Rows are padded up to whole groups of 48 pixels at 128 bytes each: width 1280 gives 1327 /
      // 48 = 27 groups, 3456 bytes.
      s.plane0 = 128 * ((w + 47) / 48) * h;
      break;
    case QkMakeFourCC('I', '4', '2', '0'):
    case QkMakeFourCC('I', 'Y', 'U', 'V'):
      // The plane size comes from the full product, not from pitch times rows: 5 x 5 gives 25 / 4
      // = 6 bytes, though the pitch is 2.
      s = {w * h, (w * h) / 4, w / 2, 0, ChromaLayout::UThenV};
      break;
    case QkMakeFourCC('Y', 'V', '1', '2'):
      s = {w * h, (w * h) / 4, w / 2, 0, ChromaLayout::VThenU};
      break;
    case QkMakeFourCC('Y', 'V', '1', '6'):
      s = {w * h, (w / 2) * h, w / 2, 0, ChromaLayout::VThenU};
      break;
    case QkMakeFourCC('Y', '4', '1', 'B'):
      s = {w * h, (w * h) / 4, w / 4, 0, ChromaLayout::UThenV};
      break;
    case QkMakeFourCC('N', 'V', '1', '2'):
      // Here chroma counts U and V together, so Total adds it once: 4 x 2 gives 8 + 4 = 12 bytes.
      s = {w * h, (w * h) / 2, w, 0, ChromaLayout::Interleaved};
      break;
    case QkMakeFourCC('P', '0', '1', '0'):
    case QkMakeFourCC('P', 'L', '1', '0'):
      s = {2 * w * h, 2 * w * (h / 2), 2 * w, 0, ChromaLayout::Interleaved};
      break;
    case QkMakeFourCC('P', '2', '1', '0'):
      // An odd width loses its last column of chroma: width 5 gives a chroma pitch of 8 against 10
      // bytes of luma.
      s = {2 * w * h, 4 * (w / 2) * h, 4 * (w / 2), 0, ChromaLayout::Interleaved};
      break;
    case QkMakeFourCC('P', '4', '1', '0'):
      s = {2 * w * h, 2 * w * h, 2 * w, 0, ChromaLayout::UThenV};
      break;
    case QkMakeFourCC('A', '4', '1', '0'):
      s = {2 * w * h, 2 * w * h, 2 * w, 2 * w * h, ChromaLayout::UThenV};
      break;
  }
  return s;
}

Wide Total(const YUVSizes& s) {
  if (s.layout == ChromaLayout::Interleaved) return s.plane0 + s.chroma;
  return s.plane0 + 2 * s.chroma + s.alpha;
}

}  // namespace

int64_t qk::YUVImageBytes(DWORD fourcc, int64_t width, int64_t height) {
  const Wide total = Total(Sizes(fourcc, width, height));
  if (total > INT64_MAX) return INT64_MAX;
  return total < INT64_MIN ? INT64_MIN : int64_t(total);
}

QK_API INT32 QkYUVImageBytesAndOffsets(const BITMAPINFOHEADER* header, tQKYUVPLANES* planes) {
  // Cleared before the header check, so a null header also leaves a zeroed record.
  if (planes) *planes = {};
  if (!header) return 0;
  const Wide h = header->biHeight;
  const YUVSizes s = Sizes(header->biCompression, header->biWidth, h);
  if (planes) {
    // With a negative height both operands are negative, so the pitch stays positive.
    planes->pitch0 = h ? INT32(s.plane0 / h) : 0;
    if (s.chroma) {
      planes->pitch1 = INT32(s.pitch);
      switch (s.layout) {
        case ChromaLayout::VThenU:
          // V comes first in memory: YV12 at 4 x 2 has V at 8 and U at 8 + 2 = 10.
          planes->offset2 = INT32(s.plane0);
          planes->offset1 = INT32(s.plane0 + s.chroma);
          planes->pitch2 = INT32(s.pitch);
          break;
        case ChromaLayout::Interleaved:
          planes->offset1 = INT32(s.plane0);
          break;
        default:
          planes->offset1 = INT32(s.plane0);
          planes->offset2 = INT32(s.plane0 + s.chroma);
          planes->pitch2 = INT32(s.pitch);
          break;
      }
    }
  }
  return INT32(Total(s));
}

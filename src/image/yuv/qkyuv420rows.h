// Row pairing of the direct 4:2:0 decoders, shared by their plain and SSE2 row functions.
#pragma once
#include "image/yuv/qkyuv420.h"

namespace qk {

// Interlace codes 1 and 2 mark an interlaced frame; any other value a progressive one.
inline bool YUV420Interlaced(int fieldOrder) { return fieldOrder == 1 || fieldOrder == 2; }

struct YUV420RowPair {
  int a, b;
};

// The two luma rows that share chroma row j (0 <= j < h / 2) of a frame of height h.
YUV420RowPair YUV420PairOfChromaRow(int j, int h, bool interlaced);
// The two chroma rows that output row r (0 <= r < h / 2) of the blended half-height sizes averages:
// row r twice when progressive; the first field's row and the second field's after it when
// interlaced (the last chroma row twice for the last output row when h / 2 is odd).
YUV420RowPair YUV420BlendChromaRows(int r, int h, bool interlaced);

}  // namespace qk

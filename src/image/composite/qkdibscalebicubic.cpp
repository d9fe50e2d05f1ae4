// The cubic weight table of the bicubic scalers.
#include "image/composite/qkdibscalebicubic.h"

#include <mutex>

QK_API float QkBicubicWeightsFloat[4096][4];
QK_API INT32 QkBicubicWeightsFixed[4096][4];

namespace {
std::once_flag g_built;

// Every operation in single precision, in this order, so that the table is the same on every
// machine.
void BuildTable() {
  for (int r = 0; r < 4096; ++r) {
    const float t = float(r) * 0.000244140625f;
    const float d0 = t + 1.0f;
    const float w0 = ((-4.0f - ((d0 * 0.5f) - 2.5f) * d0) * d0) - (-2.0f);
    const float w1 = ((t * 1.5f) - 2.5f) * t * t + 1.0f;
    const float d2 = 1.0f - t;
    const float w2 = ((d2 * 1.5f) - 2.5f) * d2 * d2 + 1.0f;
    const float d3 = 2.0f - t;
    const float w3 = ((-4.0f - ((d3 * 0.5f) - 2.5f) * d3) * d3) - (-2.0f);
    const float w[4] = {w0, w1, w2, w3};
    for (int k = 0; k < 4; ++k) {
      QkBicubicWeightsFloat[r][k] = w[k];
      QkBicubicWeightsFixed[r][k] = INT32(w[k] * 16384.0f);
    }
  }
}
}  // namespace

QK_API void QkBuildBicubicWeightTable() { std::call_once(g_built, BuildTable); }

const qk::raster::BicubicWeightTable qk::kBicubicWeightTable = {QkBuildBicubicWeightTable, QkBicubicWeightsFloat,
                                                                QkBicubicWeightsFixed};

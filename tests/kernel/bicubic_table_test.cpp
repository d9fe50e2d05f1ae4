// The shared cubic weight table of the scalers and the polygon rasterizer, as the library exports it.
#include <gtest/gtest.h>

#include "image/composite/qkdibscalebicubic.h"

namespace {

TEST(BicubicWeightTable, TellingRows) {
  QkBuildBicubicWeightTable();
  QkBuildBicubicWeightTable();  // a second call changes nothing
  struct Row {
    int r;
    INT32 fixed[4];
    float f[4];
  } rows[] = {
      {0, {0, 16384, 0, 0}, {0, 1, 0, 0}},
      {1, {-2, 16383, 2, 0}, {-0.00012207f, 0.99999988f, 0.00012219f, 0}},
      {1024, {-1152, 14208, 3712, -384}, {-0.0703125f, 0.8671875f, 0.2265625f, -0.0234375f}},
      {2048, {-1024, 9216, 9216, -1024}, {-0.0625f, 0.5625f, 0.5625f, -0.0625f}},
      {4095, {0, 2, 16383, -2}, {0, 0.00012219f, 0.99999988f, -0.00012207f}},
  };
  for (const Row& row : rows)
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(QkBicubicWeightsFixed[row.r][k], row.fixed[k]) << row.r << " " << k;
      EXPECT_NEAR(QkBicubicWeightsFloat[row.r][k], row.f[k], 5e-9) << row.r << " " << k;
    }
  for (int r = 0; r < 4096; ++r) {
    const INT32* w = QkBicubicWeightsFixed[r];
    EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 16384, 1) << r;
  }
}

}  // namespace

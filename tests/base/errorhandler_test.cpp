// The last id recorded with a detail line of the error details.
#include <gtest/gtest.h>

#include "base/qkerrorhandler.h"

TEST(ErrorHandler, LastErrorIsTheLastDetailId) {
  qk::ErrorDetails& details = qk::TheErrorDetails();
  const DWORD saved = details.lastId;
  details.lastId = 0;
  EXPECT_EQ(QkErrorHandler_GetLastError(), 0u);
  details.lastId = 0x8004E00Eu;
  EXPECT_EQ(QkErrorHandler_GetLastError(), 0x8004E00Eu);
  details.lastId = saved;
}

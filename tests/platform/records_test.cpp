/*
 * Compares GUIDs, maps Win32 error codes to HRESULTs, and reads a last error back on the thread
 * that set it.
 */
#include <gtest/gtest.h>

#include "platform/qkwin.h"

TEST(Records, GuidCompare) {
  GUID a{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  GUID b = a;
  EXPECT_TRUE(IsEqualGUID(a, b));
  b.Data4[7] = 0;
  EXPECT_FALSE(IsEqualGUID(a, b));
}

TEST(Records, HresultFromWin32) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), (HRESULT)0x80070002u);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
}

TEST(LastError, PerThread) {
  SetLastError(5);
  EXPECT_EQ(GetLastError(), 5u);
}

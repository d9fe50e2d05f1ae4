// The identification code's bounded 8-bit comparison and copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/qkfileidtext.h"

namespace {

TEST(FileIdText, StrCmpNA) {
  struct Case {
    const char* a;
    const char* b;
    int n;
    int sign;
  } cases[] = {
      {"abc", "abd", 2, 0},     // only the first n bytes count
      {"abc", "abd", 3, -1},
      {"abd", "abc", 3, 1},
      {"abc", "ABC", 3, -1},    // with case: lower case sorts first
      {"ab\0x", "ab\0y", 4, 0}, // a copy stops at a 0 byte
      {"ab", "abc", 3, -1},
      {"abc", "xyz", 0, 0},
      {"abc", "xyz", -5, 0},    // a negative count compares nothing
      {"", "", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b + " " + std::to_string(c.n));
    int r = QkFileId_StrCmpNA(c.a, c.b, c.n);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
  std::string longA(1000, 'q'), longB(1000, 'q');
  longB[999] = 'r';
  EXPECT_EQ(QkFileId_StrCmpNA(longA.c_str(), longB.c_str(), 999), 0);
  EXPECT_LT(QkFileId_StrCmpNA(longA.c_str(), longB.c_str(), 1000), 0);
  EXPECT_LT(QkFileId_StrCmpNA(nullptr, "a", 1), 0);
  EXPECT_GT(QkFileId_StrCmpNA("a", nullptr, 1), 0);
}

TEST(FileIdText, StrCopyNA) {
  char out[8];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(QkFileId_StrCopyNA(out, "abcdefghij", 5), out);
  EXPECT_STREQ(out, "abcd");  // n - 1 bytes, then the terminator
  EXPECT_EQ(out[5], 'x');
  EXPECT_STREQ(QkFileId_StrCopyNA(out, "ab", 8), "ab");
  EXPECT_STREQ(QkFileId_StrCopyNA(out, nullptr, 8), "");
  std::memset(out, 'x', sizeof out);
  QkFileId_StrCopyNA(out, "abc", 1);
  EXPECT_EQ(out[0], 0);
  std::memset(out, 'x', sizeof out);
  QkFileId_StrCopyNA(out, "abc", 0);  // no room: nothing written
  QkFileId_StrCopyNA(out, "abc", -3);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(QkFileId_StrCopyNA(nullptr, "abc", 4), nullptr);
}

}  // namespace

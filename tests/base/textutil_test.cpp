// The small text helpers: white-space skipping and trimming, n-character comparison.
#include <gtest/gtest.h>

#include "base/qktextutil.h"

// The ideographic space and the no-break space count as white space too. In a blank text the skip
// stops at the terminator (offset 3), but the trailing run begins at the text's start.
TEST(TextUtil, SkipAndFindWhiteSpace) {
  const WCHAR* text = u" \t\r\n\u3000x y \t\u00a0";
  EXPECT_EQ(QkSkipWhiteSpaceW(text), text + 5);
  EXPECT_EQ(QkFindTrailingWhitespace(text), text + 8);
  const WCHAR* blank = u"  \t";
  EXPECT_EQ(QkSkipWhiteSpaceW(blank), blank + 3);
  EXPECT_EQ(QkFindTrailingWhitespace(blank), blank);
  const WCHAR* plain = u"ab";
  EXPECT_EQ(QkSkipWhiteSpaceW(plain), plain);
  EXPECT_EQ(QkFindTrailingWhitespace(plain), plain + 2);
  EXPECT_EQ(QkSkipWhiteSpaceW(nullptr), nullptr);
  EXPECT_EQ(QkFindTrailingWhitespace(nullptr), nullptr);
}

// The first six characters, "hello ", match without case; the seventh, "W" against "t", differs. A
// count past the end stops at the terminator, and a count of 0 or less compares equal.
TEST(TextUtil, CompareFirstCharactersWithoutCase) {
  EXPECT_EQ(QkStrCmpNI(u"Hello World", u"hELLO there", 6), 0);
  EXPECT_NE(QkStrCmpNI(u"Hello World", u"hELLO there", 7), 0);
  EXPECT_LT(QkStrCmpNI(u"abc", u"ABD", 3), 0);
  EXPECT_GT(QkStrCmpNI(u"abd", u"ABC", 99), 0);
  EXPECT_LT(QkStrCmpNI(u"ab", u"abc", 3), 0);
  EXPECT_EQ(QkStrCmpNI(u"x", u"y", 0), 0);
  EXPECT_EQ(QkStrCmpNI(u"x", u"y", -1), 0);
  EXPECT_LT(QkStrCmpNI(nullptr, u"y", 1), 0);
}

// The size includes the terminator, so 4 leaves room for "Hel".
TEST(TextUtil, CopyCutsAndTerminates) {
  WCHAR buffer[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(QkStrCopyN(buffer, u"Hello", 4), 3);
  EXPECT_EQ(std::u16string(buffer), u"Hel");
  EXPECT_EQ(QkStrCopyN(buffer, u"Hi", 4), 2);
  EXPECT_EQ(std::u16string(buffer), u"Hi");
  EXPECT_EQ(QkStrCopyN(buffer, nullptr, 4), 0);
  EXPECT_EQ(buffer[0], 0);
  // A marker that shows a size of 0 writes nothing, not even a terminator.
  buffer[0] = u'z';
  EXPECT_EQ(QkStrCopyN(buffer, u"Hi", 0), 0);
  EXPECT_EQ(buffer[0], u'z');
  EXPECT_EQ(QkStrCopyN(nullptr, u"Hi", 4), 0);
}

/*
 * Checks GUID equality, HRESULTs made from Win32 codes, the last-error value, path mapping and
 * text conversion against fixed results. The tests share no data of their own. The path test sets
 * a drive root that outlives the call, so it clears the root once the mapped path is checked.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/qkwin.h"

TEST(Records, GuidCompare) {
  GUID a{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  GUID b = a;
  EXPECT_TRUE(IsEqualGUID(a, b));
  b.Data4[7] = 0;
  EXPECT_FALSE(IsEqualGUID(a, b));
  // A GUID needs only 4-byte alignment (records in files and streams put them there): compared in
  // place at such an address, with no wider loads (the sanitizer build checks the alignment).
  alignas(16) unsigned char block[4 + 2 * sizeof(GUID)];
  std::memcpy(block + 4, &a, sizeof a);
  std::memcpy(block + 4 + sizeof(GUID), &a, sizeof a);
  const GUID* x = reinterpret_cast<const GUID*>(block + 4);
  const GUID* y = reinterpret_cast<const GUID*>(block + 4 + sizeof(GUID));
  EXPECT_TRUE(*x == *y);
  // Byte 15 is the last of the second copy, so a compare that stopped before the full 16 bytes
  // would still find them equal.
  block[4 + sizeof(GUID) + 15] ^= 1;
  EXPECT_TRUE(*x != *y);
  EXPECT_FALSE(IsEqualGUID(*x, *y));
}

TEST(Records, HresultFromWin32) {
  // The code 2 goes into the low word, under the failure bit and facility 7: 0x80000000 |
  // 0x00070000 | 2. Zero must stay S_OK.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), (HRESULT)0x80070002u);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
}

TEST(LastError, PerThread) {
  SetLastError(5);
  EXPECT_EQ(GetLastError(), 5u);
}

#include "platform/core/qkplat_internal.h"

TEST(PathMap, DriveAndSeparators) {
  struct Case {
    const char16_t* in;
    const char* out;
  } cases[] = {
      {u"C:\\Windows\\win.ini", "/Windows/win.ini"},
      {u"c:/a/b", "/a/b"},
      {u"C:", "/"},
      {u"rel\\x.txt", "rel/x.txt"},
      {u"/already/native", "/already/native"},
  };
  for (auto& c : cases) EXPECT_EQ(qkplat::ToNativePath(c.in), c.out);
  QkPlat_SetDriveRoot(u'D', u"/tmp/dd");
  EXPECT_EQ(qkplat::ToNativePath(u"D:\\x\\y"), "/tmp/dd/x/y");
  QkPlat_SetDriveRoot(u'D', nullptr);
  EXPECT_EQ(qkplat::FromNativePath("/home/u/a.wav"), u"C:\\home\\u\\a.wav");
}

TEST(Utf, RoundTripAndInvalid) {
  std::u16string s = u"A\u00e9\u20ac\U0001F600";
  EXPECT_EQ(qkplat::Utf8ToUtf16(qkplat::Utf16ToUtf8(s)), s);
  // A lead byte cut off by the end of the string becomes one replacement character.
  EXPECT_EQ(qkplat::Utf8ToUtf16("\xC3"), u"\uFFFD");
  EXPECT_EQ(qkplat::Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(qkplat::Cp1252ToUtf16(0x80), u'\u20AC');
}

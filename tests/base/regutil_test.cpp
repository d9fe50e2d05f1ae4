// Registry utilities: recursive deletion, sub-key counts, server registration, GUID text, the
// shared locale and the hidden-extension option.
#include "base/qkregutil.h"

#include <filesystem>
#include <string>

#include "regutil_tempdir.h"

namespace {

// Tests run against the registry directory that the base fixture makes in SetUp and removes in
// TearDown, so keys left behind by one test cannot reach the next. The static helpers go through
// the plain registry calls, which checks the utilities against an independent view of the store.
class RegUtil : public RegistryTempTest {
 protected:
  // The caller owns the returned key and must close it. A failure is recorded but does not stop
  // the test, and null is returned.
  static HKEY Create(HKEY root, LPCWSTR path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyW(root, path, &key), (LONG)ERROR_SUCCESS);
    return key;
  }
  // Opening, unlike creating, leaves no key behind. Any failure to open counts as absent, not just
  // a key that isn't there.
  static bool Exists(HKEY root, LPCWSTR path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  // A null name reads the key's default value. The two bracketed results keep an unopenable key
  // apart from a value that is absent, too long for the buffer or not REG_SZ.
  static std::u16string ReadString(HKEY root, LPCWSTR path, LPCWSTR name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<no key>";
    WCHAR text[300] = {};
    DWORD type = 0, size = sizeof(text);
    LONG status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::u16string(text) : u"<no value>";
  }
};

TEST_F(RegUtil, DeleteKeyRemovesNestedTreeAndAcceptsMissingKey) {
  // Creating a deep path also creates its parents, so these calls give Tree the children A and E,
  // and A the children B and D.
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\QkT\\Tree\\A\\B\\C"));
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\QkT\\Tree\\A\\D"));
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\QkT\\Tree\\E"));
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\QkT\\Keep"));
  EXPECT_EQ(QkRegGetSubKeyCount(HKEY_CURRENT_USER, u"Software\\QkT", nullptr), 2u);
  DWORD longest = 0;
  // Only direct children count: A and E, not B, C or D. One-letter names give a longest length of
  // 2, so the figure has room for the terminator.
  EXPECT_EQ(QkRegGetSubKeyCount(HKEY_CURRENT_USER, u"Software\\QkT\\Tree", &longest), 2u);
  EXPECT_EQ(longest, 2u);

  EXPECT_TRUE(QkRegDeleteKey(HKEY_CURRENT_USER, u"Software\\QkT\\Tree"));
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software\\QkT\\Tree"));
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software\\QkT\\Keep"));
  EXPECT_TRUE(QkRegDeleteKey(HKEY_CURRENT_USER, u"Software\\QkT\\Missing"));

  // The variable still holds 2 from the earlier call, so reading 1 proves the output is written
  // even when the key does not exist.
  EXPECT_EQ(QkRegGetSubKeyCount(HKEY_CURRENT_USER, u"Software\\QkT\\Missing", &longest), 0u);
  EXPECT_EQ(longest, 1u);
}

TEST_F(RegUtil, GuidTextRoundTrip) {
  const GUID unknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  WCHAR text[64];
  EXPECT_EQ(QkGuidToString(unknown, text, 64), S_OK);
  EXPECT_EQ(std::u16string(text), u"00000000-0000-0000-c000-000000000046");
  GUID back = {};
  EXPECT_EQ(QkGuidFromString(text, &back), S_OK);
  EXPECT_TRUE(back == unknown);

  // Unequal bytes in every field would expose a swapped byte order. Output is lower case, while
  // parsing takes upper case too.
  const GUID mixed = {0x89ABCDEF, 0x0123, 0xFEDC, {0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0xAB, 0xCD}};
  QkGuidToString(mixed, text, 64);
  EXPECT_EQ(std::u16string(text), u"89abcdef-0123-fedc-ba98-76543210abcd");
  EXPECT_EQ(QkGuidFromString(u"89ABCDEF-0123-FEDC-BA98-76543210ABCD", &back), S_OK);
  EXPECT_TRUE(back == mixed);

  // Nine characters hold the first eight digits and the terminator, so the text is cut to fit and
  // still terminated.
  WCHAR small[9];
  QkGuidToString(mixed, small, 9);
  EXPECT_EQ(std::u16string(small), u"89abcdef");

  // In order: braces, a last group of ten digits instead of twelve, empty text, a lost hyphen
  // between the third and fourth groups, and characters that are not hex digits.
  for (LPCWSTR bad : {u"{00000000-0000-0000-c000-000000000046}", u"00000000-0000-0000-c000-0000000000", u"",
                      u"00000000-0000-0000c000-000000000046", u"zz"})
    EXPECT_EQ(QkGuidFromString(bad, &back), E_FAIL);
}

TEST_F(RegUtil, LocaleIsStoredButNeverRead) {
  EXPECT_EQ(QkSetLocale(1031), S_OK);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quenlo Media\\Shared Information", 0, KEY_READ, &key),
            (LONG)ERROR_SUCCESS);
  DWORD type = 0, value = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(key, u"Locale", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), (LONG)ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, 1031u);
  // The getter reports plain success although 1031 has just been stored, so callers cannot get the
  // locale back through it.
  EXPECT_EQ(QkGetLocale(), S_OK);
}

TEST_F(RegUtil, ExplorerFileExtHiddenUnlessDwordZero) {
  LPCWSTR path = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
  EXPECT_TRUE(QkIsExplorerFileExtHidden());  // no key
  HKEY key = Create(HKEY_CURRENT_USER, path);
  EXPECT_TRUE(QkIsExplorerFileExtHidden());  // no value
  const DWORD zero = 0, one = 1;
  // The same four zero bytes under another type do not count: both the type and the value must
  // match before extensions are shown.
  RegSetValueExW(key, u"HideFileExt", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&zero), 4);
  EXPECT_TRUE(QkIsExplorerFileExtHidden());
  RegSetValueExW(key, u"HideFileExt", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
  EXPECT_TRUE(QkIsExplorerFileExtHidden());
  RegSetValueExW(key, u"HideFileExt", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), 4);
  EXPECT_FALSE(QkIsExplorerFileExtHidden());
  RegCloseKey(key);
}

TEST_F(RegUtil, RegisterServerWritesClassKeysAndRemovesThem) {
  const GUID clsid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The braced form takes 38 characters plus a terminator, so 40 is enough.
  WCHAR braced[40];
  StringFromGUID2(clsid, braced, 40);
  const std::u16string key = std::u16string(u"Software\\Classes\\CLSID\\") + braced;
  const std::u16string server = key + u"\\InProcServer32";

  EXPECT_TRUE(QkIsPowerUser());
  // The privilege check must leave no such key behind.
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\~QkTestLoginPrivilege"));

  EXPECT_EQ(QkRegisterServer(nullptr, clsid, u"Test server", TRUE), S_OK);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, key.c_str(), nullptr), u"Test server");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, server.c_str(), u"ThreadingModel"), u"Both");
  EXPECT_NE(ReadString(HKEY_LOCAL_MACHINE, server.c_str(), nullptr).find(u"test_base"), std::u16string::npos);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, key.c_str()));

  // Removal reports 1 (S_FALSE), not S_OK. The class key has a sub-key by now, so it must be
  // deleted recursively.
  EXPECT_EQ(QkRegisterServer(nullptr, clsid, nullptr, FALSE), 1);
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, key.c_str()));
}

TEST_F(RegUtil, RegisterServerFallsBackToCurrentUser) {
  // A machine store that cannot be read or written.
  std::filesystem::create_directory(regDir_ + "/HKLM.qkreg");
  const GUID clsid = {0x0BADF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  WCHAR braced[40];
  StringFromGUID2(clsid, braced, 40);
  const std::u16string key = std::u16string(u"Software\\Classes\\CLSID\\") + braced;
  EXPECT_FALSE(QkIsPowerUser());
  // The locale has no per-user fallback, unlike the registration below.
  EXPECT_EQ(QkSetLocale(1033), E_FAIL);
  EXPECT_EQ(QkRegisterServer(nullptr, clsid, u"User server", TRUE), S_OK);
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, key.c_str(), nullptr), u"User server");
  EXPECT_EQ(QkRegisterServer(nullptr, clsid, nullptr, FALSE), 1);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, key.c_str()));
}

TEST_F(RegUtil, SelfRegisterNeedsVersionInformation) {
  const std::u16string missing = u"/tmp/qk_no_such_module_" + std::u16string(u"x") + u".so";
  // With no file at this path there is no version information to read, so both the query and the
  // registration fail.
  EXPECT_EQ(QkSelfRegister_IsSupported(missing.c_str()), E_FAIL);
  EXPECT_EQ(QkSelfRegister_Register(missing.c_str(), FALSE), E_FAIL);
}

}  // namespace

// Registry keys and values in one process: sizes, enumeration, deletion, access, the MIME fallback
// and damaged files.
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/qkwin.h"
#include "platform/registry/winreg_store.h"
#include "platform/registry/reg_tempdir.h"

static_assert(KEY_READ == 0x20019 && KEY_WRITE == 0x20006 && KEY_ALL_ACCESS == 0xF003F);
// A handle is as wide as a 64-bit pointer, so the tests can cast an address or a small integer to
// HKEY.
static_assert(sizeof(HKEY) == 8);

namespace {

using RegApi = RegistryFolderTest;

// A failure is recorded but doesn't stop the test, and the handle returned may then be null. On
// success the caller owns it and has to close it.
HKEY Create(HKEY parent, const char16_t* path, DWORD* disposition = nullptr, REGSAM sam = KEY_ALL_ACCESS) {
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, 0, sam, nullptr, &k, disposition), (LONG)ERROR_SUCCESS);
  return k;
}

// The view need not end in a terminator, so the text is copied into a string that has one. The
// size is in bytes and counts it: "hello" gives (5 + 1) * 2 = 12.
LONG SetSz(HKEY k, const char16_t* name, std::u16string_view text) {
  std::u16string s(text);
  return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()), DWORD((s.size() + 1) * 2));
}

LONG SetDword(HKEY k, const char16_t* name, DWORD v) {
  return RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
}

// Asks for index 0, 1, 2 and so on until a call fails, and checks that it failed because the
// subkeys ran out and not for another reason.
std::vector<std::u16string> SubkeyNames(HKEY k) {
  std::vector<std::u16string> out;
  WCHAR name[256];
  for (DWORD i = 0;; ++i) {
    // The count goes in as the buffer's capacity and comes back as the name's length, so it has to
    // be reset for each call.
    DWORD cch = 256;
    LONG r = RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (r != ERROR_SUCCESS) {
      EXPECT_EQ(r, (LONG)ERROR_NO_MORE_ITEMS);
      break;
    }
    out.emplace_back(name, cch);
  }
  return out;
}

// Unlike SubkeyNames, this takes any failure as the end. An error shows up only as a list shorter
// than the caller expects.
std::vector<std::u16string> ValueNames(HKEY k) {
  std::vector<std::u16string> out;
  WCHAR name[256];
  for (DWORD i = 0;; ++i) {
    DWORD cch = 256;
    if (RegEnumValueW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, cch);
  }
  return out;
}

TEST_F(RegApi, CreateNestedOpenWithoutCaseAndDispositions) {
  DWORD disp = 0;
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Quenlo Test\\Deep\\Key", &disp);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  // Both the case and the trailing backslash differ from the first call, yet the path has to reach
  // the same key.
  HKEY again = Create(HKEY_CURRENT_USER, u"SOFTWARE\\quenlo test\\deep\\KEY\\", &disp);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  HKEY opened = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\QUENLO TEST", 0, KEY_READ, &opened), (LONG)ERROR_SUCCESS);
  // Stored with the case of creation.
  EXPECT_EQ(SubkeyNames(opened), std::vector<std::u16string>{u"Deep"});
  // Each root key is a tree of its own.
  HKEY other = (HKEY)1;
  // The handle starts as 1, so the null check below proves that a failed open clears the caller's
  // variable.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quenlo Test", 0, KEY_READ, &other),
            (LONG)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(other, nullptr);
  // Old forms: an empty subkey gives back the same handle.
  HKEY same = nullptr;
  EXPECT_EQ(RegOpenKeyW(k, u"", &same), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(same, k);
  HKEY viaOld = nullptr;
  EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\Quenlo Test\\Other", &viaOld), (LONG)ERROR_SUCCESS);
  // The old form has no access parameter; this write shows that its handle may change the key.
  EXPECT_EQ(SetDword(viaOld, u"x", 1), (LONG)ERROR_SUCCESS);
  // The variable same holds the same handle as k, so it is left out here: closing a handle twice
  // is an error.
  for (HKEY h : {k, again, opened, viaOld}) EXPECT_EQ(RegCloseKey(h), (LONG)ERROR_SUCCESS);
}

TEST_F(RegApi, BadPathsAndHandles) {
  HKEY k = nullptr;
  // A leading backslash and, below, an empty part between two backslashes make the path itself
  // bad. A name that is too long gets a different error, ERROR_INVALID_PARAMETER.
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"\\Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            (LONG)ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"a\\\\b", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            (LONG)ERROR_BAD_PATHNAME);
  // One more than the 255 characters Windows allows in a key name.
  std::u16string tooLong(256, u'n');
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, tooLong.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            (LONG)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, nullptr), (LONG)ERROR_INVALID_PARAMETER);

  // The address of a local variable is a plausible pointer that no registry call has returned, so
  // the calls must tell it from the handles they gave out.
  int notAKey = 0;
  HKEY bogus = reinterpret_cast<HKEY>(&notAKey);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(bogus, u"x", nullptr, nullptr, nullptr, &size), (LONG)ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(bogus), (LONG)ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), (LONG)ERROR_INVALID_HANDLE);
  HKEY h = Create(HKEY_CURRENT_USER, u"Software\\T");
  EXPECT_EQ(RegCloseKey(h), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(h), (LONG)ERROR_INVALID_HANDLE);
  // A predefined root isn't opened by the caller, but closing it still counts as success.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), (LONG)ERROR_SUCCESS);
}

TEST_F(RegApi, QueryValueSizes) {
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Sizes");
  ASSERT_EQ(SetSz(k, u"Text", u"hello"), (LONG)ERROR_SUCCESS);  // 12 bytes with the terminator

  DWORD type = 0, size = 0;
  // A null buffer with a size pointer only asks for the type and the size. The name is matched
  // without regard to case.
  EXPECT_EQ(RegQueryValueExW(k, u"text", nullptr, &type, nullptr, &size), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 12u);

  BYTE buf[32];
  // The fill pattern makes a write past the end of the data visible: byte 12 must still be 0xCC
  // after the 12-byte read.
  memset(buf, 0xCC, sizeof buf);
  // One byte short of the 12 needed. The call fails, but still reports the type and the full size,
  // so a caller can allocate and try again.
  size = 11;
  type = 0;
  EXPECT_EQ(RegQueryValueExW(k, u"Text", nullptr, &type, buf, &size), (LONG)ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(type, REG_SZ);
  size = 12;
  EXPECT_EQ(RegQueryValueExW(k, u"Text", nullptr, nullptr, buf, &size), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf)), u"hello");
  EXPECT_EQ(buf[12], 0xCC);

  EXPECT_EQ(RegQueryValueExW(k, u"Missing", nullptr, nullptr, nullptr, &size), (LONG)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(k, u"Text", nullptr, nullptr, buf, nullptr), (LONG)ERROR_INVALID_PARAMETER);
  // A null name means the key's default value, which hasn't been set here.
  EXPECT_EQ(RegQueryValueExW(k, nullptr, nullptr, nullptr, nullptr, &size), (LONG)ERROR_FILE_NOT_FOUND);

  // The enumeration reports data sizes the same way and refuses a name buffer that is too small.
  WCHAR name[8];
  DWORD cch = 8;
  // The name buffer is large enough this time and only the data buffer is short, so the error
  // comes from the data.
  size = 4;
  EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, &type, buf, &size), (LONG)ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);
  // Going in, the count includes room for the terminator; coming back, it doesn't. "Text"
  // therefore fails with 4, fits with 5, and is reported as 4.
  cch = 4;
  EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), (LONG)ERROR_MORE_DATA);
  cch = 5;
  EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(cch, 4u);
  EXPECT_EQ(std::u16string(name), u"Text");

  // Empty data and a null pointer with a size are refused.
  EXPECT_EQ(RegSetValueExW(k, u"Bad", 0, REG_BINARY, nullptr, 4), (LONG)ERROR_NOACCESS);
  // With size 0 a null pointer is accepted. The value then exists with no data, which is different
  // from a missing value: the query succeeds and reports 0 bytes.
  EXPECT_EQ(RegSetValueExW(k, u"Empty", 0, REG_BINARY, nullptr, 0), (LONG)ERROR_SUCCESS);
  size = 99;
  EXPECT_EQ(RegQueryValueExW(k, u"Empty", nullptr, &type, buf, &size), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  RegCloseKey(k);
}

TEST_F(RegApi, EnumerationOrderAndInfo) {
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Order");
  for (const char16_t* n : {u"beta", u"Alpha", u"gamma", u"ALPHA2", u"_under"}) RegCloseKey(Create(k, n));
  // Subkeys come sorted without regard to case, whatever the order of creation. The place of
  // "_under" shows that names compare as upper case: '_' (0x5F) comes after 'Z' (0x5A) but before
  // 'a' (0x61), so comparing in lower case would put it first.
  EXPECT_EQ(SubkeyNames(k), (std::vector<std::u16string>{u"Alpha", u"ALPHA2", u"beta", u"gamma", u"_under"}));

  ASSERT_EQ(SetDword(k, u"zeta", 1), (LONG)ERROR_SUCCESS);
  ASSERT_EQ(SetSz(k, u"alpha", u"0123456789"), (LONG)ERROR_SUCCESS);
  ASSERT_EQ(SetSz(k, nullptr, u"default"), (LONG)ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k, u"Middle value", 3), (LONG)ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k, u"ZETA", 4), (LONG)ERROR_SUCCESS);  // replaced in place
  // Values aren't sorted: they keep the order in which they were first set. Writing "ZETA" changes
  // neither the position nor the spelling of "zeta", and the default value is listed with an empty
  // name.
  EXPECT_EQ(ValueNames(k), (std::vector<std::u16string>{u"zeta", u"alpha", u"", u"Middle value"}));

  DWORD subkeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0, classLen = 7;
  FILETIME ft{0, 0};
  WCHAR cls[4] = u"xyz";
  ASSERT_EQ(RegQueryInfoKeyW(k, cls, &classLen, nullptr, &subkeys, &maxSub, nullptr, &values, &maxName, &maxData,
                             nullptr, &ft),
            (LONG)ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 5u);
  // Name lengths are in characters without the terminator, while data lengths are in bytes and
  // include whatever terminator was stored: (10 + 1) * 2 = 22 below.
  EXPECT_EQ(maxSub, 6u);  // "ALPHA2", "_under"
  EXPECT_EQ(values, 4u);
  EXPECT_EQ(maxName, 12u);  // "Middle value"
  EXPECT_EQ(maxData, 22u);  // "0123456789" and its terminator
  EXPECT_EQ(classLen, 0u);
  EXPECT_EQ(cls[0], 0);
  // A FILETIME counts 100 ns steps from 1601, so any present-day time has a nonzero high half.
  // Zero would mean that the time was never filled in.
  EXPECT_NE(ft.dwHighDateTime, 0u);

  ASSERT_EQ(RegDeleteValueW(k, u"ALPHA"), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k, u"alpha"), (LONG)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ValueNames(k), (std::vector<std::u16string>{u"zeta", u"", u"Middle value"}));
  // The maximum must shrink once the longest value is gone: "default" is now the largest, with (7
  // + 1) * 2 = 16 bytes.
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &maxName, &maxData,
                             nullptr, nullptr),
            (LONG)ERROR_SUCCESS);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(maxData, 16u);  // "default"

  // A name buffer one character short, and the index past the end.
  WCHAR name[8];
  // "Alpha" needs 6 characters with its terminator, so 5 fails here and 6 succeeds in the next
  // call.
  DWORD cch = 5;
  EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), (LONG)ERROR_MORE_DATA);
  EXPECT_EQ(RegEnumKeyW(k, 0, name, 6), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Alpha");
  // Five subkeys have the indices 0 to 4, so 5 is the first one past the end.
  EXPECT_EQ(RegEnumKeyW(k, 5, name, 8), (LONG)ERROR_NO_MORE_ITEMS);
  RegCloseKey(k);
}

TEST_F(RegApi, DeletingKeys) {
  HKEY top = Create(HKEY_CURRENT_USER, u"Software\\Del");
  HKEY leaf = Create(top, u"Branch\\Leaf");
  ASSERT_EQ(SetDword(leaf, u"v", 1), (LONG)ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKeyW(top, u"Branch"), (LONG)ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyW(top, u"Nothing"), (LONG)ERROR_FILE_NOT_FOUND);
  // An empty name means the key itself, and a root can't be deleted. An ordinary key can, as the
  // end of this test shows.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), (LONG)ERROR_ACCESS_DENIED);

  // Deleting through a read-only handle of the parent works, as the recursive delete of the
  // settings code does it.
  HKEY readOnly = nullptr;
  // This handle stays open after the delete below, because it later serves to observe the removal
  // of Branch itself.
  ASSERT_EQ(RegOpenKeyExW(top, u"Branch", 0, KEY_READ, &readOnly), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(readOnly, u"LEAF"), (LONG)ERROR_SUCCESS);

  // The open handle of the deleted key answers ERROR_KEY_DELETED, also once the name exists again.
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(leaf, u"v", nullptr, nullptr, nullptr, &size), (LONG)ERROR_KEY_DELETED);
  RegCloseKey(Create(top, u"Branch\\Leaf"));
  // A handle belongs to the key it was opened on and not to the path. Writing through the old one
  // must not reach the new Leaf.
  EXPECT_EQ(SetDword(leaf, u"v", 2), (LONG)ERROR_KEY_DELETED);
  WCHAR name[16];
  EXPECT_EQ(RegEnumKeyW(leaf, 0, name, 16), (LONG)ERROR_KEY_DELETED);
  // A handle still has to be closed after its key is gone, and closing it succeeds.
  EXPECT_EQ(RegCloseKey(leaf), (LONG)ERROR_SUCCESS);

  // A tree: the subkey with everything below it; with no subkey, the key's contents.
  RegCloseKey(Create(top, u"Branch\\Leaf\\Deeper\\Deepest"));
  // This value sits on the parent, so deleting the branch leaves it alone. The call with a null
  // subkey removes it later, together with "Again".
  ASSERT_EQ(SetDword(top, u"keep?", 1), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(top, u"branch"), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(top, u"branch"), (LONG)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegEnumKeyW(readOnly, 0, name, 16), (LONG)ERROR_KEY_DELETED);
  RegCloseKey(Create(top, u"Again"));
  EXPECT_EQ(RegDeleteTreeW(top, nullptr), (LONG)ERROR_SUCCESS);
  // The counts start at 9, so the zeros below must have been written by the call. Its success also
  // shows that top outlived the removal of its contents.
  DWORD subkeys = 9, values = 9;
  EXPECT_EQ(RegQueryInfoKeyW(top, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            (LONG)ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 0u);

  // A key deletes itself with an empty subkey name.
  HKEY self = Create(top, u"Self");
  EXPECT_EQ(RegDeleteKeyW(self, u""), (LONG)ERROR_SUCCESS);
  // The flush only serves as a probe: any call through the handle would do to show that the key is
  // gone.
  EXPECT_EQ(RegFlushKey(self), (LONG)ERROR_KEY_DELETED);
  for (HKEY h : {top, readOnly, self}) RegCloseKey(h);
}

TEST_F(RegApi, ReadOnlyHandlesRefuseWrites) {
  // Child has to exist beforehand, since nothing can be created through the read-only handle.
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\RO\\Child"));
  HKEY ro = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\RO", 0, KEY_READ | KEY_WOW64_64KEY, &ro), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(SetDword(ro, u"x", 1), (LONG)ERROR_ACCESS_DENIED);
  // There is no value "x", so getting ERROR_ACCESS_DENIED and not ERROR_FILE_NOT_FOUND shows that
  // access is checked before the name is looked up.
  EXPECT_EQ(RegDeleteValueW(ro, u"x"), (LONG)ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(ro, nullptr), (LONG)ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyExW(ro, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            (LONG)ERROR_ACCESS_DENIED);
  DWORD disp = 0;
  // Creating a key that already exists only opens it, which the parent's read-only handle permits.
  // The new handle gets the access asked for here, not that of its parent, so the write below
  // works.
  ASSERT_EQ(RegCreateKeyExW(ro, u"Child", 0, nullptr, 0, KEY_WRITE, nullptr, &sub, &disp), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(SetDword(sub, u"x", 1), (LONG)ERROR_SUCCESS);
  RegCloseKey(sub);
  RegCloseKey(ro);
}

TEST_F(RegApi, ContentTypeFromMimeTypes) {
  WriteFile("mime.types",
            "# comment\n"
            "text/x-qk\t\tqkx qky\n"
            "image/png png\n"
            "application/x-nothing\n");
  std::u16string mimeFile = qkplat::Utf8ToUtf16(Path("mime.types"));
  QkPlat_SetMimeTypesFile(mimeFile.c_str());

  HKEY ext = nullptr;
  // No such key is in the store; the open succeeds because the MIME file lists the extension. It
  // is the second one on its line and is written here in another case.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u".QKY", 0, KEY_READ, &ext), (LONG)ERROR_SUCCESS);
  WCHAR buf[64];
  DWORD type = 0, size = sizeof buf;
  ASSERT_EQ(RegQueryValueExW(ext, u"Content Type", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
            (LONG)ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // "text/x-qk" has 9 characters, so with the terminator it takes (9 + 1) * 2 = 20 bytes.
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(std::u16string(buf), u"text/x-qk");
  DWORD values = 0;
  EXPECT_EQ(RegQueryInfoKeyW(ext, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            (LONG)ERROR_SUCCESS);
  // The value made up from the MIME file is counted as if it were stored.
  EXPECT_EQ(values, 1u);

  HKEY none = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u".nope", 0, KEY_READ, &none), (LONG)ERROR_FILE_NOT_FOUND);
  // The MIME file does list png, but the fallback applies under HKEY_CLASSES_ROOT and not under
  // this root.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u".png", 0, KEY_READ, &none), (LONG)ERROR_FILE_NOT_FOUND);

  // A value in the store wins; writing through the MIME-only handle creates the key.
  HKEY png = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u".png", 0, KEY_ALL_ACCESS, &png), (LONG)ERROR_SUCCESS);
  ASSERT_EQ(SetSz(png, u"Content Type", u"image/x-own"), (LONG)ERROR_SUCCESS);
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExW(png, u"content type", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            (LONG)ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"image/x-own");
  // Only the key that was written to is listed. Opening ".QKY" through the fallback left nothing
  // in the store.
  EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT), std::vector<std::u16string>{u".png"});
  // Without it, the MIME type answers again.
  ASSERT_EQ(RegDeleteValueW(png, u"Content Type"), (LONG)ERROR_SUCCESS);
  // The last query left the size of its own result here, so the full capacity has to be set again.
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExW(png, u"Content Type", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            (LONG)ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"image/png");

  RegCloseKey(ext);
  RegCloseKey(png);
  // Takes the test's own MIME file out of use, so that the setting doesn't carry over into later
  // tests.
  QkPlat_SetMimeTypesFile(nullptr);
}

TEST_F(RegApi, DamagedFileIsSetAsideNotOverwritten) {
  // The escape %zz41 isn't hexadecimal. The key Software stands intact before it, but one bad
  // value rejects the whole file, so the open below finds nothing.
  const std::string damaged = "QKREG 1\nN 5\nK 0 0 \\\nK 1 0 \\Software\nV 1 :x s:%zz41\n";
  WriteFile("HKCU.qkreg", damaged);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &k), (LONG)ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Exists("HKCU.qkreg"));
  EXPECT_EQ(ReadFile("HKCU.qkreg.corrupt"), damaged);

  // A second damaged file gets a name of its own.
  WriteFile("HKCU.qkreg", "not a registry\n");
  // The file was replaced after this root had already been read, and the next call has to notice
  // that. It moves the new damage aside and starts with an empty tree.
  k = Create(HKEY_CURRENT_USER, u"Software");
  EXPECT_EQ(ReadFile("HKCU.qkreg.corrupt"), damaged);
  EXPECT_EQ(ReadFile("HKCU.qkreg.corrupt.1"), "not a registry\n");
  EXPECT_EQ(SetDword(k, u"fresh", 1), (LONG)ERROR_SUCCESS);
  // Searching backwards from position 0 can match only at the start, so this checks that the new
  // file begins with the header.
  EXPECT_EQ(ReadFile("HKCU.qkreg").rfind("QKREG 1\n", 0), 0u);
  RegCloseKey(k);
}

TEST_F(RegApi, DamagedFileThatCannotBeSetAsideIsNeverWritten) {
  // Every name for a copy is taken.
  WriteFile("HKLM.qkreg.corrupt", "");
  // With the plain name above, this makes 100 names taken, so the damaged file can't be moved.
  for (int n = 1; n < 100; ++n) WriteFile("HKLM.qkreg.corrupt." + std::to_string(n), "");
  WriteFile("HKLM.qkreg", "QKREG 1\nbroken\n");
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &k), (LONG)ERROR_FILE_NOT_FOUND);
  // Reading treats the root as empty, but a write would replace the damaged file and lose its
  // contents, so it is refused with ERROR_BADDB.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            (LONG)ERROR_BADDB);
  EXPECT_EQ(ReadFile("HKLM.qkreg"), "QKREG 1\nbroken\n");
}

TEST(RegFileFormat, DamagedTextsAreRefused) {
  std::string deep = "QKREG 1\nK 0 0 \\\n";
  std::string path;
  // Line i holds a path of i levels, and each parent comes before its child. The text is sound
  // down to level 512, and only the last line goes too deep.
  for (int i = 1; i <= 513; ++i) {
    path += "\\k";
    deep += "K " + std::to_string(i) + " 0 " + path + "\n";
  }
  // The first two texts fail at the header: one has none, the other names a version that isn't 1.
  const std::string cases[] = {
      "",
      "QKREG 2\nK 0 0 \\\n",
      "QKREG 1\nK 0 0 \\",                              // no final line end
      "QKREG 1\nN 1\n",                                 // no root
      "QKREG 1\nK 0 0 \\\nK 1 0 \\a\\b\n",              // parent missing
      "QKREG 1\nK 0 0 \\\nK 1 0 \\a\nK 2 0 \\A\n",      // the same key twice
      "QKREG 1\nK 0 0 \\\nV 4 :v d:123\n",              // short number
      "QKREG 1\nK 0 0 \\\nV 3 :v x:abc\n",              // odd hex
      "QKREG 1\nK 0 0 \\\nV 1 :v s:a b\n",              // a raw blank
      "QKREG 1\nK 0 0 \\\nV 1 :v s:\xC3\n",             // cut UTF-8
      "QKREG 1\nK 0 0 \\\nV 99999999999 :v x:\n",       // type beyond 32 bits
      "QKREG 1\nK 0 0 \\\nV 1 :v x:\nV 1 :V x:\n",      // the same value twice
      "QKREG 1\nK 0 0 \\\nK 1 0 \\a%005Cb\n",           // a separator inside a name
      "QKREG 1\nK 0 0 \\\nK 1 0 \\A\nK 2 0 \\A\\%0000\n",  // U+0000 in a key name
      "QKREG 1\nK 0 0 \\\nK 1 0 \\a%0000b\n",
      "QKREG 1\nK 0 0 \\\nV 4 :a%0000 d:00000001\n",    // U+0000 in a value name
      "QKREG 1\nK 0 99999999999999999999999 \\\n",      // number overflow
      deep,                                             // deeper than 512 levels
  };
  for (const std::string& text : cases) {
    qkplat::reg::Key root;
    uint64_t next = 0;
    size_t line = 0;
    // The message is cut to 60 characters because the paths in the deep text alone add up to more
    // than 260,000.
    EXPECT_FALSE(qkplat::reg::Parse(text, root, next, line)) << text.substr(0, 60);
  }
}

// Writes a tree to text, reads it back and compares, using names and data that have no plain form
// in a line-based UTF-8 file.
TEST(RegFileFormat, UnusualNamesAndDataRoundTrip) {
  qkplat::reg::Key root;
  auto sub = std::make_unique<qkplat::reg::Key>();
  sub->name = u"50% off \U0001F600 \xE9";
  sub->id = 7;
  // The explicit length is needed because the data contains zero bytes, at the first of which a
  // plain literal would end. These are the UTF-16 units of "ab" without a terminator.
  sub->values.push_back({u"", REG_SZ, std::string("a\0b\0", 4)});
  sub->values.push_back({u"line\nbreak\tand %", REG_SZ, std::string("abc", 3)});  // odd byte count
  // A high surrogate on its own has no valid UTF-8 form, so it needs an escape, both in the name
  // and in the data, where its bytes are 00 D8.
  sub->values.push_back({std::u16string(1, u'\xD800') + u"x", REG_MULTI_SZ, std::string("\x00\xD8\x00\x00", 4)});
  sub->values.push_back({u"d", REG_DWORD, std::string("\x01\x02\x03\x04", 4)});
  // One byte is too short for a REG_DWORD, but the store must return it as it is and not pad it to
  // four.
  sub->values.push_back({u"dshort", REG_DWORD, std::string("\x01", 1)});
  // The map is keyed by a form of the name made by NameKey. Reading sub->name next to
  // std::move(sub) works because the move is only a cast; the pointer is taken over inside
  // emplace.
  root.subkeys.emplace(qkplat::NameKey(sub->name), std::move(sub));
  std::string text = qkplat::reg::Serialize(root, 8);
  qkplat::reg::Key back;
  uint64_t next = 0;
  size_t line = 0;
  ASSERT_TRUE(qkplat::reg::Parse(text, back, next, line)) << text;
  EXPECT_EQ(next, 8u);
  // Equal text alone isn't enough, since a loss in Serialize would show up the same way both
  // times. The names and data are therefore also compared directly below.
  EXPECT_EQ(qkplat::reg::Serialize(back, next), text);
  ASSERT_EQ(back.subkeys.size(), 1u);
  const qkplat::reg::Key& k = *back.subkeys.begin()->second;
  EXPECT_EQ(k.name, u"50% off \U0001F600 \xE9");
  ASSERT_EQ(k.values.size(), 5u);
  EXPECT_EQ(k.values[1].name, u"line\nbreak\tand %");
  EXPECT_EQ(k.values[1].data, std::string("abc", 3));
  EXPECT_EQ(k.values[2].name, std::u16string(1, u'\xD800') + u"x");
  EXPECT_EQ(k.values[2].data, std::string("\x00\xD8\x00\x00", 4));
}

}  // namespace

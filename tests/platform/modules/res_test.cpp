// Resources compiled by qkrc, read back from a loaded shared object, from the same file loaded as
// data, from a language module and from the test program itself; version information.
#include <dlfcn.h>

#include <cstring>

#include "platform/modules/module_fixture.h"
#include "platform/modules/winres.h"
#include "platform/modules/winres_format.h"

using namespace qktest;

namespace {

// The templates of the test module, byte by byte as the formats define them.
std::vector<uint8_t> SmallDialog() {
  Bytes b;
  b.u32(0x80C00000).u32(0).u16(1).u16(1).u16(2).u16(30).u16(40);  // WS_POPUP | WS_CAPTION, 1 item
  b.u16(0).u16(0).str(u"Ab");                                      // no menu, no class, title
  // Items start on a 4-byte boundary counted from the start of the template. The button's class is
  // the ordinal 0x80 after the marker 0xFFFF, and the closing zero says that no creation data
  // follows.
  b.align4().u32(0x50010000).u32(0);  // WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON
  b.u16(3).u16(4).u16(20).u16(10).u16(7).u16(0xFFFF).u16(0x80).str(u"Go").u16(0);
  return b.v;
}
std::vector<uint8_t> SmallDialogEx() {
  Bytes b;
  // The extended template begins with version 1 and the signature 0xFFFF, and puts the extended
  // style before the style, the reverse of the plain one.
  b.u16(1).u16(0xFFFF).u32(0).u32(0).u32(0x40000040).u16(1);  // DS_SETFONT | WS_CHILD
  b.u16(0).u16(0).u16(10).u16(20).u16(0).u16(0).str(u"");
  // Point size, weight, italic, character set and typeface are present because the style has
  // DS_SETFONT; without that bit the items would follow the title directly.
  b.u16(9).u16(700).u8(1).u8(2).str(u"A");
  // An extended item starts with a help id and has a 32-bit control id, where the plain item has
  // 16 bits.
  b.align4().u32(0).u32(0).u32(0x50000000).u16(1).u16(2).u16(3).u16(4).u32(5);
  b.str(u"msctls_x").str(u"").u16(0);
  return b.v;
}
std::vector<uint8_t> SmallMenu() {
  Bytes b;
  // No counts are stored: flag 0x80 ends a level. The one on "X" closes the popup, so "H" belongs
  // to the menu bar, and its own 0x80 ends the menu. A popup entry has no id word before its text.
  b.u16(0).u16(0);
  b.u16(0x10).str(u"F");                   // POPUP
  b.u16(0x00).u16(10).str(u"O");           // MENUITEM
  b.u16(0x00).u16(0).str(u"");             // SEPARATOR
  b.u16(0x81).u16(11).str(u"X");           // GRAYED, last of the popup
  b.u16(0x4080).u16(12).str(u"H");         // HELP, last of the menu
  return b.v;
}
std::vector<uint8_t> SmallMenuEx() {
  Bytes b;
  // The 4 is the distance from the end of that field to the first item, which skips the menu's own
  // help id.
  b.u16(1).u16(4).u32(0);
  // Item records are padded to 4 bytes. A popup has its help id after the padding, and then its
  // children; 0x81 is popup (0x01) with last of its level (0x80).
  b.u32(0).u32(0).u32(20).u16(0x81).str(u"F").align4().u32(99);  // popup, last, help id 99
  b.u32(0).u32(0).u32(21).u16(0).str(u"O").align4();
  b.u32(0x800).u32(0).u32(0).u16(0x80).str(u"");
  return b.v;
}
std::vector<uint8_t> Accelerators() {
  Bytes b;
  // Records are 8 bytes: flags, key, command id and a padding word. Control-S is 'S' minus 0x40,
  // 0x53 - 0x40 = 0x13. The 0x80 in the last record's flags ends the table.
  b.u16(0x00).u16(0x13).u16(30).u16(0);  // "^S": ASCII control-S
  b.u16(0x09).u16(0x74).u16(31).u16(0);  // VK_F5, VIRTKEY | CONTROL
  b.u16(0x87).u16(0x41).u16(32).u16(0);  // "a" as VIRTKEY 'A', SHIFT | NOINVERT, last
  return b.v;
}

std::u16string String(HMODULE h, UINT id) {
  WCHAR buf[256];
  int n = LoadStringW(h, id, buf, 256);
  // A missing string and an empty one both come back as empty text; a test that must tell them
  // apart has to look at the last error.
  return std::u16string(buf, n > 0 ? n : 0);
}

// Everything the test module holds, read through a handle to it.
void ExpectTestModResources(HMODULE h) {
  EXPECT_EQ(String(h, IDS_HELLO), u"Hello");
  EXPECT_EQ(String(h, IDS_WORLD), u"World");
  EXPECT_EQ(String(h, IDS_TAB), u"A\ttab and a \"quote\"");
  EXPECT_EQ(String(h, IDS_UNICODE), u"Gr\u00f6\u00dfe \u20ac");
  for (UINT missing : {IDS_ABSENT, IDS_NOBLOCK}) {
    // The buffer starts with "x" and the last error with 0, so the checks prove that the failed
    // call itself emptied the buffer and set the error.
    WCHAR buf[8] = u"x";
    SetLastError(0);
    EXPECT_EQ(LoadStringW(h, missing, buf, 8), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  }
  WCHAR small[3];
  // Three characters of room hold two and the terminator; the result is the number copied, not the
  // full length of 5.
  EXPECT_EQ(LoadStringW(h, IDS_HELLO, small, 3), 2);
  EXPECT_EQ(std::u16string(small), u"He");
  const WCHAR* direct = nullptr;
  // With a buffer length of 0 the buffer argument is the address of a pointer, which receives the
  // place of the string inside the resource. The text is read by the returned count, not up to a
  // terminator.
  EXPECT_EQ(LoadStringW(h, IDS_WORLD, reinterpret_cast<LPWSTR>(&direct), 0), 5);
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(std::u16string(direct, 5), u"World");

  EXPECT_EQ(ResourceBytes(h, RT_DIALOG, MAKEINTRESOURCEW(IDD_SMALL)), SmallDialog());
  EXPECT_EQ(ResourceBytes(h, RT_DIALOG, MAKEINTRESOURCEW(IDD_SMALLEX)), SmallDialogEx());
  EXPECT_EQ(ResourceBytes(h, RT_MENU, MAKEINTRESOURCEW(IDM_SMALL)), SmallMenu());
  EXPECT_EQ(ResourceBytes(h, RT_MENU, MAKEINTRESOURCEW(IDM_SMALLEX)), SmallMenuEx());
  EXPECT_EQ(ResourceBytes(h, RT_ACCELERATOR, MAKEINTRESOURCEW(IDA_MAIN)), Accelerators());
  EXPECT_EQ(ResourceBytes(h, u"ZIP", MAKEINTRESOURCEW(IDR_BLOB)), ReadAll(std::string(QK_RES_DIR) + "/blob.txt"));
  // Names and types given as texts are matched without case; "#n" stands for the id n.
  const std::vector<uint8_t> hi = {'h', 0, 'i', 0};
  EXPECT_EQ(ResourceBytes(h, RT_RCDATA, u"greeting"), hi);
  // RT_RCDATA is type 10, so "#10" must reach the same resource as the line above.
  EXPECT_EQ(ResourceBytes(h, u"#10", u"GREETING"), hi);
  EXPECT_EQ(ResourceBytes(h, u"zip", u"#403").size(), ReadAll(std::string(QK_RES_DIR) + "/blob.txt").size());
}

}  // namespace

TEST(Resources, ReadFromLoadedModule) {
  HMODULE h = LoadLibraryW(W(TestModPath()).c_str());
  ASSERT_NE(h, nullptr);
  ExpectTestModResources(h);
  FreeLibrary(h);
}

TEST(Resources, ReadFromModuleLoadedAsData) {
  // Cleared first, so that the check at the end tells about this load and not about an earlier one
  // in the same process.
  unsetenv("QK_TESTMOD_LOADED");
  HMODULE h = LoadLibraryExW(W(TestModPath()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(h, nullptr);
  ExpectTestModResources(h);
  FreeLibrary(h);
  EXPECT_EQ(getenv("QK_TESTMOD_LOADED"), nullptr);
}

TEST(Resources, LanguageChoice) {
  HMODULE h = LoadLibraryExW(W(TestModPath()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(h, nullptr);
  // Exact, neutral, the primary language (its default sublanguage first), English, the first.
  struct Case {
    UINT id;
    WORD lang;
    const char* text;
  } cases[] = {
      {IDR_LANGS, 0x0807, "de-CH"},     {IDR_LANGS, 0x0809, "en-GB"},     {IDR_LANGS, 0x0C07, "neutral"},
      {IDR_LANGS, 0x0000, "neutral"},   {IDR_NONEUTRAL, 0x0C07, "de-DE"}, {IDR_NONEUTRAL, 0x0410, "en-GB"},
      {IDR_NONEUTRAL, 0x0000, "en-GB"}, {IDR_FIRST, 0x0410, "fr"},        {IDR_FIRST, 0x0411, "ja"},
  };
  for (const Case& c : cases) {
    // The resource data is the bare text without a terminator, so the comparison also catches
    // surplus bytes. Example: 0x0C07 is German with sublanguage 3. IDR_LANGS has no such entry and
    // gives the neutral one; IDR_NONEUTRAL has no neutral entry and falls to German's default,
    // 0x0407.
    std::vector<uint8_t> b = ResourceBytes(h, RT_RCDATA, MAKEINTRESOURCEW(c.id), c.lang);
    EXPECT_EQ(std::string(b.begin(), b.end()), c.text) << c.id << " in " << std::hex << c.lang;
  }
  FreeLibrary(h);
}

TEST(Resources, EnumResourceLanguages) {
  HMODULE h = LoadLibraryExW(W(TestModPath()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HMODULE lng = LoadLibraryW(W(TestModLng()).c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_NE(lng, nullptr);
  struct Seen {
    std::vector<WORD> langs;
    // Higher than the number of languages of any resource here, so by default the enumeration runs
    // to its end.
    size_t stopAfter = 100;
  };
  // Captures nothing, so that it converts to the plain callback pointer; its state travels through
  // the LONG_PTR. It returns FALSE on the call that brings the list to stopAfter.
  auto collect = [](HMODULE, LPCWSTR, LPCWSTR, WORD lang, LONG_PTR p) -> BOOL {
    Seen* s = reinterpret_cast<Seen*>(p);
    s->langs.push_back(lang);
    return s->langs.size() < s->stopAfter;
  };
  struct Case {
    HMODULE module;
    LPCWSTR type;
    // For RT_STRING this is a block number, not a string id: sixteen strings share a block and
    // blocks count from 1, hence IDS_HELLO / 16 + 1.
    UINT id;
    std::vector<WORD> langs;
  } cases[] = {
      {h, RT_RCDATA, IDR_LANGS, {0x0000, 0x0407, 0x0807, 0x0809}},
      {h, RT_VERSION, 1, {0x0409}},
      {h, RT_DIALOG, IDD_SMALL, {0x0409}},
      {lng, RT_VERSION, 1, {0x0407}},
      {lng, RT_DIALOG, IDD_SMALL, {0x0407}},
      {lng, RT_STRING, IDS_HELLO / 16 + 1, {0x0407}},
  };
  for (const Case& c : cases) {
    Seen s;
    EXPECT_TRUE(EnumResourceLanguagesW(c.module, c.type, MAKEINTRESOURCEW(c.id), collect, (LONG_PTR)&s));
    EXPECT_EQ(s.langs, c.langs) << c.id;
  }
  Seen stop;
  stop.stopAfter = 2;
  // The callback refuses on its second call, so two of the four languages are seen, and the
  // enumeration reports the stop as a failure with its own error code.
  EXPECT_FALSE(EnumResourceLanguagesW(h, RT_RCDATA, MAKEINTRESOURCEW(IDR_LANGS), collect, (LONG_PTR)&stop));
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_ENUM_USER_STOP);
  EXPECT_EQ(stop.langs.size(), 2u);

  Seen none;
  // The module has dialogs but not this one, so the name is at fault; below, it has no
  // accelerators at all, so the type is. The shared list must stay empty: the callback is not run
  // in either case.
  EXPECT_FALSE(EnumResourceLanguagesW(lng, RT_DIALOG, MAKEINTRESOURCEW(IDD_SMALLEX), collect, (LONG_PTR)&none));
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_FALSE(EnumResourceLanguagesW(lng, RT_ACCELERATOR, MAKEINTRESOURCEW(1), collect, (LONG_PTR)&none));
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_FALSE(EnumResourceLanguagesW(lng, RT_DIALOG, MAKEINTRESOURCEW(IDD_SMALL), nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(none.langs.empty());
  FreeLibrary(h);
  FreeLibrary(lng);
}

TEST(Resources, LanguageModule) {
  HMODULE owner = LoadLibraryExW(W(TestModPath()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HMODULE lng = LoadLibraryW(W(TestModLng()).c_str());
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(lng, nullptr);
  EXPECT_EQ(String(lng, IDS_HELLO), u"Hallo");
  EXPECT_EQ(String(lng, IDS_UNICODE), u"Gr\u00f6\u00dfe");
  // Reading from the language module does not fall back to the module it translates; a caller that
  // wants the original text must ask the owner.
  EXPECT_EQ(String(lng, IDS_WORLD), u"");  // not translated

  Bytes menu;
  // 0x90 is popup (0x10) and last (0x80): the bar has one popup, and that popup has one item with
  // id 10.
  menu.u16(0).u16(0).u16(0x90).str(u"Datei").u16(0x80).u16(10).str(u"\u00d6ffnen");
  EXPECT_EQ(ResourceBytes(lng, RT_MENU, MAKEINTRESOURCEW(IDM_SMALL), 0x0407), menu.v);
  HRSRC dlg = FindResourceExW(lng, RT_DIALOG, MAKEINTRESOURCEW(IDD_SMALL), 0x0407);
  ASSERT_NE(dlg, nullptr);
  const uint8_t* p = static_cast<const uint8_t*>(LockResource(LoadResource(lng, dlg)));
  ASSERT_NE(p, nullptr);
  // The title follows the 18-byte header and the two zero words for menu and class: 18 + 2 + 2 =
  // 22.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(p + 22)), u"De");  // the title
  SetLastError(0);
  // FindResourceW takes the name before the type, FindResourceExW the type before the name. Both
  // are LPCWSTR, so the compiler does not notice a swap.
  EXPECT_EQ(FindResourceW(lng, MAKEINTRESOURCEW(IDD_SMALLEX), RT_DIALOG), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);

  // A resource handle belongs to its own module.
  HRSRC ownerDlg = FindResourceW(owner, MAKEINTRESOURCEW(IDD_SMALL), RT_DIALOG);
  ASSERT_NE(ownerDlg, nullptr);
  SetLastError(0);
  EXPECT_EQ(LoadResource(lng, ownerDlg), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SizeofResource(lng, ownerDlg), 0u);
  // The same handle still works with its owner, so the refusals above come from the wrong module
  // and not from a bad handle.
  EXPECT_EQ(SizeofResource(owner, ownerDlg), SmallDialog().size());
  FreeLibrary(owner);
  FreeLibrary(lng);
}

TEST(Resources, ExecutableResources) {
  // A null module stands for the program itself; the handle from GetModuleHandleW(nullptr) must
  // lead to the same resources.
  EXPECT_EQ(String(nullptr, 1), u"from the test program");
  const std::vector<uint8_t> blob = {1, 0, 2, 0, 0, 0};
  EXPECT_EQ(ResourceBytes(nullptr, RT_RCDATA, u"EXEBLOB"), blob);
  EXPECT_EQ(ResourceBytes(GetModuleHandleW(nullptr), RT_RCDATA, u"exeblob"), blob);
}

TEST(Resources, BadArguments) {
  HMODULE h = LoadLibraryW(W(TestModLng()).c_str());
  ASSERT_NE(h, nullptr);
  struct Case {
    // MAKEINTRESOURCEW(0) is a null pointer as well, so id 0 and a missing type are refused alike.
    LPCWSTR type, name;
  } cases[] = {{nullptr, MAKEINTRESOURCEW(1)}, {RT_DIALOG, nullptr}, {MAKEINTRESOURCEW(0), MAKEINTRESOURCEW(1)}};
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(FindResourceExW(h, c.type, c.name, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  SetLastError(0);
  // An address that belongs to no loaded module must be refused by lookup, without being read as a
  // module.
  EXPECT_EQ(FindResourceW(reinterpret_cast<HMODULE>(0x1000), MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // Real, readable memory that is not a directory entry of the module: the handle has to be
  // checked against the module, since reading through it would not crash.
  int notAResource[8] = {};
  EXPECT_EQ(LoadResource(h, nullptr), nullptr);
  EXPECT_EQ(LoadResource(h, reinterpret_cast<HRSRC>(notAResource)), nullptr);
  EXPECT_EQ(SizeofResource(h, reinterpret_cast<HRSRC>(notAResource)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  WCHAR buf[4];
  EXPECT_EQ(LoadStringW(h, IDS_HELLO, nullptr, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LoadStringW(h, IDS_HELLO, buf, -1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Room for the terminator alone: nothing is copied, the result is 0, and the buffer still
  // becomes an empty string.
  EXPECT_EQ(LoadStringW(h, IDS_HELLO, buf, 1), 0);
  EXPECT_EQ(buf[0], 0);
  FreeLibrary(h);
}

TEST(ResourceContainer, RejectsEveryTruncationAndDamage) {
  const std::vector<uint8_t> good = ReadAll(TestModLng());
  qkplat::ResContainer c;
  // The untouched file has to pass first; otherwise the refusals below would prove nothing about
  // the damage.
  ASSERT_TRUE(qkplat::ValidateResourceContainer(good.data(), good.size(), &c));
  EXPECT_EQ(c.size, good.size());
  for (size_t n = 0; n < good.size(); ++n)
    ASSERT_FALSE(qkplat::ValidateResourceContainer(good.data(), n, nullptr)) << "accepted " << n << " bytes";

  auto rd32 = [&](size_t at) { return good[at] | good[at + 1] << 8 | good[at + 2] << 16 | (uint32_t)good[at + 3] << 24; };
  // Taken from the file, so that the entry offsets below fall on the first directory entry
  // wherever the directory lies.
  const size_t dir = rd32(qkres::kOffDirectory);
  struct Case {
    const char* what;
    size_t at;
    // Several values are chosen to defeat careless sums. A directory at 0xFFFFFFF0 plus one
    // 24-byte entry is 0x100000008, which wraps to 8 in 32 bits and would look as if it were
    // inside the file.
    uint32_t value;
    int width;
  } cases[] = {
      {"magic", 0, 'X', 1},
      {"version", qkres::kOffVersion, 2, 2},
      {"header size", qkres::kOffHeaderSize, 16, 2},
      {"entry count", qkres::kOffEntryCount, 0x10000000, 4},
      {"directory offset", qkres::kOffDirectory, 0xFFFFFFF0, 4},
      {"unaligned directory", qkres::kOffDirectory, (uint32_t)dir + 1, 4},
      {"name pool size", qkres::kOffNamesSize, 0x7FFFFFFF, 4},
      {"type id 0", dir + qkres::kEntType, 0, 4},
      {"name beyond the pool", dir + qkres::kEntName, qkres::kNameIsString | 0x7FFF0, 4},
      {"data beyond the end", dir + qkres::kEntDataOffset, 0x7FFFFFF0, 4},
      {"data size beyond the end", dir + qkres::kEntDataSize, (uint32_t)good.size(), 4},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> bad = good;
    // Writes the value low byte first over `width` bytes of a fresh copy, so each case has exactly
    // one damaged field.
    for (int i = 0; i < k.width; ++i) bad[k.at + i] = uint8_t(k.value >> (8 * i));
    EXPECT_FALSE(qkplat::ValidateResourceContainer(bad.data(), bad.size(), nullptr)) << k.what;
  }
}

// A container of one string table (RT_STRING, block 1, US English): the first string as given, the
// other fifteen empty, the data at `dataOffset`.
std::vector<uint8_t> StringContainer(const std::u16string& first, uint32_t dataOffset) {
  std::vector<uint8_t> block;
  auto put16 = [](std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
  };
  // A block is sixteen strings, each a count word and its characters, with nothing but the count
  // for an empty one. For "ab" with its zero that is 2 + 6 + 15 * 2 = 38 bytes.
  put16(block, uint32_t(first.size()));
  for (char16_t c : first) put16(block, c);
  for (int i = 1; i < 16; ++i) put16(block, 0);
  // Layout: 32 bytes of header, one 24-byte entry at 32, an empty name pool at 56, then the data.
  // `dataOffset` must be at least 56, or the block would overwrite the entry. Bytes not set below
  // stay zero.
  std::vector<uint8_t> c(dataOffset + block.size(), 0);
  auto put32 = [&](size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) c[at + i] = uint8_t(x >> (8 * i));
  };
  std::memcpy(c.data(), qkres::kMagic, 8);
  // One byte is enough for this and the header size: the fields are little-endian and their high
  // bytes are already zero.
  c[qkres::kOffVersion] = 1;
  c[qkres::kOffHeaderSize] = 32;
  put32(qkres::kOffTotalSize, uint32_t(c.size()));
  put32(qkres::kOffEntryCount, 1);
  put32(qkres::kOffDirectory, 32);
  put32(qkres::kOffNames, 56);
  put32(qkres::kOffNamesSize, 0);
  // Type 6 is RT_STRING, and block 1 holds the strings 0 to 15.
  put32(32 + qkres::kEntType, 6);
  put32(32 + qkres::kEntName, 1);
  c[32 + qkres::kEntLanguage] = 0x09;
  c[32 + qkres::kEntLanguage + 1] = 0x04;
  put32(32 + qkres::kEntDataOffset, dataOffset);
  put32(32 + qkres::kEntDataSize, uint32_t(block.size()));
  std::memcpy(c.data() + dataOffset, block.data(), block.size());
  return c;
}

// Records are read in place: data must be aligned, and a string table's strings must end in their
// stored zero (a string handed out in place must be terminated inside the container).
TEST(ResourceContainer, RejectsMisalignedDataAndUnterminatedStrings) {
  // The length 3 is given because the zero must be part of the string; built from the literal
  // alone, it would end before it.
  std::vector<uint8_t> good = StringContainer(std::u16string(u"ab\0", 3), 56);
  EXPECT_TRUE(qkplat::ValidateResourceContainer(good.data(), good.size(), nullptr));
  std::vector<uint8_t> odd = StringContainer(std::u16string(u"ab\0", 3), 57);
  EXPECT_FALSE(qkplat::ValidateResourceContainer(odd.data(), odd.size(), nullptr));
  // The next string's count, 0, follows "ab" directly, so the text would seem terminated when read
  // in place. It must be refused all the same, because that zero is not part of the string.
  std::vector<uint8_t> unterminated = StringContainer(u"ab", 56);
  EXPECT_FALSE(qkplat::ValidateResourceContainer(unterminated.data(), unterminated.size(), nullptr));
  std::vector<uint8_t> cut = StringContainer(std::u16string(u"ab\0", 3), 56);
  // Changing the low byte is enough: 38 becomes 36 without a borrow.
  cut[32 + qkres::kEntDataSize] -= 2;  // the last count lies outside the block
  EXPECT_FALSE(qkplat::ValidateResourceContainer(cut.data(), cut.size(), nullptr));
  std::vector<uint8_t> shifted(good.size() + 1);
  std::memcpy(shifted.data() + 1, good.data(), good.size());  // the container itself misaligned
  // The bytes equal those of the valid container; the odd address alone is the reason for the
  // refusal.
  EXPECT_FALSE(qkplat::ValidateResourceContainer(shifted.data() + 1, good.size(), nullptr));
}

TEST(Version, ReadWithoutRunningTheModule) {
  // RTLD_NOLOAD loads nothing and returns a handle if the module is already in the process. The
  // test needs it absent, so tests that run before this one must have freed their handles.
  ASSERT_EQ(dlopen(TestModPath(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
  unsetenv("QK_TESTMOD_LOADED");
  const std::u16string path = W(TestModPath());
  DWORD handle = 77;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(handle, 0u);
  std::vector<uint8_t> block(size);
  // One byte too few must fail as a whole rather than deliver a cut block.
  EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, size - 1, block.data()));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  EXPECT_EQ(getenv("QK_TESTMOD_LOADED"), nullptr);

  LPVOID p = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &p, &len));
  ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  const VS_FIXEDFILEINFO* f = static_cast<const VS_FIXEDFILEINFO*>(p);
  EXPECT_EQ(f->dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(f->dwFileVersionMS, 0x00110000u);
  EXPECT_EQ(f->dwFileVersionLS, 0x00010141u);
  EXPECT_EQ(f->dwProductVersionMS, 0x00110000u);
  EXPECT_EQ(f->dwFileOS, VOS_NT_WINDOWS32);
  EXPECT_EQ(f->dwFileType, VFT_DLL);

  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &p, &len));
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(static_cast<const WORD*>(p)[0], 0x0409);
  // Code page 1200 is UTF-16, 0x04B0 in hexadecimal; with the language 0x0409 it forms the key
  // "040904b0" of the string table.
  EXPECT_EQ(static_cast<const WORD*>(p)[1], 1200);

  struct Case {
    const char16_t* query;
    const char16_t* text;  // null: not there
  } cases[] = {
      {u"\\StringFileInfo\\040904b0\\FileVersion", u"17.0.1.321"},
      {u"\\stringfileinfo\\040904B0\\fileversion", u"17.0.1.321"},
      {u"\\StringFileInfo\\040904b0\\CompanyName", u"Test Company"},
      {u"\\StringFileInfo\\040904b0\\OLESelfRegister", u""},
      {u"\\StringFileInfo\\040904b0\\ProductName", nullptr},
      {u"\\StringFileInfo\\040704b0\\FileVersion", nullptr},
      {u"\\Nothing", nullptr},
  };
  for (const Case& c : cases) {
    p = nullptr;
    // Preset to a wrong length so that a value the call failed to set is noticed. An entry that
    // exists with an empty text must succeed with length 1, unlike a missing one.
    len = 99;
    BOOL ok = VerQueryValueW(block.data(), c.query, &p, &len);
    EXPECT_EQ(ok != FALSE, c.text != nullptr) << qkplat::Utf16ToUtf8(c.query);
    if (!ok || !c.text) continue;
    EXPECT_EQ(len, std::char_traits<char16_t>::length(c.text) + 1);  // characters with the terminator
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(p)), c.text);
  }

  // The language module has its own version block.
  size = GetFileVersionInfoSizeW(W(TestModLng()).c_str(), nullptr);
  ASSERT_GT(size, 0u);
  // The block is reused, so pointers from the earlier queries are no longer valid after this line.
  block.assign(size, 0);
  ASSERT_TRUE(GetFileVersionInfoW(W(TestModLng()).c_str(), 0, size, block.data()));
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040704b0\\FileVersion", &p, &len));
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(p)), u"17.0.1.321 (Deutsch)");
  // Checked again at the end: none of the version calls may leave the module loaded.
  EXPECT_EQ(dlopen(TestModPath(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

TEST(Version, Failures) {
  TempDir dir;
  WriteText(dir / "notes.txt", "not a module\n");
  char exe[PATH_MAX];
  // readlink writes no terminator, so one byte is kept free for the zero added below.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  struct Case {
    std::string file;
    DWORD error;
  } cases[] = {
      {dir / "missing.dll", ERROR_FILE_NOT_FOUND},
      {dir / "notes.txt", ERROR_BAD_EXE_FORMAT},
      {exe, ERROR_RESOURCE_TYPE_NOT_FOUND},  // resources, but no version
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(W(c.file).c_str(), nullptr), 0u) << c.file;
    EXPECT_EQ(GetLastError(), c.error) << c.file;
    uint8_t buf[16];
    // The read must fail on its own for these files, even when a caller skips the size query.
    EXPECT_FALSE(GetFileVersionInfoW(W(c.file).c_str(), 0, sizeof buf, buf));
  }
  LPVOID p;
  UINT len;
  EXPECT_FALSE(VerQueryValueW(nullptr, u"\\", &p, &len));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A block whose first node claims more than its own header is refused.
  const uint8_t broken[8] = {4, 0, 0, 0, 0, 0, 0, 0};
  // The first word, the node's length, is 4, less than the 6 bytes its three header words take.
  EXPECT_FALSE(VerQueryValueW(broken, u"\\", &p, &len));
}

// The plug-in pack catalogue: its two tables, pack membership by request flags, library names,
// the identity tests of particular plug-ins, and the display names of catalogue plug-ins.
#include <set>

#include "graph_fixture.h"
#include "shared/graph/qkplugincreate.h"
#include "shared/graph/qkpluginpack.h"

using namespace fxtest;

namespace {

// The ids are spelled exactly as Text() returns them, because the identity tests compare its
// result with these strings directly.
const char* kVocalEraser = "F32F5737-6116-4FE0-9D2E-FDAC92B24720";
const char* kImager = "7ED9E250-C6FC-48E8-AB59-843459A6715B";
const char* kExciter = "A038E661-EE8E-4962-AFC4-35DD8C8AA1B1";
const char* kLimiter = "78F9DEF1-884A-947D-804D-4221B3603A11";
const char* kAnalogDelay = "A14DD5C0-8199-4B67-AC9F-C1E24ED78AB1";
const char* kVolume = "EE38CA88-D78E-4BFB-B05E-577892730C83";
const char* kPan = "EB6213DB-08FF-4510-9F8D-3058B0ECE4C6";
// An id in no pack: it fails membership with all 32 flag bits set, and its library lookup fails as
// well.
const char* kUnknown = "6B1D3F0E-90A2-4C55-8E0D-7F3A2C1B4D59";

// Slot 1 of an entry holds the UTF-16 text. A null entry becomes "(none)", which is how the
// expected table writes packs that have no prefix.
std::string English(QKLANGSTRINGID* entry) {
  return entry ? qktest::Utf16ToUtf8(static_cast<LPCWSTR>((*entry)[1])) : "(none)";
}

TEST(PackCatalogue, TablesHoldTheirPacks) {
  struct Expected {
    const char* prefix;
    DWORD mask;
    INT count;
  };
  // The order matters, since the checks below pick packs by position: 3 and 7 are the Lumeq packs,
  // 5 has the effect without a library, 10 the surround effect, and 13 onwards carry no prefix.
  // The last entry closes the table with no items, mask 0 and count 0.
  const Expected packs[QKPACK_ENTRIES] = {
      {"Tarvo ", 0x00000100, 18},       {"Tarvo ", 0x00000400, 1},  {"Tarvo ", 0x00000800, 1},
      {"Tarvo Lumeq ", 0x00000200, 12}, {"Tarvo ", 0x00001000, 7},  {"Tarvo ", 0x00002000, 1},
      {"Tarvo ", 0x00004000, 2},        {"Tarvo Lumeq ", 0x00008000, 1}, {"Tarvo ", 0x00010000, 4},
      {"Tarvo ", 0x00020000, 1},        {"Tarvo ", 0x00040000, 1},  {"Tarvo ", 0x00080000, 4},
      {"Tarvo ", 0x00800000, 1},        {"(none)", 0x00100000, 5},  {"(none)", 0x00200000, 4},
      {"(none)", 0x00400000, 7},        {"(none)", 0, 0}};
  const tQKPACK* first = qkpack::Table(0);
  const tQKPACK* second = qkpack::Table(QKPACK_FLAG_SECONDTABLE);
  // Two separate tables are required, otherwise the byte comparison below would compare a table
  // with itself.
  ASSERT_NE(first, second);
  std::set<std::string> ownIds;
  DWORD masks = 0;
  for (int i = 0; i < QKPACK_ENTRIES; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(English(first[i].prefix), packs[i].prefix);
    EXPECT_EQ(first[i].mask, packs[i].mask);
    EXPECT_EQ(first[i].count, packs[i].count);
    EXPECT_EQ(first[i].items == nullptr, i == QKPACK_ENTRIES - 1);
    // Comparing whole entries covers their pointers too, so both tables must share the same
    // prefixes and item arrays. That is why the records are walked through the first table only.
    EXPECT_EQ(std::memcmp(&first[i], &second[i], sizeof(tQKPACK)), 0);
    // Each mask is tested against the union of all earlier ones, so one request bit can't select
    // two packs.
    EXPECT_EQ(masks & first[i].mask, 0u);
    masks |= first[i].mask;
    for (INT k = 0; k < first[i].count; ++k) {
      const tQKPACKITEM& item = first[i].items[k];
      EXPECT_NE(item.name, nullptr);
      // Ids must be unique across packs 0 to 12. Later packs may repeat one: the Vocal Eraser is
      // found under both 0x00100000 and 0x00400000.
      if (i <= 12) { EXPECT_TRUE(ownIds.insert(Text(item.clsid)).second) << "twice: " << Text(item.clsid); }
      // The Lumeq family's effects belong to the class-id family of plug-in creation.
      EXPECT_EQ(QkPlugIn_IsClsidFamily(&item.clsid), i == 3 || i == 7) << Text(item.clsid);
      // The outside vendor's plug-ins support media parameters only; only the surround effect has
      // the third capability.
      if (i >= 13) { EXPECT_EQ(std::make_tuple(item.capability1, item.capability2, item.capability3),
                             std::make_tuple(0u, 1u, 0u)); }
      EXPECT_EQ(item.capability3, i == 10 ? 1u : 0u);
      // Every record names its library, except the one effect that has none.
      EXPECT_EQ(item.library[0] == 0, i == 5);
    }
  }
  // Sixteen packs with one bit each fill bits 8 to 23 without a gap; the closing entry adds
  // nothing.
  EXPECT_EQ(masks, 0x00FFFF00u);
  // The counts of packs 0 to 12 add up to 54 (18 + 1 + 1 + 12 + 7 + 1 + 2 + 1 + 4 + 1 + 1 + 4 +
  // 1), so the set reaches this size only without repeats.
  EXPECT_EQ(ownIds.size(), 54u);
}

TEST(PackCatalogue, MembershipFollowsMasksOfTheChosenTable) {
  struct Case {
    const char* id;
    DWORD flags;
    BOOL in;
  };
  // An id is a member when the flags include the mask of a pack that holds it. The analog delay
  // sits under 0x00200000, so 0x00500000, which is 0x00400000 | 0x00100000, misses it. Bits
  // outside the masks neither select a pack nor disturb a match, as 0x04004000 and 0x04000000
  // show. The two 28D9F1E0 ids differ only in their last group, so the whole id has to be
  // compared.
  const Case cases[] = {
      {kVocalEraser, 0, FALSE},
      {kVolume, 0, FALSE},
      {kVocalEraser, 0x00100000, TRUE},
      {kImager, 0x00100000, FALSE},
      {kVocalEraser, 0x00400000, TRUE},
      {kImager, 0x00400000, TRUE},
      {kAnalogDelay, 0x00200000, TRUE},
      {kAnalogDelay, 0x00500000, FALSE},
      {kVolume, 0x00004000, TRUE},
      {kPan, 0x04004000, TRUE},
      {kVolume, 0x00000100, FALSE},
      {kVolume, 0x04000000, FALSE},
      {kVolume, 0xFF0000FF, FALSE},
      {"28D9F1E0-6ECC-11D0-AEBC-00A0C9053912", 0x00000100, TRUE},
      {"28D9F1E0-6ECC-11D0-AEBC-00AA006BA2BA", 0x00FFFF00, FALSE},
      {kUnknown, 0xFFFFFFFF, FALSE},
  };
  for (const Case& c : cases) {
    const CLSID id = Id(c.id);
    EXPECT_EQ(QkPlugIn_IsInPack(&id, c.flags), c.in) << c.id << " flags " << std::hex << c.flags;
  }
  // Every record of every pack, under its own mask, in both tables.
  for (DWORD table : {0u, QKPACK_FLAG_SECONDTABLE}) {
    // The table flag is added to each request so that the lookup uses the table being walked. The
    // closing entry has count 0, so its null item pointer is not read.
    const tQKPACK* packs = qkpack::Table(table);
    for (int i = 0; i < QKPACK_ENTRIES; ++i)
      for (INT k = 0; k < packs[i].count; ++k)
        EXPECT_TRUE(QkPlugIn_IsInPack(&packs[i].items[k].clsid, packs[i].mask | table)) << i << "/" << k;
  }
  EXPECT_FALSE(QkPlugIn_IsInPack(nullptr, 0xFFFFFFFF));
}

TEST(PackCatalogue, LibraryNamesWhateverTheMasks) {
  CLSID id = Id(kVocalEraser);
  WCHAR name[64];
  // The last argument is the capacity in characters, and the lookup takes no pack flags.
  ASSERT_TRUE(QkPlugIn_GetQkDllName(&id, name, 64));
  EXPECT_EQ(std::u16string(name), u"iZVocalEraserAdvancedDXHook.dll");
  // Cut to fit; nothing copied below one character.
  ASSERT_TRUE(QkPlugIn_GetQkDllName(&id, name, 5));
  // A capacity of 5 leaves room for four characters and the terminator.
  EXPECT_EQ(std::u16string(name), u"iZVo");
  // The 'x' is a marker: the next two calls report the id as found, yet with no capacity or no
  // buffer they must leave it in place.
  name[0] = u'x';
  EXPECT_TRUE(QkPlugIn_GetQkDllName(&id, name, 0));
  EXPECT_TRUE(QkPlugIn_GetQkDllName(&id, nullptr, 64));
  EXPECT_EQ(name[0], u'x');
  id = Id(kExciter);  // only in the third mastering pack
  ASSERT_TRUE(QkPlugIn_GetQkDllName(&id, name, 64));
  EXPECT_EQ(std::u16string(name), u"iZMasteringExciterDXHook.dll");
  // The catalogue's effect without a library: found, with an empty name.
  const tQKPACKITEM& bare = qkpack::Table(0)[5].items[0];
  // Here the marker must be overwritten by a terminator. That tells a found effect with an empty
  // library name from an unknown id, for which the buffer stays as it was.
  name[0] = u'x';
  EXPECT_TRUE(QkPlugIn_GetQkDllName(&bare.clsid, name, 64));
  EXPECT_EQ(name[0], 0);
  id = Id(kUnknown);
  name[0] = u'x';
  EXPECT_FALSE(QkPlugIn_GetQkDllName(&id, name, 64));
  EXPECT_EQ(name[0], u'x');
  EXPECT_FALSE(QkPlugIn_GetQkDllName(nullptr, name, 64));
}

TEST(PackCatalogue, IdentityTests) {
  CLSID id{};
  QkPlugIn_GetOrluneVolumeCLSID(&id);
  EXPECT_EQ(Text(id), kVolume);
  QkPlugIn_GetOrlunePanCLSID(&id);
  EXPECT_EQ(Text(id), kPan);
  // Nothing is compared here; the null calls pass by returning.
  QkPlugIn_GetOrluneVolumeCLSID(nullptr);
  QkPlugIn_GetOrlunePanCLSID(nullptr);

  struct Case {
    const char* id;
    BOOL orlune90, orlune100, obri70, bundle, bundle2;
  };
  // The sets nest: each id in orlune90 is also in orlune100, and each in bundle is also in
  // bundle2, with the imager and exciter found only in the wider sets. The obri70 ids are in no
  // other set. Several ids are near twins, such as the limiter and the EQ, which differ only in
  // their third group.
  const Case cases[] = {
      {kLimiter, TRUE, TRUE, FALSE, TRUE, TRUE},
      {"78F9DEF1-884A-417D-804D-4221B3603A11", TRUE, TRUE, FALSE, TRUE, TRUE},  // EQ
      {"AB952EFA-FCB5-45B8-8C01-01A7ED5BE3CF", TRUE, TRUE, FALSE, TRUE, TRUE},  // Reverb
      {"CA952EFA-FCB5-45B8-8C01-01A7ED5BE3CF", TRUE, TRUE, FALSE, TRUE, TRUE},  // Multiband Compressor
      {kVocalEraser, TRUE, TRUE, FALSE, FALSE, FALSE},
      {kImager, FALSE, TRUE, FALSE, FALSE, TRUE},
      {kExciter, FALSE, TRUE, FALSE, FALSE, TRUE},
      {kAnalogDelay, FALSE, FALSE, TRUE, FALSE, FALSE},
      {"A8C28ACB-33CA-40DE-B23F-9C8D2D4DFE0E", FALSE, FALSE, TRUE, FALSE, FALSE},
      {"527E039D-62DE-417D-B352-7DD8FEF88F8C", FALSE, FALSE, TRUE, FALSE, FALSE},
      {"F4DA8EB5-477F-4F63-A8CB-155834ABC82A", FALSE, FALSE, TRUE, FALSE, FALSE},
      // One byte away from the limiter.
      {"78F9DEF1-884A-947D-804D-4221B3603A12", FALSE, FALSE, FALSE, FALSE, FALSE},
      {kVolume, FALSE, FALSE, FALSE, FALSE, FALSE},
  };
  for (const Case& c : cases) {
    id = Id(c.id);
    EXPECT_EQ(QkPlugIn_IsOrlune90IzotopeCLSID(&id), c.orlune90) << c.id;
    EXPECT_EQ(QkPlugIn_IsOrlune100IzotopeCLSID(&id), c.orlune100) << c.id;
    EXPECT_EQ(QkPlugIn_IsOBRI70IzotopeCLSID(&id), c.obri70) << c.id;
    EXPECT_EQ(QkPlugIn_IsIzotopeMasteringBundle(&id), c.bundle) << c.id;
    EXPECT_EQ(QkPlugIn_IsIzotopeMasteringBundle2(&id), c.bundle2) << c.id;
  }
  EXPECT_FALSE(QkPlugIn_IsOrlune90IzotopeCLSID(nullptr));
  EXPECT_FALSE(QkPlugIn_IsIzotopeMasteringBundle2(nullptr));
}

TEST(PackCatalogue, VstNamesCompareWithCase) {
  struct Case {
    const WCHAR* name;
    BOOL mastering, restore;
  };
  // A name must match exactly: a change of case or a trailing blank makes it fail, and the empty
  // and null names belong to neither group.
  const Case cases[] = {
      {u"Mastering EQ", TRUE, FALSE},       {u"Mastering Exciter", TRUE, FALSE},
      {u"Mastering Imager", TRUE, FALSE},   {u"Mastering Limiter", TRUE, FALSE},
      {u"Mastering Reverb", TRUE, FALSE},   {u"Multiband Compressor", TRUE, FALSE},
      {u"Declicker", FALSE, TRUE},          {u"Declipper", FALSE, TRUE},
      {u"Denoiser", FALSE, TRUE},           {u"mastering eq", FALSE, FALSE},
      {u"Mastering EQ ", FALSE, FALSE},     {u"denoiser", FALSE, FALSE},
      {u"Vocal Eraser", FALSE, FALSE},      {u"", FALSE, FALSE},
      {nullptr, FALSE, FALSE},
  };
  for (const Case& c : cases) {
    // The null name is replaced for the failure message only; the functions below still receive
    // the null.
    const std::string text = c.name ? qktest::Utf16ToUtf8(c.name) : "(null)";
    EXPECT_EQ(QkPlugIn_IsIzotopeMasteringVST(c.name), c.mastering) << text;
    EXPECT_EQ(QkPlugIn_IsIzotopeRestoreVST(c.name), c.restore) << text;
  }
}

TEST(PackCatalogue, DisplayNamesJoinPrefixAndName) {
  const tQKPACK* packs = qkpack::Table(0);
  WCHAR name[64];
  qkpack::DisplayName(packs[3], packs[3].items[0], name);
  // The prefix brings its own trailing blank, so joining adds none.
  EXPECT_EQ(std::u16string(name), u"Tarvo Lumeq Noise Reduction");
  qkpack::DisplayName(packs[6], packs[6].items[1], name);
  EXPECT_EQ(std::u16string(name), u"Tarvo Pan");
  qkpack::DisplayName(packs[13], packs[13].items[4], name);
  // Pack 13 has no prefix, so the name stands alone without a leading blank.
  EXPECT_EQ(std::u16string(name), u"Vocal Eraser");
  // Cut to 63 characters.
  QKLANGSTRINGID longName = {reinterpret_cast<void*>(uintptr_t(QKLANGSTRINGID_MARKER)),
                             const_cast<char16_t*>(u"An effect whose name runs on well past the sixty-three characters")};
  // The change is made to a copy, which leaves the catalogue record as it was for other tests.
  tQKPACKITEM item = packs[3].items[0];
  item.name = &longName;
  qkpack::DisplayName(packs[3], item, name);
  // The prefix takes 12 of the 63 characters, which leaves 51 for the name, so the result ends in
  // "sixty-th". The 64th place of the buffer is for the terminator.
  EXPECT_EQ(std::u16string(name), std::u16string(u"Tarvo Lumeq An effect whose name runs on well past the sixty-three "
                                                 u"characters")
                                      .substr(0, 63));
}

}  // namespace

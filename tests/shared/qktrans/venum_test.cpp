// Video plug-in enumeration: a folder of two non-shared libraries (wide and ANSI enumerators),
// the kinds the classification gives, the settings cache and what makes it stale, and the
// registered classes of the category beside the non-shared ones.
#include <cstring>
#include <string>

#include "shared/qktrans/qkvideoapi.h"
#include "shared/qktrans/qkvideoenum.h"
#include "vkey_fixture.h"

using namespace vkeytest;

namespace {

GUID VenumFxId(int lib, BYTE n) { return GUID{0x7E57F000u + DWORD(lib), 0x1000, 0x2000, {0x80, 0, 0, 0, 0, 0, 0, n}}; }
QK_GUID(CLSID_VenumRegistered, 0x7E57F0AA, 0x1000, 0x2000, 0x80, 0, 0, 0, 0, 0, 0, 0x01);
QK_GUID(CLSID_VenumExcluded, 0x6C368DE3, 0x54C5, 0x47C3, 0x88, 0xB6, 0xF3, 0x8A, 0xA7, 0x44, 0xF2, 0x70);

std::u16string Wide(const char* s) { return std::u16string(s, s + std::strlen(s)); }

struct Listed {
  int lib;
  BYTE n;
  DWORD kind, in1, in2, value;
  const char* name;
};

vfxfake::Script FilterScript() {
  vfxfake::Script s;
  s.kindCode = 2;
  s.inputs1 = s.inputs2 = 1;
  return s;
}

class VideoEnum : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QkMetric_Open(&settings, u"QkVenumTest", 1, u"VideoPlugins"), S_OK);
    QkVideoPlugin_SetToNonSharedMode(nullptr, nullptr, FALSE, nullptr, 0, 0);
  }
  void TearDown() override {
    if (list) QkList_Destroy(list);
    QkVideoPlugin_SetToNonSharedMode(nullptr, nullptr, FALSE, nullptr, 0, 0);
    for (const GUID* id : {&CLSID_VenumRegistered, &CLSID_VenumExcluded}) UnregisterClass(*id);
    const GUID dup = VenumFxId(1, 1);
    UnregisterClass(dup);
    QkMetric_CloseAndDeleteKey(settings);
  }

  ComScope com;
  HQKMETRIC settings = nullptr;
  tQKLIST* list = nullptr;
  const std::u16string folder = Wide(QK_VENUMFX_DIR);

  void StartMode(BOOL exclusive, LPCWSTR text = nullptr, DWORD v1 = 0, DWORD v2 = 0) {
    ASSERT_EQ(QkVideoPlugin_SetToNonSharedMode(folder.c_str(), settings, exclusive, text, v1, v2), S_OK);
    ASSERT_NE(qk::VideoNonSharedObjectMap(), nullptr);
  }
  int Enum(int force, int flags) {
    if (list) QkList_Destroy(list);
    list = nullptr;
    return QkVideoPlugin_SmartEnum(&list, settings, force, flags);
  }
  const tQKVIDEOPLUGIN& At(INT i) const { return reinterpret_cast<const tQKVIDEOPLUGIN*>(list->items)[i]; }
  bool Holds(const GUID& id) const {
    for (INT i = 0; list && i < list->itemCount; ++i)
      if (IsEqualGUID(At(i).clsid, id)) return true;
    return false;
  }
  // Effects made so far: by both libraries and by the class objects of this program.
  int Created() const {
    int n = vfxfake::TheLog().created;
    tQKLIST* map = qk::VideoNonSharedObjectMap();
    HMODULE seen[2] = {};
    for (INT i = 0; map && i < map->itemCount; ++i) {
      HMODULE h = reinterpret_cast<const tQKVIDEOOBJECT*>(map->items)[i].hModule;
      if (h == seen[0] || h == seen[1]) continue;
      (seen[0] ? seen[1] : seen[0]) = h;
      if (auto f = reinterpret_cast<int (*)()>(GetProcAddress(h, "VenumFx_Created"))) n += f();
    }
    return n;
  }
  // Registers the class in the transform category with a display name.
  static void RegisterClass(const CLSID& id, const char16_t* name) {
    ICatRegister* reg = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                               reinterpret_cast<void**>(&reg)),
              S_OK);
    CATID cat = CATID_QkDXImageTransform;
    EXPECT_EQ(reg->RegisterClassImplCategories(id, 1, &cat), S_OK);
    reg->Release();
    WCHAR braced[40] = {};
    StringFromGUID2(id, braced, 40);
    const std::u16string key = u"CLSID\\" + std::u16string(braced);
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                   DWORD((std::char_traits<char16_t>::length(name) + 1) * 2));
    RegCloseKey(h);
  }
  static void UnregisterClass(const CLSID& id) {
    WCHAR braced[40] = {};
    StringFromGUID2(id, braced, 40);
    const std::u16string key = u"CLSID\\" + std::u16string(braced);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
  }
  void ExpectList(const std::vector<Listed>& want) {
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->itemCount, INT(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
      const tQKVIDEOPLUGIN& p = At(INT(i));
      const Listed& w = want[i];
      SCOPED_TRACE(w.name);
      EXPECT_TRUE(IsEqualGUID(p.clsid, VenumFxId(w.lib, w.n)));
      EXPECT_EQ(p.kind, w.kind);
      EXPECT_EQ(p.inputs1, w.in1);
      EXPECT_EQ(p.inputs2, w.in2);
      EXPECT_EQ(p.value, w.value);
      EXPECT_EQ(std::u16string(p.name), Wide(w.name));
    }
  }
};

// Both libraries of the folder are loaded; each usable transform is listed with its kind: from
// its own record (the misc flag overriding it), or probed with test surfaces.
TEST_F(VideoEnum, ExclusiveFolderClassifiesEveryKind) {
  StartMode(TRUE);
  EXPECT_EQ(qk::VideoNonSharedObjectMap()->itemCount, 9);
  ASSERT_EQ(Enum(0, 0), 1);
  std::vector<Listed> want = {
      {1, 1, QKVP_KIND_FILTER, 1, 1, 77, "Fx Filter"},
      {1, 3, QKVP_KIND_NOINPUT, 2, 2, 77, "Fx Generator"},  // misc flag 0x01000000
      {2, 1, QKVP_KIND_TRANSITION, 2, 2, 0, "Fx Wipe"},
      {2, 2, QKVP_KIND_FILTER, 1, 1, 0, "Fx Blur"},
      {2, 3, QKVP_KIND_NOINPUT, 0, 0, 0, "Fx Source"},
      {2, 4, QKVP_KIND_SURFACE, 0, 0, 0, "Fx Surface"},
  };
  // Left out: another category (1.2), an unknown kind code (1.4), no setup accepted (2.5).
  ExpectList(want);

  // Flags skip the probed ones.
  ASSERT_EQ(Enum(0, 1), 1);
  ExpectList({want[0], want[1]});
}

TEST_F(VideoEnum, CacheReusedUntilStale) {
  StartMode(TRUE);
  ASSERT_EQ(Enum(0, 0), 1);
  ASSERT_EQ(list->itemCount, 6);
  const std::vector<BYTE> first(list->items, list->items + 6 * sizeof(tQKVIDEOPLUGIN));
  EXPECT_EQ(QkGetMetric(settings, 2), 6u);

  int made = Created();
  ASSERT_EQ(Enum(0, 0), 1);
  EXPECT_EQ(Created(), made);  // from the cache: nothing created
  ASSERT_EQ(list->itemCount, 6);
  EXPECT_EQ(std::memcmp(list->items, first.data(), first.size()), 0);

  struct Stale {
    const char* what;
    void (*spoil)(HQKMETRIC);
    int force, flags;
  } cases[] = {
      {"force", [](HQKMETRIC) {}, 1, 0},
      {"flags differ", [](HQKMETRIC) {}, 0, 0},  // after the flags 1 case below stored
      {"count 0", [](HQKMETRIC s) { QkSetMetric(s, 2, 0); }, 0, 0},
      {"short record", [](HQKMETRIC s) { QkSetMetricBinary(s, 5, "short", 5); }, 0, 0},
      {"checksum", [](HQKMETRIC s) { QkSetMetricBinary(s, 0, "0123456789abcdef", 16); }, 0, 0},
  };
  for (Stale& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "flags differ") { ASSERT_EQ(Enum(0, 1), 1); }
    c.spoil(settings);
    made = Created();
    ASSERT_EQ(Enum(c.force, c.flags), 1);
    EXPECT_GT(Created(), made);
    ASSERT_EQ(list->itemCount, 6);
    EXPECT_EQ(std::memcmp(list->items, first.data(), first.size()), 0);
    EXPECT_EQ(QkGetMetric(settings, 2), 6u);
  }
  // Fewer records than before: the surplus stored records are deleted.
  ASSERT_EQ(Enum(1, 1), 1);
  EXPECT_EQ(QkGetMetric(settings, 2), 2u);
  EXPECT_EQ(QkDoesMetricExist(settings, 3 + 1, REG_BINARY), S_OK);
  EXPECT_NE(QkDoesMetricExist(settings, 3 + 2, REG_BINARY), S_OK);
}

// The cache is outside data: a stored record whose name fills its field without a terminator still
// comes out of the cache as a terminated name.
TEST_F(VideoEnum, CachedNameWithoutTerminator) {
  StartMode(TRUE);
  ASSERT_EQ(Enum(0, 0), 1);
  ASSERT_GE(list->itemCount, 1);
  tQKVIDEOPLUGIN rec = At(0);
  for (WCHAR& c : rec.name) c = u'A';
  std::memset(rec.zero, 0x41, sizeof rec.zero);
  ASSERT_EQ(QkSetMetricBinary(settings, 3, &rec, sizeof rec), S_OK);
  const int made = Created();
  ASSERT_EQ(Enum(0, 0), 1);
  EXPECT_EQ(Created(), made) << "read from the cache";
  ASSERT_GE(list->itemCount, 1);
  EXPECT_EQ(At(0).name[259], 0);
  EXPECT_EQ(std::u16string(At(0).name), std::u16string(259, u'A'));
}

// Registered classes of the category join the non-shared ones unless the mode is exclusive; a
// class a library delivers is listed once, an excluded one never.
TEST_F(VideoEnum, RegisteredClassesBesideNonShared) {
  vfxfake::Class registered{CLSID_VenumRegistered, FilterScript()};
  vfxfake::Class excluded{CLSID_VenumExcluded, FilterScript()};
  RegisterClass(CLSID_VenumRegistered, u"Registered Fx");
  RegisterClass(CLSID_VenumExcluded, u"Excluded Fx");
  RegisterClass(VenumFxId(1, 1), u"Duplicate");

  StartMode(TRUE);
  ASSERT_EQ(Enum(0, 0), 1);
  EXPECT_EQ(list->itemCount, 6);
  EXPECT_FALSE(Holds(CLSID_VenumRegistered));

  // Exclusive: registering another class leaves the cache valid.
  const int made = Created();
  UnregisterClass(CLSID_VenumRegistered);
  ASSERT_EQ(Enum(0, 0), 1);
  EXPECT_EQ(Created(), made);
  RegisterClass(CLSID_VenumRegistered, u"Registered Fx");

  StartMode(FALSE);
  ASSERT_EQ(Enum(0, 0), 1);
  ASSERT_EQ(list->itemCount, 7);
  const tQKVIDEOPLUGIN& last = At(6);
  EXPECT_TRUE(IsEqualGUID(last.clsid, CLSID_VenumRegistered));
  EXPECT_EQ(std::u16string(last.name), u"Registered Fx");
  EXPECT_EQ(last.kind, QKVP_KIND_FILTER);
  EXPECT_FALSE(Holds(CLSID_VenumExcluded));
  EXPECT_EQ(std::u16string(At(0).name), u"Fx Filter");  // the library's, not the duplicate's

  // Without the non-shared mode only the registry counts.
  QkVideoPlugin_SetToNonSharedMode(nullptr, nullptr, FALSE, nullptr, 0, 0);
  ASSERT_EQ(Enum(0, 0), 1);
  EXPECT_TRUE(Holds(CLSID_VenumRegistered));
  EXPECT_FALSE(Holds(VenumFxId(2, 1)));
}

// With a text, a library's "2" enumerator gets it and the two values; others fall back to the
// plain forms. A null folder ends the mode.
TEST_F(VideoEnum, TextGoesToSecondEnumerators) {
  StartMode(TRUE, u"Hello", 3, 4);
  tQKLIST* map = qk::VideoNonSharedObjectMap();
  ASSERT_EQ(map->itemCount, 5);
  bool sawText = false;
  for (INT i = 0; i < map->itemCount; ++i) {
    const tQKVIDEOOBJECT& o = reinterpret_cast<const tQKVIDEOOBJECT*>(map->items)[i];
    if (IsEqualGUID(o.clsid, VenumFxId(2, 1))) {
      EXPECT_EQ(std::u16string(o.szName), u"Hello 3 4");
      sawText = true;
    }
    EXPECT_NE(o.hModule, nullptr);
  }
  EXPECT_TRUE(sawText);
  EXPECT_TRUE(qk::VideoNonSharedModeActive());
  const std::u16string kept = qk::VideoNonShared().folder;
  EXPECT_EQ(kept, folder + u"\\");

  EXPECT_EQ(QkVideoPlugin_SetToNonSharedMode(nullptr, settings, TRUE, nullptr, 0, 0), S_OK);
  EXPECT_FALSE(qk::VideoNonSharedModeActive());
  EXPECT_EQ(qk::VideoNonSharedObjectMap(), nullptr);
  EXPECT_EQ(qk::VideoNonShared().folder[0], 0);
}

}  // namespace

namespace {

// The host's list: in the non-shared mode from the cache under the mode's settings, classified the
// same way as the enumeration itself.
TEST_F(VideoEnum, EnumeratePluginsUsesTheModesSettings) {
  EXPECT_FALSE(QkVideoPlugin_EnumeratePlugins(nullptr, 0));
  StartMode(TRUE);
  tQKLIST* listed = nullptr;
  ASSERT_TRUE(QkVideoPlugin_EnumeratePlugins(&listed, 0));
  ASSERT_NE(listed, nullptr);
  ASSERT_EQ(listed->itemCount, 6);
  HQKMETRIC cache = nullptr;
  ASSERT_EQ(QkMetric_OpenSubKey(&cache, settings, u"DXImageTransCache.1"), S_OK);
  EXPECT_EQ(QkGetMetric(cache, 2), 6u);
  EXPECT_EQ(reinterpret_cast<const tQKVIDEOPLUGIN*>(listed->items)[2].kind, QKVP_KIND_TRANSITION);
  QkMetric_CloseAndDeleteKey(cache);
  QkList_Destroy(listed);
}

// The description of a cached plug-in: the first record of the class gets the text (as far as the
// byte count and the text reach); a record of the wrong size is passed over.
TEST(VideoDescription, RenamesTheCachedRecord) {
  HQKMETRIC s = nullptr;
  ASSERT_EQ(QkMetric_Open(&s, u"DXImageTransCache", 0x1000000, u"Plug-In Description"), S_OK);
  const GUID id = VenumFxId(3, 1), other = VenumFxId(3, 2);
  tQKVIDEOPLUGIN rec{};
  rec.clsid = other;
  ASSERT_EQ(QkSetMetricBinary(s, 3, &rec, sizeof rec), S_OK);
  rec.clsid = id;
  ASSERT_EQ(QkSetMetricBinary(s, 4, &rec, sizeof rec - 8), S_OK);  // short: not a record
  std::memcpy(rec.name, u"Old", 8);
  ASSERT_EQ(QkSetMetricBinary(s, 5, &rec, sizeof rec), S_OK);
  ASSERT_EQ(QkSetMetricBinary(s, 6, &rec, sizeof rec), S_OK);
  ASSERT_EQ(QkSetMetric(s, 2, 4), S_OK);

  EXPECT_EQ(QkVideoPlugin_SetDescription(u"Glow Plus", 2 * 4, &id), S_OK);
  auto nameOf = [&](int value) {
    tQKVIDEOPLUGIN r{};
    QkGetMetricBinary(s, value, &r, sizeof r);
    return std::u16string(r.name);
  };
  EXPECT_EQ(nameOf(5), u"Glow");
  EXPECT_EQ(nameOf(6), u"Old");
  EXPECT_EQ(QkVideoPlugin_SetDescription(u"Glow Plus", 4096, &id), S_OK);
  EXPECT_EQ(nameOf(5), u"Glow Plus");
  EXPECT_EQ(nameOf(3), u"");
  const GUID missing = VenumFxId(3, 9);
  EXPECT_EQ(QkVideoPlugin_SetDescription(u"None", 8, &missing), S_OK);
  QkMetric_CloseAndDeleteKey(s);
}

}  // namespace

// The audio plug-in list: what a scan lists, the "DXCache" cache and when it is trusted, the rules
// for cached flags, the catalogue entries, renaming and ignore classes, and the VST plug-ins of the
// wrapper stand-in.
#include <cstring>
#include <fstream>
#include <iterator>

#include "fxvsthost.h"
#include "plugin_fixture.h"
#include "shared/graph/qkpluginpack.h"

namespace {

using fxtest::Braced;
using fxtest::Id;
using fxtest::Names;
using fxtest::RecordingProgress;

// Each test runs on the registry and folder the base fixture sets up. Tests seed it with
// registered filters or a hand-written cache, call Build or a QkPlugIn function, then read back
// the list, the cache key and the log. Scans are counted as differences of ScanCount, because the
// counter runs on across tests.
class PlugInListTest : public fxtest::RegistryComTest {
 protected:
  // The base SetUp has to run first, since dir_ belongs to the base fixture and names the folder
  // that the variable points to.
  void SetUp() override {
    RegistryComTest::SetUp();
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);  // the scan log's folder
  }
  // The environment variable and the VST list are process-wide and would leak into the next test,
  // so both are reset here even when a test stopped early at a failed ASSERT.
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    qkvst::SetList(nullptr);
    RegistryComTest::TearDown();
  }
  // Searches the whole tree, so the test does not depend on the subfolder the log is put in.
  // Without a log the result is empty, and the find checks on it fail.
  std::string ScanLog() const {
    std::string text;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_))
      if (e.path().filename() == "dx_grovel_x64.log") {
        std::ifstream in(e.path());
        text.assign(std::istreambuf_iterator<char>(in), {});
      }
    return text;
  }
  // Builds with the recording progress object. The count starts at 0xFFFF so that a call that
  // leaves it unwritten fails the comparison; a null list must give 0. The caller frees the list.
  tQKPLUGIN* Build(DWORD flags, DWORD* count = nullptr) {
    DWORD n = 0xFFFF;
    tQKPLUGIN* list = QkPlugIn_CreateList(&n, flags, &progress_);
    EXPECT_EQ(n, Names(list).size());
    if (count) *count = n;
    return list;
  }
  // Writes one plug-in as a subkey named by its braced class id, with the name as the default
  // value. A null flags pointer leaves the Flags value out altogether, which is a case of its own
  // for the reader.
  static void WriteEntry(HKEY cache, const CLSID& id, const std::u16string& name, const DWORD* flags,
                         DWORD flagsType = REG_DWORD) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(cache, Braced(id).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminator: "One" takes (3 + 1) * 2 = 8.
    RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                   DWORD((name.size() + 1) * 2));
    if (flags) RegSetValueExW(k, u"Flags", 0, flagsType, reinterpret_cast<const BYTE*>(flags), 4);
    RegCloseKey(k);
  }
  // A current cache for a machine without filters: both checksums zero.
  static HKEY WriteEmptyMachineCache(DWORD versionType = REG_BINARY) {
    // The open key goes to the caller, who adds entries below it and must close it.
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, qkplugin::CachePath(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD version = 6;
    const BYTE zeros[16] = {};
    RegSetValueExW(k, u"Version", 0, versionType, reinterpret_cast<const BYTE*>(&version), 4);
    RegSetValueExW(k, u"CheckSumAM1", 0, REG_BINARY, zeros, 16);
    RegSetValueExW(k, u"CheckSumDX5", 0, REG_BINARY, zeros, 16);
    return k;
  }
  // Tells two absences apart: 0xDEAD means the entry has no key, while 0 means the key is there
  // but no Flags value was read.
  static DWORD CachedFlags(const CLSID& id) {
    HKEY k = nullptr;
    DWORD flags = 0, size = 4, type = 0;
    const std::u16string path = std::u16string(qkplugin::CachePath()) + u"\\" + Braced(id);
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return 0xDEAD;
    RegQueryValueExW(k, u"Flags", nullptr, &type, reinterpret_cast<BYTE*>(&flags), &size);
    RegCloseKey(k);
    return flags;
  }
  RecordingProgress progress_;
};

TEST_F(PlugInListTest, ScanListsOnlyAudioEffectsAndCachesThemWithChecksums) {
  // Class ids chosen so that the four sums are easy to state; the first words wrap past 32 bits.
  const CLSID echo = Id("00000001-0002-0003-0405-060708090A0B");
  // This filter and the meter both get pin class 2, one through its video input and one for want
  // of an audio output. Only class 4 is listed, yet both still count in the checksum.
  const CLSID withVideo = Id("00000010-0020-0030-4050-60708090A0B0");
  const CLSID meter = Id("FFFFFFF0-0200-0300-0000-000000000000");
  fxtest::RegisterEffect(echo, u"Echo");
  fxtest::RegisterFilter(withVideo, u"Video Echo", 0x100000,
                         {{u"In", FALSE, {MEDIATYPE_Audio}}, {u"Out", TRUE, {MEDIATYPE_Audio}},
                          {u"Picture", FALSE, {MEDIATYPE_Video}}});
  fxtest::RegisterFilter(meter, u"Meter", 0x100000, {{u"In", FALSE, {MEDIATYPE_Audio}}});

  const DWORD scans = qkplugin::ScanCount();
  tQKPLUGIN* list = Build(0);
  EXPECT_EQ(qkplugin::ScanCount(), scans + 1);
  ASSERT_EQ(Names(list), std::vector<std::string>{"Echo"});
  EXPECT_EQ(list->pinClass, 4u);
  // 3 plus 0x00200000, the bit that stays set until the interface probe has asked the plug-in.
  EXPECT_EQ(list->flags, 0x00200003u);
  EXPECT_EQ(list->clsid, echo);
  EXPECT_NE(std::find(progress_.texts.begin(), progress_.texts.end(), "Adding Echo"), progress_.texts.end());
  QkPlugIn_FreeList(list);
  const std::string log = ScanLog();
  EXPECT_NE(log.find("**** Grovelling DirectX plug-ins in-proc ****"), std::string::npos) << log;
  EXPECT_NE(log.find("Adding Echo"), std::string::npos) << log;
  EXPECT_NE(log.find("**** Grovel complete ****"), std::string::npos) << log;

  HKEY cache = fxtest::OpenCache();
  ASSERT_NE(cache, nullptr);
  BYTE bytes[16];
  DWORD type = 0, size = sizeof bytes;
  ASSERT_EQ(RegQueryValueExW(cache, u"Version", nullptr, &type, bytes, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_BINARY));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(bytes[0], 6);
  // Each class id is added as four little-endian DWORDs, column by column and modulo 2^32. First:
  // 0x1 + 0x10 + 0xFFFFFFF0 = 0x100000001, kept as 0x00000001. Second: 0x00030002 + 0x00300020 +
  // 0x03000200 = 0x03330222. Unlisted filters are included, so registering any filter makes the
  // cache stale.
  const DWORD expectAM[4] = {0x00000001u, 0x03330222u, 0x77665544u, 0xBBAA9988u};
  // The query before left the size of its own value, 4, in here; without the reset a 16-byte value
  // would not fit and the call would fail.
  size = 16;
  ASSERT_EQ(RegQueryValueExW(cache, u"CheckSumAM1", nullptr, &type, bytes, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_BINARY));
  EXPECT_EQ(std::memcmp(bytes, expectAM, 16), 0);
  const BYTE zeros[16] = {};
  size = 16;
  ASSERT_EQ(RegQueryValueExW(cache, u"CheckSumDX5", nullptr, &type, bytes, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(bytes, zeros, 16), 0);
  RegCloseKey(cache);
  EXPECT_EQ(CachedFlags(echo), 0x00200003u);

  // The second build takes the cache; a new filter key makes the checksum differ and scans again.
  list = Build(0);
  EXPECT_EQ(qkplugin::ScanCount(), scans + 1);
  EXPECT_EQ(Names(list), std::vector<std::string>{"Echo"});
  QkPlugIn_FreeList(list);
  fxtest::RegisterEffect(Id("6B5D3A10-0000-4000-8000-000000000001"), u"chorus");
  list = Build(0);
  EXPECT_EQ(qkplugin::ScanCount(), scans + 2);
  // The order ignores case: by character code "Echo" would come before "chorus".
  EXPECT_EQ(Names(list), (std::vector<std::string>{"chorus", "Echo"}));
  QkPlugIn_FreeList(list);
  // Request flag 0x1 scans although the cache is current.
  QkPlugIn_FreeList(Build(QKPLUGIN_REQ_RESCAN));
  EXPECT_EQ(qkplugin::ScanCount(), scans + 3);
}

TEST_F(PlugInListTest, CachedFlagRulesAndIgnoreClasses) {
  const CLSID one = Id("11111111-0000-4000-8000-000000000001");
  const CLSID half = Id("11111111-0000-4000-8000-000000000002");
  const CLSID synth = Id("11111111-0000-4000-8000-000000000003");
  const CLSID acmWrapper = Id("6A08CF80-0E18-11CF-A24D-0020AFD79767");  // in the exclusion table
  HKEY cache = WriteEmptyMachineCache();
  WriteEntry(cache, one, u"One", nullptr);                   // no Flags: 3
  // The top byte of synthFlags, 0xC0, holds ignore classes; the lower 24 bits, 0x400013, are the
  // plug-in's other flags.
  const DWORD onlyBit1 = 0x1, synthFlags = 0xC0400013u, three = 3;
  WriteEntry(cache, half, u"Half", &onlyBit1);               // lacks bit 0x2: not loaded
  WriteEntry(cache, synth, u"Synth", &synthFlags);
  WriteEntry(cache, acmWrapper, u"ACM", &three);              // excluded on reading
  const DWORD scans = qkplugin::ScanCount();
  tQKPLUGIN* list = Build(0);
  // No filter is registered, so the machine's sums are zero and match the stored ones. The entries
  // themselves are not compared with the registry.
  EXPECT_EQ(qkplugin::ScanCount(), scans);
  // With no ignore class in the request, the synth is listed despite its 0xC0 top byte. The ACM
  // entry has flags 3 like a normal plug-in, so its class id alone keeps it out.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"One", "Synth"}));
  ASSERT_NE(QkPlugIn_FindNode(list, &one), nullptr);
  EXPECT_EQ(QkPlugIn_FindNode(list, &one)->flags, 3u);
  QkPlugIn_FreeList(list);

  // The caller's ignore classes: 0x40000000 drops the soft synth.
  list = Build(0x40000000);
  EXPECT_EQ(Names(list), std::vector<std::string>{"One"});
  QkPlugIn_FreeList(list);

  // Clearing every ignore class keeps the lower 24 bits; the Flags of an entry without them start at 3.
  EXPECT_EQ(QkPlugIn_Ignore(&synth, FALSE, 0xFFFFFFFF), S_OK);
  // 0xC0400013 & 0x00FFFFFF = 0x00400013.
  EXPECT_EQ(CachedFlags(synth), 0x00400013u);
  EXPECT_EQ(QkPlugIn_Ignore(&one, TRUE, 0x02000000), S_OK);
  EXPECT_EQ(CachedFlags(one), 0x02000003u);
  const CLSID absent = Id("11111111-0000-4000-8000-0000000000FF");
  EXPECT_EQ(QkPlugIn_Ignore(&absent, TRUE, 0x02000000), E_FAIL);  // neither cached nor VST

  // A version stored as a REG_DWORD makes the cache stale: the machine is scanned (no filters).
  const DWORD version = 6;
  // The four bytes stay the same, so the value type alone decides here.
  RegSetValueExW(cache, u"Version", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version), 4);
  RegCloseKey(cache);
  list = Build(0);
  EXPECT_EQ(qkplugin::ScanCount(), scans + 1);
  // The scan starts from the registered filters, so the cached One and Synth are not carried over.
  EXPECT_EQ(list, nullptr);
}

TEST_F(PlugInListTest, TrustedCacheWithoutKeyGivesOnlyTheCatalogueEntries) {
  const DWORD scans = qkplugin::ScanCount();
  // Trusting the cache rules out a scan even when there is no cache to read, so the list is empty
  // instead of being filled from the machine.
  EXPECT_EQ(Build(QKPLUGIN_REQ_TRUSTCACHE), nullptr);
  EXPECT_EQ(qkplugin::ScanCount(), scans);
  EXPECT_EQ(fxtest::OpenCache(), nullptr);  // nothing written

  DWORD count = 0;
  tQKPLUGIN* list = Build(QKPLUGIN_REQ_TRUSTCACHE | 0x00100000, &count);
  EXPECT_EQ(count, 5u);
  for (tQKPLUGIN* n = list; n; n = n->next) {
    EXPECT_TRUE(QkPlugIn_IsInPack(&n->clsid, 0x00100000));
    // The mask removes bit 0x40, so flags of 0x03 and 0x43 both pass.
    EXPECT_EQ(n->flags & 0xFFFFFFBFu, 3u);  // 3 plus the catalogue's media-parameter bit
    EXPECT_EQ(n->pinClass, 4u);
  }
  QkPlugIn_FreeList(list);
}

TEST_F(PlugInListTest, CatalogueNamesAndInstalledOnly) {
  const tQKPACK* table = qkpack::Table(0);
  const tQKPACK* pack = nullptr;
  for (int i = 0; i < QKPACK_ENTRIES; ++i)
    if (table[i].mask == 0x00100000) pack = &table[i];
  ASSERT_NE(pack, nullptr);
  ASSERT_GE(pack->count, 2);
  const CLSID renamed = pack->items[0].clsid, plain = pack->items[1].clsid;
  WCHAR catalogueName[64];
  qkpack::DisplayName(*pack, pack->items[1], catalogueName);

  HKEY cache = WriteEmptyMachineCache();
  // 0x103 is 3 plus 0x100, the bit that marks a name as the user's own. It keeps "My Limiter",
  // while the entry with plain 3 takes the catalogue's name.
  const DWORD user = 0x103, three = 3;
  WriteEntry(cache, renamed, u"My Limiter", &user);
  WriteEntry(cache, plain, u"old name", &three);
  RegCloseKey(cache);
  DWORD count = 0;
  tQKPLUGIN* list = Build(0x00100000, &count);
  EXPECT_EQ(count, DWORD(pack->count));  // the two cached ones are not added again
  ASSERT_NE(QkPlugIn_FindNode(list, &renamed), nullptr);
  ASSERT_NE(QkPlugIn_FindNode(list, &plain), nullptr);
  EXPECT_EQ(qktest::Utf16ToUtf8(QkPlugIn_FindNode(list, &renamed)->name), "My Limiter");
  // 0x103 | 0x40 = 0x143; the user's name bit survives the merge.
  EXPECT_EQ(QkPlugIn_FindNode(list, &renamed)->flags, 0x143u);  // the catalogue's capability bit added
  EXPECT_EQ(qktest::Utf16ToUtf8(QkPlugIn_FindNode(list, &plain)->name), qktest::Utf16ToUtf8(catalogueName));
  QkPlugIn_FreeList(list);

  // Only what is installed: a registration with its name and an existing library.
  list = QkPlugIn_AddQkEntries(&count, 0x00100000 | QKPLUGIN_REQ_INSTALLEDONLY);
  // Cache entries do not count as installed. The call overwrites the count left by the build above
  // instead of adding to it.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list, nullptr);
  Register(plain);
  HKEY cls = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (u"CLSID\\" + Braced(plain)).c_str(), 0, KEY_ALL_ACCESS, &cls),
            ERROR_SUCCESS);
  // Four bytes are one UTF-16 character and its terminator. The name need not be the catalogue's;
  // it only has to be there.
  RegSetValueExW(cls, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"x"), 4);
  RegCloseKey(cls);
  list = QkPlugIn_AddQkEntries(&count, 0x00100000 | QKPLUGIN_REQ_INSTALLEDONLY);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(list->clsid, plain);
  QkPlugIn_FreeList(list);
}

TEST_F(PlugInListTest, RenameMarksTheNameAsTheUsersAndUpdateFlagsStoresThem) {
  const CLSID id = Id("22222222-0000-4000-8000-000000000001");
  HKEY cache = WriteEmptyMachineCache();
  const DWORD three = 3;
  WriteEntry(cache, id, u"Old", &three);
  RegCloseKey(cache);
  EXPECT_EQ(QkPlugIn_Rename(&id, u"New name"), S_OK);
  EXPECT_EQ(CachedFlags(id), 0x103u);
  // The checksums still match after a rename, so this build reads the new name back from the
  // cache.
  tQKPLUGIN* list = Build(0);
  EXPECT_EQ(Names(list), std::vector<std::string>{"New name"});
  list->flags |= 0x4;
  EXPECT_EQ(QkPlugIn_UpdateFlags(list), S_OK);
  // 0x103 | 0x4 = 0x107: the node's flags are stored whole, with the name bit it got from the
  // cache.
  EXPECT_EQ(CachedFlags(id), 0x107u);
  QkPlugIn_FreeList(list);
  const CLSID absent = Id("22222222-0000-4000-8000-0000000000FF");
  EXPECT_EQ(QkPlugIn_Rename(&absent, u"x"), E_FAIL);
}

TEST_F(PlugInListTest, WrapperVstPlugInsMergeAndLiveUntilTheListIsFreed) {
  // One of the wrapper's plug-ins is in the list already.
  tQKPLUGIN* list = static_cast<tQKPLUGIN*>(calloc(1, sizeof(tQKPLUGIN)));
  list->clsid = CLSID_QkTestVstAlpha;
  list->flags = 3;
  lstrcpyW(list->name, u"Cached Alpha");
  // The count goes in as well as out: it starts with the node already present, and the call raises
  // it to 2.
  DWORD count = 1;
  list = QkPlugIn_AddVstPlugIns(list, &count, 0, &progress_, 7, nullptr);
  ASSERT_EQ(count, 2u);
  // The match is by class id, so the node that was there keeps its name and only the other plug-in
  // is added.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Cached Alpha", "zeta VST"}));
  QkPlugIn_FreeList(list);
  EXPECT_FALSE(QkPlugIn_ClsidIsVst(&CLSID_QkTestVstZeta));

  count = 0;
  list = QkPlugIn_AddVstPlugIns(nullptr, &count, QKPLUGIN_MEDIAPARAMS, &progress_, 0, nullptr);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Alpha VST", "zeta VST"}));  // without regard to case
  // The wrapper's own flags, with 0x40 and 0x23 set whether or not the wrapper had them.
  EXPECT_EQ(list->flags, (QKTVST_FLAGS & ~0x40u) | 0x40u | 0x23u);
  EXPECT_EQ(qktest::Utf16ToUtf8(list->vstText), qktest::Utf16ToUtf8(QKTVST_TEXT));
  EXPECT_EQ(list->pinClass, 4u);
  EXPECT_TRUE(QkPlugIn_ClsidIsVst(&CLSID_QkTestVstZeta));

  // Renaming, ignoring and flag updates of a VST plug-in go to the wrapper.
  EXPECT_EQ(QkPlugIn_Rename(&CLSID_QkTestVstZeta, u"Zed"), S_OK);
  EXPECT_EQ(QkPlugIn_Ignore(&CLSID_QkTestVstZeta, TRUE, 0x04000000), S_OK);
  // GetList hands out a reference, which is given back before the list is freed.
  IQkVstList* vst = qkvst::GetList();
  ASSERT_NE(vst, nullptr);
  DWORD flags = 0;
  // Select makes this plug-in the current one, and GetFlags reads from it.
  ASSERT_EQ(vst->Select(CLSID_QkTestVstZeta), S_OK);
  ASSERT_EQ(vst->GetFlags(&flags), S_OK);
  // The rename added 0x100 and the ignore call 0x04000000, just as they do for cached entries.
  EXPECT_EQ(flags, QKTVST_FLAGS | 0x100u | 0x04000000u);
  tQKPLUGIN* zeta = QkPlugIn_FindNode(list, &CLSID_QkTestVstZeta);
  ASSERT_NE(zeta, nullptr);
  zeta->flags = 0x27;
  EXPECT_EQ(QkPlugIn_UpdateFlags(zeta), S_OK);
  ASSERT_EQ(vst->GetFlags(&flags), S_OK);
  // The node's flags replace the stored ones, so 0x100 and 0x04000000 are gone.
  EXPECT_EQ(flags, 0x27u);
  vst->Release();
  EXPECT_EQ(QkPlugIn_ReGrovel(&CLSID_QkTestVstZeta, 0, &progress_), S_OK);
  const CLSID other = Id("33333333-0000-4000-8000-000000000001");
  // Scanning a single plug-in again works for VST class ids only. Once the list is freed, the same
  // call for zeta gets this answer too.
  EXPECT_EQ(QkPlugIn_ReGrovel(&other, 0, &progress_), E_NOTIMPL);

  QkPlugIn_FreeList(list);
  EXPECT_EQ(qkvst::GetList(), nullptr);
  EXPECT_FALSE(QkPlugIn_ClsidIsVst(&CLSID_QkTestVstZeta));
  EXPECT_EQ(QkPlugIn_ReGrovel(&CLSID_QkTestVstZeta, 0, &progress_), E_NOTIMPL);
  // The object started with one reference, so each AddRef made by the calls above has been matched
  // by a Release.
  EXPECT_EQ(progress_.refs, 1u);
}

TEST_F(PlugInListTest, OwnProgressWindowShowsWithTheFirstText) {
  CMiniProgress* p = CMiniProgress::Create();
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(IsWindowVisible(p->Window()));
  EXPECT_EQ(p->QueryCancel(), S_FALSE);
  EXPECT_EQ(p->SetText(u"Adding Echo"), S_OK);
  EXPECT_TRUE(IsWindowVisible(p->Window()));
  WCHAR text[64] = {};
  GetDlgItemTextW(p->Window(), 19999, text, 64);
  EXPECT_EQ(qktest::Utf16ToUtf8(text), "Adding Echo");
  // The handle is copied first because the last Release destroys the object along with its window.
  const HWND w = p->Window();
  EXPECT_EQ(p->Release(), 0u);
  EXPECT_FALSE(IsWindow(w));
  // A build without a progress object makes and ends its own.
  fxtest::RegisterEffect(Id("44444444-0000-4000-8000-000000000001"), u"Echo");
  DWORD count = 0;
  // Called directly, since Build passes the recording object every time.
  tQKPLUGIN* list = QkPlugIn_CreateList(&count, 0, nullptr);
  EXPECT_EQ(count, 1u);
  QkPlugIn_FreeList(list);
}

}  // namespace

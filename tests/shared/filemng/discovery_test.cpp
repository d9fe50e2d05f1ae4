// Plug-in discovery over the two builds of the test plug-in: configuration files, the cache
// (first run, warm run, a touched library, a language change), the plug-in enumerator, ranks,
// the class-id filter, extension lists, and what preloading may load.
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/qklang.h"
#include "fio_tempdir.h"
#include "fioplugin.h"
#include "shared/filemng/qkfiodiscovery.h"
#include "shared/filemng/qkfiomanager.h"
#include "shared/filemng/qkfiotypeenum.h"

namespace {

typedef _QKFIO_PLUGIN_RECORD Record;

class Discovery : public FioTempDirTest {
 protected:
  void SetUp() override {
    FioTempDirTest::SetUp();
    namespace fs = std::filesystem;
    fs::create_directory(dir_ + "/plugins");
    fs::copy_file(QK_FIOPLUGIN_PATH, dir_ + "/plugins/FmtA.dll");
    fs::copy_file(QK_FIOPLUGIN2_PATH, dir_ + "/plugins/FmtB.dll");
    Write("plugins/test.Fio2007-Config",
          "[FileIO Plug-Ins]\na=FmtA.dll\nb=FmtB\nc=FMTA.DLL\nd=Missing.dll\n[b]\nSurrogate=3\n");
    Write("plugins/notes.txt", "[FileIO Plug-Ins]\nx=Other.dll\n");
    qk::FioSetConfigFolder(Path("plugins").c_str());
    qk::FioResetCacheNames();
    ASSERT_EQ(QkFio_InitPluginCacheNames(QKFIO_CACHE_BESIDEMODULE, Path("host.exe").c_str(), u"sub"), S_OK);
  }
  void TearDown() override {
    qk::FioSetConfigFolder(nullptr);
    qk::FioResetCacheNames();
    FioTempDirTest::TearDown();
  }
  // One discovery as the manager runs it; the libraries it loaded.
  LONG Run(tQKLIST** list, DWORD* allValid) {
    const LONG before = qk::FioPluginLoadCount();
    EXPECT_EQ(QkFio_ScanPluginConfigFiles(list, nullptr, 0), S_FALSE);  // the duplicate was left out last
    EXPECT_GE(QkFio_ReadPluginCache(*list, allValid, nullptr, 0), 0);
    if (!*allValid) {
      EXPECT_GE(QkFio_QueryPluginClasses(*list, FALSE, nullptr), 0);
    }
    EXPECT_EQ(QkFio_WritePluginCache(*list, 0), S_FALSE);
    return qk::FioPluginLoadCount() - before;
  }
  static void Free(tQKLIST* list) {
    for (INT i = 0; i < list->itemCount; ++i) QkFio_FreePluginRecord(reinterpret_cast<Record**>(list->items)[i]);
    QkList_Destroy(list);
  }
  static Record* At(tQKLIST* list, INT i) { return reinterpret_cast<Record**>(list->items)[i]; }
  void Touch(const std::string& name, int seconds) {
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/" + name).c_str(), &st), 0);
    struct utimbuf times{st.st_atime, st.st_mtime + seconds};
    ASSERT_EQ(utime((dir_ + "/" + name).c_str(), &times), 0);
  }
};

TEST_F(Discovery, FirstRunWarmRunTouchedLibraryAndLanguageChange) {
  tQKLIST* list = nullptr;
  DWORD valid = 1;
  EXPECT_EQ(Run(&list, &valid), 2);  // each library's information object, once
  EXPECT_FALSE(valid);
  ASSERT_EQ(list->itemCount, 4);
  EXPECT_EQ(At(list, 0)->clsid, CLSID_QkTestFioReader);
  EXPECT_EQ(At(list, 0)->dwFlags & 0xFFu, QKFIO_PRF_FIRSTOFLIB | QKFIO_PRF_NATIVE);
  EXPECT_EQ(At(list, 0)->readerClsid, CLSID_QkTestFioReader);
  EXPECT_EQ(At(list, 1)->clsid, CLSID_QkTestFioRenderer);
  EXPECT_EQ(At(list, 1)->dwFlags & 0xFFu, QKFIO_PRF_NATIVE);
  EXPECT_EQ(At(list, 1)->rendererClsid, CLSID_QkTestFioRenderer);
  EXPECT_EQ(At(list, 2)->clsid, CLSID_QkTestFio2Reader);
  EXPECT_EQ(std::u16string(At(list, 2)->className), u"QK Test Reader");
  EXPECT_EQ(At(list, 3)->nSurrogateId, 3);
  EXPECT_EQ(std::u16string(At(list, 2)->libraryPath), Path("plugins") + u"\\FmtB.dll");
  for (INT i = 0; i < 4; ++i) EXPECT_EQ(At(list, i)->dwFlags & QKFIO_PRF_DIRTY, 0u);
  Free(list);

  // The cache file: one library section with its classes, access and data sections per class.
  const std::u16string cache = qk::FioCachePath();
  WCHAR lcidText[16];
  QkFio_FormatLogLine(lcidText, 16, u"%d", int(GetSystemDefaultLCID()));
  EXPECT_EQ(cache, Path(std::string("host.exe FFCache_x64_")) + lcidText + u".ini");
  WCHAR text[300];
  GetPrivateProfileStringW(u"FmtA", u"Path", u"", text, 300, cache.c_str());
  EXPECT_EQ(std::u16string(text), Path("plugins") + u"\\FmtA.dll");
  GetPrivateProfileStringW(u"FmtA", u"{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A001}", u"", text, 300, cache.c_str());
  EXPECT_EQ(std::u16string(text), u"QK Test Reader");
  EXPECT_EQ(GetPrivateProfileIntW(u"FmtB.{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A012}", u"Access", 0, cache.c_str()), 0x20u);
  EXPECT_EQ(GetPrivateProfileIntW(u"FmtB.{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A012}", u"Flags", 0, cache.c_str()), 0x200u);
  EXPECT_EQ(GetPrivateProfileIntW(u"FmtB", u"Surrogate", 0, cache.c_str()), 3u);
  GetPrivateProfileStringW(u"{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A002}", u"Renderer", u"", text, 300, cache.c_str());
  EXPECT_EQ(std::u16string(text), u"{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A002}");
  GetPrivateProfileStringW(u"{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A002}", u"ExtRenderer", u"?", text, 300, cache.c_str());
  EXPECT_EQ(std::u16string(text), u"");  // present, empty
  GetPrivateProfileStringW(u"{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A001}", u"Renderer", u"none", text, 300,
                           cache.c_str());
  EXPECT_EQ(std::u16string(text), u"none");

  // Warm: every library valid from the cache, none loaded.
  EXPECT_EQ(Run(&list, &valid), 0);
  EXPECT_TRUE(valid);
  ASSERT_EQ(list->itemCount, 4);
  EXPECT_EQ(At(list, 1)->clsid, CLSID_QkTestFioRenderer);
  EXPECT_EQ(At(list, 1)->rendererClsid, CLSID_QkTestFioRenderer);
  EXPECT_EQ(std::u16string(At(list, 3)->className), u"QK Test Renderer");
  EXPECT_EQ(At(list, 0)->dwFlags & 0xFFu, QKFIO_PRF_FIRSTOFLIB | QKFIO_PRF_NATIVE);
  Free(list);

  // A touched library alone is queried again.
  Touch("plugins/FmtB.dll", 10);
  EXPECT_EQ(Run(&list, &valid), 1);
  EXPECT_FALSE(valid);
  EXPECT_EQ(list->itemCount, 4);
  Free(list);
  EXPECT_EQ(Run(&list, &valid), 0);
  Free(list);

  // Another user-interface language: every library again.
  const DWORD lcid = QkLang_GetLCID(qk::KernelLang());
  ASSERT_TRUE(QkLang_UpdateKernelLCID(qk::KernelLang(), lcid == 0x407 ? 0x409 : 0x407));
  EXPECT_EQ(Run(&list, &valid), 2);
  Free(list);
  QkLang_UpdateKernelLCID(qk::KernelLang(), lcid);
}

// The whole cache file of a manager's first run, byte for byte (folder and language filled in):
// the classes new to the cache load at start and give their extensions and dialog names; FmtB's
// classes belong to surrogate 3, which cannot start here, so theirs stay empty.
// The README's example of a configuration file, as a host copies it beside the kernel with its
// library at the path the example names: discovery finds the library's reader, and the merit goes
// to the reader the example names.
TEST_F(Discovery, ReadmeExampleRegistersAReader) {
  std::ifstream readme(QK_README_PATH);
  std::string line, example, library;
  bool inside = false;
  while (std::getline(readme, line)) {
    if (line == "    [FileIO Plug-Ins]") inside = true;
    if (!inside) continue;
    if (line.rfind("    ", 0) != 0) break;
    example += line.substr(4) + "\n";
    const size_t eq = line.find('=');
    if (library.empty() && eq != std::string::npos) library = line.substr(eq + 1);
  }
  ASSERT_FALSE(library.empty()) << "no example in " << QK_README_PATH;
  std::filesystem::create_directories(std::filesystem::path(dir_ + "/kernel/" + library).parent_path());
  std::filesystem::copy_file(QK_FIOPLUGIN_PATH, dir_ + "/kernel/" + library);
  // The example's reader class is the test library's.
  std::u16string clsid(39, u'\0');
  StringFromGUID2(CLSID_QkTestFioReader, reinterpret_cast<LPOLESTR>(clsid.data()), 39);
  for (size_t at; (at = example.find("{7A1C1E52-0F6B-4D1D-9B0E-3E9B2C55AA01}")) != std::string::npos;)
    example.replace(at, 38, qktest::Utf16ToUtf8(clsid.c_str()));
  Write("kernel/host.Fio2007-Config", example);
  qk::FioSetConfigFolder(Path("kernel").c_str());
  tQKLIST* list = nullptr;
  ASSERT_EQ(QkFio_ScanPluginConfigFiles(&list, nullptr, 0), S_OK);
  ASSERT_EQ(list->itemCount, 1);
  EXPECT_GE(QkFio_QueryPluginClasses(list, TRUE, nullptr), 0);
  ASSERT_GE(list->itemCount, 1);
  EXPECT_EQ(At(list, 0)->readerClsid, CLSID_QkTestFioReader);
  EXPECT_EQ(At(list, 0)->dwMerit, 100u);
  EXPECT_EQ(At(list, 0)->meritReaderClsid, CLSID_QkTestFioReader);
  Free(list);
}

TEST_F(Discovery, CacheFileGolden) {
  for (const char* name : {"plugins/FmtA.dll", "plugins/FmtB.dll"}) {
    struct utimbuf t{1577836800, 1577836800};  // 2020-01-01 00:00 UTC
    ASSERT_EQ(utime((dir_ + "/" + name).c_str(), &t), 0);
  }
  IQkFileIOMgrForApp* manager = nullptr;
  ASSERT_EQ(QKFileIO_CreateInstance(&manager, 0), S_OK);
  manager->Release();
  std::string expected =
      "[FmtA]\r\n"
      "Path=%DIR%\\FmtA.dll\r\n"
      "ModTime=1344339968\r\n"
      "Surrogate=-1\r\n"
      "{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A001}=QK Test Reader\r\n"
      "{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A002}=QK Test Renderer\r\n"
      "[FmtA.{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A001}]\r\n"
      "Access=16\r\n"
      "Flags=256\r\n"
      "StreamType=1\r\n"
      "[{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A001}]\r\n"
      "DialogName=QK Test File Plug-In\r\n"
      "LangID=%LCID%\r\n"
      "ModTime=1344339968\r\n"
      "PreloadModules=\r\n"
      "Reader={6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A001}\r\n"
      "ExtReader=qktf;qkt1\r\n"
      "[FmtA.{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A002}]\r\n"
      "Access=32\r\n"
      "Flags=512\r\n"
      "StreamType=1\r\n"
      "[{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A002}]\r\n"
      "DialogName=QK Test File Plug-In\r\n"
      "LangID=%LCID%\r\n"
      "ModTime=1344339968\r\n"
      "PreloadModules=\r\n"
      "Renderer={6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A002}\r\n"
      "ExtRenderer=qktf;qkt1\r\n"
      "[FmtB]\r\n"
      "Path=%DIR%\\FmtB.dll\r\n"
      "ModTime=1344339968\r\n"
      "Surrogate=3\r\n"
      "{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A011}=QK Test Reader\r\n"
      "{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A012}=QK Test Renderer\r\n"
      "[FmtB.{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A011}]\r\n"
      "Access=16\r\n"
      "Flags=256\r\n"
      "StreamType=1\r\n"
      "[{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A011}]\r\n"
      "DialogName=\r\n"
      "LangID=%LCID%\r\n"
      "ModTime=1344339968\r\n"
      "PreloadModules=\r\n"
      "Reader={6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A011}\r\n"
      "ExtReader=\r\n"
      "[FmtB.{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A012}]\r\n"
      "Access=32\r\n"
      "Flags=512\r\n"
      "StreamType=1\r\n"
      "[{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A012}]\r\n"
      "DialogName=\r\n"
      "LangID=%LCID%\r\n"
      "ModTime=1344339968\r\n"
      "PreloadModules=\r\n"
      "Renderer={6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A012}\r\n"
      "ExtRenderer=\r\n";
  std::string win;
  for (char16_t c : Path("plugins")) win += char(c);
  const std::string lcid = std::to_string(QkLang_GetLCID(qk::KernelLang()));
  for (auto [token, value] : {std::pair<std::string, std::string>{"%DIR%", win}, {"%LCID%", lcid}})
    for (size_t at = expected.find(token); at != std::string::npos; at = expected.find(token, at + value.size()))
      expected.replace(at, token.size(), value);
  std::string cache;
  for (char16_t c : std::u16string(qk::FioCachePath())) cache += char(c == u'\\' ? u'/' : c);
  if (cache.size() > 2 && cache[1] == ':') cache.erase(0, 2);
  std::ifstream in(cache, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), expected);
}

TEST_F(Discovery, LeftOutNamesAndBrokenCacheEntries) {
  tQKLIST* list = nullptr;
  LPCWSTR excluded[] = {u"C:\\elsewhere\\fmtb.DLL"};
  EXPECT_EQ(QkFio_ScanPluginConfigFiles(&list, excluded, 1), S_FALSE);
  ASSERT_EQ(list->itemCount, 1);
  EXPECT_EQ(QkFio_QueryPluginClasses(list, TRUE, nullptr), S_OK);
  EXPECT_EQ(list->itemCount, 2);
  QkFio_WritePluginCache(list, QKFIO_WRITE_ALL | QKFIO_WRITE_DELETEFIRST);
  Free(list);
  // A class access value gone: the library is stale, its record back to one library record.
  const std::u16string cache = qk::FioCachePath();
  WritePrivateProfileStringW(u"FmtA.{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A002}", u"StreamType", nullptr, cache.c_str());
  EXPECT_EQ(QkFio_ScanPluginConfigFiles(&list, excluded, 1), S_FALSE);
  DWORD valid = 1;
  QkFio_ReadPluginCache(list, &valid, nullptr, 0);
  EXPECT_FALSE(valid);
  ASSERT_EQ(list->itemCount, 1);
  EXPECT_EQ(At(list, 0)->dwFlags & (QKFIO_PRF_RESCAN | QKFIO_PRF_FIRSTOFLIB), QKFIO_PRF_RESCAN | QKFIO_PRF_FIRSTOFLIB);
  EXPECT_EQ(std::u16string(At(list, 0)->libraryPath), Path("plugins") + u"\\FmtA.dll");
  Free(list);
}

TEST_F(Discovery, PluginEnumerator) {
  tQKLIST* list = nullptr;
  QkFio_ScanPluginConfigFiles(&list, nullptr, 0);
  QkFio_QueryPluginClasses(list, TRUE, nullptr);
  ASSERT_EQ(list->itemCount, 4);
  CQkFIOPluginEnum* e = new CQkFIOPluginEnum(list, nullptr);
  _QKFIO_PLUGIN_INFO info[3] = {};
  for (auto& i : info) i.dwSize = QKFIO_PLUGIN_INFO_SIZE;
  info[1].dwSize = 593;
  ULONG fetched = 9;
  EXPECT_EQ(e->Next(3, info, &fetched), E_FAIL);
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(info[0].rendererClsid, GUID{});
  EXPECT_EQ(e->Skip(1), S_OK);  // the cursor moved past the refused record
  info[1].dwSize = QKFIO_PLUGIN_INFO_SIZE;
  EXPECT_EQ(e->Next(1, info, &fetched), S_OK);
  EXPECT_EQ(info[0].clsid, CLSID_QkTestFio2Renderer);  // the fourth record
  EXPECT_EQ(std::u16string(info[0].libraryPath), Path("plugins") + u"\\FmtB.dll");
  EXPECT_EQ(e->Skip(0), E_NOTIMPL);  // at the end
  EXPECT_EQ(e->Next(1, info, &fetched), S_FALSE);
  EXPECT_EQ(e->Reset(), S_OK);
  // Ten bytes in common find the record when no record matches all sixteen.
  EXPECT_EQ(e->FindByClassId(CLSID_QkTestFio2Renderer, &info[2]), S_OK);
  EXPECT_EQ(info[2].clsid, CLSID_QkTestFio2Renderer);
  GUID near = CLSID_QkTestFio2Renderer;
  near.Data4[7] = 0x77;
  EXPECT_EQ(e->FindByClassId(near, &info[2]), S_OK);
  EXPECT_EQ(info[2].clsid, CLSID_QkTestFioReader);  // the first record on ten bytes
  near.Data4[1] ^= 0xFF;
  EXPECT_EQ(e->FindByClassId(near, &info[2]), E_FAIL);
  IQkFIOPluginEnum* clone = reinterpret_cast<IQkFIOPluginEnum*>(1);
  EXPECT_EQ(e->Clone(&clone), E_UNEXPECTED);
  EXPECT_EQ(e->Release(), 0u);

  // The reader enumerator loads the classes it hands out, each told its index.
  CQkReaderEnum* readers = new CQkReaderEnum;
  EXPECT_EQ(readers->Initialize(nullptr, 0, nullptr, 0, list), S_OK);
  ASSERT_EQ(readers->GetCount(), 2u);
  IUnknown* classes[3] = {};
  EXPECT_EQ(readers->Next(3, classes, &fetched), S_OK);
  ASSERT_EQ(fetched, 2u);
  for (DWORD p = 0; p < 2; ++p) {
    IQkReadFileClass* reader = nullptr;
    ASSERT_EQ(classes[p]->QueryInterface(qk_iid<IQkReadFileClass>(), reinterpret_cast<void**>(&reader)), S_OK);
    DWORD index = 9;
    EXPECT_EQ(reader->GetClassIndex(&index), S_OK);
    EXPECT_EQ(index, p);
    reader->Release();
    classes[p]->Release();
  }
  EXPECT_EQ(At(list, 2)->dwReaderIndex, 0u);  // the greater class id of two unranked readers first
  EXPECT_EQ(readers->Next(1, classes, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  readers->Release();
  Free(list);
}

TEST_F(Discovery, PreloadLoadsOnlyPlainNamesInsideTheFolder) {
  namespace fs = std::filesystem;
  fs::create_directory(dir_ + "/plugins2");
  fs::copy_file(QK_FIOPLUGIN_PATH, dir_ + "/plugins2/Near.dll");
  fs::copy_file(QK_FIOPLUGIN_PATH, dir_ + "/Outside.dll");
  fs::create_symlink(dir_ + "/Outside.dll", dir_ + "/plugins/Link.dll");
  fs::create_symlink(dir_ + "/plugins2", dir_ + "/plugins/sub");
  const std::u16string folder = Path("plugins");
  struct {
    const char16_t* list;
    LONG loads;
  } cases[] = {
      {u"..\\Outside.dll", 0},          // a folder part
      {u"Link", 0},                     // inside by name, outside once links are resolved
      {u"sub\\Near.dll", 0},            // a folder part again
      {u"..\\plugins2\\Near.dll", 0},   // a bare prefix of the folder's name
      {u"Missing;FmtA.dll", 1},             // a plain name inside: loaded (a missing one passed over)
      {u"fmta", 1},                     // names compare without case, ".dll" added
      {u"LINK.DLL", 0},                 // the link found without case still leads outside
      {u"*.dll;F?tA.dll", 0},           // patterns are not names
  };
  for (const auto& c : cases) {
    const LONG before = qk::FioPluginLoadCount();
    EXPECT_EQ(QkFio_PreloadPluginModules(folder.c_str(), c.list), S_OK);
    EXPECT_EQ(qk::FioPluginLoadCount() - before, c.loads) << std::string(c.list, c.list + std::char_traits<char16_t>::length(c.list));
  }
  EXPECT_EQ(QkFio_PreloadPluginModules(folder.c_str(), std::u16string(260, u'a').c_str()), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(QkFio_PreloadPluginModules(nullptr, u"x"), S_FALSE);
}

// A record lets go of what its preload loaded and nothing more: a name that led outside the
// folder was passed over at load, and a library of that path held by someone else stays loaded.
TEST_F(Discovery, FreedRecordLeavesLibrariesItsPreloadPassedOver) {
  namespace fs = std::filesystem;
  fs::copy_file(QK_FIOPLUGIN2_PATH, dir_ + "/Outside.dll");
  fs::create_symlink(dir_ + "/Outside.dll", dir_ + "/plugins/Link.dll");
  const std::u16string outside = Path("Outside.dll");
  HMODULE held = LoadLibraryW(outside.c_str());
  ASSERT_NE(held, nullptr);
  auto* r = static_cast<Record*>(GlobalAlloc(GPTR, sizeof(Record)));
  ASSERT_NE(r, nullptr);
  r->dwSize = sizeof(Record);
  r->clsid = CLSID_QkTestFioReader;
  const std::u16string library = Path("plugins/FmtA.dll");
  std::memcpy(r->libraryPath, library.c_str(), (library.size() + 1) * sizeof(WCHAR));
  static const char16_t kPreload[] = u"Link;FmtB";
  r->pszPreloadModules = static_cast<LPWSTR>(malloc(sizeof kPreload));
  std::memcpy(r->pszPreloadModules, kPreload, sizeof kPreload);
  IUnknown* object = nullptr;
  const LONG before = qk::FioPluginLoadCount();
  ASSERT_EQ(QkFio_CreatePluginObject(r, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK);
  EXPECT_EQ(qk::FioPluginLoadCount() - before, 2);  // FmtB and the library itself, not the link
  object->Release();
  QkFio_FreePluginRecord(r);
  EXPECT_EQ(GetModuleHandleW(outside.c_str()), held);
  FreeLibrary(held);
}

TEST(DiscoveryRules, EnumeratorsFilterDropRepeatsAndSort) {
  const GUID first = {0x5A8D382F, 0xEF79, 0x4647, {0xA2, 0xF8, 0, 0xAA, 0, 0x6B, 0xA2, 0xBA}};
  const GUID demoted = {0xE61EEE69, 0x6229, 0x40CC, {0xAE, 0x46, 0, 0xAA, 0, 0x6B, 0xA2, 0xBA}};
  const GUID low = {0x11, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, high = {0x22, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  struct {
    GUID id;
    DWORD access, flags;
  } rows[] = {{first, 0x10, 0},  {low, 0x30, 0}, {demoted, 0x10, 0},
              {high, 0x10, 0},   {low, 0x10, 0}, {high, 0x10, QKFIO_PRF_IGNORED}};
  _QKFIO_PLUGIN_RECORD records[6] = {};
  tQKLIST* list = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&list, sizeof(void*), 0, 0, QKLIST_LOCKED), S_OK);
  for (int i = 0; i < 6; ++i) {
    records[i].clsid = records[i].readerClsid = records[i].rendererClsid = rows[i].id;
    records[i].dwAccess = rows[i].access;
    records[i].dwFlags = rows[i].flags;
    _QKFIO_PLUGIN_RECORD* r = &records[i];
    QkList_InsertList(list, i, &r, 1);
  }
  struct {
    DWORD flags;
    const GUID* ids;
    DWORD count;
    std::vector<int> readers;
  } cases[] = {
      {0, nullptr, 0, {0, 3, 1, 2}},  // rank, then the greater class id; the repeat and the ignored left out
      {1, &low, 1, {1}},
      {0, &low, 1, {0, 3, 2}},
      {1, &low, 0, {}},
      {0, &low, 0, {0, 3, 1, 2}},
  };
  for (const auto& c : cases) {
    CQkReaderEnum* e = new CQkReaderEnum;
    e->Initialize(nullptr, c.flags, c.ids, c.count, list);
    std::vector<int> order;
    for (ULONG p = 0; p < e->GetCount(); ++p)
      for (int i = 0; i < 6; ++i)
        if (!(records[i].dwFlags & QKFIO_PRF_IGNORED) && records[i].dwReaderIndex == p &&
            records[i].dwReaderState == QKFIO_CLASS_NOTTRIED)
          order.push_back(i);
    EXPECT_EQ(order, c.readers) << c.flags << " " << c.count;
    EXPECT_EQ(e->Skip(ULONG(order.size())), E_NOTIMPL);
    e->Release();
  }
  CQkRendererEnum* r = new CQkRendererEnum;
  r->Initialize(nullptr, 0, nullptr, 0, list);
  EXPECT_EQ(r->GetCount(), 1u);
  IUnknown* object = nullptr;
  ULONG fetched = 9;
  EXPECT_EQ(r->Next(1, &object, &fetched), S_FALSE);  // no library behind the record: passed over
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(records[1].dwRendererState, QKFIO_CLASS_FAILED);
  r->Release();
  QkList_Destroy(list);
}

TEST(DiscoveryRules, RanksFilterAndExtensionLists) {
  const GUID first = {0x5A8D382F, 0xEF79, 0x4647, {0xA2, 0xF8, 0, 0xAA, 0, 0x6B, 0xA2, 0xBA}};
  const GUID demoted = {0xE61EEE69, 0x6229, 0x40CC, {0xAE, 0x46, 9, 9, 9, 9, 9, 9}};  // 10 bytes match
  const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(QkFio_GetReaderRank(&first), 52);
  EXPECT_EQ(QkFio_GetRendererRank(&first), 29);
  EXPECT_EQ(QkFio_GetReaderRank(&demoted), -1);
  EXPECT_EQ(QkFio_GetReaderRank(&other), 0);
  _QKFIO_PLUGIN_RECORD a = {}, b = {};
  a.clsid = first;
  b.clsid = other;
  EXPECT_LT(QkFio_CompareReaderRecords(0, &a, &b), 0);
  EXPECT_GT(QkFio_CompareReaderRecords(1, &a, &b), 0);
  b.clsid = first;
  b.readerClsid = other;  // equal ranks: the greater reader class id first
  EXPECT_GT(QkFio_CompareReaderRecords(0, &a, &b), 0);
  EXPECT_EQ(QkFio_CompareReaderRecords(0, nullptr, &b), 0);

  EXPECT_TRUE(QkFio_FilterClassId(&other, nullptr, 0, FALSE));
  EXPECT_TRUE(QkFio_FilterClassId(&other, &first, 0, FALSE));
  EXPECT_FALSE(QkFio_FilterClassId(&other, &first, 0, TRUE));
  EXPECT_TRUE(QkFio_FilterClassId(&first, &first, 1, TRUE));
  EXPECT_FALSE(QkFio_FilterClassId(&other, &first, 1, TRUE));
  EXPECT_TRUE(QkFio_FilterClassId(&other, &first, 1, FALSE));

  struct {
    const char16_t* in;
    const char16_t* out;
  } lists[] = {{u" wav;;aif extra; w64 ", u"wav;aif;w64"}, {u"", u""}, {u";;", u""}, {u"qktf", u"qktf"}};
  for (const auto& c : lists) {
    LPWSTR n = QkFio_NormalizeExtensionList(c.in);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::u16string(n), c.out);
    free(n);
  }
}

}  // namespace

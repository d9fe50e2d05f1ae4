// The file I/O manager: metrics and the media-information library, creation flags over the test
// plug-ins, shutdown and the shared surrogate registry, class lookup, identification order and
// results with fake readers (also over files sox and ffmpeg write), opening and monikers, the
// named mutex across processes, and handle duplication.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fakereader.h"
#include "fio_tempdir.h"
#include "fioplugin.h"
#include "shared/filemng/qkfiomanager.h"

namespace {

using fiofake::Id;
using fiofake::ReaderScript;

const GUID kWaveReader = Id(u"{0A30C422-B91B-11D3-A484-00105A24AA37}");
const GUID kWmvFirst = Id(u"{0117AE4C-AF7F-43D3-A8DB-C58A6098918B}");
const GUID kWmvSecond = Id(u"{C1FE13C2-F794-44DB-9599-8DCC7D90FA03}");
const GUID kWmaFirst = Id(u"{B70787EF-314A-4CD4-8023-C98B5FC76CE5}");
const GUID kCompound = Id(u"{82F1F6BD-8003-4CE3-8E83-4CE6F5B9C817}");
const GUID kMp4First = Id(u"{29651470-5E6D-11DE-8A39-08A0200C9A66}");
const GUID kMp4Part2 = Id(u"{249F8688-FB9A-4FAE-9ED5-2EC66D1DD39C}");
const GUID kMp4Part2Second = Id(u"{BA79BC6E-6DE0-43D5-ADC7-86D51B82FD1D}");
const GUID kCatchAll = Id(u"{BFD5DB7F-E73B-41F9-AF05-617C1D2E4A09}");
const GUID kStreamless = Id(u"{997E5FF1-274E-41CE-BF44-256E5B791954}");
const GUID kByPath = Id(u"{0DD21229-C538-406D-92EF-B92271F72E95}");
const GUID kNull{};
const GUID kOther = Id(u"{11111111-2222-3333-4444-555555555555}");
const GUID kOther2 = Id(u"{11111111-2222-3333-4444-555555555556}");

class Manager : public FioTempDirTest {
 protected:
  void SetUp() override {
    FioTempDirTest::SetUp();
    qk::FioResetCacheNames();
    ASSERT_EQ(QkFio_InitPluginCacheNames(QKFIO_CACHE_BESIDEMODULE, Path("host.exe").c_str(), u"sub"), S_OK);
  }
  void TearDown() override {
    if (m_) m_->Release();
    m_ = nullptr;
    qk::FioSetConfigFolder(nullptr);
    qk::FioSetMediaInfoFolder(nullptr);
    qk::FioResetCacheNames();
    FioTempDirTest::TearDown();
  }
  // A manager without discovery over fake readers.
  void WithReaders(const std::vector<ReaderScript>& scripts) {
    ASSERT_EQ(QKFileIO_CreateInstance(&m_, QKFIO_CREATE_NODISCOVERY), S_OK);
    ASSERT_EQ(m_->BuildEnumerators(fiofake::MakeList(scripts, &log_), 0, nullptr, 0), S_OK);
  }
  // Identification of a file written with these bytes; the index found and the result.
  HRESULT Identify(const std::string& name, const std::string& bytes, INT* index) {
    Write(name, bytes);
    HANDLE f = CreateFileW(Path(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(f, INVALID_HANDLE_VALUE);
    log_.clear();
    const HRESULT hr = m_->IdentifyFileType(f, Path(name).c_str(), index, 0);
    CloseHandle(f);
    return hr;
  }
  std::string Log() const {
    std::string s;
    for (const std::string& l : log_) s += (s.empty() ? "" : " ") + l;
    return s;
  }
  INT IndexOf(const GUID& id) {
    IQkReadFileClass* cls = nullptr;
    if (FAILED(m_->GetReaderClassByCLSID(&cls, &id)) || !cls) return -2;
    DWORD at = 0;
    cls->GetClassIndex(&at);
    cls->Release();
    return INT(at);
  }
  static std::string Wave() {
    std::string w("RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00", 20);
    w += std::string("\x01\x00\x01\x00\x44\xAC\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00", 16);
    w += std::string("data\x00\x00\x00\x00", 8);
    return w;
  }
  IQkFileIOMgrForApp* m_ = nullptr;
  std::vector<std::string> log_;
};

TEST_F(Manager, MetricsInMemoryAndInTheFile) {
  ASSERT_EQ(QKFileIO_CreateInstance(&m_, QKFIO_CREATE_NODISCOVERY), S_OK);
  DWORD v = 7;
  EXPECT_EQ(m_->GetMetric(85, &v), S_OK);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(m_->SetMetric(85, 1), E_UNEXPECTED);
  EXPECT_EQ(m_->SetMetric(84, 9), S_OK);
  EXPECT_EQ(m_->GetMetric(84, &v), S_OK);
  EXPECT_EQ(v, 9u);
  // The file: absent, then 0xF00D stored, then a negative id naming the key of its absolute value.
  EXPECT_EQ(m_->GetMetric(200, &v), QK_E_NOTFOUND);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(m_->SetMetric(200, 0xF00D), S_OK);
  EXPECT_EQ(m_->GetMetric(200, &v), S_OK);
  EXPECT_EQ(v, 0xF00Du);
  EXPECT_EQ(m_->SetMetric(5 + 200, 3), S_OK);
  EXPECT_EQ(m_->GetMetric(-205, &v), S_OK);
  EXPECT_EQ(v, 3u);
  const std::string file = Read("host.exe FFMetrics_x64.ini");
  EXPECT_NE(file.find("D205"), std::string::npos) << file;

  // Binary values: trailing zeros dropped but one kept; signed decimals read back as u32.
  DWORD one[] = {1, 0, 0}, zeros[] = {0, 0};
  EXPECT_EQ(m_->SetMetricBinary(300, one, 12), S_OK);
  EXPECT_EQ(m_->SetMetricBinary(301, zeros, 8), S_OK);
  EXPECT_EQ(m_->SetMetricString(302, u"7,-2"), S_OK);
  const std::string text = Read("host.exe FFMetrics_x64.ini");
  EXPECT_NE(text.find("B300=1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("B301=0\r\n"), std::string::npos) << text;
  WCHAR raw[32];
  DWORD length = 0;
  EXPECT_EQ(m_->GetMetricString(302, raw, 32, &length), S_OK);
  EXPECT_EQ(length, 5u);
  DWORD values[3] = {9, 9, 9}, size = 0;
  EXPECT_EQ(m_->SetMetricString(303, u"7,-2"), S_OK);
  // "B" and "S" keys differ: write the binary text through the string path of another kind.
  EXPECT_EQ(m_->GetMetricBinary(303, values, 12, &size), QK_E_NOTFOUND);
  DWORD pair[] = {7, 0xFFFFFFFEu};
  EXPECT_EQ(m_->SetMetricBinary(303, pair, 8), S_OK);
  EXPECT_NE(Read("host.exe FFMetrics_x64.ini").find("B303=7,-2"), std::string::npos);
  EXPECT_EQ(m_->GetMetricBinary(303, values, 12, &size), S_OK);
  EXPECT_EQ(values[0], 7u);
  EXPECT_EQ(values[1], 0xFFFFFFFEu);
  EXPECT_EQ(values[2], 0u);
  EXPECT_EQ(size, 12u);
  // Refusals.
  EXPECT_EQ(m_->GetMetricBinary(303, values, 10, &size), E_INVALIDARG);
  EXPECT_EQ(m_->GetMetricBinary(85, values, 12, &size), E_INVALIDARG);
  EXPECT_EQ(m_->SetMetricBinary(85, pair, 8), E_INVALIDARG);
  std::vector<DWORD> many(129, 1);
  EXPECT_EQ(m_->SetMetricBinary(304, many.data(), 129 * 4), E_INVALIDARG);
  EXPECT_EQ(m_->GetMetricString(85, raw, 32, &length), E_INVALIDARG);
  EXPECT_EQ(m_->SetMetricString(85, u"x"), E_INVALIDARG);
  EXPECT_EQ(m_->DeleteMetric(85, 4), E_INVALIDARG);
  EXPECT_EQ(m_->DeleteMetric(200, 4), S_OK);
  EXPECT_EQ(m_->GetMetric(200, &v), QK_E_NOTFOUND);

  // Mask bit 0 selects metrics 0 and 64.
  _QKFIO_INITIALIZATION_METRICS init{};
  init.mask = 1;
  for (DWORD i = 0; i < QKFIO_METRIC_COUNT; ++i) init.values[i] = 100 + i;
  EXPECT_EQ(m_->ApplyInitializationMetrics(&init), S_OK);
  for (INT id : {0, 1, 63, 64, 65}) {
    m_->GetMetric(id, &v);
    EXPECT_EQ(v, id == 0 || id == 64 ? 100u + id : id == 84 ? 9u : 0u) << id;
  }
}

TEST_F(Manager, MediaInformationLibrarySlots) {
  ASSERT_EQ(QKFileIO_CreateInstance(&m_, QKFIO_CREATE_NODISCOVERY), S_OK);
  // Metric 14 clear: no effect, S_OK, null handle; a non-null handle closes without the library.
  void* h = &h;
  EXPECT_EQ(m_->MediaInfoOpen(u"x.mp4", &h), S_OK);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(m_->MediaInfoClose(&h), S_OK);
  EXPECT_EQ(m_->MediaInfoOpen(nullptr, &h), E_INVALIDARG);

  // Metric 14 set, the library absent: E_FAIL.
  qk::FioSetMediaInfoFolder(Path("nowhere").c_str());
  m_->SetMetric(14, 1);
  EXPECT_EQ(m_->MediaInfoInitialize(1.0f), E_FAIL);

  // The stand-in library: found by its six names, each slot reaches its entry point.
  qk::FioSetMediaInfoFolder(qktest::FromNativePath(QK_FIOMEDIAINFO_DIR).c_str());
  EXPECT_EQ(m_->MediaInfoInitialize(2.5f), S_OK);
  EXPECT_EQ(m_->MediaInfoOpen(u"x.mp4", &h), S_OK);
  ASSERT_NE(h, nullptr);
  char value[16] = {};
  EXPECT_EQ(m_->MediaInfoGetVideoProperty(h, u"Rotation", value, 16), S_OK);
  EXPECT_STREQ(value, "video");
  EXPECT_EQ(m_->MediaInfoGetAudioProperty(h, u"Title", value, 16), S_OK);
  EXPECT_STREQ(value, "audio");
  EXPECT_EQ(m_->MediaInfoGetAudioProperty(h, nullptr, value, 16), E_INVALIDARG);
  EXPECT_EQ(QkFio_MediaInfo_GetVideoProperty(h, m_, u"Rotation", value, 16), S_OK);
  EXPECT_EQ(QkFio_MediaInfo_Close(h, nullptr), E_INVALIDARG);
  EXPECT_EQ(QkFio_MediaInfo_Close(h, m_), S_OK);
  EXPECT_EQ(m_->MediaInfoUninitialize(), S_OK);
}

// Creation over the configured test plug-ins with each creation flag.
class ManagerCreation : public Manager {
 protected:
  void SetUp() override {
    Manager::SetUp();
    namespace fs = std::filesystem;
    fs::create_directory(dir_ + "/plugins");
    fs::copy_file(QK_FIOPLUGIN_PATH, dir_ + "/plugins/FmtA.dll");
    fs::copy_file(QK_FIOPLUGIN2_PATH, dir_ + "/plugins/FmtB.dll");
    Write("plugins/test.Fio2007-Config", "[FileIO Plug-Ins]\na=FmtA.dll\nb=FmtB.dll\n");
    qk::FioSetConfigFolder(Path("plugins").c_str());
  }
  LONG Create(DWORD flags, _QKFIO_KEYED_INFO* info = nullptr) {
    if (m_) m_->Release();
    m_ = nullptr;
    const LONG before = qk::FioPluginLoadCount();
    EXPECT_EQ(info ? QKFileIO_CreateInstance(&m_, flags, info) : QKFileIO_CreateInstance(&m_, flags), S_OK);
    return qk::FioPluginLoadCount() - before;
  }
  bool CacheExists() { return std::filesystem::exists(dir_ + "/host.exe FFCache_x64_" + Lcid() + ".ini"); }
  static std::string Lcid() { return std::to_string(GetSystemDefaultLCID()); }
};

TEST_F(ManagerCreation, CreationFlags) {
  DWORD v = 9;
  // A library asked for its classes is loaded once for its information object and once per
  // class, since classes new to the cache load at start (to learn their extensions).
  // 0x80: every library asked, no cache written; metric 0 untouched (0).
  EXPECT_EQ(Create(QKFIO_CREATE_NOCACHE), 6);
  EXPECT_FALSE(CacheExists());
  EXPECT_EQ(m_->GetReaderCount(), 2u);
  EXPECT_EQ(m_->GetRendererCount(), 2u);
  // 0: first run asks both and writes the cache; a second run loads nothing.
  EXPECT_EQ(Create(0), 6);
  EXPECT_TRUE(CacheExists());
  EXPECT_EQ(Create(0), 0);
  EXPECT_EQ(m_->GetReaderCount(), 2u);
  // 0x4: the cache is not read (both asked again), rewritten, metric 0 back to 0; with 0x80 it
  // keeps the flag's bit.
  EXPECT_EQ(Create(QKFIO_CREATE_NOCACHEREAD), 6);
  m_->GetMetric(0, &v);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(Create(QKFIO_CREATE_NOCACHEREAD | QKFIO_CREATE_NOCACHE), 6);
  m_->GetMetric(0, &v);
  EXPECT_EQ(v, 1u);
  // 0x100: no discovery at all.
  EXPECT_EQ(Create(QKFIO_CREATE_NODISCOVERY), 0);
  EXPECT_EQ(m_->GetReaderCount(), 0u);
  IQkFileIOTypeEnum* e = nullptr;
  EXPECT_EQ(m_->GetReaderEnum(&e), QK_E_NOTFOUND);
  DWORD count = 5;
  EXPECT_EQ(m_->GetPluginCount(&count), S_FALSE);
  EXPECT_EQ(count, 0u);
  // 0x400: a logger writing to the record's file.
  _QKFIO_KEYED_INFO info{};
  const std::u16string logPath = Path("fio.log");
  std::memcpy(info.logPath, logPath.c_str(), (logPath.size() + 1) * 2);
  Create(QKFIO_CREATE_NODISCOVERY | QKFIO_CREATE_LOGGER, &info);
  IQkLogger* logger = nullptr;
  ASSERT_EQ(m_->GetLogger(&logger), S_OK);
  WCHAR name[260] = {};
  logger->GetLogFileName(name, 260);
  EXPECT_EQ(std::u16string(name), logPath);
  logger->Release();
  Create(QKFIO_CREATE_NODISCOVERY);
  EXPECT_EQ(m_->GetLogger(&logger), E_FAIL);
  EXPECT_EQ(logger, nullptr);
  // 0x40 and 0x200: the file names are made beside the executable, without a version part.
  qk::FioResetCacheNames();
  Create(QKFIO_CREATE_NODISCOVERY | QKFIO_CREATE_BESIDEEXE | QKFIO_CREATE_NOVERSION);
  WCHAR exe[260];
  GetModuleFileNameW(nullptr, exe, 260);
  std::u16string folder = exe;
  folder.resize(folder.find_last_of(u"\\/"));
  EXPECT_EQ(std::u16string(qk::FioCachePath()).rfind(folder + u"\\", 0), 0u) << qktest::ToNativePath(qk::FioCachePath());
}

TEST_F(ManagerCreation, LibrariesByListAndPluginQueries) {
  const std::u16string a = Path("plugins/FmtA.dll"), b = Path("plugins/FmtB"), again = Path("plugins/FMTA.DLL");
  LPCWSTR libs[] = {a.c_str(), b.c_str(), again.c_str(), u"/nowhere/x.dll"};
  ASSERT_EQ(QKFileIO_CreateInstance(&m_, QKFIO_CREATE_NOCACHE, libs, 4), S_OK);
  DWORD count = 0;
  EXPECT_EQ(m_->GetPluginCount(&count), S_OK);
  EXPECT_EQ(count, 4u);  // two classes per library; the repeat and the missing one left out
  EXPECT_EQ(m_->IsPluginPresent(&CLSID_QkTestFio2Reader), S_OK);
  EXPECT_EQ(m_->IsPluginPresent(&kOther), S_FALSE);
  // A class handed out by id loads on the worker; its index and manager are set.
  IQkReadFileClass* reader = nullptr;
  ASSERT_EQ(m_->GetReaderClassByCLSID(&reader, &CLSID_QkTestFioReader), S_OK);
  IQkFileIOManager* back = nullptr;
  ASSERT_EQ(reader->GetManager(&back), S_OK);
  EXPECT_EQ(back, static_cast<IQkFileIOManager*>(m_));
  back->Release();
  reader->Release();
  IQkRenderFileClass* renderer = nullptr;
  INT index = -1;
  ASSERT_EQ(m_->FindRendererClassByExtension(&renderer, u".QKTF", &index), S_OK);
  WCHAR path[260];
  GUID id{};
  renderer->GetClassID(&id);
  EXPECT_EQ(QkFio_GetPluginPath(renderer, path, 260), S_OK);
  EXPECT_EQ(std::u16string(path), id == CLSID_QkTestFioRenderer ? a : Path("plugins/FmtB.dll"));
  renderer->Release();
  // The last renderer is index 0 from the start; the last reader is none.
  EXPECT_EQ(m_->GetLastRendererClass(&renderer), S_OK);
  renderer->Release();
  EXPECT_EQ(m_->GetLastReaderClass(&reader), E_NOINTERFACE);
  // Filter builders: a new one per QueryInterface, filled ones from slots 47/48.
  IQkFioFilterBuilder2 *b1 = nullptr, *b2 = nullptr;
  ASSERT_EQ(m_->QueryInterface(qk_iid<IQkFioFilterBuilder2>(), reinterpret_cast<void**>(&b1)), S_OK);
  ASSERT_EQ(m_->QueryInterface(qk_iid<IQkFioFilterBuilder2>(), reinterpret_cast<void**>(&b2)), S_OK);
  EXPECT_NE(b1, b2);
  b1->Release();
  b2->Release();
  IQkFileIOManager* same = nullptr;
  ASSERT_EQ(m_->QueryInterface(IID_IQkFileIOManager, reinterpret_cast<void**>(&same)), S_OK);
  EXPECT_EQ(same, static_cast<IQkFileIOManager*>(m_));
  same->Release();
  ASSERT_EQ(m_->CreateFilterBuilderEx(&b1, QKFIO_ACCESS_READER, 0, 0), S_OK);
  DWORD entries = 0;
  b1->GetEntryCount(&entries);
  EXPECT_EQ(entries, 2u);
  b1->Release();
  tQKLIST* list = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&list, sizeof(void*), 0, 0, QKLIST_HEAPITEMS), S_OK);
  EXPECT_EQ(QkFio_BuildUniqueExtensionList(m_, list, QKFIO_ACCESS_READER, 0, nullptr, 0, 0), S_OK);
  ASSERT_EQ(list->itemCount, 2);
  EXPECT_EQ(std::u16string(reinterpret_cast<LPCWSTR*>(list->items)[0]), u"qkt1");
  EXPECT_EQ(std::u16string(reinterpret_cast<LPCWSTR*>(list->items)[1]), u"qktf");
  QkList_Destroy(list);
  EXPECT_EQ(QkFio_BuildUniqueExtensionList(nullptr, list, 0, 0, nullptr, 0, 0), E_INVALIDARG);
}

TEST_F(Manager, ShutdownTwiceAndTheSharedRegistry) {
  IQkFileIOMgrForApp* second = nullptr;
  ASSERT_EQ(QKFileIO_CreateInstance(&m_, QKFIO_CREATE_NODISCOVERY), S_OK);
  _QKFIO_SURROGATE_REGISTRY* reg = qk::FioSurrogateRegistry();
  ASSERT_NE(reg, nullptr);
  ASSERT_EQ(QKFileIO_CreateInstance(&second, QKFIO_CREATE_NODISCOVERY), S_OK);
  EXPECT_EQ(qk::FioSurrogateRegistry(), reg);
  EXPECT_EQ(reg->refs, 2u);
  EXPECT_EQ(reg->disabled, 0);
  reg->entries[0].processId = 4242;  // as if a surrogate ran
  reg->count = 1;
  EXPECT_TRUE(QKFileIO_IsSurrogateProcessId(4242));
  EXPECT_FALSE(QKFileIO_IsSurrogateProcessId(4243));
  EXPECT_EQ(m_->Shutdown(), S_OK);
  EXPECT_EQ(m_->Shutdown(), S_OK);  // the second is a no-op
  EXPECT_EQ(qk::FioSurrogateRegistry(), reg);
  EXPECT_TRUE(QKFileIO_IsSurrogateProcessId(4242));
  second->Release();
  EXPECT_EQ(qk::FioSurrogateRegistry(), nullptr);
  EXPECT_FALSE(QKFileIO_IsSurrogateProcessId(4242));
  // A first manager made from a library list disables surrogates for the process.
  IQkFileIOMgrForApp* listed = nullptr;
  ASSERT_EQ(QKFileIO_CreateInstance(&listed, 0, nullptr, 0), S_OK);
  EXPECT_EQ(qk::FioSurrogateRegistry()->disabled, 1);
  listed->Release();
}

TEST_F(Manager, SurrogateDecisionAndStart) {
  _QKFIO_SURROGATE_REGISTRY reg;
  QkFio_SurrogateRegistry_Create(&reg);
  QkFio_SurrogateRegistry_AddRef(&reg, FALSE, nullptr, 0, nullptr);
  struct Case {
    INT id;
    DWORD native;
    BOOL disabled;
    BOOL use;
    INT idAfter;
  } cases[] = {
      {3, QKFIO_PRF_NATIVE, FALSE, TRUE, 3},  {2, QKFIO_PRF_NATIVE, FALSE, TRUE, 2},
      {0, QKFIO_PRF_NATIVE, FALSE, FALSE, 0}, {-1, QKFIO_PRF_NATIVE, FALSE, FALSE, -1},
      {-1, 0, FALSE, TRUE, 0},                {3, 0, FALSE, TRUE, 3},
      {3, 0, TRUE, FALSE, 3},                 {-1, 0, TRUE, FALSE, -1},
  };
  for (const Case& c : cases) {
    _QKFIO_PLUGIN_RECORD r{};
    r.nSurrogateId = c.id;
    r.dwFlags = c.native | QKFIO_PRF_SURROGATE;
    reg.disabled = BYTE(c.disabled);
    EXPECT_EQ(QkFio_UseSurrogate(&reg, &r), c.use) << c.id << " " << c.native << " " << c.disabled;
    EXPECT_EQ((r.dwFlags & QKFIO_PRF_SURROGATE) != 0, c.use != FALSE);
    EXPECT_EQ(r.nSurrogateId, c.idAfter);
  }
  // No surrogate executable here: the start reports the system's error, the entry stays claimed
  // without a process; 30 ids fill the registry and a 31st is refused.
  reg.disabled = 0;
  qk::FioSetSurrogateFolder(Path("x86").c_str());
  _QKFIO_PLUGIN_RECORD r{};
  r.dwFlags = QKFIO_PRF_NATIVE;
  r.nSurrogateId = 1;
  const HRESULT hr = QkFio_StartSurrogate(&reg, &r);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(HRESULT_FACILITY(hr), FACILITY_WIN32);
  EXPECT_EQ(reg.count, 1);
  EXPECT_EQ(reg.entries[0].processId, 0u);
  for (INT id = 2; id <= 30; ++id) {
    r.nSurrogateId = id;
    QkFio_StartSurrogate(&reg, &r);
  }
  EXPECT_EQ(reg.count, 30);
  r.nSurrogateId = 31;
  EXPECT_EQ(QkFio_StartSurrogate(&reg, &r), QK_E_BUFFERTOOSMALL);
  r.nSurrogateId = -1;
  EXPECT_EQ(QkFio_StartSurrogate(&reg, &r), S_OK);  // runs in this process
  qk::FioSetSurrogateFolder(nullptr);
  EXPECT_EQ(QkFio_SurrogateRegistry_Release(&reg), 0u);
}

TEST_F(Manager, HandlesCrossOnlyToSurrogateProcesses) {
  ASSERT_EQ(QKFileIO_CreateInstance(&m_, QKFIO_CREATE_NODISCOVERY), S_OK);
  Write("f.bin", "abc");
  HANDLE f = CreateFileW(Path("f.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  HANDLE dup = nullptr;
  // This process, the parent, any process id the registry did not start: refused.
  for (DWORD pid : {DWORD(getpid()), DWORD(getppid()), 1u, 0u}) {
    EXPECT_EQ(DuplicateHandleToProcessId(f, pid, &dup), E_ACCESSDENIED) << pid;
    EXPECT_EQ(dup, nullptr);
    EXPECT_EQ(DuplicateHandleFromProcessId(ULONGLONG(ULONG_PTR(f)), pid, &dup), E_ACCESSDENIED) << pid;
  }
  // A registered surrogate (this process standing in for one) is reached.
  _QKFIO_SURROGATE_REGISTRY* reg = qk::FioSurrogateRegistry();
  reg->entries[0].processId = DWORD(getpid());
  reg->count = 1;
  ASSERT_EQ(DuplicateHandleToProcessId(f, DWORD(getpid()), &dup), S_OK);
  char bytes[4] = {};
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(dup, bytes, 3, &got, nullptr));
  EXPECT_EQ(std::string(bytes, got), "abc");
  CloseHandle(dup);
  reg->count = 0;
  reg->entries[0].processId = 0;
  CloseHandle(f);
}

// The name of the managers' mutex in this program (derived from the executable).
std::u16string MutexName() {
  WCHAR name[260] = {};
  GetModuleFileNameW(nullptr, name, 260);
  QkFio_GetProductVersionFolder(0, name, 260);
  std::u16string full = u"Local\\Quenlo Media Software ";
  for (LPCWSTR p = name; *p; ++p) full += *p == '\\' ? u' ' : *p;
  return full;
}

// Run in a child process by the next test: another manager of the same application cannot take
// the mutex the parent holds.
TEST(ManagerMutexChild, CannotTakeTheHeldMutex) {
  if (!getenv("QK_FIO_MUTEX_CHILD")) GTEST_SKIP() << "run by TheNamedMutexExcludesAnotherProcess";
  IQkFileIOMgrForApp* other = nullptr;
  ASSERT_EQ(QKFileIO_CreateInstance(&other, QKFIO_CREATE_NODISCOVERY), S_OK);
  HANDLE h = CreateMutexW(nullptr, FALSE, MutexName().c_str());
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 200), WAIT_TIMEOUT);
  CloseHandle(h);
  // Not released: its shutdown would wait for the mutex the parent holds until this ends.
}

TEST_F(Manager, TheNamedMutexExcludesAnotherProcess) {
  ASSERT_EQ(QKFileIO_CreateInstance(&m_, QKFIO_CREATE_NODISCOVERY), S_OK);
  HANDLE mine = CreateMutexW(nullptr, FALSE, MutexName().c_str());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  // Another process of this test program (a parallel shard) may hold it for a moment.
  ASSERT_EQ(WaitForSingleObject(mine, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);  // recursive for its owner
  const pid_t child = fork();
  if (child == 0) {
    setenv("QK_FIO_MUTEX_CHILD", "1", 1);
    execl("/proc/self/exe", "child", "--gtest_filter=ManagerMutexChild.*", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ReleaseMutex(mine);
  ReleaseMutex(mine);
  CloseHandle(mine);
}

TEST_F(Manager, ClassLookupByExtensionNameKindAndDependency) {
  WithReaders({{"w64", kOther, u"*.wav;*.w64"},
               {"qkap", kOther2, u"qkap"},
               {"dependent", Id(u"{341D000D-95CA-458A-AC65-00AA006BA2BA}"), u"dep"}});
  struct Case {
    const char16_t* ext;
    const char* reader;
  } cases[] = {{u"qkap3", "w64"}, {u".QKAP7", "w64"}, {u"qkap", "qkap"}, {u"wav", "w64"},
               {u"W64", "w64"},   {u"wa", nullptr},   {u"", nullptr}};
  for (const Case& c : cases) {
    IQkReadFileClass* cls = nullptr;
    INT index = -1;
    const HRESULT hr = m_->FindReaderClassByExtension(&cls, c.ext, &index);
    if (!c.reader) {
      EXPECT_EQ(hr, QK_E_UNSUPPORTEDFORMAT) << qktest::ToNativePath(c.ext);
      continue;
    }
    ASSERT_EQ(hr, S_OK) << qktest::ToNativePath(c.ext);
    BSTR name = nullptr;
    const DWORD id = QKFIO_INFO_DISPLAYNAME;
    cls->GetInfoStrings(&id, 1, &name);
    EXPECT_EQ(qktest::ToNativePath(name), c.reader);
    SysFreeString(name);
    cls->Release();
  }
  IQkReadFileClass* cls = nullptr;
  INT index = -2;
  EXPECT_EQ(m_->FindReaderClassByExtension(&cls, u"wav", &index), E_INVALIDARG);
  EXPECT_EQ(m_->GetReaderClassByCLSID(&cls, &kNull), QK_E_UNSUPPORTEDFORMAT);
  GUID tenBytes = kOther;
  tenBytes.Data4[7] ^= 0xFF;  // differs after the first ten bytes only
  EXPECT_EQ(m_->GetReaderClassByCLSID(&cls, &tenBytes), S_OK);
  cls->Release();
  EXPECT_EQ(m_->GetReaderClassByIndex(&cls, 7), E_NOINTERFACE);
  INT kind = 0;
  EXPECT_EQ(m_->GetReaderIndexForKind(0x5FFF, &kind), E_INVALIDARG);
  EXPECT_EQ(m_->GetReaderIndexForKind(0x6000, &kind), QK_E_UNSUPPORTEDFORMAT);
  EXPECT_EQ(kind, -1);
  // A record that needs a plug-in that is not installed is not loaded, and tried again later.
  tQKLIST* list = fiofake::MakeList({{"dependent", Id(u"{341D000D-95CA-458A-AC65-00AA006BA2BA}"), u"dep"}}, nullptr);
  auto* r = reinterpret_cast<_QKFIO_PLUGIN_RECORD**>(list->items)[0];
  r->pReaderClass->Release();
  r->pReaderClass = nullptr;
  r->dwReaderState = QKFIO_CLASS_NOTTRIED;
  ASSERT_EQ(m_->BuildEnumerators(list, 0, nullptr, 0), S_OK);
  EXPECT_EQ(m_->GetReaderClassByIndex(&cls, 0), QK_E_PLUGINNOTINITIALIZED);
  EXPECT_EQ(r->dwReaderState, QKFIO_CLASS_NOTTRIED);
}

// Identification: the order in which readers are asked and what comes back.
TEST_F(Manager, IdentificationOrderAndResults) {
  const std::string wmvHead = std::string("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
  WithReaders({{"catch", kCatchAll, u"*.xyz"},
               {"wave", kWaveReader, u"*.wav"},
               {"wmv1", kWmvFirst, u"*.wmv"},
               {"wmv2", kWmvSecond, u"*.wmv"},
               {"wma1", kWmaFirst, u"*.wma"},
               {"other", kOther, u"*.abc;*.wav"}});
  INT index = -9;
  // Own formats are refused before any reader is asked; fewer than 12 bytes never are.
  struct Own {
    std::string bytes;
    bool own;
  } own[] = {
      {std::string("RIFF\0\0\0\0WAVE", 12), true},
      {std::string("RIFF\x10\x00\x00\x00QKPL", 12), true},
      {"QKPK00000000", true},
      {std::string("MThd\x00\x00\x00\x06\x00\x01\x00\x02", 12), true},
      {std::string("RIFF\0\0\0\0", 8), false},
  };
  for (const Own& o : own) {
    const HRESULT hr = Identify("own.bin", o.bytes, &index);
    EXPECT_EQ(hr == QK_E_OWNFORMAT, o.own) << o.bytes;
    EXPECT_EQ(log_.empty(), o.own) << Log();
  }
  // A Wave64 file of the suite's own forms.
  std::string w64(64, '\0');
  const BYTE riff[16] = {0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0, 0};
  const GUID form = Id(u"{E13F6219-907F-4CED-A703-EEEE867A3E7C}");
  std::memcpy(w64.data(), riff, 16);
  std::memcpy(w64.data() + 24, &form, 16);
  EXPECT_EQ(Identify("own.w64", w64, &index), QK_E_OWNFORMAT);

  // Nobody takes it: the quick type's class, the extension's classes in list order, then the
  // list without the classes asked already.
  auto rest = [&](std::vector<std::string> skip) {
    std::string s;
    for (DWORD i = 0; i < m_->GetReaderCount(); ++i) {
      IQkReadFileClass* cls = nullptr;
      m_->GetReaderClassByIndex(&cls, i);
      BSTR name = nullptr;
      const DWORD id = QKFIO_INFO_DISPLAYNAME;
      cls->GetInfoStrings(&id, 1, &name);
      const std::string n = qktest::ToNativePath(name);
      SysFreeString(name);
      cls->Release();
      if (std::find(skip.begin(), skip.end(), n) == skip.end()) s += " H:" + n;
    }
    return s;
  };
  const bool waveFirst = IndexOf(kWaveReader) < IndexOf(kOther);
  EXPECT_EQ(Identify("a.wav", Wave(), &index), QK_E_UNSUPPORTEDFORMAT);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(Log(), std::string(waveFirst ? "H:wave H:wave H:other" : "H:wave H:other H:wave") +
                       rest({"wave", waveFirst ? "other" : "wave"}));
  // A name without '.' skips the extension step.
  EXPECT_EQ(Identify("noext", Wave(), &index), QK_E_UNSUPPORTEDFORMAT);
  EXPECT_EQ(Log(), "H:wave" + rest({"wave"}));
  // The first quick-type class not initialised: that code, its index, nothing else asked.
  m_->Release();
  m_ = nullptr;
  WithReaders({{"wave", kWaveReader, u"*.wav", QK_E_PLUGINNOTINITIALIZED},
               {"other", kOther, u"*.wav", S_OK}});
  EXPECT_EQ(Identify("b.wav", Wave(), &index), QK_E_PLUGINNOTINITIALIZED);
  EXPECT_EQ(index, IndexOf(kWaveReader));
  EXPECT_EQ(Log(), "H:wave");
  // Without a quick type: a later class that takes it gives QK_S_READERSKIPPED.
  m_->Release();
  m_ = nullptr;
  WithReaders({{"first", kOther, u"*.dat", QK_E_PLUGINNOTINITIALIZED}, {"second", kOther2, u"*.zzz", S_OK}});
  EXPECT_EQ(Identify("c.dat", "plain bytes of no type", &index), QK_S_READERSKIPPED);
  EXPECT_EQ(index, IndexOf(kOther2));
  EXPECT_EQ(Log(), "H:first H:second");
  // By path, nobody takes it: each asked once.
  log_.clear();
  EXPECT_EQ(m_->IdentifyFileTypeSlow(u"x.none", &index), QK_E_UNSUPPORTEDFORMAT);
  std::sort(log_.begin(), log_.end());
  EXPECT_EQ(Log(), "P:first P:second");
  // The catch-all is passed over only when a fallback exists.
  m_->Release();
  m_ = nullptr;
  WithReaders({{"first", kOther, u"*.dat", E_FAIL, QK_E_PLUGINNOTINITIALIZED},
               {"catch", kCatchAll, u"*.x", E_FAIL, S_OK}});
  EXPECT_EQ(m_->IdentifyFileTypeSlow(u"x.dat", &index), QK_E_PLUGINNOTINITIALIZED);
  EXPECT_EQ(index, IndexOf(kOther));
  m_->Release();
  m_ = nullptr;
  WithReaders({{"catch", kCatchAll, u"*.x", E_FAIL, S_OK}});
  EXPECT_EQ(m_->IdentifyFileTypeSlow(u"noext", &index), S_OK);
}

// Files that sox and ffmpeg write reach the reader classes of their quick type first.
TEST_F(Manager, FilesOfRealToolsGoToTheirQuickTypeReaders) {
  struct Case {
    const char* name;
    std::string command;
    std::vector<GUID> expected;  // the classes asked by header first, in order
  } cases[] = {
      {"tone.wav", "sox -n -r 44100 -c 2 -b 16 %s synth 0.1 sine 440", {kWaveReader}},
      {"clip.wmv", "ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=5 -t 0.4 -c:v wmv2 %s",
       {kWmvFirst, kWmvSecond}},
      {"avc.mp4", "ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=5 -t 0.4 -c:v libx264 %s", {kMp4First}},
      {"part2.mp4", "ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=5 -t 0.4 -c:v mpeg4 %s",
       {kMp4Part2, kMp4Part2Second}},
  };
  std::vector<ReaderScript> scripts;
  const char* names[] = {"wave", "wmv1", "wmv2", "mp4", "mp4p2", "mp4p2b"};
  const GUID ids[] = {kWaveReader, kWmvFirst, kWmvSecond, kMp4First, kMp4Part2, kMp4Part2Second};
  for (int i = 0; i < 6; ++i) scripts.push_back({names[i], ids[i], u"*.none"});
  WithReaders(scripts);
  for (const Case& c : cases) {
    char command[512];
    std::snprintf(command, sizeof command, c.command.c_str(), (dir_ + "/" + c.name).c_str());
    ASSERT_EQ(std::system(command), 0) << command;
    HANDLE f = CreateFileW(Path(c.name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    log_.clear();
    INT index = -1;
    EXPECT_EQ(m_->IdentifyFileType(f, Path(c.name).c_str(), &index, 0), QK_E_UNSUPPORTEDFORMAT);
    CloseHandle(f);
    ASSERT_GE(log_.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      int which = 0;
      while (ids[which] != c.expected[i]) ++which;
      EXPECT_EQ(log_[i], std::string("H:") + names[which]) << c.name << " " << Log();
    }
  }
}

TEST_F(Manager, OpenFileMonikersMeritAndStreamlessFiles) {
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + dir_ + "/a.wav synth 0.05 sine 300").c_str()), 0);
  ReaderScript wave{"wave", kWaveReader, u"*.wav", S_OK, S_OK};
  ReaderScript merit{"merit", kOther, u"*.none", S_FALSE, E_FAIL};
  merit.merit = 1;
  WithReaders({wave, merit});
  IQkReadFile* file = nullptr;
  const std::u16string moniker = Path("a.wav") + u"?x&y";
  log_.clear();
  ASSERT_EQ(m_->OpenFile(moniker.c_str(), &file, 0), S_OK);
  EXPECT_EQ(static_cast<fiofake::File*>(file)->Moniker(), moniker);  // handed over whole
  EXPECT_TRUE(static_cast<fiofake::File*>(file)->Share());
  file->Release();
  EXPECT_EQ(Log(), "H:wave H:merit O:wave");  // S_FALSE of the merit class does not win
  IQkReadFileClass* last = nullptr;
  ASSERT_EQ(m_->GetLastReaderClass(&last), S_OK);
  last->Release();
  // No-share flags reach the reader.
  ASSERT_EQ(m_->OpenFile(Path("a.wav").c_str(), &file, 0x1000), S_OK);
  EXPECT_FALSE(static_cast<fiofake::File*>(file)->Share());
  file->Release();
  // Path limits: 519 characters open, 520 do not; 711 with a class.
  auto longPath = [&](size_t length) {
    std::string rel;
    while (Path(rel).size() + 201 < length) rel += std::string(200, 'd') + "/";
    rel += std::string(length - Path(rel).size(), 'n');
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + rel).parent_path());
    Write(rel, Read("a.wav"));
    return Path(rel);
  };
  const std::u16string p519 = longPath(519), p711 = longPath(711);
  ASSERT_EQ(p519.size(), 519u);
  ASSERT_EQ(m_->OpenFile(p519.c_str(), &file, 0), S_OK);
  file->Release();
  EXPECT_EQ(m_->OpenFile((p519 + u"n").c_str(), &file, 0), QK_E_BUFFERTOOSMALL);
  ASSERT_EQ(m_->OpenFileWithClass(p711.c_str(), &file, &kWaveReader, 0), S_OK);
  file->Release();
  EXPECT_EQ(m_->OpenFileWithClass((p711 + u"n").c_str(), &file, &kWaveReader, 0), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(m_->OpenFile(nullptr, &file, 0), E_INVALIDARG);
  // The class named: no identification, not remembered.
  log_.clear();
  ASSERT_EQ(m_->OpenFileWithClass(Path("a.wav").c_str(), &file, &kOther, 0), S_OK);
  file->Release();
  EXPECT_EQ(Log(), "O:merit");

  // The merit class that answers S_OK wins; metric 29 stops the retry by path.
  m_->Release();
  m_ = nullptr;
  merit.header = S_OK;
  ReaderScript byPathOnly{"bypath", kOther2, u"*.none", E_FAIL, S_OK};
  WithReaders({wave, merit});
  log_.clear();
  ASSERT_EQ(m_->OpenFile(Path("a.wav").c_str(), &file, 0), S_OK);
  file->Release();
  EXPECT_EQ(Log(), "H:wave H:merit O:merit");
  m_->Release();
  m_ = nullptr;
  WithReaders({byPathOnly});
  Write("b.dat", "nothing known");
  EXPECT_EQ(m_->OpenFile(Path("b.dat").c_str(), &file, 0), S_OK);
  file->Release();
  m_->SetMetric(29, 1);
  EXPECT_EQ(m_->OpenFile(Path("b.dat").c_str(), &file, 0), QK_E_UNSUPPORTEDFORMAT);

  // A file without streams from the streamless reader goes to the by-path class, or fails.
  m_->Release();
  m_ = nullptr;
  ReaderScript empty{"streamless", kStreamless, u"*.wav", S_OK, S_OK};
  empty.streams = 0;
  WithReaders({empty});
  EXPECT_EQ(m_->OpenFile(Path("a.wav").c_str(), &file, 0), QK_E_UNSUPPORTEDFORMAT);
  m_->Release();
  m_ = nullptr;
  WithReaders({empty, {"bypath", kByPath, u"*.none", E_FAIL, S_OK}});
  log_.clear();
  ASSERT_EQ(m_->OpenFile(Path("a.wav").c_str(), &file, 0), S_OK);
  file->Release();
  EXPECT_EQ(Log(), "H:streamless O:streamless P:bypath O:bypath");
}

TEST(FioMoniker, BuildAndParse) {
  struct Build {
    DWORD size;
    const char16_t *path, *part2, *part3, *expected;
    HRESULT hr;
  } builds[] = {
      {64, u"p", nullptr, u"c", u"p", S_OK},   {64, u"p", u"b", u"c", u"p?b&c", S_OK},
      {3, u"p", u"bc", nullptr, u"p?", QK_E_BUFFERTOOSMALL}, {2, u"path", nullptr, nullptr, u"p", QK_E_BUFFERTOOSMALL},
      {64, nullptr, u"b", nullptr, u"?b", S_OK},
  };
  for (const Build& b : builds) {
    WCHAR out[64];
    EXPECT_EQ(QkFio_BuildMoniker(out, b.size, b.path, b.part2, b.part3), b.hr);
    EXPECT_EQ(std::u16string(out), b.expected);
  }
  WCHAR out[4];
  EXPECT_EQ(QkFio_BuildMoniker(nullptr, 4, u"p", nullptr, nullptr), E_POINTER);
  EXPECT_EQ(QkFio_BuildMoniker(out, 0, u"p", nullptr, nullptr), E_INVALIDARG);

  struct Parse {
    const char16_t* moniker;
    INT pathSize, restSize;
    const char16_t *path, *rest;
    HRESULT hr;
  } parses[] = {
      {u"p?b&c", 8, 8, u"p", u"b&c", S_OK}, {u"p", 8, 8, u"p", u"", S_FALSE},  {u"", 8, 8, u"", u"", S_FALSE},
      {u"path?rest", 3, 8, u"pa", u"rest", QK_E_BUFFERTOOSMALL},
      {u"p?rest", 8, 3, u"p", u"re", QK_E_BUFFERTOOSMALL},
      {u"p?rest", 8, 1, u"p", u"", QK_E_BUFFERTOOSMALL},
  };
  for (const Parse& p : parses) {
    WCHAR path[8] = {u'x'}, rest[8] = {u'x'};
    EXPECT_EQ(QkFio_ParseMoniker(p.moniker, path, p.pathSize, rest, p.restSize), p.hr);
    EXPECT_EQ(std::u16string(path), p.path);
    EXPECT_EQ(std::u16string(rest), p.rest);
  }
  EXPECT_EQ(QkFio_ParseMoniker(u"p", nullptr, 0, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(QkFio_ParseMoniker(nullptr, out, 4, nullptr, 0), E_INVALIDARG);
}

}  // namespace

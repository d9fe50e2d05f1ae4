// Plug-ins in a surrogate process: the test surrogate serves the test plug-in's classes; this
// process reads a WAVE file through the reader, from several threads, and sees the surrogate's end
// as an error; and, as a host does through a manager whose configuration puts the library in a
// surrogate, it writes a file with the renderer, edits a template in the surrogate's editor, and
// takes a read file's metadata.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <thread>
#include <vector>

#include "fio_tempdir.h"
#include "fioplugin.h"
#include "formats/riff/qkbext.h"
#include "formats/riff/qkmetafile.h"
#include "formats/riff/qkprojectlink.h"
#include "shared/filemng/qkfioblanket.h"
#include "shared/filemng/qkfiomanager.h"
#include "shared/filemng/qkfioremote.h"
#include "shared/filemng/qkfiotempedit.h"
#include "shared/filemng/qkfiotemplate.h"
#include "shared/filemng/qkfiotemplfile.h"

namespace {

constexpr DWORD kFrames = 4000;

// A 16-bit stereo PCM WAVE file whose sample i is (i * 7) & 0x7FFF.
std::string WaveFile() {
  std::string f;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) f += char((v >> (8 * i)) & 0xFF);
  };
  f += "RIFF";
  put(36 + kFrames * 4, 4);
  f += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(2, 2);
  put(44100, 4);
  put(44100 * 4, 4);
  put(4, 2);
  put(16, 2);
  f += "data";
  put(kFrames * 4, 4);
  for (DWORD i = 0; i < kFrames * 2; ++i) put((i * 7) & 0x7FFF, 2);
  return f;
}

class SurrogateProcess : public FioTempDirTest {
 protected:
  void SetUp() override {
    FioTempDirTest::SetUp();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    qk::FioSetSurrogateFolder(qktest::FromNativePath(QK_FIOSURROGATE_DIR "/x86").c_str());
    QkFio_SurrogateRegistry_Create(&reg_);
    QkFio_SurrogateRegistry_AddRef(&reg_, FALSE, nullptr, 0, nullptr);
    record_.nSurrogateId = 4;
    record_.dwFlags = QKFIO_PRF_NATIVE;
    record_.clsid = CLSID_QkTestFioReader;
    const std::u16string lib = qktest::FromNativePath(QK_FIOPLUGIN_PATH);
    std::memcpy(record_.libraryPath, lib.c_str(), (lib.size() + 1) * 2);
    Write("take.wav", WaveFile());
  }
  void TearDown() override {
    for (int i = 0; i < reg_.count; ++i)
      if (reg_.entries[i].processId) kill(pid_t(reg_.entries[i].processId), SIGKILL);
    QkFio_SurrogateRegistry_Release(&reg_);
    qk::FioSetSurrogateFolder(nullptr);
    QkPlat_RpcSetTimeout(0);
    CoUninitialize();
    FioTempDirTest::TearDown();
  }
  // The audio stream of the WAVE file, opened by the reader class in the surrogate (by name, or
  // through a handle of this process).
  IQkReadAudioStream* OpenStream(bool byHandle) {
    IQkReadFileClass* cls = nullptr;
    EXPECT_EQ(QkFio_CreateSurrogateObject(&reg_, &record_, qk_iid<IQkReadFileClass>(), nullptr,
                                          reinterpret_cast<void**>(&cls)),
              S_OK);
    if (!cls) return nullptr;
    const std::u16string path = Path("take.wav");
    HANDLE h = byHandle ? CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)
                        : INVALID_HANDLE_VALUE;
    // Opened by handle with an empty moniker: only the handle can have reached the file.
    IQkReadFile* file = nullptr;
    EXPECT_EQ(cls->OpenFile(&file, h, GetCurrentProcessId(), byHandle ? u"" : path.c_str(), TRUE), S_OK);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    cls->Release();
    if (!file) return nullptr;
    DWORD streams = 0;
    EXPECT_EQ(file->GetStreamCount(&streams), S_OK);
    EXPECT_EQ(streams, 1u);
    _QKFILESTREAMFORMATINFOv2 info{};
    info.dwSize = QKFILESTREAMFORMATINFO_SIZE;
    EXPECT_EQ(file->GetStreamFormatInfo(&info, 0, 1), S_OK);
    EXPECT_EQ(info.length, LONGLONG(kFrames));
    EXPECT_EQ(info.WaveFormat()->nSamplesPerSec, 44100u);
    EXPECT_EQ(info.WaveFormat()->nChannels, 2u);
    WCHAR name[260] = {};
    EXPECT_EQ(file->GetFileName(name, 260), S_OK);
    IQkReadStream* stream = nullptr;
    EXPECT_EQ(file->GetStream(&stream, 0, 0, 0, 0), S_OK);
    file->Release();
    if (!stream) return nullptr;
    IQkReadAudioStream* audio = nullptr;
    EXPECT_EQ(stream->QueryInterface(qk_iid<IQkReadAudioStream>(), reinterpret_cast<void**>(&audio)), S_OK);
    stream->Release();
    return audio;
  }
  // Reads frames [first, first + count) and checks them against the file.
  static bool ReadsRight(IQkReadAudioStream* s, DWORD first, DWORD count) {
    std::vector<int16_t> buf(count * 2, -1);
    _qkmemorytoken t{};
    t.hSection = INVALID_HANDLE_VALUE;
    t.pAddress = buf.data();
    t.cbData = t.cbSection = DWORD(buf.size() * 2);
    t.dwKind = QKMEMORYTOKEN_MEMORY;
    t.dwProcessId = GetCurrentProcessId();
    DWORD done = 0;
    if (s->Read(first, &t, count, &done) != S_OK || done != std::min(count, kFrames - first)) return false;
    for (DWORD i = 0; i < done * 2; ++i)
      if (buf[i] != int16_t(((first * 2 + i) * 7) & 0x7FFF)) return false;
    return true;
  }
  _QKFIO_SURROGATE_REGISTRY reg_;
  _QKFIO_PLUGIN_RECORD record_{};
};

TEST_F(SurrogateProcess, ReaderInTheSurrogateReadsAWaveFile) {
  IQkReadAudioStream* s = OpenStream(false);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(reg_.count, 1);
  const DWORD pid = reg_.entries[0].processId;
  EXPECT_NE(pid, 0u);
  EXPECT_NE(pid, GetCurrentProcessId());
  LONGLONG length = 0;
  EXPECT_EQ(s->GetLength(&length), S_OK);
  EXPECT_EQ(length, LONGLONG(kFrames));
  EXPECT_TRUE(ReadsRight(s, 0, 1000));
  EXPECT_TRUE(ReadsRight(s, 3500, 1000));  // a short read at the end
  // Several threads, each on its own connection to the surrogate.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (DWORD t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (DWORD i = 0; i < 10; ++i)
        if (ReadsRight(s, (t * 997 + i * 311) % kFrames, 256)) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
  s->Release();
  // The file reached through a handle of this process only.
  IQkReadAudioStream* byHandle = OpenStream(true);
  ASSERT_NE(byHandle, nullptr);
  EXPECT_TRUE(ReadsRight(byHandle, 100, 100));
  byHandle->Release();
}

TEST_F(SurrogateProcess, KilledSurrogateIsAnErrorNotAHang) {
  IQkReadAudioStream* s = OpenStream(false);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(ReadsRight(s, 0, 10));
  kill(pid_t(reg_.entries[0].processId), SIGKILL);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int16_t> buf(200);
  _qkmemorytoken t{};
  t.hSection = INVALID_HANDLE_VALUE;
  t.pAddress = buf.data();
  t.cbData = t.cbSection = 400;
  t.dwKind = QKMEMORYTOKEN_MEMORY;
  t.dwProcessId = GetCurrentProcessId();
  DWORD done = 7;
  const HRESULT hr = s->Read(0, &t, 100, &done);
  EXPECT_TRUE(hr == RPC_S_SERVER_UNAVAILABLE || hr == RPC_E_DISCONNECTED) << std::hex << hr;
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(s->Read(0, &t, 100, &done), RPC_E_DISCONNECTED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  s->Release();
}

// A manager whose configuration file puts the test plug-in's library in surrogate 4, as a host
// sets it up; template files go to a folder of the suite's own. The manager and its surrogate
// serve every test of the suite (a surrogate's start is most of what such a test costs).
class SurrogateHost : public FioTempDirTest {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = "/tmp/qkfio_host_" + std::to_string(getpid()) + "_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    s_dir = pattern;
    const char* config = getenv("XDG_CONFIG_HOME");
    s_oldConfig = config ? config : "";
    setenv("XDG_CONFIG_HOME", s_dir.c_str(), 1);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    qk::FioSetSurrogateFolder(qktest::FromNativePath(QK_FIOSURROGATE_DIR "/x86").c_str());
    std::filesystem::create_directory(s_dir + "/plugins");
    std::filesystem::copy_file(QK_FIOPLUGIN_PATH, s_dir + "/plugins/FmtA.dll");
    std::ofstream(s_dir + "/plugins/host.Fio2007-Config", std::ios::binary)
        << "[FileIO Plug-Ins]\na=FmtA.dll\n[a]\nSurrogate=4\n";
    qk::FioSetConfigFolder(qktest::FromNativePath(s_dir + "/plugins").c_str());
    qk::FioResetCacheNames();
    ASSERT_EQ(QkFio_InitPluginCacheNames(QKFIO_CACHE_BESIDEMODULE, qktest::FromNativePath(s_dir + "/host.exe").c_str(),
                                         u"sub"),
              S_OK);
    ASSERT_EQ(QKFileIO_CreateInstance(&s_manager, 0), S_OK);
  }
  static void TearDownTestSuite() {
    std::vector<pid_t> surrogates;
    if (_QKFIO_SURROGATE_REGISTRY* reg = qk::FioSurrogateRegistry())
      for (int i = 0; i < reg->count; ++i)
        if (reg->entries[i].processId) surrogates.push_back(pid_t(reg->entries[i].processId));
    if (s_manager) s_manager->Release();
    s_manager = nullptr;
    for (pid_t pid : surrogates) kill(pid, SIGKILL);
    qk::FioSetConfigFolder(nullptr);
    qk::FioSetSurrogateFolder(nullptr);
    qk::FioResetCacheNames();
    CoUninitialize();
    setenv("XDG_CONFIG_HOME", s_oldConfig.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(s_dir, ec);
  }
  void SetUp() override {
    dir_ = s_dir;
    m_ = s_manager;
    ASSERT_NE(m_, nullptr);
  }
  void TearDown() override {}  // the folder is the suite's
  // The object's server is a process other than this one.
  static bool Remote(IUnknown* object) {
    const DWORD pid = qk::FioRemoteServerProcessId(object);
    return pid != 0 && pid != GetCurrentProcessId();
  }
  static std::string Ascii(const WCHAR* s) {
    std::string o;
    for (; s && *s; ++s) o += *s < 0x80 ? char(*s) : '?';
    return o;
  }
  static std::string NameOf(const tagQKTEMPLATExV2* t) {
    WCHAR n[261];
    qk::FioTemplateName(t, n, 261);
    return Ascii(n);
  }
  IQkFileIOMgrForApp* m_ = nullptr;
  static inline IQkFileIOMgrForApp* s_manager = nullptr;
  static inline std::string s_dir, s_oldConfig;
};

TEST_F(SurrogateHost, RendererWritesAFileAndHandsOutTemplates) {
  IQkRenderFileClass* r = nullptr;
  ASSERT_EQ(m_->GetRendererClassByCLSID(&r, &CLSID_QkTestFioRenderer), S_OK);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(Remote(r));
  const DWORD ids[2] = {QKFIO_INFO_DISPLAYNAME, QKFIO_INFO_EXTENSIONS};
  BSTR texts[2] = {};
  ASSERT_EQ(r->GetInfoStrings(ids, 2, texts), S_OK);
  EXPECT_EQ(Ascii(texts[0]), "Test Format");
  EXPECT_EQ(Ascii(texts[1]), "qktf;qkt1");
  for (BSTR b : texts) SysFreeString(b);
  DWORD kinds = 0, presets = 0;
  EXPECT_EQ(r->GetStreamKinds(&kinds), S_OK);
  EXPECT_EQ(kinds, QKFIO_RENDERS_AUDIO);
  // An open slot crosses with its values as they are (64-bit ones whole).
  EXPECT_EQ(r->Op12(1, 2, 3, 4, 0x123456789ull), QkTestFio_Echo({1, 2, 3, 4, 0x123456789ull}));
  IUnknown* page = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(r->CreatePropertyPage(0, &page), E_NOTIMPL);  // pages are the surrogate's editor's
  EXPECT_EQ(page, nullptr);

  // Templates cross as records: the preset, one made from it, and a question about it.
  ASSERT_EQ(r->GetPresetTemplateCount(&presets), S_OK);
  EXPECT_EQ(presets, 1u);
  tagQKTEMPLATExV2* preset = nullptr;
  ASSERT_EQ(r->GetPresetTemplate(&preset, 0), S_OK);
  ASSERT_NE(preset, nullptr);
  EXPECT_EQ(NameOf(preset), "QKTF Preset");
  EXPECT_EQ(preset->Owner, CLSID_QkTestFioRenderer);
  tagQKTEMPLATExV2* made = nullptr;
  ASSERT_EQ(r->MakeTemplate(&made, preset, 2), S_OK);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->Id, 102u);
  EXPECT_EQ(std::memcmp(made->Data(), preset->Data(), preset->Size - QKTEMPLATE_FIXEDSIZE), 0);
  DWORD valid = 7;
  EXPECT_EQ(r->GetTemplateInfo(made, &valid, 4, QKFIO_TI_VALIDFORRENDERER), S_OK);
  EXPECT_EQ(valid, 1u);
  QkFio_ReleaseTemplate(made);
  EXPECT_EQ(r->GetPresetTemplate(&made, 3), E_INVALIDARG);
  EXPECT_EQ(made, nullptr);

  // A file written by the renderer in the surrogate, through the open slots its files agree on.
  IQkRenderFile* out = nullptr;
  ASSERT_EQ(r->CreateRenderFile(&out, Path("out.qktf").c_str(), 44100, 2, 16), S_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Op17(0, 600), S_OK);
  EXPECT_EQ(out->Op17(600, 400), S_OK);
  EXPECT_EQ(out->Op17(7, 1), E_INVALIDARG);
  EXPECT_EQ(out->Op4(), HRESULT(1000));
  EXPECT_EQ(out->Op5(), S_OK);
  IQkRenderFileClass* owner = nullptr;
  GUID id{};
  ASSERT_EQ(out->GetFileClass(&owner), S_OK);
  EXPECT_EQ(owner->GetClassID(&id), S_OK);
  EXPECT_EQ(id, CLSID_QkTestFioRenderer);
  owner->Release();
  out->Release();
  EXPECT_EQ(Read("out.qktf"), QkTestFio_MakeFile(44100, 2, 16, 1000));
  // ... read back by the reader class the renderer names, in the surrogate too.
  IQkReadFileClass* reader = nullptr;
  ASSERT_EQ(r->GetReadFileClass(&reader), S_OK);
  IQkReadFile* back = nullptr;
  ASSERT_EQ(reader->OpenFile(&back, INVALID_HANDLE_VALUE, GetCurrentProcessId(), Path("out.qktf").c_str(), TRUE), S_OK);
  LONGLONG duration = 0;
  EXPECT_EQ(back->GetDuration(&duration), S_OK);
  EXPECT_GT(duration, 0);
  back->Release();
  reader->Release();
  QkFio_ReleaseTemplate(preset);
  r->Release();
}

// The manager's editor for a renderer of a surrogate runs in the surrogate (which chooses "Best"
// quality and the last colour space offered, then OK): the template, the page settings, the
// private templates and the flags go there, the chosen template and the flags come back.
TEST_F(SurrogateHost, TemplateEditorRunsInTheSurrogate) {
  IQkRenderFileClass* r = nullptr;
  ASSERT_EQ(m_->GetRendererClassByCLSID(&r, &CLSID_QkTestFioRenderer), S_OK);
  tagQKTEMPLATExV2* other = nullptr;
  ASSERT_EQ(r->GetPresetTemplate(&other, 0), S_OK);
  tagQKTEMPLATExV2* start = nullptr;
  ASSERT_EQ(QkFio_MakeTemplate(&start, QKTEMPLATE_VERSION2, other, 0, 0, u"Surrogate Take", u"from the host"), S_OK);
  tQKLIST* privates = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&privates, sizeof(void*), 8, 8, QKLIST_LOCKED), S_OK);
  QkList_InsertList(privates, -1, &other, 1);
  IStream* privateStream = nullptr;
  ASSERT_EQ(QkFio_MakeTemplateListIStream(privates, &privateStream), S_OK);
  _FIOEDITTEMPLATE settings{};
  settings.pageOptions = FIOEDIT_PO_COLORSPACE;
  const DWORD spaceValues[2] = {11, 22};
  settings.colorSpaceNames = u"Rec. 709\0Rec. 2020\0";
  settings.colorSpaceValues = spaceValues;
  DWORD flags = FIOEDIT_SHOWPROJECTPAGE;
  tagQKTEMPLATExV2* chosen = nullptr;
  ASSERT_EQ(m_->EditTemplate(nullptr, r, nullptr, reinterpret_cast<const BYTE*>(&settings) +
                                                      offsetof(_FIOEDITTEMPLATE, unused0),
                             &flags, privateStream, start, &chosen),
            S_OK);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(NameOf(chosen), "Surrogate Take");
  WORD quality = 0;
  DWORD space = 0;
  std::memcpy(&quality, reinterpret_cast<const BYTE*>(chosen) + 22, 2);
  std::memcpy(&space, reinterpret_cast<const BYTE*>(chosen) + 516, 4);
  EXPECT_EQ(quality & 7, 4);
  EXPECT_EQ(space, 22u);
  EXPECT_EQ(flags, FIOEDIT_SHOWPROJECTPAGE | FIOEDIT_SAVED);  // a new name is written on OK
  QkFio_ReleaseTemplate(chosen);
  privateStream->Release();
  QkFio_ReleaseTemplate(other);
  QkList_Destroy(privates);
  QkFio_ReleaseTemplate(start);
  r->Release();
}

TEST_F(SurrogateHost, ReadFileMetadataAsAHostTakesIt) {
  Write("take.qktf", QkTestFio_MakeFile(8000, 1, 16, 500));
  IQkReadFile* file = nullptr;
  ASSERT_EQ(m_->OpenFile(Path("take.qktf").c_str(), &file, 0), S_OK);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(Remote(file));
  EXPECT_EQ(file->Op4(7, 8, 9, ~0ull, 11), QkTestFio_Echo({7, 8, 9, ~0ull, 11}));
  IQkReadMeta* meta = nullptr;
  ASSERT_EQ(file->GetMeta(&meta), S_OK);
  ASSERT_NE(meta, nullptr);
  EXPECT_TRUE(Remote(meta));
  EXPECT_EQ(meta->Op6(3, -4, 5), QkTestFio_Echo({3, ULONGLONG(-4), 5}));
  IStream* none = reinterpret_cast<IStream*>(1);
  EXPECT_EQ(meta->GetType2Stream(&none), S_FALSE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(meta->GetSummaryStream(&none), E_NOTIMPL);

  // Broadcast-wave items (IQkReadBwfMeta, asked of the metadata).
  _tagQKBWF_Chunk bwf;
  ASSERT_EQ(QkBwfChunk_Init(&bwf), S_OK);
  ASSERT_EQ(QkBwfChunk_Reset(&bwf), S_OK);
  int loaded = 0;
  EXPECT_EQ(bwfmeta_LoadInfo(meta, &bwf, &loaded), S_OK);
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(Ascii(bwf.description), "Recorded in the surrogate");
  EXPECT_EQ(Ascii(bwf.originator), "QK Test");
  QkBwfChunk_Free(&bwf);
  // The project link (IQkReadProjectLinkMeta and its version).
  CQkLinkProjectInfo link;
  int linkValid = 0;
  EXPECT_EQ(ProjectLinkReadMeta_LoadInfo(meta, &link, &linkValid), S_OK);
  EXPECT_EQ(linkValid, 1);
  EXPECT_EQ(Ascii(link.GetProjectPath()), "C:\\projects\\take.qkp");
  // The cue (through the stream enumerator and the cue slot) written to the file's sidecar.
  ASSERT_EQ(QkFMMeta_WriteMetaStreamEx(Path("take.qktf").c_str(), 1, 8000, meta, QKFIO_META_CUES), S_OK);
  EXPECT_TRUE(QkFMMeta_IsMetaFile(Path("take.qktf").c_str(), Path("take.qktf.qkl").c_str()));
  const std::string sidecar = Read("take.qktf.qkl");
  EXPECT_NE(sidecar.find("cue "), std::string::npos);
  EXPECT_NE(sidecar.find("Cue A"), std::string::npos);
  meta->Release();
  file->Release();
}

}  // namespace

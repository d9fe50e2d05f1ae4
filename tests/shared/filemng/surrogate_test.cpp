// A reader plug-in in a surrogate process: the test surrogate (which loads the kernel with dlopen)
// serves the test plug-in's reader class; this process reads a WAVE file through it, from several
// threads, and sees the surrogate's end as an error.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fio_tempdir.h"
#include "fioplugin.h"
#include "shared/filemng/qkfioblanket.h"
#include "shared/filemng/qkfiomanager.h"
#include "shared/filemng/qkfioremote.h"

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

}  // namespace

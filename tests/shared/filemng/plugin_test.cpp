// The plug-in interfaces across a library boundary, with the test plug-in: class objects from
// its DllGetClassObject, identification, opening, streams, format records and sample reads.
#include <algorithm>
#include <cstring>
#include <string>

#include "fio_tempdir.h"
#include "fioplugin.h"
#include "shared/filemng/qkfiorecord.h"  // the record compiles with its checks

namespace {

// Fixture that gives each test a freshly requested plug-in library and its class object entry
// point. Tests build objects through Create and must release them before they end, because
// TearDown counts live objects while the library is still loaded.
class PluginInterfaces : public FioTempDirTest {
 protected:
  void SetUp() override {
    FioTempDirTest::SetUp();
    // A failed load ends SetUp here with module_ null, and TearDown still runs, so it checks
    // module_ before using it.
    module_ = LoadLibraryW(qktest::FromNativePath(QK_FIOPLUGIN_PATH).c_str());
    ASSERT_NE(module_, nullptr);
    get_ = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module_, "DllGetClassObject"));
    ASSERT_NE(get_, nullptr);
  }
  void TearDown() override {
    if (module_) {
      // The count has to be read before FreeLibrary, since the function lives in the library. A
      // single reference left by a test fails it here.
      auto live = reinterpret_cast<QkTestFio_LiveObjectsFn>(GetProcAddress(module_, "QkTestFio_LiveObjects"));
      EXPECT_EQ(live(), 0) << "objects of the plug-in leaked";
      // The behaviour setting belongs to the library, so it goes back to 0 in case the library
      // stays loaded for the next test.
      reinterpret_cast<QkTestFio_SetBehaviourFn>(GetProcAddress(module_, "QkTestFio_SetBehaviour"))(0);
      FreeLibrary(module_);
    }
    FioTempDirTest::TearDown();
  }
  // Returns null on any failure. The checks are EXPECT because ASSERT needs a function returning
  // void, so callers must assert the pointer themselves.
  template <class T>
  T* Create(REFCLSID clsid) {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(get_(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    T* object = nullptr;
    if (factory) {
      EXPECT_EQ(factory->CreateInstance(nullptr, qk_iid<T>(), reinterpret_cast<void**>(&object)), S_OK);
    }
    return object;
  }
  HMODULE module_ = nullptr;
  // Points into module_ and is valid only until FreeLibrary.
  LPFNGETCLASSOBJECT get_ = nullptr;
};

TEST_F(PluginInterfaces, ReaderClassIdentifiesOpensAndReads) {
  IQkReadFileClass* reader = Create<IQkReadFileClass>(CLSID_QkTestFioReader);
  ASSERT_NE(reader, nullptr);
  GUID id{};
  EXPECT_EQ(reader->GetClassID(&id), S_OK);
  EXPECT_EQ(id, CLSID_QkTestFioReader);
  EXPECT_EQ(reader->SetClassIndex(7), S_OK);
  DWORD index = 0, flags = 0;
  EXPECT_EQ(reader->GetClassIndex(&index), S_OK);
  EXPECT_EQ(index, 7u);
  EXPECT_EQ(reader->GetClassFlags(&flags), S_OK);
  EXPECT_EQ(flags, QKFIO_CLASSFLAG_IDENTIFYBYPATH);
  const DWORD ids[] = {QKFIO_INFO_DISPLAYNAME, QKFIO_INFO_EXTENSIONS, QKFIO_INFO_PLUGINNAME};
  BSTR texts[3] = {};
  EXPECT_EQ(reader->GetInfoStrings(ids, 3, texts), S_OK);
  EXPECT_EQ(std::u16string(texts[0]), QKTF_NAME);
  EXPECT_EQ(std::u16string(texts[1]), QKTF_EXTENSIONS);
  EXPECT_EQ(std::u16string(texts[2]), QKTF_PLUGIN);
  // The caller owns the returned strings and frees each one.
  for (BSTR t : texts) SysFreeString(t);

  // 48000 Hz, 2 channels, 16 bits, 100 frames: the numbers expected further down all follow from
  // these.
  const std::string file = QkTestFio_MakeFile(48000, 2, 16, 100);
  EXPECT_EQ(reader->IdentifyFileHeader(nullptr, reinterpret_cast<const BYTE*>(file.data()), DWORD(file.size()), u"qktf"),
            S_OK);
  EXPECT_EQ(reader->IdentifyFileHeader(nullptr, reinterpret_cast<const BYTE*>("RIFF"), 4, nullptr),
            QK_E_UNSUPPORTEDFORMAT);
  reinterpret_cast<QkTestFio_SetBehaviourFn>(GetProcAddress(module_, "QkTestFio_SetBehaviour"))(QKTF_NOT_INITIALISED);
  EXPECT_EQ(reader->IdentifyFileHeader(nullptr, reinterpret_cast<const BYTE*>(file.data()), DWORD(file.size()), nullptr),
            QK_E_PLUGINNOTINITIALIZED);
  // Nothing here creates this file, so the answer has to come from the name, with the extension
  // matched regardless of case.
  EXPECT_EQ(reader->IdentifyFile(u"C:\\take.QKTF"), S_OK);

  Write("take.qktf", file);
  const std::u16string path = Path("take.qktf");
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  IQkReadFile* opened = nullptr;
  // The path carries a suffix after the real name. GetFileName below must give back the path
  // without it.
  EXPECT_EQ(reader->OpenFile(&opened, h, GetCurrentProcessId(), (path + u"?part2&part3").c_str(), TRUE), S_OK);
  // Closing the handle before any read shows that the opened file does not depend on the caller's
  // handle.
  CloseHandle(h);
  ASSERT_NE(opened, nullptr);
  IQkReadFileClass* owner = nullptr;
  EXPECT_EQ(opened->GetFileClass(&owner), S_OK);
  EXPECT_EQ(owner, reader);
  // GetFileClass hands out a counted reference, even though it is the same pointer as reader.
  owner->Release();
  // number starts at 9 so that the 0 expected below proves the call wrote it.
  DWORD count = 0, type = 0, number = 9;
  EXPECT_EQ(opened->GetStreamCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(opened->GetStreamInfo(0, &type, &number), S_OK);
  EXPECT_EQ(type, DWORD(QKFILESTREAMTYPE_AUDIO));
  EXPECT_EQ(number, 0u);
  LONGLONG duration = 0, rate = 0;
  EXPECT_EQ(opened->GetDuration(&duration), S_OK);
  // Units of 100 ns, rounded down: 1000000000 / 48000 = 20833.
  EXPECT_EQ(duration, 100 * 10000000LL / 48000);
  EXPECT_EQ(opened->GetStreamData(&rate, 8, 0, QKFIO_STREAMDATA_DATARATE), S_OK);
  // Bytes per second: 48000 frames of 2 channels with 2 bytes each.
  EXPECT_EQ(rate, 192000);
  WCHAR name[260];
  EXPECT_EQ(opened->GetFileName(name, 260), S_OK);
  EXPECT_EQ(std::u16string(name), path);

  _QKFILESTREAMFORMATINFOv2 info;
  // The garbage fill keeps fields the call fails to write from passing as zero. dwSize must be set
  // afterwards, as the call takes it as input.
  std::memset(&info, 0xCC, sizeof info);
  info.dwSize = QKFILESTREAMFORMATINFO_SIZE;
  EXPECT_EQ(opened->GetStreamFormatInfo(&info, 0, 1), S_OK);
  EXPECT_EQ(info.length, 100);
  EXPECT_EQ(info.WaveFormat()->nSamplesPerSec, 48000u);

  IQkReadStream* stream = nullptr;
  ASSERT_EQ(opened->GetStream(&stream, 0, 0, 0, 0), S_OK);
  IQkReadAudioStream* audio = nullptr;
  ASSERT_EQ(QkQueryInterface(stream, &audio), S_OK);
  // Frames 10 to 13 into the middle of a buffer described by a token of this process.
  BYTE buffer[64];
  std::memset(buffer, 0xEE, sizeof buffer);
  // The data goes to bytes 8 to 23 of buffer. The 0xEE bytes at 7 and 24 act as guards on both
  // sides.
  _qkmemorytoken token{INVALID_HANDLE_VALUE, buffer, 16, 16, 8, 0, QKMEMORYTOKEN_MEMORY, GetCurrentProcessId()};
  DWORD done = 99;
  EXPECT_EQ(audio->Read(10, &token, 10, &done), S_OK);
  EXPECT_EQ(done, 4u);  // 16 bytes hold 4 frames of 4 bytes
  EXPECT_EQ(buffer[7], 0xEE);
  EXPECT_EQ(buffer[8], 20);  // the ramp: sample 20 is the left channel of frame 10
  EXPECT_EQ(buffer[24], 0xEE);
  LONGLONG length = 0;
  // A null out pointer is accepted and still gives S_OK.
  EXPECT_EQ(audio->GetLength(nullptr), S_OK);
  EXPECT_EQ(audio->GetLength(&length), S_OK);
  EXPECT_EQ(length, 100);
  EXPECT_EQ(audio->Op6(nullptr, nullptr, nullptr), S_OK);
  // audio and stream each hold their own reference, as the interface query added one.
  audio->Release();
  stream->Release();
  opened->Release();

  IQkRenderFileClass* renderer = nullptr;
  EXPECT_EQ(reader->GetRenderFileClass(&renderer), S_OK);
  ASSERT_NE(renderer, nullptr);
  DWORD kinds = 0;
  EXPECT_EQ(renderer->GetStreamKinds(&kinds), S_OK);
  EXPECT_EQ(kinds, QKFIO_RENDERS_AUDIO);
  IQkReadFileClass* back = nullptr;
  EXPECT_EQ(renderer->GetReadFileClass(&back), S_OK);
  EXPECT_EQ(back->GetClassID(&id), S_OK);
  EXPECT_EQ(id, CLSID_QkTestFioReader);
  back->Release();
  HRESULT status = S_OK;
  BSTR message = nullptr;
  reinterpret_cast<QkTestFio_SetBehaviourFn>(GetProcAddress(module_, "QkTestFio_SetBehaviour"))(QKTF_STATUS_FAILS);
  // The call itself succeeds. The plug-in's failure arrives in status, where a negative HRESULT
  // means an error, along with a message the caller frees.
  EXPECT_EQ(renderer->GetPluginStatus(&status, &message), S_OK);
  EXPECT_LT(status, 0);
  EXPECT_NE(message, nullptr);
  SysFreeString(message);
  EXPECT_EQ(renderer->GetPluginStatus(&status, nullptr), S_OK);
  renderer->Release();
  // Zero is reached only if every object taken from the reader has given back its reference, so
  // this release must come last.
  EXPECT_EQ(reader->Release(), 0u);
}

TEST_F(PluginInterfaces, FillingAFormatRecordKeepsALargerSizeAndRefusesUnknownTypes) {
  IQkReadFileClass* reader = Create<IQkReadFileClass>(CLSID_QkTestFioReader);
  ASSERT_NE(reader, nullptr);
  Write("f.qktf", QkTestFio_MakeFile(8000, 1, 8, 30));
  IQkReadFile* file = nullptr;
  // Without a handle, the path is all there is to open from.
  ASSERT_EQ(reader->OpenFile(&file, INVALID_HANDLE_VALUE, GetCurrentProcessId(), Path("f.qktf").c_str(), TRUE), S_OK);
  IQkReadStream* stream = nullptr;
  ASSERT_EQ(file->GetStream(&stream, 0, 0, 0, 0), S_OK);

  // One call each. Size 0 becomes 184, a larger 200 is kept and cleared in full, and the no-format
  // type ends with size 0. Video on this audio stream fails only after the record is cleared,
  // while unknown types fail before anything is touched.
  struct Case {
    DWORD sizeWord;
    QKFILESTREAMTYPE type;
    HRESULT result;
    DWORD sizeAfter;
    DWORD cleared;  // bytes that must be cleared (beyond what the stream writes)
  } cases[] = {
      {0, QKFILESTREAMTYPE_AUDIO, S_OK, 184, 184},
      {200, QKFILESTREAMTYPE_AUDIO, S_OK, 200, 200},
      {184, QKFILESTREAMTYPE_NOFORMAT, S_OK, 0, 184},
      {184, QKFILESTREAMTYPE_VIDEO, E_NOINTERFACE, 184, 184},
      {184, QKFILESTREAMTYPE(3), E_INVALIDARG, 184, 0},
      {184, QKFILESTREAMTYPE_MIDI, E_INVALIDARG, 184, 0},
  };
  for (const Case& c : cases) {
    // Larger than the biggest size used, 200, so writes past the record land in bytes that can be
    // checked.
    BYTE raw[256];
    std::memset(raw, 0xCC, sizeof raw);
    auto* info = reinterpret_cast<_QKFILESTREAMFORMATINFOv2*>(raw);
    info->dwSize = c.sizeWord;
    EXPECT_EQ(QkFio_FillStreamFormatInfo(stream, c.type, info), c.result) << c.sizeWord << "/" << c.type;
    EXPECT_EQ(info->dwSize, c.sizeAfter) << c.sizeWord << "/" << c.type;
    // What the stream wrote (audio: the head of the wave format at 88) aside, all is zero.
    const bool audio = c.type == QKFILESTREAMTYPE_AUDIO;
    // The first 16 bytes hold the nonzero dwSize and are skipped, except for the no-format type,
    // where they must be zero too.
    for (DWORD i = c.type == QKFILESTREAMTYPE_NOFORMAT ? 0 : 16; i < c.cleared; ++i)
      if (!audio || i < 88 || i >= 88 + QKWF_HEADSIZE) {
        ASSERT_EQ(raw[i], 0) << "byte " << i << " of case " << c.sizeWord << "/" << c.type;
      }
    // Looks at byte 200 for the size 200 case and at byte 184 for the others.
    EXPECT_EQ(raw[std::max<DWORD>(c.cleared, 184)], 0xCC) << "cleared past the record";
    if (c.type == QKFILESTREAMTYPE_AUDIO) {
      EXPECT_EQ(info->dwStreamType, DWORD(QKFILESTREAMTYPE_AUDIO));
      EXPECT_EQ(info->length, 30);
      EXPECT_EQ(info->WaveFormat()->nChannels, 1);
    }
  }
  EXPECT_EQ(QkFio_FillStreamFormatInfo(nullptr, QKFILESTREAMTYPE_AUDIO, nullptr), E_POINTER);

  // Sizes 1 and 2 fail, the others give S_FALSE. That is a success code, so the exact value is
  // compared.
  struct Convert {
    DWORD sizeWord;
    HRESULT result;
  } converts[] = {{184, S_FALSE}, {1, E_FAIL}, {2, E_FAIL}, {0, S_FALSE}, {96, S_FALSE}};
  for (const Convert& c : converts) {
    _QKFILESTREAMFORMATINFOv2 info{};
    info.dwSize = c.sizeWord;
    EXPECT_EQ(QkFio_ConvertToV2ifV1(file, 0, &info, 184), c.result) << c.sizeWord;
  }
  stream->Release();
  file->Release();
  reader->Release();
}

}  // namespace

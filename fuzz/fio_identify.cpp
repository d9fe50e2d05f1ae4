// File type identification of any file: the manager reads its first bytes, refuses the suite's
// own formats, asks the quick identifier and walks its type table, the extension's readers, the
// last reader and the whole list, then the same by name alone. The first input byte picks the
// file name and the metrics that change the walk; the rest is the file. The fake readers take
// files by a byte of their header, and some answer that they were not initialised.
#include <cstdlib>
#include <string>

#include "../tests/shared/filemng/data/fakereader.h"
#include "fuzz_input.h"

namespace {

std::string g_identifyDir;
IQkFileIOMgrForApp* g_manager = nullptr;

std::u16string WideIdentify(const std::string& s) {
  std::u16string w;
  for (char c : s) w += char16_t(c);
  return w;
}

// A reader that takes a file when the header byte at `at` is `value`.
fiofake::ReaderScript Judge(const char* name, const char16_t* id, const char16_t* ext, DWORD at, BYTE value,
                    HRESULT otherwise, DWORD flags = 0) {
  fiofake::ReaderScript s{name, fiofake::Id(id), ext, otherwise, otherwise, flags};
  s.judge = [at, value, otherwise](const BYTE* h, DWORD n) { return n > at && h[at] == value ? S_OK : otherwise; };
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_identifyDir = qkfuzz::TempDir();
  QkFio_InitPluginCacheNames(QKFIO_CACHE_BESIDEMODULE, WideIdentify(g_identifyDir + "/host.exe").c_str(), u"sub");
  if (FAILED(QKFileIO_CreateInstance(&g_manager, QKFIO_CREATE_NODISCOVERY))) abort();
  const std::vector<fiofake::ReaderScript> scripts = {
      Judge("wave", u"{0A30C422-B91B-11D3-A484-00105A24AA37}", u"*.wav;*.w64", 20, 1, E_FAIL),
      Judge("wmv", u"{0117AE4C-AF7F-43D3-A8DB-C58A6098918B}", u"*.wmv", 16, 0x30, QK_E_PLUGINNOTINITIALIZED),
      Judge("compound", u"{82F1F6BD-8003-4CE3-8E83-4CE6F5B9C817}", u"*.mp4;*.mov", 4, 'f', E_FAIL,
            QKFIO_CLASSFLAG_IDENTIFYBYPATH),
      Judge("mp4", u"{29651470-5E6D-11DE-8A39-08A0200C9A66}", u"*.mp4", 8, 'i', QK_E_PLUGINNOTINITIALIZED),
      Judge("byname", u"{0DD21229-C538-406D-92EF-B92271F72E95}", u"*.mxf", 0, 0x06, E_FAIL,
            QKFIO_CLASSFLAG_IDENTIFYBYPATH),
      Judge("mxf", u"{9C80BC9D-DE5C-4093-AD7E-8DFD841141CB}", u"*.mxf", 13, 0x01, E_FAIL),
      Judge("other", u"{11111111-2222-3333-4444-555555555555}", u"*.dat;*.wav", 1, 'Z', QK_E_PLUGINNOTINITIALIZED),
      Judge("catch", u"{BFD5DB7F-E73B-41F9-AF05-617C1D2E4A09}", u"*.*", 2, 'Y', E_FAIL),
  };
  if (FAILED(g_manager->BuildEnumerators(fiofake::MakeList(scripts, nullptr), 0, nullptr, 0))) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kNames[] = {"take.wav", "clip.mp4", "for_compoundplug_only.mp4", "noext",
                                       "a.mxf",    "b.dat",    "c.w64",                     "d. "};
  const uint8_t pick = data[0];
  const std::string path = g_identifyDir + "/" + kNames[pick & 7];
  if (!qkfuzz::WriteFile(path, data + 1, size - 1)) return 0;
  g_manager->SetMetric(10, (pick >> 3) & 1);
  g_manager->SetMetric(13, (pick >> 4) & 1);
  g_manager->SetMetric(81, (pick >> 5) & 1 ? 3 : 0);
  g_manager->SetMetric(29, (pick >> 6) & 1);
  const std::u16string name = WideIdentify(path);
  HANDLE f = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 0;
  INT index = -5;
  const HRESULT hr = g_manager->IdentifyFileType(f, name.c_str(), &index, 0);
  CloseHandle(f);
  // A class found, or a fallback reported, names a class of the list; otherwise none.
  const bool names = SUCCEEDED(hr) || hr == QK_E_PLUGINNOTINITIALIZED;
  if (names ? (index < 0 || DWORD(index) >= g_manager->GetReaderCount()) : index != -1) abort();
  g_manager->IdentifyFileTypeSlow(name.c_str(), &index);
  // Opening goes the same way and remembers the reader.
  IQkReadFile* file = nullptr;
  if (SUCCEEDED(g_manager->OpenFile(name.c_str(), &file, pick & 0x80 ? 0x1000 : 0)) != (file != nullptr)) abort();
  if (file) file->Release();
  return 0;
}

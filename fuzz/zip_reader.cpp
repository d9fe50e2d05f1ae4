// Drives the ZIP reader with arbitrary archives: opening, the walk with every query, extraction
// of each entry to memory and to a file (both ways), and extraction of everything into a folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "data/qkzip.h"
#include "fuzz_input.h"

namespace {

// Stores the input as an archive in a scratch folder and takes it through two passes, one without
// flags and one with QKZIP_OPEN_NOFOLDERS. Each pass queries by index, steps an enumerator whose
// entries feed the single extractions, then extracts everything into a folder named after the
// flags.
std::u16string WideZip(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::InputDir input;
  if (!input.ok()) return 0;
  const std::string& dir = input.path();
  const std::string path = dir + "/in.zip";
  if (!qkfuzz::WriteFile(path, data, size)) return 0;
  for (DWORD flags : {0u, QKZIP_OPEN_NOFOLDERS}) {
    HQKZIP z = nullptr;
    if (QkZip_Open(WideZip(path).c_str(), flags, &z) != S_OK) return 0;
    // Set before the first extraction on this handle; 64u << 20 is 67108864.
    QkZip_SetExtractLimit(z, 64u << 20);
    QkZipEnum_GetFileCount(z);
    QkZipEnum_GetTotalUncompressedSize(z);
    QkZipEnum_GetUncompressedSizeFromIndex(z, 1);
    WCHAR name[MAX_PATH];
    QkZipEnum_GetFileName(z, 0, name, MAX_PATH);
    QkZipEnum_GetFileName(z, 0, name, 2);
    HQKZIPENUM en = nullptr;
    if (QkZipEnum_Create(z, &en) == S_OK) {
      tQKZIPENTRY* e = nullptr;
      // Stopping after 64 entries bounds the time that one input can take.
      for (int i = 0; i < 64 && QkZipEnum_Next(en, &e) == S_OK; ++i) {
        void* out = nullptr;
        if (QkZipEnum_ExtractToMemory(z, e, &out) == S_OK) GlobalFree(out);
        const std::u16string target = WideZip(dir + "/out.bin");
        // Even entries pass 0 and odd ones 1. The target is the same each time, so later entries
        // meet an existing file.
        QkZipEnum_Extract(z, e, target.c_str(), i & 1, nullptr);
        QkZip_ExtractToMemory(z, e->name, &out, nullptr);
        if (out) GlobalFree(out);
        // The entry belongs to the caller and is freed last, since its name is used just above.
        GlobalFree(e);
      }
      QkZipEnum_NextSafe(nullptr, en, name, MAX_PATH);
      QkZipEnum_Destroy(en);
    }
    QkZip_ExtractAll(z, WideZip(dir + "/all" + std::to_string(flags)).c_str(), flags == 0, nullptr);
    QkZip_Close(z);
  }
  return 0;
}

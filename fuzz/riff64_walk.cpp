// Fuzz target: the Wave64 chunk layer and its display lists on an arbitrary file.
#include <cstdint>
#include <cstring>

#include "formats/riff/qkriff64.h"
#include "riff_fuzz.h"

namespace {

// Drives the Wave64 reader over whatever the input file holds: finds and reads chunks of four
// kinds, steps into a list and loads display entries. These calls share the handle's file
// position, so seeks and repeated searches reset it between reads. The entry point runs this pass
// before a chunk delete and, if that succeeds, again on the reopened file.
void Walk64(HANDLE h) {
  BYTE buffer[256];
  ULONGLONG size = 0;
  LONGLONG bound = 0;
  DWORD count = 0;
  for (const GUID* wanted : {&QK_W64_FMT, &QK_W64_DATA, &QK_W64_BEXT, &QK_W64_JUNK}) {
    if (FAILED(riff64_FindChunkHeaderInRIFF(h, wanted, &size, &bound))) continue;
    riff64_ReadDataBounded(h, buffer, sizeof buffer, DWORD(size));
    riff64_FindChunkHeaderInRIFF(h, wanted, &size, &bound);
    tRIFFDATA all = {DWORD(size), nullptr};
    if (SUCCEEDED(riff64_ReadDataAlloc(h, &all)) && all.pData) {
      HGLOBAL block = GlobalHandle(all.pData);
      GlobalUnlock(block);
      GlobalFree(block);
    }
  }
  if (SUCCEEDED(riff64_FindListChunkFromStart(h, &QK_W64_WAVE, &size))) {
    // Keeps the low 31 bits, so a huge stored size still gives a non-negative length: 0xFFFFFFFF
    // becomes 0x7FFFFFFF.
    LONGLONG list = LONGLONG(size & 0x7FFFFFFF);
    riff64_GetNumListEntries(h, &count, &list);
    riff64_SeekListEntry(h, LONG(count / 2), &list);
  }
  riff64_SeekDataStart(h);
  GUID id;
  riff64_ReadListHeader(h, &id, &size);
  if (_displisttag* list = displist_Create()) {
    riff64_SeekDataStart(h);
    LONGLONG left = 1 << 20;
    displist64_Load(h, list, &left);
    displist_Destroy(list);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Delete the chunk whose id the first chunk header names.
  GUID id{};
  // The id fills bytes 40 to 55, hence 56.
  if (size >= 56) std::memcpy(&id, data + 40, sizeof id);
  riff_fuzz::WalkAndDelete(
      data, size, Walk64,
      [&](HANDLE h) {
        ULONGLONG removed = 0;
        return SUCCEEDED(riff64_DeleteChunk(h, &id, &removed)) ? (long long)removed : -1;
      },
      16, 8);
  riff_fuzz::Remove();
  return 0;
}

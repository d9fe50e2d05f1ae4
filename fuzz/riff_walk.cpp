// Fuzz target: the RIFF chunk layer, summary lists and display lists on an arbitrary file.
#include <cstdint>
#include <cstring>

#include "formats/riff/qkdisplist.h"
#include "formats/riff/qkriff.h"
#include "formats/riff/qksummary.h"
#include "riff_fuzz.h"

namespace {

// Puts the RIFF reader through one input in three ways. The bytes first become a file that is
// walked, cut by one chunk or list and, if the cut succeeds, walked again; then a bitmap is asked
// of that file; last, the untouched bytes are read as a stream of display entries. Within a walk
// the calls share the handle's file position, so their order matters.
void Free(void* block) {
  if (!block) return;
  HGLOBAL h = GlobalHandle(block);
  GlobalUnlock(h);
  GlobalFree(h);
}

void Walk(HANDLE h) {
  BYTE buffer[256];
  DWORD size = 0, bound = 0, count = 0, id = 0, type = 0;
  for (DWORD wanted : {QkRiffId("fmt "), QkRiffId("data"), QkRiffId("bext"), QkRiffId("DISP")}) {
    if (SUCCEEDED(riff_FindChunkHeaderInRIFF(h, wanted, &size, &bound))) {
      riff_ReadDataBounded(h, buffer, sizeof buffer, size);
      // The read above moved the file position, so the chunk is found again before each further
      // read of its data.
      riff_FindChunkHeaderInRIFF(h, wanted, &size, &bound);
      tRIFFDATA all = {size, nullptr};
      if (SUCCEEDED(riff_ReadDataAlloc(h, &all))) Free(all.pData);
      riff_FindChunkHeaderInRIFF(h, wanted, &size, &bound);
      WCHAR text[64];
      DWORD bytes = size;
      riff_ReadANSIString(h, text, 64, &bytes);
    }
  }
  for (DWORD form : {QkRiffId("INFO"), QkRiffId("UNFO"), QkRiffId("adtl")}) {
    if (FAILED(riff_FindListChunkFromStart(h, form, &size))) continue;
    // The list calls take the length by pointer and may change it, so they get a copy and size
    // stays intact for the loaders.
    DWORD list = size;
    riff_GetNumListEntries(h, &count, &list);
    DWORD at = 0;
    riff_SaveLocation(h, &at);
    riff_SeekListEntry(h, LONG(count / 2), &list);
    // Undoes the seek to the middle entry, so that the loaders start at the first one.
    riff_RestoreLocation(h, at);
    _summarylisttag summary{};
    list = size;
    if (form == QkRiffId("UNFO")) QkSummary_LoadUNFO(h, &summary, &list);
    else QkSummary_Load(h, &summary, &list);
    QkSummary_Free(&summary);
    riff_SeekDataStart(h);
    WCHAR text[16];
    QkSummary_GetStringFromFile(h, QkRiffId("INAM"), text, 16, nullptr);
  }
  riff_SeekDataStart(h);
  riff_ReadListHeader(h, &type, &size);
  riff_SeekDataStart(h);
  riff_ReadChunkHeader(h, &id, &size);
  if (_displisttag* list = displist_Create()) {
    DWORD riffSize = 0;
    if (SUCCEEDED(riff_GetFileSize(h, &riffSize))) {
      // The test keeps a size below 8 from wrapping around: 5 would otherwise give 4294967293.
      DWORD bytes = riffSize > 8 ? riffSize - 8 : 0;
      displist_Load(h, list, &bytes);
    }
    displist_Destroy(list);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Delete the first top-level chunk, or the first list of the type the first chunk names.
  DWORD id = 0, type = 0;
  if (size >= 24) {
    // Bytes 12 to 15 hold the first chunk's id, low byte first; bytes 20 to 23 hold its type if it
    // is a list.
    id = DWORD(data[12]) | DWORD(data[13]) << 8 | DWORD(data[14]) << 16 | DWORD(data[15]) << 24;
    type = DWORD(data[20]) | DWORD(data[21]) << 8 | DWORD(data[22]) << 16 | DWORD(data[23]) << 24;
  }
  riff_fuzz::WalkAndDelete(
      data, size, Walk,
      [&](HANDLE h) {
        const bool list = id == QkRiffId("LIST");
        DWORD removed = 0;
        // A negative answer makes WalkAndDelete skip the byte check and the second walk.
        return SUCCEEDED(riff_DeleteChunk(h, list ? type : id, &removed, list)) ? (long long)removed : -1;
      },
      4, 4);
  // Must come before Remove, as it opens the file by path.
  if (HBITMAP bitmap = displist_CreateBitmapFromFile(reinterpret_cast<LPCWSTR>(riff_fuzz::SystemPath().c_str())))
    DeleteObject(bitmap);
  riff_fuzz::Remove();
  // The same bytes as a stream of display-list entries.
  if (HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size ? size : 1)) {
    if (size) {
      std::memcpy(GlobalLock(block), data, size);
      GlobalUnlock(block);
    }
    IStream* stream = nullptr;
    // TRUE gives the block to the stream, whose last Release frees it; only when creation fails is
    // it freed here.
    if (SUCCEEDED(CreateStreamOnHGlobal(block, TRUE, &stream))) {
      if (_displisttag* l = displist_Create()) {
        displist_LoadFromStream(l, stream);
        displist_Destroy(l);
      }
      stream->Release();
    } else {
      GlobalFree(block);
    }
  }
  return 0;
}

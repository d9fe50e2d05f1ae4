// Fuzz target: the RIFF layer on a memory block, and WAVE formats read from and written to blocks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/riff/qkmriff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFF0u) return 0;
  // A block of exactly the input's size, so that any read past it shows.
  std::vector<uint8_t> block(data, data + size);
  BYTE* p = block.empty() ? nullptr : block.data();
  _tMRIFF m;
  if (FAILED(mriff_Init(&m, p, DWORD(size), DWORD(size)))) return 0;
  DWORD chunk = 0, bound = DWORD(size), count = 0, id = 0, type = 0;
  BYTE buffer[64];
  for (DWORD wanted : {QkRiffId("fmt "), QkRiffId("data"), QkRiffId("LIST")}) {
    mriff_SetFilePointer(&m, 0, nullptr, 0);
    bound = DWORD(size);
    if (FAILED(mriff_FindChunkHeaderInRIFF(&m, wanted, &chunk, &bound))) continue;
    DWORD at = 0;
    mriff_SaveLocation(&m, &at);
    mriff_ReadDataBounded(&m, buffer, sizeof buffer, chunk);
    mriff_RestoreLocation(&m, LONG(at));
    tRIFFDATA all = {chunk, nullptr};
    if (SUCCEEDED(mriff_ReadDataAlloc(&m, &all)) && all.pData) {
      HGLOBAL h = GlobalHandle(all.pData);
      GlobalUnlock(h);
      GlobalFree(h);
    }
  }
  if (SUCCEEDED(mriff_FindListChunkFromStart(&m, QkRiffId("INFO"), &chunk))) {
    DWORD list = chunk;
    mriff_GetNumListEntries(&m, &count, &list);
    mriff_SeekDataStart(&m);
    char text[32];
    bound = DWORD(size);
    mriff_GetInfoString(&m, QkRiffId("INAM"), text, sizeof text, &bound);
    if (std::memchr(text, 0, sizeof text) == nullptr) __builtin_trap();
  }
  mriff_SeekDataStart(&m);
  mriff_ReadListHeader(&m, &type, &chunk);
  mriff_SeekDataStart(&m);
  mriff_ReadChunkHeader(&m, &id, &chunk);
  mriff_SetFilePointer(&m, 0, nullptr, 0);
  mriff_ReadFileID(&m, &chunk, &type);

  // The WAVE format of the block, written back as a header into a small block.
  WAVEFORMATEX wfx{};
  DWORD dataSize = 0;
  if (SUCCEEDED(mriff_GetWfx(&wfx, p, DWORD(size), &dataSize))) {
    wfx.cbSize = 0;
    std::vector<uint8_t> out(64);
    _tMRIFF w;
    mriff_Init(&w, out.data(), 0, DWORD(out.size()));
    mriff_WriteWaveHeader(&w, &wfx, dataSize, 0);
  }
  _qkwaveformat wf{};
  if (SUCCEEDED(mriff_GetWfx(&wf, p, DWORD(size), &dataSize))) {
    std::vector<uint8_t> out(128);
    _tMRIFF w;
    mriff_Init(&w, out.data(), 0, DWORD(out.size()));
    mriff_WriteWaveHeader(&w, &wf, dataSize, 0);
  }
  return 0;
}

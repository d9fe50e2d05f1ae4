// Fuzz target: the IFF/AIFF chunk layer on an arbitrary file.
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/riff/qkiff.h"
#include "riff_fuzz.h"

namespace {

void Walk(HANDLE h) {
  DWORD formSize = 0, frames = 0, offset = 0, size = 0, header[2];
  BOOL aifc = FALSE, little = FALSE;
  iff_IsAIFFFileEx(h, &formSize, &aifc, &little);
  WAVEFORMATEX wfx{};
  iff_GetAIFFWfx(h, &wfx, &frames, &offset);
  QKAIFFMARKER marker;
  for (WORD id : {0, 1, 2, 0x7FFF}) iff_FindMarker(h, &marker, id);
  for (DWORD id : {QkIffId("COMM"), QkIffId("SSND"), QkIffId("NAME")}) {
    if (SUCCEEDED(iff_FindChunkFromStart(h, id, &size))) iff_SkipChunk(h, size);
  }
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  iff_ReadFormType(h, header, &size);
  DWORD bound = formSize;
  iff_FindChunkHeader(h, QkIffId("MARK"), &size, &bound);
  SetFilePointer(h, 12, nullptr, FILE_BEGIN);
  iff_SeekChunkHeader(h, QkIffId("INST"), &size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> before(data, data + size);
  if (!riff_fuzz::Store(before)) return 0;
  HANDLE h = riff_fuzz::Open();
  if (h == INVALID_HANDLE_VALUE) return 0;
  Walk(h);
  // Delete the chunk whose id the first chunk header names.
  DWORD id = size >= 16 ? DWORD(data[12]) << 24 | DWORD(data[13]) << 16 | DWORD(data[14]) << 8 | data[15] : 0;
  DWORD removed = 0;
  if (SUCCEEDED(iff_DeleteChunk(h, id, &removed))) {
    CloseHandle(h);
    riff_fuzz::CheckDelete(before, riff_fuzz::Load(), removed, 4, 4);
    h = riff_fuzz::Open();
    if (h == INVALID_HANDLE_VALUE) return 0;
    Walk(h);
  }
  CloseHandle(h);
  return 0;
}

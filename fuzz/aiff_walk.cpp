// Fuzz target: the IFF/AIFF chunk layer on an arbitrary file.
#include <cstdint>
#include <cstring>

#include "formats/riff/qkiff.h"
#include "riff_fuzz.h"

namespace {

// Runs the chunk calls over one input twice over: a read-only walk by lookup, skip and seek, and a
// deletion, both handed to the shared RIFF harness as callbacks. The walk ignores most results, so
// later calls also run after earlier ones fail.
void WalkAiff(HANDLE h) {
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
  // Offset 12 is just past the form's id, size and type, where the first chunk header starts.
  SetFilePointer(h, 12, nullptr, FILE_BEGIN);
  iff_SeekChunkHeader(h, QkIffId("INST"), &size);
}

}  // namespace

// Bytes 12 to 15 join high byte first, so "COMM" gives 0x434F4D4D; inputs under 16 bytes give 0
// instead of being read past their end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Delete the chunk whose id the first chunk header names.
  const DWORD id = size >= 16 ? DWORD(data[12]) << 24 | DWORD(data[13]) << 16 | DWORD(data[14]) << 8 | data[15] : 0;
  riff_fuzz::WalkAndDelete(
      data, size, WalkAiff,
      [&](HANDLE h) {
        DWORD removed = 0;
        // -1 keeps a failed delete distinct from a success that reports 0.
        return SUCCEEDED(iff_DeleteChunk(h, id, &removed)) ? (long long)removed : -1;
      },
      4, 4);
  riff_fuzz::Remove();
  return 0;
}

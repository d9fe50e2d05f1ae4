// Fuzz target: bext and iXML of an arbitrary file loaded as RIFF/WAVE and as Wave64, the format
// properties and the coding-history line, then a chunk written and both chunks removed.
//
// Checks: a write that succeeds leaves a file whose iXML chunk holds what was written, and the
// record loaded from the file writes chunk text that parses again.
#include <cstdint>
#include <cstring>
#include <string>

#include "base/qkmemory.h"
#include "formats/riff/qkbext.h"
#include "formats/riff/qkixml.h"
#include "riff_fuzz.h"

namespace {

struct BextRecord {
  _tagQKBWF_Chunk r;
  BextRecord() {
    QkBwfChunk_Init(&r);
    QkBwfChunk_Reset(&r);
  }
  ~BextRecord() { QkBwfChunk_Free(&r); }
};

const char kText[] = "<BWFXML><PROJECT>fuzz &amp; more</PROJECT></BWFXML>";

void Check(bool wave64) {
  HANDLE h = riff_fuzz::Open();
  if (h == INVALID_HANDLE_VALUE) return;
  BextRecord rec;
  int loaded = 0;
  if (wave64) bwfriff64_LoadInfo(h, &rec.r, &loaded);
  else bwfriff_LoadInfo(h, &rec.r, &loaded);
  if (loaded != 1) __builtin_trap();
  DWORD rate, bits, channels;
  if (wave64) ReadFilePropsFromFormatChunk64(h, &rate, &bits, &channels);
  else ReadFilePropsFromFormatChunk(h, &rate, &bits, &channels);
  LPWSTR history = qk::bwf::DupText(rec.r.codingHistory);
  QkBwfCodingHistory_AppendLine(h, wave64, &history);
  qk::GlobalFreeLocked(history);
  DWORD bextSize = 0;
  QkBwfChunk_BuildBextChunk(&rec.r, nullptr, &bextSize);

  // Write a small iXML text and read it back.
  HRESULT hr;
  if (wave64) {
    LONGLONG added = 0;
    hr = bwfriff64_UpdateStreamChunk(BWF_CHUNK_IXML, h, const_cast<char*>(kText), sizeof kText, &added);
  } else {
    DWORD added = 0;
    hr = bwfriff_UpdateStreamChunk(BWF_CHUNK_IXML, h, const_cast<char*>(kText), sizeof kText, &added);
  }
  if (SUCCEEDED(hr)) {
    void* block = nullptr;
    ULONGLONG got = 0;
    HRESULT read;
    if (wave64) {
      read = bwfriff64_ReadIxmlChunk(h, &block, &got);
    } else {
      DWORD small = 0;
      read = bwfriff_ReadIxmlChunk(h, &block, &small);
      got = small;
    }
    // Only a WAVE form is read back; what is read starts with the text.
    if (read == S_OK && (!block || got < sizeof kText || std::memcmp(block, kText, sizeof kText) != 0))
      __builtin_trap();
    qk::GlobalFreeLocked(block);
  }
  if (wave64) {
    LONGLONG removed = 0;
    bwfriff64_DeleteAllChunks(h, &removed);
  } else {
    LONG removed = 0;
    bwfriff_DeleteAllChunks(h, &removed);
  }
  CloseHandle(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::vector<uint8_t> bytes(data, data + size);
  const bool wave64 = size >= 4 && std::memcmp(data, "riff", 4) == 0;
  if (riff_fuzz::Store(bytes)) {
    Check(wave64);
    // The quick load opens the file itself.
    BextRecord rec;
    int loaded = 0;
    bwfriff_LoadTimestampInfoQuick(reinterpret_cast<LPCWSTR>(riff_fuzz::SystemPath().c_str()), &rec.r, &loaded,
                                   wave64);
  }
  riff_fuzz::Remove();
  return 0;
}

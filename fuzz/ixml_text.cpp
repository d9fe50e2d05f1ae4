// Fuzz target: iXML chunk text parsed into a broadcast-wave record and written back; the same
// bytes as a file reader's track, sync-point and unknown-element items.
//
// Checks: what the writer makes of any record parses again, and parsing and writing that text
// gives the same text (the writer's output is stable).
#include <cstdint>
#include <string>

#include "formats/riff/qkixml.h"
#include "platform/com/wincom.h"

namespace {

std::string Write(_tagQKBWF_Chunk* r) {
  unsigned int size = 0;
  unsigned char* none = nullptr;
  if (FAILED(BuildRawBwfIxmlChunkGlobal(r, &none, &size, QKMETA_BWFINFO_BWFXML,
                                        QKMETA_BWFINFO_SYNC_POINT_EVENT_DURATION, -1)))
    __builtin_trap();
  if (size == 0) return std::string();
  std::string text(size, '\x7f');
  unsigned char* at = reinterpret_cast<unsigned char*>(text.data());
  unsigned int left = size;
  if (FAILED(BuildRawBwfIxmlChunkGlobal(r, &at, &left, QKMETA_BWFINFO_BWFXML,
                                        QKMETA_BWFINFO_SYNC_POINT_EVENT_DURATION, -1)) ||
      left != 1 || GetNodeLevelGlobal(r) != 0)
    __builtin_trap();
  text[size - 1] = 0;
  return text;
}

struct Record {
  _tagQKBWF_Chunk r;
  Record() {
    QkBwfChunk_Init(&r);
    QkBwfChunk_Reset(&r);
  }
  ~Record() { QkBwfChunk_Free(&r); }
};

void Items(const uint8_t* data, size_t size) {
  Record rec;
  for (DWORD item : {66u, 73u, 80u, 18u, 17u, 30u}) {
    IStream* s = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &s))) return;
    ULONG written = 0;
    if (size) s->Write(data, ULONG(size), &written);
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    QkBwfChunk_FillIxmlItem(&rec.r, s, item, DWORD(size));
    s->Release();
  }
  Write(&rec.r);
  // The tree the items brought travels on by value.
  IStream* s = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &s))) return;
  QkBwfChunk_SaveIxmlUnknownItem(&rec.r, s);
  ULARGE_INTEGER end{};
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_END, &end);
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  Record copy;
  if (FAILED(QkBwfChunk_FillIxmlItem(&copy.r, s, 80, DWORD(end.QuadPart)))) __builtin_trap();
  s->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  Record first;
  ExtractIxmlContent(input.data(), DWORD(input.size()), &first.r);
  std::string once = Write(&first.r);
  if (!once.empty()) {
    Record second;
    if (FAILED(ExtractIxmlContent(once.data(), DWORD(once.size()), &second.r))) __builtin_trap();
    if (Write(&second.r) != once) __builtin_trap();
  }
  Items(data, size);
  return 0;
}

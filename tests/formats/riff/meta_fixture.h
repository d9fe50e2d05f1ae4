// Metadata streams made by the tests: the bytes of a stream (header and items) and a COM stream
// over them, and the records of the kinds.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "formats/riff/qkmetastream.h"
#include "riff_fixture.h"

namespace meta_test {

using riff_test::Bytes;

inline void Add(Bytes& b, const void* p, size_t n) {
  const size_t at = b.size();
  b.resize(at + n);
  if (n) std::memcpy(b.data() + at, p, n);
}
// A stream of the type with items (each the data of one item; headers added).
inline Bytes StreamBytes(const GUID& type, const std::vector<Bytes>& items) {
  Bytes b;
  tQKMETASTREAMHEADER h{28, 100, DWORD(items.size()), type};
  Add(b, &h, sizeof h);
  for (const Bytes& data : items) {
    tQKMETAITEMHEADER ih{28, 100, type, DWORD(data.size())};
    Add(b, &ih, sizeof ih);
    b.insert(b.end(), data.begin(), data.end());
  }
  return b;
}
// A COM stream over bytes (the caller releases it).
inline IStream* StreamOver(const Bytes& bytes) {
  IStream* s = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &s))) return nullptr;
  ULONG put = 0;
  if (!bytes.empty()) s->Write(bytes.data(), ULONG(bytes.size()), &put);
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  return s;
}
inline Bytes Utf16Bytes(const std::u16string& t, bool terminator = true) {
  Bytes b;
  for (char16_t c : t) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  if (terminator) b.insert(b.end(), {0, 0});
  return b;
}
// A cue record and its label (no label: label bytes 0).
inline Bytes CueItem(DWORD id, LONGLONG start, LONGLONG length, const std::u16string& label = u"") {
  const Bytes text = label.empty() ? Bytes() : Utf16Bytes(label);
  QKMETA_CUE_TAG r{28, id, start, length, DWORD(text.size())};
  Bytes b;
  Add(b, &r, sizeof r);
  b.insert(b.end(), text.begin(), text.end());
  return b;
}
// A sampler record: head (unity note, loop count and data size filled in), loops, data.
inline Bytes SamplerItem(DWORD unityNote, const std::vector<QKMETA_SAMPLELOOP_TAG>& loops, const Bytes& data = {}) {
  QKMETA_SAMPLER_TAG head{0x47, 0x11, 20833, unityNote, 0, 0, 0, DWORD(loops.size()), DWORD(data.size())};
  Bytes b;
  Add(b, &head, sizeof head);
  for (const auto& l : loops) Add(b, &l, sizeof l);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// A QKMETA_SUM_TAG-shaped item: number, then data.
inline Bytes NumberedItem(DWORD number, const Bytes& data) {
  Bytes b;
  riff_test::Put32(b, 12);
  riff_test::Put32(b, number);
  riff_test::Put32(b, DWORD(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace meta_test

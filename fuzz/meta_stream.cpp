// Fuzz target: the metadata streams and their writers. The input, taken as a RIFF file, is walked by
// the unknown-chunk stream and given a marker and a text by the metadata write API (the chunks of
// those kinds it holds deleted); taken as a metadata stream (after a first byte that picks the kind
// and the form), it is written into a small WAVE, Wave64 or AIFF file by the kind's writer.
//
// Checks: the unknown-chunk stream delivers items whose headers are whole and whose sizes add up;
// a writer that succeeds leaves a form whose size field matches the file, and one that fails leaves
// the file as it was.
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/riff/qkmetafile.h"
#include "formats/riff/qkmetastream.h"
#include "formats/riff/qkmetawrite.h"
#include "formats/riff/qkreadmeta.h"
#include "formats/riff/qkriff64.h"
#include "riff_fuzz.h"

namespace {

const DWORD kKinds[] = {QKFIO_META_SUMMARY,       QKFIO_META_CUES,          QKFIO_META_SCOTT,
                        QKFIO_META_PLAYLIST,      QKFIO_META_TRIGGERLIST,   QKFIO_META_DISPLIST,
                        QKFIO_META_SAMPLER,       QKFIO_META_SAMPLERLOOPS,  QKFIO_META_UNKNOWNCHUNKS,
                        QKFIO_META_STRETCHINFO2,  QKFIO_META_BEATMARKERS,   QKFIO_META_DETECTEDBEATS,
                        QKFIO_META_KEYFRAMELOC,   QKFIO_META_CDTRACKS,      QKFIO_META_BEATMAPINFO,
                        QKFIO_META_BEATMAPMARKERS, QKFIO_META_BWF,          QKFIO_META_CDINFO};

void Le(std::vector<uint8_t>& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Be(std::vector<uint8_t>& b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// A little file of the form with a format chunk and 16 bytes of audio.
std::vector<uint8_t> SmallFile(qk::meta::Form form) {
  std::vector<uint8_t> b;
  if (form == qk::meta::Form::Aiff) {
    b = {'F', 'O', 'R', 'M'};
    Be(b, 4 + 26 + 8 + 24, 4);
    b.insert(b.end(), {'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M'});
    Be(b, 18, 4);
    b.insert(b.end(), {0, 1, 0, 0, 0, 8, 0, 16, 0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0});
    b.insert(b.end(), {'S', 'S', 'N', 'D'});
    Be(b, 24, 4);
    b.resize(b.size() + 24, 0);
    return b;
  }
  const uint8_t fmt[16] = {1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x88, 0x58, 1, 0, 2, 0, 16, 0};
  if (form == qk::meta::Form::Wave64) {
    auto guid = [&](const GUID& g) { b.insert(b.end(), reinterpret_cast<const uint8_t*>(&g), reinterpret_cast<const uint8_t*>(&g) + 16); };
    guid(QK_W64_RIFF);
    Le(b, 40 + 40 + 40, 8);
    guid(QK_W64_WAVE);
    guid(QK_W64_FMT);
    Le(b, 40, 8);
    b.insert(b.end(), fmt, fmt + 16);
    guid(QK_W64_DATA);
    Le(b, 40, 8);
    b.resize(b.size() + 16, 0);
    return b;
  }
  b = {'R', 'I', 'F', 'F'};
  Le(b, 4 + 24 + 24, 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Le(b, 16, 4);
  b.insert(b.end(), fmt, fmt + 16);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  Le(b, 16, 4);
  b.resize(b.size() + 16, 0);
  return b;
}

int KnowsFormat(HANDLE, DWORD id) { return id == QkRiffId("fmt ") || id == QkRiffId("data"); }

void WalkUnknownChunks() {
  HANDLE h = riff_fuzz::Open();
  if (h == INVALID_HANDLE_VALUE) return;
  IStream* s = nullptr;
  if (FAILED(QkMetaStream_CreateUnknownChunk(h, KnowsFormat, &s))) {
    CloseHandle(h);
    return;
  }
  std::vector<uint8_t> all;
  uint8_t buf[37];
  HRESULT last = S_OK;
  for (int rounds = 0; rounds < 100000 && last == S_OK; ++rounds) {
    ULONG got = 0;
    last = s->Read(buf, sizeof buf, &got);
    if (got > sizeof buf) __builtin_trap();
    all.insert(all.end(), buf, buf + got);
  }
  s->Release();
  if (all.size() < 28) __builtin_trap();
  // A walk that ended cleanly delivered whole items: a header each and the chunk it announces.
  if (last != S_FALSE) return;
  size_t at = 28;
  while (at + 28 <= all.size()) {
    uint32_t bytes;
    std::memcpy(&bytes, &all[at + 24], 4);
    at += 28 + size_t(bytes);
  }
  if (at != all.size()) __builtin_trap();
}

// A host's reader with one marker and one text for the metadata write API.
class FixedSource final : public IQkReadMeta {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (!IsEqualGUID(riid, IID_IQkReadMeta) && !IsEqualGUID(riid, IID_IUnknown)) return *ppv = nullptr, E_NOINTERFACE;
    *ppv = static_cast<IQkReadMeta*>(this);
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(GetCuesStream)(IStream** s) override {
    std::vector<uint8_t> b;
    Le(b, 12, 4), Le(b, 100, 4), Le(b, 1, 4);
    const QKMETA_MARKER_TAG marker{28, 10000000, 0, 0, 8};
    const uint8_t* m = reinterpret_cast<const uint8_t*>(&marker);
    b.insert(b.end(), m, m + sizeof marker);
    b.insert(b.end(), {'C', 0, 'u', 0, 'e', 0, 0, 0});
    return Over(b, s);
  }
  STDMETHOD(GetType2Stream)(IStream** s) override { return *s = nullptr, E_FAIL; }
  STDMETHOD(Op5)(ULONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(Op6)(DWORD, LONGLONG, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetSummaryStream)(IStream** s) override {
    std::vector<uint8_t> b;
    Le(b, 12, 4), Le(b, 100, 4), Le(b, 1, 4);
    Le(b, 12, 4), Le(b, QkRiffId("INAM"), 4), Le(b, 8, 4);  // one numbered text
    b.insert(b.end(), {'N', 0, 'e', 0, 'w', 0, 0, 0});
    return Over(b, s);
  }

 private:
  static HRESULT Over(const std::vector<uint8_t>& bytes, IStream** s) {
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, s))) return E_OUTOFMEMORY;
    ULONG put = 0;
    (*s)->Write(bytes.data(), ULONG(bytes.size()), &put);
    LARGE_INTEGER zero{};
    (*s)->Seek(zero, STREAM_SEEK_SET, nullptr);
    return S_OK;
  }
};

// The metadata write API on the stored input: refused, the file is as it was; written into a RIFF
// form, the form's size is the file's.
void WriteThroughTheApi(const std::vector<uint8_t>& before) {
  FixedSource source;
  const std::u16string path = riff_fuzz::SystemPath();
  const HRESULT hr = QkFMMeta_openAndWriteMetaStreamEx(reinterpret_cast<LPCWSTR>(path.c_str()), 0, 48000, &source,
                                                       QKFIO_META_CUES | QKFIO_META_SUMMARY, 0);
  const std::vector<uint8_t> after = riff_fuzz::Load();
  if (FAILED(hr)) {
    if (after != before) __builtin_trap();
    return;
  }
  if (after.size() >= 8 && std::memcmp(after.data(), "RIFF", 4) == 0) {
    uint32_t f32;
    std::memcpy(&f32, &after[4], 4);
    if (f32 + 8ull != after.size()) __builtin_trap();
  }
}

void WriteStream(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const auto form = qk::meta::Form((data[0] & 0x7F) % 3);
  const DWORD kind = kKinds[((data[0] & 0x7F) / 3) % (sizeof kKinds / sizeof kKinds[0])];
  const std::vector<uint8_t> before = SmallFile(form);
  if (!riff_fuzz::Store(before)) return;
  IStream* s = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &s))) return;
  ULONG put = 0;
  if (size > 1) s->Write(data + 1, ULONG(size - 1), &put);
  HANDLE h = riff_fuzz::Open();
  if (h == INVALID_HANDLE_VALUE) {
    s->Release();
    return;
  }
  const HRESULT hr = kind == QKFIO_META_CUES && data[0] & 0x80 && form != qk::meta::Form::Aiff
                         ? qk::meta::WriteMarkerStream(h, form, s, 48000)
                         : qk::meta::WriteStream(h, form, kind, s);
  CloseHandle(h);
  s->Release();
  const std::vector<uint8_t> after = riff_fuzz::Load();
  if (FAILED(hr)) {
    if (after != before) __builtin_trap();
    return;
  }
  uint64_t field = 0;
  if (form == qk::meta::Form::Wave64) {
    std::memcpy(&field, &after[16], 8);
    if (field != after.size() && (field + 7) / 8 * 8 != after.size()) __builtin_trap();
  } else if (form == qk::meta::Form::Riff) {
    uint32_t f32;
    std::memcpy(&f32, &after[4], 4);
    if (f32 + 8ull != after.size()) __builtin_trap();
  } else {
    const uint32_t f32 = uint32_t(after[4]) << 24 | after[5] << 16 | after[6] << 8 | after[7];
    if (f32 + 8ull != after.size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::vector<uint8_t> input(data, data + size);
  if (riff_fuzz::Store(input)) {
    WalkUnknownChunks();
    WriteThroughTheApi(input);
  }
  WriteStream(data, size);
  riff_fuzz::Remove();
  return 0;
}

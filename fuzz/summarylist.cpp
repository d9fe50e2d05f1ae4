// _summarylisttag::Create from a stream of any bytes; what it reads persists to the same items.
#include <cstdlib>
#include <cstring>

#include "base/qksummarylist.h"
#include "platform/qkwin.h"

namespace {

// Checks that a summary list survives a round trip. The input is wrapped in a memory stream and
// read into a record; if that succeeds, the record is persisted to a second stream, read back and
// compared item by item, and a difference aborts. Texts and item arrays are locked global blocks
// that the caller frees through this helper.
void FreeLocked(void* p) {
  if (!p) return;
  HGLOBAL h = GlobalHandle(p);
  GlobalUnlock(h);
  GlobalFree(h);
}

IStream* StreamOf(const uint8_t* data, size_t size) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size ? size : 1);
  if (!h) return nullptr;
  if (size) {
    std::memcpy(GlobalLock(h), data, size);
    GlobalUnlock(h);
  }
  IStream* s = nullptr;
  if (CreateStreamOnHGlobal(h, TRUE, &s) != S_OK) {
    GlobalFree(h);
    return nullptr;
  }
  // The block can be larger than asked for, and is one byte for an empty input, so the stream is
  // cut to exactly size bytes.
  ULARGE_INTEGER length;
  length.QuadPart = size;
  s->SetSize(length);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IStream* in = StreamOf(data, size);
  if (!in) return 0;
  _summarylisttag record{};
  HRESULT hr = _summarylisttag::Create(in, FALSE, &record);
  in->Release();
  if (record.items) {
    for (DWORD i = 0; i < record.count; ++i)
      if (record.items[i].text) (void)std::strlen(reinterpret_cast<const char*>(record.items[i].text));
    if (SUCCEEDED(hr)) {
      // What was read persists and reads back the same.
      IStream* out = StreamOf(nullptr, 0);
      if (out && record.Persist(out, FALSE) == S_OK) {
        LARGE_INTEGER zero{};
        // Persist leaves the position behind what it wrote; reading back has to start at the
        // beginning.
        out->Seek(zero, STREAM_SEEK_SET, nullptr);
        _summarylisttag again{};
        if (_summarylisttag::Create(out, FALSE, &again) != S_OK || again.count != record.count) abort();
        for (DWORD i = 0; i < again.count; ++i) {
          const WCHAR* a = record.items[i].text;
          const WCHAR* b = again.items[i].text;
          // A missing text must come back missing: !a != !b catches one null pointer, and lstrcmpW
          // runs only when both exist.
          if (again.items[i].id != record.items[i].id || !a != !b || (a && lstrcmpW(a, b) != 0)) abort();
          FreeLocked(again.items[i].text);
        }
        FreeLocked(again.items);
      }
      if (out) out->Release();
    }
    // Also runs after a failed Create that left items; texts go first, as the array holds their
    // pointers.
    for (DWORD i = 0; i < record.count; ++i) FreeLocked(record.items[i].text);
    FreeLocked(record.items);
  }
  return 0;
}

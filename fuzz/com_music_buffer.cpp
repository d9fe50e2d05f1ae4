// Music event buffers driven by any bytes: a buffer of a chosen size takes a run of packs, raw
// writes of event headers and bytes (as a client fills it through its raw pointer), used-byte
// counts, start times and reads. Every event read lies whole within the used bytes, packs that
// succeed read back as packed, and a refused pack leaves the buffer as it was.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "platform/qkwin.h"

namespace {

void ReadAll(IDirectMusicBuffer* b, const BYTE* raw) {
  DWORD used = 0;
  if (b->GetUsedBytes(&used) != S_OK) abort();
  for (int guard = 0; guard < 100000; ++guard) {
    REFERENCE_TIME rt = 0;
    DWORD group = 0, length = 0;
    BYTE* data = nullptr;
    HRESULT hr = b->GetNextEvent(&rt, &group, &length, &data);
    if (hr != S_OK) {
      if (hr != S_FALSE && hr != E_FAIL) abort();
      return;
    }
    if (!data || data < raw + sizeof(DMUS_EVENTHEADER) || size_t(data - raw) > used ||
        length > used - size_t(data - raw))
      abort();
  }
  abort();  // every read moves forward by at least one header
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    return true;
  }();
  if (!ready) return 0;
  IDirectMusic* music = nullptr;
  if (CoCreateInstance(CLSID_DirectMusic, nullptr, CLSCTX_INPROC_SERVER, qk_iid<IDirectMusic>(),
                       reinterpret_cast<void**>(&music)) != S_OK)
    abort();
  qkfuzz::Input in(data, size);
  DMUS_BUFFERDESC desc{sizeof desc, 0, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, DWORD(in.Byte()) * 8 + in.Byte() % 8};
  IDirectMusicBuffer* b = nullptr;
  HRESULT hr = music->CreateMusicBuffer(&desc, &b, nullptr);
  if (hr != S_OK) {
    if (hr != E_INVALIDARG || b) abort();
    music->Release();
    return 0;
  }
  BYTE* raw = nullptr;
  DWORD max = 0;
  if (b->GetRawBufferPtr(&raw) != S_OK || b->GetMaxBytes(&max) != S_OK || max != desc.cbBuffer) abort();
  for (int steps = 0; in.left() && steps < 64; ++steps) {
    DWORD before = 0, after = 0;
    b->GetUsedBytes(&before);
    switch (in.Byte() % 8) {
      case 0: {
        REFERENCE_TIME rt = REFERENCE_TIME(in.U64());
        DWORD group = in.U32(), msg = in.U32();
        hr = b->PackStructured(rt, group, msg);
        b->GetUsedBytes(&after);
        if (hr == S_OK ? after <= before : after != before) abort();
        break;
      }
      case 1: {
        REFERENCE_TIME rt = REFERENCE_TIME(in.U64());
        std::vector<BYTE> bytes(in.Byte());
        for (BYTE& x : bytes) x = in.Byte();
        hr = b->PackUnstructured(rt, 0, DWORD(bytes.size()), bytes.empty() ? nullptr : bytes.data());
        b->GetUsedBytes(&after);
        if (hr == S_OK) {
          if (after != before + DMUS_EVENT_SIZE(bytes.size()) ||
              memcmp(raw + before + sizeof(DMUS_EVENTHEADER), bytes.data(), bytes.size()))
            abort();
        } else if (after != before) {
          abort();
        }
        break;
      }
      case 2: {  // a client writes a header of its own somewhere in the buffer
        DMUS_EVENTHEADER h{in.U32(), in.U32(), REFERENCE_TIME(in.U64()), in.U32()};
        DWORD at = in.U32() % max;
        memcpy(raw + at, &h, std::min<size_t>(sizeof h, max - at));
        break;
      }
      case 3:
        hr = b->SetUsedBytes(in.U32() % (max + 16));
        if (hr != S_OK && hr != DMUS_E_BUFFER_FULL) abort();
        break;
      case 4: b->SetStartTime(REFERENCE_TIME(in.U64())); break;
      case 5: {
        REFERENCE_TIME total = 0;
        if (b->TotalTime(&total) != S_OK) abort();
        break;
      }
      case 6: ReadAll(b, raw); break;
      default:
        if (in.Byte() & 1) b->Flush();
        else b->ResetReadPtr();
        break;
    }
  }
  b->ResetReadPtr();
  ReadAll(b, raw);
  b->Release();
  music->Release();
  return 0;
}

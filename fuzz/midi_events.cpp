// What the MIDI side reads from outside: the stored list of active MIDI output names (settings
// values any program can write) and the events a client puts into a stream buffer (any times,
// words and lengths), followed by the conversion to delta ticks. The buffer never writes past its
// capacity, keeps its events sorted by ticks, and every event it holds stays inside what it uses.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/devices/qkmidibuffer.h"
#include "engine/manager/qkenginefuncs.h"
#include "fuzz_input.h"

namespace {

DWORD MidiFzFind(void*, const WCHAR* name) {
  DWORD h = 0;
  for (const WCHAR* p = name; *p; ++p) h = h * 31 + *p;
  return h % 300;  // some names beyond the flags
}

void MidiFzCheck(const CMMEMIDIBuffer* b, bool sorted) {
  DWORD at = 0, last = 0, n = 0;
  while (at < b->Used()) {
    if (at + 12 > b->Used()) abort();
    DWORD ticks, event;
    memcpy(&ticks, b->Data() + at, 4);
    memcpy(&event, b->Data() + at + 8, 4);
    if (sorted && ticks < last) abort();
    last = ticks;
    at += 12 + ((event & 0x80000000u) ? ((event & 0xFFFFFFu) + 3) / 4 * 4 : 0);
    ++n;
  }
  if (at != b->Used() || n != b->Count()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  if (in.Byte() & 1) {
    std::vector<uint8_t> rest = in.Rest();
    std::vector<WCHAR> list(rest.size() / 2);
    if (!list.empty()) memcpy(list.data(), rest.data(), list.size() * 2);
    DWORD flags[256];
    QkMIDIActivationFromList(list.data(), DWORD(list.size()), flags, 256, &MidiFzFind, nullptr);
    return 0;
  }
  CMMEMIDIBuffer* b = nullptr;
  if (CMMEMIDIBuffer::Create(nullptr, 1024 + in.Byte() * 4u, &b) != S_OK) return 0;
  CMMEMIDIBuffer* prev = nullptr;
  CMMEMIDIBuffer::Create(nullptr, 1024, &prev);
  b->SetTiming(in.U32(), in.U32());
  while (in.left()) {
    switch (in.Byte() % 8) {
      case 0: b->AddShortEvent(LONGLONG(in.U64()), in.U32()); break;
      case 1: {
        // Any length: the buffer refuses what does not fit (its capacity is below the source's).
        static uint8_t bytes[65536];
        b->AddLongEvent(LONGLONG(in.U64()), in.U32(), bytes);
        break;
      }
      case 2: b->Reset(); break;
      case 3: b->SetStartTime(LONGLONG(in.U64())); break;
      case 4: b->SetTimeBase(LONGLONG(in.U64())); break;
      case 5: b->SetPredecessor(in.Byte() & 1 ? prev : nullptr); break;
      case 6: {
        MidiFzCheck(b, true);
        b->Convert(LONGLONG(in.U64()), LONGLONG(in.U64()), in.Byte() & 1);
        MidiFzCheck(b, false);
        b->Reset();
        break;
      }
      default: {
        LONGLONG d = 0;
        b->GetDuration(&d);
        break;
      }
    }
    MidiFzCheck(b, true);
  }
  prev->Release();
  b->Release();
  return 0;
}

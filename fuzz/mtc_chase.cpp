// MIDI time code as it arrives from a device: any bytes become the chase input's settings (time
// code format, frames needed for lock, start-on-time mode, offset) and a run of short messages,
// mostly quarter frames. The assembled time code and the received format always stay in range,
// and positions never come from garbage beyond a day.
#include <cstdlib>

#include "engine/transport/qksmptein.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  CSMPTEInput chase(nullptr);
  SMPTEInputSettings s{};
  s.port = GUID{1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  s.format = in.Byte() % 8;  // some formats out of range
  s.framesForLock = in.Byte() % 5;
  s.option40000 = in.Byte() & 1;
  s.offset = _smpteval{s.format, in.Byte(), in.Byte(), in.Byte(), in.Byte(), 0};
  s.dropOut = in.U32();
  HRESULT hr = chase.SetSyncInputSettings(&s, nullptr);
  if (s.format >= 1 && s.format <= 6 && FAILED(hr)) abort();
  chase.SetOffset((LONGLONG)(in.U64() % 1728000000000ULL) - 864000000000LL);  // within a day either way
  while (in.left() >= 2) {
    const uint8_t kind = in.Byte(), b = in.Byte();
    const DWORD packed = (kind & 3) ? (0xF1u | (DWORD)b << 8) : ((DWORD)kind | (DWORD)b << 8);
    chase.HandleMessage(packed, (kind & 4) != 0);
    const DWORD f = chase.Format();
    if (f < 1 || f > 6) abort();
    if (chase.Position() < -864000000000LL * 2 || chase.Position() > 864000000000LL * 2) abort();
  }
  if (chase.ResumeListenForSync() != S_OK) abort();
  return 0;
}

// What MIDI plug-ins and their host hand the plug-in event queues: events of any kind, length and
// data, positions that may or may not be ones the queue handed out, filter lists, and the
// program's MIDI events (short words and long events of any length) to convert. Both queues must
// refuse what is not theirs with an error code, never read a position they did not hand out, and
// keep their long data and heap blocks balanced (ASan reports leaks and bad frees).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/devices/qkmidiheap.h"
#include "engine/devices/qkomps.h"
#include "fuzz_input.h"

namespace {

void MpFzRelease(tagMPEVENT& e) {
  if ((e.kind & kMPLongKinds) && e.longData) CoTaskMemFree(e.longData);
  e.longData = nullptr;
}

// A plug-in event from the input; a long kind gets a task-allocator block of its own.
tagMPEVENT MpFzEvent(qkfuzz::Input& in) {
  tagMPEVENT e{};
  const uint8_t k = in.Byte();
  e.kind = k < 21 * 12 ? 1u << (k % 21) : in.U32();
  e.flags = in.Byte();
  e.channel = in.Byte();
  e.id1 = in.Byte() % 4;
  e.id2 = in.Byte() % 4;
  e.time = static_cast<int16_t>(in.U32() & 0xFFFF) * 10;
  e.timeFormat = 2;
  for (auto& d : e.data) d = in.Byte();
  e.duration = in.Byte();
  if ((e.kind & kMPLongKinds) && !(e.kind & (e.kind - 1))) {  // one long kind: a block of its own
    const DWORD n = e.duration;
    e.longData = static_cast<BYTE*>(CoTaskMemAlloc(n ? n : 1));
    for (DWORD i = 0; i < n; ++i) e.longData[i] = in.Byte();
  }
  return e;
}

// A program MIDI event: a short word, or a long event whose bytes come from the input.
std::vector<BYTE> MpFzMidi(qkfuzz::Input& in) {
  std::vector<BYTE> block(40);
  QKMIDIEVENT head{};
  head.dwTime = in.U32() % 100000;
  head.dwFlags = in.Byte();
  if (in.Byte() & 1) {
    const DWORD n = in.Byte();
    block.resize(32 + n < 40 ? 40 : 32 + n);
    head.dwMessage = 0x80000000u | n;
    for (DWORD i = 0; i < n; ++i) block[32 + i] = in.Byte();
  } else {
    head.dwMessage = in.U32() & 0x7FFFFFFFu;
    head.dwDuration = in.Byte();
  }
  memcpy(block.data(), &head, 32);
  if (!(head.dwMessage & 0x80000000u)) memcpy(block.data() + 32, &head.dwDuration, 4);
  return block;
}

void MpFzConvert(const QKMIDIEVENT* m) {
  tagMPEVENT e{};
  if (OPT_MIDIEventToMPEvent(m, &e) != S_OK) return;
  QKMIDIEVENT* back = nullptr;
  INT n = 0;
  if (OPT_MPEventToMIDIEvent(&e, &back, &n) == S_OK) {
    if (n < 1 || n > 4) abort();
    CoTaskMemFree(back);
  }
  MpFzRelease(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  IQkOMPSEventQueue* q = nullptr;
  const uint8_t how = in.Byte();
  if ((how & 1 ? OPT_CreateEventQueue2 : OPT_CreateEventQueue)(&q, how & 64) != S_OK) return 0;
  std::vector<void*> positions = {nullptr};
  std::vector<ULONGLONG> ids;
  tQKLIST* heap = nullptr;
  MIDIHeap_Create(&heap, 0);
  std::vector<void*> pieces;
  for (int steps = 0; in.left() && steps < 400; ++steps) {
    const uint8_t op = in.Byte();
    void* pos = (op & 0x80) ? reinterpret_cast<void*>(static_cast<ULONG_PTR>(in.U64()))
                            : positions[in.Byte() % positions.size()];
    const DWORD mask = (op & 0x40) ? in.U32() : ~0u;
    tagMPEVENT out{};
    void* next = pos;
    switch (op % 16) {
      case 0: {
        std::vector<BYTE> m = MpFzMidi(in);
        q->AddMIDIEvent(reinterpret_cast<QKMIDIEVENT*>(m.data()), in.Byte() % 4, in.Byte() % 4);
        MpFzConvert(reinterpret_cast<QKMIDIEVENT*>(m.data()));
        break;
      }
      case 1: {
        tagMPEVENT e = MpFzEvent(in);
        if (q->AddEvent(&e) != S_OK || !(how & 1)) MpFzRelease(e);  // the second queue takes the block
        break;
      }
      case 2:
      case 3: {
        tagMPEVENT e = MpFzEvent(in);
        if (op % 16 == 2) q->InsertEvent(pos, &e);
        else q->UpdateEvent(pos, &e);
        MpFzRelease(e);
        break;
      }
      case 4: q->DeleteEvent(pos); break;
      case 5:
        if (q->GetFirstEvent(&pos, &out, &next, mask) == S_OK) positions.push_back(pos), positions.push_back(next);
        break;
      case 6:
        if (q->GetNextEvent(&pos, &out, &next, mask) == S_OK) positions.push_back(pos), positions.push_back(next);
        break;
      case 7:
        if (q->GetPrevEvent(&pos, &out, &next, mask) == S_OK) positions.push_back(pos), positions.push_back(next);
        break;
      case 8: q->GetEvent(pos, &out, mask); break;
      case 9: {
        const DWORD n1 = in.Byte(), n2 = in.Byte();
        ids.assign(n1 + n2 + 1, 0);
        for (auto& v : ids) v = in.Byte() % 4;
        const QKMPFILTER f1{n1, ids.data()}, f2{n2, ids.data() + n1};
        q->SetFilter((op & 0x20) ? nullptr : &f1, (op & 0x10) ? nullptr : &f2);
        break;
      }
      case 10: q->SortEvents(); break;
      case 11: q->ClearFlags(in.Byte()); break;
      case 12: q->FlushEvents(static_cast<int8_t>(in.Byte())); break;
      case 13: {
        QKMIDIEVENT m{};
        q->GetMIDIEvent(static_cast<int8_t>(in.Byte()), &m, in.Byte() & 1);
        QKMIDIEVENT* all = nullptr;
        INT n = 0;
        if (q->GetMIDIEvents(static_cast<int8_t>(in.Byte()), &all, &n, in.Byte() & 1) == S_OK) CoTaskMemFree(all);
        break;
      }
      case 14: {
        QKMPRANGE r{};
        q->GetRange(&r);
        break;
      }
      case 15: {
        // The heap on its own: allocations, frees (also of pieces already freed), collection.
        const uint8_t h = in.Byte();
        if (h < 128) {
          void* p = nullptr;
          if (MIDIHeap_Alloc(heap, &p, (h & 15) ? h * 7 : 40000) == S_OK) memset(p, h, h ? h * 7 : 40000), pieces.push_back(p);
        } else if (!pieces.empty()) {
          const size_t i = h % pieces.size();
          MIDIHeap_Free(heap, pieces[i]);
          if (h & 1) pieces.erase(pieces.begin() + static_cast<long>(i));
        }
        if (h == 255) MIDIHeap_GarbageFree(heap);
        break;
      }
    }
    MpFzRelease(out);
    if (positions.size() > 64) positions.resize(1);
  }
  MIDIHeap_Destroy(heap);
  q->Release();
  return 0;
}

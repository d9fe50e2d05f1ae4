// What the MIDI side reads from outside: the stored list of active MIDI output names (settings
// values any program can write), the events a client puts into a stream buffer (any times, words
// and lengths), followed by the conversion to delta ticks, and what a MIDI input device hands a
// mixer record port (any messages, words, buffer indexes, data and byte counts). The buffer never
// writes past its capacity, keeps its events sorted by ticks, and every event it holds stays
// inside what it uses; the record port's buffers hold only whole events, short ones with a kept
// status and no more bytes than the status takes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/devices/qkmidibuffer.h"
#include "engine/manager/qkenginefuncs.h"
#include "engine/mixer/qkmidimixout.h"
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

// A MIDI input as the record port sees it: it hands out two buffers and passes on whatever the
// input gives.
class MidiFzIn final : public IMIDIIn {
 public:
  MIDIInCallback cb = nullptr;
  ULONGLONG ctx = 0;
  BYTE buffers[2][16384] = {};
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(GetPortID)(GUID* id) override {
    *id = GUID{};
    return S_OK;
  }
  STDMETHOD(SetPortID)(const GUID*) override { return S_OK; }
  STDMETHOD(SetProperty)(DWORD, const void*) override { return S_OK; }
  STDMETHOD(GetProperty)(DWORD, void*) override { return E_NOTIMPL; }
  STDMETHOD(GetDeviceName)(LPWSTR, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(IsDevice)(DWORD* out) override {
    *out = 3;
    return S_OK;
  }
  STDMETHOD(Open)(void** table, DWORD* size, DWORD* count, MIDIInCallback callback, ULONGLONG context) override {
    table[0] = buffers[0];
    table[1] = buffers[1];
    *size = sizeof buffers[0];
    *count = 2;
    cb = callback;
    ctx = context;
    return S_OK;
  }
  STDMETHOD(Close)(void**) override { return S_OK; }
  STDMETHOD(Start)() override { return S_OK; }
  STDMETHOD(Reset)() override { return S_OK; }
  STDMETHOD(Stop)() override { return S_OK; }
  STDMETHOD(QueueEventBuffer)(void*, DWORD) override { return S_OK; }
  STDMETHOD(AddSysExBuffer)(void* p, DWORD) override {
    if (p != buffers[0] && p != buffers[1]) abort();  // only the port's own buffers go back
    return S_OK;
  }
  STDMETHOD(AddThru)(IMIDIOut*) override { return S_OK; }
  STDMETHOD(RemoveThru)(IMIDIOut*) override { return S_OK; }
  STDMETHOD(GetSettings)(IUnknown** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(SetSettings)(IUnknown*) override { return S_OK; }
};

// The record client: checks every event of every buffer it is handed.
struct MidiFzOwner final : IQKMIDIRecordOwner {
  DWORD run = 0x20;
  HRESULT PostMIDIOutPortMessage(CMIDIMixOut*, DWORD code, void* data, DWORD, DWORD, LONGLONG, DWORD,
                                 const tQKDEVTIMEINFO*) override {
    if (code < 35 || code > 54) abort();
    if ((code != 50 && code != 51) || !data) return S_OK;
    auto* b = static_cast<IDirectMusicBuffer*>(data);
    BYTE* raw = nullptr;
    DWORD used = 0;
    if (b->GetRawBufferPtr(&raw) != S_OK || b->GetUsedBytes(&used) != S_OK) abort();
    size_t at = 0;
    while (at + sizeof(DMUS_EVENTHEADER) <= used) {
      DMUS_EVENTHEADER h;
      memcpy(&h, raw + at, sizeof h);
      if (h.cbEvent == 0 || h.cbEvent > used - at - sizeof h) abort();
      if (h.dwFlags & DMUS_EVENT_STRUCTURED) {
        const BYTE status = raw[at + sizeof h];
        const bool kept = (status >= 0x80 && status <= 0xEF) || (status & 0xF1) == 0xF1;
        if (!kept || h.cbEvent > 3) abort();
        for (DWORD i = 1; i < h.cbEvent; ++i)
          if (raw[at + sizeof h + i] & 0x80) abort();  // data bytes only after the status
      }
      at += DMUS_EVENT_SIZE(h.cbEvent);
    }
    if (at != used) abort();
    return S_OK;
  }
  DWORD MIDIRunState() override { return run; }
  DWORD MIDIModeWord() override { return 0; }
  DWORD MIDIOptions() override { return 0; }
  HRESULT BeginMIDIUpdate() override { return S_OK; }
  HRESULT EndMIDIUpdate() override { return S_OK; }
  void NotifyHostMIDIOutPort(CMIDIMixOut*) override {}
  HRESULT GetMusicObject(IDirectMusic** music) override {
    return CoCreateInstance(CLSID_DirectMusic, nullptr, CLSCTX_INPROC_SERVER, qk_iid<IDirectMusic>(),
                            reinterpret_cast<void**>(music));
  }
  void GetMIDIBufferInfo(LONGLONG* period, DWORD* count) override {
    *period = 200000;
    *count = 1;
  }
  LONGLONG ConvertRecordTime(LONGLONG t) override { return t; }
};

void MidiFzRecordPort(qkfuzz::Input& in) {
  static const bool ready = [] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    return true;
  }();
  if (!ready) return;
  MidiFzIn device;
  MidiFzOwner owner;
  auto* port = new CMIDIMixOut(&owner, &device, 0);
  port->AddRef();
  port->Enable(1);
  if (port->Open() != S_OK || port->Prepare() != S_OK || port->OpenDevice() != S_OK ||
      port->Start(LONGLONG(in.U32()), 1, nullptr) != S_OK)
    abort();
  static BYTE bytes[20000];
  for (int steps = 0; in.left() && steps < 2000; ++steps) {
    const BYTE op = in.Byte();
    const DWORD message = op & 1 ? 963u : op & 2 ? 972u : op & 4 ? 964u : in.U32() % 1000;
    const DWORD first = in.U32(), second = in.U32(), index = in.Byte();
    const DWORD count = op & 8 ? in.U32() : in.Byte();
    for (DWORD i = 0; i < 16 && i < sizeof bytes; ++i) bytes[i] = in.Byte();
    void* p = op & 16 ? device.buffers[index & 1] : op & 32 ? nullptr : bytes;
    if (p == device.buffers[0] || p == device.buffers[1]) memcpy(p, bytes, 16);
    // The input never claims more bytes than its buffer holds.
    const DWORD n = p == bytes ? count % sizeof bytes : count % 16385;
    device.cb(&device, message, device.ctx, first, second, index, p, n);
    if (op == 0xFF) port->Activate();
    if (op == 0xFE) port->Deactivate();
  }
  port->Stop(0, 1, nullptr);
  port->Unprepare();
  port->CloseDevice();
  port->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  if (mode & 2 && !(mode & 1)) {
    MidiFzRecordPort(in);
    return 0;
  }
  if (mode & 1) {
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

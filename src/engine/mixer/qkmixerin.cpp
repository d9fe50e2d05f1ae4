/*
 * Implements the shared base of a mixer bus: its COM identity, names, mute and gain state, data
 * clients and RMS meters. Much of the state is plain fields or bits in one flag word, and property
 * and option calls mostly store a value for other code to read. Metering is a producer and
 * consumer pair: WriteRmsMeters fills one ring of records per channel pair, and the two level
 * getters drain it against a play position or time. AllocateRmsMeters must have built a pair's
 * ring and EnableRmsMeters must have set the flag before either side does anything. Teardown runs
 * through Destroy, which the last Release calls.
 */
#include "engine/mixer/qkmixerin.h"

#include <cmath>
#include <cstring>
#include <new>

#include "audio/formats/qkaudiorms.h"
#include "base/qklist.h"
#include "base/qkmemory.h"
#include "engine/mixer/qkmixer.h"

namespace {
// One hook for all buses in the process; Destroy loads it atomically and calls it with the bus
// kind and routing id.
std::atomic<CQKBaseMixerIn::DestroyHook> g_busDestroyHook{nullptr};

const WCHAR kNone[] = u"(None)";
const WCHAR kOff[] = u"Off";
const WCHAR kLeft[] = u"Left";
const WCHAR kRight[] = u"Right";

HRESULT CopyBusText(LPWSTR buffer, DWORD chars, LPCWSTR text) {
  if (buffer == nullptr || chars == 0) return E_INVALIDARG;
  QkMixerCopyText(buffer, chars, text);
  return S_OK;
}

bool Given(LPWSTR buffer, DWORD chars) { return buffer != nullptr && chars != 0; }

// "%s %s" of a base text and a side, cut to the buffer.
void DefaultLabel(LPWSTR buffer, DWORD chars, LPCWSTR base, LPCWSTR side) {
  // The base is cut at 260 characters, so with the space, a side of at most five characters and
  // the terminator the text needs at most 267 of the 600 places.
  WCHAR text[600];
  size_t n = 0;
  for (LPCWSTR s = base; *s && n < 260; ++s) text[n++] = *s;
  text[n++] = u' ';
  for (LPCWSTR s = side; *s; ++s) text[n++] = *s;
  text[n] = 0;
  QkMixerCopyText(buffer, chars, text);
}

// The bank-slot pairs a speaker mask addresses: first and last slot; -1 when none.
bool GainSlots(DWORD mask, int* first, int* last) {
  struct Row {
    DWORD mask;
    int first, last;
  };
  // The mask must match a row exactly; combinations are not split up. For example 0x30 gives slots
  // 2 to 3, while 0x5 has no row and fails.
  static const Row rows[] = {{0x1, 0, 0},   {0x2, 1, 1},   {0x3, 0, 1},     {0x4, 4, 4},       {0x8, 5, 5},
                             {0x10, 2, 2},  {0x20, 3, 3},  {0x30, 2, 3},    {0x40, 6, 6},      {0x80, 7, 7},
                             {0xC0, 6, 7},  {0x600, 8, 8}, {0x5000, 10, 10}, {0x28000, 12, 12}};
  for (const Row& r : rows)
    if (r.mask == mask) {
      *first = r.first;
      *last = r.last;
      return true;
    }
  // On a miss the outputs are left unwritten, so callers must test the result before using them.
  return false;
}

// Bank 1 needs the top bit set and the next one clear: 0x80000003 selects bank 1, while 0x3 and
// 0xC0000003 select bank 0.
int GainBankOf(DWORD selector) { return (selector & 0x80000000u) && !(selector & 0x40000000u) ? 1 : 0; }

// Orders non-negative sums as their bit patterns do, with the floor below all of them.
float SignedMax(float a, float b) {
  // The bits are compared as signed integers, so a value with the sign bit set loses to every
  // non-negative one. Two negative values would compare in reverse order, so at least one side
  // should be non-negative or both equal. On a tie a is returned.
  int32_t ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  return ib > ia ? b : a;
}
}  // namespace

void CQKBaseMixerIn::SetDestroyHook(DestroyHook hook) { g_busDestroyHook.store(hook); }

CQKBaseMixerIn::CQKBaseMixerIn(CQKMixer* mixer, EBUSTYPE kind, LONG routingId)
    : m_mixer(mixer), m_kind(kind), m_routingId(routingId), m_format(QkMixerDefaultFormat()) {
  m_gains[0][0] = m_gains[0][1] = m_gains[1][0] = m_gains[1][1] = 1.0;
  QkMixerCopyText(m_name, 260, kNone);
  // A bus may be built without a mixer. The settings copied here are a snapshot;
  // MeterSettingsStale later compares the meter mode and RMS option with the mixer's current ones.
  if (m_mixer) {
    m_meterMode = m_mixer->GetMeterMode();
    if (m_mixer->Options() & QKOPT_TRUE_RMS) m_flags.fetch_or(QKBUS_RMS_ROOT);
    m_pref64 = m_mixer->BusQueueParameter();
  }
}

// The teardown is in Destroy, so a bus has to end through Release or Destroy(1) rather than a
// plain delete.
CQKBaseMixerIn::~CQKBaseMixerIn() = default;

HRESULT CQKBaseMixerIn::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Each query for this interface makes a new provider with its own reference count, so two
  // queries return different pointers. The provider answers only for IUnknown and its own
  // interface and gives no way back to the bus.
  if (IsEqualIID(riid, IID_IQKMixerDataProvider)) {
    // A provider object holding the bus; clients registered through it land on the bus.
    struct Provider final : IQKMixerDataProvider {
      // The count starts at one, and that reference belongs to the caller of the bus's
      // QueryInterface.
      std::atomic<ULONG> refs{1};
      CQKBaseMixerIn* bus;
      explicit Provider(CQKBaseMixerIn* b) : bus(b) { bus->AddRef(); }
      STDMETHOD(QueryInterface)(REFIID iid, void** o) override {
        if (o == nullptr) return E_POINTER;
        *o = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IQKMixerDataProvider)) return E_NOINTERFACE;
        *o = static_cast<IQKMixerDataProvider*>(this);
        AddRef();
        return S_OK;
      }
      STDMETHOD_(ULONG, AddRef)() override { return refs.fetch_add(1) + 1; }
      STDMETHOD_(ULONG, Release)() override {
        ULONG n = refs.fetch_sub(1) - 1;
        if (n == 0) Destroy(1);
        return n;
      }
      STDMETHOD(AddClient)(IUnknown* client) override { return bus->AddClient(client); }
      STDMETHOD(RemoveClient)(IUnknown* client) override { return bus->RemoveClient(client); }
      STDMETHOD(Destroy)(DWORD flags) override {
        // The pointer is cleared before the bus is released, so Destroy(0) followed by the final
        // Release gives the bus reference back once.
        CQKBaseMixerIn* b = bus;
        bus = nullptr;
        if (b) b->Release();
        if (flags & 1) delete this;
        return S_OK;
      }
    };
    Provider* p = new (std::nothrow) Provider(this);
    if (p == nullptr) return E_OUTOFMEMORY;
    *out = static_cast<IQKMixerDataProvider*>(p);
    return S_OK;
  }
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKMixerIn)) return E_NOINTERFACE;
  *out = static_cast<IQKMixerIn*>(this);
  AddRef();
  return S_OK;
}

ULONG CQKBaseMixerIn::AddRef() { return m_refs.fetch_add(1) + 1; }

ULONG CQKBaseMixerIn::Release() {
  ULONG n = m_refs.fetch_sub(1) - 1;
  // Bit 0 makes Destroy delete the object, so only the local copy n may be used after this call.
  if (n == 0) Destroy(1);
  return n;
}

// ---- names and labels ---------------------------------------------------------------------------

HRESULT CQKBaseMixerIn::GetName(LPWSTR buffer, DWORD chars) { return CopyBusText(buffer, chars, m_name); }
HRESULT CQKBaseMixerIn::SetName(LPCWSTR text) {
  // A null text is stored as an empty one; the other name and label setters do the same.
  QkMixerCopyText(m_name, 260, text ? text : u"");
  return S_OK;
}
HRESULT CQKBaseMixerIn::GetDisplayName(LPWSTR buffer, DWORD chars) {
  return CopyBusText(buffer, chars, m_displayName);
}
HRESULT CQKBaseMixerIn::SetDisplayName(LPCWSTR text) {
  QkMixerCopyText(m_displayName, 260, text ? text : u"");
  return S_OK;
}
HRESULT CQKBaseMixerIn::GetCustomName(LPWSTR buffer, DWORD chars) { return CopyBusText(buffer, chars, m_customName); }
HRESULT CQKBaseMixerIn::SetCustomName(LPCWSTR text) {
  QkMixerCopyText(m_customName, 260, text ? text : u"");
  return S_OK;
}
HRESULT CQKBaseMixerIn::SetChannelLabels(LPCWSTR left, LPCWSTR right) {
  QkMixerCopyText(m_leftLabel, 260, left ? left : u"");
  QkMixerCopyText(m_rightLabel, 260, right ? right : u"");
  return S_OK;
}

HRESULT CQKBaseMixerIn::GetChannelLabels(LPWSTR left, DWORD leftChars, LPWSTR right, DWORD rightChars) {
  bool l = Given(left, leftChars), r = Given(right, rightChars);
  // S_FALSE means that no default label was generated: either no usable buffer was given, or each
  // requested side had a stored label.
  if (!l && !r) return S_FALSE;
  if (l) left[0] = 0;
  if (r) right[0] = 0;
  bool lCopied = l && m_leftLabel[0], rCopied = r && m_rightLabel[0];
  if (lCopied) QkMixerCopyText(left, leftChars, m_leftLabel);
  if (rCopied) QkMixerCopyText(right, rightChars, m_rightLabel);
  // When both sides are requested and one has no stored label, both get generated labels, so a
  // pair never mixes a stored text with a generated one.
  if ((l && !r && lCopied) || (r && !l && rCopied) || (l && r && lCopied && rCopied)) return S_FALSE;
  // The first non-empty text wins: display name, custom name, name, then "Off". With no display or
  // custom name set, a bus that still has its constructor name yields "(None) Left" and "(None)
  // Right".
  LPCWSTR base = m_displayName[0] ? m_displayName : m_customName[0] ? m_customName : m_name[0] ? m_name : kOff;
  if (l) DefaultLabel(left, leftChars, base, kLeft);
  if (r) DefaultLabel(right, rightChars, base, kRight);
  return S_OK;
}

HRESULT CQKBaseMixerIn::GetInputChannelLabels(LPWSTR left, DWORD leftChars, LPWSTR right, DWORD rightChars) {
  bool l = Given(left, leftChars), r = Given(right, rightChars);
  // Only an input bus has a port to ask. Without one it reports "Off" and S_FALSE, while the other
  // kinds answer with plain side names.
  if (m_kind == BUSTYPE_INPUT) {
    if (m_inputPort) return m_inputPort->GetChannelLabels(left, leftChars, right, rightChars);
    if (l) QkMixerCopyText(left, leftChars, kOff);
    if (r) QkMixerCopyText(right, rightChars, kOff);
    return S_FALSE;
  }
  if (l) QkMixerCopyText(left, leftChars, kLeft);
  if (r) QkMixerCopyText(right, rightChars, kRight);
  return S_OK;
}

// The name of the playback device the bus reaches, else "(None)".
HRESULT CQKBaseMixerIn::GetDeviceName(LPWSTR buffer, DWORD chars) {
  if (buffer == nullptr || chars == 0) return E_INVALIDARG;
  IUnknown* device = nullptr;
  if (SUCCEEDED(GetPlaybackDevice(&device)) && device != nullptr) {
    // The cast relies on GetPlaybackDevice handing out an IAudioOut pointer under its IUnknown
    // type. The reference it gave is released whether or not the name could be read, and a failed
    // read becomes an empty name with S_OK.
    HRESULT hr = static_cast<IAudioOut*>(device)->GetDisplayName(buffer, chars);
    device->Release();
    if (FAILED(hr)) buffer[0] = 0;
    return S_OK;
  }
  QkMixerCopyText(buffer, chars, kNone);
  return S_OK;
}

// The input port's name, else "Off".
HRESULT CQKBaseMixerIn::GetInputName(LPWSTR buffer, DWORD chars) {
  if (buffer == nullptr || chars == 0) return E_INVALIDARG;
  if (m_inputPort) return m_inputPort->GetName(buffer, chars);
  QkMixerCopyText(buffer, chars, kOff);
  return S_OK;
}

// Code 3 (the bus's effect graph changed) goes to the host as a bus event; other codes do nothing.
HRESULT CQKBaseMixerIn::NotifyHost(DWORD code) {
  if (code != 3) return S_OK;
  IQKMixerHost* host = m_mixer ? m_mixer->HostInterface() : nullptr;
  // S_FALSE tells the caller that a code 3 event had nowhere to go, unlike the S_OK given for
  // codes that are ignored.
  if (host == nullptr) return S_FALSE;
  tQKMIXERBUSEVENT e{};
  e.id = QKMIXER_EVENT_BUS;
  e.dwCode = 0x80100000u;
  e.eBusType = m_kind;
  e.pBus = this;
  return host->PostEvent(&e, 0);
}

HRESULT CQKBaseMixerIn::RemoveFromMixer() {
  if (m_mixer == nullptr) return E_UNEXPECTED;
  return m_mixer->RemoveBus(m_routingId);
}

// ---- stored values ------------------------------------------------------------------------------

HRESULT CQKBaseMixerIn::SetIndex(LONG index) {
  m_index = index;
  return S_OK;
}
HRESULT CQKBaseMixerIn::SetTag(DWORD tag) {
  m_tag = tag;
  return S_OK;
}
HRESULT CQKBaseMixerIn::SetClientData(ULONGLONG value, DWORD value32) {
  m_clientData = value;
  m_clientData32 = value32;
  return S_OK;
}
HRESULT CQKBaseMixerIn::GetClientData(ULONGLONG* value, DWORD* value32) {
  if (value) *value = m_clientData;
  if (value32) *value32 = m_clientData32;
  return S_OK;
}
HRESULT CQKBaseMixerIn::SetRate(double rate) {
  m_rate = rate;
  return S_OK;
}
HRESULT CQKBaseMixerIn::GetRate(double* rate) {
  if (rate == nullptr) return E_POINTER;
  *rate = m_rate;
  return S_OK;
}
HRESULT CQKBaseMixerIn::SetReverse(DWORD on) {
  // Only bit 0 counts, here and in the other on/off setters that mask with 1, so passing 2 turns
  // the flag off.
  SetFlag(QKBUS_REVERSE, on & 1);
  return S_OK;
}
HRESULT CQKBaseMixerIn::GetReverse(DWORD* on) {
  if (on == nullptr) return E_POINTER;
  *on = (Flags() & QKBUS_REVERSE) ? 1 : 0;
  return S_OK;
}
HRESULT CQKBaseMixerIn::GetFormat(WAVEFORMATEX* format) {
  if (format == nullptr) return E_POINTER;
  *format = m_format;
  return S_OK;
}

// ---- mute, solo, gains --------------------------------------------------------------------------

HRESULT CQKBaseMixerIn::SetSolo(DWORD on) { return m_soloSelector ? ApplySolo(on) : ApplySoloAlt(on); }
HRESULT CQKBaseMixerIn::IsSolo() { return (Flags() & QKBUS_SOLO) ? S_OK : S_FALSE; }
// A bus is silent through its own mute flag or through a non-zero implicit mute count. IsMuteSet
// looks at the flag alone, so the two can differ.
HRESULT CQKBaseMixerIn::IsMuted() { return (Flags() & QKBUS_MUTE) || m_implicitMutes.load() ? S_OK : S_FALSE; }
HRESULT CQKBaseMixerIn::IsMuteSet() { return (Flags() & QKBUS_MUTE) ? S_OK : S_FALSE; }
HRESULT CQKBaseMixerIn::SetMute(DWORD on) {
  // A soloed bus leaves solo first, even when the call is made to unmute.
  if (Flags() & QKBUS_SOLO) ApplySolo(0);
  SetFlag(QKBUS_MUTE, on & 1);
  return S_OK;
}
HRESULT CQKBaseMixerIn::IsSecondSolo() { return (Flags() & QKBUS_SECOND_SOLO) ? S_OK : S_FALSE; }
HRESULT CQKBaseMixerIn::IsSecondMuted() {
  return (Flags() & QKBUS_SECOND_MUTE) || m_implicitMutes.load() ? S_OK : S_FALSE;
}
HRESULT CQKBaseMixerIn::IsSecondMuteSet() { return (Flags() & QKBUS_SECOND_MUTE) ? S_OK : S_FALSE; }

HRESULT CQKBaseMixerIn::SetGain(double gain, DWORD selector) {
  int first, last;
  // The low 30 bits are the speaker mask and the top two choose the bank. For example 0x80000030
  // writes slots 2 and 3 of bank 1. A mask without a row changes nothing and returns S_FALSE.
  if (!GainSlots(selector & 0x3FFFFFFFu, &first, &last)) return S_FALSE;
  double* bank = m_gains[GainBankOf(selector)];
  for (int i = first; i <= last; ++i) bank[i] = gain;
  return S_OK;
}

double CQKBaseMixerIn::GetGain(DWORD selector) {
  int first, last;
  // An unknown mask gives 0.0, which cannot be told from a gain of zero. For a pair only the first
  // slot is returned, even if the second was set separately.
  if (!GainSlots(selector & 0x3FFFFFFFu, &first, &last)) return 0.0;
  return m_gains[GainBankOf(selector)][first];
}

HRESULT CQKBaseMixerIn::SetOutputTrim(double trim, DWORD which) {
  // Here which is a bit mask, so 3 sets both trims. GetOutputTrim compares it as a value instead,
  // and anything other than 2 reads the first trim.
  if (which & 1) m_trims[0] = trim;
  if (which & 2) m_trims[1] = trim;
  return S_OK;
}
double CQKBaseMixerIn::GetOutputTrim(DWORD which) { return which == 2 ? m_trims[1] : m_trims[0]; }

HRESULT CQKBaseMixerIn::SetPannerState(float a, float b, float c, float d, float e, DWORD mode1, DWORD mode2) {
  float v[5] = {a, b, c, d, e};
  std::memcpy(m_panner, v, sizeof(v));
  m_pannerModes[0] = mode1;
  m_pannerModes[1] = mode2;
  return S_OK;
}
HRESULT CQKBaseMixerIn::GetPannerState(float* a, float* b, float* c, float* d, float* e, DWORD* mode1,
                                       DWORD* mode2) {
  float* outs[5] = {a, b, c, d, e};
  for (int i = 0; i < 5; ++i)
    if (outs[i]) *outs[i] = m_panner[i];
  if (mode1) *mode1 = m_pannerModes[0];
  if (mode2) *mode2 = m_pannerModes[1];
  return S_OK;
}
HRESULT CQKBaseMixerIn::SetPannerMode(DWORD mode) {
  // Changes only the second mode word; the first one and the five floats stay as SetPannerState
  // left them.
  m_pannerModes[1] = mode;
  return S_OK;
}

// ---- properties, length, options ----------------------------------------------------------------

HRESULT CQKBaseMixerIn::SetProperty(DWORD id, const void* value) {
  if (id != 64) return E_NOTIMPL;
  if (value == nullptr) return E_POINTER;
  std::memcpy(&m_pref64, value, 4);
  return S_OK;
}

HRESULT CQKBaseMixerIn::SetPropertyEx(DWORD id, const void* value) {
  DWORD* field;
  // The id is judged before the value, so an unknown id gives E_NOTIMPL even with a null value,
  // and id 96 is accepted without reading it. The other ids copy exactly four bytes.
  switch (id) {
    case 64: field = &m_pref64; break;
    case 96: return S_OK;
    case 97: field = &m_peakRecordLength; break;
    case 4096: field = &m_prop4096; break;
    default: return E_NOTIMPL;
  }
  if (value == nullptr) return E_POINTER;
  std::memcpy(field, value, 4);
  return S_OK;
}

LONGLONG CQKBaseMixerIn::FramesOf(LONGLONG t) const {
  // Time is in 100 ns units. At 48000 Hz, 50000 is 5 ms and gives 240 frames; adding 0.5 before
  // the cast rounds non-negative times to the nearest frame.
  return static_cast<LONGLONG>(static_cast<double>(t) * 1e-7 * m_format.nSamplesPerSec + 0.5);
}

HRESULT CQKBaseMixerIn::SetLength(LONGLONG length) {
  // The two stores are separate and relaxed, so another thread can briefly see the new length with
  // the old frame count. The frame count uses the sample rate in force at this call.
  m_length.store(length, std::memory_order_relaxed);
  m_lengthFrames.store(FramesOf(length), std::memory_order_relaxed);
  return S_OK;
}
HRESULT CQKBaseMixerIn::GetLength(LONGLONG* length) {
  if (length == nullptr) return E_POINTER;
  *length = m_length.load(std::memory_order_relaxed);
  return S_OK;
}
HRESULT CQKBaseMixerIn::Reserved81(void** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}
HRESULT CQKBaseMixerIn::SetMultichannel(DWORD on) {
  SetFlag(QKBUS_MULTICHANNEL, on & 1);
  return S_OK;
}
HRESULT CQKBaseMixerIn::IsMultichannel() { return (Flags() & QKBUS_MULTICHANNEL) ? S_OK : S_FALSE; }
HRESULT CQKBaseMixerIn::SetOption1(DWORD on) {
  m_options = (m_options & ~0x2u) | ((on & 1) << 1);
  return S_OK;
}
HRESULT CQKBaseMixerIn::SetOption2(DWORD on) {
  m_options = (m_options & ~0x4u) | ((on & 1) << 2);
  return S_OK;
}
HRESULT CQKBaseMixerIn::HasUsers() { return m_users.load() ? S_OK : S_FALSE; }
HRESULT CQKBaseMixerIn::AdjustSecondCount(DWORD up) {
  if (up) {
    m_secondCount.fetch_add(1);
  } else {
    // A failed exchange reloads n, so the loop retries against the current count and stops at
    // zero; an unmatched down call cannot make it negative.
    LONG n = m_secondCount.load();
    while (n > 0 && !m_secondCount.compare_exchange_weak(n, n - 1)) {
    }
  }
  return S_OK;
}

// ---- data clients -------------------------------------------------------------------------------

HRESULT CQKBaseMixerIn::AddClient(IUnknown* client) {
  if (client == nullptr) return E_POINTER;
  // The list is created with the first client, so a null list means that none was ever added, and
  // the functions below treat it as empty.
  if (m_clients == nullptr) {
    HRESULT hr = QkList_CreateExZ(&m_clients, sizeof(void*), 0, 0, QKLIST_LOCKED | QKLIST_ANYTHREAD);
    if (FAILED(hr)) return hr;
  }
  EnterCriticalSection(&m_clients->lock);
  HRESULT hr = QkList_InsertList(m_clients, m_clients->itemCount, &client, 1);
  // The reference is taken only once the entry is in the list. Duplicates are not checked: adding
  // a client twice stores two entries with a reference each.
  if (SUCCEEDED(hr)) client->AddRef();
  LeaveCriticalSection(&m_clients->lock);
  return hr;
}

HRESULT CQKBaseMixerIn::RemoveClient(IUnknown* client) {
  if (m_clients == nullptr) return S_OK;
  EnterCriticalSection(&m_clients->lock);
  IUnknown** items = reinterpret_cast<IUnknown**>(m_clients->items);
  // Walking from the end keeps the indexes still to visit valid after a deletion. All entries of
  // the client go, each with its reference, and a client not found still gives S_OK.
  for (INT i = m_clients->itemCount - 1; i >= 0; --i) {
    if (items[i] != client) continue;
    QkList_DeleteList(m_clients, i, 1, FALSE);
    client->Release();
  }
  LeaveCriticalSection(&m_clients->lock);
  return S_OK;
}

INT CQKBaseMixerIn::ClientCount() {
  if (m_clients == nullptr) return 0;
  EnterCriticalSection(&m_clients->lock);
  INT n = m_clients->itemCount;
  LeaveCriticalSection(&m_clients->lock);
  return n;
}

HRESULT CQKBaseMixerIn::QueryInternalInterface(REFIID, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT CQKBaseMixerIn::Destroy(DWORD flags) {
  // Resources and graphs go first, while the lists, buffers, meters and clients they might touch
  // still exist.
  ReleaseResources();
  DropGraphs();
  for (tQKLIST** list : {&m_sends, &m_records})
    if (*list) {
      QkList_Destroy(*list);
      *list = nullptr;
    }
  FreeClientBuffer();
  FreePrerollBuffer();
  FreeMonitorSources();
  if (m_inputPort) m_inputPort->Release();
  m_inputPort = nullptr;
  FreeRmsMeters(0xFFFFFFFFu);
  if (m_clients) {
    IUnknown** items = reinterpret_cast<IUnknown**>(m_clients->items);
    // Releases one reference per entry, matching the one AddClient took for it.
    for (INT i = 0; i < m_clients->itemCount; ++i) items[i]->Release();
    QkList_Destroy(m_clients);
    m_clients = nullptr;
  }
  // The hook runs before the delete because its arguments are read from the bus.
  if (DestroyHook hook = g_busDestroyHook.load()) hook(m_kind, m_routingId);
  if (flags & 1) delete this;
  return S_OK;
}

// ---- RMS meters ---------------------------------------------------------------------------------

HRESULT CQKBaseMixerIn::SetMeterAverage(DWORD on) {
  SetFlag(QKBUS_METER_AVERAGE, on & 1);
  return S_OK;
}
HRESULT CQKBaseMixerIn::IsMeterAverage() { return (Flags() & QKBUS_METER_AVERAGE) ? S_OK : S_FALSE; }

void CQKBaseMixerIn::ComputeMeterWindows() {
  // The windows are 300, 10 and 5 ms. At 48000 Hz they are 14400, 480 and 240 frames.
  m_window300 = FramesOf(3000000);
  m_window10 = FramesOf(100000);
  m_window5 = FramesOf(50000);
}

void CQKBaseMixerIn::SetRecordLengthFromMode() {
  const DWORD mode = m_meterMode.load();
  // Modes 1 and 2 use half their window, so two records cover it: 120 and 240 frames at 48000 Hz.
  // Other modes use 256. The windows must be computed before this is called.
  LONGLONG g = mode == 1 ? m_window5.load() / 2 : mode == 2 ? m_window10.load() / 2 : 256;
  // A very low sample rate could halve to zero, and a record has to hold at least one frame.
  m_rmsRecordLength = g > 0 ? static_cast<DWORD>(g) : 1;
}

bool CQKBaseMixerIn::MeterSettingsStale() const {
  bool root = (Flags() & QKBUS_RMS_ROOT) != 0;
  bool mixerRoot = m_mixer && (m_mixer->Options() & QKOPT_TRUE_RMS);
  // Without a mixer the bus's own mode is compared with itself, so only the RMS option can differ.
  DWORD mode = m_mixer ? m_mixer->GetMeterMode() : m_meterMode.load();
  return root != mixerRoot || mode != m_meterMode.load();
}

HRESULT CQKBaseMixerIn::AllocateRmsMeters(DWORD mask) {
  m_rmsRecordLength = 256;
  SetFlag(QKBUS_RMS_ROOT, m_mixer && (m_mixer->Options() & QKOPT_TRUE_RMS));
  ComputeMeterWindows();
  SetRecordLengthFromMode();
  for (DWORD i = 0; i < QKMETER_PAIRS; ++i) {
    if (!(mask & QkMeterPairMask(i))) continue;
    // An existing ring is freed before its replacement is made, so unread records are lost. If an
    // allocation fails, pairs handled earlier in this loop keep their new rings.
    FreeRmsMeters(QkMeterPairMask(i));
    auto* ring = static_cast<tQKMETERREC*>(qk::GlobalAllocLocked(QKMETER_CAPACITY * sizeof(tQKMETERREC)));
    if (ring == nullptr) return E_OUTOFMEMORY;
    for (int r = 0; r < QKMETER_CAPACITY; ++r) {
      ring[r].next = &ring[(r + 1) % QKMETER_CAPACITY];
      // Adding the capacity before subtracting keeps the index from wrapping below zero: record 0
      // gets the last record as its predecessor.
      ring[r].prev = &ring[(r + QKMETER_CAPACITY - 1) % QKMETER_CAPACITY];
    }
    tQKMETERPAIR& p = m_meters[i];
    p.ring = p.read = p.write = ring;
    p.unread.store(0);
    p.markers.store(0);
  }
  return S_OK;
}

void CQKBaseMixerIn::FreeRmsMeters(DWORD mask) {
  for (DWORD i = 0; i < QKMETER_PAIRS; ++i) {
    if (!(mask & QkMeterPairMask(i))) continue;
    tQKMETERPAIR& p = m_meters[i];
    qk::GlobalFreeLocked(p.ring);
    // A null ring is how the writer, the rewind and both getters recognise a pair without a meter.
    p.ring = p.read = p.write = nullptr;
    p.unread.store(0);
    p.markers.store(0);
  }
}

HRESULT CQKBaseMixerIn::ResetRmsMeters(DWORD mask) {
  if (!(Flags() & QKBUS_RMS_METERS)) return S_FALSE;
  for (DWORD i = 0; i < QKMETER_PAIRS; ++i) {
    if (!(mask & QkMeterPairMask(i))) continue;
    tQKMETERPAIR& p = m_meters[i];
    std::memset(p.last, 0, sizeof(p.last));
    std::memset(p.lastPeak, 0, sizeof(p.lastPeak));
    // Both ends go back to the first record. Reader and writer normally own one end each, so this
    // must not run while either is at work on the pair.
    p.read = p.write = p.ring;
    p.unread.store(0);
    p.markers.store(0);
  }
  SetRecordLengthFromMode();
  return S_OK;
}

HRESULT CQKBaseMixerIn::EnableRmsMeters(DWORD on, DWORD mask) {
  bool enabled = (Flags() & QKBUS_RMS_METERS) != 0;
  if (enabled == ((on & 1) != 0)) return S_FALSE;
  // The flag must be set before the reset, which does nothing while meters are off. Turning them
  // off therefore leaves old records in place, and the next enable clears them for the pairs in
  // its mask.
  SetFlag(QKBUS_RMS_METERS, on & 1);
  ResetRmsMeters(mask);
  return S_OK;
}

void CQKBaseMixerIn::RewindRmsMeters(LONGLONG frame, DWORD mask) {
  if (!(Flags() & QKBUS_RMS_METERS)) return;
  for (DWORD i = 0; i < QKMETER_PAIRS; ++i) {
    if (!(mask & QkMeterPairMask(i))) continue;
    tQKMETERPAIR& p = m_meters[i];
    if (p.ring == nullptr) continue;
    // Removes the newest records from the writer's end. With records ending at 256, 512 and 768, a
    // rewind to frame 512 drops the last two and the next write reuses their places.
    while (p.unread.load() > 0 && p.write->prev->endPosition >= frame) {
      p.write = p.write->prev;
      p.unread.fetch_sub(1);
    }
  }
}

HRESULT CQKBaseMixerIn::WriteRmsMeters(LONGLONG position, LONGLONG startTime, double framesPerUnit,
                                       const void* samples, DWORD frames, DWORD reverse, DWORD marker,
                                       DWORD silent, DWORD mask) {
  if (!(Flags() & QKBUS_RMS_METERS)) return S_FALSE;
  if (MeterSettingsStale()) {
    // The mixer's settings moved since the rings were filled: take them and start over.
    SetFlag(QKBUS_RMS_ROOT, m_mixer->Options() & QKOPT_TRUE_RMS);
    m_meterMode = m_mixer->GetMeterMode();
    ComputeMeterWindows();
    ResetRmsMeters(mask);
  }
  DWORD pair = QkMeterPairOf(mask);
  if (pair >= QKMETER_PAIRS) return S_FALSE;
  tQKMETERPAIR& p = m_meters[pair];
  if (p.ring == nullptr) return S_FALSE;
  DWORD channels = m_format.nChannels;
  if (channels == 0 || channels > QKMETER_CHANNELS || m_format.nBlockAlign == 0) return S_FALSE;
  // Counted before the record is published; otherwise a quick reader could drop the marked record
  // while the count was still zero, and it would then stay one too high.
  if (marker) p.markers.fetch_add(1);
  LONG squared = (Flags() & QKBUS_RMS_ROOT) ? 1 : 0;
  const BYTE* base = static_cast<const BYTE*>(samples);
  const DWORD length = m_rmsRecordLength.load();
  DWORD g = length ? length : 256;
  // Rounds up, so 600 frames at 256 per record make three chunks. Forward they hold 256, 256 and
  // 88 frames; in reverse they cover 344 to 600, 88 to 344 and 0 to 88.
  DWORD chunks = (frames + g - 1) / g;
  for (DWORD k = 0; k < chunks; ++k) {
    // Forward: chunks from the block's start; reverse: from its end backwards.
    DWORD begin, count;
    if (!reverse) {
      begin = k * g;
      count = frames - begin < g ? frames - begin : g;
    } else {
      DWORD end = frames - k * g;
      begin = end > g ? end - g : 0;
      count = end - begin;
    }
    // Read and write meet both when the ring is empty and when it is full, so only the unread
    // count tells these apart. Unread records are never overwritten.
    if (p.unread.load(std::memory_order_acquire) >= QKMETER_CAPACITY) break;  // full: drop the rest
    tQKMETERREC* r = p.write;
    std::memset(r->sums, 0, sizeof(r->sums));
    // With null samples the cleared sums stay, giving a silent record that still advances position
    // and time.
    if (samples)
      QkAudio_CalcPreRMS(&m_format, base + static_cast<size_t>(begin) * m_format.nBlockAlign, count, r->sums,
                         squared);
    if (silent) r->sums[2 * pair] = r->sums[2 * pair + 1] = 0.0f;
    r->frames = count;
    // The position is one past the chunk's last frame, whereas the time below belongs to that last
    // frame itself. A time of -1 means it is unknown.
    r->endPosition = position + begin + count;
    LONGLONG lastOffset = begin + count - 1;
    r->time = (framesPerUnit == 0.0 || startTime < 0)
                  ? -1
                  : startTime + static_cast<LONGLONG>(static_cast<double>(lastOffset) / framesPerUnit);
    bool lastChunk = reverse ? begin == 0 : false;
    // Exactly one record carries the marker: the first chunk going forward, or the chunk that
    // reaches the block's start in reverse, which is written last.
    r->marker = marker && (reverse ? lastChunk : k == 0) ? 1 : 0;
    r->direction = reverse ? 1 : 0;
    p.write = r->next;
    // The release order pairs with the getters' acquire load, so a reader that sees the new count
    // also sees the filled record.
    p.unread.fetch_add(1, std::memory_order_release);
  }
  return S_OK;
}

// Consumes the oldest record. The caller must know that one is unread and must lower its own copy
// of the count as well.
void CQKBaseMixerIn::DropRecord(tQKMETERPAIR& p) {
  if (p.read->marker) {
    LONG m = p.markers.load();
    while (m > 0 && !p.markers.compare_exchange_weak(m, m - 1)) {
    }
  }
  p.read = p.read->next;
  p.unread.fetch_sub(1, std::memory_order_release);
}

HRESULT CQKBaseMixerIn::GetRmsLevels(LONGLONG t, float* levels, DWORD mask) {
  DWORD channels = m_format.nChannels;
  if (channels > QKMETER_CHANNELS) channels = QKMETER_CHANNELS;
  // Levels are cleared before the checks, so an early return leaves silence rather than old values
  // in the caller's array.
  if (levels)
    for (DWORD c = 0; c < channels; ++c) levels[c] = 0.0f;
  if (levels == nullptr) return E_POINTER;
  DWORD f = Flags();
  if (!(f & QKBUS_PREPARED) || !(f & QKBUS_RMS_METERS) || MeterSettingsStale()) return S_FALSE;
  DWORD pair = QkMeterPairOf(mask);
  if (pair >= QKMETER_PAIRS || m_meters[pair].ring == nullptr) return S_FALSE;
  tQKMETERPAIR& p = m_meters[pair];
  LONGLONG P = FramesOf(t);
  bool reverse = (f & QKBUS_REVERSE) != 0;
  bool root = (f & QKBUS_RMS_ROOT) != 0;
  LONG unread = p.unread.load(std::memory_order_acquire);

  float h[QKMETER_CHANNELS];
  // Once the position has reached the oldest record, the previous reading is no longer held and
  // the fallback is zero. Before that point the last levels are repeated.
  bool reached = unread > 0 && (reverse ? P <= p.read->endPosition : P >= p.read->endPosition);
  for (DWORD c = 0; c < channels; ++c) h[c] = reached ? 0.0f : p.last[c];

  const DWORD mode = m_meterMode.load();
  LONGLONG W = mode == 1 ? m_window5.load() : mode == 2 ? m_window10.load() : m_window300.load();
  m_rmsWindow = W;
  const DWORD length = m_rmsRecordLength.load();
  LONGLONG G = length ? length : 1;
  // The window is cut to whole records: 14400 frames with records of 256 gives 14336.
  LONGLONG Wp = W - (W % G);
  DWORD dir = reverse ? 1 : 0;
  bool playing = m_mixer && (m_mixer->State().mode.load() & QKMODE_PLAYING);
  // Stays E_NOTIMPL unless the playing branch counts a record; the levels are written either way.
  HRESULT result = E_NOTIMPL;

  // Leftovers of the other direction go first.
  while (unread > 0 && p.read->direction != dir) {
    DropRecord(p);
    --unread;
  }
  // A marker ahead: skip to it.
  if (unread > 0 && p.markers.load() != 0 &&
      (reverse ? P + W > p.read->endPosition : P <= p.read->endPosition)) {
    // The marked record starts the new run and stays queued, so everything before it is dropped.
    while (unread > 0 && !p.read->marker) {
      DropRecord(p);
      --unread;
    }
    LONG m = p.markers.load();
    while (m > 0 && !p.markers.compare_exchange_weak(m, m - 1)) {
    }
  }

  double sums[QKMETER_CHANNELS] = {};
  LONGLONG count = 0;
  if (playing) {
    if (!reverse) {
      // Records that ended before the window are consumed. With P at 20000 and W at 14400, those
      // ending before 5600 go, and the sum below takes the ones ending from 5600 to 20000.
      LONGLONG low = P - W > 0 ? P - W : 0;
      while (unread > 0 && p.read->direction == 0 && p.read->endPosition < low) {
        DropRecord(p);
        --unread;
      }
    } else {
      while (unread > 0 && p.read->direction == 1 && p.read->endPosition > P + W) {
        p.read->direction = 0;
        DropRecord(p);
        --unread;
      }
    }
    tQKMETERREC* r = p.read;
    // The window is summed without consuming anything, because successive calls see overlapping
    // windows. Records still ahead of the position are skipped and stay for later.
    for (LONG k = 0; k < unread; ++k, r = r->next) {
      if (r->direction != dir) continue;
      if (reverse ? r->endPosition < P : r->endPosition > P) continue;
      for (DWORD c = 0; c < channels; ++c) sums[c] += r->sums[c];
      count += r->frames;
      result = S_OK;
    }
  } else {
    LONG n = 0;
    tQKMETERREC* r = p.read;
    for (; n < unread && r->direction == dir; ++n, r = r->next) {
      for (DWORD c = 0; c < channels; ++c) sums[c] += r->sums[c];
      count += r->frames;
    }
    // Keep the newest records that cover the window.
    while (n > 0 && count - p.read->frames > Wp) {
      // A record goes only if the rest still exceeds the window. For a window of 14336, sixty
      // records of 256 shrink to 57, or 14592 frames.
      for (DWORD c = 0; c < channels; ++c) sums[c] -= p.read->sums[c];
      count -= p.read->frames;
      if (!reverse) {
        DropRecord(p);
        --unread;
        --n;
      } else {
        break;  // reverse while stopped consumes nothing
      }
    }
  }
  // With too few frames for a full window, h keeps the held or zero value chosen above.
  if (count >= Wp && count > 0)
    for (DWORD c = 0; c < channels; ++c) {
      double mean = sums[c] / static_cast<double>(count);
      // Subtracting dropped sums can leave a tiny negative rounding remainder, and its square root
      // would be NaN.
      if (mean < 0) mean = 0;
      h[c] = static_cast<float>(root ? std::sqrt(mean) : mean);
    }
  float avg = 0.0f;
  if (f & QKBUS_METER_AVERAGE) {
    double s = 0;
    for (DWORD c = 0; c < channels; ++c) s += h[c];
    avg = channels ? static_cast<float>(s / channels) : 0.0f;
  }
  for (DWORD c = 0; c < channels; ++c) {
    levels[c] = (f & QKBUS_METER_AVERAGE) ? avg : h[c];
    // The value before averaging is stored, so each channel holds its own level even if averaging
    // is switched later.
    p.last[c] = h[c];
  }
  return result;
}

HRESULT CQKBaseMixerIn::GetRmsPeakLevels(LONGLONG t, float* levels, DWORD mask) {
  DWORD channels = m_format.nChannels;
  if (channels > QKMETER_CHANNELS) channels = QKMETER_CHANNELS;
  if (levels == nullptr) return E_POINTER;
  for (DWORD c = 0; c < channels; ++c) levels[c] = QKMETER_FLOOR;
  DWORD f = Flags();
  if (!(f & QKBUS_PREPARED) || !(f & QKBUS_RMS_METERS)) return S_FALSE;
  DWORD pair = QkMeterPairOf(mask);
  if (pair >= QKMETER_PAIRS || m_meters[pair].ring == nullptr) return S_FALSE;
  tQKMETERPAIR& p = m_meters[pair];
  bool reverse = (f & QKBUS_REVERSE) != 0;
  DWORD dir = reverse ? 1 : 0;
  LONG unread = p.unread.load(std::memory_order_acquire);

  float v[QKMETER_CHANNELS];
  // Same hold rule as in GetRmsLevels, but measured by record time and falling back to the floor.
  bool reached = unread > 0 && (reverse ? t <= p.read->time : t >= p.read->time);
  for (DWORD c = 0; c < channels; ++c) v[c] = reached ? QKMETER_FLOOR : p.lastPeak[c];
  if (unread > 0 && t <= p.read->time && p.markers.load() != 0) {
    while (unread > 0 && !p.read->marker) {
      DropRecord(p);
      --unread;
    }
    LONG m = p.markers.load();
    while (m > 0 && !p.markers.compare_exchange_weak(m, m - 1)) {
    }
  }
  while (unread > 0 && p.read->direction != dir) {
    DropRecord(p);
    --unread;
  }
  HRESULT result = E_NOTIMPL;
  // Consumes each record the time has reached and keeps the largest sum per channel, not divided
  // by the frame count. Going forward, a record with the unknown time -1 is due at once for any t
  // from 0 up. GetRmsLevels drains the same ring, so records taken here are gone for it.
  while (unread > 0 && p.read->direction == dir && (reverse ? p.read->time >= t : p.read->time <= t)) {
    for (DWORD c = 0; c < channels; ++c) v[c] = SignedMax(v[c], p.read->sums[c]);
    if (reverse) p.read->direction = 0;
    DropRecord(p);
    --unread;
    result = S_OK;
  }
  float out[QKMETER_CHANNELS];
  double s = 0;
  for (DWORD c = 0; c < channels; ++c) {
    // Values next to zero become exactly 0; others are scaled by the bank 0 gain of the channel's
    // slot, with the index held to 15 at most.
    out[c] = (v[c] > -1e-11f && v[c] < 1e-11f) ? 0.0f
                                               : static_cast<float>(m_gains[0][c < 16 ? c : 15]) * v[c];
    s += out[c];
    // Stored before the gain is applied, so a held peak follows a later gain change.
    p.lastPeak[c] = v[c];
  }
  for (DWORD c = 0; c < channels; ++c)
    levels[c] = (f & QKBUS_METER_AVERAGE) ? static_cast<float>(s / channels) : out[c];
  return result;
}

// The MIDI mapper and MME classes, their enumerators and the result translation.
#include <cstring>
#include <new>

#include "base/qkerrorhandler.h"
#include "base/qkstrings.h"
#include "engine/devices/qkmidiin.h"
#include "engine/devices/qkmidiout.h"
#include "qkkernel_strings.h"

// Builds the MIDI class objects with their device lists, and turns multimedia results into program
// codes and error text. CreateMIDIClassOfKind makes a class, lets Initialize fill m_outputs and
// m_inputs through AddMIDIDevice, and passes the class on when at least one device came up.
// EnumInputs and EnumOutputs wrap those lists in enumerators that read them by reference, so the
// class must stay alive while an enumerator is in use. The lists own one reference per device,
// which the class destructor drops.
HRESULT MIDIMMResultToHResult(MMRESULT result) {
  switch (result) {
    case MMSYSERR_NOERROR: return S_OK;
    case MMSYSERR_ERROR:
    case MMSYSERR_ALLOCATED: return QK_E_DEVICEINUSE;
    case MMSYSERR_BADDEVICEID: return QK_E_BADDEVICE;
    case MMSYSERR_NODRIVER: return QK_E_NODEVICE;
    case MMSYSERR_NOMEM: return E_OUTOFMEMORY;
    default: return E_UNEXPECTED;
  }
}

// The text is chosen from the raw result, while hr is passed along unchanged as the code. Results
// outside the tested values, such as 1 and 4, take the in-use text, and a null device name becomes
// an empty string.
void MIDIReportDeviceError(MMRESULT result, HRESULT hr, BOOL input, LPCWSTR deviceName) {
  if (result == MMSYSERR_NOERROR) return;
  LPCWSTR text;
  if (result == 2) text = qk::KernelString(QKLS_MIDI_BAD);
  else if (result == 3 || result == 5 || (result >= 8 && result <= 20) || (result >= 66 && result <= 71))
    text = qk::KernelString(QKLS_MIDI_NOTOPENED);
  else if (result == 6) text = qk::KernelString(QKLS_MIDI_NODRIVER);
  else if (result == 7) text = qk::KernelString(QKLS_MIDI_NOMEM);
  else if (result == 64) text = qk::KernelString(QKLS_MIDI_NOTREADY);
  else if (result == 65) text = qk::KernelString(QKLS_MIDI_PLAYING);
  else text = qk::KernelString(QKLS_MIDI_INUSE);
  LPCWSTR direction = input ? qk::KernelString(QKLS_MIDI_INPUT) : qk::KernelString(QKLS_MIDI_OUTPUT);
  QkErrorHandler_DetailsAddString(DWORD(hr), text, direction, deviceName ? deviceName : u"");
}

void MidiCopyName(WCHAR (&field)[32], const WCHAR* name) {
  size_t n = 0;
  while (n < 31 && name[n]) ++n;
  std::memcpy(field, name, n * sizeof(WCHAR));
  field[n] = 0;
}

// For size 10, a 12-character name is cut to 9 characters and the null goes to buffer[9].
void MidiGetName(LPWSTR buffer, DWORD size, const WCHAR* name) {
  if (!buffer || size < 1) return;
  size_t n = NameLength(name);
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, name, n * sizeof(WCHAR));
  buffer[n] = 0;
}

// ---- enumerators -----------------------------------------------------------------------------------
namespace {

// An enumerator over a class's device list (not counted: it must not outlive the class).
template <class Enum, class Device>
class CEnumMIDIDevices final : public Enum {
 public:
  CEnumMIDIDevices(const std::vector<Device*>& list, REFIID iid) : m_list(list), m_count(DWORD(list.size())), m_iid(iid) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, m_iid)) return E_NOINTERFACE;
    *out = static_cast<Enum*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --m_refs;
    if (!n) delete this;
    return n;
  }
  STDMETHOD(Next)(ULONG n, Device** out, ULONG* fetched) override {
    if (!m_count) {
      if (fetched) *fetched = 0;
      return S_FALSE;
    }
    if (!out) return E_POINTER;
    // Without fetched, a caller asking for several devices could not tell how many came back,
    // since a partial batch is also S_OK.
    if (n > 1 && !fetched) return E_POINTER;
    ULONG got = 0;
    while (got < n && m_cursor < m_count && m_cursor < m_list.size()) {
      // Each pointer handed out carries its own reference, which the caller releases. A failed
      // query ends the batch with the cursor still on that device.
      if (FAILED(m_list[m_cursor]->QueryInterface(qk_iid<Device>(), reinterpret_cast<void**>(&out[got])))) break;
      ++m_cursor;
      ++got;
    }
    if (fetched) *fetched = got;
    return got ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG n) override {
    // Widening to 64 bits keeps a large n from wrapping past the test: cursor 2 plus 0xFFFFFFFF
    // would be 1 in 32 bits.
    if (ULONGLONG(m_cursor) + n >= m_count) {
      m_cursor = m_count;
      return S_FALSE;
    }
    m_cursor += n;
    return S_OK;
  }
  STDMETHOD(Reset)() override {
    m_cursor = 0;
    return S_OK;
  }
  STDMETHOD(Clone)(Enum** copy) override {
    if (copy) *copy = nullptr;
    return E_NOTIMPL;
  }

 private:
  std::atomic<ULONG> m_refs{0};
  const std::vector<Device*>& m_list;
  DWORD m_count;
  DWORD m_cursor = 0;
  const IID& m_iid;
};

template <class Enum, class Device>
HRESULT MakeMIDIEnum(const std::vector<Device*>& list, REFIID iid, Enum** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* e = new (std::nothrow) CEnumMIDIDevices<Enum, Device>(list, iid);
  if (!e) return E_OUTOFMEMORY;
  // The object starts with no references and this query gives it its first. The IID cannot be
  // refused, because the same one went to the constructor.
  return e->QueryInterface(iid, reinterpret_cast<void**>(out));
}

bool IsSoftwareSynth(const MIDIOUTCAPSW& caps) {
  if (caps.wMid != 1 || caps.wPid != 102) return false;
  static const WCHAR kWord[] = u"Microsoft";
  // Tries the word at each position of the product name, since it need not stand at the front; i +
  // k < 32 keeps the comparison inside the field.
  for (size_t i = 0; i < 32 && caps.szPname[i]; ++i) {
    size_t k = 0;
    while (kWord[k] && i + k < 32 && caps.szPname[i + k] == kWord[k]) ++k;
    if (!kWord[k]) return true;
  }
  return false;
}

template <class Device, class Itf>
void AddMIDIDevice(std::vector<Itf*>& list, UINT id) {
  auto* d = new (std::nothrow) Device(id);
  if (!d) return;
  // The reference is taken before Initialize so that the Release on failure destroys the device.
  // On success the same reference passes to the list.
  d->AddRef();
  // Compared with S_OK rather than tested with FAILED, because a device such as CMIDIInput reports
  // unreadable capabilities as S_FALSE.
  if (d->Initialize() != S_OK) {
    d->Release();
    return;
  }
  list.push_back(d);
}

}  // namespace

// ---- the class ---------------------------------------------------------------------------------------
CMIDIClass::~CMIDIClass() {
  for (IMIDIOut* d : m_outputs) d->Release();
  for (IMIDIIn* d : m_inputs) d->Release();
}

HRESULT CMIDIClass::Initialize() {
  MidiGetName(m_name, 260,
              m_mapper ? qk::KernelString(QKLS_MIDI_MAPPERCLASS) : qk::KernelString(QKLS_MIDI_MMECLASS));
  const UINT outs = midiOutGetNumDevs();
  if (outs) {
    if (m_mapper) {
      AddMIDIDevice<CMIDIOutput>(m_outputs, kMidiMapper);
    } else {
      for (UINT id = 0; id < outs; ++id) {
        MIDIOUTCAPSW caps{};
        // A skipped device leaves a gap, yet the others keep their multimedia id: with ids 0 to 2
        // and 1 skipped, the list holds 0 and 2.
        if (midiOutGetDevCapsW(id, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
        if (IsSoftwareSynth(caps)) continue;
        AddMIDIDevice<CMIDIOutput>(m_outputs, id);
      }
    }
  }
  const UINT ins = midiInGetNumDevs();
  if (ins) {
    if (m_mapper) {
      AddMIDIDevice<CMIDIInput>(m_inputs, kMidiMapper);
    } else {
      for (UINT id = 0; id < ins; ++id) AddMIDIDevice<CMIDIInput>(m_inputs, id);
    }
  }
  return m_outputs.empty() && m_inputs.empty() ? S_FALSE : S_OK;
}

HRESULT CMIDIClass::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMIDIClass)) return E_NOINTERFACE;
  *out = static_cast<IMIDIClass*>(this);
  AddRef();
  return S_OK;
}

ULONG CMIDIClass::AddRef() { return ++m_refs; }

ULONG CMIDIClass::Release() {
  const ULONG n = --m_refs;
  if (!n) delete this;
  return n;
}

HRESULT CMIDIClass::SetHost(HQKMETRIC settings, IUnknown* registry, IQkProgress*) {
  m_settings = settings;
  m_registry = registry;
  return S_OK;
}

HRESULT CMIDIClass::GetInterface(REFIID, void** out) {
  if (out) *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT CMIDIClass::GetName(LPWSTR buffer, DWORD chars) {
  MidiGetName(buffer, chars, m_name);
  return S_OK;
}

HRESULT CMIDIClass::EnumInputs(IEnumMIDIIn** out) {
  return MakeMIDIEnum<IEnumMIDIIn, IMIDIIn>(m_inputs, IID_IEnumMIDIIn, out);
}

HRESULT CMIDIClass::EnumOutputs(IEnumMIDIOut** out) {
  return MakeMIDIEnum<IEnumMIDIOut, IMIDIOut>(m_outputs, IID_IEnumMIDIOut, out);
}

namespace {
HRESULT CreateMIDIClassOfKind(bool mapper, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* c = new (std::nothrow) CMIDIClass(mapper);
  if (!c) return E_OUTOFMEMORY;
  // This reference guards the object during setup. After a good query the count is 2 and Release
  // leaves the caller's 1; after S_FALSE or an error Release deletes the class.
  c->AddRef();
  HRESULT hr = c->Initialize();
  if (hr == S_OK) hr = c->QueryInterface(riid, out);
  c->Release();
  return hr;
}
}  // namespace

HRESULT CreateMIDIMapperClass(REFIID riid, void** out) { return CreateMIDIClassOfKind(true, riid, out); }
HRESULT CreateMMEMIDIClass(REFIID riid, void** out) { return CreateMIDIClassOfKind(false, riid, out); }

// The built-in MIDI driver classes over the multimedia MIDI calls: the MIDI mapper class (one
// input and one output on the mapper) and the MME class (one device per multimedia device, the
// system's software wavetable synthesizer left out), their enumerators, and the translation of
// multimedia results into the program's codes with the devices' detail lines.
#pragma once

#include <vector>

#include "engine/devices/qkwavedev.h"
#include "engine/mixer/qkmidiif.h"

constexpr DWORD kMidiMapper = 0xFFFFFFFFu;

HRESULT MIDIMMResultToHResult(MMRESULT result);
// Adds the localized detail line for the result (nothing for 0): "The input device X ...".
void MIDIReportDeviceError(MMRESULT result, HRESULT hr, BOOL input, LPCWSTR deviceName);

// Null out-pointer first; S_FALSE (and no class) when the class has no device.
HRESULT CreateMIDIMapperClass(REFIID riid, void** out);
HRESULT CreateMMEMIDIClass(REFIID riid, void** out);

// Header flag access that agrees with the multimedia layer's atomic updates. The record is byte
// packed, but the flags word of a header (offset 24 of an 8-aligned record) is aligned: the word
// is reached through an aligned pointer so that every compiler makes the operations inline.
inline DWORD* MidiHdrWord(const MIDIHDR* h) {
  return reinterpret_cast<DWORD*>(const_cast<BYTE*>(reinterpret_cast<const BYTE*>(h)) + offsetof(MIDIHDR, dwFlags));
}
inline DWORD MidiHdrFlags(const MIDIHDR* h) { return __atomic_load_n(MidiHdrWord(h), __ATOMIC_ACQUIRE); }
inline void MidiHdrSet(MIDIHDR* h, DWORD bits) { __atomic_fetch_or(MidiHdrWord(h), bits, __ATOMIC_ACQ_REL); }
inline void MidiHdrClear(MIDIHDR* h, DWORD bits) { __atomic_fetch_and(MidiHdrWord(h), ~bits, __ATOMIC_ACQ_REL); }

// A device's name field: the capabilities' product name, at most 31 characters.
void MidiCopyName(WCHAR (&field)[32], const WCHAR* name);
// Copies a name truncated to size - 1 characters; nothing for a size below 1.
void MidiGetName(LPWSTR buffer, DWORD size, const WCHAR* name);

class CMIDIClass final : public IMIDIClass {
 public:
  explicit CMIDIClass(bool mapper) : m_mapper(mapper ? 1u : 0u) {}
  ~CMIDIClass();
  // Makes the devices: S_FALSE when there is none.
  HRESULT Initialize();

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(SetHost)(HQKMETRIC settings, IUnknown* registry, IQkProgress* progress) override;
  STDMETHOD(GetInterface)(REFIID riid, void** out) override;
  STDMETHOD(GetName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD_(DWORD, GetClassKind)() override { return m_mapper ? 0u : 1u; }
  STDMETHOD(Reserved8)() override { return S_OK; }
  STDMETHOD(Reserved9)() override { return S_OK; }
  STDMETHOD(Reserved10)() override { return S_OK; }
  STDMETHOD(Reserved11)() override { return S_OK; }
  STDMETHOD(Reserved12)() override { return S_OK; }
  STDMETHOD(Reserved13)() override { return S_OK; }
  STDMETHOD(Reserved14)() override { return S_OK; }
  STDMETHOD(Reserved15)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved16)(void** out) override {
    if (out) *out = nullptr;
    return S_FALSE;
  }
  STDMETHOD(EnumInputs)(IEnumMIDIIn** out) override;
  STDMETHOD(EnumOutputs)(IEnumMIDIOut** out) override;

  const std::vector<IMIDIIn*>& Inputs() const { return m_inputs; }
  const std::vector<IMIDIOut*>& Outputs() const { return m_outputs; }
  HQKMETRIC Settings() const { return m_settings; }

 private:
  std::atomic<ULONG> m_refs{0};
  HQKMETRIC m_settings = nullptr;
  IUnknown* m_registry = nullptr;  // not counted
  DWORD m_mapper;
  WCHAR m_name[260]{};
  std::vector<IMIDIOut*> m_outputs;  // counted
  std::vector<IMIDIIn*> m_inputs;    // counted
};

// The MIDI driver-class registry (the built-in mapper and MME classes chosen by flags, and the
// classes of the MIDI driver libraries beside the kernel, admitted by kind and flags) and the MIDI
// host helper through which driver classes reach the host.
//
// Driver libraries are loaded under the same rule as the audio driver libraries: a regular file
// of the folder that neither it nor the folder can be changed by other users.
#pragma once

#include <mutex>

#include <atomic>
#include <vector>

#include "engine/manager/qkmixermanager.h"
#include "engine/mixer/qkmidiif.h"
#include "engine/mixer/qkmixer.h"

// The extension interface of library classes of kind 3 (its 16th operation gives the subkind).
QK_GUID(IID_IMIDIClassExtension, 0x7ED61D80, 0x3B30, 0x4674, 0xAE, 0x5C, 0xBC, 0x65, 0x6B, 0x4B, 0xBC, 0xCD);
// What relay 13 asks its object for, and a synth bus's device for.
QK_GUID(IID_IQKMIDISynthPort, 0x488CBB29, 0xDF61, 0x441D, 0x9A, 0x16, 0x86, 0x33, 0x0E, 0x2E, 0x10, 0x18);

// The subkind operation of the extension interface: the sixteenth after the IUnknown three.
struct IMIDIClassExtension : IUnknown {
  STDMETHOD(Op1)() PURE;
  STDMETHOD(Op2)() PURE;
  STDMETHOD(Op3)() PURE;
  STDMETHOD(Op4)() PURE;
  STDMETHOD(Op5)() PURE;
  STDMETHOD(Op6)() PURE;
  STDMETHOD(Op7)() PURE;
  STDMETHOD(Op8)() PURE;
  STDMETHOD(Op9)() PURE;
  STDMETHOD(Op10)() PURE;
  STDMETHOD(Op11)() PURE;
  STDMETHOD(Op12)() PURE;
  STDMETHOD(Op13)() PURE;
  STDMETHOD(Op14)() PURE;
  STDMETHOD(Op15)() PURE;
  STDMETHOD_(DWORD, GetSubkind)() PURE;
};
QK_IID_OF(IMIDIClassExtension);

class CMIDIClasses final : public IMIDIClasses {
 public:
  CMIDIClasses() = default;
  ~CMIDIClasses();
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(GetInterface)(REFIID riid, void** out) override;
  STDMETHOD(SetSettingsHandle)(HQKMETRIC settings) override {
    m_settings = settings;
    return S_OK;
  }
  STDMETHOD(Init)(DWORD flags, IUnknown* hostHelper, IQkProgress* progress) override;
  STDMETHOD(FindInput)(LPCWSTR name, IMIDIIn** out) override;
  STDMETHOD(FindOutput)(LPCWSTR name, IMIDIOut** out) override;
  STDMETHOD(EnumClasses)(IEnumMIDIClasses** out) override;
  STDMETHOD(EnumDriverModels)(IEnumMIDIDriverModel** out) override;

  const std::vector<IMIDIClass*>& Classes() const { return m_classes; }
  // Whether the registry flags admit a library class of this kind (and subkind, for kind 3).
  static bool Admits(DWORD flags, DWORD kind, bool hasExtension, DWORD subkind);

 private:
  void AddBuiltIn(HRESULT (*creator)(REFIID, void**), IQkProgress* progress);
  void ScanDriverLibraries(DWORD flags, IQkProgress* progress);

  struct Library {
    IMIDIClass* cls;  // counted
    HMODULE module;
  };
  std::atomic<ULONG> m_refs{0};
  HQKMETRIC m_settings = nullptr;
  IMIDIClassHostHelper* m_helper = nullptr;  // counted
  std::vector<IMIDIClass*> m_classes;         // counted
  std::vector<Library> m_libraries;
};

QK_API HRESULT CMIDIClasses_CreateInstance(REFIID riid, void** out);
// Where the registry looks for driver libraries: "MIDI Drivers" beside the kernel library, or the
// folder set here (tests; null or "" goes back to the kernel's folder).
void QkMIDIClasses_SetDriverFolder(LPCWSTR folder);

class CMIDIHostHelper final : public IMIDIClassHostHelper {
 public:
  CMIDIHostHelper() = default;
  ~CMIDIHostHelper();
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(SetHost)(IMIDIClassHostHelper* host) override;
  STDMETHOD(Relay1)(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) override;
  STDMETHOD(Relay2)(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) override;
  STDMETHOD(Relay3)(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) override;
  STDMETHOD(Relay4)(DWORD a, ULONGLONG b) override;
  STDMETHOD(Relay5)(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) override;
  STDMETHOD(Relay6)(DWORD a, ULONGLONG b, double c) override;
  STDMETHOD(Relay7)(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) override;
  STDMETHOD(Relay8)(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) override;
  STDMETHOD(Relay9)(DWORD a, ULONGLONG b, DWORD c, DWORD d) override;
  STDMETHOD(Relay10)(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) override;
  STDMETHOD(Relay11)(DWORD a, ULONGLONG b, ULONGLONG c, ULONGLONG d) override;
  STDMETHOD(Relay12)(ULONGLONG a, DWORD b, ULONGLONG c, ULONGLONG d) override;
  STDMETHOD(Relay13)(ULONGLONG a, ULONGLONG b, IUnknown* object, ULONGLONG d) override;
  // The mixer whose state gates the gated relays (not counted; null: they answer S_FALSE). The
  // active mixer of the Mixer_* functions is attached here, and a mixer of ours names itself until
  // its destructor lets go; once this returns, no relay starts with the mixer it replaced, and a
  // relay still inside holds a reference of its own.
  void AttachMixer(IQKMixer* mixer);
  // Lets go of the mixer when it is the attached one (true then).
  bool DetachMixer(IQKMixer* mixer);

 private:
  // Counted references to the host object and the attached mixer, taken under the lock.
  IMIDIClassHostHelper* TakeHost();
  IQKMixer* TakeMixer();
  // The gate: a mixer is attached and its MIDI host is attached and it is not suspended.
  static bool MixerAccepts(IQKMixer* m);
  std::atomic<ULONG> m_refs{0};
  std::mutex m_lock;                       // held only to read or swap the two pointers
  IMIDIClassHostHelper* m_host = nullptr;  // counted
  IQKMixer* m_mixer = nullptr;
  // The attached mixer when it is one of ours: the mixer's own record does not count it and is
  // cleared only by its destructor, so a relay takes a reference only while the count is not zero.
  CQKMixer* m_ours = nullptr;
};

HRESULT CMIDIHostHelper_Create(CMIDIHostHelper** out);

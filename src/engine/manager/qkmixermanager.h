// The mixer management: the audio driver-class registry (the built-in wave classes and the
// classes of the driver libraries), the mixer manager that turns the classes into driver models
// and creates mixers, and the driver model objects and their enumerator that the host holds.
//
// No lock: the registry and the model lists are built once by Init on the caller's thread and
// only read afterwards; reference counts are atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/qkapi.h"
#include "base/qklist.h"
#include "base/qkmetric.h"
#include "base/qkprogress.h"
#include "base/qkresult.h"
#include "engine/mixer/qkmixerif.h"
#include "engine/devices/qkmodulesafe.h"
#include "engine/transport/qktransportif.h"

QK_GUID(IID_IEnumAudioClasses, 0xB2B1DBC4, 0x4C1B, 0x4D84, 0xBB, 0x5D, 0xF5, 0x99, 0x81, 0x9A, 0xD8, 0x24);
QK_GUID(IID_IEnumDriverModel, 0x9B869163, 0x68C0, 0x4286, 0x97, 0x97, 0xE7, 0xA8, 0x6F, 0xC1, 0xED, 0xD2);

// The kinds of driver classes (AUDIODRVMODEL).
typedef DWORD AUDIODRVMODEL;
enum : DWORD {
  QKDRV_SOUNDMAPPER = 0,
  QKDRV_CLASSICWAVE = 1,
  QKDRV_MULTIPORT = 4,
  QKDRV_EMULATEDWDM = 5,
  QKDRV_WAVEOUT2 = 6,
  QKDRV_SURROUNDMAPPER = 11,
  QKDRV_NONE = 0xFFFFFFFFu,
};
// The kind a driver model reports while no MIDI model is selected.
constexpr DWORD kQkNoMIDIModel = 6;

struct IEnumDriverModel : IUnknown {
  STDMETHOD(Next)(ULONG count, IMixerDriverModel** models, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumDriverModel** copy) PURE;
};
QK_IID_OF(IEnumDriverModel);

// The mixer manager, in table order. Operation 5 and 19 stand where the mixer calls its creator
// (IQKMixerOwner).
struct IQKMixerManager : IUnknown {
  STDMETHOD(SetSettingsHandle)(HQKMETRIC settings) PURE;                        // 3
  STDMETHOD(Init)(IQkProgress* progress, DWORD flags) PURE;                      // 4
  STDMETHOD(GetInterface)(REFIID riid, void** out) PURE;                         // 5
  STDMETHOD(SupportsKind)(DWORD kind) PURE;                                      // 6
  STDMETHOD(GetKindValue)(DWORD kind, DWORD* value) PURE;                        // 7
  STDMETHOD(GetBusRouting)(DWORD mode, DWORD* values, DWORD count) PURE;         // 8
  STDMETHOD(SetBusRouting)(DWORD mode, const DWORD* values, DWORD count) PURE;   // 9
  STDMETHOD(GetPortName)(DWORD index, BOOL input, LPWSTR name, DWORD chars) PURE;  // 10
  STDMETHOD(FindPort)(DWORD* index, BOOL input, LPCWSTR name) PURE;              // 11
  STDMETHOD(Reserved12)() PURE;                                                  // 12
  STDMETHOD(GetPreviewPort)(DWORD* port) PURE;                                   // 13
  STDMETHOD(SetPreviewPort)(DWORD port) PURE;                                    // 14
  STDMETHOD(CreateMixer)(IQKMixer** out, DWORD channels, DWORD busCount, DWORD mode) PURE;  // 15
  STDMETHOD(SelectDevice)(LPCWSTR name) PURE;                                    // 16
  STDMETHOD(GetCurrentDeviceName)(LPWSTR name, DWORD chars) PURE;                // 17
  STDMETHOD(CreateMixerOfType)(IQKMixer** out, DWORD type, DWORD channels, DWORD busCount) PURE;  // 18
  STDMETHOD(FindDriverModel)(DWORD kind, LPCWSTR name, IMixerDriverModel** out) PURE;  // 19
  STDMETHOD(EnumDriverModels)(IEnumDriverModel** out) PURE;                      // 20
  STDMETHOD(EnumMIDIDriverModels)(IUnknown** out) PURE;                          // 21
  STDMETHOD(GetMIDIModelName)(DWORD kind, LPWSTR name, DWORD chars) PURE;        // 22
  STDMETHOD(GetActiveMIDIPorts)(DWORD kind, BOOL input, DWORD* flags, DWORD* count) PURE;  // 23
  STDMETHOD(SetActiveMIDIPorts)(DWORD kind, BOOL input, const DWORD* flags, DWORD count) PURE;  // 24
  STDMETHOD(GetMIDIPortName)(DWORD kind, DWORD index, BOOL input, LPWSTR name, DWORD chars) PURE;  // 25
  STDMETHOD(FindMIDIPort)(DWORD kind, DWORD* index, BOOL input, LPCWSTR name) PURE;  // 26
};
QK_IID_OF(IQKMixerManager);

// ---- the audio driver-class registry -------------------------------------------------------------
// The registry's flags: 0x1 sound mapper, 0x100 surround mapper, 0x2 classic, 0x8 second wave-out
// form, 0x10 WDM-emulated, 0x4 multi-port; the driver libraries are always scanned.
class QK_API CAudioClasses final : public IAudioClasses {
 public:
  CAudioClasses();
  ~CAudioClasses();
  HRESULT CreateLists();
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(SetSettingsHandle)(HQKMETRIC settings) override;
  STDMETHOD(Init)(DWORD flags, IQkProgress* progress) override;
  // Keeps the callback and its context. Once it returns, the callback it replaced is not called
  // again: a call of it in progress on another thread has ended (one on the calling thread, which
  // replaces the callback from inside it, goes on).
  STDMETHOD(SetNotify)(AudioClassesNotifyProc callback, ULONGLONG context) override;
  STDMETHOD(EnumClasses)(IEnumAudioClasses** out) override;
  STDMETHOD(EnumInputs)(IEnumAudioIn** out) override;
  STDMETHOD(EnumOutputs)(IEnumAudioOut** out) override;
  // The notify step (message 16 with a 16-byte payload): TRUE when the callback answered nonzero.
  // The registry raises it when the system's audio devices change (the platform's device-set
  // change). The callback runs without the registry's lock, so it may set the notification or
  // let the registry's users go (a host that shuts the transport down).
  BOOL Notify(void* payload);
  // Scans the driver-library folder; the status of the last library.
  HRESULT ScanDriverLibraries(IQkProgress* progress);
  void SortClasses();

 private:
  std::atomic<ULONG> m_refs{0};
  HQKMETRIC m_settings = nullptr;
  static void OnDevicesChanged(void* self, UINT outputs, UINT inputs);
  // A notification in progress (on the notifying thread's stack).
  struct NotifyCall {
    std::thread::id thread;
    ULONGLONG setting;  // the setting of the callback it calls
    NotifyCall* next;
  };
  std::mutex m_notifyLock;  // the callback, its context and the calls in progress
  std::condition_variable m_notifyDone;  // a call ended
  AudioClassesNotifyProc m_notify = nullptr;
  ULONGLONG m_notifyContext = 0;
  ULONGLONG m_notifySetting = 0;  // counts the SetNotify calls
  NotifyCall* m_notifyCalls = nullptr;
  bool m_watching = false;  // registered for the platform's device-set changes
  tQKLIST* m_classes = nullptr;    // IAudioClass*, counted
  tQKLIST* m_libraries = nullptr;  // {IAudioClass* (counted), HMODULE}
};

QK_API HRESULT CAudioClasses_CreateInstance(REFIID riid, void** out);
// The manager's creator of a registry: always IAudioClasses.
HRESULT CAudioClasses_Create(IAudioClasses** out);

// Where the registry looks for driver libraries: the folder "Audio Hardware Drivers" beside the
// kernel library, or the folder set here (tests; null or "" goes back to the kernel's folder).
void QkAudioClasses_SetDriverFolder(LPCWSTR folder);

// ---- records of the manager ------------------------------------------------------------------------
constexpr DWORD kQkRoutingValues = 27;
struct QkRoutingRecord {
  DWORD id;     // the mixer mode it serves (1)
  DWORD count;  // 27
  DWORD values[kQkRoutingValues];
};

struct QkDeviceRecord {
  DWORD kind;
  WCHAR name[260];
  DWORD enabled;
  IAudioDevice* device;  // counted
  DWORD outputs;
  DWORD inputs;
  DWORD previewPort;
  tQKLIST* routings;  // QkRoutingRecord*, or null
  DWORD currentRouting;
};

struct QkAudioModelRecord {
  DWORD kind;
  WCHAR name[260];
  DWORD enabled;
  DWORD outputs;
  DWORD inputs;
  DWORD previewPort;
  IAudioClass* audioClass;  // counted
  tQKLIST* devices;         // QkDeviceRecord*, or null
  DWORD currentDevice;
  tQKLIST* routings;        // QkRoutingRecord*, or null
  DWORD currentRouting;
};

struct QkMIDIModelRecord {
  DWORD kind;
  WCHAR name[260];
  DWORD outputs;
  DWORD inputs;
  IUnknown* midiClass;  // counted
  DWORD* flags;         // outputs first, then inputs
};

// ---- the mixer manager ---------------------------------------------------------------------------
class QK_API CQKMixerManager final : public IQKMixerManager, public IQKMixerOwner {
 public:
  CQKMixerManager();
  ~CQKMixerManager();
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(SetSettingsHandle)(HQKMETRIC settings) override;
  STDMETHOD(Init)(IQkProgress* progress, DWORD flags) override;
  STDMETHOD(GetInterface)(REFIID riid, void** out) override;
  STDMETHOD(SupportsKind)(DWORD kind) override;
  STDMETHOD(GetKindValue)(DWORD kind, DWORD* value) override;
  STDMETHOD(GetBusRouting)(DWORD mode, DWORD* values, DWORD count) override;
  STDMETHOD(SetBusRouting)(DWORD mode, const DWORD* values, DWORD count) override;
  STDMETHOD(GetPortName)(DWORD index, BOOL input, LPWSTR name, DWORD chars) override;
  STDMETHOD(FindPort)(DWORD* index, BOOL input, LPCWSTR name) override;
  STDMETHOD(Reserved12)() override { return E_NOTIMPL; }
  STDMETHOD(GetPreviewPort)(DWORD* port) override;
  STDMETHOD(SetPreviewPort)(DWORD port) override;
  STDMETHOD(CreateMixer)(IQKMixer** out, DWORD channels, DWORD busCount, DWORD mode) override;
  STDMETHOD(SelectDevice)(LPCWSTR name) override;
  STDMETHOD(GetCurrentDeviceName)(LPWSTR name, DWORD chars) override;
  STDMETHOD(CreateMixerOfType)(IQKMixer** out, DWORD type, DWORD channels, DWORD busCount) override;
  STDMETHOD(FindDriverModel)(DWORD kind, LPCWSTR name, IMixerDriverModel** out) override;
  STDMETHOD(EnumDriverModels)(IEnumDriverModel** out) override;
  STDMETHOD(EnumMIDIDriverModels)(IUnknown** out) override;
  STDMETHOD(GetMIDIModelName)(DWORD kind, LPWSTR name, DWORD chars) override;
  STDMETHOD(GetActiveMIDIPorts)(DWORD kind, BOOL input, DWORD* flags, DWORD* count) override;
  STDMETHOD(SetActiveMIDIPorts)(DWORD kind, BOOL input, const DWORD* flags, DWORD count) override;
  STDMETHOD(GetMIDIPortName)(DWORD kind, DWORD index, BOOL input, LPWSTR name, DWORD chars) override;
  STDMETHOD(FindMIDIPort)(DWORD kind, DWORD* index, BOOL input, LPCWSTR name) override;
  // What the mixer asks its creator.
  STDMETHOD(QueryAudioInterface)(REFIID riid, void** out) override { return GetInterface(riid, out); }
  // The host-helper record is the MIDI host helper (made by Init). Its mixer gates the helper's
  // gated relays: the active mixer of the Mixer_* functions, or the mixer that attached itself.
  STDMETHOD(HasMIDIHostRecord)() override { return m_midiHelper ? S_OK : S_FALSE; }
  STDMETHOD(SetMIDIHostMixer)(IQKMixer* mixer) override;
  STDMETHOD(ClearMIDIHostMixer)(IQKMixer* mixer) override;

  IQKMixerOwner* Owner() { return this; }
  tQKLIST* AudioModels() const { return m_audioModels; }
  tQKLIST* MIDIModels() const { return m_midiModels; }
  DWORD Flags() const { return m_flags; }
  // The routing values a new mixer gets, made safe for a mixer's main-bus routing: every value
  // names a hardware output (a link 0x80000000 | k takes pair k's output).
  static void SafeRouting(const DWORD* values, DWORD outputs, LONG* out);

 private:
  HRESULT BuildAudioModels(IQkProgress* progress);
  HRESULT BuildMIDIModels(IQkProgress* progress);
  HRESULT AddMIDIModel(IUnknown* midiClass);
  HRESULT AddAudioModel(IAudioClass* cls);
  void FreeAudioModel(QkAudioModelRecord* r);
  QkRoutingRecord* CurrentRouting(DWORD mode, DWORD* outputs);
  QkMIDIModelRecord* MIDIModelOfKind(DWORD kind);

  std::atomic<ULONG> m_refs{0};
  DWORD m_flags = 0;
  tQKLIST* m_audioModels = nullptr;  // QkAudioModelRecord*
  tQKLIST* m_midiModels = nullptr;   // QkMIDIModelRecord*
  HQKMETRIC m_settings = nullptr;
  QkAudioModelRecord* m_currentAudio = nullptr;
  DWORD* m_kindValue = nullptr;
  QkMIDIModelRecord* m_currentMIDI = nullptr;
  IAudioClasses* m_audioClasses = nullptr;  // counted
  IUnknown* m_midiClasses = nullptr;        // counted
  IUnknown* m_directMusic = nullptr;        // counted
  IUnknown* m_midiHelper = nullptr;         // counted: the MIDI host helper
};

QK_API HRESULT CQKMixerManager_CreateInstance(REFIID riid, void** out);

// ---- driver model objects ------------------------------------------------------------------------
class QK_API CQKMixerDriverModel final : public IMixerDriverModel {
 public:
  CQKMixerDriverModel(CQKMixerManager* manager, QkAudioModelRecord* model, QkDeviceRecord* device);
  ~CQKMixerDriverModel();
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(QueryInternalInterface)(REFIID riid, void** out) override;
  STDMETHOD(GetName)(LPWSTR buffer, DWORD capacity) override;
  STDMETHOD(SetEnabled)(DWORD on) override;
  STDMETHOD(IsEnabled)() override;
  STDMETHOD(GetKind)(DWORD* kind) override;
  STDMETHOD(GetPortCounts)(DWORD* inputs, DWORD* outputs) override;
  STDMETHOD(GetPreviewPort)(DWORD* port) override;
  STDMETHOD(SetPreviewPort)(DWORD port) override;
  STDMETHOD(GetPortName)(DWORD index, BOOL input, LPWSTR name, DWORD chars) override;
  STDMETHOD(FindPort)(DWORD* index, BOOL input, LPCWSTR name) override;
  STDMETHOD(SelectMIDIModel)(DWORD kind) override;
  STDMETHOD(GetMIDIModel)(DWORD* kind, LPWSTR name, DWORD chars) override;
  STDMETHOD(GetMIDIModelAt)(LONG index, DWORD* kind, LPWSTR name, DWORD chars) override;
  STDMETHOD(CreateMixer)(IQKMixer** out, DWORD mode, DWORD channels, DWORD busCount) override;
  STDMETHOD(EnumInputs)(IEnumAudioIn** out) override;
  STDMETHOD(EnumOutputs)(IEnumAudioOut** out) override;

 private:
  void ActivateMIDIPorts(IQKMixer* mixer);

  std::atomic<ULONG> m_refs{0};
  CQKMixerManager* m_manager;   // counted
  QkAudioModelRecord* m_model;  // a class-level model, or null
  QkDeviceRecord* m_device;     // a device-level model, or null
  QkMIDIModelRecord* m_midi = nullptr;
};

class CEnumDrvModel final : public IEnumDriverModel {
 public:
  explicit CEnumDrvModel(CQKMixerManager* manager) : m_manager(manager) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Next)(ULONG count, IMixerDriverModel** models, ULONG* fetched) override;
  STDMETHOD(Skip)(ULONG) override { return E_NOTIMPL; }
  STDMETHOD(Reset)() override;
  STDMETHOD(Clone)(IEnumDriverModel** copy) override;

 private:
  std::atomic<ULONG> m_refs{0};
  DWORD m_model = 0;
  DWORD m_device = 0;
  CQKMixerManager* m_manager;  // not counted: the manager outlives its enumerators
};

// Copies a name truncated and terminated; S_OK.
HRESULT QkMgrCopyName(LPWSTR buffer, DWORD chars, const WCHAR* name);

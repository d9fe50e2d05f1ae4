// The MIDI device interfaces the engine drives: a MIDI driver class, its input and output
// devices and their enumerators, the stream buffer a stream-mode output hands to its client, the
// program's MIDI event record, and the mixer's MIDI ports with their enumerators. The device
// classes live with the devices (engine/devices); the mixer comes first in the subsystem order,
// so the interfaces are declared here.
//
// Slots are in table order after the IUnknown three. A trailing "destroy" slot of the tables is
// the C++ destructor: the last Release deletes the object.
//
// Callback polarity differs between the two device directions and is kept as the devices state
// it: an input device's client refuses Open (message 0) and Close (message 1) with any nonzero
// answer, while an output device's client refuses Close (message 1) only with a negative answer.
#pragma once

#include "base/qkmetric.h"
#include "base/qkprogress.h"
#include "engine/mixer/qkmixerif.h"

struct IMIDIClass;
struct IMIDIIn;
struct IMIDIOut;
struct IQKMIDIBuffer;

QK_GUID(IID_IMIDIClass, 0x1405EADB, 0xCBE9, 0x11D0, 0x96, 0xC6, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);
QK_GUID(IID_IMIDIOut, 0x898650FB, 0xC878, 0x11D0, 0x96, 0xB5, 0xA0, 0xF6, 0x57, 0x00, 0x00, 0x00);
QK_GUID(IID_IEnumMIDIOut, 0x898650FD, 0xC878, 0x11D0, 0x96, 0xB5, 0xA0, 0xF6, 0x57, 0x00, 0x00, 0x00);
QK_GUID(IID_IEnumMIDIIn, 0x898650FE, 0xC878, 0x11D0, 0x96, 0xB5, 0xA0, 0xF6, 0x57, 0x00, 0x00, 0x00);
QK_GUID(IID_MIDIDeviceSettings, 0x1405EADC, 0xCBE9, 0x11D0, 0x96, 0xC6, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);
QK_GUID(IID_IQKMIDIBuffer, 0x199E6D9B, 0x67BC, 0x4466, 0xBF, 0x41, 0xB9, 0xEA, 0xCE, 0x25, 0x0D, 0xE3);
QK_GUID(CLSID_QKMMEMIDIBuffer, 0xC3E82376, 0x72E8, 0x4011, 0xAC, 0x6B, 0xC3, 0xC2, 0x20, 0x6A, 0xE5, 0x29);
QK_GUID(IID_IEnumMIDIMixerIn, 0x0F6C30E5, 0x1565, 0x472B, 0x93, 0x9E, 0x4F, 0x3F, 0xAF, 0x42, 0x88, 0x99);
QK_GUID(IID_IEnumMIDIMixerOut, 0x0FB1E75A, 0x00D1, 0x452C, 0xA2, 0x97, 0xC9, 0x73, 0xFF, 0xFC, 0x74, 0xB2);
// The port-information interface a device may answer (the playback port's display name).
QK_GUID(IID_IQKMIDIPortInfo, 0x69586CC8, 0x9E85, 0x47D8, 0xB3, 0xB4, 0x4E, 0xAD, 0x90, 0x66, 0x0A, 0xAE);

#ifndef QK_S_NOEVENTS
#define QK_S_NOEVENTS ((HRESULT)0x0004E012)
#endif
// A host's answer to a fill request: filled, whatever the buffer holds.
#ifndef QK_S_FILLED
#define QK_S_FILLED ((HRESULT)0x0004E014)
#endif

// Stream event codes the devices use.
constexpr DWORD kMidiEvtNop = 0x02000000u;
constexpr DWORD kMidiEvtNopCallback = 0x42000000u;

// The program's MIDI event record: 40 bytes for a short event; a long event is the 32-byte head
// followed by its data.
struct QKMIDIEVENT {
  DWORD dwReserved0;
  DWORD dwTime;      // 4: the unit of the list that holds it
  DWORD dwFlags;     // 8: bit 2 carried to the plug-in event
  DWORD dwReserved12;
  DWORD dwState;     // 16: the holder's state word
  DWORD dwMessage;   // 20: status, data 1, data 2, bits 24-30 release velocity; bit 31 long (length in 0-23)
  DWORD dwReserved24;
  DWORD dwReserved28;
  DWORD dwDuration;  // 32: a short note-on's duration
  DWORD dwReserved36;
};
static_assert(sizeof(QKMIDIEVENT) == 40 && offsetof(QKMIDIEVENT, dwMessage) == 20 &&
              offsetof(QKMIDIEVENT, dwDuration) == 32);

// (device, message, context, first argument, second argument, buffer index, data, count).
typedef HRESULT (*MIDIInCallback)(IMIDIIn* device, DWORD message, ULONGLONG context, DWORD_PTR first,
                                  DWORD_PTR second, DWORD index, void* data, DWORD count);
// (device, message, context, stream buffer, position, second value, flags, extra).
typedef HRESULT (*MIDIOutCallback)(IMIDIOut* device, DWORD message, ULONGLONG context, IQKMIDIBuffer* buffer,
                                   LONGLONG position, LONGLONG value, DWORD flags, ULONGLONG extra);

struct IEnumMIDIIn : IUnknown {
  STDMETHOD(Next)(ULONG count, IMIDIIn** devices, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMIDIIn** copy) PURE;
};
QK_IID_OF(IEnumMIDIIn);

struct IEnumMIDIOut : IUnknown {
  STDMETHOD(Next)(ULONG count, IMIDIOut** devices, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMIDIOut** copy) PURE;
};
QK_IID_OF(IEnumMIDIOut);

struct IMIDIClass : IUnknown {
  STDMETHOD(SetHost)(HQKMETRIC settings, IUnknown* registry, IQkProgress* progress) PURE;  // 4
  STDMETHOD(GetInterface)(REFIID riid, void** out) PURE;
  STDMETHOD(GetName)(LPWSTR buffer, DWORD chars) PURE;
  STDMETHOD_(DWORD, GetClassKind)() PURE;  // 7
  STDMETHOD(Reserved8)() PURE;
  STDMETHOD(Reserved9)() PURE;
  STDMETHOD(Reserved10)() PURE;
  STDMETHOD(Reserved11)() PURE;
  STDMETHOD(Reserved12)() PURE;
  STDMETHOD(Reserved13)() PURE;
  STDMETHOD(Reserved14)() PURE;
  STDMETHOD(Reserved15)() PURE;
  STDMETHOD(Reserved16)(void** out) PURE;
  STDMETHOD(EnumInputs)(IEnumMIDIIn** out) PURE;  // 17
  STDMETHOD(EnumOutputs)(IEnumMIDIOut** out) PURE;
};
QK_IID_OF(IMIDIClass);

struct IMIDIIn : IUnknown {
  STDMETHOD(GetPortID)(GUID* id) PURE;  // 4
  STDMETHOD(SetPortID)(const GUID* id) PURE;
  STDMETHOD(SetProperty)(DWORD id, const void* value) PURE;
  STDMETHOD(GetProperty)(DWORD id, void* out) PURE;
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD chars) PURE;  // 8
  STDMETHOD(IsDevice)(DWORD* out) PURE;
  STDMETHOD(Open)(void** buffers, DWORD* size, DWORD* count, MIDIInCallback callback, ULONGLONG context) PURE;
  STDMETHOD(Close)(void** buffers) PURE;
  STDMETHOD(Start)() PURE;  // 12
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Stop)() PURE;
  STDMETHOD(QueueEventBuffer)(void* data, DWORD size) PURE;  // 15
  STDMETHOD(AddSysExBuffer)(void* data, DWORD size) PURE;
  STDMETHOD(AddThru)(IMIDIOut* output) PURE;
  STDMETHOD(RemoveThru)(IMIDIOut* output) PURE;
  STDMETHOD(GetSettings)(IUnknown** out) PURE;  // 19
  STDMETHOD(SetSettings)(IUnknown* settings) PURE;
};
QK_IID_OF(IMIDIIn);

struct IMIDIOut : IUnknown {
  STDMETHOD(QueryExtra)(void** out) PURE;  // 4
  STDMETHOD_(DWORD, GetDeviceID)() PURE;
  STDMETHOD(GetPortID)(GUID* id) PURE;
  STDMETHOD(SetPortID)(const GUID* id) PURE;
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD chars) PURE;  // 8
  STDMETHOD(IsDevice)(DWORD* out) PURE;
  STDMETHOD(Open)(DWORD count, LONGLONG duration, MIDIOutCallback callback, ULONGLONG context, DWORD mode) PURE;
  STDMETHOD(Close)() PURE;
  STDMETHOD(Start)(LONGLONG position) PURE;  // 12
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Cue)(LONGLONG position) PURE;
  STDMETHOD(FillStream)(LONGLONG position, LONGLONG length, LONGLONG time, DWORD flags, ULONGLONG extra) PURE;
  STDMETHOD(PrimeStream)() PURE;  // 16
  STDMETHOD(HaltStream)() PURE;
  STDMETHOD(SendLongMessage)(const void* data, DWORD length) PURE;
  STDMETHOD(SendShortMessage)(DWORD message, DWORD time) PURE;
  STDMETHOD(SendShortMessages)(const DWORD* messages, DWORD count) PURE;  // 20
  STDMETHOD(SendTimedNote)(DWORD noteOn, LONGLONG duration) PURE;
  STDMETHOD(GetPositionTime)(LONGLONG* time) PURE;
  STDMETHOD(GetPositionTicks)(DWORD* ticks) PURE;
  STDMETHOD(Reserved24)() PURE;
  STDMETHOD(GetSettings)(IUnknown** out) PURE;  // 25
  STDMETHOD(SetSettings)(IUnknown* settings) PURE;
  STDMETHOD(SetThruSource)(IMIDIIn* source) PURE;
  STDMETHOD(GetThruSource)(IMIDIIn** out) PURE;
  STDMETHOD_(DWORD, GetOptionA)() PURE;  // 29
  STDMETHOD(SetOptionA)(DWORD on) PURE;
  STDMETHOD_(DWORD, GetOptionB)() PURE;
  STDMETHOD(SetOptionB)(DWORD on) PURE;
  STDMETHOD(IsThruMuted)() PURE;  // 33
  STDMETHOD(MuteThru)(BOOL mute) PURE;
  STDMETHOD(Reserved35)() PURE;
};
QK_IID_OF(IMIDIOut);

// One buffer of a MIDI stream: events at absolute times (100 ns) in, stream events in ticks out.
struct IQKMIDIBuffer : IUnknown {
  STDMETHOD(GetClassID)(GUID* id) PURE;  // 4
  STDMETHOD(Reserved5)() PURE;
  STDMETHOD(Reserved6)() PURE;
  STDMETHOD(Reset)() PURE;  // 7
  STDMETHOD(AddShortEvent)(LONGLONG time, DWORD event) PURE;
  STDMETHOD(AddLongEvent)(LONGLONG time, DWORD length, const void* data) PURE;
  STDMETHOD(Reserved10)() PURE;
  STDMETHOD(Reserved11)() PURE;
  STDMETHOD(Submit)(LONGLONG reference) PURE;  // 12
  STDMETHOD(GetDuration)(LONGLONG* duration) PURE;
  STDMETHOD(SetStartTime)(LONGLONG time) PURE;
  STDMETHOD(GetStartTime)(LONGLONG* time) PURE;
  STDMETHOD(SetTimeBase)(LONGLONG time) PURE;  // 16
  STDMETHOD(GetTimeBase)(LONGLONG* time) PURE;
};
QK_IID_OF(IQKMIDIBuffer);

// The settings object attached to a device (MIDIDeviceSettings): it names the device and keeps the
// device's port identifier.
struct IMIDIDeviceSettings : IUnknown {
  STDMETHOD(GetName)(LPWSTR buffer, DWORD chars) PURE;
  STDMETHOD(SetPortID)(const GUID* id) PURE;
};

// Puts the name a device's settings object gives into buffer; leaves buffer alone when the device
// has no settings object (anything that is not one counts as none).
template <class Device>
inline void QkMidiSettingsName(Device* device, LPWSTR buffer, DWORD chars) {
  IUnknown* settings = nullptr;
  if (device->GetSettings(&settings) != S_OK || !settings) return;
  IMIDIDeviceSettings* named = nullptr;
  if (SUCCEEDED(settings->QueryInterface(IID_MIDIDeviceSettings, reinterpret_cast<void**>(&named))) && named) {
    named->GetName(buffer, chars);
    named->Release();
  }
  settings->Release();
}


// ---- the mixer's MIDI ports ----------------------------------------------------------------------
// A playback port (it plays to a MIDI output device). Slots not named answer E_NOTIMPL.
struct IQKMIDIMixerIn : IUnknown {
  STDMETHOD(QueryBusInterface)(REFIID riid, void** out) PURE;  // 4
  STDMETHOD(GetName)(LPWSTR buffer, DWORD chars) PURE;
  STDMETHOD(SetName)(LPCWSTR text) PURE;
  STDMETHOD(GetSecondName)(LPWSTR buffer, DWORD chars) PURE;
  STDMETHOD(SetSecondName)(LPCWSTR text) PURE;  // 8
  STDMETHOD(GetDriverModel)(DWORD* kind) PURE;
  STDMETHOD(SetEnabled)(DWORD on) PURE;
  STDMETHOD(IsEnabled)() PURE;
  STDMETHOD_(DWORD, GetIndex)() PURE;  // 12
  STDMETHOD(SetPortNumber)(LONG number) PURE;
  STDMETHOD_(LONG, GetPortNumber)() PURE;
  STDMETHOD(GetDeviceId)(GUID* id) PURE;
  STDMETHOD(SetDataBlock)(void* data, DWORD size) PURE;  // 16
  STDMETHOD(GetDataBlock)(void** data, DWORD* size) PURE;
  STDMETHOD(SetDirect)(DWORD on) PURE;
  STDMETHOD_(DWORD, GetDirect)() PURE;
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD chars) PURE;  // 20
  STDMETHOD(SetSettings)(IUnknown* settings) PURE;
  STDMETHOD(Reserved22)() PURE;
  STDMETHOD(Reserved23)() PURE;
  STDMETHOD(Reserved24)() PURE;
  STDMETHOD(Reserved25)() PURE;
  STDMETHOD(Reserved26)() PURE;
  STDMETHOD(Reserved27)() PURE;
  STDMETHOD(Reserved28)() PURE;
  STDMETHOD(Reserved29)() PURE;
  STDMETHOD(Reserved30)() PURE;
  STDMETHOD(Reserved31)() PURE;
  STDMETHOD(Reserved32)() PURE;
  STDMETHOD(Reserved33)() PURE;
  STDMETHOD(Reserved34)() PURE;
  STDMETHOD(Reserved35)() PURE;
  STDMETHOD(Reserved36)() PURE;
  STDMETHOD(Reserved37)() PURE;
  STDMETHOD(Reserved38)() PURE;
  STDMETHOD(Reserved39)() PURE;
  STDMETHOD(Reserved40)() PURE;
  STDMETHOD(Reserved41)() PURE;
  STDMETHOD(Reserved42)() PURE;
  STDMETHOD(Reserved43)() PURE;
  STDMETHOD(SendShortNow)(LONGLONG value, DWORD message) PURE;  // 44
  STDMETHOD(SendLongNow)(LONGLONG time, const void* data, DWORD length) PURE;
  STDMETHOD(SendShortsNow)(LONGLONG time, const DWORD* messages, DWORD count) PURE;
  STDMETHOD(Reserved47)() PURE;
  STDMETHOD(Reserved48)() PURE;  // S_FALSE
  STDMETHOD(Reserved49)(LONG* out) PURE;
  STDMETHOD(Reserved50)() PURE;
  STDMETHOD(Reserved51)() PURE;
  STDMETHOD(Reserved52)() PURE;
  STDMETHOD(Reserved53)(void** out) PURE;
  STDMETHOD(Reserved54)(DWORD* out) PURE;
  STDMETHOD(Reserved55)() PURE;
  STDMETHOD(Reserved56)() PURE;
  STDMETHOD(Reserved57)() PURE;
  STDMETHOD(Reserved58)() PURE;
  STDMETHOD(SetKind)(DWORD preview) PURE;  // 60
  STDMETHOD(OnDeviceMessage)(IMIDIOut* device, DWORD message, ULONGLONG context, IQKMIDIBuffer* buffer,
                             LONGLONG position, LONGLONG length, DWORD flags, ULONGLONG extra) PURE;
};
QK_IID_OF(IQKMIDIMixerIn);

// A record port (a MIDI input device feeds it); the mixer's own class implements it.
struct IQKMIDIMixerOut : IUnknown {
  STDMETHOD(QueryDeviceInterface)(REFIID riid, void** out) PURE;  // 3 (from 0)
  STDMETHOD(GetName)(LPWSTR buffer, DWORD chars) PURE;
  STDMETHOD(SetName)(LPCWSTR text) PURE;
  STDMETHOD(GetLabel)(LPWSTR buffer, DWORD chars) PURE;
  STDMETHOD(SetLabel)(LPCWSTR text) PURE;
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD chars) PURE;
  STDMETHOD(GetDriverModel)(DWORD* kind) PURE;  // 9
  STDMETHOD(Enable)(DWORD on) PURE;
  STDMETHOD(IsDisabled)() PURE;  // 1 disabled, 0 enabled
  STDMETHOD_(DWORD, GetIndex)() PURE;  // 12
  STDMETHOD(SetPortNumber)(LONG number) PURE;
  STDMETHOD_(LONG, GetPortNumber)() PURE;
  STDMETHOD_(GUID*, GetDeviceId)(GUID* id) PURE;  // 15: the buffer, filled
  STDMETHOD(SetUserData)(ULONGLONG data, DWORD word) PURE;
  STDMETHOD(GetUserData)(ULONGLONG* data, DWORD* word) PURE;
  STDMETHOD(SetUserValue)(DWORD value) PURE;
  STDMETHOD_(DWORD, GetUserValue)() PURE;
  STDMETHOD(Reserved20)() PURE;  // 20
  STDMETHOD(GetActivity)(float* level, DWORD* flags) PURE;
  STDMETHOD(Reserved22)() PURE;
  STDMETHOD(Reserved23)() PURE;
  STDMETHOD(Reserved24)(void** out) PURE;  // 24: null, S_FALSE
  // 25: the device's callback lands here: (device, message, first, second, buffer index, data,
  // byte count) as the input device passes them.
  STDMETHOD(OnDeviceMessage)(IMIDIIn* device, DWORD message, DWORD_PTR first, DWORD_PTR second, DWORD index,
                             void* data, DWORD count) PURE;
};
QK_IID_OF(IQKMIDIMixerOut);

struct IEnumMIDIMixerIn : IUnknown {
  STDMETHOD(Next)(ULONG count, IQKMIDIMixerIn** ports, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMIDIMixerIn** copy) PURE;
};
QK_IID_OF(IEnumMIDIMixerIn);

struct IEnumMIDIMixerOut : IUnknown {
  STDMETHOD(Next)(ULONG count, IQKMIDIMixerOut** ports, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMIDIMixerOut** copy) PURE;
};
QK_IID_OF(IEnumMIDIMixerOut);

// ---- the MIDI driver-class registry and its host helper -------------------------------------------
// The registry lives with the mixer management; a mixer reaches it through its owner (operation 5)
// and hands the helper the MIDI host (AttachMIDIHostHelper).
QK_GUID(IID_IMIDIClasses, 0x1405EADA, 0xCBE9, 0x11D0, 0x96, 0xC6, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);
QK_GUID(IID_IEnumMIDIClasses, 0x4C8D6C1B, 0x7D68, 0x4E7B, 0xA3, 0xE9, 0x79, 0x6E, 0x01, 0xAB, 0x6E, 0x49);
QK_GUID(IID_IEnumMIDIDriverModel, 0x7D7D69E8, 0x24F0, 0x44F0, 0xBA, 0xC6, 0x4D, 0xCE, 0xF8, 0xBB, 0x32, 0x75);
QK_GUID(IID_IMIDIClassHostHelper, 0xF9E9A658, 0x0188, 0x499C, 0x84, 0xB2, 0xF5, 0x8A, 0x4A, 0x84, 0x31, 0x76);

struct IEnumMIDIClasses : IUnknown {
  STDMETHOD(Next)(ULONG count, IMIDIClass** classes, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMIDIClasses** copy) PURE;
};
QK_IID_OF(IEnumMIDIClasses);

struct IEnumMIDIDriverModel : IUnknown {
  STDMETHOD(Next)(ULONG count, DWORD* kinds, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMIDIDriverModel** copy) PURE;
};
QK_IID_OF(IEnumMIDIDriverModel);

struct IMIDIClasses : IUnknown {
  STDMETHOD(GetInterface)(REFIID riid, void** out) PURE;
  STDMETHOD(SetSettingsHandle)(HQKMETRIC settings) PURE;
  STDMETHOD(Init)(DWORD flags, IUnknown* hostHelper, IQkProgress* progress) PURE;
  STDMETHOD(FindInput)(LPCWSTR name, IMIDIIn** out) PURE;
  STDMETHOD(FindOutput)(LPCWSTR name, IMIDIOut** out) PURE;
  STDMETHOD(EnumClasses)(IEnumMIDIClasses** out) PURE;
  STDMETHOD(EnumDriverModels)(IEnumMIDIDriverModel** out) PURE;
};
QK_IID_OF(IMIDIClasses);

// The helper's relays take their callers' arguments unchanged; the gated ones have these shapes.
struct IMIDIClassHostHelper : IUnknown {
  STDMETHOD(SetHost)(IMIDIClassHostHelper* host) PURE;
  STDMETHOD(Relay1)(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) PURE;
  STDMETHOD(Relay2)(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) PURE;
  STDMETHOD(Relay3)(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) PURE;
  STDMETHOD(Relay4)(DWORD a, ULONGLONG b) PURE;
  STDMETHOD(Relay5)(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) PURE;
  STDMETHOD(Relay6)(DWORD a, ULONGLONG b, double c) PURE;
  STDMETHOD(Relay7)(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) PURE;
  STDMETHOD(Relay8)(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) PURE;
  STDMETHOD(Relay9)(DWORD a, ULONGLONG b, DWORD c, DWORD d) PURE;
  STDMETHOD(Relay10)(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) PURE;
  STDMETHOD(Relay11)(DWORD a, ULONGLONG b, ULONGLONG c, ULONGLONG d) PURE;
  STDMETHOD(Relay12)(ULONGLONG a, DWORD b, ULONGLONG c, ULONGLONG d) PURE;
  STDMETHOD(Relay13)(ULONGLONG a, ULONGLONG b, IUnknown* object, ULONGLONG d) PURE;
};
QK_IID_OF(IMIDIClassHostHelper);

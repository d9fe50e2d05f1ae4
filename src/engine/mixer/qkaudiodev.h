// The audio device interfaces the mixer drives: the class registry, a driver class, a
// multi-channel driver device, playback and record devices, their enumerators and callbacks.
// The device classes themselves (wave devices, driver libraries) live with the devices; the
// mixer comes first in the subsystem order, so the interfaces they implement are declared here.
//
// Names and argument lists are the devices' own. Positions the devices leave unnamed but the
// mixer calls carry the mixer's name for them (IAudioDevice 4, 5, 8, 10, 22); positions
// neither side calls are ReservedN (E_NOTIMPL unless overridden). Where the mixer passes more
// arguments than a device takes (IAudioClass 27 and 29, IAudioOut 18 and 20), the devices'
// lists stand and the mixer passes those.
#pragma once

#include "base/qkmetric.h"
#include "base/qkprogress.h"
#include "engine/mixer/qkmixerdefs.h"

struct IAudioOut;
struct IAudioIn;
struct IAudioDevice;
struct IAudioClass;

// Called by a driver class around every processing period (messages 15 and 16) and for its
// notices. Context: the value given to Open.
typedef HRESULT (*AudioClassCallback)(IAudioClass* audioClass, DWORD message, ULONGLONG context, ULONGLONG argument,
                                      void* data);
// Called by a playback device for every buffer it needs (message 2) and its notices, and by a
// record device with each recorded buffer (message 960; index 0, the last two arguments 0).
typedef LONGLONG (*AudioDeviceCallback)(IUnknown* device, DWORD message, ULONGLONG context, DWORD bufferIndex,
                                        void* data, DWORD framesRequested, DWORD framesFree, ULONGLONG reserved);
// Called by a multi-channel driver device with its events (messages 0 to 28).
typedef HRESULT (*AudioDeviceEventCallback)(IAudioDevice* sender, DWORD message, ULONGLONG context,
                                            ULONGLONG argument, void* data);

// Position reads on one thread for one instant of the process clock: while `on`, a
// wave device whose driver runs on that clock reports its position at that instant and counts
// the read in `exact`; a device with a clock of its own reads as always and counts nothing.
struct QkPositionInstant {
  bool on = false;
  ULONGLONG instant = 0;
  int exact = 0;
};
QkPositionInstant& QkThreadPositionInstant();
// The frames of an open wave handle at the thread's instant (counted as exact), or false.
bool QkWavePositionAtInstant(BOOL input, HANDLE wave, ULONGLONG* frames);

// ---- enumerators --------------------------------------------------------------------------------
// Next(1, out, null): S_OK with one counted device, another answer at the end.
struct IEnumAudioOut : IUnknown {
  STDMETHOD(Next)(ULONG count, IAudioOut** devices, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
};
QK_INTERFACE_ID(IEnumAudioOut, 0x7B72AFB3, 0xBC12, 0x11D0, 0x96, 0x5E, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);

struct IEnumAudioIn : IUnknown {
  STDMETHOD(Next)(ULONG count, IAudioIn** devices, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
};
QK_INTERFACE_ID(IEnumAudioIn, 0x2D47F8CD, 0xBCB9, 0x11D0, 0x96, 0x5E, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);

struct IEnumAudioDevs : IUnknown {
  STDMETHOD(Next)(ULONG count, IAudioDevice** devices, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
};
QK_INTERFACE_ID(IEnumAudioDevs, 0xC2EEE26E, 0xE884, 0x422F, 0x8F, 0xD9, 0xDE, 0xC6, 0xFE, 0x3C, 0xF9, 0x3E);

struct IEnumAudioClasses : IUnknown {
  STDMETHOD(Next)(ULONG count, IAudioClass** classes, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
};

// ---- playback device ----------------------------------------------------------------------------
// Told of a playback device's changes; results are ignored.
struct IAudioOutNotify : IUnknown {
  STDMETHOD(OnOpened)(IAudioOut* device, ULONGLONG cookie) PURE;
  STDMETHOD(OnClosed)(IAudioOut* device, ULONGLONG cookie) PURE;
  STDMETHOD(OnStarted)(IAudioOut* device, LONGLONG startTime, ULONGLONG cookie) PURE;
  STDMETHOD(OnCued)(IAudioOut* device, LONGLONG zero, ULONGLONG cookie) PURE;
  STDMETHOD(OnStopped)(IAudioOut* device, LONGLONG zero, ULONGLONG cookie) PURE;
  STDMETHOD(OnPropertyChanged)(IAudioOut* device, DWORD zero1, DWORD zero2, ULONGLONG cookie) PURE;
  STDMETHOD(OnWoke)(IAudioOut* device, ULONGLONG cookie, DWORD command) PURE;
};

struct IAudioOut : IUnknown {
  STDMETHOD(Reserved3)() { return E_NOTIMPL; }
  STDMETHOD(Reserved4)() { return E_NOTIMPL; }
  STDMETHOD(AdviseSink)(IAudioOutNotify* sink, ULONGLONG cookie, DWORD* id) PURE;  // 5
  STDMETHOD(UnadviseSink)(DWORD id) PURE;
  STDMETHOD(Reserved7)() { return E_NOTIMPL; }
  STDMETHOD(Reserved8)() { return E_NOTIMPL; }
  STDMETHOD(GetLabel)(LPWSTR buffer, DWORD size) PURE;  // 9
  STDMETHOD(SetLabel)(LPCWSTR text) PURE;
  STDMETHOD(GetExtraText)(LPWSTR buffer, DWORD size) PURE;
  STDMETHOD(GetDisplayName)(LPWSTR buffer, DWORD size) PURE;  // 12
  STDMETHOD(SetDisplayName)(LPCWSTR text) PURE;
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD size) PURE;
  STDMETHOD(GetChannelNames)(LPWSTR left, DWORD leftSize, LPWSTR right, DWORD rightSize) PURE;  // 15
  STDMETHOD(SetChannelNames)(LPCWSTR left, LPCWSTR right) PURE;
  STDMETHOD(GetDefaultChannelNames)(LPWSTR left, DWORD leftSize, LPWSTR right, DWORD rightSize) PURE;
  STDMETHOD(IsFormatSupported)(const WAVEFORMATEX* format) PURE;  // 18
  // 19: with buffers null the device decides its buffer count from the latency (100 ns) and
  // calls the callback with message 2 for every buffer it needs filled.
  STDMETHOD(Open)(const WAVEFORMATEX* format, void** buffers, DWORD* frames, DWORD* count, LONGLONG* latency,
                  AudioDeviceCallback callback, ULONGLONG context) PURE;
  STDMETHOD(Close)() PURE;                   // 20
  STDMETHOD(Start)(DWORD startTimeMs) PURE;  // 21
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Cue)() PURE;                     // 23
  STDMETHOD(Write)(void* data, DWORD frames) PURE;
  STDMETHOD(GetPositionFrames)(ULONGLONG* frames) PURE;  // 25
  STDMETHOD(GetPositionTime)(LONGLONG* time) PURE;
  // 27: a statistic of the device by selector (the mixer's device statistics pass it through).
  STDMETHOD(GetStatistic)(LONGLONG* value, DWORD selector) {
    (void)selector;
    if (value) *value = 0;
    return E_NOTIMPL;
  }
  STDMETHOD(GetRenderedTime)(LONGLONG* time) PURE;      // 28
  STDMETHOD(GetPlayedFrames)(ULONGLONG* frames) PURE;    // 29
  STDMETHOD(SetRate)(double ratio) PURE;
  STDMETHOD(GetMeasuredRate)(double* rate, ULONGLONG* frames) PURE;
  STDMETHOD(SetLatency)(LONGLONG latency) PURE;          // 32
  STDMETHOD(GetLatency)(LONGLONG* latency) PURE;
  STDMETHOD(GetProperty)(DWORD id, DWORD* value) PURE;   // 34
  STDMETHOD(SetProperty)(DWORD id, const DWORD* value) PURE;
  STDMETHOD(SetSyncMaster)(IAudioOut* master) PURE;      // 36
  STDMETHOD(SetReferenceClock)(IReferenceClock* clock) PURE;
  STDMETHOD(Reserved38)() { return E_NOTIMPL; }
};
QK_INTERFACE_ID(IAudioOut, 0x9F5A3689, 0xBC04, 0x11D0, 0x96, 0x5E, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);

// ---- record device ------------------------------------------------------------------------------
struct IAudioIn : IUnknown {
  STDMETHOD(Reserved3)() { return E_NOTIMPL; }
  STDMETHOD(Reserved4)() { return E_NOTIMPL; }
  STDMETHOD(GetLabel)(LPWSTR buffer, DWORD size) PURE;  // 5
  STDMETHOD(SetLabel)(LPCWSTR text) PURE;
  STDMETHOD(GetExtraText)(LPWSTR buffer, DWORD size) PURE;
  STDMETHOD(GetDisplayName)(LPWSTR buffer, DWORD size) PURE;  // 8
  STDMETHOD(SetDisplayName)(LPCWSTR text) PURE;
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD size) PURE;
  STDMETHOD(GetChannelNames)(LPWSTR left, DWORD leftSize, LPWSTR right, DWORD rightSize) PURE;  // 11
  STDMETHOD(SetChannelNames)(LPCWSTR left, LPCWSTR right) PURE;
  STDMETHOD(GetDefaultChannelNames)(LPWSTR left, DWORD leftSize, LPWSTR right, DWORD rightSize) PURE;
  STDMETHOD(GetInfoWord)(DWORD* value) PURE;  // 14
  STDMETHOD(Reserved15)() { return E_NOTIMPL; }
  STDMETHOD(Reserved16)() { return E_NOTIMPL; }
  STDMETHOD(Reserved17)() { return E_NOTIMPL; }
  STDMETHOD(Reserved18)() { return E_NOTIMPL; }
  STDMETHOD(Reserved19)() { return E_NOTIMPL; }
  STDMETHOD(Reserved20)() { return E_NOTIMPL; }
  // 21: one 32-bit value per channel (the float peak's bits).
  STDMETHOD(GetPeaks)(DWORD* peaks) PURE;
  STDMETHOD(IsFormatSupported)(const WAVEFORMATEX* format) PURE;  // 22
  STDMETHOD(Reserved23)() { return E_NOTIMPL; }
  STDMETHOD(Open)(const WAVEFORMATEX* format, LONGLONG latency, AudioDeviceCallback callback,
                  ULONGLONG context) PURE;  // 24
  STDMETHOD(Reserved25)() { return E_NOTIMPL; }
  STDMETHOD(Close)() PURE;  // 26
  STDMETHOD(Start)() PURE;
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Prime)() PURE;  // 29: cue
  STDMETHOD(AddBuffer)(void* data, DWORD frames) PURE;
  STDMETHOD(GetPositionTime)(LONGLONG* time) PURE;
  STDMETHOD(GetPositionFrames)(ULONGLONG* frames) PURE;  // 32
  STDMETHOD(Reserved33)() { return E_NOTIMPL; }
  STDMETHOD(GetBufferPeriod)(LONGLONG* period) PURE;    // 34
  STDMETHOD(GetProperty)(DWORD id, DWORD* value) PURE;   // 35
  STDMETHOD(SetProperty)(DWORD id, const DWORD* value) PURE;
};
QK_INTERFACE_ID(IAudioIn, 0x9F5A3688, 0xBC04, 0x11D0, 0x96, 0x5E, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);

// ---- driver class -------------------------------------------------------------------------------
struct IAudioClass : IUnknown {
  STDMETHOD(SetSettingsKey)(HQKMETRIC settings) PURE;  // 3
  STDMETHOD(Reserved4)() { return E_NOTIMPL; }
  STDMETHOD(GetClassKind)(DWORD* kind) PURE;            // 5
  STDMETHOD(GetName)(LPWSTR buffer, DWORD size) PURE;
  STDMETHOD(GetDeviceCounts)(DWORD* outputs, DWORD* inputs) PURE;  // 7
  STDMETHOD(Reserved8)() { return E_NOTIMPL; }
  STDMETHOD(Reserved9)() { return E_NOTIMPL; }
  STDMETHOD(SetUserData)(ULONGLONG value) PURE;         // 10: the mixer stores the host window
  STDMETHOD_(ULONGLONG, GetUserData)() PURE;
  STDMETHOD(SetClassThreadMode)(BOOL on) PURE;          // 12
  STDMETHOD(UsesDeviceThreads)() PURE;
  STDMETHOD(ResetMultiPass)(DWORD ignored) PURE;        // 14
  STDMETHOD(Reserved15)() { return E_NOTIMPL; }
  STDMETHOD(AcquireDevices)() PURE;                     // 16
  STDMETHOD(ReleaseDevices)() PURE;
  STDMETHOD(EnumerateDevices)() PURE;
  STDMETHOD(SetBufferInfo)(LONGLONG period, LONG count) PURE;  // 19
  STDMETHOD(GetBufferInfo)(LONGLONG* period, DWORD* count) PURE;
  STDMETHOD(Open)(const WAVEFORMATEX* format, AudioClassCallback callback, ULONGLONG context) PURE;  // 21
  STDMETHOD(Close)() PURE;
  STDMETHOD(Start)() PURE;                              // 23
  STDMETHOD(Stop)() PURE;
  STDMETHOD(StartService)() PURE;                       // 25
  STDMETHOD(StopService)() PURE;
  STDMETHOD(StartOutputService)() PURE;                 // 27
  STDMETHOD(StopOutputService)() PURE;
  STDMETHOD(PauseOutputService)() PURE;                 // 29
  STDMETHOD(GetPositionTime)(LONGLONG* time) PURE;
  STDMETHOD(GetPositionFrames)(ULONGLONG* frames) PURE; // 31
  STDMETHOD(CreatePropertyPage)(REFIID riid, void** page) PURE;
  STDMETHOD(EnumDevices)(IEnumAudioDevs** devices) PURE;
  STDMETHOD(EnumInputs)(IEnumAudioIn** inputs) PURE;    // 34
  STDMETHOD(EnumOutputs)(IEnumAudioOut** outputs) PURE;
  STDMETHOD(Reserved36)() { return E_NOTIMPL; }
};
QK_IID_OF(IAudioClass);

// ---- class registry -----------------------------------------------------------------------------
typedef HRESULT (*AudioClassesNotifyProc)(DWORD message, ULONGLONG context, void* data, DWORD size);
// The payload of the registry's notification (message 16, 16 bytes), which it raises when the
// system's audio devices change (devices came or went): what the host needs to rebuild its choice.
#define QKAUDIOCLASSES_DEVICES_CHANGED 1u
struct tQKAUDIOCLASSESNOTIFY {
  DWORD dwEvent;     // QKAUDIOCLASSES_DEVICES_CHANGED
  DWORD dwOutputs;   // the system's playback devices now
  DWORD dwInputs;    // the system's record devices now
  DWORD dwReserved;  // 0
};
static_assert(sizeof(tQKAUDIOCLASSESNOTIFY) == 16);

struct IAudioClasses : IUnknown {
  STDMETHOD(SetSettingsHandle)(HQKMETRIC settings) PURE;  // 3
  STDMETHOD(Init)(DWORD flags, IQkProgress* progress) PURE;
  STDMETHOD(Reserved5)() { return E_NOTIMPL; }
  STDMETHOD(Reserved6)() { return E_NOTIMPL; }
  STDMETHOD(SetNotify)(AudioClassesNotifyProc callback, ULONGLONG context) PURE;  // 7
  STDMETHOD(EnumClasses)(IEnumAudioClasses** classes) PURE;
  STDMETHOD(Reserved9)() { return E_NOTIMPL; }
  STDMETHOD(EnumInputs)(IEnumAudioIn** inputs) PURE;     // 10
  STDMETHOD(EnumOutputs)(IEnumAudioOut** outputs) PURE;  // 11
};
QK_IID_OF(IAudioClasses);

// ---- multi-channel driver device ----------------------------------------------------------------
struct IAudioDevice : IUnknown {
  STDMETHOD(Reserved3)() { return E_NOTIMPL; }
  STDMETHOD(ForwardSetting)(ULONGLONG a, ULONGLONG c) PURE;  // 4
  STDMETHOD(Notify)() PURE;                               // 5
  STDMETHOD(Enable)() PURE;                               // 6: before the outputs are enumerated
  STDMETHOD(Disable)() PURE;                              // 7: before the mixer lets the device go
  STDMETHOD(GetRebuildFlags)(DWORD* flags) PURE;          // 8
  STDMETHOD(IsDisabled)() PURE;
  STDMETHOD(HasInputs)() PURE;                            // 10
  STDMETHOD(SetUserData)(ULONGLONG value) PURE;           // 11: the mixer stores the host window
  STDMETHOD_(ULONGLONG, GetUserData)() PURE;
  STDMETHOD(SetChannelMask)(DWORD mask) PURE;             // 13
  STDMETHOD_(DWORD, GetChannelMask)() PURE;
  STDMETHOD(GetClassKind)(DWORD* kind) PURE;              // 15
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD size) PURE;
  STDMETHOD(GetPortCounts)(DWORD* outputs, DWORD* inputs) PURE;  // 17
  STDMETHOD(GetBufferSettings)(LONGLONG* duration, DWORD* count) PURE;
  STDMETHOD(SetBufferDuration)(LONGLONG duration, LONG count) PURE;  // 19
  STDMETHOD(GetBufferFrames)(DWORD* a, DWORD* b, DWORD* c, DWORD* d) PURE;
  STDMETHOD(Reserved21)() { return E_NOTIMPL; }
  STDMETHOD(QueryRecordOffset)(DWORD which) PURE;        // 22: negative: none
  STDMETHOD(Open)(const WAVEFORMATEX* format, AudioDeviceEventCallback callback, ULONGLONG context) PURE;  // 23
  STDMETHOD(Close)() PURE;
  STDMETHOD(OpenDevice)() PURE;                           // 25
  STDMETHOD(CloseDevice)() PURE;
  STDMETHOD(StartImmediate)() PURE;                       // 27
  STDMETHOD(StopImmediate)() PURE;
  STDMETHOD(Start)() PURE;                                // 29
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Cue)() PURE;                                  // 31
  STDMETHOD(GetPositionTime)(LONGLONG* time, DWORD* valid) PURE;
  STDMETHOD(GetCounter)(LONGLONG* value, DWORD selector) PURE;  // 33
  STDMETHOD(GetPositionBytes)(LONGLONG* bytes) PURE;
  STDMETHOD(CreatePropertyPage)(REFIID riid, void** page) PURE;  // 35
  STDMETHOD(EnumInputs)(IEnumAudioIn** inputs) PURE;      // 36
  STDMETHOD(EnumOutputs)(IEnumAudioOut** outputs) PURE;   // 37
};
QK_IID_OF(IAudioDevice);

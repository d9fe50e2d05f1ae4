// The host's plain functions over the engine: one process-wide transport (Transport_*) with the
// kernel's own transport client, and the active mixer with the mixer manager (Mixer_*).
//
// The process-wide transport, mixer manager and active mixer are held under one short lock; each
// function works on counted references it takes there, so that a host thread replacing or
// releasing them never pulls an object from under another thread's call.
//
// What a host must do and may not do:
// - Every host thread that calls the engine first calls CoInitializeEx(nullptr,
//   COINIT_MULTITHREADED); Transport_Init with MIDI driver models in its mixer flags (0xFF000)
//   fails without it (CO_E_NOTINITIALIZED).
// - These functions and the mixer's and busses' interfaces may be called from any host thread and
//   from the transport's messages (the host's transport callback runs on the transport's thread;
//   it may call Transport_Cleanup, also while another thread is in Transport_Init). Bus edits,
//   opening and closing the devices, attaching the host and the transport's starts and stops run
//   one at a time: a call waits for another thread's that is under way.
// - The render callbacks (the host callback's render messages, the send-mix callback of
//   _tmixerhost.ullHostLink3) run on the devices' threads: they answer at once and call nothing
//   above, nor anything that waits for a control thread. Send levels are the host's to apply in
//   the send-mix callback; without one, sends are not mixed.
// - With the automatic clock (QK_CLOCK=auto) every thread that has waited in the layer counts:
//   the clock jumps only while all of them wait. A host thread need not register; one that waits
//   outside the layer (a std::thread::join, a condition variable) after it has waited in it holds
//   the clock until the layer leaves it out (5 s), so a host waits with the layer's Sleep and
//   WaitForSingleObject.
#pragma once

#include "engine/manager/qkmixermanager.h"
#include "engine/manager/qkmixerprops.h"
#include "engine/mixer/qkgraphwrapper.h"
#include "engine/mixer/qkmidiif.h"
#include "engine/mixer/qkmixer.h"
#include "engine/transport/qktransport.h"

// ---- transport -----------------------------------------------------------------------------------
QK_API HRESULT Transport_Init(QKTRANSPORTCALLBACK callback, ULONGLONG context, DWORD flags, DWORD mixerFlags,
                              HQKMETRIC settings, IQkProgress* progress);
QK_API HRESULT Transport_Cleanup();
QK_API HRESULT Transport_SetClientContext(QKTRANSPORTCALLBACK callback, ULONGLONG context);
QK_API HRESULT Transport_SetAppGUIThreadID(DWORD threadId);
QK_API HRESULT Transport_QueryInternalInterface(REFIID riid, void** out);
QK_API HRESULT Transport_SetPrefs();
QK_API HRESULT Transport_GetPrefs();
QK_API HRESULT Transport_ToggleListenToMTC(int on);
QK_API HRESULT Transport_ToggleGenerateMTC();
QK_API HRESULT Transport_ToggleGenerateMIDI();
QK_API HRESULT Transport_SuspendEx();
QK_API HRESULT Transport_ResumeEx(LONG value);
QK_API HRESULT Transport_StartPreview(LONGLONG start, LONGLONG length, _tag_looppoint* loop, double rate);
QK_API HRESULT Transport_StopPreview(DWORD flags, LONG restartMonitor);
QK_API HRESULT Transport_SeekPreview(LONGLONG position, LONGLONG end, LONGLONG loopStart, LONGLONG loopLength,
                                     LONG loopEnabled);
QK_API HRESULT Transport_SetPreviewLength(LONGLONG length);
QK_API LONGLONG Transport_GetPreviewPos();
QK_API HRESULT Transport_StartMIDIPreview(LONGLONG start, LONGLONG length, _tag_looppoint* loop);
QK_API HRESULT Transport_StopMIDIPreview();
QK_API HRESULT Transport_SeekMIDIPreview(LONGLONG position, LONGLONG end, LONGLONG loopStart, LONGLONG loopLength,
                                         LONG loopEnabled);
QK_API HRESULT Transport_StartRecMonitor(LONG midiOnly);
QK_API HRESULT Transport_StopRecMonitor(LONG midiOnly);
QK_API HRESULT Transport_StartRec(DWORD flags, LONGLONG start, LONGLONG length, LONGLONG recordStart,
                                  LONGLONG recordLength, LONG loopRecord, LONG closeOnFailure);
QK_API HRESULT Transport_StopRec(LONG alsoPlayback, LONG ignored, LONG midi);
QK_API HRESULT Transport_Seek(DWORD flags, LONGLONG position, LONGLONG length, _tag_looppoint* loop);
QK_API HRESULT Transport_SetCurrentPos(LONGLONG position);
QK_API LONGLONG Transport_GetRecPos();
QK_API double Transport_GetRate();
QK_API HRESULT Transport_SetRate(double rate, DWORD flags);
QK_API HRESULT Transport_SetLength(LONGLONG length);
QK_API LONGLONG Transport_GetLength();
// The status word (0 without transport).
QK_API DWORD Transport_GetStatus();
QK_API HRESULT Transport_SetTempo(DWORD tempo);
QK_API HRESULT Transport_SetOffset(LONGLONG offset);
QK_API HRESULT Transport_SetMetric(DWORD id, void* value);
QK_API HRESULT Transport_GetMetric(DWORD id, void* value);
QK_API HRESULT Transport_EnumMIDIIn(IEnumMIDIIn** out);
QK_API HRESULT Transport_EnumMIDIOut(IEnumMIDIOut** out);
QK_API HRESULT Transport_CanEnableExternalSync(DWORD kind);
QK_API HRESULT Transport_EnableExternalSync(DWORD enable, DWORD kind);
QK_API HRESULT Transport_CanGenerateSync(DWORD kind);
QK_API HRESULT Transport_GenerateSync(DWORD enable, DWORD kind);
QK_API HRESULT Transport_GetSMPTE_MTC(DWORD source, DWORD* format, LONG* flag, LONGLONG* position);
QK_API HRESULT Transport_ResumeListenForSync();
// Status tests: waits out a stop in progress (pumping a GUI thread's queue) and answers whether
// the play path runs; whether a preview runs; whether input monitoring runs.
QK_API BOOL Transport_WaitWhileChanging();
QK_API BOOL Transport_IsRunning();
QK_API BOOL Transport_IsMonitoring();
// The kernel's client of the transport.
QK_API HRESULT TransportClientCallback(IQKTransport* transport, DWORD message, DWORD* flags, ULONGLONG context,
                                       LONGLONG* position, HRESULT reason);
// The device mask a start with these flags asks the mixer to open (0x1 playback, 0x2 record, 0x40
// monitor, 0x30 MIDI).
DWORD QkTransport_DeviceMask(DWORD flags);

// ---- mixer ---------------------------------------------------------------------------------------
// Mixer_GetOutputDevicePeak, Mixer_GetOutputDeviceRange, Mixer_SetOutputDeviceGain,
// Mixer_GetOutputDeviceGain and Mixer_GetDriverModelandName are declared with the mixer
// (engine/mixer/qkmixer.h).
QK_API HRESULT Mixer_Init(DWORD flags, HQKMETRIC settings);
QK_API HRESULT Mixer_SetActive(IQKMixer* mixer);
QK_API HRESULT Mixer_SetActive(_tmixerprops* props, int a, int b, int c, int d, int e);
QK_API HRESULT Mixer_SetConfiguration(_tmixerprops* props);
QK_API HRESULT Mixer_UpdateConfiguration(_tmixerprops* props, int a, int b);
QK_API HRESULT Mixer_UpdateAll();
QK_API void Mixer_DummbyCall();
QK_API HRESULT Mixer_EnumDriverModels(IEnumDriverModel** out);
QK_API HRESULT Mixer_GetDriverModel(AUDIODRVMODEL kind, LPCWSTR name, IMixerDriverModel** out);
QK_API HRESULT Mixer_GetName(LPWSTR name, DWORD chars);
QK_API EMIXERTYPE Mixer_GetMixerType(IQKMixer* mixer);
QK_API HRESULT Mixer_GetConfiguration(EMIXERTYPE* type, DWORD* channels, DWORD* outputPairs, DWORD* subBusses,
                                      DWORD* fxBusses);
QK_API BOOL Mixer_IsSurroundType(IQKMixer* mixer);
QK_API BOOL Mixer_IsPlayPrepared();
QK_API HRESULT Mixer_GetCirbufFillRatios(double* ratios, DWORD* count);
QK_API LONG Mixer_NumBusTypePorts(EBUSTYPE type);
QK_API LONG Mixer_GetNumHardwareBuses(IQKMixer* mixer);
QK_API LONG Mixer_GetNumMainBuses();
QK_API LONG Mixer_GetNumSubBuses();
QK_API HRESULT Mixer_EnumHardwareBus(IQKMixerIn** out, LONG index);
QK_API HRESULT Mixer_GetOutDevice(IQKMixerOut** out, EBUSTYPE type, DWORD index);
QK_API HRESULT Mixer_GetMainBusRouting(DWORD* values, DWORD* count);
QK_API HRESULT Mixer_GetPreviewPort(LONG& port);
QK_API HRESULT Mixer_SetMetronomeOnPreview(BOOL on);
QK_API HRESULT Mixer_GetMetronomeOnPreview();
QK_API HRESULT Mixer_AssignMetronomePort(IQKMixer* ignored, DWORD port);
QK_API void Mixer_FlushAll();
QK_API void Mixer_FlushBus(DWORD bus, LONGLONG start, LONGLONG end);
QK_API HRESULT Mixer_StartRecMonitor(DWORD ignored);
QK_API HRESULT Mixer_StopRecMonitor(DWORD ignored);
QK_API HRESULT Mixer_TestRouting(DWORD* routing, DWORD count);
QK_API HRESULT Mixer_TestMixerSettings(_tmixerprops* props);
QK_API HRESULT Mixer_TestPreviewPortSettings(WAVEFORMATEX* format);
QK_API HRESULT Mixer_TestArmedRecordPorts(_tmixerprops* props);
QK_API HRESULT Mixer_TestPreviewPortAssignment(DWORD port);
QK_API HRESULT Mixer_QueryAudioInterface(REFIID riid, void** out);
QK_API HRESULT Mixer_CreateBusRenderStream2(IQkReadAudioStream** out, DWORD selector, DWORD flags, LONGLONG start,
                                            LONGLONG end, QkMixStreamCallback callback, WAVEFORMATEX* format,
                                            DWORD value, LONGLONG cookie);

// ---- effect chains, FX busses, MIDI ports and preferences -----------------------------------------
// Without an active mixer: the FX functions answer S_FALSE (counts 0, Mixer_CanAddFXBus S_OK), the
// MIDI port functions E_UNEXPECTED (counts -1, MIDIMixer_EnumMixerMIDIIn E_NOINTERFACE), the
// preference functions E_UNEXPECTED; the activation functions need only the mixer manager.
// Mixer_SetMixerPrefs is the mixer's (engine/mixer/qkmixer.h).
QK_API HRESULT Mixer_CreateGraph(IQKGraphBuilder** out);
QK_API HRESULT Mixer_RemoveAllFXSends(IQKMixer* mixer);
QK_API LONG Mixer_GetNumFXPortAssigments();
QK_API HRESULT Mixer_GetValidFXPortAssigment(IQKMixerIn** out, LONG index);
QK_API HRESULT Mixer_GetValidFXPortAssigmentName(LPWSTR name, DWORD chars, LONG index);
QK_API HRESULT Mixer_SetFXBusAssignment(LONG fxBus, LONG target);
QK_API HRESULT Mixer_GetFXBusAssignment(LONG fxBus, LONG* target);
QK_API HRESULT Mixer_CanAddFXBus();
QK_API HRESULT MIDIMixer_GetActiveMIDIPorts(DWORD kind, int input, int* flags, LONG* count);
QK_API HRESULT MIDIMixer_SetActiveMIDIPorts(DWORD kind, int input, int* flags, LONG count);
QK_API HRESULT MIDIMixer_EnumMixerMIDIIn(IEnumMIDIMixerIn** out);
QK_API HRESULT MIDIMixer_EnumMixerMIDIOut(IEnumMIDIMixerOut** out);
QK_API LONG MIDIMixer_NumInPorts(DWORD kind);
QK_API LONG MIDIMixer_NumOutPorts(DWORD kind);
// Both index the enabled playback ports (the ports that play to MIDI outputs).
QK_API HRESULT MIDIMixer_GetOutPortName(LONG index, LPWSTR name, DWORD chars);
QK_API HRESULT MIDIMixer_GetOutPortProps(LONG index, DWORD* kind, LPWSTR name, DWORD chars);
QK_API HRESULT Mixer_MIDISetInputThru(DWORD value);
QK_API HRESULT Mixer_SetPref(DWORD id, void* value);
QK_API HRESULT Mixer_GetPref(DWORD id, void* value);

// The output activation of every MIDI model in the settings given to Mixer_Init (key "MIDI", a
// subkey per model): 1 when the key could be opened. Mixer_Init loads it; a change of the output
// activation through MIDIMixer_SetActiveMIDIPorts saves it.
int SaveMIDIPortActivation();
int LoadMIDIPortActivation();
void QkMixer_SetMIDISettings(HQKMETRIC settings);
// The activation flags named by a stored list of `chars` characters (names each terminated, an
// empty name at the end): a flag for every name `find` places below `count`; the first flag when
// none is found.
QK_API void QkMIDIActivationFromList(const WCHAR* list, DWORD chars, DWORD* flags, DWORD count,
                              DWORD (*find)(void* context, const WCHAR* name), void* context);

// Attaches the mixer to the MIDI host helper of the process's mixer manager (null detaches), which
// gates the MIDI driver classes' host calls with it. Mixer_SetActive does it.
void QkEngine_AttachMIDIHostMixer(IQKMixer* mixer);

// Installs the engine's factories (the mixer manager of a transport, the class registry of a
// mixer built on neither class nor device). Transport_Init does it; the library's start-up too.
void QkEngine_InstallFactories();

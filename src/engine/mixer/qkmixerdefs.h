// Shared definitions of the mixing engine: interface identifiers, bus and mixer kinds, and the
// records the mixer, its busses, the devices and the transport pass between each other.
//
// Layout and naming choices (every later header of the engine follows them):
// - One record, one name. Where the mixer object's callers and the render paths describe the same
//   record or call differently, the code that builds the thing names it and lays it out; the
//   other side reads it under that name.
// - The device time record is tQKDEVTIMEINFO, 200 bytes, laid out as the render paths read it;
//   the fill request of a playback device passes that same record (no second declaration).
//   Offsets only the fill request names (loop start and length at 136/144, the loop flag at 156)
//   are fields of the same record; where the two read one offset differently (168, 192), the
//   render paths' reading is the field's name.
// - The render, meter and monitor calls the mixer makes on its busses are the render paths'
//   calls under the render paths' names; the mixer has no second set of names for them.
// - The loop record _tag_looppoint lives here, not with the transport: the mixer comes first in
//   the subsystem order and both the transport and the loop functions include it from here.
// - Interfaces that outside libraries implement (the driver-model device, soft synths) are
//   declared by table position: every position up to the last one used has a slot, and slots
//   the engine does not call are named ReservedN and answer E_NOTIMPL unless overridden.
// - Every record that crosses into outside code has static_asserts on its size and each offset
//   given for it; widths are fixed-size types (never long).
// - The input record of a send target (40 bytes) is tQKINPUTRECORD; the render paths' "sender
//   record" is the same record. A sender's list of its targets is its send list.
// - Mixer type 2 is MIXERTYPE_SURROUND; the render streams' "multichannel mixer" is that type.
// - The host callback record _tmixercb holds both loop records: the record range (the loop the
//   main render folds through) and the play loop (preview bus and transport run).
// - The host's record-data callback is the client callback of _tmixerhost, one callback of one
//   signature (QkMixerClientCallback); its "two forms" are its message codes.
// - IQKMixerIn operations 125 to 128 carry the render paths' names: Render, RenderSurroundPair,
//   RenderMonitorSplit, RenderMonitor; operations 64 to 69 the meters' names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/qkwin.h"

// ---- interface identifiers ----------------------------------------------------------------------
QK_GUID(IID_IQKMixer, 0xCBBB1D74, 0x20B9, 0x11D1, 0x82, 0x6D, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);
QK_GUID(IID_IQKMixerIn, 0xCBBB1D75, 0x20B9, 0x11D1, 0x82, 0x6D, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);
QK_GUID(IID_IQKMixerOut, 0xCBBB1D76, 0x20B9, 0x11D1, 0x82, 0x6D, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);
QK_GUID(IID_IQKMixerDataProvider, 0x8F137177, 0x9513, 0x4B9C, 0xA6, 0xC3, 0xF5, 0xC4, 0x7B, 0x2F, 0x95, 0xCE);
QK_GUID(IID_IQKMixerHost, 0xAE122B30, 0xD467, 0x4A32, 0xA0, 0xB5, 0x02, 0x48, 0xEA, 0x14, 0xDC, 0x3F);
QK_GUID(IID_IAudioClasses, 0x9F5A368D, 0xBC04, 0x11D0, 0x96, 0x5E, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);
QK_GUID(IID_IAudioClass, 0x9F5A368A, 0xBC04, 0x11D0, 0x96, 0x5E, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);
QK_GUID(IID_IAudioDevice, 0x9F5A368C, 0xBC04, 0x11D0, 0x96, 0x5E, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);
QK_GUID(IID_IMIDIIn, 0x898650FC, 0xC878, 0x11D0, 0x96, 0xB5, 0xA0, 0xF6, 0x57, 0x00, 0x00, 0x00);

// ---- kinds --------------------------------------------------------------------------------------
// The kind of a bus (the values the transport and the host see; the constants' names are the
// mixer's: 2 is the master, 3 a main bus, 8 the output ports of a host).
enum EBUSTYPE : int32_t {
  BUSTYPE_HARDWARE = 1,
  BUSTYPE_MASTER = 2,
  BUSTYPE_MAIN = 3,
  BUSTYPE_FX = 4,
  BUSTYPE_SYNTH = 5,  // also the Preview Synth and the Metronome Synth
  BUSTYPE_PREVIEW = 7,
  BUSTYPE_OUTPUT_PORTS = 8,
  BUSTYPE_INPUT = 11,
};
static_assert(sizeof(EBUSTYPE) == 4);

// The kind of a mixer: 1 stereo and 2 surround (multichannel) can be created; 2 to 5 are
// surround kinds; 7 means no mixer.
enum EMIXERTYPE : int32_t {
  MIXERTYPE_STEREO = 1,
  MIXERTYPE_SURROUND = 2,
  MIXERTYPE_NONE = 7,
};
static_assert(sizeof(EMIXERTYPE) == 4);

// ---- the loop record ----------------------------------------------------------------------------
// The play loop and the record range: start and length in 100-ns units and in frames of the
// mixer's rate; the end is start + length in either unit.
struct _tag_looppoint {
  LONGLONG rtStart;        // 100 ns
  LONGLONG llStartFrames;  // frames
  LONGLONG rtLength;       // 100 ns
  LONGLONG llLengthFrames; // frames
  DWORD dwReserved;
  DWORD bEnabled;          // non-zero: the loop is on
  BYTE abReserved[24];
};
static_assert(sizeof(_tag_looppoint) == 64);
static_assert(offsetof(_tag_looppoint, rtStart) == 0);
static_assert(offsetof(_tag_looppoint, llStartFrames) == 8);
static_assert(offsetof(_tag_looppoint, rtLength) == 16);
static_assert(offsetof(_tag_looppoint, llLengthFrames) == 24);
static_assert(offsetof(_tag_looppoint, dwReserved) == 32);
static_assert(offsetof(_tag_looppoint, bEnabled) == 36);

// ---- the device time record ---------------------------------------------------------------------
// Filled by a playback device (ours or a driver library's) with each fill request and passed
// through every render call unchanged; it may be absent (null).
#define QKDEVTIME_TEMPO 0x10u       // dTempo valid
#define QKDEVTIME_SIGNATURE 0x20u   // lHostValue1/lHostValue2 valid
#define QKDEVTIME_LOOP 0x40u        // dwHostValue, llHostValue3, llHostValue4 valid
#define QKDEVTIME_POSITION 0x80u    // llSamplePosition valid

struct tQKDEVTIMEINFO {
  DWORD dwReserved0;
  DWORD dwFlags;             // 4: QKDEVTIME_*
  DWORD dwMode;              // 8: handed on with the fill requests of MIDI playback ports (1, 2 or 4)
  DWORD dwReserved12;
  LONGLONG llSamplePosition; // 16: frame position of the buffer's first frame
  LONGLONG llStartTime;      // 24: start and cue time of MIDI playback ports in timing mode 2
  BYTE abReserved32[12];
  DWORD dwSampleRate;        // 44: Hz
  BYTE abReserved48[64];
  double dTempo;             // 112: quarter notes per minute
  LONG lHostValue1;          // 120: time signature, handed to the host
  LONG lHostValue2;          // 124
  DWORD dwTicksPerQuarter;   // 128
  DWORD dwReserved132;
  LONGLONG llLoopStartFrames;  // 136: loop start in frames (mode 1)
  LONGLONG llLoopLengthFrames; // 144: loop length in frames (mode 1)
  DWORD dwHostValue;         // 152: loop enabled (mode 1), handed to the host
  DWORD dwLoopEnabled2;      // 156: loop enabled (mode 2)
  DWORD dwNewLoopPass;       // 160: non-zero: the buffer begins a new pass through the loop
  DWORD dwReserved164;
  LONGLONG llTickPosition;   // 168: tick position of the buffer's first frame
  LONGLONG llHostValue3;     // 176: loop start (mode 2), handed to the host
  LONGLONG llHostValue4;     // 184: loop end (mode 2), handed to the host
  DWORD dwGraphPass;         // 192: non-zero: the monitor renders set the effect graph's pass flag
  DWORD dwReserved196;
};
static_assert(sizeof(tQKDEVTIMEINFO) == 200);
static_assert(offsetof(tQKDEVTIMEINFO, dwFlags) == 4);
static_assert(offsetof(tQKDEVTIMEINFO, dwMode) == 8);
static_assert(offsetof(tQKDEVTIMEINFO, llSamplePosition) == 16);
static_assert(offsetof(tQKDEVTIMEINFO, llStartTime) == 24);
static_assert(offsetof(tQKDEVTIMEINFO, dwSampleRate) == 44);
static_assert(offsetof(tQKDEVTIMEINFO, dTempo) == 112);
static_assert(offsetof(tQKDEVTIMEINFO, lHostValue1) == 120);
static_assert(offsetof(tQKDEVTIMEINFO, lHostValue2) == 124);
static_assert(offsetof(tQKDEVTIMEINFO, dwTicksPerQuarter) == 128);
static_assert(offsetof(tQKDEVTIMEINFO, llLoopStartFrames) == 136);
static_assert(offsetof(tQKDEVTIMEINFO, llLoopLengthFrames) == 144);
static_assert(offsetof(tQKDEVTIMEINFO, dwHostValue) == 152);
static_assert(offsetof(tQKDEVTIMEINFO, dwLoopEnabled2) == 156);
static_assert(offsetof(tQKDEVTIMEINFO, dwNewLoopPass) == 160);
static_assert(offsetof(tQKDEVTIMEINFO, llTickPosition) == 168);
static_assert(offsetof(tQKDEVTIMEINFO, llHostValue3) == 176);
static_assert(offsetof(tQKDEVTIMEINFO, llHostValue4) == 184);
static_assert(offsetof(tQKDEVTIMEINFO, dwGraphPass) == 192);

// ---- small helpers of the engine ------------------------------------------------------------------
// The default device format of the mixer, its busses and its ports: 16-bit stereo PCM, 44.1 kHz.
inline WAVEFORMATEX QkMixerDefaultFormat() {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 2;
  f.nSamplesPerSec = 44100;
  f.nAvgBytesPerSec = 176400;
  f.nBlockAlign = 4;
  f.wBitsPerSample = 16;
  return f;
}

// Copies a stored text into a buffer of `chars` characters: at most chars - 1 characters and the
// terminator. The buffer must hold at least one character.
inline void QkMixerCopyText(LPWSTR buffer, size_t chars, LPCWSTR text) {
  size_t n = 0;
  while (n + 1 < chars && text[n] != 0) {
    buffer[n] = text[n];
    ++n;
  }
  buffer[n] = 0;
}

// ---- render records ------------------------------------------------------------------------------
// Render flags: bits of the flags argument of the bus render operations, passed on unchanged to
// pulled busses and the host callback.
#define QKRENDER_DEST_EMPTY 0x40000u      // the destination holds nothing yet
#define QKRENDER_NO_QUEUE 0x80000u        // do not write the block queues
#define QKRENDER_INPUT_RECORD 0x100000u   // input-record render: positions are not advanced
#define QKRENDER_HOST_FLAG 0x1000000u     // passed to the host as is
#define QKRENDER_SILENCED 0x2000000u      // output silenced (solo, mute, count-in)
#define QKRENDER_WRAPPED 0x4000000u       // the loop wrapped inside this chunk
#define QKRENDER_KEEP 0x8000000u          // copied into the bus for later use
#define QKRENDER_COUNT_IN 0x10000000u     // count-in frame range
// A render answered no audio (the chunk was not mixed), or the bus was not ready.
#define QK_S_RENDER_SILENT ((HRESULT)0x4E012)
// The host answered -3 to a render: the render stopped.
#define QK_E_RENDER_STOPPED ((HRESULT)0x8004E0A2u)
// The requested configuration is already in place.
#define QK_S_UNCHANGED ((HRESULT)0x4E001)

// The input record a send target keeps for each bus that sends to it.
struct IQKMixerIn;
struct tQKINPUTRECORD {
  IQKMixerIn* pSource;  // 0: the sending bus (not counted)
  double dLevel;        // 8: send level
  DWORD dwFlags;        // 16: send flags
  DWORD dwReserved20;
  double dValue2;       // 24: second value (SetSendParams)
  DWORD dwParam1;       // 32
  DWORD dwParam2;       // 36
};
static_assert(sizeof(tQKINPUTRECORD) == 40);
static_assert(offsetof(tQKINPUTRECORD, dLevel) == 8);
static_assert(offsetof(tQKINPUTRECORD, dwFlags) == 16);
static_assert(offsetof(tQKINPUTRECORD, dValue2) == 24);
static_assert(offsetof(tQKINPUTRECORD, dwParam1) == 32);
static_assert(offsetof(tQKINPUTRECORD, dwParam2) == 36);

// Callbacks of the render streams (all answer a long; negative is a failure).
// The stream callback: (stream, context, destination format, destination, source format, source,
// frames, channel-pair mask, 0, scratch buffer, scratch frames).
typedef LONG (*QkMixStreamCallback)(IUnknown* stream, ULONGLONG context, const WAVEFORMATEX* dstFormat, void* dst,
                                    const WAVEFORMATEX* srcFormat, const void* src, DWORD frames, DWORD pairMask,
                                    DWORD zero, void* scratch, DWORD scratchFrames);
// The per-bus client callback and the mixer's render-host callback: (mixer, context, destination
// format, destination, source format, source, frames, 0, scratch buffer, scratch frames).
struct IQKMixer;
typedef LONG (*QkMixBusCallback)(IQKMixer* mixer, ULONGLONG context, const WAVEFORMATEX* dstFormat, void* dst,
                                 const WAVEFORMATEX* srcFormat, const void* src, DWORD frames, DWORD zero,
                                 void* scratch, DWORD scratchFrames);

// One bus of a multi-bus render stream.
struct tQKRENDERBUS {
  LONG lBusIndex;            // 0
  EBUSTYPE eBusType;         // 4
  DWORD dwChannelMask;       // 8: all ones = the bus's default
  DWORD dwFirstChannel;      // 12: first target channel
  DWORD dwChannelCount;      // 16: number of target channels
  DWORD dwValue;             // 20: kept with the client
  QkMixBusCallback pfnCallback;  // 24
  ULONGLONG ullContext;      // 32
  BYTE abReserved[16];       // 40: not read
};
static_assert(sizeof(tQKRENDERBUS) == 56);
static_assert(offsetof(tQKRENDERBUS, eBusType) == 4);
static_assert(offsetof(tQKRENDERBUS, dwChannelMask) == 8);
static_assert(offsetof(tQKRENDERBUS, dwFirstChannel) == 12);
static_assert(offsetof(tQKRENDERBUS, dwChannelCount) == 16);
static_assert(offsetof(tQKRENDERBUS, dwValue) == 20);
static_assert(offsetof(tQKRENDERBUS, pfnCallback) == 24);
static_assert(offsetof(tQKRENDERBUS, ullContext) == 32);

// ---- host attachment ------------------------------------------------------------------------------
// Messages of the host callback.
enum EMIXERCBMSG : DWORD {
  MIXERCB_BUSSES_UNPREPARED = 1,
  MIXERCB_DEVICES_CLOSING = 2,
  MIXERCB_BUSSES_PREPARED = 3,
  MIXERCB_DEVICES_OPENED = 4,
  MIXERCB_LOCATED = 6,
  MIXERCB_RECORD_RANGE = 7,
  MIXERCB_CUED = 8,
  MIXERCB_STARTED = 9,
  MIXERCB_STOPPED = 10,
  MIXERCB_BUS_POSITION = 11,
  MIXERCB_TRANSPORT_INFO = 12,
  MIXERCB_MONITOR_STARTED = 13,
  MIXERCB_MONITOR_STOPPED = 14,
  MIXERCB_MONITOR_BLOCK = 15,
  MIXERCB_TRANSPORT_MODE_LEFT = 16,
  MIXERCB_TRANSPORT_STOPPED = 17,
  MIXERCB_TRANSPORT_MODE_ENTERED = 18,
  MIXERCB_TRANSPORT_RELOCATED = 21,
  MIXERCB_PLAY_LOOP = 22,
  MIXERCB_BUS_AUDIO = 25,
  MIXERCB_HWBUS_AUDIO = 26,
  MIXERCB_FXBUS_AUDIO = 28,
  MIXERCB_PREVIEW_AUDIO = 29,
  MIXERCB_BUS_RECORD_AUDIO = 30,
  MIXERCB_FXBUS_RECORD_AUDIO = 31,
  MIXERCB_SYNTH_AUDIO = 32,
  MIXERCB_BUS_PRE_FX = 37,
  MIXERCB_BUS_POST_FX = 38,
  MIXERCB_FXBUS_PRE_FX = 39,
  MIXERCB_FXBUS_POST_FX = 40,
  MIXERCB_BUS_RECORD_PRE_FX = 41,
  MIXERCB_BUS_RECORD_POST_FX = 42,
  MIXERCB_FXBUS_RECORD_PRE_FX = 43,
  MIXERCB_FXBUS_RECORD_POST_FX = 44,
  MIXERCB_HOST_INPUT = 52,
};
static_assert(sizeof(EMIXERCBMSG) == 4);

// The host callback record: one per mixer, holding the mixer's mix format, play position and
// both loop records. Every host message carries a copy of it with the message's own fields.
#define QKMIXERCB_TEMPO 0x1000u
#define QKMIXERCB_SIGNATURE 0x2000u
#define QKMIXERCB_LOOP 0x4000u
#define QKMIXERCB_POSITION 0x10000u
#define QKMIXERCB_DEVICE_VALUE 0x20000u

struct _tmixercb {
  DWORD cbSize;              // 0: 328
  DWORD dwReserved4;
  IQKMixer* pMixer;          // 8
  EMIXERTYPE eMixerType;     // 16: refreshed by every notifier message
  DWORD dwReserved20;
  IQKMixerIn* pBus;          // 24: the bus the message is about, or null
  ULONGLONG ullReserved32;
  EBUSTYPE eBusType;         // 40
  DWORD dwBusValue;          // 44: per message
  DWORD dwFlags;             // 48: QKMIXERCB_* and the bus flags of message 25
  WAVEFORMATEX wfxMix;       // 52: the mixer's mix format (18 bytes)
  WORD wReserved70;
  double dRate;              // 72
  LONGLONG llPosition;       // 80: the message word (frames; 0 for plain messages)
  BYTE abReserved88[24];
  DWORD dwDeviceValue;       // 112
  DWORD dwReserved116;
  LONGLONG llDevicePosition; // 120
  ULONGLONG ullReserved128;
  LONGLONG llDeviceLoopStart; // 136: frames
  LONGLONG llDeviceLoopEnd;   // 144: frames
  DWORD dwDeviceLoopValue;   // 152
  DWORD dwReserved156;
  LONGLONG rtCurrentPosition; // 160: 100 ns
  _tag_looppoint recordRange; // 168: the loop the main render folds its position through
  LONGLONG rtSecondPosition;  // 232: 100 ns
  _tag_looppoint playLoop;    // 240: the loop of the preview bus and the transport run
  double dTempo;              // 304
  LONG lSignature1;           // 312
  LONG lSignature2;           // 316
  ULONGLONG ullReserved320;
};
static_assert(sizeof(_tmixercb) == 328);
static_assert(offsetof(_tmixercb, pMixer) == 8);
static_assert(offsetof(_tmixercb, eMixerType) == 16);
static_assert(offsetof(_tmixercb, pBus) == 24);
static_assert(offsetof(_tmixercb, eBusType) == 40);
static_assert(offsetof(_tmixercb, dwBusValue) == 44);
static_assert(offsetof(_tmixercb, dwFlags) == 48);
static_assert(offsetof(_tmixercb, wfxMix) == 52);
static_assert(offsetof(_tmixercb, dRate) == 72);
static_assert(offsetof(_tmixercb, llPosition) == 80);
static_assert(offsetof(_tmixercb, dwDeviceValue) == 112);
static_assert(offsetof(_tmixercb, llDevicePosition) == 120);
static_assert(offsetof(_tmixercb, llDeviceLoopStart) == 136);
static_assert(offsetof(_tmixercb, llDeviceLoopEnd) == 144);
static_assert(offsetof(_tmixercb, dwDeviceLoopValue) == 152);
static_assert(offsetof(_tmixercb, rtCurrentPosition) == 160);
static_assert(offsetof(_tmixercb, recordRange) == 168);
static_assert(offsetof(_tmixercb, rtSecondPosition) == 232);
static_assert(offsetof(_tmixercb, playLoop) == 240);
static_assert(offsetof(_tmixercb, dTempo) == 304);
static_assert(offsetof(_tmixercb, lSignature1) == 312);

// The host callback: (record, message, host context, 32-bit argument, pointer, 32-bit value,
// pointer, 32-bit value). Plain messages pass 0 in every further argument.
typedef LONGLONG (*MixerHostCallbackProc)(_tmixercb* record, DWORD message, ULONGLONG hostContext, DWORD argument,
                                          void* pointer1, DWORD value1, void* pointer2, DWORD value2);
// The client (record-data) callback: (record, code, host context, record).
typedef LONGLONG (*QkMixerClientCallback)(void* record, DWORD code, ULONGLONG hostContext, void* sameRecord);
// The MIDI playback callback: (192-byte message record, code, context, port id (all ones for
// the mixer's own messages), 64-bit argument, 32-bit argument).
typedef LONGLONG (*QkMixerMIDICallback)(void* record, DWORD code, ULONGLONG context, DWORD portId, LONGLONG a,
                                        DWORD b);
// The MIDI record callback: (mixer, code, context, data, data word, port number, the port's
// 16-byte device id, flags word, time, units, device time record). The mixer's own messages pass
// port number all ones and an all-zero id.
typedef LONGLONG (*QkMixerMIDIRecordCallback)(IQKMixer* mixer, DWORD code, ULONGLONG context, ULONGLONG data,
                                              DWORD dataWord, DWORD portNumber, const GUID* deviceId, DWORD flags,
                                              LONGLONG time, DWORD units, const void* record);
// The host mix callback (operation 90) and the render callback (operation 91).
typedef LONGLONG (*QkMixerHostMixCallback)(IQKMixer* mixer, ULONGLONG context, void* data, DWORD frames);
// The graph time callback (operation 162): (mixer, bus, argument, out time, context).
typedef HRESULT (*QkGraphTimeCallback)(IQKMixer* mixer, IQKMixerIn* bus, DWORD argument, LONGLONG* time,
                                       ULONGLONG context);

// The attachment record of operations 168 (AttachHost) and 176 (AttachRenderHost).
struct _tmixerhost {
  ULONGLONG ullReserved0;
  HWND hwndHost;                        // 8
  WAVEFORMATEX wfxMix;                  // 16
  WAVEFORMATEX wfxOutput;               // 34
  DWORD dwReserved52;
  MixerHostCallbackProc pfnHostCallback;  // 56
  ULONGLONG ullHostContext;             // 64
  ULONGLONG ullClientContext;           // 72
  QkMixerClientCallback pfnClientCallback;  // 80
  ULONGLONG ullClientContext2;          // 88
  QkMixerMIDICallback pfnMIDIInCallback;  // 96: MIDI playback ports
  ULONGLONG ullMIDIInContext;           // 104
  QkMixerMIDIRecordCallback pfnMIDIOutCallback; // 112: MIDI record ports (ignored by 176)
  ULONGLONG ullMIDIOutContext;          // 120
  ULONGLONG ullHostValue1;              // 128: operation 162
  ULONGLONG ullHostValue2;              // 136
  ULONGLONG ullHostLink;                // 144: operation 90
  ULONGLONG ullHostLink2[2];            // 152: operation 91
  ULONGLONG ullHostLink3[2];            // 168: operation 92: the send-mix callback (QkSendMixProc), its context
  DWORD dwReserved184;
  DWORD dwKeepAudioOpen;                // 188: bit 0 -> options bit 14
  DWORD dwKeepMIDIOpen;                 // 192: bit 0 -> options bit 15
  DWORD dwMIDIThru1;                    // 196: operation 94
  DWORD dwMIDIThru2;                    // 200
  DWORD dwMultithreading;               // 204: operation 168 only
  ULONGLONG ullReserved208;
  LONGLONG rtBufferPeriod;              // 216: operation 168 only
};
static_assert(sizeof(_tmixerhost) == 224);
static_assert(offsetof(_tmixerhost, hwndHost) == 8);
static_assert(offsetof(_tmixerhost, wfxMix) == 16);
static_assert(offsetof(_tmixerhost, wfxOutput) == 34);
static_assert(offsetof(_tmixerhost, pfnHostCallback) == 56);
static_assert(offsetof(_tmixerhost, ullHostContext) == 64);
static_assert(offsetof(_tmixerhost, pfnClientCallback) == 80);
static_assert(offsetof(_tmixerhost, pfnMIDIInCallback) == 96);
static_assert(offsetof(_tmixerhost, pfnMIDIOutCallback) == 112);
static_assert(offsetof(_tmixerhost, ullHostValue1) == 128);
static_assert(offsetof(_tmixerhost, ullHostLink) == 144);
static_assert(offsetof(_tmixerhost, dwKeepAudioOpen) == 188);
static_assert(offsetof(_tmixerhost, dwMultithreading) == 204);
static_assert(offsetof(_tmixerhost, rtBufferPeriod) == 216);

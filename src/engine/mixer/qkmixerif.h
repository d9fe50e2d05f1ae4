// The engine's interfaces: the mixer (IQKMixer), its busses (IQKMixerIn), its ports
// (IQKMixerOut), the data provider of busses and render streams, and the host's event interface.
//
// Every operation stands at its table position: hosts, transports and plug-ins built elsewhere
// call by position. Each table is written once, as a list X(slot, result, name, arguments); the
// interface declares it, the classes' defaults are made from it (QK_NOTIMPL_OPS), and the tests
// check every slot against it. An operation whose work a later part of the engine supplies has a
// default answering E_NOTIMPL (0x80004001; 0.0 or null for other result types) until that part
// overrides it.
#pragma once

#include <type_traits>

#include "audio/formats/qkreadstream.h"
#include "engine/mixer/qkaudiodev.h"

// Fixes the binary contracts through which the mixer, its busses, its ports, the effect-graph
// wrappers and the host call one another. The big tables are macro lists: expanded once they give
// an interface of pure virtual functions, and for the bus, the port and the mixer a second
// expansion gives a class of default bodies that a concrete class inherits and overrides. Audio is
// pulled through the bus table: an output's Render calls into the busses of its input list with
// the same destination buffer, and they add to it. Track effects run through a wrapper that holds
// a counted clock. Declaration order alone sets an operation's table position, so inserting,
// removing or moving one changes what a caller by position reaches.
struct IQKMixerIn;
struct IQKMixerOut;
// The MIDI port types appear below as pointers in argument lists and nothing more, so an
// incomplete type is enough here. Code that calls through such a pointer needs the full
// definition.
struct IQKMIDIMixerIn;
struct IQKMIDIMixerOut;
struct IEnumMixerIn;
struct IEnumMixerOut;
struct IEnumMIDIMixerIn;
struct IEnumMIDIMixerOut;
// Declared early although its definition follows soon below, so that it stands with the other
// names the tables use; CreateTimer of the mixer hands out a pointer to it.
struct IQKClockInput;
struct IQkReadAudioStream;
struct IMIDIIn;

// An interface id is compared as a whole 16-byte value, so a change to one digit makes
// QueryInterface requests from separately built callers fail without any compile error.
QK_GUID(IID_IEnumMixerIn, 0xCBBB1D77, 0x20B9, 0x11D1, 0x82, 0x6D, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);
QK_GUID(IID_IQKMIDIMixerIn, 0x2A311A7F, 0x7188, 0x4304, 0x8B, 0x80, 0x09, 0xA3, 0xD5, 0x34, 0x94, 0xA1);
QK_GUID(IID_IQKMIDIMixerOut, 0xE995E0FA, 0x9EEA, 0x437C, 0x8B, 0x43, 0xB1, 0x7C, 0x2D, 0x00, 0xCE, 0x57);
QK_GUID(IID_IQKTimer, 0xA15EB1FF, 0x9A82, 0x11D1, 0x83, 0x2D, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);
// This id differs from that of IQKTimer although the clock input extends the timer. A caller that
// holds a timer has to ask for this id to learn whether the object also has the extra operation.
QK_GUID(IID_IQKClockInput, 0xA5DCAFE7, 0x383C, 0x11D2, 0x86, 0xC2, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);
// A clock the transport can read: time in 100 ns and in milliseconds, and the timing record of
// the current device buffer. A clock input also says whether it offers itself as the transport's
// time source. The mixer's timer implements both; so do the transport's own timers.
struct IQKTimer : IUnknown {
  // The unit is that of COM reference time, 10,000 to the millisecond: one and a half seconds is
  // 15,000,000 here and 1,500 from GetTimeMs. Mixing the two gives positions wrong by a factor of
  // 10,000.
  STDMETHOD(GetTime)(LONGLONG* time) PURE;  // 3: 100 ns
  // Thirty-two bits of milliseconds reach about 49.7 days before the count wraps, so differences
  // should be taken in unsigned 32-bit arithmetic, or GetTime used for long spans.
  STDMETHOD(GetTimeMs)(DWORD* time) PURE;   // 4: milliseconds
  // The record is passed untyped, so the compiler cannot check it: caller and clock must agree on
  // its layout and size, and a buffer that is too small is overwritten past its end.
  STDMETHOD(GetTimeInfo)(void* record) PURE;  // 5
};
QK_IID_OF(IQKTimer);
// Derivation keeps positions 3 to 5 identical to the plain timer, so a pointer to a clock input
// can be used wherever a timer is expected. It also means that a new operation in IQKTimer would
// push IsActive away from position 6.
struct IQKClockInput : IQKTimer {
  // Compare the answer with S_OK itself. S_FALSE is a success code too, so a SUCCEEDED test would
  // take a clock that declines for one that offers itself.
  STDMETHOD(IsActive)() PURE;  // 6: S_OK when it offers itself as the time source
};
QK_IID_OF(IQKClockInput);

// The event id of the host's bus-added and bus-removed events.
QK_GUID(QKMIXER_EVENT_BUS, 0x323FD190, 0xDD6F, 0x4C41, 0xBD, 0x56, 0x6E, 0xC2, 0x32, 0xDD, 0xD7, 0x6E);

// The answer of an operation not built yet, by result type.
template <class R>
constexpr R QkNotImplemented() {
  // The branches are chosen at compile time because they would not all compile for one type: an
  // HRESULT cannot be static_cast to a pointer. The last branch serves HRESULT, LONG, DWORD,
  // LONGLONG and enum results alike, so a DWORD operation left at its default answers 0x80004001,
  // which is 2147500033 and not zero, while a LONG one answers the negative number -2147467263.
  if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else if constexpr (std::is_floating_point_v<R>)
    return 0.0;
  else
    return static_cast<R>(E_NOTIMPL);
}

// Declares an operation of a table as a pure virtual function.
#define QK_PURE_OP(slot, result, name, args) virtual result STDMETHODCALLTYPE name args = 0;
// Defines an operation of a table that answers "not implemented". Each interface has a class of
// such defaults (QkMixerInDefaults ...); an implementing class derives from it and overrides what
// it builds.
#define QK_NOTIMPL_OP(slot, result, name, args) \
  result STDMETHODCALLTYPE name args override { return QkNotImplemented<result>(); }
#define QK_NOTIMPL_OPS(TABLE)                                     \
  _Pragma("GCC diagnostic push")                                  \
  _Pragma("GCC diagnostic ignored \"-Wunused-parameter\"")        \
  TABLE(QK_NOTIMPL_OP)                                            \
  _Pragma("GCC diagnostic pop")

// ---- the data provider ----------------------------------------------------------------------------
// Registration of data clients of a bus or a render stream. A client is an IUnknown whose first
// operation after IUnknown receives every captured chunk.
#define QK_IQKMIXERDATAPROVIDER_OPS(X)                \
  X(3, HRESULT, AddClient, (IUnknown* client))        \
  X(4, HRESULT, RemoveClient, (IUnknown* client))     \
  X(5, HRESULT, Destroy, (DWORD flags))

// The client arrives typed as a bare IUnknown, yet the provider calls position 3 on it. An object
// whose fourth table entry is something other than OnData would be called with the wrong
// arguments, and the compiler cannot notice it.
struct IQKMixerDataProvider : IUnknown {
  // Expands to AddClient, RemoveClient and Destroy as pure virtual functions at positions 3, 4 and
  // 5. The slot numbers in the list are not used by this expansion; they document the position,
  // which comes from the order of the lines.
  QK_IQKMIXERDATAPROVIDER_OPS(QK_PURE_OP)
};
QK_IID_OF(IQKMixerDataProvider);

// The data client's chunk operation: (bus format, position, tick value, divisor, buffer, frames,
// |rate|, reverse flag, wrap flag, mute flag, channel mask).
struct IQKMixerDataClient : IUnknown {
  // Direction and speed travel apart: playback at -1.5 arrives as rate 1.5 with the reverse flag
  // set, so a client that looks at the sign of the rate misses reverse play. The size of the
  // buffer is not given in bytes; it follows as frames times the format's nBlockAlign, for example
  // 480 frames of 16-bit stereo at 4 bytes each give 1920 bytes. The data is const and must not be
  // changed in place.
  STDMETHOD(OnData)(const WAVEFORMATEX* format, LONGLONG position, LONGLONG tick, double divisor, const void* data,
                    DWORD frames, double rate, DWORD reverse, DWORD wrapped, DWORD muted, DWORD channelMask) PURE;
};

// ---- the host interface ---------------------------------------------------------------------------
// Events (a 16-byte event id, a code and for port events a pointer; the rest zero) and properties
// (a 16-byte property id, a position or value, a size and a pointer to the value).
struct IQKMixerHost : IUnknown {
  // The event pointer is untyped and no size goes with it. A receiver has to look at the id in the
  // first 16 bytes, and at the code after it, before it can tell what the remaining fields mean.
  STDMETHOD(PostEvent)(const void* event, ULONGLONG zero) PURE;  // 3
  // Unlike PostEvent this call carries a size, which lets a receiver check that the block behind
  // the data pointer is as large as the property needs before reading it. The separate 64-bit
  // value can be passed without any block at all.
  STDMETHOD(SetProperty)(REFGUID id, LONGLONG value, DWORD size, const void* data) PURE;  // 4
};
// Ties the interface to its id, as the same line does after the other interfaces, so that typed
// code can get the id from the type.
QK_IID_OF(IQKMixerHost);

// The record of the host's bus-added and bus-removed events (code 0x20000, 0x40000).
struct tQKMIXERBUSEVENT {
  // Must stay the first field: the host's event call passes no type, so the id at offset 0 is what
  // identifies the record.
  GUID id;            // 0: QKMIXER_EVENT_BUS
  // Follows the 16 bytes of the id. The same record serves both events, so the code is what tells
  // an added bus from a removed one.
  DWORD dwCode;       // 16
  // Holds offset 20. Without it the four-byte bus type would move up from 24 to 20, and a receiver
  // that reads the record by offset would see the wrong field.
  DWORD dwReserved20;
  // Gives the kind beside the pointer, so a receiver can sort the event by bus type without
  // calling into the bus.
  EBUSTYPE eBusType;  // 24
  // The pointer needs 8-byte alignment, so these four bytes would exist as padding anyway. As a
  // named field they are cleared when the record is value-initialised, where unnamed padding would
  // have no promised content.
  DWORD dwReserved28;
  // Typed as the interface and not as a concrete bus class, so a receiver works with it through
  // the bus table alone.
  IQKMixerIn* pBus;   // 32
  // Fills offsets 40 to 47 and brings the record to its full 48 bytes. It has to be zero, like the
  // other reserved fields, when the event is posted.
  ULONGLONG ullReserved40;
};
// The sum is 16 for the id, four fields of 4, then 8 for the pointer and 8 for the last value: 48.
// A field added or widened stops the build here instead of breaking a receiver at run time.
static_assert(sizeof(tQKMIXERBUSEVENT) == 48);
// The size check alone would pass if two fields of equal size changed places, such as the code and
// the bus type. These offsets catch that case.
static_assert(offsetof(tQKMIXERBUSEVENT, dwCode) == 16 && offsetof(tQKMIXERBUSEVENT, eBusType) == 24 &&
              offsetof(tQKMIXERBUSEVENT, pBus) == 32);

// ---- busses ---------------------------------------------------------------------------------------
#define QK_IQKMIXERIN_OPS(X)                                                                                      \
  X(3, HRESULT, QueryInternalInterface, (REFIID riid, void** out))                                                \
  X(4, HRESULT, GetName, (LPWSTR buffer, DWORD chars))                                                            \
  X(5, HRESULT, SetName, (LPCWSTR text))                                                                          \
  X(6, HRESULT, GetDisplayName, (LPWSTR buffer, DWORD chars))                                                     \
  X(7, HRESULT, SetDisplayName, (LPCWSTR text))                                                                   \
  X(8, HRESULT, GetChannelLabels, (LPWSTR left, DWORD leftChars, LPWSTR right, DWORD rightChars))                 \
  X(9, HRESULT, SetChannelLabels, (LPCWSTR left, LPCWSTR right))                                                  \
  X(10, HRESULT, GetCustomName, (LPWSTR buffer, DWORD chars))                                                     \
  X(11, HRESULT, SetCustomName, (LPCWSTR text))                                                                   \
  X(12, HRESULT, GetDeviceName, (LPWSTR buffer, DWORD chars))                                                     \
  X(13, HRESULT, GetInputName, (LPWSTR buffer, DWORD chars))                                                      \
  X(14, HRESULT, GetInputChannelLabels, (LPWSTR left, DWORD leftChars, LPWSTR right, DWORD rightChars))           \
  X(15, EBUSTYPE, GetBusType, ())                                                                                 \
  X(16, LONG, GetRoutingId, ())                                                                                   \
  X(17, HRESULT, SetIndex, (LONG index))                                                                          \
  X(18, LONG, GetIndex, ())                                                                                       \
  X(19, HRESULT, SetTag, (DWORD tag))                                                                             \
  X(20, DWORD, GetTag, ())                                                                                        \
  X(21, HRESULT, SetClientData, (ULONGLONG value, DWORD value32))                                                 \
  X(22, HRESULT, GetClientData, (ULONGLONG* value, DWORD* value32))                                             \
  X(23, HRESULT, SetRate, (double rate))                                                                          \
  X(24, HRESULT, GetRate, (double* rate))                                                                         \
  X(25, HRESULT, SetReverse, (DWORD on))                                                                          \
  X(26, HRESULT, GetReverse, (DWORD* on))                                                                        \
  X(27, HRESULT, GetDeviceFormat, (WAVEFORMATEX* format))                                                        \
  X(28, HRESULT, SetDeviceFormat, (const WAVEFORMATEX* format))                                                   \
  X(29, HRESULT, GetFormat, (WAVEFORMATEX* format))                                                              \
  X(30, HRESULT, SetSolo, (DWORD on))                                                                             \
  X(31, HRESULT, IsSolo, ())                                                                                      \
  X(32, HRESULT, IsMuted, ())                                                                                     \
  X(33, HRESULT, SetMute, (DWORD on))                                                                             \
  X(34, HRESULT, IsMuteSet, ())                                                                                   \
  X(35, HRESULT, SetGain, (double gain, DWORD selector))                                                          \
  X(36, double, GetGain, (DWORD selector))                                                                        \
  X(37, double, GetSendLevel, (EBUSTYPE kind, LONG number))                                                       \
  X(38, HRESULT, SetSendLevel, (EBUSTYPE kind, LONG number, double level))                                        \
  X(39, DWORD, GetSendFlags, (EBUSTYPE kind, LONG number))                                                        \
  X(40, HRESULT, SetSendFlags, (EBUSTYPE kind, LONG number, DWORD flags))                                         \
  X(41, HRESULT, SetSendParams, (EBUSTYPE kind, LONG number, float value, DWORD param1, DWORD param2))            \
  X(42, HRESULT, GetSendParams, (EBUSTYPE kind, LONG number, float* value, DWORD* param1, DWORD* param2))         \
  X(43, LONG, GetInputCount, ())                                                                                  \
  X(44, HRESULT, GetInput, (LONG i, EBUSTYPE* kind, LONG* index))                                               \
  X(45, LONG, GetSendCount, ())                                                                                   \
  X(46, HRESULT, GetSend, (LONG i, EBUSTYPE* kind, LONG* index))                                                \
  X(47, HRESULT, SetSecondSolo, (DWORD on))                                                                       \
  X(48, HRESULT, IsSecondSolo, ())                                                                                \
  X(49, HRESULT, IsSecondMuted, ())                                                                               \
  X(50, HRESULT, SetSecondMute, (DWORD on))                                                                       \
  X(51, HRESULT, IsSecondMuteSet, ())                                                                             \
  X(52, HRESULT, SetOutputTrim, (double trim, DWORD which))                                                       \
  X(53, double, GetOutputTrim, (DWORD which))                                                                     \
  X(54, HRESULT, SetPannerState, (float a, float b, float c, float d, float e, DWORD mode1, DWORD mode2))          \
  X(55, HRESULT, GetPannerState,                                                                                  \
    (float* a, float* b, float* c, float* d, float* e, DWORD* mode1, DWORD* mode2))                               \
  X(56, DWORD, GetPannerMode, ())                                                                                 \
  X(57, HRESULT, SetPannerMode, (DWORD mode))                                                                     \
  X(58, HRESULT, SetMeterAverage, (DWORD on))                                                                     \
  X(59, HRESULT, IsMeterAverage, ())                                                                              \
  X(60, HRESULT, SetProperty, (DWORD id, const void* value))                                                      \
  X(61, HRESULT, SetPropertyEx, (DWORD id, const void* value))                                                    \
  X(62, HRESULT, SetLength, (LONGLONG length))                                                                    \
  X(63, HRESULT, GetLength, (LONGLONG* length))                                                                  \
  X(64, HRESULT, EnableMeters, (DWORD on, DWORD channelMask))                                                     \
  X(65, HRESULT, GetPeaks, (LONGLONG position, float* peaks, DWORD* clips, DWORD channelMask))                    \
  X(66, HRESULT, GetPeaksAtTick, (LONGLONG tick, float* peaks, DWORD* clips, DWORD channelMask))                  \
  X(67, HRESULT, EnableLevelMeter, (DWORD on))                                                                    \
  X(68, HRESULT, CaptureLevel,                                                                                    \
    (LONGLONG position, const void* data, DWORD frames, double rate, DWORD reverse, DWORD wrapped, DWORD muted))  \
  X(69, HRESULT, GetLevel, (LONGLONG position, float* peaks, DWORD* clips))                                       \
  X(70, HRESULT, EnableRmsMeters, (DWORD on, DWORD channelMask))                                                  \
  X(71, HRESULT, GetRmsLevels, (LONGLONG time, float* levels, DWORD channelMask))                                 \
  X(72, HRESULT, GetRmsPeakLevels, (LONGLONG time, float* levels, DWORD channelMask))                             \
  X(73, HRESULT, TestDeviceFormat, (const WAVEFORMATEX* format, DWORD flags))                                     \
  X(74, HRESULT, RewindMeters, (LONGLONG position))                                                               \
  X(75, HRESULT, GetRecordRange, (_tag_looppoint* range))                                                        \
  X(76, HRESULT, GetPlayPosition, (LONGLONG* position))                                                          \
  X(77, HRESULT, GetPlayPositionFrames, (LONGLONG* frames))                                                      \
  X(78, HRESULT, GetDeviceStatistic, (LONGLONG* value, DWORD selector, HRESULT noDevice))                        \
  X(79, HRESULT, GetTrackGraph, (IUnknown** graph, LONG which))                                                  \
  X(80, HRESULT, GetGraphLatency, (LONGLONG* latency, LONG which))                                               \
  X(81, HRESULT, Reserved81, (void** out))                                                                        \
  X(82, HRESULT, SetTrackGraph, (IUnknown* graph, LONG which))                                                   \
  X(83, HRESULT, Reserved83, ())                                                                                  \
  X(84, HRESULT, SetMultichannel, (DWORD on))                                                                     \
  X(85, HRESULT, IsMultichannel, ())                                                                              \
  X(86, HRESULT, IsGraphActive, ())                                                                               \
  X(87, HRESULT, SetOption1, (DWORD on))                                                                          \
  X(88, DWORD, GetOption1, ())                                                                                    \
  X(89, HRESULT, SetOption2, (DWORD on))                                                                          \
  X(90, DWORD, GetOption2, ())                                                                                    \
  X(91, HRESULT, IsGraphRestarting, ())                                                                           \
  X(92, DWORD, IsGraphEnabled, ())                                                                                \
  X(93, HRESULT, SetGraphEnabled, (DWORD on))                                                                     \
  X(94, HRESULT, RemoveFromMixer, ())                                                                             \
  X(95, HRESULT, SetOutputRouting, (LONG target, DWORD channelMask))                                              \
  X(96, HRESULT, GetOutputRouting, (LONG* id, DWORD channelMask))                                                \
  X(97, HRESULT, IsRoutingRefused, (LONG target, DWORD channelMask))                                              \
  X(98, HRESULT, IsSendTarget, (IQKMixerIn* bus))                                                                \
  X(99, HRESULT, SetInputPort, (LONG portId, IQKMixerOut** port, DWORD channel))                                 \
  X(100, LONG, GetInputPort, (IQKMixerOut** port, DWORD* channel))                                              \
  X(101, HRESULT, SetInstrument, (IUnknown* synth, DWORD flag))                                                  \
  X(102, HRESULT, GetInstrumentInterface, (IUnknown** out))                                                      \
  X(103, HRESULT, HasUsers, ())                                                                                   \
  X(104, HRESULT, AddUser, (DWORD on))                                                                            \
  X(105, HRESULT, GetFillRatio, (double* ratio))                                                                  \
  X(106, HRESULT, Destroy, (DWORD flags))                                                                         \
  X(107, DWORD, GetBlockSize, ())                                                                                 \
  X(108, HRESULT, GetPlaybackDevice, (IUnknown** device))                                                        \
  X(109, HRESULT, Prepare, (const WAVEFORMATEX* format, DWORD mode))                                              \
  X(110, HRESULT, AddInputBus, (IQKMixerIn* bus, const WAVEFORMATEX* format, DWORD channelMask, DWORD mode))     \
  X(111, HRESULT, Unprepare, ())                                                                                  \
  X(112, HRESULT, RemoveInputBus, (IQKMixerIn* bus))                                                             \
  X(113, HRESULT, Reprepare, ())                                                                                  \
  X(114, HRESULT, ReprepareFromInput, ())                                                                         \
  X(115, HRESULT, Activate, ())                                                                                   \
  X(116, HRESULT, Deactivate, ())                                                                                 \
  X(117, HRESULT, Arm, (DWORD arg))                                                                               \
  X(118, HRESULT, Disarm, (DWORD arg))                                                                            \
  X(119, HRESULT, Start, (LONGLONG position, DWORD arg))                                                          \
  X(120, HRESULT, Stop, ())                                                                                       \
  X(121, HRESULT, Cue, (LONGLONG position))                                                                       \
  X(122, HRESULT, UpdatePosition, (LONGLONG position, LONGLONG end, const _tag_looppoint* loop))                  \
  X(123, HRESULT, AttachDevices, ())                                                                              \
  X(124, HRESULT, DetachDevices, ())                                                                              \
  X(125, HRESULT, Render,                                                                                         \
    (void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags, DWORD channelMask, double rate,         \
     void* scratch, DWORD scratchFrames, _tag_looppoint* loop, tQKDEVTIMEINFO* deviceTime))                       \
  X(126, HRESULT, RenderSurroundPair,                                                                             \
    (void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags, DWORD channelMask, double rate,         \
     void* scratch, DWORD scratchFrames, _tag_looppoint* loop, tQKDEVTIMEINFO* deviceTime))                       \
  X(127, HRESULT, RenderMonitorSplit,                                                                             \
    (void* dst, DWORD mode, DWORD frames, DWORD flags, DWORD channelMask, void* scratch, DWORD scratchFrames,     \
     tQKDEVTIMEINFO* deviceTime))                                                                                 \
  X(128, HRESULT, RenderMonitor,                                                                                  \
    (void* dst, DWORD mode, DWORD frames, DWORD flags, DWORD channelMask, void* scratch, DWORD scratchFrames,     \
     tQKDEVTIMEINFO* deviceTime))                                                                                 \
  X(129, HRESULT, SetMetronomeTarget, (DWORD on))                                                                 \
  X(130, HRESULT, AdjustSecondCount, (DWORD up))                                                                  \
  X(131, HRESULT, GetDeviceRate, (double* rate))                                                                  \
  X(132, HRESULT, NotifyHost, (DWORD code))                                                                       \
  X(133, HRESULT, GetInputRecord, (tQKINPUTRECORD* record, IQKMixerIn* source))                                 \
  X(134, HRESULT, SetInputRecord, (const tQKINPUTRECORD* record, IQKMixerIn* source))                             \
  X(135, HRESULT, RemoveInputRecord, (IQKMixerIn* source))                                                       \
  X(136, HRESULT, AddSourceRef, (void* key))                                                                      \
  X(137, HRESULT, ReleaseSourceRef, (void* key))                                                                  \
  X(138, HRESULT, MixInto,                                                                                        \
    (void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags, DWORD channelMask, double rate))        \
  X(139, HRESULT, AddSnapshot, (void* record))                                                                    \
  X(140, HRESULT, RemoveSnapshot, (void* record))                                                                 \
  X(141, HRESULT, FeedSnapshots, (const WAVEFORMATEX* format, const void* samples, DWORD ignored, DWORD frames))  \
  X(142, HRESULT, ApplySolo, (DWORD on))                                                                          \
  X(143, HRESULT, ApplySoloAlt, (DWORD on))

// Holds 141 operations at positions 3 to 143, after the three of IUnknown. With 8-byte pointers,
// Render at position 125 lies 1000 bytes into the table. There is no virtual destructor, because
// it would take table entries of its own; a bus must therefore not be deleted through this
// pointer, but is given up with Release.
struct IQKMixerIn : IUnknown {
  // Render uses three kinds of answer. A negative one makes the calling output silence its buffer
  // and give up the period. QK_S_RENDER_SILENT is a success that says nothing was added, so the
  // destination still counts as empty. Any other success clears QKRENDER_DEST_EMPTY, which tells
  // the busses after it that there is audio to add to. A bus that adds samples but answers silent
  // can have its audio wiped at the end of the output's Render.
  QK_IQKMIXERIN_OPS(QK_PURE_OP)
};
// Several concrete bus classes stand behind this one interface. Render in the output tells them
// apart with GetBusType before it casts, so the kind a bus reports has to match its real class.
QK_IID_OF(IQKMixerIn);

// Still an abstract class: the three operations of IUnknown have no default here, so a concrete
// bus must at least supply those. Because the defaults are marked override and come from the same
// list as the interface, the two cannot drift apart in name, order or arguments.
struct QkMixerInDefaults : IQKMixerIn {
  // A default writes none of its out arguments. GetPlaybackDevice, left as it is, answers
  // E_NOTIMPL and leaves the caller's pointer as it was, so callers must test the result first.
  // Results without an error form need more care: GetGain answers 0.0, which reads as a gain, and
  // GetBlockSize answers 2147500033. IsMuted at its default is not S_OK, so the output's Render
  // takes the bus as not muted.
  QK_NOTIMPL_OPS(QK_IQKMIXERIN_OPS)
};

// ---- ports ----------------------------------------------------------------------------------------
// The port's record client callbacks, both with the client context: the whole-buffer form
// (port, message, context, buffer, 0, position, frames) and the chunk form (the port's chunk
// descriptor, message, context, frames of message 66).
struct tQKRECORDCLIENT;
// The context is handed back as the client gave it at attach time, and it is how a plain function
// finds its own object. The message comes second, so one function can serve several messages and
// must check it before it uses the buffer.
typedef LONGLONG (*QkPortRecordCallback)(IQKMixerOut* port, DWORD message, ULONGLONG context, void* buffer,
                                         ULONGLONG zero, LONGLONG position, DWORD frames);
// This form passes the port's descriptor instead of a buffer, position and port pointer. The
// descriptor type is only declared here, so a client needs its full definition to read anything
// from it. Both callback forms go to the port in a single AttachRecordClient call and share one
// context.
typedef LONGLONG (*QkPortChunkCallback)(tQKRECORDCLIENT* record, DWORD message, ULONGLONG context, DWORD frames);

// The numbers in the first column are not read by the two expanding macros. A line put in the
// middle with a made-up number would still compile, and would move every operation after it by one
// position.
#define QK_IQKMIXEROUT_OPS(X)                                                                                    \
  X(3, HRESULT, GetDeviceName, (LPWSTR buffer, DWORD chars))                                                     \
  X(4, HRESULT, GetName, (LPWSTR buffer, DWORD chars))                                                           \
  X(5, HRESULT, DeviceCall9, (ULONGLONG a, ULONGLONG b, ULONGLONG c))                                            \
  X(6, HRESULT, DeviceCall11, (ULONGLONG a, ULONGLONG b, ULONGLONG c))                                           \
  X(7, HRESULT, DeviceCall12, (ULONGLONG a, ULONGLONG b, ULONGLONG c))                                           \
  X(8, HRESULT, GetLabel, (LPWSTR buffer, DWORD chars))                                                          \
  X(9, HRESULT, SetLabel, (LPCWSTR text))                                                                        \
  X(10, HRESULT, GetChannelLabels, (LPWSTR left, DWORD leftChars, LPWSTR right, DWORD rightChars))               \
  X(11, HRESULT, Reserved11, ())                                                                                 \
  X(12, DWORD, GetValueA, ())                                                                                    \
  X(13, DWORD, GetValueB, ())                                                                                    \
  X(14, LONG, GetValueC, ())                                                                                     \
  X(15, HRESULT, SetValueC, (LONG value))                                                                        \
  X(16, HRESULT, SetEnabled, (DWORD on))                                                                         \
  X(17, HRESULT, IsEnabled, ())                                                                                  \
  X(18, DWORD, AddRequest, ())                                                                                   \
  X(19, DWORD, ReleaseRequest, ())                                                                               \
  X(20, DWORD, GetRequestCount, ())                                                                              \
  X(21, HRESULT, SetRequested, (DWORD on))                                                                       \
  X(22, HRESULT, IsRequested, ())                                                                                \
  X(23, HRESULT, SetSource, (IQKMixerIn* bus, DWORD channelMask))                                               \
  X(24, HRESULT, GetSource, (IQKMixerIn** bus))                                                                 \
  X(25, HRESULT, AddClient, (void* client, DWORD flag))                                                          \
  X(26, HRESULT, GetClient, (LONG index, void** client))                                                         \
  X(27, HRESULT, RemoveClient, (void* client, DWORD flag))                                                       \
  X(28, HRESULT, SetValueD, (DWORD value))                                                                       \
  X(29, DWORD, GetValueD, ())                                                                                    \
  X(30, HRESULT, SetDeviceSetting, (DWORD value))                                                                \
  X(31, HRESULT, QueryDeviceSetting, ())                                                                         \
  X(32, HRESULT, DeviceCall16, (ULONGLONG a, ULONGLONG b, ULONGLONG c))                                          \
  X(33, HRESULT, DeviceCall18, (ULONGLONG a, ULONGLONG b, ULONGLONG c))                                          \
  X(34, HRESULT, DeviceCall17, (ULONGLONG a, ULONGLONG b, ULONGLONG c))                                          \
  X(35, HRESULT, Reserved35, ())                                                                                 \
  X(36, HRESULT, GetPeak, (float* levels, DWORD* clips))                                                         \
  X(37, HRESULT, Reserved37, ())                                                                                 \
  X(38, HRESULT, Reserved38, (LONGLONG* out))                                                                   \
  X(39, HRESULT, GetFormat, (WAVEFORMATEX* format))                                                             \
  X(40, HRESULT, SetFormat, (const WAVEFORMATEX* format))                                                        \
  X(41, HRESULT, GetProperty, (DWORD id, void* value))                                                           \
  X(42, HRESULT, SetProperty, (DWORD id, const void* value))                                                     \
  X(43, HRESULT, CheckFormat, (const WAVEFORMATEX* format, DWORD report))                                        \
  X(44, HRESULT, AttachRecordClient,                                                                             \
    (const WAVEFORMATEX* format, QkPortRecordCallback whole, QkPortChunkCallback chunk, ULONGLONG context))       \
  X(45, HRESULT, DetachRecordClient, ())                                                                         \
  X(46, HRESULT, Arm, ())                                                                                        \
  X(47, HRESULT, Disarm, ())                                                                                     \
  X(48, HRESULT, SetHold, ())                                                                                    \
  X(49, HRESULT, ClearHold, ())                                                                                  \
  X(50, HRESULT, StartRecord, (LONGLONG position))                                                               \
  X(51, HRESULT, StopRecord, ())                                                                                 \
  X(52, HRESULT, SetRecordPosition, (LONGLONG position))                                                         \
  X(53, HRESULT, Reserved53, ())                                                                                 \
  X(54, HRESULT, SetRecordLoop, (DWORD value, const _tag_looppoint* loop))                                       \
  X(55, HRESULT, GetRecordPosition, (LONGLONG* position))                                                       \
  X(56, HRESULT, GetLoopRecordPosition, (LONGLONG* frames))                                                     \
  X(57, HRESULT, Reserved57, ())                                                                                 \
  X(58, HRESULT, Destroy, (DWORD flags))

// Holds 56 operations at positions 3 to 58. Some names match those of a bus, but the positions do
// not: GetDeviceName is 3 here and 12 on a bus, and Destroy is 58 here and 106 there. A port
// pointer must therefore never be reinterpreted as a bus pointer, even for an operation both have.
struct IQKMixerOut : IUnknown {
  // Three operations, DeviceCall9, DeviceCall11 and DeviceCall12, have the same argument list and
  // stand in a row, and three more follow further down the table. Swapping two of them compiles
  // without complaint, so their order has to be checked by eye or by a slot test.
  QK_IQKMIXEROUT_OPS(QK_PURE_OP)
};
// The port and the bus have separate ids, so an object that offers both tables has to answer each
// id with the pointer of the matching base class.
QK_IID_OF(IQKMixerOut);

// Same arrangement as the bus defaults: everything after IUnknown has a body, and IUnknown itself
// is left to the concrete port.
struct QkMixerOutDefaults : IQKMixerOut {
  // The counting operations return a plain DWORD, where an error code looks like a number.
  // GetRequestCount left at its default reads as 2147500033 requests, not as none, so a port whose
  // count is used has to override it together with AddRequest and ReleaseRequest.
  QK_NOTIMPL_OPS(QK_IQKMIXEROUT_OPS)
};

// ---- the mixer ------------------------------------------------------------------------------------
#define QK_IQKMIXER_OPS(X)                                                                                        \
  X(3, HRESULT, NotifyDevice, ())                                                                                 \
  X(4, HRESULT, QueryAudioInterface, (REFIID riid, void** out))                                                   \
  X(5, HRESULT, GetConfigChanged, ())                                                                             \
  X(6, HRESULT, IsConnected, ())                                                                                  \
  X(7, HRESULT, IsPlayPrepared, ())                                                                               \
  X(8, HRESULT, IsHostAttached, ())                                                                               \
  X(9, HRESULT, IsSuspended, ())                                                                                  \
  X(10, HRESULT, ArePlaybackPortsAttached, ())                                                                    \
  X(11, HRESULT, IsPlaying, ())                                                                                   \
  X(12, HRESULT, IsRecording, ())                                                                                 \
  X(13, HRESULT, SetModeFlag, (DWORD on))                                                                         \
  X(14, HRESULT, IsMIDIHostAttached, ())                                                                          \
  X(15, HRESULT, IsPortMonitoring, ())                                                                            \
  X(16, HRESULT, IsMonitorActive, ())                                                                             \
  X(17, HRESULT, AreAudioDevicesOpen, ())                                                                         \
  X(18, HRESULT, IsRunning, ())                                                                                   \
  X(19, HRESULT, IsPreviewMIDIRunning, ())                                                                        \
  X(20, HRESULT, HasOverrun, ())                                                                                  \
  X(21, HRESULT, GetName, (LPWSTR buffer, LONG count))                                                            \
  X(22, HRESULT, SetName, (LPCWSTR text))                                                                         \
  X(23, HRESULT, GetConfiguration,                                                                                \
    (EMIXERTYPE* type, DWORD* channels, DWORD* pairs, LONG* mainBusses, LONG* fxBusses))                     \
  X(24, HRESULT, GetMixerType, (EMIXERTYPE* type))                                                               \
  X(25, HRESULT, SetChannelConfig, (EMIXERTYPE type, DWORD channels))                                             \
  X(26, HRESULT, GetDriverModelandName, (DWORD* kind, LPWSTR name, DWORD capacity))                              \
  X(27, HRESULT, SetDriverModel, (DWORD kind, LPCWSTR name))                                                      \
  X(28, HRESULT, SetBufferInfo, (LONGLONG period, DWORD count))                                                   \
  X(29, HRESULT, GetBufferInfo, (LONGLONG* period, DWORD* count))                                               \
  X(30, HRESULT, HasInputDevices, ())                                                                             \
  X(31, HRESULT, ResetDriverClass, ())                                                                            \
  X(32, HRESULT, GetOutputDevicePeak, (LONG port, float* peak, DWORD* clip))                                      \
  X(33, HRESULT, GetOutputDeviceRange, (LONG port, LONG* minimum, LONG* maximum))                               \
  X(34, HRESULT, SetOutputDeviceGain, (LONG port, const LONG* gain))                                              \
  X(35, HRESULT, GetOutputDeviceGain, (LONG port, LONG* gain))                                                   \
  X(36, HRESULT, SetTrueRms, (DWORD on))                                                                          \
  X(37, DWORD, GetTrueRms, ())                                                                                    \
  X(38, HRESULT, SetMeterMode, (DWORD mode))                                                                      \
  X(39, DWORD, GetMeterMode, ())                                                                                  \
  X(40, HRESULT, SetRate, (double rate, DWORD flag))                                                              \
  X(41, HRESULT, GetClockRate, (double* rate))                                                                    \
  X(42, HRESULT, SetReverse, (DWORD on))                                                                          \
  X(43, HRESULT, GetReverse, (DWORD* on))                                                                        \
  X(44, HRESULT, SetRunFlag22, (DWORD on))                                                                        \
  X(45, HRESULT, IsRunFlag22, ())                                                                                 \
  X(46, HRESULT, SetGraphOption, (DWORD value))                                                                   \
  X(47, DWORD, GetGraphOption, ())                                                                                \
  X(48, HRESULT, SetRunFlag23, (DWORD on))                                                                        \
  X(49, HRESULT, IsRunFlag23, ())                                                                                 \
  X(50, HRESULT, ForwardBusSetting, (ULONGLONG a, DWORD toPorts, ULONGLONG c))                                    \
  X(51, HRESULT, SetFormats, (const WAVEFORMATEX* mix, const WAVEFORMATEX* device))                               \
  X(52, HRESULT, GetFormat, (WAVEFORMATEX* mix, WAVEFORMATEX* device))                                          \
  X(53, HRESULT, SetPlayLength, (LONGLONG length))                                                                \
  X(54, HRESULT, Reserved54, ())                                                                                  \
  X(55, HRESULT, SetPreviewLength, (LONGLONG length))                                                             \
  X(56, HRESULT, GetPreviewLength, (LONGLONG* length))                                                           \
  X(57, HRESULT, GetPref, (DWORD id, void* value))                                                                \
  X(58, HRESULT, SetPref, (DWORD id, const void* value))                                                          \
  X(59, HRESULT, AddBus, (DWORD route, IQKMixerIn** bus))                                                        \
  X(60, HRESULT, AddFXBus, (LONG mainBus, IQKMixerIn** bus))                                                     \
  X(61, HRESULT, AddSynthBus, (IUnknown* synth, LONG mainBus, IQKMixerIn** bus, DWORD alsoOutputs))             \
  X(62, HRESULT, AddInputBus, (LONG route, LONG port, IQKMixerIn** bus))                                         \
  X(63, HRESULT, AddMIDIRecordPort, (IMIDIIn* device, IQKMIDIMixerOut** port))                                  \
  X(64, HRESULT, RemoveMIDIRecordPort, (IMIDIIn* device))                                                        \
  X(65, HRESULT, CreatePreviewSynth, (IUnknown* synth))                                                          \
  X(66, HRESULT, SetPreviewMIDIPort, (IQKMIDIMixerIn* port))                                                     \
  X(67, HRESULT, GetPreviewMIDIPort, (IQKMIDIMixerIn** port))                                                    \
  X(68, HRESULT, PreviewNoOp, ())                                                                                 \
  X(69, HRESULT, RefreshSynthBus, (IQKMixerIn* bus))                                                             \
  X(70, HRESULT, RemoveBus, (LONG number))                                                                        \
  X(71, HRESULT, RemoveAllBusses, (EBUSTYPE kind))                                                                \
  X(72, HRESULT, GetFXBusAssignment, (LONG fxBus, LONG* mainBus))                                                \
  X(73, HRESULT, SetFXBusAssignment, (LONG fxBus, LONG mainBus))                                                  \
  X(74, HRESULT, AddPreviewBus, (LONG hardwareBus, DWORD value))                                                  \
  X(75, LONG, GetPreviewPort, ())                                                                                 \
  X(76, HRESULT, AssignMetronomePort, (LONG mainBus))                                                             \
  X(77, HRESULT, SetMetronomeEnabled, (DWORD on))                                                                 \
  X(78, DWORD, GetMetronomeOff, ())                                                                               \
  X(79, HRESULT, SetMetronomeLevel, (double level))                                                               \
  X(80, double, GetMetronomeLevel, ())                                                                            \
  X(81, HRESULT, SetMetronomeOnPreview, (DWORD on))                                                               \
  X(82, HRESULT, GetMetronomeOnPreview, ())                                                                       \
  X(83, HRESULT, CreateMetronomeSynth, (IUnknown* synth))                                                        \
  X(84, HRESULT, SetPlaybackOffset, (LONGLONG offset))                                                            \
  X(85, HRESULT, GetPlaybackOffset, (LONGLONG* offset))                                                          \
  X(86, HRESULT, FlushBus, (DWORD selector, LONG index, LONGLONG start, LONGLONG end))                            \
  X(87, HRESULT, Flush, (LONGLONG start, LONGLONG end))                                                           \
  X(88, HRESULT, SetOutputOffset, (LONGLONG offset))                                                              \
  X(89, LONGLONG, GetOutputOffset, ())                                                                            \
  X(90, HRESULT, SetHostMixCallback, (QkMixerHostMixCallback callback))                                           \
  X(91, HRESULT, SetHostRenderCallback, (QkMixBusCallback callback, ULONGLONG context))                           \
  X(92, HRESULT, SetHostLinkValues, (ULONGLONG a, ULONGLONG b))                                                   \
  X(93, HRESULT, AttachMIDIHostHelper, (ULONGLONG value))                                                         \
  X(94, HRESULT, SetMIDIThruOptions, (DWORD first, DWORD second))                                                 \
  X(95, HRESULT, OpenDevices, ())                                                                                 \
  X(96, HRESULT, CloseDevices, ())                                                                                \
  X(97, HRESULT, EnterTransportMode, ())                                                                          \
  X(98, HRESULT, LeaveTransportMode, ())                                                                          \
  X(99, HRESULT, StartMonitor, ())                                                                                \
  X(100, HRESULT, StopMonitor, ())                                                                                \
  X(101, HRESULT, CuePlay, (LONGLONG position, DWORD flags))                                                      \
  X(102, HRESULT, StartPlay, (LONGLONG position, DWORD flags))                                                    \
  X(103, HRESULT, StopPlay, ())                                                                                   \
  X(104, HRESULT, LocatePlay, (LONGLONG position, LONGLONG end, DWORD unit, _tag_looppoint* loop))               \
  X(105, HRESULT, SetPositionClock, (DWORD enabled, DWORD follow))                                                \
  X(106, HRESULT, IsPositionClockEnabled, ())                                                                     \
  X(107, HRESULT, AdvancePositionClock, (LONGLONG ignored, LONG count, double maximumRate))                        \
  X(108, HRESULT, StartTransport, (LONGLONG position))                                                            \
  X(109, HRESULT, StopTransport, ())                                                                              \
  X(110, HRESULT, CueTransport, (LONGLONG position))                                                              \
  X(111, HRESULT, RelocateTransport, (LONGLONG position, LONGLONG previewEnd, const _tag_looppoint* loop))        \
  X(112, HRESULT, EnterTransportModeWithMIDI, ())                                                                 \
  X(113, HRESULT, LeaveTransportModeWithMIDI, ())                                                                 \
  X(114, HRESULT, StartMIDIPreview, (LONGLONG position))                                                          \
  X(115, HRESULT, StopMIDIPreview, ())                                                                            \
  X(116, HRESULT, CueMIDIPreview, (LONGLONG position))                                                            \
  X(117, HRESULT, RelocateMIDIPreview, (LONGLONG position, LONGLONG previewEnd, const _tag_looppoint* loop))      \
  X(118, HRESULT, AttachMIDIPlayback, (QkMixerMIDICallback callback, ULONGLONG context))                          \
  X(119, HRESULT, DetachMIDIPlayback, ())                                                                         \
  X(120, HRESULT, CreateTimer, (IQKClockInput** timer))                                                          \
  X(121, HRESULT, GetClockPosition, (LONGLONG* position, DWORD* flag))                                          \
  X(122, HRESULT, GetClockValue, (LONGLONG* value, DWORD selector))                                              \
  X(123, HRESULT, GetTimingRecord, (void* record))                                                                \
  X(124, HRESULT, Reserved124, ())                                                                                \
  X(125, HRESULT, GetReferenceClockInterface, (IUnknown** out))                                                  \
  X(126, HRESULT, ClockNoOp, ())                                                                                  \
  X(127, HRESULT, GetCurrentPosition, (LONGLONG* position))                                                      \
  X(128, HRESULT, GetPreviewTargetValues, (LONGLONG* value, DWORD* value32))                                    \
  X(129, HRESULT, SetReferenceClock, (IReferenceClock* clock))                                                   \
  X(130, HRESULT, SetRecordRange, (LONGLONG position, DWORD form, const _tag_looppoint* range))                   \
  X(131, HRESULT, GetRecordRange, (_tag_looppoint* range))                                                       \
  X(132, HRESULT, SetLoopPoint, (LONGLONG position, const _tag_looppoint* loop))                                  \
  X(133, HRESULT, GetLoopPoint, (_tag_looppoint* loop))                                                          \
  X(134, HRESULT, CreateBusRenderStream,                                                                          \
    (IQkReadAudioStream** stream, DWORD selector, DWORD flags, LONGLONG start, LONGLONG length,                  \
     QkMixStreamCallback callback, const WAVEFORMATEX* format, DWORD value, ULONGLONG cookie))                    \
  X(135, HRESULT, CreateBusRenderStream2,                                                                         \
    (IQkReadAudioStream** stream, DWORD selector, DWORD flags, LONGLONG start, LONGLONG length,                  \
     QkMixStreamCallback callback, const WAVEFORMATEX* format, DWORD value, ULONGLONG cookie))                    \
  X(136, HRESULT, CreateClientRenderStream,                                                                       \
    (IQkReadAudioStream** stream, DWORD selector, DWORD flags, LONGLONG start, LONGLONG length,                  \
     QkMixStreamCallback callback, const WAVEFORMATEX* format, DWORD value, ULONGLONG cookie))                    \
  X(137, HRESULT, Reserved137, ())                                                                                \
  X(138, HRESULT, CreateMultiBusRenderStream,                                                                     \
    (IQkReadAudioStream** stream, const WAVEFORMATEX* format, DWORD flags, const tQKRENDERBUS* busses,             \
     DWORD count, LONGLONG start, LONGLONG length, ULONGLONG cookie, QkMixStreamCallback callback,               \
     ULONGLONG context))                                                                                          \
  X(139, HRESULT, PushHostCallback,                                                                               \
    (MixerHostCallbackProc callback, WAVEFORMATEX* format, ULONGLONG context, DWORD busMask))                    \
  X(140, HRESULT, PopHostCallback, ())                                                                            \
  X(141, HRESULT, AttachMIDIPorts, (QkMixerMIDICallback callback, ULONGLONG context))                             \
  X(142, HRESULT, DetachMIDIPorts, ())                                                                            \
  X(143, HRESULT, IsHostStreamOpen, ())                                                                           \
  X(144, HRESULT, OpenHostStream,                                                                                 \
    (IQkReadAudioStream** stream, const WAVEFORMATEX* format, LONGLONG start, LONGLONG end))                     \
  X(145, HRESULT, CloseHostStream, ())                                                                            \
  X(146, HRESULT, FindBus, (IQKMixerIn** bus, EBUSTYPE kind, LONG number))                                       \
  X(147, HRESULT, GetBusByIndex, (IQKMixerIn** bus, EBUSTYPE kind, LONG position))                               \
  X(148, HRESULT, GetOutDevice, (IQKMixerOut** port, EBUSTYPE kind, LONG index))                                 \
  X(149, HRESULT, GetBusGraph, (IUnknown** graph, EBUSTYPE kind, LONG number))                                   \
  X(150, HRESULT, GetOutDeviceName, (LPWSTR buffer, DWORD size, EBUSTYPE kind, LONG index))                       \
  X(151, LONG, NumBusTypePorts, (EBUSTYPE kind))                                                                  \
  X(152, HRESULT, GetMainBusRouting, (LONG* numbers, DWORD* count))                                             \
  X(153, HRESULT, SetMainBusRouting, (const LONG* hardwareBusses))                                                \
  X(154, HRESULT, GetBusRouting, (DWORD* routes, DWORD* count))                                                 \
  X(155, HRESULT, SetBusRouting, (const DWORD* routes))                                                           \
  X(156, HRESULT, SetMIDIInputThru, (LONG value))                                                                 \
  X(157, LONG, GetMIDIInputThru, ())                                                                              \
  X(158, HRESULT, EnumMixerIn, (IEnumMixerIn** busses))                                                          \
  X(159, HRESULT, EnumMixerOut, (IEnumMixerOut** ports))                                                         \
  X(160, HRESULT, EnumMIDIPlaybackPorts, (IEnumMIDIMixerIn** ports))                                             \
  X(161, HRESULT, EnumMIDIRecordPorts, (IEnumMIDIMixerOut** ports))                                              \
  X(162, HRESULT, SetGraphTimeCallback, (QkGraphTimeCallback callback, ULONGLONG context))                        \
  X(163, HRESULT, SetHostWindow, (HWND window))                                                                   \
  X(164, HRESULT, SetHostValue, (DWORD value))                                                                    \
  X(165, HWND, GetHostWindow, ())                                                                                 \
  X(166, HRESULT, GetCirbufFillRatios, (double* ratios, DWORD* count))                                            \
  X(167, HRESULT, SetProcessingEnabled, (DWORD on))                                                               \
  X(168, HRESULT, AttachHost, (IUnknown* host, const _tmixerhost* record))                                       \
  X(169, HRESULT, DetachHost, ())                                                                                 \
  X(170, HRESULT, Suspend, ())                                                                                    \
  X(171, HRESULT, Resume, ())                                                                                     \
  X(172, HRESULT, OpenAllDevices, ())                                                                             \
  X(173, HRESULT, CloseAllDevices, ())                                                                            \
  X(174, HRESULT, ReassignAllPorts, ())                                                                           \
  X(175, HRESULT, ReassignEnabledPorts, ())                                                                       \
  X(176, HRESULT, AttachRenderHost, (IUnknown* host, const _tmixerhost* record, DWORD busMask))                  \
  X(177, HRESULT, DetachRenderHost, ())                                                                           \
  X(178, HRESULT, AttachMIDIHost, (void* positionRecord, LONGLONG playLength))                                    \
  X(179, HRESULT, DetachMIDIHost, (ULONGLONG a, ULONGLONG b, ULONGLONG c))                                        \
  X(180, HRESULT, RebuildDevicesNow, ())                                                                          \
  X(181, HRESULT, SetMultithreadingOp, (DWORD flags))                                                             \
  X(182, DWORD, GetMultithreadingFlags, ())                                                                       \
  X(183, HRESULT, SetTransportMetronome, (DWORD on))                                                              \
  X(184, HRESULT, IsTransportMetronome, ())

// The largest table: 182 operations at positions 3 to 184. New operations can be appended at the
// end without moving existing ones. A caller built against the longer table then still fails on an
// object with the shorter one, since it would read past the end of that object's table.
struct IQKMixer : IUnknown {
  // CreateBusRenderStream, CreateBusRenderStream2 and CreateClientRenderStream, at 134 to 136,
  // take identical arguments, so calling or overriding the wrong one of the three gives no type
  // error. CreateMultiBusRenderStream at 138 has its own order, with the format before the flags
  // and both a cookie and a context, and a call cannot simply be copied over from the other three.
  QK_IQKMIXER_OPS(QK_PURE_OP)
};
// Keep this after the definition of the interface, as with the bus and the port, so that the type
// and its id can be changed together.
QK_IID_OF(IQKMixer);

// The mixer's counterpart of the two classes of defaults above. Overriding an operation in the
// concrete mixer replaces the body but not the table position, so work can be added in any order.
struct QkMixerDefaults : IQKMixer {
  // The other result types show up here too. GetHostWindow answers null, GetMetronomeLevel 0.0,
  // and GetOutputOffset the error code widened with its sign to -2147467263, which a caller could
  // take for an offset. FindBus and GetBusByIndex leave the caller's bus pointer unwritten, so it
  // should be set to null before the call or the result tested after it.
  QK_NOTIMPL_OPS(QK_IQKMIXER_OPS)
};

// The bus enumerator: the hardware busses, the main busses (master first), the input, FX and synth
// busses, then the preview bus.
struct IEnumMixerIn : IUnknown {
  // Has the form of a COM enumerator. By that convention a request for 4 with 3 left stores 3,
  // sets the fetched count to 3 and answers S_FALSE, so a loop must use the count before it stops
  // on the answer. Pointers handed out this way carry a reference, which the caller releases.
  STDMETHOD(Next)(ULONG count, IQKMixerIn** busses, ULONG* fetched) PURE;
  // Moves the position without handing out busses, so there is nothing to release afterwards. By
  // the COM convention S_FALSE means that the end came before the given count was reached.
  STDMETHOD(Skip)(ULONG count) PURE;
  // Goes back to the first element. The COM convention does not promise that a second pass yields
  // the same set if the underlying list has changed meanwhile.
  STDMETHOD(Reset)() PURE;
  // By convention the copy starts at the present position and then moves on its own, which lets a
  // caller look ahead and keep its place. The copy is a separate object with its own reference to
  // release.
  STDMETHOD(Clone)(IEnumMixerIn** copy) PURE;
};
// The id for this enumerator is written out near the top of the file, while the one for the port
// enumerator stands directly before its interface.
QK_IID_OF(IEnumMixerIn);

// The port enumerator: the ports in list order.
QK_GUID(IID_IEnumMixerOut, 0x73B1E751, 0x1951, 0x11D2, 0x96, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);
// The table has the same shape as that of the bus enumerator but yields another pointer type. The
// separate id keeps a client from getting busses where it asked for ports.
struct IEnumMixerOut : IUnknown {
  // Under the enumerator convention the fetched pointer may be null when the count is 1, as there
  // the answer alone tells whether an element was stored. With a larger count it is needed to know
  // how many entries are valid.
  STDMETHOD(Next)(ULONG count, IQKMixerOut** ports, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  // Takes the port enumerator's own type, so a copy cannot end up in a variable meant for busses.
  STDMETHOD(Clone)(IEnumMixerOut** copy) PURE;
};
QK_IID_OF(IEnumMixerOut);

// ---- track effect graphs -----------------------------------------------------------------------
// The wrapper a bus puts around its track effect graph, so that the render path can run it block
// by block. The wrapper itself belongs to the render paths; the bus creates it through the
// factory they install (QkMixer_SetGraphWrapperFactory), sets the fields below directly and
// calls the operations listed here.
//
// The time callback receives a request code and its value with the context the bus gave; the
// event callback an event code with that context.
typedef HRESULT (*QkTrkGraphTimeCallback)(DWORD request, LONGLONG* value, ULONGLONG context);
// No bus or graph is passed, so the context is the sole link back to the object the event
// concerns. Whatever it points to has to outlive the time the callback is installed.
typedef HRESULT (*QkTrkGraphEventCallback)(DWORD event, ULONGLONG context);

// Written by hand and not from an X list, since it mixes two kinds of entry: pure operations a
// wrapper is forced to supply and others with a body. Both kinds take a table position in the
// order written, so turning one into the other is harmless to callers by position, while moving a
// line is not.
struct IQkTrkGraph : IUnknown {
  // Operations answer E_NOTIMPL until a wrapper supplies them. Frame counts and positions are
  // frames; `silence` (optional) carries "the input is silent" in and "the output is silent" out.
  STDMETHOD(GetGraph)(IUnknown** graph, LONG which, ULONGLONG argument) PURE;  // 3
  // Takes the graph as a bare IUnknown, so a wrapper has to query it for the interfaces it needs
  // and be ready for that query to fail.
  STDMETHOD(SetGraph)(IUnknown* graph) PURE;                                     // 4
  // (format, latency limit in 100 ns, site, pass-through flag)
  STDMETHOD(Open)(const WAVEFORMATEX* format, LONGLONG period, IReferenceClock* clock, DWORD zero) PURE;  // 5
  // The parameters are left unnamed because the body ignores them. The second format is not const,
  // unlike the first, so a wrapper may write to it and the caller must pass a structure it can
  // spare.
  STDMETHOD(OpenEx)(const WAVEFORMATEX*, WAVEFORMATEX*, LONGLONG, IUnknown*) { return E_NOTIMPL; }  // 6
  // Pure like Open, so a wrapper that can be opened must also be able to close. Release does not
  // stand in for it, as another holder may keep the object alive.
  STDMETHOD(Close)() PURE;             // 7
  // The frame is a 32-bit number although the mixer's positions are 64-bit. At 48,000 frames a
  // second it covers about 24.8 hours; a larger position loses its upper bits when it is narrowed
  // for this call.
  STDMETHOD(Seek)(DWORD frame) PURE;   // 8
  STDMETHOD(Reset)() PURE;             // 9
  // Has a body, so a wrapper without its own stop still builds. The caller gets E_NOTIMPL then and
  // cannot assume that anything was stopped.
  STDMETHOD(Stop)() { return E_NOTIMPL; }        // 10
  STDMETHOD(ProbeDelay)() { return E_NOTIMPL; }  // 11
  // The tail length comes back through the LONGLONG pointer. The default does not touch it, so the
  // variable keeps its earlier value and may be used only after a successful answer.
  STDMETHOD(MeasureTail)(const BYTE*, const WAVEFORMATEX*, LONGLONG, LONGLONG*, IUnknown*) {  // 12
    return E_NOTIMPL;
  }
  // Takes the first six arguments of Process, without the silence flag and the realtime flag. A
  // caller of this form cannot say that its input is silent and does not learn whether the output
  // is.
  STDMETHOD(ProcessShort)(void*, DWORD, DWORD, DWORD, DWORD, double) { return E_NOTIMPL; }  // 13
  // Stands to ProcessEx as ProcessShort stands to Process: the same first seven arguments, without
  // silence and realtime.
  STDMETHOD(ProcessExShort)(void*, DWORD, const void*, DWORD, DWORD, DWORD, double) { return E_NOTIMPL; }  // 14
  // Drain without the silence argument. The buffer comes with a frame count and not a byte count,
  // so it has to hold that many frames of the opened format.
  STDMETHOD(DrainShort)(void*, DWORD) { return E_NOTIMPL; }  // 15
  // Answers 0 by default where its neighbours answer an error, because the result is itself a
  // count: nothing is queued. With E_NOTIMPL here a caller that reads the answer as an unsigned
  // number would believe that over two billion frames were waiting.
  STDMETHOD(PendingOutput)() { return 0; }                   // 16: frames queued
  // The value goes to the callback by pointer and the request code says what it stands for, so a
  // callback has to check the code before it reads or writes the value.
  STDMETHOD(SetTimeCallback)(QkTrkGraphTimeCallback callback, ULONGLONG context) PURE;    // 17
  // Takes its own context, separate from that of the time callback, so the two may point at
  // different objects. Both setters are pure, so a bus can rely on every wrapper having them.
  STDMETHOD(SetEventCallback)(QkTrkGraphEventCallback callback, ULONGLONG context) PURE;  // 18
  // The latency is returned through the pointer and the HRESULT is kept for success or failure,
  // unlike Process, where the HRESULT carries the number.
  STDMETHOD(GetLatency)(LONGLONG* latency, LONG which) PURE;                              // 19
  // (buffer, position, count, reset, pass, tempo, silence, realtime) -> frames produced
  STDMETHOD(Process)(void*, DWORD, DWORD, DWORD, DWORD, double, DWORD*, DWORD) { return E_NOTIMPL; }  // 20
  // (output, output count, input, position, input count, reset, tempo, silence, realtime)
  STDMETHOD(ProcessEx)(void*, DWORD, const void*, DWORD, DWORD, DWORD, double, DWORD*, DWORD) {  // 21
    return E_NOTIMPL;
  }
  // Has no input argument: it fetches what the graph still holds after the last block has gone in,
  // such as the end of an echo. PendingOutput tells how many frames are queued.
  STDMETHOD(Drain)(void*, DWORD, DWORD*) { return E_NOTIMPL; }  // 22
  // Pure, so that a wrapper has to give a real answer. An E_NOTIMPL would not equal S_OK and would
  // pass for a plain no.
  STDMETHOD(IsRestarting)() PURE;     // 23
  STDMETHOD(IsActive)() PURE;         // 24
  // The switch is pure while the query IsEnabled has a default body, so a wrapper can accept
  // Enable and still answer E_NOTIMPL when asked for the state. Code that needs the state should
  // allow for that answer.
  STDMETHOD(Enable)(DWORD on) PURE;   // 25
  STDMETHOD(IsEnabled)() { return E_NOTIMPL; }  // 26
};
// Gives the id and binds it to the type in one line, where the interfaces above use two separate
// steps.
QK_INTERFACE_ID(IQkTrkGraph, 0x2CFD7912, 0x2255, 0x11D3, 0x87, 0xAE, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);
// The second track-graph interface: the same table.
QK_GUID(IID_IQkTrkGraph2, 0x78448243, 0x0349, 0x464B, 0xB1, 0xFE, 0x99, 0x55, 0xEC, 0x26, 0x94, 0x17);

// The fields a bus sets on its wrapper. The wrapper releases the clock it holds when it goes.
struct CQkGraphWrapperBase : IQkTrkGraph {
  // Zero until the bus sets it. These fields are plain data outside the table, so the bus and the
  // wrapper must be built from the same definition of this class.
  DWORD queueParameter = 0;
  // A new wrapper starts with the flag clear, so a bus that needs it has to set it before the
  // graph processes its first block.
  DWORD surround = 0;
  // Not in frames: 10 ms is 100,000 here, which at 48,000 frames a second is 480 frames. A frame
  // count stored by mistake would be taken for a far shorter time.
  LONGLONG period = 0;              // 100 ns
  // Null means that no clock is held. Change it through SetClock alone: a direct assignment would
  // lose the reference to the old clock, and the destructor would later release a reference to the
  // new one that was never taken.
  IReferenceClock* clock = nullptr;  // counted
  // Leaves the caller's own reference alone, so the caller still releases it. Passing null drops
  // the held clock and leaves the wrapper without one. There is no lock, so the call must not run
  // while another thread uses the field.
  void SetClock(IReferenceClock* c) {
    // The new clock is counted before the old one is released because both may be the same object.
    // If the wrapper holds the last reference, the count goes from 1 to 2 and back to 1; in the
    // other order it would reach 0 and the stored pointer would refer to a destroyed clock.
    if (c) c->AddRef();
    if (clock) clock->Release();
    // The field changes last, once the reference behind it exists. After this line the wrapper
    // owns one reference to what the field points at, or the field is null.
    clock = c;
  }
  // Virtual so that deleting a wrapper through this class runs the destructor of the real wrapper
  // class as well. It is declared here and not in IQkTrkGraph, so its table entries come after
  // position 26 and the operations above keep their places.
  virtual ~CQkGraphWrapperBase() {
    // Balances the AddRef of the last SetClock. The field is not cleared, which is fine because
    // the object ends here; a derived destructor runs earlier and can still use the clock.
    if (clock) clock->Release();
  }
};

// Makes the wrapper of a bus (its mixer's graph option given); the new wrapper has one reference.
typedef HRESULT (*QkGraphWrapperFactory)(IQKMixerIn* bus, DWORD graphOption, CQkGraphWrapperBase** wrapper);
// Takes no mixer or bus, so the factory is not chosen per mixer; what differs from one bus to
// another reaches it through its own arguments. It has to be installed before a bus needs a
// wrapper for its graph.
void QkMixer_SetGraphWrapperFactory(QkGraphWrapperFactory factory);

// The creator of a mixer (the mixer manager or a driver model), as the mixer calls it. The mixer
// holds a reference to it. Operation 5 answers the interface requests the mixer does not know.
struct IMixerDriverModel;
// The counting goes one way. The mixer counts its owner, while the owner's MIDI record does not
// count the mixer. If both did, each would keep the other alive and neither count could reach
// zero.
struct IQKMixerOwner : IUnknown {
  // Keeps position 3 occupied. Removing an unused entry would move QueryAudioInterface and all
  // that follow it up by one.
  STDMETHOD(Reserved3)() { return E_NOTIMPL; }
  STDMETHOD(Reserved4)() { return E_NOTIMPL; }
  // The sole pure operation here, so an owner has to supply it while the rest may stay at their
  // defaults. The mixer has an operation of the same name at position 4, not 5, so the two tables
  // must not be confused when calling by position.
  STDMETHOD(QueryAudioInterface)(REFIID riid, void** out) PURE;  // 5
// The number is pasted into the name, so 6 gives Reserved6. It makes the name unique and readable,
// but the position still comes from where the macro is used.
#define QK_OWNER_RESERVED(n) \
  STDMETHOD(Reserved##n)() { return E_NOTIMPL; }
  // Thirteen entries, 6 to 18. Three for IUnknown, two reserved, one for QueryAudioInterface and
  // these thirteen make 19, which is the position of FindDriverModel. Leave one out and the lookup
  // answers at 18.
  QK_OWNER_RESERVED(6) QK_OWNER_RESERVED(7) QK_OWNER_RESERVED(8) QK_OWNER_RESERVED(9) QK_OWNER_RESERVED(10)
  QK_OWNER_RESERVED(11) QK_OWNER_RESERVED(12) QK_OWNER_RESERVED(13) QK_OWNER_RESERVED(14) QK_OWNER_RESERVED(15)
  QK_OWNER_RESERVED(16) QK_OWNER_RESERVED(17) QK_OWNER_RESERVED(18)
#undef QK_OWNER_RESERVED
  // 19: the first driver model of the kind whose name is equal (kinds 0, 1 and 13 match by kind
  // alone): S_OK with a counted model; S_FALSE and null when there is none.
  STDMETHOD(FindDriverModel)(DWORD kind, LPCWSTR name, IMixerDriverModel** model) {
    (void)kind;
    (void)name;
    // The out pointer is cleared even though nothing is found, so a caller that tests the pointer
    // instead of the result sees null and not an old value. A null argument is accepted and
    // skipped.
    if (model) *model = nullptr;
    // S_FALSE passes a SUCCEEDED test. A caller that goes by SUCCEEDED alone would go on to use a
    // null model, so it has to compare with S_OK or test the pointer.
    return S_FALSE;
  }
  // 20-22: the owner's MIDI host-helper record, whose mixer gates the helper's host calls (the
  // record does not count its mixer). 20: S_OK when the owner keeps the record, else S_FALSE.
  // 21: the record points at the mixer (S_FALSE without a record). 22: the record lets go of the
  // mixer when it points at it (a mixer going away calls this).
  STDMETHOD(HasMIDIHostRecord)() { return S_FALSE; }
  // The pointer stored in the record is borrowed. It stays valid as long as the mixer lives, which
  // is why a mixer has to call ClearMIDIHostMixer before it goes away.
  STDMETHOD(SetMIDIHostMixer)(IQKMixer* mixer) {
    (void)mixer;
    // An owner that keeps no record reports this as a success and not as an error, so a mixer can
    // call without first asking HasMIDIHostRecord.
    return S_FALSE;
  }
  // The mixer passes itself so that the record can be compared with it. When a second mixer has
  // since taken the record over, the departing first one must not clear it.
  STDMETHOD(ClearMIDIHostMixer)(IQKMixer* mixer) {
    (void)mixer;
    // The same answer as in SetMIDIHostMixer: with no record there is nothing to let go of, and a
    // mixer that is closing down can ignore it.
    return S_FALSE;
  }
};

// A driver model of the mixer manager: the mixer asks it for its device source (3, 4, 7); the
// host reads and sets the rest (the manager's models implement every operation; the others
// answer E_NOTIMPL unless a model overrides them).
struct IMixerDriverModel : IUnknown {
  // 3: the model's IAudioDevice, IAudioClass or IAudioClasses (counted); a failure without.
  STDMETHOD(QueryInternalInterface)(REFIID riid, void** out) PURE;
  // The capacity counts wide characters and not bytes, so sizeof of the array is the wrong value
  // to pass: for a buffer of 260 characters the argument is 260.
  STDMETHOD(GetName)(LPWSTR buffer, DWORD capacity) PURE;  // 4: up to 260 characters
  STDMETHOD(SetEnabled)(DWORD on) { (void)on; return E_NOTIMPL; }  // 5
  // The default is a failure code and so differs from S_OK. A model that does not override it
  // reads as not enabled in a comparison with S_OK.
  STDMETHOD(IsEnabled)() { return E_NOTIMPL; }                     // 6
  // Pure because the kind decides how a model is looked up: for some kinds the name plays no part
  // in the match, so a wrong kind can select the wrong model.
  STDMETHOD(GetKind)(DWORD* kind) PURE;  // 7
  // The default leaves both counts unwritten. A caller that loops over the ports has to check the
  // result or set both variables to zero first.
  STDMETHOD(GetPortCounts)(DWORD* inputs, DWORD* outputs) { (void)inputs; (void)outputs; return E_NOTIMPL; }  // 8
  // Reserved9 to Reserved12 hold four positions, so that GetPreviewPort comes out at 13. They take
  // no arguments and are there to be counted, not called.
  STDMETHOD(Reserved9)() { return E_NOTIMPL; }
  STDMETHOD(Reserved10)() { return E_NOTIMPL; }
  STDMETHOD(Reserved11)() { return E_NOTIMPL; }
  STDMETHOD(Reserved12)() { return E_NOTIMPL; }
  // On E_NOTIMPL the port variable is not written, so a default port number must be put in before
  // the call or chosen after a failure.
  STDMETHOD(GetPreviewPort)(DWORD* port) { (void)port; return E_NOTIMPL; }  // 13
  STDMETHOD(SetPreviewPort)(DWORD port) { (void)port; return E_NOTIMPL; }   // 14
  // Inputs and outputs are numbered apart, and the input flag picks the list: index 0 with TRUE
  // and index 0 with FALSE name two different ports. The last argument is the buffer's size in
  // characters.
  STDMETHOD(GetPortName)(DWORD index, BOOL input, LPWSTR name, DWORD chars) {  // 15
    (void)index; (void)input; (void)name; (void)chars;
    return E_NOTIMPL;
  }
  // The inverse of GetPortName: a name goes in and the index within the chosen list comes out. The
  // result and not the index tells whether the name was found, since 0 is a valid index.
  STDMETHOD(FindPort)(DWORD* index, BOOL input, LPCWSTR name) {  // 16
    (void)index; (void)input; (void)name;
    return E_NOTIMPL;
  }
  STDMETHOD(SelectMIDIModel)(DWORD kind) { (void)kind; return E_NOTIMPL; }  // 17
  // Returns a kind and a name together, the same pair by which FindDriverModel looks a model up.
  // By default neither is written, so the name buffer may hold no terminator after a failure.
  STDMETHOD(GetMIDIModel)(DWORD* kind, LPWSTR name, DWORD chars) {  // 18
    (void)kind; (void)name; (void)chars;
    return E_NOTIMPL;
  }
  // The same outputs as GetMIDIModel, with an index in front. A caller that lists the models
  // should stop at the first answer that is not a success; the default gives that at index 0, so
  // the loop ends at once.
  STDMETHOD(GetMIDIModelAt)(LONG index, DWORD* kind, LPWSTR name, DWORD chars) {  // 19
    (void)index; (void)kind; (void)name; (void)chars;
    return E_NOTIMPL;
  }
  // 20: a new mixer over the model (mode, master channels, main busses).
  STDMETHOD(CreateMixer)(IQKMixer** out, DWORD mode, DWORD channels, DWORD busCount) {
    (void)mode; (void)channels; (void)busCount;
    // A failed creation yields null, so clean-up code that releases a non-null mixer pointer works
    // without looking at the result.
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  // Clears the out pointer before it answers the failure, unlike GetPortCounts, whose outputs stay
  // untouched. A caller may test either the pointer or the result.
  STDMETHOD(EnumInputs)(IEnumAudioIn** out) { if (out) *out = nullptr; return E_NOTIMPL; }    // 21
  // Mirrors EnumInputs for the playback side, with its own enumerator type. This is position 22,
  // the last of the table, so a further operation belongs after it.
  STDMETHOD(EnumOutputs)(IEnumAudioOut** out) { if (out) *out = nullptr; return E_NOTIMPL; }  // 22
};
// The id by which QueryInterface finds this table. If the order of the operations above ever had
// to change, an unchanged id would let older callers reach the wrong ones.
QK_INTERFACE_ID(IMixerDriverModel, 0x340E99E4, 0x4059, 0x4405, 0xB8, 0xBE, 0xB5, 0x7D, 0xDA, 0x8E, 0x58, 0x8B);

// The part of a bus's effect graph the mixer calls itself: operation 40 takes the graph option
// of every bus (IQKMixer operation 46).
struct IQKBusGraph : IUnknown {
// Builds placeholder entries as in the owner interface. They carry no arguments, so they say
// nothing about what a real graph expects at those positions and must not be called through this
// interface.
#define QK_GRAPH_RESERVED(n) \
  STDMETHOD(Reserved##n)() { return E_NOTIMPL; }
  // Entries 3 to 39 are 37 placeholders; with the three of IUnknown they fill positions 0 to 39
  // and put SetGraphOption at 40. One number left out or written twice matters: a gap moves that
  // call to position 39, and a repeated number fails to compile because the name is already
  // declared.
  QK_GRAPH_RESERVED(3) QK_GRAPH_RESERVED(4) QK_GRAPH_RESERVED(5) QK_GRAPH_RESERVED(6) QK_GRAPH_RESERVED(7)
  QK_GRAPH_RESERVED(8) QK_GRAPH_RESERVED(9) QK_GRAPH_RESERVED(10) QK_GRAPH_RESERVED(11) QK_GRAPH_RESERVED(12)
  QK_GRAPH_RESERVED(13) QK_GRAPH_RESERVED(14) QK_GRAPH_RESERVED(15) QK_GRAPH_RESERVED(16) QK_GRAPH_RESERVED(17)
  QK_GRAPH_RESERVED(18) QK_GRAPH_RESERVED(19) QK_GRAPH_RESERVED(20) QK_GRAPH_RESERVED(21) QK_GRAPH_RESERVED(22)
  QK_GRAPH_RESERVED(23) QK_GRAPH_RESERVED(24) QK_GRAPH_RESERVED(25) QK_GRAPH_RESERVED(26) QK_GRAPH_RESERVED(27)
  QK_GRAPH_RESERVED(28) QK_GRAPH_RESERVED(29) QK_GRAPH_RESERVED(30) QK_GRAPH_RESERVED(31) QK_GRAPH_RESERVED(32)
  QK_GRAPH_RESERVED(33) QK_GRAPH_RESERVED(34) QK_GRAPH_RESERVED(35) QK_GRAPH_RESERVED(36) QK_GRAPH_RESERVED(37)
  QK_GRAPH_RESERVED(38) QK_GRAPH_RESERVED(39)
#undef QK_GRAPH_RESERVED
  STDMETHOD(SetGraphOption)(DWORD value) PURE;  // 40
};

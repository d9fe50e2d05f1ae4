// The multimedia API: result codes, the multimedia timers (timeSetEvent, timeKillEvent) and the
// wave devices (waveOut*, waveIn*). timeGetTime, timeBeginPeriod, timeEndPeriod and
// timeGetDevCaps read the process clock and are declared with it (platform/sync/wintime.h);
// system sounds are in platform/mm/winsound.h.
//
// Timers run on the multimedia engine (see winmm_engine.h): its thread takes their deadlines on
// the process clock, so they follow the virtual clocks exactly, and function callbacks run one at a
// time, in order, on the timers' callback lane (each open device with a function callback has a
// lane of its own, so a slow client delays only its own calls). The engine's threads start at the
// first call that needs them and end when the layer is unloaded.
#pragma once

#include "platform/core/wintypes.h"
#include "platform/sync/wintime.h"

// ---- result codes --------------------------------------------------------------------------
#define MMSYSERR_BASE 0u
#define MMSYSERR_NOERROR 0u
#define MMSYSERR_ERROR 1u
#define MMSYSERR_BADDEVICEID 2u
#define MMSYSERR_NOTENABLED 3u
#define MMSYSERR_ALLOCATED 4u
#define MMSYSERR_INVALHANDLE 5u
#define MMSYSERR_NODRIVER 6u
#define MMSYSERR_NOMEM 7u
#define MMSYSERR_NOTSUPPORTED 8u
#define MMSYSERR_BADERRNUM 9u
#define MMSYSERR_INVALFLAG 10u
#define MMSYSERR_INVALPARAM 11u
#define MMSYSERR_LASTERROR 11u
#define WAVERR_BADFORMAT 32u
#define WAVERR_STILLPLAYING 33u
#define WAVERR_UNPREPARED 34u
#define WAVERR_SYNC 35u

// ---- multimedia timers ---------------------------------------------------------------------
typedef void(CALLBACK* LPTIMECALLBACK)(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);

#define TIME_ONESHOT 0x0000u
#define TIME_PERIODIC 0x0001u
#define TIME_CALLBACK_FUNCTION 0x0000u
#define TIME_CALLBACK_EVENT_SET 0x0010u
#define TIME_CALLBACK_EVENT_PULSE 0x0020u
#define TIME_KILL_SYNCHRONOUS 0x0100u

// Starts a timer: after uDelay ms (and every uDelay ms for TIME_PERIODIC, counted from the
// previous deadline, so the calls do not drift) it calls lpTimeProc (uTimerID, 0, dwUser, 0, 0)
// on the timers' lane, or, with TIME_CALLBACK_EVENT_SET / _PULSE, sets or pulses the event
// whose handle lpTimeProc then is. uResolution is accepted and not needed (deadlines are exact).
// The timer's id, or 0 when uDelay is not 1 to 1,000,000, the flags are unknown or contradict
// each other, the callback is null or the handle is not an event's, or the engine cannot run.
// A periodic timer whose calls fall behind keeps at most 100 ms of its calls (at least four)
// waiting; later ones are dropped. A one-shot timer's id is valid until its callback has returned.
QKPLAT_API UINT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser, UINT fuEvent);
// Ends a timer. No call of it starts after this returns; a call in progress on another thread
// has ended when it returns (always, as if TIME_KILL_SYNCHRONOUS were given). Called from the
// timer's own callback, it returns at once and the callback is the last. MMSYSERR_INVALPARAM for
// an id that is no live timer.
QKPLAT_API MMRESULT timeKillEvent(UINT uTimerID);

// ---- wave devices --------------------------------------------------------------------------
// The devices are those of the configuration (see "Device configuration" below): virtual devices
// clocked by the process clock, each consuming (or recording) its queued buffers one quantum at a
// time on the multimedia engine's thread, with WAV-file sinks and sources. Without a
// configuration there is one null output (plays into nothing) and one silent input.
//
// Output: a device opens running; waveOutWrite queues a prepared header; each quantum the device
// consumes the frames due by then from the head of its queue (into its sink). A header is done
// (WHDR_DONE set, WHDR_INQUEUE cleared, then WOM_DONE) in the quantum that consumes its last
// byte. The position is the number of bytes consumed, as a DWORD that wraps. A device whose queue
// runs dry keeps its position, logs one underrun (OutputDebugString, and the count of
// QkPlat_WaveGetStats) and waits for the next write. waveOutPause holds the position;
// waveOutReset returns every queued header done and sets the position back to the device's start
// (0 unless configured), leaving a paused device paused (unless configured otherwise).
//
// Input: a device opens stopped; waveInAddBuffer queues a prepared header; once started, each
// quantum the frames the source produced go into the head header, which is done (WIM_DATA) when
// full. Frames that find no queued header are lost and logged as one overrun. waveInStop returns a
// partly filled head header with its dwBytesRecorded; waveInReset returns every header and sets the
// position back. The position counts the bytes stored in headers.
//
// Devices move whole frames (nBlockAlign bytes): bytes of a header after its last whole frame are
// neither played nor recorded into, so every header starts on a frame and a sink holds whole
// frames; a recording header with room for less than one frame gives MMSYSERR_INVALPARAM.
//
// Callbacks: CALLBACK_NULL, CALLBACK_EVENT (the event is set at open, for each done header and at
// close) and CALLBACK_FUNCTION (called on the device's own callback lane, in order: open, each done
// header, close; waveXxxClose returns after the close call has run, and waveOutReset, waveInReset
// and waveInStop after the calls of the headers they returned, except when called from a callback
// itself). The device's own state changes (flags, positions) happen on the engine
// thread; headers must stay in place while queued.
#define WAVE_MAPPER ((UINT)-1)

#define WAVE_FORMAT_QUERY 0x0001u
#define WAVE_ALLOWSYNC 0x0002u
#define WAVE_MAPPED 0x0004u
#define WAVE_FORMAT_DIRECT 0x0008u

#define CALLBACK_TYPEMASK 0x00070000u
#define CALLBACK_NULL 0x00000000u
#define CALLBACK_WINDOW 0x00010000u
#define CALLBACK_TASK 0x00020000u
#define CALLBACK_THREAD CALLBACK_TASK
#define CALLBACK_FUNCTION 0x00030000u
#define CALLBACK_EVENT 0x00050000u

#define MM_WOM_OPEN 0x3BBu
#define MM_WOM_CLOSE 0x3BCu
#define MM_WOM_DONE 0x3BDu
#define MM_WIM_OPEN 0x3BEu
#define MM_WIM_CLOSE 0x3BFu
#define MM_WIM_DATA 0x3C0u
#define WOM_OPEN MM_WOM_OPEN
#define WOM_CLOSE MM_WOM_CLOSE
#define WOM_DONE MM_WOM_DONE
#define WIM_OPEN MM_WIM_OPEN
#define WIM_CLOSE MM_WIM_CLOSE
#define WIM_DATA MM_WIM_DATA

#define WHDR_DONE 0x00000001u
#define WHDR_PREPARED 0x00000002u
#define WHDR_BEGINLOOP 0x00000004u
#define WHDR_ENDLOOP 0x00000008u
#define WHDR_INQUEUE 0x00000010u

// Standard formats of the capability records' dwFormats (rate in kHz, mono or stereo, bits).
#define WAVE_INVALIDFORMAT 0x00000000u
#define WAVE_FORMAT_1M08 0x00000001u
#define WAVE_FORMAT_1S08 0x00000002u
#define WAVE_FORMAT_1M16 0x00000004u
#define WAVE_FORMAT_1S16 0x00000008u
#define WAVE_FORMAT_2M08 0x00000010u
#define WAVE_FORMAT_2S08 0x00000020u
#define WAVE_FORMAT_2M16 0x00000040u
#define WAVE_FORMAT_2S16 0x00000080u
#define WAVE_FORMAT_4M08 0x00000100u
#define WAVE_FORMAT_4S08 0x00000200u
#define WAVE_FORMAT_4M16 0x00000400u
#define WAVE_FORMAT_4S16 0x00000800u
#define WAVE_FORMAT_48M08 0x00001000u
#define WAVE_FORMAT_48S08 0x00002000u
#define WAVE_FORMAT_48M16 0x00004000u
#define WAVE_FORMAT_48S16 0x00008000u
#define WAVE_FORMAT_96M08 0x00010000u
#define WAVE_FORMAT_96S08 0x00020000u
#define WAVE_FORMAT_96M16 0x00040000u
#define WAVE_FORMAT_96S16 0x00080000u

// dwSupport of WAVEOUTCAPSW.
#define WAVECAPS_PITCH 0x0001u
#define WAVECAPS_PLAYBACKRATE 0x0002u
#define WAVECAPS_VOLUME 0x0004u
#define WAVECAPS_LRVOLUME 0x0008u
#define WAVECAPS_SYNC 0x0010u
#define WAVECAPS_SAMPLEACCURATE 0x0020u

#define MAXPNAMELEN 32

typedef UINT MMVERSION;
typedef HWAVEOUT* LPHWAVEOUT;
typedef HWAVEIN* LPHWAVEIN;

struct WAVEHDR {
  LPSTR lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  DWORD dwLoops;
  WAVEHDR* lpNext;
  DWORD_PTR reserved;
};
typedef WAVEHDR* LPWAVEHDR;
typedef WAVEHDR* PWAVEHDR;
static_assert(sizeof(WAVEHDR) == 48);
static_assert(offsetof(WAVEHDR, dwBufferLength) == 8 && offsetof(WAVEHDR, dwUser) == 16 &&
              offsetof(WAVEHDR, dwFlags) == 24 && offsetof(WAVEHDR, lpNext) == 32 && offsetof(WAVEHDR, reserved) == 40);

struct WAVEOUTCAPSW {
  WORD wMid;
  WORD wPid;
  MMVERSION vDriverVersion;
  WCHAR szPname[MAXPNAMELEN];
  DWORD dwFormats;
  WORD wChannels;
  WORD wReserved1;
  DWORD dwSupport;
};
typedef WAVEOUTCAPSW* LPWAVEOUTCAPSW;
static_assert(sizeof(WAVEOUTCAPSW) == 84);
static_assert(offsetof(WAVEOUTCAPSW, szPname) == 8 && offsetof(WAVEOUTCAPSW, dwFormats) == 72 &&
              offsetof(WAVEOUTCAPSW, wChannels) == 76 && offsetof(WAVEOUTCAPSW, dwSupport) == 80);

struct WAVEINCAPSW {
  WORD wMid;
  WORD wPid;
  MMVERSION vDriverVersion;
  WCHAR szPname[MAXPNAMELEN];
  DWORD dwFormats;
  WORD wChannels;
  WORD wReserved1;
};
typedef WAVEINCAPSW* LPWAVEINCAPSW;
static_assert(sizeof(WAVEINCAPSW) == 80);
static_assert(offsetof(WAVEINCAPSW, dwFormats) == 72 && offsetof(WAVEINCAPSW, wChannels) == 76);

#define TIME_MS 0x0001u
#define TIME_SAMPLES 0x0002u
#define TIME_BYTES 0x0004u
#define TIME_SMPTE 0x0008u
#define TIME_MIDI 0x0010u
#define TIME_TICKS 0x0020u

#pragma pack(push, 1)
struct MMTIME {
  UINT wType;
  union {
    DWORD ms;
    DWORD sample;
    DWORD cb;
    DWORD ticks;
    struct {
      BYTE hour;
      BYTE min;
      BYTE sec;
      BYTE frame;
      BYTE fps;
      BYTE dummy;
      BYTE pad[2];
    } smpte;
    struct {
      DWORD songptrpos;
    } midi;
  } u;
};
#pragma pack(pop)
typedef MMTIME* LPMMTIME;
static_assert(sizeof(MMTIME) == 12 && offsetof(MMTIME, u) == 4);

// Callback of CALLBACK_FUNCTION: (handle, message, dwInstance, dwParam1, dwParam2); for
// WOM_DONE and WIM_DATA dwParam1 is the header.
typedef void(CALLBACK* LPWAVECALLBACK)(HANDLE hDevice, UINT uMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                                       DWORD_PTR dwParam2);

// Results common to the calls below: MMSYSERR_INVALHANDLE for a handle that is not open,
// MMSYSERR_INVALPARAM for a null or short record, MMSYSERR_BADDEVICEID for an id beyond the
// count (WAVE_MAPPER with no device: MMSYSERR_NODRIVER).
QKPLAT_API UINT waveOutGetNumDevs(void);
// Copies min(cbwoc, 84) bytes of the device's capabilities. WAVE_MAPPER answers the mapper:
// "Sound Mapper" (MID 1, PID 2), the union of the outputs' formats, their largest channel count
// and the first output's dwSupport.
QKPLAT_API MMRESULT waveOutGetDevCapsW(UINT_PTR uDeviceID, LPWAVEOUTCAPSW pwoc, UINT cbwoc);
// Opens a device (WAVE_MAPPER: the first output whose format predicate accepts the format and that
// opens). WAVE_FORMAT_QUERY only asks the predicate: 0 or WAVERR_BADFORMAT (a malformed format is
// refused too). MMSYSERR_ALLOCATED for an exclusive device that is open (or held by a system
// sound), MMSYSERR_INVALFLAG for unknown flags or callback kinds (window and thread callbacks are
// not supported), MMSYSERR_INVALPARAM for a CALLBACK_EVENT handle that is not an event's, the
// configured code while fault injection lasts, MMSYSERR_ERROR when the backend cannot start (a
// sink that cannot be created).
QKPLAT_API MMRESULT waveOutOpen(LPHWAVEOUT phwo, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                                DWORD_PTR dwInstance, DWORD fdwOpen);
// WAVERR_STILLPLAYING while headers are queued.
QKPLAT_API MMRESULT waveOutClose(HWAVEOUT hwo);
QKPLAT_API MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh);
// WAVERR_STILLPLAYING for a queued header; an unprepared header is left as it is (0).
QKPLAT_API MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh);
// WAVERR_UNPREPARED for a header that is not prepared, WAVERR_STILLPLAYING for a queued one.
QKPLAT_API MMRESULT waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh);
QKPLAT_API MMRESULT waveOutPause(HWAVEOUT hwo);
QKPLAT_API MMRESULT waveOutRestart(HWAVEOUT hwo);
QKPLAT_API MMRESULT waveOutReset(HWAVEOUT hwo);
// TIME_BYTES, TIME_SAMPLES or TIME_MS as asked when the device offers it, else the device's first
// unit with wType changed accordingly. Bytes and samples are DWORDs that wrap.
QKPLAT_API MMRESULT waveOutGetPosition(HWAVEOUT hwo, LPMMTIME pmmt, UINT cbmmt);

QKPLAT_API UINT waveInGetNumDevs(void);
QKPLAT_API MMRESULT waveInGetDevCapsW(UINT_PTR uDeviceID, LPWAVEINCAPSW pwic, UINT cbwic);
QKPLAT_API MMRESULT waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                               DWORD_PTR dwInstance, DWORD fdwOpen);
QKPLAT_API MMRESULT waveInClose(HWAVEIN hwi);
QKPLAT_API MMRESULT waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
QKPLAT_API MMRESULT waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
// Queues an empty header (dwBytesRecorded 0); results as waveOutWrite.
QKPLAT_API MMRESULT waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
QKPLAT_API MMRESULT waveInStart(HWAVEIN hwi);
QKPLAT_API MMRESULT waveInStop(HWAVEIN hwi);
QKPLAT_API MMRESULT waveInReset(HWAVEIN hwi);
QKPLAT_API MMRESULT waveInGetPosition(HWAVEIN hwi, LPMMTIME pmmt, UINT cbmmt);

// ---- device configuration ------------------------------------------------------------------
// The device table is made at the first multimedia call, from the INI file named by the
// environment variable QK_MM_CONFIG (relative wav: paths are taken from the file's folder), or
// the default (one null output "Null Output", one silent input "Silent Input") when it is not
// set; a file that cannot be read or holds an error gives the default, with a line on stderr.
// When the clock is real, the default table puts the devices of ALSA (libasound.so.2, loaded at
// the first multimedia call) before the virtual ones: "ALSA Default" (output and input) when
// ALSA's "default" PCM opens, each PCM device of the sound cards ("plughw:CARD=<id>,DEV=<n>",
// named after the card and device), and the sequencer's ports as MIDI devices (outputs before
// the loopback output, inputs before the loopback input). Without the library, a card or a
// PCM that opens, only the virtual devices are there and a line on stderr says why.
// Sections:
//   [waveout.N], [wavein.N]   one device each, in the order of N (0..9999).
// Keys (numbers in decimal or 0x hexadecimal):
//   name=        product name, up to 31 characters (default "Virtual Output N" / "Virtual Input N")
//   mid= pid= version=   wMid, wPid, vDriverVersion (default 0, 0, 0x100)
//   channels=    wChannels, 1..65535 (default 2); opens of 1..channels are accepted
//   bits=        container sizes of PCM accepted: a list of 8, 16, 24, 32 (default all)
//   float=       1: 32- and 64-bit float accepted (default 1)
//   extensible=  1: WAVE_FORMAT_EXTENSIBLE accepted (default 1)
//   rates=       accepted rates: a list of rates and ranges ("44100,48000", "8000-192000";
//                default 1000-384000)
//   formats=     dwFormats (default: the standard formats that the above accept)
//   support=     dwSupport of an output (default WAVECAPS_SAMPLEACCURATE)
//   backend=     null | silence | sine:<Hz> | wav:<path>   (an output plays into nothing unless
//                it is wav:, whose file gets exactly the bytes consumed; an input records
//                silence, a sine or the WAV file, whose format is then the only one accepted and
//                gives channels and formats; the file ends in silence)
//                | alsa:<pcm>: the ALSA PCM of that name, in real time. Formats: PCM 8 (unsigned),
//                16, 24 (packed) and 32 bits, extensible formats of those containers (valid bits
//                left-justified), 32-bit float; others, and those the PCM refuses, give
//                WAVERR_BADFORMAT. One thread per open handle moves a period (20 ms) at a time;
//                a header is done when its last byte is handed to ALSA; an output whose queue
//                runs dry plays silence, which does not count in the position; the position is
//                what the PCM has played (frames handed over less its delay), never going back;
//                a PCM that takes frames faster than real time (the null device) is paced by
//                the monotonic clock; close lets what the PCM holds play out. quantum=, skew=,
//                start= and pad= do not apply.
//   position=    units offered by GetPosition, a list of bytes, samples, ms; the first answers
//                other units (default "bytes,samples,ms")
//   quantum=     ms of frames per step, 1..1000 (default 1)
//   skew=        clock error in ppm, -500000..500000 (default 0): +10000 plays 1.01 s per second
//   exclusive=   1: a second open gives MMSYSERR_ALLOCATED (default); 0: shared, each open with
//                its own sink (the second one open gets "<name>-2.wav", and so on)
//   start=       bytes position of the device after open and reset, down to whole frames (default 0)
//   fail=        N or N:code: the next N opens fail with the code (default MMSYSERR_ERROR)
//   pad=         1: an output's sink gets silence for the time it was starved (not in the position)
//   resetpause=  keep (default) | clear: whether waveOutReset leaves a paused output paused
//   [midiout.N], [midiin.N]   one MIDI device each, in the order of N (0..9999), with the keys
//   name= (default "MIDI Output N" / "MIDI Input N"), mid=, pid=, version=, support= (dwSupport;
//   outputs default MIDICAPS_STREAM), fail= as above; outputs also technology= (1..7, default
//   MOD_MIDIPORT), voices=, notes=, channelmask= (default 0xFFFF); and
//   backend=     outputs: null (default) | log:<path>: a standard MIDI file of type 0 (division
//                1,000 at 1,000,000 us per quarter note: one tick per ms since open) that
//                records every message sent, kept readable while it grows;
//                inputs: null (default, nothing arrives) | loopback:M: receives what
//                [midiout.M] sends, at the same time | smf:<path>: plays a standard MIDI file
//                (type 0 or 1) into the input at the file's times, from the first midiInStart
//                after open or midiInReset (messages that come while stopped are lost);
//                both: alsa-seq:<client>:<port>: an ALSA sequencer port (an output sends each
//                message as sequencer events, system-exclusive data in pieces of 256 bytes; an
//                input receives the port's events, stamped when they arrive)
//   Without a configuration there is one MIDI output "MIDI Loopback Out" looped back into one MIDI
//   input "MIDI Loopback In".
// Section and key names ignore case; where one appears twice the first counts (the rules of the
// profile functions). The table stays fixed while the process runs, but for the test call below.
// Further backends (a real audio or MIDI system) join this table.

// Replaces the device table by the configuration in the INI file `path` (NULL: the one of
// QK_MM_CONFIG or the default). A system sound that plays is stopped first. MMSYSERR_ALLOCATED
// (nothing changed) while a device (wave or MIDI) is open; MMSYSERR_INVALPARAM when the file cannot be read or
// holds an error, with the reason in `error` (cut to cchError) when given.
QKPLAT_API MMRESULT QkPlat_MmLoadConfig(LPCWSTR path, LPWSTR error, UINT cchError);

// Device-set changes: every registered callback runs after the device table was replaced (devices
// came or went), on the thread that replaced it and with no lock of the layer held, with its
// context and the new numbers of wave outputs and wave inputs. Remove waits for a call of that
// callback running on another thread (not for its own call, nor for other callbacks); a callback
// may add or remove callbacks (one removed is not called afterwards). Add: FALSE
// when the pair is registered already (or no memory); Remove: FALSE when it is not registered.
typedef void (*QKPLAT_MMCHANGEPROC)(void* context, UINT waveOutputs, UINT waveInputs);
QKPLAT_API BOOL QkPlat_MmAddChangeCallback(QKPLAT_MMCHANGEPROC callback, void* context);
QKPLAT_API BOOL QkPlat_MmRemoveChangeCallback(QKPLAT_MMCHANGEPROC callback, void* context);

struct QKPLAT_WAVESTATS {
  DWORD cbSize;      // sizeof(QKPLAT_WAVESTATS)
  DWORD opens;       // successful opens since the table was made
  DWORD openHandles; // open now
  DWORD underruns;   // outputs: times the queue ran dry while playing
  DWORD overruns;    // inputs: times recorded frames found no header
};
// Counters of device `id` of the outputs (input FALSE) or inputs; MMSYSERR_BADDEVICEID,
// MMSYSERR_INVALPARAM for a null record or a wrong cbSize.
QKPLAT_API MMRESULT QkPlat_WaveGetStats(BOOL input, UINT id, QKPLAT_WAVESTATS* stats);
// The frames an open wave handle (HWAVEOUT, or HWAVEIN with `input`) has played or recorded,
// counted as wave*GetPosition counts them, at `clockTime` (QkPlat_GetClock) of the process clock:
// devices that run on that clock (the virtual ones) answer for any instant, so positions of
// several devices read for one instant are exact against each other. MMSYSERR_NOTSUPPORTED for a
// device with a clock of its own (a sound card), MMSYSERR_INVALHANDLE, MMSYSERR_INVALPARAM.
QKPLAT_API MMRESULT QkPlat_WavePositionAt(BOOL input, HANDLE wave, ULONGLONG clockTime, ULONGLONG* frames);
// Fault injection: the next `count` opens of the device fail with `code` (0 count: none).
QKPLAT_API MMRESULT QkPlat_WaveFailOpens(BOOL input, UINT id, UINT count, MMRESULT code);

#include "platform/mm/winmidi.h"

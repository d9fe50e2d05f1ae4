// MIDI devices of the multimedia API: inputs (midiIn*), outputs (midiOut*) and MIDI streams
// (midiStream*), over the device table of the configuration (see winmm.h, "Device
// configuration": the [midiout.N] and [midiin.N] sections).
//
// Outputs send at once: midiOutShortMsg and midiOutLongMsg hand the bytes to the device's backend
// at the present clock time (a loopback input receives them at that same time, a log file records
// them). A long-message header is done (MHDR_DONE, then MOM_DONE) when the call returns.
// A running status is accepted: a word whose low byte is a data byte repeats the last channel
// status that the handle sent.
//
// Inputs open stopped. Once started, every short message is reported (MIM_DATA, dwParam1 the
// packed message, dwParam2 the milliseconds since midiInStart); system-exclusive bytes fill the
// headers queued with midiInAddBuffer in order, and a header is done (MIM_LONGDATA) when it holds
// the closing 0xF7 or is full, or MIM_LONGERROR when another status byte cut the message short. A
// byte that begins no valid message gives MIM_ERROR. Messages that arrive while stopped are lost.
// With MIDI_IO_STATUS a message whose successors already wait is reported as MIM_MOREDATA.
// midiInStop returns a partly filled header; midiInReset stops and returns every queued header.
//
// Streams (midiStreamOpen) open paused. midiStreamOut queues a buffer of stream events (12-byte
// records: delta ticks, stream id 0, event word; long events followed by their data padded to 4
// bytes), checked whole when queued: a buffer holding anything else is refused. Events play at
// their times on the engine thread: ticks become time by the stream's time division and tempo
// (MIDIPROP_TIMEDIV, MIDIPROP_TEMPO; MEVT_TEMPO events change the tempo for the events after
// them). A buffer is done (MOM_DONE) when its last event has played; an event with
// MEVT_F_CALLBACK gives MOM_POSITIONCB (dwParam1 the header, its dwOffset the event's offset).
// midiStreamPause holds the position, midiStreamRestart goes on, midiStreamStop returns every
// buffer and sets the position back to 0. Notes left sounding by a reset or stop get their
// note-off.
//
// Callbacks: CALLBACK_NULL, CALLBACK_FUNCTION (on the port's own callback lane, in order), and for
// outputs and streams CALLBACK_EVENT. Open and close messages are sent to every callback;
// midiXxxClose, midiInReset, midiInStop, midiOutReset and midiStreamStop return after a function
// callback has had the messages of the headers they returned (except when called from a callback).
#pragma once

#include "platform/core/wintypes.h"
#include "platform/mm/winmm.h"

QK_DECLARE_HANDLE(HMIDISTRM);
typedef UINT* LPUINT;
typedef HMIDIIN* LPHMIDIIN;
typedef HMIDIOUT* LPHMIDIOUT;
typedef HMIDISTRM* LPHMIDISTRM;

#define MIDI_MAPPER ((UINT)-1)
#define MIDI_IO_STATUS 0x00000020u

#define MIDIERR_BASE 64u
#define MIDIERR_UNPREPARED 64u
#define MIDIERR_STILLPLAYING 65u
#define MIDIERR_NOMAP 66u
#define MIDIERR_NOTREADY 67u
#define MIDIERR_NODEVICE 68u
#define MIDIERR_INVALIDSETUP 69u
#define MIDIERR_BADOPENMODE 70u
#define MIDIERR_DONT_CONTINUE 71u

#define MM_MIM_OPEN 0x3C1u
#define MM_MIM_CLOSE 0x3C2u
#define MM_MIM_DATA 0x3C3u
#define MM_MIM_LONGDATA 0x3C4u
#define MM_MIM_ERROR 0x3C5u
#define MM_MIM_LONGERROR 0x3C6u
#define MM_MOM_OPEN 0x3C7u
#define MM_MOM_CLOSE 0x3C8u
#define MM_MOM_DONE 0x3C9u
#define MM_MOM_POSITIONCB 0x3CAu
#define MM_MIM_MOREDATA 0x3CCu
#define MIM_OPEN MM_MIM_OPEN
#define MIM_CLOSE MM_MIM_CLOSE
#define MIM_DATA MM_MIM_DATA
#define MIM_LONGDATA MM_MIM_LONGDATA
#define MIM_ERROR MM_MIM_ERROR
#define MIM_LONGERROR MM_MIM_LONGERROR
#define MIM_MOREDATA MM_MIM_MOREDATA
#define MOM_OPEN MM_MOM_OPEN
#define MOM_CLOSE MM_MOM_CLOSE
#define MOM_DONE MM_MOM_DONE
#define MOM_POSITIONCB MM_MOM_POSITIONCB

#define MHDR_DONE 0x00000001u
#define MHDR_PREPARED 0x00000002u
#define MHDR_INQUEUE 0x00000004u
#define MHDR_ISSTRM 0x00000008u

// wTechnology of MIDIOUTCAPSW.
#define MOD_MIDIPORT 1u
#define MOD_SYNTH 2u
#define MOD_SQSYNTH 3u
#define MOD_FMSYNTH 4u
#define MOD_MAPPER 5u
#define MOD_WAVETABLE 6u
#define MOD_SWSYNTH 7u

// dwSupport of MIDIOUTCAPSW.
#define MIDICAPS_VOLUME 0x0001u
#define MIDICAPS_LRVOLUME 0x0002u
#define MIDICAPS_CACHE 0x0004u
#define MIDICAPS_STREAM 0x0008u

#pragma pack(push, 1)
struct MIDIHDR {
  LPSTR lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  MIDIHDR* lpNext;
  DWORD_PTR reserved;
  DWORD dwOffset;
  DWORD_PTR dwReserved[8];
};
#pragma pack(pop)
typedef MIDIHDR* LPMIDIHDR;
typedef MIDIHDR* PMIDIHDR;
static_assert(sizeof(MIDIHDR) == 112);
static_assert(offsetof(MIDIHDR, dwBufferLength) == 8 && offsetof(MIDIHDR, dwBytesRecorded) == 12 &&
              offsetof(MIDIHDR, dwUser) == 16 && offsetof(MIDIHDR, dwFlags) == 24 && offsetof(MIDIHDR, lpNext) == 28 &&
              offsetof(MIDIHDR, reserved) == 36 && offsetof(MIDIHDR, dwOffset) == 44 &&
              offsetof(MIDIHDR, dwReserved) == 48);

struct MIDIOUTCAPSW {
  WORD wMid;
  WORD wPid;
  UINT vDriverVersion;
  WCHAR szPname[32];
  WORD wTechnology;
  WORD wVoices;
  WORD wNotes;
  WORD wChannelMask;
  DWORD dwSupport;
};
typedef MIDIOUTCAPSW* LPMIDIOUTCAPSW;
static_assert(sizeof(MIDIOUTCAPSW) == 84);
static_assert(offsetof(MIDIOUTCAPSW, szPname) == 8 && offsetof(MIDIOUTCAPSW, wTechnology) == 72 &&
              offsetof(MIDIOUTCAPSW, wChannelMask) == 78 && offsetof(MIDIOUTCAPSW, dwSupport) == 80);

struct MIDIINCAPSW {
  WORD wMid;
  WORD wPid;
  UINT vDriverVersion;
  WCHAR szPname[32];
  DWORD dwSupport;
};
typedef MIDIINCAPSW* LPMIDIINCAPSW;
static_assert(sizeof(MIDIINCAPSW) == 76 && offsetof(MIDIINCAPSW, dwSupport) == 72);

// Stream events: {delta ticks, stream id (0), event}, and for long events their data.
struct MIDIEVENT {
  DWORD dwDeltaTime;
  DWORD dwStreamID;
  DWORD dwEvent;
  DWORD dwParms[1];
};
static_assert(sizeof(MIDIEVENT) == 16);
struct MIDISHORTEVENT {
  DWORD dwDeltaTime;
  DWORD dwStreamID;
  DWORD dwEvent;
};
static_assert(sizeof(MIDISHORTEVENT) == 12);

#define MEVT_F_SHORT 0x00000000u
#define MEVT_F_LONG 0x80000000u
#define MEVT_F_CALLBACK 0x40000000u
#define MEVT_EVENTTYPE(x) ((BYTE)(((x) >> 24) & 0xFF))
#define MEVT_EVENTPARM(x) ((DWORD)((x)&0x00FFFFFFu))
#define MEVT_SHORTMSG ((BYTE)0x00)
#define MEVT_TEMPO ((BYTE)0x01)
#define MEVT_NOP ((BYTE)0x02)
#define MEVT_LONGMSG ((BYTE)0x80)
#define MEVT_COMMENT ((BYTE)0x82)
#define MEVT_VERSION ((BYTE)0x84)

#define MIDIPROP_SET 0x80000000u
#define MIDIPROP_GET 0x40000000u
#define MIDIPROP_TIMEDIV 0x00000001u
#define MIDIPROP_TEMPO 0x00000002u

struct MIDIPROPTIMEDIV {
  DWORD cbStruct;
  DWORD dwTimeDiv;  // ticks per quarter note, or SMPTE: high byte -24/-25/-29/-30, low byte ticks per frame
};
struct MIDIPROPTEMPO {
  DWORD cbStruct;
  DWORD dwTempo;  // microseconds per quarter note
};
static_assert(sizeof(MIDIPROPTIMEDIV) == 8 && sizeof(MIDIPROPTEMPO) == 8);

// Callback of CALLBACK_FUNCTION: (handle, message, dwInstance, dwParam1, dwParam2).
typedef void(CALLBACK* LPMIDICALLBACK)(HANDLE hDevice, UINT uMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                                       DWORD_PTR dwParam2);

// Results common to the calls below: MMSYSERR_INVALHANDLE for a handle that is not open (or of
// another kind), MMSYSERR_INVALPARAM for a null or short record, MMSYSERR_BADDEVICEID for an id
// beyond the count (MIDI_MAPPER with no device: MMSYSERR_NODRIVER), MIDIERR_UNPREPARED for a
// header that is not prepared, MIDIERR_STILLPLAYING for one that is queued (also for unprepare
// and close while headers are queued).
QKPLAT_API UINT midiOutGetNumDevs(void);
// Copies min(cbmoc, 84) bytes of the device's capabilities. MIDI_MAPPER answers the mapper:
// "MIDI Mapper" (MID 1, PID 1, MOD_MAPPER).
QKPLAT_API MMRESULT midiOutGetDevCapsW(UINT_PTR uDeviceID, LPMIDIOUTCAPSW pmoc, UINT cbmoc);
// Opens an output (MIDI_MAPPER: the first that opens). MMSYSERR_ALLOCATED when it is open already,
// MMSYSERR_INVALFLAG for window and thread callbacks or unknown flags, the configured code while
// fault injection lasts.
QKPLAT_API MMRESULT midiOutOpen(LPHMIDIOUT phmo, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                                DWORD fdwOpen);
QKPLAT_API MMRESULT midiOutClose(HMIDIOUT hmo);
// Both take a stream's handle too (cast to HMIDIOUT).
QKPLAT_API MMRESULT midiOutPrepareHeader(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh);
QKPLAT_API MMRESULT midiOutUnprepareHeader(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh);
QKPLAT_API MMRESULT midiOutShortMsg(HMIDIOUT hmo, DWORD dwMsg);
// Sends dwBufferLength bytes (MMSYSERR_INVALPARAM for an empty buffer).
QKPLAT_API MMRESULT midiOutLongMsg(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh);
// Note-offs for the notes that sound; on a stream's handle, midiStreamStop.
QKPLAT_API MMRESULT midiOutReset(HMIDIOUT hmo);

QKPLAT_API UINT midiInGetNumDevs(void);
QKPLAT_API MMRESULT midiInGetDevCapsW(UINT_PTR uDeviceID, LPMIDIINCAPSW pmic, UINT cbmic);
// Flags: CALLBACK_NULL or CALLBACK_FUNCTION, with MIDI_IO_STATUS.
QKPLAT_API MMRESULT midiInOpen(LPHMIDIIN phmi, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                               DWORD fdwOpen);
QKPLAT_API MMRESULT midiInClose(HMIDIIN hmi);
QKPLAT_API MMRESULT midiInPrepareHeader(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh);
QKPLAT_API MMRESULT midiInUnprepareHeader(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh);
QKPLAT_API MMRESULT midiInAddBuffer(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh);
QKPLAT_API MMRESULT midiInStart(HMIDIIN hmi);
QKPLAT_API MMRESULT midiInStop(HMIDIIN hmi);
QKPLAT_API MMRESULT midiInReset(HMIDIIN hmi);

// Opens one output (*puDeviceID; cMidi must be 1) as a stream: paused, time division 96 ticks per
// quarter note, tempo 500,000 us per quarter note.
QKPLAT_API MMRESULT midiStreamOpen(LPHMIDISTRM phms, LPUINT puDeviceID, DWORD cMidi, DWORD_PTR dwCallback,
                                   DWORD_PTR dwInstance, DWORD fdwOpen);
QKPLAT_API MMRESULT midiStreamClose(HMIDISTRM hms);
// MMSYSERR_INVALPARAM for a buffer of malformed events (one that runs past dwBytesRecorded, an
// unknown event type, a stream id other than 0, dwBytesRecorded beyond dwBufferLength).
QKPLAT_API MMRESULT midiStreamOut(HMIDISTRM hms, LPMIDIHDR pmh, UINT cbmh);
// dwProperty: MIDIPROP_SET or MIDIPROP_GET with MIDIPROP_TIMEDIV or MIDIPROP_TEMPO; the record's
// cbStruct must be 8. A tempo of 0 and a malformed time division are refused.
QKPLAT_API MMRESULT midiStreamProperty(HMIDISTRM hms, LPBYTE lppropdata, DWORD dwProperty);
// TIME_MS or TIME_TICKS as asked; other types answer TIME_MS with wType changed.
QKPLAT_API MMRESULT midiStreamPosition(HMIDISTRM hms, LPMMTIME lpmmt, UINT cbmmt);
QKPLAT_API MMRESULT midiStreamPause(HMIDISTRM hms);
QKPLAT_API MMRESULT midiStreamRestart(HMIDISTRM hms);
QKPLAT_API MMRESULT midiStreamStop(HMIDISTRM hms);

// Fault injection: the next `count` opens of MIDI device `id` (inputs when `input`) fail with
// `code` (0 count: none).
QKPLAT_API MMRESULT QkPlat_MidiFailOpens(BOOL input, UINT id, UINT count, MMRESULT code);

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

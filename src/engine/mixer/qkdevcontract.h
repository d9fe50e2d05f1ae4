// Contracts of outside objects the mixer drives: the driver-model device that a driver library's
// device object may offer, and the soft synths that drive synth busses. No class of the library
// implements them; the mixer asks for them, keeps counted references and calls the positions
// below. Positions the mixer does not call are ReservedN slots (E_NOTIMPL unless overridden), so
// that every used operation stands at its table position.
#pragma once

#include "engine/mixer/qkmixerdefs.h"

// ---- driver-model device ------------------------------------------------------------------------
// Requests go to the device only while no render host is attached, except EnableProcessing.
// For Cue, Start, Stop and SetRecordRange an S_OK answer means the device did the work itself;
// any other answer makes the mixer do it.
struct IDriverModelDevice : IUnknown {
  STDMETHOD(Reserved3)() { return E_NOTIMPL; }
  STDMETHOD(Reserved4)() { return E_NOTIMPL; }
  STDMETHOD(Reserved5)() { return E_NOTIMPL; }
  STDMETHOD(Reserved6)() { return E_NOTIMPL; }
  STDMETHOD(Reserved7)() { return E_NOTIMPL; }
  STDMETHOD(Reserved8)() { return E_NOTIMPL; }
  STDMETHOD(Reserved9)() { return E_NOTIMPL; }
  STDMETHOD(Reserved10)() { return E_NOTIMPL; }
  STDMETHOD(Reserved11)() { return E_NOTIMPL; }
  STDMETHOD(Reserved12)() { return E_NOTIMPL; }
  STDMETHOD(Reserved13)() { return E_NOTIMPL; }
  STDMETHOD(Reserved14)() { return E_NOTIMPL; }
  STDMETHOD(Reserved15)() { return E_NOTIMPL; }
  STDMETHOD(Reserved16)() { return E_NOTIMPL; }
  STDMETHOD(Reserved17)() { return E_NOTIMPL; }
  STDMETHOD(Reserved18)() { return E_NOTIMPL; }
  STDMETHOD(Reserved19)() { return E_NOTIMPL; }
  STDMETHOD(Reserved20)() { return E_NOTIMPL; }
  STDMETHOD(Reserved21)() { return E_NOTIMPL; }
  STDMETHOD(Reserved22)() { return E_NOTIMPL; }
  STDMETHOD(Reserved23)() { return E_NOTIMPL; }
  STDMETHOD(Reserved24)() { return E_NOTIMPL; }
  STDMETHOD(Reserved25)() { return E_NOTIMPL; }
  STDMETHOD(Reserved26)() { return E_NOTIMPL; }
  STDMETHOD(Reserved27)() { return E_NOTIMPL; }
  STDMETHOD(Reserved28)() { return E_NOTIMPL; }
  STDMETHOD(Reserved29)() { return E_NOTIMPL; }
  STDMETHOD(Reserved30)() { return E_NOTIMPL; }
  STDMETHOD(Reserved31)() { return E_NOTIMPL; }
  // 32: the device's play position (100 ns); S_OK when it is valid.
  STDMETHOD(GetPosition)(LONGLONG* position, DWORD* flag) PURE;
  // 33: a clock value by selector; the mixer passes E_FAIL as the default code.
  STDMETHOD(GetClockValue)(LONGLONG* value, DWORD selector, HRESULT defaultCode) PURE;
  STDMETHOD(Reserved34)() { return E_NOTIMPL; }
  STDMETHOD(Reserved35)() { return E_NOTIMPL; }
  STDMETHOD(Reserved36)() { return E_NOTIMPL; }
  STDMETHOD(Reserved37)() { return E_NOTIMPL; }
  STDMETHOD(Reserved38)() { return E_NOTIMPL; }
  // 39: with a format to negotiate, the format the device will use; with a zeroed 40-byte
  // WAVEFORMATEXTENSIBLE, the device's current format. S_OK when it answered.
  STDMETHOD(NegotiateFormat)(WAVEFORMATEX* format) PURE;
  STDMETHOD(Reserved40)() { return E_NOTIMPL; }
  STDMETHOD(Reserved41)() { return E_NOTIMPL; }
  STDMETHOD(Reserved42)() { return E_NOTIMPL; }
  STDMETHOD(Reserved43)() { return E_NOTIMPL; }
  STDMETHOD(Reserved44)() { return E_NOTIMPL; }
  STDMETHOD(Reserved45)() { return E_NOTIMPL; }
  STDMETHOD(Reserved46)() { return E_NOTIMPL; }
  // 47: device processing on or off; bit 0 of the answer is the new state.
  STDMETHOD(EnableProcessing)(DWORD on) PURE;
  // 48, 49: cue and start at a position (position, 1, 0); 50: stop (0, 1, 0).
  STDMETHOD(Cue)(LONGLONG position, DWORD one, DWORD zero) PURE;
  STDMETHOD(Start)(LONGLONG position, DWORD one, DWORD zero) PURE;
  STDMETHOD(Stop)(LONGLONG zeroPosition, DWORD one, DWORD zero) PURE;
  // 51: the record range; form 1 passes 100-ns start and length, any other form frames.
  STDMETHOD(SetRecordRange)(LONGLONG position, LONGLONG start, LONGLONG length, DWORD form, DWORD enabled,
                            DWORD zero) PURE;
};
QK_INTERFACE_ID(IDriverModelDevice, 0xC3D5A06F, 0xAD5A, 0x4264, 0xB7, 0x00, 0x2B, 0x0B, 0xB0, 0x94, 0x75, 0x7F);

// ---- soft synth ---------------------------------------------------------------------------------
// The information record of a soft synth (its operation 50). The three strings come from the task
// allocator; the caller frees each with CoTaskMemFree.
struct tQKSOFTSYNTHINFO {
  DWORD dwSize;            // 0: 128
  DWORD dwKind;            // 4: 0 or 5 (synth bus) and values of the synth's own
  BYTE abReserved8[48];
  DWORD dwPortDisable;     // 56: non-zero: no MIDI record port for this synth
  DWORD dwReserved60;
  BYTE abReserved64[20];
  DWORD dwOutputCount;     // 84
  DWORD dwSecondaryOutput; // 88: non-zero: this object is a secondary output
  DWORD dwReserved92;
  LPWSTR pszName;          // 96
  LPWSTR pszVendor;        // 104
  LPWSTR pszDescription;   // 112
  BYTE abReserved120[8];
};
static_assert(sizeof(tQKSOFTSYNTHINFO) == 128);
static_assert(offsetof(tQKSOFTSYNTHINFO, dwKind) == 4);
static_assert(offsetof(tQKSOFTSYNTHINFO, dwPortDisable) == 56);
static_assert(offsetof(tQKSOFTSYNTHINFO, dwOutputCount) == 84);
static_assert(offsetof(tQKSOFTSYNTHINFO, dwSecondaryOutput) == 88);
static_assert(offsetof(tQKSOFTSYNTHINFO, pszName) == 96);

// The information interface a bus hands out for its instrument, and the group interface a
// soft synth of several members answers.
QK_GUID(IID_IQKSoftSynthInfo, 0x69586CC8, 0x9E85, 0x47D8, 0x93, 0xB3, 0x4E, 0xAD, 0x90, 0x66, 0x0A, 0xAE);
QK_GUID(IID_IQKSoftSynthGroup, 0x488CBB29, 0xDF61, 0x441D, 0x9A, 0x16, 0x86, 0x33, 0x0E, 0x2E, 0x10, 0x18);

// A soft synth as the synth busses and the render-ahead workers call it. QueryInterface may also
// answer IID_IQKSoftSynthInfo, IID_IQKSoftSynthGroup and IID_IMIDIIn (the mixer then makes a MIDI
// record port of it).
struct IQKSoftSynth : IUnknown {
  STDMETHOD(Reserved3)() { return E_NOTIMPL; }
  STDMETHOD(Reserved4)() { return E_NOTIMPL; }
  STDMETHOD(Reserved5)() { return E_NOTIMPL; }
  STDMETHOD(Reserved6)() { return E_NOTIMPL; }
  // 7: the synth's name (a bus without a display name shows it).
  STDMETHOD(GetName)(LPWSTR buffer, DWORD capacity) PURE;
  STDMETHOD(Reserved8)() { return E_NOTIMPL; }
  STDMETHOD(Reserved9)() { return E_NOTIMPL; }
  STDMETHOD(Reserved10)() { return E_NOTIMPL; }
  STDMETHOD(Reserved11)() { return E_NOTIMPL; }
  STDMETHOD(Reserved12)() { return E_NOTIMPL; }
  STDMETHOD(Reserved13)() { return E_NOTIMPL; }
  STDMETHOD(Reserved14)() { return E_NOTIMPL; }
  STDMETHOD(Reserved15)() { return E_NOTIMPL; }
  STDMETHOD(Reserved16)() { return E_NOTIMPL; }
  STDMETHOD(Reserved17)() { return E_NOTIMPL; }
  STDMETHOD(Reserved18)() { return E_NOTIMPL; }
  STDMETHOD(Reserved19)() { return E_NOTIMPL; }
  STDMETHOD(Reserved20)() { return E_NOTIMPL; }
  STDMETHOD(Reserved21)() { return E_NOTIMPL; }
  STDMETHOD(Reserved22)() { return E_NOTIMPL; }
  STDMETHOD(Reserved23)() { return E_NOTIMPL; }
  STDMETHOD(Reserved24)() { return E_NOTIMPL; }
  STDMETHOD(Reserved25)() { return E_NOTIMPL; }
  // 26, 27, 37: attach to and detach from a bus.
  STDMETHOD(SetAttached)(DWORD flag) PURE;
  STDMETHOD(GetAttached)(DWORD* flag) PURE;
  STDMETHOD(Reserved28)() { return E_NOTIMPL; }
  STDMETHOD(Reserved29)() { return E_NOTIMPL; }
  STDMETHOD(Reserved30)() { return E_NOTIMPL; }
  STDMETHOD(Reserved31)() { return E_NOTIMPL; }
  STDMETHOD(Reserved32)() { return E_NOTIMPL; }
  STDMETHOD(Reserved33)() { return E_NOTIMPL; }
  STDMETHOD(Reserved34)() { return E_NOTIMPL; }
  STDMETHOD(Reserved35)() { return E_NOTIMPL; }
  STDMETHOD(Reserved36)() { return E_NOTIMPL; }
  STDMETHOD(Detach)() PURE;
  // 38: prepare for the bus format and block size (a failure fails the bus's preparation);
  // 39: unprepare.
  STDMETHOD(Prepare)(const WAVEFORMATEX* format, DWORD blockFrames, DWORD mode) PURE;
  STDMETHOD(Unprepare)() PURE;
  // 40-44: transport.
  STDMETHOD(Start)(LONGLONG position, HRESULT runningResult) PURE;
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Cue)(LONGLONG time) PURE;
  STDMETHOD(Arm)() PURE;
  STDMETHOD(Disarm)(DWORD argument) PURE;
  STDMETHOD(Reserved45)() { return E_NOTIMPL; }
  STDMETHOD(Reserved46)() { return E_NOTIMPL; }
  STDMETHOD(Reserved47)() { return E_NOTIMPL; }
  STDMETHOD(Reserved48)() { return E_NOTIMPL; }
  STDMETHOD(Reserved49)() { return E_NOTIMPL; }
  // 50: fills the information record.
  STDMETHOD(GetInfo)(tQKSOFTSYNTHINFO* info) PURE;
  // 51: output i of a multi-output synth (counted; none past the last); 52: the primary synth
  // of a secondary output.
  STDMETHOD(GetOutput)(DWORD index, IQKSoftSynth** output) PURE;
  STDMETHOD(GetPrimary)(IQKSoftSynth** primary) PURE;
};

// Whether the synth answers as a further output of another one (its information record's strings
// are freed here).
inline bool QkSoftSynth_IsSecondaryOutput(IQKSoftSynth* s) {
  tQKSOFTSYNTHINFO info{};
  info.dwSize = sizeof info;
  const bool secondary = SUCCEEDED(s->GetInfo(&info)) && info.dwSecondaryOutput;
  CoTaskMemFree(info.pszName);
  CoTaskMemFree(info.pszVendor);
  CoTaskMemFree(info.pszDescription);
  return secondary;
}

// The members of a group, one at a time: Next(1, member out, null) answers S_OK with one counted
// member, S_FALSE at the end.
struct IEnumQKSoftSynth : IUnknown {
  STDMETHOD(Next)(ULONG count, IQKSoftSynth** members, ULONG* fetched) PURE;
};

struct IQKSoftSynthGroup : IUnknown {
  STDMETHOD(Reserved3)() { return E_NOTIMPL; }
  STDMETHOD(Reserved4)() { return E_NOTIMPL; }
  STDMETHOD(Reserved5)() { return E_NOTIMPL; }
  STDMETHOD(Reserved6)() { return E_NOTIMPL; }
  STDMETHOD(Reserved7)() { return E_NOTIMPL; }
  STDMETHOD(Reserved8)() { return E_NOTIMPL; }
  STDMETHOD(Reserved9)() { return E_NOTIMPL; }
  STDMETHOD(Reserved10)() { return E_NOTIMPL; }
  STDMETHOD(Reserved11)() { return E_NOTIMPL; }
  STDMETHOD(Reserved12)() { return E_NOTIMPL; }
  STDMETHOD(Reserved13)() { return E_NOTIMPL; }
  STDMETHOD(Reserved14)() { return E_NOTIMPL; }
  STDMETHOD(Reserved15)() { return E_NOTIMPL; }
  STDMETHOD(Reserved16)() { return E_NOTIMPL; }
  STDMETHOD(Reserved17)() { return E_NOTIMPL; }
  STDMETHOD(Reserved18)() { return E_NOTIMPL; }
  STDMETHOD(Reserved19)() { return E_NOTIMPL; }
  STDMETHOD(Reserved20)() { return E_NOTIMPL; }
  STDMETHOD(Reserved21)() { return E_NOTIMPL; }
  STDMETHOD(Reserved22)() { return E_NOTIMPL; }
  STDMETHOD(Reserved23)() { return E_NOTIMPL; }
  STDMETHOD(Reserved24)() { return E_NOTIMPL; }
  STDMETHOD(Reserved25)() { return E_NOTIMPL; }
  STDMETHOD(Reserved26)() { return E_NOTIMPL; }
  STDMETHOD(Reserved27)() { return E_NOTIMPL; }
  STDMETHOD(Reserved28)() { return E_NOTIMPL; }
  STDMETHOD(Reserved29)() { return E_NOTIMPL; }
  STDMETHOD(Reserved30)() { return E_NOTIMPL; }
  STDMETHOD(Reserved31)() { return E_NOTIMPL; }
  STDMETHOD(Reserved32)() { return E_NOTIMPL; }
  STDMETHOD(Reserved33)() { return E_NOTIMPL; }
  STDMETHOD(Reserved34)() { return E_NOTIMPL; }
  STDMETHOD(Reserved35)() { return E_NOTIMPL; }
  STDMETHOD(Reserved36)() { return E_NOTIMPL; }
  STDMETHOD(Reserved37)() { return E_NOTIMPL; }
  STDMETHOD(Reserved38)() { return E_NOTIMPL; }
  STDMETHOD(Reserved39)() { return E_NOTIMPL; }
  STDMETHOD(Reserved40)() { return E_NOTIMPL; }
  STDMETHOD(Reserved41)() { return E_NOTIMPL; }
  STDMETHOD(Reserved42)() { return E_NOTIMPL; }
  STDMETHOD(Reserved43)() { return E_NOTIMPL; }
  STDMETHOD(Reserved44)() { return E_NOTIMPL; }
  STDMETHOD(Reserved45)() { return E_NOTIMPL; }
  STDMETHOD(Reserved46)() { return E_NOTIMPL; }
  STDMETHOD(Reserved47)() { return E_NOTIMPL; }
  STDMETHOD(Reserved48)() { return E_NOTIMPL; }
  STDMETHOD(Reserved49)() { return E_NOTIMPL; }
  STDMETHOD(Reserved50)() { return E_NOTIMPL; }
  STDMETHOD(Reserved51)() { return E_NOTIMPL; }
  STDMETHOD(Reserved52)() { return E_NOTIMPL; }
  STDMETHOD(Reserved53)() { return E_NOTIMPL; }
  STDMETHOD(Reserved54)() { return E_NOTIMPL; }
  STDMETHOD(Reserved55)() { return E_NOTIMPL; }
  STDMETHOD(Reserved56)() { return E_NOTIMPL; }
  STDMETHOD(Reserved57)() { return E_NOTIMPL; }
  STDMETHOD(Reserved58)() { return E_NOTIMPL; }
  // 59: an enumerator of the group's member synths.
  STDMETHOD(EnumMembers)(IEnumQKSoftSynth** members) PURE;
};
QK_IID_OF(IQKSoftSynthGroup);

// The effect plug-in library of the effect-hosting tests. Its DllGetClassObject serves every class
// id it is asked for, so that the registry alone decides which ids exist; the objects tell which
// class id they were made for and which build made them. The second build, "qkvstwrap.dll" beside
// the test program, stands in for the VST wrapper and serves only the ids of kQkTestVstServed.
#pragma once

#include "platform/qkwin.h"

QK_GUID(IID_IQkTestFx, 0x4D1E0C52, 0x7B0A, 0x4F3E, 0x9A, 0x61, 0x2C, 0x5B, 0x8E, 0x17, 0xD4, 0x03);

struct IQkTestFx : IUnknown {
  // The class id the object was made for; fromWrapper: 1 when the wrapper's build made it.
  STDMETHOD(GetIdentity)(CLSID* id, LONG* fromWrapper) PURE;
};
QK_IID_OF(IQkTestFx);

// VST class ids that the wrapper's build serves.
QK_GUID(CLSID_QkTestVstCurrent, 0x5A3C91E2, 0x1D44, 0x4C0B, 0xB7, 0x2E, 0x60, 0x9F, 0x31, 0xAA, 0x58, 0x01);
inline const CLSID* const kQkTestVstServed[] = {&CLSID_QkTestVstCurrent};

// Objects of both builds alive now.
typedef LONG (*QkTestFx_LiveObjectsFn)(void);

// The filter side of the test plug-in: an effect with an input pin and an output pin that passes
// blocks on at half gain (16-bit PCM and 32-bit float). What it accepts is set by rules, at first
// by the low 16 bits of Data2 of its class id, later with SetRules.
#define QKTFX_PCM16_ONLY 0x1u     // the input takes only 16-bit PCM
#define QKTFX_MONO_ONLY 0x2u      // the input takes only one channel
#define QKTFX_22050_ONLY 0x4u     // the input takes only 22,050 Hz
#define QKTFX_REFUSE_ALL 0x8u     // the input takes nothing
#define QKTFX_OUT_PCM16 0x10u     // the output gives only 16-bit PCM (answers S_FALSE otherwise)
#define QKTFX_LANGUAGE 0x100u     // has the language interface
#define QKTFX_PROCESS 0x200u      // has the processing-control interface
#define QKTFX_PARAMS 0x400u       // has both parameter interfaces
#define QKTFX_REFUSE_JOIN 0x800u  // JoinFilterGraph fails with E_FAIL
// Bits 12 to 14: the number of property pages the filter names (ISpecifyPropertyPages, with
// that many pages); page i of the filter whose class id's Data1 ends in byte n has the class id
// QkTestFxPageId(n, i), served by the tests themselves.
#define QKTFX_PAGES_MASK 0x7000u
#define QKTFX_PAGES(n) ((DWORD(n) << 12) & QKTFX_PAGES_MASK)
inline CLSID QkTestFxPageId(DWORD filter, DWORD page) {
  return {0x5EC7B000u + ((filter & 0xFFu) << 4) + (page & 0xFu), 0, 0x4A5B, {0x8C, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
}

QK_GUID(IID_IQkTestFxFilter, 0x4D1E0C53, 0x7B0A, 0x4F3E, 0x9A, 0x61, 0x2C, 0x5B, 0x8E, 0x17, 0xD4, 0x03);

struct IQkTestFxFilter : IUnknown {
  STDMETHOD(SetRules)(DWORD rules) PURE;
  // The formats offered to the input pin's QueryAccept (and, separately, the output pin's), in
  // order: up to capacity of them are copied, count gets how many were offered.
  STDMETHOD(GetOffers)(BOOL output, WAVEFORMATEX* formats, DWORD capacity, DWORD* count) PURE;
  // What happened to the filter, one word a call ("join", "leave", "clock", "run", "pause",
  // "stop", "lcid=<n>", "bypass-on", "bypass-off", "eos"), separated by spaces.
  STDMETHOD(GetLog)(char* text, DWORD capacity) PURE;
  // The format of the input connection (S_FALSE when not connected).
  STDMETHOD(GetInputFormat)(WAVEFORMATEX* format) PURE;
};
QK_IID_OF(IQkTestFxFilter);

// The persisted state of the test plug-in: bytes of the test's choice, saved as a u32 length and the
// bytes. A state that begins with "FAIL" makes Load of a new object fail (it keeps an empty state).
QK_GUID(IID_IQkTestFxState, 0x4D1E0C54, 0x7B0A, 0x4F3E, 0x9A, 0x61, 0x2C, 0x5B, 0x8E, 0x17, 0xD4, 0x03);

struct IQkTestFxState : IUnknown {
  STDMETHOD(SetState)(const BYTE* data, DWORD size) PURE;
  STDMETHOD(GetState)(BYTE* data, DWORD capacity, DWORD* size) PURE;
  // What GetSizeMax announces: -1 (the start) the bytes Save writes, otherwise this value.
  STDMETHOD(SetSizeMax)(LONG size) PURE;
};
QK_IID_OF(IQkTestFxState);

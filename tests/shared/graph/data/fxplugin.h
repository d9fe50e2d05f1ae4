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

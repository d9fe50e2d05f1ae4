// The VST side of the wrapper stand-in: its host object and a list object of two VST plug-ins.
#pragma once

#include "platform/qkwin.h"

// The two plug-ins of the list, in the order Next hands them out, with the flags the wrapper gives
// them and their second text.
QK_GUID(CLSID_QkTestVstZeta, 0x5A3C91E2, 0x1D44, 0x4C0B, 0xB7, 0x2E, 0x60, 0x9F, 0x31, 0xAA, 0x58, 0x02);
QK_GUID(CLSID_QkTestVstAlpha, 0x5A3C91E2, 0x1D44, 0x4C0B, 0xB7, 0x2E, 0x60, 0x9F, 0x31, 0xAA, 0x58, 0x03);
#define QKTVST_ZETA_NAME u"zeta VST"
#define QKTVST_ALPHA_NAME u"Alpha VST"
#define QKTVST_FLAGS 0x00000444u  // the wrapper's own bits: 0x4 kept, 0x40 replaced by the caller's
#define QKTVST_TEXT u"VST2 x64"

// The wrapper build's DllGetClassObject for the host object's class id.
HRESULT QkTestVstHost_GetClassObject(REFIID riid, void** ppv);

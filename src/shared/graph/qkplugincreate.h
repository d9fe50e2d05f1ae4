// Creating audio effect plug-ins, and the class-id family of the program's own effects whose
// builds differ only in the last bytes of their class ids.
#pragma once
#include "base/qkapi.h"

// CoCreateInstance for a plug-in that the user picked or that a stored chain names. A plug-in of the
// VST wrapper is created from the wrapper's library. A request for IPersistStream (the way a stored
// chain restores its plug-ins) that finds no class under the class id goes on to the ids of the
// other builds of the same effect: the tail rewrite, then the effect id mapping both ways. The
// answer is the HRESULT of the last attempt (a mapping's own failure when neither of its tables
// holds the class id); E_POINTER for a null class id or interface id.
QK_API HRESULT QkPlugIn_CoCreateInstance(const CLSID* id, IUnknown* outer, DWORD context, const IID* iid,
                                         void** object);
// TRUE for class ids xxxxxxxx-0F56-11D2-9887-... with one of the family's three tails.
QK_API BOOL QkPlugIn_IsClsidFamily(const CLSID* id);
// Rewrites, in place, a class id whose last three bytes hold at least the bits of 8F BE 7A or of
// 8F DE B6: bytes 0 and 1 of Data4 stay, bytes 2 to 7 become 00 A0 C9 69 72 5B for a family
// member and 00 AA 00 6B A2 BA for any other id. Other ids stay as they are.
QK_API void QkPlugIn_FixClsidTail(CLSID* id);

// Objects of the video plug-in libraries that the host loads itself (the non-shared plug-ins),
// and creating one of them without class registration.
#pragma once

#include "base/qkapi.h"
#include "base/qklist.h"
#include "base/qkmetric.h"

// One object of a non-shared library: a fixed-size item of a tQKLIST.
struct tQKVIDEOOBJECT {
  CLSID clsid;
  GUID catid;
  WCHAR szName[260];
  HMODULE hModule;  // the library that delivered it
};
static_assert(sizeof(tQKVIDEOOBJECT) == 560 && offsetof(tQKVIDEOOBJECT, hModule) == 552);

namespace qk {
// The process-wide list of non-shared objects (null while that mode is off); the non-shared mode
// sets and clears it.
tQKLIST*& VideoNonSharedObjectMap();
// The rest of the non-shared mode's process-wide state: the folder (with a trailing backslash,
// empty when off), the settings handle and whether only non-shared objects are listed.
struct VideoNonSharedState {
  WCHAR folder[260];
  HQKMETRIC settings;
  BOOL exclusive;
};
VideoNonSharedState& VideoNonShared();
// The mode is on when the folder is set, the list exists and there is a settings handle.
bool VideoNonSharedModeActive();
}  // namespace qk

// Creates the object of class id from the first map item with that class id, through its
// library's "DllGetClassObject" (class factory, CreateInstance (outer, iid, object)). A null map
// means the process-wide list. S_FALSE when the map is missing or empty (or not a list of
// tQKVIDEOOBJECT), the class id is absent, the item has no library or the library exports no
// "DllGetClassObject"; else the class object's or CreateInstance's result. The class context is
// not used. E_POINTER for a null id, iid or object.
QK_API HRESULT QkCoCreateInstanceFromObjectMap(const CLSID* id, IUnknown* outer, DWORD context, const IID* iid,
                                               void** object, tQKLIST* map);

// Hooks of the COM layer for the programs that test it on libqkplatform.so (they load in-process
// servers that link the library, so they cannot link the layer's objects themselves), and the
// registration helpers of our own in-process servers: C names, not part of the system interface.
// Texts come back as the layer's other texts do: when `size` holds the text with its terminator
// it is copied into `buffer` and its length returned; otherwise the size needed (terminator
// included). 0: nothing found.
#pragma once
#include "platform/core/winrecords.h"
#include "platform/core/wintypes.h"

// A string value of the classes key `subKey` (for example "CLSID\{...}\InprocServer32") in the
// merged view of class registrations (the current user's classes, the machine's, the classes
// root; the first non-empty value answers). A null or empty value name means the default value.
QKPLAT_API DWORD QkPlat_QueryClassesValue(LPCWSTR subKey, LPCWSTR valueName, LPWSTR buffer, DWORD size);
// The library registered for an in-process class, in that merged view.
QKPLAT_API DWORD QkPlat_FindInprocServer(REFCLSID clsid, LPWSTR buffer, DWORD size);

// Writes "CLSID\{clsid}" under the classes root (default value: the description, unless null or
// empty) and its "InprocServer32" (default value: the library path; "ThreadingModel": the model,
// unless null or empty). S_OK, or the registry's error as an HRESULT (nothing of the class is
// left behind then); E_INVALIDARG for a null path.
QKPLAT_API HRESULT QkPlat_RegisterInprocServer(REFCLSID clsid, LPCWSTR libraryPath, LPCWSTR description,
                                               LPCWSTR threadingModel);
// Removes "CLSID\{clsid}" with everything below it and the filter entry "Filter\{clsid}". S_OK,
// also when nothing was registered.
QKPLAT_API HRESULT QkPlat_UnregisterServer(REFCLSID clsid);
// The file of the module (shared object or executable) that holds `address`, in system syntax: a
// library finds its own path with the address of one of its functions.
QKPLAT_API DWORD QkPlat_ModulePathOf(const void* address, LPWSTR buffer, DWORD size);

// The folder (host path, UTF-8) whose video<N>/name files name the machine's video capture
// devices; null or empty: "/sys/class/video4linux".
QKPLAT_API void QkPlat_SetVideoDeviceFolder(const char* nativeFolder);

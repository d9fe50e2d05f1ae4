// The VST wrapper library "qkvstwrap.dll": it lies outside this program, beside the host's
// executable, and hosts VST plug-ins as COM objects. The program reaches it through its host object
// and its VST list object only; this header declares the list object and keeps the one list object
// of the process.
#pragma once
#include "base/qkapi.h"

struct IQkProgress;

// The wrapper's host object, created from the library's file by path.
QK_GUID(CLSID_QkVstHost, 0x5B01B6EB, 0x8A9E, 0x4BB6, 0x8F, 0x55, 0x7D, 0x89, 0xE5, 0x97, 0x7B, 0xAD);
QK_GUID(IID_IQkVstHost, 0x2B2B6AA8, 0xF726, 0x40E9, 0xB2, 0xD4, 0x90, 0xDA, 0x50, 0xB4, 0x09, 0x45);

// The wrapper's list of VST plug-ins, in its slot order; slots 3, 5 and 6 are never called.
struct IQkVstList : IUnknown {
  STDMETHOD(Reserved3)() PURE;
  // One entry per call: a CoTaskMemAlloc block with the class id in its first 16 bytes and a pointer
  // to the display name at byte 16; the caller's record (288 bytes at least) gets the entry's second
  // text at byte 144 and its flags at byte 272. S_OK while an entry is delivered.
  STDMETHOD(Next)(DWORD count, void** block, DWORD* fetched, void* record) PURE;
  STDMETHOD(Reserved5)() PURE;
  STDMETHOD(Reserved6)() PURE;
  // Makes the plug-in the one that the next three operations address.
  STDMETHOD(Select)(REFCLSID id) PURE;
  STDMETHOD(ReGrovel)(DWORD flags, IQkProgress* progress) PURE;
  STDMETHOD(SetName)(const WCHAR* name) PURE;  // 64 characters
  STDMETHOD(GetFlags)(DWORD* flags) PURE;
  STDMETHOD(SetFlags)(DWORD flags) PURE;
  // S_OK when the class id is one of the wrapper's plug-ins.
  STDMETHOD(IsVst)(REFCLSID id) PURE;
  // Maps a class id of an earlier wrapper build to the current one, in place. The two further
  // arguments pass through from QkGraph_MapFxGUID_FindVstMapping; the program's own calls give null.
  STDMETHOD(MapClsid)(CLSID* id, void* arg2, void* arg3) PURE;
};

struct IQkVstList;

// The wrapper's host object, in its slot order.
struct IQkVstHost : IUnknown {
  // The application's name and title (64 characters each), the kernel's version and the host's
  // argument.
  STDMETHOD(Initialize)(LPCWSTR appName, LPCWSTR appTitle, DWORD kernelVersion, void* hostArg) PURE;
  STDMETHOD(CreatePropertyPage)(REFIID iid, void** page) PURE;
  // Scans (by the scan flags) and hands out a new list object.
  STDMETHOD(CreateList)(IQkVstList** list, DWORD scanFlags, IQkProgress* progress, DWORD scanArg,
                        void* hostArg) PURE;
};

namespace qkvst {
// The process's VST list object with a reference for the caller, or null while there is none.
IQkVstList* GetList();
// Replaces the process's VST list object (null clears it): the new one gains a reference, the old
// one loses the process's.
void SetList(IQkVstList* list);
// "qkvstwrap.dll" in the folder of the host process's executable, formed once.
LPCWSTR WrapperPath();
}  // namespace qkvst

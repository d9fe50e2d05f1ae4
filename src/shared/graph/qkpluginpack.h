// The plug-in pack catalogue: the effect plug-ins that ship with the suite, grouped in packs. Each
// pack has a bit of the plug-in list's request flags (0x0000FF00 and 0x00FF0000); a pack whose bit
// is set adds its plug-ins to the list even when no scan found them. Two tables of 17 entries hold
// the same packs and records (the second chosen by request flag 0x04000000); the 17th entry of each
// ends the table. Built when the library loads, never changed afterwards. Also the identity tests
// that the host asks about particular plug-ins.
#pragma once
#include <cstddef>

#include "base/qkapi.h"
#include "base/qkstrings.h"

// One plug-in of a pack.
struct tQKPACKITEM {
  QKLANGSTRINGID* name;
  DWORD capability1;  // 1: answers the host automation interface (node flag 0x4)
  DWORD capability2;  // 1: supports media parameters (node flag 0x40)
  DWORD capability3;  // 1: node flag 0x80
  CLSID clsid;
  WCHAR library[64];  // file name of the plug-in's library, empty when none is named
};
static_assert(sizeof(tQKPACKITEM) == 168 && offsetof(tQKPACKITEM, clsid) == 20 && offsetof(tQKPACKITEM, library) == 36);

struct tQKPACK {
  QKLANGSTRINGID* prefix;  // null: no prefix
  DWORD mask;              // one bit of 0x00FFFF00; 0 for the end of the table
  INT count;
  const tQKPACKITEM* items;  // null ends a table
};
static_assert(sizeof(tQKPACK) == 24 && offsetof(tQKPACK, items) == 16);

// Request flags of the catalogue.
#define QKPACK_FLAG_SECONDTABLE 0x04000000u
#define QKPACK_MASKS 0x00FFFF00u
#define QKPACK_ENTRIES 17

// TRUE when the class id is a record of a pack whose mask meets the flags, in the table that the
// flags choose.
QK_API BOOL QkPlugIn_IsInPack(const CLSID* id, DWORD flags);
// The library file of a catalogue plug-in, looked up in every entry of the first table whatever its
// mask, copied cut to fit (nothing copied when size is below 1). FALSE when not found.
QK_API BOOL QkPlugIn_GetQkDllName(const CLSID* id, WCHAR* name, int size);
// The own volume and pan plug-ins (first and second record of pack 6); out may be null.
QK_API void QkPlugIn_GetOrluneVolumeCLSID(CLSID* out);
QK_API void QkPlugIn_GetOrlunePanCLSID(CLSID* out);
// Whether the class id is one of the plug-ins of an outside vendor's pack or bundle.
QK_API BOOL QkPlugIn_IsOrlune90IzotopeCLSID(const CLSID* id);
QK_API BOOL QkPlugIn_IsOrlune100IzotopeCLSID(const CLSID* id);
QK_API BOOL QkPlugIn_IsOBRI70IzotopeCLSID(const CLSID* id);
QK_API BOOL QkPlugIn_IsIzotopeMasteringBundle(const CLSID* id);
QK_API BOOL QkPlugIn_IsIzotopeMasteringBundle2(const CLSID* id);
// Whether a VST plug-in's name (as the wrapper lists it) is one of that vendor's mastering or
// restoration plug-ins; case counts.
QK_API BOOL QkPlugIn_IsIzotopeMasteringVST(const WCHAR* name);
QK_API BOOL QkPlugIn_IsIzotopeRestoreVST(const WCHAR* name);

namespace qkpack {
// The table that the request flags choose: QKPACK_ENTRIES entries, the last without records.
const tQKPACK* Table(DWORD flags);
// The display name of a catalogue plug-in: the pack's localized prefix (empty without one) and the
// record's localized name, in the kernel's language, cut to 63 characters. `out` holds 64.
void DisplayName(const tQKPACK& pack, const tQKPACKITEM& item, WCHAR out[64]);
}  // namespace qkpack

// The list of audio effect plug-ins that the host offers: DirectShow audio filters found by the
// scan (qkpluginscan.h), the suite's own effects of the pack catalogue and the VST plug-ins of the
// wrapper library. What the scan found is cached per user under "DXCache", so that it runs again
// only when the registered filters change. The list is a singly linked list of fixed records,
// sorted by display name; the host frees it with QkPlugIn_FreeList.
#pragma once
#include <cstddef>

#include "base/qkapi.h"
#include "base/qkprogress.h"

struct IPropertyPageSite;
struct IPropertyPage;

// One plug-in; also the record of the scan's result area, copied byte for byte.
struct tQKPLUGIN {
  tQKPLUGIN* next;
  DWORD pinClass;  // 4: audio input and output pins and no others
  DWORD index;     // position in the list, from 0
  DWORD flags;     // QKPLUGIN_*
  CLSID clsid;
  WCHAR name[64];     // display name, at most 63 characters
  WCHAR vstText[64];  // the VST wrapper's second text; empty for others, never cached
  BYTE reserved[12];
};
static_assert(sizeof(tQKPLUGIN) == 304 && offsetof(tQKPLUGIN, flags) == 16 && offsetof(tQKPLUGIN, clsid) == 20 &&
              offsetof(tQKPLUGIN, name) == 36 && offsetof(tQKPLUGIN, vstText) == 164);

// Flags of a plug-in.
#define QKPLUGIN_FOUND 0x00000003u        // both bits on everything a scan found
#define QKPLUGIN_AUTOMATION 0x00000004u   // answers the host automation interface
#define QKPLUGIN_SOFTSYNTH 0x00000010u    // software instrument
#define QKPLUGIN_VST 0x00000020u          // hosted by the VST wrapper
#define QKPLUGIN_MEDIAPARAMS 0x00000040u  // answers both media-parameter interfaces
#define QKPLUGIN_CAPABILITY3 0x00000080u  // third capability of a catalogue record
#define QKPLUGIN_USERNAME 0x00000100u     // the user named it: the name stays
#define QKPLUGIN_NEW 0x00200000u          // found by the running scan, not yet probed
#define QKPLUGIN_PROBING 0x00400000u      // probe running (or a soft synth, never probed)
#define QKPLUGIN_STALE 0x00800000u        // dropped from every list
#define QKPLUGIN_EXCLUDED 0x01000000u     // class id of the exclusion table
#define QKPLUGIN_IGNOREMASK 0xFF000000u   // the eight ignore classes

// Request flags of QkPlugIn_CreateList (0x10, 0x40 and 0x80 are always added; the pack bits and
// the catalogue flags are those of qkpluginpack.h; the top byte also names ignore classes).
#define QKPLUGIN_REQ_RESCAN 0x00000001u       // ignore the cache
#define QKPLUGIN_REQ_INPROCESS 0x00000002u    // never scan in a child process
#define QKPLUGIN_REQ_TRUSTCACHE 0x00000004u   // take the cache without testing it
#define QKPLUGIN_REQ_NOAUTOMATION 0x00000010u  // scan: no automation probe
#define QKPLUGIN_REQ_NOSOFTSYNTH 0x00000020u   // scan: no soft-synth marking
#define QKPLUGIN_REQ_NOPARAMS 0x00000040u      // scan: no media-parameter probe
#define QKPLUGIN_REQ_NOPROBE 0x00000080u       // scan: with the three above, no probe at all
#define QKPLUGIN_REQ_INSTALLEDONLY 0x01000000u  // catalogue: leave out what is not installed
#define QKPLUGIN_REQ_REREGISTER 0x02000000u     // catalogue: register the libraries again

// A new sorted list (null when empty); *count gets the number of nodes when given. Without a
// progress object the function shows its own progress window.
QK_API tQKPLUGIN* QkPlugIn_CreateList(DWORD* count, DWORD flags, IQkProgress* progress);
// Frees every node (null is allowed), then releases the process's VST list object.
QK_API void QkPlugIn_FreeList(tQKPLUGIN* list);
QK_API tQKPLUGIN* QkPlugIn_FindNode(tQKPLUGIN* list, const CLSID* id);
// A new list of the catalogue entries that the flags select.
QK_API tQKPLUGIN* QkPlugIn_AddQkEntries(DWORD* count, DWORD flags);
// Merges the wrapper's VST plug-ins into the list and returns its new head; *count holds the
// number of nodes on entry and gets the number of the result.
QK_API tQKPLUGIN* QkPlugIn_AddVstPlugIns(tQKPLUGIN* list, DWORD* count, DWORD flags, IQkProgress* progress,
                                         DWORD scanArg, void* hostArg);
QK_API HRESULT QkPlugIn_CreateVstPrefsPage(IPropertyPageSite* site, IPropertyPage** page, void* hostArg);
// TRUE when the VST list object exists and holds the class id.
QK_API BOOL QkPlugIn_ClsidIsVst(const CLSID* id);
// Renames a plug-in in the cache (or in the wrapper) and marks the name as the user's.
QK_API HRESULT QkPlugIn_Rename(const CLSID* id, const WCHAR* name);
// Stores the node's flags (a VST node's in the wrapper).
QK_API HRESULT QkPlugIn_UpdateFlags(tQKPLUGIN* node);
// Sets (or clears) the ignore classes of the mask's top byte.
QK_API HRESULT QkPlugIn_Ignore(const CLSID* id, BOOL set, DWORD mask);
// Scans one VST plug-in again through the wrapper; E_NOTIMPL for any other.
QK_API HRESULT QkPlugIn_ReGrovel(const CLSID* id, DWORD flags, IQkProgress* progress);

namespace qkplugin {
// "Software\Quenlo Media\<application>\<major>.<minor>\DXCache" under the current user.
LPCWSTR CachePath();
// The filter checksum (over the "Filter" keys) and the category checksum (over the filter
// category's instances): four wrapping sums of the class ids' 32-bit words.
void FilterChecksum(DWORD sums[4]);
void CategoryChecksum(DWORD sums[4]);
// TRUE when "DXCache" is there with version 6 and both checksums.
BOOL CacheIsCurrent(const DWORD filterSums[4], const DWORD categorySums[4]);
// Reads the cached entries into a new list (at its head), written back by WriteCache.
tQKPLUGIN* ReadCache(DWORD* count);
BOOL WriteCache(const tQKPLUGIN* list, const DWORD filterSums[4], const DWORD categorySums[4]);
// How many times the scan ran in this process (for tests).
DWORD ScanCount();
}  // namespace qkplugin

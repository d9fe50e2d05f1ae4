// The MIDI plug-in interfaces: the plug-in event record and its queues, the host the application
// creates, the plug-in and client interfaces it calls, the service objects plug-ins reach, and
// the registration record of a plug-in. Records shared with plug-ins keep their layout byte for
// byte.
//
// Slots are in declaration order after the IUnknown three.
#pragma once

#include "base/qklist.h"
#include "engine/mixer/qkmidiif.h"

struct IOMPSHost;
struct IOMPSClient;
struct IMPEventQueue;
struct IQkOMPSEventQueue;
struct IMPAsyncOutput;

// ---- result codes -------------------------------------------------------------------------------------
#define QK_E_MPBADPOSITION ((HRESULT)0x80041200u)  // invalid position or argument
#define QK_E_MPBADKIND ((HRESULT)0x80041201u)      // event kind the operation does not support
#define QK_S_MPENDOFLIST ((HRESULT)0x0004E001)     // an enumeration ran to its end

// ---- the plug-in event record ---------------------------------------------------------------------------
// Kinds (one bit each; the same bits form the kind masks).
constexpr DWORD kMPNrpn = 2, kMPRpn = 4, kMPPatch = 8, kMPSystem = 16, kMPNoteOff = 32, kMPNoteOn = 64,
                kMPKeyPressure = 128, kMPController = 256, kMPProgram = 512, kMPChannelPressure = 1024,
                kMPPitchBend = 2048, kMPSysex = 0x10000, kMPSysexEscape = 0x20000, kMPLong4 = 0x40000,
                kMPLong8 = 0x80000, kMPMeta = 0x100000;
constexpr DWORD kMPLongKinds = kMPSysex | kMPSysexEscape | kMPLong4 | kMPLong8 | kMPMeta;

struct tagMPEVENT {
  DWORD kind;
  DWORD flags;
  BYTE reserved8[8];
  ULONGLONG id1;  // 16: source
  DWORD channel;  // 24
  DWORD pad28;
  ULONGLONG id2;  // 32
  LONGLONG time;  // 40
  DWORD timeFormat;
  DWORD pad52;
  DWORD duration;  // 56: note-on duration, or the length of the long data
  BYTE data[4];    // 60
  BYTE* longData;  // 64: a task-allocator block
  BYTE reserved72[8];
};
typedef tagMPEVENT MPEVENT;
static_assert(sizeof(tagMPEVENT) == 80 && offsetof(tagMPEVENT, id1) == 16 && offsetof(tagMPEVENT, channel) == 24 &&
              offsetof(tagMPEVENT, id2) == 32 && offsetof(tagMPEVENT, time) == 40 &&
              offsetof(tagMPEVENT, timeFormat) == 48 && offsetof(tagMPEVENT, duration) == 56 &&
              offsetof(tagMPEVENT, data) == 60 && offsetof(tagMPEVENT, longData) == 64);

// The range record of a queue, handed to the host's ProcessEvents and to each plug-in.
struct QKMPRANGE {
  LONGLONG earliest;
  LONGLONG latest;
  DWORD timeFormat;
  DWORD pad20;
  IMPEventQueue* queue;
  DWORD kindMask;
  DWORD pad36;
};
static_assert(sizeof(QKMPRANGE) == 40 && offsetof(QKMPRANGE, queue) == 24 && offsetof(QKMPRANGE, kindMask) == 32);

// A filter list of the second queue: count ids.
struct QKMPFILTER {
  DWORD count;
  const ULONGLONG* ids;
};
static_assert(sizeof(QKMPFILTER) == 16);

QK_GUID(IID_IOMPSHost, 0x1A9C00D8, 0xC850, 0x4861, 0x91, 0xAB, 0x0C, 0x15, 0x34, 0xF8, 0x40, 0x3E);
QK_GUID(IID_IMPPlugIn, 0x0958ECA1, 0x6709, 0x4267, 0x96, 0x96, 0x33, 0xD5, 0x6F, 0xEC, 0x4F, 0x6A);
QK_GUID(IID_IMPTimeInfo, 0x0958ECA2, 0x6709, 0x4267, 0x96, 0x96, 0x33, 0xD5, 0x6F, 0xEC, 0x4F, 0x6A);
QK_GUID(IID_IMPEventFilter, 0x0958ECA3, 0x6709, 0x4267, 0x96, 0x96, 0x33, 0xD5, 0x6F, 0xEC, 0x4F, 0x6A);
QK_GUID(IID_IMPEventQueue, 0x0958ECA5, 0x6709, 0x4267, 0x96, 0x96, 0x33, 0xD5, 0x6F, 0xEC, 0x4F, 0x6A);
QK_GUID(IID_IMPNotifySink, 0x0958ECA6, 0x6709, 0x4267, 0x96, 0x96, 0x33, 0xD5, 0x6F, 0xEC, 0x4F, 0x6A);
QK_GUID(IID_IMPAsyncOutput, 0x0958ECA7, 0x6709, 0x4267, 0x96, 0x96, 0x33, 0xD5, 0x6F, 0xEC, 0x4F, 0x6A);
QK_GUID(IID_IMPEventList, 0x0958ECA8, 0x6709, 0x4267, 0x96, 0x96, 0x33, 0xD5, 0x6F, 0xEC, 0x4F, 0x6A);
QK_GUID(IID_IMPClientServices, 0x0958ECA9, 0x6709, 0x4267, 0x96, 0x96, 0x33, 0xD5, 0x6F, 0xEC, 0x4F, 0x6A);
QK_GUID(IID_IMPClientInfo, 0x0958ECAA, 0x6709, 0x4267, 0x96, 0x96, 0x33, 0xD5, 0x6F, 0xEC, 0x4F, 0x6A);
QK_GUID(IID_IMPNotifySink2, 0x0958ECAB, 0x6709, 0x4267, 0x96, 0x96, 0x33, 0xD5, 0x6F, 0xEC, 0x4F, 0x6A);
QK_GUID(IID_IQkOMPSEventQueue, 0xD8B80139, 0x2AD0, 0x44D3, 0x98, 0x1C, 0x5A, 0x3C, 0xFE, 0xE6, 0xDF, 0x91);
QK_GUID(IID_IOMPSClient, 0xC0F3C22F, 0xD7C0, 0x486F, 0xA9, 0x11, 0xAC, 0x5D, 0x08, 0x14, 0x6A, 0x73);
QK_GUID(IID_IQkPlugInLanguage, 0x9E43494C, 0x2217, 0x425F, 0xB3, 0x6A, 0x76, 0x2C, 0x9D, 0x4E, 0xE5, 0x8A);
QK_GUID(IID_IQkOPTPageProvider, 0x3A1343A0, 0x449F, 0x4C71, 0x9B, 0x70, 0x14, 0x21, 0x1D, 0x7E, 0x91, 0x87);

// ---- the event queues -------------------------------------------------------------------------------------
// Positions are opaque: the first queue hands out item indices, the second pointers to stored events.
struct IMPEventQueue : IUnknown {
  STDMETHOD(SetFilter)(const QKMPFILTER* first, const QKMPFILTER* second) PURE;  // 3
  STDMETHOD(GetFirstEvent)(void** position, tagMPEVENT* event, void** next, DWORD mask) PURE;
  STDMETHOD(GetNextEvent)(void** position, tagMPEVENT* event, void** next, DWORD mask) PURE;
  STDMETHOD(GetPrevEvent)(void** position, tagMPEVENT* event, void** previous, DWORD mask) PURE;
  STDMETHOD(GetEvent)(void* position, tagMPEVENT* event, DWORD mask) PURE;
  STDMETHOD(UpdateEvent)(void* position, const tagMPEVENT* event) PURE;
  STDMETHOD(InsertEvent)(void* position, const tagMPEVENT* event) PURE;
  STDMETHOD(DeleteEvent)(void* position) PURE;
  STDMETHOD(SortEvents)() PURE;
  STDMETHOD(FlushEvents)(LONGLONG value) PURE;
  STDMETHOD(AddEvent)(const tagMPEVENT* event) PURE;  // 13
};
QK_IID_OF(IMPEventQueue);

struct IQkOMPSEventQueue : IMPEventQueue {
  STDMETHOD(AddMIDIEvent)(const QKMIDIEVENT* event, ULONGLONG id1, ULONGLONG id2) PURE;  // 14
  STDMETHOD(GetRange)(QKMPRANGE* range) PURE;
  STDMETHOD(ClearFlags)(DWORD mask) PURE;
  STDMETHOD(GetMIDIEvent)(INT index, QKMIDIEVENT* event, DWORD remove) PURE;
  STDMETHOD(GetMIDIEvents)(INT index, QKMIDIEVENT** events, INT* count, DWORD remove) PURE;  // 18
};
QK_IID_OF(IQkOMPSEventQueue);

// ---- plug-in registration -------------------------------------------------------------------------------
struct IPropertyPage;
typedef HRESULT (*QkOMPSCreateObjectFn)(IUnknown** object);
typedef HRESULT (*QkOMPSCreatePageFn)(REFCLSID page, IPropertyPage** out);

struct _ompsreginfo {
  CLSID clsid;
  QkOMPSCreateObjectFn createObject;  // 16: library plug-ins
  QkOMPSCreatePageFn createPage;      // 24: library plug-ins
  DWORD type;                         // 32: "Type" | "ExType"; 0x100 keeps page-only instances
  DWORD libraryType;                  // 36: the type word as the library reported it
  DWORD group;                        // 40
  WCHAR name[260];                    // 44
  WCHAR server[260];                  // 564
  DWORD flagged;                      // 1084
  DWORD library;                      // 1088
  DWORD instantiated;                 // 1092
  DWORD hidden;                       // 1096
  DWORD temporary;                    // 1100
  INT order;                          // 1104
  BYTE reserved[12];
};
static_assert(sizeof(_ompsreginfo) == 1120 && offsetof(_ompsreginfo, type) == 32 &&
              offsetof(_ompsreginfo, name) == 44 && offsetof(_ompsreginfo, server) == 564 &&
              offsetof(_ompsreginfo, flagged) == 1084 && offsetof(_ompsreginfo, instantiated) == 1092 &&
              offsetof(_ompsreginfo, order) == 1104);
constexpr DWORD kOMPSKeepPageInstance = 0x100;

// The lists record of BuildPlugInLists.
struct QKOMPSLISTS {
  BYTE reserved[16];
  DWORD group;
  DWORD pad20;
  tQKLIST* all;     // every registration
  tQKLIST* client;  // the client's registrations of the group, by order word
};
static_assert(sizeof(QKOMPSLISTS) == 40 && offsetof(QKOMPSLISTS, all) == 24 && offsetof(QKOMPSLISTS, client) == 32);

// One property page of GetPropertyPages.
struct QKOMPSPAGE {
  PROPPAGEINFO info;
  IUnknown* object;    // 48: what the page edits
  _ompsreginfo* reg;   // 56: null for a client page
  DWORD instance;      // 64
  DWORD page;          // 68
  IPropertyPage* pageObject;  // 72
  CLSID pageClsid;     // 80
  QkOMPSCreatePageFn createPage;  // 96
  ULONGLONG zero;      // 104
};
static_assert(sizeof(QKOMPSPAGE) == 112 && offsetof(QKOMPSPAGE, object) == 48 &&
              offsetof(QKOMPSPAGE, pageObject) == 72 && offsetof(QKOMPSPAGE, pageClsid) == 80 &&
              offsetof(QKOMPSPAGE, createPage) == 96);

// Entry points of a plug-in library.
typedef HRESULT (*QkOPTPlugUpdateLCIDFn)(DWORD lcid);
typedef HRESULT (*QkOPTPlugGetInfoFn)(_ompsreginfo* reg, LPWSTR name, DWORD chars, DWORD* type);

// ---- the host and the interfaces it calls ---------------------------------------------------------------
struct IOMPSHost : IConnectionPointContainer {
  STDMETHOD(SetUserValue)(DWORD value) PURE;  // 5
  STDMETHOD_(DWORD, GetUserValue)() PURE;
  STDMETHOD(ScanPlugInFolder)(LPCWSTR folder) PURE;
  STDMETHOD(GetPlugInInfo)(_ompsreginfo* reg) PURE;
  STDMETHOD(BuildPlugInLists)(QKOMPSLISTS* lists, DWORD type, DWORD mask) PURE;
  STDMETHOD(SetClient)(IOMPSClient* client, DWORD mask) PURE;
  STDMETHOD(GetClient)(IOMPSClient** client, DWORD* mask) PURE;
  STDMETHOD(AddPlugIn)(_ompsreginfo* reg) PURE;
  STDMETHOD(RemovePlugIn)(_ompsreginfo* reg) PURE;
  STDMETHOD_(DWORD, GetPlugInCount)() PURE;
  STDMETHOD(GetPlugIn)(INT index, IUnknown** plugin, CLSID* clsid) PURE;
  STDMETHOD(GetPlugInObject)(_ompsreginfo* reg, IUnknown** object) PURE;
  STDMETHOD(GetPropertyPages)(QKOMPSPAGE** pages, DWORD* count, IPropertyPageSite* site, DWORD group) PURE;
  STDMETHOD(FreePropertyPages)(DWORD group, QKOMPSPAGE* pages, DWORD count) PURE;
  STDMETHOD(CreateEventQueue)(IQkOMPSEventQueue** queue, DWORD options) PURE;
  STDMETHOD(ProcessEvents)(IMPEventQueue* queue, const QKMPRANGE* range) PURE;
  STDMETHOD(NotifyPlugIns)(DWORD value) PURE;
  STDMETHOD(FireNotifySink2)(ULONG_PTR value) PURE;
  STDMETHOD(FireNotifySink)(ULONG_PTR value) PURE;  // 23
};
QK_IID_OF(IOMPSHost);

struct IMPPlugIn : IUnknown {
  STDMETHOD(Connect)(IOMPSHost* host, IMPAsyncOutput* output, DWORD one, DWORD zero, DWORD* mask) PURE;
  STDMETHOD(Disconnect)() PURE;
};
QK_IID_OF(IMPPlugIn);

struct IMPEventFilter : IUnknown {
  STDMETHOD(Process)(IMPEventQueue* queue, const QKMPRANGE* range) PURE;
  STDMETHOD(Reserved4)() PURE;
  STDMETHOD(Notify)(DWORD value) PURE;
};
QK_IID_OF(IMPEventFilter);

struct IQkPlugInLanguage : IUnknown {
  STDMETHOD(SetLCID)(DWORD lcid) PURE;
};
QK_IID_OF(IQkPlugInLanguage);

struct IQkOPTPageProvider : IUnknown {
  STDMETHOD(GetPage)(DWORD index, IPropertyPage** page) PURE;
};
QK_IID_OF(IQkOPTPageProvider);

struct IMPNotifySink : IUnknown {
  STDMETHOD(Notify)(ULONG_PTR value) PURE;
};
QK_IID_OF(IMPNotifySink);
struct IMPNotifySink2 : IUnknown {
  STDMETHOD(Notify)(ULONG_PTR value) PURE;
};
QK_IID_OF(IMPNotifySink2);

// Operations the services pass on whole: up to five pointer-sized arguments, unchanged.
#define QK_MP_PASS(name) STDMETHOD(name)(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) PURE

// The application's side. Slots 3, 4, 5, 7 and 8 are never called here.
struct IOMPSClient : IUnknown {
  STDMETHOD(Reserved3)() PURE;
  STDMETHOD(Reserved4)() PURE;
  STDMETHOD(Reserved5)() PURE;
  STDMETHOD(GetRegistration)(DWORD index, _ompsreginfo** reg) PURE;  // 6
  STDMETHOD(Reserved7)() PURE;
  STDMETHOD(Reserved8)() PURE;
  STDMETHOD(Attach)(IOMPSHost* host) PURE;  // 9
  STDMETHOD(Detach)(IOMPSHost* host) PURE;
  STDMETHOD(GetPages)(CAUUID* pages) PURE;  // 11
  QK_MP_PASS(EventList0);                   // 12 .. 25: IMPEventList
  QK_MP_PASS(EventList1);
  QK_MP_PASS(EventList2);
  QK_MP_PASS(EventList3);
  QK_MP_PASS(EventList4);
  QK_MP_PASS(EventList5);
  QK_MP_PASS(EventList6);
  QK_MP_PASS(EventList7);
  QK_MP_PASS(EventList8);
  QK_MP_PASS(EventList9);
  QK_MP_PASS(EventList10);
  QK_MP_PASS(EventList11);
  QK_MP_PASS(EventList12);
  QK_MP_PASS(EventList13);
  STDMETHOD(GetInfoString)(LPWSTR buffer, DWORD chars, void* argument) PURE;  // 26
  STDMETHOD(GetFirstString)(LPWSTR buffer, DWORD chars) PURE;               // 27
  STDMETHOD(GetSecondString)(LPWSTR buffer, DWORD chars) PURE;              // 28
  STDMETHOD(GetParamD0)(ULONG_PTR a, ULONG_PTR b, void* buffer) PURE;       // 29
  STDMETHOD(SetParamD0)(ULONG_PTR a, void* buffer) PURE;
  STDMETHOD(GetParamD1)(ULONG_PTR a, void* buffer) PURE;
  STDMETHOD(SetParamD1)(ULONG_PTR a, void* buffer) PURE;
  STDMETHOD(GetParamD2)(ULONG_PTR a, void* buffer) PURE;
  STDMETHOD(SetParamD2)(ULONG_PTR a, void* buffer) PURE;
  STDMETHOD(GetParamD5)(void* buffer) PURE;  // 35
  STDMETHOD(SetParamD5)(void* buffer) PURE;
  STDMETHOD(GetParamD6)(void* buffer) PURE;
  STDMETHOD(SetParamD6)(void* buffer) PURE;
  STDMETHOD(GetParamD7)(void* buffer) PURE;
  STDMETHOD(SetParamD7)(void* buffer) PURE;
  STDMETHOD(GetParamD9)(void* buffer) PURE;  // 41
  STDMETHOD(GetParam)(REFGUID id, ULONG_PTR a, ULONG_PTR b, DWORD size, void* buffer) PURE;  // 42
  STDMETHOD(SetParam)(REFGUID id, ULONG_PTR a, DWORD size, void* buffer) PURE;               // 43
  QK_MP_PASS(Time0);  // 44 .. 47: IMPTimeInfo
  QK_MP_PASS(Time1);
  QK_MP_PASS(Time2);
  QK_MP_PASS(Time3);
  QK_MP_PASS(Service0);                                                                // 48
  STDMETHOD(GetServiceString)(ULONG_PTR a, ULONG_PTR b, LPWSTR buffer, DWORD chars) PURE;  // 49
  QK_MP_PASS(Service2);                                                                // 50
  QK_MP_PASS(AsyncOutput);                                                             // 51
};
QK_IID_OF(IOMPSClient);

// ---- the service objects' interfaces ----------------------------------------------------------------------
struct IMPEventList : IUnknown {
  QK_MP_PASS(Op0);
  QK_MP_PASS(Op1);
  QK_MP_PASS(Op2);
  QK_MP_PASS(Op3);
  QK_MP_PASS(Op4);
  QK_MP_PASS(Op5);
  QK_MP_PASS(Op6);
  QK_MP_PASS(Op7);
  QK_MP_PASS(Op8);
  QK_MP_PASS(Op9);
  QK_MP_PASS(Op10);
  QK_MP_PASS(Op11);
  QK_MP_PASS(Op12);
  QK_MP_PASS(Op13);
};
QK_IID_OF(IMPEventList);

struct IMPClientInfo : IUnknown {
  STDMETHOD(GetInfoString)(LPWSTR* text, void* argument) PURE;
  STDMETHOD(GetStrings)(LPWSTR* first, LPWSTR* second) PURE;
  STDMETHOD(GetParam)(REFGUID id, ULONG_PTR a, ULONG_PTR b, DWORD size, void* buffer) PURE;
  STDMETHOD(SetParam)(REFGUID id, ULONG_PTR a, DWORD size, void* buffer) PURE;
};
QK_IID_OF(IMPClientInfo);

struct IMPTimeInfo : IUnknown {
  QK_MP_PASS(Op0);
  QK_MP_PASS(Op1);
  QK_MP_PASS(Op2);
  QK_MP_PASS(Op3);
};
QK_IID_OF(IMPTimeInfo);

struct IMPClientServices : IUnknown {
  QK_MP_PASS(Op0);
  STDMETHOD(GetString)(ULONG_PTR a, ULONG_PTR b, LPWSTR* text) PURE;
  QK_MP_PASS(Op2);
  STDMETHOD(Reserved6)() PURE;
};
QK_IID_OF(IMPClientServices);

struct IMPAsyncOutput : IUnknown {
  QK_MP_PASS(Output);
};
QK_IID_OF(IMPAsyncOutput);

// Parameter ids of IMPClientInfo.
QK_GUID(QK_MPPARAM_D0, 0x9DD48DD0, 0x9F3F, 0x4E80, 0xBC, 0xB5, 0x44, 0x82, 0xA5, 0xB5, 0x24, 0x0A);

// ---- exported functions -----------------------------------------------------------------------------------
QK_API HRESULT OPT_MIDIEventToMPEvent(const QKMIDIEVENT* source, tagMPEVENT* destination);
QK_API HRESULT OPT_MPEventToMIDIEvent(const tagMPEVENT* source, QKMIDIEVENT** events, INT* count);
QK_API HRESULT OPT_CreateEventQueue(IQkOMPSEventQueue** queue, DWORD options);
QK_API HRESULT OPT_CreateEventQueue2(IQkOMPSEventQueue** queue, DWORD options);
QK_API HRESULT QkOMPS_CreateOMPSHost(IOMPSHost** host);
QK_API HRESULT QkOMPS_BuildPlugList(tQKLIST* list, DWORD type, DWORD mask);
QK_API BOOL Plug_HasAnEqual(const CLSID& a, CLSID b, DWORD anyMember);
QK_API bool operator==(const _ompsreginfo& a, const _ompsreginfo& b);
QK_API bool operator==(const _ompsreginfo& a, const _ompsreginfo* b);
QK_API bool operator!=(const _ompsreginfo& a, const _ompsreginfo& b);

// ---- inside the library -----------------------------------------------------------------------------------
// The class-id tables of the registration (product configuration): 17 excluded ids, the flagged id,
// groups A (9 slots), B (12) and C (9), each headed by its first slot. Null restores the empty
// tables (nothing excluded, flagged or grouped).
struct QkOMPSClassTables {
  CLSID excluded[17];
  CLSID flagged;
  CLSID groupA[9];
  CLSID groupB[12];
  CLSID groupC[9];
};
void QkOMPS_SetClassTables(const QkOMPSClassTables* tables);
// The folder whose libraries registry plug-ins may be served from: "MIDI Plugins" beside the
// kernel library, or the folder set here (tests; null or "" goes back to the kernel's folder).
void QkOMPS_SetPlugInFolder(LPCWSTR folder);
// Whether the in-process server registered for the class may be loaded: no registered server
// (nothing is loaded), or one inside the plug-in folder that passes the library checks.
bool QkOMPS_ServerTrusted(REFCLSID clsid);
// Reads entry `index` of the open "Software\MIDI Plugins" key into the record.
HRESULT ReadOMPSRegInfo(HKEY key, DWORD index, _ompsreginfo* reg);
bool QkOMPS_IsExcluded(REFCLSID clsid);
bool QkOMPS_IsFlagged(REFCLSID clsid);

// The file I/O manager: the object through which the host reaches the file-format plug-ins
// (IQkFileIOMgrForApp) and the plug-ins reach their settings, the log and the media-information
// library (IQkFileIOManager). It owns the plug-in list of discovery, the reader and renderer
// enumerators, 85 in-memory settings (metrics), a named mutex shared by every manager of the same
// application and a COM worker thread on which plug-in classes are created. It identifies media
// files and opens them through the reader class that takes them.
//
// The process-wide registry of surrogate processes is shared by every manager of the process; a
// handle is duplicated into or out of another process only when that process is a surrogate the
// registry started, and only with the right to duplicate handles.
#pragma once
#include "base/qklist.h"
#include "shared/filemng/qkfiodiscovery.h"
#include "shared/filemng/qkfiofilterbuilder.h"
#include "shared/filemng/qkfiotypeenum.h"

struct IStream;

#define QKFIO_METRIC_COUNT 85u

// Result codes of identification and opening.
#ifndef QK_E_OWNFORMAT
#define QK_E_OWNFORMAT ((HRESULT)0x8004E033u)  // a file of the suite's own formats, not media
#endif
#ifndef QK_E_FILEOPEN
#define QK_E_FILEOPEN ((HRESULT)0x8004E007u)
#endif
#ifndef QK_E_UNSUPPORTEDFORMAT
#define QK_E_UNSUPPORTEDFORMAT ((HRESULT)0x8004E016u)
#endif
#ifndef QK_S_READERSKIPPED
#define QK_S_READERSKIPPED ((HRESULT)0x0004E016u)  // a reader took the file after a preferred one was not ready
#endif

// Creation flags.
#define QKFIO_CREATE_NOCACHEREAD 0x4u    // every candidate library asked; the cache rewritten (unless 0x80)
#define QKFIO_CREATE_BESIDEEXE 0x40u     // cache and metrics files beside the executable
#define QKFIO_CREATE_NOCACHE 0x80u       // the cache neither read nor written
#define QKFIO_CREATE_NODISCOVERY 0x100u  // no plug-in list until the host asks for discovery
#define QKFIO_CREATE_NOVERSION 0x200u    // the per-application folder has no version part
#define QKFIO_CREATE_LOGGER 0x400u       // a log file, named in the keyed record
#define QKFIO_OPEN_NOSHARE 0x3000u       // open flags: the reader is told not to share the file

// The in-memory metrics a host sets at creation: metric i takes values[i] when bit (i mod 64) of
// the mask is set (so bits 0 to 20 also select metrics 64 to 84).
struct _QKFIO_INITIALIZATION_METRICS {
  ULONGLONG mask;
  DWORD values[QKFIO_METRIC_COUNT];
};
static_assert(sizeof(_QKFIO_INITIALIZATION_METRICS) == 352);

// The host's record of the keyed creation function.
struct _QKFIO_KEYED_INFO {
  BYTE reserved[8];          // the host's, not read
  const GUID* classIds;      // class-id filter (compared on their first ten bytes)
  DWORD classIdCount;
  DWORD filterFlags;         // bit 0: only the listed plug-ins; clear: the listed ones left out
  LPCWSTR* excludedLibraries;  // library file names the configuration scan skips (not copied)
  DWORD excludedCount;
  WCHAR logPath[260];        // with QKFIO_CREATE_LOGGER
  _QKFIO_INITIALIZATION_METRICS metrics;
};

class CQkGlobalInterfacePtr;

// A surrogate process as the manager reaches it.
struct IQkDudoDEDarazavid : IUnknown {
  STDMETHOD(Op3)() PURE;  // 3: not called
  STDMETHOD(CreateObject)(LPCWSTR libraryPath, REFCLSID clsid, REFIID iid, void** out) PURE;  // 4
  STDMETHOD(CloseDuplicatedHandle)(ULONGLONG handle) PURE;                                    // 5
  STDMETHOD(Initialize)(DWORD flags, ULONGLONG mask, const DWORD* values, DWORD count, LPCWSTR hostPath,
                        LPCWSTR appName) PURE;  // 6
  STDMETHOD(AddPlugin)(LPCWSTR libraryPath) PURE;  // 7
  STDMETHOD(EndInitialize)() PURE;                 // 8
  STDMETHOD(EditTemplate)(HWND owner, IQkRenderFileClass* renderer, const tagQKTEMPLATExV2* projectTemplate,
                          const void* pageSettings, DWORD* flags, IStream* privateTemplates,
                          const tagQKTEMPLATExV2* tmpl, tagQKTEMPLATExV2** chosen) PURE;  // 9
};
QK_INTERFACE_ID(IQkDudoDEDarazavid, 0x7618D4F5, 0xDF31, 0x45E9, 0x9D, 0x39, 0x40, 0xFD, 0x90, 0xD4, 0x4C, 0x9B);
// A surrogate's class id: this one with its first field XOR the surrogate's process id.
QK_GUID(CLSID_QkDudoDEDarazavid, 0x5CDF45F4, 0x888C, 0x461A, 0x8A, 0xB2, 0x5A, 0xAA, 0x01, 0x5B, 0x46, 0x42);

#define QKFIO_SURROGATE_MAX 30

struct _QKFIO_SURROGATE_ENTRY {
  DWORD processId;             // 0 while no surrogate runs for the entry
  CQkGlobalInterfacePtr* surrogate;  // the surrogate's interface, each thread's own proxy; or null
  ULONGLONG duplicatedHandle;  // valid in the surrogate during one identification, else INVALID_HANDLE_VALUE
  DWORD surrogateId;
  BYTE initialised;
};

struct _QKFIO_SURROGATE_REGISTRY {
  _QKFIO_SURROGATE_ENTRY entries[QKFIO_SURROGATE_MAX];
  INT count;
  BYTE disabled;
  IQkFileIOManager* manager;  // the first manager (not owned)
  DWORD refs;
  _QKFIO_INITIALIZATION_METRICS settings;
  DWORD flags;
};

// The manager's interface; the host's interface has the same 64 slots.
struct IQkFileIOManager : IUnknown {
  STDMETHOD(GetLanguageId)(DWORD* lcid, DWORD reserved) PURE;  // 3
  STDMETHOD(Reserved4)() PURE;
  STDMETHOD(GetMetric)(INT id, DWORD* value) PURE;  // 5
  STDMETHOD(SetMetric)(INT id, DWORD value) PURE;
  STDMETHOD(GetMetricString)(DWORD id, LPWSTR text, INT size, DWORD* length) PURE;
  STDMETHOD(SetMetricString)(DWORD id, LPCWSTR text) PURE;
  STDMETHOD(DeleteMetric)(DWORD id, DWORD kind) PURE;
  STDMETHOD(GetMetricBinary)(INT id, DWORD* values, DWORD size, DWORD* sizeOut) PURE;  // 10
  STDMETHOD(SetMetricBinary)(DWORD id, const DWORD* values, DWORD size) PURE;
  STDMETHOD(MediaInfoInitialize)(float value) PURE;
  STDMETHOD(MediaInfoOpen)(LPCWSTR path, void** handle) PURE;
  STDMETHOD(MediaInfoGetVideoProperty)(void* handle, LPCWSTR name, char* value, DWORD size) PURE;
  STDMETHOD(MediaInfoGetAudioProperty)(void* handle, LPCWSTR name, char* value, DWORD size) PURE;  // 15
  STDMETHOD(MediaInfoClose)(void* handle) PURE;
  STDMETHOD(MediaInfoUninitialize)() PURE;
  STDMETHOD(Reserved18)() PURE;
  STDMETHOD(GetReaderClassForKind)(IQkReadFileClass** cls, DWORD kind) PURE;
  STDMETHOD(GetReaderClassByCLSID)(IQkReadFileClass** cls, const GUID* clsid) PURE;  // 20
  STDMETHOD(GetRendererClassByCLSID)(IQkRenderFileClass** cls, const GUID* clsid) PURE;
  STDMETHOD(SetLogger)(IQkLogger* logger) PURE;
  STDMETHOD(GetLogger)(IQkLogger** logger) PURE;
  STDMETHOD(FindReaderClassByExtension)(IQkReadFileClass** cls, LPCWSTR extension, INT* index) PURE;
  STDMETHOD(FindRendererClassByExtension)(IQkRenderFileClass** cls, LPCWSTR extension, INT* index) PURE;  // 25
  STDMETHOD(OpenFile)(LPCWSTR moniker, IQkReadFile** file, DWORD flags) PURE;
  STDMETHOD(OpenFileWithClass)(LPCWSTR moniker, IQkReadFile** file, const GUID* clsid, DWORD flags) PURE;
  STDMETHOD(EditTemplate)(HWND owner, IQkRenderFileClass* renderer, const tagQKTEMPLATExV2* projectTemplate,
                          const void* pageSettings, DWORD* flags, IStream* privateTemplates,
                          const tagQKTEMPLATExV2* tmpl, tagQKTEMPLATExV2** chosen) PURE;
  STDMETHOD(Initialize)(DWORD flags) PURE;
  STDMETHOD(Shutdown)() PURE;  // 30
  STDMETHOD(GetReaderEnum)(IQkFileIOTypeEnum** enumerator) PURE;
  STDMETHOD(GetRendererEnum)(IQkFileIOTypeEnum** enumerator) PURE;
  STDMETHOD_(ULONG, GetReaderCount)() PURE;
  STDMETHOD_(ULONG, GetRendererCount)() PURE;
  STDMETHOD(IdentifyFileType)(HANDLE file, LPCWSTR name, INT* index, DWORD flags) PURE;  // 35
  STDMETHOD(IdentifyFileTypeSlow)(LPCWSTR moniker, INT* index) PURE;
  STDMETHOD(GetReaderClassByIndex)(IQkReadFileClass** cls, DWORD index) PURE;
  STDMETHOD(GetRendererClassByIndex)(IQkRenderFileClass** cls, DWORD index) PURE;
  STDMETHOD(FindRendererClassByName)(IQkRenderFileClass** cls, LPCWSTR name) PURE;
  STDMETHOD(Reserved40)() PURE;  // 40
  // 41: the reader class that holds the file open (E_NOTIMPL where the manager cannot tell).
  STDMETHOD(FindReaderClassHoldingFile)(LPCWSTR path, IQkReadFileClass** cls) PURE;
  STDMETHOD(InvokeReaderExtension)(LPCWSTR path, DWORD flags) PURE;
  STDMETHOD(GetPluginCount)(DWORD* count) PURE;
  STDMETHOD(IsPluginPresent)(const GUID* clsid) PURE;
  STDMETHOD(GetPluginEnum)(IQkFIOPluginEnum** enumerator) PURE;  // 45
  STDMETHOD(GetPluginInfo)(const GUID* clsid, _QKFIO_PLUGIN_INFO* info) PURE;
  STDMETHOD(CreateFilterBuilderEx)(IQkFioFilterBuilder2** builder, DWORD kind, DWORD value, DWORD flags) PURE;
  STDMETHOD(CreateFilterBuilder)(IQkFioFilterBuilder2** builder, DWORD kind, DWORD mask, DWORD value,
                                 DWORD flags) PURE;
  STDMETHOD(Reserved49)(const GUID* clsid) PURE;
  STDMETHOD(Destroy)(DWORD flags) PURE;  // 50
  STDMETHOD(InitializeMutex)(DWORD flags, LPCWSTR appName) PURE;
  STDMETHOD(ResolvePluginList)(tQKLIST* candidates, DWORD flags) PURE;
  STDMETHOD(DiscoverFromLibraries)(tQKLIST** candidates, LPCWSTR* paths, DWORD count, DWORD flags,
                                   DWORD* reserved) PURE;
  STDMETHOD(DiscoverFromConfig)(tQKLIST** candidates, DWORD flags, DWORD* reserved) PURE;
  STDMETHOD(Reserved55)() PURE;  // 55
  STDMETHOD(ApplyInitializationMetrics)(const _QKFIO_INITIALIZATION_METRICS* metrics) PURE;
  STDMETHOD(BuildEnumerators)(tQKLIST* plugins, DWORD filterFlags, const GUID* ids, DWORD idCount) PURE;
  STDMETHOD(SavePluginCache)(DWORD mode) PURE;
  STDMETHOD(GetReaderIndexForKind)(DWORD kind, INT* index) PURE;
  STDMETHOD(GetLastReaderClass)(IQkReadFileClass** cls) PURE;  // 60
  STDMETHOD(RememberReaderClass)(IQkReadFileClass* cls) PURE;
  STDMETHOD(GetLastRendererClass)(IQkRenderFileClass** cls) PURE;
  STDMETHOD(RememberRendererClass)(IQkRenderFileClass* cls) PURE;
};
struct IQkFileIOMgrForApp : IQkFileIOManager {};
QK_IID_OF(IQkFileIOManager);
QK_INTERFACE_ID(IQkFileIOMgrForApp, 0xD4FF4750, 0x8ACE, 0x457E, 0xA8, 0x78, 0xD4, 0xAD, 0x33, 0x21, 0x74, 0xBA);

// ---- creation ----------------------------------------------------------------------------------
// The plug-ins of a manager made without a list of libraries are those that "*.Fio2007-Config"
// files beside the kernel library name (section "FileIO Plug-Ins"; shared/filemng/qkfiodiscovery.h
// shows the file): without one, no reader takes any file.
QK_API HRESULT QKFileIO_CreateInstance(IQkFileIOMgrForApp** manager, DWORD flags);
QK_API HRESULT QKFileIO_CreateInstance(IQkFileIOMgrForApp** manager, DWORD flags, _QKFIO_KEYED_INFO* info);
// A manager whose plug-ins are exactly the named libraries; the first manager of a process made
// so disables surrogates for the process.
QK_API HRESULT QKFileIO_CreateInstance(IQkFileIOMgrForApp** manager, DWORD flags, LPCWSTR* libraries, INT count);
QK_API HRESULT QKFileIO_CreateSurrogateManagerInstance(IQkFileIOMgrForApp** manager, DWORD flags,
                                                       _QKFIO_INITIALIZATION_METRICS* metrics, LPCWSTR modulePath);

// ---- helpers -----------------------------------------------------------------------------------
// A new candidate list (a locked list of record pointers) from library paths: repeats (compared
// without case) and libraries without a modification time are skipped, ".dll" is added to names
// without an extension. The list built so far is handed back also on failure.
QK_API HRESULT QkFio_SetPluginCandidateDLLs(tQKLIST** list, LPCWSTR* paths, INT count);
QK_API HRESULT QkFio_SetPluginCandidateDLLs(tQKLIST** list, tQKLIST* paths);
// The library path of the plug-in behind a renderer class (QK_E_NOTFOUND when its manager has no
// renderer record of the class).
QK_API HRESULT QkFio_GetPluginPath(IQkRenderFileClass* renderer, LPWSTR path, DWORD size);
// A sorted list of unique extensions of the manager's classes (see the builder's form).
QK_API HRESULT QkFio_BuildUniqueExtensionList(IQkFileIOMgrForApp* manager, tQKLIST* list, DWORD kind, DWORD value,
                                              const GUID* ids, DWORD count, DWORD flags);

// The manager's media-information slots for plug-ins (E_INVALIDARG without a manager).
QK_API HRESULT QkFio_MediaInfo_Open(IQkFileIOManager* manager, LPCWSTR path, void** handle);
QK_API HRESULT QkFio_MediaInfo_GetVideoProperty(void* handle, IQkFileIOManager* manager, LPCWSTR name, char* value,
                                                DWORD size);
QK_API HRESULT QkFio_MediaInfo_GetAudioProperty(void* handle, IQkFileIOManager* manager, LPCWSTR name, char* value,
                                                DWORD size);
QK_API HRESULT QkFio_MediaInfo_Close(void* handle, IQkFileIOManager* manager);

// Monikers: path?part2&part3.
QK_API HRESULT QkFio_BuildMoniker(LPWSTR moniker, DWORD size, LPCWSTR path, LPCWSTR part2, LPCWSTR part3);
QK_API HRESULT QkFio_ParseMoniker(LPCWSTR moniker, LPWSTR path, INT pathSize, LPWSTR rest, INT restSize);

// ---- surrogate processes -------------------------------------------------------------------------
QK_API BOOL QKFileIO_IsSurrogateProcessId(DWORD processId);
// Handle duplication with a surrogate process of the registry (E_ACCESSDENIED for any other
// process); 0 or the Win32 error as an HRESULT.
QK_API HRESULT DuplicateHandleToProcessId(HANDLE handle, DWORD processId, HANDLE* duplicate);
QK_API HRESULT DuplicateHandleFromProcessId(ULONGLONG handle, DWORD processId, HANDLE* duplicate);

QK_API void QkFio_SurrogateRegistry_Create(_QKFIO_SURROGATE_REGISTRY* registry);
QK_API DWORD QkFio_SurrogateRegistry_AddRef(_QKFIO_SURROGATE_REGISTRY* registry, BOOL disabled,
                                            IQkFileIOManager* manager, DWORD flags,
                                            const _QKFIO_INITIALIZATION_METRICS* settings);
QK_API DWORD QkFio_SurrogateRegistry_Release(_QKFIO_SURROGATE_REGISTRY* registry);
// Whether the record runs in a surrogate process; sets or clears its QKFIO_PRF_SURROGATE flag
// (and sets its surrogate id to the shared one for a 32-bit library without an id of its own).
QK_API BOOL QkFio_UseSurrogate(_QKFIO_SURROGATE_REGISTRY* registry, _QKFIO_PLUGIN_RECORD* record);
QK_API HRESULT QkFio_StartSurrogate(_QKFIO_SURROGATE_REGISTRY* registry, _QKFIO_PLUGIN_RECORD* record);
QK_API HRESULT QkFio_CreateSurrogateObject(_QKFIO_SURROGATE_REGISTRY* registry, _QKFIO_PLUGIN_RECORD* record,
                                           REFIID iid, IQkFileIOManager* manager, void** out);

namespace qk {
// The process's registry, or null.
_QKFIO_SURROGATE_REGISTRY* FioSurrogateRegistry();
// Loads the record's classes for the manager that owns it (the enumerators' first use).
HRESULT FioLoadPluginClasses(IQkFileIOManager* manager, _QKFIO_PLUGIN_RECORD* record);
// The folder where the media-information library is looked for; null: the executable's (tests).
void FioSetMediaInfoFolder(LPCWSTR folder);
// The surrogate executable's folder; null: "x86" beside the executable (tests).
void FioSetSurrogateFolder(LPCWSTR folder);
}  // namespace qk

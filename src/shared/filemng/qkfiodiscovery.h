// Discovery of the file I/O plug-in libraries and the per-user cache of what they offer; the
// in-process loader of plug-in classes; the priority order of readers and renderers; the
// class-id filter; the plug-in enumerator handed to hosts.
//
// Registering a plug-in library. No reader ships with the kernel: a manager knows only the
// libraries that configuration files name. Discovery reads every file "*.Fio2007-Config" in the
// folder of the kernel library itself (libqkkernel.so; for an installed kernel <prefix>/lib), an
// INI file (UTF-8, UTF-16 or ANSI), in the order the folder lists them:
//
//   [FileIO Plug-Ins]
//   acme=readers/acme-wave.so
//   [acme]
//   Reader={7A1C1E52-0F6B-4D1D-9B0E-3E9B2C55AA01}
//   {7A1C1E52-0F6B-4D1D-9B0E-3E9B2C55AA01}=100
//
// Each key of "FileIO Plug-Ins" (any name) names a library, relative to the file's folder or
// absolute. A section named by the key may add "Surrogate" (a positive number: the library's
// classes run in that surrogate process; absent: in this process) and "Reader", the class id of a
// reader whose merit is the value of the key of that name. Comments are lines that start with
// ';'. A name without an extension gets ".dll"; a library named twice, or missing, is left out.
// The library is a shared object that exports "DllGetClassObject" and offers the information
// object (CLSID_QkFIOPluginInfo, IQkFIOPluginInfo below), which tells discovery its reader and
// renderer classes. What discovery learns is kept in a per-user cache and asked again when a
// library's modification time changes. A host that keeps its plug-ins elsewhere names them itself:
// QKFileIO_CreateInstance with a list of library paths (shared/filemng/qkfiomanager.h).
//
// Safety of loading: a record's library is loaded by its canonical path (links resolved). The
// modules a plug-in preloads are named in the user-writable cache; each must be a plain file name
// and its canonical path must lie inside the plug-in's own canonical folder (folder plus
// separator), or it is passed over.
#pragma once
#include "base/qklist.h"
#include "shared/filemng/qkfiolog.h"
#include "shared/filemng/qkfioprofile.h"
#include "shared/filemng/qkfiorecord.h"

// The information object every plug-in library offers under CLSID_QkFIOPluginInfo.
struct IQkFIOPluginInfo : IUnknown {
  STDMETHOD(Op3)() PURE;                   // 3: not used by discovery
  STDMETHOD(GetClassCount)(INT* count) PURE;  // 4
  // 5: class index; class id; class name (capacity in characters, 260); access; stream type;
  // five values discovery keeps no use for; class flags.
  STDMETHOD(GetClassInfo)(INT index, GUID* clsid, LPWSTR name, DWORD capacity, DWORD* access, DWORD* streamType,
                          DWORD* v1, DWORD* v2, DWORD* v3, DWORD* v4, DWORD* v5, DWORD* classFlags) PURE;
};
QK_INTERFACE_ID(IQkFIOPluginInfo, 0x404E18A7, 0xC288, 0x4499, 0x8E, 0x42, 0x33, 0xFE, 0xCF, 0xA1, 0x64, 0x2C);
QK_GUID(CLSID_QkFIOPluginInfo, 0xF6E48972, 0x515B, 0x4A5E, 0xB3, 0x16, 0xA4, 0x6A, 0x03, 0xC9, 0xC3, 0xC0);

#define QKFIO_PLUGIN_INFO_SIZE 592u

// What the plug-in enumerator hands out per record.
struct _QKFIO_PLUGIN_INFO {
  DWORD dwSize;  // set by the caller to QKFIO_PLUGIN_INFO_SIZE
  DWORD unused;
  GUID clsid;
  GUID readerClsid;
  GUID rendererClsid;
  WCHAR libraryPath[260];
  ULONGLONG zero1;
  ULONGLONG zero2;
};
static_assert(sizeof(_QKFIO_PLUGIN_INFO) == QKFIO_PLUGIN_INFO_SIZE);

// Flags of QkFio_InitPluginCacheNames.
#define QKFIO_CACHE_BESIDEMODULE 0x40u
#define QKFIO_CACHE_NOVERSION 0x200u
// Flags of QkFio_WritePluginCache.
#define QKFIO_WRITE_ALL 0x1u
#define QKFIO_WRITE_DELETEFIRST 0x2u

QK_API HRESULT QkFio_ScanPluginConfigFiles(tQKLIST** list, LPCWSTR* excluded, INT excludedCount);
QK_API HRESULT QkFio_AddPluginCandidate(tQKLIST* list, LPCWSTR path, INT surrogateId, LPCWSTR meritReader,
                                        DWORD merit, _QKFIO_PLUGIN_RECORD** record);
QK_API HRESULT QkFio_InitPluginCacheNames(DWORD flags, LPCWSTR modulePath, LPCWSTR subFolder);
QK_API LPCWSTR QkFio_GetProductVersionFolder(DWORD flags, LPWSTR modulePath, DWORD capacity);
QK_API HRESULT QkFio_ReadPluginCache(tQKLIST* list, DWORD* allValid, IQkLogger* logger, INT logLevel);
QK_API HRESULT QkFio_LoadCachedPluginClass(_QKFIO_PLUGIN_RECORD* record, DWORD flags, INT surrogateId, DWORD merit,
                                           const GUID* meritReader, LPCWSTR className, LPCWSTR libraryPath,
                                           const GUID* clsid, DWORD access, DWORD classFlags, DWORD streamType,
                                           DWORD libraryModTime, CQkProfile* profile, IQkLogger* logger,
                                           INT logLevel);
QK_API HRESULT QkFio_QueryPluginClasses(tQKLIST* list, BOOL force, IQkFileIOManager* manager);
QK_API HRESULT QkFio_WritePluginCache(tQKLIST* list, DWORD flags);
QK_API HRESULT QkFio_CreatePluginObject(_QKFIO_PLUGIN_RECORD* record, REFIID iid, void** out);
QK_API HRESULT QkFio_PreloadPluginModules(LPCWSTR folder, LPCWSTR list);
QK_API void QkFio_FreePluginRecord(_QKFIO_PLUGIN_RECORD* record);
QK_API LPWSTR QkFio_NormalizeExtensionList(LPCWSTR text);
QK_API BOOL QkFio_FilterClassId(const GUID* clsid, const GUID* list, INT count, BOOL allow);
QK_API INT QkFio_GetReaderRank(const GUID* clsid);
QK_API INT QkFio_GetRendererRank(const GUID* clsid);
QK_API INT QkFio_CompareReaderRecords(ULONG_PTR reverse, const void* a, const void* b);
QK_API INT QkFio_CompareRendererRecords(ULONG_PTR reverse, const void* a, const void* b);

// The plug-in enumerator of hosts.
struct IQkFIOPluginEnum : IUnknown {
  STDMETHOD(Next)(ULONG count, _QKFIO_PLUGIN_INFO* records, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IQkFIOPluginEnum** out) PURE;
  STDMETHOD(FindByClassId)(REFCLSID clsid, _QKFIO_PLUGIN_INFO* record) PURE;
  STDMETHOD(Op9)() PURE;   // E_UNEXPECTED
  STDMETHOD(Op10)() PURE;  // E_UNEXPECTED
};
QK_INTERFACE_ID(IQkFIOPluginEnum, 0xE0399842, 0xAA55, 0x11D4, 0xB2, 0x6A, 0x00, 0xA0, 0xD2, 0x18, 0x83, 0x87);

class QK_API CQkFIOPluginEnum : public IQkFIOPluginEnum {
 public:
  // Reference count 1, the creator's. The list and the manager are not owned.
  CQkFIOPluginEnum(tQKLIST* plugins, IQkFileIOManager* manager);
  CQkFIOPluginEnum(const CQkFIOPluginEnum&) = delete;
  CQkFIOPluginEnum& operator=(const CQkFIOPluginEnum&) = delete;
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Next)(ULONG count, _QKFIO_PLUGIN_INFO* records, ULONG* fetched) override;
  STDMETHOD(Skip)(ULONG count) override;
  STDMETHOD(Reset)() override;
  STDMETHOD(Clone)(IQkFIOPluginEnum** out) override;
  STDMETHOD(FindByClassId)(REFCLSID clsid, _QKFIO_PLUGIN_INFO* record) override;
  STDMETHOD(Op9)() override;
  STDMETHOD(Op10)() override;
  virtual ~CQkFIOPluginEnum();

 private:
  tQKLIST* m_plugins;
  DWORD m_cursor;
  DWORD m_refs;
  [[maybe_unused]] IQkFileIOManager* m_manager;  // the manager that made this enumeration
};

namespace qk {
// Libraries loaded by discovery and class creation since the process started (for tests).
LONG FioPluginLoadCount();
// The folder searched for configuration files; null: the kernel library's own (for tests).
void FioSetConfigFolder(LPCWSTR folder);
// Forgets the process-wide cache names so that the next use sets them again (for tests).
void FioResetCacheNames();
// The cache file's full path (empty before the names are set).
LPCWSTR FioCachePath();
// The metrics file's folder and name (set with the cache names).
LPCWSTR FioSettingsFolder();
LPCWSTR FioSettingsName();
}  // namespace qk

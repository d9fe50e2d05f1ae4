// The file I/O manager object (see qkfiomanager.h); internal to the manager's sources.
#pragma once
#include "shared/filemng/qkcomworker.h"
#include "shared/filemng/qkfiomanager.h"

class CQkGlobalTemplateCache;

// Lifetime goes by reference count: the destructor is private, so a manager can be neither placed
// on the stack nor deleted from outside. The method order follows the interface, whose slot
// positions are the binary contract with hosts and plug-ins; new slots must not be put in between.
class QK_API CQkFileIOManager final : public IQkFileIOMgrForApp {
 public:
  // The fields below have no initialisers of their own, so a field added there has to be set by
  // the constructor.
  CQkFileIOManager();
  // A copy would share the raw pointers, the mutex handle and the worker thread with the original
  // and release them twice.
  CQkFileIOManager(const CQkFileIOManager&) = delete;
  CQkFileIOManager& operator=(const CQkFileIOManager&) = delete;

  STDMETHOD(QueryInterface)(REFIID iid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(GetLanguageId)(DWORD* lcid, DWORD reserved) override;
  // Reserved slots keep the later methods at their positions in the table and must stay even
  // though they do nothing.
  STDMETHOD(Reserved4)() override { return E_NOTIMPL; }
  // The id is signed here and unsigned in the string methods. A negative id is above 85 when read
  // as unsigned, so both forms send it to the metrics file.
  STDMETHOD(GetMetric)(INT id, DWORD* value) override;
  STDMETHOD(SetMetric)(INT id, DWORD value) override;
  STDMETHOD(GetMetricString)(DWORD id, LPWSTR text, INT size, DWORD* length) override;
  STDMETHOD(SetMetricString)(DWORD id, LPCWSTR text) override;
  STDMETHOD(DeleteMetric)(DWORD id, DWORD kind) override;
  STDMETHOD(GetMetricBinary)(INT id, DWORD* values, DWORD size, DWORD* sizeOut) override;
  STDMETHOD(SetMetricBinary)(DWORD id, const DWORD* values, DWORD size) override;
  STDMETHOD(MediaInfoInitialize)(float value) override;
  STDMETHOD(MediaInfoOpen)(LPCWSTR path, void** handle) override;
  STDMETHOD(MediaInfoGetVideoProperty)(void* handle, LPCWSTR name, char* value, DWORD size) override;
  STDMETHOD(MediaInfoGetAudioProperty)(void* handle, LPCWSTR name, char* value, DWORD size) override;
  STDMETHOD(MediaInfoClose)(void* handle) override;
  STDMETHOD(MediaInfoUninitialize)() override;
  STDMETHOD(Reserved18)() override { return E_NOTIMPL; }
  STDMETHOD(GetReaderClassForKind)(IQkReadFileClass** cls, DWORD kind) override;
  STDMETHOD(GetReaderClassByCLSID)(IQkReadFileClass** cls, const GUID* clsid) override;
  STDMETHOD(GetRendererClassByCLSID)(IQkRenderFileClass** cls, const GUID* clsid) override;
  STDMETHOD(SetLogger)(IQkLogger* logger) override;
  STDMETHOD(GetLogger)(IQkLogger** logger) override;
  STDMETHOD(FindReaderClassByExtension)(IQkReadFileClass** cls, LPCWSTR extension, INT* index) override;
  STDMETHOD(FindRendererClassByExtension)(IQkRenderFileClass** cls, LPCWSTR extension, INT* index) override;
  // Identifies the file before opening it, whereas OpenFileWithClass tries the class it is given
  // first and comes back to this method when that yields no file.
  STDMETHOD(OpenFile)(LPCWSTR moniker, IQkReadFile** file, DWORD flags) override;
  STDMETHOD(OpenFileWithClass)(LPCWSTR moniker, IQkReadFile** file, const GUID* clsid, DWORD flags) override;
  STDMETHOD(EditTemplate)(HWND owner, IQkRenderFileClass* renderer, const tagQKTEMPLATExV2* projectTemplate,
                          const void* pageSettings, DWORD* flags, IStream* privateTemplates,
                          const tagQKTEMPLATExV2* tmpl, tagQKTEMPLATExV2** chosen) override;
  // The same as InitializeMutex without an application name.
  STDMETHOD(Initialize)(DWORD flags) override { return InitializeMutex(flags, nullptr); }
  STDMETHOD(Shutdown)() override;
  STDMETHOD(GetReaderEnum)(IQkFileIOTypeEnum** enumerator) override;
  STDMETHOD(GetRendererEnum)(IQkFileIOTypeEnum** enumerator) override;
  STDMETHOD_(ULONG, GetReaderCount)() override;
  STDMETHOD_(ULONG, GetRendererCount)() override;
  // Works on a file that is already open. OpenFile asks this one first and turns to
  // IdentifyFileTypeSlow, which takes the moniker, only when it fails.
  STDMETHOD(IdentifyFileType)(HANDLE file, LPCWSTR name, INT* index, DWORD flags) override;
  STDMETHOD(IdentifyFileTypeSlow)(LPCWSTR moniker, INT* index) override;
  // The class comes with a reference that the caller releases.
  STDMETHOD(GetReaderClassByIndex)(IQkReadFileClass** cls, DWORD index) override;
  STDMETHOD(GetRendererClassByIndex)(IQkRenderFileClass** cls, DWORD index) override;
  STDMETHOD(FindRendererClassByName)(IQkRenderFileClass** cls, LPCWSTR name) override;
  STDMETHOD(Reserved40)() override { return E_NOTIMPL; }
  STDMETHOD(FindReaderClassHoldingFile)(LPCWSTR, IQkReadFileClass** cls) override {
    // Cleared even though the call is refused, so that the caller cannot release a stale pointer.
    if (cls) *cls = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(InvokeReaderExtension)(LPCWSTR path, DWORD flags) override;
  STDMETHOD(GetPluginCount)(DWORD* count) override;
  STDMETHOD(IsPluginPresent)(const GUID* clsid) override;
  STDMETHOD(GetPluginEnum)(IQkFIOPluginEnum** enumerator) override;
  STDMETHOD(GetPluginInfo)(const GUID* clsid, _QKFIO_PLUGIN_INFO* info) override;
  STDMETHOD(CreateFilterBuilderEx)(IQkFioFilterBuilder2** builder, DWORD kind, DWORD value, DWORD flags) override;
  STDMETHOD(CreateFilterBuilder)(IQkFioFilterBuilder2** builder, DWORD kind, DWORD mask, DWORD value,
                                 DWORD flags) override;
  // Unlike the other reserved slots this one reports success.
  STDMETHOD(Reserved49)(const GUID*) override { return S_OK; }
  STDMETHOD(Destroy)(DWORD flags) override;
  STDMETHOD(InitializeMutex)(DWORD flags, LPCWSTR appName) override;
  STDMETHOD(ResolvePluginList)(tQKLIST* candidates, DWORD flags) override;
  STDMETHOD(DiscoverFromLibraries)(tQKLIST** candidates, LPCWSTR* paths, DWORD count, DWORD flags,
                                   DWORD* reserved) override;
  STDMETHOD(DiscoverFromConfig)(tQKLIST** candidates, DWORD flags, DWORD* reserved) override;
  STDMETHOD(Reserved55)() override { return E_NOTIMPL; }
  STDMETHOD(ApplyInitializationMetrics)(const _QKFIO_INITIALIZATION_METRICS* metrics) override;
  STDMETHOD(BuildEnumerators)(tQKLIST* plugins, DWORD filterFlags, const GUID* ids, DWORD idCount) override;
  STDMETHOD(SavePluginCache)(DWORD mode) override;
  STDMETHOD(GetReaderIndexForKind)(DWORD kind, INT* index) override;
  STDMETHOD(GetLastReaderClass)(IQkReadFileClass** cls) override;
  // OpenFile calls this after a successful open, while it still holds its own reference to the
  // class.
  STDMETHOD(RememberReaderClass)(IQkReadFileClass* cls) override;
  STDMETHOD(GetLastRendererClass)(IQkRenderFileClass** cls) override;
  STDMETHOD(RememberRendererClass)(IQkRenderFileClass* cls) override;

  // Loads the record's classes (dependencies, mutex, surrogate, worker thread).
  HRESULT LoadPlugin(_QKFIO_PLUGIN_RECORD* record);
  // Loads the plug-ins marked load-at-start.
  HRESULT LoadStartupPlugins();
  // Only the pointer is kept, so the array and its strings must outlive the manager's use of them.
  void KeepExcluded(LPCWSTR* names, DWORD count) {
    m_excluded = names;
    m_excludedCount = count;
  }
  void MarkRegistered() { m_registered = true; }
  // A borrowed pointer to the manager's own list, not a copy; callers must not free it.
  tQKLIST* Plugins() const { return m_plugins; }
  // For internal use without a result code: an id of 85 or more gives 0 and the metrics file is
  // not read, where GetMetric(90) would look there.
  DWORD Metric(DWORD id) const { return id < QKFIO_METRIC_COUNT ? m_metrics[id] : 0; }
  // The record at a class index of the reader or renderer list (null when none).
  _QKFIO_PLUGIN_RECORD* ReaderRecord(INT index) const;
  // Null marks the end for callers that count upwards: the search for a preferred reader in
  // OpenFile walks the reader twin of this from 0 until it gets null.
  _QKFIO_PLUGIN_RECORD* RendererRecord(INT index) const;
  // The global template cache the manager holds (one reference), or null.
  CQkGlobalTemplateCache** TemplateCacheSlot() { return &m_templateCache; }

 private:
  ~CQkFileIOManager();
  void Teardown();
  HRESULT LoadClass(_QKFIO_PLUGIN_RECORD* record, bool reader);
  // Static, as the worker thread has no object to call it on; everything it needs must travel in
  // the argument.
  static DWORD WorkerLoad(ULONG_PTR argument);
  HRESULT HandOut(_QKFIO_PLUGIN_RECORD* record, bool reader, void** out);
  void Log(DWORD level, LPCWSTR format, LPCWSTR a, LPCWSTR b, LPCWSTR c = nullptr);
  HRESULT AskByHeader(IQkReadFileClass* cls, INT index, HANDLE file, const BYTE* header, DWORD bytes,
                      LPCWSTR extension);

  CQkReaderEnum* m_readers;
  CQkRendererEnum* m_renderers;
  CQkFIOPluginEnum* m_pluginEnum;
  ULONG m_refs;
  // A number and not an interface pointer, so remembering a class holds no reference to it.
  INT m_lastReader;
  INT m_lastRenderer;
  tQKLIST* m_plugins;
  IQkLogger* m_logger;
  // Indexed directly by metric id, 0 to 84. Metric 14 turns on the media-information methods; a
  // nonzero metric 29 keeps OpenFile from its slower second identification.
  DWORD m_metrics[QKFIO_METRIC_COUNT];
  HANDLE m_mutex;
  BOOL m_shutDown;
  _QKCOMWORKER m_worker;
  // Borrowed from the caller of KeepExcluded; not to be freed here.
  LPCWSTR* m_excluded;
  DWORD m_excludedCount;
  bool m_registered;
  // Its address is handed out by TemplateCacheSlot, so code outside the class can fill or clear
  // it.
  CQkGlobalTemplateCache* m_templateCache;
};

namespace qk {
// The header check of identification; the surrogate's duplicated handle stands in for the file
// when the record runs in a surrogate.
HRESULT FioAskByHeader(CQkFileIOManager* manager, IQkReadFileClass* cls, INT index, HANDLE file,
                       const BYTE* header, DWORD bytes, LPCWSTR extension);
// Closes every handle identification duplicated into surrogates.
void FioCloseSurrogateHandles();
void FioResetSurrogateHandles();
// The media-information library's avoid-list check (FALSE when it is not there).
BOOL FioMediaInfoIsListed(LPCWSTR path);
}  // namespace qk

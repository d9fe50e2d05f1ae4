// Template caches. The file I/O manager holds one reference-counted global cache: the presets of
// the renderer class that asked last and the templates of its template folders, reloaded when a
// folder's last-write time moves on. Callers that show or edit templates work through a private
// cache: a merged list (their current template, their private templates, then the global cache's
// templates, each name once) over a shared global cache. A global cache is copy-on-write: while
// other private caches read it, one that changes it (saves, removes, reloads) first detaches onto
// a copy of its own, so that no merged list ever points at a freed template.
//
// Both classes are allocated and freed by the kernel's heap through their own operator new and
// delete, so a host may delete a private cache after Release.
#pragma once
#include "shared/filemng/qkfiotemplate.h"

// Kinds of template sources (folder entries); they double as search scopes.
#define QKTEMPLATEKIND_CURRENT 0u
#define QKTEMPLATEKIND_PRIVATE 1u
#define QKTEMPLATEKIND_PRESETS 8u
#define QKTEMPLATEKIND_FOLDER 16u     // no template file seen yet
#define QKTEMPLATEKIND_FOLDERQKT 17u  // ".qkt" files seen
#define QKTEMPLATEKIND_FOLDERQKT2 18u // ".qkt2" files seen
#define QKTEMPLATEKIND_FOLDERBOTH 19u
#define QKTEMPLATEKIND_LAST 19

// One source of templates.
struct tQKTEMPLATEFOLDER {
  WCHAR Path[260];       // the folder with its trailing backslash; empty for presets and private ones
  tQKLIST* Templates;    // owned template pointers
  tQKLIST* FileNames;    // malloc'ed file names (with extension), same index; folders only, or null
  DWORD Kind;
};

class QK_API CQkGlobalTemplateCache {
 public:
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  static HRESULT Create(IQkRenderFileClass* renderer, CQkGlobalTemplateCache** out);
  ULONG AddRef();
  ULONG Release();  // destroys the cache (and every template of it) at zero
  void Destroy();
  HRESULT Reload(IQkRenderFileClass* renderer);
  bool IsUpToDate();
  // Makes the next IsUpToDate answer false, so that the next user reloads the folders.
  void MarkOutOfDate() { m_stale = true; }
  FILETIME GetNewestFolderTime();
  // The entry holding the pointer; *index its index when the entry holds presets, else -2.
  tQKTEMPLATEFOLDER* FindTemplate(const tagQKTEMPLATExV2* tmpl, INT* index, LPWSTR* fileName);
  tagQKTEMPLATExV2* FindTemplateByName(LPCWSTR name, BOOL caseSensitive, INT fromKind, INT toKind, DWORD* where,
                                       LPWSTR path, DWORD size);
  tagQKTEMPLATExV2* FindTemplateByGuid(const GUID& guid, INT fromKind, INT toKind, DWORD* where, LPWSTR path,
                                       DWORD size);
  // 0 when the template took the place of one of the same name (*replaced, unless the same), 1
  // when it was appended, QK_E_READONLY while others read the cache.
  HRESULT AddOrReplaceTemplate(tagQKTEMPLATExV2* tmpl, LPCWSTR path, tagQKTEMPLATExV2** replaced);

  tQKLIST* Folders() const { return m_folders; }
  tQKLIST* Presets() const;  // templates of the presets entry, or null
  const GUID& ClassId() const { return m_classId; }
  LONG Readers() const { return __atomic_load_n(&m_readers, __ATOMIC_SEQ_CST); }
  void AddReader() { __atomic_add_fetch(&m_readers, 1, __ATOMIC_SEQ_CST); }
  void DropReader() { __atomic_sub_fetch(&m_readers, 1, __ATOMIC_SEQ_CST); }
  // A cache with the same class id and entries (copies of the templates, or empty entries).
  HRESULT Duplicate(BOOL withTemplates, CQkGlobalTemplateCache** out) const;
  // Reloads only while no more readers than `allowed` read the cache.
  HRESULT ReloadIfReaders(IQkRenderFileClass* renderer, LONG allowed);

 private:
  CQkGlobalTemplateCache() = default;
  ~CQkGlobalTemplateCache() = default;
  tQKLIST* m_folders = nullptr;
  LONG m_refs = 1;
  LONG m_readers = 0;
  GUID m_classId{};
  FILETIME m_folderTime{};
  bool m_stale = false;
};

typedef bool (*QkFioTemplateFilterFn)(const tagQKTEMPLATExV2* tmpl, void* context);

class QK_API CQkPrivateTemplateCache {
 public:
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;
  CQkPrivateTemplateCache() = default;
  ~CQkPrivateTemplateCache();

  void Release();
  HRESULT AddPrivateTemplate(tagQKTEMPLATExV2* tmpl, BOOL copy);
  HRESULT SetPrivateTemplates(tQKLIST* templates, BOOL copy);
  HRESULT DropPrivateTemplates(tagQKTEMPLATExV2* keep, BOOL* kept);
  HRESULT BuildList(DWORD flags);
  HRESULT Refresh(IQkRenderFileClass* renderer, DWORD flags);
  tQKLIST* GetList() const { return m_merged; }
  HRESULT CopyList(tQKLIST** out, INT first, INT count);
  INT SetCurrentTemplate(tagQKTEMPLATExV2* tmpl, DWORD flags);
  tagQKTEMPLATExV2* GetFirstPrivateTemplate() const;
  INT GetCurrentTemplateIndex() const;
  bool IsCurrentTemplateNamed(LPCWSTR name, BOOL caseSensitive) const;
  bool IsTemplateUnowned(const tagQKTEMPLATExV2* tmpl);
  tagQKTEMPLATExV2* FindTemplateByName(LPCWSTR name, BOOL caseSensitive, INT fromKind, INT toKind, DWORD* where,
                                       INT* mergedIndex, LPWSTR path, DWORD pathSize);
  bool LocateTemplate(const tagQKTEMPLATExV2* tmpl, INT* mergedIndex, INT* privateIndex, INT* presetIndex,
                      tQKTEMPLATEFOLDER** entry, LPWSTR* fileName);
  HRESULT SaveTemplate(tagQKTEMPLATExV2* tmpl, DWORD version, LPCWSTR path, INT* mergedIndex);
  bool RemoveTemplate(tagQKTEMPLATExV2* tmpl);
  // 0 when this cache moved onto a copy of its own, 1 when no other cache reads the global one.
  HRESULT DetachGlobalCache(BOOL withTemplates);

  CQkGlobalTemplateCache* Global() const { return m_global; }
  void Attach(CQkGlobalTemplateCache* global) { m_global = global; }
  tagQKTEMPLATExV2* Current() const { return m_current; }

 private:
  void StopReading();
  HRESULT Merge(const tQKTEMPLATEFOLDER* entry, bool skipFirst, bool* added);

  CQkGlobalTemplateCache* m_global = nullptr;
  DWORD m_reading = 0;
  tQKLIST* m_merged = nullptr;
  tagQKTEMPLATExV2* m_current = nullptr;
  tQKTEMPLATEFOLDER* m_private = nullptr;
  DWORD m_buildFlags = 0;
};

QK_API HRESULT QkFio_GetGlobalTemplateCache(IQkFileIOManager* manager, IQkRenderFileClass* renderer,
                                            CQkGlobalTemplateCache** out);
QK_API HRESULT QkFio_ReleaseGlobalTemplateCache(CQkGlobalTemplateCache* cache);
QK_API HRESULT QkFio_CreatePrivateTemplateCache(IQkFileIOManager* manager, IQkRenderFileClass* renderer,
                                                CQkPrivateTemplateCache** out);
QK_API HRESULT QkFio_CreatePrivateTemplateCache(IQkRenderFileClass* renderer, CQkPrivateTemplateCache** out);
QK_API HRESULT QkFio_GetTemplateList(IQkRenderFileClass* renderer, tQKLIST** out);
QK_API HRESULT QkFio_GetTemplateList(IQkFileIOMgrForApp* manager, DWORD rendererIndex, tQKLIST** out);
QK_API HRESULT QkFio_GetFilteredTemplateList(IQkFileIOMgrForApp* manager, IQkRenderFileClass* renderer, tQKLIST** out,
                                             DWORD listOptions, QkFioTemplateFilterFn filter, void* context,
                                             BOOL addDefault);
QK_API HRESULT QkFio_ReleaseTemplateList(tQKLIST* list);
QK_API HRESULT QkFio_ReleaseTemplateList(IQkFileIOMgrForApp* manager, tQKLIST* list);
QK_API HRESULT QkFio_ReleaseTemplateList(IQkFileIOMgrForApp* manager, IQkRenderFileClass* renderer, tQKLIST* list);
QK_API tagQKTEMPLATExV2* QkFio_GetTemplateByName(tQKLIST* list, LPCWSTR name);
QK_API tagQKTEMPLATExV2* QkFio_GetTemplateByNameNoCopy(tQKLIST* list, LPCWSTR name, INT* index);
QK_API tagQKTEMPLATExV2* QkFio_GetTemplateByName(IQkRenderFileClass* renderer, LPCWSTR name);
QK_API tagQKTEMPLATExV2* QkFio_GetTemplateByGuid(IQkRenderFileClass* renderer, const GUID& guid);

namespace qk {
// The manager's cache slot (null for a manager that is not the library's own).
CQkGlobalTemplateCache** FioManagerTemplateCache(IQkFileIOManager* manager);
}  // namespace qk

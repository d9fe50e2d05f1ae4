// Template caches and template lists (see qkfiotemplcache.h).
#include "shared/filemng/qkfiotemplcache.h"

#include <cstdlib>
#include <cstring>

#include "base/qkpath.h"
#include "shared/filemng/qkfiomanager.h"
#include "shared/filemng/qkfiotemplfile.h"

namespace {

using Template = tagQKTEMPLATExV2;

Template* ItemAt(const tQKLIST* list, INT i) { return reinterpret_cast<Template**>(list->items)[i]; }
tQKTEMPLATEFOLDER* EntryAt(const tQKLIST* list, INT i) { return reinterpret_cast<tQKTEMPLATEFOLDER**>(list->items)[i]; }
// The list stores the pointer itself, so the address of p is passed, not p. A template or entry
// added this way is not copied, and if the append fails the caller still has to free it.
HRESULT Append(tQKLIST* list, const void* p) { return QkList_InsertList(list, list->itemCount, &p, 1); }
// Items are pointer-sized, which is what lets ItemAt and EntryAt read list->items as a plain array
// of pointers. A capacity of zero, as for an empty name list in Duplicate, becomes 4.
HRESULT NewList(tQKLIST** list, INT capacity = 8) {
  return QkList_CreateExZ(list, sizeof(void*), capacity > 0 ? capacity : 4, 16, QKLIST_LOCKED);
}
// A null list gives -1, the same as a pointer that is not found, so callers need only test for a
// negative result.
INT TemplIndexOf(tQKLIST* list, const void* p) { return list ? QkList_FindSpecificItemRange(list, 0, -1, p) : -1; }

bool NameIs(const Template* t, LPCWSTR name, BOOL caseSensitive) {
  WCHAR own[261];
  qk::FioTemplateName(t, own, 261);
  return (caseSensitive ? lstrcmpW(own, name ? name : u"") : lstrcmpiW(own, name ? name : u"")) == 0;
}
bool SameName(const Template* a, const Template* b) {
  WCHAR name[261];
  qk::FioTemplateName(b, name, 261);
  return NameIs(a, name, FALSE);
}

// The memory comes zeroed, so without a path Path stays empty, and FileNames is null until
// something fills it. At most 259 characters of path are kept plus the terminator. An entry
// returned from here has a Templates list, which is why other code reads e->Templates->itemCount
// without a check.
tQKTEMPLATEFOLDER* NewEntry(LPCWSTR path, DWORD kind) {
  auto* e = static_cast<tQKTEMPLATEFOLDER*>(calloc(1, sizeof(tQKTEMPLATEFOLDER)));
  if (!e) return nullptr;
  if (path) lstrcpynW(e->Path, path, 260);
  e->Kind = kind;
  if (FAILED(NewList(&e->Templates))) {
    free(e);
    return nullptr;
  }
  return e;
}

// Frees the templates and file names of an entry (the entry stays).
void ClearEntry(tQKTEMPLATEFOLDER* e) {
  if (e->Templates) {
    for (INT i = e->Templates->itemCount - 1; i >= 0; --i) free(ItemAt(e->Templates, i));
    // Only the items go; the list object stays, so that a rescan can fill it again. The name list
    // is freed whole and set to null.
    QkList_DeleteList(e->Templates, 0, -1, FALSE);
  }
  qk::FioFreeNameList(e->FileNames);
  e->FileNames = nullptr;
}

// Accepts null, so error paths can pass on the result of a failed NewEntry. The entry owns its
// templates, so a template that must survive has to be taken out of the list first.
void FreeEntry(tQKTEMPLATEFOLDER* e) {
  if (!e) return;
  ClearEntry(e);
  if (e->Templates) QkList_Destroy(e->Templates);
  free(e);
}

// Names run parallel to Templates by index. An entry without a name list, or an index beyond its
// end, gives null instead of a name. The returned string still belongs to the entry.
LPWSTR FileNameAt(const tQKTEMPLATEFOLDER* e, INT i) {
  return e->FileNames && i >= 0 && i < e->FileNames->itemCount ? reinterpret_cast<LPWSTR*>(e->FileNames->items)[i]
                                                              : nullptr;
}

// Takes the item at i out of an entry (the template is not freed; its file name is).
void TakeOut(tQKTEMPLATEFOLDER* e, INT i) {
  QkList_DeleteList(e->Templates, i, 1, FALSE);
  // The name has to leave with its template, or the two lists drift apart: with template 2 removed
  // but name 2 left, the former template 3 would be paired with the name of the deleted one.
  if (e->FileNames && i < e->FileNames->itemCount) {
    free(FileNameAt(e, i));
    QkList_DeleteList(e->FileNames, i, 1, FALSE);
  }
}

// Gives 1 for FOLDERQKT, 3 for FOLDERBOTH and 2 for every other kind, presets included. The
// private cache reports the same 2 for hits among its own templates.
DWORD Where(DWORD kind) { return kind == QKTEMPLATEKIND_FOLDERQKT ? 1u : kind == QKTEMPLATEKIND_FOLDERBOTH ? 3u : 2u; }

// Path and name are joined with nothing between them, so e->Path has to end with its separator.
// The size counts characters including the terminator: a path of 10 and a name of 8 need 19, and
// with 18 the result stays empty rather than cut short.
void FilePath(const tQKTEMPLATEFOLDER* e, INT i, LPWSTR path, DWORD size) {
  if (!path || !size) return;
  path[0] = 0;
  LPCWSTR name = FileNameAt(e, i);
  if (!name) return;
  if (DWORD(lstrlenW(e->Path) + lstrlenW(name)) + 1 > size) return;
  lstrcpyW(path, e->Path);
  lstrcatW(path, name);
}

// Both halves are joined into one 64-bit number before comparing, so high 1 with low 0 is later
// than high 0 with low 0xFFFFFFFF. The cast must come before the shift, because a 32-bit value
// cannot be shifted by 32. Equal times are not later.
bool Later(const FILETIME& a, const FILETIME& b) {
  return (ULONGLONG(a.dwHighDateTime) << 32 | a.dwLowDateTime) > (ULONGLONG(b.dwHighDateTime) << 32 | b.dwLowDateTime);
}

const GUID kNullGuid{};

}  // namespace

// ---- the global cache ---------------------------------------------------------------------------

void* CQkGlobalTemplateCache::operator new(size_t size) noexcept { return calloc(1, size); }
void CQkGlobalTemplateCache::operator delete(void* p) noexcept { free(p); }
// Being noexcept matters: when this returns null, the new expression skips the constructor and
// yields null, which is what the null checks after each new rely on. Memory comes from calloc, so
// delete has to end in free.
void* CQkPrivateTemplateCache::operator new(size_t size) noexcept { return calloc(1, size); }
void CQkPrivateTemplateCache::operator delete(void* p) noexcept { free(p); }

// The list still belongs to the cache. The result is null until a reload with a renderer has added
// the preset entry.
tQKLIST* CQkGlobalTemplateCache::Presets() const {
  if (!m_folders) return nullptr;
  for (INT i = 0; i < m_folders->itemCount; ++i)
    if (EntryAt(m_folders, i)->Kind == QKTEMPLATEKIND_PRESETS) return EntryAt(m_folders, i)->Templates;
  return nullptr;
}

// Can hand out a cache together with a failure code, for example when the first reload fails, so
// callers have to look at the pointer as well as the result.
HRESULT CQkGlobalTemplateCache::Create(IQkRenderFileClass* renderer, CQkGlobalTemplateCache** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  tQKLIST* paths = nullptr;
  HRESULT hr = QkFio_GetTemplateFolders(renderer, &paths);
  if (FAILED(hr)) {
    qk::FioFreeNameList(paths);
    return hr;
  }
  auto* cache = new CQkGlobalTemplateCache;
  if (!cache || FAILED(QkList_CreateExZ(&cache->m_folders, sizeof(void*), 4, 4, QKLIST_LOCKED))) {
    // Without a folder list there is nothing for Destroy to walk, so plain delete is enough here,
    // and it also accepts null.
    delete cache;
    qk::FioFreeNameList(paths);
    return E_OUTOFMEMORY;
  }
  // This one reference goes to whoever called Create. QkFio_GetGlobalTemplateCache keeps it for
  // the manager and adds a second one for its own caller.
  cache->m_refs = 1;
  if (renderer) renderer->GetClassID(&cache->m_classId);
  bool lastMissing = false;
  for (INT i = 0; i < paths->itemCount; ++i) {
    tQKTEMPLATEFOLDER* e = NewEntry(reinterpret_cast<LPWSTR*>(paths->items)[i], QKTEMPLATEKIND_FOLDER);
    lastMissing = !e || FAILED(Append(cache->m_folders, e));
    if (lastMissing) FreeEntry(e);
  }
  qk::FioFreeNameList(paths);
  hr = lastMissing ? E_OUTOFMEMORY : cache->Reload(renderer);
  *out = cache;
  return hr;
}

ULONG CQkGlobalTemplateCache::AddRef() { return ULONG(__atomic_add_fetch(&m_refs, 1, __ATOMIC_SEQ_CST)); }

// The count is kept in a local because Destroy deletes the object, after which m_refs can no
// longer be read.
ULONG CQkGlobalTemplateCache::Release() {
  const LONG n = __atomic_sub_fetch(&m_refs, 1, __ATOMIC_SEQ_CST);
  if (n == 0) Destroy();
  return ULONG(n);
}

// Frees the entries with their templates and names, then the object itself. Duplicate also calls
// it directly to discard a half-built copy that nobody else holds yet.
void CQkGlobalTemplateCache::Destroy() {
  if (m_folders) {
    for (INT i = 0; i < m_folders->itemCount; ++i) FreeEntry(EntryAt(m_folders, i));
    QkList_Destroy(m_folders);
  }
  delete this;
}

// Entries without a path, such as the presets, are skipped, and a folder whose attributes cannot
// be read does not count. If no folder yields a time the result is zero.
FILETIME CQkGlobalTemplateCache::GetNewestFolderTime() {
  FILETIME newest{};
  for (INT i = 0; m_folders && i < m_folders->itemCount; ++i) {
    const tQKTEMPLATEFOLDER* e = EntryAt(m_folders, i);
    if (!e->Path[0]) continue;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(e->Path, GetFileExInfoStandard, &data) && Later(data.ftLastWriteTime, newest))
      newest = data.ftLastWriteTime;
  }
  return newest;
}

// Only a folder time later than the recorded one makes the cache outdated; an equal or older one
// does not. A set m_stale overrides the times.
bool CQkGlobalTemplateCache::IsUpToDate() { return !m_stale && !Later(GetNewestFolderTime(), m_folderTime); }

HRESULT CQkGlobalTemplateCache::Reload(IQkRenderFileClass* renderer) { return ReloadIfReaders(renderer, 1); }

// Reloading frees the folder templates, while the merged lists of private caches hold bare
// pointers to them. The reload is therefore refused with QK_E_READONLY when more than the allowed
// number of caches are reading. S_OK means the presets were loaded in this call, S_FALSE that only
// the folders were rescanned.
HRESULT CQkGlobalTemplateCache::ReloadIfReaders(IQkRenderFileClass* renderer, LONG allowed) {
  if (Readers() > allowed) return QK_E_READONLY;
  HRESULT result = S_FALSE;
  if (renderer) {
    tQKTEMPLATEFOLDER* presets = nullptr;
    for (INT i = 0; i < m_folders->itemCount && !presets; ++i)
      if (EntryAt(m_folders, i)->Kind == QKTEMPLATEKIND_PRESETS) presets = EntryAt(m_folders, i);
    if (!presets) {
      presets = NewEntry(nullptr, QKTEMPLATEKIND_PRESETS);
      if (!presets) return E_OUTOFMEMORY;
      // Presets go to the front because searches and BuildList walk the folders in order and the
      // first match wins. A preset thus takes precedence over a file template of the same name.
      if (FAILED(QkList_InsertList(m_folders, 0, &presets, 1))) {
        FreeEntry(presets);
        return E_OUTOFMEMORY;
      }
    }
    // Presets are fetched only while their list is empty. Later reloads leave them alone, so
    // pointers to presets survive a reload, unlike pointers to folder templates.
    if (presets->Templates->itemCount == 0) {
      DWORD count = 0;
      HRESULT hr = renderer->GetPresetTemplateCount(&count);
      if (FAILED(hr)) return hr;
      for (DWORD i = 0; i < count; ++i) {
        Template* t = nullptr;
        if (FAILED(hr = renderer->GetPresetTemplate(&t, i))) return hr;
        // A successful call may still deliver no template; such an index is skipped, so positions
        // in the list need not equal the renderer's preset indices.
        if (!t) continue;
        if (FAILED(hr = Append(presets->Templates, t))) {
          free(t);
          return hr;
        }
      }
      renderer->GetClassID(&m_classId);
      result = S_OK;
    }
  }
  for (INT i = 0; i < m_folders->itemCount; ++i) {
    tQKTEMPLATEFOLDER* e = EntryAt(m_folders, i);
    // Kinds below FOLDER have no directory behind them, so clearing them here would lose the
    // presets for good.
    if (e->Kind < QKTEMPLATEKIND_FOLDER) continue;
    ClearEntry(e);
    DWORD bits = 0;
    QkFio_ScanTemplateFolder(renderer, e->Path, e->Templates, &bits, &e->FileNames);
    // What the scan found refines the kind, counted up from FOLDER. A scan that reports nothing
    // leaves the earlier kind in place, so a folder that has since become empty keeps its
    // classification.
    if (bits) e->Kind = QKTEMPLATEKIND_FOLDER + bits;
  }
  m_folderTime = GetNewestFolderTime();
  m_stale = false;
  return result;
}

// Looks the template up by pointer, not by name. The index is filled in only for a preset; for a
// folder template it stays -2 although the entry is returned, so the return value decides whether
// it was found. The file name is borrowed from the entry.
tQKTEMPLATEFOLDER* CQkGlobalTemplateCache::FindTemplate(const Template* t, INT* index, LPWSTR* fileName) {
  if (index) *index = -2;
  if (fileName) *fileName = nullptr;
  for (INT i = 0; t && i < m_folders->itemCount; ++i) {
    tQKTEMPLATEFOLDER* e = EntryAt(m_folders, i);
    const INT at = TemplIndexOf(e->Templates, t);
    if (at < 0) continue;
    if (index && e->Kind < QKTEMPLATEKIND_FOLDER) *index = at;
    if (fileName) *fileName = FileNameAt(e, at);
    return e;
  }
  return nullptr;
}

// The first match in folder order wins, and the kind range includes both ends. On a miss path is
// emptied but where is left as the caller set it. The returned template still belongs to the
// cache.
Template* CQkGlobalTemplateCache::FindTemplateByName(LPCWSTR name, BOOL caseSensitive, INT fromKind, INT toKind,
                                                     DWORD* where, LPWSTR path, DWORD size) {
  if (path && size) path[0] = 0;
  for (INT i = 0; i < m_folders->itemCount; ++i) {
    tQKTEMPLATEFOLDER* e = EntryAt(m_folders, i);
    // Kind is unsigned, so it is cast before comparing; otherwise a negative bound would turn into
    // a huge number.
    if (INT(e->Kind) < fromKind || INT(e->Kind) > toKind) continue;
    for (INT k = 0; k < e->Templates->itemCount; ++k) {
      if (!NameIs(ItemAt(e->Templates, k), name, caseSensitive)) continue;
      if (where) *where = Where(e->Kind);
      FilePath(e, k, path, size);
      return ItemAt(e->Templates, k);
    }
  }
  return nullptr;
}

Template* CQkGlobalTemplateCache::FindTemplateByGuid(const GUID& guid, INT fromKind, INT toKind, DWORD* where,
                                                     LPWSTR path, DWORD size) {
  if (path && size) path[0] = 0;
  for (INT i = 0; i < m_folders->itemCount; ++i) {
    tQKTEMPLATEFOLDER* e = EntryAt(m_folders, i);
    if (INT(e->Kind) < fromKind || INT(e->Kind) > toKind) continue;
    for (INT k = 0; k < e->Templates->itemCount; ++k) {
      if (ItemAt(e->Templates, k)->Guid != guid) continue;
      if (where) *where = Where(e->Kind);
      FilePath(e, k, path, size);
      return ItemAt(e->Templates, k);
    }
  }
  return nullptr;
}

// Replaces a template of the same name, ignoring case, or else appends t to a fitting folder. Once
// stored, t belongs to the cache, and the old template is passed out through replaced for the
// caller to free. S_OK means replaced; S_FALSE means appended, or that no folder fitted and t was
// not stored.
HRESULT CQkGlobalTemplateCache::AddOrReplaceTemplate(Template* t, LPCWSTR path, Template** replaced) {
  if (replaced) *replaced = nullptr;
  if (!t) return E_POINTER;
  // One reader is tolerated because that may be the private cache doing the save, which corrects
  // its own list afterwards.
  if (Readers() > 1) return QK_E_READONLY;
  WCHAR folder[MAX_PATH * 2] = {};
  LPCWSTR fileName = nullptr;
  if (path) {
    fileName = QkGetFileNamePtrW(path);
    lstrcpynW(folder, path, int(std::min<size_t>(fileName - path + 1, MAX_PATH * 2)));
  }
  WCHAR name[261];
  qk::FioTemplateName(t, name, 261);
  for (INT i = 0; i < m_folders->itemCount; ++i) {
    tQKTEMPLATEFOLDER* e = EntryAt(m_folders, i);
    if (e->Kind != QKTEMPLATEKIND_FOLDERQKT2 && e->Kind != QKTEMPLATEKIND_FOLDERBOTH) continue;
    if (path && lstrcmpiW(e->Path, folder)) continue;
    for (INT k = 0; k < e->Templates->itemCount; ++k) {
      Template* old = ItemAt(e->Templates, k);
      if (!NameIs(old, name, FALSE)) continue;
      // Overwriting the slot keeps the index, so the file names still line up.
      reinterpret_cast<Template**>(e->Templates->items)[k] = t;
      if (replaced && old != t) *replaced = old;
      LPWSTR current = FileNameAt(e, k);
      if (path && current && lstrcmpiW(current, fileName)) {
        const size_t n = size_t(lstrlenW(fileName)) + 1;
        // The new name is allocated before the old one is freed, so if memory runs out the entry
        // keeps its old name instead of a dangling pointer.
        if (auto* copy = static_cast<LPWSTR>(malloc(n * 2))) {
          std::memcpy(copy, fileName, n * 2);
          free(current);
          reinterpret_cast<LPWSTR*>(e->FileNames->items)[k] = copy;
        }
      }
      return S_OK;
    }
  }
  tQKTEMPLATEFOLDER* target = nullptr;
  for (INT i = 0; i < m_folders->itemCount && !target; ++i) {
    tQKTEMPLATEFOLDER* e = EntryAt(m_folders, i);
    // With a path, the entry for exactly that folder is wanted, whatever its kind. Without one,
    // the first FOLDERQKT2 entry takes the template.
    if (path ? (e->Path[0] && !lstrcmpiW(e->Path, folder)) : e->Kind == QKTEMPLATEKIND_FOLDERQKT2) target = e;
  }
  if (!target) return S_FALSE;
  HRESULT hr = Append(target->Templates, t);
  if (SUCCEEDED(hr) && target->Kind >= QKTEMPLATEKIND_FOLDER) {
    if (!target->FileNames) NewList(&target->FileNames);
    const size_t n = fileName ? size_t(lstrlenW(fileName)) + 1 : 1;
    auto* copy = static_cast<LPWSTR>(calloc(n, 2));
    if (copy && fileName) std::memcpy(copy, fileName, n * 2);
    // Names stay index for index with the templates.
    while (target->FileNames && target->FileNames->itemCount < target->Templates->itemCount - 1) {
      // Fills the gap for templates that came without names. If the new template is the third and
      // there are no names yet, two blanks are added, so the real name lands at index 2.
      const void* none = calloc(1, 2);
      Append(target->FileNames, none);
    }
    // A name that could not be stored is freed here, but the template stays added and the call
    // still succeeds.
    if (!target->FileNames || !copy || FAILED(Append(target->FileNames, copy))) free(copy);
  }
  return FAILED(hr) ? hr : S_FALSE;
}

// Makes a deep copy with one reference for the caller. Without templates, only the entries with
// their paths and kinds are copied, which is enough for a following reload to fill them.
HRESULT CQkGlobalTemplateCache::Duplicate(BOOL withTemplates, CQkGlobalTemplateCache** out) const {
  *out = nullptr;
  auto* copy = new CQkGlobalTemplateCache;
  if (!copy || FAILED(QkList_CreateExZ(&copy->m_folders, sizeof(void*), 4, 4, QKLIST_LOCKED))) {
    delete copy;
    return E_OUTOFMEMORY;
  }
  copy->m_refs = 1;
  copy->m_classId = m_classId;
  // An empty copy does not take over the folder time, since that would make it look up to date
  // with a scan whose results it does not hold.
  if (withTemplates) copy->m_folderTime = m_folderTime;
  bool ok = true;
  for (INT i = 0; ok && i < m_folders->itemCount; ++i) {
    const tQKTEMPLATEFOLDER* e = EntryAt(m_folders, i);
    tQKTEMPLATEFOLDER* d = NewEntry(e->Path, e->Kind);
    ok = d && SUCCEEDED(Append(copy->m_folders, d));
    if (!ok) {
      // d did not reach the list, so the Destroy below would not find it.
      FreeEntry(d);
      break;
    }
    for (INT k = 0; withTemplates && ok && k < e->Templates->itemCount; ++k) {
      Template* t = nullptr;
      ok = SUCCEEDED(QkFio_CopyTemplate(&t, ItemAt(e->Templates, k))) && SUCCEEDED(Append(d->Templates, t));
      if (!ok) free(t);
    }
    if (withTemplates && ok && e->FileNames) {
      ok = SUCCEEDED(NewList(&d->FileNames, e->FileNames->itemCount));
      for (INT k = 0; ok && k < e->FileNames->itemCount; ++k) {
        LPCWSTR name = FileNameAt(e, k);
        const size_t n = size_t(lstrlenW(name)) + 1;
        auto* s = static_cast<LPWSTR>(malloc(n * 2));
        ok = s && SUCCEEDED(Append(d->FileNames, s));
        // Filling s after the append works because the list holds only the pointer. A string that
        // was not appended is freed right after.
        if (s) std::memcpy(s, name, n * 2);
        if (!ok) free(s);
      }
    }
  }
  if (!ok) {
    copy->Destroy();
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

// ---- exported cache functions -------------------------------------------------------------------

QK_API HRESULT QkFio_GetGlobalTemplateCache(IQkFileIOManager* manager, IQkRenderFileClass* renderer,
                                            CQkGlobalTemplateCache** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!renderer) return E_POINTER;
  // The slot is the manager's own variable, so writing through it changes which cache the manager
  // holds. It owns one reference, which has to be released before the slot is cleared.
  CQkGlobalTemplateCache** slot = qk::FioManagerTemplateCache(manager);
  if (!slot) return E_NOINTERFACE;
  HRESULT hr = S_OK;
  if (CQkGlobalTemplateCache* held = *slot) {
    GUID id{};
    hr = renderer->GetClassID(&id);
    if (SUCCEEDED(hr) && held->ClassId() != kNullGuid && id == held->ClassId()) {
      // Reloaded in place only while no private cache reads it; otherwise the readers keep the
      // old cache and the manager takes a new one.
      if (!held->IsUpToDate() && held->ReloadIfReaders(renderer, 0) == QK_E_READONLY) {
        held->Release();
        *slot = nullptr;
      }
    } else {
      // The manager keeps one cache at a time, so a request for another renderer class pushes out
      // the present one. Private caches that still use it keep it alive through their own
      // references.
      held->Release();
      *slot = nullptr;
    }
  }
  if (!*slot) {
    CQkGlobalTemplateCache* made = nullptr;
    hr = CQkGlobalTemplateCache::Create(renderer, &made);
    *slot = made;
  }
  if (*slot) {
    (*slot)->AddRef();
    *out = *slot;
  }
  // A failure code can come with a valid cache, for example after an incomplete load, so callers
  // test the pointer first.
  return hr;
}

QK_API HRESULT QkFio_ReleaseGlobalTemplateCache(CQkGlobalTemplateCache* cache) {
  if (cache) cache->Release();
  return S_OK;
}

QK_API HRESULT QkFio_CreatePrivateTemplateCache(IQkFileIOManager* manager, IQkRenderFileClass* renderer,
                                                CQkPrivateTemplateCache** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CQkGlobalTemplateCache* global = nullptr;
  HRESULT hr = QkFio_GetGlobalTemplateCache(manager, renderer, &global);
  if (!global) return FAILED(hr) ? hr : E_FAIL;
  auto* cache = new CQkPrivateTemplateCache;
  if (!cache) {
    global->Release();
    return E_OUTOFMEMORY;
  }
  // The reference obtained above passes to the private cache, whose Release gives it back; it must
  // not be released here as well.
  cache->Attach(global);
  *out = cache;
  return S_OK;
}

QK_API HRESULT QkFio_CreatePrivateTemplateCache(IQkRenderFileClass* renderer, CQkPrivateTemplateCache** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!renderer) return E_POINTER;
  IQkFileIOManager* manager = nullptr;
  HRESULT hr = renderer->GetManager(&manager);
  if (FAILED(hr) || !manager) return FAILED(hr) ? hr : E_FAIL;
  hr = QkFio_CreatePrivateTemplateCache(manager, renderer, out);
  manager->Release();
  return hr;
}

// ---- the private cache --------------------------------------------------------------------------

CQkPrivateTemplateCache::~CQkPrivateTemplateCache() { Release(); }

// m_reading records whether this cache is counted as a reader, so a second call does not lower the
// global count twice.
void CQkPrivateTemplateCache::StopReading() {
  if (m_reading && m_global) m_global->DropReader();
  m_reading = 0;
}

// The merged list only borrows its templates, so just the list is destroyed, while the private
// entry and m_current are owned and freed. Reading has to stop before the global cache is
// released, because that release may destroy it.
void CQkPrivateTemplateCache::Release() {
  if (m_merged) QkList_Destroy(m_merged);
  m_merged = nullptr;
  FreeEntry(m_private);
  m_private = nullptr;
  free(m_current);
  m_current = nullptr;
  StopReading();
  if (m_global) m_global->Release();
  m_global = nullptr;
}

// With copy the caller keeps t; without it, t belongs to this cache once the call succeeds and
// stays with the caller if it fails. The merged list shows the template only after the next
// BuildList.
HRESULT CQkPrivateTemplateCache::AddPrivateTemplate(Template* t, BOOL copy) {
  Template* item = t;
  if (copy && FAILED(QkFio_CopyTemplate(&item, t))) return E_OUTOFMEMORY;
  if (!item) return E_OUTOFMEMORY;
  if (!m_private && !(m_private = NewEntry(nullptr, QKTEMPLATEKIND_PRIVATE))) {
    if (copy) free(item);
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = Append(m_private->Templates, item);
  if (FAILED(hr) && copy) free(item);
  return hr;
}

// Without copy the list itself is taken over and later freed with its templates, so the caller
// must not use it as its own any more. A null or empty list removes the private templates and
// returns 1.
HRESULT CQkPrivateTemplateCache::SetPrivateTemplates(tQKLIST* templates, BOOL copy) {
  if (!templates || templates->itemCount == 0) {
    // An empty list that was handed over is destroyed here, unless it is the cache's own list,
    // which FreeEntry destroys next.
    if (templates && !copy && (!m_private || templates != m_private->Templates)) QkList_Destroy(templates);
    FreeEntry(m_private);
    m_private = nullptr;
    return 1;
  }
  if (!m_private && !(m_private = NewEntry(nullptr, QKTEMPLATEKIND_PRIVATE))) return E_OUTOFMEMORY;
  // Setting the list the cache already holds must stop here, or ClearEntry would free the very
  // templates being set.
  if (templates == m_private->Templates) return S_OK;
  ClearEntry(m_private);
  if (copy) {
    for (INT i = 0; i < templates->itemCount; ++i)
      if (FAILED(AddPrivateTemplate(ItemAt(templates, i), TRUE))) return E_OUTOFMEMORY;
  } else {
    QkList_Destroy(m_private->Templates);
    m_private->Templates = templates;
  }
  return S_OK;
}

// The template to keep is taken out before the entry is freed, and then belongs to the caller. The
// merged list may still point to freed templates, so BuildList has to run before it is read again.
HRESULT CQkPrivateTemplateCache::DropPrivateTemplates(Template* keep, BOOL* kept) {
  if (kept) *kept = FALSE;
  if (!m_private) return 1;
  const INT at = keep ? TemplIndexOf(m_private->Templates, keep) : -1;
  if (at >= 0) {
    QkList_DeleteList(m_private->Templates, at, 1, FALSE);
    if (kept) *kept = TRUE;
  }
  FreeEntry(m_private);
  m_private = nullptr;
  return S_OK;
}

// Adds templates whose name is not yet in the merged list, ignoring case, so the source merged
// first wins. With A already listed, a folder holding a, B and b contributes only B. The added
// flag is only ever set here, so one variable can collect the result over several folders.
HRESULT CQkPrivateTemplateCache::Merge(const tQKTEMPLATEFOLDER* e, bool skipFirst, bool* added) {
  HRESULT hr = S_OK;
  if (!e) return hr;
  for (INT i = skipFirst ? 1 : 0; i < e->Templates->itemCount; ++i) {
    Template* t = ItemAt(e->Templates, i);
    bool seen = false;
    for (INT k = 0; k < m_merged->itemCount && !seen; ++k) seen = SameName(ItemAt(m_merged, k), t);
    if (seen) continue;
    if (FAILED(hr = Append(m_merged, t))) return hr;
    if (added) *added = true;
  }
  return hr;
}

// Merges the current template first, then the private ones, then the global folders, which sets
// the precedence between equal names. The flags are kept so that saving and removing can rebuild
// the same list.
HRESULT CQkPrivateTemplateCache::BuildList(DWORD flags) {
  m_buildFlags = flags;
  if (m_merged)
    QkList_DeleteList(m_merged, 0, -1, FALSE);
  else if (FAILED(NewList(&m_merged, 16)))
    return E_OUTOFMEMORY;
  StopReading();
  HRESULT hr = S_OK;
  if (m_current) hr = Append(m_merged, m_current);
  if (SUCCEEDED(hr)) hr = Merge(m_private, false, nullptr);
  if (!m_global) return hr;
  // Registers as a reader before pointers into the global cache are collected, so that no other
  // private cache reloads or changes it in place while they are held.
  m_global->AddReader();
  m_reading = 1;
  bool fromGlobal = false;
  tQKLIST* folders = m_global->Folders();
  bool firstPresets = true;
  for (INT i = 0; SUCCEEDED(hr) && i < folders->itemCount; ++i) {
    const tQKTEMPLATEFOLDER* e = EntryAt(folders, i);
    // Flag 1 leaves out the first preset, and only from the first preset entry. The filtered list
    // uses this when it supplies a default template of its own.
    const bool skip = (flags & 1) && e->Kind == QKTEMPLATEKIND_PRESETS && firstPresets;
    if (e->Kind == QKTEMPLATEKIND_PRESETS) firstPresets = false;
    hr = Merge(e, skip, &fromGlobal);
  }
  // If nothing was taken from the global cache, the list holds no pointers into it, and staying
  // registered would needlessly block reloads.
  if (!fromGlobal) StopReading();
  return hr;
}

HRESULT CQkPrivateTemplateCache::DetachGlobalCache(BOOL withTemplates) {
  if (!m_global) return 1;
  // Copy-on-write: needed while any other private cache reads the global cache.
  const LONG others = m_global->Readers() - (m_reading ? 1 : 0);
  // This cache's own registration does not count. With two readers, one of them this cache, one
  // other remains and a copy is made; with this cache alone, 1 is returned and the shared cache
  // may be changed in place. S_OK is returned only when a copy was made.
  if (others < 1) return 1;
  CQkGlobalTemplateCache* copy = nullptr;
  if (FAILED(m_global->Duplicate(withTemplates, &copy))) return E_OUTOFMEMORY;
  if (m_reading) {
    m_global->DropReader();
    copy->AddReader();
  }
  // The merged list still points into the old cache at this stage, so callers have to rebuild it
  // or have emptied it beforehand.
  m_global->Release();
  m_global = copy;
  return S_OK;
}

HRESULT CQkPrivateTemplateCache::Refresh(IQkRenderFileClass* renderer, DWORD flags) {
  if (m_global && !m_global->IsUpToDate()) {
    // The list is emptied and the registration dropped first, because the reload frees templates
    // the list may point to. If others still read the cache, an empty copy takes its place and is
    // filled. Should that copy fail, the remaining readers make the reload refuse and the old
    // contents are used.
    if (m_merged) QkList_DeleteList(m_merged, 0, -1, FALSE);
    StopReading();
    DetachGlobalCache(FALSE);
    m_global->ReloadIfReaders(renderer, 0);
  }
  return BuildList(flags);
}

// Appends deep copies to *out, creating the list if there is none. A negative count means up to
// the end: of 5 templates, first 3 with count -1 gives 2. First may equal the total, which copies
// nothing and returns 1. After a failure the copies made so far remain in *out.
HRESULT CQkPrivateTemplateCache::CopyList(tQKLIST** out, INT first, INT count) {
  if (!out) return E_POINTER;
  const INT total = m_merged ? m_merged->itemCount : 0;
  if (first < 0 || first > total) return E_INVALIDARG;
  if (count < 0) count = total - first;
  if (first + count > total) return E_INVALIDARG;
  if (!*out && FAILED(NewList(out, count > 0 ? count : 4))) return E_OUTOFMEMORY;
  if (count == 0) return 1;
  for (INT i = first; i < first + count; ++i) {
    Template* t = nullptr;
    if (FAILED(QkFio_CopyTemplate(&t, ItemAt(m_merged, i))) || FAILED(Append(*out, t))) {
      free(t);
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

INT CQkPrivateTemplateCache::SetCurrentTemplate(Template* t, DWORD flags) {
  if (!t) return -2;
  if (t == m_current) return TemplIndexOf(m_merged, t);
  // The position is looked up before the update, because m_current may be a different pointer
  // afterwards; the slot is then pointed at the new one. The first template ever set has no slot,
  // so -1 is returned until the list is rebuilt.
  const INT slot = m_current ? TemplIndexOf(m_merged, m_current) : -1;
  if (FAILED(QkFio_SetTemplate(m_current, t, flags))) return slot;
  if (slot >= 0) reinterpret_cast<Template**>(m_merged->items)[slot] = m_current;
  return slot;
}

Template* CQkPrivateTemplateCache::GetFirstPrivateTemplate() const {
  return m_private && m_private->Templates->itemCount ? ItemAt(m_private->Templates, 0) : nullptr;
}

INT CQkPrivateTemplateCache::GetCurrentTemplateIndex() const {
  return m_current ? TemplIndexOf(m_merged, m_current) : -1;
}

bool CQkPrivateTemplateCache::IsCurrentTemplateNamed(LPCWSTR name, BOOL caseSensitive) const {
  return m_current && NameIs(m_current, name, caseSensitive);
}

// Tells whether this cache has no hold on the pointer, be it merged, current, private or global.
// The lookup is by pointer, so a copy of a listed template counts as unowned, and so does null.
bool CQkPrivateTemplateCache::IsTemplateUnowned(const Template* t) {
  if (!t) return true;
  if (TemplIndexOf(m_merged, t) >= 0 || t == m_current) return false;
  if (m_private && TemplIndexOf(m_private->Templates, t) >= 0) return false;
  return !(m_global && m_global->FindTemplate(t, nullptr, nullptr));
}

// Looks at the current template, then the private ones, then the global cache. Hits in the first
// two have no file, so path stays empty. The merged index can be -1 even for a hit, when an
// equally named template took its place in the list.
Template* CQkPrivateTemplateCache::FindTemplateByName(LPCWSTR name, BOOL caseSensitive, INT fromKind, INT toKind,
                                                      DWORD* where, INT* mergedIndex, LPWSTR path, DWORD pathSize) {
  if (mergedIndex) *mergedIndex = -1;
  if (path && pathSize) path[0] = 0;
  Template* found = nullptr;
  if (fromKind <= INT(QKTEMPLATEKIND_CURRENT) && m_current && NameIs(m_current, name, caseSensitive)) found = m_current;
  if (!found && m_private && fromKind <= INT(QKTEMPLATEKIND_PRIVATE) && toKind >= INT(QKTEMPLATEKIND_PRIVATE)) {
    for (INT i = 0; i < m_private->Templates->itemCount && !found; ++i)
      if (NameIs(ItemAt(m_private->Templates, i), name, caseSensitive)) found = ItemAt(m_private->Templates, i);
  }
  if (found) {
    if (where) *where = 2;
  } else if (m_global) {
    found = m_global->FindTemplateByName(name, caseSensitive, fromKind, toKind, where, path, pathSize);
  }
  if (found && mergedIndex) *mergedIndex = TemplIndexOf(m_merged, found);
  return found;
}

// For the private index, -1 means the current template, 0 or more a position among the private
// ones, and -2 neither. The global cache is asked only in that last case, so entry and file name
// stay null for the others.
bool CQkPrivateTemplateCache::LocateTemplate(const Template* t, INT* mergedIndex, INT* privateIndex, INT* presetIndex,
                                             tQKTEMPLATEFOLDER** entry, LPWSTR* fileName) {
  const INT merged = TemplIndexOf(m_merged, t);
  INT priv = -2;
  if (t && t == m_current)
    priv = -1;
  else if (t && m_private && TemplIndexOf(m_private->Templates, t) >= 0)
    priv = TemplIndexOf(m_private->Templates, t);
  INT preset = -2;
  tQKTEMPLATEFOLDER* e = nullptr;
  LPWSTR name = nullptr;
  if (priv == -2 && t && m_global) e = m_global->FindTemplate(t, &preset, &name);
  if (mergedIndex) *mergedIndex = merged;
  if (privateIndex) *privateIndex = priv;
  if (presetIndex) *presetIndex = preset;
  if (entry) *entry = e;
  if (fileName) *fileName = name;
  return merged >= 0 || priv != -2 || e != nullptr;
}

// Hands t over to the global cache, first making a copy of that cache if others read it. Returns 1
// if a template of the same name was replaced and 0 otherwise, also when there was nothing to do.
HRESULT CQkPrivateTemplateCache::SaveTemplate(Template* t, DWORD version, LPCWSTR path, INT* mergedIndex) {
  if (mergedIndex) *mergedIndex = -2;
  if (!version || !t || !m_global) return 0;
  const HRESULT detached = DetachGlobalCache(TRUE);
  if (FAILED(detached)) return detached;
  Template* replaced = nullptr;
  const HRESULT hr = m_global->AddOrReplaceTemplate(t, path, &replaced);
  if (FAILED(hr)) return hr;
  if (replaced) {
    const INT slot = TemplIndexOf(m_merged, replaced);
    // The list is pointed at the new template before the old one is freed. If no copy of the cache
    // was made, this one slot is the only change, so the list need not be rebuilt and its indices
    // stay the same.
    if (slot >= 0) reinterpret_cast<Template**>(m_merged->items)[slot] = t;
    free(replaced);
    if (detached != S_OK) {
      if (mergedIndex) *mergedIndex = slot;
      return 1;
    }
  }
  BuildList(m_buildFlags);
  if (mergedIndex) *mergedIndex = TemplIndexOf(m_merged, t);
  return replaced ? 1 : 0;
}

// Takes t out of the lists without freeing it. The list is rebuilt at the end because a template
// of the same name, hidden behind t until now, may have to appear.
bool CQkPrivateTemplateCache::RemoveTemplate(Template* t) {
  if (!t) return false;
  bool removed = false;
  if (m_merged) {
    const INT at = TemplIndexOf(m_merged, t);
    if (at >= 0) {
      QkList_DeleteList(m_merged, at, 1, FALSE);
      removed = true;
    }
  }
  if (t == m_current) {
    m_current = nullptr;
    removed = true;
  }
  if (m_private) {
    const INT at = TemplIndexOf(m_private->Templates, t);
    if (at >= 0) {
      QkList_DeleteList(m_private->Templates, at, 1, FALSE);
      removed = true;
    }
  }
  if (m_global && m_global->FindTemplate(t, nullptr, nullptr)) {
    removed = true;
    WCHAR name[261];
    qk::FioTemplateName(t, name, 261);
    const bool detached = DetachGlobalCache(TRUE) == S_OK;
    Template* target = t;
    // After detaching, the new cache holds copies, so the pointer t is not in it and the
    // counterpart has to be found by name. That copy is what gets removed and freed.
    if (detached) target = m_global->FindTemplateByName(name, TRUE, 0, QKTEMPLATEKIND_LAST, nullptr, nullptr, 0);
    if (target && m_global->Readers() - LONG(m_reading) < 1) {
      tQKLIST* folders = m_global->Folders();
      for (INT i = 0; i < folders->itemCount; ++i) {
        tQKTEMPLATEFOLDER* e = EntryAt(folders, i);
        const INT at = TemplIndexOf(e->Templates, target);
        if (at >= 0) TakeOut(e, at);
      }
      // The copy of a detached cache belongs to no one else.
      if (detached) free(target);
    }
  }
  if (removed) BuildList(m_buildFlags);
  return removed;
}

// ---- list functions -----------------------------------------------------------------------------

namespace {
// Turns a success without a manager into E_FAIL, so callers need only check the result before
// using the pointer.
HRESULT ManagerOf(IQkRenderFileClass* renderer, IQkFileIOManager** manager) {
  *manager = nullptr;
  if (!renderer) return E_POINTER;
  const HRESULT hr = renderer->GetManager(manager);
  return FAILED(hr) ? hr : (*manager ? S_OK : E_FAIL);
}
}  // namespace

// Builds the list in a temporary private cache and returns deep copies, so it outlives that cache.
// The caller frees it with QkFio_ReleaseTemplateList. If there are no templates, the result is
// QK_E_NOTEMPLATE and no list.
QK_API HRESULT QkFio_GetTemplateList(IQkRenderFileClass* renderer, tQKLIST** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IQkFileIOManager* manager = nullptr;
  HRESULT hr = ManagerOf(renderer, &manager);
  if (FAILED(hr)) return hr;
  CQkPrivateTemplateCache* cache = nullptr;
  hr = QkFio_CreatePrivateTemplateCache(manager, renderer, &cache);
  manager->Release();
  if (!cache) return FAILED(hr) ? hr : QK_E_NOTEMPLATE;
  hr = cache->BuildList(0);
  if (SUCCEEDED(hr) && cache->GetList()->itemCount > 0) hr = cache->CopyList(out, 0, -1);
  delete cache;
  if (!*out) return FAILED(hr) ? hr : QK_E_NOTEMPLATE;
  return hr;
}

QK_API HRESULT QkFio_GetTemplateList(IQkFileIOMgrForApp* manager, DWORD rendererIndex, tQKLIST** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!manager) return E_POINTER;
  IQkRenderFileClass* renderer = nullptr;
  HRESULT hr = manager->GetRendererClassByIndex(&renderer, rendererIndex);
  if (FAILED(hr) || !renderer) return FAILED(hr) ? hr : E_FAIL;
  hr = QkFio_GetTemplateList(renderer, out);
  renderer->Release();
  return hr;
}

// A null filter lets everything through. When there is nothing to filter, S_FALSE comes back
// without a list, but a filter that rejects every template leaves an empty list that still has to
// be released. After a failure part way, *out may hold the copies made so far.
QK_API HRESULT QkFio_GetFilteredTemplateList(IQkFileIOMgrForApp* manager, IQkRenderFileClass* renderer, tQKLIST** out,
                                             DWORD listOptions, QkFioTemplateFilterFn filter, void* context,
                                             BOOL addDefault) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CQkPrivateTemplateCache* cache = nullptr;
  HRESULT hr = manager ? QkFio_CreatePrivateTemplateCache(manager, renderer, &cache)
                       : QkFio_CreatePrivateTemplateCache(renderer, &cache);
  if (!cache) return FAILED(hr) ? hr : E_FAIL;
  if (addDefault) {
    alignas(8) BYTE block[572] = {};
    auto* d = reinterpret_cast<Template*>(block);
    d->Size = 572;
    d->TextChars = 18;
    d->Version = QKTEMPLATE_VERSION2;
    std::memset(&d->Guid, 0xFF, sizeof d->Guid);
    QkFio_SetTemplateTexts(d, u"Default Template", u"");
    DWORD kinds = 0;
    if (renderer) renderer->GetStreamKinds(&kinds);
    if (kinds & QKFIO_RENDERS_AUDIO) {
      d->AudioSize = QKTEMPLATE_SECTIONSIZE;
      d->AudioStreams = 1;
    }
    if (kinds & QKFIO_RENDERS_VIDEO) {
      d->VideoSize = QKTEMPLATE_SECTIONSIZE;
      d->VideoStreams = 1;
    }
    // The template sits in a stack buffer, so it has to be added as a copy: the cache calls free
    // on its private templates.
    cache->AddPrivateTemplate(d, TRUE);
  }
  hr = cache->BuildList(addDefault ? 1 : 0);
  tQKLIST* merged = cache->GetList();
  if (SUCCEEDED(hr) && (!merged || merged->itemCount == 0)) {
    delete cache;
    return S_FALSE;
  }
  if (SUCCEEDED(hr))
    hr = QkList_CreateExZ(out, sizeof(void*), merged->itemCount, 16, listOptions & ~(QKLIST_ITEMS | QKLIST_INPLACE));
  // This decides who allocates the items: a heap-item list makes its own copy of t->Size bytes,
  // otherwise a separate copy is made and only its pointer stored. QkFio_ReleaseTemplateList reads
  // the same option to know what to free.
  const bool heapItems = *out && (QkList_GetCreateOptions(*out) & QKLIST_HEAPITEMS);
  for (INT i = 0; SUCCEEDED(hr) && i < merged->itemCount; ++i) {
    const Template* t = ItemAt(merged, i);
    if (filter && !filter(t, context)) continue;
    if (heapItems) {
      hr = QkList_AllocAndInsertItem(*out, t, t->Size, -1, nullptr);
    } else {
      Template* copy = nullptr;
      hr = QkFio_CopyTemplate(&copy, t);
      if (SUCCEEDED(hr) && FAILED(hr = Append(*out, copy))) free(copy);
    }
  }
  delete cache;
  return hr;
}

QK_API HRESULT QkFio_ReleaseTemplateList(tQKLIST* list) {
  if (!list) return S_OK;
  const bool heapItems = QkList_GetCreateOptions(list) & QKLIST_HEAPITEMS;
  // Runs from the back, so removing an item does not shift those still to be visited. Only
  // templates copied separately are passed to free.
  for (INT i = list->itemCount - 1; i >= 0; --i) {
    void* item = reinterpret_cast<void**>(list->items)[i];
    if (!item) continue;
    if (!heapItems) free(item);
    QkList_DeleteList(list, i, 1, FALSE);
  }
  QkList_Destroy(list);
  return S_OK;
}
QK_API HRESULT QkFio_ReleaseTemplateList(IQkFileIOMgrForApp*, tQKLIST* list) { return QkFio_ReleaseTemplateList(list); }
QK_API HRESULT QkFio_ReleaseTemplateList(IQkFileIOMgrForApp*, IQkRenderFileClass*, tQKLIST* list) {
  return QkFio_ReleaseTemplateList(list);
}

// The template returned still belongs to the list and is valid only as long as the list keeps it.
// The index is -2 when nothing matches.
QK_API Template* QkFio_GetTemplateByNameNoCopy(tQKLIST* list, LPCWSTR name, INT* index) {
  if (index) *index = -2;
  for (INT i = 0; list && i < list->itemCount; ++i) {
    Template* t = ItemAt(list, i);
    if (t && NameIs(t, name, FALSE)) {
      if (index) *index = i;
      return t;
    }
  }
  return nullptr;
}

// Returns a copy for the caller to free, so it stays valid after the list is released. Null means
// either no match or a failed copy.
QK_API Template* QkFio_GetTemplateByName(tQKLIST* list, LPCWSTR name) {
  Template* copy = nullptr;
  if (Template* t = QkFio_GetTemplateByNameNoCopy(list, name, nullptr)) QkFio_CopyTemplate(&copy, t);
  return copy;
}

namespace {
template <class Find>
Template* FindInRendererCache(IQkRenderFileClass* renderer, Find&& find) {
  IQkFileIOManager* manager = nullptr;
  if (FAILED(ManagerOf(renderer, &manager))) return nullptr;
  CQkGlobalTemplateCache* cache = nullptr;
  QkFio_GetGlobalTemplateCache(manager, renderer, &cache);
  manager->Release();
  Template* copy = nullptr;
  if (cache) {
    // The copy has to be made before the cache is released, since that may drop the last reference
    // and free the template found.
    if (Template* t = find(cache)) QkFio_CopyTemplate(&copy, t);
    cache->Release();
  }
  return copy;
}
}  // namespace

QK_API Template* QkFio_GetTemplateByName(IQkRenderFileClass* renderer, LPCWSTR name) {
  return FindInRendererCache(renderer, [&](CQkGlobalTemplateCache* c) {
    return c->FindTemplateByName(name, FALSE, 0, QKTEMPLATEKIND_LAST, nullptr, nullptr, 0);
  });
}

QK_API Template* QkFio_GetTemplateByGuid(IQkRenderFileClass* renderer, const GUID& guid) {
  return FindInRendererCache(renderer, [&](CQkGlobalTemplateCache* c) {
    return c->FindTemplateByGuid(guid, 0, QKTEMPLATEKIND_LAST, nullptr, nullptr, 0);
  });
}

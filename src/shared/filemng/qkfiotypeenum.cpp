// Reader and renderer enumerators (see qkfiotypeenum.h).
#include "shared/filemng/qkfiotypeenum.h"

#include "shared/filemng/qkfiodiscovery.h"
#include "shared/filemng/qkfiomanager.h"

namespace {
// Presents plug-in records as a sorted list of classes, one enumerator for readers and one for
// renderers. Initialize hands an access bit and a compare function to Build, which filters the
// plug-in list, sorts what is left and writes the positions back as class indices. Next walks that
// list and loads a class when it first reaches it. The derived classes choose the half of the
// record to work on and the interface id. Object, state and index live in the record itself, so a
// class loaded in one pass is found loaded in the next. Until Build has run the list is null and
// the enumerator acts as empty.
_QKFIO_PLUGIN_RECORD* RecordAt(tQKLIST* list, INT i) {
  return reinterpret_cast<_QKFIO_PLUGIN_RECORD**>(list->items)[i];
}
}  // namespace

CQkFileIOTypeEnum::CQkFileIOTypeEnum() : m_list(nullptr), m_manager(nullptr), m_position(0), m_refs(1) {}
CQkFileIOTypeEnum::~CQkFileIOTypeEnum() {
  if (m_list) QkList_Destroy(m_list);
}

HRESULT STDMETHODCALLTYPE CQkFileIOTypeEnum::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == qk_iid<IQkFileIOTypeEnum>()) {
    *out = static_cast<IQkFileIOTypeEnum*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE CQkFileIOTypeEnum::AddRef() { return __atomic_add_fetch(&m_refs, 1, __ATOMIC_ACQ_REL); }
ULONG STDMETHODCALLTYPE CQkFileIOTypeEnum::Release() {
  const ULONG n = __atomic_sub_fetch(&m_refs, 1, __ATOMIC_ACQ_REL);
  // The count is returned from the local copy because Destroy(1) has deleted the object by then.
  if (n == 0) Destroy(1);
  return n;
}

// Classes that fail to load are passed over without using up a place in the output. With four
// records of which the second fails, Next(3) returns the first, third and fourth. S_OK means at
// least one class was returned, so the caller needs fetched to learn how many.
HRESULT STDMETHODCALLTYPE CQkFileIOTypeEnum::Next(ULONG count, IUnknown** classes, ULONG* fetched) {
  ULONG done = 0;
  GUID iid;
  GetClassInterfaceId(&iid);
  while (m_list && done < count && classes && m_position < DWORD(m_list->itemCount)) {
    _QKFIO_PLUGIN_RECORD* r = RecordAt(m_list, INT(m_position++));
    QKFIO_CLASS_SLOT slot = GetClassSlot(r);
    // The class loads on first use: through its manager (mutex, worker thread, surrogate), or
    // from the record's library when the enumerator has no manager of ours.
    const bool byManager = !*slot.object && *slot.state == QKFIO_CLASS_NOTTRIED && m_manager &&
                           (qk::FioLoadPluginClasses(m_manager, r) != E_NOINTERFACE ||
                            *slot.state != QKFIO_CLASS_NOTTRIED);
    // Reached without a manager, or when the manager answered E_NOINTERFACE and left the state at
    // NOTTRIED. Another answer from the manager, even a failure, rules out this second attempt.
    if (!byManager && !*slot.object && *slot.state == QKFIO_CLASS_NOTTRIED) {
      IUnknown* object = nullptr;
      HRESULT hr = QkFio_CreatePluginObject(r, iid, reinterpret_cast<void**>(&object));
      *slot.state = SUCCEEDED(hr) && object ? QKFIO_CLASS_LOADED : QKFIO_CLASS_FAILED;
      *slot.object = object;
      if (object) {
        // The object was created under iid, so the pointer already is that interface and the cast
        // through void* must not adjust it. Build could not pass the index on, since the object
        // did not exist yet.
        if (iid == qk_iid<IQkReadFileClass>())
          static_cast<IQkReadFileClass*>(static_cast<void*>(object))->SetClassIndex(*slot.index);
        else
          static_cast<IQkRenderFileClass*>(static_cast<void*>(object))->SetClassIndex(*slot.index);
      }
    }
    // The record keeps its own reference; the caller gets an additional one and has to release it.
    if (*slot.object) {
      (*slot.object)->AddRef();
      classes[done++] = *slot.object;
    }
  }
  if (fetched) *fetched = done;
  return done ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE CQkFileIOTypeEnum::Skip(ULONG count) {
  const DWORD end = GetCount();
  // The sum is 64 bits wide: position 2 plus a count of 0xFFFFFFFF would wrap to 1 in 32 bits and
  // pass as a valid place.
  if (ULONGLONG(m_position) + count >= end) {
    m_position = end;
    return E_NOTIMPL;
  }
  m_position += count;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CQkFileIOTypeEnum::Reset() {
  m_position = 0;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CQkFileIOTypeEnum::Clone() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CQkFileIOTypeEnum::Reserved7() { return E_NOTIMPL; }
ULONG STDMETHODCALLTYPE CQkFileIOTypeEnum::GetCount() { return m_list && m_list->itemCount > 0 ? m_list->itemCount : 0; }

// Clearing m_list keeps the destructor from destroying the list a second time. Without bit 0 the
// object lives on as an empty enumerator.
void CQkFileIOTypeEnum::Destroy(DWORD flags) {
  if (m_list) QkList_Destroy(m_list);
  m_list = nullptr;
  if (flags & 1) delete this;
}

HRESULT CQkFileIOTypeEnum::Build(IQkFileIOManager* manager, DWORD filterFlags, const GUID* ids, DWORD idCount,
                                 tQKLIST* plugins, DWORD accessBit, QkListCompareFn compare) {
  if (m_list) QkList_Destroy(m_list);
  m_list = nullptr;
  // Stored without AddRef, so the manager has to outlive the calls to Next that load classes
  // through it.
  m_manager = manager;
  m_position = 0;
  // Without a list the enumerator stays empty: GetCount gives 0 and Next gives S_FALSE.
  if (FAILED(QkList_CreateExZ(&m_list, sizeof(void*), 0, 0, QKLIST_LOCKED))) {
    m_list = nullptr;
    return S_OK;
  }
  for (INT i = 0; plugins && i < plugins->itemCount; ++i) {
    _QKFIO_PLUGIN_RECORD* r = RecordAt(plugins, i);
    if (!r || (r->dwFlags & QKFIO_PRF_IGNORED)) continue;
    // FAILED is the starting state, so a record refused by one of the tests below keeps it. The
    // search for repeats reads this state in earlier records.
    QKFIO_CLASS_SLOT slot = GetClassSlot(r);
    *slot.state = QKFIO_CLASS_FAILED;
    if (!(r->dwAccess & accessBit)) continue;
    if (!QkFio_FilterClassId(&r->clsid, ids, INT(idCount), filterFlags & 1)) continue;
    // A class id listed already (the same plug-in installed twice): the first stays.
    bool repeat = false;
    for (INT j = i - 1; j >= 0 && !repeat; --j) {
      _QKFIO_PLUGIN_RECORD* before = RecordAt(plugins, j);
      if (before && before->clsid == r->clsid) {
        if (*GetClassSlot(before).state != QKFIO_CLASS_FAILED) repeat = true;
        break;
      }
    }
    if (repeat) continue;
    *slot.state = QKFIO_CLASS_NOTTRIED;
    // An object from an earlier build is kept and needs no new load.
    if (*slot.object) *slot.state = QKFIO_CLASS_LOADED;
    *slot.index = DWORD(m_list->itemCount);
    if (FAILED(QkList_InsertList(m_list, m_list->itemCount, &r, 1))) break;
  }
  // Sorting moves the records, so the indices given at insertion are provisional and are rewritten
  // below.
  QkList_Sort(m_list, 0, compare);
  GUID iid;
  GetClassInterfaceId(&iid);
  for (INT p = 0; p < m_list->itemCount; ++p) {
    QKFIO_CLASS_SLOT slot = GetClassSlot(RecordAt(m_list, p));
    *slot.index = DWORD(p);
    if (*slot.object) {
      IUnknown* itf = nullptr;
      // Objects that are already loaded hold the index of an earlier order and must be told the
      // new one. The reference is needed just for this call.
      if (SUCCEEDED((*slot.object)->QueryInterface(iid, reinterpret_cast<void**>(&itf))) && itf) {
        if (iid == qk_iid<IQkReadFileClass>())
          static_cast<IQkReadFileClass*>(static_cast<void*>(itf))->SetClassIndex(DWORD(p));
        else
          static_cast<IQkRenderFileClass*>(static_cast<void*>(itf))->SetClassIndex(DWORD(p));
        itf->Release();
      }
    }
  }
  return S_OK;
}

// The slot holds pointers into the record, not copies, so what Build and Next write through it
// stays in the record.
QKFIO_CLASS_SLOT CQkReaderEnum::GetClassSlot(_QKFIO_PLUGIN_RECORD* r) {
  return {&r->readerClsid, &r->dwReaderIndex, reinterpret_cast<IUnknown**>(&r->pReaderClass), &r->dwReaderState};
}
void CQkReaderEnum::GetClassInterfaceId(GUID* iid) { *iid = qk_iid<IQkReadFileClass>(); }
HRESULT CQkReaderEnum::Initialize(IQkFileIOManager* manager, DWORD filterFlags, const GUID* ids, DWORD idCount,
                                  tQKLIST* plugins) {
  return Build(manager, filterFlags, ids, idCount, plugins, QKFIO_ACCESS_READER, QkFio_CompareReaderRecords);
}

QKFIO_CLASS_SLOT CQkRendererEnum::GetClassSlot(_QKFIO_PLUGIN_RECORD* r) {
  return {&r->rendererClsid, &r->dwRendererIndex, reinterpret_cast<IUnknown**>(&r->pRendererClass),
          &r->dwRendererState};
}
void CQkRendererEnum::GetClassInterfaceId(GUID* iid) { *iid = qk_iid<IQkRenderFileClass>(); }
HRESULT CQkRendererEnum::Initialize(IQkFileIOManager* manager, DWORD filterFlags, const GUID* ids, DWORD idCount,
                                    tQKLIST* plugins) {
  return Build(manager, filterFlags, ids, idCount, plugins, QKFIO_ACCESS_RENDERER, QkFio_CompareRendererRecords);
}

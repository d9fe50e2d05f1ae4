// Blankets: per-thread forwarding wrappers of plug-in objects of surrogate processes.
#include "shared/filemng/qkfioblanket.h"

#include <atomic>
#include <cstring>
#include <new>

#include "shared/filemng/qkfiomanager.h"

// ---- CQkThreadIdMap ---------------------------------------------------------------------------------------

CQkThreadIdMap::CQkThreadIdMap() : valid_(0), count_(0), bucketCount_(0), buckets_(nullptr) {}
// Frees the table and its nodes but not what the values point to, so the owner has to release
// those first, as CQkGlobalInterfacePtr::Revoke does.
CQkThreadIdMap::~CQkThreadIdMap() { Clear(); }

// Drops earlier contents before allocating, so it also serves as a reset. The table gets one
// bucket more than asked for: Create(1) makes buckets 0 and 1. If the allocation fails, the map
// stays invalid, and Insert and Find answer E_FAIL.
HRESULT CQkThreadIdMap::Create(DWORD buckets) {
  Clear();
  // The bound keeps buckets + 1 from wrapping to 0 and, with 8-byte pointers, holds the table to
  // at most 0x10000000 * 8 = 0x80000000 bytes.
  if (buckets >= 0x10000000u) return E_OUTOFMEMORY;
  // GPTR zeroes the memory, which is what makes every bucket start as an empty chain.
  buckets_ = static_cast<Node**>(GlobalAlloc(GPTR, (size_t(buckets) + 1) * sizeof(Node*)));
  if (!buckets_) return E_OUTOFMEMORY;
  bucketCount_ = buckets + 1;
  valid_ = 1;
  return S_OK;
}

// The caller picks the bucket; the map does not derive it from the key. Duplicates are looked for
// in that bucket alone, so a key has to be used with the same bucket each time.
HRESULT CQkThreadIdMap::Insert(DWORD key, DWORD bucket, void* value) {
  if (!valid_) return E_FAIL;
  if (bucket >= bucketCount_) return E_INVALIDARG;
  for (Node* n = buckets_[bucket]; n; n = n->next)
    if (n->key == key) return QK_E_DUPLICATE;
  Node* n = static_cast<Node*>(GlobalAlloc(GPTR, sizeof(Node)));
  if (!n) return E_OUTOFMEMORY;
  n->key = key;
  n->value = value;
  // The new node becomes the head of its chain, so the thread added last is found first.
  n->next = buckets_[bucket];
  buckets_[bucket] = n;
  ++count_;
  return S_OK;
}

// Hands out the address of the value slot inside the node, not the value. The slot stays put while
// nodes are relinked, but it is gone after Clear or Create.
HRESULT CQkThreadIdMap::Find(DWORD key, DWORD bucket, void*** value) {
  if (!valid_) return E_FAIL;
  if (bucket >= bucketCount_ || !value) return E_INVALIDARG;
  *value = nullptr;
  Node* prev = nullptr;
  for (Node* n = buckets_[bucket]; n; prev = n, n = n->next) {
    if (n->key != key) continue;
    // A hit behind the head moves to the front: in the chain A, B, C a search for C leaves C, A,
    // B. This means that even a lookup writes to the map and needs the owner's lock.
    if (prev) {  // the threads in use are found first
      prev->next = n->next;
      n->next = buckets_[bucket];
      buckets_[bucket] = n;
    }
    *value = &n->value;
    return S_OK;
  }
  return QK_E_NOTFOUND;
}

void CQkThreadIdMap::Clear() {
  for (DWORD b = 0; buckets_ && b < bucketCount_; ++b)
    for (Node* n = buckets_[b]; n;) {
      // The link has to be read before the node that holds it is freed.
      Node* next = n->next;
      GlobalFree(n);
      n = next;
    }
  if (buckets_) GlobalFree(buckets_);
  buckets_ = nullptr;
  // Clearing valid_ makes Insert and Find fail until the next Create.
  valid_ = count_ = bucketCount_ = 0;
}

// Starts a walk at the head of the first bucket that is not empty. A Find during the walk may
// reorder a chain, and Clear frees the nodes that positions point to.
CQkThreadIdMap::Position CQkThreadIdMap::First() const {
  for (DWORD b = 0; buckets_ && b < bucketCount_; ++b)
    if (buckets_[b]) return {b, buckets_[b]};
  return End();
}

CQkThreadIdMap::Position CQkThreadIdMap::Next(Position p) const {
  if (!p.node) return End();
  // The rest of the current chain comes first; the search for another filled bucket starts only at
  // its end.
  if (p.node->next) return {p.bucket, p.node->next};
  for (DWORD b = p.bucket + 1; b < bucketCount_; ++b)
    if (buckets_[b]) return {b, buckets_[b]};
  return End();
}

// ---- CQkGlobalInterfacePtr ----------------------------------------------------------------------------------

namespace {
// The table is the one COM keeps for the process. The caller owns the returned reference, and null
// means COM could not supply it, for instance on a thread that has not entered an apartment.
IGlobalInterfaceTable* Table() {
  IGlobalInterfaceTable* git = nullptr;
  if (FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                              reinterpret_cast<void**>(&git))))
    return nullptr;
  return git;
}
}  // namespace

CQkGlobalInterfacePtr::CQkGlobalInterfacePtr()
    : cookie_(0), lastThread_(0), lastPointer_(nullptr), iid_(IID_IUnknown), shortcut_(FALSE) {
  InitializeCriticalSection(&lock_);
  map_.Create(1);  // two buckets; bucket 0 serves every thread
}

CQkGlobalInterfacePtr::~CQkGlobalInterfacePtr() {
  // Revoke takes the lock, so it must run before the critical section is deleted.
  Revoke();
  DeleteCriticalSection(&lock_);
}

// Puts the interface into the global table so that Get can fetch a pointer for each calling
// thread. Because Get hands the shortcut pointer out unconverted as the interface iid, p must
// already be the pointer of that interface. An earlier registration is revoked first.
HRESULT CQkGlobalInterfacePtr::Register(IUnknown* p, REFIID iid, BOOL lastThreadShortcut) {
  if (!p) return E_POINTER;
  Revoke();
  EnterCriticalSection(&lock_);
  iid_ = iid;
  shortcut_ = lastThreadShortcut;
  HRESULT hr = E_FAIL;
  if (IGlobalInterfaceTable* git = Table()) {
    hr = git->RegisterInterfaceInGlobal(p, iid, &cookie_);
    // Get and Revoke take a cookie of 0 to mean that nothing is registered.
    if (FAILED(hr)) cookie_ = 0;
    git->Release();
  }
  // The registering thread can go on using p itself. No reference is added for it here: the
  // table's registration keeps the object alive.
  if (shortcut_) {
    lastThread_ = GetCurrentThreadId();
    lastPointer_ = p;
  }
  LeaveCriticalSection(&lock_);
  return hr;
}

// The pointer is borrowed: no reference is added for the caller, and it holds until Revoke. Three
// sources are tried in order: the last thread's pointer, the map, and the global table.
HRESULT CQkGlobalInterfacePtr::Get(void** p) {
  if (!p) return E_POINTER;
  *p = nullptr;
  const DWORD me = GetCurrentThreadId();
  EnterCriticalSection(&lock_);
  HRESULT hr = S_OK;
  // The cookie is tested before the shortcut because Register fills in the shortcut even when the
  // registration failed.
  if (!cookie_) {
    hr = E_FAIL;
  } else if (shortcut_ && lastThread_ == me && lastPointer_) {
    *p = lastPointer_;
  } else {
    void** found = nullptr;
    // Example: thread 7 registers, then thread 9 calls. Thread 9 misses the map, fetches from the
    // table and takes over the shortcut. When thread 7 calls again it misses too, as Register adds
    // no map entry, so it fetches its own pointer once; after that both are found in the map.
    hr = map_.Find(me, 0, &found);
    if (SUCCEEDED(hr)) {
      *p = *found;
    } else {
      hr = E_FAIL;
      if (IGlobalInterfaceTable* git = Table()) {
        void* mine = nullptr;
        // The table returns a pointer usable in the calling thread's apartment, with a reference
        // that passes to the map entry.
        hr = git->GetInterfaceFromGlobal(cookie_, iid_, &mine);
        git->Release();
        if (SUCCEEDED(hr) && !mine) hr = E_FAIL;
        if (SUCCEEDED(hr)) {
          // Without a map entry Revoke could not find this reference later, so a failed insert
          // releases it and the call fails.
          hr = map_.Insert(me, 0, mine);
          if (SUCCEEDED(hr))
            *p = mine;
          else
            static_cast<IUnknown*>(mine)->Release();
        }
      }
    }
    if (SUCCEEDED(hr) && shortcut_) {
      lastThread_ = me;
      lastPointer_ = *p;
    }
  }
  LeaveCriticalSection(&lock_);
  // Callers see one failure code, whatever the map or the table answered.
  return SUCCEEDED(hr) ? S_OK : E_FAIL;
}

// Releases each thread's pointer, empties the map and withdraws the registration. It also works
// when nothing is registered, which Register and the destructor rely on.
void CQkGlobalInterfacePtr::Revoke() {
  EnterCriticalSection(&lock_);
  const DWORD cookie = cookie_;
  // The map does not release its values, so this walk has to come before the Create below, which
  // frees the nodes.
  for (auto pos = map_.First(); !CQkThreadIdMap::Equal(pos, CQkThreadIdMap::End()); pos = map_.Next(pos))
    if (pos.node->value) static_cast<IUnknown*>(pos.node->value)->Release();
  map_.Create(1);
  cookie_ = 0;
  lastThread_ = 0;
  lastPointer_ = nullptr;
  // The table drops its own reference here. The local copy is needed because cookie_ has already
  // been reset.
  if (cookie)
    if (IGlobalInterfaceTable* git = Table()) {
      git->RevokeInterfaceFromGlobal(cookie);
      git->Release();
    }
  LeaveCriticalSection(&lock_);
}

// ---- Blankets -----------------------------------------------------------------------------------------------

namespace {

// What every Blanket has beside its interfaces.
class BlanketCore {
 public:
  // The virtual destructor lets Release delete the most derived Blanket, and it makes the type
  // polymorphic, which the dynamic_cast in Grandparent needs.
  virtual ~BlanketCore() = default;
  IUnknown* parent_ = nullptr;
};

template <class I>
class Blanket : public I, public IQkOutOfProcObj, public BlanketCore {
 public:
  // Both outer and parent are kept as plain pointers without a reference, so they have to outlive
  // this object. The parent is what GetFileClass and GetManager ask; the outer matters only
  // together with outerBase.
  Blanket(IUnknown* outer, IUnknown* parent, DWORD flags, const IID* outerBase)
      : flags_(flags), outer_(outer), outerBase_(outerBase) {
    parent_ = parent;
  }
  HRESULT Init(IUnknown* p, REFIID iid) { return holder_.Register(p, iid, TRUE); }

  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    // Keeps COM identity for a Blanket made by another's QueryInterface. An audio stream Blanket
    // obtained from a stream Blanket sends requests for IUnknown and IQkReadStream back to it, so
    // both give the same IUnknown.
    if (outer_ && outerBase_ && (iid == IID_IUnknown || iid == *outerBase_)) return outer_->QueryInterface(iid, out);
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == qk_iid<I>()) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    // Other interfaces are asked of the plug-in's object. The result is wrapped with this Blanket
    // as outer and parent, and the reference in got passes to the new Blanket.
    I* p = Ptr();
    if (!p) return E_FAIL;
    IUnknown* got = nullptr;
    HRESULT hr = p->QueryInterface(iid, reinterpret_cast<void**>(&got));
    if (FAILED(hr)) return hr;
    hr = QkFio_CreateBlanket(iid, &got, static_cast<I*>(this), static_cast<I*>(this), flags_);
    *out = got;
    return hr;
  }
  // Counts references to the Blanket alone; the plug-in's object is not called.
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;  // the holder releases every thread's pointer and revokes
    return n;
  }
  STDMETHOD(GetDirectAccess)(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = (flags_ & QKFIO_BLANKET_DIRECT) ? -1 : FALSE;
    return S_OK;
  }

 protected:
  // The calling thread's pointer to the plug-in's object, or null when nothing is registered or
  // the fetch fails. It belongs to holder_ and must not be released.
  I* Ptr() {
    void* p = nullptr;
    return SUCCEEDED(holder_.Get(&p)) ? static_cast<I*>(p) : nullptr;
  }
  // Wraps an interface that a forwarded call handed out.
  template <class Itf>
  HRESULT Wrap(HRESULT hr, Itf** out, IUnknown* parent) {
    // Failed calls and null results pass through unwrapped.
    if (FAILED(hr) || !out || !*out) return hr;
    IUnknown* p = *out;
    // The call consumes the reference in p. If no Blanket can be allocated, p comes back null and
    // the caller gets E_OUTOFMEMORY with a null pointer.
    const HRESULT w = QkFio_CreateBlanket(qk_iid<Itf>(), &p, nullptr, parent, flags_);
    *out = static_cast<Itf*>(p);
    return w;
  }
  IUnknown* Self() { return static_cast<I*>(this); }

 public:
  IUnknown* AsUnknown() { return static_cast<I*>(this); }

 protected:
  // A parent's own parent (streams ask the class of their file).
  IUnknown* Grandparent() {
    // A stream wrapped by GetStream has the file Blanket as parent, and a file wrapped by OpenFile
    // has the class Blanket, so two steps lead from stream to class. A parent that is not a
    // Blanket gives null.
    BlanketCore* core = parent_ ? dynamic_cast<BlanketCore*>(parent_) : nullptr;
    return core ? core->parent_ : nullptr;
  }
  static HRESULT AskOf(IUnknown* whom, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    return whom ? whom->QueryInterface(iid, out) : E_FAIL;
  }
  // Replaces a buffer token for the other process: a block of plain memory above the first 4 GiB
  // goes through a page-file section (copied back after the call) unless the plug-in's process
  // reaches every address.
  template <class Call>
  HRESULT WithBuffer(_qkmemorytoken* token, Call call) {
    if (!token) return call(token);
    const bool direct = flags_ & QKFIO_BLANKET_DIRECT;
    // The offset counts towards the address tested: a block at 0xFFFFF000 with offset 0x1000
    // starts at 0x100000000 and takes the relay, while one starting at 0xFFFFFFFF is passed as it
    // is.
    const ULONG_PTR at = reinterpret_cast<ULONG_PTR>(token->pAddress) + token->dwOffset;
    if (direct || token->dwKind != QKMEMORYTOKEN_MEMORY || at <= 0xFFFFFFFFu) {
      // The callee gets a copy, so changes it makes to the token do not reach the caller's.
      _qkmemorytoken copy = *token;
      return call(&copy);
    }
    // The relay is a local object and so lives until the call below has returned; the section must
    // not go away while the plug-in writes into it.
    COutOfProcessMemoryToken relay(token, FILE_MAP_WRITE, FALSE);
    _qkmemorytoken published;
    if (FAILED(relay.GetMemoryToken(&published))) return E_FAIL;
    return call(&published);
  }

  DWORD flags_;
  // Starts at 1, the reference that Make hands to its caller.
  std::atomic<ULONG> refs_{1};
  IUnknown* outer_;
  // The base interface that is left to outer_, or null when this Blanket answers for itself.
  const IID* outerBase_;
  CQkGlobalInterfacePtr holder_;
};

// Defines a method that passes its arguments and result through unchanged, or answers E_FAIL
// without a pointer for this thread. The declaration and the arguments come in parentheses so that
// their commas do not split the macro's parameters. Interfaces returned this way are not wrapped.
#define FWD(name, decl, args)         \
  STDMETHOD(name) decl override {     \
    auto* p = this->Ptr();            \
    return p ? p->name args : E_FAIL; \
  }

// Class Blankets keep their index and answer the manager themselves.
template <class I>
class ClassBlanket : public Blanket<I> {
 public:
  using Blanket<I>::Blanket;
  // Kept on this side, so the plug-in's object never learns the index from this call.
  STDMETHOD(SetClassIndex)(DWORD index) override {
    index_ = index;
    return S_OK;
  }
  STDMETHOD(GetClassIndex)(DWORD* index) override {
    if (!index) return E_POINTER;
    *index = index_;
    return S_OK;
  }
  // Accepted but not stored: GetManager asks the parent instead.
  STDMETHOD(SetManager)(IQkFileIOManager*) override { return S_OK; }
  STDMETHOD(GetManager)(IQkFileIOManager** m) override {
    return this->AskOf(this->parent_, IID_IQkFileIOManager, reinterpret_cast<void**>(m));
  }

 protected:
  DWORD index_ = 0;
};

// Its parent is what GetManager queries for the manager, so the render class it hands out gets the
// same parent, whereas the files it opens get this Blanket.
class ReadFileClassBlanket final : public ClassBlanket<IQkReadFileClass> {
 public:
  using ClassBlanket::ClassBlanket;
  FWD(GetClassID, (GUID * a), (a))
  FWD(Op8, (ULONG_PTR a), (a))
  FWD(GetClassFlags, (DWORD * a), (a))
  STDMETHOD(GetRenderFileClass)(IQkRenderFileClass** cls) override {
    auto* p = Ptr();
    return p ? Wrap(p->GetRenderFileClass(cls), cls, parent_) : E_FAIL;
  }
  FWD(GetInfoStrings, (const DWORD* a, DWORD b, BSTR* c), (a, b, c))
  FWD(IdentifyFileHeader, (HANDLE a, const BYTE* b, DWORD c, LPCWSTR d), (a, b, c, d))
  FWD(IdentifyFile, (LPCWSTR a), (a))
  FWD(Op14, (DWORD a), (a))
  STDMETHOD(OpenFile)(IQkReadFile** file, HANDLE h, DWORD pid, LPCWSTR moniker, BOOL flag) override {
    auto* p = Ptr();
    // With this Blanket as parent, the file can answer GetFileClass without a call to the plug-in.
    return p ? Wrap(p->OpenFile(file, h, pid, moniker, flag), file, Self()) : E_FAIL;
  }
  FWD(Op16, (), ())
  FWD(Op17, (ULONG_PTR a), (a))
  FWD(GetPluginStatus, (HRESULT * a, BSTR* b), (a, b))
};

// Mirrors the read class: the counterpart class shares its parent, and created files have this
// Blanket as parent.
class RenderFileClassBlanket final : public ClassBlanket<IQkRenderFileClass> {
 public:
  using ClassBlanket::ClassBlanket;
  FWD(GetClassID, (GUID * a), (a))
  FWD(GetStreamKinds, (DWORD * a), (a))
  FWD(Op9, (ULONG_PTR a), (a))
  STDMETHOD(GetReadFileClass)(IQkReadFileClass** cls) override {
    auto* p = Ptr();
    return p ? Wrap(p->GetReadFileClass(cls), cls, parent_) : E_FAIL;
  }
  FWD(GetInfoStrings, (const DWORD* a, DWORD b, BSTR* c), (a, b, c))
  FWD(Op12, (ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e), (a, b, c, d, e))
  STDMETHOD(CreateRenderFile)(IQkRenderFile** file, LPCWSTR path, DWORD a, ULONG_PTR b, ULONG_PTR c) override {
    auto* p = Ptr();
    return p ? Wrap(p->CreateRenderFile(file, path, a, b, c), file, Self()) : E_FAIL;
  }
  FWD(GetPresetTemplateCount, (DWORD * a), (a))
  FWD(GetPresetTemplate, (tagQKTEMPLATExV2 * *a, DWORD b), (a, b))
  FWD(Op16, (ULONG_PTR a, ULONG_PTR b), (a, b))
  FWD(Op17, (ULONG_PTR a, DWORD b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e), (a, b, c, d, e))
  FWD(MakeTemplate, (tagQKTEMPLATExV2 * *a, const tagQKTEMPLATExV2* b, DWORD c), (a, b, c))
  FWD(UpdateTemplate, (tagQKTEMPLATExV2 * *a, const tagQKTEMPLATExV2* b, const tagQKTEMPLATExV2* c, DWORD d),
      (a, b, c, d))
  FWD(GetTemplateInfo, (const tagQKTEMPLATExV2* a, void* b, DWORD c, QKFIO_TEMPLATE_INFO d), (a, b, c, d))
  FWD(GetPageCounts, (DWORD * a, INT* b, ULONGLONG* c), (a, b, c))
  FWD(CreatePropertyPage, (DWORD a, IUnknown** b), (a, b))
  FWD(PreparePages, (HWND a), (a))
  FWD(Op24, (), ())
  FWD(Op25, (ULONG_PTR a), (a))
  FWD(GetPluginStatus, (HRESULT * a, BSTR* b), (a, b))
};

class ReadFileBlanket final : public Blanket<IQkReadFile> {
 public:
  using Blanket::Blanket;
  // Answered from the parent, so the caller gets the existing class Blanket and not a second
  // wrapper.
  STDMETHOD(GetFileClass)(IQkReadFileClass** cls) override {
    return AskOf(parent_, qk_iid<IQkReadFileClass>(), reinterpret_cast<void**>(cls));
  }
  FWD(Op4, (ULONG_PTR a, DWORD b, DWORD c, ULONG_PTR d, ULONG_PTR e), (a, b, c, d, e))
  FWD(GetStreamString, (LPWSTR a, DWORD b, DWORD c, DWORD d), (a, b, c, d))
  FWD(Op6, (ULONG_PTR a, DWORD b, DWORD c, ULONG_PTR d, ULONG_PTR e), (a, b, c, d, e))
  FWD(GetStreamData, (void* a, DWORD b, DWORD c, DWORD d), (a, b, c, d))
  STDMETHOD(Op8)(IQkReadFile** file) override {
    auto* p = Ptr();
    // The new file belongs to the same class, so it gets this file's parent and not this file.
    return p ? Wrap(p->Op8(file), file, parent_) : E_FAIL;
  }
  FWD(CloseFileHandle, (), ())
  FWD(GetFileHandleState, (), ())
  FWD(ReopenFileHandle, (DWORD a, DWORD b), (a, b))
  FWD(Op12, (ULONG_PTR a), (a))
  FWD(GetFileName, (LPWSTR a, DWORD b), (a, b))
  FWD(GetDuration, (LONGLONG * a), (a))
  FWD(GetStreamCount, (DWORD * a), (a))
  FWD(Op16, (ULONG_PTR a), (a))
  FWD(GetStreamFormatInfo, (_QKFILESTREAMFORMATINFOv2 * a, DWORD b, DWORD c), (a, b, c))
  FWD(GetStreamInfo, (DWORD a, DWORD* b, DWORD* c), (a, b, c))
  FWD(Op19, (DWORD a, DWORD b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e), (a, b, c, d, e))
  STDMETHOD(GetStream)(IQkReadStream** stream, DWORD a, DWORD b, DWORD c, ULONG_PTR d) override {
    auto* p = Ptr();
    // The file becomes the stream's parent, the first of the two steps Grandparent takes.
    return p ? Wrap(p->GetStream(stream, a, b, c, d), stream, Self()) : E_FAIL;
  }
  FWD(Op21, (DWORD a, DWORD b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e), (a, b, c, d, e))
  STDMETHOD(GetMeta)(IQkReadMeta** meta) override {
    auto* p = Ptr();
    // The metadata Blanket has no method that asks a parent, so none is given.
    return p ? Wrap(p->GetMeta(meta), meta, nullptr) : E_FAIL;
  }
  FWD(Op23, (ULONG_PTR a, DWORD b, DWORD c, ULONG_PTR d, ULONG_PTR e), (a, b, c, d, e))
};

class RenderFileBlanket final : public Blanket<IQkRenderFile> {
 public:
  using Blanket::Blanket;
  STDMETHOD(GetFileClass)(IQkRenderFileClass** cls) override {
    return AskOf(parent_, qk_iid<IQkRenderFileClass>(), reinterpret_cast<void**>(cls));
  }
  FWD(Op4, (), ())
  FWD(Op5, (), ())
  FWD(Op6, (DWORD a, DWORD b), (a, b))
  FWD(Op7, (ULONG_PTR a), (a))
  FWD(Op8, (ULONG_PTR a, DWORD b), (a, b))
  FWD(Op9, (ULONG_PTR a), (a))
  FWD(Op10, (ULONG_PTR a, DWORD b, DWORD c, ULONG_PTR d, ULONG_PTR e), (a, b, c, d, e))
  FWD(Op11, (ULONG_PTR a, DWORD b), (a, b))
  FWD(Op12, (ULONG_PTR a, DWORD b), (a, b))
  FWD(Op13, (ULONG_PTR a), (a))
  FWD(Op14, (ULONG_PTR a, DWORD b), (a, b))
  FWD(Op15, (ULONG_PTR a), (a))
  FWD(Op16, (ULONG_PTR a), (a))
  FWD(Op17, (DWORD a, DWORD b), (a, b))
};

// Slots 3 to 10, shared by the four stream Blankets.
template <class I>
class StreamBlanket : public Blanket<I> {
 public:
  using Blanket<I>::Blanket;
  // Goes through the file to its class; without a grandparent the answer is E_FAIL.
  STDMETHOD(GetFileClass)(IQkReadFileClass** cls) override {
    return this->AskOf(this->Grandparent(), qk_iid<IQkReadFileClass>(), reinterpret_cast<void**>(cls));
  }
  FWD(Op4, (ULONG_PTR a), (a))
  FWD(Op5, (DWORD * a), (a))
  FWD(Op6, (DWORD * a, DWORD* b, DWORD* c), (a, b, c))
  FWD(GetDuration, (LONGLONG * a), (a))
  FWD(Op8, (LONGLONG * a), (a))
  FWD(Op9, (DWORD a), (a))
  FWD(Op10, (), ())
};

class ReadStreamBlanket final : public StreamBlanket<IQkReadStream> {
 public:
  using StreamBlanket::StreamBlanket;
};

class ReadAudioStreamBlanket final : public StreamBlanket<IQkReadAudioStream> {
 public:
  using StreamBlanket::StreamBlanket;
  FWD(GetLength, (LONGLONG * a), (a))
  FWD(GetBlockAlign, (DWORD * a), (a))
  FWD(GetFormatInfo, (_QKFILESTREAMFORMATINFOv2 * a), (a))
  FWD(GetFormatInfo2, (_QKFILESTREAMFORMATINFOv2 * a), (a))
  FWD(SetFormatInfo, (const _QKFILESTREAMFORMATINFOv2* a), (a))
  STDMETHOD(Read)(LONGLONG position, _qkmemorytoken* buffer, DWORD count, DWORD* done) override {
    auto* p = Ptr();
    if (!p) return E_FAIL;
    // The lambda runs before WithBuffer returns, so capturing the arguments by reference is sound.
    // Only the token is replaced; position, count and done go through as given.
    return WithBuffer(buffer, [&](_qkmemorytoken* t) { return p->Read(position, t, count, done); });
  }
  FWD(Op17, (ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e), (a, b, c, d, e))
  FWD(Op18, (ULONG_PTR a), (a))
};

class ReadVideoStreamBlanket final : public StreamBlanket<IQkReadVideoStream> {
 public:
  using StreamBlanket::StreamBlanket;
  FWD(Op11, (ULONG_PTR a), (a))
  FWD(GetFormatInfo, (_QKFILESTREAMFORMATINFOv2 * a), (a))
  FWD(Op13, (ULONG_PTR a), (a))
  FWD(Op14, (ULONG_PTR a), (a))
  FWD(Op15, (ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e), (a, b, c, d, e))
  FWD(Op16, (ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e), (a, b, c, d, e))
  STDMETHOD(ReadFrame)(ULONG_PTR a, ULONG_PTR b, _qkmemorytoken* buffer, ULONG_PTR d, ULONG_PTR e) override {
    auto* p = Ptr();
    if (!p) return E_FAIL;
    // As in the audio stream's Read, the buffer token alone is exchanged and the other arguments
    // are forwarded untouched.
    return WithBuffer(buffer, [&](_qkmemorytoken* t) { return p->ReadFrame(a, b, t, d, e); });
  }
  FWD(Op18, (ULONG_PTR a, ULONG_PTR b), (a, b))
  FWD(Op19, (ULONG_PTR a, ULONG_PTR b), (a, b))
  FWD(Op20, (double a), (a))
  FWD(Op21, (ULONG_PTR a), (a))
  FWD(Op22, (ULONG_PTR a), (a))
};

class ReadTextStreamBlanket final : public StreamBlanket<IQkReadTextStream> {
 public:
  using StreamBlanket::StreamBlanket;
  FWD(Op11, (ULONG_PTR a, ULONG_PTR b, DWORD c, ULONG_PTR d, ULONG_PTR e), (a, b, c, d, e))
};

class ReadMetaBlanket final : public Blanket<IQkReadMeta> {
 public:
  using Blanket::Blanket;
  // The IStream pointers go to the caller as the plug-in's interface returned them, without a
  // Blanket.
  FWD(GetCuesStream, (IStream * *a), (a))
  FWD(GetType2Stream, (IStream * *a), (a))
  FWD(Op5, (ULONGLONG a), (a))
  FWD(Op6, (DWORD a, LONGLONG b, DWORD c), (a, b, c))
  FWD(GetSummaryStream, (IStream * *a), (a))
};

class ReadProjectLinkMetaBlanket final : public Blanket<IQkReadProjectLinkMeta> {
 public:
  using Blanket::Blanket;
  FWD(GetSplpStream, (IStream * *a), (a))
  FWD(GetSpclStream, (IStream * *a), (a))
  FWD(GetSprgStream, (IStream * *a), (a))
  FWD(GetSrtnStream, (IStream * *a), (a))
  FWD(GetSrtdStream, (IStream * *a), (a))
  FWD(GetSratStream, (IStream * *a), (a))
  FWD(GetSpemStream, (IStream * *a), (a))
  FWD(GetSpcaStream, (IStream * *a), (a))
  FWD(GetSpccStream, (IStream * *a), (a))
};
#undef FWD

// Exchanges the reference in *object for one to a new Blanket. The incoming reference is used up
// on success and on failure alike, so the caller must not release it again.
template <class B>
HRESULT Make(REFIID iid, IUnknown** object, IUnknown* outer, IUnknown* parent, DWORD flags, const IID* outerBase) {
  B* b = new (std::nothrow) B(outer, parent, flags, outerBase);
  IUnknown* incoming = *object;
  if (!b) {
    *object = nullptr;
    // The caller's only pointer has just been overwritten with null, so the reference has to be
    // dropped here.
    incoming->Release();
    return E_OUTOFMEMORY;
  }
  b->Init(incoming, iid);  // without a table the cookie stays 0 and calls fail with E_FAIL
  incoming->Release();     // the registration holds the plug-in's object
  *object = b->AsUnknown();
  return S_OK;
}

}  // namespace

// Chooses the Blanket by interface ID. *object must already be the pointer of the interface iid,
// since the Blanket registers it as such.
QK_API HRESULT QkFio_CreateBlanket(const IID& iid, IUnknown** object, IUnknown* outer, IUnknown* parent, DWORD flags) {
  // A null object gets the same code as a failed allocation.
  if (!object || !*object) return E_OUTOFMEMORY;
  const IID& stream = qk_iid<IQkReadStream>();
  if (iid == qk_iid<IQkReadFileClass>()) return Make<ReadFileClassBlanket>(iid, object, outer, parent, flags, nullptr);
  if (iid == qk_iid<IQkRenderFileClass>())
    return Make<RenderFileClassBlanket>(iid, object, outer, parent, flags, nullptr);
  if (iid == qk_iid<IQkReadFile>()) return Make<ReadFileBlanket>(iid, object, outer, parent, flags, nullptr);
  if (iid == qk_iid<IQkRenderFile>()) return Make<RenderFileBlanket>(iid, object, outer, parent, flags, nullptr);
  if (iid == stream) return Make<ReadStreamBlanket>(iid, object, outer, parent, flags, nullptr);
  // The audio, video and text streams name IQkReadStream as their outer base; with an outer given,
  // requests for it and for IUnknown go there.
  if (iid == qk_iid<IQkReadAudioStream>())
    return Make<ReadAudioStreamBlanket>(iid, object, outer, parent, flags, &stream);
  if (iid == qk_iid<IQkReadVideoStream>())
    return Make<ReadVideoStreamBlanket>(iid, object, outer, parent, flags, &stream);
  if (iid == qk_iid<IQkReadTextStream>())
    return Make<ReadTextStreamBlanket>(iid, object, outer, parent, flags, &stream);
  if (iid == IID_IQkReadMeta) return Make<ReadMetaBlanket>(iid, object, outer, parent, flags, nullptr);
  // The same arrangement for metadata, with IQkReadMeta as the base.
  if (iid == qk_iid<IQkReadProjectLinkMeta>())
    return Make<ReadProjectLinkMetaBlanket>(iid, object, outer, parent, flags, &IID_IQkReadMeta);
  // An interface without a Blanket class is no error: *object stays as it was, and the caller goes
  // on with the pointer it passed in.
  return S_OK;
}

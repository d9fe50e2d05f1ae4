// Wrappers ("Blankets") of the plug-in interfaces of objects that live in a surrogate process.
//
// A proxy of another process may only be used on the thread that received it, while hosts call
// readers and renderers from any thread. A Blanket implements the same interface, keeps the
// plug-in's interface registered in the global interface table, and on every call uses the proxy
// of the calling thread (fetched from the table the first time that thread calls). Buffers above
// the first 4 GiB travel through a page-file section; interfaces that a call hands out are wrapped
// in further Blankets.
#pragma once
#include "base/qkapi.h"
#include "base/qkresult.h"
#include "shared/filemng/qkfioplugin.h"

// A chained hash table from thread id to pointer, with caller-chosen buckets.
class QK_API CQkThreadIdMap {
 public:
  struct Node {
    DWORD key;
    void* value;
    Node* next;
  };
  struct Position {
    DWORD bucket;
    Node* node;
  };
  CQkThreadIdMap();
  ~CQkThreadIdMap();
  CQkThreadIdMap(const CQkThreadIdMap&) = delete;
  CQkThreadIdMap& operator=(const CQkThreadIdMap&) = delete;

  // n + 1 zero-filled buckets; E_OUTOFMEMORY leaves none.
  HRESULT Create(DWORD buckets);
  // At the head of the bucket's chain: E_FAIL (no table), E_INVALIDARG (bucket), QK_E_DUPLICATE,
  // E_OUTOFMEMORY.
  HRESULT Insert(DWORD key, DWORD bucket, void* value);
  // The value's address; the node moves to the head of its chain: E_FAIL, E_INVALIDARG,
  // QK_E_NOTFOUND.
  HRESULT Find(DWORD key, DWORD bucket, void*** value);
  void Clear();
  Position First() const;
  Position Next(Position p) const;
  static bool Equal(Position a, Position b) { return a.bucket == b.bucket && a.node == b.node; }
  static Position End() { return {0xFFFFFFFFu, nullptr}; }
  DWORD Count() const { return count_; }
  DWORD BucketCount() const { return bucketCount_; }

 private:
  DWORD valid_;
  DWORD count_;
  DWORD bucketCount_;
  Node** buckets_;
};
static_assert(sizeof(CQkThreadIdMap::Node) == 24);

// An interface registered in the global interface table, with each thread's own pointer.
class QK_API CQkGlobalInterfacePtr {
 public:
  CQkGlobalInterfacePtr();
  ~CQkGlobalInterfacePtr();
  CQkGlobalInterfacePtr(const CQkGlobalInterfacePtr&) = delete;
  CQkGlobalInterfacePtr& operator=(const CQkGlobalInterfacePtr&) = delete;

  // Registers p's iid. With the last-thread shortcut, the calling thread keeps p as its pointer
  // (the table's registration holds it); without, every thread fetches its own from the table.
  HRESULT Register(IUnknown* p, REFIID iid, BOOL lastThreadShortcut);
  // The calling thread's pointer (not counted for the caller: the holder keeps it); E_FAIL when
  // nothing is registered or the table refuses.
  HRESULT Get(void** p);
  // Releases every thread's pointer and revokes the registration.
  void Revoke();
  DWORD Cookie() const { return cookie_; }
  // Threads that hold a pointer of their own.
  DWORD ThreadCount() const { return map_.Count(); }

 private:
  DWORD cookie_;
  CQkThreadIdMap map_;
  CRITICAL_SECTION lock_;
  DWORD lastThread_;
  void* lastPointer_;
  IID iid_;
  BOOL shortcut_;
};

// Wraps *object (a pointer valid on the calling thread, one reference) for iid when iid is one of
// the ten plug-in interfaces; other iids leave *object as it is (S_OK). Flags bit 0: the plug-in's
// process reaches all of this process's memory (buffers go as they are).
QK_API HRESULT QkFio_CreateBlanket(const IID& iid, IUnknown** object, IUnknown* outer, IUnknown* parent, DWORD flags);

#define QKFIO_BLANKET_DIRECT 0x1u

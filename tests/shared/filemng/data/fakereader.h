// In-process fake reader classes for manager tests: each has a class id, an extension list, a
// merit, answers for the header check and the check by path, and notes every question in a shared
// log ("H:<name>" by header, "P:<name>" by path, "O:<name>" opened). A set of them becomes a
// plug-in list of loaded records that a manager takes with BuildEnumerators.
#pragma once
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shared/filemng/qkfiomanager.h"

namespace fiofake {

// Answers a file manager's questions from a script, so tests can check which readers it asks, in
// what order and which one opens a file. MakeList turns each ReaderScript into a Reader held by a
// loaded plug-in record; the manager's calls then reach that Reader, which notes them in the log
// and replies from its script. OpenFile hands out a File that remembers the moniker and share flag
// for the test to inspect. The readers share one log through a plain pointer, without a lock, so
// it must outlive them and be used by one thread at a time; a null log turns the notes off.
struct ReaderScript {
  std::string name;
  GUID clsid;
  std::u16string extensions;  // normalised form, e.g. u"*.wav;*.w64"
  HRESULT header = E_FAIL;     // answer of IdentifyFileHeader
  HRESULT path = E_FAIL;       // answer of IdentifyFile
  DWORD classFlags = 0;
  DWORD merit = 0;
  DWORD streams = 1;           // of the files it opens
  // When set, decides the header answer from the bytes.
  std::function<HRESULT(const BYTE*, DWORD)> judge = {};
};

// Minimal opened file: it knows its name and stream count, and it refuses the calls that would
// need real data. It starts with one reference, which belongs to whoever asked for it.
class File final : public IQkReadFile {
 public:
  File(DWORD streams, std::u16string moniker, BOOL share) : streams_(streams), moniker_(std::move(moniker)), share_(share) {}
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == qk_iid<IQkReadFile>()) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    // The count is kept in a local because the object may be gone by the time it is returned.
    const ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  STDMETHOD(GetFileClass)(IQkReadFileClass**) override { return E_NOTIMPL; }
  STDMETHOD(Op4)(ULONG_PTR, DWORD, DWORD, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetStreamString)(LPWSTR, DWORD, DWORD, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Op6)(ULONG_PTR, DWORD, DWORD, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetStreamData)(void*, DWORD, DWORD, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Op8)(IQkReadFile**) override { return E_NOTIMPL; }
  // No handle is kept, so the three handle calls succeed without doing anything.
  STDMETHOD(CloseFileHandle)() override { return S_OK; }
  STDMETHOD(GetFileHandleState)() override { return S_OK; }
  STDMETHOD(ReopenFileHandle)(DWORD, DWORD) override { return S_OK; }
  STDMETHOD(Op12)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetFileName)(LPWSTR path, DWORD size) override {
    if (!path || !size) return E_POINTER;
    // Cuts a long name instead of failing: with 10 characters and a size of 4, three are copied
    // and path[3] becomes the terminator.
    size_t n = std::min<size_t>(moniker_.size(), size - 1);
    std::memcpy(path, moniker_.data(), n * 2);
    path[n] = 0;
    return S_OK;
  }
  STDMETHOD(GetDuration)(LONGLONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetStreamCount)(DWORD* count) override { return count ? (*count = streams_, S_OK) : E_POINTER; }
  STDMETHOD(Op16)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetStreamFormatInfo)(_QKFILESTREAMFORMATINFOv2*, DWORD, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetStreamInfo)(DWORD, DWORD*, DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(Op19)(DWORD, DWORD, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetStream)(IQkReadStream**, DWORD, DWORD, DWORD, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op21)(DWORD, DWORD, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetMeta)(IQkReadMeta**) override { return E_NOTIMPL; }
  STDMETHOD(Op23)(ULONG_PTR, DWORD, DWORD, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  // Not part of the interface; a test has to hold the concrete type to read these two back.
  BOOL Share() const { return share_; }
  const std::u16string& Moniker() const { return moniker_; }

 private:
  std::atomic<ULONG> refs_{1};
  DWORD streams_;
  std::u16string moniker_;
  BOOL share_;
};

// Fake reader class whose replies come from its own copy of the script, so the script passed in
// may go away after construction.
class Reader final : public IQkReadFileClass {
 public:
  Reader(ReaderScript script, std::vector<std::string>* log) : script_(std::move(script)), log_(log) {}
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == qk_iid<IQkReadFileClass>()) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  STDMETHOD(SetClassIndex)(DWORD index) override { return index_ = index, S_OK; }
  STDMETHOD(GetClassIndex)(DWORD* index) override { return index ? (*index = index_, S_OK) : E_POINTER; }
  // The manager is stored without a reference, so it must outlive its use here. GetManager does
  // add one, which its caller has to release.
  STDMETHOD(SetManager)(IQkFileIOManager* m) override { return manager_ = m, S_OK; }
  STDMETHOD(GetManager)(IQkFileIOManager** m) override {
    if (!m) return E_POINTER;
    *m = manager_;
    if (manager_) manager_->AddRef();
    return manager_ ? S_OK : E_FAIL;
  }
  STDMETHOD(GetClassID)(GUID* id) override { return id ? (*id = script_.clsid, S_OK) : E_POINTER; }
  STDMETHOD(Op8)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetClassFlags)(DWORD* flags) override { return flags ? (*flags = script_.classFlags, S_OK) : E_POINTER; }
  STDMETHOD(GetRenderFileClass)(IQkRenderFileClass**) override { return E_NOTIMPL; }
  STDMETHOD(GetInfoStrings)(const DWORD* ids, DWORD count, BSTR* values) override {
    const std::u16string name(script_.name.begin(), script_.name.end());
    // One id gets the extension list and any other gets the reader's name. Each value is a new
    // BSTR for the caller to free.
    for (DWORD i = 0; i < count; ++i)
      values[i] = SysAllocString(ids[i] == QKFIO_INFO_EXTENSIONS ? script_.extensions.c_str() : name.c_str());
    return S_OK;
  }
  STDMETHOD(IdentifyFileHeader)(HANDLE, const BYTE* header, DWORD bytes, LPCWSTR) override {
    // Noted before the answer is worked out, so refusals appear in the log too.
    if (log_) log_->push_back("H:" + script_.name);
    // A judge function, when set, overrides the fixed header answer.
    return script_.judge ? script_.judge(header, bytes) : script_.header;
  }
  STDMETHOD(IdentifyFile)(LPCWSTR) override {
    if (log_) log_->push_back("P:" + script_.name);
    return script_.path;
  }
  STDMETHOD(Op14)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(OpenFile)(IQkReadFile** file, HANDLE, DWORD, LPCWSTR moniker, BOOL share) override {
    // Opening succeeds whatever the identify answers were. The handle is ignored, and a null
    // moniker becomes an empty name.
    if (log_) log_->push_back("O:" + script_.name);
    *file = new File(script_.streams, moniker ? moniker : u"", share);
    return S_OK;
  }
  STDMETHOD(Op16)() override { return E_NOTIMPL; }
  STDMETHOD(Op17)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetPluginStatus)(HRESULT* status, BSTR* message) override {
    if (status) *status = S_OK;
    if (message) *message = nullptr;
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  ReaderScript script_;
  std::vector<std::string>* log_;
  DWORD index_ = 0;
  IQkFileIOManager* manager_ = nullptr;
};

// Copies the string with its terminator into a malloc block of its own, so each record string can
// be freed separately.
inline LPWSTR Heap(const std::u16string& s) {
  auto* p = static_cast<LPWSTR>(malloc((s.size() + 1) * sizeof(WCHAR)));
  std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return p;
}

// A plug-in list of loaded reader records, one per script, in the given order (the enumerator then
// sorts them by rank; unknown class ids keep their order).
inline tQKLIST* MakeList(const std::vector<ReaderScript>& scripts, std::vector<std::string>* log) {
  tQKLIST* list = nullptr;
  // The items are pointers to records, not the records themselves, hence the item size of a
  // pointer.
  QkList_CreateExZ(&list, sizeof(void*), 0, 0, QKLIST_LOCKED);
  for (const ReaderScript& s : scripts) {
    // GPTR zeroes the block, so fields not set below are 0 or null.
    auto* r = static_cast<_QKFIO_PLUGIN_RECORD*>(GlobalAlloc(GPTR, sizeof(_QKFIO_PLUGIN_RECORD)));
    r->dwSize = QKFIO_PLUGIN_RECORD_SIZE;
    r->clsid = r->readerClsid = s.clsid;
    r->dwAccess = QKFIO_ACCESS_READER;
    r->dwFlags = QKFIO_PRF_NATIVE | QKFIO_PRF_FIRSTOFLIB;
    r->nSurrogateId = QKFIO_SURROGATE_NONE;
    r->dwMerit = s.merit;
    // The reader's first reference passes to the record; nothing here releases it.
    r->pReaderClass = new Reader(s, log);
    r->dwReaderState = QKFIO_CLASS_LOADED;
    r->pszReaderExtensions = Heap(s.extensions);
    r->pszDialogName = Heap(std::u16string(s.name.begin(), s.name.end()));
    // Stops one short of the array size, so the last character stays zero from the allocation and
    // ends even a cut name. Characters are widened one by one, which suits ASCII names.
    for (size_t i = 0; i < s.name.size() && i + 1 < QKFIO_RECORD_NAMECHARS; ++i) r->className[i] = s.name[i];
    // Inserting at the current item count appends, which keeps the order of the scripts.
    QkList_InsertList(list, list->itemCount, &r, 1);
  }
  return list;
}

// A GUID from a text "{...}".
inline GUID Id(const char16_t* text) {
  GUID g{};
  CLSIDFromString(text, &g);
  return g;
}

}  // namespace fiofake

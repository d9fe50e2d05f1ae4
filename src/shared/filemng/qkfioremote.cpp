// Proxies and stubs of the surrogate's interfaces (see qkfioremote.h).
#include "shared/filemng/qkfioremote.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "shared/filemng/qkfiodiscovery.h"
#include "shared/filemng/qkfiomanager.h"
#include "shared/filemng/qkfioplugin.h"

namespace {

// Limits of what crosses: longer texts, larger records and buffers are refused.
constexpr DWORD kMaxText = 32768;          // characters
constexpr DWORD kMaxRecord = 64u << 10;    // bytes of a format record or stream value
constexpr DWORD kMaxHeader = 1u << 20;     // bytes of an identification header
constexpr DWORD kMaxBuffer = 48u << 20;    // bytes of a read buffer
constexpr DWORD kMaxIds = 64;              // ids of GetInfoStrings
constexpr DWORD kMaxValues = 1024;         // setting values of Initialize
constexpr DWORD kNullText = 0xFFFFFFFFu;

// ---- the bytes of a request or an answer ------------------------------------------------------------
class Out {
 public:
  Out& U32(DWORD v) { return Raw(&v, 4); }
  Out& U64(ULONGLONG v) { return Raw(&v, 8); }
  Out& Guid(const GUID& g) { return Raw(&g, sizeof g); }
  Out& Str(LPCWSTR s) {
    if (!s) return U32(kNullText);
    DWORD n = 0;
    while (s[n] && n < kMaxText) ++n;
    U32(n);
    return Raw(s, n * 2);
  }
  Out& Raw(const void* p, size_t n) {
    auto* b = static_cast<const BYTE*>(p);
    bytes.insert(bytes.end(), b, b + n);
    return *this;
  }
  std::vector<BYTE> bytes;
};

// Reads what the other side sent; every read is checked against what is left, and a failed read
// leaves the reader failed.
class In {
 public:
  In(const BYTE* p, DWORD n) : p_(p), left_(p ? n : 0) {}
  bool U32(DWORD* v) { return Raw(v, 4); }
  bool I32(INT* v) { return Raw(v, 4); }
  bool U64(ULONGLONG* v) { return Raw(v, 8); }
  bool I64(LONGLONG* v) { return Raw(v, 8); }
  bool Guid(GUID* g) { return Raw(g, sizeof *g); }
  // A text of at most `max` characters; *isNull for a null text.
  bool Str(std::u16string* s, DWORD max, bool* isNull = nullptr) {
    DWORD n = 0;
    if (!U32(&n)) return false;
    if (isNull) *isNull = n == kNullText;
    if (n == kNullText) {
      s->clear();
      return isNull != nullptr || Broken();
    }
    if (n > max || n > left_ / 2) return Broken();
    s->resize(n);
    return Raw(s->data(), size_t(n) * 2);
  }
  bool Raw(void* out, size_t n) {
    if (!ok_ || n > left_) return Broken();
    std::memcpy(out, p_, n);
    p_ += n;
    left_ -= DWORD(n);
    return true;
  }
  const BYTE* Take(DWORD n) {
    if (!ok_ || n > left_) return Broken(), nullptr;
    const BYTE* at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }
  bool Done() const { return ok_ && left_ == 0; }
  bool Broken() { return ok_ = false; }

 private:
  const BYTE* p_;
  DWORD left_;
  bool ok_ = true;
};

// ---- the transport ------------------------------------------------------------------------------------
qk::FioRemoteTransport g_platform{QkPlat_RpcCall, QkPlat_RpcUnmarshal, QkPlat_RpcQueryInterface, QkPlat_RpcRelease};
std::atomic<const qk::FioRemoteTransport*> g_transport{&g_platform};
const qk::FioRemoteTransport& Wire() { return *g_transport.load(); }

// A private interface of the proxies: the server behind them.
struct IQkFioRemote : IUnknown {
  STDMETHOD_(DWORD, ServerProcessId)() PURE;
};
// {9C5E2D41-7A13-4F0B-8E6C-3B1D5A7F2E90}
constexpr IID kRemoteIid = {0x9C5E2D41, 0x7A13, 0x4F0B, {0x8E, 0x6C, 0x3B, 0x1D, 0x5A, 0x7F, 0x2E, 0x90}};

// What every proxy has: the reference, the count, the call and the unpacking of an answer.
template <class Itf>
class Proxy : public Itf, public IQkFioRemote {
 public:
  using Base = Itf;
  Proxy(HQKRPCREF ref, const IID& iid) : ref_(ref), iid_(iid) {}
  virtual ~Proxy() { Wire().release(ref_); }
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == kRemoteIid) {
      *ppv = static_cast<IQkFioRemote*>(this);
    } else if (riid == IID_IUnknown || riid == iid_ || Also(riid)) {
      *ppv = static_cast<Itf*>(this);
    } else {
      return Wire().query(ref_, riid, ppv);
    }
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  STDMETHOD_(DWORD, ServerProcessId)() override { return QkPlat_RpcServerProcessId(ref_); }

 protected:
  virtual bool Also(REFIID) { return false; }
  // One call: the answer is handed to `read`, which must take all of it; a failure of the
  // object's own comes back with no answer to read.
  template <class Read>
  HRESULT Call(DWORD method, const Out& request, Read read) {
    BYTE* reply = nullptr;
    DWORD size = 0;
    HRESULT hr = Wire().call(ref_, method, request.bytes.data(), DWORD(request.bytes.size()), &reply, &size);
    if (SUCCEEDED(hr) || size) {
      In in(reply, size);
      if (!read(in, hr) || !in.Done()) hr = RPC_E_INVALID_DATA;
    }
    QkPlat_RpcFree(reply);
    return hr;
  }
  HRESULT Call(DWORD method, const Out& request) {
    return Call(method, request, [](In&, HRESULT) { return true; });
  }
  // An object in the answer, as a proxy of `iid`.
  HRESULT Object(In& in, REFIID iid, void** out) {
    DWORD id = 0;
    if (!in.U32(&id)) return RPC_E_INVALID_DATA;
    return Wire().unmarshal(ref_, id, iid, out);
  }
  HRESULT ObjectCall(DWORD method, const Out& request, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    HRESULT made = S_OK;
    HRESULT hr = Call(method, request, [&](In& in, HRESULT r) {
      if (FAILED(r)) return true;
      made = Object(in, iid, out);
      return made != RPC_E_INVALID_DATA;
    });
    if (SUCCEEDED(hr) && FAILED(made)) hr = made;
    if (FAILED(hr) && *out) {
      static_cast<IUnknown*>(*out)->Release();
      *out = nullptr;
    }
    return hr;
  }
  // A 32- or 64-bit value in the answer, written when the caller gave a place for it.
  template <class V>
  HRESULT ValueCall(DWORD method, const Out& request, V* value) {
    return Call(method, request, [&](In& in, HRESULT r) {
      if (FAILED(r)) return true;
      V v{};
      if (!in.Raw(&v, sizeof v)) return false;
      if (value) *value = v;
      return true;
    });
  }
  // A text of at most size - 1 characters into the caller's buffer.
  HRESULT TextCall(DWORD method, const Out& request, LPWSTR text, DWORD size) {
    return Call(method, request, [&](In& in, HRESULT r) {
      if (FAILED(r)) return true;
      std::u16string s;
      if (!in.Str(&s, size - 1)) return false;
      std::memcpy(text, s.data(), s.size() * 2);
      text[s.size()] = 0;
      return true;
    });
  }
  // A record of exactly `size` bytes into the caller's.
  HRESULT RecordCall(DWORD method, const Out& request, void* record, DWORD size) {
    return Call(method, request, [&](In& in, HRESULT r) { return FAILED(r) || in.Raw(record, size); });
  }
  // A stream format record filled from the answer keeps the caller's size field: the caller's
  // block is only that large, and its next call sends the record by that size.
  HRESULT FormatRecordCall(DWORD method, const Out& request, _QKFILESTREAMFORMATINFOv2* info, DWORD size) {
    const DWORD callerSize = info->dwSize;
    const HRESULT hr = RecordCall(method, request, info, size);
    info->dwSize = callerSize;
    return hr;
  }

  HQKRPCREF ref_;
  IID iid_;
  std::atomic<ULONG> refs_{1};
};

// The size of a stream format record as the caller gave it.
DWORD RecordSize(const _QKFILESTREAMFORMATINFOv2* info) { return std::max(info->dwSize, QKFILESTREAMFORMATINFO_SIZE); }

// ---- proxies ----------------------------------------------------------------------------------------------
class SurrogateProxy final : public Proxy<IQkDudoDEDarazavid> {
 public:
  using Proxy::Proxy;
  STDMETHOD(Op3)() override { return E_NOTIMPL; }
  STDMETHOD(CreateObject)(LPCWSTR path, REFCLSID clsid, REFIID iid, void** out) override {
    return ObjectCall(4, Out().Str(path).Guid(clsid).Guid(iid), iid, out);
  }
  STDMETHOD(CloseDuplicatedHandle)(ULONGLONG handle) override { return Call(5, Out().U64(handle)); }
  STDMETHOD(Initialize)(DWORD flags, ULONGLONG mask, const DWORD* values, DWORD count, LPCWSTR host,
                        LPCWSTR app) override {
    if ((count && !values) || count > kMaxValues) return E_INVALIDARG;
    Out o;
    o.U32(flags).U64(mask).U32(count).Raw(values, size_t(count) * 4).Str(host).Str(app);
    return Call(6, o);
  }
  STDMETHOD(AddPlugin)(LPCWSTR path) override { return Call(7, Out().Str(path)); }
  STDMETHOD(EndInitialize)() override { return Call(8, Out()); }
  STDMETHOD(EditTemplate)(HWND, IQkRenderFileClass*, const tagQKTEMPLATExV2*, const void*, DWORD*, IStream*,
                          const tagQKTEMPLATExV2*, tagQKTEMPLATExV2** chosen) override {
    if (chosen) *chosen = nullptr;
    return E_NOTIMPL;  // a window and objects of this process do not cross
  }
};

class PluginInfoProxy final : public Proxy<IQkFIOPluginInfo> {
 public:
  using Proxy::Proxy;
  STDMETHOD(Op3)() override { return E_NOTIMPL; }
  STDMETHOD(GetClassCount)(INT* count) override { return ValueCall(4, Out(), count); }
  STDMETHOD(GetClassInfo)(INT index, GUID* clsid, LPWSTR name, DWORD capacity, DWORD* access, DWORD* streamType,
                          DWORD* v1, DWORD* v2, DWORD* v3, DWORD* v4, DWORD* v5, DWORD* classFlags) override {
    DWORD* values[7] = {access, streamType, v1, v2, v3, v4, v5};
    if (capacity > kMaxText || (capacity && !name)) return E_INVALIDARG;
    DWORD given = (clsid ? 1u : 0u) | (classFlags ? 2u : 0u);
    for (int i = 0; i < 7; ++i) given |= values[i] ? 4u << i : 0u;
    return Call(5, Out().U32(DWORD(index)).U32(capacity).U32(given), [&](In& in, HRESULT r) {
      if (FAILED(r)) return true;
      GUID id{};
      DWORD v[8] = {};
      std::u16string text;
      if (!in.Guid(&id) || !in.Str(&text, capacity ? capacity - 1 : 0) || !in.Raw(v, sizeof v)) return false;
      if (clsid) *clsid = id;
      if (capacity) {
        std::memcpy(name, text.data(), text.size() * 2);
        name[text.size()] = 0;
      }
      for (int i = 0; i < 7; ++i)
        if (values[i]) *values[i] = v[i];
      if (classFlags) *classFlags = v[7];
      return true;
    });
  }
};

class ReaderClassProxy final : public Proxy<IQkReadFileClass> {
 public:
  using Proxy::Proxy;
  STDMETHOD(SetClassIndex)(DWORD index) override { return Call(3, Out().U32(index)); }
  STDMETHOD(GetClassIndex)(DWORD* index) override { return index ? ValueCall(4, Out(), index) : E_POINTER; }
  STDMETHOD(SetManager)(IQkFileIOManager*) override { return E_NOTIMPL; }
  STDMETHOD(GetManager)(IQkFileIOManager** m) override { return m ? (*m = nullptr, E_NOTIMPL) : E_POINTER; }
  STDMETHOD(GetClassID)(GUID* clsid) override { return clsid ? ValueCall(7, Out(), clsid) : E_POINTER; }
  STDMETHOD(Op8)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetClassFlags)(DWORD* flags) override { return flags ? ValueCall(9, Out(), flags) : E_POINTER; }
  STDMETHOD(GetRenderFileClass)(IQkRenderFileClass** cls) override {
    return cls ? (*cls = nullptr, E_NOTIMPL) : E_POINTER;  // renderers do not cross
  }
  STDMETHOD(GetInfoStrings)(const DWORD* ids, DWORD count, BSTR* values) override {
    if (!ids || !values) return E_POINTER;
    if (count > kMaxIds) return E_INVALIDARG;
    for (DWORD i = 0; i < count; ++i) values[i] = nullptr;
    std::vector<BSTR> got;
    HRESULT hr = Call(11, Out().U32(count).Raw(ids, size_t(count) * 4), [&](In& in, HRESULT r) {
      if (FAILED(r)) return true;
      for (DWORD i = 0; i < count; ++i) {
        std::u16string s;
        bool isNull = false;
        if (!in.Str(&s, kMaxText, &isNull)) return false;
        got.push_back(isNull ? nullptr : SysAllocStringLen(s.data(), UINT(s.size())));
      }
      return true;
    });
    if (SUCCEEDED(hr) && got.size() == count)
      for (DWORD i = 0; i < count; ++i) values[i] = got[i];
    else
      for (BSTR b : got) SysFreeString(b);
    return hr;
  }
  STDMETHOD(IdentifyFileHeader)(HANDLE file, const BYTE* header, DWORD bytes, LPCWSTR extension) override {
    if (bytes > kMaxHeader || (bytes && !header)) return E_INVALIDARG;
    Out o;
    o.U64(ULONGLONG(ULONG_PTR(file))).U32(header ? bytes : kNullText).Raw(header, header ? bytes : 0).Str(extension);
    return Call(12, o);
  }
  STDMETHOD(IdentifyFile)(LPCWSTR path) override { return Call(13, Out().Str(path)); }
  STDMETHOD(Op14)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(OpenFile)(IQkReadFile** file, HANDLE handle, DWORD pid, LPCWSTR moniker, BOOL flag) override {
    Out o;
    o.U64(ULONGLONG(ULONG_PTR(handle))).U32(pid).Str(moniker).U32(DWORD(flag));
    return ObjectCall(15, o, qk_iid<IQkReadFile>(), reinterpret_cast<void**>(file));
  }
  STDMETHOD(Op16)() override { return E_NOTIMPL; }
  STDMETHOD(Op17)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetPluginStatus)(HRESULT* status, BSTR* message) override {
    if (!status) return E_POINTER;
    if (message) *message = nullptr;
    HRESULT hr = Call(18, Out().U32(message ? 1 : 0), [&](In& in, HRESULT r) {
      if (FAILED(r)) return true;
      INT s = 0;
      std::u16string text;
      bool isNull = false;
      if (!in.I32(&s) || !in.Str(&text, kMaxText, &isNull)) return false;
      *status = s;
      if (message && !isNull) *message = SysAllocStringLen(text.data(), UINT(text.size()));
      return true;
    });
    // An answer refused after its text was taken (bytes left over) hands out no text.
    if (FAILED(hr) && message && *message) {
      SysFreeString(*message);
      *message = nullptr;
    }
    return hr;
  }
};

class ReadFileProxy final : public Proxy<IQkReadFile> {
 public:
  using Proxy::Proxy;
  STDMETHOD(GetFileClass)(IQkReadFileClass** cls) override {
    return ObjectCall(3, Out(), qk_iid<IQkReadFileClass>(), reinterpret_cast<void**>(cls));
  }
  STDMETHOD(Op4)(ULONG_PTR, DWORD, DWORD, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetStreamString)(LPWSTR text, DWORD size, DWORD stream, DWORD id) override {
    if (!text || !size) return E_POINTER;
    if (size > kMaxText) return E_INVALIDARG;
    return TextCall(5, Out().U32(size).U32(stream).U32(id), text, size);
  }
  STDMETHOD(Op6)(ULONG_PTR, DWORD, DWORD, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetStreamData)(void* value, DWORD size, DWORD stream, DWORD id) override {
    if (!value) return E_POINTER;
    if (size > kMaxRecord) return E_INVALIDARG;
    return RecordCall(7, Out().U32(size).U32(stream).U32(id), value, size);
  }
  STDMETHOD(Op8)(IQkReadFile** file) override {
    return ObjectCall(8, Out(), qk_iid<IQkReadFile>(), reinterpret_cast<void**>(file));
  }
  STDMETHOD(CloseFileHandle)() override { return Call(9, Out()); }
  STDMETHOD(GetFileHandleState)() override { return Call(10, Out()); }
  STDMETHOD(ReopenFileHandle)(DWORD a, DWORD b) override { return Call(11, Out().U32(a).U32(b)); }
  STDMETHOD(Op12)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetFileName)(LPWSTR path, DWORD size) override {
    if (!path || !size) return E_POINTER;
    if (size > kMaxText) return E_INVALIDARG;
    return TextCall(13, Out().U32(size), path, size);
  }
  STDMETHOD(GetDuration)(LONGLONG* d) override { return d ? ValueCall(14, Out(), d) : E_POINTER; }
  STDMETHOD(GetStreamCount)(DWORD* n) override { return n ? ValueCall(15, Out(), n) : E_POINTER; }
  STDMETHOD(Op16)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetStreamFormatInfo)(_QKFILESTREAMFORMATINFOv2* info, DWORD stream, DWORD flag) override {
    if (!info) return E_POINTER;
    const DWORD size = RecordSize(info);
    if (size > kMaxRecord) return E_INVALIDARG;
    Out o;
    o.U32(stream).U32(flag).U32(size).Raw(info, std::min<DWORD>(info->dwSize, size));
    o.bytes.resize(12 + size);  // a record announced smaller than the form is sent at the form's size
    return FormatRecordCall(17, o, info, size);
  }
  STDMETHOD(GetStreamInfo)(DWORD stream, DWORD* type, DWORD* number) override {
    return Call(18, Out().U32(stream).U32((type ? 1 : 0) | (number ? 2 : 0)), [&](In& in, HRESULT r) {
      DWORD v[2];
      if (FAILED(r)) return true;
      if (!in.Raw(v, sizeof v)) return false;
      if (type) *type = v[0];
      if (number) *number = v[1];
      return true;
    });
  }
  STDMETHOD(Op19)(DWORD, DWORD, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetStream)(IQkReadStream** stream, DWORD a, DWORD b, DWORD c, ULONG_PTR d) override {
    return ObjectCall(20, Out().U32(a).U32(b).U32(c).U64(d), qk_iid<IQkReadStream>(), reinterpret_cast<void**>(stream));
  }
  STDMETHOD(Op21)(DWORD, DWORD, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetMeta)(IQkReadMeta** meta) override { return meta ? (*meta = nullptr, E_NOTIMPL) : E_POINTER; }
  STDMETHOD(Op23)(ULONG_PTR, DWORD, DWORD, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
};

// One proxy class for a plain stream and an audio stream: the audio slots of a plain stream's
// proxy are refused by its stub.
class StreamProxy final : public Proxy<IQkReadAudioStream> {
 public:
  using Proxy::Proxy;
  STDMETHOD(GetFileClass)(IQkReadFileClass** cls) override {
    return ObjectCall(3, Out(), qk_iid<IQkReadFileClass>(), reinterpret_cast<void**>(cls));
  }
  STDMETHOD(Op4)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op5)(DWORD* v) override { return v ? ValueCall(5, Out(), v) : E_POINTER; }
  STDMETHOD(Op6)(DWORD* a, DWORD* b, DWORD* c) override {
    return Call(6, Out(), [&](In& in, HRESULT r) {
      DWORD v[3];
      if (FAILED(r)) return true;
      if (!in.Raw(v, sizeof v)) return false;
      if (a) *a = v[0];
      if (b) *b = v[1];
      if (c) *c = v[2];
      return true;
    });
  }
  STDMETHOD(GetDuration)(LONGLONG* d) override { return d ? ValueCall(7, Out(), d) : E_INVALIDARG; }
  STDMETHOD(Op8)(LONGLONG* v) override { return v ? ValueCall(8, Out(), v) : E_POINTER; }
  STDMETHOD(Op9)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Op10)() override { return E_NOTIMPL; }
  STDMETHOD(GetLength)(LONGLONG* n) override { return ValueCall(11, Out(), n); }
  STDMETHOD(GetBlockAlign)(DWORD* b) override { return b ? ValueCall(12, Out(), b) : E_POINTER; }
  STDMETHOD(GetFormatInfo)(_QKFILESTREAMFORMATINFOv2* info) override { return FormatCall(13, info); }
  STDMETHOD(GetFormatInfo2)(_QKFILESTREAMFORMATINFOv2* info) override { return FormatCall(14, info); }
  STDMETHOD(SetFormatInfo)(const _QKFILESTREAMFORMATINFOv2* info) override {
    if (!info) return E_POINTER;
    const DWORD size = RecordSize(info);
    if (size > kMaxRecord) return E_INVALIDARG;
    Out o;
    o.U32(size).Raw(info, std::min<DWORD>(info->dwSize, size));
    o.bytes.resize(4 + size);
    return Call(15, o);
  }
  // The frames are read into the surrogate's memory and come back in the answer; they are copied
  // into the caller's buffer here, through the caller's own token.
  STDMETHOD(Read)(LONGLONG position, _qkmemorytoken* buffer, DWORD count, DWORD* done) override {
    if (!buffer || !done) return E_POINTER;
    *done = 0;
    if (buffer->cbData > kMaxBuffer) return E_INVALIDARG;
    const DWORD capacity = buffer->cbData;
    std::vector<BYTE> data;
    DWORD frames = 0;
    HRESULT hr = Call(16, Out().U64(ULONGLONG(position)).U32(count).U32(capacity), [&](In& in, HRESULT r) {
      DWORD n = 0;
      if (!in.U32(&frames) || !in.U32(&n) || n > capacity || frames > count) return false;
      const BYTE* p = in.Take(n);
      if (!p) return false;
      data.assign(p, p + n);
      return SUCCEEDED(r) || n == 0;
    });
    if (hr == RPC_E_INVALID_DATA || (FAILED(hr) && data.empty())) return hr;
    if (!data.empty()) {
      CMappingOfQkMemoryToken map(buffer, FILE_MAP_WRITE);
      void* to = map.Pointer();
      if (!to || map.DataSize() < LONGLONG(data.size())) return E_FAIL;
      std::memcpy(to, data.data(), data.size());
      map.Dispose();
    }
    *done = frames;
    return hr;
  }
  STDMETHOD(Op17)(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op18)(ULONG_PTR) override { return E_NOTIMPL; }

 protected:
  bool Also(REFIID riid) override {
    return iid_ == qk_iid<IQkReadAudioStream>() && riid == qk_iid<IQkReadStream>();
  }

 private:
  HRESULT FormatCall(DWORD method, _QKFILESTREAMFORMATINFOv2* info) {
    if (!info) return E_POINTER;
    const DWORD size = RecordSize(info);
    if (size > kMaxRecord) return E_INVALIDARG;
    Out o;
    o.U32(size).Raw(info, std::min<DWORD>(info->dwSize, size));
    o.bytes.resize(4 + size);
    return FormatRecordCall(method, o, info, size);
  }
};

template <class P>
HRESULT MakeProxyOf(HQKRPCREF ref, const IID& iid, void** ppv) {
  auto* p = new (std::nothrow) P(ref, iid);
  if (!p) {
    Wire().release(ref);
    return E_OUTOFMEMORY;
  }
  *ppv = static_cast<IUnknown*>(static_cast<typename P::Base*>(p));
  return S_OK;
}

// ---- stubs -----------------------------------------------------------------------------------------------
// Each reads the request whole (a malformed one gives E_INVALIDARG and nothing is called) and
// writes the answer in the order the proxy reads it.
struct Answer {
  HQKRPCREPLY reply;
  void Raw(const void* p, size_t n) { QkPlat_RpcWrite(reply, p, DWORD(n)); }
  void U32(DWORD v) { Raw(&v, 4); }
  void Str(LPCWSTR s, DWORD max = kMaxText) {
    if (!s) return U32(kNullText);
    DWORD n = 0;
    while (s[n] && n < max) ++n;
    U32(n);
    Raw(s, size_t(n) * 2);
  }
  BOOL Object(IUnknown* o, REFIID iid) {
    BOOL ok = QkPlat_RpcWriteObject(reply, o, iid);
    if (o) o->Release();
    return ok;
  }
};

// A text argument: a null text, or one terminated here.
bool ReadText(In& in, std::u16string* s, bool* isNull) { return in.Str(s, kMaxText, isNull); }
LPCWSTR TextArg(const std::u16string& s, bool isNull) { return isNull ? nullptr : s.c_str(); }

HRESULT SurrogateStub(IUnknown* object, DWORD method, const BYTE* request, DWORD size, HQKRPCREPLY reply) {
  auto* s = static_cast<IQkDudoDEDarazavid*>(object);
  In in(request, size);
  Answer out{reply};
  switch (method) {
    case 4: {
      std::u16string path;
      bool nullPath = false;
      GUID clsid, iid;
      if (!ReadText(in, &path, &nullPath) || !in.Guid(&clsid) || !in.Guid(&iid) || !in.Done()) return E_INVALIDARG;
      void* made = nullptr;
      HRESULT hr = s->CreateObject(TextArg(path, nullPath), clsid, iid, &made);
      if (SUCCEEDED(hr) && !made) hr = E_UNEXPECTED;
      if (FAILED(hr)) return hr;
      return out.Object(static_cast<IUnknown*>(made), iid) ? hr : E_NOINTERFACE;
    }
    case 5: {
      ULONGLONG h = 0;
      if (!in.U64(&h) || !in.Done()) return E_INVALIDARG;
      return s->CloseDuplicatedHandle(h);
    }
    case 6: {
      DWORD flags = 0, count = 0;
      ULONGLONG mask = 0;
      if (!in.U32(&flags) || !in.U64(&mask) || !in.U32(&count) || count > kMaxValues) return E_INVALIDARG;
      std::vector<DWORD> values(count);
      std::u16string host, app;
      bool nullHost = false, nullApp = false;
      if (!in.Raw(values.data(), size_t(count) * 4) || !ReadText(in, &host, &nullHost) || !ReadText(in, &app, &nullApp) ||
          !in.Done())
        return E_INVALIDARG;
      return s->Initialize(flags, mask, values.data(), count, TextArg(host, nullHost), TextArg(app, nullApp));
    }
    case 7: {
      std::u16string path;
      bool nullPath = false;
      if (!ReadText(in, &path, &nullPath) || !in.Done()) return E_INVALIDARG;
      return s->AddPlugin(TextArg(path, nullPath));
    }
    case 8:
      return in.Done() ? s->EndInitialize() : E_INVALIDARG;
    default:
      return E_NOTIMPL;
  }
}

HRESULT PluginInfoStub(IUnknown* object, DWORD method, const BYTE* request, DWORD size, HQKRPCREPLY reply) {
  auto* info = static_cast<IQkFIOPluginInfo*>(object);
  In in(request, size);
  Answer out{reply};
  if (method == 4) {
    if (!in.Done()) return E_INVALIDARG;
    INT n = 0;
    HRESULT hr = info->GetClassCount(&n);
    if (SUCCEEDED(hr)) out.U32(DWORD(n));
    return hr;
  }
  if (method != 5) return E_NOTIMPL;
  DWORD index = 0, capacity = 0, given = 0;
  if (!in.U32(&index) || !in.U32(&capacity) || !in.U32(&given) || !in.Done() || capacity > kMaxText)
    return E_INVALIDARG;
  GUID id{};
  std::vector<WCHAR> name(size_t(capacity) + 1, 0);
  DWORD v[8] = {};
  auto at = [&](int bit, DWORD* p) { return (given & (1u << bit)) ? p : nullptr; };
  HRESULT hr = info->GetClassInfo(INT(index), (given & 1) ? &id : nullptr, capacity ? name.data() : nullptr, capacity,
                                  at(2, &v[0]), at(3, &v[1]), at(4, &v[2]), at(5, &v[3]), at(6, &v[4]), at(7, &v[5]),
                                  at(8, &v[6]), at(1, &v[7]));
  if (SUCCEEDED(hr)) {
    out.Raw(&id, sizeof id);
    name[capacity] = 0;
    out.Str(name.data(), capacity ? capacity - 1 : 0);
    out.Raw(v, sizeof v);
  }
  return hr;
}

// A handle of the calling process (the manager's, which alone reaches this process) as one of this
// process; INVALID_HANDLE_VALUE when it cannot be had, so that the plug-in opens the file by name.
HANDLE PullHandle(ULONGLONG value, DWORD pid) {
  HANDLE h = HANDLE(ULONG_PTR(value));
  if (h == INVALID_HANDLE_VALUE || !h || pid == 0 || pid == GetCurrentProcessId()) return INVALID_HANDLE_VALUE;
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  if (!process) return INVALID_HANDLE_VALUE;
  HANDLE mine = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(process, h, GetCurrentProcess(), &mine, 0, FALSE, DUPLICATE_SAME_ACCESS)) mine = INVALID_HANDLE_VALUE;
  CloseHandle(process);
  return mine;
}

HRESULT ReaderClassStub(IUnknown* object, DWORD method, const BYTE* request, DWORD size, HQKRPCREPLY reply) {
  auto* cls = static_cast<IQkReadFileClass*>(object);
  In in(request, size);
  Answer out{reply};
  switch (method) {
    case 3: {
      DWORD index = 0;
      return in.U32(&index) && in.Done() ? cls->SetClassIndex(index) : E_INVALIDARG;
    }
    case 4:
    case 9: {
      if (!in.Done()) return E_INVALIDARG;
      DWORD v = 0;
      HRESULT hr = method == 4 ? cls->GetClassIndex(&v) : cls->GetClassFlags(&v);
      if (SUCCEEDED(hr)) out.U32(v);
      return hr;
    }
    case 7: {
      if (!in.Done()) return E_INVALIDARG;
      GUID id{};
      HRESULT hr = cls->GetClassID(&id);
      if (SUCCEEDED(hr)) out.Raw(&id, sizeof id);
      return hr;
    }
    case 11: {
      DWORD count = 0;
      if (!in.U32(&count) || count > kMaxIds) return E_INVALIDARG;
      std::vector<DWORD> ids(count);
      if (!in.Raw(ids.data(), size_t(count) * 4) || !in.Done()) return E_INVALIDARG;
      std::vector<BSTR> values(count, nullptr);
      HRESULT hr = cls->GetInfoStrings(ids.data(), count, values.data());
      for (BSTR b : values) {
        if (SUCCEEDED(hr)) out.Str(b);
        SysFreeString(b);
      }
      return hr;
    }
    case 12: {
      ULONGLONG h = 0;
      DWORD n = 0;
      std::u16string ext;
      bool nullExt = false;
      if (!in.U64(&h) || !in.U32(&n) || (n != kNullText && n > kMaxHeader)) return E_INVALIDARG;
      const BYTE* header = n == kNullText ? nullptr : in.Take(n);
      if ((n != kNullText && !header) || !ReadText(in, &ext, &nullExt) || !in.Done()) return E_INVALIDARG;
      // The handle was put into this process by the manager (a value of this process).
      return cls->IdentifyFileHeader(HANDLE(ULONG_PTR(h)), header, n == kNullText ? 0 : n, TextArg(ext, nullExt));
    }
    case 13: {
      std::u16string path;
      bool nullPath = false;
      return ReadText(in, &path, &nullPath) && in.Done() ? cls->IdentifyFile(TextArg(path, nullPath)) : E_INVALIDARG;
    }
    case 15: {
      ULONGLONG h = 0;
      DWORD pid = 0, flag = 0;
      std::u16string moniker;
      bool nullMoniker = false;
      if (!in.U64(&h) || !in.U32(&pid) || !ReadText(in, &moniker, &nullMoniker) || !in.U32(&flag) || !in.Done())
        return E_INVALIDARG;
      HANDLE mine = PullHandle(h, pid);
      IQkReadFile* file = nullptr;
      HRESULT hr = cls->OpenFile(&file, mine, GetCurrentProcessId(), TextArg(moniker, nullMoniker), BOOL(flag));
      if (mine != INVALID_HANDLE_VALUE) CloseHandle(mine);
      if (SUCCEEDED(hr) && !file) hr = E_UNEXPECTED;
      if (FAILED(hr)) return hr;
      return out.Object(file, qk_iid<IQkReadFile>()) ? hr : E_NOINTERFACE;
    }
    case 18: {
      DWORD wantMessage = 0;
      if (!in.U32(&wantMessage) || !in.Done()) return E_INVALIDARG;
      HRESULT status = S_OK;
      BSTR message = nullptr;
      HRESULT hr = cls->GetPluginStatus(&status, wantMessage ? &message : nullptr);
      if (SUCCEEDED(hr)) {
        out.U32(DWORD(status));
        out.Str(message);
      }
      SysFreeString(message);
      return hr;
    }
    default:
      return E_NOTIMPL;
  }
}

HRESULT ReadFileStub(IUnknown* object, DWORD method, const BYTE* request, DWORD size, HQKRPCREPLY reply) {
  auto* f = static_cast<IQkReadFile*>(object);
  In in(request, size);
  Answer out{reply};
  switch (method) {
    case 3: {
      if (!in.Done()) return E_INVALIDARG;
      IQkReadFileClass* cls = nullptr;
      HRESULT hr = f->GetFileClass(&cls);
      if (FAILED(hr)) return hr;
      return out.Object(cls, qk_iid<IQkReadFileClass>()) ? hr : E_NOINTERFACE;
    }
    case 5:
    case 13: {
      DWORD chars = 0, stream = 0, id = 0;
      if (!in.U32(&chars) || chars == 0 || chars > kMaxText) return E_INVALIDARG;
      if (method == 5 && (!in.U32(&stream) || !in.U32(&id))) return E_INVALIDARG;
      if (!in.Done()) return E_INVALIDARG;
      std::vector<WCHAR> text(size_t(chars) + 1, 0);
      HRESULT hr = method == 5 ? f->GetStreamString(text.data(), chars, stream, id) : f->GetFileName(text.data(), chars);
      text[chars - 1] = 0;
      if (SUCCEEDED(hr)) out.Str(text.data(), chars - 1);
      return hr;
    }
    case 7: {
      DWORD bytes = 0, stream = 0, id = 0;
      if (!in.U32(&bytes) || !in.U32(&stream) || !in.U32(&id) || !in.Done() || bytes > kMaxRecord) return E_INVALIDARG;
      std::vector<BYTE> value(std::max<DWORD>(bytes, 1), 0);
      HRESULT hr = f->GetStreamData(value.data(), bytes, stream, id);
      if (SUCCEEDED(hr)) out.Raw(value.data(), bytes);
      return hr;
    }
    case 8: {
      if (!in.Done()) return E_INVALIDARG;
      IQkReadFile* other = nullptr;
      HRESULT hr = f->Op8(&other);
      if (FAILED(hr)) {
        if (other) other->Release();
        return hr;
      }
      return out.Object(other, qk_iid<IQkReadFile>()) ? hr : E_NOINTERFACE;
    }
    case 9:
      return in.Done() ? f->CloseFileHandle() : E_INVALIDARG;
    case 10:
      return in.Done() ? f->GetFileHandleState() : E_INVALIDARG;
    case 11: {
      DWORD a = 0, b = 0;
      return in.U32(&a) && in.U32(&b) && in.Done() ? f->ReopenFileHandle(a, b) : E_INVALIDARG;
    }
    case 14:
    case 15: {
      if (!in.Done()) return E_INVALIDARG;
      LONGLONG d = 0;
      DWORD n = 0;
      HRESULT hr = method == 14 ? f->GetDuration(&d) : f->GetStreamCount(&n);
      if (SUCCEEDED(hr)) method == 14 ? out.Raw(&d, 8) : out.U32(n);
      return hr;
    }
    case 17: {
      DWORD stream = 0, flag = 0, bytes = 0;
      if (!in.U32(&stream) || !in.U32(&flag) || !in.U32(&bytes) || bytes < QKFILESTREAMFORMATINFO_SIZE ||
          bytes > kMaxRecord)
        return E_INVALIDARG;
      std::vector<BYTE> record(bytes);
      if (!in.Raw(record.data(), bytes) || !in.Done()) return E_INVALIDARG;
      auto* info = reinterpret_cast<_QKFILESTREAMFORMATINFOv2*>(record.data());
      if (info->dwSize > bytes) info->dwSize = bytes;  // the filler stays inside the record sent
      HRESULT hr = f->GetStreamFormatInfo(info, stream, flag);
      if (info->dwSize > bytes) info->dwSize = bytes;
      if (SUCCEEDED(hr)) out.Raw(record.data(), bytes);
      return hr;
    }
    case 18: {
      DWORD stream = 0, given = 0;
      if (!in.U32(&stream) || !in.U32(&given) || !in.Done()) return E_INVALIDARG;
      DWORD v[2] = {};
      HRESULT hr = f->GetStreamInfo(stream, (given & 1) ? &v[0] : nullptr, (given & 2) ? &v[1] : nullptr);
      if (SUCCEEDED(hr)) out.Raw(v, sizeof v);
      return hr;
    }
    case 20: {
      DWORD a = 0, b = 0, c = 0;
      ULONGLONG d = 0;
      if (!in.U32(&a) || !in.U32(&b) || !in.U32(&c) || !in.U64(&d) || !in.Done()) return E_INVALIDARG;
      IQkReadStream* stream = nullptr;
      HRESULT hr = f->GetStream(&stream, a, b, c, ULONG_PTR(d));
      if (SUCCEEDED(hr) && !stream) hr = E_UNEXPECTED;
      if (FAILED(hr)) return hr;
      return out.Object(stream, qk_iid<IQkReadStream>()) ? hr : E_NOINTERFACE;
    }
    default:
      return E_NOTIMPL;
  }
}

// A format record of the size the proxy sent, filled (or read) by the stream.
HRESULT FormatStub(IQkReadAudioStream* s, DWORD method, In& in, Answer& out) {
  DWORD bytes = 0;
  if (!in.U32(&bytes) || bytes < QKFILESTREAMFORMATINFO_SIZE || bytes > kMaxRecord) return E_INVALIDARG;
  std::vector<BYTE> record(bytes);
  if (!in.Raw(record.data(), bytes) || !in.Done()) return E_INVALIDARG;
  auto* info = reinterpret_cast<_QKFILESTREAMFORMATINFOv2*>(record.data());
  if (info->dwSize > bytes) info->dwSize = bytes;
  if (method == 15) return s->SetFormatInfo(info);
  HRESULT hr = method == 13 ? s->GetFormatInfo(info) : s->GetFormatInfo2(info);
  if (info->dwSize > bytes) info->dwSize = bytes;
  if (SUCCEEDED(hr)) out.Raw(record.data(), bytes);
  return hr;
}

HRESULT StreamStubFor(IUnknown* object, DWORD method, const BYTE* request, DWORD size, HQKRPCREPLY reply, bool audio) {
  auto* s = static_cast<IQkReadAudioStream*>(object);  // slots 3 to 10 are the same in both
  In in(request, size);
  Answer out{reply};
  if (method >= 11 && !audio) return E_NOTIMPL;
  switch (method) {
    case 3: {
      if (!in.Done()) return E_INVALIDARG;
      IQkReadFileClass* cls = nullptr;
      HRESULT hr = s->GetFileClass(&cls);
      if (FAILED(hr)) return hr;
      return out.Object(cls, qk_iid<IQkReadFileClass>()) ? hr : E_NOINTERFACE;
    }
    case 5:
    case 12: {
      if (!in.Done()) return E_INVALIDARG;
      DWORD v = 0;
      HRESULT hr = method == 5 ? s->Op5(&v) : s->GetBlockAlign(&v);
      if (SUCCEEDED(hr)) out.U32(v);
      return hr;
    }
    case 6: {
      if (!in.Done()) return E_INVALIDARG;
      DWORD v[3] = {};
      HRESULT hr = s->Op6(&v[0], &v[1], &v[2]);
      if (SUCCEEDED(hr)) out.Raw(v, sizeof v);
      return hr;
    }
    case 7:
    case 8:
    case 11: {
      if (!in.Done()) return E_INVALIDARG;
      LONGLONG v = 0;
      HRESULT hr = method == 7 ? s->GetDuration(&v) : method == 8 ? s->Op8(&v) : s->GetLength(&v);
      if (SUCCEEDED(hr)) out.Raw(&v, 8);
      return hr;
    }
    case 13:
    case 14:
    case 15:
      return FormatStub(s, method, in, out);
    case 16: {
      ULONGLONG position = 0;
      DWORD count = 0, capacity = 0;
      if (!in.U64(&position) || !in.U32(&count) || !in.U32(&capacity) || !in.Done() || capacity > kMaxBuffer)
        return E_INVALIDARG;
      // The plug-in fills a block of this process, described by a token of this process.
      std::vector<BYTE> data(std::max<DWORD>(capacity, 1), 0);
      _qkmemorytoken token{};
      token.hSection = INVALID_HANDLE_VALUE;
      token.pAddress = data.data();
      token.cbData = capacity;
      token.cbSection = capacity;
      token.dwKind = QKMEMORYTOKEN_MEMORY;
      token.dwProcessId = GetCurrentProcessId();
      DWORD done = 0;
      HRESULT hr = s->Read(LONGLONG(position), &token, count, &done);
      DWORD align = 0;
      DWORD n = capacity;
      if (SUCCEEDED(s->GetBlockAlign(&align)) && align && ULONGLONG(done) * align < n) n = done * align;
      if (FAILED(hr)) n = 0;
      out.U32(done);
      out.U32(n);
      out.Raw(data.data(), n);
      return hr;
    }
    default:
      return E_NOTIMPL;
  }
}
HRESULT StreamStub(IUnknown* o, DWORD m, const BYTE* r, DWORD n, HQKRPCREPLY a) { return StreamStubFor(o, m, r, n, a, false); }
HRESULT AudioStreamStub(IUnknown* o, DWORD m, const BYTE* r, DWORD n, HQKRPCREPLY a) { return StreamStubFor(o, m, r, n, a, true); }

// ---- the table ------------------------------------------------------------------------------------------------
HRESULT MakeSurrogate(HQKRPCREF r, void** p) { return MakeProxyOf<SurrogateProxy>(r, qk_iid<IQkDudoDEDarazavid>(), p); }
HRESULT MakePluginInfo(HQKRPCREF r, void** p) { return MakeProxyOf<PluginInfoProxy>(r, qk_iid<IQkFIOPluginInfo>(), p); }
HRESULT MakeReaderClass(HQKRPCREF r, void** p) { return MakeProxyOf<ReaderClassProxy>(r, qk_iid<IQkReadFileClass>(), p); }
HRESULT MakeReadFile(HQKRPCREF r, void** p) { return MakeProxyOf<ReadFileProxy>(r, qk_iid<IQkReadFile>(), p); }
HRESULT MakeStream(HQKRPCREF r, void** p) { return MakeProxyOf<StreamProxy>(r, qk_iid<IQkReadStream>(), p); }
HRESULT MakeAudioStream(HQKRPCREF r, void** p) { return MakeProxyOf<StreamProxy>(r, qk_iid<IQkReadAudioStream>(), p); }

struct Marshalled {
  IID iid;
  QKRPC_MAKEPROXY make;
  QKRPC_STUB stub;
};
const Marshalled* RemoteTable(size_t* n) {
  static const Marshalled table[] = {
      {qk_iid<IQkDudoDEDarazavid>(), MakeSurrogate, SurrogateStub},
      {qk_iid<IQkFIOPluginInfo>(), MakePluginInfo, PluginInfoStub},
      {qk_iid<IQkReadFileClass>(), MakeReaderClass, ReaderClassStub},
      {qk_iid<IQkReadFile>(), MakeReadFile, ReadFileStub},
      {qk_iid<IQkReadStream>(), MakeStream, StreamStub},
      {qk_iid<IQkReadAudioStream>(), MakeAudioStream, AudioStreamStub},
  };
  *n = sizeof table / sizeof table[0];
  return table;
}

}  // namespace

namespace qk {

void FioRegisterRemoting(bool on) {
  size_t n = 0;
  const Marshalled* t = RemoteTable(&n);
  for (size_t i = 0; i < n; ++i)
    QkPlat_RpcRegisterInterface(t[i].iid, on ? t[i].make : nullptr, on ? t[i].stub : nullptr);
}

DWORD FioRemoteServerProcessId(IUnknown* object) {
  IQkFioRemote* remote = nullptr;
  if (!object || FAILED(object->QueryInterface(kRemoteIid, reinterpret_cast<void**>(&remote))) || !remote) return 0;
  DWORD pid = remote->ServerProcessId();
  remote->Release();
  return pid;
}

void FioSetRemoteTransport(const FioRemoteTransport* transport) { g_transport = transport ? transport : &g_platform; }

HRESULT FioMakeRemoteProxy(REFIID iid, HQKRPCREF ref, void** ppv) {
  *ppv = nullptr;
  size_t n = 0;
  const Marshalled* t = RemoteTable(&n);
  for (size_t i = 0; i < n; ++i)
    if (t[i].iid == iid) return t[i].make(ref, ppv);
  Wire().release(ref);
  return E_NOINTERFACE;
}

}  // namespace qk

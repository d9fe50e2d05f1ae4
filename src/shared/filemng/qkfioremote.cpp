// Proxies and stubs of the surrogate's interfaces (see qkfioremote.h).
#include "shared/filemng/qkfioremote.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "formats/riff/qkmetastream.h"
#include "shared/filemng/qkfiodiscovery.h"
#include "shared/filemng/qkfiomanager.h"
#include "shared/filemng/qkfioplugin.h"
#include "shared/filemng/qkfiotempedit.h"
#include "shared/filemng/qkfiotemplate.h"
#include "shared/filemng/qkfiotemplfile.h"

namespace {

// Limits of what crosses: longer texts, larger records and buffers are refused.
constexpr DWORD kMaxText = 32768;          // characters
// Proxies test these limits before a call and stubs test them again on the request, so neither
// side allocates for a size it has not bounded. A limit changed here changes what both ends
// accept, so the two processes must be built with the same values.
constexpr DWORD kMaxRecord = 64u << 10;    // bytes of a format record or stream value
constexpr DWORD kMaxHeader = 1u << 20;     // bytes of an identification header
// 48 MiB is 50331648 bytes. It bounds one Read on a stream, and the proxy tests the capacity the
// caller's token announces against it before anything is sent.
constexpr DWORD kMaxBuffer = 48u << 20;    // bytes of a read buffer
constexpr DWORD kMaxIds = 64;              // ids of GetInfoStrings
constexpr DWORD kMaxValues = 1024;         // setting values of Initialize
constexpr DWORD kMaxStream = 48u << 20;    // bytes of a metadata stream
constexpr DWORD kMaxTemplate = 4u << 20;   // bytes of a render template
constexpr DWORD kMaxTemplates = 1024;      // templates of the editor's private list
constexpr DWORD kMaxNames = 256;           // colour-space names of the editor's page settings
// Stands where a length or count is expected and means null: a null text, a null buffer or an
// absent list. It lies above every limit in this list, so a real count that passed its check can
// never equal it. An empty text is sent as 0 and stays distinct from a null one.
constexpr DWORD kNullText = 0xFFFFFFFFu;

using Template = tagQKTEMPLATExV2;

// ---- the bytes of a request or an answer ------------------------------------------------------------
class Out {
 public:
  // Numbers are written as they lie in memory, with no byte swapping or padding, and In reads them
  // back the same way. Nothing in the bytes names a field or its type, so both ends must agree on
  // the order and the width of each one.
  Out& U32(DWORD v) { return Raw(&v, 4); }
  Out& U64(ULONGLONG v) { return Raw(&v, 8); }
  Out& Guid(const GUID& g) { return Raw(&g, sizeof g); }
  // A scalar argument, by its own size.
  template <class V>
  Out& Val(V v) {
    // Pointers and structures do not compile here, which keeps addresses from being sent by
    // accident. The width on the wire is that of the argument's declared type, so a proxy slot and
    // the interface method that Invoke reads for must declare the same types, or the stub's
    // exact-length check refuses the request.
    static_assert(std::is_arithmetic_v<V>);
    return Raw(&v, sizeof v);
  }
  // A render template (its Size bytes), or 0 for none; the caller checked it (TemplateFits).
  Out& Tmpl(const Template* t) {
    // 0 can stand for no template because ReadTemplate accepts no record smaller than
    // QKTEMPLATE_FIXEDSIZE. The size is sent ahead of the record and is also inside it, and the
    // receiver compares the two.
    if (!t) return U32(0);
    U32(t->Size);
    return Raw(t, t->Size);
  }
  Out& Str(LPCWSTR s) {
    // The count is in characters and no terminator is sent: the text "ab" becomes the number 2
    // followed by 4 bytes. Counting stops at kMaxText, so a longer text is cut there and still
    // passes the receiver's limit.
    if (!s) return U32(kNullText);
    DWORD n = 0;
    while (s[n] && n < kMaxText) ++n;
    U32(n);
    return Raw(s, n * 2);
  }
  Out& Raw(const void* p, size_t n) {
    // The bytes are copied at once, so the request does not depend on the caller's memory
    // afterwards. A null pointer with a length of 0 adds nothing, which the optional buffers and
    // value lists rely on.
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
  // The reader borrows the message and copies none of it, so the message must outlive the reader
  // and every pointer that Take returned. A null message counts as empty whatever length comes
  // with it.
  In(const BYTE* p, DWORD n) : p_(p), left_(p ? n : 0) {}
  bool U32(DWORD* v) { return Raw(v, 4); }
  bool I32(INT* v) { return Raw(v, 4); }
  bool U64(ULONGLONG* v) { return Raw(v, 8); }
  bool I64(LONGLONG* v) { return Raw(v, 8); }
  bool Guid(GUID* g) { return Raw(g, sizeof *g); }
  template <class V>
  bool Val(V* v) {
    static_assert(std::is_arithmetic_v<V>);
    return Raw(v, sizeof *v);
  }
  // A text of at most `max` characters; *isNull for a null text.
  bool Str(std::u16string* s, DWORD max, bool* isNull = nullptr) {
    DWORD n = 0;
    if (!U32(&n)) return false;
    if (isNull) *isNull = n == kNullText;
    if (n == kNullText) {
      s->clear();
      // A null text is an error for a caller that gave no isNull, because that caller could not
      // tell it from an empty one. EditTemplateStub reads colour-space names this way, so a null
      // name makes the request malformed.
      return isNull != nullptr || Broken();
    }
    // The length is compared with half of the bytes left before anything is allocated, so a forged
    // count cannot cause a large resize, and doubling it cannot overflow. With 7 bytes left, 7 / 2
    // is 3, so a count of 4, which needs 8 bytes, is refused.
    if (n > max || n > left_ / 2) return Broken();
    s->resize(n);
    return Raw(s->data(), size_t(n) * 2);
  }
  bool Raw(void* out, size_t n) {
    // Once a read has failed, all later ones fail too, even if enough bytes remain. That is why
    // callers can chain reads with || and test the outcome once. The length is compared at its
    // full width, so the narrowing below loses nothing.
    if (!ok_ || n > left_) return Broken();
    std::memcpy(out, p_, n);
    p_ += n;
    left_ -= DWORD(n);
    return true;
  }
  const BYTE* Take(DWORD n) {
    // Gives a pointer into the message instead of a copy, for blocks that are checked or copied
    // later. In a proxy it is valid only inside the read callback, since Call frees the reply
    // afterwards.
    if (!ok_ || n > left_) return Broken(), nullptr;
    const BYTE* at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }
  // Leftover bytes count as an error just as missing ones do. This is what catches a proxy and a
  // stub that disagree about a layout, for instance an extra field at the end.
  bool Done() const { return ok_ && left_ == 0; }
  // The assignment's value is false, so a failing read can return this call directly and mark the
  // reader in one step.
  bool Broken() { return ok_ = false; }

 private:
  const BYTE* p_;
  DWORD left_;
  bool ok_ = true;
};

// A template of this side that may cross: none, or one whose layout holds and that is not too large.
bool TemplateFits(const Template* t) { return !t || (t->Size <= kMaxTemplate && qk::FioTemplateLayoutOK(t, t->Size)); }

// A template that the other side sent: *out a new record (free) or null for none. S_OK,
// E_OUTOFMEMORY, or RPC_E_INVALID_DATA for one whose layout does not hold (the reader is broken).
HRESULT ReadTemplate(In& in, Template** out) {
  *out = nullptr;
  // Both a proxy reading an answer and a stub reading arguments come through here. The record is
  // built from the announced size, and the layout check runs on the private copy, so the message
  // cannot change between the check and the use.
  DWORD n = 0;
  if (!in.U32(&n)) return RPC_E_INVALID_DATA;
  if (n == 0) return S_OK;
  // The lower bound guarantees that the fixed part, with the Size field read below, is inside the
  // block. The upper bound is tested before the allocation.
  if (n < QKTEMPLATE_FIXEDSIZE || n > kMaxTemplate) return in.Broken(), RPC_E_INVALID_DATA;
  const BYTE* p = in.Take(n);
  if (!p) return RPC_E_INVALID_DATA;
  auto* t = static_cast<Template*>(calloc(1, n));
  // The template's bytes were already taken at this point, so the reader stays in step and is not
  // marked broken. TemplateCall and EditTemplate use this to report a lack of memory as itself and
  // not as a malformed answer.
  if (!t) return E_OUTOFMEMORY;
  std::memcpy(t, p, n);
  // The record's own Size must equal the number of bytes that came, because later code, Out::Tmpl
  // among it, trusts Size as the length of the block. A larger value would make such code read
  // past the allocation.
  if (t->Size != n || !qk::FioTemplateLayoutOK(t, n)) {
    free(t);
    in.Broken();
    return RPC_E_INVALID_DATA;
  }
  *out = t;
  return S_OK;
}

// A copy of bytes as a memory stream at `position`.
HRESULT StreamOfBytes(const BYTE* bytes, DWORD n, ULONGLONG position, IStream** out) {
  *out = nullptr;
  // With a null handle and TRUE the stream allocates its own global memory and frees it on its
  // last release, so the caller owns nothing but the stream reference.
  IStream* s = nullptr;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &s);
  if (FAILED(hr)) return hr;
  ULONG written = 0;
  // An empty stream skips the write. A write that reports success but stores fewer bytes than
  // asked is turned into E_OUTOFMEMORY, so a shortened copy is never handed out.
  if (n && (FAILED(hr = s->Write(bytes, n, &written)) || written != n)) {
    s->Release();
    return FAILED(hr) ? hr : E_OUTOFMEMORY;
  }
  LARGE_INTEGER at{};
  // Writing left the position at the end, so it has to be set again from the start. StreamCall has
  // already checked that the position is not greater than the length: a 100-byte stream may arrive
  // with a position of 0 to 100.
  at.QuadPart = LONGLONG(position);
  s->Seek(at, STREAM_SEEK_SET, nullptr);
  *out = s;
  return S_OK;
}

// ---- the transport ------------------------------------------------------------------------------------
qk::FioRemoteTransport g_platform{QkPlat_RpcCall,    QkPlat_RpcUnmarshal,       QkPlat_RpcQueryInterface,
                                  QkPlat_RpcRelease, QkPlat_RpcServerProcessId, QkPlat_RpcObjectId};
// Each proxy operation looks up the transport again, the release in the destructor included. If
// the transport is swapped while proxies exist, their references go to the new one, so a swap
// belongs before the first proxy is made.
std::atomic<const qk::FioRemoteTransport*> g_transport{&g_platform};
const qk::FioRemoteTransport& Wire() { return *g_transport.load(); }

// A private interface of the proxies: the server behind them.
struct IQkFioRemote : IUnknown {
  // Neither method makes a call through the stubs: both are answered by the transport from the
  // reference. Asking an object for this interface is also how the code tells a proxy from a local
  // object.
  STDMETHOD_(DWORD, ServerProcessId)() PURE;
  STDMETHOD_(DWORD, ObjectId)() PURE;  // the server's id of the object
};
// {9C5E2D41-7A13-4F0B-8E6C-3B1D5A7F2E90}
constexpr IID kRemoteIid = {0x9C5E2D41, 0x7A13, 0x4F0B, {0x8E, 0x6C, 0x3B, 0x1D, 0x5A, 0x7F, 0x2E, 0x90}};

// What every proxy has: the reference, the count, the call and the unpacking of an answer.
template <class Itf>
class Proxy : public Itf, public IQkFioRemote {
 public:
  using Base = Itf;
  // The proxy takes over the reference it is given and releases it once, in the destructor. The
  // interface id says which interface this object stands for, and QueryInterface and StreamProxy
  // decide by it.
  Proxy(HQKRPCREF ref, const IID& iid) : ref_(ref), iid_(iid) {}
  virtual ~Proxy() { Wire().release(ref_); }
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The proxy answers for its private interface, IUnknown and its own interface, and any other
    // request goes to the server through the transport, whose result is returned with no extra
    // AddRef here. Both bases derive from IUnknown, so each cast must name the base whose table
    // the caller expects.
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
    // The new count is kept in a local because the object, and refs_ with it, is gone once delete
    // has run.
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  STDMETHOD_(DWORD, ServerProcessId)() override { return Wire().serverProcessId(ref_); }
  STDMETHOD_(DWORD, ObjectId)() override { return Wire().objectId(ref_); }

 protected:
  // Lets a derived proxy answer for an interface that its own one extends, without a trip to the
  // server. StreamProxy uses it for the plain stream interface of an audio stream.
  virtual bool Also(REFIID) { return false; }
  // One call: the answer is handed to `read`, which must take all of it; a failure of the
  // object's own comes back with no answer to read.
  template <class Read>
  HRESULT Call(DWORD method, const Out& request, Read read) {
    BYTE* reply = nullptr;
    DWORD size = 0;
    HRESULT hr = Wire().call(ref_, method, request.bytes.data(), DWORD(request.bytes.size()), &reply, &size);
    // A success is always read, even with an empty reply, so that a missing answer is noticed. A
    // failure is read only when bytes came with it, as StreamStubFor sends for a failed Read. A
    // method that expects nothing on failure leaves such bytes unread and so ends with
    // RPC_E_INVALID_DATA.
    if (SUCCEEDED(hr) || size) {
      In in(reply, size);
      if (!read(in, hr) || !in.Done()) hr = RPC_E_INVALID_DATA;
    }
    // The reply ends here, after the callback has run. Callbacks must therefore copy whatever they
    // keep, as Read does into its vector and StreamCall into a new stream.
    QkPlat_RpcFree(reply);
    return hr;
  }
  HRESULT Call(DWORD method, const Out& request) {
    // For methods whose only result is the HRESULT. The callback takes nothing, so a reply with
    // even one byte in it fails the length check in Call.
    return Call(method, request, [](In&, HRESULT) { return true; });
  }
  // An object in the answer, as a proxy of `iid`.
  HRESULT Object(In& in, REFIID iid, void** out) {
    // Objects cross as a number that the server gave them. The transport turns that number into a
    // proxy for the wanted interface, using this proxy's reference to know which server is meant.
    DWORD id = 0;
    if (!in.U32(&id)) return RPC_E_INVALID_DATA;
    return Wire().unmarshal(ref_, id, iid, out);
  }
  HRESULT ObjectCall(DWORD method, const Out& request, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The outcome of making the proxy is kept apart from the outcome of the call. Only a truncated
    // answer may fail the callback. If the answer was well formed but no proxy could be made, the
    // callback succeeds and the transport's own error is reported below.
    HRESULT made = S_OK;
    HRESULT hr = Call(method, request, [&](In& in, HRESULT r) {
      if (FAILED(r)) return true;
      made = Object(in, iid, out);
      return made != RPC_E_INVALID_DATA;
    });
    if (SUCCEEDED(hr) && FAILED(made)) hr = made;
    // The proxy may already exist when Call finds leftover bytes and turns the result into a
    // failure. It is released here, so a failed call always leaves the caller with null and no
    // reference.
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
      // The value goes through a local, so a failed call or a short answer leaves the caller's
      // variable as it was. With a null place the bytes are still consumed, since Call would
      // otherwise see leftovers.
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
      // The bound leaves room for the terminator: a buffer of 4 accepts 3 characters and the zero
      // goes to index 3. A size of 0 would wrap around to a huge bound, which is why both callers
      // turn it away first.
      if (!in.Str(&s, size - 1)) return false;
      std::memcpy(text, s.data(), s.size() * 2);
      text[s.size()] = 0;
      return true;
    });
  }
  // A record of exactly `size` bytes into the caller's.
  HRESULT RecordCall(DWORD method, const Out& request, void* record, DWORD size) {
    // The size is checked from both sides: fewer bytes fail the read, and more fail the check in
    // Call that the answer was taken whole.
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
  // An operation whose arguments are values (the open slots among them): they cross as they are.
  template <class... Args>
  HRESULT Op(DWORD method, Args... args) {
    // The comma fold runs from left to right, so the arguments are written in slot order, the
    // order in which Invoke reads them. A ULONG_PTR crosses as a number only, and nothing it may
    // point to is carried along.
    Out o;
    (o.Val(args), ...);
    return Call(method, o);
  }
  // A template in the answer, as a new record of the caller's (free).
  HRESULT TemplateCall(DWORD method, const Out& request, Template** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The template stays in a local until the whole answer has been accepted. A failure noticed
    // later, such as leftover bytes, frees it, and the caller receives either a complete record
    // that it must free or null.
    Template* got = nullptr;
    HRESULT made = S_OK;
    HRESULT hr = Call(method, request, [&](In& in, HRESULT r) {
      if (FAILED(r)) return true;
      made = ReadTemplate(in, &got);
      return made != RPC_E_INVALID_DATA;
    });
    if (SUCCEEDED(hr) && FAILED(made)) hr = made;
    if (FAILED(hr)) {
      free(got);
      return hr;
    }
    *out = got;
    return hr;
  }
  // A stream in the answer (a copy of its bytes at its position), or none.
  HRESULT StreamCall(DWORD method, const Out& request, IStream** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    IStream* made = nullptr;
    HRESULT madeHr = S_OK;
    HRESULT hr = Call(method, request, [&](In& in, HRESULT r) {
      if (FAILED(r)) return true;
      // The answer is a flag, and for a present stream also the position, the length and the
      // bytes. A 100-byte stream at position 40 takes 4 + 8 + 4 + 100 = 116 bytes. A flag of 0
      // ends the answer, and the call then succeeds with a null stream.
      DWORD present = 0, n = 0;
      ULONGLONG position = 0;
      if (!in.U32(&present) || present > 1) return false;
      if (!present) return true;
      // The position is checked against the length here, because StreamOfBytes seeks to it without
      // another check. A position equal to the length is accepted and means the end of the stream.
      if (!in.U64(&position) || !in.U32(&n) || n > kMaxStream || position > n) return false;
      const BYTE* bytes = in.Take(n);
      if (!bytes) return false;
      // Failing to build the local copy does not make the answer malformed, so that error is kept
      // separately and replaces the result only after the call itself has succeeded.
      madeHr = StreamOfBytes(bytes, n, position, &made);
      return true;
    });
    if (SUCCEEDED(hr) && FAILED(madeHr)) hr = madeHr;
    if (FAILED(hr)) {
      if (made) made->Release();
      return hr;
    }
    *out = made;
    return hr;
  }
  // GetInfoStrings of both class interfaces.
  HRESULT InfoStringsCall(DWORD method, const DWORD* ids, DWORD count, BSTR* values) {
    if (!ids || !values) return E_POINTER;
    if (count > kMaxIds) return E_INVALIDARG;
    // All places are cleared before the call, so the caller may free each of them whatever the
    // outcome. The array must therefore hold no strings of its own on entry, as they would be
    // lost.
    for (DWORD i = 0; i < count; ++i) values[i] = nullptr;
    // The strings are collected apart from the caller's array. They are handed over together once
    // the whole answer has been accepted, or all freed together, so no partly filled array can
    // come out of a failed call.
    std::vector<BSTR> got;
    HRESULT hr = Call(method, Out().U32(count).Raw(ids, size_t(count) * 4), [&](In& in, HRESULT r) {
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
  // GetPluginStatus of both class interfaces.
  HRESULT StatusCall(DWORD method, HRESULT* status, BSTR* message) {
    if (!status) return E_POINTER;
    if (message) *message = nullptr;
    // The answer has a text field even when no message was asked for. StatusStub then writes a
    // null text, so the layout is the same in both cases. The status is data about the plug-in and
    // is separate from the result of the call itself.
    HRESULT hr = Call(method, Out().U32(message ? 1 : 0), [&](In& in, HRESULT r) {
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
  // The server's id of an object of the same server as this proxy (through any wrapper that
  // answers for the calling thread's proxy); E_INVALIDARG for an object of another process.
  HRESULT SameServerObjectId(IUnknown* object, DWORD* id) {
    *id = 0;
    IQkFioRemote* remote = nullptr;
    if (!object || FAILED(object->QueryInterface(kRemoteIid, reinterpret_cast<void**>(&remote))) || !remote)
      return E_INVALIDARG;
    // An id has a meaning only in the process that issued it. The same number from another server
    // could name a quite different object there, so the processes are compared before the id is
    // used, and 0 is taken as no id at all.
    const bool same = remote->ServerProcessId() == ServerProcessId();
    *id = remote->ObjectId();
    remote->Release();
    return same && *id ? S_OK : E_INVALIDARG;
  }

  // Owned by this object and passed to every transport call. It is set once in the constructor and
  // not changed afterwards.
  HQKRPCREF ref_;
  IID iid_;
  // Starts at 1 because MakeProxyOf hands the new object out without an AddRef: the first
  // reference is the caller's.
  std::atomic<ULONG> refs_{1};
};

// The size of a stream format record as the caller gave it.
DWORD RecordSize(const _QKFILESTREAMFORMATINFOv2* info) { return std::max(info->dwSize, QKFILESTREAMFORMATINFO_SIZE); }

// ---- proxies ----------------------------------------------------------------------------------------------
class SurrogateProxy final : public Proxy<IQkDudoDEDarazavid> {
 public:
  using Proxy::Proxy;
  // Answered here without a call, and SurrogateStub has no case for this slot either.
  STDMETHOD(Op3)() override { return E_NOTIMPL; }
  STDMETHOD(CreateObject)(LPCWSTR path, REFCLSID clsid, REFIID iid, void** out) override {
    // Method numbers are the slots of the interface, with 0 to 2 taken by IUnknown, so the second
    // method of the interface is 4. The stubs switch on the same numbers, and inserting a method
    // in the interface shifts every number after it. The interface id is sent for the surrogate to
    // ask for and is used again here for the proxy.
    return ObjectCall(4, Out().Str(path).Guid(clsid).Guid(iid), iid, out);
  }
  STDMETHOD(CloseDuplicatedHandle)(ULONGLONG handle) override { return Call(5, Out().U64(handle)); }
  STDMETHOD(Initialize)(DWORD flags, ULONGLONG mask, const DWORD* values, DWORD count, LPCWSTR host,
                        LPCWSTR app) override {
    // A null list is accepted only with a count of 0, since the bytes are copied straight from it
    // below. The limit is the one the stub applies before it allocates its own list.
    if ((count && !values) || count > kMaxValues) return E_INVALIDARG;
    Out o;
    o.U32(flags).U64(mask).U32(count).Raw(values, size_t(count) * 4).Str(host).Str(app);
    return Call(6, o);
  }
  STDMETHOD(AddPlugin)(LPCWSTR path) override { return Call(7, Out().Str(path)); }
  STDMETHOD(EndInitialize)() override { return Call(8, Out()); }
  // The surrogate runs the editor of one of its renderers: the request names the renderer by the
  // surrogate's id for it and carries the templates and settings as data; the owner window stays
  // here. The answer: the flags, then the chosen template.
  STDMETHOD(EditTemplate)(HWND, IQkRenderFileClass* renderer, const Template* project, const void* pageSettings,
                          DWORD* flags, IStream* privateTemplates, const Template* tmpl, Template** chosen) override {
    if (chosen) *chosen = nullptr;
    DWORD id = 0;
    // The renderer cannot be sent itself, so it must be a proxy whose object lives in this same
    // surrogate. A local renderer, or one from another process, gives E_INVALIDARG before any
    // call. The templates are checked here because Tmpl copies as many bytes as their Size says.
    if (FAILED(SameServerObjectId(renderer, &id)) || !TemplateFits(project) || !TemplateFits(tmpl)) return E_INVALIDARG;
    Out o;
    o.U32(id).Tmpl(project);
    HRESULT hr = PutPageSettings(o, pageSettings);
    if (SUCCEEDED(hr)) hr = PutPrivateTemplates(o, privateTemplates);
    if (FAILED(hr)) return hr;
    // Presence and value are both sent for the flags, so the request keeps one shape whether or
    // not the caller passed them. The last number tells the stub whether a chosen template is
    // wanted, and both sides then leave out the parts of the answer that were not asked for.
    o.U32(flags ? 1 : 0).U32(flags ? *flags : 0).Tmpl(tmpl).U32(chosen ? 1 : 0);
    DWORD newFlags = 0;
    Template* got = nullptr;
    HRESULT made = S_OK;
    hr = Call(9, o, [&](In& in, HRESULT r) {
      if (FAILED(r)) return true;
      // Read only if the caller gave flags, as the stub writes them only in that case. The order,
      // flags first and template second, must match the end of EditTemplateStub.
      if (flags && !in.U32(&newFlags)) return false;
      if (chosen) made = ReadTemplate(in, &got);
      return made != RPC_E_INVALID_DATA;
    });
    if (SUCCEEDED(hr) && FAILED(made)) hr = made;
    if (FAILED(hr)) {
      free(got);
      return hr;
    }
    // The caller's variables are set only after the complete answer has been accepted, so a failed
    // edit leaves the flags as they were and the chosen template null.
    if (flags) *flags = newFlags;
    if (chosen) *chosen = got;
    return hr;
  }

 private:
  // The page settings block (laid out as the editor request's fields from its unused word to the
  // colour-space values): options, the page value, the channel limit and, with the colour-space
  // option, the names and their values.
  static HRESULT PutPageSettings(Out& o, const void* block) {
    if (!block) {
      o.U32(0);
      return S_OK;
    }
    // The block is the tail of a _FIOEDITTEMPLATE without its head. It is copied to the same
    // offset inside a full, zeroed structure so that the fields can be read by name. The length
    // runs up to and including the colorSpaceValues pointer, which must therefore stay the last
    // field of the block.
    constexpr size_t kFirst = offsetof(_FIOEDITTEMPLATE, unused0);
    _FIOEDITTEMPLATE r{};
    std::memcpy(reinterpret_cast<BYTE*>(&r) + kFirst, block, offsetof(_FIOEDITTEMPLATE, colorSpaceValues) +
                                                                 sizeof(void*) - kFirst);
    o.U32(1).U32(r.pageOptions).U64(r.pageValue).U32(r.maxAudioChannels);
    // The two pointers are followed only when the colour-space option is set, as they are not
    // looked at otherwise. The null count tells the stub to leave both of its pointers null, which
    // differs from a list with no names.
    if (!(r.pageOptions & FIOEDIT_PO_COLORSPACE) || !r.colorSpaceNames) {
      o.U32(kNullText);
      return S_OK;
    }
    std::vector<LPCWSTR> names;
    // The names form one run of terminated texts that ends with an empty one. For "RGB", "YUV" and
    // the closing empty text, each step moves 3 + 1 = 4 characters, the loop ends at the empty
    // text, and two names are collected.
    for (LPCWSTR n = r.colorSpaceNames; *n; n += std::char_traits<char16_t>::length(n) + 1) {
      if (names.size() >= kMaxNames || std::char_traits<char16_t>::length(n) > kMaxText) return E_INVALIDARG;
      names.push_back(n);
    }
    if (!names.empty() && !r.colorSpaceValues) return E_INVALIDARG;
    o.U32(DWORD(names.size()));
    // Each name is followed directly by its value, so the two lists cannot get out of step in the
    // request. The value array must have at least as many entries as there are names.
    for (size_t i = 0; i < names.size(); ++i) o.Str(names[i]).U32(r.colorSpaceValues[i]);
    return S_OK;
  }
  // The templates of the private list stream, or none.
  static HRESULT PutPrivateTemplates(Out& o, IStream* stream) {
    if (!stream) {
      o.U32(kNullText);
      return S_OK;
    }
    // The stream is parsed here and its templates are sent one by one, so that each can be checked
    // and bounded like any other template. The list holds pointers to records made by the parser,
    // and this method has to release them.
    tQKLIST* list = nullptr;
    HRESULT hr = QkList_CreateExZ(&list, sizeof(void*), 8, 8, QKLIST_LOCKED);
    if (FAILED(hr) || !list) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    QkFio_AddTemplatesToListFromIStream(list, stream);  // as much of the list as reads
    auto* items = reinterpret_cast<Template**>(list->items);
    hr = DWORD(list->itemCount) <= kMaxTemplates ? S_OK : E_INVALIDARG;
    // Every template is checked before the first is written, because Tmpl relies on a correct
    // Size. The count is tested first, so an oversized list is turned away without walking it.
    for (INT i = 0; SUCCEEDED(hr) && i < list->itemCount; ++i)
      if (!TemplateFits(items[i])) hr = E_INVALIDARG;
    if (SUCCEEDED(hr)) {
      o.U32(DWORD(list->itemCount));
      for (INT i = 0; i < list->itemCount; ++i) o.Tmpl(items[i]);
    }
    // Runs after a failure as well. The request has its own copy of the bytes by now, so the
    // records can be released before the call is made. Destroying the list does not stand in for
    // this loop: each template is released on its own first.
    for (INT i = 0; i < list->itemCount; ++i) QkFio_ReleaseTemplate(items[i]);
    QkList_Destroy(list);
    return hr;
  }
};

// Asks the surrogate which classes a plug-in library offers. GetClassInfo has many optional
// outputs, so the request carries a mask of the wanted ones while the answer always has the same
// layout.
class PluginInfoProxy final : public Proxy<IQkFIOPluginInfo> {
 public:
  using Proxy::Proxy;
  STDMETHOD(Op3)() override { return Op(3); }
  STDMETHOD(GetClassCount)(INT* count) override { return ValueCall(4, Out(), count); }
  STDMETHOD(GetClassInfo)(INT index, GUID* clsid, LPWSTR name, DWORD capacity, DWORD* access, DWORD* streamType,
                          DWORD* v1, DWORD* v2, DWORD* v3, DWORD* v4, DWORD* v5, DWORD* classFlags) override {
    DWORD* values[7] = {access, streamType, v1, v2, v3, v4, v5};
    if (capacity > kMaxText || (capacity && !name)) return E_INVALIDARG;
    // Bit 0 stands for the class id, bit 1 for the class flags, and bits 2 to 8 for the seven
    // values in order. A caller who wants the id, the access bits and v1 sends 1 + 4 + 16 = 21.
    // PluginInfoStub decodes the same bits.
    DWORD given = (clsid ? 1u : 0u) | (classFlags ? 2u : 0u);
    for (int i = 0; i < 7; ++i) given |= values[i] ? 4u << i : 0u;
    return Call(5, Out().U32(DWORD(index)).U32(capacity).U32(given), [&](In& in, HRESULT r) {
      if (FAILED(r)) return true;
      GUID id{};
      DWORD v[8] = {};
      std::u16string text;
      // All eight values arrive whatever was asked for, with the class flags as the last. The text
      // must fit the caller's buffer with its terminator. With a capacity of 0 only an empty text
      // is accepted, and the name is not touched.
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

// Stands for a reader class in another process. Errors that can be seen on this side, such as null
// outputs or too much data, are answered without a call, and results made of objects come back as
// further proxies.
class ReaderClassProxy final : public Proxy<IQkReadFileClass> {
 public:
  using Proxy::Proxy;
  STDMETHOD(SetClassIndex)(DWORD index) override { return Call(3, Out().U32(index)); }
  STDMETHOD(GetClassIndex)(DWORD* index) override { return index ? ValueCall(4, Out(), index) : E_POINTER; }
  // The manager is not carried across the process boundary: both manager methods are answered
  // here, and ReaderClassStub has no case for their slots 5 and 6.
  STDMETHOD(SetManager)(IQkFileIOManager*) override { return E_NOTIMPL; }
  STDMETHOD(GetManager)(IQkFileIOManager** m) override { return m ? (*m = nullptr, E_NOTIMPL) : E_POINTER; }
  STDMETHOD(GetClassID)(GUID* clsid) override { return clsid ? ValueCall(7, Out(), clsid) : E_POINTER; }
  STDMETHOD(Op8)(ULONG_PTR a) override { return Op(8, a); }
  STDMETHOD(GetClassFlags)(DWORD* flags) override { return flags ? ValueCall(9, Out(), flags) : E_POINTER; }
  STDMETHOD(GetRenderFileClass)(IQkRenderFileClass** cls) override {
    return ObjectCall(10, Out(), qk_iid<IQkRenderFileClass>(), reinterpret_cast<void**>(cls));
  }
  STDMETHOD(GetInfoStrings)(const DWORD* ids, DWORD count, BSTR* values) override {
    return InfoStringsCall(11, ids, count, values);
  }
  STDMETHOD(IdentifyFileHeader)(HANDLE file, const BYTE* header, DWORD bytes, LPCWSTR extension) override {
    if (bytes > kMaxHeader || (bytes && !header)) return E_INVALIDARG;
    Out o;
    // A null header is sent as the null count with no bytes and is thus distinct from an empty
    // one. The file handle crosses as a bare number, and the stub uses it as it stands, so it must
    // already be valid in the surrogate's process.
    o.U64(ULONGLONG(ULONG_PTR(file))).U32(header ? bytes : kNullText).Raw(header, header ? bytes : 0).Str(extension);
    return Call(12, o);
  }
  STDMETHOD(IdentifyFile)(LPCWSTR path) override { return Call(13, Out().Str(path)); }
  STDMETHOD(Op14)(DWORD a) override { return Op(14, a); }
  STDMETHOD(OpenFile)(IQkReadFile** file, HANDLE handle, DWORD pid, LPCWSTR moniker, BOOL flag) override {
    Out o;
    // Here the handle is sent together with the id of the process that owns it, unlike in
    // IdentifyFileHeader. The stub uses that id to duplicate the handle for itself, so the
    // caller's handle must stay open until the call returns.
    o.U64(ULONGLONG(ULONG_PTR(handle))).U32(pid).Str(moniker).U32(DWORD(flag));
    return ObjectCall(15, o, qk_iid<IQkReadFile>(), reinterpret_cast<void**>(file));
  }
  STDMETHOD(Op16)() override { return Op(16); }
  STDMETHOD(Op17)(ULONG_PTR a) override { return Op(17, a); }
  STDMETHOD(GetPluginStatus)(HRESULT* status, BSTR* message) override { return StatusCall(18, status, message); }
};

// Stands for a renderer class in another process. Templates travel as whole records in both
// directions: those passed in are checked before sending, and those returned are new records that
// the caller must free.
class RendererClassProxy final : public Proxy<IQkRenderFileClass> {
 public:
  using Proxy::Proxy;
  STDMETHOD(SetClassIndex)(DWORD index) override { return Call(3, Out().U32(index)); }
  STDMETHOD(GetClassIndex)(DWORD* index) override { return index ? ValueCall(4, Out(), index) : E_POINTER; }
  STDMETHOD(SetManager)(IQkFileIOManager*) override { return E_NOTIMPL; }
  STDMETHOD(GetManager)(IQkFileIOManager** m) override { return m ? (*m = nullptr, E_NOTIMPL) : E_POINTER; }
  STDMETHOD(GetClassID)(GUID* clsid) override { return clsid ? ValueCall(7, Out(), clsid) : E_POINTER; }
  STDMETHOD(GetStreamKinds)(DWORD* kinds) override { return kinds ? ValueCall(8, Out(), kinds) : E_POINTER; }
  STDMETHOD(Op9)(ULONG_PTR a) override { return Op(9, a); }
  STDMETHOD(GetReadFileClass)(IQkReadFileClass** cls) override {
    return ObjectCall(10, Out(), qk_iid<IQkReadFileClass>(), reinterpret_cast<void**>(cls));
  }
  STDMETHOD(GetInfoStrings)(const DWORD* ids, DWORD count, BSTR* values) override {
    return InfoStringsCall(11, ids, count, values);
  }
  STDMETHOD(Op12)(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) override {
    return Op(12, a, b, c, d, e);
  }
  STDMETHOD(CreateRenderFile)(IQkRenderFile** file, LPCWSTR path, DWORD a, ULONG_PTR b, ULONG_PTR c) override {
    // The two last arguments are sent at 8 bytes each, and the stub narrows them back to
    // ULONG_PTR. The path may be null, which the stub passes on as null.
    return ObjectCall(13, Out().Str(path).U32(a).U64(b).U64(c), qk_iid<IQkRenderFile>(), reinterpret_cast<void**>(file));
  }
  STDMETHOD(GetPresetTemplateCount)(DWORD* count) override { return count ? ValueCall(14, Out(), count) : E_POINTER; }
  STDMETHOD(GetPresetTemplate)(Template** tmpl, DWORD index) override {
    return TemplateCall(15, Out().U32(index), tmpl);
  }
  STDMETHOD(Op16)(ULONG_PTR a, ULONG_PTR b) override { return Op(16, a, b); }
  STDMETHOD(Op17)(ULONG_PTR a, DWORD b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) override {
    return Op(17, a, b, c, d, e);
  }
  STDMETHOD(MakeTemplate)(Template** made, const Template* source, DWORD kind) override {
    if (!TemplateFits(source)) return E_INVALIDARG;
    return TemplateCall(18, Out().Tmpl(source).U32(kind), made);
  }
  STDMETHOD(UpdateTemplate)(Template** result, const Template* tmpl, const Template* firstPrivate,
                            DWORD mode) override {
    if (!TemplateFits(tmpl) || !TemplateFits(firstPrivate)) return E_INVALIDARG;
    return TemplateCall(19, Out().Tmpl(tmpl).Tmpl(firstPrivate).U32(mode), result);
  }
  // The value buffer goes both ways: what the plug-in leaves alone keeps the caller's bytes.
  STDMETHOD(GetTemplateInfo)(const Template* tmpl, void* value, DWORD size, QKFIO_TEMPLATE_INFO id) override {
    // Null with a size of 0 is a valid request without a buffer. It sends the null count, and the
    // answer must then be empty. With a buffer, the answer must bring back exactly the size sent.
    if (!value && size) return E_POINTER;
    if (size > kMaxRecord || !TemplateFits(tmpl)) return E_INVALIDARG;
    Out o;
    o.Tmpl(tmpl).U32(DWORD(id)).U32(value ? size : kNullText).Raw(value, value ? size : 0);
    return Call(20, o, [&](In& in, HRESULT r) { return FAILED(r) || !value || in.Raw(value, size); });
  }
  STDMETHOD(GetPageCounts)(DWORD* pages, INT* extra, ULONGLONG* flags) override {
    // All three numbers are read even if the caller wants only some of them, since the stub always
    // writes all of them. Nothing is stored until the three have arrived.
    return Call(21, Out(), [&](In& in, HRESULT r) {
      if (FAILED(r)) return true;
      DWORD p = 0;
      INT x = 0;
      ULONGLONG f = 0;
      if (!in.U32(&p) || !in.I32(&x) || !in.U64(&f)) return false;
      if (pages) *pages = p;
      if (extra) *extra = x;
      if (flags) *flags = f;
      return true;
    });
  }
  // Property pages live in windows of the renderer's process: they are shown by its own editor.
  STDMETHOD(CreatePropertyPage)(DWORD, IUnknown** page) override { return page ? (*page = nullptr, E_NOTIMPL) : E_POINTER; }
  STDMETHOD(PreparePages)(HWND) override { return E_NOTIMPL; }
  STDMETHOD(Op24)() override { return Op(24); }
  STDMETHOD(Op25)(ULONG_PTR a) override { return Op(25, a); }
  STDMETHOD(GetPluginStatus)(HRESULT* status, BSTR* message) override { return StatusCall(26, status, message); }
};

// All the numbered operations go through Op, so their arguments arrive in the server as plain
// numbers, and only the result comes back. GetFileClass is the one method here that returns an
// object.
class RenderFileProxy final : public Proxy<IQkRenderFile> {
 public:
  using Proxy::Proxy;
  STDMETHOD(GetFileClass)(IQkRenderFileClass** cls) override {
    return ObjectCall(3, Out(), qk_iid<IQkRenderFileClass>(), reinterpret_cast<void**>(cls));
  }
  STDMETHOD(Op4)() override { return Op(4); }
  STDMETHOD(Op5)() override { return Op(5); }
  STDMETHOD(Op6)(DWORD a, DWORD b) override { return Op(6, a, b); }
  STDMETHOD(Op7)(ULONG_PTR a) override { return Op(7, a); }
  STDMETHOD(Op8)(ULONG_PTR a, DWORD b) override { return Op(8, a, b); }
  STDMETHOD(Op9)(ULONG_PTR a) override { return Op(9, a); }
  STDMETHOD(Op10)(ULONG_PTR a, DWORD b, DWORD c, ULONG_PTR d, ULONG_PTR e) override { return Op(10, a, b, c, d, e); }
  STDMETHOD(Op11)(ULONG_PTR a, DWORD b) override { return Op(11, a, b); }
  STDMETHOD(Op12)(ULONG_PTR a, DWORD b) override { return Op(12, a, b); }
  STDMETHOD(Op13)(ULONG_PTR a) override { return Op(13, a); }
  STDMETHOD(Op14)(ULONG_PTR a, DWORD b) override { return Op(14, a, b); }
  STDMETHOD(Op15)(ULONG_PTR a) override { return Op(15, a); }
  STDMETHOD(Op16)(ULONG_PTR a) override { return Op(16, a); }
  STDMETHOD(Op17)(DWORD a, DWORD b) override { return Op(17, a, b); }
};

// Stands for an open file in another process. Texts and records are filled in the server and
// copied into the caller's memory after their length has been checked, and streams and metadata
// are reached through further proxies.
class ReadFileProxy final : public Proxy<IQkReadFile> {
 public:
  using Proxy::Proxy;
  STDMETHOD(GetFileClass)(IQkReadFileClass** cls) override {
    return ObjectCall(3, Out(), qk_iid<IQkReadFileClass>(), reinterpret_cast<void**>(cls));
  }
  STDMETHOD(Op4)(ULONG_PTR a, DWORD b, DWORD c, ULONG_PTR d, ULONG_PTR e) override { return Op(4, a, b, c, d, e); }
  STDMETHOD(GetStreamString)(LPWSTR text, DWORD size, DWORD stream, DWORD id) override {
    // The zero size has to be turned away here, because TextCall works with size - 1. The same
    // test stands in GetFileName.
    if (!text || !size) return E_POINTER;
    if (size > kMaxText) return E_INVALIDARG;
    return TextCall(5, Out().U32(size).U32(stream).U32(id), text, size);
  }
  STDMETHOD(Op6)(ULONG_PTR a, DWORD b, DWORD c, ULONG_PTR d, ULONG_PTR e) override { return Op(6, a, b, c, d, e); }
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
  STDMETHOD(Op12)(ULONG_PTR a) override { return Op(12, a); }
  STDMETHOD(GetFileName)(LPWSTR path, DWORD size) override {
    if (!path || !size) return E_POINTER;
    if (size > kMaxText) return E_INVALIDARG;
    return TextCall(13, Out().U32(size), path, size);
  }
  STDMETHOD(GetDuration)(LONGLONG* d) override { return d ? ValueCall(14, Out(), d) : E_POINTER; }
  STDMETHOD(GetStreamCount)(DWORD* n) override { return n ? ValueCall(15, Out(), n) : E_POINTER; }
  STDMETHOD(Op16)(ULONG_PTR a) override { return Op(16, a); }
  STDMETHOD(GetStreamFormatInfo)(_QKFILESTREAMFORMATINFOv2* info, DWORD stream, DWORD flag) override {
    if (!info) return E_POINTER;
    const DWORD size = RecordSize(info);
    if (size > kMaxRecord) return E_INVALIDARG;
    Out o;
    // The part of the record that the caller announced is sent along, so the file can see input
    // fields and not just the size. The resize below counts the three numbers before the record, 3
    // * 4 = 12 bytes, and fills the rest with zeros.
    o.U32(stream).U32(flag).U32(size).Raw(info, std::min<DWORD>(info->dwSize, size));
    o.bytes.resize(12 + size);  // a record announced smaller than the form is sent at the form's size
    return FormatRecordCall(17, o, info, size);
  }
  STDMETHOD(GetStreamInfo)(DWORD stream, DWORD* type, DWORD* number) override {
    // Bit 0 asks for the type and bit 1 for the number, and the stub passes null for whatever is
    // not asked. The answer holds both numbers in each case, 0 for one that was not wanted.
    return Call(18, Out().U32(stream).U32((type ? 1 : 0) | (number ? 2 : 0)), [&](In& in, HRESULT r) {
      DWORD v[2];
      if (FAILED(r)) return true;
      if (!in.Raw(v, sizeof v)) return false;
      if (type) *type = v[0];
      if (number) *number = v[1];
      return true;
    });
  }
  STDMETHOD(Op19)(DWORD a, DWORD b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) override { return Op(19, a, b, c, d, e); }
  STDMETHOD(GetStream)(IQkReadStream** stream, DWORD a, DWORD b, DWORD c, ULONG_PTR d) override {
    return ObjectCall(20, Out().U32(a).U32(b).U32(c).U64(d), qk_iid<IQkReadStream>(), reinterpret_cast<void**>(stream));
  }
  STDMETHOD(Op21)(DWORD a, DWORD b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) override { return Op(21, a, b, c, d, e); }
  STDMETHOD(GetMeta)(IQkReadMeta** meta) override {
    return ObjectCall(22, Out(), qk_iid<IQkReadMeta>(), reinterpret_cast<void**>(meta));
  }
  STDMETHOD(Op23)(ULONG_PTR a, DWORD b, DWORD c, ULONG_PTR d, ULONG_PTR e) override { return Op(23, a, b, c, d, e); }
};

// One proxy class for a plain stream and an audio stream: the audio slots of a plain stream's
// proxy are refused by its stub.
class StreamProxy final : public Proxy<IQkReadAudioStream> {
 public:
  using Proxy::Proxy;
  STDMETHOD(GetFileClass)(IQkReadFileClass** cls) override {
    return ObjectCall(3, Out(), qk_iid<IQkReadFileClass>(), reinterpret_cast<void**>(cls));
  }
  STDMETHOD(Op4)(ULONG_PTR a) override { return Op(4, a); }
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
  // Null gives E_INVALIDARG here, while the neighbouring getters give E_POINTER. The check on this
  // side decides the code, as the stub always passes a place for the value.
  STDMETHOD(GetDuration)(LONGLONG* d) override { return d ? ValueCall(7, Out(), d) : E_INVALIDARG; }
  STDMETHOD(Op8)(LONGLONG* v) override { return v ? ValueCall(8, Out(), v) : E_POINTER; }
  STDMETHOD(Op9)(DWORD a) override { return Op(9, a); }
  STDMETHOD(Op10)() override { return Op(10); }
  // Null is allowed here, unlike in the other getters: the call is still made, its result is
  // returned and the number is dropped.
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
    // The record follows a single number here, so the offset is 4 where GetStreamFormatInfo of the
    // file has 12. The stub wants exactly as many bytes as announced, and the resize supplies them
    // as zeros if the caller's record was shorter.
    o.bytes.resize(4 + size);
    return Call(15, o);
  }
  // The frames are read into the surrogate's memory and come back in the answer; they are copied
  // into the caller's buffer here, through the caller's own token.
  STDMETHOD(Read)(LONGLONG position, _qkmemorytoken* buffer, DWORD count, DWORD* done) override {
    // The token itself is not sent, only its capacity: it describes memory that has a meaning for
    // this side. Read thus has three steps: the server reads into its own block, the answer is
    // checked here, and the bytes are then copied through the token.
    if (!buffer || !done) return E_POINTER;
    *done = 0;
    if (buffer->cbData > kMaxBuffer) return E_INVALIDARG;
    const DWORD capacity = buffer->cbData;
    std::vector<BYTE> data;
    DWORD frames = 0;
    // The answer is a frame count, a byte count and the bytes. More frames than asked for or more
    // bytes than the buffer holds make it invalid. A failed read may report frames but must bring
    // no bytes.
    HRESULT hr = Call(16, Out().U64(ULONGLONG(position)).U32(count).U32(capacity), [&](In& in, HRESULT r) {
      DWORD n = 0;
      if (!in.U32(&frames) || !in.U32(&n) || n > capacity || frames > count) return false;
      const BYTE* p = in.Take(n);
      if (!p) return false;
      data.assign(p, p + n);
      return SUCCEEDED(r) || n == 0;
    });
    // The caller's buffer is mapped only after this point, so a failed or malformed read leaves it
    // and the zero frame count unchanged.
    if (hr == RPC_E_INVALID_DATA || (FAILED(hr) && data.empty())) return hr;
    if (!data.empty()) {
      CMappingOfQkMemoryToken map(buffer, FILE_MAP_WRITE);
      void* to = map.Pointer();
      // The mapped size is compared with the real amount of data, since the token's announced
      // capacity alone does not prove that the mapping is that large.
      if (!to || map.DataSize() < LONGLONG(data.size())) return E_FAIL;
      std::memcpy(to, data.data(), data.size());
      map.Dispose();
    }
    *done = frames;
    return hr;
  }
  STDMETHOD(Op17)(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) override {
    return Op(17, a, b, c, d, e);
  }
  STDMETHOD(Op18)(ULONG_PTR a) override { return Op(18, a); }

 protected:
  bool Also(REFIID riid) override {
    // The audio interface extends the plain one, so an audio proxy can serve as both. The proxy of
    // a plain stream does not claim the audio interface, and such a request goes to the server,
    // which decides.
    return iid_ == qk_iid<IQkReadAudioStream>() && riid == qk_iid<IQkReadStream>();
  }

 private:
  // Common to both format getters, which differ only in their slot. The request is built as in
  // SetFormatInfo, and FormatRecordCall puts the caller's size field back after the answer has
  // been copied over the record.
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

// The streams returned here are memory copies made when the answer arrives. Reading, seeking or
// writing them does not touch the server's stream, and a later call fetches a fresh copy.
class ReadMetaProxy final : public Proxy<IQkReadMeta> {
 public:
  using Proxy::Proxy;
  STDMETHOD(GetCuesStream)(IStream** s) override { return StreamCall(3, Out(), s); }
  STDMETHOD(GetType2Stream)(IStream** s) override { return StreamCall(4, Out(), s); }
  STDMETHOD(Op5)(ULONGLONG a) override { return Op(5, a); }
  STDMETHOD(Op6)(DWORD a, LONGLONG b, DWORD c) override { return Op(6, a, b, c); }
  STDMETHOD(GetSummaryStream)(IStream** s) override { return StreamCall(7, Out(), s); }
};

// The slots 3 to 11 must keep the order of the getter table in ProjectLinkMetaStub, which picks
// the method by its number. A mismatch would deliver the wrong stream without an error.
class ProjectLinkMetaProxy final : public Proxy<IQkReadProjectLinkMeta> {
 public:
  using Proxy::Proxy;
  STDMETHOD(GetSplpStream)(IStream** s) override { return StreamCall(3, Out(), s); }
  STDMETHOD(GetSpclStream)(IStream** s) override { return StreamCall(4, Out(), s); }
  STDMETHOD(GetSprgStream)(IStream** s) override { return StreamCall(5, Out(), s); }
  STDMETHOD(GetSrtnStream)(IStream** s) override { return StreamCall(6, Out(), s); }
  STDMETHOD(GetSrtdStream)(IStream** s) override { return StreamCall(7, Out(), s); }
  STDMETHOD(GetSratStream)(IStream** s) override { return StreamCall(8, Out(), s); }
  STDMETHOD(GetSpemStream)(IStream** s) override { return StreamCall(9, Out(), s); }
  STDMETHOD(GetSpcaStream)(IStream** s) override { return StreamCall(10, Out(), s); }
  STDMETHOD(GetSpccStream)(IStream** s) override { return StreamCall(11, Out(), s); }
};

// Shares its stub template with ProjectLinkVersionProxy below: both interfaces have one method of
// their own, in slot 3, that takes a number and gives a stream.
class BwfMetaProxy final : public Proxy<IQkReadBwfMeta> {
 public:
  using Proxy::Proxy;
  STDMETHOD(GetItemStream)(IStream** s, DWORD number) override { return StreamCall(3, Out().U32(number), s); }
};

class ProjectLinkVersionProxy final : public Proxy<IQkReadProjectLinkVersion> {
 public:
  using Proxy::Proxy;
  STDMETHOD(GetVersionStream)(IStream** s, DWORD reserved) override { return StreamCall(3, Out().U32(reserved), s); }
};

// The position of the enumeration is kept by the server's object. Nothing is cached here, so each
// Next moves that object on, and all users of the same object share its position.
class EnumMetaStreamsProxy final : public Proxy<IQkEnumMetaStreams> {
 public:
  using Proxy::Proxy;
  STDMETHOD(Reset)() override { return Op(3); }
  STDMETHOD(Next)(IStream** s) override { return StreamCall(4, Out(), s); }
};

// The reference passes to this function in every case: the proxy keeps it, or it is released here
// when the allocation fails, so callers must not release it themselves. The result is cast through
// the proxied interface because the class has two IUnknown bases and the direct cast would be
// ambiguous.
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
  // Borrowed from the platform for the length of one stub call. What is written goes straight into
  // the reply and cannot be taken back here, so the stubs complete the plug-in call, and as far as
  // possible the checks, before they write.
  HQKRPCREPLY reply;
  void Raw(const void* p, size_t n) { QkPlat_RpcWrite(reply, p, DWORD(n)); }
  void U32(DWORD v) { Raw(&v, 4); }
  void Tmpl(const Template* t) {
    U32(t ? t->Size : 0);
    if (t) Raw(t, t->Size);
  }
  void Str(LPCWSTR s, DWORD max = kMaxText) {
    if (!s) return U32(kNullText);
    // The limit keeps the text within what the proxy accepts, which for a caller's buffer is its
    // size less the terminator. A longer text is cut, not refused.
    DWORD n = 0;
    while (s[n] && n < max) ++n;
    U32(n);
    Raw(s, size_t(n) * 2);
  }
  BOOL Object(IUnknown* o, REFIID iid) {
    // The stub's reference is given up whether or not the object could be written. If the write
    // worked, the platform's record of the object has to keep it alive for the proxy.
    BOOL ok = QkPlat_RpcWriteObject(reply, o, iid);
    if (o) o->Release();
    return ok;
  }
  // The result of an operation that handed out `o` (its reference passes to the answer, or is
  // dropped on a failure); `required`: a success without an object is E_UNEXPECTED.
  HRESULT Made(HRESULT hr, IUnknown* o, REFIID iid, bool required = true) {
    // A success without an object would otherwise leave the proxy's caller with a good result and
    // a null pointer. The methods that may have nothing to return, GetFileClass of files and
    // streams and Op8 of a read file, pass false for required.
    if (SUCCEEDED(hr) && !o && required) hr = E_UNEXPECTED;
    if (FAILED(hr)) {
      if (o) o->Release();
      return hr;
    }
    return Object(o, iid) ? hr : E_NOINTERFACE;
  }
};

// A text argument: a null text, or one terminated here.
bool ReadText(In& in, std::u16string* s, bool* isNull) { return in.Str(s, kMaxText, isNull); }
// The pointer belongs to the string given, so that string must live until the plug-in call
// returns. The separate flag is needed because a null text and an empty one both leave the string
// empty.
LPCWSTR TextArg(const std::u16string& s, bool isNull) { return isNull ? nullptr : s.c_str(); }

// An operation whose arguments are all values: read in order (exactly), then called.
template <class O, class I, class... Args>
HRESULT Invoke(O* object, HRESULT (STDMETHODCALLTYPE I::*op)(Args...), In& in) {
  // One value for each parameter of the method, taken from the method's own type, so the layout of
  // the request cannot drift from the interface. The && fold reads them from left to right and
  // stops at the first that fails.
  std::tuple<std::decay_t<Args>...> args;
  const bool ok = std::apply([&](auto&... a) { return (in.Val(&a) && ...); }, args);
  if (!ok || !in.Done()) return E_INVALIDARG;
  // The cast goes to the interface that declares the method, which may be a base of the object's
  // type: the stream stub calls methods of IQkReadStream through its audio pointer this way.
  return std::apply([&](auto... a) { return (static_cast<I*>(object)->*op)(a...); }, args);
}

// Template arguments: each read into a record of its own, freed with the holder.
struct TemplateArgs {
  // Owns every template read through Read until the stub returns, so the many early returns need
  // no cleanup of their own. The plug-in gets these pointers for the length of the call only.
  std::vector<Template*> held;
  ~TemplateArgs() {
    for (Template* t : held) free(t);
  }
  bool Read(In& in, Template** out) {
    // An absent template counts as a success with *out null, and nothing is held for it. Callers
    // that need a template must test the pointer, as EditTemplateStub does for the private list.
    if (ReadTemplate(in, out) != S_OK) return false;
    if (*out) held.push_back(*out);
    return true;
  }
};

// A template handed out by the plug-in (freed here), as the answer; none gives 0.
HRESULT TemplateAnswer(Answer& out, HRESULT hr, Template* t) {
  // The plug-in's template is checked before it is written, since its Size decides how many bytes
  // are read from it. One that does not fit gives E_UNEXPECTED and no answer. The record is
  // released with free in every case, so it must come from the matching allocator.
  if (SUCCEEDED(hr)) {
    if (!TemplateFits(t)) hr = E_UNEXPECTED;
    else out.Tmpl(t);
  }
  free(t);
  return hr;
}

// A stream handed out by the plug-in (released here), as the answer: none, or a copy of its bytes
// with its position. A stream longer than the limit fails the call with E_OUTOFMEMORY.
HRESULT StreamAnswer(Answer& out, HRESULT hr, IStream* s) {
  // A failed call may still have set a stream, which is released here. A success without a stream
  // is a valid answer, written as a flag of 0, which the proxy turns into null.
  if (FAILED(hr) || !s) {
    if (s) s->Release();
    if (SUCCEEDED(hr)) out.U32(0);
    return hr;
  }
  LARGE_INTEGER zero{};
  ULARGE_INTEGER position{};
  // Notes where the stream stood and goes back to the start, so that the copy holds the whole
  // content and the position can be restored on the other side. If either seek fails, reading goes
  // on from wherever the stream is and the position is sent as 0.
  const bool seekable =
      SUCCEEDED(s->Seek(zero, STREAM_SEEK_CUR, &position)) && SUCCEEDED(s->Seek(zero, STREAM_SEEK_SET, nullptr));
  if (!seekable) position.QuadPart = 0;
  std::vector<BYTE> bytes;
  HRESULT copied = S_OK;
  for (;;) {
    const size_t at = bytes.size();
    // The buffer grows by 64 KiB for each read and is cut back to what arrived. With full reads, a
    // 150 KiB stream gives 64, 64 and 22 KiB, and the next read of 0 bytes ends the loop. Short
    // reads are fine, as only a read of nothing means the end.
    bytes.resize(at + (64u << 10));
    ULONG got = 0;
    const HRESULT r = s->Read(bytes.data() + at, ULONG(bytes.size() - at), &got);
    bytes.resize(at + std::min<size_t>(got, bytes.size() - at));
    if (FAILED(r)) copied = r;
    if (FAILED(r) || got == 0) break;
    // Tested after each block, so a stream without an end is dropped after at most one block more
    // than the limit. Exactly kMaxStream bytes are still allowed, the same bound as in StreamCall.
    if (bytes.size() > kMaxStream) {
      copied = E_OUTOFMEMORY;
      break;
    }
  }
  s->Release();
  // Nothing has been written up to here, so a stream that fails halfway gives a plain error and no
  // partial answer.
  if (FAILED(copied)) return copied;
  const ULONGLONG at = std::min<ULONGLONG>(position.QuadPart, bytes.size());  // a position past the end: the end
  out.U32(1);
  out.Raw(&at, 8);
  out.U32(DWORD(bytes.size()));
  out.Raw(bytes.data(), bytes.size());
  return hr;
}

// The editor of one of this surrogate's renderers (named by its id here), with its owner window
// left out; the private templates become a list stream of this process.
HRESULT EditTemplateStub(IQkDudoDEDarazavid* s, In& in, Answer& out) {
  // Takes apart the request built by SurrogateProxy::EditTemplate, in the same order: renderer id,
  // project, page settings, private templates, flags, current template, and whether a result is
  // wanted. The editor is not called unless all of it was read and nothing is left over.
  DWORD id = 0, havePage = 0, haveFlags = 0, flags = 0, want = 0, privateCount = 0;
  TemplateArgs args;
  Template* project = nullptr;
  Template* tmpl = nullptr;
  _FIOEDITTEMPLATE page{};
  std::u16string names;
  std::vector<DWORD> values;
  if (!in.U32(&id) || !args.Read(in, &project) || !in.U32(&havePage) || havePage > 1) return E_INVALIDARG;
  if (havePage) {
    DWORD count = 0;
    if (!in.U32(&page.pageOptions) || !in.U64(&page.pageValue) || !in.U32(&page.maxAudioChannels) || !in.U32(&count) ||
        (count != kNullText && count > kMaxNames))
      return E_INVALIDARG;
    for (DWORD i = 0; count != kNullText && i < count; ++i) {
      std::u16string name;
      DWORD value = 0;
      // An empty name is refused because it would end the rebuilt run of names too early and leave
      // values without a name. PutPageSettings never sends one, as an empty name ends its own
      // loop.
      if (!in.Str(&name, kMaxText) || name.empty() || !in.U32(&value)) return E_INVALIDARG;
      names += name;
      names += u'\0';
      values.push_back(value);
    }
    // Closes the run with an empty text, the form that PutPageSettings walked on the other side.
    // The pointers into both containers are taken only after the loop, since adding to them could
    // still move their memory.
    names += u'\0';
    if (count != kNullText) {
      page.colorSpaceNames = names.c_str();
      page.colorSpaceValues = values.data();
    }
  }
  if (!in.U32(&privateCount) || (privateCount != kNullText && privateCount > kMaxTemplates)) return E_INVALIDARG;
  tQKLIST* list = nullptr;
  if (privateCount != kNullText) {
    // This list only borrows its templates: the pointers also sit in args, which frees them when
    // the stub returns. That is why the list is later destroyed without releasing its items.
    if (FAILED(QkList_CreateExZ(&list, sizeof(void*), 8, 8, QKLIST_LOCKED)) || !list) return E_OUTOFMEMORY;
    for (DWORD i = 0; i < privateCount; ++i) {
      Template* t = nullptr;
      // A private list must not hold a null entry. Leaving the loop early makes the list shorter
      // than announced, and the comparison below then rejects the request, after which the common
      // cleanup still destroys the list.
      if (!args.Read(in, &t) || !t) break;
      QkList_InsertList(list, -1, &t, 1);
    }
  }
  const bool whole = (!list || DWORD(list->itemCount) == privateCount) && in.U32(&haveFlags) && haveFlags <= 1 &&
                     in.U32(&flags) && args.Read(in, &tmpl) && in.U32(&want) && want <= 1 && in.Done();
  IStream* stream = nullptr;
  IQkRenderFileClass* renderer = nullptr;
  HRESULT hr = whole ? S_OK : E_INVALIDARG;
  if (SUCCEEDED(hr) && list) hr = QkFio_MakeTemplateListIStream(list, &stream);
  // Turns the id back into the real renderer of this process, so the editor works with the object
  // itself and not with a proxy. An id that is not found fails the call, and the reference gained
  // here is released below.
  if (SUCCEEDED(hr)) hr = QkPlat_RpcFindObject(id, qk_iid<IQkRenderFileClass>(), reinterpret_cast<void**>(&renderer));
  Template* chosen = nullptr;
  if (SUCCEEDED(hr)) {
    constexpr size_t kFirst = offsetof(_FIOEDITTEMPLATE, unused0);
    // The pointer is moved forward by kFirst so that the surrogate gets the same headless block
    // that the proxy was given. The owner window is null, as it was never sent.
    hr = s->EditTemplate(nullptr, renderer, project, havePage ? reinterpret_cast<const BYTE*>(&page) + kFirst : nullptr,
                         haveFlags ? &flags : nullptr, stream, tmpl, want ? &chosen : nullptr);
  }
  if (stream) stream->Release();
  if (renderer) renderer->Release();
  if (list) QkList_Destroy(list);  // its templates are the arguments'
  // The flags have to go out before the template, because the proxy reads them first. They are
  // written only on success and only if asked for.
  if (SUCCEEDED(hr) && haveFlags) out.U32(flags);
  return want ? TemplateAnswer(out, hr, chosen) : hr;
}

// Called for each request to the surrogate object itself. As in the other stubs, the reader wraps
// the request, each case reads its arguments completely, and an unknown slot gives E_NOTIMPL.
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
      return out.Made(hr, static_cast<IUnknown*>(made), iid);
    }
    case 5: {
      ULONGLONG h = 0;
      if (!in.U64(&h) || !in.Done()) return E_INVALIDARG;
      return s->CloseDuplicatedHandle(h);
    }
    case 6: {
      DWORD flags = 0, count = 0;
      ULONGLONG mask = 0;
      // The count is bounded before the vector is sized by it, so a malformed request cannot cause
      // a large allocation.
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
    case 9:
      return EditTemplateStub(s, in, out);
    default:
      return E_NOTIMPL;
  }
}

HRESULT PluginInfoStub(IUnknown* object, DWORD method, const BYTE* request, DWORD size, HQKRPCREPLY reply) {
  auto* info = static_cast<IQkFIOPluginInfo*>(object);
  In in(request, size);
  Answer out{reply};
  if (method == 3) return Invoke(info, &IQkFIOPluginInfo::Op3, in);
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
  // One character more than the plug-in is told about, so that the terminator can be set below
  // even if the plug-in filled the whole buffer. With a capacity of 0 the plug-in gets a null
  // name, and the extra character yields an empty text.
  std::vector<WCHAR> name(size_t(capacity) + 1, 0);
  DWORD v[8] = {};
  // Passes a real place only for the outputs the caller asked for, so the plug-in sees the same
  // null pointers as in a direct call. Slots not asked for stay 0 in the answer. The class flags
  // have bit 1 but sit last, in v[7].
  auto at = [&](int bit, DWORD* p) { return (given & (1u << bit)) ? p : nullptr; };
  HRESULT hr = info->GetClassInfo(INT(index), (given & 1) ? &id : nullptr, capacity ? name.data() : nullptr, capacity,
                                  at(2, &v[0]), at(3, &v[1]), at(4, &v[2]), at(5, &v[3]), at(6, &v[4]), at(7, &v[5]),
                                  at(8, &v[6]), at(1, &v[7]));
  if (SUCCEEDED(hr)) {
    out.Raw(&id, sizeof id);
    name[capacity] = 0;
    // Cut to one character less than the capacity, the most that the proxy accepts. A capacity of
    // 16 thus gives at most 15 characters.
    out.Str(name.data(), capacity ? capacity - 1 : 0);
    out.Raw(v, sizeof v);
  }
  return hr;
}

// GetInfoStrings of both class interfaces.
template <class C>
HRESULT InfoStringsStub(C* cls, In& in, Answer& out) {
  DWORD count = 0;
  if (!in.U32(&count) || count > kMaxIds) return E_INVALIDARG;
  std::vector<DWORD> ids(count);
  if (!in.Raw(ids.data(), size_t(count) * 4) || !in.Done()) return E_INVALIDARG;
  std::vector<BSTR> values(count, nullptr);
  HRESULT hr = cls->GetInfoStrings(ids.data(), count, values.data());
  // All strings are freed, also after a failure, when the plug-in may have set only some of them.
  // A null entry goes out as a null text, so the answer always has as many texts as there were
  // ids.
  for (BSTR b : values) {
    if (SUCCEEDED(hr)) out.Str(b);
    SysFreeString(b);
  }
  return hr;
}

// GetPluginStatus of both class interfaces.
template <class C>
HRESULT StatusStub(C* cls, In& in, Answer& out) {
  DWORD wantMessage = 0;
  if (!in.U32(&wantMessage) || !in.Done()) return E_INVALIDARG;
  HRESULT status = S_OK;
  BSTR message = nullptr;
  // Without a wish for a message the plug-in gets null, and the variable stays null. The answer
  // then carries a null text, which keeps its layout constant.
  HRESULT hr = cls->GetPluginStatus(&status, wantMessage ? &message : nullptr);
  if (SUCCEEDED(hr)) {
    out.U32(DWORD(status));
    out.Str(message);
  }
  SysFreeString(message);
  return hr;
}

// A handle of the calling process (the manager's, which alone reaches this process) as one of this
// process; INVALID_HANDLE_VALUE when it cannot be had, so that the plug-in opens the file by name.
HANDLE PullHandle(ULONGLONG value, DWORD pid) {
  HANDLE h = HANDLE(ULONG_PTR(value));
  // There is nothing to duplicate for a missing handle, an unknown owner or a handle that is said
  // to belong to this very process. The last case also gives INVALID_HANDLE_VALUE and does not
  // return the handle itself.
  if (h == INVALID_HANDLE_VALUE || !h || pid == 0 || pid == GetCurrentProcessId()) return INVALID_HANDLE_VALUE;
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  if (!process) return INVALID_HANDLE_VALUE;
  HANDLE mine = INVALID_HANDLE_VALUE;
  // DUPLICATE_SAME_ACCESS keeps the rights of the original handle. The result is a handle of its
  // own that the caller has to close, and closing it leaves the original open.
  if (!DuplicateHandle(process, h, GetCurrentProcess(), &mine, 0, FALSE, DUPLICATE_SAME_ACCESS)) mine = INVALID_HANDLE_VALUE;
  CloseHandle(process);
  return mine;
}

// Serves a reader class of this process. Slots 5 and 6, the manager methods that the proxy answers
// itself, end in the default case.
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
    case 8:
      return Invoke(cls, &IQkReadFileClass::Op8, in);
    case 10: {
      if (!in.Done()) return E_INVALIDARG;
      IQkRenderFileClass* other = nullptr;
      HRESULT hr = cls->GetRenderFileClass(&other);
      return out.Made(hr, static_cast<IUnknown*>(other), qk_iid<IQkRenderFileClass>());
    }
    case 11:
      return InfoStringsStub(cls, in, out);
    case 12: {
      ULONGLONG h = 0;
      DWORD n = 0;
      std::u16string ext;
      bool nullExt = false;
      if (!in.U64(&h) || !in.U32(&n) || (n != kNullText && n > kMaxHeader)) return E_INVALIDARG;
      // The header is passed on as a pointer into the request, without a copy, so the plug-in may
      // use it only during the call. A null count gives the plug-in a null header and a length of
      // 0.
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
      // The plug-in is told that the handle belongs to this process, which is true of the
      // duplicate. The duplicate is closed right after the call whatever the result, so an opened
      // file has to keep a handle of its own.
      HRESULT hr = cls->OpenFile(&file, mine, GetCurrentProcessId(), TextArg(moniker, nullMoniker), BOOL(flag));
      if (mine != INVALID_HANDLE_VALUE) CloseHandle(mine);
      return out.Made(hr, static_cast<IUnknown*>(file), qk_iid<IQkReadFile>());
    }
    case 14:
      return Invoke(cls, &IQkReadFileClass::Op14, in);
    case 16:
      return Invoke(cls, &IQkReadFileClass::Op16, in);
    case 17:
      return Invoke(cls, &IQkReadFileClass::Op17, in);
    case 18:
      return StatusStub(cls, in, out);
    default:
      return E_NOTIMPL;
  }
}

HRESULT RendererClassStub(IUnknown* object, DWORD method, const BYTE* request, DWORD size, HQKRPCREPLY reply) {
  auto* cls = static_cast<IQkRenderFileClass*>(object);
  In in(request, size);
  Answer out{reply};
  // Declared ahead of the switch so that the template arguments of any case live until the plug-in
  // call and the answer are done, and are freed on every way out.
  TemplateArgs args;
  switch (method) {
    case 3:
      return Invoke(cls, &IQkRenderFileClass::SetClassIndex, in);
    case 4:
    case 8:
    case 14: {
      if (!in.Done()) return E_INVALIDARG;
      DWORD v = 0;
      HRESULT hr = method == 4   ? cls->GetClassIndex(&v)
                   : method == 8 ? cls->GetStreamKinds(&v)
                                 : cls->GetPresetTemplateCount(&v);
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
    case 9:
      return Invoke(cls, &IQkRenderFileClass::Op9, in);
    case 10: {
      if (!in.Done()) return E_INVALIDARG;
      IQkReadFileClass* other = nullptr;
      HRESULT hr = cls->GetReadFileClass(&other);
      return out.Made(hr, static_cast<IUnknown*>(other), qk_iid<IQkReadFileClass>());
    }
    case 11:
      return InfoStringsStub(cls, in, out);
    case 12:
      return Invoke(cls, &IQkRenderFileClass::Op12, in);
    case 13: {
      std::u16string path;
      bool nullPath = false;
      DWORD a = 0;
      ULONGLONG b = 0, c = 0;
      if (!ReadText(in, &path, &nullPath) || !in.U32(&a) || !in.U64(&b) || !in.U64(&c) || !in.Done())
        return E_INVALIDARG;
      IQkRenderFile* file = nullptr;
      HRESULT hr = cls->CreateRenderFile(&file, TextArg(path, nullPath), a, ULONG_PTR(b), ULONG_PTR(c));
      return out.Made(hr, static_cast<IUnknown*>(file), qk_iid<IQkRenderFile>());
    }
    case 15: {
      DWORD index = 0;
      if (!in.U32(&index) || !in.Done()) return E_INVALIDARG;
      Template* t = nullptr;
      HRESULT hr = cls->GetPresetTemplate(&t, index);
      return TemplateAnswer(out, hr, t);
    }
    case 16:
      return Invoke(cls, &IQkRenderFileClass::Op16, in);
    case 17:
      return Invoke(cls, &IQkRenderFileClass::Op17, in);
    case 18: {
      Template* source = nullptr;
      DWORD kind = 0;
      if (!args.Read(in, &source) || !in.U32(&kind) || !in.Done()) return E_INVALIDARG;
      Template* made = nullptr;
      HRESULT hr = cls->MakeTemplate(&made, source, kind);
      return TemplateAnswer(out, hr, made);
    }
    case 19: {
      Template* t = nullptr;
      Template* first = nullptr;
      DWORD mode = 0;
      if (!args.Read(in, &t) || !args.Read(in, &first) || !in.U32(&mode) || !in.Done()) return E_INVALIDARG;
      Template* result = nullptr;
      HRESULT hr = cls->UpdateTemplate(&result, t, first, mode);
      return TemplateAnswer(out, hr, result);
    }
    case 20: {
      Template* t = nullptr;
      DWORD id = 0, bytes = 0;
      if (!args.Read(in, &t) || !in.U32(&id) || !in.U32(&bytes) || (bytes != kNullText && bytes > kMaxRecord))
        return E_INVALIDARG;
      // At least one byte is allocated, so a caller who gave a buffer of size 0 still reaches the
      // plug-in as a non-null pointer, while the null count reaches it as null. The caller's bytes
      // are copied in first, since the plug-in may leave some of them alone.
      std::vector<BYTE> value(bytes == kNullText ? 1 : std::max<DWORD>(bytes, 1), 0);
      if ((bytes != kNullText && !in.Raw(value.data(), bytes)) || !in.Done()) return E_INVALIDARG;
      HRESULT hr = cls->GetTemplateInfo(t, bytes == kNullText ? nullptr : value.data(), bytes == kNullText ? 0 : bytes,
                                        QKFIO_TEMPLATE_INFO(id));
      if (SUCCEEDED(hr) && bytes != kNullText) out.Raw(value.data(), bytes);
      return hr;
    }
    case 21: {
      if (!in.Done()) return E_INVALIDARG;
      DWORD pages = 0;
      INT extra = 0;
      ULONGLONG flags = 0;
      HRESULT hr = cls->GetPageCounts(&pages, &extra, &flags);
      if (SUCCEEDED(hr)) {
        out.U32(pages);
        out.U32(DWORD(extra));
        out.Raw(&flags, 8);
      }
      return hr;
    }
    case 24:
      return Invoke(cls, &IQkRenderFileClass::Op24, in);
    case 25:
      return Invoke(cls, &IQkRenderFileClass::Op25, in);
    case 26:
      return StatusStub(cls, in, out);
    // Also reached for the manager slots 5 and 6 and for the property page slots 22 and 23, which
    // the proxy answers without sending a request.
    default:
      return E_NOTIMPL;
  }
}

HRESULT RenderFileStub(IUnknown* object, DWORD method, const BYTE* request, DWORD size, HQKRPCREPLY reply) {
  auto* f = static_cast<IQkRenderFile*>(object);
  In in(request, size);
  Answer out{reply};
  switch (method) {
    case 3: {
      if (!in.Done()) return E_INVALIDARG;
      IQkRenderFileClass* cls = nullptr;
      HRESULT hr = f->GetFileClass(&cls);
      // A file that names no class is a valid answer here: the false lets a success with a null
      // object through, where it would otherwise become E_UNEXPECTED.
      return out.Made(hr, cls, qk_iid<IQkRenderFileClass>(), false);
    }
    case 4: return Invoke(f, &IQkRenderFile::Op4, in);
    case 5: return Invoke(f, &IQkRenderFile::Op5, in);
    case 6: return Invoke(f, &IQkRenderFile::Op6, in);
    case 7: return Invoke(f, &IQkRenderFile::Op7, in);
    case 8: return Invoke(f, &IQkRenderFile::Op8, in);
    case 9: return Invoke(f, &IQkRenderFile::Op9, in);
    case 10: return Invoke(f, &IQkRenderFile::Op10, in);
    case 11: return Invoke(f, &IQkRenderFile::Op11, in);
    case 12: return Invoke(f, &IQkRenderFile::Op12, in);
    case 13: return Invoke(f, &IQkRenderFile::Op13, in);
    case 14: return Invoke(f, &IQkRenderFile::Op14, in);
    case 15: return Invoke(f, &IQkRenderFile::Op15, in);
    case 16: return Invoke(f, &IQkRenderFile::Op16, in);
    case 17: return Invoke(f, &IQkRenderFile::Op17, in);
    default: return E_NOTIMPL;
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
      return out.Made(hr, cls, qk_iid<IQkReadFileClass>(), false);
    }
    case 5:
    case 13: {
      DWORD chars = 0, stream = 0, id = 0;
      // Both text getters send the buffer size first, and only the stream string adds a stream and
      // an id. A size of 0 must be refused, because the terminator goes to chars - 1 below.
      if (!in.U32(&chars) || chars == 0 || chars > kMaxText) return E_INVALIDARG;
      if (method == 5 && (!in.U32(&stream) || !in.U32(&id))) return E_INVALIDARG;
      if (!in.Done()) return E_INVALIDARG;
      std::vector<WCHAR> text(size_t(chars) + 1, 0);
      HRESULT hr = method == 5 ? f->GetStreamString(text.data(), chars, stream, id) : f->GetFileName(text.data(), chars);
      // Sets the last character that the caller has room for to zero, whatever the plug-in wrote.
      // For a size of 8 that is index 7, so at most 7 characters are sent, the most TextCall
      // takes.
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
      return out.Made(hr, other, qk_iid<IQkReadFile>(), false);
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
      // The lower bound makes certain that the block is at least as large as the form, so its
      // fields can be read and written through the structure pointer. The proxy pads its request
      // to meet this.
      if (!in.U32(&stream) || !in.U32(&flag) || !in.U32(&bytes) || bytes < QKFILESTREAMFORMATINFO_SIZE ||
          bytes > kMaxRecord)
        return E_INVALIDARG;
      std::vector<BYTE> record(bytes);
      if (!in.Raw(record.data(), bytes) || !in.Done()) return E_INVALIDARG;
      auto* info = reinterpret_cast<_QKFILESTREAMFORMATINFOv2*>(record.data());
      if (info->dwSize > bytes) info->dwSize = bytes;  // the filler stays inside the record sent
      HRESULT hr = f->GetStreamFormatInfo(info, stream, flag);
      // Repeated after the call because the plug-in may have written a larger size into the
      // record. The answer has exactly the number of bytes the proxy asked for, and the size
      // inside it must not claim more.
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
      return out.Made(hr, static_cast<IUnknown*>(stream), qk_iid<IQkReadStream>());
    }
    case 22: {
      if (!in.Done()) return E_INVALIDARG;
      IQkReadMeta* meta = nullptr;
      HRESULT hr = f->GetMeta(&meta);
      return out.Made(hr, static_cast<IUnknown*>(meta), qk_iid<IQkReadMeta>());
    }
    case 4: return Invoke(f, &IQkReadFile::Op4, in);
    case 6: return Invoke(f, &IQkReadFile::Op6, in);
    case 12: return Invoke(f, &IQkReadFile::Op12, in);
    case 16: return Invoke(f, &IQkReadFile::Op16, in);
    case 19: return Invoke(f, &IQkReadFile::Op19, in);
    case 21: return Invoke(f, &IQkReadFile::Op21, in);
    case 23: return Invoke(f, &IQkReadFile::Op23, in);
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
  // Setting a format sends back only the result, so this leaves before the record is written. The
  // two getters go on and return it.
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
  // Slots from 11 on exist only in the audio interface. On a plain stream the cast above would
  // make such a call run past the end of its method table, so this test must come before the
  // switch.
  if (method >= 11 && !audio) return E_NOTIMPL;
  switch (method) {
    case 3: {
      if (!in.Done()) return E_INVALIDARG;
      IQkReadFileClass* cls = nullptr;
      HRESULT hr = s->GetFileClass(&cls);
      return out.Made(hr, cls, qk_iid<IQkReadFileClass>(), false);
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
    case 4: return Invoke(s, &IQkReadStream::Op4, in);
    case 9: return Invoke(s, &IQkReadStream::Op9, in);
    case 10: return Invoke(s, &IQkReadStream::Op10, in);
    case 17: return Invoke(s, &IQkReadAudioStream::Op17, in);
    case 18: return Invoke(s, &IQkReadAudioStream::Op18, in);
    case 16: {
      ULONGLONG position = 0;
      DWORD count = 0, capacity = 0;
      // The capacity is bounded before the block is allocated. Position and frame count are passed
      // to the stream as they are, for it to judge.
      if (!in.U64(&position) || !in.U32(&count) || !in.U32(&capacity) || !in.Done() || capacity > kMaxBuffer)
        return E_INVALIDARG;
      // The plug-in fills a block of this process, described by a token of this process.
      std::vector<BYTE> data(std::max<DWORD>(capacity, 1), 0);
      _qkmemorytoken token{};
      // No section is involved: the invalid handle together with the memory kind marks plain
      // memory of this process. The block must outlive the Read call, since the token only points
      // to it.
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
      // Only the filled part is sent if the frame size is known: 512 frames of 4 bytes give 2048
      // bytes of a 4096-byte block. The product is compared in 64 bits, and the narrower one is
      // computed only when it is known to be below n. Without a frame size the whole
      // zero-initialised block is sent.
      if (SUCCEEDED(s->GetBlockAlign(&align)) && align && ULONGLONG(done) * align < n) n = done * align;
      if (FAILED(hr)) n = 0;
      // Written for a failed read too, with the frame count and 0 bytes. This is the case for
      // which the proxy's Call also looks at the reply of a failure.
      out.U32(done);
      out.U32(n);
      out.Raw(data.data(), n);
      return hr;
    }
    default:
      return E_NOTIMPL;
  }
}
HRESULT ReadMetaStub(IUnknown* object, DWORD method, const BYTE* request, DWORD size, HQKRPCREPLY reply) {
  auto* m = static_cast<IQkReadMeta*>(object);
  In in(request, size);
  Answer out{reply};
  if (method == 5) return Invoke(m, &IQkReadMeta::Op5, in);
  if (method == 6) return Invoke(m, &IQkReadMeta::Op6, in);
  // The slot is checked before the request, so an unknown method gives E_NOTIMPL whatever bytes
  // came with it. The three that remain take no arguments and differ only in the getter.
  if (method != 3 && method != 4 && method != 7) return E_NOTIMPL;
  if (!in.Done()) return E_INVALIDARG;
  IStream* s = nullptr;
  HRESULT hr = method == 3 ? m->GetCuesStream(&s) : method == 4 ? m->GetType2Stream(&s) : m->GetSummaryStream(&s);
  return StreamAnswer(out, hr, s);
}

HRESULT ProjectLinkMetaStub(IUnknown* object, DWORD method, const BYTE* request, DWORD size, HQKRPCREPLY reply) {
  using Getter = HRESULT (STDMETHODCALLTYPE IQkReadProjectLinkMeta::*)(IStream**);
  // Indexed by the slot less 3, so the order of the entries is the order of the interface. With
  // nine entries the slots 3 to 11 are valid, and the range test uses the table's size, so a new
  // entry at the end is accepted automatically.
  static const Getter getters[] = {
      &IQkReadProjectLinkMeta::GetSplpStream, &IQkReadProjectLinkMeta::GetSpclStream,
      &IQkReadProjectLinkMeta::GetSprgStream, &IQkReadProjectLinkMeta::GetSrtnStream,
      &IQkReadProjectLinkMeta::GetSrtdStream, &IQkReadProjectLinkMeta::GetSratStream,
      &IQkReadProjectLinkMeta::GetSpemStream, &IQkReadProjectLinkMeta::GetSpcaStream,
      &IQkReadProjectLinkMeta::GetSpccStream};
  if (method < 3 || method >= 3 + std::size(getters)) return E_NOTIMPL;
  In in(request, size);
  Answer out{reply};
  if (!in.Done()) return E_INVALIDARG;
  IStream* s = nullptr;
  HRESULT hr = (static_cast<IQkReadProjectLinkMeta*>(object)->*getters[method - 3])(&s);
  return StreamAnswer(out, hr, s);
}

// IQkReadBwfMeta and IQkReadProjectLinkVersion: one slot, a stream by a number.
template <class I, HRESULT (STDMETHODCALLTYPE I::*Get)(IStream**, DWORD)>
HRESULT NumberedStreamStub(IUnknown* object, DWORD method, const BYTE* request, DWORD size, HQKRPCREPLY reply) {
  // The getter is a template argument, so each interface gets a stub of its own with the plain
  // signature the table needs.
  if (method != 3) return E_NOTIMPL;
  In in(request, size);
  Answer out{reply};
  DWORD number = 0;
  if (!in.U32(&number) || !in.Done()) return E_INVALIDARG;
  IStream* s = nullptr;
  HRESULT hr = (static_cast<I*>(object)->*Get)(&s, number);
  return StreamAnswer(out, hr, s);
}

HRESULT EnumMetaStreamsStub(IUnknown* object, DWORD method, const BYTE* request, DWORD size, HQKRPCREPLY reply) {
  auto* e = static_cast<IQkEnumMetaStreams*>(object);
  In in(request, size);
  Answer out{reply};
  if (method == 3) return Invoke(e, &IQkEnumMetaStreams::Reset, in);
  if (method != 4) return E_NOTIMPL;
  if (!in.Done()) return E_INVALIDARG;
  IStream* s = nullptr;
  // The enumerator may succeed with no stream, which StreamAnswer sends as an absent one. The
  // plug-in's own success code is returned unchanged beside it.
  HRESULT hr = e->Next(&s);
  return StreamAnswer(out, hr, s);
}

// The table's stub type has no room for the audio flag, so these two functions supply it. Which
// one runs follows from the interface the object was registered under, not from the object itself.
HRESULT StreamStub(IUnknown* o, DWORD m, const BYTE* r, DWORD n, HQKRPCREPLY a) { return StreamStubFor(o, m, r, n, a, false); }
HRESULT AudioStreamStub(IUnknown* o, DWORD m, const BYTE* r, DWORD n, HQKRPCREPLY a) { return StreamStubFor(o, m, r, n, a, true); }

// ---- the table ------------------------------------------------------------------------------------------------
HRESULT MakeSurrogate(HQKRPCREF r, void** p) { return MakeProxyOf<SurrogateProxy>(r, qk_iid<IQkDudoDEDarazavid>(), p); }
HRESULT MakePluginInfo(HQKRPCREF r, void** p) { return MakeProxyOf<PluginInfoProxy>(r, qk_iid<IQkFIOPluginInfo>(), p); }
HRESULT MakeReaderClass(HQKRPCREF r, void** p) { return MakeProxyOf<ReaderClassProxy>(r, qk_iid<IQkReadFileClass>(), p); }
HRESULT MakeReadFile(HQKRPCREF r, void** p) { return MakeProxyOf<ReadFileProxy>(r, qk_iid<IQkReadFile>(), p); }
// Uses the same class as the audio stream below. The interface id given here is what makes the
// difference: it decides what the proxy claims in QueryInterface.
HRESULT MakeStream(HQKRPCREF r, void** p) { return MakeProxyOf<StreamProxy>(r, qk_iid<IQkReadStream>(), p); }
HRESULT MakeAudioStream(HQKRPCREF r, void** p) { return MakeProxyOf<StreamProxy>(r, qk_iid<IQkReadAudioStream>(), p); }
HRESULT MakeRendererClass(HQKRPCREF r, void** p) {
  return MakeProxyOf<RendererClassProxy>(r, qk_iid<IQkRenderFileClass>(), p);
}
HRESULT MakeRenderFile(HQKRPCREF r, void** p) { return MakeProxyOf<RenderFileProxy>(r, qk_iid<IQkRenderFile>(), p); }
HRESULT MakeReadMeta(HQKRPCREF r, void** p) { return MakeProxyOf<ReadMetaProxy>(r, IID_IQkReadMeta, p); }
HRESULT MakeProjectLinkMeta(HQKRPCREF r, void** p) {
  return MakeProxyOf<ProjectLinkMetaProxy>(r, qk_iid<IQkReadProjectLinkMeta>(), p);
}
HRESULT MakeBwfMeta(HQKRPCREF r, void** p) { return MakeProxyOf<BwfMetaProxy>(r, IID_IQkReadBwfMeta, p); }
HRESULT MakeProjectLinkVersion(HQKRPCREF r, void** p) {
  return MakeProxyOf<ProjectLinkVersionProxy>(r, qk_iid<IQkReadProjectLinkVersion>(), p);
}
HRESULT MakeEnumMetaStreams(HQKRPCREF r, void** p) {
  return MakeProxyOf<EnumMetaStreamsProxy>(r, IID_IQkEnumMetaStreams, p);
}

// Ties an interface to the two halves that must match: the proxy maker for the calling side and
// the stub for the object's side.
struct Marshalled {
  IID iid;
  QKRPC_MAKEPROXY make;
  QKRPC_STUB stub;
};
const Marshalled* RemoteTable(size_t* n) {
  // A new interface needs a row here, with its proxy and its stub written together. Both the
  // registration and FioMakeRemoteProxy work from this table, so a missing row leaves the
  // interface unknown to both.
  static const Marshalled table[] = {
      {qk_iid<IQkDudoDEDarazavid>(), MakeSurrogate, SurrogateStub},
      {qk_iid<IQkFIOPluginInfo>(), MakePluginInfo, PluginInfoStub},
      {qk_iid<IQkReadFileClass>(), MakeReaderClass, ReaderClassStub},
      {qk_iid<IQkReadFile>(), MakeReadFile, ReadFileStub},
      {qk_iid<IQkReadStream>(), MakeStream, StreamStub},
      {qk_iid<IQkReadAudioStream>(), MakeAudioStream, AudioStreamStub},
      {qk_iid<IQkRenderFileClass>(), MakeRendererClass, RendererClassStub},
      {qk_iid<IQkRenderFile>(), MakeRenderFile, RenderFileStub},
      {IID_IQkReadMeta, MakeReadMeta, ReadMetaStub},
      {qk_iid<IQkReadProjectLinkMeta>(), MakeProjectLinkMeta, ProjectLinkMetaStub},
      {IID_IQkReadBwfMeta, MakeBwfMeta, NumberedStreamStub<IQkReadBwfMeta, &IQkReadBwfMeta::GetItemStream>},
      {qk_iid<IQkReadProjectLinkVersion>(), MakeProjectLinkVersion,
       NumberedStreamStub<IQkReadProjectLinkVersion, &IQkReadProjectLinkVersion::GetVersionStream>},
      {IID_IQkEnumMetaStreams, MakeEnumMetaStreams, EnumMetaStreamsStub},
  };
  *n = sizeof table / sizeof table[0];
  return table;
}

}  // namespace

namespace qk {

// Each process that calls or serves these interfaces needs the registration. Passing false hands
// the platform null for both halves of every interface in the table.
void FioRegisterRemoting(bool on) {
  size_t n = 0;
  const Marshalled* t = RemoteTable(&n);
  for (size_t i = 0; i < n; ++i)
    QkPlat_RpcRegisterInterface(t[i].iid, on ? t[i].make : nullptr, on ? t[i].stub : nullptr);
}

// Returns 0 for null and for any object that does not answer the private interface, which lets
// callers use the result as a test for an object of another process.
DWORD FioRemoteServerProcessId(IUnknown* object) {
  IQkFioRemote* remote = nullptr;
  if (!object || FAILED(object->QueryInterface(kRemoteIid, reinterpret_cast<void**>(&remote))) || !remote) return 0;
  DWORD pid = remote->ServerProcessId();
  remote->Release();
  return pid;
}

// The pointer is stored, not the structure, so the transport given must live as long as it is in
// use. Null goes back to the platform's functions.
void FioSetRemoteTransport(const FioRemoteTransport* transport) { g_transport = transport ? transport : &g_platform; }

HRESULT FioMakeRemoteProxy(REFIID iid, HQKRPCREF ref, void** ppv) {
  *ppv = nullptr;
  size_t n = 0;
  const Marshalled* t = RemoteTable(&n);
  // The makers take over the reference, whatever they return. When no row matches, it is released
  // below, so the caller gives up the reference in every case.
  for (size_t i = 0; i < n; ++i)
    if (t[i].iid == iid) return t[i].make(ref, ppv);
  Wire().release(ref);
  return E_NOINTERFACE;
}

}  // namespace qk

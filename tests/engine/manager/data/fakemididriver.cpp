// A MIDI driver library for the registry's tests: its class has kind QK_FAKEMIDI_KIND, no devices,
// and for kind 3 answers the extension interface with subkind QK_FAKEMIDI_SUBKIND.
#include <atomic>

#include "engine/manager/qkmidiclasses.h"

namespace {
// The extension interface as the registry declares it (one type on both sides of the library).
struct Extension : IMIDIClassExtension {
// Pastes the number into the method name, giving Op1 to Op15. With override, a name or signature
// the interface doesn't declare fails to compile.
#define QK_FAKE_OP(n) \
  STDMETHOD(Op##n)() override { return S_OK; }
  QK_FAKE_OP(1) QK_FAKE_OP(2) QK_FAKE_OP(3) QK_FAKE_OP(4) QK_FAKE_OP(5) QK_FAKE_OP(6) QK_FAKE_OP(7) QK_FAKE_OP(8)
  QK_FAKE_OP(9) QK_FAKE_OP(10) QK_FAKE_OP(11) QK_FAKE_OP(12) QK_FAKE_OP(13) QK_FAKE_OP(14) QK_FAKE_OP(15)
#undef QK_FAKE_OP
  STDMETHOD_(DWORD, GetSubkind)() override { return QK_FAKEMIDI_SUBKIND; }
};

// One set of reference-counting methods and one count serve both bases, so a reference taken
// through either interface keeps the whole object alive.
class FakeMIDIClass final : public IMIDIClass, public Extension {
 public:
  // The two bases lie at different addresses, so each answer is cast to its own base; handing out
  // the plain object pointer for the extension would give the wrong method table. IUnknown is
  // always answered through IMIDIClass, which keeps the object's identity the same for both
  // interfaces. For a kind other than 3 the extension is refused, even though the object
  // implements it.
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMIDIClass)) {
      *out = static_cast<IMIDIClass*>(this);
    } else if (QK_FAKEMIDI_KIND == 3 && IsEqualIID(riid, IID_IMIDIClassExtension)) {
      *out = static_cast<IMIDIClassExtension*>(static_cast<Extension*>(this));
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    // Kept in a local, since the member can't be read after the delete.
    const ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  STDMETHOD(SetHost)(HQKMETRIC, IUnknown*, IQkProgress*) override { return S_OK; }
  STDMETHOD(GetInterface)(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD(GetName)(LPWSTR buffer, DWORD chars) override {
    // The name is empty; with a size of 0 nothing is written, and the call still succeeds.
    if (chars) buffer[0] = 0;
    return S_OK;
  }
  // Returns the kind directly instead of through an HRESULT and an out pointer.
  STDMETHOD_(DWORD, GetClassKind)() override { return QK_FAKEMIDI_KIND; }
  STDMETHOD(Reserved8)() override { return S_OK; }
  STDMETHOD(Reserved9)() override { return S_OK; }
  STDMETHOD(Reserved10)() override { return S_OK; }
  STDMETHOD(Reserved11)() override { return S_OK; }
  STDMETHOD(Reserved12)() override { return S_OK; }
  STDMETHOD(Reserved13)() override { return S_OK; }
  STDMETHOD(Reserved14)() override { return S_OK; }
  STDMETHOD(Reserved15)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved16)(void** out) override {
    *out = nullptr;
    // A success code with a null result: the caller must test the pointer, not just the HRESULT.
    return S_FALSE;
  }
  STDMETHOD(EnumInputs)(IEnumMIDIIn** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(EnumOutputs)(IEnumMIDIOut** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  std::atomic<ULONG> refs_{0};
};
}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT QkMIDIDriver_CreateDriverClass(IMIDIClass** out) {
  auto* c = new FakeMIDIClass();
  // The count starts at zero, so this is the caller's reference, and its final Release deletes the
  // object.
  c->AddRef();
  *out = c;
  return S_OK;
}

// Enumerators over the playback, record and multi-channel devices of a wave driver class (and
// over a multi-channel device's output ports).
#pragma once

#include <vector>

#include "engine/devices/qkwavedev.h"

// Walks a borrowed vector of device pointers with a cursor, behind the COM enumerator interface
// passed as Enum. Next first calls Prepare, where a subclass can bind the list late, and then
// passes each entry through Hand, which settles the pointer and reference the caller receives. The
// vector is not owned here, so it must outlive the enumerator.
template <class Itf, class Enum>
class CEnumWaveBase : public Enum {
 public:
  explicit CEnumWaveBase(std::vector<Itf*>* list) : m_list(list) {}
  virtual ~CEnumWaveBase() = default;
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == qk_iid<Enum>()) {
      *out = static_cast<Enum*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return m_ref.Add(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG n = m_ref.Drop();
    if (!n) delete this;
    return n;
  }
  STDMETHOD(Next)(ULONG count, Itf** devices, ULONG* fetched) override {
    HRESULT hr = Prepare();
    if (FAILED(hr)) return hr;
    if (!devices) return E_POINTER;
    if (count != 1 && !fetched) return E_POINTER;
    ULONG limit = count;
    // For a count other than 1, a nonzero *fetched on entry also caps the batch: count 8 with
    // *fetched 3 hands out at most 3. Callers must therefore initialise it.
    if (count != 1 && *fetched && *fetched < limit) limit = *fetched;
    ULONG n = 0;
    // A missing list counts as empty, so Next gives S_FALSE and not an error.
    const size_t size = m_list ? m_list->size() : 0;
    while (n < limit && m_pos < size) devices[n++] = Hand((*m_list)[m_pos++]);
    if (fetched) *fetched = n;
    return n ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG count) override {
    const size_t size = m_list ? m_list->size() : 0;
    if (m_pos + count >= size) return S_FALSE;
    m_pos += count;
    return S_OK;
  }
  STDMETHOD(Reset)() override {
    m_pos = 0;
    return S_OK;
  }
  // Slot after Reset.
  virtual HRESULT STDMETHODCALLTYPE Clone(Enum**) { return E_NOTIMPL; }

 protected:
  virtual HRESULT Prepare() { return S_OK; }
  virtual Itf* Hand(Itf* device) {
    device->AddRef();
    return device;
  }

  QkRefCount m_ref;
  std::vector<Itf*>* m_list;
  size_t m_pos = 0;
};

class CEnumWaveIn : public CEnumWaveBase<IAudioIn, IEnumAudioIn> {
 public:
  using CEnumWaveBase::CEnumWaveBase;
};

class CEnumWaveDev : public CEnumWaveBase<IAudioDevice, IEnumAudioDevs> {
 public:
  using CEnumWaveBase::CEnumWaveBase;

 protected:
  // QueryInterface already adds the caller's reference, so this override replaces the base AddRef
  // and must not repeat it.
  IAudioDevice* Hand(IAudioDevice* device) override {
    IAudioDevice* out = nullptr;
    device->QueryInterface(IID_IAudioDevice, reinterpret_cast<void**>(&out));
    return out;
  }
};

// Over a class's playback devices: the first Next acquires the class's devices, and the
// enumerator's end releases them again. Over a multi-channel device's ports: no owner.
class CEnumWaveOut : public CEnumWaveBase<IAudioOut, IEnumAudioOut> {
 public:
  explicit CEnumWaveOut(CWaveAudioClass* owner);
  explicit CEnumWaveOut(std::vector<IAudioOut*>* ports) : CEnumWaveBase(ports) {}
  ~CEnumWaveOut() override;

 protected:
  HRESULT Prepare() override;

 private:
  // Stays null in the port-list form, where Prepare and the destructor then have nothing to do.
  CWaveAudioClass* m_class = nullptr;
  // Set only once AcquireDevices has succeeded, so the destructor never releases devices that were
  // not acquired.
  bool m_acquired = false;
};

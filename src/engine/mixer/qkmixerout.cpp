#include "engine/mixer/qkmixerout.h"

#include "base/qkmemory.h"

namespace {
std::atomic<CQKMixerOut::DestroyHook> g_portDestroyHook{nullptr};
}  // namespace

void CQKMixerOut::SetDestroyHook(DestroyHook hook) { g_portDestroyHook.store(hook); }

CQKMixerOut::CQKMixerOut(CQKMixer* mixer) : m_mixer(mixer), m_deviceFormat(QkMixerDefaultFormat()) {}

HRESULT CQKMixerOut::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKMixerOut)) return E_NOINTERFACE;
  *out = static_cast<IQKMixerOut*>(this);
  AddRef();
  return S_OK;
}

ULONG CQKMixerOut::AddRef() { return m_refs.fetch_add(1) + 1; }

ULONG CQKMixerOut::Release() {
  ULONG n = m_refs.fetch_sub(1) - 1;
  if (n == 0) Destroy(1);
  return n;
}

// Operation 4: with a device, its display name; else the port's own name.
HRESULT CQKMixerOut::GetName(LPWSTR buffer, DWORD chars) {
  if (buffer == nullptr || chars == 0) return E_POINTER;
  if (m_device) return m_device->GetDisplayName(buffer, chars);
  QkMixerCopyText(buffer, chars, m_name);
  return S_OK;
}

HRESULT CQKMixerOut::GetFormat(WAVEFORMATEX* format) {
  if (format == nullptr) return E_POINTER;
  *format = m_deviceFormat;
  if (format->wFormatTag == 0xFE00) format->wFormatTag = WAVE_FORMAT_PCM;
  return S_OK;
}

HRESULT CQKMixerOut::SetFormat(const WAVEFORMATEX* format) {
  if (format == nullptr) return E_POINTER;
  m_deviceFormat = *format;
  m_deviceFormat.cbSize = 0;
  return S_OK;
}

HRESULT CQKMixerOut::Destroy(DWORD flags) {
  if (DestroyHook hook = g_portDestroyHook.load()) hook(m_name);
  // The client busses' buffers are theirs (the list does not hold the busses): only the port's own
  // buffers go here.
  qk::GlobalFreeLocked(m_rec.doubleRaw);
  m_rec.doubleRaw = nullptr;
  FreeMonitorRings();
  if (m_rec.clientBusses) QkList_Destroy(m_rec.clientBusses);
  m_rec.clientBusses = nullptr;
  if (m_device) m_device->Release();
  m_device = nullptr;
  if (flags & 1) delete this;
  return S_OK;
}

void CQKMixerOut::AttachDevice(IAudioIn* device) {
  if (m_device) m_device->Release();
  m_device = device;
  m_name[0] = 0;
  if (m_device == nullptr) return;
  m_device->AddRef();
  if (FAILED(m_device->GetDeviceName(m_name, 32))) m_name[0] = 0;
}

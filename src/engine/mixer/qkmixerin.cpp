#include "engine/mixer/qkmixerin.h"

namespace {
std::atomic<CQKBaseMixerIn::DestroyHook> g_busDestroyHook{nullptr};

HRESULT CopyBusText(LPWSTR buffer, DWORD chars, LPCWSTR text) {
  if (buffer == nullptr || chars == 0) return E_INVALIDARG;
  QkMixerCopyText(buffer, chars, text);
  return S_OK;
}
}  // namespace

void CQKBaseMixerIn::SetDestroyHook(DestroyHook hook) { g_busDestroyHook.store(hook); }

CQKBaseMixerIn::CQKBaseMixerIn(CQKMixer* mixer, EBUSTYPE kind, LONG routingId)
    : m_mixer(mixer), m_kind(kind), m_routingId(routingId), m_format(QkMixerDefaultFormat()) {}

HRESULT CQKBaseMixerIn::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKMixerIn)) return E_NOINTERFACE;
  *out = static_cast<IQKMixerIn*>(this);
  AddRef();
  return S_OK;
}

ULONG CQKBaseMixerIn::AddRef() { return m_refs.fetch_add(1) + 1; }

ULONG CQKBaseMixerIn::Release() {
  ULONG n = m_refs.fetch_sub(1) - 1;
  if (n == 0) Destroy(1);
  return n;
}

HRESULT CQKBaseMixerIn::GetName(LPWSTR buffer, DWORD chars) { return CopyBusText(buffer, chars, m_name); }

HRESULT CQKBaseMixerIn::SetName(LPCWSTR text) {
  QkMixerCopyText(m_name, 260, text ? text : u"");
  return S_OK;
}

HRESULT CQKBaseMixerIn::SetIndex(LONG index) {
  m_index = index;
  return S_OK;
}

HRESULT CQKBaseMixerIn::GetFormat(WAVEFORMATEX* format) {
  if (format == nullptr) return E_POINTER;
  *format = m_format;
  return S_OK;
}

HRESULT CQKBaseMixerIn::Destroy(DWORD flags) {
  ReleaseResources();
  if (DestroyHook hook = g_busDestroyHook.load()) hook(m_kind, m_routingId);
  if (flags & 1) delete this;
  return S_OK;
}

void CQKMixerIn::AttachDevice(IAudioOut* device) {
  if (m_device) m_device->Release();
  m_device = device;
  m_displayName[0] = 0;
  if (m_device == nullptr) return;
  m_device->AddRef();
  if (FAILED(m_device->GetDisplayName(m_displayName, 260))) m_displayName[0] = 0;
}

HRESULT CQKMixerIn::GetDisplayName(LPWSTR buffer, DWORD chars) {
  return CopyBusText(buffer, chars, m_displayName[0] ? m_displayName : m_name);
}

void CQKMixerIn::ReleaseResources() {
  if (m_device) m_device->Release();
  m_device = nullptr;
}

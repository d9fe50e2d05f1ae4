// The playback-device enumerator of a class.
#include "engine/devices/qkwaveenum.h"

#include "engine/devices/qkwaveclass.h"

// Binds to the class's output list on the first successful Prepare, and gives back both that
// acquisition and the reference taken here when the enumerator is destroyed.
CEnumWaveOut::CEnumWaveOut(CWaveAudioClass* owner) : CEnumWaveBase(nullptr), m_class(owner) { owner->AddRef(); }

CEnumWaveOut::~CEnumWaveOut() {
  if (!m_class) return;
  if (m_acquired) m_class->ReleaseDevices();
  m_class->Release();
}

HRESULT CEnumWaveOut::Prepare() {
  if (m_list || !m_class) return S_OK;
  HRESULT hr = m_class->AcquireDevices();
  if (FAILED(hr)) return hr;
  m_list = &m_class->Outputs();
  m_acquired = true;
  return S_OK;
}

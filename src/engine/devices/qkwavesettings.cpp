// The wave class's "Audio Hardware" settings: loaded into the class and its devices when the
// class first acquires its devices, saved when it releases them.
#include "engine/devices/qkwavesettings.h"

#include "engine/devices/qkwaveclass.h"

namespace {

// Used in two ways: loading and saving open this section first and stop when it cannot be opened,
// and OpenDeviceSection puts the name at the front of each path.
constexpr WCHAR kHardware[] = u"Audio Hardware";

// Closes a settings handle when it goes out of scope.
struct MetricKey {
  HQKMETRIC h = nullptr;
  ~MetricKey() {
    if (h) QkMetric_Close(h);
  }
  // Success also needs a non-null handle. An earlier `h` is overwritten without being closed, so
  // each MetricKey is opened only once.
  bool Open(HQKMETRIC parent, LPCWSTR section) { return SUCCEEDED(QkMetric_OpenSubKey(&h, parent, section)) && h; }
  bool Has(int id) const { return QkDoesMetricExist(h, id, REG_DWORD) == S_OK; }
};

// The path starts at `settings`, not at the opened hardware key. Group "Outputs" and name "A\B"
// give "Audio Hardware\Outputs\A%5CB"; only the name is escaped.
bool OpenDeviceSection(MetricKey* key, HQKMETRIC settings, LPCWSTR group, LPCWSTR displayName) {
  std::u16string path = kHardware;
  path += u'\\';
  path += group;
  path += u'\\';
  path += WaveSettingsKeyName(displayName);
  return key->Open(settings, path.c_str());
}

template <class Device>
WCHAR* DisplayName(Device* device, WCHAR (&buffer)[65]) {
  // The result of GetDisplayName is not looked at, so the buffer starts as an empty string and its
  // last slot is forced to 0; the text appended to the path then ends within the 65 characters.
  buffer[0] = 0;
  device->GetDisplayName(buffer, 65);
  buffer[64] = 0;
  return buffer;
}

}  // namespace

std::u16string WaveSettingsKeyName(LPCWSTR name) {
  std::u16string out;
  // A null name gives an empty key. '%' has to be escaped too, or the names "A\B" and "A%5CB"
  // would share one key; the second becomes "A%255CB".
  for (; name && *name; ++name) {
    if (*name == u'\\')
      out += u"%5C";
    else if (*name == u'%')
      out += u"%25";
    else
      out += *name;
  }
  return out;
}

HRESULT CWaveAudioClass::LoadHardwareSettings() {
  if (m_kind == 11) return S_OK;
  MetricKey hardware;
  if (!hardware.Open(m_settings, kHardware)) return S_OK;
  {
    MetricKey cls;
    if (OpenDeviceSection(&cls, m_settings, u"Classes", m_name)) {
      if (cls.Has(500)) {
        // Read as signed, so a stored 0xFFFFFFFF is -1 and becomes 2, not 16; a stored 40 becomes
        // 16. Without the value, the count stays as it was.
        const LONG count = LONG(QkGetMetric(cls.h, 500));
        m_bufferCount = DWORD(count < 2 ? 2 : count > 16 ? 16 : count);
      }
      m_priority = 15;
      if (cls.Has(501)) SetPriority(int(LONG(QkGetMetric(cls.h, 501))));
      // A stored size no device can hold (the devices' byte counts would wrap) counts as absent.
      m_bufferFrames = 0xFFFFFFFF;
      if (cls.Has(502)) {
        // A stored 0 also leaves 0xFFFFFFFF in place. Saving writes that marker out as it stands,
        // and loading it again ends at the same value.
        const DWORD frames = QkGetMetric(cls.h, 502);
        if (frames >= 1 && frames <= kMaxBufferFrames) m_bufferFrames = frames;
      }
      m_multiPass = 0;
      if (cls.Has(503)) ResetMultiPass(QkGetMetric(cls.h, 503));
    }
  }
  WCHAR name[65];
  for (IAudioOut* out : m_outputs) {
    MetricKey key;
    if (!OpenDeviceSection(&key, m_settings, u"Outputs", DisplayName(out, name))) continue;
    // Each pair ties a settings id to a device property number. An id that is not stored leaves
    // the device's property alone.
    for (auto [id, prop] : {std::pair{1004, 23u}, {1005, 64u}, {1006, 65u}})
      if (key.Has(id)) {
        const DWORD v = QkGetMetric(key.h, id);
        out->SetProperty(prop, &v);
      }
  }
  for (IAudioIn* in : m_inputs) {
    MetricKey key;
    if (!OpenDeviceSection(&key, m_settings, u"Inputs", DisplayName(in, name))) continue;
    for (auto [id, prop] : {std::pair{1004, 23u}, {1006, 65u}})
      if (key.Has(id)) {
        const DWORD v = QkGetMetric(key.h, id);
        in->SetProperty(prop, &v);
      }
  }
  return S_OK;
}

// Returns 1 once the hardware section has opened, even if the class or some devices had no section
// to write to.
int CWaveAudioClass::SaveHardwareSettings() {
  if (m_kind == 11) return 0;
  MetricKey hardware;
  if (!hardware.Open(m_settings, kHardware)) return 0;
  {
    MetricKey cls;
    if (OpenDeviceSection(&cls, m_settings, u"Classes", m_name)) {
      QkSetMetric(cls.h, 500, m_bufferCount);
      QkSetMetric(cls.h, 501, DWORD(m_priority));
      QkSetMetric(cls.h, 502, m_bufferFrames);
      QkSetMetric(cls.h, 503, m_multiPass);
    }
  }
  WCHAR name[65];
  for (IAudioOut* out : m_outputs) {
    MetricKey key;
    if (!OpenDeviceSection(&key, m_settings, u"Outputs", DisplayName(out, name))) continue;
    for (auto [id, prop] : {std::pair{1004, 23u}, {1005, 64u}, {1006, 65u}}) {
      DWORD v = 0;
      // A property the device cannot report is not written, so the stored value survives instead
      // of being replaced by 0.
      if (SUCCEEDED(out->GetProperty(prop, &v))) QkSetMetric(key.h, id, v);
    }
  }
  for (IAudioIn* in : m_inputs) {
    MetricKey key;
    if (!OpenDeviceSection(&key, m_settings, u"Inputs", DisplayName(in, name))) continue;
    for (auto [id, prop] : {std::pair{1004, 23u}, {1006, 65u}}) {
      DWORD v = 0;
      if (SUCCEEDED(in->GetProperty(prop, &v))) QkSetMetric(key.h, id, v);
    }
  }
  return 1;
}

// The mixer's device configuration: the hardware busses and ports made from the device source,
// the master spread over the hardware busses by channel pairs, the channel configuration, the
// driver model, the buffer layout, the formats, and the rebuild after the driver reports changed
// devices.
//
// A driver switch or a full rebuild builds the new hardware busses and ports before it lets the
// old ones go; when the new ones cannot be built, the old lists (and the old device source) come
// back and a bracket it opened is closed, so the mixer keeps working on what it had.
#include <cstring>
#include <new>

#include "audio/formats/qksampletype.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerout.h"

namespace {
// A null list counts as empty, so loops bounded by this count need no null test of their own.
// CfgAt and the helpers built on it do dereference the list.
INT CfgCount(const tQKLIST* list) { return list ? list->itemCount : 0; }
// Reads the item storage as an array of interface pointers. The index is not checked, so callers
// keep it below CfgCount.
IQKMixerIn* CfgAt(const tQKLIST* list, INT i) { return reinterpret_cast<IQKMixerIn**>(list->items)[i]; }
// An unchecked downcast, valid only for lists that hold virtual busses. CfgHw is its counterpart
// for the hardware list, and mixing them up compiles without complaint.
CQKVMixerIn* CfgBus(const tQKLIST* list, INT i) { return static_cast<CQKVMixerIn*>(CfgAt(list, i)); }
CQKMixerIn* CfgHw(const tQKLIST* list, INT i) { return static_cast<CQKMixerIn*>(CfgAt(list, i)); }
CQKMixerOut* CfgPort(const tQKLIST* list, INT i) {
  return static_cast<CQKMixerOut*>(reinterpret_cast<IQKMixerOut**>(list->items)[i]);
}

DWORD CfgPairs(DWORD channels) {
  // Rounds an odd channel count up, so 5 channels give 3 pairs and the last channel still gets
  // one. The result is then capped at QKMETER_PAIRS.
  DWORD pairs = (channels + 1) / 2;
  return pairs > QKMETER_PAIRS ? QKMETER_PAIRS : pairs;
}

bool CfgSameText(LPCWSTR a, LPCWSTR b) {
  // Null stands for the empty text, so a null name and an empty one compare equal. The comparison
  // itself is exact, including case.
  if (a == nullptr) a = u"";
  if (b == nullptr) b = u"";
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

}  // namespace

WAVEFORMATEX QkMixerFormatAtRate(const WAVEFORMATEX& mix, DWORD rate) {
  // Starts from a zeroed record, so cbSize stays 0 and nothing extensible is carried over from the
  // mix format.
  WAVEFORMATEX f{};
  f.wFormatTag = mix.wFormatTag;
  f.nChannels = mix.nChannels;
  f.wBitsPerSample = mix.wBitsPerSample;
  f.nSamplesPerSec = rate;
  // The derived fields are recomputed rather than copied, because they must agree with the new
  // rate. For 2 channels of 32 bits at 48000 the block is 32 / 8 * 2 = 8 bytes and the byte rate
  // is 384000.
  f.nBlockAlign = static_cast<WORD>(mix.wBitsPerSample / 8 * mix.nChannels);
  f.nAvgBytesPerSec = f.nBlockAlign * rate;
  return f;
}

namespace {

bool CfgEqualFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
  // Works on copies with cbSize cleared, so two formats that differ only in the announced extra
  // size count as equal and the arguments stay as they were.
  WAVEFORMATEX x = a, y = b;
  x.cbSize = y.cbSize = 0;
  return QkAudio_IsEqualFormat(&x, &y) != FALSE;
}

// The devices-changed event record.
struct tQKDEVICESEVENT {
  GUID id;
  DWORD dwCode;
  DWORD dwZero;
  BYTE abZero[24];
};
// The GUID takes 16 bytes, the two DWORDs 8 and the zero bytes 24, which makes 48. The check stops
// the build if a field change alters the record's size.
static_assert(sizeof(tQKDEVICESEVENT) == 48);
constexpr GUID kDevicesChangedEvent = {0xA83C7D55, 0x5AA1, 0x49DE, {0xB4, 0x13, 0xCF, 0xFC, 0x19, 0x0C, 0xEA, 0xBE}};

// The channel mask a driver-model device gets for the master's channel count.
DWORD CfgDeviceChannelMask(DWORD channels) {
  // Each listed mask has as many bits set as there are channels, for example 0x33 for 4. Any other
  // count, mono included, gives 0.
  switch (channels) {
    case 2: return 0x3;
    case 4: return 0x33;
    case 6: return 0x3F;
    case 8: return 0xFF;
    default: return 0;
  }
}

// Busses and ports about to be let go stop and close the devices they still have open, so that no
// device keeps calling a released bus or port.
void CfgCloseDevicesOf(tQKLIST* busses, tQKLIST* ports) {
  // A device is stopped before it is closed, and a merely cued one is stopped as well. The lists
  // themselves are left intact, so the caller releases them afterwards.
  for (INT i = 0; i < CfgCount(busses); ++i) {
    CQKMixerIn* bus = CfgHw(busses, i);
    if (bus->DeviceRunning() || bus->DeviceCued()) bus->StopDevice();
    if (bus->DeviceOpen()) bus->ClosePlaybackDevice(0);
  }
  for (INT i = 0; i < CfgCount(ports); ++i) {
    CQKMixerOut* port = CfgPort(ports, i);
    if (port->Flags() & (QKPORT_CUED | QKPORT_RUNNING)) port->StopRecordDevice();
    port->CloseRecordDevice();
  }
}
}  // namespace

// ---- lookups ------------------------------------------------------------------------------------

CQKMixerIn* CQKMixer::HardwareBusOf(IQKMixerIn* bus) const {
  // Finds the bus by comparing pointers and makes no call on it, so a virtual bus can be passed in
  // and simply gives null.
  if (bus == nullptr) return nullptr;
  for (INT i = 0; i < CfgCount(m_hardwareBusses); ++i)
    if (CfgAt(m_hardwareBusses, i) == bus) return CfgHw(m_hardwareBusses, i);
  return nullptr;
}

CQKVMixerIn* CQKMixer::VirtualBusOf(IQKMixerIn* bus) const {
  // Like HardwareBusOf this goes by pointer identity. The preview bus has its own member, so it is
  // tested after the four lists.
  if (bus == nullptr) return nullptr;
  for (tQKLIST* list : {m_mainBusses, m_fxBusses, m_inputBusses, m_synthBusses})
    for (INT i = 0; i < CfgCount(list); ++i)
      if (CfgAt(list, i) == bus) return CfgBus(list, i);
  if (bus == m_previewBus) return static_cast<CQKVMixerIn*>(m_previewBus);
  return nullptr;
}

// ---- host event -----------------------------------------------------------------------------------

HRESULT CQKMixer::NotifyHostDevicesChanged(DWORD code) {
  // Without a host the answer is 1, which is S_FALSE, so a missing listener is not an error. The
  // callers here pass 1 after a format change, 16 after a full driver switch and 32 after a full
  // rebuild.
  if (m_host == nullptr) return 1;
  tQKDEVICESEVENT e{};
  e.id = kDevicesChangedEvent;
  e.dwCode = code;
  return m_host->PostEvent(&e, 0);
}

// ---- channel configuration ------------------------------------------------------------------------

HRESULT CQKMixer::SetChannelConfig(EMIXERTYPE type, DWORD channels) {
  // A main bus must exist because the first entry of that list is taken as the master below.
  if (!(m_state.run.load() & QKRUN_INITIALISED) || CfgCount(m_mainBusses) == 0) return E_UNEXPECTED;
  if (type == m_type && channels == m_masterChannels) return QK_S_UNCHANGED;
  // The update bracket is opened only while audio is open. The same flag decides at the end
  // whether EndUpdate is due, so the two calls stay paired.
  bool bracket = (m_state.run.load() & QKRUN_AUDIO_OPEN) != 0;
  if (bracket) {
    HRESULT hr = BeginUpdate();
    if (FAILED(hr)) return hr;
  }
  CQKVMixerIn* master = CfgBus(m_mainBusses, 0);
  const INT hardware = CfgCount(m_hardwareBusses);
  const DWORD pairs = CfgPairs(channels), oldPairs = CfgPairs(m_masterChannels);
  // Runs over the larger of the two pair counts so that pairs no longer used are visited too.
  // Going from 6 channels to 2, pairs is 1 and oldPairs is 3: pair 0 keeps its route and pairs 1
  // and 2 lose theirs. Going from 2 to 6 with two hardware busses, pairs 1 and 2, if unrouted,
  // both land on hardware bus 1.
  for (DWORD i = 0; i < (pairs > oldPairs ? pairs : oldPairs); ++i) {
    DWORD mask = QkMeterPairMask(i);
    if (i < pairs) {
      // Without a hardware bus the pair stays without a route (there is no bus H - 1).
      if (master->GetRouteTarget(mask) == nullptr && hardware > 0)
        master->SetRoute(CfgAt(m_hardwareBusses, static_cast<INT>(i) < hardware ? i : hardware - 1), mask);
    } else {
      master->SetRoute(nullptr, mask);
    }
  }
  master->SetChannels(channels);
  master->SetMultichannel(channels > 2 ? 1 : 0);
  m_masterChannels = channels;
  Lock();  // host messages copy the record on other threads
  m_type = type;
  m_cb.eMixerType = type;
  Unlock();
  // This has to come before the loop below, which hands the master's default mask on to the busses
  // routed to it.
  master->SetDefaultMask(master->OutputMask());
  // Every other bus takes its targets' masks again.
  for (tQKLIST* list : {m_mainBusses, m_fxBusses, m_synthBusses, m_inputBusses}) {
    for (INT b = 0; b < CfgCount(list); ++b) {
      CQKVMixerIn* bus = CfgBus(list, b);
      if (bus == master) continue;
      // Input busses get their route masks refreshed but keep their own output mask.
      bool input = list == m_inputBusses;
      for (INT r = 0; r < bus->RouteCount(); ++r) {
        IQKMixerIn* target = bus->RouteAt(r);
        DWORD targetMask = 3, targetDefault = 3;
        if (CQKVMixerIn* v = VirtualBusOf(target)) {
          targetMask = v->OutputMask();
          targetDefault = v->DefaultMask();
        } else if (CQKMixerIn* h = HardwareBusOf(target)) {
          targetMask = targetDefault = h->OutputMask();
        } else {
          // A route whose target is neither a known virtual bus nor a hardware bus keeps the mask
          // it has.
          continue;
        }
        bus->SetRouteMaskAt(r, targetMask);
        // This runs once per resolved route, so with several routes the last resolved target
        // decides the bus's output mask.
        if (!input) bus->SetOutputMask(targetDefault);
      }
    }
  }
  return bracket ? EndUpdate() : S_OK;
}

// ---- driver model -----------------------------------------------------------------------------------

HRESULT CQKMixer::GetDriverModelandName(DWORD* kind, LPWSTR name, DWORD capacity) {
  // A null kind is redirected to a local, so the code below can write through the pointer without
  // testing it.
  DWORD local = 0;
  if (kind == nullptr) kind = &local;
  *kind = 0xFFFFFFFFu;
  // Kind all ones and an empty name are what the caller sees when there is no source. The function
  // then answers S_FALSE.
  if (name && capacity) name[0] = 0;
  // The driver class is asked before the device, so it wins if both are set.
  if (m_driverClass) {
    m_driverClass->GetClassKind(kind);
    return m_driverClass->GetName(name, capacity);
  }
  if (m_device) {
    m_device->GetClassKind(kind);
    return m_device->GetDeviceName(name, capacity);
  }
  return S_FALSE;
}

HRESULT CQKMixer::SwapDeviceLists(tQKLIST** oldBusses, tQKLIST** oldPorts) {
  tQKLIST* busses = nullptr;
  tQKLIST* ports = nullptr;
  // Both lists are created before either member is replaced, so a failure leaves the mixer on its
  // current lists. On success the caller owns the old lists and must either pass them to
  // RestoreDeviceLists or release them.
  HRESULT hr = QkList_CreateExZ(&busses, sizeof(void*), 0, 0, QKLIST_ANYTHREAD);
  if (SUCCEEDED(hr)) hr = QkList_CreateExZ(&ports, sizeof(void*), 0, 0, QKLIST_ANYTHREAD);
  if (FAILED(hr)) {
    if (busses) QkList_Destroy(busses);
    return hr;
  }
  *oldBusses = m_hardwareBusses;
  *oldPorts = m_ports;
  m_hardwareBusses = busses;
  m_ports = ports;
  return S_OK;
}

void CQKMixer::RestoreDeviceLists(tQKLIST* oldBusses, tQKLIST* oldPorts) {
  // The clock bus may point into the list released next, so it is cleared first.
  // SelectClockSources picks again once the old lists are back.
  m_clockBus.store(nullptr);
  ReleaseBusList(m_hardwareBusses);
  ReleasePortList(m_ports);
  m_hardwareBusses = oldBusses;
  m_ports = oldPorts;
  SelectClockSources();
}

void CQKMixer::ReleaseDeviceSource() {
  // Works on the member pointers and nulls each one, so it can run with any of them unset.
  // SwitchDriverModel uses it for the new source on failure and for the old one on success.
  if (m_classes) m_classes->Release();
  m_classes = nullptr;
  if (m_driverClass) {
    m_driverClass->ReleaseDevices();
    m_driverClass->Release();
  }
  m_driverClass = nullptr;
  // This interface was obtained from m_device by QueryInterface and holds its own reference, which
  // is given up before the device is disabled and released.
  if (m_driverModelDevice) m_driverModelDevice->Release();
  m_driverModelDevice = nullptr;
  if (m_device) {
    m_device->Disable();
    m_device->Release();
  }
  m_device = nullptr;
}

// The master's pairs, the main busses and the preview bus onto the new hardware busses: by the
// old target's device name when asked to (a rebuild), else by position.
void CQKMixer::RouteOntoHardware(bool byName, tQKLIST* oldBusses) {
  const INT hardware = CfgCount(m_hardwareBusses);
  auto byPosition = [&](DWORD i) -> IQKMixerIn* {
    // Without hardware the target is null, which clears the route. Otherwise surplus pairs share
    // the last bus: with two busses, pair 3 goes to bus 1.
    if (hardware == 0) return nullptr;
    return CfgAt(m_hardwareBusses, static_cast<INT>(i) < hardware ? static_cast<INT>(i) : hardware - 1);
  };
  // The new hardware bus with the old one's device name (only buses of the old list are read).
  auto sameName = [&](IQKMixerIn* old) -> IQKMixerIn* {
    if (old == nullptr || !byName) return nullptr;
    bool known = false;
    for (INT i = 0; i < CfgCount(oldBusses) && !known; ++i) known = CfgAt(oldBusses, i) == old;
    if (!known) return nullptr;
    WCHAR oldName[260] = {};
    if (FAILED(old->GetDisplayName(oldName, 260))) return nullptr;
    // The first bus with the name wins when several share it. A bus whose name cannot be read is
    // passed over.
    for (INT i = 0; i < hardware; ++i) {
      WCHAR name[260] = {};
      if (SUCCEEDED(CfgAt(m_hardwareBusses, i)->GetDeviceName(name, 260)) && CfgSameText(name, oldName))
        return CfgAt(m_hardwareBusses, i);
    }
    return nullptr;
  };
  // Set when the loop meets the master. A main bus is routed only after that, so the master has to
  // stand before the main busses in the list.
  CQKVMixerIn* master = nullptr;
  for (INT b = 0; b < CfgCount(m_mainBusses); ++b) {
    CQKVMixerIn* bus = CfgBus(m_mainBusses, b);
    if (bus->GetBusType() == BUSTYPE_MASTER) {
      master = bus;
      for (DWORD i = 0; i < CfgPairs(m_masterChannels); ++i) {
        DWORD mask = QkMeterPairMask(i);
        // The old target is read before SetRoute replaces it, since its name is what leads to the
        // new bus.
        IQKMixerIn* target = sameName(bus->GetRouteTarget(mask));
        if (target == nullptr) target = byPosition(i);
        bus->SetRoute(target, mask);
      }
      bus->SetDefaultMask(bus->OutputMask());
    } else if (bus->GetBusType() == BUSTYPE_MAIN && master) {
      IQKMixerIn* old = bus->GetRouteTarget(3);
      // By position, a main bus goes to the master whatever its earlier target was. By name, it
      // does so when it had no target.
      IQKMixerIn* target = master;
      if (byName && old != nullptr) {
        bool hardwareTarget = false;
        for (INT i = 0; i < CfgCount(oldBusses) && !hardwareTarget; ++i) hardwareTarget = CfgAt(oldBusses, i) == old;
        // A target outside the old hardware list survives the rebuild, so the route is set to it
        // again.
        if (!hardwareTarget) {
          target = old;
        } else {
          target = sameName(old);
          // The old device has no namesake among the new ones, so the first hardware bus takes
          // over, or the master when there is no hardware.
          if (target == nullptr) target = hardware > 0 ? CfgAt(m_hardwareBusses, 0) : master;
        }
      }
      bus->SetRoute(target, 3);
    }
  }
  if (auto* preview = static_cast<CQKVMixerIn*>(m_previewBus)) {
    // With byName false this is null at once and the preview bus goes to the first hardware bus,
    // or to none.
    IQKMixerIn* target = sameName(preview->GetRouteTarget(3));
    if (target == nullptr) target = byPosition(0);
    preview->SetRouteTarget(target);
  }
}

void CQKMixer::SyncInputSends(bool add) {
  // Covers each pairing of an input bus with a main or fx bus, leaving out the master. The same
  // walk serves adding and removing, so both reach the same targets.
  for (INT i = 0; i < CfgCount(m_inputBusses); ++i) {
    CQKVMixerIn* input = CfgBus(m_inputBusses, i);
    for (tQKLIST* list : {m_mainBusses, m_fxBusses}) {
      for (INT t = 0; t < CfgCount(list); ++t) {
        IQKMixerIn* target = CfgAt(list, t);
        if (target->GetBusType() == BUSTYPE_MASTER) continue;
        if (add)
          input->AddSend(target);
        else
          input->RemoveSend(target);
      }
    }
  }
}

HRESULT CQKMixer::SetDriverModel(DWORD kind, LPCWSTR name) {
  // These two kinds skip the same-model test and go in without bit 31. The switch then sets buffer
  // duration and channel mask on a new device, but neither syncs the input sends nor notifies the
  // host.
  if (kind == 11 || kind == 12) return SwitchDriverModel(kind, name);
  if (!(m_state.run.load() & QKRUN_INITIALISED)) return E_UNEXPECTED;
  DWORD current = 0;
  WCHAR currentName[256] = {};
  // With no source present this leaves current at all ones, so kind 0 is not mistaken for the
  // model already in use.
  GetDriverModelandName(&current, currentName, 256);
  // Kinds 0, 1 and 13 are matched by kind alone. For the others the name has to agree too.
  if (current == kind && (kind == 0 || kind == 1 || kind == 13 || CfgSameText(name, currentName))) return QK_S_UNCHANGED;
  return SwitchDriverModel(kind | 0x80000000u, name);
}

// Bit 31 of the kind marks the full switch of operation 27 (the same-model test already done).
HRESULT CQKMixer::SwitchDriverModel(DWORD kindWord, LPCWSTR name) {
  const bool full = (kindWord & 0x80000000u) != 0;
  // For example, 0x8000000D means a full switch to kind 13.
  const DWORD kind = kindWord & 0x7FFFFFFFu;
  if (!(m_state.run.load() & QKRUN_INITIALISED)) return E_UNEXPECTED;
  if (m_owner == nullptr) return S_FALSE;
  IMixerDriverModel* model = nullptr;
  HRESULT hr = m_owner->FindDriverModel(kind, name, &model);
  // Success alone is not enough: any code other than S_OK, or a null model, ends the call with
  // nothing changed. Past this point the model reference is held and each exit must release it.
  if (FAILED(hr) || hr != S_OK || model == nullptr) {
    if (model) model->Release();
    return FAILED(hr) ? hr : S_FALSE;
  }
  bool bracket = (m_state.run.load() & QKRUN_AUDIO_OPEN) != 0;
  // A full switch also brackets when devices are connected without audio being open.
  if (full) bracket = bracket || (m_state.mode.load() & (QKMODE_CONNECTED | QKMODE_RECORD_CONNECTED)) != 0;
  if (bracket) {
    hr = BeginUpdate();
    if (FAILED(hr)) {
      model->Release();
      return hr;
    }
  }
  // The common way out once the bracket decision is made. It gives back the model and closes the
  // bracket if one was opened, but the lists must already be restored by the caller.
  auto fail = [&](HRESULT failure) {
    model->Release();
    if (bracket) EndUpdate();
    return failure;
  };
  tQKLIST* oldBusses = nullptr;
  tQKLIST* oldPorts = nullptr;
  hr = SwapDeviceLists(&oldBusses, &oldPorts);
  if (FAILED(hr)) return fail(hr);
  // The new source first: a model that answers none leaves the mixer on its old source.
  void* source = nullptr;
  // The three interfaces are tried in turn and the first that answers is used, so at most one of
  // these pointers is set.
  IAudioDevice* device = nullptr;
  IAudioClass* driverClass = nullptr;
  IAudioClasses* classes = nullptr;
  if ((hr = model->QueryInternalInterface(IID_IAudioDevice, &source)) == S_OK && source)
    device = static_cast<IAudioDevice*>(source);
  else if ((hr = model->QueryInternalInterface(IID_IAudioClass, &source)) == S_OK && source)
    driverClass = static_cast<IAudioClass*>(source);
  else if ((hr = model->QueryInternalInterface(IID_IAudioClasses, &source)) == S_OK && source)
    classes = static_cast<IAudioClasses*>(source);
  // A query may return S_OK with a null pointer, so the pointers are tested rather than hr. In
  // that case hr is no failure and E_NOINTERFACE is reported instead.
  if (device == nullptr && driverClass == nullptr && classes == nullptr) {
    RestoreDeviceLists(oldBusses, oldPorts);
    return fail(FAILED(hr) ? hr : E_NOINTERFACE);
  }
  // The old source is only set aside here, not released, so that a failure in CreateHardwareBusses
  // can put it back unchanged.
  IAudioClasses* oldClasses = m_classes;
  IAudioClass* oldClass = m_driverClass;
  IAudioDevice* oldDevice = m_device;
  IDriverModelDevice* oldModelDevice = m_driverModelDevice;
  m_classes = classes;
  m_driverClass = driverClass;
  m_device = device;
  m_driverModelDevice = nullptr;
  ULONGLONG window = reinterpret_cast<uintptr_t>(m_hostWindow.load());
  if (m_driverClass) m_driverClass->SetUserData(window);
  if (m_device) {
    void* dmd = nullptr;
    // The interface is optional. When the device does not offer it the member stays null and
    // SetFormats takes the requested formats without negotiating.
    if (m_device->QueryInterface(IID_IDriverModelDevice, &dmd) == S_OK)
      m_driverModelDevice = static_cast<IDriverModelDevice*>(dmd);
    m_device->SetUserData(window);
    if (!full) {
      m_device->SetBufferDuration(m_pref6, static_cast<LONG>(0xFFFFFFFFu));
      m_device->SetChannelMask(CfgDeviceChannelMask(m_masterChannels));
    }
  }
  // The call takes no source argument, so the new source has to be in the members by now.
  hr = CreateHardwareBusses();
  if (FAILED(hr)) {
    // Back to the old source and lists; the new source goes.
    ReleaseDeviceSource();
    // ReleaseDeviceSource has nulled the members, so the saved pointers can go back without losing
    // a reference.
    m_classes = oldClasses;
    m_driverClass = oldClass;
    m_device = oldDevice;
    m_driverModelDevice = oldModelDevice;
    RestoreDeviceLists(oldBusses, oldPorts);
    return fail(hr);
  }
  CreateHardwarePorts();
  RouteOntoHardware(false, oldBusses);
  // The old source and lists go only now (the routes no longer reach them).
  IAudioClasses* newClasses = m_classes;
  IAudioClass* newClass = m_driverClass;
  IAudioDevice* newDevice = m_device;
  IDriverModelDevice* newModelDevice = m_driverModelDevice;
  // ReleaseDeviceSource acts on the members, so the old source is put there for the call and the
  // new one is restored right after it.
  m_classes = oldClasses;
  m_driverClass = oldClass;
  m_device = oldDevice;
  m_driverModelDevice = oldModelDevice;
  ReleaseDeviceSource();
  m_classes = newClasses;
  m_driverClass = newClass;
  m_device = newDevice;
  m_driverModelDevice = newModelDevice;
  // The clock bus may still be one of the old busses, so it is cleared before they are released
  // and chosen again from the new list.
  m_clockBus.store(nullptr);
  CfgCloseDevicesOf(oldBusses, oldPorts);
  ReleaseBusList(oldBusses);
  ReleasePortList(oldPorts);
  SelectClockSources();
  model->Release();
  if (full) {
    // The new source decides: the sends are added when it has inputs and removed when it has none.
    SyncInputSends(HasInputDevices() == S_OK);
    NotifyHostDevicesChanged(16);
  }
  return bracket ? EndUpdate() : S_OK;
}

// ---- buffer layout ----------------------------------------------------------------------------------

HRESULT CQKMixer::SetBufferInfo(LONGLONG period, DWORD count) {
  bool bracket = (m_state.run.load() & QKRUN_AUDIO_OPEN) ||
                 (m_state.mode.load() & (QKMODE_CONNECTED | QKMODE_RECORD_CONNECTED));
  if (bracket) BeginUpdate();
  // The period is in units of 100 nanoseconds, as the 1e-7 factor in OnBufferSizeChanged shows.
  m_bufferPeriod = period;
  // The busses size their blocks from the mixer's own layout too.
  if (count != 0 && count != 0xFFFFFFFFu) m_bufferCount = count;  // all ones: keep the count
  if (m_device)
    m_device->SetBufferDuration(period, static_cast<LONG>(count));
  else if (m_driverClass)
    m_driverClass->SetBufferInfo(period, static_cast<LONG>(count));
  if (bracket) EndUpdate();
  return S_OK;
}

HRESULT CQKMixer::GetBufferInfo(LONGLONG* period, DWORD* count) {
  if (period == nullptr) return E_POINTER;
  // For a render host no driver is asked: the mixer's own period is the answer, with a count of 1.
  if (m_state.host.load() & QKHOST_RENDER_HOST) {
    *period = m_bufferPeriod;
    if (count) *count = 1;
    return S_OK;
  }
  // These starting values remain the answer when there is no source or the driver writes nothing.
  LONGLONG p = m_bufferPeriod;
  DWORD c = 2;
  if (m_device)
    m_device->GetBufferSettings(&p, &c);
  else if (m_driverClass)
    m_driverClass->GetBufferInfo(&p, &c);
  // A period of zero or less from the driver is replaced by the mixer's own, and a count of 0
  // becomes 2, so callers can divide by the count.
  if (p <= 0) p = m_bufferPeriod;
  if (c == 0) c = 2;
  *period = p;
  if (count) *count = c;
  return S_OK;
}

// ---- driver queries -----------------------------------------------------------------------------------

HRESULT CQKMixer::HasInputDevices() {
  if (m_device) {
    // All ones reads as -1 once cast to LONG, so a call that writes nothing counts as having no
    // inputs.
    DWORD inputs = 0xFFFFFFFFu;
    m_device->GetPortCounts(nullptr, &inputs);
    if (static_cast<LONG>(inputs) > 0) return m_device->HasInputs();
    return S_FALSE;
  }
  // The class is asked for its counts only after Reserved15 answers S_OK; otherwise the result is
  // S_FALSE.
  if (m_driverClass && m_driverClass->Reserved15() == S_OK) {
    DWORD inputs = 0xFFFFFFFFu;
    m_driverClass->GetDeviceCounts(nullptr, &inputs);
    return static_cast<LONG>(inputs) >= 1 ? S_OK : S_FALSE;
  }
  return S_FALSE;
}

HRESULT CQKMixer::ResetDriverClass() {
  if (m_driverClass) m_driverClass->ResetMultiPass(0);
  return S_OK;
}

// Ports are found by their position in the port list.
HRESULT CQKMixer::GetOutputDevicePeak(LONG port, float* peak, DWORD* clip) {
  // An index outside the list gives S_FALSE and leaves the outputs unwritten. A null list has a
  // count of 0, so each index fails here.
  if (port < 0 || port >= CfgCount(m_ports)) return S_FALSE;
  return CfgPort(m_ports, port)->GetPeak(peak, clip);
}

HRESULT CQKMixer::GetOutputDeviceRange(LONG port, LONG* minimum, LONG* maximum) {
  if (port < 0 || port >= CfgCount(m_ports)) return S_FALSE;
  // The pointers travel as integers through the generic device call, so their types are not
  // checked on the way.
  return CfgPort(m_ports, port)->DeviceCall16(reinterpret_cast<uintptr_t>(minimum), reinterpret_cast<uintptr_t>(maximum), 0);
}

HRESULT CQKMixer::SetOutputDeviceGain(LONG port, const LONG* gain) {
  if (port < 0 || port >= CfgCount(m_ports)) return S_FALSE;
  return CfgPort(m_ports, port)->DeviceCall18(reinterpret_cast<uintptr_t>(gain), 0, 0);
}

HRESULT CQKMixer::GetOutputDeviceGain(LONG port, LONG* gain) {
  if (port < 0 || port >= CfgCount(m_ports)) return S_FALSE;
  return CfgPort(m_ports, port)->DeviceCall17(reinterpret_cast<uintptr_t>(gain), 0, 0);
}

// ---- formats ---------------------------------------------------------------------------------------------

HRESULT CQKMixer::SetFormats(const WAVEFORMATEX* mixFormat, const WAVEFORMATEX* deviceFormat) {
  if (mixFormat == nullptr || deviceFormat == nullptr) return E_POINTER;
  // Works on copies: negotiation can change both formats, and the caller's records do not show it.
  WAVEFORMATEX f = *mixFormat, d = *deviceFormat;
  f.cbSize = d.cbSize = 0;
  HRESULT answer = S_OK;
  if (m_driverModelDevice && !(m_state.host.load() & QKHOST_RENDER_HOST)) {
    // Room for an extensible answer, whatever the device writes.
    WAVEFORMATEXTENSIBLE offer{};
    std::memcpy(&offer.Format, &d, sizeof(WAVEFORMATEX));
    offer.Format.cbSize = 0;
    answer = m_driverModelDevice->NegotiateFormat(&offer.Format);
    // Only S_OK takes over the device's answer. With any other code the requested formats go on
    // unchanged.
    if (answer == S_OK) {
      std::memcpy(&d, &offer.Format, sizeof(WAVEFORMATEX));
      d.cbSize = 0;
      // The mix follows the rate the device settled on. If 44100 was asked for and the device
      // answers 48000, the mix becomes 48000 with its channels and sample size kept.
      f = QkMixerFormatAtRate(f, d.nSamplesPerSec);
    }
  }
  // Compared after negotiation, so a request that the device turns back into the current formats
  // does not interrupt the audio.
  if (CfgEqualFormat(f, m_cb.wfxMix) && CfgEqualFormat(d, m_deviceFormat)) return answer;
  bool bracket = (m_state.run.load() & QKRUN_AUDIO_OPEN) != 0;
  bool reconnect = false;
  if (bracket) {
    BeginUpdate();
  } else if (m_state.mode.load() & (QKMODE_CONNECTED | QKMODE_RECORD_CONNECTED)) {
    // Audio is closed here but devices are connected, so they are taken down for the change and
    // connected again at the end.
    DisconnectDevices();
    reconnect = true;
  }
  if (!CfgEqualFormat(f, m_cb.wfxMix)) {
    m_recordFormat = f;
    Lock();  // host messages copy the record on other threads
    m_cb.wfxMix = f;
    Unlock();
  }
  // S_FALSE stays the result when only the mix format changed and there was neither a bracket nor
  // a reconnect.
  HRESULT result = S_FALSE;
  if (!CfgEqualFormat(d, m_deviceFormat)) {
    result = S_OK;
    m_deviceFormat = d;
    // Stops at the first bus that refuses the format, and the ports are then not touched.
    for (INT i = 0; i < CfgCount(m_hardwareBusses) && SUCCEEDED(result); ++i)
      result = CfgAt(m_hardwareBusses, i)->SetDeviceFormat(&d);
    m_portFormat = d;
    for (INT i = 0; i < CfgCount(m_ports) && SUCCEEDED(result); ++i) result = CfgPort(m_ports, i)->SetFormat(&d);
  }
  if (bracket) return EndUpdate();
  if (reconnect) return ConnectDevices();
  return result;
}

// ---- rebuild ------------------------------------------------------------------------------------------------

HRESULT CQKMixer::RebuildDevicesNow() {
  // Only a device source is rebuilt. With a driver class, or no source at all, this is a
  // successful no-op.
  if (m_device == nullptr) return S_OK;
  BeginUpdate();
  HRESULT hr = RebuildDevices();
  EndUpdate();
  return hr;
}

HRESULT CQKMixer::RebuildIfPending() {
  if (!m_bracket.IsRebuildPending()) return S_OK;
  if (m_device == nullptr) {
    // The mark is cleared even though there is nothing to rebuild, so it does not stay pending
    // after a switch away from a device source.
    m_bracket.ClearRebuildPending();
    return S_OK;
  }
  return RebuildDevices();
}

HRESULT CQKMixer::RebuildDevices() {
  if (m_device == nullptr) return S_OK;
  // Starts from the stored flags, so they stand if the device does not write new ones.
  DWORD flags = m_rebuildFlags.load();
  m_device->GetRebuildFlags(&flags);
  m_rebuildFlags.store(flags);
  // Cleared before the work begins, so that a RebuildIfPending reached during it finds nothing
  // pending and does not start a second rebuild.
  m_bracket.ClearRebuildPending();
  if (flags == 0) return S_OK;
  HRESULT result = S_OK;
  // This bit is handled in addition to the ones below. With 0x1100 the formats change first and
  // the full rebuild follows.
  if ((flags & 0x100) && m_driverModelDevice) {
    WAVEFORMATEXTENSIBLE current{};
    m_driverModelDevice->NegotiateFormat(&current.Format);
    WAVEFORMATEX device{};
    // Copies the basic part only. The larger record above gives the device room to write an
    // extensible answer.
    std::memcpy(&device, &current.Format, sizeof(device));
    WAVEFORMATEX mix = QkMixerFormatAtRate(m_cb.wfxMix, device.nSamplesPerSec);
    SetFormats(&mix, &device);
    result = NotifyHostDevicesChanged(1);
  }
  // Either bit leads to the full rebuild, and 0x4000 and 0x400 are then not examined.
  if (flags & 0x3000) return FullRebuild();
  if (flags & 0x4000) {
    // The hardware busses read their names from their devices; the ports keep a copy.
    for (INT i = 0; i < CfgCount(m_ports); ++i) CfgPort(m_ports, i)->RefreshName();
  } else if (flags & 0x400) {
    m_rebuildFlags.store(0);
    OnBufferSizeChanged();
  }
  return result;
}

HRESULT CQKMixer::FullRebuild() {
  // The state is captured up front because the teardown below changes it, and these values decide
  // what is brought up again at the end.
  const DWORD run = m_state.run.load();
  const bool audioOpen = (run & QKRUN_AUDIO_OPEN) != 0;
  const bool deviceOpen = (run & QKRUN_DEVICE_OPENED) != 0;
  const bool deviceCued = (run & QKRUN_DEVICE_CUED) != 0;
  const bool deviceRunning = (run & QKRUN_DEVICE_RUNNING) != 0;
  const bool connected = (m_state.mode.load() & (QKMODE_CONNECTED | QKMODE_RECORD_CONNECTED)) != 0;
  m_rebuildFlags.store(0);
  const bool bracket = audioOpen;
  // Excludes the bracket by construction: open audio is handled by BeginUpdate and EndUpdate, a
  // mere connection by disconnecting and connecting.
  const bool reconnect = !audioOpen && connected;
  if (bracket) BeginUpdate();
  // Teardown goes from stop to close to detach to unprepare. The end of the function brings things
  // up in the reverse order.
  if (deviceRunning || deviceCued) StopDevicesOfSet();
  if (deviceOpen) {
    CloseDevicesOfSet();
    DetachBusDevices();
    UnprepareBusses();
  }
  if (reconnect) DisconnectDevices();
  tQKLIST* oldBusses = nullptr;
  tQKLIST* oldPorts = nullptr;
  HRESULT hr = SwapDeviceLists(&oldBusses, &oldPorts);
  if (SUCCEEDED(hr)) {
    hr = CreateHardwareBusses();
    // Needed only when the swap itself succeeded. A failed swap has left the old lists in the
    // members.
    if (FAILED(hr)) RestoreDeviceLists(oldBusses, oldPorts);
  }
  if (FAILED(hr)) {
    // The old busses and ports stay; the bracket closes (or the devices reconnect) as it would.
    if (bracket) EndUpdate();
    if (reconnect) ConnectDevices();
    return hr;
  }
  CreateHardwarePorts();
  // By name, so a bus follows its device even if the device's position in the list has changed.
  RouteOntoHardware(true, oldBusses);
  m_clockBus.store(nullptr);
  // The old devices are stopped and closed while their busses and ports still exist. The release
  // comes after.
  CfgCloseDevicesOf(oldBusses, oldPorts);
  ReleaseBusList(oldBusses);
  ReleasePortList(oldPorts);
  SelectClockSources();
  NotifyHostDevicesChanged(32);
  SetPlayLength(m_playLength);
  HRESULT result = S_OK;
  if (bracket) result = EndUpdate();
  if (reconnect) result = ConnectDevices();
  if (deviceOpen) {
    // Busses are prepared and attached before the set opens its devices, and the source itself is
    // opened or started last. The first failure ends the sequence.
    hr = PrepareBusses();
    if (FAILED(hr)) return hr;
    hr = AttachBusDevices();
    if (SUCCEEDED(hr)) hr = OpenDevicesOfSet();
    if (FAILED(hr)) return hr;
    hr = m_device ? m_device->OpenDevice() : m_driverClass ? m_driverClass->Start() : S_OK;
    if (FAILED(hr)) return hr;
    result = hr;
  }
  if (deviceCued) {
    hr = CueDevicesOfSet();
    // A success code other than S_OK also ends here, without starting the devices, and returns the
    // result reached so far.
    if (hr != S_OK) return FAILED(hr) ? hr : result;
  }
  if (deviceRunning) {
    hr = StartDevicesOfSet();
    if (FAILED(hr)) return hr;
    result = m_device ? m_device->Start() : m_driverClass ? m_driverClass->StartOutputService() : S_OK;
  }
  return result;
}

// ---- buffer-size change ------------------------------------------------------------------------------------

HRESULT CQKMixer::OnBufferSizeChanged() {
  if (!(m_state.mode.load() & QKMODE_CONNECTED)) return S_OK;
  LONGLONG period = 0;
  DWORD count = 0;
  GetBufferInfo(&period, &count);
  // Converts the period to samples, rounded to the nearest. At 48000 a period of 200000 is 20 ms,
  // hence 960 samples, and a count of 2 makes blocks of 480.
  auto block = static_cast<DWORD>(static_cast<double>(m_cb.wfxMix.nSamplesPerSec) * static_cast<double>(period) * 1e-7 + 0.5);
  if (count != 0) block /= count;
  bool due = false;
  for (tQKLIST* list : {m_mainBusses, m_inputBusses, m_fxBusses, m_synthBusses})
    for (INT i = 0; i < CfgCount(list) && !due; ++i) {
      CQKVMixerIn* bus = CfgBus(list, i);
      // One prepared bus with another block size is enough to make the change due. Busses that are
      // not prepared do not count.
      if ((bus->Flags() & QKBUS_PREPARED) && bus->GetBlockSize() != block) due = true;
    }
  // With a host record callback the record ports' chunks follow the block size too.
  const bool hostRecord = m_callbacks.client.load() != nullptr;
  for (INT i = 0; hostRecord && i < CfgCount(m_ports) && !due; ++i) {
    CQKMixerOut* port = CfgPort(m_ports, i);
    if (port->GetValueA() == 8 && port->RecordState().blockSize != block) due = true;
  }
  if (!due) return S_OK;
  // The busses are prepared anew before the record ports, and the ports are resized only if that
  // succeeded.
  HRESULT hr = ReformatBusses();
  for (INT i = 0; SUCCEEDED(hr) && hostRecord && i < CfgCount(m_ports); ++i) {
    CQKMixerOut* port = CfgPort(m_ports, i);
    if (port->GetValueA() == 8) hr = port->ResizeRecordBuffer();
  }
  return hr;
}

HRESULT CQKMixer::ReformatBusses() {
  HRESULT hr = S_OK;
  // Busses that are not prepared are skipped, and the first failure stops the pass, leaving the
  // later busses as they were.
  for (tQKLIST* list : {m_mainBusses, m_inputBusses, m_fxBusses, m_synthBusses})
    for (INT i = 0; i < CfgCount(list) && SUCCEEDED(hr); ++i) {
      CQKVMixerIn* bus = CfgBus(list, i);
      if (bus->Flags() & QKBUS_PREPARED) hr = bus->Reprepare();
    }
  if (FAILED(hr)) return hr;
  if (m_previewBus && (static_cast<CQKVMixerIn*>(m_previewBus)->Flags() & QKBUS_PREPARED)) hr = m_previewBus->Reprepare();
  // The metronome bus is looked up among the known virtual busses first, because its flags can be
  // read only through that type.
  if (SUCCEEDED(hr) && m_metronomeBus && VirtualBusOf(m_metronomeBus) &&
      (VirtualBusOf(m_metronomeBus)->Flags() & QKBUS_PREPARED))
    hr = m_metronomeBus->Reprepare();
  return hr;
}

// ---- the active mixer's device operations ------------------------------------------------------------

namespace {
// Runs an operation on the active mixer, holding a reference over the call (E_UNEXPECTED without).
template <class F>
HRESULT WithActiveMixer(F&& op) {
  IQKMixer* m = QkMixer_GetActiveMixer();
  if (m == nullptr) return E_UNEXPECTED;
  HRESULT hr = op(m);
  m->Release();
  return hr;
}
}  // namespace

// These free functions forward to the active mixer. E_UNEXPECTED means there is none, while
// S_FALSE comes from the mixer for an index outside its port list.
HRESULT Mixer_GetOutputDevicePeak(LONG index, float* peak, DWORD* clip) {
  return WithActiveMixer([&](IQKMixer* m) { return m->GetOutputDevicePeak(index, peak, clip); });
}

HRESULT Mixer_GetOutputDeviceRange(LONG index, LONG* minimum, LONG* maximum) {
  return WithActiveMixer([&](IQKMixer* m) { return m->GetOutputDeviceRange(index, minimum, maximum); });
}

HRESULT Mixer_SetOutputDeviceGain(LONG index, const LONG* gain) {
  return WithActiveMixer([&](IQKMixer* m) { return m->SetOutputDeviceGain(index, gain); });
}

HRESULT Mixer_GetOutputDeviceGain(LONG index, LONG* gain) {
  return WithActiveMixer([&](IQKMixer* m) { return m->GetOutputDeviceGain(index, gain); });
}

// Without an active mixer neither kind nor name is written, unlike a mixer without a source, which
// still sets its defaults.
HRESULT Mixer_GetDriverModelandName(DWORD* kind, LPWSTR name, DWORD capacity) {
  return WithActiveMixer([&](IQKMixer* m) { return m->GetDriverModelandName(kind, name, capacity); });
}

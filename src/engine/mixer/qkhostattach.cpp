// Host attachment: the host's record of formats, period, options and callbacks (operations 168,
// 169), the offline form for hosts that render the mix themselves (176, 177), the temporary
// redirection to another callback (139, 140), the notifier every host message of the render paths
// goes through, and the small operations around devices, ports and multithreading (166, 172-175,
// 181, 182).
//
// The callbacks are swapped through the mixer's callback gate (qkhostgate.h): device threads call
// them with no lock, and a detach does not return while one of them is still inside a callback it
// took away.
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerout.h"

namespace {
// A null list counts as empty, so the loops below need no check of their own for a list that is
// absent.
INT HaCount(const tQKLIST* list) { return list ? list->itemCount : 0; }
// The index is not checked and no reference is added: callers stay below HaCount and must not
// release the answer.
IQKMixerIn* HaAt(const tQKLIST* list, INT i) { return reinterpret_cast<IQKMixerIn**>(list->items)[i]; }
CQKBaseMixerIn* HaBus(const tQKLIST* list, INT i) { return static_cast<CQKBaseMixerIn*>(HaAt(list, i)); }
// The cast is unchecked. The code below uses it on the main, input and synth lists; effect and
// hardware busses go through HaAt or HaBus instead.
CQKVMixerIn* HaV(const tQKLIST* list, INT i) { return static_cast<CQKVMixerIn*>(HaAt(list, i)); }
CQKMixerOut* HaPort(const tQKLIST* list, INT i) {
  return static_cast<CQKMixerOut*>(reinterpret_cast<IQKMixerOut**>(list->items)[i]);
}

// The format reduced to stereo: tag, rate and bits kept, alignment and rate derived, no extra.
WAVEFORMATEX HaStereo(WORD tag, DWORD rate, WORD bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = 2;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  // The two channels are fixed here, so 24 bits give (24 / 8) * 2 = 6 bytes a frame, and at 48000
  // frames a second the next line gives 288000 bytes.
  f.nBlockAlign = static_cast<WORD>((bits / 8) * 2);
  f.nAvgBytesPerSec = f.nBlockAlign * rate;
  f.cbSize = 0;
  return f;
}

// The index of the hardware bus a virtual bus's main output ends on (following virtual busses),
// -1 when it ends nowhere.
INT HaHardwareIndex(const tQKLIST* hardware, IQKMixerIn* bus) {
  // The depth limit ends the walk when busses route in a circle. The bus passed in is itself
  // compared first, so a caller that starts from a virtual bus passes its route target.
  for (int depth = 0; bus != nullptr && depth < 64; ++depth) {
    for (INT i = 0; i < HaCount(hardware); ++i)
      if (HaAt(hardware, i) == bus) return i;
    bus = static_cast<CQKBaseMixerIn*>(bus)->RouteTarget();
  }
  return -1;
}

// A bus without a route target counts as routed to hardware, the same as one whose target is a
// hardware bus. One that feeds another virtual bus does not.
bool HaRoutesToHardware(IQKMixerIn* bus) {
  IQKMixerIn* t = static_cast<CQKBaseMixerIn*>(bus)->RouteTarget();
  return t == nullptr || t->GetBusType() == BUSTYPE_HARDWARE;
}
}  // namespace

// ---- calling the host ---------------------------------------------------------------------------

LONGLONG CQKMixer::CallHost(_tmixercb* record, DWORD message, DWORD argument, void* pointer1, DWORD value1,
                            void* pointer2, DWORD value2, LONGLONG none) {
  // A refused entry must not be followed by Leave; the caller gets its own "none" value back, just
  // as when no callback is set.
  if (!m_gate.Enter()) return none;
  LONGLONG answer = none;
  // The pointer is loaded once into a local, so the null test and the call use the same value. The
  // context is read while still inside the gate, which keeps it matched to the callback.
  if (MixerHostCallbackProc callback = m_callbacks.host.load())
    answer = callback(record, message, m_callbacks.hostContext.load(), argument, pointer1, value1, pointer2, value2);
  m_gate.Leave();
  return answer;
}

LONGLONG CQKMixer::CallMIDIInput(void* record, DWORD code, void* data, LONGLONG none) {
  if (!m_gate.Enter()) return none;
  LONGLONG answer = none;
  // This goes through the same gate as CallHost. The data pointer travels as a 64-bit integer, and
  // the argument before it is fixed at 0xFFFFFFFF.
  if (QkMixerMIDICallback callback = m_callbacks.midiIn.load())
    answer = callback(record, code, m_callbacks.midiInContext.load(), 0xFFFFFFFFu,
                      static_cast<LONGLONG>(reinterpret_cast<intptr_t>(data)), 0);
  m_gate.Leave();
  return answer;
}

// Fills the caller's record first, then lets the code decide the message, the argument and which
// record fields are changed again. It answers -1 without a host callback and 0 for a code that is
// not passed on; otherwise the host's own answer comes back.
LONGLONG CQKMixer::NotifyHost(_tmixercb* r, IQKMixerIn* bus, DWORD code, void* pointer1, DWORD flags, DWORD argument,
                              double rate, LONGLONG position, DWORD value1, void* pointer2, DWORD value2,
                              const tQKDEVTIMEINFO* t) {
  if (!HasHostCallback()) return -1;
  r->cbSize = sizeof(_tmixercb);
  r->pMixer = this;
  r->llPosition = position;
  r->dRate = rate;
  r->eMixerType = m_type;
  r->pBus = bus;
  if (bus) r->eBusType = bus->GetBusType();
  r->dTempo = 0;
  r->dwFlags = 0;
  if (t) {
    // Each optional group is copied together with a flag in the record, so the host can tell a
    // value that was delivered from a field left as it was.
    if (t->dwFlags & QKDEVTIME_TEMPO) {
      r->dTempo = t->dTempo;
      r->dwFlags |= QKMIXERCB_TEMPO;
    }
    if (t->dwFlags & QKDEVTIME_SIGNATURE) {
      r->lSignature1 = t->lHostValue1;
      r->lSignature2 = t->lHostValue2;
      r->dwFlags |= QKMIXERCB_SIGNATURE;
    }
    if (t->dwFlags & QKDEVTIME_POSITION) {
      r->llDevicePosition = t->llSamplePosition;
      r->dwFlags |= QKMIXERCB_POSITION;
    }
    if (t->dwFlags & QKDEVTIME_LOOP) {
      r->llDeviceLoopStart = t->llLoopStartFrames;
      // The end is the first frame after the loop: a start of 48000 with a length of 96000 gives
      // 144000.
      r->llDeviceLoopEnd = t->llLoopStartFrames + t->llLoopLengthFrames;
      r->dwDeviceLoopValue = t->dwHostValue;
      r->dwFlags |= QKMIXERCB_LOOP;
    }
    // Unlike the groups above, this value is passed on whenever there is a device time, whatever
    // its flags say.
    r->dwDeviceValue = t->dwTicksPerQuarter;
    r->dwFlags |= QKMIXERCB_DEVICE_VALUE;
  }
  if (code < 4 || code > 52) return 0;
  DWORD arg = argument;
  switch (code) {
    case 4:
    case 8:
    case 12:
    case 15:
      // These messages concern no single bus, so the pointer is taken out again. The bus type
      // written above stays in the record.
      r->pBus = nullptr;
      arg = 0;
      break;
    case 11:
      // A position equal to the last one reported is dropped: of 480, 480, 960 the second is not
      // sent. The exchange makes test and update one step, so two threads arriving with the same
      // position do not both send it. Device positions and mix positions are remembered
      // separately.
      if (t) {
        if (m_reportedDevicePosition.exchange(t->llSamplePosition) == t->llSamplePosition) return 0;
      } else {
        if (m_reportedPosition.exchange(position) == position) return 0;
        r->pBus = nullptr;
      }
      arg = 0;
      break;
    case 25: {
      // The caller's argument moves into the record, because the message argument is needed for
      // the place: the routing id of the hardware bus if one is found, else the bus's index, else
      // 0.
      r->dwBusValue = argument;
      CQKMixerIn* hw = bus ? HardwareBusOf(bus) : nullptr;
      arg = static_cast<DWORD>(hw ? hw->GetRoutingId() : (bus ? bus->GetIndex() : 0));
      // Each pair names a bit and the mask of that same bit, so five flag bits pass through
      // unchanged and the others are dropped. They are added to the device time flags set above.
      static const DWORD kBits[][2] = {{27, 0x8000000u}, {26, 0x4000000u}, {24, 0x1000000u}, {25, 0x2000000u},
                                       {28, 0x10000000u}};
      for (const auto& b : kBits)
        if (flags & (1u << b[0])) r->dwFlags |= b[1];
      // Done last, since the code that reaches the host depends on the bus type; without a bus it
      // stays 25.
      if (bus) code = QkRenderMessage(bus->GetBusType(), 25);
      break;
    }
    case 30:
      // This is an assignment, so the device time flags gathered above are replaced and one bit at
      // most remains.
      r->dwFlags = (flags & 0x2000000u) ? 0x2000000u : 0;
      r->dwBusValue = argument;
      arg = static_cast<DWORD>(bus ? bus->GetIndex() : 0);
      if (bus && bus->GetBusType() == BUSTYPE_FX) code = 31;
      break;
    case 37: case 39: case 40: case 41: case 43: case 44:
      r->dwBusValue = argument;
      arg = static_cast<DWORD>(bus ? bus->GetIndex() : 0);
      break;
    case 38:
    case 42:
      r->dwBusValue = argument;
      arg = static_cast<DWORD>(bus ? bus->GetIndex() : 0);
      // Of the caller's flags just this bit is passed on, added to those from the device time.
      if (flags & 0x4000000u) r->dwFlags |= 0x4000000u;
      break;
    case 52:
      r->dwBusValue = 0;
      arg = 0;
      break;
    // A code inside the range but without a case answers 0, and the host is not called.
    default:
      return 0;
  }
  return CallHost(r, code, arg, pointer1, value1, pointer2, value2, 0);
}

// The render paths' host messages: each goes through the notifier with a record on the calling
// thread's stack (device threads of several busses send at once). Pointer: the buffer; value: the
// frames; second pointer: the bus format; second value: the channel mask. Without a host
// callback: no audio.
LONG CQKMixer::RenderHostThunk(void* context, IQKMixerIn* bus, DWORD message, const WAVEFORMATEX* format,
                               void* buffer, LONGLONG position, DWORD frames, double rate, DWORD flags,
                               DWORD channelMask, tQKDEVTIMEINFO* deviceTime) {
  auto* self = static_cast<CQKMixer*>(context);
  if (!self->HasHostCallback()) return QKRENDER_NO_AUDIO;
  _tmixercb r{};
  r.wfxMix = self->m_cb.wfxMix;
  // The notifier maps the base codes itself; the render paths hand over the mapped one.
  DWORD base = message;
  // Codes 26, 28, 29 and 32 go back to 25, and 31 to 30, because NotifyHost tests for the base
  // code and picks the message again from the bus type.
  if (message == 26 || message == 28 || message == 29 || message == 32) base = 25;
  if (message == 31) base = 30;
  if (bus && bus->GetBusType() == BUSTYPE_FX && (message == 39 || message == 40 || message == 43 || message == 44))
    base = message - 2;
  LONGLONG answer = self->NotifyHost(&r, bus, base, buffer, flags, 0, rate, position, frames,
                                     const_cast<WAVEFORMATEX*>(format), channelMask, deviceTime);
  // A host may itself answer -1, so that value means "no callback" just when the callback is
  // really gone. This covers a detach between the first test and the call.
  if (answer == -1 && !self->HasHostCallback()) return QKRENDER_NO_AUDIO;
  // For these messages the answer is held to the block: with 480 frames an answer of 600 becomes
  // 480. The lower test keeps a large negative answer from wrapping in the cast to 32 bits.
  if (base == 25 || base == 30 || base == 52) {
    if (answer > static_cast<LONGLONG>(frames)) return static_cast<LONG>(frames);
    if (answer < INT32_MIN) return QKRENDER_NO_AUDIO;
  }
  return static_cast<LONG>(answer);
}

// ---- attach and detach ----------------------------------------------------------------------------

void CQKMixer::SetMIDIInputCallback(QkMixerMIDICallback callback, ULONGLONG context) {
  // The change lasts to the end of the function, so both stores fall within it and callers in the
  // gate get a matching pair.
  QkGateChange change(m_gate);
  m_callbacks.midiIn.store(callback);
  m_callbacks.midiInContext.store(context);
}

void CQKMixer::SetClientCallback(QkMixerClientCallback callback, ULONGLONG context) {
  QkGateChange change(m_gate);
  m_callbacks.client.store(callback);
  m_callbacks.clientContext.store(context);
}

// Clears the callbacks in one gate change, so no call sees half of them gone. keepMIDIOut leaves
// the MIDI output pair standing; both detaches here pass false.
void CQKMixer::ClearHostFields(bool keepMIDIOut) {
  QkGateChange change(m_gate);
  m_callbacks.host.store(nullptr);
  m_callbacks.hostContext.store(0);
  m_callbacks.client.store(nullptr);
  m_callbacks.clientContext.store(0);
  m_callbacks.clientContext2.store(0);
  m_callbacks.midiIn.store(nullptr);
  m_callbacks.midiInContext.store(0);
  if (!keepMIDIOut) {
    m_callbacks.midiOut.store(nullptr);
    m_callbacks.midiOutContext.store(0);
  }
  m_callbacks.hostMix.store(nullptr);
}

// The steps both attachments share: the host interface, the formats (the output format given),
// the options and the host's callbacks. A failure is returned; the caller detaches.
HRESULT CQKMixer::TakeHost(IUnknown* host, const _tmixerhost* record, const WAVEFORMATEX* output) {
  m_deviceTime = nullptr;
  SetHostWindow(record->hwndHost);
  IQKMixerHost* h = nullptr;
  HRESULT hr = host ? host->QueryInterface(IID_IQKMixerHost, reinterpret_cast<void**>(&h)) : E_INVALIDARG;
  // The previous host interface is dropped before the result is looked at, so a failed query
  // leaves the mixer with none rather than with the old one.
  SetHostInterface(nullptr);
  // A query that succeeds but hands out no pointer is also refused, as E_INVALIDARG.
  if (FAILED(hr) || h == nullptr) return FAILED(hr) ? hr : E_INVALIDARG;
  SetHostInterface(h);
  // Gives back the reference QueryInterface added for the local pointer.
  h->Release();
  // The formats come before the callbacks, so a refused format returns with none of the record's
  // callbacks installed.
  hr = SetFormats(&record->wfxMix, output);
  if (FAILED(hr)) return hr;
  SetMIDIThruOptions(record->dwMIDIThru1, record->dwMIDIThru2);
  SetOptionBits(QKOPT_KEEP_AUDIO_OPEN, (record->dwKeepAudioOpen & 1) != 0);
  SetOptionBits(QKOPT_KEEP_MIDI_OPEN, (record->dwKeepMIDIOpen & 1) != 0);
  {
    QkGateChange change(m_gate);
    m_callbacks.host.store(record->pfnHostCallback);
    m_callbacks.hostContext.store(record->ullHostContext);
    m_callbacks.client.store(record->pfnClientCallback);
    // The client callback gets the host context (the record's client contexts are kept).
    m_callbacks.clientContext.store(record->ullHostContext);
    m_callbacks.clientContext2.store(record->ullClientContext2);
  }
  // RenderHostThunk casts its context back to CQKMixer, so hook and context are set together. The
  // hook may stay after a detach: without a host callback the thunk answers QKRENDER_NO_AUDIO.
  if (m_renderHooks.host != &CQKMixer::RenderHostThunk) {
    m_renderHooks.host = &CQKMixer::RenderHostThunk;
    m_renderHooks.hostContext = this;
  }
  // A new host starts at position 0. The relaxed store keeps the 64-bit value whole for atomic
  // readers but orders nothing else around it.
  __atomic_store_n(&m_cb.rtCurrentPosition, LONGLONG{0}, __ATOMIC_RELAXED);
  return S_OK;
}

// A null record clears all four fields. Without output the MIDI output pair is cleared even if the
// record has one, which is how AttachRenderHost uses it.
void CQKMixer::SetMIDICallbacks(const _tmixerhost* record, bool withOutput) {
  QkGateChange change(m_gate);
  m_callbacks.midiIn.store(record ? record->pfnMIDIInCallback : nullptr);
  m_callbacks.midiInContext.store(record ? record->ullMIDIInContext : 0);
  m_callbacks.midiOut.store(record && withOutput ? record->pfnMIDIOutCallback : nullptr);
  m_callbacks.midiOutContext.store(record && withOutput ? record->ullMIDIOutContext : 0);
}

// Operations 162, 90, 91, 92 with the record's host values (null: cleared).
void CQKMixer::SetHostValues(const _tmixerhost* record) {
  // The record carries these callbacks as plain integers, so the host must have stored functions
  // of exactly the types cast to here. A zero becomes a null callback.
  SetGraphTimeCallback(record ? reinterpret_cast<QkGraphTimeCallback>(record->ullHostValue1) : nullptr,
                       record ? record->ullHostValue2 : 0);
  SetHostMixCallback(record ? reinterpret_cast<QkMixerHostMixCallback>(record->ullHostLink) : nullptr);
  if (record)
    SetHostRenderCallback(reinterpret_cast<QkMixBusCallback>(record->ullHostLink2[0]), record->ullHostLink2[1]);
  SetHostLinkValues(record ? record->ullHostLink3[0] : 0, record ? record->ullHostLink3[1] : 0);
}

// Builds up in dependent steps: host, formats and callbacks, then the buffer period, the devices,
// the MIDI ports and last the host values. After a failure the remaining steps are skipped and
// DetachHost takes back what was done. DetachHost takes the control hold again, so that hold must
// be able to nest.
HRESULT CQKMixer::AttachHost(IUnknown* host, const _tmixerhost* record) {
  ControlHold hold(this);
  if (record == nullptr) {
    DetachHost();
    return E_INVALIDARG;
  }
  HRESULT hr = TakeHost(host, record, &record->wfxOutput);
  if (SUCCEEDED(hr)) hr = SetBufferInfo(record->rtBufferPeriod, 0xFFFFFFFFu);
  // A count already set is left alone. If the query fails or gives 0, the count stays 0 and the
  // attachment still goes on.
  if (SUCCEEDED(hr) && m_bufferCount == 0) {
    // The busses size their blocks from the count the device source uses.
    LONGLONG period = 0;
    DWORD count = 0;
    if (SUCCEEDED(GetBufferInfo(&period, &count)) && count) m_bufferCount = count;
  }
  if (SUCCEEDED(hr)) {
    SetMultithreadFlag(record->dwMultithreading & 1);
    hr = ConnectDevices();
  }
  if (SUCCEEDED(hr)) {
    // The MIDI callbacks are in place before the ports are connected, so they are there for
    // whatever arrives from then on.
    SetMIDICallbacks(record, true);
    hr = ConnectMIDIPorts();
    if (hr == S_FALSE) hr = S_OK;  // no MIDI playback client: nothing to connect
  }
  if (FAILED(hr)) {
    DetachHost();
    return hr;
  }
  SetHostValues(record);
  return hr;
}

// Each teardown step looks at its own state bit, so this also works after an attachment that
// stopped halfway. Devices are closed before they are disconnected, and the callbacks go last, so
// they remain callable while the devices shut down.
HRESULT CQKMixer::DetachHost() {
  ControlHold hold(this);
  SetMIDIThruOptions(0, 0);
  if (m_state.run.load() & QKRUN_MIDI_OPEN) CloseMIDIDevices();
  if (m_state.run.load() & QKRUN_AUDIO_OPEN) CloseAudioDevices();
  if (m_state.mode.load() & QKMODE_CONNECTED) DisconnectDevices();
  if (m_state.midi.load() & QKMIDI_PLAYBACK_ATTACHED) DisconnectMIDIPorts();
  // The device stays open just when both options are set; with one of them alone the test still
  // fails and it is closed.
  const DWORD keep = QKOPT_KEEP_AUDIO_OPEN | QKOPT_KEEP_MIDI_OPEN;
  if ((m_options.load() & keep) != keep) {
    // With a driver class the close goes through it, and the device is not closed directly as
    // well.
    if (m_driverClass)
      m_driverClass->Close();
    else if (m_device)
      m_device->Close();
  }
  ClearHostFields(false);
  SetHostValues(nullptr);
  SetHostInterface(nullptr);
  return S_OK;
}

// Prepares the busses with the current mix format, so that format must be set before the call. The
// first failure ends the work and leaves the busses already done as they are; undoing them is the
// caller's task.
HRESULT CQKMixer::PrepareBussesForFormat(bool masked, DWORD mask) {
  const WAVEFORMATEX* mix = &m_cb.wfxMix;
  const DWORD mode = masked ? 1 : 0;
  auto byPlace = [&](tQKLIST* list) -> HRESULT {
    for (INT i = 0; i < HaCount(list); ++i) {
      // Bit i stands for place i in the list: a mask of 0x5 takes places 0 and 2. The test for 32
      // comes first because shifting a 32-bit value that far is undefined.
      if (masked && (i >= 32 || !(mask & (1u << i)))) continue;
      HRESULT hr = HaAt(list, i)->Prepare(mix, mode);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  };
  auto byHardware = [&](tQKLIST* list) -> HRESULT {
    for (INT i = 0; i < HaCount(list); ++i) {
      if (masked) {
        // Effect and synth busses are chosen by the hardware bus they end on, not by their own
        // place. One that reaches hardware bus 1 through another virtual bus is prepared with mask
        // 0x2; one that ends nowhere gives -1 and is skipped.
        INT hw = HaHardwareIndex(m_hardwareBusses, HaBus(list, i)->RouteTarget());
        if (hw < 0 || hw >= 32 || !(mask & (1u << hw))) continue;
      }
      HRESULT hr = HaAt(list, i)->Prepare(mix, mode);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  };
  HRESULT hr = byPlace(m_mainBusses);
  if (SUCCEEDED(hr)) hr = byPlace(m_inputBusses);
  if (SUCCEEDED(hr)) hr = byHardware(m_fxBusses);
  if (SUCCEEDED(hr)) hr = byHardware(m_synthBusses);
  return hr;
}

// Attaches a host that renders the mix itself, so no audio device is connected here. After the
// shared steps it prepares the chosen busses and takes sends away; DetachRenderHost adds them
// again and must be kept in step with this method.
HRESULT CQKMixer::AttachRenderHost(IUnknown* host, const _tmixerhost* record, DWORD busMask) {
  ControlHold hold(this);
  if (record == nullptr) {
    DetachRenderHost();
    return E_INVALIDARG;
  }
  m_state.host.fetch_or(QKHOST_RENDER_HOST);
  const WAVEFORMATEX& o = record->wfxOutput;
  // The output is always stereo, whatever channel count the record has; the host's tag, rate and
  // bits are kept.
  const WAVEFORMATEX out = HaStereo(o.wFormatTag, o.nSamplesPerSec, o.wBitsPerSample);
  HRESULT hr = TakeHost(host, record, &out);
  if (FAILED(hr)) {
    DetachRenderHost();
    return hr;
  }

  hr = PrepareBussesForFormat(true, busMask);
  if (FAILED(hr)) {
    DetachRenderHost();
    return hr;
  }
  // Busses the host renders itself take no sends from the other busses of the mix.
  for (INT i = 1; i < HaCount(m_mainBusses); ++i) {
    CQKVMixerIn* bus = HaV(m_mainBusses, i);
    // A main bus that feeds another virtual bus keeps its incoming sends from main and synth
    // busses. Place 0 is left out of these loops altogether.
    if (!HaRoutesToHardware(bus)) continue;
    for (INT j = 1; j < HaCount(m_mainBusses); ++j)
      if (j != i) HaV(m_mainBusses, j)->RemoveSend(bus);
    for (tQKLIST* list : {m_inputBusses, m_synthBusses})
      for (INT j = 0; j < HaCount(list); ++j) HaV(list, j)->RemoveSend(bus);
    // Here the direction turns: the bus loses its own sends to the effect busses.
    for (INT j = 0; j < HaCount(m_fxBusses); ++j) bus->RemoveSend(HaAt(m_fxBusses, j));
  }
  for (INT i = 0; i < HaCount(m_inputBusses); ++i) {
    CQKVMixerIn* in = HaV(m_inputBusses, i);
    // The inputs lose their sends to every main bus from place 1 on, including those the routing
    // test above passed over.
    for (INT j = 1; j < HaCount(m_mainBusses); ++j) in->RemoveSend(HaAt(m_mainBusses, j));
    for (INT j = 0; j < HaCount(m_fxBusses); ++j) in->RemoveSend(HaAt(m_fxBusses, j));
  }
  SetMIDICallbacks(record, false);
  if (HasMIDIInputCallback()) {
    // Code 0 tells the MIDI callback of the attachment; DetachRenderHost sends code 1 as its
    // counterpart. The answer is not used.
    CallMIDIInput(nullptr, 0, nullptr);
    m_state.midi.fetch_or(QKMIDI_PLAYBACK_ATTACHED);
  }
  SetHostValues(record);
  return S_OK;
}

HRESULT CQKMixer::DetachRenderHost() {
  ControlHold hold(this);
  // Must come before ClearHostFields, which takes away the callback this message goes to.
  if (HasMIDIInputCallback()) CallMIDIInput(nullptr, 1, nullptr);
  m_state.midi.fetch_and(~QKMIDI_PLAYBACK_ATTACHED);
  // The busses are picked by their own flag bit, so the mask given at the attachment need not be
  // remembered.
  for (tQKLIST* list : {m_inputBusses, m_synthBusses, m_fxBusses, m_mainBusses})
    for (INT i = 0; i < HaCount(list); ++i)
      if (HaBus(list, i)->Flags() & 1u) HaAt(list, i)->Unprepare();
  // The sends the attachment took away come back (the inputs' only with input devices).
  const bool inputs = HasInputDevices() == S_OK;
  for (INT i = 0; i < HaCount(m_inputBusses); ++i) {
    CQKVMixerIn* in = HaV(m_inputBusses, i);
    for (INT j = 1; j < HaCount(m_mainBusses); ++j)
      inputs ? (void)in->AddSend(HaAt(m_mainBusses, j)) : (void)in->RemoveSend(HaAt(m_mainBusses, j));
    for (INT j = 0; j < HaCount(m_fxBusses); ++j)
      inputs ? (void)in->AddSend(HaAt(m_fxBusses, j)) : (void)in->RemoveSend(HaAt(m_fxBusses, j));
  }
  // Uses the same start at 1 and the same routing test as AttachRenderHost. If one of them
  // changes, the other must follow, or sends taken away there do not come back here.
  for (INT i = 1; i < HaCount(m_mainBusses); ++i) {
    CQKVMixerIn* bus = HaV(m_mainBusses, i);
    if (!HaRoutesToHardware(bus)) continue;
    for (INT j = 1; j < HaCount(m_mainBusses); ++j)
      if (j != i) HaV(m_mainBusses, j)->AddSend(bus);
    for (INT j = 0; j < HaCount(m_synthBusses); ++j) HaV(m_synthBusses, j)->AddSend(bus);
    for (INT j = 0; j < HaCount(m_fxBusses); ++j) bus->AddSend(HaAt(m_fxBusses, j));
    // Without input devices the sends are removed instead of added, so the inputs end in a
    // definite state whatever they had before.
    for (INT j = 0; j < HaCount(m_inputBusses); ++j)
      inputs ? (void)HaV(m_inputBusses, j)->AddSend(bus) : (void)HaV(m_inputBusses, j)->RemoveSend(bus);
  }
  m_state.host.fetch_and(~QKHOST_RENDER_HOST);
  ClearHostFields(false);
  SetHostValues(nullptr);
  SetHostInterface(nullptr);
  return S_OK;
}

// ---- the temporary redirection ------------------------------------------------------------------

HRESULT CQKMixer::PushHostCallback(MixerHostCallbackProc callback, WAVEFORMATEX* format, ULONGLONG context,
                                   DWORD busMask) {
  if (format == nullptr) return E_INVALIDARG;
  ControlHold hold(this);
  // One set of formats and one callback are saved, so pushes do not nest: a second push before the
  // pop would overwrite the values to go back to.
  m_pushedOutput = m_deviceFormat;
  m_pushedMix = m_cb.wfxMix;
  const WAVEFORMATEX out = HaStereo(format->wFormatTag, format->nSamplesPerSec, format->wBitsPerSample);
  // The mix takes its rate from the caller, but tag and bits from the preferences, or from the old
  // mix where a preference is 0. With a 32-bit mix, no preferences and a caller format of 48000 at
  // 16 bits, the output gets 4 bytes a frame and the mix 8.
  const WAVEFORMATEX mix =
      HaStereo(static_cast<WORD>(m_pref16 ? m_pref16 : m_pushedMix.wFormatTag), format->nSamplesPerSec,
               static_cast<WORD>(m_pref17 ? m_pref17 : m_pushedMix.wBitsPerSample));
  SetFormatPair(mix, out);
  // Comes after SetFormatPair because the busses are prepared with the mix format stored there.
  // The callback is not yet swapped, so a failure just has to put the formats back.
  HRESULT hr = PrepareBussesForFormat(true, busMask);
  if (FAILED(hr)) {
    SetFormatPair(m_pushedMix, m_pushedOutput);
    return hr;
  }
  {
    // Callback and context change as one pair: a device thread never calls the old callback
    // with the new context (or the new one with the old).
    QkGateChange change(m_gate);
    // The exchange saves the old value and installs the new one in a single step.
    m_pushedCallback = m_callbacks.host.exchange(callback);
    m_pushedContext = m_callbacks.hostContext.exchange(context);
  }
  if (m_renderHooks.host != &CQKMixer::RenderHostThunk) {
    m_renderHooks.host = &CQKMixer::RenderHostThunk;
    m_renderHooks.hostContext = this;
  }
  *format = out;
  m_state.host.fetch_or(QKHOST_RENDER_HOST);
  return S_OK;
}

// Puts back the saved values without checking that there are any, so it belongs after a successful
// PushHostCallback. The busses are unprepared first, while the temporary callback and formats
// still stand.
HRESULT CQKMixer::PopHostCallback() {
  ControlHold hold(this);
  for (tQKLIST* list : {m_synthBusses, m_fxBusses, m_mainBusses})
    for (INT i = 0; i < HaCount(list); ++i)
      if (HaBus(list, i)->Flags() & 1u) HaAt(list, i)->Unprepare();
  {
    QkGateChange change(m_gate);
    m_callbacks.host.store(m_pushedCallback);
    m_callbacks.hostContext.store(m_pushedContext);
  }
  SetFormatPair(m_pushedMix, m_pushedOutput);
  m_state.host.fetch_and(~QKHOST_RENDER_HOST);
  return S_OK;
}

// Readers of both formats (GetFormat, the devices' periods) see the old pair or the new one.
void CQKMixer::SetFormatPair(const WAVEFORMATEX& mix, const WAVEFORMATEX& device) {
  Lock();
  m_cb.wfxMix = mix;
  m_deviceFormat = device;
  Unlock();
}

// ---- devices, ports, multithreading ---------------------------------------------------------------

HRESULT CQKMixer::GetCirbufFillRatios(double* ratios, DWORD* count) {
  // The ratios are packed: if just hardware busses 0 and 2 have the flag, they land in places 0
  // and 1 and the count is 2. No array size is passed in, so a caller can ask with null ratios
  // first to learn how much room is needed.
  DWORD n = 0;
  for (INT i = 0; i < HaCount(m_hardwareBusses); ++i) {
    if (!(HaBus(m_hardwareBusses, i)->Flags() & 4u)) continue;
    // The result of GetFillRatio is ignored; a bus that writes nothing is reported as 0.
    double ratio = 0;
    HaAt(m_hardwareBusses, i)->GetFillRatio(&ratio);
    if (ratios) ratios[n] = ratio;
    ++n;
  }
  if (count) *count = n;
  return S_OK;
}

// Opens both kinds or neither: if MIDI fails after audio has opened, the audio devices are closed
// again and the first error is returned.
HRESULT CQKMixer::OpenAllDevices() {
  ControlHold hold(this);
  HRESULT hr = OpenAudioDevices();
  if (SUCCEEDED(hr)) hr = OpenMIDIDevices();
  if (FAILED(hr)) CloseAllDevices();
  return hr;
}

HRESULT CQKMixer::CloseAllDevices() {
  ControlHold hold(this);
  // The monitor is stopped before the devices are closed. Each close then depends on its run bits,
  // so calling this with nothing open does no harm to the state.
  StopMonitor();
  if (m_state.run.load() & (QKRUN_MIDI_OPEN | 0x80u)) CloseMIDIDevices();
  if (m_state.run.load() & QKRUN_AUDIO_OPEN) CloseAudioDevices();
  return S_OK;
}

namespace {
enum class HaReassign { All, Enabled };
}

// Changes the ports inside a bracket that fits the state: an update while audio is open, a
// disconnect and reconnect while the devices are merely connected, and nothing otherwise.
static HRESULT HaReassignPorts(CQKMixer* mixer, tQKLIST* ports, HaReassign which) {
  const bool open = (mixer->State().run.load() & QKRUN_AUDIO_OPEN) != 0;
  bool disconnected = false;
  if (open) {
    mixer->BeginUpdate();
  } else if (mixer->State().mode.load() & (QKMODE_CONNECTED | QKMODE_RECORD_CONNECTED)) {
    mixer->DisconnectDevices();
    disconnected = true;
  }
  HRESULT hr = S_OK;
  // A failing port ends the loop, but the code after it still runs, so the update is ended or the
  // devices reconnected in that case too.
  for (INT i = 0; i < HaCount(ports) && SUCCEEDED(hr); ++i) {
    CQKMixerOut* port = HaPort(ports, i);
    // "All" brings each port in line with its requested flag, on or off; "Enabled" just switches
    // off the ports that are on.
    if (which == HaReassign::All)
      hr = port->SetEnabled((port->Flags() & QKPORT_REQUESTED) ? 1 : 0);
    else if (port->Flags() & QKPORT_ENABLED)
      hr = port->SetEnabled(0);
  }
  if (which == HaReassign::All) mixer->ProcessPendingReleases();
  // The answer is that of the ports; a failure to reconnect the devices is not reported.
  if (open)
    mixer->EndUpdate();
  else if (disconnected)
    mixer->ConnectDevices();
  return hr;
}

HRESULT CQKMixer::ReassignAllPorts() { return HaReassignPorts(this, m_ports, HaReassign::All); }
HRESULT CQKMixer::ReassignEnabledPorts() { return HaReassignPorts(this, m_ports, HaReassign::Enabled); }

HRESULT CQKMixer::SetMultithreadingOp(DWORD flags) {
  const bool open = (m_state.run.load() & QKRUN_AUDIO_OPEN) != 0;
  if (open) BeginUpdate();
  HRESULT hr = S_OK;
  // Bit 2 of the flags is compared with bit 0 of the work flags. With flags 4 and multithreading
  // off the values are 1 and 0, so it is switched and the answer is S_FALSE; S_OK means nothing
  // had to change.
  if ((m_workFlags.load() & 1u) != ((flags >> 2) & 1u)) {
    SetMultithreading((flags >> 2) & 1u, flags);
    hr = S_FALSE;
  }
  if (open) EndUpdate();
  return hr;
}

// Gives the state in the form SetMultithreadingOp takes, so an answer of 4 or 0 can be handed back
// later to restore it.
DWORD CQKMixer::GetMultithreadingFlags() { return (m_workFlags.load() & 1u) ? 4u : 0u; }

// Changes just the bit, without SetMultithreading or an update bracket; AttachHost uses it before
// it connects the devices. The atomic operations leave the other work flags alone.
HRESULT CQKMixer::SetMultithreadFlag(DWORD on) {
  if (on)
    m_workFlags.fetch_or(1u);
  else
    m_workFlags.fetch_and(~1u);
  return S_OK;
}

// ---- the host stream ------------------------------------------------------------------------------

HRESULT CQKMixer::OpenHostStream(IQkReadAudioStream** stream, const WAVEFORMATEX* format, LONGLONG start,
                                 LONGLONG end) {
  if (stream == nullptr || format == nullptr) return E_INVALIDARG;
  static const tQKRENDERBUS kStereo = {0, BUSTYPE_MASTER, 0x3u, 0, 2, 0, nullptr, 0, {}};
  tQKRENDERBUS records[3] = {kStereo, kStereo, kStereo};
  DWORD count = 1;
  // A surround mix is split into three stereo records: masks 0x3, 0xC and 0x30 with first channels
  // 0, 2 and 4, six channels together. Other mixers use one record with every mask bit set.
  if (m_type == MIXERTYPE_SURROUND) {
    records[1].dwChannelMask = 0xCu;
    records[1].dwFirstChannel = 2;
    records[2].dwChannelMask = 0x30u;
    records[2].dwFirstChannel = 4;
    count = 3;
  } else {
    records[0].dwChannelMask = 0xFFFFFFFFu;
  }
  // The event is made at the first open and kept for later ones. It is auto-reset and starts
  // unsignalled, so each signal releases one waiter.
  if (m_streamEvent.load() == nullptr) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (e == nullptr) return E_OUTOFMEMORY;
    m_streamEvent.store(e);
  }
  // CloseHostStream leaves the event signalled when nobody was waiting; without this reset the
  // first wait on the new stream would end at once.
  ResetEvent(m_streamEvent.load());
  HRESULT hr = CreateMultiBusRenderStream(stream, format, 0x8000000u, records, count, start, end, 0, nullptr, 0);
  if (FAILED(hr)) return hr;
  // Set after the stream exists, so CloseHostStream following a failed first open answers S_FALSE.
  m_state.host.fetch_or(QKHOST_STREAM_OPEN);
  return S_OK;
}

HRESULT CQKMixer::CloseHostStream() {
  if (!(m_state.host.load() & QKHOST_STREAM_OPEN)) return S_FALSE;
  // Cleared before the event is signalled, so a reader woken by it finds the stream marked as
  // closed. The stream object itself is not released here.
  m_state.host.fetch_and(~QKHOST_STREAM_OPEN);
  if (HANDLE e = m_streamEvent.load()) SetEvent(e);  // a split read waiting for the next period ends
  return S_OK;
}

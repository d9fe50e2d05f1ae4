// The mixer's busses: the base class every bus shares (identity, reference count, destruction),
// the virtual bus (master, main, FX, synth, input and preview busses) and the hardware bus that
// owns one playback device. The busses' own work (names and labels, gains, routing and sends,
// preparation, transport, rendering) is built on these classes by the bus parts of the engine;
// until then those operations answer E_NOTIMPL.
#pragma once

#include <atomic>

#include "engine/mixer/qkmixerif.h"

class CQKMixer;

// Flags of a bus (the 32-bit state word), as far as the mixer reads them.
#define QKBUS_PREPARED 0x1u      // bit 0
#define QKBUS_ACTIVE 0x4u        // bit 2: the clock hardware bus is the first with it
#define QKBUS_MULTICHANNEL 0x4000000u

class CQKBaseMixerIn : public QkMixerInDefaults {
 public:
  // Told of every bus destruction (kind, routing id) before the block is freed; for tests.
  typedef void (*DestroyHook)(EBUSTYPE kind, LONG routingId);
  static void SetDestroyHook(DestroyHook hook);

  CQKBaseMixerIn(CQKMixer* mixer, EBUSTYPE kind, LONG routingId);
  CQKBaseMixerIn(const CQKBaseMixerIn&) = delete;
  CQKBaseMixerIn& operator=(const CQKBaseMixerIn&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;

  STDMETHOD(GetName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(SetName)(LPCWSTR text) override;
  STDMETHOD_(EBUSTYPE, GetBusType)() override { return m_kind; }
  STDMETHOD_(LONG, GetRoutingId)() override { return m_routingId; }
  STDMETHOD(SetIndex)(LONG index) override;
  STDMETHOD_(LONG, GetIndex)() override { return m_index; }
  STDMETHOD(GetFormat)(WAVEFORMATEX* format) override;
  STDMETHOD(Destroy)(DWORD flags) override;

  // Engine side.
  CQKMixer* Mixer() const { return m_mixer; }
  void SetRoutingId(LONG id) { m_routingId = id; }
  DWORD Flags() const { return m_flags.load(std::memory_order_relaxed); }
  void SetChannels(DWORD channels) { m_channels = channels; }
  DWORD Channels() const { return m_channels; }
  void SetBusFormat(const WAVEFORMATEX& format) { m_format = format; }
  // The bus this one's main output (pair 0) goes to; not counted (the lists hold the busses).
  void SetRouteTarget(IQKMixerIn* target) { m_routeTarget = target; }
  IQKMixerIn* RouteTarget() const { return m_routeTarget; }

 protected:
  virtual ~CQKBaseMixerIn() = default;
  // Frees what the bus holds; runs from Destroy before the block goes.
  virtual void ReleaseResources() {}

  CQKMixer* m_mixer;  // the owner; not counted
  std::atomic<ULONG> m_refs{0};
  EBUSTYPE m_kind;
  LONG m_routingId;
  LONG m_index = 0;
  std::atomic<DWORD> m_flags{0};
  DWORD m_channels = 2;
  WAVEFORMATEX m_format{};
  IQKMixerIn* m_routeTarget = nullptr;
  WCHAR m_name[260] = {};
};

// A virtual bus: every bus of the mixer that owns no device.
class CQKVMixerIn : public CQKBaseMixerIn {
 public:
  CQKVMixerIn(CQKMixer* mixer, EBUSTYPE kind, LONG routingId) : CQKBaseMixerIn(mixer, kind, routingId) {}
};

// A hardware bus: one per output device of the driver; it owns the playback device.
class CQKMixerIn : public CQKBaseMixerIn {
 public:
  CQKMixerIn(CQKMixer* mixer, LONG number) : CQKBaseMixerIn(mixer, BUSTYPE_HARDWARE, number) {}
  // Takes a counted reference to the device; the bus's display name comes from the device.
  void AttachDevice(IAudioOut* device);
  IAudioOut* Device() const { return m_device; }

  STDMETHOD(GetDisplayName)(LPWSTR buffer, DWORD chars) override;

 protected:
  void ReleaseResources() override;

 private:
  IAudioOut* m_device = nullptr;
  WCHAR m_displayName[260] = {};
};

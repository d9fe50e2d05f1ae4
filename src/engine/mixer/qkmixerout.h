// The mixer's port: one per input device of the driver; it owns the record device. The port's
// own work (enable and request, sources and clients, formats, the record path) is built on this
// class by the port parts of the engine; until then those operations answer E_NOTIMPL.
#pragma once

#include <atomic>

#include "engine/mixer/qkmixerif.h"

class CQKMixer;

class CQKMixerOut final : public QkMixerOutDefaults {
 public:
  // Told of every port destruction (the port's name) before the block is freed; for tests.
  typedef void (*DestroyHook)(LPCWSTR name);
  static void SetDestroyHook(DestroyHook hook);

  explicit CQKMixerOut(CQKMixer* mixer);
  CQKMixerOut(const CQKMixerOut&) = delete;
  CQKMixerOut& operator=(const CQKMixerOut&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;

  STDMETHOD(GetName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(GetFormat)(WAVEFORMATEX* format) override;
  STDMETHOD(SetFormat)(const WAVEFORMATEX* format) override;
  STDMETHOD(Destroy)(DWORD flags) override;

  // Takes a counted reference to the device; the port's name (32 characters) comes from it.
  void AttachDevice(IAudioIn* device);
  IAudioIn* Device() const { return m_device; }

 private:
  ~CQKMixerOut() = default;

  CQKMixer* m_mixer;  // the owner; not counted
  std::atomic<ULONG> m_refs{0};
  IAudioIn* m_device = nullptr;
  WAVEFORMATEX m_deviceFormat{};
  WCHAR m_name[32] = {};
};

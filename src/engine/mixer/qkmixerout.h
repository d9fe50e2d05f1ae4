// The mixer's port: one per input device of the driver; it owns the record device. The port's
// own work (enable and request, sources and clients, formats, the record path) is built on this
// class by the port parts of the engine; until then those operations answer E_NOTIMPL.
#pragma once

#include <atomic>

#include "engine/mixer/qkmixerif.h"
#include "engine/mixer/qkrecord.h"

class CQKMixer;

class QK_API CQKMixerOut final : public QkMixerOutDefaults {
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

  // ---- recording: client busses, delivery and monitoring (qkrecordport.cpp) ----
  // Operations 25 to 27: the client busses that take their input from this port.
  STDMETHOD(AddClient)(void* client, DWORD flag) override;
  STDMETHOD(GetClient)(LONG index, void** client) override;
  STDMETHOD(RemoveClient)(void* client, DWORD flag) override;
  HRESULT AddClientBus(IQKMixerIn* bus, DWORD select);
  HRESULT GetClientBus(LONG index, IQKMixerIn** bus);
  HRESULT RemoveClientBus(IQKMixerIn* bus, DWORD select);
  // A recorded chunk to every client bus: pre-roll, render in input mode, messages 66 and 67.
  HRESULT DeliverRecordedChunk(const void* frames, DWORD count, LONGLONG position, DWORD recordFlag);
  // The double buffer (render and scratch halves) and the client busses' buffers, sized from the
  // record device's latency.
  HRESULT AllocRecordBuffers();
  void FreeRecordBuffers();
  // The record device's callback target (message 960: a recorded buffer).
  HRESULT OnDeviceMessage(DWORD message, DWORD value, void* buffer, DWORD frames);
  HRESULT DeliverRecordedBuffer(const void* buffer, DWORD frames);
  HRESULT DeliverRecordedBufferChunked(const void* buffer, DWORD frames, DWORD recordFlag);
  HRESULT FeedMonitorRings(const void* frames, LONGLONG position, DWORD count);
  // Mixes the ring this port keeps for the bus into the destination (bus format).
  HRESULT ReadMonitorRing(IQKMixerIn* bus, DWORD requestMask, const WAVEFORMATEX* busFormat, void* dst,
                          DWORD frames);
  // Engine side: the recording client's callbacks, formats, block size, monitor mode and rings
  // (a null bus sets the main ring; frames 0 removes the ring), the record position and the
  // record offset the next delivery applies once.
  void SetRecordClient(QkPortRecordCallback direct, QkPortChunkCallback chunk, ULONGLONG context,
                       const WAVEFORMATEX* clientFormat);
  void SetRecordFormats(const WAVEFORMATEX& recorded, const WAVEFORMATEX& render);
  void SetBlockSize(DWORD frames) { m_rec.blockSize = frames; }
  void SetMonitorMode(DWORD mode) { m_rec.monitorMode = mode; }
  void SetRecordFlags(DWORD flags) { m_rec.flags = flags; }
  HRESULT SetMonitorRing(IQKMixerIn* bus, DWORD mask, DWORD frames);
  void FreeMonitorRings();
  void SetRecordPositionFrames(LONGLONG frames);
  void SetRecordOffset(LONG frames) { m_recordOffset = frames; }
  tQKPORTRECORD& RecordState() { return m_rec; }

 private:
  ~CQKMixerOut() = default;
  void ApplyStartOffset();
  DWORD FillRing(tQKMONITORRING& ring, const BYTE* frames, DWORD count);

  CQKMixer* m_mixer;  // the owner; not counted
  std::atomic<ULONG> m_refs{0};
  IAudioIn* m_device = nullptr;
  WAVEFORMATEX m_deviceFormat{};
  WCHAR m_name[32] = {};
  tQKPORTRECORD m_rec;
  LONG m_recordOffset = 0;
};

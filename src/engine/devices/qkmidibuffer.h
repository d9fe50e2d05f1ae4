// One buffer of a multimedia MIDI stream: the client adds events at absolute times (100 ns), the
// buffer keeps them sorted as stream events in ticks (stable), and on queuing turns them into
// the delta ticks the stream plays.
#pragma once

#include <atomic>

#include "engine/mixer/qkmidiif.h"
#include "platform/qkwin.h"

class CMIDIOutput;

class QK_API CMMEMIDIBuffer final : public IQKMIDIBuffer {
 public:
  static constexpr DWORD kMinCapacity = 1024;
  static constexpr DWORD kEventBytes = 12;

  // E_INVALIDARG below 1,024 bytes, E_OUTOFMEMORY without memory. The device (counted, may be
  // null) queues the buffer.
  static HRESULT Create(CMIDIOutput* device, DWORD capacity, CMMEMIDIBuffer** out);

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(GetClassID)(GUID* id) override;
  STDMETHOD(Reserved5)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved6)() override { return E_NOTIMPL; }
  STDMETHOD(Reset)() override;
  STDMETHOD(AddShortEvent)(LONGLONG time, DWORD event) override;
  STDMETHOD(AddLongEvent)(LONGLONG time, DWORD length, const void* data) override;
  STDMETHOD(Reserved10)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved11)() override { return E_NOTIMPL; }
  STDMETHOD(Submit)(LONGLONG reference) override;
  STDMETHOD(GetDuration)(LONGLONG* duration) override;
  STDMETHOD(SetStartTime)(LONGLONG time) override;
  STDMETHOD(GetStartTime)(LONGLONG* time) override;
  STDMETHOD(SetTimeBase)(LONGLONG time) override;
  STDMETHOD(GetTimeBase)(LONGLONG* time) override;

  // The device's side.
  HRESULT SubmitWithOffset(LONGLONG reference, LONGLONG offset);
  void SetTiming(DWORD division, DWORD tempo);
  void SetBaseTime(LONGLONG time);  // start time and its ticks
  void SetPredecessor(CMMEMIDIBuffer* b) { m_previous = b; }
  void SetSpan(LONGLONG span) { m_span = span; }
  LONGLONG StartTime() const { return m_start; }
  LONGLONG EndTime() const { return m_end; }
  MIDIHDR* Header() { return m_header; }
  DWORD Used() const { return m_used; }
  DWORD Count() const { return m_count; }
  const BYTE* Data() const { return m_data; }
  double TickLength() const { return m_tickLength; }
  // The conversion to delta ticks that queuing performs (without queuing it).
  void Convert(LONGLONG reference, LONGLONG offset, bool withOffset);

 private:
  CMMEMIDIBuffer() = default;
  ~CMMEMIDIBuffer();
  HRESULT Insert(LONGLONG time, DWORD event, const void* data, DWORD length);
  DWORD TicksOf(LONGLONG time) const;
  HRESULT Queue(LONGLONG reference, LONGLONG offset, bool withOffset);

  std::atomic<ULONG> m_refs{0};
  CMIDIOutput* m_device = nullptr;      // counted
  CMMEMIDIBuffer* m_previous = nullptr;  // not counted
  HGLOBAL m_block = nullptr;
  BYTE* m_data = nullptr;
  MIDIHDR* m_header = nullptr;
  DWORD m_capacity = 0, m_used = 0, m_count = 0, m_last = 0;  // m_last: offset of the last event
  DWORD m_longEvents = 0;
  DWORD m_division = 960, m_tempo = 500000;
  double m_tickLength = 5208.333333333333;
  LONGLONG m_start = 0;
  DWORD m_startTicks = 0;
  LONGLONG m_earliest = 0x7FFFFFFFFFFFFFFFll, m_latest = 0;
  DWORD m_earliestTicks = 0xFFFFFFFFu, m_latestTicks = 0;
  LONGLONG m_span = 0;
  LONGLONG m_timeBase = -1;
  DWORD m_timeBaseSet = 0;
  LONGLONG m_end = 0;
};

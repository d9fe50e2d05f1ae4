// The MIDI stream buffer.
#include "engine/devices/qkmidibuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/devices/qkmidiout.h"

// On success the caller owns one reference. A null device is accepted here, but Queue later
// refuses such a buffer.
HRESULT CMMEMIDIBuffer::Create(CMIDIOutput* device, DWORD capacity, CMMEMIDIBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (capacity < kMinCapacity) return E_INVALIDARG;
  auto* b = new (std::nothrow) CMMEMIDIBuffer();
  if (!b) return E_OUTOFMEMORY;
  // The header follows the event area, on an 8-byte boundary (its flags are read atomically).
  const SIZE_T headerAt = (SIZE_T(capacity) + 7u) & ~SIZE_T(7);
  // One block holds both the events and the MIDIHDR, so they are freed together. A capacity of
  // 1001 puts the header at offset 1008. Zero-filling leaves the header's flags clear.
  b->m_block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, headerAt + sizeof(MIDIHDR));
  b->m_data = b->m_block ? static_cast<BYTE*>(GlobalLock(b->m_block)) : nullptr;
  if (!b->m_data) {
    // No reference has been handed out yet, so the object is deleted directly; the destructor
    // copes with a missing or unlocked block.
    delete b;
    return E_OUTOFMEMORY;
  }
  b->m_capacity = capacity;
  b->m_header = reinterpret_cast<MIDIHDR*>(b->m_data + headerAt);
  b->m_header->lpData = reinterpret_cast<LPSTR>(b->m_data);
  b->m_header->dwBufferLength = capacity;
  // Lets code that holds only the header get back to this object.
  b->m_header->dwUser = reinterpret_cast<DWORD_PTR>(b);
  b->m_device = device;
  if (device) device->AddRef();
  b->AddRef();
  *out = b;
  return S_OK;
}

CMMEMIDIBuffer::~CMMEMIDIBuffer() {
  if (m_block) {
    if (m_data) GlobalUnlock(m_block);
    GlobalFree(m_block);
  }
  if (m_device) m_device->Release();
}

HRESULT CMMEMIDIBuffer::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKMIDIBuffer)) return E_NOINTERFACE;
  *out = static_cast<IQKMIDIBuffer*>(this);
  AddRef();
  return S_OK;
}

ULONG CMMEMIDIBuffer::AddRef() { return ++m_refs; }

ULONG CMMEMIDIBuffer::Release() {
  // The count is kept in a local because m_refs is gone once the object deletes itself.
  const ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

HRESULT CMMEMIDIBuffer::GetClassID(GUID* id) {
  if (!id) return E_POINTER;
  *id = CLSID_QKMMEMIDIBuffer;
  return S_OK;
}

HRESULT CMMEMIDIBuffer::Reset() {
  // The end time must be saved before the fields it is built from are cleared below. An unset time
  // base counts as 0, and a sum that overflows saturates.
  if (__builtin_add_overflow(m_latest, m_timeBaseSet ? m_timeBase : 0, &m_end)) m_end = INT64_MAX;
  // The opposite extremes make the first later event replace the earliest time. m_start is not
  // reset and still bounds new events.
  m_earliest = 0x7FFFFFFFFFFFFFFFll;
  m_earliestTicks = 0xFFFFFFFFu;
  m_timeBase = -1;
  m_timeBaseSet = 0;
  m_latest = 0;
  m_latestTicks = 0;
  m_span = 0;
  m_used = 0;
  m_count = 0;
  m_longEvents = 0;
  m_last = 0;
  return S_OK;
}

// Zero picks the defaults of 960 ticks per quarter note and 500000 microseconds per quarter note,
// which also keeps m_tickLength from being zero as a divisor.
void CMMEMIDIBuffer::SetTiming(DWORD division, DWORD tempo) {
  m_division = division ? division : 960;
  m_tempo = tempo ? tempo : 500000;
  // Length of a tick in 100 ns units: 500000 / 960 * 10 is about 5208.33.
  m_tickLength = double(m_tempo) / double(m_division) * 10.0;
}

DWORD CMMEMIDIBuffer::TicksOf(LONGLONG time) const {
  if (time <= 0) return 0;
  const double t = double(time) / m_tickLength;
  // Fractions are cut off: at 5208.33 per tick, time 12000 gives 2. Saturating first avoids
  // converting a double that a DWORD cannot hold.
  return t >= 4294967295.0 ? 0xFFFFFFFFu : DWORD(t);
}

void CMMEMIDIBuffer::SetBaseTime(LONGLONG time) {
  SetStartTime(time);
  m_startTicks = TicksOf(time);
}

HRESULT CMMEMIDIBuffer::SetStartTime(LONGLONG time) {
  // Seeding both extremes makes GetDuration count from the start: start 1000 and one event at 1500
  // give 500.
  m_start = m_earliest = m_latest = time;
  return S_OK;
}

HRESULT CMMEMIDIBuffer::GetStartTime(LONGLONG* time) {
  if (!time) return E_POINTER;
  *time = m_start;
  return S_OK;
}

HRESULT CMMEMIDIBuffer::SetTimeBase(LONGLONG time) {
  m_timeBase = time;
  // A negative time clears the time base.
  m_timeBaseSet = time >= 0 ? 1 : 0;
  return S_OK;
}

HRESULT CMMEMIDIBuffer::GetTimeBase(LONGLONG* time) {
  if (time) *time = m_timeBase;
  return m_timeBaseSet ? S_OK : S_FALSE;
}

HRESULT CMMEMIDIBuffer::GetDuration(LONGLONG* duration) {
  if (!duration) return E_POINTER;
  if (!m_count) {
    *duration = 0;
    return QK_S_NOEVENTS;
  }
  // Times far apart (any a client gives) saturate rather than wrap.
  if (__builtin_sub_overflow(m_latest, m_earliest, duration)) *duration = INT64_MAX;
  return S_OK;
}

namespace {
inline DWORD MidiBufLoad(const BYTE* p) {
  DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void MidiBufStore(BYTE* p, DWORD v) { std::memcpy(p, &v, 4); }
// The size of the stream event at p (a long event carries its data, padded to 4 bytes).
inline DWORD MidiBufEventSize(const BYTE* p) {
  // Bit 31 marks a long event and the low 24 bits hold its byte count; 5 data bytes take 8 after
  // the fixed part.
  const DWORD e = MidiBufLoad(p + 8);
  return (e & 0x80000000u) ? CMMEMIDIBuffer::kEventBytes + ((e & 0xFFFFFFu) + 3u) / 4u * 4u
                           : CMMEMIDIBuffer::kEventBytes;
}
}  // namespace

// Keeps events sorted by absolute ticks, with equal ticks in order of arrival. It does not check
// for room, so AddShortEvent and AddLongEvent must do that first.
HRESULT CMMEMIDIBuffer::Insert(LONGLONG time, DWORD event, const void* data, DWORD length) {
  if (time < m_start) time = m_start;
  const DWORD ticks = TicksOf(time);
  if (time < m_earliest) {
    m_earliest = time;
    m_earliestTicks = ticks;
  }
  if (time > m_latest) {
    m_latest = time;
    m_latestTicks = ticks;
  }
  const DWORD size = kEventBytes + (length + 3u) / 4u * 4u;
  DWORD at;
  if (!m_count) {
    at = 0;
  } else if (ticks >= MidiBufLoad(m_data + m_last)) {
    at = m_used;
  } else {
    if (!m_longEvents) {
      // Records of one size: the first with greater ticks by bisection.
      DWORD lo = 0, hi = m_count;
      // With ticks 10, 20, 20, 30 and a new 20, lo goes from 0 to 3, so the event lands after its
      // equals.
      while (lo < hi) {
        const DWORD mid = (lo + hi) / 2;
        if (MidiBufLoad(m_data + mid * kEventBytes) <= ticks) lo = mid + 1;
        else hi = mid;
      }
      at = lo * kEventBytes;
    } else {
      at = 0;
      while (at < m_used && MidiBufLoad(m_data + at) <= ticks) at += MidiBufEventSize(m_data + at);
    }
    std::memmove(m_data + at + size, m_data + at, m_used - at);
  }
  MidiBufStore(m_data + at, ticks);
  MidiBufStore(m_data + at + 4, 0);
  MidiBufStore(m_data + at + 8, event);
  if (length) {
    std::memcpy(m_data + at + kEventBytes, data, length);
    std::memset(m_data + at + kEventBytes + length, 0, size - kEventBytes - length);
  }
  // Compared before m_used grows, when equality still means the event was appended.
  if (at == m_used) m_last = at;
  else m_last += size;  // the last event moved up
  m_used += size;
  ++m_count;
  if (length) ++m_longEvents;
  return S_OK;
}

HRESULT CMMEMIDIBuffer::AddShortEvent(LONGLONG time, DWORD event) {
  // The long-event flag on a short event would make the stream read data it does not carry.
  if (event & 0x80000000u) return E_INVALIDARG;
  if (m_used + kEventBytes >= m_capacity) return S_FALSE;
  // A plain short message (type byte 0, ignoring the 0x40 flag) without a status byte is dropped,
  // yet reported as success. 0x0107A120 passes, since its type byte is 1.
  if ((event & 0xFFu) < 0x80u && ((event >> 24) & ~0x40u & 0xFFu) == 0) return S_OK;
  return Insert(time, event, nullptr, 0);
}

HRESULT CMMEMIDIBuffer::AddLongEvent(LONGLONG time, DWORD length, const void* data) {
  if (!length) return E_INVALIDARG;
  if (!data) return E_POINTER;
  // A length the event word cannot carry, or one that cannot fit, is a full buffer.
  if (length > 0xFFFFFFu || length >= m_capacity) return S_FALSE;
  const DWORD size = (length + 3u) / 4u * 4u + kEventBytes;
  if (m_used + size >= m_capacity) return S_FALSE;
  return Insert(time, 0x80000000u | length, data, length);
}

namespace {
// Ticks of a time as a whole number well inside the 64-bit range (any time, any tick length), so
// that the sums below never overflow.
LONGLONG MidiBufWholeTicks(double v) {
  // The negated comparisons also send a NaN to the lower limit.
  constexpr double kLimit = 4503599627370496.0;  // 2^52
  if (!(v > -kLimit)) return -LONGLONG(kLimit);
  if (!(v < kLimit)) return LONGLONG(kLimit);
  return LONGLONG(v);
}
}  // namespace

// Overwrites absolute ticks with deltas in place, so events must be inserted beforehand.
void CMMEMIDIBuffer::Convert(LONGLONG reference, LONGLONG offset, bool withOffset) {
  LONGLONG r = reference;
  LONGLONG adjust = 0;
  if (reference < 0) {
    if (m_previous) {
      r = m_previous->EndTime();
      if (m_timeBaseSet) {
        LONGLONG base = 0;
        // Overflow saturates in the direction of the subtraction: taking away a positive end time
        // can only run below the range.
        m_timeBase = __builtin_sub_overflow(m_timeBase, r, &base) ? (r > 0 ? INT64_MIN : INT64_MAX) : base;
        adjust = MidiBufWholeTicks(double(m_timeBase) / m_tickLength);
        r = m_start;
      }
    } else {
      r = m_start;
    }
  }
  LONGLONG p = r > 0 ? MidiBufWholeTicks(double(r) / m_tickLength) : 0;
  LONGLONG extra = withOffset && offset > 0 ? MidiBufWholeTicks(double(offset) / m_tickLength) : 0;
  // A delta below 0 (an event before the reference) plays at once: an unsigned wrap would hold
  // the stream for hours.
  auto clamp = [](LONGLONG v) { return DWORD(std::clamp<LONGLONG>(v, 0, 0xFFFFFFFFll)); };
  for (DWORD at = 0; at < m_used; at += MidiBufEventSize(m_data + at)) {
    const LONGLONG old = MidiBufLoad(m_data + at);
    // With p at 40 and no adjustment, ticks 100, 150, 150 become 60, 50, 0.
    if (!withOffset) {
      MidiBufStore(m_data + at, clamp(old - p + adjust));
      p = old;
    } else {
      const LONGLONG raised = std::max(old, p);
      LONGLONG delta = raised + adjust - p;
      p += delta;
      delta += extra;
      // The offset goes into the first delta only and stays out of p, so later events keep their
      // spacing behind it.
      extra = 0;
      MidiBufStore(m_data + at, clamp(delta));
    }
  }
}

HRESULT CMMEMIDIBuffer::Queue(LONGLONG reference, LONGLONG offset, bool withOffset) {
  if (!m_count) return S_FALSE;
  // Must be checked before Convert, which would otherwise destroy the absolute ticks of a buffer
  // that cannot be queued.
  if (!m_device || !m_device->HasStream()) return QK_E_NOTENABLED;
  Convert(reference, offset, withOffset);
  // Tells the stream how much of the event area is filled; dwBufferLength remains the full
  // capacity.
  m_header->dwBytesRecorded = m_used;
  return m_device->QueueStreamBuffer(this);
}

HRESULT CMMEMIDIBuffer::Submit(LONGLONG reference) { return Queue(reference, 0, false); }

HRESULT CMMEMIDIBuffer::SubmitWithOffset(LONGLONG reference, LONGLONG offset) {
  return Queue(reference, offset, true);
}

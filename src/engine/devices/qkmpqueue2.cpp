// The second plug-in event queue: it stores plug-in events themselves, each in a block of its
// own MIDI heap, hands out pointers to them as positions, carries every long kind, and can limit
// what plug-ins see to events whose identifiers are in two filter lists.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/devices/qkmidiheap.h"
#include "engine/devices/qkmpqueue.h"

// Merges through a scratch block of n * size bytes and falls back to an insertion sort when malloc
// fails, so it has no failure to report. Both ways bound every index by the run limits and not by
// the comparator's answers, so a loose order can give an odd sequence but no access outside the n
// records.
void QkMP_StableSort(void* base, SIZE_T n, SIZE_T size, INT (*compare)(const void*, const void*)) {
  if (n < 2) return;
  auto* a = static_cast<BYTE*>(base);
  auto* tmp = static_cast<BYTE*>(malloc(n * size));
  if (!tmp) {
    // Insertion sort in place: no memory needed.
    BYTE* hold = static_cast<BYTE*>(alloca(size));
    for (SIZE_T i = 1; i < n; ++i) {
      SIZE_T j = i;
      memcpy(hold, a + i * size, size);
      // Stopping at the first record that is not greater leaves equal records in front of the held
      // one, which keeps ties in order.
      while (j > 0 && compare(a + (j - 1) * size, hold) > 0) {
        memcpy(a + j * size, a + (j - 1) * size, size);
        --j;
      }
      memcpy(a + j * size, hold, size);
    }
    return;
  }
  // Bottom-up merge sort: runs of `width` merged pairwise, the left run winning ties.
  BYTE* from = a;
  BYTE* to = tmp;
  for (SIZE_T width = 1; width < n; width *= 2) {
    for (SIZE_T lo = 0; lo < n; lo += 2 * width) {
      // Both bounds are clipped to n for a short tail: with n = 5, width = 2 and lo = 4, mid and
      // hi are both 5, so the right run is empty and the last record is copied alone.
      SIZE_T mid = lo + width < n ? lo + width : n, hi = lo + 2 * width < n ? lo + 2 * width : n;
      SIZE_T i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (compare(from + j * size, from + i * size) < 0)
          memcpy(to + (k++) * size, from + (j++) * size, size);
        else
          memcpy(to + (k++) * size, from + (i++) * size, size);
      }
      while (i < mid) memcpy(to + (k++) * size, from + (i++) * size, size);
      while (j < hi) memcpy(to + (k++) * size, from + (j++) * size, size);
    }
    BYTE* t = from;
    from = to;
    to = t;
  }
  // The buffers swap roles after each pass, so the result can end in tmp: n = 5 takes three passes
  // (widths 1, 2, 4) and ends there, while n = 3 takes two and ends back in a.
  if (from != a) memcpy(a, from, n * size);
  free(tmp);
}

namespace mpqueue2 {

constexpr DWORD kKeepArrival = 64;
// Queue state of a stored event, separate from the flags inside tagMPEVENT. Pass rejects hidden,
// inserted and deleted events, while Live rejects only hidden and deleted ones, so an inserted
// event can already be updated or deleted by position.
constexpr DWORD kHidden = 1, kInserted = 2, kUpdated = 4, kDeleted = 8;

// For a long kind, ev.longData is a task-allocator block that the stored event owns and Discard
// frees. The record's address is the position callers hold, so it must not move while it is
// queued.
struct Stored {
  tagMPEVENT ev;
  DWORD flags;
  DWORD pad;
};
static_assert(sizeof(Stored) == 88);

// True for exactly one long bit: 0x10000 passes, 0x30000 fails because two bits are set, and a
// note-on (64) fails because it lies outside the long mask.
bool IsLong(DWORD kind) { return (kind & kMPLongKinds) && !(kind & ~kMPLongKinds) && !(kind & (kind - 1)); }

// A copy of an event for the caller, with a data block of its own for the long kinds.
HRESULT HandOut(const Stored* s, tagMPEVENT* out) {
  *out = s->ev;
  // A present but empty block is copied as a one-byte allocation, so it stays distinct from a null
  // pointer. The caller frees the copy.
  if (IsLong(s->ev.kind) && s->ev.longData) {
    out->longData = static_cast<BYTE*>(CoTaskMemAlloc(s->ev.duration ? s->ev.duration : 1));
    if (!out->longData) return E_OUTOFMEMORY;
    memcpy(out->longData, s->ev.longData, s->ev.duration);
  } else if (IsLong(s->ev.kind)) {
    out->longData = nullptr;
  }
  return S_OK;
}

// The sorted items are pointers to Stored, hence the double indirection. Times are compared and
// not subtracted, since a 64-bit difference such as 0x100000000 would become 0 in an INT.
INT ByTime(const void* a, const void* b) {
  const LONGLONG ta = (*static_cast<Stored* const*>(a))->ev.time, tb = (*static_cast<Stored* const*>(b))->ev.time;
  return ta < tb ? -1 : ta > tb ? 1 : 0;
}

}  // namespace mpqueue2

using namespace mpqueue2;

// The list holds pointers to Stored blocks taken from m_heap. Events come in through AddEvent,
// AddMIDIEvent and InsertEvent, are walked and edited by position, and go out as MIDI events
// through Convert. Since a position is an address from the caller, it is first searched for in the
// list, in linear time, before anything is read through it. Init has to succeed before the queue
// is used.
class CMPEventQueue2 final : public QkMPUnknown<IQkOMPSEventQueue> {
 public:
  explicit CMPEventQueue2(DWORD options) : m_options(options) {}
  // Flush needs both the list and the heap, so it runs before either is destroyed. The test of
  // m_events covers an Init that failed at its first step.
  ~CMPEventQueue2() {
    if (m_events) {
      Flush();
      QkList_Destroy(m_events);
    }
    if (m_heap) MIDIHeap_Destroy(m_heap);
  }
  HRESULT Init() {
    HRESULT hr = QkList_CreateExZ(&m_events, sizeof(void*), 32, 32, QKLIST_ANYTHREAD);
    if (FAILED(hr)) return hr;
    return MIDIHeap_Create(&m_heap, 8192);
  }


  // Both lists are checked before either is replaced, so a refused call leaves the old filters.
  // The ids are copied, those beyond 64 and 128 are dropped, and a null or empty list switches
  // that filter off.
  STDMETHOD(SetFilter)(const QKMPFILTER* first, const QKMPFILTER* second) override {
    if ((first && first->count && !first->ids) || (second && second->count && !second->ids)) return E_INVALIDARG;
    m_count1 = first ? (first->count < 64 ? first->count : 64) : 0;
    if (m_count1) memcpy(m_filter1, first->ids, m_count1 * sizeof(ULONGLONG));
    m_count2 = second ? (second->count < 128 ? second->count : 128) : 0;
    if (m_count2) memcpy(m_filter2, second->ids, m_count2 * sizeof(ULONGLONG));
    return S_OK;
  }
  STDMETHOD(GetFirstEvent)(void** position, tagMPEVENT* event, void** next, DWORD mask) override {
    if (!position || !event || !next) return E_POINTER;
    *position = nullptr;
    *next = nullptr;
    return Forward(0, position, event, next, mask);
  }
  // *next goes in as the place to start and comes out as the item after the one found. That item
  // is not yet filtered; the following call skips it if it does not pass. S_OK with a null
  // *position means that no event was found.
  STDMETHOD(GetNextEvent)(void** position, tagMPEVENT* event, void** next, DWORD mask) override {
    if (!position || !event || !next) return E_POINTER;
    *position = nullptr;
    if (!*next) return QK_E_MPBADPOSITION;
    const INT i = IndexOf(*next);
    *next = nullptr;
    // A position that has left the queue ends the walk in the same way as the end of the list.
    if (i < 0) return S_OK;
    return Forward(i, position, event, next, mask);
  }
  STDMETHOD(GetPrevEvent)(void** position, tagMPEVENT* event, void** previous, DWORD mask) override {
    if (!position || !event || !previous) return E_POINTER;
    *position = nullptr;
    if (!*previous) return QK_E_MPBADPOSITION;
    const INT start = IndexOf(*previous);
    *previous = nullptr;
    for (INT i = start; i >= 0; --i) {
      if (!Pass(At(i), mask)) continue;
      *position = At(i);
      *previous = i > 0 ? At(i - 1) : nullptr;
      return HandOut(At(i), event);
    }
    return S_OK;
  }
  STDMETHOD(GetEvent)(void* position, tagMPEVENT* event, DWORD mask) override {
    Stored* s = Live(position);
    if (!s || !Pass(s, mask)) return QK_E_MPBADPOSITION;
    if (!event) return E_POINTER;
    return HandOut(s, event);
  }
  // A long event gets only new data and length; its other fields stay. Other kinds are overwritten
  // whole, time included, but keep their place in the list until SortEvents is called.
  STDMETHOD(UpdateEvent)(void* position, const tagMPEVENT* event) override {
    Stored* s = Live(position);
    if (!s) return QK_E_MPBADPOSITION;
    if (!event) return E_POINTER;
    if (event->kind != s->ev.kind) return QK_E_MPBADKIND;
    if (IsLong(s->ev.kind)) {
      if (!event->longData && event->duration) return E_INVALIDARG;
      CoTaskMemFree(s->ev.longData);
      s->ev.longData = nullptr;
      // The length is cleared together with the pointer, so a failed allocation below leaves an
      // empty event and not a length without data.
      s->ev.duration = 0;
      s->flags |= kUpdated;
      if (event->longData) {
        s->ev.longData = static_cast<BYTE*>(CoTaskMemAlloc(event->duration ? event->duration : 1));
        if (!s->ev.longData) return E_OUTOFMEMORY;
        memcpy(s->ev.longData, event->longData, event->duration);
        s->ev.duration = event->duration;
      }
      return S_OK;
    }
    s->ev = *event;
    s->ev.longData = nullptr;
    s->flags |= kUpdated;
    return S_OK;
  }
  // The position is only checked; the event's time decides where it goes. The data is copied, so
  // the caller keeps its own block. The event stays out of enumerations until ClearFlags removes
  // kInserted, and it does not widen the range.
  STDMETHOD(InsertEvent)(void* position, const tagMPEVENT* event) override {
    if (position && !Live(position)) return QK_E_MPBADPOSITION;
    if (!event) return E_POINTER;
    const bool isLong = IsLong(event->kind);
    if (isLong && !event->longData && event->duration) return E_INVALIDARG;
    void* block = nullptr;
    HRESULT hr = MIDIHeap_Alloc(m_heap, &block, sizeof(Stored));
    if (FAILED(hr)) return hr;
    auto* s = static_cast<Stored*>(block);
    s->ev = *event;
    s->ev.longData = nullptr;
    if (isLong && event->longData) {
      s->ev.longData = static_cast<BYTE*>(CoTaskMemAlloc(event->duration ? event->duration : 1));
      if (!s->ev.longData) {
        MIDIHeap_Free(m_heap, block);
        return E_OUTOFMEMORY;
      }
      memcpy(s->ev.longData, event->longData, event->duration);
    }
    s->flags = kInserted;
    hr = Place(s, false);
    if (FAILED(hr)) Discard(s);
    return hr;
  }
  // Only marks the event, so the neighbours' indices and positions held by callers stay valid.
  // Convert frees the block when it meets it, or Flush does.
  STDMETHOD(DeleteEvent)(void* position) override {
    Stored* s = Live(position);
    if (!s) return QK_E_MPBADPOSITION;
    s->flags = kDeleted;
    return S_OK;
  }
  // Moves the pointers and not the blocks, so positions remain valid.
  STDMETHOD(SortEvents)() override {
    QkMP_StableSort(m_events->items, static_cast<SIZE_T>(Count()), sizeof(void*), ByTime);
    return S_OK;
  }
  STDMETHOD(FlushEvents)(LONGLONG) override {
    Flush();
    return S_OK;
  }
  STDMETHOD(AddEvent)(const tagMPEVENT* event) override {
    if (!event) return E_POINTER;
    void* block = nullptr;
    HRESULT hr = MIDIHeap_Alloc(m_heap, &block, sizeof(Stored));
    if (FAILED(hr)) return hr;
    auto* s = static_cast<Stored*>(block);
    s->ev = *event;  // the data block is taken over
    if (!IsLong(s->ev.kind)) s->ev.longData = nullptr;
    s->flags = 0;
    hr = Place(s, m_options & kKeepArrival);
    // Only the heap block is given back here: when AddEvent fails, the long data still belongs to
    // the caller.
    if (FAILED(hr)) {
      MIDIHeap_Free(m_heap, block);
      return hr;
    }
    m_range.Widen(event->time);
    return S_OK;
  }
  STDMETHOD(AddMIDIEvent)(const QKMIDIEVENT* event, ULONGLONG id1, ULONGLONG id2) override {
    if (!event) return E_POINTER;
    void* block = nullptr;
    HRESULT hr = MIDIHeap_Alloc(m_heap, &block, sizeof(Stored));
    if (FAILED(hr)) return hr;
    auto* s = static_cast<Stored*>(block);
    memset(s, 0, sizeof *s);
    hr = OPT_MIDIEventToMPEvent(event, &s->ev);
    // Success codes other than S_OK also mean that nothing is queued, and they are passed on to
    // the caller.
    if (hr != S_OK) {
      MIDIHeap_Free(m_heap, block);
      return hr;
    }
    s->ev.id1 = id1;
    s->ev.id2 = id2;
    hr = Place(s, m_options & kKeepArrival);
    if (FAILED(hr)) {
      Discard(s);
      return hr;
    }
    m_range.Widen(static_cast<LONGLONG>(event->dwTime));
    return S_OK;
  }
  // The queue pointer in the record is not counted, so it is good only while the caller holds the
  // queue.
  STDMETHOD(GetRange)(QKMPRANGE* range) override { return m_range.Fill(range, this); }
  STDMETHOD(ClearFlags)(DWORD mask) override {
    for (INT i = 0; i < Count(); ++i) At(i)->flags &= ~mask;
    return S_OK;
  }
  STDMETHOD(GetMIDIEvent)(INT index, QKMIDIEVENT* event, DWORD remove) override {
    if (!event) return E_POINTER;
    QKMIDIEVENT* events = nullptr;
    INT count = 0;
    HRESULT hr = Convert(index, &events, &count, remove);
    // One stored event can convert to several MIDI events; only the first is returned here, and
    // with remove set the rest go with it. GetMIDIEvents returns them all.
    if (hr == S_OK) {
      *event = events[0];
      CoTaskMemFree(events);
    }
    return hr;
  }
  STDMETHOD(GetMIDIEvents)(INT index, QKMIDIEVENT** events, INT* count, DWORD remove) override {
    if (events) *events = nullptr;
    if (count) *count = 0;
    if (!events || !count) return E_POINTER;
    return Convert(index, events, count, remove);
  }

 private:
  INT Count() const { return m_events->itemCount; }
  Stored* At(INT i) { return reinterpret_cast<Stored**>(m_events->items)[i]; }
  INT IndexOf(void* position) {
    for (INT i = 0; i < Count(); ++i)
      if (At(i) == position) return i;
    return -1;
  }
  // A stored event that is in the queue, not deleted and not hidden.
  Stored* Live(void* position) {
    if (!position || IndexOf(position) < 0) return nullptr;
    auto* s = static_cast<Stored*>(position);
    return (s->flags & (kDeleted | kHidden)) ? nullptr : s;
  }
  static bool Listed(const ULONGLONG* ids, DWORD n, ULONGLONG id) {
    for (DWORD i = 0; i < n; ++i)
      if (ids[i] == id) return true;
    return false;
  }
  // The two filters are joined by "and": id1 must be in the first list and id2 in the second,
  // where an empty list lets every id through.
  bool Pass(const Stored* s, DWORD mask) const {
    if (s->flags & (kHidden | kInserted | kDeleted)) return false;
    if (!(s->ev.kind & mask)) return false;
    if (m_count1 && !Listed(m_filter1, m_count1, s->ev.id1)) return false;
    if (m_count2 && !Listed(m_filter2, m_count2, s->ev.id2)) return false;
    return true;
  }
  HRESULT Forward(INT start, void** position, tagMPEVENT* event, void** next, DWORD mask) {
    for (INT i = start; i < Count(); ++i) {
      if (!Pass(At(i), mask)) continue;
      *position = At(i);
      *next = i + 1 < Count() ? At(i + 1) : nullptr;
      return HandOut(At(i), event);
    }
    return S_OK;
  }
  // In time order after the events of the same time, or at the end.
  HRESULT Place(Stored* s, bool append) {
    INT at = Count();
    if (!append) {
      INT lo = 0, hi = Count();
      while (lo < hi) {
        const INT mid = lo + (hi - lo) / 2;
        // Going right on equal times puts a new event behind its equals: 20 placed into 10, 20,
        // 20, 30 tries index 2, then 3, and lands at 3. The search presumes a list in time order.
        if (At(mid)->ev.time <= s->ev.time)
          lo = mid + 1;
        else
          hi = mid;
      }
      at = lo;
    }
    return QkList_InsertList(m_events, at, &s, 1);
  }
  void Discard(Stored* s) {
    if (IsLong(s->ev.kind)) CoTaskMemFree(s->ev.longData);
    MIDIHeap_Free(m_heap, s);
  }
  void Remove(INT i) {
    Stored* s = At(i);
    QkList_DeleteList(m_events, i, 1, FALSE);
    Discard(s);
  }
  void Flush() {
    for (INT i = 0; i < Count(); ++i) Discard(At(i));
    QkList_DeleteList(m_events, 0, Count(), FALSE);
  }
  // Works on the raw index, without filters or the hidden and inserted flags. S_FALSE means that
  // there is no event at the index; the event is removed only after a conversion that gave S_OK.
  HRESULT Convert(INT index, QKMIDIEVENT** events, INT* count, DWORD remove) {
    if (index < 0 || index >= Count()) return S_FALSE;
    // Removing an item moves the next one to the same index, so the loop tests that index again
    // without advancing.
    while (At(index)->flags & kDeleted) {
      Remove(index);
      if (index >= Count()) return S_FALSE;
    }
    HRESULT hr = OPT_MPEventToMIDIEvent(&At(index)->ev, events, count);
    if (hr == S_OK && remove) {
      Remove(index);
      // The item now at the index is the one that followed: taking index 0 from times 10, 20, 30
      // moves the earliest time to 20.
      if (index < Count()) m_range.earliest = At(index)->ev.time;
      if (!Count()) m_range.Reset();
    }
    return hr;
  }

  // IQkOMPSEventQueue extends IMPEventQueue, so the same pointer serves both ids.
  bool Also(REFIID riid) const override { return riid == IID_IMPEventQueue; }
  DWORD m_options;
  QkMPRange m_range;
  ULONGLONG m_filter1[64]{};
  ULONGLONG m_filter2[128]{};
  DWORD m_count1 = 0, m_count2 = 0;
  tQKLIST* m_events = nullptr;
  tQKLIST* m_heap = nullptr;
};

QK_API HRESULT OPT_CreateEventQueue2(IQkOMPSEventQueue** queue, DWORD options) {
  return QkMP_CreateQueue<CMPEventQueue2>(queue, options);
}

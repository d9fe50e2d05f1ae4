// The plug-in event record's conversions to and from the program's MIDI events, and the first
// plug-in event queue: it keeps program MIDI events and presents them to plug-ins as plug-in
// events, bank-select controllers followed by a program change as one patch event.
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "engine/devices/qkmpqueue.h"

namespace mpevent {

// Short MIDI messages are unpacked into a kind, a channel and data bytes and packed again by
// ShortMessage; long ones, marked by the top bit of the message word, go through a copied block.
// The two converters stand alone, while the queue keeps whole records in one list and builds
// plug-in events as they are read. Records enter through AddMIDIEvent or InsertEvent and are read
// through Step, Present and Merge. Their state word hides deleted and inserted items from
// iteration and holds a merged bank. InsertEvent searches by Order, so records added out of order
// need SortEvents first.
constexpr DWORD kLongFlag = 0x80000000u;
constexpr DWORD kMaxLong = 0x00FFFFFFu;

// At least one byte is requested even for empty data, so a null result means that memory ran out.
// The block belongs to the caller, who frees it with CoTaskMemFree.
BYTE* CopyToTask(const BYTE* data, DWORD n) {
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(n ? n : 1));
  if (p && n) memcpy(p, data, n);
  return p;
}

// Data bytes are cut to 7 bits, so the top bit of the word stays clear and a short message cannot
// be taken for a long one. Note-on for channel 2, key 60, velocity 100 gives 0x00643C92.
DWORD ShortMessage(DWORD status, DWORD d1, DWORD d2 = 0, DWORD d3 = 0) {
  return (status & 0xFF) | ((d1 & 0x7F) << 8) | ((d2 & 0x7F) << 16) | ((d3 & 0x7F) << 24);
}

}  // namespace mpevent

using namespace mpevent;

// The common fields are filled before the message is known to have a plug-in form, so on S_FALSE
// the destination has a new time and channel but keeps its old kind.
QK_API HRESULT OPT_MIDIEventToMPEvent(const QKMIDIEVENT* source, tagMPEVENT* destination) {
  if (!source || !destination) return E_POINTER;
  const DWORD msg = source->dwMessage;
  destination->id1 = ~0ull;
  destination->channel = msg & 0x0F;
  destination->time = static_cast<LONGLONG>(source->dwTime);
  destination->timeFormat = 2;
  destination->flags = (source->dwFlags & 2) ? 4 : 0;
  if (msg & kLongFlag) {
    // A long event: the status byte leads its data. Plug-ins get everything after it, so that
    // converting back gives the same bytes.
    const DWORD length = msg & kMaxLong;
    // The data starts 32 bytes into the record, inside its 40 bytes, and runs on past its end when
    // it is longer than 8 bytes.
    const BYTE* data = reinterpret_cast<const BYTE*>(source) + 32;
    destination->channel = 0;
    DWORD kind = 0;
    // A status byte with nothing after it is not converted, which also means that the copy below
    // has at least one byte.
    if (length >= 2 && data[0] == 0xF0) kind = kMPSysex;
    if (length >= 2 && data[0] == 0xF7) kind = kMPSysexEscape;
    if (length >= 2 && data[0] == 0xFF) kind = kMPMeta;
    if (!kind) return S_FALSE;
    BYTE* copy = CopyToTask(data + 1, length - 1);
    if (!copy) return E_OUTOFMEMORY;
    destination->kind = kind;
    // For long kinds the duration is the byte count of longData, not a time. The six bytes F0 7E
    // 7F 09 01 F7 give 5 bytes starting at 7E.
    destination->duration = length - 1;
    memset(destination->data, 0, sizeof destination->data);
    destination->longData = copy;
    return S_OK;
  }
  const DWORD status = msg & 0xFF;
  const BYTE d1 = (msg >> 8) & 0x7F, d2 = (msg >> 16) & 0x7F, d3 = (msg >> 24) & 0x7F;
  BYTE out[4] = {};
  DWORD kind = 0, duration = 0;
  switch (status & 0xF0) {
    case 0x80: kind = kMPNoteOff, out[0] = d1, out[1] = d2; break;
    case 0x90:
      // By the MIDI convention a note-on with velocity 0 is a note-off; it is passed on with
      // velocity 0 and without a duration.
      if (d2) {
        kind = kMPNoteOn, out[0] = d1, out[1] = d2, out[2] = d3, duration = source->dwDuration;
      } else {
        kind = kMPNoteOff, out[0] = d1;
      }
      break;
    case 0xA0: kind = kMPKeyPressure, out[0] = d1, out[1] = d2; break;
    case 0xB0: kind = kMPController, out[0] = d1, out[1] = d2; break;
    case 0xE0: kind = kMPPitchBend, out[0] = d1, out[1] = d2; break;
    case 0xC0: kind = kMPProgram, out[0] = d1; break;
    case 0xD0: kind = kMPChannelPressure, out[0] = d1; break;
    case 0xF0:
      switch (status) {
        case 0xF1: case 0xF2: case 0xF3: case 0xF6: case 0xF8: case 0xFA: case 0xFB: case 0xFC: case 0xFE:
        case 0xFF:
          kind = kMPSystem, out[0] = static_cast<BYTE>(status), out[1] = d1;
          break;
        default: break;
      }
      break;
    default: break;
  }
  if (!kind) return S_FALSE;
  destination->kind = kind;
  destination->duration = duration;
  memcpy(destination->data, out, sizeof out);
  return S_OK;
}

// Both results are cleared before the arguments are checked, so a failed call leaves null and 0.
// On success all records lie in one block that the caller frees as a whole.
QK_API HRESULT OPT_MPEventToMIDIEvent(const tagMPEVENT* source, QKMIDIEVENT** events, INT* count) {
  if (events) *events = nullptr;
  if (count) *count = 0;
  if (!source || !events || !count) return E_POINTER;
  const DWORD ch = source->channel & 0x0F;
  const DWORD t = static_cast<DWORD>(source->time);
  const BYTE* d = source->data;
  // Stops at 0 instead of wrapping round: time 480 less 2 is 478, but time 1 less 2 is 0.
  auto earlier = [t](DWORD by) { return t > by ? t - by : 0u; };
  struct Record {
    DWORD time, message, duration;
  } r[4] = {};
  INT n = 1;
  DWORD longLength = 0;
  BYTE longStatus = 0;
  switch (source->kind) {
    case kMPSystem: r[0] = {t, static_cast<DWORD>(d[0]) | (static_cast<DWORD>(d[1] & 0x7F) << 8), 0}; break;
    case kMPNoteOff: r[0] = {t, ShortMessage(0x80 | ch, d[0], d[1]), 0}; break;
    case kMPKeyPressure: r[0] = {t, ShortMessage(0xA0 | ch, d[0], d[1]), 0}; break;
    case kMPController: r[0] = {t, ShortMessage(0xB0 | ch, d[0], d[1]), 0}; break;
    case kMPPitchBend: r[0] = {t, ShortMessage(0xE0 | ch, d[0], d[1]), 0}; break;
    case kMPChannelPressure: r[0] = {t, ShortMessage(0xD0 | ch, d[0]), 0}; break;
    case kMPNoteOn: r[0] = {t, ShortMessage(0x90 | ch, d[0], d[1], d[2]), source->duration}; break;
    // A plain program change leaves the channel's bank alone.
    case kMPProgram: r[0] = {t, ShortMessage(0xC0 | ch, d[0]), 0}; break;
    case kMPPatch:
      // The program change is first in the array but last in time: for time 480 it stays at 480,
      // with controller 0 at 478 and controller 32 at 479. A receiver has to go by the times, not
      // by the array order, for the bank to arrive first.
      n = 3;
      r[0] = {t, ShortMessage(0xC0 | ch, d[2]), 0};
      r[1] = {earlier(2), ShortMessage(0xB0 | ch, 0, d[0]), 0};
      r[2] = {earlier(1), ShortMessage(0xB0 | ch, 32, d[1]), 0};
      break;
    case kMPNrpn:
    case kMPRpn: {
      n = 4;
      // The parameter is selected before its value is sent, and since the four records share one
      // time, only their array order keeps it so. RPN 0,0 with value 12,0 becomes controllers
      // 101=0, 100=0, 6=12 and 38=0, a pitch-bend range of 12 semitones.
      const DWORD msb = source->kind == kMPNrpn ? 99 : 101, lsb = source->kind == kMPNrpn ? 98 : 100;
      r[0] = {t, ShortMessage(0xB0 | ch, msb, d[0]), 0};
      r[1] = {t, ShortMessage(0xB0 | ch, lsb, d[1]), 0};
      r[2] = {t, ShortMessage(0xB0 | ch, 6, d[2]), 0};
      r[3] = {t, ShortMessage(0xB0 | ch, 38, d[3]), 0};
      break;
    }
    case kMPSysex:
    case kMPSysexEscape:
    case kMPMeta:
      if (!source->longData) return S_FALSE;
      // With 0x00FFFFFF data bytes, the added status byte would make the length 0x01000000, which
      // reads back as 0 through the 24-bit mask.
      if (source->duration >= kMaxLong) return E_INVALIDARG;  // the length must fit the message word
      longLength = source->duration + 1;
      longStatus = source->kind == kMPSysex ? 0xF0 : source->kind == kMPSysexEscape ? 0xF7 : 0xFF;
      r[0] = {t, kLongFlag | longLength, 0};
      break;
    default: return S_FALSE;
  }
  SIZE_T bytes = sizeof(QKMIDIEVENT) * static_cast<SIZE_T>(n);
  // A long status is never 0, so it also serves as the mark of a long event from here on.
  if (longStatus) {
    // Rounds up to a multiple of 4: a length of 9 needs 41 bytes and gets 44. A short one is
    // raised to a full record, because the loop below writes through a QKMIDIEVENT pointer.
    bytes = (32 + static_cast<SIZE_T>(longLength) + 3) & ~static_cast<SIZE_T>(3);
    if (bytes < sizeof(QKMIDIEVENT)) bytes = sizeof(QKMIDIEVENT);
  }
  auto* block = static_cast<BYTE*>(CoTaskMemAlloc(bytes));
  if (!block) return E_OUTOFMEMORY;
  memset(block, 0, bytes);
  for (INT i = 0; i < n; ++i) {
    auto* e = reinterpret_cast<QKMIDIEVENT*>(block + sizeof(QKMIDIEVENT) * static_cast<SIZE_T>(i));
    e->dwTime = r[i].time;
    e->dwMessage = r[i].message;
    e->dwDuration = r[i].duration;
  }
  // The data area begins inside the record, so it is filled after the loop has set the fields.
  if (longStatus) {
    block[32] = longStatus;
    if (longLength > 1) memcpy(block + 33, source->longData, longLength - 1);
  }
  *events = reinterpret_cast<QKMIDIEVENT*>(block);
  *count = n;
  return S_OK;
}

// ---- the first queue --------------------------------------------------------------------------------------
namespace mpqueue1 {

// Items with one of these state bits are passed over by iteration. InsertEvent sets 2 and
// DeleteEvent sets 8, so a plug-in walking the queue meets neither its own additions nor what it
// deleted.
constexpr DWORD kSkipBits = 1 | 2 | 4 | 8;

// The two ids come in with AddMIDIEvent and go out unchanged with the presented event; inserted
// items have 0 for both.
struct Item {
  QKMIDIEVENT ev;
  ULONGLONG id1, id2;
};
static_assert(sizeof(Item) == 56);

DWORD StatusOf(const Item& i) { return i.ev.dwMessage & 0xFF; }
DWORD Data1(const Item& i) { return (i.ev.dwMessage >> 8) & 0x7F; }
DWORD Data2(const Item& i) { return (i.ev.dwMessage >> 16) & 0x7F; }
bool IsController(const Item& i, DWORD number) { return (StatusOf(i) & 0xF0) == 0xB0 && Data1(i) == number; }
bool IsBankSelect(const Item& i) { return IsController(i, 0) || IsController(i, 32); }
bool IsProgram(const Item& i) { return (StatusOf(i) & 0xF0) == 0xC0; }

// At equal times bank MSB, then bank LSB, then the program change; everything else ties.
INT Order(const Item& a, const Item& b) {
  if (a.ev.dwTime != b.ev.dwTime) return a.ev.dwTime < b.ev.dwTime ? -1 : 1;
  const bool a0 = IsController(a, 0), b0 = IsController(b, 0);
  // Controller 0 goes ahead of whatever else shares its time, notes included, not just ahead of
  // the other bank select.
  if (a0 != b0) return a0 ? -1 : 1;
  if (IsController(a, 32) && IsProgram(b)) return -1;
  if (IsProgram(a) && IsController(b, 32)) return 1;
  return 0;
}

// Bank selects count as part of a patch, so a mask with kMPController alone does not bring
// controllers 0 and 32. System messages are not wanted under any mask.
bool Wanted(const Item& i, DWORD mask) {
  if (i.ev.dwState & kSkipBits) return false;
  const DWORD s = StatusOf(i);
  switch (s & 0xF0) {
    case 0x80: return mask & kMPNoteOff;
    case 0x90: return mask & kMPNoteOn;
    case 0xA0: return mask & kMPKeyPressure;
    case 0xB0: return IsBankSelect(i) ? (mask & kMPPatch) != 0 : (mask & kMPController) != 0;
    case 0xC0: return mask & (kMPPatch | kMPProgram);
    case 0xD0: return mask & kMPChannelPressure;
    case 0xE0: return mask & kMPPitchBend;
    default: return false;
  }
}

}  // namespace mpqueue1

using namespace mpqueue1;

// Positions are list indices cast to pointers, so inserting, sorting or physically removing items
// can change which item a position names. Init must succeed before other methods are called, since
// Count reads m_items without a test.
class CMPEventQueue final : public QkMPUnknown<IQkOMPSEventQueue> {
 public:
  explicit CMPEventQueue(DWORD options) : m_options(options) {}
  ~CMPEventQueue() {
    if (m_items) QkList_Destroy(m_items);
  }
  HRESULT Init() { return QkList_CreateExZ(&m_items, sizeof(Item), 32, 32, QKLIST_ITEMS | QKLIST_ANYTHREAD); }


  STDMETHOD(SetFilter)(const QKMPFILTER*, const QKMPFILTER*) override { return S_OK; }
  STDMETHOD(GetFirstEvent)(void** position, tagMPEVENT* event, void** next, DWORD mask) override {
    if (!position || !event || !next) return E_POINTER;
    *position = nullptr;
    *next = nullptr;
    // An empty queue answers S_OK and a queue without a wanted item S_FALSE; *position is null in
    // both cases, so that is the value to test.
    if (!Count()) return S_OK;
    INT last = 0;
    HRESULT hr = Step(0, 1, position, event, &last, mask);
    // *next comes back null when the event found used the final item of the list.
    if (hr == S_OK) *next = Position(last + 1 < Count() ? last + 1 : 0);
    return hr;
  }
  STDMETHOD(GetNextEvent)(void** position, tagMPEVENT* event, void** next, DWORD mask) override {
    if (!position || !event || !next) return E_POINTER;
    const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(*next);
    *position = nullptr;
    // The comparison is unsigned, so a stray pointer value counts as past the end instead of
    // becoming a negative index.
    if (start >= static_cast<ULONG_PTR>(Count())) return S_OK;
    INT last = 0;
    HRESULT hr = Step(static_cast<INT>(start), 1, position, event, &last, mask);
    if (hr == S_OK) *next = Position(last + 1);
    return hr;
  }
  STDMETHOD(GetPrevEvent)(void** position, tagMPEVENT* event, void** previous, DWORD mask) override {
    if (!position || !event || !previous) return E_POINTER;
    // *position is both the start and the result, so it is read before it is cleared. The search
    // includes the start item itself.
    const DWORD start = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(*position));
    *position = nullptr;
    if (start == 0 || start >= static_cast<DWORD>(Count())) return S_OK;
    INT last = 0;
    HRESULT hr = Step(static_cast<INT>(start), -1, position, event, &last, mask);
    if (hr == S_OK) *previous = Position(last + 1);
    return hr;
  }
  STDMETHOD(GetEvent)(void* position, tagMPEVENT* event, DWORD mask) override {
    INT i = IndexOf(position);
    if (i < 0) return QK_E_MPBADPOSITION;
    if (!event) return E_POINTER;
    if (StatusOf(At(i)) >= 0xF0) return S_FALSE;
    // No bank merge takes place here: controllers 0 and 32 come back as plain controllers, and a
    // patch takes its bank from the program change's state word.
    Present(i, mask, event);
    return S_OK;
  }
  STDMETHOD(UpdateEvent)(void* position, const tagMPEVENT* event) override {
    INT i = IndexOf(position);
    if (i < 0) return QK_E_MPBADPOSITION;
    if (!event) return E_POINTER;
    // The item is changed where it stands. A new time does not move it, so SortEvents is needed
    // before the next insertion if the order no longer holds.
    Item& it = At(i);
    const DWORD ch = event->channel & 0x0F, t = static_cast<DWORD>(event->time);
    const BYTE* d = event->data;
    switch (event->kind) {
      case kMPNoteOff: Set(it, ShortMessage(0x80 | ch, d[0], d[1]), t); break;
      case kMPKeyPressure: Set(it, ShortMessage(0xA0 | ch, d[0], d[1]), t); break;
      case kMPController: Set(it, ShortMessage(0xB0 | ch, d[0], d[1]), t); break;
      case kMPProgram: Set(it, ShortMessage(0xC0 | ch, d[0]), t); break;
      case kMPNoteOn:
        Set(it, ShortMessage(0x90 | ch, d[0], d[1], d[2]), t);
        it.ev.dwDuration = event->duration;
        break;
      case kMPPatch: {
        Set(it, ShortMessage(0xC0 | ch, d[2]), t);
        // The position is taken to be that of the program change, so bank selects are looked for
        // just before it. Only their values change, not their times, and a missing one is not
        // added.
        INT j = i - 1;
        if (j >= 0 && IsController(At(j), 0)) {
          At(j).ev.dwMessage = ShortMessage(StatusOf(At(j)), 0, d[0]);
          --j;
        }
        if (j >= 0 && IsController(At(j), 32)) At(j).ev.dwMessage = ShortMessage(StatusOf(At(j)), 32, d[1]);
        break;
      }
      case 1: return S_FALSE;
      default: break;
    }
    return S_OK;
  }
  // The position argument is ignored; the place follows from the event's time and Order.
  STDMETHOD(InsertEvent)(void*, const tagMPEVENT* event) override {
    if (!event) return E_POINTER;
    const DWORD ch = event->channel & 0x0F, t = static_cast<DWORD>(event->time);
    const BYTE* d = event->data;
    switch (event->kind) {
      case 1:
      case kMPSystem: return QK_E_MPBADKIND;
      case kMPNoteOff: return Insert(ShortMessage(0x80 | ch, d[0], d[1]), t, 0);
      case kMPNoteOn: return Insert(ShortMessage(0x90 | ch, d[0], d[1], d[2]), t, event->duration);
      case kMPKeyPressure: return Insert(ShortMessage(0xA0 | ch, d[0], d[1]), t, 0);
      case kMPController: return Insert(ShortMessage(0xB0 | ch, d[0], d[1]), t, 0);
      case kMPProgram: return Insert(ShortMessage(0xC0 | ch, d[0]), t, 0);
      // One patch becomes three items with the same time, inserted in the sequence in which Order
      // ranks them, so the bank selects precede their program change.
      case kMPPatch:
        Insert(ShortMessage(0xB0 | ch, 0, d[0]), t, 0);
        Insert(ShortMessage(0xB0 | ch, 32, d[1]), t, 0);
        return Insert(ShortMessage(0xC0 | ch, d[2]), t, 0);
      default: return S_OK;
    }
  }
  STDMETHOD(DeleteEvent)(void* position) override {
    INT i = IndexOf(position);
    if (i < 0) return QK_E_MPBADPOSITION;
    // The item is only marked, so indices already handed out still name the same items.
    // GetMIDIEvent removes it when it reaches it.
    At(i).ev.dwState = 8;
    return S_OK;
  }
  STDMETHOD(SortEvents)() override {
    // The sort has to be stable because Order calls many events equal; those keep the sequence in
    // which they stood.
    QkMP_StableSort(m_items->items, static_cast<SIZE_T>(Count()), sizeof(Item),
                    [](const void* a, const void* b) { return Order(*static_cast<const Item*>(a),
                                                                     *static_cast<const Item*>(b)); });
    return S_OK;
  }
  STDMETHOD(FlushEvents)(LONGLONG value) override {
    // The value is not a time limit: zero or more empties the whole list, and a negative one does
    // nothing.
    if (!Count() || value < 0) return S_FALSE;
    return QkList_DeleteList(m_items, 0, Count(), FALSE);
  }
  STDMETHOD(AddEvent)(const tagMPEVENT*) override { return S_OK; }
  STDMETHOD(AddMIDIEvent)(const QKMIDIEVENT* event, ULONGLONG id1, ULONGLONG id2) override {
    if (!event) return E_POINTER;
    // Items hold 40 bytes: a long event's data would be cut off.
    if (event->dwMessage & kLongFlag) return QK_E_MPBADKIND;
    Item it{*event, id1, id2};
    // Unlike Insert, this makes no search by time. The record's own state word is kept, so an
    // event arriving with a skip bit set stays hidden from iteration.
    HRESULT hr = QkList_InsertList(m_items, -1, &it, 1);
    if (FAILED(hr)) return hr;
    m_range.Widen(static_cast<LONGLONG>(event->dwTime));
    return S_OK;
  }
  STDMETHOD(GetRange)(QKMPRANGE* range) override { return m_range.Fill(range, this); }
  STDMETHOD(ClearFlags)(DWORD mask) override {
    // Clearing bit 2 shows inserted items to later iteration, and clearing bit 8 brings back items
    // that were marked deleted but not yet removed.
    for (INT i = 0; i < Count(); ++i) At(i).ev.dwState &= ~mask;
    return S_OK;
  }
  STDMETHOD(GetMIDIEvent)(INT index, QKMIDIEVENT* event, DWORD remove) override {
    if (!event) return E_POINTER;
    if (index < 0 || index >= Count()) return S_FALSE;
    // Marked items are removed here even when the caller only wants to look. Each removal moves
    // the next item into the same index, so the bound is checked again every time.
    while (At(index).ev.dwState & 8) {
      QkList_DeleteList(m_items, index, 1, FALSE);
      if (index >= Count()) return S_FALSE;
    }
    *event = At(index).ev;
    if (remove) {
      QkList_DeleteList(m_items, index, 1, FALSE);
      // When the front of a sorted list is taken, the item that moves into its place has the new
      // earliest time.
      if (index < Count()) m_range.earliest = static_cast<LONGLONG>(At(index).ev.dwTime);
      if (!Count()) m_range.Reset();
    }
    return S_OK;
  }
  STDMETHOD(GetMIDIEvents)(INT, QKMIDIEVENT** events, INT* count, DWORD) override {
    if (events) *events = nullptr;
    if (count) *count = 0;
    return E_NOTIMPL;
  }

 private:
  INT Count() const { return m_items->itemCount; }
  Item& At(INT i) { return reinterpret_cast<Item*>(m_items->items)[i]; }
  static void* Position(INT i) { return reinterpret_cast<void*>(static_cast<ULONG_PTR>(i)); }
  // Positions are item indices; null (the first item's) is refused like any stale one.
  INT IndexOf(void* position) {
    const ULONG_PTR i = reinterpret_cast<ULONG_PTR>(position);
    return i && i < static_cast<ULONG_PTR>(Count()) ? static_cast<INT>(i) : -1;
  }
  // Duration, state and ids stay as they were; the note-on case of UpdateEvent sets the duration
  // itself.
  static void Set(Item& it, DWORD message, DWORD time) {
    it.ev.dwMessage = message;
    it.ev.dwTime = time;
  }
  HRESULT Insert(DWORD message, DWORD time, DWORD duration) {
    Item it{};
    it.ev.dwTime = time;
    it.ev.dwMessage = message;
    it.ev.dwDuration = duration;
    it.ev.dwState = 2;
    // Finds the place after the last item that does not rank behind the new one, which requires a
    // sorted list. With notes at 10, 20, 20 and 30, a new one at 20 tests index 2, then 3, and
    // goes in at 3.
    INT lo = 0, hi = Count();
    while (lo < hi) {
      const INT mid = lo + (hi - lo) / 2;
      if (Order(At(mid), it) <= 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return QkList_InsertList(m_items, lo, &it, 1);
  }
  // The item as a plug-in event, without bank merge. False when nothing was written.
  bool Present(INT i, DWORD mask, tagMPEVENT* e) {
    const Item& it = At(i);
    const DWORD s = StatusOf(it);
    DWORD kind = 0;
    BYTE d[4] = {static_cast<BYTE>(Data1(it)), static_cast<BYTE>(Data2(it)), 0, 0};
    DWORD duration = 0;
    switch (s & 0xF0) {
      case 0x80: kind = kMPNoteOff; break;
      case 0x90:
        kind = kMPNoteOn;
        d[2] = (it.ev.dwMessage >> 24) & 0x7F;
        duration = it.ev.dwDuration;
        break;
      case 0xA0: kind = kMPKeyPressure; break;
      case 0xB0: kind = kMPController; break;
      case 0xD0: kind = kMPChannelPressure, d[1] = 0; break;
      case 0xE0: kind = kMPPitchBend; break;
      case 0xC0:
        // A patch is preferred when the mask allows both forms. The program number moves to d[2]
        // before d[0] is overwritten, and the bank is read from the state word as Merge packs it:
        // 0x010300 gives 1 and 3.
        if (mask & kMPPatch) {
          kind = kMPPatch;
          d[2] = d[0];
          d[0] = (it.ev.dwState >> 16) & 0xFF;
          d[1] = (it.ev.dwState >> 8) & 0xFF;
        } else if (mask & kMPProgram) {
          kind = kMPProgram;
          d[1] = 0;
        }
        break;
      default: break;
    }
    // Reached for system messages and for a program change when the mask allows neither form; the
    // caller's event is left untouched.
    if (!kind) return false;
    e->kind = kind;
    e->channel = s & 0x0F;
    e->id1 = it.id1;
    e->id2 = it.id2;
    e->time = static_cast<LONGLONG>(it.ev.dwTime);
    e->timeFormat = 2;
    e->duration = duration;
    memcpy(e->data, d, sizeof d);
    e->longData = nullptr;
    return true;
  }
  // The iterating operations: from `start` in direction `dir` (down to index 1 backwards), the
  // first wanted item, with bank merge. *last = the last item used.
  HRESULT Step(INT start, INT dir, void** position, tagMPEVENT* e, INT* last, DWORD mask) {
    const INT end = dir > 0 ? Count() : 0;
    for (INT i = start; dir > 0 ? i < end : i > end; i += dir) {
      if (!Wanted(At(i), mask)) continue;
      // Merging requires two more items after the bank select: in a list of 5, index 2 qualifies,
      // while index 3 is presented as a controller.
      if (IsBankSelect(At(i)) && i + 2 < Count()) {
        Merge(i, position, e, last);
        return S_OK;
      }
      // The result needs no test, because Present has a kind for whatever Wanted lets through
      // under the same mask.
      Present(i, mask, e);
      *position = Position(i);
      *last = i;
      return S_OK;
    }
    return S_FALSE;
  }
  void Merge(INT i, void** position, tagMPEVENT* e, INT* last) {
    const Item& first = At(i);
    DWORD msb = 0, lsb = 0;
    INT j = i;
    // Either half of the bank may come first. The second is used only when it is the very next
    // item; otherwise its value stays 0.
    if (IsController(first, 0)) {
      msb = Data2(first);
      if (j + 1 < Count() && IsController(At(j + 1), 32)) lsb = Data2(At(++j));
    } else {
      lsb = Data2(first);
      if (j + 1 < Count() && IsController(At(j + 1), 0)) msb = Data2(At(++j));
    }
    // Fills in channel, time and ids from the first bank select, so the patch carries that item's
    // time rather than the program change's. The kind is then replaced.
    Present(i, kMPController, e);
    e->kind = kMPPatch;
    e->data[0] = static_cast<BYTE>(msb);
    e->data[1] = static_cast<BYTE>(lsb);
    e->data[2] = 0;
    e->data[3] = 0;
    const INT k = j + 1;
    if (k < Count() && IsProgram(At(k))) {
      Item& pc = At(k);
      e->data[2] = static_cast<BYTE>(Data1(pc));
      // Stores the bank with the program change so that GetEvent at this position can rebuild the
      // patch. Items 4 to 6 holding controller 0=1, controller 32=3 and program 10 give data 1, 3,
      // 10, position 6 and state 0x010300.
      pc.ev.dwState = (msb << 16) | (lsb << 8);
      *position = Position(k);
      *last = j;
    } else {
      *position = Position(i);
      *last = j;
    }
  }

  bool Also(REFIID riid) const override { return riid == IID_IMPEventQueue; }
  [[maybe_unused]] DWORD m_options;  // the creation options, kept with the queue
  QkMPRange m_range;
  tQKLIST* m_items = nullptr;
};

QK_API HRESULT OPT_CreateEventQueue(IQkOMPSEventQueue** queue, DWORD options) {
  return QkMP_CreateQueue<CMPEventQueue>(queue, options);
}

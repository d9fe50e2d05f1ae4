// The MIDI heap. A block is one fixed global-heap allocation: a 48-byte header, then the data
// area in which pieces (a 24-byte header and the caller's data) follow one another up to the bump
// pointer. A block's free list is kept inside its pieces (the offset of the next free piece), so
// that freeing never allocates.
#include "engine/devices/qkmidiheap.h"

#include <climits>
#include <cstring>

namespace midiheap {

// Hands out pieces of memory from large blocks whose pointers sit in a tQKLIST. MIDIHeap_Alloc
// first searches the free lists of the blocks for a piece that is big enough, then takes fresh
// space at a block's bump pointer, and at last appends a new block. MIDIHeap_Free finds the
// piece's block through Owned and puts the piece at the end of that block's free list.
// MIDIHeap_GarbageFree drops blocks with no piece in use and renumbers the rest, since each piece
// records its block's index.
constexpr DWORD kMinBlock = 32768;
constexpr DWORD kBlockHeader = 48;
constexpr DWORD kPieceHeader = 24;

struct Block {
  DWORD index;
  DWORD requested;
  BYTE* data;
  DWORD capacity;
  DWORD freeTail;  // 1 + offset of the last free piece, 0 for none
  BYTE* next;      // bump pointer
  DWORD remaining;
  DWORD freeCount;
  BYTE* freeHead;  // first free piece (its header), null for none
};
static_assert(sizeof(Block) == kBlockHeader);

// Pieces start at any multiple of 4.
struct __attribute__((packed, aligned(4))) Piece {
  DWORD block;
  DWORD nextFree;  // 1 + offset of the next free piece in the block's data area, 0 for none
  BYTE* data;
  DWORD size;
  DWORD isFree;
};
static_assert(sizeof(Piece) == kPieceHeader);

Block* BlockAt(tQKLIST* heap, INT i) { return reinterpret_cast<Block**>(heap->items)[i]; }
Piece* PieceOf(void* data) { return reinterpret_cast<Piece*>(static_cast<BYTE*>(data) - kPieceHeader); }
// Links are offsets plus 1, which leaves 0 for none. A first piece of 20 bytes has link 1, and the
// piece after it, at offset 44, has link 45.
Piece* PieceAt(Block* b, DWORD link) { return link ? reinterpret_cast<Piece*>(b->data + link - 1) : nullptr; }
DWORD LinkOf(Block* b, Piece* p) { return static_cast<DWORD>(reinterpret_cast<BYTE*>(p) - b->data) + 1; }

bool Valid(tQKLIST* heap) { return heap && heap->signature == QKLIST_SIGNATURE && heap->itemSize == sizeof(void*); }

// A block for `size` bytes (at least 32,768) appended to the heap.
HRESULT Append(tQKLIST* heap, DWORD size, Block** out) {
  const ULONGLONG want = size < kMinBlock ? kMinBlock : size;
  // Adds the header and rounds up to 4: 32,769 wanted bytes give 32,820 in total and a capacity of
  // 32,772. The 64-bit sum cannot wrap, and the limit below keeps the later casts to DWORD
  // lossless.
  const ULONGLONG total = (want + 51) & ~3ull;
  if (total > 0xFFFFFFF0ull) return E_OUTOFMEMORY;
  // GPTR fills the block with zeros, which is what makes freeHead, freeTail and freeCount describe
  // an empty free list.
  auto* b = static_cast<Block*>(GlobalAlloc(GPTR, static_cast<SIZE_T>(total)));
  if (!b) return E_OUTOFMEMORY;
  b->index = static_cast<DWORD>(heap->itemCount);
  b->requested = static_cast<DWORD>(want);
  b->data = reinterpret_cast<BYTE*>(b) + kBlockHeader;
  b->capacity = static_cast<DWORD>(total) - kBlockHeader;
  b->next = b->data;
  b->remaining = b->capacity;
  HRESULT hr = QkList_InsertList(heap, -1, &b, 1);
  if (FAILED(hr)) {
    GlobalFree(b);
    return hr;
  }
  *out = b;
  return S_OK;
}

// The handed-out piece behind a caller's pointer, or null.
Piece* Owned(tQKLIST* heap, void* data, Block** block) {
  if (!Valid(heap) || !data || (reinterpret_cast<ULONG_PTR>(data) & 3)) return nullptr;
  auto* p = static_cast<BYTE*>(data);
  for (INT i = 0; i < heap->itemCount; ++i) {
    Block* b = BlockAt(heap, i);
    // The upper bound includes b->next because a zero-byte piece at the end has its data exactly
    // there.
    if (p < b->data + kPieceHeader || p > b->next) continue;
    Piece* piece = PieceOf(data);
    // The header must point back at the caller's pointer and name this block. A freed piece still
    // passes, so MIDIHeap_Free tests isFree itself.
    if (piece->data != p || piece->block != b->index || p + piece->size > b->next) return nullptr;
    *block = b;
    return piece;
  }
  return nullptr;
}

}  // namespace midiheap

using namespace midiheap;

QK_API HRESULT MIDIHeap_Create(tQKLIST** heap, DWORD size) {
  if (!heap) return E_POINTER;
  *heap = nullptr;
  tQKLIST* list = nullptr;
  HRESULT hr = QkList_CreateExZ(&list, sizeof(void*), 4, 4, QKLIST_ANYTHREAD);
  if (FAILED(hr)) return hr;
  Block* b = nullptr;
  hr = Append(list, size, &b);
  if (FAILED(hr)) {
    QkList_Destroy(list);
    return hr;
  }
  *heap = list;
  return S_OK;
}

QK_API HRESULT MIDIHeap_Destroy(tQKLIST* heap) {
  if (!Valid(heap)) return E_INVALIDARG;
  for (INT i = 0; i < heap->itemCount; ++i) GlobalFree(BlockAt(heap, i));
  return QkList_Destroy(heap);
}

QK_API HRESULT MIDIHeap_AddBuffer(tQKLIST* heap, DWORD* index, DWORD size) {
  if (!Valid(heap)) return E_INVALIDARG;
  Block* b = nullptr;
  HRESULT hr = Append(heap, size, &b);
  if (SUCCEEDED(hr) && index) *index = b->index;
  return hr;
}

QK_API HRESULT MIDIHeap_Alloc(tQKLIST* heap, void** out, DWORD size) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!Valid(heap)) return E_INVALIDARG;
  // Keeps the rounding and the added header from overflowing: the largest size accepted gives a
  // need of 0xFFFF0018.
  if (size > 0xFFFF0000u) return E_OUTOFMEMORY;
  const DWORD n = (size + 3) & ~3u;
  const DWORD need = n + kPieceHeader;
  Block* room = nullptr;
  for (INT i = 0; i < heap->itemCount; ++i) {
    Block* b = BlockAt(heap, i);
    Piece* prev = nullptr;
    for (Piece* p = b->freeHead ? reinterpret_cast<Piece*>(b->freeHead) : nullptr; p;
         prev = p, p = PieceAt(b, p->nextFree)) {
      // Pieces are reused whole, so a request for 8 bytes may get a 100-byte piece, whose size
      // stays 100 and whose old content is not cleared.
      if (p->size < n) continue;
      // First fit: unlink and hand out.
      if (prev)
        prev->nextFree = p->nextFree;
      else
        b->freeHead = p->nextFree ? reinterpret_cast<BYTE*>(PieceAt(b, p->nextFree)) : nullptr;
      // When the last piece leaves the list, the tail must move back to its predecessor, or the
      // next MIDIHeap_Free would link onto a piece in use.
      if (b->freeTail == LinkOf(b, p)) b->freeTail = prev ? LinkOf(b, prev) : 0;
      p->nextFree = 0;
      p->isFree = 0;
      --b->freeCount;
      *out = p->data;
      return S_OK;
    }
    // Just remembers the first block with room; the search goes on, as a free piece in a later
    // block is preferred to fresh space.
    if (!room && b->remaining >= need) room = b;
  }
  if (!room) {
    HRESULT hr = Append(heap, need, &room);
    if (FAILED(hr)) return hr;
  }
  auto* p = reinterpret_cast<Piece*>(room->next);
  p->block = room->index;
  p->nextFree = 0;
  p->data = room->next + kPieceHeader;
  p->size = n;
  p->isFree = 0;
  room->next += need;
  room->remaining -= need;
  *out = p->data;
  return S_OK;
}

QK_API HRESULT MIDIHeap_Free(tQKLIST* heap, void* piece) {
  Block* b = nullptr;
  Piece* p = Owned(heap, piece, &b);
  if (!p || p->isFree) return E_INVALIDARG;
  p->isFree = 1;
  p->nextFree = 0;
  // Joining at the tail means that, within a block, the piece freed first is the first one tried
  // again.
  if (Piece* tail = PieceAt(b, b->freeTail))
    tail->nextFree = LinkOf(b, p);
  else
    b->freeHead = reinterpret_cast<BYTE*>(p);
  b->freeTail = LinkOf(b, p);
  ++b->freeCount;
  return S_OK;
}

QK_API DWORD MIDIHeap_GetSize(tQKLIST* heap, void* piece) {
  Block* b = nullptr;
  Piece* p = Owned(heap, piece, &b);
  return p ? p->size : 0;
}

QK_API DWORD MIDIHeap_GetTotalMemoryUsed(tQKLIST* heap) {
  if (!Valid(heap)) return 0;
  DWORD total = 0;
  for (INT i = 0; i < heap->itemCount; ++i) total += BlockAt(heap, i)->capacity;
  return total;
}

QK_API DWORD MIDIHeap_GetMemoryAvailable(tQKLIST* heap) {
  if (!Valid(heap)) return 0;
  DWORD total = 0;
  for (INT i = 0; i < heap->itemCount; ++i) {
    Block* b = BlockAt(heap, i);
    total += b->remaining;
    for (Piece* p = reinterpret_cast<Piece*>(b->freeHead); p; p = PieceAt(b, p->nextFree)) total += p->size;
  }
  return total;
}

QK_API DWORD MIDIHeap_GarbageFree(tQKLIST* heap) {
  if (!Valid(heap)) return 0;
  DWORD lastRemaining = 0;
  bool removed = false;
  for (INT i = 0; i < heap->itemCount;) {
    Block* b = BlockAt(heap, i);
    lastRemaining = b->remaining;
    ULONGLONG freeBytes = 0;
    for (Piece* p = reinterpret_cast<Piece*>(b->freeHead); p; p = PieceAt(b, p->nextFree))
      freeBytes += kPieceHeader + p->size;
    // remaining plus all pieces with their headers equals capacity, so a match here means that no
    // piece is in use. Pieces of 100 and 52 bytes take 200 of 32,768; with both free, 200 + 32,568
    // matches. An untouched block matches too.
    if (b->capacity == freeBytes + b->remaining) {
      // i stays as it is, because the next block moves into this place.
      QkList_DeleteList(heap, i, 1, FALSE);
      GlobalFree(b);
      removed = true;
      continue;
    }
    ++i;
  }
  if (removed) {
    for (INT i = 0; i < heap->itemCount; ++i) {
      Block* b = BlockAt(heap, i);
      if (b->index == static_cast<DWORD>(i)) continue;
      b->index = static_cast<DWORD>(i);
      // Pieces lie end to end, so this walk reaches used and free ones alike. Without the new
      // index Owned would reject them.
      for (BYTE* at = b->data; at < b->next;) {
        auto* p = reinterpret_cast<Piece*>(at);
        p->block = b->index;
        at += kPieceHeader + p->size;
      }
    }
  }
  return lastRemaining;
}

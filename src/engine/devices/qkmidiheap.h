// The MIDI heap: a sub-allocator for small, short-lived MIDI records. Zero-filled blocks of at
// least 32,768 data bytes from the global heap hand out 4-byte-aligned pieces by bumping a
// pointer; freed pieces wait in their block's free list for reuse (first fit, never split or
// merged), and whole blocks go back to the system only in MIDIHeap_GarbageFree. No lock and no
// system allocation while a block has room: a heap belongs to one thread at a time.
#pragma once

#include "base/qklist.h"

QK_API HRESULT MIDIHeap_Create(tQKLIST** heap, DWORD size);
QK_API HRESULT MIDIHeap_Destroy(tQKLIST* heap);
QK_API HRESULT MIDIHeap_AddBuffer(tQKLIST* heap, DWORD* index, DWORD size);
QK_API HRESULT MIDIHeap_Alloc(tQKLIST* heap, void** out, DWORD size);
// E_INVALIDARG for a pointer that is not a handed-out piece of this heap (also a second free).
QK_API HRESULT MIDIHeap_Free(tQKLIST* heap, void* piece);
QK_API DWORD MIDIHeap_GetSize(tQKLIST* heap, void* piece);
QK_API DWORD MIDIHeap_GetTotalMemoryUsed(tQKLIST* heap);
QK_API DWORD MIDIHeap_GetMemoryAvailable(tQKLIST* heap);
QK_API DWORD MIDIHeap_GarbageFree(tQKLIST* heap);

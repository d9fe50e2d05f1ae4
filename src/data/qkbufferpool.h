// A pool of large I/O buffers shared by the host and its plug-ins. Every client gets an access
// object from the pool and asks it for buffers: IQkBufferAccess for write and scratch buffers
// (global-heap blocks, or page-file sections on request), IQkReadBufferAccess for aligned read
// windows over files (VirtualAlloc regions, fit for unbuffered reads). Buffers given back keep a
// note of whose data they hold and at which position, so that asking again for the same
// position hands the data back without reading; the number of buffers stays bounded.
//
// Any thread may use the pool and its access objects: the write side and the read side each
// have their own lock.
#pragma once

#include "base/qkapi.h"
#include "base/qkresult.h"

// {9161B2DB-9819-46B7-9D9A-B4D6F7405D77}
QK_GUID(IID_IQkBufferPool, 0x9161B2DB, 0x9819, 0x46B7, 0x9D, 0x9A, 0xB4, 0xD6, 0xF7, 0x40, 0x5D, 0x77);
// {569E7993-D161-43E7-BB2F-423022060B82}
QK_GUID(IID_IQkBufferAccess, 0x569E7993, 0xD161, 0x43E7, 0xBB, 0x2F, 0x42, 0x30, 0x22, 0x06, 0x0B, 0x82);
// {B1C47FD1-9A32-480A-86E2-00AE6A80DA0F}
QK_GUID(IID_IQkReadBufferAccess, 0xB1C47FD1, 0x9A32, 0x480A, 0x86, 0xE2, 0x00, 0xAE, 0x6A, 0x80, 0xDA, 0x0F);

// An aligned read window. The byte of the requested position lies at `data`; the aligned read
// of `alignedLength` bytes from `alignedPosition` goes to `read`, which is aligned when the
// buffer is.
struct tREAD_BUFFER {
  LONG skew;                  // offset in the buffer where the lead-in area starts
  LONG lead;                  // bytes kept in front of the requested data
  BYTE* leadPointer;          // buffer + skew
  LONG misalignment;          // position - aligned position
  LONGLONG position;          // the requested file position
  LONG length;                // the requested number of bytes
  BYTE* data;                 // lead pointer + lead
  LONGLONG alignedPosition;   // position rounded down to the alignment
  LONG alignedLength;         // bytes to read from the aligned position
  BYTE* read;                 // data - misalignment
};
static_assert(sizeof(tREAD_BUFFER) == 72 && offsetof(tREAD_BUFFER, position) == 24 &&
              offsetof(tREAD_BUFFER, data) == 40 && offsetof(tREAD_BUFFER, read) == 64);

// Flags of IQkReadBufferAccess::ReleaseReadBuffer.
#define QKREADBUFFER_VALID 0x1u     // the buffer holds the data that was read
#define QKREADBUFFER_KEEPLEAD 0x2u  // keep the lead-in area with it

struct IQkBufferAccess : IUnknown {
  // A scratch buffer of at least `size` bytes.
  STDMETHOD(Lock)(DWORD size, void** pointer) PURE;
  // Gives a scratch buffer back; it holds nothing afterwards.
  STDMETHOD(Unlock)(void* pointer) PURE;
  // A buffer of at least offset + size bytes for a position: S_OK when it holds that
  // position's data (as given back with UnlockAt in the same shape), S_FALSE when the caller
  // must fill it. *pointer = base + offset.
  STDMETHOD(LockAt)(LONGLONG position, DWORD offset, DWORD size, LONGLONG* contentPosition, void** base,
                    void** pointer) PURE;
  // Gives the buffer (found by its base, else by the pointer) back, holding that position's data.
  STDMETHOD(UnlockAt)(LONGLONG position, DWORD offset, void* base, DWORD size, void* pointer) PURE;
  // The free buffers that hold this access's data become anyone's.
  STDMETHOD(Detach)() PURE;
};

struct IQkReadBufferAccess : IUnknown {
  // A read window (alignment a power of two; below 2 means none): S_OK when the buffer holds
  // the range already, S_FALSE when the caller must read. On failure the record is zeroed.
  STDMETHOD(GetReadBuffer)(LONG lead, LONGLONG position, LONG length, LONG alignment, tREAD_BUFFER* buffer) PURE;
  STDMETHOD(ReleaseReadBuffer)(DWORD flags, tREAD_BUFFER* buffer) PURE;
  // 0 when the name equals the access's name without regard to case, else 1.
  STDMETHOD(CompareName)(LPCWSTR name) PURE;
  // The cached buffers of this access hold nothing any more.
  STDMETHOD(Invalidate)() PURE;
};

struct IQkBufferPool : IUnknown {
  STDMETHOD(CreateBufferAccess)(IQkBufferAccess** access) PURE;
  // The registered access of that name (compared without case), or a new one; a null name
  // makes an access of its own.
  STDMETHOD(CreateReadBufferAccess)(LPCWSTR name, IQkReadBufferAccess** access) PURE;
};

// The unknown of an object that can be aggregated: it never forwards to the outer object.
struct INonDelegatingUnknown {
  virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Creates a pool. With an outer unknown only IID_IUnknown may be asked for
// (CLASS_E_NOAGGREGATION otherwise). The counts are the numbers of write and read buffers the
// pool keeps at least.
QK_API HRESULT BufferPool_Create(IUnknown* outer, REFIID riid, LONG writeCount, LONG readCount, void** object,
                                 bool useFileMappings);

// Computes a read window: returns the buffer size it needs (0 for a negative lead or length,
// an alignment that is not a power of two, or a size beyond 2 GB). Stores the numbers when a
// record is given and the pointers when a buffer is given too.
QK_API LONG ReadBuffer_Init(LONG lead, LONGLONG position, LONG length, LONG alignment, void* buffer,
                            tREAD_BUFFER* record);
// Sets the three pointers of a record for a buffer.
QK_API void ReadBuffer_InitPointers(void* buffer, tREAD_BUFFER* record);

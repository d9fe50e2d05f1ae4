// COM stream objects of the library: a stream over a Win32 file handle (never owned), a stream
// over a block of memory (borrowed, or an owned copy), and a protected stream that confines a
// reader to a window of another stream.
//
// SetSize, CopyTo, Commit, Revert, LockRegion and UnlockRegion answer E_NOTIMPL.
#pragma once
#include <atomic>

#include "base/qkapi.h"
#include "base/qkresult.h"
#include "base/qkstream.h"

// {FA000DBA-CEDB-4D01-B923-BB722D687EF2}
QK_GUID(IID_IQkProtectedStream, 0xFA000DBA, 0xCEDB, 0x4D01, 0xB9, 0x23, 0xBB, 0x72, 0x2D, 0x68, 0x7E, 0xF2);

// Read modes of the protected stream.
#define QKPROTECTEDSTREAM_MODE_CUT 1   // reads stop at the window's end
#define QKPROTECTEDSTREAM_MODE_ZERO 2  // reads past the window's end give zeros

struct IQkProtectedStream : IStream {
  // Stores the window: whether it is in force, whether writes below its start are refused,
  // its start and its length.
  STDMETHOD(SetWindow)(BOOL window, BOOL lowerGuard, ULARGE_INTEGER start, ULARGE_INTEGER length) PURE;
  STDMETHOD(SetMode)(DWORD mode) PURE;
  // Guards the stream (one reference taken) from its current position.
  STDMETHOD(Attach)(IStream* stream) PURE;
};

class QK_API CQkFileStream final : public IStream {
 public:
  explicit CQkFileStream(HANDLE file);
  CQkFileStream(const CQkFileStream&) = delete;
  CQkFileStream& operator=(const CQkFileStream&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override;
  STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
  STDMETHOD(SetSize)(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHOD(CopyTo)(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHOD(Commit)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Revert)() override { return E_NOTIMPL; }
  STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Stat)(STATSTG*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Clone)(IStream** ppstm) override;

 private:
  HANDLE m_file;
  ULONGLONG m_position;
  ULONGLONG m_size;
  std::atomic<LONG> m_refs;
};

class QK_API CQkMemStream final : public IStream {
 public:
  CQkMemStream();
  CQkMemStream(const CQkMemStream&) = delete;
  CQkMemStream& operator=(const CQkMemStream&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override;
  STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
  STDMETHOD(SetSize)(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHOD(CopyTo)(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHOD(Commit)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Revert)() override { return E_NOTIMPL; }
  STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Stat)(STATSTG* stat, DWORD flag) override;
  STDMETHOD(Clone)(IStream** ppstm) override;
  // Works on the caller's memory, or with `copy` on an own copy of its first `capacity` bytes.
  // `capacity` bytes may be written, `length` bytes hold data; the position is 0.
  STDMETHOD(InitFromMemory)(void* memory, ULARGE_INTEGER capacity, ULARGE_INTEGER length, BOOL copy);

 private:
  void ReleaseCopy();

  BYTE* m_memory;
  DWORD m_owned;
  ULONGLONG m_position;
  ULONGLONG m_capacity;
  ULONGLONG m_length;
  std::atomic<LONG> m_refs;
};

class QK_API CQkProtectedStream final : public IQkProtectedStream {
 public:
  CQkProtectedStream();
  CQkProtectedStream(const CQkProtectedStream&) = delete;
  CQkProtectedStream& operator=(const CQkProtectedStream&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override;
  STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
  STDMETHOD(SetSize)(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHOD(CopyTo)(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHOD(Commit)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Revert)() override { return E_NOTIMPL; }
  STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Stat)(STATSTG* stat, DWORD flag) override;
  STDMETHOD(Clone)(IStream** ppstm) override;
  STDMETHOD(SetWindow)(BOOL window, BOOL lowerGuard, ULARGE_INTEGER start, ULARGE_INTEGER length) override;
  STDMETHOD(SetMode)(DWORD mode) override;
  STDMETHOD(Attach)(IStream* stream) override;

 private:
  bool Relative() const { return m_window || m_lowerGuard; }
  HRESULT GuardedPosition(ULONGLONG* position);

  IStream* m_stream;
  ULONGLONG m_position;
  ULONGLONG m_start;
  ULONGLONG m_length;
  DWORD m_window;
  DWORD m_lowerGuard;
  std::atomic<LONG> m_refs;
  DWORD m_mode;
};

QK_API HRESULT QkCreateStreamFromFile(HANDLE file, IStream** stream);
QK_API HRESULT QkCreateStreamFromMemory(void* memory, DWORD capacity, DWORD length, IStream** stream, BOOL copy);
QK_API HRESULT QkCreateStreamFromMemory(void* memory, ULARGE_INTEGER capacity, ULARGE_INTEGER length,
                                        IStream** stream, BOOL copy);
QK_API HRESULT QkProtectedStream_CreateFromStream(IStream* stream, IQkProtectedStream** out);
QK_API HRESULT QkProtectedStream_CreateFromFile(HANDLE file, IQkProtectedStream** out);
QK_API HRESULT QkProtectedStream_CreateFromMemory(void* memory, DWORD capacity, DWORD length,
                                                  IQkProtectedStream** out);
QK_API HRESULT QkProtectedStream_CreateFromMemory(void* memory, ULARGE_INTEGER capacity, ULARGE_INTEGER length,
                                                  IQkProtectedStream** out);

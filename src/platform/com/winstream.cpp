// Stream objects: streams over global memory blocks, streams over files, and class ids in streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/core/qkplat_internal.h"
#include "platform/com/wincom.h"
#include "platform/memory/winmem.h"

namespace {

// Asked of a stream by GetHGlobalFromStream: only the layer's global-memory streams answer.
QK_GUID(IID_QkHGlobalStream, 0x6B0F4E21, 0x93A7, 0x4C55, 0x8E, 0x1D, 0x27, 0xB4, 0x5A, 0x90, 0xC3, 0x6E);

// Copies up to cb bytes from the current position of `from` to `to` (IStream::CopyTo).
HRESULT CopyStream(IStream* from, IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                   ULARGE_INTEGER* pcbWritten) {
  // Reads and writes in chunks until cb bytes are copied or the source ends, so a huge cb simply
  // means "to the end". The two counters are zeroed before any check so that they are valid on
  // every return. Neither stream is locked across a whole round: Read and Write each take their
  // own lock, which lets a memory stream copy to its own clone without deadlock.
  if (pcbRead) pcbRead->QuadPart = 0;
  if (pcbWritten) pcbWritten->QuadPart = 0;
  if (!to) return STG_E_INVALIDPOINTER;
  static constexpr ULONG kChunk = 64 * 1024;
  char buf[kChunk];
  ULONGLONG left = cb.QuadPart, readTotal = 0, writtenTotal = 0;
  HRESULT hr = S_OK;
  while (left > 0) {
    // For cb = 100,000 the rounds ask for 65,536 and then 34,464 bytes.
    ULONG want = ULONG(std::min<ULONGLONG>(left, kChunk));
    ULONG got = 0;
    hr = from->Read(buf, want, &got);
    if (FAILED(hr)) break;
    // A file stream reports a short read as S_FALSE; reaching the end of the source is still a
    // full success for the copy.
    hr = S_OK;
    if (got == 0) break;
    readTotal += got;
    ULONG put = 0;
    hr = to->Write(buf, got, &put);
    // Added before the failure check, because a file stream can write part of a chunk and then
    // fail, and those bytes must be counted.
    writtenTotal += put;
    if (FAILED(hr)) break;
    hr = S_OK;
    // A target that takes fewer bytes than offered without an error would otherwise lose data
    // silently, so it ends the copy as a full medium.
    if (put < got) {
      hr = STG_E_MEDIUMFULL;
      break;
    }
    left -= got;
    // A short read is taken as the end of the source, which saves a further Read that would return
    // nothing.
    if (got < want) break;
  }
  if (pcbRead) pcbRead->QuadPart = readTotal;
  if (pcbWritten) pcbWritten->QuadPart = writtenTotal;
  return hr;
}

// A new position from a seek, or false for a bad origin or a position below 0.
bool SeekTarget(ULONGLONG pos, ULONGLONG size, LARGE_INTEGER move, DWORD origin, ULONGLONG& target) {
  // Works in signed 64-bit so that negative moves and results can be detected. With size 10, a
  // move of -3 from the end gives 7, while -11 gives -1 and is refused with target untouched.
  // There is no upper check against size: a position past the end is valid.
  int64_t base;
  switch (origin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = int64_t(pos); break;
    case STREAM_SEEK_END: base = int64_t(size); break;
    default: return false;
  }
  // A position or size above INT64_MAX turns negative in the cast and is refused here.
  if (base < 0) return false;
  int64_t t;
  if (__builtin_add_overflow(base, move.QuadPart, &t) || t < 0) return false;
  target = ULONGLONG(t);
  return true;
}

// ---- streams over global memory -----------------------------------------------------------------
// The block shared by a stream and its clones.
struct SharedBlock {
  // Starts at 1 for the stream that CreateStreamOnHGlobal makes; each clone adds one.
  std::atomic<int> refs{1};
  // Guards h and size, which any clone may change.
  std::mutex lock;
  HGLOBAL h = nullptr;
  ULONGLONG size = 0;  // bytes of the stream (the block may be larger)
  // Set once, before the first stream exists, and only read when the last one goes.
  bool deleteOnRelease = false;

  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    // Acquire-release ordering makes the changes of the other owners visible to the thread that
    // frees the block.
    if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (deleteOnRelease && h) GlobalFree(h);
    delete this;
  }
  // With the lock held: makes the block hold at least `bytes` bytes (zero-filled growth);
  // `exact` sizes it to exactly that.
  bool ReserveLocked(ULONGLONG bytes, bool exact) {
    // Growth by half keeps many small writes from reallocating each time: with 100 bytes held, a
    // request for 101 asks for 150. An exact request always reallocates, also to shrink.
    SIZE_T have = GlobalSize(h);
    if (!exact && bytes <= have) return true;
    SIZE_T want = SIZE_T(bytes);
    if (!exact) want = std::max<SIZE_T>(want, have + have / 2);
    HGLOBAL n = GlobalReAlloc(h, want, GMEM_MOVEABLE | GMEM_ZEROINIT);
    // When the generous size is refused, the bare need may still fit.
    if (!n && want > bytes) n = GlobalReAlloc(h, SIZE_T(bytes), GMEM_MOVEABLE | GMEM_ZEROINIT);
    // A failed reallocation leaves the old block and h as they were, so the stream stays usable.
    if (!n) return false;
    // A reallocation may return another handle, so code must take h afresh under the lock and not
    // keep it across a write.
    h = n;
    return true;
  }
};

// A view of a SharedBlock with a position of its own: clones see each other's data and size
// changes but move independently. It owns one reference to the block, and the private destructor
// leaves Release as the only way to destroy it.
class HGlobalStream final : public IStream {
 public:
  HGlobalStream(SharedBlock* block, ULONGLONG pos) : block_(block), pos_(pos) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // Answering the private id proves to GetHGlobalFromStream that the object is of this class,
    // which its downcast depends on.
    if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream ||
        riid == IID_QkHGlobalStream) {
      *ppv = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 0) {
      // Gives back this stream's share; the memory goes with the last clone, and only if
      // deleteOnRelease is set.
      block_->Release();
      delete this;
    }
    return n;
  }

  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(block_->lock);
    ULONG n = 0;
    // The comparison comes first because the subtraction is unsigned and would wrap for a position
    // past the end. With size 10, a read of 5 at position 8 gives 2 bytes, and at position 12
    // none; both return S_OK, so callers must look at the count.
    if (pos_ < block_->size) n = ULONG(std::min<ULONGLONG>(cb, block_->size - pos_));
    if (n) {
      const char* p = static_cast<const char*>(GlobalLock(block_->h));
      if (!p) return E_OUTOFMEMORY;
      std::memcpy(pv, p + pos_, n);
      GlobalUnlock(block_->h);
      pos_ += n;
    }
    if (pcbRead) *pcbRead = n;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv) return STG_E_INVALIDPOINTER;
    // An empty write changes nothing, even at a position past the end: it does not extend the
    // stream.
    if (cb == 0) return S_OK;
    std::lock_guard<std::mutex> lock(block_->lock);
    ULONGLONG end;
    // Keeps every end position within the signed range that SeekTarget can handle.
    if (__builtin_add_overflow(pos_, ULONGLONG(cb), &end) || end > ULONGLONG(INT64_MAX)) return STG_E_MEDIUMFULL;
    // The size only grows here; overwriting inside the stream leaves it alone. After a seek past
    // the end, the gap becomes part of the stream too.
    if (end > block_->size) {
      if (!block_->ReserveLocked(end, false)) return STG_E_MEDIUMFULL;
      block_->size = end;
    }
    // Locked only after the reservation, since growing may move the memory.
    char* p = static_cast<char*>(GlobalLock(block_->h));
    if (!p) return E_OUTOFMEMORY;
    std::memcpy(p + pos_, pv, cb);
    GlobalUnlock(block_->h);
    pos_ = end;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    ULONGLONG size;
    {
      // The size is copied under the lock and the lock dropped; the position belongs to this
      // stream and is not part of the shared state.
      std::lock_guard<std::mutex> lock(block_->lock);
      size = block_->size;
    }
    ULONGLONG target;
    HRESULT hr = S_OK;
    if (SeekTarget(pos_, size, dlibMove, dwOrigin, target))
      pos_ = target;
    else
      hr = STG_E_INVALIDFUNCTION;
    // Reported after a refused seek as well, then giving the unchanged position.
    if (plibNewPosition) plibNewPosition->QuadPart = pos_;
    return hr;
  }

  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) override {
    std::lock_guard<std::mutex> lock(block_->lock);
    if (libNewSize.QuadPart == block_->size) return S_OK;
    // Sized exactly, so shrinking gives memory back. The position stays where it was; if it now
    // lies past the end, Read returns 0 bytes.
    if (libNewSize.QuadPart > ULONGLONG(INT64_MAX) || !block_->ReserveLocked(libNewSize.QuadPart, true))
      return STG_E_MEDIUMFULL;
    block_->size = libNewSize.QuadPart;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                   ULARGE_INTEGER* pcbWritten) override {
    return CopyStream(this, pstm, cb, pcbRead, pcbWritten);
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }

  HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
    if (!pstatstg) return STG_E_INVALIDPOINTER;
    if (grfStatFlag & ~(STATFLAG_NONAME | STATFLAG_NOOPEN)) return STG_E_INVALIDFLAG;
    // Clears the name and times too: a memory stream has none, so the name is null whatever the
    // flags say.
    std::memset(pstatstg, 0, sizeof *pstatstg);
    pstatstg->type = STGTY_STREAM;
    std::lock_guard<std::mutex> lock(block_->lock);
    pstatstg->cbSize.QuadPart = block_->size;
    pstatstg->grfMode = STGM_READWRITE;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) override {
    if (!ppstm) return STG_E_INVALIDPOINTER;
    // Taken before the clone is built, because the constructor takes over a reference without
    // adding one; a failed allocation gives it back below.
    block_->AddRef();
    *ppstm = new (std::nothrow) HGlobalStream(block_, pos_);
    if (!*ppstm) {
      block_->Release();
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  HGLOBAL Handle() {
    // The handle is current only at this moment, as a later write or resize through any clone can
    // replace it.
    std::lock_guard<std::mutex> lock(block_->lock);
    return block_->h;
  }

 private:
  ~HGlobalStream() = default;

  std::atomic<ULONG> refs_{1};
  SharedBlock* block_;
  ULONGLONG pos_;
};

// ---- streams over files -------------------------------------------------------------------------
DWORD Win32ErrorFromErrno(int e) {
  // Errors without an entry become ERROR_ACCESS_DENIED, so a failure is never turned into a
  // success code.
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    // Reported by the system when a descriptor is used against its access mode, hence the same
    // answer as a denied access.
    case EBADF: return ERROR_ACCESS_DENIED;
    case EFBIG: return ERROR_DISK_FULL;
    case EIO: return ERROR_GEN_FAILURE;
    default: return ERROR_ACCESS_DENIED;
  }
}
HRESULT HresultFromErrno(int e) { return HRESULT_FROM_WIN32(Win32ErrorFromErrno(e)); }

FILETIME FileTimeOf(const struct timespec& ts) {
  // 100-ns intervals since 1601-01-01.
  int64_t t = (int64_t(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
  // Times before 1601 cannot be expressed and become 0. The Unix epoch itself gives
  // 116,444,736,000,000,000.
  if (t < 0) t = 0;
  FILETIME ft;
  ft.dwLowDateTime = DWORD(uint64_t(t));
  ft.dwHighDateTime = DWORD(uint64_t(t) >> 32);
  return ft;
}

// Owns the descriptor and closes it in its destructor. The position is kept in pos_ and passed to
// pread and pwrite, so the descriptor's own offset plays no part.
class FileStream final : public IStream {
 public:
  FileStream(int fd, DWORD mode, std::u16string name) : fd_(fd), mode_(mode), name_(std::move(name)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
      *ppv = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }

  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv) return STG_E_INVALIDPOINTER;
    // The low two bits of the mode hold the access: read, write or both.
    if ((mode_ & 3) == STGM_WRITE) return STG_E_ACCESSDENIED;
    ULONG done = 0;
    while (done < cb) {
      ssize_t n = ::pread(fd_, static_cast<char*>(pv) + done, cb - done, off_t(pos_ + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        // Bytes read before the error still count: position and *pcbRead cover them although the
        // call fails.
        pos_ += done;
        if (pcbRead) *pcbRead = done;
        return HresultFromErrno(e);
      }
      if (n == 0) break;
      done += ULONG(n);
    }
    pos_ += done;
    if (pcbRead) *pcbRead = done;
    // Only the end of the file leads here with fewer bytes than asked; unlike the memory stream,
    // this one says so with S_FALSE.
    return done < cb ? S_FALSE : S_OK;
  }

  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv) return STG_E_INVALIDPOINTER;
    if ((mode_ & 3) == STGM_READ) return STG_E_ACCESSDENIED;
    ULONG done = 0;
    HRESULT hr = S_OK;
    while (done < cb) {
      ssize_t n = ::pwrite(fd_, static_cast<const char*>(pv) + done, cb - done, off_t(pos_ + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        hr = HresultFromErrno(errno);
        break;
      }
      done += ULONG(n);
    }
    // Moves past what was written even when a later part failed, so position, count and file
    // agree.
    pos_ += done;
    if (pcbWritten) *pcbWritten = done;
    return hr;
  }

  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    HRESULT hr = S_OK;
    struct stat st;
    ULONGLONG size = 0;
    // Only a seek from the end needs the file's size, so the other origins save the system call;
    // size stays 0 and unused for them.
    if (dwOrigin == STREAM_SEEK_END) {
      if (::fstat(fd_, &st) != 0) {
        hr = HresultFromErrno(errno);
        if (plibNewPosition) plibNewPosition->QuadPart = pos_;
        return hr;
      }
      size = ULONGLONG(st.st_size);
    }
    ULONGLONG target;
    if (SeekTarget(pos_, size, dlibMove, dwOrigin, target))
      pos_ = target;
    else
      hr = STG_E_INVALIDFUNCTION;
    if (plibNewPosition) plibNewPosition->QuadPart = pos_;
    return hr;
  }

  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) override {
    if ((mode_ & 3) == STGM_READ) return STG_E_ACCESSDENIED;
    if (libNewSize.QuadPart > ULONGLONG(INT64_MAX)) return STG_E_INVALIDFUNCTION;
    // Repeats while a signal interrupts the call. Growth reads as zeros, and the position is not
    // moved.
    while (::ftruncate(fd_, off_t(libNewSize.QuadPart)) != 0)
      if (errno != EINTR) return HresultFromErrno(errno);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                   ULARGE_INTEGER* pcbWritten) override {
    return CopyStream(this, pstm, cb, pcbRead, pcbWritten);
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }

  HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
    if (!pstatstg) return STG_E_INVALIDPOINTER;
    if (grfStatFlag & ~(STATFLAG_NONAME | STATFLAG_NOOPEN)) return STG_E_INVALIDFLAG;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return HresultFromErrno(errno);
    std::memset(pstatstg, 0, sizeof *pstatstg);
    if (!(grfStatFlag & STATFLAG_NONAME)) {
      // Includes the terminator: a name of 5 characters takes 12 bytes. The caller owns the copy
      // and frees it with CoTaskMemFree.
      size_t bytes = (name_.size() + 1) * sizeof(char16_t);
      auto* name = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
      if (!name) return STG_E_INSUFFICIENTMEMORY;
      std::memcpy(name, name_.c_str(), bytes);
      pstatstg->pwcsName = name;
    }
    pstatstg->type = STGTY_STREAM;
    pstatstg->cbSize.QuadPart = ULONGLONG(st.st_size);
    pstatstg->mtime = FileTimeOf(st.st_mtim);
    pstatstg->ctime = FileTimeOf(st.st_ctim);
    pstatstg->atime = FileTimeOf(st.st_atim);
    // The mode exactly as given at opening, with its share and create bits.
    pstatstg->grfMode = mode_;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) override {
    if (ppstm) *ppstm = nullptr;
    return E_NOTIMPL;
  }

 private:
  ~FileStream() { ::close(fd_); }

  std::atomic<ULONG> refs_{1};
  int fd_;
  DWORD mode_;
  // The name as the caller passed it, not the converted native path.
  std::u16string name_;
  ULONGLONG pos_ = 0;
};

}  // namespace

QKPLAT_API HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
  if (!ppstm) return E_INVALIDARG;
  *ppstm = nullptr;
  SharedBlock* block = new (std::nothrow) SharedBlock;
  if (!block) return E_OUTOFMEMORY;
  if (hGlobal) {
    // Refuses a bad handle before a stream is built on it.
    if (GlobalFlags(hGlobal) == GMEM_INVALID_HANDLE) {
      delete block;
      return E_INVALIDARG;
    }
    block->h = hGlobal;
    // The whole block counts as content, including any bytes the allocator added by rounding up.
    block->size = GlobalSize(hGlobal);
  } else {
    // An empty block for Write to grow. If fDeleteOnRelease is false, the caller has to fetch it
    // with GetHGlobalFromStream and free it.
    block->h = GlobalAlloc(GMEM_MOVEABLE | GMEM_NODISCARD, 0);
    if (!block->h) {
      delete block;
      return E_OUTOFMEMORY;
    }
  }
  block->deleteOnRelease = fDeleteOnRelease != FALSE;
  HGlobalStream* s = new (std::nothrow) HGlobalStream(block, 0);
  if (!s) {
    // Frees only a block made here; the caller's own stays the caller's on failure.
    // SharedBlock::Release would be wrong here, as it would free that one too when deleteOnRelease
    // is set.
    if (!hGlobal) GlobalFree(block->h);
    delete block;
    return E_OUTOFMEMORY;
  }
  *ppstm = s;
  return S_OK;
}

QKPLAT_API HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal) {
  if (!pstm || !phglobal) return E_INVALIDARG;
  *phglobal = nullptr;
  void* p = nullptr;
  // File streams and foreign streams do not know the private id and are refused.
  if (FAILED(pstm->QueryInterface(IID_QkHGlobalStream, &p)) || !p) return E_INVALIDARG;
  // Goes back through IStream because QueryInterface stored an IStream pointer in the void
  // pointer.
  auto* s = static_cast<HGlobalStream*>(static_cast<IStream*>(p));
  *phglobal = s->Handle();
  // Drops the reference from QueryInterface. The handle is not a copy: it still belongs to the
  // stream's block.
  s->Release();
  return S_OK;
}

QKPLAT_API HRESULT ReadClassStm(LPSTREAM pStm, CLSID* pclsid) {
  if (!pStm || !pclsid) return E_INVALIDARG;
  // Read into a local so that *pclsid stays untouched on failure.
  CLSID id;
  ULONG got = 0;
  HRESULT hr = pStm->Read(&id, sizeof id, &got);
  if (FAILED(hr)) return hr;
  // A short read passes the FAILED check, as S_OK or S_FALSE, so the count must be checked too.
  if (got != sizeof id) return STG_E_READFAULT;
  *pclsid = id;
  return S_OK;
}

QKPLAT_API HRESULT WriteClassStm(LPSTREAM pStm, REFCLSID rclsid) {
  if (!pStm) return E_INVALIDARG;
  ULONG put = 0;
  HRESULT hr = pStm->Write(&rclsid, sizeof(CLSID), &put);
  if (FAILED(hr)) return hr;
  // Catches a stream that took only part of the 16 bytes without reporting an error.
  return put == sizeof(CLSID) ? S_OK : STG_E_WRITEFAULT;
}

QKPLAT_API HRESULT SHCreateStreamOnFileW(LPCWSTR pszFile, DWORD grfMode, IStream** ppstm) {
  if (!ppstm) return E_INVALIDARG;
  *ppstm = nullptr;
  if (!pszFile || !*pszFile) return E_INVALIDARG;
  const DWORD access = grfMode & 3;
  const DWORD known = 3 | STGM_SHARE_EXCLUSIVE | STGM_SHARE_DENY_WRITE | STGM_SHARE_DENY_READ |
                      STGM_SHARE_DENY_NONE | STGM_CREATE;
  // Refuses the unused access value 3, unknown bits, and creating a file that could then only be
  // read.
  if (access == 3 || (grfMode & ~known) || ((grfMode & STGM_CREATE) && access == STGM_READ)) return E_INVALIDARG;
  int flags = O_CLOEXEC | O_NONBLOCK;  // never block on a FIFO or a device
  flags |= access == STGM_READ ? O_RDONLY : access == STGM_WRITE ? O_WRONLY : O_RDWR;
  // Empties an existing file; without STGM_CREATE a missing file is an error.
  if (grfMode & STGM_CREATE) flags |= O_CREAT | O_TRUNC;
  std::string path = qkplat::ToNativePath(pszFile);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved because the stat call below can overwrite errno.
    int e = errno;
    if (e == ENOENT) {
      // A missing folder is a path error; a missing file in an existing folder a file error.
      size_t slash = path.rfind('/');
      // "/d/f" gives "/d" and a bare "f" gives "."; for "/f" the slash is at 0, and the minimum
      // length of 1 keeps "/" instead of an empty path.
      std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, std::max<size_t>(slash, 1));
      struct stat ds;
      if (::stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    return HresultFromErrno(e);
  }
  struct stat st;
  // A folder can be opened for reading, and a FIFO or device opens too, so the type is checked on
  // the open descriptor, which cannot change between check and use.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // From here the stream owns the descriptor; only if it could not be allocated must it be closed
  // by hand.
  FileStream* s = new (std::nothrow) FileStream(fd, grfMode, pszFile);
  if (!s) {
    ::close(fd);
    return E_OUTOFMEMORY;
  }
  *ppstm = s;
  return S_OK;
}

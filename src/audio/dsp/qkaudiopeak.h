// The peak object: the waveform peak data of one audio stream (per block, the minimum and maximum
// of every channel), kept in a peak file beside the media or in a temporary file, or in memory
// alone for audio that exists only in memory. The host creates one object per stream it draws,
// builds or checks its peak data, hands it samples added to the stream, and asks it for min/max
// entries at whatever zoom its display needs; the object answers from its memory cache, from the
// peak file or from the samples themselves, whichever is the cheapest that is fine enough.
//
// Value types of the entries handed out: 17 (16-bit; 0 means the same), 49 (signed 8-bit) and
// 32 (float). An entry holds a (minimum, maximum) pair per channel in channel order.
//
// Concurrency: without QKAUDIOPEAK_LOCKED the object takes no lock and its callers must not run
// two of its operations at once. With it, every operation runs under the object's own lock, so
// that displays on several threads may query while another thread adds samples; the per-entry
// queries then read the peak file in chunks through the calling thread's scratch buffer.
#pragma once
#include <cstdint>

#include "audio/dsp/qkpeakfile.h"
#include "audio/dsp/qkpeaksource.h"
#include "audio/formats/qksampletype.h"
#include "base/qkapi.h"
#include "platform/qkwin.h"

// Build found valid peak data and kept them.
#define QK_S_PEAKSVALID ((HRESULT)0x0004E00Fu)

// Creation flags.
#define QKAUDIOPEAK_READONLY 0x1u          // the file is opened for reading only; SetLength refuses
#define QKAUDIOPEAK_TEMPORARY 0x2u         // the file is a temporary one, deleted on release
#define QKAUDIOPEAK_TEMPWHENMISSING 0x4u   // a temporary file when none exists beside the media
#define QKAUDIOPEAK_SHAREWRITE 0x10u       // with READONLY: others may write the file meanwhile
#define QKAUDIOPEAK_HIDDEN 0x20u           // the file is created hidden
#define QKAUDIOPEAK_LOCKED 0x40u           // the object has its own lock (see above)
#define QKAUDIOPEAK_MEMORYONLY 0x80000000u // no peak file, even without a format

// Build flags.
#define QKAUDIOPEAK_BUILD_16BIT 0x1u            // 16-bit values (else 8-bit)
#define QKAUDIOPEAK_BUILD_PROGRESSFRAMES 0x2u   // progress in frames (else in 1/10000 of the length)
#define QKAUDIOPEAK_BUILD_KEEPCANCELLED 0x4u    // a cancelled build keeps what it built
#define QKAUDIOPEAK_BUILD_WIDEN 0x20000000u     // with 16BIT: rebuild a valid 8-bit file
#define QKAUDIOPEAK_BUILD_SAMPLESONCANCEL 0x40000000u  // a cancelled build leaves fine queries to the samples
#define QKAUDIOPEAK_BUILD_FORCE 0x80000000u     // rebuild and refill the cache even when valid

// Blocks of this many frames stand for "no peak file" after a build cancelled with
// QKAUDIOPEAK_BUILD_SAMPLESONCANCEL: finer queries read the samples.
#define QKAUDIOPEAK_CANCELLED_BLOCK 0x200000

// The progress object a host may hand to Build. Begin or Progress answering FALSE cancels.
class QK_API CQkAudioPeakProgress {
 public:
  virtual ~CQkAudioPeakProgress();
  // name: the media's; total: 10000, or the length in frames when progress counts frames.
  virtual BOOL Begin(LPCWSTR name, int64_t total) = 0;
  virtual BOOL Progress(int64_t done) = 0;
  virtual void End(HRESULT result) = 0;
};

struct IQkAudioPeak : IUnknown {
  // The open peak data pass the acceptance tests (memory-only data must have a filled cache).
  STDMETHOD_(BOOL, IsValid)() PURE;
  // The peak file's name: 0; 1 when a temporary object found no free name; E_FAIL without a
  // source or for memory-only data.
  STDMETHOD(GetFileName)(LPWSTR buffer, LONG size) PURE;
  // QKAUDIOPEAK_BUILD_* flags; progress may be null.
  STDMETHOD(Build)(LONG flags, CQkAudioPeakProgress* progress) PURE;
  // Samples added to the stream at frame first, of a sample type (0: the source's).
  STDMETHOD(AddSamples)(const void* samples, int64_t first, LONG frames, QKSAMPLETYPE type) PURE;
  STDMETHOD(SetLength)(int64_t frames) PURE;
  // Called with TRUE before the length of the file changes, with FALSE before a query reads it.
  STDMETHOD(BeginFileAccess)(BOOL write) PURE;
  // The sample source; no reference is added.
  STDMETHOD(GetReader)(CQkAudioPeakStreamReader** reader) PURE;
  // The first min(size, 64) bytes of the header into a zero-filled buffer.
  STDMETHOD(GetHeader)(void* buffer, DWORD size) PURE;
  STDMETHOD(KeepOpen)(BOOL keep, BOOL openNow) PURE;
  // Any pointer may be null: the source's sample type, the file's block, the file's value type
  // (49, 17 or 0), the cache block (0 without a cache), 17 with a cache (else 0).
  STDMETHOD(GetInfo)(DWORD* sampleType, DWORD* blockFrames, DWORD* valueType, DWORD* cacheBlock,
                     DWORD* cacheType) PURE;
  // GetMinMaxEx with value type 17.
  STDMETHOD(GetMinMax)(int64_t first, int64_t frames, void* out, LONG entries, DWORD* count) PURE;
  // frames from first divided into up to entries entries; the count says how many were written.
  STDMETHOD(GetMinMaxEx)(int64_t first, int64_t frames, DWORD valueType, void* out, LONG entries,
                         DWORD* count) PURE;
  // entries of framesPerEntry frames each, on the grid of multiples of framesPerEntry.
  STDMETHOD(GetMinMaxResampled)(int64_t first, int64_t framesPerEntry, DWORD valueType, void* out, LONG entries,
                                DWORD* count) PURE;
  // Samples from first converted to a sample type.
  STDMETHOD(ReadSamples)(int64_t first, DWORD sampleType, void* out, LONG frames, DWORD* count) PURE;
  STDMETHOD(Reserved)() PURE;  // E_NOTIMPL
  // Completes the file's header.
  STDMETHOD(Flush)() PURE;
};
QK_INTERFACE_ID(IQkAudioPeak, 0x36AB925F, 0x079A, 0x11D2, 0x8F, 0x84, 0x00, 0x00, 0xB4, 0x52, 0x9B, 0x0E);

// A peak object over a media file (through source, or a file source the object makes over
// mediaPath). 0: valid peak data were found and the file is open; 1: the peak data must be built;
// E_OUTOFMEMORY; QK_E_FILEOPEN when the source has no format. On failure *peak is null.
QK_API HRESULT QkAudioPeak_CreateInstance(IQkAudioPeak** peak, CQkAudioPeakStreamReader* source, LPCWSTR mediaPath,
                                          LPCWSTR tempFolder, LONG fileBlock, LONG cacheBlock, DWORD flags);
// A peak object over samples in memory (through source, or a memory source over format, data and
// frames, which must outlive the object); with a format the peak data live in memory only. block
// is both the file's and the cache's block. Results as above.
QK_API HRESULT QkAudioPeak_CreateMemoryInstance(IQkAudioPeak** peak, CQkAudioPeakStreamReader* source,
                                                const WAVEFORMATEX* format, const void* data, int64_t frames,
                                                LONG block, DWORD flags);
// After the host moved the media file to newPath: the source is told, and the peak file moves to
// the name beside the new path. E_INVALIDARG for an object not made by this library.
QK_API HRESULT QkAudioPeak_HandleMediaRename(IQkAudioPeak* peak, LPCWSTR newPath);

// The peak object's class, shared by its life-cycle code (qkaudiopeak.cpp) and its queries
// (qkaudiopeak_query.cpp).
#pragma once
#include <cstdint>

#include "audio/dsp/qkaudiopeak.h"
#include "audio/dsp/qkpeakminmax.h"
#include "audio/formats/qkaudiocopy.h"

class CQkAudioPeak final : public IQkAudioPeak {
 public:
  CQkAudioPeak(DWORD flags, bool memoryOnly);
  ~CQkAudioPeak();

  // Creation after the flags: the source (made when none is given) and the first look at the
  // existing peak data. fileBlock and cacheBlock are the requests.
  HRESULT Init(CQkAudioPeakStreamReader* source, LPCWSTR mediaPath, LPCWSTR tempFolder, const WAVEFORMATEX* format,
               const void* data, int64_t frames, LONG fileBlock, LONG cacheBlock);
  HRESULT HandleMediaRename(LPCWSTR newPath);

  STDMETHOD(QueryInterface)(REFIID iid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD_(BOOL, IsValid)() override;
  STDMETHOD(GetFileName)(LPWSTR buffer, LONG size) override;
  STDMETHOD(Build)(LONG flags, CQkAudioPeakProgress* progress) override;
  STDMETHOD(AddSamples)(const void* samples, int64_t first, LONG frames, QKSAMPLETYPE type) override;
  STDMETHOD(SetLength)(int64_t frames) override;
  STDMETHOD(BeginFileAccess)(BOOL write) override;
  STDMETHOD(GetReader)(CQkAudioPeakStreamReader** reader) override;
  STDMETHOD(GetHeader)(void* buffer, DWORD size) override;
  STDMETHOD(KeepOpen)(BOOL keep, BOOL openNow) override;
  STDMETHOD(GetInfo)(DWORD* sampleType, DWORD* blockFrames, DWORD* valueType, DWORD* cacheBlock,
                     DWORD* cacheType) override;
  STDMETHOD(GetMinMax)(int64_t first, int64_t frames, void* out, LONG entries, DWORD* count) override;
  STDMETHOD(GetMinMaxEx)(int64_t first, int64_t frames, DWORD valueType, void* out, LONG entries,
                         DWORD* count) override;
  STDMETHOD(GetMinMaxResampled)(int64_t first, int64_t framesPerEntry, DWORD valueType, void* out, LONG entries,
                                DWORD* count) override;
  STDMETHOD(ReadSamples)(int64_t first, DWORD sampleType, void* out, LONG frames, DWORD* count) override;
  STDMETHOD(Reserved)() override;
  STDMETHOD(Flush)() override;

 private:
  // Holds the object's lock, when it has one, for a scope.
  class Guard {
   public:
    explicit Guard(CQkAudioPeak* peak);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    CRITICAL_SECTION* lock_;
  };

  // ---- the peak file (qkaudiopeak.cpp) ----
  // 0 when the peak data are there (a file object: the file open, its header read), 1 when there
  // is nothing to open, or the error of naming the file.
  HRESULT OpenPeakData();
  void Unmap();
  void CloseFile();
  // Unless keep open is set: unmap and close.
  void CloseUnlessKept();
  // The name kept, or computed now: 0; 1 when a temporary object found no free name; E_FAIL
  // without a source name.
  HRESULT ComputeName();
  // What the acceptance tests judge the header against.
  qk::peak::MediaFacts Facts();
  // The media's path as the source gives it (empty for a memory source).
  void MediaPath(LPWSTR out, LONG flag);
  // A new file (or new memory-only header) for a build with bitsPerValue-bit values.
  HRESULT CreatePeakData(uint32_t bitsPerValue);
  HRESULT ComputeRecords(LONG flags, CQkAudioPeakProgress* progress);
  // Removes a file being built, or the file itself after a failure.
  void DiscardFile();
  // Writes the header with the media's times (when they differ, or always once changed).
  HRESULT CompleteHeader();
  // Writes the header with its times cleared: a change that a crash interrupts leaves a file that
  // fails the time test and is rebuilt.
  HRESULT MarkIncomplete();
  void FreeCache();
  // Whether the header's fields can be read with: 1 to 32 channels equal to the source's, 8 or 16
  // bits, a block of 1 or more, a header size of 64 or more within the file.
  bool HeaderUsable();
  QKSAMPLETYPE FileValueType() const;
  LONG Channels();
  QKSAMPLETYPE SourceType();
  // Maps the whole file read-only; false when it cannot be mapped.
  bool Map();

  // ---- AddSamples (qkaudiopeak.cpp) ----
  // Scans frames first .. first + frames - 1 of the source (in its type) into state, reset for the
  // source's type first. The frames read, or -1 when nothing could be read; *hr the last read's.
  int64_t ScanSourceFrames(int64_t first, int64_t frames, QkAudioPeakMinMaxFn kernel, void* state, HRESULT* hr);

  // ---- queries (qkaudiopeak_query.cpp) ----
  HRESULT MinMaxFromCache(int64_t first, int64_t frames, QKSAMPLETYPE valueType, void* out, LONG entries,
                          DWORD* count);
  HRESULT MinMaxFromFile(int64_t first, int64_t frames, QKSAMPLETYPE valueType, void* out, LONG entries,
                         DWORD* count);
  HRESULT MinMaxFromSamples(int64_t first, int64_t frames, QKSAMPLETYPE valueType, void* out, LONG entries,
                            DWORD* count);
  HRESULT ResampledFromSamples(int64_t first, int64_t perEntry, QKSAMPLETYPE valueType, void* out, LONG entries,
                               DWORD* count);
  // Scans frames frames from first, read perRead frames at a time into buffer (each read converted
  // in place first when convert is given), into blocks of blockLength; each finished block is one
  // entry in out, at most entries. The result is the last read's.
  HRESULT ScanEntries(int64_t first, int64_t frames, LONG blockLength, QkAudioPeakMinMaxFn kernel,
                      QKSAMPLETYPE stateType, QkAudioCopyFn convert, BYTE* buffer, LONG perRead, void* out,
                      LONG entries, DWORD* count);
  // Entries of perEntry frames from stored pairs (stored entries of block frames each, count of
  // them), on the grid of multiples of perEntry, starting with the one that holds frame first.
  HRESULT DecimateStored(QKSAMPLETYPE storedType, const void* stored, uint64_t block, uint64_t storedCount,
                         QKSAMPLETYPE valueType, int64_t first, int64_t perEntry, void* out, LONG entries,
                         DWORD* count);
  HRESULT ReadConverted(int64_t first, QKSAMPLETYPE type, void* out, LONG frames, DWORD* count);

 public:
  // ---- state (public for the queries' helpers in the same library) ----
  volatile LONG m_refs = 1;
  DWORD m_flags = 0;
  bool m_memoryOnly = false;
  bool m_cacheFilled = false;
  bool m_readOnly = false;
  bool m_shareWrite = false;
  bool m_temporary = false;
  bool m_tempWhenMissing = false;
  bool m_hidden = false;
  bool m_keepOpen = true;
  bool m_ownsSource = false;
  bool m_noName = false;  // a temporary object found no free name
  CQkAudioPeakStreamReader* m_source = nullptr;
  WCHAR m_name[MAX_PATH]{};
  WCHAR m_tempFolder[MAX_PATH]{};
  LONG m_fileBlockRequest = 0;
  LONG m_cacheBlockRequest = 0;
  DWORD m_cacheEntries = 0;
  DWORD m_cacheBlock = 0;
  int16_t* m_cache = nullptr;
  HANDLE m_file = INVALID_HANDLE_VALUE;
  HANDLE m_staged = INVALID_HANDLE_VALUE;  // the new file of a rebuild, renamed over the old at its end
  uint64_t m_fileSize = 0;
  tQKPEAKFILEHEADER m_header{};
  const BYTE* m_view = nullptr;
  uint64_t m_viewSize = 0;
  const BYTE* m_records = nullptr;
  uint64_t m_viewRecords = 0;
  bool m_changed = false;
  CRITICAL_SECTION m_lock{};
  bool m_hasLock = false;
  // The block AddSamples left unfinished.
  QKSAMPLETYPE m_partialType = QKSAMPLETYPE_NONE;
  DWORD m_partialChannels = 0;
  int64_t m_partialIndex = -1;
  alignas(16) BYTE m_partial[QKPEAK_MAX_CHANNELS * 2 * 2]{};
};

namespace qk::peak {
// Stored pairs reduced to entries on a grid, as QkAudioPeak_Resample groups them (a per output,
// b per input, phase: where the first input lies in the first output): each output takes the
// inputs up to the one that crosses its end, that one included. The entries are written in the
// asked type; at most maxOut. Returns the entries written.
LONG ReduceOnGrid(QKSAMPLETYPE storedType, QKSAMPLETYPE askedType, void* out, const void* stored, uint64_t count,
                  LONG channels, uint64_t a, uint64_t b, uint64_t phase, LONG maxOut);
}  // namespace qk::peak

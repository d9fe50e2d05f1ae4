// The memory-list peak buffer: level data from the code that writes blocks of samples (the
// producer) to the code that asks for levels at a stream position (the display). Each block is cut
// into short chunks; every chunk keeps its peak and clip state per channel (peak ring) and the sums
// that give its RMS level (RMS ring). The display gets the peak since its last question and the RMS
// level over a sliding window (5 ms, 10 ms or 300 ms). Positions are frame counts of the stream;
// blocks written with the reverse flag count them backwards.
//
// Both rings are allocated at creation; writing and reading only walk them. A short internal lock
// orders the producer's and the display's calls, so the two may run on different threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "audio/formats/qkpeaks.h"
#include "base/qkapi.h"

#define QKMEMPEAK_MAX_NODES 1024
#define QKMEMPEAK_MAX_CHANNELS 8
#define QKMEMPEAK_PEAK_CHUNK 512

// RMS kinds and windows of SetRmsMode.
#define QKMEMPEAK_RMS_MAGNITUDE 0  // mean magnitude
#define QKMEMPEAK_RMS_SQUARES 1    // root mean square
#define QKMEMPEAK_WINDOW_300MS 0   // also every value other than 1 and 2
#define QKMEMPEAK_WINDOW_5MS 1
#define QKMEMPEAK_WINDOW_10MS 2

struct tQKMEMPEAKNODE {
  tQKAUDIO_FINDPEAK peaks[QKMEMPEAK_MAX_CHANNELS];  // peak ring
  float sums[QKMEMPEAK_MAX_CHANNELS];              // RMS ring
  int64_t frames;                                  // RMS ring
  int64_t end;      // stream position just after the chunk, counted forwards
  uint32_t marker;  // first node of a block the producer marked (a jump in the stream)
  uint32_t reverse; // written while the stream ran backwards
  tQKMEMPEAKNODE* next;
  tQKMEMPEAKNODE* prev;
};

// The display's side, which also holds the RMS writing operations.
class QK_API CQKPeakBufferReader {
 public:
  // Peaks (full scale 1.0) and clip flags of each channel since the last call, consumed up to
  // position; the values of the last call again when nothing new is due. 0, or 1 without a peak
  // ring.
  virtual HRESULT GetPeaks(int64_t position, float* peaks, uint32_t* clips) = 0;
  // GetPeaks at the position of a time in 100-ns units.
  virtual HRESULT GetPeaksAtTime(int64_t time, float* peaks, uint32_t* clips) = 0;
  virtual HRESULT GetFormat(WAVEFORMATEXTENSIBLE* format) = 0;
  virtual ~CQKPeakBufferReader();
  // RMS level of each channel over the window ending at position (a negative position: the newest
  // data). 0, or 1 without an RMS ring or while a change of kind or window waits for the next
  // WriteRms.
  virtual HRESULT GetRms(int64_t position, float* values) = 0;
  virtual HRESULT GetRmsAtTime(int64_t time, float* values) = 0;
  virtual HRESULT ResetRms() = 0;
  // Asks for a kind (QKMEMPEAK_RMS_*) and window (QKMEMPEAK_WINDOW_*); the next WriteRms applies
  // them and starts the RMS ring afresh.
  virtual HRESULT SetRmsMode(uint32_t kind, uint32_t window) = 0;
  // Drops written RMS chunks from the newest backwards while they end at or after position.
  virtual void RewindRmsTo(int64_t position) = 0;
  virtual HRESULT WriteRms(int64_t position, const void* samples, int64_t frames, int64_t unused, BOOL reverse,
                           BOOL marker, BOOL silent) = 0;

  ULONG AddRef();
  // The last reference deletes the buffer.
  ULONG Release();

  CQKPeakBufferReader(const CQKPeakBufferReader&) = delete;
  CQKPeakBufferReader& operator=(const CQKPeakBufferReader&) = delete;

 protected:
  CQKPeakBufferReader() = default;
  std::atomic<ULONG> m_refs{1};
};

// The producer's side for peaks.
class QK_API CQKPeakBufferWriter {
 public:
  virtual HRESULT ResetPeaks() = 0;
  // Takes a new stream format (at most 8 channels; others are ignored); the rings keep their size.
  virtual void SetFormat(const WAVEFORMATEX* format) = 0;
  virtual void RewindPeaksTo(int64_t position) = 0;
  // Cuts the block into chunks of 512 frames (times chunkFactor when it is not 0; at least one
  // frame) and adds one peak node per chunk while the ring has room. restart: the block's peaks
  // become the held values and the ring starts afresh.
  virtual HRESULT WritePeaks(int64_t position, const void* samples, int64_t frames, double chunkFactor,
                             BOOL reverse, BOOL marker, BOOL silent, BOOL restart) = 0;

 protected:
  ~CQKPeakBufferWriter() = default;
};

class QK_API CQKPeakBuffer : public CQKPeakBufferReader, public CQKPeakBufferWriter {
 protected:
  CQKPeakBuffer() = default;
};

class QK_API CQKMemoryListPeakBuffer : public CQKPeakBuffer {
 public:
  CQKMemoryListPeakBuffer();
  ~CQKMemoryListPeakBuffer() override;
  // Sets up both rings of nodes nodes for format (1 to 8 channels). E_INVALIDARG for more than
  // 1024 nodes (or none) or a format outside that; E_OUTOFMEMORY without an RMS ring.
  HRESULT Initialize(const WAVEFORMATEX* format, uint32_t nodes);

  HRESULT GetPeaks(int64_t position, float* peaks, uint32_t* clips) override;
  HRESULT GetPeaksAtTime(int64_t time, float* peaks, uint32_t* clips) override;
  HRESULT GetFormat(WAVEFORMATEXTENSIBLE* format) override;
  HRESULT GetRms(int64_t position, float* values) override;
  HRESULT GetRmsAtTime(int64_t time, float* values) override;
  HRESULT ResetRms() override;
  HRESULT SetRmsMode(uint32_t kind, uint32_t window) override;
  void RewindRmsTo(int64_t position) override;
  HRESULT WriteRms(int64_t position, const void* samples, int64_t frames, int64_t unused, BOOL reverse, BOOL marker,
                   BOOL silent) override;

  HRESULT ResetPeaks() override;
  void SetFormat(const WAVEFORMATEX* format) override;
  void RewindPeaksTo(int64_t position) override;
  HRESULT WritePeaks(int64_t position, const void* samples, int64_t frames, double chunkFactor, BOOL reverse,
                     BOOL marker, BOOL silent, BOOL restart) override;

  // What the last GetRms used, and the chunk length of the RMS ring, in frames.
  int64_t WindowUsed() const { return m_windowUsed; }
  uint32_t RmsChunk() const { return m_rmsChunk; }

 private:
  struct Ring {
    tQKMEMPEAKNODE* nodes = nullptr;
    tQKMEMPEAKNODE* read = nullptr;
    tQKMEMPEAKNODE* write = nullptr;
    uint32_t size = 0;
    uint32_t pending = 0;
    uint32_t markers = 0;
  };
  static bool MakeRing(Ring& ring, uint32_t nodes);
  static void FreeRing(Ring& ring);
  static void RestartRing(Ring& ring);
  static void Drop(Ring& ring);
  static void DropToMarker(Ring& ring);
  static void DropDirection(Ring& ring, uint32_t reverse);
  static void Rewind(Ring& ring, int64_t position);
  void SetDurations();
  void ResetRmsLocked();
  int64_t TimeToPosition(int64_t time) const;
  LONG Channels() const { return m_format.Format.nChannels; }

  std::mutex m_lock;
  Ring m_peak;
  tQKAUDIO_FINDPEAK m_heldPeaks[QKMEMPEAK_MAX_CHANNELS]{};
  uint32_t m_peakChunk = QKMEMPEAK_PEAK_CHUNK;
  bool m_reverse = false;
  uint32_t m_kindAsked = QKMEMPEAK_RMS_SQUARES, m_kind = QKMEMPEAK_RMS_SQUARES;
  uint32_t m_windowAsked = 0, m_window = 0;
  Ring m_rms;
  float m_heldRms[QKMEMPEAK_MAX_CHANNELS]{};
  uint32_t m_rmsChunk = QKMEMPEAK_PEAK_CHUNK;
  int64_t m_windowUsed = 0;
  int64_t m_300ms = 0, m_5ms = 0, m_10ms = 0;
  WAVEFORMATEXTENSIBLE m_format{};
};

// A new buffer with one reference (its reader interface) for format and nodes nodes per ring.
// E_INVALIDARG for more than 1024 nodes (or none), a missing format or one of more than 8
// channels; E_OUTOFMEMORY; the result is null on failure.
QK_API HRESULT QKCreateMemoryListPeakBuffer(CQKPeakBufferReader** buffer, const WAVEFORMATEX* format, uint32_t nodes);

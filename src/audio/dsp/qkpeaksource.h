// Sample sources of peak data: the abstract reader the peak object reads samples through, and the
// two built-in ones: uncompressed samples straight from a WAVE, Wave64 or AIFF file, or from a
// block of memory. Frame positions and lengths are in frames of the source's format.
#pragma once
#include <cstdint>

#include "base/qkapi.h"
#include "platform/qkwin.h"

class QK_API CQkAudioPeakStreamReader {
 public:
  virtual ~CQkAudioPeakStreamReader();
  // Prepares reading.
  virtual HRESULT Open() = 0;
  // Reads at most capacity frames from frame first (the built-in sources ignore wanted). Fewer
  // frames than the capacity mean the data ends there; 0 frames with S_OK: nothing is left.
  virtual HRESULT Read(int64_t first, LONG wanted, void* buffer, LONG capacity, DWORD* read) = 0;
  // Reads converted to a wanted format; E_NOTIMPL tells the caller to convert itself.
  virtual HRESULT ReadConverted(int64_t first, LONG wanted, void* buffer, LONG capacity, DWORD* read,
                                const WAVEFORMATEX* format) = 0;
  virtual HRESULT Close() = 0;
  // The source's format, valid for the source's life.
  virtual const WAVEFORMATEX* GetFormat() = 0;
  // The stream's index within its media file; -1 when the file has one stream.
  virtual LONG GetStreamIndex() = 0;
  virtual int64_t GetLength() = 0;
  // The media file's path, cut to the buffer (size in characters). flag: 1 when it names the peak
  // file or reports progress, 0 when it reads the file's time.
  virtual HRESULT GetName(LPWSTR buffer, LONG size, LONG flag) = 0;
  // The media file has a new name; E_NOTIMPL unless the source handles it.
  virtual HRESULT OnRename(LPCWSTR newPath);

 protected:
  CQkAudioPeakStreamReader() = default;
};

// Both built-in sources keep the whole format record (qk::dsp::WholeFormat): 16 bytes for PCM and
// IEEE float, otherwise the head and the cbSize bytes after it up to the extensible record's 40, so
// that the sample type of an extensible file or memory block is its sub-format's.
class QK_API CQkAudioPeakWaveFileReader : public CQkAudioPeakStreamReader {
 public:
  // Reads the file's format, length and data offset; a file that gives none leaves format tag 0.
  explicit CQkAudioPeakWaveFileReader(LPCWSTR path);
  ~CQkAudioPeakWaveFileReader() override;
  HRESULT Open() override;
  HRESULT Read(int64_t first, LONG wanted, void* buffer, LONG capacity, DWORD* read) override;
  HRESULT ReadConverted(int64_t first, LONG wanted, void* buffer, LONG capacity, DWORD* read,
                        const WAVEFORMATEX* format) override;
  HRESULT Close() override;
  const WAVEFORMATEX* GetFormat() override;
  LONG GetStreamIndex() override;
  int64_t GetLength() override;
  HRESULT GetName(LPWSTR buffer, LONG size, LONG flag) override;

 private:
  WCHAR m_path[MAX_PATH]{};
  WAVEFORMATEXTENSIBLE m_format{};
  int64_t m_length = 0;
  int64_t m_dataOffset = 0;
  HANDLE m_file = INVALID_HANDLE_VALUE;
  int64_t m_position = 0;  // -1 after a failed read: the next read seeks
};

class QK_API CQkAudioPeakWaveMemReader : public CQkAudioPeakStreamReader {
 public:
  // frames frames of format at samples; the memory stays the caller's and must outlive the source.
  CQkAudioPeakWaveMemReader(const WAVEFORMATEX* format, int64_t frames, const void* samples);
  HRESULT Open() override;
  HRESULT Read(int64_t first, LONG wanted, void* buffer, LONG capacity, DWORD* read) override;
  HRESULT ReadConverted(int64_t first, LONG wanted, void* buffer, LONG capacity, DWORD* read,
                        const WAVEFORMATEX* format) override;
  HRESULT Close() override;
  const WAVEFORMATEX* GetFormat() override;
  LONG GetStreamIndex() override;
  int64_t GetLength() override;
  // "::(Memory)::", S_FALSE.
  HRESULT GetName(LPWSTR buffer, LONG size, LONG flag) override;

 private:
  WAVEFORMATEXTENSIBLE m_format{};
  int64_t m_length = 0;
  const BYTE* m_samples = nullptr;
};

// A file source for path: E_OUTOFMEMORY (null result); QK_E_FILEOPEN when the file gives no format
// (the result still holds the source, which the caller destroys); S_OK.
QK_API HRESULT QkAudio_CreateWaveFileStreamReader(CQkAudioPeakStreamReader** reader, LPCWSTR path);
// Destroys a source; null is accepted. 0.
QK_API HRESULT QkAudio_DestroyWaveFileStreamReader(CQkAudioPeakStreamReader* reader);

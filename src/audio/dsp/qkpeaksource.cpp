// The built-in sample sources of peak data.
#include "audio/dsp/qkpeaksource.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/dsp/qkwholeformat.h"
#include "base/qkresult.h"
#include "formats/riff/qkwavehdr.h"

namespace {

// Copies at most size - 1 characters and then writes the terminator, so size 5 turns "abcdef" into
// "abcd". A null buffer or a size below 1 writes nothing; text is read unchecked and must not be
// null.
void CopyCut(LPWSTR buffer, LONG size, LPCWSTR text) {
  if (!buffer || size < 1) return;
  LONG i = 0;
  for (; i < size - 1 && text[i]; ++i) buffer[i] = text[i];
  buffer[i] = 0;
}

// ReadFile takes a 32-bit byte count, while a request can need more than that: Read cuts it into
// pieces of at most 1 GiB.
constexpr DWORD kReadChunk = 1u << 30;
}  // namespace

CQkAudioPeakStreamReader::~CQkAudioPeakStreamReader() = default;

HRESULT CQkAudioPeakStreamReader::OnRename(LPCWSTR) { return E_NOTIMPL; }

// ---- file source --------------------------------------------------------------------------------

CQkAudioPeakWaveFileReader::CQkAudioPeakWaveFileReader(LPCWSTR path) {
  CopyCut(m_path, MAX_PATH, path ? path : u"");
  ULONGLONG frames = 0, offset = 0;
  WAVEFORMATEX* format = m_path[0] ? QkGetFileWfx(m_path, &frames, &offset) : nullptr;
  if (format) {
    m_format = qk::dsp::WholeFormat(format);
    // The record is the constructor's to release, and this can happen at once because m_format
    // holds its own copy.
    std::free(format);
    // Both values are stored signed; the clamp keeps a huge unsigned one from turning negative and
    // upsetting the comparisons in Read.
    m_length = frames > ULONGLONG(INT64_MAX) ? INT64_MAX : int64_t(frames);
    m_dataOffset = offset > ULONGLONG(INT64_MAX) ? INT64_MAX : int64_t(offset);
  }
}

CQkAudioPeakWaveFileReader::~CQkAudioPeakWaveFileReader() { Close(); }

// May be called again on an open source: the handle is kept and the file pointer goes back to the
// first sample.
HRESULT CQkAudioPeakWaveFileReader::Open() {
  m_position = 0;
  // Tag 0 marks a constructor that got no format. A block size of 0 has to be refused too, since
  // Read divides by it.
  if (m_format.Format.wFormatTag == 0 || m_format.Format.nBlockAlign == 0) return QK_E_FILEOPEN;
  if (m_file == INVALID_HANDLE_VALUE)
    m_file = CreateFileW(m_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_RANDOM_ACCESS,
                         nullptr);
  if (m_file == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
  // Position 0 is the first sample, not the first byte of the file.
  LARGE_INTEGER to;
  to.QuadPart = m_dataOffset;
  if (!SetFilePointerEx(m_file, to, nullptr, FILE_BEGIN)) {
    Close();
    return QK_E_FILEOPEN;
  }
  return S_OK;
}

// m_position is the frame under the file pointer, so consecutive reads go on without a seek. A
// start at or beyond the length is the normal end: S_OK with 0 frames, even with a null buffer.
HRESULT CQkAudioPeakWaveFileReader::Read(int64_t first, LONG, void* buffer, LONG capacity, DWORD* read) {
  if (!read) return E_POINTER;
  *read = 0;
  if (m_file == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
  if (first < 0) return QK_E_FILEREAD;
  if (first >= m_length || capacity < 1) return S_OK;
  if (!buffer) return E_POINTER;
  const int64_t align = m_format.Format.nBlockAlign;
  // After a failed or torn read m_position is -1, which no accepted first equals, so the seek is
  // forced.
  if (first != m_position) {
    // Beyond what 64 bits hold the seek cannot land.
    if (first > (INT64_MAX - m_dataOffset) / align) return QK_E_FILEREAD;
    LARGE_INTEGER to, at;
    // With data at byte 44 and 4-byte frames, frame 100 lies at 44 + 400 = 444.
    to.QuadPart = m_dataOffset + first * align;
    if (!SetFilePointerEx(m_file, to, &at, FILE_BEGIN) || at.QuadPart != to.QuadPart) return QK_E_FILEREAD;
    m_position = first;
  }
  // The cut at m_length keeps whatever follows the sample data in the file from being returned as
  // samples. From here on frames is at least 1.
  const int64_t frames = std::min<int64_t>(capacity, m_length - first);
  uint64_t bytes = uint64_t(frames) * uint64_t(align), done = 0;
  auto* out = static_cast<BYTE*>(buffer);
  while (done < bytes) {
    DWORD want = DWORD(std::min<uint64_t>(bytes - done, kReadChunk)), got = 0;
    if (!ReadFile(m_file, out + done, want, &got, nullptr)) {
      // A failed read leaves the pointer's place unknown, so the next call must not take it for
      // granted.
      m_position = -1;
      return QK_E_FILEREAD;
    }
    done += got;
    if (got < want) break;  // the file ends before its header said
  }
  // Counts whole frames only: 10 bytes of 4-byte frames give 2, and the 2 odd bytes stay in the
  // buffer uncounted.
  const DWORD n = DWORD(done / uint64_t(align));
  if (done % uint64_t(align)) m_position = -1;  // the pointer is inside a frame: seek next time
  else m_position += n;
  *read = n;
  return S_OK;
}

HRESULT CQkAudioPeakWaveFileReader::ReadConverted(int64_t, LONG, void*, LONG, DWORD* read, const WAVEFORMATEX*) {
  if (read) *read = 0;
  return E_NOTIMPL;
}

// Can be called repeatedly, as the destructor does after an explicit Close. Format, length and
// path survive, so Open works again.
HRESULT CQkAudioPeakWaveFileReader::Close() {
  if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
  m_file = INVALID_HANDLE_VALUE;
  m_position = 0;
  return S_OK;
}

const WAVEFORMATEX* CQkAudioPeakWaveFileReader::GetFormat() { return &m_format.Format; }
LONG CQkAudioPeakWaveFileReader::GetStreamIndex() { return -1; }
int64_t CQkAudioPeakWaveFileReader::GetLength() { return m_length; }

HRESULT CQkAudioPeakWaveFileReader::GetName(LPWSTR buffer, LONG size, LONG) {
  CopyCut(buffer, size, m_path);
  return S_OK;
}

// ---- memory source ------------------------------------------------------------------------------

CQkAudioPeakWaveMemReader::CQkAudioPeakWaveMemReader(const WAVEFORMATEX* format, int64_t frames, const void* samples)
    : m_format(qk::dsp::WholeFormat(format)), m_length(frames < 0 ? 0 : frames),
      m_samples(static_cast<const BYTE*>(samples)) {}

// There is nothing to acquire; this only checks that the format and the pointer are usable.
HRESULT CQkAudioPeakWaveMemReader::Open() {
  return (m_format.Format.wFormatTag != 0 && m_format.Format.nBlockAlign != 0 && m_samples) ? S_OK : QK_E_FILEOPEN;
}

HRESULT CQkAudioPeakWaveMemReader::Read(int64_t first, LONG, void* buffer, LONG capacity, DWORD* read) {
  if (!read) return E_POINTER;
  *read = 0;
  if (!m_samples || m_format.Format.nBlockAlign == 0) return QK_E_FILEOPEN;
  if (first < 0) return QK_E_FILEREAD;
  if (first >= m_length || capacity < 1) return S_OK;
  if (!buffer) return E_POINTER;
  // The count is bounded by capacity, a LONG, so it fits the DWORD result.
  const int64_t n = std::min<int64_t>(capacity, m_length - first);
  const size_t align = m_format.Format.nBlockAlign;
  std::memcpy(buffer, m_samples + size_t(first) * align, size_t(n) * align);
  *read = DWORD(n);
  return S_OK;
}

HRESULT CQkAudioPeakWaveMemReader::ReadConverted(int64_t, LONG, void*, LONG, DWORD* read, const WAVEFORMATEX*) {
  if (read) *read = 0;
  return E_NOTIMPL;
}

// The samples belong to the caller and no state changes, so Read still works afterwards.
HRESULT CQkAudioPeakWaveMemReader::Close() { return S_OK; }
const WAVEFORMATEX* CQkAudioPeakWaveMemReader::GetFormat() { return &m_format.Format; }
LONG CQkAudioPeakWaveMemReader::GetStreamIndex() { return -1; }
int64_t CQkAudioPeakWaveMemReader::GetLength() { return m_length; }

HRESULT CQkAudioPeakWaveMemReader::GetName(LPWSTR buffer, LONG size, LONG) {
  CopyCut(buffer, size, u"::(Memory)::");
  // S_FALSE still passes SUCCEEDED; a caller that wants to tell this label from a real path must
  // compare with S_OK.
  return S_FALSE;
}

// ---- exported pair ------------------------------------------------------------------------------

QK_API HRESULT QkAudio_CreateWaveFileStreamReader(CQkAudioPeakStreamReader** reader, LPCWSTR path) {
  if (!reader) return E_POINTER;
  auto* made = new (std::nothrow) CQkAudioPeakWaveFileReader(path);
  *reader = made;
  if (!made) return E_OUTOFMEMORY;
  // The constructor cannot return a status, so the format tag shows whether the header was
  // readable. The handle for samples is first opened by Open.
  return made->GetFormat()->wFormatTag == 0 ? QK_E_FILEOPEN : S_OK;
}

QK_API HRESULT QkAudio_DestroyWaveFileStreamReader(CQkAudioPeakStreamReader* reader) {
  // The base class's virtual destructor lets a source of either kind be deleted here, closing a
  // file that is still open.
  delete reader;
  return S_OK;
}

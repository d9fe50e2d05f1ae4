// The peak object: creation, the peak file's life, building, added samples, length and renaming.
#include "audio/dsp/qkaudiopeak.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "audio/dsp/qkaudiopeak_impl.h"
#include "audio/formats/qkaudiocopy.h"
#include "audio/formats/qkaudiofill.h"
#include "base/qkfileops.h"
#include "base/qkresource.h"
#include "base/qkresult.h"
#include "platform/qkext.h"

namespace {

// Condenses a sample source into minimum and maximum pairs per block and channel, kept in a peak
// file and, at an equal or coarser block length, in a memory cache. Init takes or makes the source
// and opens an existing file. Build creates the file, scans the source, commits the staged copy
// and fills the cache, while AddSamples and SetLength change an existing file in place. They share
// the file handle, the mapped view and the header, and in-place changes clear the media times
// first and end with CompleteHeader.
constexpr DWORD kBuildOutBytes = 131072;
constexpr DWORD kBuildInBytes = 98304;
// Caps the count of remaining frames handed to Read, so that a 64-bit length still fits a LONG.
constexpr LONG kMaxReadFrames = 0x10000000;
// For stereo this is at most 131072 * 2 * 4 bytes, or 1 MiB of cache.
constexpr DWORD kCacheMaxEntries = 0x20000;
// A failure code by its sign, yet ComputeRecords takes it as the end of the data and must test for
// it before FAILED.
constexpr HRESULT kSourceEnd = HRESULT(0x800A0026u);
// Records AddSamples keeps before writing them out.
constexpr uint64_t kAddRecordsPerWrite = 1024;
// A block length no scan reaches: the state only gathers.
constexpr LONG kEndlessBlock = 0x7FFFFFFF;

// Cuts text to size - 1 characters and terminates it in every case, so size must be at least 1.
void PeakCopyCut(LPWSTR out, size_t size, LPCWSTR text) {
  size_t i = 0;
  for (; i + 1 < size && text[i]; ++i) out[i] = text[i];
  out[i] = 0;
}

// Takes the locked pointer rather than the handle, which is looked up again here; null is allowed.
void PeakFreeGlobal(void* p) {
  if (!p) return;
  HGLOBAL h = GlobalHandle(p);
  GlobalUnlock(h);
  GlobalFree(h);
}

// Gives the type of the same width in the other byte order, or QKSAMPLETYPE_NONE when the type is
// not one of these three.
QKSAMPLETYPE LittleEndianOf(QKSAMPLETYPE type) {
  switch (type) {
    case QKSAMPLETYPE_S16BE: return QKSAMPLETYPE_S16;
    case QKSAMPLETYPE_S24BE: return QKSAMPLETYPE_S24;
    case QKSAMPLETYPE_S32BE: return QKSAMPLETYPE_S32;
    default: return QKSAMPLETYPE_NONE;
  }
}

// Finishes the block the state holds (a call that finds the block finished on entry) and writes
// its pairs, in the kernel's value type, to out; the state is left as it was.
void FinishBlock(QkAudioPeakMinMaxFn kernel, void* out, LONG channels, void* state) {
  LONG frames = 0, position = kEndlessBlock;
  // With zero frames there is nothing to read, so out only serves as an address to pass.
  const void* input = out;
  kernel(out, 0, kEndlessBlock, &input, &frames, &position, channels, state);
}

}  // namespace

CQkAudioPeakProgress::~CQkAudioPeakProgress() = default;

// ---- life ---------------------------------------------------------------------------------------

CQkAudioPeak::Guard::Guard(CQkAudioPeak* peak) : lock_(peak->m_hasLock ? &peak->m_lock : nullptr) {
  if (lock_) EnterCriticalSection(lock_);
}
CQkAudioPeak::Guard::~Guard() {
  if (lock_) LeaveCriticalSection(lock_);
}

CQkAudioPeak::CQkAudioPeak(DWORD flags, bool memoryOnly) : m_flags(flags) {
  m_memoryOnly = memoryOnly || (flags & QKAUDIOPEAK_MEMORYONLY);
  m_readOnly = flags & QKAUDIOPEAK_READONLY;
  // Write sharing counts only together with read-only; alone the flag has no effect here.
  m_shareWrite = (flags & (QKAUDIOPEAK_READONLY | QKAUDIOPEAK_SHAREWRITE)) ==
                 (QKAUDIOPEAK_READONLY | QKAUDIOPEAK_SHAREWRITE);
  m_temporary = flags & QKAUDIOPEAK_TEMPORARY;
  // QKAUDIOPEAK_TEMPORARY takes precedence, since ComputeName then goes to the temporary folder
  // without looking beside the media.
  m_tempWhenMissing = (flags & QKAUDIOPEAK_TEMPWHENMISSING) && !(flags & QKAUDIOPEAK_TEMPORARY);
  m_hidden = flags & QKAUDIOPEAK_HIDDEN;
  if (flags & QKAUDIOPEAK_LOCKED) {
    InitializeCriticalSection(&m_lock);
    m_hasLock = true;
  }
}

CQkAudioPeak::~CQkAudioPeak() {
  if (m_ownsSource) delete m_source;
  m_source = nullptr;
  FreeCache();
  Unmap();
  // A staged copy still present here was never committed, so it is dropped before the file itself
  // is closed.
  if (m_staged != INVALID_HANDLE_VALUE) QkPlat_AbandonFileReplacement(m_staged);
  m_staged = INVALID_HANDLE_VALUE;
  CloseFile();
  // m_temporary may have been set long after construction, when a temporary file replaced the one
  // beside the media. Memory-only objects set it too but have no file. The handle is closed first,
  // because an open file may refuse deletion.
  if (m_temporary && !m_memoryOnly && m_name[0]) DeleteFileW(m_name);
  if (m_hasLock) DeleteCriticalSection(&m_lock);
}

// Returns S_OK when a valid peak file is already there and S_FALSE when the object is usable but
// still has to be built. A failure means the object is of no use, and Create releases it.
HRESULT CQkAudioPeak::Init(CQkAudioPeakStreamReader* source, LPCWSTR mediaPath, LPCWSTR tempFolder,
                           const WAVEFORMATEX* format, const void* data, int64_t frames, LONG fileBlock,
                           LONG cacheBlock) {
  m_fileBlockRequest = fileBlock;
  m_cacheBlockRequest = cacheBlock;
  if (!m_memoryOnly) {
    // One place less than MAX_PATH leaves room for the separator: at most 258 characters are
    // copied, the backslash goes to index 258 and the terminator to 259.
    if (tempFolder && tempFolder[0]) PeakCopyCut(m_tempFolder, MAX_PATH - 1, tempFolder);
    else if (!GetTempPathW(MAX_PATH - 1, m_tempFolder) || !m_tempFolder[0]) PeakCopyCut(m_tempFolder, MAX_PATH, u"C:\\");
    size_t n = 0;
    while (m_tempFolder[n]) ++n;
    // Each way of filling the folder leaves at least one character, so n - 1 is a valid index.
    if (m_tempFolder[n - 1] != u'\\' && m_tempFolder[n - 1] != u'/') {
      m_tempFolder[n] = u'\\';
      m_tempFolder[n + 1] = 0;
    }
  }
  // Only a reader made here is deleted by the destructor; one passed in stays with the caller and
  // must outlive this object.
  if (!source) {
    if (mediaPath) source = new (std::nothrow) CQkAudioPeakWaveFileReader(mediaPath);
    else source = new (std::nothrow) CQkAudioPeakWaveMemReader(format, frames, data);
    if (!source) return E_OUTOFMEMORY;
    m_ownsSource = true;
  }
  m_source = source;
  const WAVEFORMATEX* wfx = m_source->GetFormat();
  if (!wfx || wfx->wFormatTag == 0) return QK_E_FILEOPEN;
  const HRESULT hr = OpenPeakData();
  if (hr != S_OK) return hr;
  if (IsValid()) return S_OK;
  // The file exists but does not fit the media. It is closed, while m_name stays set for Build.
  Unmap();
  CloseFile();
  return S_FALSE;
}

HRESULT CQkAudioPeak::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IQkAudioPeak) {
    AddRef();
    *out = static_cast<IQkAudioPeak*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG CQkAudioPeak::AddRef() { return ULONG(InterlockedIncrement(&m_refs)); }

ULONG CQkAudioPeak::Release() {
  // The count is kept in a local because no member may be read after the delete.
  const LONG n = InterlockedDecrement(&m_refs);
  if (n == 0) delete this;
  return ULONG(n);
}

// ---- the peak file ------------------------------------------------------------------------------

LONG CQkAudioPeak::Channels() {
  const WAVEFORMATEX* wfx = m_source ? m_source->GetFormat() : nullptr;
  // Zero stands for a missing source or format, and Build refuses it with its range check.
  return wfx ? wfx->nChannels : 0;
}

QKSAMPLETYPE CQkAudioPeak::SourceType() {
  return m_source ? QkAudio_GetSampleType(m_source->GetFormat()) : QKSAMPLETYPE_NONE;
}

// Widths other than 8 and 16 give QKSAMPLETYPE_NONE, by which HeaderUsable and SetLength refuse
// the header.
QKSAMPLETYPE CQkAudioPeak::FileValueType() const {
  return m_header.bitsPerValue == 8 ? QKSAMPLETYPE_S8 : m_header.bitsPerValue == 16 ? QKSAMPLETYPE_S16
                                                                                       : QKSAMPLETYPE_NONE;
}

// The buffer must hold MAX_PATH characters. It is emptied first in case the source writes nothing,
// and its last place is cleared in case the source fills it.
void CQkAudioPeak::MediaPath(LPWSTR out, LONG flag) {
  out[0] = 0;
  if (m_source) m_source->GetName(out, MAX_PATH, flag);
  out[MAX_PATH - 1] = 0;
}

// Collected anew on each call, so a media file changed since the last check is noticed.
// Memory-only objects have no file times, and a negative length counts as zero.
qk::peak::MediaFacts CQkAudioPeak::Facts() {
  qk::peak::MediaFacts facts;
  facts.haveSource = m_source != nullptr;
  facts.isFile = !m_memoryOnly;
  if (!m_source) return facts;
  if (facts.isFile) {
    WCHAR path[MAX_PATH];
    MediaPath(path, 0);
    facts.timeLocal = QkDosGetDateTime(path);
    facts.timeUtc = QkDosGetDateTimeUTC(path);
  }
  facts.channels = uint32_t(Channels());
  const int64_t length = m_source->GetLength();
  facts.frames = length < 0 ? 0 : uint64_t(length);
  return facts;
}

// Guards the arithmetic that follows: AddSamples divides by blockFrames, and its stack arrays are
// sized for QKPEAK_MAX_CHANNELS. The size test applies only to files, since a memory-only header
// has no file behind it.
bool CQkAudioPeak::HeaderUsable() {
  const tQKPEAKFILEHEADER& h = m_header;
  if (std::memcmp(h.magic, "QKPK", 4) != 0 || h.blockFrames == 0 || FileValueType() == QKSAMPLETYPE_NONE) return false;
  if (h.channels == 0 || h.channels > QKPEAK_MAX_CHANNELS || LONG(h.channels) != Channels()) return false;
  if (m_memoryOnly) return true;
  return h.headerSize >= sizeof h && h.headerSize <= m_fileSize;
}

// Chooses the name once and keeps it, so later calls return at the first line. S_FALSE means that
// no temporary file could be made. The call can create a file, because a temporary name is
// reserved by making the file and closing it again.
HRESULT CQkAudioPeak::ComputeName() {
  if (m_name[0]) return S_OK;
  if (m_memoryOnly || !m_source) return E_FAIL;
  if (m_temporary) {
    HANDLE h = qk::peak::CreateTempPeakFile(m_tempFolder, m_hidden, m_name);
    if (h == INVALID_HANDLE_VALUE) {
      m_name[0] = 0;
      m_noName = true;
      return S_FALSE;
    }
    CloseHandle(h);
    m_noName = false;
    return S_OK;
  }
  WCHAR media[MAX_PATH], beside[MAX_PATH];
  MediaPath(media, 1);
  if (!qk::peak::NameBesideMedia(media, m_source->GetStreamIndex(), beside)) return E_FAIL;
  // An existing file beside the media is preferred. If the temporary file cannot be made either,
  // the name beside the media is used after all.
  if (m_tempWhenMissing && !QkDoesFileExist(beside, FALSE)) {
    WCHAR temp[MAX_PATH];
    HANDLE h = qk::peak::CreateTempPeakFile(m_tempFolder, m_hidden, temp);
    if (h != INVALID_HANDLE_VALUE) {
      // The file made for the name is ours from now on: it goes when the object does.
      CloseHandle(h);
      m_temporary = true;
      PeakCopyCut(m_name, MAX_PATH, temp);
      return S_OK;
    }
  }
  PeakCopyCut(m_name, MAX_PATH, beside);
  return S_OK;
}

// S_OK says only that a header could be read; whether it fits the media is for IsValid to decide.
// S_FALSE means there is no readable peak file yet. The members change only after the whole header
// was read, so a failed attempt leaves them as they were.
HRESULT CQkAudioPeak::OpenPeakData() {
  if (m_memoryOnly) return m_cacheFilled ? S_OK : S_FALSE;
  if (m_file != INVALID_HANDLE_VALUE) return S_OK;
  const HRESULT hr = ComputeName();
  if (hr != S_OK) return hr;
  HANDLE h = qk::peak::OpenExistingPeakFile(m_name, m_readOnly, m_shareWrite);
  if (h == INVALID_HANDLE_VALUE) return S_FALSE;
  tQKPEAKFILEHEADER header;
  uint64_t size = 0;
  if (!qk::peak::ReadHeader(h, &header, &size)) {
    CloseHandle(h);
    return S_FALSE;
  }
  m_header = header;
  m_fileSize = size;
  m_file = h;
  return S_OK;
}

// Maps the file read-only and sets the record pointer and count. It does nothing when a view
// already exists, so whoever changes the file's size has to call Unmap first.
bool CQkAudioPeak::Map() {
  if (m_view) return true;
  if (m_file == INVALID_HANDLE_VALUE || !HeaderUsable()) return false;
  // The size now, not the one read with the header: a view never reaches past the file's end.
  LARGE_INTEGER size;
  // The last test matters where addresses have 32 bits, since a file of 4 GiB or more cannot be
  // mapped whole there.
  if (!GetFileSizeEx(m_file, &size) || uint64_t(size.QuadPart) < m_header.headerSize ||
      uint64_t(size.QuadPart) > SIZE_MAX)
    return false;
  HANDLE section = CreateFileMappingW(m_file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!section) return false;
  void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
  // The view keeps the section alive, so its handle is not needed any longer.
  CloseHandle(section);
  if (!view) return false;
  m_view = static_cast<const BYTE*>(view);
  m_viewSize = uint64_t(size.QuadPart);
  m_records = m_view + m_header.headerSize;
  // The division drops an incomplete record at the end: with records of 4 bytes, 4099 bytes after
  // the header count as 1024 records.
  m_viewRecords = (m_viewSize - m_header.headerSize) / qk::peak::RecordBytes(m_header.channels, m_header.bitsPerValue);
  return true;
}

void CQkAudioPeak::Unmap() {
  if (m_view) UnmapViewOfFile(m_view);
  m_view = m_records = nullptr;
  m_viewSize = m_viewRecords = 0;
}

void CQkAudioPeak::CloseFile() {
  Unmap();
  if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
  m_file = INVALID_HANDLE_VALUE;
}

// The view goes even when the file stays open, so that the next query maps the file at its current
// size.
void CQkAudioPeak::CloseUnlessKept() {
  Unmap();
  if (!m_keepOpen) CloseFile();
}

// m_cacheFilled is left as it is, so a caller that drops the cache for good must clear it as well.
void CQkAudioPeak::FreeCache() {
  PeakFreeGlobal(m_cache);
  m_cache = nullptr;
  m_cacheEntries = m_cacheBlock = 0;
}

HRESULT CQkAudioPeak::CompleteHeader() {
  WCHAR media[MAX_PATH];
  MediaPath(media, 0);
  // While a replacement is staged, the header must go there; otherwise the old file would change
  // before the commit.
  HANDLE target = m_staged != INVALID_HANDLE_VALUE ? m_staged : m_file;
  return qk::peak::CompleteHeader(target, &m_header, media, m_changed);
}

// Zeroes the media times on disk before records are changed, so that a crash midway does not leave
// times that claim a match. Nothing is written if they are zero already, and m_header follows only
// after a successful write.
HRESULT CQkAudioPeak::MarkIncomplete() {
  if (m_header.mediaTimeLocal == 0 && m_header.mediaTimeUtc == 0) return S_OK;
  tQKPEAKFILEHEADER h = m_header;
  h.mediaTimeLocal = h.mediaTimeUtc = 0;
  if (!qk::peak::WriteAt(m_file, 0, &h, sizeof h)) return QK_E_FILEWRITE;
  m_header = h;
  return S_OK;
}

HRESULT CQkAudioPeak::CreatePeakData(uint32_t bitsPerValue) {
  const int64_t length = std::max<int64_t>(0, m_source->GetLength());
  tQKPEAKFILEHEADER header;
  qk::peak::InitHeader(&header, uint32_t(Channels()), bitsPerValue, qk::peak::BlockFramesFor(m_fileBlockRequest),
                       uint64_t(length));
  // A memory-only object needs just the header, which describes the blocks for the cache and for
  // IsValid.
  if (m_memoryOnly) {
    m_header = header;
    m_temporary = true;
    return S_OK;
  }
  uint64_t fileLength = 0;
  // Checked before any file is touched, so a header whose file length cannot be worked out leaves
  // the disk alone.
  if (!qk::peak::FileLength(header, &fileLength)) return QK_E_FILECREATE;
  const HRESULT named = ComputeName();
  if (FAILED(named)) return named;
  HANDLE file = named == S_OK ? qk::peak::OpenOrCreatePeakFile(m_name, m_hidden) : INVALID_HANDLE_VALUE;
  // The folder of the media may not be writable, so a temporary file is tried next. An object that
  // is already temporary has just tried that folder and does not try again.
  if (file == INVALID_HANDLE_VALUE && !m_temporary) {
    WCHAR temp[MAX_PATH];
    file = qk::peak::CreateTempPeakFile(m_tempFolder, m_hidden, temp);
    if (file != INVALID_HANDLE_VALUE) {
      m_temporary = true;
      PeakCopyCut(m_name, MAX_PATH, temp);
    }
  }
  if (file == INVALID_HANDLE_VALUE) return QK_E_FILECREATE;
  if (m_flags & QKAUDIOPEAK_TEMPWHENMISSING) m_temporary = true;
  m_file = file;
  // A file that already holds something is rebuilt beside itself and renamed over at the end, so
  // that readers and a crash meet the old file or the new one whole.
  LARGE_INTEGER size;
  if (!m_temporary && GetFileSizeEx(file, &size) && size.QuadPart > 0) m_staged = QkPlat_BeginFileReplacement(file);
  m_header = header;
  m_fileSize = fileLength;
  m_changed = true;
  // Without a staged copy, as for a new or temporary file, the writing goes straight to m_file.
  HANDLE target = m_staged != INVALID_HANDLE_VALUE ? m_staged : m_file;
  if (FAILED(qk::peak::WriteNewFile(target, header))) {
    DiscardFile();
    return QK_E_FILEWRITE;
  }
  return S_OK;
}

// Gives up the staged copy and the file under m_name, closing the handles first so that the delete
// can go through. m_name stays set, so a later Build uses the same name again.
void CQkAudioPeak::DiscardFile() {
  Unmap();
  if (m_staged != INVALID_HANDLE_VALUE) QkPlat_AbandonFileReplacement(m_staged);
  m_staged = INVALID_HANDLE_VALUE;
  CloseFile();
  if (!m_memoryOnly && m_name[0]) DeleteFileW(m_name);
}

// Reads the source in chunks and lets the kernel turn them into records. The kernel returns true
// for each finished block, while position and state carry an unfinished one over to the next
// chunk. written counts the records already in the file and pending those waiting in out. Progress
// is reported once per chunk.
HRESULT CQkAudioPeak::ComputeRecords(LONG flags, CQkAudioPeakProgress* progress) {
  if (m_file == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
  HRESULT hr = m_source->Open();
  if (FAILED(hr)) return hr;
  const WAVEFORMATEX* wfx = m_source->GetFormat();
  const LONG ch = Channels();
  const int64_t length = std::max<int64_t>(0, m_source->GetLength());
  const QKSAMPLETYPE v = m_header.bitsPerValue < 16 ? QKSAMPLETYPE_S8 : QKSAMPLETYPE_S16;
  const uint64_t records = qk::peak::RecordCount(uint64_t(length), m_header.blockFrames);
  // The block length is derived from the media length and the record count, so it can be rounded
  // either way. That is why the loop checks the count both for surplus and for missing records.
  LONG blockLength = 0;
  if (records && !qk::peak::BlockLength(length, int64_t(records), &blockLength)) {
    m_source->Close();
    return E_FAIL;
  }
  const DWORD recordBytes = DWORD(qk::peak::RecordBytes(m_header.channels, m_header.bitsPerValue));
  // Rounded up to whole records, so the test for a full buffer can use equality: with records of
  // 12 bytes this is 10923 * 12 = 131076.
  const DWORD outBytes = (kBuildOutBytes + recordBytes - 1) / recordBytes * recordBytes;
  const DWORD align = wfx->nBlockAlign;
  // With 4 bytes per frame, for example 16-bit stereo, this is 98304 / 4 = 24576 frames.
  const LONG perRead = LONG(std::max<DWORD>(1, kBuildInBytes / align));

  const QKSAMPLETYPE source = SourceType();
  QKSAMPLETYPE scanned = source;
  QkAudioCopyFn convert = nullptr;
  QkAudioPeakMinMaxFn kernel = QkAudioPeak_GetMinMaxFunction(v, source);
  if (!kernel) {
    // A big-endian source is brought to the little-endian type of the same width, which keeps its
    // precision. Another source without a kernel goes straight to the file's value type.
    scanned = LittleEndianOf(source) != QKSAMPLETYPE_NONE ? LittleEndianOf(source) : v;
    convert = QkAudio_GetCopyFunction2(scanned, source);
    kernel = QkAudioPeak_GetMinMaxFunction(v, scanned);
    if (!convert || !kernel) {
      m_source->Close();
      return E_INVALIDARG;
    }
  }

  const bool inFrames = flags & QKAUDIOPEAK_BUILD_PROGRESSFRAMES;
  if (progress) {
    WCHAR name[MAX_PATH];
    MediaPath(name, 1);
    // A refusal here skips the loop and reaches the same cancel handling as a later one. Without
    // the frames flag the scale is 10000 steps for the whole length.
    if (!progress->Begin(name, inFrames ? length : 10000)) hr = QK_E_CANCELLED;
  }

  std::vector<BYTE> in(size_t(perRead) * align), out(outBytes);
  alignas(16) BYTE state[QKPEAK_MAX_CHANNELS * 16];
  m_changed = true;
  // Stays zero during the scan and gets the real length only once the scan has succeeded or a
  // cancelled part is kept.
  m_header.mediaFrames = 0;
  QkAudioPeak_InitMinMaxArray(scanned, ch, state);
  HANDLE target = m_staged != INVALID_HANDLE_VALUE ? m_staged : m_file;
  LONG position = 0;
  int64_t done = 0;
  uint64_t written = 0, pending = 0;
  while (SUCCEEDED(hr) && done < length) {
    const LONG want = LONG(std::min<int64_t>(perRead, length - done));
    DWORD got = 0;
    const HRESULT read = m_source->Read(done, LONG(std::min<int64_t>(kMaxReadFrames, length - done)), in.data(),
                                        want, &got);
    // A source that ends before its stated length is continued with silence, so the file still
    // gets its full number of records.
    if (read == S_FALSE || read == kSourceEnd || (read == S_OK && got == 0)) {
      QkAudio_FillSilence(wfx, in.data(), DWORD(want));
      got = DWORD(want);
    } else if (FAILED(read)) {
      hr = read;
      break;
    }
    // A source that reports more than was asked for must not lead the scan past the buffer.
    got = std::min<DWORD>(got, DWORD(want));
    if (convert) convert(in.data(), in.data(), LONG(got) * ch, 1.0f);
    const void* p = in.data();
    LONG left = LONG(got);
    // Records past the file's count (a block length rounded down) are never written.
    while (written + pending < records &&
           kernel(out.data(), LONG(pending) * ch, blockLength, &p, &left, &position, ch, state)) {
      if (++pending * recordBytes == outBytes) {
        if (!qk::peak::WriteAt(target, m_header.headerSize + written * recordBytes, out.data(), outBytes)) {
          hr = QK_E_FILEWRITE;
          break;
        }
        written += pending;
        pending = 0;
      }
    }
    done += got;
    if (SUCCEEDED(hr) && done >= length && written + pending < records) {
      // A block length rounded up leaves the last block a fraction of a frame short: it is
      // finished with what it holds rather than left a record of zeros.
      if (pending * recordBytes == outBytes) {
        if (!qk::peak::WriteAt(target, m_header.headerSize + written * recordBytes, out.data(), outBytes))
          hr = QK_E_FILEWRITE;
        written += pending;
        pending = 0;
      }
      if (SUCCEEDED(hr)) {
        FinishBlock(kernel, out.data() + pending * recordBytes, ch, state);
        ++pending;
      }
    }
    // Records short of a full buffer wait across reads and are written once, after the last frame.
    if (SUCCEEDED(hr) && pending && done >= length) {
      if (!qk::peak::WriteAt(target, m_header.headerSize + written * recordBytes, out.data(),
                             DWORD(pending * recordBytes)))
        hr = QK_E_FILEWRITE;
      written += pending;
      pending = 0;
    }
    if (SUCCEEDED(hr) && progress) {
      // Half the length is added to round to the nearest step, and doubles avoid an overflow of
      // the product. For 12000 of 48000 frames the result is 2500.
      const int64_t at = inFrames ? done : int64_t((double(done) * 10000 + double(length / 2)) / double(length));
      if (!progress->Progress(at)) hr = QK_E_CANCELLED;
    }
  }
  // Called also when Begin refused, so each Begin is matched by an End that gets the result.
  if (progress) progress->End(hr);
  m_source->Close();

  if (SUCCEEDED(hr)) {
    m_header.mediaFrames = uint64_t(length);
    return CompleteHeader();
  }
  if (hr == QK_E_CANCELLED && (flags & QKAUDIOPEAK_BUILD_KEEPCANCELLED)) {
    // What was built stays, and its length says how far it got: it fails the length test.
    if (pending)
      qk::peak::WriteAt(target, m_header.headerSize + written * recordBytes, out.data(), DWORD(pending * recordBytes));
    m_header.mediaFrames = uint64_t(done);
    // A success here makes Build go on as after a full scan, so a staged file is committed with
    // the part that was built.
    return CompleteHeader();
  }
  // Build discards the file after this failure, so the mark lives on only in m_header, where
  // GetInfo can report it.
  if (hr == QK_E_CANCELLED && (flags & QKAUDIOPEAK_BUILD_SAMPLESONCANCEL))
    m_header.blockFrames = QKAUDIOPEAK_CANCELLED_BLOCK;
  return hr;
}

BOOL CQkAudioPeak::IsValid() {
  Guard guard(this);
  if (m_memoryOnly) {
    uint64_t length = 0;
    // There is no file to measure, so the length that the header implies is tested against itself.
    return m_cacheFilled && qk::peak::FileLength(m_header, &length) && qk::peak::Accept(m_header, length, Facts());
  }
  return m_file != INVALID_HANDLE_VALUE && qk::peak::Accept(m_header, m_fileSize, Facts());
}

// A null buffer only asks whether there is a name. A short buffer gets a cut name and still S_OK.
// The call may create a temporary file through ComputeName.
HRESULT CQkAudioPeak::GetFileName(LPWSTR buffer, LONG size) {
  Guard guard(this);
  if (!m_source || m_memoryOnly) return E_FAIL;
  if (buffer && size >= 1) buffer[0] = 0;
  const HRESULT hr = ComputeName();
  if (hr != S_OK) return FAILED(hr) ? E_FAIL : S_FALSE;
  if (buffer && size >= 1) PeakCopyCut(buffer, size_t(size), m_name);
  return S_OK;
}

// Keeps a valid file and returns QK_S_PEAKSVALID, or creates and scans a new one, and then sees to
// the cache in both cases. In memory-only mode the scan is skipped and the cache holds the only
// peaks.
HRESULT CQkAudioPeak::Build(LONG flags, CQkAudioPeakProgress* progress) {
  Guard guard(this);
  if (!m_source) return E_FAIL;
  const LONG ch = Channels();
  if (ch < 1 || ch > QKPEAK_MAX_CHANNELS) return E_FAIL;
  const DWORD bits = (flags & QKAUDIOPEAK_BUILD_16BIT) ? 16 : 8;
  const bool force = DWORD(flags) & QKAUDIOPEAK_BUILD_FORCE;

  // The wait cursor while a file is built without a progress object.
  HCURSOR previous = nullptr;
  const bool cursor = !progress && !m_memoryOnly;
  if (cursor) previous = SetCursor(QkLoadCursor(nullptr, IDC_WAIT));
  // Puts the cursor back on every way out, including the early returns after a failure.
  struct Restore {
    bool on;
    HCURSOR to;
    ~Restore() {
      if (on) SetCursor(to);
    }
  } restore{cursor, previous};

  HRESULT result = S_OK;
  bool valid = false;
  // The order matters: RebuildForWidth looks at the header that OpenPeakData has loaded, and a
  // forced build does not look at the old file at all.
  if (!force && OpenPeakData() == S_OK && IsValid() && !qk::peak::RebuildForWidth(m_header, bits, DWORD(flags))) {
    result = QK_S_PEAKSVALID;
    valid = true;
  }
  if (!valid) {
    Unmap();
    // CreatePeakData stores a new handle in m_file, so the one opened for the check has to be
    // closed before.
    CloseFile();
    HRESULT hr = CreatePeakData(bits);
    if (FAILED(hr)) return hr;
    if (!m_memoryOnly) {
      hr = ComputeRecords(flags, progress);
      if (SUCCEEDED(hr) && m_staged != INVALID_HANDLE_VALUE) {
        if (QkPlat_CommitFileReplacement(m_file, m_staged)) {
          CloseHandle(m_staged);
          m_staged = INVALID_HANDLE_VALUE;
        } else {
          // m_staged is still set here, so DiscardFile abandons the staged copy.
          hr = QK_E_FILEWRITE;
        }
      }
      if (FAILED(hr)) {
        DiscardFile();
        return hr;
      }
    }
  }

  // The memory cache.
  if (m_cacheBlockRequest >= 0) {
    int64_t block = m_cacheBlockRequest;
    // A length outside the limits becomes 2048, or 256 in memory-only mode. It is then raised to
    // the file's block, below which the file has no detail: 2048 over a file block of 4096 gives
    // 4096.
    if (block < QKPEAKFILE_MIN_BLOCK || block > QKPEAKFILE_MAX_BLOCK) block = m_memoryOnly ? 256 : 2048;
    block = std::max<int64_t>(block, m_header.blockFrames);
    m_cacheBlockRequest = LONG(std::min<int64_t>(block, 0x7FFFFFFF));
    const int64_t length = std::max<int64_t>(0, m_source->GetLength());
    // For 48000 frames and a block of 2048 this is 23. Media shorter than one block gets no cache.
    const int64_t entries = length / block;
    if (entries == 0 || entries > int64_t(kCacheMaxEntries)) {
      FreeCache();
      m_cacheFilled = false;
    } else if (!m_cache || m_cacheBlock != DWORD(block) || m_cacheEntries != DWORD(entries) || force) {
      FreeCache();
      // Four bytes per channel and entry hold one 16-bit minimum and one 16-bit maximum.
      auto* cache = static_cast<int16_t*>(GlobalLock(GlobalAlloc(GPTR, SIZE_T(entries) * SIZE_T(ch) * 4)));
      if (cache) {
        // Filled while detached, so that the query reads the file or the samples.
        DWORD count = 0;
        GetMinMaxEx(0, length, QKSAMPLETYPE_S16, cache, LONG(entries), &count);
        if (count >= 1) {
          m_cache = cache;
          m_cacheBlock = DWORD(block);
          m_cacheEntries = DWORD(entries);
          m_cacheFilled = true;
        } else {
          PeakFreeGlobal(cache);
          m_cacheFilled = false;
        }
      }
    }
  }
  CloseUnlessKept();
  return result;
}

// ---- added samples ------------------------------------------------------------------------------

int64_t CQkAudioPeak::ScanSourceFrames(int64_t first, int64_t frames, QkAudioPeakMinMaxFn kernel, void* state,
                                       HRESULT* hr) {
  const QKSAMPLETYPE source = SourceType();
  const LONG ch = Channels();
  // Gathers the frames into state without ending a block, in the source's own sample type. The
  // caller gets the number of frames reached, or -1 if there were none, and the last read's result
  // through hr.
  QkAudioPeak_InitMinMaxArray(source, ch, state);
  *hr = m_source->Open();
  if (FAILED(*hr)) return -1;
  const DWORD align = m_source->GetFormat()->nBlockAlign;
  const LONG perRead = LONG(std::max<DWORD>(1, kBuildInBytes / align));
  std::vector<BYTE> in(size_t(perRead) * align);
  alignas(16) BYTE unused[QKPEAK_MAX_CHANNELS * 2 * 4];
  int64_t total = 0;
  LONG position = 0;
  while (total < frames) {
    const LONG want = LONG(std::min<int64_t>(perRead, frames - total));
    DWORD got = 0;
    *hr = m_source->Read(first + total, want, in.data(), want, &got);
    // A source that stops early is no error by itself: what was gathered up to here is still used.
    if (FAILED(*hr) || got == 0) break;
    LONG left = LONG(std::min<DWORD>(got, DWORD(want)));
    const void* p = in.data();
    total += left;
    kernel(unused, 0, kEndlessBlock, &p, &left, &position, ch, state);
  }
  m_source->Close();
  return total > 0 ? total : -1;
}

// Recomputes every record that the samples touch. In the first block, the frames before the
// samples come from the record kept by the previous call or from the source; in the last block,
// the frames after them come from the source. This way appending and overwriting both leave
// records for whole blocks where the source can supply the rest.
HRESULT CQkAudioPeak::AddSamples(const void* samples, int64_t first, LONG frames, QKSAMPLETYPE type) {
  Guard guard(this);
  if (frames == 0) return S_OK;
  if (!samples || frames < 0 || first < 0 || !m_source) return E_INVALIDARG;
  if (!m_memoryOnly && OpenPeakData() != S_OK) return E_UNEXPECTED;
  const LONG ch = Channels();
  if (!HeaderUsable()) return E_UNEXPECTED;
  const QKSAMPLETYPE source = SourceType();
  if (type == QKSAMPLETYPE_NONE) type = source;
  const QKSAMPLETYPE v = FileValueType();
  const int64_t B = m_header.blockFrames;
  // A block is one kernel block: its length in 1/16384 frames must fit the kernels' 32 bits.
  if (B > kEndlessBlock / QKPEAK_FRAME_UNITS) return E_FAIL;
  const LONG L = LONG(B * QKPEAK_FRAME_UNITS);
  const QkAudioPeakMinMaxFn kernel = QkAudioPeak_GetMinMaxFunction(v, type);
  if (!kernel) return E_UNEXPECTED;
  // This may be null; the source's frames around the samples are then left out of the records.
  const QkAudioPeakMinMaxFn sourceKernel = QkAudioPeak_GetMinMaxFunction(v, source);

  // With blocks of 256, first 300 and 500 frames, s0 is 256, e is 800 and e1 is 1024: three
  // records, starting with record 1.
  const int64_t s0 = first / B * B, e = first + frames, e1 = (e + B - 1) / B * B;
  const int64_t firstRecord = s0 / B;
  const DWORD recordBytes = DWORD(qk::peak::RecordBytes(m_header.channels, m_header.bitsPerValue));
  HRESULT readResult = S_OK, hr = S_OK;

  alignas(16) BYTE state[QKPEAK_MAX_CHANNELS * 16];
  alignas(16) BYTE other[QKPEAK_MAX_CHANNELS * 16];
  QkAudioPeak_InitMinMaxArray(type, ch, state);
  LONG position = 0;
  if (s0 < first) {
    // Continues a block that the previous call left open, without reading the source again. The
    // index counts channels too: a stereo call ending at frame 800 keeps 3 * 2 = 6, and a call
    // starting at 800 finds record 3 and the same 6.
    if (m_partialIndex >= 0 && m_partialType == v && m_partialChannels == DWORD(ch) &&
        m_partialIndex == firstRecord * ch) {
      if (FAILED(QkAudioPeak_PrimeMinMaxArray(type, ch, state, v, m_partial)))
        QkAudioPeak_InitMinMaxArray(type, ch, state);
    } else if (sourceKernel) {
      // The block's earlier frames from the source, gathered in the source's type.
      HRESULT read = S_OK;
      if (ScanSourceFrames(s0, first - s0, sourceKernel, other, &read) > 0) {
        if (type == source) {
          std::memcpy(state, other, sizeof state);
        } else if (QkAudioCopyFn copy = QkAudio_GetCopyFunction2(type, source)) {
          // One minimum and one maximum per channel are converted, hence ch * 2 values.
          copy(state, other, ch * 2, 1.0f);
        }
      }
      // Only success codes other than S_OK are passed on to the caller. After a failed read the
      // record is built from what there is.
      if (read > S_OK) readResult = read;
    }
    // Tells the kernel how much of the block has passed: 44 frames for first 300 and block start
    // 256, so the block ends after 212 more.
    position = LONG((first - s0) * QKPEAK_FRAME_UNITS);
  }

  // The touched records, written out a batch at a time; the last one stays in the batch for the
  // source's frames after the samples.
  std::vector<BYTE> batch(size_t(std::min<uint64_t>(kAddRecordsPerWrite, uint64_t((e1 - s0) / B))) * recordBytes);
  const uint64_t batchRecords = batch.size() / recordBytes;
  uint64_t inBatch = 0, flushed = 0;
  bool marked = false;
  // Writes the first n records of the batch; the caller moves flushed on afterwards. The times are
  // cleared once, just before the first write, and after an error later calls do nothing.
  auto flush = [&](uint64_t n) {
    if (m_memoryOnly || n == 0 || FAILED(hr)) return;
    if (!marked) {
      hr = MarkIncomplete();
      marked = true;
      if (FAILED(hr)) return;
    }
    if (!qk::peak::WriteAt(m_file, m_header.headerSize + uint64_t(firstRecord + flushed) * recordBytes, batch.data(),
                           DWORD(n * recordBytes)))
      hr = QK_E_FILEWRITE;
    // Records may go past the old end of the file, and IsValid compares against this size.
    m_fileSize = std::max<uint64_t>(m_fileSize, m_header.headerSize + (firstRecord + flushed + n) * recordBytes);
  };
  const void* p = samples;
  LONG left = frames;
  for (;;) {
    if (inBatch == batchRecords) {
      flush(inBatch);
      flushed += inBatch;
      inBatch = 0;
    }
    if (!kernel(batch.data(), LONG(inBatch) * ch, L, &p, &left, &position, ch, state)) break;
    ++inBatch;
  }
  if (e % B != 0) {
    // The unfinished last block: its record holds the values so far, and is kept for the next call.
    if (inBatch == batchRecords) {
      flush(inBatch);
      flushed += inBatch;
      inBatch = 0;
    }
    FinishBlock(kernel, batch.data() + inBatch * recordBytes, ch, state);
    ++inBatch;
    // Copied before the source's later frames are merged in. The next call brings those frames
    // itself, and extremes of the old ones would otherwise stay in the record.
    std::memcpy(m_partial, batch.data() + (inBatch - 1) * recordBytes, recordBytes);
    m_partialType = v;
    m_partialChannels = DWORD(ch);
    m_partialIndex = (e / B) * ch;
    const int64_t length = m_source->GetLength();
    if (e < length && sourceKernel) {
      HRESULT read = S_OK;
      // Stops at the block's end or the media's, whichever is first: from 800 with block end 1024
      // and length 900, 100 frames are read.
      if (ScanSourceFrames(e, std::min(e1, length) - e, sourceKernel, other, &read) > 0) {
        alignas(16) BYTE pairs[QKPEAK_MAX_CHANNELS * 2 * 2];
        FinishBlock(sourceKernel, pairs, ch, other);
        qk::peak::MergePairs(v, batch.data() + (inBatch - 1) * recordBytes, pairs, ch);
      }
      if (read > S_OK) readResult = read;
    }
  } else {
    // The samples end on a block boundary, so there is nothing for the next call to continue.
    m_partialIndex = -1;
  }

  if (!m_memoryOnly) {
    flush(inBatch);
    // The cache was computed from the old records, so it is dropped until Build fills it again.
    FreeCache();
    m_cacheFilled = false;
    m_changed = true;
    // The length only grows here; overwriting earlier frames leaves it alone.
    if (uint64_t(e) > m_header.mediaFrames) m_header.mediaFrames = uint64_t(e);
    if (SUCCEEDED(hr)) hr = CompleteHeader();
    CloseUnlessKept();
  }
  return FAILED(hr) ? hr : readResult;
}

// ---- length, header, info -----------------------------------------------------------------------

HRESULT CQkAudioPeak::SetLength(int64_t frames) {
  Guard guard(this);
  if (m_readOnly) return E_FAIL;
  if (frames < 0) return E_INVALIDARG;
  if (m_memoryOnly) {
    m_header.mediaFrames = uint64_t(frames);
    m_changed = true;
    return S_OK;
  }
  HRESULT hr = OpenPeakData();
  if (hr != S_OK) return hr;
  BeginFileAccess(TRUE);
  if (m_header.blockFrames == 0 || FileValueType() == QKSAMPLETYPE_NONE || m_header.headerSize < 64) {
    CloseUnlessKept();
    return E_UNEXPECTED;
  }
  // Windows refuses to shorten a file while a view of it is mapped.
  Unmap();
  // Worked out on a copy, so that a length whose file size cannot be computed leaves m_header
  // unchanged.
  tQKPEAKFILEHEADER h = m_header;
  h.mediaFrames = uint64_t(frames);
  uint64_t end = 0;
  if (!qk::peak::FileLength(h, &end)) return E_INVALIDARG;
  hr = MarkIncomplete();
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(end);
  if (SUCCEEDED(hr) && (!SetFilePointerEx(m_file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(m_file)))
    hr = QK_E_FILEWRITE;
  if (SUCCEEDED(hr)) {
    m_fileSize = end;
    m_header.mediaFrames = uint64_t(frames);
    m_changed = true;
    hr = CompleteHeader();
  }
  CloseUnlessKept();
  return hr;
}

HRESULT CQkAudioPeak::BeginFileAccess(BOOL) { return S_OK; }

// The reader is lent without a reference: the caller must not delete it or use it after the object
// is gone.
HRESULT CQkAudioPeak::GetReader(CQkAudioPeakStreamReader** reader) {
  if (!reader) return E_POINTER;
  *reader = m_source;
  return S_OK;
}

HRESULT CQkAudioPeak::GetHeader(void* buffer, DWORD size) {
  if (!buffer) return size ? E_POINTER : S_OK;
  Guard guard(this);
  // A buffer larger than the header is padded with zeros, and a smaller one gets the header's
  // first bytes.
  std::memset(buffer, 0, size);
  std::memcpy(buffer, &m_header, std::min<DWORD>(size, sizeof m_header));
  return S_OK;
}

HRESULT CQkAudioPeak::KeepOpen(BOOL keep, BOOL openNow) {
  Guard guard(this);
  m_keepOpen = keep != FALSE;
  // Opening takes precedence: with keep off and openNow on, the file stays open until the next
  // call that closes it.
  if (openNow) return OpenPeakData() == S_OK ? S_OK : QK_E_FILEOPEN;
  if (!keep) CloseFile();
  return S_OK;
}

HRESULT CQkAudioPeak::GetInfo(DWORD* sampleType, DWORD* blockFrames, DWORD* valueType, DWORD* cacheBlock,
                                   DWORD* cacheType) {
  Guard guard(this);
  if (sampleType) *sampleType = SourceType();
  if (blockFrames) *blockFrames = m_header.blockFrames;
  if (valueType) *valueType = FileValueType();
  // Build stores the adjusted length back into the request, so this is the block the cache really
  // uses.
  if (cacheBlock) *cacheBlock = m_cache ? DWORD(m_cacheBlockRequest) : 0;
  if (cacheType) *cacheType = m_cache ? QKSAMPLETYPE_S16 : 0;
  return S_OK;
}

HRESULT CQkAudioPeak::Reserved() { return E_NOTIMPL; }

HRESULT CQkAudioPeak::Flush() {
  Guard guard(this);
  const bool readOnly = m_readOnly;
  // OpenPeakData chooses the access by m_readOnly, so the file is closed and reopened for writing.
  // It is closed again before the flag returns, so that the next open is read-only.
  if (readOnly) {
    CloseFile();
    m_readOnly = false;
  }
  HRESULT hr = OpenPeakData();
  // Only a file this object wrote, or one still valid, gets the media's times: a stale file must
  // keep failing the time test.
  if (hr == S_OK && !m_memoryOnly && (m_changed || IsValid())) hr = CompleteHeader();
  if (readOnly) {
    CloseFile();
    m_readOnly = true;
  } else {
    CloseUnlessKept();
  }
  return hr;
}

// ---- renaming -----------------------------------------------------------------------------------

HRESULT CQkAudioPeak::HandleMediaRename(LPCWSTR newPath) {
  Guard guard(this);
  if (m_memoryOnly || !m_source) return E_FAIL;
  // An open handle could keep the file from being moved.
  CloseFile();
  HRESULT hr = ComputeName();
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  WCHAR old[MAX_PATH];
  PeakCopyCut(old, MAX_PATH, m_name);
  // The source must learn the new path first, because the new peak name is derived from the path
  // that it reports.
  hr = m_source->OnRename(newPath);
  if (FAILED(hr)) return hr;
  // A temporary file does not follow the media's name.
  if (m_temporary) return OpenPeakData() == S_OK ? S_OK : S_FALSE;
  WCHAR media[MAX_PATH], beside[MAX_PATH];
  MediaPath(media, 1);
  if (!qk::peak::NameBesideMedia(media, m_source->GetStreamIndex(), beside)) return E_FAIL;
  PeakCopyCut(m_name, MAX_PATH, beside);
  // With nothing to move, a peak file that already lies beside the renamed media is picked up if
  // there is one.
  if (!QkDoesFileExist(old, FALSE)) {
    hr = OpenPeakData();
  } else if (MoveFileExW(old, m_name, 0)) {
    hr = OpenPeakData();
  } else {
    hr = QK_E_FILEWRITE;
  }
  // Only a failure brings the old name back; S_FALSE keeps the new one, under which Build will
  // create the file.
  if (FAILED(hr)) PeakCopyCut(m_name, MAX_PATH, old);
  return hr;
}

// ---- exports ------------------------------------------------------------------------------------

namespace {
// S_FALSE from Init still hands the object out and tells the caller that the peaks have to be
// built. After a failure the caller's pointer stays null.
HRESULT Create(IQkAudioPeak** peak, bool memoryOnly, DWORD flags, CQkAudioPeakStreamReader* source, LPCWSTR mediaPath,
               LPCWSTR tempFolder, const WAVEFORMATEX* format, const void* data, int64_t frames, LONG fileBlock,
               LONG cacheBlock) {
  if (!peak) return E_POINTER;
  *peak = nullptr;
  auto* made = new (std::nothrow) CQkAudioPeak(flags, memoryOnly);
  if (!made) return E_OUTOFMEMORY;
  const HRESULT hr = made->Init(source, mediaPath, tempFolder, format, data, frames, fileBlock, cacheBlock);
  if (FAILED(hr)) {
    made->Release();
    return hr;
  }
  *peak = made;
  return hr;
}
}  // namespace

QK_API HRESULT QkAudioPeak_CreateInstance(IQkAudioPeak** peak, CQkAudioPeakStreamReader* source, LPCWSTR mediaPath,
                                          LPCWSTR tempFolder, LONG fileBlock, LONG cacheBlock, DWORD flags) {
  // An empty path in place of a null one makes Init choose the wave file reader, since null would
  // select the reader for samples in memory.
  return Create(peak, false, flags, source, source ? nullptr : (mediaPath ? mediaPath : u""), tempFolder, nullptr,
                nullptr, 0, fileBlock, cacheBlock);
}

QK_API HRESULT QkAudioPeak_CreateMemoryInstance(IQkAudioPeak** peak, CQkAudioPeakStreamReader* source,
                                                const WAVEFORMATEX* format, const void* data, int64_t frames,
                                                LONG block, DWORD flags) {
  // A format selects memory-only mode, while a source without one still works with a peak file
  // unless the flags say otherwise. The one block length serves both the records and the cache.
  return Create(peak, format != nullptr, flags, source, nullptr, nullptr, format, data, frames, block, block);
}

QK_API HRESULT QkAudioPeak_HandleMediaRename(IQkAudioPeak* peak, LPCWSTR newPath) {
  // The cast yields null both for a null pointer and for another implementation of the interface,
  // so one test covers the two.
  auto* object = dynamic_cast<CQkAudioPeak*>(peak);
  if (!object || !newPath) return E_INVALIDARG;
  return object->HandleMediaRename(newPath);
}

// The peak object's queries: min/max entries from the memory cache, the peak file or the samples,
// and samples converted to a type.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/dsp/qkaudiopeak_impl.h"
#include "base/qkneighbours.h"
#include "base/qkresult.h"

namespace {

// Bounds the frames still to come that ScanEntries passes to Read, so that the 64-bit rest fits a
// LONG.
constexpr LONG kQueryMaxRead = 0x10000000;
// Taken from the calling thread's stack in ResampledFromSamples and ReadConverted, so a thread
// that queries needs well over 96 KB free.
constexpr DWORD kQueryStackBytes = 98304;
// The most stored pairs one reducer call takes.
constexpr uint64_t kReducePiece = 1u << 30;

// QKSAMPLETYPE_NONE passes here because AskedType then turns it into 16-bit; callers test with
// this first and convert afterwards.
bool KnownValueType(DWORD type) {
  return type == QKSAMPLETYPE_NONE || type == QKSAMPLETYPE_S16 || type == QKSAMPLETYPE_F32 || type == QKSAMPLETYPE_S8;
}

QKSAMPLETYPE AskedType(DWORD type) { return type == QKSAMPLETYPE_NONE ? QKSAMPLETYPE_S16 : QKSAMPLETYPE(type); }

size_t StoredBytes(QKSAMPLETYPE type) { return size_t(qk::peak::ValueBytes(type)); }

// Reduces count stored pairs per channel (any number) to the entry at index of out.
void ReduceRange(QKSAMPLETYPE stored, QKSAMPLETYPE asked, LONG index, void* out, const BYTE* records, uint64_t count,
                 LONG channels) {
  // A record is one (minimum, maximum) pair per channel: 16-bit stereo takes 2 * 2 * 2 = 8 bytes.
  const size_t recordBytes = size_t(channels) * 2 * StoredBytes(stored);
  const uint64_t first = std::min(count, kReducePiece);
  // The first piece is written straight to out, which therefore needs no initial value. The
  // callers pass a count of at least 1.
  qk::peak::ReduceRecords(stored, asked, index, out, records, LONG(first), channels);
  // Four bytes per value is the widest asked type, float.
  alignas(16) BYTE pair[QKPEAK_MAX_CHANNELS * 2 * 4];
  for (uint64_t done = first; done < count;) {
    const uint64_t n = std::min(count - done, kReducePiece);
    qk::peak::ReduceRecords(stored, asked, 0, pair, records + done * recordBytes, LONG(n), channels);
    // index counts channel pairs, not entries: callers pass entry * channels, and the offset is
    // index pairs of two values each.
    qk::peak::MergePairs(asked, static_cast<BYTE*>(out) + size_t(index) * 2 * StoredBytes(asked), pair, channels);
    done += n;
  }
}

// Each value of count values widened in place into the pair (value, value), from the last on.
void ExpandToPairs(void* data, uint64_t count, size_t bytes) {
  // Value i moves to slots 2i and 2i + 1, which are never below i, so going from the last value
  // down overwrites only values already taken. The copy in v is needed for value 0, whose target
  // is its own place. The buffer must have room for 2 * count values.
  auto* p = static_cast<BYTE*>(data);
  for (uint64_t i = count; i-- > 0;) {
    BYTE v[8];
    std::memcpy(v, p + i * bytes, bytes);
    std::memcpy(p + 2 * i * bytes, v, bytes);
    std::memcpy(p + (2 * i + 1) * bytes, v, bytes);
  }
}

// Stored entries taken one for one (as many as asked and stored), converted to the asked type.
LONG OneForOne(QKSAMPLETYPE stored, QKSAMPLETYPE asked, void* out, const BYTE* in, uint64_t count, LONG channels) {
  const size_t recordBytes = size_t(channels) * 2 * StoredBytes(stored);
  // Reducing a single record leaves its values as they are, so each call does no more than convert
  // the type.
  for (uint64_t j = 0; j < count; ++j) ReduceRange(stored, asked, LONG(j) * channels, out, in + j * recordBytes, 1, channels);
  return LONG(count);
}

}  // namespace

namespace qk::peak {

LONG ReduceOnGrid(QKSAMPLETYPE storedType, QKSAMPLETYPE askedType, void* out, const void* stored, uint64_t count,
                  LONG channels, uint64_t a, uint64_t b, uint64_t phase, LONG maxOut) {
  // With a < b an output would be shorter than an input and some outputs would get no input of
  // their own, so that ratio yields nothing.
  if (count == 0 || maxOut < 1 || b == 0 || a < b || channels < 1) return 0;
  const size_t recordBytes = size_t(channels) * 2 * StoredBytes(storedType);
  const auto* in = static_cast<const BYTE*>(stored);
  // Output j takes the inputs up to floor((a - phase + j a) / b), the one whose end crosses its
  // own end included (the accumulator of the decimation kernels).
  const unsigned __int128 start = a - phase % a;
  // First input not yet used. Each output starts where the one before stopped, so an input that
  // crosses a boundary counts for the earlier output only.
  uint64_t from = 0;
  LONG j = 0;
  for (; j < maxOut && from < count; ++j) {
    // Worked through with a = 10, b = 4, phase 0: start is 10, so output 0 ends with input 10 / 4
    // = 2, output 1 with 20 / 4 = 5 and output 2 with 30 / 4 = 7. They take 3, 3 and 2 inputs. The
    // product j * a may pass 64 bits, hence the wide type.
    const unsigned __int128 last = (start + (unsigned __int128)j * a) / b;
    // The last output may get fewer inputs than its share when the stored pairs run out; it is
    // still written.
    const uint64_t to = last >= count ? count - 1 : std::max<uint64_t>(uint64_t(last), from);
    ReduceRange(storedType, askedType, j * channels, out, in + from * recordBytes, to - from + 1, channels);
    from = to + 1;
  }
  // Fewer than maxOut when the inputs were used up first.
  return j;
}

}  // namespace qk::peak

HRESULT CQkAudioPeak::GetMinMax(int64_t first, int64_t frames, void* out, LONG entries, DWORD* count) {
  return GetMinMaxEx(first, frames, QKSAMPLETYPE_S16, out, entries, count);
}

// Routes the query to the cheapest data whose blocks are no longer than an entry: the cache, then
// the peak file, then the samples. *count is cleared before the other checks, so a refused query
// reports no entries.
HRESULT CQkAudioPeak::GetMinMaxEx(int64_t first, int64_t frames, DWORD valueType, void* out, LONG entries,
                                       DWORD* count) {
  if (!count) return E_POINTER;
  *count = 0;
  if (!m_source) return E_FAIL;
  // Tested before out, so a query for no entries succeeds even with a null buffer; it also keeps
  // the division below from dividing by zero.
  if (entries == 0) return S_OK;
  if (!KnownValueType(valueType)) return E_UNEXPECTED;
  if (!out || entries < 0 || first < 0 || frames < 0) return E_INVALIDARG;
  const QKSAMPLETYPE v = AskedType(valueType);
  // Taken before the cache and header fields are looked at, since the choice of route depends on
  // them.
  Guard guard(this);
  // Rounded down, so the choice errs towards finer data: 1000 frames in 3 entries give 333, which
  // a block of 256 can serve and one of 512 cannot.
  const int64_t perEntry = frames / entries;
  if (m_cache && perEntry >= int64_t(m_cacheBlock)) return MinMaxFromCache(first, frames, v, out, entries, count);
  // A block of 0 means no header has been filled in, and the query goes to the samples.
  if (!m_memoryOnly && m_header.blockFrames > 0 && perEntry >= int64_t(m_header.blockFrames))
    return MinMaxFromFile(first, frames, v, out, entries, count);
  return MinMaxFromSamples(first, frames, v, out, entries, count);
}

HRESULT CQkAudioPeak::MinMaxFromCache(int64_t first, int64_t frames, QKSAMPLETYPE v, void* out, LONG entries,
                                      DWORD* count) {
  const int64_t C = m_cacheBlock, E = m_cacheEntries;
  // Both ends are rounded down to cache blocks. With C = 256, first = 100 and frames = 1000, f is
  // 0 and l is 1100 / 256 = 4, so entries 0 to 3 are used.
  int64_t f = first / C;
  const int64_t l = (first + frames) / C;
  int64_t n = l - f;
  if (n <= 0) return E_FAIL;
  // A query that starts in the block just past the end gets the last cache entry; one that starts
  // further on fails below.
  if (f == E) f = E - 1;
  int64_t k = entries;
  if (l > E) {
    const int64_t m = E - f;
    if (m <= 0) return E_FAIL;
    // When the range runs past the cache, the entry count shrinks in proportion, which keeps the
    // scale of the display. 100 entries over n = 400 with m = 300 left become 75.
    k = int64_t(std::trunc(double(m) * double(entries) / double(n)));
    n = m;
  }
  // No more entries than cache entries; ReduceOnGrid needs a >= b, here n >= k. Passing n and k as
  // the ratio spreads the inputs evenly: n = 10 and k = 4 give groups of 3, 3, 2 and 2.
  k = std::min(k, n);
  if (k < 1) return S_OK;
  const LONG ch = Channels();
  const auto* in = reinterpret_cast<const BYTE*>(m_cache + f * ch * 2);
  *count = DWORD(k == n ? OneForOne(QKSAMPLETYPE_S16, v, out, in, uint64_t(n), ch)
                        : qk::peak::ReduceOnGrid(QKSAMPLETYPE_S16, v, out, in, uint64_t(n), ch, uint64_t(n),
                                                 uint64_t(k), 0, LONG(k)));
  return S_OK;
}

HRESULT CQkAudioPeak::MinMaxFromFile(int64_t first, int64_t frames, QKSAMPLETYPE v, void* out, LONG entries,
                                     DWORD* count) {
  // A result of 1, nothing to open, is a failure here too, because the route was chosen on the
  // strength of the header.
  if (OpenPeakData() != S_OK) return E_FAIL;
  HRESULT hr = BeginFileAccess(FALSE);
  if (FAILED(hr)) return hr;
  if (m_header.mediaFrames == ~uint64_t(0)) {
    CloseUnlessKept();
    return S_FALSE;
  }
  // The code below divides by the block and the record size and fills arrays of fixed channel
  // count, so the header must be checked before its fields are used.
  if (!HeaderUsable()) {
    CloseUnlessKept();
    return E_FAIL;
  }
  const QKSAMPLETYPE stored = FileValueType();
  const LONG ch = Channels();
  const int64_t B = m_header.blockFrames;
  const uint64_t recordBytes = qk::peak::RecordBytes(m_header.channels, m_header.bitsPerValue);
  // Without a lock of its own the object maps the file; with one it reads the records in chunks
  // through the calling thread's scratch buffer.
  const bool mapped = !m_hasLock && Map();
  BYTE* scratch = nullptr;
  uint64_t chunkRecords = 0;
  if (!mapped) {
    DWORD size = 0;
    scratch = static_cast<BYTE*>(QkAudioPeak_GetThreadScratch(&size));
    // Whole records only; a scratch buffer smaller than one record cannot serve the query.
    chunkRecords = size / recordBytes;
    if (!scratch || chunkRecords == 0) {
      CloseUnlessKept();
      return E_OUTOFMEMORY;
    }
  }
  LONG finished = 0;
  for (LONG i = 0; i < entries; ++i) {
    // Both ends are computed afresh from i, so rounding does not add up and each entry's end is
    // the next one's start. 1000 frames from 0 in 3 entries with B = 100 give records 0 to 2, 3 to
    // 5 and 6 to 9.
    const int64_t a = (int64_t(std::trunc(double(i) * double(frames) / double(entries))) + first) / B;
    int64_t b = (int64_t(std::trunc(double(i + 1) * double(frames) / double(entries))) + first) / B;
    // The mapped view must not be read past its last record; an entry cut down to nothing ends the
    // loop.
    if (mapped) b = std::min<int64_t>(b, int64_t(m_viewRecords));
    if (b - a < 1) break;
    if (mapped) {
      ReduceRange(stored, v, i * ch, out, m_records + uint64_t(a) * recordBytes, uint64_t(b - a), ch);
      ++finished;
      continue;
    }
    // any: the entry in out holds at least one chunk. end: the file gave out, so no further entry
    // can be filled.
    bool any = false, end = false;
    uint64_t at = m_header.headerSize + uint64_t(a) * recordBytes, left = uint64_t(b - a);
    while (left > 0) {
      const uint64_t want = std::min(left, chunkRecords);
      DWORD got = 0;
      qk::peak::ReadAt(m_file, at, scratch, DWORD(want * recordBytes), &got);
      // A record cut off at the end of the file is dropped by the division.
      const uint64_t records = got / recordBytes;
      if (records == 0) {
        end = true;
        break;
      }
      // The first chunk writes the entry and later ones are merged into it; merging into an
      // unwritten entry would mix in whatever the host's buffer held.
      if (!any) {
        ReduceRange(stored, v, i * ch, out, scratch, records, ch);
      } else {
        alignas(16) BYTE pair[QKPEAK_MAX_CHANNELS * 2 * 4];
        ReduceRange(stored, v, 0, pair, scratch, records, ch);
        qk::peak::MergePairs(v, static_cast<BYTE*>(out) + size_t(i) * ch * 2 * StoredBytes(v), pair, ch);
      }
      any = true;
      left -= records;
      at += records * recordBytes;
      // A short read is taken as the end of the file. The entry still counts, made of the records
      // that were there.
      if (records < want) {
        end = true;
        break;
      }
    }
    if (any) ++finished;
    if (end) break;
  }
  *count = DWORD(finished);
  CloseUnlessKept();
  return hr;
}

// The kernel advances p, left and position itself and answers nonzero when a block is complete.
// Because state and position outlive each read, a block may span several reads. A block still
// unfinished at the end is not written or counted.
HRESULT CQkAudioPeak::ScanEntries(int64_t first, int64_t frames, LONG blockLength, QkAudioPeakMinMaxFn kernel,
                                  QKSAMPLETYPE stateType, QkAudioCopyFn convert, BYTE* buffer, LONG perRead,
                                  void* out, LONG entries, DWORD* count) {
  const LONG ch = Channels();
  alignas(16) BYTE state[QKPEAK_MAX_CHANNELS * 16];
  QkAudioPeak_InitMinMaxArray(stateType, ch, state);
  LONG position = 0, finished = 0;
  int64_t done = 0;
  HRESULT hr = S_OK;
  while (finished < entries && done < frames) {
    const LONG want = LONG(std::min<int64_t>(perRead, frames - done));
    DWORD got = 0;
    // The second argument is all that remains, the fourth what the buffer takes now.
    hr = m_source->Read(first + done, LONG(std::min<int64_t>(kQueryMaxRead, frames - done)), buffer, want, &got);
    if (FAILED(hr) || got == 0) break;
    // Held to what was asked for, so that the scan stays within the buffer.
    LONG left = LONG(std::min<DWORD>(got, DWORD(want)));
    done += left;
    // In place, so the buffer must hold perRead frames of the wider of the two types; the callers
    // size perRead for that.
    if (convert) convert(buffer, buffer, left * ch, 1.0f);
    const void* p = buffer;
    while (finished < entries && kernel(out, finished * ch, blockLength, &p, &left, &position, ch, state)) ++finished;
  }
  *count = DWORD(finished);
  // A read that succeeds with no frames leaves a success code, so the end of the data shows only
  // in the count.
  return hr;
}

HRESULT CQkAudioPeak::MinMaxFromSamples(int64_t first, int64_t frames, QKSAMPLETYPE v, void* out, LONG entries,
                                        DWORD* count) {
  if (frames <= 0 || entries <= 0) return E_INVALIDARG;
  const LONG ch = Channels();
  // The kernel's state array is sized for QKPEAK_MAX_CHANNELS.
  if (ch < 1 || ch > QKPEAK_MAX_CHANNELS) return E_FAIL;
  LONG blockLength = 0;
  if (!qk::peak::BlockLength(frames, entries, &blockLength)) return E_FAIL;
  const QKSAMPLETYPE source = SourceType();
  QKSAMPLETYPE scanned = source;
  // These types are scanned as a counterpart of the same width. The conversion in place therefore
  // does not grow the data, and perRead can be counted in source frames.
  switch (source) {
    case QKSAMPLETYPE_S8: scanned = QKSAMPLETYPE_U8; break;
    case QKSAMPLETYPE_S16BE: scanned = QKSAMPLETYPE_S16; break;
    case QKSAMPLETYPE_S24BE: scanned = QKSAMPLETYPE_S24; break;
    case QKSAMPLETYPE_S32BE: scanned = QKSAMPLETYPE_S32; break;
    default: break;
  }
  QkAudioCopyFn convert = nullptr;
  if (scanned != source && !(convert = QkAudio_GetCopyFunction2(scanned, source))) return E_UNEXPECTED;
  const QkAudioPeakMinMaxFn kernel = QkAudioPeak_GetMinMaxFunction(v, scanned);
  if (!kernel) return E_UNEXPECTED;
  DWORD size = 0;
  auto* scratch = static_cast<BYTE*>(QkAudioPeak_GetThreadScratch(&size));
  const DWORD align = m_source->GetFormat()->nBlockAlign;
  const LONG perRead = align ? LONG(size / align) : 0;
  if (!scratch || perRead < 1) return E_OUTOFMEMORY;
  // Opened after the checks above, so their early returns need no Close.
  HRESULT hr = m_source->Open();
  if (FAILED(hr)) return hr;
  // Here the count is the number of frames, not of entries: 50 frames asked for as 200 entries
  // give 50.
  if (frames <= entries) {
    // At most one frame per entry: every frame is an entry of its own.
    const size_t pairBytes = 2 * StoredBytes(v) * size_t(ch);
    int64_t done = 0;
    while (done < frames) {
      const LONG want = LONG(std::min<int64_t>(perRead, frames - done));
      DWORD got = 0;
      hr = m_source->Read(first + done, want, scratch, want, &got);
      if (FAILED(hr) || got == 0) break;
      got = std::min<DWORD>(got, DWORD(want));
      if (convert) convert(scratch, scratch, LONG(got) * ch, 1.0f);
      qk::peak::SamplesToPairs(v, static_cast<BYTE*>(out) + size_t(done) * pairBytes, scanned, scratch,
                               LONG(got) * ch);
      done += got;
    }
    *count = DWORD(done);
  } else {
    hr = ScanEntries(first, frames, blockLength, kernel, scanned, convert, scratch, perRead, out, entries, count);
  }
  m_source->Close();
  return hr;
}

HRESULT CQkAudioPeak::GetMinMaxResampled(int64_t first, int64_t perEntry, DWORD valueType, void* out,
                                              LONG entries, DWORD* count) {
  if (!count) return E_POINTER;
  *count = 0;
  if (entries == 0) return S_OK;
  if (perEntry <= 0 || entries < 0 || first < 0 || !out) return E_INVALIDARG;
  if (!m_source) return E_FAIL;
  if (!KnownValueType(valueType)) return E_UNEXPECTED;
  const QKSAMPLETYPE v = AskedType(valueType);
  Guard guard(this);
  // Down to the grid: frame 1000 with 300 frames per entry gives 900. Entries thus keep the same
  // borders while a display scrolls.
  const int64_t aligned = first - first % perEntry;
  if (m_cache && perEntry >= int64_t(m_cacheBlock)) {
    // The result is not passed on: a range beyond the cache comes back as S_OK with a count of 0.
    DecimateStored(QKSAMPLETYPE_S16, m_cache, m_cacheBlock, m_cacheEntries, v, first, perEntry, out, entries, count);
    return S_OK;
  }
  if (!m_memoryOnly && m_header.blockFrames > 0 && perEntry >= int64_t(m_header.blockFrames)) {
    HRESULT hr = OpenPeakData();
    // Unlike GetMinMaxEx, this passes on the 1 of a missing peak file.
    if (hr != S_OK) return hr;
    hr = BeginFileAccess(FALSE);
    if (FAILED(hr)) return hr;
    if (m_header.mediaFrames == ~uint64_t(0)) {
      CloseUnlessKept();
      return S_FALSE;
    }
    // Mapped with a lock of its own as well: every operation holds that lock, so the view is this
    // call's alone.
    if (Map())
      hr = DecimateStored(FileValueType(), m_records, m_header.blockFrames, m_viewRecords, v, aligned, perEntry, out,
                          entries, count);
    // Only after the records have been reduced, as this may unmap the view they are read from.
    CloseUnlessKept();
    return hr;
  }
  return ResampledFromSamples(aligned, perEntry, v, out, entries, count);
}

HRESULT CQkAudioPeak::DecimateStored(QKSAMPLETYPE stored, const void* records, uint64_t block, uint64_t storedCount,
                                     QKSAMPLETYPE v, int64_t first, int64_t perEntry, void* out, LONG entries,
                                     DWORD* count) {
  using U = unsigned __int128;
  const uint64_t s = uint64_t(first), p = uint64_t(perEntry), B = block, N = storedCount;
  uint64_t k = uint64_t(entries);
  const uint64_t f = s / B;
  // One past the last stored entry touched, rounded up. With s = 0, p = 1000, k = 4 and B = 256 it
  // is (4000 - 1 + 256) / 256 = 16. The product k * p may exceed 64 bits.
  const U l = (U(k) * p - 1 + B + s) / B;
  if (l < f) return E_INVALIDARG;
  U n = l - f;
  if (l > N) {
    // f < N also guarantees that s lies below B * N, so the subtraction that follows cannot wrap.
    if (n == 0 || f >= N) return E_INVALIDARG;
    const U frames = U(B) * N - s;
    // Entries that the remaining frames can begin, the last perhaps in part: 2560 frames at 1000
    // per entry give 3.
    const U kk = (frames + p - 1) / p;
    if (kk < 1) return S_FALSE;
    k = uint64_t(std::min<U>(kk, k));
  }
  const uint64_t inputs = uint64_t(std::min<U>(n, N - f));
  if (inputs == 0) return S_FALSE;
  const LONG ch = Channels();
  const auto* in = static_cast<const BYTE*>(records) + f * size_t(ch) * 2 * StoredBytes(stored);
  LONG written;
  if (n == k) {
    written = OneForOne(stored, v, out, in, inputs, ch);
  } else if (p <= 0xFFFFFFFFu) {
    // The exact ratio in frames. The phase is where stored entry f starts within its grid cell: f
    // = 3, B = 256 and p = 300 give 768 % 300 = 168, so the first output ends 132 frames into that
    // entry.
    written = qk::peak::ReduceOnGrid(stored, v, out, in, inputs, ch, p, B, uint64_t((U(f) * B) % p), LONG(k));
  } else {
    const uint64_t phase = uint64_t((U(n) * f) % k);
    written = qk::peak::ReduceOnGrid(stored, v, out, in, inputs, ch, uint64_t(n), k, phase, LONG(k));
  }
  *count = DWORD(written);
  return S_OK;
}

HRESULT CQkAudioPeak::ResampledFromSamples(int64_t first, int64_t perEntry, QKSAMPLETYPE v, void* out, LONG entries,
                                           DWORD* count) {
  if (perEntry <= 0 || entries < 0) return E_INVALIDARG;
  LONG blockLength = 0;
  // The limit on perEntry is tested first, so that the product with entries, both then within 31
  // bits or so, cannot overflow.
  if (perEntry > 0x7FFFFFFF / QKPEAK_FRAME_UNITS + 1 || !qk::peak::BlockLength(perEntry * entries, entries, &blockLength))
    return E_FAIL;
  const LONG ch = Channels();
  if (ch < 1 || ch > QKPEAK_MAX_CHANNELS) return E_FAIL;
  const QKSAMPLETYPE source = SourceType();
  QKSAMPLETYPE stateType = source;
  QkAudioCopyFn convert = nullptr;
  QkAudioPeakMinMaxFn kernel = QkAudioPeak_GetMinMaxFunction(v, source);
  const DWORD align = m_source->GetFormat()->nBlockAlign;
  DWORD frameBytes = align;
  // No kernel reads this source type directly, so the samples are converted to the asked type and
  // scanned as that. One frame per entry needs no kernel at all.
  if (!kernel && perEntry != 1) {
    convert = QkAudio_GetCopyFunction2(v, source);
    kernel = QkAudioPeak_GetMinMaxFunction(v, v);
    stateType = v;
    if (!convert || !kernel) return E_INVALIDARG;
    // The wider frame counts, since the conversion is in place: 8-bit stereo to float grows from 2
    // to 8 bytes a frame, so a read takes 98304 / 8 = 12288 frames.
    frameBytes = std::max<DWORD>(align, DWORD(ch) * DWORD(StoredBytes(v)));
  }
  HRESULT hr = m_source->Open();
  if (FAILED(hr)) return hr;
  // With one frame per entry the minimum and maximum are both the sample. The samples fill the
  // first half of out and are then spread into pairs.
  if (perEntry == 1) {
    hr = ReadConverted(first, v, out, entries, count);
    m_source->Close();
    ExpandToPairs(out, uint64_t(*count) * ch, StoredBytes(v));
    return hr;
  }
  alignas(16) BYTE buffer[kQueryStackBytes];
  const LONG perRead = frameBytes ? LONG(kQueryStackBytes / frameBytes) : 0;
  if (perRead < 1) {
    m_source->Close();
    return E_FAIL;
  }
  hr = ScanEntries(first, perEntry * entries, blockLength, kernel, stateType, convert, buffer, perRead, out, entries,
                   count);
  m_source->Close();
  return hr;
}

HRESULT CQkAudioPeak::ReadSamples(int64_t first, DWORD sampleType, void* out, LONG frames, DWORD* count) {
  if (!count) return E_POINTER;
  *count = 0;
  if (!m_source) return E_INVALIDARG;
  if (frames == 0) return S_OK;
  if (frames < 0 || !out) return E_INVALIDARG;
  Guard guard(this);
  // ReadConverted expects an open source; opening and closing it is left to its callers.
  HRESULT hr = m_source->Open();
  if (FAILED(hr)) return hr;
  hr = ReadConverted(first, QKSAMPLETYPE(sampleType), out, frames, count);
  m_source->Close();
  return hr;
}

// Tries the cheapest way first: a plain read when the types agree, then the source's own
// conversion, then a read followed by a copy function.
HRESULT CQkAudioPeak::ReadConverted(int64_t first, QKSAMPLETYPE type, void* out, LONG frames, DWORD* count) {
  *count = 0;
  if (!m_source) return E_INVALIDARG;
  const WAVEFORMATEX* wfx = m_source->GetFormat();
  const QKSAMPLETYPE source = SourceType();
  if (type == source) return m_source->Read(first, frames, out, frames, count);
  const WORD tag = QkAudio_FormatTagFromSampleType(type);
  const DWORD bits = QkAudio_BitsFromSampleType(type);
  if (tag == 0 || bits == 0 || !wfx->nBlockAlign) return E_INVALIDARG;
  WAVEFORMATEX wanted{};
  wanted.wFormatTag = tag;
  wanted.nChannels = wfx->nChannels;
  wanted.nSamplesPerSec = wfx->nSamplesPerSec;
  wanted.wBitsPerSample = WORD(bits);
  wanted.nBlockAlign = WORD(bits / 8 * wfx->nChannels);
  wanted.nAvgBytesPerSec = wanted.nBlockAlign * wfx->nSamplesPerSec;
  HRESULT hr = m_source->ReadConverted(first, frames, out, frames, count, &wanted);
  // Only E_NOTIMPL leads on to the conversion here; any other result, failures included, is final.
  if (hr != E_NOTIMPL) return hr;
  *count = 0;
  const QkAudioCopyFn copy = QkAudio_GetCopyFunction2(type, source);
  if (!copy) return E_INVALIDARG;
  const LONG ch = wfx->nChannels;
  const DWORD outFrame = wanted.nBlockAlign, inFrame = wfx->nBlockAlign;
  // out has room for frames of the asked type only, so wider source frames cannot be read into it.
  // Float stereo to 16-bit, for example, reads 8 bytes a frame and keeps 4.
  if (outFrame < inFrame) {
    // Narrowing: through a buffer on the stack, a part at a time.
    alignas(16) BYTE buffer[kQueryStackBytes];
    const LONG perRead = LONG(std::min<uint64_t>(uint64_t(inFrame) * uint64_t(frames), kQueryStackBytes) / inFrame);
    if (perRead < 1) return E_FAIL;
    int64_t done = 0;
    while (done < frames) {
      const LONG want = LONG(std::min<int64_t>(perRead, frames - done));
      DWORD got = 0;
      hr = m_source->Read(first + done, want, buffer, want, &got);
      if (FAILED(hr) || got == 0) break;  // nothing delivered: the data ends here
      got = std::min<DWORD>(got, DWORD(want));
      copy(static_cast<BYTE*>(out) + size_t(done) * outFrame, buffer, LONG(got) * ch, 1.0f);
      done += got;
    }
    *count = DWORD(done);
    return hr;
  }
  // The source frames are no wider than the asked ones, so they fit in out and are converted where
  // they lie.
  hr = m_source->Read(first, frames, out, frames, count);
  if (SUCCEEDED(hr) && *count) copy(out, out, LONG(*count) * ch, 1.0f);
  return hr;
}

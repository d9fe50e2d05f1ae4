// The archive class: extracting entries into a folder (all of them, those matching a pattern, a
// run by index), the size and space queries before extracting, and validating stored data. The
// data of a multi-volume archive is read across its volume files.
#include <zlib.h>

#include <climits>

#include "base/qkfileops.h"
#include "base/qkpath.h"
#include "base/qktextutil.h"
#include "data/qkarchive.h"
#include "data/qkarchive_internal.h"
#include "data/qkarchivepath.h"

using namespace qkarc;

namespace {

// ExtractOne reads at most kCopyChunk bytes at a time into a buffer of this size, so it must never
// be smaller than kCopyChunk.
constexpr DWORD kInflateIn = 262148;
constexpr DWORD kInflateOut = 288358;  // 110 % of a chunk

// Attributes an extracted file may take from its entry.
constexpr DWORD kFileAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Failures that concern one entry only: its data is damaged or its name leads outside the
// destination. The others end a walk.
bool IsEntryFault(HRESULT hr) { return hr == QK_E_BADFORMAT || hr == QK_E_BADFILENAME; }

// The folder with a final '\', for the disk-space query.
bool FolderWithSlash(LPCWSTR folder, LPWSTR out) {
  // Either separator counts as final, so "C:/out/" stays as it is and "C:\out" gets a '\'. Callers
  // treat a false answer like a folder that can't be used.
  const size_t n = qkwcslen(folder);
  const bool slash = n && (folder[n - 1] == u'\\' || folder[n - 1] == u'/');
  return Concat(out, MAX_PATH, folder, slash ? u"" : u"\\");
}

}  // namespace

// Reads the entries' bytes by their logical position: the part before the directory offset from
// the archive file behind the stub, the rest from volumes 2, 3, ... of a multi-volume archive.
class CArchive2::DataReader {
 public:
  explicit DataReader(CArchive2* archive) : a_(archive) {}
  // Closes only the volume this reader opened. The handle of the archive file belongs to the
  // CArchive2 and stays open for the next entry.
  ~DataReader() {
    if (volume_ != INVALID_HANDLE_VALUE) CloseHandle(volume_);
  }
  // A copy would share volume_, and both destructors would close the same handle.
  DataReader(const DataReader&) = delete;
  DataReader& operator=(const DataReader&) = delete;

  // Turns a logical position into a file and an offset in it. With directoryOffset 1000 and
  // volumes 2 and 3 of 600 and 400 bytes, position 1700 gives rest 700; volume 2 is passed,
  // leaving 100, so reading starts at byte 100 of volume 3 with left_ = 300.
  HRESULT Seek(LONGLONG position) {
    const LONGLONG first = a_->m_end.directoryOffset;
    if (position < 0) return QK_E_FILEREAD;
    if (position < first) {
      k_ = 1;
      // Reads from the archive file stop at the directory, so that its records are never handed
      // out as entry data.
      left_ = first - position;
      // Logical positions don't count the stub, so its size is added here; positions in the
      // volumes need no such shift.
      return SeekFile(a_->m_archive, a_->m_stubSize + position) ? S_OK : QK_E_FILEREAD;
    }
    if (a_->m_volumeCount < 2) return QK_E_FILEREAD;  // data can't lie in or behind the directory
    LONGLONG rest = position - first;
    for (DWORD k = 2; k <= a_->m_volumeCount; ++k) {
      HRESULT hr = OpenVolume(k, u"ExtractCentralDirectoryFile", QKARCHIVE_ERR_VOLUMEMISSING);
      if (FAILED(hr)) return hr;
      const LONGLONG size = FileSize(volume_);
      if (rest < size) {
        left_ = size - rest;
        return SeekFile(volume_, rest) ? S_OK : QK_E_FILEREAD;
      }
      // A negative size must not make rest grow, so such a volume counts as empty.
      rest -= std::max<LONGLONG>(size, 0);
    }
    return QK_E_FILEREAD;
  }

  // Up to count bytes; none at the end of the last volume.
  HRESULT Read(BYTE* buffer, DWORD count, DWORD* got) {
    *got = 0;
    // Moves on when the current part is used up. This is a loop and not a single step because the
    // next volume may be empty.
    while (left_ <= 0) {
      if (k_ < 2 ? a_->m_volumeCount < 2 : k_ >= a_->m_volumeCount) return S_OK;
      HRESULT hr = OpenVolume(k_ + 1, nullptr, QKARCHIVE_ERR_OPEN);
      if (FAILED(hr)) return hr;
      left_ = FileSize(volume_);
    }
    HANDLE file = k_ < 2 ? a_->m_archive : volume_;
    // One read never crosses from one volume to the next: asked for 1000 bytes with 300 left in
    // this one, it gives 300, and the next call opens the volume after it. Callers therefore have
    // to loop until they have what they need.
    const DWORD want = DWORD(std::min<LONGLONG>(count, left_));
    // left_ promised more bytes, so an empty read is a failure here and not the end of the data.
    if (!ReadFile(file, buffer, want, got, nullptr) || *got == 0) return QK_E_FILEREAD;
    left_ -= *got;
    return S_OK;
  }

 private:
  // Makes volume k the current one in place of the volume open before. A failure is reported here,
  // with the path, so callers needn't report it again; k_ changes only on success.
  HRESULT OpenVolume(DWORD k, LPCWSTR label, DWORD error) {
    if (volume_ != INVALID_HANDLE_VALUE) CloseHandle(volume_);
    // Reset at once, so that the destructor doesn't close the old handle a second time when
    // opening the next volume fails.
    volume_ = INVALID_HANDLE_VALUE;
    WCHAR path[MAX_PATH] = {};
    if (a_->VolumePath(int(k), path)) volume_ = OpenForReading(path, 0);
    if (volume_ == INVALID_HANDLE_VALUE) {
      a_->ReportError(error, label ? label : u"ExtractCentralDirectoryFile", path);
      return QK_E_BADFILENAME;
    }
    k_ = k;
    return S_OK;
  }

  CArchive2* a_;
  HANDLE volume_ = INVALID_HANDLE_VALUE;
  // Number of the part being read; from 2 on, volume_ is the file it stands for.
  DWORD k_ = 1;  // 1: the archive file
  // Bytes still to be read from the current part, not from the entry. The caller keeps count of
  // the entry's own bytes.
  LONGLONG left_ = 0;
};

namespace {

// Checks that a record can describe its data before any of it is read.
bool RecordIsSound(const QkArchiveDirRecord& d) {
  // The upper limit on localOffset leaves room for the header and name lengths that DataPosition
  // adds to it, so this check has to come before that sum.
  if (d.storedSize < 0 || d.size < 0 || d.localOffset < 0 || d.localOffset > LLONG_MAX / 4 ||
      d.storedSize > LLONG_MAX / 4)
    return false;
  if (d.method == QKARCHIVE_METHOD_STORE) return d.storedSize == d.size;
  // Deflate can't expand its input more than about 1032 times.
  if (d.method == QKARCHIVE_METHOD_DEFLATE) return d.size / 1040 <= d.storedSize;
  // Other methods pass. ExtractOne has turned them away by then, and ValidateOne needs only the
  // stored bytes, which it never decodes.
  return true;
}

// Logical position of the first data byte: the local header and two texts of two-byte characters
// come before it. With localOffset 500 and lengths 10 and 4 that is 500 + the header size + 28.
// The lengths come from the directory record; the local header isn't read.
LONGLONG DataPosition(const QkArchiveDirRecord& d) {
  return d.localOffset + LONGLONG(sizeof(QkArchiveLocalHeader)) + 2 * (LONGLONG(d.nameLength) + d.secondLength);
}

}  // namespace

// ---- queries ------------------------------------------------------------------------------------

// Calls visit(entry) for the entries matching the pattern (an exact one: the first match only),
// or, without pattern, for count entries from the index on. S_FALSE when none was visited, a
// failure of visit when it answered one (fatal), else S_OK.
template <typename F>
HRESULT CArchive2::ForMatches(LPCWSTR pattern, int index, int count, F visit) {
  // An index outside the directory isn't an error, just a walk that visits nothing.
  if (!pattern && (index < 0 || DWORD(index) >= m_end.entries)) return S_FALSE;
  const bool exact = pattern && qk::IsExactArchivePattern(pattern);
  // The end of the run, exclusive: index 3 with count 2 gives 5, so entries 3 and 4 are visited. A
  // count below 1 is taken as 1, and the sum is made in 64 bits so that it can't overflow an int.
  const LONGLONG last = pattern ? LLONG_MAX : LONGLONG(index) + std::max(count, 1);
  QkArchiveDirEntry e;
  bool any = false;
  LONGLONG i = 0;
  HRESULT hr = FindFirstCentralDirectory(&e);
  for (; hr == S_OK && i < last; hr = FindNextCentralDirectory(&e), ++i) {
    // Without a pattern the walk still starts at the first entry and passes over those before the
    // index, so i has to count skipped entries too.
    if (pattern ? !qk::ArchivePatternMatches(pattern, e.name) : i < index) continue;
    any = true;
    // Only a failure of visit gets out of here. Other success codes are lost, as the next find
    // overwrites hr or the last line replaces it.
    hr = visit(e);
    if (FAILED(hr)) return hr;
    if (exact) break;
  }
  // A directory that can't be read to the end is a failure even when entries were visited before.
  if (FAILED(hr)) return hr;
  return any ? S_OK : S_FALSE;
}

// Sums the unpacked sizes. When nothing matches, the size is 0 and the result S_FALSE, which is a
// success code, so callers testing with FAILED go on.
HRESULT CArchive2::SizeOfMatches(LPCWSTR pattern, int index, int count, LONGLONG* size) {
  *size = 0;
  return ForMatches(pattern, index, count, [&](const QkArchiveDirEntry& e) {
    // Sizes come from the archive and may be absurd. Negative ones are left out, and a sum that
    // would overflow stays at LLONG_MAX, which then simply asks for more space than there is.
    if (e.record.size > 0) *size = e.record.size > LLONG_MAX - *size ? LLONG_MAX : *size + e.record.size;
    return S_OK;
  });
}

LONG CArchive2::GetSizeExtractAll(LONGLONG* size) {
  if (!IsOpen() || !m_loaded || m_mode == QKARCHIVE_MODE_CREATE) {
    ReportError(QKARCHIVE_ERR_NOTALLOWED, u"GetSizeExtractAll");
    return E_FAIL;
  }
  if (!size) return E_INVALIDARG;
  *size = 0;
  if (m_end.entries == 0) return S_OK;
  QkArchiveDirEntry e;
  // The total is already known, but it's given only if the directory can be read at least up to
  // its first entry.
  if (FindFirstCentralDirectory(&e) != S_OK) return S_FALSE;
  *size = m_totalSize;
  return S_OK;
}

LONG CArchive2::GetSizeExtractEntry(LPCWSTR pattern, LONGLONG* size, DWORD) {
  if (!size) return E_INVALIDARG;
  *size = 0;
  if (!IsOpen() || !m_loaded) return E_FAIL;
  HRESULT hr = CheckPattern(pattern);
  return FAILED(hr) ? hr : SizeOfMatches(pattern, 0, 0, size);
}

LONG CArchive2::GetSizeExtractEntry(int index, int* count, LONGLONG* size, DWORD) {
  if (!size) return E_INVALIDARG;
  *size = 0;
  if (!IsOpen() || !m_loaded) return E_FAIL;
  // count is only read: a null pointer means one entry, and so does a value below 1, by way of
  // ForMatches.
  return SizeOfMatches(nullptr, index, count ? *count : 1, size);
}

// Here 0 means enough space, a negative value a failure, and a positive one too little space;
// ExtractAll turns the last into QK_E_DISKFULL. The folder must exist already.
LONG CArchive2::IsSpaceForExtractAll(LPCWSTR folder, DWORD) {
  static const WCHAR kLabel[] = u"IsSpaceForExtractAll";
  if (!IsOpen() || !m_loaded) return E_FAIL;
  WCHAR slash[MAX_PATH];
  if (!folder || !QkIsFolder(folder) || !FolderWithSlash(folder, slash)) {
    WCHAR root[MAX_PATH] = {};
    if (folder) QkGetRootPathFromFilePath(folder, root, MAX_PATH);
    ReportError(QKARCHIVE_ERR_SPACE, kLabel, root);
    return QK_E_BADFILENAME;
  }
  return SpaceShort(ULONGLONG(m_totalSize), slash, nullptr);
}

LONG CArchive2::IsSpaceForExtractEntry(LPCWSTR pattern, LPCWSTR folder, DWORD) {
  static const WCHAR kLabel[] = u"IsSpaceForExtractEntry";
  if (!IsOpen() || !m_loaded) return E_FAIL;
  WCHAR slash[MAX_PATH];
  if (!folder || !QkIsFolder(folder) || !FolderWithSlash(folder, slash)) {
    ReportError(QKARCHIVE_ERR_INVALIDARG, kLabel);
    return E_INVALIDARG;
  }
  HRESULT hr = CheckPattern(pattern);
  if (FAILED(hr)) return hr;
  LONGLONG size = 0;
  // A pattern without a match asks for 0 bytes and isn't refused here. ExtractEntry finds that out
  // in its own walk and answers S_FALSE.
  hr = SizeOfMatches(pattern, 0, 0, &size);
  return FAILED(hr) ? hr : SpaceShort(ULONGLONG(size), slash, nullptr);
}

LONG CArchive2::IsSpaceForExtractEntry(int index, int* count, LPCWSTR folder, DWORD) {
  static const WCHAR kLabel[] = u"IsSpaceForExtractEntry";
  if (!IsOpen() || !m_loaded) return E_FAIL;
  WCHAR slash[MAX_PATH];
  if (!folder || !QkIsFolder(folder) || !FolderWithSlash(folder, slash)) {
    ReportError(QKARCHIVE_ERR_INVALIDARG, kLabel);
    return E_INVALIDARG;
  }
  LONGLONG size = 0;
  HRESULT hr = SizeOfMatches(nullptr, index, count ? *count : 1, &size);
  return FAILED(hr) ? hr : SpaceShort(ULONGLONG(size), slash, nullptr);
}

// ---- extracting ---------------------------------------------------------------------------------

// Every volume of a multi-volume archive must be there before anything is extracted.
HRESULT CArchive2::CheckVolumes(LPCWSTR label) {
  // Volume 1 is the archive file itself, which is open already, so an archive without further
  // volumes passes at once.
  for (DWORD k = 2; k <= m_volumeCount; ++k) {
    WCHAR volume[MAX_PATH] = {};
    if (!VolumePath(int(k), volume) || !QkDoesFileExist(volume, FALSE)) {
      ReportError(QKARCHIVE_ERR_VOLUMEMISSING, label, volume);
      return QK_E_BADFORMAT;
    }
  }
  return S_OK;
}

// Extracts one entry in a fixed order: name and record are checked, the user is asked, the data
// goes to a pending file, sizes and CRC-32 values are compared, and only then is the file
// committed. Besides S_OK and failures it may return the user's answer; the callers take one that
// isn't negative as "skip this entry and go on".
HRESULT CArchive2::ExtractOne(const QkArchiveDirEntry& e, LPCWSTR folder) {
  const QkArchiveDirRecord& d = e.record;
  const bool flat = (m_extractFlags & QKARCHIVE_EXTRACT_NOFOLDERS) != 0;
  LPCWSTR label = d.method == QKARCHIVE_METHOD_STORE ? u"ExtractInternalNoCompression" : u"ExtractInternalZipCompression";
  WCHAR target[MAX_PATH];
  if (d.attributes & FILE_ATTRIBUTE_DIRECTORY) {
    // Without folders each file goes straight into the destination, so a folder entry has nothing
    // to do.
    if (flat) return S_OK;
    if (FAILED(qk::JoinEntryPath(folder, e.name, target, MAX_PATH))) {
      ReportError(QKARCHIVE_ERR_INVALIDARG, label, e.name);
      return QK_E_BADFILENAME;
    }
    const HRESULT hr = qk::MakeFolderBeneath(folder, e.name);
    if (hr == QK_E_BADFILENAME) ReportError(QKARCHIVE_ERR_INVALIDARG, label, e.name);
    if (FAILED(hr) && hr != QK_E_BADFILENAME) ReportError(QKARCHIVE_ERR_CREATE, label, target);
    // QK_E_BADFILENAME keeps its code because it concerns this entry only and lets the walk go on.
    // Other failures become QK_E_FILECREATE, which ends it.
    return hr == S_OK || hr == QK_E_BADFILENAME ? hr : QK_E_FILECREATE;
  }
  // The target must stay below the folder: no root, drive, stream or ".." part, and no symbolic
  // link below the folder on its way.
  LPCWSTR name = flat ? NamePart(e.name) : e.name;
  // In a flat extraction, entries from different folders can get the same target; the later one
  // then finds the earlier one's file there and is handled as a replacement.
  if (FAILED(qk::JoinEntryPath(folder, name, target, MAX_PATH))) {
    ReportError(QKARCHIVE_ERR_INVALIDARG, label, e.name);
    return QK_E_BADFILENAME;
  }
  // E_NOTIMPL isn't an entry fault, so an unknown method ends the whole walk.
  if (d.method != QKARCHIVE_METHOD_STORE && d.method != QKARCHIVE_METHOD_DEFLATE) return E_NOTIMPL;
  if (!RecordIsSound(d)) {
    ReportError(QKARCHIVE_ERR_CRC, label, e.name);
    return QK_E_BADFORMAT;
  }
  const DWORD existing = qk::AttributesBeneath(folder, name);
  // With no progress object, or with QKARCHIVE_EXTRACT_NOASK, an existing file is replaced without
  // a question, even a read-only one.
  if (existing != INVALID_FILE_ATTRIBUTES && m_progress && !(m_extractFlags & QKARCHIVE_EXTRACT_NOASK)) {
    const bool readOnly = (existing & FILE_ATTRIBUTE_READONLY) != 0;
    const LONG answer = AskQuestion(readOnly ? QKARCHIVE_NOTIFY_ASKREADONLY : QKARCHIVE_NOTIFY_ASKREPLACE, target);
    // An answer of 0 counts as consent. Asking comes before the pending file is created, so a
    // refusal leaves the folder untouched.
    if (answer != QKARCHIVE_ANSWER_REPLACE && answer != 0) return answer;
  }
  qk::PendingFile out;
  // The data goes to the pending file, and whatever has the target name stays until Commit.
  HRESULT hr = out.CreateBeneath(folder, name, QK_E_FILECREATE, QK_E_FILECREATE);
  if (FAILED(hr)) {
    if (hr == QK_E_BADFILENAME)
      ReportError(QKARCHIVE_ERR_INVALIDARG, label, e.name);
    else
      ReportError(QKARCHIVE_ERR_CREATE, label, target);
    return hr;
  }
  if (m_progress) {
    m_progress->SetItemName(e.name);
    m_progress->OnNotify(QKARCHIVE_NOTIFY_EXTRACT);
  }
  DataReader reader(this);
  hr = reader.Seek(DataPosition(d));
  // Only a read failure is reported here, since OpenVolume has already reported a volume it
  // couldn't open.
  if (hr == QK_E_FILEREAD) ReportError(QKARCHIVE_ERR_READ, label);
  // From here until both buffers are freed there is no early return: steps hand failures on in hr,
  // and each later step runs only while hr is a success.
  auto* in = static_cast<BYTE*>(GlobalAlloc(GMEM_FIXED, kInflateIn));
  auto* buf = d.method == QKARCHIVE_METHOD_DEFLATE ? static_cast<BYTE*>(GlobalAlloc(GMEM_FIXED, kInflateOut)) : nullptr;
  if (SUCCEEDED(hr) && (!in || (d.method == QKARCHIVE_METHOD_DEFLATE && !buf))) {
    ReportError(QKARCHIVE_ERR_MEMORY, label);
    hr = E_OUTOFMEMORY;
  }
  // Two checksums: crcRead covers the stored bytes as they lie in the archive, crcWritten the
  // bytes that reach the file. For a deflated entry they cover different data.
  uLong crcRead = crc32(0, nullptr, 0), crcWritten = crcRead;
  LONGLONG packedLeft = d.storedSize, written = 0;
  // The next piece of stored data, at most what is left of it.
  auto readPiece = [&](DWORD* got) -> HRESULT {
    HRESULT r = reader.Read(in, DWORD(std::min<LONGLONG>(packedLeft, kCopyChunk)), got);
    if (SUCCEEDED(r) && *got == 0) r = QK_E_FILEREAD;  // the data ends early
    if (FAILED(r)) {
      if (r == QK_E_FILEREAD) ReportError(QKARCHIVE_ERR_READ, label);
      return r;
    }
    crcRead = crc32(crcRead, in, *got);
    packedLeft -= *got;
    return S_OK;
  };
  // Output to the file, with its CRC-32 and the progress checkpoint.
  auto emit = [&](const BYTE* data, DWORD n) -> HRESULT {
    if (!out.Write(data, n)) {
      ReportError(QKARCHIVE_ERR_WRITE, label);
      return QK_E_FILEWRITE;
    }
    crcWritten = crc32(crcWritten, data, n);
    written += n;
    if (m_progress) {
      m_progress->AddBytes(n);
      // Asked after each piece written, so a large entry can be stopped midway. A negative status
      // is passed up as the entry's failure, and the file is then not committed.
      const LONG status = m_progress->CheckStatus();
      if (status < 0) return status;
    }
    return S_OK;
  };
  if (SUCCEEDED(hr) && d.method == QKARCHIVE_METHOD_STORE) {
    while (SUCCEEDED(hr) && packedLeft > 0) {
      DWORD got = 0;
      hr = readPiece(&got);
      if (SUCCEEDED(hr)) hr = emit(in, got);
    }
  } else if (SUCCEEDED(hr)) {
    // Inflation gets exactly the stored bytes and may give exactly the declared size.
    z_stream zs = {};
    // Negative window bits mean raw deflate, without zlib header or checksum. zlib therefore can't
    // verify the result, which is left to the CRC-32 values below.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
      ReportError(QKARCHIVE_ERR_MEMORY, label);
      hr = E_OUTOFMEMORY;
    } else {
      for (int r = Z_OK; SUCCEEDED(hr) && r != Z_STREAM_END;) {
        // New input is fetched only when the last piece is used up, as one piece can fill the
        // output buffer several times.
        if (zs.avail_in == 0) {
          if (packedLeft == 0) {  // the stored data ended inside the deflate stream
            hr = QK_E_BADFORMAT;
            break;
          }
          DWORD got = 0;
          hr = readPiece(&got);
          if (FAILED(hr)) break;
          zs.next_in = in;
          zs.avail_in = got;
        }
        zs.next_out = buf;
        zs.avail_out = kInflateOut;
        r = inflate(&zs, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END) {
          hr = QK_E_BADFORMAT;
          break;
        }
        const DWORD produced = kInflateOut - zs.avail_out;
        // Checked before writing, so the file never grows beyond the declared size: with size 1000
        // and 900 written, a block of 200 is refused whole. This stops data that would unpack to
        // far more than the space check allowed for.
        if (LONGLONG(produced) > d.size - written) {
          hr = QK_E_BADFORMAT;
          break;
        }
        hr = emit(buf, produced);
      }
      inflateEnd(&zs);
      // Reports only faults found while inflating. The check after the loop needs hr to be a
      // success, so the same entry isn't reported twice.
      if (hr == QK_E_BADFORMAT) ReportError(QKARCHIVE_ERR_CRC, label, e.name);
    }
  }
  if (in) GlobalFree(in);
  if (buf) GlobalFree(buf);
  if (m_progress) {
    // An entry that unpacks to less than declared still counts in full, so that the progress adds
    // up to the total given to BeginItem.
    if (SUCCEEDED(hr) && d.size > written) m_progress->AddBytes(d.size - written);
    m_progress->OnNotify(QKARCHIVE_NOTIFY_DATADONE);
  }
  // The data must be all there and match both CRC-32 values before it replaces anything.
  if (SUCCEEDED(hr) && (written != d.size || packedLeft != 0 || crcWritten != d.crc || crcRead != d.storedCrc)) {
    ReportError(QKARCHIVE_ERR_CRC, label, e.name);
    hr = QK_E_BADFORMAT;
  }
  if (FAILED(hr)) return hr;
  // The entry's attributes go on the file before it takes its name (and replaces what is there,
  // read-only or not, as the caller has agreed).
  const DWORD attributes = d.attributes & kFileAttributes;
  // Attributes outside kFileAttributes are dropped. If none is left, FILE_ATTRIBUTE_NORMAL stands
  // for "no attributes".
  out.SetAttributes(attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
  out.AllowReplacingReadOnly();
  hr = out.Commit(&d.time, target, QK_E_FILECREATE);
  if (FAILED(hr)) {
    ReportError(QKARCHIVE_ERR_CREATE, label, target);
    return hr;
  }
  return S_OK;
}

LONG CArchive2::ExtractAll(LPCWSTR folder, DWORD flags) {
  static const WCHAR kLabel[] = u"ExtractAll";
  if (!IsOpen() || !m_loaded || m_mode == QKARCHIVE_MODE_CREATE) {
    ReportError(QKARCHIVE_ERR_NOTALLOWED, kLabel);
    return E_FAIL;
  }
  const LONG space = IsSpaceForExtractAll(folder, flags);
  if (FAILED(space)) return space;
  if (space) {
    ReportError(QKARCHIVE_ERR_SPACE, kLabel);
    return QK_E_DISKFULL;
  }
  HRESULT hr = CheckVolumes(u"ValidateMultiVolume");
  if (FAILED(hr)) return hr;
  // ExtractOne takes its flags from this member and not from a parameter, so it must be set before
  // the walk starts.
  m_extractFlags = flags;
  if (m_progress) m_progress->BeginItem(m_archivePath, m_totalSize);
  HRESULT fault = S_OK;
  QkArchiveDirEntry e;
  for (hr = FindFirstCentralDirectory(&e); hr == S_OK; hr = FindNextCentralDirectory(&e)) {
    const HRESULT one = ExtractOne(e, folder);
    if (IsEntryFault(one)) {
      // Keeps the first entry fault and goes on, so one damaged entry doesn't cost the others. Its
      // code becomes the result at the end.
      if (SUCCEEDED(fault)) fault = one;
    } else if (FAILED(one)) {
      hr = one;
      break;
    }
  }
  if (m_progress) m_progress->OnNotify(QKARCHIVE_NOTIFY_DONE);
  // A walk that reached the end leaves S_FALSE in hr, which isn't a failure, so a complete
  // extraction still returns S_OK.
  if (FAILED(hr)) return hr;
  return FAILED(fault) ? fault : S_OK;
}

LONG CArchive2::ExtractEntry(LPCWSTR pattern, LPCWSTR folder, DWORD flags) {
  static const WCHAR kLabel[] = u"ExtractEntry";
  if (!IsOpen() || !m_loaded || m_mode == QKARCHIVE_MODE_CREATE) {
    ReportError(QKARCHIVE_ERR_NOTALLOWED, kLabel);
    return E_FAIL;
  }
  HRESULT hr = CheckPattern(pattern);
  if (FAILED(hr)) return hr;
  const LONG space = IsSpaceForExtractEntry(pattern, folder, flags);
  if (FAILED(space)) return space;
  if (space) {
    ReportError(QKARCHIVE_ERR_SPACE, kLabel);
    return QK_E_DISKFULL;
  }
  hr = CheckVolumes(kLabel);
  if (FAILED(hr)) return hr;
  m_extractFlags = flags;
  if (m_progress) {
    if (flags & QKARCHIVE_EXTRACT_NOBEGINITEM) {
      m_progress->SetItemName(pattern);
    } else {
      LONGLONG size = 0;
      // The result is ignored on purpose of display only: a wrong size affects the progress, not
      // the extraction. This walk ends before the one that extracts begins.
      SizeOfMatches(pattern, 0, 0, &size);
      m_progress->BeginItem(pattern, size);
    }
  }
  HRESULT fault = S_OK;
  hr = ForMatches(pattern, 0, 0, [&](const QkArchiveDirEntry& e) -> HRESULT {
    const HRESULT one = ExtractOne(e, folder);
    // Entry faults are kept aside and hidden from ForMatches, which would stop at them. A
    // non-negative answer such as a skipped file becomes S_OK.
    if (!IsEntryFault(one)) return FAILED(one) ? one : S_OK;
    if (SUCCEEDED(fault)) fault = one;
    return S_OK;
  });
  if (m_progress) m_progress->OnNotify(QKARCHIVE_NOTIFY_DONE);
  // A fatal failure comes first, then the first entry fault, then what ForMatches said: S_OK, or
  // S_FALSE when nothing matched.
  return FAILED(hr) ? hr : FAILED(fault) ? fault : hr;
}

LONG CArchive2::ExtractEntry(int index, int* count, LPCWSTR folder, DWORD flags) {
  static const WCHAR kLabel[] = u"ExtractEntry";
  if (!IsOpen() || !m_loaded || m_mode == QKARCHIVE_MODE_CREATE) {
    ReportError(QKARCHIVE_ERR_NOTALLOWED, kLabel);
    return E_FAIL;
  }
  // A corrected copy, so that the space check, the progress total and the walk all use the same
  // count. The caller's value isn't changed.
  int n = count && *count >= 1 ? *count : 1;
  const LONG space = IsSpaceForExtractEntry(index, &n, folder, flags);
  if (FAILED(space)) return space;
  if (space) {
    ReportError(QKARCHIVE_ERR_SPACE, kLabel);
    return QK_E_DISKFULL;
  }
  HRESULT hr = CheckVolumes(kLabel);
  if (FAILED(hr)) return hr;
  m_extractFlags = flags;
  if (m_progress) {
    LONGLONG size = 0;
    SizeOfMatches(nullptr, index, n, &size);
    m_progress->BeginItem(nullptr, size);
  }
  HRESULT fault = S_OK;
  hr = ForMatches(nullptr, index, n, [&](const QkArchiveDirEntry& e) -> HRESULT {
    const HRESULT one = ExtractOne(e, folder);
    if (!IsEntryFault(one)) return FAILED(one) ? one : S_OK;
    if (SUCCEEDED(fault)) fault = one;
    return S_OK;
  });
  if (m_progress) m_progress->OnNotify(QKARCHIVE_NOTIFY_DONE);
  return FAILED(hr) ? hr : FAILED(fault) ? fault : hr;
}

// ---- validating -----------------------------------------------------------------------------------

HRESULT CArchive2::ValidateOne(const QkArchiveDirEntry& e) {
  // Checks an entry without unpacking it: the stored bytes are read and compared with storedCrc.
  // Whether they inflate to the declared size and CRC-32 is tested only by extracting.
  static const WCHAR kLabel[] = u"ValidateEntryData";
  const QkArchiveDirRecord& d = e.record;
  if (m_progress) {
    m_progress->SetItemName(e.name);
    m_progress->OnNotify(QKARCHIVE_NOTIFY_VALIDATE);
  }
  // A bad record doesn't return at once; the steps below are skipped through hr, so that the
  // closing notification and the report still happen.
  HRESULT hr = RecordIsSound(d) ? S_OK : QK_E_BADFORMAT;
  auto* buffer = SUCCEEDED(hr) ? static_cast<BYTE*>(GlobalAlloc(GMEM_FIXED, kCopyChunk)) : nullptr;
  if (SUCCEEDED(hr) && !buffer) {
    ReportError(QKARCHIVE_ERR_MEMORY, kLabel);
    hr = E_OUTOFMEMORY;
  }
  DataReader reader(this);
  if (SUCCEEDED(hr)) hr = reader.Seek(DataPosition(d));
  uLong crc = crc32(0, nullptr, 0);
  for (LONGLONG left = d.storedSize; SUCCEEDED(hr) && left > 0;) {
    DWORD got = 0;
    hr = reader.Read(buffer, DWORD(std::min<LONGLONG>(left, kCopyChunk)), &got);
    if (SUCCEEDED(hr) && got == 0) hr = QK_E_FILEREAD;
    if (FAILED(hr)) break;
    crc = crc32(crc, buffer, got);
    left -= got;
    if (m_progress) {
      m_progress->AddBytes(got);
      const LONG status = m_progress->CheckStatus();
      if (status < 0) hr = status;
    }
  }
  if (buffer) GlobalFree(buffer);
  if (m_progress) m_progress->OnNotify(QKARCHIVE_NOTIFY_DATADONE);
  // Failures of Seek and Read meet here and are reported once.
  if (hr == QK_E_FILEREAD) ReportError(QKARCHIVE_ERR_READ, kLabel);
  if (SUCCEEDED(hr) && crc != d.storedCrc) hr = QK_E_BADFORMAT;
  if (hr == QK_E_BADFORMAT) ReportError(QKARCHIVE_ERR_CRC, kLabel, e.name);
  return hr;
}

LONG CArchive2::ValidateEntry(LPCWSTR pattern) {
  static const WCHAR kLabel[] = u"ValidateEntry";
  if (!IsOpen() || !m_loaded || m_mode < QKARCHIVE_MODE_READ || m_mode > QKARCHIVE_MODE_SEA) {
    ReportError(QKARCHIVE_ERR_NOTALLOWED, kLabel);
    return E_FAIL;
  }
  HRESULT hr = CheckPattern(pattern);
  if (FAILED(hr)) return hr;
  if (m_progress) {
    LONGLONG size = 0;
    SizeOfMatches(pattern, 0, 0, &size);
    m_progress->BeginItem(pattern, size);
  }
  HRESULT fault = S_OK;
  hr = ForMatches(pattern, 0, 0, [&](const QkArchiveDirEntry& e) -> HRESULT {
    const HRESULT one = ValidateOne(e);
    // Only damaged data lets the walk go on. Unlike in ExtractEntry, QK_E_BADFILENAME ends it;
    // here that code comes from a volume that can't be opened, as the volumes aren't checked
    // beforehand.
    if (one != QK_E_BADFORMAT) return one;
    if (SUCCEEDED(fault)) fault = one;
    return S_OK;
  });
  if (m_progress) m_progress->OnNotify(QKARCHIVE_NOTIFY_DONE);
  return FAILED(hr) ? hr : FAILED(fault) ? fault : hr;
}

LONG CArchive2::ValidateEntry(int index) {
  static const WCHAR kLabel[] = u"ValidateEntry";
  if (!IsOpen() || !m_loaded || m_mode < QKARCHIVE_MODE_READ || m_mode > QKARCHIVE_MODE_SEA) {
    ReportError(QKARCHIVE_ERR_NOTALLOWED, kLabel);
    return E_FAIL;
  }
  // An index outside the directory gives 0, the same as an entry found intact, so the caller can't
  // tell the two apart by the result.
  if (index < 0 || DWORD(index) >= m_end.entries) return 0;
  LONGLONG size = 0;
  if (m_progress) {
    SizeOfMatches(nullptr, index, 1, &size);
    m_progress->BeginItem(nullptr, size);
  }
  // With a single entry there is no walk to continue, so its fault is returned directly and not
  // set aside.
  HRESULT hr = ForMatches(nullptr, index, 1, [&](const QkArchiveDirEntry& e) { return ValidateOne(e); });
  if (m_progress) m_progress->OnNotify(QKARCHIVE_NOTIFY_DONE);
  return hr == S_FALSE ? 0 : hr;
}

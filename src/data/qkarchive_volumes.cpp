// The archive class: self-extracting files (mode 4: a stub program with an archive behind it) and
// multi-volume archives (mode 5: the entries' bytes spread over the archive file and volume files).
#include "base/qkfileops.h"
#include "base/qkpath.h"
#include "base/qktextutil.h"
#include "data/qkarchive.h"
#include "data/qkarchive_internal.h"
#include "data/qkarchivepath.h"

using namespace qkarc;

namespace {

// The last part of a path, after its last '\', '/' or ':'.
LPCWSTR LastPart(LPCWSTR path) {
  LPCWSTR part = path;
  for (LPCWSTR p = path; *p; ++p)
    if (*p == u'\\' || *p == u'/' || *p == u':') part = p + 1;
  return part;
}

// A null path, a failed call and a result too long for the buffer all give false: GetFullPathNameW
// returns 0 on failure and the size it needs when MAX_PATH characters are too few.
bool FullPath(LPCWSTR path, LPWSTR full) {
  const DWORD n = path ? GetFullPathNameW(path, MAX_PATH, full, nullptr) : 0;
  return n && n < MAX_PATH;
}

// The file-system name of the volume holding the path.
void FileSystemOf(LPCWSTR path, LPWSTR name, DWORD size) {
  WCHAR root[MAX_PATH];
  // Emptied first, so that a path without a root gives an empty name instead of unset characters.
  name[0] = 0;
  if (QkGetRootPathFromFilePath(path, root, MAX_PATH) > 0)
    GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, name, size);
}

}  // namespace

// A stub counts whatever mode the archive was opened in: any bytes before the archive make it
// self-extracting.
int CArchive2::GetArchiveSEAStatus() { return m_loaded && m_stubSize > 0 ? 1 : 0; }

int CArchive2::GetMultiVolumeStatus() { return m_loaded ? int(m_volumeCount) : 0; }

// ---- self-extracting files ------------------------------------------------------------------------

LONG CArchive2::GetSizeCreateSEA(LPCWSTR stub, LONGLONG* size) {
  if (!size || !stub) return E_INVALIDARG;
  *size = 0;
  // The size is already 0 here, so a caller that ignores the error still reads a defined value.
  if (!IsOpen()) return E_FAIL;
  // A stub whose size cannot be read counts as 0 bytes, since FileSize then gives -1.
  HANDLE file = OpenForReading(stub);
  if (file == INVALID_HANDLE_VALUE) {
    ReportError(QKARCHIVE_ERR_OPEN, u"GetSizeCreateSEA", stub);
    return QK_E_FILECREATE;
  }
  *size = std::max<LONGLONG>(FileSize(file), 0) + GetArchiveSize();
  CloseHandle(file);
  return S_OK;
}

// The result has three kinds, which CreateSEA tells apart: a failure code, 0 for enough room, and
// another value for too little.
LONG CArchive2::IsSpaceForCreateSEA(LPCWSTR output, LPCWSTR stub) {
  if (!IsOpen() || m_mode != QKARCHIVE_MODE_SEA) return E_FAIL;
  WCHAR full[MAX_PATH], folder[MAX_PATH];
  if (!FullPath(output, full)) return E_INVALIDARG;
  QkGetPathNameFromFilePath(full, folder, MAX_PATH);
  // The output folder must exist already. CreateSEA comes through here before it creates its
  // output, so a missing folder ends the call with nothing written.
  if (!QkIsFolder(folder)) {
    ReportError(QKARCHIVE_ERR_MISSING, u"IsSpaceForSEA", folder);
    return QK_E_BADFILENAME;
  }
  LONGLONG size = 0;
  HRESULT hr = GetSizeCreateSEA(stub, &size);
  if (FAILED(hr)) return hr;
  // The file limit that counts is that of the volume the output goes to.
  WCHAR fileSystem[128];
  FileSystemOf(full, fileSystem, 128);
  return SpaceShort(ULONGLONG(size), folder, fileSystem);
}

// Builds the output as stub, entries, directory and a new end record. The offsets in the end
// record count from the end of the stub, so the directory offset is passed on unchanged however
// long the new stub is.
LONG CArchive2::CreateSEA(LPCWSTR output, LPCWSTR stub, DWORD) {
  static const WCHAR kLabel[] = u"CreateSEA";
  // An output that is already open refuses the call, because CreateOutput below needs m_output for
  // itself.
  if (!IsOpen() || !m_loaded || m_mode != QKARCHIVE_MODE_SEA || m_output != INVALID_HANDLE_VALUE) {
    ReportError(QKARCHIVE_ERR_NOTALLOWED, kLabel);
    return E_FAIL;
  }
  WCHAR full[MAX_PATH];
  if (!stub || !FullPath(output, full)) return E_INVALIDARG;
  const LONG space = IsSpaceForCreateSEA(full, stub);
  if (FAILED(space)) return space;
  if (space) {
    ReportError(QKARCHIVE_ERR_SPACE, kLabel);
    return QK_E_DISKFULL;
  }
  // Opened without sharing, so nobody can change the stub between the measuring of its size and
  // the copy.
  HANDLE stubFile = OpenForReading(stub, 0);
  if (stubFile == INVALID_HANDLE_VALUE) {
    ReportError(QKARCHIVE_ERR_OPEN, kLabel, stub);
    return QK_E_FILECREATE;
  }
  const LONGLONG stubSize = std::max<LONGLONG>(FileSize(stubFile), 0);
  HRESULT hr = CreateOutput(full);
  if (SUCCEEDED(hr)) {
    if (m_progress) {
      m_progress->BeginItem(u"Stub Executable", stubSize);
      m_progress->OnNotify(QKARCHIVE_NOTIFY_PHASE);
    }
    hr = BlockCopy(stubFile, 0, m_output, 0, stubSize);
  }
  CloseHandle(stubFile);
  // Entries and directory only. The old end record is left behind because a new one with the new
  // stub size takes its place.
  const LONGLONG archiveLength = m_end.directoryOffset + m_end.directorySize;
  if (SUCCEEDED(hr)) {
    if (m_progress) {
      m_progress->OnNotify(QKARCHIVE_NOTIFY_DONE);
      m_progress->BeginItem(u"Archive Entries", m_end.directoryOffset);
      m_progress->OnNotify(QKARCHIVE_NOTIFY_PHASE);
    }
    // Reading starts after the stub the archive may already have, so a new stub replaces the old
    // one instead of being put before it.
    hr = BlockCopy(m_archive, m_stubSize, m_output, stubSize, archiveLength);
    if (SUCCEEDED(hr) && m_progress) m_progress->OnNotify(QKARCHIVE_NOTIFY_DONE);
  }
  if (SUCCEEDED(hr)) {
    // The volume name tells where the file came from; that of a multi-volume archive names its
    // volumes and stays.
    if (!Concat(m_outputVolumeName, 260, m_volumeCount >= 2 ? m_volumeName : m_archivePath)) m_outputVolumeName[0] = 0;
    // Counted from the end of the stub, like the directory offset. With a stub of 1000 bytes, a
    // directory offset of 5000 and a directory of 200, the archive fills bytes 1000 to 6199 and
    // this is 5200.
    m_writeOffset = archiveLength;
    hr = WriteEndRecord(stubSize, m_end.directoryOffset, m_end.directorySize, m_end.entries, m_volumeCount,
                        m_outputVolumeName);
  }
  // Set only after the end record is written; a run that fails at any step leaves the flag alone.
  if (SUCCEEDED(hr)) m_modified = true;
  return hr;
}

// Undoes CreateSEA: the first m_stubSize bytes become the stub file, and the rest becomes an
// archive whose end record gives a stub size of 0.
LONG CArchive2::SplitSEA(LPCWSTR folder, DWORD flags) {
  static const WCHAR kLabel[] = u"SplitSEA";
  if (!IsOpen() || !m_loaded || m_mode != QKARCHIVE_MODE_SEA || m_output != INVALID_HANDLE_VALUE) {
    ReportError(QKARCHIVE_ERR_NOTALLOWED, kLabel);
    return E_FAIL;
  }
  // A plain archive has no stub to take off.
  if (m_stubSize < 1) {
    ReportError(QKARCHIVE_ERR_OPEN, kLabel, m_archivePath);
    return QK_E_FILEOPEN;
  }
  WCHAR dest[MAX_PATH];
  if (!FullPath(folder, dest)) return E_INVALIDARG;
  WCHAR root[MAX_PATH] = {};
  QkGetRootPathFromFilePath(dest, root, MAX_PATH);
  WCHAR stubPath[MAX_PATH], archivePath[MAX_PATH], inside[MAX_PATH];
  const size_t n = qkwcslen(dest);
  const bool slash = n && (dest[n - 1] == u'\\' || dest[n - 1] == u'/');
  // The folder with its final separator, so that names can be appended directly: "C:\out" gains a
  // backslash, "C:\" stays as it is.
  if (!QkIsFolder(dest) || !Concat(inside, MAX_PATH, dest, slash ? u"" : u"\\")) {
    ReportError(QKARCHIVE_ERR_SPACE, kLabel, root);
    return QK_E_BADFILENAME;
  }
  WCHAR fileSystem[128];
  FileSystemOf(dest, fileSystem, 128);
  // The size of the whole file is asked for, since the two files written hold its stub and its
  // archive between them.
  if (SpaceShort(ULONGLONG(std::max<LONGLONG>(FileSize(m_archive), 0)), inside, fileSystem)) {
    ReportError(QKARCHIVE_ERR_SPACE, kLabel, root);
    return QK_E_DISKFULL;
  }
  // An existing file is replaced only with the answer replace (or a status of 0).
  auto mayWrite = [&](LPCWSTR path) -> LONG {
    // Gives 1 to write, 0 to keep the file there, and a negative status to stop. Without a
    // progress object there is nobody to ask, so the file is written.
    if ((flags & QKARCHIVE_SEA_NOASK) || !m_progress || GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return 1;
    const LONG answer = AskQuestion(QKARCHIVE_NOTIFY_ASKREPLACE, path);
    if (answer < 0) return answer;
    return answer == QKARCHIVE_ANSWER_REPLACE || answer == 0 ? 1 : 0;
  };
  if (!Concat(stubPath, MAX_PATH, inside, QKARCHIVE_STUB_NAME)) return QK_E_BADFILENAME;
  // A negative answer ends the call before anything is written, while 0 skips the stub alone and
  // the archive still follows.
  LONG write = mayWrite(stubPath);
  if (write < 0) return write;
  if (write) {
    // The bytes go to a temporary file that only Commit moves over stubPath, so a failed copy
    // leaves an existing stub file as it was.
    qk::PendingFile stubFile;
    HRESULT hr = stubFile.Create(stubPath, QK_E_FILECREATE, QK_E_FILECREATE);
    if (SUCCEEDED(hr)) hr = BlockCopy(m_archive, 0, stubFile.handle(), 0, m_stubSize);
    if (SUCCEEDED(hr)) hr = stubFile.Commit(nullptr, stubPath, QK_E_FILECREATE);
    if (FAILED(hr)) {
      if (hr == QK_E_FILECREATE) ReportError(QKARCHIVE_ERR_CREATE, stubPath);
      return hr;
    }
  }
  // The archive, named after the file it was made from.
  LPCWSTR name = LastPart(m_volumeName);
  // CreateSEA stores a whole path as the volume name, so only its last part is used. JoinEntryPath
  // then refuses parts such as "..", which would lead out of the folder.
  if (!name[0] || FAILED(qk::JoinEntryPath(inside, name, archivePath, MAX_PATH))) {
    ReportError(QKARCHIVE_ERR_CREATE, kLabel, m_volumeName);
    return QK_E_BADFILENAME;
  }
  // When this stops the call or keeps the file, a stub file written above remains.
  write = mayWrite(archivePath);
  if (write < 0) return write;
  if (!write) return S_FALSE;  // the file there stays, and no end record is written anywhere
  HRESULT hr = CreateOutput(archivePath);
  const LONGLONG archiveLength = m_end.directoryOffset + m_end.directorySize;
  if (SUCCEEDED(hr)) hr = BlockCopy(m_archive, m_stubSize, m_output, 0, archiveLength);
  if (SUCCEEDED(hr)) {
    // A single archive needs no volume name, but with two or more volumes it is what their file
    // names are built from.
    if (!Concat(m_outputVolumeName, 260, m_volumeCount >= 2 ? m_volumeName : u"")) m_outputVolumeName[0] = 0;
    m_writeOffset = archiveLength;
    // Without a stub the archive begins at byte 0. Its offsets were counted from the end of the
    // stub, so they hold unchanged.
    hr = WriteEndRecord(0, m_end.directoryOffset, m_end.directorySize, m_end.entries, m_volumeCount,
                        m_outputVolumeName);
  }
  if (SUCCEEDED(hr)) m_modified = true;
  return hr;
}

// A file copied with its times and attributes, through a temporary file beside the target.
HRESULT CArchive2::CopyFileAcross(LPCWSTR from, LPCWSTR to) {
  static const WCHAR kLabel[] = u"FileCopy";
  if (m_progress) {
    m_progress->SetItemName(QkGetFileNamePtrW(from));
    m_progress->OnNotify(QKARCHIVE_NOTIFY_PHASE);
  }
  HANDLE source = OpenForReading(from, 0);
  if (source == INVALID_HANDLE_VALUE) {
    ReportError(QKARCHIVE_ERR_OPEN, kLabel, from);
    return QK_E_FILECREATE;
  }
  const LONGLONG size = FileSize(source);
  FILETIME created = {}, accessed = {}, written = {};
  // Read before the copy, because reading the file can change its access time.
  GetFileTime(source, &created, &accessed, &written);
  HRESULT hr = S_OK;
  qk::PendingFile target;
  // An empty file is refused along with an unreadable size (-1): SplitArchive puts at least one
  // byte into each volume file.
  if (size <= 0) {
    ReportError(QKARCHIVE_ERR_SHORTCOPY, kLabel, from);
    hr = QK_E_BADFORMAT;
  } else if (FAILED(hr = target.Create(to, QK_E_FILECREATE, QK_E_FILECREATE))) {
    ReportError(QKARCHIVE_ERR_CREATE, kLabel, to);
  } else {
    hr = BlockCopy(source, 0, target.handle(), 0, size);
    if (SUCCEEDED(hr)) {
      // Set after the last write, which would change the times again. Commit gets a null time
      // because it would set all three to the same value.
      SetFileTime(target.handle(), &created, &accessed, &written);
      hr = target.Commit(nullptr, to, QK_E_FILECREATE);
    }
  }
  CloseHandle(source);
  if (SUCCEEDED(hr)) {
    // The attributes go on under the final name, and the copy still succeeds when they cannot be
    // read or set.
    const DWORD attributes = GetFileAttributesW(from);
    if (attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(to, attributes);
  }
  return hr;
}

// Mode 4 at Close: volumes 2 to n of the archive go beside the output (a file already there
// stays).
HRESULT CArchive2::CopyVolumesBeside(LPCWSTR volumeName) {
  static const WCHAR kLabel[] = u"CopySEAMultiFiles";
  WCHAR folder[MAX_PATH];
  QkGetPathNameFromFilePath(m_targetPath, folder, MAX_PATH);
  if (m_progress) {
    // One progress item spans all the volumes. CopyFileAcross only changes its name, and the
    // notification after the loop ends it on failure too.
    m_progress->BeginItem(u"Entries", m_totalSize);
    m_progress->OnNotify(QKARCHIVE_NOTIFY_PHASE);
  }
  HRESULT hr = S_OK;
  // Counting starts at 2 because volume 1 is the output itself.
  for (DWORD k = 2; k <= m_volumeCount && SUCCEEDED(hr); ++k) {
    WCHAR source[MAX_PATH] = {}, target[MAX_PATH] = {};
    if (!VolumeFile(folder, volumeName, int(k), target)) {
      hr = QK_E_BADFILENAME;
      break;
    }
    // Checked before the source is looked for, so a missing source volume is no error when its
    // target is already there.
    if (GetFileAttributesW(target) != INVALID_FILE_ATTRIBUTES) continue;
    if (!VolumePath(int(k), source) || GetFileAttributesW(source) == INVALID_FILE_ATTRIBUTES) {
      ReportError(QKARCHIVE_ERR_VOLUMEMISSING, kLabel, source);
      hr = QK_E_FILEEXISTS;
      break;
    }
    hr = CopyFileAcross(source, target);
  }
  if (m_progress) m_progress->OnNotify(QKARCHIVE_NOTIFY_DONE);
  return hr;
}

// ---- multi-volume archives ------------------------------------------------------------------------

LONG CArchive2::SplitArchive(LONGLONG volumeSize, DWORD flags) {
  static const WCHAR kLabel[] = u"SplitArchive";
  if (!IsOpen() || !m_loaded || m_mode != QKARCHIVE_MODE_MULTIVOLUME || m_volumeCount >= 2) {
    ReportError(QKARCHIVE_ERR_NOTALLOWED, kLabel);
    return E_FAIL;
  }
  if (volumeSize < 1) {
    ReportError(QKARCHIVE_ERR_INVALIDARG, kLabel);
    return E_INVALIDARG;
  }
  const LONGLONG data = m_end.directoryOffset;
  if (data < 1) return S_OK;  // nothing to split
  if (SpaceShort(ULONGLONG(data), m_archivePath, m_fileSystem)) {
    ReportError(QKARCHIVE_ERR_SPACE, kLabel);
    return QK_E_DISKFULL;
  }
  // Equal sizes pass: directory and end record also take room in volume 1, so part of the entries
  // moves to volume 2. As first stays below volumeSize, and so below data, the loop below runs at
  // least once.
  if (data < volumeSize) {
    ReportError(QKARCHIVE_ERR_INVALIDARG, kLabel);
    return E_INVALIDARG;
  }
  // With this flag the caller's own progress item goes on and only its name changes.
  const bool quiet = (flags & QKARCHIVE_VOLUME_NOBEGINITEM) != 0;
  auto beginItem = [&](LPCWSTR name, LONGLONG total) {
    if (!m_progress) return;
    if (quiet)
      m_progress->SetItemName(name);
    else
      m_progress->BeginItem(name, total);
    m_progress->OnNotify(QKARCHIVE_NOTIFY_PHASE);
  };
  beginItem(m_archivePath, volumeSize);
  // The volumes are named after the file the archive was made from (a self-extracting file's
  // volume name) or after the archive itself.
  WCHAR volumeName[260], folder[MAX_PATH];
  if (!Concat(volumeName, 260, LastPart(m_stubSize > 0 && m_volumeName[0] ? m_volumeName : m_archivePath)))
    return E_INVALIDARG;
  QkGetPathNameFromFilePath(m_archivePath, folder, MAX_PATH);
  // Volume 1 holds the stub, what fits of the entries, the directory and the end record that
  // will be written, within the volume size.
  const LONGLONG texts = 2 * (LONGLONG(qkwcslen(m_comment)) + LONGLONG(qkwcslen(volumeName)));
  // With a volume size of 100000, a stub of 30000, a directory of 5000 and 200 bytes for record
  // and texts, 64800 bytes of entries fit. When the other parts alone fill the volume, this is 0
  // and all entries go to the later volumes.
  const LONGLONG first = std::max<LONGLONG>(
      volumeSize - m_stubSize - m_end.directorySize - LONGLONG(sizeof(QkArchiveEndRecord)) - texts, 0);
  HRESULT hr = BlockCopy(m_archive, m_stubSize, m_output, m_stubSize, first);
  if (FAILED(hr)) return hr;
  if (m_progress && !quiet) m_progress->OnNotify(QKARCHIVE_NOTIFY_DONE);
  LONGLONG copied = first;
  DWORD k = 1;
  // With 250000 bytes of entries and 64800 of them in volume 1, volume 2 takes 100000 and volume 3
  // the last 85200, which leaves k at 3.
  while (copied < data) {
    ++k;
    WCHAR path[MAX_PATH];
    if (!VolumeFile(folder, volumeName, int(k), path)) {
      ReportError(QKARCHIVE_ERR_CREATE, kLabel, volumeName);
      return QK_E_FILECREATE;
    }
    // A file already under this name is replaced without a question, and volumes finished earlier
    // stay when a later one fails.
    HANDLE volume = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (volume == INVALID_HANDLE_VALUE) {
      ReportError(QKARCHIVE_ERR_CREATE, kLabel, path);
      return QK_E_FILECREATE;
    }
    const LONGLONG n = std::min(volumeSize, data - copied);
    beginItem(path, n);
    hr = BlockCopy(m_archive, m_stubSize + copied, volume, 0, n);
    // Closing can be the first sign of a failed write, so it counts as one unless the copy has
    // already reported an error.
    if (!CloseHandle(volume) && SUCCEEDED(hr)) hr = QK_E_FILEWRITE;
    if (FAILED(hr)) return hr;
    if (m_progress) m_progress->OnNotify(QKARCHIVE_NOTIFY_DONE);
    copied += n;
  }
  // The directory moves up to follow volume 1's share of the entries; its own bytes do not change.
  hr = BlockCopy(m_archive, m_stubSize + data, m_output, m_stubSize + first, m_end.directorySize);
  if (FAILED(hr)) return hr;
  m_writeOffset = first + m_end.directorySize;
  // The directory offset now also tells how many bytes of entries volume 1 holds, and MergeArchive
  // relies on that.
  hr = WriteEndRecord(m_stubSize, first, m_end.directorySize, m_end.entries, k, volumeName);
  if (SUCCEEDED(hr)) m_modified = true;
  return hr;
}

LONG CArchive2::GetSizeMerge(LONGLONG* size) {
  if (size) *size = GetArchiveSize();
  return 0;
}

// A negative size is raised to 0 first, as the unsigned cast would turn it into a huge one.
LONG CArchive2::IsSpaceForMerge() {
  if (!IsOpen() || m_mode != QKARCHIVE_MODE_MULTIVOLUME) return E_FAIL;
  return SpaceShort(ULONGLONG(std::max<LONGLONG>(GetArchiveSize(), 0)), m_archivePath, m_fileSystem);
}

// Undoes SplitArchive by appending the volumes to volume 1's share of the entries in rising order.
// Any other order would put the entries' bytes in the wrong places.
LONG CArchive2::MergeArchive(DWORD flags) {
  static const WCHAR kLabel[] = u"MergeArchive";
  if (!IsOpen() || !m_loaded || m_mode != QKARCHIVE_MODE_MULTIVOLUME || m_volumeCount < 2) {
    ReportError(QKARCHIVE_ERR_NOTOPEN, kLabel);
    return E_FAIL;
  }
  const LONG space = IsSpaceForMerge();
  if (FAILED(space)) return space;
  if (space) {
    ReportError(QKARCHIVE_ERR_SPACE, kLabel);
    return QK_E_DISKFULL;
  }
  const bool quiet = (flags & QKARCHIVE_VOLUME_NOBEGINITEM) != 0;
  auto beginItem = [&](LPCWSTR name, LONGLONG total) {
    if (!m_progress) return;
    if (quiet)
      m_progress->SetItemName(name);
    else
      m_progress->BeginItem(name, total);
    m_progress->OnNotify(QKARCHIVE_NOTIFY_PHASE);
  };
  beginItem(m_archivePath, m_end.directoryOffset);
  HRESULT hr = BlockCopy(m_archive, m_stubSize, m_output, m_stubSize, m_end.directoryOffset);
  if (FAILED(hr)) return hr;
  if (m_progress && !quiet) m_progress->OnNotify(QKARCHIVE_NOTIFY_DONE);
  // The count of entry bytes written so far, from the end of the stub: 64800, then 164800 and
  // 250000 for volumes of 100000 and 85200 bytes.
  LONGLONG joined = m_end.directoryOffset;
  for (DWORD k = 2; k <= m_volumeCount; ++k) {
    WCHAR path[MAX_PATH] = {};
    // The path starts empty, so the report below has a valid text even when no volume path could
    // be built.
    HANDLE volume = VolumePath(int(k), path) ? OpenForReading(path, 0) : INVALID_HANDLE_VALUE;
    if (volume == INVALID_HANDLE_VALUE) {
      ReportError(QKARCHIVE_ERR_OPEN, kLabel, path);
      return QK_E_FILECREATE;
    }
    // The whole file is taken, since SplitArchive writes nothing but entry bytes into volumes 2
    // and up.
    const LONGLONG size = std::max<LONGLONG>(FileSize(volume), 0);
    beginItem(path, size);
    hr = BlockCopy(volume, 0, m_output, m_stubSize + joined, size);
    CloseHandle(volume);
    if (FAILED(hr)) return hr;
    joined += size;
    if (m_progress) m_progress->OnNotify(QKARCHIVE_NOTIFY_DONE);
  }
  hr = BlockCopy(m_archive, m_stubSize + m_end.directoryOffset, m_output, m_stubSize + joined, m_end.directorySize);
  if (FAILED(hr)) return hr;
  m_writeOffset = joined + m_end.directorySize;
  // The count of 1 makes this a single archive again. The volume name is kept only with a stub,
  // where SplitSEA and SplitArchive take the archive's name from it.
  hr = WriteEndRecord(m_stubSize, joined, m_end.directorySize, m_end.entries, 1, m_stubSize > 0 ? m_volumeName : u"");
  if (FAILED(hr)) return hr;
  // The volume files stay until Close has put the joined archive in the archive's place.
  m_modified = true;
  // Keeps the old count, since the end record just written says 1.
  m_mergedVolumes = m_volumeCount;
  return S_OK;
}

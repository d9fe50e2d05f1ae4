/*
 * Reads, appends to and rewrites an archive file made of an optional stub, the entries, a
 * directory of records and an end record followed by its texts. Open finds the end record by
 * searching back from the file's end, and in the writing modes that need one it starts a temporary
 * output beside the target. Close writes the directory and the end record where the mode calls for
 * them, and FinishFiles then renames the output over the target or drops it. Offsets such as
 * m_writeOffset and m_end.directoryOffset count from behind the stub, so m_stubSize is added for a
 * file position. Directory walks share the cursor m_dirRecord, and the queries by index use a
 * table of positions built from one such walk.
 */
#include "data/qkarchive.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/qkfileops.h"
#include "base/qkpath.h"
#include "base/qktextutil.h"
#include "data/qkarchive_internal.h"

using namespace qkarc;

namespace qkarc {

// Joins up to three parts, where a null part counts as empty. On overflow the destination keeps
// what fitted, terminated, and the result is false, so a caller must not use a cut path. The
// destination needs room for at least the terminator.
bool Concat(LPWSTR dest, int cchDest, LPCWSTR a, LPCWSTR b, LPCWSTR c) {
  int k = 0;
  for (LPCWSTR part : {a, b, c}) {
    for (LPCWSTR p = part; p && *p; ++p) {
      // One place stays reserved for the terminator: with cchDest 4, "abc" fits and a fourth
      // character fails.
      if (k + 1 >= cchDest) {
        dest[k] = 0;
        return false;
      }
      dest[k++] = *p;
    }
  }
  dest[k] = 0;
  return true;
}

// Puts the number between title and extension: folder "C:\x\", volume name "data.abc" and k 2 give
// "C:\x\data2.abc". The folder must bring its own backslash, and path must hold MAX_PATH
// characters. Any failure leaves path empty.
bool VolumeFile(LPCWSTR folder, LPCWSTR volumeName, int k, LPWSTR path) {
  WCHAR title[MAX_PATH], ext[64];
  path[0] = 0;
  if (_wsplitpath_s(volumeName, nullptr, 0, nullptr, 0, title, MAX_PATH, ext, 64) != 0) return false;
  const int n = _snwprintf(path, MAX_PATH, u"%s%s%d%s", folder, title, k, ext);
  // _snwprintf gives a negative value when the text is too long and exactly MAX_PATH when no room
  // was left for the terminator, so both count as failures.
  if (n > 0 && n < MAX_PATH) return true;
  path[0] = 0;
  return false;
}

}  // namespace qkarc

namespace {

// Reads a stored text of `length` characters at the position, keeping at most `keep` of them.
bool ReadText(HANDLE file, LONGLONG position, DWORD length, WCHAR* text, DWORD keep) {
  // The buffer needs keep + 1 characters, for the terminator. A length of 0 succeeds with an empty
  // text and without touching the file.
  const DWORD n = std::min(length, keep);
  text[0] = 0;
  if (!n) return true;
  if (!ReadAllAt(file, position, text, n * sizeof(WCHAR))) {
    text[0] = 0;
    return false;
  }
  text[n] = 0;
  return true;
}

// Compares without regard to case and knows a star only at the start or the end of the pattern;
// elsewhere it is an ordinary character. The first n characters are the whole pattern, n being its
// length.
bool MatchesOne(LPCWSTR pattern, size_t n, LPCWSTR name) {
  // "*.*" has to be caught first, as the suffix rule below would demand that the name end in ".*".
  // It accepts names without a dot too.
  if (n == 3 && qkwcscmp(pattern, u"*.*") == 0) return true;
  const size_t m = qkwcslen(name);
  if (n && pattern[0] == u'*') {
    const size_t rest = n - 1;
    // For "*.txt" rest is 4, so the last four characters of the name are compared; a shorter name
    // fails before the pointer could go in front of it. A lone "*" has rest 0 and matches every
    // name.
    return rest <= m && lstrcmpiW(name + (m - rest), pattern + 1) == 0;
  }
  if (n && pattern[n - 1] == u'*') {
    const size_t start = n - 1;
    // For "docs*" start is 4, so the first four characters of the name decide.
    return start <= m && QkStrCmpNI(name, pattern, int(start)) == 0;
  }
  return lstrcmpiW(name, pattern) == 0;
}

}  // namespace

namespace qk {

// Tries the pattern on the full stored name first and then on its name part, so "readme*" can also
// find an entry stored with a folder in front.
bool ArchivePatternMatches(LPCWSTR pattern, LPCWSTR name) {
  if (!pattern || !name) return false;
  const size_t n = qkwcslen(pattern);
  return MatchesOne(pattern, n, name) || MatchesOne(pattern, n, NamePart(name));
}

// Tells whether the pattern has no star at either end, the two places where MatchesOne treats one
// as a wildcard. A null or empty pattern counts as exact.
bool IsExactArchivePattern(LPCWSTR pattern) {
  if (!pattern || !pattern[0]) return true;
  const size_t n = qkwcslen(pattern);
  return pattern[0] != u'*' && pattern[n - 1] != u'*';
}

}  // namespace qk

CArchive2::CArchive2()
    : m_archive(INVALID_HANDLE_VALUE),
      m_output(INVALID_HANDLE_VALUE),
      m_list(nullptr),
      m_writeOffset(0),
      m_progress(nullptr),
      m_mode(-1),
      m_loaded(false),
      m_end{},
      m_comment{},
      m_volumeName{},
      m_thirdText{},
      m_stubSize(0),
      m_volumeCount(0),
      m_entriesWritten(0),
      m_dirRecord(0),
      m_archivePath{},
      m_outputPath{},
      m_targetPath{},
      m_fileSystem{},
      m_stickyReplace(false),
      m_stickyReadOnly(false),
      m_stickyReplaceAnswer(0),
      m_stickyReadOnlyAnswer(0),
      m_modified(false),
      m_totalSize(0),
      m_dirIndex(nullptr),
      m_dirIndexCount(0),
      m_method(0),
      m_level(0),
      m_addFlags(0),
      m_extractFlags(0),
      m_deleteFlags(0),
      m_deleteListMade(false),
      m_outputVolumeName{},
      m_mergedVolumes(0) {}

CArchive2::~CArchive2() { ResetOpenState(); }

// Closes the files and drops the list and the directory index.
void CArchive2::ResetOpenState() {
  // In create mode both members hold the same handle, which must be closed once. m_outputPath is
  // left as it is, so that a caller can still delete the output after its handle is gone.
  if (m_output != INVALID_HANDLE_VALUE && m_output != m_archive) CloseHandle(m_output);
  if (m_archive != INVALID_HANDLE_VALUE) CloseHandle(m_archive);
  m_archive = m_output = INVALID_HANDLE_VALUE;
  if (m_list) QkList_Destroy(m_list);
  m_list = nullptr;
  if (m_dirIndex) GlobalFree(m_dirIndex);
  m_dirIndex = nullptr;
  m_dirIndexCount = 0;
  m_stickyReplace = m_stickyReadOnly = false;
}

// Hands the progress object the text "label|detail", or the label alone without a detail, followed
// by the code. Without a progress object nothing is reported and the caller has just the returned
// result.
void CArchive2::ReportError(DWORD code, LPCWSTR label, LPCWSTR detail) {
  if (!m_progress) return;
  WCHAR text[260];
  lstrcpynW(text, label ? label : u"", 260);
  if (detail) {
    const size_t n = qkwcslen(text);
    // The bar and the terminator need two places, so a label of 259 characters drops the detail.
    if (n + 1 < 260) {
      text[n] = u'|';
      lstrcpynW(text + n + 1, detail, int(260 - n - 1));
    }
  }
  m_progress->SetItemName(text);
  m_progress->OnError(code);
}

// Asks through the progress object whether to replace a file, or a read-only file, and remembers
// an answer meant for all. The two questions keep separate memories, so replacing all ordinary
// files does not settle the read-only ones. Without a progress object the answer is to replace.
LONG CArchive2::AskQuestion(DWORD question, LPCWSTR name) {
  const bool readOnly = question == QKARCHIVE_NOTIFY_ASKREADONLY;
  bool& sticky = readOnly ? m_stickyReadOnly : m_stickyReplace;
  LONG& remembered = readOnly ? m_stickyReadOnlyAnswer : m_stickyReplaceAnswer;
  if (!m_progress) return QKARCHIVE_ANSWER_REPLACE;
  // A remembered answer skips the question, but the progress object is still told what happens to
  // this file.
  if (sticky) {
    m_progress->OnNotify(remembered == QKARCHIVE_ANSWER_REPLACE ? QKARCHIVE_NOTIFY_REPLACE : QKARCHIVE_NOTIFY_KEEP);
    return remembered;
  }
  m_progress->SetItemName(name);
  m_progress->OnNotify(question);
  LONG answer = m_progress->CheckStatus();
  // The "all" answers are reduced to their single forms before they are stored and returned, so
  // callers need to handle just those. Any other answer is passed back unchanged and without a
  // notification.
  if (answer == QKARCHIVE_ANSWER_REPLACEALL || answer == QKARCHIVE_ANSWER_KEEPALL) {
    answer = answer == QKARCHIVE_ANSWER_REPLACEALL ? QKARCHIVE_ANSWER_REPLACE : QKARCHIVE_ANSWER_KEEP;
    sticky = true;
    remembered = answer;
  }
  if (answer == QKARCHIVE_ANSWER_REPLACE) m_progress->OnNotify(QKARCHIVE_NOTIFY_REPLACE);
  if (answer == QKARCHIVE_ANSWER_KEEP) m_progress->OnNotify(QKARCHIVE_NOTIFY_KEEP);
  return answer;
}

// ---- loading and walking ------------------------------------------------------------------------

HRESULT CArchive2::LoadEndOfCentralDirectory() {
  // Finds the end record, checks its offsets against the file, reads its texts and sums the entry
  // sizes. m_loaded stays false on each failing path, which keeps the directory walks shut.
  static const WCHAR kLabel[] = u"LoadEndOfCentralDirectory";
  m_loaded = false;
  const LONGLONG size = FileSize(m_archive);
  // A file smaller than kEndSearch is read whole. A negative size from FileSize becomes a block of
  // 0 here and is turned into a read error below.
  const DWORD block = DWORD(std::min<LONGLONG>(std::max<LONGLONG>(size, 0), kEndSearch));
  auto* bytes = static_cast<BYTE*>(GlobalAlloc(GMEM_FIXED, block ? block : 1));
  if (!bytes) {
    ReportError(QKARCHIVE_ERR_MEMORY, kLabel);
    return E_OUTOFMEMORY;
  }
  if (size < 0 || !ReadAllAt(m_archive, size - block, bytes, block)) {
    GlobalFree(bytes);
    ReportError(QKARCHIVE_ERR_READ, kLabel);
    return QK_E_FILEREAD;
  }
  LONGLONG at = -1;
  // Starts at the last place where a whole record still fits and goes backwards, so the signature
  // nearest the end wins over equal bytes inside the entries. In a 5000-byte file with a 1000-byte
  // block, a hit at pos 900 gives the file position 4900. A block smaller than the record skips
  // the loop and ends as not an archive.
  for (LONGLONG pos = LONGLONG(block) - LONGLONG(sizeof(QkArchiveEndRecord)); pos >= 0; --pos) {
    DWORD sig;
    // The position can be odd, so the signature is copied out instead of being read through a
    // DWORD pointer.
    std::memcpy(&sig, bytes + pos, 4);
    if (sig == QKARCHIVE_END_SIGNATURE) {
      at = size - block + pos;
      break;
    }
  }
  GlobalFree(bytes);
  if (at < 0) {
    ReportError(QKARCHIVE_ERR_NOTANARCHIVE, kLabel);
    return QK_E_NOTANARCHIVE;
  }
  // The offsets are checked below by subtraction in an order that cannot overflow. With the record
  // at 1000, a stub of 200 and a directory offset of 500, a directory size of 300 passes and 301
  // does not.
  QkArchiveEndRecord end;
  if (!ReadAllAt(m_archive, at, &end, sizeof end)) {
    ReportError(QKARCHIVE_ERR_READ, kLabel);
    return QK_E_FILEREAD;
  }
  // The stub, the entries and the directory lie before the end record.
  if (end.stubSize < 0 || end.directoryOffset < 0 || end.directorySize < 0 || end.stubSize > at ||
      end.directoryOffset > at - end.stubSize || end.directorySize > at - end.stubSize - end.directoryOffset) {
    ReportError(QKARCHIVE_ERR_NOTANARCHIVE, kLabel);
    return QK_E_NOTANARCHIVE;
  }
  // The texts behind the record; longer texts than the fields hold are cut.
  LONGLONG textAt = at + LONGLONG(sizeof end);
  bool ok = ReadText(m_archive, textAt, end.commentLength, m_comment, kCommentMax);
  // Steps by the stored length, not by the length kept, so the next text is found even when this
  // one was cut. Ten characters take 20 bytes.
  textAt += 2 * LONGLONG(end.commentLength);
  ok = ok && ReadText(m_archive, textAt, end.volumeNameLength, m_volumeName, kTextMax);
  textAt += 2 * LONGLONG(end.volumeNameLength);
  ok = ok && ReadText(m_archive, textAt, end.thirdLength, m_thirdText, kTextMax);
  if (!ok) {
    ReportError(QKARCHIVE_ERR_READ, kLabel);
    return QK_E_FILEREAD;
  }
  // The lengths in m_end are replaced by those of the texts in memory, which are shorter than the
  // stored ones after a cut.
  m_end = end;
  m_end.commentLength = DWORD(qkwcslen(m_comment));
  m_end.volumeNameLength = DWORD(qkwcslen(m_volumeName));
  m_end.thirdLength = DWORD(qkwcslen(m_thirdText));
  m_stubSize = end.stubSize;
  m_volumeCount = end.volumeCount;
  // Has to be set before the walk below, because FindFirstCentralDirectory refuses to run without
  // it.
  m_loaded = true;
  // The total uncompressed size of all entries.
  m_totalSize = 0;
  // Sizes of 0 or less are left out, and the sum stops at LLONG_MAX instead of overflowing. This
  // walk also moves m_dirRecord.
  QkArchiveDirEntry e;
  for (HRESULT hr = FindFirstCentralDirectory(&e); hr == S_OK; hr = FindNextCentralDirectory(&e))
    if (e.record.size > 0) m_totalSize = e.record.size > LLONG_MAX - m_totalSize ? LLONG_MAX : m_totalSize + e.record.size;
  return S_OK;
}

// Reads the directory record at the file position; next receives the position of the one behind.
bool CArchive2::ReadDirEntry(LONGLONG position, QkArchiveDirEntry* e, LONGLONG* next) {
  // A read that fails or a different signature ends a walk; behind the last directory record lies
  // something else, normally the end record.
  if (!ReadAllAt(m_archive, position, &e->record, sizeof e->record) ||
      e->record.signature != QKARCHIVE_DIR_SIGNATURE)
    return false;
  const LONGLONG nameAt = position + LONGLONG(sizeof e->record);
  if (!ReadText(m_archive, nameAt, e->record.nameLength, e->name, kTextMax)) return false;
  if (!ReadText(m_archive, nameAt + 2 * LONGLONG(e->record.nameLength), e->record.secondLength, e->second, kTextMax))
    return false;
  // The third text is not read, but its length still counts towards the next record. Lengths of 5,
  // 3 and 2 put that record 20 bytes behind nameAt.
  if (next)
    *next = nameAt +
            2 * (LONGLONG(e->record.nameLength) + LONGLONG(e->record.secondLength) + LONGLONG(e->record.thirdLength));
  return true;
}

// Starts a walk at the directory's first record and sets the cursor m_dirRecord. S_OK means an
// entry was read and S_FALSE that there is none, as in an empty archive. A closed or unloaded
// archive gives E_FAIL.
HRESULT CArchive2::FindFirstCentralDirectory(QkArchiveDirEntry* e) {
  static const WCHAR kLabel[] = u"FindFirstCentralDirectory";
  if (m_archive == INVALID_HANDLE_VALUE) {
    ReportError(QKARCHIVE_ERR_NOTOPEN, kLabel);
    return E_FAIL;
  }
  if (!m_loaded) {
    ReportError(QKARCHIVE_ERR_NOTANARCHIVE, kLabel);
    return E_FAIL;
  }
  m_dirRecord = m_stubSize + m_end.directoryOffset;
  LONGLONG next = 0;
  if (!ReadDirEntry(m_dirRecord, e, &next)) return S_FALSE;
  return S_OK;
}

// Continues from m_dirRecord, so it needs a successful FindFirstCentralDirectory before it. The
// object has a single cursor: another walk started in between, such as a query by name, moves it.
HRESULT CArchive2::FindNextCentralDirectory(QkArchiveDirEntry* e) {
  static const WCHAR kLabel[] = u"FindNextCentralDirectory";
  if (m_archive == INVALID_HANDLE_VALUE) {
    ReportError(QKARCHIVE_ERR_NOTOPEN, kLabel);
    return E_FAIL;
  }
  if (!m_loaded) {
    ReportError(QKARCHIVE_ERR_NOTANARCHIVE, kLabel);
    return E_FAIL;
  }
  // The record just read, again: its lengths give the next position.
  QkArchiveDirRecord current;
  if (!ReadAllAt(m_archive, m_dirRecord, &current, sizeof current) || current.signature != QKARCHIVE_DIR_SIGNATURE)
    return S_FALSE;
  // A record at 1000 with lengths 5, 3 and 2 puts the next one at 1000 + sizeof current + 20.
  const LONGLONG next = m_dirRecord + LONGLONG(sizeof current) +
                        2 * (LONGLONG(current.nameLength) + LONGLONG(current.secondLength) + LONGLONG(current.thirdLength));
  if (!ReadDirEntry(next, e, nullptr)) return S_FALSE;
  // The cursor moves only after the next record was read, so a call repeated at the end gives
  // S_FALSE again.
  m_dirRecord = next;
  return S_OK;
}

// The file positions of all directory records, read once per opened archive. The array holds as
// many as the walk finds, at most the number of entries of the end record.
HRESULT CArchive2::MapCentralDirectories() {
  // The table lives until ResetOpenState frees it, so later queries by index do no further walk.
  if (m_dirIndex) return S_OK;
  const LONGLONG size = FileSize(m_archive);
  // The entry count comes from the file and could ask for a huge block, so it is limited by how
  // many bare records the file could hold. With records of 100 bytes, a 1000-byte file would allow
  // at most 11.
  const LONGLONG possible = size > 0 ? size / LONGLONG(sizeof(QkArchiveDirRecord)) + 1 : 1;
  const LONGLONG count = std::min<LONGLONG>(m_end.entries, possible);
  m_dirIndex = static_cast<LONGLONG*>(GlobalAlloc(GMEM_FIXED, SIZE_T(std::max<LONGLONG>(count, 1)) * sizeof(LONGLONG)));
  if (!m_dirIndex) {
    ReportError(QKARCHIVE_ERR_MEMORY, u"MapCentralDirectories");
    return E_OUTOFMEMORY;
  }
  m_dirIndexCount = 0;
  QkArchiveDirEntry e;
  // After each successful step m_dirRecord is the position of the entry just read, which is what
  // the table stores. If the walk ends early, m_dirIndexCount is smaller than the entry count.
  for (HRESULT hr = FindFirstCentralDirectory(&e); hr == S_OK && m_dirIndexCount < count;
       hr = FindNextCentralDirectory(&e))
    m_dirIndex[m_dirIndexCount++] = m_dirRecord;
  return S_OK;
}

// Calls apply with the entry at a zero-based index. The results are the reverse of QueryByName:
// S_FALSE, which is 1, means the entry was found, and 0 means a bad index, no loaded archive or a
// failed read.
template <typename F>
LONG CArchive2::QueryByIndex(int index, F apply) {
  if (index < 0 || !m_loaded || m_archive == INVALID_HANDLE_VALUE || DWORD(index) >= m_end.entries) return 0;
  if (FAILED(MapCentralDirectories()) || index >= m_dirIndexCount) return 0;
  QkArchiveDirEntry e;
  if (!ReadDirEntry(m_dirIndex[index], &e, nullptr)) return 0;
  apply(e);
  return S_FALSE;
}

// Walks the directory from its start and calls apply for the first entry whose full name matches
// without regard to case; later duplicates are not reached. Here 0 means found and S_FALSE not
// found, while a failed start of the walk returns its error.
template <typename F>
LONG CArchive2::QueryByName(LPCWSTR name, F apply) {
  if (!name) return E_INVALIDARG;
  QkArchiveDirEntry e;
  HRESULT hr = FindFirstCentralDirectory(&e);
  for (; hr == S_OK; hr = FindNextCentralDirectory(&e)) {
    if (lstrcmpiW(e.name, name) == 0) {
      apply(e);
      return 0;
    }
  }
  return FAILED(hr) ? hr : S_FALSE;
}

// ---- writing --------------------------------------------------------------------------------------

HRESULT CArchive2::BlockCopy(HANDLE from, LONGLONG fromPosition, HANDLE to, LONGLONG toPosition, LONGLONG count) {
  static const WCHAR kLabel[] = u"Block Copy";
  if (count <= 0) return S_OK;
  auto* buffer = static_cast<BYTE*>(GlobalAlloc(GMEM_FIXED, kCopyChunk));
  if (!buffer) {
    ReportError(QKARCHIVE_ERR_MEMORY, kLabel);
    return E_OUTOFMEMORY;
  }
  HRESULT hr = S_OK;
  if (!SeekFile(from, fromPosition) || !SeekFile(to, toPosition)) hr = QK_E_FILEREAD;
  while (SUCCEEDED(hr) && count > 0) {
    const DWORD n = DWORD(std::min<LONGLONG>(count, kCopyChunk));
    DWORD got = 0;
    // End of file before count is reached is an error, not a short success. A read may also return
    // fewer bytes than asked, so got is what gets written and subtracted.
    if (!ReadFile(from, buffer, n, &got, nullptr) || got == 0) {
      hr = QK_E_FILEREAD;
      break;
    }
    if (!WriteAll(to, buffer, got)) {
      hr = QK_E_FILEWRITE;
      break;
    }
    count -= got;
    if (m_progress) {
      m_progress->AddBytes(got);
      // A negative status stops the copy and becomes the result, so the user's cancel reaches the
      // caller.
      const LONG status = m_progress->CheckStatus();
      if (status < 0) hr = status;
    }
  }
  GlobalFree(buffer);
  // A stop asked for by the progress object is no copy error and is not reported as one.
  if (hr == QK_E_FILEREAD || hr == QK_E_FILEWRITE) ReportError(QKARCHIVE_ERR_SHORTCOPY, kLabel);
  return hr;
}

// One directory record per list item, in list order, at the write offset.
HRESULT CArchive2::WriteDirectory(LONGLONG* directorySize) {
  *directorySize = 0;
  // An empty or missing list writes nothing and leaves the size at 0, which is a valid empty
  // directory.
  const INT count = m_list ? m_list->itemCount : 0;
  if (!count) return S_OK;
  if (!SeekFile(m_output, m_stubSize + m_writeOffset)) return QK_E_FILEWRITE;
  auto** items = reinterpret_cast<QkArchiveEntryRecord**>(m_list->items);
  for (INT i = 0; i < count; ++i) {
    const QkArchiveEntryRecord* r = items[i];
    QkArchiveDirRecord d = {};
    d.signature = QKARCHIVE_DIR_SIGNATURE;
    // Copies a run of 32 bytes starting at reserved1 in one go, so the two record types must keep
    // the same layout over that run. The fields set below lie outside what this copy is relied on
    // for.
    std::memcpy(&d.reserved1, &r->header.reserved1, 32);
    d.storedSize = r->header.storedSize;
    d.size = r->header.size;
    // The lengths count characters without terminators, and the texts follow the record in this
    // order, as ReadDirEntry expects. thirdLength stays 0 from the initialiser, as no third text
    // is written.
    d.nameLength = DWORD(qkwcslen(r->name));
    d.secondLength = DWORD(qkwcslen(r->second));
    d.attributes = r->header.attributes;
    d.localOffset = r->localOffset;
    if (!WriteAll(m_output, &d, sizeof d) || !WriteAll(m_output, r->name, d.nameLength * sizeof(WCHAR)) ||
        !WriteAll(m_output, r->second, d.secondLength * sizeof(WCHAR)))
      return QK_E_FILEWRITE;
    *directorySize += LONGLONG(sizeof d) + 2 * (LONGLONG(d.nameLength) + d.secondLength);
  }
  // Moves the write offset behind the directory, where WriteEndRecord puts the end record.
  m_writeOffset += *directorySize;
  return S_OK;
}

// Uses the open archive's own stub size, volume count and volume name; WriteEndRecord takes them
// as arguments for an output where they differ.
HRESULT CArchive2::WriteEndOfCentralDirectory(LONGLONG directoryOffset, LONGLONG directorySize, DWORD entries) {
  return WriteEndRecord(m_stubSize, directoryOffset, directorySize, entries, m_volumeCount, m_volumeName);
}

HRESULT CArchive2::WriteEndRecord(LONGLONG stubSize, LONGLONG directoryOffset, LONGLONG directorySize, DWORD entries,
                                  DWORD volumeCount, LPCWSTR volumeName) {
  // Zeroing the record leaves thirdLength at 0, so the third text is not carried into the output.
  // The comment is taken from m_comment, whatever it holds at this moment.
  QkArchiveEndRecord end = {};
  end.signature = QKARCHIVE_END_SIGNATURE;
  end.volumeCount = volumeCount;
  end.entries = end.entries2 = entries;
  end.directorySize = directorySize;
  end.directoryOffset = directoryOffset;
  end.stubSize = stubSize;
  end.commentLength = DWORD(qkwcslen(m_comment));
  end.volumeNameLength = DWORD(qkwcslen(volumeName));
  // The output ends with the record: bytes of a failed add behind it would be searched first.
  if (!SeekFile(m_output, stubSize + m_writeOffset) || !WriteAll(m_output, &end, sizeof end) ||
      !WriteAll(m_output, m_comment, end.commentLength * sizeof(WCHAR)) ||
      !WriteAll(m_output, volumeName, end.volumeNameLength * sizeof(WCHAR)) || !SetEndOfFile(m_output)) {
    ReportError(QKARCHIVE_ERR_WRITE, u"AddEndOfCentralDir");
    return QK_E_FILEWRITE;
  }
  m_writeOffset += LONGLONG(sizeof end) + 2 * (LONGLONG(end.commentLength) + end.volumeNameLength);
  return S_OK;
}

// The temporary output beside the destination: its folder (with its '\'), a '~', its name.
HRESULT CArchive2::CreateOutput(LPCWSTR destination) {
  WCHAR folder[MAX_PATH];
  // For "C:\x\a.abc" the output is "C:\x\~a.abc". Being in the same folder, it can later take the
  // target's name by a plain rename.
  QkGetPathNameFromFilePath(destination, folder, MAX_PATH);
  if (!Concat(m_targetPath, MAX_PATH, destination) || !Concat(m_outputPath, MAX_PATH, folder, u"~", QkGetFileNamePtrW(destination))) {
    m_outputPath[0] = m_targetPath[0] = 0;
    ReportError(QKARCHIVE_ERR_CREATE, destination);
    return QK_E_FILECREATE;
  }
  // An older file of this name is overwritten. The output is shared with nobody, so its handle has
  // to be closed before the file can be deleted or renamed.
  m_output = CreateFileW(m_outputPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (m_output == INVALID_HANDLE_VALUE) {
    ReportError(QKARCHIVE_ERR_CREATE, m_outputPath);
    // An empty m_outputPath tells Open, Annotate and FinishFiles that there is no output file to
    // delete or move. It is cleared after the report, which still needs the name.
    m_outputPath[0] = m_targetPath[0] = 0;
    return QK_E_FILECREATE;
  }
  return S_OK;
}

// Volume k of a multi-volume archive: the archive's folder, the volume name's title, k, and the
// volume name's extension.
bool CArchive2::VolumePath(int k, LPWSTR path) {
  WCHAR folder[MAX_PATH];
  QkGetPathNameFromFilePath(m_archivePath, folder, MAX_PATH);
  return VolumeFile(folder, m_volumeName, k, path);
}

bool CArchive2::IsOpen() const { return m_archive != INVALID_HANDLE_VALUE; }

// ---- opening and closing ------------------------------------------------------------------------

LONG CArchive2::Open(LPCWSTR path, int mode, CQkArchiveProgress* progress) {
  static const WCHAR kMain[] = u"Open Main";
  // An object holds one archive at a time. The new progress object is taken over even so, to let
  // this caller receive the error.
  if (m_archive != INVALID_HANDLE_VALUE) {
    if (progress) m_progress = progress;
    ReportError(QKARCHIVE_ERR_NOTALLOWED, kMain);
    return E_FAIL;
  }
  if (!path) return E_INVALIDARG;
  const DWORD n = GetFullPathNameW(path, MAX_PATH, m_archivePath, nullptr);
  // GetFullPathNameW returns the needed size when the buffer is too small, so a value of MAX_PATH
  // or more means that no path was stored.
  if (!n || n >= MAX_PATH) {
    m_archivePath[0] = 0;
    return E_INVALIDARG;
  }
  WCHAR root[MAX_PATH];
  m_fileSystem[0] = 0;
  if (QkGetRootPathFromFilePath(m_archivePath, root, MAX_PATH) > 0)
    GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, m_fileSystem, 128);
  // From here the state left by an earlier archive is cleared; the write offset in particular must
  // begin at 0, just behind the stub.
  m_progress = progress;
  m_mode = mode;
  m_stickyReplace = m_stickyReadOnly = false;
  m_loaded = false;
  m_end = {};
  m_comment[0] = m_volumeName[0] = m_thirdText[0] = 0;
  m_totalSize = 0;
  m_stubSize = 0;
  m_writeOffset = 0;
  m_modified = false;
  m_outputPath[0] = m_targetPath[0] = 0;
  m_outputVolumeName[0] = 0;
  m_mergedVolumes = 0;
  m_deleteListMade = false;
  m_entriesWritten = 0;
  HRESULT hr = S_OK;
  switch (mode) {
    case QKARCHIVE_MODE_CREATE: {
      // Written to the temporary file, moved onto the archive's name by Close. A read-only file of
      // that name is kept, as creating over it would be refused.
      const DWORD attributes = GetFileAttributesW(m_archivePath);
      // INVALID_FILE_ATTRIBUTES has all bits set and would look read-only, so a missing file is
      // told apart first.
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))) {
        ReportError(QKARCHIVE_ERR_CREATE, m_archivePath);
        hr = QK_E_FILECREATE;
        break;
      }
      hr = CreateOutput(m_archivePath);
      if (FAILED(hr)) break;
      // One handle serves as archive and output, which is why the closing code compares the two
      // members before closing.
      m_archive = m_output;
      m_volumeCount = 1;
      m_entriesWritten = 0;
      // Makes Close write an end record even when no entry was added, so an empty archive becomes
      // a real file.
      m_modified = true;
      break;
    }
    case QKARCHIVE_MODE_READ: {
      static const WCHAR kLabel[] = u"open read";
      if (!QkDoesFileExist(m_archivePath, FALSE)) {
        ReportError(QKARCHIVE_ERR_MISSING, kLabel);
        hr = QK_E_FILEEXISTS;
        break;
      }
      m_archive =
          CreateFileW(m_archivePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (m_archive == INVALID_HANDLE_VALUE) {
        ReportError(QKARCHIVE_ERR_CREATE, m_archivePath);
        hr = QK_E_FILECREATE;
        break;
      }
      // The file stays open after a failure here; the common cleanup at the end closes it.
      if (FAILED(LoadEndOfCentralDirectory())) {
        ReportError(QKARCHIVE_ERR_NOTANARCHIVE, kLabel);
        hr = QK_E_NOTANARCHIVE;
      }
      break;
    }
    case QKARCHIVE_MODE_APPEND:
    case QKARCHIVE_MODE_DELETE: {
      LPCWSTR label = mode == QKARCHIVE_MODE_APPEND ? u"Open Append" : u"Open Delete";
      m_archive =
          CreateFileW(m_archivePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (m_archive == INVALID_HANDLE_VALUE) {
        ReportError(QKARCHIVE_ERR_OPEN, label);
        hr = QK_E_FILECREATE;
        break;
      }
      if (FAILED(LoadEndOfCentralDirectory())) {
        ReportError(QKARCHIVE_ERR_NOTANARCHIVE, label);
        hr = QK_E_NOTANARCHIVE;
        break;
      }
      // Appending and deleting work on a single file, so an archive spread over two or more
      // volumes is refused before an output is made.
      if (m_volumeCount >= 2) {
        ReportError(QKARCHIVE_ERR_NOTALLOWED, label);
        hr = QK_E_NOTANARCHIVE;
        break;
      }
      hr = CreateOutput(m_archivePath);
      if (FAILED(hr)) break;
      m_entriesWritten = mode == QKARCHIVE_MODE_APPEND ? 0 : m_end.entries;
      // The stub goes first, since the offsets count from behind it. m_writeOffset stays 0, and
      // entries therefore begin at file position m_stubSize.
      hr = BlockCopy(m_archive, 0, m_output, 0, m_stubSize);
      break;
    }
    case QKARCHIVE_MODE_SEA:
    case QKARCHIVE_MODE_MULTIVOLUME: {
      // Mode 4 writes its output only in CreateSEA or SplitSEA; mode 5 into the temporary file,
      // which begins with the stub.
      const bool sea = mode == QKARCHIVE_MODE_SEA;
      LPCWSTR label = sea ? u"Open SEA" : u"OpenMultiVol";
      m_archive = CreateFileW(m_archivePath, sea ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (m_archive == INVALID_HANDLE_VALUE) {
        ReportError(QKARCHIVE_ERR_OPEN, label);
        hr = QK_E_FILECREATE;
        break;
      }
      if (FAILED(LoadEndOfCentralDirectory())) {
        ReportError(QKARCHIVE_ERR_NOTANARCHIVE, label);
        hr = QK_E_NOTANARCHIVE;
        break;
      }
      if (sea) break;
      hr = CreateOutput(m_archivePath);
      if (SUCCEEDED(hr)) hr = BlockCopy(m_archive, 0, m_output, 0, m_stubSize);
      break;
    }
    default:
      ReportError(QKARCHIVE_ERR_NOTALLOWED, kMain);
      hr = E_NOTIMPL;
      break;
  }
  // The list is made last, for each mode that opened, and holds pointers. If this fails, the
  // opened files go through the same cleanup as any other failure.
  if (SUCCEEDED(hr) && FAILED(QkList_CreateExZ(&m_list, sizeof(void*), 0, 16, QKLIST_HEAPITEMS))) {
    ReportError(QKARCHIVE_ERR_MEMORY, kMain);
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) {
    // The handles are closed by ResetOpenState before the delete, as an output still open could
    // not be removed.
    const bool madeOutput = m_outputPath[0] != 0;
    ResetOpenState();
    if (madeOutput) DeleteFileW(m_outputPath);
    m_outputPath[0] = 0;
    m_loaded = false;
    return hr;
  }
  return S_OK;
}

// Finishes the work of the mode and then closes the files whatever the result was. S_FALSE means
// that an output had been started but nothing was modified.
LONG CArchive2::Close() {
  if (m_archive == INVALID_HANDLE_VALUE) {
    ReportError(QKARCHIVE_ERR_NOTOPEN, u"Close");
    return E_FAIL;
  }
  HRESULT hr = S_OK;
  // Only these two modes get their directory and end record written here. The other branches call
  // their own method or go straight to FinishFiles.
  const bool writes = m_mode == QKARCHIVE_MODE_CREATE || m_mode == QKARCHIVE_MODE_APPEND;
  // The entries already in the archive are taken over only when something was added. Without
  // additions, and if nothing else set m_modified, the output is dropped and the archive stays
  // untouched.
  if (m_mode == QKARCHIVE_MODE_APPEND && m_end.entries > 0 && m_list && m_list->itemCount > 0) hr = CopyKeptEntries();
  if (m_mode == QKARCHIVE_MODE_DELETE) hr = ApplyDeletions();
  // A self-extracting output of a multi-volume archive gets the volumes beside it.
  if (m_mode == QKARCHIVE_MODE_SEA && m_modified && m_volumeCount >= 2) hr = CopyVolumesBeside(m_outputVolumeName);
  if (writes && SUCCEEDED(hr)) {
    // Has to be taken before WriteDirectory moves the offset. With 5000 bytes of entries and a
    // directory of 300, directoryOffset is 5000 and the end record goes to m_stubSize + 5300.
    const LONGLONG directoryOffset = m_writeOffset;
    LONGLONG directorySize = 0;
    if (m_list && m_list->itemCount > 0) {
      m_modified = true;
      hr = WriteDirectory(&directorySize);
      if (FAILED(hr)) ReportError(QKARCHIVE_ERR_WRITE, u"AddCentralDirectory");
    }
    if (SUCCEEDED(hr) && m_modified) hr = WriteEndOfCentralDirectory(directoryOffset, directorySize, m_entriesWritten);
  }
  return FinishFiles(hr);
}

// Closes the files; on success the output replaces the archive when it was modified, and is
// deleted (S_FALSE) when not.
HRESULT CArchive2::FinishFiles(HRESULT hr) {
  // The archive's times and attributes go to the output that replaces it.
  FILETIME created = {}, accessed = {}, written = {};
  // The times must be read while the archive's handle is open. A created archive has no
  // predecessor to take times or attributes from.
  const bool haveTimes = m_mode != QKARCHIVE_MODE_CREATE && GetFileTime(m_archive, &created, &accessed, &written);
  const DWORD attributes = m_mode != QKARCHIVE_MODE_CREATE ? GetFileAttributesW(m_archivePath) : INVALID_FILE_ATTRIBUTES;
  // In create mode this is the output's handle, which is closed further down.
  if (m_archive != m_output) CloseHandle(m_archive);
  m_archive = INVALID_HANDLE_VALUE;
  if (m_output != INVALID_HANDLE_VALUE) {
    if (haveTimes) SetFileTime(m_output, &created, &accessed, &written);
    // A failing close can mean lost data, so it counts as a write error and keeps the output from
    // replacing the archive.
    if (!CloseHandle(m_output) && SUCCEEDED(hr)) hr = QK_E_FILEWRITE;
    m_output = INVALID_HANDLE_VALUE;
    // The read-only bit is held back because DeleteFileW refuses such a file; the full attributes
    // are set after the rename.
    if (attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(m_outputPath, attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if (SUCCEEDED(hr) && m_outputPath[0]) {
    if (m_modified) {
      // One atomic rename: the destination is never missing, and stays as it was if this fails.
      if (!MoveFileExW(m_outputPath, m_targetPath, MOVEFILE_REPLACE_EXISTING)) {
        ReportError(QKARCHIVE_ERR_WRITE, m_targetPath);
        hr = QK_E_FILEWRITE;
      } else {
        if (attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(m_targetPath, attributes);
        // The volumes of a merge go only now that the joined archive stands in their place.
        for (DWORD k = 2; k <= m_mergedVolumes; ++k) {
          // Volume 1 is the archive itself, so the count begins at 2: with m_mergedVolumes 3,
          // volumes 2 and 3 are deleted, and with 0 none.
          WCHAR volume[MAX_PATH];
          if (VolumePath(int(k), volume)) DeleteFileW(volume);
        }
      }
    } else {
      // Nothing changed, so the archive keeps its place and the caller learns it from S_FALSE.
      DeleteFileW(m_outputPath);
      hr = S_FALSE;
    }
  }
  // Delete mode sends the final result as a notification, so the progress object can receive S_OK,
  // S_FALSE or an error code here.
  if (m_mode == QKARCHIVE_MODE_DELETE && m_progress) m_progress->OnNotify(DWORD(hr));
  ResetOpenState();
  return hr;
}

// Replaces the comment of an archive that is not open, and opens and closes it within the call.
// Entries and directory are copied byte for byte; a null comment removes the old one.
LONG CArchive2::Annotate(LPCWSTR path, LPCWSTR comment) {
  static const WCHAR kLabel[] = u"Annotate";
  if (m_archive != INVALID_HANDLE_VALUE) {
    ReportError(QKARCHIVE_ERR_NOTALLOWED, kLabel);
    return E_FAIL;
  }
  if (!path) return E_INVALIDARG;
  const DWORD n = GetFullPathNameW(path, MAX_PATH, m_archivePath, nullptr);
  if (!n || n >= MAX_PATH) {
    m_archivePath[0] = 0;
    return E_INVALIDARG;
  }
  m_outputPath[0] = 0;
  m_archive = CreateFileW(m_archivePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
  if (m_archive == INVALID_HANDLE_VALUE) {
    ReportError(QKARCHIVE_ERR_OPEN, kLabel);
    return QK_E_FILECREATE;
  }
  HRESULT hr = S_OK;
  if (FAILED(LoadEndOfCentralDirectory())) {
    ReportError(QKARCHIVE_ERR_NOTANARCHIVE, kLabel);
    hr = QK_E_NOTANARCHIVE;
  }
  // With this mode FinishFiles carries over the archive's times and attributes and does not send
  // the notification of delete mode.
  m_mode = QKARCHIVE_MODE_APPEND;
  // The archive up to the end of its directory, then the new end record, into the temporary file
  // that replaces the archive.
  if (SUCCEEDED(hr)) {
    // Must follow the load, which fills m_comment with the old text. The new one is cut to
    // kCommentMax characters.
    lstrcpynW(m_comment, comment ? comment : u"", kCommentMax + 1);
    m_thirdText[0] = 0;
    hr = CreateOutput(m_archivePath);
  }
  if (SUCCEEDED(hr)) {
    // The end of the directory, counted from behind the stub. A stub of 100, an offset of 5000 and
    // a size of 300 copy 5400 bytes, and the new end record starts at 5400.
    m_writeOffset = m_end.directoryOffset + m_end.directorySize;
    hr = BlockCopy(m_archive, 0, m_output, 0, m_stubSize + m_writeOffset);
  }
  if (SUCCEEDED(hr)) hr = WriteEndOfCentralDirectory(m_end.directoryOffset, m_end.directorySize, m_end.entries);
  if (SUCCEEDED(hr)) {
    // Without this flag FinishFiles would delete the output instead of renaming it.
    m_modified = true;
    return FinishFiles(hr);
  }
  // As in Open, the files are closed first and then the unfinished output is deleted; the archive
  // itself has not been touched.
  const bool madeOutput = m_outputPath[0] != 0;
  ResetOpenState();
  if (madeOutput) DeleteFileW(m_outputPath);
  m_loaded = false;
  return hr;
}

// ---- comments and queries ---------------------------------------------------------------------------

void CArchive2::AddVolumeComment(LPCWSTR comment) {
  // An archive opened for reading is never written, so its loaded comment is kept. In the other
  // modes the text reaches the file with the next end record written from m_comment.
  if (m_mode == QKARCHIVE_MODE_READ) return;
  lstrcpynW(m_comment, comment ? comment : u"", kCommentMax + 1);
}

LONG CArchive2::GetVolumeComment(LPWSTR buffer, int size) {
  static const WCHAR kLabel[] = u"GetVolumeComment";
  if (m_archive == INVALID_HANDLE_VALUE) {
    ReportError(QKARCHIVE_ERR_NOTOPEN, kLabel);
    return E_FAIL;
  }
  // An archive being created has an open file but no loaded end record, so it ends here.
  if (!m_loaded) {
    ReportError(QKARCHIVE_ERR_NOTANARCHIVE, kLabel);
    return QK_E_NOTANARCHIVE;
  }
  const int length = int(qkwcslen(m_comment));
  if (!buffer || size < 1 || size < length) {
    ReportError(QKARCHIVE_ERR_BUFFER, kLabel);
    return QK_E_BUFFERTOOSMALL;
  }
  lstrcpynW(buffer, m_comment, size);
  return S_OK;
}

// Follows the results of QueryByIndex: S_FALSE when the name was copied and 0 when not. The buffer
// is emptied first, so a miss leaves an empty text; a long name is cut to size - 1 characters.
LONG CArchive2::GetEntryName(int index, LPWSTR buffer, int size) {
  if (buffer && size > 0) buffer[0] = 0;
  if (!buffer || size < 1) return 0;
  return QueryByIndex(index, [&](const QkArchiveDirEntry& e) { lstrcpynW(buffer, e.name, size); });
}
// Looks up an entry without regard to case and returns its name as stored. Results follow
// QueryByName, with 0 for found.
LONG CArchive2::GetEntryName(LPCWSTR name, LPWSTR buffer, int size) {
  if (buffer && size > 0) buffer[0] = 0;
  if (!buffer || size < 1) return E_INVALIDARG;
  return QueryByName(name, [&](const QkArchiveDirEntry& e) { lstrcpynW(buffer, e.name, size); });
}

// Defines a pair of overloads for one field, by index and by name. Their results differ as in
// QueryByIndex and QueryByName, and *out is left unchanged when no entry is found.
#define QK_ARCHIVE_QUERY(Method, Type, expression)                                                            \
  LONG CArchive2::Method(int index, Type* out) {                                                              \
    if (!out) return 0;                                                                                       \
    return QueryByIndex(index, [&](const QkArchiveDirEntry& e) { *out = expression; });                       \
  }                                                                                                           \
  LONG CArchive2::Method(LPCWSTR name, Type* out) {                                                           \
    if (!out) return E_INVALIDARG;                                                                            \
    return QueryByName(name, [&](const QkArchiveDirEntry& e) { *out = expression; });                         \
  }

QK_ARCHIVE_QUERY(GetEntryUncompressedSize, LONGLONG, e.record.size)
QK_ARCHIVE_QUERY(GetEntryCompressedSize, LONGLONG, e.record.storedSize)
QK_ARCHIVE_QUERY(GetEntryCompressionType, DWORD, e.record.method)
QK_ARCHIVE_QUERY(GetEntryFileTime, FILETIME, e.record.time)
QK_ARCHIVE_QUERY(GetEntryCRC32, DWORD, e.record.crc)
QK_ARCHIVE_QUERY(GetEntryFileAttributes, DWORD, e.record.attributes)
#undef QK_ARCHIVE_QUERY

int CArchive2::IsEntryInArchive(LPCWSTR name) {
  // QueryByName gives 0 for a match, so S_FALSE and errors alike come out as "not in the archive".
  return QueryByName(name, [](const QkArchiveDirEntry&) {}) == 0 ? 1 : 0;
}

// Gives the count stored in the end record, not the items waiting in the list. It is -1 when no
// end record was loaded, as while creating a first archive.
int CArchive2::GetArchiveCount() { return m_loaded ? int(m_end.entries) : -1; }

// Adds the sizes of the open file and of volumes 2 up to m_volumeCount, found by name beside it. A
// volume that cannot be opened is reported and ends the sum, so the result then covers the volumes
// before it. Without an open archive the result is -1.
LONGLONG CArchive2::GetArchiveSize() {
  if (m_archive == INVALID_HANDLE_VALUE) return -1;
  LONGLONG total = std::max<LONGLONG>(FileSize(m_archive), 0);
  for (DWORD k = 2; m_loaded && k <= m_volumeCount; ++k) {
    WCHAR volume[MAX_PATH] = {};
    HANDLE h = VolumePath(int(k), volume) ? CreateFileW(volume, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                        FILE_ATTRIBUTE_NORMAL, nullptr)
                                          : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
      ReportError(QKARCHIVE_ERR_VOLUMEMISSING, u"GetArchiveSize", volume);
      break;
    }
    total += std::max<LONGLONG>(FileSize(h), 0);
    CloseHandle(h);
  }
  return total;
}

// The result is 0 whether or not a time was stored. With no open archive *time is left as it was,
// so a caller should set it beforehand.
LONG CArchive2::GetCreateTime(FILETIME* time) {
  if (time && m_archive != INVALID_HANDLE_VALUE) GetFileTime(m_archive, time, nullptr, nullptr);
  return 0;
}

// Works like GetCreateTime for the last write time. While an archive is being created, both
// describe the temporary output, whose handle m_archive holds.
LONG CArchive2::GetModifyTime(FILETIME* time) {
  if (time && m_archive != INVALID_HANDLE_VALUE) GetFileTime(m_archive, nullptr, nullptr, time);
  return 0;
}

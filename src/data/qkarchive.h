// CArchive2: the library's own archive container. Laid out like ZIP (local headers, a central
// directory, an end record; raw deflate data) with its own signatures, 64-bit sizes, FILETIME
// times and UTF-16 names. One object handles one archive between Open and Close; the open mode
// decides what may happen in between:
//   0 create, 1 read, 2 append, 3 delete.
// Every change is written to a temporary file beside the archive ("<folder>\~<name>") that
// Close moves onto the archive's name once it is complete; after a failure the archive stays as
// it was and the temporary file stays beside it.
//
// Layout: an optional stub, the entries (local header, name, data), one directory record per
// entry, the end record with its texts. Offsets in the records count from the end of the stub.
// All numbers are little-endian; texts are UTF-16 without terminator, their lengths counted in
// characters.
#pragma once
#include <cstddef>

#include "base/qkapi.h"
#include "base/qklist.h"
#include "base/qkresult.h"
#include "data/qkarchiveprogress.h"

#define QK_E_NOTANARCHIVE ((HRESULT)0x8004E0B0u)
#define QK_E_DISKFULL ((HRESULT)0x8004E0C8u)

#define QKARCHIVE_LOCAL_SIGNATURE 0x0A034D55u
#define QKARCHIVE_DIR_SIGNATURE 0x0B014D55u
#define QKARCHIVE_END_SIGNATURE 0x0C054D55u

#define QKARCHIVE_MODE_CREATE 0
#define QKARCHIVE_MODE_READ 1
#define QKARCHIVE_MODE_APPEND 2
#define QKARCHIVE_MODE_DELETE 3

#define QKARCHIVE_METHOD_STORE 0u
#define QKARCHIVE_METHOD_DEFLATE 1u

#pragma pack(push, 1)
struct QkArchiveLocalHeader {
  DWORD signature;
  DWORD reserved1;
  DWORD reserved2;
  DWORD method;
  DWORD level;
  FILETIME time;
  DWORD storedCrc;  // CRC-32 of the data as stored
  DWORD crc;        // CRC-32 of the uncompressed data
  LONGLONG storedSize;
  LONGLONG size;
  DWORD attributes;
  DWORD nameLength;
  DWORD secondLength;
};
struct QkArchiveDirRecord {
  DWORD signature;
  DWORD reserved1;  // bytes 4 to 35 as in the local header
  DWORD reserved2;
  DWORD method;
  DWORD level;
  FILETIME time;
  DWORD storedCrc;
  DWORD crc;
  LONGLONG storedSize;
  LONGLONG size;
  DWORD nameLength;
  DWORD secondLength;
  DWORD thirdLength;
  DWORD reserved3;
  DWORD attributes;
  DWORD reserved4;
  LONGLONG localOffset;
};
struct QkArchiveEndRecord {
  DWORD signature;
  DWORD volumeCount;
  DWORD reserved;
  DWORD entries;
  DWORD entries2;
  LONGLONG directorySize;
  LONGLONG directoryOffset;
  LONGLONG stubSize;
  DWORD commentLength;
  DWORD volumeNameLength;
  DWORD thirdLength;
};
#pragma pack(pop)
static_assert(sizeof(QkArchiveLocalHeader) == 64 && offsetof(QkArchiveLocalHeader, time) == 20 &&
              offsetof(QkArchiveLocalHeader, storedCrc) == 28 && offsetof(QkArchiveLocalHeader, storedSize) == 36 &&
              offsetof(QkArchiveLocalHeader, attributes) == 52 && offsetof(QkArchiveLocalHeader, secondLength) == 60);
static_assert(sizeof(QkArchiveDirRecord) == 84 && offsetof(QkArchiveDirRecord, storedSize) == 36 &&
              offsetof(QkArchiveDirRecord, nameLength) == 52 && offsetof(QkArchiveDirRecord, attributes) == 68 &&
              offsetof(QkArchiveDirRecord, localOffset) == 76);
static_assert(sizeof(QkArchiveEndRecord) == 56 && offsetof(QkArchiveEndRecord, entries) == 12 &&
              offsetof(QkArchiveEndRecord, directorySize) == 20 && offsetof(QkArchiveEndRecord, directoryOffset) == 28 &&
              offsetof(QkArchiveEndRecord, stubSize) == 36 && offsetof(QkArchiveEndRecord, commentLength) == 44 &&
              offsetof(QkArchiveEndRecord, thirdLength) == 52);

// An entry being added: the local header's fields, where it was written, its texts.
struct QkArchiveEntryRecord {
  QkArchiveLocalHeader header;
  LONGLONG localOffset;
  WCHAR name[260];
  WCHAR second[260];
};

// A directory record as read, with its name and second text (each cut to 259 characters).
struct QkArchiveDirEntry {
  QkArchiveDirRecord record;
  WCHAR name[260];
  WCHAR second[260];
};

class QK_API CArchive2 {
 public:
  CArchive2();
  virtual ~CArchive2();
  CArchive2(const CArchive2&) = delete;
  CArchive2& operator=(const CArchive2&) = delete;

  LONG Open(LPCWSTR path, int mode, CQkArchiveProgress* progress);
  LONG Close();
  LONG Annotate(LPCWSTR path, LPCWSTR comment);
  void AddVolumeComment(LPCWSTR comment);
  LONG GetVolumeComment(LPWSTR buffer, int size);

  // By index: S_FALSE when the record was read and the value written; 0 for an index out of
  // range or a record that can't be read (the value is then left alone). By name (compared
  // without case): 0 when found, S_FALSE when no entry has that name, or a failure.
  LONG GetEntryName(int index, LPWSTR buffer, int size);
  LONG GetEntryName(LPCWSTR name, LPWSTR buffer, int size);
  LONG GetEntryUncompressedSize(int index, LONGLONG* size);
  LONG GetEntryUncompressedSize(LPCWSTR name, LONGLONG* size);
  LONG GetEntryCompressedSize(int index, LONGLONG* size);
  LONG GetEntryCompressedSize(LPCWSTR name, LONGLONG* size);
  LONG GetEntryCompressionType(int index, DWORD* method);
  LONG GetEntryCompressionType(LPCWSTR name, DWORD* method);
  LONG GetEntryFileTime(int index, FILETIME* time);
  LONG GetEntryFileTime(LPCWSTR name, FILETIME* time);
  LONG GetEntryCRC32(int index, DWORD* crc);
  LONG GetEntryCRC32(LPCWSTR name, DWORD* crc);
  LONG GetEntryFileAttributes(int index, DWORD* attributes);
  LONG GetEntryFileAttributes(LPCWSTR name, DWORD* attributes);
  int IsEntryInArchive(LPCWSTR name);
  // Entries of the loaded end record; -1 when nothing is loaded.
  int GetArchiveCount();
  // Size of the archive file plus its further volumes; -1 when not open.
  LONGLONG GetArchiveSize();
  LONG GetCreateTime(FILETIME* time);
  LONG GetModifyTime(FILETIME* time);

 private:

  void ResetOpenState();
  void ReportError(DWORD code, LPCWSTR label, LPCWSTR detail = nullptr);
  HRESULT LoadEndOfCentralDirectory();
  bool ReadDirEntry(LONGLONG position, QkArchiveDirEntry* entry, LONGLONG* next);
  HRESULT FindFirstCentralDirectory(QkArchiveDirEntry* entry);
  HRESULT FindNextCentralDirectory(QkArchiveDirEntry* entry);
  HRESULT MapCentralDirectories();
  template <typename F>
  LONG QueryByIndex(int index, F apply);
  template <typename F>
  LONG QueryByName(LPCWSTR name, F apply);
  HRESULT BlockCopy(HANDLE from, LONGLONG fromPosition, HANDLE to, LONGLONG toPosition, LONGLONG count);
  HRESULT WriteDirectory(LONGLONG* directorySize);
  HRESULT WriteEndOfCentralDirectory(LONGLONG directoryOffset, LONGLONG directorySize, DWORD entries);
  HRESULT CreateOutput(LPCWSTR label);
  HRESULT FinishFiles(HRESULT hr);
  bool VolumePath(int k, LPWSTR path);
  // Asks a replace question (QKARCHIVE_NOTIFY_ASKREPLACE or QKARCHIVE_NOTIFY_ASKREADONLY) about
  // the named file or entry: QKARCHIVE_ANSWER_REPLACE or QKARCHIVE_ANSWER_KEEP for the four
  // answers (remembering the lasting ones for this object until Close), any other status as it
  // was given.
  LONG AskQuestion(DWORD question, LPCWSTR name);

  HANDLE m_archive;
  HANDLE m_output;
  tQKLIST* m_list;
  LONGLONG m_writeOffset;
  CQkArchiveProgress* m_progress;
  int m_mode;
  bool m_loaded;
  QkArchiveEndRecord m_end;
  WCHAR m_comment[1024];
  WCHAR m_volumeName[260];
  WCHAR m_thirdText[260];
  LONGLONG m_stubSize;
  DWORD m_volumeCount;
  DWORD m_entriesWritten;
  LONGLONG m_dirRecord;  // file position of the directory record being read
  WCHAR m_archivePath[MAX_PATH];
  WCHAR m_outputPath[MAX_PATH];
  WCHAR m_fileSystem[128];
  bool m_stickyReplace;
  bool m_stickyReadOnly;
  LONG m_stickyReplaceAnswer;
  LONG m_stickyReadOnlyAnswer;
  bool m_modified;
  LONGLONG m_totalSize;
  LONGLONG* m_dirIndex;
  int m_dirIndexCount;
};

namespace qk {
// Name patterns of the archive class: "*.*" matches every name, "*rest" the names ending with
// rest, "start*" the names starting with start, anything else the equal name (a '*' elsewhere is
// a plain character). Case is ignored, and the full name and its file-name part (after the last
// '\' or ':') are both tried.
bool ArchivePatternMatches(LPCWSTR pattern, LPCWSTR name);
// True for a pattern that names one entry (no leading or trailing '*').
bool IsExactArchivePattern(LPCWSTR pattern);
}  // namespace qk

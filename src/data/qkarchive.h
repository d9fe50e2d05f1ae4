// CArchive2: the library's own archive container. Laid out like ZIP (local headers, a central
// directory, an end record; raw deflate data) with its own signatures, 64-bit sizes, FILETIME
// times and UTF-16 names. One object handles one archive between Open and Close; the open mode
// decides what may happen in between:
//   0 create, 1 read, 2 append, 3 delete, 4 self-extracting file (CreateSEA, SplitSEA),
//   5 multi-volume archive (SplitArchive, MergeArchive).
// Extraction and validation work in every mode but 0.
// Every change is written to a temporary file beside its destination ("<folder>\~<name>") that
// Close moves onto the destination's name once it is complete; after a failure the archive stays
// as it was and the temporary file stays beside it.
//
// Self-extracting file: a stub program's bytes, then the archive, whose end record holds the
// stub's length. Multi-volume archive: the entries' bytes run on from the archive file (volume 1:
// stub, first part of the entries, directory, end record) into the volume files 2 to n, named
// from the archive's folder and the end record's volume name: "<folder><title><k><.ext>".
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
#define QKARCHIVE_MODE_SEA 4
#define QKARCHIVE_MODE_MULTIVOLUME 5

// AddEntryToArchive, GetSizeAddEntry, GetCountAddEntry, IsSpaceForAddEntry.
#define QKARCHIVE_ADD_RECURSE 0x1u       // wildcard adds take matching subfolders as trees
#define QKARCHIVE_ADD_NOBEGINITEM 0x2u   // no BeginItem; the path becomes the item name
#define QKARCHIVE_ADD_NOASK 0x4u         // replace an entry of the same name without asking
#define QKARCHIVE_ADD_NOREADONLY 0x8u    // the read-only attribute is not stored
// DeleteEntryFromArchive.
#define QKARCHIVE_DELETE_NOITEM 0x1u     // no "Entries" item when Close applies the deletions
// ExtractAll, ExtractEntry.
#define QKARCHIVE_EXTRACT_NOFOLDERS 0x1u    // every file straight into the destination
#define QKARCHIVE_EXTRACT_NOASK 0x4u        // replace existing files without asking
#define QKARCHIVE_EXTRACT_NOBEGINITEM 0x8u  // ExtractEntry by pattern: no BeginItem
// SplitSEA.
#define QKARCHIVE_SEA_NOASK 0x4u
// SplitArchive, MergeArchive.
#define QKARCHIVE_VOLUME_NOBEGINITEM 0x1u

// The stub's file name when a self-extracting file is taken apart.
#define QKARCHIVE_STUB_NAME u"Seastub.exe"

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

// A mark of mode 3: whether the entry goes, and where it lands in the rewritten archive.
struct QkArchiveDeleteRecord {
  DWORD marked;
  LONGLONG newOffset;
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

  // ---- adding (modes 0 and 2) and deleting (mode 3) ----
  // Adds a file, a folder tree (a folder without prefix) or the files of the path's folder that
  // match its last part (a pattern with '*', without prefix). Names are relative to the folder
  // holding the path; with a prefix a file is named prefix\<file name>. Method 0 stores, 1
  // deflates at the level (-1 to 9). Symbolic links inside a tree or a wildcard selection are
  // taken only when they lead to a file inside it.
  LONG AddEntryToArchive(LPCWSTR path, int method, int level, DWORD flags, LPCWSTR prefix);
  // 1 when the free space (or the 4 GiB file limit of a FAT volume) is short, 0 when it suffices.
  LONG IsSpaceForAddEntry(LPCWSTR path, DWORD flags);
  // What the add would take: bytes, or items (a folder counts itself and everything below it).
  // S_FALSE when there is nothing to add.
  LONG GetSizeAddEntry(LPCWSTR path, LONGLONG* size, DWORD flags);
  LONG GetCountAddEntry(LPCWSTR path, int* count, DWORD flags);
  // Marks the entries matching the pattern; Close rewrites the archive without them. The first
  // call marks every match; later calls with an exact name mark the first match only.
  LONG DeleteEntryFromArchive(LPCWSTR pattern, DWORD flags);
  int IsDeleteRequested();
  void AbortDeletionProcess();
  int GetEntryDeleteStatus(int index);

  // ---- extracting and validating (every mode but 0) ----
  // Entries are written to a temporary file beside the target and moved onto its name only when
  // their data is complete and its CRC-32 values match, so a damaged entry never replaces a file.
  // A damaged entry (QK_E_BADFORMAT) or a name that would leave the folder (QK_E_BADFILENAME) is
  // skipped and the others go on; the first such failure is the result. Other failures end the
  // call.
  LONG ExtractAll(LPCWSTR folder, DWORD flags);
  LONG ExtractEntry(LPCWSTR pattern, LPCWSTR folder, DWORD flags);
  // count: null or below 1 means 1.
  LONG ExtractEntry(int index, int* count, LPCWSTR folder, DWORD flags);
  LONG IsSpaceForExtractAll(LPCWSTR folder, DWORD flags);
  LONG GetSizeExtractAll(LONGLONG* size);
  LONG IsSpaceForExtractEntry(LPCWSTR pattern, LPCWSTR folder, DWORD flags);
  LONG IsSpaceForExtractEntry(int index, int* count, LPCWSTR folder, DWORD flags);
  LONG GetSizeExtractEntry(LPCWSTR pattern, LONGLONG* size, DWORD flags);
  LONG GetSizeExtractEntry(int index, int* count, LONGLONG* size, DWORD flags);
  // Checks the stored data of the matching entries against their CRC-32 (modes 1 to 4).
  LONG ValidateEntry(LPCWSTR pattern);
  LONG ValidateEntry(int index);

  // ---- self-extracting files (mode 4) and multi-volume archives (mode 5) ----
  LONG IsSpaceForCreateSEA(LPCWSTR output, LPCWSTR stub);
  LONG GetSizeCreateSEA(LPCWSTR stub, LONGLONG* size);
  LONG CreateSEA(LPCWSTR output, LPCWSTR stub, DWORD flags);
  // Writes QKARCHIVE_STUB_NAME and the plain archive into the folder.
  LONG SplitSEA(LPCWSTR folder, DWORD flags);
  LONG SplitArchive(LONGLONG volumeSize, DWORD flags);
  LONG IsSpaceForMerge();
  LONG GetSizeMerge(LONGLONG* size);
  // Joins the volumes into the temporary file; Close moves it onto the archive's name and only
  // then deletes the volume files.
  LONG MergeArchive(DWORD flags);
  int GetArchiveSEAStatus();
  int GetMultiVolumeStatus();

 private:
  class DataReader;
  friend class DataReader;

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
  // The end record and its texts at the write offset behind the stub; the output ends there.
  HRESULT WriteEndRecord(LONGLONG stubSize, LONGLONG directoryOffset, LONGLONG directorySize, DWORD entries,
                         DWORD volumeCount, LPCWSTR volumeName);
  // The temporary output "<folder>\~<name>" beside the destination, which Close moves onto it.
  HRESULT CreateOutput(LPCWSTR destination);
  HRESULT FinishFiles(HRESULT hr);
  bool VolumePath(int k, LPWSTR path);
  bool IsOpen() const;
  HRESULT CheckPattern(LPCWSTR pattern);
  // 1 when kib exceed the free space of the folder (or the 4 GiB limit of a FAT file system),
  // else 0.
  static LONG SpaceShort(ULONGLONG bytes, LPCWSTR folder, LPCWSTR fileSystem);

  // Adding.
  HRESULT MeasureAdd(LPCWSTR path, DWORD flags, LONGLONG* size, int* count, LPCWSTR label);
  HRESULT AddPath(LPCWSTR full, LPCWSTR prefix);
  HRESULT AddTree(LPCWSTR folder, size_t baseLength, LPCWSTR root);
  HRESULT AddWildcard(LPCWSTR folder, LPCWSTR pattern, LPCWSTR root);
  HRESULT AddFile(LPCWSTR path, LPCWSTR name);
  HRESULT AddDirectory(LPCWSTR path, LPCWSTR name);
  HRESULT AskReplaceEntry(LPCWSTR name);
  HRESULT StoreData(HANDLE file, LONGLONG size, QkArchiveLocalHeader* header);
  HRESULT DeflateData(HANDLE file, LONGLONG size, QkArchiveLocalHeader* header);
  HRESULT CopyKeptEntries();
  HRESULT ApplyDeletions();

  // Extracting.
  HRESULT CheckVolumes(LPCWSTR label);
  HRESULT ExtractOne(const QkArchiveDirEntry& e, LPCWSTR folder);
  HRESULT ValidateOne(const QkArchiveDirEntry& e);
  HRESULT SizeOfMatches(LPCWSTR pattern, int index, int count, LONGLONG* size);
  template <typename F>
  HRESULT ForMatches(LPCWSTR pattern, int index, int count, F visit);

  // Volumes.
  HRESULT CopyVolumesBeside(LPCWSTR volumeName);
  HRESULT CopyFileAcross(LPCWSTR from, LPCWSTR to);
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
  WCHAR m_targetPath[MAX_PATH];  // where Close moves the output
  WCHAR m_fileSystem[128];
  bool m_stickyReplace;
  bool m_stickyReadOnly;
  LONG m_stickyReplaceAnswer;
  LONG m_stickyReadOnlyAnswer;
  bool m_modified;
  LONGLONG m_totalSize;
  LONGLONG* m_dirIndex;
  int m_dirIndexCount;
  // The current call's method, level and flags.
  int m_method;
  int m_level;
  DWORD m_addFlags;
  DWORD m_extractFlags;
  DWORD m_deleteFlags;
  bool m_deleteListMade;
  // Mode 4: the volume name written into the output. Mode 5: a merge's volumes, deleted by
  // Close once the joined archive is in place.
  WCHAR m_outputVolumeName[260];
  DWORD m_mergedVolumes;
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

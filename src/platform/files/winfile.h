// Files, folders, volumes, path names and file mappings.
//
// Paths are in the system's syntax: '\' or '/' separators, an optional drive prefix ("C:")
// that stands for the folder configured for that drive (qkplat_internal.h). At the host
// boundary separators become '/'. The names CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9 (with
// any extension) are devices, never files: NUL is the null device, the others do not exist
// here (ERROR_FILE_NOT_FOUND). Network paths ("\\server\share") give ERROR_BAD_NETPATH; the
// characters < > " | ? * and control characters, and ':' anywhere but after a drive letter,
// make a path invalid (ERROR_INVALID_NAME). Trailing dots and spaces of the last name are
// dropped, as the system does. Names are matched by the host file system (with case);
// patterns of FindFirstFileW ignore case.
//
// Attributes: FILE_ATTRIBUTE_READONLY of a file is its mode bits (no write bit for the owner);
// FILE_ATTRIBUTE_HIDDEN and FILE_ATTRIBUTE_SYSTEM, and READONLY of a folder (which the host
// does not apply to the folder's contents), are kept in the extended attribute
// "user.qk.attributes". A file that is neither a regular file nor a folder is a device
// (FILE_ATTRIBUTE_DEVICE). Other attributes are not kept; a file without any reports
// FILE_ATTRIBUTE_NORMAL. Read-only files refuse write and delete access even to the superuser;
// read-only folders cannot be removed.
//
// Sharing: the share modes of CreateFileW are enforced between all handles of all processes
// of the layer, for handles with read, write or delete access (see winfile_share.cpp).
// DeleteFileW, MoveFileExW and RemoveDirectoryW respect them as a delete access would.
//
// File times: creation time is the host's birth time where the file system keeps one (else
// the last-write time) and cannot be set.
#pragma once
#include "platform/memory/winmem.h"
#include "platform/core/winrecords.h"
#include "platform/core/wintypes.h"

// ---- access rights, sharing, creation ------------------------------------------------------
#ifndef DELETE
#define DELETE 0x00010000u
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000u
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000u
#endif
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#endif
#define FILE_READ_DATA 0x0001u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_ADD_FILE 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_ALL_ACCESS 0x001F01FFu
#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_GENERIC_EXECUTE 0x001200A0u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800u
#define FILE_ATTRIBUTE_OFFLINE 0x00001000u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

// Flags of CreateFileW. SEQUENTIAL_SCAN and RANDOM_ACCESS advise the host; OVERLAPPED handles
// complete every request at once (ReadFile and WriteFile return TRUE and set the event);
// BACKUP_SEMANTICS allows a folder to be opened (for its times and attributes); the others are
// accepted and have no effect.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

// ---- error codes of this area --------------------------------------------------------------
#define ERROR_NOT_SAME_DEVICE 17u
#define ERROR_BAD_LENGTH 24u
#define ERROR_NEGATIVE_SEEK 131u
#define ERROR_BAD_PATHNAME 161u
#define ERROR_FILE_TOO_LARGE 223u
#define ERROR_FILE_INVALID 1006u
#define ERROR_MAPPED_ALIGNMENT 1132u
#define ERROR_USER_MAPPED_FILE 1224u
#define ERROR_CANT_RESOLVE_FILENAME 1921u

// ---- files --------------------------------------------------------------------------------
// CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed with ERROR_ALREADY_EXISTS;
// CREATE_NEW on one fails with ERROR_FILE_EXISTS. A file is truncated only after the share
// check has passed. A file with a mapped section cannot be truncated (ERROR_USER_MAPPED_FILE).
// FILE_ATTRIBUTE_READONLY, HIDDEN and SYSTEM apply to a file the call creates (or, for the
// last two, overwrites); CREATE_ALWAYS on a hidden or system file without those attributes
// fails with ERROR_ACCESS_DENIED. hTemplateFile is ignored; of the security attributes only
// bInheritHandle counts.
QKPLAT_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                              DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// With an OVERLAPPED record the transfer takes place at its offset (the file pointer then
// stands behind it); Internal and InternalHigh receive the status and the byte count. A read
// at or past the end of the file succeeds with 0 bytes. A write that finds the disk full writes
// what fits and fails with ERROR_DISK_FULL.
QKPLAT_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                         LPOVERLAPPED lpOverlapped);
QKPLAT_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                          LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
QKPLAT_API DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LPLONG lpDistanceToMoveHigh,
                                DWORD dwMoveMethod);
QKPLAT_API BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                                 DWORD dwMoveMethod);
QKPLAT_API DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
QKPLAT_API BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
QKPLAT_API BOOL SetEndOfFile(HANDLE hFile);
QKPLAT_API BOOL FlushFileBuffers(HANDLE hFile);
QKPLAT_API DWORD GetFileType(HANDLE hFile);
QKPLAT_API BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                            LPFILETIME lpLastWriteTime);
// Null or zero times are left as they are; the creation time is never changed.
QKPLAT_API BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                            const FILETIME* lpLastWriteTime);

// Device control and serial lines: no handle of the layer is a device that answers them
// (ERROR_INVALID_FUNCTION; ERROR_INVALID_HANDLE for what is no handle).
struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD fBits;  // fBinary, fParity, fOutxCtsFlow ... as bits 0-16
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
typedef DCB* LPDCB;
static_assert(sizeof(DCB) == 28);
#define CBR_115200 115200u
QKPLAT_API BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                LPOVERLAPPED lpOverlapped);
QKPLAT_API BOOL GetCommState(HANDLE hFile, LPDCB lpDCB);
QKPLAT_API BOOL SetCommState(HANDLE hFile, LPDCB lpDCB);

// ---- attributes ---------------------------------------------------------------------------
enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0, GetFileExMaxInfoLevel = 1 };
QKPLAT_API DWORD GetFileAttributesW(LPCWSTR lpFileName);
QKPLAT_API BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                     LPVOID lpFileInformation);
// READONLY, HIDDEN and SYSTEM are set or cleared; the other attributes are accepted and not
// kept. Setting HIDDEN or SYSTEM on a file system without extended attributes fails with
// ERROR_NOT_SUPPORTED.
QKPLAT_API BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

// ---- finding files ------------------------------------------------------------------------
// The last name of the path is a pattern, matched without case by the system's rules: '*'
// any characters, '?' one character (or none before a '.' or the end), "*.*" everything, a
// '.' before a wildcard or at the end also matches the end of a name ("*." finds the names
// without extension). The folder part may not hold wildcards (ERROR_INVALID_NAME). Entries come
// sorted by name (upper case), "." and ".." first (a drive root has neither); names that are
// not valid UTF-8 or hold characters a system name cannot ('\', ':', wildcards ...) are left
// out; there are no short names (cAlternateFileName is empty). No
// match: ERROR_FILE_NOT_FOUND; a missing folder: ERROR_PATH_NOT_FOUND.
QKPLAT_API HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
QKPLAT_API BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
QKPLAT_API BOOL FindClose(HANDLE hFindFile);

// ---- folders, deleting, moving, copying ---------------------------------------------------
QKPLAT_API BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
QKPLAT_API BOOL RemoveDirectoryW(LPCWSTR lpPathName);
QKPLAT_API BOOL DeleteFileW(LPCWSTR lpFileName);
// A move to another file system with MOVEFILE_COPY_ALLOWED copies the file (to a temporary
// name beside the destination, renamed into place when complete) and then deletes the
// source; when the source cannot be deleted the copy is removed again and the call fails.
// Folders are moved within one file system only (ERROR_NOT_SAME_DEVICE).
// MOVEFILE_DELAY_UNTIL_REBOOT is not supported (ERROR_INVALID_PARAMETER).
QKPLAT_API BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
// Copies data, last-write time and attributes into a temporary file beside the destination
// and renames it into place: a failed copy leaves the destination as it was.
QKPLAT_API BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
// Copies `count` bytes from the file pointer of `source` (open for reading) to that of `target`
// (open for writing), both moving on by the bytes copied (*copied): inside the system where the two
// files allow it, without passing the data through this process, else by reads and writes. Fewer
// than `count` only when the source ends. FALSE with the last error when a read or write failed
// (ERROR_DISK_FULL when the target's file system is full); *copied then says how far it got.
QKPLAT_API BOOL QkPlat_CopyFileRange(HANDLE source, HANDLE target, ULONGLONG count, ULONGLONG* copied);

// ---- files below a folder ------------------------------------------------------------------
// For names that come from outside data (archive entries): every name below the folder is
// reached from the folder's descriptor, one at a time, and a symbolic link met there is never
// followed, so nothing lands outside the folder whatever links it already holds.
//
// Opens the folder `relative` below `root` (names separated by '\' or '/'; null or empty: root
// itself) for the *In functions below; close it with CloseHandle. The root is taken as any path
// is, links and all. Below it each name must be a folder itself: a symbolic link (even to a
// folder) or a file fails with ERROR_CANT_RESOLVE_FILENAME, a name that is empty, ".", "..", a
// device or holds a drive or a character names can't hold with ERROR_INVALID_NAME. With create,
// missing folders (the root's included) are made.
QKPLAT_API HANDLE QkPlat_OpenFolderBeneath(LPCWSTR root, LPCWSTR relative, BOOL create);
// Creates the new file `name` in the folder (as CreateFileW with CREATE_NEW: ERROR_FILE_EXISTS
// when anything, a link included, has that name).
QKPLAT_API HANDLE QkPlat_CreateFileIn(HANDLE folder, LPCWSTR name, DWORD access, DWORD share, DWORD flagsAndAttributes);
// Renames `from` to `to` in the folder. With MOVEFILE_REPLACE_EXISTING an existing file of that
// name, read-only or not, or a symbolic link (the link itself, never its target) is replaced; a
// folder never is (ERROR_ACCESS_DENIED). Share modes are respected as by MoveFileExW.
QKPLAT_API BOOL QkPlat_MoveFileIn(HANDLE folder, LPCWSTR from, LPCWSTR to, DWORD flags);
// Deletes a file or a symbolic link (never its target) in the folder.
QKPLAT_API BOOL QkPlat_DeleteFileIn(HANDLE folder, LPCWSTR name);
// The attributes of a name in the folder, as GetFileAttributesW gives them; a symbolic link is
// not followed and answers FILE_ATTRIBUTE_REPARSE_POINT.
QKPLAT_API DWORD QkPlat_GetFileAttributesIn(HANDLE folder, LPCWSTR name);
// SetFileAttributesW for the file of an open handle.
QKPLAT_API BOOL QkPlat_SetFileAttributesByHandle(HANDLE file, DWORD attributes);

// ---- volumes ------------------------------------------------------------------------------
// A null folder means the current folder.
QKPLAT_API BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                    PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes);
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001u
#define FILE_CASE_PRESERVED_NAMES 0x00000002u
#define FILE_UNICODE_ON_DISK 0x00000004u
#define FILE_PERSISTENT_ACLS 0x00000008u
#define FILE_SUPPORTS_SPARSE_FILES 0x00000040u
#define FILE_READ_ONLY_VOLUME 0x00080000u
// The root must end with a separator (ERROR_INVALID_NAME). The file-system name comes from the
// host's file-system type: "FAT32" (vfat), "exFAT", "NTFS", "CDFS" (ISO 9660), "UDF", and the
// host's own name for the others ("ext4", "tmpfs", "btrfs", "xfs" ..., "unknown");
// QkPlat_SetFileSystemName overrides it. A buffer too small fails with ERROR_BAD_LENGTH. The
// volume name is empty; the serial number comes from the file system's id.
QKPLAT_API BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                      LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                      LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                                      DWORD nFileSystemNameSize);
// Test control: the file-system name every volume reports (null: the host's again).
QKPLAT_API void QkPlat_SetFileSystemName(LPCWSTR name);
// The same figures in clusters: 512-byte sectors, a cluster of the host's block size (at least
// one sector); cluster counts above 0xFFFFFFFF are cut to it.
QKPLAT_API BOOL GetDiskFreeSpaceW(LPCWSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                                  LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters);
#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6
// The kind of the volume that holds a root folder ("C:", a folder path; null: the current
// folder), from the host's file-system type: ISO 9660 and UDF are CD-ROM, network file systems
// (NFS, SMB, CIFS) remote, tmpfs and ramfs RAM disks, the others fixed. A folder that does not
// exist (a drive letter whose folder is missing) gives DRIVE_NO_ROOT_DIR.
QKPLAT_API UINT GetDriveTypeW(LPCWSTR lpRootPathName);

// ---- path names ---------------------------------------------------------------------------
// Results in characters without the terminator; when the buffer is too small, the size needed
// with the terminator (and nothing written).
//
// GetFullPathNameW works on the text alone: a relative path is joined to the current folder
// (in system syntax), "." and ".." are resolved, separators become '\', trailing dots and
// spaces of names are dropped. lpFilePart points at the last name (null when the path ends
// with a separator).
QKPLAT_API DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart);
// The path must exist; there are no short names, so the long name is the path as given.
// Source and destination may be the same buffer.
QKPLAT_API DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer);
// The same: names have no short form, so a path that exists is its own short path (spaces
// included).
QKPLAT_API DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer);
// The process's current folder in system syntax: its length when it fits the buffer (with its
// zero), else the size needed.
QKPLAT_API DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
// TMP, TEMP or TMPDIR (host paths), else "/tmp"; in system syntax with a final '\'.
QKPLAT_API DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
// "<folder>\<up to 3 characters of the prefix><hexadecimal number>.TMP" into a buffer of
// MAX_PATH characters. With uUnique 0 a free number is found and the empty file created; the
// number is returned (0 on failure). Otherwise only the name is made and uUnique returned.
QKPLAT_API UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName);

// ---- pipes ---------------------------------------------------------------------------------
// An anonymous pipe: a read handle and a write handle, inheritable when the security
// attributes say so. The pipe keeps its nominal size (nSize, 0 for 4096 bytes) although the
// host's pipes hold more: WriteFile waits until the bytes not yet read plus the bytes to write
// fit max(nSize, bytes to write), so that a writer runs at most one buffer ahead of its reader.
// ReadFile returns what is there (at most the bytes asked), waiting for some; once every write
// handle is closed and the pipe is empty it fails with ERROR_BROKEN_PIPE. WriteFile after every
// read handle is closed fails with ERROR_NO_DATA.
QKPLAT_API BOOL CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize);
// Of a pipe's read end, without waiting or taking anything: the bytes that can be read now
// (lpTotalBytesAvail; 0 once the writers are gone and the pipe is empty) and 0 left in the message.
// Copying the bytes themselves (lpBuffer with nBufferSize above 0) is not supported:
// ERROR_NOT_SUPPORTED. A handle that is no pipe gives ERROR_INVALID_FUNCTION.
QKPLAT_API BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                              LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);

// ---- file mappings ------------------------------------------------------------------------
#define SECTION_QUERY 0x0001u
#define SECTION_MAP_WRITE 0x0002u
#define SECTION_MAP_READ 0x0004u
#define SECTION_MAP_EXECUTE 0x0008u
#define SECTION_EXTEND_SIZE 0x0010u
#define SECTION_ALL_ACCESS 0x000F001Fu
#define FILE_MAP_COPY 0x00000001u
#define FILE_MAP_WRITE 0x00000002u
#define FILE_MAP_READ 0x00000004u
#define FILE_MAP_ALL_ACCESS SECTION_ALL_ACCESS
#define FILE_MAP_EXECUTE 0x00000020u
#define SEC_FILE 0x00800000u
#define SEC_IMAGE 0x01000000u
#define SEC_RESERVE 0x04000000u
#define SEC_COMMIT 0x08000000u
#define SEC_NOCACHE 0x10000000u
#define SEC_LARGE_PAGES 0x80000000u

// Sections over a file or over memory (hFile INVALID_HANDLE_VALUE; the memory is committed at
// creation unless SEC_RESERVE, so that a section too large fails here with
// ERROR_NOT_ENOUGH_MEMORY). A named section is shared by every process of the user: a second
// CreateFileMappingW of the name opens it (ERROR_ALREADY_EXISTS; its size and protection are
// kept), and the name goes with the last handle and view. Names share one namespace with named
// events, mutexes and semaphores (ERROR_INVALID_HANDLE for a name held by another kind). A
// section over a file keeps the file open; a size above the file's extends a file mapped
// PAGE_READWRITE and fails otherwise (ERROR_NOT_ENOUGH_MEMORY); an empty file cannot be
// mapped (ERROR_FILE_INVALID). A section handle can be duplicated from another process of the
// layer (DuplicateHandle with that process as source; see process/winproc_service.cpp). Of the security
// attributes only bInheritHandle counts.
QKPLAT_API HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes, DWORD flProtect,
                                     DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCWSTR lpName);
QKPLAT_API HANDLE OpenFileMappingW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// Views lie at addresses that are multiples of the allocation granularity (65536) and start at
// section offsets that are multiples of it (else ERROR_MAPPED_ALIGNMENT)
// and must lie inside the section (ERROR_ACCESS_DENIED); 0 bytes maps to the section's end.
// FILE_MAP_COPY gives a private copy-on-write view. The access must suit the section's
// protection (ERROR_ACCESS_DENIED). MapViewOfFileEx with a base address maps exactly there or
// fails with ERROR_INVALID_ADDRESS. UnmapViewOfFile accepts any address inside a view.
QKPLAT_API LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                                DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);
QKPLAT_API LPVOID MapViewOfFileEx(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                                  DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap, LPVOID lpBaseAddress);
QKPLAT_API BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);
QKPLAT_API BOOL FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush);

// Shared inside the file, path, mapping, process and C-library files of the platform layer:
// path mapping with the system's rules, host errors as system errors, the file object and its
// share registration, attributes and times.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>

#include "platform/files/winfile.h"
#include "platform/sync/winobj.h"

namespace qkplat QKPLAT_EXPORT {

// ---- errors --------------------------------------------------------------------------------
// The system error for a host errno (ENOENT gives ERROR_FILE_NOT_FOUND; use MissingError where
// the path tells file from folder).
DWORD ErrorFromErrno(int e);
// ERROR_FILE_NOT_FOUND when the folder of the host path exists, else ERROR_PATH_NOT_FOUND.
DWORD MissingError(const std::string& native);

// ---- paths ---------------------------------------------------------------------------------
// Checks a path in system syntax and maps it to the host (see winfile.h): false with *error
// (ERROR_INVALID_PARAMETER for null, ERROR_PATH_NOT_FOUND for an empty path, ERROR_INVALID_NAME,
// ERROR_BAD_NETPATH, ERROR_FILE_NOT_FOUND for a device other than NUL, ERROR_FILENAME_EXCED_RANGE).
bool MapFilePath(LPCWSTR path, std::string* native, DWORD* error);
// The same for a path that may hold wildcards in its last name (FindFirstFileW).
bool MapFilePattern(LPCWSTR path, std::string* nativeFolder, std::u16string* pattern, DWORD* error);
// Whether a name matches a pattern by the rules of FindFirstFileW (no case).
bool MatchFindPattern(std::u16string_view pattern, std::u16string_view name);
// The current folder in system syntax (no final separator unless it is a root).
std::u16string CurrentFolder();
// Splits a host path into folder and name ("a/b" -> "a", "b"; "b" -> ".", "b").
std::string HostFolderOf(const std::string& native);

// ---- times ---------------------------------------------------------------------------------
FILETIME FileTimeFromTimespec(const timespec& ts);
timespec TimespecFromFileTime(const FILETIME& ft);
// Creation (birth, else last write), last access and last write times of a file.
struct FileTimes {
  FILETIME creation, access, write;
};
bool TimesOf(int dirfd, const char* path, int flags, FileTimes* out);  // statx arguments

// ---- attributes ----------------------------------------------------------------------------
// The attributes of a host file (the extended attribute is read through the path, or the fd
// when path is null).
DWORD AttributesOf(const struct stat& st, const char* path, int fd = -1);
// The attributes kept in the extended attribute (HIDDEN, SYSTEM, and READONLY of a folder).
DWORD StoredAttributes(const char* path, int fd);
bool SetStoredAttributes(const char* path, int fd, DWORD attributes, DWORD* error);
bool IsReadOnly(const struct stat& st, const char* path, int fd = -1);

// ---- file objects --------------------------------------------------------------------------
// Access classes that sharing knows.
constexpr DWORD kShareRead = FILE_SHARE_READ;
constexpr DWORD kShareWrite = FILE_SHARE_WRITE;
constexpr DWORD kShareDelete = FILE_SHARE_DELETE;
constexpr DWORD kShareAll = kShareRead | kShareWrite | kShareDelete;

class FileObject : public KObject {
 public:
  FileObject(int descriptor, std::string hostPath)
      : KObject(ObjectKind::File), fd(descriptor), path(std::move(hostPath)) {}

  const int fd;
  const std::string path;  // host path at opening
  // Set while opening, constant afterwards.
  bool canRead = false;
  bool canWrite = false;
  bool directory = false;
  bool regular = false;
  bool overlapped = false;
  bool registered = false;  // in the share table
  bool pipe = false;        // an end of a pipe of CreatePipe
  DWORD pipeSize = 0;       // its write end: the nominal size that WriteFile keeps to
  DWORD shareAccess = 0;    // kShare* classes of the access
  DWORD shareMode = 0;
  dev_t dev = 0;
  ino_t ino = 0;

 protected:
  ~FileObject() override;
};

// The write end of a pipe of CreatePipe: waits until `length` more bytes keep to the pipe's
// nominal size (false with ERROR_NO_DATA when no reader is left).
bool WaitForPipeRoom(FileObject* f, size_t length, DWORD* error);
// Writes to a pipe or socket without the host's SIGPIPE (EPIPE instead).
ssize_t WriteNoSignal(int fd, const void* data, size_t size);

// Opens a host file as CreateFileW does (disposition, access, sharing, attributes). On failure
// null with *error. *existed tells whether the file was there before.
Ref<FileObject> OpenHostFile(const std::string& native, DWORD access, DWORD share, DWORD disposition,
                             DWORD flagsAndAttributes, DWORD* error, bool* existed = nullptr);
// The file object behind a handle (ERROR_INVALID_HANDLE otherwise).
Ref<FileObject> ReferenceFile(HANDLE h);

// ---- sharing -------------------------------------------------------------------------------
// Checks the share modes of the other handles of the file against this opening and enters it
// (f->shareAccess, f->shareMode, f->dev, f->ino set); false with ERROR_SHARING_VIOLATION.
// Openings without read, write or delete access take no part in sharing.
bool RegisterShare(FileObject* f, DWORD* error);
void UnregisterShare(FileObject* f);
// Whether the file could be opened now with the access classes (kShare* bits) and full sharing,
// as far as other handles' share modes go (false with ERROR_SHARING_VIOLATION).
bool MayAccess(const std::string& native, DWORD classes, DWORD* error);
// The same for a name in the folder of a descriptor (AT_FDCWD: a host path).
bool MayAccessAt(int dirfd, const char* name, DWORD classes, DWORD* error);
// Deleting or renaming needs delete access.
inline bool MayDelete(const std::string& native, DWORD* error) { return MayAccess(native, kShareDelete, error); }
// Sections over a file: counted per file, so that it is not truncated under them.
void NoteSection(dev_t dev, ino_t ino, int delta);
bool HasSections(dev_t dev, ino_t ino);

}  // namespace qkplat

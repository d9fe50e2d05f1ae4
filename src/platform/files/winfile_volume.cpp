// Volumes: free space and the volume's file system.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <mutex>

#include "platform/core/qkplat_internal.h"
#include "platform/files/winfile_internal.h"
#include "platform/core/winsys.h"

using namespace qkplat;

namespace {

// Answers volume queries (free space, file system name and flags, kind of drive) from the host's
// statfs and statvfs. Each query first turns its path argument into an existing host folder
// through FileVolumeFolderOf and then asks the host about that folder, so a folder deep inside a
// mounted file system stands for its volume. An override name shared under a mutex takes the place
// of the detected one in GetVolumeInformationW, while GetDriveTypeW goes by the host's type number
// alone.
std::mutex g_fsNameLock;
std::u16string* g_fsName = nullptr;  // the test override

// Host path of a folder argument (null: the current folder), which must be an existing folder.
bool FileVolumeFolderOf(LPCWSTR path, std::string* native) {
  DWORD error = 0;
  if (!path) {
    native->assign(1, '.');
  } else if (!MapFilePath(path, native, &error)) {
    SetLastError(error);
    return false;
  }
  struct stat st {};
  if (stat(native->c_str(), &st) != 0) {
    // ENOENT becomes ERROR_PATH_NOT_FOUND because the argument names a folder; ErrorFromErrno
    // would give the file variant.
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  return true;
}

std::u16string FileSystemName(const struct statfs& fs) {
  switch (uint64_t(fs.f_type)) {
    case MSDOS_SUPER_MAGIC:
      return u"FAT32";
    case 0x2011BAB0:  // exfat
      return u"exFAT";
    case 0x5346544E:  // ntfs3
      return u"NTFS";
    case ISOFS_SUPER_MAGIC:
      return u"CDFS";
    case 0x15013346:  // udf
      return u"UDF";
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
      return u"ext4";
    case TMPFS_MAGIC:
      return u"tmpfs";
    case BTRFS_SUPER_MAGIC:
      return u"btrfs";
    case XFS_SUPER_MAGIC:
      return u"xfs";
    case 0x2FC12FC1:  // zfs
      return u"zfs";
    case OVERLAYFS_SUPER_MAGIC:
      return u"overlay";
    case NFS_SUPER_MAGIC:
      return u"NFS";
    case 0x65735546:  // fuse
      return u"fuse";
    case 0xFF534D42:  // cifs
    case 0xFE534D42:  // smb2
      return u"SMB";
    default:
      return u"unknown";
  }
}

// The size counts characters and must leave room for the terminator: "ext4" needs 5, and with 4
// nothing is written and the result is false. A null buffer means the caller does not want the
// name and counts as success.
bool CopyName(const std::u16string& s, LPWSTR buffer, DWORD size) {
  if (!buffer) return true;
  if (size <= s.size()) return false;
  memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return true;
}

}  // namespace

QKPLAT_API BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                    PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
  std::string native;
  if (!FileVolumeFolderOf(lpDirectoryName, &native)) return FALSE;
  struct statvfs vfs {};
  if (statvfs(native.c_str(), &vfs) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  // statvfs counts blocks in fragments (f_frsize); the block size serves only when the fragment
  // size is reported as 0.
  uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail leaves out the blocks reserved for privileged users and f_bfree includes them, so the
  // caller's figure can be below the total free one.
  if (lpFreeBytesAvailableToCaller) lpFreeBytesAvailableToCaller->QuadPart = uint64_t(vfs.f_bavail) * unit;
  if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = uint64_t(vfs.f_blocks) * unit;
  if (lpTotalNumberOfFreeBytes) lpTotalNumberOfFreeBytes->QuadPart = uint64_t(vfs.f_bfree) * unit;
  return TRUE;
}

QKPLAT_API BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                      LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                      LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                                      DWORD nFileSystemNameSize) {
  if (lpRootPathName) {
    std::u16string_view root(lpRootPathName);
    // A root must end in a separator: "C:\" passes, "C:" is refused before the host is asked. Null
    // skips this check and means the current folder.
    if (root.empty() || (root.back() != u'\\' && root.back() != u'/')) {
      SetLastError(ERROR_INVALID_NAME);
      return FALSE;
    }
  }
  std::string native;
  if (!FileVolumeFolderOf(lpRootPathName, &native)) return FALSE;
  struct statfs fs {};
  if (statfs(native.c_str(), &fs) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  std::u16string name;
  {
    // The name is copied under the lock because QkPlat_SetFileSystemName deletes the shared
    // string.
    std::lock_guard<std::mutex> lock(g_fsNameLock);
    name = g_fsName ? *g_fsName : FileSystemName(fs);
  }
  // Judged from the name after the override, so overriding with "FAT32" on an ext4 host also drops
  // the case-sensitivity, ACL and sparse-file flags below.
  bool fat = name == u"FAT32" || name == u"FAT" || name == u"exFAT";
  if (!CopyName(u"", lpVolumeNameBuffer, nVolumeNameSize) ||
      !CopyName(name, lpFileSystemNameBuffer, nFileSystemNameSize)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (lpVolumeSerialNumber) {
    // Folds the two halves of the file system id into 32 bits; multiplying one half first makes
    // their order count, and the product wraps modulo 2^32.
    uint32_t a = uint32_t(fs.f_fsid.__val[0]), b = uint32_t(fs.f_fsid.__val[1]);
    *lpVolumeSerialNumber = a ^ (b * 0x9E3779B1u);
  }
  if (lpMaximumComponentLength) *lpMaximumComponentLength = fs.f_namelen ? DWORD(fs.f_namelen) : 255;
  if (lpFileSystemFlags) {
    DWORD flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    if (!fat) flags |= FILE_CASE_SENSITIVE_SEARCH | FILE_PERSISTENT_ACLS | FILE_SUPPORTS_SPARSE_FILES;
    if (fs.f_flags & ST_RDONLY) flags |= FILE_READ_ONLY_VOLUME;
    *lpFileSystemFlags = flags;
  }
  return TRUE;
}

QKPLAT_API void QkPlat_SetFileSystemName(LPCWSTR name) {
  std::lock_guard<std::mutex> lock(g_fsNameLock);
  // A null name removes the override and brings detection back; deleting a null pointer does
  // nothing, so the first call needs no special case.
  delete g_fsName;
  g_fsName = name ? new std::u16string(name) : nullptr;
}

QKPLAT_API BOOL GetDiskFreeSpaceW(LPCWSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                                  LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters) {
  std::string native;
  if (!FileVolumeFolderOf(lpRootPathName, &native)) return FALSE;
  struct statvfs vfs {};
  if (statvfs(native.c_str(), &vfs) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // Sectors are presented as 512 bytes. A unit of 4096 gives 8 sectors per cluster; a unit of 256
  // gives 1, so 1000 blocks become 500 clusters.
  uint64_t sectors = unit >= 512 ? unit / 512 : 1;
  uint64_t cluster = sectors * 512;
  // Multiplies before dividing to keep small units exact, and caps at 0xFFFFFFFF, since a plain
  // cast to DWORD would wrap on huge volumes.
  auto clusters = [&](uint64_t blocks) { return DWORD(std::min<uint64_t>(blocks * unit / cluster, 0xFFFFFFFFu)); };
  if (lpSectorsPerCluster) *lpSectorsPerCluster = DWORD(sectors);
  if (lpBytesPerSector) *lpBytesPerSector = 512;
  if (lpNumberOfFreeClusters) *lpNumberOfFreeClusters = clusters(vfs.f_bavail);
  if (lpTotalNumberOfClusters) *lpTotalNumberOfClusters = clusters(vfs.f_blocks);
  return TRUE;
}

QKPLAT_API UINT GetDriveTypeW(LPCWSTR lpRootPathName) {
  std::string native;
  // The folder check sets the last error on failure; restoring the old value leaves the return
  // value as the only report.
  DWORD saved = GetLastError();
  bool ok = FileVolumeFolderOf(lpRootPathName, &native);
  SetLastError(saved);
  if (!ok) return DRIVE_NO_ROOT_DIR;
  struct statfs fs {};
  if (statfs(native.c_str(), &fs) != 0) return DRIVE_UNKNOWN;
  switch (uint64_t(fs.f_type)) {
    case ISOFS_SUPER_MAGIC:
    case 0x15013346:  // udf
      return DRIVE_CDROM;
    case NFS_SUPER_MAGIC:
    case 0xFF534D42:  // cifs
    case 0xFE534D42:  // smb2
    case 0x517B:      // smb
      return DRIVE_REMOTE;
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return DRIVE_RAMDISK;
    // Types not listed above, FUSE and unrecognised ones among them, count as fixed drives.
    default:
      return DRIVE_FIXED;
  }
}

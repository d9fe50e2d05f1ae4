// A read-only ZIP reader: archives from files or from module resources of type "ZIP", single
// disk, stored or deflated entries; walking the central directory entry by entry and extracting
// entries to files or to memory.
//
// Entry names come back with '\' as separator; names flagged as UTF-8 are read as UTF-8, other
// names in the ANSI code page. Every extraction checks the entry's CRC-32 and size, and a file
// appears under its final name only when its data is complete and correct. An entry whose local
// header or data overlaps another entry's, or the central directory, is refused with
// QK_E_BADFORMAT, and no entry gives more data than its declared size: an archive extracts to at
// most the sum of its declared sizes.
//
// ZIP64: sizes and offsets in the ZIP64 extra field replace the record's placeholders when they
// fit 32 bits. An entry of 4 GiB or more keeps them (0xFFFFFFFF): it is listed like the others,
// the size queries answer 0xFFFFFFFF for it, and extracting it needs a limit above its size
// (QkZip_SetExtractLimit) and a file, not memory. Records and buffers
// handed out are blocks of the global heap, released by the caller with GlobalFree.
#pragma once
#include "base/qkapi.h"
#include "base/qklang.h"
#include "base/qkprogress.h"
#include "base/qkresult.h"

struct tQKZIP;
typedef tQKZIP* HQKZIP;
struct tQKZIPENUM;
typedef tQKZIPENUM* HQKZIPENUM;

// Open flags.
#define QKZIP_OPEN_NOFOLDERS 0x00000001u  // entry names without their folder part

// One entry of the central directory, with its texts in the same block behind it.
struct tQKZIPENTRY {
  WORD versionNeeded;
  WORD flags;
  WORD method;  // 0 stored, 8 deflated
  WORD dosTime;
  WORD dosDate;
  DWORD crc32;
  DWORD compressedSize;
  DWORD uncompressedSize;
  WORD nameLength;     // bytes as stored
  WORD extraLength;
  WORD commentLength;  // bytes as stored
  DWORD localHeaderOffset;
  LPWSTR name;
  BYTE* extra;  // null when there is none
  LPWSTR comment;
  void* reserved;
};
static_assert(sizeof(tQKZIPENTRY) == 72);

// The operations of an archive's source, in this order.
struct tQKZIPSOURCE {
  BOOL (*read)(void* source, void* buffer, DWORD count, DWORD* countRead);
  DWORD (*seek)(void* source, LONG distance, LONG* distanceHigh, DWORD origin);
  HRESULT (*map)(void* source, DWORD reserved, DWORD offset, DWORD length, void** mapping, const BYTE** data);
  void (*unmap)(void* mapping);
  void (*close)(void* source);
  DWORD (*size)(void* source, DWORD* sizeHigh);
};

QK_API HRESULT QkZip_Open(LPCWSTR path, DWORD flags, HQKZIP* phZip);
QK_API HRESULT QkZip_OpenResource(LPCWSTR name, DWORD flags, HQKZIP* phZip, HQKLANG hLang);
// 0 when the handle was freed, S_FALSE while enumerators still hold it.
QK_API HRESULT QkZip_Close(HQKZIP hZip);
QK_API HRESULT QkZip_ExtractFile(HQKZIP hZip, LPCWSTR entryName, LPCWSTR destination, BOOL stream,
                                 IQkProgress* progress);
QK_API HRESULT QkZip_ExtractToMemory(HQKZIP hZip, LPCWSTR entryName, void** buffer, DWORD* size);
// Extracts every entry below the folder. An entry whose name would lead outside the folder (a
// "..", a root, a drive or any ':') is refused and the others still extract; the result is then
// QK_E_BADFILENAME unless another failure stopped the walk.
QK_API HRESULT QkZip_ExtractAll(HQKZIP hZip, LPCWSTR folder, BOOL stream, IQkProgress* progress);
// The largest uncompressed size an extraction accepts (default 4 GiB); a larger entry fails
// with HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE) before anything is allocated or created.
QK_API HRESULT QkZip_SetExtractLimit(HQKZIP hZip, ULONGLONG limit);

QK_API HRESULT QkZipEnum_Create(HQKZIP hZip, HQKZIPENUM* phEnum);
QK_API HRESULT QkZipEnum_Destroy(HQKZIPENUM hEnum);
QK_API DWORD QkZipEnum_GetFileCount(HQKZIP hZip);
QK_API HRESULT QkZipEnum_Next(HQKZIPENUM hEnum, tQKZIPENTRY** entry);
QK_API HRESULT QkZipEnum_NextSafe(void* reserved, HQKZIPENUM hEnum, LPWSTR name, int cchName);
QK_API HRESULT QkZipEnum_Extract(HQKZIP hZip, const tQKZIPENTRY* entry, LPCWSTR destination, BOOL stream,
                                 IQkProgress* progress);
QK_API HRESULT QkZipEnum_ExtractToMemory(HQKZIP hZip, const tQKZIPENTRY* entry, void** buffer);
QK_API HRESULT QkZipEnum_GetFileName(HQKZIP hZip, int index, LPWSTR name, int cchName);
QK_API DWORD QkZipEnum_GetUncompressedSizeFromIndex(HQKZIP hZip, int index);
QK_API DWORD QkZipEnum_GetUncompressedSizeFromName(HQKZIP hZip, LPCWSTR name);
QK_API DWORD QkZipEnum_GetTotalUncompressedSize(HQKZIP hZip);

namespace qk {
// The archive comment as stored (its bytes, zero-terminated), or null.
const char* ZipComment(HQKZIP hZip, WORD* length);
}  // namespace qk

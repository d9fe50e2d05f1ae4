// Quick identification of media files: an ordered list of signature tests over the first 64 KiB of
// a file, a caller's buffer or a COM stream (and the file name's extension) reports the first
// media type that matches. The file I/O manager asks it before its reader plug-ins; other code
// uses it to tell the kind of an embedded picture or of a stream.
#pragma once
#include "base/qkapi.h"
#include "base/qkfileidtext.h"
#include "base/qkresult.h"
#include "platform/qkwin.h"

// Identified types: audio 2..0xFFF, video 0x1000..0x1FFF, pictures from 0x2000.
enum QKFILEID_IDENTIFIED_TYPE : DWORD {
  QKFILEID_NONE = 0,     // the identifier did not get to run
  QKFILEID_UNKNOWN = 1,  // no test matched
  QKFILEID_WAVE = 2,
  QKFILEID_WAVE64 = 3,
  QKFILEID_MP3 = 4,
  QKFILEID_MP3STREAM = 5,
  QKFILEID_WAVELOSSLESS = 6,
  QKFILEID_WAVESCOT = 7,
  QKFILEID_OGG = 8,
  QKFILEID_AC3 = 9,
  QKFILEID_AIFF = 10,
  QKFILEID_AUDIO11 = 11,
  QKFILEID_AU = 12,
  QKFILEID_AUDIO13 = 13,
  QKFILEID_VOX = 14,
  QKFILEID_QKA = 15,
  QKFILEID_RAW = 16,
  QKFILEID_OTLEV = 17,
  QKFILEID_CSW = 18,
  QKFILEID_MP2 = 20,
  QKFILEID_M4A = 21,
  QKFILEID_AAC = 22,
  QKFILEID_FLAC = 23,
  QKFILEID_VOICE = 24,
  QKFILEID_DLS = 25,
  QKFILEID_AVI = 0x1000,
  QKFILEID_MPEG1 = 0x1001,
  QKFILEID_MPEG2 = 0x1002,
  QKFILEID_ASF = 0x1003,
  QKFILEID_WMV = 0x1004,
  QKFILEID_WMA = 0x1005,
  QKFILEID_DVRMS = 0x1006,
  QKFILEID_TIVO = 0x1007,
  QKFILEID_REALMEDIA = 0x1008,
  QKFILEID_QUICKTIME = 0x1009,
  QKFILEID_SWF = 0x100A,
  QKFILEID_PALNTSC = 0x100B,
  QKFILEID_MXFOPATOM = 0x100C,
  QKFILEID_MXF = 0x100D,
  QKFILEID_MXFAVC = 0x100E,
  QKFILEID_AAF = 0x100F,
  QKFILEID_MP4AVC = 0x1010,
  QKFILEID_MP4 = 0x1011,
  QKFILEID_3GP = 0x1012,
  QKFILEID_DV = 0x1013,
  QKFILEID_MPEGTS = 0x1014,
  QKFILEID_AVC = 0x1015,
  QKFILEID_MP4MPEG2 = 0x1016,
  QKFILEID_R3D = 0x1017,
  QKFILEID_MP4AVCPCM = 0x1019,
  QKFILEID_MPEGTSMVC = 0x101A,
  QKFILEID_MPEGTSHEVC = 0x101B,
  QKFILEID_MATROSKA = 0x101C,
  QKFILEID_MP4HEVC = 0x101D,
  QKFILEID_JPEG = 0x2000,
  QKFILEID_PNG = 0x2001,
  QKFILEID_EXR = 0x2002,
  QKFILEID_PSD = 0x2003,
  QKFILEID_GIF = 0x2004,
  QKFILEID_TIF = 0x2005,
  QKFILEID_TARGA = 0x2006,
  QKFILEID_BMP = 0x2007,
  QKFILEID_DPX = 0x2008,
  QKFILEID_JPEGXR = 0x2009,
};

// Flags of an identification.
#define QKFILEID_NOEXTENSION 0x1u      // the tests get no extension
#define QKFILEID_SCOTASWAVE 0x2u       // QKFILEID_WAVESCOT is reported as QKFILEID_WAVE
#define QKFILEID_CATEGORY_AUDIO 0x4u   // with any category bit, only the chosen categories' tests run
#define QKFILEID_CATEGORY_VIDEO 0x8u
#define QKFILEID_CATEGORY_IMAGE 0x10u

// The in/out record of the worker. The source is the path (opened by the worker) when `file` is
// INVALID_HANDLE_VALUE and a path is given; else the handle; else the buffer (size nonzero); else
// the stream. The path also gives the extension.
#pragma pack(push, 4)
struct QKFILEIDINFO {
  DWORD flags;
  HANDLE file;
  LPCWSTR path;
  const BYTE* buffer;
  DWORD bufferSize;
  IStream* stream;
  DWORD identifiedType;  // out: a QKFILEID_IDENTIFIED_TYPE
};
#pragma pack(pop)
static_assert(sizeof(QKFILEIDINFO) == 44 && offsetof(QKFILEIDINFO, file) == 4 &&
              offsetof(QKFILEIDINFO, bufferSize) == 28 && offsetof(QKFILEIDINFO, identifiedType) == 40);

// The worker: E_INVALIDARG for a null record or output or no source; the system error of an open,
// move or read (or the stream's failure) with type 0; otherwise S_OK, *identified the matching
// test's answer (0 when none matched) and the record's type (1 when none matched).
QK_API HRESULT QkIsQuicklyIdentifiableMediaFileFormat(QKFILEIDINFO* info, int* identified);
// The convenience forms: TRUE when a test matched; the type (may be null) receives the record's
// type.
QK_API BOOL QkIsQuicklyIdentifiableMediaFileFormat(HANDLE file, DWORD flags, QKFILEID_IDENTIFIED_TYPE* type);
QK_API BOOL QkIsQuicklyIdentifiableMediaFileFormat(LPCWSTR path, DWORD flags, QKFILEID_IDENTIFIED_TYPE* type);
// The handle is read; the path only gives the extension.
QK_API BOOL QkIsQuicklyIdentifiableMediaFileFormat(HANDLE file, LPCWSTR path, DWORD flags,
                                                   QKFILEID_IDENTIFIED_TYPE* type);
QK_API BOOL QkIsQuicklyIdentifiableMediaFileFormat(void* buffer, DWORD size, DWORD flags,
                                                   QKFILEID_IDENTIFIED_TYPE* type);
QK_API BOOL QkIsQuicklyIdentifiableMediaFileFormat(IStream* stream, DWORD flags, QKFILEID_IDENTIFIED_TYPE* type);

// The MPEG layer II test: extension ".mp2" when one is given (null or "" for none), at least 2048
// bytes, the first valid layer II frame header at any offset (layer III headers stepped over).
QK_API BOOL IsTypeMP2FindSyncByte(void* buffer, unsigned size, LPCWSTR extension);

// Walks QuickTime/MP4 atoms on disk from `start` within `length` bytes for the first atom of a
// type (the four bytes as they lie in the file, e.g. QkRiffId("moov")): TRUE with its offset and
// size. Size 0 runs to the end of the file, size 1 takes a 64-bit size. The first atom's type must
// be printable (or zero bytes); an atom that reaches the end of the length, or whose size is
// smaller than its header, ends the walk with FALSE.
QK_API BOOL QkFindAtom(HANDLE file, DWORD atomType, ULONGLONG start, ULONGLONG length, ULONGLONG* atomOffset,
                       ULONGLONG* atomSize);

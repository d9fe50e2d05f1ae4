// Fixed-width system types, handle types, result codes and the basic records of the
// platform layer. Every record that crosses a module boundary or lives in a file has the
// 64-bit Windows layout byte for byte; the static_asserts below hold that.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(QKPLATFORM_BUILD)
// Default visibility keeps a marked symbol exported even when the library is compiled with hidden
// visibility.
#define QKPLAT_EXPORT __attribute__((visibility("default")))
#else
#define QKPLAT_EXPORT
#endif

// Every function of the platform layer has C linkage and is exported from libqkplatform.so.
#ifdef __cplusplus
#define QKPLAT_API extern "C" QKPLAT_EXPORT
#else
#define QKPLAT_API QKPLAT_EXPORT
#endif

#define WINAPI
#define CALLBACK
#define APIENTRY
#define STDMETHODCALLTYPE
// For functions that return HRESULT; the linkage and export come from QKPLAT_API.
#define STDAPI QKPLAT_API HRESULT

typedef uint8_t BYTE;
typedef uint8_t UCHAR;
// One byte wide, unlike the four-byte BOOL, so the two can't be swapped in a record or behind a
// pointer.
typedef uint8_t BOOLEAN;
typedef char CHAR;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef uint32_t UINT;
// Must be int32_t and not long: long has 64 bits on 64-bit Linux but 32 on Windows, and every
// record holding a LONG would change size.
typedef int32_t LONG;
typedef int32_t INT;
// Any nonzero value counts as true, so test against zero instead of comparing with TRUE.
typedef int32_t BOOL;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef uint64_t QWORD;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int32_t INT32;
typedef uint32_t UINT32;
// The _PTR types are as wide as a 64-bit pointer, so a pointer cast to one of them and back keeps
// its value. Casting through DWORD or LONG would drop the upper half.
typedef int64_t INT_PTR;
typedef uint64_t UINT_PTR;
typedef int64_t LONG_PTR;
typedef uint64_t ULONG_PTR;
typedef uint64_t DWORD_PTR;
typedef uint64_t SIZE_T;
typedef int64_t SSIZE_T;
typedef float FLOAT;
typedef double DOUBLE;
typedef int32_t HRESULT;
// A two-byte UTF-16 unit. wchar_t normally has four bytes on Linux, so literals need the u""
// prefix and the wcs functions of the host C library don't fit these strings. A character outside
// the basic plane takes two units.
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef void VOID;
typedef void* LPVOID;
typedef void* PVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef LONG* LPLONG;
typedef BOOL* LPBOOL;
typedef WORD* LPWORD;
// WPARAM is unsigned and LPARAM signed, so a negative number passed through WPARAM comes back as a
// large positive one unless it is cast.
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;
typedef DWORD COLORREF;
typedef DWORD LCID;
typedef WORD LANGID;
typedef DWORD LCTYPE;
typedef LONG NTSTATUS;
typedef WCHAR OLECHAR;
// To the compiler this is a plain OLECHAR pointer, so it won't object when an ordinary string is
// passed as a BSTR. By the COM convention a BSTR carries a length prefix in front of its first
// character, which an ordinary string lacks.
typedef OLECHAR* BSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
// Two bytes wide, and true is -1 by the Automation convention, so neither the size nor the true
// value matches BOOL.
typedef int16_t VARIANT_BOOL;
typedef LONG SCODE;

// As void*, HANDLE accepts any object pointer without a cast, and the aliases below are the same
// type. The compiler can't catch a mix-up among them, unlike with the declared handles further
// down.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
typedef HANDLE HGDIOBJ;

// Distinct opaque pointer types, so that one kind of handle is never passed for another.
#define QK_DECLARE_HANDLE(name) \
  struct name##__ {             \
    int unused;                 \
  };                            \
  typedef struct name##__* name
QK_DECLARE_HANDLE(HWND);
QK_DECLARE_HANDLE(HINSTANCE);
QK_DECLARE_HANDLE(HKEY);
QK_DECLARE_HANDLE(HDC);
QK_DECLARE_HANDLE(HMENU);
QK_DECLARE_HANDLE(HICON);
QK_DECLARE_HANDLE(HBITMAP);
QK_DECLARE_HANDLE(HBRUSH);
QK_DECLARE_HANDLE(HPEN);
QK_DECLARE_HANDLE(HFONT);
QK_DECLARE_HANDLE(HRGN);
QK_DECLARE_HANDLE(HRSRC);
QK_DECLARE_HANDLE(HMONITOR);
QK_DECLARE_HANDLE(HACCEL);
QK_DECLARE_HANDLE(HHOOK);
QK_DECLARE_HANDLE(HPALETTE);
QK_DECLARE_HANDLE(HKL);
QK_DECLARE_HANDLE(HDWP);
QK_DECLARE_HANDLE(HWAVEOUT);
QK_DECLARE_HANDLE(HWAVEIN);
QK_DECLARE_HANDLE(HMIDIIN);
QK_DECLARE_HANDLE(HMIDIOUT);
// HMODULE and HINSTANCE are one type, as are HCURSOR and HICON, so overloads can't tell them
// apart.
typedef HINSTANCE HMODULE;
typedef HICON HCURSOR;
typedef HKEY* PHKEY;
typedef void* HINTERNET;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
// Going through the signed 64-bit LONG_PTR sets all 64 bits. It differs from null, so a check for
// null alone doesn't detect it.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
// The first argument becomes the low byte: MAKEWORD(0x34, 0x12) is 0x1234. Each argument is cut to
// eight bits first, so high bits of one can't spill into the other.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(((DWORD_PTR)(a)) & 0xff)) | ((WORD)((BYTE)(((DWORD_PTR)(b)) & 0xff))) << 8))
// The first argument is the low half: MAKELONG(0x5678, 0x1234) is 0x12345678. The result is
// signed, so a high half of 0x8000 or more makes it negative.
#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
// The primary language takes the low ten bits and the sublanguage the six above: MAKELANGID(9, 1)
// is 0x0409, from which PRIMARYLANGID gives back 9 and SUBLANGID 1.
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(lgid) ((WORD)(lgid) & 0x3ff)
#define SUBLANGID(lgid) ((WORD)(lgid) >> 10)
// The sort id goes above the 16 bits of the language id; LANGIDFROMLCID drops it again by
// truncation.
#define MAKELCID(lgid, srtid) ((DWORD)((((DWORD)((WORD)(srtid))) << 16) | ((DWORD)((WORD)(lgid)))))
#define LANGIDFROMLCID(lcid) ((WORD)(lcid))
// Carries a 16-bit id in a pointer. The result must not be dereferenced; test with IS_INTRESOURCE
// before reading it as a string.
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
// True for pointer values below 65536, which includes null.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
// Red sits in the lowest byte: RGB(255, 128, 0) is 0x000080FF. Each component is cut to a byte, so
// 256 becomes 0.
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(rgb) (LOBYTE(rgb))
#define GetGValue(rgb) (LOBYTE(((WORD)(rgb)) >> 8))
#define GetBValue(rgb) (LOBYTE((rgb) >> 16))

// ---- result codes ------------------------------------------------------------------------
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
// Only the sign bit decides, so S_FALSE (1) is a success and comparing with S_OK alone would treat
// it as an error.
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// The fields are ORed without masking, so code must fit in 16 bits or it changes the facility.
#define MAKE_HRESULT(sev, fac, code) \
  ((HRESULT)(((uint32_t)(sev) << 31) | ((uint32_t)(fac) << 16) | ((uint32_t)(code))))
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
// The mask also removes the copies of the sign bit that shifting a negative HRESULT brings in:
// 0x80070005 gives 7.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
// Zero stays S_OK, and a value that already has the top bit set passes unchanged, so converting
// twice does no harm. Otherwise the low 16 bits are kept: 5 becomes 0x80070005, which is
// E_ACCESSDENIED.
static inline HRESULT HRESULT_FROM_WIN32(uint32_t x) {
  return (HRESULT)x <= 0 ? (HRESULT)x : (HRESULT)((x & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_ABORT ((HRESULT)0x80004004u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFu)
#define E_ACCESSDENIED ((HRESULT)0x80070005u)
#define E_HANDLE ((HRESULT)0x80070006u)
// The low word is 14, so this is the converted ERROR_OUTOFMEMORY; ERROR_NOT_ENOUGH_MEMORY (8)
// converts to a different HRESULT.
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111u)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154u)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0u)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106u)
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007Au)
// Same value as E_INVALIDARG, so the two can't both be case labels in one switch.
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057u)
// The storage codes use facility 3, so HRESULT_FROM_WIN32 doesn't produce them, though several low
// words match Win32 errors: 0x70 in STG_E_MEDIUMFULL is 112, ERROR_DISK_FULL.
#define STG_E_INVALIDFUNCTION ((HRESULT)0x80030001u)
#define STG_E_FILENOTFOUND ((HRESULT)0x80030002u)
#define STG_E_PATHNOTFOUND ((HRESULT)0x80030003u)
#define STG_E_ACCESSDENIED ((HRESULT)0x80030005u)
#define STG_E_INVALIDHANDLE ((HRESULT)0x80030006u)
#define STG_E_INSUFFICIENTMEMORY ((HRESULT)0x80030008u)
#define STG_E_INVALIDPOINTER ((HRESULT)0x80030009u)
#define STG_E_WRITEFAULT ((HRESULT)0x8003001Du)
#define STG_E_READFAULT ((HRESULT)0x8003001Eu)
#define STG_E_MEDIUMFULL ((HRESULT)0x80030070u)
#define STG_E_INVALIDPARAMETER ((HRESULT)0x80030057u)
#define STG_E_INVALIDFLAG ((HRESULT)0x800300FFu)
#define STG_E_REVERTED ((HRESULT)0x80030102u)
#define STG_E_CANTSAVE ((HRESULT)0x80030103u)
// The sign bit is clear, so SUCCEEDED accepts this one, unlike the STG_E_ codes.
#define STG_S_CONVERTED ((HRESULT)0x00030200u)

// ---- Win32 error codes (GetLastError) ----------------------------------------------------
#define ERROR_SUCCESS 0u
#define NO_ERROR 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_DATA 13u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_INVALID_DRIVE 15u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_NOT_READY 21u
#define ERROR_CRC 23u
#define ERROR_SEEK 25u
#define ERROR_WRITE_FAULT 29u
#define ERROR_READ_FAULT 30u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_LOCK_VIOLATION 33u
#define ERROR_HANDLE_EOF 38u
#define ERROR_HANDLE_DISK_FULL 39u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_BAD_NETPATH 53u
#define ERROR_NETWORK_ACCESS_DENIED 65u
#define ERROR_BAD_NET_NAME 67u
#define ERROR_FILE_EXISTS 80u
#define ERROR_CANNOT_MAKE 82u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_BROKEN_PIPE 109u
#define ERROR_OPEN_FAILED 110u
#define ERROR_BUFFER_OVERFLOW 111u
#define ERROR_DISK_FULL 112u
#define ERROR_CALL_NOT_IMPLEMENTED 120u
#define ERROR_SEM_TIMEOUT 121u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_BUSY 170u
#define ERROR_BAD_EXE_FORMAT 193u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_ENVVAR_NOT_FOUND 203u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_NO_DATA 232u
#define ERROR_MORE_DATA 234u
#define ERROR_WAIT_TIMEOUT 258u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_DIRECTORY 267u
#define ERROR_NOT_OWNER 288u
#define ERROR_PARTIAL_COPY 299u
#define ERROR_INVALID_ADDRESS 487u
#define ERROR_ARITHMETIC_OVERFLOW 534u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_INCOMPLETE 996u
#define ERROR_IO_PENDING 997u
#define ERROR_NOACCESS 998u
#define ERROR_CANTOPEN 1011u
#define ERROR_CANTREAD 1012u
#define ERROR_CANTWRITE 1013u
#define ERROR_KEY_DELETED 1018u
#define ERROR_NO_TOKEN 1008u
#define ERROR_BADKEY 1010u
#define ERROR_BADDB 1009u
#define ERROR_INVALID_FLAGS 1004u
#define ERROR_CANCELLED 1223u
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812u
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813u
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814u
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815u
#define ERROR_STACK_OVERFLOW 1001u
#define ERROR_INVALID_WINDOW_HANDLE 1400u
#define ERROR_INVALID_HOOK_HANDLE 1404u
#define ERROR_INVALID_DWP_HANDLE 1405u
#define ERROR_TLW_WITH_WSCHILD 1406u
#define ERROR_CANNOT_FIND_WND_CLASS 1407u
#define ERROR_WINDOW_OF_OTHER_THREAD 1408u
#define ERROR_CLASS_ALREADY_EXISTS 1410u
#define ERROR_CLASS_DOES_NOT_EXIST 1411u
#define ERROR_CLASS_HAS_WINDOWS 1412u
#define ERROR_INVALID_INDEX 1413u
#define ERROR_CLIPBOARD_NOT_OPEN 1418u
#define ERROR_CONTROL_ID_NOT_FOUND 1421u
#define ERROR_INVALID_HOOK_FILTER 1426u
#define ERROR_HOOK_NEEDS_HMOD 1428u
#define ERROR_INVALID_GW_COMMAND 1443u
#define ERROR_NO_SCROLLBARS 1447u
#define ERROR_INVALID_SCROLLBAR_RANGE 1448u
#define ERROR_INVALID_MONITOR_HANDLE 1461u
#define ERROR_TIMEOUT 1460u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_NOT_FOUND 1168u
#define ERROR_INTERNET_TIMEOUT 12002u
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007u
#define ERROR_INTERNET_CANNOT_CONNECT 12029u

// ---- GUID ---------------------------------------------------------------------------------
struct GUID {
  // The first three fields are integers in host byte order and Data4 is plain bytes. On a
  // little-endian machine the memory therefore doesn't follow the printed digits: a Data1 of
  // 0x00112233 is stored as 33 22 11 00.
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef GUID* LPGUID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
#ifdef __cplusplus
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
// A GUID is 4-byte aligned: compared byte for byte (the compiler picks the widest safe loads).
inline bool operator==(const GUID& a, const GUID& b) { return __builtin_memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
#endif
// Builds a new temporary at each use; it can bind to a REFGUID argument, but a pointer to it must
// not be kept.
#define GUID_NULL (GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}})
static_assert(sizeof(GUID) == 16);

// ---- basic records -----------------------------------------------------------------------
union LARGE_INTEGER {
  // LowPart comes first, so on a little-endian machine the halves line up with QuadPart: HighPart
  // 1 and LowPart 0 read as 4294967296. The named u and the unnamed struct are the same storage.
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  ULONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;
typedef ULARGE_INTEGER* PULARGE_INTEGER;
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(ULARGE_INTEGER) == 8);

// Holds a 64-bit count in two halves and is only 4-byte aligned. Combine the halves through
// ULARGE_INTEGER rather than casting the pointer to a 64-bit type, which requires 8-byte
// alignment.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;
static_assert(sizeof(FILETIME) == 8 && alignof(FILETIME) == 4);

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  // The weekday stands between month and day, so an initializer list in year, month, day order
  // puts the day in the wrong field.
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
typedef SYSTEMTIME* LPSYSTEMTIME;
static_assert(sizeof(SYSTEMTIME) == 16 && offsetof(SYSTEMTIME, wMilliseconds) == 14);

struct POINT {
  LONG x;
  LONG y;
};
struct SIZE {
  LONG cx;
  LONG cy;
};
// By the Win32 convention right and bottom lie just outside the area, so the width is right - left
// with no 1 added.
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
typedef POINT* LPPOINT;
typedef SIZE* LPSIZE;
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;
static_assert(sizeof(POINT) == 8 && sizeof(SIZE) == 8 && sizeof(RECT) == 16);
static_assert(offsetof(RECT, bottom) == 12);

// ---- audio and bitmap format records -----------------------------------------------------
#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  // Number of extra format bytes that follow this record. Packing keeps the size at 18; natural
  // alignment would pad it to 20 and shift whatever follows.
  WORD cbSize;
};
#pragma pack(pop)
typedef WAVEFORMATEX* LPWAVEFORMATEX;
typedef const WAVEFORMATEX* LPCWAVEFORMATEX;
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4 && offsetof(WAVEFORMATEX, nBlockAlign) == 12 &&
              offsetof(WAVEFORMATEX, cbSize) == 16);

#pragma pack(push, 1)
// Extends WAVEFORMATEX by 22 bytes (2 + 4 + 16), the value Format.cbSize carries for it. Check
// wFormatTag and cbSize before casting a WAVEFORMATEX pointer to this type.
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  DWORD dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, Samples) == 18 && offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20 &&
              offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);

#define WAVE_FORMAT_UNKNOWN 0x0000
#define WAVE_FORMAT_PCM 0x0001
#define WAVE_FORMAT_ADPCM 0x0002
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_ALAW 0x0006
#define WAVE_FORMAT_MULAW 0x0007
// Says that the actual format is named by SubFormat, so the tag alone doesn't identify the
// samples.
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  // A positive height means the rows are stored bottom-up and a negative one top-down, so take the
  // absolute value before computing sizes.
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
typedef BITMAPINFOHEADER* LPBITMAPINFOHEADER;
static_assert(sizeof(BITMAPINFOHEADER) == 40 && offsetof(BITMAPINFOHEADER, biCompression) == 16);

// Blue comes first here, while a COLORREF has red in its lowest byte; copying one over the other
// swaps red and blue.
struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  // Stands for a table of variable length. Size an allocation from the header plus the entries:
  // 256 colours need 40 + 256 * 4 = 1064 bytes, while sizeof covers just one entry.
  RGBQUAD bmiColors[1];
};
static_assert(sizeof(BITMAPINFO) == 44);
#define BI_RGB 0
// Colour masks follow the header in place of a palette.
#define BI_BITFIELDS 3

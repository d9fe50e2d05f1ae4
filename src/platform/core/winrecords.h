// System records with the 64-bit Windows layout, byte for byte: the static_asserts hold the
// sizes and the offsets of the fields.
#pragma once
#include "platform/core/wintypes.h"

// Stops the build when field f of T is not at byte off, and names the pair in the message, such as
// "NMHDR::code". Changing a field's type or order therefore shows up here before any caller
// misreads a record.
#define QK_CHECK_OFFSET(T, f, off) static_assert(offsetof(T, f) == (off), #T "::" #f)

// Unsigned and 8 bytes wide, so it forces 8-byte alignment on the records that hold it.
typedef uint64_t DWORDLONG;
// Two bytes only; SHFILEOPSTRUCTW relies on this width for the place of the field after it.
typedef WORD FILEOP_FLAGS;
typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef UINT_PTR(CALLBACK* LPOFNHOOKPROC)(HWND, UINT, WPARAM, LPARAM);
typedef int(CALLBACK* BFFCALLBACK)(HWND, UINT, LPARAM, LPARAM);
struct CONTEXT;  // processor state: never looked into
typedef CONTEXT* PCONTEXT;
struct ITEMIDLIST;  // shell item identifier list
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;

// ---- windows and placement -----------------------------------------------------------------
struct WINDOWPLACEMENT {
  // Every member is made of 4-byte parts, so there is no padding: 3 * 4 + 8 + 8 + 16 = 44. Callers
  // set length to this size before passing the record on.
  UINT length;
  UINT flags;
  UINT showCmd;
  POINT ptMinPosition;
  POINT ptMaxPosition;
  RECT rcNormalPosition;
};
typedef WINDOWPLACEMENT* LPWINDOWPLACEMENT;
static_assert(sizeof(WINDOWPLACEMENT) == 44);
QK_CHECK_OFFSET(WINDOWPLACEMENT, showCmd, 8);
QK_CHECK_OFFSET(WINDOWPLACEMENT, ptMinPosition, 12);
QK_CHECK_OFFSET(WINDOWPLACEMENT, ptMaxPosition, 20);
QK_CHECK_OFFSET(WINDOWPLACEMENT, rcNormalPosition, 28);

struct WNDCLASSEXW {
  // Callers put sizeof(WNDCLASSEXW) here, which is how Windows tells this record from other forms
  // of it.
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  // Seven 8-byte fields run from here to the end: 24 + 7 * 8 = 80, with no gap between them.
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};
static_assert(sizeof(WNDCLASSEXW) == 80);
QK_CHECK_OFFSET(WNDCLASSEXW, lpfnWndProc, 8);
QK_CHECK_OFFSET(WNDCLASSEXW, cbClsExtra, 16);
QK_CHECK_OFFSET(WNDCLASSEXW, hInstance, 24);
QK_CHECK_OFFSET(WNDCLASSEXW, hbrBackground, 48);
QK_CHECK_OFFSET(WNDCLASSEXW, lpszClassName, 64);
QK_CHECK_OFFSET(WNDCLASSEXW, hIconSm, 72);

struct CREATESTRUCTW {
  // The fields are the arguments of CreateWindowExW in reverse order. This is why cy stands before
  // cx and y before x; putting them in the usual order would silently swap width with height,
  // since both are int.
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  // Ends at 52, so 4 bytes of padding bring lpszName to 56. The trailing dwExStyle ends at 76, and
  // the record is rounded up to 80 for its pointers.
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};
typedef CREATESTRUCTW* LPCREATESTRUCTW;
static_assert(sizeof(CREATESTRUCTW) == 80);
QK_CHECK_OFFSET(CREATESTRUCTW, hwndParent, 24);
QK_CHECK_OFFSET(CREATESTRUCTW, cy, 32);
QK_CHECK_OFFSET(CREATESTRUCTW, x, 44);
QK_CHECK_OFFSET(CREATESTRUCTW, style, 48);
QK_CHECK_OFFSET(CREATESTRUCTW, lpszName, 56);
QK_CHECK_OFFSET(CREATESTRUCTW, dwExStyle, 72);

struct PAINTSTRUCT {
  // The 8-byte handle sets the alignment of the whole record: the fields end at 36 + 32 = 68, and
  // 4 more bytes bring the size to 72.
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
  BOOL fRestore;
  BOOL fIncUpdate;
  BYTE rgbReserved[32];
};
typedef PAINTSTRUCT* LPPAINTSTRUCT;
static_assert(sizeof(PAINTSTRUCT) == 72);
QK_CHECK_OFFSET(PAINTSTRUCT, fErase, 8);
QK_CHECK_OFFSET(PAINTSTRUCT, rcPaint, 12);
QK_CHECK_OFFSET(PAINTSTRUCT, fIncUpdate, 32);
QK_CHECK_OFFSET(PAINTSTRUCT, rgbReserved, 36);

struct DRAWITEMSTRUCT {
  // Five UINTs end at 20, but a handle needs a multiple of 8, so hwndItem starts at 24. Those 4
  // bytes have no name, and code that fills the record field by field leaves them unset.
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  HDC hDC;
  // Sixteen bytes from 40 to 56, which leaves itemData aligned without a gap.
  RECT rcItem;
  ULONG_PTR itemData;
};
typedef DRAWITEMSTRUCT* LPDRAWITEMSTRUCT;
static_assert(sizeof(DRAWITEMSTRUCT) == 64);
QK_CHECK_OFFSET(DRAWITEMSTRUCT, hwndItem, 24);
QK_CHECK_OFFSET(DRAWITEMSTRUCT, hDC, 32);
QK_CHECK_OFFSET(DRAWITEMSTRUCT, rcItem, 40);
QK_CHECK_OFFSET(DRAWITEMSTRUCT, itemData, 56);

struct MEASUREITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  // The window that owns the item writes its answer to WM_MEASUREITEM in itemWidth and itemHeight;
  // the other fields tell it which item is meant.
  UINT itemWidth;
  UINT itemHeight;
  // Placed at 24, not 20, because a ULONG_PTR is 8 bytes here.
  ULONG_PTR itemData;
};
typedef MEASUREITEMSTRUCT* LPMEASUREITEMSTRUCT;
static_assert(sizeof(MEASUREITEMSTRUCT) == 32);
QK_CHECK_OFFSET(MEASUREITEMSTRUCT, itemHeight, 16);
QK_CHECK_OFFSET(MEASUREITEMSTRUCT, itemData, 24);

struct NMHDR {
  // Larger notification records begin with this header, and a handler reads code before it casts
  // to the larger type. It has to stay the first member there for such a cast to work.
  HWND hwndFrom;
  UINT_PTR idFrom;
  // Ends at 20, with the size rounded up to 24. In a record that holds an NMHDR as its first
  // member, the next member therefore starts at 24 or later, even if it is a 4-byte one.
  UINT code;
};
typedef NMHDR* LPNMHDR;
static_assert(sizeof(NMHDR) == 24);
QK_CHECK_OFFSET(NMHDR, idFrom, 8);
QK_CHECK_OFFSET(NMHDR, code, 16);

struct TRACKMOUSEEVENT {
  // Holds the size of the record, 24, which counts the 4 bytes of padding after dwHoverTime as
  // well as the 20 bytes of fields.
  DWORD cbSize;
  DWORD dwFlags;
  HWND hwndTrack;
  DWORD dwHoverTime;
};
typedef TRACKMOUSEEVENT* LPTRACKMOUSEEVENT;
static_assert(sizeof(TRACKMOUSEEVENT) == 24);
QK_CHECK_OFFSET(TRACKMOUSEEVENT, hwndTrack, 8);
QK_CHECK_OFFSET(TRACKMOUSEEVENT, dwHoverTime, 16);

struct SCROLLINFO {
  UINT cbSize;
  // Tells which of the other fields are meant, so a caller can set the position alone and leave
  // the range as it is.
  UINT fMask;
  int nMin;
  int nMax;
  // Unsigned, unlike the int range and position around it; mixing them in one comparison turns a
  // negative position into a large number. Seven 4-byte fields give the size 28.
  UINT nPage;
  int nPos;
  int nTrackPos;
};
typedef SCROLLINFO* LPSCROLLINFO;
typedef const SCROLLINFO* LPCSCROLLINFO;
static_assert(sizeof(SCROLLINFO) == 28);
QK_CHECK_OFFSET(SCROLLINFO, nPage, 16);
QK_CHECK_OFFSET(SCROLLINFO, nTrackPos, 24);

struct MENUITEMINFOW {
  UINT cbSize;
  // Selects the fields that a call reads or writes; the rest are ignored, whatever they hold.
  UINT fMask;
  UINT fType;
  UINT fState;
  UINT wID;
  // The five UINTs before it end at 20, and the handle moves up to 24.
  HMENU hSubMenu;
  HBITMAP hbmpChecked;
  HBITMAP hbmpUnchecked;
  ULONG_PTR dwItemData;
  LPWSTR dwTypeData;
  // The length that goes with dwTypeData, in WCHARs and not bytes. It is followed by 4 bytes of
  // padding, since hbmpItem needs offset 72.
  UINT cch;
  HBITMAP hbmpItem;
};
typedef MENUITEMINFOW* LPMENUITEMINFOW;
typedef const MENUITEMINFOW* LPCMENUITEMINFOW;
static_assert(sizeof(MENUITEMINFOW) == 80);
QK_CHECK_OFFSET(MENUITEMINFOW, wID, 16);
QK_CHECK_OFFSET(MENUITEMINFOW, hSubMenu, 24);
QK_CHECK_OFFSET(MENUITEMINFOW, dwItemData, 48);
QK_CHECK_OFFSET(MENUITEMINFOW, dwTypeData, 56);
QK_CHECK_OFFSET(MENUITEMINFOW, cch, 64);
QK_CHECK_OFFSET(MENUITEMINFOW, hbmpItem, 72);

// ---- monitors ----------------------------------------------------------------------------
#define CCHDEVICENAME 32
struct MONITORINFO {
  // Tells the plain record from the longer one: 40 means MONITORINFO and 104 means MONITORINFOEXW.
  // A caller with the longer record must set 104 to get szDevice filled.
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
};
typedef MONITORINFO* LPMONITORINFO;
// Deriving lets a pointer to this record pass as an LPMONITORINFO without a cast. The base fills
// bytes 0 to 39 and the name follows: 40 + 32 * 2 = 104.
struct MONITORINFOEXW : MONITORINFO {
  WCHAR szDevice[CCHDEVICENAME];
};
typedef MONITORINFOEXW* LPMONITORINFOEXW;
static_assert(sizeof(MONITORINFO) == 40);
QK_CHECK_OFFSET(MONITORINFO, rcMonitor, 4);
QK_CHECK_OFFSET(MONITORINFO, rcWork, 20);
QK_CHECK_OFFSET(MONITORINFO, dwFlags, 36);
static_assert(sizeof(MONITORINFOEXW) == 104);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Base and derived struct both hold data, so the type is not standard-layout and GCC warns about
// offsetof on it. The warning is turned off around this one check only.
QK_CHECK_OFFSET(MONITORINFOEXW, szDevice, 40);
#pragma GCC diagnostic pop

// ---- GDI ---------------------------------------------------------------------------------
#define LF_FACESIZE 32
struct LOGFONTW {
  // LONG is 4 bytes, as on Windows, not the 8 bytes of a long on 64-bit Linux. Five of them end at
  // 20, where the single-byte fields start.
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  // LF_FACESIZE counts WCHARs and includes the terminator, so a name has at most 31 units. The
  // eight BYTEs before it end at 28, and 28 + 64 = 92.
  WCHAR lfFaceName[LF_FACESIZE];
};
typedef LOGFONTW* LPLOGFONTW;
static_assert(sizeof(LOGFONTW) == 92);
QK_CHECK_OFFSET(LOGFONTW, lfWeight, 16);
QK_CHECK_OFFSET(LOGFONTW, lfItalic, 20);
QK_CHECK_OFFSET(LOGFONTW, lfCharSet, 23);
QK_CHECK_OFFSET(LOGFONTW, lfPitchAndFamily, 27);
QK_CHECK_OFFSET(LOGFONTW, lfFaceName, 28);

struct TEXTMETRICW {
  LONG tmHeight;
  LONG tmAscent;
  LONG tmDescent;
  LONG tmInternalLeading;
  LONG tmExternalLeading;
  LONG tmAveCharWidth;
  LONG tmMaxCharWidth;
  LONG tmWeight;
  LONG tmOverhang;
  LONG tmDigitizedAspectX;
  LONG tmDigitizedAspectY;
  // Eleven LONGs end at 44; the four 2-byte characters from here end at 52, where the BYTE fields
  // begin.
  WCHAR tmFirstChar;
  WCHAR tmLastChar;
  WCHAR tmDefaultChar;
  WCHAR tmBreakChar;
  BYTE tmItalic;
  BYTE tmUnderlined;
  BYTE tmStruckOut;
  // Comes before tmCharSet here, while LOGFONTW has the character set before the pitch. Copying a
  // run of bytes from one record to the other would mix them up, so copy field by field.
  BYTE tmPitchAndFamily;
  // The last field ends at 57, and the 4-byte alignment of LONG rounds the size up to 60.
  BYTE tmCharSet;
};
typedef TEXTMETRICW* LPTEXTMETRICW;
static_assert(sizeof(TEXTMETRICW) == 60);
QK_CHECK_OFFSET(TEXTMETRICW, tmExternalLeading, 16);
QK_CHECK_OFFSET(TEXTMETRICW, tmFirstChar, 44);
QK_CHECK_OFFSET(TEXTMETRICW, tmBreakChar, 50);
QK_CHECK_OFFSET(TEXTMETRICW, tmItalic, 52);
QK_CHECK_OFFSET(TEXTMETRICW, tmCharSet, 56);

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  // Bytes from one row to the next, including any fill at the end of a row. Use this to step
  // through rows, not bmWidth times the pixel size.
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  // Four LONGs and two WORDs end at 20, so the pointer moves up to 24.
  LPVOID bmBits;
};
typedef BITMAP* LPBITMAP;
static_assert(sizeof(BITMAP) == 32);
QK_CHECK_OFFSET(BITMAP, bmPlanes, 16);
QK_CHECK_OFFSET(BITMAP, bmBitsPixel, 18);
QK_CHECK_OFFSET(BITMAP, bmBits, 24);

struct ICONINFO {
  // When this is FALSE the record describes a cursor, and the two hotspot fields count; an icon
  // has its hotspot at the centre.
  BOOL fIcon;
  DWORD xHotspot;
  DWORD yHotspot;
  // Three 4-byte fields end at 12, and the handle starts at 16 after 4 bytes of padding.
  HBITMAP hbmMask;
  HBITMAP hbmColor;
};
typedef ICONINFO* PICONINFO;
static_assert(sizeof(ICONINFO) == 32);
QK_CHECK_OFFSET(ICONINFO, yHotspot, 8);
QK_CHECK_OFFSET(ICONINFO, hbmMask, 16);
QK_CHECK_OFFSET(ICONINFO, hbmColor, 24);

// ---- dialog templates (packed to 2 bytes, as they lie in resources) ------------------------
#pragma pack(push, 2)
struct DLGTEMPLATE {
  // Packing matters for the size: two DWORDs and five 2-byte fields make 18, while natural
  // alignment would round to 20 and move whatever follows in the resource.
  DWORD style;
  DWORD dwExtendedStyle;
  // The number of items that follow the template. Unlike the fields after it, it is unsigned.
  WORD cdit;
  SHORT x;
  SHORT y;
  SHORT cx;
  SHORT cy;
};
struct DLGITEMTEMPLATE {
  // Items in a resource start on 4-byte boundaries, although this struct asks only for 2. A reader
  // must round up its position before each item, and cannot step by sizeof, since texts of varying
  // length follow the 18 bytes.
  DWORD style;
  DWORD dwExtendedStyle;
  SHORT x;
  SHORT y;
  SHORT cx;
  SHORT cy;
  WORD id;
};
// The fixed part of an extended template; the menu, class, title and font fields follow.
struct DLGTEMPLATEEX {
  WORD dlgVer;     // 1
  // Sits in the high half of what a plain DLGTEMPLATE uses as style. Testing the first two WORDs
  // for 1 and 0xFFFF tells which of the two layouts the bytes have.
  WORD signature;  // 0xFFFF
  DWORD helpID;
  // Here the extended style comes first and style follows at 12; in the plain template style is at
  // 0 and the extended one at 4. The two layouts cannot be read through one pointer type.
  DWORD exStyle;
  DWORD style;
  WORD cDlgItems;
  SHORT x;
  SHORT y;
  SHORT cx;
  SHORT cy;
};
// The fixed part of an extended item; the class, title and creation data follow.
struct DLGITEMTEMPLATEEX {
  DWORD helpID;
  DWORD exStyle;
  DWORD style;
  SHORT x;
  SHORT y;
  SHORT cx;
  SHORT cy;
  // A full DWORD, while the plain item has a WORD. An id of 0x10001 fits here but would be cut to
  // 1 in DLGITEMTEMPLATE.
  DWORD id;
};
#pragma pack(pop)
typedef DLGTEMPLATE* LPDLGTEMPLATEW;
typedef const DLGTEMPLATE* LPCDLGTEMPLATEW;
typedef DLGITEMTEMPLATE* LPDLGITEMTEMPLATEW;
static_assert(sizeof(DLGTEMPLATE) == 18 && alignof(DLGTEMPLATE) == 2);
QK_CHECK_OFFSET(DLGTEMPLATE, dwExtendedStyle, 4);
QK_CHECK_OFFSET(DLGTEMPLATE, cdit, 8);
QK_CHECK_OFFSET(DLGTEMPLATE, x, 10);
QK_CHECK_OFFSET(DLGTEMPLATE, cy, 16);
static_assert(sizeof(DLGITEMTEMPLATE) == 18 && alignof(DLGITEMTEMPLATE) == 2);
QK_CHECK_OFFSET(DLGITEMTEMPLATE, x, 8);
QK_CHECK_OFFSET(DLGITEMTEMPLATE, cy, 14);
QK_CHECK_OFFSET(DLGITEMTEMPLATE, id, 16);
static_assert(sizeof(DLGTEMPLATEEX) == 26 && alignof(DLGTEMPLATEEX) == 2);
QK_CHECK_OFFSET(DLGTEMPLATEEX, helpID, 4);
QK_CHECK_OFFSET(DLGTEMPLATEEX, exStyle, 8);
QK_CHECK_OFFSET(DLGTEMPLATEEX, style, 12);
QK_CHECK_OFFSET(DLGTEMPLATEEX, cDlgItems, 16);
QK_CHECK_OFFSET(DLGTEMPLATEEX, x, 18);
QK_CHECK_OFFSET(DLGTEMPLATEEX, cy, 24);
static_assert(sizeof(DLGITEMTEMPLATEEX) == 24 && alignof(DLGITEMTEMPLATEEX) == 2);
QK_CHECK_OFFSET(DLGITEMTEMPLATEEX, style, 8);
QK_CHECK_OFFSET(DLGITEMTEMPLATEEX, x, 12);
QK_CHECK_OFFSET(DLGITEMTEMPLATEEX, cy, 18);
QK_CHECK_OFFSET(DLGITEMTEMPLATEEX, id, 20);

// ---- exceptions --------------------------------------------------------------------------
#define EXCEPTION_MAXIMUM_PARAMETERS 15
struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  // Links to another record when one exception is raised while another is handled; null ends the
  // chain.
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  // How many entries of ExceptionInformation hold values, at most 15. Entries past this count must
  // not be read. The count ends at 28, and the array starts at 32 after padding.
  DWORD NumberParameters;
  // Each entry is 8 bytes, wide enough for a pointer: 32 + 15 * 8 = 152.
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
typedef EXCEPTION_RECORD* PEXCEPTION_RECORD;
static_assert(sizeof(EXCEPTION_RECORD) == 152);
QK_CHECK_OFFSET(EXCEPTION_RECORD, ExceptionRecord, 8);
QK_CHECK_OFFSET(EXCEPTION_RECORD, ExceptionAddress, 16);
QK_CHECK_OFFSET(EXCEPTION_RECORD, NumberParameters, 24);
QK_CHECK_OFFSET(EXCEPTION_RECORD, ExceptionInformation, 32);

struct EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  // CONTEXT is only declared in this header, so code that includes nothing else can pass the
  // pointer on but cannot look through it.
  PCONTEXT ContextRecord;
};
typedef EXCEPTION_POINTERS* PEXCEPTION_POINTERS;
typedef EXCEPTION_POINTERS* LPEXCEPTION_POINTERS;
static_assert(sizeof(EXCEPTION_POINTERS) == 16);
QK_CHECK_OFFSET(EXCEPTION_POINTERS, ContextRecord, 8);

// ---- COM storage -------------------------------------------------------------------------
struct STATSTG {
  // Under COM rules the callee allocates this name and the caller frees it with CoTaskMemFree; a
  // caller may ask for the record without the name.
  LPOLESTR pwcsName;
  DWORD type;
  // An 8-byte integer, so 4 bytes of padding follow type and this starts at 16. The three times
  // after it take 8 bytes each and end at 48.
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  // Sixteen bytes from 56 to 72. The two DWORDs behind it end at 80, so there is no padding at the
  // end.
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};
static_assert(sizeof(STATSTG) == 80);
QK_CHECK_OFFSET(STATSTG, type, 8);
QK_CHECK_OFFSET(STATSTG, cbSize, 16);
QK_CHECK_OFFSET(STATSTG, mtime, 24);
QK_CHECK_OFFSET(STATSTG, ctime, 32);
QK_CHECK_OFFSET(STATSTG, atime, 40);
QK_CHECK_OFFSET(STATSTG, grfMode, 48);
QK_CHECK_OFFSET(STATSTG, grfLocksSupported, 52);
QK_CHECK_OFFSET(STATSTG, clsid, 56);
QK_CHECK_OFFSET(STATSTG, grfStateBits, 72);
QK_CHECK_OFFSET(STATSTG, reserved, 76);

// ---- audio compression manager (packed to 1 byte) -----------------------------------------
#define ACMFORMATTAGDETAILS_FORMATTAG_CHARS 48
// Both limits count WCHARs with the terminator: 48 make 96 bytes and 128 make 256 bytes.
#define ACMFORMATDETAILS_FORMAT_CHARS 128
#pragma pack(push, 1)
struct ACMFORMATTAGDETAILSW {
  // Six DWORDs and the name give 24 + 96 = 120. Packing changes neither this size nor the offsets,
  // since no field is wider than 4 bytes.
  DWORD cbStruct;
  DWORD dwFormatTagIndex;
  DWORD dwFormatTag;
  DWORD cbFormatSize;
  DWORD fdwSupport;
  DWORD cStandardFormats;
  WCHAR szFormatTag[ACMFORMATTAGDETAILS_FORMATTAG_CHARS];
};
struct ACMFORMATDETAILSW {
  DWORD cbStruct;
  DWORD dwFormatIndex;
  DWORD dwFormatTag;
  DWORD fdwSupport;
  // Four DWORDs end at 16, so the pointer is aligned within the record. In an array the second
  // record's pointer lies at 284 + 16 = 300, which is no multiple of 8; read it through the
  // struct, not through a pointer to the field.
  LPWAVEFORMATEX pwfx;
  // The number of bytes available at pwfx, which can be more than a bare WAVEFORMATEX because some
  // formats carry extra data behind it.
  DWORD cbwfx;
  WCHAR szFormat[ACMFORMATDETAILS_FORMAT_CHARS];
};
#pragma pack(pop)
typedef ACMFORMATTAGDETAILSW* LPACMFORMATTAGDETAILSW;
typedef ACMFORMATDETAILSW* LPACMFORMATDETAILSW;
static_assert(sizeof(ACMFORMATTAGDETAILSW) == 120);
QK_CHECK_OFFSET(ACMFORMATTAGDETAILSW, dwFormatTag, 8);
QK_CHECK_OFFSET(ACMFORMATTAGDETAILSW, cStandardFormats, 20);
QK_CHECK_OFFSET(ACMFORMATTAGDETAILSW, szFormatTag, 24);
// This is where packing shows: 28 + 256 = 284, while natural alignment would round to 288 for the
// pointer.
static_assert(sizeof(ACMFORMATDETAILSW) == 284);
QK_CHECK_OFFSET(ACMFORMATDETAILSW, dwFormatTag, 8);
QK_CHECK_OFFSET(ACMFORMATDETAILSW, pwfx, 16);
QK_CHECK_OFFSET(ACMFORMATDETAILSW, cbwfx, 24);
QK_CHECK_OFFSET(ACMFORMATDETAILSW, szFormat, 28);

// ---- internet ----------------------------------------------------------------------------
struct INTERNET_BUFFERSW {
  DWORD dwStructSize;
  // Chains several buffers together; null marks the last one. The pointer needs offset 8, which
  // leaves 4 bytes of padding after dwStructSize.
  INTERNET_BUFFERSW* Next;
  LPCWSTR lpcszHeader;
  DWORD dwHeadersLength;
  DWORD dwHeadersTotal;
  // From here on there is no padding: the pointer ends at 40 and four DWORDs bring the size to 56.
  LPVOID lpvBuffer;
  DWORD dwBufferLength;
  DWORD dwBufferTotal;
  // Low half of a 64-bit offset; the full value is (dwOffsetHigh << 32) | dwOffsetLow, with the
  // high half widened to 64 bits before the shift.
  DWORD dwOffsetLow;
  DWORD dwOffsetHigh;
};
typedef INTERNET_BUFFERSW* LPINTERNET_BUFFERSW;
static_assert(sizeof(INTERNET_BUFFERSW) == 56);
QK_CHECK_OFFSET(INTERNET_BUFFERSW, Next, 8);
QK_CHECK_OFFSET(INTERNET_BUFFERSW, lpcszHeader, 16);
QK_CHECK_OFFSET(INTERNET_BUFFERSW, dwHeadersLength, 24);
QK_CHECK_OFFSET(INTERNET_BUFFERSW, lpvBuffer, 32);
QK_CHECK_OFFSET(INTERNET_BUFFERSW, dwBufferLength, 40);
QK_CHECK_OFFSET(INTERNET_BUFFERSW, dwBufferTotal, 44);
QK_CHECK_OFFSET(INTERNET_BUFFERSW, dwOffsetHigh, 52);

// ---- system queries ----------------------------------------------------------------------
struct SYSTEM_INFO {
  // Both views share the first 4 bytes. On a little-endian machine the architecture is the low
  // WORD of dwOemId, so writing dwOemId changes it too.
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    };
  };
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  // One bit for each processor, 64 at most, so on larger machines this mask cannot show them all.
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  // The step for the addresses of reserved memory regions, which can be larger than dwPageSize.
  // Code that aligns a mapping offset needs this value, not the page size.
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;
static_assert(sizeof(SYSTEM_INFO) == 48);
QK_CHECK_OFFSET(SYSTEM_INFO, dwPageSize, 4);
QK_CHECK_OFFSET(SYSTEM_INFO, lpMinimumApplicationAddress, 8);
QK_CHECK_OFFSET(SYSTEM_INFO, dwActiveProcessorMask, 24);
QK_CHECK_OFFSET(SYSTEM_INFO, dwNumberOfProcessors, 32);
QK_CHECK_OFFSET(SYSTEM_INFO, dwProcessorType, 36);
QK_CHECK_OFFSET(SYSTEM_INFO, dwAllocationGranularity, 40);
QK_CHECK_OFFSET(SYSTEM_INFO, wProcessorLevel, 44);
QK_CHECK_OFFSET(SYSTEM_INFO, wProcessorRevision, 46);

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  // 128 WCHARs with the terminator: 20 + 256 = 276.
  WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXW {
  // The first 276 bytes repeat OSVERSIONINFOW exactly, so a pointer to this record may be cast to
  // the shorter type for GetVersionExW. The size stored here, 276 or 284, says whether the fields
  // after szCSDVersion exist. Any change to the shared fields must be made in both structs.
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  // A BYTE in spite of its prefix; with wReserved it fills the last two bytes, 282 and 283.
  BYTE wProductType;
  BYTE wReserved;
};
typedef OSVERSIONINFOW* LPOSVERSIONINFOW;
typedef OSVERSIONINFOEXW* LPOSVERSIONINFOEXW;
static_assert(sizeof(OSVERSIONINFOW) == 276);
QK_CHECK_OFFSET(OSVERSIONINFOW, dwPlatformId, 16);
QK_CHECK_OFFSET(OSVERSIONINFOW, szCSDVersion, 20);
static_assert(sizeof(OSVERSIONINFOEXW) == 284);
QK_CHECK_OFFSET(OSVERSIONINFOEXW, wServicePackMajor, 276);
QK_CHECK_OFFSET(OSVERSIONINFOEXW, wSuiteMask, 280);
QK_CHECK_OFFSET(OSVERSIONINFOEXW, wProductType, 282);

struct MEMORYSTATUSEX {
  // Callers set this to 64 before the query. With dwMemoryLoad it fills 8 bytes, so the seven
  // 64-bit counts follow without a gap: 8 + 7 * 8 = 64.
  DWORD dwLength;
  DWORD dwMemoryLoad;
  DWORDLONG ullTotalPhys;
  DWORDLONG ullAvailPhys;
  DWORDLONG ullTotalPageFile;
  DWORDLONG ullAvailPageFile;
  DWORDLONG ullTotalVirtual;
  DWORDLONG ullAvailVirtual;
  DWORDLONG ullAvailExtendedVirtual;
};
typedef MEMORYSTATUSEX* LPMEMORYSTATUSEX;
static_assert(sizeof(MEMORYSTATUSEX) == 64);
QK_CHECK_OFFSET(MEMORYSTATUSEX, ullTotalPhys, 8);
QK_CHECK_OFFSET(MEMORYSTATUSEX, ullTotalPageFile, 24);
QK_CHECK_OFFSET(MEMORYSTATUSEX, ullAvailExtendedVirtual, 56);

struct TIME_ZONE_INFORMATION {
  // Minutes to add to local time to get UTC, so zones east of Greenwich are negative: UTC+1 has
  // -60.
  LONG Bias;
  WCHAR StandardName[32];
  // A month of 0 means that the zone has no change to or from daylight time. The 16-byte
  // SYSTEMTIME starts at 68, right after the 64 bytes of the name.
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  // Added to Bias while daylight time is in force: -60 with a Bias of -60 gives -120, or UTC+2.
  LONG DaylightBias;
};
typedef TIME_ZONE_INFORMATION* LPTIME_ZONE_INFORMATION;
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172);
QK_CHECK_OFFSET(TIME_ZONE_INFORMATION, StandardName, 4);
QK_CHECK_OFFSET(TIME_ZONE_INFORMATION, StandardDate, 68);
QK_CHECK_OFFSET(TIME_ZONE_INFORMATION, StandardBias, 84);
QK_CHECK_OFFSET(TIME_ZONE_INFORMATION, DaylightName, 88);
QK_CHECK_OFFSET(TIME_ZONE_INFORMATION, DaylightDate, 152);
QK_CHECK_OFFSET(TIME_ZONE_INFORMATION, DaylightBias, 168);

// ---- files and processes -----------------------------------------------------------------
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  // At offset 4, so FILETIME must stay two DWORDs; as one 64-bit integer it would need offset 8
  // and shift all that follows. Copy it into a 64-bit integer instead of casting its address.
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  // The high half comes before the low half, so the pair cannot be read as one little-endian
  // 64-bit number. Combine them: high 1 and low 5 mean 4294967301 bytes.
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  // The two index halves name a file within its volume; add dwVolumeSerialNumber to compare files
  // from different volumes.
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
typedef BY_HANDLE_FILE_INFORMATION* LPBY_HANDLE_FILE_INFORMATION;
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);
QK_CHECK_OFFSET(BY_HANDLE_FILE_INFORMATION, ftCreationTime, 4);
QK_CHECK_OFFSET(BY_HANDLE_FILE_INFORMATION, ftLastWriteTime, 20);
QK_CHECK_OFFSET(BY_HANDLE_FILE_INFORMATION, dwVolumeSerialNumber, 28);
QK_CHECK_OFFSET(BY_HANDLE_FILE_INFORMATION, nFileSizeLow, 36);
QK_CHECK_OFFSET(BY_HANDLE_FILE_INFORMATION, nFileIndexLow, 48);

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  // Holds the name alone, without the folder that was searched. The array spans 44 to 564, which
  // fixes MAX_PATH at 260 WCHARs of 2 bytes.
  WCHAR cFileName[MAX_PATH];
  // Room for a short 8.3 name and its terminator; 564 + 28 = 592.
  WCHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
QK_CHECK_OFFSET(WIN32_FIND_DATAW, ftLastWriteTime, 20);
QK_CHECK_OFFSET(WIN32_FIND_DATAW, nFileSizeHigh, 28);
QK_CHECK_OFFSET(WIN32_FIND_DATAW, dwReserved0, 36);
QK_CHECK_OFFSET(WIN32_FIND_DATAW, cFileName, 44);
QK_CHECK_OFFSET(WIN32_FIND_DATAW, cAlternateFileName, 564);

struct WIN32_FILE_ATTRIBUTE_DATA {
  // These 36 bytes match the start of WIN32_FIND_DATAW field for field, so the same code can read
  // attributes, times and size from either.
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
typedef WIN32_FILE_ATTRIBUTE_DATA* LPWIN32_FILE_ATTRIBUTE_DATA;
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36);
QK_CHECK_OFFSET(WIN32_FILE_ATTRIBUTE_DATA, ftLastWriteTime, 20);
QK_CHECK_OFFSET(WIN32_FILE_ATTRIBUTE_DATA, nFileSizeHigh, 28);
QK_CHECK_OFFSET(WIN32_FILE_ATTRIBUTE_DATA, nFileSizeLow, 32);

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  // Null asks for the default security descriptor; it does not mean that the whole record is
  // absent.
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
// An alias, so the name works by itself, but "struct _SECURITY_ATTRIBUTES" does not compile in
// C++, nor does a forward declaration of it.
typedef SECURITY_ATTRIBUTES _SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* PSECURITY_ATTRIBUTES;
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);
QK_CHECK_OFFSET(SECURITY_ATTRIBUTES, lpSecurityDescriptor, 8);
QK_CHECK_OFFSET(SECURITY_ATTRIBUTES, bInheritHandle, 16);

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  // The two halves and Pointer share bytes 16 to 23, so setting one view overwrites the other.
  // Position 0x100000010 is Offset 0x10 and OffsetHigh 1.
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  // Windows writes to the record while an asynchronous operation is pending, so it must stay in
  // place, with this event valid, until that operation ends.
  HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;
static_assert(sizeof(OVERLAPPED) == 32);
QK_CHECK_OFFSET(OVERLAPPED, Offset, 16);
QK_CHECK_OFFSET(OVERLAPPED, OffsetHigh, 20);
QK_CHECK_OFFSET(OVERLAPPED, hEvent, 24);

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  // Eight DWORDs run from 32 to 64 without a gap; the three pointers before them start at 8
  // because of the padding after cb.
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  // Says which of the size, position, show and handle fields count; without its bit a field is
  // ignored even when it is set.
  DWORD dwFlags;
  WORD wShowWindow;
  // Byte count of the block at lpReserved2. The two WORDs end at 68, and padding brings that
  // pointer to 72.
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
typedef STARTUPINFOW* LPSTARTUPINFOW;
static_assert(sizeof(STARTUPINFOW) == 104);
QK_CHECK_OFFSET(STARTUPINFOW, lpReserved, 8);
QK_CHECK_OFFSET(STARTUPINFOW, dwX, 32);
QK_CHECK_OFFSET(STARTUPINFOW, dwFlags, 60);
QK_CHECK_OFFSET(STARTUPINFOW, wShowWindow, 64);
QK_CHECK_OFFSET(STARTUPINFOW, lpReserved2, 72);
QK_CHECK_OFFSET(STARTUPINFOW, hStdInput, 80);
QK_CHECK_OFFSET(STARTUPINFOW, hStdError, 96);

struct PROCESS_INFORMATION {
  // Both handles belong to the caller of CreateProcess, who has to close each one. Closing them
  // does not end the process.
  HANDLE hProcess;
  HANDLE hThread;
  // An id can be reused once the process is gone and its handles are closed, so hold on to
  // hProcess to keep referring to the same process.
  DWORD dwProcessId;
  DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;
static_assert(sizeof(PROCESS_INFORMATION) == 24);
QK_CHECK_OFFSET(PROCESS_INFORMATION, dwProcessId, 16);
QK_CHECK_OFFSET(PROCESS_INFORMATION, dwThreadId, 20);

// ---- common dialogs and shell --------------------------------------------------------------
struct OPENFILENAMEW {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  // Pairs of label and pattern, each terminated, with an empty string after the last pair. An
  // ordinary single string lacks that final terminator.
  LPCWSTR lpstrFilter;
  LPWSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  // Counts filter pairs from 1, not 0, so the first pair is 1.
  DWORD nFilterIndex;
  LPWSTR lpstrFile;
  // Size of the lpstrFile buffer in WCHARs, terminator included. It ends at 60, and the next
  // pointer waits until 64; nMaxFileTitle has the same gap after it.
  DWORD nMaxFile;
  LPWSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCWSTR lpstrInitialDir;
  LPCWSTR lpstrTitle;
  DWORD Flags;
  // Index into lpstrFile where the file name starts; nFileExtension is the index just after the
  // dot. For "C:\a\b.txt" they are 5 and 7. As WORDs, both fit between Flags and the pointer at
  // 104.
  WORD nFileOffset;
  WORD nFileExtension;
  LPCWSTR lpstrDefExt;
  LPARAM lCustData;
  LPOFNHOOKPROC lpfnHook;
  LPCWSTR lpTemplateName;
  void* pvReserved;
  DWORD dwReserved;
  DWORD FlagsEx;
};
typedef OPENFILENAMEW* LPOPENFILENAMEW;
static_assert(sizeof(OPENFILENAMEW) == 152);
QK_CHECK_OFFSET(OPENFILENAMEW, hwndOwner, 8);
QK_CHECK_OFFSET(OPENFILENAMEW, lpstrFilter, 24);
QK_CHECK_OFFSET(OPENFILENAMEW, nMaxCustFilter, 40);
QK_CHECK_OFFSET(OPENFILENAMEW, nFilterIndex, 44);
QK_CHECK_OFFSET(OPENFILENAMEW, lpstrFile, 48);
QK_CHECK_OFFSET(OPENFILENAMEW, nMaxFile, 56);
QK_CHECK_OFFSET(OPENFILENAMEW, lpstrFileTitle, 64);
QK_CHECK_OFFSET(OPENFILENAMEW, lpstrInitialDir, 80);
QK_CHECK_OFFSET(OPENFILENAMEW, Flags, 96);
QK_CHECK_OFFSET(OPENFILENAMEW, nFileOffset, 100);
QK_CHECK_OFFSET(OPENFILENAMEW, lpstrDefExt, 104);
QK_CHECK_OFFSET(OPENFILENAMEW, lpfnHook, 120);
QK_CHECK_OFFSET(OPENFILENAMEW, lpTemplateName, 128);
QK_CHECK_OFFSET(OPENFILENAMEW, dwReserved, 144);
QK_CHECK_OFFSET(OPENFILENAMEW, FlagsEx, 148);

struct BROWSEINFOW {
  HWND hwndOwner;
  PCIDLIST_ABSOLUTE pidlRoot;
  // Receives the chosen folder's display name, not its path. No size field goes with it, so the
  // caller must supply MAX_PATH WCHARs.
  LPWSTR pszDisplayName;
  LPCWSTR lpszTitle;
  UINT ulFlags;
  BFFCALLBACK lpfn;
  // Handed to the lpfn callback as its last argument, which lets one callback serve several
  // callers.
  LPARAM lParam;
  int iImage;
};
typedef BROWSEINFOW* LPBROWSEINFOW;
static_assert(sizeof(BROWSEINFOW) == 64);
QK_CHECK_OFFSET(BROWSEINFOW, lpszTitle, 24);
QK_CHECK_OFFSET(BROWSEINFOW, ulFlags, 32);
QK_CHECK_OFFSET(BROWSEINFOW, lpfn, 40);
QK_CHECK_OFFSET(BROWSEINFOW, iImage, 56);

struct SHFILEOPSTRUCTW {
  HWND hwnd;
  UINT wFunc;
  LPCWSTR pFrom;  // list of names, each terminated, ending with an empty name
  // Takes the same doubly terminated list form as pFrom, even for a single name.
  LPCWSTR pTo;
  // Two bytes wide, followed by 2 bytes of padding, because the BOOL after it needs offset 36.
  FILEOP_FLAGS fFlags;
  // Written by the operation: a user can cancel part of it, so check this as well as the return
  // value.
  BOOL fAnyOperationsAborted;
  LPVOID hNameMappings;
  LPCWSTR lpszProgressTitle;
};
typedef SHFILEOPSTRUCTW* LPSHFILEOPSTRUCTW;
static_assert(sizeof(SHFILEOPSTRUCTW) == 56);
QK_CHECK_OFFSET(SHFILEOPSTRUCTW, wFunc, 8);
QK_CHECK_OFFSET(SHFILEOPSTRUCTW, pFrom, 16);
QK_CHECK_OFFSET(SHFILEOPSTRUCTW, fFlags, 32);
QK_CHECK_OFFSET(SHFILEOPSTRUCTW, fAnyOperationsAborted, 36);
QK_CHECK_OFFSET(SHFILEOPSTRUCTW, hNameMappings, 40);
QK_CHECK_OFFSET(SHFILEOPSTRUCTW, lpszProgressTitle, 48);

struct SHELLEXECUTEINFOW {
  DWORD cbSize;
  // Decides which optional fields are used, such as the class and the hot key, and whether
  // hProcess is to be returned.
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  // Ends at 52, with 4 bytes of padding before the handle at 56; dwHotKey leaves the same gap
  // before the union at 96.
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  // Both names stand for the same 8 bytes, so only one of them can be meant in a call.
  union {
    HANDLE hIcon;
    HANDLE hMonitor;
  };
  HANDLE hProcess;
};
typedef SHELLEXECUTEINFOW* LPSHELLEXECUTEINFOW;
static_assert(sizeof(SHELLEXECUTEINFOW) == 112);
QK_CHECK_OFFSET(SHELLEXECUTEINFOW, hwnd, 8);
QK_CHECK_OFFSET(SHELLEXECUTEINFOW, lpDirectory, 40);
QK_CHECK_OFFSET(SHELLEXECUTEINFOW, nShow, 48);
QK_CHECK_OFFSET(SHELLEXECUTEINFOW, hInstApp, 56);
QK_CHECK_OFFSET(SHELLEXECUTEINFOW, hkeyClass, 80);
QK_CHECK_OFFSET(SHELLEXECUTEINFOW, dwHotKey, 88);
QK_CHECK_OFFSET(SHELLEXECUTEINFOW, hIcon, 96);
QK_CHECK_OFFSET(SHELLEXECUTEINFOW, hProcess, 104);

// ---- simple mail (ANSI texts) --------------------------------------------------------------
struct MapiRecipDesc {
  // ULONG is 4 bytes, as lpszName at offset 8 shows; an 8-byte unsigned long would push it to 16.
  ULONG ulReserved;
  ULONG ulRecipClass;
  LPSTR lpszName;
  LPSTR lpszAddress;
  // Length in bytes of the data at lpEntryID, which is binary and need not end in a zero.
  ULONG ulEIDSize;
  LPVOID lpEntryID;
};
typedef MapiRecipDesc* lpMapiRecipDesc;
struct MapiFileDesc {
  ULONG ulReserved;
  ULONG flFlags;
  // Three ULONGs end at 12, so the path pointer starts at 16 after padding.
  ULONG nPosition;
  LPSTR lpszPathName;
  LPSTR lpszFileName;
  LPVOID lpFileType;
};
typedef MapiFileDesc* lpMapiFileDesc;
struct MapiMessage {
  ULONG ulReserved;
  LPSTR lpszSubject;
  LPSTR lpszNoteText;
  LPSTR lpszMessageType;
  LPSTR lpszDateReceived;
  LPSTR lpszConversationID;
  ULONG flFlags;
  lpMapiRecipDesc lpOriginator;
  // Number of entries in the lpRecips array, as nFileCount is for lpFiles. The originator is
  // separate and not counted here.
  ULONG nRecipCount;
  lpMapiRecipDesc lpRecips;
  ULONG nFileCount;
  lpMapiFileDesc lpFiles;
};
typedef MapiMessage* lpMapiMessage;
static_assert(sizeof(MapiRecipDesc) == 40);
QK_CHECK_OFFSET(MapiRecipDesc, lpszName, 8);
QK_CHECK_OFFSET(MapiRecipDesc, ulEIDSize, 24);
QK_CHECK_OFFSET(MapiRecipDesc, lpEntryID, 32);
static_assert(sizeof(MapiFileDesc) == 40);
QK_CHECK_OFFSET(MapiFileDesc, nPosition, 8);
QK_CHECK_OFFSET(MapiFileDesc, lpszPathName, 16);
QK_CHECK_OFFSET(MapiFileDesc, lpFileType, 32);
// Each ULONG stands alone between pointers and so takes 8 bytes with its padding: twelve fields of
// 8 bytes make 96.
static_assert(sizeof(MapiMessage) == 96);
QK_CHECK_OFFSET(MapiMessage, lpszSubject, 8);
QK_CHECK_OFFSET(MapiMessage, flFlags, 48);
QK_CHECK_OFFSET(MapiMessage, lpOriginator, 56);
QK_CHECK_OFFSET(MapiMessage, nRecipCount, 64);
QK_CHECK_OFFSET(MapiMessage, lpRecips, 72);
QK_CHECK_OFFSET(MapiMessage, nFileCount, 80);
QK_CHECK_OFFSET(MapiMessage, lpFiles, 88);

// The explorer's storage protocol: every question the explorer windows have about the namespace
// they show, and every change they make, is one request record (_EXPMSG) handed to a storage
// object through IExpStorage::Message. Listings consist of row records (_exprow) kept in heap
// lists (tQKLIST with QKLIST_HEAPITEMS): rows[index] is the row block at that index.
#pragma once
#include <cstddef>

#include "base/qkapi.h"
#include "base/qklist.h"

// ---- request codes ------------------------------------------------------------------------------
// Carried out by the library's file-system storage.
#define EXPS_QUERYNAVBAND 0
#define EXPS_LISTCHILDREN 1
#define EXPS_RESOLVEPATH 2
#define EXPS_GETIMAGELISTS 3
#define EXPS_RELEASEROWDATA 4
#define EXPS_RENAME 8
#define EXPS_DELETE 9
#define EXPS_NEWFOLDER 10
#define EXPS_DROPCOPY 11
#define EXPS_DROPMOVE 12
#define EXPS_QUERYEXTRAOPTION 13
#define EXPS_HASDROPFEEDBACK 14
#define EXPS_DROPFEEDBACK 15
#define EXPS_GETCOLUMNHEADERS 16
#define EXPS_COMPARE 17
#define EXPS_CANDROPCOPY 18
#define EXPS_CANDROPMOVE 19
#define EXPS_ADDFAVORITE 20
#define EXPS_CREATESHORTCUTS 21
#define EXPS_SETCUSTOMROOT 22
#define EXPS_REFRESHDRIVE 25
#define EXPS_GETFAVORITES 0x400
#define EXPS_SETFAVORITES 0x401
#define EXPS_GETMYCOMPUTERPATH 0x402
#define EXPS_GETNETWORKPATH 0x403
#define EXPS_GETENTIRENETWORKPATH 0x404
#define EXPS_FINDSERVERDOMAIN 0x405
#define EXPS_GETLOCATIONTEXT 0x406
#define EXPS_GETWORKGROUP 0x40D
#define EXPS_FINDDOMAINPROVIDER 0x40E
#define EXPS_CANBEFAVORITE 0x410
#define EXPS_CANBEFAVORITEEX 0x412
#define EXPS_FETCHICON 0x414
#define EXPS_PREVIEWNEXT 0x415
#define EXPS_SETREGIONPREVIEW 0x416
#define EXPS_PREVIEWSTOPQUEUE 0x417
#define EXPS_PREVIEWRESUME 0x418
#define EXPS_PREVIEWSTOP 0x419
#define EXPS_SETRELATEDFILES 0x41A
#define EXPS_HASCDLOOKUP 0x41B
#define EXPS_CDLOOKUP 0x41C
#define EXPS_CDLOOKUPFORCED 0x41D
#define EXPS_GETCDTITLES 0x41E
// Asked of the host's callback only; the storage answers them with E_NOTIMPL.
#define EXPS_QUERYFULLROWSELECT 23
#define EXPS_GETINFOTIP 24
#define EXPS_BEGINSORT 28
#define EXPS_QUERYOWNERDRAW 0x407
#define EXPS_REORDERDROP 0x408
#define EXPS_ITEMCLICK 0x409
#define EXPS_QUERYTREESTYLE 0x40A
#define EXPS_DRAWITEM 0x40B
#define EXPS_MEASUREITEM 0x40C
#define EXPS_QUERY40F 0x40F
#define EXPS_QUERYCUSTOMDRAW 0x413
#define EXPS_QUERY41F 0x41F

// ---- the request record ----------------------------------------------------------------------
struct _EXPMSG {
  DWORD code;          // request code
  INT index;           // index of a row of `rows`; some requests write a result here
  tQKLIST* rows;       // the row list the index belongs to (or dragged items, favourites)
  HWND hwnd;           // owner of prompts; the explorer window for the preview requests
  void* first;         // input text (a display path, an old path, a name) or row A
  void* second;        // output buffer or second input; row B of a comparison
  ULONGLONG third;     // small input value
  ULONG_PTR fourth;    // a row, a list, an out-pointer; the signed sort column and its result
  void* fifth;         // current folder of a sort (host use)
  void* sixth;         // sort context (host use)
  ULONGLONG answer;    // answer of queries: 0/1 in the low 32 bits, all bits set, or a pointer
};
static_assert(sizeof(_EXPMSG) == 80);
static_assert(offsetof(_EXPMSG, rows) == 8 && offsetof(_EXPMSG, hwnd) == 16 && offsetof(_EXPMSG, first) == 24 &&
              offsetof(_EXPMSG, second) == 32 && offsetof(_EXPMSG, third) == 40 && offsetof(_EXPMSG, fourth) == 48 &&
              offsetof(_EXPMSG, fifth) == 56 && offsetof(_EXPMSG, sixth) == 64 && offsetof(_EXPMSG, answer) == 72);

// ---- the row record ------------------------------------------------------------------------------
// A 48-byte header followed by the name text and the column text (each with its terminating
// zero); the block has 48 + 2 x (nameLength + textLength) bytes.
struct _exprow {
  DWORD flags;          // EXPROW_* and, for file-system rows, the file attributes (low 16 bits)
  INT icon;             // index in the storage's small image list; -1 = not fetched yet
  INT openIcon;         // icon of an open or selected container; -1 = not fetched yet
  WORD nameLength;      // units of the name text, terminator included
  WORD textLength;      // units of the column text, terminator included; 0 = none
  DWORD type;           // EXPROW_TYPE_*
  DWORD extra;          // drive number 0-25 of drive rows; track number of CD tracks
  ULONGLONG value1;     // file size; total bytes of a drive; CD track start and length
  ULONGLONG value2;     // last-write FILETIME (UTC); free bytes of a drive; CD disc id
  void* privateData;    // malloc'ed block of whoever attaches it; EXPS_RELEASEROWDATA frees it
};
static_assert(sizeof(_exprow) == 48);
static_assert(offsetof(_exprow, type) == 16 && offsetof(_exprow, value1) == 24 && offsetof(_exprow, value2) == 32 &&
              offsetof(_exprow, privateData) == 40);

inline LPWSTR ExpRow_Name(_exprow* row) { return reinterpret_cast<LPWSTR>(row + 1); }
inline LPCWSTR ExpRow_Name(const _exprow* row) { return reinterpret_cast<LPCWSTR>(row + 1); }
// The column text, or null when the row has none.
inline LPCWSTR ExpRow_Text(const _exprow* row) {
  return row->textLength ? ExpRow_Name(row) + row->nameLength : nullptr;
}
inline SIZE_T ExpRow_Size(const _exprow* row) {
  return sizeof(_exprow) + 2 * (SIZE_T(row->nameLength) + row->textLength);
}

// Row flags.
#define EXPROW_ATTRIBUTES 0x0000FFFFu
#define EXPROW_CONTAINER 0x00010000u
#define EXPROW_HASSUBCONTAINERS 0x00020000u
#define EXPROW_NONEWFOLDER 0x00040000u
#define EXPROW_NODELETE 0x00080000u
#define EXPROW_NORENAME 0x00100000u
#define EXPROW_REORDERABLE 0x00200000u

// Row types.
#define EXPROW_TYPE_ROOT 0
#define EXPROW_TYPE_DESKTOP 1
#define EXPROW_TYPE_MYCOMPUTER 2
#define EXPROW_TYPE_MYDOCUMENTS 3
#define EXPROW_TYPE_NETWORK 4
#define EXPROW_TYPE_MYFAVORITES 5
#define EXPROW_TYPE_FAVORITE 6
#define EXPROW_TYPE_DRIVE 7
#define EXPROW_TYPE_FILE 8
#define EXPROW_TYPE_ENTIRENETWORK 9
#define EXPROW_TYPE_PROVIDER 10
#define EXPROW_TYPE_DOMAIN 11
#define EXPROW_TYPE_SERVER 12
#define EXPROW_TYPE_SHARE 13
#define EXPROW_TYPE_CACHEDSERVER 14
#define EXPROW_TYPE_CDDRIVE 16
#define EXPROW_TYPE_CDTRACK 17
#define EXPROW_TYPE_CUSTOMROOT 31
// Types that accept drops (a bit per type number), when the row is a container as well.
#define EXPROW_DROPTYPES 0x800001EAu
inline bool ExpRow_IsDropTarget(const _exprow* row) {
  return row && row->type < 32 && ((EXPROW_DROPTYPES >> row->type) & 1) && (row->flags & EXPROW_CONTAINER);
}

// Listing kinds (the index that EXPS_LISTCHILDREN writes; EXPS_GETCOLUMNHEADERS reads it).
#define EXPLIST_FILES 0
#define EXPLIST_DRIVES 1
#define EXPLIST_NETWORK 2
#define EXPLIST_CDTRACKS 3
#define EXPLIST_KINDS 4
#define EXPSTORAGE_HEADERLEN 70  // units of one column header text, terminator included

// ---- dragged files and drop feedback --------------------------------------------------------
// One file handed to the host or dragged (a list of them is a heap tQKLIST); the layout crosses
// the module boundary.
#define EXPFILE_PATHLEN 712
#define EXPFILE_RANGE 0x8u      // the entry carries a range
#define EXPFILE_FOCUSED 0x20u   // the entry is the focused row
#define EXPFILE_MONIKER 0x200u  // the path is a moniker
struct _expfileitem {
  WCHAR path[EXPFILE_PATHLEN];  // full file-system path (EXPS_RESOLVEPATH), or a moniker
  BYTE reserved1[8];
  _exprow* row;                 // the row record the entry came from
  DWORD rowFlags;               // copy of that row's flags
  DWORD reserved2;
  DWORD entryFlags;             // EXPFILE_*
  BYTE reserved3[12];
  LONGLONG rangeStart;          // NanoTime units, with EXPFILE_RANGE
  LONGLONG rangeLength;
  BYTE reserved4[32];
};
static_assert(sizeof(_expfileitem) == 1512);
static_assert(offsetof(_expfileitem, row) == 1432 && offsetof(_expfileitem, rowFlags) == 1440 &&
              offsetof(_expfileitem, entryFlags) == 1448 && offsetof(_expfileitem, rangeStart) == 1464);

// Bits of an explorer window's drag word.
#define EXPDRAG_COPY 0x4u       // the drop copies (else it moves)
#define EXPDRAG_SHIFT 0x40u     // Shift is held
#define EXPDRAG_CTRL 0x80u      // Ctrl is held
#define EXPDRAG_ACCEPT 0x100u   // the target accepts the drop
#define EXPDRAG_INTERNAL 0x200u // the drag started in the file list
#define EXPDRAG_INLIST 0x400u   // the current target is in the file list (else in the tree)
// What EXPS_DROPFEEDBACK reads and writes of an explorer window (its third value points to it):
// the drag word, and the display paths of the tree's selected item and of its drop-highlighted
// item (null or empty when there is none), filled by the window before the request.
struct _expdropstate {
  DWORD dragFlags;
  DWORD reserved;
  LPCWSTR selectedPath;
  LPCWSTR highlightPath;
};

// ---- the interface ------------------------------------------------------------------------------
struct IExpStorage : IUnknown {
  STDMETHOD(Message)(_EXPMSG* request) PURE;
};
QK_INTERFACE_ID(IExpStorage, 0x36AB925D, 0x079A, 0x11D2, 0x8F, 0x84, 0x00, 0x00, 0xB4, 0x52, 0x9B, 0x0F);

// A host's view of every request: non-zero finishes the request with *result; 0 lets the
// storage go on (the callback may have changed fields of the request).
typedef int (*EXPSTORAGEPROC)(IExpStorage* storage, _EXPMSG* request, ULONG_PTR context, HRESULT* result);

// The optional creation record; every pointer may be null.
struct _initexpstorage {
  DWORD reserved;                          // not read
  DWORD flags;                             // 0x1 CD-title lookup; 0x2-0x10 lookup options
  HIMAGELIST icons;                        // the storage's own icons; null = the module's strip
  LPCWSTR headers[EXPLIST_KINDS];          // replacements of the column header texts
  LPCWSTR lookupClientId;                  // the title lookup's client identification
  LPCWSTR lookupClientTag;
  LPCWSTR lookupClientVersion;
};
static_assert(sizeof(_initexpstorage) == 72);
static_assert(offsetof(_initexpstorage, icons) == 8 && offsetof(_initexpstorage, headers) == 16 &&
              offsetof(_initexpstorage, lookupClientId) == 48);

// Creates the file-system storage with reference count 0 (the first owner calls AddRef). The
// context is handed back to the callback with every request. Null when memory is exhausted.
QK_API IExpStorage* GetCExpStorageFS(EXPSTORAGEPROC callback, DWORD context, const _initexpstorage* init);

// The library's storage object: the file system with its drives, the special folders of the
// desktop, the network places, the favourites and the custom root, behind IExpStorage.
#pragma once
#include <atomic>
#include <vector>

#include "ui/explorer/qkexpcd.h"
#include "ui/explorer/qkexpstorage.h"

#define EXPS_NAMELEN 70       // units of a special name field
#define EXPS_PATHLEN 520      // units of a storage path, terminator included
#define EXPS_OWNICONS 14      // own icons the image list always has
#define EXPS_FAVORITESNAME u"*My Favorites*"

// Own icons (an index k into the own part of the image list).
enum ExpOwnIcon {
  EXPICON_DESKTOP = 0,
  EXPICON_MYCOMPUTER = 1,
  EXPICON_NETWORK = 2,
  EXPICON_ENTIRENETWORK = 3,
  EXPICON_PROVIDER = 4,
  EXPICON_DOMAIN = 5,
  EXPICON_SERVER = 6,
  EXPICON_CDDRIVE = 7,
  EXPICON_FAVORITES = 8,
  EXPICON_FAVORITESOPEN = 9,
  EXPICON_SHARE = 10,
  EXPICON_UNKNOWN = 11,
  EXPICON_CDTRACK = 12,
  EXPICON_PREVIEWMARK = 13,
};

class CExpStorageFS final : public IExpStorage {
 public:
  CExpStorageFS(EXPSTORAGEPROC callback, DWORD context);
  ~CExpStorageFS();
  CExpStorageFS(const CExpStorageFS&) = delete;
  CExpStorageFS& operator=(const CExpStorageFS&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** object) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Message)(_EXPMSG* request) override;

  void Setup(const _initexpstorage* init);
  HRESULT Run(_EXPMSG* request);

  HIMAGELIST imageList = nullptr;  // system icons, own icons, system icons added later
  int iconCount = 0;
  int folderIcon = 0;
  int openFolderIcon = 0;
  int systemPart = 0;              // S: system icons copied at creation
  int ownCount = 0;                // O: own icons (at least EXPS_OWNICONS)
  std::atomic<ULONG> refs{0};
  tQKLIST* favourites = nullptr;
  WCHAR desktopName[EXPS_NAMELEN] = {};
  WCHAR myDocumentsName[EXPS_NAMELEN] = {};
  WCHAR favoritesName[EXPS_NAMELEN] = {};
  WCHAR entireNetworkName[EXPS_NAMELEN] = {};
  WCHAR systemFolderName[EXPS_NAMELEN] = {};
  WCHAR customRootName[EXPS_NAMELEN] = {};
  WCHAR customRootPath[MAX_PATH] = {};
  WCHAR headers[EXPLIST_KINDS][EXPSTORAGE_HEADERLEN] = {};
  EXPSTORAGEPROC callback = nullptr;
  DWORD context = 0;
  DWORD relatedFiles = 0;          // companion files go along with deletes and drops
  DWORD lookupEnabled = 0;
  _expcdtitles cdTitles{};         // titles of the last disc looked up (EXPS_GETCDTITLES)
  tQKLIST* workstations = nullptr; // cache of the workstation query, made at first use
  // Read at creation and refreshed by the Desktop listing; kept per object, so that storages
  // used on different threads never share them.
  WCHAR desktopPath[MAX_PATH] = {};
  WCHAR documentsPath[MAX_PATH] = {};
  WCHAR providerName[MAX_PATH] = {};
  WCHAR defaultDomain[MAX_PATH] = {};
  WCHAR myComputerName[MAX_PATH] = {};
  WCHAR networkName[MAX_PATH] = {};
};

// ---- helpers of the storage and of the explorer windows ---------------------------------------
QK_API HRESULT QkExpStorage_ListChildren(CExpStorageFS* storage, _EXPMSG* request);
// Writes the storage path of a display path for a row type; at most EXPS_PATHLEN units.
QK_API void QkExpStorage_ResolvePath(CExpStorageFS* storage, DWORD type, LPCWSTR displayPath, LPWSTR output);
// Appends the file and folder rows of a folder; the row count, or -1 when it cannot be opened.
QK_API int QkExpStorage_ListFolder(CExpStorageFS* storage, tQKLIST* rows, LPCWSTR folder);
// Builds the row of drive d (0-25) into the buffer; 1, or 0 when the drive gets no row.
QK_API int QkExpStorage_MakeDriveRow(CExpStorageFS* storage, std::vector<BYTE>* row, int drive);
QK_API void QkExpStorage_ListProviders(CExpStorageFS* storage, tQKLIST* rows, LPCWSTR path);
QK_API void QkExpStorage_ListDomains(CExpStorageFS* storage, tQKLIST* rows, LPCWSTR path);
QK_API void QkExpStorage_ListServers(CExpStorageFS* storage, tQKLIST* rows, LPCWSTR path);
QK_API void QkExpStorage_ListShares(CExpStorageFS* storage, tQKLIST* rows, LPCWSTR path);
QK_API void QkExpStorage_ListServerShares(CExpStorageFS* storage, tQKLIST* rows, LPCWSTR path);
QK_API void QkExpStorage_FindServerDomain(LPCWSTR name, LPWSTR output);
QK_API void QkExpStorage_FindDomainProvider(LPCWSTR name, LPWSTR output);
QK_API void QkExpStorage_SyncSystemIcons(CExpStorageFS* storage);
QK_API int QkExpStorage_OwnIcon(const CExpStorageFS* storage, int k);
int QkExpStorage_SystemIcon(const CExpStorageFS* storage, int i);
QK_API int QkExpStorage_GetSpecialFolderName(int csidl, LPCWSTR defaultText, LPWSTR output, int size);
QK_API int QkExpStorage_GetClsidName(LPCWSTR clsid, LPCWSTR defaultText, LPWSTR output, int size);
QK_API int QkExpStorage_GetClsidDefaultIcon(LPCWSTR clsid, LPCWSTR defaultText, LPWSTR output, int size);
QK_API int QkExpStorage_HasSubfolders(LPCWSTR path);
QK_API int QkExpStorage_FixNameCase(LPWSTR name);
QK_API void QkExpStorage_GetTabField(LPWSTR output, LPCWSTR text, int n);
// The location text that the path combo shows for a row of a type.
void QkExpStorage_GetLocationText(CExpStorageFS* storage, DWORD type, LPCWSTR displayPath, LPWSTR output);
// Appends (index -1) or inserts a row built from its parts into a row list; the row, or null.
// A row block built from its parts.
std::vector<BYTE> QkExpStorage_BuildRow(DWORD flags, DWORD type, INT icon, INT openIcon, LPCWSTR name, int nameLength,
                                        LPCWSTR text, int textLength);
_exprow* QkExpStorage_AddRow(tQKLIST* rows, INT index, DWORD flags, DWORD type, INT icon, INT openIcon,
                             LPCWSTR name, int nameLength, LPCWSTR text, int textLength);

// ---- file operations, drop decisions and the sort order ------------------------------------------
// Rename, delete, new folder, drops, drop feedback, comparison, icon fetch and drive refresh
// (EXPS_RENAME ... EXPS_FETCHICON); E_NOTIMPL for other codes.
HRESULT QkExpStorage_FileOperation(CExpStorageFS* storage, _EXPMSG* request);
// Copies (EXPS_DROPCOPY) or moves (EXPS_DROPMOVE) the dragged files of the request into its
// target folder, with their companion files when the option is on.
QK_API HRESULT QkExpStorage_DropFiles(CExpStorageFS* storage, _EXPMSG* request);
// Sets the accept and copy bits of the drag word for a target row (null: none).
QK_API void QkExpStorage_DropFeedback(CExpStorageFS* storage, tQKLIST* dragged, const _exprow* target,
                                      _expdropstate* state);
// The order of two rows by a signed, 1-based column (negative: descending): < 0 when A goes first.
QK_API LONGLONG QkExpStorage_CompareRows(const _exprow* a, const _exprow* b, int column);
QK_API LONGLONG QkExpStorage_CompareFileRows(const _exprow* a, const _exprow* b, int column);
QK_API LONGLONG QkExpStorage_CompareDriveRows(const _exprow* a, const _exprow* b, int column);

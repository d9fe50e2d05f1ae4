// My Favorites: folder shortcuts under names the user chooses. The host keeps the list: it reads
// it from "ExplorerFavorites.txt" (or the older settings value) with QkExplorer_GetMyFavorites,
// hands it to the storage (EXPS_SETFAVORITES), takes it back (EXPS_GETFAVORITES) and writes it
// with QkExplorer_SaveMyFavorites. Entries are _expfavorite blocks of heap lists.
#pragma once
#include <cstddef>

#include "base/qkapi.h"
#include "base/qklist.h"
#include "base/qkmetric.h"
#include "ui/explorer/qkexpstorage.h"

class CExpStorageFS;

// ---- one entry -----------------------------------------------------------------------------------
// A 4-byte header followed by the path text ("*", folder, "*") and the name text, each with its
// terminating zero; the block has 4 + 2 x (pathLength + nameLength) bytes. The same layout, one
// entry after the other, forms the settings value.
struct _expfavorite {
  WORD pathLength;  // units of the path text, terminator included
  WORD nameLength;  // units of the name text, terminator included; 0 = no name text
};
static_assert(sizeof(_expfavorite) == 4);

inline LPWSTR ExpFav_Path(_expfavorite* e) { return reinterpret_cast<LPWSTR>(e + 1); }
inline LPCWSTR ExpFav_Path(const _expfavorite* e) { return reinterpret_cast<LPCWSTR>(e + 1); }
// The name text, or null when the entry has none.
inline LPCWSTR ExpFav_Name(const _expfavorite* e) {
  return e->nameLength ? ExpFav_Path(e) + e->pathLength : nullptr;
}
// The key: the name text, else the path text. Keys are unique in a list, without case.
inline LPCWSTR ExpFav_Key(const _expfavorite* e) { return e->nameLength ? ExpFav_Name(e) : ExpFav_Path(e); }
inline SIZE_T ExpFav_Size(const _expfavorite* e) {
  return sizeof(_expfavorite) + 2 * (SIZE_T(e->pathLength) + e->nameLength);
}

#define EXPFAV_FILENAME u"ExplorerFavorites.txt"
#define EXPFAV_VALUEBYTES 2048   // the settings value holds at most this many bytes
#define EXPFAV_LINELEN 1040      // a line of the favourites file is shorter than this
#define EXPFAV_MAXPATH 257       // characters of a folder path that an added favourite keeps

// ---- the host's functions --------------------------------------------------------------------
// Empties `list` (a heap list) and fills it from the favourites file in the application data
// folder (or its `subfolder`); when there is no file, from the binary settings value
// "B<|valueId|>" of `settings`. S_OK; S_FALSE when lines that are no entries were passed over;
// QK_E_BADFORMAT for a malformed line (the entries before it stay); QK_E_BUFFERTOOSMALL for an
// over-long line; QK_E_FILEOPEN; E_INVALIDARG without a list, or without a file and a handle.
QK_API HRESULT QkExplorer_GetMyFavorites(HQKMETRIC settings, int valueId, LPCWSTR subfolder, tQKLIST* list);
// Writes `list` to the favourites file, replacing it whole (never half-written). When the file
// cannot be written the entries go to the settings value instead and the result is the file's
// failure (E_FAIL when it could not be made, QK_E_FILEWRITE), QK_E_MAXFILESIZE when entries did
// not fit in the value, or the settings write's failure.
QK_API HRESULT QkExplorer_SaveMyFavorites(HQKMETRIC settings, int valueId, LPCWSTR subfolder, tQKLIST* list);

// ---- a small text-file reader ------------------------------------------------------------------
// Holds a whole text file (at most 1 MiB) and hands it out line by line as UTF-16. The start of
// the file decides the encoding: FF FE little-endian UTF-16, FE FF big-endian UTF-16, EF BB BF
// UTF-8 (each mark skipped), anything else ANSI text of the ANSI code page.
class QK_API CQkTextReader {
 public:
  CQkTextReader();
  virtual ~CQkTextReader();
  CQkTextReader(const CQkTextReader&) = delete;
  CQkTextReader& operator=(const CQkTextReader&) = delete;

  // Reads the file at `path`, or (null or empty path) the file behind `file`, which stays open.
  // QK_E_FILEOPEN, QK_E_MAXFILESIZE (over 1 MiB), QK_E_FILEREAD, E_OUTOFMEMORY; S_OK for an
  // empty file, whose first line is the end.
  HRESULT Open(LPCWSTR path, HANDLE file);
  // One line into `buffer` (`size` units with the terminator), without its line break; carriage
  // returns and zero characters are dropped. S_OK when a line feed ended it, S_FALSE at the end
  // of the data. A line longer than the buffer is cut (the character that did not fit is lost)
  // with QK_E_BUFFERTOOSMALL; the next call reads on. QK_E_STREAMREAD when nothing is open.
  HRESULT ReadLine(LPWSTR buffer, int size);
  // Moves the read position (bytes from the start of the text, past the mark); QK_E_STREAMOPEN
  // when nothing is open.
  HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition);
  // Releases the data and clears the fields; S_FALSE when nothing was open.
  HRESULT Close();

  // How the bytes are read: m_unicode 0 ANSI, 1 UTF-16 (m_bigEndian: byte-swapped), 2 UTF-8.
  DWORD m_unicode = 0;
  DWORD m_bigEndian = 0;
  WCHAR m_path[MAX_PATH] = {};  // the file opened by name; empty when opened from a handle
  IStream* m_stream = nullptr;  // the text after the mark
  DWORD m_dataSize = 0;         // bytes after the mark
  DWORD m_position = 0;         // read position in bytes
  FILETIME m_lastWrite = {};
  ULONGLONG m_fileSize = 0;

 private:
  // The next character: 1 with *c set, 0 at the end of the data.
  int NextChar(WCHAR* c, WCHAR* low);
  bool ReadBytes(void* out, DWORD n);
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CQkTextReader, m_unicode) == 8 && offsetof(CQkTextReader, m_path) == 16 &&
              offsetof(CQkTextReader, m_stream) == 536 && offsetof(CQkTextReader, m_dataSize) == 544 &&
              offsetof(CQkTextReader, m_position) == 548 && offsetof(CQkTextReader, m_lastWrite) == 552 &&
              offsetof(CQkTextReader, m_fileSize) == 560 && sizeof(CQkTextReader) == 568);
#pragma GCC diagnostic pop

// ---- the storage's favourites ------------------------------------------------------------------
// Body of EXPS_ADDFAVORITE: adds `path` as "*path*" under its folder name (made unique with
// " (n)"), keeps the list sorted; `displayPath` (MAX_PATH units, or null) receives the display
// path of the My Favorites node. E_FAIL without a path.
QK_API HRESULT QkExpStorage_AddFavorite(CExpStorageFS* storage, LPCWSTR path, LPWSTR displayPath);
// Body of EXPS_SETFAVORITES: replaces the storage's list by a sorted copy of the request's
// entries, offering entries whose folder is gone for removal.
QK_API HRESULT QkExpStorage_SetFavorites(CExpStorageFS* storage, _EXPMSG* request);
// The My Favorites listing: one favourite row per entry, in list order.
QK_API HRESULT QkExpStorage_ListFavorites(CExpStorageFS* storage, tQKLIST* rows);
// Index of the entry whose key is `key` (without case), or -1.
QK_API INT QkExpStorage_FindFavorite(LPCWSTR key, tQKLIST* list);

// The favourites requests of the storage: EXPS_GETFAVORITES, EXPS_SETFAVORITES, EXPS_ADDFAVORITE,
// and EXPS_RENAME / EXPS_DELETE of favourite rows. True when the request was one of them, with
// its result in *result.
bool QkExpStorage_FavoriteRequest(CExpStorageFS* storage, _EXPMSG* request, HRESULT* result);
// The listing of one favourite's folder (EXPS_LISTCHILDREN of a favourite row): its folder path
// (a drive or "\\" path), or a network path provider\domain\server; false when the row's entry
// is not in the list.
bool QkExpStorage_FavoriteFolder(CExpStorageFS* storage, const _exprow* row, LPWSTR folder, int size);

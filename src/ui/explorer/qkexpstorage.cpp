// The storage object: reference counting, the host's callback and the dispatch of requests.
#include "ui/explorer/qkexpstorage.h"

#include <cstdlib>
#include <mutex>

#include "base/qkformat.h"
#include "base/qklang.h"
#include "qkkernel_strings.h"
#include "ui/explorer/qkexpactions.h"
#include "ui/explorer/qkexpfavorites.h"
#include "ui/explorer/qkfsstorage.h"

namespace {

// Texts loaded once for the process at the first request.
std::once_flag g_textsOnce;
// These pointers are null until LoadProcessTexts has run, so code that reads them has to be
// reached through CExpStorageFS::Message.
LPCWSTR g_deleteCaption = nullptr;
LPCWSTR g_newFolderName = nullptr;
LPCWSTR g_renameConflict = nullptr;

void LoadProcessTexts() {
  // If several threads send their first request together, one loads the texts and the others wait
  // until it is done.
  std::call_once(g_textsOnce, [] {
    g_deleteCaption = QkGetString(qk::KernelLang(), QKLS_EXPS_DELETECAPTION);
    g_newFolderName = QkGetString(qk::KernelLang(), QKLS_EXPS_NEWFOLDER);
    g_renameConflict = QkGetString(qk::KernelLang(), QKLS_EXPS_RENAMECONFLICT);
  });
}

// rows[index] of a request, or null when the list is null or the index out of range.
_exprow* RequestRow(const _EXPMSG* request) {
  tQKLIST* rows = request->rows;
  if (!rows || request->index < 0 || request->index >= rows->itemCount) return nullptr;
  return reinterpret_cast<_exprow**>(rows->items)[request->index];
}

void Answer(_EXPMSG* request, DWORD value) { request->answer = value; }

// The favourite rule: servers and shares, and directories other than My Documents.
bool CanBeFavorite(LONGLONG type, DWORD flags) {
  // A negative type means that no type is known. EXPS_CANBEFAVORITEEX can pass one when it has no
  // row.
  if (type < 0) return false;
  return type == EXPROW_TYPE_SERVER || type == EXPROW_TYPE_SHARE ||
         ((flags & FILE_ATTRIBUTE_DIRECTORY) && type != EXPROW_TYPE_MYDOCUMENTS);
}

}  // namespace

CExpStorageFS::CExpStorageFS(EXPSTORAGEPROC cb, DWORD ctx) : callback(cb), context(ctx) {}

// The image list, both cached lists and the CD titles belong to the object. What it hands out,
// such as the image list, must not be used after the last Release.
CExpStorageFS::~CExpStorageFS() {
  if (imageList) ImageList_Destroy(imageList);
  if (favourites) QkList_Destroy(favourites);
  if (workstations) QkList_Destroy(workstations);
  qk::CdTitlesFree(&cdTitles);
}

HRESULT CExpStorageFS::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // The interface is compared with IID_IExpStorage alone, and the out pointer is already null when
  // another one is refused.
  if (!IsEqualGUID(riid, IID_IExpStorage)) return E_NOINTERFACE;
  *object = static_cast<IExpStorage*>(this);
  AddRef();
  return S_OK;
}

ULONG CExpStorageFS::AddRef() { return ++refs; }

ULONG CExpStorageFS::Release() {
  // The count is kept in a local variable because the member is gone once the object has deleted
  // itself.
  ULONG left = --refs;
  if (left == 0) delete this;
  return left;
}

// Entry point for requests. The texts are loaded first, then the host's callback may take the
// request: a nonzero answer ends it with the callback's result, which is S_OK unless changed.
// Otherwise Run does the work.
HRESULT CExpStorageFS::Message(_EXPMSG* request) {
  if (!request) return E_POINTER;
  LoadProcessTexts();
  if (callback) {
    HRESULT result = S_OK;
    if (callback(this, request, ULONG_PTR(context), &result)) return result;
  }
  return Run(request);
}

// Three helpers see the request before the switch, in this order. Each answers true when it has
// dealt with the request and set the result, so a code one of them claims does not reach the cases
// below.
HRESULT CExpStorageFS::Run(_EXPMSG* r) {
  if (HRESULT result; QkExpStorage_FavoriteRequest(this, r, &result)) return result;
  if (HRESULT result; qk::CdLookupRequest(this, r, &result)) return result;
  if (HRESULT result; QkExpPreview_StorageRequest(r, &result)) return result;
  switch (r->code) {
    case EXPS_QUERYNAVBAND:
      Answer(r, 1);
      return S_OK;
    case EXPS_LISTCHILDREN:
      return QkExpStorage_ListChildren(this, r);
    case EXPS_RESOLVEPATH: {
      if (!r->second) return E_POINTER;
      DWORD type = EXPROW_TYPE_ROOT;
      // No row list means the root. A list with an index outside it is an error and does not fall
      // back to the root.
      if (r->rows) {
        _exprow* row = RequestRow(r);
        if (!row) return E_INVALIDARG;
        type = row->type;
      }
      QkExpStorage_ResolvePath(this, type, static_cast<LPCWSTR>(r->first), static_cast<LPWSTR>(r->second));
      return S_OK;
    }
    case EXPS_GETIMAGELISTS:
      // The image list is lent: the destructor destroys it, so the caller must not.
      if (r->fourth) *reinterpret_cast<HIMAGELIST*>(r->fourth) = imageList;
      r->index = QkExpStorage_OwnIcon(this, 0);
      return S_OK;
    case EXPS_RELEASEROWDATA:
      if (_exprow* row = RequestRow(r)) {
        std::free(row->privateData);
        // Cleared so that a second request for the same row frees null, which does nothing.
        row->privateData = nullptr;
      }
      return S_OK;
    case EXPS_QUERYEXTRAOPTION:
      Answer(r, 0);
      return S_OK;
    case EXPS_HASDROPFEEDBACK:
      Answer(r, 1);
      return S_OK;
    case EXPS_GETCOLUMNHEADERS:
      // An index out of range leaves the second field untouched and still answers S_OK, so the
      // caller has to look at the field itself.
      if (r->index >= 0 && r->index < EXPLIST_KINDS) r->second = headers[r->index];
      return S_OK;
    case EXPS_CANDROPCOPY:
    case EXPS_CANDROPMOVE: {
      auto* target = reinterpret_cast<const _exprow*>(r->fourth);
      bool ok = ExpRow_IsDropTarget(target);
      // A move of a row onto itself is refused; dragged items name their source row.
      if (ok && r->code == EXPS_CANDROPMOVE && r->rows) {
        // The loop ends at the first dragged item whose source row is the target. Copying onto the
        // same row is not refused by this test.
        for (INT i = 0; i < r->rows->itemCount && ok; ++i)
          if (reinterpret_cast<void**>(r->rows->items)[i] == target) ok = false;
      }
      Answer(r, ok ? 1 : 0);
      return S_OK;
    }
    case EXPS_SETCUSTOMROOT: {
      auto* name = static_cast<LPCWSTR>(r->first);
      auto* path = static_cast<LPCWSTR>(r->second);
      // A null name or path clears the stored one, and longer texts are cut to the size of the
      // member.
      lstrcpynW(customRootName, name ? name : u"", EXPS_NAMELEN);
      lstrcpynW(customRootPath, path ? path : u"", MAX_PATH);
      return S_OK;
    }
    case EXPS_GETMYCOMPUTERPATH:
    case EXPS_GETNETWORKPATH:
    case EXPS_GETENTIRENETWORKPATH: {
      // The caller's buffer must hold EXPS_PATHLEN characters. The paths are built from the stored
      // display names, joined by backslashes under the desktop name.
      auto* out = static_cast<LPWSTR>(r->second);
      if (!out) return E_POINTER;
      if (r->code == EXPS_GETMYCOMPUTERPATH)
        QkCchPrintF(out, EXPS_PATHLEN, nullptr, u"%s\\%s", desktopName, myComputerName);
      else if (r->code == EXPS_GETNETWORKPATH)
        QkCchPrintF(out, EXPS_PATHLEN, nullptr, u"%s\\%s", desktopName, networkName);
      else
        QkCchPrintF(out, EXPS_PATHLEN, nullptr, u"%s\\%s\\%s", desktopName, networkName, entireNetworkName);
      return S_OK;
    }
    case EXPS_FINDSERVERDOMAIN:
    case EXPS_FINDDOMAINPROVIDER: {
      auto* out = static_cast<LPWSTR>(r->second);
      if (!out) return E_POINTER;
      if (r->code == EXPS_FINDSERVERDOMAIN)
        QkExpStorage_FindServerDomain(static_cast<LPCWSTR>(r->first), out);
      else
        QkExpStorage_FindDomainProvider(static_cast<LPCWSTR>(r->first), out);
      return S_OK;
    }
    case EXPS_GETLOCATIONTEXT: {
      _exprow* row = RequestRow(r);
      if (!row || !r->second) return E_INVALIDARG;
      QkExpStorage_GetLocationText(this, row->type, static_cast<LPCWSTR>(r->first), static_cast<LPWSTR>(r->second));
      return S_OK;
    }
    case EXPS_GETWORKGROUP:
      // The workstation query needs a network provider, which this system has not: every
      // query fails, so nothing enters the cache.
      if (!r->first || !r->second) return S_FALSE;
      // The answer is S_FALSE either way, but a caller that passed both pointers also gets an
      // empty text.
      static_cast<LPWSTR>(r->second)[0] = 0;
      return S_FALSE;
    case EXPS_CANBEFAVORITE: {
      const _exprow* row = RequestRow(r);
      Answer(r, row && CanBeFavorite(row->type, row->flags) ? 1 : 0);
      return S_OK;
    }
    case EXPS_CANBEFAVORITEEX: {
      auto* row = reinterpret_cast<const _exprow*>(r->fourth);
      // Without a row the type comes from the third field, read as a signed 32-bit number:
      // 0xFFFFFFFF becomes -1 and is refused by CanBeFavorite. The attributes come from the index
      // field.
      LONGLONG type = row ? LONGLONG(row->type) : LONGLONG(INT(DWORD(r->third)));
      Answer(r, CanBeFavorite(type, DWORD(r->index)) ? 1 : 0);
      return S_OK;
    }
    // These requests share one handler, which tells them apart by the code in the request.
    case EXPS_RENAME:
    case EXPS_DELETE:
    case EXPS_NEWFOLDER:
    case EXPS_DROPCOPY:
    case EXPS_DROPMOVE:
    case EXPS_DROPFEEDBACK:
    case EXPS_COMPARE:
    case EXPS_REFRESHDRIVE:
    case EXPS_FETCHICON:
      return QkExpStorage_FileOperation(this, r);
    case EXPS_SETRELATEDFILES:
      relatedFiles = DWORD(r->fourth) != 0;
      return S_OK;
    default:
      return E_NOTIMPL;
  }
}

// The context is handed back to the callback with each request. Setup runs before the pointer is
// returned, so no request from the caller can reach an object that is not set up.
QK_API IExpStorage* GetCExpStorageFS(EXPSTORAGEPROC callback, DWORD context, const _initexpstorage* init) {
  auto* storage = new CExpStorageFS(callback, context);
  if (!storage) return nullptr;
  storage->Setup(init);
  return storage;
}

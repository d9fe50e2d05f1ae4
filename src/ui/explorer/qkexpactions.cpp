// File actions of the explorer's file list: rename, open, delete, favourites. None of them
// touches a file: each resolves the rows' display paths through the storage, offers the action to
// the host and, when the host leaves it to the explorer, asks the storage to carry it out.
#include "ui/explorer/qkexpactions.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/qkpath.h"
#include "base/qkregutil.h"
#include "ui/explorer/qkfiledlg.h"
#include "ui/explorer/qkfsstorage.h"

namespace {

using ActText = std::u16string;

// Counts units up to the first zero but reads no more than max, so a fixed buffer without a
// terminator can be measured too: "abc" with max 2 gives 2.
INT ActLen(LPCWSTR text, INT max) {
  INT n = 0;
  while (n < max && text[n]) ++n;
  return n;
}

// The valid record indices run from 1 to itemCount - 1; index 0 counts as no record, so with an
// itemCount of 3 only 1 and 2 give one. The cast requires a list whose items are pointers.
_exprow* ActRecord(tQKLIST* rows, INT index) {
  if (!rows || index < 1 || index >= rows->itemCount) return nullptr;
  return reinterpret_cast<_exprow**>(rows->items)[index];
}

// The record of file list row `row` in the listing shown, and its record index.
_exprow* ActRowRecord(_expwndstate* s, INT row, INT* index) {
  // The record index comes from the row's item parameter and not from its position, so the two may
  // differ. It is stored even when no record is found for it.
  INT param = QkExpList_GetItemParam(s, row);
  if (index) *index = param;
  return ActRecord(s->currentListing, param);
}

// The name of a record as the file list shows it: up to a tab.
ActText ActName(const _exprow* row) {
  // nameLength may include the terminator, as ActRecordWithName writes it, so the scan stops at a
  // zero as well as at the tab. "take.wav", a tab and further text give "take.wav".
  LPCWSTR name = ExpRow_Name(row);
  INT n = 0;
  while (n < row->nameLength && name[n] && name[n] != u'\t') ++n;
  return ActText(name, size_t(n));
}

// The display path of a record of the listing: the folder path, a backslash and the name.
ActText ActDisplayPath(_expwndstate* s, const _exprow* row) {
  ActText path(s->currentPath, size_t(ActLen(s->currentPath, EXPPATHLEN)));
  path += u'\\';
  path += ActName(row);
  // Longer paths are cut so that the text and its terminator fit in EXPPATHLEN units.
  if (path.size() > EXPPATHLEN - 1) path.resize(EXPPATHLEN - 1);
  return path;
}

// EXPS_RESOLVEPATH of a display path; empty when the storage fails.
ActText ActResolve(_expwndstate* s, INT index, const ActText& display) {
  // The zeroed buffer reads as an empty text if the storage succeeds without writing a path. The
  // request holds bare pointers to display and out, so both must outlive the storage call.
  WCHAR out[EXPS_PATHLEN] = {};
  _EXPMSG r{};
  r.code = EXPS_RESOLVEPATH;
  r.index = index;
  r.rows = s->currentListing;
  r.hwnd = s->hwnd;
  r.first = const_cast<LPWSTR>(display.c_str());
  r.second = out;
  if (QkExplorerEx_Storage(s, &r) < 0) return ActText();
  return ActText(out, size_t(ActLen(out, EXPS_PATHLEN)));
}

// Takes a snapshot of the selected rows in list order, so callers can act on them without walking
// the live selection. A null list gives no rows.
std::vector<INT> ActSelectedRows(HWND list) {
  std::vector<INT> rows;
  if (!list) return rows;
  INT count = INT(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  // Starting at -1 lets the search return row 0 as well. The item count bounds the loop, so it
  // ends even if the control kept answering with a row.
  for (INT i = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
       i >= 0 && INT(rows.size()) < count; i = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(i), LVNI_SELECTED)))
    rows.push_back(i);
  return rows;
}

// The items go first, then the list that holds them. Null is accepted, so a caller may pass a list
// that was never set.
void ActDestroyList(tQKLIST* list) {
  if (!list) return;
  QkList_DeleteList(list, 0, list->itemCount, TRUE);
  QkList_Destroy(list);
}

HWND ActTree(_expwndstate* s) { return s->panes[EXPPANE_TREE]; }

// Null both when there is no tree pane and when nothing is selected in it; ActEnterFolder gives up
// in either case.
HTREEITEM ActTreeSelection(_expwndstate* s) {
  HWND tree = ActTree(s);
  return tree ? reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)) : nullptr;
}

// Enters a folder of the file list: the tree's selection expands and its child of that name is
// selected; the new list's first row gets the focus.
void ActEnterFolder(_expwndstate* s, const ActText& name) {
  HWND tree = ActTree(s);
  HTREEITEM parent = ActTreeSelection(s);
  if (!tree || !parent) return;
  // Expanding comes before the search because a tree that fills its branches on expansion has no
  // child to find until then.
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(parent));
  HTREEITEM child = QkExpTree_FindChild(tree, parent, name.c_str());
  if (!child) return;
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(child));
  if (HWND list = s->panes[EXPPANE_FILELIST]) {
    LVITEMW it{};
    // The mask covers only the focus bit, so row 0 gets the focus without its selection state
    // being touched.
    it.stateMask = LVIS_FOCUSED;
    it.state = LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&it));
  }
}

// One _expfileitem for a file row into a heap list.
bool ActAddFileItem(_expwndstate* s, tQKLIST* list, _exprow* row, INT index) {
  _expfileitem item{};
  ActText path = ActResolve(s, index, ActDisplayPath(s, row));
  // The cut leaves room for the terminator, so the copy of size + 1 units below cannot run past
  // item.path.
  path.resize(std::min(path.size(), size_t(EXPFILE_PATHLEN - 1)));
  std::memcpy(item.path, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  // The item borrows the listing's record and does not copy it, so it must not be used after that
  // record is replaced or freed.
  item.row = row;
  item.rowFlags = row->flags;
  return SUCCEEDED(QkList_AllocAndInsertItem(list, &item, sizeof item, list->itemCount, nullptr));
}

// EXPN_OPENFILES with the list; destroyed unless the host keeps it.
void ActOfferFiles(_expwndstate* s, tQKLIST* list) {
  _expnotify n{};
  n.data = reinterpret_cast<ULONG_PTR>(list);
  // A nonzero answer hands the list over to the host; after it the list must not be touched here.
  // On zero it is still ours and is destroyed.
  if (!QkExplorerEx_Notify(s, EXPN_OPENFILES, &n, s->panes[EXPPANE_FILELIST])) ActDestroyList(list);
}

// A copy of a record whose name is `name` (no second text): the 48-byte header is kept.
std::vector<BYTE> ActRecordWithName(const _exprow* row, const ActText& name, const ActText* display) {
  // Both lengths count their terminator, and 0 for the second text means there is none. "a.wav"
  // without a display text takes 6 units, so the block is the header plus 12 bytes.
  size_t nameUnits = name.size() + 1, textUnits = display ? display->size() + 1 : 0;
  // The record keeps its lengths in 16-bit fields; without the cap a longer text would wrap to a
  // small length.
  if (nameUnits > 0xFFFF) nameUnits = 0xFFFF;
  if (textUnits > 0xFFFF) textUnits = 0xFFFF;
  std::vector<BYTE> block(sizeof(_exprow) + 2 * (nameUnits + textUnits), 0);
  auto* fresh = reinterpret_cast<_exprow*>(block.data());
  *fresh = *row;
  fresh->nameLength = WORD(nameUnits);
  fresh->textLength = WORD(textUnits);
  // One unit fewer than the length is copied, and the zero-filled block supplies the terminator,
  // also for a text that was cut.
  std::memcpy(ExpRow_Name(fresh), name.c_str(), (nameUnits - 1) * sizeof(WCHAR));
  // The second text starts right behind the first one's terminator, so nameLength is also its
  // offset from the name.
  if (display) std::memcpy(ExpRow_Name(fresh) + nameUnits, display->c_str(), (textUnits - 1) * sizeof(WCHAR));
  return block;
}

// Either kind of slash ends the folder part. A path without one is returned whole, and a path
// ending in one gives an empty name.
ActText ActFileName(const ActText& path) {
  size_t slash = path.find_last_of(u"\\/");
  return slash == ActText::npos ? path : path.substr(slash + 1);
}

// Splits a file name into base name and extension (with its dot; empty when none).
void ActSplitName(const ActText& name, ActText* base, ActText* extension) {
  size_t dot = name.find_last_of(u'.');
  // A leading dot does not start an extension: ".cfg" is all base name, while "a.b.wav" splits
  // into "a.b" and ".wav".
  if (dot == ActText::npos || dot == 0) {
    *base = name;
    extension->clear();
    return;
  }
  *base = name.substr(0, dot);
  *extension = name.substr(dot);
}

// The file list row showing `text` (LVM_FINDITEMW from the start); -1 when none.
INT ActFindRow(HWND list, const ActText& text) {
  LVFINDINFOW find{};
  find.flags = LVFI_STRING;
  find.psz = text.c_str();
  return INT(SendMessageW(list, LVM_FINDITEMW, WPARAM(-1), reinterpret_cast<LPARAM>(&find)));
}

// Changes only the label in the control; the record in the listing keeps its text.
void ActSetRowText(HWND list, INT row, const ActText& text) {
  LVITEMW it{};
  it.iSubItem = 0;
  it.pszText = const_cast<LPWSTR>(text.c_str());
  SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&it));
}

// The host renamed the file and its companions (code 0x800): the companions' rows follow.
void ActRenameCompanions(_expwndstate* s, const ActText& oldPath, const ActText& newPath, LRESULT result,
                         ULONG_PTR field) {
  HWND list = s->panes[EXPPANE_FILELIST];
  auto* pairs = reinterpret_cast<tQKLIST*>(field);
  // The field arrives as a plain number from the host, so it is checked to be a list before
  // anything in it is read. If it is not one, nothing is changed or destroyed.
  if (!pairs || !QkList_IsList(pairs, sizeof(tQKLIST))) return;
  ActText oldBase, oldExt, newBase, newExt;
  ActSplitName(ActFileName(oldPath), &oldBase, &oldExt);
  ActSplitName(ActFileName(newPath), &newBase, &newExt);
  // The option decides the layout: a heap list holds an array of item pointers, another list holds
  // the items themselves, itemSize bytes apart.
  const bool heap = (pairs->options & QKLIST_HEAPITEMS) != 0;
  for (INT i = 0; i < pairs->itemCount; ++i) {
    const BYTE* item = heap ? reinterpret_cast<BYTE**>(pairs->items)[i] : pairs->items + SIZE_T(i) * pairs->itemSize;
    if (!item) continue;
    if (result == 3) {
      // Pairs of full paths, 260 units each.
      if (!heap && pairs->itemSize < 2 * EXPWORKPATHLEN * sizeof(WCHAR)) break;
      auto* from = reinterpret_cast<LPCWSTR>(item);
      // The new path starts at a fixed offset of EXPWORKPATHLEN units, however short the old one
      // is.
      auto* to = from + EXPWORKPATHLEN;
      ActText oldFull(from, size_t(ActLen(from, EXPWORKPATHLEN))), newFull(to, size_t(ActLen(to, EXPWORKPATHLEN)));
      INT row = list ? ActFindRow(list, ActFileName(oldFull)) : -1;
      if (row >= 0) ActSetRowText(list, row, ActFileName(newFull));
      QkExpPreview_RenamePath(s, oldFull.c_str(), newFull.c_str());
    } else {
      // A heap item is the suffix text itself, while an inline item holds a pointer to it and
      // needs one more dereference.
      auto* suffix = heap ? reinterpret_cast<LPCWSTR>(item) : *reinterpret_cast<LPCWSTR const*>(item);
      if (!suffix) continue;
      WCHAR oldText[EXPPATHLEN], newText[EXPPATHLEN];
      QkExpList_CompanionText(oldText, EXPPATHLEN, oldBase.c_str(), oldExt.c_str(), suffix);
      QkExpList_CompanionText(newText, EXPPATHLEN, newBase.c_str(), oldExt.c_str(), suffix);
      // A companion that the list does not show gives -1 and is passed over.
      INT row = list ? ActFindRow(list, oldText) : -1;
      if (row >= 0) ActSetRowText(list, row, newText);
    }
  }
  // Whatever the layout, the pair list is used up here, so the caller must drop its copy of the
  // pointer.
  ActDestroyList(pairs);
}

// The row's display text after a rename: the record's second text when it has one, else its name.
ActText ActDisplayText(const _exprow* row) {
  if (LPCWSTR text = ExpRow_Text(row)) return ActText(text, size_t(ActLen(text, row->textLength)));
  return ActName(row);
}

// The tree node still carries the old name at this point, which is why the caller has to save
// oldName before the record changes.
void ActAfterRename(_expwndstate* s, NMLVDISPINFOW* info, const ActText& oldName, const ActText& text) {
  HWND tree = ActTree(s);
  if (tree) {
    if (HTREEITEM item = QkExpTree_FindChild(tree, ActTreeSelection(s), oldName.c_str()))
      QkExpTree_SetItemText(tree, item, text.c_str());
  }
  // The list view takes the label from this buffer when the handler returns TRUE, so the final
  // text is written over what the user typed, cut to the buffer's size.
  if (info->item.pszText && info->item.cchTextMax > 0) lstrcpynW(info->item.pszText, text.c_str(), info->item.cchTextMax);
  if (tree) InvalidateRect(tree, nullptr, TRUE);
}

// Three outcomes lead to TRUE: the host did everything (result 2), the host renamed the files and
// the record is rebuilt here (EXPRENAME_HOSTCOMPANIONS), or the storage did the rename. FALSE
// makes the control keep the old label; a null text means the edit was cancelled.
LRESULT ActEndLabelEdit(_expwndstate* s, NMLVDISPINFOW* info) {
  if (!info->item.pszText) return FALSE;
  INT index = 0;
  _exprow* row = ActRowRecord(s, info->item.iItem, &index);
  if (!row) return FALSE;
  // A rename may replace the record (the host's companion rename, a storage that rebuilds it):
  // the preview's record pointer then moves to the new one.
  const bool previewed = s->previewRow == row;
  ActText oldDisplay = ActDisplayPath(s, row);
  ActText newDisplay(s->currentPath, size_t(ActLen(s->currentPath, EXPPATHLEN)));
  newDisplay += u'\\';
  newDisplay += info->item.pszText;
  if (newDisplay.size() > EXPPATHLEN - 1) newDisplay.resize(EXPPATHLEN - 1);
  // The comparison respects case, so changing "take.wav" to "Take.wav" counts as a rename, while
  // an unchanged name ends here before the host is asked.
  if (oldDisplay == newDisplay) return FALSE;
  // Copied now because row may no longer be valid once the host or the storage has replaced the
  // record.
  const ActText oldName = ActName(row);
  ActText oldPath = ActResolve(s, index, oldDisplay), newPath = ActResolve(s, index, newDisplay);

  // The host can answer in two ways, by the notification's result and by changing msg.code and
  // msg.fourth, so the message must stay alive and is examined again further down.
  _EXPMSG msg{};
  msg.code = EXPN_RENAME;
  msg.index = index;
  msg.rows = s->currentListing;
  msg.hwnd = s->hwnd;
  msg.first = oldPath.data();
  msg.second = newPath.data();
  _expnotify n{};
  n.data = reinterpret_cast<ULONG_PTR>(&msg);
  LRESULT result = QkExplorerEx_Notify(s, EXPN_RENAME, &n);
  HWND list = s->panes[EXPPANE_FILELIST];

  if (result == 2) {
    // The host renamed the file and updated the record.
    _exprow* now = ActRecord(s->currentListing, index);
    // If the index no longer leads to a record, the preview's pointer becomes null instead of
    // keeping the old address.
    if (previewed) s->previewRow = now;
    ActText text = now ? ActDisplayText(now) : ActText(info->item.pszText);
    if (list) ActSetRowText(list, info->item.iItem, text);
    ActAfterRename(s, info, oldName, text);
    return TRUE;
  }
  const bool byHost = msg.code == EXPRENAME_HOSTCOMPANIONS;
  if (byHost) {
    ActRenameCompanions(s, oldPath, newPath, result, msg.fourth);
    // ActRenameCompanions destroys a valid pair list, so its address is not kept in the message.
    msg.fourth = 0;
    ActText name = ActFileName(newPath);
    ActText display = name;
    // The new record gets a second text only when the old one had it; that text is the new name
    // with its case adjusted, while the name itself stays as typed.
    const bool hasText = row->textLength != 0;
    if (hasText) {
      std::vector<WCHAR> fixed(display.begin(), display.end());
      fixed.push_back(0);
      QkExpStorage_FixNameCase(fixed.data());
      display.assign(fixed.data());
    }
    std::vector<BYTE> block = ActRecordWithName(row, name, hasText ? &display : nullptr);
    QkExpPreview_RenamePath(s, oldPath.c_str(), newPath.c_str());
    // Inserting before deleting means a failed insertion leaves the old record in place. With
    // index 5 the new record takes slot 5, the old one moves to 6, and 6 is then removed. From
    // there on row must not be used.
    if (FAILED(QkList_AllocAndInsertItem(s->currentListing, block.data(), block.size(), index, nullptr))) return FALSE;
    QkList_DeleteList(s->currentListing, index + 1, 1, FALSE);
  } else {
    _EXPMSG r{};
    r.code = EXPS_RENAME;
    r.index = index;
    r.rows = s->currentListing;
    r.hwnd = s->hwnd;
    r.first = oldPath.data();
    r.second = newPath.data();
    // Only S_OK counts as renamed; other success codes also leave the old label standing.
    if (QkExplorerEx_Storage(s, &r) != S_OK) return FALSE;
    QkExpPreview_RenamePath(s, oldPath.c_str(), newPath.c_str());
  }
  // Looked up afresh by index, since both branches may have put another record in the slot.
  _exprow* now = ActRecord(s->currentListing, index);
  if (previewed) s->previewRow = now;
  ActText text = now ? ActDisplayText(now) : ActText(info->item.pszText);
  // With hidden extensions a file renamed by the host shows as "take" and not "take.wav"; folders
  // keep their text, as a dot there is part of the name.
  if (byHost && now && !(now->flags & FILE_ATTRIBUTE_DIRECTORY) && QkIsExplorerFileExtHidden()) {
    ActText base, extension;
    ActSplitName(text, &base, &extension);
    text = base;
  }
  ActAfterRename(s, info, oldName, text);
  // The host can ask for the storage to receive the message as well, by setting this code. It goes
  // out last, with the paths still held by oldPath and newPath.
  if (msg.code == EXPRENAME_AGAIN) QkExplorerEx_Storage(s, &msg);
  return TRUE;
}

// The result has the opposite sense to the one at the end of an edit: TRUE forbids editing, FALSE
// lets it start. The preview is stopped in both cases.
LRESULT ActBeginLabelEdit(_expwndstate* s, NMLVDISPINFOW* info) {
  QkExpPreview_StopAny(s, TRUE);
  _exprow* row = ActRowRecord(s, info->item.iItem, nullptr);
  if (row && (row->flags & EXPROW_NORENAME)) return TRUE;
  HWND list = s->panes[EXPPANE_FILELIST];
  if (!QkIsExplorerFileExtHidden() && list) {
    if (HWND edit = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETEDITCONTROL, 0, 0))) {
      WCHAR text[EXPWORKPATHLEN] = {};
      GetWindowTextW(edit, text, EXPWORKPATHLEN);
      ActText name(text);
      size_t dot = name.find_last_of(u'.');
      // Only the base name is selected, so typing replaces it and keeps the extension: for
      // "take.wav" the selection runs from 0 to 4. Without a dot, or with only a leading one, the
      // control's own selection stays.
      if (dot != ActText::npos && dot > 0) SendMessageW(edit, EM_SETSEL, 0, LPARAM(dot));
    }
  }
  return FALSE;
}

}  // namespace

// Builds the texts one after another, each with its terminator, and one more zero at the end. "a"
// and "bc" need 1 + 2 + 3 = 6 units, which is what units receives. The caller owns the block and
// frees it with GlobalFree.
QK_API HGLOBAL QkExpList_MakePathList(const LPCWSTR* paths, INT count, SIZE_T* units) {
  SIZE_T total = 1;
  for (INT i = 0; i < count; ++i) total += SIZE_T(lstrlenW(paths[i])) + 1;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, total * sizeof(WCHAR));
  if (!block) return nullptr;
  auto* out = static_cast<LPWSTR>(GlobalLock(block));
  if (!out) {
    GlobalFree(block);
    return nullptr;
  }
  SIZE_T at = 0;
  for (INT i = 0; i < count; ++i) {
    SIZE_T n = SIZE_T(lstrlenW(paths[i]));
    std::memcpy(out + at, paths[i], n * sizeof(WCHAR));
    at += n + 1;  // the zero-filled block holds the terminators and the final zero
  }
  GlobalUnlock(block);
  if (units) *units = total;
  return block;
}

// A .wav extension, in any case, is dropped before the suffix and others stay: base "take" with
// suffix ".x" gives "take.x" for ".wav" but "take.mp3.x" for ".mp3". Null parts count as empty,
// and the result is cut to size.
QK_API void QkExpList_CompanionText(LPWSTR out, INT size, LPCWSTR base, LPCWSTR extension, LPCWSTR suffix) {
  if (!out || size <= 0) return;
  ActText text(base ? base : u"");
  if (!extension || lstrcmpiW(extension, u".wav") != 0) text += extension ? extension : u"";
  text += suffix ? suffix : u"";
  lstrcpynW(out, text.c_str(), size);
}

// Both label notifications carry an NMLVDISPINFOW that begins with the NMHDR, which makes the cast
// valid. The result must reach the list view unchanged, as it decides whether the edit goes on.
QK_API LRESULT QkExpList_LabelEdit(_expwndstate* state, NMHDR* notify) {
  if (!state || !notify) return FALSE;
  auto* info = reinterpret_cast<NMLVDISPINFOW*>(notify);
  if (notify->code == LVN_BEGINLABELEDITW) return ActBeginLabelEdit(state, info);
  if (notify->code == LVN_ENDLABELEDITW) return ActEndLabelEdit(state, info);
  return FALSE;
}

// Reads the link named by previewPath. 1 means out holds a folder to go to; 0 covers both failure,
// with out possibly empty, and a target that is a file, whose path is then in out.
QK_API INT QkExpList_ResolveShortcut(_expwndstate* state, LPWSTR out, INT size) {
  if (!state || !out || size <= 0) return 0;
  out[0] = 0;
  IShellLinkW* link = nullptr;
  if (FAILED(QkGetShellLink(&link)) || !link) return 0;
  INT answer = 0;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    if (SUCCEEDED(file->Load(state->previewPath, STGM_READ))) {
      bool dropHostList = false;
      if (link->Resolve(ActTree(state), 0) != S_OK) {
        // A link that does not resolve: its own folder.
        lstrcpynW(out, state->previewPath, size);
        // Ends the text at the separator before the file name, so "C:\a\b.lnk" becomes "C:\a". A
        // text with no folder part is left whole.
        if (LPWSTR name = const_cast<LPWSTR>(QkGetFileNamePtrW(out)); name > out) name[-1] = 0;
        dropHostList = true;
        answer = 1;
      } else {
        WCHAR target[MAX_PATH] = {};
        if (FAILED(link->GetPath(target, MAX_PATH, nullptr, SLGP_UNCPRIORITY))) {
          dropHostList = true;
        } else {
          lstrcpynW(out, target, size);
          // A folder: an existing one by its attributes, else a name without an extension.
          const DWORD attributes = GetFileAttributesW(target);
          // For a target that cannot be reached, "D:\takes" is taken for a folder and
          // "D:\takes\a.wav" for a file.
          if (attributes != INVALID_FILE_ATTRIBUTES)
            answer = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
          else
            answer = *QkGetFileNameExtensionPtrW(QkGetFileNamePtrW(target)) ? 0 : 1;
        }
      }
      // During a drag the list is left in place; otherwise it is destroyed and the pointer
      // cleared, so that it cannot be destroyed twice.
      if (dropHostList && state->mouseMode != EXPMOUSE_DRAG) {
        ActDestroyList(state->dragHostItems);
        state->dragHostItems = nullptr;
      }
    }
    file->Release();
  }
  link->Release();
  return answer;
}

// A row of 0 or more opens that row alone; a negative one opens the selection. For a single row
// the order matters: a link to a folder is followed first, then a container is entered, and only
// what remains is offered to the host as a file.
QK_API void QkExpList_Open(_expwndstate* state, INT row) {
  HWND list = state->panes[EXPPANE_FILELIST];
  if (!list) return;
  if (row >= 0) {
    // A shell link to a folder goes to that folder, with the control's style for it.
    if ((GetWindowLongW(state->hwnd, GWL_STYLE) & EXPWS_FOLLOWLINKS) && state->previewPath[0]) {
      WCHAR target[MAX_PATH];
      // Only 1 diverts the call; a link to a file goes on below and is offered like another file.
      if (QkExpList_ResolveShortcut(state, target, MAX_PATH) == 1) {
        QkExpList_GotoTypedPath(state, target, nullptr, 0);
        return;
      }
    }
    INT index = 0;
    _exprow* record = ActRowRecord(state, row, &index);
    if (!record) return;
    if (record->flags & EXPROW_CONTAINER) {
      ActEnterFolder(state, ActName(record));
      return;
    }
    // The flag, set by QkExpList_OpenQueueEntry, spares the running preview for one opening and is
    // cleared as it is used.
    if (QkExplorerEx_IsQueueMode(state) && state->preview->openedByCtrlEnter)
      state->preview->openedByCtrlEnter = 0;  // the queue keeps playing once
    else
      QkExpPreview_StopAny(state, TRUE);
    tQKLIST* files = nullptr;
    if (FAILED(QkList_CreateExZ(&files, sizeof(void*), 1, 16, QKLIST_HEAPITEMS))) return;
    if (!ActAddFileItem(state, files, record, index)) {
      ActDestroyList(files);
      return;
    }
    ActOfferFiles(state, files);
    return;
  }
  tQKLIST* files = nullptr;
  if (FAILED(QkList_CreateExZ(&files, sizeof(void*), 16, 16, QKLIST_HEAPITEMS))) return;
  ActText folder;
  bool anyFolder = false;
  for (INT r : ActSelectedRows(list)) {
    INT index = 0;
    _exprow* record = ActRowRecord(state, r, &index);
    if (!record) continue;
    if (record->flags & EXPROW_CONTAINER) {
      // Each container overwrites the one before, so the last selected is the one entered, and
      // only if no file was collected: folders A and B lead to B, but A, B and a file open just
      // the file.
      folder = ActName(record);
      anyFolder = true;
    } else {
      ActAddFileItem(state, files, record, index);
    }
  }
  if (files->itemCount > 0) {
    QkExpPreview_StopAny(state, TRUE);
    ActOfferFiles(state, files);
    return;
  }
  ActDestroyList(files);
  if (anyFolder) ActEnterFolder(state, folder);
}

QK_API void QkExpList_OpenQueueEntry(_expwndstate* state) {
  if (!QkExplorerEx_IsQueueMode(state)) return;
  _exppreviewitem* current = state->preview->current;
  // Only an entry of the queue is followed; its row may be any row, the first included.
  bool known = false;
  for (INT i = 0; state->previewQueue && i < state->previewQueue->itemCount && !known; ++i)
    known = reinterpret_cast<_exppreviewitem**>(state->previewQueue->items)[i] == current;
  // The current entry is dereferenced only after its address was found in the queue; the test
  // order must stay. Row 0 is valid, a negative index means no row.
  if (!known || !current || current->rowIndex < 0) return;
  // Must be set before the call below, which reads it to decide whether the preview goes on.
  state->preview->openedByCtrlEnter = 1;
  QkExpList_Open(state, current->rowIndex);
}

// Gathers the deletable rows in three matching forms: record copies for the host, record indices
// and a path list for the storage. The host is asked first; unless it answers 3 the storage
// deletes, followed by a tree refresh or a failure notification.
QK_API void QkExpList_DeleteSelection(_expwndstate* state) {
  HWND list = state->panes[EXPPANE_FILELIST];
  std::vector<INT> selected = ActSelectedRows(list);
  if (selected.empty()) return;
  QkExpPreview_StopAny(state, TRUE);
  // Counted before rows marked EXPROW_NODELETE drop out, so the list form can also be used with a
  // single record left.
  const bool several = selected.size() > 1;

  std::vector<ActText> paths;
  tQKLIST* records = nullptr;
  tQKLIST* indices = nullptr;
  if (FAILED(QkList_CreateExZ(&records, sizeof(void*), 16, 16, QKLIST_HEAPITEMS))) return;
  if (FAILED(QkList_CreateExZ(&indices, sizeof(DWORD), 16, 16, QKLIST_ITEMS))) {
    ActDestroyList(records);
    return;
  }
  INT firstIndex = -1;
  for (INT r : selected) {
    INT index = 0;
    _exprow* record = ActRowRecord(state, r, &index);
    if (!record || (record->flags & EXPROW_NODELETE)) continue;
    ActText path = ActResolve(state, index, ActDisplayPath(state, record));
    // The copy carries the resolved path as its name, so the host sees full paths while the
    // listing's own record stays unchanged.
    std::vector<BYTE> copy = ActRecordWithName(record, path, nullptr);
    // A record that cannot be added is skipped before its index and path are stored, so those get
    // no entry without a record.
    if (FAILED(QkList_AllocAndInsertItem(records, copy.data(), copy.size(), records->itemCount, nullptr))) continue;
    DWORD value = DWORD(index);
    QkList_InsertList(indices, indices->itemCount, &value, 1);
    paths.push_back(path);
    if (firstIndex < 0) firstIndex = index;
  }
  if (paths.empty()) {
    ActDestroyList(records);
    // The indices lie inside the list itself, so unlike the records they need no deletion of
    // separate items first.
    QkList_Destroy(indices);
    return;
  }
  // The path list holds every path whole: its size comes from the paths themselves.
  std::vector<LPCWSTR> pointers;
  // The pointers refer into the strings of paths, which must not change until the block is built.
  for (const ActText& p : paths) pointers.push_back(p.c_str());
  HGLOBAL block = QkExpList_MakePathList(pointers.data(), INT(pointers.size()), nullptr);
  if (!block) {
    ActDestroyList(records);
    QkList_Destroy(indices);
    return;
  }
  _expnotify n{};
  // The data has two shapes, told apart by value: 2 for the list of records, 1 for the first
  // record itself.
  n.data = several ? reinterpret_cast<ULONG_PTR>(records) : reinterpret_cast<ULONG_PTR>(
                                                               reinterpret_cast<void**>(records->items)[0]);
  n.value = several ? 2 : 1;
  // Copied before the host sees n, so the failure notification carries the original data even if
  // the host changes the structure.
  _expnotify failed = n;
  LRESULT answer = QkExplorerEx_Notify(state, EXPN_DELETEFOLDER, &n);
  if (answer != 3) {
    _EXPMSG r{};
    r.code = EXPS_DELETE;
    // For several rows the index is -1 and the indices travel in fourth; a single row passes its
    // own index.
    r.index = several ? -1 : firstIndex;
    r.rows = state->currentListing;
    r.hwnd = state->hwnd;
    r.first = GlobalLock(block);
    // The host's answer 2 reaches the storage as a 1 in third; other answers that get here pass 0.
    r.third = answer == 2 ? 1 : 0;
    if (several) r.fourth = reinterpret_cast<ULONG_PTR>(indices);
    HRESULT hr = QkExplorerEx_Storage(state, &r);
    GlobalUnlock(block);
    if (hr != S_OK)
      QkExplorerEx_Notify(state, EXPN_DELETEFAILED, &failed);
    else
      QkExpTree_Refresh(state);
  }
  // Released only after the last notification, because the host is given pointers into records.
  GlobalFree(block);
  ActDestroyList(records);
  QkList_Destroy(indices);
}

// Each row takes up to three storage requests: whether it can be a favourite, its resolved path,
// and the addition. A row that fails one check is skipped and the rest go on.
QK_API void QkExpList_AddToFavorites(_expwndstate* state) {
  HWND list = state->panes[EXPPANE_FILELIST];
  INT added = 0;
  for (INT r : ActSelectedRows(list)) {
    INT index = 0;
    _exprow* record = ActRowRecord(state, r, &index);
    if (!record) continue;
    _EXPMSG q{};
    q.code = EXPS_CANBEFAVORITE;
    q.index = index;
    q.rows = state->currentListing;
    q.hwnd = state->hwnd;
    // Only the low 32 bits of the answer decide, so a value in the upper half alone counts as no.
    if (QkExplorerEx_Storage(state, &q) < 0 || !(q.answer & 0xFFFFFFFFu)) continue;
    ActText path = ActResolve(state, index, ActDisplayPath(state, record));
    WCHAR out[EXPWORKPATHLEN] = {};
    _EXPMSG a{};
    a.code = EXPS_ADDFAVORITE;
    a.index = index;
    a.rows = state->currentListing;
    a.hwnd = state->hwnd;
    a.first = path.data();
    a.second = out;
    if (QkExplorerEx_Storage(state, &a) >= 0) ++added;
  }
  // One refresh after the loop covers all additions, and none is made when nothing was added.
  if (added) QkExpTree_Refresh(state);
}

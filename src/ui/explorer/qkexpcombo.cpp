// The path combo of the explorer (pane 2): a ComboBoxEx with the storage's roots and the chain of
// folders down to the tree's selection, and the typed-path navigation of its edit field.
#include <cstdlib>

#include "base/qkformat.h"
#include "base/qklang.h"
#include "qkkernel_strings.h"
#include "ui/explorer/qkexpwnd.h"
#include "ui/explorer/qkfsstorage.h"

namespace {

// The braces and the exact spelling matter, because these strings are handed on as they stand to
// look up the two nodes' display names.
constexpr LPCWSTR kComboMyComputerClsid = u"{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
constexpr LPCWSTR kComboNetworkClsid = u"{208D2C60-3AEA-1069-A2D7-08002B30309D}";
// Name buffers of exactly this size hold 259 characters and the terminator. The buffers for edited
// text add one unit and so hold 260 characters.
constexpr INT kComboTextLen = 260;
constexpr UINT kComboItemMask =
    CBEIF_TEXT | CBEIF_IMAGE | CBEIF_SELECTEDIMAGE | CBEIF_INDENT | CBEIF_LPARAM | CBEIF_DI_SETITEM;

LPCWSTR ComboText(QKLANGSTRINGID& entry) { return QkGetString(qk::KernelLang(), entry); }

// The display names of the desktop, the computer node and the network node.
void ComboDesktopName(LPWSTR out) {
  // All three name helpers pass EXPPATHLEN as the size, so `out` must have room for that many
  // characters, not just kComboTextLen.
  QkExpStorage_GetSpecialFolderName(CSIDL_DESKTOPDIRECTORY, ComboText(QKLS_EXPS_DESKTOP), out, EXPPATHLEN);
}
void ComboComputerName(LPWSTR out) {
  QkExpStorage_GetClsidName(kComboMyComputerClsid, ComboText(QKLS_EXPS_MYCOMPUTER), out, EXPPATHLEN);
}
void ComboNetworkName(LPWSTR out) {
  QkExpStorage_GetClsidName(kComboNetworkClsid, ComboText(QKLS_EXPS_NETWORK), out, EXPPATHLEN);
}

// Copies the row's name up to its first tab or to 259 characters, whichever comes first. `out`
// must hold kComboTextLen characters and always ends with a terminator.
void ComboCopyName(LPWSTR out, const _exprow* row) {
  INT n = 0;
  for (LPCWSTR p = ExpRow_Name(row); *p && *p != u'\t' && n < kComboTextLen - 1; ++p) out[n++] = *p;
  out[n] = 0;
}

// Index 0 of a child list is its header and not a row, so it is refused along with negative and
// too large indexes. Callers can therefore pass the result of a failed record lookup straight in
// and test for null.
_exprow* ComboRowAt(tQKLIST* list, INT index) {
  if (!list || index < 1 || index >= list->itemCount) return nullptr;
  return reinterpret_cast<_exprow**>(list->items)[index];
}

// A missing combo counts as empty, so the loops built on this count do nothing for it.
INT ComboCount(HWND combo) { return combo ? INT(SendMessageW(combo, CB_GETCOUNT, 0, 0)) : 0; }

// The indent and the name (its heap copy) of item `index`; false when the item has no name.
bool ComboItem(HWND combo, INT index, INT* indent, LPCWSTR* name) {
  // The name comes from the item's lParam and not from its visible text, because QkExpCombo_SetSel
  // may write filter patterns into that text. The pointer still belongs to the item and is valid
  // only until the item is deleted.
  COMBOBOXEXITEMW item{};
  item.mask = CBEIF_INDENT | CBEIF_LPARAM;
  item.iItem = index;
  if (!SendMessageW(combo, CBEM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return false;
  *indent = item.iIndent;
  *name = reinterpret_cast<LPCWSTR>(item.lParam);
  return *name != nullptr;
}

// The item owns a malloc'ed name that the control knows nothing about. Deleting an item by any
// other way than this function would leak it.
void ComboDeleteItem(HWND combo, INT index) {
  COMBOBOXEXITEMW item{};
  item.mask = CBEIF_LPARAM;
  item.iItem = index;
  if (SendMessageW(combo, CBEM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)))
    std::free(reinterpret_cast<void*>(item.lParam));
  SendMessageW(combo, CBEM_DELETEITEM, WPARAM(index), 0);
}

// Deletes the items from `first` on, freeing their name copies.
void ComboDeleteFrom(HWND combo, INT first) {
  // Runs from the end to the front, so that deleting one item does not shift the indexes of those
  // still to be deleted.
  for (INT i = ComboCount(combo) - 1; i >= first; --i) ComboDeleteItem(combo, i);
}

// Gives a record its icons through the storage while they are not known yet.
void ComboFetchIcons(_expwndstate* state, tQKLIST* list, INT index, LPCWSTR displayPath) {
  // An icon number of -1 means not known yet. The storage is asked when either of the two is
  // missing, and a record with both costs no request.
  _exprow* row = ComboRowAt(list, index);
  if (!row || (row->icon != -1 && row->openIcon != -1)) return;
  _EXPMSG r{};
  r.code = EXPS_FETCHICON;
  r.rows = list;
  r.index = index;
  r.first = const_cast<LPWSTR>(displayPath);
  QkExplorerEx_Storage(state, &r);
}

// Lists children into a temporary child list. The storage gets the list without its header, as
// the tree hands over its own lists (a storage may insert at index 0), and the header goes back
// in front afterwards.
HRESULT ComboListInto(_expwndstate* state, _EXPMSG* r, tQKLIST* list) {
  // The header is copied by value because the deletion on the next line removes the stored one. It
  // is put back whatever the storage answered, so that the caller can read rows from index 1 and
  // release the list in the usual way even after a failure.
  const _expchildhdr saved = *QkExpList_ChildHeader(list);
  QkList_DeleteList(list, 0, 1, FALSE);
  r->code = EXPS_LISTCHILDREN;
  r->fourth = reinterpret_cast<ULONG_PTR>(list);
  const HRESULT hr = QkExplorerEx_Storage(state, r);
  QkList_AllocAndInsertItem(list, &saved, sizeof saved, 0, nullptr);
  return hr;
}

// The storage's roots in a temporary child list (records from index 1); null when the storage
// cannot list them.
tQKLIST* ComboListRoots(_expwndstate* state) {
  // The caller owns the returned list and has to give it back with QkExpTree_ReleaseChildList.
  tQKLIST* list = QkExpList_NewChildList(0, 0, 16);
  if (!list) return nullptr;
  WCHAR empty[1] = {0};
  _EXPMSG r{};
  r.first = empty;
  // Only S_OK counts as a listing. Any other code, a success code such as S_FALSE included,
  // releases the list and gives null.
  if (ComboListInto(state, &r, list) != S_OK) {
    QkExpTree_ReleaseChildList(state->storage, list);
    return nullptr;
  }
  return list;
}

// Inserts the record of tree item `item` (display path `path`) at `index`, with its icons.
INT ComboInsertTreeItem(_expwndstate* state, INT index, INT indent, HTREEITEM item, LPCWSTR path) {
  HWND tree = state->panes[EXPPANE_TREE];
  tQKLIST* parentList = nullptr;
  INT recordIndex = QkExpTree_GetItemRecord(tree, item, &parentList);
  _exprow* row = ComboRowAt(parentList, recordIndex);
  if (!row) return -1;
  // The icons are fetched before the insertion because QkExpCombo_InsertItem copies the icon
  // numbers out of the record at that moment.
  ComboFetchIcons(state, parentList, recordIndex, path);
  return QkExpCombo_InsertItem(state->panes[EXPPANE_PATHCOMBO], index, indent, row);
}

// Appends the path components from `pos` on as a chain after item `after`, indents from
// `indent`, walking the tree from `parent`; the index of the last inserted item or -1.
INT ComboInsertChain(_expwndstate* state, LPCWSTR path, INT pos, HTREEITEM parent, INT after, INT indent) {
  // With the path "Desktop\Computer\C:", pos 7, after 0 and indent 1, "Computer" goes in at index
  // 1 with indent 1 and "C:" at index 2 with indent 2, and the result is 2. Each item found
  // becomes the parent for the next component.
  HWND tree = state->panes[EXPPANE_TREE];
  INT last = -1;
  while (path[pos]) {
    if (path[pos] == u'\\') ++pos;
    WCHAR name[EXPPATHLEN];
    QkExpPath_NextComponent(path, &pos, name, EXPPATHLEN);
    HTREEITEM item = name[0] ? QkExpTree_FindChild(tree, parent, name) : nullptr;
    // An empty component or one the tree does not hold ends the walk. The items inserted up to
    // there stay, and `last` points at the deepest of them.
    if (!item) break;
    WCHAR itemPath[EXPPATHLEN];
    QkExpTree_GetItemPath(tree, item, itemPath);
    INT at = ComboInsertTreeItem(state, after + 1, indent++, item, itemPath);
    if (at < 0) break;
    last = after = at;
    parent = item;
  }
  return last;
}

// Whether `path` from `pos` begins with `name` followed by the end, a backslash or a colon; the
// position after the name in *end.
bool ComboNameLeads(LPCWSTR path, INT pos, LPCWSTR name, INT* end) {
  // The name must end where a path component ends: in "Desktop\Computer" at position 0, "Desktop"
  // matches with an end of 7, while "Desk" fails because a "t" follows it. An empty name matches
  // nothing.
  INT n = lstrlenW(name);
  if (n == 0) return false;
  for (INT i = 0; i < n; ++i) {
    WCHAR a = path[pos + i], b = name[i];
    // Stops at the path's terminator, so a name longer than the remaining path is not compared
    // beyond its end.
    if (!a) return false;
    // Both characters are lowered together in one call, which makes the comparison ignore case by
    // the system's rules.
    WCHAR pair[2] = {a, b};
    CharLowerBuffW(pair, 2);
    if (pair[0] != pair[1]) return false;
  }
  WCHAR next = path[pos + n];
  if (next && next != u'\\' && next != u':') return false;
  *end = pos + n;
  return true;
}

// The caption: "Exploring - " and the storage's location text of the folder.
void ComboSetCaptionFor(_expwndstate* state, HTREEITEM item, LPCWSTR displayPath) {
  HWND tree = state->panes[EXPPANE_TREE];
  tQKLIST* parentList = nullptr;
  INT index = QkExpTree_GetItemRecord(tree, item, &parentList);
  WCHAR location[EXPPATHLEN] = {};
  _EXPMSG r{};
  r.code = EXPS_GETLOCATIONTEXT;
  r.rows = parentList;
  r.index = index;
  r.first = const_cast<LPWSTR>(displayPath);
  r.second = location;
  // When the storage reports a failure, the plain display path takes the place of the location
  // text.
  if (QkExplorerEx_Storage(state, &r) < 0) lstrcpynW(location, displayPath, EXPPATHLEN);
  // Guarantees a terminator even if the storage filled the buffer to its last unit.
  location[EXPPATHLEN - 1] = 0;
  WCHAR caption[EXPPATHLEN + 64];
  QkCchPrintF(caption, EXPPATHLEN + 64, nullptr, u"%s%s", ComboText(QKLS_EXPCOMBO_EXPLORING), location);
  QkExplorerEx_SetCaption(state, caption);
}

// Removes a trailing backslash.
void ComboTrimSlash(LPWSTR text) {
  // Removes one backslash at most, so "C:\" becomes "C:" and an empty text stays as it is.
  INT n = lstrlenW(text);
  if (n > 0 && text[n - 1] == u'\\') text[n - 1] = 0;
}

// Cuts the path after its last component; false when it has a single one.
bool ComboCutLast(LPWSTR path) {
  // Remembers the backslash behind each component and cuts at the last one: "A\B\C" becomes "A\B".
  // A path with one component, such as "A", is left unchanged and gives false, which callers take
  // as already being at the top.
  LPWSTR slash = nullptr;
  INT pos = 0;
  while (path[pos]) {
    WCHAR name[EXPPATHLEN];
    QkExpPath_NextComponent(path, &pos, name, EXPPATHLEN);
    if (path[pos] == u'\\') {
      slash = path + pos;
      ++pos;
    }
  }
  if (!slash) return false;
  *slash = 0;
  return true;
}

// The desktop and computer part of a drive path: "<desktop>\<computer>\<text>".
void ComboDrivePath(LPWSTR out, LPCWSTR text) {
  WCHAR desktop[EXPPATHLEN], computer[EXPPATHLEN];
  ComboDesktopName(desktop);
  ComboComputerName(computer);
  QkCchPrintF(out, EXPPATHLEN, nullptr, u"%s\\%s\\%s", desktop, computer, text);
}

// The first character is tested before the second is read, so an empty text is not read past its
// end.
bool ComboIsDrive(LPCWSTR text) { return text[0] && text[1] == u':'; }

// Network place of a typed "\\server\rest" (text after the two backslashes); the tree item or null.
HTREEITEM ComboNavigateNetwork(_expwndstate* state, LPCWSTR serverAndRest, bool select) {
  // Tries up to three places in turn: directly below the network node, below Entire Network by
  // provider and domain, and below Entire Network by workgroup. With `select` false it looks items
  // up in the tree without selecting them, and leaves out the third place.
  WCHAR desktop[EXPPATHLEN], network[EXPPATHLEN], path[EXPPATHLEN];
  ComboDesktopName(desktop);
  ComboNetworkName(network);
  QkCchPrintF(path, EXPPATHLEN, nullptr, u"%s\\%s\\%s", desktop, network, serverAndRest);
  ComboTrimSlash(path);
  // The server right below the network node; probed first, so that a server the storage cannot
  // place leaves the selection where it was.
  if (select) {
    if (QkExpTree_SelectPath(state, path, FALSE, FALSE)) return QkExpTree_SelectPath(state, path, TRUE, TRUE);
  } else if (HTREEITEM item = QkExpTree_FindItemByPath(state->panes[EXPPANE_TREE], TVI_ROOT, path)) {
    return item;
  }
  // The server by its provider and domain below Entire Network.
  WCHAR server[EXPPATHLEN];
  // Splits the text at its first backslash: "srv\share\dir" gives the server "srv" and the rest
  // "\share\dir". The rest keeps its leading backslash, so it can be appended directly.
  INT n = 0;
  while (serverAndRest[n] && serverAndRest[n] != u'\\' && n < EXPPATHLEN - 1) {
    server[n] = serverAndRest[n];
    ++n;
  }
  server[n] = 0;
  LPCWSTR rest = serverAndRest + n;  // from the backslash after the server, or empty
  WCHAR providerDomain[EXPPATHLEN] = {}, entire[EXPPATHLEN] = {};
  _EXPMSG r{};
  r.code = EXPS_FINDSERVERDOMAIN;
  r.first = server;
  r.second = providerDomain;
  // A failed request also discards whatever may have been written to the buffer, so the test
  // further down sees an empty text.
  if (QkExplorerEx_Storage(state, &r) < 0) providerDomain[0] = 0;
  _EXPMSG e{};
  e.code = EXPS_GETENTIRENETWORKPATH;
  e.second = entire;
  bool haveEntire = QkExplorerEx_Storage(state, &e) == S_OK && entire[0];
  // Without a path from the storage, one is put together from the display names. That is good
  // enough for an attempt to select, but a mere lookup gives up in this case.
  if (!haveEntire) QkCchPrintF(entire, EXPPATHLEN, nullptr, u"%s\\%s\\%s", desktop, network,
                               ComboText(QKLS_EXPS_ENTIRENETWORK));
  if (providerDomain[0]) {
    if (!select && !haveEntire) return nullptr;
    QkCchPrintF(path, EXPPATHLEN, nullptr, u"%s\\%s\\%s", entire, providerDomain, serverAndRest);
    ComboTrimSlash(path);
    return select ? QkExpTree_SelectPath(state, path, TRUE, TRUE)
                  : QkExpTree_FindItemByPath(state->panes[EXPPANE_TREE], TVI_ROOT, path);
  }
  // The workgroup attempt refreshes the tree and changes the selection, so a pure lookup ends
  // here.
  if (!select || !haveEntire) return nullptr;
  WCHAR group[EXPPATHLEN] = {}, provider[EXPPATHLEN] = {};
  _EXPMSG g{};
  g.code = EXPS_GETWORKGROUP;
  g.first = server;
  g.second = group;
  if (QkExplorerEx_Storage(state, &g) != S_OK || !group[0]) return nullptr;
  WCHAR domain[EXPPATHLEN];
  INT d = 0;
  // The provider is asked for by the first component of `group` alone, while the path below uses
  // all of `group`. With the group "WG\srv", the provider "P" and the rest "\share", the path is
  // Entire Network's path followed by "\P\WG\srv\share".
  while (group[d] && group[d] != u'\\' && d < EXPPATHLEN - 1) {
    domain[d] = group[d];
    ++d;
  }
  domain[d] = 0;
  _EXPMSG p{};
  p.code = EXPS_FINDDOMAINPROVIDER;
  p.first = domain;
  p.second = provider;
  QkExplorerEx_Storage(state, &p);
  QkExpTree_Refresh(state);
  QkCchPrintF(path, EXPPATHLEN, nullptr, u"%s\\%s\\%s%s", entire, provider, group, rest);
  ComboTrimSlash(path);
  return QkExpTree_SelectPath(state, path, TRUE, TRUE);
}

void ComboTypedWalk(_expwndstate* state, LPWSTR folder);

// Enter in the edit field: the typed text as a folder, optionally with filter patterns.
void ComboTypedPath(_expwndstate* state, LPCWSTR typed) {
  WCHAR text[kComboTextLen + 1];
  lstrcpynW(text, typed, kComboTextLen + 1);
  WCHAR folder[kComboTextLen + 1];
  // Patterns are split off only in root list mode and when there is a list to hold them. Otherwise
  // the whole text is taken as the folder.
  if ((state->flags & EXPF_ROOTLIST) && state->filterPatterns) {
    // The old patterns and the flag go first, so typing a plain folder switches an earlier filter
    // off. QkExpPath_SplitFilter appends to the list and does not clear it itself.
    QkList_DeleteList(state->filterPatterns, 0, state->filterPatterns->itemCount, FALSE);
    state->flags &= ~EXPF_FILTER;
    if (QkExpPath_SplitFilter(text, folder, kComboTextLen + 1, state->filterPatterns) > 0) state->flags |= EXPF_FILTER;
  } else {
    lstrcpynW(folder, text, kComboTextLen + 1);
  }
  // A text made of patterns alone, such as "*.txt", leaves the folder empty. The current folder
  // then stays, and the refresh lists it again under the new filter.
  if (!folder[0]) {
    QkExpTree_Refresh(state);
    return;
  }
  HCURSOR old = SetCursor(LoadCursorW(nullptr, IDC_APPSTARTING));
  state->navFlag = 1;
  // The walk is a function of its own, so its local `quiet` is already destroyed on every exit
  // path when navFlag and the cursor are put back.
  ComboTypedWalk(state, folder);
  state->navFlag = 0;
  SetCursor(old);
}

// The navigation steps of a typed folder part, with the tree's drawing off.
void ComboTypedWalk(_expwndstate* state, LPWSTR folder) {
  // Four forms are told apart in this order: a leading "..", a backslash meaning the current
  // drive, a "\\server" path, and last a drive or a folder relative to the current one.
  ExpRedrawOff quiet(state->panes[EXPPANE_TREE]);
  WCHAR path[EXPPATHLEN];
  if (folder[0] == u'.' && folder[1] == u'.') {
    lstrcpynW(path, state->currentPath, EXPPATHLEN);
    if (!ComboCutLast(path)) {
      QkExpTree_Refresh(state);
    } else {
      // Whatever follows the first backslash is attached to the parent: with "A\B\C" as the
      // current path, "..\Docs" leads to "A\B\Docs".
      for (LPCWSTR p = folder; *p; ++p)
        if (*p == u'\\') {
          INT n = lstrlenW(path);
          lstrcpynW(path + n, p, EXPPATHLEN - n);
          break;
        }
      ComboTrimSlash(path);
      QkExpTree_SelectPath(state, path, TRUE, TRUE);
    }
  } else if (folder[0] == u'\\' && !(folder[1] == u'\\' && folder[2])) {
    // The drive of the current folder: its first three components (root, computer, drive).
    lstrcpynW(path, state->currentPath, EXPPATHLEN);
    // From "Desktop\Computer\C:\Work" the loop stops behind "C:", so the cut leaves
    // "Desktop\Computer\C:", and a typed "\Temp" then gives "Desktop\Computer\C:\Temp". The
    // backslash is stepped over only between the three components, not after the last one. A
    // shorter path is used whole.
    INT pos = 0;
    for (INT k = 0; k < 3 && path[pos]; ++k) {
      WCHAR name[EXPPATHLEN];
      QkExpPath_NextComponent(path, &pos, name, EXPPATHLEN);
      if (k < 2 && path[pos] == u'\\') ++pos;
    }
    path[pos] = 0;
    ComboTrimSlash(path);
    if (lstrlenW(folder) > 1) {
      INT n = lstrlenW(path);
      lstrcpynW(path + n, folder, EXPPATHLEN - n);
    }
    lstrcpynW(state->currentPath, path, EXPPATHLEN);
    QkExpTree_SelectPath(state, path, TRUE, TRUE);
  } else if (folder[0] == u'\\') {
    // The two leading backslashes are dropped, as ComboNavigateNetwork expects the text to begin
    // with the server's name.
    ComboNavigateNetwork(state, folder + 2, true);
  } else {
    ComboTrimSlash(folder);
    bool refresh = false;
    if (ComboIsDrive(folder)) {
      ComboDrivePath(path, folder);
      // A typed drive path that equals the current folder is refreshed instead of selected again.
      refresh = lstrcmpiW(path, state->currentPath) == 0;
    } else {
      QkCchPrintF(path, EXPPATHLEN, nullptr, u"%s\\%s", state->currentPath, folder);
    }
    // A refresh also follows when the path cannot be selected. The order of the test matters:
    // SelectPath is not called when a refresh is already decided.
    if (refresh || !QkExpTree_SelectPath(state, path, TRUE, TRUE)) QkExpTree_Refresh(state);
  }
}

// CBN_SELCHANGE: the path of the chosen item from the items of smaller indent before it.
void ComboSelChange(_expwndstate* state, HWND combo) {
  // Walks upwards and takes the nearest earlier item of each smaller indent as the parent. With
  // "Desktop" at 0, "Computer" at 1, and "C:" and "D:" at 2, choosing "D:" skips "C:", then joins
  // "Computer" and "Desktop" into "Desktop\Computer\D:".
  INT sel = INT(SendMessageW(combo, CB_GETCURSEL, 0, 0));
  INT indent = 0;
  LPCWSTR name = nullptr;
  if (sel < 0 || !ComboItem(combo, sel, &indent, &name)) return;
  WCHAR path[EXPPATHLEN];
  lstrcpynW(path, name, EXPPATHLEN);
  INT want = indent - 1;
  for (INT i = sel - 1; i >= 0 && want >= 0; --i) {
    INT ind = 0;
    LPCWSTR n = nullptr;
    if (!ComboItem(combo, i, &ind, &n) || ind != want) continue;
    // The joined text needs its own buffer because `path` is an input of the same print call.
    WCHAR joined[EXPPATHLEN];
    QkCchPrintF(joined, EXPPATHLEN, nullptr, u"%s\\%s", n, path);
    lstrcpynW(path, joined, EXPPATHLEN);
    --want;
  }
  ExpRedrawOff quiet(state->panes[EXPPANE_TREE]);
  QkExpTree_SelectPath(state, path, TRUE, FALSE);
}

LRESULT ComboOnCommand(_expwndstate* state, HWND combo, WPARAM wParam, LPARAM lParam) {
  UINT code = HIWORD(wParam);
  state->comboLastCode = code;
  switch (code) {
    case CBN_SELENDCANCEL:
      // A cancelled drop-down must not navigate. The mark makes the next CBN_SELCHANGE do nothing
      // and is used up by it, and the end of an edit clears it as well.
      state->comboIgnore = TRUE;
      return 0;
    case CBN_CLOSEUP:
    case CBN_SELENDOK: {
      INT sel = INT(SendMessageW(combo, CB_GETCURSEL, 0, 0));
      // Without a selected item the combo goes back to the last valid one. Otherwise the present
      // selection becomes the new one to return to.
      if (sel == -1) {
        SendMessageW(combo, CB_SETCURSEL, WPARAM(state->comboLastValid), 0);
        PostMessageW(state->hwnd, EXPM_SETCOMBOSEL, WPARAM(-1), 0);
      } else {
        state->comboLastValid = sel;
      }
      return 0;
    }
    case CBN_SELCHANGE:
      if (state->comboIgnore) {
        state->comboIgnore = FALSE;
        return 0;
      }
      ComboSelChange(state, combo);
      return 0;
  }
  return DefWindowProcW(state->hwnd, WM_COMMAND, wParam, lParam);
}

}  // namespace

// Returns the index the item really got, or -1 with nothing kept. The row is only read: its name
// is copied, so the caller may release the list right afterwards.
QK_API INT QkExpCombo_InsertItem(HWND combo, INT index, INT indent, const _exprow* row) {
  if (!combo || !row) return -1;
  WCHAR name[kComboTextLen];
  ComboCopyName(name, row);
  INT n = lstrlenW(name);
  // This copy of the bare name goes into lParam and is what the path functions read later.
  // ComboDeleteItem frees it.
  auto* copy = static_cast<LPWSTR>(std::malloc(sizeof(WCHAR) * (n + 1)));
  if (!copy) return -1;
  lstrcpynW(copy, name, n + 1);
  COMBOBOXEXITEMW item{};
  item.mask = kComboItemMask;
  item.iItem = index;
  item.pszText = name;
  item.iImage = row->icon;
  item.iSelectedImage = row->openIcon;
  item.iIndent = indent;
  item.lParam = reinterpret_cast<LPARAM>(copy);
  INT before = ComboCount(combo);
  INT at = INT(SendMessageW(combo, CBEM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  // The name copy belongs to the item only when the combo really holds one more.
  if (at < 0 || ComboCount(combo) != before + 1) {
    std::free(copy);
    return -1;
  }
  return at;
}

// Without EXPF_ROOTLIST only item 0 is kept and the rest goes. With the flag everything is
// rebuilt: the storage's roots at indent 0 and, if any root has subfolders, the containers of the
// first root at indent 1 below it.
QK_API void QkExpCombo_ResetRoots(_expwndstate* state) {
  HWND combo = state->panes[EXPPANE_PATHCOMBO];
  if (!combo) return;
  if (!(state->flags & EXPF_ROOTLIST)) {
    ComboDeleteFrom(combo, 1);
    return;
  }
  ComboDeleteFrom(combo, 0);
  tQKLIST* roots = ComboListRoots(state);
  if (!roots) return;
  bool deeper = false;
  for (INT i = 1; i < roots->itemCount; ++i) {
    _exprow* row = ComboRowAt(roots, i);
    if (row->flags & EXPROW_HASSUBCONTAINERS) deeper = true;
    QkExpCombo_InsertItem(combo, ComboCount(combo), 0, row);
  }
  QkExpTree_ReleaseChildList(state->storage, roots);
  if (!deeper || ComboCount(combo) < 1) return;
  INT indent = 0;
  LPCWSTR first = nullptr;
  if (!ComboItem(combo, 0, &indent, &first)) return;
  WCHAR firstName[kComboTextLen];
  // Works on a private copy of the name, since `first` points into memory owned by item 0 and the
  // request takes a writable string.
  lstrcpynW(firstName, first, kComboTextLen);
  HWND tree = state->panes[EXPPANE_TREE];
  tQKLIST* children = QkExpList_NewChildList(1, 0, 16);
  if (!children) return;
  _EXPMSG r{};
  // The request describes the first root by its record, index 1 in the tree's own root list, along
  // with its name. Without a tree the storage gets the name and no list.
  r.index = 1;
  r.rows = tree ? QkExpTree_GetChildList(tree, TVI_ROOT) : nullptr;
  r.first = firstName;
  if (ComboListInto(state, &r, children) == S_OK) {
    // `at` is the last filled position. Children go in directly behind item 0, so any further
    // roots move down and stay behind them.
    INT at = 0;
    for (INT i = 1; i < children->itemCount; ++i) {
      _exprow* row = ComboRowAt(children, i);
      if (!(row->flags & EXPROW_CONTAINER)) continue;
      if (tree && (row->icon == -1 || row->openIcon == -1)) {
        // The icons of the same folder in the tree, when it is there.
        WCHAR name[kComboTextLen], path[EXPPATHLEN];
        ComboCopyName(name, row);
        QkCchPrintF(path, EXPPATHLEN, nullptr, u"%s\\%s", firstName, name);
        if (HTREEITEM item = QkExpTree_FindItemByPath(tree, TVI_ROOT, path)) {
          tQKLIST* parentList = nullptr;
          INT index = QkExpTree_GetItemRecord(tree, item, &parentList);
          ComboFetchIcons(state, parentList, index, path);
          if (_exprow* treeRow = ComboRowAt(parentList, index)) {
            // The tree's icons are copied into the temporary row because the insertion below takes
            // them from there.
            row->icon = treeRow->icon;
            row->openIcon = treeRow->openIcon;
          }
        }
      }
      INT got = QkExpCombo_InsertItem(combo, at + 1, 1, row);
      // A failed insertion does not advance the position, so the next child takes that place.
      if (got >= 0) at = got;
    }
  }
  QkExpTree_ReleaseChildList(state->storage, children);
}

QK_API void QkExpCombo_ShowPath(_expwndstate* state, HTREEITEM item) {
  HWND combo = state->panes[EXPPANE_PATHCOMBO], tree = state->panes[EXPPANE_TREE];
  if (!combo || !tree || !item) return;
  // The reset comes first so that the chain of the previously shown folder is gone before the new
  // one is added.
  QkExpCombo_ResetRoots(state);
  WCHAR path[EXPPATHLEN];
  QkExpTree_GetItemPath(tree, item, path);
  INT pos = 0;
  WCHAR name[EXPPATHLEN];
  QkExpPath_NextComponent(path, &pos, name, EXPPATHLEN);
  INT indent = 0;
  LPCWSTR first = nullptr;
  INT last = -1;
  // If item 0 is already the path's first component, it is kept and the chain starts below it at
  // indent 1. Otherwise the combo is emptied and the whole path is inserted from the tree's root.
  if (ComboCount(combo) > 0 && ComboItem(combo, 0, &indent, &first) && lstrcmpiW(first, name) == 0) {
    if (!path[pos]) {
      SendMessageW(combo, CB_SETCURSEL, 0, 0);
      state->comboLastValid = 0;
      return;
    }
    HTREEITEM root = QkExpTree_FindChild(tree, TVI_ROOT, name);
    last = ComboInsertChain(state, path, pos, root, 0, 1);
  } else {
    ComboDeleteFrom(combo, 0);
    last = ComboInsertChain(state, path, 0, TVI_ROOT, -1, 0);
  }
  // The message is posted, so the selection is made after this call has returned, while the
  // single-component case above selects at once.
  if (last >= 0) PostMessageW(state->hwnd, EXPM_SETCOMBOSEL, WPARAM(last), 0);
}

QK_API void QkExpCombo_ShowPathRootList(_expwndstate* state, HTREEITEM item) {
  HWND combo = state->panes[EXPPANE_PATHCOMBO], tree = state->panes[EXPPANE_TREE];
  if (!combo || !tree || !item) return;
  QkExpCombo_ResetRoots(state);
  WCHAR path[EXPPATHLEN];
  QkExpTree_GetItemPath(tree, item, path);
  // Match the items against the path depth by depth.
  INT depth = 0, pos = 0, lastMatch = -1, matchPos = 0;
  HTREEITEM treeAt = TVI_ROOT;
  bool complete = false;
  INT count = ComboCount(combo);
  for (INT i = 0; i < count && !complete; ++i) {
    INT indent = 0;
    LPCWSTR name = nullptr;
    if (!ComboItem(combo, i, &indent, &name)) return;
    // A smaller indent means the matched item's children are over, so no later item can continue
    // the path. Deeper items belong to a sibling that did not match and are skipped.
    if (indent < depth) break;
    if (indent > depth) continue;
    INT end = 0;
    if (!ComboNameLeads(path, pos, name, &end)) continue;
    lastMatch = i;
    if (!path[end]) {
      complete = true;
      break;
    }
    treeAt = QkExpTree_FindChild(tree, treeAt, name);
    // Steps over the separator behind the name, so that the next comparison begins at a
    // component's first character.
    pos = matchPos = end + 1;
    ++depth;
    if (!treeAt) break;
  }
  if (complete) {
    QkExpCombo_SetSel(state, lastMatch);
  } else if (treeAt) {
    // If no item matched, the values are still 0, TVI_ROOT, -1 and 0, so the whole path is
    // inserted at the front of the combo. When the tree lost track of the matched item, nothing is
    // inserted.
    INT last = ComboInsertChain(state, path, matchPos, treeAt, lastMatch, depth);
    if (last >= 0) PostMessageW(state->hwnd, EXPM_SETCOMBOSEL, WPARAM(last), 0);
  }
  ComboSetCaptionFor(state, item, path);
}

QK_API void QkExpCombo_SetSel(_expwndstate* state, INT index) {
  HWND combo = state->panes[EXPPANE_PATHCOMBO];
  if (!combo || index < 0) return;
  WCHAR text[kComboTextLen + 1] = {};
  COMBOBOXEXITEMW item{};
  item.mask = CBEIF_TEXT;
  item.iItem = index;
  item.pszText = text;
  item.cchTextMax = kComboTextLen;
  if (!SendMessageW(combo, CBEM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return;
  tQKLIST* patterns = state->filterPatterns;
  if ((state->flags & EXPF_FILTER) && patterns && patterns->itemCount > 0) {
    INT n = lstrlenW(text);
    // The limit of 259 leaves room for the terminator; patterns that do not fit are cut. For
    // "Work" with the patterns "*.txt" and "*.doc" the text becomes "Work\*.txt;*.doc".
    for (INT i = 0; i < patterns->itemCount && n < kComboTextLen - 1; ++i) {
      auto pattern = reinterpret_cast<LPCWSTR*>(patterns->items)[i];
      if (!pattern) continue;
      text[n++] = i == 0 ? u'\\' : u';';
      for (LPCWSTR p = pattern; *p && n < kComboTextLen - 1; ++p) text[n++] = *p;
    }
    text[n] = 0;
  }
  item.mask = CBEIF_TEXT;
  item.pszText = text;
  // The text is set before the selection, because CB_SETCURSEL fills the edit field from the item.
  // That message sends no CBN_SELCHANGE, so this does not start another navigation.
  SendMessageW(combo, CBEM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
  SendMessageW(combo, CB_SETCURSEL, WPARAM(index), 0);
  state->comboLastValid = index;
}

// Returns the number of patterns added. For "C:\Work\*.TXT;*.doc" the first wildcard is at 8 and
// the last separator before it at 7, which gives the folder "C:\Work", the patterns "*.txt" and
// "*.doc" and the result 2.
QK_API INT QkExpPath_SplitFilter(LPCWSTR text, LPWSTR folder, INT size, tQKLIST* patterns) {
  if (!text || !folder || size < 1) return 0;
  INT wild = -1, lastSep = -1;
  for (INT i = 0; text[i]; ++i) {
    WCHAR c = text[i];
    // The scan ends at the first of these characters, so a separator behind it does not move the
    // split. A semicolon counts too, which makes a plain list of names a list of patterns.
    if (c == u'*' || c == u'?' || c == u';') {
      wild = i;
      break;
    }
    if (c == u':' || c == u'\\') lastSep = i;
  }
  if (wild < 0 || !patterns) {
    lstrcpynW(folder, text, size);
    return 0;
  }
  // With no separator before the wildcard the folder becomes empty, and the whole text is read as
  // patterns.
  INT n = lastSep < 0 ? 0 : lastSep;
  if (n > size - 1) n = size - 1;
  for (INT i = 0; i < n; ++i) folder[i] = text[i];
  folder[n] = 0;
  // A drive letter keeps its colon: "C:" names the drive, "C" would be relative.
  if (lastSep >= 0 && text[lastSep] == u':' && n + 1 < size) {
    folder[n] = u':';
    folder[n + 1] = 0;
  }
  INT found = 0;
  LPCWSTR piece = text + lastSep + 1;
  while (*piece) {
    WCHAR buf[kComboTextLen + 1];
    INT k = 0;
    // `k` counts the full length of the piece even beyond the buffer, so an overlong pattern is
    // cut to 260 characters but still skipped completely.
    while (piece[k] && piece[k] != u';') {
      if (k < kComboTextLen) buf[k] = piece[k];
      ++k;
    }
    INT len = k < kComboTextLen ? k : kComboTextLen;
    buf[len] = 0;
    // Empty pieces, as in "*.txt;;*.doc", add nothing. The others are stored in lower case and in
    // the order typed.
    if (len > 0) {
      CharLowerBuffW(buf, DWORD(len));
      if (SUCCEEDED(QkList_AllocAndInsertItem(patterns, buf, sizeof(WCHAR) * (len + 1), patterns->itemCount,
                                              nullptr)))
        ++found;
    }
    piece += k;
    if (*piece == u';') ++piece;
  }
  return found;
}

QK_API void QkExplorerEx_SetCaption(_expwndstate* state, LPCWSTR text) {
  SetWindowTextW(state->hwnd, text);
  _expnotify n{};
  // The notification carries the caller's own pointer, which for ComboSetCaptionFor is a stack
  // buffer. A receiver that wants the text later has to copy it.
  n.data = reinterpret_cast<ULONG_PTR>(text);
  QkExplorerEx_Notify(state, EXPN_CAPTION, &n);
}

QK_API void QkExpList_GotoTypedPath(_expwndstate* state, LPCWSTR typed, LPWSTR out, INT size) {
  // Cleared before the argument checks, so the caller gets an empty string even when nothing is
  // done.
  if (out && size > 0) out[0] = 0;
  if (!state || !typed) return;
  ComboTypedPath(state, typed);
  // Reports the folder that is current after the attempt, which need not be the typed one.
  if (out && size > 0) lstrcpynW(out, state->currentPath, size);
}

// Turns a path into a tree item without selecting it. Null does not always mean that the path is
// unknown: ".." at the top and the drive path already shown refresh the tree and give null as
// well.
QK_API HTREEITEM QkExpCombo_ResolvePath(_expwndstate* state, LPCWSTR path) {
  HWND tree = state->panes[EXPPANE_TREE];
  if (!tree || !path || !path[0]) return nullptr;
  if (path[0] == u'\\') {
    // A single leading backslash and a bare "\\" are refused here, although ComboTypedWalk takes
    // them as the current drive.
    if (path[1] != u'\\' || !path[2]) return nullptr;
    return ComboNavigateNetwork(state, path + 2, false);
  }
  WCHAR copy[EXPPATHLEN], full[EXPPATHLEN];
  lstrcpynW(copy, path, EXPPATHLEN);
  if (lstrcmpW(copy, u"..") == 0) {
    lstrcpynW(full, state->currentPath, EXPPATHLEN);
    if (!ComboCutLast(full)) {
      QkExpTree_Refresh(state);
      return nullptr;
    }
    return QkExpTree_FindItemByPath(tree, TVI_ROOT, full);
  }
  ComboTrimSlash(copy);
  if (ComboIsDrive(copy)) {
    ComboDrivePath(full, copy);
    if (lstrcmpiW(full, state->currentPath) == 0) {
      QkExpTree_Refresh(state);
      return nullptr;
    }
    return QkExpTree_FindItemByPath(tree, TVI_ROOT, full);
  }
  // Relative to the current folder; a full display path of the tree is taken as well.
  QkCchPrintF(full, EXPPATHLEN, nullptr, u"%s\\%s", state->currentPath, copy);
  // The relative attempt is skipped while there is no current path, as the joined text would begin
  // with a backslash.
  if (HTREEITEM item = state->currentPath[0] ? QkExpTree_FindItemByPath(tree, TVI_ROOT, full) : nullptr)
    return item;
  return QkExpTree_FindItemByPath(tree, TVI_ROOT, copy);
}

// Creates the combo at the first call and afterwards only shows or hides it, so it can be called
// again whenever EXPF_NAVBAND changes.
QK_API HWND QkExpCombo_Make(_expwndstate* state, INT pane) {
  const bool visible = (state->flags & EXPF_NAVBAND) != 0;
  HWND combo = state->panes[pane];
  if (combo) {
    ShowWindow(combo, visible ? SW_SHOWNA : SW_HIDE);
  } else {
    DWORD style = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_TABSTOP | CBS_DROPDOWN | CBS_AUTOHSCROLL |
                  (visible ? WS_VISIBLE : 0);
    // The height of 230 covers the opened list. The height of the closed control is measured from
    // the window once it exists.
    combo = CreateWindowExW(0, WC_COMBOBOXEXW, u"", style, 0, 0, 0, 230, state->hwnd,
                            reinterpret_cast<HMENU>(UINT_PTR(pane)), state->instance, nullptr);
    state->panes[pane] = combo;
    if (!combo) return nullptr;
    state->comboEdit = reinterpret_cast<HWND>(SendMessageW(combo, CBEM_GETEDITCONTROL, 0, 0));
    RECT rc{};
    GetWindowRect(combo, &rc);
    state->comboHeight = rc.bottom - rc.top;
  }
  // A hidden combo takes up no band height, but comboHeight keeps the measured value for when it
  // is shown again.
  state->bandHeight = visible ? state->comboHeight : 0;
  // Sent at every call, so an existing combo also picks up a changed smallIcons list.
  SendMessageW(combo, CBEM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(state->smallIcons));
  return combo;
}

QK_API LRESULT QkExpCombo_PaneProc(_expwndstate* state, HWND pane, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      const bool visible = (state->flags & EXPF_NAVBAND) != 0;
      HWND combo = QkExpCombo_Make(state, EXPPANE_PATHCOMBO);
      if (!combo) return 0;
      // The name copies are freed before CB_RESETCONTENT, which would drop the items without
      // releasing them.
      ComboDeleteFrom(combo, 0);
      SendMessageW(combo, CB_RESETCONTENT, 0, 0);
      if (visible) {
        if (tQKLIST* roots = ComboListRoots(state)) {
          for (INT i = 1; i < roots->itemCount; ++i)
            QkExpCombo_InsertItem(combo, ComboCount(combo), 0, ComboRowAt(roots, i));
          QkExpTree_ReleaseChildList(state->storage, roots);
        }
      }
      return 0;
    }
    case WM_DESTROY:
      // The items go while the window still exists, since their name copies can be reached only
      // through it.
      if (HWND combo = state->panes[EXPPANE_PATHCOMBO]) ComboDeleteFrom(combo, 0);
      // Compared before comboEdit is cleared, so focusPane does not keep the handle of a destroyed
      // edit field.
      if (state->comboEdit && state->focusPane == state->comboEdit) state->focusPane = nullptr;
      state->comboEdit = nullptr;
      QkExplorerEx_DestroyPaneWindow(state, EXPPANE_PATHCOMBO);
      return 0;
    case WM_SIZE: {
      // Here wParam carries a pointer to four INTs that receive left, top, width and height. The
      // result is 1 when the combo's present place differs from them and 0 when it already fits.
      // With toolbarX 200 the width is 198.
      auto* slot = reinterpret_cast<INT*>(wParam);
      INT cx = state->toolbarX - 2;
      if (cx < 0) cx = 0;
      slot[0] = 0;
      slot[1] = 0;
      slot[2] = cx;
      slot[3] = state->bandHeight;
      HWND combo = state->panes[EXPPANE_PATHCOMBO];
      if (!combo) return 0;
      RECT rc{};
      GetWindowRect(combo, &rc);
      // GetWindowRect gives screen coordinates, so both corners are mapped to the main window
      // before they are compared with the wanted place.
      MapWindowPoints(nullptr, state->hwnd, reinterpret_cast<POINT*>(&rc), 2);
      return (rc.left == 0 && rc.top == 0 && rc.right - rc.left == cx && rc.bottom - rc.top == state->bandHeight) ? 0
                                                                                                                 : 1;
    }
    case WM_NOTIFY: {
      auto* nm = reinterpret_cast<NMHDR*>(lParam);
      if (nm->code == CBEN_ENDEDITW) {
        auto* end = reinterpret_cast<NMCBEENDEDITW*>(lParam);
        state->focusPane = state->panes[EXPPANE_PATHCOMBO];
        state->navFlag = 1;
        // Drops a mark left by a cancelled list, so that the next real selection change is not
        // swallowed.
        state->comboIgnore = FALSE;
        // Only Enter navigates. Leaving the field in another way, such as by losing the focus,
        // goes to the default handling.
        if (end->iWhy == CBENF_RETURN) {
          // The record's text need not end within its 260 units.
          WCHAR typed[kComboTextLen + 1];
          INT n = 0;
          for (; n < kComboTextLen && end->szText[n]; ++n) typed[n] = end->szText[n];
          typed[n] = 0;
          ComboTypedPath(state, typed);
          return 0;
        }
        return DefWindowProcW(state->hwnd, WM_NOTIFY, wParam, lParam);
      }
      if (nm->code == CBEN_BEGINEDIT) {
        _expnotify n{};
        QkExplorerEx_Notify(state, EXPN_SETFOCUS, &n);
        QkExplorerEx_UpdateToolbarStates(state);
        return 0;
      }
      return DefWindowProcW(state->hwnd, WM_NOTIFY, wParam, lParam);
    }
    case WM_COMMAND:
      return ComboOnCommand(state, pane ? pane : state->panes[EXPPANE_PATHCOMBO], wParam, lParam);
  }
  return 0;
}

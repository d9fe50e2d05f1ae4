// The folder browser: a "#32770" dialog with a title, a status text, an optional edit box and a
// folder tree (id 100) inside a child window of id 0, which receives the tree's notifications and
// passes the selection on to the dialog.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files/winfile.h"
#include "platform/shell/winshell.h"
#include "platform/text/wintext.h"
#include "platform/ui/comdlg/comdlg_internal.h"

namespace {

constexpr LPCWSTR kTreeClass = u"QkFolderTree";
constexpr LPCWSTR kHostClass = u"QkFolderTreeHost";

// Holds a raw list pointer with no destructor of its own; the Browser that holds the vector frees
// it, so a copied Item would share ownership.
struct Item {
  PIDLIST_ABSOLUTE pidl = nullptr;
  std::u16string text;
};

// State of one modal run, living on the stack of SHBrowseForFolderW. The dialog, host and tree
// each keep a pointer to it in their window data. Items are only appended, never removed, so an
// index stays valid for the whole run. The destructor frees the items' lists but not result, which
// goes to the caller.
struct Browser {
  BROWSEINFOW* bi = nullptr;
  HWND dlg = nullptr, host = nullptr, tree = nullptr;
  std::vector<Item> items;
  // Index into items, or -1 when nothing is selected.
  int sel = -1;
  PIDLIST_ABSOLUTE result = nullptr;
  ~Browser() {
    for (Item& i : items) ILFree(i.pidl);
  }
};

// Handles are indexes plus one, so item 0 becomes handle 1 and can't be confused with the null
// handle.
HTREEITEM HandleOf(int index) { return index < 0 ? nullptr : reinterpret_cast<HTREEITEM>(uintptr_t(index) + 1); }
// Inverse of HandleOf with a range check: with three items, handles 1 to 3 give 0 to 2, while null
// or 4 gives -1.
int IndexOf(const Browser* b, HTREEITEM h) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(h);
  return v >= 1 && v <= b->items.size() ? int(v - 1) : -1;
}

// An empty string stands for "no file system path", whether the list is null or names a virtual
// folder.
std::u16string PathOf(PCIDLIST_ABSOLUTE pidl) {
  WCHAR p[MAX_PATH];
  return pidl && SHGetPathFromIDListW(pidl, p) ? std::u16string(p) : std::u16string();
}

// Last component of a path. "C:\Work\" is trimmed to "C:\Work" and gives "Work"; a drive root such
// as "C:\" has three characters and is returned whole.
std::u16string NameOf(const std::u16string& path) {
  std::u16string p = path;
  while (p.size() > 3 && p.back() == u'\\') p.pop_back();
  const size_t k = p.find_last_of(u"\\/");
  return k == std::u16string::npos || p.size() <= 3 ? p : p.substr(k + 1);
}

// Without a callback the answer is 0, which OnBrowseOk reads as leave to close after a failed
// validation.
int CallBack(Browser* b, UINT msg, LPARAM lp) {
  return b->bi->lpfn ? b->bi->lpfn(b->dlg, msg, lp, b->bi->lParam) : 0;
}

// The item of a list (an equal one, or a new one), or -1.
int ItemFor(Browser* b, PCIDLIST_ABSOLUTE pidl) {
  if (!pidl) return -1;
  const UINT n = ILGetSize(pidl);
  const std::u16string path = PathOf(pidl);
  for (size_t i = 0; i < b->items.size(); ++i) {
    const Item& it = b->items[i];
    // Comparing sizes first keeps memcmp inside both lists.
    if (ILGetSize(it.pidl) == n && std::memcmp(it.pidl, pidl, n) == 0) return int(i);
    // Two different lists can name the same folder, so equal paths, ignoring case, also count as a
    // match and avoid a duplicate item.
    if (!path.empty() && lstrcmpiW(PathOf(it.pidl).c_str(), path.c_str()) == 0) return int(i);
  }
  Item it;
  // Stores a clone, so the caller keeps ownership of the list it passed in.
  it.pidl = ILClone(pidl);
  if (!it.pidl) return -1;
  it.text = QkPlat_IsComputerIDList(pidl) ? u"Computer" : (path.empty() ? u"Desktop" : NameOf(path));
  b->items.push_back(std::move(it));
  return int(b->items.size() - 1);
}

Browser* TreeOwner(HWND tree) { return reinterpret_cast<Browser*>(GetWindowLongPtrW(tree, GWLP_USERDATA)); }

LRESULT CALLBACK TreeProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Browser* b = TreeOwner(h);
  switch (msg) {
    case TVM_GETNEXTITEM:
      if (!b) return 0;
      if (wp == TVGN_CARET) return reinterpret_cast<LRESULT>(HandleOf(b->sel));
      if (wp == TVGN_ROOT) return reinterpret_cast<LRESULT>(HandleOf(b->items.empty() ? -1 : 0));
      return 0;
    case TVM_SELECTITEM: {
      if (!b || wp != TVGN_CARET) return FALSE;
      const HTREEITEM item = reinterpret_cast<HTREEITEM>(lp);
      const int i = IndexOf(b, item);
      // A null item is allowed and clears the selection, since i is then -1; a non-null handle
      // that matches no item is refused.
      if (item && i < 0) return FALSE;
      NMTREEVIEWW n{};
      n.hdr.hwndFrom = h;
      n.hdr.idFrom = UINT_PTR(GetDlgCtrlID(h));
      n.hdr.code = TVN_SELCHANGEDW;
      n.action = TVC_UNKNOWN;
      n.itemOld.hItem = HandleOf(b->sel);
      n.itemNew.mask = TVIF_HANDLE | TVIF_PARAM;
      n.itemNew.hItem = item;
      n.itemNew.lParam = item ? reinterpret_cast<LPARAM>(b->items[size_t(i)].pidl) : 0;
      // Set after itemOld was read and before the notification goes out, so a callback that asks
      // for the caret already sees the new item.
      b->sel = i;
      InvalidateRect(h, nullptr, TRUE);
      // Goes to the host, which forwards it to the dialog. The send is synchronous, so the
      // structure can live on the stack.
      SendMessageW(GetParent(h), WM_NOTIFY, n.hdr.idFrom, reinterpret_cast<LPARAM>(&n));
      return TRUE;
    }
    case TVM_GETITEMW: {
      auto* it = reinterpret_cast<TVITEMW*>(lp);
      const int i = b && it ? IndexOf(b, it->hItem) : -1;
      if (i < 0) return FALSE;
      if ((it->mask & TVIF_TEXT) && it->pszText && it->cchTextMax > 0)
        lstrcpynW(it->pszText, b->items[size_t(i)].text.c_str(), it->cchTextMax);
      // Hands out the item's own list, not a copy: the receiver must not free it, and a later
      // rename replaces it.
      if (it->mask & TVIF_PARAM) it->lParam = reinterpret_cast<LPARAM>(b->items[size_t(i)].pidl);
      return TRUE;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      // Only the selected item's text is drawn. BeginPaint and EndPaint run even with no
      // selection, because they validate the window and stop further paint messages.
      if (b && b->sel >= 0) {
        RECT r;
        GetClientRect(h, &r);
        r.left += 4;
        DrawTextW(dc, b->items[size_t(b->sel)].text.c_str(), -1, &r, DT_SINGLELINE | DT_NOPREFIX);
      }
      EndPaint(h, &ps);
      return 0;
    }
    default:
      return DefWindowProcW(h, msg, wp, lp);
  }
}

// The tree's parent: renames folders when a label edit ends, passes selections to the dialog.
LRESULT CALLBACK HostProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NOTIFY) {
    auto* hdr = reinterpret_cast<NMHDR*>(lp);
    Browser* b = reinterpret_cast<Browser*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (b && hdr && hdr->code == TVN_ENDLABELEDITW) {
      auto* d = reinterpret_cast<NMTVDISPINFOW*>(lp);
      const int i = IndexOf(b, d->item.hItem);
      // Null text means the label edit was cancelled.
      if (i < 0 || !d->item.pszText || !*d->item.pszText) return FALSE;
      const std::u16string name = d->item.pszText;
      // Windows forbids these characters in names, and a separator would turn the rename into a
      // move to another folder.
      if (name.find_first_of(u"\\/:*?\"<>|") != std::u16string::npos) return FALSE;
      const std::u16string from = PathOf(b->items[size_t(i)].pidl);
      if (from.empty()) return FALSE;
      std::u16string to = from;
      while (to.size() > 3 && to.back() == u'\\') to.pop_back();
      // Keeps everything up to the last backslash: "C:\Work\Old" with the name "New" becomes
      // "C:\Work\New".
      to = to.substr(0, to.find_last_of(u'\\') + 1) + name;
      // With no flags the move fails if the target already exists, and the item is left as it was.
      if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return FALSE;
      PIDLIST_ABSOLUTE renamed = ILCreateFromPathW(to.c_str());
      if (!renamed) return FALSE;
      // The item keeps its index, so its tree handle survives the rename, but list pointers handed
      // out earlier are now dangling.
      ILFree(b->items[size_t(i)].pidl);
      b->items[size_t(i)].pidl = renamed;
      b->items[size_t(i)].text = name;
      return TRUE;
    }
    return SendMessageW(GetParent(h), WM_NOTIFY, wp, lp);
  }
  return DefWindowProcW(h, msg, wp, lp);
}

void RegisterClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = TreeProc;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // System colours are passed as index plus one, so that colour 0 isn't taken for a null brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kTreeClass;
    wc.style = CS_GLOBALCLASS;
    RegisterClassW(&wc);
    // The structure is reused, so the host class also gets the cursor and CS_GLOBALCLASS set
    // above.
    wc.lpfnWndProc = HostProc;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kHostClass;
    RegisterClassW(&wc);
  });
}

// Selects through the tree message, so the edit box and callback are updated as for any other
// selection. A negative index leaves the selection alone.
void Select(Browser* b, int i) {
  if (i >= 0) SendMessageW(b->tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(HandleOf(i)));
}

std::u16string EditText(HWND dlg) {
  HWND e = GetDlgItem(dlg, QK_BFF_EDIT);
  if (!e) return std::u16string();
  // One extra character for the terminator; the resize then cuts the string to what was really
  // copied. " Work " reads as six characters and is trimmed to "Work".
  std::u16string s(size_t(GetWindowTextLengthW(e)) + 1, u'\0');
  s.resize(size_t(GetWindowTextW(e, s.data(), int(s.size()))));
  const size_t a = s.find_first_not_of(u' '), z = s.find_last_not_of(u' ');
  return a == std::u16string::npos ? std::u16string() : s.substr(a, z - a + 1);
}

// Takes ownership of result and ends the dialog; a null result means cancel. The display name is
// the last path component, or the item's text for a folder without a path, and the caller's buffer
// must hold MAX_PATH characters.
void Done(Browser* b, PIDLIST_ABSOLUTE result) {
  b->result = result;
  if (result && b->bi->pszDisplayName) {
    const std::u16string p = PathOf(result);
    const int i = ItemFor(b, result);
    lstrcpynW(b->bi->pszDisplayName, p.empty() && i >= 0 ? b->items[size_t(i)].text.c_str() : NameOf(p).c_str(), MAX_PATH);
  }
  EndDialog(b->dlg, result ? IDOK : IDCANCEL);
}

void OnBrowseOk(Browser* b) {
  const std::u16string typed = (b->bi->ulFlags & BIF_EDITBOX) ? EditText(b->dlg) : std::u16string();
  const std::u16string selName = b->sel >= 0 ? b->items[size_t(b->sel)].text : std::u16string();
  // Selecting an item copies its text into the edit box, so equal text means the user typed
  // nothing new and the selection's own list is used. That also works for items without a path.
  if (!typed.empty() && typed != selName) {
    const std::u16string base = b->sel >= 0 ? PathOf(b->items[size_t(b->sel)].pidl) : std::u16string();
    WCHAR joined[MAX_PATH];
    // A relative name is joined to the selected folder, "C:\Work" and "Sub" giving "C:\Work\Sub",
    // while a full path such as "D:\Data" replaces the base.
    const bool made = PathCombineW(joined, base.empty() ? nullptr : base.c_str(), typed.c_str()) != nullptr;
    const DWORD a = made ? GetFileAttributesW(joined) : INVALID_FILE_ATTRIBUTES;
    if (made && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
      Done(b, ILCreateFromPathW(joined));
      return;
    }
    if (b->bi->ulFlags & BIF_VALIDATE) {
      // A nonzero answer keeps the dialog open for another try; zero closes it as cancelled.
      if (CallBack(b, BFFM_VALIDATEFAILEDW, reinterpret_cast<LPARAM>(typed.c_str())) != 0) return;
      Done(b, nullptr);
      return;
    }
    // Without BIF_VALIDATE the text isn't rejected here, but if no list can be made from it, Done
    // treats the null as a cancel.
    Done(b, made ? ILCreateFromPathW(joined) : nullptr);
    return;
  }
  // Cloned because the Browser destructor frees the item's list, while the result must outlive it.
  Done(b, b->sel >= 0 ? ILClone(b->items[size_t(b->sel)].pidl) : nullptr);
}

INT_PTR CALLBACK BrowseProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages that arrive before WM_INITDIALOG find no stored pointer and are left to the default
  // handling.
  Browser* b = msg == WM_INITDIALOG ? reinterpret_cast<Browser*>(lp)
                                    : reinterpret_cast<Browser*>(GetWindowLongPtrW(dlg, DWLP_USER));
  if (!b) return FALSE;
  switch (msg) {
    case WM_INITDIALOG: {
      SetWindowLongPtrW(dlg, DWLP_USER, lp);
      b->dlg = dlg;
      SetWindowTextW(dlg, u"Browse For Folder");
      const bool edit = (b->bi->ulFlags & BIF_EDITBOX) != 0;
      qkcomdlg::Child(dlg, u"STATIC", b->bi->lpszTitle ? b->bi->lpszTitle : u"", WS_CHILD | WS_VISIBLE | SS_NOPREFIX,
                      12, 8, 296, 32, QK_BFF_TITLE);
      qkcomdlg::Child(dlg, u"STATIC", u"", WS_CHILD | WS_VISIBLE | SS_NOPREFIX, 12, 42, 296, 18, QK_BFF_STATUS);
      b->host = qkcomdlg::Child(dlg, kHostClass, u"", WS_CHILD | WS_VISIBLE, 12, 62, 296, 220, 0);
      if (!b->host) return FALSE;
      SetWindowLongPtrW(b->host, GWLP_USERDATA, lp);
      b->tree = qkcomdlg::Child(b->host, kTreeClass, u"", WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP, 0, 0, 296,
                                220, QK_BFF_TREE);
      if (!b->tree) return FALSE;
      SetWindowLongPtrW(b->tree, GWLP_USERDATA, lp);
      if (edit)
        qkcomdlg::Child(dlg, u"EDIT", u"", WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 12, 288, 296,
                        22, QK_BFF_EDIT);
      qkcomdlg::Child(dlg, u"BUTTON", u"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 128, 318, 86, 26, IDOK);
      qkcomdlg::Child(dlg, u"BUTTON", u"Cancel", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 222, 318, 86, 26, IDCANCEL);
      // The root item.
      PIDLIST_ABSOLUTE desktop = nullptr;
      PCIDLIST_ABSOLUTE root = b->bi->pidlRoot;
      if (!root && SUCCEEDED(SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOP, &desktop))) root = desktop;
      const int rootItem = ItemFor(b, root);
      // ItemFor cloned the list, so the temporary one can go; if the caller gave a root, this is
      // null and nothing is freed.
      ILFree(desktop);
      CallBack(b, BFFM_INITIALIZED, 0);
      // The callback may already have chosen a folder or destroyed the dialog, so the root is
      // selected only if neither happened.
      if (IsWindow(dlg) && b->sel < 0) Select(b, rootItem);
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lp);
      if (hdr && hdr->code == TVN_SELCHANGEDW) {
        auto* n = reinterpret_cast<NMTREEVIEWW*>(lp);
        const int i = IndexOf(b, n->itemNew.hItem);
        // A cleared selection has no index, so it neither changes the edit box nor reaches the
        // callback.
        if (i >= 0) {
          if (HWND e = GetDlgItem(dlg, QK_BFF_EDIT)) SetWindowTextW(e, b->items[size_t(i)].text.c_str());
          CallBack(b, BFFM_SELCHANGED, reinterpret_cast<LPARAM>(b->items[size_t(i)].pidl));
        }
      }
      return TRUE;
    }
    case BFFM_SETSELECTIONW: {
      PIDLIST_ABSOLUTE made = nullptr;
      PCIDLIST_ABSOLUTE pidl = reinterpret_cast<PCIDLIST_ABSOLUTE>(lp);
      // Nonzero wp means lp is a path string, otherwise an ID list owned by the sender. Only a
      // list created here is kept in made and freed below.
      if (wp) pidl = made = ILCreateFromPathW(reinterpret_cast<LPCWSTR>(lp));
      Select(b, ItemFor(b, pidl));
      ILFree(made);
      return TRUE;
    }
    case BFFM_SETSTATUSTEXTW:
      SetDlgItemTextW(dlg, QK_BFF_STATUS, reinterpret_cast<LPCWSTR>(lp));
      return TRUE;
    case BFFM_ENABLEOK:
      EnableWindow(GetDlgItem(dlg, IDOK), lp != 0);
      return TRUE;
    case BFFM_SETOKTEXT:
      SetDlgItemTextW(dlg, IDOK, reinterpret_cast<LPCWSTR>(lp));
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK) {
        // An IDOK command can arrive without a click on the button, so a callback's BFFM_ENABLEOK
        // setting is checked here too.
        if (IsWindowEnabled(GetDlgItem(dlg, IDOK))) OnBrowseOk(b);
      } else if (LOWORD(wp) == IDCANCEL) {
        Done(b, nullptr);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// Runs the dialog modally and returns a list the caller must free, or null on cancel or if the
// dialog can't be created.
QKPLAT_API PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW lpbi) {
  if (!lpbi) return nullptr;
  RegisterClasses();
  Browser b;
  b.bi = lpbi;
  const std::vector<WORD> t =
      qkcomdlg::EmptyTemplate(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_3DLOOK, 214, 220);
  const INT_PTR r = DialogBoxIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(t.data()), lpbi->hwndOwner,
                                            BrowseProc, reinterpret_cast<LPARAM>(&b));
  if (r != IDOK) {
    ILFree(b.result);
    return nullptr;
  }
  return b.result;
}

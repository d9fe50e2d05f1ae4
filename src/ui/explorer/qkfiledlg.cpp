/*
 * Runs the Windows file dialogs and the shell's folder browser for callers that pass a path
 * buffer, and offers a few shell and layout helpers. The file functions split the caller's path
 * into a start folder and a name, run the modal dialog and copy the result back only on success.
 * Their settings travel in a record on the stack, which FileDlgHook picks up at WM_INITDIALOG. The
 * folder functions end in QkSelectDirectoryDlgEx2, where BrowseCallback steers the browser and
 * RenameFixProc watches its tree. Two statics outlive a call: the tree host's former procedure and
 * the shared shell link.
 */
#include "ui/explorer/qkfiledlg.h"

#include <string>

#include "base/qkfileops.h"
#include "base/qkhelp.h"
#include "base/qkmsgbox.h"
#include "base/qkpath.h"
#include "base/qkresult.h"
#include "base/qkversion.h"
#include "base/qkwndutil.h"

namespace {

// Controls a caller's hook template may bring: a folder text, its free space, and a box moved
// onto the file-name label.
constexpr int kHookFolderText = 328, kHookFreeSpace = 334, kHookLabelBox = 1185;
constexpr DWORD kOpenFlags = 0x881024;   // HIDEREADONLY, ENABLEHOOK, FILEMUSTEXIST, EXPLORER, ENABLESIZING
constexpr DWORD kWriteFlags = 0x880026;  // OVERWRITEPROMPT, HIDEREADONLY, ENABLEHOOK, EXPLORER, ENABLESIZING
// Packed as QkGetDllVersion packs them, major in the top 16 bits and minor in the next 16, so a
// plain integer comparison orders versions: 4.71 is 0x0004004700000000, below 5.0.
constexpr ULONGLONG kShellVersion5 = ULONGLONG(5) << 48;
constexpr ULONGLONG kShellVersion471 = (ULONGLONG(4) << 48) | (ULONGLONG(71) << 32);

// The comparison ignores case, so ".CHM" counts too. A null file gives false, the same as a
// WinHelp file, which is why callers test for null separately.
bool IsHtmlHelp(LPCWSTR file) { return file && lstrcmpiW(QkGetFileNameExtensionPtrW(file), u".chm") == 0; }

// A control's rectangle in another window's client coordinates.
RECT RectIn(HWND ctl, HWND client) {
  RECT r;
  GetWindowRect(ctl, &r);
  // A null source window means screen coordinates, which is what GetWindowRect delivers. The count
  // of 2 maps both corners of the rectangle.
  MapWindowPoints(nullptr, client, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// Moves a control of the hook into the file dialog, after `after` in z-order, shown.
void AdoptControl(HWND hook, HWND dlg, int id, HWND after, const RECT& r) {
  HWND c = GetDlgItem(hook, id);
  if (!c) return;
  // The new parent comes first: the position below is in the dialog's client coordinates, and
  // `after` has to be a sibling. From here on the control is found through the dialog, no longer
  // through the hook.
  SetParent(c, dlg);
  SetWindowPos(c, after, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_SHOWWINDOW | SWP_NOACTIVATE);
}

// The type's default extension from the type combo's text: after '(' from the first '.' up to
// ')' or ';' ("" for "*" after the '.'); false when the text has no '(' or no '.' after it.
bool TypeExtension(const std::u16string& text, std::u16string* ext) {
  const size_t open = text.find(u'(');
  if (open == std::u16string::npos) return false;
  // The search starts at the bracket, so a '.' earlier in the description is ignored. "Text v1.0
  // (*.txt;*.log)" gives ".txt", since the ';' ends it.
  const size_t dot = text.find(u'.', open);
  if (dot == std::u16string::npos) return false;
  const size_t end = text.find_first_of(u");", dot);
  *ext = text.substr(dot, end == std::u16string::npos ? std::u16string::npos : end - dot);
  // "All (*.*)" first gives ".*" and ends as "". That is still a success, and the caller then
  // strips the name's extension.
  if (ext->size() > 1 && (*ext)[1] == u'*') ext->clear();
  return true;
}

// Text beyond MAX_PATH - 1 characters is cut. The zeroed buffer makes a missing control read as an
// empty string.
std::u16string DlgText(HWND dlg, int id) {
  WCHAR buf[MAX_PATH] = {};
  GetDlgItemTextW(dlg, id, buf, MAX_PATH);
  return buf;
}

// An Explorer-style hook is a child of the real dialog, so the standard controls are looked up in
// the parent and the template's own in `hook`. The record pointer is null until WM_INITDIALOG
// stores it, hence the checks on `rec` in the later cases.
UINT_PTR CALLBACK FileDlgHook(HWND hook, UINT msg, WPARAM, LPARAM lp) {
  auto* rec = reinterpret_cast<tQKFILEDLGHOOK*>(GetWindowLongPtrW(hook, GWLP_USERDATA));
  HWND dlg = GetParent(hook);
  switch (msg) {
    case WM_INITDIALOG: {
      rec = reinterpret_cast<tQKFILEDLGHOOK*>(reinterpret_cast<OPENFILENAMEW*>(lp)->lCustData);
      SetWindowLongPtrW(hook, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(rec));
      if (HWND list = GetDlgItem(dlg, lst1)) ShowWindow(list, SW_HIDE);
      HWND label = GetDlgItem(dlg, stc3), edit = GetDlgItem(dlg, edt1);
      // The box takes exactly the label's rectangle and sits behind it in z-order.
      if (label) AdoptControl(hook, dlg, kHookLabelBox, label, RectIn(label, dlg));
      if (label && edit) {
        const RECT l = RectIn(label, dlg), e = RectIn(edit, dlg);
        // The folder text lines up with the edit field sideways and with the label vertically. A
        // label at top 200, bottom 213 and an edit from 80 to 300 give the rectangle 80, 200, 300,
        // 213.
        AdoptControl(hook, dlg, kHookFolderText, edit, RECT{e.left, l.top, e.right, l.bottom});
      }
      // With a single file type there may be nothing to choose, so the caller can have both the
      // type label and its combo hidden. The combo still exists and can be read.
      if (rec && !rec->bShowTypes) {
        if (HWND c = GetDlgItem(dlg, stc2)) ShowWindow(c, SW_HIDE);
        if (HWND c = GetDlgItem(dlg, cmb1)) ShowWindow(c, SW_HIDE);
      }
      return 1;
    }
    case WM_DESTROY:
      // WinHelp gets a closing call with command 2 when the dialog goes away; a .chm file gets
      // none.
      if (rec && rec->pszHelpFile && !IsHtmlHelp(rec->pszHelpFile))
        QkHelp_ContextHelp(QKHELP_WINHELP, hook, rec->dwHelpContext, 2, rec->pszHelpFile);
      return 0;
    case WM_HELP: {
      auto* info = reinterpret_cast<HELPINFO*>(lp);
      // A non-zero result keeps the dialog's default handling from seeing the message; control 9
      // alone is let through to it.
      return info && info->iCtrlId == 9 ? 0 : 1;
    }
    case WM_NOTIFY: {
      auto* n = reinterpret_cast<OFNOTIFYW*>(lp);
      if (!n || !rec) return 0;
      switch (n->hdr.code) {
        case CDN_INITDONE:
          // This notification arrives once the dialog has finished arranging its controls around
          // the hook, so the centring works with the final size.
          QkWndCenter(dlg, nullptr, POINT{0, 0}, 0x8001);
          return 0;
        case CDN_FOLDERCHANGE: {
          WCHAR path[MAX_PATH] = {};
          const LRESULT need = SendMessageW(dlg, CDM_GETFILEPATH, MAX_PATH, reinterpret_cast<LPARAM>(path));
          // The message returns the length needed including the terminator, or a negative value on
          // failure. A result above MAX_PATH means the path was cut, so it is dropped rather than
          // shown in part.
          if (need <= 0 || need > MAX_PATH) {
            path[0] = 0;
          } else {
            const DWORD a = GetFileAttributesW(path);
            // The reported path may end in a file name, possibly of a file that does not exist
            // yet. Anything that is not an existing folder therefore loses its last part.
            if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) {
              LPWSTR name = QkGetFileNamePtrW(path);
              *name = 0;
              const int len = lstrlenW(path);
              // "C:\Docs\a.txt" was cut to "C:\Docs\" and becomes "C:\Docs". "C:\" has length 3
              // and keeps its backslash, because "C:" alone means the drive's current folder.
              if (len > 3 && path[len - 1] == u'\\') path[len - 1] = 0;
            }
          }
          // AdoptControl moved the folder text into the dialog, so it is addressed there; the
          // free-space text stayed in the hook.
          SetDlgItemTextW(dlg, kHookFolderText, path);
          WCHAR free[40] = {};
          // With no path the text stays empty, which clears the figure of the folder shown before.
          if (path[0]) QkFormatDiskFreeSpace(path, free);
          SetDlgItemTextW(hook, kHookFreeSpace, free);
          return 0;
        }
        case CDN_HELP:
          if (!rec->pszHelpFile) return 0;
          QkHelp_ContextHelp(IsHtmlHelp(rec->pszHelpFile) ? QKHELP_HTMLHELP : QKHELP_WINHELP, hook, rec->dwHelpContext, 1,
                             rec->pszHelpFile);
          // A dialog procedure's return value only says that the message was handled; the
          // notification's own result has to go through DWLP_MSGRESULT.
          SetWindowLongPtrW(hook, DWLP_MSGRESULT, 1);
          return 1;
        case CDN_TYPECHANGE: {
          if (!rec->bForceExtension) return 0;
          std::u16string ext;
          // The extension comes from the visible text of the type combo, not from the filter's
          // pattern, so a type without "(*.ext)" in its description leaves the name alone.
          if (!TypeExtension(DlgText(dlg, cmb1), &ext)) return 0;
          std::u16string name = DlgText(dlg, cmb13);
          if (name.empty()) return 0;
          const size_t at = size_t(QkGetFileNameExtensionPtrW(name.c_str()) - name.c_str());
          // The offset of the extension becomes the new length. "report.txt" with the type "Web
          // (*.htm)" turns into "report.htm", and with "All (*.*)" into "report".
          name.resize(at);
          name += ext;
          SetDlgItemTextW(dlg, cmb13, name.c_str());
          return 0;
        }
        default:
          return 0;
      }
    }
    default:
      return 0;
  }
}

HRESULT Outcome(BOOL ok) {
  if (ok) return S_OK;
  // A zero extended error after a failed dialog means the user closed or cancelled it. The value
  // belongs to the latest common dialog, so it must be read before another one runs.
  return CommDlgExtendedError() ? E_FAIL : QK_E_CANCELLED;
}

// Back to the caller: the filter index and the path (cut to the caller's size).
void GiveBack(const OPENFILENAMEW& ofn, DWORD* filterIndex, LPWSTR file, int cchFile) {
  if (filterIndex) *filterIndex = ofn.nFilterIndex;
  // The copy is terminated even when cut. Callers come here only after success, so a cancelled
  // dialog leaves the caller's path and filter index untouched.
  lstrcpynW(file, ofn.lpstrFile, cchFile);
}

// The caller's path split: its folder (empty when it has none) and its file name.
void SplitPath(LPCWSTR file, std::u16string* folder, WCHAR name[MAX_PATH]) {
  WCHAR copy[MAX_PATH] = {};
  if (file) lstrcpynW(copy, file, MAX_PATH);
  LPWSTR at = QkGetFileNamePtrW(copy);
  // The name has to be copied out before the terminator is written at its start, since both share
  // one buffer. "C:\Docs\a.txt" gives the name "a.txt" and the folder "C:\Docs\".
  lstrcpynW(name, at, MAX_PATH);
  *at = 0;
  *folder = copy;
}

// ---- folder browser -------------------------------------------------------------------------------
// The tree's parent's procedure before the rename fix (one browser at a time).
WNDPROC g_treeHostProc = nullptr;

// After a rename of the selected folder the tree is told to select it again, so the browser
// reports the selection under its new name.
LRESULT CALLBACK RenameFixProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  const WNDPROC prev = g_treeHostProc;
  if (msg == WM_NOTIFY) {
    auto* d = reinterpret_cast<NMTVDISPINFOW*>(lp);
    // A null text means that the user cancelled the edit, so there is no rename to follow up.
    if (d && d->hdr.code == TVN_ENDLABELEDITW && d->hdr.idFrom == QK_BFF_TREE && d->item.hItem && d->item.pszText) {
      // The browser's own handler goes first, so that the rename is dealt with before the
      // selection is examined. Its result is what the tree must get back.
      const LRESULT r = CallWindowProcW(prev, hwnd, msg, wp, lp);
      HWND tree = d->hdr.hwndFrom;
      const HTREEITEM item = d->item.hItem;
      if (reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)) == item) {
        // Selecting the item that is already selected reports no change, so the selection is
        // cleared first. Both messages are posted, to run after the tree has finished with this
        // notification.
        PostMessageW(tree, TVM_SELECTITEM, TVGN_CARET, 0);
        PostMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
      }
      return r;
    }
  } else if (msg == WM_DESTROY) {
    const LRESULT r = CallWindowProcW(prev, hwnd, msg, wp, lp);
    // The old procedure is put back only after it has handled the destruction, so later messages
    // bypass this one.
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(prev));
    return r;
  }
  return CallWindowProcW(prev, hwnd, msg, wp, lp);
}

// `data` is the lParam of BROWSEINFO: the start folder, or 0 when the caller wants none.
int CALLBACK BrowseCallback(HWND hwnd, UINT msg, LPARAM lp, LPARAM data) {
  switch (msg) {
    case BFFM_INITIALIZED: {
      if (QkGetDllVersion(u"Shell32.dll") >= kShellVersion5) {
        if (HWND host = GetDlgItem(hwnd, 0)) {
          g_treeHostProc = reinterpret_cast<WNDPROC>(
              SetWindowLongPtrW(host, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&RenameFixProc)));
        }
      }
      WCHAR current[MAX_PATH] = {};
      LPCWSTR start = reinterpret_cast<LPCWSTR>(data);
      if (!start) {
        GetCurrentDirectoryW(MAX_PATH, current);
        start = current;
      }
      // TRUE says that the start folder is passed as a path string and not as an item ID list.
      SendMessageW(hwnd, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(start));
      break;
    }
    case BFFM_SELCHANGED: {
      WCHAR path[MAX_PATH];
      // Items without a file-system path, such as virtual folders, fail here and switch the OK
      // button off.
      if (lp && SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(lp), path)) {
        SendMessageW(hwnd, BFFM_SETSTATUSTEXTW, 0, reinterpret_cast<LPARAM>(path));
        SendMessageW(hwnd, BFFM_ENABLEOK, 0, 1);
      } else {
        SendMessageW(hwnd, BFFM_ENABLEOK, 0, 0);
      }
      break;
    }
    case BFFM_VALIDATEFAILEDW:
      QkMsgBoxF(hwnd, MB_ICONHAND, u"The path is invalid.\n\n%s", reinterpret_cast<LPCWSTR>(lp));
      // A non-zero result keeps the browser open so that the user can correct the typed path; 0
      // would close it.
      return 1;
  }
  return 0;
}

}  // namespace

// `flags` goes to the dialog as given, so a hook runs only when the caller includes
// OFN_ENABLEHOOK. The unnamed parameters have no effect.
QK_API HRESULT QkSelectFileDlgEx(HWND owner, LPCWSTR title, LPWSTR file, int cchFile, LPCWSTR filter,
                                 DWORD* filterIndex, HQKMETRIC, DWORD helpContext, LPCWSTR helpFile, DWORD,
                                 BOOL showTypes, DWORD flags, LPOFNHOOKPROC hook, LPCWSTR templateName,
                                 HINSTANCE instance, LPARAM custData, int) {
  if (!file || cchFile <= 0) return E_INVALIDARG;
  // The dialog starts in the path's folder with the path's file name; its own buffer holds a
  // whole path, and what it gives back never exceeds the caller's size.
  std::u16string folder;
  WCHAR name[MAX_PATH];
  SplitPath(file, &folder, name);
  // The dialog is modal, so this local record outlives every message the hook receives.
  tQKFILEDLGHOOK rec{helpContext, helpFile, showTypes, FALSE, 0};
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.hInstance = QkKernel_GetAppKernel();
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = filterIndex ? *filterIndex : 1;
  ofn.lpstrFile = name;
  // The smaller of the two buffers sets the limit: 100 stays 100, while 1000 becomes MAX_PATH, the
  // size of `name`. A longer choice makes the dialog fail instead of being cut by GiveBack.
  ofn.nMaxFile = DWORD(cchFile < MAX_PATH ? cchFile : MAX_PATH);
  ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  ofn.lpstrTitle = title;
  ofn.Flags = flags;
  ofn.lCustData = reinterpret_cast<LPARAM>(&rec);
  ofn.lpfnHook = FileDlgHook;
  // All three are needed to use a caller's template. The caller's hook then replaces FileDlgHook
  // altogether, so it gets `custData`, and the help and type settings in `rec` no longer act.
  if (hook && templateName && instance) {
    ofn.hInstance = instance;
    ofn.lpTemplateName = templateName;
    ofn.lCustData = custData;
    ofn.lpfnHook = hook;
    ofn.Flags |= OFN_ENABLETEMPLATE;
  }
  const BOOL ok = GetOpenFileNameW(&ofn);
  if (ok) GiveBack(ofn, filterIndex, file, cchFile);
  return Outcome(ok);
}

QK_API HRESULT QkSelectFileDlg(HWND owner, LPCWSTR title, LPWSTR file, int cchFile, LPCWSTR filter, DWORD* filterIndex,
                               HQKMETRIC settings, DWORD helpContext, LPCWSTR helpFile, DWORD reserved, BOOL showTypes) {
  return QkSelectFileDlgEx(owner, title, file, cchFile, filter, filterIndex, settings, helpContext, helpFile, reserved,
                           showTypes, kOpenFlags, nullptr, nullptr, nullptr, 0, 0);
}

// Unlike the other file functions, this one also insists on a title and a filter. It is the one
// that can set bForceExtension, which makes the typed name follow the chosen type.
QK_API HRESULT QkGetFileNameForWriteDlg(HWND owner, LPCWSTR title, LPWSTR file, int cchFile, LPCWSTR filter,
                                        DWORD* filterIndex, HQKMETRIC, DWORD helpContext, LPCWSTR helpFile, DWORD,
                                        BOOL showTypes, BOOL forceExtension, LPCWSTR defaultExtension) {
  if (!title || !file || cchFile <= 0 || !filter) return E_INVALIDARG;
  tQKFILEDLGHOOK rec{helpContext, helpFile, showTypes, FALSE, 0};
  if (forceExtension) rec.bForceExtension = forceExtension;
  std::u16string folder;
  WCHAR name[MAX_PATH];
  SplitPath(file, &folder, name);
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.hInstance = QkKernel_GetAppKernel();
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = filterIndex ? *filterIndex : 1;
  ofn.lpstrFile = name;
  ofn.nMaxFile = DWORD(cchFile < MAX_PATH ? cchFile : MAX_PATH);  // a path is never cut on its way back
  ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  ofn.lpstrTitle = title;
  ofn.Flags = kWriteFlags;
  // The dialog appends this extension when the user types a name without one; null appends
  // nothing.
  ofn.lpstrDefExt = defaultExtension;
  ofn.lCustData = reinterpret_cast<LPARAM>(&rec);
  ofn.lpfnHook = FileDlgHook;
  const BOOL ok = GetSaveFileNameW(&ofn);
  if (ok) GiveBack(ofn, filterIndex, file, cchFile);
  return Outcome(ok);
}

QK_API HRESULT QkGetFileNameForWriteDlgEx(HWND owner, LPCWSTR title, LPWSTR file, int cchFile, LPCWSTR filter,
                                          DWORD* filterIndex, HQKMETRIC, DWORD helpContext, LPCWSTR helpFile, DWORD,
                                          BOOL showTypes, LPOFNHOOKPROC hook, LPCWSTR templateName, HINSTANCE instance,
                                          LPARAM custData, DWORD flags, BOOL noPlacesBar, LPCWSTR defaultExtension) {
  if (!file || cchFile <= 0) return E_INVALIDARG;
  tQKFILEDLGHOOK rec{helpContext, helpFile, showTypes, FALSE, custData};
  std::u16string folder;
  WCHAR name[MAX_PATH];
  SplitPath(file, &folder, name);
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.hInstance = QkKernel_GetAppKernel();
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = filterIndex ? *filterIndex : 1;
  ofn.lpstrFile = name;
  ofn.nMaxFile = DWORD(cchFile < MAX_PATH ? cchFile : MAX_PATH);  // a path is never cut on its way back
  ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  ofn.lpstrTitle = title;
  // Zero selects the usual save flags. Other values replace them completely, so they need their
  // own OFN_ENABLEHOOK and overwrite prompt.
  ofn.Flags = flags ? flags : kWriteFlags;
  if (noPlacesBar) ofn.FlagsEx = OFN_EX_NOPLACESBAR;
  ofn.lpstrDefExt = defaultExtension;
  ofn.lCustData = reinterpret_cast<LPARAM>(&rec);
  ofn.lpfnHook = FileDlgHook;
  if (hook && templateName && instance) {
    ofn.hInstance = instance;
    ofn.lpTemplateName = templateName;
    ofn.lCustData = custData;
    ofn.lpfnHook = hook;
    // The hook template relies on the Explorer style, so that flag is added even when the caller's
    // flags lack it.
    ofn.Flags |= OFN_EXPLORER | OFN_ENABLETEMPLATE;
  }
  // Cancelling and a real error both give E_FAIL here, whereas the other two dialogs report
  // QK_E_CANCELLED for a cancel.
  if (!GetSaveFileNameW(&ofn)) return E_FAIL;
  GiveBack(ofn, filterIndex, file, cchFile);
  return S_OK;
}

QK_API HRESULT QkSelectDirectoryDlgEx2(HWND owner, LPCWSTR title, LPWSTR folder, int cchFolder, DWORD options) {
  // `folder` is both input and output, and has to hold any path the shell can return, hence the
  // minimum of MAX_PATH.
  if (!folder || cchFolder < MAX_PATH) return E_INVALIDARG;
  if (options & QKSELDIR_STARTINFOLDER) {
    // "C:" and "C:\" start in the drive's root; any other folder loses its final backslash.
    const int len = lstrlenW(folder);
    // The change is made in the caller's own buffer and stays there if the user cancels.
    // "C:\Docs\" becomes "C:\Docs", and "C:" becomes "C:\".
    if (len >= 2 && len <= 3 && folder[1] == u':') {
      if (len == 2) lstrcatW(folder, u"\\");
    } else if (len > 0 && folder[len - 1] == u'\\') {
      folder[len - 1] = 0;
    }
  }
  HRESULT hr = CoInitialize(nullptr);
  // S_FALSE, for a thread already initialised, counts as success and also needs its
  // CoUninitialize. A thread with another threading model fails here.
  if (FAILED(hr)) return hr;
  IMalloc* malloc = nullptr;
  hr = SHGetMalloc(&malloc);
  if (FAILED(hr)) {
    CoUninitialize();
    return hr;
  }
  PIDLIST_ABSOLUTE root = nullptr;
  // If this fails, `root` stays null and the browser takes the desktop as its root.
  SHGetSpecialFolderLocation(owner, (options & QKSELDIR_FROMDESKTOP) ? CSIDL_DESKTOP : CSIDL_DRIVES, &root);
  WCHAR display[MAX_PATH] = {};
  BROWSEINFOW bi{};
  bi.hwndOwner = owner;
  bi.pidlRoot = root;
  bi.pszDisplayName = display;
  bi.lpszTitle = title;
  bi.ulFlags = BIF_RETURNONLYFSDIRS;
  bi.lpfn = BrowseCallback;
  bi.lParam = (options & QKSELDIR_STARTINFOLDER) ? reinterpret_cast<LPARAM>(folder) : 0;
  bool ole = false;
  const ULONGLONG shell = QkGetDllVersion(u"Shell32.dll");
  if (shell >= kShellVersion5) {
    // The new dialog style needs OLE on this thread, so it is requested only if that worked; `ole`
    // remembers whether to undo it.
    ole = SUCCEEDED(OleInitialize(nullptr));
    if (ole) bi.ulFlags |= BIF_NEWDIALOGSTYLE;
    if (options & QKSELDIR_EDITBOX) bi.ulFlags |= BIF_EDITBOX | BIF_VALIDATE;
  } else if (shell >= kShellVersion471) {
    // Shells from 4.71 up to 5.0 get the edit box whatever the options say; older ones get neither
    // extra.
    bi.ulFlags |= BIF_EDITBOX | BIF_VALIDATE;
  }
  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&bi);
  if (!chosen) {
    hr = QK_E_CANCELLED;
  } else {
    WCHAR path[MAX_PATH];
    if (SHGetPathFromIDListW(chosen, path)) {
      lstrcpynW(folder, path, cchFolder);
      QkAddSlashToPathName(folder, cchFolder);
      hr = S_OK;
    } else {
      // The chosen item has no path, so the caller gets an empty string with the error.
      folder[0] = 0;
      hr = E_FAIL;
    }
    // The caller owns the returned ID lists. They are freed through the shell's allocator before
    // it is released, and OLE and COM close last, in reverse order of opening.
    malloc->Free(chosen);
  }
  if (root) malloc->Free(root);
  malloc->Release();
  if (ole) OleUninitialize();
  CoUninitialize();
  return hr;
}

QK_API HRESULT QkSelectDirectoryDlgEx(HWND owner, LPCWSTR title, LPWSTR folder, int cchFolder, BOOL startInFolder,
                                      BOOL fromDesktop) {
  return QkSelectDirectoryDlgEx2(owner, title, folder, cchFolder,
                                 (startInFolder ? QKSELDIR_STARTINFOLDER : 0) | (fromDesktop ? QKSELDIR_FROMDESKTOP : 0));
}

QK_API HRESULT QkSelectDirectoryDlg(HWND owner, LPCWSTR title, LPWSTR folder, int cchFolder) {
  // Without options the browser is rooted at the computer's drives and starts in the current
  // directory.
  return QkSelectDirectoryDlgEx2(owner, title, folder, cchFolder, 0);
}

// Gives 0 for a null name, a module that will not load or one without DllGetVersion, so callers
// comparing versions fall into their oldest case.
QK_API ULONGLONG QkGetDllVersion(LPCWSTR module) {
  if (!module) return 0;
  HMODULE m = LoadLibraryW(module);
  if (!m) return 0;
  ULONGLONG version = 0;
  if (auto get = reinterpret_cast<DLLGETVERSIONPROC>(GetProcAddress(m, "DllGetVersion"))) {
    DLLVERSIONINFO info{};
    info.cbSize = sizeof info;
    // Build numbers are left out and the low 32 bits stay zero. The call has to come before
    // FreeLibrary, which may unload the function.
    if (SUCCEEDED(get(&info))) version = (ULONGLONG(info.dwMajorVersion) << 48) | (ULONGLONG(info.dwMinorVersion) << 32);
  }
  FreeLibrary(m);
  return version;
}

// The caller must release the link and have COM initialised. Since everyone shares one object, a
// later Load replaces what it holds, so results should be read before another user loads a file.
QK_API HRESULT QkGetShellLink(IShellLinkW** link) {
  static IShellLinkW* shared = nullptr;  // the process's one link, created at the first call
  if (!link) return E_INVALIDARG;
  *link = nullptr;
  if (!shared) {
    const HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                        reinterpret_cast<void**>(&shared));
    if (FAILED(hr)) {
      // Staying null lets the next call try again.
      shared = nullptr;
      return hr;
    }
  }
  // The static keeps the reference from creation, so each caller gets one of its own and a Release
  // never destroys the shared object.
  shared->AddRef();
  *link = shared;
  return S_OK;
}

// TRUE means that the shortcut was resolved to a path in `target`; `info` is filled in that case
// only. A null `target` therefore gives FALSE even when `info` is passed.
QK_API BOOL QkIsLnkFile(LPCWSTR path, LPWSTR target, int cchTarget, DWORD getPathFlags, tQKSHORTCUTINFO* info) {
  BOOL found = FALSE;
  if (path && lstrcmpiW(QkGetFileNameExtensionPtrW(QkGetFileNamePtrW(path)), u".lnk") == 0) {
    IShellLinkW* link = nullptr;
    if (SUCCEEDED(QkGetShellLink(&link))) {
      IPersistFile* file = nullptr;
      if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        // The tests compare with S_OK because both Resolve and GetPath can return S_FALSE, a
        // success code without a usable target. Flags of 0 ask for the raw path, with environment
        // variables left unexpanded.
        if (SUCCEEDED(file->Load(path, STGM_READ)) && link->Resolve(nullptr, 0x40001) == S_OK && target &&
            cchTarget > 0 && link->GetPath(target, cchTarget, nullptr, getPathFlags ? getPathFlags : SLGP_RAWPATH) == S_OK) {
          found = TRUE;
          if (info) {
            // The caller may pass the record's own field as `target`, in which case the text is
            // already in place.
            if (info->szTarget != target) lstrcpynW(info->szTarget, target, 520);
            link->GetArguments(info->szArguments, 1024);
            link->GetIconLocation(info->szIconFile, 260, &info->iIconIndex);
            link->GetWorkingDirectory(info->szWorkingDir, 260);
          }
        }
        file->Release();
      }
      link->Release();
    }
  }
  // On failure the target becomes the path itself, so a caller can go on with `target` whether or
  // not it was a shortcut.
  if (!found && path && target && target != path && cchTarget > 0) lstrcpynW(target, path, cchTarget);
  return found;
}

QK_API BOOL QkAlignControlToOtherControl(HWND reference, int referenceId, HWND dialog, int id, UINT mode,
                                         const RECT* inset) {
  HWND ctl = GetDlgItem(dialog, id);
  // Without a reference window the other control is sought in the dialog's parent, which for a
  // hook is the file dialog.
  HWND ref = GetDlgItem(reference ? reference : GetParent(dialog), referenceId);
  if (!ctl || !ref) return FALSE;
  RECT r = RectIn(ctl, dialog);
  const RECT o = RectIn(ref, dialog);
  const LONG w = r.right - r.left, h = r.bottom - r.top;
  // Bits 1 and 2 tie the left and right edges, bits 4 and 8 the top and bottom. One edge moves the
  // control, both stretch it, none leaves that axis alone. Mode 6 puts a 50 by 20 control against
  // a reference at 100, 40, 300, 60 to 250, 40, 300, 60.
  switch (mode & 3) {
    case 3: r.left = o.left, r.right = o.right; break;
    case 1: r.left = o.left, r.right = o.left + w; break;
    case 2: r.right = o.right, r.left = o.right - w; break;
  }
  switch (mode & 12) {
    case 12: r.top = o.top, r.bottom = o.bottom; break;
    case 4: r.top = o.top, r.bottom = o.top + h; break;
    case 8: r.bottom = o.bottom, r.top = o.bottom - h; break;
  }
  if (inset) {
    // The values are added to the edges, so {2, 2, -2, -2} shrinks the control by 2 on each side
    // and {5, 0, 5, 0} shifts it right by 5.
    r.left += inset->left;
    r.top += inset->top;
    r.right += inset->right;
    r.bottom += inset->bottom;
  }
  SetWindowPos(ctl, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
  return TRUE;
}

QK_API BOOL QkSetPosHookControl(HWND hook, HWND reference, int referenceId, int id, int widen) {
  HWND ctl = GetDlgItem(hook, id);
  HWND ref = GetDlgItem(reference ? reference : GetParent(hook), referenceId);
  if (!ctl || !ref) return FALSE;
  const RECT r = RectIn(ctl, hook), o = RectIn(ref, hook);
  // Only the horizontal span follows the reference; top and height are kept. A reference from 100
  // to 300 with `widen` 5 gives left 95 and width 210, and a negative value narrows.
  SetWindowPos(ctl, nullptr, o.left - widen, r.top, (o.right + widen) - (o.left - widen), r.bottom - r.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  return TRUE;
}

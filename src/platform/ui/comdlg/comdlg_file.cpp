// The Explorer-style open and save dialogs: a "#32770" dialog with the standard controls, a view
// of the current folder's folders and files with their icons, a places bar, an "Up" button, and
// the caller's hook or template child dialog below them. lst1 only marks the file list's place
// (hooks hide it and lay their controls out by it); the view that shows the files is lst2.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/files/winfile.h"
#include "platform/files/winfile_internal.h"
#include "platform/shell/winshell.h"
#include "platform/text/wintext.h"
#include "platform/ui/comdlg/comdlg_internal.h"

namespace {

// Kept per thread: RunFileDialog clears it on entry and sets it on failure, so
// CommDlgExtendedError must be called on the thread that ran the dialog.
thread_local DWORD t_lastError = 0;

// Layout of the standard part, in pixels.
constexpr int kWidth = 560, kHeight = 340;
constexpr int kUpButton = 0x4A1;  // "Up": the parent folder

// Item data of the file view: what a row names.
constexpr LPARAM kFileRow = 0, kFolderRow = 1;

// An entry of the places bar. Its index in FileDlg::places is also its row in the bar, which is
// how EnterPlace and MarkPlace find it.
struct Place {
  std::u16string name, folder;
};

// One pair of the caller's lpstrFilter. The pattern may hold several masks separated by ';', which
// MatchesPattern splits.
struct Filter {
  std::u16string description, pattern;
};

// The state of one dialog run. It lives on RunFileDialog's stack, and the window holds a plain
// pointer to it in DWLP_USER, so it must not be used once the modal call has returned.
struct FileDlg {
  // The caller's record, not owned. A change of type writes nFilterIndex into it at once, so that
  // change remains even when the user then cancels.
  OPENFILENAMEW* ofn = nullptr;
  bool save = false;
  DWORD flagsEx = 0;
  // The hook stays null until MakeHook has run, and Notify does nothing while it is null.
  HWND dlg = nullptr, hook = nullptr;
  // The folder is kept in FolderForm. A patternOverride is a wildcard typed in the name box; it
  // wins over the chosen filter until the type is changed.
  std::u16string folder, defExt, patternOverride, title;
  std::vector<Filter> filters;
  std::vector<Place> places;
  // The code RunFileDialog reports when the dialog ends with something other than IDOK; zero
  // stands for a plain cancel.
  DWORD error = 0;
};

// Null until WM_INITDIALOG has stored the pointer; FileDlgProc leaves such early messages to the
// default handling.
FileDlg* FileDlgOf(HWND dlg) { return reinterpret_cast<FileDlg*>(GetWindowLongPtrW(dlg, DWLP_USER)); }

std::u16string ItemText(HWND dlg, int id) {
  HWND h = GetDlgItem(dlg, id);
  if (!h) return std::u16string();
  // The reported length leaves out the closing zero, so one more character is reserved; the resize
  // below then cuts the string to what was really copied.
  std::u16string s(size_t(GetWindowTextLengthW(h)) + 1, u'\0');
  s.resize(size_t(GetWindowTextW(h, s.data(), int(s.size()))));
  return s;
}

std::u16string Trim(const std::u16string& s) {
  const size_t a = s.find_first_not_of(u" \t"), b = s.find_last_not_of(u" \t");
  return a == std::u16string::npos ? std::u16string() : s.substr(a, b - a + 1);
}

// PathCombineW lets a full path in name replace the folder and resolves "..", so typed absolute
// and relative names both work. A result too long for MAX_PATH comes back as an empty string,
// which OnOk reports as an invalid name.
std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  WCHAR out[MAX_PATH];
  if (!PathCombineW(out, folder.empty() ? nullptr : folder.c_str(), name.c_str())) return std::u16string();
  return out;
}

// A folder without its final separator, except a drive root ("C:\").
std::u16string FolderForm(std::u16string f) {
  while (f.size() > 3 && (f.back() == u'\\' || f.back() == u'/')) f.pop_back();
  // A bare "C:" would mean the current folder of that drive, so it becomes the root "C:\". The
  // size limit in the loop above keeps that root's separator.
  if (f.size() == 2 && f[1] == u':') f += u'\\';
  return f;
}

bool IsFolder(const std::u16string& p) {
  const DWORD a = GetFileAttributesW(p.c_str());
  // The failure value has all bits set, the directory bit included, so it must be ruled out before
  // the bit is tested.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The index where the last path component starts: "C:\a\b.txt" gives 5, "C:x" gives 2, a bare name
// gives 0. A path that ends in a separator gives its own length.
size_t NameOffset(const std::u16string& path) {
  const size_t k = path.find_last_of(u"\\/:");
  return k == std::u16string::npos ? 0 : k + 1;
}

// Picks the list's mask in order of priority: the typed wildcard, the filter chosen by the 1-based
// nFilterIndex, the first filter, and "*.*" when the caller gave no filters.
std::u16string CurrentPattern(const FileDlg* fd) {
  if (!fd->patternOverride.empty()) return fd->patternOverride;
  const DWORD i = fd->ofn->nFilterIndex;
  if (i >= 1 && i <= fd->filters.size()) return fd->filters[i - 1].pattern;
  return fd->filters.empty() ? u"*.*" : fd->filters[0].pattern;
}

// Tries each ';' part in turn, trimmed, so "*.txt; *.log" works with its blank. Empty parts match
// nothing. After the last part start becomes size + 1, which ends the loop.
bool MatchesPattern(const std::u16string& patterns, const std::u16string& name) {
  size_t start = 0;
  while (start <= patterns.size()) {
    size_t end = patterns.find(u';', start);
    if (end == std::u16string::npos) end = patterns.size();
    const std::u16string p = Trim(patterns.substr(start, end - start));
    // "*.*" is answered here as "everything", so that a name without a dot, such as "README", is
    // listed too.
    if (!p.empty() && (p == u"*.*" || qkplat::MatchFindPattern(p, name))) return true;
    start = end + 1;
  }
  return false;
}

HWND View(FileDlg* fd) { return GetDlgItem(fd->dlg, lst2); }

// The view's row: its name and whether it is a folder; false without one.
bool ViewRow(HWND view, int row, std::u16string* name, bool* folder) {
  // SelectedRow gives -1 when nothing is selected; the outputs are then left untouched, so callers
  // set their own defaults first.
  if (row < 0) return false;
  WCHAR text[MAX_PATH] = {};
  LVITEMW it{};
  it.mask = LVIF_TEXT | LVIF_PARAM;
  it.iItem = row;
  it.pszText = text;
  it.cchTextMax = MAX_PATH;
  if (!SendMessageW(view, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it))) return false;
  *name = text;
  *folder = it.lParam == kFolderRow;
  return true;
}

// Searching from -1 includes row 0. The view is single-selection, so the first hit is the
// selection; -1 means there is none.
int SelectedRow(HWND view) { return int(SendMessageW(view, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); }

// The file view: sub-folders first, then the files that match the pattern, each with the
// shell's small icon; the first row has the focus (no selection), so that the arrow keys start
// there.
void FillList(FileDlg* fd) {
  HWND view = View(fd);
  if (!view) return;
  // Drawing stays off while rows are removed and added, which avoids flicker. A return added
  // between here and the WM_SETREDRAW at the end would leave the view frozen.
  SendMessageW(view, WM_SETREDRAW, FALSE, 0);
  SendMessageW(view, LVM_DELETEALLITEMS, 0, 0);
  std::vector<std::u16string> folders, files;
  WIN32_FIND_DATAW f;
  // A folder that can't be read, or a path too long to join, simply gives an empty view.
  HANDLE h = FindFirstFileW(Join(fd->folder, u"*").c_str(), &f);
  if (h != INVALID_HANDLE_VALUE) {
    const std::u16string pattern = CurrentPattern(fd);
    do {
      const std::u16string n = f.cFileName;
      if (n == u"." || n == u"..") continue;
      // Hidden entries are skipped for folders and files alike unless the caller asked for them.
      if ((f.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) && !(fd->ofn->Flags & OFN_FORCESHOWHIDDEN)) continue;
      // The pattern applies to files only; filtering folders too would leave no way down into them
      // under a mask such as "*.txt".
      if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        folders.push_back(n);
      else if (MatchesPattern(pattern, n))
        files.push_back(n);
    } while (FindNextFileW(h, &f));
    FindClose(h);
  }
  auto byName = [](const std::u16string& a, const std::u16string& b) { return lstrcmpiW(a.c_str(), b.c_str()) < 0; };
  std::sort(folders.begin(), folders.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  int row = 0;
  // The shared row counter runs on from the folders to the files, so insert positions have no
  // gaps. The kind goes into the item data, where ViewRow reads it back.
  auto add = [&](const std::u16string& n, LPARAM kind) {
    SHFILEINFOW info{};
    // With SHGFI_USEFILEATTRIBUTES the icon follows from the name and the given attributes without
    // touching the disk, which is why the bare name without its folder is enough.
    SHGetFileInfoW(n.c_str(), kind == kFolderRow ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                   SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES);
    LVITEMW it{};
    it.mask = LVIF_TEXT | LVIF_PARAM | LVIF_IMAGE;
    it.iItem = row++;
    it.pszText = const_cast<LPWSTR>(n.c_str());
    it.lParam = kind;
    it.iImage = info.iIcon;
    SendMessageW(view, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it));
  };
  for (const auto& n : folders) add(n, kFolderRow);
  for (const auto& n : files) add(n, kFileRow);
  if (row > 0) {
    LVITEMW st{};
    st.stateMask = LVIS_FOCUSED;
    st.state = LVIS_FOCUSED;
    SendMessageW(view, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&st));
  }
  SendMessageW(view, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(view, nullptr, TRUE);
}

// The places bar shows the place of the current folder selected (none when it is elsewhere).
void MarkPlace(FileDlg* fd) {
  HWND bar = GetDlgItem(fd->dlg, ctl1);
  // There is no bar when the caller set OFN_EX_NOPLACESBAR.
  if (!bar) return;
  for (size_t i = 0; i < fd->places.size(); ++i) {
    LVITEMW st{};
    // The mask names both bits for each row, so a row that does not match has its old selection
    // and focus cleared.
    st.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    st.state = lstrcmpiW(fd->places[i].folder.c_str(), fd->folder.c_str()) == 0 ? LVIS_SELECTED | LVIS_FOCUSED : 0;
    SendMessageW(bar, LVM_SETITEMSTATE, WPARAM(i), reinterpret_cast<LPARAM>(&st));
  }
}

// Sends a CDN_ notification to the hook's dialog and returns its answer, or 0 when there is no
// hook window. Only the CDN_FILEOK call uses the answer.
LRESULT Notify(FileDlg* fd, UINT code) {
  if (!fd->hook || !IsWindow(fd->hook)) return 0;
  OFNOTIFYW n{};
  n.hdr.hwndFrom = fd->dlg;
  n.hdr.idFrom = 0;
  n.hdr.code = code;
  n.lpOFN = fd->ofn;
  // This is the caller's buffer, which OnOk fills just before CDN_FILEOK; at earlier notifications
  // it does not yet hold the user's choice.
  n.pszFile = fd->ofn->lpstrFile;
  return SendMessageW(fd->hook, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
}

// The one way to change folders once the dialog is up. The new folder is stored first because the
// list and the bar are built from it, and the hook is told last, so that it finds the new contents
// in place. Callers check that the folder exists where that is in doubt.
void EnterFolder(FileDlg* fd, const std::u16string& folder) {
  fd->folder = FolderForm(folder);
  SetDlgItemTextW(fd->dlg, stc4, fd->folder.c_str());
  FillList(fd);
  MarkPlace(fd);
  Notify(fd, CDN_FOLDERCHANGE);
}

// The parent of the current folder; false at a drive's root.
bool EnterParent(FileDlg* fd) {
  // For "C:\a\b" the offset is 5, and "C:\a\" goes on to EnterFolder, which drops the separator.
  // For "C:\" the offset equals the size, so there is no parent.
  const size_t at = NameOffset(fd->folder);
  if (at == 0 || at >= fd->folder.size()) return false;
  EnterFolder(fd, fd->folder.substr(0, at));
  return true;
}

void EnterPlace(FileDlg* fd, int index) {
  // The index may be -1, from a click beside the items or an empty selection, and a place's folder
  // may have vanished since the bar was built; both are ignored.
  if (index >= 0 && size_t(index) < fd->places.size() && IsFolder(fd->places[size_t(index)].folder))
    EnterFolder(fd, fd->places[size_t(index)].folder);
}

// What the name box names: the full path, with the default extension for a save.
std::u16string TypedPath(FileDlg* fd) {
  const std::u16string name = Trim(ItemText(fd->dlg, cmb13));
  if (name.empty()) return std::u16string();
  return Join(fd->folder, name);
}

// Answers a CDM_ GET message: the length with the zero, the text copied when it fits.
LRESULT GiveText(const std::u16string& s, WPARAM cch, LPARAM buf) {
  // For "a.txt" the answer is 6: a buffer of 6 gets the text, one of 5 gets nothing. A caller can
  // thus ask with a null buffer first and allocate the answer.
  const size_t need = s.size() + 1;
  if (buf && cch >= need) std::copy(s.c_str(), s.c_str() + need, reinterpret_cast<WCHAR*>(buf));
  return LRESULT(need);
}

// EndDialog only marks the dialog for closing, and the code after it still runs, so callers must
// return by themselves.
void Finish(FileDlg* fd, INT_PTR result) { EndDialog(fd->dlg, result); }

// Runs for the default button, for Enter and for a double click on a file. It tries navigation
// first, then a wildcard, then a file name with its checks; a plain return at any step keeps the
// dialog open.
void OnOk(FileDlg* fd) {
  OPENFILENAMEW* ofn = fd->ofn;
  // Enter in the places bar goes to its selected place; in the file view on a folder, or with
  // nothing typed, into the selected folder.
  HWND focus = GetFocus(), view = View(fd);
  // The null test matters: without a places bar GetDlgItem gives null, and a missing focus would
  // compare equal to it.
  if (focus && focus == GetDlgItem(fd->dlg, ctl1)) {
    EnterPlace(fd, int(SendMessageW(focus, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)));
    return;
  }
  std::u16string item;
  bool folder = false;
  const bool selected = ViewRow(view, SelectedRow(view), &item, &folder);
  const std::u16string name = Trim(ItemText(fd->dlg, cmb13));
  // With the focus in the view a selected folder wins over a name left in the box; with the focus
  // elsewhere a typed name wins.
  if (selected && folder && (focus == view || name.empty())) {
    EnterFolder(fd, Join(fd->folder, item));
    return;
  }
  if (name.empty()) return;
  // A wildcard is not a file to return: it becomes the list's pattern, and the box is emptied so
  // that the next OK does not apply it again.
  if (name.find_first_of(u"*?") != std::u16string::npos) {
    fd->patternOverride = name;
    FillList(fd);
    SetDlgItemTextW(fd->dlg, cmb13, u"");
    return;
  }
  std::u16string path = Join(fd->folder, name);
  if (path.empty()) {
    MessageBoxW(fd->dlg, (name + u"\nThe file name is not valid.").c_str(), fd->title.c_str(), MB_OK | MB_ICONWARNING);
    return;
  }
  // This also serves typed paths such as ".." or "C:\". It comes before the extension is added,
  // since "docs" should open the folder and not become "docs.txt".
  if (IsFolder(path)) {
    SetDlgItemTextW(fd->dlg, cmb13, u"");
    EnterFolder(fd, path);
    return;
  }
  const size_t nameAt = NameOffset(path);
  // The search for a dot starts at the name, so one in a folder does not count: with "txt",
  // "v1.2\report" becomes "v1.2\report.txt", while "report.doc" stays. nameAt remains right
  // because only the end grows.
  if (fd->save && !fd->defExt.empty() && path.find(u'.', nameAt) == std::u16string::npos)
    path += u"." + fd->defExt;
  // Read after the extension is added, so that the existence and overwrite checks look at the name
  // that will be returned.
  const DWORD attrs = GetFileAttributesW(path.c_str());
  const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
  const std::u16string shown = path.substr(nameAt);
  if (!fd->save && (ofn->Flags & OFN_FILEMUSTEXIST) && !exists) {
    MessageBoxW(fd->dlg, (shown + u"\nFile not found.\nCheck the file name and try again.").c_str(), fd->title.c_str(),
                MB_OK | MB_ICONWARNING);
    return;
  }
  // A save needs its folder in any case, an open only when the flag asks for it. FolderForm drops
  // the separator that the cut leaves at the end.
  if ((fd->save || (ofn->Flags & OFN_PATHMUSTEXIST)) && !IsFolder(FolderForm(path.substr(0, nameAt)))) {
    MessageBoxW(fd->dlg, (path + u"\nPath does not exist.\nCheck the path and try again.").c_str(), fd->title.c_str(),
                MB_OK | MB_ICONWARNING);
    return;
  }
  if (fd->save && exists && (ofn->Flags & OFN_OVERWRITEPROMPT)) {
    if (MessageBoxW(fd->dlg, (shown + u" already exists.\nDo you want to replace it?").c_str(), fd->title.c_str(),
                    MB_YESNO | MB_ICONWARNING) != IDYES)
      return;
  }
  // The caller's buffer.
  if (path.size() + 1 > ofn->nMaxFile) {
    // The needed size, closing zero included, goes into the first character: a path of 30
    // characters with room for 20 gives 31. It is capped because one WCHAR holds no more than
    // 0xFFFF.
    if (ofn->nMaxFile >= 1) ofn->lpstrFile[0] = WCHAR(path.size() + 1 > 0xFFFF ? 0xFFFF : path.size() + 1);
    fd->error = FNERR_BUFFERTOOSMALL;
    // Any result other than IDOK makes RunFileDialog return FALSE and pass on fd->error.
    Finish(fd, IDABORT);
    return;
  }
  std::copy(path.c_str(), path.c_str() + path.size() + 1, ofn->lpstrFile);
  // The type is the combo's selection, also when a hook selected it without a notification.
  const LRESULT type = SendDlgItemMessageW(fd->dlg, cmb1, CB_GETCURSEL, 0, 0);
  // The combo counts from 0 and nFilterIndex from 1. With no selection the answer is negative and
  // the index stays as it was.
  if (type >= 0 && size_t(type) < fd->filters.size()) ofn->nFilterIndex = DWORD(type + 1);
  ofn->nFileOffset = WORD(nameAt);
  const size_t dot = path.rfind(u'.');
  // For "C:\a\b.txt" the name is at 5 and the extension at 7. Without a dot in the name the offset
  // points at the closing zero.
  ofn->nFileExtension = WORD(dot != std::u16string::npos && dot >= nameAt ? dot + 1 : path.size());
  if (ofn->lpstrFileTitle && ofn->nMaxFileTitle) lstrcpynW(ofn->lpstrFileTitle, shown.c_str(), int(ofn->nMaxFileTitle));
  // The results are written before this call so that the hook can inspect them through lpOFN. They
  // stay in the caller's record even when the hook refuses.
  if (Notify(fd, CDN_FILEOK) != 0) return;  // the hook keeps the dialog open
  Finish(fd, IDOK);
}

// TRUE for WM_INITDIALOG accepts the default focus; FALSE for the rest leaves it to the dialog
// manager.
INT_PTR CALLBACK EmptyHookProc(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG; }

// The hook's child dialog: the caller's template or an empty one.
HWND MakeHook(FileDlg* fd) {
  OPENFILENAMEW* ofn = fd->ofn;
  const bool hookProc = (ofn->Flags & OFN_ENABLEHOOK) && ofn->lpfnHook;
  DLGPROC proc = hookProc ? reinterpret_cast<DLGPROC>(ofn->lpfnHook) : EmptyHookProc;
  // Passed as the creation parameter, so the hook procedure finds the caller's record in lParam of
  // its WM_INITDIALOG.
  const LPARAM init = reinterpret_cast<LPARAM>(ofn);
  // With this flag hInstance is not a module but the template itself, in memory; it is tested
  // first and so wins over a named template.
  if (ofn->Flags & OFN_ENABLETEMPLATEHANDLE)
    return CreateDialogIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(ofn->hInstance), fd->dlg, proc, init);
  if (ofn->Flags & OFN_ENABLETEMPLATE)
    return CreateDialogParamW(ofn->hInstance, ofn->lpTemplateName, fd->dlg, proc, init);
  // With neither a template nor a hook procedure there is nothing to host, so no child is made.
  if (!hookProc) return nullptr;
  const std::vector<WORD> t =
      qkcomdlg::EmptyTemplate(WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | DS_CONTROL | DS_3DLOOK, 0, 0);
  return CreateDialogIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(t.data()), fd->dlg, proc, init);
}

// The places: the desktop, the documents folder and the computer (the drive root), those whose
// folder exists.
std::vector<Place> Places() {
  std::vector<Place> out;
  const struct {
    int csidl;
    LPCWSTR name;
  } kPlaces[] = {{CSIDL_DESKTOPDIRECTORY, u"Desktop"}, {CSIDL_PERSONAL, u"Documents"}};
  for (const auto& k : kPlaces) {
    WCHAR path[MAX_PATH] = {};
    // A folder the shell can name need not exist, hence the second test.
    if (SUCCEEDED(SHGetFolderPathW(nullptr, k.csidl, nullptr, 0, path)) && IsFolder(path))
      out.push_back({k.name, FolderForm(path)});
  }
  // Added without a test, so the list of places has at least this entry.
  out.push_back({u"Computer", u"C:\\"});
  return out;
}

void MakePlaces(FileDlg* fd) {
  HWND bar = qkcomdlg::Child(fd->dlg, WC_LISTVIEWW, u"",
                             WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_ICON | LVS_SINGLESEL |
                                 LVS_SHOWSELALWAYS | LVS_SHAREIMAGELISTS,
                             8, 40, 80, 200, ctl1);
  if (!bar) return;
  SHFILEINFOW info{};
  // The returned list is the system's shared one. LVS_SHAREIMAGELISTS above keeps the control from
  // destroying it when the dialog closes.
  auto icons = reinterpret_cast<HIMAGELIST>(SHGetFileInfoW(u"C:\\", 0, &info, sizeof info, SHGFI_SYSICONINDEX));
  SendMessageW(bar, LVM_SETIMAGELIST, LVSIL_NORMAL, reinterpret_cast<LPARAM>(icons));
  SendMessageW(bar, LVM_SETBKCOLOR, 0, LPARAM(GetSysColor(COLOR_BTNSHADOW)));
  SendMessageW(bar, LVM_SETTEXTBKCOLOR, 0, LPARAM(CLR_NONE));
  SendMessageW(bar, LVM_SETTEXTCOLOR, 0, LPARAM(GetSysColor(COLOR_HIGHLIGHTTEXT)));
  fd->places = Places();
  // Rows are inserted in the order of the vector, since the row number is the only link back to a
  // place.
  for (size_t i = 0; i < fd->places.size(); ++i) {
    SHFILEINFOW icon{};
    SHGetFileInfoW(fd->places[i].folder.c_str(), FILE_ATTRIBUTE_DIRECTORY, &icon, sizeof icon,
                   SHGFI_SYSICONINDEX | SHGFI_USEFILEATTRIBUTES);
    LVITEMW it{};
    it.mask = LVIF_TEXT | LVIF_IMAGE;
    it.iItem = int(i);
    it.pszText = const_cast<LPWSTR>(fd->places[i].name.c_str());
    it.iImage = icon.iIcon;
    SendMessageW(bar, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it));
  }
}

// Creates the standard controls in pixels. The order of creation is also the tab order, so moving
// a call changes how the Tab key travels.
void MakeControls(FileDlg* fd) {
  HWND dlg = fd->dlg;
  const bool places = !(fd->flagsEx & OFN_EX_NOPLACESBAR);
  // With the bar the list starts at 96 (8 margin, 80 bar, 8 gap) and is 552 - 96 = 456 wide;
  // without it, it starts at 8 and is 544 wide.
  const int listX = places ? 96 : 8;
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES};
  // The list view class must be registered before the bar and the view are created.
  InitCommonControlsEx(&icc);
  qkcomdlg::Child(dlg, u"STATIC", u"Look &in:", WS_CHILD | WS_VISIBLE, 8, 12, 80, 20, -1);
  qkcomdlg::Child(dlg, u"STATIC", fd->folder.c_str(), WS_CHILD | WS_VISIBLE | SS_NOPREFIX | SS_PATHELLIPSIS, 96, 12,
                  348, 20, stc4);
  qkcomdlg::Child(dlg, u"BUTTON", u"&Up", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 452, 8, 100, 26, kUpButton);
  if (places) MakePlaces(fd);
  qkcomdlg::Child(dlg, u"LISTBOX", u"", WS_CHILD | WS_BORDER | LBS_NOINTEGRALHEIGHT, listX, 40, 552 - listX, 200, lst1);
  HWND view = qkcomdlg::Child(dlg, WC_LISTVIEWW, u"",
                              WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_LIST | LVS_SINGLESEL |
                                  LVS_SHOWSELALWAYS | LVS_SHAREIMAGELISTS,
                              listX, 40, 552 - listX, 200, lst2);
  if (view) {
    SHFILEINFOW info{};
    auto icons = reinterpret_cast<HIMAGELIST>(
        SHGetFileInfoW(u"C:\\", 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
    SendMessageW(view, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(icons));
  }
  qkcomdlg::Child(dlg, u"STATIC", u"File &name:", WS_CHILD | WS_VISIBLE, listX, 252, 96, 20, stc3);
  qkcomdlg::Child(dlg, u"EDIT", u"", WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, listX + 100, 250,
                  340 - listX, 22, cmb13);
  // Created without WS_VISIBLE on the same spot as cmb13. The typed name is read from cmb13, not
  // from here.
  qkcomdlg::Child(dlg, u"EDIT", u"", WS_CHILD | WS_BORDER | ES_AUTOHSCROLL, listX + 100, 250, 340 - listX, 22, edt1);
  qkcomdlg::Child(dlg, u"STATIC", u"Files of &type:", WS_CHILD | WS_VISIBLE, listX, 282, 96, 20, stc2);
  qkcomdlg::Child(dlg, u"COMBOBOX", u"", WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST,
                  listX + 100, 280, 340 - listX, 200, cmb1);
  qkcomdlg::Child(dlg, u"BUTTON", fd->save ? u"&Save" : u"&Open", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                  452, 248, 100, 26, IDOK);
  qkcomdlg::Child(dlg, u"BUTTON", u"Cancel", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 452, 280, 100, 26, IDCANCEL);
  if (fd->ofn->Flags & OFN_SHOWHELP)
    qkcomdlg::Child(dlg, u"BUTTON", u"&Help", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 452, 310, 100, 26, pshHelp);
  HWND types = GetDlgItem(dlg, cmb1);
  // Added in filter order to an unsorted combo, so combo row i is filters[i]; OnOk and the
  // CBN_SELCHANGE case rely on it.
  for (const Filter& f : fd->filters) SendMessageW(types, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f.description.c_str()));
  SendMessageW(types, CB_SETCURSEL, WPARAM(fd->ofn->nFilterIndex - 1), 0);
}

// Notifications of the file view and the places bar.
void OnNotify(FileDlg* fd, const NMHDR* h) {
  HWND view = View(fd);
  // Both the id and the window are compared, so a notification that merely carries the same id is
  // not taken for the view's.
  if (h->idFrom == lst2 && h->hwndFrom == view) {
    switch (h->code) {
      case LVN_ITEMCHANGED: {
        const auto* n = reinterpret_cast<const NMLISTVIEW*>(h);
        // The XOR keeps only changes of the selected bit; focus changes are dropped. Moving the
        // selection reports the old row as well as the new one, and the next test drops the old
        // one.
        if (!(n->uChanged & LVIF_STATE) || !((n->uNewState ^ n->uOldState) & LVIS_SELECTED)) return;
        if (!(n->uNewState & LVIS_SELECTED)) return;
        std::u16string name;
        bool folder = false;
        // A selected folder leaves the typed name alone, which lets the user browse while keeping
        // a name for a save. The box is set before the hook is told, so CDM_GETSPEC already
        // answers the new name.
        if (ViewRow(view, n->iItem, &name, &folder) && !folder) SetDlgItemTextW(fd->dlg, cmb13, name.c_str());
        Notify(fd, CDN_SELCHANGE);
        return;
      }
      case LVN_ITEMACTIVATE: {  // a double click: into a folder, or the file chosen
        std::u16string name;
        bool folder = false;
        if (!ViewRow(view, reinterpret_cast<const NMITEMACTIVATE*>(h)->iItem, &name, &folder)) return;
        if (folder) {
          EnterFolder(fd, Join(fd->folder, name));
        } else {
          // OnOk takes the file from the name box, so the box is filled before the call.
          SetDlgItemTextW(fd->dlg, cmb13, name.c_str());
          OnOk(fd);
        }
        return;
      }
      case LVN_KEYDOWN:
        if (reinterpret_cast<const NMLVKEYDOWN*>(h)->wVKey == VK_BACK) EnterParent(fd);
        return;
    }
    return;
  }
  if (h->idFrom == ctl1 && h->hwndFrom == GetDlgItem(fd->dlg, ctl1)) {
    if (h->code == NM_CLICK) EnterPlace(fd, reinterpret_cast<const NMITEMACTIVATE*>(h)->iItem);
    // Arrow keys merely move the bar's selection; Space, a click or Enter (through OnOk) opens the
    // place.
    if (h->code == LVN_KEYDOWN && reinterpret_cast<const NMLVKEYDOWN*>(h)->wVKey == VK_SPACE)
      EnterPlace(fd, int(SendMessageW(h->hwndFrom, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)));
  }
}

INT_PTR CALLBACK FileDlgProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  // On WM_INITDIALOG the state comes from the creation parameter, since DWLP_USER is not set yet.
  FileDlg* fd = msg == WM_INITDIALOG ? reinterpret_cast<FileDlg*>(lp) : FileDlgOf(dlg);
  if (!fd) return FALSE;
  switch (msg) {
    case WM_INITDIALOG: {
      // Stored before anything else, because the controls made below already send messages back to
      // this procedure.
      SetWindowLongPtrW(dlg, DWLP_USER, lp);
      fd->dlg = dlg;
      SetWindowTextW(dlg, fd->title.c_str());
      // Must precede MakeControls: Child asks the dialog for its font and hands it to each new
      // control.
      SendMessageW(dlg, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
      MakeControls(fd);
      // The reference binds to a temporary string made from the buffer, which lives until the end
      // of this block.
      const std::u16string& file = fd->ofn->lpstrFile;
      // Just the name goes into the box; RunFileDialog has already used the folder part to choose
      // the start folder.
      SetDlgItemTextW(dlg, cmb13, file.substr(NameOffset(file)).c_str());
      FillList(fd);
      MarkPlace(fd);
      // The hook's dialog below the standard controls; the dialog grows to hold it.
      fd->hook = MakeHook(fd);
      // A template that was asked for but can't be created ends the dialog, while a missing hook
      // without a template is normal.
      if ((fd->ofn->Flags & (OFN_ENABLETEMPLATE | OFN_ENABLETEMPLATEHANDLE)) && !fd->hook) {
        fd->error = CDERR_FINDRESFAILURE;
        EndDialog(dlg, IDABORT);
        return TRUE;
      }
      // The hook's dialog covers the whole client area behind the standard controls, so that
      // both share one coordinate system; its own controls move below the standard ones.
      int w = kWidth, h = kHeight;
      if (fd->hook) {
        RECT hr;
        GetWindowRect(fd->hook, &hr);
        w = std::max<int>(w, hr.right - hr.left);
        // The hook's height is added to the standard part: a template 100 pixels high gives 340 +
        // 100 = 440. The width is merely the larger of the two.
        h += hr.bottom - hr.top;
        std::vector<HWND> kids;
        // The children are collected first, so that moving them can't disturb the walk through the
        // sibling chain.
        for (HWND c = GetWindow(fd->hook, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) kids.push_back(c);
        for (HWND c : kids) {
          RECT cr;
          GetWindowRect(c, &cr);
          // Mapping two points converts the whole rectangle from the screen to the hook's client
          // area. A control at y = 10 then moves to 350.
          MapWindowPoints(nullptr, fd->hook, reinterpret_cast<POINT*>(&cr), 2);
          SetWindowPos(c, nullptr, cr.left, cr.top + kHeight, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        // Below the standard controls and clipped by them, so that its background never paints
        // over them.
        SetWindowLongPtrW(fd->hook, GWL_STYLE, GetWindowLongPtrW(fd->hook, GWL_STYLE) | WS_CLIPSIBLINGS);
        SetWindowPos(fd->hook, HWND_BOTTOM, 0, 0, w, h, SWP_NOACTIVATE);
      }
      RECT r{0, 0, w, h};
      // Turns the wanted client size into a window size with caption and borders. The left and top
      // edges become negative, hence the differences in the next call.
      AdjustWindowRectEx(&r, DWORD(GetWindowLongPtrW(dlg, GWL_STYLE)), FALSE, DWORD(GetWindowLongPtrW(dlg, GWL_EXSTYLE)));
      SetWindowPos(dlg, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      Notify(fd, CDN_INITDONE);
      // The hook may have destroyed the dialog while it handled CDN_INITDONE.
      if (IsWindow(dlg)) Notify(fd, CDN_FOLDERCHANGE);
      SetFocus(GetDlgItem(dlg, cmb13));
      // FALSE tells the dialog manager that the focus is already set; TRUE would move it to the
      // first control.
      return FALSE;
    }
    case WM_COMMAND: {
      const int id = LOWORD(wp), code = HIWORD(wp);
      if (id == IDOK) {
        OnOk(fd);
      } else if (id == IDCANCEL) {
        Finish(fd, IDCANCEL);
      } else if (id == pshHelp) {
        Notify(fd, CDN_HELP);
      } else if (id == cmb1 && code == CBN_SELCHANGE) {
        const LRESULT sel = SendDlgItemMessageW(dlg, cmb1, CB_GETCURSEL, 0, 0);
        if (sel >= 0) fd->ofn->nFilterIndex = DWORD(sel + 1);
        // Choosing a type drops a typed wildcard; otherwise CurrentPattern would go on preferring
        // it and the list would not change.
        fd->patternOverride.clear();
        FillList(fd);
        Notify(fd, CDN_TYPECHANGE);
      } else if (id == kUpButton && code == BN_CLICKED) {
        EnterParent(fd);
      }
      return TRUE;
    }
    case WM_NOTIFY:
      if (lp) OnNotify(fd, reinterpret_cast<const NMHDR*>(lp));
      return TRUE;
    case CDM_GETSPEC:
      // A dialog procedure's return value just says that the message was handled. The answer for
      // the sender has to go through DWLP_MSGRESULT, as in the other GET cases.
      SetWindowLongPtrW(dlg, DWLP_MSGRESULT, GiveText(Trim(ItemText(dlg, cmb13)), wp, lp));
      return TRUE;
    case CDM_GETFILEPATH: {
      std::u16string p = TypedPath(fd);
      // With nothing typed, or a name that can't be joined, the answer is the current folder.
      if (p.empty()) p = fd->folder;
      SetWindowLongPtrW(dlg, DWLP_MSGRESULT, GiveText(p, wp, lp));
      return TRUE;
    }
    case CDM_GETFOLDERPATH:
      SetWindowLongPtrW(dlg, DWLP_MSGRESULT, GiveText(fd->folder, wp, lp));
      return TRUE;
    case CDM_GETFOLDERIDLIST: {
      PIDLIST_ABSOLUTE p = ILCreateFromPathW(fd->folder.c_str());
      const UINT n = ILGetSize(p);
      // Here wParam counts bytes, not characters. The size is answered even when the list did not
      // fit and was not copied.
      if (p && lp && wp >= n) std::memcpy(reinterpret_cast<void*>(lp), p, n);
      ILFree(p);
      SetWindowLongPtrW(dlg, DWLP_MSGRESULT, LRESULT(n));
      return TRUE;
    }
    case CDM_SETCONTROLTEXT:
      SetDlgItemTextW(dlg, int(wp), reinterpret_cast<LPCWSTR>(lp));
      return TRUE;
    case CDM_HIDECONTROL:
      if (HWND c = GetDlgItem(dlg, int(wp))) ShowWindow(c, SW_HIDE);
      return TRUE;
    case CDM_SETDEFEXT: {
      // A null text clears the extension. Leading dots are removed because OnOk adds its own:
      // ".txt" is stored as "txt".
      std::u16string e = lp ? reinterpret_cast<LPCWSTR>(lp) : u"";
      while (!e.empty() && e[0] == u'.') e.erase(0, 1);
      fd->defExt = e;
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Checks the caller's record, builds the state, runs the modal dialog and turns its result into
// TRUE or an error code. The checks come first, so a bad record fails before any window appears.
BOOL RunFileDialog(LPOPENFILENAMEW ofn, bool save) {
  t_lastError = 0;
  if (!ofn) {
    t_lastError = CDERR_INITIALIZATION;
    return FALSE;
  }
  if (ofn->lStructSize != sizeof(OPENFILENAMEW) && ofn->lStructSize != OPENFILENAME_SIZE_VERSION_400W) {
    t_lastError = CDERR_STRUCTSIZE;
    return FALSE;
  }
  if (!ofn->lpstrFile || ofn->nMaxFile == 0) {
    t_lastError = CDERR_INITIALIZATION;
    return FALSE;
  }
  if ((ofn->Flags & (OFN_ENABLETEMPLATE | OFN_ENABLETEMPLATEHANDLE)) && !ofn->hInstance) {
    t_lastError = CDERR_NOHINSTANCE;
    return FALSE;
  }
  if ((ofn->Flags & OFN_ENABLEHOOK) && !ofn->lpfnHook) {
    t_lastError = CDERR_NOHOOK;
    return FALSE;
  }
  if ((ofn->Flags & OFN_ENABLETEMPLATE) && !FindResourceW(ofn->hInstance, ofn->lpTemplateName, RT_DIALOG)) {
    t_lastError = CDERR_FINDRESFAILURE;
    return FALSE;
  }
  FileDlg fd;
  fd.ofn = ofn;
  fd.save = save;
  // The shorter, older record ends before FlagsEx, so the field may be read only when the size is
  // the full one.
  fd.flagsEx = ofn->lStructSize == sizeof(OPENFILENAMEW) ? ofn->FlagsEx : 0;
  fd.title = ofn->lpstrTitle && *ofn->lpstrTitle ? ofn->lpstrTitle : (save ? u"Save As" : u"Open");
  fd.defExt = ofn->lpstrDefExt ? ofn->lpstrDefExt : u"";
  // The list is pairs of zero-ended strings closed by an empty one: "Text\0*.txt\0All\0*.*\0\0"
  // gives two filters. A description without a pattern ends the reading and is dropped.
  for (LPCWSTR f = ofn->lpstrFilter; f && *f;) {
    Filter one;
    one.description = f;
    f += one.description.size() + 1;
    if (!*f) break;
    one.pattern = f;
    f += one.pattern.size() + 1;
    fd.filters.push_back(std::move(one));
  }
  // Afterwards the index is 1 to the number of filters, or 0 when there are none; with two
  // filters, 5 becomes 1. The caller's record is changed.
  if (ofn->nFilterIndex == 0 || ofn->nFilterIndex > fd.filters.size()) ofn->nFilterIndex = fd.filters.empty() ? 0 : 1;
  // The start folder: the folder of a path in the buffer, else the initial folder, else the
  // current one.
  const size_t fileLen = size_t(lstrlenW(ofn->lpstrFile));
  // The initial text must end inside the buffer, with its zero counted in nMaxFile.
  if (fileLen >= ofn->nMaxFile) {
    t_lastError = FNERR_INVALIDFILENAME;
    return FALSE;
  }
  const std::u16string file(ofn->lpstrFile, fileLen);
  const size_t at = NameOffset(file);
  // With "C:\a\b.txt" the start folder is "C:\a" if that exists. A bare name gives 0 and falls
  // through to the next choice.
  if (at > 0 && IsFolder(FolderForm(file.substr(0, at))))
    fd.folder = FolderForm(file.substr(0, at));
  else if (ofn->lpstrInitialDir && *ofn->lpstrInitialDir && IsFolder(ofn->lpstrInitialDir))
    fd.folder = FolderForm(ofn->lpstrInitialDir);
  else
    fd.folder = FolderForm(qkplat::CurrentFolder());

  // The size here, 373 by 209 dialog units, is provisional; WM_INITDIALOG sets the final one in
  // pixels. The vector must outlive the call below, which reads the template from it.
  const std::vector<WORD> t = qkcomdlg::EmptyTemplate(
      WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_3DLOOK | ((ofn->Flags & OFN_ENABLESIZING) ? WS_THICKFRAME : 0),
      kWidth * 4 / 6, kHeight * 8 / 13);
  const INT_PTR r = DialogBoxIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(t.data()), ofn->hwndOwner,
                                            FileDlgProc, reinterpret_cast<LPARAM>(&fd));
  if (r == IDOK) return TRUE;
  // A result of -1 means the dialog could not be created. A cancel has neither that nor an
  // fd.error, so the code stays 0 and the caller can tell it from a failure.
  t_lastError = fd.error ? fd.error : (r == -1 ? CDERR_DIALOGFAILURE : 0);
  return FALSE;
}

}  // namespace

QKPLAT_API BOOL GetOpenFileNameW(LPOPENFILENAMEW lpofn) { return RunFileDialog(lpofn, false); }
QKPLAT_API BOOL GetSaveFileNameW(LPOPENFILENAMEW lpofn) { return RunFileDialog(lpofn, true); }
QKPLAT_API DWORD CommDlgExtendedError(void) { return t_lastError; }

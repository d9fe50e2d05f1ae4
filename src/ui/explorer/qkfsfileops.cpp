// The file-system storage's changes to the file system (rename, delete, new folder, drops with
// companion files) through the shell's file operation, the drop decisions of a drag, the sort
// order of rows, the lazy icons of rows and the refresh of a drive row.
#include <cstring>
#include <string>
#include <vector>

#include "base/qkfileops.h"
#include "base/qkformat.h"
#include "base/qklang.h"
#include "formats/riff/qkcompanion.h"
#include "qkkernel_strings.h"
#include "ui/explorer/qkfsstorage.h"

namespace {

using u16 = std::u16string;

// These are plain Win32 codes handed back through an HRESULT. Being positive, they pass
// SUCCEEDED(), so a caller has to compare the result with S_OK to notice them.
constexpr int kResultAccessDenied = 5;     // ERROR_ACCESS_DENIED: a failed rename or drop
constexpr int kResultCannotMake = 82;      // ERROR_CANNOT_MAKE: no new folder
constexpr int kResultAborted = 995;        // ERROR_OPERATION_ABORTED: a delete or drop not done

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Index of the first character of the file name: 5 for "C:\a\b.wav", 2 for the drive-relative
// "C:x.wav", 0 for a bare name. A path that ends in a separator gives its own length, so the name
// is empty.
size_t NameStartOf(const u16& path) {
  size_t cut = path.find_last_of(u"\\/");
  if (cut != u16::npos) return cut + 1;
  return path.size() >= 2 && path[1] == u':' ? 2 : 0;
}
u16 FileNameOf(const u16& path) { return path.substr(NameStartOf(path)); }
// The path without its file name and without the separator before it.
u16 FolderPartOf(const u16& path) {
  // The separator before the name is dropped except behind a drive letter: "C:\m\a.wav" gives
  // "C:\m", but "C:\a.wav" gives "C:\", because "C:" alone would mean the drive's current folder.
  size_t start = NameStartOf(path);
  if (start > 0 && IsSeparator(path[start - 1]) && !(start == 3 && path[1] == u':')) --start;
  return path.substr(0, start);
}
// A folder path without separators at its end (a drive root keeps its own).
u16 TrimFolder(u16 path) {
  while (path.size() > 1 && IsSeparator(path.back()) && !(path.size() == 3 && path[1] == u':')) path.pop_back();
  return path;
}
// An empty folder yields the bare name, and a folder that ends in a separator (a drive root) gets
// no second one.
u16 JoinPath(const u16& folder, const u16& name) {
  if (folder.empty() || IsSeparator(folder.back())) return folder + name;
  return folder + u"\\" + name;
}
// Compares without regard to case, which is how paths are matched throughout this code.
bool SameName(const u16& a, const u16& b) { return lstrcmpiW(a.c_str(), b.c_str()) == 0; }
// Files and folders alike count. A failed query reads as "not there", whatever made it fail.
bool PathExists(const u16& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The list's items are pointers to separately allocated row blocks. The pointer returned here must
// not be used after ReplaceRow on the same index, since resizing can move the block.
_exprow* RowOf(tQKLIST* rows, INT index) {
  if (!rows || index < 0 || index >= rows->itemCount) return nullptr;
  return reinterpret_cast<_exprow**>(rows->items)[index];
}

// The names of a double-zero-terminated list.
std::vector<u16> SplitList(LPCWSTR list) {
  std::vector<u16> names;
  // Steps over the text and its zero; the empty string that closes the list ends the loop. A null
  // list gives no names.
  for (LPCWSTR p = list; p && *p; p += lstrlenW(p) + 1) names.emplace_back(p);
  return names;
}
// The shell's list format: {"a", "b"} becomes a, 0, b, 0, 0. The extra zero is what ends the list
// for SHFileOperationW.
u16 JoinList(const std::vector<u16>& names) {
  u16 out;
  for (const u16& n : names) {
    out += n;
    out += u'\0';
  }
  out += u'\0';
  return out;
}

// One shell operation; the keyboard focus is given back afterwards.
int RunShellOperation(HWND owner, UINT func, const u16& from, const u16* to, FILEOP_FLAGS flags,
                      SHFILEOPSTRUCTW* op) {
  // Taken before the operation, because the shell's confirmation and progress windows can move the
  // focus.
  HWND focus = GetFocus();
  *op = SHFILEOPSTRUCTW{};
  op->hwnd = owner;
  op->wFunc = func;
  // The structure borrows the callers' strings, some of them temporaries, so pFrom and pTo must
  // not be read once the call is over. The callers look at the abort flag and the name mappings,
  // which stay valid.
  op->pFrom = from.c_str();
  op->pTo = to ? to->c_str() : nullptr;
  op->fFlags = flags;
  // A zero result does not prove that the work was done: the user can decline a step and the shell
  // reports it in fAnyOperationsAborted, so callers test both.
  int result = SHFileOperationW(op);
  if (focus && GetFocus() != focus) SetFocus(focus);
  return result;
}

// The paths of a heap list of companion-file records.
std::vector<u16> RecordPaths(tQKLIST* list) {
  std::vector<u16> paths;
  for (INT i = 0; i < list->itemCount; ++i) {
    auto* text = reinterpret_cast<const WCHAR*>(reinterpret_cast<BYTE**>(list->items)[i]);
    // The scan stops one character before the field's end, so a record without a terminator cannot
    // lead past its fixed size.
    size_t n = 0;
    while (n < QK_RELATEDFILE_BYTES / 2 - 1 && text[n]) ++n;
    paths.emplace_back(text, n);
  }
  return paths;
}

// Owns a list of heap items for one scope, so early returns release it. The pointer stays null
// when creation fails, which callers have to test before use.
struct RecordList {
  tQKLIST* list = nullptr;
  RecordList() { QkList_CreateExZ(&list, sizeof(void*), 16, 16, QKLIST_HEAPITEMS); }
  ~RecordList() {
    if (list) QkList_Destroy(list);
  }
};

// A linear search that ignores case, so two spellings of one path count as the same file.
bool Contains(const std::vector<u16>& names, const u16& name) {
  for (const u16& n : names)
    if (SameName(n, name)) return true;
  return false;
}

// Writes a rebuilt row block over rows[index].
bool ReplaceRow(tQKLIST* rows, INT index, const std::vector<BYTE>& block) {
  // The resize may move the block, so the copy below fetches the item pointer from the list again
  // instead of using an earlier one.
  if (FAILED(QkList_ReAllocItem(rows, index, block.size()))) return false;
  std::memcpy(reinterpret_cast<BYTE**>(rows->items)[index], block.data(), block.size());
  return true;
}

// ---- rename, delete, new folder ----------------------------------------------------------------

HRESULT RenameRow(CExpStorageFS*, _EXPMSG* r) {
  _exprow* row = RowOf(r->rows, r->index);
  if (!row) return E_INVALIDARG;
  if (row->type == EXPROW_TYPE_FAVORITE) return E_NOTIMPL;  // the favourites' own rename
  if (!r->first || !r->second) return E_POINTER;
  // Both paths are copied into strings of their own, because the new one may still be extended
  // below.
  u16 oldPath(static_cast<LPCWSTR>(r->first)), newPath(static_cast<LPCWSTR>(r->second));
  // A new name without an extension keeps the old one; a final dot asks for none.
  u16 oldName = FileNameOf(oldPath);
  // With "take.wav" as the old name, "mix" becomes "mix.wav", while "mix.aif" and "mix." stay as
  // typed because they hold a dot. An old name that ends in its dot has no extension to hand on.
  size_t dot = oldName.find_last_of(u'.');
  if (FileNameOf(newPath).find(u'.') == u16::npos && dot != u16::npos && dot + 1 < oldName.size())
    newPath += oldName.substr(dot);
  u16 from = JoinList({oldPath}), to = JoinList({newPath});
  SHFILEOPSTRUCTW op;
  // On failure or refusal the row is left as it was, so the list keeps matching the disk.
  if (RunShellOperation(r->hwnd, FO_RENAME, from, &to, 0, &op) || op.fAnyOperationsAborted) return kResultAccessDenied;

  u16 name = FileNameOf(newPath);
  // The case correction goes to the displayed column text alone; the row's name keeps the exact
  // spelling used on disk, since paths are built from it.
  std::vector<WCHAR> text(name.begin(), name.end());
  text.push_back(0);
  QkExpStorage_FixNameCase(text.data());
  // A row without column text shows its name, so it gets no text here either.
  bool hasText = row->textLength != 0;
  // The texts lie inside the row block behind its header, so a name of another length needs a new
  // block rather than an edit in place.
  std::vector<BYTE> block = QkExpStorage_BuildRow(row->flags, row->type, row->icon, row->openIcon, name.c_str(),
                                                  int(name.size()) + 1, hasText ? text.data() : nullptr,
                                                  hasText ? int(text.size()) : 0);
  auto* fresh = reinterpret_cast<_exprow*>(block.data());
  // BuildRow leaves these fields zero. They are carried over before ReplaceRow, because the old
  // block can be gone after it.
  fresh->extra = row->extra;
  fresh->value1 = row->value1;
  fresh->value2 = row->value2;
  fresh->privateData = row->privateData;
  ReplaceRow(r->rows, r->index, block);
  return S_OK;
}

// Checks the type of the first affected row, gathers the companions while the files still exist,
// deletes the files and then the companions. The paths come from the request's own list, not from
// the rows, and the rows themselves stay in the list.
HRESULT DeleteRows(CExpStorageFS* s, _EXPMSG* r) {
  INT first = r->index;
  if (first == -1) {
    // Index -1 stands for a multiple selection: the request then carries a list of DWORD row
    // indices. The item size is checked because the first item is read straight out of the list's
    // storage.
    auto* indices = reinterpret_cast<tQKLIST*>(r->fourth);
    if (!indices || indices->itemCount < 1 || indices->itemSize != sizeof(DWORD)) return E_INVALIDARG;
    first = INT(*reinterpret_cast<const DWORD*>(indices->items));
  }
  _exprow* row = RowOf(r->rows, first);
  if (!row) return E_INVALIDARG;
  if (row->type == EXPROW_TYPE_FAVORITE) return E_NOTIMPL;  // favourites leave the list, no file goes
  if (!r->first) return E_POINTER;
  std::vector<u16> paths = SplitList(static_cast<LPCWSTR>(r->first));
  // An empty path list is a success with nothing done.
  if (paths.empty()) return S_OK;

  std::vector<u16> companions;
  if (s->relatedFiles) {
    RecordList related;
    if (!related.list) return E_OUTOFMEMORY;
    // The related list is filled for the whole selection first and read once afterwards.
    for (const u16& p : paths) {
      HRESULT hr = QkFillRelatedFilenamesList(related.list, p.c_str(), FALSE);
      if (FAILED(hr)) return hr;
    }
    // A companion the user selected as well, or one shared by two files, must not be queued twice:
    // its second deletion would fail on a path that is already gone.
    for (const u16& c : RecordPaths(related.list))
      if (!Contains(paths, c) && !Contains(companions, c)) companions.push_back(c);
  }

  // Undo support sends the files to the recycle bin where there is one. A third argument of 1
  // drops the shell's question.
  FILEOP_FLAGS flags = FOF_ALLOWUNDO | (r->third == 1 ? FOF_NOCONFIRMATION : 0);
  SHFILEOPSTRUCTW op;
  bool failed = RunShellOperation(r->hwnd, FO_DELETE, JoinList(paths), nullptr, flags, &op) != 0 ||
                op.fAnyOperationsAborted;
  // The disk has the last word: a file that still exists makes the request fail even when the
  // shell reported success.
  for (const u16& p : paths) failed = failed || PathExists(p);
  if (failed) return kResultAborted;
  // The companions follow only a deletion that happened.
  HRESULT result = S_OK;
  // One operation per companion, so a failure on one does not keep the rest from being tried. The
  // caller learns of it through 995, although the main files are gone by then.
  for (const u16& c : companions) {
    if (RunShellOperation(r->hwnd, FO_DELETE, JoinList({c}), nullptr,
                          FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT, &op) ||
        op.fAnyOperationsAborted)
      result = kResultAborted;
  }
  return result;
}

// Picks the first free name, creates the folder and appends a row for it. Both the parent path and
// the row list must be given.
HRESULT NewFolder(CExpStorageFS* s, _EXPMSG* r) {
  if (!r->first || !r->rows) return E_POINTER;
  u16 parent(static_cast<LPCWSTR>(r->first));
  u16 base = QkGetString(qk::KernelLang(), QKLS_EXPS_NEWFOLDER);
  u16 name = base;
  // The plain name is tried first, then "name (2)", "name (3)" and so on up to 99999. With the
  // plain name and (2) taken, the result is "name (3)".
  for (unsigned n = 2; PathExists(JoinPath(parent, name)); ++n) {
    if (n > 99999) return kResultCannotMake;
    WCHAR numbered[MAX_PATH];
    QkCchPrintF(numbered, MAX_PATH, nullptr, u"%s (%u)", base.c_str(), n);
    name = numbered;
  }
  u16 path = JoinPath(parent, name);
  // The search above merely picks a name; creation still fails if something else has taken it in
  // the meantime or the parent refuses.
  if (!CreateDirectoryW(path.c_str(), nullptr)) return kResultCannotMake;
  // Index -1 appends the row. The name length counts the closing zero, and the row has no column
  // text, so its name is what is shown.
  QkExpStorage_AddRow(r->rows, -1, EXPROW_CONTAINER | FILE_ATTRIBUTE_DIRECTORY, EXPROW_TYPE_FILE, s->folderIcon,
                      s->openFolderIcon, name.c_str(), int(name.size()) + 1, nullptr, 0);
  return S_OK;
}

// ---- drops ---------------------------------------------------------------------------------------

// A dragged item may go to My Favorites when its row carries private data that marks a server or
// a share, or a folder that is not My Documents.
bool QualifiesAsFavorite(const _expfileitem* item) {
  if (!item->row || !item->row->privateData) return false;
  // The private data is read as a row type, so it has to begin with at least one DWORD.
  DWORD word = *static_cast<const DWORD*>(item->row->privateData);
  return word == EXPROW_TYPE_SERVER || word == EXPROW_TYPE_SHARE ||
         ((item->rowFlags & FILE_ATTRIBUTE_DIRECTORY) && word != EXPROW_TYPE_MYDOCUMENTS);
}

// Path `which` (0 old, 1 new) of pair k of a heap list of rename records.
u16 PairPath(tQKLIST* pairs, INT k, int which) {
  // A rename record is two fields of QK_RELATEDFILE_BYTES each, the old path first and the new one
  // right behind it.
  auto* text = reinterpret_cast<const WCHAR*>(reinterpret_cast<BYTE**>(pairs->items)[k] + which * QK_RELATEDFILE_BYTES);
  size_t n = 0;
  while (n < QK_RELATEDFILE_BYTES / 2 - 1 && text[n]) ++n;
  return u16(text, n);
}

// Rename pairs name the companions' new names beside the old file (the new name part, the old
// folder): a drop places them in its target folder. QK_E_BADFILENAME when a name does not fit.
HRESULT PairsInto(tQKLIST* pairs, const u16& folder) {
  for (INT k = 0; k < pairs->itemCount; ++k) {
    // For the target "E:\b", a pair whose new path is "D:\a\take (2).qkl" becomes "E:\b\take
    // (2).qkl". The old path stays, since it is the key by which DropFiles finds the pair.
    const u16 to = JoinPath(folder, FileNameOf(PairPath(pairs, k, 1)));
    // Equal length is refused too, because the field must keep room for the closing zero. Pairs
    // before this one are already rewritten at that point, so the caller discards the list.
    if (to.size() >= QK_RELATEDFILE_BYTES / 2) return QK_E_BADFILENAME;
    auto* text = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE**>(pairs->items)[k] + QK_RELATEDFILE_BYTES);
    // Clearing the whole field removes the longer remains of the former path and supplies the
    // terminator.
    std::memset(text, 0, QK_RELATEDFILE_BYTES);
    std::memcpy(text, to.c_str(), to.size() * sizeof(WCHAR));
  }
  return S_OK;
}

// A name with " (n)" before its first dot (leading dots aside): companion files that extend the
// name ("take.wav.qkl") are renamed alike.
u16 NumberedName(const u16& name, unsigned n) {
  WCHAR number[24];
  QkCchPrintF(number, 24, nullptr, u" (%u)", n);
  // With n = 2, "take.wav.qkl" gives "take (2).wav.qkl" and ".take.wav" gives ".take (2).wav". A
  // name without a further dot, such as "take", gets the number at its end.
  size_t lead = name.find_first_not_of(u'.');
  size_t dot = lead == u16::npos ? u16::npos : name.find(u'.', lead);
  if (dot == u16::npos) return name + number;
  return name.substr(0, dot) + number + name.substr(dot);
}

// The path is a fixed field that may be filled to its last character, so the length is bounded
// instead of relying on a terminator.
u16 ItemPath(const _expfileitem* item) {
  size_t n = 0;
  while (n < EXPFILE_PATHLEN && item->path[n]) ++n;
  return u16(item->path, n);
}

// Volumes as drive letters and network paths see them: different when one path is a network path
// and the other a drive path, or when two drive paths name different drives.
bool VolumesDiffer(const u16& a, const u16& b) {
  // Two network paths count as the same volume whatever their servers, and so does a pair in which
  // one path is neither form, an empty one included.
  auto network = [](const u16& p) { return p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\'; };
  auto drive = [](const u16& p) { return p.size() >= 2 && p[1] == u':'; };
  if ((network(a) && drive(b)) || (drive(a) && network(b))) return true;
  auto letter = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; };
  if (drive(a) && drive(b)) return letter(a[0]) != letter(b[0]);
  return false;
}

}  // namespace

// Works in two stages: first a complete plan of source and target paths, which touches no file,
// then one shell operation for the whole plan. An error while planning therefore leaves the disk
// unchanged. After the operation, the metadata that names files is brought up to the new names.
QK_API HRESULT QkExpStorage_DropFiles(CExpStorageFS* s, _EXPMSG* r) {
  if (!s || !r) return E_POINTER;
  auto* target = reinterpret_cast<const _exprow*>(r->fourth);
  tQKLIST* dragged = r->rows;
  if (!target || !dragged) return S_OK;
  // The list in the request holds dragged items here, not rows as in the other requests.
  auto itemAt = [&](INT i) { return reinterpret_cast<const _expfileitem*>(reinterpret_cast<void**>(dragged->items)[i]); };
  switch (target->type) {
    case EXPROW_TYPE_MYDOCUMENTS:
    case EXPROW_TYPE_DRIVE:
    case EXPROW_TYPE_FILE:
    case EXPROW_TYPE_CDDRIVE:
    case EXPROW_TYPE_CUSTOMROOT:
      break;
    case EXPROW_TYPE_MYFAVORITES:
      // Adding favourites is the favourites' code; rows of this storage never qualify.
      for (INT i = 0; i < dragged->itemCount; ++i)
        if (QualifiesAsFavorite(itemAt(i))) return E_NOTIMPL;
      return S_OK;
    default:
      return S_OK;
  }
  if (!r->second) return E_POINTER;
  const bool copy = r->code == EXPS_DROPCOPY;
  // Trimmed so that it can be compared with the sources' folders, which are trimmed the same way.
  const u16 targetFolder = TrimFolder(static_cast<LPCWSTR>(r->second));

  // Each dragged item goes with its companion files as one group. When any name of a group is
  // taken in the target folder, the whole group takes the first free numbered name, so that
  // the companions keep belonging to their file (and never attach to the file already there).
  struct Placement {
    // One file's way from its present path to its full target path.
    u16 from, to;
  };
  struct Renamed {
    // A group that got a numbered name: the file's new path and the rename pairs of its
    // companions. The pairs list belongs to this record and is released after the shell operation
    // or by releaseRenamed.
    u16 media;
    tQKLIST* pairs;
  };
  std::vector<Placement> plan;
  std::vector<Renamed> renamed;
  // Holds the paths already placed in some group. When a file and its companion are both dragged,
  // the companion goes with whichever group reaches it first and is not planned again.
  std::vector<u16> seen;
  // Has to run before a return taken while groups may already hold pairs lists.
  auto releaseRenamed = [&]() {
    for (Renamed& g : renamed) QkList_Destroy(g.pairs);
  };
  RecordList related;
  if (s->relatedFiles && !related.list) return E_OUTOFMEMORY;
  for (INT i = 0; i < dragged->itemCount; ++i) {
    u16 path = ItemPath(itemAt(i));
    if (path.empty() || Contains(seen, path)) continue;
    // The dragged item stays first in its group; the tests on moving[0] below depend on that
    // order.
    std::vector<u16> group{path};
    seen.push_back(path);
    if (s->relatedFiles) {
      HRESULT hr = QkFillRelatedFilenamesList(related.list, path.c_str(), TRUE);
      if (FAILED(hr)) {
        releaseRenamed();
        return hr;
      }
      for (const u16& c : RecordPaths(related.list))
        if (!Contains(seen, c)) {
          group.push_back(c);
          seen.push_back(c);
        }
    }
    // A move within one folder leaves that name where it is.
    std::vector<u16> moving;
    for (const u16& name : group) {
      u16 folder = GetFileAttributesW(name.c_str()) == FILE_ATTRIBUTE_DIRECTORY ? name : FolderPartOf(name);
      // A copy keeps every name, so copying "take.wav" into its own folder finds the name taken
      // and makes "take (2).wav".
      if (copy || !SameName(TrimFolder(folder), targetFolder)) moving.push_back(name);
    }
    if (moving.empty()) continue;
    bool taken = false;
    // One taken name is enough: if just the companion's name exists in the target, the file is
    // renumbered with it.
    for (const u16& name : moving) taken = taken || PathExists(JoinPath(targetFolder, FileNameOf(name)));
    // moving[0] differs from the dragged path when the file already lies in the target folder and
    // companions alone move. They then keep their names, since their file does too.
    if (!taken || moving[0] != path) {
      for (const u16& name : moving) plan.push_back({name, JoinPath(targetFolder, FileNameOf(name))});
      continue;
    }
    tQKLIST* pairs = nullptr;
    if (FAILED(QkList_CreateExZ(&pairs, sizeof(void*), 16, 16, QKLIST_HEAPITEMS))) {
      releaseRenamed();
      return E_OUTOFMEMORY;
    }
    u16 media;
    for (unsigned n = 2; n < 100000; ++n) {
      u16 candidate = JoinPath(targetFolder, NumberedName(FileNameOf(path), n));
      if (PathExists(candidate)) continue;
      // Pairs built for the previous number carry that number in their names and must go before
      // the next try.
      QkList_DeleteList(pairs, 0, pairs->itemCount, FALSE);
      if (group.size() > 1) {
        // The pairs give the companions the names that fit the candidate. They come back beside
        // the old file, so PairsInto moves them to the target folder before they are tested.
        HRESULT hr = QkFillRenameFilenamesList(pairs, path.c_str(), candidate.c_str());
        if (SUCCEEDED(hr)) hr = PairsInto(pairs, targetFolder);
        if (FAILED(hr)) {
          QkList_Destroy(pairs);
          releaseRenamed();
          return hr;
        }
      }
      // The number is accepted when the companions' new names are free as well. If "take (2).wav"
      // is free but "take (2).wav.qkl" exists, the search goes on with 3.
      bool free = true;
      for (INT k = 0; k < pairs->itemCount && free; ++k)
        free = !PathExists(PairPath(pairs, k, 1));
      if (free) {
        media = candidate;
        break;
      }
    }
    if (media.empty()) {
      QkList_Destroy(pairs);
      continue;  // no free name: the group stays
    }
    plan.push_back({path, media});
    // Starts at 1 because the file itself is already planned. A companion without a matching pair
    // keeps its own name in the target folder.
    for (size_t k = 1; k < moving.size(); ++k) {
      u16 to = JoinPath(targetFolder, FileNameOf(moving[k]));
      for (INT p = 0; p < pairs->itemCount; ++p)
        if (SameName(PairPath(pairs, p, 0), moving[k])) to = PairPath(pairs, p, 1);
      plan.push_back({moving[k], to});
    }
    // From here the pairs list belongs to `renamed`.
    renamed.push_back({media, pairs});
  }
  // A renamed group adds at least its file to the plan, so an empty plan means there is no pairs
  // list to release.
  if (plan.empty()) return S_OK;

  // The shell matches sources and targets by position, so both lists must have the same length and
  // order.
  std::vector<u16> froms, tos;
  for (const Placement& p : plan) {
    froms.push_back(p.from);
    tos.push_back(p.to);
  }
  // Renaming on collision covers names the plan saw as free: "a\take.wav" and "b\take.wav" dropped
  // together both aim at "take.wav". The mapping handle, asked for when companions are in use,
  // reports what the shell chose instead.
  FILEOP_FLAGS flags = FOF_MULTIDESTFILES | FOF_RENAMEONCOLLISION | (s->relatedFiles ? FOF_WANTMAPPINGHANDLE : 0) |
                       (copy ? FOF_SIMPLEPROGRESS : 0);
  u16 to = JoinList(tos);
  SHFILEOPSTRUCTW op;
  // The result is kept until the end, because the pairs lists and the mapping handle have to be
  // released whatever it says.
  int shell = RunShellOperation(r->hwnd, copy ? FO_COPY : FO_MOVE, JoinList(froms), &to, flags, &op);
  // Sidecars of renamed groups name their file's new name.
  for (Renamed& g : renamed) {
    QkRenameChangeAttachedFilenameMeta(g.pairs, g.media.c_str());
    QkList_Destroy(g.pairs);
  }
  // The handle stays null when no mappings were requested or the shell had nothing to rename.
  if (auto* maps = static_cast<HANDLETOMAPPINGS*>(op.hNameMappings)) {
    // Items the shell still had to rename: metadata that names a file follows the new names.
    tQKLIST* pairs = nullptr;
    if (SUCCEEDED(QkList_CreateExZ(&pairs, sizeof(void*), 16, 16, QKLIST_HEAPITEMS))) {
      for (UINT i = 0; i < maps->uNumberOfMappings; ++i) {
        // Built in the layout of a rename pair, old path then new path, zeroed first so that both
        // fields are terminated.
        BYTE record[QK_RENAMEPAIR_BYTES] = {};
        lstrcpynW(reinterpret_cast<LPWSTR>(record), maps->lpSHNameMapping[i].pszOldPath, MAX_PATH - 1);
        lstrcpynW(reinterpret_cast<LPWSTR>(record + QK_RELATEDFILE_BYTES), maps->lpSHNameMapping[i].pszNewPath,
                  MAX_PATH - 1);
        INT used = -1;
        QkList_AllocAndInsertItem(pairs, record, sizeof record, -1, &used);
      }
      QkRenameChangeAttachedFilenameMeta(pairs);
      QkList_Destroy(pairs);
    }
    // Stands outside the branch above, so the shell's handle is released even when the pairs list
    // could not be created.
    SHFreeNameMappings(op.hNameMappings);
  }
  // A cancelled operation is reported as 995 and other shell errors as 5, so the caller can tell
  // the user's own refusal from a failure.
  if (shell == int(ERROR_CANCELLED) || op.fAnyOperationsAborted) return kResultAborted;
  return shell ? kResultAccessDenied : S_OK;
}

// Turns the modifier keys and the pointer's place into two answers, accept and copy. Ctrl means
// copy; no key means copy between volumes and move within one; Shift is decided by where the drag
// began and what lies under it.
QK_API void QkExpStorage_DropFeedback(CExpStorageFS* s, tQKLIST* dragged, const _exprow* target,
                                      _expdropstate* state) {
  if (!s || !dragged || !state) return;
  const DWORD word = state->dragFlags;
  auto itemAt = [&](INT i) { return reinterpret_cast<const _expfileitem*>(reinterpret_cast<void**>(dragged->items)[i]); };
  // Evaluated only when neither key is held. The first dragged item speaks for the whole
  // selection.
  auto volumesDiffer = [&]() {
    if (dragged->itemCount < 1) return false;
    u16 source = FolderPartOf(ItemPath(itemAt(0)));
    LPCWSTR tree = (word & EXPDRAG_INLIST) ? state->selectedPath
                                           : ((word & EXPDRAG_INTERNAL) ? state->highlightPath : state->selectedPath);
    if (!tree || !*tree) return false;  // no tree item: the same volume
    u16 display(tree);
    // Over a list row, the target is the tree's selected folder plus that row's name; the tree's
    // path alone would describe the parent.
    if (word & EXPDRAG_INLIST) display = display + u"\\" + (target ? ExpRow_Name(target) : u"");
    WCHAR resolved[EXPS_PATHLEN];
    // Without a target the type is the root, which resolves to an empty path, and VolumesDiffer
    // then answers "same".
    QkExpStorage_ResolvePath(s, target ? target->type : EXPROW_TYPE_ROOT, display.c_str(), resolved);
    return VolumesDiffer(source, resolved);
  };
  bool accept = false, copy = false;
  const bool ctrl = word & EXPDRAG_CTRL, shift = word & EXPDRAG_SHIFT;
  // Tested first, so Ctrl wins when both keys are held.
  if (ctrl) {
    accept = copy = true;
  } else if (!shift) {
    accept = ExpRow_IsDropTarget(target) && dragged->itemCount > 0;
    copy = volumesDiffer();
    // A move onto one of the dragged rows themselves is refused, as the item would be moved into
    // itself.
    if (accept && !copy)
      for (INT i = 0; i < dragged->itemCount && accept; ++i)
        if (itemAt(i)->row == target) accept = false;
  } else if ((word & (EXPDRAG_INTERNAL | EXPDRAG_INLIST)) != (EXPDRAG_INTERNAL | EXPDRAG_INLIST)) {
    accept = ExpRow_IsDropTarget(target);
  } else {
    accept = true;
    // The type is checked against 32 before it is used as a shift count into the EXPROW_DROPTYPES
    // mask. Without a target, or over a row that cannot take a drop, the answer is copy.
    copy = !target || target->type >= 32 || !((EXPROW_DROPTYPES >> target->type) & 1) ||
           !(target->flags & EXPROW_CONTAINER);
  }
  // Both answer bits are cleared first, so the reply to the previous pointer position does not
  // linger; the input bits pass through unchanged.
  state->dragFlags = (word & ~(EXPDRAG_ACCEPT | EXPDRAG_COPY)) | (accept ? EXPDRAG_ACCEPT : 0) |
                     (copy ? EXPDRAG_COPY : 0);
}

// ---- the sort order --------------------------------------------------------------------------------

namespace {

// Brings comparison results to -1, 0 or 1, so that they can be multiplied by the sort direction.
int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }
// Compares instead of subtracting: the difference of two 64-bit sizes or times would not fit the
// int that is returned.
template <typename T>
int Order(T a, T b) {
  return a > b ? 1 : a < b ? -1 : 0;
}

// Field n (0-based, tab-separated) of a row's column text, or of its name text when it has none.
u16 RowField(const _exprow* row, int n) {
  LPCWSTR text = ExpRow_Text(row) ? ExpRow_Text(row) : ExpRow_Name(row);
  // Steps behind n tabs: field 2 of "a.wav<tab>1 KB<tab>Wave" is "Wave". A text with fewer tabs
  // yields an empty field.
  for (; n > 0 && *text; ++text)
    if (*text == u'\t') --n;
  if (n > 0) return u16();
  LPCWSTR end = text;
  while (*end && *end != u'\t') ++end;
  return u16(text, size_t(end - text));
}

int CompareTexts(const u16& a, const u16& b) { return Sign(lstrcmpW(a.c_str(), b.c_str())); }

}  // namespace

// The column counts from 1 and its sign is the direction: -2 sorts by size, descending. Columns 2
// to 4 fall back to the name when their values are equal.
QK_API LONGLONG QkExpStorage_CompareFileRows(const _exprow* a, const _exprow* b, int column) {
  if (!a || !b) return 0;
  const int c = column < 0 ? -column : column, s = column < 0 ? -1 : 1;
  const bool folderA = a->flags & FILE_ATTRIBUTE_DIRECTORY, folderB = b->flags & FILE_ATTRIBUTE_DIRECTORY;
  // The direction applies here too, so folders come first in ascending order and last in
  // descending order.
  if (folderA != folderB) return folderA ? -s : s;
  // Already carries the direction, which is why it is returned below without another factor.
  const int n = s * Sign(QkFilenameLogicalCompare(RowField(a, 0).c_str(), RowField(b, 0).c_str()));
  int v = 0;
  switch (c) {
    case 1: return n;
    // Sizes and times are compared by the numbers ListFolder stores, not by the text shown, in
    // which "10 KB" would sort before "9 KB".
    case 2: v = Order(a->value1, b->value1); break;
    case 3: v = CompareTexts(RowField(a, 2), RowField(b, 2)); break;
    case 4: v = Order(a->value2, b->value2); break;
    default: return 0;
  }
  // For column -2 with sizes 1024 and 2048, v is -1 and s is -1, so the result is 1 and the larger
  // file comes first.
  return v ? v * s : n;
}

QK_API LONGLONG QkExpStorage_CompareDriveRows(const _exprow* a, const _exprow* b, int column) {
  if (!a || !b) return 0;
  const int c = column < 0 ? -column : column, s = column < 0 ? -1 : 1;
  // `extra` holds the drive's index (A is 0). The values are widened first, because an unsigned
  // difference such as 2 - 3 would wrap to a huge positive number.
  const LONGLONG d = LONGLONG(a->extra) - LONGLONG(b->extra);
  int v = 0;
  switch (c) {
    case 1: return d * s;
    case 2: v = CompareTexts(RowField(a, 1), RowField(b, 1)); break;
    case 3: v = Order(a->value1, b->value1); break;
    case 4: v = Order(a->value2, b->value2); break;
    default: return d;
  }
  // Drives with equal values stay in letter order in both directions.
  return v ? v * s : d;
}

QK_API LONGLONG QkExpStorage_CompareRows(const _exprow* a, const _exprow* b, int column) {
  if (!a || !b) return 0;
  const int c = column < 0 ? -column : column, s = column < 0 ? -1 : 1;
  // The first row's type alone picks the rule, so both rows are expected to come from one listing.
  switch (a->type) {
    case EXPROW_TYPE_MYCOMPUTER:
    case EXPROW_TYPE_MYDOCUMENTS:
    case EXPROW_TYPE_NETWORK:
    case EXPROW_TYPE_MYFAVORITES:
    case EXPROW_TYPE_FAVORITE:
    case EXPROW_TYPE_FILE:
    case EXPROW_TYPE_CUSTOMROOT:
      return QkExpStorage_CompareFileRows(a, b, column);
    case EXPROW_TYPE_DRIVE:
    case EXPROW_TYPE_CDDRIVE:
      return QkExpStorage_CompareDriveRows(a, b, column);
    case EXPROW_TYPE_ENTIRENETWORK:
    case EXPROW_TYPE_PROVIDER:
    case EXPROW_TYPE_DOMAIN:
    case EXPROW_TYPE_SERVER:
    case EXPROW_TYPE_SHARE:
      // Entire Network leads the network listing.
      if (a->type == EXPROW_TYPE_ENTIRENETWORK) return -s;
      if (b->type == EXPROW_TYPE_ENTIRENETWORK) return s;
      return s * CompareTexts(RowField(a, c - 1), RowField(b, c - 1));
    default:
      return 0;
  }
}

// ---- icons and drive rows -------------------------------------------------------------------------

namespace {

HRESULT FetchIcon(CExpStorageFS* s, _EXPMSG* r) {
  _exprow* row = RowOf(r->rows, r->index);
  if (!row) return E_INVALIDARG;
  // Other row types got their icons when they were listed.
  if (row->type != EXPROW_TYPE_DRIVE && row->type != EXPROW_TYPE_FILE && row->type != EXPROW_TYPE_CDDRIVE) return S_OK;
  WCHAR path[EXPS_PATHLEN];
  QkExpStorage_ResolvePath(s, row->type, static_cast<LPCWSTR>(r->first), path);
  SHFILEINFOW fi{};
  if (!(row->flags & EXPROW_CONTAINER)) {
    SHGetFileInfoW(path, 0, &fi, sizeof fi, SHGFI_SYSICONINDEX | SHGFI_SMALLICON);
    // The structure was zeroed, so index 0 also covers a lookup that failed. A file has no open
    // state and uses one icon for both.
    row->icon = row->openIcon =
        fi.iIcon == 0 ? QkExpStorage_OwnIcon(s, EXPICON_UNKNOWN) : QkExpStorage_SystemIcon(s, fi.iIcon);
  } else {
    // Asks for the open icon first; if there is none, both states take the storage's own folder
    // icons and the second lookup is saved.
    SHGetFileInfoW(path, 0, &fi, sizeof fi, SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_OPENICON);
    if (fi.iIcon == 0) {
      row->icon = s->folderIcon;
      row->openIcon = s->openFolderIcon;
    } else {
      row->openIcon = QkExpStorage_SystemIcon(s, fi.iIcon);
      SHGetFileInfoW(path, 0, &fi, sizeof fi, SHGFI_SYSICONINDEX | SHGFI_SMALLICON);
      row->icon = QkExpStorage_SystemIcon(s, fi.iIcon);
    }
  }
  // A lookup can add images to the system list. The storage's copy has to catch up, or the indices
  // just stored would point past its end.
  QkExpStorage_SyncSystemIcons(s);
  return S_OK;
}

// Rebuilds one drive row and reports in `answer` what happened: 0 for a row that is no drive, 1
// for a refreshed row, all bits set for a row that was removed because its drive can no longer be
// listed.
HRESULT RefreshDrive(CExpStorageFS* s, _EXPMSG* r) {
  _exprow* row = RowOf(r->rows, r->index);
  if (!row) return E_INVALIDARG;
  r->answer = 0;
  if (row->type != EXPROW_TYPE_DRIVE && row->type != EXPROW_TYPE_CDDRIVE) return S_OK;
  std::vector<BYTE> block;
  if (!QkExpStorage_MakeDriveRow(s, &block, int(row->extra))) {
    QkList_DeleteList(r->rows, r->index, 1, FALSE);
    r->answer = ~ULONGLONG(0);
    return S_OK;
  }
  auto* fresh = reinterpret_cast<_exprow*>(block.data());
  // The upper half of the flags stays with the row on display and the lower half comes from the
  // new row. This reads the old row, so it must precede ReplaceRow.
  fresh->flags = (row->flags & 0xFFFF0000u) | (fresh->flags & 0xFFFFu);
  if (!ReplaceRow(r->rows, r->index, block)) return E_OUTOFMEMORY;
  r->answer = 1;
  return S_OK;
}

}  // namespace

// Sends a request to its handler by code. The same request fields mean different things per code,
// and an unknown code gets E_NOTIMPL.
HRESULT QkExpStorage_FileOperation(CExpStorageFS* s, _EXPMSG* r) {
  switch (r->code) {
    case EXPS_RENAME: return RenameRow(s, r);
    case EXPS_DELETE: return DeleteRows(s, r);
    case EXPS_NEWFOLDER: return NewFolder(s, r);
    case EXPS_DROPCOPY:
    case EXPS_DROPMOVE: return QkExpStorage_DropFiles(s, r);
    case EXPS_DROPFEEDBACK:
      QkExpStorage_DropFeedback(s, r->rows, reinterpret_cast<const _exprow*>(r->fourth),
                                reinterpret_cast<_expdropstate*>(ULONG_PTR(r->third)));
      r->answer = 0;
      return S_OK;
    case EXPS_COMPARE: {
      if (!r->first || !r->second) return E_POINTER;
      // `fourth` brings the signed column in and takes the result out. The narrowing to DWORD and
      // then INT keeps a negative column intact, and the caller has to set the field again before
      // the next comparison.
      LONGLONG order = QkExpStorage_CompareRows(static_cast<const _exprow*>(r->first),
                                                static_cast<const _exprow*>(r->second), INT(DWORD(r->fourth)));
      r->fourth = ULONG_PTR(order);
      return S_OK;
    }
    case EXPS_FETCHICON: return FetchIcon(s, r);
    case EXPS_REFRESHDRIVE: return RefreshDrive(s, r);
    default: return E_NOTIMPL;
  }
}

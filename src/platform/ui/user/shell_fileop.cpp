// The shell's file operation over the layer's own file functions (paths in system syntax), with
// its prompts in our message box.
#include "platform/ui/user/winshellop.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files/winfile.h"
#include "platform/qkext.h"
#include "platform/text/wintext.h"
#include "platform/ui/user/windlg.h"

namespace {

using Str = std::u16string;

// Carries out a delete, rename, move or copy request over lists of paths. Run expands the source
// list and picks the handler; for moves and copies Transfer first works out a target for each
// source, then Place handles each pair and calls itself for the children of merging folders.
// CopyTree and RemoveTree only return error numbers, while Refuse shows a message and hands the
// number back, so callers pass its result up without reporting again. Zero means success, and the
// first failure ends the run with earlier items left as they are. Collision renames gather in
// `renamed`, read after Run.
bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

// Where the last name of a path starts (after a separator or a drive prefix).
size_t NameStart(const Str& path) {
  // The later of the two separators counts: "C:\a\b.txt" gives 5, "C:b.txt" gives 2 and a bare
  // "b.txt" gives 0.
  size_t cut = path.find_last_of(u"\\/");
  if (cut != Str::npos) return cut + 1;
  return path.size() >= 2 && path[1] == u':' ? 2 : 0;
}
Str NameOf(const Str& path) { return path.substr(NameStart(path)); }
Str FolderOf(const Str& path) {
  size_t start = NameStart(path);
  // The separator before the name is dropped unless it is the whole folder: "x\a" gives "x", but
  // "\a" gives "\". A bare name has an empty folder.
  return start == 0 ? Str() : path.substr(0, start > 1 && IsSep(path[start - 1]) ? start - 1 : start);
}
Str Join(const Str& folder, const Str& name) {
  if (folder.empty()) return name;
  return IsSep(folder.back()) || folder.back() == u':' ? folder + name : folder + u"\\" + name;
}
// Keeps "." and ".." out of listings, where recursion would never end, and out of targets, where
// they would lead to another folder.
bool UsableName(const Str& name) { return !name.empty() && name != u"." && name != u".."; }

DWORD Attributes(const Str& path) { return GetFileAttributesW(path.c_str()); }
bool Exists(const Str& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }
// A link to a folder does not count as a folder, so the recursive copy and removal never descend
// into what it points to.
bool IsFolder(DWORD a) {
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The full path in one spelling, for comparisons (both separators, "." and "..").
Str FullPath(const Str& path) {
  WCHAR buf[MAX_PATH * 4];
  DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH * 4, buf, nullptr);
  // A result that fails or does not fit falls back to the path as given. The trimming stops at
  // three characters so that "C:\" keeps its separator, while "C:\a\" becomes "C:\a".
  Str out = n && n < MAX_PATH * 4 ? Str(buf, n) : path;
  while (out.size() > 3 && IsSep(out.back())) out.pop_back();
  return out;
}
// Ignores case, so two spellings of one name count as the same item.
bool SameText(const Str& a, const Str& b) { return lstrcmpiW(a.c_str(), b.c_str()) == 0; }
// Whether `inner` is `outer` or lies below it.
bool WithinOrSame(const Str& inner, const Str& outer) {
  if (SameText(inner, outer)) return true;
  // The separator check keeps "C:\ab" from passing as a child of "C:\a". Both paths must come from
  // FullPath for the prefix to mean anything.
  return inner.size() > outer.size() && IsSep(inner[outer.size()]) && SameText(inner.substr(0, outer.size()), outer);
}

// The children of a folder (without "." and "..").
std::vector<Str> Children(const Str& folder) {
  // The whole list is read and the search closed before returning, so callers can delete or move
  // the children while they walk it.
  std::vector<Str> names;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(Join(folder, u"*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    Str name(fd.cFileName);
    if (UsableName(name)) names.push_back(name);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return names;
}

// A name with " (n)" before its first dot (leading dots aside), so that companion files that
// extend a file's name ("take.wav" and "take.wav.qkl") keep extending it after the renaming.
Str NumberedName(const Str& name, unsigned n) {
  // "take.wav.qkl" with 2 becomes "take (2).wav.qkl". In ".profile" the leading dot is skipped and
  // no other is found, so the number goes to the end: ".profile (2)".
  size_t lead = name.find_first_not_of(u'.');
  size_t dot = lead == Str::npos ? Str::npos : name.find(u'.', lead);
  Str number = u" (";
  for (char c : std::to_string(n)) number += char16_t(c);
  number += u")";
  if (dot == Str::npos) return name + number;
  return name.substr(0, dot) + number + name.substr(dot);
}

// Serves one request: it keeps the caller's structure by pointer, without owning it, and writes
// the abort flag back into it.
class FileOperation {
 public:
  explicit FileOperation(SHFILEOPSTRUCTW* op) : op_(op), flags_(op->fFlags) {}
  int Run();
  // Full old and new paths of items that got a numbered name, in the order they were handled.
  std::vector<std::pair<Str, Str>> renamed;

 private:
  bool Expand(LPCWSTR list, std::vector<Str>* out, bool patterns);
  int DeleteItems(const std::vector<Str>& sources);
  int Rename(const std::vector<Str>& sources);
  int Transfer(const std::vector<Str>& sources);
  int Place(const Str& source, const Str& target, bool topLevel);
  int CopyTree(const Str& source, const Str& target);
  int RemoveTree(const Str& path);
  int Refuse(DWORD error, const Str& path);
  int Ask(LPCWSTR text, LPCWSTR caption, UINT type);

  SHFILEOPSTRUCTW* op_;
  DWORD flags_;
  // Set by Run before Transfer starts; Place reads it to tell a move from a copy.
  bool move_ = false;
};

int FileOperation::Ask(LPCWSTR text, LPCWSTR caption, UINT type) { return MessageBoxW(op_->hwnd, text, caption, type); }

// Shows a failure (unless the caller wants none) and gives its number back.
int FileOperation::Refuse(DWORD error, const Str& path) {
  if (!(flags_ & FOF_NOERRORUI)) {
    WCHAR reason[512] = {};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, reason, 512,
                   nullptr);
    static const LPCWSTR kVerbs[] = {u"move", u"copy", u"delete", u"rename"};
    // The verbs are indexed from FO_MOVE = 1, so FO_DELETE = 3 picks kVerbs[2], "delete". An
    // operation outside the range reads as "copy" and keeps the index inside the table.
    UINT func = op_->wFunc >= FO_MOVE && op_->wFunc <= FO_RENAME ? op_->wFunc : FO_COPY;
    Str text = Str(u"Cannot ") + kVerbs[func - 1] + u" \"" + NameOf(path) + u"\".";
    // The DE_ values are the shell's own numbers, not system errors, so the system's text for the
    // same number would be wrong here.
    if (error == DE_DESTSUBTREE) text += u"\n\nThe destination folder is inside the source folder.";
    else if (error == DE_SAMEFILE) text += u"\n\nThe source and destination file names are the same.";
    else if (reason[0]) text += Str(u"\n\n") + reason;
    Ask(text.c_str(), u"Error", MB_OK | MB_ICONERROR);
  }
  return int(error);
}

// Splits a list of null-terminated names that ends with an empty one. With `patterns`, wildcards
// in the last name are replaced by what they match; targets are taken literally. False when
// nothing came out.
bool FileOperation::Expand(LPCWSTR list, std::vector<Str>* out, bool patterns) {
  if (!list) return false;
  for (LPCWSTR p = list; *p; p += lstrlenW(p) + 1) {
    // Trailing separators are cut so that NameOf finds a name: "a\b\" becomes "a\b". One right
    // after a drive colon stays.
    Str name(p);
    while (name.size() > 1 && IsSep(name.back()) && name[name.size() - 2] != u':') name.pop_back();
    Str last = NameOf(name);
    if (!patterns || last.find_first_of(u"*?") == Str::npos) {
      out->push_back(name);
      continue;
    }
    Str folder = FolderOf(name);
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(name.c_str(), &fd);
    // A pattern without a match is passed over; it matters only if the whole list ends up empty.
    if (h == INVALID_HANDLE_VALUE) continue;
    do {
      Str found(fd.cFileName);
      if (!UsableName(found)) continue;
      if ((flags_ & FOF_FILESONLY) && (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      // The search returns bare names, so the pattern's folder is put back in front.
      out->push_back(Join(folder, found));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  return !out->empty();
}

int FileOperation::RemoveTree(const Str& path) {
  DWORD a = Attributes(path);
  if (a == INVALID_FILE_ATTRIBUTES) return int(GetLastError());
  // A read-only item would refuse deletion, so the attribute is cleared first.
  if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), a & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (IsFolder(a)) {
    // Children go first because RemoveDirectoryW takes only an empty folder. A failure stops here,
    // with the children already removed staying removed.
    for (const Str& child : Children(path))
      if (int e = RemoveTree(Join(path, child))) return e;
    return RemoveDirectoryW(path.c_str()) ? 0 : int(GetLastError());
  }
  return DeleteFileW(path.c_str()) ? 0 : int(GetLastError());
}

// Expects a free target: both CopyFileW with TRUE and CreateDirectoryW fail on an existing one, so
// nothing is overwritten. A failure can leave a partial copy, which Place clears away for folders.
int FileOperation::CopyTree(const Str& source, const Str& target) {
  DWORD a = Attributes(source);
  if (a == INVALID_FILE_ATTRIBUTES) return int(GetLastError());
  if (!IsFolder(a)) return CopyFileW(source.c_str(), target.c_str(), TRUE) ? 0 : int(GetLastError());
  if (!CreateDirectoryW(target.c_str(), nullptr)) return int(GetLastError());
  if (flags_ & FOF_NORECURSION) return 0;
  for (const Str& child : Children(source))
    if (int e = CopyTree(Join(source, child), Join(target, child))) return e;
  return 0;
}

int FileOperation::DeleteItems(const std::vector<Str>& sources) {
  // All sources are checked before the prompt, so one missing item means that none is deleted.
  for (const Str& s : sources)
    if (!Exists(s)) return Refuse(GetLastError(), s);
  if (!(flags_ & FOF_NOCONFIRMATION)) {
    bool trash = flags_ & FOF_ALLOWUNDO;
    Str text, caption;
    if (sources.size() == 1) {
      text = Str(trash ? u"Are you sure you want to move \"" : u"Are you sure you want to permanently delete \"") +
             NameOf(sources[0]) + (trash ? u"\" to the trash?" : u"\"?");
      caption = IsFolder(Attributes(sources[0])) ? u"Delete Folder" : u"Delete File";
    } else {
      WCHAR count[16];
      wsprintfW(count, u"%u", unsigned(sources.size()));
      text = Str(trash ? u"Are you sure you want to move these " : u"Are you sure you want to permanently delete these ") +
             count + (trash ? u" items to the trash?" : u" items?");
      caption = u"Delete Multiple Items";
    }
    // Anything but Yes counts as a refusal, including the 0 of a box that could not be shown.
    if (Ask(text.c_str(), caption.c_str(), MB_YESNO | MB_ICONWARNING) != IDYES) {
      op_->fAnyOperationsAborted = TRUE;
      return int(ERROR_CANCELLED);
    }
  }
  for (const Str& s : sources) {
    if (flags_ & FOF_ALLOWUNDO) {
      if (!QkPlat_MoveToTrash(s.c_str(), nullptr, 0)) return Refuse(GetLastError(), s);
    } else if (int e = RemoveTree(s)) {
      return Refuse(DWORD(e), s);
    }
  }
  return 0;
}

int FileOperation::Rename(const std::vector<Str>& sources) {
  std::vector<Str> targets;
  // Takes exactly one source and one target; other counts end without a message.
  if (sources.size() != 1 || !Expand(op_->pTo, &targets, false) || targets.size() != 1)
    return int(DE_INVALIDFILES);
  const Str& from = sources[0];
  Str to = targets[0];
  // A bare name stays in the source's folder.
  if (NameStart(to) == 0) to = Join(FolderOf(from), to);
  if (!UsableName(NameOf(to))) return Refuse(ERROR_INVALID_NAME, to);
  if (!Exists(from)) return Refuse(GetLastError(), from);
  // Never over another item; a change of case only is the same item.
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return Refuse(GetLastError(), from);
  return 0;
}

// Puts one source at its target by the operation and the collision rules.
int FileOperation::Place(const Str& source, const Str& target, bool topLevel) {
  DWORD sa = Attributes(source);
  if (sa == INVALID_FILE_ATTRIBUTES) return Refuse(GetLastError(), source);
  // The full paths serve the comparisons and the recorded renames; the file calls use the paths as
  // given.
  Str fullSource = FullPath(source), fullTarget = FullPath(target);
  bool same = SameText(fullSource, fullTarget);
  // Copying "C:\a" to "C:\a\b" would keep finding its own output, so it is refused before anything
  // is created.
  if (IsFolder(sa) && !same && WithinOrSame(fullTarget, fullSource)) return Refuse(DE_DESTSUBTREE, source);
  if (move_ && same) return 0;  // already there
  Str to = target;
  DWORD ta = Attributes(to);
  if (ta != INVALID_FILE_ATTRIBUTES) {
    // Only the items named by the caller get a new name; children of merging folders go through
    // the replace prompt instead.
    if (topLevel && (flags_ & FOF_RENAMEONCOLLISION)) {
      Str folder = FolderOf(target), name = NameOf(target);
      // Numbers start at 2: if "take.wav" is taken, "take (2).wav" is tried, then "take (3).wav".
      // The limit of 100000 ends the search, and the check after it tells a free name from giving
      // up.
      unsigned n = 2;
      while (Exists(to = Join(folder, NumberedName(name, n))) && n < 100000) ++n;
      if (Exists(to)) return Refuse(ERROR_ALREADY_EXISTS, source);
      renamed.emplace_back(fullSource, FullPath(to));
    } else {
      // Only a copy can get here, as a move onto itself has already returned.
      if (same) return Refuse(DE_SAMEFILE, source);
      if (!(flags_ & FOF_NOCONFIRMATION)) {
        Str text = u"This folder already contains an item named \"" + NameOf(target) + u"\".\n\nDo you want to replace it?";
        int answer = Ask(text.c_str(), u"Confirm Replace", MB_YESNOCANCEL | MB_ICONWARNING);
        if (answer != IDYES) {
          op_->fAnyOperationsAborted = TRUE;
          // No skips this item and lets the rest go on, although the abort flag is set; Cancel
          // returns an error that ends the whole operation.
          return answer == IDNO ? 0 : int(ERROR_CANCELLED);
        }
      }
      // A file never replaces a folder, nor a folder a file, even after a Yes.
      if (IsFolder(sa) != IsFolder(ta)) return Refuse(ERROR_ALREADY_EXISTS, source);
      if (IsFolder(sa)) {
        // Folders merge: each child by the same rules, then a moved folder is gone when empty.
        for (const Str& child : Children(source))
          if (int e = Place(Join(source, child), Join(target, child), false)) return e;
        if (move_ && !RemoveDirectoryW(source.c_str())) return Refuse(GetLastError(), source);
        return 0;
      }
      // MOVEFILE_COPY_ALLOWED lets a file cross to another volume; the FALSE for CopyFileW allows
      // overwriting.
      BOOL done = move_ ? MoveFileExW(source.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)
                        : CopyFileW(source.c_str(), to.c_str(), FALSE);
      return done ? 0 : Refuse(GetLastError(), source);
    }
  }
  if (move_) {
    if (MoveFileExW(source.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED)) return 0;
    // Read at once, before another call can change the last error. Only ERROR_NOT_SAME_DEVICE
    // leads on to the copy below.
    DWORD e = GetLastError();
    if (e != ERROR_NOT_SAME_DEVICE) return Refuse(e, source);
    // A folder to another file system: a copy, then the original goes.
    if (int c = CopyTree(source, to)) {
      // The partial copy goes and the source stays whole, so the move can be tried again.
      RemoveTree(to);
      return Refuse(DWORD(c), source);
    }
    if (int r = RemoveTree(source)) return Refuse(DWORD(r), source);
    return 0;
  }
  if (int c = CopyTree(source, to)) {
    if (IsFolder(sa)) RemoveTree(to);
    return Refuse(DWORD(c), source);
  }
  return 0;
}

int FileOperation::Transfer(const std::vector<Str>& sources) {
  std::vector<Str> targets;
  if (!Expand(op_->pTo, &targets, false)) return int(DE_INVALIDFILES);
  std::vector<Str> placed;
  // With several targets, source i goes to target i, so the counts must agree. A single target is
  // handled below even when the flag is set.
  if (flags_ & FOF_MULTIDESTFILES && targets.size() > 1) {
    if (targets.size() != sources.size()) return int(DE_INVALIDFILES);
    placed = targets;
  } else {
    const Str& to = targets[0];
    // Copying "a.txt" to an existing folder "out" gives "out\a.txt"; if "out" is no folder, it is
    // taken as the new name itself.
    bool intoFolder = IsFolder(Attributes(to));
    // Several sources need a folder to hold them, so it is made here; this fails when a file
    // already has that name.
    if (!intoFolder && sources.size() > 1) {
      if (!CreateDirectoryW(to.c_str(), nullptr)) return Refuse(GetLastError(), to);
      intoFolder = true;
    }
    for (const Str& s : sources) {
      if (!intoFolder) {
        placed.push_back(to);
        continue;
      }
      // The item keeps its own name inside the target folder; a name that would climb out of
      // it is refused.
      Str name = NameOf(s);
      if (!UsableName(name)) return Refuse(ERROR_INVALID_NAME, s);
      placed.push_back(Join(to, name));
    }
  }
  for (size_t i = 0; i < sources.size(); ++i)
    if (int e = Place(sources[i], placed[i], true)) return e;
  return 0;
}

int FileOperation::Run() {
  std::vector<Str> sources;
  // A list that has entries but expands to nothing held only patterns without a match, and the
  // message names the first of them. A null or empty list ends silently.
  if (!Expand(op_->pFrom, &sources, true)) return op_->pFrom && *op_->pFrom ? Refuse(ERROR_FILE_NOT_FOUND, op_->pFrom)
                                                                             : int(DE_INVALIDFILES);
  switch (op_->wFunc) {
    case FO_DELETE: return DeleteItems(sources);
    case FO_RENAME: return Rename(sources);
    case FO_MOVE: move_ = true; return Transfer(sources);
    case FO_COPY: return Transfer(sources);
    default: return int(ERROR_INVALID_PARAMETER);
  }
}

// Puts the header, the array and all texts into one block, so that a single free releases
// everything. Null when memory runs out, which leaves the operation's own result unchanged.
HANDLETOMAPPINGS* MakeMappings(const std::vector<std::pair<Str, Str>>& pairs) {
  size_t bytes = sizeof(HANDLETOMAPPINGS) + pairs.size() * sizeof(SHNAMEMAPPINGW);
  // The 2 makes room for the terminators of both paths.
  for (const auto& p : pairs) bytes += (p.first.size() + p.second.size() + 2) * sizeof(WCHAR);
  auto* block = static_cast<BYTE*>(calloc(1, bytes));
  if (!block) return nullptr;
  auto* head = reinterpret_cast<HANDLETOMAPPINGS*>(block);
  auto* items = reinterpret_cast<SHNAMEMAPPINGW*>(head + 1);
  auto* text = reinterpret_cast<WCHAR*>(items + pairs.size());
  head->uNumberOfMappings = UINT(pairs.size());
  head->lpSHNameMapping = items;
  for (size_t i = 0; i < pairs.size(); ++i) {
    items[i].pszOldPath = text;
    items[i].cchOldPath = int(pairs[i].first.size());
    // copy() writes no terminator; the extra step leaves one of calloc's zeros in place. A path of
    // 4 characters moves `text` by 5.
    text += pairs[i].first.copy(text, pairs[i].first.size()) + 1;
    items[i].pszNewPath = text;
    items[i].cchNewPath = int(pairs[i].second.size());
    text += pairs[i].second.copy(text, pairs[i].second.size()) + 1;
  }
  return head;
}

}  // namespace

QKPLAT_API int SHFileOperationW(LPSHFILEOPSTRUCTW lpFileOp) {
  if (!lpFileOp) return int(ERROR_INVALID_PARAMETER);
  // Both outputs are cleared first, so they hold defined values even when the operation fails
  // early.
  lpFileOp->fAnyOperationsAborted = FALSE;
  lpFileOp->hNameMappings = nullptr;
  FileOperation operation(lpFileOp);
  int result = operation.Run();
  // Mappings are handed out only on request and also after a failure part way; the caller then
  // owns the block and releases it with SHFreeNameMappings.
  if ((lpFileOp->fFlags & FOF_WANTMAPPINGHANDLE) && !operation.renamed.empty())
    lpFileOp->hNameMappings = MakeMappings(operation.renamed);
  return result;
}

QKPLAT_API void SHFreeNameMappings(HANDLE hNameMappings) { free(hNameMappings); }

// The shell's file operation: copy, move, rename and delete of lists of files and folders with the
// shell's confirmations and error messages (our message box), renaming on collision and the
// desktop trash.
#pragma once
#include "platform/core/winrecords.h"
#include "platform/core/wintypes.h"

#define FO_MOVE 0x1
#define FO_COPY 0x2
#define FO_DELETE 0x3
#define FO_RENAME 0x4

#define FOF_MULTIDESTFILES 0x0001
#define FOF_CONFIRMMOUSE 0x0002
#define FOF_SILENT 0x0004
#define FOF_RENAMEONCOLLISION 0x0008
#define FOF_NOCONFIRMATION 0x0010
#define FOF_WANTMAPPINGHANDLE 0x0020
#define FOF_ALLOWUNDO 0x0040
#define FOF_FILESONLY 0x0080
#define FOF_SIMPLEPROGRESS 0x0100
#define FOF_NOCONFIRMMKDIR 0x0200
#define FOF_NOERRORUI 0x0400
#define FOF_NOCOPYSECURITYATTRIBS 0x0800
#define FOF_NORECURSION 0x1000
#define FOF_NO_CONNECTED_ELEMENTS 0x2000
#define FOF_WANTNUKEWARNING 0x4000
#define FOF_NORECURSEREPARSE 0x8000

// Results of the operation beyond the system's error numbers.
#define DE_SAMEFILE 0x71       // a file copied onto itself
#define DE_OPCANCELLED 0x75
#define DE_DESTSUBTREE 0x76    // a folder copied or moved into itself or below itself
#define DE_INVALIDFILES 0x7C   // an empty or unusable source list

// One item renamed on collision, and the list that hNameMappings points to.
struct SHNAMEMAPPINGW {
  LPWSTR pszOldPath;
  LPWSTR pszNewPath;
  int cchOldPath;
  int cchNewPath;
};
typedef SHNAMEMAPPINGW* LPSHNAMEMAPPINGW;
struct HANDLETOMAPPINGS {
  UINT uNumberOfMappings;
  LPSHNAMEMAPPINGW lpSHNameMapping;
};

// Carries out one operation on the double-zero-terminated list pFrom (a name of the list may
// end in a pattern with '*' and '?'):
// - FO_COPY, FO_MOVE: into the folder pTo (made when it is missing and there are several
//   sources), or, with one source and a pTo that is not a folder, to the name pTo; with
//   FOF_MULTIDESTFILES pTo lists one target per source. An item whose target exists is renamed
//   with FOF_RENAMEONCOLLISION (" (2)", " (3)" ... before the first dot of its name; the pairs
//   go to hNameMappings with FOF_WANTMAPPINGHANDLE), replaced (folders merged) with
//   FOF_NOCONFIRMATION, else the user is asked (Yes replaces, No skips it, Cancel stops). A
//   folder is never copied or moved into itself (DE_DESTSUBTREE), a file not copied onto itself
//   without renaming (DE_SAMEFILE); moving an item onto itself leaves it.
// - FO_RENAME: the one source gets the name pTo; an existing pTo is never replaced.
// - FO_DELETE: into the desktop trash with FOF_ALLOWUNDO (QkPlat_MoveToTrash), else removed for
//   good; the user confirms first unless FOF_NOCONFIRMATION.
// Failures are shown in a message box owned by hwnd unless FOF_NOERRORUI. The result is 0, the
// system's error number of the step that failed (the operation stops there), ERROR_CANCELLED when
// the user stopped it, or a DE_* value; fAnyOperationsAborted is TRUE when the user declined any
// step.
QKPLAT_API int SHFileOperationW(LPSHFILEOPSTRUCTW lpFileOp);
// Frees the list of hNameMappings (null is ignored).
QKPLAT_API void SHFreeNameMappings(HANDLE hNameMappings);

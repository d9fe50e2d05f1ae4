// Companion files of a media file: peak files (".qkk", ".qkk0"-".qkk9"), the metadata sidecar
// (".qkl"), proxies (".qkap0"-".qkap9", ".qkvp0"-".qkvp9") and a few more (".qkvx", ".scc",
// ".qkxt"), so that copies, moves, deletions and renames of the media file can take them along.
//
// Names: a proxy is the media path + the proxy extension; a companion of a proxy is the proxy's path
// + the companion extension; a companion of the media file is folder + name + extension for a
// ".wav" file and the media path + extension otherwise. The sidecar is also found under its other
// name: for a ".wav" file the media path + ".qkl" (as the metadata writers make it), for other files
// the older name with the extension replaced (only when its name chunk names this media file); a
// ".wav" file's sidecar without the extension is passed over when its name chunk names another file.
//
// Lists: extension lists hold texts; related-file lists 520-byte records (a path of at most 259
// characters and its terminator, zero-filled); rename lists 1040-byte records (old path, new path).
// The record lists are heap lists (the list allocates the records) or item lists of that item size.
#pragma once
#include "base/qklist.h"

#define QK_RELATEDFILE_BYTES 520
#define QK_RENAMEPAIR_BYTES 1040

// Adds every proxy and companion extension the list lacks, at its place in case-blind order.
QK_API HRESULT QkFillRelatedExtsList(tQKLIST* list);
// Appends the paths of the media file's existing companions: S_FALSE for a folder, QK_E_NOTFOUND for
// a missing file, QK_E_BADFILENAME (list emptied) for a name past 259 characters.
QK_API HRESULT QkFillRelatedFilenamesList(tQKLIST* list, LPCWSTR mediaPath, BOOL clear);
// Empties the list and appends an (old, new) pair per existing companion of the old media file; the
// new names are those of the same companions of a media file with the new name part in the old
// file's folder, with the old file's extension (x.mp4.qkl becomes y.mp4.qkl beside x.mp4 for any
// new path ending in y.mov).
// QK_E_FILEEXISTS when the new path exists; QK_E_BADFILENAME for an invalid or too long new name.
QK_API HRESULT QkFillRenameFilenamesList(tQKLIST* list, LPCWSTR oldPath, LPCWSTR newPath);
// After the rename: every renamed sidecar (new name ending ".qkl") is made to name `mediaPath`.
QK_API HRESULT QkRenameChangeAttachedFilenameMeta(tQKLIST* list, LPCWSTR mediaPath);
// After the rename: a pair whose new name is the sidecar of another pair's new name is made to name
// that file.
QK_API HRESULT QkRenameChangeAttachedFilenameMeta(tQKLIST* list);

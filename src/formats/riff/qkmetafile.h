// The metadata write API: a file reader's metadata (IQkReadMeta and its stream enumerator) written
// into a media file as chunks, or into the sidecar file beside it, and the small functions around
// them.
//
// Sidecar: the media path with ".qkl" appended ("take.wav.qkl"); the older name replaced the
// extension ("take.qkl") and is still found and cleaned up. A sidecar is a RIFF file of form "QKPL":
// the metadata chunks, then a "QKPI" chunk with the media file's name (without folder) in the ANSI
// code page, NUL-terminated. A file is the sidecar of a media file only when its "QKPI" chunk names
// it; no other file is deleted or overwritten. A name that cannot be written in the ANSI code page
// is stored as UTF-8 (and matched in either form).
//
// Masks are QKFIO_TYPESOFMETADATA values: an embed mask for the chunks of the media file, a sidecar
// mask for the sidecar. Every change of a file is staged: the media file and the sidecar hold their
// old content or their new content whole, also when a write fails or the process is killed.
#pragma once
#include "formats/riff/qkmetastream.h"
#include "formats/riff/qkreadmeta.h"

// The sidecar name of a media path in a buffer of `chars` characters (positive): newForm non-zero
// appends ".qkl", zero replaces the extension. A name that does not fit is cut to the first
// chars - 5 characters of the path followed by ".qkl" (the write functions never use a cut name).
QK_API HRESULT QkFMMeta_CreateMetaName(LPCWSTR mediaPath, LPWSTR name, int chars, int newForm);
// TRUE when the file at `metaPath` is a RIFF file whose "QKPI" chunk names the media file.
QK_API BOOL QkFMMeta_IsMetaFile(LPCWSTR mediaPath, LPCWSTR metaPath);
// TRUE when the folder of the path lies on a "BrastelUDF" or "MuvaneUDF" volume.
QK_API BOOL QkFMMeta_IsFilePathToBrastelVolume(LPCWSTR path);

// The write: old sidecars of the file removed, the sidecar mask's kinds that the source holds
// written to a new sidecar, then (unless keep) the embed kinds' chunks deleted from the media file
// and the embed mask's chunks appended. A null source writes nothing (the deletions still run).
QK_API HRESULT QkFMMeta_openAndWriteMetaStreamEx(LPCWSTR mediaPath, int keepExisting, DWORD rate, IQkReadMeta* source,
                                                 DWORD embedMask, DWORD sidecarMask);
QK_API HRESULT QkFMMeta_openAndWriteMetaStream(LPCWSTR mediaPath, int keepExisting, int toSidecar, DWORD rate,
                                               IQkReadMeta* source);
QK_API HRESULT QkFMMeta_WriteMetaStream(LPCWSTR mediaPath, int toSidecar, DWORD rate, IQkReadMeta* source);
QK_API HRESULT QkFMMeta_WriteMetaStreamEx(LPCWSTR mediaPath, int toSidecar, DWORD rate, IQkReadMeta* source,
                                          DWORD mask);
// The update: kinds the source holds (an empty list included) replace their chunks in the sidecar
// and in the media file; embedded kinds leave the sidecar.
QK_API HRESULT QkFMMeta_UpdateMetaStream2(LPCWSTR mediaPath, DWORD rate, IQkReadMeta* source, DWORD embedMask,
                                          DWORD sidecarMask);
QK_API HRESULT QkFMMeta_UpdateMetaStream(LPCWSTR mediaPath, int toSidecar, DWORD rate, IQkReadMeta* source);
QK_API HRESULT QkFMMeta_UpdateMetaStreamEx(LPCWSTR mediaPath, int toSidecar, DWORD rate, IQkReadMeta* source,
                                           DWORD mask);
// Deletes the chunks of the kinds (RIFF table, or the Wave64 one); a file that does not open: S_OK.
QK_API HRESULT QkFMMeta_DeleteMetaChunks(LPCWSTR mediaPath);
QK_API HRESULT QkFMMeta_DeleteMetaChunksEx(LPCWSTR mediaPath, DWORD mask, int wave64);
// S_OK when the RIFF file has a top-level "cue " chunk, else QK_E_NOTFOUND.
QK_API HRESULT QkFMMeta_LookForMarkers(LPCWSTR mediaPath);
// Makes the sidecar name another media file (its "QKPI" chunk replaced).
QK_API HRESULT QkFMMeta_ChangeAttachedFilename(LPCWSTR metaPath, LPCWSTR newMediaPath);
// Appends a "QKPI" chunk naming the media file to the RIFF file of the handle (in place: the
// caller stages the handle when the file must stay whole).
QK_API HRESULT QkFMMeta_AttachFileToExternList(HANDLE file, LPCWSTR mediaPath);
// The write and the update for a Wave64 media file (its sidecar is a RIFF file as always).
QK_API HRESULT QkFMMeta64_openAndWriteMetaStream(LPCWSTR mediaPath, int keepExisting, DWORD rate,
                                                 IQkReadMeta* source, DWORD embedMask, DWORD sidecarMask);
QK_API HRESULT QkFMMeta64_UpdateMetaStream(LPCWSTR mediaPath, DWORD rate, IQkReadMeta* source, DWORD embedMask,
                                           DWORD sidecarMask);

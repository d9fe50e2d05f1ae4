// Effect packages and chain blocks. A package is a saved effect chain with an identity (the
// _fxpackage_data record: id, name, type, flags). Packages live per user under one registry key,
// one subkey per package named after its id in braces; the chain's stream is kept in the registry
// (at most 2048 bytes, "Stream" as REG_BINARY) or in a ".qkg" file in the package's own folder
// ("Stream" its full path, "StreamRel" its file name alone). A chain block is the chain's stream
// with its class id and a length in front, in memory or in a file.
//
// Stored paths are outside data: a package file is only ever looked for in the package's own
// folders (the application-data one, the program's and the fixed fallback, or their VirtualStore
// twins), under a plain file name; other paths are refused as files that do not open.
#pragma once
#include "base/qkapi.h"
#include "shared/graph/qkgraph.h"

// The largest package file that is read into memory for a chain.
#define FXPACKAGE_MAXFILE 0x10000000ull

// Enumerates the stored packages, one record each.
struct IEnumFXPackages : IUnknown {
  // With count 1: the next package's record, S_OK and fetched 1; the query's failure when its
  // record cannot be read (the enumerator stays there); S_FALSE when no package is left. With a
  // larger count records are filled until count are or none is left: S_OK when at least one was.
  // Subkeys whose names are not ids are passed over.
  STDMETHOD(Next)(ULONG count, _fxpackage_data* packages, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumFXPackages** clone) PURE;  // E_NOTIMPL
};
QK_INTERFACE_ID(IEnumFXPackages, 0x7357A77B, 0xAC8D, 0x11D2, 0x87, 0x3C, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);

// Opens (read and write) or creates the package key; the registry's own code (0 on success).
QK_API LONG FXPackage_OpenPackageRegKey(const GUID* id, HKEY* key, BOOL create);
// The package's own folder (the package folder and the id in braces, no backslash after it); the
// package folder is made when missing. S_OK; E_POINTER; E_FAIL when it does not fit the buffer.
QK_API HRESULT FXPackage_BuildPath(const GUID* id, LPWSTR buffer, DWORD size);
// The same folder; a size of 0 stands for MAX_PATH characters.
QK_API HRESULT FXPackage_BuildPath_Old(GUID id, LPWSTR buffer, DWORD size);
// Writes "DefLocation" under the package root (made when missing). E_POINTER; S_FALSE on failure.
QK_API HRESULT FXPackage_SetDefaultSavePath(LPCWSTR folder);
// "Tarvo\FX Packages\" in the user's application-data folder, made when missing, into a buffer of
// MAX_PATH characters. S_OK; E_FAIL when it cannot be made; the folder query's failure; E_POINTER.
QK_API HRESULT FXPackage_GetDefaultSavePath(LPWSTR buffer);
// The expanded "DefLocation" (REG_EXPAND_SZ) when it fits; S_OK, else S_FALSE.
QK_API HRESULT FXPackage_GetDefaultSavePath_Old(LPWSTR buffer, DWORD size);

// Saves the chain as the package (a zero id gets a new one, written into the record): the chain's
// stream into "<own folder>\<Name>.qkg" and the record into the registry. E_POINTER; S_FALSE when
// the key cannot be made, or when the last registry write fails; the chain's Save failure;
// QK_E_FILECREATE when the file cannot be made (or its name does not fit), QK_E_FILEWRITE when it
// cannot be written.
QK_API HRESULT FXPackage_SavePackage(IPersistStream* chain, _fxpackage_data* package);
// Loads the package into the chain. The chain's state is saved first; when its Load fails and
// reset is set, that state is loaded again. E_POINTER (also for a zero id); S_FALSE when the key
// does not open; QK_E_FILEOPEN when there is no stream; the chain's Load result.
QK_API HRESULT FXPackage_LoadPackage(IPersistStreamInit* chain, _fxpackage_data* package, BOOL reset, BOOL report);
// The same from "Stream" alone (a path or the data); a value of another type loads nothing and
// answers S_OK; E_NOINTERFACE for a chain without IQKGraphBuilder.
QK_API HRESULT FXPackage_LoadPackage_Old(IPersistStreamInit* chain, _fxpackage_data* package, BOOL reset,
                                         BOOL report);
// Sets the count to 0 and answers S_OK: packages are counted by enumerating them.
QK_API HRESULT FXPackage_GetPackageCount(DWORD reserved, DWORD* count);
// The record of the package (Flags and Type 0 when missing). E_FAIL for a null record or id or a
// zero id; the registry's failure (as an HRESULT) when the key does not open.
QK_API HRESULT FXPackage_GetPackageInfo(const GUID* id, _fxpackage_data* package);
// 0 when the package key exists, else the registry's error code; E_INVALIDARG for a zero id.
QK_API HRESULT FXPackage_DoesPackageExist(const GUID* id);
// The package file's resolved path. S_OK; S_FALSE when the package has no usable file or its key
// does not open; E_INVALIDARG for a null buffer or a zero id; E_FAIL when it does not fit.
QK_API HRESULT FXPackage_GetFullPath(const GUID* id, LPWSTR buffer, DWORD size);
// Name, Type and Flags into the record, then the package's raw data into the stream. S_OK also
// when there is no data; QK_E_FILEOPEN, QK_E_FILEREAD, or the stream's write failure.
QK_API HRESULT FXPackage_LoadPackageData(IStream* stream, _fxpackage_data* package);
// Stores raw data as the package: up to 2048 bytes in the registry, more in the file "<own
// folder>\<Name><extension>". E_POINTER; E_INVALIDARG for an extension that is not a plain
// ".ext"; S_FALSE when the key cannot be made or the "Stream" write fails; QK_E_FILECREATE,
// QK_E_FILEWRITE.
QK_API HRESULT FXPackage_SavePackageData(const BYTE* data, DWORD size, _fxpackage_data* package,
                                         LPCWSTR extension);
// Deletes the package's key, its file and the file's folder (when empty). E_POINTER for a null or
// zero id; E_FAIL when "Stream" cannot be read; S_OK (also when the root does not open), or the
// failing step's system error as an HRESULT.
QK_API HRESULT FXPackage_DeletePackage(const GUID* id);
// Gives the package the record's Name; its file moves to the new name. E_POINTER; S_FALSE when
// the key does not open; S_OK.
QK_API HRESULT FXPackage_RenamePackage(_fxpackage_data* package);
// A new enumerator over the stored packages. E_POINTER; E_FAIL when the root neither opens nor
// can be made; E_OUTOFMEMORY.
QK_API HRESULT FXPackage_CreateEnumerator(IEnumFXPackages** enumerator);

// The chain's class id (WriteClassStm) and then its stream (Save, clearing dirty); the first
// failure is answered. The functions that take a chain as IPersistStream accept an object that
// answers IPersistStream or IPersistStreamInit (an effect chain); E_NOINTERFACE for neither.
QK_API HRESULT QkGraph_SaveToStream(IPersistStream* chain, IStream* stream);
// Reads a class id (not compared), makes a new chain and loads it with the two flags in force.
// The chain with one reference, or null and the failure.
QK_API HRESULT QkGraph_CreateFromStream(IQKGraphBuilder** chain, IStream* stream, BOOL report, BOOL reset);
// The chain block in one locked global-memory block (the caller frees it with GlobalUnlock and
// GlobalFree of its GlobalHandle): u32 N, the class id, the chain's stream; *size = N + 4.
QK_API HRESULT QkGraph_SaveToMem(IPersistStream* chain, BYTE** block, DWORD* size);
// A chain from a block (reset off). E_POINTER; E_INVALIDARG when N cannot hold a class id.
QK_API HRESULT QkGraph_CreateFromMem(IQKGraphBuilder** chain, const BYTE* block, DWORD reserved, BOOL report);
// The name of the chain in the block (cut to size characters) and Load's result; when the chain
// does not load, its description text and S_OK.
QK_API HRESULT QkGraph_GetNameFromMem(const BYTE* block, DWORD reserved, LPWSTR name, DWORD size);
// Writes the chain block at the file's position; *written gets the bytes written. S_OK, or the
// failure (QK_E_FILEWRITE when the file takes less).
QK_API HRESULT QkGraph_SaveToFile(IPersistStream* chain, HANDLE file, DWORD* written);
// Reads a chain block at the file's position. S_FALSE when the file ends before the length;
// QK_E_FILEREAD when it ends before the N bytes; E_INVALIDARG when N cannot hold a class id.
QK_API HRESULT QkGraph_CreateFromFile(IQKGraphBuilder** chain, HANDLE file);

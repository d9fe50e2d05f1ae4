// User presets of plug-ins: the saved state of one plug-in under a name of the user's, kept per
// plug-in class. A small state (up to 2048 bytes) lives in the registry as binary data; a larger
// one in a ".dxp" file in the class folder, whose path the registry value holds. Kind 0 keeps the
// presets of audio plug-ins, any other kind those of video transforms.
//
// Registry (HKEY_CURRENT_USER): the preset root of the kind holds "DefLocation" (REG_EXPAND_SZ,
// the folder preset files go to); its subkey named after the class id in braces holds one value
// per preset, named after the preset: REG_BINARY (the state) or REG_SZ (the file's path). Values
// of other types are ignored.
#pragma once
#include "base/qkapi.h"

// The largest state kept in the registry; larger ones go to a file.
#define QKPRESET_MAXREGSTATE 2048u
// The largest preset file that is read back.
#define QKPRESET_MAXFILESTATE 0x4000000ull

// Copies the preset root of the kind ("Software\DirectShow\Presets\" or
// "Software\DXTransform\Presets\"); nothing for a null buffer or a size below 1. S_OK.
QK_API HRESULT QkDSFilter_GetRegPath(LPWSTR buffer, DWORD size, DWORD kind);
// The preset root of the kind, copied into the buffer (cut to its size); returns the buffer.
QK_API LPWSTR QkDSFilter_GetRegRoot(LPWSTR buffer, DWORD size, DWORD kind);
// The last fallback preset folder of the kind ("C:\Program Files\DirectShow Presets\" or
// "C:\Program Files\DXTransform Presets\"), copied; returns the buffer.
QK_API LPWSTR QkDSFilter_GetFallbackFolder(LPWSTR buffer, DWORD size, DWORD kind);
// Writes "DefLocation" under the root (made when missing). E_POINTER for a null folder; S_FALSE
// when the key cannot be made or the write fails.
QK_API HRESULT QkDSFilter_SetDefaultSavePath(LPCWSTR folder, DWORD kind);
// The expanded "DefLocation": S_OK only when it is REG_EXPAND_SZ, fits the buffer and names a
// folder files can be made in; otherwise S_FALSE. E_POINTER for a null buffer.
QK_API HRESULT QkDSFilter_GetDefaultSavePath(LPWSTR buffer, DWORD size, DWORD kind);
// The folder preset files of the kind go to, ending in a backslash: "DefLocation" when usable,
// else "Tarvo\FX Presets\" in the user's application-data folder, the program's "Presets\"
// folder or the fixed fallback (the first that can be made); a folder found that way becomes the
// new "DefLocation". S_OK; E_POINTER; E_FAIL when it does not fit the buffer.
QK_API HRESULT QkDSFilter_GetPresetFolder(LPWSTR buffer, DWORD size, DWORD kind);
// Opens the class subkey of the plug-in for reading and writing (creates it when create is set).
// E_POINTER; S_FALSE when the class id is not given or the key does not open.
QK_API HRESULT QkDSFilter_OpenPresetKey(IPersistStream* plugIn, HKEY* key, BOOL create, DWORD kind);
// Saves the plug-in's state as the named preset. The failure of the key or of the plug-in's Save
// is answered; S_FALSE when the registry write fails; QK_E_FILECREATE when the preset file cannot
// be made, QK_E_FILEWRITE when it cannot be written (no value is written then).
QK_API HRESULT QkDSFilter_SavePreset(IPersistStream* plugIn, LPCWSTR name, DWORD kind);
// The number of values of the class subkey; S_FALSE (count 0) when there is no subkey.
QK_API HRESULT QkDSFilter_GetPresetCount(IPersistStream* plugIn, DWORD* count, DWORD kind);
// The name of the index-th value of the class subkey; *size is the buffer's size in characters
// on entry and the name's length on return. S_FALSE when there is none.
QK_API HRESULT QkDSFilter_GetPresetName(IPersistStream* plugIn, DWORD index, LPWSTR name, DWORD* size, DWORD kind);
// Loads the named preset into the plug-in. An unknown name loads nothing and answers S_OK.
// QK_E_FILEOPEN when the preset's file cannot be opened (a stored path is only ever taken for its
// file name, inside the class folder); the plug-in's Load failure is answered.
QK_API HRESULT QkDSFilter_LoadPreset(IPersistStream* plugIn, LPCWSTR name, DWORD kind);
// Deletes the named preset and its file (only inside the class folder). S_OK, also for an unknown
// name; S_FALSE without a class subkey.
QK_API HRESULT QkDSFilter_DeletePreset(IPersistStream* plugIn, LPCWSTR name, DWORD kind);

// The names the merged preset list gives: "(Untitled)" and the prefix "[Sys] " (localized).
LPCWSTR QkPresetUntitledName();
LPCWSTR QkPresetSystemPrefix();
// TRUE for the names a chain filter refuses to save or delete: the whole "(Untitled)", or any name
// beginning with "[Sys] " (case counts).
QK_API BOOL QkIsSystemPresetName(LPCWSTR name);

// Small stateless helpers around the file I/O interfaces that hosts and plug-ins share: settings
// read through the manager with defaults and limits, stream format records, templates built from
// streams, bit rates of presets, BSTR arrays of info strings, the renderer's extension and
// dialog-filter texts, the renderer's post-save hook, and a table snap.
#pragma once
#include "base/qkapi.h"
#include "base/qklang.h"
#include "base/qkresult.h"
#include "shared/filemng/qkfiomanager.h"
#include "shared/filemng/qkfiotemplate.h"

// Ids of a plug-in's info texts (the ids of GetInfoStrings).
enum QKFIO_FILECLASS_INFO_TEXT : DWORD {};

// One row of a plug-in's table from info-text ids to texts: the text, or a string resource id
// from 1 to 0xFFFF in the pointer.
struct FILECLASS_INFO_STRING_MAP {
  DWORD id;
  LPCWSTR text;
};
static_assert(sizeof(FILECLASS_INFO_STRING_MAP) == 16);

// ---- settings through the manager ------------------------------------------------------------------
QK_API DWORD QkFio_GetMetric(IQkFileIOManager* manager, INT id, DWORD defaultValue);
QK_API BOOL QkFio_GetMetricBool(IQkFileIOManager* manager, INT id, BOOL defaultValue);
// The value (or the default when there is none), raised to min or lowered to max.
QK_API DWORD QkFio_GetMetric(IQkFileIOManager* manager, INT id, DWORD min, DWORD max, DWORD defaultValue);
QK_API INT QkFio_GetMetric(IQkFileIOManager* manager, INT id, INT min, INT max, INT defaultValue);
QK_API HRESULT QkFio_SetMetric(IQkFileIOManager* manager, INT id, DWORD value);
// Bytes delivered (also when the buffer was too small), 0 on any other failure.
QK_API DWORD QkFio_GetMetricBinary(IQkFileIOManager* manager, INT id, DWORD* buffer, DWORD size);
// The length reported, that length + 1 when the buffer was too small, 0 on any other failure.
QK_API DWORD QkFio_GetMetricString(IQkFileIOManager* manager, DWORD id, LPWSTR buffer, DWORD size);
QK_API HRESULT QkFio_SetMetricBinary(IQkFileIOManager* manager, DWORD id, const DWORD* values, DWORD size);
QK_API HRESULT QkFio_SetMetricString(IQkFileIOManager* manager, DWORD id, LPCWSTR text);
QK_API HRESULT QkFio_DeleteMetric(IQkFileIOManager* manager, DWORD id, DWORD kind);

// ---- stream format records ---------------------------------------------------------------------------
// A 184-byte record (the first 184 bytes cleared) of type 1 or 2 with the length and the format
// (a descriptor up to 96 bytes, a WAVEFORMATEX converted to one, or a bitmap header), and the
// extension when given.
QK_API HRESULT QkFio_SetStreamFormatInfo(_QKFILESTREAMFORMATINFOv2* info, const _qkwaveformat* format,
                                         const tQKAUDIOEXTENSION* extension, LONGLONG length);
QK_API HRESULT QkFio_SetStreamFormatInfo(_QKFILESTREAMFORMATINFOv2* info, const WAVEFORMATEX* format,
                                         const tQKAUDIOEXTENSION* extension, LONGLONG length);
QK_API HRESULT QkFio_SetStreamFormatInfo(_QKFILESTREAMFORMATINFOv2* info, const BITMAPINFOHEADER* header,
                                         const tQKVIDEOEXTENSION* extension, LONGLONG length);

// ---- templates from streams, preset bit rates ----------------------------------------------------
// kinds[i]: bit 0 audio, bit 1 video. Fails with the last failing stream's code (no template).
QK_API HRESULT QkFio_GenerateTemplate(tagQKTEMPLATExV2** out, IQkReadStream** streams, DWORD count, const DWORD* kinds,
                                      DWORD extraBytes);
QK_API HRESULT QkFio_GenerateTemplate(tagQKTEMPLATExV2** out, const _QKFILESTREAMFORMATINFOv2** formats,
                                      const _QKFILESTREAMFORMATINFOv2** nativeFormats, DWORD count, DWORD extraBytes,
                                      LPCWSTR name, LPCWSTR notes);
QK_API HRESULT QkFio_GetBitratesForRangeOfPresets(IQkRenderFileClass* renderer, INT first, INT count, DWORD sections,
                                                  LONGLONG* bits);

// ---- info strings ------------------------------------------------------------------------------------
QK_API HRESULT QkFio_FreeBstrArray(BSTR* array, DWORD count);
QK_API HRESULT QkFio_CopyBstrArray(const BSTR* source, DWORD count, LPWSTR* copies);
QK_API HRESULT QkFio_CopyAndFreeBstrArray(BSTR* source, DWORD count, LPWSTR* copies);
QK_API HRESULT QkFio_FillBstrArrayFromStringResources(HQKLANG lang, LPCWSTR* items, DWORD count, BSTR* out);
QK_API LPCWSTR QkFio_MapInfoIdToStringId(QKFIO_FILECLASS_INFO_TEXT id, const FILECLASS_INFO_STRING_MAP* map,
                                         DWORD rows);
QK_API HRESULT QkFio_FillBstrArrayFromStringResourceMap(HQKLANG lang, const QKFIO_FILECLASS_INFO_TEXT* ids,
                                                        DWORD count, BSTR* out, const FILECLASS_INFO_STRING_MAP* map,
                                                        DWORD rows, LPCWSTR suffix);
QK_API HRESULT QkFio_GetRendererExtensionsList(IQkRenderFileClass* renderer, LPWSTR out, DWORD size);
QK_API HRESULT QkFio_GetDefaultRendererExtension(IQkRenderFileClass* renderer, LPWSTR out, DWORD size);
// "description (list)" or "description", a zero, the list (or "*.*"), two zeros.
QK_API HRESULT QkFio_GetRendererOpenDialogFilterString(IQkRenderFileClass* renderer, LPWSTR out, DWORD size,
                                                       BOOL withExtensions);
// The renderer's post-save hook (IQkRenderPostSave); a renderer without one: S_OK.
QK_API HRESULT QkFio_PostSaveDialog(IQkRenderFileClass* renderer, HWND owner, LPWSTR path, INT pathSize,
                                    tagQKTEMPLATExV2** io);

// ---- small helpers -----------------------------------------------------------------------------------
QK_API DWORD QkFio_CountSetBits(DWORD value);
// The table value for value (table ascending, count >= 1): rounding -1 down, 1 up, 0 nearest (a
// tie up); above 1 or below -1 the lower or upper distance is divided by it first.
QK_API DWORD QkFio_ConstrainValueToTable(DWORD value, const DWORD* table, DWORD count, INT rounding, INT* index);
QK_API LPWSTR QkFio_DuplicateString(const LPCWSTR* text);
// Sets a drop-down combo box's list width so that its longest item shows.
QK_API void QkRefreshComboBoxDropDownWidth(HWND combo);

// The file properties sheet: one page, "General", holding a read-only text report about a media
// file (its file-system facts, the files it spans, its streams, its metadata and the file-format
// plug-in that reads it), and the page procedure for a host's own sheet.
#pragma once
#include <cstddef>

#include "base/qkapi.h"
#include "shared/filemng/qkfiomanager.h"

#define QKFILEPROP_KIND_NOPAGENOSHEET 1u  // dwKind: no sheet when no page is asked for
#define QKFILEPROP_PAGE_GENERAL 0x1u      // dwPages (0 also means the General page)
#define QKFILEPROP_REPORT_BWF 0x1u        // dwReportFlags: add the broadcast-wave section
#define QKFILEPROP_INFO_SIZE 88u          // bytes of the record that are read
#define QKFILEPROP_REPORT_ID 1027         // the report's edit control on the General page
#define QKFILEPROP_DLG_GENERAL 100        // the General page's dialog in the kernel's pool

// The caller's record; at most its first 88 bytes are read.
struct tPQKFILEPROPINFO {
  DWORD dwKind;
  DWORD dwPages;
  DWORD dwReportFlags;
  LPCWSTR pszPath;             // the media file
  LPCWSTR pszCaption;          // the sheet's caption (at most 127 characters are used)
  IQkReadFile* pReadFile;      // an opened file, or null: the report opens the path itself
  IQkFileIOMgrForApp* pManager;  // opens files, finds renderer and plug-in records; may be null
  DWORD dwPageId;              // remembered as the last page shown
  BYTE reserved[QKFILEPROP_INFO_SIZE - 52];  // copied, not read
};
static_assert(sizeof(tPQKFILEPROPINFO) == QKFILEPROP_INFO_SIZE && offsetof(tPQKFILEPROPINFO, pszPath) == 16 &&
              offsetof(tPQKFILEPROPINFO, pManager) == 40 && offsetof(tPQKFILEPROPINFO, dwPageId) == 48);

// Shows the sheet modally (the report is built when the page opens; with Shift held it holds
// debug lines as well). cbInfo: the record's size in bytes (88 at most are read). 0.
QK_API int QkFileProperties(HWND owner, const tPQKFILEPROPINFO* info, DWORD cbInfo);
// The General page's procedure for a host's own sheet: the page's lParam (PROPSHEETPAGEW::lParam)
// points to a tPQKFILEPROPINFO of at least 52 bytes, which is copied, never written.
QK_API INT_PTR CALLBACK QkCallFilePropGeneral_DlgProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam);

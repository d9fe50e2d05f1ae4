// Audio CDs in the explorer's storage: a drive whose root holds only ".cda" track files is listed
// as tracks (number, start, length and, when known, title, artist and album), and the titles come
// from a CD-title lookup service. The service is reached only through the interfaces below: a
// provider registers class objects for CLSID_QkCdTitleLookup (and, optionally, for the language
// and placement classes) with CoRegisterClassObject or QkPlat_RegisterClassObject. The library
// holds no client identification of its own: the host gives it in the storage's creation record.
#pragma once
#include <string>

#include "base/qkapi.h"
#include "base/qklist.h"
#include "ui/explorer/qkexpstorage.h"

#ifndef QK_E_RESOURCEINUSE
#define QK_E_RESOURCEINUSE ((HRESULT)0x8004E004u)
#endif
#ifndef QK_E_BUSY
#define QK_E_BUSY ((HRESULT)0x8004E005u)
#endif
#ifndef QK_E_FILECORRUPT
#define QK_E_FILECORRUPT ((HRESULT)0x8004E025u)
#endif
#ifndef QK_E_UNSUPPORTEDDATA
#define QK_E_UNSUPPORTEDDATA ((HRESULT)0x8004E0B0u)
#endif
#ifndef QK_E_NOCONNECTION
#define QK_E_NOCONNECTION ((HRESULT)0x8004E0ECu)
#endif
#ifndef QK_E_NETREAD
#define QK_E_NETREAD ((HRESULT)0x8004E0EFu)
#endif

class CExpStorageFS;

// The titles of one disc, kept by each storage object (EXPS_GETCDTITLES hands out a pointer).
struct _expcdtitles {
  DWORD discId;    // 0: none
  DWORD capacity;  // slots of both arrays: tracks + 1, at most 101
  BSTR* titles;    // slot 0 the album title, slot n track n's; null: unknown
  BSTR* artists;   // slot 0 the album artist, slot n track n's
  BSTR toc;        // the table of contents of the last lookup
};
static_assert(sizeof(_expcdtitles) == 32);

#define QKCD_MAXSLOTS 101
#define QKCD_TOCLEN 700
#define QKCD_FRAMES 75

// Match values of a lookup.
#define QKCD_MATCH_NONE 1
#define QKCD_MATCH_SEVERAL 2
// Options of QkExpStorage_LookupDisc.
#define QKCD_LOOKUP_CHOOSE 0x1u    // the user chooses among candidates
#define QKCD_LOOKUP_EXTENDED 0x2u  // the extended search when nothing is found
#define QKCD_LOOKUP_DETAILS 0x4u   // the disc's details are fetched

// ---- the lookup service's interfaces ------------------------------------------------------------
struct IQkCdTrack : IUnknown {
  STDMETHOD(GetTitle)(BSTR* title) PURE;
  STDMETHOD(GetArtist)(BSTR* artist) PURE;
};
struct IQkCdDisc : IUnknown {
  STDMETHOD(GetTitle)(BSTR* title) PURE;
  STDMETHOD(GetArtist)(BSTR* artist) PURE;
  STDMETHOD(GetTrackCount)(LONG* count) PURE;
  STDMETHOD(GetTrack)(LONG number, IQkCdTrack** track) PURE;  // 1-based
};
// A candidate of an inexact match; one that already is a full disc answers IQkCdDisc too.
struct IQkCdCandidate : IUnknown {
  STDMETHOD(IsFullDisc)(LONG* full) PURE;
};
struct IQkCdCandidates : IUnknown {
  STDMETHOD(GetCount)(LONG* count) PURE;
};
struct IQkCdLookupOptions : IUnknown {
  STDMETHOD(SetSetting)(LONG value) PURE;
};
struct IQkCdTitleLookup : IUnknown {
  STDMETHOD(SetClientInfo)(BSTR id, BSTR tag, BSTR version, BSTR extra) PURE;
  STDMETHOD(Initialize)(HWND owner, DWORD flags) PURE;
  STDMETHOD(SetOptions)(DWORD value) PURE;
  STDMETHOD(GetStatus)(DWORD which, LONG* value) PURE;
  STDMETHOD(GetOptions)(IQkCdLookupOptions** options) PURE;
  STDMETHOD(LookupToc)(BSTR toc, DWORD flags, LONG* match) PURE;
  STDMETHOD(GetMatchedDisc)(IQkCdDisc** disc) PURE;
  STDMETHOD(GetCandidates)(IQkCdCandidates** candidates) PURE;
  // S_FALSE and null when the user chose nothing.
  STDMETHOD(ChooseCandidate)(IQkCdCandidates* candidates, IQkCdCandidate** chosen) PURE;
  STDMETHOD(CandidateToDisc)(IQkCdCandidate* candidate, IQkCdDisc** disc) PURE;
  STDMETHOD(FetchDiscDetails)(IQkCdDisc* disc, DWORD flags) PURE;
  STDMETHOD(ExtendedSearch)(BSTR toc, DWORD flags, LONG* value) PURE;
};
struct IQkCdLookupLanguage : IUnknown {
  STDMETHOD(LoadLanguage)(BSTR first, BSTR second, LONG* value) PURE;
};
struct IQkCdLookupPlacement : IUnknown {
  STDMETHOD(SetFlags)(DWORD value) PURE;
  STDMETHOD(SetParent)(HWND parent) PURE;
  STDMETHOD(GetRect)(LONG* left, LONG* top, LONG* right, LONG* bottom) PURE;
  STDMETHOD(SetRect)(LONG left, LONG top, LONG right, LONG bottom) PURE;
  STDMETHOD(Apply)(DWORD flags) PURE;
};
QK_INTERFACE_ID(IQkCdTrack, 0x7A3C1E01, 0x5B2D, 0x4C6E, 0x9F, 0x10, 0x2B, 0x4D, 0x6E, 0x8F, 0xA0, 0x01);
QK_INTERFACE_ID(IQkCdDisc, 0x7A3C1E02, 0x5B2D, 0x4C6E, 0x9F, 0x10, 0x2B, 0x4D, 0x6E, 0x8F, 0xA0, 0x02);
QK_INTERFACE_ID(IQkCdCandidate, 0x7A3C1E03, 0x5B2D, 0x4C6E, 0x9F, 0x10, 0x2B, 0x4D, 0x6E, 0x8F, 0xA0, 0x03);
QK_INTERFACE_ID(IQkCdCandidates, 0x7A3C1E04, 0x5B2D, 0x4C6E, 0x9F, 0x10, 0x2B, 0x4D, 0x6E, 0x8F, 0xA0, 0x04);
QK_INTERFACE_ID(IQkCdLookupOptions, 0x7A3C1E05, 0x5B2D, 0x4C6E, 0x9F, 0x10, 0x2B, 0x4D, 0x6E, 0x8F, 0xA0, 0x05);
QK_INTERFACE_ID(IQkCdTitleLookup, 0x7A3C1E06, 0x5B2D, 0x4C6E, 0x9F, 0x10, 0x2B, 0x4D, 0x6E, 0x8F, 0xA0, 0x06);
QK_INTERFACE_ID(IQkCdLookupLanguage, 0x7A3C1E07, 0x5B2D, 0x4C6E, 0x9F, 0x10, 0x2B, 0x4D, 0x6E, 0x8F, 0xA0, 0x07);
QK_INTERFACE_ID(IQkCdLookupPlacement, 0x7A3C1E08, 0x5B2D, 0x4C6E, 0x9F, 0x10, 0x2B, 0x4D, 0x6E, 0x8F, 0xA0, 0x08);
// The classes a provider registers.
QK_GUID(CLSID_QkCdTitleLookup, 0x7A3C1F01, 0x5B2D, 0x4C6E, 0x9F, 0x10, 0x2B, 0x4D, 0x6E, 0x8F, 0xA1, 0x01);
QK_GUID(CLSID_QkCdLookupLanguage, 0x7A3C1F02, 0x5B2D, 0x4C6E, 0x9F, 0x10, 0x2B, 0x4D, 0x6E, 0x8F, 0xA1, 0x02);
QK_GUID(CLSID_QkCdLookupPlacement, 0x7A3C1F03, 0x5B2D, 0x4C6E, 0x9F, 0x10, 0x2B, 0x4D, 0x6E, 0x8F, 0xA1, 0x03);

// ---- functions --------------------------------------------------------------------------------------
// Appends the track rows of a drive (its root path); 3 when it holds audio tracks only, else 0
// and nothing appended.
QK_API int QkExpStorage_ListCdTracks(CExpStorageFS* storage, tQKLIST* rows, LPCWSTR drivePath);
// Operations EXPS_CDLOOKUP and EXPS_CDLOOKUPFORCED on a CD drive row; the answer.
QK_API ULONGLONG QkExpStorage_CdLookup(CExpStorageFS* storage, _EXPMSG* request);
// Creates and prepares the lookup service (the control stays in *control on a client-information
// failure); the HRESULT.
QK_API HRESULT QkExpStorage_InitCdLookup(IQkCdTitleLookup** control, HWND window);
// One lookup by TOC text with QKCD_LOOKUP_* options.
QK_API HRESULT QkExpStorage_LookupDisc(IQkCdTitleLookup* control, IQkCdDisc** disc, LPCWSTR toc, DWORD options);
// The library's HRESULT and English text of a service error; other codes pass unchanged without
// text.
QK_API HRESULT QkExpStorage_GetCdErrorText(HRESULT code, LPCWSTR* text);
// S_FALSE when the table holds no titles of the disc (or the id is 0), E_UNEXPECTED for a track
// not below the capacity, else S_OK with the known values written as copies that the caller frees
// with SysFreeString (each output may be null).
QK_API HRESULT QkExpStorage_GetCdTrackTitles(CExpStorageFS* storage, DWORD discId, DWORD track, BSTR* title,
                                             BSTR* artist, BSTR* album);

namespace qk {
// The storage's part of the process-wide lookup settings, at creation.
void CdLookupApplySettings(const _initexpstorage* init);
// EXPS_HASCDLOOKUP ... EXPS_GETCDTITLES; false for other codes.
bool CdLookupRequest(CExpStorageFS* storage, _EXPMSG* request, HRESULT* result);
// Frees a title table's strings and arrays.
void CdTitlesFree(_expcdtitles* titles);
// The language code of the service's language file for a locale id ("ZH", "ZT", "PT_PT",
// "PT_BR" or the ISO 639 name).
std::u16string CdLookupLanguageCode(LCID lcid);
// Forgets the process-wide settings (tests).
void CdLookupResetForTests();
}  // namespace qk

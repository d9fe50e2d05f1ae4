// The open and save filter builder: filter entries (one per reader or renderer class, plus the
// caller's), hidden, filtered and sorted by the caller; the filter text of file dialogs, the
// unique extension list and the class indices in filter order, built on demand.
#pragma once
#include "base/qklist.h"
#include "shared/filemng/qkfiorecord.h"

#define QKFIO_FILTERINFO_SIZE 1080u
struct QKFIO_FILTER_ENTRY_INFO {
  GUID clsid;
  WCHAR description[260];
  WCHAR extensions[260];
  DWORD id;
  DWORD flags;
  DWORD streamType;
  BYTE zero[QKFIO_FILTERINFO_SIZE - 1068];
};
static_assert(sizeof(QKFIO_FILTER_ENTRY_INFO) == QKFIO_FILTERINFO_SIZE);

// Entry flags.
#define QKFIO_FILTER_NOLIST 0x4u          // no extension list after the description
#define QKFIO_FILTER_HIDDEN 0x800u
#define QKFIO_FILTER_LEFTOUT 0x10000000u  // left out for the current build only
#define QKFIO_FILTER_SHORTLIST 0x20u      // caller's flag: unique lists of at most 260 characters
#define QKFIO_FILTER_MARKONLY 0x1000u     // FilterEntries: mark, do not delete

struct IQkFioFilterBuilder2 : IUnknown {
  STDMETHOD(AddClasses)(const GUID* ids, DWORD count, DWORD kind, DWORD flags) PURE;
  STDMETHOD(AddClassesIgnoringCompanion)(const GUID* ids, DWORD count, DWORD kind, DWORD flags) PURE;
  STDMETHOD(SetTypeMatch)(BOOL exact, DWORD value) PURE;
  STDMETHOD(SetTypeMask)(DWORD mask, DWORD value, DWORD invert) PURE;
  STDMETHOD(SetCompanionKind)(DWORD kind) PURE;
  STDMETHOD(SetExtensionsOnly)(BOOL on) PURE;
  STDMETHOD(AddFilter)(LPCWSTR extensions, LPCWSTR description, DWORD id, INT index, DWORD flags,
                       const GUID* clsid) PURE;
  STDMETHOD(AddAllSupportedFilter)(LPCWSTR description, DWORD id, INT index, DWORD flags, const GUID* clsid) PURE;
  STDMETHOD(AddAllSupportedFilterEx)(LPCWSTR description, DWORD id, INT index, DWORD flags, const GUID* clsid,
                                     const GUID* ids, DWORD count) PURE;
  STDMETHOD(SortByDescription)(INT descending) PURE;
  STDMETHOD(GetFilterText)(LPWSTR text, DWORD* size, DWORD* ids, DWORD* count) PURE;
  STDMETHOD(GetFilterTextEx)(LPWSTR text, DWORD* size, DWORD* ids, DWORD* count, const GUID* filterIds,
                             DWORD filterCount, DWORD flags) PURE;
  STDMETHOD(Clear)() PURE;
  STDMETHOD(GetEntryCount)(DWORD* count) PURE;
  STDMETHOD(GetEntryInfo)(QKFIO_FILTER_ENTRY_INFO* info, INT index) PURE;
  STDMETHOD(SetEntryHidden)(INT index, BOOL hidden) PURE;
  STDMETHOD(FindEntryByClassId)(DWORD* index, const GUID* clsid) PURE;
  STDMETHOD(FilterEntries)(const GUID* ids, DWORD count, DWORD kind, DWORD flags) PURE;
  STDMETHOD(BuildFilterText)(const GUID* ids, DWORD count, DWORD flags) PURE;
  STDMETHOD(BuildExtensionText)(const GUID* ids, DWORD count, DWORD flags) PURE;
  STDMETHOD(GetBuiltLengths)(DWORD* filterLength, DWORD* extensionLength, DWORD* idCount) PURE;
  STDMETHOD(CopyFilterText)(LPWSTR text, DWORD size) PURE;
  STDMETHOD(CopyEntryIds)(DWORD* ids, INT count) PURE;
  STDMETHOD(CopyExtensionText)(LPWSTR text, DWORD size, WCHAR separator) PURE;
  STDMETHOD_(LPCWSTR, GetFilterTextPointer)() PURE;
  STDMETHOD_(DWORD, GetFilterTextLength)() PURE;
  STDMETHOD_(LPCWSTR, GetExtensionTextPointer)() PURE;
  STDMETHOD_(DWORD, GetExtensionTextLength)() PURE;
  STDMETHOD_(const DWORD*, GetEntryIdsPointer)() PURE;
  STDMETHOD_(DWORD, GetEntryIdCount)() PURE;
  STDMETHOD_(void, Destroy)(DWORD flags) PURE;
};
QK_INTERFACE_ID(IQkFioFilterBuilder2, 0xA886D595, 0x5FAE, 0x4124, 0x8F, 0x48, 0x4A, 0x23, 0x48, 0x0E, 0xE3, 0x58);

// Makes a builder (one reference) over a plug-in list (not owned); the manager, when given, is
// held and answers the interfaces the builder does not have.
QK_API HRESULT QkFio_CreateFilterBuilder(IUnknown* manager, tQKLIST* plugins, IQkFioFilterBuilder2** out);
// Adds every extension of the builder's entries (a leading '*' dropped) to a list of texts
// (heap list of UTF-16 texts) kept sorted without case, each once.
QK_API HRESULT QkFio_BuildUniqueExtensionList(tQKLIST* list, IQkFioFilterBuilder2* builder, const GUID* ids,
                                              DWORD count, DWORD flags);

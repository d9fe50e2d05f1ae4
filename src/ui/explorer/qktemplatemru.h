// The render-template MRU (for a pair of a caller key and a GUID, the name of the render template
// chosen last, kept in a bounded most-recently-used list stored as binary settings) and the checks
// of file-format plug-ins the save and render-as dialog makes: whether a reader or renderer class
// is usable, the message that tells the user what is wrong with one, the check of a template by
// its class, and the reader class that holds a file or was not initialised.
#pragma once
#include <cstddef>

#include "base/qkapi.h"
#include "base/qkmetric.h"
#include "base/qkqueue.h"
#include "shared/filemng/qkfiomanager.h"
#include "shared/filemng/qkfioplugin.h"

#define FIOTEMPLATEMRU_CBSIZE 88u       // cbSize of a record that is set up
#define FIOTEMPLATEMRU_MAXENTRIES 100u  // nMax at most
#define FIOTEMPLATEMRU_CCHNAME 260u     // name characters with the NUL
#define FIOTEMPLATEMRU_VALUEMAX 544u    // bytes of a stored value at most

// dwFlags
#define FIOTEMPLATEMRU_F_INITIALIZED 0x1u  // the list is set up
#define FIOTEMPLATEMRU_F_DIRTY 0x2u        // changed since the last load or save
#define FIOTEMPLATEMRU_F_MATCHGUID 0x4u    // entries match by GUID alone (set by the caller)

// One entry of the list; an entry whose GUID is all zeros is unused.
struct _FIOTEMPLATEMRUENTRY {
  tQKQELM link;
  INT key;
  DWORD zero;
  GUID guid;
  WCHAR name[FIOTEMPLATEMRU_CCHNAME];
};
static_assert(sizeof(_FIOTEMPLATEMRUENTRY) == 16 + FIOTEMPLATEMRU_VALUEMAX);

// The caller's record, zero-filled before the first FioTemplateMRU_InitIfNot.
struct _FIOTEMPLATEMRUINFO {
  DWORD cbSize;  // 88 once set up, 0 when free
  DWORD nMax;    // number of entries
  DWORD dwFlags;
  tQKQHEAD queue;  // the entries in order of use, most recent at the head
  _FIOTEMPLATEMRUENTRY* pEntries;  // nMax entries in movable, locked global memory
};
static_assert(sizeof(_FIOTEMPLATEMRUINFO) == FIOTEMPLATEMRU_CBSIZE && offsetof(_FIOTEMPLATEMRUINFO, queue) == 16 &&
              offsetof(_FIOTEMPLATEMRUINFO, pEntries) == 80);

// Sets the list up (S_FALSE when it already is) and, with a settings handle, loads it from the
// binary settings firstId to firstId + count - 1. E_INVALIDARG above 100 entries (the record stays
// free), E_OUTOFMEMORY, E_FAIL when the queue cannot be made.
QK_API HRESULT FioTemplateMRU_InitIfNot(_FIOTEMPLATEMRUINFO* info, HQKMETRIC metric, int firstId, DWORD count);
// Reads the stored values, oldest first, so that the newest ends at the head. S_OK when at least
// one was read; S_FALSE for a null handle or when none was; E_UNEXPECTED when not set up.
QK_API HRESULT FioTemplateMRU_Load(_FIOTEMPLATEMRUINFO* info, HQKMETRIC metric, int firstId);
// Writes the used entries from the most recent on and deletes the ids past them. S_OK or the last
// write's failure; E_UNEXPECTED when not set up.
QK_API HRESULT FioTemplateMRU_Save(_FIOTEMPLATEMRUINFO* info, HQKMETRIC metric, int firstId);
// The name stored for the pair (valid while its entry is not reused); the entry becomes the most
// recent. QK_E_NOTFOUND; E_UNEXPECTED when not set up.
QK_API HRESULT FioTemplateMRU_GetMRUTemplate(_FIOTEMPLATEMRUINFO* info, INT key, const GUID* guid, LPCWSTR* name);
// Stores the name (cut to 259 characters) for the pair in its entry, else in the least recently
// used one, and makes it the most recent. E_UNEXPECTED when not set up or there is no entry;
// E_INVALIDARG for a missing or all-zero GUID or a null name.
QK_API HRESULT FioTemplateMRU_SetMRUTemplate(_FIOTEMPLATEMRUINFO* info, INT key, const GUID* guid, LPCWSTR name);
// Frees the list and zeroes the record; S_FALSE when it was free.
QK_API HRESULT FioTemplateMRU_Free(_FIOTEMPLATEMRUINFO* info);

// ---- plug-in checks ---------------------------------------------------------------------------------

// Kinds of template check; their meaning belongs to the plug-ins.
enum QKFIO_TEMPLATEVALIDATE : INT {
  QKFIO_TEMPLATEVALIDATE_DEFAULT = 0,
};
// Where a check is asked from; with QK_FIO_VALIDATETEMPLATE_ASKFIRST the class is first asked
// whether it supports the kind. Other values belong to the plug-ins.
enum QK_FIO_VALIDATETEMPLATE_CONTEXT : INT {
  QK_FIO_VALIDATETEMPLATE_DEFAULT = 0,
  QK_FIO_VALIDATETEMPLATE_ASKFIRST = 1,
};

// The template-check interface of a reader or renderer class.
struct IQkTemplateValidate : IUnknown {
  STDMETHOD_(BOOL, IsKindSupported)(QKFIO_TEMPLATEVALIDATE kind) PURE;  // 3
  STDMETHOD(Validate)(HWND window, const tagQKTEMPLATExV2* tmpl, QKFIO_TEMPLATEVALIDATE kind, INT value1, INT value2,
                      INT* out1, INT* out2) PURE;  // 4
};
QK_INTERFACE_ID(IQkTemplateValidate, 0x95FD010D, 0x074D, 0x44C5, 0xB7, 0xDA, 0x8B, 0x22, 0x22, 0xF5, 0x75, 0x23);

// Passed through to the install wizard; not read.
struct _FioWizardContext_;

// Whether the class reports a usable plug-in (status 0 or more).
QK_API BOOL QkFio_IsPluginAccessible(IQkReadFileClass* cls);
QK_API BOOL QkFio_IsPluginAccessible(IQkRenderFileClass* cls);
// Tells the user what is wrong with an unusable plug-in: the class's message in the plug-in
// problem dialog, or a message box when it gives none. Nothing for a usable one.
QK_API void QkFio_DisclosePluginProblems(IQkReadFileClass* cls, HWND owner);
QK_API void QkFio_DisclosePluginProblems(IQkRenderFileClass* cls, HWND owner);

// Runs the template check of the reader (isRenderer 0) or renderer class of the index. out1 and
// out2 are preset to 1 and 0. The check's result, or S_FALSE when it cannot run.
QK_API HRESULT QkFioValidateTemplate(HWND window, IQkFileIOMgrForApp* manager, DWORD classIndex, BOOL isRenderer,
                                     const tagQKTEMPLATExV2* tmpl, QKFIO_TEMPLATEVALIDATE kind,
                                     QK_FIO_VALIDATETEMPLATE_CONTEXT context, INT* out1, INT* out2, INT value1,
                                     INT value2);
// The reader class that holds the file (the manager's answer).
QK_API HRESULT QkFioFindLockedReader(LPCWSTR path, IQkFileIOMgrForApp* manager, IQkReadFileClass** cls);
// The reader class of the file when its plug-in was not initialised; S_FALSE when the file cannot
// be opened or its reader is not of that kind; E_INVALIDARG for a null path or manager.
QK_API HRESULT QkFioFindUninitializedReader(LPCWSTR path, IQkFileIOMgrForApp* manager, IQkReadFileClass** cls);
// Identifies the file's reader and discloses that reader's problems; S_FALSE when the file cannot
// be opened or identified (one of the program's own formats is not looked up further).
QK_API HRESULT QkShowFioInstallWizard(HWND window, IQkFileIOMgrForApp* manager, LPCWSTR path,
                                      _FioWizardContext_* context, INT value);
// By reader index: discloses the class's problems when it is unusable (0), else 0 as well; the
// failure of getting the class otherwise.
QK_API HRESULT QkShowFioInstallWizard(HWND window, IQkFileIOMgrForApp* manager, DWORD readerIndex, INT value1,
                                      _FioWizardContext_* context, INT value2);

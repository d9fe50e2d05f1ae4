// The save and render-as dialog: the system's save dialog with a hook dialog below it in which the
// user picks the render template of the chosen file type (one renderer class of the file I/O
// manager per type), edits a custom template, opens the renderer's about box and sets the
// caller's options. The host drives it through _FIOGETSAVEFILE; the hook keeps its state in a
// _tagFioSaveasContext that the host's callbacks receive and the FioSaveAs_* functions work on.
#pragma once
#include <cstddef>

#include "base/qkapi.h"
#include "base/qklang.h"
#include "shared/filemng/qkfiomanager.h"
#include "shared/filemng/qkfiotemplate.h"
#include "shared/filemng/qkfiotemplcache.h"

// dwFlags of _FIOGETSAVEFILE.
#define FIOSAVE_CUSTOM 0x1u          // "&Custom..." may be enabled
#define FIOSAVE_FORMAT8000 0x4u      // bFormat8000 with format flag 0x8000
#define FIOSAVE_MULTICHANNEL 0x8u    // multichannel layout
#define FIOSAVE_NOPLACESBAR 0x10u
#define FIOSAVE_RECENT 0x20u         // recent-folders layout
#define FIOSAVE_SUMMARY 0x40u        // "Su&mmary..." may be enabled
#define FIOSAVE_FREESPACE 0x80u      // the free-space display is refreshed
#define FIOSAVE_EDITMODE7_2 0x200u   // template editor mode 7 with renderer flag 0x2
#define FIOSAVE_EDITMODE7_1 0x400u   // template editor mode 7 with renderer flag 0x1
#define FIOSAVE_NOOVERWRITE 0x800u   // no overwrite prompts
#define FIOSAVE_HIDESUMMARY 0x1000u
#define FIOSAVE_SHOWAGAIN 0x1000000u  // the context's own mark: show the save dialog again

// dwCaps of the context (cleared on every renderer change).
#define FIOSAVECAP_FLAG1 0x1u
#define FIOSAVECAP_FLAG2 0x2u
#define FIOSAVECAP_ABOUT 0x4u
#define FIOSAVECAP_CUSTOM 0x8u
#define FIOSAVECAP_OPTIONOBJECT 0x10u
#define FIOSAVECAP_SUMMARY 0x20u
#define FIOSAVECAP_NOTINITIALIZED 0x40u
#define FIOSAVECAP_80 0x80u

// Bits of an option record.
#define FIOSAVEOPT_STATE 0x3u
#define FIOSAVEOPT_STATE2 0xCu
#define FIOSAVEOPT_DISABLED 0x10u
#define FIOSAVEOPT_HIDDEN 0x20u
#define FIOSAVEOPT_CHANGED 0x40u
#define FIOSAVEOPT_NOCONTROL 0x80u

// dwInternal of the context.
#define FIOSAVEINT_RESTORESPEC 0x1u
#define FIOSAVEINT_NORECENTLIST 0x2u
#define FIOSAVEINT_REFRESHFREE 0x4u

// Control ids of the hook dialog.
#define IDC_FIOSAVE_TEMPLATELABEL 2100
#define IDC_FIOSAVE_TEMPLATE 2101
#define IDC_FIOSAVE_CUSTOM 2102
#define IDC_FIOSAVE_DESCLABEL 2103
#define IDC_FIOSAVE_DESCRIPTION 2104
#define IDC_FIOSAVE_ABOUT 2105
#define IDC_FIOSAVE_MULTICHANNEL 2106
#define IDC_FIOSAVE_CHANNELS 2107
#define IDC_FIOSAVE_RECENTLABEL 2108
#define IDC_FIOSAVE_RECENT 2109
#define IDC_FIOSAVE_HELP 2110
#define IDC_FIOSAVE_SEPARATOR 2111
#define IDC_FIOSAVE_SUMMARY 2112
#define IDC_FIOSAVE_FREELABEL 2113
#define IDC_FIOSAVE_FREESPACE 2114
#define IDC_FIOSAVE_FIRSTOPTION 2200

// The renderer's summary interface: operation 6 fills two flag words.
struct IQkRenderSummary : IUnknown {
  STDMETHOD(Op4)(ULONG_PTR a) PURE;  // 4
  STDMETHOD(Op5)(ULONG_PTR a) PURE;  // 5
  STDMETHOD(GetSummaryFlags)(DWORD* flags1, DWORD* flags2) PURE;  // 6
};
QK_INTERFACE_ID(IQkRenderSummary, 0x6084E4B3, 0x9479, 0x4545, 0xB4, 0x69, 0xE2, 0xC0, 0x03, 0x2F, 0x20, 0xC3);

// The project's media as the template editor takes it; the dialog only copies it.
struct _fiosaveprojectmedia {
  BYTE bytes[48];
  double value;
};
static_assert(sizeof(_fiosaveprojectmedia) == 56);

// One caller option: its text (a string id of the dialog's language in 1..0xFFFF, else a wide
// string) and a window style of which WS_VISIBLE and WS_DISABLED are read.
struct _fiosaveoption {
  const void* text;
  DWORD style;
};
static_assert(sizeof(_fiosaveoption) == 16);

struct _tagFioSaveasContext;
typedef _tagFioSaveasContext* PFIOSAVEASCONTEXT;

// The callbacks; each receives the context first. A null entry of the record takes the default.
typedef int (*PFNFIOSAVE_HELP)(PFIOSAVEASCONTEXT ctx, int zero, HWND window);
typedef int (*PFNFIOSAVE_FILTERTEMPLATE)(PFIOSAVEASCONTEXT ctx, const tagQKTEMPLATExV2* tmpl, int* match);
typedef int (*PFNFIOSAVE_TEMPLATENOTLISTED)(PFIOSAVEASCONTEXT ctx, int value, HWND window);
typedef int (*PFNFIOSAVE_CANEDITTEMPLATE)(PFIOSAVEASCONTEXT ctx, IQkRenderFileClass* renderer, HWND window);
typedef int (*PFNFIOSAVE_WINDOW)(PFIOSAVEASCONTEXT ctx, HWND window);  // BeforeCustom, Channels, Summary, Validate
typedef LPCWSTR (*PFNFIOSAVE_GETPREFERREDNAME)(PFIOSAVEASCONTEXT ctx);
typedef void (*PFNFIOSAVE_TEMPLATECHOSEN)(PFIOSAVEASCONTEXT ctx, LPCWSTR name);
typedef int (*PFNFIOSAVE_FILLRECENT)(PFIOSAVEASCONTEXT ctx, HWND combo);
typedef int (*PFNFIOSAVE_GETDEFAULTTEMPLATE)(PFIOSAVEASCONTEXT ctx, tQKLIST* list, const tagQKTEMPLATExV2* project);
typedef int (*PFNFIOSAVE_RENDERERCHANGING)(PFIOSAVEASCONTEXT ctx, int phase);
typedef int (*PFNFIOSAVE_OPTIONCHANGED)(PFIOSAVEASCONTEXT ctx, int index);
typedef HRESULT (*PFNFIOSAVE_AFTEROK)(PFIOSAVEASCONTEXT ctx, LPCWSTR path, int* showAgain, HWND owner);

struct _fiosavecallbacks {
  PFNFIOSAVE_HELP pfnHelp;
  PFNFIOSAVE_FILTERTEMPLATE pfnFilterTemplate;
  PFNFIOSAVE_TEMPLATENOTLISTED pfnTemplateNotListed;
  PFNFIOSAVE_CANEDITTEMPLATE pfnCanEditTemplate;
  PFNFIOSAVE_WINDOW pfnBeforeCustom;
  PFNFIOSAVE_WINDOW pfnChannels;
  PFNFIOSAVE_WINDOW pfnSummary;
  PFNFIOSAVE_GETPREFERREDNAME pfnGetPreferredTemplateName;
  PFNFIOSAVE_TEMPLATECHOSEN pfnTemplateChosen;
  PFNFIOSAVE_FILLRECENT pfnFillRecentFolders;
  PFNFIOSAVE_GETDEFAULTTEMPLATE pfnGetDefaultTemplate;
  PFNFIOSAVE_RENDERERCHANGING pfnRendererChanging;
  PFNFIOSAVE_OPTIONCHANGED pfnOptionChanged;
  PFNFIOSAVE_WINDOW pfnValidate;
  PFNFIOSAVE_AFTEROK pfnAfterOK;
};
static_assert(sizeof(_fiosavecallbacks) == 120);

// The caller's record (in and out).
struct _FIOGETSAVEFILE {
  ULONGLONG reserved0;
  LPCWSTR pszTitle;
  DWORD dwFlags;  // FIOSAVE_*; the low 24 bits are taken
  ULONGLONG reserved2, reserved3;
  _fiosaveprojectmedia projectMedia;
  const tagQKTEMPLATExV2* pProjectTemplate;
  DWORD nChannels;
  DWORD bMultichannelMapping;
  LPCWSTR pszFilter;
  DWORD nRendererMap;
  const INT* pRendererMap;  // per filter the renderer index; -1 none, other negatives: no class
  DWORD nFilterIndex;       // 0-based
  IQkRenderFileClass* pRenderer;  // out: one reference
  tagQKTEMPLATExV2* pTemplate;    // in: start template (not owned); out: a copy of the chosen one
  LPWSTR pszFile;
  DWORD cchFile;
  DWORD nOptions;
  DWORD* pOptionStates;  // 0 unchecked, 1 checked, 2 indeterminate
  const _fiosaveoption* pOptions;
  DWORD dwCallerValue;
  LPCWSTR pszAppKey;
  ULONGLONG pUserData;
  _fiosavecallbacks callbacks;
};
static_assert(sizeof(_FIOGETSAVEFILE) == 336);
static_assert(offsetof(_FIOGETSAVEFILE, projectMedia) == 40 && offsetof(_FIOGETSAVEFILE, pszFilter) == 112 &&
              offsetof(_FIOGETSAVEFILE, pRenderer) == 144 && offsetof(_FIOGETSAVEFILE, pOptions) == 184 &&
              offsetof(_FIOGETSAVEFILE, callbacks) == 216);

// One option as the hook keeps it.
struct _fiosaveoptionrec {
  LPCWSTR text;
  DWORD* pState;
  DWORD id;    // 2200 + option index
  DWORD bits;  // FIOSAVEOPT_*
};

// The hook's state, one per call.
struct _tagFioSaveasContext {
  IQkFileIOMgrForApp* pManager;
  DWORD dwCallerValue;
  LPCWSTR pszAppKey;
  DWORD dwFlags;
  const INT* pRendererMap;
  DWORD nRendererMap;
  LPWSTR pszFile;
  DWORD cchFile;
  DWORD dwRendererFlags;
  IQkRenderFileClass* pRenderer;
  GUID clsidRenderer;
  DWORD dwFormatFlags;
  DWORD dwExtFlags1, dwExtFlags2;
  DWORD dwCaps;
  _fiosaveprojectmedia projectMedia;
  const tagQKTEMPLATExV2* pProjectTemplate;
  tagQKTEMPLATExV2* pProjectDefault;
  CQkPrivateTemplateCache* pCache;
  tagQKTEMPLATExV2* pCurrent;
  DWORD bOwnsCurrent;
  DWORD bNotCacheCurrent;
  INT nCurrentIndex;  // list index, -1 last-used template, -2 none, -3 custom (start value)
  DWORD bNoTemplates;
  INT nOptions;
  _fiosaveoptionrec* pOptionRecs;
  ULONGLONG pUserData;
  _fiosavecallbacks callbacks;
  HWND hwndHook;
  DWORD idFirstControl;
  DWORD idFirstOption;
  DWORD nChannels, bMultichannelMapping;
  DWORD bFormat8000;
  DWORD bMultichannelActive;
  WCHAR szSavedSpec[260];
  DWORD dwInternal;  // FIOSAVEINT_*
};

// 0 when the user confirmed (outputs filled), QK_E_CANCELLED on cancel of the save dialog or the
// no-template prompt, E_FAIL when the save dialog failed; E_POINTER without a record.
QK_API HRESULT FioMgr_FileSaveDlg(HQKLANG lang, HWND owner, IQkFileIOMgrForApp* manager, _FIOGETSAVEFILE* request);

QK_API tagQKTEMPLATExV2* FioSaveAs_GetCurrentTemplate(_tagFioSaveasContext* ctx);
QK_API void FioSaveAs_SetCurrentTemplate(_tagFioSaveasContext* ctx, tagQKTEMPLATExV2* tmpl, INT index, BOOL owned);
QK_API HWND FioSaveAs_GetCheckboxHWNDIndex(_tagFioSaveasContext* ctx, INT index);
QK_API BOOL FioSaveAs_UpdateCheckboxByIndex(_tagFioSaveasContext* ctx, INT index);
QK_API BOOL FioSaveAs_RefreshAllCheckboxes(_tagFioSaveasContext* ctx, BOOL all);

namespace qk {
// Layouts of the hook dialog.
enum FioSaveLayout { kFioSavePlain = 0, kFioSaveMultichannel = 1, kFioSaveRecent = 2 };
FioSaveLayout FioSaveLayoutOf(DWORD flags);
// The hook dialog's template for the context's options (free with GlobalFree).
DLGTEMPLATE* FioSaveMakeHookTemplate(const _tagFioSaveasContext* ctx, FioSaveLayout layout);
// The hook's dialog procedure (the context is the OPENFILENAMEW's custom data).
INT_PTR CALLBACK FioSaveHookProc(HWND hook, UINT msg, WPARAM wp, LPARAM lp);
// The defaults of the callback table.
void FioSaveDefaultCallbacks(_fiosavecallbacks* table);
}  // namespace qk

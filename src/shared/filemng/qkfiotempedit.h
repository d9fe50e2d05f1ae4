// The template editor: a modal dialog in which the user picks a render template of one renderer
// class by name, changes it on the renderer's property pages, writes notes, and saves it as a
// template file or hands the changed template back to the host. An optional information page
// shows what the current template is and where it comes from.
#pragma once
#include "platform/qkwin.h"
#include "shared/filemng/qkfiomanager.h"
#include "shared/filemng/qkfiotemplate.h"
#include "shared/filemng/qkfiotemplcache.h"

#ifndef QK_E_WINDOWCREATE
#define QK_E_WINDOWCREATE ((HRESULT)0x8004E00Fu)
#endif

// Request flags.
#define FIOEDIT_SHOWPROJECTPAGE 0x01u  // in: open without renderer pages, show the "Project" page
#define FIOEDIT_PROJECTFIRST 0x02u     // in: the "Project" page first
#define FIOEDIT_SAVED 0x08u            // out: a template was saved to a file
#define FIOEDIT_UNSAVED 0x10u          // out: the returned template has unsaved changes
#define FIOEDIT_OWNTEMPLATE 0x20u      // in/out: the template field's template is handed over (free)

// Page options.
#define FIOEDIT_PO_MULTIAUDIO 0x01u
#define FIOEDIT_PO_STEREO3D 0x02u
#define FIOEDIT_PO_SHORT3D 0x04u
#define FIOEDIT_PO_COLORSPACE 0x08u

struct _FIOEDITTEMPLATE {
  void* reserved0;
  HWND owner;
  DWORD flags;
  DWORD pad0;
  IQkRenderFileClass* renderer;
  DWORD unused0;
  DWORD pageOptions;
  ULONG_PTR pageValue;  // handed to every renderer page
  DWORD maxAudioChannels;  // 0: no limit
  BYTE pad1[12];
  LPCWSTR colorSpaceNames;  // terminated texts, ended by an empty one
  void* reserved1;
  const DWORD* colorSpaceValues;
  tQKLIST* privateTemplates;
  tagQKTEMPLATExV2* projectTemplate;
  tagQKTEMPLATExV2* defaultTemplate;
  tagQKTEMPLATExV2* tmpl;
  INT index;
  DWORD pad2;
};
static_assert(sizeof(_FIOEDITTEMPLATE) == 128 && offsetof(_FIOEDITTEMPLATE, renderer) == 24 &&
              offsetof(_FIOEDITTEMPLATE, colorSpaceNames) == 64 && offsetof(_FIOEDITTEMPLATE, tmpl) == 112);

// The editor's holder of the edited template, handed to every page by SetObjects.
struct IQkFileIOTemplateEditHolder : IUnknown {
  STDMETHOD(GetTemplate)(tagQKTEMPLATExV2** out) PURE;  // a copy the caller releases
  STDMETHOD(SetTemplate)(const tagQKTEMPLATExV2* tmpl) PURE;
  STDMETHOD(GetDefaultTemplate)(tagQKTEMPLATExV2** out) PURE;
  STDMETHOD(GetManagerSetting)(DWORD id, void* value, DWORD size) PURE;
  STDMETHOD(SetManagerSetting)(DWORD id, const void* value, DWORD size) PURE;
};
QK_INTERFACE_ID(IQkFileIOTemplateEditHolder, 0x2F5F5809, 0xAE7E, 0x44DF, 0x83, 0xA7, 0x76, 0xE6, 0x0C, 0xE4, 0x4E,
                0xC5);

// A page of the editor.
struct IQkFileIOPropertyPage : IPropertyPage {
  STDMETHOD(SetProjectTemplate)(const tagQKTEMPLATExV2* project, const ULONG_PTR* pageValue) PURE;
  STDMETHOD(RefreshFromHolder)() PURE;
};
QK_INTERFACE_ID(IQkFileIOPropertyPage, 0x9A518D06, 0x4ABD, 0x4860, 0xB7, 0x90, 0x7C, 0x7F, 0x80, 0xDF, 0x80, 0xAD);

struct QKTEMPEDIT;  // the state of one open editor

QK_API HRESULT QkFioMgr_EditTemplate(IQkFileIOMgrForApp* manager, _FIOEDITTEMPLATE* request);
QK_API HRESULT QkTempEdit_Edit(_FIOEDITTEMPLATE* request, IQkFileIOMgrForApp* manager);
QK_API HRESULT QkTempEdit_BuildPages(QKTEMPEDIT* editor);
QK_API HRESULT QkTempEdit_SelectPage(QKTEMPEDIT* editor, INT page);
QK_API HRESULT QkTempEdit_FillTemplateList(QKTEMPEDIT* editor);
QK_API HRESULT QkTempEdit_SaveTemplate(QKTEMPEDIT* editor, BOOL onOk);
QK_API HRESULT QkTempEdit_DeleteTemplate(QKTEMPEDIT* editor);
QK_API IQkFileIOPropertyPage* QkTempEdit_CreateInfoPage(QKTEMPEDIT* editor);

namespace qk {
// Turns the information page on for editors opened from now on by this thread (developer use).
void FioTempEditShowInfoPage(bool on);
// The report the information page shows for the editor's current template.
std::u16string FioTempEditInfoReport(QKTEMPEDIT* editor);
}  // namespace qk

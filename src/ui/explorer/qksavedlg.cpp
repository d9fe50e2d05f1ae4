/*
 * Runs the system's save dialog with an added hook dialog and carries the outcome back to the
 * caller's record. FioMgr_FileSaveDlg copies the record into a context on its own stack, builds
 * the hook's template in memory and shows the dialog again until it is cancelled, fails or its
 * result passes the checks. The context is the shared state: the callbacks receive it, and the
 * exported helpers read or change its current template and its option check boxes. The record's
 * fields are written only after acceptance, and what the context owns is released last.
 */
#include "ui/explorer/qksavedlg.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/qkdlgtemplate.h"
#include "base/qkfileops.h"
#include "base/qkmsgbox.h"
#include "base/qkresult.h"
#include "base/qkstrings.h"
#include "platform/qkwin.h"
#include "qkkernel_strings.h"
#include "shared/filemng/qkfiorendhelpers.h"
#include "shared/filemng/qkfiotemplfile.h"
#include "ui/explorer/qksavehelp.h"

namespace {

// ---- default callbacks ----------------------------------------------------------------------------
int DefHelp(PFIOSAVEASCONTEXT, int, HWND) { return 1; }
int DefFilterTemplate(PFIOSAVEASCONTEXT, const tagQKTEMPLATExV2*, int*) { return 0; }
int DefTemplateNotListed(PFIOSAVEASCONTEXT, int, HWND) { return 0; }
int DefCanEdit(PFIOSAVEASCONTEXT, IQkRenderFileClass*, HWND) { return 1; }
int DefWindowYes(PFIOSAVEASCONTEXT, HWND) { return 1; }
int DefWindowNo(PFIOSAVEASCONTEXT, HWND) { return 0; }
LPCWSTR DefPreferredName(PFIOSAVEASCONTEXT) { return u""; }
void DefTemplateChosen(PFIOSAVEASCONTEXT, LPCWSTR) {}
int DefFillRecent(PFIOSAVEASCONTEXT, HWND) { return 0; }
int DefDefaultTemplate(PFIOSAVEASCONTEXT, tQKLIST*, const tagQKTEMPLATExV2*) { return 0; }
int DefRendererChanging(PFIOSAVEASCONTEXT, int) { return 0; }
int DefOptionChanged(PFIOSAVEASCONTEXT, int) { return 0; }
// Clearing showAgain and returning S_OK lets the dialog loop go straight on to the overwrite
// prompts.
HRESULT DefAfterOK(PFIOSAVEASCONTEXT, LPCWSTR, int* showAgain, HWND) {
  if (showAgain) *showAgain = 0;
  return S_OK;
}

// A null callback leaves the default in the slot, so table entries can be called without a null
// test.
template <class F>
void Take(F& slot, F given) {
  if (given) slot = given;
}

// ---- the hook template ----------------------------------------------------------------------------
constexpr DWORD kHookStyle = 0x5400044C;  // WS_CHILD, WS_VISIBLE, WS_CLIPSIBLINGS, DS_CONTROL, DS_SETFONT, DS_FIXEDSYS, DS_3DLOOK
constexpr WORD kCtlButton = 0x80, kCtlEdit = 0x81, kCtlStatic = 0x82, kCtlCombo = 0x85;

// One row serves all three layouts: y is indexed by FioSaveLayout, so its order must follow that
// enum.
struct CtlDef {
  WORD cls;
  QKLANGSTRINGID* text;  // null: no text
  WORD id;
  short x;
  short y[3];  // plain, multichannel, recent; -1: absent
  short cx, cy;
  DWORD style;
};

// In template order per layout (see TemplateOrder).
const CtlDef kControls[] = {
    {kCtlButton, &QKLS_SAVEAS_MULTICHANNEL, 2106, 55, {-1, 3, -1}, 153, 10, 0x50010003},
    {kCtlButton, &QKLS_SAVEAS_CHANNELS, 2107, 222, {-1, 0, -1}, 50, 14, 0x50010000},
    {kCtlStatic, &QKLS_SAVEAS_RECENT, 2108, 6, {-1, -1, 2}, 43, 8, 0x50020000},
    {kCtlCombo, nullptr, 2109, 55, {-1, -1, 0}, 154, 100, 0x50210003},
    {kCtlButton, &QKLS_SAVEAS_HELP, 2110, 222, {-1, -1, 0}, 50, 14, 0x50010000},
    {kCtlStatic, nullptr, 2111, 5, {-1, -1, 19}, 203, 1, 0x50001007},
    {kCtlStatic, &QKLS_SAVEAS_TEMPLATE, 2100, 6, {3, 19, 28}, 43, 8, 0x50020000},
    {kCtlCombo, nullptr, 2101, 55, {1, 17, 26}, 154, 100, 0x50210003},
    {kCtlButton, &QKLS_SAVEAS_CUSTOM, 2102, 222, {0, 16, 27}, 50, 14, 0x50030000},
    {kCtlStatic, &QKLS_SAVEAS_DESCRIPTION, 2103, 6, {17, 33, 46}, 48, 8, 0x50020000},
    {kCtlEdit, nullptr, 2104, 55, {18, 34, 44}, 154, 34, 0x50A00844},
    {kCtlButton, &QKLS_SAVEAS_ABOUT, 2105, 222, {18, 32, 45}, 50, 14, 0x50030000},
    {kCtlButton, &QKLS_SAVEAS_SUMMARY, 2112, 222, {-1, -1, 63}, 50, 14, 0x50030000},
    {kCtlStatic, &QKLS_SAVEAS_FREESPACE, 2113, 222, {-1, -1, 82}, 50, 8, 0x50020000},
    {kCtlStatic, nullptr, 2114, 222, {-1, -1, 92}, 50, 8, 0x50020000},
};
// Top of the first option check box per layout, just below the description field; in the plain
// layout that field ends at 18 + 34 = 52 and the boxes start at 53.
const short kFirstOptionY[3] = {53, 69, 82};

}  // namespace

namespace qk {

void FioSaveDefaultCallbacks(_fiosavecallbacks* t) {
  t->pfnHelp = DefHelp;
  t->pfnFilterTemplate = DefFilterTemplate;
  t->pfnTemplateNotListed = DefTemplateNotListed;
  t->pfnCanEditTemplate = DefCanEdit;
  t->pfnBeforeCustom = DefWindowYes;
  t->pfnChannels = DefWindowYes;
  t->pfnSummary = DefWindowYes;
  t->pfnGetPreferredTemplateName = DefPreferredName;
  t->pfnTemplateChosen = DefTemplateChosen;
  t->pfnFillRecentFolders = DefFillRecent;
  t->pfnGetDefaultTemplate = DefDefaultTemplate;
  t->pfnRendererChanging = DefRendererChanging;
  t->pfnOptionChanged = DefOptionChanged;
  t->pfnValidate = DefWindowNo;
  t->pfnAfterOK = DefAfterOK;
}

// Multichannel wins when both layout flags are set.
FioSaveLayout FioSaveLayoutOf(DWORD flags) {
  if (flags & FIOSAVE_MULTICHANNEL) return kFioSaveMultichannel;
  if (flags & FIOSAVE_RECENT) return kFioSaveRecent;
  return kFioSavePlain;
}

// Takes the table rows present in the layout, then stacks one check box per option below them. A
// null context gives the fixed controls only.
DLGTEMPLATE* FioSaveMakeHookTemplate(const _tagFioSaveasContext* ctx, FioSaveLayout layout) {
  std::vector<_qkdlgctrlcreate> ctls;
  int height = 0;
  auto add = [&](WORD cls, const void* text, int id, int x, int y, int cx, int cy, DWORD style) {
    _qkdlgctrlcreate c{};
    c.cls = reinterpret_cast<const void*>(uintptr_t(cls));
    c.text = text;
    c.id = WORD(id);
    c.x = short(x), c.y = short(y), c.cx = short(cx), c.cy = short(cy);
    c.exStyle = WS_EX_NOPARENTNOTIFY;
    c.style = style;
    ctls.push_back(c);
    // A combo box's cy includes its dropped-down list, so only 14 units of it count towards the
    // height; otherwise the list's 100 units would stretch the dialog.
    height = std::max(height, y + (cls == kCtlCombo ? 14 : cy) + 3);
  };
  for (const CtlDef& d : kControls) {
    const short y = d.y[layout];
    if (y >= 0) add(d.cls, d.text, d.id, d.x, y, d.cx, d.cy, d.style);
  }
  const int firstY = kFirstOptionY[layout];
  int y = firstY, boxes = 0;
  for (INT i = 0; ctx && i < ctx->nOptions; ++i) {
    const _fiosaveoptionrec& o = ctx->pOptionRecs[i];
    // A skipped option takes up no row, so the next box moves up; ids come from the record and
    // still match the option index.
    if (o.bits & FIOSAVEOPT_NOCONTROL) continue;
    DWORD style = 0x50010003;
    if (o.bits & FIOSAVEOPT_DISABLED) style |= WS_DISABLED;
    add(kCtlButton, o.text ? o.text : u"", int(o.id), 6, y, 213, 10, style);
    y += 11;
    ++boxes;
  }
  // Leaves a margin under the last row even without options: in the plain layout no box gives 53 +
  // 3 = 56, and two boxes give 53 + 3 + 22 = 78.
  height = std::max(height, firstY + 3 + 11 * boxes);
  // The template holds at most 256 controls; further check boxes are left out.
  if (ctls.size() > 256) ctls.resize(256);
  _qkdlghdrcreate h{};
  h.style = kHookStyle;
  h.count = WORD(ctls.size());
  h.cx = 280;
  h.cy = short(height);
  return QkCreateDialogTemplate(KernelLang(), &h, ctls.data());
}

}  // namespace qk

// ---- the exported helpers ---------------------------------------------------------------------------

QK_API tagQKTEMPLATExV2* FioSaveAs_GetCurrentTemplate(_tagFioSaveasContext* ctx) {
  // An explicitly set template goes before the cache list's entry. The result is borrowed from the
  // context or the cache, so callers must not release it, and negative indexes without a set
  // template give null.
  if (!ctx) return nullptr;
  if (ctx->pCurrent) return ctx->pCurrent;
  tQKLIST* list = ctx->pCache ? ctx->pCache->GetList() : nullptr;
  if (list && ctx->nCurrentIndex >= 0 && ctx->nCurrentIndex < list->itemCount)
    return reinterpret_cast<tagQKTEMPLATExV2**>(list->items)[ctx->nCurrentIndex];
  return nullptr;
}

// With owned set, the context takes over the template and releases it on replacement or in
// CleanUp. A null template with a list index makes FioSaveAs_GetCurrentTemplate read the cache
// list.
QK_API void FioSaveAs_SetCurrentTemplate(_tagFioSaveasContext* ctx, tagQKTEMPLATExV2* tmpl, INT index, BOOL owned) {
  if (!ctx) return;
  // Setting the same pointer again must not release it, or the context would go on using a freed
  // template.
  if (ctx->bOwnsCurrent && ctx->pCurrent && ctx->pCurrent != tmpl) QkFio_ReleaseTemplate(ctx->pCurrent);
  ctx->pCurrent = tmpl;
  ctx->bOwnsCurrent = owned ? 1 : 0;
  ctx->nCurrentIndex = index;
  // The mark is set only for a list entry other than the cache's own current one: with cache index
  // 2, choosing 2 gives 0 and choosing 4 gives 1. FioMgr_FileSaveDlg reads it to save or delete
  // the last-used template.
  if (index < 0)
    ctx->bNotCacheCurrent = 0;
  else
    ctx->bNotCacheCurrent = !(ctx->pCache && index == ctx->pCache->GetCurrentTemplateIndex());
}

QK_API HWND FioSaveAs_GetCheckboxHWNDIndex(_tagFioSaveasContext* ctx, INT index) {
  if (!ctx || index < 0 || index >= ctx->nOptions || !ctx->pOptionRecs) return nullptr;
  const _fiosaveoptionrec& o = ctx->pOptionRecs[index];
  if (o.bits & FIOSAVEOPT_NOCONTROL) return nullptr;
  return ctx->hwndHook ? GetDlgItem(ctx->hwndHook, int(o.id)) : nullptr;
}

// Compares the control with the record's bits and touches it only where they differ, which avoids
// needless repainting. Without a control it returns FALSE and leaves the changed mark set.
QK_API BOOL FioSaveAs_UpdateCheckboxByIndex(_tagFioSaveasContext* ctx, INT index) {
  HWND box = FioSaveAs_GetCheckboxHWNDIndex(ctx, index);
  if (!box) return FALSE;
  _fiosaveoptionrec& o = ctx->pOptionRecs[index];
  const bool hide = (o.bits & FIOSAVEOPT_HIDDEN) != 0;
  // Both sides being equal means a mismatch: the box should be hidden but is visible, or should be
  // shown but is not.
  if (hide == (IsWindowVisible(box) != FALSE)) ShowWindow(box, hide ? SW_HIDE : SW_SHOWNA);
  const bool enable = !(o.bits & FIOSAVEOPT_DISABLED);
  if (enable != (IsWindowEnabled(box) != FALSE)) EnableWindow(box, enable);
  const DWORD state = o.bits & FIOSAVEOPT_STATE;
  if (DWORD(SendMessageW(box, BM_GETCHECK, 0, 0)) != state) SendMessageW(box, BM_SETCHECK, state, 0);
  o.bits &= ~FIOSAVEOPT_CHANGED;
  return TRUE;
}

// With all false only records marked as changed are updated. TRUE means that there were records to
// go through, not that each one had a control.
QK_API BOOL FioSaveAs_RefreshAllCheckboxes(_tagFioSaveasContext* ctx, BOOL all) {
  if (!ctx || ctx->nOptions <= 0 || !ctx->pOptionRecs) return FALSE;
  for (INT i = 0; i < ctx->nOptions; ++i)
    if (all || (ctx->pOptionRecs[i].bits & FIOSAVEOPT_CHANGED)) FioSaveAs_UpdateCheckboxByIndex(ctx, i);
  return TRUE;
}

// ---- the dialog -----------------------------------------------------------------------------------------

namespace {

// The extension is passed with its dot. Only a dot after the last separator counts: "D:\a.b\mix"
// with ".txt" gives "D:\a.b\mix.txt", and "D:\a.b\mix.wav" gives the same.
std::u16string ReplaceExtension(const std::u16string& path, const std::u16string& ext) {
  const size_t name = path.find_last_of(u"\\/:");
  const size_t from = name == std::u16string::npos ? 0 : name + 1;
  const size_t dot = path.rfind(u'.');
  const std::u16string stem = dot != std::u16string::npos && dot >= from ? path.substr(0, dot) : path;
  return stem + ext;
}

// Asks whether an existing file may be overwritten; true: go on.
bool MayOverwrite(HWND owner, const std::u16string& path) {
  if (!QkDoesFileExist(path.c_str(), FALSE)) return true;
  std::u16string text = QkGetString(qk::KernelLang(), QKLS_SAVEAS_OVERWRITE);
  const size_t at = text.find(u"%s");
  // The path goes in by plain replacement instead of formatting; a text without the placeholder is
  // shown unchanged.
  if (at != std::u16string::npos) text.replace(at, 2, path);
  return QkMsgBox_CustomNoF(owner, MB_YESNO | MB_ICONEXCLAMATION, nullptr, text.c_str()) == IDYES;
}

// The overwrite prompts of the path and of the companion files the current template names.
bool PromptsAllow(_tagFioSaveasContext* ctx, HWND owner, const std::u16string& path) {
  if (!MayOverwrite(owner, path)) return false;
  WCHAR list[260] = {};
  // Anything but S_OK means the template names no companion files, so the prompt for the path
  // itself was enough.
  if (QkFio_Template_GetFileExtOverride(FioSaveAs_GetCurrentTemplate(ctx), list, 260) != S_OK) return true;
  list[259] = 0;
  // The list is separated by semicolons and each item counts from its first dot. For "D:\mix.wav"
  // and "*.wav;*.txt" the first item gives the path already asked about and is skipped, the second
  // asks about "D:\mix.txt". An item without a dot ends the walk.
  std::u16string rest = list;
  while (!rest.empty()) {
    const size_t semi = rest.find(u';');
    const std::u16string item = rest.substr(0, semi);
    const size_t dot = item.find(u'.');
    if (dot == std::u16string::npos) break;
    const std::u16string other = ReplaceExtension(path, item.substr(dot));
    if (lstrcmpiW(other.c_str(), path.c_str()) != 0 && !MayOverwrite(owner, other)) return false;
    if (semi == std::u16string::npos) break;
    rest.erase(0, semi + 1);
  }
  return true;
}

// Releases the current template only when the context owns it, since it may belong to the caller
// or the cache. Each pointer is cleared, so a second call does nothing.
void CleanUp(_tagFioSaveasContext* ctx) {
  if (ctx->bOwnsCurrent && ctx->pCurrent) QkFio_ReleaseTemplate(ctx->pCurrent);
  ctx->pCurrent = nullptr;
  ctx->bOwnsCurrent = 0;
  if (ctx->pProjectDefault) QkFio_ReleaseTemplate(ctx->pProjectDefault);
  ctx->pProjectDefault = nullptr;
  delete ctx->pCache;  // releases its lists and its global cache
  ctx->pCache = nullptr;
  if (ctx->pRenderer) ctx->pRenderer->Release();
  ctx->pRenderer = nullptr;
}

}  // namespace

QK_API HRESULT FioMgr_FileSaveDlg(HQKLANG lang, HWND owner, IQkFileIOMgrForApp* manager, _FIOGETSAVEFILE* r) {
  if (!r) return E_POINTER;
  _tagFioSaveasContext ctx{};
  ctx.pManager = manager;
  ctx.dwCallerValue = r->dwCallerValue;
  ctx.pszAppKey = r->pszAppKey;
  // The mask keeps the caller from presetting FIOSAVE_SHOWAGAIN, which is bit 24 and belongs to
  // the loop below.
  ctx.dwFlags = r->dwFlags & 0xFFFFFF;
  ctx.pRendererMap = r->pRendererMap;
  ctx.nRendererMap = r->pRendererMap ? r->nRendererMap : 0;
  ctx.pszFile = r->pszFile;
  ctx.cchFile = r->cchFile;
  ctx.projectMedia = r->projectMedia;
  ctx.pProjectTemplate = r->pProjectTemplate;
  ctx.pCurrent = r->pTemplate;
  // The start template counts as a custom one; bOwnsCurrent stays 0 because the caller keeps
  // ownership.
  ctx.nCurrentIndex = -3;
  ctx.pUserData = r->pUserData;
  ctx.nChannels = r->nChannels;
  ctx.bMultichannelMapping = r->bMultichannelMapping;

  // Option records.
  std::vector<_fiosaveoptionrec> options;
  // A count outside 1 to 2299 or a missing array is no error: the dialog then runs without
  // options.
  if (r->nOptions >= 1 && r->nOptions <= 2299 && r->pOptionStates && r->pOptions) {
    options.resize(r->nOptions);
    for (DWORD i = 0; i < r->nOptions; ++i) {
      _fiosaveoptionrec& o = options[i];
      const void* text = r->pOptions[i].text;
      const uintptr_t v = reinterpret_cast<uintptr_t>(text);
      // A pointer value from 1 to 0xFFFF is a string id. Null stays null and becomes an empty
      // label in the template.
      o.text = v >= 1 && v <= 0xFFFF ? QkGetString(lang, DWORD(v)) : static_cast<LPCWSTR>(text);
      o.pState = &r->pOptionStates[i];
      o.id = IDC_FIOSAVE_FIRSTOPTION + i;
      const DWORD state = r->pOptionStates[i] & 3;
      // The state is held twice, in FIOSAVEOPT_STATE and FIOSAVEOPT_STATE2: checked (1) gives 1 |
      // 4 = 5, indeterminate (2) gives 2 | 8 = 10.
      o.bits = state | (state << 2);
      const DWORD style = r->pOptions[i].style;
      if (style & WS_DISABLED) o.bits |= FIOSAVEOPT_DISABLED;
      if (!(style & WS_VISIBLE)) o.bits |= FIOSAVEOPT_HIDDEN | FIOSAVEOPT_NOCONTROL;
    }
    ctx.nOptions = INT(r->nOptions);
    // The context points into the vector from here on, so it must not be resized until the dialog
    // is done.
    ctx.pOptionRecs = options.data();
  }

  // Callbacks.
  qk::FioSaveDefaultCallbacks(&ctx.callbacks);
  const _fiosavecallbacks& c = r->callbacks;
  _fiosavecallbacks& e = ctx.callbacks;
  Take(e.pfnHelp, c.pfnHelp);
  Take(e.pfnFilterTemplate, c.pfnFilterTemplate);
  Take(e.pfnTemplateNotListed, c.pfnTemplateNotListed);
  Take(e.pfnCanEditTemplate, c.pfnCanEditTemplate);
  Take(e.pfnBeforeCustom, c.pfnBeforeCustom);
  Take(e.pfnChannels, c.pfnChannels);
  Take(e.pfnSummary, c.pfnSummary);
  Take(e.pfnGetPreferredTemplateName, c.pfnGetPreferredTemplateName);
  Take(e.pfnTemplateChosen, c.pfnTemplateChosen);
  Take(e.pfnFillRecentFolders, c.pfnFillRecentFolders);
  Take(e.pfnGetDefaultTemplate, c.pfnGetDefaultTemplate);
  Take(e.pfnRendererChanging, c.pfnRendererChanging);
  Take(e.pfnOptionChanged, c.pfnOptionChanged);
  Take(e.pfnValidate, c.pfnValidate);
  Take(e.pfnAfterOK, c.pfnAfterOK);
  // This has to test the caller's record, because the merged table holds the default and is never
  // null.
  if ((ctx.dwFlags & FIOSAVE_RECENT) && !c.pfnFillRecentFolders) ctx.dwInternal |= FIOSAVEINT_NORECENTLIST;

  // The options must already be in the context, since the template gets one check box for each.
  DLGTEMPLATE* hookTemplate = qk::FioSaveMakeHookTemplate(&ctx, qk::FioSaveLayoutOf(ctx.dwFlags));
  // The context owns nothing at this point, so leaving without CleanUp loses nothing.
  if (!hookTemplate) return E_OUTOFMEMORY;

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(OPENFILENAMEW);
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = r->pszFilter;
  // The system counts filters from 1 and the record from 0; the way back is made after acceptance.
  ofn.nFilterIndex = r->nFilterIndex + 1;
  ofn.lpstrFile = r->pszFile;
  ofn.nMaxFile = r->cchFile;
  ofn.lpstrInitialDir = r->pszFile;
  ofn.lpstrTitle = r->pszTitle;
  // The hook's template is handed over as a handle (OFN_ENABLETEMPLATEHANDLE, which takes the
  // place of OFN_ENABLETEMPLATE: the template is in memory, not a resource).
  ofn.Flags = OFN_HIDEREADONLY | OFN_ENABLEHOOK | OFN_ENABLETEMPLATEHANDLE | OFN_PATHMUSTEXIST | OFN_EXPLORER |
              OFN_ENABLESIZING;
  // Each round of the loop reads the template through this handle, so it may be freed only after
  // the last one.
  ofn.hInstance = reinterpret_cast<HINSTANCE>(hookTemplate);
  if (ctx.dwFlags & FIOSAVE_NOPLACESBAR) ofn.FlagsEx = OFN_EX_NOPLACESBAR;
  ofn.lCustData = reinterpret_cast<LPARAM>(&ctx);
  ofn.lpfnHook = reinterpret_cast<LPOFNHOOKPROC>(qk::FioSaveHookProc);

  HRESULT result = S_OK;
  bool accepted = false;
  // Each continue shows the dialog again with the same structure and context, so the file name
  // buffer and the context's state carry over from round to round.
  for (;;) {
    ctx.dwFlags &= ~FIOSAVE_SHOWAGAIN;
    if (!GetSaveFileNameW(&ofn)) {
      // An extended error of 0 after a failed call means that the user cancelled or closed the
      // dialog.
      result = CommDlgExtendedError() ? E_FAIL : QK_E_CANCELLED;
      break;
    }
    if (ctx.bNoTemplates) {
      if (QkMsgBox_CustomNoF(owner, MB_OKCANCEL | MB_ICONEXCLAMATION, nullptr,
                             QkGetString(qk::KernelLang(), QKLS_SAVEAS_NOTEMPLATE)) == IDCANCEL) {
        result = QK_E_CANCELLED;
        break;
      }
      continue;
    }
    if (ctx.dwCaps & FIOSAVECAP_NOTINITIALIZED) continue;
    int showAgain = 0;
    // Runs before the overwrite prompts, so one call of the dialog can reach this callback several
    // times. Only QK_E_CANCELLED ends the dialog; for other results showAgain decides.
    const HRESULT after = ctx.callbacks.pfnAfterOK(&ctx, ofn.lpstrFile, &showAgain, owner);
    if (after == QK_E_CANCELLED) {
      result = QK_E_CANCELLED;
      break;
    }
    if (showAgain) {
      ctx.dwFlags |= FIOSAVE_SHOWAGAIN;
      continue;
    }
    // A refused overwrite leads back to the dialog instead of cancelling it.
    if (!(ctx.dwFlags & FIOSAVE_NOOVERWRITE) && !PromptsAllow(&ctx, owner, ofn.lpstrFile)) continue;
    accepted = true;
    break;
  }

  // On cancel or failure the record keeps its values; only the file name buffer, which the system
  // dialog writes itself, may have changed.
  if (accepted) {
    r->nFilterIndex = ofn.nFilterIndex ? ofn.nFilterIndex - 1 : 0;
    r->nChannels = ctx.nChannels;
    r->bMultichannelMapping = ctx.bMultichannelMapping;
    for (INT i = 0; i < ctx.nOptions; ++i) {
      const _fiosaveoptionrec& o = ctx.pOptionRecs[i];
      // Options without a control or with a disabled one keep the state the caller passed in.
      if (!(o.bits & (FIOSAVEOPT_NOCONTROL | FIOSAVEOPT_DISABLED))) *o.pState = o.bits & FIOSAVEOPT_STATE;
    }
    if (ctx.pRenderer) {
      if (tagQKTEMPLATExV2* chosen = FioSaveAs_GetCurrentTemplate(&ctx)) {
        // The caller's start template may be the chosen one itself; copy before it is replaced.
        tagQKTEMPLATExV2* copy = nullptr;
        if (SUCCEEDED(QkFio_CopyTemplate(&copy, chosen))) {
          QkFio_SetTemplate(r->pTemplate, copy, QKTEMPLATE_SET_COPY);
          WCHAR name[260];
          qk::FioTemplateName(copy, name, 260);
          ctx.callbacks.pfnTemplateChosen(&ctx, name);
          // A custom, last-used or cache-current choice is stored as the last-used template;
          // another list entry removes the stored one.
          if (!ctx.bNotCacheCurrent)
            QkFio_SaveAppLastUsedTemplate(ctx.pRenderer, copy, ctx.pszAppKey, TRUE);
          else
            QkFio_DeleteAppLastUsedTemplate(ctx.pRenderer, ctx.pszAppKey);
          QkFio_ReleaseTemplate(copy);
        }
      }
      r->pRenderer = ctx.pRenderer;
      // The reference now belongs to the caller; clearing the pointer keeps CleanUp from releasing
      // it.
      ctx.pRenderer = nullptr;
    }
    result = S_OK;
  }
  GlobalFree(hookTemplate);
  CleanUp(&ctx);
  return result;
}

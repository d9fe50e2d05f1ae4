// The hook dialog of the save and render-as dialog: start sequence, the save dialog's
// notifications, the commands of its controls, the change of file type, the template list, the
// custom template, folder changes, the extension rules, the OK check and the placement.
#include <algorithm>
#include <string>

#include "base/qkfileops.h"
#include "base/qklist.h"
#include "base/qkstrings.h"
#include "base/qktextutil.h"
#include "base/qkwndutil.h"
#include "platform/qkwin.h"
#include "qkkernel_strings.h"
#include "shared/filemng/qkfiohelpers.h"
#include "shared/filemng/qkfiorendhelpers.h"
#include "shared/filemng/qkfiotemplfile.h"
#include "ui/explorer/qksavedlg.h"
#include "ui/explorer/qksavehelp.h"
#include "ui/explorer/qktemplatemru.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

using u16 = std::u16string;
// Runs the hook dialog embedded in a common save dialog, keeping file type, renderer, template
// list and file-name extension in step. The window procedure takes its context from the dialog's
// custom data, stores it in the hook window, and routes notifications, commands and timer ticks to
// the functions above it. A type change goes through three steps in order: TypeChange swaps the
// renderer and drops the template cache, ListFill rebuilds the cache and the combo, and the
// extension rules rewrite the file name. Later steps rely on what earlier ones left in the shared
// context, so the order matters. Folder changes, the custom template editor and the multichannel
// controls rejoin the same path further down.
constexpr UINT_PTR kFreeSpaceTimer = 1000;

// Null until Start has stored the pointer, so the window procedure must check the result for
// messages that arrive before WM_INITDIALOG.
_tagFioSaveasContext* ContextOf(HWND hook) {
  return reinterpret_cast<_tagFioSaveasContext*>(GetWindowLongPtrW(hook, GWLP_USERDATA));
}
// The hook dialog is a child of the save dialog, so the standard controls (cmb1, cmb13) are looked
// up in its parent and the added ones in the hook itself.
HWND SaveDialogOf(const _tagFioSaveasContext* ctx) { return GetParent(ctx->hwndHook); }
HWND Item(const _tagFioSaveasContext* ctx, int id) { return GetDlgItem(ctx->hwndHook, id); }

u16 WindowText(HWND w) {
  if (!w) return u16();
  // One unit more than the length gives GetWindowTextW room for its terminator; the second resize
  // trims the string to what was really copied.
  u16 s(size_t(GetWindowTextLengthW(w)) + 1, u'\0');
  s.resize(size_t(GetWindowTextW(w, s.data(), int(s.size()))));
  return s;
}
u16 FileBoxText(const _tagFioSaveasContext* ctx) { return WindowText(GetDlgItem(SaveDialogOf(ctx), cmb13)); }

// A CDM_ GET answer of at most 260 units; empty when it failed or did not fit.
u16 AskDialog(const _tagFioSaveasContext* ctx, UINT msg) {
  WCHAR buf[260] = {};
  // The dialog answers with the size it needs, terminator included, so a value above 260 means the
  // text was cut and is discarded rather than used as a shortened path.
  const LRESULT n = SendMessageW(SaveDialogOf(ctx), msg, 260, reinterpret_cast<LPARAM>(buf));
  if (n <= 0 || n > 260) return u16();
  buf[259] = 0;
  return buf;
}

// Two empty strings compare equal, which ExtensionRules uses to leave a name alone when neither
// the type nor the name has an extension.
bool SameTextNoCase(const u16& a, const u16& b) { return lstrcmpiW(a.c_str(), b.c_str()) == 0; }

// The name's extension with its '.', or "".
u16 ExtensionOf(const u16& name) {
  // A dot before the last separator belongs to a folder: in "mix.v2\take" the dot is at 3 and the
  // name starts at 7, so the extension is "".
  const size_t from = name.find_last_of(u"\\/:");
  const size_t start = from == u16::npos ? 0 : from + 1;
  const size_t dot = name.rfind(u'.');
  return dot != u16::npos && dot >= start ? name.substr(dot) : u16();
}
// Replaces or appends: "take.wav" with ".mp3" gives "take.mp3", "take" gives "take.mp3" too, and
// an empty extension strips the old one.
u16 WithExtension(const u16& name, const u16& ext) {
  const u16 old = ExtensionOf(name);
  return name.substr(0, name.size() - old.size()) + ext;
}

u16 TemplateName(const tagQKTEMPLATExV2* t) { return t ? u16(QkFio_GetTemplateName(t)) : u16(); }

// Translates a type combo position into the renderer map's value. The result is -1 for a position
// outside the map, and the map's own values may be negative too, which TypeChange turns into
// stream flags.
INT MapEntry(const _tagFioSaveasContext* ctx, LRESULT filter) {
  if (filter < 0 || !ctx->pRendererMap || DWORD(filter) >= ctx->nRendererMap) return -1;
  return ctx->pRendererMap[filter];
}

// CB_GETCURSEL answers -1 when nothing is selected, so callers test for a negative value.
LRESULT CurrentFilter(const _tagFioSaveasContext* ctx) {
  return SendDlgItemMessageW(SaveDialogOf(ctx), cmb1, CB_GETCURSEL, 0, 0);
}

// ---- extension rules -----------------------------------------------------------------------------
// The default extension of a type's display text: after the first '(' and its first '.', up to
// ')' or ';'; "" for "*" right after the '.'.
u16 DefaultExtensionOfText(const u16& text) {
  // "Wave (*.wav;*.w64)" gives ".wav", and "All files (*.*)" gives "" because a '*' follows the
  // dot.
  const size_t open = text.find(u'(');
  if (open == u16::npos) return u16();
  const size_t dot = text.find(u'.', open);
  if (dot == u16::npos) return u16();
  if (dot + 1 < text.size() && text[dot + 1] == u'*') return u16();
  const size_t end = text.find_first_of(u");", dot);
  return text.substr(dot, end == u16::npos ? u16::npos : end - dot);
}

// Whether X is one of the '.' items of any type's display text.
bool ExtensionListed(const _tagFioSaveasContext* ctx, const u16& x) {
  HWND types = GetDlgItem(SaveDialogOf(ctx), cmb1);
  const LRESULT n = SendMessageW(types, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    const LRESULT len = SendMessageW(types, CB_GETLBTEXTLEN, WPARAM(i), 0);
    if (len < 0) continue;
    // CB_GETLBTEXT writes a terminator beyond the reported length, hence the extra unit; an error
    // answer of -1 is raised to 0 and leaves an empty text.
    u16 text(size_t(len) + 1, u'\0');
    text.resize(size_t(std::max<LRESULT>(0, SendMessageW(types, CB_GETLBTEXT, WPARAM(i),
                                                         reinterpret_cast<LPARAM>(text.data())))));
    for (size_t dot = text.find(u'.'); dot != u16::npos; dot = text.find(u'.', dot + 1)) {
      const size_t end = text.find_first_of(u";) ,", dot);
      const u16 item = text.substr(dot, end == u16::npos ? u16::npos : end - dot);
      if (QkStrCmpNI(x.c_str(), item.c_str(), int(x.size())) == 0) return true;
    }
  }
  return false;
}

// The first item with a '.' of the current template's extension list (at most 19 units from the
// '.'), or "".
u16 TemplateExtension(_tagFioSaveasContext* ctx) {
  WCHAR list[260] = {};
  // The list comes from the template currently in force, so this must run after the template
  // selection has been settled. For "*.wav;*.w64" the loop returns ".wav" from the first item.
  const tagQKTEMPLATExV2* t = FioSaveAs_GetCurrentTemplate(ctx);
  if (!t || QkFio_Template_GetFileExtOverride(t, list, 260) != S_OK) return u16();
  list[259] = 0;
  u16 rest = list;
  while (!rest.empty()) {
    const size_t semi = rest.find(u';');
    const u16 item = rest.substr(0, semi);
    const size_t dot = item.find(u'.');
    if (dot != u16::npos) return item.substr(dot, 19);
    if (semi == u16::npos) break;
    rest.erase(0, semi + 1);
  }
  return u16();
}

// Gives the caller's file name the extension.
void SetCallerExtension(_tagFioSaveasContext* ctx, const u16& ext) {
  if (!ctx->pszFile || !ctx->cchFile) return;
  const u16 name = WithExtension(ctx->pszFile, ext);
  // The strict comparison keeps room for the terminator; a name that would not fit leaves the
  // caller's buffer unchanged instead of cutting it.
  if (name.size() < ctx->cchFile) lstrcpynW(ctx->pszFile, name.c_str(), int(ctx->cchFile));
}

// Works out the final name and returns 1 only if it differs from n. With default ".mp3",
// "take.wav" becomes "take.mp3" when .wav is a listed type, while "v1.2" becomes "v1.2.mp3" when
// .2 is not, since that ending is then taken as part of the name.
int ExtensionRules(_tagFioSaveasContext* ctx, const u16& n) {
  if (n.empty()) return 0;
  HWND dlg = SaveDialogOf(ctx);
  HWND types = GetDlgItem(dlg, cmb1);
  const u16 d = DefaultExtensionOfText(WindowText(types));
  const u16 x = ExtensionOf(n);
  u16 result = n;
  if (!x.empty() && ExtensionListed(ctx, x))
    result = WithExtension(n, d);
  else if (!SameTextNoCase(d, x))
    result = n + d;
  // A template's own extension is applied last and so wins over the type's default.
  const u16 t = TemplateExtension(ctx);
  if (!t.empty()) {
    const u16 withT = WithExtension(result, t);
    if (withT != result) {
      result = withT;
      // CDM_SETDEFEXT expects the extension without its period, so the pointer skips the first
      // character.
      SendMessageW(dlg, CDM_SETDEFEXT, 0, reinterpret_cast<LPARAM>(t.c_str() + 1));
    }
  }
  // Without a change neither the caller's buffer nor the file-name box is written.
  if (result == n) return 0;
  SetCallerExtension(ctx, ExtensionOf(result));
  SendMessageW(dlg, CDM_SETCONTROLTEXT, cmb13, reinterpret_cast<LPARAM>(result.c_str()));
  return 1;
}

void ExtensionUpdate(_tagFioSaveasContext* ctx) { ExtensionRules(ctx, FileBoxText(ctx)); }

// ---- controls -------------------------------------------------------------------------------------
void UpdateMultichannel(_tagFioSaveasContext* ctx) {
  HWND box = Item(ctx, IDC_FIOSAVE_MULTICHANNEL);
  if (!(ctx->dwFlags & FIOSAVE_MULTICHANNEL) || !box) return;
  // Bit 0x10000 of the format flags decides whether the check box is available. The user's choice
  // stays in bMultichannelMapping while it is not, so the check mark returns with a format that
  // has the bit.
  const bool enabled = (ctx->dwFormatFlags & 0x10000) != 0;
  EnableWindow(box, enabled);
  const bool checked = enabled && ctx->bMultichannelMapping;
  SendMessageW(box, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
  // Checked is not the same as active: with a channel count of 0 the box can be checked and the
  // channels button enabled while the mapping stays inactive.
  ctx->bMultichannelActive = ctx->bMultichannelMapping && enabled && ctx->nChannels != 0;
  EnableWindow(Item(ctx, IDC_FIOSAVE_CHANNELS), checked);
}

void UpdateDescription(_tagFioSaveasContext* ctx) {
  HWND edit = Item(ctx, IDC_FIOSAVE_DESCRIPTION);
  if (!edit) return;
  // Without a renderer no template is asked for, and the edit is disabled, showing either the
  // no-templates text or nothing.
  const tagQKTEMPLATExV2* t = ctx->pRenderer ? FioSaveAs_GetCurrentTemplate(ctx) : nullptr;
  if (t) {
    EnableWindow(edit, TRUE);
    FioSaveAs_Edit_SetTemplateDescriptionText(edit, t);
    return;
  }
  EnableWindow(edit, FALSE);
  SetWindowTextW(edit, ctx->bNoTemplates ? QkGetString(qk::KernelLang(), QKLS_SAVEAS_NOTEMPLATES) : u"");
}

void DropCurrent(_tagFioSaveasContext* ctx) {
  // Only a template the context owns is released; otherwise the pointer is just forgotten.
  // Clearing both fields together keeps a later call from releasing it twice.
  if (ctx->bOwnsCurrent && ctx->pCurrent) QkFio_ReleaseTemplate(ctx->pCurrent);
  ctx->pCurrent = nullptr;
  ctx->bOwnsCurrent = 0;
}
void DropProjectDefault(_tagFioSaveasContext* ctx) {
  // Unlike the current template, this one has no ownership flag: the context holds its own
  // reference and gives it up here.
  if (ctx->pProjectDefault) QkFio_ReleaseTemplate(ctx->pProjectDefault);
  ctx->pProjectDefault = nullptr;
}

// ---- type change ------------------------------------------------------------------------------------
int TypeChange(_tagFioSaveasContext* ctx, LRESULT filter, bool forced) {
  // A negative filter means the type now selected in the combo; if there is none either, nothing
  // changes and the answer is 0.
  if (filter < 0) filter = CurrentFilter(ctx);
  if (filter < 0) return 0;
  const INT entry = MapEntry(ctx, filter);
  IQkRenderFileClass* renderer = nullptr;
  if (entry >= 0 && ctx->pManager && FAILED(ctx->pManager->GetRendererClassByIndex(&renderer, DWORD(entry))))
    renderer = nullptr;
  DWORD flags = 0;
  if (entry < 0) {
    // Negative map values select a flag bit: -1 gives shift 2 and 16 << 2 = 64, -2 gives 128.
    // Shift 27 reaches the top bit of a DWORD, so larger shifts yield 0. The 64-bit subtraction
    // keeps a very negative entry from overflowing.
    const LONGLONG shift = 1 - LONGLONG(entry);
    flags = shift < 28 ? DWORD(16u << shift) : 0;
  } else if (renderer && FAILED(renderer->GetStreamKinds(&flags))) {
    flags = 0;
  }
  // Nothing is rebuilt when renderer and flags are the same, unless forced. The reference just
  // obtained must then be given back, because the context already holds its own.
  if (!forced && renderer == ctx->pRenderer && flags == ctx->dwRendererFlags) {
    if (renderer) renderer->Release();
    return 0;
  }
  // Called with 0 while the context still describes the old renderer, and with 1 further down once
  // the new one is in place.
  ctx->callbacks.pfnRendererChanging(ctx, 0);
  IQkRenderFileClass* old = ctx->pRenderer;
  if (old) old->Release();  // compared by address below only
  // When a forced call finds the same renderer, the new reference replaces the old one and the
  // current template is kept.
  const bool changed = renderer != old;
  ctx->pRenderer = renderer;
  ctx->dwRendererFlags = flags;
  ctx->clsidRenderer = GUID{};
  ctx->dwFormatFlags = ctx->dwExtFlags1 = ctx->dwExtFlags2 = 0;
  ctx->dwCaps = 0;
  delete ctx->pCache;  // releases its lists and its global cache
  // ListFill creates a new cache when it finds none, so it has to follow each successful type
  // change.
  ctx->pCache = nullptr;

  if (renderer) {
    ctx->dwCaps |= flags & (FIOSAVECAP_FLAG1 | FIOSAVECAP_FLAG2);
    renderer->GetClassID(&ctx->clsidRenderer);
    DWORD format = 0;
    // The address of the DWORD is passed as an integer argument. The format flags stay 0 unless
    // the call succeeds, and the not-initialized result is recorded as a capability bit of its
    // own.
    const HRESULT hr = renderer->Op9(reinterpret_cast<ULONG_PTR>(&format));
    if (hr == QK_E_PLUGINNOTINITIALIZED) ctx->dwCaps |= FIOSAVECAP_NOTINITIALIZED;
    if (SUCCEEDED(hr)) ctx->dwFormatFlags = format;
    if (renderer->Op24() == S_OK) ctx->dwCaps |= FIOSAVECAP_ABOUT;
    DWORD first = 0;
    INT second = 0;
    ULONGLONG pageFlags = 0;
    // Editing counts as possible with any first-kind page, or with second-kind pages when bit 0x1
    // or 0x4 is set: counts 0 and 2 with flags 0x4 qualify, the same counts with 0x2 do not.
    if (SUCCEEDED(renderer->GetPageCounts(&first, &second, &pageFlags)) &&
        (first > 0 || ((pageFlags & 0x5) && second > 0)))
      ctx->dwCaps |= FIOSAVECAP_CUSTOM;
    IQkRenderSummary* summary = nullptr;
    if (SUCCEEDED(renderer->QueryInterface(qk_iid<IQkRenderSummary>(), reinterpret_cast<void**>(&summary))) &&
        summary) {
      if (SUCCEEDED(summary->GetSummaryFlags(&ctx->dwExtFlags1, &ctx->dwExtFlags2)))
        ctx->dwCaps |= FIOSAVECAP_SUMMARY;
      summary->Release();
    }
    // Only the existence of the object matters here, so it is released as soon as the capability
    // bit is set.
    IQkReadFileClass* optionObject = nullptr;
    if (SUCCEEDED(renderer->GetReadFileClass(&optionObject)) && optionObject) {
      ctx->dwCaps |= FIOSAVECAP_OPTIONOBJECT;
      optionObject->Release();
    }
  }
  ctx->bFormat8000 = (ctx->dwFlags & FIOSAVE_FORMAT8000) && (ctx->dwFormatFlags & 0x8000);
  ctx->bMultichannelActive = (ctx->dwFlags & FIOSAVE_MULTICHANNEL) && ctx->bMultichannelMapping &&
                             (ctx->dwFormatFlags & 0x10000) && ctx->nChannels;
  // Tested after the summary and option object queries because it combines their results: format
  // bit 0x800 plus either an option object or summary bit 0x1000.
  if ((ctx->dwFormatFlags & 0x800) &&
      ((ctx->dwCaps & FIOSAVECAP_OPTIONOBJECT) ||
       ((ctx->dwCaps & FIOSAVECAP_SUMMARY) && (ctx->dwExtFlags2 & 0x1000))))
    ctx->dwCaps |= FIOSAVECAP_80;

  // Templates belong to a renderer, so they are dropped only when it really changed. Index -2 then
  // stands for no selection yet, and -1 for the last-used template, which the context owns.
  if (changed) {
    DropCurrent(ctx);
    DropProjectDefault(ctx);
    ctx->nCurrentIndex = -2;
    ctx->bNotCacheCurrent = 1;
    tagQKTEMPLATExV2* last = nullptr;
    if (renderer && SUCCEEDED(QkFio_LoadAppLastUsedTemplate(renderer, ctx->pszAppKey, &last)) && last) {
      ctx->pCurrent = last;
      ctx->bOwnsCurrent = 1;
      ctx->bNotCacheCurrent = 0;
      ctx->nCurrentIndex = -1;
    }
  }
  UpdateMultichannel(ctx);
  // When the box is still empty the caller's file name feeds the rules instead; if both are empty,
  // the rules do nothing.
  const u16 box = FileBoxText(ctx);
  ExtensionRules(ctx, !box.empty() ? box : u16(ctx->pszFile ? ctx->pszFile : u""));

  ctx->callbacks.pfnRendererChanging(ctx, 1);
  // The check boxes and buttons are refreshed last, once the capability and format flags they
  // depend on are complete.
  FioSaveAs_RefreshAllCheckboxes(ctx, FALSE);
  EnableWindow(Item(ctx, IDC_FIOSAVE_CUSTOM), (ctx->dwFlags & FIOSAVE_CUSTOM) && (ctx->dwCaps & FIOSAVECAP_CUSTOM));
  EnableWindow(Item(ctx, IDC_FIOSAVE_ABOUT), (ctx->dwCaps & FIOSAVECAP_ABOUT) != 0);
  EnableWindow(Item(ctx, IDC_FIOSAVE_SUMMARY),
               (ctx->dwFlags & FIOSAVE_SUMMARY) && ((ctx->dwExtFlags1 | ctx->dwExtFlags2) & 0x1));
  return 1;
}

// ---- template list ----------------------------------------------------------------------------------
tagQKTEMPLATExV2* ListItem(tQKLIST* list, INT i) { return reinterpret_cast<tagQKTEMPLATExV2**>(list->items)[i]; }

void MakeProjectDefault(_tagFioSaveasContext* ctx) {
  const tagQKTEMPLATExV2* source = ctx->pProjectTemplate;
  tagQKTEMPLATExV2* copy = nullptr;
  // A differing channel count is applied to a copy so the project's template stays untouched: a
  // 2-channel project with 6 mapped channels yields a 6-channel copy. The clamp to 0xFFFF fits the
  // count into the format's WORD.
  if (source && ctx->bMultichannelMapping && ctx->nChannels > 0 &&
      ctx->nChannels != source->AudioFmt()->nChannels && SUCCEEDED(QkFio_CopyTemplate(&copy, source))) {
    copy->AudioFmt()->nChannels = WORD(std::min<DWORD>(ctx->nChannels, 0xFFFF));
    source = copy;
  }
  // Fills in the first private template's channel count only where it is 0, so a count already set
  // is kept.
  if (source && ctx->pCache) {
    tagQKTEMPLATExV2* first = ctx->pCache->GetFirstPrivateTemplate();
    if (first && first->AudioFmt()->nChannels == 0) first->AudioFmt()->nChannels = source->AudioFmt()->nChannels;
  }
  // The old default goes first because the next call writes a new pointer into the same field. The
  // copy is released only after the default has been made from it.
  DropProjectDefault(ctx);
  if (source) QkFio_MakeProjectDefaultTemplate(ctx->pRenderer, source, &ctx->pProjectDefault);
  if (copy) QkFio_ReleaseTemplate(copy);
}

void SelectCurrentFromCache(_tagFioSaveasContext* ctx, INT index) {
  ctx->nCurrentIndex = index;
  // Without a cache the flag is set as well, since no index can then be the cache's current one.
  ctx->bNotCacheCurrent = !(ctx->pCache && index == ctx->pCache->GetCurrentTemplateIndex());
}

// Rebuilds the template combo and picks an entry. Returns 1 when the wanted template was found, or
// when there is no renderer and so nothing to report, and 0 when a fallback was chosen. With
// byPreferred the caller's preferred name is sought, otherwise the current template.
int ListFill(_tagFioSaveasContext* ctx, bool byPreferred, int* notListed) {
  if (notListed) *notListed = 0;
  HWND combo = Item(ctx, IDC_FIOSAVE_TEMPLATE);
  if (!ctx->pRenderer) {
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    EnableWindow(combo, FALSE);
    DropCurrent(ctx);
    DropProjectDefault(ctx);
    UpdateDescription(ctx);
    ctx->bNoTemplates = 0;
    return 1;
  }
  SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  u16 wantedName;
  // List indexes start at 0, so -3 matches no entry until a real index replaces it.
  INT wantedIndex = -3;
  if (byPreferred) {
    LPCWSTR preferred = ctx->callbacks.pfnGetPreferredTemplateName(ctx);
    wantedName = preferred ? preferred : u"";
    // If the current template already bears the preferred name, it is treated as the current one
    // from here on, so the step below can add it to the cache if it is not there.
    if (ctx->pCurrent && SameTextNoCase(TemplateName(ctx->pCurrent), wantedName)) byPreferred = false;
  } else if (!ctx->pCurrent) {
    wantedIndex = ctx->nCurrentIndex;
  } else {
    wantedName = TemplateName(ctx->pCurrent);
  }

  MakeProjectDefault(ctx);
  // A stale cache is refreshed in place; after a type change there is none and a new one is built.
  // The project default is added before BuildList so that the list is built with it.
  if (ctx->pCache && ctx->pCache->Global() && !ctx->pCache->Global()->IsUpToDate()) {
    ctx->pCache->Refresh(ctx->pRenderer, 0);
  } else if (!ctx->pCache) {
    if (SUCCEEDED(QkFio_CreatePrivateTemplateCache(ctx->pManager, ctx->pRenderer, &ctx->pCache)) && ctx->pCache) {
      if (ctx->pProjectDefault) ctx->pCache->AddPrivateTemplate(ctx->pProjectDefault, TRUE);
      ctx->pCache->BuildList(0);
    } else {
      ctx->pCache = nullptr;
    }
  }
  // A current template unknown to the cache, such as one just edited, is put in as a copy. The
  // list is then rebuilt and the copy is wanted by index as well as by name.
  if (!byPreferred && ctx->pCurrent && ctx->pCache) {
    const u16 name = TemplateName(ctx->pCurrent);
    if (!ctx->pCache->FindTemplateByName(name.c_str(), FALSE, 0, QKTEMPLATEKIND_LAST, nullptr, nullptr, nullptr, 0)) {
      ctx->pCache->SetCurrentTemplate(ctx->pCurrent, QKTEMPLATE_SET_COPY);
      ctx->pCache->BuildList(0);
      wantedIndex = ctx->pCache->GetCurrentTemplateIndex();
    }
  }

  // Taken after the refresh and rebuilds above, so that the indexes stored in the combo belong to
  // the finished list.
  tQKLIST* list = ctx->pCache ? ctx->pCache->GetList() : nullptr;
  bool selected = false;
  if (list && list->itemCount > 0) {
    EnableWindow(combo, TRUE);
    bool marked = false;
    // Looks ahead for a match among the shown templates, because one match changes the text of all
    // entries. Entry 0 is left out and never gets the mark.
    for (INT i = 1; i < list->itemCount && !marked; ++i) {
      int match = 0;
      if (!ctx->callbacks.pfnFilterTemplate(ctx, ListItem(list, i), &match) && match) marked = true;
    }
    for (INT i = 0; i < list->itemCount; ++i) {
      int match = 0;
      tagQKTEMPLATExV2* t = ListItem(list, i);
      // A nonzero filter answer hides the template, so combo positions and list indexes can drift
      // apart.
      if (ctx->callbacks.pfnFilterTemplate(ctx, t, &match)) continue;
      const u16 name = TemplateName(t);
      // If "Voice" at index 2 matches and "Default" at 0 does not, the entries read "= Voice" and
      // "   Default"; without any match both stay plain.
      const u16 text = marked ? (match && i > 0 ? u"= " : u"   ") + name : name;
      const LRESULT at = SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
      if (at < 0) continue;
      // The item data carries the list index, which later code reads instead of the combo
      // position.
      SendMessageW(combo, CB_SETITEMDATA, WPARAM(at), LPARAM(i));
      // The undecorated name is compared, never the marked text. The loop does not stop at a hit,
      // so the last of several equal names ends up selected.
      if ((!wantedName.empty() && SameTextNoCase(name, wantedName)) || i == wantedIndex) {
        SendMessageW(combo, CB_SETCURSEL, WPARAM(at), 0);
        SelectCurrentFromCache(ctx, i);
        selected = true;
      }
    }
  }
  if (!selected) {
    // The filter's verdict on the current template is kept for the caller's message, and has to be
    // asked for before that template is dropped below.
    if (ctx->pCurrent && notListed) *notListed = ctx->callbacks.pfnFilterTemplate(ctx, ctx->pCurrent, nullptr);
    const int wanted = ctx->callbacks.pfnGetDefaultTemplate(ctx, list, ctx->pProjectTemplate);
    const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    LRESULT found = -1;
    // The callback names a list index, so the entry is searched by item data; a hidden template is
    // not found and the first entry is used instead.
    for (LRESULT k = 0; k < count && found < 0; ++k)
      if (SendMessageW(combo, CB_GETITEMDATA, WPARAM(k), 0) == wanted) found = k;
    if (found >= 0) {
      SendMessageW(combo, CB_SETCURSEL, WPARAM(found), 0);
      // Dropping the explicit template first makes the index the only record of the selection.
      DropCurrent(ctx);
      SelectCurrentFromCache(ctx, wanted);
    } else if (count > 0) {
      SendMessageW(combo, CB_SETCURSEL, 0, 0);
      FioSaveAs_SetCurrentTemplate(ctx, nullptr, INT(SendMessageW(combo, CB_GETITEMDATA, 0, 0)), FALSE);
    }
  }
  ctx->bNoTemplates = SendMessageW(combo, CB_GETCOUNT, 0, 0) <= 0;
  if (ctx->bNoTemplates) EnableWindow(combo, FALSE);
  UpdateDescription(ctx);
  return selected ? 1 : 0;
}

void FillAfterChange(_tagFioSaveasContext* ctx) {
  int notListed = 0;
  // The callback hears of it when the template in use did not make it into the new list, together
  // with the filter's verdict on it.
  if (!ListFill(ctx, false, &notListed)) ctx->callbacks.pfnTemplateNotListed(ctx, notListed, ctx->hwndHook);
  ExtensionUpdate(ctx);
}

// ---- custom template ----------------------------------------------------------------------------------
void CustomTemplate(_tagFioSaveasContext* ctx) {
  tQKLIST* list = nullptr;
  IStream* stream = nullptr;
  // The project default travels to the editor as a one-item list written to a stream. If any of
  // these steps fails the stream stays null and the editor is called without it.
  if (ctx->pProjectDefault && SUCCEEDED(QkList_CreateExZ(&list, sizeof(void*), 1, 1, QKLIST_LOCKED))) {
    tagQKTEMPLATExV2* item = ctx->pProjectDefault;
    if (FAILED(QkList_InsertList(list, 0, &item, 1)) || FAILED(QkFio_MakeTemplateListIStream(list, &stream)))
      stream = nullptr;
  }
  const DWORD caps = ctx->dwCaps;
  DWORD mode = ((ctx->dwFlags & FIOSAVE_EDITMODE7_2) && (caps & FIOSAVECAP_FLAG2)) ||
                       ((ctx->dwFlags & FIOSAVE_EDITMODE7_1) && (caps & FIOSAVECAP_FLAG1))
                   ? 7
                   : 6;
  tagQKTEMPLATExV2* chosen = nullptr;
  HRESULT hr = E_NOINTERFACE;
  // Without a manager hr keeps its failure code and the function leaves below. The mode is passed
  // by address: 6 or 7 goes in, and bits 0x8 and 0x10 are read from it afterwards.
  if (ctx->pManager)
    hr = ctx->pManager->EditTemplate(SaveDialogOf(ctx), ctx->pRenderer, ctx->pProjectTemplate, &ctx->projectMedia,
                                     &mode, stream, FioSaveAs_GetCurrentTemplate(ctx), &chosen);
  if (stream) stream->Release();
  if (list) QkList_Destroy(list);
  // S_FALSE is a success code to FAILED, so it needs its own test. A template returned along with
  // a refusal still has to be released.
  if (hr == QK_E_CANCELLED || hr == S_FALSE || FAILED(hr)) {
    if (chosen) QkFio_ReleaseTemplate(chosen);
    return;
  }
  // The chosen template is handed over and not released here; bit 0x10 decides between index -1
  // and -3.
  if (chosen) FioSaveAs_SetCurrentTemplate(ctx, chosen, (mode & 0x10) ? -1 : -3, TRUE);
  if (mode & 0x8) {
    tagQKTEMPLATExV2* current = FioSaveAs_GetCurrentTemplate(ctx);
    // A current template the context does not own is copied before the global cache is marked out
    // of date, because FillAfterChange then refreshes that cache.
    if (current && ctx->pCache && !ctx->bOwnsCurrent && ctx->pCache->IsTemplateUnowned(current)) {
      tagQKTEMPLATExV2* copy = nullptr;
      if (SUCCEEDED(QkFio_CopyTemplate(&copy, current))) {
        // A list index of 0 or more no longer describes the copy and becomes -3; negative values
        // are kept.
        const INT index = ctx->nCurrentIndex >= 0 ? -3 : ctx->nCurrentIndex;
        FioSaveAs_SetCurrentTemplate(ctx, copy, index, TRUE);
      }
    }
    if (ctx->pCache && ctx->pCache->Global()) ctx->pCache->Global()->MarkOutOfDate();
  }
  FillAfterChange(ctx);
}

// ---- folder change --------------------------------------------------------------------------------------
void FolderChange(_tagFioSaveasContext* ctx) {
  HWND dlg = SaveDialogOf(ctx);
  if (qk::FioSaveLayoutOf(ctx->dwFlags) == qk::kFioSaveRecent) {
    const u16 folder = AskDialog(ctx, CDM_GETFOLDERPATH);
    HWND recent = Item(ctx, IDC_FIOSAVE_RECENT);
    const LRESULT count = SendMessageW(recent, CB_GETCOUNT, 0, 0);
    LRESULT found = -1;
    for (LRESULT i = 0; i < count && found < 0 && folder.size() < 260; ++i) {
      const LRESULT len = SendMessageW(recent, CB_GETLBTEXTLEN, WPARAM(i), 0);
      if (len < 0) continue;
      u16 text(size_t(len) + 1, u'\0');
      text.resize(size_t(std::max<LRESULT>(0, SendMessageW(recent, CB_GETLBTEXT, WPARAM(i),
                                                           reinterpret_cast<LPARAM>(text.data())))));
      if (text == folder) found = i;
    }
    // If the folder is not in the list, found is still -1, which clears the combo's selection.
    SendMessageW(recent, CB_SETCURSEL, WPARAM(found), 0);
    // Choosing a recent folder overwrote the file-name box with its path; once the dialog has
    // moved there, the saved name is put back. Clearing the bit keeps ordinary folder changes from
    // restoring an old name.
    if (ctx->dwInternal & FIOSAVEINT_RESTORESPEC) {
      SendMessageW(dlg, CDM_SETCONTROLTEXT, cmb13, reinterpret_cast<LPARAM>(ctx->szSavedSpec));
      ctx->dwInternal &= ~FIOSAVEINT_RESTORESPEC;
    }
  }
  // Only a request is left here; the timer does the query on its next tick.
  if (ctx->dwFlags & FIOSAVE_FREESPACE) ctx->dwInternal |= FIOSAVEINT_REFRESHFREE;
  const u16 path = AskDialog(ctx, CDM_GETFILEPATH);
  if (path.empty()) return;
  const u16 e0 = ExtensionOf(ctx->pszFile ? ctx->pszFile : u""), e1 = ExtensionOf(path),
            e2 = ExtensionOf(FileBoxText(ctx));
  u16 candidate;
  // The box has precedence over the selected path: with a caller's ".wav" and "take.flac" in the
  // box, ".flac" becomes the candidate.
  if (!e2.empty() && !SameTextNoCase(e2, e0)) {
    candidate = e2;
  } else {
    // A folder such as "mix.v2" must not pass its ending off as a file type. A path that does not
    // exist yet is treated as a file.
    const DWORD a = GetFileAttributesW(path.c_str());
    const bool folder = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
    if (!folder && !e1.empty() && !SameTextNoCase(e1, e0)) candidate = e1;
  }
  if (candidate.empty() || !ctx->pManager) return;
  IQkFileIOTypeEnum* types = nullptr;
  if (FAILED(ctx->pManager->GetRendererEnum(&types)) || !types) return;
  types->Reset();
  LRESULT filter = -1;
  // count follows the renderer's place in the enumeration, the number the map stores. With a map
  // of {0, 2, 1}, a match at count 2 gives filter 1. It advances for skipped items too, or the
  // numbers would shift.
  for (INT count = 0; filter < 0; ++count) {
    IUnknown* item = nullptr;
    ULONG fetched = 0;
    if (types->Next(1, &item, &fetched) != S_OK || !item) break;
    IQkRenderFileClass* r = nullptr;
    if (SUCCEEDED(item->QueryInterface(qk_iid<IQkRenderFileClass>(), reinterpret_cast<void**>(&r))) && r) {
      WCHAR ext[64] = {};
      if (SUCCEEDED(QkFio_GetDefaultRendererExtension(r, ext, 64)) && SameTextNoCase(ext, candidate)) {
        for (DWORD k = 0; k < ctx->nRendererMap && filter < 0; ++k)
          if (ctx->pRendererMap[k] == count) filter = LRESULT(k);
      }
      r->Release();
    }
    item->Release();
  }
  types->Release();
  if (filter < 0) return;
  // CB_SETCURSEL sends no selection notification, so the type change steps are run by hand.
  SendDlgItemMessageW(dlg, cmb1, CB_SETCURSEL, WPARAM(filter), 0);
  TypeChange(ctx, filter, false);
  ListFill(ctx, true, nullptr);
  ExtensionUpdate(ctx);
  // Comes last because the update before it may have written another extension into the caller's
  // name.
  SetCallerExtension(ctx, candidate);
}

// ---- OK -------------------------------------------------------------------------------------------------
// The answer to CDN_FILEOK: 1 keeps the save dialog open (the renderer's check refused the
// template), 0 lets it close.
LRESULT FileOk(_tagFioSaveasContext* ctx) {
  QkDlgUndropComboBox();
  // The rules run before the validation callback, so it sees the name with its final extension.
  ExtensionUpdate(ctx);
  if (ctx->callbacks.pfnValidate(ctx, ctx->hwndHook)) return 0;
  if (!ctx->pRenderer) return 0;
  IQkTemplateValidate* check = nullptr;
  if (FAILED(ctx->pRenderer->QueryInterface(qk_iid<IQkTemplateValidate>(), reinterpret_cast<void**>(&check))) ||
      !check)
    return 0;
  LRESULT veto = 0;
  if (check->IsKindSupported(QKFIO_TEMPLATEVALIDATE(1))) {
    INT out1 = 1, out2 = 0;
    const HRESULT hr = check->Validate(ctx->hwndHook, FioSaveAs_GetCurrentTemplate(ctx), QKFIO_TEMPLATEVALIDATE(1), 0,
                                       1, &out1, &out2);
    // Only a failure code refuses the template; the two output values are not consulted.
    veto = FAILED(hr) ? 1 : 0;
  }
  check->Release();
  return veto;
}

// ---- placement --------------------------------------------------------------------------------------------
void Place(_tagFioSaveasContext* ctx, bool start) {
  HWND hook = ctx->hwndHook;
  SComDlgMapRef map;
  // The count is the number of controls expected to be moved: the options plus 6 at the start or
  // 16 on a resize.
  BeginResizeComDlgHookCtrls(&map, SaveDialogOf(ctx), ctx->nOptions + (start ? 6 : 16));
  // Mode 3 ties both horizontal edges, and vertical 0 leaves the height and top alone. References
  // 5 and 7 are rectangle (5-1)/4 = 1's left and right, the file-name label; 9 and 11 are the type
  // combo's, 13 and 15 the OK button's, and 1 is the file list's left.
  const DWORD label = QKCDLAYOUT(3, 0, 5, 0, 7, 0), labelToType = QKCDLAYOUT(3, 0, 5, 0, 11, 0),
              type = QKCDLAYOUT(3, 0, 9, 0, 11, 0), ok = QKCDLAYOUT(3, 0, 13, 0, 15, 0),
              options = QKCDLAYOUT(3, 0, 1, 0, 11, 0);
  if (start)
    for (int id : {IDC_FIOSAVE_TEMPLATELABEL, IDC_FIOSAVE_DESCLABEL, IDC_FIOSAVE_RECENTLABEL})
      ResizeComDlgHookCtrl(&map, hook, id, label, nullptr);
  ResizeComDlgHookCtrl(&map, hook, IDC_FIOSAVE_SEPARATOR, labelToType, nullptr);
  ResizeComDlgHookCtrl(&map, hook, IDC_FIOSAVE_MULTICHANNEL, type, nullptr);
  ResizeComDlgHookCtrl(&map, hook, IDC_FIOSAVE_CHANNELS, ok, nullptr);
  if (!start) {
    for (int id : {IDC_FIOSAVE_TEMPLATE, IDC_FIOSAVE_DESCRIPTION, IDC_FIOSAVE_RECENT})
      ResizeComDlgHookCtrl(&map, hook, id, type, nullptr);
    for (int id : {IDC_FIOSAVE_CUSTOM, IDC_FIOSAVE_ABOUT, IDC_FIOSAVE_HELP})
      ResizeComDlgHookCtrl(&map, hook, id, ok, nullptr);
    if ((ctx->dwFlags & FIOSAVE_SUMMARY) && !(ctx->dwFlags & FIOSAVE_HIDESUMMARY))
      ResizeComDlgHookCtrl(&map, hook, IDC_FIOSAVE_SUMMARY, ok, nullptr);
    if (ctx->dwFlags & FIOSAVE_FREESPACE) {
      const RECT& okRect = map.rcRef[3];
      // A twelfth of the OK button's width: 75 pixels give 6, so the rectangle passed is {-6, 0,
      // -6, 0}.
      const LONG w = (okRect.right - okRect.left) / 12;
      const RECT widen{-w, 0, -w, 0};
      ResizeComDlgHookCtrl(&map, hook, IDC_FIOSAVE_FREELABEL, ok, &widen);
      ResizeComDlgHookCtrl(&map, hook, IDC_FIOSAVE_FREESPACE, ok, &widen);
    }
  }
  for (INT i = 0; i < ctx->nOptions; ++i)
    if (!(ctx->pOptionRecs[i].bits & FIOSAVEOPT_NOCONTROL))
      ResizeComDlgHookCtrl(&map, hook, int(ctx->pOptionRecs[i].id), options, nullptr);
  EndResizeComDlgHookCtrls(&map);
}

// ---- start ----------------------------------------------------------------------------------------------
void Start(HWND hook, _tagFioSaveasContext* ctx) {
  // The context and window handle are stored first, because the resize below sends WM_SIZE back
  // into the window procedure and the helpers find the save dialog through hwndHook.
  SetWindowLongPtrW(hook, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(ctx));
  ctx->hwndHook = hook;
  ctx->idFirstControl = IDC_FIOSAVE_TEMPLATELABEL;
  ctx->idFirstOption = IDC_FIOSAVE_FIRSTOPTION;
  HWND dlg = SaveDialogOf(ctx);
  RECT dr, hr;
  GetWindowRect(dlg, &dr);
  GetWindowRect(hook, &hr);
  // The hook takes the save dialog's full width and keeps its own height, before its controls are
  // aligned to the dialog's.
  SetWindowPos(hook, nullptr, 0, 0, dr.right - dr.left, hr.bottom - hr.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  Place(ctx, true);
  ctx->callbacks.pfnRendererChanging(ctx, -1);
  FioSaveAs_RefreshAllCheckboxes(ctx, TRUE);
  UpdateMultichannel(ctx);
  if (ctx->dwFlags & FIOSAVE_FREESPACE) {
    SendMessageW(Item(ctx, IDC_FIOSAVE_FREESPACE), WM_SETFONT, WPARAM(QkGetUIFont(100)), FALSE);
    SetTimer(hook, kFreeSpaceTimer, 500, nullptr);
    // Setting the bit makes the first timer tick show a value without waiting for a folder change.
    ctx->dwInternal |= FIOSAVEINT_REFRESHFREE;
  }
  if (ctx->dwFlags & FIOSAVE_RECENT) ctx->callbacks.pfnFillRecentFolders(ctx, Item(ctx, IDC_FIOSAVE_RECENT));
  if (ctx->dwFlags & FIOSAVE_HIDESUMMARY) ShowWindow(Item(ctx, IDC_FIOSAVE_SUMMARY), SW_HIDE);
  // Forced, because a type without a renderer could otherwise look unchanged against the initial
  // context and leave the controls unset. The list needs the renderer chosen here.
  TypeChange(ctx, -1, true);
  ListFill(ctx, true, nullptr);
  // The file name takes the current type's default extension, then the rules.
  u16 name = FileBoxText(ctx);
  const u16 d = DefaultExtensionOfText(WindowText(GetDlgItem(dlg, cmb1)));
  if (!d.empty() && !name.empty()) {
    // Here the ending is replaced whether or not it is a listed type: "take.1" becomes "take.wav"
    // for a ".wav" type.
    name = WithExtension(name, d);
    SendMessageW(dlg, CDM_SETCONTROLTEXT, cmb13, reinterpret_cast<LPARAM>(name.c_str()));
  }
  ExtensionRules(ctx, name);
}

void Command(_tagFioSaveasContext* ctx, int id, int code) {
  HWND hook = ctx->hwndHook;
  switch (id) {
    case IDC_FIOSAVE_TEMPLATE:
      if (code == CBN_SELCHANGE) {
        HWND combo = Item(ctx, IDC_FIOSAVE_TEMPLATE);
        const LRESULT sel = SendMessageW(combo, CB_GETCURSEL, 0, 0);
        const LRESULT filter = CurrentFilter(ctx);
        // Ignored when nothing is selected or the type maps to -1, which also covers a type
        // outside the map.
        if (sel >= 0 && filter >= 0 && MapEntry(ctx, filter) != -1) {
          FioSaveAs_SetCurrentTemplate(ctx, nullptr, INT(SendMessageW(combo, CB_GETITEMDATA, WPARAM(sel), 0)), FALSE);
          UpdateDescription(ctx);
          ExtensionUpdate(ctx);
        }
      } else if (code == CBN_DROPDOWN) {
        QkRefreshComboBoxDropDownWidth(Item(ctx, IDC_FIOSAVE_TEMPLATE));
      }
      return;
    case IDC_FIOSAVE_CUSTOM:
      // The conditions run left to right, so the permission callback is asked only after the first
      // callback has agreed, and the editor opens only if both do.
      if (ctx->pRenderer && ctx->callbacks.pfnBeforeCustom(ctx, hook) &&
          ctx->callbacks.pfnCanEditTemplate(ctx, ctx->pRenderer, hook))
        CustomTemplate(ctx);
      return;
    case IDC_FIOSAVE_ABOUT:
      if (ctx->pRenderer && ctx->pRenderer->Op24() == S_OK) ctx->pRenderer->Op25(reinterpret_cast<ULONG_PTR>(hook));
      return;
    case IDC_FIOSAVE_MULTICHANNEL:
    case IDC_FIOSAVE_CHANNELS:
      // The check mark is read before UpdateMultichannel, which sets the box again from this very
      // field.
      if (id == IDC_FIOSAVE_MULTICHANNEL)
        ctx->bMultichannelMapping = SendMessageW(Item(ctx, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
      else
        ctx->callbacks.pfnChannels(ctx, hook);
      UpdateMultichannel(ctx);
      // The mapping and channel count shape the project default and can change which templates the
      // filter shows, so the list is filled again.
      FillAfterChange(ctx);
      return;
    case IDC_FIOSAVE_RECENT:
      if (code == CBN_SELCHANGE) {
        const u16 folder = WindowText(Item(ctx, IDC_FIOSAVE_RECENT));
        const DWORD a = folder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(folder.c_str());
        if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return;
        HWND dlg = SaveDialogOf(ctx);
        ctx->dwInternal |= FIOSAVEINT_RESTORESPEC;
        // The typed name is saved before the folder path replaces it in the box; FolderChange
        // restores it.
        const u16 typedName = AskDialog(ctx, CDM_GETSPEC);
        lstrcpynW(ctx->szSavedSpec, typedName.c_str(), 260);
        SendMessageW(dlg, CDM_SETCONTROLTEXT, cmb13, reinterpret_cast<LPARAM>(folder.c_str()));
        HWND box = GetDlgItem(dlg, cmb13);
        // With lParam 1, WM_NEXTDLGCTL takes wParam as the window to focus. Both messages are
        // posted, so the focus moves before Enter arrives and the dialog opens the folder after
        // this handler has returned.
        PostMessageW(dlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(box), 1);
        PostMessageW(box, WM_KEYDOWN, VK_RETURN, 0);
      }
      return;
    case IDC_FIOSAVE_HELP:
      ctx->callbacks.pfnHelp(ctx, 0, hook);
      return;
    case IDC_FIOSAVE_SUMMARY:
      ctx->callbacks.pfnSummary(ctx, hook);
      FioSaveAs_RefreshAllCheckboxes(ctx, FALSE);
      return;
    default:
      break;
  }
  // Option controls have consecutive ids, so the difference is the record's index; ids outside the
  // context's options or beyond the first 100 are ignored.
  const int index = id - IDC_FIOSAVE_FIRSTOPTION;
  if (index >= 0 && index < ctx->nOptions && index < 100) {
    _fiosaveoptionrec& o = ctx->pOptionRecs[index];
    const DWORD state = DWORD(SendMessageW(Item(ctx, id), BM_GETCHECK, 0, 0)) & 3;
    // The state is written twice, the second copy two bits higher: checked (1) gives 1 | 4 = 5,
    // and indeterminate (2) gives 2 | 8 = 10.
    o.bits = (o.bits & ~(FIOSAVEOPT_STATE | FIOSAVEOPT_STATE2)) | state | (state << 2);
    ctx->callbacks.pfnOptionChanged(ctx, index);
    FioSaveAs_RefreshAllCheckboxes(ctx, FALSE);
  }
}

LRESULT Notify(_tagFioSaveasContext* ctx, const NMHDR* n) {
  switch (n->code) {
    case CDN_INITDONE:
      QkWndCenter(SaveDialogOf(ctx), nullptr, POINT{0, 0}, 0x8001);
      return 0;
    case CDN_SELCHANGE: {
      const u16 typedName = AskDialog(ctx, CDM_GETSPEC);
      // An empty answer also covers a selection whose text exceeds the 260-unit buffer, and the
      // name is then left as it is.
      if (!typedName.empty()) ExtensionRules(ctx, typedName);
      return 0;
    }
    case CDN_FOLDERCHANGE:
      FolderChange(ctx);
      return 0;
    case CDN_HELP:
      ctx->callbacks.pfnHelp(ctx, 0, ctx->hwndHook);
      return 0;
    case CDN_FILEOK:
      return FileOk(ctx);
    case CDN_TYPECHANGE:
      // The type combo already holds the new selection, so -1 is enough to read it. ListFill then
      // looks for the preferred template of the new renderer.
      TypeChange(ctx, -1, false);
      ListFill(ctx, true, nullptr);
      ExtensionUpdate(ctx);
      return 0;
    default:
      return 0;
  }
}

}  // namespace

namespace qk {

INT_PTR CALLBACK FioSaveHookProc(HWND hook, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    // WM_INITDIALOG hands the hook the dialog's OPENFILENAMEW, whose lCustData carries the
    // context; without one the hook stays passive.
    const auto* ofn = reinterpret_cast<const OPENFILENAMEW*>(lp);
    auto* ctx = ofn ? reinterpret_cast<_tagFioSaveasContext*>(ofn->lCustData) : nullptr;
    if (ctx) Start(hook, ctx);
    return TRUE;
  }
  _tagFioSaveasContext* ctx = ContextOf(hook);
  if (!ctx) return FALSE;
  switch (msg) {
    case WM_DESTROY:
      SendMessageW(Item(ctx, IDC_FIOSAVE_TEMPLATE), CB_RESETCONTENT, 0, 0);
      if (ctx->dwFlags & FIOSAVE_FREESPACE) KillTimer(hook, kFreeSpaceTimer);
      // Cleared only if it still names this window, so the context does not keep a handle that is
      // about to become invalid.
      if (ctx->hwndHook == hook) ctx->hwndHook = nullptr;
      return FALSE;
    case WM_SIZE:
      Place(ctx, false);
      return FALSE;
    case WM_NOTIFY: {
      const auto* n = reinterpret_cast<const NMHDR*>(lp);
      if (!n) return FALSE;
      const LRESULT answer = Notify(ctx, n);
      // A dialog procedure passes its real answer through DWLP_MSGRESULT; for CDN_FILEOK a nonzero
      // value there keeps the save dialog open.
      SetWindowLongPtrW(hook, DWLP_MSGRESULT, answer);
      return answer ? TRUE : FALSE;
    }
    case WM_COMMAND:
      Command(ctx, LOWORD(wp), HIWORD(wp));
      return FALSE;
    case WM_TIMER:
      // The timer ticks every 500 ms, but the disk is queried only after a request, and the bit is
      // cleared first so that one request leads to one query.
      if (wp == kFreeSpaceTimer && (ctx->dwFlags & FIOSAVE_FREESPACE) && (ctx->dwInternal & FIOSAVEINT_REFRESHFREE)) {
        ctx->dwInternal &= ~FIOSAVEINT_REFRESHFREE;
        const u16 path = AskDialog(ctx, CDM_GETFILEPATH);
        WCHAR text[260] = {};
        QkFormatDiskFreeSpace(path.c_str(), text);
        SetDlgItemTextW(hook, IDC_FIOSAVE_FREESPACE, text);
      }
      return TRUE;
    case WM_SYSCOMMAND:
      // The system uses the low four bits of this wParam itself, so they are masked off before the
      // comparison.
      if ((wp & 0xFFF0) != SC_CONTEXTHELP) return FALSE;
      [[fallthrough]];
    case WM_HELP: {
      const int answer = ctx->callbacks.pfnHelp(ctx, 0, hook);
      SetWindowLongPtrW(hook, DWLP_MSGRESULT, answer);
      return answer;
    }
    default:
      return FALSE;
  }
}

}  // namespace qk

/*
 * Runs the modal dialog in which a renderer's template is picked, changed on property pages, saved
 * and deleted. QkTempEdit_Edit gathers the page entries and a template cache in a QKTEMPEDIT and
 * starts the dialog, whose WM_INITDIALOG creates the pages, fills the list and shows the first
 * page. Pages change the template through the Holder, which replaces the editor's own record;
 * without such a record the cache's list entry at the index counts, and after that the caller's
 * default. A dirty page must be applied before the template is read for saving. The pages borrow
 * the editor, so they are released when the window is destroyed, before the editor is freed.
 */
#include "shared/filemng/qkfiotempedit.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/qkdlgtemplate.h"
#include "base/qkformat.h"
#include "base/qktextutil.h"
#include "base/qkwin32err.h"
#include "shared/filemng/qkfiohelpers.h"
#include "base/qkmsgbox.h"
#include "base/qkmonitor.h"
#include "base/qkresult.h"
#include "shared/filemng/qkfiotemplfile.h"
#include "shared/filemng/qkfiotexts.h"

namespace {

using Template = tagQKTEMPLATExV2;

constexpr int kComboId = 302, kNotesId = 303, kTabId = 304, kSiteId = 305, kToolbarId = 306, kSaveCmd = 307,
              kDeleteCmd = 308, kHelpCmd = 309, kFormatId = 310;
// Limits the notes box and sizes the buffer that SaveTemplate reads it into; if the two drifted
// apart, long notes would be cut on saving.
constexpr DWORD kNotesLimit = 4096;
// The most pages that are shown. The entry array has eight more slots, because some entries may
// fail and BuildPages keeps the first eight that work.
constexpr int kMaxPages = 8;

// Editor state flags.
constexpr DWORD kChanged = 0x01, kSaved = 0x02, kOwned = 0x04, kNotesChanged = 0x08, kNameTyped = 0x10,
                kShowProject = 0x20, kProjectLast = 0x40, kShowInfo = 0x80;
// Page entry flags.
constexpr DWORD kPageActive = 0x03, kPageInfo = 0x08, kPageFailed = 0x20, kPageFirst = 0x40;

// Read once when an editor opens, so a change affects later dialogs of the same thread and not one
// already on screen.
thread_local bool t_showInfoPage = false;

// One page slot. It owns a reference to the page and the strings in info, which are freed with
// CoTaskMemFree. An entry copied to another slot takes these along, so the source slot must be
// reset afterwards.
struct PageEntry {
  PROPPAGEINFO info{};
  IQkFileIOPropertyPage* page = nullptr;
  INT index = 0;
  INT number = -1;  // the renderer's page number, -1 for the editor's own
  DWORD flags = 0;
};

class Holder;
class Site;

}  // namespace

// The state behind one open dialog. Window, renderer, manager, project and fallback are borrowed
// from the caller and must outlive the dialog; the cache, holder and site are freed by FreeEditor,
// and own is released only while kOwned is set.
struct QKTEMPEDIT {
  HWND owner = nullptr;
  DWORD state = 0;
  IQkRenderFileClass* renderer = nullptr;
  IQkFileIOMgrForApp* manager = nullptr;
  CQkPrivateTemplateCache* cache = nullptr;
  // Both are positions in the cache's merged list. initialIndex is what a cancelled dialog reports
  // back, and it is adjusted when a deletion shifts the list.
  INT index = 0, initialIndex = 0;
  Template* own = nullptr;  // the editor's own current template (kOwned), or null
  Template* fallback = nullptr;
  Template* project = nullptr;
  DWORD pageOptions = 0;
  ULONG_PTR pageValue = 0;
  DWORD maxAudioChannels = 0;
  LPCWSTR colorSpaceNames = nullptr;
  const DWORD* colorSpaceValues = nullptr;
  Holder* holder = nullptr;
  Site* site = nullptr;
  HWND dlg = nullptr, combo = nullptr, notes = nullptr, format = nullptr, siteWnd = nullptr, tabs = nullptr,
       toolbar = nullptr;
  HIMAGELIST toolImages = nullptr;
  // pageCount counts the usable pages after BuildPages, while entryCount counts the slots asked
  // for before it. A current of -1 means that no page has been selected yet.
  int pageCount = 0, current = -1;
  // The widest width and the tallest height among the pages, possibly from two different ones. The
  // dialog and the site window are sized by it, so a page change does not resize them.
  SIZE largest{};
  PageEntry pages[kMaxPages + 8];
  int entryCount = 0;
};

// The editor's own "Project" page (rendering quality, stereoscopic 3D, colour space).
IQkFileIOPropertyPage* QkTempEdit_CreateProjectPage(LPCWSTR colorSpaceNames, const DWORD* colorSpaceValues,
                                                   DWORD pageOptions);

namespace {

void TemplateNameOf(const Template* t, std::u16string* out) {
  WCHAR name[261] = {};
  if (t) qk::FioTemplateName(t, name, 261);
  *out = name;
}

// The notes are taken by the length reported with them, not up to a terminator. A null template or
// missing notes give an empty string.
std::u16string NotesOf(const Template* t) {
  if (!t) return {};
  LPCWSTR name = nullptr, notes = nullptr;
  size_t nl = 0, tl = 0;
  qk::FioTemplateTexts(t, &name, &nl, &notes, &tl);
  return notes ? std::u16string(notes, tl) : std::u16string();
}

// Takes over the record and releases the previous one if the editor owned it. It relies on kOwned
// still describing the old record, so call it before clearing that flag by hand. Passing the
// record already held does not release it.
void SetOwn(QKTEMPEDIT* e, Template* t) {
  if (e->own && e->own != t && (e->state & kOwned)) QkFio_ReleaseTemplate(e->own);
  e->own = t;
  if (t)
    e->state |= kOwned;
  else
    e->state &= ~kOwned;
}

// The current template: the editor's own, else the merged list's at the index, else the default.
Template* CurrentTemplate(QKTEMPEDIT* e) {
  if (e->own) return e->own;
  tQKLIST* list = e->cache ? e->cache->GetList() : nullptr;
  // The index may be out of range after the list has been rebuilt, hence the check before the
  // default is used.
  if (list && e->index >= 0 && e->index < list->itemCount)
    return reinterpret_cast<Template**>(list->items)[e->index];
  return e->fallback;
}

// The pages' access to the current template. Templates go out and come in as copies, so a page can
// edit its record freely, and nothing changes for the editor until the page calls SetTemplate. The
// count starts at 1 for the editor's own reference.
class Holder final : public IQkFileIOTemplateEditHolder {
 public:
  explicit Holder(QKTEMPEDIT* e) : e_(e) {}
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == qk_iid<IQkFileIOTemplateEditHolder>()) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  STDMETHOD(GetTemplate)(Template** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    Template* t = CurrentTemplate(e_);
    return t ? QkFio_CopyTemplate(out, t) : E_FAIL;
  }
  STDMETHOD(SetTemplate)(const Template* t) override {
    if (!t) return E_POINTER;
    // The size is checked first because the comparison and the copy below rely on it.
    if (t->Size < QKTEMPLATE_FIXEDSIZE) return E_INVALIDARG;
    Template* cur = CurrentTemplate(e_);
    // Handing back an identical record succeeds without setting kChanged, so applying a page that
    // made no real difference does not mark the template as modified.
    if (cur && cur->Size == t->Size && std::memcmp(cur, t, t->Size) == 0) return S_OK;
    Template* copy = nullptr;
    const HRESULT hr = QkFio_CopyTemplate(&copy, t);
    if (FAILED(hr)) return hr;
    SetOwn(e_, copy);
    e_->state |= kChanged;
    return S_OK;
  }
  STDMETHOD(GetDefaultTemplate)(Template** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // There is no default when the caller of the dialog gave none.
    if (!e_->fallback) return E_NOTIMPL;
    return QkFio_SetTemplate(*out, e_->fallback, QKTEMPLATE_SET_COPY);
  }
  STDMETHOD(GetManagerSetting)(DWORD, void*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(SetManagerSetting)(DWORD, const void*, DWORD) override { return E_NOTIMPL; }

 private:
  QKTEMPEDIT* e_;
  ULONG refs_ = 1;
};

// The site object the pages are given. Its reference count does not control its life: FreeEditor
// deletes it, so every page must have let go of it by then.
class Site final : public IPropertyPageSite {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == qk_iid<IPropertyPageSite>()) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override { return refs_ ? --refs_ : 0; }  // owned by the editor
  STDMETHOD(OnStatusChange)(DWORD) override { return S_OK; }
  STDMETHOD(GetLocaleID)(LCID* id) override { return id ? (*id = 1024, S_OK) : E_POINTER; }
  STDMETHOD(GetPageContainer)(IUnknown** out) override {
    if (out) *out = nullptr;
    return S_FALSE;
  }
  STDMETHOD(TranslateAccelerator)(MSG*) override { return S_FALSE; }

 private:
  ULONG refs_ = 1;
};

// Reads the combo box's name: no leading backslashes, no surrounding white space.
std::u16string ReadName(QKTEMPEDIT* e, bool dropStar) {
  WCHAR text[300] = {};
  if (e->combo) GetWindowTextW(e->combo, text, 300);
  std::u16string s = text;
  size_t b = 0;
  while (b < s.size() && (s[b] == u'\\' || s[b] == u' ' || s[b] == u'\t' || s[b] == u'\r' || s[b] == u'\n')) ++b;
  size_t end = s.size();
  while (end > b && (s[end - 1] == u' ' || s[end - 1] == u'\t' || s[end - 1] == u'\r' || s[end - 1] == u'\n')) --end;
  s = s.substr(b, end - b);
  // SaveTemplate adds " (*)" to the name of a copy that was not written to disk. Dropping it here
  // keeps the marks from piling up: "\Draft (*) " first becomes "Draft (*)" and then "Draft".
  if (dropStar && s.size() > 4 && s.compare(s.size() - 4, 4, u" (*)") == 0) s.resize(s.size() - 4);
  return s;
}

bool SameNameNoCase(const std::u16string& a, const std::u16string& b) { return lstrcmpiW(a.c_str(), b.c_str()) == 0; }

// Tells just the page on screen. The editor's own pages read the template again when they are
// activated, so they catch up when the user turns to them.
void RefreshCurrentPage(QKTEMPEDIT* e) {
  if (e->current >= 0 && e->current < e->pageCount && e->pages[e->current].page)
    e->pages[e->current].page->RefreshFromHolder();
}

// Shows the template's stored notes and its description. Callers clear kNotesChanged after the
// notes are replaced, because the box then holds the stored text and not the user's edit. A null
// template empties both boxes and disables the notes.
void RefreshTexts(QKTEMPEDIT* e, Template* t) {
  if (!e->notes) return;
  if (!t) {
    SetWindowTextW(e->notes, u"");
    SetWindowTextW(e->format, u"");
    EnableWindow(e->notes, FALSE);
    return;
  }
  EnableWindow(e->notes, TRUE);
  SetWindowTextW(e->notes, NotesOf(t).c_str());
  WCHAR desc[512] = {};
  QkFio_MakeTemplateDescription(t, QKTEMPLATE_AUDIO | QKTEMPLATE_VIDEO, desc, 512);
  size_t n = std::char_traits<char16_t>::length(desc);
  while (n && (desc[n - 1] == u' ' || desc[n - 1] == u'\r' || desc[n - 1] == u'\n' || desc[n - 1] == u'\t')) --n;
  desc[n] = 0;
  SetWindowTextW(e->format, desc);
}

// Decides whether a template appears in the combo box. With a limit of 2 channels a 6-channel
// template is left out; a limit of 0 means no limit. Templates with more than one audio stream
// need FIOEDIT_PO_MULTIAUDIO.
bool ListedFor(const QKTEMPEDIT* e, const Template* t) {
  if (t->AudioStreams > 1 && !(e->pageOptions & FIOEDIT_PO_MULTIAUDIO)) return false;
  if (e->maxAudioChannels && t->AudioStreams) {
    // The channel count comes from the compressed format if one is set, else from the plain audio
    // format.
    const _qkwaveformat* f = t->AudioCodecFmt()->wFormatTag ? t->AudioCodecFmt() : t->AudioFmt();
    if (f->nChannels > e->maxAudioChannels) return false;
  }
  return true;
}

INT_PTR CALLBACK EditorProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);

// A parent gets WM_DESTROY before its children are destroyed, so the pages can still close their
// own windows in an orderly way here. Clearing kPageActive keeps CloseDialog from deactivating
// them a second time.
LRESULT CALLBACK SiteProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_DESTROY) {
    auto* e = reinterpret_cast<QKTEMPEDIT*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (e)
      for (int i = 0; i < e->pageCount; ++i)
        if (e->pages[i].page) {
          if (e->pages[i].flags & kPageActive) e->pages[i].page->Deactivate();
          e->pages[i].flags &= ~kPageActive;
          e->pages[i].page->SetObjects(0, nullptr);
        }
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void RegisterSiteClass() {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = SiteProc;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // A window class takes a system colour as its index plus one in place of a brush.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = u"QkTempEdit_PropPageSite";
  RegisterClassExW(&wc);  // a second registration fails harmlessly
}

// Puts the tab strip and the page area below the format box. SelectPage calls it each time, which
// gives both windows, created at 10 by 10 pixels, their real size.
void LayOut(QKTEMPEDIT* e) {
  RECT client{}, fmt{};
  GetClientRect(e->dlg, &client);
  GetWindowRect(e->format, &fmt);
  MapWindowPoints(nullptr, e->dlg, reinterpret_cast<POINT*>(&fmt), 2);
  // A single page needs no tabs, so no room is kept for them. StartDialog works out the same 18
  // pixels when it enlarges the dialog, and the two must agree.
  const int tabRow = e->pageCount >= 2 ? 18 : 0;
  const int top = fmt.bottom + 4;
  if (e->tabs) {
    MoveWindow(e->tabs, 4, top, client.right - 8, tabRow, TRUE);
    ShowWindow(e->tabs, e->pageCount >= 2 ? SW_SHOW : SW_HIDE);
  }
  // The 4 extra pixels make up for the 2-pixel border that SelectPage leaves on each side of the
  // page.
  if (e->siteWnd) MoveWindow(e->siteWnd, 4, top + tabRow, client.right - 8, e->largest.cy + 4, TRUE);
}

}  // namespace

// ---- pages ------------------------------------------------------------------------------------

QK_API HRESULT QkTempEdit_BuildPages(QKTEMPEDIT* e) {
  if (!e) return E_POINTER;
  // Each page gets the project template, the site and the holder before its size and title are
  // asked for. A failure at any step marks just that entry, and the loop goes on, so one broken
  // page does not keep the dialog from opening.
  for (int i = 0; i < e->entryCount; ++i) {
    PageEntry& p = e->pages[i];
    HRESULT hr = S_OK;
    // The information page must be tested for first, because it has the number -1 just like the
    // project page.
    if (p.flags & kPageInfo) {
      p.page = QkTempEdit_CreateInfoPage(e);
      if (!p.page) hr = E_OUTOFMEMORY;
    } else if (p.number >= 0) {
      IUnknown* unk = nullptr;
      hr = e->renderer->CreatePropertyPage(DWORD(p.number), &unk);
      if (SUCCEEDED(hr) && unk) {
        hr = unk->QueryInterface(qk_iid<IQkFileIOPropertyPage>(), reinterpret_cast<void**>(&p.page));
        unk->Release();
      } else if (SUCCEEDED(hr)) {
        hr = E_NOINTERFACE;
      }
    } else {
      p.page = QkTempEdit_CreateProjectPage(e->colorSpaceNames, e->colorSpaceValues, e->pageOptions);
      if (!p.page) hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) hr = p.page->SetProjectTemplate(e->project, &e->pageValue);
    if (SUCCEEDED(hr)) hr = p.page->SetPageSite(reinterpret_cast<IPropertyPageSite*>(e->site));
    if (SUCCEEDED(hr)) {
      IUnknown* obj = e->holder;
      hr = p.page->SetObjects(1, &obj);
    }
    if (SUCCEEDED(hr)) {
      p.info.cb = sizeof p.info;
      hr = p.page->GetPageInfo(&p.info);
    }
    if (FAILED(hr)) {
      p.flags |= kPageFailed;
      continue;
    }
    if (p.info.size.cx > e->largest.cx) e->largest.cx = p.info.size.cx;
    if (p.info.size.cy > e->largest.cy) e->largest.cy = p.info.size.cy;
  }
  int kept = 0;
  // Closes the gaps: if the second of three entries failed, the third moves to slot 1 and its
  // index becomes 1. Failed pages and those beyond the limit are detached, released and their
  // strings freed. After this loop the slots 0 to pageCount - 1 all hold a page.
  for (int i = 0; i < e->entryCount; ++i) {
    PageEntry& p = e->pages[i];
    if ((p.flags & kPageFailed) || kept >= kMaxPages) {
      if (p.page) {
        p.page->SetObjects(0, nullptr);
        p.page->SetPageSite(nullptr);
        p.page->Release();
      }
      CoTaskMemFree(p.info.pszTitle);
      CoTaskMemFree(p.info.pszDocString);
      CoTaskMemFree(p.info.pszHelpFile);
      p = PageEntry{};
      continue;
    }
    if (kept != i) {
      e->pages[kept] = p;
      p = PageEntry{};
    }
    e->pages[kept].index = kept;
    ++kept;
  }
  e->pageCount = kept;
  return S_OK;
}

// Changes the visible page. The old page is applied if dirty and then deactivated before the new
// one is activated, so the new page reads a template that already has the changes.
QK_API HRESULT QkTempEdit_SelectPage(QKTEMPEDIT* e, INT page) {
  if (!e) return E_POINTER;
  if (page < 0 || page >= e->pageCount) return E_INVALIDARG;
  if (e->current >= 0 && e->current < e->pageCount) {
    PageEntry& cur = e->pages[e->current];
    if (cur.page->IsPageDirty() == S_OK) {
      const HRESULT hr = cur.page->Apply();
      if (FAILED(hr)) {
        // The tab control has already moved to the clicked tab, so the selection is put back to
        // the page that refused to be left.
        if (e->tabs) SendMessageW(e->tabs, TCM_SETCURSEL, WPARAM(e->current), 0);
        return hr;
      }
    }
    if (cur.flags & kPageActive) cur.page->Deactivate();
    cur.flags &= ~kPageActive;
  }
  // Activating a page may move the focus. If the user was on the tabs, the focus returns there, so
  // that the arrow keys keep working.
  const bool tabFocus = e->tabs && GetFocus() == e->tabs;
  LayOut(e);
  PageEntry& next = e->pages[page];
  if (e->toolbar) SendMessageW(e->toolbar, TB_ENABLEBUTTON, kHelpCmd, MAKELONG(next.info.pszHelpFile != nullptr, 0));
  RECT r{};
  if (e->siteWnd) GetClientRect(e->siteWnd, &r);
  // Matches the 4 pixels that LayOut adds to the height of the site window.
  InflateRect(&r, -2, -2);
  e->current = page;
  const HRESULT hr = next.page->Activate(e->siteWnd, &r, FALSE);
  // A page that failed to activate is still the current one but is not marked active, so it is not
  // deactivated later.
  if (SUCCEEDED(hr)) next.flags |= kPageActive;
  if (e->tabs) SendMessageW(e->tabs, TCM_SETCURSEL, WPARAM(page), 0);
  if (tabFocus) SetFocus(e->tabs);
  return hr;
}

// ---- template list ----------------------------------------------------------------------------

QK_API HRESULT QkTempEdit_FillTemplateList(QKTEMPEDIT* e) {
  if (!e) return E_POINTER;
  if (!e->combo) return S_FALSE;
  SendMessageW(e->combo, CB_RESETCONTENT, 0, 0);
  // An empty or missing list disables the combo box and clears the texts. S_FALSE tells this apart
  // from a filled list.
  tQKLIST* list = e->cache ? e->cache->GetList() : nullptr;
  if (!list || list->itemCount == 0) {
    EnableWindow(e->combo, FALSE);
    RefreshTexts(e, nullptr);
    e->state &= ~kNotesChanged;
    return S_FALSE;
  }
  EnableWindow(e->combo, TRUE);
  std::u16string currentName;
  TemplateNameOf(CurrentTemplate(e), &currentName);
  LRESULT selected = -1;
  for (INT i = 0; i < list->itemCount; ++i) {
    Template* t = reinterpret_cast<Template**>(list->items)[i];
    if (!t || !ListedFor(e, t)) continue;
    std::u16string name;
    TemplateNameOf(t, &name);
    const LRESULT item = SendMessageW(e->combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    if (item < 0) continue;
    // ListedFor may skip entries, so a position in the box is not a position in the list. Each
    // item carries its list index: if list entry 1 is skipped, box item 1 holds 2.
    SendMessageW(e->combo, CB_SETITEMDATA, WPARAM(item), LPARAM(i));
    if (selected < 0 && !currentName.empty() && SameNameNoCase(name, currentName)) selected = item;
  }
  const LRESULT count = SendMessageW(e->combo, CB_GETCOUNT, 0, 0);
  // Without an entry of the current name the first listed template is selected.
  if (selected < 0 && count > 0) selected = 0;
  if (selected >= 0) {
    SendMessageW(e->combo, CB_SETCURSEL, WPARAM(selected), 0);
    const INT at = INT(SendMessageW(e->combo, CB_GETITEMDATA, WPARAM(selected), 0));
    // With no record of its own the editor follows the selected item. With one, the index moves
    // only when the item has the same name, so the fallback to the first item does not make an
    // unrelated template count as the chosen one.
    if (!e->own) e->index = at;
    else {
      std::u16string n;
      TemplateNameOf(reinterpret_cast<Template**>(list->items)[at], &n);
      if (SameNameNoCase(n, currentName)) e->index = at;
    }
    // An own record may have a name that is not in the list, so the name is written into the edit
    // field over the selected item's text.
    if (e->own) SetWindowTextW(e->combo, currentName.c_str());
    RefreshTexts(e, CurrentTemplate(e));
  } else {
    RefreshTexts(e, nullptr);
  }
  e->state &= ~kNotesChanged;
  return S_OK;
}

namespace {

// Picking a list entry discards the editor's own record along with its unsaved changes, then shows
// the entry in the texts and on the current page.
void SelectTemplateItem(QKTEMPEDIT* e) {
  const LRESULT item = SendMessageW(e->combo, CB_GETCURSEL, 0, 0);
  if (item < 0) return;
  const INT at = INT(SendMessageW(e->combo, CB_GETITEMDATA, WPARAM(item), 0));
  tQKLIST* list = e->cache ? e->cache->GetList() : nullptr;
  if (!list || at < 0 || at >= list->itemCount) return;
  // Comes before the flags are cleared: SetOwn needs kOwned to know that the old record must be
  // released.
  SetOwn(e, nullptr);
  e->state &= ~(kChanged | kOwned | kNameTyped);
  e->index = at;
  RefreshTexts(e, CurrentTemplate(e));
  e->state &= ~kNotesChanged;
  RefreshCurrentPage(e);
}

int Refuse(QKTEMPEDIT* e, LPCWSTR format, LPCWSTR arg) {
  WCHAR text[700];
  QkCchPrintF(text, 700, nullptr, format, arg);
  return QkMessageBox(e->dlg, text, nullptr, MB_OK | MB_ICONEXCLAMATION);
}

// The search is limited to the kinds from private to presets, so templates read from files do not
// count as built in.
bool IsPrivateOrPreset(QKTEMPEDIT* e, const std::u16string& name) {
  DWORD where = 0;
  return e->cache && e->cache->FindTemplateByName(name.c_str(), FALSE, QKTEMPLATEKIND_PRIVATE, QKTEMPLATEKIND_PRESETS,
                                                  &where, nullptr, nullptr, 0) != nullptr;
}

}  // namespace

// ---- saving and deleting ----------------------------------------------------------------------

QK_API HRESULT QkTempEdit_SaveTemplate(QKTEMPEDIT* e, BOOL onOk) {
  if (!e) return E_POINTER;
  // With onOk the function asks no questions: a new name is written to a file, while a built-in,
  // missing or already used name leads to an unsaved copy that the editor keeps. Without onOk, as
  // from the Save button, a built-in or missing name is refused and an overwrite may need the
  // user's consent. S_FALSE means there was nothing to save and still lets OK close the dialog.
  std::u16string name = ReadName(e, true);
  bool untitled = false, keepCopy = false;
  LPCWSTR refusal = nullptr;
  if (SameNameNoCase(name, u"Project Default"))
    refusal = u"Can't modify the built-in 'Project Default' template. Please rename it before saving.";
  else if (SameNameNoCase(name, qk::FioUntitledText()))
    refusal = u"Can't modify the built-in '(Untitled)' template.  Please rename it before saving.";
  else if (name.empty())
    refusal = u"Can't save the template without a valid name.  Please rename it before saving.";
  if (refusal) {
    if (!onOk) {
      QkMessageBox(e->dlg, refusal, nullptr, MB_OK | MB_ICONEXCLAMATION);
      return QK_E_CANCELLED;
    }
    // On OK the settings are kept under the untitled name and not lost because of a bad name.
    untitled = true;
  } else if (IsPrivateOrPreset(e, name)) {
    if (!onOk) {
      Refuse(e, u"Can't modify the built-in '%s' template. Please rename it before saving.", name.c_str());
      return QK_E_CANCELLED;
    }
    keepCopy = true;
  }
  // Template files of that name.
  WCHAR foundPath[MAX_PATH] = {};
  DWORD where = 0;
  INT foundIndex = -1;
  Template* found = e->cache ? e->cache->FindTemplateByName(name.c_str(), FALSE, QKTEMPLATEKIND_FOLDER,
                                                            QKTEMPLATEKIND_LAST, &where, &foundIndex, foundPath,
                                                            MAX_PATH)
                             : nullptr;
  const bool foundV1 = found && QkFio_IsUpliftedV1Template(found);  // read from a ".qkt" file
  if (e->current < 0 || e->current >= e->pageCount) return S_FALSE;
  PageEntry& page = e->pages[e->current];
  Template* cur = CurrentTemplate(e);
  std::u16string curName;
  TemplateNameOf(cur, &curName);
  const bool dirty = page.page->IsPageDirty() == S_OK;
  // Nothing to do if neither the page, the record, the notes nor the name has changed. The
  // exception is a version 1 file saved with the button: it goes on even when unchanged.
  if (!dirty && !(e->state & (kChanged | kNotesChanged)) && name == curName && !(foundV1 && !onOk)) return S_FALSE;

  bool write = !untitled && !keepCopy;
  if (write && found) {
    // OK does not overwrite an existing file; the changed settings are returned as a marked copy
    // instead.
    if (onOk) {
      write = false;
      keepCopy = true;
    } else if (foundV1) {
      WCHAR text[800];
      QkCchPrintF(text, 800, nullptr,
                  u"A Version 1 template with the same name exists. If you continue the Version 1 template '%s' will "
                  u"be inaccessable. Do you want to save the template with this name anyway?",
                  foundPath);
      if (QkMessageBox(e->dlg, text, nullptr, MB_OKCANCEL | MB_ICONQUESTION) != IDOK) return QK_E_CANCELLED;
    } else if ((e->state & kNameTyped) && found != cur && !SameNameNoCase(name, curName)) {
      WCHAR text[800];
      QkCchPrintF(text, 800, nullptr, u"Overwrite existing template '%s'?", foundPath);
      if (QkMessageBox(e->dlg, text, nullptr, MB_OKCANCEL | MB_ICONQUESTION) != IDOK) return QK_E_CANCELLED;
    }
  }
  std::u16string notesText;
  if (untitled) {
    name = qk::FioUntitledText();
    notesText = u"Last used template that you didn't save...";
  } else if (e->state & kNotesChanged) {
    WCHAR n[kNotesLimit + 1] = {};
    GetWindowTextW(e->notes, n, kNotesLimit + 1);
    notesText = n;
  } else {
    notesText = NotesOf(cur);
  }
  // Marks a copy that exists in memory only; ReadName removes the mark before the next save.
  if (keepCopy) name += u" (*)";
  WCHAR path[MAX_PATH] = {};
  HRESULT hr = S_OK;
  // The path is settled before the page is applied, so a failure here leaves the page and the
  // template as they were.
  if (write) {
    hr = QkFio_GetUserTemplatePath(e->renderer, name.c_str(), path, MAX_PATH, TRUE);
    if (FAILED(hr)) return hr;
  }
  hr = page.page->Apply();
  if (FAILED(hr)) return hr;
  // Apply may have replaced the editor's record through Holder::SetTemplate, which releases the
  // old one, so the pointer taken earlier must be fetched again.
  cur = CurrentTemplate(e);
  if (!cur) return E_FAIL;
  const bool versionOk = (cur->Version & QKTEMPLATE_MAJORMASK) == QKTEMPLATE_VERSION2;
  // With one page the new record is simply made as version 2; with several the current one must
  // already have that major version.
  if (e->pageCount >= 2 && !versionOk) return QK_E_BADFORMAT;
  Template* made = nullptr;
  hr = QkFio_MakeTemplate(&made, e->pageCount < 2 ? QKTEMPLATE_VERSION2 : cur->Version, cur,
                          QKTEMPLATE_AUDIO | QKTEMPLATE_VIDEO, 0, name.c_str(), notesText.c_str());
  if (FAILED(hr)) return hr;
  if (QkFio_IsUpliftedV1Template(made)) {
    // The id is derived from the record's data, so it is set after the record has been put
    // together. For an uplifted version 1 template only Data1 changes, which leaves alone the
    // later Guid bytes that IsUpliftForm looks for.
    made->Guid.Data1 = QkFio_GetTemplateDataCRC32(made, FALSE);
  } else {
    QkFio_InitGUIDFromTemplateMD5DataHash(&made->Guid, made, FALSE);
  }
  // This may release the record that cur points to, so it must come after QkFio_MakeTemplate has
  // used it as the source.
  SetOwn(e, made);
  if (write) {
    hr = QkFio_WriteTemplateFile(path, made, TRUE);
    if (SUCCEEDED(hr)) {
      INT at = -2;
      // Cleared by hand, since SetOwn would release the record that the cache is about to take.
      e->own = nullptr;  // the cache takes the record
      e->state &= ~(kChanged | kOwned | kNotesChanged);
      e->state |= kSaved;
      if (FAILED(e->cache->SaveTemplate(made, 2, path, &at)) || at < 0) {
        e->own = made;  // not taken: keep it as ours
        e->state |= kOwned;
      } else {
        e->index = at;
      }
      if (!onOk) RefreshCurrentPage(e);
    } else {
      // The file could not be written; the editor keeps the new record as an unsaved change and
      // returns the error, so OK leaves the dialog open.
      e->state |= kChanged;
    }
  } else {
    e->state |= kChanged;
  }
  // On OK a successful result closes the dialog, so the list is rebuilt just for the Save button.
  if (!onOk) QkTempEdit_FillTemplateList(e);
  return hr;
}

QK_API HRESULT QkTempEdit_DeleteTemplate(QKTEMPEDIT* e) {
  if (!e) return E_POINTER;
  // The " (*)" mark is kept here, so that deleting an unsaved copy does not hit the file with the
  // unmarked name.
  const std::u16string name = ReadName(e, false);
  if (SameNameNoCase(name, u"Project Default")) {
    QkMessageBox(e->dlg, u"Can't delete the built-in 'Project Default' template.", nullptr, MB_OK | MB_ICONEXCLAMATION);
    return QK_E_CANCELLED;
  }
  if (SameNameNoCase(name, qk::FioUntitledText()) || (e->cache && e->cache->IsCurrentTemplateNamed(name.c_str(), FALSE)) ||
      IsPrivateOrPreset(e, name)) {
    Refuse(e, u"Can't delete the built-in '%s' template.", name.c_str());
    return QK_E_CANCELLED;
  }
  WCHAR path[MAX_PATH] = {};
  DWORD where = 0;
  Template* t = e->cache ? e->cache->FindTemplateByName(name.c_str(), FALSE, QKTEMPLATEKIND_FOLDER,
                                                        QKTEMPLATEKIND_LAST, &where, nullptr, path, MAX_PATH)
                         : nullptr;
  // Nothing with a file has this name, so there is nothing to delete.
  if (!t || !path[0]) return S_FALSE;
  // The file goes first: if that fails, the lists and the editor's record are still as they were.
  if (!DeleteFileW(path)) return QkErrorHandler_TranslateWin32Error(GetLastError());
  SetOwn(e, nullptr);
  // Only while this cache is the sole reader does the record leave the shared list into our hands;
  // otherwise the cache moves onto a copy of its own and frees the copy's record itself.
  CQkGlobalTemplateCache* before = e->cache->Global();
  if (e->cache->RemoveTemplate(t) && e->cache->Global() == before && before &&
      !before->FindTemplate(t, nullptr, nullptr) && !e->cache->LocateTemplate(t, nullptr, nullptr, nullptr, nullptr, nullptr))
    free(t);
  // Entries behind the removed one move up by one: an initial index of 5 with index 3 removed
  // becomes 4. If the removed entry was the one the dialog opened with, a cancel reports the first
  // entry.
  if (e->index == e->initialIndex)
    e->initialIndex = 0;
  else if (e->index < e->initialIndex)
    e->initialIndex -= 1;
  e->state &= ~(kChanged | kOwned);
  e->index = 0;
  if (e->combo) SendMessageW(e->combo, CB_SETCURSEL, 0, 0);
  RefreshCurrentPage(e);
  QkTempEdit_FillTemplateList(e);
  return S_OK;
}

// ---- the information page ---------------------------------------------------------------------

namespace {

constexpr int kInfoEditId = 1200;

// Strips the braces that StringFromGUID2 writes, because the report's format strings have their
// own.
std::u16string TeGuidText(const GUID& g) {
  WCHAR text[64] = {};
  StringFromGUID2(g, text, 64);
  std::u16string s = text;
  if (s.size() >= 2 && s.front() == u'{') s = s.substr(1, s.size() - 2);
  return s;
}

// Formats one piece of the report. The buffer is fixed at 1200 characters per call, so longer text
// should be put together from several pieces.
std::u16string Printed(LPCWSTR format, ...) {
  WCHAR text[1200];
  va_list args;
  va_start(args, format);
  QkNVPrintF(text, 1200, nullptr, format, args);
  va_end(args);
  return text;
}

// Compares ten bytes of the record from offset 46: eight with a fixed pattern and two with zero.
// Data1 of the Guid lies before them, so the checksum that SaveTemplate stores there does not
// affect the result.
bool IsUpliftForm(const Template* t) {
  static const BYTE kUplift[8] = {0x10, 0x10, 0x80, 0x00, 0x00, 0x11, 0x00, 0x00};
  const BYTE* b = reinterpret_cast<const BYTE*>(t);
  return std::memcmp(b + 46, kUplift, 8) == 0 && b[54] == 0 && b[55] == 0;
}

std::u16string FileLines(const tQKTEMPLATEFOLDER* entry, LPCWSTR fileName, LPCWSTR indent) {
  std::u16string s = indent;
  s += u"Path = \"";
  s += entry ? entry->Path : u"";
  s += u"\"\r\n";
  s += indent;
  s += u"Filename = \"";
  s += fileName ? fileName : u"";
  s += u"\"\r\n";
  return s;
}

}  // namespace

namespace qk {

void FioTempEditShowInfoPage(bool on) { t_showInfoPage = on; }

// Builds the text of the information page: sizes and ids, owner, description, and where the
// template comes from. The origin is first looked up for the record itself and then by name among
// the built-in templates and the files.
std::u16string FioTempEditInfoReport(QKTEMPEDIT* e) {
  std::u16string r;
  if (!e) return r;
  Template* t = e->own;
  // Unlike CurrentTemplate this does not use the caller's default; with no own record and no valid
  // index the report is empty.
  if (!t) {
    tQKLIST* list = e->cache ? e->cache->GetList() : nullptr;
    if (list && e->index >= 0 && e->index < list->itemCount) t = reinterpret_cast<Template**>(list->items)[e->index];
  }
  if (!t) return r;
  if (e->state & kChanged) r += u"<Modified>\r\n";
  r += Printed(u"Size = %d (0x%x)\r\nVersion = 0x%08x\r\nId = %d\r\ncbExtra = %d (0x%x)", int(t->Size), t->Size,
               t->Version, int(t->Id), int(t->cbExtra), t->cbExtra);
  // The owner's display name when the owner is this renderer.
  std::u16string ownerName;
  static const GUID kZero{};
  GUID cls{};
  if (std::memcmp(&t->Owner, &kZero, sizeof kZero) != 0 && e->renderer && SUCCEEDED(e->renderer->GetClassID(&cls)) &&
      std::memcmp(&t->Owner, &cls, 10) == 0) {
    const DWORD ids[4] = {1, 2, 5, 4};
    BSTR values[4] = {};
    if (SUCCEEDED(e->renderer->GetInfoStrings(ids, 4, values)) && values[0]) ownerName = values[0];
    // All four strings are freed whether or not the call succeeded; the array starts out null and
    // SysFreeString accepts null.
    for (BSTR& v : values) SysFreeString(v);
  }
  LPCWSTR remark = u"";
  if (std::memcmp(&t->Guid, &kZero, sizeof kZero) != 0) {
    const BYTE* b = reinterpret_cast<const BYTE*>(t);
    // This is Data3 of the Guid, put together from its low and high byte. Its top four bits give
    // the UUID version, and version 3 is the MD5 kind: 0x3A21 >> 12 is 3.
    const WORD d3 = WORD(b[46] | (b[47] << 8));
    if (IsUpliftForm(t))
      remark = u"(V1 Uplift)";
    else if ((d3 >> 12) == 3)
      remark = u"(MD5 Hash)";
  }
  r += u"\r\n";
  r += Printed(u"Owner = {%s} %s\r\nGuid = {%s} %s", TeGuidText(t->Owner).c_str(), ownerName.c_str(),
               TeGuidText(t->Guid).c_str(), remark);
  WCHAR desc[512] = {};
  QkFio_MakeTemplateDescription(t, QKTEMPLATE_AUDIO | QKTEMPLATE_VIDEO, desc, 512);
  r += u"\r\nDescription:";
  r += desc;
  r += u"\r\n\r\n";
  if (!e->cache) return r;
  // Starting at -2 keeps "not set" apart from -1, which stands for the untitled preset, and from
  // real positions from 0 up.
  INT privateIndex = -2, presetIndex = -2;
  tQKTEMPLATEFOLDER* entry = nullptr;
  LPWSTR fileName = nullptr;
  if (e->cache->LocateTemplate(t, nullptr, &privateIndex, &presetIndex, &entry, &fileName)) {
    if (privateIndex == -1)
      r += u"Is Untitled Preset\r\n";
    else if (privateIndex >= 0)
      r += Printed(u"Is App Preset %d\r\n", privateIndex);
    else if (presetIndex >= 0)
      r += Printed(u"Is Preset %d\r\n", presetIndex);
    else if (entry)
      r += FileLines(entry, fileName, u"");
    return r;
  }
  std::u16string name;
  TemplateNameOf(t, &name);
  DWORD where = 0;
  INT merged = -1;
  Template* same = e->cache->FindTemplateByName(name.c_str(), FALSE, QKTEMPLATEKIND_PRIVATE, QKTEMPLATEKIND_PRESETS,
                                                &where, &merged, nullptr, 0);
  if (same) {
    // A template with a preset's name is called a copy only if size and bytes agree; a differing
    // byte makes it a modified copy.
    if (same->Size == t->Size && std::memcmp(same, t, t->Size) == 0)
      r += Printed(u"Copy of Preset %d\r\n", int(same->Id));
    else
      r += Printed(u"Modified Copy of Preset %d\r\n", int(same->Id));
    return r;
  }
  WCHAR path[MAX_PATH] = {};
  Template* file = e->cache->FindTemplateByName(name.c_str(), FALSE, QKTEMPLATEKIND_FOLDER, QKTEMPLATEKIND_LAST,
                                                &where, &merged, path, MAX_PATH);
  if (file) {
    r += Printed(u"a v%d Template with this name exists at\r\n", int(where));
    WCHAR folder[MAX_PATH] = {}, leaf[MAX_PATH] = {};
    QkStrCopyN(folder, path, MAX_PATH);
    LPWSTR slash = nullptr;
    for (LPWSTR p = folder; *p; ++p)
      if (*p == u'\\' || *p == u'/') slash = p;
    if (slash) {
      // The leaf is copied before the folder is cut, because the cut overwrites the leaf's first
      // letter. "C:\T\a.qkt" gives the folder "C:\T\" and the leaf "a.qkt".
      QkStrCopyN(leaf, slash + 1, MAX_PATH);
      slash[1] = 0;
    }
    tQKTEMPLATEFOLDER shown{};
    QkStrCopyN(shown.Path, folder, 260);
    r += FileLines(&shown, leaf, u"  ");
  }
  return r;
}

}  // namespace qk

namespace {

// A read-only page that shows the report on the current template. The text comes straight from the
// editor, so the page must be released before the editor is freed. The holder is still required
// before Activate, as for the other pages, but it does not supply the text.
class InfoPage final : public IQkFileIOPropertyPage {
 public:
  explicit InfoPage(QKTEMPEDIT* e) : e_(e) {}
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == qk_iid<IPropertyPage>() || iid == qk_iid<IQkFileIOPropertyPage>()) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --refs_;
    if (!n) {
      if (wnd_) DestroyWindow(wnd_);
      if (holder_) holder_->Release();
      if (site_) site_->Release();
      delete this;
    }
    return n;
  }
  STDMETHOD(SetPageSite)(IPropertyPageSite* site) override {
    // A null site detaches the page. A new site is refused until the old one has been detached.
    if (!site) {
      if (site_) site_->Release();
      site_ = nullptr;
      return S_OK;
    }
    if (site_) return E_UNEXPECTED;
    site_ = site;
    site_->AddRef();
    return S_OK;
  }
  STDMETHOD(Activate)(HWND parent, LPCRECT rect, BOOL) override {
    // SetObjects must have been called, and the page must not be active already, or a second
    // window would replace the first.
    if (!holder_ || wnd_) return E_UNEXPECTED;
    _qkdlghdrcreate h = {};
    h.style = WS_CHILD | WS_VISIBLE | DS_SETFONT | DS_CONTROL | DS_CONTEXTHELP;
    h.count = 2;
    h.cx = 190;
    h.cy = 76;
    h.title = u"Internal";
    h.pointSize = 8;
    _qkdlgctrlcreate c[2] = {};
    c[0].cls = reinterpret_cast<const void*>(0x82);
    c[0].text = u"&Template Info:";
    c[0].id = 0xFFFF;
    c[0].x = 5, c[0].y = 7, c[0].cx = 80, c[0].cy = 8;
    c[0].style = WS_CHILD | WS_VISIBLE;
    c[1].cls = reinterpret_cast<const void*>(0x81);
    c[1].id = kInfoEditId;
    c[1].x = 5, c[1].y = 18, c[1].cx = 180, c[1].cy = 60;
    c[1].style = WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY | WS_BORDER | WS_VSCROLL | WS_HSCROLL |
                 ES_AUTOVSCROLL | ES_AUTOHSCROLL | WS_TABSTOP;
    DLGTEMPLATE* tmpl = QkCreateDialogTemplate(nullptr, &h, c);
    if (!tmpl) return E_OUTOFMEMORY;
    wnd_ = CreateDialogIndirectParamW(nullptr, tmpl, parent, Proc, reinterpret_cast<LPARAM>(this));
    // The window has been created by now and no longer needs the template; this also covers the
    // case in which creation failed.
    GlobalFree(tmpl);
    if (!wnd_) return QK_E_WINDOWCREATE;
    FillReport();
    if (rect) Move(rect);
    ShowWindow(wnd_, SW_SHOW);
    return S_OK;
  }
  STDMETHOD(Deactivate)() override {
    if (wnd_) DestroyWindow(wnd_);
    wnd_ = nullptr;
    return S_OK;
  }
  STDMETHOD(GetPageInfo)(PROPPAGEINFO* info) override {
    if (!info) return E_POINTER;
    std::memset(info, 0, sizeof *info);
    info->cb = sizeof *info;
    static const char16_t kTitle[] = u"Internal";
    // The taker of the information frees the title with CoTaskMemFree, as BuildPages and
    // CloseDialog do, so it cannot be a constant.
    info->pszTitle = static_cast<LPOLESTR>(CoTaskMemAlloc(sizeof kTitle));
    if (!info->pszTitle) return E_OUTOFMEMORY;
    std::memcpy(info->pszTitle, kTitle, sizeof kTitle);
    // Size and font repeat the values in Activate and must be changed together, or the space set
    // aside will not fit the page.
    _qkdlghdrcreate h = {};
    h.style = DS_SETFONT;
    h.cx = 190;
    h.cy = 76;
    h.pointSize = 8;
    QkGetDialogSize(nullptr, &h, &info->size);
    return S_OK;
  }
  STDMETHOD(SetObjects)(ULONG count, IUnknown** objects) override {
    if (count == 0) {
      if (holder_) holder_->Release();
      holder_ = nullptr;
      return S_OK;
    }
    if (count != 1) return E_UNEXPECTED;
    if (!objects || !objects[0]) return E_POINTER;
    IQkFileIOTemplateEditHolder* h = nullptr;
    const HRESULT hr = objects[0]->QueryInterface(qk_iid<IQkFileIOTemplateEditHolder>(), reinterpret_cast<void**>(&h));
    if (FAILED(hr)) return hr;
    // The new holder already has its reference, so passing the same object again does not destroy
    // it between the two steps.
    if (holder_) holder_->Release();
    holder_ = h;
    return RefreshFromHolder();
  }
  STDMETHOD(Show)(UINT cmd) override {
    if (cmd != SW_HIDE && cmd != SW_SHOWNORMAL && cmd != SW_SHOW) return E_INVALIDARG;
    if (wnd_) ShowWindow(wnd_, int(cmd));
    return S_OK;
  }
  STDMETHOD(Move)(LPCRECT r) override {
    if (!r) return E_POINTER;
    if (wnd_) MoveWindow(wnd_, r->left, r->top, r->right - r->left, r->bottom - r->top, TRUE);
    return S_OK;
  }
  STDMETHOD(IsPageDirty)() override { return S_FALSE; }
  STDMETHOD(Apply)() override { return holder_ && site_ ? S_FALSE : E_UNEXPECTED; }
  STDMETHOD(Help)(LPCOLESTR) override { return E_NOTIMPL; }
  STDMETHOD(TranslateAccelerator)(MSG*) override { return E_NOTIMPL; }
  STDMETHOD(SetProjectTemplate)(const Template* project, const ULONG_PTR*) override {
    project_ = project;
    return S_OK;
  }
  STDMETHOD(RefreshFromHolder)() override {
    // Without a window there is nothing to show; Activate fills in the report itself.
    if (wnd_) FillReport();
    return S_OK;
  }

 private:
  void FillReport() { SetDlgItemTextW(wnd_, kInfoEditId, qk::FioTempEditInfoReport(e_).c_str()); }
  static INT_PTR CALLBACK Proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_SIZE && (wParam == SIZE_RESTORED || wParam == SIZE_MAXIMIZED)) {
      HWND edit = GetDlgItem(dlg, kInfoEditId);
      RECT r{};
      GetWindowRect(edit, &r);
      MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&r), 2);
      // The edit box keeps its left margin on the right and at the bottom too: with a client width
      // of 300 and a left edge of 8 it becomes 284 wide. Sizes below zero are raised to zero.
      const int w = LOWORD(lParam) - 2 * r.left, h = HIWORD(lParam) - r.top - r.left;
      MoveWindow(edit, r.left, r.top, w > 0 ? w : 0, h > 0 ? h : 0, TRUE);
    }
    return msg == WM_INITDIALOG;
  }
  QKTEMPEDIT* e_;
  ULONG refs_ = 1;
  IPropertyPageSite* site_ = nullptr;
  HWND wnd_ = nullptr;
  IQkFileIOTemplateEditHolder* holder_ = nullptr;
  const Template* project_ = nullptr;
};

}  // namespace

QK_API IQkFileIOPropertyPage* QkTempEdit_CreateInfoPage(QKTEMPEDIT* editor) { return new (std::nothrow) InfoPage(editor); }

// ---- the dialog -------------------------------------------------------------------------------

namespace {

// The toolbar's glyphs, 16 by 16 pixels each: a disk (save) and a cross (delete).
HIMAGELIST MakeToolbarImages() {
  constexpr int kSize = 16;
  constexpr DWORD kKey = 0x00FF00FF, kBody = 0x00304C80, kShutter = 0x00C8C8C8, kLabel = 0x00FFFFFF,
                  kCross = 0x00C02020;
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = 2 * kSize;
  // A negative height makes the bitmap top-down, so row 0 of the pixel array is the top row, as
  // the drawing below assumes.
  bi.bmiHeader.biHeight = -kSize;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP strip = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!strip || !bits) {
    if (strip) DeleteObject(strip);
    return nullptr;
  }
  auto* px = static_cast<DWORD*>(bits);
  // Everything starts in the key colour, which ImageList_AddMasked makes transparent. Its red and
  // blue parts are equal, so the bitmap's byte order and that of RGB give the same colour.
  for (int i = 0; i < 2 * kSize * kSize; ++i) px[i] = kKey;
  // Both glyphs share rows of 32 pixels: x 3, y 2 in image 1 is element 2 * 32 + 16 + 3 = 83.
  auto put = [&](int image, int x, int y, DWORD colour) { px[y * 2 * kSize + image * kSize + x] = colour; };
  // The disk is painted in layers: the body without its top right corner, then the shutter with
  // its slot, then the label. Later layers cover earlier ones, so their order matters.
  for (int y = 1; y < 15; ++y)
    for (int x = 1; x < 15; ++x)
      if (!(y == 1 && x == 14)) put(0, x, y, kBody);
  for (int y = 1; y < 6; ++y)
    for (int x = 4; x < 12; ++x) put(0, x, y, x == 9 || x == 10 ? kBody : kShutter);
  for (int y = 8; y < 15; ++y)
    for (int x = 3; x < 13; ++x) put(0, x, y, kLabel);
  // Draws two diagonals, each two pixels wide: in row 3 the columns 3 and 4, and 12 and 11.
  for (int i = 3; i < 13; ++i)
    for (int d = 0; d < 2; ++d) {
      put(1, i + d, i, kCross);
      put(1, 15 - i - d, i, kCross);
    }
  HIMAGELIST list = ImageList_Create(kSize, kSize, ILC_COLOR32 | ILC_MASK, 2, 0);
  if (list && ImageList_AddMasked(list, strip, RGB(255, 0, 255)) < 0) {
    ImageList_Destroy(list);
    list = nullptr;
  }
  // The image list has its own copy of the pixels, so the strip is no longer needed.
  DeleteObject(strip);
  return list;
}

// The toolbar with Save Template and Delete Template, at the right end of the template row; the
// combo box ends 4 pixels before it.
void MakeToolbar(QKTEMPEDIT* e) {
  InitCommonControls();
  // The CCS styles stop the toolbar from docking itself at the top of the dialog and choosing its
  // own size; it is placed by hand below.
  e->toolbar = CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr,
                               WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | TBSTYLE_FLAT | TBSTYLE_TOOLTIPS |
                                   CCS_NODIVIDER | CCS_NOPARENTALIGN | CCS_NORESIZE,
                               0, 0, 0, 0, e->dlg, reinterpret_cast<HMENU>(INT_PTR(kToolbarId)), nullptr, nullptr);
  if (!e->toolbar) return;
  // The control must know the structure's size before buttons are added.
  SendMessageW(e->toolbar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  // Kept in the editor because the toolbar does not free the list; CloseDialog destroys it after
  // the toolbar.
  e->toolImages = MakeToolbarImages();
  if (e->toolImages) SendMessageW(e->toolbar, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(e->toolImages));
  TBBUTTON buttons[2] = {};
  const int commands[2] = {kSaveCmd, kDeleteCmd};
  for (int i = 0; i < 2; ++i) {
    buttons[i].iBitmap = i;
    buttons[i].idCommand = commands[i];
    buttons[i].fsState = TBSTATE_ENABLED;
    buttons[i].fsStyle = BTNS_BUTTON;
  }
  SendMessageW(e->toolbar, TB_ADDBUTTONSW, 2, reinterpret_cast<LPARAM>(buttons));
  RECT last{}, combo{}, notes{};
  // Button 1 is the last one, so its right and bottom edges give the size of the whole bar.
  SendMessageW(e->toolbar, TB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&last));
  GetWindowRect(e->combo, &combo);
  MapWindowPoints(nullptr, e->dlg, reinterpret_cast<POINT*>(&combo), 2);
  GetWindowRect(e->notes, &notes);
  MapWindowPoints(nullptr, e->dlg, reinterpret_cast<POINT*>(&notes), 2);
  const int width = last.right, height = last.bottom;
  const int left = notes.right - width;
  // Centres the bar on the combo box; a bar 2 pixels taller than the box starts 1 pixel above it.
  const int top = combo.top + ((combo.bottom - combo.top) - height) / 2;
  MoveWindow(e->toolbar, left, top, width, height, TRUE);
  // The box is made narrower only if some width is left for it.
  if (left - 4 > combo.left)
    SetWindowPos(e->combo, nullptr, 0, 0, left - 4 - combo.left, combo.bottom - combo.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LPCWSTR ToolTipOf(UINT_PTR command) {
  switch (command) {
    case kSaveCmd: return u"Save Template";
    case kDeleteCmd: return u"Delete Template";
    case kHelpCmd: return u"Help for Plug-In";
  }
  return nullptr;
}

// The renderer may replace the editor's own template before the pages see it.
void LetRendererUpdate(QKTEMPEDIT* e) {
  if (!e->own) return;
  Template* updated = nullptr;
  const HRESULT hr =
      e->renderer->UpdateTemplate(&updated, e->own, e->cache ? e->cache->GetFirstPrivateTemplate() : nullptr, 2);
  // The renderer may return no record or the same one, and then nothing changes. A different
  // record is adopted on success and released on failure, so it does not leak either way.
  if (!updated || updated == e->own) return;
  if (SUCCEEDED(hr))
    SetOwn(e, updated);
  else
    QkFio_ReleaseTemplate(updated);
}

void StartDialog(QKTEMPEDIT* e, HWND dlg) {
  e->dlg = dlg;
  e->combo = GetDlgItem(dlg, kComboId);
  e->notes = GetDlgItem(dlg, kNotesId);
  e->format = GetDlgItem(dlg, kFormatId);
  SendMessageW(e->notes, EM_LIMITTEXT, kNotesLimit, 0);
  // Must come before BuildPages, since the pages fetch the template as soon as they are given the
  // holder.
  LetRendererUpdate(e);
  QkTempEdit_BuildPages(e);
  if (e->pageCount > 0) {
    RegisterSiteClass();
    // WS_EX_CONTROLPARENT lets the Tab key move into the controls of the page. The size is
    // provisional until LayOut runs.
    e->siteWnd = CreateWindowExW(WS_EX_CONTROLPARENT, u"QkTempEdit_PropPageSite", u"",
                                 WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, 0, 0, 10, 10, dlg,
                                 reinterpret_cast<HMENU>(INT_PTR(kSiteId)), nullptr, nullptr);
    // SiteProc finds the editor through this pointer when the window is destroyed.
    if (e->siteWnd) SetWindowLongPtrW(e->siteWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(e));
    MakeToolbar(e);
    // The kernel's tab control when the library registered it at start, else the system's.
    for (int k = 0; k < 2; ++k) {
      LPCWSTR cls = k == 0 ? u"QkKrn_TabControl_Class" : WC_TABCONTROLW;
      if (k == 1) InitCommonControls();
      e->tabs = CreateWindowExW(0, cls, u"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 10, 10, dlg,
                                reinterpret_cast<HMENU>(INT_PTR(kTabId)), nullptr, nullptr);
      if (e->tabs) break;
    }
    for (int i = 0; e->tabs && i < e->pageCount; ++i) {
      std::u16string title = e->pages[i].info.pszTitle ? e->pages[i].info.pszTitle : u"";
      // Long titles are cut to 27 characters and three dots, so a title of 40 characters takes 30.
      if (title.size() >= 32) title = title.substr(0, 27) + u"...";
      TCITEMW item = {};
      item.mask = TCIF_TEXT;
      item.pszText = title.data();
      SendMessageW(e->tabs, TCM_INSERTITEMW, WPARAM(i), reinterpret_cast<LPARAM>(&item));
    }
    // Grow to take the largest page below the format box.
    RECT wr{};
    GetWindowRect(dlg, &wr);
    const int tabRow = e->pageCount >= 2 ? 18 : 0;
    int width = wr.right - wr.left;
    if (e->largest.cx + 28 > width) width = e->largest.cx + 28;
    // The same sum that LayOut uses below the format box: two or more pages with a largest height
    // of 300 make the dialog 322 pixels taller.
    const int growth = e->largest.cy + tabRow + 4;
    SetWindowPos(dlg, nullptr, 0, 0, width, wr.bottom - wr.top + growth, SWP_NOMOVE | SWP_NOZORDER);
    // OK and Cancel move down by the growth and right by the added width, so they stay in the
    // lower right corner.
    for (int id : {IDOK, IDCANCEL}) {
      HWND b = GetDlgItem(dlg, id);
      RECT br{};
      GetWindowRect(b, &br);
      MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&br), 2);
      SetWindowPos(b, nullptr, br.left + (width - (wr.right - wr.left)), br.top + growth, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER);
    }
    // The list comes first because it settles the index, and with it the template that the page
    // reads when it is activated.
    QkTempEdit_FillTemplateList(e);
    QkTempEdit_SelectPage(e, 0);
  }
  if (e->owner) QkMonitor_CenterWindowToMonitor(e->owner, dlg, TRUE);
  // The Tab key follows the window order. Each window is put directly behind the format box, the
  // tabs last, so the order becomes format box, tabs, page and then the buttons.
  if (e->siteWnd) SetWindowPos(e->siteWnd, e->format, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  if (e->tabs) SetWindowPos(e->tabs, e->format, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  const DWORD ids[1] = {5};
  BSTR name[1] = {};
  if (SUCCEEDED(e->renderer->GetInfoStrings(ids, 1, name)) && name[0] && name[0][0]) {
    WCHAR caption[400] = {};
    GetWindowTextW(dlg, caption, 200);
    std::u16string c = caption;
    c += u" - ";
    c += name[0];
    SetWindowTextW(dlg, c.c_str());
  }
  SysFreeString(name[0]);
}

// Runs on WM_DESTROY. The site window goes first, while the page entries still exist, because
// SiteProc uses them to deactivate the pages. The loop then detaches the pages again, which does
// no harm, and releases them with their strings.
void CloseDialog(QKTEMPEDIT* e) {
  if (e->siteWnd) DestroyWindow(e->siteWnd);
  if (e->tabs) DestroyWindow(e->tabs);
  if (e->toolbar) DestroyWindow(e->toolbar);
  if (e->toolImages) ImageList_Destroy(e->toolImages);
  e->siteWnd = e->tabs = e->toolbar = nullptr;
  e->toolImages = nullptr;
  for (int i = 0; i < e->pageCount; ++i) {
    PageEntry& p = e->pages[i];
    if (!p.page) continue;
    if (p.flags & kPageActive) p.page->Deactivate();
    p.page->SetObjects(0, nullptr);
    p.page->SetPageSite(nullptr);
    p.page->Release();
    CoTaskMemFree(p.info.pszTitle);
    CoTaskMemFree(p.info.pszDocString);
    CoTaskMemFree(p.info.pszHelpFile);
    p = PageEntry{};
  }
  e->pageCount = 0;
  e->current = -1;
}

INT_PTR CALLBACK EditorProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Null until WM_INITDIALOG has stored the pointer. Some messages arrive before that, which is
  // why the handlers below test it.
  auto* e = reinterpret_cast<QKTEMPEDIT*>(GetWindowLongPtrW(dlg, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dlg, DWLP_USER, lParam);
      StartDialog(reinterpret_cast<QKTEMPEDIT*>(lParam), dlg);
      return TRUE;
    case WM_NOTIFY: {
      const NMHDR* n = reinterpret_cast<const NMHDR*>(lParam);
      // The control has already changed its selection; SelectPage puts it back if the old page
      // cannot be applied.
      if (e && n && n->idFrom == UINT_PTR(kTabId) && n->code == TCN_SELCHANGE)
        QkTempEdit_SelectPage(e, INT(SendMessageW(e->tabs, TCM_GETCURSEL, 0, 0)));
      if (n && n->code == TTN_GETDISPINFOW)
        if (LPCWSTR tip = ToolTipOf(n->idFrom))
          reinterpret_cast<NMTTDISPINFOW*>(lParam)->lpszText = const_cast<LPWSTR>(tip);
      return FALSE;
    }
    case WM_HELP:
      if (e && e->current >= 0) e->pages[e->current].page->Help(nullptr);
      return TRUE;
    case WM_COMMAND: {
      if (!e) return FALSE;
      const int id = LOWORD(wParam), code = HIWORD(wParam);
      switch (id) {
        case IDOK:
          // Enter while the list is open closes the list and not the dialog; Cancel does the same
          // for Esc.
          if (e->combo && SendMessageW(e->combo, CB_GETDROPPEDSTATE, 0, 0)) {
            SendMessageW(e->combo, CB_SHOWDROPDOWN, FALSE, 0);
            return TRUE;
          }
          // Moving the focus makes the field being edited on a page lose it, so the page can take
          // over a value still being typed before the template is saved.
          if (GetFocus() != GetDlgItem(dlg, IDOK)) SetFocus(GetDlgItem(dlg, IDOK));
          // S_FALSE counts as success too, so an unchanged template closes the dialog; an error
          // keeps it open.
          if (SUCCEEDED(QkTempEdit_SaveTemplate(e, TRUE))) EndDialog(dlg, 1);
          return TRUE;
        case IDCANCEL:
          if (e->combo && SendMessageW(e->combo, CB_GETDROPPEDSTATE, 0, 0)) {
            SendMessageW(e->combo, CB_SHOWDROPDOWN, FALSE, 0);
            return TRUE;
          }
          // OK ends with 1 and Cancel with 2; QkTempEdit_Edit treats other results as a failure to
          // open the window.
          EndDialog(dlg, 2);
          return TRUE;
        case kSaveCmd:
          QkTempEdit_SaveTemplate(e, FALSE);
          return TRUE;
        case kDeleteCmd:
          QkTempEdit_DeleteTemplate(e);
          return TRUE;
        case kHelpCmd:
          if (e->current >= 0) e->pages[e->current].page->Help(nullptr);
          return TRUE;
        case kNotesId:
          if (code == EN_CHANGE) e->state |= kNotesChanged;
          return TRUE;
        case kComboId:
          if (code == CBN_SELCHANGE) SelectTemplateItem(e);
          else if (code == CBN_EDITCHANGE) e->state |= kNameTyped;
          else if (code == CBN_DROPDOWN) QkRefreshComboBoxDropDownWidth(e->combo);
          return TRUE;
      }
      return FALSE;
    }
    case WM_DESTROY:
      if (e) CloseDialog(e);
      return FALSE;
  }
  return FALSE;
}

INT_PTR RunDialog(QKTEMPEDIT* e) {
  _qkdlghdrcreate h = {};
  h.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CONTEXTHELP;
  h.cx = 275;
  h.cy = 104;
  h.title = u"Custom Settings";
  h.pointSize = 8;
  const void* kStatic = reinterpret_cast<const void*>(0x82);
  const void* kEdit = reinterpret_cast<const void*>(0x81);
  const void* kButton = reinterpret_cast<const void*>(0x80);
  const void* kCombo = reinterpret_cast<const void*>(0x85);
  // Positions are in dialog units. The order of the rows is also the Tab order, and each label
  // stands right before its control so that its access key leads there. The array of 8 below and
  // h.count must follow the number of rows.
  struct Row {
    const void* cls;
    LPCWSTR text;
    WORD id;
    short x, y, cx, cy;
    DWORD style;
  } const rows[] = {
      {kStatic, u"&Template:", 0xFFFF, 5, 7, 50, 8, 0},
      {kCombo, u"", kComboId, 56, 5, 190, 150, CBS_DROPDOWN | WS_VSCROLL | WS_TABSTOP | CBS_AUTOHSCROLL},
      {kStatic, u"&Notes:", 0xFFFF, 5, 22, 50, 8, 0},
      {kEdit, u"", kNotesId, 56, 21, 214, 28, ES_MULTILINE | WS_VSCROLL | WS_BORDER | WS_TABSTOP | ES_AUTOVSCROLL},
      {kStatic, u"Format:", 0xFFFF, 5, 50, 50, 8, 0},
      {kEdit, u"", kFormatId, 56, 49, 214, 28, ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_BORDER},
      {kButton, u"OK", IDOK, 166, 86, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP},
      {kButton, u"Cancel", IDCANCEL, 220, 86, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
  };
  _qkdlgctrlcreate c[8] = {};
  for (size_t i = 0; i < 8; ++i) {
    c[i].cls = rows[i].cls;
    c[i].text = rows[i].text;
    c[i].id = rows[i].id;
    c[i].x = rows[i].x, c[i].y = rows[i].y, c[i].cx = rows[i].cx, c[i].cy = rows[i].cy;
    c[i].style = WS_CHILD | WS_VISIBLE | rows[i].style;
  }
  h.count = 8;
  DLGTEMPLATE* tmpl = QkCreateDialogTemplate(nullptr, &h, c);
  if (!tmpl) return -1;
  const INT_PTR r = DialogBoxIndirectParamW(nullptr, tmpl, e->owner, EditorProc, reinterpret_cast<LPARAM>(e));
  GlobalFree(tmpl);
  return r;
}

// Also used for an editor that was only partly set up, so each member may still be null. The
// holder goes with its last reference, whereas the site ignores its count and is deleted
// explicitly.
void FreeEditor(QKTEMPEDIT* e) {
  if (e->own && (e->state & kOwned)) QkFio_ReleaseTemplate(e->own);
  if (e->site) e->site->Release();
  if (e->holder) e->holder->Release();
  delete e->cache;  // releases its lists and its hold on the global cache
  delete e->site;
  delete e;
}

}  // namespace

// ---- opening ----------------------------------------------------------------------------------

QK_API HRESULT QkTempEdit_Edit(_FIOEDITTEMPLATE* r, IQkFileIOMgrForApp* manager) {
  if (!r || !manager || !r->renderer) return E_POINTER;
  // A template handed over for keeps will be released by the editor, so it must exist and must not
  // be the default, which stays the caller's.
  if ((r->flags & FIOEDIT_OWNTEMPLATE) && (!r->tmpl || r->tmpl == r->defaultTemplate)) return E_INVALIDARG;
  IQkRenderFileClass* renderer = r->renderer;
  DWORD pages = 0;
  INT extra = 0;
  ULONGLONG pageFlags = 0;
  HRESULT hr = renderer->GetPageCounts(&pages, &extra, &pageFlags);
  // A renderer without page support is not an error; there is simply nothing to edit.
  if (hr == E_NOTIMPL) return S_FALSE;
  if (FAILED(hr)) return hr;
  if (pages == 0 && extra < 0) return S_FALSE;
  // Preparing the pages may change how many there are, so the counts are asked for again
  // afterwards. E_NOTIMPL means that no preparation is needed.
  if ((pageFlags & 0x01) && extra > 0) {
    hr = renderer->PreparePages(r->owner);
    if (hr == S_OK || hr == E_NOTIMPL) {
      DWORD p2 = 0;
      INT x2 = 0;
      ULONGLONG f2 = 0;
      const HRESULT again = renderer->GetPageCounts(&p2, &x2, &f2);
      if (again == E_NOTIMPL) return S_FALSE;
      if (FAILED(again)) return again;
      pages = p2, extra = x2, pageFlags = f2;
    } else if (FAILED(hr)) {
      return hr;
    }
  }
  if ((pageFlags & 0x04) && extra > 0) pages += DWORD(extra);
  if (pages == 0 && !(r->flags & FIOEDIT_SHOWPROJECTPAGE)) return S_FALSE;

  auto* e = new (std::nothrow) QKTEMPEDIT;
  if (!e) return E_OUTOFMEMORY;
  e->owner = r->owner;
  e->renderer = renderer;
  e->manager = manager;
  e->pageOptions = r->pageOptions;
  e->pageValue = r->pageValue;
  e->maxAudioChannels = r->maxAudioChannels;
  e->colorSpaceNames = r->colorSpaceNames;
  e->colorSpaceValues = r->colorSpaceValues;
  e->project = r->projectTemplate;
  e->fallback = r->defaultTemplate;
  if (r->flags & FIOEDIT_SHOWPROJECTPAGE) e->state |= kShowProject;
  if ((r->flags & FIOEDIT_SHOWPROJECTPAGE) && !(r->flags & FIOEDIT_PROJECTFIRST)) e->state |= kProjectLast;
  if (t_showInfoPage) e->state |= kShowInfo;
  Template* start = r->tmpl;
  // From here on the record belongs to the editor, and the request no longer refers to it. This
  // holds even if a later step fails, because FreeEditor then releases it.
  if (r->flags & FIOEDIT_OWNTEMPLATE) {
    e->own = r->tmpl;
    e->state |= kOwned;
    r->tmpl = nullptr;
    r->flags &= ~FIOEDIT_OWNTEMPLATE;
  }
  e->holder = new (std::nothrow) Holder(e);
  e->site = new (std::nothrow) Site;
  if (!e->holder || !e->site) {
    FreeEditor(e);
    return E_OUTOFMEMORY;
  }
  hr = QkFio_CreatePrivateTemplateCache(manager, renderer, &e->cache);
  if (FAILED(hr)) {
    FreeEditor(e);
    return hr;
  }
  if (r->privateTemplates) e->cache->SetPrivateTemplates(r->privateTemplates, TRUE);
  e->cache->BuildList(1);
  if (start) {
    std::u16string name;
    TemplateNameOf(start, &name);
    DWORD where = 0;
    INT merged = -1;
    // The starting template is looked up by name. If the list does not have it, a copy is put into
    // the cache as its current template and the list is built again, so that it has an index too.
    if (e->cache->FindTemplateByName(name.c_str(), FALSE, 0, QKTEMPLATEKIND_LAST, &where, &merged, nullptr, 0) &&
        merged >= 0) {
      e->index = merged;
    } else {
      e->cache->SetCurrentTemplate(start, QKTEMPLATE_SET_COPY);
      e->cache->BuildList(1);
      e->index = e->cache->GetCurrentTemplateIndex();
      if (e->index < 0) e->index = 0;
    }
  }
  e->initialIndex = e->index;
  // Page entries.
  int n = 0;
  auto add = [&](INT number, DWORD flags) {
    if (n >= int(sizeof e->pages / sizeof e->pages[0])) return;
    e->pages[n].number = number;
    e->pages[n].flags = flags;
    e->pages[n].index = n;
    ++n;
  };
  if ((e->state & kShowProject) && !(e->state & kProjectLast)) add(-1, 0x04);
  // Chooses the renderer's first page number. With 2 pages, 3 extra ones and bit 0x02 alone, the
  // pages are 3 and 4; with bit 0x04 the extra ones were added above, and the pages run from 0 to
  // 4.
  const INT first = ((pageFlags & 0x02) && !(pageFlags & 0x04) && extra > 0) ? extra : 0;
  const INT named = (pageFlags & 0x10) ? INT((pageFlags >> 17) & 0x0F) : -1;
  // Stopping at 12 entries leaves room in the 16 slots for the project and information pages.
  for (DWORD i = 0; i < pages && n < kMaxPages + 4; ++i)
    add(first + INT(i), INT(i) == named ? kPageFirst : 0);
  if (e->state & kProjectLast) add(-1, 0x04);
  if (e->state & kShowInfo) add(-1, kPageInfo);
  e->entryCount = n;

  const INT_PTR result = RunDialog(e);
  // Reported even if the user cancels, because the files have already been written.
  if (e->state & kSaved) r->flags |= FIOEDIT_SAVED;
  if (result == 1) {
    r->index = e->index;
    Template* t = CurrentTemplate(e);
    // An own record passes to the caller and is detached so that FreeEditor does not release it.
    // The default is returned as it is, without the ownership flag, since it belongs to the caller
    // already.
    if (e->own) {
      r->tmpl = e->own;
      r->flags |= FIOEDIT_OWNTEMPLATE;
      e->own = nullptr;
      e->state &= ~kOwned;
    } else if (t && t != e->fallback) {
      // A record of the cache: the caller gets a copy of its own.
      Template* copy = nullptr;
      if (SUCCEEDED(QkFio_CopyTemplate(&copy, t))) {
        r->tmpl = copy;
        r->flags |= FIOEDIT_OWNTEMPLATE;
      }
    } else {
      r->tmpl = t;
    }
    if (e->state & kChanged) r->flags |= FIOEDIT_UNSAVED;
  } else {
    // After a cancel no template is returned. One that the caller had handed over is released with
    // the editor, so the caller has to go by the index.
    r->flags &= ~FIOEDIT_OWNTEMPLATE;
    r->index = e->initialIndex;
    r->tmpl = nullptr;
  }
  // Taken out before FreeEditor deletes the cache, which would otherwise release its lists with
  // the caller's templates still in them.
  if (r->privateTemplates) e->cache->DropPrivateTemplates(nullptr, nullptr);
  FreeEditor(e);
  if (result == 1) return S_OK;
  if (result == 2) return S_FALSE;
  return QK_E_WINDOWCREATE;
}

QK_API HRESULT QkFioMgr_EditTemplate(IQkFileIOMgrForApp* manager, _FIOEDITTEMPLATE* r) {
  if (!r) return E_POINTER;
  if (!r->renderer) return S_FALSE;
  DWORD pages = 0;
  INT extra = 0;
  ULONGLONG flags = 0;
  HRESULT hr = r->renderer->GetPageCounts(&pages, &extra, &flags);
  // Failed counts are treated as no pages, so the project page alone can still be shown if the
  // caller asked for it; otherwise the error is returned.
  if (FAILED(hr)) pages = 0, extra = 0, flags = 0;
  INT total = INT(pages) + ((flags & 0x01) ? extra : 0);
  if (total < 1 && !(r->flags & FIOEDIT_SHOWPROJECTPAGE)) return hr;
  return QkTempEdit_Edit(r, manager);
}

// ---- the "Project" page -----------------------------------------------------------------------

namespace {

constexpr int kQualityId = 1222, k3dLabelId = 1224, k3dId = 1225, kSwapId = 1226, kCrossLabelId = 1227,
              kCrossId = 1228, kCrossValueId = 1229, kColorLabelId = 1230, kColorId = 1231;
// Byte offsets of the fields in the template record: a 2-byte quality word and two 4-byte values.
// The last one ends at byte 520, so the record must be at least that long.
constexpr size_t kQualityOffset = 22, kStereoOffset = 512, kColorOffset = 516;
const LPCWSTR kQualities[] = {u"Use Project Settings", u"Draft", u"Preview", u"Good", u"Best"};
// The position in this table is the mode number stored in the template, so entries must not be
// reordered.
const LPCWSTR kStereoModes[] = {u"Use Project Settings",
                                u"Side by side (half)",
                                u"Side by side (full)",
                                u"Top/bottom (half)",
                                u"Top/bottom (full)",
                                u"Anaglyphic (red/cyan)",
                                u"Anaglyphic (amber/blue)",
                                u"Anaglyphic (green/magenta)",
                                u"Line alternate",
                                u"Checkerboard",
                                u"Left only",
                                u"Right only",
                                u"Blend",
                                u"Difference"};
// The modes offered in the short list. Item 3 of the box stands for mode 5, so positions have to
// be translated in both directions.
const DWORD kShortModes[] = {0, 1, 2, 5, 8, 10, 11};

// Shared by Activate and GetPageInfo so that the reported size is that of the window really
// created.
_qkdlghdrcreate ProjectHeader() {
  _qkdlghdrcreate h = {};
  h.style = WS_CHILD | WS_VISIBLE | DS_SETFONT | DS_CONTROL | DS_CONTEXTHELP;
  h.cx = 190;
  h.cy = 190;
  h.title = u"Project";
  h.pointSize = 8;
  return h;
}

// Edits a private copy of the template. The controls write directly into its bytes and set dirty_,
// and Apply passes the record to the holder. The colour space names and values are borrowed and
// must outlive the page.
class ProjectPage final : public IQkFileIOPropertyPage {
 public:
  ProjectPage(LPCWSTR names, const DWORD* values, DWORD options) : names_(names), values_(values), options_(options) {}
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == qk_iid<IPropertyPage>() || iid == qk_iid<IQkFileIOPropertyPage>()) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --refs_;
    if (!n) {
      if (wnd_) DestroyWindow(wnd_);
      if (holder_) holder_->Release();
      if (site_) site_->Release();
      if (tmpl_) QkFio_ReleaseTemplate(tmpl_);
      if (project_) QkFio_ReleaseTemplate(project_);
      delete this;
    }
    return n;
  }
  STDMETHOD(SetPageSite)(IPropertyPageSite* site) override {
    if (!site) {
      if (site_) site_->Release();
      site_ = nullptr;
      return S_OK;
    }
    if (site_) return E_UNEXPECTED;
    site_ = site;
    site_->AddRef();
    return S_OK;
  }
  STDMETHOD(Activate)(HWND parent, LPCRECT rect, BOOL) override {
    if (!holder_ || wnd_) return E_UNEXPECTED;
    const _qkdlghdrcreate h0 = ProjectHeader();
    _qkdlghdrcreate h = h0;
    const void* kSt = reinterpret_cast<const void*>(0x82);
    const void* kBt = reinterpret_cast<const void*>(0x80);
    const void* kCb = reinterpret_cast<const void*>(0x85);
    struct Row {
      const void* cls;
      LPCWSTR text;
      WORD id;
      short x, y, cx, cy;
      DWORD style;
    } const rows[] = {
        {kSt, u"&Video rendering quality:", 0xFFFF, 5, 7, 110, 8, 0},
        {kCb, u"", kQualityId, 116, 5, 115, 94, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
        {kSt, u"Stereoscopic &3D mode:", k3dLabelId, 5, 24, 110, 8, 0},
        {kCb, u"", k3dId, 116, 22, 115, 79, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
        {kBt, u"Swap &Left/Right", kSwapId, 12, 40, 115, 10, BS_AUTOCHECKBOX | WS_TABSTOP},
        {kSt, u"Crosst&alk cancellation:", kCrossLabelId, 12, 54, 90, 8, 0},
        {TRACKBAR_CLASSW, u"", kCrossId, 116, 52, 100, 12, WS_TABSTOP},
        {kSt, u"", kCrossValueId, 122, 54, 19, 8, 0},
        {kSt, u"&Color space:", kColorLabelId, 5, 71, 110, 8, 0},
        {kCb, u"", kColorId, 116, 71, 115, 79, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
    };
    _qkdlgctrlcreate c[10] = {};
    for (size_t i = 0; i < 10; ++i) {
      c[i].cls = rows[i].cls;
      c[i].text = rows[i].text;
      c[i].id = rows[i].id;
      c[i].x = rows[i].x, c[i].y = rows[i].y, c[i].cx = rows[i].cx, c[i].cy = rows[i].cy;
      c[i].style = WS_CHILD | WS_VISIBLE | rows[i].style;
    }
    h.count = 10;
    // Registers the trackbar's window class; without it the dialog could not create that control.
    InitCommonControls();
    DLGTEMPLATE* tmpl = QkCreateDialogTemplate(nullptr, &h, c);
    if (!tmpl) return E_OUTOFMEMORY;
    wnd_ = CreateDialogIndirectParamW(nullptr, tmpl, parent, Proc, reinterpret_cast<LPARAM>(this));
    GlobalFree(tmpl);
    if (!wnd_) return QK_E_WINDOWCREATE;
    // Reads the template again, so changes made on other pages since the last visit show up.
    RefreshFromHolder();
    if (rect) Move(rect);
    ShowWindow(wnd_, SW_SHOW);
    return S_OK;
  }
  STDMETHOD(Deactivate)() override {
    if (wnd_) DestroyWindow(wnd_);
    wnd_ = nullptr;
    return S_OK;
  }
  STDMETHOD(GetPageInfo)(PROPPAGEINFO* info) override {
    if (!info) return E_POINTER;
    std::memset(info, 0, sizeof *info);
    info->cb = sizeof *info;
    static const char16_t kTitle[] = u"Project";
    info->pszTitle = static_cast<LPOLESTR>(CoTaskMemAlloc(sizeof kTitle));
    if (!info->pszTitle) return E_OUTOFMEMORY;
    std::memcpy(info->pszTitle, kTitle, sizeof kTitle);
    const _qkdlghdrcreate h = ProjectHeader();
    QkGetDialogSize(nullptr, &h, &info->size);
    return S_OK;
  }
  STDMETHOD(SetObjects)(ULONG count, IUnknown** objects) override {
    if (count == 0) {
      if (holder_) holder_->Release();
      holder_ = nullptr;
      return S_OK;
    }
    if (count != 1) return E_UNEXPECTED;
    if (!objects || !objects[0]) return E_POINTER;
    IQkFileIOTemplateEditHolder* h = nullptr;
    const HRESULT hr = objects[0]->QueryInterface(qk_iid<IQkFileIOTemplateEditHolder>(), reinterpret_cast<void**>(&h));
    if (FAILED(hr)) return hr;
    if (holder_) holder_->Release();
    holder_ = h;
    return RefreshFromHolder();
  }
  STDMETHOD(Show)(UINT cmd) override {
    if (cmd != SW_HIDE && cmd != SW_SHOWNORMAL && cmd != SW_SHOW) return E_INVALIDARG;
    if (wnd_) ShowWindow(wnd_, int(cmd));
    return S_OK;
  }
  STDMETHOD(Move)(LPCRECT r) override {
    if (!r) return E_POINTER;
    if (wnd_) MoveWindow(wnd_, r->left, r->top, r->right - r->left, r->bottom - r->top, TRUE);
    return S_OK;
  }
  STDMETHOD(IsPageDirty)() override { return dirty_ ? S_OK : S_FALSE; }
  STDMETHOD(Apply)() override {
    if (!dirty_) return S_FALSE;
    if (!holder_ || !tmpl_) return E_UNEXPECTED;
    const HRESULT hr = holder_->SetTemplate(tmpl_);
    // Still dirty after a failure, so the next Apply tries again.
    if (SUCCEEDED(hr)) dirty_ = false;
    return hr;
  }
  STDMETHOD(Help)(LPCOLESTR) override { return (HRESULT)0x8004E046u; }  // the suite's help file is not here
  STDMETHOD(TranslateAccelerator)(MSG*) override { return E_NOTIMPL; }
  STDMETHOD(SetProjectTemplate)(const Template* project, const ULONG_PTR*) override {
    if (project_) QkFio_ReleaseTemplate(project_);
    project_ = nullptr;
    // The page keeps its own copy and releases it when it is replaced or the page goes away.
    return project ? QkFio_CopyTemplate(&project_, project) : S_OK;
  }
  STDMETHOD(RefreshFromHolder)() override {
    if (!holder_) return E_UNEXPECTED;
    Template* t = nullptr;
    const HRESULT hr = holder_->GetTemplate(&t);
    if (FAILED(hr)) return hr;
    // The old record is released only once a new one has arrived, so a failing holder leaves the
    // page's record and its unsaved edits intact.
    if (tmpl_) QkFio_ReleaseTemplate(tmpl_);
    tmpl_ = t;
    dirty_ = false;
    if (wnd_) Show3dAndOthers();
    return S_OK;
  }

 private:
  // Needs a loaded template; Command and the scroll handler check for it first.
  BYTE* FieldAt(size_t offset) { return reinterpret_cast<BYTE*>(tmpl_) + offset; }
  // Bits 0 to 7 hold the mode, 8 to 16 the crosstalk position and 17 the left/right swap. 0x23201
  // is mode 1, position 50, swapped. The value is copied with memcpy, so the field needs no
  // alignment.
  DWORD Stereo() {
    DWORD v;
    std::memcpy(&v, FieldAt(kStereoOffset), 4);
    return v;
  }
  void Show3dAndOthers() {
    WORD q;
    std::memcpy(&q, FieldAt(kQualityOffset), 2);
    // The quality takes the low three bits of its word; the rest is left out here and kept on
    // writing.
    SendDlgItemMessageW(wnd_, kQualityId, CB_SETCURSEL, WPARAM(q & 7), 0);
    const DWORD st = Stereo(), mode = st & 0xFF;
    LRESULT item = LRESULT(mode);
    if (options_ & FIOEDIT_PO_SHORT3D) {
      // A mode that the short list lacks is shown as its first item.
      item = 0;
      for (size_t i = 0; i < sizeof kShortModes / sizeof kShortModes[0]; ++i)
        if (kShortModes[i] == mode) item = LRESULT(i);
    }
    SendDlgItemMessageW(wnd_, k3dId, CB_SETCURSEL, WPARAM(item), 0);
    CheckDlgButton(wnd_, kSwapId, (st >> 17) & 1 ? BST_CHECKED : BST_UNCHECKED);
    SendDlgItemMessageW(wnd_, kCrossId, TBM_SETPOS, TRUE, LPARAM((st >> 8) & 0x1FF));
    ShowCrosstalk((st >> 8) & 0x1FF);
    DWORD cs;
    std::memcpy(&cs, FieldAt(kColorOffset), 4);
    const LRESULT n = SendDlgItemMessageW(wnd_, kColorId, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i)
      if (DWORD(SendDlgItemMessageW(wnd_, kColorId, CB_GETITEMDATA, WPARAM(i), 0)) == cs)
        SendDlgItemMessageW(wnd_, kColorId, CB_SETCURSEL, WPARAM(i), 0);
    Enables(mode);
  }
  void ShowCrosstalk(DWORD pos) {
    char text[32];
    // The position counts thousandths, so 50 is shown as 0.050.
    snprintf(text, sizeof text, "%.3f", double(pos) / 1000.0);
    WCHAR w[32] = {};
    for (int i = 0; text[i] && i < 31; ++i) w[i] = char16_t(text[i]);
    SetDlgItemTextW(wnd_, kCrossValueId, w);
  }
  // Mode 14 is not in the list, so the mode box is locked when a template has it. Swap and
  // crosstalk apply to modes 1 to 9, from side by side to checkerboard.
  void Enables(DWORD mode) {
    EnableWindow(GetDlgItem(wnd_, k3dId), mode != 14);
    EnableWindow(GetDlgItem(wnd_, k3dLabelId), mode != 14);
    for (int id : {kSwapId, kCrossLabelId, kCrossId, kCrossValueId})
      EnableWindow(GetDlgItem(wnd_, id), mode >= 1 && mode <= 9);
  }
  // Reads the three 3D controls back into the record.
  void Read3d() {
    LRESULT item = SendDlgItemMessageW(wnd_, k3dId, CB_GETCURSEL, 0, 0);
    if (item < 0) item = 0;
    DWORD mode = DWORD(item);
    if (options_ & FIOEDIT_PO_SHORT3D) mode = size_t(item) < sizeof kShortModes / sizeof kShortModes[0] ? kShortModes[item] : 0;
    DWORD pos = DWORD(SendDlgItemMessageW(wnd_, kCrossId, TBM_GETPOS, 0, 0)) & 0x1FF;
    const DWORD swap = IsDlgButtonChecked(wnd_, kSwapId) == BST_CHECKED ? 1u : 0u;
    // Clears the 18 bits that the three controls cover and keeps the upper ones as they were.
    DWORD st = Stereo() & ~0x3FFFFu;
    st |= (mode & 0xFF) | (pos << 8) | (swap << 17);
    std::memcpy(FieldAt(kStereoOffset), &st, 4);
    ShowCrosstalk(pos);
    Enables(mode);
    dirty_ = true;
  }
  void Init() {
    for (LPCWSTR q : kQualities) SendDlgItemMessageW(wnd_, kQualityId, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(q));
    if (options_ & FIOEDIT_PO_SHORT3D) {
      for (DWORD m : kShortModes)
        SendDlgItemMessageW(wnd_, k3dId, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kStereoModes[m]));
    } else {
      for (LPCWSTR m : kStereoModes) SendDlgItemMessageW(wnd_, k3dId, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(m));
    }
    SendDlgItemMessageW(wnd_, kCrossId, TBM_SETRANGE, FALSE, MAKELONG(0, 100));
    // These loops depend on the control ids being consecutive. Without stereo support all the 3D
    // controls are hidden; in the short form just the crosstalk label, slider and value are.
    if (!(options_ & FIOEDIT_PO_STEREO3D))
      for (int id = k3dLabelId; id <= kCrossValueId; ++id) ShowWindow(GetDlgItem(wnd_, id), SW_HIDE);
    else if (options_ & FIOEDIT_PO_SHORT3D)
      for (int id = kCrossLabelId; id <= kCrossValueId; ++id) ShowWindow(GetDlgItem(wnd_, id), SW_HIDE);
    if ((options_ & FIOEDIT_PO_COLORSPACE) && names_) {
      int i = 0;
      // The names stand one after another, each with its terminator, and an empty name ends the
      // run. The values are a parallel array, and each item carries its value, so the rest of the
      // page need not know the order.
      for (LPCWSTR n = names_; *n; n += std::char_traits<char16_t>::length(n) + 1, ++i) {
        const LRESULT item = SendDlgItemMessageW(wnd_, kColorId, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(n));
        SendDlgItemMessageW(wnd_, kColorId, CB_SETITEMDATA, WPARAM(item), LPARAM(values_ ? values_[i] : 0));
      }
    } else {
      ShowWindow(GetDlgItem(wnd_, kColorLabelId), SW_HIDE);
      ShowWindow(GetDlgItem(wnd_, kColorId), SW_HIDE);
    }
  }
  void Command(int id, int code) {
    if (!tmpl_) return;
    if (id == kQualityId && code == CBN_SELCHANGE) {
      const LRESULT item = SendDlgItemMessageW(wnd_, kQualityId, CB_GETCURSEL, 0, 0);
      if (item < 0 || item > 4) return;
      WORD q;
      std::memcpy(&q, FieldAt(kQualityOffset), 2);
      // Replaces the low three bits only: 0x0012 with item 4 becomes 0x0014.
      q = WORD((q & ~7u) | DWORD(item));
      std::memcpy(FieldAt(kQualityOffset), &q, 2);
      dirty_ = true;
    } else if ((id == k3dId && code == CBN_SELCHANGE) || (id == kSwapId && code == BN_CLICKED)) {
      Read3d();
    } else if (id == kColorId && code == CBN_SELCHANGE) {
      const LRESULT item = SendDlgItemMessageW(wnd_, kColorId, CB_GETCURSEL, 0, 0);
      if (item < 0) return;
      const DWORD v = DWORD(SendDlgItemMessageW(wnd_, kColorId, CB_GETITEMDATA, WPARAM(item), 0));
      std::memcpy(FieldAt(kColorOffset), &v, 4);
      dirty_ = true;
    }
  }
  static INT_PTR CALLBACK Proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<ProjectPage*>(GetWindowLongPtrW(dlg, DWLP_USER));
    switch (msg) {
      case WM_INITDIALOG:
        SetWindowLongPtrW(dlg, DWLP_USER, lParam);
        self = reinterpret_cast<ProjectPage*>(lParam);
        // Set here because Init sends messages to the controls through wnd_ while the dialog is
        // still being created and its handle has not yet been returned to Activate.
        self->wnd_ = dlg;
        self->Init();
        return TRUE;
      case WM_COMMAND:
        if (self) self->Command(LOWORD(wParam), HIWORD(wParam));
        return TRUE;
      case WM_HSCROLL:
        // For a trackbar lParam is the control's window, which tells its messages from those of
        // other scroll bars.
        if (self && self->tmpl_ && reinterpret_cast<HWND>(lParam) == GetDlgItem(dlg, kCrossId)) self->Read3d();
        return TRUE;
    }
    return FALSE;
  }
  LPCWSTR names_;
  const DWORD* values_;
  DWORD options_;
  ULONG refs_ = 1;
  IPropertyPageSite* site_ = nullptr;
  IQkFileIOTemplateEditHolder* holder_ = nullptr;
  HWND wnd_ = nullptr;
  Template* tmpl_ = nullptr;
  Template* project_ = nullptr;
  bool dirty_ = false;
};

}  // namespace

IQkFileIOPropertyPage* QkTempEdit_CreateProjectPage(LPCWSTR colorSpaceNames, const DWORD* colorSpaceValues,
                                                   DWORD pageOptions) {
  return new (std::nothrow) ProjectPage(colorSpaceNames, colorSpaceValues, pageOptions);
}

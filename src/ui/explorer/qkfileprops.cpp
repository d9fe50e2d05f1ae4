// The file properties sheet and its General page, with the kernel's dialog pool that holds the
// page's template in the kernel's five dialog languages.
#include "ui/explorer/qkfileprops.h"

#include <cstring>
#include <vector>

#include "base/qkdlgtemplate.h"
#include "base/qklang.h"
#include "base/qkwndutil.h"
#include "platform/qkwin.h"
#include "ui/explorer/qkmediareport.h"

namespace {

// QkCallFilePropGeneral_DlgProc copies this many bytes from the host's record, since a dialog
// message carries no size; QkFileProperties uses its caller's count instead.
constexpr DWORD kStateInfoBytes = offsetof(tPQKFILEPROPINFO, dwPageId) + sizeof(DWORD);  // 52: the fields

// The state of one sheet (or of one hosted page).
struct FilePropState {
  tPQKFILEPROPINFO info;
  HWND owner;
  INT_PTR result;
  BOOL changed;
  // Set while InitPage fills the report, so that the EN_CHANGE this raises is not taken for a
  // user's edit.
  BOOL building;
  // Decides who frees the state: PageProc at WM_NCDESTROY when set, otherwise QkFileProperties
  // after the sheet closes.
  BOOL hosted;
  BOOL centreOnce;
  DWORD lastPage;
  int reportId;
  WCHAR caption[128];
  PROPSHEETHEADERW header;
  HPROPSHEETPAGE pages[1];
};

DWORD g_lastPage = 0;  // the last page shown in this process

// ---- the kernel's dialog pool ------------------------------------------------------------------------
class Bytes {
 public:
  std::vector<BYTE> b;
  // Low byte first, so 0x1234 is stored as 34 12; U32 builds on this and writes its low word
  // first.
  void U16(unsigned v) { b.insert(b.end(), {BYTE(v), BYTE(v >> 8)}); }
  void U32(DWORD v) { U16(v & 0xFFFF), U16(v >> 16); }
  void Text(const char16_t* s) {
    for (; *s; ++s) U16(*s);
    U16(0);
  }
  // Pads relative to the start of this buffer. A template's own alignment therefore survives in
  // the pool only because entry() places its data at a multiple of 4.
  void Align() {
    while (b.size() % 4) b.push_back(0);
  }
};

struct PageTexts {
  WORD lang;
  const char16_t* caption;
  const char16_t* label;
  WORD points;
  const char16_t* face;
};

// The General page (dialog 100): 350 x 200 dialog units, a label and the read-only report.
std::vector<BYTE> GeneralTemplate(const PageTexts& t) {
  Bytes d;
  d.U32(0x80C800C8u);  // popup, caption, system menu, modal frame, font
  d.U32(0);
  // The item count; it must equal the number of item() calls below.
  d.U16(2);
  d.U16(0), d.U16(0), d.U16(350), d.U16(200);
  // Two zero words: no menu and the default dialog class.
  d.U16(0), d.U16(0);
  d.Text(t.caption);
  // The font bit in the style makes the reader expect a point size and a face name right after the
  // caption.
  d.U16(t.points);
  d.Text(t.face);
  auto item = [&](DWORD style, short x, short y, short cx, short cy, WORD id, WORD atom, const char16_t* text) {
    // Windows expects each item of a template to start on a 4-byte boundary, and the texts before
    // it vary in length with the language.
    d.Align();
    d.U32(style);
    d.U32(0);
    d.U16(WORD(x)), d.U16(WORD(y)), d.U16(WORD(cx)), d.U16(WORD(cy));
    d.U16(id);
    // 0xFFFF announces a predefined class by number instead of a class name: 0x82 is a static,
    // 0x81 an edit.
    d.U16(0xFFFF), d.U16(atom);
    d.Text(text);
    d.U16(0);
  };
  item(0x50020000u, 6, 6, 78, 8, 0xFFFF, 0x82, t.label);
  // A bordered multiline edit, read-only, with both scroll bars. It ends at 6 + 338 = 344 of 350
  // units across and at 16 + 179 = 195 of 200 down.
  item(0x50B008C4u, 6, 16, 338, 179, QKFILEPROP_REPORT_ID, 0x81, u"");
  return d.b;
}

// A compiled resource image (.RES layout) with the page in each language.
const _QKRESPOOL* KernelDialogPool() {
  // Built once on first use and never freed, because the pool below keeps a pointer into its
  // bytes.
  static const std::vector<BYTE>* image = [] {
    static const PageTexts kPages[] = {
        {0x409, u"General", u"&File properties:", 8, u"MS Shell Dlg"},
        {0x407, u"Allgemein", u"&Dateieigenschaften:", 8, u"MS Shell Dlg"},
        {0x40A, u"General", u"&Propiedades del archivo:", 8, u"MS Shell Dlg"},
        {0x40C, u"G\u00e9n\u00e9ral", u"&Propri\u00e9t\u00e9s du fichier :", 8, u"MS Shell Dlg"},
        {0x411, u"\u5168\u822c", u"\u30d5\u30a1\u30a4\u30eb\u306e\u30d7\u30ed\u30d1\u30c6\u30a3(&F):", 9, u"MS UI Gothic"},
    };
    Bytes r;
    auto entry = [&](WORD type, WORD name, WORD lang, const std::vector<BYTE>& data) {
      r.Align();
      r.U32(DWORD(data.size()));
      // The header's own size: two sizes (8), type and name as ordinals (8), then version, flags,
      // language and two more fields (16). Changing a field means changing this number.
      r.U32(32);
      r.U16(0xFFFF), r.U16(type), r.U16(0xFFFF), r.U16(name);
      r.U32(0), r.U16(0x1030), r.U16(lang), r.U32(0), r.U32(0);
      r.b.insert(r.b.end(), data.begin(), data.end());
    };
    // A 32-bit .RES image begins with an empty entry; the dialogs (type 5) follow it.
    entry(0, 0, 0, {});
    for (const PageTexts& p : kPages) entry(5, QKFILEPROP_DLG_GENERAL, p.lang, GeneralTemplate(p));
    r.Align();
    return new std::vector<BYTE>(std::move(r.b));
  }();
  static const _QKRESPOOL pool = {0, DWORD(image->size()), image->data()};
  return &pool;
}

// ---- the page --------------------------------------------------------------------------------------
void InitPage(HWND page, FilePropState* s) {
  SetWindowLongPtrW(page, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
  HWND sheet = GetParent(page);
  if (s->centreOnce && sheet) {
    QkWndCenter(sheet, GetWindow(sheet, GW_OWNER), POINT{0, 0}, 0x8001);
    s->centreOnce = FALSE;
  }
  s->building = TRUE;
  const bool debug = GetAsyncKeyState(VK_SHIFT) < 0;
  if (HWND edit = GetDlgItem(page, s->reportId)) qk::mediareport::Build(edit, s->info, debug);
  if (!s->hosted && sheet) {
    HWND cancel = GetDlgItem(sheet, IDCANCEL);
    HWND ok = GetDlgItem(sheet, IDOK);
    // Tests the style bit because IsWindowVisible also requires visible parents and would be false
    // here.
    if (cancel && (GetWindowLongW(cancel, GWL_STYLE) & WS_VISIBLE)) {  // the sheet itself is not shown yet
      RECT rc;
      GetWindowRect(cancel, &rc);
      // Screen to sheet coordinates, as SetWindowPos places a child relative to its parent; OK
      // then takes Cancel's place.
      MapWindowPoints(nullptr, sheet, reinterpret_cast<POINT*>(&rc), 2);
      ShowWindow(cancel, SW_HIDE);
      if (ok) SetWindowPos(ok, nullptr, rc.left, rc.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    SetWindowLongW(sheet, GWL_EXSTYLE, GetWindowLongW(sheet, GWL_EXSTYLE) & ~LONG(WS_EX_CONTEXTHELP));
  }
  s->building = FALSE;
}

INT_PTR CALLBACK PageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null until InitPage has stored the state, so messages that arrive earlier must pass the checks
  // on s below.
  auto* s = reinterpret_cast<FilePropState*>(GetWindowLongPtrW(page, GWLP_USERDATA));
  switch (message) {
    case WM_INITDIALOG: {
      const auto* psp = reinterpret_cast<const PROPSHEETPAGEW*>(lParam);
      if (!psp || !psp->lParam) return TRUE;
      InitPage(page, reinterpret_cast<FilePropState*>(psp->lParam));
      return TRUE;
    }
    case WM_NOTIFY: {
      const auto* n = reinterpret_cast<const NMHDR*>(lParam);
      if (!s || !n) return FALSE;
      if (n->code == PSN_SETACTIVE) {
        s->lastPage = s->info.dwPageId;
        return FALSE;
      }
      if (n->code == PSN_APPLY) {
        // A dialog procedure's return value only says that the message was handled; the answer to
        // the notification travels in DWLP_MSGRESULT.
        SetWindowLongPtrW(page, DWLP_MSGRESULT, PSNRET_NOERROR);
        return TRUE;
      }
      if (n->code == PSN_RESET) s->changed = FALSE;
      return FALSE;
    }
    case WM_COMMAND:
      if (s && HIWORD(wParam) == EN_CHANGE && !s->building) {
        SendMessageW(GetParent(page), PSM_CHANGED, reinterpret_cast<WPARAM>(page), 0);
        s->changed = TRUE;
      }
      return FALSE;
    case WM_NCDESTROY:
      // A hosted page owns the state it made from the host's record.
      if (s && s->hosted) {
        // Cleared before the delete so that no later message finds a dangling pointer.
        SetWindowLongPtrW(page, GWLP_USERDATA, 0);
        delete s;
      }
      return FALSE;
  }
  return FALSE;
}

// The state starts zeroed, so a shorter record leaves the remaining fields 0, and a longer one is
// cut at QKFILEPROP_INFO_SIZE. Pointers inside the record are copied as they are and still belong
// to the caller.
FilePropState* NewState(const void* info, DWORD bytes) {
  auto* s = new FilePropState();
  if (info) std::memcpy(&s->info, info, bytes < QKFILEPROP_INFO_SIZE ? bytes : QKFILEPROP_INFO_SIZE);
  s->centreOnce = TRUE;
  s->lastPage = g_lastPage;
  s->reportId = QKFILEPROP_REPORT_ID;
  return s;
}

}  // namespace

QK_API int QkFileProperties(HWND owner, const tPQKFILEPROPINFO* info, DWORD cbInfo) {
  if (!info) return 0;
  FilePropState* s = NewState(info, cbInfo);
  s->owner = owner;
  if (s->info.pszCaption) {
    int i = 0;
    for (; i < 127 && s->info.pszCaption[i]; ++i) s->caption[i] = s->info.pszCaption[i];
    s->caption[i] = 0;
  }
  // No page bits means the General page; bits for other pages alone give 0, and no sheet opens.
  const DWORD pages = s->info.dwPages ? (s->info.dwPages & QKFILEPROP_PAGE_GENERAL) : QKFILEPROP_PAGE_GENERAL;
  UINT count = 0;
  // Declared out here because the page refers to this memory instead of copying it; it must
  // outlive PropertySheetW.
  std::vector<BYTE> tmpl;
  if (pages & QKFILEPROP_PAGE_GENERAL) {
    UINT size = 0;
    const void* found = QkFindDialogTemplateInResPool(KernelDialogPool(), &size,
                                                      MAKEINTRESOURCEW(QKFILEPROP_DLG_GENERAL), 0);
    if (found && size) {
      tmpl.assign(static_cast<const BYTE*>(found), static_cast<const BYTE*>(found) + size);
      tmpl.resize(size + 128, 0);  // room for the pool's bitmap statics, as every pool template has
      PROPSHEETPAGEW p = {};
      p.dwSize = sizeof p;
      p.dwFlags = PSP_DLGINDIRECT;
      p.hInstance = QkLang_InstFromLang(qk::KernelLang());
      p.pResource = reinterpret_cast<LPCDLGTEMPLATEW>(tmpl.data());
      p.pfnDlgProc = PageProc;
      p.lParam = reinterpret_cast<LPARAM>(s);
      if ((s->pages[count] = CreatePropertySheetPageW(&p)) != nullptr) ++count;
    }
  }
  // Without a page nothing is shown (a kind other than 1 has nothing to show either).
  if (count) {
    PROPSHEETHEADERW& h = s->header;
    h.dwSize = sizeof h;
    h.dwFlags = PSH_NOAPPLYNOW;
    h.hwndParent = owner;
    h.hInstance = QkLang_InstFromLang(qk::KernelLang());
    h.pszCaption = s->caption;
    h.nPages = count;
    h.nStartPage = 0;  // the General page is the only one, so it is also the last one shown
    h.phpage = s->pages;
    // Modal: it returns once the sheet is closed, so the last page can be read and the state
    // deleted afterwards.
    s->result = PropertySheetW(&h);
    g_lastPage = s->lastPage;
  }
  delete s;
  return 0;
}

// For a host that puts the page in its own sheet. Here the page's lParam is the host's info
// record, not a FilePropState, so WM_INITDIALOG must be handled before PageProc would cast it; a
// missing record gives a zeroed one.
QK_API INT_PTR CALLBACK QkCallFilePropGeneral_DlgProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    const auto* psp = reinterpret_cast<const PROPSHEETPAGEW*>(lParam);
    FilePropState* s = NewState(psp ? reinterpret_cast<const void*>(psp->lParam) : nullptr, kStateInfoBytes);
    s->hosted = TRUE;
    InitPage(page, s);
    return TRUE;
  }
  return PageProc(page, message, wParam, lParam);
}

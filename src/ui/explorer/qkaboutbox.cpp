// The about box: its pages (templates in the library's about pool), their procedures, the
// system-information report and the credits text.
#include "ui/explorer/qkaboutbox.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/qkcpu.h"
#include "base/qkdlgtemplate.h"
#include "base/qkformat.h"
#include "base/qkhelp.h"
#include "base/qklang.h"
#include "base/qkosinfo.h"
#include "base/qkstaticdefs.h"
#include "base/qkstrings.h"
#include "base/qktextset.h"
#include "base/qkwndutil.h"
#include "platform/qkwin.h"
#include "qkkernel_strings.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// Style of the four multi-purpose text boxes: the computer report, component list, device list and
// credits.
constexpr DWORD kAboutEditStyle = 0x50B109C4u;
constexpr DWORD kAboutLinkStyle = 0x50020060u;
// Font number given to QkGetUIFont for both links, the one on the general page and the one on the
// credits page, so that they look alike.
constexpr int kAboutLinkFont = 100;

// Selects what FillPage does when a page is created, and which paint, activation and link handling
// AboutPageProc applies. Several templates share one kind, so code that depends on the exact
// layout tests tmpl instead.
enum class AboutKind { General, Computer, Plain, Notice, Skin, Components, Devices, Patents, Credits };

// One row per possible page. The bit is tested against the host's page mask, while tmpl names the
// template in the pool and also serves as the page's identity when the last page is remembered.
// Captions are not unique, so they cannot take that role.
struct AboutPageDef {
  DWORD bit;
  WORD tmpl;
  const char16_t* caption;
  AboutKind kind;
  // Page size in dialog units, written unchanged into the template header.
  short cx, cy;
};

// In the order the pages appear.
constexpr AboutPageDef kAboutPages[] = {
    {QKABOUT_PAGE_GENERAL, 101, u"General", AboutKind::General, 340, 174},
    {QKABOUT_PAGE_GENERAL2, 107, u"General", AboutKind::General, 310, 185},
    {QKABOUT_PAGE_COMPUTER, 102, u"Computer", AboutKind::Computer, 340, 165},
    {QKABOUT_PAGE_PERFORMANCE, 103, u"Performance", AboutKind::Plain, 285, 165},
    {QKABOUT_PAGE_DOLBY, 113, u"Dolby Digital", AboutKind::Notice, 310, 175},
    {QKABOUT_PAGE_CDDB, 114, u"CDDB", AboutKind::Notice, 340, 165},
    {QKABOUT_PAGE_RIOPORT, 105, u"RioPort", AboutKind::Notice, 340, 165},
    {QKABOUT_PAGE_COPYRIGHTS, 108, u"Copyrights", AboutKind::Notice, 340, 165},
    {QKABOUT_PAGE_SKIN, 106, u"Skin", AboutKind::Skin, 340, 165},
    {QKABOUT_PAGE_COMPONENTS, 109, u"Components", AboutKind::Components, 340, 165},
    {QKABOUT_PAGE_DEVICES, 110, u"Multimedia Devices", AboutKind::Devices, 340, 165},
    {QKABOUT_PAGE_PATENTS, 104, u"Copyrights and Patents", AboutKind::Patents, 340, 165},
    {QKABOUT_PAGE_CREDITS, 112, u"Copyrights", AboutKind::Credits, 340, 165},
    {QKABOUT_PAGE_DOLBYCONSUMER, 115, u"Dolby Digital", AboutKind::Notice, 310, 175},
};

// The state of one about box: the host's record (copied) and what the pages share.
struct AboutState {
  // The copy is shallow: strings, the logo and the device object still belong to the host and must
  // stay valid until the box closes.
  tQKABOUTBOXINFO info;
  HWND parent;
  BOOL changed;
  // Set while FillPage runs, so that change notifications raised by filling the edits are not
  // taken for edits by the user.
  BOOL initialising;
  // TRUE until the first page has positioned the sheet. Later pages must leave the sheet where the
  // user may have dragged it.
  BOOL centreOnce;
  // Template id of the page activated last in this box; 0 until a page has been activated.
  DWORD lastPage;
};

// What a page's lParam carries.
struct AboutPageParam {
  // Every page of a box points to the same state, which must outlive the property sheet; def
  // points into the constant page table.
  AboutState* state;
  const AboutPageDef* def;
};

// Zero matches no template, so the first box in a process opens on its first page unless the host
// asks for another.
DWORD g_aboutLastPage = 0;  // template id of the page activated last in this process

// ---- the about pool ---------------------------------------------------------------------------------
class AboutBytes {
 public:
  // The growing image. Offsets in it are what Align works on, so data that needs alignment has to
  // start at a multiple of four here and also wherever the bytes are copied to.
  std::vector<BYTE> b;
  // Low byte first, as Windows resources store numbers; bits above the low 16 are dropped. U32
  // builds on this, so 0x80C800C8 becomes the bytes C8 00 C8 80.
  void U16(unsigned v) { b.insert(b.end(), {BYTE(v), BYTE(v >> 8)}); }
  void U32(DWORD v) { U16(v & 0xFFFF), U16(v >> 16); }
  // Writes UTF-16 units and a terminating zero. An empty string still takes two bytes, which is
  // how a template states an empty title.
  void Text(const char16_t* s) {
    for (; *s; ++s) U16(*s);
    U16(0);
  }
  // Pads with zero bytes to the next multiple of four: a size of 30 grows to 32, and a size of 32
  // stays.
  void Align() {
    while (b.size() % 4) b.push_back(0);
  }
};

// One control of a page before it is serialised. Positions and sizes are in dialog units, and text
// is the initial caption, left empty where the page's setup supplies it later.
struct AboutCtl {
  DWORD style;
  short x, y, cx, cy;
  WORD id;
  WORD atom;  // 0x81 edit, 0x82 static
  const char16_t* text;
};

constexpr DWORD kAboutStatic = 0x50020000u;
// For labels that no code looks up. Controls that are filled, hidden or moved later need an id of
// their own.
constexpr WORD kAboutNoId = 0xFFFF;

// Returns the controls of a page in creation order, which is also their tab and stacking order.
// The ids used here are the contract with FillPage and its helpers: a control dropped here makes
// their GetDlgItem calls return null.
std::vector<AboutCtl> AboutControls(const AboutPageDef& p) {
  switch (p.tmpl) {
    case 101:
    case 107: {
      // Template 107 keeps its upper part for the banner, so its text block starts at 60 instead
      // of 7. The link then begins at 60 + 106 = 166 and ends at 176, inside the page height of
      // 185; in template 101 it begins at 113.
      const short top = p.tmpl == 107 ? 60 : 7;
      std::vector<AboutCtl> c = {
          {0x5002000Eu, 7, 7, 60, 50, QKABOUT_ID_LOGO, 0x82, u""},
          {kAboutStatic, 75, short(top), 258, 10, QKABOUT_ID_APPNAME, 0x82, u""},
          {kAboutStatic, 75, short(top + 12), 258, 10, QKABOUT_ID_VERSION, 0x82, u""},
          {kAboutStatic, 75, short(top + 24), 258, 10, QKABOUT_ID_COPYRIGHT, 0x82, u""},
          {kAboutStatic, 75, short(top + 36), 258, 10, QKABOUT_ID_COPYRIGHT2, 0x82, u""},
          {kAboutStatic, 75, short(top + 50), 258, 20, QKABOUT_ID_COMMENTS, 0x82, u""},
          {kAboutStatic, 7, short(top + 74), 326, 30, QKABOUT_ID_LEGAL, 0x82, u""},
          {kAboutStatic, 7, short(top + 106), 200, 10, QKABOUT_ID_LINK, 0x82, u""},
      };
      // The banner is a placeholder that reserves an area: InitGeneral hides it and PaintLogo
      // takes its rectangle to place the logo.
      if (p.tmpl == 107) c.push_back({0x5002000Eu, 0, 0, 310, 52, QKABOUT_ID_BANNER, 0x82, u""});
      return c;
    }
    case 102:
      return {{kAboutStatic, 7, 7, 200, 8, kAboutNoId, 0x82, u"&Computer properties:"},
              {kAboutEditStyle, 7, 18, 326, 140, QKABOUT_ID_REPORT, 0x81, u""}};
    // This page has no controls, and its AboutKind::Plain setup adds none.
    case 103: return {};
    case 106:
      return {{kAboutStatic, 7, 7, 50, 10, kAboutNoId, 0x82, u"Title:"},
              {kAboutStatic, 60, 7, 273, 10, QKABOUT_ID_SKINTITLE, 0x82, u""},
              {kAboutStatic, 7, 20, 50, 10, kAboutNoId, 0x82, u"Author:"},
              {kAboutStatic, 60, 20, 273, 10, QKABOUT_ID_SKINTITLE + 1, 0x82, u""},
              {kAboutStatic, 7, 33, 50, 10, kAboutNoId, 0x82, u"Copyright:"},
              {kAboutStatic, 60, 33, 273, 10, QKABOUT_ID_SKINTITLE + 2, 0x82, u""},
              {kAboutStatic, 7, 46, 50, 10, kAboutNoId, 0x82, u"About:"},
              {kAboutStatic, 60, 46, 273, 110, QKABOUT_ID_SKINTITLE + 3, 0x82, u""}};
    case 109:
      return {{kAboutStatic, 7, 7, 200, 8, kAboutNoId, 0x82, u"&Component information:"},
              {kAboutEditStyle, 7, 18, 326, 140, QKABOUT_ID_COMPONENTS, 0x81, u""}};
    case 110:
      return {{kAboutStatic, 7, 7, 200, 8, kAboutNoId, 0x82, u"&Multimedia devices info:"},
              {kAboutEditStyle, 7, 18, 326, 140, QKABOUT_ID_DEVICES, 0x81, u""}};
    case 104:
      // The notice with id QKABOUT_ID_NOTICE1 + i belongs to bit i of creditFlags. FillPage hides
      // it when that bit is clear, so reordering these entries would show the wrong notices.
      return {{kAboutStatic, 7, 7, 326, 40, QKABOUT_ID_NOTICE1, 0x82,
               u"Portions of this product use technology of Microsoft Corporation, used under license."},
              {kAboutStatic, 7, 52, 326, 40, QKABOUT_ID_NOTICE1 + 1, 0x82,
               u"Portions of this product use technology of RealNetworks, Inc., used under license."},
              {kAboutStatic, 7, 97, 326, 40, QKABOUT_ID_NOTICE1 + 2, 0x82,
               u"Portions of this product use the CineForm codec, used under license."}};
    case 112:
      return {{kAboutEditStyle, 7, 7, 326, 100, QKABOUT_ID_CREDITS, 0x81, u""},
              {0x5002000Eu, 7, 112, 60, 30, QKABOUT_ID_REWIRELOGO1, 0x82, u""},
              {0x5002000Eu, 72, 112, 60, 30, QKABOUT_ID_REWIRELOGO2, 0x82, u""},
              {0x5002000Eu, 200, 112, 60, 30, QKABOUT_ID_CDDBLOGO, 0x82, u""},
              {kAboutStatic, 265, 120, 68, 10, QKABOUT_ID_CDDBLINK, 0x82, u"CDDB"}};
    case 113:
    case 115:
      return {{kAboutStatic, 7, 7, 296, 100, kAboutNoId, 0x82,
               p.tmpl == 113 ? u"This product contains a Dolby Digital encoder, manufactured under license."
                             : u"This product contains a Dolby Digital consumer encoder, manufactured under license."}};
    case 114:
      return {{kAboutStatic, 7, 7, 326, 100, kAboutNoId, 0x82,
               u"Music and video recognition data is provided by the CDDB service, used under license."}};
    case 105:
      return {{kAboutStatic, 7, 7, 326, 100, kAboutNoId, 0x82, u"Portable device support uses the RioPort media device manager."}};
    case 108:
      return {{kAboutStatic, 7, 7, 326, 140, kAboutNoId, 0x82,
               u"Portions use technology of Microsoft Corporation and of RealNetworks, Inc. ReWire is a trademark of "
               u"its owner. All are used under license."}};
  }
  return {};
}

// Serialises a page into the classic DLGTEMPLATE layout, which the dialog manager reads strictly
// by position. Fields must keep this order and width; a single missing word would shift everything
// after it.
std::vector<BYTE> AboutTemplate(const AboutPageDef& p) {
  const std::vector<AboutCtl> ctls = AboutControls(p);
  AboutBytes d;
  d.U32(0x80C800C8u);  // popup, caption, system menu, modal frame, font
  d.U32(0);
  // The count must equal the number of items written below, because the reader relies on it to
  // know where the template ends.
  d.U16(WORD(ctls.size()));
  d.U16(0), d.U16(0), d.U16(WORD(p.cx)), d.U16(WORD(p.cy));
  // Two zero words mean no menu and the standard dialog class.
  d.U16(0), d.U16(0);
  d.Text(p.caption);
  // Point size and face name are present only because the style above includes the font flag;
  // without that flag the reader would take them for the first control.
  d.U16(8);
  d.Text(u"MS Shell Dlg");
  for (const AboutCtl& c : ctls) {
    // Each item has to start on a four-byte boundary, and the title or text before it can end on
    // any even offset.
    d.Align();
    d.U32(c.style);
    d.U32(0);
    d.U16(WORD(c.x)), d.U16(WORD(c.y)), d.U16(WORD(c.cx)), d.U16(WORD(c.cy));
    d.U16(c.id);
    // The word 0xFFFF announces that the class is given as a predefined atom and not as a string.
    d.U16(0xFFFF), d.U16(c.atom);
    d.Text(c.text);
    // No creation data follows the item.
    d.U16(0);
  }
  return d.b;
}

// A compiled resource image (.RES layout) with every page template.
const _QKRESPOOL* AboutPool() {
  // Built once, on first use, and kept for the life of the process, because the pool below and the
  // templates found in it point straight into this buffer.
  static const std::vector<BYTE>* image = [] {
    AboutBytes r;
    // Appends one resource: a 32-byte header followed by its data. The data starts at a multiple
    // of four because the header does, which preserves the item alignment that AboutTemplate
    // worked out from offset zero.
    auto entry = [&](WORD type, WORD name, WORD lang, const std::vector<BYTE>& data) {
      r.Align();
      r.U32(DWORD(data.size()));
      r.U32(32);
      // Type and name are both numeric, each marked by a leading 0xFFFF word. With string names
      // the header would no longer have the fixed size of 32 written above.
      r.U16(0xFFFF), r.U16(type), r.U16(0xFFFF), r.U16(name);
      r.U32(0), r.U16(0x1030), r.U16(lang), r.U32(0), r.U32(0);
      r.b.insert(r.b.end(), data.begin(), data.end());
    };
    // A .RES image begins with an empty entry, a bare header without data.
    entry(0, 0, 0, {});
    // Type 5 is the standard dialog resource type; the name is the number QkAboutBox later looks
    // up.
    for (const AboutPageDef& p : kAboutPages) entry(5, p.tmpl, 0x409, AboutTemplate(p));
    r.Align();
    return new std::vector<BYTE>(std::move(r.b));
  }();
  static const _QKRESPOOL pool = {0, DWORD(image->size()), image->data()};
  return &pool;
}

// ---- helpers ---------------------------------------------------------------------------------------
LPCWSTR AboutStr(QKLANGSTRINGID& entry) {
  LPCWSTR s = QkGetString(qk::KernelLang(), entry);
  return s ? s : u"";
}

// Host strings are optional. Null becomes an empty string, so a missing field simply blanks its
// control.
LPCWSTR OrEmpty(LPCWSTR s) { return s ? s : u""; }

// The text with every lone "\n" made "\r\n", as the edit control wants.
std::u16string EditLines(LPCWSTR s) {
  std::u16string out;
  for (; s && *s; ++s) {
    // Looks at the output written so far: "a\nb" becomes "a\r\nb", while an existing "\r\n" passes
    // unchanged because its "\r" is already the last character. A null input gives an empty
    // result.
    if (*s == u'\n' && (out.empty() || out.back() != u'\r')) out += u'\r';
    out += *s;
  }
  return out;
}

// The child's rectangle in the client coordinates of page. The sheet's own buttons are measured
// the same way, with the sheet passed as page.
RECT ChildRect(HWND page, HWND child) {
  RECT rc = {};
  GetWindowRect(child, &rc);
  // Maps both corners at once, as a RECT has the layout of two consecutive points.
  MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&rc), 2);
  return rc;
}

// ---- pages -----------------------------------------------------------------------------------------
void CommonInit(HWND page, const AboutPageParam* pp) {
  AboutState* s = pp->state;
  HWND sheet = GetParent(page);
  if (s->centreOnce && sheet) {
    QkWndCenter(sheet, s->parent, POINT{0, 0}, 0x8001);
    s->centreOnce = FALSE;
  }
  if (pp->def->kind != AboutKind::Skin && sheet) {
    HWND cancel = GetDlgItem(sheet, IDCANCEL);
    HWND ok = GetDlgItem(sheet, IDOK);
    // Tests the button's own style bit, which is set even while the sheet itself is not yet shown.
    // After the first page has hidden Cancel, later pages skip this block and leave OK where it
    // is.
    if (cancel && (GetWindowLongW(cancel, GWL_STYLE) & WS_VISIBLE)) {
      const RECT rc = ChildRect(sheet, cancel);
      ShowWindow(cancel, SW_HIDE);
      // OK takes over the place of Cancel, so that the row does not end in a gap. Only the
      // position changes; the zero width and height are ignored because of SWP_NOSIZE.
      if (ok) SetWindowPos(ok, nullptr, rc.left, rc.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    SetWindowLongW(sheet, GWL_EXSTYLE, GetWindowLongW(sheet, GWL_EXSTYLE) & ~LONG(WS_EX_CONTEXTHELP));
  }
}

// Replaces the link placeholder with a real link control, then fills the text fields from the
// host's record. Drawing the logo is left to PaintLogo, which depends on the visibility set at the
// end here.
void InitGeneral(HWND page, const AboutPageParam* pp) {
  const tQKABOUTBOXINFO& in = pp->state->info;
  QkDlgInitFont(page, nullptr);
  if (HWND holder = GetDlgItem(page, QKABOUT_ID_LINK)) {
    WCHAR cls[128] = u"QkKrn_Static_Class";
    if (in.linkClassFormat && *in.linkClassFormat) {
      std::u16string fmt(in.linkClassFormat);
      // The host's format names the class; only one "%s" is taken, any other "%" is literal.
      std::u16string name;
      bool used = false;
      // Copies the format by hand, so host text never reaches a printf-style call. For example
      // "Skin_%s_%s" becomes "Skin_QkKrn_Static_Class_%s".
      for (size_t i = 0; i < fmt.size(); ++i) {
        if (!used && fmt.compare(i, 2, u"%s") == 0) {
          name += u"QkKrn_Static_Class";
          used = true;
          ++i;
        } else {
          name += fmt[i];
        }
      }
      // Keeps one element of the 128 for the terminator; a longer class name is cut to 127
      // characters.
      const size_t n = std::min<size_t>(name.size(), 127);
      std::copy_n(name.data(), n, cls);
      cls[n] = 0;
    }
    // The rectangle must be read before the placeholder is destroyed. The new control then takes
    // over both its place and its id, which AboutPageProc checks when the link is clicked.
    const RECT rc = ChildRect(page, holder);
    DestroyWindow(holder);
    HWND link = CreateWindowExW(0, cls, OrEmpty(in.linkText), kAboutLinkStyle, rc.left, rc.top, rc.right - rc.left,
                                rc.bottom - rc.top, page, reinterpret_cast<HMENU>(INT_PTR(QKABOUT_ID_LINK)), nullptr,
                                nullptr);
    if (link) SendMessageW(link, WM_SETFONT, reinterpret_cast<WPARAM>(QkGetUIFont(kAboutLinkFont)), FALSE);
  }
  SetDlgItemTextW(page, QKABOUT_ID_APPNAME, OrEmpty(in.appName));
  SetDlgItemTextW(page, QKABOUT_ID_VERSION, OrEmpty(in.version));
  SetDlgItemTextW(page, QKABOUT_ID_COPYRIGHT, OrEmpty(in.copyright));
  SetDlgItemTextW(page, QKABOUT_ID_COPYRIGHT2, OrEmpty(in.copyright2));
  SetDlgItemTextW(page, QKABOUT_ID_COMMENTS, OrEmpty(in.comments));
  WCHAR legal[1024] = {};
  QkCchPrintF(legal, 1024, nullptr, u"%s %s", AboutStr(QKLS_ABOUT_LEGAL1), AboutStr(QKLS_ABOUT_LEGAL2));
  SetDlgItemTextW(page, QKABOUT_ID_LEGAL, legal);
  // Hiding keeps the window and its rectangle, which PaintLogo still needs.
  if (pp->def->tmpl == 107) ShowWindow(GetDlgItem(page, QKABOUT_ID_BANNER), SW_HIDE);
  // The logo is painted on the page itself, so the placeholder must not cover it.
  if (in.logoDib) ShowWindow(GetDlgItem(page, QKABOUT_ID_LOGO), SW_HIDE);
}

// The bits of a packed DIB: after the header and its colour table or masks. Null when the header
// is not one we know.
const void* DibBits(const BITMAPINFO* bmi) {
  const BITMAPINFOHEADER& h = bmi->bmiHeader;
  // The limits are the 40-byte BITMAPINFOHEADER and the 124-byte BITMAPV5HEADER. A negative height
  // is accepted, since it marks a top-down bitmap.
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biSize > 124 || h.biWidth <= 0 || h.biHeight == 0) return nullptr;
  DWORD colours = h.biClrUsed;
  // A zero colour count means the full palette for depths up to 8 bits: 8 bits give 256 entries,
  // so the bits start at 40 + 256 * 4 = 1064. A 24-bit image without a palette has them at 40.
  if (!colours && h.biBitCount <= 8) colours = 1u << h.biBitCount;
  if (colours > 256) return nullptr;
  // With the 40-byte header the three channel masks follow it as separate DWORDs, putting the bits
  // at 52 when there is no palette. Larger headers hold the masks inside themselves.
  DWORD masks = (h.biCompression == BI_BITFIELDS && h.biSize == sizeof(BITMAPINFOHEADER)) ? 3 : 0;
  return reinterpret_cast<const BYTE*>(bmi) + h.biSize + (colours + masks) * 4;
}

// Handles WM_PAINT for general pages with a logo. BeginPaint and EndPaint run even when the bitmap
// is rejected, otherwise the update region would stay invalid and WM_PAINT would come again and
// again.
void PaintLogo(HWND page, const AboutPageParam* pp) {
  const tQKABOUTBOXINFO& in = pp->state->info;
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(page, &ps);
  const auto* bmi = static_cast<const BITMAPINFO*>(in.logoDib);
  const void* bits = bmi ? DibBits(bmi) : nullptr;
  if (dc && bits) {
    int x = 8, y = 13;
    if (pp->def->tmpl == 107) {
      if (HWND banner = GetDlgItem(page, QKABOUT_ID_BANNER)) {
        const RECT b = ChildRect(page, banner);
        // Centres the logo in the banner and aligns it to the banner's bottom, with the fixed
        // offsets added. A banner 310 pixels wide and a logo of 200 give x = 8 + (310 - 200 - 4) /
        // 2 = 61.
        x = 8 + (int(b.right - b.left) - int(in.logoWidth) - 4) / 2;
        y = 13 + int(b.top) + int(b.bottom - b.top) - int(in.logoHeight);
      }
    }
    // A zero source width means that the source is as large as the drawn logo. The width decides
    // for both dimensions, so a source height given without a width is ignored.
    DWORD sw = in.logoSrcWidth ? in.logoSrcWidth : in.logoWidth;
    DWORD sh = in.logoSrcWidth ? in.logoSrcHeight : in.logoHeight;
    // Never read past the DIB's own size.
    const LONG dibH = bmi->bmiHeader.biHeight < 0 ? -bmi->bmiHeader.biHeight : bmi->bmiHeader.biHeight;
    // Only the source is limited. The drawn size stays the host's, so a smaller bitmap is
    // stretched to fill it.
    sw = std::min<DWORD>(sw, DWORD(bmi->bmiHeader.biWidth));
    sh = std::min<DWORD>(sh, DWORD(dibH));
    StretchDIBits(dc, x, y, int(in.logoWidth), int(in.logoHeight), 0, 0, int(sw), int(sh), bits, bmi, DIB_RGB_COLORS,
                  SRCCOPY);
  }
  EndPaint(page, &ps);
}

// Hides the logos of uncredited parties, lets the credits edit grow into the space this frees, and
// then fills it. Hiding has to come first because it determines the edit's final height.
void InitCredits(HWND page, const AboutPageParam* pp) {
  const DWORD flags = pp->state->info.creditFlags;
  QkDlgInitFont(page, nullptr);
  // The top edge of the highest control hidden so far; INT32_MAX means that nothing was hidden.
  LONG hiddenTop = INT32_MAX;
  auto hide = [&](int id) {
    if (HWND h = GetDlgItem(page, id)) {
      hiddenTop = std::min<LONG>(hiddenTop, ChildRect(page, h).top);
      ShowWindow(h, SW_HIDE);
    }
  };
  if (!(flags & QKABOUT_CREDIT_REWIRE)) hide(QKABOUT_ID_REWIRELOGO1), hide(QKABOUT_ID_REWIRELOGO2);
  if (!(flags & QKABOUT_CREDIT_CDDB)) {
    hide(QKABOUT_ID_CDDBLOGO), hide(QKABOUT_ID_CDDBLINK);
  } else if (HWND link = GetDlgItem(page, QKABOUT_ID_CDDBLINK)) {
    SetWindowLongW(link, GWL_STYLE, GetWindowLongW(link, GWL_STYLE) | 0x20);
    SendMessageW(link, WM_SETFONT, reinterpret_cast<WPARAM>(QkGetUIFont(kAboutLinkFont)), FALSE);
  }
  HWND edit = GetDlgItem(page, QKABOUT_ID_CREDITS);
  if (!edit) return;
  // The edit ends at 107 dialog units and the logos start at 112, so hiding either group lets it
  // grow by 5 units, down to the top of that row. It is never shrunk, and its position stays.
  if (hiddenTop != INT32_MAX) {
    const RECT rc = ChildRect(page, edit);
    if (hiddenTop > rc.bottom)
      SetWindowPos(edit, nullptr, 0, 0, rc.right - rc.left, hiddenTop - rc.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // The same flags choose the logos above and the paragraphs of the text, so the two always agree.
  const std::u16string text = qk::about::CreditsText(flags, LANGIDFROMLCID(QkLang_GetLCID(qk::KernelLang())));
  // Built in a global block sized to the parts, as the edit takes it.
  const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  if (HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes)) {
    if (auto* p = static_cast<WCHAR*>(GlobalLock(block))) {
      std::memcpy(p, text.c_str(), bytes);
      // The control keeps its own copy of the text, so the block can be unlocked and freed right
      // afterwards.
      SetWindowTextW(edit, p);
      GlobalUnlock(block);
    }
    GlobalFree(block);
  }
}

// Runs once for each page, when it is created. Data that can change while the box is open has to
// be refreshed on activation instead, as ShowDevices does.
void FillPage(HWND page, const AboutPageParam* pp) {
  const tQKABOUTBOXINFO& in = pp->state->info;
  switch (pp->def->kind) {
    case AboutKind::General: InitGeneral(page, pp); break;
    case AboutKind::Computer:
      // Holding Shift at the moment this page is first opened adds the debug section; pressing it
      // later has no effect, because the report is not rebuilt.
      qk::about::SystemReport(GetDlgItem(page, QKABOUT_ID_REPORT), in.systemExtra, GetAsyncKeyState(VK_SHIFT) < 0);
      break;
    case AboutKind::Plain: break;
    case AboutKind::Notice: QkDlgInitFont(page, nullptr); break;
    case AboutKind::Skin:
      SetDlgItemTextW(page, QKABOUT_ID_SKINTITLE, OrEmpty(in.skinTitle));
      SetDlgItemTextW(page, QKABOUT_ID_SKINTITLE + 1, OrEmpty(in.skinAuthor));
      SetDlgItemTextW(page, QKABOUT_ID_SKINTITLE + 2, OrEmpty(in.skinCopyright));
      SetDlgItemTextW(page, QKABOUT_ID_SKINTITLE + 3, OrEmpty(in.skinAbout));
      break;
    case AboutKind::Components:
      // Shown as it is: the host's text is no format.
      SetDlgItemTextW(page, QKABOUT_ID_COMPONENTS, u"");
      SetDlgItemTextW(page, QKABOUT_ID_COMPONENTS, OrEmpty(in.componentText));
      break;
    case AboutKind::Devices:
      // Only hands the page to the device object. The text itself arrives when the page is
      // activated, through ShowDevices.
      if (in.deviceInfo) in.deviceInfo->Attach(page);
      break;
    case AboutKind::Patents:
      QkDlgInitFont(page, nullptr);
      // The notices are tied to bits 0 to 2. With creditFlags equal to 3 the first two stay
      // visible and the third is hidden.
      for (int i = 0; i < 3; ++i)
        if (!(in.creditFlags & (1u << i))) ShowWindow(GetDlgItem(page, QKABOUT_ID_NOTICE1 + i), SW_HIDE);
      break;
    case AboutKind::Credits: InitCredits(page, pp); break;
  }
}

// Called at every activation of the devices page, so the list is renewed each time the user
// returns. When there is no device object, the call fails or the text is empty, the edit keeps
// what it showed before.
void ShowDevices(HWND page, const AboutPageParam* pp) {
  IQkAboutDeviceInfo* dev = pp->state->info.deviceInfo;
  if (!dev) return;
  dev->Refresh(0);
  LPCWSTR text = nullptr;
  DWORD size = 0;
  if (SUCCEEDED(dev->GetText(&text, &size)) && text && *text) SetDlgItemTextW(page, QKABOUT_ID_DEVICES, text);
}

// Shared by all pages; what differs comes from the AboutPageParam kept in the window's user data.
// Messages can arrive before WM_INITDIALOG has stored that pointer, which is why the other cases
// test it for null.
INT_PTR CALLBACK AboutPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* pp = reinterpret_cast<const AboutPageParam*>(GetWindowLongPtrW(page, GWLP_USERDATA));
  switch (message) {
    case WM_INITDIALOG: {
      // For a property sheet page, lParam is the page's PROPSHEETPAGEW, and its lParam in turn is
      // the pointer QkAboutBox stored.
      const auto* psp = reinterpret_cast<const PROPSHEETPAGEW*>(lParam);
      if (!psp || !psp->lParam) return TRUE;
      pp = reinterpret_cast<const AboutPageParam*>(psp->lParam);
      SetWindowLongPtrW(page, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pp));
      CommonInit(page, pp);
      // The flag must enclose the whole of FillPage, because controls send EN_CHANGE synchronously
      // while their text is being set.
      pp->state->initialising = TRUE;
      FillPage(page, pp);
      pp->state->initialising = FALSE;
      return TRUE;
    }
    case WM_PAINT:
      // With no logo the message is left to the dialog manager, since nothing has been painted or
      // validated here.
      if (pp && pp->def->kind == AboutKind::General && pp->state->info.logoDib) {
        PaintLogo(page, pp);
        return TRUE;
      }
      return FALSE;
    case WM_NOTIFY: {
      const auto* n = reinterpret_cast<const NMHDR*>(lParam);
      if (!pp || !n) return FALSE;
      AboutState* s = pp->state;
      if (n->code == PSN_SETACTIVE) {
        // Kept in the state and copied to g_aboutLastPage only after the sheet has closed. FALSE
        // accepts the activation.
        s->lastPage = pp->def->tmpl;
        if (pp->def->kind == AboutKind::Devices) ShowDevices(page, pp);
        return FALSE;
      }
      if (n->code == PSN_APPLY) {
        s->changed = FALSE;
        // A dialog procedure cannot return this result directly: the sheet reads it from
        // DWLP_MSGRESULT, and only when the procedure returns TRUE.
        SetWindowLongPtrW(page, DWLP_MSGRESULT, PSNRET_NOERROR);
        return TRUE;
      }
      if (n->code == PSN_RESET) {
        s->changed = FALSE;
        return FALSE;
      }
      if (n->code == UINT(QKSTN_LINKCLICKED)) {
        // The control id alone is not enough: the kind is checked too, so each link acts only on
        // its own page. The general link does nothing when the host gave no target.
        if (pp->def->kind == AboutKind::General && n->idFrom == UINT_PTR(QKABOUT_ID_LINK) && s->info.linkTarget &&
            *s->info.linkTarget)
          Internet_BrowseWebPage(page, s->info.linkTarget);  // web addresses only
        else if (pp->def->kind == AboutKind::Credits && n->idFrom == UINT_PTR(QKABOUT_ID_CDDBLINK))
          Internet_BrowseWebPage(page, AboutStr(QKLS_ABOUT_CDDB_ADDRESS));
        return TRUE;
      }
      return FALSE;
    }
    case WM_COMMAND:
      // Tells the sheet that the page has been modified. Notifications sent during setup are left
      // out by the initialising flag.
      if (pp && HIWORD(wParam) == EN_CHANGE && !pp->state->initialising) {
        SendMessageW(GetParent(page), PSM_CHANGED, reinterpret_cast<WPARAM>(page), 0);
        pp->state->changed = TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// The long credits block for a language (UTF-16 with a byte-order mark).
LPCWSTR CreditsBlock(WORD language) {
  switch (language) {
    case 1041: return u"\uFEFF\u8b1d\u8f9e\r\n\u3053\u306e\u88fd\u54c1\u306e\u958b\u767a\u306b\u3054\u5354\u529b\u3044\u305f\u3060\u3044\u305f\u7686\u69d8\u306b\u611f\u8b1d\u3057\u307e\u3059\u3002\r\n\r\n";
    case 1031: return u"\uFEFFDanksagungen\r\nWir danken allen, die zur Entwicklung dieses Produkts beigetragen haben.\r\n\r\n";
    case 1034: return u"\uFEFFAgradecimientos\r\nGracias a todos los que han contribuido al desarrollo de este producto.\r\n\r\n";
    case 1036: return u"\uFEFFRemerciements\r\nMerci \u00e0 tous ceux qui ont contribu\u00e9 au d\u00e9veloppement de ce produit.\r\n\r\n";
  }
  return u"\uFEFFAcknowledgements\r\nThanks to everyone who contributed to the development of this product.\r\n\r\n";
}

}  // namespace

namespace qk::about {

// Joins the credited paragraphs in a fixed order, then the general acknowledgement unless
// QKABOUT_CREDIT_NOBLOCK is set, and the patent text last. Flags without a match here add nothing,
// so the result can be empty.
std::u16string CreditsText(DWORD flags, WORD language) {
  std::u16string t;
  if (flags & QKABOUT_CREDIT_CINEFORM) t += EditLines(AboutStr(QKLS_ABOUT_CREDIT_CINEFORM));
  if (flags & QKABOUT_CREDIT_REWIRE) t += EditLines(AboutStr(QKLS_ABOUT_CREDIT_REWIRE));
  if (flags & QKABOUT_CREDIT_CDDB) t += EditLines(AboutStr(QKLS_ABOUT_CREDIT_CDDB));
  if (flags & QKABOUT_CREDIT_MICROSOFT) t += EditLines(AboutStr(QKLS_ABOUT_CREDIT_MICROSOFT));
  if (flags & QKABOUT_CREDIT_REALNETWORKS) t += EditLines(AboutStr(QKLS_ABOUT_CREDIT_REALNETWORKS));
  if (!(flags & QKABOUT_CREDIT_NOBLOCK)) {
    LPCWSTR block = CreditsBlock(language);
    // The byte-order mark would otherwise end up as a character in the middle of the edit's text.
    // The blocks already use "\r\n" and need no EditLines.
    if (*block == 0xFEFF) ++block;
    t += block;
  }
  if (flags & QKABOUT_CREDIT_PATENT) t += EditLines(AboutStr(QKLS_ABOUT_CREDIT_PATENT));
  return t;
}

// Builds the report by appending line after line to the edit, so the order of the calls is the
// order on screen. The text depends on the machine and the kernel language, and the debug section
// is added only on request.
void SystemReport(HWND edit, LPCWSTR extra, bool debug) {
  if (!edit) return;
  // The arguments go on to a printf-style call, where nothing converts them to what the translated
  // format expects. That is why callers cast explicitly to int, unsigned or size_t; a wrong width
  // would garble the line.
  auto line = [edit](QKLANGSTRINGID& fmt, auto... args) { QkMEditPrintF(edit, AboutStr(fmt), args...); };
  auto blank = [edit] { QkMEditPrintF(edit, u""); };
  QkMEditPrintF(edit, nullptr);

  // 1. operating system
  line(QKLS_ABOUT_OS);
  WCHAR buf[256] = {};
  QkGetOS(buf, 256);
  line(QKLS_ABOUT_PLATFORM, buf);
  OSVERSIONINFOW v = {};
  // GetVersionExW fails unless the size is set first. From Windows 8.1 on, the version it reports
  // also depends on the application's manifest.
  v.dwOSVersionInfoSize = sizeof v;
  GetVersionExW(&v);
  if (v.szCSDVersion[0])
    line(QKLS_ABOUT_VERSIONSP, int(v.dwMajorVersion), int(v.dwMinorVersion), int(v.dwBuildNumber), v.szCSDVersion);
  else
    line(QKLS_ABOUT_VERSION, int(v.dwMajorVersion), int(v.dwMinorVersion), int(v.dwBuildNumber));
  // Gives the language name in English whatever the interface language. If the lookup fails, the
  // name stays empty and the line is still printed.
  auto language = [&](LCID lcid, QKLANGSTRINGID& fmt) {
    WCHAR name[128] = {};
    GetLocaleInfoW(lcid, LOCALE_SENGLANGUAGE, name, 128);
    line(fmt, name);
  };
  // This returns a language id; it serves as an LCID because the default sort order is zero.
  language(GetUserDefaultUILanguage(), QKLS_ABOUT_LANGUAGE);
  language(GetSystemDefaultLCID(), QKLS_ABOUT_SYSLOCALE);
  language(GetUserDefaultLCID(), QKLS_ABOUT_USERLOCALE);

  // 2. processor
  blank();
  line(QKLS_ABOUT_PROCESSOR);
  // The buffer still holds the platform name. Clearing it lets a call that succeeds without
  // writing anything count as no result.
  buf[0] = 0;
  if (FAILED(QkGetCPUBrandString(buf, 256)) || !buf[0]) {
    static const char16_t* const kClasses[] = {nullptr, u"i486", u"Pentium", u"Pentium Pro", u"Pentium II",
                                               u"Pentium III", u"Pentium 4"};
    const DWORD cls = QkGetCPUSupport(0) & QKCPU_CLASS_MASK;
    // The class number is the index into the table, so 3 gives "Pentium Pro". Class 0 has a null
    // entry and is caught by the range check, as is anything above 6; both print the generic name.
    line(QKLS_ABOUT_CLASS, cls >= 1 && cls <= 6 ? kClasses[cls] : AboutStr(QKLS_ABOUT_GENERIC));
  } else {
    line(QKLS_ABOUT_CLASS, buf);
  }
  buf[0] = 0;
  if (FAILED(QkGetCPUVendorString(buf, 256)) || !buf[0]) QkCchPrintF(buf, 256, nullptr, u"%s", AboutStr(QKLS_ABOUT_UNKNOWN));
  line(QKLS_ABOUT_IDENTIFIER, buf);
  line(QKLS_ABOUT_PROCESSORS, unsigned(QkGetProcessorCount()));

  // 3, 4. instruction sets
  if (!QkGetOSSupport(QKCPU_SSE)) {
    blank();
    line(QKLS_ABOUT_SIMDBLOCKED1);
    line(QKLS_ABOUT_SIMDBLOCKED2);
  }
  // These lines show what the hardware query reports, so they can say yes even when the operating
  // system check above found SSE unsupported.
  const DWORD hw = QkGetCPUHardwareSupport(QKCPU_INSTRUCTION_SETS);
  LPCWSTR yes = AboutStr(QKLS_ABOUT_YES), no = AboutStr(QKLS_ABOUT_NO);
  const struct {
    QKLANGSTRINGID* fmt;
    DWORD bit;
  } kSets[] = {{&QKLS_ABOUT_MMX, QKCPU_MMX},     {&QKLS_ABOUT_SSE, QKCPU_SSE},     {&QKLS_ABOUT_SSE2, QKCPU_SSE2},
               {&QKLS_ABOUT_SSE3, QKCPU_SSE3},   {&QKLS_ABOUT_SSSE3, QKCPU_SSSE3}, {&QKLS_ABOUT_SSE41, QKCPU_SSE41},
               {&QKLS_ABOUT_SSE42, QKCPU_SSE42}};
  for (const auto& set : kSets) line(*set.fmt, (hw & set.bit) ? yes : no);

  // 5. display
  blank();
  line(QKLS_ABOUT_DISPLAY);
  // A null window gives the screen's device context, which is shared and must be released again
  // below.
  HDC screen = GetDC(nullptr);
  line(QKLS_ABOUT_PRIMARY, GetDeviceCaps(screen, HORZRES), GetDeviceCaps(screen, VERTRES),
       GetDeviceCaps(screen, BITSPIXEL));
  ReleaseDC(nullptr, screen);

  // 6. memory, in tenths of a megabyte
  blank();
  line(QKLS_ABOUT_MEMORY);
  MEMORYSTATUSEX ms = {};
  // The call is refused unless the structure states its own size.
  ms.dwLength = sizeof ms;
  GlobalMemoryStatusEx(&ms);
  // 104857 is a tenth of 1048576 rounded down: 8 GB, or 8589934592 bytes, gives 81920, which
  // stands for 8192.0 megabytes.
  line(QKLS_ABOUT_PHYSMEM, size_t(ms.ullTotalPhys / 104857));
  line(QKLS_ABOUT_PAGEMEM, size_t(ms.ullTotalPageFile / 104857));

  // 7. debug
  if (debug) {
    SYSTEM_INFO si = {};
    GetSystemInfo(&si);
    blank();
    line(QKLS_ABOUT_DEBUG);
    line(QKLS_ABOUT_ACTIVEMASK, size_t(si.dwActiveProcessorMask));
    line(QKLS_ABOUT_MEMLOAD, int(ms.dwMemoryLoad));
    // Shown in kilobytes: a page of 4096 bytes prints 4, and a granularity of 65536 prints 64.
    line(QKLS_ABOUT_PAGESIZE, unsigned(si.dwPageSize / 1024));
    line(QKLS_ABOUT_GRANULARITY, unsigned(si.dwAllocationGranularity / 1024));
    line(QKLS_ABOUT_MINADDR, reinterpret_cast<size_t>(si.lpMinimumApplicationAddress));
    line(QKLS_ABOUT_MAXADDR, reinterpret_cast<size_t>(si.lpMaximumApplicationAddress));
    const DWORD cpu = QkGetCPUSupport(0);
    line(QKLS_ABOUT_CMOV, (cpu & QKCPU_CMOV) ? yes : no);
    line(QKLS_ABOUT_FCOMI, (cpu & QKCPU_FPU) ? yes : no);
    line(QKLS_ABOUT_RDTSC, (cpu & QKCPU_TSC) ? yes : no);
  }

  // 8. the host's text, unformatted
  if (extra) {
    blank();
    // Puts the caret behind the last character, so that the replacement below inserts there and
    // removes nothing. Sending the text as data keeps any "%" in it literal.
    const int end = GetWindowTextLengthW(edit);
    SendMessageW(edit, EM_SETSEL, WPARAM(end), LPARAM(end));
    SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(extra));
  }
  // The report is read from its first line: appending left the caret, and the view, at its end.
  SendMessageW(edit, EM_SETSEL, 0, 0);
  SendMessageW(edit, EM_SCROLLCARET, 0, 0);
}

}  // namespace qk::about

// Shows the box modally and returns 0 in every case, so the host cannot tell from the result
// whether it appeared. The state, templates and page parameters live in this call and are used by
// the pages until the sheet has closed.
QK_API int QkAboutBox(HWND parent, const tQKABOUTBOXINFO* info, DWORD cbInfo) {
  if (!info) return 0;
  // The parentheses zero the whole state, so fields beyond a shorter host record read as null or 0
  // after the copy below.
  auto* s = new AboutState();
  // Copies no more than the host provides and no more than the record holds, which lets hosts pass
  // a smaller structure.
  std::memcpy(&s->info, info, std::min<DWORD>(cbInfo, QKABOUT_INFO_SIZE));
  s->parent = parent;
  s->centreOnce = TRUE;
  const DWORD mask = s->info.pageMask ? s->info.pageMask : QKABOUT_PAGE_DEFAULT;
  // Without any flag the patents page would hide all three notices; 3 shows the first two. The
  // change is made in the shared state, so the credits page sees it as well.
  if ((mask & QKABOUT_PAGE_PATENTS) && !s->info.creditFlags) s->info.creditFlags = 3;

  WCHAR title[256] = {};
  QkCchPrintF(title, 256, nullptr, AboutStr(QKLS_ABOUT_TITLE), OrEmpty(s->info.appName));

  // The start page: a mode names a page the mask must select, else the page shown last.
  DWORD required = 0;
  switch (s->info.startMode) {
    case 1: required = QKABOUT_PAGE_GENERAL; break;
    case 2: required = QKABOUT_PAGE_COMPUTER; break;
    case 3: required = QKABOUT_PAGE_PERFORMANCE; break;
  }
  // A requested start page that the mask leaves out cancels the whole box. Other modes leave
  // required at 0 and fall back to the page shown last.
  if (required && !(mask & required)) {
    delete s;
    return 0;
  }

  std::vector<std::vector<BYTE>> templates;
  std::vector<AboutPageParam> params;
  // Reserving for the whole table is essential: each page keeps the address of its element in
  // params, and a reallocation would leave the earlier pages with dangling pointers.
  templates.reserve(std::size(kAboutPages));
  params.reserve(std::size(kAboutPages));
  std::vector<HPROPSHEETPAGE> pages;
  UINT start = 0;
  for (const AboutPageDef& def : kAboutPages) {
    if (!(mask & def.bit)) continue;
    UINT size = 0;
    const void* found = QkFindDialogTemplateInResPool(AboutPool(), &size, MAKEINTRESOURCEW(def.tmpl), 0);
    if (!found || !size) continue;  // a page without a template is left out
    // Works on a private copy, because the pool image is constant and shared by every box opened
    // in the process.
    templates.emplace_back(static_cast<const BYTE*>(found), static_cast<const BYTE*>(found) + size);
    std::vector<BYTE>& t = templates.back();
    // Leaves 128 zeroed bytes behind the template as room for the mapping call, which is told both
    // the used size and the full size.
    t.resize(size + 128, 0);
    qk::MapResPoolDialogTemplate(AboutPool(), t.data(), size, DWORD(t.size()));
    params.push_back({s, &def});
    PROPSHEETPAGEW p = {};
    p.dwSize = sizeof p;
    p.dwFlags = PSP_DLGINDIRECT;
    p.hInstance = QkLang_InstFromLang(qk::KernelLang());
    p.pResource = reinterpret_cast<LPCDLGTEMPLATEW>(t.data());
    p.pfnDlgProc = AboutPageProc;
    p.lParam = reinterpret_cast<LPARAM>(&params.back());
    HPROPSHEETPAGE h = CreatePropertySheetPageW(&p);
    if (!h) continue;
    // Takes the index before the page is added, counting only pages that were really created. With
    // just Computer and Components selected and 109 remembered, start becomes 1; if the remembered
    // page is not in this box, it stays 0.
    if (required ? def.bit == required : def.tmpl == g_aboutLastPage) start = UINT(pages.size());
    pages.push_back(h);
  }
  if (!pages.empty()) {
    PROPSHEETHEADERW h = {};
    h.dwSize = sizeof h;
    h.dwFlags = PSH_NOAPPLYNOW;
    h.hwndParent = parent;
    h.hInstance = QkLang_InstFromLang(qk::KernelLang());
    h.pszCaption = title;
    h.nPages = UINT(pages.size());
    h.nStartPage = start;
    h.phpage = pages.data();
    // Blocks until the user closes the box and takes over the page handles, so they are not
    // destroyed here.
    PropertySheetW(&h);
    // Stays 0 if no page was ever activated, in which case the page remembered from an earlier box
    // is kept.
    if (s->lastPage) g_aboutLastPage = s->lastPage;
  }
  // Only possible now: until PropertySheetW returns, the page procedures reach the state through
  // their parameters.
  delete s;
  return 0;
}

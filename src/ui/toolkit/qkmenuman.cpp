/*
 * Draws pop-up menus with images, check marks and shortcut texts by making their items owner-drawn
 * while the menu is open. The host passes its messages to MenuMan_HandleMessage: opening a pop-up
 * runs AddButtons, which hangs a record on each item it converts, measuring and drawing work from
 * those records, and closing runs FreeButtons, which restores the items and frees the records. A
 * process-wide set of live records decides whether item data belongs to this code. In multi-column
 * menus temporary spacer items fill the shorter columns. MenuMan_Init must create the fonts before
 * menus are drawn.
 */
#include "ui/toolkit/qkmenuman.h"

#include <cstring>
#include <unordered_set>

#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qkresult.h"
#include "ui/toolkit/qkuidraw.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

constexpr HRESULT kMenuLowResources = (HRESULT)0x8004E003u;
constexpr int kMenuText = 260;
constexpr int kMenuSpacerLength = 16;
constexpr int kMenuFrameColour = 12;  // the frame of a pressed (checked) image

// One record per converted item, the item's data while its pop-up is open.
struct MenuItemRecord {
  // The text to draw, with the shortcut after a backspace character when AddButtons supplied one;
  // a tab from the original text also starts the right-hand column.
  WCHAR text[kMenuText];
  int image;
  // Its dwTypeData points into a local buffer of AddButtons for ordinary items, so that pointer is
  // dead after the conversion and FreeButtons replaces it.
  MENUITEMINFOW info;  // as read before the conversion
  int spacer;
  // Set when width and height are final, so that OnMeasureItem returns them without measuring
  // again.
  int measured;
  int twoColumns;
  HIMAGELIST images;
  HIMAGELIST hotImages;
  HIMAGELIST grayedImages;
  int width;
  int height;
};

// The records alive, so that item data of items the manager did not convert (a menu opened while
// an accelerator was translated, a host's own owner-drawn menu) is never taken for one.
std::unordered_set<const void*>& MenuLiveRecords() {
  // One set serves all managers, so an item converted by one manager is recognised by another and
  // not converted twice.
  static std::unordered_set<const void*> live;
  return live;
}

MenuItemRecord* MenuRecordOf(ULONG_PTR data) {
  // The value is only looked up, not followed, until the set confirms it: foreign item data may be
  // a plain number.
  auto* r = reinterpret_cast<MenuItemRecord*>(data);
  return r && MenuLiveRecords().count(r) ? r : nullptr;
}

MenuItemRecord* MenuNewRecord() {
  auto* r = new MenuItemRecord();
  if (r) MenuLiveRecords().insert(r);
  return r;
}

void MenuFreeRecord(MenuItemRecord* r) {
  MenuLiveRecords().erase(r);
  delete r;
}

int MenuMax(int a, int b) { return a > b ? a : b; }

// A copy of a font (same LOGFONTW), or null.
HFONT MenuCopyFont(HFONT font) {
  LOGFONTW lf = {};
  if (!font || !GetObjectW(font, sizeof lf, &lf)) return nullptr;
  return CreateFontIndirectW(&lf);
}

void MenuFill(HDC dc, const RECT& rc, COLORREF colour) {
  const COLORREF old = SetBkColor(dc, colour);
  // An empty opaque text output fills the rectangle with the background colour, so no brush has to
  // be created.
  ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &rc, nullptr, 0, nullptr);
  SetBkColor(dc, old);
}

void MenuIconSize(HIMAGELIST list, int defaultCx, int defaultCy, int* cx, int* cy) {
  *cx = defaultCx;
  *cy = defaultCy;
  if (list) ImageList_GetIconSize(list, cx, cy);
}

}  // namespace

CQkMenuManager::CQkMenuManager()
    : m_info(),
      m_defaultCx(20),
      m_defaultCy(19),
      m_imageCx(18),
      m_imageCy(17),
      m_translating(FALSE),
      m_font(nullptr),
      m_boldFont(nullptr),
      m_alreadyBold(FALSE),
      m_flags(0) {}

// Delegating sets the font handles to null first; the assignment begins with MenuMan_DeInit, which
// would otherwise delete garbage handles.
CQkMenuManager::CQkMenuManager(const CQkMenuManager& other) : CQkMenuManager() { *this = other; }

CQkMenuManager& CQkMenuManager::operator=(const CQkMenuManager& other) {
  if (this == &other) return *this;
  MenuMan_DeInit();
  m_info = other.m_info;
  m_defaultCx = other.m_defaultCx;
  m_defaultCy = other.m_defaultCy;
  m_imageCx = other.m_imageCx;
  m_imageCy = other.m_imageCy;
  m_translating = other.m_translating;
  // Each manager deletes its own fonts, so they are duplicated, while the image lists in m_info
  // are shared as plain handles.
  m_font = MenuCopyFont(other.m_font);
  m_boldFont = MenuCopyFont(other.m_boldFont);
  m_alreadyBold = other.m_alreadyBold;
  m_flags = other.m_flags;
  return *this;
}

CQkMenuManager::~CQkMenuManager() {}

HRESULT CQkMenuManager::MenuMan_Init() {
  // Refuses to run twice, which would lose the existing fonts; MenuMan_DeInit must come in
  // between.
  if (m_font || m_boldFont) return QK_E_INITFAILED;
  HRESULT hr = S_OK;
  NONCLIENTMETRICSW ncm = {};
  ncm.cbSize = sizeof ncm;
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0);
  m_font = CreateFontIndirectW(&ncm.lfMenuFont);
  if (!m_font) {
    hr = kMenuLowResources;
  } else {
    if (ncm.lfMenuFont.lfWeight < FW_BOLD) {
      ncm.lfMenuFont.lfWeight = FW_BOLD;
      m_alreadyBold = FALSE;
    } else {
      // If the menu font is bold already, a default item would not stand out, so DrawMenuText
      // thickens it by drawing it twice.
      m_alreadyBold = TRUE;
    }
    m_boldFont = CreateFontIndirectW(&ncm.lfMenuFont);
    if (!m_boldFont) hr = kMenuLowResources;
  }
  // The flags are reset here, so a host sets them after this call, and the settings-change handler
  // has to save and restore them.
  m_flags = 0;
  return hr;
}

void CQkMenuManager::MenuMan_DeInit() {
  if (m_font) DeleteObject(m_font);
  if (m_boldFont) DeleteObject(m_boldFont);
  // Nulling the handles lets MenuMan_Init run again and turns a second call into a no-op.
  m_font = m_boldFont = nullptr;
}

void CQkMenuManager::MenuMan_SetInfo(const _qkmenuman_info* info) {
  if (!info) return;
  m_info = *info;
  m_imageCx = m_info.imageWidth;
  m_imageCy = m_info.imageHeight;
  // When no usable size is given, it is taken from the first image of the list, if there is one.
  if (m_imageCx <= 0 || m_imageCy <= 0) {
    IMAGEINFO ii = {};
    if (m_info.images && ImageList_GetImageInfo(m_info.images, 0, &ii)) {
      m_imageCx = ii.rcImage.right - ii.rcImage.left;
      m_imageCy = ii.rcImage.bottom - ii.rcImage.top;
    }
  }
}

UINT CQkMenuManager::MenuMan_SetFlags(UINT flags) {
  const UINT previous = m_flags;
  m_flags = flags & (QKMENUMAN_UICOLORS | QKMENUMAN_TINT);
  return previous;
}

int CQkMenuManager::MenuMan_TranslateAccelerator(HWND window, HACCEL accelerators, MSG* msg) {
  // TranslateAcceleratorW can send WM_INITMENUPOPUP for a menu that never appears. The flag keeps
  // AddButtons and FreeButtons away from it, while MenuMan_InitMenuState still runs.
  m_translating = TRUE;
  const int result = TranslateAcceleratorW(window, accelerators, msg);
  m_translating = FALSE;
  return result;
}

BOOL CQkMenuManager::MenuMan_HandleMessage(HWND window, UINT message, WPARAM wp, LPARAM lp, LRESULT* result) {
  LRESULT dummy = 0;
  if (!result) result = &dummy;
  switch (message) {
    case WM_MEASUREITEM:
      // FALSE here means the item has no record of this code or is drawn by the host, so the
      // window procedure must handle the message itself.
      if (!OnMeasureItem(reinterpret_cast<MEASUREITEMSTRUCT*>(lp))) return FALSE;
      *result = 0;
      return TRUE;
    case WM_DRAWITEM:
      if (!OnDrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(lp))) return FALSE;
      *result = 0;
      return TRUE;
    case WM_INITMENUPOPUP:
      MenuMan_InitMenuState(window, (HMENU)wp);
      // The state is initialised first, so that changes made to the items there are part of what
      // gets converted. A non-zero high word marks the window menu, which is left to the system.
      if (m_info.ownerDraw && !m_translating && HIWORD(lp) == 0) AddButtons((HMENU)wp, TRUE);
      *result = 0;
      return TRUE;
    case WM_UNINITMENUPOPUP:
      // The same conditions as on opening, so that each conversion is undone when its pop-up
      // closes.
      if (m_info.ownerDraw && !m_translating && HIWORD(lp) == 0) FreeButtons((HMENU)wp, TRUE);
      *result = 0;
      return TRUE;
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE: {
      HMENU bar = GetMenu(window);
      if ((GetWindowLongW(window, GWL_STYLE) & WS_CHILD) || !bar) return FALSE;
      // The fonts are made again; the host's flags stay as it set them.
      const UINT flags = m_flags;
      MenuMan_DeInit();
      MenuMan_Init();
      m_flags = flags;
      RefreshMenus(bar);
      DrawMenuBar(window);
      // Not reported as handled, so the window can still react to the change itself.
      return FALSE;
    }
    default: return FALSE;
  }
}

// A negative index means no image: AddButtons stores it and DrawMenuItem skips the image.
int CQkMenuManager::MenuMan_GetImageIndex(UINT) { return -1; }

BOOL CQkMenuManager::MenuMan_GetImage(HMENU, UINT, int*, HIMAGELIST*, HIMAGELIST*, HIMAGELIST*, int*) {
  // FALSE makes AddButtons fall back to MenuMan_GetImageIndex and the image lists in m_info.
  return FALSE;
}

void CQkMenuManager::MenuMan_InitMenuState(HWND, HMENU) {}

// AddButtons adds a shortcut text only for an answer of 1, so with 0 the item keeps its own text.
int CQkMenuManager::MenuMan_GetAcceleratorInfo(UINT, _qkhotkey*) { return 0; }

BOOL CQkMenuManager::OnMeasureItem(MEASUREITEMSTRUCT* mis) {
  if (!mis || mis->CtlType != ODT_MENU) return FALSE;
  MenuItemRecord* r = MenuRecordOf(mis->itemData);
  if (!r) return FALSE;
  if (r->info.fType & MFT_OWNERDRAW) {
    // The item was owner-drawn before the conversion: the host gets its own item data back in the
    // message and measures the item itself.
    mis->itemData = r->info.dwItemData;
    return FALSE;
  }
  if (r->measured) {
    mis->itemWidth = (UINT)r->width;
    mis->itemHeight = (UINT)r->height;
    return TRUE;
  }
  if (r->info.fType & MFT_SEPARATOR) {
    mis->itemHeight = (UINT)(GetSystemMetrics(SM_CYMENU) / 2);
    mis->itemWidth = 0;
    return TRUE;
  }
  SIZE text = {};
  // Measured in bold for every item, because a default item is drawn in bold and needs the greater
  // width.
  QkGetTextExtent(GetMenuFont(TRUE), r->text, -1, &text);
  int iw, ih;
  MenuIconSize(r->images, m_defaultCx, m_defaultCy, &iw, &ih);
  // With a system menu height of 20, a text height of 15 and an image width of 16, the row becomes
  // max(20, 15, 22) = 22.
  const int height = MenuMax(MenuMax(GetSystemMetrics(SM_CYMENU), text.cy), iw + 6);
  // The low ten bits of a locale identifier are its primary language; for the three tested here
  // the text gets 3 more pixels.
  const DWORD primary = QkLang_GetLCID(qk::KernelLang()) & 0x3FF;
  if (primary == 0x11 || primary == 0x12 || primary == 0x04) text.cx += 3;
  const int columns = r->twoColumns ? 2 : 1;
  // Windows adds the check mark's width to an owner-drawn item by itself, so it is taken off here.
  // With iw 16, height 22, one column, a text of 100 and a check mark of 15: 22 + 22 + 5 + 100 -
  // 15 + 1 = 135.
  const int width = MenuMax(iw, height) + MenuMax(columns * iw, height) + 5 + text.cx -
                    GetSystemMetrics(SM_CXMENUCHECK) + 1;
  // A negative width would turn into a huge number in the unsigned field.
  mis->itemWidth = (UINT)(width < 0 ? 0 : width);
  mis->itemHeight = (UINT)height;
  return TRUE;
}

BOOL CQkMenuManager::OnDrawItem(DRAWITEMSTRUCT* dis) {
  if (!dis || dis->CtlType != ODT_MENU) return FALSE;
  MenuItemRecord* r = MenuRecordOf(dis->itemData);
  if (!r) return FALSE;
  if (r->info.fType & MFT_OWNERDRAW) {
    dis->itemData = r->info.dwItemData;
    return FALSE;
  }
  HFONT font = GetMenuFont((dis->itemState & ODS_DEFAULT) ? TRUE : FALSE);
  HGDIOBJ old = font ? SelectObject(dis->hDC, font) : nullptr;
  DrawMenuItem(dis, dis->rcItem);
  if (old) SelectObject(dis->hDC, old);
  return TRUE;
}

void CQkMenuManager::DrawMenuItem(DRAWITEMSTRUCT* dis, RECT rc) {
  MenuItemRecord* r = MenuRecordOf(dis->itemData);
  if (!r) return;
  HDC dc = dis->hDC;
  int iw, ih;
  MenuIconSize(r->images, m_defaultCx, m_defaultCy, &iw, &ih);
  const int cell = iw + 1;
  const int columns = r->twoColumns ? 2 : 1;
  // An image width of 20 gives a cell of 21, and a gutter of 42 in two-column mode: the check mark
  // takes the left cell (a) and the image the right one (b). With one column, both rectangles are
  // the same cell.
  const int gutter = cell * columns;
  const int rh = rc.bottom - rc.top;
  const int row = MenuMax(rh, ih);
  // Zero or negative: an image taller than the row makes the cell stick out evenly above and
  // below. Row 16 and image 19 give d = -2, so the cell runs from 2 pixels above the row to 1
  // below it.
  const int d = (rh - row) >> 1;
  const RECT a = {rc.left, rc.top + d, rc.left + cell, rc.top + row + d};
  const RECT b = {r->twoColumns ? rc.left + cell : rc.left, a.top, rc.left + gutter, a.bottom};
  const RECT gutterRect = {rc.left, rc.top, rc.left + gutter, rc.bottom};

  if (r->info.fType & MFT_SEPARATOR) {
    MenuFill(dc, RECT{rc.left + gutter, rc.top, rc.right, rc.bottom}, MenuGetSysColor(COLOR_MENU));
    tQKOUTLINE line = {};
    line.edges = BF_TOP;
    line.lineIndex = COLOR_WINDOWFRAME;
    line.width = 1;
    // Only the top edge of this rectangle is drawn, so the line runs across the middle of the row.
    RECT lr = {rc.left + gutter + 1, rc.top + rh / 2, rc.right, rc.bottom};
    QkDrawOutline(dc, &lr, &line);
    MenuFill(dc, gutterRect, MenuGetSysColor(COLOR_BTNFACE));
    return;
  }

  const bool selected = (dis->itemState & ODS_SELECTED) != 0;
  const bool grayed = (dis->itemState & ODS_GRAYED) != 0;
  // 1, 2. Gutter and background.
  MenuFill(dc, gutterRect, MenuGetSysColor(COLOR_BTNFACE));
  // A spacer keeps the menu colour even when selected, so that the filler does not look like a
  // command.
  const COLORREF back = MenuGetSysColor(selected && !r->spacer ? COLOR_HIGHLIGHT : COLOR_MENU);
  // The highlight covers the gutter too. Painting the gutter first on each draw is what removes
  // the highlight again when the selection moves on.
  if (selected)
    MenuFill(dc, rc, back);
  else if (dis->itemAction == ODA_DRAWENTIRE || dis->itemAction == ODA_SELECT)
    MenuFill(dc, RECT{rc.left + gutter, rc.top, rc.right, rc.bottom}, back);
  // 3. The check mark.
  if ((dis->itemState & ODS_CHECKED) && (r->image < 0 || r->twoColumns)) {
    // This block serves checked items without an image or with two columns; a checked item whose
    // only cell holds an image is marked by the frame in DrawButton.
    MENUITEMINFOW mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_CHECKMARKS | MIIM_FTYPE;
    // For menu items hwndItem carries the menu handle, and the item is found by its command
    // identifier.
    GetMenuItemInfoW((HMENU)dis->hwndItem, dis->itemID, FALSE, &mii);
    if (m_info.checkImages) {
      // In the check lists image 0 is the check mark and image 1 the radio mark.
      const HIMAGELIST lists[3] = {m_info.checkImages, m_info.checkHotImages, m_info.checkGrayedImages};
      DrawButton(lists, (mii.fType & MFT_RADIOCHECK) ? 1 : 0, &a, dis);
    } else {
      // The item's checked-state bitmap; without one the system's check mark.
      Draw3DCheckmark(dc, &a, selected, mii.hbmpChecked);
    }
  }
  // 4. The image.
  if (r->image >= 0) {
    const HIMAGELIST lists[3] = {r->images, r->hotImages, r->grayedImages};
    DRAWITEMSTRUCT copy = *dis;
    // With two columns the check mark has a cell of its own, so the image is drawn with no state:
    // no frame, and neither the hot nor the grayed list.
    if (r->twoColumns) copy.itemState = 0;
    DrawButton(lists, r->image, &b, &copy);
  }
  // 5. The text.
  if (!r->spacer) {
    const int oldMode = SetBkMode(dc, TRANSPARENT);
    const COLORREF colour = MenuGetSysColor(grayed ? COLOR_GRAYTEXT : selected ? COLOR_HIGHLIGHTTEXT : COLOR_MENUTEXT);
    // The text keeps one cell free on the right, so it does not run into the submenu arrow.
    DrawMenuText(dc, RECT{rc.left + gutter + 3, rc.top, rc.right - cell, rc.bottom}, r->text, colour,
                 (dis->itemState & ODS_DEFAULT) ? TRUE : FALSE);
    SetBkMode(dc, oldMode);
  }
  // 6. The submenu arrow, which the system then leaves alone.
  if (r->info.hSubMenu) {
    HANDLE arrow = LoadImageW(nullptr, MAKEINTRESOURCEW(OBM_MNARROW), IMAGE_BITMAP, 0, 0, LR_SHARED | LR_DEFAULTSIZE);
    BITMAP bm = {};
    if (arrow && GetObjectW(arrow, sizeof bm, &bm)) {
      const int s = bm.bmWidth;
      const RECT square = {rc.right - s, rc.top + (rh - s) / 2, rc.right, rc.top + (rh - s) / 2 + s};
      DrawMenuArrow(dc, &square, grayed, selected);
      // Windows draws its own arrow after this message is handled; cutting the square out of the
      // clip region protects the one just drawn.
      ExcludeClipRect(dc, square.left, square.top, square.right, square.bottom);
    }
  }
}

void CQkMenuManager::DrawMenuText(HDC dc, RECT rc, LPCWSTR text, COLORREF colour, BOOL isDefault) {
  WCHAR first[kMenuText] = {};
  int n = 0;
  // A local copy, because the split below writes a terminator into the text and the record must
  // keep its separator for FreeButtons.
  for (; text && text[n] && n < kMenuText - 1; ++n) first[n] = text[n];
  first[n] = 0;
  LPCWSTR second = nullptr;
  for (int i = 0; i < n; ++i)
    if (first[i] == u'\t' || first[i] == u'\b') {
      first[i] = 0;
      // The text after the first tab or backspace character forms the right-hand column; for
      // "Open\bCtrl+O" that is "Ctrl+O".
      second = first + i + 1;
      break;
    }
  const COLORREF oldColour = SetTextColor(dc, colour);
  const bool twice = m_alreadyBold && isDefault;
  const UINT flags = DT_SINGLELINE | DT_VCENTER;
  RECT r1 = rc;
  DrawTextW(dc, first, -1, &r1, flags);
  if (twice) {
    r1 = rc;
    OffsetRect(&r1, 1, 0);
    DrawTextW(dc, first, -1, &r1, flags);
  }
  if (second && *second) {
    SIZE size = {};
    GetTextExtentPoint32W(dc, second, (int)std::char_traits<char16_t>::length(second), &size);
    RECT r2 = rc;
    // Right-aligned by its measured width, so that the shortcuts of all rows end at the same edge.
    r2.left = rc.right - size.cx - 1;
    DrawTextW(dc, second, -1, &r2, flags | DT_NOCLIP);
    if (twice) {
      OffsetRect(&r2, 1, 0);
      DrawTextW(dc, second, -1, &r2, flags | DT_NOCLIP);
    }
  }
  SetTextColor(dc, oldColour);
}

void CQkMenuManager::DrawMenuArrow(HDC dc, const RECT* rc, BOOL grayed, BOOL selected) {
  const int w = rc->right - rc->left, h = rc->bottom - rc->top;
  if (w <= 0 || h <= 0) return;
  HDC shapeDc = CreateCompatibleDC(dc), colourDc = CreateCompatibleDC(dc);
  HBITMAP shape = CreateBitmap(w, h, 1, 1, nullptr);
  HBITMAP colour = CreateCompatibleBitmap(dc, w, h);
  if (shapeDc && colourDc && shape && colour) {
    HGDIOBJ oldShape = SelectObject(shapeDc, shape);
    HGDIOBJ oldColour = SelectObject(colourDc, colour);
    RECT all = {0, 0, w, h};
    DrawFrameControl(shapeDc, &all, DFC_MENU, DFCS_MENUARROW);
    FillRect(colourDc, &all, QkGetUIBrush(grayed ? COLOR_GRAYTEXT : selected ? COLOR_HIGHLIGHTTEXT : COLOR_MENUTEXT));
    // Black and white must be set for the copy from the monochrome bitmap: its arrow pixels then
    // become 0 and the others all ones, as the AND step needs.
    const COLORREF oldText = SetTextColor(dc, RGB(0, 0, 0));
    const COLORREF oldBk = SetBkColor(dc, RGB(255, 255, 255));
    // XOR, AND, XOR lays the colour down in the arrow's shape without touching the rest. For
    // background D and colour C, an arrow pixel goes D^C, 0, C, and any other pixel goes D^C, D^C,
    // D.
    BitBlt(dc, rc->left, rc->top, w, h, colourDc, 0, 0, SRCINVERT);
    BitBlt(dc, rc->left, rc->top, w, h, shapeDc, 0, 0, SRCAND);
    BitBlt(dc, rc->left, rc->top, w, h, colourDc, 0, 0, SRCINVERT);
    SetTextColor(dc, oldText);
    SetBkColor(dc, oldBk);
    SelectObject(shapeDc, oldShape);
    SelectObject(colourDc, oldColour);
  }
  if (shape) DeleteObject(shape);
  if (colour) DeleteObject(colour);
  if (shapeDc) DeleteDC(shapeDc);
  if (colourDc) DeleteDC(colourDc);
}

void CQkMenuManager::Draw3DCheckmark(HDC dc, const RECT* rc, BOOL selected, HBITMAP checkmark) {
  // Only the system bitmap loaded here is deleted at the end; a bitmap passed in belongs to the
  // menu item.
  HBITMAP bitmap = checkmark ? checkmark : LoadBitmapW(nullptr, MAKEINTRESOURCEW(OBM_CHECK));
  BITMAP bm = {};
  if (!bitmap || !GetObjectW(bitmap, sizeof bm, &bm)) return;
  const int rw = rc->right - rc->left, rh = rc->bottom - rc->top;
  const bool centred = rw > bm.bmWidth;
  // A mark narrower than the cell is centred: cell 21 and bitmap 13 give an offset of 4. Otherwise
  // the middle of the bitmap is cut to the cell width: cell 13 and bitmap 15 start copying at
  // column 1.
  const int side = centred ? bm.bmWidth : rw;
  const int x = rc->left + (rw - side) / 2, y = rc->top + (rh - side) / 2;
  const int sx = centred ? 0 : (bm.bmWidth - side) / 2, sy = centred ? 0 : (bm.bmHeight - side) / 2;
  const COLORREF background = MenuGetSysColor(selected ? COLOR_MENU : COLOR_3DLIGHT);
  HDC mem = CreateCompatibleDC(dc);
  if (mem) {
    HGDIOBJ old = SelectObject(mem, bitmap);
    // A monochrome bitmap takes its two colours from the target DC, which is how the mark gets the
    // menu's colours.
    const COLORREF oldBk = SetBkColor(dc, background);
    const COLORREF oldText = SetTextColor(dc, MenuGetSysColor(COLOR_MENUTEXT));
    BitBlt(dc, x, y, side, side, mem, sx, sy, SRCCOPY);
    SetBkColor(dc, oldBk);
    SetTextColor(dc, oldText);
    SelectObject(mem, old);
    DeleteDC(mem);
  }
  if (centred) {
    RECT frame = {x - 1, y - 1, x + side + 1, y + side + 1};
    QkDrawEdge(dc, &frame, BDR_SUNKENOUTER, BF_RECT);
  }
  if (!checkmark) DeleteObject(bitmap);
}

void CQkMenuManager::DrawButton(const HIMAGELIST lists[3], int index, const RECT* rc, const DRAWITEMSTRUCT* dis) {
  if (!lists[0]) return;
  int iw = 0, ih = 0;
  ImageList_GetIconSize(lists[0], &iw, &ih);
  const int x = rc->left + (rc->right - rc->left - iw) / 2, y = rc->top + (rc->bottom - rc->top - ih) / 2;
  if (dis->itemState & ODS_CHECKED) {
    // Two nested fills leave a one-pixel frame around the button face. When the item is selected,
    // both use the frame colour and the whole area becomes solid.
    RECT frame = *rc;
    InflateRect(&frame, -1, -1);
    MenuFill(dis->hDC, frame, QkGetUIColor(kMenuFrameColour));
    InflateRect(&frame, -1, -1);
    MenuFill(dis->hDC, frame, QkGetUIColor((dis->itemState & ODS_SELECTED) ? kMenuFrameColour : COLOR_BTNFACE));
  }
  HIMAGELIST list = lists[0];
  // A grayed item never uses the hot list; where the fitting list is absent, the normal one
  // serves.
  if ((dis->itemState & ODS_GRAYED) && lists[2])
    list = lists[2];
  else if (!(dis->itemState & ODS_GRAYED) && (dis->itemState & ODS_SELECTED) && lists[1])
    list = lists[1];
  ImageList_Draw(list, index, dis->hDC, x, y, ILD_TRANSPARENT);
}

void CQkMenuManager::AddButtons(HMENU popup, BOOL convert) {
  // The spacers go in before the items are counted, so that the loop below converts them like the
  // others.
  const bool spacers = convert > 0 && InsertColumnSpacers(popup);
  const int count = GetMenuItemCount(popup);
  int running = 0, tallest = 0;
  for (int pos = 0; pos < count; ++pos) {
    WCHAR text[kMenuText] = {};
    MENUITEMINFOW mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_ID | MIIM_SUBMENU | MIIM_DATA | MIIM_TYPE;
    mii.dwTypeData = text;
    mii.cch = kMenuText;
    // Bitmap items are left as they are; FreeButtons skips them by the same test.
    if (!GetMenuItemInfoW(popup, (UINT)pos, TRUE, &mii) || convert <= 0 || (mii.fType & MFT_BITMAP)) continue;
    if (MenuRecordOf(mii.dwItemData)) continue;  // converted already
    MenuItemRecord* r = MenuNewRecord();
    if (!r) continue;
    r->info = mii;
    r->image = -1;
    if (!(mii.fType & MFT_OWNERDRAW)) {
      const bool hasText = !(mii.fType & MFT_SEPARATOR) && mii.dwTypeData == text;
      _qkhotkey shortcut = {};
      if (hasText && MenuMan_GetAcceleratorInfo(mii.wID, &shortcut) == 1) {
        int n = 0;
        // Copying stops at a backspace character, because FreeButtons leaves the shortcut in the
        // restored text: on the next opening the old one is cut off here instead of being doubled.
        // The limit keeps room for the separator and the terminator.
        for (; text[n] && text[n] != u'\b' && n < kMenuText - 2; ++n) r->text[n] = text[n];
        r->text[n++] = u'\b';
        WCHAR name[kMenuText] = {};
        if (Hotkey2_GetKeyName(name, kMenuText, shortcut.key, shortcut.key2, shortcut.modifiers) > 0)
          for (int i = 0; name[i] && n < kMenuText - 1; ++i) r->text[n++] = name[i];
        r->text[n] = 0;
      } else if (hasText) {
        std::memcpy(r->text, text, sizeof text);
        r->text[kMenuText - 1] = 0;
      }
      int image = -1, two = 0;
      HIMAGELIST images = nullptr, hot = nullptr, grayed = nullptr;
      if (MenuMan_GetImage(popup, mii.wID, &image, &images, &hot, &grayed, &two)) {
        r->image = image;
        r->images = images;
        r->hotImages = hot;
        r->grayedImages = grayed;
        r->twoColumns = two;
      } else {
        r->image = MenuMan_GetImageIndex(mii.wID);
        r->images = m_info.images;
        r->hotImages = m_info.hotImages;
        r->grayedImages = m_info.grayedImages;
        r->twoColumns = 0;
      }
    }
    if (spacers) {
      if (IsSpacerMenuItem(r->text)) {
        // A spacer closes a column, so it first holds the height of the items above it, and the
        // sum starts again for the next column. FitSpacersToMenuHeight later turns it into the
        // missing height.
        r->height = running;
        r->spacer = 1;
        r->measured = 1;
        tallest = MenuMax(tallest, running);
        running = 0;
      } else {
        MEASUREITEMSTRUCT mis = {};
        mis.CtlType = ODT_MENU;
        mis.itemID = mii.wID;
        mis.itemData = (ULONG_PTR)r;
        // Measured now rather than when Windows asks, because the spacer heights depend on all
        // items of the menu.
        if (OnMeasureItem(&mis)) {
          r->width = (int)mis.itemWidth;
          r->height = (int)mis.itemHeight;
          r->measured = 1;
          running += r->height;
        }
      }
    }
    MENUITEMINFOW set = {};
    set.cbSize = sizeof set;
    set.fMask = MIIM_TYPE | MIIM_DATA;
    set.fType = mii.fType | MFT_OWNERDRAW;
    // An item the host draws itself keeps its own type data; ordinary text now lives in the
    // record.
    set.dwTypeData = (mii.fType & MFT_OWNERDRAW) ? mii.dwTypeData : nullptr;
    set.dwItemData = (ULONG_PTR)r;
    SetMenuItemInfoW(popup, (UINT)pos, TRUE, &set);
  }
  if (spacers) FitSpacersToMenuHeight(popup, tallest);
}

void CQkMenuManager::FreeButtons(HMENU popup, BOOL convert) {
  if (convert <= 0) return;
  // The count is read anew each time, and the position stays put after a deletion, because the
  // next item has moved into it.
  for (int pos = 0; pos < GetMenuItemCount(popup);) {
    MENUITEMINFOW mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_DATA | MIIM_FTYPE;
    MenuItemRecord* r = nullptr;
    if (GetMenuItemInfoW(popup, (UINT)pos, TRUE, &mii) && !(mii.fType & MFT_BITMAP)) r = MenuRecordOf(mii.dwItemData);
    if (!r) {
      ++pos;
      continue;
    }
    MENUITEMINFOW restore = r->info;
    restore.cbSize = sizeof restore;
    // The submenu is left out of the restore, so the item keeps the one it has now.
    restore.fMask &= ~MIIM_SUBMENU;
    // The saved pointer led to a buffer that ended with AddButtons, so the text comes from the
    // record. It must be set before the record is freed.
    if (!(r->info.fType & MFT_OWNERDRAW)) restore.dwTypeData = (r->info.fType & MFT_SEPARATOR) ? nullptr : r->text;
    SetMenuItemInfoW(popup, (UINT)pos, TRUE, &restore);
    const bool spacer = r->spacer != 0;
    MenuFreeRecord(r);
    if (spacer)
      DeleteMenu(popup, (UINT)pos, MF_BYPOSITION);
    else
      ++pos;
  }
}

// Writes each text item and separator back with its own content, so that Windows measures them
// again with the new settings, and goes down into the submenus.
void CQkMenuManager::RefreshMenus(HMENU menu) {
  const int count = GetMenuItemCount(menu);
  for (int pos = 0; pos < count; ++pos) {
    WCHAR text[kMenuText] = {};
    MENUITEMINFOW mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_ID | MIIM_SUBMENU | MIIM_TYPE | MIIM_STATE;
    mii.dwTypeData = text;
    mii.cch = kMenuText;
    if (!GetMenuItemInfoW(menu, (UINT)pos, TRUE, &mii)) continue;
    // The item's state goes along, so that a refresh does not enable or uncheck it.
    const UINT state = mii.fState & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_DEFAULT);
    if (mii.fType == MFT_STRING) {
      if (mii.hSubMenu)
        ModifyMenuW(menu, (UINT)pos, MF_BYPOSITION | MF_POPUP | state, (UINT_PTR)mii.hSubMenu, text);
      else
        ModifyMenuW(menu, (UINT)pos, MF_BYPOSITION | MF_STRING | state, mii.wID, text);
    } else if (mii.fType & MFT_SEPARATOR) {
      // Turned into a text item for a moment and back, so that the separator really changes and is
      // measured again.
      ModifyMenuW(menu, (UINT)pos, MF_BYPOSITION | MF_STRING, mii.wID, u"QK");
      ModifyMenuW(menu, (UINT)pos, MF_BYPOSITION | MF_SEPARATOR, mii.wID, nullptr);
    }
    if (mii.hSubMenu) RefreshMenus(mii.hSubMenu);
  }
}

HFONT CQkMenuManager::GetMenuFont(BOOL bold) const { return bold ? m_boldFont : m_font; }

COLORREF CQkMenuManager::MenuGetSysColor(int index) const {
  // The tint applies to the listed colours only and wins over the plain lookup; the other flag
  // then merely selects the variant passed on.
  if (m_flags & QKMENUMAN_TINT) {
    static const int kTinted[] = {4, 7, 14, 15, 16, 17, 20, 21, 22, 28};
    for (int t : kTinted)
      if (t == index) return qk::TintPaletteColour(index, (m_flags & QKMENUMAN_UICOLORS) ? 1 : 0);
  }
  return (m_flags & QKMENUMAN_UICOLORS) ? QkGetSysColor(index) : GetSysColor(index);
}

HBRUSH CQkMenuManager::MenuGetSysColorBrush(int index) const {
  return (m_flags & QKMENUMAN_UICOLORS) ? QkGetUIBrush(index) : GetSysColorBrush(index);
}

BOOL CQkMenuManager::IsSpacerMenuItem(LPCWSTR text) const {
  if (!text) return FALSE;
  static const char16_t kSpacer[] = QKMENU_SPACER_TEXT;
  // Compares a prefix, so a longer text that begins with the spacer text counts as a spacer too.
  for (int i = 0; i < kMenuSpacerLength; ++i)
    if (text[i] != kSpacer[i]) return FALSE;  // stops at the text's terminator
  return TRUE;
}

BOOL CQkMenuManager::InsertSpacerMenuItem(HMENU popup, UINT position) {
  WCHAR text[kMenuText];
  QkCchPrintF(text, kMenuText, nullptr, u"%s", QKMENU_SPACER_TEXT);
  MENUITEMINFOW mii = {};
  mii.cbSize = sizeof mii;
  mii.fMask = MIIM_STATE | MIIM_TYPE;
  mii.fType = MFT_STRING;
  // Grayed, so that the filler cannot be chosen.
  mii.fState = MF_GRAYED;
  mii.dwTypeData = text;
  mii.cch = kMenuText;
  return InsertMenuItemW(popup, position, TRUE, &mii);
}

BOOL CQkMenuManager::InsertColumnSpacers(HMENU popup) {
  if (!(m_flags & QKMENUMAN_UICOLORS)) return FALSE;
  BOOL inserted = FALSE;
  int count = GetMenuItemCount(popup);
  for (int pos = 0; pos < count; ++pos) {
    MENUITEMINFOW mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_FTYPE;
    if (!GetMenuItemInfoW(popup, (UINT)pos, TRUE, &mii) || (mii.fType & MFT_OWNERDRAW)) continue;
    // The spacer takes the place of the item that begins a new column and so ends the column
    // before it; stepping on returns to that item. For A, B with a break at B, the menu becomes A,
    // spacer, B and, by the next test, a final spacer for the last column.
    if ((mii.fType & (MFT_MENUBREAK | MFT_MENUBARBREAK)) && InsertSpacerMenuItem(popup, (UINT)pos)) {
      inserted = TRUE;
      ++pos;
      ++count;
    }
    if (pos == count - 1 && inserted && InsertSpacerMenuItem(popup, (UINT)(pos + 1))) {
      ++pos;
      ++count;
    }
  }
  return inserted;
}

void CQkMenuManager::FitSpacersToMenuHeight(HMENU popup, int tallest) {
  const int count = GetMenuItemCount(popup);
  for (int pos = 0; pos < count; ++pos) {
    MENUITEMINFOW mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_DATA;
    if (!GetMenuItemInfoW(popup, (UINT)pos, TRUE, &mii)) continue;
    MenuItemRecord* r = MenuRecordOf(mii.dwItemData);
    // Columns of 60 and 100 pixels give spacers of 40 and 0, so every column ends at the same
    // height. This runs before Windows asks for the sizes and must run once only, since it
    // replaces the stored sum.
    if (r && r->spacer) r->height = tallest - r->height;
  }
}

HRESULT CQkMenuManager::AcceleratorToString(const _qkhotkey* shortcut, LPWSTR buffer, int size) {
  if (!buffer || size <= 0) return S_OK;
  buffer[0] = 0;
  if (shortcut && Hotkey2_GetKeyName(buffer, size, shortcut->key, shortcut->key2, shortcut->modifiers) <= 0)
    buffer[0] = 0;
  return S_OK;
}

UINT CQkMenuManager::VkToScanCode(UINT vk) const {
  const UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
  // A key without a scan code on this keyboard falls back to its virtual-key code.
  return scan ? scan : vk;
}

LPARAM CQkMenuManager::VkToLParam(UINT vk, BOOL extended) const {
  // Builds the part of a key message's lParam that identifies the key: the scan code in bits 16 to
  // 23 and the extended flag in bit 24. Scan code 0x4D with the flag gives 0x14D0000.
  return (LPARAM)(((VkToScanCode(vk) & 0xFFu) << 16) | (extended ? 0x1000000u : 0u));
}

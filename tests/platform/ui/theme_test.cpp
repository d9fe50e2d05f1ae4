// The theme module: its entry points as a system module, theme handles in the two looks, the
// switch and its WM_THEMECHANGED, the part queries, the parent background, and the themed and
// classic pictures of the button states.
#include <algorithm>
#include <string>

#include "window_fixture.h"

namespace {

// Golden("theme_parts.png") gives QK_TEST_DATA_DIR followed by "/ui/theme_parts.png".
std::string Golden(const char* name) { return std::string(QK_TEST_DATA_DIR) + "/ui/" + name; }

using Theme = WindowTest;

// The entry points a caller resolves by name, in the order it keeps them.
const char* const kEntryNames[] = {"OpenThemeData",
                                   "CloseThemeData",
                                   "DrawThemeBackground",
                                   "DrawThemeText",
                                   "GetThemeBackgroundContentRect",
                                   "GetThemeBackgroundExtent",
                                   "GetThemePartSize",
                                   "GetThemeTextExtent",
                                   "GetThemeTextMetrics",
                                   "GetThemeBackgroundRegion",
                                   "HitTestThemeBackground",
                                   "DrawThemeEdge",
                                   "DrawThemeIcon",
                                   "IsThemePartDefined",
                                   "IsThemeBackgroundPartiallyTransparent",
                                   "GetThemeColor",
                                   "GetThemeMetric",
                                   "GetThemeMargins",
                                   "GetThemeString",
                                   "GetThemeBool",
                                   "GetThemeInt",
                                   "GetThemeEnumValue",
                                   "GetThemePosition",
                                   "GetThemeFont",
                                   "GetThemeRect",
                                   "GetThemeIntList",
                                   "GetThemePropertyOrigin",
                                   "SetWindowTheme",
                                   "GetThemeFilename",
                                   "GetThemeSysColor",
                                   "GetThemeSysColorBrush",
                                   "GetThemeSysBool",
                                   "GetThemeSysSize",
                                   "GetThemeSysFont",
                                   "GetThemeSysString",
                                   "GetThemeSysInt",
                                   "IsThemeActive",
                                   "IsAppThemed",
                                   "GetWindowTheme",
                                   "EnableThemeDialogTexture",
                                   "IsThemeDialogTextureEnabled",
                                   "GetThemeAppProperties",
                                   "SetThemeAppProperties",
                                   "GetCurrentThemeName",
                                   "GetThemeDocumentationProperty",
                                   "DrawThemeParentBackground",
                                   "EnableTheming"};

// The order is relied on: a test below uses the handle at index 1 as the Button theme and expects
// the window to report the last one, ExplorerBar.
const char16_t* const kClasses[] = {u"Window", u"Button",    u"Rebar", u"Toolbar",  u"Status",     u"ListView",
                                    u"Header", u"Progress",  u"Tab",   u"Trackbar", u"Tooltip",    u"TreeView",
                                    u"Spin",   u"Scrollbar", u"Edit",  u"ComboBox", u"ExplorerBar"};

// One handle, m, is held across the switch to classic, to tell a fresh load, which must fail, from
// a module already held, which must go on working.
TEST_F(Theme, ModuleLoadsWithAllEntryPointsOnlyWhenThemed) {
  // A name added to or lost from the table stops the build here, before the loop could pass on an
  // incomplete list.
  static_assert(sizeof(kEntryNames) / sizeof(kEntryNames[0]) == 47);
  HMODULE m = LoadLibraryW(u"UxTheme.dll");
  ASSERT_NE(m, nullptr);
  for (const char* name : kEntryNames) EXPECT_NE(GetProcAddress(m, name), nullptr) << name;
  // A caller that resolves the name gets the very function that directly linked code calls, so
  // both work on the same handles and settings.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(m, "OpenThemeData")), reinterpret_cast<void*>(&OpenThemeData));
  EXPECT_EQ(GetProcAddress(m, "NoSuchEntry"), nullptr);
  using IsActiveFn = BOOL (*)(void);
  EXPECT_TRUE(reinterpret_cast<IsActiveFn>(GetProcAddress(m, "IsThemeActive"))());

  QkUi_SetClassicTheme(TRUE);
  // Cleared first, so that the code read below can only come from the failed load.
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(u"uxtheme"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // m is still held at this point, yet a lookup by name no longer finds the module in the classic
  // look.
  EXPECT_EQ(GetModuleHandleW(u"UxTheme.dll"), nullptr);
  // A handle taken before stays usable, and now reports the classic look.
  EXPECT_FALSE(reinterpret_cast<IsActiveFn>(GetProcAddress(m, "IsThemeActive"))());
  EXPECT_TRUE(FreeLibrary(m));

  QkUi_SetClassicTheme(FALSE);
  // The module is found again once the look is themed, and its name is matched without regard to
  // case.
  m = LoadLibraryW(u"UXTHEME.DLL");
  EXPECT_NE(m, nullptr);
  EXPECT_TRUE(FreeLibrary(m));
}

// The themed half fills `open`, and the classic half then uses and closes those same handles, so
// they are not to be closed in between.
TEST_F(Theme, SeventeenClassesOpenWhenThemedAndNoneWhenClassic) {
  HWND w = Make(WS_OVERLAPPEDWINDOW, 0, 0, 100, 100);
  std::vector<HTHEME> open;
  for (const char16_t* c : kClasses) {
    HTHEME h = OpenThemeData(w, c);
    // The class name is narrowed character by character for the failure message, which works
    // because the names are plain ASCII.
    EXPECT_NE(h, nullptr) << std::string(c, c + std::char_traits<char16_t>::length(c));
    open.push_back(h);
  }
  // A window remembers the theme opened for it last, here the one of the final class in kClasses.
  EXPECT_EQ(GetWindowTheme(w), open.back());
  // Names without case; the first known name of a list.
  HTHEME list = OpenThemeData(nullptr, u"NoSuchClass; scrollBAR;Button");
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(IsThemePartDefined(list, SBP_ARROWBTN, 0));  // a scroll-bar part, not a button one
  // A part number the scroll bar class does not define is answered with FALSE and not with an
  // error.
  EXPECT_FALSE(IsThemePartDefined(list, BP_CHECKBOX + 10, 0));
  EXPECT_EQ(CloseThemeData(list), S_OK);
  EXPECT_EQ(OpenThemeData(w, u"NoSuchClass"), nullptr);
  EXPECT_EQ(OpenThemeData(w, nullptr), nullptr);
  EXPECT_TRUE(IsThemeActive());
  EXPECT_TRUE(IsAppThemed());

  QkUi_SetClassicTheme(TRUE);
  EXPECT_FALSE(IsThemeActive());
  EXPECT_FALSE(IsAppThemed());
  for (const char16_t* c : kClasses) EXPECT_EQ(OpenThemeData(w, c), nullptr);
  // Handles opened before still answer; closing them once works, twice does not.
  RECT r = {0, 0, 10, 10}, content;
  // open[1] is the Button theme. The content rectangle is still computed although no new handle
  // can be opened in this look.
  EXPECT_EQ(GetThemeBackgroundContentRect(open[1], nullptr, BP_PUSHBUTTON, PBS_NORMAL, &r, &content), S_OK);
  for (HTHEME h : open) EXPECT_EQ(CloseThemeData(h), S_OK);
  // A closed handle is recognised and refused with E_HANDLE.
  EXPECT_EQ(CloseThemeData(open[0]), E_HANDLE);
  // With its handles closed the window reports no theme, and not a stale handle.
  EXPECT_EQ(GetWindowTheme(w), nullptr);
}

// The five windows cover the ways a broadcast could miss one: two levels of children, a hidden
// window and an owned popup. Each must hear of a switch exactly once, even one that can be reached
// both as a top-level window and through its owner.
TEST_F(Theme, ASwitchSendsThemeChangedToEveryWindowOnce) {
  HWND top = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 200);
  HWND child = Make(WS_CHILD | WS_VISIBLE, 0, 0, 50, 50, top);
  HWND grandchild = Make(WS_CHILD | WS_VISIBLE, 0, 0, 20, 20, child);
  HWND hidden = Make(WS_POPUP, 0, 0, 50, 50);
  HWND owned = Make(WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, top);
  const std::vector<HWND> all = {top, child, grandchild, hidden, owned};
  // Counts messages recorded since the last Clear(). Nothing is cleared between the switches
  // below, so the expected numbers add up: 1 after the first, still 1 after the calls that change
  // nothing, 2 after the way back.
  auto count = [&](HWND h) {
    std::vector<UINT> m = Msgs(h, {WM_THEMECHANGED});
    return int(m.size());
  };
  // Messages left over from creating the windows are run and forgotten first, so that only those
  // of the switch are counted.
  QkUi_PumpIdle();
  Clear();
  QkUi_SetClassicTheme(TRUE);
  for (HWND h : all) EXPECT_EQ(count(h), 1);
  QkUi_SetClassicTheme(TRUE);  // no change, no message
  // EnableTheming works on the same setting as QkUi_SetClassicTheme. The look is classic already,
  // so this succeeds without a message.
  EXPECT_EQ(EnableTheming(FALSE), S_OK);
  for (HWND h : all) EXPECT_EQ(count(h), 1);
  EXPECT_EQ(EnableTheming(TRUE), S_OK);
  for (HWND h : all) EXPECT_EQ(count(h), 2);
  EXPECT_FALSE(QkUi_IsClassicTheme());
  // The windows repaint in the new look.
  QkUi_PumpIdle();
  EXPECT_GT(int(Msgs(top, {WM_NCPAINT}).size()), 0);
  // SetWindowTheme tells only its window.
  Clear();
  // Unlike a switch of the look, this reaches neither the parent nor the child of the window
  // named.
  EXPECT_EQ(SetWindowTheme(child, u"", u""), S_OK);
  EXPECT_EQ(count(child), 1);
  EXPECT_EQ(count(top) + count(grandchild), 0);
  EXPECT_EQ(SetWindowTheme(nullptr, nullptr, nullptr), E_HANDLE);
}

// Handles can be refused at two levels while the look stays themed: for one window through
// SetWindowTheme, and for the whole application through SetThemeAppProperties.
TEST_F(Theme, WindowAndApplicationSettingsTurnHandlesOff) {
  HWND a = Make(WS_OVERLAPPEDWINDOW, 0, 0, 100, 100);
  HWND b = Make(WS_OVERLAPPEDWINDOW, 0, 0, 100, 100);
  ASSERT_EQ(SetWindowTheme(a, u"", u""), S_OK);
  EXPECT_EQ(OpenThemeData(a, u"Button"), nullptr);
  // The second window shows that the setting made on the first is not shared.
  HTHEME hb = OpenThemeData(b, u"Button");
  EXPECT_NE(hb, nullptr);
  CloseThemeData(hb);
  // A class list in place of the caller's.
  ASSERT_EQ(SetWindowTheme(a, nullptr, u"Header"), S_OK);
  HTHEME ha = OpenThemeData(a, u"Button");
  ASSERT_NE(ha, nullptr);
  // The caller asked for Button, but the handle answers for a part of Header, the class set on the
  // window.
  EXPECT_TRUE(IsThemePartDefined(ha, HP_HEADERSORTARROW, 0));
  CloseThemeData(ha);
  // Two null strings take back what was set on the window.
  ASSERT_EQ(SetWindowTheme(a, nullptr, nullptr), S_OK);
  // Without STAP_ALLOW_CONTROLS nothing opens, although the look stays themed.
  SetThemeAppProperties(STAP_ALLOW_NONCLIENT);
  EXPECT_EQ(GetThemeAppProperties(), DWORD(STAP_ALLOW_NONCLIENT));
  EXPECT_EQ(OpenThemeData(b, u"Button"), nullptr);
  EXPECT_TRUE(IsThemeActive());
  EXPECT_TRUE(IsAppThemed());
  // With no flag left the application counts as unthemed. Above, the non-client flag alone was
  // enough for IsAppThemed to stay true.
  SetThemeAppProperties(0);
  EXPECT_FALSE(IsAppThemed());
  // The flags belong to the application and not to a window, so all three are put back; without
  // the controls flag OpenThemeData would go on returning null.
  SetThemeAppProperties(STAP_ALLOW_NONCLIENT | STAP_ALLOW_CONTROLS | STAP_ALLOW_WEBCONTENT);
  // Dialog texture is a per-window setting.
  EXPECT_EQ(EnableThemeDialogTexture(b, ETDT_ENABLETAB), S_OK);
  EXPECT_TRUE(IsThemeDialogTextureEnabled(b));
  EXPECT_FALSE(IsThemeDialogTextureEnabled(a));
}

TEST_F(Theme, PartQueriesAndErrors) {
  HTHEME button = OpenThemeData(nullptr, u"Button");
  HTHEME progress = OpenThemeData(nullptr, u"Progress");
  HTHEME toolbar = OpenThemeData(nullptr, u"Toolbar");
  HTHEME window = OpenThemeData(nullptr, u"Window");
  // All four handles are needed further down, so the test stops here if one is missing.
  ASSERT_TRUE(button && progress && toolbar && window);
  const RECT bound = {10, 20, 110, 50};
  RECT content, extent;
  // The rectangle is 100 by 30. Its content rectangle is kept, since the extent query and the
  // margins below are both checked against it.
  ASSERT_EQ(GetThemeBackgroundContentRect(button, nullptr, BP_PUSHBUTTON, PBS_NORMAL, &bound, &content), S_OK);
  EXPECT_TRUE(content.left > bound.left && content.right < bound.right && content.top > bound.top);
  ASSERT_EQ(GetThemeBackgroundExtent(button, nullptr, BP_PUSHBUTTON, PBS_NORMAL, &content, &extent), S_OK);
  // The two queries are inverses: the extent around the content rectangle must give back the
  // rectangle it came from, to the pixel.
  EXPECT_TRUE(EqualRect(&extent, &bound));
  SIZE sz = {};
  // A check box has a true size of its own, and no rectangle is needed to ask for it.
  ASSERT_EQ(GetThemePartSize(button, nullptr, BP_CHECKBOX, CBS_CHECKEDNORMAL, nullptr, TS_TRUE, &sz), S_OK);
  EXPECT_EQ(sz.cx, 13);
  EXPECT_EQ(sz.cy, 13);
  // A push button fills what it is given, so its drawing size follows the rectangle: 110 - 10 =
  // 100 wide.
  ASSERT_EQ(GetThemePartSize(button, nullptr, BP_PUSHBUTTON, PBS_NORMAL, &bound, TS_DRAW, &sz), S_OK);
  EXPECT_EQ(sz.cx, 100);
  int chunk = 0, space = 0;
  EXPECT_EQ(GetThemeMetric(progress, nullptr, PP_BAR, 0, TMT_PROGRESSCHUNKSIZE, &chunk), S_OK);
  EXPECT_EQ(GetThemeInt(progress, PP_BAR, 0, TMT_PROGRESSSPACESIZE, &space), S_OK);
  EXPECT_GT(chunk, 0);
  // A gap of zero between chunks is a valid answer; a chunk of zero width is not.
  EXPECT_GE(space, 0);
  // The property exists, as Progress has just answered it, but a push button does not carry it.
  // That has an error code of its own, apart from bad handles and bad arguments.
  EXPECT_EQ(GetThemeInt(button, BP_PUSHBUTTON, PBS_NORMAL, TMT_PROGRESSCHUNKSIZE, &chunk), E_PROP_ID_UNSUPPORTED);
  COLORREF c = 0;
  EXPECT_EQ(GetThemeColor(button, BP_PUSHBUTTON, PBS_DISABLED, TMT_TEXTCOLOR, &c), S_OK);
  // The text colours of the theme are the system colours, so themed and classic captions match.
  EXPECT_EQ(c, GetSysColor(COLOR_GRAYTEXT));
  EXPECT_EQ(GetThemeColor(button, BP_PUSHBUTTON, PBS_NORMAL, TMT_TEXTCOLOR, &c), S_OK);
  EXPECT_EQ(c, GetSysColor(COLOR_BTNTEXT));
  MARGINS m = {};
  EXPECT_EQ(GetThemeMargins(button, nullptr, BP_PUSHBUTTON, PBS_NORMAL, TMT_CONTENTMARGINS, nullptr, &m), S_OK);
  // The margins and the content rectangle must describe the same border, or a control that mixes
  // the two queries would misplace its text.
  EXPECT_EQ(m.cxLeftWidth, content.left - bound.left);
  LOGFONTW lf = {};
  EXPECT_EQ(GetThemeFont(button, nullptr, BP_PUSHBUTTON, PBS_NORMAL, TMT_FONT, &lf), S_OK);
  // The structure starts zeroed, so a height other than zero shows that it was filled in.
  EXPECT_NE(lf.lfHeight, 0);
  // Toolbar buttons let the background show; push buttons cover it.
  EXPECT_TRUE(IsThemeBackgroundPartiallyTransparent(toolbar, TP_BUTTON, TS_NORMAL));
  EXPECT_FALSE(IsThemeBackgroundPartiallyTransparent(button, BP_PUSHBUTTON, PBS_NORMAL));
  // A radio button is round and does not cover its corners. A caller that gets TRUE has to draw
  // what lies behind the part first.
  EXPECT_TRUE(IsThemeBackgroundPartiallyTransparent(button, BP_RADIOBUTTON, RBS_CHECKEDNORMAL));
  // Unknown parts and states, bad handles and the entries without a use here.
  Dib d(40, 40, 32);
  const RECT r = {0, 0, 20, 20};
  // The Window class can be opened, but a handle alone does not mean that its parts are drawn:
  // this one is refused.
  EXPECT_EQ(DrawThemeBackground(window, d.dc, 1, 1, &r, nullptr), E_INVALIDARG);
  // Check box states run from 1 to 12, so 13 is the first one past the end.
  EXPECT_EQ(DrawThemeBackground(button, d.dc, BP_CHECKBOX, 13, &r, nullptr), E_INVALIDARG);
  EXPECT_EQ(DrawThemeBackground(button, d.dc, BP_CHECKBOX, 1, nullptr, nullptr), E_INVALIDARG);
  // The handle is valid here; these entries exist so that they can be resolved by name, and they
  // answer with E_NOTIMPL.
  EXPECT_EQ(GetThemeString(button, 1, 1, 0, nullptr, 0), E_NOTIMPL);
  EXPECT_EQ(GetThemeRect(button, 1, 1, 0, nullptr), E_NOTIMPL);
  EXPECT_EQ(GetThemeDocumentationProperty(u"", u"", nullptr, 0), E_NOTIMPL);
  // The closed handles are used once more below with arguments that are otherwise good, so that
  // E_HANDLE can only be about the handle.
  for (HTHEME h : {button, progress, toolbar, window}) CloseThemeData(h);
  EXPECT_EQ(DrawThemeBackground(button, d.dc, BP_CHECKBOX, 1, &r, nullptr), E_HANDLE);
  EXPECT_EQ(GetThemeColor(button, BP_PUSHBUTTON, PBS_NORMAL, TMT_TEXTCOLOR, &c), E_HANDLE);
}

TEST_F(Theme, DrawingKeepsToItsClipAndLeavesTheDcAsItWas) {
  HTHEME button = OpenThemeData(nullptr, u"Button");
  ASSERT_NE(button, nullptr);
  Dib d(30, 20, 32);
  const RECT all = {0, 0, 30, 20};
  // On black, each pixel the theme paints in another colour shows up.
  FillRect(d.dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  // An unusual text colour, so that a DC put back to its defaults, and not to what the caller had
  // set, would be noticed.
  SetTextColor(d.dc, RGB(1, 2, 3));
  SetBkMode(d.dc, OPAQUE);
  HGDIOBJ brush = GetCurrentObject(d.dc, OBJ_BRUSH);
  const RECT clip = {0, 0, 15, 20};
  // The part covers the full 30 pixels of width, but the clip ends at 15. The pixel at x = 7 must
  // be painted and the one at x = 22 must stay black.
  ASSERT_EQ(DrawThemeBackground(button, d.dc, BP_PUSHBUTTON, PBS_NORMAL, &all, &clip), S_OK);
  EXPECT_NE(GetPixel(d.dc, 7, 10), RGB(0, 0, 0));
  EXPECT_EQ(GetPixel(d.dc, 22, 10), RGB(0, 0, 0));  // outside the clip
  EXPECT_EQ(GetTextColor(d.dc), RGB(1, 2, 3));
  EXPECT_EQ(GetBkMode(d.dc), OPAQUE);
  EXPECT_EQ(GetCurrentObject(d.dc, OBJ_BRUSH), brush);
  // A radio button leaves its corners alone.
  const RECT radio = {15, 0, 28, 13};
  // This area lies right of the earlier clip and is therefore still black. The part is 13 by 13 at
  // (15, 0), so (15, 0) is a corner and (21, 6) its middle.
  ASSERT_EQ(DrawThemeBackground(button, d.dc, BP_RADIOBUTTON, RBS_CHECKEDNORMAL, &radio, nullptr), S_OK);
  EXPECT_EQ(GetPixel(d.dc, 15, 0), RGB(0, 0, 0));
  EXPECT_NE(GetPixel(d.dc, 21, 6), RGB(0, 0, 0));
  // Text in the part's colour, transparent; DTT_GRAYED greys it.
  const RECT tr = {0, 0, 30, 20};
  FillRect(d.dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  // A length of -1 means that the text ends at its terminator.
  ASSERT_EQ(DrawThemeText(button, d.dc, BP_PUSHBUTTON, PBS_NORMAL, u"W", -1, DT_SINGLELINE, DTT_GRAYED, &tr), S_OK);
  std::vector<DWORD> px = Pixels(d.dc, 0, 0, 30, 20);
  const DWORD gray = GetSysColor(COLOR_GRAYTEXT);
  // A COLORREF keeps red in the lowest byte, while a 32-bit DIB pixel keeps blue there, so red and
  // blue change places: RGB(1, 2, 3) is 0x030201 as a COLORREF and 0x010203 as a pixel.
  const DWORD grayPx = DWORD(GetRValue(gray)) << 16 | DWORD(GetGValue(gray)) << 8 | GetBValue(gray);
  // One pixel of the exact grey is enough, as the edges of the letter may be blended with the
  // white.
  EXPECT_NE(std::find(px.begin(), px.end(), grayPx), px.end());
  // The text was drawn with a transparent background, yet the caller's mode must be back
  // afterwards.
  EXPECT_EQ(GetBkMode(d.dc), OPAQUE);
  CloseThemeData(button);
}

TEST_F(Theme, IconsComeFromTheImageListAtTheRectanglesCorner) {
  HTHEME t = OpenThemeData(nullptr, u"Toolbar");
  ASSERT_NE(t, nullptr);
  HIMAGELIST list = ImageList_Create(4, 4, ILC_COLOR32, 1, 1);
  ASSERT_NE(list, nullptr);
  Dib image(4, 4, 32);
  const RECT cell = {0, 0, 4, 4};
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  FillRect(image.dc, &cell, red);
  DeleteObject(red);
  // A bitmap can be selected into only one DC at a time, so it has to leave this one before the
  // list reads it.
  SelectObject(image.dc, image.old);  // the list copies the bitmap
  // The list was empty, so its first image gets index 0.
  ASSERT_EQ(ImageList_Add(list, image.bmp, nullptr), 0);
  // Selected again, so that the Dib is as it was before the bitmap was taken out.
  SelectObject(image.dc, image.bmp);
  Dib d(20, 20, 32);
  // The rectangle is 10 by 10 and the image 4 by 4. Drawn unscaled at the corner, it covers (5, 6)
  // to (8, 9); (9, 10) is the first pixel past it on the diagonal. Stretching or centring would
  // fail one of the checks.
  const RECT at = {5, 6, 15, 16};
  EXPECT_EQ(DrawThemeIcon(t, d.dc, TP_BUTTON, TS_NORMAL, &at, list, 0), S_OK);
  EXPECT_EQ(GetPixel(d.dc, 5, 6), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(d.dc, 8, 9), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(d.dc, 9, 10), RGB(0, 0, 0));
  // The list holds one image, so index 7 is a failed draw, while a missing list is a bad argument.
  EXPECT_EQ(DrawThemeIcon(t, d.dc, TP_BUTTON, TS_NORMAL, &at, list, 7), E_FAIL);
  EXPECT_EQ(DrawThemeIcon(t, d.dc, TP_BUTTON, TS_NORMAL, &at, nullptr, 0), E_INVALIDARG);
  ImageList_Destroy(list);
  CloseThemeData(t);
}

TEST_F(Theme, ParentBackgroundComesFromTheParentAtTheChildsPlace) {
  handler = [](HWND h, UINT m, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
    // The parent claims to have erased its background without painting, so the blue square is all
    // that can reach the bitmap. Messages not handled here go on to the default.
    if (m == WM_ERASEBKGND && GetParent(h) == nullptr) return 1;
    if (m != WM_PRINTCLIENT) return std::nullopt;
    // A blue square at (32, 43) of the parent's client area.
    RECT sq = {32, 43, 34, 45};
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    // The wParam of WM_PRINTCLIENT is the DC. The parent draws in its own client coordinates and
    // knows nothing of the child, so the call under test must have shifted the origin.
    FillRect(reinterpret_cast<HDC>(wp), &sq, blue);
    DeleteObject(blue);
    return 0;
  };
  HWND parent = Make(WS_POPUP | WS_VISIBLE, 0, 0, 200, 200);
  HWND child = Make(WS_CHILD | WS_VISIBLE, 30, 40, 50, 50, parent);
  QkUi_PumpIdle();
  Clear();
  Dib d(50, 50, 32);
  EXPECT_EQ(DrawThemeParentBackground(child, d.dc, nullptr), S_OK);
  // Both messages go to the parent alone, the background first and the client content after it, so
  // that the content lies on top.
  EXPECT_EQ(Trace({WM_ERASEBKGND, WM_PRINTCLIENT}),
            (std::vector<std::pair<HWND, UINT>>{{parent, WM_ERASEBKGND}, {parent, WM_PRINTCLIENT}}));
  // The child sits at (30, 40), so the parent's (32, 43) is the child's (2, 3). The square is two
  // pixels wide and ends before x = 4.
  EXPECT_EQ(GetPixel(d.dc, 2, 3), RGB(0, 0, 255));
  EXPECT_EQ(GetPixel(d.dc, 4, 3), RGB(0, 0, 0));
  POINT org;
  GetWindowOrgEx(d.dc, &org);
  EXPECT_EQ(org.x, 0);  // the DC's origin is back
  // Clipped to the rectangle given.
  const RECT black = {0, 0, 50, 50};
  // The blue of the first call is wiped out, else it would look like a failure of the clipping.
  FillRect(d.dc, &black, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  const RECT elsewhere = {10, 10, 50, 50};
  // The rectangle starts at (10, 10), which leaves the square at (2, 3) outside.
  EXPECT_EQ(DrawThemeParentBackground(child, d.dc, &elsewhere), S_OK);
  EXPECT_EQ(GetPixel(d.dc, 2, 3), RGB(0, 0, 0));
  // A window without a parent has no background to ask for.
  EXPECT_EQ(DrawThemeParentBackground(parent, d.dc, nullptr), S_FALSE);
  // No window at all is an error, while a window without a parent is a success that did nothing.
  EXPECT_EQ(DrawThemeParentBackground(nullptr, d.dc, nullptr), E_HANDLE);
}

// Every state of push buttons, check boxes (two- and three-state) and radio buttons, as the
// controls paint them, in both looks.
TEST_F(Theme, ButtonAndCheckBoxStatesMatchTheirGoldens) {
  // `check` is the value sent with BM_SETCHECK: 0 is off, 1 is on and 2 is the mixed state of a
  // three-state box. `pushed` and `disabled` are applied afterwards, on top of it.
  struct Case {
    DWORD style;
    const char16_t* text;
    int check;
    bool pushed, disabled;
  };
  // 17 cases in two columns take nine rows, the last one half filled. Another row would need a
  // taller host window than the 9 * 26 + 10 below, and new goldens.
  const Case cases[] = {
      {BS_PUSHBUTTON, u"Push", 0, false, false},       {BS_DEFPUSHBUTTON, u"Default", 0, false, false},
      {BS_PUSHBUTTON, u"Pushed", 0, true, false},      {BS_PUSHBUTTON, u"Off", 0, false, true},
      {BS_AUTOCHECKBOX, u"Box", 0, false, false},      {BS_AUTOCHECKBOX, u"Checked", 1, false, false},
      {BS_AUTOCHECKBOX, u"Pushed", 0, true, false},    {BS_AUTOCHECKBOX, u"Pushed on", 1, true, false},
      {BS_AUTOCHECKBOX, u"Off", 0, false, true},       {BS_AUTOCHECKBOX, u"Off on", 1, false, true},
      {BS_AUTO3STATE, u"Mixed", 2, false, false},      {BS_AUTO3STATE, u"Mixed off", 2, false, true},
      {BS_AUTORADIOBUTTON, u"Radio", 0, false, false}, {BS_AUTORADIOBUTTON, u"Radio on", 1, false, false},
      {BS_AUTORADIOBUTTON, u"Pushed", 1, true, false}, {BS_AUTORADIOBUTTON, u"Radio off", 1, false, true},
      {BS_GROUPBOX, u"Group", 0, false, false},
  };
  for (bool classic : {false, true}) {
    SCOPED_TRACE(classic ? "classic" : "themed");
    // Set before the windows are made, so that the buttons start out in the look being tested and
    // need no switch.
    QkUi_SetClassicTheme(classic);
    HWND host = Make(WS_POPUP | WS_VISIBLE, 0, 0, 2 * 110 + 10, 9 * 26 + 10);
    int i = 0;
    for (const Case& c : cases) {
      // Cells are 110 by 26, filled left to right. Case 3, for example, lands in the second column
      // of the second row: x = 5 + 110 = 115, y = 5 + 26 = 31.
      const int x = 5 + (i % 2) * 110, y = 5 + (i / 2) * 26;
      ++i;
      HWND b = CreateWindowExW(0, u"Button", c.text, WS_CHILD | WS_VISIBLE | c.style, x, y, 104, 22, host, nullptr,
                               nullptr, nullptr);
      ASSERT_NE(b, nullptr);
      // The stock font is set explicitly, so that the captions in the goldens do not hang on a
      // button's default font.
      SendMessageW(b, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
      SendMessageW(b, BM_SETCHECK, WPARAM(c.check), 0);
      // BM_SETSTATE shows the pressed look without mouse input, so no click follows that would
      // change the check mark.
      if (c.pushed) SendMessageW(b, BM_SETSTATE, TRUE, 0);
      if (c.disabled) EnableWindow(b, FALSE);
    }
    HBITMAP shot = QkUi_Snapshot(host);
    ASSERT_NE(shot, nullptr);
    char message[600];
    // Each look has a golden of its own. On a mismatch the comparison's message is shown with the
    // failure.
    EXPECT_TRUE(QkUi_CompareGolden(shot, Golden(classic ? "buttons_classic.png" : "buttons_themed.png").c_str(), 16, 5,
                                   message, sizeof(message)))
        << message;
    DeleteObject(shot);
    // Destroys the buttons with their host, so that the next look starts with new windows.
    DestroyWindow(host);
  }
}

// The parts of every class the themed look draws, row by row, for a person to look at.
TEST_F(Theme, PartsOfEveryClassMatchTheirGolden) {
  // Each row draws one part in its states from firstState to lastState, both included, at w by h
  // pixels.
  struct Row {
    const char16_t* cls;
    int part, firstState, lastState, w, h;
  };
  const Row rows[] = {
      {u"Button", BP_PUSHBUTTON, 1, 5, 24, 16},
      {u"Button", BP_CHECKBOX, 1, 12, 13, 13},
      {u"Button", BP_RADIOBUTTON, 1, 8, 13, 13},
      {u"Scrollbar", SBP_ARROWBTN, 1, 16, 17, 17},
      {u"Scrollbar", SBP_THUMBBTNVERT, 1, 4, 17, 30},
      {u"Scrollbar", SBP_THUMBBTNHORZ, 1, 4, 30, 17},
      {u"Scrollbar", SBP_GRIPPERVERT, 1, 1, 17, 17},
      {u"Scrollbar", SBP_SIZEBOX, 1, 1, 17, 17},
      {u"Header", HP_HEADERITEM, 1, 3, 40, 20},
      {u"Header", HP_HEADERSORTARROW, 1, 2, 9, 9},
      {u"Spin", SPNP_UP, 1, 4, 16, 12},
      {u"Spin", SPNP_DOWNHORZ, 1, 4, 12, 16},
      {u"Edit", EP_EDITTEXT, 1, 7, 24, 16},
      {u"Progress", PP_BAR, 1, 1, 60, 14},
      {u"Progress", PP_CHUNK, 1, 1, 8, 10},
      {u"Trackbar", TKP_TRACK, 1, 1, 60, 4},
      {u"Trackbar", TKP_THUMB, 1, 5, 11, 20},
      {u"Trackbar", TKP_TICS, 1, 1, 1, 4},
      {u"TreeView", TVP_GLYPH, 1, 2, 9, 9},
      {u"TreeView", TVP_TREEITEM, 1, 6, 24, 14},
      {u"Toolbar", TP_BUTTON, 1, 6, 22, 22},
      {u"Toolbar", TP_SPLITBUTTONDROPDOWN, 1, 6, 12, 22},
      {u"Toolbar", TP_SEPARATOR, 1, 1, 8, 22},
      {u"ComboBox", CP_DROPDOWNBUTTON, 1, 4, 17, 20},
      {u"Tab", TABP_TABITEM, 1, 5, 36, 20},
      {u"Tab", TABP_PANE, 1, 1, 60, 30},
  };
  // The 26 rows take 424 pixels of height, 104 for the gaps and 4 at the top: 532 of 560. The
  // widest is the scroll arrow, with 16 states of 17 + 4 pixels. Rows added to the table must
  // still fit, or they are cut off unseen.
  Dib d(440, 560, 32);
  const RECT all = {0, 0, 440, 560};
  // Parts that let the background show need a known one beneath them, here the usual face colour
  // of dialogs.
  FillRect(d.dc, &all, GetSysColorBrush(COLOR_BTNFACE));
  int y = 4;
  for (const Row& r : rows) {
    HTHEME t = OpenThemeData(nullptr, r.cls);
    ASSERT_NE(t, nullptr);
    int x = 4;
    for (int state = r.firstState; state <= r.lastState; ++state) {
      const RECT at = {x, y, x + r.w, y + r.h};
      // Drawing goes on after a failed state, so one run names each part and state that is
      // refused.
      EXPECT_EQ(DrawThemeBackground(t, d.dc, r.part, state, &at, nullptr), S_OK) << r.part << "/" << state;
      x += r.w + 4;
    }
    y += r.h + 4;
    CloseThemeData(t);
  }
  char message[600];
  EXPECT_TRUE(QkUi_CompareGolden(d.dc, Golden("theme_parts.png").c_str(), 0, 0, message, sizeof(message))) << message;
}

// A window whose theme is turned off paints exactly as under the classic look.
TEST_F(Theme, AWindowWithItsThemeOffPaintsClassic) {
  // Takes a picture of the same check box under the given look, with its own theme left on or
  // turned off. The window is made anew each time, so the three pictures share no state except the
  // look.
  auto shot = [&](bool classic, bool off) {
    QkUi_SetClassicTheme(classic);
    HWND host = Make(WS_POPUP | WS_VISIBLE, 0, 0, 120, 30);
    HWND b = CreateWindowExW(0, u"Button", u"Check", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 5, 5, 100, 20, host,
                             nullptr, nullptr, nullptr);
    SendMessageW(b, BM_SETCHECK, BST_CHECKED, 0);
    // The button exists and is checked by now, so it has to give up its theme while alive, and not
    // merely fail to open one at the start.
    if (off) SetWindowTheme(b, u"", u"");
    HBITMAP bmp = QkUi_Snapshot(host);
    std::vector<DWORD> px(120 * 30);
    EXPECT_TRUE(QkUi_ReadPixels(bmp, 0, 0, 120, 30, px.data()));
    DeleteObject(bmp);
    DestroyWindow(host);
    return px;
  };
  const std::vector<DWORD> classic = shot(true, false), themed = shot(false, false), off = shot(false, true);
  // Without this the next check would prove little: if the two looks painted alike, a window that
  // ignored SetWindowTheme would pass too.
  EXPECT_NE(classic, themed);
  EXPECT_EQ(classic, off);
}

// DrawDib draws as StretchDIBits does, with its source measured from the image's top.
TEST(DrawDib, DrawEqualsStretchDIBits) {
  // A 6 x 4 bottom-up 24-bit image whose pixels all differ, followed by its bits.
  std::vector<BYTE> packed(sizeof(BITMAPINFOHEADER) + 4 * 20);
  // Header and bits lie in one block, the form in which DrawDib can find the bits without a
  // pointer to them. A row is 6 * 3 = 18 bytes, padded to 20 because DIB rows end on a multiple of
  // four.
  auto* bi = reinterpret_cast<BITMAPINFOHEADER*>(packed.data());
  *bi = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 6, 4, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  BYTE* bits = packed.data() + sizeof(BITMAPINFOHEADER);
  // 13 is odd, so the values repeat only after 256 steps and the 80 bytes all differ. A wrong row,
  // column or byte order therefore changes the picture.
  for (int i = 0; i < 4 * 20; ++i) bits[i] = BYTE(i * 13 + 7);
  HDRAWDIB dd = DrawDibOpen();
  ASSERT_NE(dd, nullptr);
  struct Case {
    int xd, yd, wd, hd, xs, ys, ws, hs;
  };
  // The cases are the whole image at its own size, the whole image stretched, an inner part with
  // -1 for the target size, and an inner part stretched.
  for (const Case& c : {Case{0, 0, 6, 4, 0, 0, 6, 4}, Case{3, 2, 13, 9, 0, 0, 6, 4}, Case{1, 1, -1, -1, 1, 1, 3, 2},
                        Case{0, 0, 8, 8, 2, 1, 3, 3}}) {
    Dib a(20, 16, 32), b(20, 16, 32);
    ASSERT_TRUE(DrawDibBegin(dd, a.dc, c.wd, c.hd, bi, c.ws, c.hs, 0));
    // The cases with xs of 0 pass no bits, so they have to be found right behind the header; the
    // others pass the pointer.
    ASSERT_TRUE(DrawDibDraw(dd, a.dc, c.xd, c.yd, c.wd, c.hd, bi, c.xs == 0 ? nullptr : bits, c.xs, c.ys, c.ws, c.hs,
                            DDF_HALFTONE));
    // A target size of -1 means the size of the source. StretchDIBits has no such rule and needs
    // the real numbers.
    const int wd = c.wd == -1 ? c.ws : c.wd, hd = c.hd == -1 ? c.hs : c.hd;
    // For a bottom-up image StretchDIBits counts the source row from the bottom and DrawDib from
    // the top, hence 4 - ys - hs. The third case has ys = 1 and hs = 2, which gives 1; the fourth
    // has ys = 1 and hs = 3, which gives 0.
    ASSERT_NE(StretchDIBits(b.dc, c.xd, c.yd, wd, hd, c.xs, 4 - c.ys - c.hs, c.ws, c.hs, bits,
                            reinterpret_cast<BITMAPINFO*>(bi), DIB_RGB_COLORS, SRCCOPY),
              0);
    EXPECT_EQ(Pixels(a.dc, 0, 0, 20, 16), Pixels(b.dc, 0, 0, 20, 16)) << c.xd << "," << c.yd << " " << c.xs;
    EXPECT_TRUE(DrawDibEnd(dd));
  }
  // The source's top left pixel is the last row in memory.
  Dib one(1, 1, 32);
  ASSERT_TRUE(DrawDibDraw(dd, one.dc, 0, 0, 1, 1, bi, bits, 0, 0, 1, 1, 0));
  // The last row starts at byte 3 * 20 = 60, and a 24-bit pixel is stored blue, green, red. Bytes
  // 60 to 62 are 19, 32 and 45, so the colour is RGB(45, 32, 19).
  EXPECT_EQ(GetPixel(one.dc, 0, 0), RGB(bits[3 * 20 + 2], bits[3 * 20 + 1], bits[3 * 20]));
  // Checking only, bad formats and handles.
  Dib z(4, 4, 32);
  EXPECT_TRUE(DrawDibDraw(dd, z.dc, 0, 0, 4, 4, bi, bits, 0, 0, 4, 4, DDF_DONTDRAW));
  // DDF_DONTDRAW reports success but must leave the bitmap black.
  EXPECT_EQ(GetPixel(z.dc, 0, 0), RGB(0, 0, 0));
  // The errors are tried on a copy, as the good header is needed again by the last call.
  BITMAPINFOHEADER bad = *bi;
  bad.biBitCount = 7;
  EXPECT_FALSE(DrawDibDraw(dd, z.dc, 0, 0, 4, 4, &bad, bits, 0, 0, 4, 4, 0));
  bad = *bi;
  bad.biCompression = 1;  // run-length coded: not drawn here
  EXPECT_FALSE(DrawDibBegin(dd, z.dc, 4, 4, &bad, 4, 4, 0));
  EXPECT_FALSE(DrawDibDraw(dd, z.dc, 0, 0, 4, 4, nullptr, bits, 0, 0, 4, 4, 0));
  // No palette is in use, so there is none to return and realizing it changes no entries.
  EXPECT_EQ(DrawDibGetPalette(dd), nullptr);
  EXPECT_EQ(DrawDibRealize(dd, z.dc, FALSE), 0u);
  EXPECT_TRUE(DrawDibClose(dd));
  // A closed handle is refused by a second close as well as by a draw whose other arguments are
  // good.
  EXPECT_FALSE(DrawDibClose(dd));
  EXPECT_FALSE(DrawDibDraw(dd, z.dc, 0, 0, 4, 4, bi, bits, 0, 0, 4, 4, 0));
}

}  // namespace

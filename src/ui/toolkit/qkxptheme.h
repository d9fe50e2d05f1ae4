// Visual styles for the library's windows and the host: the theme module is loaded at run time and
// its entry points kept in one process-wide record, with one open theme handle per control class.
// The record's member functions draw a part through the theme when visual styles are on, and
// otherwise through a classic fallback that draws the same part with edges and frame controls.
#pragma once
#include "base/qkapi.h"

// Indexes the theme handles and the classic fallbacks; each opens the theme class of its name.
enum QK_API QKXPTHEME_CONTROL : unsigned {
  QKXPTHEME_WINDOW = 0,
  QKXPTHEME_BUTTON = 1,
  QKXPTHEME_REBAR = 2,
  QKXPTHEME_TOOLBAR = 3,
  QKXPTHEME_STATUS = 4,
  QKXPTHEME_LISTVIEW = 5,
  QKXPTHEME_HEADER = 6,
  QKXPTHEME_PROGRESS = 7,
  QKXPTHEME_TAB = 8,
  QKXPTHEME_TRACKBAR = 9,
  QKXPTHEME_TOOLTIP = 10,
  QKXPTHEME_TREEVIEW = 11,
  QKXPTHEME_SPIN = 12,
  QKXPTHEME_SCROLLBAR = 13,
  QKXPTHEME_EDIT = 14,
  QKXPTHEME_COMBOBOX = 15,
  QKXPTHEME_EXPLORERBAR = 16,
  QKXPTHEME_COUNT = 17
};

// The visual-style record. Windows of the library read its fields directly: the active flag tells
// whether to draw themed, the handles and entry points are called as they stand.
struct tXPTHEME {
  DWORD active;   // the handles are open and themed drawing is to be used
  DWORD options;  // the application's choice to use visual styles
  HTHEME hTheme[QKXPTHEME_COUNT];
  HMODULE hModule;  // the theme module; null when not loaded
  // The entry points, in the order they are resolved.
  decltype(&::OpenThemeData) OpenThemeData;
  decltype(&::CloseThemeData) CloseThemeData;
  decltype(&::DrawThemeBackground) DrawThemeBackground;
  decltype(&::DrawThemeText) DrawThemeText;
  decltype(&::GetThemeBackgroundContentRect) GetThemeBackgroundContentRect;
  decltype(&::GetThemeBackgroundExtent) GetThemeBackgroundExtent;
  decltype(&::GetThemePartSize) GetThemePartSize;
  decltype(&::GetThemeTextExtent) GetThemeTextExtent;
  decltype(&::GetThemeTextMetrics) GetThemeTextMetrics;
  decltype(&::GetThemeBackgroundRegion) GetThemeBackgroundRegion;
  decltype(&::HitTestThemeBackground) HitTestThemeBackground;
  decltype(&::DrawThemeEdge) DrawThemeEdge;
  decltype(&::DrawThemeIcon) DrawThemeIcon;
  decltype(&::IsThemePartDefined) IsThemePartDefined;
  decltype(&::IsThemeBackgroundPartiallyTransparent) IsThemeBackgroundPartiallyTransparent;
  decltype(&::GetThemeColor) GetThemeColor;
  decltype(&::GetThemeMetric) GetThemeMetric;
  decltype(&::GetThemeMargins) GetThemeMargins;
  decltype(&::GetThemeString) GetThemeString;
  decltype(&::GetThemeBool) GetThemeBool;
  decltype(&::GetThemeInt) GetThemeInt;
  decltype(&::GetThemeEnumValue) GetThemeEnumValue;
  decltype(&::GetThemePosition) GetThemePosition;
  decltype(&::GetThemeFont) GetThemeFont;
  decltype(&::GetThemeRect) GetThemeRect;
  decltype(&::GetThemeIntList) GetThemeIntList;
  decltype(&::GetThemePropertyOrigin) GetThemePropertyOrigin;
  decltype(&::SetWindowTheme) SetWindowTheme;
  decltype(&::GetThemeFilename) GetThemeFilename;
  decltype(&::GetThemeSysColor) GetThemeSysColor;
  decltype(&::GetThemeSysColorBrush) GetThemeSysColorBrush;
  decltype(&::GetThemeSysBool) GetThemeSysBool;
  decltype(&::GetThemeSysSize) GetThemeSysSize;
  decltype(&::GetThemeSysFont) GetThemeSysFont;
  decltype(&::GetThemeSysString) GetThemeSysString;
  decltype(&::GetThemeSysInt) GetThemeSysInt;
  decltype(&::IsThemeActive) IsThemeActive;
  decltype(&::IsAppThemed) IsAppThemed;
  decltype(&::GetWindowTheme) GetWindowTheme;
  decltype(&::EnableThemeDialogTexture) EnableThemeDialogTexture;
  decltype(&::IsThemeDialogTextureEnabled) IsThemeDialogTextureEnabled;
  decltype(&::GetThemeAppProperties) GetThemeAppProperties;
  decltype(&::SetThemeAppProperties) SetThemeAppProperties;
  decltype(&::GetCurrentThemeName) GetCurrentThemeName;
  decltype(&::GetThemeDocumentationProperty) GetThemeDocumentationProperty;
  decltype(&::DrawThemeParentBackground) DrawThemeParentBackground;
  decltype(&::EnableTheming) EnableTheming;

  // For the host: the theme call of the same name on the control's handle when visual styles are
  // on and the handle is open, else the control's classic fallback (E_INVALIDARG for a control
  // without one; the two rectangle queries then copy the input rectangle).
  QK_API HRESULT QkDrawThemeBackground(QKXPTHEME_CONTROL control, HDC dc, int part, int state, const RECT* rect,
                                       const RECT* clipRect) const;
  QK_API HRESULT QkDrawThemeText(QKXPTHEME_CONTROL control, HDC dc, int part, int state, LPCWSTR text, int count,
                                 DWORD textFlags, DWORD textFlags2, const RECT* rect) const;
  QK_API HRESULT QkDrawThemeIcon(QKXPTHEME_CONTROL control, HDC dc, int part, int state, const RECT* rect,
                                 HIMAGELIST imageList, int imageIndex) const;
  QK_API HRESULT QkGetThemeBackgroundContentRect(QKXPTHEME_CONTROL control, HDC dc, int part, int state,
                                                 const RECT* boundingRect, RECT* contentRect) const;
  QK_API HRESULT QkGetThemeBackgroundExtentRect(QKXPTHEME_CONTROL control, HDC dc, int part, int state,
                                                const RECT* contentRect, RECT* extentRect) const;
  QK_API BOOL QkIsThemeBackgroundPartiallyTransparent(QKXPTHEME_CONTROL control, int part, int state) const;
  QK_API HRESULT QkGetThemeTextExtent(QKXPTHEME_CONTROL control, HDC dc, int part, int state, LPCWSTR text,
                                      int count, DWORD textFlags, const RECT* boundingRect, RECT* extentRect);
  // Themed only: E_NOTIMPL otherwise.
  QK_API HRESULT QkGetThemeFont(QKXPTHEME_CONTROL control, HDC dc, int part, int state, int propId, LOGFONTW* font);

 private:
  bool Themed(QKXPTHEME_CONTROL control) const;
};

// Clears the default record, stores the options in it and unpublishes it.
QK_API void XPTheme_Default(DWORD options);
// Loads the theme module into the record, resolves its entry points, opens the handles when visual
// styles are active and publishes the record. With fromAppProperties the option word follows the
// application's theme properties. S_FALSE when the module is missing (nothing published),
// E_UNEXPECTED when an entry point is missing (the record is unpublished).
QK_API HRESULT XPTheme_Initialize(tXPTHEME* record, HWND window, DWORD fromAppProperties);
// The published record, or null.
QK_API tXPTHEME* XPTheme_GetDefault();
// Closes the handles and reopens them when visual styles are active and allowed for controls. A
// null record means the published one. 0.
QK_API LRESULT XPTheme_Handle_WM_THEMECHANGED(tXPTHEME* record, HWND window);
// Closes the record's handles, releases the theme module and clears the record (when a record has
// been published); the record stays published, inactive.
QK_API void XPTheme_Cleanup(tXPTHEME* record);
// A themed check box or radio button for DFCS_* flags, in place of DrawFrameControl with
// DFC_BUTTON; the classic one when no active record is published.
QK_API HRESULT XPTheme_DrawFrameControl(HDC dc, const RECT* rect, UINT dfcsState);

// ---- classic fallbacks ----
// Draws a part of a theme class in the classic look. The base answers E_NOTIMPL for drawing, copies
// rectangles for the two rectangle queries, and measures text in UI font 100.
class QK_API CQkThemeControl {
 public:
  virtual HRESULT DrawPartBackground(HDC dc, int part, int state, const RECT* rect, const RECT* clipRect);
  virtual HRESULT DrawPartText(HDC dc, int part, int state, LPCWSTR text, int count, DWORD textFlags,
                               DWORD textFlags2, const RECT* rect);
  virtual HRESULT DrawPartIcon(HDC dc, int part, int state, const RECT* rect, HIMAGELIST imageList, int imageIndex);
  virtual HRESULT GetPartContentRect(HDC dc, int part, int state, const RECT* boundingRect, RECT* contentRect);
  virtual HRESULT GetPartExtentRect(HDC dc, int part, int state, const RECT* contentRect, RECT* extentRect);
  virtual BOOL IsPartPartiallyTransparent(int part, int state);
  virtual HRESULT GetPartTextExtent(HDC dc, int part, int state, LPCWSTR text, int count, DWORD textFlags,
                                    const RECT* boundingRect, RECT* extentRect);
};

class QK_API CQkButtonThemeControl : public CQkThemeControl {
 public:
  HRESULT DrawPartBackground(HDC dc, int part, int state, const RECT* rect, const RECT* clipRect) override;
  HRESULT DrawPartText(HDC dc, int part, int state, LPCWSTR text, int count, DWORD textFlags, DWORD textFlags2,
                       const RECT* rect) override;
  HRESULT DrawPartIcon(HDC dc, int part, int state, const RECT* rect, HIMAGELIST imageList, int imageIndex) override;
  HRESULT GetPartContentRect(HDC dc, int part, int state, const RECT* boundingRect, RECT* contentRect) override;
  HRESULT GetPartExtentRect(HDC dc, int part, int state, const RECT* contentRect, RECT* extentRect) override;
};

class QK_API CQkToolbarThemeControl : public CQkThemeControl {
 public:
  HRESULT DrawPartBackground(HDC dc, int part, int state, const RECT* rect, const RECT* clipRect) override;
  HRESULT DrawPartText(HDC dc, int part, int state, LPCWSTR text, int count, DWORD textFlags, DWORD textFlags2,
                       const RECT* rect) override;
  HRESULT DrawPartIcon(HDC dc, int part, int state, const RECT* rect, HIMAGELIST imageList, int imageIndex) override;
  BOOL IsPartPartiallyTransparent(int part, int state) override;
};

class QK_API CQkHeaderThemeControl : public CQkThemeControl {
 public:
  HRESULT DrawPartBackground(HDC dc, int part, int state, const RECT* rect, const RECT* clipRect) override;
  HRESULT DrawPartText(HDC dc, int part, int state, LPCWSTR text, int count, DWORD textFlags, DWORD textFlags2,
                       const RECT* rect) override;
};

class QK_API CQkTreeViewThemeControl : public CQkThemeControl {
 public:
  HRESULT DrawPartBackground(HDC dc, int part, int state, const RECT* rect, const RECT* clipRect) override;
};

class QK_API CQkScrollbarThemeControl : public CQkThemeControl {
 public:
  HRESULT DrawPartBackground(HDC dc, int part, int state, const RECT* rect, const RECT* clipRect) override;
  HRESULT DrawPartIcon(HDC dc, int part, int state, const RECT* rect, HIMAGELIST imageList, int imageIndex) override;
};

class QK_API CQkTrackbarThemeControl : public CQkThemeControl {
 public:
  HRESULT DrawPartBackground(HDC dc, int part, int state, const RECT* rect, const RECT* clipRect) override;
};

class QK_API CQkProgressThemeControl : public CQkThemeControl {
 public:
  HRESULT DrawPartBackground(HDC dc, int part, int state, const RECT* rect, const RECT* clipRect) override;
  HRESULT GetPartContentRect(HDC dc, int part, int state, const RECT* boundingRect, RECT* contentRect) override;
};

class QK_API CQkComboBoxThemeControl : public CQkThemeControl {
 public:
  HRESULT DrawPartBackground(HDC dc, int part, int state, const RECT* rect, const RECT* clipRect) override;
};

namespace qk {
// The default record, which the library's windows initialise when none is published yet.
tXPTHEME* XPThemeDefaultRecord();
}  // namespace qk

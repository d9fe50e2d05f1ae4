// Owner-drawn pop-up menus for a host window: the host derives from CQkMenuManager, forwards its
// window messages to MenuMan_HandleMessage and overrides the four virtual operations to supply
// images, shortcuts and menu state. Pop-ups are made owner-drawn when they open and turned back
// when they close, so the host keeps ordinary menu resources.
#pragma once
#include "base/qkapi.h"
#include "ui/toolkit/qkhotkey.h"

// The settings record, copied whole by MenuMan_SetInfo. All zero is the default.
struct _qkmenuman_info {
  int ownerDraw;    // nonzero: pop-ups are drawn by the manager
  int reserved1;
  int imageWidth;   // 0 or less: from image 0 of the command images
  int imageHeight;
  HIMAGELIST images;
  HIMAGELIST hotImages;
  HIMAGELIST grayedImages;
  void* reserved2;
  int reserved3;
  HIMAGELIST checkImages;  // image 0 a check, image 1 a radio dot
  HIMAGELIST checkHotImages;
  HIMAGELIST checkGrayedImages;
};

// Flags of MenuMan_SetFlags.
#define QKMENUMAN_UICOLORS 0x10000000u  // UI colours and brushes; column spacers; the tint's second column
#define QKMENUMAN_TINT 0x20000000u      // menu colours from the tint palette

// The text of a column spacer: a grayed string item whose text starts with it.
#define QKMENU_SPACER_TEXT u"$QK_MENU_SPACER$"

class QK_API CQkMenuManager {
 public:
  CQkMenuManager();
  // Copies hold fonts of their own (the same faces).
  CQkMenuManager(const CQkMenuManager& other);
  CQkMenuManager& operator=(const CQkMenuManager& other);
  // Releases nothing: the host calls MenuMan_DeInit first.
  virtual ~CQkMenuManager();

  // Creates the menu font and its bold twin: QK_E_INITFAILED when they exist already,
  // 0x8004E003 when a font cannot be made. Clears the flags.
  HRESULT MenuMan_Init();
  void MenuMan_DeInit();
  void MenuMan_SetInfo(const _qkmenuman_info* info);
  // Keeps flags & 0x30000000; returns the previous flags.
  UINT MenuMan_SetFlags(UINT flags);
  // TranslateAcceleratorW; pop-ups opened meanwhile are not converted.
  int MenuMan_TranslateAccelerator(HWND window, HACCEL accelerators, MSG* msg);
  // TRUE when the message was consumed; *result then holds the answer.
  BOOL MenuMan_HandleMessage(HWND window, UINT message, WPARAM wp, LPARAM lp, LRESULT* result);

 protected:
  virtual int MenuMan_GetImageIndex(UINT commandId);
  virtual BOOL MenuMan_GetImage(HMENU menu, UINT commandId, int* imageIndex, HIMAGELIST* images,
                                HIMAGELIST* hotImages, HIMAGELIST* grayedImages, int* twoColumns);
  virtual void MenuMan_InitMenuState(HWND window, HMENU popup);
  virtual int MenuMan_GetAcceleratorInfo(UINT commandId, _qkhotkey* shortcut);

  BOOL OnMeasureItem(MEASUREITEMSTRUCT* mis);
  BOOL OnDrawItem(DRAWITEMSTRUCT* dis);
  void DrawMenuItem(DRAWITEMSTRUCT* dis, RECT rc);
  void DrawMenuText(HDC dc, RECT rc, LPCWSTR text, COLORREF colour, BOOL isDefault);
  void DrawMenuArrow(HDC dc, const RECT* rc, BOOL grayed, BOOL selected);
  void Draw3DCheckmark(HDC dc, const RECT* rc, BOOL selected, HBITMAP checkmark);
  void DrawButton(const HIMAGELIST lists[3], int index, const RECT* rc, const DRAWITEMSTRUCT* dis);
  void AddButtons(HMENU popup, BOOL convert);
  void FreeButtons(HMENU popup, BOOL convert);
  void RefreshMenus(HMENU menu);
  HFONT GetMenuFont(BOOL bold) const;
  COLORREF MenuGetSysColor(int index) const;
  HBRUSH MenuGetSysColorBrush(int index) const;
  BOOL IsSpacerMenuItem(LPCWSTR text) const;
  BOOL InsertSpacerMenuItem(HMENU popup, UINT position);
  BOOL InsertColumnSpacers(HMENU popup);
  void FitSpacersToMenuHeight(HMENU popup, int tallest);
  HRESULT AcceleratorToString(const _qkhotkey* shortcut, LPWSTR buffer, int size);
  UINT VkToScanCode(UINT vk) const;
  LPARAM VkToLParam(UINT vk, BOOL extended) const;

 private:
  _qkmenuman_info m_info;
  int m_defaultCx;  // image cell of items without an image list
  int m_defaultCy;
  int m_imageCx;
  int m_imageCy;
  BOOL m_translating;
  HFONT m_font;
  HFONT m_boldFont;
  BOOL m_alreadyBold;
  UINT m_flags;
};

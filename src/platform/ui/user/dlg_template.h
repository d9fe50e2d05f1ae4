// Dialog templates (DLGTEMPLATE and DLGTEMPLATEEX) read into one form, within a known size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/user/windlg.h"

namespace qkui {

// A name or an ordinal of a template (menu, class, item title).
struct NameOrOrdinal {
  bool ordinal = false;
  WORD id = 0;
  std::u16string name;
  bool Empty() const { return !ordinal && name.empty(); }
};

struct DlgItem {
  DWORD helpId = 0, exStyle = 0, style = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  DWORD id = 0;
  std::u16string cls;  // class ordinals 0x80-0x85 become the names of the standard classes
  NameOrOrdinal title;
  std::vector<uint8_t> data;  // creation data, its leading size word included (empty: none)
};

struct DlgTemplate {
  bool ex = false;
  DWORD helpId = 0, exStyle = 0, style = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  NameOrOrdinal menu, cls;
  std::u16string title;
  bool font = false;  // DS_SETFONT: the fields below are set
  WORD pointSize = 0, weight = 0;
  BYTE italic = 0, charset = 0;
  std::u16string face;
  std::vector<DlgItem> items;
};

// Reads a template of `size` bytes (which need no alignment). False for a truncated template, a
// count of items past its end, an unknown class ordinal or a bad version of the extended form;
// nothing beyond data + size is read.
QKPLAT_EXPORT bool ParseDialogTemplate(const void* data, size_t size, DlgTemplate* out);

// A dialog from a template already read (the property sheet builds its pages' templates this
// way): modeless as CreateDialogIndirectParamW, or modal as DialogBoxIndirectParamW.
QKPLAT_EXPORT HWND CreateDialogFromTemplate(HINSTANCE inst, const DlgTemplate& t, HWND parent, DLGPROC proc,
                                            LPARAM param);
QKPLAT_EXPORT INT_PTR DialogBoxFromTemplate(HINSTANCE inst, const DlgTemplate& t, HWND owner, DLGPROC proc,
                                            LPARAM param);

}  // namespace qkui

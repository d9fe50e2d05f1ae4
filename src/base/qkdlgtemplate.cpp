/*
 * Builds binary dialog templates from records and reads templates back into records. When
 * building, a byte writer lays out header and items, with the texts resolved in the given
 * language, and the result is a global block the caller frees. When reading, the parsed texts and
 * creation data are gathered first, then packed behind the records in one block, so that the
 * records' pointers lead into that same block. The resource-pool rewrite joins both ways: it maps
 * a template, changes its bitmap statics and builds it again with the texts taken literally.
 */
#include "base/qkdlgtemplate.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/qklang_internal.h"
#include "base/qkresource.h"
#include "base/qkstrings.h"
#include "base/qkwndutil.h"

namespace {

// Both builders cut a larger count to this before they write it, so the count in the header
// matches the items that follow.
constexpr WORD kMaxControls = 256;

// Null passes as ordinal 0, so code that treats null differently has to test for it first.
bool IsOrdinal(const void* value) { return (ULONG_PTR)value < 0x10000; }

// A text of the records, resolved in the handle's language.
std::u16string DlgtemplateResolve(HQKLANG h, const void* value) {
  if (!value) return u"";
  LPCWSTR text = IsOrdinal(value) ? QkGetString(h, (DWORD)(ULONG_PTR)value) : QkGetStringSmart(h, value);
  // A text that is not found becomes an empty one, so the template is still built, with a blank in
  // that place.
  return text ? text : u"";
}

// The bytes of a template under construction.
class Writer {
 public:
  // The number writers append raw bytes in the machine's order and add no padding; alignment is
  // left to the caller through Align4.
  void Word(WORD v) { Put(&v, 2); }
  void Dword(DWORD v) { Put(&v, 4); }
  void Short(short v) { Put(&v, 2); }
  void Byte(BYTE v) { bytes_.push_back(v); }
  // Each UTF-16 unit takes one word and a zero word ends the text: "OK" takes 6 bytes, an empty
  // text 2.
  void Text(const std::u16string& s) {
    for (char16_t c : s) Word(c);
    Word(0);
  }
  // 0x0000 for none, 0xFFFF and the ordinal, or the name.
  void NameOrOrdinal(const void* value) {
    // Tested before IsOrdinal, which null would pass: it would be written as 0xFFFF and 0 instead
    // of the single zero word that means none.
    if (!value) {
      Word(0);
    } else if (IsOrdinal(value)) {
      Word(0xFFFF);
      Word((WORD)(ULONG_PTR)value);
    } else {
      Text(static_cast<LPCWSTR>(value));
    }
  }
  void Ordinal(WORD id) {
    if (id) {
      Word(0xFFFF);
      Word(id);
    } else {
      Word(0);
    }
  }
  // Pads with zeros to a multiple of four counted from the start of the template: 30 bytes become
  // 32, and 32 stay as they are.
  void Align4() {
    while (bytes_.size() % 4) bytes_.push_back(0);
  }
  void Put(const void* p, size_t n) {
    const BYTE* b = static_cast<const BYTE*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }
  // The bytes in a fixed, zero-filled global block.
  void* Block(DWORD* size) const {
    // With GMEM_FIXED the handle is the address itself, so the block is used without locking and
    // goes to GlobalFree as it is.
    void* block = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, bytes_.size());
    if (!block) return nullptr;
    std::memcpy(block, bytes_.data(), bytes_.size());
    // Set on success only; when the allocation fails the caller's variable keeps its value.
    if (size) *size = (DWORD)bytes_.size();
    return block;
  }

 private:
  std::vector<BYTE> bytes_;
};

// The low ten bits of an LCID are the primary language, and 0x11 is Japanese: 0x0411 & 0x3FF gives
// 0x11.
bool KernelIsJapanese() { return (QkLang_GetLCID(qk::KernelLang()) & 0x3FF) == 0x11; }

// A horizontal dialog unit is a quarter of the average character width, a vertical one an eighth
// of the character height. With units of 6 by 13, a dialog of 200 by 100 units becomes 300 by 163
// pixels, since MulDiv rounds 162.5 up.
void SizeFromUnits(short cx, short cy, const SIZE& units, SIZE* size) {
  size->cx = MulDiv(cx, units.cx, 4);
  size->cy = MulDiv(cy, units.cy, 8);
}

// Without a font size both units are 0, and so is a dialog size computed from them.
void UiUnits(SIZE* units) {
  const tQKUIFONTSIZE* ui = QkGetUIFontSize(100);
  *units = SIZE{ui ? ui->cx : 0, ui ? ui->cy : 0};
}

// The standard class ordinals of dialog items and their names.
const struct {
  WORD ordinal;
  const char16_t* name;
} kClassOrdinals[] = {{0x80, u"Button"},    {0x81, u"Edit"},     {0x82, u"Static"},
                      {0x83, u"ListBox"},   {0x84, u"ScrollBar"}, {0x85, u"ComboBox"}};

// Compares without regard to case, so "BUTTON" gives 0x80. A result of 0 means the class is not a
// standard one and has to be kept by name.
WORD ClassOrdinal(const std::u16string& name) {
  for (const auto& c : kClassOrdinals)
    if (lstrcmpiW(name.c_str(), c.name) == 0) return c.ordinal;
  return 0;
}

// The records of a read template, kept with their texts until they are copied into the block.
struct Mapped {
  // The pointer fields of the header and the controls stay null until the block exists and its
  // addresses are known.
  _qkdlghdrcreateex header = {};
  std::vector<_qkdlgctrlcreateex> controls;
  std::vector<std::u16string> texts;     // every text the records point to, in order
  // A control without data gets an empty entry, so that index i here always belongs to
  // controls[i].
  std::vector<std::vector<BYTE>> data;   // creation data of each control
};

// A name or ordinal of a read template as a record value: an ordinal, or the index + 1 of its text
// (patched into a pointer once the block exists).
struct Ref {
  bool text;
  size_t value;
};

}  // namespace

// Writes the classic layout, whose field order is fixed because readers find each field by walking
// over those before it. Null comes back for a missing header, for missing controls when the count
// is not 0, and when the allocation fails.
QK_API DLGTEMPLATE* QkCreateDialogTemplate(HQKLANG h, const _qkdlghdrcreate* hdr, const _qkdlgctrlcreate* ctl) {
  if (!hdr) return nullptr;
  const WORD count = hdr->count > kMaxControls ? kMaxControls : hdr->count;
  if (count && !ctl) return nullptr;
  Writer w;
  w.Dword(hdr->style);
  w.Dword(hdr->exStyle);
  w.Word(count);
  w.Short(hdr->x), w.Short(hdr->y), w.Short(hdr->cx), w.Short(hdr->cy);
  w.Ordinal(hdr->menu);
  w.Ordinal(hdr->windowClass);
  w.Text(DlgtemplateResolve(h, hdr->title));
  // The font fields are present only when DS_SETFONT is set. Written without the style, they would
  // be read as the start of the first item.
  if (hdr->style & DS_SETFONT) {
    const std::u16string face = DlgtemplateResolve(h, hdr->face);
    // The default font brings its own point size and the header's is ignored. The size depends on
    // the kernel's language, not on h: 9 for Japanese, otherwise 8.
    if (face.empty()) {
      w.Word(KernelIsJapanese() ? 9 : 8);
      w.Text(u"MS Shell Dlg");
    } else {
      w.Word(hdr->pointSize);
      w.Text(face);
    }
  }
  for (WORD i = 0; i < count; ++i) {
    const _qkdlgctrlcreate& c = ctl[i];
    // Each item must start on a DWORD boundary. Aligning before an item rather than after it
    // leaves no padding behind the last one.
    w.Align4();
    w.Dword(c.style);
    w.Dword(c.exStyle);
    w.Short(c.x), w.Short(c.y), w.Short(c.cx), w.Short(c.cy);
    w.Word(c.id);
    // A predefined class is written as 0xFFFF and its ordinal, so a button becomes 0xFFFF, 0x80.
    if (IsOrdinal(c.cls)) {
      w.Word(0xFFFF);
      w.Word((WORD)(ULONG_PTR)c.cls);
    } else {
      w.Text(static_cast<LPCWSTR>(c.cls));
    }
    w.Text(DlgtemplateResolve(h, c.text));
    // The size of the creation data: the classic control record has no field for such data, so it
    // is 0.
    w.Word(0);
  }
  return static_cast<DLGTEMPLATE*>(w.Block(nullptr));
}

namespace {

// The extended template; with plainTexts the texts are taken as they are (texts read from a
// template are never string ids or localized entries, whatever their first characters).
void* BuildTemplateEx(HQKLANG h, const _qkdlghdrcreateex* hdr, const _qkdlgctrlcreateex* ctl, DWORD* size,
                      bool plainTexts) {
  // Under plainTexts an ordinal gives an empty text here; the control loop handles ordinal control
  // texts before it calls this.
  auto text = [&](const void* value) {
    if (!plainTexts) return DlgtemplateResolve(h, value);
    return std::u16string(value && !IsOrdinal(value) ? static_cast<LPCWSTR>(value) : u"");
  };
  if (!hdr) return nullptr;
  const WORD count = hdr->count > kMaxControls ? kMaxControls : hdr->count;
  if (count && !ctl) return nullptr;
  Writer w;
  // Version 1 followed by 0xFFFF marks the extended format; a classic template has its style in
  // these four bytes.
  w.Word(1);
  w.Word(0xFFFF);
  w.Dword(hdr->helpId);
  // The extended format puts the extended style before the style, the reverse of the classic one
  // and of the header record.
  w.Dword(hdr->exStyle);
  w.Dword(hdr->style);
  w.Word(count);
  w.Short(hdr->x), w.Short(hdr->y), w.Short(hdr->cx), w.Short(hdr->cy);
  w.NameOrOrdinal(hdr->menu);
  w.NameOrOrdinal(hdr->windowClass);
  w.Text(text(hdr->title));
  if (hdr->style & DS_SETFONT) {
    const std::u16string face = text(hdr->face);
    // With the default font the header's size, weight, italic and character set are all ignored.
    if (face.empty()) {
      w.Word(8), w.Word(400), w.Byte(0), w.Byte(DEFAULT_CHARSET);
      w.Text(u"MS Shell Dlg");
    } else {
      w.Word(hdr->pointSize), w.Word(hdr->weight), w.Byte(hdr->italic), w.Byte(hdr->charSet);
      w.Text(face);
    }
  }
  for (WORD i = 0; i < count; ++i) {
    const _qkdlgctrlcreateex& c = ctl[i];
    w.Align4();
    w.Dword(c.helpId);
    w.Dword(c.exStyle);
    w.Dword(c.style);
    w.Short(c.x), w.Short(c.y), w.Short(c.cx), w.Short(c.cy);
    // The id takes four bytes here, against two in the classic format.
    w.Dword(c.id);
    if (IsOrdinal(c.cls)) {
      w.Word(0xFFFF);
      w.Word((WORD)(ULONG_PTR)c.cls);
    } else {
      w.Text(static_cast<LPCWSTR>(c.cls));
    }
    if (plainTexts && c.text && IsOrdinal(c.text))
      w.NameOrOrdinal(c.text);  // a resource ordinal read from a template stays one
    else
      w.Text(text(c.text));
    // A size without a data pointer counts as no data. The word written counts only the bytes
    // after it, not itself.
    const WORD n = c.data ? c.dataSize : 0;
    w.Word(n);
    if (n) w.Put(c.data, n);
  }
  return w.Block(size);
}

}  // namespace

QK_API void* QkCreateDialogTemplateEx(HQKLANG h, const _qkdlghdrcreateex* hdr, const _qkdlgctrlcreateex* ctl,
                                      DWORD* size) {
  return BuildTemplateEx(h, hdr, ctl, size, false);
}

// Returns 1 in every case; when an argument is missing, the size is left as it was.
QK_API BOOL QkGetDialogSize(HQKLANG h, const _qkdlghdrcreate* hdr, SIZE* size) {
  if (!hdr || !size) return 1;
  SIZE units = {};
  if (hdr->style & DS_SETFONT) {
    const std::u16string face = DlgtemplateResolve(h, hdr->face);
    // The classic header has no weight, character set or italic flag, so the font is measured as
    // normal weight, default character set and upright.
    if (!face.empty()) QkGetDialogUnitsForFont(face.c_str(), hdr->pointSize, 400, DEFAULT_CHARSET, 0, &units);
  }
  // Reached without DS_SETFONT, without a face, or when measuring left a unit at 0; the UI font's
  // units then replace both.
  if (!units.cx || !units.cy) UiUnits(&units);
  SizeFromUnits(hdr->cx, hdr->cy, units, size);
  return 1;
}

// Works like QkGetDialogSize, but measures the font with the weight, character set and italic flag
// of the extended header.
QK_API BOOL QkGetDialogSizeEx(HQKLANG h, const _qkdlghdrcreateex* hdr, SIZE* size) {
  if (!hdr || !size) return 1;
  SIZE units = {};
  if (hdr->style & DS_SETFONT) {
    const std::u16string face = DlgtemplateResolve(h, hdr->face);
    if (!face.empty())
      QkGetDialogUnitsForFont(face.c_str(), hdr->pointSize, hdr->weight, hdr->charSet, hdr->italic, &units);
  }
  if (!units.cx || !units.cy) UiUnits(&units);
  SizeFromUnits(hdr->cx, hdr->cy, units, size);
  return 1;
}

QK_API DWORD QkDialogTemplateFromRCID(HQKLANG h, LPCWSTR name, const void** tmpl) {
  // Cleared before the first check that can fail, so a result of 0 goes with a null template.
  if (tmpl) *tmpl = nullptr;
  if (!h || !tmpl) return 0;
  HMODULE module = QkFindResInstance(h, name, RT_DIALOG);
  // In the handle's own module the system chooses among the languages of the resource; in another
  // module the handle's language is asked for explicitly.
  HRSRC res = module == h->owner ? FindResourceW(module, name, RT_DIALOG)
                                 : FindResourceExW(module, RT_DIALOG, name, LANGIDFROMLCID(h->lcid));
  HGLOBAL mem = res ? LoadResource(module, res) : nullptr;
  const void* data = mem ? LockResource(mem) : nullptr;
  if (!data) return 0;
  *tmpl = data;
  // The template handed out is the resource's own memory, which the caller must neither change nor
  // free.
  return SizeofResource(module, res);
}

QK_API BOOL QkMapDialogTemplate(const void* tmpl, DWORD size, HGLOBAL* block) {
  if (!tmpl || !size || !block) return 0;
  *block = nullptr;
  QKDLGTEMPLATE* parsed = QkPlat_ParseDialogTemplate(tmpl, size);
  if (!parsed) return 0;
  const QKDLGTEMPLATE& t = *parsed;
  Mapped m;
  // Filled as menu, class, title, face, then class and text of each control. The pointers are read
  // back in this order, so a field added in one place must be added in the other.
  std::vector<Ref> refs;  // per pointer field, in the order below
  auto text = [&](const std::u16string& s) {
    m.texts.push_back(s);
    // Taken after the push, so the first text gets 1; the reader below subtracts 1 again.
    refs.push_back(Ref{true, m.texts.size()});
  };
  auto nameOrOrdinal = [&](const QKDLGNAME& n) {
    if (n.isOrdinal)
      refs.push_back(Ref{false, n.id});
    else if (!n.name[0])
      refs.push_back(Ref{false, 0});
    else
      text(n.name);
  };
  _qkdlghdrcreateex& hdr = m.header;
  hdr.helpId = t.helpId;
  hdr.style = t.style;
  hdr.exStyle = t.exStyle;
  hdr.count = (WORD)t.itemCount;
  hdr.x = t.x, hdr.y = t.y, hdr.cx = t.cx, hdr.cy = t.cy;
  nameOrOrdinal(t.menu);
  nameOrOrdinal(t.cls);
  text(t.title);
  if (t.font) {
    hdr.pointSize = t.pointSize;
    // A classic template stores only size and face, so the other font fields get the values of a
    // normal font.
    hdr.weight = t.ex ? t.weight : 400;
    hdr.italic = t.ex ? t.italic : 0;
    hdr.charSet = t.ex ? t.charset : DEFAULT_CHARSET;
  }
  // The old default face is dropped, so that a template built again gets the default font.
  if (t.font && !(t.pointSize == 8 && lstrcmpiW(t.face, u"MS Sans Serif") == 0) && t.face[0])
    text(t.face);
  else
    refs.push_back(Ref{false, 0});
  for (DWORD i = 0; i < t.itemCount; ++i) {
    const QKDLGITEM& item = t.items[i];
    _qkdlgctrlcreateex c = {};
    c.helpId = item.helpId;
    c.exStyle = item.exStyle;
    c.style = item.style;
    c.x = item.x, c.y = item.y, c.cx = item.cx, c.cy = item.cy;
    c.id = item.id;
    // Standard class names turn into ordinals, "Edit" into 0x81 for example, and need no text in
    // the block.
    if (WORD ordinal = ClassOrdinal(item.cls))
      refs.push_back(Ref{false, ordinal});
    else
      text(item.cls);
    nameOrOrdinal(item.title);
    // The first two bytes of the item's data are its size word and are skipped: 12 bytes give 10
    // bytes of data, 2 or fewer give none.
    m.data.push_back(item.dataSize > 2 ? std::vector<BYTE>(item.data + 2, item.data + item.dataSize)
                                       : std::vector<BYTE>());
    c.dataSize = (WORD)m.data.back().size();
    m.controls.push_back(c);
  }
  QkPlat_FreeDialogTemplate(parsed);  // everything it held is copied
  // One block: header, control records, texts, creation data.
  size_t textBytes = 0;
  for (const auto& s : m.texts) textBytes += (s.size() + 1) * sizeof(WCHAR);
  size_t dataBytes = 0;
  for (const auto& d : m.data) dataBytes += d.size();
  // The records come first because they need the strictest alignment; the creation data comes last
  // because its length may be odd. With two controls the texts start at 64 + 2 * 56 = 176.
  const size_t records = sizeof(_qkdlghdrcreateex) + m.controls.size() * sizeof(_qkdlgctrlcreateex);
  const size_t needed = records + textBytes + dataBytes;
  // Twice the template's size, or more when the records need it.
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, needed > (size_t)size * 2 ? needed : (size_t)size * 2);
  BYTE* base = mem ? static_cast<BYTE*>(GlobalLock(mem)) : nullptr;
  if (!base) {
    if (mem) GlobalFree(mem);
    return 0;
  }
  std::vector<const void*> textPtr;
  BYTE* p = base + records;
  for (const auto& s : m.texts) {
    textPtr.push_back(p);
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    p += (s.size() + 1) * sizeof(WCHAR);
  }
  size_t r = 0;
  // Each call takes the next entry of refs, so the calls must keep the order of recording. An
  // ordinal is stored as a small pointer value, and 0 becomes null.
  auto value = [&]() -> const void* {
    const Ref& ref = refs[r++];
    return ref.text ? textPtr[ref.value - 1] : (const void*)(ULONG_PTR)ref.value;
  };
  hdr.menu = value();
  hdr.windowClass = value();
  hdr.title = value();
  hdr.face = value();
  std::memcpy(base, &hdr, sizeof hdr);
  for (size_t i = 0; i < m.controls.size(); ++i) {
    _qkdlgctrlcreateex& c = m.controls[i];
    c.cls = value();
    c.text = value();
    // p already stands behind the last text, so the data of the controls follow one another from
    // there; without data the pointer stays null.
    if (c.dataSize) {
      std::memcpy(p, m.data[i].data(), c.dataSize);
      c.data = p;
      p += c.dataSize;
    }
    std::memcpy(base + sizeof hdr + i * sizeof c, &c, sizeof c);
  }
  GlobalUnlock(mem);
  *block = mem;
  return 1;
}

QK_API const void* QkFindDialogTemplateInResPool(const _QKRESPOOL* pool, UINT* size, LPCWSTR name, DWORD language) {
  return QkFindResourceInResPool(pool, size, name, RT_DIALOG, language, nullptr);
}

// The result is the dialog's own, or -1 when it could not be started.
QK_API INT_PTR QkResPoolDialogBox(const _QKRESPOOL* pool, HQKLANG h, LPCWSTR name, HWND owner, DLGPROC proc,
                                  LPARAM param) {
  UINT size = 0;
  // Without a language handle the template is looked up in US English (1033).
  const void* tmpl = QkFindDialogTemplateInResPool(pool, &size, name, h ? QkLang_GetLCID(h) : 1033);
  // Parsed only to find out whether the template is well formed; the parsed form is freed at once
  // and the dialog runs from the raw bytes.
  QKDLGTEMPLATE* parsed = tmpl ? QkPlat_ParseDialogTemplate(tmpl, size) : nullptr;
  if (!parsed) return -1;
  QkPlat_FreeDialogTemplate(parsed);
  void* copy = GlobalAlloc(GMEM_FIXED, size);
  if (!copy) return -1;
  std::memcpy(copy, tmpl, size);
  const INT_PTR result =
      QkDialogBoxIndirectParam(h ? h : qk::KernelLang(), static_cast<LPCDLGTEMPLATEW>(copy), owner, proc, param);
  // The dialog is modal and has ended by now, so nothing uses the copy any more.
  GlobalFree(copy);
  return result;
}

namespace qk {

DWORD MapResPoolDialogTemplate(const _QKRESPOOL* pool, void* buffer, DWORD size, DWORD capacity) {
  HGLOBAL block = nullptr;
  if (!buffer || !QkMapDialogTemplate(buffer, size, &block)) return 0;
  BYTE* base = static_cast<BYTE*>(GlobalLock(block));
  _qkdlghdrcreateex* hdr = reinterpret_cast<_qkdlghdrcreateex*>(base);
  _qkdlgctrlcreateex* controls = reinterpret_cast<_qkdlgctrlcreateex*>(base + sizeof *hdr);
  // Plain bytes keep the two-byte kind and the eight-byte handle adjacent; a struct with both as
  // members would be padded to 16 bytes.
  struct BitmapData {
    BYTE bytes[10];
  };
  // Sized once and never grown, because the control records point into its elements until the
  // template has been rebuilt.
  std::vector<BitmapData> data(hdr->count);
  std::vector<HBITMAP> made;
  bool changed = false;
  for (WORD i = 0; i < hdr->count; ++i) {
    _qkdlgctrlcreateex& c = controls[i];
    const bool isStatic = IsOrdinal(c.cls) ? (ULONG_PTR)c.cls == 0x82
                                           : lstrcmpiW(static_cast<LPCWSTR>(c.cls), u"static") == 0;
    // The low five bits of a static's style are its type; the bits above them are separate flags
    // and must not disturb the comparison.
    if (!isStatic || (c.style & 0x1F) != SS_BITMAP || !c.text) continue;
    if (!IsOrdinal(c.text) && !*static_cast<LPCWSTR>(c.text)) continue;
    UINT dibSize = 0;
    const void* dib = QkFindResourceInResPool(pool, &dibSize, static_cast<LPCWSTR>(c.text), RT_BITMAP, 0, nullptr);
    HBITMAP bitmap = dib ? BitmapFromPackedDib(dib, dibSize) : nullptr;
    // A bitmap that is missing or cannot be made leaves its control as it was.
    if (!bitmap) continue;
    made.push_back(bitmap);
    const WORD kind = 1;
    std::memcpy(data[i].bytes, &kind, 2);
    std::memcpy(data[i].bytes + 2, &bitmap, sizeof bitmap);
    c.cls = u"QkKrn_Static_Class";
    c.text = u"";
    c.data = data[i].bytes;
    c.dataSize = 10;
    changed = true;
  }
  DWORD result = 0;
  if (changed) {
    DWORD newSize = 0;
    // The texts came out of a template, so they are passed as plain and not looked up again.
    void* rebuilt = BuildTemplateEx(KernelLang(), hdr, controls, &newSize, true);
    // The caller's buffer is written only once the new template is known to fit; until then it
    // holds the old one unchanged.
    if (rebuilt && newSize <= capacity) {
      std::memcpy(buffer, rebuilt, newSize);
      result = newSize;
    }
    if (rebuilt) GlobalFree(rebuilt);
  }
  // Bitmaps of a template that could not be rewritten belong to no control.
  if (!result)
    for (HBITMAP b : made) DeleteObject(b);
  GlobalUnlock(block);
  GlobalFree(block);
  return result;
}

}  // namespace qk

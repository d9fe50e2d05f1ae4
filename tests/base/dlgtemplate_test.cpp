// Dialog templates built in memory: texts resolved in the handle's language, the control limit,
// the default font, the round trip through the record form, sizes, and templates in resource pools.
#include "base/qkdlgtemplate.h"

#include <gtest/gtest.h>

#include <memory>

#include <cstring>
#include <string>
#include <vector>

#include "base/qklang_internal.h"
#include "base/qkwndutil.h"
#include "base/qkresource.h"
#include "fake_ui_services.h"
#include "test_text.h"
#include "platform/ui/modal_script.h"
#include "platform/ui/uitest.h"
#include "qkkernel_strings.h"

namespace {

class DlgTemplates : public ::testing::Test {
 protected:
  void TearDown() override {
    QkUi_PumpIdle();
    QkUi_ResetState();
  }
  using Parsed = std::unique_ptr<QKDLGTEMPLATE, decltype(&QkPlat_FreeDialogTemplate)>;
  // EXPECT is used because the ASSERT macros need a function that returns void. A failed parse
  // therefore still comes back as null, and callers must ASSERT on the result before they read it.
  static Parsed Parse(const void* t, size_t size) {
    Parsed parsed(QkPlat_ParseDialogTemplate(t, size), &QkPlat_FreeDialogTemplate);
    EXPECT_NE(parsed, nullptr);
    return parsed;
  }
};

// Asks for a font with DS_SETFONT but names no face or size, so the builder has to supply its
// default. The count must match the control array passed beside the header.
_qkdlghdrcreate Header(WORD count) {
  _qkdlghdrcreate h = {};
  h.style = WS_POPUP | WS_CAPTION | DS_SETFONT;
  h.count = count;
  h.cx = 200, h.cy = 100;
  h.title = u"Plain";
  return h;
}

TEST_F(DlgTemplates, TextsControlLimitAndDefaultFont) {
  // More controls than a template keeps: of the 300, indexes 0 to 255 survive.
  std::vector<_qkdlgctrlcreate> controls(300);
  for (size_t i = 0; i < controls.size(); ++i) {
    controls[i] = {};
    // The class field holds either an ordinal or a string pointer; 0x80 is the predefined button
    // class, and control 3 below gives a name instead.
    controls[i].cls = (const void*)(ULONG_PTR)0x80;
    controls[i].id = (WORD)(100 + i);
    controls[i].cx = 20, controls[i].cy = 10;
    controls[i].style = WS_CHILD | WS_VISIBLE;
  }
  // The text field takes three forms: a small integer as a string id, the address of a localized
  // entry, or a plain string. Getting "Left" and "Right" back below shows that the first two were
  // looked up through the language handle.
  controls[0].text = (const void*)(ULONG_PTR)40004;  // a string-table id
  controls[1].text = &QKLS_RIGHT;                     // a localized entry
  controls[2].text = u"Plain text";
  controls[3].cls = u"Edit";
  _qkdlghdrcreate h = Header(300);
  // A handle on a module with the kernel's string tables.
  HMODULE owner = LoadLibraryW(qktest::Utf8ToUtf16(QK_LANGOWNER_PATH).c_str());
  ASSERT_NE(owner, nullptr);
  HQKLANG lang = nullptr;
  ASSERT_EQ(QkLang_Open(&lang, owner, 1033, 0), S_OK);
  DLGTEMPLATE* t = QkCreateDialogTemplate(lang, &h, controls.data());
  // Handle and module are gone before the template is read, so it must carry its own copies of the
  // texts.
  QkLang_Close(lang);
  FreeLibrary(owner);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->cdit, 256);
  const Parsed parsed = Parse(t, GlobalSize(t));
  ASSERT_NE(parsed, nullptr);
  // Must stop the test on failure, since items up to index 255 are read below.
  ASSERT_EQ(parsed->itemCount, 256u);
  EXPECT_EQ(std::u16string(parsed->items[0].title.name), u"Left");
  EXPECT_EQ(std::u16string(parsed->items[1].title.name), u"Right");
  EXPECT_EQ(std::u16string(parsed->items[2].title.name), u"Plain text");
  EXPECT_EQ(std::u16string(parsed->items[4].title.name), u"");  // no text: empty
  EXPECT_EQ(std::u16string(parsed->items[3].cls), u"Edit");
  // The last control kept has index 255, so its id is 100 + 255 = 355.
  EXPECT_EQ(parsed->items[255].id, 355u);
  EXPECT_EQ(std::u16string(parsed->face), u"MS Shell Dlg");
  EXPECT_EQ(parsed->pointSize, 8);
  GlobalFree(t);
  // With Japanese as the kernel's language the default font is 9 points.
  HQKLANG k = qk::KernelLang();
  // The kernel handle is shared, so its language is changed for one call only and put back before
  // the next ASSERT. That macro leaves the test on failure and would otherwise leave Japanese set
  // for later tests.
  const DWORD lcid = k->lcid;
  k->lcid = 1041;
  t = QkCreateDialogTemplate(k, &h, controls.data());
  k->lcid = lcid;
  ASSERT_NE(t, nullptr);
  const Parsed japanese = Parse(t, GlobalSize(t));
  ASSERT_NE(japanese, nullptr);
  EXPECT_EQ(japanese->pointSize, 9);
  GlobalFree(t);
  EXPECT_EQ(QkCreateDialogTemplate(k, nullptr, nullptr), nullptr);
}

TEST_F(DlgTemplates, ExtendedTemplateRoundTripsThroughTheRecords) {
  const BYTE creation[4] = {1, 2, 3, 4};
  _qkdlgctrlcreateex controls[2] = {};
  // The values stand in record order: help id, extended style, style, position, size, id, class,
  // text, data and data size. The id 0x12345 needs more than 16 bits, so a cut to a WORD would
  // show.
  controls[0] = {7, WS_EX_CLIENTEDGE, WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 5, 6, 50, 14, 0x12345,
                 (const void*)(ULONG_PTR)0x80, u"Go", nullptr, 0};
  // The other forms in one control: a class given by name, and four bytes of creation data.
  controls[1] = {0, 0, WS_CHILD, 60, 6, 40, 10, 9, u"QkKrn_Static_Class", u"Label", creation, 4};
  _qkdlghdrcreateex h = {};
  h.helpId = 99;
  h.style = WS_POPUP | WS_CAPTION | DS_SETFONT;
  h.exStyle = WS_EX_TOOLWINDOW;
  h.count = 2;
  h.x = 1, h.y = 2, h.cx = 150, h.cy = 80;
  h.menu = (const void*)(ULONG_PTR)200;
  h.windowClass = u"MyDialogClass";
  h.title = u"Round trip";
  h.pointSize = 10, h.weight = 700, h.italic = 1, h.charSet = 0;
  h.face = u"Tahoma";
  DWORD size = 0;
  void* t = QkCreateDialogTemplateEx(qk::KernelLang(), &h, controls, &size);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(size, GlobalSize(t));
  HGLOBAL block = nullptr;
  ASSERT_TRUE(QkMapDialogTemplate(t, size, &block));
  const BYTE* base = static_cast<const BYTE*>(GlobalLock(block));
  const auto* m = reinterpret_cast<const _qkdlghdrcreateex*>(base);
  EXPECT_EQ(m->helpId, 99u);
  EXPECT_EQ(m->style, h.style);
  EXPECT_EQ(m->exStyle, h.exStyle);
  EXPECT_EQ(m->count, 2);
  EXPECT_EQ(m->x, 1);
  EXPECT_EQ(m->cy, 80);
  // A menu given as an ordinal must come back as the same small integer, not as a string pointer.
  EXPECT_EQ((ULONG_PTR)m->menu, 200u);
  EXPECT_EQ(std::u16string(static_cast<LPCWSTR>(m->windowClass)), u"MyDialogClass");
  EXPECT_EQ(std::u16string(static_cast<LPCWSTR>(m->title)), u"Round trip");
  EXPECT_EQ(m->pointSize, 10);
  EXPECT_EQ(m->weight, 700);
  EXPECT_EQ(m->italic, 1);
  EXPECT_EQ(m->charSet, 0);
  EXPECT_EQ(std::u16string(static_cast<LPCWSTR>(m->face)), u"Tahoma");
  // The control records follow the header record directly in the same block.
  const auto* c = reinterpret_cast<const _qkdlgctrlcreateex*>(base + sizeof *m);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(c[i].helpId, controls[i].helpId);
    EXPECT_EQ(c[i].exStyle, controls[i].exStyle);
    EXPECT_EQ(c[i].style, controls[i].style);
    EXPECT_EQ(c[i].x, controls[i].x);
    EXPECT_EQ(c[i].cx, controls[i].cx);
    EXPECT_EQ(c[i].id, controls[i].id);
    // One side is a std::u16string, so this compares the characters and not the two pointers.
    EXPECT_EQ(std::u16string(static_cast<LPCWSTR>(c[i].text)), static_cast<LPCWSTR>(controls[i].text));
    EXPECT_EQ(c[i].dataSize, controls[i].dataSize);
  }
  EXPECT_EQ((ULONG_PTR)c[0].cls, 0x80u);
  EXPECT_EQ(std::u16string(static_cast<LPCWSTR>(c[1].cls)), u"QkKrn_Static_Class");
  EXPECT_EQ(std::memcmp(c[1].data, creation, 4), 0);
  // Built again from the records, the template is the same.
  DWORD again = 0;
  // The mapped records serve as input here, so the block stays locked until the second template is
  // built and compared byte for byte.
  void* t2 = QkCreateDialogTemplateEx(qk::KernelLang(), m, c, &again);
  ASSERT_EQ(again, size);
  EXPECT_EQ(std::memcmp(t, t2, size), 0);
  GlobalUnlock(block);
  GlobalFree(block);
  GlobalFree(t2);
  // A template cut anywhere is refused.
  for (DWORD cut = 0; cut < size - 1; cut += 7) EXPECT_FALSE(QkMapDialogTemplate(t, cut, &block)) << cut;
  // Freed last, because the loop above reads ever longer prefixes of it, starting with an empty
  // one.
  GlobalFree(t);
}

TEST_F(DlgTemplates, OldDefaultFaceIsDropped) {
  _qkdlghdrcreate h = Header(0);
  h.face = u"MS Sans Serif";
  h.pointSize = 8;
  // A null control array is accepted together with a count of 0.
  DLGTEMPLATE* t = QkCreateDialogTemplate(qk::KernelLang(), &h, nullptr);
  HGLOBAL block = nullptr;
  ASSERT_TRUE(QkMapDialogTemplate(t, (DWORD)GlobalSize(t), &block));
  const auto* m = static_cast<const _qkdlghdrcreateex*>(GlobalLock(block));
  // This face at 8 points comes back as no face at all; weight 400 and the default character set
  // are filled in, although the test sets neither.
  EXPECT_EQ(m->face, nullptr);
  EXPECT_EQ(m->weight, 400);
  EXPECT_EQ(m->charSet, DEFAULT_CHARSET);
  GlobalUnlock(block);
  GlobalFree(block);
  GlobalFree(t);
}

TEST_F(DlgTemplates, SizesFollowTheFont) {
  _qkdlghdrcreate h = Header(0);
  SIZE size = {}, units = {};
  // The expected units are measured rather than written down, so the test does not depend on the
  // metrics of the installed font.
  ASSERT_TRUE(QkGetDialogUnitsForFont(u"Arial", 12, 400, DEFAULT_CHARSET, 0, &units));
  h.face = u"Arial";
  h.pointSize = 12;
  EXPECT_EQ(QkGetDialogSize(qk::KernelLang(), &h, &size), 1);
  // Dialog units are quarters of the average character width across and eighths of the character
  // height down. With a width of 7, 200 units make 200 * 7 / 4 = 350 pixels.
  EXPECT_EQ(size.cx, MulDiv(200, units.cx, 4));
  EXPECT_EQ(size.cy, MulDiv(100, units.cy, 8));
  // Without a face: the UI font's size, from the toolkit.
  qktest::FakeUiServices fake;
  // The 12 points still in the header no longer count once the face is null; the width must follow
  // the fake's fixed 7, which gives 350.
  h.face = nullptr;
  EXPECT_EQ(QkGetDialogSize(qk::KernelLang(), &h, &size), 1);
  EXPECT_EQ(size.cx, MulDiv(200, qktest::FakeUiServices::kFontSize.cx, 4));
  _qkdlghdrcreateex hx = {};
  hx.style = DS_SETFONT;
  hx.cx = 40, hx.cy = 16;
  hx.face = u"Arial";
  hx.pointSize = 12;
  hx.weight = 700;
  // Measured again at weight 700, so the extended form must pass the record's weight on to the
  // font.
  ASSERT_TRUE(QkGetDialogUnitsForFont(u"Arial", 12, 700, DEFAULT_CHARSET, 0, &units));
  EXPECT_EQ(QkGetDialogSizeEx(qk::KernelLang(), &hx, &size), 1);
  EXPECT_EQ(size.cx, MulDiv(40, units.cx, 4));
}

// A resource pool holding one dialog template (10) and one bitmap ("RED"), in the .RES layout.
std::vector<BYTE> PoolWith(const void* dialog, DWORD dialogSize, const std::vector<BYTE>& dib) {
  std::vector<BYTE> image(32, 0);
  // The image opens with an empty 32-byte entry: its data size is 0 and its header size, at offset
  // 4, is 32, so a reader steps over it to the first real resource.
  image[4] = 32;
  auto words = [&](std::initializer_list<WORD> ws) {
    // Words are stored low byte first.
    for (WORD w : ws) image.insert(image.end(), {BYTE(w), BYTE(w >> 8)});
  };
  auto add = [&](WORD type, const char16_t* name, WORD ordinal, const void* data, DWORD size) {
    while (image.size() % 4) image.push_back(0);
    // A name takes its characters and a terminator, 8 bytes for "RED"; an ordinal takes 4, the
    // 0xFFFF mark and the number.
    const size_t nameBytes = name ? (std::char_traits<char16_t>::length(name) + 1) * 2 : 4;
    // Two sizes (8), the type (4) and the name, rounded up to 4 bytes, then 16 bytes of fixed
    // fields. An ordinal gives 16 + 16 = 32, "RED" gives 20 + 16 = 36.
    const DWORD headerSize = (DWORD)((8 + 4 + nameBytes + 3) / 4 * 4 + 16);
    // Both sizes are 32-bit values written as two words, low word first; 0xFFFF says that the type
    // is a number.
    words({(WORD)size, (WORD)(size >> 16), (WORD)headerSize, 0, 0xFFFF, type});
    if (name) {
      for (const char16_t* p = name; *p; ++p) words({*p});
      words({0});
    } else {
      words({0xFFFF, ordinal});
    }
    while (image.size() % 4) image.push_back(0);
    // The 16 fixed bytes; 1033 is the language that the lookup in the pool test asks for.
    words({0, 0, 0x30, 1033, 0, 0, 0, 0});
    const BYTE* d = static_cast<const BYTE*>(data);
    image.insert(image.end(), d, d + size);
  };
  // Type 5 is a dialog and type 2 a bitmap.
  add(5, nullptr, 10, dialog, dialogSize);
  add(2, u"RED", 0, dib.data(), (DWORD)dib.size());
  while (image.size() % 4) image.push_back(0);
  return image;
}

std::vector<BYTE> RedDib(int w, int h) {
  // At 32 bits a pixel the rows need no padding and there is no colour table, so the pixels start
  // right after the 40-byte header.
  std::vector<BYTE> dib(40 + w * h * 4, 0);
  BITMAPINFOHEADER bih = {};
  bih.biSize = 40;
  bih.biWidth = w;
  bih.biHeight = h;
  bih.biPlanes = 1;
  bih.biBitCount = 32;
  std::memcpy(dib.data(), &bih, 40);
  // Pixels are stored blue, green, red, so offset 2 is the red byte.
  for (int i = 0; i < w * h; ++i) dib[40 + i * 4 + 2] = 0xFF;
  return dib;
}

TEST_F(DlgTemplates, PoolDialogsRunModallyAndGetTheirBitmaps) {
  _qkdlgctrlcreateex controls[1] = {};
  // A static control (class 0x82) in bitmap style, whose text names the bitmap to fetch from the
  // pool.
  controls[0] = {0, 0, WS_CHILD | WS_VISIBLE | SS_BITMAP, 4, 4, 10, 10, 21, (const void*)(ULONG_PTR)0x82, u"RED",
                 nullptr, 0};
  _qkdlghdrcreateex h = {};
  h.style = WS_POPUP | WS_CAPTION | DS_SETFONT;
  h.count = 1;
  h.cx = 100, h.cy = 60;
  h.title = u"From the pool";
  DWORD size = 0;
  void* t = QkCreateDialogTemplateEx(qk::KernelLang(), &h, controls, &size);
  ASSERT_NE(t, nullptr);
  std::vector<BYTE> image = PoolWith(t, size, RedDib(16, 12));
  GlobalFree(t);
  // The pool holds a pointer into image, so image must outlive it and must not grow from here on.
  // The template itself was copied into the image and could be freed above.
  _QKRESPOOL pool = {0, (DWORD)image.size(), image.data()};
  UINT found = 0;
  const void* tmpl = QkFindDialogTemplateInResPool(&pool, &found, MAKEINTRESOURCEW(10), 1033);
  ASSERT_NE(tmpl, nullptr);
  EXPECT_EQ(found, size);
  {
    ModalScript script;
    // Set up before the call below, which blocks until the dialog ends; the 42 passed to EndDialog
    // must come out as its result.
    script.OnWindow(u"#32770", u"From the pool", [](HWND dlg) { return EndDialog(dlg, 42); });
    EXPECT_EQ(QkResPoolDialogBox(&pool, nullptr, MAKEINTRESOURCEW(10), nullptr, nullptr, 0), 42);
  }
  EXPECT_EQ(QkResPoolDialogBox(&pool, nullptr, MAKEINTRESOURCEW(12), nullptr, nullptr, 0), -1);
  // The bitmap static becomes the library's static with the pool's bitmap.
  std::vector<BYTE> buffer(found + 256);
  // The mapping works in place and makes the template longer, since a class name replaces an
  // ordinal and creation data is added. Hence a copy with 256 spare bytes.
  std::memcpy(buffer.data(), tmpl, found);
  const DWORD newSize = qk::MapResPoolDialogTemplate(&pool, buffer.data(), found, (DWORD)buffer.size());
  ASSERT_GT(newSize, 0u);
  const Parsed parsed = Parse(buffer.data(), newSize);
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(parsed->itemCount, 1u);
  EXPECT_EQ(std::u16string(parsed->items[0].cls), u"QkKrn_Static_Class");
  EXPECT_EQ(std::u16string(parsed->items[0].title.name), u"");
  // Creation data of 12 bytes: the bitmap handle starts at offset 4 and takes 8 bytes in a 64-bit
  // build. It is copied out because it need not be aligned.
  ASSERT_EQ(parsed->items[0].dataSize, 12u);
  HBITMAP bitmap;
  std::memcpy(&bitmap, parsed->items[0].data + 4, sizeof bitmap);
  BITMAP bm = {};
  ASSERT_TRUE(GetObjectW(bitmap, sizeof bm, &bm));
  EXPECT_EQ(bm.bmWidth, 16);
  EXPECT_EQ(bm.bmHeight, 12);
  // The handle taken from the template is released here by the test.
  DeleteObject(bitmap);
  // Too small a buffer: left alone.
  std::memcpy(buffer.data(), tmpl, found);
  // The capacity equals the present size, so nothing can be added. The template was copied in
  // afresh because the first mapping had changed the buffer.
  EXPECT_EQ(qk::MapResPoolDialogTemplate(&pool, buffer.data(), found, found), 0u);
}

TEST(PackedDib, CoreAndInfoHeadersWithinTheirSize) {
  // A 2 x 2 picture at 24 bits with the 12-byte core header, and a 1-bit one with a colour table.
  std::vector<BYTE> core = {12, 0, 0, 0, 2, 0, 2, 0, 1, 0, 24, 0};
  // A row of two 24-bit pixels is 6 bytes, padded to 8, so two rows need 16 bytes.
  core.resize(12 + 16, 0x80);
  HBITMAP b = qk::BitmapFromPackedDib(core.data(), core.size());
  ASSERT_NE(b, nullptr);
  BITMAP bm = {};
  GetObjectW(b, sizeof bm, &bm);
  EXPECT_EQ(bm.bmWidth, 2);
  DeleteObject(b);
  EXPECT_EQ(qk::BitmapFromPackedDib(core.data(), core.size() - 1), nullptr);  // bits cut short
  // The header, two colours of 4 bytes, and two rows of 8 one-bit pixels, each padded from 1 byte
  // to 4.
  std::vector<BYTE> mono(40 + 8 + 8, 0);
  BITMAPINFOHEADER bih = {40, 8, 2, 1, 1, BI_RGB, 0, 0, 0, 0, 0};
  std::memcpy(mono.data(), &bih, 40);
  b = qk::BitmapFromPackedDib(mono.data(), mono.size());
  EXPECT_NE(b, nullptr);
  DeleteObject(b);
  // 44 bytes end after the first of the two colours.
  EXPECT_EQ(qk::BitmapFromPackedDib(mono.data(), 44), nullptr);  // colour table cut short
  bih.biCompression = 1;                                          // run-length coded: refused
  std::memcpy(mono.data(), &bih, 40);
  EXPECT_EQ(qk::BitmapFromPackedDib(mono.data(), mono.size()), nullptr);
}

}  // namespace

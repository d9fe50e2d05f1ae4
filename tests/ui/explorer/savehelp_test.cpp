// Save-dialog helpers: filter lists, template texts in an edit control, template name and notes
// from the text tail, and the resize map that lines a hook's controls up with the save dialog's.
#include <array>
#include <cstring>

#include "base/qklang.h"
#include "shared/filemng/qkfiotexts.h"
#include "ui/explorer/qksavehelp.h"

namespace {

constexpr const char16_t kFilter[] = u"Wave (*.wav;*.bwf)\0*.wav;*.bwf\0MP3\0*.mp3\0";

TEST(SaveHelpFilters, ExtensionOfAFilterAndFilterOfAnExtension) {
  struct Ext {
    int index;
    BOOL ok;
    const char16_t* ext;
  } exts[] = {{0, TRUE, u".wav"}, {1, TRUE, u".mp3"}, {2, FALSE, u""}, {-1, FALSE, u""}};
  for (const Ext& c : exts) {
    WCHAR buf[16] = u"junk";
    EXPECT_EQ(FioSaveAs_GetDefaultExtensionForFilter(kFilter, c.index, buf, 16), c.ok) << c.index;
    EXPECT_EQ(std::u16string(buf), c.ext) << c.index;
  }
  WCHAR buf[4] = u"x";
  EXPECT_TRUE(FioSaveAs_GetDefaultExtensionForFilter(u"All\0*\0", 0, buf, 4));  // no '.': ""
  EXPECT_EQ(buf[0], 0);
  EXPECT_TRUE(FioSaveAs_GetDefaultExtensionForFilter(kFilter, 0, buf, 4));  // cut to the buffer
  EXPECT_EQ(std::u16string(buf), u".wa");
  EXPECT_FALSE(FioSaveAs_GetDefaultExtensionForFilter(nullptr, 0, buf, 4));
  EXPECT_FALSE(FioSaveAs_GetDefaultExtensionForFilter(u"\0*.x\0", 0, buf, 4));       // empty description
  EXPECT_FALSE(FioSaveAs_GetDefaultExtensionForFilter(u"A\0\0B\0*.b\0", 1, buf, 4));  // empty pattern on the way

  struct Index {
    const char16_t* ext;
    int index;
  } indexes[] = {{u"bwf", 0}, {u".BWF", 0}, {u"wav", 0}, {u"mp3", 1}, {u"ogg", -1}, {u"", -1}, {u".", -1}, {u"wa", -1}};
  for (const Index& c : indexes) EXPECT_EQ(FioSaveAs_GetFilterIndexForExtension(kFilter, c.ext), c.index);
  EXPECT_EQ(FioSaveAs_GetFilterIndexForExtension(nullptr, u"wav"), -1);
}

// A bare record with a text tail of `units` characters after `extra` data bytes.
std::vector<BYTE> RecordWithTail(std::u16string_view tail, DWORD units, DWORD extra, DWORD size = 0) {
  const size_t at = QKTEMPLATE_FIXEDSIZE + ((extra + 3) & ~3u);
  std::vector<BYTE> b(at + tail.size() * 2 + 8, 0xEE);
  std::memset(b.data(), 0, QKTEMPLATE_FIXEDSIZE);
  auto* t = reinterpret_cast<tagQKTEMPLATExV2*>(b.data());
  t->Size = size ? size : DWORD(at + tail.size() * 2);
  t->cbExtra = extra;
  t->TextChars = units;
  std::memcpy(b.data() + at, tail.data(), tail.size() * 2);
  return b;
}

TEST(SaveHelpTemplates, NameAndNotesFromTheTail) {
  struct Case {
    std::u16string tail;
    DWORD units, extra, size;
    const char16_t *name, *notes;
  } cases[] = {
      {std::u16string(u"Name\0Notes\0", 11), 11, 5, 0, u"Name", u"Notes"},
      {std::u16string(u"Name\0", 5), 5, 0, 0, u"Name", u""},           // no room for notes
      {std::u16string(u"\0Notes\0", 7), 7, 4, 0, u"", u"Notes"},       // an empty name
      {std::u16string(u"Name\0Notes\0", 11), 0, 0, 0, u"", u""},       // an empty tail
      {std::u16string(u"Name\0Not", 8), 8, 0, 0, u"Name", u""},        // notes without their end
      {std::u16string(u"Name", 4), 4, 0, 0, u"", u""},                 // a name without its end
      {std::u16string(u"Name\0Notes\0", 11), 4000, 0, 0, u"Name", u"Notes"},  // count past the record
      {std::u16string(u"Name\0Notes\0", 11), 11, 0, QKTEMPLATE_FIXEDSIZE + 4, u"", u""},  // size cuts it
  };
  for (const Case& c : cases) {
    auto b = RecordWithTail(c.tail, c.units, c.extra, c.size);
    auto* t = reinterpret_cast<const tagQKTEMPLATExV2*>(b.data());
    EXPECT_EQ(std::u16string(QkFio_GetTemplateName(t)), c.name);
    EXPECT_EQ(std::u16string(QkFio_GetTemplateNotes(t)), c.notes);
  }
  EXPECT_EQ(std::u16string(QkFio_GetTemplateName(nullptr)), u"");
}

tagQKTEMPLATExV2* AudioTemplate(const char16_t* notes) {
  alignas(8) BYTE basic[QKTEMPLATE_MINSIZE] = {};
  auto* b = reinterpret_cast<tagQKTEMPLATExV2*>(basic);
  _qkwaveformat wf{};
  wf.Init(48000, QKSAMPLETYPE_S16, 2, 0, 32);
  QkFio_InitBasicAudioTemplate(*b, &wf);
  tagQKTEMPLATExV2* t = nullptr;
  EXPECT_EQ(QkFio_MakeTemplate(&t, QKTEMPLATE_VERSION2, b, QKTEMPLATE_AUDIO, 0, u"T", notes), S_OK);
  return t;
}

std::u16string TextOf(HWND w) {
  WCHAR buf[1024] = {};
  GetWindowTextW(w, buf, 1024);
  return buf;
}

TEST(SaveHelpTemplates, DescriptionInAnEdit) {
  HWND edit = CreateWindowExW(0, u"EDIT", u"old", WS_POPUP | ES_MULTILINE, 0, 0, 300, 200, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(edit);
  tagQKTEMPLATExV2* plain = AudioTemplate(u"");
  tagQKTEMPLATExV2* noted = AudioTemplate(u"Loud mix");
  WCHAR d[512];
  ASSERT_EQ(QkFio_MakeTemplateDescription(plain, 0, d, 512), S_OK);
  std::u16string description = d;
  while (!description.empty() && description.back() <= u' ') description.pop_back();
  ASSERT_FALSE(description.empty());

  EXPECT_EQ(FioSaveAs_Edit_SetTemplateDescriptionText(edit, plain), S_OK);
  EXPECT_EQ(TextOf(edit), description);
  EXPECT_EQ(FioSaveAs_Edit_SetTemplateDescriptionText(edit, noted), S_OK);
  EXPECT_EQ(TextOf(edit), u"Loud mix\r\n" + description);
  DWORD from = 9, to = 9;
  SendMessageW(edit, EM_GETSEL, WPARAM(&from), LPARAM(&to));
  EXPECT_EQ(from, 0u);
  EXPECT_EQ(to, 0u);
  EXPECT_EQ(FioSaveAs_Edit_AppendTemplateDescriptionText(edit, noted), S_OK);
  EXPECT_EQ(TextOf(edit), u"Loud mix\r\n" + description + u"\r\nLoud mix\r\n" + description);

  EXPECT_EQ(FioSaveAs_Edit_AppendTemplateDescriptionText(edit, nullptr), S_FALSE);
  EXPECT_EQ(FioSaveAs_Edit_SetTemplateDescriptionText(edit, nullptr), S_FALSE);
  EXPECT_EQ(TextOf(edit), u"");
  EXPECT_EQ(FioSaveAs_Edit_SetTemplateDescriptionText(nullptr, plain), E_INVALIDARG);
  EXPECT_EQ(FioSaveAs_Edit_AppendTemplateDescriptionText(nullptr, plain), E_INVALIDARG);
  QkFio_ReleaseTemplate(plain);
  QkFio_ReleaseTemplate(noted);
  DestroyWindow(edit);
}

// A stand-in save dialog: its reference controls at known places, and a hook dialog covering it
// (as the file dialog places it) with one control to move.
class ResizeMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dlg_ = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 100, 50, 600, 500, nullptr, nullptr, nullptr, nullptr);
    const struct {
      int id;
      RECT r;
    } refs[] = {{lst1, {96, 40, 552, 240}},
                {stc3, {96, 252, 200, 272}},
                {cmb1, {196, 280, 440, 302}},
                {IDOK, {452, 248, 552, 274}},
                {ctl1, {8, 40, 88, 240}}};
    for (const auto& c : refs)
      CreateWindowExW(0, u"STATIC", u"", WS_CHILD, c.r.left, c.r.top, c.r.right - c.r.left, c.r.bottom - c.r.top, dlg_,
                      reinterpret_cast<HMENU>(INT_PTR(c.id)), nullptr, nullptr);
    hook_ = CreateWindowExW(0, u"STATIC", u"", WS_CHILD, 0, 0, 600, 500, dlg_, nullptr, nullptr, nullptr);
    ctl_ = CreateWindowExW(0, u"STATIC", u"", WS_CHILD, 10, 360, 50, 20, hook_, reinterpret_cast<HMENU>(INT_PTR(2100)),
                           nullptr, nullptr);
  }
  void TearDown() override { DestroyWindow(dlg_); }
  RECT Placed() const {
    RECT r;
    GetWindowRect(ctl_, &r);
    MapWindowPoints(nullptr, hook_, reinterpret_cast<POINT*>(&r), 2);
    return r;
  }
  void Reset() const { SetWindowPos(ctl_, nullptr, 10, 360, 50, 20, SWP_NOZORDER); }
  HWND dlg_, hook_, ctl_;
};

using Box = std::array<LONG, 4>;
Box B(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

TEST_F(ResizeMapTest, LayoutCodesPlaceTheControl) {
  HQKLANG english = nullptr;
  ASSERT_EQ(QkLang_Open(&english, GetModuleHandleW(nullptr), 0x0409, 0), S_OK);
  HQKLANG previous = qk::SetKernelLang(english);
  SComDlgMapRef map;
  BeginResizeComDlgHookCtrls(&map, dlg_, 0);
  qk::SetKernelLang(previous);
  QkLang_Close(english);
  EXPECT_EQ(map.hdwp, nullptr);
  // lst1 = 1..4, stc3 = 5..8 (its right pulled to the combo's left - 3 = 193), cmb1 = 9..12, OK = 13..16.
  EXPECT_EQ(B(map.rcRef[1]), (Box{96, 252, 193, 272}));
  EXPECT_EQ(B(map.rcRef[3]), (Box{452, 248, 552, 274}));  // an English UI keeps the OK button
  const RECT inset{2, 1, 3, 4};
  // Left and right fields read an even number as the next odd one, top and bottom fields an odd
  // number as the even one before it; 0 and numbers past 20 keep the edge.
  struct Check {
    DWORD layout;
    const RECT* inset;
    RECT want;
  } checks[] = {
      {QKCDLAYOUT(3, 12, 9, 10, 11, 12), nullptr, {196, 280, 440, 302}},
      {QKCDLAYOUT(3, 12, 9, 10, 11, 12), &inset, {198, 281, 437, 298}},
      {QKCDLAYOUT(1, 0, 5, 0, 0, 0), nullptr, {96, 360, 146, 380}},
      {QKCDLAYOUT(2, 0, 0, 0, 16, 0), nullptr, {-42, 360, 8, 380}},
      {QKCDLAYOUT(0, 4, 1, 6, 1, 0), nullptr, {10, 252, 60, 272}},
      {QKCDLAYOUT(3, 8, 4, 0, 2, 13), nullptr, {96, 282, 552, 302}},
      {QKCDLAYOUT(3, 12, 21, 63, 0, 22), nullptr, {10, 360, 60, 380}},
      {QKCDLAYOUT(3, 8, 0, 0, 0, 21), nullptr, {10, 220, 60, 240}},
  };
  for (const Check& c : checks) {
    Reset();
    ResizeComDlgHookCtrl(&map, hook_, 2100, c.layout, c.inset);
    EXPECT_EQ(B(Placed()), B(c.want)) << std::hex << c.layout;
  }
  ResizeComDlgHookCtrl(&map, hook_, 4242, QKCDLAYOUT(3, 12, 9, 10, 11, 12), nullptr);  // no such control
  EndResizeComDlgHookCtrls(&map);

  // Deferred: nothing moves until the end.
  Reset();
  BeginResizeComDlgHookCtrls(&map, dlg_, 1);
  ASSERT_NE(map.hdwp, nullptr);
  ResizeComDlgHookCtrl(&map, hook_, 2100, QKCDLAYOUT(3, 12, 9, 10, 11, 12), nullptr);
  EXPECT_EQ(B(Placed()), (Box{10, 360, 60, 380}));
  EndResizeComDlgHookCtrls(&map);
  EXPECT_EQ(map.hdwp, nullptr);
  EXPECT_EQ(B(Placed()), (Box{196, 280, 440, 302}));
}

// Any UI language but English pulls the OK button's left edge to at most 6 pixels right of the
// type combo.
TEST_F(ResizeMapTest, OtherLanguagesPullTheOkButton) {
  HQKLANG german = nullptr;
  ASSERT_EQ(QkLang_Open(&german, GetModuleHandleW(nullptr), 0x0407, 0), S_OK);
  HQKLANG previous = qk::SetKernelLang(german);
  SComDlgMapRef map;
  BeginResizeComDlgHookCtrls(&map, dlg_, 0);
  qk::SetKernelLang(previous);
  QkLang_Close(german);
  EXPECT_EQ(map.rcRef[3].left, 446);  // min((452 + 440) / 2, 440 + 6)
  EXPECT_EQ(map.rcRef[3].right, 552);
}

}  // namespace

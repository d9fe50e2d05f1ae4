// Fonts and text: the metrics of the bundled faces, extents, ExtTextOutW's options, DrawText's
// formats and GrayString.
#include "ui_fixture.h"

namespace {

// Selects a font into the DC of a new white 32-bit DIB and owns that font from then on. The
// destructor body runs before the members are destroyed, so the DC still exists when the old font
// goes back into it.
struct FontDc {
  explicit FontDc(HFONT f, int w = 200, int h = 60) : d(w, h, 32), font(f) {
    old = SelectObject(d.dc, font);
    PatBlt(d.dc, 0, 0, w, h, WHITENESS);
  }
  ~FontDc() {
    // The old font has to go back first, because a font must not be deleted while it is selected
    // into a DC.
    SelectObject(d.dc, old);
    // A null font gives no OBJ_FONT and is skipped. Stock fonts also pass through here; Win32
    // allows DeleteObject on a stock object.
    if (GetObjectType(font) == OBJ_FONT) DeleteObject(font);
  }
  // Columns and rows that hold a pixel other than white.
  RECT Ink() const {
    // The rectangle starts inside out so that the first inked pixel sets all four sides. A blank
    // page returns it unchanged, with left INT32_MAX and right INT32_MIN.
    RECT r = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (int y = 0; y < d.height; ++y)
      for (int x = 0; x < d.width; ++x)
        if (GetPixel(d.dc, x, y) != RGB(255, 255, 255)) {
          r.left = std::min<LONG>(r.left, x), r.top = std::min<LONG>(r.top, y);
          // Right and bottom are exclusive: a single inked pixel at (10, 5) gives {10, 5, 11, 6}.
          r.right = std::max<LONG>(r.right, x + 1), r.bottom = std::max<LONG>(r.bottom, y + 1);
        }
    return r;
  }
  Dib d;
  HFONT font;
  HGDIOBJ old;
};

}  // namespace

TEST(Fonts, DefaultGuiFontMetricsAndDialogUnits) {
  FontDc t(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
  TEXTMETRICW tm;
  ASSERT_TRUE(GetTextMetricsW(t.d.dc, &tm));
  EXPECT_EQ(tm.tmHeight, 14);
  EXPECT_EQ(tm.tmAscent, 11);
  EXPECT_EQ(tm.tmDescent, 3);
  EXPECT_EQ(tm.tmInternalLeading, 3);
  // TMPF_FIXED_PITCH works backwards in Win32: the bit is set for a font of variable pitch, so
  // this expects a proportional face.
  EXPECT_EQ(tm.tmPitchAndFamily & (TMPF_TRUETYPE | TMPF_FIXED_PITCH), TMPF_TRUETYPE | TMPF_FIXED_PITCH);
  // Dialog base units from the extent of the 52 letters.
  const char16_t* letters = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  SIZE sz;
  ASSERT_TRUE(GetTextExtentPoint32W(t.d.dc, letters, 52, &sz));
  // Adding 26, half of 52, rounds the average width to the nearest pixel: extents from 338 to 389
  // give 7, while 390 would give 8.
  EXPECT_EQ((sz.cx + 26) / 52, 7);
  EXPECT_EQ(sz.cy, 14);
  WCHAR face[40];
  // The 11 is the length of "DejaVu Sans" without its terminating null.
  EXPECT_EQ(GetTextFaceW(t.d.dc, 40, face), 11);
  EXPECT_EQ(std::u16string(face), u"DejaVu Sans");
}

TEST(Fonts, HeightsWeightsAndTheFaceMap) {
  // A negative height asks for the em height, to which the internal leading is added. Ascent and
  // descent are rounded up separately: at -13 that is 13 + 4 = 17, and at -16 the same proportions
  // give about 14.9 and 3.8, so 15 + 4 = 19.
  struct Case {
    LONG height;
    LONG weight;
    const char16_t* face;
    LONG wantHeight;
    const char16_t* wantFace;
  } cases[] = {
      {-11, FW_NORMAL, u"MS Shell Dlg", 14, u"DejaVu Sans"},
      {20, FW_NORMAL, u"Tahoma", 20, u"DejaVu Sans"},  // a positive height is the cell height
      {-13, FW_BOLD, u"Courier New", 17, u"DejaVu Sans Mono"},  // 12.07 and 3.07 rounded up
      {-16, FW_NORMAL, u"Consolas", 19, u"DejaVu Sans Mono"},
  };
  for (const Case& c : cases) {
    HFONT f = CreateFontW(c.height, 0, 0, 0, c.weight, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, c.face);
    FontDc t(f);
    TEXTMETRICW tm;
    ASSERT_TRUE(GetTextMetricsW(t.d.dc, &tm));
    EXPECT_EQ(tm.tmHeight, c.wantHeight) << c.height;
    EXPECT_EQ(tm.tmWeight, c.weight);
    WCHAR face[40];
    GetTextFaceW(t.d.dc, 40, face);
    EXPECT_EQ(std::u16string(face), c.wantFace);
  }
  // The monospaced face has one advance for all letters; the bold face is wider.
  FontDc mono(CreateFontW(-12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, FIXED_PITCH, nullptr));
  SIZE a, b;
  GetTextExtentPoint32W(mono.d.dc, u"iiii", 4, &a);
  GetTextExtentPoint32W(mono.d.dc, u"WWWW", 4, &b);
  EXPECT_EQ(a.cx, b.cx);
  FontDc regular(CreateFontW(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, u"Arial"));
  FontDc bold(CreateFontW(-12, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, u"Arial"));
  GetTextExtentPoint32W(regular.d.dc, u"Hello", 5, &a);
  GetTextExtentPoint32W(bold.d.dc, u"Hello", 5, &b);
  EXPECT_GT(b.cx, a.cx);
}

TEST(Fonts, ExtentsAddTheAdvancesAndTheCharacterExtra) {
  FontDc t(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
  SIZE whole, part;
  GetTextExtentPoint32W(t.d.dc, u"Wave", 4, &whole);
  INT widths[4];
  GetCharWidth32W(t.d.dc, u'W', u'W', &widths[0]);
  GetCharWidth32W(t.d.dc, u'a', u'a', &widths[1]);
  GetCharWidth32W(t.d.dc, u'v', u'v', &widths[2]);
  GetCharWidth32W(t.d.dc, u'e', u'e', &widths[3]);
  // "Wa" is a pair that kerning would normally pull together, so an extent that applied kerning
  // would fall short of this sum.
  EXPECT_EQ(whole.cx, widths[0] + widths[1] + widths[2] + widths[3]);  // no kerning
  // The extra is added after each character, the last one included: 4 * 2 = 8 pixels.
  SetTextCharacterExtra(t.d.dc, 2);
  GetTextExtentPoint32W(t.d.dc, u"Wave", 4, &part);
  EXPECT_EQ(part.cx, whole.cx + 8);
  SetTextCharacterExtra(t.d.dc, 0);
  INT fit = 0, dx[4];
  // The limit is exactly the width of "Wa", so a text that just reaches the limit still counts as
  // fitting. The running extents are filled in beyond the fit as well, which is why dx[3] holds
  // the whole width.
  ASSERT_TRUE(GetTextExtentExPointW(t.d.dc, u"Wave", 4, widths[0] + widths[1], &fit, dx, &part));
  EXPECT_EQ(fit, 2);
  EXPECT_EQ(dx[3], whole.cx);
  EXPECT_FALSE(GetTextExtentPoint32W(t.d.dc, u"x", -1, &part));
  EXPECT_FALSE(GetTextExtentPoint32W(nullptr, u"x", 1, &part));
  // Null text is accepted when the count is zero, and its width is zero.
  EXPECT_TRUE(GetTextExtentPoint32W(t.d.dc, nullptr, 0, &part));
  EXPECT_EQ(part.cx, 0);
}

TEST(Text, TextOutDrawsInTheCellAndAlignsByTheReferencePoint) {
  FontDc t(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
  // With an opaque background the whole cell would count as ink, and the bounds below would no
  // longer measure the glyphs.
  SetBkMode(t.d.dc, TRANSPARENT);
  ASSERT_TRUE(TextOutW(t.d.dc, 10, 5, u"Hg", 2));
  RECT ink = t.Ink();
  SIZE sz;
  GetTextExtentPoint32W(t.d.dc, u"Hg", 2, &sz);
  EXPECT_GE(ink.left, 10);
  EXPECT_LE(ink.right, 10 + sz.cx);
  EXPECT_GE(ink.top, 5);
  EXPECT_LE(ink.bottom, 5 + 14);
  // The baseline is at 5 + 11 = 16. A cap height of 8.02 may just touch a ninth row, so the top of
  // the 'H' may be row 7 or row 8.
  EXPECT_GE(ink.top, 5 + 11 - 9);  // the cap height of 'H' (8.02 pixels) above the baseline
  EXPECT_LE(ink.top, 5 + 11 - 8);
  // TA_RIGHT | TA_BASELINE: the text ends at x and sits on y.
  PatBlt(t.d.dc, 0, 0, 200, 60, WHITENESS);
  SetTextAlign(t.d.dc, TA_RIGHT | TA_BASELINE);
  TextOutW(t.d.dc, 100, 40, u"H", 1);
  ink = t.Ink();
  EXPECT_LE(ink.right, 100);
  // 'H' has no descender and the bottom is exclusive, so the last inked row is 39, directly above
  // the baseline at 40.
  EXPECT_EQ(ink.bottom, 40);
  // An opaque background fills the whole cell.
  PatBlt(t.d.dc, 0, 0, 200, 60, WHITENESS);
  // The alignment stays in the DC until changed, so it is put back before the text is placed by
  // its top left corner again.
  SetTextAlign(t.d.dc, TA_TOP | TA_LEFT);
  SetBkMode(t.d.dc, OPAQUE);
  SetBkColor(t.d.dc, RGB(0, 0, 255));
  TextOutW(t.d.dc, 0, 0, u"i", 1);
  // The cell is 14 pixels high, rows 0 to 13, so row 13 is the last one filled and row 14 stays
  // white.
  EXPECT_EQ(GetPixel(t.d.dc, 0, 13), RGB(0, 0, 255));
  EXPECT_EQ(GetPixel(t.d.dc, 0, 14), RGB(255, 255, 255));
}

TEST(Text, ExtTextOutOpaqueClippedAndSpacing) {
  FontDc t(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
  SetBkColor(t.d.dc, RGB(255, 0, 0));
  RECT rc = {5, 5, 30, 25};
  // Eight 'W's are much wider than the 25-pixel rectangle, so ink ending at 30 shows the clipping.
  // The text cell ends at row 19, so ink down to 25 comes from the opaque fill.
  ASSERT_TRUE(ExtTextOutW(t.d.dc, 5, 5, ETO_OPAQUE | ETO_CLIPPED, &rc, u"WWWWWWWW", 8, nullptr));
  RECT ink = t.Ink();
  EXPECT_EQ(ink.left, 5);
  EXPECT_EQ(ink.top, 5);
  EXPECT_EQ(ink.right, 30);  // clipped to the rectangle
  EXPECT_EQ(ink.bottom, 25);
  EXPECT_EQ(GetPixel(t.d.dc, 29, 24), RGB(255, 0, 0));
  // Spacing array: each letter lands where it says.
  PatBlt(t.d.dc, 0, 0, 200, 60, WHITENESS);
  SetBkMode(t.d.dc, TRANSPARENT);
  // The first entry is the distance from the first letter's origin to the second's. The last entry
  // has no letter after it to place.
  const INT dx[2] = {50, 0};
  ExtTextOutW(t.d.dc, 0, 0, 0, nullptr, u"ll", 2, dx);
  int columns = 0;
  for (int x = 0; x < 200; ++x)
    for (int y = 0; y < 20; ++y)
      if (GetPixel(t.d.dc, x, y) != RGB(255, 255, 255)) {
        // At their normal advances two 'l's would end far to the left of column 40, so ink beyond
        // it belongs to the moved second letter. The break counts each column once.
        if (x > 40) ++columns;
        break;
      }
  EXPECT_GT(columns, 0);
  EXPECT_FALSE(ExtTextOutW(t.d.dc, 0, 0, 0, nullptr, nullptr, 3, nullptr));
}

TEST(Text, UnderlineAndRotation) {
  FontDc under(CreateFontW(-11, 0, 0, 0, 0, 0, TRUE, 0, 0, 0, 0, 0, 0, u"DejaVu Sans"));
  SetBkMode(under.d.dc, TRANSPARENT);
  TextOutW(under.d.dc, 0, 0, u"ab", 2);
  SIZE sz;
  GetTextExtentPoint32W(under.d.dc, u"ab", 2, &sz);
  int row = -1;
  // Rows 11 to 13 lie below the baseline but inside the cell. 'a' and 'b' do not descend, so black
  // at both ends of such a row is the bar. If there is none, row stays -1 and the check fails.
  for (int y = 11; y < 14 && row < 0; ++y)
    if (GetPixel(under.d.dc, sz.cx - 1, y) == 0 && GetPixel(under.d.dc, 0, y) == 0) row = y;
  EXPECT_GE(row, 11);  // a bar below the baseline across the whole text
  // 900: the text goes up from the reference point.
  FontDc up(CreateFontW(-11, 0, 900, 900, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr), 60, 200);
  SetBkMode(up.d.dc, TRANSPARENT);
  TextOutW(up.d.dc, 10, 150, u"Hello", 5);
  RECT ink = up.Ink();
  EXPECT_GT(ink.bottom - ink.top, ink.right - ink.left);
  EXPECT_LE(ink.bottom, 151);
  EXPECT_GE(ink.left, 10);
}

TEST(DrawText, WordBreakCalcRectAndAlignment) {
  FontDc t(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)), 300, 100);
  SetBkMode(t.d.dc, TRANSPARENT);
  SIZE word;
  GetTextExtentPoint32W(t.d.dc, u"alpha beta", 10, &word);
  // The width fits "alpha beta" with two pixels to spare but no third word, so the text breaks
  // into two lines of 14. DT_CALCRECT then shrinks the right side to the widest line, without the
  // space at the break.
  RECT rc = {0, 0, word.cx + 2, 0};
  EXPECT_EQ(DrawTextW(t.d.dc, u"alpha beta alpha beta", -1, &rc, DT_CALCRECT | DT_WORDBREAK), 28);
  EXPECT_EQ(rc.bottom, 28);
  EXPECT_EQ(rc.right, word.cx);
  rc = {0, 0, 0, 0};
  // "\r\n" counts as one break, as "\n" does, which makes three lines of 14. With DT_SINGLELINE
  // the break below does not start a new line.
  EXPECT_EQ(DrawTextW(t.d.dc, u"one\r\ntwo\nthree", -1, &rc, DT_CALCRECT), 42);
  rc = {0, 0, 0, 0};
  EXPECT_EQ(DrawTextW(t.d.dc, u"one\ntwo", -1, &rc, DT_CALCRECT | DT_SINGLELINE), 14);
  // Centred in both directions on one line: the return value is the offset of the text's bottom.
  rc = {0, 0, 300, 100};
  // The text's top is at (100 - 14) / 2 = 43, and its bottom is 14 further down.
  EXPECT_EQ(DrawTextW(t.d.dc, u"Mid", 3, &rc, DT_SINGLELINE | DT_CENTER | DT_VCENTER), 43 + 14);
  RECT ink = t.Ink();
  SIZE mid;
  GetTextExtentPoint32W(t.d.dc, u"Mid", 3, &mid);
  EXPECT_GE(ink.left, (300 - mid.cx) / 2);
  EXPECT_LE(ink.right, (300 + mid.cx) / 2 + 1);
  EXPECT_GE(ink.top, 43);
  EXPECT_LE(ink.bottom, 57);
  EXPECT_EQ(DrawTextW(t.d.dc, u"x", 1, nullptr, 0), 0);
}

TEST(DrawText, PrefixUnderlinesTheNextLetter) {
  FontDc t(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)), 100, 20);
  SetBkMode(t.d.dc, TRANSPARENT);
  RECT rc = {0, 0, 100, 20};
  DrawTextW(t.d.dc, u"&Open", -1, &rc, 0);
  INT o;
  GetCharWidth32W(t.d.dc, u'O', u'O', &o);
  // Below the baseline: a bar under the 'O' only.
  int barRow = -1;
  for (int y = 11; y < 14; ++y) {
    bool full = true;
    for (int x = 0; x < o; ++x) full = full && GetPixel(t.d.dc, x, y) == 0;
    // 'O' does not descend, so a row that is black over its whole advance can only be the prefix
    // bar.
    if (full) barRow = y;
  }
  ASSERT_GE(barRow, 11);
  EXPECT_EQ(GetPixel(t.d.dc, o + 2, barRow), RGB(255, 255, 255));
  // "&&" is one '&', and DT_NOPREFIX shows the '&'.
  RECT a = {0, 0, 0, 0}, b = {0, 0, 0, 0}, c = {0, 0, 0, 0};
  // "&&" draws "A&B", as DT_NOPREFIX does with a single '&'. Without that flag the lone '&' is
  // taken as a prefix and only "AB" is measured, which is narrower.
  DrawTextW(t.d.dc, u"A&&B", -1, &a, DT_CALCRECT);
  DrawTextW(t.d.dc, u"A&B", -1, &b, DT_CALCRECT | DT_NOPREFIX);
  DrawTextW(t.d.dc, u"A&B", -1, &c, DT_CALCRECT);
  EXPECT_EQ(a.right, b.right);
  EXPECT_LT(c.right, b.right);
}

TEST(DrawText, EllipsisForms) {
  FontDc t(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)), 300, 20);
  SIZE full;
  GetTextExtentPoint32W(t.d.dc, u"C:\\Music\\Albums\\song.wav", 24, &full);
  WCHAR text[40] = u"C:\\Music\\Albums\\song.wav";
  RECT rc = {0, 0, full.cx - 20, 20};
  // DT_MODIFYSTRING writes the shortened text back into the buffer, so it has to be a writable
  // array. The rectangle is 20 pixels narrower than the path, which forces the ellipsis.
  DrawTextW(t.d.dc, text, -1, &rc, DT_SINGLELINE | DT_PATH_ELLIPSIS | DT_MODIFYSTRING);
  std::u16string s(text);
  EXPECT_NE(s.find(u"...\\song.wav"), std::u16string::npos) << std::string(s.begin(), s.end());
  SIZE sz;
  GetTextExtentPoint32W(t.d.dc, text, int(s.size()), &sz);
  EXPECT_LE(sz.cx, full.cx - 20);
  WCHAR text2[40] = u"A rather long caption";
  DrawTextW(t.d.dc, text2, -1, &rc, DT_SINGLELINE | DT_END_ELLIPSIS | DT_MODIFYSTRING);
  (void)text2;
  RECT small = {0, 0, 40, 20};
  // At 40 pixels the caption must be cut. The width check below includes the three dots.
  DrawTextW(t.d.dc, text2, -1, &small, DT_SINGLELINE | DT_END_ELLIPSIS | DT_MODIFYSTRING);
  s = text2;
  EXPECT_EQ(s.substr(s.size() - 3), u"...");
  GetTextExtentPoint32W(t.d.dc, text2, int(s.size()), &sz);
  EXPECT_LE(sz.cx, 40);
}

TEST(DrawText, TabsExpandToStops) {
  FontDc t(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)), 300, 20);
  TEXTMETRICW tm;
  GetTextMetricsW(t.d.dc, &tm);
  RECT rc = {0, 0, 0, 0};
  DrawTextW(t.d.dc, u"a\tb", -1, &rc, DT_CALCRECT | DT_EXPANDTABS);
  INT b;
  GetCharWidth32W(t.d.dc, u'b', u'b', &b);
  // 'a' is narrower than a tab stop, so 'b' starts at the first stop, eight average widths in.
  // With an average of 6 and a 'b' of 7, the right side would be 48 + 7 = 55.
  EXPECT_EQ(rc.right, 8 * tm.tmAveCharWidth + b);
}

TEST(GrayString, DrawsDimmedText) {
  FontDc t(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)), 100, 20);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  // With no callback the data argument is the string itself, and a count of zero means its length
  // is taken from the terminator. Zero width and height are measured from the text.
  ASSERT_TRUE(GrayStringW(t.d.dc, red, nullptr, reinterpret_cast<LPARAM>(u"MMMM"), 0, 0, 0, 0, 0));
  int redPixels = 0, other = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 100; ++x) {
      COLORREF c = GetPixel(t.d.dc, x, y);
      if (c == RGB(255, 0, 0)) ++redPixels;
      else if (c != RGB(255, 255, 255)) ++other;
    }
  EXPECT_GT(redPixels, 10);
  // Pixels are either the brush colour or untouched, so the dimming comes from leaving pixels out
  // and not from blending.
  EXPECT_EQ(other, 0);
  // Every other pixel at most: no two red neighbours in a row.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x + 1 < 100; ++x)
      ASSERT_FALSE(GetPixel(t.d.dc, x, y) == RGB(255, 0, 0) && GetPixel(t.d.dc, x + 1, y) == RGB(255, 0, 0));
  DeleteObject(red);
}

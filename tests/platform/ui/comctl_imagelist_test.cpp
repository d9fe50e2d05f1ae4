// Common controls: initialisation, window subclassing, image lists and the drag image.
#include "window_fixture.h"

namespace {

constexpr COLORREF kMagenta = RGB(255, 0, 255);

// Fills a rectangle of a 32-bit DIB with one colour.
void Fill(Dib& d, int x0, int y0, int x1, int y1, COLORREF c) {
  // The rectangle is half-open: x1 and y1 are not painted, and nothing is clipped, so the caller
  // must stay inside the bitmap. COLORREF keeps red in its lowest byte while the DIB pixel keeps
  // blue there, hence the repacking: RGB(255, 0, 0) is 0x0000FF as a COLORREF and is stored as
  // 0x00FF0000. The top byte stays 0.
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      reinterpret_cast<uint32_t*>(d.Row(y))[x] = uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c);
}

// Two 4 x 4 images side by side: image 0 is red with a magenta ring, image 1 is blue.
struct Strip {
  Dib dib{8, 4, 32};
  Strip() {
    // The whole left cell goes magenta first; the red core then covers x and y 1..2, which leaves
    // a ring one pixel wide.
    Fill(dib, 0, 0, 4, 4, kMagenta);
    Fill(dib, 1, 1, 3, 3, RGB(255, 0, 0));
    Fill(dib, 4, 0, 8, 4, RGB(0, 0, 255));
  }
  // The bitmap on its own (the DC lets it go, as callers do before adding).
  HBITMAP Take() {
    // A bitmap that is still selected into a DC cannot be relied on as a source for an image list,
    // so the old one goes back in first. The result is the handle dib still holds, not a copy.
    SelectObject(dib.dc, dib.old);
    return dib.bmp;
  }
};

TEST(CommonControls, InitCommonControlsExChecksItsRecordAndCanBeMadeToFail) {
  INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES};
  EXPECT_TRUE(InitCommonControlsEx(&icc));
  WNDCLASSW wc = {};
  for (LPCWSTR cls : {TOOLBARCLASSNAMEW, TOOLTIPS_CLASSW, WC_TABCONTROLW})
    EXPECT_TRUE(GetClassInfoW(nullptr, cls, &wc));
  // The record is two DWORDs, 8 bytes, so a size of 4 must be refused.
  INITCOMMONCONTROLSEX bad = {4, ICC_WIN95_CLASSES};
  EXPECT_FALSE(InitCommonControlsEx(&bad));
  EXPECT_FALSE(InitCommonControlsEx(nullptr));
  // The same record succeeded above, so the failure that follows can only come from this hook.
  QkUi_FailNext(QKUI_FAIL_COMMCTRL);
  EXPECT_FALSE(InitCommonControlsEx(&icc));
  EXPECT_TRUE(InitCommonControlsEx(&icc));  // only the next one fails
}

// ---- subclassing -------------------------------------------------------------------------------------------
class Subclassing : public WindowTest {
 protected:
  // The callback is static and has no fixture object to write to, so the log is a function-local
  // static. It outlives a single test, which is why tests clear it before the messages they check.
  static std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
  }
  // Logs on the way down the chain and adds its reference data to the result on the way back, so
  // the log shows the order and the returned sum shows who took part. Messages other than WM_USER
  // + 5 must still be passed on, or the later subclasses and the window would not see them.
  static LRESULT CALLBACK Sub(HWND h, UINT m, WPARAM w, LPARAM l, UINT_PTR id, DWORD_PTR ref) {
    if (m == WM_USER + 5) {
      Log().push_back("sub" + std::to_string(id) + ":" + std::to_string(ref));
      if (id == 3) RemoveWindowSubclass(h, Sub, 3);  // removes itself while it runs
      return DefSubclassProc(h, m, w, l) + LRESULT(ref);
    }
    if (m == WM_NCDESTROY) Log().push_back("ncdestroy" + std::to_string(id));
    return DefSubclassProc(h, m, w, l);
  }
};

TEST_F(Subclassing, NewestRunsFirstAndEachReachesTheNextWithItsData) {
  HWND w = Make(WS_OVERLAPPEDWINDOW, 0, 0, 100, 100);
  handler = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_USER + 5) {
      Log().push_back("window");
      return 1000;
    }
    return std::nullopt;
  };
  // Read before the first subclass is installed, to compare with once the last one is removed.
  const LONG_PTR own = GetWindowLongPtrW(w, GWLP_WNDPROC);
  Log().clear();
  ASSERT_TRUE(SetWindowSubclass(w, Sub, 1, 10));
  ASSERT_TRUE(SetWindowSubclass(w, Sub, 2, 20));
  ASSERT_TRUE(SetWindowSubclass(w, Sub, 1, 11));  // same pair: new data, same place
  DWORD_PTR ref = 0;
  EXPECT_TRUE(GetWindowSubclass(w, Sub, 1, &ref));
  EXPECT_EQ(ref, 11u);
  // The window answers 1000, subclass 1 adds its new 11 and subclass 2 adds 20.
  EXPECT_EQ(SendMessageW(w, WM_USER + 5, 0, 0), 1031);
  EXPECT_EQ(Log(), (std::vector<std::string>{"sub2:20", "sub1:11", "window"}));

  ASSERT_TRUE(SetWindowSubclass(w, Sub, 3, 300));
  Log().clear();
  // 1000 + 11 + 20 + 300: subclass 3 removes itself before calling DefSubclassProc, and the call
  // must still reach the rest of the chain.
  EXPECT_EQ(SendMessageW(w, WM_USER + 5, 0, 0), 1331);
  Log().clear();
  EXPECT_EQ(SendMessageW(w, WM_USER + 5, 0, 0), 1031);  // 3 went away
  EXPECT_EQ(Log(), (std::vector<std::string>{"sub2:20", "sub1:11", "window"}));
  // Subclass 3 already removed itself, so there is no such pair left to remove.
  EXPECT_FALSE(RemoveWindowSubclass(w, Sub, 3));
  EXPECT_TRUE(RemoveWindowSubclass(w, Sub, 1));
  EXPECT_TRUE(RemoveWindowSubclass(w, Sub, 2));
  EXPECT_EQ(GetWindowLongPtrW(w, GWLP_WNDPROC), own);  // the window's own procedure again
  EXPECT_FALSE(GetWindowSubclass(w, Sub, 2, &ref));

  // A window destroyed with subclasses: WM_NCDESTROY goes through them, then they are gone.
  ASSERT_TRUE(SetWindowSubclass(w, Sub, 7, 0));
  Log().clear();
  DestroyWindow(w);
  EXPECT_EQ(Log(), (std::vector<std::string>{"ncdestroy7"}));
  // The handle no longer names a window, so nothing can be attached to it.
  EXPECT_FALSE(SetWindowSubclass(w, Sub, 7, 0));
}

// ---- image lists -------------------------------------------------------------------------------------------
TEST(ImageLists, CreateAddRemoveDuplicateAndErrors) {
  Strip s;
  HBITMAP bmp = s.Take();
  // Counted while the strip exists but before any list does; the same count at the end shows that
  // both lists gave back what they created.
  const size_t live = QkUi_LiveHandles();
  EXPECT_EQ(ImageList_Create(0, 4, ILC_COLOR32, 1, 1), nullptr);
  QkUi_FailNext(QKUI_FAIL_IMAGELIST);
  EXPECT_EQ(ImageList_Create(4, 4, ILC_COLOR32, 1, 1), nullptr);
  HIMAGELIST l = ImageList_Create(4, 4, ILC_COLOR24 | ILC_MASK, 2, 1);
  ASSERT_NE(l, nullptr);
  // The width of the bitmap decides how many images are added: 8 / 4 = 2. The result is the index
  // of the first, so this call gives 0, the next gives 2, and the count is 4.
  EXPECT_EQ(ImageList_AddMasked(l, bmp, kMagenta), 0);
  EXPECT_EQ(ImageList_Add(l, bmp, nullptr), 2);
  EXPECT_EQ(ImageList_GetImageCount(l), 4);
  EXPECT_EQ(ImageList_Add(l, nullptr, nullptr), -1);
  EXPECT_EQ(ImageList_Add(reinterpret_cast<HIMAGELIST>(bmp), bmp, nullptr), -1);  // not a list

  HIMAGELIST copy = ImageList_Duplicate(l);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(ImageList_Remove(l, 1));
  // Three images remain with indexes 0..2, so 3 is now out of range. The copy keeps its four.
  EXPECT_FALSE(ImageList_Remove(l, 3));
  EXPECT_EQ(ImageList_GetImageCount(l), 3);
  EXPECT_EQ(ImageList_GetImageCount(copy), 4);
  IMAGEINFO ii = {};
  ASSERT_TRUE(ImageList_GetImageInfo(copy, 1, &ii));
  EXPECT_EQ(ii.rcImage.right - ii.rcImage.left, 4);
  EXPECT_EQ(ii.rcImage.bottom - ii.rcImage.top, 4);
  EXPECT_NE(ii.hbmMask, nullptr);
  // Index -1 removes every image and leaves the list itself usable.
  EXPECT_TRUE(ImageList_Remove(l, -1));
  EXPECT_EQ(ImageList_GetImageCount(l), 0);
  int cx = 0, cy = 0;
  // Changing the size discards the images, as the count of 0 below confirms.
  EXPECT_TRUE(ImageList_SetIconSize(copy, 6, 5));
  EXPECT_TRUE(ImageList_GetIconSize(copy, &cx, &cy));
  // Checks both values at once: 6 * 10 + 5.
  EXPECT_EQ(cx * 10 + cy, 65);
  EXPECT_EQ(ImageList_GetImageCount(copy), 0);
  EXPECT_TRUE(ImageList_Destroy(l));
  EXPECT_TRUE(ImageList_Destroy(copy));
  EXPECT_FALSE(ImageList_Destroy(l));
  EXPECT_FALSE(ImageList_Draw(l, 0, s.dib.dc, 0, 0, ILD_NORMAL));
  EXPECT_EQ(QkUi_LiveHandles(), live);
}

// The drawing styles, each on a gray 6 x 6 background at (1, 1).
TEST(ImageLists, DrawStyles) {
  HIMAGELIST l = ImageList_Create(4, 4, ILC_COLOR24 | ILC_MASK, 2, 1);
  Strip s;
  // Magenta becomes the transparent colour, so image 0 shows only its 2 x 2 red core, while image
  // 1 has no magenta and stays solid.
  ASSERT_EQ(ImageList_AddMasked(l, s.Take(), kMagenta), 0);
  Dib target(6, 6, 32);
  const COLORREF gray = RGB(0x80, 0x80, 0x80);
  // Magenta has a letter of its own so that a ring drawn by mistake shows up as M in the sketch.
  // The blends are three quarters red plus one quarter of the other colour: with RGB(0, 0xFF,
  // 0xFF), red is 255 * 0.75 = 0xBF and green 255 * 0.25 = 0x40; with gray 0x80, red is 191 + 32 =
  // 0xDF.
  const std::vector<std::pair<char, COLORREF>> legend = {
      {'.', gray}, {'R', RGB(255, 0, 0)}, {'B', RGB(0, 0, 255)}, {'W', RGB(255, 255, 255)},
      {'k', RGB(0, 0, 0)}, {'y', RGB(255, 255, 0)}, {'M', kMagenta},
      {'b', RGB(0xBF, 0x40, 0x40)},   // red blended 25 % with the highlight colour set below
      {'g', RGB(0xDF, 0x20, 0x20)}};  // red blended 25 % with the gray destination
  struct Case {
    const char* what;
    UINT style;
    COLORREF bk, fg;
    int image;
    const char* expect;
  } cases[] = {
      {"transparent keeps the background", ILD_TRANSPARENT, CLR_DEFAULT, CLR_DEFAULT, 0,
       "......\n......\n..RR..\n..RR..\n......\n......\n"},
      {"normal with no background colour is transparent", ILD_NORMAL, CLR_DEFAULT, CLR_DEFAULT, 0,
       "......\n......\n..RR..\n..RR..\n......\n......\n"},
      {"a background colour fills the masked part", ILD_NORMAL, RGB(255, 255, 0), CLR_DEFAULT, 0,
       "......\n.yyyy.\n.yRRy.\n.yRRy.\n.yyyy.\n......\n"},
      {"an image without masked pixels covers all", ILD_TRANSPARENT, CLR_DEFAULT, CLR_DEFAULT, 1,
       "......\n.BBBB.\n.BBBB.\n.BBBB.\n.BBBB.\n......\n"},
      {"the mask alone: image black, transparent white", ILD_MASK, CLR_DEFAULT, CLR_DEFAULT, 0,
       "......\n.WWWW.\n.WkkW.\n.WkkW.\n.WWWW.\n......\n"},
      {"blend 25 with a colour", ILD_TRANSPARENT | ILD_BLEND25, CLR_DEFAULT, RGB(0, 0xFF, 0xFF), 0,
       "......\n......\n..bb..\n..bb..\n......\n......\n"},
      {"blend 25 with the destination", ILD_TRANSPARENT | ILD_BLEND25, CLR_NONE, CLR_NONE, 0,
       "......\n......\n..gg..\n..gg..\n......\n......\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one target, and some results depend on what lies beneath, so the gray must
    // be renewed each time.
    Fill(target, 0, 0, 6, 6, gray);
    // A width and height of 0 mean the full image, so it covers pixels 1..4 and the core of image
    // 0 lands on 2..3.
    ASSERT_TRUE(ImageList_DrawEx(l, c.image, target.dc, 1, 1, 0, 0, c.bk, c.fg, c.style));
    EXPECT_EQ(Sketch(target.dc, 0, 0, 6, 6, legend), c.expect) << std::hex << GetPixel(target.dc, 2, 2);
  }

  // The embossing of a disabled button: the mask with a ROP that paints the brush where the image
  // is (0xB8074A), black text and white background colours.
  Fill(target, 0, 0, 6, 6, gray);
  HBRUSH yellow = CreateSolidBrush(RGB(255, 255, 0));
  HGDIOBJ oldBrush = SelectObject(target.dc, yellow);
  SetTextColor(target.dc, RGB(0, 0, 0));
  SetBkColor(target.dc, RGB(255, 255, 255));
  IMAGELISTDRAWPARAMS p = {};
  p.cbSize = sizeof p;
  p.himl = l;
  p.hdcDst = target.dc;
  p.x = p.y = 1;
  p.fStyle = ILD_MASK | ILD_ROP;
  // This ROP computes ((brush ^ destination) & source) ^ brush: a white source pixel keeps the
  // destination, a black one gives the brush. With the mask drawn black on white, the core turns
  // yellow and the ring stays gray.
  p.dwRop = 0xB8074A;
  ASSERT_TRUE(ImageList_DrawIndirect(&p));
  EXPECT_EQ(Sketch(target.dc, 0, 0, 6, 6, legend), "......\n......\n..yy..\n..yy..\n......\n......\n");
  // Shorter than the structure, so the call must refuse a record that worked a moment ago.
  p.cbSize = 40;
  EXPECT_FALSE(ImageList_DrawIndirect(&p));
  // The brush must leave the DC before it is deleted.
  SelectObject(target.dc, oldBrush);
  DeleteObject(yellow);
  ImageList_Destroy(l);
}

// A 32-bit list keeps the alpha channel and draws blended by it.
TEST(ImageLists, AlphaImagesBlendWithTheDestination) {
  HIMAGELIST l = ImageList_Create(2, 1, ILC_COLOR32, 1, 1);
  Dib src(2, 1, 32);
  reinterpret_cast<uint32_t*>(src.Row(0))[0] = 0xFFFF0000;  // opaque red
  reinterpret_cast<uint32_t*>(src.Row(0))[1] = 0x800000FF;  // half blue (straight alpha)
  SelectObject(src.dc, src.old);
  ASSERT_EQ(ImageList_Add(l, src.bmp, nullptr), 0);
  Dib target(2, 1, 32);
  // Over black only the source contributes: blue 255 at alpha 0x80 gives 0x80. Were the pixel
  // taken as premultiplied, blue would come out as 0xFF.
  Fill(target, 0, 0, 2, 1, RGB(0, 0, 0));
  ASSERT_TRUE(ImageList_Draw(l, 0, target.dc, 0, 0, ILD_NORMAL));
  std::vector<DWORD> px = Pixels(target.dc, 0, 0, 2, 1);
  EXPECT_EQ(px[0], 0xFF0000u);
  EXPECT_EQ(px[1], 0x000080u);
  SelectObject(src.dc, src.bmp);
  ImageList_Destroy(l);
}

class DragImages : public WindowTest {};

TEST_F(DragImages, LeaveRestoresTheScreenBytesExactly) {
  // A popup without a border at (100, 100): a window point plus 100 is the screen point.
  HWND w = Make(WS_POPUP | WS_VISIBLE, 100, 100, 200, 150);
  ASSERT_NE(w, nullptr);
  HIMAGELIST l = ImageList_Create(4, 4, ILC_COLOR24 | ILC_MASK, 1, 1);
  Strip s;
  ASSERT_EQ(ImageList_AddMasked(l, s.Take(), kMagenta), 0);
  HBITMAP before = QkUi_SnapshotScreen();
  // The area every position of the drag touches, and some room around.
  constexpr int kX = 80, kY = 80, kW = 120, kH = 80;
  std::vector<DWORD> was(kW * kH), now(kW * kH);
  ASSERT_TRUE(QkUi_ReadPixels(before, kX, kY, kW, kH, was.data()));
  // Takes screen coordinates and finds the pixel in the row-by-row copy; (109, 109) is index 29 *
  // 120 + 29 = 3509. The point must lie inside the saved area.
  auto at = [&](int x, int y) { return was[size_t(y - kY) * kW + size_t(x - kX)]; };

  ASSERT_TRUE(ImageList_BeginDrag(l, 0, 1, 1));
  EXPECT_FALSE(ImageList_BeginDrag(l, 0, 0, 0));  // one at a time
  ASSERT_TRUE(ImageList_DragEnter(w, 10, 10));
  HBITMAP shown = QkUi_SnapshotScreen();
  // The hot spot (1, 1) sits at window point (10, 10): the red core at screen (110..111, 110..111),
  // the masked ring leaves the window's pixels.
  EXPECT_EQ(SnapPixel(shown, 110, 110), 0xFF0000u);
  EXPECT_EQ(SnapPixel(shown, 111, 111), 0xFF0000u);
  // The image starts at 110 - 1 = 109, so this is a corner of the transparent ring.
  EXPECT_EQ(SnapPixel(shown, 109, 109), at(109, 109));
  // Still relative to the window: the hot spot moves to screen (150, 120), and the old place must
  // get its pixels back.
  ASSERT_TRUE(ImageList_DragMove(50, 20));
  HBITMAP moved = QkUi_SnapshotScreen();
  EXPECT_EQ(SnapPixel(moved, 150, 120), 0xFF0000u);
  EXPECT_EQ(SnapPixel(moved, 110, 110), at(110, 110));
  // Hides the image while the drag goes on; the whole area is compared, so a single stray pixel
  // fails the test.
  ASSERT_TRUE(ImageList_DragShowNolock(FALSE));
  HBITMAP hidden = QkUi_SnapshotScreen();
  ASSERT_TRUE(QkUi_ReadPixels(hidden, kX, kY, kW, kH, now.data()));
  EXPECT_TRUE(now == was);
  // Shown again so that DragLeave has an image on the screen to take away.
  ASSERT_TRUE(ImageList_DragShowNolock(TRUE));
  ASSERT_TRUE(ImageList_DragLeave(w));
  HBITMAP after = QkUi_SnapshotScreen();
  ASSERT_TRUE(QkUi_ReadPixels(after, kX, kY, kW, kH, now.data()));
  EXPECT_TRUE(now == was);
  ImageList_EndDrag();
  // With the drag ended there is nothing to move.
  EXPECT_FALSE(ImageList_DragMove(1, 1));
  for (HBITMAP b : {before, shown, moved, hidden, after}) DeleteObject(b);
  ImageList_Destroy(l);
}

}  // namespace

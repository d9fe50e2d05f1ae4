// GDI objects and DCs: handles, stock objects, descriptions, selection, deletion, save and
// restore, state and device capabilities.
#include "ui_fixture.h"

// Checks a GDI implementation through its public calls, taking handles and DCs from creation
// through selection to deletion and reading results back with GetObjectW, GetObjectType and the DC
// getters. The tests build their own objects and clean up after themselves, because one of them
// compares the count of live handles. Some state is shared beyond a DC: the stock objects, the DPI
// value and the hooks that make the next creation fail. Tests that touch that state put it back or
// use it up before they end.
TEST(GdiHandles, AboveTheResourceRangeAndStaleAfterDelete) {
  HBRUSH b = CreateSolidBrush(RGB(1, 2, 3));
  ASSERT_NE(b, nullptr);
  const uintptr_t v = reinterpret_cast<uintptr_t>(b);
  // Values up to 0xFFFF can be integers passed in place of a pointer or handle, so a real handle
  // must lie above them. The upper bound keeps it positive in a signed 32-bit integer.
  EXPECT_GT(v, 0xFFFFu);
  EXPECT_LE(v, 0x7FFFFFFFu);
  EXPECT_TRUE(DeleteObject(b));
  // The handle is stale now: every call fails cleanly, also after the entry is reused.
  EXPECT_EQ(GetObjectType(b), 0u);
  EXPECT_FALSE(DeleteObject(b));
  std::vector<HBRUSH> more;
  // Fifty new brushes give the handle table ample chance to reuse the freed entry. The old value
  // must still describe nothing and must not come back as one of the new handles.
  for (int i = 0; i < 50; ++i) more.push_back(CreateSolidBrush(RGB(i, 0, 0)));
  LOGBRUSH lb;
  EXPECT_EQ(GetObjectW(b, sizeof(lb), &lb), 0);
  for (HBRUSH h : more) {
    EXPECT_NE(h, b);
    DeleteObject(h);
  }
  // Values that are never handles.
  for (uintptr_t bad : {uintptr_t(1), uintptr_t(16), uintptr_t(0xFFFF), uintptr_t(-1), uintptr_t(-2), uintptr_t(-3)}) {
    // The list covers small integers, the top of the resource range and values with nearly all
    // bits set, which a table lookup must reject without indexing by them.
    EXPECT_EQ(GetObjectType(reinterpret_cast<HGDIOBJ>(bad)), 0u);
    EXPECT_FALSE(DeleteDC(reinterpret_cast<HDC>(bad)));
  }
}

TEST(GdiHandles, NullAndWrongKindsFail) {
  EXPECT_EQ(SelectObject(nullptr, GetStockObject(BLACK_PEN)), nullptr);
  EXPECT_FALSE(PatBlt(nullptr, 0, 0, 1, 1, PATCOPY));
  EXPECT_EQ(GetPixel(nullptr, 0, 0), CLR_INVALID);
  EXPECT_EQ(SetTextColor(nullptr, 0), CLR_INVALID);
  HBRUSH b = CreateSolidBrush(0);
  // A brush is not a DC, a DC is not deleted by DeleteObject.
  EXPECT_FALSE(DeleteDC(reinterpret_cast<HDC>(b)));
  HDC dc = CreateCompatibleDC(nullptr);
  // The refused DeleteObject must leave the DC alive, which the successful DeleteDC on the next
  // line proves. The second DeleteDC then meets a stale handle.
  EXPECT_FALSE(DeleteObject(dc));
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_FALSE(DeleteDC(dc));
  // Only brushes and palettes are realized.
  EXPECT_TRUE(UnrealizeObject(b));
  EXPECT_FALSE(UnrealizeObject(GetStockObject(BLACK_PEN)));
  EXPECT_TRUE(DeleteObject(b));
  EXPECT_FALSE(UnrealizeObject(b));
}

TEST(GdiStock, TwentyObjectsOfTheirKinds) {
  // The position in this table is the stock object number. The 0 at index 9 marks a gap in the
  // numbering, where GetStockObject has to return null.
  const DWORD kinds[] = {OBJ_BRUSH, OBJ_BRUSH, OBJ_BRUSH, OBJ_BRUSH, OBJ_BRUSH, OBJ_BRUSH, OBJ_PEN,
                         OBJ_PEN,   OBJ_PEN,   0,         OBJ_FONT,  OBJ_FONT,  OBJ_FONT,  OBJ_FONT,
                         OBJ_FONT,  OBJ_PAL,   OBJ_FONT,  OBJ_FONT,  OBJ_BRUSH, OBJ_PEN};
  for (int i = 0; i <= 19; ++i) {
    HGDIOBJ h = GetStockObject(i);
    EXPECT_EQ(h == nullptr, kinds[i] == 0) << i;
    if (h) {
      EXPECT_EQ(GetObjectType(h), kinds[i]) << i;
      EXPECT_TRUE(DeleteObject(h)) << i;  // stock objects ignore deletion
    }
    // Asking again after the deletion must give the same handle, so a stock object is neither
    // destroyed nor recreated.
    EXPECT_EQ(GetStockObject(i), h);
  }
  EXPECT_EQ(GetStockObject(20), nullptr);
  EXPECT_EQ(GetStockObject(-1), nullptr);
  LOGBRUSH lb;
  ASSERT_EQ(GetObjectW(GetStockObject(LTGRAY_BRUSH), sizeof(lb), &lb), int(sizeof(lb)));
  EXPECT_EQ(lb.lbStyle, UINT(BS_SOLID));
  EXPECT_EQ(lb.lbColor, RGB(192, 192, 192));
  LOGFONTW lf;
  // 92 bytes are five 4-byte LONGs, eight single bytes and 32 UTF-16 units: 20 + 8 + 64.
  ASSERT_EQ(GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(lf), &lf), 92);
  EXPECT_EQ(lf.lfHeight, -11);
  EXPECT_EQ(std::u16string(lf.lfFaceName), u"DejaVu Sans");
}

TEST(GdiObjects, DescriptionsOfEveryKind) {
  HPEN pen = CreatePen(PS_DOT, 1, RGB(10, 20, 30));
  LOGPEN lp;
  // With a null buffer GetObjectW reports the size it needs, so a caller can ask first and
  // allocate afterwards.
  EXPECT_EQ(GetObjectW(pen, 0, nullptr), int(sizeof(LOGPEN)));
  ASSERT_EQ(GetObjectW(pen, sizeof(lp), &lp), int(sizeof(LOGPEN)));
  EXPECT_EQ(lp.lopnStyle, UINT(PS_DOT));
  EXPECT_EQ(lp.lopnColor, RGB(10, 20, 30));
  EXPECT_EQ(GetObjectW(pen, 4, &lp), 0);  // too small

  LOGBRUSH elb = {BS_SOLID, RGB(1, 1, 1), 0};
  // User style lengths alternate between dash and gap: three units drawn, one left out.
  DWORD styles[2] = {3, 1};
  HPEN ext = ExtCreatePen(PS_GEOMETRIC | PS_USERSTYLE | PS_ENDCAP_FLAT, 5, &elb, 2, styles);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(GetObjectType(ext), DWORD(OBJ_EXTPEN));
  std::vector<uint8_t> buf(64);
  // The fields before elpStyleEntry take 28 bytes when the hatch member is eight bytes wide, and
  // two DWORD lengths add 8. The result is the size used, 36, and not the 64 offered.
  ASSERT_EQ(GetObjectW(ext, int(buf.size()), buf.data()), 28 + 8);
  auto* e = reinterpret_cast<EXTLOGPEN*>(buf.data());
  EXPECT_EQ(e->elpWidth, 5u);
  EXPECT_EQ(e->elpNumEntries, 2u);
  EXPECT_EQ(e->elpStyleEntry[1], 1u);
  // Cosmetic pens are one pixel wide; user styles need their lengths.
  EXPECT_EQ(ExtCreatePen(PS_COSMETIC | PS_SOLID, 3, &elb, 0, nullptr), nullptr);
  EXPECT_EQ(ExtCreatePen(PS_GEOMETRIC | PS_USERSTYLE, 3, &elb, 0, nullptr), nullptr);

  HBRUSH hatch = CreateHatchBrush(HS_CROSS, RGB(5, 6, 7));
  LOGBRUSH lb;
  ASSERT_EQ(GetObjectW(hatch, sizeof(lb), &lb), int(sizeof(lb)));
  EXPECT_EQ(lb.lbStyle, UINT(BS_HATCHED));
  EXPECT_EQ(lb.lbHatch, ULONG_PTR(HS_CROSS));
  // Hatch styles run from 0 to 5, so 6 is the first invalid one.
  EXPECT_EQ(CreateHatchBrush(6, 0), nullptr);

  HFONT font = CreateFontW(-13, 0, 900, 900, FW_BOLD, TRUE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, PROOF_QUALITY, 0,
                           u"A face name longer than thirty-one characters");
  LOGFONTW lf;
  ASSERT_EQ(GetObjectW(font, sizeof(lf), &lf), 92);
  EXPECT_EQ(lf.lfEscapement, 900);
  EXPECT_EQ(lf.lfItalic, 1);
  // The face name field has 32 units including the terminator, so a longer name is cut to 31
  // characters.
  EXPECT_EQ(std::u16string(lf.lfFaceName).size(), 31u);
  // 28 bytes are the part of LOGFONTW before the face name. Unlike the pen above, which fails on a
  // short buffer, a font is copied partially.
  EXPECT_EQ(GetObjectW(font, 28, &lf), 28);  // a font gives as much as asked for

  HBITMAP mono = CreateBitmap(20, 3, 1, 1, nullptr);
  BITMAP bm;
  ASSERT_EQ(GetObjectW(mono, sizeof(bm), &bm), int(sizeof(BITMAP)));
  EXPECT_EQ(bm.bmWidth, 20);
  EXPECT_EQ(bm.bmWidthBytes, 4);  // rows of device bitmaps are word aligned
  EXPECT_EQ(bm.bmBitsPixel, 1);
  EXPECT_EQ(bm.bmBits, nullptr);
  DIBSECTION ds;
  // A larger buffer does not turn a device bitmap into a DIB section. The returned size is how a
  // caller tells the two apart.
  EXPECT_EQ(GetObjectW(mono, sizeof(ds), &ds), int(sizeof(BITMAP)));

  for (HGDIOBJ h : {HGDIOBJ(pen), HGDIOBJ(ext), HGDIOBJ(hatch), HGDIOBJ(font), HGDIOBJ(mono)})
    EXPECT_TRUE(DeleteObject(h));
}

TEST(GdiDc, MemoryDcStartsWithAMonochromePixel) {
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(GetObjectType(dc), DWORD(OBJ_MEMDC));
  HGDIOBJ bmp = GetCurrentObject(dc, OBJ_BITMAP);
  BITMAP bm;
  ASSERT_EQ(GetObjectW(bmp, sizeof(bm), &bm), int(sizeof(bm)));
  EXPECT_EQ(bm.bmWidth, 1);
  EXPECT_EQ(bm.bmBitsPixel, 1);
  EXPECT_EQ(GetCurrentObject(dc, OBJ_PEN), GetStockObject(BLACK_PEN));
  EXPECT_EQ(GetCurrentObject(dc, OBJ_BRUSH), GetStockObject(WHITE_BRUSH));
  EXPECT_EQ(GetCurrentObject(dc, OBJ_FONT), GetStockObject(SYSTEM_FONT));
  // Bitmaps made compatible with it are monochrome too, until a colour bitmap is selected.
  HBITMAP a = CreateCompatibleBitmap(dc, 4, 4);
  GetObjectW(a, sizeof(bm), &bm);
  EXPECT_EQ(bm.bmBitsPixel, 1);
  HDC screenCompatible = CreateCompatibleDC(nullptr);
  Dib colour(2, 2, 32);
  // The depth comes from the bitmap selected in the reference DC, here 32 bits, whereas the fresh
  // DC above led to 1 bit.
  HBITMAP b = CreateCompatibleBitmap(colour.dc, 4, 4);
  GetObjectW(b, sizeof(bm), &bm);
  EXPECT_EQ(bm.bmBitsPixel, 32);
  // Device capabilities describe the screen, not the selected bitmap: this DC still holds its
  // monochrome pixel and reports 32 bits.
  EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 32);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 96);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 96);
  // The colour count is -1 for devices deeper than 8 bits per pixel.
  EXPECT_EQ(GetDeviceCaps(dc, NUMCOLORS), -1);
  EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 1920);
  // The DPI is not tied to a DC, so one that already exists sees the new value. It must go back to
  // 96 or later tests would inherit 120.
  QkUi_SetDpi(120);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 120);
  QkUi_SetDpi(96);
  DeleteObject(a);
  DeleteObject(b);
  DeleteDC(screenCompatible);
  DeleteDC(dc);
}

TEST(GdiDc, ABitmapIsSelectedIntoOneDcAtATime) {
  HDC a = CreateCompatibleDC(nullptr), b = CreateCompatibleDC(nullptr);
  HBITMAP bmp = CreateBitmap(8, 8, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(a, bmp);
  EXPECT_NE(old, nullptr);
  // The bitmap is still held by the first DC, so the second selection fails with null. Putting the
  // old bitmap back releases it for the other DC.
  EXPECT_EQ(SelectObject(b, bmp), nullptr);
  EXPECT_EQ(SelectObject(a, old), bmp);
  EXPECT_NE(SelectObject(b, bmp), nullptr);
  // The bitmap is still selected here. Deleting the DC lets go of it, so the later DeleteObject
  // succeeds.
  DeleteDC(b);
  DeleteDC(a);
  EXPECT_TRUE(DeleteObject(bmp));
}

TEST(GdiDc, DeletingASelectedObjectWaitsForTheDc) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBRUSH br = CreateSolidBrush(RGB(9, 9, 9));
  HGDIOBJ old = SelectObject(dc, br);
  // Deletion reports success at once but only marks the brush while a DC holds it. The handle
  // keeps its type until SelectObject swaps it out, and that call still returns it as the previous
  // object.
  EXPECT_TRUE(DeleteObject(br));
  EXPECT_EQ(GetObjectType(br), DWORD(OBJ_BRUSH));  // still in use
  EXPECT_EQ(SelectObject(dc, old), br);
  EXPECT_EQ(GetObjectType(br), 0u);  // gone once let go
  // Deleting the DC lets its objects go too.
  HPEN pen = CreatePen(PS_SOLID, 1, 0);
  SelectObject(dc, pen);
  DeleteObject(pen);
  DeleteDC(dc);
  EXPECT_EQ(GetObjectType(pen), 0u);
}

TEST(GdiDc, SaveAndRestoreState) {
  Dib d(4, 4, 32);
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
  SetTextColor(d.dc, RGB(1, 2, 3));
  EXPECT_EQ(SaveDC(d.dc), 1);
  HGDIOBJ oldPen = SelectObject(d.dc, pen);
  SetTextColor(d.dc, RGB(4, 5, 6));
  SetBkMode(d.dc, TRANSPARENT);
  SetViewportOrgEx(d.dc, 5, 5, nullptr);
  // The rectangle is in logical units, so with the origin at 5, 5 it lies at device 5, 5 to 6, 6,
  // outside the 4 x 4 surface. Restoring must therefore bring back the full clip, whose right edge
  // is 4.
  IntersectClipRect(d.dc, 0, 0, 1, 1);
  EXPECT_EQ(SaveDC(d.dc), 2);
  SetTextColor(d.dc, RGB(7, 8, 9));
  // A negative level counts back from the top, so -1 undoes the second save and gives the colour
  // set before it. A positive level is absolute: 1 returns to the state at the first save.
  EXPECT_TRUE(RestoreDC(d.dc, -1));
  EXPECT_EQ(GetTextColor(d.dc), RGB(4, 5, 6));
  EXPECT_TRUE(RestoreDC(d.dc, 1));
  EXPECT_EQ(GetTextColor(d.dc), RGB(1, 2, 3));
  EXPECT_EQ(GetBkMode(d.dc), OPAQUE);
  EXPECT_EQ(GetCurrentObject(d.dc, OBJ_PEN), oldPen);
  POINT org;
  GetViewportOrgEx(d.dc, &org);
  EXPECT_EQ(org.x, 0);
  RECT box;
  EXPECT_EQ(GetClipBox(d.dc, &box), SIMPLEREGION);
  EXPECT_EQ(box.right, 4);
  EXPECT_EQ(GetCurrentObject(d.dc, OBJ_BITMAP), d.bmp);  // the bitmap stays
  // Nothing left to restore, and 0 is no level.
  EXPECT_FALSE(RestoreDC(d.dc, -1));
  EXPECT_FALSE(RestoreDC(d.dc, 0));
  EXPECT_FALSE(RestoreDC(d.dc, 3));
  EXPECT_TRUE(DeleteObject(pen));
}

TEST(GdiDc, StateSettersReturnThePreviousValueAndCheckTheirRange) {
  HDC dc = CreateCompatibleDC(nullptr);
  EXPECT_EQ(SetBkColor(dc, RGB(1, 1, 1)), RGB(255, 255, 255));
  EXPECT_EQ(SetROP2(dc, R2_NOTXORPEN), R2_COPYPEN);
  // The valid raster modes are 1 to 16. A setter given a bad value returns 0 and must leave the
  // old mode in place, as the getter confirms.
  EXPECT_EQ(SetROP2(dc, 17), 0);
  EXPECT_EQ(GetROP2(dc), R2_NOTXORPEN);
  EXPECT_EQ(SetStretchBltMode(dc, COLORONCOLOR), BLACKONWHITE);
  EXPECT_EQ(SetPolyFillMode(dc, WINDING), ALTERNATE);
  EXPECT_EQ(SetPolyFillMode(dc, 3), 0);
  EXPECT_EQ(SetTextAlign(dc, TA_BASELINE | TA_CENTER), UINT(TA_TOP | TA_LEFT));
  EXPECT_EQ(SetBkMode(dc, 0), 0);
  EXPECT_EQ(SetMapMode(dc, 2), 0);
  POINT p;
  SetBrushOrgEx(dc, 3, 4, nullptr);
  GetBrushOrgEx(dc, &p);
  EXPECT_EQ(p.x, 3);
  SetWindowOrgEx(dc, 10, 20, nullptr);
  SetViewportOrgEx(dc, 1, 2, nullptr);
  // Logical to device subtracts the window origin and adds the viewport origin: 10 - 10 + 1 = 1
  // and 20 - 20 + 2 = 2. DPtoLP runs the same sum backwards.
  POINT pts[1] = {{10, 20}};
  LPtoDP(dc, pts, 1);
  EXPECT_EQ(pts[0].x, 1);
  EXPECT_EQ(pts[0].y, 2);
  DPtoLP(dc, pts, 1);
  EXPECT_EQ(pts[0].x, 10);
  EXPECT_EQ(SetDCBrushColor(dc, RGB(0, 0, 255)), RGB(255, 255, 255));
  EXPECT_EQ(GetDCBrushColor(dc), RGB(0, 0, 255));
  DeleteDC(dc);
}

TEST(GdiDc, FailureHookAndHugeSizes) {
  // The hook is used up by a single failure, so the second creation works again.
  QkUi_FailNext(QKUI_FAIL_DC);
  EXPECT_EQ(CreateCompatibleDC(nullptr), nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  EXPECT_NE(dc, nullptr);
  DeleteDC(dc);
  EXPECT_EQ(CreateBitmap(-1, 4, 1, 1, nullptr), nullptr);
  // Each side fits an int, but the pixels would need 2^42 bytes, far beyond 32-bit arithmetic. A
  // size that wrapped around would look small and let the call succeed.
  EXPECT_EQ(CreateBitmap(1 << 20, 1 << 20, 1, 32, nullptr), nullptr);
  EXPECT_EQ(CreateBitmap(4, 4, 2, 1, nullptr), nullptr);
  // A zero size gives the 1 x 1 stock bitmap.
  HBITMAP z = CreateBitmap(0, 5, 1, 1, nullptr);
  BITMAP bm;
  GetObjectW(z, sizeof(bm), &bm);
  EXPECT_EQ(bm.bmWidth, 1);
  // Deleting the stock bitmap reports success and does nothing, so the handle still has its type
  // afterwards.
  EXPECT_TRUE(DeleteObject(z));
  EXPECT_EQ(GetObjectType(z), DWORD(OBJ_BITMAP));
}

TEST(GdiDc, RecordsTheCallsMadeOnIt) {
  Dib d(4, 4, 32), s(4, 4, 32);
  ASSERT_TRUE(QkUi_RecordCalls(d.dc, TRUE));
  PatBlt(d.dc, 0, 0, 2, 2, BLACKNESS);
  BitBlt(d.dc, 0, 0, 4, 4, s.dc, 0, 0, SRCCOPY);
  GetPixel(d.dc, 0, 0);
  char calls[100];
  // The result is the length without the terminator: 6 + 1 + 6 + 1 + 8 = 22. BitBlt is logged on
  // its destination DC.
  EXPECT_EQ(QkUi_GetCalls(d.dc, calls, sizeof(calls)), 22);
  EXPECT_STREQ(calls, "PatBlt BitBlt GetPixel");
  QkUi_RecordCalls(d.dc, FALSE);
  PatBlt(d.dc, 0, 0, 2, 2, BLACKNESS);
  // Switching recording off also drops the earlier record, so the answer is 0. A null DC gives -1,
  // which keeps failure apart from an empty record.
  EXPECT_EQ(QkUi_GetCalls(d.dc, calls, sizeof(calls)), 0);
  EXPECT_EQ(QkUi_GetCalls(nullptr, calls, sizeof(calls)), -1);
}

TEST(GdiDc, AllocationFailureHook) {
  QkUi_FailNext(QKUI_FAIL_ALLOC);
  EXPECT_EQ(CreateBitmap(4, 4, 1, 32, nullptr), nullptr);
  HBITMAP b = CreateBitmap(4, 4, 1, 32, nullptr);
  EXPECT_NE(b, nullptr);
  DeleteObject(b);
}

TEST(GdiDc, LeavesNoHandlesBehind) {
  GetStockObject(WHITE_BRUSH);  // the stock objects exist from their first use on
  // Taken after the stock objects exist, since their creation inside the block would otherwise
  // look like a leak.
  const size_t before = QkUi_LiveHandles();
  {
    Dib d(3, 3, 8);
    HBRUSH b = CreateSolidBrush(0);
    SelectObject(d.dc, b);
    // The brush is still selected, so its handle goes away only when the Dib's destructor releases
    // the DC at the end of the block. The count below covers that delayed path too.
    DeleteObject(b);
  }
  EXPECT_EQ(QkUi_LiveHandles(), before);
}

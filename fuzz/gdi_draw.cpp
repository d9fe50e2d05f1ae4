// Fuzz target: sequences of drawing calls with arbitrary arguments (coordinates, sizes, raster
// operations, modes, styles, fonts, texts and formats) on bitmaps of every depth. Nothing may
// crash, hang, or touch memory outside the bitmaps.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/qkwin.h"

namespace {

// Past the end of the input every read gives zero, so the drawing cases need no length checks.
// Coord then gives -40, because a zero byte falls in its small range.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t U8() { return n ? (--n, *p++) : 0; }
  int16_t I16() { return int16_t(U8() | U8() << 8); }
  // The mask keeps a negative low half from sign-extending over the high half: -1 must add
  // 0x0000FFFF, not 0xFFFFFFFF. The shift is done unsigned to avoid signed overflow.
  int32_t I32() { return int32_t(uint32_t(I16() & 0xFFFF) | uint32_t(I16()) << 16); }
  // Mostly small coordinates, sometimes far ones.
  int Coord() {
    uint8_t k = U8();
    // Bytes 0 to 239 map to -40 to 199, which covers positions before, inside and beyond bitmaps
    // of at most 64 pixels a side. Bytes 240 to 255 take four more bytes for a full 32-bit value.
    return k < 240 ? int(k) - 40 : I32();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  static const WORD depths[] = {1, 4, 8, 16, 24, 32};
  HDC dcs[2];
  HBITMAP bmps[2];
  HGDIOBJ olds[2];
  for (int i = 0; i < 2; ++i) {
    // Room for 256 colours whatever the depth, so the palette loop below stays in bounds even for
    // a 1-bit or 32-bit bitmap.
    std::vector<uint8_t> info(sizeof(BITMAPINFOHEADER) + 256 * 4);
    auto* bi = reinterpret_cast<BITMAPINFO*>(info.data());
    const int w = 1 + in.U8() % 64, h = 1 + in.U8() % 64;
    // A positive height makes a bottom-up bitmap and a negative one a top-down bitmap, so both row
    // orders are drawn on.
    bi->bmiHeader = {sizeof(BITMAPINFOHEADER), w, (in.U8() & 1) ? h : -h, 1, depths[in.U8() % 6], BI_RGB, 0, 0, 0, 0, 0};
    // The products wrap to a byte, so entry 40 has blue 280 - 256 = 24. The factors are odd, which
    // makes all 256 entries differ.
    for (int c = 0; c < 256; ++c) bi->bmiColors[c] = RGBQUAD{BYTE(c * 7), BYTE(c * 13), BYTE(c * 29), 0};
    void* bits = nullptr;
    bmps[i] = (in.U8() % 4 == 0) ? CreateBitmap(w, h, 1, 1, nullptr)
                                 : CreateDIBSection(nullptr, bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    dcs[i] = CreateCompatibleDC(nullptr);
    // The previous bitmap is kept because ours must be selected out again before it can be
    // deleted.
    olds[i] = SelectObject(dcs[i], bmps[i]);
  }
  HDC dc = dcs[0], src = dcs[1];
  // Pens, brushes and fonts are kept until the end, since the DC or one of its saved states may
  // still refer to them.
  std::vector<HGDIOBJ> made;
  // The step limit bounds the run time, and the test of in.n stops once the bytes run out instead
  // of repeating case 0 on zeros.
  for (int step = 0; step < 64 && in.n; ++step) {
    switch (in.U8() % 24) {
      // The byte lands in bits 16 to 23, where a ternary raster operation keeps its index, so all
      // 256 operations can come up.
      case 0: PatBlt(dc, in.Coord(), in.Coord(), in.Coord(), in.Coord(), DWORD(in.U8()) << 16); break;
      case 1: BitBlt(dc, in.Coord(), in.Coord(), in.Coord(), in.Coord(), src, in.Coord(), in.Coord(), DWORD(in.U8()) << 16); break;
      case 2:
        SetStretchBltMode(dc, 1 + in.U8() % 4);
        StretchBlt(dc, in.Coord(), in.Coord(), in.Coord(), in.Coord(), src, in.Coord(), in.Coord(), in.Coord(),
                   in.Coord(), DWORD(in.U8()) << 16);
        break;
      case 3: {
        POINT pts[8];
        // Gives 0 to 8 points, which fits pts and includes the empty list. PolyBezier needs one
        // point plus three for each curve, so only 4 and 7 form whole curves; the other counts
        // test its handling of bad lengths.
        const int n = in.U8() % 9;
        for (int i = 0; i < n; ++i) pts[i] = POINT{in.Coord(), in.Coord()};
        SetPolyFillMode(dc, 1 + in.U8() % 2);
        Polygon(dc, pts, n);
        Polyline(dc, pts, n);
        PolyBezier(dc, pts, DWORD(n));
        break;
      }
      case 4: Rectangle(dc, in.Coord(), in.Coord(), in.Coord(), in.Coord()); break;
      case 5: Ellipse(dc, in.Coord(), in.Coord(), in.Coord(), in.Coord()); break;
      case 6: RoundRect(dc, in.Coord(), in.Coord(), in.Coord(), in.Coord(), in.Coord(), in.Coord()); break;
      case 7:
        MoveToEx(dc, in.Coord(), in.Coord(), nullptr);
        LineTo(dc, in.Coord(), in.Coord());
        break;
      case 8: {
        LOGBRUSH lb = {BS_SOLID, RGB(in.U8(), in.U8(), in.U8()), 0};
        DWORD styles[3] = {in.U8(), in.U8(), in.U8()};
        const DWORD style = in.U8();
        // An odd byte makes a simple pen and an even one a geometric pen, whose end cap comes from
        // bits 4 and 5 moved up to 8 and 9. Style 0x16 gives line style 6 with 0x100, the square
        // cap.
        HPEN pen = (style & 1) ? CreatePen(style % 8, in.U8() % 12, lb.lbColor)
                               : ExtCreatePen(PS_GEOMETRIC | (style % 8) | ((style & 0x30) << 4), in.U8() % 12, &lb,
                                              style % 8 == PS_USERSTYLE ? 3 : 0, style % 8 == PS_USERSTYLE ? styles : nullptr);
        if (pen) {
          made.push_back(pen);
          SelectObject(dc, pen);
        }
        break;
      }
      case 9: {
        const uint8_t k = in.U8();
        // The hatch index runs from 0 to 6 although the last defined style is 5, so k = 6 asks for
        // one that does not exist.
        HBRUSH b = k % 3 == 0 ? CreateHatchBrush(k % 7, RGB(k, 0, 0))
                   : k % 3 == 1 ? CreateSolidBrush(RGB(0, k, 0))
                                : CreatePatternBrush(bmps[1]);
        if (b) {
          made.push_back(b);
          SelectObject(dc, b);
        }
        break;
      }
      case 10:
        SetROP2(dc, 1 + in.U8() % 16);
        SetBkMode(dc, 1 + in.U8() % 2);
        SetTextColor(dc, RGB(in.U8(), in.U8(), in.U8()));
        SetBkColor(dc, RGB(in.U8(), in.U8(), in.U8()));
        SetBrushOrgEx(dc, in.Coord(), in.Coord(), nullptr);
        break;
      case 11: {
        HRGN r = in.U8() & 1 ? CreateRectRgn(in.Coord(), in.Coord(), in.Coord(), in.Coord())
                             : CreateEllipticRgn(in.Coord(), in.Coord(), in.Coord(), in.Coord());
        if (r) {
          // Modes 1 to 5 run from RGN_AND to RGN_COPY. The DC takes a copy of the region, so it
          // can be deleted at once.
          ExtSelectClipRgn(dc, r, 1 + in.U8() % 5);
          DeleteObject(r);
        } else {
          SelectClipRgn(dc, nullptr);
        }
        break;
      }
      case 12: IntersectClipRect(dc, in.Coord(), in.Coord(), in.Coord(), in.Coord()); break;
      case 13: ExcludeClipRect(dc, in.Coord(), in.Coord(), in.Coord(), in.Coord()); break;
      case 14: {
        // The remainder keeps the sign, so heights run from -199 to 199: negative ones ask for a
        // character height, positive ones for a cell height.
        HFONT f = CreateFontW(in.I16() % 200, 0, in.I16(), 0, in.U8() * 4, in.U8() & 1, in.U8() & 1, in.U8() & 1, 0, 0, 0,
                              in.U8() % 6, in.U8(), (in.U8() & 1) ? u"Courier New" : nullptr);
        if (f) {
          made.push_back(f);
          SelectObject(dc, f);
        }
        break;
      }
      case 15: {
        WCHAR text[16];
        const int n = in.U8() % 16;
        // Mostly units from 32 to 127, otherwise any 16-bit unit, lone surrogates included. No
        // terminator is written, so the calls below must be given n.
        for (int i = 0; i < n; ++i) text[i] = WCHAR(in.U8() < 200 ? 32 + in.U8() % 96 : in.I16());
        INT dx[16];
        for (int i = 0; i < n; ++i) dx[i] = in.Coord();
        RECT rc = {in.Coord(), in.Coord(), in.Coord(), in.Coord()};
        SetTextAlign(dc, in.U8());
        ExtTextOutW(dc, in.Coord(), in.Coord(), in.U8() & (ETO_OPAQUE | ETO_CLIPPED), &rc, text, UINT(n),
                    (in.U8() & 1) ? dx : nullptr);
        // DT_MODIFYSTRING is masked out because it lets DrawTextW write extra characters after the
        // text, and text may have only one unit to spare.
        DrawTextW(dc, text, n, &rc, DWORD(in.I32()) & ~DWORD(DT_MODIFYSTRING));
        break;
      }
      case 16: {
        BLENDFUNCTION bf = {AC_SRC_OVER, 0, in.U8(), BYTE(in.U8() & 1)};
        AlphaBlend(dc, in.Coord(), in.Coord(), in.Coord(), in.Coord(), src, in.Coord(), in.Coord(), in.Coord(),
                   in.Coord(), bf);
        break;
      }
      case 17: {
        TRIVERTEX v[3];
        for (auto& t : v) t = TRIVERTEX{in.Coord(), in.Coord(), USHORT(in.I16()), USHORT(in.I16()), USHORT(in.I16()), 0};
        // Indices run from 0 to 3 but there are only three vertices, so 3 is out of range.
        // GradientFill is told the count and can detect it.
        GRADIENT_TRIANGLE tri = {in.U8() % 4u, in.U8() % 4u, in.U8() % 4u};
        GRADIENT_RECT gr = {in.U8() % 4u, in.U8() % 4u};
        const ULONG mode = in.U8() % 3;
        // The mode decides how the mesh is read: 2 means triangles and 0 or 1 rectangles, so the
        // pointer has to follow it.
        GradientFill(dc, v, 3, mode == 2 ? static_cast<void*>(&tri) : static_cast<void*>(&gr), 1, mode);
        break;
      }
      case 18: {
        POINT p[3] = {{in.Coord(), in.Coord()}, {in.Coord(), in.Coord()}, {in.Coord(), in.Coord()}};
        PlgBlt(dc, p, src, in.Coord(), in.Coord(), in.Coord(), in.Coord(), nullptr, 0, 0);
        break;
      }
      case 19:
        TransparentBlt(dc, in.Coord(), in.Coord(), in.Coord(), in.Coord(), src, in.Coord(), in.Coord(), in.Coord(),
                       in.Coord(), RGB(in.U8(), in.U8(), in.U8()));
        break;
      case 20: {
        RECT rc = {in.Coord(), in.Coord(), in.Coord(), in.Coord()};
        // The mask lets BF_ADJUST through, with which DrawEdge shrinks rc, so the two calls after
        // it may work on a smaller rectangle.
        DrawEdge(dc, &rc, in.U8() & 15, in.I16() & 0xF81F);
        DrawFrameControl(dc, &rc, 1 + in.U8() % 4, in.I16());
        DrawFocusRect(dc, &rc);
        break;
      }
      case 21: ExtFloodFill(dc, in.Coord(), in.Coord(), RGB(in.U8(), in.U8(), in.U8()), in.U8() & 1); break;
      // A negative radius wraps when converted: -40 becomes 4294967256, which tests very large
      // arcs.
      case 22: AngleArc(dc, in.Coord(), in.Coord(), DWORD(in.Coord()), float(in.I16()), float(in.I16())); break;
      case 23:
        SetViewportOrgEx(dc, in.Coord(), in.Coord(), nullptr);
        SetWindowOrgEx(dc, in.Coord(), in.Coord(), nullptr);
        // Saves and restores need not pair up. A restore with nothing saved should just fail, and
        // leftover saves are unwound after the loop.
        if (in.U8() & 1) SaveDC(dc);
        else RestoreDC(dc, -1);
        break;
    }
  }
  for (int i = 0; i < 2; ++i) {
    // Going back to the first saved state drops all the later ones. It must come before the
    // selections below, since a restore brings back the objects that were selected at the time of
    // the save.
    RestoreDC(dcs[i], 1);
    SelectObject(dcs[i], olds[i]);
    // Stock objects push out the last pen, brush and font, so none of those in made is still
    // selected when it is deleted.
    SelectObject(dcs[i], GetStockObject(BLACK_PEN));
    SelectObject(dcs[i], GetStockObject(WHITE_BRUSH));
    SelectObject(dcs[i], GetStockObject(SYSTEM_FONT));
    DeleteDC(dcs[i]);
    DeleteObject(bmps[i]);
  }
  for (HGDIOBJ o : made) DeleteObject(o);
  return 0;
}

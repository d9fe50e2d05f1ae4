// Formatted text: DrawText(Ex)W with line and word breaks, alignment, tabs, prefixes and the
// ellipsis forms, and GrayStringW.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/core/winsys.h"
#include "platform/text/wintext.h"
#include "platform/ui/gdi/gdi_font.h"
#include "platform/ui/user/user_internal.h"

namespace qkui {
namespace {

struct Ch {
  char16_t c;
  bool underline;  // the letter after '&'
};
using Chars = std::vector<Ch>;

struct TextLayout {
  DcObj& dc;
  FontInstance& f;
  UINT fmt;
  int tab;  // tab stop distance in pixels

  // The pen position after one more character from x (tab stops count from the line's start).
  int64_t Step(int64_t x, char16_t c) const {
    if (c == u'\t' && (fmt & DT_EXPANDTABS) && tab > 0) return (x / tab + 1) * tab;
    return x + f.Advance(c) + dc.st.charExtra;
  }
  static int Clamp(int64_t x) { return int(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX)); }
  int Width(const Chars& s, size_t from, size_t to) const {
    int64_t x = 0;
    for (size_t i = from; i < to; ++i) x = Step(x, s[i].c);
    return Clamp(x);
  }
  int Width(const Chars& s) const { return Width(s, 0, s.size()); }
  // Pen positions before each character and after the last.
  std::vector<int64_t> Positions(const Chars& s) const {
    std::vector<int64_t> at(s.size() + 1, 0);
    for (size_t i = 0; i < s.size(); ++i) at[i + 1] = Step(at[i], s[i].c);
    return at;
  }
};

Chars Dots() { return Chars{{u'.', false}, {u'.', false}, {u'.', false}}; }

// Shortens a line to fit the width with "..." at its end: the longest start that fits with the
// dots (none when even the dots alone do not fit).
void EndEllipsis(const TextLayout& L, Chars* line, int width) {
  const int64_t dots = L.Width(Dots());
  const std::vector<int64_t> at = L.Positions(*line);
  size_t keep = line->size();
  while (keep > 0 && at[keep] + dots > width) --keep;
  line->resize(keep);
  Chars d = Dots();
  line->insert(line->end(), d.begin(), d.end());
}

// Shortens a path in its middle: the folder part loses letters from its end, the name stays.
void PathEllipsis(const TextLayout& L, Chars* line, int width, bool endToo) {
  size_t split = line->size();
  for (size_t i = 0; i < line->size(); ++i)
    if ((*line)[i].c == u'\\' || (*line)[i].c == u'/') split = i;
  if (split == line->size()) {
    EndEllipsis(L, line, width);
    return;
  }
  Chars head(line->begin(), line->begin() + ptrdiff_t(split)), tail(line->begin() + ptrdiff_t(split), line->end());
  const std::vector<int64_t> at = L.Positions(head);
  const Chars dots = Dots();
  // The width of head[0, k) + "..." + tail, the tail's tab stops counted from where it starts.
  auto total = [&](size_t k) {
    int64_t x = at[k];
    for (const Ch& c : dots) x = L.Step(x, c.c);
    for (const Ch& c : tail) x = L.Step(x, c.c);
    return x;
  };
  size_t keep = head.size();
  if (keep > 0) --keep;  // at least one letter goes
  while (keep > 0 && total(keep) > width) --keep;
  Chars t(head.begin(), head.begin() + ptrdiff_t(keep));
  t.insert(t.end(), dots.begin(), dots.end());
  t.insert(t.end(), tail.begin(), tail.end());
  if (L.Width(t) > width && endToo) EndEllipsis(L, &t, width);
  *line = t;
}

// Lines of the text: paragraphs split at line ends, then at spaces when words must wrap (and
// inside a word too wide for a line with DT_EDITCONTROL).
std::vector<Chars> Lines(const TextLayout& L, const Chars& text, int width) {
  std::vector<Chars> paras;
  if (L.fmt & DT_SINGLELINE) {
    paras.push_back(text);
  } else {
    paras.emplace_back();
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i].c == u'\r' || text[i].c == u'\n') {
        if (text[i].c == u'\r' && i + 1 < text.size() && text[i + 1].c == u'\n') ++i;
        paras.emplace_back();
      } else {
        paras.back().push_back(text[i]);
      }
    }
  }
  if (!(L.fmt & DT_WORDBREAK) || (L.fmt & DT_SINGLELINE)) return paras;
  std::vector<Chars> lines;
  for (const Chars& p : paras) {
    size_t start = 0;
    while (true) {
      // The longest run of whole words from start that fits (at least one word).
      size_t end = start, lastFit = std::string::npos;
      int64_t xEnd = 0;
      while (end < p.size()) {
        size_t wordEnd = end;
        int64_t x = xEnd;
        while (wordEnd < p.size() && p[wordEnd].c == u' ') x = L.Step(x, p[wordEnd++].c);
        while (wordEnd < p.size() && p[wordEnd].c != u' ') x = L.Step(x, p[wordEnd++].c);
        if (x > width && lastFit != std::string::npos) break;
        if (x > width && (L.fmt & DT_EDITCONTROL)) {
          // A word wider than the whole line (a path, say) is broken after the last letter that
          // fits, as a multi-line edit breaks it; one letter at least.
          size_t k = start;
          int64_t xk = 0;
          while (k < wordEnd) {
            const int64_t next = L.Step(xk, p[k].c);
            if (next > width && k > start) break;
            xk = next;
            ++k;
          }
          lastFit = k;
          break;
        }
        lastFit = wordEnd;
        end = wordEnd;
        xEnd = x;
        if (x > width) break;
      }
      if (lastFit == std::string::npos) lastFit = p.size();
      lines.emplace_back(p.begin() + ptrdiff_t(start), p.begin() + ptrdiff_t(lastFit));
      start = lastFit;
      while (start < p.size() && p[start].c == u' ') ++start;
      if (start >= p.size()) break;
    }
  }
  return lines;
}

// Draws one line from x (logical), the tab stops counted from its start.
void DrawLine(const TextLayout& L, HDC, const Chars& line, int64_t x, int64_t y64, const RECT& clip, bool noClip,
              bool drawText, bool underlines) {
  auto at = [](int64_t v) { return int(std::clamp<int64_t>(v, -(1 << 30), 1 << 30)); };
  const int y = at(y64);
  const std::vector<int64_t> pos = L.Positions(line);
  DcObj& dc = L.dc;
  const UINT align = dc.st.align;
  dc.st.align = TA_LEFT | TA_TOP | TA_NOUPDATECP;
  const UINT opts = noClip ? 0 : ETO_CLIPPED;
  std::u16string seg;
  size_t segStart = 0;
  auto flush = [&](size_t end) {
    if (drawText && end > segStart) {
      seg.clear();
      for (size_t i = segStart; i < end; ++i) seg.push_back(line[i].c);
      DrawTextRun(dc, at(x + pos[segStart]), y, opts, noClip ? nullptr : &clip, seg.data(), UINT(seg.size()), nullptr);
    }
  };
  for (size_t i = 0; i < line.size(); ++i)
    if (line[i].c == u'\t' && (L.fmt & DT_EXPANDTABS)) {
      flush(i);
      segStart = i + 1;
    }
  flush(line.size());
  dc.st.align = align;
  if (!underlines) return;
  for (size_t i = 0; i < line.size(); ++i) {
    if (!line[i].underline) continue;
    int l = at(x + pos[i]), r = at(int64_t(l) + L.f.Advance(line[i].c));
    int t = at(int64_t(y) + L.f.ascent + L.f.underlinePos), b = t + 1;
    if (!noClip) {
      l = std::max<int>(l, clip.left), r = std::min<int>(r, clip.right);
      t = std::max<int>(t, clip.top), b = std::min<int>(b, clip.bottom);
    }
    PaintRect(dc, l, t, r, b, dc.st.text & 0xFFFFFF);
  }
}

int DrawTextCore(HDC hdc, WCHAR* writable, const WCHAR* text, int cch, LPRECT lprc, UINT fmt, LPDRAWTEXTPARAMS dtp) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "DrawTextW");
  FontInstance* f = dc ? DcFont(*dc) : nullptr;
  if (!f || !lprc || (!text && cch != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dtp && dtp->cbSize != sizeof(DRAWTEXTPARAMS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t len = cch < 0 ? qkwcslen(text) : size_t(cch);
  if (dtp) dtp->uiLengthDrawn = UINT(len);
  if (len == 0) {
    if (fmt & DT_CALCRECT) lprc->right = lprc->left, lprc->bottom = lprc->top;
    return 0;
  }
  // Prefixes: "&x" underlines x, "&&" is one '&'.
  Chars chars;
  const bool prefix = !(fmt & DT_NOPREFIX);
  for (size_t i = 0; i < len; ++i) {
    if (prefix && text[i] == u'&') {
      if (i + 1 < len && text[i + 1] == u'&') {
        chars.push_back({u'&', false});
        ++i;
      } else if (i + 1 < len) {
        chars.push_back({text[i + 1], true});
        ++i;
      }
      continue;
    }
    chars.push_back({text[i], false});
  }
  const int tabChars = dtp ? (dtp->iTabLength > 0 ? std::min(dtp->iTabLength, 1000) : 8)
                           : (fmt & DT_TABSTOP) ? int((fmt >> 8) & 0xFF) : 8;
  if (fmt & DT_TABSTOP) fmt &= ~0xFF00u;
  TextLayout L{*dc, *f, fmt, (tabChars ? tabChars : 8) * f->aveCharWidth};
  // Positions far outside any bitmap are kept within +-2^29, so that no sum overflows.
  auto bound = [](int64_t v) { return LONG(std::clamp<int64_t>(v, -(1 << 29), 1 << 29)); };
  const int64_t marginL = dtp ? dtp->iLeftMargin : 0, marginR = dtp ? dtp->iRightMargin : 0;
  const RECT area = {bound(int64_t(lprc->left) + marginL), bound(lprc->top), bound(int64_t(lprc->right) - marginR),
                     bound(lprc->bottom)};
  const int width = area.right - area.left;
  std::vector<Chars> lines = Lines(L, chars, width);
  const bool ellipsis = fmt & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS | DT_WORD_ELLIPSIS);
  bool modified = false;
  if (ellipsis)
    for (Chars& line : lines)
      if (L.Width(line) > width) {
        if (fmt & DT_PATH_ELLIPSIS)
          PathEllipsis(L, &line, width, fmt & DT_END_ELLIPSIS);
        else
          EndEllipsis(L, &line, width);
        modified = true;
      }
  if (modified && (fmt & DT_MODIFYSTRING) && writable && !lines.empty()) {
    size_t n = std::min(lines[0].size(), len + 3);
    for (size_t i = 0; i < n; ++i) writable[i] = lines[0][i].c;
    writable[n] = 0;
  }
  const int lineH = f->height;  // our faces have no external leading
  const int total = int(std::min<int64_t>(int64_t(lines.size()) * lineH, INT32_MAX));
  auto toInt = [](int64_t v) { return LONG(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  if (fmt & DT_CALCRECT) {
    int maxW = 0;
    for (const Chars& line : lines) maxW = std::max(maxW, L.Width(line));
    lprc->right = toInt(int64_t(lprc->left) + maxW + marginL + marginR);
    lprc->bottom = toInt(int64_t(lprc->top) + total);
    return total;
  }
  int64_t y = area.top;
  const bool single = fmt & DT_SINGLELINE;
  if (single && (fmt & DT_VCENTER)) y = area.top + (int64_t(area.bottom) - area.top - lineH) / 2;
  else if (single && (fmt & DT_BOTTOM)) y = int64_t(area.bottom) - lineH;
  const bool underlines = prefix && !(fmt & DT_HIDEPREFIX);
  const bool drawText = !(fmt & DT_PREFIXONLY);
  for (const Chars& line : lines) {
    if (y > (1 << 30)) break;  // the remaining lines lie beyond any bitmap
    const int64_t w = L.Width(line);
    int64_t x = area.left;
    if (fmt & DT_CENTER) x = area.left + (width - w) / 2;
    else if (fmt & DT_RIGHT) x = area.right - w;
    DrawLine(L, hdc, line, x, y, *lprc, fmt & DT_NOCLIP, drawText, underlines);
    y += lineH;
  }
  if (single && (fmt & (DT_VCENTER | DT_BOTTOM))) return toInt(y - lprc->top);
  return total;
}

}  // namespace
}  // namespace qkui

using namespace qkui;

QKPLAT_API int DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format) {
  return DrawTextCore(hdc, const_cast<WCHAR*>(lpchText), lpchText, cchText, lprc, format, nullptr);
}

QKPLAT_API int DrawTextExW(HDC hdc, LPWSTR lpchText, int cchText, LPRECT lprc, UINT format, LPDRAWTEXTPARAMS lpdtp) {
  return DrawTextCore(hdc, lpchText, lpchText, cchText, lprc, format & ~DT_TABSTOP, lpdtp);
}

QKPLAT_API BOOL GrayStringW(HDC hDC, HBRUSH hBrush, GRAYSTRINGPROC lpOutputFunc, LPARAM lpData, int nCount, int X,
                            int Y, int nWidth, int nHeight) {
  HFONT font;
  {
    GdiGuard g(GdiLock());
    DcPtr dc = GetDc(hDC, "GrayStringW");
    if (!dc || (!lpOutputFunc && !lpData)) return FALSE;
    font = dc->st.font ? static_cast<HFONT>(dc->st.font->handle) : nullptr;
  }
  const WCHAR* text = lpOutputFunc ? nullptr : reinterpret_cast<const WCHAR*>(lpData);
  int n = nCount;
  if (text && n == 0) n = int(qkwcslen(text));
  if (nWidth == 0 || nHeight == 0) {
    SIZE sz = {0, 0};
    if (text) GetTextExtentPoint32W(hDC, text, n, &sz);
    if (nWidth == 0) nWidth = sz.cx;
    if (nHeight == 0) nHeight = sz.cy;
  }
  if (nWidth <= 0 || nHeight <= 0 || nWidth > 0x4000 || nHeight > 0x4000) return nWidth >= 0 && nHeight >= 0;
  // The text in black on a white monochrome bitmap, then its pixels in a 50 % dither with the brush.
  HDC mem = CreateCompatibleDC(hDC);
  HBITMAP bmp = CreateBitmap(nWidth, nHeight, 1, 1, nullptr);
  if (!mem || !bmp) {
    if (mem) DeleteDC(mem);
    if (bmp) DeleteObject(bmp);
    return FALSE;
  }
  HGDIOBJ oldBmp = SelectObject(mem, bmp);
  PatBlt(mem, 0, 0, nWidth, nHeight, WHITENESS);
  if (font) SelectObject(mem, font);
  SetTextColor(mem, 0);
  SetBkMode(mem, TRANSPARENT);
  BOOL ok = lpOutputFunc ? lpOutputFunc(mem, lpData, nCount) : TextOutW(mem, 0, 0, text, n);
  if (ok) {
    GdiGuard g(GdiLock());
    DcPtr dc = GetDc(hDC, nullptr);
    auto brush = BrushOf(hBrush ? BrushArg(hBrush) : GetSysColorBrush(COLOR_GRAYTEXT));
    auto mono = BitmapOf(bmp);
    Raster r;
    if (dc && brush && mono && MakeRaster(*dc, &r)) {
      POINT o = ToDevice(dc->st, X, Y);
      std::vector<pixman_box32_t> boxes;
      for (int y = 0; y < nHeight; ++y)
        for (int x = 0; x < nWidth; ++x)
          if (mono->surf->Get(x, y) == 0 && ((x + y) & 1) == 0)
            boxes.push_back(pixman_box32_t{r.X(o.x) + x, r.Y(o.y) + y, r.X(o.x) + x + 1, r.Y(o.y) + y + 1});
      Rgn area;
      if (!boxes.empty()) {
        pixman_region32_fini(&area.r);
        pixman_region32_init_rects(&area.r, boxes.data(), int(boxes.size()));
      }
      area.Intersect(r.clip);
      Pattern p = MakePattern(*dc, brush.get(), r);
      int nb = 0;
      const pixman_box32_t* b = area.Rects(&nb);
      for (int i = 0; i < nb; ++i) FillRect(r, RECT{b[i].x1, b[i].y1, b[i].x2, b[i].y2}, p, 0xF0);
    }
  }
  SelectObject(mem, oldBmp);
  DeleteDC(mem);
  DeleteObject(bmp);
  return ok;
}

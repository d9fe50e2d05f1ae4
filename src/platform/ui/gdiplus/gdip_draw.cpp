// Drawing and filling with cairo on the pixels of a DC. A call copies the part of the DC's target
// that its shape can reach (inside the clip) into a cairo picture, draws there and writes back the
// pixels that changed, so every format of DC target works and nothing outside the clip moves.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <type_traits>

#include "platform/ui/gdiplus/gdip_internal.h"

using namespace Gdiplus;

namespace qkui::gdip {

namespace {

// Coordinates beyond this (in pixels) are out of the renderer's fixed-point range.
constexpr double kLimit = 1 << 22;

struct Figure {
  size_t from, to;  // segments [from, to)
  bool closed;
};

std::vector<Figure> Figures(const Outline& o) {
  std::vector<Figure> f;
  for (size_t i = 0; i < o.segs.size();) {
    size_t j = i + 1;
    while (j < o.segs.size() && (o.segs[j].type & kTypeMask) != kStart) ++j;
    f.push_back({i, j, (o.segs[j - 1].type & kClose) != 0});
    i = j;
  }
  return f;
}

void ArcTo(cairo_t* cr, const Segment& s) {
  auto arc = s.t1 >= s.t0 ? cairo_arc : cairo_arc_negative;
  if (s.a == s.b) return arc(cr, s.cx, s.cy, s.a, s.t0, s.t1);
  cairo_save(cr);  // the path stays; only the unit circle is stretched onto the ellipse
  cairo_translate(cr, s.cx, s.cy);
  cairo_scale(cr, s.a, s.b);
  arc(cr, 0, 0, 1, s.t0, s.t1);
  cairo_restore(cr);
}

void Emit(cairo_t* cr, const Outline& o, const Figure& f) {
  for (size_t i = f.from; i < f.to; ++i) {
    const Segment& s = o.segs[i];
    switch (s.type & kTypeMask) {
      case kStart: cairo_move_to(cr, s.x, s.y); break;
      case kLine: cairo_line_to(cr, s.x, s.y); break;
      default: ArcTo(cr, s); break;
    }
  }
  if (f.closed) cairo_close_path(cr);
}

void SetColor(cairo_t* cr, ARGB c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0, (c >> 24) / 255.0);
}

void SetBrush(cairo_t* cr, const BrushData& b) {
  if (!b.gradient) return SetColor(cr, b.color);
  cairo_pattern_t* pat = cairo_pattern_create_linear(b.p1.X, b.p1.Y, b.p2.X, b.p2.Y);
  for (auto [at, c] : {std::pair{0.0, b.c1}, std::pair{1.0, b.c2}})
    cairo_pattern_add_color_stop_rgba(pat, at, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0,
                                      (c >> 24) / 255.0);
  cairo_pattern_set_extend(pat, b.wrap == WrapModeTile ? CAIRO_EXTEND_REPEAT : CAIRO_EXTEND_REFLECT);
  cairo_set_source(cr, pat);
  cairo_pattern_destroy(pat);
}

cairo_line_cap_t CairoCap(GpLineCap c) {
  return c == LineCapSquare ? CAIRO_LINE_CAP_SQUARE : c == LineCapRound ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT;
}

struct Dir {
  double x = 0, y = 0;
};
bool DrawUnit(double dx, double dy, Dir* d) {
  const double len = std::hypot(dx, dy);
  if (!(len > 1e-9)) return false;
  *d = Dir{dx / len, dy / len};
  return true;
}
// The cap of one end of an open figure: (x, y) is the end point, d the unit direction out of
// the line, hw half the pen's width.
void AddCap(cairo_t* cr, GpLineCap cap, double x, double y, Dir d, double hw) {
  const double dx = d.x, dy = d.y, nx = -dy * hw, ny = dx * hw;
  switch (cap) {
    case LineCapSquare:
      cairo_move_to(cr, x + nx, y + ny);
      cairo_line_to(cr, x + nx + dx * hw, y + ny + dy * hw);
      cairo_line_to(cr, x - nx + dx * hw, y - ny + dy * hw);
      cairo_line_to(cr, x - nx, y - ny);
      break;
    case LineCapTriangle:
      cairo_move_to(cr, x + nx, y + ny);
      cairo_line_to(cr, x + dx * hw, y + dy * hw);
      cairo_line_to(cr, x - nx, y - ny);
      break;
    case LineCapRound: {
      const double a = std::atan2(ny, nx);
      cairo_move_to(cr, x + nx, y + ny);
      cairo_arc_negative(cr, x, y, hw, a, a - M_PI);
      break;
    }
    default: return;
  }
  cairo_close_path(cr);
  cairo_fill(cr);
}

double Sense(const Segment& s) { return s.t1 >= s.t0 ? 1 : -1; }

// The direction out of an open figure at its start: against the way its first piece of some
// length runs (a line, the line to an arc's start, or the arc's tangent).
bool StartOut(const Outline& o, const Figure& f, Dir* d) {
  const double px = o.segs[f.from].x, py = o.segs[f.from].y;
  for (size_t i = f.from + 1; i < f.to; ++i) {
    const Segment& s = o.segs[i];
    if (DrawUnit(px - s.StartX(), py - s.StartY(), d)) return true;
    if ((s.type & kTypeMask) == kArc && s.t1 != s.t0 &&
        DrawUnit(Sense(s) * s.a * std::sin(s.t0), -Sense(s) * s.b * std::cos(s.t0), d))
      return true;
  }
  return false;
}

// The direction out of an open figure at its end: the way its last piece of some length runs.
bool EndOut(const Outline& o, const Figure& f, Dir* d) {
  const double ex = o.segs[f.to - 1].x, ey = o.segs[f.to - 1].y;
  for (size_t i = f.to - 1; i > f.from; --i) {
    const Segment& s = o.segs[i];
    if ((s.type & kTypeMask) == kArc && s.t1 != s.t0)
      return DrawUnit(-Sense(s) * s.a * std::sin(s.t1), Sense(s) * s.b * std::cos(s.t1), d);
    if (DrawUnit(ex - o.segs[i - 1].x, ey - o.segs[i - 1].y, d)) return true;
  }
  return false;
}

// The caps of both ends of an open figure; none when it has no length.
void AddCaps(cairo_t* cr, const Outline& o, const Figure& f, const GpPen& pen, double hw) {
  Dir d;
  const Segment &first = o.segs[f.from], &last = o.segs[f.to - 1];
  if (StartOut(o, f, &d)) AddCap(cr, pen.startCap, first.x, first.y, d, hw);
  if (EndOut(o, f, &d)) AddCap(cr, pen.endCap, last.x, last.y, d, hw);
}

// Runs `paint` on a cairo context whose user space is the logical space of the graphics object,
// over the pixels of its DC that the outline (widened by `margin`) reaches inside the clip.
GpStatus Render(GpGraphics& g, const Outline& o, double margin, const char* call,
                const std::function<void(cairo_t*)>& paint) {
  DcPtr dc = GetDc(g.hdc, call);
  if (!dc) return Win32Error;
  Raster r;
  if (!MakeRaster(*dc, &r)) return Win32Error;
  if (o.segs.empty()) return Ok;
  Surface& s = *r.s;
  // The clip of the graphics object: the DC's visible part and the clip it had when the object
  // was made (not its clip of now), in surface coordinates.
  Rgn clip(RECT{0, 0, s.width, s.height});
  if (dc->vis || g.clip) {
    Rgn c(RECT{-(1 << 30), -(1 << 30), 1 << 30, 1 << 30});
    if (dc->vis) c.Intersect(*dc->vis);
    if (g.clip) c.Intersect(*g.clip);
    c.Translate(r.org.x, r.org.y);
    clip.Intersect(c);
  }
  // Logical to surface coordinates; pixel centres lie on whole logical numbers.
  const double tx = double(g.offset.x) + r.org.x + 0.5, ty = double(g.offset.y) + r.org.y + 0.5;
  double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
  auto reaches = [&](double x, double y) {
    x0 = std::min(x0, x + tx), x1 = std::max(x1, x + tx);
    y0 = std::min(y0, y + ty), y1 = std::max(y1, y + ty);
  };
  for (const Segment& s : o.segs) {
    reaches(s.x, s.y);
    if ((s.type & kTypeMask) == kArc) reaches(s.cx - s.a, s.cy - s.b), reaches(s.cx + s.a, s.cy + s.b);
  }
  x0 -= margin, y0 -= margin, x1 += margin, y1 += margin;
  if (!(x0 >= -kLimit && y0 >= -kLimit && x1 <= kLimit && y1 <= kLimit)) return ValueOverflow;
  Rgn reach(RECT{LONG(std::floor(x0)), LONG(std::floor(y0)), LONG(std::ceil(x1)) + 1, LONG(std::ceil(y1)) + 1});
  clip.Intersect(reach);
  if (clip.Empty()) return Ok;
  const RECT box = clip.Box();
  const int w = box.right - box.left, h = box.bottom - box.top;

  cairo_surface_t* pic = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  if (cairo_surface_status(pic) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(pic);
    return OutOfMemory;
  }
  uint8_t* data = cairo_image_surface_get_data(pic);
  const int stride = cairo_image_surface_get_stride(pic);
  std::vector<uint32_t> before(size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    uint32_t* row = &before[size_t(y) * w];
    s.ReadRow(box.left, box.top + y, w, row);
    for (int x = 0; x < w; ++x) {
      const COLORREF c = s.ToColor(row[x]);
      row[x] = uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c);
    }
    std::memcpy(data + ptrdiff_t(y) * stride, row, size_t(w) * 4);
  }
  cairo_surface_mark_dirty(pic);
  cairo_surface_set_device_offset(pic, -box.left, -box.top);

  cairo_t* cr = cairo_create(pic);
  int n = 0;
  const pixman_box32_t* rects = clip.Rects(&n);
  for (int i = 0; i < n; ++i)
    cairo_rectangle(cr, rects[i].x1, rects[i].y1, rects[i].x2 - rects[i].x1, rects[i].y2 - rects[i].y1);
  cairo_clip(cr);
  cairo_translate(cr, tx, ty);
  cairo_set_antialias(cr, g.antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  paint(cr);
  const bool failed = cairo_status(cr) != CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_flush(pic);

  if (!failed) {
    for (int y = 0; y < h; ++y) {
      const auto* now = reinterpret_cast<const uint32_t*>(data + ptrdiff_t(y) * stride);
      const uint32_t* was = &before[size_t(y) * w];
      for (int x = 0; x < w; ++x) {
        const uint32_t v = now[x] & 0xFFFFFF;
        if (v != was[x]) s.Put(box.left + x, box.top + y, s.ToPixel(RGB(v >> 16, (v >> 8) & 255, v & 255)));
      }
    }
  }
  cairo_surface_destroy(pic);
  return failed ? OutOfMemory : Ok;
}

}  // namespace

GpStatus Stroke(GpGraphics& g, const GpPen& pen, const Outline& o, const char* call) {
  const double width = pen.width > 0 ? pen.width : 1;  // width 0: one pixel
  // Miter joins reach out up to half the miter limit (10) times the width.
  return Render(g, o, width * 5 + 2, call, [&](cairo_t* cr) {
    const std::vector<Figure> figs = Figures(o);
    const bool inset = pen.align == PenAlignmentInset &&
                       std::any_of(figs.begin(), figs.end(), [](const Figure& f) { return f.closed; });
    const bool sameCaps = pen.startCap == pen.endCap && pen.startCap != LineCapTriangle;
    cairo_set_line_width(cr, width);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, 10);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    if (sameCaps && !inset) {  // one plain stroke
      cairo_set_line_cap(cr, CairoCap(pen.startCap));
      for (const Figure& f : figs) Emit(cr, o, f);
      SetColor(cr, pen.color);
      cairo_stroke(cr);
      return;
    }
    // Pieces drawn apart (the body, caps of their own, figures inside their outline) add up in
    // a coverage mask, which then paints the pen's colour once.
    cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
    cairo_set_operator(cr, CAIRO_OPERATOR_ADD);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_set_line_cap(cr, sameCaps ? CairoCap(pen.startCap) : CAIRO_LINE_CAP_BUTT);
    for (const Figure& f : figs)
      if (!(inset && f.closed)) Emit(cr, o, f);
    cairo_stroke(cr);
    if (!sameCaps)
      for (const Figure& f : figs)
        if (!f.closed) AddCaps(cr, o, f, pen, width / 2);
    if (inset) {
      // The inside of the figure within the reach of a pen twice as wide: the whole width
      // lies inside.
      for (const Figure& f : figs) {
        if (!f.closed) continue;
        cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_set_fill_rule(cr, o.fill == FillModeWinding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
        Emit(cr, o, f);
        cairo_fill(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_IN);
        cairo_set_line_width(cr, width * 2);
        Emit(cr, o, f);
        cairo_stroke(cr);
        cairo_pop_group_to_source(cr);
        cairo_paint(cr);
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
      }
    }
    cairo_pattern_t* mask = cairo_pop_group(cr);
    SetColor(cr, pen.color);
    cairo_mask(cr, mask);
    cairo_pattern_destroy(mask);
  });
}

GpStatus Fill(GpGraphics& g, const BrushData& brush, const Outline& o, const char* call) {
  return Render(g, o, 1, call, [&](cairo_t* cr) {
    for (const Figure& f : Figures(o)) Emit(cr, o, f);
    cairo_set_fill_rule(cr, o.fill == FillModeWinding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    SetBrush(cr, brush);
    cairo_fill(cr);
  });
}

}  // namespace qkui::gdip

using namespace qkui;
using namespace qkui::gdip;

namespace {

bool Finite(std::initializer_list<REAL> v) {
  return std::all_of(v.begin(), v.end(), [](REAL x) { return std::isfinite(x); });
}

// The objects of a drawing call, or InvalidParameter (and GdiplusNotInitialized before start-up).
GpStatus Objects(GpGraphics* graphics, GpPen* pen, GpGraphics** g, GpPen** p) {
  if (GpStatus s = Started(); s != Ok) return s;
  *g = static_cast<GpGraphics*>(Find(graphics, GpKind::Graphics));
  *p = static_cast<GpPen*>(Find(pen, GpKind::Pen));
  return *g && *p ? Ok : InvalidParameter;
}
GpStatus Objects(GpGraphics* graphics, GpBrush* brush, GpGraphics** g, BrushData** b) {
  if (GpStatus s = Started(); s != Ok) return s;
  *g = static_cast<GpGraphics*>(Find(graphics, GpKind::Graphics));
  *b = FindBrush(brush);
  return *g && *b ? Ok : InvalidParameter;
}

// Strokes or fills the outline that `build` makes from finite numbers.
template <class Tool>
GpStatus Shape(GpGraphics* graphics, Tool* tool, std::initializer_list<REAL> numbers, const char* call,
               const std::function<void(Outline&)>& build) {
  GdiGuard guard(GdiLock());
  GpGraphics* g = nullptr;
  std::conditional_t<std::is_same_v<Tool, GpPen>, GpPen*, BrushData*> t = nullptr;
  if (GpStatus s = Objects(graphics, tool, &g, &t); s != Ok) return s;
  if (!Finite(numbers)) return InvalidParameter;
  Outline o;
  build(o);
  if constexpr (std::is_same_v<Tool, GpPen>)
    return Stroke(*g, *t, o, call);
  else
    return Fill(*g, *t, o, call);
}

}  // namespace

// ---- drawing -----------------------------------------------------------------------------------
QKPLAT_API GpStatus GdipDrawLine(GpGraphics* graphics, GpPen* pen, REAL x1, REAL y1, REAL x2, REAL y2) {
  return Shape(graphics, pen, {x1, y1, x2, y2}, "GdipDrawLine", [&](Outline& o) { o.LineTo(x1, y1, x2, y2); });
}

QKPLAT_API GpStatus GdipDrawLineI(GpGraphics* graphics, GpPen* pen, INT x1, INT y1, INT x2, INT y2) {
  return GdipDrawLine(graphics, pen, REAL(x1), REAL(y1), REAL(x2), REAL(y2));
}

QKPLAT_API GpStatus GdipDrawArc(GpGraphics* graphics, GpPen* pen, REAL x, REAL y, REAL width, REAL height,
                                REAL startAngle, REAL sweepAngle) {
  return Shape(graphics, pen, {x, y, width, height, startAngle, sweepAngle}, "GdipDrawArc", [&](Outline& o) {
    if (width > 0 && height > 0) o.Arc(x, y, width, height, startAngle, sweepAngle);
  });
}

QKPLAT_API GpStatus GdipDrawArcI(GpGraphics* graphics, GpPen* pen, INT x, INT y, INT width, INT height, REAL startAngle,
                                 REAL sweepAngle) {
  return GdipDrawArc(graphics, pen, REAL(x), REAL(y), REAL(width), REAL(height), startAngle, sweepAngle);
}

QKPLAT_API GpStatus GdipDrawPath(GpGraphics* graphics, GpPen* pen, GpPath* path) {
  GdiGuard guard(GdiLock());
  if (GpStatus s = Started(); s != Ok) return s;
  auto* p = static_cast<GpPath*>(Find(path, GpKind::Path));
  if (!p) return InvalidParameter;
  return Shape(graphics, pen, {}, "GdipDrawPath", [&](Outline& o) { o = p->outline; });
}

QKPLAT_API GpStatus GdipDrawRectangle(GpGraphics* graphics, GpPen* pen, REAL x, REAL y, REAL width, REAL height) {
  return Shape(graphics, pen, {x, y, width, height}, "GdipDrawRectangle", [&](Outline& o) {
    if (width >= 0 && height >= 0) o.Rectangle(x, y, width, height);
  });
}

QKPLAT_API GpStatus GdipDrawRectangleI(GpGraphics* graphics, GpPen* pen, INT x, INT y, INT width, INT height) {
  return GdipDrawRectangle(graphics, pen, REAL(x), REAL(y), REAL(width), REAL(height));
}

QKPLAT_API GpStatus GdipDrawEllipse(GpGraphics* graphics, GpPen* pen, REAL x, REAL y, REAL width, REAL height) {
  return Shape(graphics, pen, {x, y, width, height}, "GdipDrawEllipse", [&](Outline& o) {
    if (width > 0 && height > 0) o.Ellipse(x, y, width, height);
  });
}

QKPLAT_API GpStatus GdipDrawEllipseI(GpGraphics* graphics, GpPen* pen, INT x, INT y, INT width, INT height) {
  return GdipDrawEllipse(graphics, pen, REAL(x), REAL(y), REAL(width), REAL(height));
}

// ---- filling -----------------------------------------------------------------------------------
QKPLAT_API GpStatus GdipFillPath(GpGraphics* graphics, GpBrush* brush, GpPath* path) {
  GdiGuard guard(GdiLock());
  if (GpStatus s = Started(); s != Ok) return s;
  auto* p = static_cast<GpPath*>(Find(path, GpKind::Path));
  if (!p) return InvalidParameter;
  return Shape(graphics, brush, {}, "GdipFillPath", [&](Outline& o) { o = p->outline; });
}

QKPLAT_API GpStatus GdipFillRectangle(GpGraphics* graphics, GpBrush* brush, REAL x, REAL y, REAL width, REAL height) {
  return Shape(graphics, brush, {x, y, width, height}, "GdipFillRectangle", [&](Outline& o) {
    if (width > 0 && height > 0) o.Rectangle(x, y, width, height);
  });
}

QKPLAT_API GpStatus GdipFillRectangleI(GpGraphics* graphics, GpBrush* brush, INT x, INT y, INT width, INT height) {
  return GdipFillRectangle(graphics, brush, REAL(x), REAL(y), REAL(width), REAL(height));
}

QKPLAT_API GpStatus GdipFillEllipse(GpGraphics* graphics, GpBrush* brush, REAL x, REAL y, REAL width, REAL height) {
  return Shape(graphics, brush, {x, y, width, height}, "GdipFillEllipse", [&](Outline& o) {
    if (width > 0 && height > 0) o.Ellipse(x, y, width, height);
  });
}

QKPLAT_API GpStatus GdipFillEllipseI(GpGraphics* graphics, GpBrush* brush, INT x, INT y, INT width, INT height) {
  return GdipFillEllipse(graphics, brush, REAL(x), REAL(y), REAL(width), REAL(height));
}

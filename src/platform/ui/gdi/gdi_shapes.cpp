// Lines and shapes: LineTo, polylines, polygons, Béziers, rectangles, ellipses, round
// rectangles, arcs and flood fills, drawn with the pen, the brush and the binary raster mode.
#include <algorithm>
#include <cmath>

#include "platform/core/winsys.h"
#include "platform/ui/gdi/gdi_shapes.h"

namespace qkui {
namespace {

// The full-turn and degree-to-radian factor for arcs: ArcOf adds or takes away 2 * kShapesPi to
// bring a sweep into the wanted direction, and AngleArc converts degrees with it.
constexpr double kShapesPi = 3.14159265358979323846;

// A vertex in continuous pixel space, where pixel x covers [x, x + 1) and has its centre at x +
// 0.5. Wide pens need the fractions, since their outlines run half a width to either side of pixel
// centres.
struct PtD {
  double x, y;
};

// Collects rows of spans into boxes, merging equal rows that follow each other.
class BoxBuilder {
 public:
  // Rows [y0, y1) with the same spans.
  void Rows(int y0, int y1, std::vector<std::pair<int, int>>& spans) {
    // Empty runs are dropped before they touch lastY_, so they cannot break a merge. Callers pass
    // rows from top to bottom: Rows(0, 3, s) and then Rows(3, 4, s) with the same span (2, 5) give
    // the single box x 2..5, y 0..4, while a gap or a different span list starts a new box.
    if (y1 <= y0) return;
    if (y0 != lastY_ + 1 || spans != open_) {
      Flush();
      open_ = spans;
      startY_ = y0;
    }
    lastY_ = y1 - 1;
  }
  void Row(int y, std::vector<std::pair<int, int>>& spans) { Rows(y, y + 1, spans); }
  Rgn Done() {
    // The last group of rows is still open here, because a group is normally written out by the
    // arrival of a different one.
    Flush();
    Rgn r;
    if (!boxes_.empty()) {
      // A default Rgn already holds an initialised pixman region, so that one is released before
      // init_rects builds a new one in its place.
      pixman_region32_fini(&r.r);
      pixman_region32_init_rects(&r.r, boxes_.data(), int(boxes_.size()));
    }
    return r;
  }

 private:
  void Flush() {
    for (auto& s : open_)
      if (s.second > s.first) boxes_.push_back(pixman_box32_t{s.first, startY_, s.second, lastY_ + 1});
    open_.clear();
  }
  std::vector<pixman_box32_t> boxes_;
  std::vector<std::pair<int, int>> open_;
  // The starting lastY_ lies far below ordinary rows, so the first call opens a new group instead
  // of extending one.
  int startY_ = 0, lastY_ = INT32_MIN + 1;
};

// Rows computed one by one at most; beyond, a region is refused rather than built for minutes.
constexpr int64_t kMaxRows = 1 << 20;

// Pixels whose centres (x + 0.5, y + 0.5) lie inside polygons given in pixel units. Runs of rows
// crossed only by vertical edges are one step.
Rgn PolygonRgnD(const std::vector<std::vector<PtD>>& polys, bool winding, int yMin, int yMax, bool* ok) {
  struct Edge {
    double x0, y0, x1, y1;
    int dir;
  };
  if (ok) *ok = true;
  std::vector<Edge> edges;
  std::vector<double> events;
  double top = 1e300, bottom = -1e300;
  for (const auto& p : polys) {
    const size_t n = p.size();
    for (size_t i = 0; i < n; ++i) {
      PtD a = p[i], b = p[(i + 1) % n];
      // The y of each vertex is kept even for horizontal edges, which are dropped just below. The
      // row skipping must stop at each y where the set of crossed edges can change.
      top = std::min(top, a.y);
      bottom = std::max(bottom, a.y);
      events.push_back(a.y);
      if (a.y == b.y) continue;
      // Edges are stored with y0 < y1, and dir remembers whether the polygon ran down (1) or up
      // (-1), which the winding count needs. Because horizontal edges are gone, the division by y1
      // - y0 cannot be by zero.
      edges.push_back(a.y < b.y ? Edge{a.x, a.y, b.x, b.y, 1} : Edge{b.x, b.y, a.x, a.y, -1});
    }
  }
  BoxBuilder bb;
  // With no sloped or vertical edge nothing has area. Leaving here also keeps the 1e300 start
  // values of top and bottom away from the conversion to int.
  if (edges.empty()) return bb.Done();
  std::sort(events.begin(), events.end());
  const int y0 = int(std::max<double>(yMin, std::floor(top - 0.5))), y1 = int(std::min<double>(yMax, std::ceil(bottom)));
  std::vector<std::pair<double, int>> xs;
  std::vector<std::pair<int, int>> spans;
  int64_t computed = 0;
  for (int y = y0; y < y1;) {
    const double yc = y + 0.5;
    xs.clear();
    bool vertical = true;
    // The test is half-open in y, so a vertex lying exactly on a row centre counts for the edge
    // that starts there and not for the one that ends there. Counting both would upset the pairing
    // of crossings.
    for (const Edge& e : edges)
      if (e.y0 <= yc && yc < e.y1) {
        xs.emplace_back(e.x0 + (yc - e.y0) * (e.x1 - e.x0) / (e.y1 - e.y0), e.dir);
        vertical = vertical && e.x0 == e.x1;
      }
    std::sort(xs.begin(), xs.end());
    spans.clear();
    auto add = [&](double a, double b) {
      // Rounding by ceil(v - 0.5) picks pixels whose centre is at or right of a and left of b.
      // With a = 2.5 and b = 5.5 the span is [2, 5): centre 2.5 is in and centre 5.5 is out, so
      // shapes sharing an edge do not share pixels.
      double l = std::ceil(a - 0.5), r = std::ceil(b - 0.5);
      // The limits keep the later conversion to int in range for polygons that reach far outside
      // the surface.
      l = std::max(l, -double(1 << 28));
      r = std::min(r, double(1 << 28));
      if (r > l) {
        // Touching or overlapping spans are joined. In winding mode crossings at the same x sort
        // -1 before +1, so the count can drop to zero between two abutting polygons and deliver
        // (2, 5) and (5, 8), which become (2, 8).
        if (!spans.empty() && spans.back().second >= int(l))
          spans.back().second = std::max(spans.back().second, int(r));
        else
          spans.emplace_back(int(l), int(r));
      }
    };
    if (winding) {
      // Non-zero winding: a span opens when the running count leaves zero and closes when it
      // returns to zero. Each polygon is closed, so its crossings on a row sum to zero and no span
      // stays open at the end.
      int count = 0;
      double start = 0;
      for (auto& [x, d] : xs) {
        if (count == 0) start = x;
        count += d;
        if (count == 0) add(start, x);
      }
    } else {
      // Even-odd: crossings taken in pairs from the left bound the inside.
      for (size_t i = 0; i + 1 < xs.size(); i += 2) add(xs[i].first, xs[i + 1].first);
    }
    // Until the next vertex the rows stay the same when every edge crossed is vertical.
    int next = y + 1;
    if (vertical) {
      // The next vertex below this row centre ends the run. For a box from y 0 to 10, row 0 has
      // centre 0.5, until is 10 and ceil(9.5) gives next = 10, so one step covers it all. Rows
      // that cross no edge also count as vertical, so gaps between polygons are skipped in the
      // same way.
      auto ev = std::upper_bound(events.begin(), events.end(), yc);
      const double until = ev == events.end() ? bottom : *ev;
      next = int(std::clamp<double>(std::ceil(until - 0.5), y + 1, y1));
    } else if (++computed > kMaxRows) {
      if (ok) *ok = false;
      return Rgn();
    }
    bb.Rows(y, next, spans);
    y = next;
  }
  return bb.Done();
}

Rgn Shifted(const Rgn& r, int dx, int dy) {
  Rgn s = r;
  s.Translate(dx, dy);
  return s;
}

}  // namespace

Rgn EllipseRgn(const RECT& rc, int ew, int eh, int yMin, int yMax, bool* ok) {
  BoxBuilder bb;
  if (ok) *ok = true;
  const int64_t w = int64_t(rc.right) - rc.left, h = int64_t(rc.bottom) - rc.top;
  if (w <= 0 || h <= 0) return bb.Done();
  // The corner radii are capped at half the box, so corners wider than the box meet in the middle.
  // When ew and eh equal the box size, the result is the full ellipse.
  const double a = std::min<int64_t>(ew, w) / 2.0, b = std::min<int64_t>(eh, h) / 2.0;
  std::vector<std::pair<int, int>> spans;
  auto row = [&](int y) {
    const double yc = y + 0.5;
    // dy is how far the row centre lies inside a corner zone, and inset is what the curve cuts off
    // on each side. For a 10 x 10 circle at row 0, dy = 4.5, t = 0.9 and inset = 2.82, which
    // rounds to 3, so the row is [3, 7).
    double inset = 0, dy = 0;
    if (yc < rc.top + b) dy = rc.top + b - yc;
    else if (yc > rc.bottom - b) dy = yc - (rc.bottom - b);
    if (dy > 0 && b > 0) {
      const double t = dy / b;
      inset = a - a * std::sqrt(std::max(0.0, 1 - t * t));
    }
    const int in = int(std::ceil(inset - 0.5));
    spans.clear();
    if (int64_t(rc.left) + in < int64_t(rc.right) - in) spans.emplace_back(rc.left + in, rc.right - in);
  };
  const int top = std::max<int>(rc.top, yMin), bottom = std::min<int>(rc.bottom, yMax);
  // The rows between the corners are all alike.
  const int midTop = std::clamp(int(std::ceil(rc.top + b - 0.5)), top, std::max(top, bottom));
  const int midBottom = std::clamp(int(std::floor(rc.bottom - b - 0.5)) + 1, midTop, std::max(midTop, bottom));
  // The straight middle is added in one call whatever its height, so the limit counts the curved
  // rows alone.
  if (int64_t(midTop - top) + (bottom - midBottom) > kMaxRows) {
    if (ok) *ok = false;
    return Rgn();
  }
  for (int y = top; y < midTop; ++y) {
    row(y);
    bb.Row(y, spans);
  }
  if (midBottom > midTop) {
    row(midTop);
    bb.Rows(midTop, midBottom, spans);
  }
  for (int y = midBottom; y < bottom; ++y) {
    row(y);
    bb.Row(y, spans);
  }
  return bb.Done();
}

Rgn PolygonRgn(const std::vector<std::vector<POINT>>& polys, bool winding, int yMin, int yMax, bool* ok) {
  std::vector<std::vector<PtD>> d;
  for (const auto& p : polys) {
    d.emplace_back();
    for (const POINT& q : p) d.back().push_back(PtD{double(q.x), double(q.y)});
  }
  // Integer points go in without the half-pixel shift, so a polygon corner lies on a pixel's upper
  // left corner. A square from 0 to 10 covers pixels 0 to 9 on both axes.
  return PolygonRgnD(d, winding, yMin, yMax, ok);
}

int64_t LinePixels(POINT a, POINT b, const RECT& box, std::vector<LinePixel>* out) {
  const int64_t dx = std::llabs(int64_t(b.x) - a.x), dy = std::llabs(int64_t(b.y) - a.y);
  const int sx = b.x >= a.x ? 1 : -1, sy = b.y >= a.y ? 1 : -1;
  // One pixel is made per step along the longer axis. Steps run from 0 to n - 1, which leaves out
  // the end point, so joined segments do not draw the shared point twice. Two equal points give n
  // = 0, and the loop with its divisions is not entered.
  const int64_t n = std::max(dx, dy);
  const bool xMajor = dx >= dy;
  // Only the steps whose major coordinate lies in the box.
  const int64_t m0 = xMajor ? a.x : a.y, lo = xMajor ? box.left : box.top, hi = xMajor ? box.right : box.bottom;
  const int sm = xMajor ? sx : sy;
  // The step range is solved from the box instead of testing each step of a long line. Going left
  // from x = 20 into the box [0, 10), i0 = 20 - 9 = 11 and i1 = 21, which are the steps that land
  // on x = 9 down to 0.
  int64_t i0 = sm > 0 ? lo - m0 : m0 - (hi - 1), i1 = sm > 0 ? hi - m0 : m0 - lo + 1;
  i0 = std::max<int64_t>(i0, 0), i1 = std::min(i1, n);
  for (int64_t i = i0; i < i1; ++i) {
    POINT p;
    if (xMajor) {
      // The minor offset is i * dy / dx rounded to nearest, with exact halves going towards the
      // start. For dx = 4 and dy = 2, steps 0 to 3 give offsets 0, 0, 1, 1.
      const int64_t off = (2 * i * dy + dx - 1) / (2 * dx);
      p = POINT{LONG(a.x + sx * i), LONG(a.y + sy * off)};
    } else {
      const int64_t off = (2 * i * dx + dy - 1) / (2 * dy);
      p = POINT{LONG(a.x + sx * off), LONG(a.y + sy * i)};
    }
    if (p.x >= box.left && p.x < box.right && p.y >= box.top && p.y < box.bottom) out->push_back(LinePixel{p, i});
  }
  // The count includes the steps outside the box, so a dash pattern keeps its phase across clipped
  // segments.
  return n;
}

Rgn Outline(const Rgn& area) {
  // A pixel survives all four intersections just when its left, right, upper and lower neighbours
  // are in the area too. Subtracting those leaves the boundary.
  Rgn inner = area;
  inner.Intersect(Shifted(area, 1, 0));
  inner.Intersect(Shifted(area, -1, 0));
  inner.Intersect(Shifted(area, 0, 1));
  inner.Intersect(Shifted(area, 0, -1));
  Rgn o = area;
  o.Subtract(inner);
  return o;
}

std::vector<POINT> ArcPoints(double cx, double cy, double rx, double ry, double a0, double sweep) {
  std::vector<POINT> pts;
  // About one segment for each two pixels of arc length, between 4 and 4096. A quarter circle of
  // radius 100 has length 157, which gives n = 82.
  const int n = int(std::clamp(std::fabs(sweep) * std::max(rx, ry) / 2 + 4, 4.0, 4096.0));
  for (int i = 0; i <= n; ++i) {
    const double a = a0 + sweep * i / n;
    // The sine is subtracted because device y grows downwards while angles count counter-clockwise
    // with y up. The clamp keeps llround within 64 bits before DeviceUnit takes the value.
    POINT p{DeviceUnit(std::llround(std::clamp(cx + rx * std::cos(a), -1e18, 1e18))),
            DeviceUnit(std::llround(std::clamp(cy - ry * std::sin(a), -1e18, 1e18)))};
    // Points that round to the same pixel are dropped, so small arcs yield no zero-length
    // segments. The first point is kept in any case, so the result is not empty.
    if (pts.empty() || pts.back().x != p.x || pts.back().y != p.y) pts.push_back(p);
  }
  return pts;
}

// ---- the painter ------------------------------------------------------------------------------------
ShapePainter::ShapePainter(DcObj& d) : dc(d) { ok = MakeRaster(dc, &r); }

bool ShapePainter::PenIsNull() const {
  const PenObj* p = dc.st.pen.get();
  return !p || (p->style & PS_STYLE_MASK) == PS_NULL;
}

int ShapePainter::PenWidth() const {
  const PenObj* p = dc.st.pen.get();
  // A missing pen also reports 1, so code that treats a null pen as having no width asks PenIsNull
  // first, as PenBoxes and RoundShape do.
  return p ? std::clamp(p->width, 1, 0x7FFF) : 1;  // wider pens draw as this wide
}

bool ShapePainter::InsideFrame() const {
  const PenObj* p = dc.st.pen.get();
  return p && (p->style & PS_STYLE_MASK) == PS_INSIDEFRAME;
}

Rgn ShapePainter::ToSurface(Rgn area) const {
  // Clip and surface share one coordinate system, so the area is moved by the origin before it is
  // cut to the clip.
  area.Translate(r.org.x, r.org.y);
  area.Intersect(r.clip);
  return area;
}

static void ShapesPaintRgn(Raster& r, const Rgn& area, const Pattern& p, uint8_t rop) {
  int n = 0;
  // The rectangles of a pixman region do not overlap, so each pixel is painted once. Raster modes
  // that depend on the target, such as XOR, would cancel themselves on a second pass.
  const pixman_box32_t* b = area.Rects(&n);
  for (int i = 0; i < n; ++i) FillRect(r, RECT{b[i].x1, b[i].y1, b[i].x2, b[i].y2}, p, rop);
}

void ShapePainter::Fill(const Rgn& area) {
  if (!ok) return;
  const BrushObj* b = dc.st.brush.get();
  if (!b || b->style == BS_NULL) return;
  ShapesPaintRgn(r, ToSurface(area), MakePattern(dc, b, r), Rop2ToRop3(dc.st.rop2));
}

void ShapePainter::PenArea(const Rgn& area) {
  if (!ok || PenIsNull()) return;
  ShapesPaintRgn(r, ToSurface(area), SolidPattern(*r.s, PenColor(dc)), Rop2ToRop3(dc.st.rop2));
}

void ShapePainter::StrokePolyline(const std::vector<POINT>& pts, bool closed) {
  if (!ok || PenIsNull() || pts.empty()) return;
  const PenObj& pen = *dc.st.pen;
  const int width = PenWidth();
  std::vector<POINT> path = pts;
  if (closed && pts.size() > 1) path.push_back(pts.front());
  // Pens of Kind::Pen widen whatever their type bits say. Other pens need PS_GEOMETRIC, and
  // without it they take the one-pixel path below at whatever width they have.
  const bool geometric = (pen.style & PS_TYPE_MASK) == PS_GEOMETRIC || pen.kind == Kind::Pen;
  if (width > 1 && geometric) {
    // A wide pen: the segments as quadrilaterals, with round, square or flat ends.
    const double hw = width / 2.0;
    // Just an ExtPen carries its own cap and join bits. Other pens get round ends and round joins.
    const UINT cap = pen.kind == Kind::ExtPen ? (pen.style & PS_ENDCAP_MASK) : PS_ENDCAP_ROUND;
    const UINT join = pen.kind == Kind::ExtPen ? (pen.style & PS_JOIN_MASK) : PS_JOIN_ROUND;
    std::vector<std::vector<PtD>> quads;
    Rgn area;
    const RECT cb = r.clip.Box();
    // The clip box in device units, grown by the pen width so that a stroke centred just outside
    // it still paints its visible half.
    const RECT near = {cb.left - r.org.x - width, cb.top - r.org.y - width, cb.right - r.org.x + width,
                       cb.bottom - r.org.y + width};
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      // Segments far from the clip leave nothing.
      const POINT pa = path[i], pb = path[i + 1];
      if (std::max(pa.x, pb.x) < near.left - width || std::min(pa.x, pb.x) >= near.right + width ||
          std::max(pa.y, pb.y) < near.top - width || std::min(pa.y, pb.y) >= near.bottom + width)
        continue;
      // The stroke runs through pixel centres. A horizontal line at y = 0 with width 3 spans y
      // from -1 to 2, which is rows -1, 0 and 1.
      PtD a{path[i].x + 0.5, path[i].y + 0.5}, b{path[i + 1].x + 0.5, path[i + 1].y + 0.5};
      double dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy);
      // Repeated points have no direction, and dividing by their length would fail. The discs
      // below still mark such points when ends or joins are round.
      if (len == 0) continue;
      dx /= len, dy /= len;
      const bool first = i == 0 && !closed, last = i + 2 == path.size() && !closed;
      if (cap == PS_ENDCAP_SQUARE) {
        if (first) a = PtD{a.x - dx * hw, a.y - dy * hw};
        if (last) b = PtD{b.x + dx * hw, b.y + dy * hw};
      }
      // The normal is the direction turned a quarter, scaled to half the width. The corners are
      // listed in the same order for each segment, so all quads wind the same way and overlaps at
      // bends add up under the non-zero rule instead of cancelling.
      const double nx = -dy * hw, ny = dx * hw;
      quads.push_back({{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}});
    }
    area = PolygonRgnD(quads, true, near.top, near.bottom, nullptr);
    // Round ends and joins: discs at the points near the clip, gathered into one region.
    const Rgn disc = EllipseRgn(RECT{-width / 2, -width / 2, width - width / 2, width - width / 2}, width, width);
    int nd = 0;
    const pixman_box32_t* db = disc.Rects(&nd);
    std::vector<pixman_box32_t> dots;
    auto dot = [&](POINT p) {
      if (p.x < near.left || p.x >= near.right || p.y < near.top || p.y >= near.bottom) return;
      for (int k = 0; k < nd; ++k) dots.push_back(pixman_box32_t{db[k].x1 + p.x, db[k].y1 + p.y, db[k].x2 + p.x, db[k].y2 + p.y});
    };
    for (size_t i = 0; i < path.size(); ++i) {
      // The two ends of an open path follow the cap style and the other points the join style. A
      // closed path has no ends, as its first point was appended again.
      const bool end = !closed && (i == 0 || i + 1 == path.size());
      if (end ? cap == PS_ENDCAP_ROUND : join == PS_JOIN_ROUND) dot(path[i]);
    }
    // When no segment has a length, for instance with a single point, a round cap still leaves a
    // dot.
    if (quads.empty() && cap == PS_ENDCAP_ROUND) dot(path[0]);
    if (!dots.empty()) {
      Rgn all;
      pixman_region32_fini(&all.r);
      pixman_region32_init_rects(&all.r, dots.data(), int(dots.size()));
      area.Union(all);
    }
    // Quads and discs are merged into one region first, so overlapping parts of the stroke are
    // painted once.
    PenArea(area);
    return;
  }
  // One pixel wide: the line rules, with the pen's style.
  static const DWORD kDash[] = {18, 6}, kDot[] = {3, 3}, kDashDot[] = {9, 6, 3, 6}, kDashDotDot[] = {9, 3, 3, 3, 3, 3},
                     kAlternate[] = {1, 1};
  const DWORD* style = nullptr;
  size_t nstyle = 0;
  switch (pen.style & PS_STYLE_MASK) {
    case PS_DASH: style = kDash, nstyle = 2; break;
    case PS_DOT: style = kDot, nstyle = 2; break;
    case PS_DASHDOT: style = kDashDot, nstyle = 4; break;
    case PS_DASHDOTDOT: style = kDashDotDot, nstyle = 6; break;
    case PS_ALTERNATE: style = kAlternate, nstyle = 2; break;
    case PS_USERSTYLE: style = pen.user.data(), nstyle = pen.user.size(); break;
    default: break;
  }
  // A single point has no steps and draws nothing with this pen, unlike the dot of a wide one.
  if (path.size() == 1) return;
  const RECT cb = r.clip.Box();
  const RECT box = {cb.left - r.org.x - 1, cb.top - r.org.y - 1, cb.right - r.org.x + 1, cb.bottom - r.org.y + 1};
  int64_t period = 0;
  for (size_t k = 0; k < nstyle; ++k) period += std::max<DWORD>(style[k], 0);
  // Pixels are collected before painting, so a spot where the line crosses itself within the same
  // list is painted once.
  std::vector<pixman_box32_t> on, off;
  std::vector<LinePixel> pixels;
  int64_t before = 0;  // style position at the start of the segment
  for (size_t s = 0; s + 1 < path.size(); ++s) {
    pixels.clear();
    const int64_t n = LinePixels(path[s], path[s + 1], box, &pixels);
    for (const LinePixel& lp : pixels) {
      bool drawOn = true;
      // A period of zero, from a solid pen or a user style of zeros, draws each pixel.
      if (period > 0) {
        // Even entries are dashes and odd ones gaps. With {18, 6} the period is 24, and step 20
        // leaves 2 after the first entry, so k = 1 and the pixel belongs to a gap. The search ends
        // because at is less than the sum of the entries.
        int64_t at = (before + lp.index) % period;
        size_t k = 0;
        while (at >= int64_t(style[k])) at -= style[k], ++k;
        drawOn = (k % 2) == 0;
      }
      (drawOn ? on : off).push_back(pixman_box32_t{lp.p.x, lp.p.y, lp.p.x + 1, lp.p.y + 1});
    }
    before += n;
  }
  auto toRgn = [](std::vector<pixman_box32_t>& boxes) {
    Rgn g;
    if (!boxes.empty()) {
      pixman_region32_fini(&g.r);
      pixman_region32_init_rects(&g.r, boxes.data(), int(boxes.size()));
    }
    return g;
  };
  const uint8_t rop = Rop2ToRop3(dc.st.rop2);
  // Gaps take the background colour in OPAQUE mode and go down before the dashes. In transparent
  // mode they are left alone.
  if (!off.empty() && dc.st.bkMode == OPAQUE)
    ShapesPaintRgn(r, ToSurface(toRgn(off)), SolidPattern(*r.s, dc.st.bk), rop);
  PenArea(toRgn(on));
}

}  // namespace qkui

using namespace qkui;

namespace {

std::vector<POINT> ToDevicePoints(const DcState& st, const POINT* p, size_t n) {
  std::vector<POINT> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = ToDevice(st, p[i].x, p[i].y);
  return v;
}

// Cubic Béziers (start, then three points each) as a polyline.
std::vector<POINT> Flatten(const std::vector<POINT>& p) {
  std::vector<POINT> out{p[0]};
  // Each curve starts at the last point put out, which is the exact end of the curve before,
  // because t reaches 1 at k = n. The input must hold a start and whole groups of three, which the
  // callers check.
  for (size_t i = 1; i + 2 < p.size(); i += 3) {
    const POINT a = out.back(), b = p[i], c = p[i + 1], d = p[i + 2];
    const double len = std::hypot(double(b.x) - a.x, double(b.y) - a.y) + std::hypot(double(c.x) - b.x, double(c.y) - b.y) +
                       std::hypot(double(d.x) - c.x, double(d.y) - c.y);
    // The control polygon is at least as long as the curve, so half its length gives steps of
    // about two pixels or less until the limit of 1024.
    const int n = int(std::clamp(len / 2 + 1, 1.0, 1024.0));
    for (int k = 1; k <= n; ++k) {
      const double t = double(k) / n, u = 1 - t;
      const double x = u * u * u * a.x + 3 * u * u * t * b.x + 3 * u * t * t * c.x + t * t * t * d.x;
      const double y = u * u * u * a.y + 3 * u * u * t * b.y + 3 * u * t * t * c.y + t * t * t * d.y;
      POINT q{LONG(std::lround(x)), LONG(std::lround(y))};
      if (q.x != out.back().x || q.y != out.back().y) out.push_back(q);
    }
  }
  return out;
}

// The outer box of a shape for the pen, and the inner one that the brush fills.
void PenBoxes(const ShapePainter& sp, const RECT& rc, RECT* outer, RECT* inner) {
  const int w = sp.PenIsNull() ? 0 : sp.PenWidth();
  if (w == 0) {
    *outer = *inner = RECT{rc.left, rc.top, rc.right - 1, rc.bottom - 1};  // a null pen: one smaller
    return;
  }
  // A centred pen hangs over the box. With w = 3 and rc from 10 to 20, outer is 9 to 21 and inner
  // 12 to 18. An inside-frame pen and a one-pixel pen keep outer at rc.
  if (sp.InsideFrame() || w == 1)
    *outer = rc;
  else
    *outer = RECT{rc.left - w / 2, rc.top - w / 2, rc.right + (w - 1) / 2, rc.bottom + (w - 1) / 2};
  *inner = RECT{outer->left + w, outer->top + w, outer->right - w, outer->bottom - w};
}

template <class F>
BOOL WithPainter(HDC hdc, const char* call, F f) {
  // The GDI lock is held through f, so the lookup, the drawing and changes to the DC state happen
  // as one step. When the DC or its raster cannot be had, f is not called and the current position
  // stays put.
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, call);
  if (!dc) return FALSE;
  ShapePainter sp(*dc);
  if (!sp.ok) return FALSE;
  return f(*dc, sp) ? TRUE : FALSE;
}

RECT DeviceBox(const DcState& st, int l, int t, int r, int b) { return ToDeviceRect(st, RECT{l, t, r, b}); }

// An ellipse-cornered shape: brush inside, pen on the ring between the outer and inner shapes.
bool RoundShape(ShapePainter& sp, const RECT& rc, int ew, int eh, bool full) {
  RECT outer, inner;
  PenBoxes(sp, rc, &outer, &inner);
  const int w = sp.PenIsNull() ? 0 : sp.PenWidth();
  // Only the rows near the clip are built.
  const RECT cb = sp.r.clip.Box();
  // The margin matters for Outline, which takes the rows where the shape was cut off for boundary.
  // With w + 1 extra rows that false edge falls outside the clip.
  const int yMin = cb.top - sp.r.org.y - w - 1, yMax = cb.bottom - sp.r.org.y + w + 1;
  auto shape = [&](const RECT& b, int shrink) {
    // For the inner shape the corner ellipse shrinks by the pen width on both sides, so the ring
    // keeps its thickness around the corners: a corner of 20 with a pen of 3 becomes 14.
    return full ? EllipseRgn(b, ClampInt(int64_t(b.right) - b.left), ClampInt(int64_t(b.bottom) - b.top), yMin, yMax)
                : EllipseRgn(b, std::max(ew - 2 * shrink, 0), std::max(eh - 2 * shrink, 0), yMin, yMax);
  };
  Rgn out = shape(outer, 0);
  if (w == 0) {
    sp.Fill(out);
    return true;
  }
  if (w == 1) {
    // A one-pixel pen takes the exact boundary pixels of the outer shape. Ring and interior do not
    // overlap, so brush and pen do not both hit a pixel.
    Rgn ring = Outline(out);
    Rgn in = out;
    in.Subtract(ring);
    sp.Fill(in);
    sp.PenArea(ring);
    return true;
  }
  Rgn in = shape(inner, w);
  Rgn ring = out;
  ring.Subtract(in);
  sp.Fill(in);
  sp.PenArea(ring);
  return true;
}

// The angle of a point seen from the centre, counter-clockwise with y up.
double AngleOf(double cx, double cy, double x, double y) { return std::atan2(-(y - cy), x - cx); }

std::vector<POINT> ArcOf(const DcState& st, int l, int t, int r, int b, int xs, int ys, int xe, int ye) {
  RECT rc = DeviceBox(st, l, t, r, b);
  POINT s = ToDevice(st, xs, ys), e = ToDevice(st, xe, ye);
  // Centre and radii refer to pixel positions, with the right and bottom edges excluded: a box
  // from 0 to 11 gives centre 5 and radius 5, so the arc runs through pixels 0 to 10.
  const double cx = (double(rc.left) + rc.right - 1) / 2.0, cy = (double(rc.top) + rc.bottom - 1) / 2.0;
  const double rx = (double(rc.right) - rc.left - 1) / 2.0, ry = (double(rc.bottom) - rc.top - 1) / 2.0;
  const double a0 = AngleOf(cx, cy, s.x, s.y), a1 = AngleOf(cx, cy, e.x, e.y);
  // The two points set just the angles and need not lie on the ellipse. Equal angles give a sweep
  // of zero, which the loops turn into a full turn, so the whole ellipse is drawn.
  double sweep = a1 - a0;
  if (st.arcDir == AD_COUNTERCLOCKWISE) {
    while (sweep <= 0) sweep += 2 * kShapesPi;
  } else {
    while (sweep >= 0) sweep -= 2 * kShapesPi;
  }
  return ArcPoints(cx, cy, rx, ry, a0, sweep);
}

}  // namespace

QKPLAT_API BOOL LineTo(HDC hdc, int x, int y) {
  return WithPainter(hdc, "LineTo", [&](DcObj& dc, ShapePainter& sp) {
    POINT a = ToDevice(dc.st, dc.st.pos.x, dc.st.pos.y), b = ToDevice(dc.st, x, y);
    sp.StrokePolyline({a, b}, false);
    // The position is kept in logical units and moves even when a null pen draws nothing.
    dc.st.pos = POINT{x, y};
    return true;
  });
}

QKPLAT_API BOOL Polyline(HDC hdc, const POINT* apt, int cpt) {
  if (!apt || cpt < 2) return FALSE;
  return WithPainter(hdc, "Polyline", [&](DcObj& dc, ShapePainter& sp) {
    sp.StrokePolyline(ToDevicePoints(dc.st, apt, size_t(cpt)), false);
    return true;
  });
}

QKPLAT_API BOOL PolylineTo(HDC hdc, const POINT* apt, DWORD cpt) {
  if (!apt || cpt == 0 || cpt > 0x1000000) return FALSE;
  return WithPainter(hdc, "PolylineTo", [&](DcObj& dc, ShapePainter& sp) {
    std::vector<POINT> pts{ToDevice(dc.st, dc.st.pos.x, dc.st.pos.y)};
    for (const POINT& p : ToDevicePoints(dc.st, apt, cpt)) pts.push_back(p);
    sp.StrokePolyline(pts, false);
    dc.st.pos = apt[cpt - 1];
    return true;
  });
}

QKPLAT_API BOOL PolyBezier(HDC hdc, const POINT* apt, DWORD cpt) {
  // One start point plus three points for each curve, so 4, 7, 10 and so on are accepted.
  if (!apt || cpt < 4 || (cpt - 1) % 3 != 0 || cpt > 0x100000) return FALSE;
  return WithPainter(hdc, "PolyBezier", [&](DcObj& dc, ShapePainter& sp) {
    sp.StrokePolyline(Flatten(ToDevicePoints(dc.st, apt, cpt)), false);
    return true;
  });
}

QKPLAT_API BOOL PolyBezierTo(HDC hdc, const POINT* apt, DWORD cpt) {
  // The current position serves as the start point, so the count is a plain multiple of three.
  if (!apt || cpt < 3 || cpt % 3 != 0 || cpt > 0x100000) return FALSE;
  return WithPainter(hdc, "PolyBezierTo", [&](DcObj& dc, ShapePainter& sp) {
    std::vector<POINT> pts{ToDevice(dc.st, dc.st.pos.x, dc.st.pos.y)};
    for (const POINT& p : ToDevicePoints(dc.st, apt, cpt)) pts.push_back(p);
    sp.StrokePolyline(Flatten(pts), false);
    dc.st.pos = apt[cpt - 1];
    return true;
  });
}

QKPLAT_API BOOL PolyPolygon(HDC hdc, const POINT* apt, const INT* asz, int csz) {
  if (!apt || !asz || csz <= 0) return FALSE;
  size_t total = 0;
  // All counts are checked before drawing starts, so a bad one leaves the target untouched.
  for (int i = 0; i < csz; ++i) {
    if (asz[i] < 2 || asz[i] > 0x100000) return FALSE;
    total += size_t(asz[i]);
  }
  return WithPainter(hdc, "PolyPolygon", [&](DcObj& dc, ShapePainter& sp) {
    std::vector<std::vector<POINT>> polys;
    size_t at = 0;
    for (int i = 0; i < csz; ++i) {
      polys.push_back(ToDevicePoints(dc.st, apt + at, size_t(asz[i])));
      at += size_t(asz[i]);
    }
    (void)total;
    RECT box = sp.r.clip.Box();
    // All polygons are filled in one go, so the fill mode decides about overlaps and holes between
    // them. The outlines follow one by one, on top of the fill.
    sp.Fill(PolygonRgn(polys, dc.st.fillMode == WINDING, box.top - sp.r.org.y, box.bottom - sp.r.org.y));
    for (const auto& p : polys) sp.StrokePolyline(p, true);
    return true;
  });
}

QKPLAT_API BOOL Polygon(HDC hdc, const POINT* apt, int cpt) { return PolyPolygon(hdc, apt, &cpt, 1); }

QKPLAT_API BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom) {
  return WithPainter(hdc, "Rectangle", [&](DcObj& dc, ShapePainter& sp) {
    RECT rc = DeviceBox(dc.st, left, top, right, bottom), outer, inner;
    PenBoxes(sp, rc, &outer, &inner);
    Rgn out(outer), in(inner);
    if (sp.PenIsNull()) {
      sp.Fill(out);
      return true;
    }
    Rgn ring = out;
    ring.Subtract(in);
    sp.Fill(in);
    sp.PenArea(ring);
    return true;
  });
}

QKPLAT_API BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom) {
  return WithPainter(hdc, "Ellipse", [&](DcObj& dc, ShapePainter& sp) {
    return RoundShape(sp, DeviceBox(dc.st, left, top, right, bottom), 0, 0, true);
  });
}

QKPLAT_API BOOL RoundRect(HDC hdc, int left, int top, int right, int bottom, int width, int height) {
  return WithPainter(hdc, "RoundRect", [&](DcObj& dc, ShapePainter& sp) {
    return RoundShape(sp, DeviceBox(dc.st, left, top, right, bottom), AbsInt(width), AbsInt(height), false);
  });
}

QKPLAT_API BOOL Arc(HDC hdc, int x1, int y1, int x2, int y2, int x3, int y3, int x4, int y4) {
  return WithPainter(hdc, "Arc", [&](DcObj& dc, ShapePainter& sp) {
    sp.StrokePolyline(ArcOf(dc.st, x1, y1, x2, y2, x3, y3, x4, y4), false);
    return true;
  });
}

QKPLAT_API BOOL Pie(HDC hdc, int left, int top, int right, int bottom, int xr1, int yr1, int xr2, int yr2) {
  return WithPainter(hdc, "Pie", [&](DcObj& dc, ShapePainter& sp) {
    std::vector<POINT> pts = ArcOf(dc.st, left, top, right, bottom, xr1, yr1, xr2, yr2);
    RECT rc = DeviceBox(dc.st, left, top, right, bottom);
    // Adding the centre and closing the path makes the two straight sides. It is the centre that
    // ArcOf uses, cut to whole pixels.
    pts.push_back(POINT{LONG((int64_t(rc.left) + rc.right - 1) / 2), LONG((int64_t(rc.top) + rc.bottom - 1) / 2)});
    const RECT cb = sp.r.clip.Box();
    sp.Fill(PolygonRgn({pts}, false, cb.top - sp.r.org.y, cb.bottom - sp.r.org.y));
    sp.StrokePolyline(pts, true);
    return true;
  });
}

QKPLAT_API BOOL AngleArc(HDC hdc, int x, int y, DWORD r, FLOAT StartAngle, FLOAT SweepAngle) {
  if (r > 0x7FFFFFF || !std::isfinite(StartAngle) || !std::isfinite(SweepAngle)) return FALSE;
  return WithPainter(hdc, "AngleArc", [&](DcObj& dc, ShapePainter& sp) {
    POINT c = ToDevice(dc.st, x, y);
    // The sweep is limited to ten turns either way.
    const double a0 = StartAngle * kShapesPi / 180, sweep = std::clamp<double>(SweepAngle, -3600, 3600) * kShapesPi / 180;
    std::vector<POINT> pts{ToDevice(dc.st, dc.st.pos.x, dc.st.pos.y)};
    for (const POINT& p : ArcPoints(c.x, c.y, r, r, a0, sweep)) pts.push_back(p);
    sp.StrokePolyline(pts, false);
    const POINT end = pts.back();
    auto back = [](int64_t v) { return LONG(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    // The end point is turned back into logical units by undoing the shift that ToDevice gave the
    // centre. If (100, 50) became (110, 60), an end at device (160, 60) is stored as (150, 50).
    dc.st.pos = POINT{back(int64_t(end.x) - (int64_t(c.x) - x)), back(int64_t(end.y) - (int64_t(c.y) - y))};
    return true;
  });
}

QKPLAT_API BOOL ExtFloodFill(HDC hdc, int x, int y, COLORREF color, UINT type) {
  if (type != FLOODFILLBORDER && type != FLOODFILLSURFACE) return FALSE;
  return WithPainter(hdc, "ExtFloodFill", [&](DcObj& dc, ShapePainter& sp) {
    Raster& r = sp.r;
    POINT p = ToDevice(dc.st, x, y);
    const int sx = r.X(p.x), sy = r.Y(p.y);
    // This test also protects the seen array, which covers just the clip box and is indexed
    // without further checks.
    if (!r.clip.Contains(sx, sy)) return false;
    const uint32_t key = r.s->ToPixel(color & 0xFFFFFF);
    auto inside = [&](int px, int py) {
      if (!r.clip.Contains(px, py)) return false;
      const uint32_t v = r.s->Get(px, py);
      const bool same = ((v ^ key) & r.s->ColorBits()) == 0;
      // A surface fill spreads over pixels of the given colour, a border fill over those of other
      // colours.
      return type == FLOODFILLSURFACE ? same : !same;
    };
    if (!inside(sx, sy)) return false;
    const RECT box = r.clip.Box();
    const int bw = box.right - box.left;
    std::vector<uint8_t> seen(size_t(bw) * (box.bottom - box.top));
    auto mark = [&](int px, int py) -> uint8_t& { return seen[size_t(py - box.top) * bw + (px - box.left)]; };
    std::vector<POINT> stack{{sx, sy}};
    std::vector<pixman_box32_t> spans;
    while (!stack.empty()) {
      POINT q = stack.back();
      stack.pop_back();
      // A pixel can be pushed several times before it is visited, and the later copies are
      // discarded here.
      if (mark(q.x, q.y) || !inside(q.x, q.y)) continue;
      int l = q.x, rr = q.x;
      while (l - 1 >= box.left && !mark(l - 1, q.y) && inside(l - 1, q.y)) --l;
      while (rr + 1 < box.right && !mark(rr + 1, q.y) && inside(rr + 1, q.y)) ++rr;
      // The whole run is marked at once, so later runs stop at it and the loop ends after a finite
      // number of visits.
      for (int i = l; i <= rr; ++i) mark(i, q.y) = 1;
      spans.push_back(pixman_box32_t{l, q.y, rr + 1, q.y + 1});
      for (int ny : {q.y - 1, q.y + 1}) {
        if (ny < box.top || ny >= box.bottom) continue;
        for (int i = l; i <= rr; ++i)
          if (!mark(i, ny) && inside(i, ny)) stack.push_back(POINT{i, ny});
      }
    }
    // Painting waits until the search is over, because inside reads the surface and would take
    // freshly painted pixels for something else.
    Rgn area;
    pixman_region32_fini(&area.r);
    pixman_region32_init_rects(&area.r, spans.data(), int(spans.size()));
    const BrushObj* b = dc.st.brush.get();
    int n = 0;
    const pixman_box32_t* bx = area.Rects(&n);
    Pattern pat = MakePattern(dc, b, r);
    // A fixed raster code is passed here, so the DC's binary raster mode has no effect on flood
    // fills.
    for (int i = 0; i < n; ++i) FillRect(r, RECT{bx[i].x1, bx[i].y1, bx[i].x2, bx[i].y2}, pat, 0xF0);
    return true;
  });
}

QKPLAT_API BOOL FloodFill(HDC hdc, int x, int y, COLORREF color) {
  return ExtFloodFill(hdc, x, y, color, FLOODFILLBORDER);
}

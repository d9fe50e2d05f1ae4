// Rasterising shapes: areas of ellipses, round rectangles and polygons, lines with the pen
// rules, and painting areas with the pen and the brush.
#pragma once
#include "platform/ui/gdi/gdi_internal.h"

namespace qkui {

// Pixels whose centres lie inside the ellipse inscribed in rc (right and bottom edges excluded),
// or inside the rectangle rc with corners rounded by an ellipse of ew x eh.
// Rows outside [yMin, yMax) are left out; ok (when given) turns false when the shape has too many
// curved rows to build (the region is then empty).
Rgn EllipseRgn(const RECT& rc, int ew, int eh, int yMin = INT32_MIN, int yMax = INT32_MAX, bool* ok = nullptr);
// Pixels whose centres lie inside the polygons (even-odd or non-zero winding), on the rows
// [yMin, yMax).
Rgn PolygonRgn(const std::vector<std::vector<POINT>>& polys, bool winding, int yMin = -(1 << 28),
               int yMax = 1 << 28, bool* ok = nullptr);
// The pixels of a one-pixel line from a towards b that lie in the box, with their step numbers;
// the last pixel is left out. Returns the number of steps of the whole line.
struct LinePixel {
  POINT p;
  int64_t index;
};
int64_t LinePixels(POINT a, POINT b, const RECT& box, std::vector<LinePixel>* out);
// The boundary of an area: its pixels with a 4-neighbour outside it.
Rgn Outline(const Rgn& area);

// Drawing with the DC's pen and brush (device units, lines as connected points).
struct ShapePainter {
  explicit ShapePainter(DcObj& dc);
  bool ok = false;
  DcObj& dc;
  Raster r;
  // The pen over a polyline (closed: back to the first point), the last pixel of an open
  // one-pixel line left out as LineTo does.
  void StrokePolyline(const std::vector<POINT>& pts, bool closed);
  // An area (device units) with the brush, and with the pen when it is not null.
  void Fill(const Rgn& area);
  void PenArea(const Rgn& area);
  bool PenIsNull() const;
  int PenWidth() const;  // at least 1
  bool InsideFrame() const;
  // Points to surface coordinates.
  Rgn ToSurface(Rgn area) const;
};

// Points of an elliptical arc in the box from angle a0 through a sweep (radians, counter-
// clockwise positive with y up), in device units.
std::vector<POINT> ArcPoints(double cx, double cy, double rx, double ry, double a0, double sweep);

}  // namespace qkui

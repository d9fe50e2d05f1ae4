// Inside the flat drawing interface: the objects behind its pointers, the table of live objects
// that makes a stale or foreign pointer fail cleanly, outlines as point lists, and the renderer
// that draws them with cairo on the pixels of a DC.
#pragma once
#include <cmath>
#include <memory>
#include <vector>

#include "platform/ui/gdi/gdi_internal.h"
#include "platform/ui/gdiplus/wingdip.h"

namespace qkui::gdip {

using Gdiplus::ARGB;
using Gdiplus::REAL;

enum class GpKind { Graphics, Pen, Brush, Path };

// Every object of the interface; the table owns them.
struct Live {
  explicit Live(GpKind k) : kind(k) {}
  virtual ~Live() = default;
  GpKind kind;
};

// An outline in logical units: figures of segments, with the fill rule of a path. A figure
// begins with a Start segment; a line goes to its point; an arc runs on an ellipse over a range
// of the ellipse's own parameter (after a line from the last point to its start, when they
// differ). Close marks the last segment of a closed figure.
constexpr BYTE kStart = 0, kLine = 1, kArc = 2, kTypeMask = 7, kClose = 0x80;

struct Segment {
  BYTE type = kStart;
  double x = 0, y = 0;                          // the point it ends at
  double cx = 0, cy = 0, a = 0, b = 0, t0 = 0, t1 = 0;  // an arc's ellipse and parameter range
  double StartX() const { return (type & kTypeMask) == kArc ? cx + a * std::cos(t0) : x; }
  double StartY() const { return (type & kTypeMask) == kArc ? cy + b * std::sin(t0) : y; }
};

struct Outline {
  std::vector<Segment> segs;
  bool figureOpen = false;  // the next addition joins the last figure
  GpFillMode fill = Gdiplus::FillModeAlternate;

  void LineTo(double x1, double y1, double x2, double y2);
  // The arc of the ellipse in (x, y, w, h) from `start` over `sweep` degrees.
  void Arc(double x, double y, double w, double h, double start, double sweep);
  void CloseFigure();
  void CloseAll();
  void Rectangle(double x, double y, double w, double h);
  void Ellipse(double x, double y, double w, double h);

 private:
  void Join(double x, double y);  // a Start segment unless a figure is open
};

struct BrushData {
  bool gradient = false;
  ARGB color = 0;  // solid
  GpPointF p1 = {0, 0}, p2 = {0, 0};
  ARGB c1 = 0, c2 = 0;
  GpWrapMode wrap = Gdiplus::WrapModeTile;
};
struct BrushHolder : Live {
  BrushHolder() : Live(GpKind::Brush) {}
  BrushData d;
};

// The table of live objects, under GdiLock. Started() is Ok once the host has started the
// library, else GdiplusNotInitialized.
GpStatus Started();
void Register(const void* key, Live* obj);  // takes ownership
Live* Find(const void* key, GpKind kind);
bool Unregister(const void* key, GpKind kind);  // and deletes the object
BrushData* FindBrush(const GpBrush* brush);

}  // namespace qkui::gdip

struct GpGraphics final : qkui::gdip::Live {
  GpGraphics() : Live(qkui::gdip::GpKind::Graphics) {}
  HDC hdc = nullptr;
  POINT offset = {0, 0};             // logical to device units, taken from the DC
  std::shared_ptr<qkui::Rgn> clip;   // the DC's clip when made (device units); null: none
  bool antialias = false;
};

struct GpPen final : qkui::gdip::Live {
  GpPen() : Live(qkui::gdip::GpKind::Pen) {}
  Gdiplus::ARGB color = 0;
  Gdiplus::REAL width = 1;  // in pixels
  GpPenAlignment align = Gdiplus::PenAlignmentCenter;
  GpLineCap startCap = Gdiplus::LineCapFlat;
  GpLineCap endCap = Gdiplus::LineCapFlat;
  GpDashCap dashCap = Gdiplus::DashCapFlat;
};

struct GpPath final : qkui::gdip::Live {
  GpPath() : Live(qkui::gdip::GpKind::Path) {}
  qkui::gdip::Outline outline;
};

namespace qkui::gdip {
// Strokes or fills an outline on the graphics object's DC. `call` names the call for the DC's
// call record.
GpStatus Stroke(GpGraphics& g, const GpPen& pen, const Outline& o, const char* call);
GpStatus Fill(GpGraphics& g, const BrushData& brush, const Outline& o, const char* call);
}  // namespace qkui::gdip

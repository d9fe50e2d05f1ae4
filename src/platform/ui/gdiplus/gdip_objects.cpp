// Start-up and shut-down, the table of live objects, and the graphics, pen, brush and path
// objects with their setters.
#include <cmath>
#include <map>
#include <new>
#include <set>

#include "platform/ui/gdiplus/gdip_internal.h"

using namespace Gdiplus;

namespace qkui::gdip {

namespace {

// Turns the bare pointers a host holds into checked objects: creators enter a new object in the
// table, and later calls look the pointer up there by address and kind before they touch it. Path
// calls grow an Outline of segments that the renderer replays later. The start-up count, the
// tokens and the table are shared state without a lock of their own, so they may be touched only
// while GdiLock is held. Start-up must come first, and the last shut-down empties the table.
int g_started = 0;             // successful start-ups not yet shut down
ULONG_PTR g_nextToken = 0x51;  // tokens handed out; any value but 0
// Allocated once and never deleted, so no destructor runs on it at process exit and a late call
// still finds a valid set. Table() does the same.
std::set<ULONG_PTR>& Tokens() {
  static auto* t = new std::set<ULONG_PTR>;
  return *t;
}
// The key is the address the host holds, which for a brush need not be the address of its Live
// part. That is why the key and the owned pointer are kept separately.
std::map<const void*, std::unique_ptr<Live>>& Table() {
  static auto* t = new std::map<const void*, std::unique_ptr<Live>>;
  return *t;
}

Status WINAPI NotificationHook(ULONG_PTR* token) {
  // There is no background thread to stand in for: the hook only hands out a token.
  if (!token) return InvalidParameter;
  *token = 1;
  return Ok;
}
VOID WINAPI NotificationUnhook(ULONG_PTR) {}

// Rejects NaN and both infinities. Path coordinates must pass here as they are added, because
// GdipDrawPath and GdipFillPath hand Shape an empty list of numbers and so do not check them
// again.
bool ObjectsFinite(std::initializer_list<REAL> v) {
  for (REAL x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// New objects: null when memory runs out.
template <class T>
T* Make() {
  return new (std::nothrow) T;
}

// Two bases: the public brush type that the host's pointer refers to, and the holder that carries
// the Live kind and the data. Converting between them can change the address, so the table is
// keyed by the GpBrush pointer.
struct SolidFillObj final : GpSolidFill, BrushHolder {};
struct LineGradientObj final : GpLineGradient, BrushHolder {};

}  // namespace

// A count rather than a flag: after two start-ups, one shut-down leaves the library usable.
GpStatus Started() { return g_started > 0 ? Ok : GdiplusNotInitialized; }

// The key must be converted from the same pointer type that later lookups use, or Find misses it.
// An object already stored under the key is deleted.
void Register(const void* key, Live* obj) { Table()[key].reset(obj); }

// Compares the key as an address and never dereferences it, so a pointer to a deleted object just
// finds nothing. The kind test is what makes the callers' static_cast to the concrete type valid.
Live* Find(const void* key, GpKind kind) {
  if (!key) return nullptr;
  auto it = Table().find(key);
  return it != Table().end() && it->second->kind == kind ? it->second.get() : nullptr;
}

// Looks up by kind first, so a pen passed to GdipDeleteBrush stays alive. Erasing the entry
// deletes the object through Live's virtual destructor.
bool Unregister(const void* key, GpKind kind) {
  if (!Find(key, kind)) return false;
  Table().erase(key);
  return true;
}

// The result points into the brush object and dies with it, so it should be used only under the
// lock that was held for the lookup.
BrushData* FindBrush(const GpBrush* brush) {
  Live* l = Find(brush, GpKind::Brush);
  return l ? &static_cast<BrushHolder*>(l)->d : nullptr;
}

// ---- outlines ----------------------------------------------------------------------------------
void Outline::Join(double x, double y) {
  // With a figure open nothing is added here; the caller connects to its last point. Either way
  // segs is not empty afterwards, which LineTo relies on when it calls back().
  if (figureOpen && !segs.empty()) return;
  Segment s;
  s.x = x, s.y = y;
  segs.push_back(s);
  figureOpen = true;
}

void Outline::LineTo(double x1, double y1, double x2, double y2) {
  Join(x1, y1);
  Segment s;
  s.type = kLine;
  // The comparison is exact. After a line to (10, 0), a line from (10, 0) adds one segment, while
  // one from (20, 0) first adds a connecting line to (20, 0).
  if (segs.back().x != x1 || segs.back().y != y1) {
    s.x = x1, s.y = y1;
    segs.push_back(s);
  }
  s.x = x2, s.y = y2;
  segs.push_back(s);
}

void Outline::Arc(double x, double y, double w, double h, double start, double sweep) {
  const double a = w / 2, b = h / 2;
  // Written as a negated test so that NaN is refused too. The outline and its open figure stay as
  // they were.
  if (!(a > 1e-6 && b > 1e-6)) return;  // no ellipse
  sweep = std::fmax(-360, std::fmin(360, sweep));
  // Angles are of the points on the ellipse; the ellipse's own parameter lies in the same
  // quarter, and a full turn stays a full turn.
  auto param = [&](double deg) {
    // With a = 100 and b = 50, 45 degrees becomes atan2(70.7, 35.4), about 1.107. The point there
    // is (44.7, 44.7) from the centre, which does lie on the 45 degree ray.
    const double th = deg * M_PI / 180;
    const double t = std::atan2(a * std::sin(th), b * std::cos(th));
    // atan2 yields only -pi to pi, so whole turns are added back. For 360 degrees t is about 0 and
    // th is 2 pi, so one turn is added; without it a full ellipse would shrink to nothing.
    return t + 2 * M_PI * std::round((th - t) / (2 * M_PI));
  };
  Segment s;
  s.type = kArc;
  s.cx = x + a, s.cy = y + b, s.a = a, s.b = b;
  // The order of t0 and t1 carries the direction: a negative sweep puts t1 below t0, and ArcTo
  // then picks cairo_arc_negative.
  s.t0 = param(start);
  s.t1 = param(start + sweep);
  s.x = s.cx + a * std::cos(s.t1);
  s.y = s.cy + b * std::sin(s.t1);
  // If a figure is already open, no connecting segment is stored: cairo draws the line from the
  // current point to the arc's start by itself.
  Join(s.StartX(), s.StartY());
  segs.push_back(s);
}

// Does nothing to the segments when no figure is open, so a second call in a row is harmless. The
// next addition starts a new figure.
void Outline::CloseFigure() {
  if (figureOpen && !segs.empty()) segs.back().type |= kClose;
  figureOpen = false;
}

// Unlike CloseFigure, this also closes earlier figures that GdipStartPathFigure left open. Figures
// closed before just get the same bit again, and an empty outline is left alone.
void Outline::CloseAll() {
  // The segment before each Start segment, and the very last, ends a figure.
  for (size_t i = 1; i <= segs.size(); ++i)
    if (i == segs.size() || (segs[i].type & kTypeMask) == kStart) segs[i - 1].type |= kClose;
  figureOpen = false;
}

// Stores a Start and three lines; the fourth side comes from the close mark. Each line starts
// exactly where the last one ended, so LineTo inserts no connecting segments.
void Outline::Rectangle(double x, double y, double w, double h) {
  figureOpen = false;
  LineTo(x, y, x + w, y);
  LineTo(x + w, y, x + w, y + h);
  LineTo(x + w, y + h, x, y + h);
  CloseFigure();
}

void Outline::Ellipse(double x, double y, double w, double h) {
  // Ends the current figure before Arc runs. If Arc then refuses a tiny ellipse, CloseFigure finds
  // no open figure and does not close an unrelated one.
  figureOpen = false;
  Arc(x, y, w, h, 0, 360);
  CloseFigure();
}

}  // namespace qkui::gdip

using namespace qkui;
using namespace qkui::gdip;

// Must stand directly in the function body: the guard lives to the end of the enclosing scope, and
// in a nested block the lock would be dropped early. The lock comes first because Started() reads
// shared state.
#define QK_GDIP_ENTER()                        \
  GdiGuard guard_(GdiLock());                  \
  if (GpStatus s_ = Started(); s_ != Ok) return s_

// ---- start-up and shut-down --------------------------------------------------------------------
QKPLAT_API GpStatus GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output) {
  GdiGuard g(GdiLock());
  // The checks come before any write, so a refused start-up leaves the token, the output and the
  // count untouched.
  if (!token || !input) return InvalidParameter;
  if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
  if (input->SuppressBackgroundThread && !output) return InvalidParameter;
  if (output) {
    output->NotificationHook = input->SuppressBackgroundThread ? NotificationHook : nullptr;
    output->NotificationUnhook = input->SuppressBackgroundThread ? NotificationUnhook : nullptr;
  }
  *token = g_nextToken++;
  Tokens().insert(*token);
  ++g_started;
  return Ok;
}

QKPLAT_API VOID GdiplusShutdown(ULONG_PTR token) {
  GdiGuard g(GdiLock());
  if (!Tokens().erase(token)) return;  // not a token of ours, or shut down already
  // Token set and count move together, so the count reaches 0 only when the last token is
  // returned. Earlier shut-downs leave the objects alive for the remaining users.
  if (--g_started == 0) Table().clear();  // what the host left behind goes with the library
}

// ---- graphics ----------------------------------------------------------------------------------
QKPLAT_API GpStatus GdipCreateFromHDC(HDC hdc, GpGraphics** graphics) {
  QK_GDIP_ENTER();
  if (!hdc || !graphics) return InvalidParameter;
  DcPtr dc = GetDc(hdc, nullptr);
  if (!dc) return InvalidParameter;
  GpGraphics* gr = Make<GpGraphics>();
  if (!gr) return OutOfMemory;
  // Keeps the handle, not the DC: Render looks it up again on each draw and returns Win32Error if
  // that fails.
  gr->hdc = hdc;
  // With a viewport origin of 10 and a window origin of 4 the offset is 6, so logical x 20 lands
  // on device x 26. It is taken once; moving the DC's origins later does not affect this object.
  gr->offset = POINT{dc->st.vpOrg.x - dc->st.winOrg.x, dc->st.vpOrg.y - dc->st.winOrg.y};
  if (dc->st.clip) gr->clip = std::make_shared<Rgn>(*dc->st.clip);
  Register(gr, gr);
  *graphics = gr;
  return Ok;
}

QKPLAT_API GpStatus GdipDeleteGraphics(GpGraphics* graphics) {
  QK_GDIP_ENTER();
  return Unregister(graphics, GpKind::Graphics) ? Ok : InvalidParameter;
}

QKPLAT_API GpStatus GdipSetSmoothingMode(GpGraphics* graphics, SmoothingMode mode) {
  QK_GDIP_ENTER();
  auto* g = static_cast<GpGraphics*>(Find(graphics, GpKind::Graphics));
  if (!g || mode < SmoothingModeDefault || mode > SmoothingModeAntiAlias8x8) return InvalidParameter;
  // The other accepted modes switch antialiasing off. Render reads the flag at each draw, so a
  // change affects only later calls.
  g->antialias = mode == SmoothingModeHighQuality || mode == SmoothingModeAntiAlias || mode == SmoothingModeAntiAlias8x8;
  return Ok;
}

// ---- pens --------------------------------------------------------------------------------------
QKPLAT_API GpStatus GdipCreatePen1(ARGB color, REAL width, GpUnit unit, GpPen** pen) {
  QK_GDIP_ENTER();
  // Pixels per unit at 96 dots per inch; the world is the DC's pixels.
  static const double kScale[] = {1, 1, 1, 96.0 / 72, 96, 96.0 / 300, 96 / 25.4};
  // The unsigned cast turns negative units into huge values, so this one comparison keeps the
  // index into kScale within its seven entries. Width 0 is allowed, and Stroke draws it one pixel
  // wide.
  if (!pen || !std::isfinite(width) || width < 0 || unsigned(unit) > UnitMillimeter) return InvalidParameter;
  GpPen* p = Make<GpPen>();
  if (!p) return OutOfMemory;
  p->color = color;
  // The pen stores pixels only: a width of 3 points becomes 3 * 96 / 72 = 4.
  p->width = REAL(width * kScale[unit]);
  Register(p, p);
  *pen = p;
  return Ok;
}

QKPLAT_API GpStatus GdipDeletePen(GpPen* pen) {
  QK_GDIP_ENTER();
  return Unregister(pen, GpKind::Pen) ? Ok : InvalidParameter;
}

QKPLAT_API GpStatus GdipSetPenMode(GpPen* pen, GpPenAlignment penMode) {
  QK_GDIP_ENTER();
  auto* p = static_cast<GpPen*>(Find(pen, GpKind::Pen));
  if (!p || (penMode != PenAlignmentCenter && penMode != PenAlignmentInset)) return InvalidParameter;
  // Inset takes effect only on closed figures; Stroke draws open ones centred even with this
  // setting.
  p->align = penMode;
  return Ok;
}

namespace {
// Ok for the caps we draw, NotImplemented for the anchors and custom caps, else InvalidParameter.
GpStatus CheckCap(GpLineCap cap) {
  if (unsigned(cap) <= LineCapTriangle) return Ok;
  if ((cap >= LineCapNoAnchor && cap <= LineCapArrowAnchor) || cap == LineCapCustom) return NotImplemented;
  return InvalidParameter;
}
}  // namespace

QKPLAT_API GpStatus GdipSetPenStartCap(GpPen* pen, GpLineCap startCap) {
  QK_GDIP_ENTER();
  auto* p = static_cast<GpPen*>(Find(pen, GpKind::Pen));
  if (!p) return InvalidParameter;
  if (GpStatus s = CheckCap(startCap); s != Ok) return s;
  p->startCap = startCap;
  return Ok;
}

QKPLAT_API GpStatus GdipSetPenEndCap(GpPen* pen, GpLineCap endCap) {
  QK_GDIP_ENTER();
  auto* p = static_cast<GpPen*>(Find(pen, GpKind::Pen));
  if (!p) return InvalidParameter;
  if (GpStatus s = CheckCap(endCap); s != Ok) return s;
  p->endCap = endCap;
  return Ok;
}

QKPLAT_API GpStatus GdipSetPenLineCap197819(GpPen* pen, GpLineCap startCap, GpLineCap endCap, GpDashCap dashCap) {
  QK_GDIP_ENTER();
  auto* p = static_cast<GpPen*>(Find(pen, GpKind::Pen));
  if (!p || (dashCap != DashCapFlat && dashCap != DashCapRound && dashCap != DashCapTriangle)) return InvalidParameter;
  // Both caps are checked before anything is stored, so a refused call leaves the pen unchanged.
  if (GpStatus s = CheckCap(startCap); s != Ok) return s;
  if (GpStatus s = CheckCap(endCap); s != Ok) return s;
  p->startCap = startCap;
  p->endCap = endCap;
  p->dashCap = dashCap;  // pens are solid: kept for the caller's sake only
  return Ok;
}

// ---- brushes -----------------------------------------------------------------------------------
QKPLAT_API GpStatus GdipCreateSolidFill(ARGB color, GpSolidFill** brush) {
  QK_GDIP_ENTER();
  if (!brush) return InvalidParameter;
  auto* b = Make<SolidFillObj>();
  if (!b) return OutOfMemory;
  b->d.color = color;
  // Keyed as GpBrush*, the type that GdipDeleteBrush and FindBrush look up with, while the second
  // argument converts to the Live part that the table owns.
  Register(static_cast<GpBrush*>(b), b);
  *brush = b;
  return Ok;
}

namespace {
GpStatus NewLineBrush(GpPointF p1, GpPointF p2, ARGB c1, ARGB c2, GpWrapMode wrap, GpLineGradient** out) {
  // Clamp and anything beyond it is refused, including negative values through the cast.
  // Coinciding points are refused because they give the gradient no direction.
  if (!out || unsigned(wrap) >= WrapModeClamp || !ObjectsFinite({p1.X, p1.Y, p2.X, p2.Y}) || (p1.X == p2.X && p1.Y == p2.Y))
    return InvalidParameter;
  auto* b = Make<LineGradientObj>();
  if (!b) return OutOfMemory;
  b->d.gradient = true;
  b->d.p1 = p1;
  b->d.p2 = p2;
  b->d.c1 = c1;
  b->d.c2 = c2;
  b->d.wrap = wrap;
  Register(static_cast<GpBrush*>(b), b);
  *out = b;
  return Ok;
}

GpStatus NewRectBrush(GpRectF r, ARGB c1, ARGB c2, LinearGradientMode mode, GpWrapMode wrap, GpLineGradient** out) {
  if (mode == LinearGradientModeForwardDiagonal || mode == LinearGradientModeBackwardDiagonal) return NotImplemented;
  if (mode != LinearGradientModeHorizontal && mode != LinearGradientModeVertical) return InvalidParameter;
  // The finite test is needed besides the size tests, since NaN <= 0 is false and would slip
  // through.
  if (!ObjectsFinite({r.X, r.Y, r.Width, r.Height}) || r.Width <= 0 || r.Height <= 0) return InvalidParameter;
  // For a rectangle at (10, 20) sized 100 by 50, horizontal runs to (110, 20) and vertical to (10,
  // 70). If the size is lost in float rounding, as with 16777216 + 1, the points coincide and
  // NewLineBrush refuses them.
  const GpPointF end = mode == LinearGradientModeVertical ? GpPointF{r.X, r.Y + r.Height} : GpPointF{r.X + r.Width, r.Y};
  return NewLineBrush(GpPointF{r.X, r.Y}, end, c1, c2, wrap, out);
}
}  // namespace

QKPLAT_API GpStatus GdipCreateLineBrush(const GpPointF* point1, const GpPointF* point2, ARGB color1, ARGB color2,
                                        GpWrapMode wrapMode, GpLineGradient** lineGradient) {
  QK_GDIP_ENTER();
  if (!point1 || !point2) return InvalidParameter;
  return NewLineBrush(*point1, *point2, color1, color2, wrapMode, lineGradient);
}

QKPLAT_API GpStatus GdipCreateLineBrushI(const GpPoint* point1, const GpPoint* point2, ARGB color1, ARGB color2,
                                         GpWrapMode wrapMode, GpLineGradient** lineGradient) {
  QK_GDIP_ENTER();
  if (!point1 || !point2) return InvalidParameter;
  return NewLineBrush(GpPointF{REAL(point1->X), REAL(point1->Y)}, GpPointF{REAL(point2->X), REAL(point2->Y)}, color1,
                      color2, wrapMode, lineGradient);
}

QKPLAT_API GpStatus GdipCreateLineBrushFromRect(const GpRectF* rect, ARGB color1, ARGB color2, LinearGradientMode mode,
                                                GpWrapMode wrapMode, GpLineGradient** lineGradient) {
  QK_GDIP_ENTER();
  if (!rect) return InvalidParameter;
  return NewRectBrush(*rect, color1, color2, mode, wrapMode, lineGradient);
}

QKPLAT_API GpStatus GdipCreateLineBrushFromRectI(const GpRect* rect, ARGB color1, ARGB color2, LinearGradientMode mode,
                                                 GpWrapMode wrapMode, GpLineGradient** lineGradient) {
  QK_GDIP_ENTER();
  if (!rect) return InvalidParameter;
  const GpRectF r = {REAL(rect->X), REAL(rect->Y), REAL(rect->Width), REAL(rect->Height)};
  return NewRectBrush(r, color1, color2, mode, wrapMode, lineGradient);
}

QKPLAT_API GpStatus GdipDeleteBrush(GpBrush* brush) {
  QK_GDIP_ENTER();
  return Unregister(brush, GpKind::Brush) ? Ok : InvalidParameter;
}

// ---- paths -------------------------------------------------------------------------------------
QKPLAT_API GpStatus GdipCreatePath(GpFillMode brushMode, GpPath** path) {
  QK_GDIP_ENTER();
  if (!path || (brushMode != FillModeAlternate && brushMode != FillModeWinding)) return InvalidParameter;
  GpPath* p = Make<GpPath>();
  if (!p) return OutOfMemory;
  // The fill mode travels with the outline: Fill uses it, and so does Stroke for the inside of
  // inset figures.
  p->outline.fill = brushMode;
  Register(p, p);
  *path = p;
  return Ok;
}

QKPLAT_API GpStatus GdipDeletePath(GpPath* path) {
  QK_GDIP_ENTER();
  return Unregister(path, GpKind::Path) ? Ok : InvalidParameter;
}

namespace {
Outline* OutlineOf(GpPath* path) {
  auto* p = static_cast<GpPath*>(Find(path, GpKind::Path));
  return p ? &p->outline : nullptr;
}
}  // namespace

QKPLAT_API GpStatus GdipStartPathFigure(GpPath* path) {
  QK_GDIP_ENTER();
  Outline* o = OutlineOf(path);
  if (!o) return InvalidParameter;
  // Leaves the previous figure unclosed and adds no segment, so repeated calls create no empty
  // figures.
  o->figureOpen = false;
  return Ok;
}

QKPLAT_API GpStatus GdipClosePathFigure(GpPath* path) {
  QK_GDIP_ENTER();
  Outline* o = OutlineOf(path);
  if (!o) return InvalidParameter;
  o->CloseFigure();
  return Ok;
}

QKPLAT_API GpStatus GdipClosePathFigures(GpPath* path) {
  QK_GDIP_ENTER();
  Outline* o = OutlineOf(path);
  if (!o) return InvalidParameter;
  o->CloseAll();
  return Ok;
}

QKPLAT_API GpStatus GdipAddPathLine(GpPath* path, REAL x1, REAL y1, REAL x2, REAL y2) {
  QK_GDIP_ENTER();
  Outline* o = OutlineOf(path);
  if (!o || !ObjectsFinite({x1, y1, x2, y2})) return InvalidParameter;
  o->LineTo(x1, y1, x2, y2);
  return Ok;
}

QKPLAT_API GpStatus GdipAddPathLineI(GpPath* path, INT x1, INT y1, INT x2, INT y2) {
  // Takes no lock here; the REAL version does the locking and all the checks.
  return GdipAddPathLine(path, REAL(x1), REAL(y1), REAL(x2), REAL(y2));
}

QKPLAT_API GpStatus GdipAddPathArc(GpPath* path, REAL x, REAL y, REAL width, REAL height, REAL startAngle,
                                   REAL sweepAngle) {
  QK_GDIP_ENTER();
  Outline* o = OutlineOf(path);
  if (!o || !ObjectsFinite({x, y, width, height, startAngle, sweepAngle})) return InvalidParameter;
  // A box without width or height adds nothing, yet the call still returns Ok.
  o->Arc(x, y, width, height, startAngle, sweepAngle);
  return Ok;
}

QKPLAT_API GpStatus GdipAddPathArcI(GpPath* path, INT x, INT y, INT width, INT height, REAL startAngle, REAL sweepAngle) {
  return GdipAddPathArc(path, REAL(x), REAL(y), REAL(width), REAL(height), startAngle, sweepAngle);
}

// What the envelope-curve editor's window code (qkenvcurve.cpp) and its editing code
// (qkenvcurveedit.cpp) share: curve access, the value on a segment, the pixel mapping, and the
// editing entry points.
#pragma once
#include "ui/editors/qkenvcurve.h"

namespace qk::ecv {

// Clamps without assuming lo <= hi (a range the host set upside down): the lower bound first.
template <typename T>
inline T Clamp(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

inline int Count(const tQKENVCURVE* c) { return c && c->points ? c->points->itemCount : 0; }
inline tQKENVCURVEPOINT* Points(const tQKENVCURVE* c) { return reinterpret_cast<tQKENVCURVEPOINT*>(c->points->items); }
inline tQKENVCURVE* Curve(const EnvCurveCore* core, int i) {
  if (!core->curves || i < 0 || i >= core->curves->itemCount) return nullptr;
  return reinterpret_cast<tQKENVCURVE**>(core->curves->items)[i];
}
inline tQKENVCURVE* First(const tQKENVCURVESTATE* s) { return Curve(&s->core, 0); }

// The curve back to one point: time 0, the default value and shape.
void ResetCurve(tQKENVCURVE* curve);
// The value of segment i at time t, clamped into the curve's range (no limit; a zero-length
// segment gives its start value).
float ValueOnSegment(const tQKENVCURVE* curve, int i, LONGLONG t);
// Pixel of point i in the plot rectangle, with times far outside the view pulled in.
POINT PointToPixel(const EnvCurveCore* core, const tQKENVCURVE* curve, int i);
// Time and value of a pixel, the value clamped into the curve's range.
void PixelToPoint(const EnvCurveCore* core, const tQKENVCURVE* curve, int x, int y, LONGLONG* time, float* value);
void InvalidatePlot(const tQKENVCURVESTATE* s);
// Keeps the selection inside the first curve's points.
void ClampSelection(tQKENVCURVESTATE* s);

// Editing: the tooltip's life, the menus' texts, and the input messages. HandleInput answers
// true when it handled the message (its result in *result).
bool CreateTooltip(tQKENVCURVESTATE* s, HINSTANCE instance);
void DestroyTooltip(tQKENVCURVESTATE* s);
bool HandleInput(tQKENVCURVESTATE* s, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);
// The process-wide picture of the point markers (null before EnvelopeCurveInitialize).
HDC GlyphDcForTests();

}  // namespace qk::ecv

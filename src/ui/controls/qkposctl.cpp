/*
 * Gives slider-like controls their shared arithmetic and messaging. Taper lookups bend a value
 * through a point table in either direction, and the senders report commands, unused keys and
 * joystick messages to a target window. For a joystick, a button's map entry turns an axis reading
 * into a 0..65535 fraction, which becomes a value in the control's range. The way back turns a
 * value into a spring offset for the host's force-feedback effect.
 */
#include "ui/controls/qkposctl.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// Both columns must rise strictly, because either one can be the search key and the divisor of the
// interpolation.
constexpr int kTaperPointsA[][2] = {{0, 0},     {30, 250},  {60, 400},  {120, 500},
                                    {250, 600}, {400, 800}, {700, 950}, {1000, 1000}};
constexpr int kTaperPointsB[][2] = {{0, 0},        {20, 1000},     {40, 2000},     {80, 3000},    {160, 4000},
                                    {320, 5000},   {640, 6000},    {1280, 7000},   {2560, 8000},  {5120, 9000},
                                    {10240, 10000}, {20480, 11000}, {40960, 12000}, {81920, 13000}, {163840, 14000}};

// Interpolates |v| from column `from` to column `to`; the identity beyond the last point.
int TaperLookup(const qk::TaperTable& t, int v, int from, int to) {
  // Widened first, since the magnitude of INT_MIN does not fit in an int.
  const long long mag = std::llabs((long long)v);
  for (int k = 1; k < t.count; ++k) {
    const int x0 = t.points[k - 1][from], x1 = t.points[k][from];
    if (mag > x1) continue;
    const int y0 = t.points[k - 1][to], y1 = t.points[k][to];
    // In table A, 45 falls between 30 and 60 and gives 250 + 150 * 15 / 30 = 325; the inverse
    // leads from 325 back to 45.
    const long long r = y0 + (long long)std::trunc((double)(y1 - y0) * (double)(mag - x0) / (double)(x1 - x0));
    return (int)(v < 0 ? -r : r);
  }
  return v;
}

}  // namespace

namespace qk {

const TaperTable kTaperA = {kTaperPointsA, (int)(sizeof kTaperPointsA / sizeof kTaperPointsA[0])};
const TaperTable kTaperB = {kTaperPointsB, (int)(sizeof kTaperPointsB / sizeof kTaperPointsB[0])};

int Taper(const TaperTable& t, int v) { return TaperLookup(t, v, 0, 1); }
int TaperInverse(const TaperTable& t, int v) { return TaperLookup(t, v, 1, 0); }

HWND NotifyTarget(HWND window, HWND owner) { return owner ? owner : GetParent(window); }

void SendCommandCode(HWND target, HWND window, UINT id, UINT code) {
  SendMessageW(target, WM_COMMAND, MAKEWPARAM(id, code), (LPARAM)window);
}

void SendKeyNotify(HWND target, HWND window, UINT id, WPARAM vkey, LPARAM keyData) {
  QKNMKEY nm = {};
  nm.hdr.hwndFrom = window;
  nm.hdr.idFrom = id;
  nm.hdr.code = (UINT)QKN_KEYDOWN;
  nm.vkey = (UINT)vkey;
  nm.repeat = LOWORD(keyData);
  nm.flags = HIWORD(keyData);
  // The record can live on the stack because SendMessageW returns only after the target has
  // handled it.
  SendMessageW(target, WM_NOTIFY, id, (LPARAM)&nm);
}

void JoyPassOn(HWND target, HWND window, UINT id, UINT msg, WPARAM wp, LPARAM lp) {
  QKNMJOYSTICK nm = {};
  nm.hdr.hwndFrom = window;
  nm.hdr.idFrom = id;
  nm.hdr.code = (UINT)QKN_JOYSTICK;
  nm.msg = msg;
  nm.wParam = wp;
  nm.lParam = lp;
  SendMessageW(target, WM_NOTIFY, id, (LPARAM)&nm);
}

const QKJOYMAP* JoyEntry(const QKJOYHOST* host, UINT bank, WPARAM button) {
  // The null tests must come before the bank test, which reads the record. Bank 1, button 3
  // selects entry 35.
  if (!host || !host->map || host->banks <= bank || button >= 32) return nullptr;
  return &host->map[bank * 32 + button];
}

int JoyAxisFraction(const QKJOYHOST* host, const QKJOYMAP& entry, bool vertical) {
  const DWORD axis = vertical ? entry.vAxis : entry.hAxis;
  const LONG scale = vertical ? entry.vScale : entry.hScale;
  const LONG base = vertical ? entry.vBase : entry.hBase;
  const LONG* axes = &host->state.lX;  // the six axes and the two sliders, in order
  // An axis number above 7 reads as the centre, so only the base shifts the result.
  const LONG a = axis < 8 ? axes[axis] : 32768;
  // With base 0 and scale 5000, a reading of 49152 gives 8192 + 32768 = 40960; a negative scale
  // reverses the direction.
  double p = (double)base - std::trunc(((double)a - 32768.0) * scale / -10000.0) + 32768.0;
  if (p < 0) p = 0;
  if (p > 65535) p = 65535;
  return (int)p;
}

int JoyPosition(int minimum, int top, int p) {
  return (int)((double)minimum - std::trunc(((double)top - minimum) * p / -65535.0));
}

int JoyFeedbackOffset(int value, int minimum, int maximum) {
  if (maximum == minimum) return value;
  // Value 25 in 0..100 gives -10000 + 5000 = -5000. Values outside the range go past 10000 either
  // way, hence the clamp before the cast.
  const double u = -10000.0 - std::trunc(((double)value - minimum) * -20000.0 / ((double)maximum - minimum));
  return u < INT32_MIN ? INT32_MIN : u > INT32_MAX ? INT32_MAX : (int)u;
}

void JoyFeedback(const JoyShared& joy, const void* self, bool claimFlag, bool vertical, int u, DWORD strength) {
  if (!joy.host || !joy.host->effect || joy.host->claimed != self || !claimFlag || !joy.hScale || !joy.vScale) return;
  // One condition per axis; the other axis stays zeroed and gets no spring force.
  DICONDITION conditions[2] = {};
  DICONDITION& c = conditions[vertical ? 1 : 0];
  // Divides by the scale that the axis mapping multiplies by, so the guard above must reject zero
  // scales.
  const double offset = std::trunc((double)u * 10000.0 / (double)(vertical ? joy.vScale : joy.hScale));
  c.lOffset = offset < INT32_MIN ? INT32_MIN : offset > INT32_MAX ? INT32_MAX : (LONG)offset;
  c.lPositiveCoefficient = 10000;
  c.lNegativeCoefficient = 10000;
  c.dwPositiveSaturation = strength;
  c.dwNegativeSaturation = strength;
  DIEFFECT effect = {};
  effect.dwSize = sizeof(DIEFFECT);
  effect.dwFlags = DIEFF_OBJECTOFFSETS | DIEFF_CARTESIAN;
  effect.cbTypeSpecificParams = sizeof conditions;
  effect.lpvTypeSpecificParams = conditions;
  joy.host->effect->SetParameters(&effect, DIEP_TYPESPECIFICPARAMS | DIEP_NORESTART);
}

}  // namespace qk

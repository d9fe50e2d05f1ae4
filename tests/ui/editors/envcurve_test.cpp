// The envelope-curve editor: the curve evaluation against a Python model, the messages, the
// painting (segments, markers and their pictures against colorsys), and editing with the mouse,
// keys, context menus, value entry and the value tooltip.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "editor_fixture.h"
#include "platform/ui/modal_script.h"
#include "ui/controls/qkcontrols.h"
#include "ui/editors/qkenvcurve.h"
#include "ui/editors/qkenvcurve_internal.h"
#include "ui/editors/qkenvelope.h"
#include "ui/toolkit/qkuitoolkit.h"

// The code checks the envelope-curve editor at two levels: EnvelopeCurve_GetValueAt on bare point
// lists, and the control itself, driven by messages, mouse, keys and menus. Expected curve values
// and marker pictures come from a Python script beside this source; the other expectations follow
// from a plot where one pixel is one time unit or two value units. EnvCurve makes the editor, and
// its parent's answer function plays the host that words and parses values. Most tests set four
// known points with Four, act, and read the points back with Get or the selection from Core.
// Points are compared exactly, floats included.
inline bool operator==(const tQKENVCURVEPOINT& a, const tQKENVCURVEPOINT& b) {
  return a.time == b.time && a.value == b.value && a.shape == b.shape;
}
// Makes googletest print a point as numbers in place of raw bytes. It is found through the type of
// its argument, so it stands outside the unnamed namespace below.
inline void PrintTo(const tQKENVCURVEPOINT& p, std::ostream* os) {
  *os << "(" << p.time << ", " << p.value << ", " << p.shape << ")";
}

namespace {

using CurvePoints = std::vector<tQKENVCURVEPOINT>;

// Clears the whole record first, so any field not set here is zero when the points are handed to
// the control.
tQKENVCURVEPOINT Pt(LONGLONG t, float v, int shape = QKCURVESHAPE_LINEAR) {
  tQKENVCURVEPOINT p = {};
  p.time = t;
  p.value = v;
  p.shape = shape;
  return p;
}

// A curve record over a list of points, for EnvelopeCurve_GetValueAt.
struct LooseCurve {
  // Builds a list that this object owns and that the destructor frees, so the curve must not be
  // used after the object is gone. An empty vector skips the insertion and leaves the list empty,
  // the case in which the default value counts.
  explicit LooseCurve(const CurvePoints& pts, float def = 0.0f) {
    QkList_CreateExZ(&curve.points, sizeof(tQKENVCURVEPOINT), 16, 16, QKLIST_ITEMS);
    if (!pts.empty()) QkList_InsertList(curve.points, -1, pts.data(), (INT)pts.size());
    curve.defaultValue = def;
  }
  ~LooseCurve() { QkList_Destroy(curve.points); }
  tQKENVCURVE curve = {};
};

// The script is found through this source file's own path, so the source tree must be there when
// the test runs.
std::filesystem::path ReferenceScript() {
  return std::filesystem::path(__FILE__).parent_path() / "envcurve_reference.py";
}

// Returns the script's output by line, each with its line break. A failed start or a non-zero exit
// gives no lines at all, so callers check the number of lines before they use them. A line longer
// than the 64 KB buffer would arrive in pieces.
std::vector<std::string> RunReference(const std::string& args) {
  std::vector<std::string> lines;
  FILE* f = popen(("/usr/bin/python3 -I -S '" + ReferenceScript().string() + "' " + args).c_str(), "r");
  if (!f) return lines;
  static char line[1 << 16];
  while (std::fgets(line, sizeof line, f)) lines.emplace_back(line);
  if (pclose(f) != 0) lines.clear();
  return lines;
}

// The reference passes floats as the integer value of their bits, which avoids rounding through
// decimal text. For example 1065353216, or 0x3F800000, gives 1.0.
float FromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

}  // namespace

TEST(EnvelopeCurveValue, SpecifiedCases) {
  // A limit of -1 means none. At a quarter of the way, u = 0.25, the expected numbers fit 3u^2 -
  // 2u^3 = 0.15625 for smooth, 1 - (1 - u)^2 = 0.4375 for sharp and fast, and u^2 = 0.0625 for
  // slow. Before the first point the line runs on: (-40 - 10) / 100 = -0.5, so -50. A limit of 50
  // makes the segment reach 100 at time 50, so time 75 gives 150.
  struct Case {
    const char* what;
    CurvePoints points;
    LONGLONG time, limit;
    float expect;
  } cases[] = {
      {"no points: the default", {}, 10, -1, 7.0f},
      {"one point everywhere", {Pt(0, 3.0f)}, 500, -1, 3.0f},
      {"smooth middle", {Pt(0, 0, QKCURVESHAPE_SMOOTH), Pt(100, 100)}, 50, -1, 50.0f},
      {"smooth quarter", {Pt(0, 0, QKCURVESHAPE_SMOOTH), Pt(100, 100)}, 25, -1, 15.625f},
      {"sharp quarter", {Pt(0, 0, QKCURVESHAPE_SHARP), Pt(100, 100)}, 25, -1, 43.75f},
      {"fast quarter", {Pt(0, 0, QKCURVESHAPE_FAST), Pt(100, 100)}, 25, -1, 43.75f},
      {"slow quarter", {Pt(0, 0, QKCURVESHAPE_SLOW), Pt(100, 100)}, 25, -1, 6.25f},
      {"hold", {Pt(0, 5, QKCURVESHAPE_HOLD), Pt(100, 100)}, 99, -1, 5.0f},
      {"unknown shapes are linear", {Pt(0, 0, 9), Pt(100, 100)}, 30, -1, 30.0f},
      {"before the first point: extrapolated", {Pt(10, 0), Pt(110, 100)}, -40, -1, -50.0f},
      {"after the last point: its value", {Pt(0, 0), Pt(100, 100)}, 1000, -1, 100.0f},
      {"equal times: the later point's segment", {Pt(0, 0), Pt(50, 10), Pt(50, 90), Pt(100, 0)}, 50, -1, 90.0f},
      {"limit ends the segment early", {Pt(0, 0), Pt(100, 100)}, 50, 50, 100.0f},
      {"past the limit: extrapolated", {Pt(0, 0), Pt(100, 100)}, 75, 50, 150.0f},
      {"a limit at the start holds the value", {Pt(20, 8), Pt(100, 100)}, 60, 20, 8.0f},
      {"a limit before the start too", {Pt(20, 8), Pt(100, 100)}, 60, 5, 8.0f},
  };
  for (const Case& c : cases) {
    // The default of 7 differs from every result expected of a curve with points, so it shows when
    // the default is used by mistake.
    LooseCurve curve(c.points, 7.0f);
    EXPECT_EQ(EnvelopeCurve_GetValueAt(&curve.curve, c.time, c.limit), c.expect) << c.what;
  }
}

TEST(EnvelopeCurveValue, AgreesWithThePythonModel) {
  const std::vector<std::string> lines = RunReference("values");
  ASSERT_GT(lines.size(), 10000u) << "python3 runs envcurve_reference.py";
  CurvePoints points;
  float def = 0;
  int checked = 0;
  for (const std::string& line : lines) {
    long long a = 0, b = 0, c = 0;
    // The output is a small stream: C starts a new curve and gives its default, P adds a point
    // with time, value bits and shape, and Q asks for a time and limit and gives the expected
    // bits. Each query uses the points gathered since the last C.
    if (line[0] == 'C') {
      std::sscanf(line.c_str(), "C %lld %lld", &a, &b);
      points.clear();
      def = FromBits((uint32_t)b);
    } else if (line[0] == 'P') {
      std::sscanf(line.c_str(), "P %lld %lld %lld", &a, &b, &c);
      points.push_back(Pt(a, FromBits((uint32_t)b), (int)c));
    } else if (line[0] == 'Q') {
      std::sscanf(line.c_str(), "Q %lld %lld %lld", &a, &b, &c);
      LooseCurve curve(points, def);
      const float got = EnvelopeCurve_GetValueAt(&curve.curve, a, b), want = FromBits((uint32_t)c);
      uint32_t gotBits;
      std::memcpy(&gotBits, &got, 4);
      // Compares bits, not values, so even the sign of a zero must agree.
      ASSERT_EQ(gotBits, (uint32_t)c) << "time " << a << " limit " << b << ": " << got << " vs " << want << " over "
                                      << testing::PrintToString(points);
      ++checked;
    }
  }
  // The exact count catches output that stops early or lines that match none of the three kinds.
  EXPECT_EQ(checked, 12000);
}

namespace {

// 200 x 102 client pixels, values -100 ... 100 and times 0 ... 200: time t is at x = t, value v at
// y = 101 - trunc((v + 100) / 2 + 0.5).
class EnvCurve : public edtest::EditorTest {
 protected:
  // The base class comes first, because it makes the parent window and clears the answer function.
  // The editor is placed at (20, 20), and target_ makes the mouse helpers take coordinates inside
  // it.
  void SetUp() override {
    EditorTest::SetUp();
    const INITCOMMONCONTROLSEX icc = {sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    ASSERT_TRUE(InitCommonControlsEx(&icc));  // the tooltip's class
    ASSERT_TRUE(EnvelopeCurveInitialize(inst_, QKENVELOPECURVE_CLASS));
    ecv_ = CreateWindowExW(0, QKENVELOPECURVE_CLASS, u"Curve", WS_CHILD | WS_VISIBLE, 20, 20, 200, 102, parent_,
                           (HMENU)8, inst_, nullptr);
    ASSERT_NE(ecv_, nullptr);
    target_ = ecv_;
    Range(-100, 100, 0, 200);
    Send(QKECVM_SETMAXPOINTS, 0, 50);
    Send(QKECVM_SETTEXTWND, 0, (LPARAM)parent_);
    // Plays the host. The editor's request arrives with a record in lParam and the reply is
    // written into that record, so the function returns false and the default processing still
    // runs. Values are cut to whole numbers, so 70.9 would read 70.
    edtest::Log().answer = [](UINT m, WPARAM, LPARAM l, LRESULT*) {
      if (m == QKECVN_GETTIPTEXT) {
        auto* req = reinterpret_cast<tQKENVCURVETIPREQ*>(l);
        const std::u16string t = u"at " + Num(req->point->time) + u": " + Num((long long)req->point->value);
        lstrcpynW(req->text, t.c_str(), (int)req->capacity);
      } else if (m == QKECVN_FORMATVALUE) {
        auto* rec = reinterpret_cast<tQKENVCURVEVALUETEXT*>(l);
        lstrcpynW(rec->text, Num((long long)rec->value).c_str(), 80);
      } else if (m == QKECVN_PARSEVALUE) {
        auto* rec = reinterpret_cast<tQKENVCURVEVALUETEXT*>(l);
        std::string s;
        for (const WCHAR* p = rec->text; *p; ++p) s += (char)*p;
        rec->value = std::atof(s.c_str());
      }
      return false;
    };
  }
  // The editor's window goes first, then the base class destroys the parent. The class is
  // terminated last, when no window uses it any more.
  void TearDown() override {
    DestroyWindow(ecv_);
    EditorTest::TearDown();
    EXPECT_TRUE(EnvelopeCurveTerminate(inst_, QKENVELOPECURVE_CLASS));
  }
  static std::u16string Num(long long v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
  }
  LRESULT Send(UINT m, WPARAM w = 0, LPARAM l = 0) { return SendMessageW(ecv_, m, w, l); }
  void Range(float lo, float hi, float def, LONGLONG length) {
    tQKENVCURVERANGE r = {lo, hi, def, 0, length};
    Send(QKECVM_SETRANGE, (WPARAM)&r);
  }
  // Offers room for 256 points and shrinks the vector to the number the message returns. That is
  // well above the maximum of 50 set for the fixture.
  CurvePoints Get() {
    CurvePoints p(256);
    p.resize((size_t)Send(QKECVM_GETPOINTS, p.size(), (LPARAM)p.data()));
    return p;
  }
  // Also checks that the control took all the points. The assertion leaves only this helper, so a
  // test goes on after a failure.
  void Set(const CurvePoints& p) { ASSERT_EQ(Send(QKECVM_SETPOINTS, p.size(), (LPARAM)p.data()), (LRESULT)p.size()); }
  // P0 (0, 0) at pixel (0, 51), P1 (50, 50) at (50, 26), P2 (100, -50, hold) at (100, 76), P3 (150, 20) at (150, 41).
  void Four() { Set({Pt(0, 0), Pt(50, 50), Pt(100, -50, QKCURVESHAPE_HOLD), Pt(150, 20)}); }
  EnvCurveCore& Core() { return qk::GetEnvCurveState(ecv_)->core; }
  // Writes the selection straight into the editor's state. Nothing is repainted by that, so a test
  // that looks at pixels has to invalidate the window itself.
  void Sel(int start, DWORD count) {
    Core().selStart = start;
    Core().selCount = count;
  }
  void ExpectSel(int start, DWORD count) {
    EXPECT_EQ(Core().selStart, start);
    EXPECT_EQ(Core().selCount, count);
  }
  HWND ecv_ = nullptr;
};

// The open pop-up menu and its items.
HMENU OpenMenu() {
  // Finds the pop-up by the system's menu window class and takes the menu handle from the window's
  // user data. It returns null while no menu is visible, which makes it usable as a script's
  // waiting condition.
  HWND h = FindWindowW(u"#32768", nullptr);
  return h && IsWindowVisible(h) ? (HMENU)GetWindowLongPtrW(h, GWLP_USERDATA) : nullptr;
}
bool MenuIsOpen() { return OpenMenu() != nullptr; }
std::u16string ItemText(HMENU m, UINT id) {
  WCHAR buf[128] = {};
  GetMenuStringW(m, id, buf, 128, MF_BYCOMMAND);
  return buf;
}
// Looks the command up by position, because the item's rectangle is asked for by position, and
// clicks the middle of it on the screen. It returns false without clicking when no menu is open or
// the command is not in it.
bool ChooseItem(UINT id) {
  HMENU m = OpenMenu();
  for (int pos = 0; m && pos < GetMenuItemCount(m); ++pos) {
    if (GetMenuItemID(m, pos) != id) continue;
    RECT rc;
    if (!GetMenuItemRect(nullptr, m, (UINT)pos, &rc)) return false;
    QkUi_MouseMove((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
    QkUi_Button(VK_LBUTTON, TRUE);
    QkUi_Button(VK_LBUTTON, FALSE);
    return true;
  }
  return false;
}

}  // namespace

TEST_F(EnvCurve, MessagesKeepRangesPointsAndLimits) {
  Set({Pt(0, 1), Pt(10, 2), Pt(20, 3), Pt(30, 4), Pt(40, 5)});
  // Lowering the maximum cuts the list from the end: of five points the first three stay. A
  // maximum of 0 still leaves one.
  Send(QKECVM_SETMAXPOINTS, 0, 3);
  EXPECT_EQ(Get(), (CurvePoints{Pt(0, 1), Pt(10, 2), Pt(20, 3)}));
  Send(QKECVM_SETMAXPOINTS, 0, 0);
  EXPECT_EQ(Get().size(), 1u);  // the first point always stays
  // Points are taken unchecked; the range clamps them.
  Set({Pt(0, 1), Pt(500, 250), Pt(-5, -300)});
  // The maximum is still 0 here, yet all three points are kept, with value 250 outside the range
  // and times out of order.
  EXPECT_EQ(Get()[1], Pt(500, 250));
  Range(-50, 50, 10, 300);
  // The new range clamps each point by itself: (500, 250) becomes (300, 50) and (-5, -300) becomes
  // (0, -50). The order stays as given, so the times need not ascend afterwards.
  EXPECT_EQ(Get(), (CurvePoints{Pt(0, 1), Pt(300, 50), Pt(0, -50)}));
  // The three floats are marks: the message fills in the time length and must leave them as they
  // were.
  tQKENVCURVERANGE r = {1.5f, 2.5f, 3.5f, 0, 0};
  Send(QKECVM_GETRANGE, (WPARAM)&r);
  EXPECT_EQ(r.timeLength, 300);
  EXPECT_EQ(r.valueMin, 1.5f);
  EXPECT_EQ(r.valueMax, 2.5f);
  EXPECT_EQ(r.defaultValue, 3.5f);
  // A reset leaves one point at the default value; a negative buffer size copies nothing.
  Send(QKECVM_RESET, 1);
  EXPECT_EQ(Get(), (CurvePoints{Pt(0, 10)}));
  tQKENVCURVEPOINT one;
  EXPECT_EQ(Send(QKECVM_GETPOINTS, (WPARAM)-1, (LPARAM)&one), 0);
  EXPECT_EQ(Send(QKECVM_SETTEXTWND, 0, (LPARAM)parent_), 1);
  EXPECT_EQ(Send(0x602, 1, 1), 0);  // unlisted: default processing
}

TEST(EnvelopeCurveClasses, RegisteredWithTheControlLibrary) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  ASSERT_TRUE(qk::SetControlClassFunctions(QKENVELOPE_CLASS, EnvelopeInitialize, EnvelopeTerminate));
  ASSERT_TRUE(qk::SetControlClassFunctions(QKENVELOPECURVE_CLASS, EnvelopeCurveInitialize, EnvelopeCurveTerminate));
  // Runs outside the fixture, so the class is registered by the control library alone, with E_ put
  // before its name. The picture DC of the curve editor comes with its class and must be gone
  // after QkControls_Terminate.
  ASSERT_TRUE(QkControls_Initialize(inst, 1, u"E_"));
  WNDCLASSW wc;
  EXPECT_TRUE(GetClassInfoW(inst, u"E_QkKrn_Envelope_Class", &wc));
  EXPECT_EQ(wc.cbWndExtra, 8);
  EXPECT_EQ(wc.style, 0x400Bu);
  EXPECT_TRUE(GetClassInfoW(inst, u"E_QkKrn_EnvelopeCurve_Class", &wc));
  EXPECT_NE(qk::ecv::GlyphDcForTests(), nullptr);
  EXPECT_TRUE(QkControls_Terminate(inst, u"E_"));
  EXPECT_FALSE(GetClassInfoW(inst, u"E_QkKrn_Envelope_Class", &wc));
  EXPECT_FALSE(GetClassInfoW(inst, u"E_QkKrn_EnvelopeCurve_Class", &wc));
  EXPECT_EQ(qk::ecv::GlyphDcForTests(), nullptr);
}

// ---- painting ----------------------------------------------------------------------------------------

TEST_F(EnvCurve, PaintsSegmentsAndMarkers) {
  Send(QKECVM_SETCOLOR, 0, RGB(200, 30, 40));
  Four();
  const std::vector<DWORD> px = Pixels(ecv_);
  auto at = [&](int x, int y) { return px[(size_t)y * 200 + x]; };
  // The pen colour RGB(200, 30, 40) in the order 0x00RRGGBB that Pixels returns.
  const DWORD pen = 0xC81E28;
  // At time 20 the line from 0 to 50 has the value 20, which lies at y = 101 - trunc(120 / 2 +
  // 0.5) = 41. The hold value -50 lies at 101 - trunc(25.5) = 76.
  EXPECT_EQ(at(20, 41), pen);   // the linear segment 0-1
  EXPECT_EQ(at(130, 76), pen);  // the hold segment: level to the next point ...
  EXPECT_NE(at(150, 60), pen);  // ... without a riser
  EXPECT_EQ(at(190, 41), pen);  // the flat continuation after the last point
  // The large markers (the current curve): 8 x 8 copies of the marker picture around each point.
  HDC glyphs = qk::ecv::GlyphDcForTests();
  ASSERT_NE(glyphs, nullptr);
  std::vector<DWORD> marker(64), selected(64);
  ASSERT_TRUE(QkUi_ReadPixels(glyphs, 8, 8, 8, 8, marker.data()));
  ASSERT_TRUE(QkUi_ReadPixels(glyphs, 8, 24, 8, 8, selected.data()));
  // Point 1 lies at (50, 26) and its picture starts 4 pixels to the left and above, at (46, 22).
  // The plain picture is read from y = 8 and the selected one from y = 24.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(at(46 + x, 22 + y), marker[(size_t)y * 8 + x]) << x << "," << y;
  Sel(1, 1);
  // Sel changed the state behind the window's back, so a repaint has to be asked for.
  InvalidateRect(ecv_, nullptr, FALSE);
  const std::vector<DWORD> again = Pixels(ecv_);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(again[(size_t)(22 + y) * 200 + 46 + x], selected[(size_t)y * 8 + x]);
  // A marker at the edge is clipped to the plot: point 0's covers x 0 ... 3 only.
  EXPECT_EQ(again[(size_t)51 * 200 + 0], marker[4 * 8 + 4]);
}

TEST_F(EnvCurve, MarkerPicturesFollowTheCurveColourLikeColorsys) {
  for (COLORREF colour : {RGB(200, 30, 40), RGB(10, 10, 10), RGB(0, 255, 0), RGB(128, 128, 255)}) {
    Send(QKECVM_SETCOLOR, 0, colour);
    // The pictures are made while painting and not when the colour is set. Without this step the
    // strip read below would still show the previous colour.
    Pixels(ecv_);  // paints, which renders the pictures of the colour
    std::vector<DWORD> column(8 * 208);
    ASSERT_TRUE(QkUi_ReadPixels(qk::ecv::GlyphDcForTests(), 8, 0, 8, 208, column.data()));
    char args[64];
    std::snprintf(args, sizeof args, "glyphs %d %d %d", GetRValue(colour), GetGValue(colour), GetBValue(colour));
    const std::vector<std::string> rows = RunReference(args);
    ASSERT_EQ(rows.size(), 208u) << "python3 runs envcurve_reference.py";
    for (int y = 0; y < 208; ++y) {
      std::istringstream in(rows[(size_t)y]);
      for (int x = 0; x < 8; ++x) {
        int r, g, b;
        in >> r >> g >> b;
        const DWORD got = column[(size_t)y * 8 + x];
        // The reference gives one line per pixel row with eight triples of red, green and blue. A
        // difference of 1 per channel is allowed for rounding.
        EXPECT_NEAR((int)(got >> 16 & 255), r, 1) << x << "," << y;
        EXPECT_NEAR((int)(got >> 8 & 255), g, 1) << x << "," << y;
        EXPECT_NEAR((int)(got & 255), b, 1) << x << "," << y;
      }
    }
  }
}

TEST_F(EnvCurve, PointsFarOutsideTheViewArePulledIn) {
  Set({Pt(0, 0), Pt(100, 100), Pt(1000000000, -100)});
  Pixels(ecv_);
  const tQKENVCURVE* c = qk::ecv::First(qk::GetEnvCurveState(ecv_));
  // At one pixel per time unit this point would lie a billion pixels to the right. It is pulled in
  // along its segment, so its height is the curve's value near x = 8190, almost 100, and not the
  // point's own -100.
  const POINT far = qk::ecv::PointToPixel(&Core(), c, 2);
  EXPECT_GE(far.x, 8190);
  EXPECT_LE(far.x, 8191);
  // On the line of the previous segment: near -100 there.
  LONGLONG t;
  float v;
  qk::ecv::PixelToPoint(&Core(), c, far.x, far.y, &t, &v);
  // One pixel is two value units, so the way through a pixel and back cannot be exact; hence the
  // tolerance of 3.
  EXPECT_NEAR(v, EnvelopeCurve_GetValueAt(c, t, -1), 3.0f);
  EXPECT_GT(v, 98.0f);  // the segment falls by only 200 over a billion units
}

// ---- mouse and keys ---------------------------------------------------------------------------------------

TEST_F(EnvCurve, ShiftClickInsertsOnTheCurveWhateverTheBandPosition) {
  Four();
  QkUi_Key(VK_SHIFT, TRUE);
  // The new point takes its value from the curve at the clicked time. At x = 20 that is 20, while
  // row 44 by itself would mean (101 - 44) * 2 - 100 = 14.
  Click(20, 44);  // 3 pixels below the line of segment 0-1
  Click(30, 39);  // 3 above the line of the new segment
  QkUi_Key(VK_SHIFT, FALSE);
  QkUi_PumpIdle();
  EXPECT_EQ(Get(),
            (CurvePoints{Pt(0, 0), Pt(20, 20), Pt(30, 30), Pt(50, 50), Pt(100, -50, QKCURVESHAPE_HOLD), Pt(150, 20)}));
  // With the maximum point count at 0 nothing can be added: not by Shift-click, Insert or menu.
  Send(QKECVM_SETMAXPOINTS, 0, 0);
  Four();
  QkUi_Key(VK_SHIFT, TRUE);
  Click(20, 41);
  QkUi_Key(VK_SHIFT, FALSE);
  Sel(1, 1);
  SetFocus(ecv_);
  Key(VK_INSERT);
  EXPECT_EQ(Get().size(), 4u);
}

TEST_F(EnvCurve, SegmentDragsMoveTheirPointsInValue) {
  struct Case {
    const char* what;
    std::initializer_list<POINT> path;
    CurvePoints expect;
  } cases[] = {
      {"a linear segment: both ends",
       {{20, 41}, {20, 31}},
       {Pt(0, 20), Pt(50, 70), Pt(100, -50, QKCURVESHAPE_HOLD), Pt(150, 20)}},
      {"a hold segment: its level only",
       {{120, 76}, {140, 56}},
       {Pt(0, 0), Pt(50, 50), Pt(100, -10, QKCURVESHAPE_HOLD), Pt(150, 20)}},
      {"the flat part after the last point: its value",
       {{180, 41}, {180, 21}},
       {Pt(0, 0), Pt(50, 50), Pt(100, -50, QKCURVESHAPE_HOLD), Pt(150, 60)}},
      {"an inner point stops before its neighbours",
       {{50, 26}, {140, 16}},
       {Pt(0, 0), Pt(99, 70), Pt(100, -50, QKCURVESHAPE_HOLD), Pt(150, 20)}},
      {"the first point only in value",
       {{1, 51}, {60, 41}},
       {Pt(0, 20), Pt(50, 50), Pt(100, -50, QKCURVESHAPE_HOLD), Pt(150, 20)}},
      {"the last point up to the time length",
       {{150, 41}, {199, 41}},
       {Pt(0, 0), Pt(50, 50), Pt(100, -50, QKCURVESHAPE_HOLD), Pt(199, 20)}},
  };
  for (const Case& c : cases) {
    Four();
    Drag(c.path);
    EXPECT_EQ(Get(), c.expect) << c.what;
    // Dragging something that is not selected must leave no selection behind.
    ExpectSel(-1, 0);
    EXPECT_EQ(GetCapture(), nullptr);
  }
}

TEST_F(EnvCurve, SelectionDragsAbsorbPassedPoints) {
  Four();
  Sel(3, 1);
  // Unlike the unselected point that stops before its neighbours, a selected one passes them. On
  // the way from 150 to 30 the points at 100 and 50 are removed, and the dragged point becomes
  // number 1 and stays selected.
  Drag({{150, 41}, {30, 41}});
  EXPECT_EQ(Get(), (CurvePoints{Pt(0, 0), Pt(30, 20)}));
  ExpectSel(1, 1);
  // A rubber band round exactly one point selects it.
  Four();
  Drag({{40, 15}, {60, 35}});
  ExpectSel(1, 1);
  // The band runs from corner to corner and so takes in point 0, which lies on the left edge.
  Drag({{0, 101}, {199, 0}});  // round all of them
  ExpectSel(0, 4);
}

TEST_F(EnvCurve, SmallQuickMovesDoNotDrag) {
  Four();
  Press(50, 26);
  // The virtual clock stands still unless Later is called, so no time has passed since the press
  // and the small move is not yet a drag.
  MoveTo(52, 27);  // within the drag distance and two thirds of the double-click time
  EXPECT_EQ(Get()[1], Pt(50, 50));
  Later(400);
  MoveTo(53, 27);
  // The change is measured from the press at (50, 26): 3 pixels right and 1 down give time 53 and
  // value 50 - 2 = 48. The earlier small move is contained in it, not added to it.
  EXPECT_EQ(Get()[1], Pt(53, 48));
  // Escape during a drag does nothing; the release ends it.
  Key(VK_ESCAPE);
  EXPECT_EQ(GetCapture(), ecv_);
  // The Escape key must not reach the parent either while the drag lasts.
  EXPECT_TRUE(Take(WM_KEYDOWN).empty());
  Release(53, 27);
  EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(EnvCurve, DoubleClicksResetOrDeleteAPoint) {
  Four();
  DoubleClick(50, 26);
  // A double click sets the value to the default, here 0, which puts the point at row 51. The
  // Shift double click that deletes it aims there.
  EXPECT_EQ(Get()[1], Pt(50, 0));
  QkUi_Key(VK_SHIFT, TRUE);
  DoubleClick(50, 51);
  DoubleClick(1, 51);  // the first point stays
  QkUi_Key(VK_SHIFT, FALSE);
  QkUi_PumpIdle();
  EXPECT_EQ(Get(), (CurvePoints{Pt(0, 0), Pt(100, -50, QKCURVESHAPE_HOLD), Pt(150, 20)}));
}

TEST_F(EnvCurve, KeysSelectMoveInsertAndDelete) {
  Four();
  SetFocus(ecv_);
  struct Step {
    UINT vk;
    bool ctrl, shift;
    int start;
    DWORD count;
  } steps[] = {
      {'A', true, false, 0, 4},      {'A', true, false, -1, 0},     {VK_RIGHT, false, true, 0, 1},
      {VK_RIGHT, false, true, 0, 2}, {VK_END, false, true, 0, 4},   {VK_LEFT, false, true, 0, 3},
      {'A', true, false, -1, 0},     {VK_LEFT, false, true, 3, 1},  {VK_LEFT, false, true, 2, 2},
      {VK_LEFT, false, true, 1, 3},  {VK_RIGHT, false, true, 2, 2}, {VK_HOME, false, true, 0, 4},
  };
  for (const Step& st : steps) {
    Key(st.vk, st.ctrl, st.shift);
    ExpectSel(st.start, st.count);
  }
  Sel(1, 1);
  // With Ctrl, Up adds 1 to the value and Left takes 1 from the time, so (50, 50) becomes (49,
  // 51).
  Key(VK_UP, true);
  Key(VK_LEFT, true);
  EXPECT_EQ(Get()[1], Pt(49, 51));
  Key(VK_INSERT);  // 10 pixels right of point 1, on the curve
  // Ten pixels are ten time units here, so the new point is at 49 + 10 = 59. It joins the
  // selection, and Delete then removes both points.
  EXPECT_EQ(Get()[2].time, 59);
  ExpectSel(1, 2);
  Key(VK_DELETE);
  EXPECT_EQ(Get(), (CurvePoints{Pt(0, 0), Pt(100, -50, QKCURVESHAPE_HOLD), Pt(150, 20)}));
  QkUi_Key(VK_SHIFT, TRUE);  // Tab reads Shift as it is now, not as it was when the key came
  Key(VK_TAB);
  QkUi_Key(VK_SHIFT, FALSE);
  Key(VK_ESCAPE);
  // Copies the log directly because Take empties it, which would lose the Escape message after the
  // Tab messages had been taken.
  const std::vector<edtest::Message> all = edtest::Log().messages;
  int tabs = 0, escapes = 0;
  for (const edtest::Message& m : all) {
    if (m.msg == WM_NEXTDLGCTL && m.wp == 1) ++tabs;
    if (m.msg == WM_KEYDOWN && m.wp == VK_ESCAPE) ++escapes;
  }
  EXPECT_EQ(tabs, 1);
  EXPECT_EQ(escapes, 1);
}

TEST_F(EnvCurve, CursorShowsWhatAPressWouldTake) {
  Four();
  Sel(2, 1);
  struct Case {
    int x, y;
    UINT cursor;
  } cases[] = {{50, 26, 4}, {20, 41, 6}, {120, 76, 8}, {180, 41, 6}, {120, 20, 32512}};
  for (const Case& c : cases) {
    MoveTo(c.x, c.y);
    // The message is sent by hand after MoveTo has put the pointer in place, so that the editor
    // chooses the cursor for that position.
    SendMessageW(ecv_, WM_SETCURSOR, (WPARAM)ecv_, MAKELONG(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(GetCursor(), QkGetUICursor(c.cursor)) << c.x << "," << c.y;
  }
}

TEST_F(EnvCurve, DraggingShowsTheHostsValueTip) {
  Four();
  Press(50, 26);
  // Lets enough time pass for the move to count as a drag; the value tip belongs to dragging.
  Later();
  MoveTo(60, 16);
  HWND tip = FindWindowW(u"tooltips_class32", nullptr);
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(IsWindowVisible(tip));
  WCHAR text[80] = {};
  TOOLINFOW ti = {};
  ti.cbSize = sizeof ti;
  ti.hwnd = ecv_;
  // The window and this id together name the tool whose text is asked for; both must match what
  // the editor registered.
  ti.uId = 2;
  ti.lpszText = text;
  ASSERT_TRUE(SendMessageW(tip, TTM_GETTOOLINFOW, 0, (LPARAM)&ti));
  // The drag of 10 pixels right and 10 up gives time 60 and value 70, and the wording comes from
  // the fixture's answer function. The tip stands 18 pixels below the pointer.
  EXPECT_EQ(std::u16string(text), u"at 60: 70");
  RECT rc;
  GetWindowRect(tip, &rc);
  const POINT expect = ScreenPoint(60, 16 + 18);
  EXPECT_EQ(rc.left, expect.x);
  EXPECT_EQ(rc.top, expect.y);
  Release(60, 16);
  EXPECT_FALSE(IsWindowVisible(tip));
}

// ---- context menus ---------------------------------------------------------------------------------------

TEST_F(EnvCurve, PointMenuOffersWhatThePointAllows) {
  Range(0, 100, 0, 200);  // the minimum equals the default
  Set({Pt(0, 0), Pt(50, 50), Pt(100, 20, QKCURVESHAPE_HOLD)});
  ModalScript script;
  std::vector<std::u16string> texts;
  UINT deleteState = 0, defaultItem = 0, linear = 0;
  // An open menu keeps the right click from returning, so the reading and choosing is scripted
  // beforehand. The lambda gathers the texts, with separators as empty strings, and ends by
  // choosing an item, which closes the menu.
  script.Step(MenuIsOpen, [&] {
    HMENU m = OpenMenu();
    for (int pos = 0; pos < GetMenuItemCount(m); ++pos) {
      WCHAR buf[64] = {};
      GetMenuStringW(m, (UINT)pos, buf, 64, MF_BYPOSITION);
      texts.push_back(buf);
    }
    deleteState = GetMenuState(m, QKECVC_DELETE, MF_BYCOMMAND);
    defaultItem = GetMenuDefaultItem(m, FALSE, 0);
    linear = GetMenuState(m, QKECVC_LINEAR, MF_BYCOMMAND);
    return ChooseItem(QKECVC_SETMAX);
  });
  Click(1, 101, VK_RBUTTON);  // point 0 at the bottom
  // There is no entry for the minimum, since it equals the default of 0. Delete is present but
  // grey, because the first point must stay.
  EXPECT_EQ(texts,
            (std::vector<std::u16string>{u"Set to Max", u"Set to Default", u"", u"Set To...", u"", u"Delete", u"",
                                         u"Linear Fade", u"Fast Fade", u"Slow Fade", u"Smooth Fade", u"Sharp Fade",
                                         u"Hold", u"", u"Flip All Points", u"Select All", u"Reset All"}));
  EXPECT_TRUE(deleteState & MF_GRAYED);
  EXPECT_EQ(defaultItem, (UINT)QKECVC_SETDEFAULT);
  EXPECT_TRUE(linear & MF_CHECKED);
  EXPECT_EQ(Get()[0].value, 100.0f);
  EXPECT_EQ(QkUi_ScriptStepsLeft(), 0);
}

TEST_F(EnvCurve, MenuCommandsApplyToTheSelectionOrThePoint) {
  Four();
  Sel(1, 2);
  // Right-clicks at a client position and picks the command from the menu that opens. The menu's
  // select-all text can be read on the way, before the choice closes the menu.
  auto choose = [&](int x, int y, UINT cmd, std::u16string* selectAllText = nullptr) {
    ModalScript script;
    script.Step(MenuIsOpen, [cmd, selectAllText] {
      if (selectAllText) *selectAllText = ItemText(OpenMenu(), QKECVC_SELECTALL);
      return ChooseItem(cmd);
    });
    Click(x, y, VK_RBUTTON);
  };
  choose(50, 26, QKECVC_SMOOTH);  // inside the selection: every selected point
  EXPECT_EQ(Get()[1].shape, QKCURVESHAPE_SMOOTH);
  EXPECT_EQ(Get()[2].shape, QKCURVESHAPE_SMOOTH);
  std::u16string label;
  choose(20, 41, QKECVC_FLIP, &label);  // flip: the selected points
  EXPECT_EQ(label, u"Select None");
  // Flipping mirrors the values within -100 to 100, so 50 and -50 change places. Point 0 is not
  // selected and keeps its value.
  EXPECT_EQ(Get()[1].value, -50.0f);
  EXPECT_EQ(Get()[2].value, 50.0f);
  EXPECT_EQ(Get()[0].value, 0.0f);
  choose(150, 41, QKECVC_DELETE);  // outside the selection: that point
  EXPECT_EQ(Get().size(), 3u);
  ExpectSel(1, 2);
  choose(20, 63, QKECVC_ADDPOINT);  // on segment 0-1, now falling to -50
  // The segment now falls from 0 to -50 over 50 time units, so at time 20 its value is -20. The
  // new point comes before the selected ones, so their selection moves from 1 to 2.
  EXPECT_EQ(Get()[1], Pt(20, -20));
  ExpectSel(2, 2);
  choose(1, 51, QKECVC_SELECTALL);  // with a selection: selects nothing
  EXPECT_EQ(Core().selCount, 0u);
  choose(1, 51, QKECVC_RESETALL);
  EXPECT_EQ(Get(), (CurvePoints{Pt(0, 0)}));
  // Nothing under the pointer: no menu.
  {
    ModalScript script;
    script.Step(MenuIsOpen, [] { return ChooseItem(QKECVC_RESETALL); });
    Click(100, 10, VK_RBUTTON);
    // One step left over means that the script's condition was never met, so no menu opened.
    EXPECT_EQ(QkUi_ScriptStepsLeft(), 1);
  }
}

TEST_F(EnvCurve, SetToEntersAValueThroughTheHost) {
  Four();
  struct Case {
    const char* keys;
    float expect;
  } cases[] = {{"42\r", 42.0f}, {"500\r", 100.0f}, {"7\x1b", 100.0f}};
  for (const Case& c : cases) {
    ModalScript script;
    std::u16string shown;
    script.Step(MenuIsOpen, [] { return ChooseItem(QKECVC_SETTO); });
    // The second step waits for the edit that the menu command opens as a child of the editor.
    // Digits have the same codes as their keys, so only Return and Escape need translating.
    script.Step([this] { return FindWindowExW(ecv_, nullptr, u"Edit", nullptr) != nullptr; },
                [this, &c, &shown] {
                  HWND edit = FindWindowExW(ecv_, nullptr, u"Edit", nullptr);
                  WCHAR text[32] = {};
                  GetWindowTextW(edit, text, 32);
                  shown = text;
                  for (const char* k = c.keys; *k; ++k) {
                    const UINT vk = *k == '\r' ? VK_RETURN : *k == 0x1b ? VK_ESCAPE : (UINT)*k;
                    QkUi_Key(vk, TRUE);
                    QkUi_Key(vk, FALSE);
                  }
                  return true;
                });
    // The point moves with its value, so its row is worked out anew: value 50 is at row 26 and
    // value 42 at 101 - 71 = 30.
    const POINT p = {50, 101 - (int)((Get()[1].value + 100) / 2 + 0.5f)};
    Click(p.x, p.y, VK_RBUTTON);
    EXPECT_EQ(Get()[1].value, c.expect) << c.keys;
    EXPECT_EQ(FindWindowExW(ecv_, nullptr, u"Edit", nullptr), nullptr);
    // The edit must open with a text already in it, for which the host is asked to format the
    // current value.
    EXPECT_FALSE(shown.empty());
  }
}

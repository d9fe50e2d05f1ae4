// The placement control: the item list and its messages, arrangements, dragging and keys with their
// notifications, dialog navigation, the context menu, and painting of items and edge markers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/ui/modal_script.h"
#include "platform/ui/uitest.h"
#include "ui/controls/qkcontrols.h"
#include "ui/controls/qkplacement.h"
#include "ui/controls/qkrand.h"
#include "ui/toolkit/qkxptheme.h"

namespace {

// Drives a placement control with window messages and checks it from three sides: its PLM_
// answers, the record kept in its window, and what its parent receives. The parent procedure
// appends the content of WM_NOTIFY messages to g_placeNotes and counts background requests in
// g_placeBkgnd, so a test acts on the control and then reads these globals. The fixture starts the
// control library before it creates the parent, and Make clears the log after creating a control,
// so a test sees just the notes of its own actions. g_placeDestroy is not reset by the fixture; a
// test that arms it must disarm it.
struct PlaceNote {
  UINT code;
  INT index;
  tQKPLACEITEM before, after;
};
std::vector<PlaceNote> g_placeNotes;
// Raised by the parent for a PLM_PAINTBKGND message and zeroed in SetUp.
int g_placeBkgnd = 0;
// The parent destroys the control on the given notification's nth arrival.
struct PlaceDestroyOn {
  UINT code = 0;
  // Counts down and 0 means disarmed: with nth = 2 the first matching code leaves 1, the second
  // reaches 0 and destroys the sender.
  int nth = 0;
  HWND destroyed = nullptr;
} g_placeDestroy;

// Reads WM_NOTIFY as a placement record without checking the sender, so a parent of this class
// must hold no other kind of notifying control.
LRESULT CALLBACK PlaceParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY) {
    const auto* n = reinterpret_cast<const tQKPLACENOTIFY*>(l);
    g_placeNotes.push_back({n->hdr.code, n->index, n->before, n->after});
    // The order of the tests matters: a disarmed counter is not decremented below 0, and arrivals
    // of other codes do not use up the count.
    if (g_placeDestroy.nth && n->hdr.code == g_placeDestroy.code && --g_placeDestroy.nth == 0) {
      g_placeDestroy.destroyed = n->hdr.hwndFrom;
      // The note was copied to the log above, and n is not read after this call, because its
      // sender is gone by then.
      DestroyWindow(n->hdr.hwndFrom);
    }
    return 0;
  }
  if (m == PLM_PAINTBKGND) {
    // This message carries its record in wParam, where WM_NOTIFY uses lParam.
    const auto* b = reinterpret_cast<const tQKPLACEBKGND*>(w);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    FillRect(b->hdc, &b->rect, red);
    DeleteObject(red);
    ++g_placeBkgnd;
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

// ownerValue1 serves as a name tag that survives reordering and deletion. The default item carries
// -1, so marks from 0 up tell a test's items from those the control makes itself.
tQKPLACEITEM Marked(int mark, double x = 0.5, double y = 0.5) {
  tQKPLACEITEM item = qk::PlacementDefaultItem();
  item.ownerValue1 = mark;
  item.x = x;
  item.y = y;
  return item;
}

class Placement : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = GetModuleHandleW(nullptr);
    ASSERT_TRUE(QkControls_Initialize(inst_, 0, nullptr));
    WNDCLASSW wc = {};
    wc.lpfnWndProc = PlaceParentProc;
    wc.hInstance = inst_;
    wc.lpszClassName = u"QkPlaceParent";
    ASSERT_TRUE(RegisterClassW(&wc));
    parent_ = CreateWindowExW(0, u"QkPlaceParent", u"", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 500, 400, nullptr, nullptr,
                              inst_, nullptr);
    ASSERT_NE(parent_, nullptr);
    g_placeNotes.clear();
    g_placeBkgnd = 0;
  }
  // The parent goes first and takes its child controls with it: a window class cannot be
  // unregistered while one of its windows exists, and the library must outlive its controls.
  void TearDown() override {
    DestroyWindow(parent_);
    UnregisterClassW(u"QkPlaceParent", inst_);
    QkControls_Terminate(inst_, nullptr);
    if (tXPTHEME* xp = XPTheme_GetDefault()) XPTheme_Cleanup(xp);
    XPTheme_Default(0);
    QkUi_ResetState();
  }
  // A borderless child, so its client area is w by h. At the default 200 x 100 a pixel is 0.005 in
  // x and 0.01 in y, which the dragging numbers rely on.
  HWND Make(int w = 200, int h = 100) {
    HWND c = CreateWindowExW(0, u"QkKrn_Placement_Class", u"", WS_CHILD | WS_VISIBLE, 0, 0, w, h, parent_,
                             (HMENU)(INT_PTR)7, inst_, nullptr);
    EXPECT_NE(c, nullptr);
    g_placeNotes.clear();
    return c;
  }
  // The pointer sits at offset 0 of the window's 8 extra bytes. It is good only while the window
  // exists.
  static tQKPLACEMENT* State(HWND c) { return reinterpret_cast<tQKPLACEMENT*>(GetWindowLongPtrW(c, 0)); }
  // A failed read is recorded but does not stop the test; the caller then goes on with whatever
  // the zeroed item holds.
  static tQKPLACEITEM Get(HWND c, int i) {
    tQKPLACEITEM item = {};
    EXPECT_EQ(SendMessageW(c, PLM_GETITEM, i, (LPARAM)&item), 1);
    return item;
  }
  static std::vector<int> Marks(HWND c) {
    std::vector<int> out;
    const int n = (int)SendMessageW(c, PLM_GETCOUNT, 0, 0);
    for (int i = 0; i < n; ++i) out.push_back(Get(c, i).ownerValue1);
    return out;
  }
  // A maximum of 0 empties the list, and raising it to 1000 makes room again; the items are then
  // marked 0 to n - 1 in list order. The count test puts the minimum back to 0 before it refills.
  static void Fill(HWND c, int n) {
    SendMessageW(c, PLM_SETMAXCOUNT, 0, 0);
    SendMessageW(c, PLM_SETMAXCOUNT, 1000, 0);
    for (int i = 0; i < n; ++i) {
      tQKPLACEITEM item = Marked(i);
      SendMessageW(c, PLM_ADDITEM, 0, (LPARAM)&item);
    }
  }
  HINSTANCE inst_ = nullptr;
  HWND parent_ = nullptr;
};

TEST_F(Placement, NewControlHoldsTheDefaultItemAndItsRadiusFollowsTheWidth) {
  WNDCLASSW wc;
  ASSERT_TRUE(GetClassInfoW(inst_, u"QkKrn_Placement_Class", &wc));
  EXPECT_EQ(wc.style, 0x400Bu);
  EXPECT_EQ(wc.cbWndExtra, 8);
  EXPECT_EQ(wc.hbrBackground, (HBRUSH)(COLOR_WINDOW + 1));
  for (auto [w, r] : {std::pair{100, 5}, {200, 6}, {300, 8}, {60, 5}}) {
    HWND c = Make(w, 80);
    EXPECT_EQ(State(c)->radius, r) << w;
    DestroyWindow(c);
  }
  // The bevel colours checked below belong to the classic look, so it is switched on before this
  // control is made.
  QkUi_SetClassicTheme(TRUE);
  HWND c = Make();
  EXPECT_EQ(SendMessageW(c, PLM_GETCOUNT, 0, 0), 1);
  EXPECT_EQ(SendMessageW(c, PLM_GETSEL, 0, 0), 0);
  const tQKPLACEITEM d = Get(c, 0);
  EXPECT_EQ(d.x, 0.5);
  EXPECT_EQ(d.shape, 2);
  EXPECT_EQ(d.labelSide, 0);
  tQKPLACECURSORS cur = {};
  EXPECT_EQ(SendMessageW(c, PLM_GETCURSORS, (WPARAM)&cur, 0), 1);
  EXPECT_EQ(cur.drag, 55u);
  EXPECT_EQ(cur.hover, 54u);
  EXPECT_EQ(cur.normal, 32512u);
  // A raised box of RGB(127, 127, 0) at the field's centre (100, 50), bevelled light and dark.
  QkUi_PumpIdle();
  HBITMAP shot = QkUi_Snapshot(c);
  DWORD px[3];
  // Three pixels from x = 99 are read, so px[1] is the centre, x = 100. The mask drops the top
  // byte and leaves 0xRRGGBB.
  ASSERT_TRUE(QkUi_ReadPixels(shot, 99, 50, 3, 1, px));
  EXPECT_EQ(px[1] & 0xFFFFFF, 0x7F7F00u);
  // Radius 6 around (100, 50) puts the top left corner at (94, 44). 127 + 72 = 199 is 0xC7 and 0 +
  // 72 is 0x48.
  ASSERT_TRUE(QkUi_ReadPixels(shot, 94, 44, 1, 1, px));
  EXPECT_EQ(px[0] & 0xFFFFFF, 0xC7C748u);  // light bevel: each channel + 72
  // The last pixel inside the box, whose right and bottom edges are exclusive. 127 - 72 = 55 is
  // 0x37, and the zero channel stays at 0.
  ASSERT_TRUE(QkUi_ReadPixels(shot, 105, 55, 1, 1, px));
  EXPECT_EQ(px[0] & 0xFFFFFF, 0x373700u);  // dark bevel: each channel - 72
  DeleteObject(shot);
  // Private numbers outside the control's range answer 0.
  for (UINT m : {0x600u, 0x800u, 0x801u, 0x807u, 0x80Cu, 0x816u}) EXPECT_EQ(SendMessageW(c, m, 1, 1), 0) << m;
}

TEST_F(Placement, CountMessagesKeepTheLimitsAndTheSelection) {
  HWND c = Make();
  // An item outside the field is added as the default item.
  tQKPLACEITEM far = Marked(9, 1.2, 0.5);
  SendMessageW(c, PLM_ADDITEM, 0, (LPARAM)&far);
  EXPECT_EQ(Get(c, 1).ownerValue1, -1);
  EXPECT_EQ(Get(c, 1).x, 0.5);

  Fill(c, 5);
  // The answer is the item count, not the limit: 5000 is cut to 1000 and the five items stay.
  EXPECT_EQ(SendMessageW(c, PLM_SETMAXCOUNT, 5000, 0), 5);
  EXPECT_EQ(State(c)->maxCount, 1000);
  SendMessageW(c, PLM_SETSEL, 4, 0);
  // Items 2 to 4 are cut off, and the selection, which stood on 4, falls back to the last item
  // left.
  EXPECT_EQ(SendMessageW(c, PLM_SETMAXCOUNT, 2, 0), 2);
  EXPECT_EQ(Marks(c), (std::vector<int>{0, 1}));
  EXPECT_EQ(SendMessageW(c, PLM_GETSEL, 0, 0), 1);
  // A negative maximum counts as 0 and empties the list. The selection then reads 0 although there
  // is no item 0.
  EXPECT_EQ(SendMessageW(c, PLM_SETMAXCOUNT, (WPARAM)-3, 0), 0);
  EXPECT_EQ(SendMessageW(c, PLM_GETSEL, 0, 0), 0);

  Fill(c, 8);
  SendMessageW(c, PLM_SETMINCOUNT, 5, 0);
  // The minimum wins over the request: 3 is lifted to 5, and the items go from the end of the
  // list.
  EXPECT_EQ(SendMessageW(c, PLM_SETCOUNT, 3, 0), 5);
  EXPECT_EQ(Marks(c), (std::vector<int>{0, 1, 2, 3, 4}));
  SendMessageW(c, PLM_SETMINCOUNT, 0, 0);
  Fill(c, 10);
  SendMessageW(c, PLM_SETMAXCOUNT, 12, 0);
  // The maximum cuts 20 to 12. Ten items were there, so 10 and 11 are new default items, hence the
  // mark of -1.
  EXPECT_EQ(SendMessageW(c, PLM_SETCOUNT, 20, 0), 12);
  EXPECT_EQ(Get(c, 11).ownerValue1, -1);
  // A minimum above the maximum does not push the count past 12.
  EXPECT_EQ(SendMessageW(c, PLM_SETMINCOUNT, 2000, 0), 12);

  // Deleting the only item: allowed with minimum 0, refused with minimum 1.
  SendMessageW(c, PLM_SETMINCOUNT, 0, 0);
  // This must come between the two minimum changes: the minimum left from above would hold the
  // count up, and a minimum of 1 is what the first delete has to run into.
  SendMessageW(c, PLM_SETCOUNT, 1, 0);
  SendMessageW(c, PLM_SETMINCOUNT, 1, 0);
  SendMessageW(c, PLM_DELETEITEM, 0, 0);
  EXPECT_EQ(SendMessageW(c, PLM_GETCOUNT, 0, 0), 1);
  SendMessageW(c, PLM_SETMINCOUNT, 0, 0);
  SendMessageW(c, PLM_DELETEITEM, 0, 0);
  EXPECT_EQ(SendMessageW(c, PLM_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(SendMessageW(c, PLM_GETSEL, 0, 0), 0);
  tQKPLACEITEM out;
  EXPECT_EQ(SendMessageW(c, PLM_GETITEM, 0, (LPARAM)&out), 0);
  EXPECT_EQ(SendMessageW(c, PLM_GETITEM, 0, 0), 0);

  // SETITEM normalises a shape above 4 in the caller's record too, even for a bad index.
  SendMessageW(c, PLM_SETCOUNT, 1, 0);
  tQKPLACEITEM s = Marked(3);
  s.shape = 7;
  // Index 5 does not exist, so nothing is stored, yet the caller's shape has already gone from 7
  // to 0.
  EXPECT_EQ(SendMessageW(c, PLM_SETITEM, 5, (LPARAM)&s), 0);
  EXPECT_EQ(s.shape, 0);
  // Values below 0 are left alone, unlike those above 4.
  s.shape = -1;
  EXPECT_EQ(SendMessageW(c, PLM_SETITEM, 0, (LPARAM)&s), 1);
  EXPECT_EQ(Get(c, 0).shape, -1);
}

TEST_F(Placement, ArrangementsAndMarkerGeometry) {
  HWND c = Make();
  tQKPLACEMENT* p = State(c);
  Fill(c, 4);
  qk::Placement_ArrangeGrid(p);
  // The grid fills column by column: item 1 lies below item 0, not beside it. Four items give 2 x
  // 2 cells with centres at 1/4 and 3/4.
  const double q[][2] = {{0.25, 0.25}, {0.25, 0.75}, {0.75, 0.25}, {0.75, 0.75}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(Get(c, i).x, q[i][0]);
    EXPECT_DOUBLE_EQ(Get(c, i).y, q[i][1]);
  }
  Fill(c, 5);
  qk::Placement_ArrangeGrid(p);
  // Five items need a 3 x 3 grid with centres at 1/6, 3/6 and 5/6; the last four cells stay empty.
  const double f[][2] = {{1 / 6.0, 1 / 6.0}, {1 / 6.0, 0.5}, {1 / 6.0, 5 / 6.0}, {0.5, 1 / 6.0}, {0.5, 0.5}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(Get(c, i).x, f[i][0], 1e-12);
    EXPECT_NEAR(Get(c, i).y, f[i][1], 1e-12);
  }
  // Scatter: points placed within the budget keep more than 1/sqrt(n) apart; the first of one
  // point is kept.
  for (int n : {1, 4, 9}) {
    // Starts at -1 so that a point left unwritten fails the range check below.
    std::vector<double> xy(2 * n, -1);
    qk::Placement_Scatter(xy.data(), n, 1234);
    int close = 0;
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(xy[2 * i] >= 0 && xy[2 * i] < 1 && xy[2 * i + 1] >= 0 && xy[2 * i + 1] < 1);
      for (int j = 0; j < i; ++j)
        close += std::hypot(xy[2 * i] - xy[2 * j], xy[2 * i + 1] - xy[2 * j + 1]) <= 1 / std::sqrt(n);
    }
    // For nine points the budget may run out before the spacing of 1/3 is met, so close pairs are
    // accepted there.
    if (n <= 4) { EXPECT_EQ(close, 0) << n; }
  }
  // A second generator with the same seed foretells the first draw, which must become the x of the
  // single point.
  tQKRAND* r = QkRand_Create(1234);
  std::vector<double> one(2);
  qk::Placement_Scatter(one.data(), 1, 1234);
  EXPECT_EQ(one[0], QkRand_NextDouble(r));
  QkRand_Free(r);

  // Marker vertices for square boxes.
  POINT v[9];
  qk::PlacementMarkerVertices(0, 12, 12, v);
  // The outline is closed, with point 8 repeating point 0. Points 3 and 4 form the tip and
  // coincide when the size is even.
  const POINT left12[9] = {{0, 4}, {6, 4}, {6, 0}, {12, 6}, {12, 6}, {6, 12}, {6, 8}, {0, 8}, {0, 4}};
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(v[i].x == left12[i].x && v[i].y == left12[i].y) << i;
  qk::PlacementMarkerVertices(1, 12, 12, v);
  const POINT top12[9] = {{8, 0}, {8, 6}, {12, 6}, {6, 12}, {6, 12}, {0, 6}, {4, 6}, {4, 0}, {8, 0}};
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(v[i].x == top12[i].x && v[i].y == top12[i].y) << i;
  qk::PlacementMarkerVertices(1, 7, 7, v);
  // With an odd size the halves differ, 7 / 2 = 3 and 7 - 3 = 4, so the tip is two points, (4, 7)
  // and (3, 7), and the shape stays symmetric.
  const POINT top7[9] = {{5, 0}, {5, 3}, {7, 3}, {4, 7}, {3, 7}, {0, 3}, {2, 3}, {2, 0}, {5, 0}};
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(v[i].x == top7[i].x && v[i].y == top7[i].y) << i;
}

TEST_F(Placement, DraggingClampsRestoresOnEscapeAndGrabsEdgeMarkers) {
  HWND c = Make(200, 100);
  // Clamped: dragged past the right edge stops at 1.0.
  SendMessageW(c, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(102, 51));
  ASSERT_EQ(g_placeNotes.size(), 1u);
  EXPECT_EQ(g_placeNotes[0].code, (UINT)PLN_ITEMSELECTED);
  // Without the capture the control would miss the moves and the release outside its window.
  EXPECT_EQ(GetCapture(), c);
  SendMessageW(c, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(400, 51));
  EXPECT_EQ(Get(c, 0).x, 1.0);
  EXPECT_EQ(g_placeNotes.back().code, (UINT)PLN_ITEMMOVED);
  EXPECT_EQ(g_placeNotes.back().before.x, 0.5);
  // Escape restores and reports before == after; the release then sends nothing.
  SendMessageW(c, WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_EQ(Get(c, 0).x, 0.5);
  EXPECT_EQ(g_placeNotes.back().code, (UINT)PLN_ITEMMOVED);
  EXPECT_EQ(g_placeNotes.back().after.x, 0.5);
  const size_t notes = g_placeNotes.size();
  SendMessageW(c, WM_LBUTTONUP, 0, MAKELPARAM(400, 51));
  EXPECT_EQ(g_placeNotes.size(), notes);
  EXPECT_EQ(GetCapture(), nullptr);

  // Unclamped with an edge marker: dragged out past the left edge, the arrow at the edge grabs it
  // with offset 0.
  tQKPLACEITEM item = Get(c, 0);
  // Without clamping the position may leave 0..1: a release at pixel -40 of 200 gives -0.2.
  item.clamp = 0;
  item.edgeMarker = 1;
  SendMessageW(c, PLM_SETITEM, 0, (LPARAM)&item);
  SendMessageW(c, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(100, 50));
  SendMessageW(c, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(-40, 50));
  SendMessageW(c, WM_LBUTTONUP, 0, MAKELPARAM(-40, 50));
  EXPECT_DOUBLE_EQ(Get(c, 0).x, -0.2);
  tQKPLACEMENT* p = State(c);
  POINT pos;
  RECT rc, box;
  const tQKPLACEITEM out = Get(c, 0);
  qk::PlacementItemGeometry(p, out, &pos, &rc);
  ASSERT_EQ(qk::PlacementMarker(p, out, rc, &box), 0);
  EXPECT_EQ(box.left, 6);  // field.left + R
  EXPECT_EQ(box.right, 18);
  // The press is far from the item's real place, so a normal grab offset would be large. With 0
  // the item's centre jumps to the pointer on the next move: (50, 25) becomes 50 / 200 and 25 /
  // 100.
  SendMessageW(c, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(box.left + 1, (box.top + box.bottom) / 2));
  EXPECT_EQ(p->grabOffset.x, 0);
  EXPECT_EQ(p->grabOffset.y, 0);
  SendMessageW(c, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(50, 25));
  EXPECT_DOUBLE_EQ(Get(c, 0).x, 0.25);
  EXPECT_DOUBLE_EQ(Get(c, 0).y, 0.25);
  SendMessageW(c, WM_LBUTTONUP, 0, MAKELPARAM(50, 25));

  // A double-click on empty field adds an item there; with the right-click flag the right button
  // notifies instead of opening the menu.
  g_placeNotes.clear();
  // The existing item is at (50, 25), 25 pixels away and well outside its radius of 6, so this
  // point counts as empty field.
  SendMessageW(c, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(50, 50));
  ASSERT_EQ(g_placeNotes.size(), 1u);
  EXPECT_EQ(g_placeNotes[0].code, (UINT)PLN_ITEMADDED);
  EXPECT_EQ(g_placeNotes[0].index, 1);
  EXPECT_EQ(g_placeNotes[0].after.x, 0.25);
  EXPECT_EQ(g_placeNotes[0].after.y, 0.5);
  // Needed before the right click: a menu would run its own message loop and hold up the test, as
  // no script is set to answer it.
  SendMessageW(c, PLM_SETFLAGS, PLF_RCLICKNOTIFY, 0);
  SendMessageW(c, WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(10, 10));
  EXPECT_EQ(g_placeNotes.back().code, (UINT)PLN_RCLICK);
}

// A parent that destroys the control while it handles one of its notifications: the control's
// press, drag, release or key handling ends there and sends nothing more.
TEST_F(Placement, ParentMayDestroyTheControlFromANotification) {
  const struct {
    UINT code;
    int nth;
    UINT key;  // 0: press, drag and release the item; else this key during the drag
  } cases[] = {{PLN_ITEMSELECTED, 1, 0}, {PLN_ITEMMOVED, 1, 0},         {PLN_ITEMSELECTED, 2, 0},
               {PLN_ITEMMOVED, 2, VK_ESCAPE}, {PLN_ITEMMOVED, 2, VK_RIGHT}, {PLN_ITEMSELECTED, 2, VK_TAB}};
  for (const auto& c : cases) {
    HWND w = Make(200, 100);
    // Armed afresh after Make, so the countdown starts with the press. For a second PLN_ITEMMOVED
    // the drag uses up the first arrival and the key's report destroys the control.
    g_placeDestroy = PlaceDestroyOn{c.code, c.nth, nullptr};
    SendMessageW(w, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(102, 51));
    // Once the control is gone the remaining input is skipped, so no message goes to a dead
    // handle.
    if (IsWindow(w)) SendMessageW(w, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(150, 51));
    if (c.key == VK_TAB && IsWindow(w)) SendMessageW(w, WM_LBUTTONUP, 0, MAKELPARAM(150, 51));
    if (c.key && IsWindow(w)) SendMessageW(w, WM_KEYDOWN, c.key, 0);
    if (IsWindow(w)) SendMessageW(w, WM_LBUTTONUP, 0, MAKELPARAM(150, 51));
    EXPECT_FALSE(IsWindow(w)) << c.code << " " << c.key;
    EXPECT_EQ(g_placeDestroy.destroyed, w) << c.code << " " << c.key;
    // The fatal code being last in the log shows that nothing was sent after the destruction.
    EXPECT_EQ(g_placeNotes.back().code, c.code) << c.code << " " << c.key;
    EXPECT_EQ(GetCapture(), nullptr);
    if (IsWindow(w)) DestroyWindow(w);
  }
  // Disarms the global for the tests that follow, since SetUp leaves it as it is.
  g_placeDestroy = PlaceDestroyOn();
}

TEST_F(Placement, KeysMoveTheSelectionAndTabWalksTheItems) {
  HWND c = Make();
  // Simulated keys go to the window with the focus. The notes are cleared after the pump so that
  // taking the focus leaves no trace in them.
  SetFocus(c);
  QkUi_PumpIdle();
  g_placeNotes.clear();
  // The modifier goes down before the key and up after it, and the queue is pumped once at the
  // end, so the control handles the key between the two modifier messages.
  auto press = [](UINT vk, UINT modifier = 0) {
    if (modifier) QkUi_Key(modifier, TRUE);
    QkUi_Key(vk, TRUE);
    QkUi_Key(vk, FALSE);
    if (modifier) QkUi_Key(modifier, FALSE);
    QkUi_PumpIdle();
  };
  press(VK_LEFT);
  // An arrow moves by 0.01, and by 0.05 with Ctrl: 0.5, then 0.49, then 0.44.
  EXPECT_DOUBLE_EQ(Get(c, 0).x, 0.49);
  press(VK_LEFT, VK_CONTROL);
  EXPECT_DOUBLE_EQ(Get(c, 0).x, 0.44);
  tQKPLACEITEM item = Get(c, 0);
  // One step from here would be 1.005, so the next key shows the clamp to exactly 1.0.
  item.x = 0.995;
  item.y = 0.7;
  SendMessageW(c, PLM_SETITEM, 0, (LPARAM)&item);
  press(VK_RIGHT);
  EXPECT_EQ(Get(c, 0).x, 1.0);
  press(VK_PRIOR);
  EXPECT_EQ(Get(c, 0).y, 0.0);
  EXPECT_EQ(g_placeNotes.back().code, (UINT)PLN_ITEMMOVED);
  EXPECT_EQ(g_placeNotes.back().before.y, 0.7);

  // Tab: item 1 is shown only, so Tab goes 0 -> 2 -> 0; WM_GETDLGCODE lets Tab leave at the end.
  tQKPLACEITEM shown = Marked(1);
  shown.selectable = 0;
  SendMessageW(c, PLM_ADDITEM, 0, (LPARAM)&shown);
  tQKPLACEITEM third = Marked(2);
  SendMessageW(c, PLM_ADDITEM, 0, (LPARAM)&third);
  // Built by hand as the dialog manager would pass it. The query without a message, further down,
  // must ask for Tab as well.
  MSG tab = {};
  tab.hwnd = c;
  tab.message = WM_KEYDOWN;
  tab.wParam = VK_TAB;
  EXPECT_EQ(SendMessageW(c, WM_GETDLGCODE, VK_TAB, (LPARAM)&tab), DLGC_WANTTAB);
  EXPECT_EQ(SendMessageW(c, WM_GETDLGCODE, 0, 0), DLGC_WANTTAB);
  SendMessageW(c, WM_KEYDOWN, VK_TAB, 0);
  EXPECT_EQ(SendMessageW(c, PLM_GETSEL, 0, 0), 2);
  EXPECT_EQ(g_placeNotes.back().code, (UINT)PLN_ITEMSELECTED);
  // Item 2 is the last selectable one, so the control gives Tab up to the dialog. Sent to it
  // directly all the same, the key wraps to item 0.
  EXPECT_EQ(SendMessageW(c, WM_GETDLGCODE, VK_TAB, (LPARAM)&tab), 0);
  SendMessageW(c, WM_KEYDOWN, VK_TAB, 0);
  EXPECT_EQ(SendMessageW(c, PLM_GETSEL, 0, 0), 0);
}

TEST_F(Placement, ContextMenuResetsAndOwnerPaintsTheBackground) {
  HWND c = Make();
  Fill(c, 3);
  {
    ModalScript script;
    // Must be set up before the right click, whose SendMessageW does not return until the menu
    // closes. #32768 is the system's menu class; Down and Return choose the first entry.
    script.OnWindow(u"#32768", nullptr, [](HWND) {
      QkUi_Key(VK_DOWN, TRUE);
      QkUi_Key(VK_DOWN, FALSE);
      QkUi_Key(VK_RETURN, TRUE);
      QkUi_Key(VK_RETURN, FALSE);
      return true;
    });
    SendMessageW(c, WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(20, 20));
  }
  EXPECT_EQ(SendMessageW(c, PLM_GETCOUNT, 0, 0), 1);
  ASSERT_FALSE(g_placeNotes.empty());
  EXPECT_EQ(g_placeNotes.back().code, (UINT)PLN_RESET);
  EXPECT_EQ(g_placeNotes.back().index, 0);

  SendMessageW(c, PLM_SETFLAGS, PLF_OWNERBKGND, 0);
  DWORD flags = 0;
  SendMessageW(c, PLM_GETFLAGS, (WPARAM)&flags, 0);
  EXPECT_EQ(flags, (DWORD)PLF_OWNERBKGND);
  // Painted by a direct call, so the request is counted before the pump can add further paints.
  qk::Placement_Paint(c);
  EXPECT_EQ(g_placeBkgnd, 1);
  QkUi_PumpIdle();
  HBITMAP shot = QkUi_Snapshot(c);
  DWORD px;
  // (20, 20) is clear of the item at the centre, so it shows the parent's fill. The brush's
  // RGB(255, 0, 0) reads back as 0xFF0000.
  ASSERT_TRUE(QkUi_ReadPixels(shot, 20, 20, 1, 1, &px));
  EXPECT_EQ(px & 0xFFFFFF, 0xFF0000u);
  DeleteObject(shot);
}

}  // namespace

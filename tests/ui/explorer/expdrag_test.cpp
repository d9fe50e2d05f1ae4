// The explorer's splitters and drags: the bars' limits through real mouse input, the storage
// requests of drops (copy or move by Ctrl and option 0x200, right-button drops, reorder indices),
// refused drops into a source or on a storage error, the host's drag notifications and host drops.
#include "exprig.h"

namespace {

using exprig::Rig;
using exprig::Text;

// ---- splitters ------------------------------------------------------------------------------------
struct SplitCase {
  // Index into split: bar 0 moves along x, bar 1 along y.
  int bar;
  POINT from, to;
  const char* expect;  // "min", "max" or "follow"
};

// Each case puts both bars back in the same place, drags one of them with simulated mouse input
// and compares its leading edge with a limit or with the mouse position.
TEST(ExplorerSplitters, BarsFollowTheMouseWithinTheirLimits) {
  Rig r;
  ShowWindow(r.list, SW_HIDE);  // the bars lie over the control itself
  const INT frame = GetSystemMetrics(SM_CXFRAME);
  r.s->topMargin = 4;
  r.s->comboHeight = 26;
  r.s->bandHeight = 30;  // kept by the layout: margin + combo
  r.s->infoLineHeight = 18;
  const SplitCase cases[] = {
      {0, {101, 100}, {10, 100}, "min"},    {0, {101, 100}, {399, 100}, "max"},  {0, {101, 100}, {151, 90}, "follow"},
      {1, {300, 201}, {300, 0}, "min"},     {1, {300, 201}, {300, 299}, "max"}, {1, {300, 201}, {250, 151}, "follow"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE("bar " + std::to_string(c.bar) + " to " + std::to_string(c.to.x) + "," + std::to_string(c.to.y));
    r.s->split[0] = _expsplitter{{100, 30, 104, 300}, 120, EXPSPLIT_ALONGX | EXPSPLIT_SHOWN};
    r.s->split[1] = _expsplitter{{104, 200, 400, 204}, 210, EXPSPLIT_SHOWN};
    // Forgets the hovered bar of the case before, so the drag has to find its bar by itself.
    r.s->hotSplitter = -1;
    // The press lands one pixel inside the bar: bar 0 begins at 100 and is grabbed at 101, bar 1
    // at 200 and is grabbed at 201. That offset is kept while dragging, so a free move ends at the
    // mouse position minus 1.
    ASSERT_TRUE(QkUi_Drag(r.control, c.from.x, c.from.y, c.to.x, c.to.y));
    EXPECT_EQ(r.s->mouseMode, EXPMOUSE_NONE);
    // The capture has to be given up at the end of the drag, or later mouse input would still go
    // to the control.
    EXPECT_NE(GetCapture(), r.control);
    const _expsplitter& bar = r.s->split[c.bar];
    EXPECT_EQ(bar.saved, -1);
    const std::string e = c.expect;
    if (c.bar == 0) {
      // The left limit is a fixed 32, while the right one also leaves room for the window frame:
      // with a frame of 4 it is 400 - 4 - 32 = 364. A free move to 151 gives 150.
      LONG want = e == "min" ? 32 : e == "max" ? 400 - frame - 32 : c.to.x - 1;
      EXPECT_EQ(bar.rect.left, want);
      EXPECT_EQ(bar.rect.right - bar.rect.left, 4);
      // Moving one bar must leave the other where it was.
      EXPECT_EQ(r.s->split[1].rect.top, 200);
    } else {
      // The upper limit adds the 30 of the band, 24, the 18 of the info line and the frame; the
      // lower one takes 18, the frame and 24 from 300. With a frame of 4 the top stays between 76
      // and 254.
      LONG want = e == "min" ? 30 + 24 + 18 + frame : e == "max" ? 300 - 18 - frame - 24 : c.to.y - 1;
      EXPECT_EQ(bar.rect.top, want);
      EXPECT_EQ(bar.rect.bottom - bar.rect.top, 4);
      EXPECT_EQ(r.s->split[0].rect.left, 100);
    }
  }
  // A hidden bar does not take the mouse.
  r.s->split[0] = _expsplitter{{100, 30, 104, 300}, -1, EXPSPLIT_ALONGX};
  r.s->hotSplitter = -1;
  // The same mouse path as the first case, which moved the shown bar to its minimum; here the left
  // edge has to stay at 100.
  ASSERT_TRUE(QkUi_Drag(r.control, 101, 100, 10, 100));
  EXPECT_EQ(r.s->split[0].rect.left, 100);
}

// ---- drops of an internal drag ---------------------------------------------------------------------
struct DropRig : Rig {
  _exprow* file;
  _exprow* folder;
  DropRig() {
    // The rows stand for the content of C:\m: a file in row 0, the folder in row 1 and a second
    // file in row 2. The tests aim at them by these numbers.
    lstrcpynW(r().s->currentPath, u"C:\\m", EXPPATHLEN);
    file = AddRow(0, u"a.wav");
    folder = AddRow(EXPROW_CONTAINER, u"Sub");
    AddRow(0, u"b.wav");
  }
  Rig& r() { return *this; }
  // A drag in progress (mode 2) of the given rows, as the drag start leaves it.
  void Start(std::initializer_list<std::pair<_exprow*, Text>> items, DWORD flags) {
    for (const auto& it : items) Drag(&s->dragItems, it.first, it.second);
    s->mouseMode = EXPMOUSE_DRAG;
    s->dragFlags = flags | EXPDRAG_INTERNAL | EXPDRAG_INLIST | EXPDRAG_IMAGE;
  }
  // Releases the button at a client point of the list.
  void DropAt(int x, int y, UINT button) {
    POINT p{x, y};
    ClientToScreen(list, &p);
    QkUi_MouseMove(p.x, p.y);
    QkExpDrag_MouseProc(s, button, 0, 0);
    QkUi_PumpIdle();
  }
  // Four pixels below the upper edge of the row, so the point lies inside it and not on the
  // border.
  int RowY(int row) { return exprig::kListTop + row * exprig::kRowHeight + 4; }
};

struct DropCase {
  const char* name;
  // The cases below fill these by position, so a new flag has to be added to each of them in the
  // same order.
  bool ctrl, right, noCtrlCopy, moveFails, dragTheTarget, dragTheParent;
  std::vector<DWORD> requests;
};

// An accepted drop makes three requests: may it drop, what is the path of the target, then the
// operation. Each case states where that chain stops. A storage error or a row dropped on itself
// ends it after the first, a source path containing the target after the second, and a
// right-button drop leaves out the operation.
TEST(ExplorerDrag, DropsOnAFolderRow) {
  const DropCase cases[] = {
      {"move", false, false, false, false, false, false, {EXPS_CANDROPMOVE, EXPS_RESOLVEPATH, EXPS_DROPMOVE}},
      {"ctrl copies", true, false, false, false, false, false, {EXPS_CANDROPCOPY, EXPS_RESOLVEPATH, EXPS_DROPCOPY}},
      {"option 0x200 moves", true, false, true, false, false, false, {EXPS_CANDROPMOVE, EXPS_RESOLVEPATH, EXPS_DROPMOVE}},
      {"right drop leaves it to the host", true, true, false, false, false, false, {EXPS_CANDROPCOPY, EXPS_RESOLVEPATH}},
      {"right drop, move", false, true, false, false, false, false, {EXPS_CANDROPMOVE, EXPS_RESOLVEPATH}},
      {"storage cannot answer", false, false, false, true, false, false, {EXPS_CANDROPMOVE}},
      {"folder onto itself", false, false, false, false, true, false, {EXPS_CANDROPMOVE}},
      {"folder into its own subfolder", true, false, false, false, false, true, {EXPS_CANDROPCOPY, EXPS_RESOLVEPATH}},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    DropRig r;
    if (c.noCtrlCopy) r.s->flags |= EXPF_NOCTRLCOPY;
    // The pair is the result of the request and its answer. The failing case still answers 1, so
    // the refusal has to come from the result.
    r.storage.answers[EXPS_CANDROPMOVE] = {c.moveFails ? E_FAIL : S_OK, 1};
    r.storage.answers[EXPS_CANDROPCOPY] = {S_OK, 1};
    // Dragging the target is recognised before its path is resolved. The parent has no row here
    // and is given as C:\M\, so it can only be found by comparing paths, without regard to case or
    // the trailing backslash.
    if (c.dragTheTarget)
      r.Start({{r.folder, u"C:\\m\\Sub"}}, c.right ? EXPDRAG_RIGHT : 0);
    else if (c.dragTheParent)
      r.Start({{nullptr, u"C:\\M\\"}}, c.right ? EXPDRAG_RIGHT : 0);
    else
      r.Start({{r.file, u"C:\\m\\a.wav"}}, c.right ? EXPDRAG_RIGHT : 0);
    SetFocus(r.control);
    // Ctrl is pressed before the drop, because its state then decides between copy and move, and
    // let go afterwards so that it does not reach the next case.
    QkUi_Key(VK_CONTROL, c.ctrl);
    QkUi_PumpIdle();
    r.DropAt(40, r.RowY(1), c.right ? WM_RBUTTONUP : WM_LBUTTONUP);
    QkUi_Key(VK_CONTROL, FALSE);
    EXPECT_EQ(r.storage.Codes(), c.requests);
    // Find gives null in the cases that stop early, and the details are then skipped; the exact
    // request list above already covers those.
    if (const exprig::Request* op = r.storage.Find(c.ctrl && !c.noCtrlCopy ? EXPS_DROPCOPY : EXPS_DROPMOVE)) {
      EXPECT_EQ(op->second, u"C:\\m\\Sub");
      EXPECT_EQ(op->first, u"");
      EXPECT_EQ(op->fourth, reinterpret_cast<ULONG_PTR>(r.folder));
      EXPECT_EQ(op->index, 2);
    }
    EXPECT_EQ(r.s->mouseMode, EXPMOUSE_NONE);
    // The list is gone after a refused drop as well as after a successful one.
    EXPECT_EQ(r.s->dragItems, nullptr);
  }
}

TEST(ExplorerDrag, OtherButtonIsIgnoredAndTheHostGetsItsList) {
  DropRig r;
  r.Start({{r.file, u"C:\\m\\a.wav"}}, 0);
  r.Drag(&r.s->dragHostItems, r.file, u"C:\\m\\a.wav");
  tQKLIST* host = r.s->dragHostItems;
  // This drag was started without EXPDRAG_RIGHT, so releasing the right button must neither end it
  // nor reach the storage.
  r.DropAt(40, r.RowY(1), WM_RBUTTONUP);
  EXPECT_EQ(r.s->mouseMode, EXPMOUSE_DRAG);
  EXPECT_TRUE(r.storage.log.empty());
  // The host keeps its list by answering non-zero.
  r.host.answer = [](_expnotify* n) -> LRESULT { return n->hdr.code == EXPN_DROP; };
  r.DropAt(40, r.RowY(1), WM_LBUTTONUP);
  ASSERT_EQ(r.host.Codes(), std::vector<UINT>{EXPN_DROP});
  EXPECT_EQ(r.host.log[0].data, reinterpret_cast<ULONG_PTR>(host));
  EXPECT_EQ(r.host.log[0].storage, &r.storage);
  EXPECT_EQ(r.s->dragHostItems, nullptr);
  QkList_DeleteList(host, 0, host->itemCount, TRUE);
  QkList_Destroy(host);
}

TEST(ExplorerDrag, EmptySpaceAndRegionDragsDropNothing) {
  {
    DropRig r;
    r.Start({{r.file, u"C:\\m\\a.wav"}}, 0);
    r.DropAt(40, 150, WM_LBUTTONUP);  // no row there, and no copy
    EXPECT_TRUE(r.storage.log.empty());
  }
  {
    DropRig r;
    r.Start({{r.file, u"C:\\m\\a.wav"}}, EXPDRAG_REGION);
    // The point is over the folder row, a valid target for other drags, but a region drag does not
    // even ask the storage. Its flag is cleared all the same.
    r.DropAt(40, r.RowY(1), WM_LBUTTONUP);
    EXPECT_TRUE(r.storage.log.empty());
    EXPECT_EQ(r.s->dragFlags & EXPDRAG_REGION, 0u);
  }
}

// The index counts from the end of the three rows. Above the list the position from the top is 0
// and 3 is sent, in row 1 it is 1 and 2 is sent, and below the rows it is 3 and 0 is sent.
TEST(ExplorerDrag, ReorderDropSendsTheIndexFromTheEnd) {
  struct Case {
    int y;
    INT index;
  } cases[] = {{2, 3}, {exprig::kListTop + exprig::kRowHeight + 4, 2}, {150, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    DropRig r;
    r.s->reorderTop = exprig::kListTop;
    r.s->reorderBottom = exprig::kListTop + 3 * exprig::kRowHeight;
    r.Start({{r.file, u"C:\\m\\a.wav"}}, EXPDRAG_REORDER);
    // Kept because the request has to carry this very list. Just the pointer is compared after the
    // drop, never the content.
    tQKLIST* dragged = r.s->dragItems;
    r.DropAt(40, c.y, WM_LBUTTONUP);
    ASSERT_EQ(r.storage.Codes(), std::vector<DWORD>{EXPS_REORDERDROP});
    EXPECT_EQ(r.storage.log[0].index, c.index);
    EXPECT_EQ(r.storage.log[0].rows, dragged);
    EXPECT_EQ(QkExpDrag_ReorderIndex(r.s, c.y), 3 - c.index);
  }
}

// ---- tracking --------------------------------------------------------------------------------------
TEST(ExplorerDrag, LeavingAndComingBackTellsTheHostOnceEach) {
  DropRig r;
  r.Start({{r.file, u"C:\\m\\a.wav"}}, 0);
  r.Drag(&r.s->dragHostItems, r.file, u"C:\\m\\a.wav");
  // While the mouse is outside, the answer of the host is taken as the cursor to show.
  r.host.answer = [](_expnotify* n) -> LRESULT { return n->hdr.code == EXPN_DRAGOUTSIDE ? EXPCURSOR_COPY : 0; };
  // Negative coordinates are cut to 16 bits here, so -60 travels as 0xFFC4 and has to be
  // sign-extended by the receiver.
  auto move = [&](int x, int y) { QkExpDrag_MouseProc(r.s, WM_MOUSEMOVE, 0, MAKELPARAM(WORD(x), WORD(y))); };
  move(300, 250);
  move(-60, -60);
  EXPECT_EQ(r.s->dragCursorId, UINT(EXPCURSOR_COPY));
  move(-70, -60);
  move(300, 240);
  EXPECT_EQ(r.s->dragCursorId, UINT(EXPCURSOR_NO));  // over the control but no pane
  move(310, 240);
  EXPECT_EQ(r.host.Codes(), (std::vector<UINT>{EXPN_DRAGLEAVE, EXPN_DRAGOUTSIDE, EXPN_DRAGOUTSIDE, EXPN_DRAGENTER}));

  // Over the folder row the row is highlighted and the cursor says move; a file row refuses.
  r.storage.hook = [&](_EXPMSG* q) {
    if (q->code == EXPS_CANDROPMOVE) q->answer = reinterpret_cast<const _exprow*>(q->fourth) == r.folder;
  };
  move(40, r.RowY(1));
  EXPECT_EQ(r.s->dragCursorId, UINT(EXPCURSOR_MOVE));
  EXPECT_TRUE(r.List().rows[1].state & LVIS_DROPHILITED);
  move(40, r.RowY(0));
  EXPECT_EQ(r.s->dragCursorId, UINT(EXPCURSOR_NO));
  // Moving on to a refusing row must also take the highlight off the row before.
  EXPECT_FALSE(r.List().rows[1].state & LVIS_DROPHILITED);

  // A region drag shows the "no" cursor over the list.
  r.s->dragFlags |= EXPDRAG_REGION;
  move(40, r.RowY(1));
  EXPECT_EQ(r.s->dragCursorId, UINT(EXPCURSOR_NO));
  QkExpDrag_Cancel(r.s);
  EXPECT_EQ(r.host.Codes().back(), UINT(EXPN_DRAGCANCEL));
  EXPECT_EQ(r.host.log.back().storage, nullptr);
  EXPECT_EQ(r.s->mouseMode, EXPMOUSE_NONE);
}

// ---- the decision ------------------------------------------------------------------------------------
TEST(ExplorerDrag, CanDropAsksTheStorageAndRefusesOnError) {
  DropRig r;
  tQKLIST* dragged = nullptr;
  r.Drag(&dragged, r.file, u"C:\\m\\a.wav");
  EXPECT_FALSE(QkExpDrag_CanDrop(r.s, nullptr, dragged));
  r.storage.answers[EXPS_CANDROPMOVE] = {S_OK, 0};
  EXPECT_FALSE(QkExpDrag_CanDrop(r.s, r.folder, dragged));
  // The low 32 bits of this answer are 0, so it means no although the whole value is not zero.
  r.storage.answers[EXPS_CANDROPMOVE] = {S_OK, 0xFFFFFFFF00000000ull};  // only the low half counts
  EXPECT_FALSE(QkExpDrag_CanDrop(r.s, r.folder, dragged));
  // An error refuses the drop even when the answer says 1.
  r.storage.answers[EXPS_CANDROPMOVE] = {E_NOTIMPL, 1};
  EXPECT_FALSE(QkExpDrag_CanDrop(r.s, r.folder, dragged));
  r.storage.answers[EXPS_CANDROPMOVE] = {S_OK, 1};
  EXPECT_TRUE(QkExpDrag_CanDrop(r.s, r.folder, dragged));
  EXPECT_TRUE(r.s->dragFlags & EXPDRAG_ACCEPT);

  // With option 0x400 the storage sets the bits itself.
  r.s->flags |= EXPF_DROPFEEDBACK;
  r.storage.log.clear();
  // In this mode third points to the drop state, and the bits written there are the decision.
  r.storage.hook = [](_EXPMSG* q) {
    if (q->code == EXPS_DROPFEEDBACK) reinterpret_cast<_expdropstate*>(q->third)->dragFlags |= EXPDRAG_ACCEPT | EXPDRAG_COPY;
  };
  EXPECT_TRUE(QkExpDrag_CanDrop(r.s, r.folder, dragged));
  // The feedback request replaces the plain question; EXPS_CANDROPMOVE is not sent as well.
  EXPECT_EQ(r.storage.Codes(), std::vector<DWORD>{EXPS_DROPFEEDBACK});
  EXPECT_EQ(r.s->dragFlags & (EXPDRAG_ACCEPT | EXPDRAG_COPY), EXPDRAG_ACCEPT | EXPDRAG_COPY);
  r.storage.answers[EXPS_DROPFEEDBACK] = {E_FAIL, 0};
  EXPECT_FALSE(QkExpDrag_CanDrop(r.s, r.folder, dragged));
  QkList_DeleteList(dragged, 0, dragged->itemCount, TRUE);
  QkList_Destroy(dragged);
}

// A target equal to the source counts as inside, case and trailing backslashes do not matter, and
// the match must end at a path separator: C:\ab begins with C:\a but is not in it. A parent is not
// inside its child.
TEST(ExplorerDrag, TargetInsideASource) {
  struct Case {
    const char16_t* target;
    const char16_t* source;
    bool inside;
  } cases[] = {
      {u"C:\\a", u"C:\\a", true},       {u"C:\\a\\b", u"C:\\a", true},  {u"c:\\A\\b\\", u"C:\\a\\", true},
      {u"C:\\ab", u"C:\\a", false},     {u"C:\\", u"C:\\a", false},     {u"D:\\a\\b", u"C:\\a", false},
      {u"\\\\srv\\s\\x", u"\\\\srv\\s", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    tQKLIST* dragged = nullptr;
    Rig r;
    // An unrelated first item makes sure that the search goes on to the later ones.
    r.Drag(&dragged, nullptr, u"C:\\other.wav");
    r.Drag(&dragged, nullptr, c.source);
    EXPECT_EQ(QkExpDrag_TargetInsideSource(c.target, dragged) != FALSE, c.inside);
    QkList_DeleteList(dragged, 0, dragged->itemCount, TRUE);
    QkList_Destroy(dragged);
  }
}

// ---- host drags ----------------------------------------------------------------------------------------
TEST(ExplorerDrag, HostDragOverAndDrop) {
  DropRig r;
  tQKLIST* hostList = nullptr;
  // Items from the host have no row in this list, only a path.
  r.Drag(&hostList, nullptr, u"D:\\x.wav");
  r.storage.answers[EXPS_CANDROPMOVE] = {S_OK, 1};
  r.storage.answers[EXPS_CANDROPCOPY] = {S_OK, 1};
  POINT overFolder{40, r.RowY(1)}, overFile{40, r.RowY(0)}, elsewhere{300, 250};
  EXPECT_EQ(QkExpDrag_HostDragOver(r.s, hostList, overFolder), EXPCURSOR_MOVE);
  EXPECT_TRUE(r.List().rows[1].state & LVIS_DROPHILITED);
  // Over a file row the target is the current folder, which this rig has no tree item for.
  EXPECT_EQ(QkExpDrag_HostDragOver(r.s, hostList, overFile), EXPCURSOR_NO);
  EXPECT_FALSE(r.List().rows[1].state & LVIS_DROPHILITED);
  EXPECT_EQ(QkExpDrag_HostDragOver(r.s, hostList, elsewhere), EXPCURSOR_NO);
  EXPECT_EQ(QkExpDrag_HostDragLeave(r.s), 0);

  r.storage.log.clear();
  // TRUE asks for a copy, yet the requests are still the move ones; the wish travels as 1 in
  // third.
  EXPECT_EQ(QkExpDrag_HostDrop(r.s, hostList, overFolder, TRUE), 0);
  ASSERT_EQ(r.storage.Codes(), (std::vector<DWORD>{EXPS_CANDROPMOVE, EXPS_RESOLVEPATH, EXPS_DROPMOVE}));
  EXPECT_EQ(r.storage.log[2].third, 1u);  // EXPM_DROPCOPY
  EXPECT_EQ(r.storage.log[2].rows, hostList);
  EXPECT_EQ(r.storage.log[2].second, u"C:\\m\\Sub");

  // With window style 0x40 the host names the operation; an answer that names none drops nothing.
  SetWindowLongW(r.control, GWL_STYLE, GetWindowLongW(r.control, GWL_STYLE) | 0x40);
  // The second value is the code the notification already has, so writing it back names no
  // operation.
  for (UINT answer : {UINT(EXPS_DROPCOPY), UINT(EXPN_DROPEFFECT)}) {
    r.storage.log.clear();
    r.host.log.clear();
    r.host.answer = [answer](_expnotify* n) -> LRESULT {
      // The host answers by overwriting the code in the header; the return value stays 0 in both
      // rounds.
      if (n->hdr.code == EXPN_DROPEFFECT) n->hdr.code = answer;
      return 0;
    };
    QkExpDrag_HostDrop(r.s, hostList, overFolder, FALSE);
    EXPECT_EQ(r.host.Codes(), std::vector<UINT>{EXPN_DROPEFFECT});
    if (answer == EXPS_DROPCOPY) {
      ASSERT_EQ(r.storage.Codes().back(), DWORD(EXPS_DROPCOPY));
      EXPECT_EQ(r.storage.log.back().third, 0u);
    } else {
      // The storage was still asked whether a drop is possible, but no path is resolved and
      // nothing is carried out.
      EXPECT_EQ(r.storage.Codes(), (std::vector<DWORD>{EXPS_CANDROPMOVE}));
    }
  }
  // The list stays with the caller through all the drops above, so it is freed once, here.
  QkList_DeleteList(hostList, 0, hostList->itemCount, TRUE);
  QkList_Destroy(hostList);
}

}  // namespace

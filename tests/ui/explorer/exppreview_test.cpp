// The explorer's preview: the queue's states step by step with the notifications the host gets,
// the Play button and the rows' playing image; the single preview's delay on the virtual clock.
#include "exprig.h"

#include "ui/explorer/qkexplorerex.h"

namespace {

using exprig::Rig;
using exprig::Text;

std::map<HWND, int>& PlayButtons() {
  static std::map<HWND, int> checked;
  return checked;
}
LRESULT CALLBACK PreviewToolbarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == TB_CHECKBUTTON && wp == EXPCMD_PREVIEW) PlayButtons()[hwnd] = LOWORD(lp) ? 1 : 0;
  return DefWindowProcW(hwnd, msg, wp, lp);
}

struct PreviewRig : Rig {
  HWND toolbar;
  PreviewRig() : Rig(EXPWS_PREVIEWQUEUE) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = PreviewToolbarProc;
    wc.lpszClassName = u"QkTestExpToolbar";
    RegisterClassW(&wc);
    toolbar = CreateWindowExW(0, u"QkTestExpToolbar", u"", WS_CHILD, 0, 250, 400, 20, control, nullptr, nullptr, nullptr);
    s->panes[EXPPANE_TOOLBAR] = toolbar;
    PlayButtons()[toolbar] = -1;
  }
  int PlayChecked() { return PlayButtons()[toolbar]; }
  INT CurrentIndex() {
    for (INT i = 0; i < s->previewQueue->itemCount; ++i)
      if (Entry(i) == s->preview->current) return i;
    return s->preview->current ? -2 : -1;
  }
  std::string Played() {
    std::string out;
    for (INT i = 0; i < s->previewQueue->itemCount; ++i) out += Entry(i)->played ? '1' : '0';
    return out;
  }
};

enum class Op { StartQueue, Next, PlayQueue, StopQueue };

struct Step {
  Op op;
  std::vector<UINT> notices;  // what the host hears during the step
  INT current;                // queue index of the current entry, -1 none
  DWORD paused;
  std::string played;         // played flags of the entries
  int playChecked;            // the Play button after the step
};

void RunSteps(PreviewRig& r, const std::vector<Step>& steps) {
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& step = steps[k];
    r.host.log.clear();
    switch (step.op) {
      case Op::StartQueue: QkExpPreview_StartQueue(r.s, FALSE, TRUE); break;
      case Op::Next: QkExpPreview_Next(r.s); break;
      case Op::PlayQueue: QkExpPreview_PlayQueue(r.s, TRUE); break;
      case Op::StopQueue: QkExpPreview_StopQueue(r.s, TRUE); break;
    }
    SCOPED_TRACE("step " + std::to_string(k));
    EXPECT_EQ(r.host.Codes(), step.notices);
    EXPECT_EQ(r.CurrentIndex(), step.current);
    EXPECT_EQ(r.s->preview->paused, step.paused);
    EXPECT_EQ(r.Played(), step.played);
    EXPECT_EQ(r.PlayChecked(), step.playChecked);
  }
}

TEST(ExplorerPreview, QueueWithoutRepeatPlaysEachEntryOnceThenPauses) {
  PreviewRig r;
  for (int i = 0; i < 3; ++i) r.AddRow(0, u"f" + Text(1, char16_t(u'0' + i)) + u".wav");
  r.AddEntry(u"C:\\m\\f0.wav", 0);
  r.AddEntry(u"C:\\m\\f1.wav", 1);
  r.AddEntry(u"C:\\m\\f2.wav", 2);
  RunSteps(r, {
                  // The first step sees a new queue size: the host is told to stop first.
                  {Op::StartQueue, {EXPN_STOP, EXPN_PLAYNEXT}, 0, 0, "000", 1},
                  {Op::Next, {EXPN_PLAYNEXT}, 1, 0, "100", 1},
                  {Op::Next, {EXPN_PLAYNEXT}, 2, 0, "110", 1},
                  // The end of the pass: every entry playable again, the queue waits on the first.
                  {Op::Next, {}, 0, 1, "000", 0},
                  {Op::PlayQueue, {}, 0, 1, "000", 0},
              });
  EXPECT_EQ(Text(r.s->previewPath), u"C:\\m\\f0.wav");
  // Each chosen row showed the playing image (first own image + 13) and got its image back.
  EXPECT_EQ(r.List().log, (std::vector<std::string>{"image 0 53", "image 0 3", "image 1 53", "image 1 3", "image 2 53",
                                                     "image 2 3"}));
}

TEST(ExplorerPreview, QueueWithRepeatStartsOverAtTheFirstEntry) {
  PreviewRig r;
  r.AddEntry(u"C:\\m\\a.wav", 0);
  r.AddEntry(u"C:\\m\\b.wav", 1);
  r.s->preview->repeat = 1;
  RunSteps(r, {
                  {Op::StartQueue, {EXPN_STOP, EXPN_PLAYNEXT}, 0, 0, "00", 1},
                  {Op::Next, {EXPN_PLAYNEXT}, 1, 0, "10", 1},
                  {Op::Next, {EXPN_PLAYNEXT}, 0, 0, "00", 1},
                  // A queue stop tells the host, restores the row and pauses.
                  {Op::StopQueue, {EXPN_STOP}, 0, 1, "00", 0},
              });
  EXPECT_EQ(r.s->previewPath[0], 0);
}

TEST(ExplorerPreview, SingleEntryAfterItsTurnChoosesNothing) {
  PreviewRig r;
  r.AddEntry(u"C:\\m\\only.wav", 0);
  RunSteps(r, {
                  {Op::StartQueue, {EXPN_STOP, EXPN_PLAYNEXT}, 0, 0, "0", 1},
                  // Nothing left to choose: the host still hears the step, nothing is marked.
                  {Op::Next, {EXPN_PLAYNEXT}, -1, 0, "1", 0},
                  {Op::PlayQueue, {EXPN_PLAYNEXT}, -1, 0, "1", 0},
              });
}

TEST(ExplorerPreview, QueueSizeChangeStopsFirstAndForeignNextIsIgnored) {
  PreviewRig r;
  r.AddEntry(u"C:\\m\\a.wav", 0);
  r.AddEntry(u"C:\\m\\b.wav", 1);
  QkExpPreview_StartQueue(r.s, FALSE, TRUE);
  r.AddEntry(u"C:\\m\\c.wav", 2);
  r.host.log.clear();
  QkExpPreview_PlayQueue(r.s, TRUE);
  EXPECT_EQ(r.host.Codes(), (std::vector<UINT>{EXPN_STOP, EXPN_PLAYNEXT}));
  EXPECT_EQ(r.CurrentIndex(), 0);

  // A next entry that is no entry of the queue counts as none.
  _exppreviewitem stranger{};
  stranger.rowIndex = 1;
  r.s->preview->next = &stranger;
  QkExpPreview_Next(r.s);
  EXPECT_EQ(r.CurrentIndex(), 1);
  EXPECT_EQ(r.s->preview->next, nullptr);
  // The host's next entry of the queue is taken.
  r.s->preview->next = r.Entry(0);
  QkExpPreview_Next(r.s);
  EXPECT_EQ(r.CurrentIndex(), 0);
}

TEST(ExplorerPreview, PlayAndStopOfTheSinglePreview) {
  PreviewRig r;
  r.AddRow(0, u"a.wav");
  _exppreviewitem* e = r.AddEntry(u"C:\\m\\a.wav", 0);
  r.s->preview->current = e;
  QkExpPreview_Play(r.s);
  EXPECT_EQ(r.host.Codes(), std::vector<UINT>{EXPN_PLAY});
  EXPECT_EQ(r.host.log[0].data, reinterpret_cast<ULONG_PTR>(r.s->preview));
  EXPECT_EQ(e->played, 1u);
  EXPECT_EQ(r.PlayChecked(), 1);
  EXPECT_EQ(r.List().rows[0].image, 53);

  // The host's answer to the stop says whether it was playing.
  r.host.answer = [](_expnotify* n) -> LRESULT { return n->hdr.code == EXPN_STOP ? 1 : 0; };
  EXPECT_EQ(QkExpPreview_Stop(r.s), 1);
  EXPECT_EQ(e->played, 0u);
  EXPECT_EQ(r.List().rows[0].image, 3);
  EXPECT_EQ(r.PlayChecked(), 0);
  r.host.answer = nullptr;
  EXPECT_EQ(QkExpPreview_Stop(r.s), 0);
}

TEST(ExplorerPreview, DelaysRunOnTheTimerAndAnEmptyPathDoesNothing) {
  ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  PreviewRig r;
  QkExpPreview_Start(r.s, TRUE);
  QkExpPreview_Start(r.s, FALSE);
  EXPECT_EQ(r.s->previewTimer, 0u);
  EXPECT_TRUE(r.host.log.empty());

  lstrcpynW(r.s->previewPath, u"C:\\m\\a.wav", EXPPATHLEN);
  QkExpPreview_Start(r.s, TRUE);
  EXPECT_NE(r.s->previewTimer, 0u);
  QkUi_Advance(299);
  EXPECT_TRUE(exprig::Timers().empty());
  QkUi_Advance(1);
  EXPECT_EQ(exprig::Timers(), std::vector<UINT_PTR>{EXPTIMER_PREVIEW});
  EXPECT_TRUE(r.host.log.empty());  // the play itself is the file list's, when its timer comes

  // The queue's delay is the second one; a queue stop without notification says the timer ran.
  r.AddEntry(u"C:\\m\\a.wav", 0);
  QkExpPreview_StartQueue(r.s, TRUE, TRUE);
  EXPECT_EQ(r.s->preview->paused, 0u);
  QkUi_Advance(400);
  EXPECT_EQ(QkExpPreview_StopQueue(r.s, FALSE), 1);
  EXPECT_EQ(QkExpPreview_StopQueue(r.s, FALSE), 0);
  EXPECT_TRUE(r.host.log.empty());
  QkUi_Advance(1000);
  EXPECT_EQ(exprig::Timers().size(), 1u);
  QkPlat_SetClockMode("real");
}

TEST(ExplorerPreview, RenamingAQueuedFileChangesItsEntries) {
  PreviewRig r;
  r.AddEntry(u"C:\\m\\Take.wav", 0);
  r.AddEntry(u"C:\\m\\other.wav", 1);
  r.AddEntry(u"c:\\M\\take.WAV", 2);
  EXPECT_TRUE(QkExpPreview_RenamePath(r.s, u"C:\\m\\take.wav", u"C:\\m\\song.wav"));
  EXPECT_EQ(Text(r.Entry(0)->path), u"C:\\m\\song.wav");
  EXPECT_EQ(Text(r.Entry(1)->path), u"C:\\m\\other.wav");
  EXPECT_EQ(Text(r.Entry(2)->path), u"C:\\m\\song.wav");
  EXPECT_FALSE(QkExpPreview_RenamePath(r.s, u"C:\\m\\none.wav", u"C:\\m\\x.wav"));
}

TEST(ExplorerPreview, StorageRequestsReachOnlyExplorerWindows) {
  PreviewRig r;
  _EXPMSG q{};
  q.code = EXPS_PREVIEWNEXT;
  q.hwnd = r.control;  // not a window of the explorer's class
  HRESULT hr = E_FAIL;
  EXPECT_FALSE(QkExpPreview_StorageRequest(&q, &hr));
  q.code = EXPS_LISTCHILDREN;
  EXPECT_FALSE(QkExpPreview_StorageRequest(&q, &hr));
  EXPECT_TRUE(r.host.log.empty());
}

TEST(ExplorerPreview, HostDrivesTheQueueThroughTheStorage) {
  PreviewRig r;
  r.AddEntry(u"C:\\m\\a.wav", 0);
  r.AddEntry(u"C:\\m\\b.wav", 1);
  // A window of the explorer's class standing for the control, carrying the rig's state.
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"QkTestExpStandIn";
  RegisterClassW(&wc);
  HWND standIn = CreateWindowExW(0, u"QkTestExpStandIn", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  SetClassLongPtrW(standIn, GCLP_WNDPROC, reinterpret_cast<LONG_PTR>(QkExplorerEx_WndProc));
  SetWindowLongPtrW(standIn, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(r.s));
  IExpStorage* storage = GetCExpStorageFS(nullptr, 0, nullptr);
  ASSERT_NE(storage, nullptr);
  storage->AddRef();
  auto send = [&](DWORD code, INT index) {
    r.host.log.clear();
    _EXPMSG q{};
    q.code = code;
    q.index = index;
    q.hwnd = standIn;
    return storage->Message(&q);
  };
  EXPECT_EQ(send(EXPS_SETREGIONPREVIEW, 1), S_OK);
  EXPECT_TRUE(r.s->flags & EXPF_QUEUE);
  EXPECT_EQ(send(EXPS_PREVIEWRESUME, 0), S_OK);
  EXPECT_EQ(r.host.Codes(), (std::vector<UINT>{EXPN_STOP, EXPN_PLAYNEXT}));
  EXPECT_EQ(r.CurrentIndex(), 0);
  send(EXPS_PREVIEWNEXT, 0);
  EXPECT_EQ(r.host.Codes(), std::vector<UINT>{EXPN_PLAYNEXT});
  EXPECT_EQ(r.CurrentIndex(), 1);
  send(EXPS_PREVIEWSTOPQUEUE, 0);  // without notifying the host
  EXPECT_TRUE(r.host.log.empty());
  EXPECT_EQ(r.s->preview->paused, 1u);
  send(EXPS_PREVIEWSTOPQUEUE, 1);
  EXPECT_EQ(r.host.Codes(), std::vector<UINT>{EXPN_STOP});
  send(EXPS_PREVIEWSTOP, 0);
  EXPECT_EQ(r.host.Codes(), std::vector<UINT>{EXPN_STOP});
  EXPECT_EQ(send(EXPS_SETREGIONPREVIEW, 0), S_OK);
  EXPECT_FALSE(r.s->flags & EXPF_QUEUE);
  storage->Release();
  DestroyWindow(standIn);
}

}  // namespace

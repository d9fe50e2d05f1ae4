// The kernel's message box on the window system: layout (wrapping, check box, link, details
// pane), its buttons and keys, the standard box and its centring hook, owners and hooks. The box
// is the foundation's; it is tested here, with the library's static control (the link) and the
// UI font of the toolkit, as the library puts them together.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/qklang.h"
#include "base/qkmsgbox.h"
#include "base/qkstrings.h"
#include "test_text.h"
#include "platform/ui/modal_script.h"
#include "qkkernel_strings.h"
#include "ui/controls/qkcontrols.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

std::u16string BoxText(HWND h) {
  WCHAR buf[512];
  GetWindowTextW(h, buf, 512);
  return buf;
}

RECT ClientRectOf(HWND dlg, int id) {
  RECT rc = {};
  GetWindowRect(GetDlgItem(dlg, id), &rc);
  MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&rc), 2);
  return rc;
}

// What a WH_CALLWNDPROC hook of the test saw.
struct HookLog {
  std::vector<std::u16string> created;  // "#32770" windows: their titles at WM_CREATE
  std::vector<UINT> notifyCodes;        // WM_NOTIFY codes from control 310
};
HookLog g_log;
HHOOK g_hook = nullptr;

LRESULT CALLBACK LogHook(int code, WPARAM wp, LPARAM lp) {
  const auto* c = reinterpret_cast<const CWPSTRUCT*>(lp);
  if (code >= 0 && c) {
    WCHAR cls[32] = {};
    GetClassNameW(c->hwnd, cls, 32);
    if (c->message == WM_CREATE && std::u16string(cls) == u"#32770") g_log.created.push_back(BoxText(c->hwnd));
    if (c->message == WM_NOTIFY && c->wParam == 310)
      g_log.notifyCodes.push_back(reinterpret_cast<const UINT*>(c->lParam)[4]);  // the code after two pointers
  }
  return CallNextHookEx(g_hook, code, wp, lp);
}

struct KernelBox : ::testing::Test {
  void SetUp() override {
    QkUi_ResetState();
    qk::RegisterUiToolkit();  // the box's font, as the library's entry sets it up
    QkControls_Initialize(GetModuleHandleW(nullptr), 1, nullptr);  // the link's class
    QkMsgBoxSetAppData(nullptr, nullptr, u"Test Host");
    g_log = {};
    g_hook = SetWindowsHookExW(WH_CALLWNDPROC, LogHook, nullptr, GetCurrentThreadId());
    ASSERT_NE(g_hook, nullptr);
  }
  void TearDown() override {
    UnhookWindowsHookEx(g_hook);
    QkMsgBoxSetAppData(nullptr, nullptr, nullptr);
    QkUi_PumpIdle();
    QkControls_Terminate(GetModuleHandleW(nullptr), nullptr);
    QkUi_ResetState();
  }
  // Runs `show` with a script that hands the box to `act` once it is up.
  static int WithBox(const std::function<int()>& show, std::function<bool(HWND)> act) {
    ModalScript script;
    script.OnWindow(u"#32770", nullptr, std::move(act));
    return show();
  }
};

// Keys and buttons of the button sets: which one is the default, which end the box and how.
TEST_F(KernelBox, ButtonSetsDefaultsAndCancel) {
  struct Case {
    UINT flags;
    std::vector<int> ids;  // the buttons in order
    int defId;
    UINT key;              // pressed first (0: none)
    bool keyEnds;          // the key ends the box ...
    int answer;            // ... with this, else a click on `click` does
    int click;
  } cases[] = {
      {4 | 0x100, {6, 7}, 7, VK_ESCAPE, false, 7, 7},     // Close disabled: Esc does nothing
      {2, {3, 4, 5}, 3, VK_ESCAPE, false, 5, 5},
      {0, {1}, 1, VK_ESCAPE, true, 1, 0},                 // one-button OK set: Esc gives 1
      {7 | 0x300, {1}, 1, 0, false, 1, 1},                // unknown set, index held to the last button
      {1, {1, 2}, 1, VK_ESCAPE, true, 2, 0},
      {13 | 0x300, {6, 100, 7, 102, 2}, 102, VK_RETURN, true, 102, 0},
      {11, {6, 7, 101}, 6, 0, false, 101, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    std::vector<int> seenIds;
    int defId = 0;
    bool stillUp = false;
    ModalScript script;
    HWND box = nullptr;
    script.OnWindow(u"#32770", nullptr, [&](HWND dlg) {
      box = dlg;
      for (HWND ch = GetWindow(dlg, GW_CHILD); ch; ch = GetWindow(ch, GW_HWNDNEXT)) {
        const int id = GetDlgCtrlID(ch);
        if (IsWindowVisible(ch) && id < 1000) seenIds.push_back(id);
      }
      defId = LOWORD(SendMessageW(dlg, DM_GETDEFID, 0, 0));
      EXPECT_EQ(BoxText(dlg), u"Test Host");
      if (c.key) {  // handled by the box's own loop
        QkUi_Key(c.key, TRUE);
        QkUi_Key(c.key, FALSE);
      }
      return true;
    });
    if (!c.keyEnds) {
      script.Do([&] {
        stillUp = IsWindow(box) && IsWindowVisible(box);
        return QkUi_ClickItem(box, c.click) != FALSE;
      });
    }
    EXPECT_EQ(QkMsgBox_CustomNoF(nullptr, c.flags, nullptr, u"Go on?"), c.answer);
    EXPECT_EQ(seenIds, c.ids);
    EXPECT_EQ(defId, c.defId);
    if (!c.keyEnds) {
      EXPECT_TRUE(stillUp);
    }
  }
}

TEST_F(KernelBox, LongLineWrapsToTheMonitorAndTheBoxStaysOnIt) {
  // Words of 10 letters up to about 3000 pixels on the 1920-pixel monitor.
  std::u16string line;
  HFONT font = nullptr;
  int rowHeight = 0, textW = 0, textH = 0, clientW = 0;
  RECT wr = {};
  const int answer = WithBox(
      [&] {
        // Measured with the box's own font inside the run; the text is made before.
        for (int i = 0; i < 50; ++i) line += u"wrapwords ";
        return QkMsgBox_CustomNoF(nullptr, 0, nullptr, line.c_str());
      },
      [&](HWND dlg) {
        font = reinterpret_cast<HFONT>(SendMessageW(dlg, WM_GETFONT, 0, 0));
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, font);
        TEXTMETRICW tm;
        GetTextMetricsW(dc, &tm);
        SIZE s;
        GetTextExtentPoint32W(dc, line.c_str(), int(line.size()), &s);
        SelectObject(dc, old);
        DeleteDC(dc);
        rowHeight = tm.tmHeight;
        EXPECT_GT(s.cx + tm.tmAveCharWidth, 1920);
        EXPECT_LE(s.cx + tm.tmAveCharWidth, 2 * 1920);
        const RECT t = ClientRectOf(dlg, 1003);
        textW = t.right - t.left;
        textH = t.bottom - t.top;
        RECT c;
        GetClientRect(dlg, &c);
        clientW = c.right;
        GetWindowRect(dlg, &wr);
        return QkUi_ClickItem(dlg, IDOK) != FALSE;
      });
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(textW, 1920);             // as wide as the monitor (no icon)
  EXPECT_EQ(textH, 3 * rowHeight);    // two rows, and one more as there is no link
  EXPECT_GE(clientW, 1920);
  EXPECT_EQ(wr.left, 0);              // pushed onto the work area from the left

  // Over an owner on a narrower second monitor the text wraps to that monitor.
  const RECT monitors[2] = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
  ASSERT_TRUE(QkUi_SetMonitors(2, monitors, nullptr));
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"QkMsgBoxOwner3";
  RegisterClassW(&wc);
  HWND owner = CreateWindowExW(0, u"QkMsgBoxOwner3", u"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 2000, 100, 800, 600,
                               nullptr, nullptr, nullptr, nullptr);
  WithBox([&] { return QkMsgBox_CustomNoF(owner, 0, nullptr, line.c_str()); },
          [&](HWND dlg) {
            const RECT t = ClientRectOf(dlg, 1003);
            textW = t.right - t.left;
            textH = t.bottom - t.top;
            GetWindowRect(dlg, &wr);
            return QkUi_ClickItem(dlg, IDOK) != FALSE;
          });
  EXPECT_EQ(textW, 1280);
  EXPECT_EQ(textH, 4 * rowHeight);  // three rows there
  EXPECT_EQ(wr.left, 1920);
  DestroyWindow(owner);
  UnregisterClassW(u"QkMsgBoxOwner3", nullptr);
}

// A path with no space, about 3000 pixels wide, reserves two rows on the 1920-pixel monitor (and
// the empty one more): the text control breaks the path at its edge, so both rows are drawn.
TEST_F(KernelBox, LongPathIsDrawnOnEveryRowItReserves) {
  std::u16string path = u"D:\\";
  for (int i = 0; i < 24; ++i) path += u"sessions\\takes\\";
  path += u"final.wav";
  std::vector<int> ink;
  int rowHeight = 0, textH = 0;
  const int answer = WithBox([&] { return QkMsgBox_CustomNoF(nullptr, 0, nullptr, path.c_str()); },
                             [&](HWND dlg) {
                               HDC dc = CreateCompatibleDC(nullptr);
                               HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(dlg, WM_GETFONT, 0, 0)));
                               TEXTMETRICW tm;
                               GetTextMetricsW(dc, &tm);
                               SIZE s;
                               GetTextExtentPoint32W(dc, path.c_str(), int(path.size()), &s);
                               SelectObject(dc, old);
                               DeleteDC(dc);
                               EXPECT_GT(s.cx + tm.tmAveCharWidth, 1920);
                               EXPECT_LE(s.cx + tm.tmAveCharWidth, 2 * 1920);
                               rowHeight = tm.tmHeight;
                               RECT t, w;
                               GetWindowRect(GetDlgItem(dlg, 1003), &t);
                               GetWindowRect(dlg, &w);
                               textH = t.bottom - t.top;
                               HBITMAP shot = QkUi_Snapshot(dlg);
                               const int width = t.right - t.left;
                               for (int y = 0; y + rowHeight <= textH; y += rowHeight) {
                                 std::vector<DWORD> px(size_t(width) * rowHeight);
                                 EXPECT_TRUE(QkUi_ReadPixels(shot, t.left - w.left, t.top - w.top + y, width, rowHeight,
                                                             px.data()));
                                 ink.push_back(int(std::count_if(px.begin(), px.end(),
                                                                 [](DWORD c) { return (c & 0xFF) < 0x80; })));
                               }
                               DeleteObject(shot);
                               return QkUi_ClickItem(dlg, IDOK) != FALSE;
                             });
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(textH, 3 * rowHeight);
  ASSERT_EQ(ink.size(), 3u);
  EXPECT_GT(ink[0], 100);
  EXPECT_GT(ink[1], 100) << "the second reserved row is empty";
  EXPECT_EQ(ink[2], 0);
}

TEST_F(KernelBox, DetailsButtonTogglesLabelAndHeight) {
  std::vector<int> heights;
  std::vector<std::u16string> labels;
  std::u16string pane;
  bool paneBelow = false;
  int defId = 0;
  const int answer = WithBox(
      // (a default index past the set's buttons stays on its last one, not on the details button)
      [&] { return QkMsgBox_CustomNoF(nullptr, 0x30 | 0xC000 | 0x100, u"line one\r\nline two", u"Something failed."); },
      [&](HWND dlg) {
        defId = LOWORD(SendMessageW(dlg, DM_GETDEFID, 0, 0));
        auto record = [&] {
          RECT r;
          GetWindowRect(dlg, &r);
          heights.push_back(r.bottom - r.top);
          labels.push_back(BoxText(GetDlgItem(dlg, 200)));
        };
        record();
        RECT client;
        GetClientRect(dlg, &client);
        paneBelow = ClientRectOf(dlg, 201).top >= client.bottom;
        pane = BoxText(GetDlgItem(dlg, 201));
        for (int i = 0; i < 3; ++i) {
          QkUi_ClickItem(dlg, 200);
          record();
        }
        return QkUi_ClickItem(dlg, IDOK) != FALSE;
      });
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(defId, 1);
  EXPECT_TRUE(paneBelow);
  EXPECT_EQ(pane, u"line one\r\nline two");
  ASSERT_EQ(heights.size(), 4u);
  EXPECT_EQ(labels, (std::vector<std::u16string>{u"&Details >>", u"No &Details", u"&Details >>", u"No &Details"}));
  EXPECT_GT(heights[1], heights[0]);
  EXPECT_EQ(heights[1] - heights[0], heights[1] - heights[2]);
  EXPECT_EQ(heights[2], heights[0]);
  EXPECT_EQ(heights[3], heights[1]);
}

TEST_F(KernelBox, CheckBoxAndLink) {
  int state = 1;
  bool checkedAtStart = false;
  RECT text = {}, check = {}, link = {}, yes = {};
  const int answer = WithBox(
      [&] {
        return QkMsgBox_CustomExLinkF(nullptr, 4 | 0x1000, nullptr, nullptr, &state, u"https://example.com/help",
                                      u"Read more", u"Replace %d files?", 3);
      },
      [&](HWND dlg) {
        EXPECT_EQ(BoxText(GetDlgItem(dlg, 1003)), u"Replace 3 files?");
        EXPECT_EQ(BoxText(GetDlgItem(dlg, 300)), u"Do no&t show this message again.");
        checkedAtStart = IsDlgButtonChecked(dlg, 300) == BST_CHECKED;
        text = ClientRectOf(dlg, 1003);
        check = ClientRectOf(dlg, 300);
        link = ClientRectOf(dlg, 310);
        yes = ClientRectOf(dlg, 6);
        QkUi_Click(GetDlgItem(dlg, 310), 2, 2, VK_LBUTTON);  // the link tells its parent
        QkUi_ClickItem(dlg, 300);                            // unchecked
        return QkUi_ClickItem(dlg, 6) != FALSE;
      });
  EXPECT_EQ(answer, 6);
  EXPECT_TRUE(checkedAtStart);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(g_log.notifyCodes, std::vector<UINT>{UINT(-105)});
  // BoxText, link, check box and buttons from top to bottom, link and check box at the text's left.
  EXPECT_LE(text.bottom, link.top);
  EXPECT_LT(link.bottom, check.top);
  EXPECT_LT(check.bottom, yes.top);
  EXPECT_EQ(link.left, text.left);
  EXPECT_EQ(check.left, text.left);
  // A CustomEx request with the check-box bit and no state is refused.
  EXPECT_EQ(QkMsgBox_CustomExNoF(nullptr, 0x1000, nullptr, nullptr, nullptr, u"x"), 0);
}

TEST_F(KernelBox, HookSeesTheCreationOfBothBoxes) {
  int answer = WithBox([] { return QkMsgBox_TitledNoF(nullptr, 0x40, u"Own Title", nullptr, u"Hello"); },
                       [](HWND dlg) { return QkUi_ClickItem(dlg, IDOK) != FALSE; });
  EXPECT_EQ(answer, 1);
  answer = WithBox([] { return QkMessageBox(nullptr, u"Standard", u"Std Caption", MB_OKCANCEL); },
                   [](HWND dlg) { return QkUi_ClickItem(dlg, IDCANCEL) != FALSE; });
  EXPECT_EQ(answer, IDCANCEL);
  ASSERT_EQ(g_log.created.size(), 2u);
  EXPECT_EQ(g_log.created[1], u"Std Caption");  // what the centring hook waits for
  // A box that cannot be made answers as the dialog manager fails.
  QkUi_FailNext(QKUI_FAIL_WINDOW);
  EXPECT_EQ(QkMsgBox_CustomNoF(nullptr, 0, nullptr, u"No room"), -1);
}

TEST_F(KernelBox, StandardBoxIsCentredOnTheUpperThirdUnlessSystemModalHand) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"QkMsgBoxOwner";
  RegisterClassW(&wc);
  HWND owner = CreateWindowExW(0, u"QkMsgBoxOwner", u"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 50, 1200, 900,
                               nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  auto boxRect = [&](UINT flags) {
    RECT r = {};
    WithBox([&] { return QkMessageBox(owner, u"Where am I?", u"Place", flags); },
            [&](HWND dlg) {
              GetWindowRect(dlg, &r);
              return QkUi_ClickItem(dlg, IDOK) != FALSE;
            });
    return r;
  };
  const RECT centred = boxRect(MB_OK);
  EXPECT_EQ(centred.left, 100 + (1200 - (centred.right - centred.left)) / 2);
  EXPECT_EQ(centred.top, 50 + 900 / 3 - (centred.bottom - centred.top) / 3);
  const RECT plain = boxRect(MB_SYSTEMMODAL | MB_ICONHAND);
  EXPECT_NE(plain.top, 50 + 900 / 3 - (plain.bottom - plain.top) / 3);
  DestroyWindow(owner);
  UnregisterClassW(u"QkMsgBoxOwner", nullptr);
}

// The hook sees the owner, the text and the caption of every box first.
struct Asked {
  HWND owner;
  std::u16string text, caption;
  UINT flags;
};
std::vector<Asked> g_asked;
int AnswerHook(DWORD data, HWND owner, LPCWSTR text, LPCWSTR caption, UINT flags) {
  g_asked.push_back({owner, text ? text : u"(null)", caption ? caption : u"(null)", flags});
  return int(data);
}

TEST_F(KernelBox, StandardVariantsOwnersAndTheHook) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"QkMsgBoxOwner2";
  RegisterClassW(&wc);
  HWND main = CreateWindowExW(0, u"QkMsgBoxOwner2", u"Main", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400, 300,
                              nullptr, nullptr, nullptr, nullptr);
  HWND popup = CreateWindowExW(0, u"QkMsgBoxOwner2", u"Tool", WS_POPUP | WS_VISIBLE, 10, 10, 100, 100, main, nullptr,
                               nullptr, nullptr);
  SetActiveWindow(popup);
  QkMsgBoxSetAppData(nullptr, main, u"Host App");
  ASSERT_TRUE(QkMsgBoxSetHook(AnswerHook, 42));
  g_asked.clear();
  EXPECT_EQ(QkMessageBox(nullptr, u"plain", nullptr, MB_OK), 42);
  EXPECT_EQ(QkMsgBoxF(reinterpret_cast<HWND>(intptr_t(-1)), MB_YESNO, u"%d of %s", 3, u"four"), 42);
  EXPECT_EQ(QkMsgBoxNoF(main, MB_OK, u"100%"), 42);
  // A string id of a module's tables (the test owner module carries the kernel's tables).
  HMODULE module = LoadLibraryW(qktest::Utf8ToUtf16(QK_LANGOWNER_PATH).c_str());
  HQKLANG lang = nullptr;
  ASSERT_EQ(QkLang_Open(&lang, module, 0, 0), S_OK);
  EXPECT_EQ(QkMsgBoxId(lang, main, MB_OK, IDS_QKLS_ERR_MISSING, 0x2Au), 42);
  QkLang_Close(lang);
  FreeLibrary(module);
  EXPECT_EQ(QkMsgBox_CustomNoF(nullptr, 0x4000, u"why", u"with details"), 42);
  ASSERT_EQ(g_asked.size(), 5u);
  EXPECT_EQ(g_asked[0].owner, popup);  // the main window's last active popup
  EXPECT_EQ(g_asked[0].caption, u"(null)");
  EXPECT_EQ(g_asked[1].owner, nullptr);
  EXPECT_EQ(g_asked[1].text, u"3 of four");
  EXPECT_EQ(g_asked[1].caption, u"Host App");
  EXPECT_EQ(g_asked[1].flags, UINT(MB_YESNO));
  EXPECT_EQ(g_asked[2].text, u"100%");
  EXPECT_EQ(g_asked[3].text, u"\n\nError 0x0000002a (message missing)");
  EXPECT_EQ(g_asked[4].text, u"with details\r\n<Details>\r\nwhy\r\n</Details>");
  DestroyWindow(popup);
  DestroyWindow(main);
  UnregisterClassW(u"QkMsgBoxOwner2", nullptr);
}

}  // namespace

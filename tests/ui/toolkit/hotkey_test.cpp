// The hot-key edit: key names, the keystroke rules (chords and their time-out, Backspace,
// modifiers alone), the owner's veto and flash, the private messages and dialog codes.
#include "ui/toolkit/qkhotkey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/uitest.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

struct HotkeyParentLog {
  std::vector<int> notifies;    // WM_NOTIFY codes
  std::vector<int> commands;    // WM_COMMAND codes
  std::vector<_qkhotkey> asked;  // proposals seen with the veto code
  DWORD answerFlags = QKHKCF_ACCEPT;
  WORD rewriteKey = 0;  // when set, the owner replaces the proposed key by this one
  // The owner destroys the control on this notification or command code (0: never).
  int destroyOnNotify = 0, destroyOnCommand = 0;
} g_hk;

LRESULT CALLBACK HotkeyParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY) {
    auto* nm = reinterpret_cast<NMHDR*>(l);
    g_hk.notifies.push_back((int)nm->code);
    if ((int)nm->code == QKHKN_CHANGING) {
      auto* change = reinterpret_cast<tQKHOTKEY2NOTIFY*>(l);
      EXPECT_EQ(change->flags, QKHKCF_ACCEPT);
      g_hk.asked.push_back(_qkhotkey{change->key, change->key2, change->modifiers, 0});
      if (g_hk.rewriteKey) change->key = g_hk.rewriteKey;
      change->flags = g_hk.answerFlags;
    }
    if (g_hk.destroyOnNotify && (int)nm->code == g_hk.destroyOnNotify) DestroyWindow(nm->hwndFrom);
    return 0;
  }
  if (m == WM_COMMAND) {
    g_hk.commands.push_back(HIWORD(w));
    if (g_hk.destroyOnCommand && (int)HIWORD(w) == g_hk.destroyOnCommand) DestroyWindow((HWND)l);
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

std::u16string KeyName(UINT key, UINT key2, UINT modifiers, int size = 260) {
  WCHAR buffer[260] = {};
  const int n = Hotkey2_GetKeyName(buffer, size, key, key2, modifiers);
  EXPECT_EQ(n, (int)std::char_traits<char16_t>::length(buffer));
  return buffer;
}

TEST(HotkeyNames, KeysAndModifiers) {
  const struct {
    UINT key, modifiers;
    const char16_t* text;
  } cases[] = {
      {0x70, 0xE, u"Ctrl+Alt+Shift+F1"}, {0x87, 0, u"F24"},         {0x88, 0, u"VK_136"},
      {0xFF, 0, u"VK_255"},              {0x01, 0, u"VK_001"},      {0x41, QKHK_CTRL, u"Ctrl+A"},
      {0x3A, 0, u":"},                   {0x21, 0, u"Page Up"},     {0x2F, 0, u"Help"},
      {0x6F, QKHK_ALT, u"Alt+Num /"},    {0xB7, 0, u"Launch2"},     {0x08, QKHK_CTRL, u"Ctrl+Back"},
      {0xBA, 0, u";"},                   {0xC0, 0, u"`"},           {0xDC, 0, u"\\"},
      {0xDE, QKHK_SHIFT, u"Shift+'"},    {0, QKHK_SHIFT, u"Shift+"}, {0, 0, u""},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyName(c.key, 0, c.modifiers), c.text) << std::hex << c.key;
}

TEST(HotkeyNames, ChordTextAndSmallBuffers) {
  EXPECT_EQ(KeyName('K', 'C', QKHK_CTRL), u"Ctrl+K, C");
  // The second key is left out when ", " does not fit behind the first part; else it is cut.
  EXPECT_EQ(KeyName('K', 'C', QKHK_CTRL, 8), u"Ctrl+K");
  EXPECT_EQ(KeyName('K', 'C', QKHK_CTRL, 9), u"Ctrl+K, ");
  EXPECT_EQ(KeyName('K', VK_F2, QKHK_CTRL, 10), u"Ctrl+K, F");
  WCHAR small[4];
  EXPECT_EQ(Hotkey2_GetKeyDescription(small, 4, 0x70, QKHK_CTRL), small);
  EXPECT_EQ(std::u16string(small), u"Ctr");
}

class HotkeyEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hk = HotkeyParentLog{};
    QkPlat_SetVirtualClock(TRUE);
    inst_ = GetModuleHandleW(nullptr);
    ASSERT_TRUE(Hotkey2Class_Initialize(inst_, u"QkTestHotkey"));
    WNDCLASSW wc = {};
    wc.lpfnWndProc = HotkeyParentProc;
    wc.hInstance = inst_;
    wc.lpszClassName = u"QkHotkeyParent";
    RegisterClassW(&wc);
    parent_ = CreateWindowExW(0, u"QkHotkeyParent", u"", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 300, 100, nullptr,
                              nullptr, inst_, nullptr);
  }
  void TearDown() override {
    DestroyWindow(parent_);
    UnregisterClassW(u"QkHotkeyParent", inst_);
    EXPECT_TRUE(Hotkey2Class_Terminate(inst_, u"QkTestHotkey"));
    QkUi_ResetInput();
    QkPlat_SetVirtualClock(FALSE);
  }
  HWND Create(DWORD style) {
    hk_ = CreateWindowExW(0, u"QkTestHotkey", u"", WS_CHILD | WS_VISIBLE | style, 10, 10, 150, 24, parent_,
                          (HMENU)7, inst_, nullptr);
    SetFocus(hk_);
    QkUi_PumpIdle();
    g_hk.notifies.clear();
    return hk_;
  }
  static void Key(UINT vk, bool down) {
    QkUi_Key(vk, down);
    QkUi_PumpIdle();
  }
  static void Tap(UINT vk) {
    Key(vk, true);
    Key(vk, false);
  }
  _qkhotkey Get() const {
    _qkhotkey hk = {0xFFFF, 0xFFFF, 0xFFFF, 0};
    EXPECT_EQ(SendMessageW(hk_, QKHKM_GETHOTKEY, 0, (LPARAM)&hk), hk.key);
    return hk;
  }
  void Expect(WORD key, WORD key2, WORD modifiers) const {
    const _qkhotkey hk = Get();
    EXPECT_EQ(hk.key, key);
    EXPECT_EQ(hk.key2, key2);
    EXPECT_EQ(hk.modifiers, modifiers);
  }
  // The width the control measured for its text when it last painted, against the text's own.
  void ExpectShown(const char16_t* text) const {
    QkUi_PumpIdle();
    const auto* r = reinterpret_cast<const tQKHOTKEY2INST*>(GetWindowLongPtrW(hk_, GWLP_USERDATA));
    SIZE size = {};
    QkGetTextExtent(QkGetUIFont(100), text, -1, &size);
    EXPECT_EQ(r->textWidth, (*text ? size.cx : 0) + 1) << std::string(text, text + std::char_traits<char16_t>::length(text));
  }
  HINSTANCE inst_ = nullptr;
  HWND parent_ = nullptr;
  HWND hk_ = nullptr;
};

TEST_F(HotkeyEdit, ChordWithinTheTimeOutElseANewShortcut) {
  Create(QKHKS_CHORDS);
  Key(VK_CONTROL, true);
  Tap('K');
  Key(VK_CONTROL, false);
  QkUi_Advance(9000);
  Tap('C');
  Expect('K', 'C', QKHK_CTRL);
  ExpectShown(u"Ctrl+K, C");
  // Three changes (Ctrl alone, Ctrl+K, the chord); key-ups change nothing.
  EXPECT_EQ(g_hk.commands, (std::vector<int>{QKHKN_CHANGE, QKHKN_CHANGE, QKHKN_CHANGE}));

  Key(VK_CONTROL, true);
  Tap('K');
  Key(VK_CONTROL, false);
  QkUi_Advance(10001);
  Tap('C');
  Expect('C', 0, 0);
  ExpectShown(u"C");
}

TEST_F(HotkeyEdit, FocusStartsAFreshShortcutEvenWithChords) {
  Create(QKHKS_CHORDS);
  Tap('K');
  SetFocus(parent_);
  SetFocus(hk_);
  QkUi_PumpIdle();
  Tap('C');
  Expect('C', 0, 0);
  // Focus changes reach the parent as NM_SETFOCUS / NM_KILLFOCUS.
  EXPECT_EQ(g_hk.notifies, (std::vector<int>{(int)NM_KILLFOCUS, (int)NM_SETFOCUS}));
  // Without chords a second key replaces the first.
  DestroyWindow(hk_);
  Create(0);
  Tap('K');
  Tap('C');
  Expect('C', 0, 0);
}

TEST_F(HotkeyEdit, BackspaceTakesTheChordApartThenCtrlBackspaceIsAKey) {
  Create(QKHKS_CHORDS);
  Key(VK_CONTROL, true);
  Tap('K');
  Key(VK_CONTROL, false);
  Tap('C');
  Tap(VK_BACK);
  Expect('K', 0, QKHK_CTRL);
  ExpectShown(u"Ctrl+K");
  Tap(VK_BACK);
  Expect(0, 0, 0);
  ExpectShown(u"");
  Key(VK_CONTROL, true);
  Tap(VK_BACK);
  Key(VK_CONTROL, false);
  Expect(VK_BACK, 0, QKHK_CTRL);
  ExpectShown(u"Ctrl+Back");
}

TEST_F(HotkeyEdit, ModifiersAloneShowUntilReleasedOrFocusLeaves) {
  Create(0);
  Key(VK_SHIFT, true);
  Expect(0, 0, QKHK_SHIFT);
  ExpectShown(u"Shift+");
  Key(VK_SHIFT, false);
  Expect(0, 0, 0);
  ExpectShown(u"");
  // Losing the focus with only modifiers shown empties the shortcut.
  Key(VK_MENU, true);
  Expect(0, 0, QKHK_ALT);
  SetFocus(parent_);
  Expect(0, 0, 0);
}

TEST_F(HotkeyEdit, TheOwnerVetoesRewritesAndFlashes) {
  Create(QKHKS_ASKOWNER);
  g_hk.answerFlags = 0;
  Key(VK_SHIFT, true);
  Tap('A');
  Key(VK_SHIFT, false);
  // Asked for Shift alone, then Shift+A; rejected: no keys, the modifiers held at the time.
  ASSERT_GE(g_hk.asked.size(), 2u);
  EXPECT_EQ(g_hk.asked[1].key, 'A');
  EXPECT_EQ(g_hk.asked[1].modifiers, QKHK_SHIFT);
  Expect(0, 0, 0);

  g_hk.answerFlags = QKHKCF_ACCEPT;
  g_hk.rewriteKey = 'B';
  Tap('A');
  Expect('B', 0, 0);

  g_hk.rewriteKey = 0;
  g_hk.answerFlags = QKHKCF_ACCEPT | QKHKCF_FLASH;
  const DWORD before = GetTickCount();
  Key('D', true);
  EXPECT_EQ(GetTickCount() - before, 750u);  // three times 150 + 100 ms
  Expect('D', 0, 0);
}

// An owner that destroys the control while it handles the control's proposal, change or focus
// notification: the control's key or focus handling ends there.
TEST_F(HotkeyEdit, TheOwnerMayDestroyTheControlFromANotification) {
  const struct {
    int notify, command;
    bool focus;  // the focus arriving instead of a key
  } cases[] = {{QKHKN_CHANGING, 0, false}, {0, QKHKN_CHANGE, false}, {(int)NM_SETFOCUS, 0, true}};
  for (const auto& c : cases) {
    HWND h = Create(QKHKS_ASKOWNER);
    if (c.focus) SetFocus(parent_);
    g_hk.destroyOnNotify = c.notify;
    g_hk.destroyOnCommand = c.command;
    if (c.focus) {
      SetFocus(h);
    } else {
      Key('A', true);
      Key('A', false);
    }
    EXPECT_FALSE(IsWindow(h)) << c.notify << " " << c.command;
    g_hk = HotkeyParentLog{};
  }
}

TEST_F(HotkeyEdit, MessagesAndDialogCodes) {
  Create(QKHKS_WANTTAB | QKHKS_WANTSYSKEYS);
  _qkhotkey set = {VK_F5, 'X', 0x1F, 0};
  EXPECT_EQ(SendMessageW(hk_, QKHKM_SETHOTKEY, 0, (LPARAM)&set), VK_F5);
  Expect(VK_F5, 'X', 0xE);
  EXPECT_EQ(SendMessageW(hk_, QKHKM_SETHOTKEY, 0, 0), VK_F5);
  EXPECT_EQ(SendMessageW(hk_, QKHKM_GETHOTKEY, 0, 0), VK_F5);
  EXPECT_EQ(SendMessageW(hk_, 0x60C, 0, 0), 0);
  EXPECT_EQ(g_hk.commands.size(), 0u);  // setting by message reports nothing

  const struct {
    UINT message;
    WPARAM vk;
    LRESULT code;
  } cases[] = {
      {WM_KEYDOWN, VK_TAB, 0x85},    {WM_KEYDOWN, VK_ESCAPE, 0x81}, {WM_KEYUP, VK_RETURN, 0x81},
      {WM_SYSKEYDOWN, 'A', 0x85},    {WM_CHAR, 'a', 0x81},
  };
  for (const auto& c : cases) {
    MSG msg = {};
    msg.message = c.message;
    msg.wParam = c.vk;
    EXPECT_EQ(SendMessageW(hk_, WM_GETDLGCODE, c.vk, (LPARAM)&msg), c.code) << c.message << " " << c.vk;
  }
  EXPECT_EQ(SendMessageW(hk_, WM_GETDLGCODE, 0, 0), 0x81);
  // Ctrl held with no key yet: the control wants every key.
  _qkhotkey ctrl = {0, 0, QKHK_CTRL, 0};
  SendMessageW(hk_, QKHKM_SETHOTKEY, 0, (LPARAM)&ctrl);
  MSG msg = {};
  msg.message = WM_KEYDOWN;
  msg.wParam = VK_ESCAPE;
  EXPECT_EQ(SendMessageW(hk_, WM_GETDLGCODE, VK_ESCAPE, (LPARAM)&msg), 0x85);
}

TEST_F(HotkeyEdit, ClassAndWindowlessInstance) {
  WNDCLASSW wc = {};
  ASSERT_TRUE(GetClassInfoW(inst_, u"QkTestHotkey", &wc));
  EXPECT_EQ(wc.style, 0x4003u);
  EXPECT_EQ(wc.cbWndExtra, 0);
  EXPECT_TRUE(Hotkey2Class_Initialize(inst_, u"QkTestHotkey"));  // exists already

  tQKHOTKEY2INST inst = {};
  const RECT rc = {5, 6, 105, 30};
  ASSERT_TRUE(Hotkey2Inst_Init(&inst, QKHKS_CHORDS | QKHKS_FOCUSCOMMAND | WS_DISABLED, &rc, parent_, 9, nullptr));
  EXPECT_EQ(inst.state, QKHKF_WINDOWLESS | QKHKF_CHORDS | QKHKF_FOCUSCOMMAND | QKHKF_DISABLED);
  EXPECT_EQ(inst.hwnd, parent_);
  EXPECT_EQ(inst.id, 9u);
  EXPECT_EQ(inst.rect.left, 0);
  EXPECT_EQ(inst.rect.right, 100);
  EXPECT_EQ(inst.rect.bottom, 24);
  EXPECT_EQ(inst.dlgCode, 0x81u);
  EXPECT_EQ(inst.timeout, 10000u);
}

}  // namespace

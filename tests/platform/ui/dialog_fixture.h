// Helpers of the dialog tests: dialog templates built in memory (plain and extended forms), a
// dialog procedure that records what it is told, and a pump that goes through IsDialogMessageW.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "modal_script.h"
#include "window_fixture.h"

// A template in memory; items as (class ordinal or name, text, style, x, y, cx, cy, id).
class DlgBuilder {
 public:
  DlgBuilder(bool ex, DWORD style, int x, int y, int cx, int cy, const std::u16string& title,
             const std::u16string& face = u"MS Shell Dlg", WORD points = 8)
      : ex_(ex) {
    if (ex) {
      U16(1).U16(0xFFFF).U32(0).U32(0).U32(style);
    } else {
      U32(style).U32(0);
    }
    countAt_ = b_.size();
    U16(0).U16(WORD(x)).U16(WORD(y)).U16(WORD(cx)).U16(WORD(cy));
    U16(0).U16(0).Str(title);
    if (style & DS_SETFONT) {
      U16(points);
      if (ex) U16(400).U8(0).U8(1);
      Str(face);
    }
  }
  DlgBuilder& Item(WORD cls, const std::u16string& text, DWORD style, int x, int y, int cx, int cy, DWORD id) {
    Align4();
    if (ex_) U32(0).U32(0).U32(style | WS_CHILD | WS_VISIBLE);
    else U32(style | WS_CHILD | WS_VISIBLE).U32(0);
    U16(WORD(x)).U16(WORD(y)).U16(WORD(cx)).U16(WORD(cy));
    if (ex_) U32(id);
    else U16(WORD(id));
    U16(0xFFFF).U16(cls).Str(text).U16(0);
    ++count_;
    std::memcpy(&b_[countAt_], &count_, 2);
    return *this;
  }
  const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(b_.data()); }
  std::vector<uint8_t>& Bytes() { return b_; }

  DlgBuilder& U8(BYTE v) {
    b_.push_back(v);
    return *this;
  }
  DlgBuilder& U16(WORD v) { return U8(BYTE(v)).U8(BYTE(v >> 8)); }
  DlgBuilder& U32(DWORD v) { return U16(WORD(v)).U16(WORD(v >> 16)); }
  DlgBuilder& Str(const std::u16string& s) {
    for (char16_t c : s) U16(WORD(c));
    return U16(0);
  }
  DlgBuilder& Align4() {
    while (b_.size() % 4) b_.push_back(0);
    return *this;
  }

 private:
  bool ex_;
  std::vector<uint8_t> b_;
  size_t countAt_ = 0;
  WORD count_ = 0;
};

enum : WORD { kButton = 0x80, kEdit = 0x81, kStatic = 0x82, kListBox = 0x83, kComboBox = 0x85 };

// A test whose dialogs report to it: the commands they got (id and code), and an optional handler.
class DialogTest : public WindowTest {
 public:
  struct Command {
    int id;
    int code;
  };

 protected:
  static DialogTest*& Me() {
    static DialogTest* t = nullptr;
    return t;
  }
  void SetUp() override {
    WindowTest::SetUp();
    Me() = this;
  }
  void TearDown() override {
    for (HWND d : dialogs_)
      if (IsWindow(d)) DestroyWindow(d);
    dlgHandler = nullptr;
    Me() = nullptr;
    WindowTest::TearDown();
  }

  static INT_PTR CALLBACK DlgProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    DialogTest* t = Me();
    if (!t) return FALSE;
    if (t->dlgHandler)
      if (std::optional<INT_PTR> r = t->dlgHandler(dlg, msg, wp, lp)) return *r;
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg == WM_COMMAND) {
      t->commands.push_back(Command{LOWORD(wp), HIWORD(wp)});
      return TRUE;
    }
    return FALSE;
  }

  // A modeless dialog from a template, destroyed with the test.
  HWND Modeless(const DlgBuilder& b, HWND owner = nullptr) {
    HWND d = CreateDialogIndirectParamW(nullptr, b.Get(), owner, DlgProc, 0);
    if (d) dialogs_.push_back(d);
    return d;
  }

  // Pumps the thread's messages, giving the dialog's to IsDialogMessageW first.
  static void PumpDialog(HWND dlg) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (IsWindow(dlg) && IsDialogMessageW(dlg, &m)) continue;
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  // A key pressed and released (with Shift or Alt held when asked), through the input router.
  static void Press(HWND dlg, UINT vk, UINT modifier = 0) {
    if (modifier) QkUi_Key(modifier, TRUE);
    QkUi_Key(vk, TRUE);
    PumpDialog(dlg);
    QkUi_Key(vk, FALSE);
    if (modifier) QkUi_Key(modifier, FALSE);
    PumpDialog(dlg);
  }

  std::function<std::optional<INT_PTR>(HWND, UINT, WPARAM, LPARAM)> dlgHandler;
  std::vector<Command> commands;

 private:
  std::vector<HWND> dialogs_;
};

inline std::u16string WindowText(HWND h) {
  WCHAR buf[512];
  int n = GetWindowTextW(h, buf, 512);
  return std::u16string(buf, size_t(n > 0 ? n : 0));
}

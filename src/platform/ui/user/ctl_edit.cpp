// The edit control: single- and multi-line text (lines end at "\r\n"), selection, replacement, a
// limit, one level of undo, the clipboard, read-only and number-only forms, and its notifications
// (EN_UPDATE before and EN_CHANGE after each change, EN_SETFOCUS, EN_KILLFOCUS, EN_MAXTEXT).
//
// Undo: the one level holds the text as it was before the last edit, where a run of typed
// letters (or of Backspace or Delete presses) at one place counts as one edit. Undoing swaps the
// two, so a second undo redoes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/memory/winmem.h"
#include "platform/ui/user/ctl_listbox.h"
#include "platform/ui/user/dlg_internal.h"

namespace qkui {
namespace {

// Counted in UTF-16 units. Only Replace applies the limit; text given at creation or by WM_SETTEXT
// can be longer.
constexpr size_t kDefaultLimit = 32767;
// The limit that EM_LIMITTEXT falls back to when asked for 0, and the most it accepts.
constexpr size_t kMaxLimit = 0x7FFFFFFE;

// The state of one edit window, reached through StateOf. All positions are offsets into text from
// 0 to text.size(), so an offset equal to the size is the place after the last letter.
struct Edit {
  std::u16string text;
  // The caret is the end that moves and anchor the one that stays. When they are equal there is no
  // selection. Either may be the larger, so ranges go through SelMin and SelMax.
  size_t anchor = 0, caret = 0;  // the selection runs between them
  size_t limit = kDefaultLimit;
  bool modified = false;
  // Says whether undoText holds anything usable. It stays true after an undo, since the
  // swapped-out text is then the one to go back to.
  bool canUndo = false;
  std::u16string undoText;
  size_t undoAnchor = 0, undoCaret = 0;
  int run = 0;          // the kind of the edit run going on (kRun...), 0 when none
  size_t runCaret = 0;  // where the caret stood after the run's last step
  // 0 shows the text as it is; anything else is drawn and measured in place of each character.
  WCHAR password = 0;
  int leftMargin = 1, rightMargin = 1;
  int xScroll = 0;   // pixels
  int topLine = 0;   // multi-line
  bool focus = false;
  // True while a drag with the left button extends the selection.
  bool tracking = false;
};

// The style is read afresh at each use because EM_SETREADONLY changes it while the control lives.
DWORD StyleOf(HWND h) { return DWORD(GetWindowLongW(h, GWL_STYLE)); }
bool Multi(HWND h) { return (StyleOf(h) & ES_MULTILINE) != 0; }

enum { kRunNone = 0, kRunTyping, kRunBackspace, kRunDelete };

size_t SelMin(const Edit& e) { return std::min(e.anchor, e.caret); }
size_t SelMax(const Edit& e) { return std::max(e.anchor, e.caret); }

// Lines: start offsets of each line (a line ends before "\r\n" or at the end).
std::vector<size_t> LineStarts(const std::u16string& t) {
  // The first entry is 0 even for empty text, so there is at least one line. "ab\r\ncd" gives 0
  // and 4; "ab\r\n" also gives 0 and 4, the second line being empty.
  std::vector<size_t> v{0};
  // Written as i + 1 < size because size - 1 would wrap around for empty text.
  for (size_t i = 0; i + 1 < t.size(); ++i)
    if (t[i] == u'\r' && t[i + 1] == u'\n') v.push_back(i + 2);
  return v;
}
// Returns the offset of the '\r' that begins the break, or the text's size. A '\r' or '\n'
// standing alone does not end a line.
size_t LineEnd(const std::u16string& t, size_t start) {
  size_t i = start;
  while (i < t.size() && !(t[i] == u'\r' && i + 1 < t.size() && t[i + 1] == u'\n')) ++i;
  return i;
}
int LineOf(const std::vector<size_t>& starts, size_t pos) {
  return int(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) - 1;
}

// A DC with the control's font, for measuring.
class Measure {
 public:
  // The DC is held for the object's lifetime and given back by the destructor, so early returns
  // need no cleanup.
  explicit Measure(HWND h) : dc_(MeasureDc(h)) {}
  ~Measure() { FreeMeasureDc(dc_); }
  int Width(const WCHAR* s, size_t n) {
    SIZE sz = {0, 0};
    if (n) GetTextExtentPoint32W(dc_, s, int(n), &sz);
    return int(sz.cx);
  }
  int LineHeight() {
    TEXTMETRICW tm = {};
    GetTextMetricsW(dc_, &tm);
    // At least 1, because callers divide by it.
    return std::max(1, int(tm.tmHeight));
  }
  HDC dc() const { return dc_; }

 private:
  HDC dc_;
};

// What a line shows (the password character in place of each letter).
std::u16string Shown(const Edit& e, size_t from, size_t to) {
  // One mask character for each UTF-16 unit keeps offsets in the shown string equal to offsets in
  // the text. Both branches need from <= to.
  if (e.password) return std::u16string(to - from, char16_t(e.password));
  return e.text.substr(from, to - from);
}

// The client area less the side margins; top and bottom are untouched.
RECT FormatRect(HWND h, const Edit& e) {
  RECT rc;
  GetClientRect(h, &rc);
  rc.left += e.leftMargin;
  rc.right -= e.rightMargin;
  // Margins wider than the window give an empty rectangle, not an inverted one: width 10 with
  // margins 8 and 8 gives left 8 and right 2, raised to 8.
  if (rc.right < rc.left) rc.right = rc.left;
  return rc;
}

// Client position of a character offset.
POINT PosOf(HWND h, const Edit& e, size_t pos) {
  Measure m(h);
  const RECT fr = FormatRect(h, e);
  auto starts = LineStarts(e.text);
  const int line = LineOf(starts, pos);
  const size_t ls = starts[size_t(line)];
  // The whole stretch from the line's start is measured at once, so x agrees with how EditPaint
  // draws the line in one call.
  std::u16string shown = Shown(e, ls, pos);
  int x = fr.left + m.Width(shown.data(), shown.size()) - e.xScroll;
  const DWORD style = StyleOf(h);
  // Alignment applies to single-line edits only. The free space goes to the left of the text: with
  // 100 pixels and text 40 wide, ES_RIGHT shifts by 60 and ES_CENTER by 30. Text too wide for the
  // rectangle has no free space and starts at the left.
  if (!Multi(h) && (style & (ES_CENTER | ES_RIGHT))) {
    std::u16string all = Shown(e, 0, e.text.size());
    const int slack = std::max(0, int(fr.right - fr.left) - m.Width(all.data(), all.size()));
    x += (style & ES_RIGHT) ? slack : slack / 2;
  }
  // Lines above the first visible one get a negative y.
  return POINT{x, (line - e.topLine) * m.LineHeight()};
}

// The character offset nearest a client point.
size_t CharAt(HWND h, const Edit& e, POINT p) {
  Measure m(h);
  auto starts = LineStarts(e.text);
  // A single-line edit ignores the height of the point. In a multi-line one a point above the
  // client area gives a line before topLine, which is how a drag reaches hidden lines.
  int line = Multi(h) ? e.topLine + p.y / m.LineHeight() : 0;
  // Points above the first line or below the last one count as on that line.
  line = std::clamp(line, 0, int(starts.size()) - 1);
  const size_t ls = starts[size_t(line)], le = LineEnd(e.text, ls);
  // Taken from PosOf so that margin, scrolling and alignment are already included.
  const int x0 = PosOf(h, e, ls).x;
  size_t best = ls;
  int bestDist = INT32_MAX;
  // The line's end is included, so the caret can be put after the last letter. With letters 8
  // pixels wide and a point 11 pixels in, the distances are 11, 3 and 5, and the offset is one
  // past the start. On a tie the earlier offset stays.
  for (size_t i = ls; i <= le; ++i) {
    std::u16string shown = Shown(e, ls, i);
    const int d = std::abs(x0 + m.Width(shown.data(), shown.size()) - p.x);
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return best;
}

// Scrolls so that the caret is visible.
void ShowCaretPos(HWND h, Edit& e) {
  Measure m(h);
  const RECT fr = FormatRect(h, e);
  POINT p = PosOf(h, e, e.caret);
  // The text moves by just as much as the caret sticks out. With the left edge at 1 and the caret
  // at -20, xScroll falls by 21.
  if (p.x < fr.left) e.xScroll -= fr.left - p.x;
  else if (p.x > fr.right - 1) e.xScroll += p.x - (fr.right - 1);
  if (e.xScroll < 0) e.xScroll = 0;
  if (Multi(h)) {
    RECT rc;
    GetClientRect(h, &rc);
    const int lh = m.LineHeight();
    // Lines that fit whole, at least one, so that a very low window still follows the caret.
    const int visible = std::max(1, int(rc.bottom) / lh);
    const int line = LineOf(LineStarts(e.text), e.caret);
    if (line < e.topLine) e.topLine = line;
    else if (line >= e.topLine + visible) e.topLine = line - visible + 1;
  }
  // The system caret exists only between WM_SETFOCUS and WM_KILLFOCUS. The position is worked out
  // again because the scrolling above may have moved it.
  if (e.focus) {
    p = PosOf(h, e, e.caret);
    SetCaretPos(p.x, p.y);
  }
}

void Changed(HWND h, Edit& e) {
  // Goes straight to the default procedure. Setting the text through the window would come back to
  // EditProc as WM_SETTEXT, which clears the selection and the undo level.
  DefWindowProcW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(e.text.c_str()));  // the window's text follows
  ShowCaretPos(h, e);
  InvalidateRect(h, nullptr, TRUE);
}

// A change of the text: EN_UPDATE, the window's text and caret, EN_CHANGE. False when the parent
// destroyed the edit meanwhile (its state is freed then and nothing more is done).
bool ReportChange(HWND h, Edit& e) {
  NotifyParent(h, EN_UPDATE);
  // The parent's handler runs inside NotifyParent and may destroy the window. The address is
  // compared before anything in e is touched.
  if (StateOf<Edit>(h) != &e) return false;
  Changed(h, e);
  NotifyParent(h, EN_CHANGE);
  // The same check after EN_CHANGE, so that the caller knows whether e may still be used.
  return StateOf<Edit>(h) == &e;
}

// Sets the selection for the keyboard, mouse and EM_SETSEL paths. It sends no notification, so e
// is still valid afterwards.
void Select(HWND h, Edit& e, size_t anchor, size_t caret) {
  const size_t n = e.text.size();
  e.anchor = std::min(anchor, n);
  e.caret = std::min(caret, n);
  // Never inside a line break.
  auto fix = [&](size_t& p) {
    // An offset between '\r' and '\n' moves before the pair: in "ab\r\ncd", 3 becomes 2. Otherwise
    // an edit there could split a line break. The test p < n guards the read of text[p].
    if (p > 0 && p < n && e.text[p - 1] == u'\r' && e.text[p] == u'\n') --p;
  };
  fix(e.anchor);
  fix(e.caret);
  e.run = kRunNone;  // the caret moved: the next edit starts a new undo step
  ShowCaretPos(h, e);
  InvalidateRect(h, nullptr, TRUE);
}

// Must run before the text, anchor or caret are changed by the edit, as it copies them as they
// stand.
void SaveUndo(Edit& e) {
  e.undoText = e.text;
  e.undoAnchor = e.anchor;
  e.undoCaret = e.caret;
  e.canUndo = true;
}

// Replaces the selection; the text is cut to the limit (EN_MAXTEXT). `undoable`: the undo buffer
// keeps the text before, unless this continues the undo run `run` (a letter typed, or a
// Backspace or Delete pressed, right where the same kind of step left the caret). Notifies
// EN_UPDATE then EN_CHANGE.
bool Replace(HWND h, Edit& e, std::u16string ins, bool undoable, int run = kRunNone) {
  // Takes ins by value because it is cut and changed in case below. All edits but WM_SETTEXT and
  // Undo come through here; whether the control is read-only is for the callers to check.
  if (!Multi(h)) {
    // One line: a line break ends what is inserted.
    size_t br = ins.find_first_of(u"\r\n");
    // Inserting "ab\r\ncd" puts in "ab". If the break comes first nothing is inserted, but a
    // selection is still removed.
    if (br != std::u16string::npos) ins.resize(br);
  }
  const DWORD style = StyleOf(h);
  // Both calls work in place and keep the length, so the limit can be counted afterwards.
  if (style & ES_UPPERCASE) CharUpperBuffW(ins.data(), DWORD(ins.size()));
  if (style & ES_LOWERCASE) CharLowerBuffW(ins.data(), DWORD(ins.size()));
  const size_t a = SelMin(e), b = SelMax(e);
  // What remains once the selection is gone; the selected letters make room for the new ones.
  const size_t kept = e.text.size() - (b - a);
  bool cut = false;
  // With a limit of 10, 8 letters kept and 5 to insert, room is 2 and the other 3 are dropped.
  // When the kept text is already beyond the limit, room is 0 and not a wrapped-around difference.
  if (kept + ins.size() > e.limit) {
    const size_t room = e.limit > kept ? e.limit - kept : 0;
    ins.resize(room);
    cut = true;
  }
  // Nothing goes in and nothing comes out, so there is no change to report and no undo step; only
  // the full limit is told to the parent.
  if (ins.empty() && a == b) {
    if (cut) NotifyParent(h, EN_MAXTEXT);
    return false;
  }
  // Typing "abc" saves the text once, at "a"; "b" and "c" find the same run with the caret where
  // it was left, so one undo removes all three. Typing over a selection starts a new step.
  // Backspace and Delete come with their one character selected, so that test is for typing only.
  const bool continues = run != kRunNone && e.run == run && e.canUndo && e.runCaret == e.caret &&
                         (run != kRunTyping || a == b);
  if (undoable && !continues) SaveUndo(e);
  e.text.replace(a, b - a, ins);
  e.anchor = e.caret = a + ins.size();
  // Set after the edit, together with runCaret, as what the next step is compared with.
  e.run = undoable ? run : kRunNone;
  e.runCaret = e.caret;
  e.modified = true;
  // The order of the tests matters: ReportChange returns false when e is gone, and EN_MAXTEXT is
  // then left out.
  if (ReportChange(h, e) && cut) NotifyParent(h, EN_MAXTEXT);
  // True means that the text changed, not that the control still exists. Callers must not use e
  // after this call.
  return true;
}

bool CopySelection(HWND h, const Edit& e) {
  // Password text does not go to the clipboard. The false result also stops the cut commands from
  // deleting what was not copied.
  if (e.password || SelMin(e) == SelMax(e)) return false;
  std::u16string s = e.text.substr(SelMin(e), SelMax(e) - SelMin(e));
  if (!OpenClipboard(h)) return false;
  EmptyClipboard();
  // One unit more than the text, for the terminating zero that CF_UNICODETEXT needs.
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (s.size() + 1) * sizeof(WCHAR));
  bool ok = false;
  if (mem) {
    auto* p = static_cast<WCHAR*>(GlobalLock(mem));
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    GlobalUnlock(mem);
    // On success the system owns the memory and it must not be freed here; on failure it is still
    // ours.
    ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
    if (!ok) GlobalFree(mem);
  }
  CloseClipboard();
  return ok;
}

void Paste(HWND h, Edit& e) {
  if (StyleOf(h) & ES_READONLY) return;
  if (!OpenClipboard(h)) return;
  std::u16string s;
  if (HANDLE mem = GetClipboardData(CF_UNICODETEXT)) {
    const auto* p = static_cast<const WCHAR*>(GlobalLock(mem));
    // The size of the block bounds the search for the zero, in case the data has no terminator.
    const size_t cap = GlobalSize(mem) / sizeof(WCHAR);
    if (p) {
      size_t n = 0;
      while (n < cap && p[n]) ++n;
      s.assign(p, n);
    }
    GlobalUnlock(mem);
  }
  // Closed before Replace, whose notifications run the parent's code, which may want the clipboard
  // itself. The text has been copied into s by then.
  CloseClipboard();
  // A clipboard without text leaves the selection alone, where an empty Replace would delete it.
  if (!s.empty()) Replace(h, e, s, true);
}

void Undo(HWND h, Edit& e) {
  if (!e.canUndo) return;
  // Ends the run, so that the next typed letter saves the restored text instead of adding to the
  // old step.
  e.run = kRunNone;
  // Text, anchor and caret are swapped together because the offsets are only right for the text
  // they were saved with.
  std::swap(e.text, e.undoText);
  std::swap(e.anchor, e.undoAnchor);
  std::swap(e.caret, e.undoCaret);
  e.modified = true;
  ReportChange(h, e);
}

// One step left, taking a line break as one character: in "ab\r\ncd", 4 goes to 2. At the start it
// stays.
size_t PrevPos(const Edit& e, size_t p) {
  if (p == 0) return 0;
  if (p >= 2 && e.text[p - 2] == u'\r' && e.text[p - 1] == u'\n') return p - 2;
  return p - 1;
}
// The mirror of PrevPos: in "ab\r\ncd", 2 goes to 4. At the end it stays.
size_t NextPos(const Edit& e, size_t p) {
  if (p >= e.text.size()) return e.text.size();
  if (e.text[p] == u'\r' && p + 1 < e.text.size() && e.text[p + 1] == u'\n') return p + 2;
  return p + 1;
}

// Word moves (Ctrl+Left and Ctrl+Right): words are runs of anything but blanks and line breaks.
bool Blank(char16_t c) { return c == u' ' || c == u'\t'; }
// True when a line break begins at p. It may be asked about any p, as the bounds are tested first.
bool Breaks(const Edit& e, size_t p) { return p + 1 < e.text.size() && e.text[p] == u'\r' && e.text[p + 1] == u'\n'; }
// Needs p below the text's size; callers test that first.
bool WordChar(const Edit& e, size_t p) { return !Blank(e.text[p]) && e.text[p] != u'\r' && e.text[p] != u'\n'; }

// The start of the next word; the end of a line's last word stops first, then the next line.
size_t WordRight(const Edit& e, size_t p) {
  // In "ab  cd\r\nef", 0 goes to 4, 4 goes to 6 at the line's end, and 6 goes to 8 across the
  // break.
  const size_t n = e.text.size();
  if (Breaks(e, p)) p += 2;
  else
    while (p < n && WordChar(e, p)) ++p;
  while (p < n && Blank(e.text[p])) ++p;
  return p;
}

// The start of this word or of the one before, across one line break.
size_t WordLeft(const Edit& e, size_t p) {
  while (p > 0 && Blank(e.text[p - 1])) --p;
  // Reached after the blanks before p are skipped. In "ab  cd\r\nef", 8 crosses the break to 6 and
  // then goes back over "cd" to 4. Only one break is crossed, so an empty line is a stop of its
  // own.
  if (p >= 2 && Breaks(e, p - 2)) {
    p -= 2;
    while (p > 0 && Blank(e.text[p - 1])) --p;
  }
  while (p > 0 && WordChar(e, p - 1)) --p;
  return p;
}

// Handles keys that move or edit without giving a character. Moves leave the switch with their
// target in `to` and end in Select; editing keys return on their own.
void Key(HWND h, Edit& e, UINT vk) {
  const bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
  const bool ctrl = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
  auto starts = LineStarts(e.text);
  const int line = LineOf(starts, e.caret);
  size_t to = e.caret;
  switch (vk) {
    // Without Shift, an arrow drops a selection at its own side: with 2 to 5 selected, Left goes
    // to 2 and Right to 5, wherever the caret was.
    case VK_LEFT:
      if (ctrl) to = WordLeft(e, e.caret);
      else to = (!shift && SelMin(e) != SelMax(e)) ? SelMin(e) : PrevPos(e, e.caret);
      break;
    case VK_RIGHT:
      if (ctrl) to = WordRight(e, e.caret);
      else to = (!shift && SelMin(e) != SelMax(e)) ? SelMax(e) : NextPos(e, e.caret);
      break;
    case VK_HOME: to = ctrl ? 0 : starts[size_t(line)]; break;
    case VK_END: to = ctrl ? e.text.size() : LineEnd(e.text, starts[size_t(line)]); break;
    case VK_UP:
    case VK_DOWN: {
      if (!Multi(h)) {
        // With only one line, Up and Down act as Left and Right.
        to = vk == VK_UP ? PrevPos(e, e.caret) : NextPos(e, e.caret);
        break;
      }
      const int target = line + (vk == VK_UP ? -1 : 1);
      // On the first or last line the key does nothing, so a selection stays as well.
      if (target < 0 || target >= int(starts.size())) return;
      // The target is the letter nearest to the caret's x one line height away. The x comes from
      // the present offset each time, so after a short line the caret does not return to its
      // earlier column.
      POINT p = PosOf(h, e, e.caret);
      Measure m(h);
      p.y += (vk == VK_UP ? -1 : 1) * m.LineHeight();
      to = CharAt(h, e, p);
      break;
    }
    case VK_DELETE:
      if (StyleOf(h) & ES_READONLY) {
        MessageBeep(0);
        return;
      }
      if (shift) {  // cut
        // Deletes only after the copy succeeded, so a busy clipboard loses no text.
        if (CopySelection(h, e)) Replace(h, e, u"", true);
        return;
      }
      if (SelMin(e) == SelMax(e)) {
        if (e.caret >= e.text.size()) return;
        // The next character, or a whole line break, is made the selection for Replace to remove.
        // The caret itself stays put, which lets repeated presses continue one run.
        e.anchor = NextPos(e, e.caret);
        Replace(h, e, u"", true, kRunDelete);
        return;
      }
      Replace(h, e, u"", true);
      return;
    case VK_INSERT:
      if (ctrl) CopySelection(h, e);
      else if (shift) Paste(h, e);
      return;
    default: return;
  }
  // Shift keeps the old anchor, so the selection grows or shrinks; without it both ends meet at
  // the target.
  Select(h, e, shift ? e.anchor : to, to);
}

// Takes the characters that WM_CHAR brings, including the control codes of Ctrl with a letter.
// Select all and copy come before the read-only test because they change nothing.
void Char(HWND h, Edit& e, WCHAR ch) {
  const DWORD style = StyleOf(h);
  switch (ch) {
    case 0x01: Select(h, e, 0, e.text.size()); return;       // Ctrl+A
    case 0x03: CopySelection(h, e); return;                  // Ctrl+C
    case 0x16: Paste(h, e); return;                          // Ctrl+V
    case 0x18:                                               // Ctrl+X
      if (!(style & ES_READONLY) && CopySelection(h, e)) Replace(h, e, u"", true);
      return;
    case 0x1A: if (!(style & ES_READONLY)) Undo(h, e); return;  // Ctrl+Z
    default: break;
  }
  if (style & ES_READONLY) {
    MessageBeep(0);
    return;
  }
  if (ch == 0x08) {  // Backspace
    if (SelMin(e) == SelMax(e)) {
      if (e.caret == 0) return;
      // Selects the character before the caret, or a whole line break, and leaves the caret where
      // the run's last step put it.
      e.anchor = PrevPos(e, e.caret);
      Replace(h, e, u"", true, kRunBackspace);
      return;
    }
    Replace(h, e, u"", true);
    return;
  }
  // Enter gives '\r', Ctrl+Enter '\n': both break the line of a multi-line edit.
  if (ch == u'\r' || ch == u'\n') {
    // Counted as typing, so a line break inside typed text belongs to the same undo step.
    if (Multi(h)) Replace(h, e, u"\r\n", true, kRunTyping);
    return;
  }
  if (ch == u'\t' && !Multi(h)) return;
  if (ch < 0x20 && ch != u'\t') return;
  if ((style & ES_NUMBER) && (ch < u'0' || ch > u'9')) {
    MessageBeep(0);
    return;
  }
  Replace(h, e, std::u16string(1, char16_t(ch)), true, kRunTyping);
}

void EditPaint(HWND h, Edit& e, HDC dc) {
  RECT rc;
  GetClientRect(h, &rc);
  const DWORD style = StyleOf(h);
  const bool enabled = IsWindowEnabled(h) != FALSE;
  // Read-only and disabled edits take the static colours, as dialogs expect.
  const UINT ctlMsg = (!enabled || (style & ES_READONLY)) ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT;
  HBRUSH br = ControlBrush(h, dc, ctlMsg);
  // Paints the whole client area, as WM_ERASEBKGND does nothing.
  FillRect(dc, &rc, br);
  HGDIOBJ oldFont = SelectObject(dc, ControlFont(h));
  // Set after ControlBrush, so that grey replaces a text colour put into the DC there.
  if (!enabled) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  SetBkMode(dc, TRANSPARENT);
  TEXTMETRICW tm = {};
  GetTextMetricsW(dc, &tm);
  const int lh = std::max(1, int(tm.tmHeight));
  // Without the focus the selection is kept but not shown, unless ES_NOHIDESEL asks for it.
  const bool showSel = (e.focus || (style & ES_NOHIDESEL)) && SelMin(e) != SelMax(e);
  auto starts = LineStarts(e.text);
  const RECT fr = FormatRect(h, e);
  for (size_t li = size_t(std::max(0, e.topLine)); li < starts.size(); ++li) {
    const int y = (int(li) - e.topLine) * lh;
    if (y >= rc.bottom) break;
    const size_t ls = starts[li], le = LineEnd(e.text, ls);
    const POINT at = PosOf(h, e, ls);
    std::u16string shown = Shown(e, ls, le);
    // Keeps text that is scrolled sideways out of the margins.
    RECT clip = {fr.left, y, fr.right, y + lh};
    ExtTextOutW(dc, at.x, y, ETO_CLIPPED, &clip, shown.c_str(), UINT(shown.size()), nullptr);
    if (showSel) {
      // The line is already drawn in full; its selected part, cut to this line, is drawn again
      // over it.
      const size_t a = std::max(SelMin(e), ls), b = std::min(SelMax(e), le);
      // The second case is an empty line inside the selection. With "ab\r\n\r\ncd" all selected,
      // the middle line has a and b both 4 and the selection goes on to 8, so a narrow strip is
      // still drawn.
      if (a < b || (SelMax(e) > le && SelMin(e) <= le && a == b && li + 1 < starts.size())) {
        // A selected line break shows as half an average character's width after the line.
        const int xa = PosOf(h, e, a).x, xb = PosOf(h, e, b).x + (SelMax(e) > le ? tm.tmAveCharWidth / 2 : 0);
        RECT sel = {std::max(xa, int(fr.left)), y, std::min(xb, int(fr.right)), y + lh};
        FillRect(dc, &sel, GetSysColorBrush(COLOR_HIGHLIGHT));
        std::u16string part = Shown(e, a, b);
        SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        ExtTextOutW(dc, xa, y, ETO_CLIPPED, &sel, part.c_str(), UINT(part.size()), nullptr);
        SetTextColor(dc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
      }
    }
    if (!Multi(h)) break;
  }
  SelectObject(dc, oldFont);
}

// The answer depends on the key being asked about; m may be null when the question is a general
// one.
UINT DlgCode(HWND h, const MSG* m) {
  UINT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS | ComboEditDlgCode(h, m);
  if (Multi(h)) {
    code |= DLGC_WANTALLKEYS;
    // Tab, Escape and plain Enter are left to the dialog. Enter stays with the edit when
    // ES_WANTRETURN is set or Ctrl is held, so Ctrl+Enter can still break a line.
    if (m && m->message == WM_KEYDOWN &&
        (m->wParam == VK_TAB || m->wParam == VK_ESCAPE ||
         (m->wParam == VK_RETURN && !(StyleOf(h) & ES_WANTRETURN) && !(GetKeyState(VK_CONTROL) & 0x8000))))
      code &= ~UINT(DLGC_WANTALLKEYS);
  }
  return code;
}

}  // namespace

LRESULT CALLBACK EditProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Edit* e = StateOf<Edit>(h);
  // There is no state before WM_NCCREATE makes it or after WM_NCDESTROY frees it; messages at
  // those times get the default handling.
  if (!e && msg != WM_NCCREATE) return DefWindowProcW(h, msg, wp, lp);
  switch (msg) {
    case WM_NCCREATE: {
      Edit* s = MakeState<Edit>(h);
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      // A window name can also be a resource number in place of a pointer, and must not be read as
      // a string then.
      if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) s->text = cs->lpszName;
      if (cs && (cs->style & ES_PASSWORD)) s->password = u'*';
      if (!Multi(h)) {
        size_t br = s->text.find_first_of(u"\r\n");
        if (br != std::u16string::npos) s->text.resize(br);
      }
      return DefWindowProcW(h, msg, wp, lp);
    }
    case WM_NCDESTROY:
      FreeState<Edit>(h);
      return DefWindowProcW(h, msg, wp, lp);
    case WM_GETDLGCODE: return DlgCode(h, reinterpret_cast<const MSG*>(lp));
    case WM_SETTEXT: {
      std::u16string t = lp ? reinterpret_cast<LPCWSTR>(lp) : u"";
      if (!Multi(h)) {
        size_t br = t.find_first_of(u"\r\n");
        if (br != std::u16string::npos) t.resize(br);
      }
      e->text = t;
      // All state tied to the old text is reset before ReportChange, because the parent may query
      // the control from EN_UPDATE and the caret is scrolled into view from here.
      e->anchor = e->caret = 0;
      e->xScroll = 0;
      e->topLine = 0;
      e->modified = false;
      e->canUndo = false;
      e->run = kRunNone;
      ReportChange(h, *e);
      return TRUE;
    }
    case WM_GETTEXT: {
      if (!lp || wp == 0) return 0;
      // The caller's count includes the terminator: with "hello" and a count of 4, "hel" and a
      // zero are written and 3 is returned.
      const size_t n = std::min(e->text.size(), size_t(wp) - 1);
      std::memcpy(reinterpret_cast<WCHAR*>(lp), e->text.data(), n * sizeof(WCHAR));
      reinterpret_cast<WCHAR*>(lp)[n] = 0;
      return LRESULT(n);
    }
    case WM_GETTEXTLENGTH: return LRESULT(e->text.size());
    // Claims the background as erased; EditPaint fills it, which avoids a flash between the two.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT:
    case WM_PRINTCLIENT:
      return PaintClient(h, msg, wp, [&](HDC dc) { EditPaint(h, *e, dc); });
    case WM_SETFOCUS: {
      e->focus = true;
      Measure m(h);
      // The caret must exist before ShowCaretPos places it, and a new caret is hidden until
      // ShowCaret. The parent is told last, as it may destroy the window.
      CreateCaret(h, nullptr, 1, m.LineHeight());
      ShowCaretPos(h, *e);
      ShowCaret(h);
      InvalidateRect(h, nullptr, TRUE);
      NotifyParent(h, EN_SETFOCUS);
      return 0;
    }
    case WM_KILLFOCUS:
      e->focus = false;
      e->tracking = false;
      DestroyCaret();
      InvalidateRect(h, nullptr, TRUE);
      NotifyParent(h, EN_KILLFOCUS);
      return 0;
    case WM_ENABLE:
    case WM_SIZE: InvalidateRect(h, nullptr, TRUE); return DefWindowProcW(h, msg, wp, lp);
    case WM_SETFONT: {
      // The default handling comes first, as ShowCaretPos then measures with the control's font.
      LRESULT r = DefWindowProcW(h, msg, wp, lp);
      ShowCaretPos(h, *e);
      if (LOWORD(lp)) InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    case WM_LBUTTONDOWN: {
      if (GetFocus() != h) {
        SetFocus(h);
        if (StateOf<Edit>(h) != e) return 0;  // destroyed by its parent on EN_SETFOCUS
      }
      // Found after the focus change, whose handlers may have altered the text or scrolled it.
      const size_t at = CharAt(h, *e, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
      Select(h, *e, (wp & MK_SHIFT) ? e->anchor : at, at);
      // Capture brings the mouse moves here even when the pointer leaves the window, so a drag can
      // scroll the text.
      SetCapture(h);
      e->tracking = true;
      return 0;
    }
    case WM_MOUSEMOVE:
      if (e->tracking) Select(h, *e, e->anchor, CharAt(h, *e, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}));
      return 0;
    case WM_LBUTTONUP:
      if (e->tracking) {
        e->tracking = false;
        ReleaseCapture();
      }
      return 0;
    // Another window took the capture, so no button release may arrive to end the drag.
    case WM_CAPTURECHANGED: e->tracking = false; return 0;
    case WM_LBUTTONDBLCLK: {
      // A word: letters and digits around the point.
      size_t at = CharAt(h, *e, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
      // Any character above the space counts, punctuation too: a double click in "foo.bar baz"
      // takes all of "foo.bar".
      auto word = [](char16_t c) { return c > u' ' && c != u'\r' && c != u'\n'; };
      size_t a = at, b = at;
      while (a > 0 && word(e->text[a - 1])) --a;
      while (b < e->text.size() && word(e->text[b])) ++b;
      Select(h, *e, a, b);
      return 0;
    }
    case WM_KEYDOWN:
      // ComboEditKey sees the key first; when it returns true, the edit does not act on it.
      if (!ComboEditKey(h, msg, wp)) Key(h, *e, UINT(wp));
      return 0;
    case WM_SYSKEYDOWN:
      if (ComboEditKey(h, msg, wp)) return 0;
      return DefWindowProcW(h, msg, wp, lp);
    case WM_CHAR: Char(h, *e, WCHAR(wp)); return 0;
    case WM_CUT:
      if (!(StyleOf(h) & ES_READONLY) && CopySelection(h, *e)) Replace(h, *e, u"", true);
      return 0;
    case WM_COPY: CopySelection(h, *e); return 0;
    case WM_PASTE: Paste(h, *e); return 0;
    case WM_CLEAR:
      if (!(StyleOf(h) & ES_READONLY) && SelMin(*e) != SelMax(*e)) Replace(h, *e, u"", true);
      return 0;
    case WM_UNDO:
    case EM_UNDO: {
      // Read before Undo, whose notifications may free e.
      const bool could = e->canUndo;
      Undo(h, *e);
      return could;
    }
    case EM_CANUNDO: return e->canUndo;
    // This also ends a typing run in effect, since Replace continues a run only while canUndo is
    // set.
    case EM_EMPTYUNDOBUFFER: e->canUndo = false; return 0;
    case EM_GETSEL: {
      if (wp) *reinterpret_cast<DWORD*>(wp) = DWORD(SelMin(*e));
      if (lp) *reinterpret_cast<DWORD*>(lp) = DWORD(SelMax(*e));
      // The packed result has 16 bits for each end, so larger offsets are given as 0xFFFF; the two
      // pointers, either of which may be null, receive the full values.
      return MAKELONG(WORD(std::min<size_t>(SelMin(*e), 0xFFFF)), WORD(std::min<size_t>(SelMax(*e), 0xFFFF)));
    }
    case EM_SETSEL: {
      const int a = int(wp), b = int(lp);
      const size_t n = e->text.size();
      if (a == -1) {
        Select(h, *e, e->caret, e->caret);  // no selection, the caret stays
        return 0;
      }
      // A negative end means the end of the text, so 0 and -1 select everything with the caret
      // last. Select cuts values that are too large.
      Select(h, *e, size_t(a < 0 ? 0 : a), b < 0 ? n : size_t(b));
      return 0;
    }
    case EM_REPLACESEL: {
      std::u16string s = lp ? reinterpret_cast<LPCWSTR>(lp) : u"";
      // A null string removes the selection. This also works on a read-only edit, as Replace does
      // not look at that style.
      Replace(h, *e, s, wp != 0);
      return 0;
    }
    // 0 asks for the largest limit. Text already longer than the new limit is not shortened.
    case EM_LIMITTEXT: e->limit = wp ? std::min<size_t>(size_t(wp), kMaxLimit) : kMaxLimit; return 0;
    case EM_GETLIMITTEXT: return LRESULT(e->limit);
    case EM_GETMODIFY: return e->modified;
    case EM_SETMODIFY: e->modified = wp != 0; return 0;
    case EM_SETREADONLY: {
      LONG s = GetWindowLongW(h, GWL_STYLE);
      SetWindowLongW(h, GWL_STYLE, wp ? (s | LONG(ES_READONLY)) : (s & ~LONG(ES_READONLY)));
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
    case EM_SETPASSWORDCHAR:
      if (Multi(h)) return 0;
      e->password = WCHAR(wp);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case EM_GETPASSWORDCHAR: return e->password;
    case EM_SETMARGINS:
      if (wp & EC_LEFTMARGIN) e->leftMargin = LOWORD(lp);
      if (wp & EC_RIGHTMARGIN) e->rightMargin = HIWORD(lp);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case EM_GETMARGINS: return MAKELONG(e->leftMargin, e->rightMargin);
    case EM_GETRECT:
      if (lp) *reinterpret_cast<RECT*>(lp) = FormatRect(h, *e);
      return 0;
    case EM_GETLINECOUNT: return LRESULT(LineStarts(e->text).size());
    case EM_LINEINDEX: {
      auto starts = LineStarts(e->text);
      const int line = int(wp) == -1 ? LineOf(starts, e->caret) : int(wp);
      return line >= 0 && size_t(line) < starts.size() ? LRESULT(starts[size_t(line)]) : -1;
    }
    case EM_LINEFROMCHAR: {
      auto starts = LineStarts(e->text);
      const size_t pos = int(wp) == -1 ? SelMin(*e) : std::min<size_t>(size_t(wp), e->text.size());
      return LineOf(starts, pos);
    }
    case EM_LINELENGTH: {
      auto starts = LineStarts(e->text);
      if (int(wp) == -1) {
        // The unselected letters of the lines the selection touches.
        const int la = LineOf(starts, SelMin(*e)), lb = LineOf(starts, SelMax(*e));
        // For "abcd\r\nefgh" with 2 to 8 selected, 2 letters stand before the selection on the
        // first line and 2 after it on the last, giving 4.
        const size_t before = SelMin(*e) - starts[size_t(la)];
        const size_t after = LineEnd(e->text, starts[size_t(lb)]) - SelMax(*e);
        return LRESULT(before + after);
      }
      // The parameter is an offset of a character, not a line number; the length is that of the
      // line holding it, without its break.
      const size_t pos = std::min<size_t>(size_t(wp), e->text.size());
      const size_t ls = starts[size_t(LineOf(starts, pos))];
      return LRESULT(LineEnd(e->text, ls) - ls);
    }
    case EM_GETLINE: {
      auto starts = LineStarts(e->text);
      if (!lp || wp >= starts.size()) return 0;
      WORD cap;
      // The caller puts the buffer's size into its first WORD. It must be read before the copy
      // below overwrites it.
      std::memcpy(&cap, reinterpret_cast<void*>(lp), sizeof(WORD));
      const size_t ls = starts[wp], le = LineEnd(e->text, ls);
      const size_t n = std::min<size_t>(le - ls, cap);
      std::memcpy(reinterpret_cast<WCHAR*>(lp), e->text.data() + ls, n * sizeof(WCHAR));  // not terminated
      return LRESULT(n);
    }
    case EM_GETFIRSTVISIBLELINE: return Multi(h) ? e->topLine : 0;
    case EM_LINESCROLL:
      if (!Multi(h)) return FALSE;
      // There is at least one line, so the upper bound is not below 0. Only the vertical amount in
      // lp is used.
      e->topLine = std::clamp(e->topLine + int(lp), 0, int(LineStarts(e->text).size()) - 1);
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    case EM_SCROLLCARET: ShowCaretPos(h, *e); InvalidateRect(h, nullptr, TRUE); return TRUE;
    case EM_POSFROMCHAR: {
      // An offset equal to the text's size is accepted and gives the place after the last letter.
      if (size_t(wp) > e->text.size()) return -1;
      const POINT p = PosOf(h, *e, size_t(wp));
      return MAKELONG(WORD(p.x), WORD(p.y));
    }
    case EM_CHARFROMPOS: {
      const POINT p = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      const size_t c = CharAt(h, *e, p);
      const int line = LineOf(LineStarts(e->text), c);
      return MAKELONG(WORD(std::min<size_t>(c, 0xFFFF)), WORD(line));
    }
    default: return DefWindowProcW(h, msg, wp, lp);
  }
}

}  // namespace qkui

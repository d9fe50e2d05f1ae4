/*
 * Shows message boxes by two routes: the kernel's own dialog, reached through RunKernelBox, and
 * the system's MessageBoxW, reached through QkMessageBox. Both resolve the owner, then offer the
 * message to the installed hook, and open a window only when there is no hook or it answers -1.
 * The application data, hook and centring state are shared by all threads under one lock.
 * QkMsgBoxSetAppData has to run before a hook is set, because it records the thread that may set
 * one and clears what was there.
 */
#include "base/qkmsgbox.h"

#include <cstring>
#include <mutex>
#include <string>

#include "base/qkformat.h"
#include "base/qkmsgboxdlg.h"
#include "base/qkstrings.h"
#include "base/qkwndutil.h"

namespace {

struct MsgBoxState {
  // Zero until set-up; no running thread has that id, so the hook setters refuse every caller
  // before then.
  DWORD uiThread = 0;
  HINSTANCE instance = nullptr;
  HWND mainWindow = nullptr;
  QKMSGBOXHOOK hook = nullptr;
  DWORD hookData = 0;
  WCHAR caption[128] = {};
};
MsgBoxState g_state;
// A function-local static is built on first use, so the lock is ready even for calls made during
// static initialisation. It is not recursive: hooks and callbacks must be called with it released.
std::mutex& StateLock() {
  static std::mutex lock;
  return lock;
}

size_t MsgboxLen(LPCWSTR s) { return s ? std::char_traits<char16_t>::length(s) : 0; }

const char16_t kInvalid[] = u"Invalid Message Box parameter...User intervention is needed!!!!";

// The no-UI handler: answers with the default button without showing anything.
int NoUIHook(DWORD, HWND, LPCWSTR text, LPCWSTR, UINT flags);
QKMSGBOXNOUICALLBACK g_noUICallback = nullptr;

// The low four bits of the flags choose the button set and bits 8 to 11 the default button. Flags
// 0x0103 mean set 3 (6, 7, 2) with index 1, so the answer is 7. On a thread other than the
// recorded one the answer is 0, which callers accept as final, so no box appears there either.
int NoUIHook(DWORD, HWND, LPCWSTR text, LPCWSTR, UINT flags) {
  QKMSGBOXNOUICALLBACK callback;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    if (GetCurrentThreadId() != g_state.uiThread) return 0;
    callback = g_noUICallback;
  }
  if (callback) callback(text ? text : u"");
  int ids[5];
  const int count = qk::MsgBoxButtonsOfSet(flags & 0x000Fu, ids);
  const UINT index = (flags & 0x0F00u) >> 8;
  // An index past the set's last button, such as flags 0x0201 with two buttons and index 2, has no
  // answer. The callback is told, and -1 makes the caller go on to the real box.
  if ((int)index >= count) {
    if (callback) callback(kInvalid);
    return -1;
  }
  return ids[index];
}

// A null owner is the last active popup of the recorded main window (none when none is
// recorded); -1 means no owner.
HWND OwnerOf(HWND owner) {
  if (owner == reinterpret_cast<HWND>(intptr_t(-1))) return nullptr;
  if (owner) return owner;
  HWND main;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    main = g_state.mainWindow;
  }
  // The recorded window may have been destroyed since set-up. Its last active popup is taken so
  // that the box opens above a dialog already on screen.
  return main && IsWindow(main) ? GetLastActivePopup(main) : nullptr;
}

// Filled by position in the callers, so the order of the fields matters. The pointers are borrowed
// from the caller and are used only while the box runs.
struct Request {
  HWND owner;
  UINT flags;
  LPCWSTR caption;
  LPCWSTR details;
  LPCWSTR checkText;
  int* checkState;
  LPCWSTR linkAddress;
  LPCWSTR linkText;
  bool checkRequired;  // the CustomEx variants refuse the check-box bit without a state
};

int RunKernelBox(const Request& r, LPCWSTR format, va_list* args) {
  // Either details bit is enough to demand a details text here, while the dialog shows a pane only
  // when both are set.
  if ((r.flags & QKMB_DETAILS) && !r.details) return 0;
  if (r.checkRequired && (r.flags & QKMB_CHECKBOX) && !r.checkState) return 0;
  if (!format) format = u"";
  const HWND owner = OwnerOf(r.owner);
  std::u16string text;
  // A format without "$" or "%" is taken as it is, which also spares it the 2048 character buffer.
  // The argument list is copied because the caller still ends its own.
  if (args && (std::u16string_view(format).find_first_of(u"$%") != std::u16string_view::npos)) {
    WCHAR buffer[2048];
    va_list copy;
    va_copy(copy, *args);
    QkNVPrintF(buffer, 2048, nullptr, format, copy);
    va_end(copy);
    text = buffer;
  } else {
    text = format;
  }
  QKMSGBOXHOOK hook;
  DWORD data;
  WCHAR caption[128];
  HINSTANCE instance;
  {
    // The settings are copied out so that the lock is free while the hook or dialog runs. Either
    // may come back into this code and take the lock again, which would otherwise deadlock.
    std::lock_guard<std::mutex> guard(StateLock());
    hook = g_state.hook;
    data = g_state.hookData;
    instance = g_state.instance;
    std::memcpy(caption, g_state.caption, sizeof caption);
  }
  if (hook) {
    std::u16string shown = text;
    // A hook has no parameter for details, so they are appended to the text between marker lines.
    if (r.flags & QKMB_DETAILS) {
      shown += u"\r\n<Details>\r\n";
      shown += r.details;
      shown += u"\r\n</Details>";
    }
    const int answer = hook(data, owner, shown.c_str(), caption, r.flags);
    if (answer != -1) return answer;
  }
  qk::MsgBoxRequest request;
  request.flags = r.flags;
  // The pointers stay good because the dialog is modal: text lives until RunMsgBoxDialog returns.
  request.text = text.c_str();
  request.details = r.details;
  request.checkText = r.checkText;
  request.checkState = r.checkState;
  request.caption = r.caption;
  request.linkAddress = r.linkAddress;
  request.linkText = r.linkText;
  return int(qk::RunMsgBoxDialog(instance, owner, request));
}

}  // namespace

namespace qk {
HWND MsgBoxMainWindow() {
  std::lock_guard<std::mutex> guard(StateLock());
  return g_state.mainWindow;
}

void MsgBoxDefaultCaption(LPWSTR buffer, int cchBuffer) {
  if (!buffer || cchBuffer <= 0) return;
  std::lock_guard<std::mutex> guard(StateLock());
  // A caption too long for the buffer is cut to leave room for the terminator: a buffer of 8 gets
  // at most 7 characters.
  size_t n = std::min<size_t>(MsgboxLen(g_state.caption), size_t(cchBuffer - 1));
  std::memcpy(buffer, g_state.caption, n * sizeof(WCHAR));
  buffer[n] = 0;
}
}  // namespace qk

// Starts from a blank state, so hooks set earlier are dropped and must be set again afterwards.
// The calling thread becomes the one allowed to set them.
QK_API BOOL QkMsgBoxSetAppData(HINSTANCE instance, HWND mainWindow, LPCWSTR defaultCaption) {
  std::lock_guard<std::mutex> guard(StateLock());
  g_state = MsgBoxState{};
  g_noUICallback = nullptr;
  g_state.uiThread = GetCurrentThreadId();
  g_state.instance = instance;
  g_state.mainWindow = mainWindow;
  const size_t n = std::min<size_t>(MsgboxLen(defaultCaption), 127);
  if (n) std::memcpy(g_state.caption, defaultCaption, n * sizeof(WCHAR));
  g_state.caption[n] = 0;
  return TRUE;
}

QK_API BOOL QkMsgBoxSetHook(QKMSGBOXHOOK hook, DWORD data) {
  std::lock_guard<std::mutex> guard(StateLock());
  if (GetCurrentThreadId() != g_state.uiThread) return FALSE;
  g_state.hook = hook;
  g_state.hookData = hook ? data : 0;
  return TRUE;
}

// A null callback takes out the no-UI handler only if it is the installed hook; a hook of the
// host's own stays in place.
QK_API BOOL QkMsgBoxSetNoUIHook(QKMSGBOXNOUICALLBACK callback) {
  std::lock_guard<std::mutex> guard(StateLock());
  if (GetCurrentThreadId() != g_state.uiThread) return FALSE;
  if (callback) {
    g_state.hook = NoUIHook;
    g_state.hookData = 0;
    g_noUICallback = callback;
  } else if (g_state.hook == NoUIHook) {
    g_state.hook = nullptr;
    g_noUICallback = nullptr;
  }
  return TRUE;
}

// A macro because va_start must be used in the variadic function itself. It declares variables and
// returns, so it has to be the last statement of the body.
#define QK_RUN_VARIADIC(request, format)           \
  va_list args;                                    \
  va_start(args, format);                          \
  const int answer = RunKernelBox(request, format, &args); \
  va_end(args);                                    \
  return answer

QK_API int QkMsgBox_CustomF(HWND owner, UINT flags, LPCWSTR details, LPCWSTR format, ...) {
  const Request r{owner, flags, nullptr, details, nullptr, nullptr, nullptr, nullptr, false};
  QK_RUN_VARIADIC(r, format);
}

QK_API int QkMsgBox_CustomNoF(HWND owner, UINT flags, LPCWSTR details, LPCWSTR text) {
  // The text goes in as an argument of "%s", so percent signs inside it are not read as format
  // codes.
  return QkMsgBox_CustomF(owner, flags, details, u"%s", text ? text : u"");
}

QK_API int QkMsgBox_TitledF(HWND owner, UINT flags, LPCWSTR caption, LPCWSTR details, LPCWSTR format, ...) {
  const Request r{owner, flags, caption, details, nullptr, nullptr, nullptr, nullptr, false};
  QK_RUN_VARIADIC(r, format);
}

QK_API int QkMsgBox_TitledNoF(HWND owner, UINT flags, LPCWSTR caption, LPCWSTR details, LPCWSTR text) {
  return QkMsgBox_TitledF(owner, flags, caption, details, u"%s", text ? text : u"");
}

QK_API int QkMsgBox_CustomExF(HWND owner, UINT flags, LPCWSTR details, LPCWSTR checkText, int* checkState,
                              LPCWSTR format, ...) {
  const Request r{owner, flags, nullptr, details, checkText, checkState, nullptr, nullptr, true};
  QK_RUN_VARIADIC(r, format);
}

QK_API int QkMsgBox_CustomExNoF(HWND owner, UINT flags, LPCWSTR details, LPCWSTR checkText, int* checkState,
                                LPCWSTR text) {
  return QkMsgBox_CustomExF(owner, flags, details, checkText, checkState, u"%s", text ? text : u"");
}

QK_API int QkMsgBox_CustomExLinkF(HWND owner, UINT flags, LPCWSTR details, LPCWSTR checkText, int* checkState,
                                  LPCWSTR linkAddress, LPCWSTR linkText, LPCWSTR format, ...) {
  const Request r{owner, flags, nullptr, details, checkText, checkState, linkAddress, linkText, true};
  QK_RUN_VARIADIC(r, format);
}

// ---- the standard box ---------------------------------------------------------------------------
namespace {

// The centring hook of QkMessageBox: it waits for the creation of a "#32770" window with the box's
// caption, and centres that window once it has laid itself out, when it is first shown.
struct CenterHook {
  HHOOK hook = nullptr;
  HWND box = nullptr;
  WCHAR caption[128] = {};
};
// There is one slot for the whole process; a box opened while it is taken is shown without
// centring.
CenterHook g_center;

// Empties the slot under the lock and unhooks after releasing it. A second call finds a null
// handle and does nothing, so both the hook procedure and QkMessageBox may call it.
void RemoveCenterHook() {
  HHOOK hook;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    hook = g_center.hook;
    g_center = CenterHook{};
  }
  if (hook) UnhookWindowsHookEx(hook);
}

LRESULT CALLBACK CenterHookProc(int code, WPARAM wp, LPARAM lp) {
  const auto* cwp = reinterpret_cast<const CWPSTRUCT*>(lp);
  HHOOK hook;
  HWND box;
  WCHAR caption[128];
  {
    std::lock_guard<std::mutex> guard(StateLock());
    hook = g_center.hook;
    box = g_center.box;
    std::memcpy(caption, g_center.caption, sizeof caption);
  }
  if (code >= 0 && cwp) {
    if (!box && cwp->message == WM_CREATE) {
      WCHAR cls[16], title[128];
      if (GetClassNameW(cwp->hwnd, cls, 16) && std::u16string_view(cls) == u"#32770") {
        // The title buffer holds 127 characters, as the stored caption does, so longer captions
        // are compared by the same leading part.
        GetWindowTextW(cwp->hwnd, title, 128);
        if (std::u16string_view(title) == std::u16string_view(caption)) {
          std::lock_guard<std::mutex> guard(StateLock());
          g_center.box = cwp->hwnd;
        }
      }
    } else if (box && cwp->hwnd == box && cwp->message == WM_SHOWWINDOW && cwp->wParam) {
      QkWndCenter(box, nullptr, POINT{0, 0}, 0x8001);
      RemoveCenterHook();
    }
  }
  return CallNextHookEx(hook, code, wp, lp);
}

}  // namespace

QK_API int QkMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT flags) {
  owner = OwnerOf(owner);
  QKMSGBOXHOOK hook;
  DWORD data;
  WCHAR defaultCaption[128];
  {
    std::lock_guard<std::mutex> guard(StateLock());
    hook = g_state.hook;
    data = g_state.hookData;
    std::memcpy(defaultCaption, g_state.caption, sizeof defaultCaption);
  }
  if (hook) {
    const int answer = hook(data, owner, text ? text : u"", caption, flags);
    if (answer != -1) return answer;
  }
  if (!caption) caption = defaultCaption;
  bool centring = false;
  if (flags != (MB_SYSTEMMODAL | MB_ICONHAND)) {
    std::lock_guard<std::mutex> guard(StateLock());
    if (!g_center.hook) {
      // The hook covers this thread alone, and the box is created later on this same thread, so
      // the caption below is stored before the hook can need it.
      g_center.hook = SetWindowsHookExW(WH_CALLWNDPROC, CenterHookProc, nullptr, GetCurrentThreadId());
      const size_t n = std::min<size_t>(MsgboxLen(caption), 127);
      std::memcpy(g_center.caption, caption, n * sizeof(WCHAR));
      g_center.caption[n] = 0;
      centring = g_center.hook != nullptr;
    }
  }
  const int answer = MessageBoxW(owner, text ? text : u"", caption, flags);
  // Clears up when the box was never shown; otherwise the hook has normally removed itself
  // already.
  if (centring) RemoveCenterHook();
  return answer;
}

namespace {
int VMsgBoxF(HWND owner, UINT flags, LPCWSTR format, va_list args) {
  WCHAR text[2048];
  // Keeps the text a valid empty string should the formatter write nothing.
  text[0] = 0;
  QkNVPrintF(text, 2048, nullptr, format ? format : u"", args);
  WCHAR caption[128];
  qk::MsgBoxDefaultCaption(caption, 128);
  return QkMessageBox(owner, text, caption, flags);
}
}  // namespace

QK_API int QkMsgBoxF(HWND owner, UINT flags, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const int answer = VMsgBoxF(owner, flags, format, args);
  va_end(args);
  return answer;
}

QK_API int QkMsgBoxNoF(HWND owner, UINT flags, LPCWSTR text) {
  return QkMsgBoxF(owner, flags, u"%s", text ? text : u"");
}

QK_API int QkMsgBoxId(HQKLANG hLang, HWND owner, UINT flags, UINT stringId, ...) {
  // A null string is accepted here, since VMsgBoxF formats an empty text in its place.
  LPCWSTR format = QkGetString(hLang, DWORD(stringId));
  va_list args;
  va_start(args, stringId);
  const int answer = VMsgBoxF(owner, flags, format, args);
  va_end(args);
  return answer;
}

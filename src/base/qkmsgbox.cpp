#include "base/qkmsgbox.h"

#include <cstring>
#include <mutex>
#include <string>

#include "base/qkformat.h"

namespace {

struct MsgBoxState {
  DWORD uiThread = 0;
  HINSTANCE instance = nullptr;
  HWND mainWindow = nullptr;
  QKMSGBOXHOOK hook = nullptr;
  DWORD hookData = 0;
  WCHAR caption[128] = {};
};
MsgBoxState g_state;
std::mutex& StateLock() {
  static std::mutex lock;
  return lock;
}

size_t Len(LPCWSTR s) { return s ? std::char_traits<char16_t>::length(s) : 0; }

const char16_t kInvalid[] = u"Invalid Message Box parameter...User intervention is needed!!!!";

// The button ids of a set of the kernel's box; a set not in the table is the one-button OK set.
int ButtonsOfSet(UINT set, int ids[5]) {
  static const struct {
    UINT set;
    int count;
    int ids[5];
  } kSets[] = {{1, 2, {1, 2}},          {2, 3, {3, 4, 5}},         {3, 3, {6, 7, 2}},
               {4, 2, {6, 7}},          {5, 2, {4, 2}},            {10, 4, {6, 100, 7, 2}},
               {11, 3, {6, 7, 101}},    {12, 4, {6, 7, 102, 2}},   {13, 5, {6, 100, 7, 102, 2}}};
  for (const auto& s : kSets)
    if (s.set == set) {
      std::memcpy(ids, s.ids, sizeof s.ids);
      return s.count;
    }
  ids[0] = 1;
  return 1;
}

// The no-UI handler: answers with the default button without showing anything.
int NoUIHook(DWORD, HWND, LPCWSTR text, LPCWSTR, UINT flags);
QKMSGBOXNOUICALLBACK g_noUICallback = nullptr;

int NoUIHook(DWORD, HWND, LPCWSTR text, LPCWSTR, UINT flags) {
  QKMSGBOXNOUICALLBACK callback;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    if (GetCurrentThreadId() != g_state.uiThread) return 0;
    callback = g_noUICallback;
  }
  if (callback) callback(text ? text : u"");
  int ids[5];
  const int count = ButtonsOfSet(flags & 0x000Fu, ids);
  const UINT index = (flags & 0x0F00u) >> 8;
  if ((int)index >= count) {
    if (callback) callback(kInvalid);
    return -1;
  }
  return ids[index];
}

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
  if ((r.flags & QKMB_DETAILS) && !r.details) return 0;
  if (r.checkRequired && (r.flags & QKMB_CHECKBOX) && !r.checkState) return 0;
  if (!format) format = u"";
  HWND owner = r.owner;
  if (owner == (HWND)(intptr_t)-1) owner = nullptr;
  std::u16string text;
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
  {
    std::lock_guard<std::mutex> guard(StateLock());
    hook = g_state.hook;
    data = g_state.hookData;
    std::memcpy(caption, g_state.caption, sizeof caption);
  }
  if (hook) {
    std::u16string shown = text;
    if (r.flags & QKMB_DETAILS) {
      shown += u"\r\n<Details>\r\n";
      shown += r.details;
      shown += u"\r\n</Details>";
    }
    const int answer = hook(data, owner, shown.c_str(), caption, r.flags);
    if (answer != -1) return answer;
  }
  // The kernel's dialog runs on the window system's dialog manager; without it the box cannot
  // be created, which answers as the dialog manager's failure does.
  return -1;
}

}  // namespace

namespace qk {
void MsgBoxDefaultCaption(LPWSTR buffer, int cchBuffer) {
  if (!buffer || cchBuffer <= 0) return;
  std::lock_guard<std::mutex> guard(StateLock());
  size_t n = std::min<size_t>(Len(g_state.caption), size_t(cchBuffer - 1));
  std::memcpy(buffer, g_state.caption, n * sizeof(WCHAR));
  buffer[n] = 0;
}
}  // namespace qk

QK_API BOOL QkMsgBoxSetAppData(HINSTANCE instance, HWND mainWindow, LPCWSTR defaultCaption) {
  std::lock_guard<std::mutex> guard(StateLock());
  g_state = MsgBoxState{};
  g_noUICallback = nullptr;
  g_state.uiThread = GetCurrentThreadId();
  g_state.instance = instance;
  g_state.mainWindow = mainWindow;
  const size_t n = std::min<size_t>(Len(defaultCaption), 127);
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

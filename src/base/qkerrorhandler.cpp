/*
 * Turns result codes into messages, collects detail lines that go with them and shows both in a
 * message box; it also describes exceptions and dumps memory as text. A message is a context text
 * followed by the text of the code, which is searched in the tables added at run time before the
 * built-in ones. Details and the last message sit in one process-wide record behind a lock, while
 * composed texts are returned in per-thread buffers that later calls on the same thread overwrite.
 * Showing the box takes the details out of the record and clears it, so the next error starts
 * empty.
 */
#include "base/qkerrorhandler.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/qkformat.h"
#include "base/qkmsgbox.h"
#include "base/qkpath.h"
#include "base/qkresult.h"
#include "base/qkstrings.h"
#include "qkkernel_strings.h"

namespace qk {
// Created on first use, so it can be called during static initialization too. Hold
// ErrorDetailsLock while touching the record.
ErrorDetails& TheErrorDetails() {
  static ErrorDetails details{};
  return details;
}
// Not recursive: a function that holds it must not call another one that takes it, such as
// QkErrorHandler_GetErrorMessage.
std::mutex& ErrorDetailsLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace qk

namespace {

struct BuiltinRow {
  HRESULT hr;
  QKLANGSTRINGID* text;
};
// Pastes the hex digits into both the number and the name of the string: QK_HR(80004005) gives
// 0x80004005 and &QKLS_HR_80004005.
#define QK_HR(code) {(HRESULT)0x##code##u, &QKLS_HR_##code}
const BuiltinRow kBuiltin[] = {
#include "base/qkerrortable.inc"
};
#undef QK_HR

struct ContextRow {
  DWORD id;
  QKLANGSTRINGID* text;
};
#define QK_CTX(n) {n, &QKLS_CTX_##n}
// Row 0 must stay first, since its text stands in for every unknown context. There is no row 53,
// so that context gets the text of row 0 as well.
const ContextRow kContexts[] = {
    QK_CTX(0),  QK_CTX(1),  QK_CTX(2),  QK_CTX(3),  QK_CTX(4),  QK_CTX(5),  QK_CTX(6),  QK_CTX(7),
    QK_CTX(8),  QK_CTX(9),  QK_CTX(10), QK_CTX(11), QK_CTX(12), QK_CTX(13), QK_CTX(14), QK_CTX(15),
    QK_CTX(16), QK_CTX(17), QK_CTX(18), QK_CTX(19), QK_CTX(20), QK_CTX(21), QK_CTX(22), QK_CTX(23),
    QK_CTX(24), QK_CTX(25), QK_CTX(26), QK_CTX(27), QK_CTX(28), QK_CTX(29), QK_CTX(30), QK_CTX(31),
    QK_CTX(32), QK_CTX(33), QK_CTX(34), QK_CTX(35), QK_CTX(36), QK_CTX(37), QK_CTX(38), QK_CTX(39),
    QK_CTX(40), QK_CTX(41), QK_CTX(42), QK_CTX(43), QK_CTX(44), QK_CTX(45), QK_CTX(46), QK_CTX(47),
    QK_CTX(48), QK_CTX(49), QK_CTX(50), QK_CTX(51), QK_CTX(52), QK_CTX(54), QK_CTX(55), QK_CTX(56),
    QK_CTX(57)};
#undef QK_CTX

struct Table {
  // Only the pointer is kept, so the caller's array must outlive every later lookup.
  const _qkerror_table* rows;
  DWORD count;
  HQKLANG lang;  // null: the kernel's language
};
constexpr int kMaxTables = 32;
Table g_tables[kMaxTables];
int g_tableCount = 0;
std::mutex& TablesLock() {
  static std::mutex lock;
  return lock;
}

// A full list gives S_FALSE, which SUCCEEDED accepts as well; only a comparison with S_OK shows
// that the table was added. Tables are never removed.
HRESULT AddTable(HQKLANG lang, const _qkerror_table* rows, DWORD count) {
  std::lock_guard<std::mutex> guard(TablesLock());
  if (g_tableCount >= kMaxTables) return S_FALSE;
  // Null rows make an empty table, whatever the count says, but it still takes one of the 32
  // places.
  g_tables[g_tableCount++] = {rows, rows ? count : 0, lang};
  return S_OK;
}

constexpr size_t kErrorText = 2048;
constexpr size_t kDetails = 8192;
// One buffer per thread, so a returned text is not disturbed by other threads, only by the next
// call on the same one.
thread_local WCHAR t_message[kErrorText];
thread_local WCHAR t_details[kDetails];

size_t Len(LPCWSTR s) { return std::char_traits<char16_t>::length(s); }
// Cuts the text to fit and always terminates it: room 50 keeps at most 49 characters. A null
// source gives an empty text. The room must be at least 1, because room - 1 would wrap around at
// 0.
void Copy(LPWSTR dest, size_t room, LPCWSTR src) {
  size_t n = src ? Len(src) : 0;
  if (n >= room) n = room - 1;
  if (n) std::memcpy(dest, src, n * sizeof(WCHAR));
  dest[n] = 0;
}

// A code text is a format without arguments: its tokens ("$(AppName)") are expanded, but a
// conversion ("%s", "$d") is written as it stands instead of reading an argument nobody passed.
std::u16string TokensOnly(LPCWSTR text) {
  std::u16string out;
  for (const WCHAR* p = text; *p; ++p) {
    // Doubling makes the formatter print the sign itself: "50% of $(AppName)" becomes "50%% of
    // $(AppName)", with the token left to be expanded.
    if (*p == u'%') {
      out += u"%%";
    } else if (*p == u'$' && p[1] != u'(') {
      out += u"$$";
    } else {
      out += *p;
    }
  }
  return out;
}

HRESULT Format(LPWSTR dest, UINT room, UINT* written, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const HRESULT hr = QkNVPrintF(dest, room, written, format, args);
  va_end(args);
  return hr;
}

// The caller holds the lock. Setting ownerThread to 0 lets any thread claim the next set of
// details; errorText is kept.
void ClearDetailsLocked() {
  qk::ErrorDetails& d = qk::TheErrorDetails();
  d.lastId = 0;
  d.ownerThread = 0;
  d.lineCount = 0;
  d.details[0] = 0;
  d.hyperlinkAddress[0] = 0;
  d.hyperlinkText[0] = 0;
}

const struct {
  DWORD code;
  const char* name;
} kExceptionNames[] = {
    {0x80000001u, "guard page violation"},     {0x80000002u, "datatype misalignment"},
    {0x80000003u, "breakpoint"},               {0x80000004u, "single step"},
    {0xC0000005u, "access violation"},         {0xC0000006u, "in page error"},
    {0xC0000008u, "invalid handle"},           {0xC0000017u, "no memory"},
    {0xC000001Du, "illegal instruction"},      {0xC0000025u, "noncontinuable exception"},
    {0xC0000026u, "invalid disposition"},      {0xC000008Cu, "array bounds exceeded"},
    {0xC000008Du, "float denormal operand"},   {0xC000008Eu, "float divide by zero"},
    {0xC000008Fu, "float inexact result"},     {0xC0000090u, "float invalid operation"},
    {0xC0000091u, "float overflow"},           {0xC0000092u, "float stack check"},
    {0xC0000093u, "float underflow"},          {0xC0000094u, "integer divide by zero"},
    {0xC0000095u, "integer overflow"},         {0xC0000096u, "privileged instruction"},
    {0xC00000FDu, "stack overflow"},           {0xC000013Au, "control+c exit"}};

// Gives a fixed text for a code that is not in the table, so the result is never null.
const char* ExceptionName(DWORD code) {
  for (const auto& e : kExceptionNames)
    if (e.code == code) return e.name;
  return "Unknown Type";
}

// Appends a line when the rest of the buffer holds it with its terminator.
void AppendLine(char* buffer, DWORD cbBuffer, size_t& used, const char* line) {
  const size_t n = std::strlen(line);
  // A line goes in whole or not at all. With 90 characters used and a line of 9, a buffer of 100
  // is just enough. Callers see a full buffer by used staying the same.
  if (used + n + 1 > cbBuffer) return;
  // The terminator is copied but not counted, so the next line overwrites it and the buffer is a
  // proper string after each step.
  std::memcpy(buffer + used, line, n + 1);
  used += n;
}

}  // namespace

// The null language is resolved at each lookup, so the texts follow the kernel's language at that
// time, not at the time of adding.
QK_API HRESULT QkErrorHandler_AddErrorTable(const _qkerror_table* rows, DWORD count) {
  return AddTable(nullptr, rows, count);
}

QK_API HRESULT QkErrorHandler_AddErrorTable(HQKLANG hLang, const _qkerror_table_rcid* rows, DWORD count) {
  return AddTable(hLang, rows, count);
}

// The first match wins, in the order the tables were added, so an added table can replace a
// built-in text. Null means that the code is unknown everywhere.
QK_API LPCWSTR QkErrorHandler_GetHresultString(HRESULT hr) {
  {
    // Held while the matching string is fetched too; the built-in rows are constant and need no
    // lock.
    std::lock_guard<std::mutex> guard(TablesLock());
    for (int t = 0; t < g_tableCount; ++t) {
      const Table& table = g_tables[t];
      for (DWORD i = 0; i < table.count; ++i)
        if (table.rows[i].hr == hr)
          return QkGetStringSmart(table.lang ? table.lang : qk::KernelLang(), table.rows[i].text);
    }
  }
  for (const BuiltinRow& row : kBuiltin)
    if (row.hr == hr) return qk::KernelString(*row.text);
  return nullptr;
}

QK_API LPCWSTR QkErrorHandler_GetContextString(UINT_PTR context) {
  // From 0x10000 on, the context is itself a pointer to the text and is returned unchanged.
  if (context >= 0x10000) return reinterpret_cast<LPCWSTR>(context);
  for (const ContextRow& row : kContexts)
    if (row.id == context) return qk::KernelString(*row.text);
  return qk::KernelString(*kContexts[0].text);
}

// The returned text lies in this thread's buffer and lasts until the next call on the same thread;
// copy it to keep it longer.
QK_API LPCWSTR QkErrorHandler_GetErrorMessage(UINT_PTR context, HRESULT hr, LPCWSTR argument) {
  LPWSTR buffer = t_message;
  buffer[0] = 0;
  UINT written = 0;
  // The context text is the format and the argument its value; a null argument becomes an empty
  // text, so that "%s" has something to read.
  Format(buffer, kErrorText, &written, QkErrorHandler_GetContextString(context), argument ? argument : u"");
  // Ensures that at least 101 characters are left, enough for the replacement text below, which
  // has at most 99 and a terminator. A longer context text goes out without the code's text.
  if (written < 1948) {
    LPCWSTR code = QkErrorHandler_GetHresultString(hr);
    if (code) {
      // Written from the end of the context text, over its terminator.
      Format(buffer + written, UINT(kErrorText - written), nullptr, TokensOnly(code).c_str());
    } else {
      WCHAR missing[100];
      Format(missing, 100, nullptr, qk::KernelString(QKLS_ERR_MISSING), (unsigned)hr);
      Copy(buffer + written, kErrorText - written, missing);
    }
  }
  // Taken only after all lookups, so the lock on the tables is never requested while this one is
  // held.
  std::lock_guard<std::mutex> guard(qk::ErrorDetailsLock());
  Copy(qk::TheErrorDetails().errorText, kErrorText, buffer);
  return buffer;
}

// The caller frees the result with SysFreeString. The details are only read and stay for a later
// message box.
QK_API BSTR QkErrorHandler_ComposeErrorText(UINT_PTR context, HRESULT hr, LPCWSTR argument) {
  // Called before the lock is taken, because it takes the same lock itself and would otherwise
  // block forever.
  std::u16string text = QkErrorHandler_GetErrorMessage(context, hr, argument);
  {
    std::lock_guard<std::mutex> guard(qk::ErrorDetailsLock());
    const qk::ErrorDetails& d = qk::TheErrorDetails();
    if (d.lineCount) {
      text += u"\r\n<Details>\r\n";
      text += d.details;
      text += u"\r\n</Details>";
    }
  }
  return SysAllocStringLen(text.c_str(), UINT(text.size()));
}

QK_API int QkErrorHandler_DetailsInit() {
  std::lock_guard<std::mutex> guard(qk::ErrorDetailsLock());
  ClearDetailsLocked();
  return 0;
}

QK_API HRESULT QkErrorHandler_DetailsAddString(DWORD id, LPCWSTR format, ...) {
  const DWORD thread = GetCurrentThreadId();
  std::lock_guard<std::mutex> guard(qk::ErrorDetailsLock());
  qk::ErrorDetails& d = qk::TheErrorDetails();
  // The first line makes its thread the owner. Another thread may add a line only with the id of
  // the last one, which keeps lines of unrelated errors apart.
  if (!d.ownerThread)
    d.ownerThread = thread;
  else if (d.ownerThread != thread && id != d.lastId)
    return E_FAIL;
  if (!format) return E_POINTER;
  LPCWSTR line = format;
  // Text without either sign needs no formatting and is copied straight from the caller.
  if (std::char_traits<char16_t>::find(format, Len(format), u'$') ||
      std::char_traits<char16_t>::find(format, Len(format), u'%')) {
    va_list args;
    va_start(args, format);
    QkNVPrintF(t_details, kDetails, nullptr, format, args);
    va_end(args);
    line = t_details;
  }
  const size_t have = Len(d.details), add = Len(line);
  // Both sides count bytes. The old text, the new line and its line break must stay below 8192
  // characters, which leaves room for the terminator; a line that does not fit is refused whole.
  if ((2 + have + add) * 2 >= kDetails * 2) return E_FAIL;
  std::memcpy(d.details + have, line, add * sizeof(WCHAR));
  // Three characters: carriage return, line feed and the terminator.
  std::memcpy(d.details + have + add, u"\r\n", 3 * sizeof(WCHAR));
  ++d.lineCount;
  d.lastId = id;
  return S_OK;
}

// The three values are filled in even when there are no lines and the result is null.
QK_API LPCWSTR QkErrorHandler_DetailsInfo(DWORD* lastId, DWORD* lineCount, DWORD* ownerThread) {
  std::lock_guard<std::mutex> guard(qk::ErrorDetailsLock());
  const qk::ErrorDetails& d = qk::TheErrorDetails();
  if (lastId) *lastId = d.lastId;
  if (lineCount) *lineCount = d.lineCount;
  if (ownerThread) *ownerThread = d.ownerThread;
  if (!d.lineCount) return nullptr;
  // Copied so that the caller can read it without the lock. The next formatted detail line on this
  // thread overwrites the copy.
  Copy(t_details, kDetails, d.details);
  return t_details;
}

// Both texts are required and are cut to fit, at 2047 and 2082 characters. The link is not counted
// as a detail line, but it is cleared together with the lines.
QK_API HRESULT QkErrorHandler_DetailsSetHyperlink(LPCWSTR address, LPCWSTR text) {
  if (!address || !text) return E_POINTER;
  std::lock_guard<std::mutex> guard(qk::ErrorDetailsLock());
  qk::ErrorDetails& d = qk::TheErrorDetails();
  Copy(d.hyperlinkText, 2048, text);
  Copy(d.hyperlinkAddress, 2083, address);
  return S_OK;
}

// The id of the last detail line added, or 0 once the details have been cleared.
QK_API DWORD QkErrorHandler_GetLastError() {
  std::lock_guard<std::mutex> guard(qk::ErrorDetailsLock());
  return qk::TheErrorDetails().lastId;
}

QK_API int QkErrorHandler_MsgBox(HWND owner, UINT flags, UINT_PTR context, HRESULT hr, LPCWSTR argument,
                                 BOOL warning) {
  // A cancelled operation shows no box and returns 1, the value of IDOK. The collected details
  // stay where they are.
  if (hr == QK_E_CANCELLED) return 1;
  std::u16string text = QkErrorHandler_GetErrorMessage(context, hr, argument);
  return QkErrorHandler_MsgBoxText(owner, flags, text.c_str(), warning);
}

QK_API int QkErrorHandler_MsgBoxText(HWND owner, UINT flags, LPCWSTR text, BOOL warning) {
  WCHAR prefix[50];
  Copy(prefix, 50, qk::KernelString(QKLS_ERR_WARNING));
  // The caller's own setting is dropped; the flag comes back only when there are details to show.
  flags &= ~QKMB_DETAILS;
  std::u16string details, address, linkText;
  {
    // The details are copied and cleared in one step under the lock, which is released before the
    // box opens. Other threads can record errors while the user is still reading.
    std::lock_guard<std::mutex> guard(qk::ErrorDetailsLock());
    qk::ErrorDetails& d = qk::TheErrorDetails();
    if (d.lineCount && d.details[0]) {
      details.assign(d.details, std::min<size_t>(Len(d.details), kDetails - 1));
      flags |= QKMB_DETAILS;
    }
    address = d.hyperlinkAddress;
    linkText = d.hyperlinkText;
    ClearDetailsLocked();
  }
  std::u16string message = warning ? std::u16string(prefix) : std::u16string();
  message += text ? text : u"";
  // The message is passed as an argument of "%s", so a percent sign inside it is printed and not
  // taken for a conversion.
  return QkMsgBox_CustomExLinkF(owner, flags, details.c_str(), nullptr, nullptr, address.c_str(),
                                linkText.c_str(), u"%s", message.c_str());
}

// Meant to run as the filter of an exception block: EXCEPTION_EXECUTE_HANDLER makes that block's
// handler run, and EXCEPTION_CONTINUE_SEARCH passes the exception on.
QK_API LONG QkErrorHandler_ExceptionFilter(EXCEPTION_POINTERS* pointers, LPCWSTR threadLabel) {
  if (!pointers || !pointers->ExceptionRecord) return EXCEPTION_CONTINUE_SEARCH;
  // A datatype misalignment is passed on without any report.
  if (pointers->ExceptionRecord->ExceptionCode == 0x80000002u) return EXCEPTION_CONTINUE_SEARCH;
  char dump[4096];
  QkErrorHandler_DumpExceptionRecord(dump, sizeof dump, threadLabel, pointers, 0);
  // Under a debugger no box appears and the search goes on, so that the debugger gets the
  // exception.
  if (IsDebuggerPresent()) return EXCEPTION_CONTINUE_SEARCH;
  // Drops the lines and the owner of an earlier error, so that this thread can claim the record
  // and the box shows this exception alone.
  QkErrorHandler_DetailsInit();
  WCHAR caption[128];
  qk::MsgBoxDefaultCaption(caption, 128);
  // Static, which keeps these 8192 bytes off the stack of the thread that failed.
  static thread_local WCHAR wide[4096];
  const int n = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, dump, -1, wide, 4096);
  // After a failed conversion the buffer may hold the text of an earlier call, so it is emptied.
  if (n <= 0) wide[0] = 0;
  wide[4095] = 0;
  QkErrorHandler_DetailsAddString(0x8004E017u, caption);
  QkErrorHandler_DetailsAddString(0x8004E017u, wide);
  std::u16string text = QkErrorHandler_GetErrorMessage(0, (HRESULT)0x8004E017u, nullptr);
  QkErrorHandler_MsgBoxText(nullptr, 0x30, text.c_str(), FALSE);
  return EXCEPTION_EXECUTE_HANDLER;
}

QK_API void QkErrorHandler_DumpExceptionRecord(char* buffer, DWORD cbBuffer, LPCWSTR threadLabel,
                                               EXCEPTION_POINTERS* pointers, DWORD parts) {
  if (!buffer || !cbBuffer) return;
  buffer[0] = 0;
  if (!pointers || !pointers->ExceptionRecord) return;
  // The crash-report library has no counterpart here: nothing to tell.
  const EXCEPTION_RECORD& r = *pointers->ExceptionRecord;
  // 0 asks for every part.
  if (!parts) parts = ~0u;
  size_t used = 0;
  char line[1024];
  if (parts & QKERR_DUMP_EXCEPTION) {
    char access[64] = "";
    // Two parameters are read as those of an access violation: the first is 0 for a read, the
    // second is the address that was accessed, as in " READ:0x0000000000000010".
    if (r.NumberParameters == 2)
      std::snprintf(access, sizeof access, " %s:0x%016llX", r.ExceptionInformation[0] ? "WRITE" : "READ",
                    (unsigned long long)r.ExceptionInformation[1]);
    std::snprintf(line, sizeof line, "Exception 0x%X (%s)%s IP:0x%016llX\r\n", (unsigned)r.ExceptionCode,
                  ExceptionName(r.ExceptionCode), access, (unsigned long long)(uintptr_t)r.ExceptionAddress);
    AppendLine(buffer, cbBuffer, used, line);
  }
  if (parts & QKERR_DUMP_MODULE) {
    HMODULE module = nullptr;
    WCHAR path[MAX_PATH];
    Dl_info info;
    // The whole line is left out unless the address lies in a loaded module whose base and file
    // name can both be found.
    if (r.ExceptionAddress && dladdr(r.ExceptionAddress, &info) && info.dli_fbase &&
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           (LPCWSTR)r.ExceptionAddress, &module) &&
        GetModuleFileNameW(module, path, MAX_PATH)) {
      char name[MAX_PATH];
      if (WideCharToMultiByte(CP_ACP, 0, QkGetFileNamePtrW(path), -1, name, MAX_PATH, nullptr, nullptr) > 0) {
        const char* base = (const char*)info.dli_fbase;
        // The offset from the base stays the same wherever the module is loaded: address 0x401234
        // with base 0x400000 gives 0x1234.
        std::snprintf(line, sizeof line, "In Module '%s' at Address 0x%016llX + 0x%016llX\r\n", name,
                      (unsigned long long)(uintptr_t)base,
                      (unsigned long long)((const char*)r.ExceptionAddress - base));
        AppendLine(buffer, cbBuffer, used, line);
      }
    }
  }
  if (parts & QKERR_DUMP_THREAD) {
    char label[256] = "";
    if (threadLabel) WideCharToMultiByte(CP_ACP, 0, threadLabel, -1, label, sizeof label, nullptr, nullptr);
    // A conversion that fails for lack of room may leave no terminator, so one is set in any case.
    label[sizeof label - 1] = 0;
    // The id is that of the calling thread, so the dump has to be made on the thread that raised
    // the exception.
    std::snprintf(line, sizeof line, "Thread: %s ID=0x%X Stack=%s\r\n", label, (unsigned)GetCurrentThreadId(), "");
    AppendLine(buffer, cbBuffer, used, line);
  }
}

// Writes eight bytes a line, as address, hex values and characters, and returns the length without
// the terminator. The loop tests at its end, so a count of 0 still gives one line, with blanks for
// the values.
QK_API DWORD QkErrorHandler_DumpHex(char* buffer, DWORD cbBuffer, const void* address, DWORD count) {
  if (!buffer || !cbBuffer) return 0;
  buffer[0] = 0;
  const unsigned char* p = static_cast<const unsigned char*>(address);
  size_t used = 0;
  DWORD done = 0;
  do {
    char line[128];
    int n = std::snprintf(line, sizeof line, " %016llX: ", (unsigned long long)((uintptr_t)p + done));
    // Eight characters and a terminator. Places past the end stay 0, so the text ends after the
    // last real byte.
    char chars[9] = {};
    for (int i = 0; i < 8; ++i) {
      if (done + i >= count) {
        // As wide as a printed byte, so the characters of a short last line still line up: with a
        // count of 10, the second line has two values and six blanks.
        n += std::snprintf(line + n, sizeof line - n, "   ");
        continue;
      }
      const unsigned char* b = p ? p + done + i : nullptr;
      // Tested byte by byte, so an unreadable one prints as ".." and the readable ones beside it
      // still appear. A null address gives dots throughout.
      if (!b || IsBadReadPtr(b, 1)) {
        n += std::snprintf(line + n, sizeof line - n, ".. ");
        chars[i] = '.';
      } else {
        n += std::snprintf(line + n, sizeof line - n, "%02X ", *b);
        chars[i] = (*b >= 32 && *b <= 126) ? char(*b) : '.';
      }
    }
    std::snprintf(line + n, sizeof line - n, "%s\r\n", chars);
    const size_t before = used;
    AppendLine(buffer, cbBuffer, used, line);
    // The line did not fit, so the dump ends with the last whole one.
    if (used == before) break;
    done += 8;
  } while (done < count);
  return DWORD(used);
}

// Writes four 32-bit values a line. Unlike QkErrorHandler_DumpHex it gives an empty text for a
// count below 1.
QK_API DWORD QkErrorHandler_DumpHexDWords(char* buffer, DWORD cbBuffer, const void* address, int count) {
  if (!buffer || !cbBuffer) return 0;
  buffer[0] = 0;
  if (count < 1) return 0;
  const unsigned char* p = static_cast<const unsigned char*>(address);
  size_t used = 0;
  for (int done = 0; done < count; done += 4) {
    char line[128];
    int n = std::snprintf(line, sizeof line, " %016llX: ", (unsigned long long)((uintptr_t)p + (uintptr_t)done * 4));
    // A short last line is not padded, since no column follows the values: a count of 5 gives a
    // second line with one value, its address 16 higher.
    for (int i = 0; i < 4 && done + i < count; ++i) {
      const unsigned char* w = p ? p + (size_t)(done + i) * 4 : nullptr;
      if (!w || IsBadReadPtr(w, 4)) {
        n += std::snprintf(line + n, sizeof line - n, "........ ");
      } else {
        uint32_t v;
        // Copied because the address need not be aligned. The value prints in the machine's byte
        // order, so on x86 the bytes 78 56 34 12 appear as 12345678.
        std::memcpy(&v, w, 4);
        n += std::snprintf(line + n, sizeof line - n, "%08X ", v);
      }
    }
    std::snprintf(line + n, sizeof line - n, "\r\n");
    const size_t before = used;
    AppendLine(buffer, cbBuffer, used, line);
    if (used == before) break;
  }
  return DWORD(used);
}

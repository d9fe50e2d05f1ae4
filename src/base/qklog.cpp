// Log files and the developer's debug line.
#include "base/qklog.h"

#include <cstdarg>
#include <cstring>
#include <string>

namespace {

// The name part of a path: after the last '\', '/' or ':'.
LPCWSTR NamePart(LPCWSTR path) {
  LPCWSTR name = path;
  for (LPCWSTR p = path; *p; ++p)
    if (*p == u'\\' || *p == u'/' || *p == u':') name = p + 1;
  return name;
}

LPCWSTR LevelName(DWORD level) {
  switch (level) {
    case CLog::LOG_ERROR: return u"ERR ";
    case CLog::LOG_WARNING: return u"WARN";
    case CLog::LOG_INFO: return u"INFO";
    case CLog::LOG_DEBUG: return u"DBG ";
    default: return u"????";
  }
}

}  // namespace

CLog::CLog() : m_enabled(0), m_stream(nullptr), m_mask(0), m_sizeLimit(-1), m_shareMode(0) {
  m_path[0] = 0;
  m_previousPath[0] = 0;
  InitializeCriticalSection(&m_lock);
}

CLog::~CLog() {
  if (m_stream) fclose(m_stream);
  m_stream = nullptr;
  DeleteCriticalSection(&m_lock);
}

CLog::CLog(const CLog& other) = default;
CLog& CLog::operator=(const CLog& other) = default;

LPCWSTR CLog::GetLogFileName() const { return m_path; }

// Both ways of opening append, create a missing file and leave m_stream null on failure. Text mode
// turns each \n into CR LF.
HRESULT CLog::OpenFile() {
  if (m_shareMode) {
    m_stream = _wfsopen(m_path, u"a+t", int(m_shareMode));
    return m_stream ? S_OK : QK_E_FILEOPEN;
  }
  FILE* f = nullptr;
  if (_wfopen_s(&f, m_path, u"a+t") != 0 || !f) {
    m_stream = nullptr;
    return QK_E_FILEOPEN;
  }
  m_stream = f;
  return S_OK;
}

HRESULT CLog::Init(LPCWSTR path, DWORD mask, int sizeLimit, int shareMode) {
  if (!path || mask == 0) return E_INVALIDARG;
  EnterCriticalSection(&m_lock);
  lstrcpynW(m_path, path, MAX_PATH);
  lstrcpynW(m_previousPath, m_path, MAX_PATH);
  int len = lstrlenW(m_previousPath);
  lstrcpynW(m_previousPath + len, u".previous", MAX_PATH - len);
  m_mask = mask;
  m_sizeLimit = sizeLimit;
  m_shareMode = DWORD(shareMode);
  HRESULT hr = OpenFile();
  if (SUCCEEDED(hr)) m_enabled = 1;
  LeaveCriticalSection(&m_lock);
  return hr;
}

HRESULT CLog::Write(DWORD level, LPCWSTR sourceFile, int line, LPCWSTR format, ...) {
  if (!m_enabled) return QK_E_INITFAILED;
  if ((level & m_mask) == 0) return S_OK;
  EnterCriticalSection(&m_lock);
  // Checked again under the lock: while this thread waited, a failed rollover in another one may
  // have turned the log off.
  if (!m_enabled || !m_stream) {
    LeaveCriticalSection(&m_lock);
    return QK_E_INITFAILED;
  }
  // Tested before the line is written, so no line is split and the file can pass the limit by one
  // line: with a limit of 1000, a line that starts at 990 is written whole and the next one rolls
  // over.
  if (m_sizeLimit > 0 && ftell(m_stream) >= m_sizeLimit) {
    // The order matters: Windows would refuse the rename while this stream is open, and _wrename
    // fails while the target exists.
    fclose(m_stream);
    m_stream = nullptr;
    _wremove(m_previousPath);  // failures here are not reported: the new file appends
    _wrename(m_path, m_previousPath);
    HRESULT hr = OpenFile();
    if (FAILED(hr)) {
      // Later calls then give QK_E_INITFAILED until a new Init succeeds.
      m_enabled = 0;
      LeaveCriticalSection(&m_lock);
      return hr;
    }
  }
  if (level != LOG_PLAIN) qkfputws(LevelName(level), m_stream);
  if (m_mask & LOG_TIMESTAMP) {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    qkfwprintf(m_stream, u" %02d-%02d-%02d %02d:%02d:%02d ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
               t.wSecond);
  }
  if (m_mask & LOG_SOURCE)
    qkfwprintf(m_stream, u"%15s(%4d): ", sourceFile ? NamePart(sourceFile) : u"", line);
  WCHAR message[kMaxMessage + 1];
  message[0] = 0;
  if (format) {
    va_list args;
    va_start(args, format);
    // _TRUNCATE cuts the message to kMaxMessage characters and keeps the terminator; without it a
    // longer message would count as an invalid parameter.
    _vsnwprintf_s(message, kMaxMessage + 1, _TRUNCATE, format, args);
    va_end(args);
  }
  // The message goes in as an argument, so a '%' in it is not read as a format again.
  qkfwprintf(m_stream, u"%s\n", message);
  fflush(m_stream);
  LeaveCriticalSection(&m_lock);
  return S_OK;
}

void CLog::Shutdown() {
  m_enabled = 0;
  if (m_stream) fclose(m_stream);
  m_stream = nullptr;
}

// ---- QkDebugString ------------------------------------------------------------------------------

namespace {

// The opened flag records that opening was tried, not that it worked. A failed target is thus not
// tried again until CloseDebugTarget resets it.
struct DebugTarget {
  bool opened = false;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD ioctl = 0;
};

DebugTarget& Target() {
  static DebugTarget target;
  return target;
}

HANDLE OpenDebugFile(LPCWSTR path) {
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // An existing file is kept but written from its start, so older text beyond the new text
  // remains.
  if (h != INVALID_HANDLE_VALUE) SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  return h;
}

void OpenTarget(DebugTarget& t) {
  t.opened = true;
  WCHAR path[MAX_PATH + 1] = {};
  GetProfileStringW(u"Debug", u"LogToFilePath", u"COM1", path, MAX_PATH + 1);
  bool com = lstrcmpiW(path, u"COM1") == 0;
  t.file = OpenDebugFile(path);
  if (t.file == INVALID_HANDLE_VALUE && com) t.file = OpenDebugFile(u"AUX");
  if (t.file != INVALID_HANDLE_VALUE && (com || lstrcmpiW(path, u"AUX") == 0)) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // The current state is read first so that the port's other settings are kept.
    if (GetCommState(t.file, &dcb)) {
      dcb.BaudRate = CBR_115200;
      dcb.ByteSize = 8;
      SetCommState(t.file, &dcb);
    }
  }
  WCHAR code[32] = {};
  GetProfileStringW(u"Debug", u"DeviceIoctl", u"0", code, 32);
  t.ioctl = DWORD(_wtoi(code));
}

}  // namespace

void qk::CloseDebugTarget() {
  DebugTarget& t = Target();
  if (t.file != INVALID_HANDLE_VALUE) CloseHandle(t.file);
  t.file = INVALID_HANDLE_VALUE;
  t.ioctl = 0;
  t.opened = false;
}

QK_API BOOL QkDebugString(LPCWSTR text, BOOL newLine, int mode) {
  if (mode != 2) return FALSE;  // no screen to draw on
  DebugTarget& t = Target();
  if (!t.opened) OpenTarget(t);
  if (t.file == INVALID_HANDLE_VALUE) return FALSE;
  // 640 bytes for the text, its line end and a terminator: a longer text is cut.
  char bytes[640];
  int n = 0;
  if (text) {
    int room = int(sizeof bytes) - 3;
    int len = lstrlenW(text);
    // Asks for the size first, because WideCharToMultiByte fails on a short buffer instead of
    // cutting the text. The room is 637 bytes, so a text needing 700 is converted whole and its
    // first 637 bytes are kept.
    int need = WideCharToMultiByte(CP_ACP, 0, text, len, nullptr, 0, nullptr, nullptr);
    if (need > 0 && need <= room) {
      n = WideCharToMultiByte(CP_ACP, 0, text, len, bytes, room, nullptr, nullptr);
    } else if (need > room) {
      std::string all(size_t(need), '\0');
      WideCharToMultiByte(CP_ACP, 0, text, len, all.data(), need, nullptr, nullptr);
      memcpy(bytes, all.data(), size_t(room));
      n = room;
    }
    if (n < 0) n = 0;
  }
  if (newLine) {
    // Device control calls get a bare line feed; WriteFile gets CR LF.
    if (t.ioctl == 0) bytes[n++] = '\r';
    bytes[n++] = '\n';
  }
  bytes[n] = 0;
  DWORD done = 0;
  if (t.ioctl) return DeviceIoControl(t.file, t.ioctl, bytes, DWORD(n), nullptr, 0, &done, nullptr);
  return WriteFile(t.file, bytes, DWORD(n), &done, nullptr);
}

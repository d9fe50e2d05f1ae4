// The file I/O logger and the manager's line formatters.
#include "shared/filemng/qkfiolog.h"

#include <cstdarg>

// The CLog belongs to this object from here to the destructor, while the count starts at 0. A
// creator whose first QueryInterface fails therefore has to delete the logger itself, as
// QKFileIO_CreateInstance does.
CQkLogger::CQkLogger() : m_log(new CLog()), m_refs(0) {}

CQkLogger::~CQkLogger() {
  if (m_log) {
    m_log->Shutdown();
    delete m_log;
  }
  m_log = nullptr;
}

HRESULT CQkLogger::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IQkLogger) {
    *out = static_cast<IQkLogger*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG CQkLogger::AddRef() { return InterlockedIncrement(&m_refs); }

ULONG CQkLogger::Release() {
  ULONG refs = InterlockedDecrement(&m_refs);
  if (refs == 0) delete this;
  return refs;
}

HRESULT CQkLogger::Init(LPCWSTR path, DWORD mask, INT sizeLimit, INT shareMode) {
  if (!m_log) return E_OUTOFMEMORY;
  return m_log->Init(path, mask, sizeLimit, shareMode);
}

HRESULT CQkLogger::Shutdown() {
  if (m_log) m_log->Shutdown();
  return S_OK;
}

HRESULT CQkLogger::Write(DWORD level, LPCWSTR source, DWORD line, LPCWSTR message) {
  if (m_log) m_log->Write(level, source, INT(line), u"%s", message ? message : u"");
  return S_OK;
}

HRESULT CQkLogger::GetLogFileName(LPWSTR buffer, INT size) {
  if (buffer && size >= 1) lstrcpynW(buffer, m_log ? m_log->GetLogFileName() : u"", size);
  return S_OK;
}

namespace {

int FormatInto(LPWSTR buffer, DWORD size, LPCWSTR format, va_list args) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  if (!format) return 0;
  // _TRUNCATE cuts a long result instead of raising the invalid-parameter handler, but the call
  // then returns -1. That is why the length is measured from the buffer below: size 8 and ten
  // characters of output leave seven characters, and 7 is returned.
  _vsnwprintf_s(buffer, size, _TRUNCATE, format, args);
  buffer[size - 1] = 0;
  return lstrlenW(buffer);
}

}  // namespace

QK_API int QkFio_FormatLogLine(LPWSTR buffer, DWORD size, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatInto(buffer, size, format, args);
  va_end(args);
  return n;
}

QK_API void QkFio_DebugTrace(LPCWSTR format, ...) {
  static constexpr WCHAR kPrefix[] = u"[TARVO][FILEMNG] ";
  static constexpr DWORD kLine = 1024;
  WCHAR line[kLine];
  lstrcpynW(line, kPrefix, kLine);
  const DWORD used = DWORD(lstrlenW(line));
  va_list args;
  va_start(args, format);
  // The prefix takes 17 of the 1024 cells, so FormatInto gets 1007 and writes at most 1006
  // characters plus the terminator. A null format leaves the prefix alone on the line.
  FormatInto(line + used, kLine - used, format, args);
  va_end(args);
  OutputDebugStringW(line);
}

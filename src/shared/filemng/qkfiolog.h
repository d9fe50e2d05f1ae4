// The file I/O log: a reference-counted logger over a CLog, through which the manager and the
// plug-ins write, and the two line formatters of the manager.
#pragma once
#include "base/qkapi.h"
#include "base/qklog.h"

// The log of the file I/O manager and its plug-ins.
struct IQkLogger : IUnknown {
  // 3: opens the log: CLog::Init with the same values in the same order (the CLog's size limit,
  // then its share mode; the manager passes -1 and 32: no roll-over, others may read).
  STDMETHOD(Init)(LPCWSTR path, DWORD mask, INT sizeLimit, INT shareMode) PURE;
  STDMETHOD(Shutdown)() PURE;  // 4: closes the log; S_OK
  // 5: one line; the message is written as it is, never used as a format. S_OK, also when the log
  // is not open.
  STDMETHOD(Write)(DWORD level, LPCWSTR source, DWORD line, LPCWSTR message) PURE;
  // 6: the path given to Init; nothing when size is below 1. S_OK.
  STDMETHOD(GetLogFileName)(LPWSTR buffer, INT size) PURE;
};
QK_INTERFACE_ID(IQkLogger, 0xFE9E2089, 0x125F, 0x41A7, 0x94, 0x55, 0x7B, 0x7D, 0x4E, 0x16, 0xEE, 0xF8);

// The logger object. Reference counts are atomic; the last Release destroys it (and shuts the
// log down). Writes are serialised by the CLog.
class QK_API CQkLogger : public IQkLogger {
 public:
  // Reference count 0: the creator takes its reference with QueryInterface or AddRef.
  CQkLogger();
  CQkLogger(const CQkLogger&) = delete;
  CQkLogger& operator=(const CQkLogger&) = delete;

  STDMETHOD(QueryInterface)(REFIID iid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Init)(LPCWSTR path, DWORD mask, INT sizeLimit, INT shareMode) override;
  STDMETHOD(Shutdown)() override;
  STDMETHOD(Write)(DWORD level, LPCWSTR source, DWORD line, LPCWSTR message) override;
  STDMETHOD(GetLogFileName)(LPWSTR buffer, INT size) override;
  // 7
  virtual ~CQkLogger();

 private:
  CLog* m_log;
  ULONG m_refs;
};

// Formats with the C conversions into at most size - 1 characters (truncating) and always
// terminates; the number of characters written. Nothing for a null buffer or a size of 0.
QK_API int QkFio_FormatLogLine(LPWSTR buffer, DWORD size, LPCWSTR format, ...);
// Sends "[TARVO][FILEMNG] " and the formatted text to the debugger output; the whole line,
// prefix included, is cut to 1023 characters.
QK_API void QkFio_DebugTrace(LPCWSTR format, ...);

// Log files: CLog writes one line per message (level name, optional local time stamp, optional
// source position, message) with CR LF line ends, flushes every line, and rolls the file over
// to "<path>.previous" at its size limit. QkDebugString writes a developer's line to a file or
// device named in WIN.INI.
#pragma once
#include <cstddef>
#include <cstdio>

#include "base/qkapi.h"
#include "base/qkresult.h"

class QK_API CLog {
 public:
  enum LOGFLAGS : DWORD {
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_INFO = 4,
    LOG_DEBUG = 8,
    LOG_PLAIN = 16,            // a line without level name
    LOG_TIMESTAMP = 0x10000,   // mask only: every line carries the local time
    LOG_SOURCE = 0x20000,      // mask only: every line carries the source file and line
  };
  // The longest message written, in characters; longer ones are cut.
  static constexpr int kMaxMessage = 1022;

  CLog();
  // Member-wise copies (stream and lock included): only one of the two may be used afterwards.
  CLog(const CLog& other);
  CLog& operator=(const CLog& other);
  virtual ~CLog();

  // Opens (appends to) the log. E_INVALIDARG without path or mask; QK_E_FILEOPEN when the file
  // cannot be opened. A size limit of 0 or below never rolls over; a share mode of 0 opens
  // with the default sharing, else with that _SH_* mode.
  HRESULT Init(LPCWSTR path, DWORD mask, int sizeLimit, int shareMode);
  // One line, when the level has a bit in common with the mask (else 0, nothing written).
  // QK_E_INITFAILED when the log is not open.
  HRESULT Write(DWORD level, LPCWSTR sourceFile, int line, LPCWSTR format, ...);
  // Closes the file; writers must have stopped.
  void Shutdown();
  LPCWSTR GetLogFileName() const;

 private:
  HRESULT OpenFile();

  DWORD m_enabled;
  FILE* m_stream;
  DWORD m_mask;
  int m_sizeLimit;
  WCHAR m_path[MAX_PATH];
  WCHAR m_previousPath[MAX_PATH];
  CRITICAL_SECTION m_lock;
  DWORD m_shareMode;
};

// Writes text to the file or device that WIN.INI's "Debug" section names ("LogToFilePath",
// default "COM1"; "DeviceIoctl" a device control code) with mode 2; with newLine a line end
// follows. The text is UTF-16 in every mode. Other modes draw on the screen, which this
// system does not have: nothing is drawn and the result is FALSE. Returns the result of the
// last system call.
QK_API BOOL QkDebugString(LPCWSTR text, BOOL newLine, int mode);

namespace qk {
// Closes the file or device of QkDebugString; the next call opens the one WIN.INI names then.
void CloseDebugTarget();
}  // namespace qk

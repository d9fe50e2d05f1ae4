// Shared pieces of the HTTP and FTP clients: text copies, the session of a worker thread, easy
// handles with the common settings, the client's log.
#pragma once
#include <curl/curl.h>

#include <string>

#include "base/qklog.h"
#include "shared/internet/qkinternet.h"

namespace qk::inet {

// Holds a critical section for a scope.
struct Locked {
  explicit Locked(CRITICAL_SECTION* cs) : m_cs(cs) { EnterCriticalSection(m_cs); }
  ~Locked() { LeaveCriticalSection(m_cs); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  CRITICAL_SECTION* m_cs;
};

// A copy of a text in a zero-filled block of the kernel's heap (null for null, or when memory
// runs out: check with the original), freed with FreeText.
LPWSTR CopyText(LPCWSTR text);
void FreeText(LPWSTR& text);
// UTF-8 of a UTF-16 text (empty for null).
std::string Utf8(LPCWSTR text);
// Whether a text holds a CR or an LF (which would end a protocol line early).
bool HasLineBreak(LPCWSTR text);

// The session a worker thread opens once: the agent text and the CA settings.
struct Session {
  std::string agent;
  std::string caFile;
  std::string caPath;
};
// Opens a session (null when it cannot be opened); CloseSession frees it.
// The library-wide set-up of the transfer library, once per process. Done on the thread that
// initialises a client, before its worker starts: a worker still setting it up while the process
// ends would race the process's own teardown of the TLS library.
bool GlobalInit();
Session* OpenSession(LPCWSTR agent);
void CloseSession(Session* session);
// Test control: the next OpenSession fails.
void FailNextSessionOpen();

// An easy handle with the session's agent, CA settings, no signals and the common time-outs
// (a connection within 60 s; a transfer that moves nothing for 60 s fails).
CURL* NewEasy(const Session* session);
void ApplyCommon(CURL* easy, const Session* session);

// The client's log: created and initialised on first use. Lines go to the file named by the
// environment variable QK_INET_LOG, and are discarded when it is not set. Never give it a
// password.
CLog* Log();
void LogFailure(LPCWSTR what, CURLcode code);

// Writes a whole block to a local file; false when a write fails.
bool WriteAll(HANDLE file, const void* data, size_t size);

// A local file written under a temporary name beside its target and moved onto the target when
// the transfer succeeds, so that a failed or cancelled transfer neither leaves a partial file nor
// damages a file that was there before.
class LocalDownload {
 public:
  explicit LocalDownload(LPCWSTR target);
  ~LocalDownload();
  // Creates the temporary file (once); false when it cannot be created.
  bool Open();
  bool Write(const void* data, size_t size);
  // Moves the temporary file onto the target; false when it cannot be moved.
  bool Commit();
  bool IsOpen() const { return m_file != INVALID_HANDLE_VALUE; }

 private:
  std::u16string m_target;
  std::u16string m_temp;
  HANDLE m_file;
};

}  // namespace qk::inet

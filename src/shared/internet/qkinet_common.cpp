/*
 * Supplies what HTTP and FTP transfers share: text conversion, curl set-up, failure logging and
 * downloads that replace their target only on success. OpenSession runs the process-wide curl
 * set-up first, then gathers the agent and CA locations that ApplyCommon puts on each handle made
 * by NewEasy. A download goes through LocalDownload: Write opens the temporary file on demand and
 * Commit moves it into place. The curl set-up result, the log and the one-shot open failure flag
 * are shared by the whole process.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/qkmemory.h"
#include "shared/internet/qkinet_internal.h"

namespace qk::inet {

LPWSTR CopyText(LPCWSTR text) {
  if (!text) return nullptr;
  size_t n = std::char_traits<WCHAR>::length(text);
  auto* copy = static_cast<LPWSTR>(qk::KernelAlloc((n + 1) * sizeof(WCHAR)));
  // Copies no terminator; the zero-filled block already ends the text.
  if (copy) std::memcpy(copy, text, n * sizeof(WCHAR));
  return copy;
}

void FreeText(LPWSTR& text) {
  qk::KernelFree(text);
  text = nullptr;
}

std::string Utf8(LPCWSTR text) {
  std::string out;
  if (!text) return out;
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The length counts the terminator, so 0 is a failed conversion and 1 an empty text. For "abc" n
  // is 4, and the last resize cuts the string back to 3.
  if (n <= 1) return out;
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

bool HasLineBreak(LPCWSTR text) {
  for (; text && *text; ++text)
    if (*text == u'\r' || *text == u'\n') return true;
  return false;
}

namespace {
std::atomic<bool> g_failNextOpen{false};

std::string Environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

void FailNextSessionOpen() { g_failNextOpen = true; }

bool GlobalInit() {
  // The static keeps the first result, so a failed set-up is not retried.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  return global == CURLE_OK;
}

Session* OpenSession(LPCWSTR agent) {
  // The exchange clears the flag as it reads it, so one request fails one open.
  if (!GlobalInit() || g_failNextOpen.exchange(false)) return nullptr;
  auto* s = new Session();
  if (!s) return nullptr;
  s->agent = Utf8(agent);
  // The agent goes into a header line: it ends at a line break.
  s->agent = s->agent.substr(0, s->agent.find_first_of("\r\n"));
  s->caFile = Environment("SSL_CERT_FILE");
  s->caPath = Environment("SSL_CERT_DIR");
  return s;
}

void CloseSession(Session* session) { delete session; }

CURL* NewEasy(const Session* session) {
  CURL* easy = curl_easy_init();
  if (easy) ApplyCommon(easy, session);
  return easy;
}

void ApplyCommon(CURL* easy, const Session* session) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (!session->agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, session->agent.c_str());
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!session->caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, session->caFile.c_str());
  if (!session->caPath.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, session->caPath.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 60L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
}

CLog* Log() {
  static CLog* log = [] {
    auto* l = new CLog();
    if (!l) return l;
    WCHAR path[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(u"QK_INET_LOG", path, MAX_PATH);
    // A result of MAX_PATH or more means the path did not fit and the buffer is unusable.
    if (n > 0 && n < MAX_PATH) l->Init(path, CLog::LOG_ERROR | CLog::LOG_WARNING | CLog::LOG_TIMESTAMP, 1 << 20, 0);
    return l;
  }();
  return log;
}

void LogFailure(LPCWSTR what, CURLcode code) {
  CLog* log = Log();
  if (log && log->GetLogFileName() && log->GetLogFileName()[0])
    log->Write(CLog::LOG_ERROR, nullptr, 0, u"%s: %hs", what, curl_easy_strerror(code));
}

bool WriteAll(HANDLE file, const void* data, size_t size) {
  const BYTE* p = static_cast<const BYTE*>(data);
  while (size > 0) {
    // WriteFile takes a 32-bit size, so large blocks go in pieces of at most 1 GiB: 2.5 GiB takes
    // at least three writes.
    DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, p, chunk, &written, nullptr) || written == 0) return false;
    p += written;
    size -= written;
  }
  return true;
}

LocalDownload::LocalDownload(LPCWSTR target) : m_target(target ? target : u""), m_file(INVALID_HANDLE_VALUE) {
  m_temp = m_target + u".qkpart";
}

LocalDownload::~LocalDownload() {
  // A handle still open here means Commit never closed it, so the partial file is dropped.
  if (m_file != INVALID_HANDLE_VALUE) {
    CloseHandle(m_file);
    ::DeleteFileW(m_temp.c_str());
  }
}

bool LocalDownload::Open() {
  if (m_file != INVALID_HANDLE_VALUE) return true;
  if (m_target.empty()) return false;
  m_file = CreateFileW(m_temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  return m_file != INVALID_HANDLE_VALUE;
}

bool LocalDownload::Write(const void* data, size_t size) { return Open() && WriteAll(m_file, data, size); }

bool LocalDownload::Commit() {
  // Opening here lets a transfer without data still produce an empty target.
  if (!Open()) return false;
  // The file was opened without sharing, so it must be closed before it can be moved.
  CloseHandle(m_file);
  m_file = INVALID_HANDLE_VALUE;
  if (MoveFileExW(m_temp.c_str(), m_target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  ::DeleteFileW(m_temp.c_str());
  return false;
}

}  // namespace qk::inet

// The FTP client: put, get, size, listing, directories and delete over one kept connection, and
// the camera client's partial download.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/qkfileops.h"
#include "base/qkformat.h"
#include "base/qkmemory.h"
#include "shared/internet/qkinet_internal.h"
#include "shared/internet/qkinetftp_internal.h"

namespace {
using qk::inet::Locked;

constexpr size_t kFileBlock = 131072;  // local file reads of an upload
constexpr size_t kUploadPiece = 8192;  // largest piece handed on at once

// Percent-encodes a path for an FTP URL, keeping the "/" separators.
std::string EncodePath(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken unsigned, so that isalnum gets a valid argument and c >> 4 stays within 0
  // to 15. A space, 0x20, becomes "%20"; a letter of two UTF-8 bytes becomes two escapes.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void WipeText(LPWSTR& text) {
  if (text) {
    // Through a volatile pointer the compiler must keep these writes, although the memory is freed
    // right after.
    volatile WCHAR* p = text;
    while (*p) *p++ = 0;
  }
  qk::inet::FreeText(text);
}
}  // namespace

namespace qk::inet {

// The kept connection: its easy handle (whose cache holds the control connection), the base URL
// and the current directory.
struct FtpConnection {
  CURL* easy = nullptr;
  std::string base;  // "ftp://host[:port]"
  bool secure = false;
  std::string user, password;
  std::string cwd;  // absolute, without trailing "/" except for the root
  // The transfer library keeps only the pointer to a command list, so both lists live here until
  // the handle is reset or gone. This one is sent before a transfer, the other after it.
  curl_slist* commands = nullptr;
  curl_slist* after = nullptr;
  ~FtpConnection() {
    if (easy) curl_easy_cleanup(easy);
    FreeCommands();
    std::fill(password.begin(), password.end(), '\0');
  }
  void FreeCommands() {
    if (commands) curl_slist_free_all(commands);
    if (after) curl_slist_free_all(after);
    commands = after = nullptr;
  }
};

// Makes an absolute path with single slashes and no trailing one. In "/a", the path "b//c/" gives
// "/a/b/c", an empty path gives "/a", and "/x" ignores the directory. Parts such as ".." are not
// resolved but left to the server.
std::string FtpResolve(const std::string& cwd, const std::string& path) {
  std::string full = !path.empty() && path[0] == '/' ? path : (cwd == "/" ? "/" : cwd + "/") + path;
  std::string out;
  for (char c : full)
    if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "/" : out;
}

// Null, empty and "*.*" take every name, those without a dot included. Otherwise the comparison
// ignores case, goes byte by byte and must use up the whole name; "?" stands for exactly one byte.
bool FtpMatch(const char* pattern, const char* name) {
  if (!pattern || !*pattern || !std::strcmp(pattern, "*.*")) return true;
  auto same = [](char p, char n) {
    return p == '?' || std::tolower(static_cast<unsigned char>(p)) == std::tolower(static_cast<unsigned char>(n));
  };
  // One pass with a return point after the last "*": no backtracking beyond it, so that a
  // pattern of many stars costs no more than one.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '*') {
      star = ++pattern;
      resume = name;
    } else if (*pattern && same(*pattern, *name)) {
      ++pattern;
      ++name;
    } else if (star) {
      // The last star takes one more byte and the rest is tried again. For "*.jpg" on "a.b.JPG"
      // the match starts at the first dot, fails at "b", returns here and succeeds from the second
      // dot.
      pattern = star;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return !*pattern;
}

// Splits the text into lines and reads each in one of two forms; a line that does not fit its form
// is skipped, not reported. Directories stay in the result like files, and only the entries for
// the directory itself and its parent are dropped.
std::vector<FtpEntry> FtpParseListing(const std::string& text, bool machine) {
  std::vector<FtpEntry> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    FtpEntry e;
    if (machine) {
      // "fact=value;fact=value; name"
      size_t space = line.find(' ');
      // Only the first space separates, so a name may hold spaces: "Type=file;Size=1024; a b.txt"
      // gives the size 1024 and the name "a b.txt".
      if (space == std::string::npos) continue;
      std::string facts = line.substr(0, space);
      e.name = line.substr(space + 1);
      std::string lower = facts;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.find("type=cdir") != std::string::npos || lower.find("type=pdir") != std::string::npos) continue;
      size_t sz = lower.find("size=");
      // Fact names may come in either case, so the search runs on the lowered copy. Lowering keeps
      // the length, so the position fits the original text as well; 5 is the length of "size=".
      if (sz != std::string::npos) e.size = std::strtoull(facts.c_str() + sz + 5, nullptr, 10);
    } else {
      // "drwxr-xr-x 1 owner group size month day time name"
      size_t pos = 0;
      std::vector<std::string> fields;
      // Eight words come before the name, and the fifth is the size. In "-rw-r--r-- 1 u g 1024 Jan
      // 5 12:30 a b.txt" fields[4] is "1024" and the rest of the line is the name. A heading such
      // as "total 8" yields one field and is skipped below.
      for (int i = 0; i < 8 && pos < line.size(); ++i) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        size_t word = line.find(' ', pos);
        if (word == std::string::npos) break;
        fields.push_back(line.substr(pos, word - pos));
        pos = word;
      }
      while (pos < line.size() && line[pos] == ' ') ++pos;
      if (fields.size() < 8 || pos >= line.size()) continue;
      e.name = line.substr(pos);
      e.size = std::strtoull(fields[4].c_str(), nullptr, 10);
    }
    if (e.name.empty() || e.name == "." || e.name == "..") continue;
    entries.push_back(e);
  }
  return entries;
}

}  // namespace qk::inet

using qk::inet::FtpConnection;

// One transfer over the connection: options set afresh on the kept handle, cancel checks,
// progress, and the local side.
struct FtpTransfer {
  CQkInetFtp* client = nullptr;
  FtpConnection* conn = nullptr;
  // Why a callback stopped the transfer. The library then reports only a general code, so the
  // workers look here before they judge that code.
  HRESULT failure = S_OK;
  bool progress = true;
  bool sizeTaken = false;
  // The receiver of the data, either this file or the text below. With neither set, OnData accepts
  // the data and drops it.
  qk::inet::LocalDownload* download = nullptr;
  std::string* text = nullptr;
  HANDLE upload = INVALID_HANDLE_VALUE;
  std::vector<BYTE> block;
  // The part of the block still to be sent lies from blockPos up to blockFill; when the two are
  // equal, the next block is read.
  size_t blockFill = 0, blockPos = 0;

  // Returning less than was offered makes the library end the transfer, so each failure path notes
  // its reason in failure first and then returns 0.
  static size_t OnData(char* p, size_t size, size_t n, void* self) {
    auto* t = static_cast<FtpTransfer*>(self);
    size_t bytes = size * n;
    if (t->client->IsCancelled()) {
      t->failure = QK_E_CANCELLED;
      return 0;
    }
    if (!t->text && !t->download) return bytes;
    if (t->text) {
      // The limit is 64 << 20, or 67,108,864 bytes, and is tested before the append so that the
      // text does not grow past it.
      if (t->text->size() + bytes > (64u << 20)) {  // a listing beyond all reason
        t->failure = E_OUTOFMEMORY;
        return 0;
      }
      t->text->append(p, bytes);
      return bytes;
    }
    // The length is asked for once, with the first block, when the server's reply has been read.
    // An unknown length (-1) or 0 leaves the total at the 0 set when the command was queued.
    if (!t->sizeTaken) {
      t->sizeTaken = true;
      curl_off_t length = -1;
      curl_easy_getinfo(t->conn->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0) t->client->SetTotalBytesToTransfer(length);
    }
    if (!t->download->Write(p, bytes)) {
      t->failure = QK_E_FILEWRITE;
      return 0;
    }
    t->client->TransferProgressUpdate(static_cast<LONGLONG>(bytes));
    return bytes;
  }

  // Takes the server's reply lines without using them; the full count must be returned, or the
  // transfer would end.
  static size_t OnHeader(char*, size_t size, size_t n, void*) { return size * n; }

  static size_t OnUpload(char* out, size_t size, size_t n, void* self) {
    auto* t = static_cast<FtpTransfer*>(self);
    if (t->client->IsCancelled()) {
      t->failure = QK_E_CANCELLED;
      return CURL_READFUNC_ABORT;
    }
    if (t->blockPos == t->blockFill) {
      DWORD got = 0;
      if (!QkReadFile(t->upload, t->block.data(), static_cast<DWORD>(t->block.size()), &got, nullptr)) {
        t->failure = QK_E_FILEREAD;
        return CURL_READFUNC_ABORT;
      }
      // A read of no bytes is the end of the file, and 0 tells the library that the upload is
      // complete.
      if (got == 0) return 0;
      t->blockFill = got;
      t->blockPos = 0;
    }
    // The smallest of three limits: room in the library's buffer, the piece size and what is left
    // of the block. With room for 8192 bytes, a full block of 131072 goes out in 16 calls, each
    // with a cancel check and a progress report.
    size_t given = std::min({size * n, kUploadPiece, t->blockFill - t->blockPos});
    std::memcpy(out, t->block.data() + t->blockPos, given);
    t->blockPos += given;
    t->client->TransferProgressUpdate(static_cast<LONGLONG>(given));
    return given;
  }

  // In active mode the transfer library accepts whoever reaches the data port first: only a
  // connection from the server's address is taken, anything else ends the transfer.
  static int OnSocket(void* self, curl_socket_t socket, curlsocktype purpose) {
    // The library also calls this for sockets it opens itself, such as the control connection;
    // those pass without the address check.
    if (purpose != CURLSOCKTYPE_ACCEPT) return CURL_SOCKOPT_OK;
    auto* t = static_cast<FtpTransfer*>(self);
    char* server = nullptr;
    if (curl_easy_getinfo(t->conn->easy, CURLINFO_PRIMARY_IP, &server) == CURLE_OK &&
        qk::inet::FtpPeerIs(socket, server))
      return CURL_SOCKOPT_OK;
    t->failure = QK_E_NOCONNECTION;
    return CURL_SOCKOPT_ERROR;
  }

  // The library calls this even while no data moves, so a cancel is noticed during a stalled
  // transfer or a slow login too. A value other than 0 ends the transfer.
  static int OnTick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<FtpTransfer*>(self);
    if (t->client->IsCancelled()) {
      t->failure = QK_E_CANCELLED;
      return 1;
    }
    return 0;
  }
};

namespace {

// Sets the kept handle up for one request on the given path (absolute; a directory when it ends
// with "/").
void Prepare(FtpTransfer& t, const qk::inet::Session* session, const std::string& path, int binary) {
  FtpConnection* c = t.conn;
  CURL* e = c->easy;
  // The reset clears the options but keeps the open connection, so nothing from the last request
  // leaks into this one and the login is not repeated. The old command lists can be freed only
  // after it, when the handle no longer points to them.
  curl_easy_reset(e);
  c->FreeCommands();
  qk::inet::ApplyCommon(e, session);
  // The encoded slash makes the path start at the server's root instead of the login directory.
  // "/a/b c.txt" becomes the base followed by "/%2Fa/b%20c.txt". The library copies the text, so
  // the local string may go.
  std::string url = c->base + "/%2F" + EncodePath(path.empty() || path[0] != '/' ? path : path.substr(1));
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, c->secure ? "ftp,ftps" : "ftp");
  curl_easy_setopt(e, CURLOPT_USERNAME, c->user.c_str());
  curl_easy_setopt(e, CURLOPT_PASSWORD, c->password.c_str());
  // TLS is required for both the control and the data connection: a server that does not offer it
  // fails the request instead of continuing in plain text.
  if (c->secure) curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(e, CURLOPT_FTPPORT, "-");  // active mode
  curl_easy_setopt(e, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
  curl_easy_setopt(e, CURLOPT_TRANSFERTEXT, binary ? 0L : 1L);
  // The progress callback is called only with this option at 0, and cancelling between data blocks
  // depends on it.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &FtpTransfer::OnTick);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &FtpTransfer::OnData);
  // The handle now points to t, so t must stay in place until the transfer has run. Callers that
  // need further options set them after Prepare, since its reset would clear them.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &FtpTransfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &FtpTransfer::OnSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
}

// Runs commands on the connection without a transfer; false when one is refused.
bool RunCommands(FtpTransfer& t, const qk::inet::Session* session, std::initializer_list<std::string> commands) {
  // The root path only serves to make a valid URL: with NOBODY set no data is moved, and the
  // commands run as quotes on the kept connection. A command starting with "*" may be refused
  // without making the run fail.
  Prepare(t, session, "/", 1);
  for (const std::string& cmd : commands) {
    // On failure the append returns null and leaves the old list alone, so the result is checked
    // before it replaces the pointer that FreeCommands needs.
    curl_slist* next = curl_slist_append(t.conn->commands, cmd.c_str());
    if (!next) return false;
    t.conn->commands = next;
  }
  curl_easy_setopt(t.conn->easy, CURLOPT_QUOTE, t.conn->commands);
  curl_easy_setopt(t.conn->easy, CURLOPT_NOBODY, 1L);
  return curl_easy_perform(t.conn->easy) == CURLE_OK;
}

// The codes taken to mean that the remote file is absent or out of reach; the callers turn them
// into QK_E_FILEOPEN.
bool IsRemoteMissing(CURLcode rc) {
  return rc == CURLE_REMOTE_FILE_NOT_FOUND || rc == CURLE_FTP_COULDNT_RETR_FILE || rc == CURLE_REMOTE_ACCESS_DENIED;
}

HRESULT MakeResultList(tQKLIST** list) {
  return QkList_CreateExZ(list, sizeof(QKFTPFILEINFO), 1, 1, QKLIST_ITEMS);
}

HRESULT AddRecord(tQKLIST* list, const std::u16string& name, ULONGLONG size) {
  QKFTPFILEINFO rec{};
  // A longer name is cut to 259 units. The record was zeroed, so whatever follows the name in it
  // stays zero.
  size_t n = std::min<size_t>(name.size(), 259);
  std::memcpy(rec.name, name.data(), n * sizeof(WCHAR));
  rec.size = size;
  return QkList_InsertList(list, list->itemCount, &rec, 1);
}

std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  // The first call only measures, the second converts. The length is given, so no terminator is
  // counted; empty text or a failed conversion yields an empty string.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  }
  return out;
}

}  // namespace

// ---- the client ----------------------------------------------------------------------------

CQkInetFtp::CQkInetFtp()
    : m_connection(nullptr),
      m_resultList(nullptr),
      m_initialisedFtp(0),
      m_host(nullptr),
      m_user(nullptr),
      m_password(nullptr),
      m_firstPath(nullptr),
      m_secondPath(nullptr),
      m_binary(0),
      m_listGiven(0) {}

CQkInetFtp::CQkInetFtp(const CQkInetFtp& other) = default;
CQkInetFtp& CQkInetFtp::operator=(const CQkInetFtp& other) = default;

CQkInetFtp::~CQkInetFtp() {
  // A quit command has already deleted the connection on the worker and left null here. After a
  // cancel the worker leaves its loop without a quit, and the connection is still there to delete.
  delete static_cast<FtpConnection*>(m_connection);
  if (m_resultList && !m_listGiven) QkList_Destroy(m_resultList);
  qk::inet::FreeText(m_host);
  qk::inet::FreeText(m_user);
  WipeText(m_password);
  FreePaths();
}

CQkInetFtp* CQkInetFtp::CreateInstance() { return new CQkInetFtp(); }

HRESULT CQkInetFtp::Init(LPCWSTR agent, LPCWSTR host, LPCWSTR user, LPCWSTR password) {
  Locked l(&m_lock);
  if (m_initialisedFtp) return E_FAIL;
  if (!host || !user || !password) return E_INVALIDARG;
  m_host = qk::inet::CopyText(host);
  m_user = qk::inet::CopyText(user);
  m_password = qk::inet::CopyText(password);
  // The login texts must be in place before InitBase starts the worker, which reads them without
  // the lock. If anything fails they are released and m_initialisedFtp stays 0, so Init may be
  // called again.
  HRESULT hr = (m_host && m_user && m_password) ? InitBase(agent) : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    qk::inet::FreeText(m_host);
    qk::inet::FreeText(m_user);
    WipeText(m_password);
    return hr;
  }
  m_initialisedFtp = 1;
  return S_OK;
}

void CQkInetFtp::FreePaths() {
  qk::inet::FreeText(m_firstPath);
  qk::inet::FreeText(m_secondPath);
}

// The common way in for the seven requests. The lock is held from the busy test to
// SendCmdToWorker, so two callers cannot both queue, and the worker can use the stored paths
// without the lock because they are not replaced while it is busy.
HRESULT CQkInetFtp::QueueRequest(int command, LPCWSTR first, LPCWSTR second, int binary, bool dropList) {
  Locked l(&m_lock);
  if (!m_initialisedFtp) return E_FAIL;
  if (m_busy) return QK_E_INPROGRESS;
  if (HRESULT ended = RefuseIfEnded()) return ended;
  // A line break in a remote name would end the command early and start another.
  LPCWSTR remote = command == QKINET_CMD_FTP_PUT || command == QKINET_CMD_FTP_GET ? second : first;
  // Put and get have the local path first, so their remote name is the second text; the others
  // have it first. The pattern of a listing is checked as well.
  if (qk::inet::HasLineBreak(remote) || (command == QKINET_CMD_FTP_ENUM && qk::inet::HasLineBreak(second)))
    return E_INVALIDARG;
  // Directory and delete requests pass false, so the list of an earlier request can still be
  // fetched after them.
  if (dropList) {
    // A list never fetched is the client's to destroy; a fetched one is the caller's.
    if (m_resultList && !m_listGiven) QkList_Destroy(m_resultList);
    m_resultList = nullptr;
    m_listGiven = 0;
  }
  m_firstPath = qk::inet::CopyText(first);
  m_secondPath = qk::inet::CopyText(second);
  // Only a missing copy of a text that was given counts as out of memory. A null argument is
  // queued and answered by the worker's own check.
  if ((first && !m_firstPath) || (second && !m_secondPath)) {
    FreePaths();
    return E_OUTOFMEMORY;
  }
  m_binary = binary;
  SendCmdToWorker(command);
  return QK_S_PENDING;
}

HRESULT CQkInetFtp::PutFile(LPCWSTR localFile, LPCWSTR remoteFile, int binary) {
  return QueueRequest(QKINET_CMD_FTP_PUT, localFile, remoteFile, binary, true);
}
HRESULT CQkInetFtp::GetFile(LPCWSTR localFile, LPCWSTR remoteFile, int binary) {
  return QueueRequest(QKINET_CMD_FTP_GET, localFile, remoteFile, binary, true);
}
HRESULT CQkInetFtp::GetFileSizeInBytes(LPCWSTR remoteFile) {
  return QueueRequest(QKINET_CMD_FTP_SIZE, remoteFile, nullptr, 1, true);
}
HRESULT CQkInetFtp::EnumDirectoryFiles(LPCWSTR directory, LPCWSTR pattern) {
  return QueueRequest(QKINET_CMD_FTP_ENUM, directory, pattern, 1, true);
}
HRESULT CQkInetFtp::CreateDirectoryW(LPCWSTR path) {
  return QueueRequest(QKINET_CMD_FTP_MKDIR, path, nullptr, 1, false);
}
HRESULT CQkInetFtp::RemoveDirectoryW(LPCWSTR path) {
  return QueueRequest(QKINET_CMD_FTP_RMDIR, path, nullptr, 1, false);
}
HRESULT CQkInetFtp::DeleteFileW(LPCWSTR path) { return QueueRequest(QKINET_CMD_FTP_DELETE, path, nullptr, 1, false); }

// Fetching the list hands it to the caller, who must destroy it; m_listGiven keeps the client from
// doing so as well. A second call returns the same pointer, not a new list, and requests without a
// result leave it null.
HRESULT CQkInetFtp::GetRequestResult(HRESULT* result, tQKLIST** list) {
  Locked l(&m_lock);
  if (!m_initialisedFtp || !result || !list) return E_FAIL;
  if (m_busy) return QK_E_INPROGRESS;
  *result = m_result;
  *list = m_resultList;
  if (m_resultList) m_listGiven = 1;
  return S_OK;
}

// This and the next two return the client's own text, not a copy: null before a successful Init,
// and valid as long as the client lives.
LPCWSTR CQkInetFtp::GetHostname() { return m_host; }
LPCWSTR CQkInetFtp::GetUsername() { return m_user; }
LPCWSTR CQkInetFtp::GetPassword() { return m_password; }

// Connects at the first request that needs it, on the worker thread, and returns the kept
// connection afterwards. A failed attempt leaves m_connection null, so the next request tries
// again.
void* CQkInetFtp::EstablishConnection(void* sessionPtr) {
  if (m_connection) return m_connection;
  auto* session = static_cast<qk::inet::Session*>(sessionPtr);
  auto conn = std::make_unique<FtpConnection>();
  std::string host = qk::inet::Utf8(m_host);
  if (host.rfind("ftps://", 0) == 0) {
    conn->secure = true;
    host = host.substr(7);
  } else if (host.rfind("ftp://", 0) == 0) {
    host = host.substr(6);
  }
  // A host is a name or address with an optional port: nothing that could reach a path or the
  // login part of the URL.
  if (host.empty() || host.find_first_of("/@?#\\ \r\n") != std::string::npos) return nullptr;
  // The scheme is plain ftp for a secure host too: Prepare then asks for TLS on the ordinary
  // control connection. GetPartialFileWorker relies on this prefix of six characters.
  conn->base = "ftp://" + host;
  conn->user = qk::inet::Utf8(m_user);
  conn->password = qk::inet::Utf8(m_password);
  conn->easy = curl_easy_init();
  if (!conn->easy) return nullptr;
  FtpTransfer t;
  t.client = this;
  t.conn = conn.get();
  Prepare(t, session, "/", 1);
  // Without a body this only connects and logs in, so a wrong host or password shows up here and
  // not in the middle of a request.
  curl_easy_setopt(conn->easy, CURLOPT_NOBODY, 1L);
  CURLcode rc = curl_easy_perform(conn->easy);
  if (rc != CURLE_OK) {
    // The host and the user, never the password.
    qk::inet::LogFailure(u"FTP connection failed", rc);
    return nullptr;
  }
  const char* entry = nullptr;
  curl_easy_getinfo(conn->easy, CURLINFO_FTP_ENTRY_PATH, &entry);
  // The entry path is the directory the server named after login, and relative names start from
  // it. The text belongs to the handle and is copied; without a usable one the root is taken.
  conn->cwd = entry && entry[0] == '/' ? entry : "/";
  m_connection = conn.release();
  return m_connection;
}

HRESULT CQkInetFtp::WorkerProcessCommand(void* session, int command, ULONGLONG*) {
  HRESULT hr;
  switch (command) {
    case QKINET_CMD_QUIT:
      delete static_cast<FtpConnection*>(m_connection);
      m_connection = nullptr;
      return S_OK;
    case QKINET_CMD_FTP_PUT: hr = PutFileWorker(session); break;
    case QKINET_CMD_FTP_GET: hr = GetFileWorker(session); break;
    case QKINET_CMD_FTP_SIZE: hr = GetFileSizeWorker(session); break;
    case QKINET_CMD_FTP_ENUM: hr = EnumDirectoryWorker(session); break;
    case QKINET_CMD_FTP_MKDIR: hr = CreateOrRemoveDirectoryWorker(session, TRUE); break;
    case QKINET_CMD_FTP_RMDIR: hr = CreateOrRemoveDirectoryWorker(session, FALSE); break;
    case QKINET_CMD_FTP_DELETE: hr = DeleteFileWorker(session); break;
    default: return E_FAIL;
  }
  // The paths go before DoneWithCmd clears m_busy, so no new request can have stored its own yet.
  FreePaths();
  // A cancel outranks the worker's own result, which may be only a consequence of the broken
  // transfer.
  return IsCancelled() ? QK_E_CANCELLED : hr;
}

// Defines conn and the transfer t in the calling method and returns from that method when there is
// no connection. Its code for a cancelled request does not reach the caller: WorkerProcessCommand
// replaces it.
#define QK_FTP_CONNECT(t, session)                                               \
  auto* conn = static_cast<FtpConnection*>(EstablishConnection(session));        \
  if (!conn || IsCancelled()) return QK_E_NOCONNECTION;                          \
  FtpTransfer t;                                                                 \
  t.client = this;                                                               \
  t.conn = conn;

HRESULT CQkInetFtp::PutFileWorker(void* sessionPtr) {
  auto* session = static_cast<qk::inet::Session*>(sessionPtr);
  QK_FTP_CONNECT(t, session);
  if (!m_firstPath || !m_secondPath) return QK_E_FILEOPEN;
  // The local file first, so that a missing one leaves the server untouched.
  t.upload = CreateFileW(m_firstPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                         nullptr);
  if (t.upload == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
  // Closes the local file on each of the many returns below.
  std::unique_ptr<void, BOOL (*)(HANDLE)> closer(t.upload, &CloseHandle);
  LARGE_INTEGER size{};
  GetFileSizeEx(t.upload, &size);
  SetTotalBytesToTransfer(size.QuadPart);
  t.block.resize(kFileBlock);

  // Under a temporary name beside the target, renamed onto it when complete: the file that was
  // there stays whole until the new one is.
  const std::string target = qk::inet::FtpResolve(conn->cwd, qk::inet::Utf8(m_secondPath));
  const std::string temp = target + ".qkpart";
  // May run twice, so it starts afresh each time: no failure, an empty block and the file back at
  // its beginning. The rename list is built after Prepare, which frees the lists of the previous
  // request.
  auto upload = [&](const std::string& path, bool rename) {
    t.failure = S_OK;
    t.blockFill = t.blockPos = 0;
    SetFilePointer(t.upload, 0, nullptr, FILE_BEGIN);
    Prepare(t, session, path, m_binary);
    curl_easy_setopt(conn->easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(conn->easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size.QuadPart));
    curl_easy_setopt(conn->easy, CURLOPT_READFUNCTION, &FtpTransfer::OnUpload);
    curl_easy_setopt(conn->easy, CURLOPT_READDATA, &t);
    if (rename) {
      conn->after = curl_slist_append(nullptr, ("RNFR " + temp).c_str());
      if (conn->after) conn->after = curl_slist_append(conn->after, ("RNTO " + target).c_str());
      if (!conn->after) return CURLE_OUT_OF_MEMORY;
      // These commands run only after the data has arrived, so a broken upload does not touch the
      // target. For "/a/x.bin" they rename "/a/x.bin.qkpart" to it; a refusal comes back as
      // CURLE_QUOTE_ERROR.
      curl_easy_setopt(conn->easy, CURLOPT_POSTQUOTE, conn->after);
    }
    return curl_easy_perform(conn->easy);
  };
  // The second attempt sends the file from the start. Without this, 1000 bytes refused at the
  // rename and sent again would show as 2000 of 1000.
  auto progressBack = [&] {
    EnterCriticalSection(&m_lock);
    m_transferred = 0;
    LeaveCriticalSection(&m_lock);
  };
  CURLcode rc = upload(temp, true);
  if (rc == CURLE_OK) return S_OK;
  // A failure on this side, a cancel or a read error, would meet a second attempt too, so none is
  // made.
  if (FAILED(t.failure)) {
    FtpTransfer cleanup = t;
    RunCommands(cleanup, session, {"DELE " + temp});
    return t.failure;
  }
  // The server refused the temporary name or the rename: remove what is left of it and write
  // the file under its own name.
  if (rc == CURLE_QUOTE_ERROR || rc == CURLE_UPLOAD_FAILED || rc == CURLE_REMOTE_ACCESS_DENIED) {
    // A copy, so that callbacks during the cleanup cannot set the failure of t. The "*" lets the
    // delete be refused, as the temporary file may not exist.
    FtpTransfer cleanup = t;
    RunCommands(cleanup, session, {"*DELE " + temp});
    progressBack();
    rc = upload(target, false);
    if (rc == CURLE_OK) return S_OK;
    if (FAILED(t.failure)) return t.failure;
    if (rc == CURLE_UPLOAD_FAILED || rc == CURLE_REMOTE_ACCESS_DENIED) return QK_E_FILEOPEN;
  }
  qk::inet::LogFailure(u"FTP upload failed", rc);
  return QK_E_FILEWRITE;
}

// The caller has already prepared the handle. The local file is opened before the transfer, so one
// that cannot be created costs no request, and Commit is reached only when the transfer finished
// without failure or cancel.
HRESULT CQkInetFtp::DownloadToFile(void* transfer, LPCWSTR localFile) {
  auto& t = *static_cast<FtpTransfer*>(transfer);
  qk::inet::LocalDownload local(localFile);
  if (!local.Open()) return QK_E_FILECREATE;
  t.download = &local;
  CURLcode rc = curl_easy_perform(t.conn->easy);
  // local is destroyed on return while t belongs to the caller, so the pointer is taken back.
  t.download = nullptr;
  if (FAILED(t.failure)) return t.failure;
  if (rc != CURLE_OK) {
    qk::inet::LogFailure(u"FTP download failed", rc);
    return IsRemoteMissing(rc) ? QK_E_FILEOPEN : QK_E_FILEREAD;
  }
  if (IsCancelled()) return QK_E_CANCELLED;
  // A complete transfer keeps its file, an empty one included.
  return local.Commit() ? S_OK : QK_E_FILEWRITE;
}

HRESULT CQkInetFtp::GetFileWorker(void* sessionPtr) {
  auto* session = static_cast<qk::inet::Session*>(sessionPtr);
  QK_FTP_CONNECT(t, session);
  if (!m_firstPath || !m_secondPath) return QK_E_FILEOPEN;
  Prepare(t, session, qk::inet::FtpResolve(conn->cwd, qk::inet::Utf8(m_secondPath)), m_binary);
  return DownloadToFile(&t, m_firstPath);
}

HRESULT CQkInetFtp::GetFileSizeWorker(void* sessionPtr) {
  auto* session = static_cast<qk::inet::Session*>(sessionPtr);
  QK_FTP_CONNECT(t, session);
  if (!m_firstPath) return QK_E_FILEOPEN;
  Prepare(t, session, qk::inet::FtpResolve(conn->cwd, qk::inet::Utf8(m_firstPath)), 1);
  // Without a body the library asks for the size and fetches no data.
  curl_easy_setopt(conn->easy, CURLOPT_NOBODY, 1L);
  CURLcode rc = curl_easy_perform(conn->easy);
  if (rc != CURLE_OK) return IsRemoteMissing(rc) ? QK_E_FILEOPEN : QK_E_NOCONNECTION;
  if (IsCancelled()) return QK_E_CANCELLED;
  curl_off_t length = -1;
  curl_easy_getinfo(conn->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  tQKLIST* list = nullptr;
  HRESULT hr = MakeResultList(&list);
  if (FAILED(hr)) return hr;
  // The record carries the name as the caller gave it, not the resolved path. An unknown length is
  // recorded as 0, the same as an empty file.
  hr = AddRecord(list, m_firstPath, length > 0 ? static_cast<ULONGLONG>(length) : 0);
  if (FAILED(hr)) {
    QkList_Destroy(list);
    return hr;
  }
  Locked l(&m_lock);
  // Nothing is overwritten here: QueueRequest dropped the previous list before this command was
  // sent.
  m_resultList = list;
  return S_OK;
}

HRESULT CQkInetFtp::EnumDirectoryWorker(void* sessionPtr) {
  auto* session = static_cast<qk::inet::Session*>(sessionPtr);
  QK_FTP_CONNECT(t, session);
  if (!m_firstPath) return QK_E_FILEOPEN;
  const std::string dir = qk::inet::FtpResolve(conn->cwd, qk::inet::Utf8(m_firstPath));
  std::string text;
  t.text = &text;
  bool machine = true;
  // The slash at the end makes the library list a directory instead of fetching a file: "/a" is
  // asked for as "/a/", and the root has its slash already.
  Prepare(t, session, dir == "/" ? dir : dir + "/", 1);
  // Sent in place of the library's own listing command, with the reply lines arriving in text
  // through OnData.
  curl_easy_setopt(conn->easy, CURLOPT_CUSTOMREQUEST, "MLSD");
  CURLcode rc = curl_easy_perform(conn->easy);
  if (rc == CURLE_REMOTE_ACCESS_DENIED) return QK_E_FILEOPEN;  // no such directory
  // Only a refusal by the server leads to the second form. A cancel or an oversized listing would
  // end the same way again.
  if (rc != CURLE_OK && SUCCEEDED(t.failure) && !IsCancelled()) {
    // A server without machine listings: the long listing.
    text.clear();
    machine = false;
    Prepare(t, session, dir == "/" ? dir : dir + "/", 1);
    rc = curl_easy_perform(conn->easy);
  }
  if (FAILED(t.failure)) return t.failure;
  if (IsCancelled()) return QK_E_CANCELLED;
  // Later relative names start from here: after a listing of "/a", the name "b" means "/a/b".
  conn->cwd = dir;  // the connection stays in the listed directory
  tQKLIST* list = nullptr;
  HRESULT hr = MakeResultList(&list);
  if (FAILED(hr)) return hr;
  if (rc == CURLE_OK) {
    std::string pattern = qk::inet::Utf8(m_secondPath);
    for (const qk::inet::FtpEntry& e : qk::inet::FtpParseListing(text, machine)) {
      if (!qk::inet::FtpMatch(pattern.c_str(), e.name.c_str())) continue;
      hr = AddRecord(list, FromUtf8(e.name), e.size);
      if (FAILED(hr)) {
        QkList_Destroy(list);
        return hr;
      }
    }
  }
  Locked l(&m_lock);
  m_resultList = list;
  return S_OK;
}

// The path is made absolute first, so the command does not depend on where the server's current
// directory stands. A refusal and a lost connection both give E_FAIL.
HRESULT CQkInetFtp::CreateOrRemoveDirectoryWorker(void* sessionPtr, BOOL create) {
  auto* session = static_cast<qk::inet::Session*>(sessionPtr);
  QK_FTP_CONNECT(t, session);
  if (!m_firstPath) return E_FAIL;
  std::string path = qk::inet::FtpResolve(conn->cwd, qk::inet::Utf8(m_firstPath));
  return RunCommands(t, session, {(create ? "MKD " : "RMD ") + path}) ? S_OK : E_FAIL;
}

HRESULT CQkInetFtp::DeleteFileWorker(void* sessionPtr) {
  auto* session = static_cast<qk::inet::Session*>(sessionPtr);
  QK_FTP_CONNECT(t, session);
  if (!m_firstPath) return E_FAIL;
  std::string path = qk::inet::FtpResolve(conn->cwd, qk::inet::Utf8(m_firstPath));
  return RunCommands(t, session, {"DELE " + path}) ? S_OK : E_FAIL;
}

// ---- the camera client ---------------------------------------------------------------------

CQkInetFtpQOLEX::CQkInetFtpQOLEX()
    : m_initialisedQolex(0), m_localFile(nullptr), m_remoteFile(nullptr), m_first(0), m_second(0), m_binaryQolex(0) {}

CQkInetFtpQOLEX::CQkInetFtpQOLEX(const CQkInetFtpQOLEX& other) = default;
CQkInetFtpQOLEX& CQkInetFtpQOLEX::operator=(const CQkInetFtpQOLEX& other) = default;

CQkInetFtpQOLEX::~CQkInetFtpQOLEX() {
  // Usually gone already; this covers a request that was queued while the worker was ending and so
  // was not processed.
  qk::inet::FreeText(m_localFile);
  qk::inet::FreeText(m_remoteFile);
}

CQkInetFtpQOLEX* CQkInetFtpQOLEX::CreateInstance() { return new CQkInetFtpQOLEX(); }

HRESULT CQkInetFtpQOLEX::Init(LPCWSTR agent, LPCWSTR host, LPCWSTR user, LPCWSTR password) {
  Locked l(&m_lock);
  if (m_initialisedQolex) return E_FAIL;
  // The base takes the same lock again, which its own thread may do. The flag is set only on
  // success, so a failed Init can be repeated.
  HRESULT hr = CQkInetFtp::Init(agent, host, user, password);
  if (SUCCEEDED(hr)) m_initialisedQolex = 1;
  return hr;
}

// Follows the order of QueueRequest but keeps its texts in fields of its own and leaves an earlier
// result list in place.
HRESULT CQkInetFtpQOLEX::GetPartialFile(LPCWSTR localFile, LPCWSTR remoteFile, LONGLONG first, LONGLONG second,
                                        int binary) {
  Locked l(&m_lock);
  if (!m_initialisedQolex) return E_FAIL;
  if (m_busy) return QK_E_INPROGRESS;
  if (HRESULT ended = RefuseIfEnded()) return ended;
  if (qk::inet::HasLineBreak(remoteFile)) return E_INVALIDARG;
  m_localFile = qk::inet::CopyText(localFile);
  m_remoteFile = qk::inet::CopyText(remoteFile);
  if ((localFile && !m_localFile) || (remoteFile && !m_remoteFile)) {
    qk::inet::FreeText(m_localFile);
    qk::inet::FreeText(m_remoteFile);
    return E_OUTOFMEMORY;
  }
  m_first = first;
  m_second = second;
  m_binaryQolex = binary;
  SendCmdToWorker(QKINET_CMD_FTP_PARTIAL);
  return QK_S_PENDING;
}

HRESULT CQkInetFtpQOLEX::WorkerProcessCommand(void* session, int command, ULONGLONG* data) {
  // Everything else goes to the base, the quit command included, which must reach it to drop the
  // connection.
  if (command != QKINET_CMD_FTP_PARTIAL) return CQkInetFtp::WorkerProcessCommand(session, command, data);
  HRESULT hr = GetPartialFileWorker(session);
  qk::inet::FreeText(m_localFile);
  qk::inet::FreeText(m_remoteFile);
  return IsCancelled() ? QK_E_CANCELLED : hr;
}

HRESULT CQkInetFtpQOLEX::GetPartialFileWorker(void* sessionPtr) {
  auto* session = static_cast<qk::inet::Session*>(sessionPtr);
  QK_FTP_CONNECT(t, session);
  // The remote name is sent as given, not resolved, so a relative one depends on the current
  // directory that both ways below set up. "a.avi" with 0 and 100 gives "SITE REPF a.avi 0 100".
  if (!m_remoteFile || !m_localFile) return QK_E_FILEOPEN;
  WCHAR command[512];
  // A command that does not fit whole is not sent cut.
  if (QkCchPrintF(command, 512, nullptr, u"SITE REPF %s %I64d %I64d", m_remoteFile, m_first, m_second) != S_OK)
    return E_INVALIDARG;
  std::string line = qk::inet::Utf8(command);
  qk::inet::LocalDownload local(m_localFile);
  if (!local.Open()) return QK_E_FILECREATE;
  if (conn->secure) {
    // Over TLS the command runs through the kept connection, which reads its data connection in
    // the ASCII type.
    Prepare(t, session, conn->cwd == "/" ? conn->cwd : conn->cwd + "/", m_binaryQolex);
    // The command takes the place of the listing request, so the library opens a data connection
    // for it and OnData writes what arrives to the local file.
    curl_easy_setopt(conn->easy, CURLOPT_CUSTOMREQUEST, line.c_str());
    t.download = &local;
    CURLcode rc = curl_easy_perform(conn->easy);
    t.download = nullptr;
    if (FAILED(t.failure)) return t.failure;
    if (rc != CURLE_OK) return QK_E_FILEOPEN;
  } else {
    // The command reads a data connection in the type asked for, which the kept connection can
    // only do in the ASCII type: it runs on a control connection of its own.
    qk::inet::FtpCommandLink link;
    link.host = conn->base.substr(6);
    link.user = conn->user;
    link.password = conn->password;
    link.cwd = conn->cwd;
    link.binary = m_binaryQolex != 0;
    link.cancelled = [this] { return IsCancelled(); };
    // Does for this link what OnData does for the kept connection, write first and then count. No
    // length is reported here, so the total stays 0.
    link.received = [&](const char* p, size_t n) {
      if (!local.Write(p, n)) return false;
      TransferProgressUpdate(static_cast<LONGLONG>(n));
      return true;
    };
    HRESULT hr = link.Run(line);
    if (FAILED(hr)) return hr;
  }
  // Tested before Commit, so that a cancel arriving at the very end does not leave a file behind
  // as complete.
  if (IsCancelled()) return QK_E_CANCELLED;
  return local.Commit() ? S_OK : QK_E_FILEWRITE;
}

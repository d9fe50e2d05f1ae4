// The HTTP client: GET, POST and multipart POST on the worker thread, and its responses.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/qkfileops.h"
#include "base/qkmemory.h"
#include "base/qkpath.h"
#include "shared/internet/qkinet_internal.h"
#include "shared/internet/qkinethttp_internal.h"

namespace {
using qk::inet::Locked;

// Carries out one HTTP request at a time on a worker thread and keeps its response for the caller
// to fetch. Get, Post and PostMultipart copy their arguments into members under m_lock and signal
// the worker; RunRequest reads those copies, drives libcurl and follows redirects itself.
// HttpTransfer holds the state of one request, and its callbacks fill the response, feed the
// upload and notice a cancel. DoneWithCmd stores the finished response, and GetRequestResult hands
// it out with a reference of its own. The argument copies must live until RunRequest returns, as
// libcurl reads the post data in place.
constexpr size_t kHttpFileBlock = 131072;   // file reads of a multipart upload
constexpr size_t kHttpUploadPiece = 14600;  // largest piece of the file handed on at once
// One below the largest DWORD, so that the size plus the extra byte allocated for the body still
// fits 32 bits: 0xFFFFFFFE + 1 = 0xFFFFFFFF.
constexpr DWORD kMaxMemoryBody = 0xFFFFFFFEu;

constexpr int kMaxRedirects = 10;

// Other 3xx statuses, 300 and 304 among them, go to the caller as the answer even when they carry
// a Location header.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Latin-1 bytes to UTF-16, one unit per byte (header texts).
std::u16string Widen(const std::string& s) {
  // The cast to unsigned char matters where char is signed: byte 0xE9 must become U+00E9, not
  // U+FFE9.
  std::u16string out(s.size(), u'\0');
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<unsigned char>(s[i]);
  return out;
}

LPWSTR CopyU16(const std::u16string& s) { return qk::inet::CopyText(s.c_str()); }

// Text for a quoted form-data parameter: quotes and line breaks become %22, %0D and %0A, as
// browsers write them, so that neither can end the parameter or the header line.
std::string EscapeQuoted(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}
}  // namespace

namespace qk::inet {

// Reads the boundary from the first line of the caller's data, which must start with "--" and end
// with CR LF, and returns it as the text that stands before each later part. "--X" followed by CR
// LF gives CR LF, then "--X". A zero byte inside the line counts as malformed.
HRESULT FindMultipartBoundaryDelimiter(const BYTE* data, size_t size, char* buffer, size_t bufferSize) {
  if (bufferSize) std::memset(buffer, 0, bufferSize);
  if (!data || size < 2 || data[0] != '-' || data[1] != '-') return E_INVALIDARG;
  size_t i = 2;
  while (i < size && data[i] != '\r' && data[i] != 0) ++i;
  if (i + 1 >= size || data[i] != '\r' || data[i + 1] != '\n') return E_INVALIDARG;
  size_t boundary = i - 2;
  // Four bytes for CR LF and the two dashes, and one for the terminator that the memset above has
  // put in place: a buffer of 100 takes boundaries of up to 95 characters.
  if (boundary + 5 > bufferSize) return QK_E_BUFFERTOOSMALL;
  std::memcpy(buffer, "\r\n--", 4);
  std::memcpy(buffer + 4, data + 2, boundary);
  return S_OK;
}

// Finds the delimiter that has "--" right after it, the mark of the end of the whole body;
// delimiters without it only start another part and are passed over. position becomes the offset
// of the CR before the boundary, which is where a new part can be inserted. It is left untouched
// when nothing is found.
HRESULT FindClosingDelimiter(const BYTE* data, size_t size, const std::string& delimiter, size_t* position) {
  // The search starts where the first line's boundary ends.
  size_t from = delimiter.size() - 2;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  for (size_t p = all.find(delimiter, from); p != std::string_view::npos; p = all.find(delimiter, p + 1)) {
    size_t end = p + delimiter.size();
    // The size test comes first, so data that ends right after a delimiter isn't read past its
    // end.
    if (end + 2 <= size && data[end] == '-' && data[end + 1] == '-') {
      *position = p;
      return S_OK;
    }
  }
  return QK_E_NOENDBOUNDARY;
}

// Looks up the extension's "Content Type" under HKEY_CLASSES_ROOT. A missing key, another value
// kind, a value too long for the buffer or a failed conversion all end in the general binary type
// and not in an error. Only a name without a "." extension is refused.
HRESULT ReadContentTypeForFile(LPCWSTR path, std::string* type) {
  LPCWSTR ext = QkGetFileNameExtensionPtrW(QkGetFileNamePtrW(path));
  if (!ext || *ext != u'.') return E_INVALIDARG;
  type->clear();
  if (ext[1]) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, ext, 0, KEY_READ, &key) == ERROR_SUCCESS) {
      WCHAR value[256] = {};
      // The last WCHAR is kept out of the size offered, so the text stays terminated even when the
      // stored value has no terminator.
      DWORD bytes = sizeof(value) - sizeof(WCHAR), kind = 0;
      if (RegQueryValueExW(key, u"Content Type", nullptr, &kind, reinterpret_cast<BYTE*>(value), &bytes) ==
              ERROR_SUCCESS &&
          kind == REG_SZ && value[0]) {
        // The count returned includes the terminator, so 1 means an empty text and 0 a failure.
        char ansi[256] = {};
        if (WideCharToMultiByte(CP_ACP, 0, value, -1, ansi, sizeof(ansi), nullptr, nullptr) > 1) *type = ansi;
      }
      RegCloseKey(key);
    }
    // A stored type with control characters would break the header: the default serves.
    for (char c : *type)
      if (static_cast<unsigned char>(c) < 0x20) type->clear();
  }
  if (type->empty()) *type = "application/octet-stream";
  return S_OK;
}

// The result is inserted just before the closing delimiter. It starts with the delimiter, whose
// own CR LF ends the part before it, and ends with the blank line after which the file's bytes
// follow. The rest of the caller's data then starts with CR LF again and so closes the file part.
std::string BuildPartHeader(const std::string& delimiter, const char* name, LPCWSTR filePath,
                            const std::string& contentType) {
  char ansi[260] = {};
  LPCWSTR base = QkGetFileNamePtrW(filePath);
  if (base && *base) {
    int n = WideCharToMultiByte(CP_ACP, 0, base, -1, ansi, sizeof(ansi), nullptr, nullptr);
    // A file name that can't be converted or doesn't fit is sent as an empty one; the upload
    // itself goes on.
    if (n <= 0) ansi[0] = 0;
  }
  std::string h = delimiter;
  h += "\r\nContent-Disposition: form-data; name=\"";
  h += EscapeQuoted(name ? name : "");
  h += "\"; filename=\"";
  h += EscapeQuoted(ansi);
  h += "\"\r\nContent-Type: ";
  h += contentType;
  h += "\r\n\r\n";
  return h;
}

}  // namespace qk::inet

// ---- responses -----------------------------------------------------------------------------

CQkInetHttpResponse::CQkInetHttpResponse()
    : m_refCount(1),
      m_statusCode(0),
      m_allHeaders(nullptr),
      m_contentType(nullptr),
      m_contentLength(0),
      m_body(nullptr),
      m_responseFile(nullptr) {}

CQkInetHttpResponse::CQkInetHttpResponse(const CQkInetHttpResponse& other) = default;
CQkInetHttpResponse& CQkInetHttpResponse::operator=(const CQkInetHttpResponse& other) = default;

// The body comes from KernelAlloc and the texts from the CopyText side, so whoever fills these
// fields must use the matching allocator.
CQkInetHttpResponse::~CQkInetHttpResponse() {
  qk::inet::FreeText(m_allHeaders);
  qk::inet::FreeText(m_contentType);
  qk::KernelFree(m_body);
  qk::inet::FreeText(m_responseFile);
}

// The new object starts with a count of 1, which belongs to the caller.
CQkInetHttpResponse* CQkInetHttpResponse::CreateInstance() { return new CQkInetHttpResponse(); }

ULONG CQkInetHttpResponse::AddRef() { return __atomic_add_fetch(&m_refCount, 1u, __ATOMIC_SEQ_CST); }

ULONG CQkInetHttpResponse::Release() {
  ULONG n = __atomic_sub_fetch(&m_refCount, 1u, __ATOMIC_SEQ_CST);
  if (n == 0) delete this;
  return n;
}

// The pointer belongs to the response and is valid only while a reference is held. For an answer
// written to a file it is null although size gives the number of bytes received, so a caller must
// test the pointer and not the size.
const BYTE* CQkInetHttpResponse::GetResponseBuffer(DWORD* size) {
  if (size) *size = m_contentLength;
  return m_body;
}

LPCWSTR CQkInetHttpResponse::GetAllHeaders() { return m_allHeaders; }
LPCWSTR CQkInetHttpResponse::GetContentType() { return m_contentType; }
DWORD CQkInetHttpResponse::GetStatusCode() { return m_statusCode; }
LPCWSTR CQkInetHttpResponse::GetResponseDataFileName() { return m_responseFile; }

// The copy is made before the old name is freed: when memory runs out the old name stays, and
// passing the response's own name works. Null clears the name, which means the body is kept in
// memory.
HRESULT CQkInetHttpResponse::SetResponseDataFileName(LPCWSTR path) {
  LPWSTR copy = nullptr;
  if (path && !(copy = qk::inet::CopyText(path))) return E_OUTOFMEMORY;
  qk::inet::FreeText(m_responseFile);
  m_responseFile = copy;
  return S_OK;
}

// ---- one transfer on the worker thread -----------------------------------------------------

struct HttpTransfer {
  // client, response and easy are borrowed: RunRequest owns the last two and must outlive the
  // transfer's use of them.
  CQkInetHttp* client = nullptr;
  CQkInetHttpResponse* response = nullptr;
  CURL* easy = nullptr;
  bool progress = true;
  // What a callback found wrong. libcurl itself reports only that a callback stopped the transfer,
  // so RunRequest looks here before it judges the curl code.
  HRESULT failure = S_OK;
  // Response side.
  std::vector<std::string> headerLines;
  bool location = false;     // the response so far has a Location header
  bool redirecting = false;  // the response is a redirect: its body is not the answer
  bool bodyBegun = false;
  ULONGLONG received = 0;
  std::vector<BYTE> body;
  std::unique_ptr<qk::inet::LocalDownload> file;
  // Multipart upload side: the segments before and after the file, the file itself.
  const BYTE* data = nullptr;
  size_t closingAt = 0;
  size_t dataSize = 0;
  std::string partHeader;
  HANDLE upload = INVALID_HANDLE_VALUE;
  ULONGLONG fileSize = 0;
  ULONGLONG announced = 0;
  ULONGLONG sent = 0;
  std::vector<BYTE> block;
  size_t blockFill = 0, blockPos = 0;
  ULONGLONG fileSent = 0;

  ~HttpTransfer() {
    if (upload != INVALID_HANDLE_VALUE) CloseHandle(upload);
  }

  // libcurl calls this for one header line at a time and once more for the blank line that ends
  // the block. Returning anything but the full size would abort the transfer.
  static size_t OnHeader(char* p, size_t size, size_t n, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    std::string line(p, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {  // a new response (redirect, 100)
      // Only the last response's lines may reach the caller, so those of a redirect or an interim
      // reply are dropped when the next status line arrives.
      t->headerLines.clear();
      t->location = t->redirecting = false;
    }
    if (curl_strnequal(line.c_str(), "Location:", 9)) t->location = true;
    if (!line.empty()) {
      t->headerLines.push_back(line);
    } else {
      // The decision is made at the blank line, when all headers are known and before the first
      // body byte, because OnBody depends on it.
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->redirecting = t->location && IsRedirect(status);
    }
    return size * n;
  }

  // The headers are final: fill the response's status, headers, type and length.
  HRESULT BeginBody() {
    // OnBody calls this for each piece, and RunRequest calls it once more so that an answer
    // without a body gets its status and headers too.
    if (bodyBegun) return S_OK;
    bodyBegun = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response->m_statusCode = static_cast<DWORD>(status);
    std::u16string raw;
    for (const std::string& l : headerLines) {
      raw += Widen(l);
      raw += u'\0';
    }
    // Each line ends in a zero and one more zero ends the list, so two lines A and B are stored as
    // A, 0, B, 0, 0. A reader that stops at the first zero sees only the status line.
    raw += u'\0';
    auto* all = static_cast<LPWSTR>(qk::KernelAlloc((raw.size() + 1) * sizeof(WCHAR)));
    if (!all) return E_OUTOFMEMORY;
    std::memcpy(all, raw.data(), raw.size() * sizeof(WCHAR));
    response->m_allHeaders = all;
    const char* type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    // A response without the header gets an empty text, so null here can only mean that memory ran
    // out.
    response->m_contentType = CopyU16(Widen(type ? type : ""));
    if (!response->m_contentType) return E_OUTOFMEMORY;
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) {
      // A provisional value, capped to fit the DWORD; RunRequest replaces it with the bytes
      // received once the transfer is complete.
      response->m_contentLength = length > kMaxMemoryBody ? kMaxMemoryBody : static_cast<DWORD>(length);
      if (progress) client->SetTotalBytesToTransfer(length);
    }
    // The file is opened only now, when the final response has begun, so a redirect or a failed
    // connection doesn't touch it.
    if (response->m_responseFile) {
      file = std::make_unique<qk::inet::LocalDownload>(response->m_responseFile);
      if (!file || !file->Open()) return QK_E_FILEOPEN;
    }
    return S_OK;
  }

  static size_t OnBody(char* p, size_t size, size_t n, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    size_t bytes = size * n;
    // This must come before BeginBody: otherwise the redirect's status and headers would fill the
    // response, and bodyBegun would keep the real answer's out.
    if (t->redirecting) return bytes;  // the body of a redirect that is followed
    if (t->client->IsCancelled()) {
      t->failure = QK_E_CANCELLED;
      // Returning fewer bytes than were offered makes libcurl stop the transfer; failure holds the
      // reason.
      return 0;
    }
    HRESULT hr = t->BeginBody();
    if (FAILED(hr)) {
      t->failure = hr;
      return 0;
    }
    if (t->file) {
      if (!t->file->Write(p, bytes)) {
        t->failure = QK_E_FILEWRITE;
        return 0;
      }
    } else {
      if (t->body.size() + bytes > kMaxMemoryBody) {
        t->failure = E_OUTOFMEMORY;
        return 0;
      }
      t->body.insert(t->body.end(), p, p + bytes);
    }
    t->received += bytes;
    if (t->progress) t->client->TransferProgressUpdate(static_cast<LONGLONG>(bytes));
    return bytes;
  }

  // Multipart body: the caller's data up to the closing delimiter, the part header, the file, the
  // rest of the data; exactly the announced number of bytes.
  static size_t OnUpload(char* out, size_t size, size_t n, void* self) {
    // sent is the position in the whole body, and one call serves bytes from one segment only;
    // libcurl asks again for the rest. With closingAt 100, a part header of 150, a file of 1000
    // and 140 bytes of data, the limits are 100, 250 and 1250, and the 40 bytes left of the data
    // bring the total to 1290.
    auto* t = static_cast<HttpTransfer*>(self);
    size_t room = size * n;
    if (t->client->IsCancelled()) {
      t->failure = QK_E_CANCELLED;
      return CURL_READFUNC_ABORT;
    }
    // With no part header partEnd equals headEnd, so that branch is skipped and the file follows
    // the caller's data directly.
    ULONGLONG headEnd = t->closingAt, partEnd = headEnd + t->partHeader.size(), fileEnd = partEnd + t->fileSize;
    size_t given = 0;
    if (t->sent < headEnd) {
      given = static_cast<size_t>(std::min<ULONGLONG>(room, headEnd - t->sent));
      std::memcpy(out, t->data + t->sent, given);
    } else if (t->sent < partEnd) {
      given = static_cast<size_t>(std::min<ULONGLONG>(room, partEnd - t->sent));
      std::memcpy(out, t->partHeader.data() + (t->sent - headEnd), given);
    } else if (t->sent < fileEnd) {
      if (t->blockPos == t->blockFill) {
        DWORD got = 0;
        // Reading stops at the announced size, so bytes added to the file later are not sent.
        DWORD want = static_cast<DWORD>(std::min<ULONGLONG>(kHttpFileBlock, fileEnd - t->sent));
        if (!QkReadFile(t->upload, t->block.data(), want, &got, nullptr)) {
          t->failure = QK_E_FILEREAD;
          return CURL_READFUNC_ABORT;
        }
        if (got == 0) {  // the file shrank since its size was announced
          t->failure = QK_E_FILEREAD;
          return CURL_READFUNC_ABORT;
        }
        t->blockFill = got;
        t->blockPos = 0;
      }
      // A full block of 131072 bytes goes out as eight pieces of 14600 and one of 14272 when
      // libcurl offers enough room, which lets progress and cancel be handled in small steps.
      given = std::min({room, kHttpUploadPiece, t->blockFill - t->blockPos});
      std::memcpy(out, t->block.data() + t->blockPos, given);
      t->blockPos += given;
    } else if (t->sent < t->announced) {
      given = static_cast<size_t>(std::min<ULONGLONG>(room, t->announced - t->sent));
      std::memcpy(out, t->data + t->closingAt + (t->sent - fileEnd), given);
    }
    // At the announced total no branch applies and given stays 0, which tells libcurl that the
    // body is complete.
    t->sent += given;
    if (given) t->client->TransferProgressUpdate(static_cast<LONGLONG>(given));
    return given;
  }

  // libcurl calls this also while no data flows, so a cancel gets through during a connect or a
  // silent server; a result other than 0 aborts the transfer.
  static int OnProgressTick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<HttpTransfer*>(self);
    if (t->client->IsCancelled()) {
      t->failure = QK_E_CANCELLED;
      return 1;
    }
    return 0;
  }
};

// ---- the client ----------------------------------------------------------------------------

CQkInetHttp::CQkInetHttp()
    : m_initialisedHttp(0),
      m_urlLength(0),
      m_url(nullptr),
      m_acceptTypes(nullptr),
      m_headers(nullptr),
      m_responseFile(nullptr),
      m_postData(nullptr),
      m_postSize(0),
      m_multipartFile(nullptr),
      m_multipartName(nullptr),
      m_headerIncluded(0),
      m_response(nullptr) {}

CQkInetHttp::CQkInetHttp(const CQkInetHttp& other) = default;
CQkInetHttp& CQkInetHttp::operator=(const CQkInetHttp& other) = default;

// Only the client's own reference is given up: a response fetched through GetRequestResult lives
// on until its holder releases it.
CQkInetHttp::~CQkInetHttp() {
  FreeRequestArgs();
  if (m_response) m_response->Release();
}

CQkInetHttp* CQkInetHttp::CreateInstance() { return new CQkInetHttp(); }

// Works once: a second call after a success fails, while a failed InitBase leaves the client open
// to another try.
HRESULT CQkInetHttp::Init(LPCWSTR agent) {
  Locked l(&m_lock);
  if (m_initialisedHttp) return E_FAIL;
  HRESULT hr = InitBase(agent);
  if (SUCCEEDED(hr)) m_initialisedHttp = 1;
  return hr;
}

// Overwrites the members without freeing them, so they must be empty on entry; the FreeRequestArgs
// after each command sees to that. Either all the copies succeed or none is kept.
HRESULT CQkInetHttp::CopyCommonArgs(LPCWSTR url, LPCWSTR acceptTypes, LPCWSTR headers, LPCWSTR responseFile) {
  m_url = qk::inet::CopyText(url);
  m_acceptTypes = qk::inet::CopyText(acceptTypes);
  m_headers = qk::inet::CopyText(headers);
  m_responseFile = qk::inet::CopyText(responseFile);
  // Headers and response file are optional: a null copy counts as a failure only where a text was
  // given.
  if (!m_url || !m_acceptTypes || (headers && !m_headers) || (responseFile && !m_responseFile)) {
    FreeCommonArgs();
    return E_OUTOFMEMORY;
  }
  m_urlLength = static_cast<DWORD>(std::char_traits<WCHAR>::length(m_url));
  return S_OK;
}

void CQkInetHttp::FreeCommonArgs() {
  qk::inet::FreeText(m_url);
  qk::inet::FreeText(m_acceptTypes);
  qk::inet::FreeText(m_headers);
  qk::inet::FreeText(m_responseFile);
  m_urlLength = 0;
}

// Called after each command, when PostMultipart runs out of memory, and by the destructor. The
// pointers are set back to null so that a second call doesn't free them again.
void CQkInetHttp::FreeRequestArgs() {
  FreeCommonArgs();
  qk::KernelFree(m_postData);
  m_postData = nullptr;
  m_postSize = 0;
  qk::inet::FreeText(m_multipartFile);
  qk::KernelFree(m_multipartName);
  m_multipartName = nullptr;
  m_headerIncluded = 0;
}

// Returns from the function that uses it. It must come after the lock is taken, since it reads
// m_busy, and before any argument is copied, since a running request still uses the members.
#define QK_HTTP_REQUEST_CHECKS()                 \
  if (!m_initialisedHttp) return E_FAIL;         \
  if (m_busy) return QK_E_INPROGRESS;            \
  if (HRESULT ended = RefuseIfEnded()) return ended;

// The arguments are copied before the worker is told, so the caller may free its own at once.
// QK_S_PENDING says only that the request was handed over; the outcome comes from
// GetRequestResult.
HRESULT CQkInetHttp::Get(LPCWSTR url, LPCWSTR acceptTypes, LPCWSTR headers, LPCWSTR responseFile) {
  Locked l(&m_lock);
  QK_HTTP_REQUEST_CHECKS();
  if (!url || !acceptTypes) return E_INVALIDARG;
  HRESULT hr = CopyCommonArgs(url, acceptTypes, headers, responseFile);
  if (FAILED(hr)) return hr;
  SendCmdToWorker(QKINET_CMD_HTTP_GET);
  return QK_S_PENDING;
}

// An empty body is refused along with a null one. If the body can't be copied the common arguments
// are freed again, which leaves the members ready for the next call.
HRESULT CQkInetHttp::Post(LPCWSTR url, LPCWSTR acceptTypes, LPCWSTR headers, void* data, DWORD size,
                          LPCWSTR responseFile) {
  Locked l(&m_lock);
  QK_HTTP_REQUEST_CHECKS();
  if (!url || !acceptTypes || !data || !size) return E_INVALIDARG;
  HRESULT hr = CopyCommonArgs(url, acceptTypes, headers, responseFile);
  if (FAILED(hr)) return hr;
  m_postData = static_cast<BYTE*>(qk::KernelAlloc(size));
  if (!m_postData) {
    FreeCommonArgs();
    return E_OUTOFMEMORY;
  }
  std::memcpy(m_postData, data, size);
  m_postSize = size;
  SendCmdToWorker(QKINET_CMD_HTTP_POST);
  return QK_S_PENDING;
}

// data must be a finished multipart body with its closing delimiter; the file is put in before
// that delimiter. With headerIncluded set, data must already hold the file part's own header
// lines, as none are added. The layout of data is checked on the worker, so a malformed body shows
// up in the request's result and not here.
HRESULT CQkInetHttp::PostMultipart(LPCWSTR url, LPCWSTR acceptTypes, LPCWSTR headers, const void* data, DWORD size,
                                   LPCWSTR filePath, const char* name, LPCWSTR responseFile, int headerIncluded) {
  Locked l(&m_lock);
  QK_HTTP_REQUEST_CHECKS();
  if (!url || !acceptTypes || !data || !size || !filePath) return E_INVALIDARG;
  HRESULT hr = CopyCommonArgs(url, acceptTypes, headers, responseFile);
  if (FAILED(hr)) return hr;
  m_postData = static_cast<BYTE*>(qk::KernelAlloc(size));
  m_multipartFile = qk::inet::CopyText(filePath);
  size_t nameLength = name ? std::strlen(name) : 0;
  m_multipartName = name ? static_cast<char*>(qk::KernelAlloc(nameLength + 1)) : nullptr;
  // All three allocations are tried first and judged together, so one cleanup covers whichever of
  // them failed.
  if (!m_postData || !m_multipartFile || (name && !m_multipartName)) {
    FreeRequestArgs();
    return E_OUTOFMEMORY;
  }
  std::memcpy(m_postData, data, size);
  m_postSize = size;
  if (name) std::memcpy(m_multipartName, name, nameLength);
  m_headerIncluded = headerIncluded;
  SendCmdToWorker(QKINET_CMD_HTTP_MULTIPART);
  return QK_S_PENDING;
}

// The return value tells only whether an outcome could be read; the request's own result is in
// *result. *response may be null on S_OK, and when it isn't, the caller must release it.
HRESULT CQkInetHttp::GetRequestResult(HRESULT* result, CQkInetHttpResponse** response) {
  Locked l(&m_lock);
  if (!m_initialisedHttp || !result || !response) return E_FAIL;
  if (m_busy) return QK_E_INPROGRESS;
  *result = m_result;
  *response = m_response;
  if (m_response) m_response->AddRef();
  return S_OK;
}

int CQkInetHttp::CmdInProgress() {
  Locked l(&m_lock);
  return static_cast<int>(m_busy);
}

// The request methods call this with m_lock already held, so the lock must be one that its thread
// can take again. The old response goes first, so that it can't be taken for the new request's
// answer.
void CQkInetHttp::SendCmdToWorker(int command) {
  Locked l(&m_lock);
  if (m_response) m_response->Release();
  m_response = nullptr;
  CQkInetBase::SendCmdToWorker(command);
}

// data is the response pointer that RunRequest gave up; its reference passes to m_response without
// another AddRef.
void CQkInetHttp::DoneWithCmd(HRESULT result, ULONGLONG data) {
  Locked l(&m_lock);
  if (m_response) m_response->Release();
  m_response = reinterpret_cast<CQkInetHttpResponse*>(data);
  CQkInetBase::DoneWithCmd(result, data);
}

HRESULT CQkInetHttp::WorkerProcessCommand(void* session, int command, ULONGLONG* data) {
  switch (command) {
    case QKINET_CMD_QUIT:
      return S_OK;
    case QKINET_CMD_HTTP_GET:
    case QKINET_CMD_HTTP_POST:
    case QKINET_CMD_HTTP_MULTIPART: {
      // The arguments are freed on failure as well, since the next request overwrites the members.
      // Neither step takes m_lock here: it is the m_busy check that keeps other requests away from
      // them.
      HRESULT hr = RunRequest(session, command, data);
      FreeRequestArgs();
      return hr;
    }
    default:
      return E_FAIL;
  }
}

namespace {
struct Curl {
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* foreign = nullptr;  // what goes to another origin after a redirect
  ~Curl() {
    // The easy handle goes first, because it still refers to the URL handle and the header list.
    if (easy) curl_easy_cleanup(easy);
    if (url) curl_url_cleanup(url);
    if (headers) curl_slist_free_all(headers);
    if (foreign) curl_slist_free_all(foreign);
  }
  static bool Append(curl_slist** list, const std::string& line) {
    // On failure libcurl leaves the old list as it was, so it stays in place for the destructor to
    // free.
    curl_slist* next = curl_slist_append(*list, line.c_str());
    if (!next) return false;
    *list = next;
    return true;
  }
  // Builds two lists side by side: headers for the caller's origin, foreign for other ones. A line
  // marked sameOriginOnly is left out of the second.
  bool Add(const std::string& line, bool sameOriginOnly = false) {
    return Append(&headers, line) && (sameOriginOnly || Append(&foreign, line));
  }
};

// Scheme, host and port of a URL ("https://example.org:443"), in lower case; empty when the URL
// has none of them.
std::string Origin(CURLU* url) {
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* value = nullptr;
    // The default port is filled in, so a URL that names port 443 and one that leaves it out have
    // the same origin under https.
    if (curl_url_get(url, part, &value, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) return {};
    std::string v = value;
    curl_free(value);
    for (char& ch : v)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    out += v + (part == CURLUPART_SCHEME ? "://" : part == CURLUPART_HOST ? ":" : "");
  }
  return out;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  return curl_strnequal(s.c_str(), prefix, std::strlen(prefix)) != 0;
}
}  // namespace

HRESULT CQkInetHttp::RunRequest(void* sessionPtr, int command, ULONGLONG* data) {
  auto* session = static_cast<qk::inet::Session*>(sessionPtr);
  Curl c;
  // Take the URL apart; only HTTP and HTTPS are served.
  c.url = curl_url();
  if (!c.url) return E_OUTOFMEMORY;
  std::string url = qk::inet::Utf8(m_url);
  // Unknown schemes are let through the parser on purpose, so that they end in QK_E_BADURLSCHEME
  // below and not in a general failure.
  if (curl_url_set(c.url, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK)
    return E_FAIL;
  char* scheme = nullptr;
  if (curl_url_get(c.url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return E_FAIL;
  bool http = curl_strequal(scheme, "http"), https = curl_strequal(scheme, "https");
  curl_free(scheme);
  if (!http && !https) return QK_E_BADURLSCHEME;
  if (IsCancelled()) return QK_E_CANCELLED;

  c.easy = qk::inet::NewEasy(session);
  if (!c.easy) return E_OUTOFMEMORY;
  curl_easy_setopt(c.easy, CURLOPT_CURLU, c.url);
  curl_easy_setopt(c.easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed below, one at a time, so that each can be checked.
  curl_easy_setopt(c.easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);

  // Accept types: the list is cut at every comma, blanks kept.
  std::string accept = qk::inet::Utf8(m_acceptTypes), acceptLine;
  // A line break would let the list add header lines of its own.
  if (accept.find_first_of("\r\n") != std::string::npos) return QK_E_ACCEPTTYPES;
  for (size_t start = 0;;) {
    size_t comma = accept.find(',', start);
    std::string type = accept.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Empty entries are dropped: "text/html,,image/png" becomes "text/html, image/png". If nothing
    // is left no line is added, and libcurl sends its own Accept header.
    if (!type.empty()) acceptLine += (acceptLine.empty() ? "" : ", ") + type;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (!acceptLine.empty() && !c.Add("Accept: " + acceptLine)) return QK_E_ACCEPTTYPES;

  // Extra header lines, separated by line breaks; each must be a "Name: value" line.
  bool callerType = false;
  std::string extra = qk::inet::Utf8(m_headers);
  for (size_t start = 0; start < extra.size();) {
    // Cutting at either character turns CR LF into a line and an empty one, which is skipped
    // below.
    size_t end = extra.find_first_of("\r\n", start);
    std::string line = extra.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? extra.size() : end + 1;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return E_INVALIDARG;
    // The content type describes the body, which a 307 or 308 may carry to another origin, so it
    // goes into both lists.
    const bool type = StartsWithNoCase(line, "Content-Type:");
    callerType = callerType || type;
    // The caller's lines may carry keys or credentials: they go to the URL's origin only.
    if (!c.Add(line, !type)) return E_OUTOFMEMORY;
  }
  // Only what the caller gives: no form type of curl's own, no waiting for "100 Continue".
  if (command != QKINET_CMD_HTTP_GET) {
    // To libcurl a name with nothing after the colon means that its own header of that name is
    // left out.
    if (!callerType && !c.Add("Content-Type:")) return E_OUTOFMEMORY;
    if (!c.Add("Expect:")) return E_OUTOFMEMORY;
  }
  if (c.headers) curl_easy_setopt(c.easy, CURLOPT_HTTPHEADER, c.headers);

  HttpTransfer t;
  t.client = this;
  t.easy = c.easy;
  t.response = CQkInetHttpResponse::CreateInstance();
  if (!t.response) return E_OUTOFMEMORY;
  // Releases the response on the early returns that follow; only success hands the reference on.
  std::unique_ptr<CQkInetHttpResponse, void (*)(CQkInetHttpResponse*)> hold(
      t.response, [](CQkInetHttpResponse* r) { r->Release(); });
  if (m_responseFile && FAILED(t.response->SetResponseDataFileName(m_responseFile))) return E_OUTOFMEMORY;

  if (command == QKINET_CMD_HTTP_POST) {
    // libcurl doesn't copy this buffer. It must stay until the last redirect is done, as 307 and
    // 308 send it again.
    curl_easy_setopt(c.easy, CURLOPT_POSTFIELDS, m_postData);
    curl_easy_setopt(c.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_postSize));
  } else if (command == QKINET_CMD_HTTP_MULTIPART) {
    t.progress = false;  // progress counts the upload only
    std::string contentType;
    // Done even when the caller's data already has the part header, so a file without an extension
    // is refused in that case too.
    HRESULT hr = qk::inet::ReadContentTypeForFile(m_multipartFile, &contentType);
    if (FAILED(hr)) return hr;
    char delimiter[100];
    hr = qk::inet::FindMultipartBoundaryDelimiter(m_postData, m_postSize, delimiter, sizeof(delimiter));
    if (FAILED(hr)) return hr;
    hr = qk::inet::FindClosingDelimiter(m_postData, m_postSize, delimiter, &t.closingAt);
    if (FAILED(hr)) return hr;
    t.upload = CreateFileW(m_multipartFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (t.upload == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
    LARGE_INTEGER fileSize{};
    if (!GetFileSizeEx(t.upload, &fileSize)) return QK_E_FILEREAD;
    t.fileSize = static_cast<ULONGLONG>(fileSize.QuadPart);
    if (!m_headerIncluded)
      t.partHeader = qk::inet::BuildPartHeader(delimiter, m_multipartName, m_multipartFile, contentType);
    t.data = m_postData;
    t.dataSize = m_postSize;
    // The sum becomes the Content-Length, so OnUpload must deliver exactly this many bytes.
    t.announced = m_postSize + t.fileSize + t.partHeader.size();
    t.block.resize(kHttpFileBlock);
    SetTotalBytesToTransfer(static_cast<LONGLONG>(t.announced));
    // A POST without POSTFIELDS makes libcurl take the body from the read function.
    curl_easy_setopt(c.easy, CURLOPT_POST, 1L);
    curl_easy_setopt(c.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.announced));
    curl_easy_setopt(c.easy, CURLOPT_READFUNCTION, &HttpTransfer::OnUpload);
    curl_easy_setopt(c.easy, CURLOPT_READDATA, &t);
  }
  curl_easy_setopt(c.easy, CURLOPT_HEADERFUNCTION, &HttpTransfer::OnHeader);
  curl_easy_setopt(c.easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c.easy, CURLOPT_WRITEFUNCTION, &HttpTransfer::OnBody);
  curl_easy_setopt(c.easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c.easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.easy, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::OnProgressTick);
  curl_easy_setopt(c.easy, CURLOPT_XFERINFODATA, &t);

  // The request, and the redirects it leads to: never from HTTPS down to HTTP, and the caller's
  // header lines only to the origin of the caller's URL.
  const std::string origin = Origin(c.url);
  bool secure = https;
  CURLcode rc = CURLE_OK;
  for (int hop = 0;; ++hop) {
    rc = curl_easy_perform(c.easy);
    // Cancel is tested first and wins over any other outcome, even a transfer that has just
    // completed.
    if (IsCancelled()) return QK_E_CANCELLED;
    if (FAILED(t.failure)) return t.failure;
    char* target = nullptr;
    if (rc != CURLE_OK || !t.redirecting || curl_easy_getinfo(c.easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK ||
        !target)
      break;
    // hop is 0 for the first request, so ten redirects are followed and the eleventh fails.
    if (hop == kMaxRedirects) return E_FAIL;
    long status = 0;
    curl_easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &status);
    if (curl_url_set(c.url, CURLUPART_URL, target, CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK)
      return E_FAIL;
    char* next = nullptr;
    if (curl_url_get(c.url, CURLUPART_SCHEME, &next, 0) != CURLUE_OK) return E_FAIL;
    const bool nextHttps = curl_strequal(next, "https"), nextHttp = curl_strequal(next, "http");
    curl_free(next);
    // Once a hop has used HTTPS, only HTTPS may follow: http to https to http is refused at the
    // last step, although the caller's own URL was plain HTTP.
    if (!nextHttps && (!nextHttp || secure)) {
      qk::inet::LogFailure(u"HTTP redirect refused", CURLE_UNSUPPORTED_PROTOCOL);
      return QK_E_BADURLSCHEME;
    }
    secure = secure || nextHttps;
    curl_easy_setopt(c.easy, CURLOPT_CURLU, c.url);
    // The comparison is with the caller's URL, not the previous hop, so a chain that comes back
    // gets the caller's lines again. Going from http to https on one host already counts as
    // another origin, since scheme and port differ.
    curl_slist* lines = Origin(c.url) == origin ? c.headers : c.foreign;
    curl_easy_setopt(c.easy, CURLOPT_HTTPHEADER, lines);
    // As browsers do: 303, and 301 or 302 after a POST, go on as a GET; 307 and 308 repeat the
    // request, which a streamed upload can't.
    if (status == 303 || ((status == 301 || status == 302) && command != QKINET_CMD_HTTP_GET)) {
      curl_easy_setopt(c.easy, CURLOPT_HTTPGET, 1L);
      // From here on the request is a GET for later hops too, so a following 307 is followed even
      // if it began as an upload.
      command = QKINET_CMD_HTTP_GET;
    } else if (command == QKINET_CMD_HTTP_MULTIPART) {
      return E_FAIL;
    }
  }
  if (rc != CURLE_OK) {
    qk::inet::LogFailure(u"HTTP request failed", rc);
    long status = 0;
    curl_easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &status);
    // Without a status no response came at all, which sets a timeout or a failed connection apart
    // from an answer that broke off.
    if (status == 0) return rc == CURLE_OPERATION_TIMEDOUT ? QK_E_REQUESTTIMEOUT : QK_E_NOCONNECTION;
    return E_FAIL;  // the body broke off (also one shorter than its announced length)
  }
  HRESULT hr = t.BeginBody();
  if (FAILED(hr)) return hr;
  // The content length is the number of bytes read; an empty body is no body and no file.
  t.response->m_contentLength = static_cast<DWORD>(t.received);
  if (t.file) {
    if (t.received == 0) {
      // The download object is given up before the path is deleted, and Commit is not called for
      // it.
      t.file.reset();
      ::DeleteFileW(m_responseFile);
    } else if (!t.file->Commit()) {
      return QK_E_FILEWRITE;
    }
  } else if (t.received > 0) {
    // KernelAlloc is needed here because the response's destructor frees the body with KernelFree.
    auto* body = static_cast<BYTE*>(qk::KernelAlloc(t.body.size() + 1));
    if (!body) return E_OUTOFMEMORY;
    std::memcpy(body, t.body.data(), t.body.size());
    t.response->m_body = body;
  }
  *data = reinterpret_cast<ULONGLONG>(hold.release());
  // data now carries the response with its single reference, which DoneWithCmd puts into
  // m_response.
  return S_OK;
}

// The HTTP client against local servers: GET into memory and into files, notifications, response
// edge cases, multipart bytes on the wire, cancel, session failure, HTTPS certificate checks.
#include <cstring>

#include "inet_fixture.h"
#include "platform/qkwin.h"
#include "shared/internet/qkinet_internal.h"

using namespace inet_test;

namespace {

// Runs the asynchronous HTTP client against real local server processes and checks results,
// responses, files and wire bytes. A request call normally answers QK_S_PENDING; Finish then waits
// up to 30 seconds and gives the outcome, and GetRequestResult hands out a response that the test
// must release itself. Tests of the Http fixture share one server and one scratch folder, while
// the HTTPS tests start their own servers and change SSL_CERT_FILE for the whole process,
// restoring it at the end. Clients are reference counted, so the deleter calls Release instead of
// delete.
struct HttpDeleter {
  void operator()(CQkInetBase* c) const { c->Release(); }
};
using HttpPtr = std::unique_ptr<CQkInetHttp, HttpDeleter>;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The agent name is
// checked again in AcceptTypesAndHeadersReachTheServer, so change both together.
HttpPtr NewClient() {
  HttpPtr c(CQkInetHttp::CreateInstance());
  EXPECT_EQ(c->Init(u"qk-test"), S_OK);
  return c;
}

class Http : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The seed makes the content repeatable, and body_ keeps the
  // bytes of file.bin so that tests can compare against them without reading the file.
  static void SetUpTestSuite() {
    scratch_ = new Scratch();
    body_ = Random(300000, 7);
    std::filesystem::create_directories(scratch_->Path("root"));
    WriteFile(scratch_->Path("root/file.bin"), body_);
    // 16 << 20 is 16,777,216 bytes; the cancel test downloads this file and stops it at the first
    // progress call, so it has to be much larger than one progress step.
    WriteFile(scratch_->Path("root/big.bin"), Random(16 << 20, 9));
    server_ = new Server({"http", scratch_->Path("root"), scratch_->Path("post.log")});
  }
  static void TearDownTestSuite() {
    // The server goes first: its destructor kills and reaps the process, so nothing is using the
    // folder when Scratch removes it.
    delete server_;
    delete scratch_;
  }
  // A server that printed no port leaves port() at 0. The fatal failure here keeps the test body
  // from running against a URL with port 0.
  void SetUp() override { ASSERT_NE(server_->port(), 0) << "the local HTTP server did not start"; }

  // The path must begin with a slash, as it directly follows the port. W widens char by char, so
  // this suits ASCII only.
  static std::u16string Url(const std::string& path) {
    return W("http://127.0.0.1:" + std::to_string(server_->port()) + path);
  }

  static Scratch* scratch_;
  static Server* server_;
  static std::string body_;
};
Scratch* Http::scratch_ = nullptr;
Server* Http::server_ = nullptr;
std::string Http::body_;

TEST(HttpRules, CallsBeforeAndAfterInit) {
  HttpPtr c(CQkInetHttp::CreateInstance());
  // Until Init has succeeded, requests, result queries, waiting and cancelling are all refused
  // with E_FAIL.
  EXPECT_EQ(c->Get(u"http://127.0.0.1/", u"*/*", nullptr, nullptr), E_FAIL);
  HRESULT r;
  EXPECT_EQ(c->GetRequestResult(&r), E_FAIL);
  EXPECT_EQ(c->WaitForRequestCompletion(0), E_FAIL);
  EXPECT_EQ(c->CancelRequest(), E_FAIL);
  // A refused Init does not use up the object: the next call with a real agent succeeds, and only
  // the one after that fails.
  EXPECT_EQ(c->Init(nullptr), E_INVALIDARG);
  EXPECT_EQ(c->Init(u"agent"), S_OK);
  EXPECT_EQ(c->Init(u"agent"), E_FAIL);
  EXPECT_EQ(c->WaitForRequestCompletion(0), S_OK);  // nothing runs
  EXPECT_EQ(c->GetRequestResult(&r), S_OK);
  EXPECT_EQ(r, E_FAIL);  // no request finished yet
  CQkInetHttpResponse* resp = nullptr;
  // Asking for the response before any request has finished is an error, although asking for the
  // result alone, as above, succeeds.
  EXPECT_EQ(c->GetRequestResult(nullptr, &resp), E_FAIL);
  EXPECT_EQ(c->Get(nullptr, u"*/*", nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(c->Get(u"http://127.0.0.1/", nullptr, nullptr, nullptr), E_INVALIDARG);
  // A null data pointer is refused here because the length says 4 bytes.
  EXPECT_EQ(c->Post(u"http://127.0.0.1/", u"*/*", nullptr, nullptr, 4, nullptr), E_INVALIDARG);
  char data[] = "--b\r\n";
  // The missing file path is caught at the call itself. Faults inside the multipart data are only
  // reported through the request's result, see MultipartErrors.
  EXPECT_EQ(c->PostMultipart(u"http://127.0.0.1/", u"*/*", nullptr, data, 5, nullptr, "f", nullptr, 0), E_INVALIDARG);
  LONGLONG done;
  EXPECT_EQ(c->GetTransferStatus(&done, nullptr), E_FAIL);
}

// A GET into memory and into a file: the same bytes, progress messages and exactly one
// completion message to the window, the counters at the body's size.
TEST_F(Http, GetIntoMemoryAndFileWithWindowNotifications) {
  // The window belongs to this thread because PeekMessageW only retrieves messages for windows of
  // the calling thread.
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"QkInetTest";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, u"QkInetTest", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  std::string file = scratch_->Path("get.bin");
  for (bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "file" : "memory");
    HttpPtr c = NewClient();
    // Set before Get, so that no notification of this request can be missed.
    c->SetRequestNotifyWindow(window);
    std::u16string wfile = W(file);
    ASSERT_EQ(c->Get(Url("/file.bin").c_str(), u"*/*", nullptr, toFile ? wfile.c_str() : nullptr), QK_S_PENDING);
    EXPECT_EQ(Finish(c.get()), S_OK);
    HRESULT r;
    CQkInetHttpResponse* resp = nullptr;
    ASSERT_EQ(c->GetRequestResult(&r, &resp), S_OK);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->GetStatusCode(), 200u);
    DWORD size = 0;
    // The size is reported in both modes, but the pointer is null when the body went to a file.
    const BYTE* body = resp->GetResponseBuffer(&size);
    EXPECT_EQ(size, body_.size());
    if (toFile) {
      EXPECT_EQ(body, nullptr);
      EXPECT_EQ(ReadFile(file), body_);
      EXPECT_FALSE(Exists(file + ".qkpart"));
    } else {
      ASSERT_NE(body, nullptr);
      EXPECT_EQ(std::memcmp(body, body_.data(), size), 0);
      // A zero follows the counted bytes, so a text body can be read as a C string; the header
      // tests below rely on it.
      EXPECT_EQ(body[size], 0);
    }
    // The raw header list: lines ended by zeros, a further zero at the end.
    LPCWSTR headers = resp->GetAllHeaders();
    // rfind with position 0 is a test for a prefix. The string built here ends at the first zero,
    // so it holds the status line only.
    EXPECT_EQ(std::u16string(headers).rfind(u"HTTP/1.", 0), 0u);
    LONGLONG done = 0, total = 0;
    EXPECT_EQ(c->GetTransferStatus(&done, &total), S_OK);
    EXPECT_EQ(done, (LONGLONG)body_.size());
    EXPECT_EQ(total, (LONGLONG)body_.size());
    // A second query gives the same object with a reference of its own, hence the two Release
    // calls.
    CQkInetHttpResponse* again = nullptr;
    ASSERT_EQ(c->GetRequestResult(&r, &again), S_OK);
    EXPECT_EQ(again, resp);
    again->Release();
    resp->Release();
    int progress = 0, done_msgs = 0;
    MSG msg;
    // The two message ids serve as the bounds of the filter, so DONE must not be greater than
    // PROGRESS. PM_REMOVE empties the queue, which keeps the messages of the memory pass out of
    // the counts of the file pass.
    while (PeekMessageW(&msg, window, WM_QKINET_DONE, WM_QKINET_PROGRESS, PM_REMOVE))
      (msg.message == WM_QKINET_DONE ? done_msgs : progress)++;
    EXPECT_GT(progress, 0);
    EXPECT_EQ(done_msgs, 1);
  }
  // The window goes before its class, since a class with a window still open cannot be
  // unregistered.
  DestroyWindow(window);
  UnregisterClassW(u"QkInetTest", nullptr);
}

// Bodies without length, empty bodies, bodies shorter than announced, wrong schemes, servers
// that are not there.
TEST_F(Http, ResponseEdgeCases) {
  std::string file = scratch_->Path("edge.bin");
  std::u16string wfile = W(file);
  struct Case {
    std::u16string url;
    bool toFile;
    HRESULT result;
    // The size that GetResponseBuffer must report; it is not looked at for rows that fail.
    DWORD length;
  } cases[] = {
      {Url("/nolength"), false, S_OK, 20000},
      {Url("/nolength"), true, S_OK, 20000},
      {Url("/empty"), false, S_OK, 0},
      {Url("/empty"), true, S_OK, 0},
      {Url("/short"), false, E_FAIL, 0},
      {Url("/short"), true, E_FAIL, 0},
      {u"ftp://127.0.0.1/x", false, QK_E_BADURLSCHEME, 0},
      {u"not a url", false, E_FAIL, 0},
      {u"http://127.0.0.1:1/", false, QK_E_NOCONNECTION, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.url.begin(), k.url.end()) + (k.toFile ? " file" : ""));
    // The old content lets the checks tell a replaced file from one left alone or one removed.
    WriteFile(file, "old");
    HttpPtr c = NewClient();
    // Even a malformed URL or a wrong scheme is accepted as pending; the error arrives as the
    // request's result.
    ASSERT_EQ(c->Get(k.url.c_str(), u"*/*", nullptr, k.toFile ? wfile.c_str() : nullptr), QK_S_PENDING);
    EXPECT_EQ(Finish(c.get()), k.result);
    HRESULT r;
    CQkInetHttpResponse* resp = nullptr;
    // The query itself succeeds after a failed request. The failure shows in the result, and the
    // response pointer stays null.
    ASSERT_EQ(c->GetRequestResult(&r, &resp), S_OK);
    if (FAILED(k.result)) {
      EXPECT_EQ(resp, nullptr);
      if (k.toFile) {
        EXPECT_EQ(ReadFile(file), "old");  // a failed download leaves the file alone
      }
      continue;
    }
    ASSERT_NE(resp, nullptr);
    // Starts at 99 so that the expected 0 of an empty body must really have been written by the
    // call.
    DWORD size = 99;
    const BYTE* body = resp->GetResponseBuffer(&size);
    EXPECT_EQ(size, k.length);
    if (k.length == 0 || k.toFile) {
      EXPECT_EQ(body, nullptr);
    } else {
      EXPECT_EQ(body[k.length], 0);
    }
    if (k.toFile) {
      // An empty body leaves no file at all: the "old" file written above must be gone, whereas
      // 20000 bytes leave a file in place.
      EXPECT_EQ(Exists(file), k.length != 0);
    }
    resp->Release();
  }
}

TEST_F(Http, AcceptTypesAndHeadersReachTheServer) {
  HttpPtr c = NewClient();
  // The accept list is given without a space after the comma but must reach the server as
  // "text/html, application/xml".
  ASSERT_EQ(c->Get(Url("/headers").c_str(), u"text/html,application/xml", u"X-One: 1\r\nX-Two: two\r\n", nullptr),
            QK_S_PENDING);
  ASSERT_EQ(Finish(c.get()), S_OK);
  HRESULT r;
  CQkInetHttpResponse* resp = nullptr;
  ASSERT_EQ(c->GetRequestResult(&r, &resp), S_OK);
  // No size is asked for; the string ends at the zero behind the body.
  std::string seen(reinterpret_cast<const char*>(resp->GetResponseBuffer(nullptr)));
  EXPECT_NE(seen.find("Accept: text/html, application/xml\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-One: 1\n"), std::string::npos);
  EXPECT_NE(seen.find("X-Two: two\n"), std::string::npos);
  EXPECT_NE(seen.find("User-Agent: qk-test\n"), std::string::npos);
  resp->Release();
  // A header text with a line that is no header fails the request.
  ASSERT_EQ(c->Get(Url("/headers").c_str(), u"*/*", u"no colon here", nullptr), QK_S_PENDING);
  // The same client takes a second request after the first has finished, and the bad header text
  // shows up in the result, not in the return value of Get.
  EXPECT_EQ(Finish(c.get()), E_INVALIDARG);
}

// Redirects: the caller's header lines go to the origin of its URL only (scheme, host and port),
// POSTs go on as browsers take them, and HTTPS never leads down to HTTP.
TEST_F(Http, RedirectsKeepTheCallersHeadersAtHome) {
  // Same host and same content but another port, which is enough to make it a different origin.
  Server other({"http", scratch_->Path("root"), scratch_->Path("other.log")});
  ASSERT_NE(other.port(), 0);
  const std::string away = "http://127.0.0.1:" + std::to_string(other.port()) + "/headers";
  // The third row goes through two hops. Its escapes %3F, %3D and %26 keep the inner query inside
  // the outer "to" value, so the first redirect stays on the home server and the second,
  // "/redirect?code=307&to=" plus the other address, leaves it. The header must be dropped then,
  // too.
  const struct {
    std::string to;
    bool keeps;
  } rows[] = {{"/headers", true}, {away, false}, {"/redirect%3Fcode%3D307%26to%3D" + away, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.to);
    HttpPtr c = NewClient();
    ASSERT_EQ(c->Get(Url("/redirect?code=302&to=" + r.to).c_str(), u"text/plain", u"X-Api-Key: secret\r\n", nullptr),
              QK_S_PENDING);
    ASSERT_EQ(Finish(c.get()), S_OK);
    HRESULT hr;
    CQkInetHttpResponse* resp = nullptr;
    ASSERT_EQ(c->GetRequestResult(&hr, &resp), S_OK);
    EXPECT_EQ(resp->GetStatusCode(), 200u);
    std::string seen(reinterpret_cast<const char*>(resp->GetResponseBuffer(nullptr)));
    EXPECT_EQ(seen.find("X-Api-Key") != std::string::npos, r.keeps) << seen;
    // The accept types are a parameter of their own, not one of the caller's header lines, so they
    // follow the redirect to the other origin.
    EXPECT_NE(seen.find("Accept: text/plain\n"), std::string::npos) << seen;
    resp->Release();
  }
  // A POST: 307 sends the data again, 302 goes on as a GET without it.
  const std::string data = "form=1";
  // The targets differ so that the response proves the point: /echo returns the body it was sent,
  // /headers lists the request headers, where a missing Content-Length shows that no data came
  // along.
  for (std::string to : {"code=307&to=/echo", "code=302&to=/headers"}) {
    SCOPED_TRACE(to);
    HttpPtr c = NewClient();
    ASSERT_EQ(c->Post(Url("/redirect?" + to).c_str(), u"*/*", nullptr, (void*)data.data(), (DWORD)data.size(), nullptr),
              QK_S_PENDING);
    ASSERT_EQ(Finish(c.get()), S_OK);
    HRESULT hr;
    CQkInetHttpResponse* resp = nullptr;
    ASSERT_EQ(c->GetRequestResult(&hr, &resp), S_OK);
    DWORD size = 0;
    const BYTE* body = resp->GetResponseBuffer(&size);
    const std::string seen(reinterpret_cast<const char*>(body), size);
    if (to.find("307") != std::string::npos)
      EXPECT_EQ(seen, data);
    else
      EXPECT_EQ(seen.find("Content-Length"), std::string::npos) << seen;
    resp->Release();
  }
}

TEST_F(Http, PostSendsTheDataAsGiven) {
  HttpPtr c = NewClient();
  // Random bytes may include zeros, so the data only survives if its length is respected
  // throughout.
  std::string data = Random(5000, 3);
  ASSERT_EQ(c->Post(Url("/echo").c_str(), u"*/*", nullptr, data.data(), (DWORD)data.size(), nullptr), QK_S_PENDING);
  ASSERT_EQ(Finish(c.get()), S_OK);
  HRESULT r;
  CQkInetHttpResponse* resp = nullptr;
  ASSERT_EQ(c->GetRequestResult(&r, &resp), S_OK);
  DWORD size = 0;
  const BYTE* body = resp->GetResponseBuffer(&size);
  // Fatal, because the memcmp below would otherwise read beyond a shorter body.
  ASSERT_EQ(size, data.size());
  EXPECT_EQ(std::memcmp(body, data.data(), size), 0);
  resp->Release();
}

// The bytes of a multipart upload: the caller's data up to its closing delimiter, the part
// header with the base name of the file (quotes and line breaks escaped) and its registered type,
// the file, the rest; exactly as many as announced.
TEST_F(Http, MultipartSendsExactlyTheAnnouncedBytes) {
  WriteFile(scratch_->Path("mime.types"), "text/x-qkt qkt\n");
  std::u16string mime = W(scratch_->Path("mime.types"));
  // This setting is not tied to a client, so the end of the test clears it again for whatever runs
  // later.
  QkPlat_SetMimeTypesFile(mime.c_str());
  std::string content = Random(200000, 5);
  struct Case {
    std::string name;
    const char* field;
    // The field name as it must appear on the wire: a quote becomes %22, a carriage return %0D and
    // a line feed %0A.
    std::string sentField;
    std::string type;
    std::string sentName;
    // With 1, the caller's data already ends in the part's header, and the file's bytes must
    // follow it with nothing added.
    int headerIncluded;
  } cases[] = {
      {"up.qkt", "upload", "upload", "text/x-qkt", "up.qkt", 0},
      {"x y.bin", "a\"b\r\n", "a%22b%0D%0A", "application/octet-stream", "x y.bin", 0},
      {"plain.bin", nullptr, "", "", "", 1},
  };
  // 67 bytes in all: the closing delimiter's line break is at offset 56 and the tail from there is
  // 11 bytes long. The row with headerIncluded set must therefore announce 67 + 200000 = 200067
  // bytes.
  const std::string data = "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nhello\r\n--XyZ--\r\n";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string path = scratch_->Path(k.name);
    WriteFile(path, content);
    // Removed for each row, so that a log left by an earlier request cannot satisfy the check.
    std::filesystem::remove(scratch_->Path("post.log"));
    HttpPtr c = NewClient();
    std::u16string wpath = W(path);
    ASSERT_EQ(c->PostMultipart(Url("/echo").c_str(), u"*/*", u"Content-Type: multipart/form-data; boundary=XyZ",
                               data.data(), (DWORD)data.size(), wpath.c_str(), k.field, nullptr, k.headerIncluded),
              QK_S_PENDING);
    ASSERT_EQ(Finish(c.get()), S_OK);
    // The line break before the closing delimiter belongs to the tail, so the file's part goes in
    // ahead of it.
    size_t closing = data.find("\r\n--XyZ--");
    std::string header;
    if (!k.headerIncluded)
      header = "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"" + k.sentField + "\"; filename=\"" +
               k.sentName + "\"\r\nContent-Type: " + k.type + "\r\n\r\n";
    std::string expected = data.substr(0, closing) + header + content + data.substr(closing);
    // The log holds the announced length in decimal, a line feed and then the body, so one
    // comparison covers both the length and the bytes.
    EXPECT_EQ(ReadFile(scratch_->Path("post.log")), std::to_string(expected.size()) + "\n" + expected);
    LONGLONG done = 0, total = 0;
    c->GetTransferStatus(&done, &total);
    EXPECT_EQ(total, (LONGLONG)expected.size());
    EXPECT_EQ(done, total);  // progress counts the upload only
  }
  QkPlat_SetMimeTypesFile(nullptr);
}

// Each row is accepted as pending and judged by its result. The path "noext" does not exist
// either, yet gives E_INVALIDARG and not QK_E_FILEOPEN: the missing extension counts before the
// missing file.
TEST_F(Http, MultipartErrors) {
  std::string file = scratch_->Path("part.bin");
  WriteFile(file, "abc");
  // Marks the limit from both sides: 96 characters are too many, while the row using substr(1) has
  // 95 and must succeed.
  std::string longBoundary(96, 'b');
  struct Case {
    std::string data;
    std::string path;
    HRESULT result;
  } cases[] = {
      {"-X\r\n\r\n--X--", file, E_INVALIDARG},
      {"--X\rY\r\n--X--", file, E_INVALIDARG},
      {"--X\r\nbody\r\n--X\r\nmore", file, QK_E_NOENDBOUNDARY},
      {"--" + longBoundary + "\r\n\r\n--" + longBoundary + "--", file, QK_E_BUFFERTOOSMALL},
      {"--" + longBoundary.substr(1) + "\r\n\r\n--" + longBoundary.substr(1) + "--", file, S_OK},
      {"--X\r\n\r\n--X--", scratch_->Path("noext"), E_INVALIDARG},
      {"--X\r\n\r\n--X--", scratch_->Path("missing.bin"), QK_E_FILEOPEN},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.data);
    HttpPtr c = NewClient();
    std::u16string wpath = W(k.path);
    ASSERT_EQ(c->PostMultipart(Url("/echo").c_str(), u"*/*", nullptr, k.data.data(), (DWORD)k.data.size(),
                               wpath.c_str(), "f", nullptr, 0),
              QK_S_PENDING);
    EXPECT_EQ(Finish(c.get()), k.result);
  }
}

// Cancels from inside the first progress callback, when the transfer is certain to have begun.
// Later progress calls only count. The client pointer is not owned, and the test reads the fields
// after Finish.
struct CancelOnProgress : CQkHttpNotifyInterface {
  CQkInetBase* client = nullptr;
  int progress = 0, done = 0;
  // Starts as S_OK, so finding QK_E_CANCELLED later proves that OnDone delivered it.
  HRESULT result = S_OK;
  void OnProgress(LONGLONG) override {
    if (++progress == 1) client->CancelRequest();
  }
  void OnDone(HRESULT r, ULONGLONG) override {
    ++done;
    result = r;
  }
};

// A cancelled download leaves no file; the cancelled object refuses later requests at once.
TEST_F(Http, CancelRemovesThePartialFileAndEndsTheObject) {
  std::string file = scratch_->Path("cancel.bin");
  std::u16string wfile = W(file);
  HttpPtr c = NewClient();
  CancelOnProgress notify;
  notify.client = c.get();
  c->SetRequestNotify(&notify);
  ASSERT_EQ(c->Get(Url("/big.bin").c_str(), u"*/*", nullptr, wfile.c_str()), QK_S_PENDING);
  EXPECT_EQ(Finish(c.get()), QK_E_CANCELLED);
  EXPECT_EQ(notify.done, 1);
  EXPECT_EQ(notify.result, QK_E_CANCELLED);
  EXPECT_FALSE(Exists(file));
  EXPECT_FALSE(Exists(file + ".qkpart"));
  // The refusal comes straight from Get, with no pending state, and holds although the earlier
  // request is over.
  EXPECT_EQ(c->Get(Url("/file.bin").c_str(), u"*/*", nullptr, nullptr), QK_E_CANCELLED);
  // notify is declared after the client and so is destroyed before it; this takes the pointer back
  // while it is still valid.
  c->SetRequestNotify(nullptr);
}

// A session that cannot be opened answers requests with an error instead of leaving them pending.
TEST(HttpSession, FailedSessionRefusesRequests) {
  // Must come before the client is made, as it applies to the next session opened. Init still
  // reports success, so the failure only shows in the requests.
  qk::inet::FailNextSessionOpen();
  HttpPtr c = NewClient();
  // Two outcomes are allowed, depending on whether the worker has already ended. If the request
  // was still queued, it must be answered with the error, and a second Get must then be refused
  // directly.
  HRESULT hr = c->Get(u"http://127.0.0.1:1/", u"*/*", nullptr, nullptr);
  if (hr == QK_S_PENDING) {  // queued before the worker ended: answered when it ends
    EXPECT_EQ(Finish(c.get()), QK_E_NOCONNECTION);
    hr = c->Get(u"http://127.0.0.1:1/", u"*/*", nullptr, nullptr);
  }
  EXPECT_EQ(hr, QK_E_NOCONNECTION);
}

// HTTPS to a server whose certificate is self-signed: refused, unless its certificate is given as
// the CA.
void MakeCertificate(const std::string& cert, const std::string& key) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                    "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                    key + " -out " + cert + " >/dev/null 2>&1";
  // A fatal failure only returns from this helper; callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a certificate";
}

TEST(Https, SelfSignedCertificateNeedsItsCa) {
  Scratch scratch;
  std::string cert = scratch.Path("cert.pem"), key = scratch.Path("key.pem");
  ASSERT_NO_FATAL_FAILURE(MakeCertificate(cert, key));
  std::filesystem::create_directories(scratch.Path("root"));
  WriteFile(scratch.Path("root/a.txt"), "secure");
  // The extra certificate and key arguments make this server speak HTTPS.
  Server server({"http", scratch.Path("root"), scratch.Path("log"), cert, key});
  ASSERT_NE(server.port(), 0);
  std::u16string url = W("https://127.0.0.1:" + std::to_string(server.port()) + "/a.txt");
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied because a later setenv or unsetenv may invalidate the text behind the pointer.
  // Afterwards old only tells whether the variable was set at all, so that an unset one is unset
  // again.
  std::string saved = old ? old : "";
  for (bool withCa : {false, true}) {
    SCOPED_TRACE(withCa ? "with CA" : "system CAs");
    if (withCa)
      setenv("SSL_CERT_FILE", cert.c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
    // Made after the environment has changed and anew for each pass, so no session from the pass
    // without the CA is reused.
    HttpPtr c = NewClient();
    ASSERT_EQ(c->Get(url.c_str(), u"*/*", nullptr, nullptr), QK_S_PENDING);
    // A refused certificate is reported with the same code as a server that cannot be reached.
    EXPECT_EQ(Finish(c.get()), withCa ? S_OK : QK_E_NOCONNECTION);
  }
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

// A redirect from HTTPS to HTTP is refused, directly or behind a redirect that stays secure.
TEST(Https, RedirectsNeverLeadDownToHttp) {
  Scratch scratch;
  std::string cert = scratch.Path("cert.pem"), key = scratch.Path("key.pem");
  ASSERT_NO_FATAL_FAILURE(MakeCertificate(cert, key));
  std::filesystem::create_directories(scratch.Path("root"));
  WriteFile(scratch.Path("root/a.txt"), "secure");
  Server secure({"http", scratch.Path("root"), scratch.Path("log"), cert, key});
  // Serves the same a.txt, so a client that did follow the redirect down would end with S_OK and
  // fail the test.
  Server plain({"http", scratch.Path("root"), scratch.Path("plain.log")});
  ASSERT_NE(secure.port(), 0);
  ASSERT_NE(plain.port(), 0);
  const std::string home = "https://127.0.0.1:" + std::to_string(secure.port());
  const std::string down = "http://127.0.0.1:" + std::to_string(plain.port()) + "/a.txt";
  const char* old = std::getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  // With the certificate accepted, a failing row can only be put down to the redirect and not to
  // the TLS handshake.
  setenv("SSL_CERT_FILE", cert.c_str(), 1);
  // The first row shows that a redirect within HTTPS works. The last one is escaped as in the HTTP
  // test: a 301 leads to the secure server's own "/redirect?code=308&to=" and only that second hop
  // goes down to HTTP.
  const struct {
    std::string path;
    HRESULT result;
  } rows[] = {{"/redirect?to=/a.txt", S_OK},
              {"/redirect?to=" + down, QK_E_BADURLSCHEME},
              {"/redirect?code=301&to=/redirect%3Fcode%3D308%26to%3D" + down, QK_E_BADURLSCHEME}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    HttpPtr c = NewClient();
    ASSERT_EQ(c->Get(W(home + r.path).c_str(), u"*/*", u"X-Api-Key: secret", nullptr), QK_S_PENDING);
    EXPECT_EQ(Finish(c.get()), r.result);
  }
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

}  // namespace

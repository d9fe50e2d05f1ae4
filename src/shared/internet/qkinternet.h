// The HTTP and FTP clients of the library. Each object owns one internet session on a worker
// thread of its own and runs one request at a time there; the request functions copy their
// arguments, queue a command and return QK_S_PENDING at once. Progress and completion reach the
// requester as window messages, through a callback interface, or through the waits below.
//
// The transfers run on libcurl with certificate checks on. A CA bundle other than the system's
// is taken from the environment variable SSL_CERT_FILE (or a folder from SSL_CERT_DIR).
#pragma once
#include "base/qkapi.h"
#include "base/qklist.h"
#include "base/qkresult.h"

#define QK_S_PENDING ((HRESULT)0x0004E011u)
#define QK_E_INPROGRESS ((HRESULT)0x8004E0ACu)
#define QK_E_NOCONNECTION ((HRESULT)0x8004E0ECu)
#define QK_E_REQUESTTIMEOUT ((HRESULT)0x8004E0F6u)
#define QK_E_BADURLSCHEME ((HRESULT)0x8004E0F2u)
#define QK_E_ACCEPTTYPES ((HRESULT)0x8004E0F3u)
#define QK_E_NOENDBOUNDARY ((HRESULT)0x8004E0F4u)

#define WM_QKINET_DONE 0x0F00u
#define WM_QKINET_PROGRESS 0x0F01u

// Command codes of the worker thread.
#define QKINET_CMD_QUIT 100
#define QKINET_CMD_FTP_PUT 101
#define QKINET_CMD_FTP_GET 102
#define QKINET_CMD_FTP_SIZE 103
#define QKINET_CMD_FTP_ENUM 104
#define QKINET_CMD_FTP_PARTIAL 105
#define QKINET_CMD_FTP_MKDIR 106
#define QKINET_CMD_FTP_RMDIR 107
#define QKINET_CMD_FTP_DELETE 108
#define QKINET_CMD_HTTP_GET 109
#define QKINET_CMD_HTTP_POST 110
#define QKINET_CMD_HTTP_MULTIPART 111

// The requester's callbacks; both run on the worker thread with the object's lock held.
class QK_API CQkHttpNotifyInterface {
 public:
  CQkHttpNotifyInterface();
  virtual void OnProgress(LONGLONG bytes) = 0;
  virtual void OnDone(HRESULT result, ULONGLONG data) = 0;
};

class QK_API CQkInetBase {
 public:
  // Member-wise copies (handles, pointers and the lock included): only one of the two objects
  // may be used afterwards.
  CQkInetBase(const CQkInetBase& other);
  CQkInetBase& operator=(const CQkInetBase& other);

  ULONG AddRef();
  // The owner's last Release stops the worker (a quit command, or a cancel while busy); the
  // worker's own last reference destroys the object.
  ULONG Release();
  void SetRequestNotifyWindow(HWND window);
  void SetRequestNotify(CQkHttpNotifyInterface* notify);
  HRESULT WaitForRequestStatusChange(DWORD milliseconds);
  HRESULT WaitForRequestCompletion(DWORD milliseconds);
  HRESULT GetRequestResult(HRESULT* result);
  HRESULT CancelRequest();
  HRESULT GetTransferStatus(LONGLONG* transferred, LONGLONG* total);

 protected:
  CQkInetBase();
  virtual ~CQkInetBase();

  HRESULT InitBase(LPCWSTR agent);
  virtual void SendCmdToWorker(int command);
  void WaitForCmd();
  void SetTotalBytesToTransfer(LONGLONG total);
  LONGLONG GetTotalBytesToTransfer();
  LONGLONG GetBytesTransferred();
  void TransferProgressUpdate(LONGLONG bytes);
  virtual HRESULT WorkerProcessCommand(void* session, int command, ULONGLONG* data);
  virtual void DoneWithCmd(HRESULT result, ULONGLONG data);
  static void InternetStatusCallback(void* handle, DWORD_PTR context, DWORD status, void* info, DWORD infoLength);
  void CaptureResponseAndErrorInfo(LPCWSTR text);
  static DWORD WINAPI WorkerThreadStart(LPVOID self);

  // Whether a cancel was asked for (read without the lock between steps).
  bool IsCancelled() const;
  // Refusal of a new request by an object whose worker can no longer run it: the cancel's
  // QK_E_CANCELLED, QK_E_NOCONNECTION when the session could not be opened, else 0. Caller holds
  // the lock.
  HRESULT RefuseIfEnded() const;

  CRITICAL_SECTION m_lock;
  HRESULT m_result;
  ULONGLONG m_resultData;
  HWND m_notifyWindow;
  CQkHttpNotifyInterface* m_notify;
  HANDLE m_statusEvent;
  HANDLE m_commandEvent;
  DWORD m_cancel;
  DWORD m_busy;
  DWORD m_command;
  DWORD m_refCount;
  LPWSTR m_agent;
  DWORD m_initialised;
  HANDLE m_thread;
  DWORD m_threadId;
  LONGLONG m_transferred;
  LONGLONG m_total;
  // Set when the worker thread has ended (session failure, cancel or quit).
  DWORD m_workerEnded;
  DWORD m_sessionFailed;

 private:
  void WorkerThread();
};

class CQkInetHttp;
struct HttpTransfer;
struct FtpTransfer;

class QK_API CQkInetHttpResponse {
 public:
  static CQkInetHttpResponse* CreateInstance();
  CQkInetHttpResponse(const CQkInetHttpResponse& other);
  CQkInetHttpResponse& operator=(const CQkInetHttpResponse& other);

  ULONG AddRef();
  ULONG Release();
  // The body followed by one zero byte, or null; *size (when given) the content length.
  const BYTE* GetResponseBuffer(DWORD* size);
  LPCWSTR GetAllHeaders();
  LPCWSTR GetContentType();
  DWORD GetStatusCode();
  LPCWSTR GetResponseDataFileName();

 protected:
  friend class CQkInetHttp;
  friend struct HttpTransfer;
  CQkInetHttpResponse();
  virtual ~CQkInetHttpResponse();
  HRESULT SetResponseDataFileName(LPCWSTR path);

  DWORD m_refCount;
  DWORD m_statusCode;
  LPWSTR m_allHeaders;
  LPWSTR m_contentType;
  DWORD m_contentLength;
  BYTE* m_body;
  LPWSTR m_responseFile;
};

// Redirects (301, 302, 303, 307, 308; at most 10) are followed: 303, and 301 or 302 after a POST,
// go on as a GET; 307 and 308 repeat the request (a multipart upload then fails with E_FAIL). A
// redirect from HTTPS to HTTP, or to another scheme, ends the request with QK_E_BADURLSCHEME. The
// caller's header lines (but a Content-Type line) go only to the origin of the request's URL
// (scheme, host and port); the accept types go everywhere.
class QK_API CQkInetHttp : public CQkInetBase {
 public:
  static CQkInetHttp* CreateInstance();
  CQkInetHttp(const CQkInetHttp& other);
  CQkInetHttp& operator=(const CQkInetHttp& other);

  HRESULT Init(LPCWSTR agent);
  HRESULT Get(LPCWSTR url, LPCWSTR acceptTypes, LPCWSTR headers, LPCWSTR responseFile);
  HRESULT Post(LPCWSTR url, LPCWSTR acceptTypes, LPCWSTR headers, void* data, DWORD size, LPCWSTR responseFile);
  HRESULT PostMultipart(LPCWSTR url, LPCWSTR acceptTypes, LPCWSTR headers, const void* data, DWORD size,
                        LPCWSTR filePath, const char* name, LPCWSTR responseFile, int headerIncluded);
  using CQkInetBase::GetRequestResult;
  // The last result and the held response with one more reference (null when there is none).
  HRESULT GetRequestResult(HRESULT* result, CQkInetHttpResponse** response);
  int CmdInProgress();

 protected:
  CQkInetHttp();
  ~CQkInetHttp() override;
  void SendCmdToWorker(int command) override;
  HRESULT WorkerProcessCommand(void* session, int command, ULONGLONG* data) override;
  void DoneWithCmd(HRESULT result, ULONGLONG data) override;

 private:
  friend struct HttpTransfer;
  HRESULT CopyCommonArgs(LPCWSTR url, LPCWSTR acceptTypes, LPCWSTR headers, LPCWSTR responseFile);
  void FreeCommonArgs();
  void FreeRequestArgs();
  HRESULT RunRequest(void* session, int command, ULONGLONG* data);

  DWORD m_initialisedHttp;
  DWORD m_urlLength;
  LPWSTR m_url;
  LPWSTR m_acceptTypes;
  LPWSTR m_headers;
  LPWSTR m_responseFile;
  BYTE* m_postData;
  DWORD m_postSize;
  LPWSTR m_multipartFile;
  char* m_multipartName;
  int m_headerIncluded;
  CQkInetHttpResponse* m_response;
};

// One record of the lists of the FTP size and listing requests.
struct QKFTPFILEINFO {
  WCHAR name[260];
  ULONGLONG size;
};
static_assert(sizeof(QKFTPFILEINFO) == 528);

class QK_API CQkInetFtp : public CQkInetBase {
  friend struct FtpTransfer;
 public:
  static CQkInetFtp* CreateInstance();
  CQkInetFtp(const CQkInetFtp& other);
  CQkInetFtp& operator=(const CQkInetFtp& other);

  // The host is a name or address, optionally with ":port" (default 21); "ftps://host" asks for
  // a connection secured with TLS before the login.
  HRESULT Init(LPCWSTR agent, LPCWSTR host, LPCWSTR user, LPCWSTR password);
  HRESULT PutFile(LPCWSTR localFile, LPCWSTR remoteFile, int binary);
  HRESULT GetFile(LPCWSTR localFile, LPCWSTR remoteFile, int binary);
  HRESULT GetFileSizeInBytes(LPCWSTR remoteFile);
  HRESULT EnumDirectoryFiles(LPCWSTR directory, LPCWSTR pattern);
  HRESULT CreateDirectoryW(LPCWSTR path);
  HRESULT RemoveDirectoryW(LPCWSTR path);
  HRESULT DeleteFileW(LPCWSTR path);
  using CQkInetBase::GetRequestResult;
  // The last result and the result list (null when the last request made none); the list
  // belongs to the caller, and fetching twice gives the same list.
  HRESULT GetRequestResult(HRESULT* result, tQKLIST** list);

 protected:
  CQkInetFtp();
  ~CQkInetFtp() override;
  LPCWSTR GetHostname();
  LPCWSTR GetUsername();
  LPCWSTR GetPassword();
  void* EstablishConnection(void* session);
  HRESULT WorkerProcessCommand(void* session, int command, ULONGLONG* data) override;
  HRESULT PutFileWorker(void* session);
  HRESULT GetFileWorker(void* session);
  HRESULT GetFileSizeWorker(void* session);
  HRESULT EnumDirectoryWorker(void* session);
  HRESULT CreateOrRemoveDirectoryWorker(void* session, BOOL create);
  HRESULT DeleteFileWorker(void* session);
  // Runs one request under the common rules: initialised, not busy, texts copied.
  HRESULT QueueRequest(int command, LPCWSTR first, LPCWSTR second, int binary, bool dropList);
  void FreePaths();
  // Downloads what the prepared transfer sends into a local file (kept only on success).
  HRESULT DownloadToFile(void* transfer, LPCWSTR localFile);

  void* m_connection;
  tQKLIST* m_resultList;
  DWORD m_initialisedFtp;
  LPWSTR m_host;
  LPWSTR m_user;
  LPWSTR m_password;
  LPWSTR m_firstPath;
  LPWSTR m_secondPath;
  int m_binary;
  // Set once GetRequestResult has handed the result list out: the caller owns it from then on.
  DWORD m_listGiven;
};

class QK_API CQkInetFtpQOLEX : public CQkInetFtp {
 public:
  static CQkInetFtpQOLEX* CreateInstance();
  CQkInetFtpQOLEX(const CQkInetFtpQOLEX& other);
  CQkInetFtpQOLEX& operator=(const CQkInetFtpQOLEX& other);

  HRESULT Init(LPCWSTR agent, LPCWSTR host, LPCWSTR user, LPCWSTR password);
  // Asks the server for part of a file with "SITE REPF <name> <first> <second>".
  HRESULT GetPartialFile(LPCWSTR localFile, LPCWSTR remoteFile, LONGLONG first, LONGLONG second, int binary);

 protected:
  CQkInetFtpQOLEX();
  ~CQkInetFtpQOLEX() override;
  HRESULT WorkerProcessCommand(void* session, int command, ULONGLONG* data) override;
  HRESULT GetPartialFileWorker(void* session);

  DWORD m_initialisedQolex;
  LPWSTR m_localFile;
  LPWSTR m_remoteFile;
  LONGLONG m_first;
  LONGLONG m_second;
  int m_binaryQolex;
};

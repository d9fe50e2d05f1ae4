// Local servers in child processes of ours (see winrpc.h): the frames and their checks, the
// client's servers, connections and proxies' references, and the server's object table and
// threads.
#include "platform/com/winrpc.h"
#include "platform/com/winrpc_internal.h"
#include "platform/com/wincom_internal.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process/winproc_internal.h"
#include "platform/sync/wintime.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

// The bytes are joined lowest first whatever the host's byte order or alignment: 78 56 34 12 reads
// as 0x12345678.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Six little-endian words at offsets 0, 4, 8, 12, 16 and 20. DecodeRpcHeader reads the same fields
// from the same offsets, so the two change together.
void EncodeRpcHeader(const RpcHeader& h, uint8_t out[kRpcHeaderSize]) {
  const uint32_t v[6] = {h.magic, h.kind, h.seq, h.object, h.word, h.size};
  for (int i = 0; i < 6; ++i) Put32(out + 4 * i, v[i]);
}

bool DecodeRpcHeader(const uint8_t* bytes, size_t size, RpcHeader* h) {
  if (!bytes || size < kRpcHeaderSize) return false;
  h->magic = Get32(bytes);
  h->kind = Get32(bytes + 4);
  h->seq = Get32(bytes + 8);
  h->object = Get32(bytes + 12);
  h->word = Get32(bytes + 16);
  h->size = Get32(bytes + 20);
  return h->magic == kRpcMagic && h->kind >= uint32_t(RpcKind::Call) && h->kind <= uint32_t(RpcKind::Connect) &&
         h->size <= kRpcMaxPayload;
}

// The server echoes the sequence number and object id of the request, so an answer to some other
// request on the connection does not match.
bool IsReplyTo(const RpcHeader& h, uint32_t seq, uint32_t object) {
  return h.kind == uint32_t(RpcKind::Reply) && h.seq == seq && h.object == object;
}

// A successful answer is exactly 8 bytes, the object id and then the server's process id; a failed
// one must be empty. Id 0 stands for no object and is refused.
bool DecodeActivation(const uint8_t* payload, size_t size, HRESULT hr, DWORD pid, uint32_t* object) {
  *object = 0;
  if (FAILED(hr)) return size == 0;
  // The size test comes first, since an empty payload has no bytes at offset 4 to compare.
  if (size != 8 || Get32(payload + 4) != pid) return false;
  *object = Get32(payload);
  return *object != 0;
}

bool DecodeQuery(const uint8_t* payload, size_t size, HRESULT hr, uint32_t* object) {
  *object = 0;
  if (FAILED(hr)) return size == 0;
  if (size != 4) return false;
  *object = Get32(payload);
  return *object != 0;
}

// The length must match exactly, the word must carry the pid of the child that owns the channel,
// and the unused sequence and object fields must be 0. *clsid is written on success alone.
bool DecodeAnnouncement(const uint8_t* bytes, size_t size, DWORD pid, CLSID* clsid) {
  RpcHeader h;
  if (size != kRpcHeaderSize + sizeof(CLSID) || !DecodeRpcHeader(bytes, size, &h)) return false;
  if (h.kind != uint32_t(RpcKind::Announce) || h.word != pid || h.size != sizeof(CLSID) || h.seq || h.object)
    return false;
  std::memcpy(clsid, bytes + kRpcHeaderSize, sizeof(CLSID));
  return true;
}

namespace {

// ---- marshallers ----------------------------------------------------------------------------------
struct Marshaller {
  IID iid;
  QKRPC_MAKEPROXY makeProxy;
  QKRPC_STUB stub;
};
std::mutex& MarshalLock() {
  static std::mutex m;
  return m;
}
// Callers hold MarshalLock. The vector is never destroyed, so detached threads still running at
// process exit do not find it gone.
std::vector<Marshaller>& Marshallers() {
  static auto* v = new std::vector<Marshaller>;
  return *v;
}
// Hands out a copy, so the caller can use the function pointers after the lock is released even if
// the entry is replaced or erased meanwhile.
bool FindMarshaller(REFIID iid, Marshaller* out) {
  std::lock_guard<std::mutex> lock(MarshalLock());
  for (const Marshaller& m : Marshallers())
    if (m.iid == iid) {
      *out = m;
      return true;
    }
  return false;
}

// How long Exchange waits for a whole answer; each call reads it once, so a change applies from
// the next call on.
std::atomic<DWORD> g_timeoutMs{30000};

// ---- bytes on sockets -------------------------------------------------------------------------------
bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process. The call may also take fewer than n bytes, hence the loop.
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// h.size must be the payload's length. Header and payload go out from one buffer, and a payload of
// size 0 may be null.
bool SendFrame(int fd, const RpcHeader& h, const void* payload) {
  std::vector<uint8_t> frame(kRpcHeaderSize + h.size);
  EncodeRpcHeader(h, frame.data());
  if (h.size) std::memcpy(frame.data() + kRpcHeaderSize, payload, h.size);
  return SendAll(fd, frame.data(), frame.size());
}

enum class RecvResult { Ok, Closed, TimedOut, Failed };

// Reads exactly n bytes; a deadline (CLOCK_MONOTONIC, ms) of 0 waits without end.
RecvResult RecvAll(int fd, uint8_t* p, size_t n, uint64_t deadline) {
  // With n of 0 the answer is Ok without touching the socket; a recv of zero bytes would return 0
  // and look like a closed peer.
  while (n) {
    if (deadline) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t ms = uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
      if (ms >= deadline) return RecvResult::TimedOut;
      pollfd pfd{fd, POLLIN, 0};
      // Each wait is capped at 1000 ms, which keeps the cast to int in range; the loop then reads
      // the clock again. With 2500 ms left and no data it waits about 1000, 1000 and 500 ms, then
      // reports TimedOut.
      int r = poll(&pfd, 1, int(std::min<uint64_t>(deadline - ms, 1000)));
      if (r < 0 && errno != EINTR) return RecvResult::Failed;
      if (r <= 0) continue;
    }
    ssize_t k = recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k == 0) return RecvResult::Closed;
    // A reset connection counts as closed, the same as an orderly end.
    if (k < 0) return errno == ECONNRESET ? RecvResult::Closed : RecvResult::Failed;
    p += k;
    n -= size_t(k);
  }
  return RecvResult::Ok;
}

// An absolute time on the monotonic clock, in milliseconds, so setting the wall clock neither
// shortens nor stretches a wait.
uint64_t DeadlineAfter(DWORD ms) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000 + ms;
}

// ---- the client: servers and connections ------------------------------------------------------------
// A child of this process that may serve objects.
struct Server {
  DWORD pid = 0;
  int channel = -1;  // this process's end of the child's channel
  // Keys each thread's connections. A process id can be used again by the system, while a serial
  // is not given to a second Server.
  uint64_t serial = 0;
  std::mutex lock;  // the channel and the classes
  std::vector<CLSID> classes;
  // Once set it is never cleared; a child that reuses the pid gets a new Server.
  std::atomic<bool> dead{false};
  // Runs when the last shared pointer goes. References held by proxies count too, so the channel
  // can outlive the entry in LocalServers.
  ~Server() {
    if (channel >= 0) close(channel);
  }
};
std::mutex g_serversLock;
std::vector<std::shared_ptr<Server>>& LocalServers() {
  static auto* v = new std::vector<std::shared_ptr<Server>>;
  return *v;
}
std::atomic<uint64_t> g_nextSerial{1};
constexpr size_t kMaxClassesPerServer = 256;

// Has the child ended (its end of the channel closed)? A child that is ending closes its
// connections and its channel one after the other: a broken connection waits a moment for it.
bool ChannelHungUp(Server& s, int waitMs) {
  // Looks once at once and then every 5 ms: with waitMs of 200 that is up to 41 looks and 40
  // sleeps. A waitMs of 0 looks once.
  for (int waited = 0;; waited += 5) {
    pollfd pfd{s.channel, POLLIN, 0};
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR))) return true;
    if (waited >= waitMs) return false;
    usleep(5000);
  }
}

// Reads the announcements waiting on a child's channel; a message that is not a well-formed
// announcement of that child ends the use of the child.
void DrainAnnouncements(Server& s) {
  // CreateLocalInstance reads the classes under this same lock, possibly on another thread.
  std::lock_guard<std::mutex> lock(s.lock);
  for (;;) {
    // One byte more than a valid announcement, so a longer message shows a wrong length instead of
    // being cut down to one that passes.
    uint8_t buf[kRpcHeaderSize + sizeof(CLSID) + 1];
    ssize_t n = recv(s.channel, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    CLSID clsid;
    // An end of file or a read error both mean the child can no longer be used.
    if (n <= 0) {
      s.dead = true;
      return;
    }
    // With 256 classes held, the next announcement ends the use of the child. Repeated
    // announcements of one class count each time.
    if (!DecodeAnnouncement(buf, size_t(n), s.pid, &clsid) || s.classes.size() >= kMaxClassesPerServer) {
      // The channel is shut for good: the process keeps it, and the next refresh would otherwise
      // take the child up again with whatever it announces after this.
      shutdown(s.channel, SHUT_RDWR);
      s.dead = true;
      return;
    }
    s.classes.push_back(clsid);
  }
}

// Takes the channels of new children and reads what the children announced.
std::vector<std::shared_ptr<Server>> RefreshServers() {
  // These descriptors belong to this function: each is either closed below as a duplicate or
  // handed to a new Server, whose destructor closes it.
  std::vector<ChildChannel> channels = ChildComChannels();
  std::lock_guard<std::mutex> lock(g_serversLock);
  auto& list = LocalServers();
  for (ChildChannel& c : channels) {
    bool known = false;
    for (auto& s : list)
      if (s->pid == c.pid && !s->dead) known = true;
    if (known) {
      close(c.fd);
      continue;
    }
    auto s = std::make_shared<Server>();
    s->pid = c.pid;
    s->channel = c.fd;
    s->serial = g_nextSerial++;
    list.push_back(std::move(s));
  }
  for (auto& s : list)
    if (!s->dead) DrainAnnouncements(*s);
  // Drops the list's share alone; proxies that still hold the server find it marked dead and get
  // RPC_E_DISCONNECTED.
  std::erase_if(list, [](const std::shared_ptr<Server>& s) { return s->dead.load(); });
  // The caller gets a copy, so it can make slow calls to the servers without holding
  // g_serversLock.
  return list;
}

// A connection of this thread to a server.
struct Connection {
  // Used by a single thread, so a request and its answer cannot mix with another thread's and no
  // lock is needed around an exchange.
  int fd = -1;
  uint32_t seq = 0;
};
struct ThreadConnections {
  std::map<uint64_t, Connection> bySerial;
  // Closing the sockets when the thread ends lets the matching ServeConnection loops in the
  // servers finish.
  ~ThreadConnections() {
    for (auto& [serial, c] : bySerial) close(c.fd);
  }
};
thread_local ThreadConnections t_connections;

void DropConnection(uint64_t serial) {
  auto it = t_connections.bySerial.find(serial);
  if (it == t_connections.bySerial.end()) return;
  close(it->second.fd);
  t_connections.bySerial.erase(it);
}

// This thread's connection to the server, made when missing: one end of a new socket pair goes
// to the child over its channel.
Connection* ConnectionTo(Server& s, HRESULT* failure) {
  auto it = t_connections.bySerial.find(s.serial);
  if (it != t_connections.bySerial.end()) return &it->second;
  // pair[0] stays here and pair[1] travels to the child.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    *failure = E_OUTOFMEMORY;
    return nullptr;
  }
  RpcHeader h;
  h.kind = uint32_t(RpcKind::Connect);
  uint8_t head[kRpcHeaderSize];
  EncodeRpcHeader(h, head);
  iovec iov{head, sizeof head};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN is the length without trailing padding, while the buffer above is sized with
  // CMSG_SPACE, which includes it.
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &pair[1], sizeof(int));
  ssize_t sent;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    // MSG_DONTWAIT keeps a child that does not read its channel from blocking this thread while it
    // holds the server's lock.
    while ((sent = sendmsg(s.channel, &msg, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
  }
  // The message in flight holds its own reference to the socket. If this copy stayed open, the end
  // of the child would not show as a closed connection on pair[0].
  close(pair[1]);
  if (sent != ssize_t(sizeof head)) {
    close(pair[0]);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *failure = RPC_S_CALL_FAILED;  // the child does not take connections
    } else {
      s.dead = true;
      *failure = RPC_S_SERVER_UNAVAILABLE;
    }
    return nullptr;
  }
  // The entry is made only once the child's end is on its way. Pointers into a std::map survive
  // later insertions, so the result holds until DropConnection erases it.
  Connection& c = t_connections.bySerial[s.serial];
  c.fd = pair[0];
  return &c;
}

// One exchange with the server: the request goes out, the checked answer comes back.
HRESULT Exchange(Server& s, RpcKind kind, uint32_t object, uint32_t word, const void* request, DWORD size,
                 std::vector<uint8_t>* answer) {
  // The result is either the server's own HRESULT or a transport failure, both through the return
  // value. On a transport failure the answer is empty.
  answer->clear();
  if (s.dead) {
    DropConnection(s.serial);  // this thread's connection to a server that ended (seen by another)
    return RPC_E_DISCONNECTED;
  }
  // The receiver's DecodeRpcHeader would refuse such a frame and end the connection, so it is
  // stopped before anything is sent.
  if (size > kRpcMaxPayload) return E_INVALIDARG;
  HRESULT failure = S_OK;
  Connection* c = ConnectionTo(s, &failure);
  if (!c) return failure;
  RpcHeader h;
  h.kind = uint32_t(kind);
  // The first request on a connection has number 1. Numbers are compared for equality alone, so
  // wrapping past the top does no harm.
  h.seq = ++c->seq;
  h.object = object;
  h.word = word;
  h.size = size;
  // A server that ended: its end of the channel is closed; any other broken connection is this
  // connection's alone.
  auto broken = [&](HRESULT other) {
    // After this the pointer c is dangling, so nothing may use it once broken has run.
    DropConnection(s.serial);
    if (ChannelHungUp(s, 200)) {
      s.dead = true;
      return RPC_S_SERVER_UNAVAILABLE;
    }
    return other;
  };
  if (!SendFrame(c->fd, h, request)) return broken(RPC_S_CALL_FAILED);
  // ServeConnection sends no reply to a Release; waiting for one would last until the deadline.
  if (kind == RpcKind::Release) return S_OK;
  const uint32_t seq = h.seq;
  const int fd = c->fd;
  // One deadline covers header and payload together, so an answer that trickles in cannot extend
  // the wait.
  const uint64_t deadline = DeadlineAfter(g_timeoutMs.load());
  uint8_t head[kRpcHeaderSize];
  RecvResult r;
  {
    OutsideWaitScope outside;  // the clock does not wait for another process
    r = RecvAll(fd, head, sizeof head, deadline);
    RpcHeader reply;
    if (r == RecvResult::Ok) {
      // After an answer that does not fit, the position in the stream is no longer known, so the
      // connection is given up and the next call makes a new one.
      if (!DecodeRpcHeader(head, sizeof head, &reply) || !IsReplyTo(reply, seq, object)) {
        DropConnection(s.serial);
        return RPC_E_INVALID_DATA;
      }
      // DecodeRpcHeader has already held reply.size to kRpcMaxPayload.
      answer->resize(reply.size);
      r = RecvAll(fd, answer->data(), reply.size, deadline);
      if (r == RecvResult::Ok) return HRESULT(reply.word);
    }
  }
  answer->clear();
  if (r == RecvResult::TimedOut) {
    DropConnection(s.serial);  // a late answer must not be taken for the next call's
    return RPC_E_TIMEOUT;
  }
  return broken(RPC_S_CALL_FAILED);
}

HRESULT MakeProxy(const std::shared_ptr<Server>& server, uint32_t object, REFIID iid, void** ppv);

}  // namespace

}  // namespace qkplat

using namespace qkplat;

// A reference to an object of a server.
struct QKRPCREF_ {
  // Keeps the Server, and with it the channel, alive as long as the reference exists.
  std::shared_ptr<Server> server;
  uint32_t object = 0;
  std::atomic<ULONG> refs{1};
};

// The answer being built by a stub.
struct QKRPCREPLY_ {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> objects;  // handed out by this answer (released again when it fails)
  // Stays set once a write did not fit: later writes fail too, and ServeConnection turns the whole
  // answer into E_OUTOFMEMORY.
  bool overflow = false;
};

namespace qkplat QKPLAT_EXPORT {
namespace {

// Object is an id the server has already counted for this process; the new reference takes it over
// and gives it back with a Release frame when its own count reaches 0.
HRESULT MakeProxy(const std::shared_ptr<Server>& server, uint32_t object, REFIID iid, void** ppv) {
  *ppv = nullptr;
  auto* ref = new (std::nothrow) QKRPCREF_;
  if (!ref) return E_OUTOFMEMORY;
  ref->server = server;
  ref->object = object;
  Marshaller m;
  if (!FindMarshaller(iid, &m) || !m.makeProxy) {
    // Drops the only reference, which also tells the server to let go of the object.
    QkPlat_RpcRelease(ref);
    return E_NOINTERFACE;
  }
  HRESULT hr = m.makeProxy(ref, ppv);  // takes the reference over
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

// ---- the server: objects handed out, connections, the channel ---------------------------------------
struct ServedObject {
  IUnknown* itf;  // a pointer of the interface, with a reference
  QKRPC_STUB stub;
};
std::mutex g_objectsLock;
std::map<uint32_t, ServedObject>& Objects() {
  static auto* m = new std::map<uint32_t, ServedObject>;
  return *m;
}
uint32_t g_nextObject = 0;
std::mutex g_channelLock;  // the inherited channel's sending side
std::once_flag g_listenOnce;

// Each hand-out gets an entry and an id of its own, even for the same object twice, so each
// proxy's Release undoes exactly one of them.
uint32_t AddObject(IUnknown* itf, QKRPC_STUB stub) {
  itf->AddRef();
  std::lock_guard<std::mutex> lock(g_objectsLock);
  // Passes over 0, which means no object, and ids still in use after a wrap: after 0xFFFFFFFF
  // comes 0, which is skipped, then 1 if it is free.
  do {
    ++g_nextObject;
  } while (g_nextObject == 0 || Objects().count(g_nextObject));
  Objects()[g_nextObject] = {itf, stub};
  return g_nextObject;
}

// An unknown id is ignored, so a repeated Release frame for an entry already gone has no effect.
void DropObject(uint32_t id) {
  IUnknown* itf = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_objectsLock);
    auto it = Objects().find(id);
    if (it == Objects().end()) return;
    itf = it->second.itf;
    Objects().erase(it);
  }
  // Done outside the lock, because the last Release can run the object's destructor, and code
  // there that reached this table would lock a non-recursive mutex twice.
  itf->Release();
}

// The object with a reference of the caller's, or null.
IUnknown* FindObject(uint32_t id, QKRPC_STUB* stub) {
  std::lock_guard<std::mutex> lock(g_objectsLock);
  auto it = Objects().find(id);
  if (it == Objects().end()) return nullptr;
  // Taken under the lock; otherwise a DropObject on another connection could release the object
  // between the lookup and this call.
  it->second.itf->AddRef();
  *stub = it->second.stub;
  return it->second.itf;
}

HRESULT Serve(const RpcHeader& h, const std::vector<uint8_t>& in, QKRPCREPLY_* out) {
  switch (RpcKind(h.kind)) {
    case RpcKind::Call: {
      QKRPC_STUB stub = nullptr;
      IUnknown* itf = FindObject(h.object, &stub);
      if (!itf) return RPC_E_DISCONNECTED;
      // The reference from FindObject keeps the object alive through the stub, even if another
      // connection releases its id meanwhile.
      HRESULT hr = stub ? stub(itf, h.word, in.data(), DWORD(in.size()), out) : E_NOTIMPL;
      itf->Release();
      return hr;
    }
    case RpcKind::Query: {
      if (in.size() != sizeof(IID)) return E_INVALIDARG;
      IID iid;
      std::memcpy(&iid, in.data(), sizeof iid);
      QKRPC_STUB stub = nullptr;
      IUnknown* itf = FindObject(h.object, &stub);
      if (!itf) return RPC_E_DISCONNECTED;
      void* other = nullptr;
      HRESULT hr = itf->QueryInterface(iid, &other);
      itf->Release();
      if (FAILED(hr)) return hr;
      if (!other) return E_NOINTERFACE;
      // The table takes a reference of its own, so the one from QueryInterface is released whether
      // or not this succeeds. An interface without a registered stub is answered as E_NOINTERFACE
      // even if the object has it.
      BOOL ok = QkPlat_RpcWriteObject(out, static_cast<IUnknown*>(other), iid);
      static_cast<IUnknown*>(other)->Release();
      return ok ? S_OK : E_NOINTERFACE;
    }
    case RpcKind::Activate: {
      // The request is the class id followed by the interface id, 16 bytes each, as
      // CreateLocalInstance lays it out.
      if (in.size() != 2 * sizeof(GUID)) return E_INVALIDARG;
      CLSID clsid;
      IID iid;
      std::memcpy(&clsid, in.data(), sizeof clsid);
      std::memcpy(&iid, in.data() + sizeof clsid, sizeof iid);
      IUnknown* factoryObject = FindLocalClassObject(clsid);
      if (!factoryObject) return REGDB_E_CLASSNOTREG;
      IClassFactory* factory = nullptr;
      HRESULT hr = factoryObject->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
      factoryObject->Release();
      if (FAILED(hr) || !factory) return FAILED(hr) ? hr : E_NOINTERFACE;
      void* object = nullptr;
      hr = factory->CreateInstance(nullptr, iid, &object);
      factory->Release();
      if (FAILED(hr)) return hr;
      if (!object) return E_UNEXPECTED;
      BOOL ok = QkPlat_RpcWriteObject(out, static_cast<IUnknown*>(object), iid);
      static_cast<IUnknown*>(object)->Release();
      if (!ok) return E_NOINTERFACE;
      uint8_t pid[4];
      // The pid follows the object id and makes up the 8 bytes that DecodeActivation checks.
      Put32(pid, DWORD(getpid()));
      QkPlat_RpcWrite(out, pid, 4);
      return S_OK;
    }
    default:
      return E_INVALIDARG;
  }
}

// One connection of the parent: calls are served in order until the parent closes it. A frame
// that is not well formed ends the connection.
void ServeConnection(int fd) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  for (;;) {
    uint8_t head[kRpcHeaderSize];
    RpcHeader h;
    if (RecvAll(fd, head, sizeof head, 0) != RecvResult::Ok || !DecodeRpcHeader(head, sizeof head, &h)) break;
    // The size has passed DecodeRpcHeader's limit, so the peer cannot ask for a larger buffer than
    // kRpcMaxPayload.
    std::vector<uint8_t> in(h.size);
    if (RecvAll(fd, in.data(), in.size(), 0) != RecvResult::Ok) break;
    if (RpcKind(h.kind) == RpcKind::Release) {
      DropObject(h.object);
      continue;
    }
    // Reply, Announce and Connect pass the header check but have no place on a connection, so they
    // end it.
    if (RpcKind(h.kind) != RpcKind::Call && RpcKind(h.kind) != RpcKind::Query && RpcKind(h.kind) != RpcKind::Activate)
      break;
    QKRPCREPLY_ out;
    HRESULT hr = Serve(h, in, &out);
    if (out.overflow) hr = E_OUTOFMEMORY;
    if (FAILED(hr)) {  // a failed call hands out nothing
      // The client sees a failure and makes no proxies, so nobody would ever release these ids.
      // The bytes are cleared too, as the client's decoders take a failure only with an empty
      // payload.
      for (uint32_t id : out.objects) DropObject(id);
      out.bytes.clear();
    }
    RpcHeader r;
    r.kind = uint32_t(RpcKind::Reply);
    r.seq = h.seq;
    r.object = h.object;
    r.word = uint32_t(hr);
    r.size = uint32_t(out.bytes.size());
    if (!SendFrame(fd, r, out.bytes.data())) break;
  }
  // Objects handed out here stay in the table: a proxy may be released from another thread, over
  // that thread's connection.
  close(fd);
  CoUninitialize();
}

// The inherited channel: each message from the parent brings a new connection.
void Listen(int channel) {
  for (;;) {
    // One byte more than a header, so a longer message fails the length check below.
    uint8_t head[kRpcHeaderSize + 1];
    iovec iov{head, sizeof head};
    // Has room for four descriptors although one is expected, so that surplus ones arrive here and
    // can be closed.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(channel, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the parent has gone
    // Every descriptor received is collected before the message is judged, so a refused message
    // leaves none open.
    std::vector<int> fds;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
        for (size_t i = 0; i < (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
          fds.push_back(fd);
        }
    RpcHeader h;
    int type = 0;
    socklen_t tn = sizeof type;
    bool ok = n == ssize_t(kRpcHeaderSize) && DecodeRpcHeader(head, size_t(n), &h) &&
              h.kind == uint32_t(RpcKind::Connect) && h.size == 0 && fds.size() == 1 &&
              getsockopt(fds[0], SOL_SOCKET, SO_TYPE, &type, &tn) == 0 && type == SOCK_STREAM;
    if (!ok) {
      for (int fd : fds) close(fd);
      continue;
    }
    // The thread owns the descriptor from here on. The parent opens one connection per calling
    // thread, so objects can be called from several threads at once.
    std::thread(ServeConnection, fds[0]).detach();
  }
}

}  // namespace

// False when this process has no inherited channel, or when the announcement could not be sent
// whole.
bool AnnounceLocalClass(REFCLSID clsid) {
  const int channel = InheritedComChannel();
  if (channel < 0) return false;
  // The listener starts before the first announcement goes out, so it is there when the parent
  // answers with a connection. Later announcements share it.
  std::call_once(g_listenOnce, [channel] { std::thread(Listen, channel).detach(); });
  RpcHeader h;
  h.kind = uint32_t(RpcKind::Announce);
  h.word = DWORD(getpid());
  h.size = sizeof(CLSID);
  uint8_t msg[kRpcHeaderSize + sizeof(CLSID)];
  EncodeRpcHeader(h, msg);
  std::memcpy(msg + kRpcHeaderSize, &clsid, sizeof(CLSID));
  std::lock_guard<std::mutex> lock(g_channelLock);
  ssize_t n;
  while ((n = send(channel, msg, sizeof msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == ssize_t(sizeof msg);
}

HRESULT CreateLocalInstance(REFCLSID clsid, REFIID iid, void** ppv) {
  *ppv = nullptr;
  Marshaller m;
  // Without a marshaller the interface could not be used from here, so no server is asked.
  if (!FindMarshaller(iid, &m)) return REGDB_E_CLASSNOTREG;
  for (const std::shared_ptr<Server>& s : RefreshServers()) {
    bool has = false;
    {
      std::lock_guard<std::mutex> lock(s->lock);
      for (const CLSID& c : s->classes) has = has || c == clsid;
    }
    if (!has) continue;
    uint8_t request[2 * sizeof(GUID)];
    std::memcpy(request, &clsid, sizeof(GUID));
    std::memcpy(request + sizeof(GUID), &iid, sizeof(GUID));
    std::vector<uint8_t> answer;
    HRESULT hr = Exchange(*s, RpcKind::Activate, 0, 0, request, sizeof request, &answer);
    uint32_t object = 0;
    if (hr == RPC_E_DISCONNECTED || hr == RPC_S_SERVER_UNAVAILABLE) continue;  // it ended: the next one
    // An ill-formed success becomes RPC_E_INVALID_DATA; a failure code from the server is passed
    // on.
    if (!DecodeActivation(answer.data(), answer.size(), hr, s->pid, &object)) {
      if (object) Exchange(*s, RpcKind::Release, object, 0, nullptr, 0, &answer);
      return SUCCEEDED(hr) ? RPC_E_INVALID_DATA : hr;
    }
    // A live server that refuses ends the search; servers after it that announced the same class
    // are not tried.
    if (FAILED(hr)) return hr;
    return MakeProxy(s, object, iid, ppv);
  }
  return REGDB_E_CLASSNOTREG;
}

}  // namespace qkplat

// ---- C names ----------------------------------------------------------------------------------------------

QKPLAT_API HRESULT QkPlat_RpcRegisterInterface(REFIID iid, QKRPC_MAKEPROXY makeProxy, QKRPC_STUB stub) {
  std::lock_guard<std::mutex> lock(MarshalLock());
  // Two null functions remove the interface. Objects already handed out keep the stub copied into
  // their table entry.
  if (!makeProxy && !stub) {
    std::erase_if(Marshallers(), [&](const Marshaller& m) { return m.iid == iid; });
    return S_OK;
  }
  for (Marshaller& m : Marshallers())
    if (m.iid == iid) {
      m.makeProxy = makeProxy;
      m.stub = stub;
      return S_OK;
    }
  Marshallers().push_back({iid, makeProxy, stub});
  return S_OK;
}

QKPLAT_API HRESULT QkPlat_RpcCall(HQKRPCREF ref, DWORD method, const void* request, DWORD size, BYTE** reply,
                                  DWORD* replySize) {
  if (reply) *reply = nullptr;
  if (replySize) *replySize = 0;
  if (!ref || (size && !request)) return E_INVALIDARG;
  std::vector<uint8_t> answer;
  HRESULT hr = Exchange(*ref->server, RpcKind::Call, ref->object, method, request, size, &answer);
  // The caller frees the copy with QkPlat_RpcFree. An empty answer leaves *reply null and
  // *replySize 0, and the bytes are dropped if either pointer is missing.
  if (!answer.empty() && reply && replySize) {
    *reply = static_cast<BYTE*>(malloc(answer.size()));
    if (!*reply) return E_OUTOFMEMORY;
    std::memcpy(*reply, answer.data(), answer.size());
    *replySize = DWORD(answer.size());
  }
  return hr;
}

QKPLAT_API void QkPlat_RpcFree(BYTE* reply) { free(reply); }

// Asks the server for another interface of the same object. The result is a separate id with a
// proxy and reference of its own, independent of ref.
QKPLAT_API HRESULT QkPlat_RpcQueryInterface(HQKRPCREF ref, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!ref) return E_INVALIDARG;
  Marshaller m;
  if (!FindMarshaller(iid, &m)) return E_NOINTERFACE;
  std::vector<uint8_t> answer;
  HRESULT hr = Exchange(*ref->server, RpcKind::Query, ref->object, 0, &iid, sizeof iid, &answer);
  uint32_t object = 0;
  if (!DecodeQuery(answer.data(), answer.size(), hr, &object)) {
    if (object) Exchange(*ref->server, RpcKind::Release, object, 0, nullptr, 0, &answer);
    return SUCCEEDED(hr) ? RPC_E_INVALID_DATA : hr;
  }
  if (FAILED(hr)) return hr;
  return MakeProxy(ref->server, object, iid, ppv);
}

QKPLAT_API HRESULT QkPlat_RpcUnmarshal(HQKRPCREF from, DWORD objectId, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!from) return E_INVALIDARG;
  // Id 0 is what QkPlat_RpcWriteObject writes for a null object, so it comes back as success with
  // a null pointer.
  if (objectId == 0) return S_OK;
  return MakeProxy(from->server, objectId, iid, ppv);
}

QKPLAT_API DWORD QkPlat_RpcObjectId(HQKRPCREF ref) { return ref ? ref->object : 0; }

// The server's side of passing a proxy back: the id is looked up in this process's own table and
// gives the real object. The id itself stays valid.
QKPLAT_API HRESULT QkPlat_RpcFindObject(DWORD objectId, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  QKRPC_STUB stub = nullptr;
  IUnknown* itf = objectId ? FindObject(objectId, &stub) : nullptr;
  if (!itf) return E_INVALIDARG;
  HRESULT hr = itf->QueryInterface(iid, ppv);
  itf->Release();
  if (SUCCEEDED(hr) && !*ppv) hr = E_NOINTERFACE;
  return hr;
}

QKPLAT_API void QkPlat_RpcAddRef(HQKRPCREF ref) {
  if (ref) ++ref->refs;
}

QKPLAT_API void QkPlat_RpcRelease(HQKRPCREF ref) {
  // Goes on only when the count reaches 0. The Release frame then uses the calling thread's
  // connection, which is made if missing; a dead server is not contacted.
  if (!ref || --ref->refs) return;
  if (ref->object && !ref->server->dead) {
    std::vector<uint8_t> none;
    Exchange(*ref->server, RpcKind::Release, ref->object, 0, nullptr, 0, &none);
  }
  delete ref;
}

QKPLAT_API DWORD QkPlat_RpcServerProcessId(HQKRPCREF ref) { return ref ? ref->server->pid : 0; }

// 0 restores the default of 30000 ms.
QKPLAT_API void QkPlat_RpcSetTimeout(DWORD milliseconds) { g_timeoutMs = milliseconds ? milliseconds : 30000; }

QKPLAT_API BOOL QkPlat_RpcWrite(HQKRPCREPLY reply, const void* bytes, DWORD size) {
  if (!reply || (size && !bytes)) return FALSE;
  // The bytes so far plus the new ones must fit one frame; a write that does not fit adds nothing
  // and spoils the answer for good.
  if (reply->overflow || reply->bytes.size() + size > kRpcMaxPayload) {
    reply->overflow = true;
    return FALSE;
  }
  auto* p = static_cast<const uint8_t*>(bytes);
  reply->bytes.insert(reply->bytes.end(), p, p + size);
  return TRUE;
}

QKPLAT_API BOOL QkPlat_RpcWriteObject(HQKRPCREPLY reply, IUnknown* object, REFIID iid) {
  if (!reply) return FALSE;
  uint8_t id[4] = {};
  // A null object is written as id 0 and needs no marshaller.
  if (object) {
    Marshaller m;
    if (!FindMarshaller(iid, &m) || !m.stub) return FALSE;
    uint32_t n = AddObject(object, m.stub);
    // Noted before the write, so that an id whose bytes no longer fit is dropped again with the
    // failed answer.
    reply->objects.push_back(n);
    Put32(id, n);
  }
  return QkPlat_RpcWrite(reply, id, 4);
}

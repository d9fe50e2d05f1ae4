// A single FTP command with a data connection, on a control connection of its own (active mode).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/qkresult.h"
#include "shared/internet/qkinetftp_internal.h"
#include "shared/internet/qkinternet.h"

namespace qk::inet {

namespace {
// Runs one FTP command from connect to final reply as a single blocking sequence, and holds the
// address check that decides whose data connection counts. Run connects, logs in, announces a
// listening port and sends the command, then accepts the server's connection and hands its bytes
// to received. Send and Reply work on m_control and m_pending, which Run must set first. Reply
// gets its bytes through WaitReadable, where timeout and cancel are noticed. Sockets sit in Fd
// holders, so an early return closes what was opened.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};
// The address as 16 bytes, IPv4 in its IPv6-mapped form.
bool AddressBytes(const sockaddr_storage& a, unsigned char out[16]) {
  if (a.ss_family == AF_INET) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    std::memcpy(out, kMapped, 12);
    std::memcpy(out + 12, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, 4);
    return true;
  }
  if (a.ss_family == AF_INET6) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, 16);
    return true;
  }
  return false;
}

// Ports are left out, since the data connection comes from another port than the control
// connection. A family other than IPv4 or IPv6 matches nothing.
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  unsigned char x[16], y[16];
  return AddressBytes(a, x) && AddressBytes(b, y) && std::memcmp(x, y, 16) == 0;
}

// A stranger may connect to the data port again and again: after this many the command fails.
constexpr int kMaxStrangers = 8;

}  // namespace

bool FtpPeerIs(int socket, const char* address) {
  sockaddr_storage peer{}, host{};
  socklen_t length = sizeof(peer);
  if (!address || getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  // inet_pton takes numeric text only, so a host name fails both tries and matches no peer.
  // AddressBytes goes by the family set here to pick the member to read.
  if (inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in*>(&host)->sin_addr) == 1) {
    host.ss_family = AF_INET;
  } else if (inet_pton(AF_INET6, address, &reinterpret_cast<sockaddr_in6*>(&host)->sin6_addr) == 1) {
    host.ss_family = AF_INET6;
  } else {
    return false;
  }
  return SameHost(peer, host);
}

// Time is counted in steps, not read from a clock: 60000 ms are 600 polls of 100 ms, and a step
// cut short by a signal counts in full. The limit holds for one wait, so a long transfer goes on
// while its pieces keep arriving. False stands for timeout, cancel and poll error alike.
bool FtpCommandLink::WaitReadable(int fd) {
  // Waits in short steps so that a cancel is noticed.
  for (int waited = 0; waited < timeoutMs; waited += 100) {
    if (cancelled && cancelled()) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

bool FtpCommandLink::Send(const std::string& line) {
  std::string all = line + "\r\n";
  size_t done = 0;
  while (done < all.size()) {
    // send may take only part of the line, hence the loop. Without MSG_NOSIGNAL a connection
    // closed by the server could end the process with SIGPIPE.
    ssize_t n = send(m_control, all.data() + done, all.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The code of the next complete reply (multi-line replies included); 0 when none came.
int FtpCommandLink::Reply() {
  // The first code seen is kept, and only a line with that code and no "-" after it ends the
  // reply: "220-Welcome", "more text", "220 Ready" returns 220 at the third line. Bytes beyond
  // that line stay in m_pending for the next call.
  int code = 0;
  for (;;) {
    size_t eol;
    while ((eol = m_pending.find('\n')) == std::string::npos) {
      if (m_pending.size() > 65536 || !WaitReadable(m_control)) return 0;
      char buf[4096];
      ssize_t n = recv(m_control, buf, sizeof(buf), 0);
      if (n <= 0) return 0;
      m_pending.append(buf, static_cast<size_t>(n));
    }
    std::string line = m_pending.substr(0, eol);
    m_pending.erase(0, eol + 1);
    if (line.size() < 3 || !isdigit(static_cast<unsigned char>(line[0])) || !isdigit(static_cast<unsigned char>(line[1])) ||
        !isdigit(static_cast<unsigned char>(line[2])))
      continue;  // a middle line of a multi-line reply
    int c = std::atoi(line.substr(0, 3).c_str());
    if (code == 0) code = c;
    if (c == code && (line.size() == 3 || line[3] == ' ' || line[3] == '\r')) return code;
  }
}

HRESULT FtpCommandLink::Run(const std::string& command) {
  std::string name = host, port = "21";
  // "[v6]:2121" has its bracket at 3, so the port is cut from 5 and the name is "v6". With nothing
  // after the bracket the port stays 21.
  if (!name.empty() && name[0] == '[') {  // "[v6]:port"
    size_t close = name.find(']');
    if (close == std::string::npos) return QK_E_NOCONNECTION;
    if (close + 2 < name.size() && name[close + 1] == ':') port = name.substr(close + 2);
    name = name.substr(1, close - 1);
  } else if (size_t colon = name.rfind(':'); colon != std::string::npos && name.find(':') == colon) {
    // Only a text with exactly one colon is cut; several colons mean a bare IPv6 address, kept
    // whole with port 21.
    port = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  addrinfo hints{}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(name.c_str(), port.c_str(), &hints, &found) != 0 || !found) return QK_E_NOCONNECTION;
  Fd control;
  for (addrinfo* a = found; a && control.fd < 0; a = a->ai_next) {
    control.fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (control.fd >= 0 && connect(control.fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(control.fd);
      // Both the loop condition and the destructor go by fd, so a closed socket must not stay in
      // it.
      control.fd = -1;
    }
  }
  freeaddrinfo(found);
  if (control.fd < 0) return QK_E_NOCONNECTION;
  m_control = control.fd;
  // Text left over from an earlier Run would be taken for this server's greeting.
  m_pending.clear();

  if (Reply() != 220 || !Send("USER " + user)) return QK_E_NOCONNECTION;
  int r = Reply();
  if (r == 331) {
    if (!Send("PASS " + password)) return QK_E_NOCONNECTION;
    r = Reply();
  }
  if (r != 230 && r != 202) return QK_E_NOCONNECTION;
  if (!Send(binary ? "TYPE I" : "TYPE A") || Reply() != 200) return QK_E_FILEOPEN;
  // Reply gives 0 on timeout or a broken connection, and 0 / 100 is not 2, so one test covers
  // refusal and silence.
  if (!Send("CWD " + cwd) || Reply() / 100 != 2) return QK_E_FILEOPEN;

  // Active mode: the server connects to a port of ours on the control connection's address.
  sockaddr_storage server{};
  socklen_t serverLength = sizeof(server);
  if (getpeername(m_control, reinterpret_cast<sockaddr*>(&server), &serverLength) != 0) return QK_E_NOCONNECTION;
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (getsockname(m_control, reinterpret_cast<sockaddr*>(&local), &length) != 0) return QK_E_NOCONNECTION;
  Fd listener;
  listener.fd = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (local.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
  else
    reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
  // The listener must be ready before its port is announced, as the server may connect at once.
  // Port 0 lets the system pick a free one, and the second getsockname reads which it was.
  if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
      listen(listener.fd, 1) != 0 || getsockname(listener.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return QK_E_NOCONNECTION;
  std::string portCommand;
  char text[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&local);
    uint32_t a = ntohl(in->sin_addr.s_addr);
    unsigned p = ntohs(in->sin_port);
    char line[64];
    // The port goes out as two bytes, high one first: 50000 becomes 195,80, since 195 * 256 + 80 =
    // 50000.
    std::snprintf(line, sizeof(line), "PORT %u,%u,%u,%u,%u,%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
                  p >> 8, p & 255);
    portCommand = line;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    char line[96];
    std::snprintf(line, sizeof(line), "EPRT |2|%s|%u|", text, unsigned(ntohs(in6->sin6_port)));
    portCommand = line;
  }
  if (!Send(portCommand) || Reply() / 100 != 2) return QK_E_NOCONNECTION;
  if (!Send(command)) return QK_E_NOCONNECTION;
  r = Reply();
  // Only a 1xx reply such as 150 leads on to the data. Reply gives 0 for a cancel too, so
  // cancelled is asked before a refusal is reported.
  if (r / 100 != 1) return cancelled && cancelled() ? QK_E_CANCELLED : QK_E_FILEOPEN;

  // The data connection is the one from the server's address; others are closed unread.
  Fd data;
  for (int strangers = 0;; ++strangers) {
    // With the limit at 8, eight foreign connections are closed and a ninth accept is still made;
    // if that one is foreign too, the count is 9 and the command ends.
    if (strangers > kMaxStrangers) return QK_E_FILEREAD;
    if (!WaitReadable(listener.fd)) return cancelled && cancelled() ? QK_E_CANCELLED : QK_E_FILEREAD;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    data.fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (data.fd < 0) return QK_E_FILEREAD;
    if (SameHost(peer, server)) break;
    close(data.fd);
    data.fd = -1;
  }
  char buf[8192];
  for (;;) {
    if (!WaitReadable(data.fd)) return cancelled && cancelled() ? QK_E_CANCELLED : QK_E_FILEREAD;
    ssize_t n = recv(data.fd, buf, sizeof(buf), 0);
    if (n < 0) return QK_E_FILEREAD;
    // The server ends the data by closing the connection, which looks the same for a whole and a
    // shortened transfer; the final reply tells them apart.
    if (n == 0) break;
    if (!received(buf, static_cast<size_t>(n))) return QK_E_FILEWRITE;
  }
  close(data.fd);
  data.fd = -1;
  // The transfer counts only when the server confirms it whole.
  if (Reply() / 100 != 2) return QK_E_FILEREAD;
  // The data is already confirmed, so a failed QUIT changes nothing and its answer isn't awaited.
  Send("QUIT");
  return S_OK;
}

}  // namespace qk::inet

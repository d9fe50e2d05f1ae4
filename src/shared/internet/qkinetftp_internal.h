// Pieces of the FTP client open to the tests: remote paths, name patterns, listings.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/qkwin.h"

namespace qk::inet {

// The absolute form of a remote path given relative to the current directory ("/" separators,
// no doubled or trailing "/").
std::string FtpResolve(const std::string& cwd, const std::string& path);
// Name patterns of the listing: "*" any run, "?" any one character, case ignored; an empty
// pattern and "*.*" match every name.
bool FtpMatch(const char* pattern, const char* name);

struct FtpEntry {
  std::string name;
  ULONGLONG size = 0;
};
// The entries of a machine listing (MLSD) or of a long listing (LIST), without "." and "..".
std::vector<FtpEntry> FtpParseListing(const std::string& text, bool machine);

// Whether the socket's peer is the host of the given address text (the address alone, not the
// port; an IPv4 address matches its IPv6-mapped form). In active mode anyone may reach the data
// port the client announces: only the server's own connection is the data.
bool FtpPeerIs(int socket, const char* address);

// One command that answers on a data connection, on a control connection of its own in active
// mode: login, transfer type, the current directory, PORT or EPRT, the command, the data, the
// final reply. Results: QK_E_NOCONNECTION (no connection or login), QK_E_FILEOPEN (the server
// refused the command or the directory), QK_E_FILEREAD (the data broke off), QK_E_FILEWRITE
// (received refused the data), QK_E_CANCELLED.
struct FtpCommandLink {
  std::string host;  // "name[:port]"
  std::string user, password, cwd;
  bool binary = true;
  int timeoutMs = 60000;
  std::function<bool()> cancelled;
  std::function<bool(const char*, size_t)> received;
  HRESULT Run(const std::string& command);

 private:
  int m_control = -1;
  std::string m_pending;
  bool Send(const std::string& line);
  int Reply();
  bool WaitReadable(int fd);
};

}  // namespace qk::inet

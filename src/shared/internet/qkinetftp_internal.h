// Pieces of the FTP client open to the tests: remote paths, name patterns, listings.
#pragma once
#include <string>
#include <vector>

#include "platform/core/wintypes.h"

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

}  // namespace qk::inet

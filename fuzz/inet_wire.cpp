// Fuzz target: what the internet clients read from servers and callers: FTP listings (machine and
// long form) with name patterns, and multipart bodies (boundary line, closing delimiter, part
// header), each on a block of exactly the input's size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "shared/internet/qkinetftp_internal.h"
#include "shared/internet/qkinethttp_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  ++data;
  --size;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const std::string text(reinterpret_cast<const char*>(copy.get()), size);

  switch (selector % 3) {
    case 0:
    case 1: {
      // A pattern from the first line, matched against every entry of the listing.
      size_t eol = text.find('\n');
      std::string pattern = eol == std::string::npos ? std::string() : text.substr(0, eol);
      pattern = pattern.substr(0, pattern.find('\0'));
      for (const qk::inet::FtpEntry& e : qk::inet::FtpParseListing(text, selector % 3 == 0))
        qk::inet::FtpMatch(pattern.c_str(), e.name.c_str());
      qk::inet::FtpResolve("/base", text.substr(0, text.find('\0')));
      break;
    }
    default: {
      char delimiter[100];
      if (qk::inet::FindMultipartBoundaryDelimiter(copy.get(), size, delimiter, sizeof(delimiter)) != S_OK) break;
      size_t closing = 0;
      if (qk::inet::FindClosingDelimiter(copy.get(), size, delimiter, &closing) == S_OK && closing > size) __builtin_trap();
      qk::inet::BuildPartHeader(delimiter, text.c_str(), u"C:\\dir\\name.bin", "application/octet-stream");
      break;
    }
  }
  return 0;
}

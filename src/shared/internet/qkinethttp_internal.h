// Pieces of the multipart POST, open to the tests.
#pragma once
#include <string>

#include "shared/internet/qkinternet.h"

namespace qk::inet {

// The delimiter of the multipart data (CR LF "--" boundary, zero-terminated in a zero-filled
// buffer): E_INVALIDARG when the data does not start with "--" and a boundary line ended by
// CR LF; QK_E_BUFFERTOOSMALL when the buffer has no room for boundary length + 5 bytes.
HRESULT FindMultipartBoundaryDelimiter(const BYTE* data, size_t size, char* buffer, size_t bufferSize);
// Where the closing delimiter (the delimiter followed by "--") starts; QK_E_NOENDBOUNDARY.
HRESULT FindClosingDelimiter(const BYTE* data, size_t size, const std::string& delimiter, size_t* position);
// The content type registered for the file's extension, else "application/octet-stream";
// E_INVALIDARG for a name without extension.
HRESULT ReadContentTypeForFile(LPCWSTR path, std::string* type);
// The part header of the file (delimiter, disposition with name and base file name, type).
std::string BuildPartHeader(const std::string& delimiter, const char* name, LPCWSTR filePath,
                            const std::string& contentType);

}  // namespace qk::inet

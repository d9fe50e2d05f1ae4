// Exceptions, MP4 time and the ID3v2 syncsafe value of the MP4 box library.
//
// The box library signals malformed input and write errors with exceptions: the three classes
// below (no message of their own), a `const char*` "Error: position out of bounds" from a
// chunk-offset index, and the standard containers' length errors.
#pragma once
#include <cstdint>
#include <exception>

#include "base/qkapi.h"

namespace fileutil {

class QK_API EXCEPTION_Invalid_Format : public std::exception {
 public:
  ~EXCEPTION_Invalid_Format() override;
};
class QK_API EXCEPTION_Null_Buffer : public std::exception {
 public:
  ~EXCEPTION_Null_Buffer() override;
};
class QK_API EXCEPTION_Write_Error : public std::exception {
 public:
  ~EXCEPTION_Write_Error() override;
};

// The text of the exception a chunk-offset index out of range throws (as a const char*).
inline constexpr const char* kPositionOutOfBounds = "Error: position out of bounds";

// Seconds between 1904-01-01 and 1970-01-01, both 00:00 UTC.
inline constexpr uint64_t kMp4EpochOffset = 2082844800;

}  // namespace fileutil

// The current time in seconds since 1904-01-01 00:00 UTC (the time unit of MP4 headers).
QK_API uint64_t CurrentMp4Time();

// A 32-bit ID3v2 syncsafe integer: set from a plain value it stores the low 28 bits as four
// 7-bit groups (the most significant in the highest byte, the top bit of every byte 0); read as a
// value it decodes the low seven bits of each byte. The stored word is reachable as is.
class QK_API SyncSafeValue {
 public:
  SyncSafeValue() = default;
  SyncSafeValue(uint32_t value) { *this = value; }
  SyncSafeValue& operator=(uint32_t value);
  operator uint32_t() const { return value(); }
  uint32_t value() const;
  uint32_t raw() const { return raw_; }
  void setRaw(uint32_t raw) { raw_ = raw; }

 private:
  uint32_t raw_ = 0;
};

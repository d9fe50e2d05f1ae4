/*
 * Reads the clock in MP4 header time and converts numbers to and from ID3v2's seven-bits-per-byte
 * form.
 */
#include "mp4/box/mp4common.h"

#include <ctime>

namespace fileutil {

EXCEPTION_Invalid_Format::~EXCEPTION_Invalid_Format() = default;
EXCEPTION_Null_Buffer::~EXCEPTION_Null_Buffer() = default;
EXCEPTION_Write_Error::~EXCEPTION_Write_Error() = default;

}  // namespace fileutil

uint64_t CurrentMp4Time() {
  return uint64_t(std::time(nullptr)) + fileutil::kMp4EpochOffset;
}

SyncSafeValue& SyncSafeValue::operator=(uint32_t value) {
  // Each seven-bit group moves into a byte of its own: 300 splits into 0x2C and 2, giving 0x22C.
  raw_ = (value & 0x7F) | (value >> 7 & 0x7F) << 8 | (value >> 14 & 0x7F) << 16 | (value >> 21 & 0x7F) << 24;
  return *this;
}

uint32_t SyncSafeValue::value() const {
  return (raw_ & 0x7F) | (raw_ >> 8 & 0x7F) << 7 | (raw_ >> 16 & 0x7F) << 14 | (raw_ >> 24 & 0x7F) << 21;
}

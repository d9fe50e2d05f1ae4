/*
 * Moves bits and bytes between a source or sink and a buffer, keeping one current byte and a
 * one-bit mask that marks the next position in it. Reads that need a new byte go through
 * FetchByte, which calls the subclass's Refill when the buffer runs dry; finished bytes go out
 * through Emit or bulk copies, with Flush emptying a full buffer. Bulk paths work on a byte
 * boundary, which is mask 0 for a reader but 0x80 for a writer. A stream writer must be closed for
 * its last bytes to reach the stream.
 */
#include "image/codecs/qkbitio.h"

#include <algorithm>
#include <cstring>

namespace qk::still {

namespace {
// Bits left in a byte whose next bit is `mask` (0x80: all 8; 0x01: 1; 0: none).
inline unsigned BitsBelow(uint8_t mask) { return mask ? 32u - unsigned(__builtin_clz(mask)) : 0u; }
}  // namespace

// ---- readers ------------------------------------------------------------------------------------

uint8_t BitReader::FetchByte() {
  // An empty refill is final: once exhausted_ is set the source isn't asked again and each fetch
  // gives 0. A short but nonempty refill is normal and just leads to an earlier next one.
  if (index_ >= valid_) {
    if (exhausted_) return 0;
    size_t got = 0;
    Refill(buffer_, kBufferSize, &got);
    index_ = 0;
    valid_ = std::min(got, kBufferSize);
    if (!valid_) {
      exhausted_ = true;
      return 0;
    }
  }
  return buffer_[index_++];
}

bool BitReader::ReadBit() {
  ++bits_;
  if (!mask_) {
    current_ = FetchByte();
    mask_ = 0x80;
  }
  const bool bit = (current_ & mask_) != 0;
  mask_ >>= 1;
  return bit;
}

void BitReader::ReadBits(uint32_t* value, uint32_t count) {
  uint32_t v = 0;
  for (uint32_t left = count; left;) {
    // Each turn takes what the current byte can give. With mask 0x10 and count 10, the first turn
    // takes 5 bits and leaves mask 0; the second takes the top 5 of a new byte, rest is 3, and the
    // mask becomes 0x04.
    if (!mask_) {
      current_ = FetchByte();
      mask_ = 0x80;
    }
    const unsigned avail = BitsBelow(mask_);
    const unsigned take = std::min<unsigned>(avail, left);
    const unsigned rest = avail - take;
    v = (v << take) | ((current_ & ((1u << avail) - 1u)) >> rest);
    mask_ = rest ? uint8_t(1u << (rest - 1)) : 0;
    left -= take;
  }
  bits_ += count;
  *value |= v;
}

void BitReader::SkipBits(uint32_t count) {
  // Goes in steps of at most 32, the most ReadBits can shift into its result: 70 becomes 32, 32
  // and 6.
  while (count) {
    const uint32_t n = std::min<uint32_t>(count, 32);
    uint32_t ignored = 0;
    ReadBits(&ignored, n);
    count -= n;
  }
}

uint8_t BitReader::ReadByte() {
  bits_ += 8;
  if (!mask_) return FetchByte();
  // With mask 0x10, s is 3: the low 5 bits of the current byte become the top of the result and
  // the top 3 of the next fill it. The mask stays, since the offset within the byte is unchanged.
  const unsigned s = 8 - BitsBelow(mask_);  // bits already taken from the current byte
  const uint8_t next = FetchByte();
  const uint8_t b = uint8_t((current_ << s) | (next >> (8 - s)));
  current_ = next;
  return b;
}

size_t BitReader::ReadBytes(uint8_t* buffer, size_t n) {
  if (mask_) {
    for (size_t i = 0; i < n; ++i) buffer[i] = ReadByte();
    return n;
  }
  // On a byte boundary: whole runs from the buffer.
  bits_ += uint64_t(n) * 8;
  for (size_t done = 0; done < n;) {
    if (index_ >= valid_) {
      const uint8_t first = FetchByte();  // refills, or yields 0 at the end
      // The position has already moved by all n bytes, so the missing tail counts as read zeros
      // and the return value doesn't show the shortfall.
      if (exhausted_) {
        std::memset(buffer + done, 0, n - done);
        break;
      }
      buffer[done++] = first;
      continue;
    }
    const size_t take = std::min(n - done, valid_ - index_);
    std::memcpy(buffer + done, buffer_ + index_, take);
    index_ += take;
    done += take;
  }
  return n;
}

void BitReader::SkipBytes(size_t n) {
  if (mask_) {
    for (size_t i = 0; i < n; ++i) ReadByte();
    return;
  }
  bits_ += uint64_t(n) * 8;
  for (size_t done = 0; done < n;) {
    if (index_ >= valid_) {
      FetchByte();
      if (exhausted_) break;
      ++done;
      continue;
    }
    const size_t take = std::min(n - done, valid_ - index_);
    index_ += take;
    done += take;
  }
}

const uint8_t* BitReader::ReadSpan(size_t n) {
  // Never refills, so null can also mean that the bytes straddle the buffer's end; callers then
  // need ReadBytes. The pointer is good until the next refill overwrites the buffer.
  if (mask_ || valid_ - index_ < n) return nullptr;
  const uint8_t* p = buffer_ + index_;
  index_ += n;
  bits_ += uint64_t(n) * 8;
  return p;
}

void BitReader::AlignToByte() {
  // Keeps the position in step with the dropped bits: 13 becomes 16, while 16 stays.
  bits_ = (bits_ + 7) & ~uint64_t(7);
  mask_ = 0;
}

// With a size of 0, AtEnd is true from the start, so Exhausted is what tells the end of a stream.
BitStreamReader::BitStreamReader(IStream* stream) : BitReader(0), stream_(stream) {
  if (stream_) stream_->AddRef();
}

BitStreamReader::~BitStreamReader() {
  if (stream_) stream_->Release();
}

void BitStreamReader::Refill(uint8_t* buffer, size_t capacity, size_t* count) {
  ULONG got = 0;
  if (!stream_ || FAILED(stream_->Read(buffer, ULONG(capacity), &got))) got = 0;
  *count = got;
}

BitBufferReader::BitBufferReader(const void* block, size_t length)
    : BitReader(uint64_t(length) * 8), block_(static_cast<const uint8_t*>(block)), length_(block ? length : 0) {}

void BitBufferReader::Refill(uint8_t* buffer, size_t capacity, size_t* count) {
  const size_t n = std::min(length_ - position_, capacity);
  if (n) std::memcpy(buffer, block_ + position_, n);
  position_ += n;
  *count = n;
}

// ---- writers ------------------------------------------------------------------------------------

void BitWriter::Emit(uint8_t b) {
  ++emitted_;
  // Without a buffer the writer merely counts bytes, so BitsWritten still works.
  if (!capacity_) return;
  if (index_ >= capacity_) {
    size_t written = 0;
    Flush(bytes_, index_, &written);
    index_ = 0;
  }
  bytes_[index_++] = b;
}

void BitWriter::FlushBuffer() {
  if (!index_) return;
  size_t written = 0;
  Flush(bytes_, index_, &written);
  index_ = 0;
}

void BitWriter::WriteBit(bool bit) {
  if (bit) current_ |= mask_;
  mask_ >>= 1;
  if (!mask_) {
    Emit(current_);
    current_ = 0;
    mask_ = 0x80;
  }
}

void BitWriter::WriteByte(uint8_t b) {
  if (mask_ == 0x80) {
    Emit(b);
    return;
  }
  // With mask 0x10, f is 5: the top 5 bits of b complete the current byte and its low 3 wait at
  // the top of the next. The mask stays as it is.
  const unsigned f = BitsBelow(mask_);  // free bits of the current byte
  Emit(uint8_t(current_ | (b >> (8 - f))));
  current_ = uint8_t(b << f);
}

void BitWriter::WriteBytes(const uint8_t* data, size_t n) {
  // Zero capacity must take this path, as the loop below would copy 0 bytes per turn and never
  // end.
  if (mask_ != 0x80 || !capacity_) {
    for (size_t i = 0; i < n; ++i) WriteByte(data[i]);
    return;
  }
  // On a byte boundary: whole runs into the buffer.
  emitted_ += n;
  for (size_t done = 0; done < n;) {
    if (index_ >= capacity_) {
      size_t written = 0;
      Flush(bytes_, index_, &written);
      index_ = 0;
    }
    const size_t take = std::min(n - done, capacity_ - index_);
    std::memcpy(bytes_ + index_, data + done, take);
    index_ += take;
    done += take;
  }
}

uint8_t* BitWriter::WriteSpan(size_t n) {
  if (mask_ != 0x80 || index_ >= capacity_ || capacity_ - index_ < n) return nullptr;
  uint8_t* p = bytes_ + index_;
  index_ += n;
  emitted_ += n;
  return p;
}

void BitWriter::FlushBits() {
  if (mask_ == 0x80) return;
  Emit(current_);
  current_ = 0;
  mask_ = 0x80;
}

// Counts pending bits too: 2 bytes emitted and mask 0x10 give 16 + 3 = 19.
uint64_t BitWriter::BitsWritten() const { return emitted_ * 8 + (8 - BitsBelow(mask_)); }

BitStreamWriter::BitStreamWriter(IStream* stream) : BitWriter(buffer_, kBufferSize), stream_(stream) {
  if (stream_) stream_->AddRef();
}

// Closing has to happen here, while Flush still resolves to this class and buffer_ exists; the
// base destructor would be too late.
BitStreamWriter::~BitStreamWriter() { Close(); }

HRESULT BitStreamWriter::Close() {
  if (!stream_) return status_;
  // The partial byte must enter the buffer before the buffer is flushed, and both need the stream.
  // The null pointer afterwards makes a second Close just return the status.
  FlushBits();
  FlushBuffer();
  stream_->Release();
  stream_ = nullptr;
  return status_;
}

void BitStreamWriter::Flush(const uint8_t* bytes, size_t count, size_t* written) {
  ULONG done = 0;
  HRESULT hr = stream_ ? stream_->Write(bytes, ULONG(count), &done) : E_UNEXPECTED;
  // A short write can come with a success code, so the count is checked as well. Later failures
  // don't replace the first.
  if (SUCCEEDED(hr) && done < count) hr = E_FAIL;
  if (FAILED(hr) && SUCCEEDED(status_)) status_ = hr;
  *written = done;
}

}  // namespace qk::still

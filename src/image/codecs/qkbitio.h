// Bit readers and writers of the still-image codecs: bits and bytes, most significant bit first,
// from a stream or a memory block, and to a stream or a memory block.
//
// A reader past the end of its source yields zero bits; `Exhausted` tells that it got there. A
// stream writer remembers the first failed or short write of its stream (`Status`).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/qkwin.h"

namespace qk::still {

class BitReader {
 public:
  static constexpr size_t kBufferSize = 65536;

  virtual ~BitReader() = default;
  BitReader(const BitReader&) = delete;
  BitReader& operator=(const BitReader&) = delete;

  bool ReadBit();
  // ORs `count` bits (up to 32) into *value, the first bit read at position count - 1; the caller
  // clears the value first.
  void ReadBits(uint32_t* value, uint32_t count);
  void SkipBits(uint32_t count);
  uint8_t ReadByte();
  size_t ReadBytes(uint8_t* buffer, size_t n);
  void SkipBytes(size_t n);
  // Drops the rest of a partly read byte.
  void AlignToByte();
  // The next n bytes in place, consumed, when the reader is on a byte boundary and its buffer
  // holds them; null otherwise (nothing consumed).
  const uint8_t* ReadSpan(size_t n);

  // Against the size given at construction (0 for a stream reader, which nothing limits).
  bool AtEnd() const { return bits_ >= size_; }
  uint64_t BitsLeft() const { return bits_ < size_ ? size_ - bits_ : 0; }
  uint64_t BytesLeft() const { return BitsLeft() / 8; }
  uint64_t Size() const { return size_; }
  uint64_t Position() const { return bits_; }
  // Whether a fetch found the source empty: every bit from there on read as 0.
  bool Exhausted() const { return exhausted_; }

 protected:
  explicit BitReader(uint64_t sizeBits) : size_(sizeBits) {}
  // Fills the buffer from the source; *count receives the bytes delivered (0 at the end).
  virtual void Refill(uint8_t* buffer, size_t capacity, size_t* count) = 0;

 private:
  uint8_t FetchByte();

  uint64_t bits_ = 0;
  uint64_t size_;
  uint8_t current_ = 0;
  uint8_t mask_ = 0;  // next bit of current_ to take; 0 when none is left
  bool exhausted_ = false;
  size_t index_ = 0;
  size_t valid_ = 0;
  uint8_t buffer_[kBufferSize];
};

// Bytes from a stream, read in blocks of 65,536 bytes; holds a reference to the stream.
class BitStreamReader final : public BitReader {
 public:
  explicit BitStreamReader(IStream* stream);
  ~BitStreamReader() override;

 protected:
  void Refill(uint8_t* buffer, size_t capacity, size_t* count) override;

 private:
  IStream* stream_;
};

// Bytes of a memory block of `length` bytes.
class BitBufferReader final : public BitReader {
 public:
  BitBufferReader(const void* block, size_t length);

 protected:
  void Refill(uint8_t* buffer, size_t capacity, size_t* count) override;

 private:
  const uint8_t* block_;
  size_t length_;
  size_t position_ = 0;
};

class BitWriter {
 public:
  virtual ~BitWriter() = default;
  BitWriter(const BitWriter&) = delete;
  BitWriter& operator=(const BitWriter&) = delete;

  void WriteBit(bool bit);
  void WriteByte(uint8_t b);
  void WriteBytes(const uint8_t* data, size_t n);
  // Emits a partly filled byte, its free low bits 0.
  void FlushBits();
  // Room for the next n bytes in place, counted as written, when the writer is on a byte boundary
  // and its buffer has the room; null otherwise (nothing written). The caller fills all n.
  uint8_t* WriteSpan(size_t n);
  uint64_t BitsWritten() const;

 protected:
  BitWriter(uint8_t* bytes, size_t capacity) : bytes_(bytes), capacity_(capacity) {}
  // Hands the first `count` bytes to the sink; *written receives how many it took.
  virtual void Flush(const uint8_t* bytes, size_t count, size_t* written) = 0;
  // Hands what the buffer holds to the sink.
  void FlushBuffer();

 private:
  void Emit(uint8_t b);

  uint64_t emitted_ = 0;
  uint8_t current_ = 0;
  uint8_t mask_ = 0x80;  // next free bit of current_
  uint8_t* bytes_;
  size_t index_ = 0;
  size_t capacity_;
};

// Bytes to a stream in blocks of 8,192; holds a reference to the stream. `Close` emits the
// partial byte and the buffered bytes and answers the first write failure (E_FAIL for a short
// write); the destructor closes a writer not yet closed.
class BitStreamWriter final : public BitWriter {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit BitStreamWriter(IStream* stream);
  ~BitStreamWriter() override;
  HRESULT Close();
  HRESULT Status() const { return status_; }

 protected:
  void Flush(const uint8_t* bytes, size_t count, size_t* written) override;

 private:
  IStream* stream_;
  HRESULT status_ = S_OK;
  uint8_t buffer_[kBufferSize];
};

// Bytes straight into the caller's block of `length` bytes; past its end the writer starts again
// at the block's first byte. A partial byte is not emitted at destruction.
class BitBufferWriter final : public BitWriter {
 public:
  BitBufferWriter(void* block, size_t length) : BitWriter(static_cast<uint8_t*>(block), length) {}

 protected:
  void Flush(const uint8_t*, size_t count, size_t* written) override { *written = count; }
};

}  // namespace qk::still

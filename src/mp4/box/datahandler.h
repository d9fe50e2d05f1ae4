// The byte sources of the box reader: an abstract DataHandler and three kinds, over a file it
// opens itself, over the caller's open file stream, or over any input stream.
//
// Reads go through the underlying stream and deliver at most the bytes the source still has;
// skips of file sources are seeks (large payloads are passed over without being read), skips of
// plain streams read and discard.
#pragma once
#include <cstdint>
#include <istream>

#include "base/qkapi.h"
#include "mp4/box/mp4streams.h"

namespace fileutil {

class QK_API DataHandler {
 public:
  virtual ~DataHandler();
  // Reads up to count bytes into buffer (the stream's read); returns how many arrived.
  virtual uint32_t read(char* buffer, uint32_t count);
  // Moves forward by count bytes.
  virtual void skip(uint64_t count) = 0;
  virtual std::istream& stream() = 0;
  // The total size of the source; false (and all ones) when it cannot be known.
  virtual bool totalSize(uint64_t& size) = 0;
};

// A file opened for shared reading through a 4096-byte StreamBuffer, read sequentially.
class QK_API FileHandler : public DataHandler {
 public:
  explicit FileHandler(const char16_t* path);
  ~FileHandler() override;
  bool is_open() const { return file_.is_open(); }
  void skip(uint64_t count) override;
  std::istream& stream() override { return file_; }
  // Leaves the stream at offset 0, whatever its position was.
  bool totalSize(uint64_t& size) override;

 private:
  fileutil::ifstream file_;
};

// The caller's open file stream (not owned, never closed).
class QK_API FileStreamHandler : public DataHandler {
 public:
  explicit FileStreamHandler(std::istream* stream);
  ~FileStreamHandler() override;
  void skip(uint64_t count) override;
  std::istream& stream() override { return *stream_; }
  // Leaves the caller's stream at offset 0.
  bool totalSize(uint64_t& size) override;

 private:
  std::istream* stream_;
};

// Any input stream (not owned): skips read and discard; the size is never known.
class QK_API StreamHandler : public DataHandler {
 public:
  explicit StreamHandler(std::istream* stream);
  ~StreamHandler() override;
  void skip(uint64_t count) override;
  std::istream& stream() override { return *stream_; }
  bool totalSize(uint64_t& size) override;

 private:
  std::istream* stream_;
};

}  // namespace fileutil

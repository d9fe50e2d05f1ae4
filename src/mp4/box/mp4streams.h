// Standard byte streams of the MP4 box library: file streams whose buffer sits directly on a
// file handle opened with the caller's CreateFileW arguments, and a read-only stream over a
// byte vector.
//
// StreamBuffer reads ahead in blocks of N bytes and writes in blocks of N: its put area starts
// empty, so the first byte written goes out at once; after that N bytes are held and the
// (N + 1)th writes all N + 1 in one call. A tell (seek by 0 from the current position) reports
// the logical position (the file's, less the unread read-ahead, plus the pending output) and
// flushes nothing; every other seek writes out pending output and drops the read-ahead. Reading
// after a write writes out the pending bytes first; writing after a read drops the read-ahead
// without moving the file position (as with the standard file streams, seek between the two).
// A failed write puts the stream into its bad state.
#pragma once
#include <cstdint>
#include <fstream>
#include <istream>
#include <streambuf>
#include <vector>

#include "base/qkapi.h"

namespace fileutil {

class QK_API StreamBuffer : public std::basic_streambuf<char> {
 public:
  // Buffers of N + 1 bytes each (N below 1 counts as 1); closed.
  explicit StreamBuffer(int32_t size);
  ~StreamBuffer() override;
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;

  // Closes an open file, then CreateFileW with exactly these arguments; keeps the handle it gives,
  // INVALID_HANDLE_VALUE included.
  void open(const char16_t* path, uint32_t desiredAccess, uint32_t shareMode, LPSECURITY_ATTRIBUTES security,
            uint32_t creationDisposition, uint32_t flagsAndAttributes, HANDLE templateFile);
  bool is_open() const { return file_ != INVALID_HANDLE_VALUE; }
  // Works on a handle opened elsewhere (closing the buffer closes it, unless it is detached).
  void attach(HANDLE file);
  // Writes out pending output and gives the handle back unclosed; false when that write failed.
  bool detach();
  // Writes out pending output and closes the handle; false when that write or the close failed.
  bool close();
  HANDLE handle() const { return file_; }

 protected:
  int_type overflow(int_type c) override;
  int_type underflow() override;
  int_type uflow() override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
  int sync() override;
  // Large block reads and writes (a buffer's size or more) go straight between the caller's memory
  // and the file, once the buffered bytes before them are taken or written.
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  bool writeOut();
  bool writeAll(const char* data, uint32_t count);

  std::vector<char> readBuffer_;
  std::vector<char> writeBuffer_;
  uint32_t readSize_;
  uint32_t writeSize_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// The file streams: each replaces the standard buffer with an owned StreamBuffer once opened.
// A failed open leaves the stream's state good and is_open false (every read then reaches end of
// file); after close the stream has no buffer and fails every read and write.
#define QK_MP4_FILE_STREAM(Name, Base)                                                                   \
  class QK_API Name : public Base {                                                                     \
   public:                                                                                               \
    Name();                                                                                              \
    Name(const char16_t* path, int32_t bufferSize, uint32_t desiredAccess, uint32_t shareMode,          \
         LPSECURITY_ATTRIBUTES security, uint32_t creationDisposition, uint32_t flagsAndAttributes,     \
         HANDLE templateFile);                                                                           \
    ~Name() override;                                                                                    \
    void open(const char16_t* path, int32_t bufferSize, uint32_t desiredAccess, uint32_t shareMode,     \
              LPSECURITY_ATTRIBUTES security, uint32_t creationDisposition, uint32_t flagsAndAttributes, \
              HANDLE templateFile);                                                                      \
    bool is_open() const;                                                                                \
    void close();                                                                                        \
                                                                                                         \
   private:                                                                                              \
    StreamBuffer* buffer_ = nullptr;                                                                     \
  };
QK_MP4_FILE_STREAM(ifstream, std::basic_ifstream<char>)
QK_MP4_FILE_STREAM(ofstream, std::basic_ofstream<char>)
QK_MP4_FILE_STREAM(fstream, std::basic_fstream<char>)
#undef QK_MP4_FILE_STREAM

// A stream buffer over byte vectors it does not own: reads take the input vector's bytes (never
// refilled), writes fill the output vector's existing bytes. A write past the output vector's
// end fails (the stream goes bad) rather than being reported as written. No positioning.
class QK_API MemoryStreamBuffer : public std::basic_streambuf<char> {
 public:
  MemoryStreamBuffer(std::vector<char>* input, std::vector<char>* output);
  ~MemoryStreamBuffer() override;

 protected:
  int_type overflow(int_type c) override;
  int_type underflow() override;
  int_type uflow() override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
  int sync() override;

 private:
  std::vector<char>* input_;
  std::vector<char>* output_;
};

// A readable stream over the bytes of a vector, which must outlive the stream.
class QK_API InputMemoryStream : public std::basic_ifstream<char> {
 public:
  explicit InputMemoryStream(std::vector<char>* bytes);
  ~InputMemoryStream() override;

 private:
  MemoryStreamBuffer buffer_;
};

}  // namespace fileutil

/*
 * Moves bytes between standard streams and either a Windows file handle or vectors in memory. In
 * StreamBuffer the stream calls arrive at underflow, overflow, xsgetn, xsputn and seekoff, which
 * keep two separate buffers over one file pointer; pending output is therefore written before the
 * file is read or the pointer moved. The file stream classes own a StreamBuffer, put it in place
 * of the standard one, and must switch back before deleting it. MemoryStreamBuffer lays its get
 * and put areas directly over the vectors, so it has nothing to refill or flush.
 */
#include "mp4/box/mp4streams.h"

#include <algorithm>
#include <cstring>

#include "base/qkfileops.h"

namespace fileutil {

StreamBuffer::StreamBuffer(int32_t size)
    : readSize_(size > 0 ? uint32_t(size) : 1u), writeSize_(size > 0 ? uint32_t(size) : 1u) {
  readBuffer_.assign(readSize_ + 1, 0);
  // The spare byte past writeSize_ is where overflow puts the byte that did not fit, so that it
  // leaves in the same write.
  writeBuffer_.assign(writeSize_ + 1, 0);
  setg(readBuffer_.data(), readBuffer_.data(), readBuffer_.data());
  setp(writeBuffer_.data(), writeBuffer_.data());
}

StreamBuffer::~StreamBuffer() { close(); }

void StreamBuffer::open(const char16_t* path, uint32_t desiredAccess, uint32_t shareMode,
                        LPSECURITY_ATTRIBUTES security, uint32_t creationDisposition, uint32_t flagsAndAttributes,
                        HANDLE templateFile) {
  // Must come first: closing writes pending output through the old handle, and the resets below
  // would otherwise discard it. The result is not passed on here.
  close();
  setg(readBuffer_.data(), readBuffer_.data(), readBuffer_.data());
  // With an empty put area the first write goes through overflow to the file, so an unusable
  // handle shows at the first byte and not only once the buffer is full.
  setp(writeBuffer_.data(), writeBuffer_.data());
  file_ = CreateFileW(reinterpret_cast<LPCWSTR>(path), desiredAccess, shareMode, security, creationDisposition,
                      flagsAndAttributes, templateFile);
}

void StreamBuffer::attach(HANDLE file) {
  close();
  setg(readBuffer_.data(), readBuffer_.data(), readBuffer_.data());
  setp(writeBuffer_.data(), writeBuffer_.data());
  file_ = file;
}

bool StreamBuffer::detach() {
  if (!is_open()) return true;
  // The handle is given up even if this write fails; the put area is emptied either way, so a
  // failed block is not tried again.
  bool ok = sync() == 0;
  file_ = INVALID_HANDLE_VALUE;
  return ok;
}

bool StreamBuffer::close() {
  if (!is_open()) return true;
  // Pending bytes need the handle, so they go out before CloseHandle. Resetting file_ whatever the
  // outcome makes a second close, such as the destructor's, do nothing and return true.
  bool ok = sync() == 0;
  if (!CloseHandle(file_)) ok = false;
  file_ = INVALID_HANDLE_VALUE;
  return ok;
}

bool StreamBuffer::writeAll(const char* data, uint32_t count) {
  DWORD written = 0;
  // A call that succeeds but takes fewer than count bytes also counts as a failure.
  return WriteFile(file_, data, count, &written, nullptr) && written == count;
}

bool StreamBuffer::writeOut() {
  if (pptr() <= pbase()) return true;
  bool ok = writeAll(pbase(), uint32_t(pptr() - pbase()));
  // The area ends at writeSize_, one short of the vector's end, which keeps the spare byte for
  // overflow.
  setp(writeBuffer_.data(), writeBuffer_.data() + writeSize_);
  return ok;
}

StreamBuffer::int_type StreamBuffer::overflow(int_type c) {
  // Without a byte there is nothing to store; 0 just means success, and pending output stays where
  // it is.
  if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
  // The buffer's extra byte leaves room for c even when the put area is full.
  *pptr() = traits_type::to_char_type(c);
  // The + 1 counts c itself. With writeSize_ 4 and four bytes held, c lands at index 4 and five
  // bytes go out; with the empty area left by open, c goes out alone.
  bool ok = writeAll(pbase(), uint32_t(pptr() - pbase() + 1));
  setg(readBuffer_.data(), readBuffer_.data(), readBuffer_.data());
  setp(writeBuffer_.data(), writeBuffer_.data() + writeSize_);
  return ok ? c : traits_type::eof();
}

StreamBuffer::int_type StreamBuffer::underflow() {
  // Only peeks: gptr stays on the byte. to_int_type turns a 0xFF byte into 255, which keeps it
  // distinct from eof.
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!writeOut()) return traits_type::eof();
  DWORD got = 0;
  char* start = readBuffer_.data();
  // A count of 0 is the end of the file. A count above the request is refused because egptr would
  // then lie beyond the buffer.
  if (!QkReadFile(file_, start, readSize_, &got, nullptr) || got == 0 || got > readSize_) {
    setg(start, start, start);
    return traits_type::eof();
  }
  setg(start, start, start + got);
  return traits_type::to_int_type(*start);
}

// Each pass uses one of three sources: buffered bytes, a direct read when at least readSize_ bytes
// are still wanted, or a refill by underflow that the next pass copies. With readSize_ 4096, 100
// bytes buffered and n 10000, it copies 100 and then asks the file for 9900 at once. A short total
// means that the file ended or a call failed.
std::streamsize StreamBuffer::xsgetn(char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    const std::streamsize buffered = egptr() - gptr();
    if (buffered > 0) {
      const std::streamsize take = std::min(buffered, n - done);
      std::memcpy(s + done, gptr(), size_t(take));
      gbump(int(take));
      done += take;
    } else if (n - done >= std::streamsize(readSize_)) {
      if (!writeOut()) break;
      DWORD got = 0;
      // The cap of 1 << 30 keeps a larger n from being cut off in the DWORD; the loop fetches the
      // rest.
      const DWORD want = DWORD(std::min<std::streamsize>(n - done, std::streamsize(1) << 30));
      if (!QkReadFile(file_, s + done, want, &got, nullptr) || got == 0 || got > want) break;
      done += got;
    } else if (traits_type::eq_int_type(underflow(), traits_type::eof())) {
      break;
    }
  }
  return done;
}

// With writeSize_ 4 and a freshly opened file, 3 bytes are split: the first goes to the file
// through overflow, the other two wait in the buffer.
std::streamsize StreamBuffer::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    const std::streamsize room = epptr() - pptr();
    if (n - done >= std::streamsize(writeSize_)) {
      // The held bytes come before this block in the stream, so they must reach the file first.
      if (!writeOut()) break;
      setg(readBuffer_.data(), readBuffer_.data(), readBuffer_.data());  // as overflow: read-ahead dropped
      const uint32_t count = uint32_t(std::min<std::streamsize>(n - done, std::streamsize(1) << 30));
      if (!writeAll(s + done, count)) break;
      done += count;
    } else if (room > 0) {
      const std::streamsize take = std::min(room, n - done);
      std::memcpy(pptr(), s + done, size_t(take));
      pbump(int(take));
      done += take;
    } else if (traits_type::eq_int_type(overflow(traits_type::to_int_type(s[done])), traits_type::eof())) {
      break;
    } else {
      // overflow has already written s[done] together with the full buffer.
      ++done;
    }
  }
  return done;
}

StreamBuffer::int_type StreamBuffer::uflow() {
  int_type c = underflow();
  // underflow leaves gptr on the byte it returns; this step consumes it.
  if (!traits_type::eq_int_type(c, traits_type::eof())) gbump(1);
  return c;
}

StreamBuffer::pos_type StreamBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                             std::ios_base::openmode which) {
  DWORD method;
  if (direction == std::ios_base::beg) method = FILE_BEGIN;
  else if (direction == std::ios_base::cur) method = FILE_CURRENT;
  else if (direction == std::ios_base::end) method = FILE_END;
  else return pos_type(off_type(-1));
  // Taken before sync, which empties the get area and would make this 0.
  off_type unread = egptr() - gptr();
  LARGE_INTEGER distance, result;
  if (direction == std::ios_base::cur && offset == 0) {  // a tell: nothing is flushed
    distance.QuadPart = 0;
    if (!SetFilePointerEx(file_, distance, &result, FILE_CURRENT)) return pos_type(off_type(-1));
    off_type at = result.QuadPart;
    // The file pointer stands at the end of the read-ahead: at 4096 with 4000 bytes unread, the
    // reader is at 96.
    if (which & std::ios_base::in) at -= unread;
    if (which & std::ios_base::out) at += pptr() - pbase();
    return pos_type(at);
  }
  // A relative move counts from the reader's position, not the file pointer's: at 4096 with 4000
  // bytes unread, an offset of 10 becomes -3990 and leads to 106.
  if (direction == std::ios_base::cur && (which & std::ios_base::in)) offset -= unread;
  // Held output belongs at the old position, so it is written before the pointer moves.
  if (sync() != 0) return pos_type(off_type(-1));
  distance.QuadPart = offset;
  if (!SetFilePointerEx(file_, distance, &result, method)) return pos_type(off_type(-1));
  return pos_type(off_type(result.QuadPart));
}

StreamBuffer::pos_type StreamBuffer::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

int StreamBuffer::sync() {
  // The file pointer is not moved back over the dropped bytes; a caller that needs the reader's
  // position corrects for them, as seekoff does.
  setg(readBuffer_.data(), readBuffer_.data(), readBuffer_.data());
  return writeOut() ? 0 : -1;
}

// The stream is pointed back at the standard buffer before each delete, so it never refers to a
// freed one. The calls name std::basic_ios because Base::rdbuf() only returns the standard buffer
// and cannot install another. Installing a buffer clears the stream's state, which is why close
// saves the state first and sets it again at the end, adding failbit if the last write or the
// close failed.
#define QK_MP4_FILE_STREAM_BODY(Name, Base)                                                                  \
  Name::Name() = default;                                                                                    \
  Name::Name(const char16_t* path, int32_t bufferSize, uint32_t desiredAccess, uint32_t shareMode,          \
             LPSECURITY_ATTRIBUTES security, uint32_t creationDisposition, uint32_t flagsAndAttributes,     \
             HANDLE templateFile) {                                                                          \
    open(path, bufferSize, desiredAccess, shareMode, security, creationDisposition, flagsAndAttributes,     \
         templateFile);                                                                                      \
  }                                                                                                          \
  Name::~Name() {                                                                                            \
    std::basic_ios<char>::rdbuf(Base::rdbuf());                                                              \
    delete buffer_;                                                                                          \
  }                                                                                                          \
  void Name::open(const char16_t* path, int32_t bufferSize, uint32_t desiredAccess, uint32_t shareMode,     \
                  LPSECURITY_ATTRIBUTES security, uint32_t creationDisposition, uint32_t flagsAndAttributes, \
                  HANDLE templateFile) {                                                                     \
    std::basic_ios<char>::rdbuf(Base::rdbuf());                                                              \
    delete buffer_;                                                                                          \
    buffer_ = new StreamBuffer(bufferSize);                                                                  \
    if (!buffer_) {                                                                                          \
      setstate(std::ios_base::badbit);                                                                       \
      return;                                                                                                \
    }                                                                                                        \
    std::basic_ios<char>::rdbuf(buffer_);                                                                    \
    buffer_->open(path, desiredAccess, shareMode, security, creationDisposition, flagsAndAttributes,        \
                  templateFile);                                                                             \
  }                                                                                                          \
  bool Name::is_open() const { return buffer_ && buffer_->is_open(); }                                       \
  void Name::close() {                                                                                       \
    if (!buffer_) return;                                                                                    \
    std::ios_base::iostate state = rdstate();                                                                \
    bool ok = buffer_->close();                                                                              \
    std::basic_ios<char>::rdbuf(Base::rdbuf()); /* the unopened standard buffer: reads and writes fail */    \
    delete buffer_;                                                                                          \
    buffer_ = nullptr;                                                                                       \
    setstate(state | (ok ? std::ios_base::goodbit : std::ios_base::failbit));                                \
  }
QK_MP4_FILE_STREAM_BODY(ifstream, std::basic_ifstream<char>)
QK_MP4_FILE_STREAM_BODY(ofstream, std::basic_ofstream<char>)
QK_MP4_FILE_STREAM_BODY(fstream, std::basic_fstream<char>)
#undef QK_MP4_FILE_STREAM_BODY

MemoryStreamBuffer::MemoryStreamBuffer(std::vector<char>* input, std::vector<char>* output)
    : input_(input), output_(output) {
  // The areas point into the vectors' own storage, so neither vector may be reallocated while the
  // buffer is in use. For a null or empty vector the area stays unset, and the first read or write
  // fails.
  if (input_ && !input_->empty()) setg(input_->data(), input_->data(), input_->data() + input_->size());
  if (output_ && !output_->empty()) setp(output_->data(), output_->data() + output_->size());
}

MemoryStreamBuffer::~MemoryStreamBuffer() = default;

MemoryStreamBuffer::int_type MemoryStreamBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
  return traits_type::eof();  // past the output vector's end: the byte is not written
}

MemoryStreamBuffer::int_type MemoryStreamBuffer::underflow() {
  // The get area spans the whole input from the start, so its end is the end of the data.
  return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

MemoryStreamBuffer::int_type MemoryStreamBuffer::uflow() {
  if (gptr() >= egptr()) return traits_type::eof();
  int_type c = traits_type::to_int_type(*gptr());
  gbump(1);
  return c;
}

MemoryStreamBuffer::pos_type MemoryStreamBuffer::seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) {
  // No position is kept, so a tell gives -1 and a seek fails.
  return pos_type(off_type(-1));
}

MemoryStreamBuffer::pos_type MemoryStreamBuffer::seekpos(pos_type, std::ios_base::openmode) {
  return pos_type(off_type(-1));
}

// Written bytes are already in the output vector.
int MemoryStreamBuffer::sync() { return 0; }

InputMemoryStream::InputMemoryStream(std::vector<char>* bytes) : buffer_(bytes, nullptr) {
  // Done in the body because buffer_ is constructed after the stream base class.
  std::basic_ios<char>::rdbuf(&buffer_);
}

// buffer_ is destroyed before the base class, so the stream is first given back its own buffer.
InputMemoryStream::~InputMemoryStream() { std::basic_ios<char>::rdbuf(std::basic_ifstream<char>::rdbuf()); }

}  // namespace fileutil

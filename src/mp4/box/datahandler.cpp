/*
 * Supplies the byte sources of the box reader from three kinds of stream. The two file kinds share
 * the helpers below: skipping seeks, and measuring seeks to the end and back to offset 0. The
 * plain-stream kind reads and discards instead, because it does not rely on seeking. Call
 * totalSize before reading, or reposition afterwards, since it rewinds.
 */
#include "mp4/box/datahandler.h"

#include <limits>

namespace fileutil {
namespace {

constexpr uint64_t kLargestStep = uint64_t(std::numeric_limits<int64_t>::max());

// Relative seeks of at most 2^63 - 1 bytes each, ending at the first that fails.
void SeekForward(std::istream& in, uint64_t count) {
  // A count of 2^63 takes two seeks: 2^63 - 1 bytes, then 1.
  while (count) {
    uint64_t step = count < kLargestStep ? count : kLargestStep;
    if (!in.seekg(std::streamoff(step), std::ios_base::cur)) return;
    count -= step;
  }
}

bool MeasureStream(std::istream& in, uint64_t& size) {
  // An earlier read that hit the end leaves failbit set, and the seek would then fail.
  in.clear();
  in.seekg(0, std::ios_base::end);
  std::streamoff end = in.fail() ? -1 : std::streamoff(in.tellg());
  in.seekg(0, std::ios_base::beg);
  // A failed measurement must not leave the stream in a failed state for the reads that follow.
  in.clear();
  if (end < 0) {
    size = ~uint64_t(0);
    return false;
  }
  size = uint64_t(end);
  return true;
}

}  // namespace

DataHandler::~DataHandler() = default;

uint32_t DataHandler::read(char* buffer, uint32_t count) {
  if (!buffer || !count) return 0;
  stream().read(buffer, std::streamsize(count));
  // After a short read gcount still gives the bytes that arrived, so callers compare it with
  // count.
  return uint32_t(stream().gcount());
}

FileHandler::FileHandler(const char16_t* path)
    : file_(path, 4096, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
            FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr) {}

FileHandler::~FileHandler() = default;

void FileHandler::skip(uint64_t count) { SeekForward(file_, count); }

bool FileHandler::totalSize(uint64_t& size) { return MeasureStream(file_, size); }

FileStreamHandler::FileStreamHandler(std::istream* stream) : stream_(stream) {}

FileStreamHandler::~FileStreamHandler() = default;

void FileStreamHandler::skip(uint64_t count) { SeekForward(*stream_, count); }

bool FileStreamHandler::totalSize(uint64_t& size) { return MeasureStream(*stream_, size); }

StreamHandler::StreamHandler(std::istream* stream) : stream_(stream) {}

StreamHandler::~StreamHandler() = default;

void StreamHandler::skip(uint64_t count) {
  while (count) {
    // A count of 2^63 discards 2^63 - 2 bytes first, then 2.
    uint64_t step = count < kLargestStep ? count : kLargestStep - 1;  // max() would mean "no limit"
    stream_->ignore(std::streamsize(step));
    if (uint64_t(stream_->gcount()) < step) return;  // the stream ended
    count -= step;
  }
}

bool StreamHandler::totalSize(uint64_t& size) {
  size = ~uint64_t(0);
  return false;
}

}  // namespace fileutil

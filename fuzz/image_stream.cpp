// The image byte stream driven by outside bytes: a script of seeks, reads and writes with any
// offsets and item sizes over a memory stream never leaves its buffer, and its position stays
// between 0 and the size.
#include <vector>

#include "fuzz_input.h"
#include "image/core/files/qkimagestream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  const INT32 bytes = INT32(in.Byte()) + 1;
  std::vector<BYTE> buffer(size_t(bytes), 0x5A), scratch(4096);
  tQKIMAGESTREAM* s = QkImageStreamOpenMemory(buffer.data(), bytes);
  if (!s) __builtin_trap();
  while (in.left()) {
    const uint8_t op = in.Byte();
    const INT32 a = INT32(in.U32()), b = INT32(in.U32());
    switch (op % 4) {
      case 0:
        QkImageStreamSeek(s, a, INT32(uint32_t(b) % 4));
        break;
      case 1: {
        const INT32 item = INT32(uint32_t(a) % 64 + 1), count = INT32(uint32_t(b) % (4096 / item + 8));
        const INT32 n = QkImageStreamRead(scratch.data(), item, count > 4096 / item ? 4096 / item : count, s);
        if (n < 0 || INT64(n) * item > bytes) __builtin_trap();
        break;
      }
      case 2: {
        const INT32 item = INT32(uint32_t(a) % 64 + 1), count = INT32(uint32_t(b) % (4096 / item + 1));
        QkImageStreamWrite(scratch.data(), item, count, s);
        break;
      }
      default:
        QkImageStreamRead(scratch.data(), a, b, s);  // sizes that would wrap when multiplied
        break;
    }
    const INT32 p = QkImageStreamTell(s);
    if (p < 0 || p > bytes) __builtin_trap();
  }
  QkImageStreamFlush(s);
  QkImageStreamError(s);
  if (QkImageStreamClose(s) != 0) __builtin_trap();
  return 0;
}

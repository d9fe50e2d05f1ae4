// Peak files from outside: the input is a whole peak file, judged against the media it claims to
// match (a file or memory data, its channels and length from the header, or off by one). A file
// that is accepted must hold every record it promises: each record is read from the input's own
// block, whose end a sanitizer guards. The tail names a media path for the name beside it.
#include <cstring>
#include <vector>

#include "audio/dsp/qkpeakfile.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  if (size >= sizeof(tQKPEAKFILEHEADER)) {
    tQKPEAKFILEHEADER header;
    std::memcpy(&header, file.data(), sizeof header);
    qk::peak::MediaFacts media;
    media.haveSource = true;
    media.isFile = (size & 1) != 0;
    media.timeLocal = header.mediaTimeLocal;
    media.timeUtc = header.mediaTimeUtc;
    media.channels = header.channels + ((size & 2) ? 1 : 0);
    media.frames = header.mediaFrames;
    if (qk::peak::Accept(header, size, media)) {
      const uint64_t records = qk::peak::RecordCount(header.mediaFrames, header.blockFrames);
      const uint64_t bytes = qk::peak::RecordBytes(header.channels, header.bitsPerValue);
      volatile uint8_t sink = 0;
      for (uint64_t k = 0; k < records && k < 4096; ++k) {
        uint64_t offset = 0;
        if (!qk::peak::RecordOffset(header, size, k, &offset)) __builtin_trap();  // promised, not held
        sink = sink ^ file[offset] ^ file[offset + bytes - 1];
      }
      (void)sink;
    }
    uint64_t length = 0;
    qk::peak::FileLength(header, &length);
  }
  qkfuzz::Input in(data, size);
  qk::peak::BlockFramesFor(int64_t(in.U64()));
  const LONG index = LONG(in.U32());
  const std::u16string path = in.Text16();
  WCHAR out[MAX_PATH];
  qk::peak::NameBesideMedia(reinterpret_cast<LPCWSTR>(path.c_str()), index, out);
  return 0;
}

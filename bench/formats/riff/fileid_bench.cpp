// Quick identification of 64 KiB headers beside libmagic's magic_buffer (MIME type, the compiled
// default database) on the same buffers, in headers per second. The headers are made here: WAVE,
// PNG, an MP3 stream behind its tag, a transport stream with its tables, an MP4 file's start,
// ASCII text, and random bytes (which run every test and every scan to the end).
#include <benchmark/benchmark.h>
#include <magic.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "formats/riff/qkfileid.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kHeader = 65536;

// A linear congruential generator modulo 2^32, so a seed gives the same bytes in each run. It
// takes the top 8 bits because the low bits of such a generator repeat after short periods. Seed 1
// steps to 1015568748, whose top byte is 60.
Bytes Noise(size_t n, uint32_t seed) {
  Bytes b(n);
  for (auto& v : b) v = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
  return b;
}

// Returns exactly kHeader bytes: a short start is filled up with noise, a long one is cut by the
// resize. The min keeps the unsigned subtraction from wrapping when start is longer than kHeader.
Bytes Header(Bytes start, uint32_t seed) {
  Bytes tail = Noise(kHeader - std::min(start.size(), kHeader), seed);
  start.insert(start.end(), tail.begin(), tail.end());
  start.resize(kHeader);
  return start;
}

void Text(Bytes& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }
void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Be32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

std::vector<Bytes> Headers() {
  std::vector<Bytes> all;
  Bytes wav;
  Text(wav, "RIFF");
  Le32(wav, 1000000);
  Text(wav, "WAVEfmt ");
  Le32(wav, 16);
  // The format chunk's 16 bytes, low byte first: PCM, 2 channels, 0xAC44 = 44100 Hz, 0x2B110 =
  // 176400 bytes per second, 4 bytes a sample frame, 16 bits.
  for (uint8_t v : {1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0}) wav.push_back(v);
  Text(wav, "data");
  // 1000000 less the 36 bytes of the form before the audio (4 + 24 + 8), so both sizes agree on
  // one file, of which the buffer holds the start.
  Le32(wav, 999964);
  all.push_back(Header(wav, 1));
  all.push_back(Header({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'}, 2));
  // An ID3v2.3 tag header whose size field, 20, does not count the header's own 10 bytes; hence
  // the resize to 30, where the first frame must begin.
  Bytes mp3{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20};
  mp3.resize(30, 0);
  for (int frame = 0; frame < 150; ++frame) {
    // FF FB 90 is MPEG-1 Layer III at 128 kbit/s and 44.1 kHz without padding, so a frame takes
    // 144 * 128000 / 44100 = 417 bytes and the next sync falls where a parser expects it. 150
    // frames and the tag make 62580 bytes; noise fills the rest.
    Bytes f = Noise(417, 3 + frame);
    f[0] = 0xFF, f[1] = 0xFB, f[2] = 0x90, f[3] = 0x64;
    mp3.insert(mp3.end(), f.begin(), f.end());
  }
  all.push_back(Header(mp3, 3));
  Bytes ts;
  // Rounds up to 349 packets, 65612 bytes, and Header cuts the last one short.
  for (int packet = 0; packet * 188 < int(kHeader); ++packet) {
    Bytes p = Noise(188, 4 + packet);
    // Sync byte, then PID 0x100 with payload only. The program map in packet 1 lists this PID as
    // its H.264 stream.
    p[0] = 0x47, p[1] = 0x01, p[2] = 0x00, p[3] = 0x10;
    if (packet == 0) {
      // The program association table on PID 0: program 1 has its map on PID 0x1000, which is the
      // PID of the next packet.
      const uint8_t pat[] = {0x47, 0x40, 0, 0x10, 0, 0, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, 0xF0, 0, 1, 2, 3, 4};
      std::memcpy(p.data(), pat, sizeof pat);
    } else if (packet == 1) {
      const uint8_t pmt[] = {0x47, 0x50, 0, 0x10, 0,    2,    0xB0, 23,   0, 1,    0xC1, 0,    0,    0xE1,
                             0,    0xF0, 0, 0x1B, 0xE1, 0,    0xF0, 0,    0x0F, 0xE1, 1,    0xF0, 0,    1, 2, 3, 4};
      std::memcpy(p.data(), pmt, sizeof pmt);
    }
    ts.insert(ts.end(), p.begin(), p.end());
  }
  all.push_back(Header(ts, 4));
  Bytes mp4;
  // The ftyp box counts itself: 4 for the size, 4 for the type, 4 for the major brand, 4 for the
  // version and 16 for four brands make 32. The mdat header must follow right there.
  Be32(mp4, 32);
  Text(mp4, "ftypisom");
  Be32(mp4, 512);
  Text(mp4, "isomiso2avc1mp41");
  Be32(mp4, 1000000);
  Text(mp4, "mdat");
  all.push_back(Header(mp4, 5));
  Bytes text;
  while (text.size() < kHeader) Text(text, "The quick brown fox jumps over the lazy dog. ");
  all.push_back(Header(text, 6));
  all.push_back(Noise(kHeader, 7));
  return all;
}

const std::vector<Bytes>& Buffers() {
  static const std::vector<Bytes> buffers = Headers();
  return buffers;
}

void BM_QuickIdentification(benchmark::State& state) {
  // A copy, because the identification takes a pointer to non-const data; the set shared with the
  // libmagic benchmark stays unchanged.
  std::vector<Bytes> buffers = Buffers();
  for (auto _ : state) {
    for (Bytes& b : buffers) {
      QKFILEID_IDENTIFIED_TYPE type = QKFILEID_NONE;
      benchmark::DoNotOptimize(QkIsQuicklyIdentifiableMediaFileFormat(static_cast<void*>(b.data()),
                                                                      DWORD(b.size()), DWORD{0}, &type));
      benchmark::DoNotOptimize(type);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(buffers.size()));
}
BENCHMARK(BM_QuickIdentification);

void BM_LibmagicMimeType(benchmark::State& state) {
  // The database is loaded once, outside the loop, so the timing covers the matching alone. One
  // cookie serves the whole run.
  magic_t cookie = magic_open(MAGIC_MIME_TYPE);
  if (!cookie || magic_load(cookie, nullptr) != 0) {
    state.SkipWithError("libmagic has no database");
    // magic_load can fail with the cookie already open, so it still has to be closed; after a
    // failed magic_open there is nothing to close.
    if (cookie) magic_close(cookie);
    return;
  }
  const std::vector<Bytes>& buffers = Buffers();
  for (auto _ : state) {
    for (const Bytes& b : buffers) benchmark::DoNotOptimize(magic_buffer(cookie, b.data(), b.size()));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(buffers.size()));
  magic_close(cookie);
}
BENCHMARK(BM_LibmagicMimeType);

}  // namespace

// Moving single channels of interleaved buffers: five operations, each built once per container
// size (1, 2, 3, 4 and 8 bytes). They only move bytes, so every sample type of one size behaves
// alike. Sample c of frame i lies at (i x channels + c) x size bytes.
#pragma once
#include <cstring>

#include "audio/formats/qksampletype.h"

namespace qkcm {

template <size_t Size>
struct Sample {
  BYTE b[Size];
};

template <size_t Size>
inline Sample<Size> Get(const BYTE* p) {
  Sample<Size> s;
  std::memcpy(s.b, p, Size);
  return s;
}
template <size_t Size>
inline void Put(BYTE* p, const Sample<Size>& s) {
  std::memcpy(p, s.b, Size);
}

// Every sample of destination frame i = sample `channel` of source frame i, frames last to
// first: dst may be the same buffer as src when it has more channels.
template <size_t Size>
void ReplicateBackward(void* dst, size_t dstChannels, const void* src, size_t srcChannels, size_t channel,
                       size_t frames) {
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const BYTE*>(src);
  for (size_t i = frames; i-- > 0;) {
    const Sample<Size> v = Get<Size>(s + (i * srcChannels + channel) * Size);
    BYTE* f = d + i * dstChannels * Size;
    for (size_t c = 0; c < dstChannels; ++c) Put(f + c * Size, v);
  }
}

// The same, frames first to last: dst may be the same buffer as src when it has at most as many
// channels. One-byte samples fill the frame with a byte fill; three-byte samples write the first
// sample and copy it on byte by byte.
template <size_t Size>
void ReplicateForward(void* dst, size_t dstChannels, const void* src, size_t srcChannels, size_t channel,
                      size_t frames) {
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const BYTE*>(src);
  for (size_t i = 0; i < frames; ++i) {
    const Sample<Size> v = Get<Size>(s + (i * srcChannels + channel) * Size);
    BYTE* f = d + i * dstChannels * Size;
    if constexpr (Size == 1) {
      if (dstChannels) std::memset(f, v.b[0], dstChannels);
    } else if constexpr (Size == 3) {
      if (!dstChannels) continue;
      Put(f, v);
      for (size_t k = 3; k < dstChannels * 3; ++k) f[k] = f[k - 3];
    } else {
      for (size_t c = 0; c < dstChannels; ++c) Put(f + c * Size, v);
    }
  }
}

// dst[i] = sample `channel` of source frame i.
template <size_t Size>
void Extract(void* dst, const void* src, size_t channels, size_t channel, size_t frames) {
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const BYTE*>(src) + channel * Size;
  for (size_t i = 0; i < frames; ++i) Put(d + i * Size, Get<Size>(s + i * channels * Size));
}

// Sample `channel` of destination frame i = src[i].
template <size_t Size>
void Insert(void* dst, size_t channels, size_t channel, const void* src, size_t frames) {
  auto* d = static_cast<BYTE*>(dst) + channel * Size;
  auto* s = static_cast<const BYTE*>(src);
  for (size_t i = 0; i < frames; ++i) Put(d + i * channels * Size, Get<Size>(s + i * Size));
}

// Sample `channel` of every frame = value (its first Size bytes).
template <size_t Size>
void FillChannel(void* dst, size_t channels, size_t channel, size_t frames, const void* value) {
  Sample<Size> v;
  std::memcpy(v.b, value, Size);
  auto* d = static_cast<BYTE*>(dst) + channel * Size;
  for (size_t i = 0; i < frames; ++i) Put(d + i * channels * Size, v);
}

// Calls f.operator()<Size>() for a container size of 1, 2, 3, 4 or 8 bytes; false (and no call)
// for any other size.
template <class F>
bool BySize(size_t size, F&& f) {
  switch (size) {
    case 1: f.template operator()<1>(); return true;
    case 2: f.template operator()<2>(); return true;
    case 3: f.template operator()<3>(); return true;
    case 4: f.template operator()<4>(); return true;
    case 8: f.template operator()<8>(); return true;
    default: return false;
  }
}

}  // namespace qkcm

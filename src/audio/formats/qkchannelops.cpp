// Channel operations. The moving ones dispatch on the container size alone (qkchannelmove.h); the
// ones that compute new values (mono, channel change) dispatch on the sample type.
#include "audio/formats/qkchannelops.h"

#include "audio/formats/qkaudiocopy_kernel.h"
#include "audio/formats/qkchannelcopy.h"
#include "audio/formats/qkchannelmove.h"

namespace {

using qkac::Fmt;

// Clamps negative counts to zero before widening; a plain cast would turn -1 into a loop of nearly
// 2^64 frames.
size_t ChannelopsFrames(LONG n) { return n > 0 ? size_t(n) : 0; }

// Callers take a result of 0 to mean the type has no sample size and test for it before moving any
// data.
DWORD SizeOf(QKSAMPLETYPE t) { return QkAudio_BytesFromSampleType(t); }

// Whether the frames of a record hold nChannels samples of size bytes.
template <class Record>
bool Holds(const Record* f, DWORD size) {
  // The zero test comes first because it guards the division. The quotient rounds down, so padded
  // frames pass: nBlockAlign 7 with 2 channels gives 3 bytes per channel, enough for 16-bit
  // samples. A size of 0 passes for any nonzero channel count, so callers must reject unsized
  // types themselves.
  return f->nChannels != 0 && DWORD(f->nBlockAlign) / f->nChannels >= size;
}

// The 64-bit parameters let LONG and DWORD callers share one check: a LONG of -1 stays negative
// and a DWORD of 0xFFFFFFFF stays large, so both fail. With zero channels no index is valid.
bool ValidChannel(int64_t channel, int64_t channels) { return channel >= 0 && channel < channels; }

// The types of the in-place copy, the swaps, the pair extraction and the mono average.
bool IsBasicType(QKSAMPLETYPE t) {
  switch (t) {
    case QKSAMPLETYPE_U8:
    case QKSAMPLETYPE_S16:
    case QKSAMPLETYPE_S24:
    case QKSAMPLETYPE_S32:
    case QKSAMPLETYPE_F32:
    case QKSAMPLETYPE_F64: return true;
    default: return false;
  }
}

// Runs f.operator()<T>() for a type of the conversion family; false for any other type.
template <class F>
bool ByType(QKSAMPLETYPE t, F&& f) {
  // Turns the run-time type into a template argument, so the format is chosen once per call and
  // not once per sample.
  switch (t) {
    case QKSAMPLETYPE_U8: f.template operator()<QKSAMPLETYPE_U8>(); return true;
    case QKSAMPLETYPE_S8: f.template operator()<QKSAMPLETYPE_S8>(); return true;
    case QKSAMPLETYPE_S16: f.template operator()<QKSAMPLETYPE_S16>(); return true;
    case QKSAMPLETYPE_S16BE: f.template operator()<QKSAMPLETYPE_S16BE>(); return true;
    case QKSAMPLETYPE_S24: f.template operator()<QKSAMPLETYPE_S24>(); return true;
    case QKSAMPLETYPE_S24BE: f.template operator()<QKSAMPLETYPE_S24BE>(); return true;
    case QKSAMPLETYPE_S24IN32: f.template operator()<QKSAMPLETYPE_S24IN32>(); return true;
    case QKSAMPLETYPE_S32: f.template operator()<QKSAMPLETYPE_S32>(); return true;
    case QKSAMPLETYPE_S32BE: f.template operator()<QKSAMPLETYPE_S32BE>(); return true;
    case QKSAMPLETYPE_F32: f.template operator()<QKSAMPLETYPE_F32>(); return true;
    case QKSAMPLETYPE_F64: f.template operator()<QKSAMPLETYPE_F64>(); return true;
    default: return false;
  }
}

// Shared body of both extraction entry points. One channel is a plain block move and does not look
// at the index; more channels go through the strided copy. That copy runs forward and writes
// sample i no later in the buffer than it reads it, so dst may be the same buffer as src.
HRESULT ChannelopsExtract(void* dst, int64_t channel, const void* src, QKSAMPLETYPE type, DWORD channels, size_t frames) {
  const size_t size = SizeOf(type);
  if (channels == 1) {
    // For one channel the type must have a conversion kernel to itself, although the bytes are
    // then moved without it. A type lacking one gives E_NOTIMPL, where the path for several
    // channels reports an unsized type as E_FAIL.
    if (!QkAudio_GetCopyFunction2(type, type)) return E_NOTIMPL;
    if (dst != src && frames) std::memmove(dst, src, frames * size);
    return S_OK;
  }
  if (!size) return E_FAIL;
  if (!ValidChannel(channel, channels)) return E_INVALIDARG;
  qkcm::BySize(size, [&]<size_t S>() { qkcm::Extract<S>(dst, src, channels, size_t(channel), frames); });
  return S_OK;
}

// Shared body of the mute overloads. The type is checked before the channel, so an unknown type
// gives E_FAIL even when the index is bad as well.
HRESULT Mute(void* buffer, QKSAMPLETYPE type, int64_t channels, int64_t channel, size_t frames) {
  // Eight bytes cover the largest container; FillChannel takes only as many as the sample size.
  BYTE fill[8] = {};
  switch (type) {
    // Unsigned 8-bit is offset binary, so its silence is the midpoint 0x80. For the other types
    // listed, silence is all zero bits in either byte order.
    case QKSAMPLETYPE_U8: std::memset(fill, 0x80, sizeof fill); break;
    case QKSAMPLETYPE_S8:
    case QKSAMPLETYPE_S16:
    case QKSAMPLETYPE_S24:
    case QKSAMPLETYPE_S32:
    case QKSAMPLETYPE_F32:
    case QKSAMPLETYPE_F64:
    case QKSAMPLETYPE_S24IN32:
    case QKSAMPLETYPE_S16BE:
    case QKSAMPLETYPE_S24BE:
    case QKSAMPLETYPE_S32BE: break;
    default: return E_FAIL;
  }
  if (!ValidChannel(channel, channels)) return E_INVALIDARG;
  qkcm::BySize(SizeOf(type), [&]<size_t S>() {
    qkcm::FillChannel<S>(buffer, size_t(channels), size_t(channel), frames, fill);
  });
  return S_OK;
}

// Checks shared by the in-place copy and the swaps: the type, the record's room for its samples and
// the channel indices. Sets the sample size and the frame stride (nBlockAlign rounded down to a
// multiple of the channel count).
HRESULT StrideLayout(const WAVEFORMATEX* format, int64_t a, int64_t b, size_t* size, size_t* stride) {
  // The outputs are set only on success, so callers must test the result before using size or
  // stride.
  const QKSAMPLETYPE type = QkAudio_GetSampleType(format);
  if (!IsBasicType(type)) return E_FAIL;
  *size = SizeOf(type);
  // Also rules out zero channels, which the remainder below would divide by. The stride keeps
  // padding that is shared evenly: nBlockAlign 9 with 2 channels of 16 bits gives a stride of 8,
  // with the samples at bytes 0 and 2 of each frame.
  if (!Holds(format, DWORD(*size))) return E_FAIL;
  if (!ValidChannel(a, format->nChannels) || !ValidChannel(b, format->nChannels)) return E_INVALIDARG;
  *stride = format->nBlockAlign - format->nBlockAlign % format->nChannels;
  return S_OK;
}

// The average of the channels of every frame into every channel of the frame.
template <int T>
void Average(BYTE* d, const BYTE* s, size_t channels, size_t frames) {
  using F = Fmt<T>;
  constexpr size_t size = F::kBytes;
  const size_t frame = channels * size;
  // Each frame is read in full into one result before any of it is written, so d and s may be the
  // same buffer.
  for (size_t i = 0; i < frames; ++i, d += frame, s += frame) {
    BYTE out[size];
    if constexpr (T == QKSAMPLETYPE_U8) {
      uint64_t sum = 0;  // offset binary averages directly
      for (size_t c = 0; c < channels; ++c) sum += s[c];
      // Integer division drops the fraction: 128 and 129 average to 128.
      out[0] = static_cast<BYTE>(sum / channels);
    } else if constexpr (T == QKSAMPLETYPE_S16 || T == QKSAMPLETYPE_S32) {
      // 64 bits hold the sum of as many 32-bit samples as a 16-bit channel count allows.
      int64_t sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += F::Load(s + c * size);
      // The divisor is cast to signed because an unsigned one would turn a negative sum into a
      // huge positive value. The quotient truncates toward zero: -3 over 2 channels gives -1.
      F::Store(out, static_cast<uint32_t>(sum / static_cast<int64_t>(channels)));
    } else if constexpr (T == QKSAMPLETYPE_S24) {
      // 24-bit samples are averaged as normalised doubles and rounded at the end, unlike the
      // truncating 16- and 32-bit branch above.
      double sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += F::Load(s + c * size) * qkac::kInScale<24>;
      F::Store(out, qkac::RoundClamp<24>(sum / static_cast<double>(channels)));
    } else {
      // Stops the build if Average is instantiated for an integer type that has no branch of its
      // own.
      static_assert(F::kFloat);
      double sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += F::Load(s + c * size);
      F::Store(out, sum / static_cast<double>(channels));
    }
    for (size_t c = 0; c < channels; ++c) std::memcpy(d + c * size, out, size);
  }
}

// Down to one channel: the sum (or the average) of the normalised samples of every frame.
template <int T>
void Downmix(BYTE* d, const BYTE* s, size_t channels, size_t frames, bool average) {
  using F = Fmt<T>;
  constexpr size_t size = F::kBytes;
  // The output advances one sample while the input advances a whole frame, and each frame is read
  // before its result is stored, so mixing down in place works.
  for (size_t i = 0; i < frames; ++i, d += size, s += channels * size) {
    if constexpr (T == QKSAMPLETYPE_U8) {
      if (average) {
        // Unsigned 8-bit averages in 16-bit steps, truncated, then rounds back to 8 bits.
        int64_t sum = 0;
        // Centres the sample on zero and scales it to 16-bit steps. Samples 129, 128 and 128 sum
        // to 256, and 256 / 3 truncates to 85, a third of an 8-bit step that the final rounding
        // then settles.
        for (size_t c = 0; c < channels; ++c) sum += (int64_t{s[c]} - 128) * 256;
        int64_t v = sum / static_cast<int64_t>(channels);
        v = v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
        F::Store(d, qkac::RoundClamp<8>(static_cast<double>(v) * qkac::kInScale<16>));
        continue;
      }
    }
    // Without averaging the sum can leave the range of -1 to 1: two channels at 0.75 give 1.5.
    // Integer types are limited by RoundClamp when stored, while float types get no clamp here.
    // With averaging the same frame gives 0.75.
    double sum = 0;
    for (size_t c = 0; c < channels; ++c) {
      if constexpr (F::kFloat)
        sum += F::Load(s + c * size);
      else
        sum += F::Load(s + c * size) * qkac::kInScale<F::kBits>;
    }
    if (average) sum /= static_cast<double>(channels);
    if constexpr (F::kFloat)
      F::Store(d, sum);
    else
      F::Store(d, qkac::RoundClamp<F::kBits>(sum));
  }
}

// Three routes: equal counts use the ordinary conversion copy, a smaller count must be exactly 1
// and is mixed, and a larger count must start from 1 and is replicated. Other changes, such as 6
// to 2 or 2 to 6, give E_FAIL. The 64-bit frame count carries both the signed and the unsigned
// caller's value unchanged.
HRESULT ChannelChange(void* dst, DWORD dstChannels, const void* src, const WAVEFORMATEX* srcFormat, int64_t frames,
                      bool average) {
  const DWORD srcChannels = srcFormat->nChannels;
  if (srcChannels == 0) return E_FAIL;
  const size_t size = srcFormat->nBlockAlign / srcChannels;
  if (dstChannels == srcChannels) {
    // The conversion takes whole samples of the type, which the record's frames must hold.
    if (size < SizeOf(QkAudio_GetSampleType(srcFormat))) return E_FAIL;
    // A negative count goes to QkAudio_Copy as it is, so that function decides the result. Cast to
    // DWORD for QkAudio_CopyFrames, -1 would become 4294967295 frames.
    if (frames < 0) return QkAudio_Copy(srcFormat, dst, srcFormat, src, LONG(frames), 1.0f);
    return QkAudio_CopyFrames(srcFormat, dst, srcFormat, src, DWORD(frames), 1.0f);
  }
  const QKSAMPLETYPE type = QkAudio_GetSampleType(srcFormat);
  const size_t n = frames > 0 ? size_t(frames) : 0;
  if (dstChannels < srcChannels) {
    // The size must match exactly, not just fit, because Downmix steps by channels times the
    // sample size and would drift through padded frames. A destination count of 0 also ends here.
    if (dstChannels != 1 || !SizeOf(type) || type == QKSAMPLETYPE_S24IN32 || size != SizeOf(type)) return E_FAIL;
    auto* d = static_cast<BYTE*>(dst);
    auto* s = static_cast<const BYTE*>(src);
    ByType(type, [&]<int T>() { Downmix<T>(d, s, srcChannels, n, average); });
    return S_OK;
  }
  if (srcChannels != 1) return E_FAIL;
  if (!SizeOf(type)) return S_OK;  // nothing to copy
  if (size != SizeOf(type)) return E_FAIL;
  // Runs last frame to first so that widening in place works. From mono to stereo, frame 0 fills
  // slots 0 and 1; done first, it would overwrite source sample 1 before it was read.
  qkcm::BySize(size, [&]<size_t S>() { qkcm::ReplicateBackward<S>(dst, dstChannels, src, 1, 0, n); });
  return S_OK;
}

}  // namespace

QK_API HRESULT QkAudio_ExtractChannel(void* dst, LONG channel, const void* src, QKSAMPLETYPE type, DWORD channels,
                                      LONG frames) {
  return ChannelopsExtract(dst, channel, src, type, channels, ChannelopsFrames(frames));
}

QK_API HRESULT QkAudio_ExtractChannel(void* dst, DWORD channel, const void* src, const WAVEFORMATEX* format,
                                      DWORD frames) {
  const QKSAMPLETYPE type = QkAudio_GetSampleType(format);
  // Only the record's room is checked here; an unsized type with a nonzero channel count passes
  // and is left to ChannelopsExtract.
  if (!Holds(format, SizeOf(type))) return E_FAIL;
  return ChannelopsExtract(dst, channel, src, type, format->nChannels, frames);
}

// With more than one channel the buffers must not overlap. The copy runs forward into a wider
// layout: with 2 channels and channel 0, frame 1 writes slot 2 before source sample 2 has been
// read.
QK_API HRESULT QkAudio_InsertChannel(void* dst, QKSAMPLETYPE type, LONG channels, LONG channel, const void* src,
                                     DWORD frames) {
  const size_t size = SizeOf(type);
  if (channels == 1) {
    if (dst != src && size && frames) std::memmove(dst, src, size * frames);
    return S_OK;
  }
  if (!size) return E_FAIL;
  if (!ValidChannel(channel, channels)) return E_INVALIDARG;
  qkcm::BySize(size, [&]<size_t S>() { qkcm::Insert<S>(dst, size_t(channels), size_t(channel), src, frames); });
  return S_OK;
}

QK_API HRESULT QkAudio_ExtractChannelPair(void* dst, DWORD firstChannel, const void* src, const WAVEFORMATEX* format,
                                          DWORD frames) {
  const QKSAMPLETYPE type = QkAudio_GetSampleType(format);
  if (!IsBasicType(type)) return E_FAIL;
  const size_t size = SizeOf(type);
  if (!Holds(format, DWORD(size))) return E_FAIL;
  const size_t channels = format->nChannels;
  // The only pair of a stereo buffer is the whole buffer, so firstChannel is not looked at.
  if (channels == 2) return QkAudio_CopyFrames(format, dst, format, src, frames, 1.0f);
  // Checking the second channel covers the first too. The sum is done in 64 bits because
  // 0xFFFFFFFF + 1 would wrap to 0 in a DWORD and pass.
  if (!ValidChannel(int64_t{firstChannel} + 1, int64_t(channels))) return E_INVALIDARG;
  // Samples move unchanged (a normalised round trip returns every 8- and 24-bit value as it was).
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const BYTE*>(src) + firstChannel * size;
  // memmove is needed for work in place: with 3 channels and firstChannel 1, frame 0 moves slots 1
  // and 2 onto slots 0 and 1.
  for (size_t i = 0; i < frames; ++i) std::memmove(d + i * 2 * size, s + i * channels * size, 2 * size);
  return S_OK;
}

QK_API HRESULT QkAudio_CopyChannelToAll(void* dst, const void* src, const WAVEFORMATEX* srcFormat,
                                        const WAVEFORMATEX* dstFormat, LONG channel, DWORD frames) {
  const QKSAMPLETYPE type = QkAudio_GetSampleType(srcFormat);
  if (QkAudio_GetSampleType(dstFormat) != type) return E_NOTIMPL;
  if (dstFormat->nChannels == 1) return QkAudio_ExtractChannel(dst, DWORD(channel), src, srcFormat, frames);
  const size_t size = SizeOf(type);
  if (!size || !Holds(srcFormat, DWORD(size)) || !Holds(dstFormat, DWORD(size))) return E_FAIL;
  if (!ValidChannel(channel, srcFormat->nChannels)) return E_INVALIDARG;
  qkcm::BySize(size, [&]<size_t S>() {
    // Always runs forward, so dst may be the src buffer only when it has no more channels than the
    // source. QkAudio_CopyChannelToMultiMono2 picks the direction itself.
    qkcm::ReplicateForward<S>(dst, dstFormat->nChannels, src, srcFormat->nChannels, size_t(channel), frames);
  });
  return S_OK;
}

QK_API HRESULT QkAudio_CopyChannelToMultiMono(void* dst, const WAVEFORMATEX* dstFormat, const void* src,
                                              const WAVEFORMATEX* srcFormat, LONG channel, LONG frames) {
  const QKSAMPLETYPE type = QkAudio_GetSampleType(srcFormat);
  if (QkAudio_GetSampleType(dstFormat) != type) return E_INVALIDARG;
  // An unsized type can pass both checks; the call below then rejects it with E_INVALIDARG.
  if (!Holds(srcFormat, SizeOf(type)) || !Holds(dstFormat, SizeOf(type))) return E_FAIL;
  return QkAudio_CopyChannelToMultiMono2(dst, dstFormat->nChannels, src, srcFormat->nChannels, channel, frames, type);
}

QK_API HRESULT QkAudio_CopyChannelToMultiMono2(void* dst, LONG dstChannels, const void* src, LONG srcChannels,
                                               LONG channel, LONG frames, QKSAMPLETYPE type) {
  const size_t size = SizeOf(type);
  if (!size || dstChannels < 1 || !ValidChannel(channel, srcChannels)) return E_INVALIDARG;
  const size_t n = ChannelopsFrames(frames);
  // The direction keeps a shared buffer correct. Going from 4 channels to 2, frame i ends before
  // source frame i + 1 begins, so forward works; going from 2 to 4, only the backward walk reads
  // each source frame before it is overwritten.
  if (dstChannels <= srcChannels)
    qkcm::BySize(size, [&]<size_t S>() { qkcm::ReplicateForward<S>(dst, dstChannels, src, srcChannels, channel, n); });
  else
    qkcm::BySize(size, [&]<size_t S>() { qkcm::ReplicateBackward<S>(dst, dstChannels, src, srcChannels, channel, n); });
  return S_OK;
}

QK_API HRESULT QkAudio_CopyChannelToChannel(void* buffer, const WAVEFORMATEX* format, LONG fromChannel, LONG toChannel,
                                            DWORD frames) {
  if (format->nChannels == 1) return S_OK;
  size_t size, stride;
  if (const HRESULT hr = StrideLayout(format, fromChannel, toChannel, &size, &stride); FAILED(hr)) return hr;
  auto* p = static_cast<BYTE*>(buffer);
  const size_t from = size_t(fromChannel) * size, to = size_t(toChannel) * size;
  // memmove, because fromChannel and toChannel may be equal. The step is the record's stride, so
  // padding within it is skipped.
  for (size_t i = 0; i < frames; ++i, p += stride) std::memmove(p + to, p + from, size);
  return S_OK;
}

QK_API HRESULT QkAudio_MuteChannel(void* buffer, QKSAMPLETYPE type, LONG channels, LONG channel, LONG frames) {
  return Mute(buffer, type, channels, channel, ChannelopsFrames(frames));
}
QK_API HRESULT QkAudio_MuteChannel(void* buffer, const WAVEFORMATEX* format, DWORD channel, DWORD frames) {
  const QKSAMPLETYPE type = QkAudio_GetSampleType(format);
  if (!Holds(format, SizeOf(type))) return E_FAIL;
  return Mute(buffer, type, format->nChannels, channel, frames);
}
// Takes the type straight from the record's own field instead of deriving it with
// QkAudio_GetSampleType.
QK_API HRESULT QkAudio_MuteChannel(void* buffer, const _qkwaveformat* format, LONG channel, LONG frames) {
  if (!Holds(format, SizeOf(format->sampleType))) return E_FAIL;
  return Mute(buffer, format->sampleType, format->nChannels, channel, ChannelopsFrames(frames));
}

QK_API HRESULT QkAudio_SwapStereoChannels(void* buffer, const WAVEFORMATEX* format, DWORD frames) {
  if (format->nChannels == 1) return S_OK;
  size_t size, stride;
  // Passing 0 and 1 makes the layout check require at least two channels. In wider frames only
  // these two are exchanged.
  if (const HRESULT hr = StrideLayout(format, 0, 1, &size, &stride); FAILED(hr)) return hr;
  auto* p = static_cast<BYTE*>(buffer);
  for (size_t i = 0; i < frames; ++i, p += stride) {
    // Eight bytes hold the largest basic type, a 64-bit float.
    BYTE t[8];
    std::memcpy(t, p, size);
    std::memcpy(p, p + size, size);
    std::memcpy(p + size, t, size);
  }
  return S_OK;
}

QK_API HRESULT QkAudio_CopySwapStereoChannels(void* dst, const void* src, const WAVEFORMATEX* format, DWORD frames) {
  if (format->nChannels == 1) return S_OK;
  size_t size, stride;
  if (const HRESULT hr = StrideLayout(format, 0, 1, &size, &stride); FAILED(hr)) return hr;
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const BYTE*>(src);
  for (size_t i = 0; i < frames; ++i, d += stride, s += stride) {
    // Both samples are read before either is written, so dst may equal src. Samples after the
    // first two of a destination frame are not written.
    BYTE left[8], right[8];
    std::memcpy(left, s, size);
    std::memcpy(right, s + size, size);
    std::memcpy(d, right, size);
    std::memcpy(d + size, left, size);
  }
  return S_OK;
}

QK_API HRESULT QkAudio_MonoChannel(void* dst, const void* src, const WAVEFORMATEX* format, DWORD frames) {
  const QKSAMPLETYPE type = QkAudio_GetSampleType(format);
  // One channel is already its own average, so it is just copied; this path is not limited to the
  // basic types.
  if (format->nChannels == 1) {
    if (!Holds(format, SizeOf(type))) return E_FAIL;
    return QkAudio_CopyFrames(format, dst, format, src, frames, 1.0f);
  }
  if (!IsBasicType(type) || !Holds(format, SizeOf(type))) return E_FAIL;
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const BYTE*>(src);
  const size_t channels = format->nChannels;
  switch (type) {
    case QKSAMPLETYPE_U8: Average<QKSAMPLETYPE_U8>(d, s, channels, frames); break;
    case QKSAMPLETYPE_S16: Average<QKSAMPLETYPE_S16>(d, s, channels, frames); break;
    case QKSAMPLETYPE_S24: Average<QKSAMPLETYPE_S24>(d, s, channels, frames); break;
    case QKSAMPLETYPE_S32: Average<QKSAMPLETYPE_S32>(d, s, channels, frames); break;
    case QKSAMPLETYPE_F32: Average<QKSAMPLETYPE_F32>(d, s, channels, frames); break;
    // Only 64-bit float is left here, since IsBasicType has turned away everything outside the
    // six.
    default: Average<QKSAMPLETYPE_F64>(d, s, channels, frames); break;
  }
  return S_OK;
}

QK_API HRESULT QkAudio_ChannelChange(void* dst, DWORD dstChannels, const void* src, const WAVEFORMATEX* srcFormat,
                                     LONG frames) {
  return ChannelChange(dst, dstChannels, src, srcFormat, frames, false);
}
QK_API HRESULT QkAudio_ChannelChangeAvg(void* dst, DWORD dstChannels, const void* src, const WAVEFORMATEX* srcFormat,
                                        DWORD frames) {
  // The unsigned count widens to a positive 64-bit value, so counts above 2^31 - 1 are not taken
  // for negative ones.
  return ChannelChange(dst, dstChannels, src, srcFormat, frames, true);
}

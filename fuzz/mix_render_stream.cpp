// A mixer render stream made from a caller's format, flags, range and bus requests, then read
// into buffers described by tokens a caller (possibly another process) hands in: creation refuses
// what it cannot deliver, and a read never writes past the buffer its token gives. The mixer has
// no devices; reads render silence or fail with a code.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/qkmemtoken.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkrenderstream.h"
#include "fuzz_input.h"
#include "platform/qkwin.h"

namespace {
constexpr size_t kGuard = 64;
constexpr uint8_t kFill = 0xA5;

CQKMixer* Mixer() {
  static CQKMixer* mixer = [] {
    CQKMixer* m = CQKMixer::CQKMixerShared(nullptr, nullptr);
    IQKMixer* itf = nullptr;
    if (m == nullptr || FAILED(m->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)))) abort();
    WAVEFORMATEX mix{};
    mix.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    mix.nChannels = 2;
    mix.nSamplesPerSec = 48000;
    mix.wBitsPerSample = 32;
    mix.nBlockAlign = 8;
    mix.nAvgBytesPerSec = 48000 * 8;
    m->SetMixFormat(mix);
    return m;
  }();
  return mixer;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  CQKMixer* mixer = Mixer();
  WAVEFORMATEXTENSIBLE format;
  for (size_t i = 0; i < sizeof(format); ++i) reinterpret_cast<uint8_t*>(&format)[i] = in.Byte();
  const DWORD form = in.Byte() % 4;
  const DWORD selector = in.U32();
  const DWORD flags = in.U32();
  const LONGLONG start = static_cast<LONGLONG>(in.U64() % 100000000000ULL);
  const LONGLONG length = static_cast<LONGLONG>(in.U64() % 600000000ULL);
  const DWORD count = in.Byte() % 5;
  std::vector<tQKRENDERBUS> busses(count ? count : 1);
  for (DWORD i = 0; i < count; ++i) {
    std::memset(&busses[i], 0, sizeof(busses[i]));
    busses[i].lBusIndex = static_cast<LONG>(in.U32());
    busses[i].eBusType = static_cast<EBUSTYPE>(in.Byte() % 12);
    busses[i].dwChannelMask = in.U32();
    busses[i].dwFirstChannel = in.U32();
    busses[i].dwChannelCount = in.U32();
  }
  IQkReadAudioStream* stream = nullptr;
  HRESULT hr;
  const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(&format);
  switch (form) {
    case 0: hr = mixer->CreateBusRenderStream(&stream, selector, flags, start, length, nullptr, wfx, 0, 1); break;
    case 1: hr = mixer->CreateClientRenderStream(&stream, selector, flags, start, length, nullptr, wfx, 0, 1); break;
    case 2:
      hr = mixer->CreateMultiBusRenderStream(&stream, wfx, flags, busses.data(), count,
                                             start, length, 1, nullptr, 0);
      break;
    default: hr = mixer->CreateMultiBusRenderStream(&stream, wfx, flags, nullptr, 0, start, length, 1, nullptr, 0);
  }
  if (FAILED(hr)) {
    if (stream != nullptr) abort();
    return 0;
  }
  if (stream == nullptr) abort();
  DWORD align = 0;
  if (stream->GetBlockAlign(&align) != S_OK || align == 0) abort();

  for (int r = 0; r < 3 && in.left() > 0; ++r) {
    const LONGLONG position = static_cast<LONGLONG>(in.U32() % 1000000);
    const DWORD frames = in.U32() % 4096;
    const size_t room = static_cast<size_t>(in.U32() % (8192 * 16));
    std::vector<uint8_t> buffer(room + kGuard, kFill);
    _qkmemorytoken token{};
    const uint8_t kind = in.Byte();
    token.hSection = INVALID_HANDLE_VALUE;
    token.pAddress = buffer.data();
    token.cbData = static_cast<DWORD>(room);
    token.cbSection = token.cbData;
    token.dwProcessId = GetCurrentProcessId();
    // A token of this process names its own memory and is trusted like a pointer: it stays honest
    // here. One of another process (a section or memory block, a handle that may be none, any
    // offset) must be refused or mapped within bounds.
    if (kind & 1) {
      token.dwKind = (kind & 2) ? QKMEMORYTOKEN_SECTION : QKMEMORYTOKEN_MEMORY;
      token.hSection = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(in.U32()));
      token.dwOffset = in.U32();
      token.dwProcessId = in.U32();
      if (token.dwProcessId == GetCurrentProcessId()) token.dwProcessId ^= 0x40000000u;
    }
    DWORD done = 0xFFFFFFFFu;
    hr = stream->Read(position, &token, frames, &done);
    if (done > frames) abort();
    if (SUCCEEDED(hr) && done > 0 && static_cast<size_t>(done) * align > room) abort();
    for (size_t i = room; i < buffer.size(); ++i)
      if (buffer[i] != kFill) abort();
  }
  if (stream->Release() != 0) abort();
  return 0;
}

// MIDI stream buffers on any bytes: a buffer of stream events is refused as a whole or queued and
// played (into the default table's loopback input, whose parser takes whatever bytes the events
// send); a stop then returns it done, and nothing is read past the bytes recorded.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/qkwin.h"

namespace {

void CALLBACK Ignore(HANDLE, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

struct Setup {
  HMIDISTRM stream = nullptr;
  HMIDIIN in = nullptr;
  MIDIHDR sysex{};
  char sysexBytes[64] = {};
  Setup() {
    if (!QkPlat_SetClockMode("virtual") || QkPlat_MmLoadConfig(nullptr, nullptr, 0) != MMSYSERR_NOERROR) abort();
    UINT id = 0;
    if (midiStreamOpen(&stream, &id, 1, DWORD_PTR(&Ignore), 0, CALLBACK_FUNCTION) ||
        midiInOpen(&in, 0, DWORD_PTR(&Ignore), 0, CALLBACK_FUNCTION | MIDI_IO_STATUS) || midiInStart(in))
      abort();
    sysex.lpData = sysexBytes;
    sysex.dwBufferLength = sizeof sysexBytes;
    if (midiInPrepareHeader(in, &sysex, sizeof sysex)) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup s;
  if (size < 4) return 0;
  // The first byte picks the time division, the next three nothing but the padding of the buffer.
  MIDIPROPTIMEDIV div{sizeof div, data[0] & 1 ? 0xE728u : DWORD(96 + data[0])};
  if (midiStreamProperty(s.stream, reinterpret_cast<LPBYTE>(&div), MIDIPROP_SET | MIDIPROP_TIMEDIV)) abort();
  // The events sit at the end of an exact allocation, so a read past them is caught.
  std::vector<char> bytes(data + 4, data + size);
  MIDIHDR h{};
  h.lpData = bytes.empty() ? s.sysexBytes : bytes.data();
  h.dwBufferLength = DWORD(bytes.size());
  h.dwBytesRecorded = DWORD(bytes.size());
  if (!(s.sysex.dwFlags & MHDR_INQUEUE) && midiInAddBuffer(s.in, &s.sysex, sizeof s.sysex)) abort();
  HMIDIOUT out = reinterpret_cast<HMIDIOUT>(s.stream);
  if (midiOutPrepareHeader(out, &h, sizeof h)) abort();
  MMRESULT r = midiStreamOut(s.stream, &h, sizeof h);
  if (r == MMSYSERR_NOERROR) {
    if (!(h.dwFlags & MHDR_INQUEUE)) abort();
    midiStreamRestart(s.stream);
    QkPlat_AdvanceClock(20000000);  // 2 s
    midiStreamStop(s.stream);
    if (!(h.dwFlags & MHDR_DONE) || (h.dwFlags & MHDR_INQUEUE)) abort();
  } else if (r != MMSYSERR_INVALPARAM || (h.dwFlags & MHDR_INQUEUE)) {
    abort();
  }
  if (midiOutUnprepareHeader(out, &h, sizeof h)) abort();
  return 0;
}

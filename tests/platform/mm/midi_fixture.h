// Tests of the MIDI devices: the wave tests' folder and clock, and a recorder of the messages that
// MIDI callbacks receive.
#pragma once

#include <mutex>

#include "wave_fixture.h"

namespace miditest {

using namespace wavetest;

struct Msg {
  HANDLE handle;
  UINT msg;
  DWORD_PTR p1, p2;
  DWORD at;  // timeGetTime when the callback ran
};

class Recorder {
 public:
  static void CALLBACK Callback(HANDLE h, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
    auto* r = reinterpret_cast<Recorder*>(instance);
    std::lock_guard<std::mutex> lock(r->mu_);
    r->msgs_.push_back({h, msg, p1, p2, timeGetTime()});
  }
  DWORD_PTR Fn() const { return reinterpret_cast<DWORD_PTR>(&Recorder::Callback); }
  DWORD_PTR Me() { return reinterpret_cast<DWORD_PTR>(this); }
  // What arrived since the last call (after the engine's threads have settled).
  std::vector<Msg> Take() {
    EXPECT_TRUE(QkPlat_AdvanceClock(0));
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Msg> out;
    out.swap(msgs_);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Msg> msgs_;
};

// A header with its own buffer.
struct Header {
  std::vector<char> bytes;
  MIDIHDR hdr{};
  explicit Header(size_t size, const std::string& content = {}) : bytes(size) {
    if (size) memcpy(bytes.data(), content.data(), std::min(size, content.size()));
    hdr.lpData = bytes.data();
    hdr.dwBufferLength = DWORD(size);
    hdr.dwBytesRecorded = DWORD(std::min(size, content.size()));
  }
  DWORD Flags() const { return __atomic_load_n(&hdr.dwFlags, __ATOMIC_ACQUIRE); }
  std::string Recorded() const { return std::string(bytes.data(), hdr.dwBytesRecorded); }
};

class MidiTest : public WaveTest {
 protected:
  // One output looped back into one input.
  void Loopback(const std::string& more = {}) {
    Configure("[midiout.0]\nname=Loop Out\n[midiin.0]\nname=Loop In\nbackend=loopback:0\n" + more);
  }
};

}  // namespace miditest

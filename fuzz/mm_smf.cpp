// Standard MIDI files on any bytes: a file is read or refused with a reason; what is read keeps
// its messages inside the byte store and in time order, and every message parses as MIDI bytes
// the way an input would take them.
#include <cstdlib>

#include "platform/mm/mm_midi.h"
#include "platform/mm/mm_smf.h"

namespace {

class Check final : public qkplat::MidiParser::Sink {
 public:
  void ShortMessage(DWORD packed, int length) override {
    // Real-time bytes come through anywhere, inside system-exclusive data too.
    if (length < 1 || length > 3 || !(packed & 0x80) || (sysex_ && (packed & 0xFF) < 0xF8)) abort();
  }
  void BadMessage(DWORD) override {}
  void SysexByte(uint8_t byte) override {
    if (byte == 0xF0) {
      if (sysex_) abort();
      sysex_ = true;
    } else if (!sysex_) {
      abort();
    }
  }
  void SysexEnd(bool) override {
    if (!sysex_) abort();
    sysex_ = false;
  }

 private:
  bool sysex_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkplat::SmfSequence seq;
  std::string error;
  if (!qkplat::ParseSmf(data, size, &seq, &error)) {
    if (error.empty()) abort();
    return 0;
  }
  uint64_t last = 0;
  qkplat::MidiParser parser;
  Check check;
  for (const auto& e : seq.events) {
    if (e.timeUs < last || e.length == 0 || e.offset > seq.bytes.size() || e.length > seq.bytes.size() - e.offset)
      abort();
    last = e.timeUs;
    parser.Feed(seq.bytes.data() + e.offset, e.length, check);
  }
  return 0;
}

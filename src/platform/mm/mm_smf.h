// Standard MIDI files of the MIDI devices: reading one (the source of an smf: input) into its
// messages at absolute times, and writing one as a log (a log: output).
//
// Reading: formats 0 and 1, divisions in ticks per quarter note or SMPTE frames, running status,
// tempo changes (in any track; they apply to every track from their tick on), system-exclusive
// events (0xF0, as the message 0xF0 ...) and escapes (0xF7, their bytes as they are), and, as some
// writers leave them, system common and real-time messages written without an escape. Chunks of
// other types are skipped; a chunk that runs past the end of the file is read as far as it goes.
//
// Writing: format 0, one track, division 1,000 ticks per quarter note at 1,000,000 us per quarter
// note (one tick per millisecond). Channel messages are written as they are (no running status),
// system-exclusive messages as 0xF0 events, other system messages as 0xF7 escapes. The track ends
// with its end-of-track event after every message (its length brought up to date), so the file is
// readable whenever the process ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/wintypes.h"

namespace qkplat QKPLAT_EXPORT {

struct SmfSequence {
  struct Event {
    uint64_t timeUs;  // from the start of the file
    uint32_t offset, length;  // the message's bytes in `bytes`
  };
  std::vector<Event> events;  // in time order
  std::vector<uint8_t> bytes;
};

// Parses a file's image; false with the reason.
bool ParseSmf(const uint8_t* data, size_t n, SmfSequence* out, std::string* error);
// Reads the regular file at the host path (at most 64 MiB).
bool ReadSmfFile(const std::string& nativePath, SmfSequence* out, std::string* error);

class SmfLogWriter {
 public:
  SmfLogWriter() = default;
  SmfLogWriter(const SmfLogWriter&) = delete;
  SmfLogWriter& operator=(const SmfLogWriter&) = delete;
  ~SmfLogWriter() { Close(lastTick_); }

  bool Create(const std::string& nativePath, std::string* error);
  // One message at tick `tick` (not before the last one's). Complete channel messages are
  // written as they are; `escape` writes the bytes as an 0xF7 escape event; a message that
  // begins with 0xF0 is written as a system-exclusive event.
  void Write(uint64_t tick, const uint8_t* data, size_t n, bool escape);
  // Ends the track at `tick` and closes the file.
  void Close(uint64_t tick);

 private:
  void Append(uint64_t tick, const std::vector<uint8_t>& event);

  int fd_ = -1;
  bool failed_ = false;
  uint64_t end_ = 0;       // file offset of the end-of-track event
  uint64_t lastTick_ = 0;
};

}  // namespace qkplat

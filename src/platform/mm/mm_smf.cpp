// Standard MIDI files: reader and log writer (see mm_smf.h).
#include "platform/mm/mm_smf.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/mm/mm_midi.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

constexpr size_t kMaxFile = 64u << 20;
constexpr uint64_t kMaxUs = uint64_t(1) << 58;  // x 10 still fits the clock
constexpr uint32_t kMaxDelta = 0x0FFFFFFF;  // the largest variable-length quantity

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// An event before the tracks are merged. It refers to its bytes by offset because the shared byte
// vector may move as it grows; `seq` is its order within the track.
struct Raw {
  uint64_t tick;
  uint32_t track, seq;
  uint32_t tempo;  // a tempo change (not sent), else 0
  uint32_t offset, length;
};

// A bounds-checked cursor over one track. pos_ never exceeds n_, so the subtraction in Skip cannot
// wrap.
class TrackReader {
 public:
  TrackReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Done() const { return pos_ >= n_; }
  size_t Pos() const { return pos_; }
  bool Byte(uint8_t* b) {
    if (pos_ >= n_) return false;
    *b = p_[pos_++];
    return true;
  }
  // Seven bits per byte, highest first, with the top bit set on all but the last: 81 48 gives 1 *
  // 128 + 72 = 200. A fourth byte that still has its top bit set is refused.
  bool VarLen(uint32_t* v) {
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t b;
      if (!Byte(&b)) return false;
      *v = (*v << 7) | (b & 0x7F);
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool Skip(uint32_t len) {
    if (len > n_ - pos_) return false;
    pos_ += len;
    return true;
  }
  // Does no check of its own; use it only for a range that Skip has accepted.
  const uint8_t* At(size_t at) const { return p_ + at; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

bool Fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

// One track's events into `raw`, their bytes into `bytes`.
bool ReadTrack(const uint8_t* p, size_t n, uint32_t track, std::vector<Raw>& raw, std::vector<uint8_t>& bytes,
               std::string* error) {
  TrackReader r(p, n);
  uint64_t tick = 0;
  uint8_t running = 0;
  uint32_t seq = 0;
  std::string where = "track " + std::to_string(track);
  while (!r.Done()) {
    uint32_t delta;
    uint8_t b;
    if (!r.VarLen(&delta) || !r.Byte(&b)) return Fail(error, where + ": truncated event");
    // Added before the event is examined, so that events dropped below still move the time on.
    tick += delta;
    Raw e{tick, track, seq++, 0, uint32_t(bytes.size()), 0};
    if (b == 0xFF) {
      uint8_t type;
      uint32_t len;
      if (!r.Byte(&type) || !r.VarLen(&len)) return Fail(error, where + ": truncated meta event");
      size_t at = r.Pos();
      if (!r.Skip(len)) return Fail(error, where + ": meta event past the end of the track");
      running = 0;
      // Whatever follows the end-of-track event in the chunk is ignored. A track that simply runs
      // out between events is accepted too.
      if (type == 0x2F) break;  // end of track
      if (type == 0x51 && len == 3) {
        const uint8_t* t = r.At(at);
        // Microseconds per quarter note: 07 A1 20 gives 500,000. Zero is refused because a tempo
        // of 0 in Raw marks an ordinary event.
        e.tempo = uint32_t(t[0]) << 16 | uint32_t(t[1]) << 8 | t[2];
        if (e.tempo == 0) return Fail(error, where + ": tempo 0");
        raw.push_back(e);
      }
      continue;
    }
    if (b == 0xF0 || b == 0xF7) {
      uint32_t len;
      if (!r.VarLen(&len)) return Fail(error, where + ": truncated system-exclusive event");
      size_t at = r.Pos();
      if (!r.Skip(len)) return Fail(error, where + ": system-exclusive event past the end of the track");
      // System-exclusive and meta events end running status; a data byte after them needs a new
      // status.
      running = 0;
      // The file leaves the 0xF0 out of the event's length, so it is put back here. An 0xF7
      // event's bytes are taken as they stand.
      if (b == 0xF0) bytes.push_back(0xF0);
      bytes.insert(bytes.end(), r.At(at), r.At(at) + len);
      e.length = uint32_t(bytes.size()) - e.offset;
      if (e.length) raw.push_back(e);
      continue;
    }
    uint8_t status = b;
    int need;
    // Running status: after 90 3C 40, an event starting with 3E repeats the status 90. The status
    // is stored again so that each event is complete by itself; here one more byte is needed, for
    // a two-byte message none.
    if (b < 0x80) {
      if (!running) return Fail(error, where + ": data byte without a status");
      status = running;
      need = MidiMessageLength(status) - 2;  // the byte read is the first data byte
      bytes.push_back(status);
      bytes.push_back(b);
    } else {
      int len = MidiMessageLength(b);
      if (len == 0) return Fail(error, where + ": undefined status byte");
      // Only channel messages set running status.
      running = b < 0xF0 ? b : 0;
      need = len - 1;
      bytes.push_back(b);
    }
    for (int i = 0; i < need; ++i) {
      uint8_t d;
      if (!r.Byte(&d)) return Fail(error, where + ": truncated message");
      if (d >= 0x80) return Fail(error, where + ": status byte inside a message");
      bytes.push_back(d);
    }
    e.length = uint32_t(bytes.size()) - e.offset;
    raw.push_back(e);
  }
  return true;
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Collects 7-bit groups from the lowest and emits them in reverse: 200 becomes 81 48. Values must
// not exceed kMaxDelta, as higher bits would be lost.
void PutVarLen(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t tmp[4];
  int n = 0;
  do {
    tmp[n++] = uint8_t(v & 0x7F);
    v >>= 7;
  } while (v && n < 4);
  while (n > 1) out.push_back(tmp[--n] | 0x80);
  out.push_back(tmp[0]);
}

bool PwriteAll(int fd, const void* data, size_t n, uint64_t at) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = pwrite(fd, p, n, off_t(at));
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, otherwise the loop might never end.
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
    at += uint64_t(w);
  }
  return true;
}

constexpr uint8_t kEndOfTrack[] = {0x00, 0xFF, 0x2F, 0x00};
// 22; the track's length field takes up the 4 bytes before it.
constexpr uint64_t kTrackData = 14 + 8;  // after the header chunk and the track chunk's header

}  // namespace

// Collects the events of the tracks, merges them by tick and converts ticks to microseconds. `out`
// is written only on success.
bool ParseSmf(const uint8_t* data, size_t n, SmfSequence* out, std::string* error) {
  if (n < 14 || memcmp(data, "MThd", 4) != 0) return Fail(error, "not a standard MIDI file");
  uint32_t headerLen = Be32(data + 4);
  // n is at least 14 here, so n - 8 cannot wrap. A header longer than 6 bytes is allowed, and its
  // extra bytes are skipped.
  if (headerLen < 6 || headerLen > n - 8) return Fail(error, "bad header chunk");
  uint16_t format = Be16(data + 8);
  uint16_t division = Be16(data + 12);
  if (format > 1) return Fail(error, "format " + std::to_string(format) + " is not supported (0 or 1)");
  // Ticks to microseconds: us = ticks * num / den at the present tempo.
  bool smpte = (division & 0x8000) != 0;
  uint64_t smpteNum = 0, smpteDen = 0;
  if (smpte) {
    int fps = -int(int8_t(division >> 8));
    uint32_t perFrame = division & 0xFF;
    if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || perFrame == 0) return Fail(error, "bad SMPTE division");
    smpteNum = fps == 29 ? 1000000ull * 1001 : 1000000ull;
    smpteDen = fps == 29 ? 30000ull * perFrame : uint64_t(fps) * perFrame;
  } else if (division == 0) {
    return Fail(error, "division 0");
  }
  std::vector<Raw> raw;
  SmfSequence seq;
  uint32_t tracks = 0;
  for (size_t pos = 8 + size_t(headerLen); n - pos >= 8;) {
    uint32_t len = Be32(data + pos + 4);
    size_t body = pos + 8;
    // A chunk that claims more bytes than remain is cut at the end of the data, which also keeps
    // pos within n.
    size_t avail = std::min<size_t>(len, n - body);
    // Chunks of other types are passed over. The track count in the header is not consulted.
    if (memcmp(data + pos, "MTrk", 4) == 0) {
      if (!ReadTrack(data + body, avail, tracks++, raw, seq.bytes, error)) return false;
    }
    pos = body + avail;
  }
  if (tracks == 0) return Fail(error, "no track");
  // At equal ticks the lower track comes first, so a tempo change in track 0 already applies to
  // notes at the same tick in later tracks.
  std::stable_sort(raw.begin(), raw.end(), [](const Raw& a, const Raw& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.track != b.track ? a.track < b.track : a.seq < b.seq;
  });
  uint64_t anchorTick = 0;
  unsigned __int128 anchorUs = 0;
  // The standard's default until a tempo event: 120 quarter notes a minute.
  uint32_t tempo = 500000;
  // With division 480 and tempo 500000, 240 ticks after the anchor are 240 * 500000 / 480 =
  // 250,000 us. The sorted order keeps tick - anchorTick from wrapping.
  auto timeOf = [&](uint64_t tick) {
    unsigned __int128 d = tick - anchorTick;
    unsigned __int128 us = smpte ? d * smpteNum / smpteDen : d * tempo / division;
    return std::min<unsigned __int128>(anchorUs + us, kMaxUs);
  };
  for (const Raw& e : raw) {
    if (e.tempo) {
      if (!smpte) {
        // timeOf reads the anchor and the tempo, so the time must be taken before either is
        // replaced. With an SMPTE division the tick length is fixed and tempo events have no
        // effect.
        anchorUs = timeOf(e.tick);
        anchorTick = e.tick;
        tempo = e.tempo;
      }
      continue;
    }
    seq.events.push_back({uint64_t(timeOf(e.tick)), e.offset, e.length});
  }
  *out = std::move(seq);
  return true;
}

bool ReadSmfFile(const std::string& nativePath, SmfSequence* out, std::string* error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; the fstat below then refuses anything but a
  // regular file.
  int fd = open(nativePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(error, nativePath + ": " + strerror(errno));
  struct stat st;
  std::vector<uint8_t> image;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    *error = nativePath + ": not a regular file";
  } else if (uint64_t(st.st_size) > kMaxFile) {
    ok = false;
    *error = nativePath + ": larger than 64 MiB";
  } else {
    image.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < image.size()) {
      ssize_t r = pread(fd, image.data() + got, image.size() - got, off_t(got));
      if (r < 0 && errno == EINTR) continue;
      // A file that shrank after fstat ends the loop early, and the parser gets only the bytes
      // that were read.
      if (r <= 0) break;
      got += size_t(r);
    }
    image.resize(got);
  }
  close(fd);
  if (!ok) return false;
  std::string why;
  if (!ParseSmf(image.data(), image.size(), out, &why)) return Fail(error, nativePath + ": " + why);
  return true;
}

bool SmfLogWriter::Create(const std::string& nativePath, std::string* error) {
  // Finishes a log still open from before; given its own last tick, Close adds nothing to it.
  Close(lastTick_);
  int fd = open(nativePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
    // Set after close(), which may change errno itself; the message below is built from it.
    errno = EINVAL;
  }
  if (fd < 0) return Fail(error, nativePath + ": " + strerror(errno));
  // Header: format 0, one track, 1,000 ticks per quarter note; the track begins with the tempo.
  uint8_t h[kTrackData + 7] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x03, 0xE8, 'M', 'T', 'r', 'k'};
  // 0F 42 40 is 1,000,000 us per quarter note, which with 1,000 ticks per quarter makes a tick one
  // millisecond.
  const uint8_t tempo[] = {0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40};
  memcpy(h + kTrackData, tempo, sizeof tempo);
  fd_ = fd;
  failed_ = false;
  lastTick_ = 0;
  end_ = sizeof h;
  if (!PwriteAll(fd_, h, sizeof h, 0)) failed_ = true;
  // Adds only the end-of-track event and the track length, here 29 + 4 - 22 = 11, so that the file
  // is complete before the first event.
  Append(0, {});
  if (failed_) {
    close(fd_);
    fd_ = -1;
    return Fail(error, nativePath + ": cannot be written");
  }
  return true;
}

// Writes the event and an end-of-track after it, then updates the track length, so the file is
// complete again after each successful call. The next event overwrites that end-of-track. The
// first failure sets failed_, and later calls write nothing.
void SmfLogWriter::Append(uint64_t tick, const std::vector<uint8_t>& event) {
  if (fd_ < 0 || failed_) return;
  std::vector<uint8_t> out;
  if (!event.empty()) {
    uint64_t delta = tick > lastTick_ ? tick - lastTick_ : 0;
    // A delta of 268,435,456 becomes an empty text event after 268,435,455 ticks and the real
    // event 1 tick later.
    while (delta > kMaxDelta) {  // an empty text event carries what one delta cannot
      PutVarLen(out, kMaxDelta);
      out.insert(out.end(), {0xFF, 0x01, 0x00});
      delta -= kMaxDelta;
    }
    PutVarLen(out, uint32_t(delta));
    out.insert(out.end(), event.begin(), event.end());
    lastTick_ = std::max(tick, lastTick_);
  }
  size_t eventBytes = out.size();
  out.insert(out.end(), std::begin(kEndOfTrack), std::end(kEndOfTrack));
  uint64_t trackLen = end_ + out.size() - kTrackData;
  if (trackLen > 0xFFFFFFFFull) {
    failed_ = true;  // a track holds at most 4 GiB
    return;
  }
  uint8_t len[4];
  Put32(len, uint32_t(trackLen));
  if (!PwriteAll(fd_, out.data(), out.size(), end_) || !PwriteAll(fd_, len, 4, kTrackData - 4)) {
    failed_ = true;
    return;
  }
  // Counts the event but not the end-of-track, so end_ is where the next event goes.
  end_ += eventBytes;
}

// `escape` stores the bytes as they are in an 0xF7 event. Otherwise a system-exclusive message
// loses its leading 0xF0 from the count: F0 7E 7F 09 01 F7 is written as F0 05 7E 7F 09 01 F7.
// Channel messages go in with their full status.
void SmfLogWriter::Write(uint64_t tick, const uint8_t* data, size_t n, bool escape) {
  if (!n || n > 0x0FFFFFFF) return;
  std::vector<uint8_t> event;
  if (escape || data[0] == 0xF0) {
    event.push_back(escape ? 0xF7 : 0xF0);
    size_t skip = escape ? 0 : 1;
    PutVarLen(event, uint32_t(n - skip));
    event.insert(event.end(), data + skip, data + n);
  } else {
    event.assign(data, data + n);
  }
  Append(tick, event);
}

void SmfLogWriter::Close(uint64_t tick) {
  if (fd_ < 0) return;
  // Replaces the end-of-track at end_ by one with a delta: last event at 5000 and close at 5200
  // give 81 48 FF 2F 00. It is never shorter than the 4 bytes it covers.
  if (!failed_ && tick > lastTick_) {  // the track lasts until the close
    std::vector<uint8_t> eot;
    PutVarLen(eot, uint32_t(std::min<uint64_t>(tick - lastTick_, kMaxDelta)));
    eot.insert(eot.end(), {0xFF, 0x2F, 0x00});
    uint8_t len[4];
    Put32(len, uint32_t(end_ + eot.size() - kTrackData));
    // If the longer track would not fit the 32-bit length, the file stays as Append left it.
    if (end_ + eot.size() - kTrackData <= 0xFFFFFFFFull && PwriteAll(fd_, eot.data(), eot.size(), end_))
      PwriteAll(fd_, len, 4, kTrackData - 4);
  }
  close(fd_);
  fd_ = -1;
}

}  // namespace qkplat

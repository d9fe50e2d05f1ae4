#include "mp4/id3/id3tag.h"

#include <algorithm>
#include <sstream>
#include <string>

namespace id3meta {
namespace {

// Skips up to n bytes (fewer when the stream ends); returns the bytes skipped.
uint64_t Skip(std::istream& in, uint64_t n) {
  uint64_t done = 0;
  while (done < n && in) {
    const std::streamsize step = std::streamsize(std::min<uint64_t>(n - done, uint64_t(1) << 30));
    in.ignore(step);
    done += uint64_t(in.gcount());
    if (in.gcount() < step) break;
  }
  return done;
}

void WriteFrameId(std::ostream& out, FourCC id) {
  const uint32_t v = id;
  const char bytes[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out.write(bytes, 4);
}

uint32_t WriteHeaderWithSize(std::ostream& out, const Frame& frame, uint32_t size) {
  WriteFrameId(out, frame.frameId());
  WriteUInt32BigEndian(out, size);
  WriteUInt16BigEndian(out, frame.flags());
  return 10;
}

// Reads the 4 size bytes: the bytes that arrived (the value assembled most significant first).
uint32_t ReadSizeBytes(uint32_t& value, std::istream& in) {
  char bytes[4];
  in.read(bytes, 4);
  const uint32_t got = uint32_t(in.gcount());
  value = 0;
  for (uint32_t i = 0; i < got; ++i) value = value << 8 | uint8_t(bytes[i]);
  return got;
}

}  // namespace

// ---- tags ---------------------------------------------------------------------------------------

Header::Header(uint8_t major, Factory* factory) : majorVersion(major), factory_(factory) {
  if (factory_) factory_->setHeader(this);
}

Header::~Header() {
  for (Frame* frame : frames_) delete frame;
  delete factory_;
}

uint32_t Header::writeFrameHeader(std::ostream& out, const Frame& frame) {
  return WriteHeaderWithSize(out, frame, frame.dataSize());
}
uint32_t Header::readFrameSize(uint32_t& size, std::istream& in) { return ReadSizeBytes(size, in); }
bool Header::readFrameHeader(std::istream& in, FourCC& id, uint32_t& size, uint16_t& flags) {
  char bytes[4];
  in.read(bytes, 4);
  const bool whole = in.gcount() == 4;
  const uint32_t sizeBytes = readFrameSize(size, in);
  char flagBytes[2];
  in.read(flagBytes, 2);
  if (!whole || sizeBytes != 4 || in.gcount() != 2) return false;
  id = FourCC(bytes[0], bytes[1], bytes[2], bytes[3]);
  flags = uint16_t(uint8_t(flagBytes[0]) << 8 | uint8_t(flagBytes[1]));
  return id.isValidId3();
}
const char16_t* Header::name() const { return u"ID3v2"; }
void Header::addFrame(Frame* frame) {
  if (frame) frames_.push_back(frame);
}
std::vector<Frame*> Header::releaseFrames() {
  std::vector<Frame*> frames;
  frames.swap(frames_);
  return frames;
}

Header_2_2_0::Header_2_2_0() : Header(2, new Factory_2_2_0) {}
uint32_t Header_2_2_0::writeFrameHeader(std::ostream& out, const Frame& frame) {
  const uint32_t id = frame.frameId(), size = frame.dataSize();
  const char bytes[6] = {char(id), char(id >> 8), char(id >> 16), char(size >> 16), char(size >> 8), char(size)};
  out.write(bytes, 6);
  return 6;
}
bool Header_2_2_0::readFrameHeader(std::istream& in, FourCC& id, uint32_t& size, uint16_t& flags) {
  char bytes[6];
  in.read(bytes, 6);
  if (in.gcount() != 6) return false;
  id = FourCC(bytes[0], bytes[1], bytes[2], ' ');
  size = uint32_t(uint8_t(bytes[3])) << 16 | uint32_t(uint8_t(bytes[4])) << 8 | uint8_t(bytes[5]);
  flags = 0;
  return FourCC(bytes[0], bytes[1], bytes[2], '0').isValidId3();
}
const char16_t* Header_2_2_0::name() const { return u"ID3v2.2"; }

Header_2_3_0::Header_2_3_0() : Header(3, new Factory_2_3_0) {}
const char16_t* Header_2_3_0::name() const { return u"ID3v2.3"; }

Header_2_4_0::Header_2_4_0() : Header(4, new Factory_2_4_0) {}
uint32_t Header_2_4_0::writeFrameHeader(std::ostream& out, const Frame& frame) {
  return WriteHeaderWithSize(out, frame, EncodeSyncSafe(frame.dataSize()));
}
uint32_t Header_2_4_0::readFrameSize(uint32_t& size, std::istream& in) {
  const uint32_t got = ReadSizeBytes(size, in);
  if (got == 4) size = DecodeSyncSafe(size);
  return got;
}
const char16_t* Header_2_4_0::name() const { return u"ID3v2.4"; }

// ---- factories ----------------------------------------------------------------------------------

// The artist is written as TPE1 (lead performer), which every reader takes as the artist; TOPE
// (original performer) is still read as the artist. The recording date of version 4 is TDRC.
Factory::Factory() {
  struct Text {
    uint32_t frameId, metaId;
  };
  static constexpr Text kTexts[] = {
      {"TIT2"_fcc, "INAM"_fcc}, {"TIT1"_fcc, "ISBJ"_fcc}, {"TPE1"_fcc, "IART"_fcc}, {"TOPE"_fcc, "IART"_fcc},
      {"TPE2"_fcc, "IAAT"_fcc}, {"TALB"_fcc, "ISRC"_fcc}, {"TRCK"_fcc, "TRCK"_fcc}, {"TIT3"_fcc, "TIT2"_fcc},
      {"TCOP"_fcc, "ICOP"_fcc}, {"TCOM"_fcc, "TCOM"_fcc}, {"TLEN"_fcc, "TLEN"_fcc},
  };
  for (const Text& t : kTexts) registerPrototype(new TextFrame(t.frameId, t.metaId));
  registerPrototype(new UniqueFileIdFrame("UFID"_fcc, "gnxd"_fcc, kMusicDatabaseOwner));
  registerPrototype(new UserTextFrame("TXXX"_fcc, "gnid"_fcc, kMusicDatabaseDescription));
  registerPrototype(new PictureFrame);
  registerPrototype(new GeneralObjectFrame);
}

Factory::Factory(Empty) {}

Factory::~Factory() {
  for (auto& entry : byFrameId_) delete entry.second;
}

void Factory::registerPrototype(Frame* prototype) {
  if (!prototype) return;
  if (!byFrameId_.emplace(prototype->frameId(), prototype).second) {
    delete prototype;
    return;
  }
  byMetaId_.emplace(prototype->key(), prototype);
}

Frame* Factory::createFrame(std::istream& in) {
  FourCC frameId;
  uint32_t size = 0;
  uint16_t frameFlags = 0;
  if (!header_ || !header_->readFrameHeader(in, frameId, size, frameFlags)) return nullptr;
  auto it = (frameFlags & packedFlags_) ? byFrameId_.end() : byFrameId_.find(frameId);
  const Frame& prototype = it == byFrameId_.end() ? defaultPrototype_ : *it->second;
  Frame* frame = prototype.clone();
  frame->setFrameHeader(frameId, size, frameFlags);
  frame->setHeader(header_);
  return frame;
}

Frame* Factory::createFrameFor(FourCC metaId) {
  auto it = byMetaId_.find(metaId);
  if (it == byMetaId_.end()) return nullptr;
  Frame* frame = it->second->clone();
  frame->setHeader(header_);
  return frame;
}

FourCC Factory::keyOf(FourCC frameId) const {
  auto it = byFrameId_.find(frameId);
  return it == byFrameId_.end() ? FourCC(0) : it->second->key();
}

// The version 2.2 forms of the frames above.
Factory_2_2_0::Factory_2_2_0() : Factory(Empty{}) {
  packedFlags_ = 0;
  struct Text {
    uint32_t frameId, metaId;
  };
  static constexpr Text kTexts[] = {
      {"TT2 "_fcc, "INAM"_fcc}, {"TT1 "_fcc, "ISBJ"_fcc}, {"TP1 "_fcc, "IART"_fcc}, {"TOA "_fcc, "IART"_fcc},
      {"TP2 "_fcc, "IAAT"_fcc}, {"TAL "_fcc, "ISRC"_fcc}, {"TRK "_fcc, "TRCK"_fcc}, {"TT3 "_fcc, "TIT2"_fcc},
      {"TCR "_fcc, "ICOP"_fcc}, {"TCM "_fcc, "TCOM"_fcc}, {"TLE "_fcc, "TLEN"_fcc}, {"TYE "_fcc, "ICRD"_fcc},
  };
  for (const Text& t : kTexts) registerPrototype(new TextFrame(t.frameId, t.metaId));
  registerPrototype(new UniqueFileIdFrame("UFI "_fcc, "gnxd"_fcc, kMusicDatabaseOwner));
  registerPrototype(new UserTextFrame("TXX "_fcc, "gnid"_fcc, kMusicDatabaseDescription));
  registerPrototype(new PictureFrame("PIC "_fcc));
  registerPrototype(new GeneralObjectFrame("GEO "_fcc));
}
Factory_2_3_0::Factory_2_3_0() { registerPrototype(new TextFrame("TYER"_fcc, "ICRD"_fcc)); }
Factory_2_4_0::Factory_2_4_0() {
  packedFlags_ = 0x004E;  // a frame with only a data length indicator is read past its 4 bytes
  registerPrototype(new TextFrame("TDRC"_fcc, "ICRD"_fcc));
}

}  // namespace id3meta

using namespace id3meta;

uint32_t EncodeSyncSafe(uint32_t value) {
  return (value & 0x7F) | (value >> 7 & 0x7F) << 8 | (value >> 14 & 0x7F) << 16 | (value >> 21 & 0x7F) << 24;
}

uint32_t DecodeSyncSafe(uint32_t coded) {
  return (coded & 0x7F) | (coded >> 8 & 0x7F) << 7 | (coded >> 16 & 0x7F) << 14 | (coded >> 24 & 0x7F) << 21;
}

Header* CreateId3v2Tag(uint8_t majorVersion) {
  if (majorVersion == 2) return new Header_2_2_0;
  if (majorVersion == 3) return new Header_2_3_0;
  if (majorVersion == 4) return new Header_2_4_0;
  return nullptr;
}

namespace {

// Up to `count` bytes of the stream (fewer when it ends), in bounded steps.
std::string ReadRaw(std::istream& in, uint32_t count) {
  std::string raw;
  while (raw.size() < count && in) {
    const size_t at = raw.size(), step = std::min<size_t>(count - at, 1 << 16);
    raw.resize(at + step);
    in.read(raw.data() + at, std::streamsize(step));
    raw.resize(at + size_t(in.gcount()));
  }
  return raw;
}

// The bytes with the zero stuffed after each 0xFF taken out.
std::string Resynchronise(const std::string& raw) {
  std::string plain;
  plain.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    plain.push_back(raw[i]);
    if (uint8_t(raw[i]) == 0xFF && i + 1 < raw.size() && raw[i + 1] == 0) ++i;
  }
  return plain;
}

// Reads the frames in the next `left` bytes of the stream into the tag; returns the bytes consumed.
// Each frame's body is read whole first, kept as stored, and parsed from those bytes. A version 2.4
// frame stored unsynchronised (its own flag or the tag's) and in no other coded form is read from
// its plain bytes and holds them, its flag cleared; one in another coded form too keeps its bytes
// and takes the tag's flag as its own. A version 2.4 frame with a data length indicator alone is
// parsed after the indicator's 4 bytes.
uint64_t ReadFrames(Header* tag, std::istream& in, uint32_t left) {
  constexpr uint16_t kUnsynchronised = 0x0002, kOtherCoding = 0x004D, kDataLength = 0x0001;
  const uint32_t headerLength = tag->frameHeaderLength();
  const bool v4 = tag->majorVersion == 4;
  uint64_t consumed = 0;
  while (left >= headerLength) {
    char head[10];
    in.read(head, headerLength);
    std::string header(head, size_t(in.gcount()));
    consumed += headerLength;
    left -= headerLength;
    if (header.size() < headerLength) break;
    const uint16_t flags = v4 ? uint16_t(uint8_t(head[8]) << 8 | uint8_t(head[9])) : 0;
    bool ended = false;
    // The body's bytes; want: what the header claims, within the tag.
    const auto take = [&](uint32_t want) {
      want = std::min(want, left);
      std::string raw = ReadRaw(in, want);
      consumed += raw.size();
      left -= uint32_t(raw.size());
      ended = raw.size() < want;
      return raw;
    };
    std::string body;
    const bool plain = v4 && ((flags & kUnsynchronised) || (tag->flags & 0x80)) && !(flags & kOtherCoding);
    if (plain) {
      uint32_t coded = 0;
      for (int i = 4; i < 8; ++i) coded = coded << 8 | uint8_t(head[i]);
      body = Resynchronise(take(DecodeSyncSafe(coded)));
      const uint32_t size = EncodeSyncSafe(uint32_t(body.size()));
      const uint16_t plainFlags = flags & ~kUnsynchronised;
      const char plainHeader[6] = {char(size >> 24), char(size >> 16), char(size >> 8),
                                   char(size),       char(plainFlags >> 8), char(plainFlags)};
      header.replace(4, 6, plainHeader, 6);
    }
    std::istringstream headerBytes(header);
    Frame* frame = tag->factory()->createFrame(headerBytes);
    if (!frame) break;
    tag->addFrame(frame);
    if (!plain) {
      body = take(frame->dataSize());
      if (v4 && (tag->flags & 0x80))  // stays unsynchronised: says so itself
        frame->setFrameHeader(frame->frameId(), frame->dataSize(), frame->flags() | kUnsynchronised);
    }
    const uint32_t skip =
        v4 && (frame->flags() & kDataLength) && !dynamic_cast<UnknownFrame*>(frame) ? std::min<uint32_t>(4, uint32_t(body.size())) : 0;
    frame->keepStored(std::vector<char>(body.begin(), body.end()), frame->flags());
    if (skip)  // held as its value: written from it, the frame has no indicator
      frame->setFrameHeader(frame->frameId(), frame->dataSize(), uint16_t(frame->flags() & ~kDataLength));
    std::istringstream bodyBytes(body.substr(skip));
    const uint32_t parsed = uint32_t(body.size()) - skip;
    const uint32_t read = std::min(frame->read(bodyBytes, parsed), parsed);
    frame->setDataSize(read);
    if (ended) break;  // the stream ended
  }
  return consumed;
}

}  // namespace

Header* ReadId3v2Tag(std::istream& in, uint32_t n) {
  if (n < 10) {
    Skip(in, n);
    return nullptr;
  }
  char head[10];
  in.read(head, 5);
  uint64_t consumed = uint64_t(in.gcount());
  const uint8_t major = uint8_t(head[3]);
  if (consumed < 5 || head[0] != 'I' || head[1] != 'D' || head[2] != '3' || major < 2 || major > 4) {
    Skip(in, n - consumed);
    return nullptr;
  }
  const std::streampos at = in.tellg();
  in.read(head + 5, 5);
  consumed += uint64_t(in.gcount());
  uint32_t coded = 0;
  for (int i = 6; i < 10; ++i) coded = coded << 8 | uint8_t(head[i]);
  const uint32_t declared = DecodeSyncSafe(coded);
  // Cut short, claiming bytes that are not there, or (version 2.2) compressed in no defined way.
  if (consumed < 10 || declared > n - 10 || (major == 2 && (uint8_t(head[5]) & 0x40))) {
    Skip(in, n - consumed);
    return nullptr;
  }
  Header* tag = CreateId3v2Tag(major);
  tag->revision = uint8_t(head[4]);
  tag->flags = uint8_t(head[5]);
  tag->size = coded;
  tag->position = at == std::streampos(-1) ? 0 : uint32_t(std::streamoff(at) - 2);
  // Unsynchronised (versions 2.2 and 2.3): the frames are read from the tag's bytes with the
  // stuffed zeros taken out.
  const bool resynchronised = major != 4 && (tag->flags & 0x80);
  std::istringstream plain;
  uint32_t left = declared;
  if (resynchronised) {
    const std::string raw = ReadRaw(in, declared);
    consumed += raw.size();
    plain.str(Resynchronise(raw));
    left = uint32_t(plain.str().size());
  }
  std::istream& frames = resynchronised ? plain : in;
  // An extended header comes before the frames: its size (2.3: big-endian, without its own four
  // bytes; 2.4: sync-safe, with them) is all that is needed to pass over it. A size beyond the tag
  // (or too small to be one) leaves no frames to read.
  if (major != 2 && (tag->flags & 0x40)) {
    char field[4] = {};
    if (left >= 4) frames.read(field, 4);  // never past the tag's bytes
    const uint32_t got = left >= 4 ? uint32_t(frames.gcount()) : 0;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | uint8_t(field[i]);
    const uint64_t extended = major == 3 ? 4 + uint64_t(value) : DecodeSyncSafe(value);
    uint64_t taken = got;
    if (got == 4 && extended >= 4 && extended <= left) taken += Skip(frames, extended - 4);
    if (!resynchronised) consumed += taken;
    left = taken == extended && extended <= left ? left - uint32_t(extended) : 0;
  }
  const uint64_t read = ReadFrames(tag, frames, left);
  if (!resynchronised) consumed += read;
  // The frames are held plain (or flagged one by one), and a written tag has neither an extended
  // header nor a footer.
  tag->flags &= uint8_t(~(0x80 | 0x40 | 0x10));
  Skip(in, n > consumed ? n - consumed : 0);
  return tag;
}

uint32_t Id3v2TagTotalSize(Header* tag) { return tag ? DecodeSyncSafe(tag->size) + 10 : 0; }

void LayoutId3v2Tag(Header* tag, uint32_t offset) {
  if (!tag) return;
  uint64_t total = 0;
  uint32_t at = offset + 10;
  const uint32_t headerLength = tag->frameHeaderLength();
  bool tooLarge = false;
  for (Frame* frame : tag->frames()) {
    frame->layout(at);
    at += headerLength + frame->dataSize();
    total += headerLength + uint64_t(frame->dataSize());
    tooLarge = tooLarge || (headerLength == 6 && frame->dataSize() > 0xFFFFFF);
  }
  // A tag beyond the 28 bits of its size field, or a frame beyond its header's, cannot be written:
  // the size says so (the writer's byte count then differs from the layout, and a rewrite refuses
  // to finish).
  tag->size = EncodeSyncSafe(uint32_t(tooLarge ? 0x0FFFFFFF : std::min<uint64_t>(total, 0x0FFFFFFF)));
}

uint64_t WriteId3v2Tag(Header* tag, std::ostream& out) {
  if (!tag) return 0;
  out.write(tag->identifier, 3);
  out.put(char(tag->majorVersion));
  out.put(char(tag->revision));
  out.put(char(tag->flags));
  WriteUInt32BigEndian(out, tag->size);
  uint64_t n = 10;
  for (Frame* frame : tag->frames()) n += frame->write(out);
  return n;
}

/*
 * Tells container formats apart where one signature is not enough: transport streams by their
 * program tables, MXF by its keys, QuickTime and MP4 by their atoms. The tests work on the header
 * bytes and extension held in a Header; ClassifyMp4 also follows the movie atom through the file
 * handle. TransportWalk advances the probe's stage from 0 to 5 as packets arrive in order. The MP4
 * path takes brand flags from a leading "ftyp", adjusts them from each track's handler and codec,
 * and lets Answer turn them into a type number. ReadAtom seeks to an absolute offset first, so
 * callers may read elsewhere between two atoms.
 */
#include "formats/riff/qkfileprobe.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "formats/riff/riffio.h"

namespace qk::fileid {

namespace {

using riffio::Be32;

// A four-character code as a big-endian value: Fcc("moov").
constexpr DWORD Fcc(const char (&s)[5]) {
  // The first letter lands in the top byte, as Be32 reads it from a file: "moov" gives 0x6D6F6F76,
  // so the two compare directly.
  return DWORD(BYTE(s[0])) << 24 | DWORD(BYTE(s[1])) << 16 | DWORD(BYTE(s[2])) << 8 | DWORD(BYTE(s[3]));
}

bool Equal(const BYTE* p, const BYTE* key, size_t n) { return std::memcmp(p, key, n) == 0; }

// ---- transport streams -------------------------------------------------------------------------

constexpr DWORD kPacket = 188;
constexpr DWORD kMaxSection = 1022;  // section lengths must stay below this

// One walk over the packets: the association table, then the first program map table, whose
// bytes are gathered when it continues in the packets that follow.
class TransportWalk {
 public:
  // The probe must outlive the walk, which keeps its stage and flags there. Stage 0 waits for the
  // association table, 2 gathers it, 3 waits for the map, 4 gathers that, and 5 means the map was
  // read.
  explicit TransportWalk(tQKTSPROBE* s) : s_(s) {}

  // FALSE when the packet is refused.
  bool Packet(const BYTE* p) {
    const BYTE* end = p + kPacket;
    const bool sync = p[0] == 0x47;
    // Without a sync byte the word stays 0, so the packet falls into the PID 0 branch below: it is
    // passed over while the association table is being gathered and refused at any other stage.
    DWORD word = 0;
    bool valid = false;
    const BYTE* payload = nullptr;
    if (sync) {
      word = DWORD(p[1]) << 8 | p[2];
      // An adaptation field puts its length in byte 4 and pushes the payload back: a length of 7
      // starts it at byte 12. A length that leaves no payload in the packet makes it invalid, as
      // does the error bit on top of the word.
      const DWORD at = (p[3] & 0x20) ? 5u + p[4] : 4u;
      valid = word < 0x8000 && at < kPacket;
      payload = p + at;
    }
    const DWORD pid = word & 0x1FFF;
    const bool unitStart = (word & 0x4000) != 0;
    if (pid == 0 && !unitStart) {
      if (s_->stage != 2) return false;
      return !valid || Continue(payload, end);
    }
    if (pid == 0) {
      if (s_->stage != 0) return false;
      s_->stage = 2;
      return valid && SectionStart(payload, end);
    }
    // The first unit start on a nonzero PID after the association table is taken as the map; the
    // PID is not compared with the table's entries.
    if (unitStart) {
      if (s_->stage != 3) return false;
      s_->stage = 4;
      return valid && SectionStart(payload, end);
    }
    // Packets that continue another PID are accepted only while the map is being gathered.
    return valid && s_->stage == 4 && Continue(payload, end);
  }

 private:
  bool SectionStart(const BYTE* q, const BYTE* end) {
    ++q;  // pointer field
    if (end - q < 3) return false;
    // Table id 0 is the association table and 2 the program map, so the stage must be set before
    // this call.
    if (q[0] != (s_->stage == 2 ? 0 : 2)) return false;
    const DWORD word = DWORD(q[1]) << 8 | q[2];
    if (!(word & 0x8000) || (word & 0x4000)) return false;
    const DWORD length = word & 0x0FFF;
    // Keeps the section within section_, since Continue copies up to this many bytes into it.
    if (length >= kMaxSection) return false;
    s_->sectionLength = length;
    have_ = 0;
    return Continue(q + 3, end);
  }

  // Gathers section bytes; a complete association table moves on, a complete map is read.
  bool Continue(const BYTE* q, const BYTE* end) {
    // Copies no more than the section still lacks, so stuffing after its end is left out. A
    // section of 300 bytes with 180 in the first packet takes 120 from the next one.
    const DWORD take = std::min<DWORD>(s_->sectionLength - have_, DWORD(end - q));
    std::memcpy(section_ + have_, q, take);
    have_ += take;
    if (have_ < s_->sectionLength) return true;
    if (s_->stage == 2) {
      s_->stage = 3;
      return true;
    }
    return ReadMap();
  }

  // Records a stream type from the map; several audio types share one flag, and unlisted types
  // leave the probe unchanged.
  void Note(BYTE type) {
    switch (type) {
      case 0x1B: s_->avc = 1; break;
      case 0x20: s_->mvc = 1; break;
      case 0x24: s_->hevc = 1; break;
      case 0x06:
      case 0x81:
      case 0x83: s_->audioA = 1; break;
      case 0x80: s_->audioB = 1; break;
      default: break;
    }
  }

  // The map after its length field: program number, version, section numbers, PCR PID, program
  // information, the stream loop, the CRC.
  bool ReadMap() {
    const BYTE* t = section_;
    const DWORD length = s_->sectionLength;
    if (length < 9) return false;
    const DWORD info = DWORD(t[7] & 0x0F) << 8 | t[8];
    // 9 fixed bytes and a 4-byte CRC surround the program information and stream loop, and the
    // loop must not be empty. With no program information, a length of 23 leaves 10 bytes: two
    // entries without descriptors.
    if (length <= info + 13) return false;
    DWORD left = length - (info + 13);
    const BYTE* e = t + 9 + info;
    while (left) {
      if (left < 5) return false;
      Note(e[0]);
      // The three bits above the 13-bit PID are reserved and must be set, which rejects data that
      // merely resembles a map.
      if ((e[1] & 0xE0) != 0xE0) return false;
      // Each entry has 5 fixed bytes plus its descriptors. The check against the bytes left keeps
      // the next step from running into the CRC or wrapping the count.
      const DWORD entry = 5 + (DWORD(e[3] & 0x0F) << 8 | e[4]);
      if (entry > left) return false;
      e += entry;
      left -= entry;
    }
    s_->stage = 5;
    return true;
  }

  tQKTSPROBE* s_;
  BYTE section_[kMaxSection];
  DWORD have_ = 0;
};

// ---- MXF ---------------------------------------------------------------------------------------

constexpr BYTE kMxfPrefix[4] = {0x06, 0x0E, 0x2B, 0x34};
constexpr BYTE kOpAtom[16] = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x02,
                              0x0D, 0x01, 0x02, 0x01, 0x10, 0x02, 0x00, 0x00};
constexpr BYTE kPartitionPack[11] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02};
// IsMxfAvc looks for the numbered keys in this order. The 14-byte ones leave the last two bytes of
// a 16-byte key open.
constexpr BYTE kAvc1[14] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x02};
constexpr BYTE kAvc2[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01,
                            0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, 0x2F, 0x00};
constexpr BYTE kAvc3[16] = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01,
                            0x0D, 0x01, 0x02, 0x01, 0x01, 0x01, 0x09, 0x00};
constexpr BYTE kAvc4a[16] = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0A,
                             0x0D, 0x01, 0x03, 0x01, 0x02, 0x0F, 0x60, 0x01};
constexpr BYTE kAvc4b[16] = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0A,
                             0x0D, 0x01, 0x03, 0x01, 0x02, 0x10, 0x60, 0x01};
constexpr BYTE kAvc5a[14] = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0A, 0x04, 0x01, 0x02, 0x02, 0x01, 0x31};
constexpr BYTE kAvc5b[14] = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0A, 0x04, 0x01, 0x02, 0x02, 0x01, 0x32};
constexpr DWORD kAvcKeyHeader = 14336;  // headers at least this large must show the picture key

// Calls `key(p)` at every position holding the MXF prefix while 16 bytes remain after it (the
// scan then jumps 16 bytes); `key` answers TRUE to end the scan with a match.
template <class Key>
bool ScanKeys(const Header& h, Key key) {
  // The subtraction in the loop is unsigned and would wrap for a shorter header. The bound also
  // lets the callback compare 16 bytes at each position it is given.
  if (h.size <= 16) return false;
  for (DWORD p = 0; p < h.size - 16;) {
    if (Equal(h.bytes + p, kMxfPrefix, 4)) {
      if (key(h.bytes + p)) return true;
      p += 16;
    } else {
      ++p;
    }
  }
  return false;
}

// ---- MP4 and QuickTime atoms -------------------------------------------------------------------

struct AtomKind {
  DWORD type;
  // fullBox means that a version byte and three flag bytes follow the header, entryCount that a
  // 32-bit count comes after those. "stsd" has both, so its children start at byte 16.
  BYTE topLevel, fullBox, container, entryCount;
};

constexpr AtomKind kAtoms[] = {
    {Fcc("cmov"), 0, 0, 0, 0}, {Fcc("free"), 1, 0, 0, 0}, {Fcc("ftyp"), 1, 0, 0, 0}, {Fcc("hdlr"), 0, 1, 0, 0},
    {Fcc("mdat"), 1, 0, 0, 0}, {Fcc("mdia"), 0, 0, 1, 0}, {Fcc("minf"), 0, 0, 1, 0}, {Fcc("moov"), 1, 0, 1, 0},
    {Fcc("mvhd"), 0, 1, 0, 0}, {Fcc("pnot"), 1, 0, 0, 0}, {Fcc("skip"), 1, 0, 0, 0}, {Fcc("stbl"), 0, 0, 1, 0},
    {Fcc("stsd"), 0, 1, 1, 1}, {Fcc("trak"), 0, 0, 1, 0}, {Fcc("uuid"), 1, 0, 0, 0}, {Fcc("wide"), 1, 0, 0, 0},
};

// Null for a type outside the table; such an atom is still walked over, with a plain header.
const AtomKind* FileprobeKindOf(DWORD type) {
  for (const AtomKind& k : kAtoms)
    if (k.type == type) return &k;
  return nullptr;
}

// An atom as the classifier reads it.
struct tQKATOM {
  DWORD sizeField;
  DWORD type;
  DWORD flags;    // of a full box, else 0xFFFFFFFF
  DWORD version;  // of a full box
  ULONGLONG size;
  ULONGLONG start;
  DWORD headerSize;
  DWORD topLevel;
  DWORD entryCount;  // 0xFFFFFFFF for a container without one, 0 for a leaf
  BYTE userType[16];
};

// The header bytes that follow the first 8 by the atom's kind.
DWORD ExtraHeader(DWORD sizeField, DWORD type, const AtomKind* kind) {
  // Counts the 64-bit size, the user type, the version and flags, and the entry count, where
  // present. A "uuid" atom with a 64-bit size needs 8 + 16 = 24 bytes beyond the first 8.
  DWORD n = sizeField == 1 ? 8 : 0;
  if (type == Fcc("uuid")) n += 16;
  if (kind && kind->fullBox) n += 4;
  if (kind && kind->entryCount) n += 4;
  return n;
}

// Fills an atom from its header bytes (at least its header size of them).
void FillAtom(tQKATOM* a, const BYTE* b, ULONGLONG start, ULONGLONG size, const AtomKind* kind) {
  *a = {};
  a->sizeField = Be32(b);
  a->type = Be32(b + 4);
  a->start = start;
  a->size = size;
  a->flags = 0xFFFFFFFFu;
  a->headerSize = 8 + ExtraHeader(a->sizeField, a->type, kind);
  // The optional parts follow in a fixed order, so this offset must advance exactly as ExtraHeader
  // counts them.
  DWORD at = a->sizeField == 1 ? 16 : 8;
  if (a->type == Fcc("uuid")) {
    std::memcpy(a->userType, b + at, 16);
    at += 16;
    a->topLevel = 1;
  }
  if (kind) {
    a->topLevel = kind->topLevel;
    a->entryCount = kind->container && !kind->entryCount ? 0xFFFFFFFFu : 0;
    if (kind->fullBox) {
      a->version = b[at];
      a->flags = Be32(b + at) & 0xFFFFFF;
      at += 4;
    }
    if (kind->entryCount) a->entryCount = Be32(b + at);
  }
}

// Reads the atom at `at` through the handle; FALSE when it cannot be read, its header is larger
// than the atom or it passes `limit` (size 0 runs to the limit).
bool ReadAtom(HANDLE file, ULONGLONG at, ULONGLONG limit, tQKATOM* a) {
  // Room for all optional header parts together, so the second read fits whatever the kind.
  BYTE b[8 + 8 + 16 + 8];
  if (at > limit || limit - at < 8) return false;
  if (!riffio::SeekTo(file, LONGLONG(at)) || !riffio::ReadExact(file, b, 8)) return false;
  const DWORD sizeField = Be32(b);
  const AtomKind* kind = FileprobeKindOf(Be32(b + 4));
  const DWORD extra = ExtraHeader(sizeField, Be32(b + 4), kind);
  if (!riffio::ReadExact(file, b + 8, extra)) return false;
  ULONGLONG size = sizeField;
  if (sizeField == 1) size = ULONGLONG(Be32(b + 8)) << 32 | Be32(b + 12);
  if (size == 0) size = limit - at;
  // Comparing with the space left avoids the overflow that at + size could cause with a 64-bit
  // size. The lower bound makes each walk advance by at least 8 bytes, so a size cannot stall it.
  if (size < 8 + extra || size > limit - at) return false;
  FillAtom(a, b, at, size, kind);
  return true;
}

// The first child of a type inside a container atom.
bool FindChild(HANDLE file, const tQKATOM& parent, DWORD type, tQKATOM* child) {
  const ULONGLONG end = parent.start + parent.size;
  // The child is overwritten by each atom passed, so after FALSE it does not hold a match.
  for (ULONGLONG at = parent.start + parent.headerSize; ReadAtom(file, at, end, child); at += child->size)
    if (child->type == type) return true;
  return false;
}

// Big-endian brand lists.
constexpr DWORD kM4xMajor[] = {Fcc("M4A "), Fcc("M4V "), Fcc("M4VH"), Fcc("M4VP")};
constexpr DWORD kMpeg4General[] = {Fcc("mp42"), Fcc("mp41"), Fcc("M4VH")};
constexpr DWORD kAvcBrands[] = {Fcc("avc1")};
constexpr DWORD kHevcBrands[] = {Fcc("hvc1"), Fcc("hev1")};
constexpr DWORD kFamily[] = {Fcc("isom"), Fcc("mp42"), Fcc("M4V "), Fcc("M4VH"),
                             Fcc("M4VP"), Fcc("KRTB"), Fcc("KRTC"), Fcc("KRTD")};

template <size_t N>
bool In(const DWORD (&list)[N], DWORD brand) {
  return std::find(list, list + N, brand) != list + N;
}

// The brands of an "ftyp" box held whole in the header.
void ReadBrands(const BYTE* box, DWORD size, tQKMP4BRANDS* brands) {
  // The major brand is at byte 8 and the compatible brands start at 16; the minor version between
  // them is skipped. The caller makes sure that the box has at least 16 bytes.
  const DWORD major = Be32(box + 8);
  auto any = [&](const auto& list) {
    if (In(list, major)) return true;
    for (DWORD at = 16; at + 4 <= size; at += 4)
      if (In(list, Be32(box + at))) return true;
    return false;
  };
  // A major brand of the M4A/M4V group rules this flag out even if a general brand is listed as
  // compatible: major "M4A " with "mp42" clears mpeg4General but sets mp4Family.
  brands->mpeg4General = !In(kM4xMajor, major) && any(kMpeg4General);
  brands->avc = any(kAvcBrands);
  brands->hevc = any(kHevcBrands);
  brands->mp4Family = any(kFamily);
  brands->brandsRead = 1;
}

// Reads the fields of MPEG-4 descriptors inside a box; a read past its end clears ok().
class Reader {
 public:
  // A failure is sticky: ok() stays false while later calls return harmless values, so a parser
  // may make several reads before testing it.
  Reader(const BYTE* p, const BYTE* end) : p_(p), end_(end) {}
  bool ok() const { return ok_; }
  const BYTE* at() const { return p_; }
  void Seek(const BYTE* p) {
    if (p > end_) ok_ = false;
    else p_ = p;
  }
  BYTE Byte() {
    if (p_ >= end_) {
      ok_ = false;
      return 0;
    }
    return *p_++;
  }
  void Skip(DWORD n) {
    if (DWORD(end_ - p_) < n) ok_ = false;
    else p_ += n;
  }
  // A descriptor length: 1 to 4 bytes of 7 bits, a set high bit meaning that another follows.
  DWORD Length() {
    // The bytes 0x81 0x05 give 1 << 7 | 5 = 133. At the end of the box Byte returns 0, which also
    // ends the loop.
    DWORD n = 0;
    for (int i = 0; i < 4; ++i) {
      const BYTE b = Byte();
      n = n << 7 | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    return n;
  }

 private:
  const BYTE* p_;
  const BYTE* end_;
  bool ok_ = true;
};

// What a track's sample description tells.
struct Codec {
  DWORD type = 0;
  int objectType = -1;       // of the decoder configuration
  int audioObjectType = -1;  // of the audio specific configuration
};

// The elementary stream descriptor box at `box` of `size` bytes.
void ReadEsds(const BYTE* box, DWORD size, bool audio, Codec* codec) {
  if (size < 12) return;
  // The 8-byte box header and 4 bytes of version and flags come before the first descriptor, whose
  // tag must be 3.
  Reader r(box + 12, box + size);
  if (r.Byte() != 3) return;
  r.Length();
  r.Skip(2);
  const BYTE flags = r.Byte();
  // The flags announce optional fields: a 2-byte id, a URL with a length byte, and another 2-byte
  // id. Each must be stepped over to land on the decoder configuration's tag 4.
  if (flags & 0x80) r.Skip(2);
  if (flags & 0x40) r.Skip(r.Byte());
  if (flags & 0x20) r.Skip(2);
  if (!r.ok() || r.Byte() != 4) return;
  r.Length();
  const BYTE* config = r.at();
  const BYTE type = r.Byte();
  if (!r.ok()) return;
  codec->objectType = type;
  if (!audio) return;
  // The decoder configuration has 13 fixed bytes, counted from its object type, before the audio
  // configuration with tag 5.
  r.Seek(config + 13);
  if (r.Byte() != 5) return;
  r.Length();
  const BYTE aot = r.Byte();
  // The audio object type is the top 5 bits: 0x12 gives 2. The ok() test also covers a failed Seek
  // above, which leaves the reader where it was.
  if (r.ok()) codec->audioObjectType = aot >> 3;
}

// The "esds" box among the boxes after the sample entry's fields.
void ReadSampleEntry(HANDLE file, ULONGLONG at, DWORD entrySize, Codec* codec) {
  const bool audio = codec->type == Fcc("mp4a");
  // Offset of the first inner box, counted from the start of the entry with its 8-byte header;
  // sound entries have fewer fixed fields than picture entries.
  const DWORD fields = audio ? 36 : 86;
  // The entry must have room for a box beyond its fields, and the 1 MiB ceiling bounds the
  // allocation made from a size found in the file.
  if (entrySize <= fields + 12 || entrySize > (1u << 20)) return;
  std::unique_ptr<BYTE[]> entry(new (std::nothrow) BYTE[entrySize]);
  if (!entry || !riffio::SeekTo(file, LONGLONG(at)) || !riffio::ReadExact(file, entry.get(), entrySize)) return;
  for (DWORD off = fields; entrySize - off >= 8;) {
    const DWORD size = Be32(entry.get() + off);
    // Keeps the offset within the entry, so the unsigned subtraction in the loop condition cannot
    // wrap, and makes each step advance.
    if (size < 8 || size > entrySize - off) return;
    if (Be32(entry.get() + off + 4) == Fcc("esds")) {
      ReadEsds(entry.get() + off, size, audio, codec);
      return;
    }
    off += size;
  }
}

// The handler and codec of one track.
void ReadTrack(HANDLE file, const tQKATOM& trak, DWORD* handler, Codec* codec) {
  // The handler and codec are filled independently, so "hdlr" and "minf" may come in either order.
  // Whatever cannot be read keeps the caller's initial value.
  tQKATOM mdia, child, stbl, stsd;
  if (!FindChild(file, trak, Fcc("mdia"), &mdia)) return;
  const ULONGLONG end = mdia.start + mdia.size;
  for (ULONGLONG at = mdia.start + mdia.headerSize; ReadAtom(file, at, end, &child); at += child.size) {
    if (child.type == Fcc("hdlr")) {
      BYTE b[4];
      // Four bytes lie between the full box header and the handler type.
      if (child.size >= child.headerSize + 8 && riffio::SeekTo(file, LONGLONG(child.start + child.headerSize + 4)) &&
          riffio::ReadExact(file, b, 4))
        *handler = Be32(b);
    } else if (child.type == Fcc("minf")) {
      tQKATOM minf = child;
      if (!FindChild(file, minf, Fcc("stbl"), &stbl) || !FindChild(file, stbl, Fcc("stsd"), &stsd)) continue;
      // Only a single sample description is read; with several, the codec type stays 0 and the
      // track sets no codec flag.
      if (stsd.entryCount != 1) continue;
      const ULONGLONG first = stsd.start + stsd.headerSize;
      BYTE b[8];
      if (stsd.size < stsd.headerSize + 8 || !riffio::SeekTo(file, LONGLONG(first)) || !riffio::ReadExact(file, b, 8))
        continue;
      // Set before the entry's details are read, so the type is known even if no "esds" box is
      // found.
      codec->type = Be32(b + 4);
      const DWORD entrySize = Be32(b);
      // The entry is read only when its 32-bit size is its true size.
      if ((codec->type == Fcc("mp4a") || codec->type == Fcc("mp4v")) && entrySize >= 8 &&
          entrySize <= stsd.size - stsd.headerSize)
        ReadSampleEntry(file, first, entrySize, codec);
    }
  }
}

// The order decides between overlapping flags. A video track clears mpeg4General, so 22 (AAC) is
// left to files without one. With avc set, PCM sound gives 0x1019, and AAC or no sound track gives
// 0x1010; other sound falls through to the later tests, often to 0x1011 by brand family.
DWORD Answer(const tQKMP4BRANDS& b, DWORD soundTracks) {
  if (b.mpeg4General && b.aacAudio) return 22;
  if (b.avc && b.pcmAudio) return 0x1019;
  if (b.avc && (b.aacAudio || soundTracks == 0)) return 0x1010;
  if (b.hevc) return 0x101D;
  if (b.mpeg2Video) return 0x1016;
  if (b.mp4Family) return 0x1011;
  return 1;
}

}  // namespace

// Only the file's extension is folded to lower case, and only for ASCII letters, so the wanted
// text must be lower case with its dot. A shorter extension fails at its terminating zero before
// the loop can pass it.
bool ExtensionIs(LPCWSTR ext, const char* want) {
  if (!ext) return false;
  for (; *want; ++ext, ++want) {
    WCHAR c = *ext;
    if (c >= u'A' && c <= u'Z') c = WCHAR(c - u'A' + u'a');
    if (c != WCHAR(BYTE(*want))) return false;
  }
  return *ext == 0;
}

// Exactly one of bytes 0 and 4 must be the sync byte: at 0 the packets are 188 bytes, at 4 each
// has a 4-byte prefix and takes 192. TRUE needs a complete map within the whole packets of the
// header; a refused packet ends the walk at once.
bool ReadTransportTables(const Header& h, tQKTSPROBE* probe) {
  *probe = {};
  if (h.size < 5) return false;
  const bool at0 = h.bytes[0] == 0x47, at4 = h.bytes[4] == 0x47;
  if (at0 == at4) return false;
  probe->prefix = at4 ? 1 : 0;
  const DWORD packet = kPacket + 4 * probe->prefix;
  const DWORD packets = h.size / packet;
  TransportWalk walk(probe);
  for (DWORD i = 0; i < packets; ++i) {
    if (!walk.Packet(h.bytes + size_t(i) * packet + 4 * probe->prefix)) return false;
    if (probe->stage == 5) return true;
  }
  return false;
}

// The multiview stream counts only together with a stream that set one of the audio flags.
int IsTransportStreamMvc(const Header& h) {
  tQKTSPROBE s;
  return ReadTransportTables(h, &s) && s.mvc && (s.audioA || s.audioB);
}

int IsTransportStreamHevc(const Header& h) {
  tQKTSPROBE s;
  return ReadTransportTables(h, &s) && s.hevc;
}

int IsMxfOpAtom(const Header& h) {
  if (!ExtensionIs(h.ext, ".mxf")) return 0;
  return ScanKeys(h, [](const BYTE* p) { return Equal(p, kOpAtom, 16); });
}

// The keys must appear in order, but others may lie between them. One key advances at most one
// step, and after the fifth step the match is reported at the next MXF prefix, whichever key that
// begins.
int IsMxfAvc(const Header& h) {
  if (!ExtensionIs(h.ext, ".mxf")) return 0;
  int stage = 1;
  return ScanKeys(h, [&](const BYTE* p) {
    bool next = false;
    switch (stage) {
      case 1: next = Equal(p, kAvc1, sizeof kAvc1); break;
      case 2: next = Equal(p, kAvc2, 16); break;
      case 3: next = Equal(p, kAvc3, 16); break;
      case 4: next = Equal(p, kAvc4a, 16) || Equal(p, kAvc4b, 16); break;
      case 5:
        // In a header below 14336 bytes any key passes this step, as the picture key may lie
        // further on.
        next = h.size < kAvcKeyHeader || Equal(p, kAvc5a, sizeof kAvc5a) || Equal(p, kAvc5b, sizeof kAvc5b);
        break;
      default: return true;
    }
    if (next) ++stage;
    return false;
  });
}

// Unlike the two tests above, this one accepts the key at any offset without the extension, or the
// extension without the key.
int IsMxfPartition(const Header& h) {
  if (h.size >= sizeof kPartitionPack) {
    const DWORD limit = std::min<DWORD>(h.size, 65536);
    for (DWORD p = 0; p + 10 < limit; ++p)
      if (Equal(h.bytes + p, kPartitionPack, sizeof kPartitionPack)) return 1;
  }
  return ExtensionIs(h.ext, ".mxf");
}

int IsQuickTimeLayout(const Header& h) {
  if (h.size < 16) return 0;
  const BYTE* b = h.bytes;
  // In a container, the first child's type is at byte 12: 8 bytes of header and 4 of the child's
  // size come before it.
  const DWORD type = Be32(b + 4), at12 = Be32(b + 12);
  if (type == Fcc("mdat") || type == Fcc("wide")) return 1;
  if (type == Fcc("pnot")) return b[12] == 0 && b[13] == 0;
  if (type == Fcc("moov")) return at12 == Fcc("mvhd") || at12 == Fcc("cmov");
  if (type == Fcc("ftyp")) return Be32(b + 8) == Fcc("isom") || Be32(b + 8) == Fcc("qt  ");
  if (type == Fcc("free")) return at12 == Fcc("mvhd") || at12 == Fcc("cmov") || at12 == 0;
  if (type != Fcc("skip")) return 0;
  const ULONGLONG size = Be32(b);
  // The type after the skipped atom is needed. With a 64 KiB header, a size up to 65528 lets it be
  // read, one above 65544 is accepted unseen, and those between are refused.
  if (size > ULONGLONG(h.size) + 8) return 1;
  if (size + 8 > h.size) return 0;
  const DWORD next = Be32(b + size + 4);
  for (const char* t : {"mdat", "wide", "free", "skip", "pnot", "moov"})
    if (next == Be32(reinterpret_cast<const BYTE*>(t))) return 1;
  return 0;
}

DWORD ClassifyMp4(const Header& h) {
  // The first atom, whole inside the header, of a kind that may stand at the top.
  if (h.size < 8) return 1;
  const DWORD firstSize = Be32(h.bytes);
  // Sizes 0 and 1, for an open-ended atom or a 64-bit size, are refused for the first atom.
  if (firstSize < 8 || firstSize > h.size) return 1;
  const DWORD firstType = Be32(h.bytes + 4);
  const AtomKind* kind = FileprobeKindOf(firstType);
  if (firstType != Fcc("uuid") && (!kind || !kind->topLevel)) return 1;
  // FillAtom below reads the whole header from the buffer, so the atom must be at least that
  // large.
  if (firstSize < 8 + ExtraHeader(firstSize, firstType, kind)) return 1;

  tQKMP4BRANDS brands = {};
  if (firstType == Fcc("ftyp") && firstSize >= 16) ReadBrands(h.bytes, firstSize, &brands);
  if (brands.brandsRead) {
    // The brands alone settle these cases, before the file is touched. An AVC brand beside a
    // general MPEG-4 brand is not enough, and the tracks decide.
    if (brands.avc && !brands.mpeg4General) return 0x1010;
    if (brands.hevc) return 0x101D;
  }

  // The movie atom: the first atom, or the next top-level one of that type in the file.
  LARGE_INTEGER fileSize{};
  // When the size cannot be had, the limit is 0; the search for a later movie atom then fails at
  // once and the answer is 1.
  const ULONGLONG end = GetFileSizeEx(h.file, &fileSize) && fileSize.QuadPart > 0 ? ULONGLONG(fileSize.QuadPart) : 0;
  tQKATOM moov;
  if (firstType == Fcc("moov")) {
    FillAtom(&moov, h.bytes, 0, firstSize, kind);
  } else {
    bool found = false;
    for (ULONGLONG at = firstSize; ReadAtom(h.file, at, end, &moov); at += moov.size)
      if (moov.type == Fcc("moov")) {
        found = true;
        break;
      }
    if (!found) return 1;
  }

  DWORD soundTracks = 0;
  tQKATOM trak;
  const ULONGLONG moovEnd = moov.start + moov.size;
  for (ULONGLONG at = moov.start + moov.headerSize; ReadAtom(h.file, at, moovEnd, &trak); at += trak.size) {
    if (trak.type != Fcc("trak")) continue;
    DWORD handler = 0;
    Codec codec;
    ReadTrack(h.file, trak, &handler, &codec);
    if (handler == Fcc("soun")) {
      ++soundTracks;
      if (codec.type == Fcc("sowt") || codec.type == Fcc("twos") || codec.type == Fcc("raw ")) brands.pcmAudio = 1;
      if (codec.type == Fcc("mp4a") && codec.objectType == 0x40) {
        const int aot = codec.audioObjectType;
        // Of MPEG-4 audio (object type 0x40), only AAC LC (2), SBR (5) and PS (29) count as AAC.
        brands.aacAudio = aot == 2 || aot == 5 || aot == 29;
      }
    } else if (handler == Fcc("vide")) {
      // A picture track means that the file is not plain audio, which keeps Answer from returning
      // 22.
      brands.mpeg4General = 0;
      // Track codecs raise the AVC and HEVC flags only after an "ftyp" was read, so a file that
      // starts with "moov" does not get those types.
      if (brands.brandsRead && codec.type == Fcc("avc1")) brands.avc = 1;
      if (brands.brandsRead && (codec.type == Fcc("hvc1") || codec.type == Fcc("hev1"))) brands.hevc = 1;
      if (codec.type == Fcc("mp4v") && codec.objectType >= 0x60 && codec.objectType <= 0x65) brands.mpeg2Video = 1;
    }
  }
  return Answer(brands, soundTracks);
}

}  // namespace qk::fileid

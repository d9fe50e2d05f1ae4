/*
 * Parses an MP4 stream into a list of box objects, level by level. readWith sets the factory and
 * resets the counters; readBoxes loops over the siblings of one level, readBox decodes a header,
 * and makeBox creates the box, lets it accept the reader as visitor and passes over what the visit
 * left unread. A container's visit calls children, which goes back into readBoxes, so recursion
 * follows the nesting. position_ follows the stream while each box's bytesRead counts its own
 * bytes. inexact_ records that the input was damaged or not fully held, and reading goes on where
 * it can.
 */
#include "mp4/box/boxreader.h"

#include <algorithm>
#include <cstring>

#include "mp4/box/boxclasses.h"
#include "mp4/box/boxfactory.h"
#include "mp4/box/esdsvisitors.h"
#include "mp4/box/mp4bytes.h"
#include "mp4/box/mp4streams.h"

namespace fileutil {
namespace {

// A header may claim gigabytes that the file does not have. With steps of 1 MiB such a claim costs
// one step of memory before the short read ends it.
constexpr uint64_t kChunk = 1 << 20;  // the most one read allocates ahead of the bytes arriving

// Most significant byte first: 00 00 01 02 gives 258. The bytes are unsigned so that 0x80 and
// above do not sign-extend, and width may be at most 8.
uint64_t Be(const unsigned char* b, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = v << 8 | b[i];
  return v;
}

uint32_t Be32(const char* b) { return uint32_t(Be(reinterpret_cast<const unsigned char*>(b), 4)); }

// Restores the reader's current factory when the 'ilst' body is done, also when it throws.
struct FactorySwap {
  IFactory*& slot;
  IFactory* saved;
  // slot is a reference to the reader's own pointer, so the old value is saved before it is
  // overwritten. With a null replacement the current factory stays in use.
  FactorySwap(IFactory*& s, IFactory* with) : slot(s), saved(s) { slot = with ? with : s; }
  ~FactorySwap() { slot = saved; }
};

DataHandler* MakeFileHandler(const char16_t* path) { return new FileHandler(path); }

// Boxes a rewrite copies from the source by position and size ('free' boxes are written as the
// zeros they stand for): a body the reader passes over is still given back.
bool KeptByPosition(IBox* box) {
  // Add a class here only if its body can be restored from position and size; for a class not
  // listed, makeBox raises inexact_ when its visit leaves bytes over.
  return dynamic_cast<UnknownBox*>(box) || dynamic_cast<UnknownGuidBox*>(box) ||
         dynamic_cast<MetaDataSampleData*>(box) || dynamic_cast<MediaDataBox*>(box) || dynamic_cast<FreeBox*>(box);
}

}  // namespace

BoxReader::BoxReader(const char16_t* path) : handler_(MakeFileHandler(path)) {
  // A size that cannot be had becomes the largest number, so the end of the stream ends the loop
  // instead of the count. The check for an unopened file comes second because it has to win: with
  // 0 the read gives an empty list.
  if (!handler_->totalSize(totalSize_)) totalSize_ = ~uint64_t(0);
  if (!static_cast<FileHandler*>(handler_)->is_open()) totalSize_ = 0;
}

BoxReader::BoxReader(std::ifstream& in) : handler_(new FileStreamHandler(&in)) {
  if (!handler_->totalSize(totalSize_)) totalSize_ = ~uint64_t(0);
}

BoxReader::BoxReader(std::istream& in, uint64_t size) : handler_(new StreamHandler(&in)), totalSize_(size) {}

BoxReader::~BoxReader() { delete handler_; }

DataHandler* BoxReader::in() { return handler_; }

Boxes* BoxReader::readFile() { return readWith(GetBoxFactory()); }
Boxes* BoxReader::readMeta() { return readWith(GetReadMetaFactory()); }
Boxes* BoxReader::readMetaForUpdate() { return readWith(GetMetaFactory()); }

Boxes* BoxReader::readWith(IFactory* factory) {
  // All state of an earlier read is reset, so one reader can be used again. That includes depth_,
  // which makeBox does not wind back when a visit throws.
  factory_ = factory;
  position_ = 0;
  depth_ = 0;
  inexact_ = false;
  auto* list = new Boxes;
  try {
    readBoxes(list, totalSize_);
  } catch (...) {
    delete list;
    throw;
  }
  return list;
}

// The two counters move together here. Code that reads from the handler inside a visit has to
// report its bytes through this method, or makeBox skips the wrong distance and the next header is
// read from the wrong place.
void BoxReader::incBytesRead(IBox* box, uint64_t n) {
  position_ += n;
  box->bytesRead() += n;
}

uint64_t BoxReader::readBoxes(Boxes* list, uint64_t remaining) {
  std::istream& in = handler_->stream();
  if (in.eof()) return 0;
  uint64_t total = 0;
  while (remaining) {
    // orphan_ carries the bytes that readBox consumed without producing a box. They belong to the
    // level, so they are added to its total, and a null box then ends the loop.
    orphan_ = 0;
    IBox* box = readBox(remaining);
    const uint64_t lost = std::min(orphan_, remaining);
    total += lost;
    remaining -= lost;
    if (!box) break;
    if (!AppendBoxToList(*list, box)) {
      inexact_ = true;
      break;
    }
    // Capped so that the unsigned remaining cannot wrap below 0.
    const uint64_t used = std::min(box->bytesRead(), remaining);
    total += used;
    remaining -= used;
    if (in.eof()) {
      // The stream has ended while the level still expects bytes, so the file is shorter than its
      // headers say.
      if (remaining) inexact_ = true;
      break;
    }
  }
  return total;
}

// The bytes of a header that cannot start a box: the level ends, and they are its bytes.
void BoxReader::endLevel(uint64_t bytes) {
  position_ += bytes;
  orphan_ = bytes;
}

IBox* BoxReader::readBox(uint64_t remaining) {
  std::istream& in = handler_->stream();
  if (remaining < 8) {  // too little for a header: the rest of the level is padding, zeros if exact
    char padding[8] = {};
    const uint32_t got = handler_->read(padding, uint32_t(remaining));
    // Four zero bytes at the end of a level pass as padding; a non-zero byte among them, or fewer
    // bytes than expected, marks the read inexact.
    if (got < remaining || std::any_of(padding, padding + got, [](char c) { return c != 0; })) inexact_ = true;
    endLevel(remaining);
    return nullptr;
  }
  char header[16];
  uint32_t got = handler_->read(header, 8);
  if (got < 8) {
    inexact_ = true;
    endLevel(got);
    return nullptr;
  }
  uint64_t size = Be32(header);
  const FourCC type(header[4], header[5], header[6], header[7]);
  uint32_t headerSize = 8;
  // Size 1 means that the real size is a 64-bit number after the type, which makes the header 16
  // bytes long. The test on remaining comes first so that these 8 bytes are not taken from beyond
  // the parent's end.
  if (size == 1) {
    if (remaining < 16 || handler_->read(header + 8, 8) < 8) {
      inexact_ = true;
      endLevel(remaining < 16 ? 8 : 8 + uint64_t(in.gcount()));
      return nullptr;
    }
    size = Be(reinterpret_cast<const unsigned char*>(header + 8), 8);
    headerSize = 16;
  } else if (size == 0) {  // the last box of the file, or media data running to the end of its level
    if (depth_ != 0 && type != FourCC("mdat"_fcc)) {
      inexact_ = true;
      endLevel(8);
      return nullptr;
    }
    // Like a stored size, this counts from the start of the header, which has been read but not
    // yet taken off remaining.
    size = remaining;
  }
  // A box that claims more than its parent holds is cut to fit, so it cannot swallow what follows
  // the parent. With 100 bytes left, a size of 500 becomes 100.
  if (size > remaining) inexact_ = true;
  size = std::min(size, remaining);
  // A size of 5, or a 64-bit size of 10 behind a 16-byte header, would not even cover the header,
  // and there is no telling where the next box starts.
  if (size < headerSize) {
    inexact_ = true;
    endLevel(headerSize);
    return nullptr;
  }
  IBox* box = makeBox(type, size, headerSize);
  // Levels nested inside the box may have left their own count here. Those bytes are already in
  // the box's bytesRead and would otherwise be counted twice.
  orphan_ = 0;
  return box;
}

IBox* BoxReader::makeBox(FourCC type, uint64_t size, uint32_t headerSize) {
  std::istream& in = handler_->stream();
  // Taken before incBytesRead adds the header, so it is the offset of the header's first byte.
  const uint64_t position = position_;
  IBox* box = nullptr;
  uint64_t prefix = 0;
  const bool isUuid = type == FourCC("uuid"_fcc), isData = type == FourCC("data"_fcc);
  IFactory* factory = isUuid ? static_cast<IFactory*>(GetGuidBoxFactory())
                      : isData ? static_cast<IFactory*>(GetDataBoxFactory())
                               : factory_;
  // The factory would read its key past the end of such a box: a 'data' box of size 10 has 2 body
  // bytes where 4 are needed. It becomes an UnknownBox, as does a box at the depth limit, which
  // bounds the recursion, and one for which there is no factory.
  const bool tooShort = (isUuid && size < headerSize + 16) || (isData && size < headerSize + 4);
  if (!factory || tooShort || depth_ >= kMaxDepth) {
    box = new UnknownBox(type);
  } else {
    prefix = factory->create(&box, type, in);
    if (!box) throw std::bad_alloc();
  }
  box->setSize(size);
  box->setPosition(position);
  box->setHeaderSize(headerSize);
  // The key bytes that the factory took count as read, so the visit starts right after them.
  incBytesRead(box, headerSize + prefix);
  try {
    // An empty body gets no visit, so the fields keep the values that the box was created with.
    if (box->size() > box->bytesRead()) {
      ++depth_;
      box->accept(*this);
      --depth_;
    }
    // Whatever the visit left is passed over, so the next sibling starts at the right offset even
    // after a visit that gave up halfway.
    if (box->size() > box->bytesRead()) {
      const uint64_t rest = box->size() - box->bytesRead();
      if (!KeptByPosition(box)) inexact_ = true;
      handler_->skip(rest);
      incBytesRead(box, rest);
    }
  } catch (...) {
    delete box;
    throw;
  }
  return box;
}

// ---- body readers -----------------------------------------------------------------------------

uint64_t BoxReader::left(IBox* box) { return box->size() > box->bytesRead() ? box->size() - box->bytesRead() : 0; }

bool BoxReader::field(IBox* box, void* bytes, uint32_t width) {
  // Nothing is read when the box is too short for the whole field. The bytes stay for makeBox to
  // pass over, which is how a truncated box becomes inexact.
  if (left(box) < width) return false;
  const uint32_t got = handler_->read(static_cast<char*>(bytes), width);
  incBytesRead(box, got);
  return got == width;
}

template <class T>
bool BoxReader::number(IBox* box, T& value, uint32_t width) {
  // Room for the widest number; width may not exceed 8. On failure value keeps what it had.
  unsigned char b[8];
  if (!field(box, b, width)) return false;
  value = T(Be(b, width));
  return true;
}

// The rest of the body, read in steps so that memory follows the bytes that arrive.
void BoxReader::tail(IBox* box, std::vector<char>& bytes) {
  bytes.clear();
  uint64_t count = left(box);
  while (count) {
    const size_t step = size_t(std::min(count, kChunk)), at = bytes.size();
    bytes.resize(at + step);
    const uint32_t got = handler_->read(bytes.data() + at, uint32_t(step));
    incBytesRead(box, got);
    if (got < step) {
      // Drops the zeros that resize added for bytes that never came.
      bytes.resize(at + got);
      return;
    }
    count -= step;
  }
}

void BoxReader::children(IBox* box, Boxes& list) {
  const uint64_t rest = left(box);
  // Only bytesRead is raised here: the child boxes have already moved position_ as they were read,
  // and incBytesRead would move it twice.
  if (rest) box->bytesRead() += readBoxes(&list, rest);
}

// count entries of W bytes each, converted by Convert (entry, bytes); entries that did not arrive
// whole are dropped.
template <class E, unsigned W>
void BoxReader::table(IBox* box, std::vector<E>& entries, uint64_t count) {
  std::vector<char> bytes;
  entries.clear();
  while (count) {
    // Whole entries per step: for 12-byte entries 1048576 / 12 = 87381, or 1048572 bytes, so no
    // entry is split between two reads.
    const uint64_t n = std::min<uint64_t>(count, kChunk / W);
    bytes.resize(size_t(n * W));
    const uint32_t got = handler_->read(bytes.data(), uint32_t(n * W));
    incBytesRead(box, got);
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // The division drops a partial last entry: 30 bytes of 12-byte entries give 2.
    for (uint64_t i = 0; i < got / W; ++i) {
      E e{};
      const unsigned char* p = b + i * W;
      if constexpr (std::is_same_v<E, FourCC>) {
        e = FourCC(char(p[0]), char(p[1]), char(p[2]), char(p[3]));
      } else if constexpr (std::is_integral_v<E>) {
        e = E(Be(p, W));
      } else if constexpr (std::is_same_v<E, TimeToSampleBox::Entry>) {
        e.sampleCount = uint32_t(Be(p, 4));
        e.sampleDelta = uint32_t(Be(p + 4, 4));
      } else if constexpr (std::is_same_v<E, SampleToChunkBox::Entry>) {
        e.firstChunk = uint32_t(Be(p, 4));
        e.samplesPerChunk = uint32_t(Be(p + 4, 4));
        e.sampleDescriptionIndex = uint32_t(Be(p + 8, 4));
      } else {
        e.key = uint32_t(Be(p, 4));
        e.offset = uint32_t(Be(p + 4, 4));
        e.size = uint32_t(Be(p + 8, 4));
        // The last 8 of the 20 bytes are kept as they stand, with no byte order applied.
        std::memcpy(e.kept.data(), p + 12, 8);
      }
      entries.push_back(e);
    }
    if (got < n * W) return;
    count -= n;
  }
}

// ---- visits -----------------------------------------------------------------------------------

namespace {

// Blocks held byte-reversed (as one big-endian number).
template <size_t N>
void Reverse(std::array<uint8_t, N>& block) {
  std::reverse(block.begin(), block.end());
}

}  // namespace

void BoxReader::visit(PNGSampleEntryBox* box) {
  (void)(number(box, box->reserved, 6) && number(box, box->dataReferenceIndex) && number(box, box->preDefined) &&
         number(box, box->reserved2) && field(box, box->preDefinedBlock.data(), 12) &&
         (Reverse(box->preDefinedBlock), number(box, box->width)) && number(box, box->height) &&
         number(box, box->horizResolution) && number(box, box->vertResolution) && number(box, box->reserved3) &&
         number(box, box->frameCount) && field(box, box->compressorName.data(), 32) &&
         (Reverse(box->compressorName), number(box, box->depth)) && number(box, box->preDefined2));
}

void BoxReader::visit(MetaDataSampleTableBox* box) {
  if (!number(box, box->versionAndFlags) || !number(box, box->entryCount)) return;
  // The number of entries comes from the bytes present, not from entryCount, which is only stored.
  // With 45 bytes left, 2 entries are read and the other 5 bytes are passed over as inexact.
  table<MetaDataSampleTableBox::Entry, 20>(box, box->entries, left(box) / 20);
}

void BoxReader::visit(MetaDataSampleManagerHeaderBox* box) {
  if (!number(box, box->versionAndFlags)) return;
  for (uint32_t& v : box->values)
    if (!number(box, v)) return;
}

namespace {

// The entry lists of 'MTDT' and 'MTDF': each entry's data is its size less the 10 leading bytes,
// never more than the box has left (an entry size below 10 gives no data).
template <class Box, class Entry, class ReadNumber, class Left, class Tail>
void ReadEntries(Box* box, ReadNumber number, Left left, Tail tail) {
  if (!number(box->entryCount, 2) || box->entryCount == 0) return;
  for (uint32_t i = 0; i < box->entryCount; ++i) {
    Entry e;
    uint16_t third = 0, fourth = 0;
    // An entry whose leading fields do not fit is left out. The turns still to come stay inside
    // the box, because each number checks what is left.
    if (!(number(e.size, 2) && number(e.tag, 4) && number(third, 2) && number(fourth, 2))) continue;
    if constexpr (std::is_same_v<Entry, MetaDataBox::Entry>) {
      e.language = third;
      e.encoding = fourth;
    } else {
      e.kept = third;
      e.value = fourth;
    }
    // A size of 14 gives 4 data bytes; a size of 8 gives none instead of wrapping below zero.
    tail(e.data, std::min<uint64_t>(e.size > 10 ? e.size - 10u : 0u, left()));
    box->entries.push_back(std::move(e));
  }
}

}  // namespace

void BoxReader::visit(MetaDataBox* box) {
  ReadEntries<MetaDataBox, MetaDataBox::Entry>(
      box, [&](auto& v, uint32_t w) { return number(box, v, w); }, [&] { return left(box); },
      [&](std::vector<char>& data, uint64_t n) {
        data.resize(size_t(n));
        // Read in one go: an entry size has 16 bits, so n is at most 65535 - 10 = 65525.
        const uint32_t got = n ? handler_->read(data.data(), uint32_t(n)) : 0;
        incBytesRead(box, got);
        data.resize(got);
      });
}

void BoxReader::visit(MetaTypeDefinitionBox* box) {
  ReadEntries<MetaTypeDefinitionBox, MetaTypeDefinitionBox::Entry>(
      box, [&](auto& v, uint32_t w) { return number(box, v, w); }, [&] { return left(box); },
      [&](std::vector<char>& data, uint64_t n) {
        data.resize(size_t(n));
        const uint32_t got = n ? handler_->read(data.data(), uint32_t(n)) : 0;
        incBytesRead(box, got);
        data.resize(got);
      });
}

// Left unread on purpose: the class is in KeptByPosition, so makeBox passes over the body without
// raising inexact_.
void BoxReader::visit(MetaDataSampleData*) {}
void BoxReader::visit(ContainerBox<"MTSM"_fcc>* box) { children(box, box->children); }

void BoxReader::visit(ID3v23MetaDataBox* box) {
  if (number(box, box->frameId) && number(box, box->frameFlags) && left(box)) tail(box, box->frameData);
}

void BoxReader::visit(MetaDataContainerBox* box) { children(box, box->children); }
void BoxReader::visit(UserSpecificMetaData* box) { children(box, box->children); }
void BoxReader::visit(UnknownGuidBox*) {}

void BoxReader::visit(TagBox<"name"_fcc>* box) {
  if (number(box, box->versionAndFlags)) tail(box, box->payload);
}
void BoxReader::visit(TagBox<"mean"_fcc>* box) {
  if (number(box, box->versionAndFlags)) tail(box, box->payload);
}

void BoxReader::visit(UrlBox*) {}
void BoxReader::visit(DataReferenceBox*) {}
void BoxReader::visit(SoundMediaInfoHeaderBox*) {}

void BoxReader::visit(MediaHeaderBox* box) {
  (void)(number(box, box->versionAndFlags) && number(box, box->creationTime) &&
         number(box, box->modificationTime) && number(box, box->timeScale) && number(box, box->duration) &&
         number(box, box->language) && number(box, box->preDefined));
}

// The factories file no prototype for 'tkhd' or 'mvhd', so boxes of these types arrive as
// UnknownBox and are kept by position and size.
void BoxReader::visit(TrackHeaderBox*) {}
void BoxReader::visit(MovieHeaderBox*) {}
void BoxReader::visit(FreeBox*) {}

void BoxReader::visit(ID3v2MetaBox* box) {
  if (!number(box, box->versionAndFlags) || !number(box, box->language)) return;
  const uint64_t n = left(box);
  // ReadId3v2Tag takes a 32-bit length, so a longer body is left for makeBox to pass over.
  if (!n || n > 0xFFFFFFFFu) return;
  std::vector<char> bytes;
  tail(box, bytes);
  InputMemoryStream tagBytes(&bytes);
  box->tag = ReadId3v2Tag(tagBytes, uint32_t(bytes.size()));
  // Moved only after parsing, because the memory stream reads from this vector. The box keeps the
  // raw bytes beside the parsed tag.
  box->tagBytes = std::move(bytes);
}

void BoxReader::visit(RecordingYearBox* box) {
  if (number(box, box->versionAndFlags)) tail(box, box->payload);
}

#define QK_READ_ASSET(F)                                                              \
  void BoxReader::visit(ThreeGPPAssetMetaBox<F>* box) {                               \
    if (number(box, box->versionAndFlags) && number(box, box->language)) tail(box, box->payload); \
  }
QK_READ_ASSET("albm"_fcc)
QK_READ_ASSET("gnre"_fcc)
QK_READ_ASSET("perf"_fcc)
QK_READ_ASSET("cprt"_fcc)
QK_READ_ASSET("dscp"_fcc)
QK_READ_ASSET("titl"_fcc)
#undef QK_READ_ASSET

// 'data': the locale word is passed over when 4 bytes of it are there; the rest is the value.
#define QK_READ_DATA(T)                      \
  void BoxReader::visit(T* box) {            \
    if (left(box) >= 4) {                    \
      char locale[4];                        \
      field(box, locale, 4);                 \
    } else {                                 \
      inexact_ = true;                       \
    }                                        \
    tail(box, box->payload);                 \
  }
QK_READ_DATA(DataBox<27>)
QK_READ_DATA(DataBox<24>)
QK_READ_DATA(DataBox<23>)
QK_READ_DATA(DataBox<22>)
QK_READ_DATA(DataBox<21>)
QK_READ_DATA(DataBox<14>)
QK_READ_DATA(DataBox<13>)
QK_READ_DATA(DataBox<3>)
QK_READ_DATA(DataBox<2>)
QK_READ_DATA(DataBox<1>)
QK_READ_DATA(DataBox<0>)
QK_READ_DATA(UnknownDataBox)
#undef QK_READ_DATA

#define QK_READ_CHILDREN(T) \
  void BoxReader::visit(T* box) { children(box, box->children); }
QK_READ_CHILDREN(ContainerBox<"----"_fcc>)
QK_READ_CHILDREN(ContainerBox<"trkn"_fcc>)
QK_READ_CHILDREN(ContainerBox<"keyw"_fcc>)
QK_READ_CHILDREN(ContainerBox<"\xA9" "des"_fcc>)
QK_READ_CHILDREN(ContainerBox<"\xA9" "cpy"_fcc>)
QK_READ_CHILDREN(ContainerBox<"gnre"_fcc>)
QK_READ_CHILDREN(ContainerBox<"\xA9" "gen"_fcc>)
QK_READ_CHILDREN(ContainerBox<"\xA9" "too"_fcc>)
QK_READ_CHILDREN(ContainerBox<"\xA9" "alb"_fcc>)
QK_READ_CHILDREN(ContainerBox<"\xA9" "nam"_fcc>)
QK_READ_CHILDREN(ContainerBox<"\xA9" "day"_fcc>)
QK_READ_CHILDREN(ContainerBox<"\xA9" "cmt"_fcc>)
QK_READ_CHILDREN(ContainerBox<"\xA9" "wrt"_fcc>)
QK_READ_CHILDREN(ContainerBox<"aART"_fcc>)
QK_READ_CHILDREN(ContainerBox<"\xA9" "ART"_fcc>)
QK_READ_CHILDREN(ContainerBox<"covr"_fcc>)
QK_READ_CHILDREN(ContainerBox<"stbl"_fcc>)
QK_READ_CHILDREN(ContainerBox<"minf"_fcc>)
QK_READ_CHILDREN(ContainerBox<"mdia"_fcc>)
QK_READ_CHILDREN(ContainerBox<"trak"_fcc>)
QK_READ_CHILDREN(ContainerBox<"moov"_fcc>)
QK_READ_CHILDREN(ContainerBox<"udta"_fcc>)
#undef QK_READ_CHILDREN

void BoxReader::visit(ContainerBox<"dinf"_fcc>*) {}

void BoxReader::visit(Mpeg4AudioSampleEntry* box) {
  (void)(number(box, box->reserved, 6) && number(box, box->dataReferenceIndex) && number(box, box->reserved2) &&
         number(box, box->channelCount) && number(box, box->sampleSize) && number(box, box->preDefined) &&
         number(box, box->reserved3) && number(box, box->sampleRate));
  // A QuickTime sound description of version 1 or 2 has more fields before its children: they are
  // not read (a rewrite refuses the entry).
  if ((box->reserved2 >> 48) == 0) children(box, box->children);
}

namespace {

// The descriptor of an 'esds' or 'iods' body; a tree of another kind at the top is not kept.
template <class Top, class Box>
void ReadDescriptor(BoxReader& reader, Box* box, uint64_t rest, std::istream& in) {
  esds::DescriptorReader descriptors(in);
  esds::Descriptor* top = descriptors.read(rest);
  // Capped so that the box is not charged for bytes beyond its end.
  reader.incBytesRead(box, std::min(descriptors.consumed(), rest));
  box->descriptor = dynamic_cast<Top*>(top);
  // A top descriptor of another kind has no owner once the cast fails, so it is deleted here;
  // deleting null does nothing.
  if (!box->descriptor) delete top;
  box->descriptorIncomplete = !box->descriptor || descriptors.ranOut() || descriptors.consumed() != rest;
}

}  // namespace

void BoxReader::visit(InitialObjectDescriptorBox* box) {
  if (!number(box, box->versionAndFlags)) return;
  delete box->descriptor;
  // Cleared before the read: if that throws, makeBox deletes the box, which owns its descriptor
  // and would otherwise delete the old one a second time.
  box->descriptor = nullptr;
  if (left(box)) ReadDescriptor<esds::InitialObjectDescriptor>(*this, box, left(box), handler_->stream());
}

void BoxReader::visit(ElementaryStreamDescriptorBox* box) {
  if (!number(box, box->versionAndFlags)) return;
  delete box->descriptor;
  box->descriptor = nullptr;
  if (left(box)) ReadDescriptor<esds::ElementaryStreamDescriptor>(*this, box, left(box), handler_->stream());
}

void BoxReader::visit(SampleDescriptionBox* box) {
  // Children are read until the body ends, whatever entryCount says.
  if (number(box, box->versionAndFlags) && number(box, box->entryCount)) children(box, box->children);
}

void BoxReader::visit(SampleToChunkBox* box) {
  if (number(box, box->versionAndFlags) && number(box, box->entryCount))
    table<SampleToChunkBox::Entry, 12>(box, box->entries, left(box) / 12);
}

// The table is sized by the bytes left, so a box that gives one sampleSize for all samples and has
// no table simply gets no entries.
void BoxReader::visit(SampleSizeBox* box) {
  if (number(box, box->versionAndFlags) && number(box, box->sampleSize) && number(box, box->sampleCount))
    table<uint32_t, 4>(box, box->entries, left(box) / 4);
}

void BoxReader::visit(TimeToSampleBox* box) {
  if (number(box, box->versionAndFlags) && number(box, box->entryCount))
    table<TimeToSampleBox::Entry, 8>(box, box->entries, left(box) / 8);
}

// The offsets are read only when the body holds exactly the entry count (an absurd count is never
// allocated); otherwise the box keeps no entries and a rewrite refuses it.
void BoxReader::visit(ChunkLargeOffsetBox* box) {
  // The product is taken in 64 bits: 0x20000001 * 8 is 0x100000008, which in 32 bits would shrink
  // to 8 and match a body of a single offset.
  if (number(box, box->versionAndFlags) && number(box, box->entryCount) && left(box) == uint64_t(box->entryCount) * 8)
    table<uint64_t, 8>(box, box->entries, box->entryCount);
}

void BoxReader::visit(ChunkOffsetBox* box) {
  if (number(box, box->versionAndFlags) && number(box, box->entryCount) && left(box) == uint64_t(box->entryCount) * 4)
    table<uint32_t, 4>(box, box->entries, box->entryCount);
}

void BoxReader::visit(MediaHandlerReferenceBox* box) {
  if (!(number(box, box->versionAndFlags) && number(box, box->preDefined))) return;
  char type[4];
  if (!field(box, type, 4)) return;
  box->handlerType = FourCC(type[0], type[1], type[2], type[3]);
  // Without room for the reserved words neither they nor the name are read; the handler type is
  // already stored by then.
  if (left(box) < 12) return;
  for (uint32_t& r : box->reserved) number(box, r);
  tail(box, box->name);
}

void BoxReader::visit(ContainerBox<"ilst"_fcc>* box) {
  // Inside the list a type such as 'gnre' stands for another class, so the factory changes for
  // this body only, at every depth below it.
  FactorySwap swap(factory_, GetITunesReadFactory());
  children(box, box->children);
}

// A 'meta' whose first word is not 0 holds no version and flags (its children start at once, as in
// QuickTime files): its children are not read, and a rewrite refuses it rather than damage it.
void BoxReader::visit(MetaBox* box) {
  if (number(box, box->versionAndFlags) && box->versionAndFlags == 0) children(box, box->children);
}

void BoxReader::visit(MediaDataBox* box) {
  // The new place starts out equal to the old one. The media data itself is not read; makeBox
  // passes over it.
  box->setNewSize(box->size());
  box->setNewPosition(box->position());
}

void BoxReader::visit(UnknownBox*) {}

void BoxReader::visit(FileTypeBox* box) {
  char brand[4];
  if (!field(box, brand, 4)) return;
  box->majorBrand = FourCC(brand[0], brand[1], brand[2], brand[3]);
  // Stored as the four raw file bytes, not converted as number would do.
  if (!field(box, &box->minorVersion, 4)) return;
  const uint64_t count = left(box) / 4;
  // With 100 brands or more none are read; the rest of the body is passed over and the read
  // becomes inexact.
  if (count && count < 100) table<FourCC, 4>(box, box->compatibleBrands, count);
}

}  // namespace fileutil

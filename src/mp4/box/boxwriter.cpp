/*
 * Lays out a tree of MP4 boxes and writes it. PrepareWrite walks the tree first, giving boxes
 * their new positions and sizes, noting how far payloads copied from the source move, and
 * recording the first reason why the tree cannot be written. BoxWriter then walks the same tree
 * with those sizes, so the layout must have run, and the length each layout visit reserves has to
 * match what the writer's visit of that type puts out. BoxCopy replaces the payload step, taking
 * those bytes from the source stream. Chunk offsets tie the passes together: they are shifted by
 * the movement of the payload they point into.
 */
#include "mp4/box/boxwriter.h"

#include <algorithm>
#include <memory>

#include "mp4/box/boxclasses.h"
#include "mp4/box/esdsvisitors.h"
#include "mp4/box/id3header.h"
#include "mp4/box/mp4bytes.h"
#include "mp4/box/mp4streams.h"
#include "platform/qkwin.h"

namespace fileutil {
namespace {

// The largest value a 32-bit size or chunk offset can hold; beyond it a box needs the 16-byte
// header and an offset table needs 64-bit entries.
constexpr uint64_t kMax32 = 0xFFFFFFFFu;

// The header length a box of this new size is written with.
uint32_t HeaderFor(uint64_t newSize) { return newSize > kMax32 ? 16 : 8; }

// The move of an old file offset: that of the copied payload it falls in, else the fallback.
int64_t DisplacementAt(const std::vector<Relocation>& relocations, int64_t fallback, uint64_t offset) {
  // The search needs the relocations ordered by their start in the old file. It finds the first
  // range starting after the offset, so the one before it is the only candidate. With a range from
  // 48 to 1048 and a delta of 100, offset 48 gives 100, while 1048 lies past the end and gives the
  // fallback.
  auto it = std::upper_bound(relocations.begin(), relocations.end(), offset,
                             [](uint64_t o, const Relocation& r) { return o < r.from; });
  if (it != relocations.begin() && offset < std::prev(it)->to) return std::prev(it)->delta;
  return fallback;
}

}  // namespace

// ---- layout pass --------------------------------------------------------------------------------

PrepareWrite::PrepareWrite(Boxes* root) : root_(root) {}
PrepareWrite::~PrepareWrite() = default;

// A 32-bit chunk-offset table whose offsets would pass 4 GiB once the media data moves (a grown
// movie box in front of it) becomes a 64-bit one, and the layout is made again with the larger
// table; each round widens at least one table, so the rounds end.
void PrepareWrite::doIt() {
  if (!root_) return;
  do {
    // Results of an earlier round are dropped, since a widened table changes the positions after
    // it. The relocated mark on a media data box is not reset here and carries over into the next
    // round.
    stack_.clear();
    freeBoxes_.clear();
    offsetTables_.clear();
    relocations_.clear();
    mediaData_ = nullptr;
    mediaDataOffset_ = 0;
    currentSize_ = currentPos_ = 0;
    mustCopy_ = false;
    problem_ = nullptr;
    // The stack holds the child list being walked. Visits use its top to find a box's neighbours
    // and to remember which list holds an offset table.
    push(root_);
    for (IBox* box : *root_) box->accept(*this);
    pop();
  } while (widenChunkOffsets());
}

// Runs after a whole walk, because a chunk-offset table may come before the media data it points
// into and the movement is only known once both are laid out. Returns true when a table was
// replaced, which makes the current layout stale.
bool PrepareWrite::widenChunkOffsets() {
  bool widened = false;
  for (const auto& [table, list] : offsetTables_) {
    // The sum is made in 64 bits so that it cannot wrap. An entry of 0xFFFFFF00 that moves by
    // 0x200 becomes 0x100000100, which no longer fits.
    const bool overflows = std::any_of(table->entries.begin(), table->entries.end(), [&](uint32_t e) {
      return int64_t(e) + DisplacementAt(relocations_, getMediaDataOffset(), e) > int64_t(kMax32);
    });
    // The table is looked up in the list that owns it so the new one can take the same slot and
    // keep the order of the boxes. A table not found there is left as it is.
    auto at = std::find(list->begin(), list->end(), static_cast<IBox*>(table));
    if (!overflows || at == list->end()) continue;
    auto wide = std::make_unique<ChunkLargeOffsetBox>();
    wide->versionAndFlags = table->versionAndFlags;
    wide->entryCount = table->entryCount;
    wide->entries.assign(table->entries.begin(), table->entries.end());
    // The replacement keeps the old position and size, which describe the source file. Its larger
    // new size comes from the next round: 1000 entries take 8016 bytes instead of 4016, which can
    // push offsets in another table over the limit.
    wide->setPosition(table->position());
    wide->setSize(table->size());
    *at = wide.release();
    // The list holds the new box by now, so the old one can go. Its pointer stays in offsetTables_
    // until the clear below and must not be followed.
    delete table;
    widened = true;
  }
  // Cleared after the last round too, so that no pointers to boxes remain once the layout is done.
  offsetTables_.clear();
  return widened;
}

uint64_t& PrepareWrite::currentPos() { return currentPos_; }
uint64_t& PrepareWrite::currentSize() { return currentSize_; }

// The movement of the media data box visited last, or 0 without one. It is the fallback for
// offsets that fall in no copied payload.
int64_t PrepareWrite::getMediaDataOffset() { return mediaData_ ? mediaDataOffset_ : 0; }

// Keeps the first reason only and does not stop the walk, so the visits that follow still have to
// cope with the box that was refused.
void PrepareWrite::refuse(const char* why) {
  if (!problem_) problem_ = why;
}

void PrepareWrite::leaf(IBox* box, uint64_t newSize) {
  // Boxes written from memory have an 8-byte header in the layout: one that needs more is refused.
  if (newSize > kMax32) refuse("a box grew beyond 4 GiB");
  // Position and running size advance by the same amount. The position places the next box, while
  // containers take the difference of two running sizes as their own size.
  box->setNewPosition(currentPos_);
  box->setNewSize(newSize);
  currentPos_ += newSize;
  currentSize_ += newSize;
}

// Lays out a box with children. headerLength covers the box header and the fixed fields before the
// first child, for example 16 for an 8-byte header, version and flags, and an entry count. The
// size is known only after the children: a header of 8 with children of 92 and 32 bytes gives 132.
template <class C>
void PrepareWrite::container(C* box, uint64_t headerLength) {
  const uint64_t start = currentSize_;
  box->setNewPosition(currentPos_);
  currentPos_ += headerLength;
  currentSize_ += headerLength;
  push(&box->children);
  for (IBox* child : box->children) child->accept(*this);
  pop();
  box->setNewSize(currentSize_ - start);
  if (box->newSize() > kMax32) refuse("a container grew beyond 4 GiB");
}

// A box whose payload stays in the source: same payload, header as its new size needs.
template <class B>
void PrepareWrite::copied(B* box) {
  // The minimum keeps the subtraction from wrapping when the recorded size is smaller than the
  // header; the payload then counts as empty.
  const uint64_t payload = box->size() - std::min<uint64_t>(box->size(), box->headerSize());
  // The header length may differ from the source. A payload of 1000 bytes behind a 16-byte header
  // is written as 1008 bytes with an 8-byte one. The long form starts at a payload of 0xFFFFFFF8
  // bytes, where payload plus 8 passes the 32-bit limit.
  const uint64_t newSize = payload + HeaderFor(payload + 8);
  box->setNewPosition(currentPos_);
  box->setNewSize(newSize);
  currentPos_ += newSize;
  currentSize_ += newSize;
  const uint64_t from = box->position() + box->headerSize();
  // Compares payload starts, not box starts, so a changed header length counts as well. A box at
  // 100 with an 8-byte header that goes to 140 with the same header has its payload move from 108
  // to 148, a delta of 40.
  const int64_t delta = int64_t(box->newPosition() + HeaderFor(newSize)) - int64_t(from);
  if (delta != 0) mustCopy_ = true;
  relocations_.push_back({from, from + payload, delta});
}

// Finds the free box directly in front of the media data in the same list. Searching freeBoxes_ by
// address tells whether the neighbour is a free box and ensures that it was already laid out in
// this round.
FreeBox* PrepareWrite::getPrevFreeBox(MediaDataBox* box) {
  Boxes* list = back();
  if (!list) return nullptr;
  auto it = std::find(list->begin(), list->end(), static_cast<IBox*>(box));
  if (it == list->end() || it == list->begin()) return nullptr;
  IBox* previous = *std::prev(it);
  for (FreeBox* free : freeBoxes_)
    if (static_cast<IBox*>(free) == previous) return free;
  return nullptr;
}

// Resizes the free box so that the media data's payload keeps its offset; false when the free box
// would fall below 8 bytes.
bool PrepareWrite::updateFreeSize(FreeBox* free, const MediaDataBox* box) {
  const uint64_t payload = box->size() - std::min<uint64_t>(box->size(), box->headerSize());
  // Where the media data box has to start for its payload to stay put, allowing for the header
  // length it will be written with.
  const uint64_t target = box->position() + box->headerSize() - HeaderFor(payload + 8);
  const uint64_t f = free->newPosition();
  // The gap must hold at least the free box's own 8-byte header and fit a 32-bit size. With a
  // target of 1000, a free box starting at 700 becomes 300 bytes long, but one starting at 995
  // cannot be fitted and the media data has to move.
  if (f + 8 > target || target - f > kMax32) return false;
  const uint64_t grown = target - f;
  // The free box was already counted, so its old size is taken out before the new one goes in. In
  // the example, a position of 750 after a 50-byte free box becomes 750 - 50 + 300 = 1000, the
  // target.
  currentPos_ = currentPos_ - free->newSize() + grown;
  currentSize_ = currentSize_ - free->newSize() + grown;
  free->setNewSize(grown);
  return currentPos_ == target;
}

void PrepareWrite::visit(MediaDataBox* box) {
  mediaData_ = box;
  // A box already marked as relocated, by the caller or in an earlier round, does not try to use
  // the free box again. Otherwise it moves when there is no free box in front or the free box
  // cannot be fitted.
  bool move = box->relocated;
  if (!move) {
    FreeBox* free = getPrevFreeBox(box);
    move = !free || !updateFreeSize(free, box);
  }
  if (!box->relocated) box->relocated = move;
  mustCopy_ = mustCopy_ || move;
  // Must follow the resizing of the free box, since it places the box at the current position. It
  // also appends the relocation that the next line reads.
  copied(box);
  mediaDataOffset_ = relocations_.back().delta;
}

// A movie fragment's track fragments and the fragment index name places by their offset from the
// start of the file; those bytes are copied as they are, so the fragments must not move.
void PrepareWrite::visit(UnknownBox* box) {
  copied(box);
  const FourCC type = box->type();
  if ((type == FourCC("moof"_fcc) || type == FourCC("mfra"_fcc)) && relocations_.back().delta != 0)
    refuse("movie fragments that would move");
}
void PrepareWrite::visit(UnknownGuidBox* box) { copied(box); }
void PrepareWrite::visit(MetaDataSampleData* box) { copied(box); }

void PrepareWrite::visit(FreeBox* box) {
  // A free box starts from its source size in each round, raised to the 8 bytes a header takes. A
  // media data box right behind it may resize it afterwards.
  leaf(box, std::max<uint64_t>(box->size(), 8));
  freeBoxes_.push_back(box);
}

// Memory-card boxes parsed by readFile have no written form.
void PrepareWrite::visit(PNGSampleEntryBox*) { refuse("a memory-card box"); }
void PrepareWrite::visit(MetaDataSampleTableBox*) { refuse("a memory-card box"); }
void PrepareWrite::visit(MetaDataSampleManagerHeaderBox*) { refuse("a memory-card box"); }
void PrepareWrite::visit(MetaDataBox*) { refuse("a memory-card box"); }
void PrepareWrite::visit(MetaTypeDefinitionBox*) { refuse("a memory-card box"); }
void PrepareWrite::visit(ContainerBox<"MTSM"_fcc>*) { refuse("a memory-card box"); }

// The fixed 30 bytes are the 8-byte header, a 16-byte GUID and 6 bytes for frameId and frameFlags.
void PrepareWrite::visit(ID3v23MetaDataBox* box) { leaf(box, 30 + box->frameData.size()); }
void PrepareWrite::visit(MetaDataContainerBox* box) { container(box, 24); }
void PrepareWrite::visit(UserSpecificMetaData* box) { container(box, 24); }
void PrepareWrite::visit(TagBox<"name"_fcc>* box) { leaf(box, 12 + box->payload.size()); }
void PrepareWrite::visit(TagBox<"mean"_fcc>* box) { leaf(box, 12 + box->payload.size()); }
void PrepareWrite::visit(UrlBox* box) { leaf(box, 12 + box->payload.size()); }
void PrepareWrite::visit(DataReferenceBox* box) { container(box, 16); }
void PrepareWrite::visit(SoundMediaInfoHeaderBox* box) { leaf(box, 16); }
void PrepareWrite::visit(MediaHeaderBox* box) { leaf(box, 32); }
// 92 is the header of 8, version and flags of 4, seven 32-bit fields, four 16-bit fields, a matrix
// of 36 bytes, and width and height of 4 each.
void PrepareWrite::visit(TrackHeaderBox* box) { leaf(box, 92); }
void PrepareWrite::visit(MovieHeaderBox* box) { leaf(box, 108); }

void PrepareWrite::visit(ID3v2MetaBox* box) {
  // Raw tag bytes take precedence over a parsed tag, and the writer has to choose in the same
  // order or the written length would not match. The 14 fixed bytes are header, version and flags,
  // and language.
  if (!box->tagBytes.empty()) return leaf(box, 14 + uint64_t(box->tagBytes.size()));
  if (box->tag) LayoutId3v2Tag(box->tag, uint32_t(currentPos_));
  leaf(box, 14 + (box->tag ? uint64_t(Id3v2TagTotalSize(box->tag)) : 0));
}

void PrepareWrite::visit(RecordingYearBox* box) { leaf(box, 12 + box->payload.size()); }
void PrepareWrite::visit(FileTypeBox* box) { leaf(box, 16 + 4 * uint64_t(box->compatibleBrands.size())); }

#define QK_LAYOUT_LEAF(T, fixed, bytes) \
  void PrepareWrite::visit(T* box) { leaf(box, fixed + box->bytes.size()); }
// The fixed part is 14 for asset boxes (header, version and flags, language), 16 for data boxes
// (header, type code, locale) and 32 for the handler box, whose fields before the name take 24
// bytes.
QK_LAYOUT_LEAF(ThreeGPPAssetMetaBox<"albm"_fcc>, 14, payload)
QK_LAYOUT_LEAF(ThreeGPPAssetMetaBox<"gnre"_fcc>, 14, payload)
QK_LAYOUT_LEAF(ThreeGPPAssetMetaBox<"perf"_fcc>, 14, payload)
QK_LAYOUT_LEAF(ThreeGPPAssetMetaBox<"cprt"_fcc>, 14, payload)
QK_LAYOUT_LEAF(ThreeGPPAssetMetaBox<"dscp"_fcc>, 14, payload)
QK_LAYOUT_LEAF(ThreeGPPAssetMetaBox<"titl"_fcc>, 14, payload)
QK_LAYOUT_LEAF(DataBox<27>, 16, payload)
QK_LAYOUT_LEAF(DataBox<24>, 16, payload)
QK_LAYOUT_LEAF(DataBox<23>, 16, payload)
QK_LAYOUT_LEAF(DataBox<22>, 16, payload)
QK_LAYOUT_LEAF(DataBox<21>, 16, payload)
QK_LAYOUT_LEAF(DataBox<14>, 16, payload)
QK_LAYOUT_LEAF(DataBox<13>, 16, payload)
QK_LAYOUT_LEAF(DataBox<3>, 16, payload)
QK_LAYOUT_LEAF(DataBox<2>, 16, payload)
QK_LAYOUT_LEAF(DataBox<1>, 16, payload)
QK_LAYOUT_LEAF(DataBox<0>, 16, payload)
QK_LAYOUT_LEAF(UnknownDataBox, 16, payload)
QK_LAYOUT_LEAF(MediaHandlerReferenceBox, 32, name)
#undef QK_LAYOUT_LEAF

#define QK_LAYOUT_CONTAINER(T) \
  void PrepareWrite::visit(T* box) { container(box, 8); }
QK_LAYOUT_CONTAINER(ContainerBox<"----"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"dinf"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"trkn"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"keyw"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"\xA9" "des"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"\xA9" "cpy"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"gnre"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"\xA9" "gen"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"\xA9" "too"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"\xA9" "alb"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"\xA9" "nam"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"\xA9" "day"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"\xA9" "cmt"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"\xA9" "wrt"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"aART"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"\xA9" "ART"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"covr"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"ilst"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"stbl"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"minf"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"mdia"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"trak"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"moov"_fcc>)
QK_LAYOUT_CONTAINER(ContainerBox<"udta"_fcc>)
#undef QK_LAYOUT_CONTAINER

void PrepareWrite::visit(Mpeg4AudioSampleEntry* box) {
  // The top 16 bits of this field hold the version of a QuickTime sound description. Versions 1
  // and 2 carry extra fields that the fixed 36 bytes have no room for.
  if ((box->reserved2 >> 48) != 0) refuse("a QuickTime sound description of version 1 or 2");
  container(box, 36);
}

void PrepareWrite::visit(MetaBox* box) {
  // The 12 bytes laid out and the writer both include version and flags, so a nonzero value here
  // is refused.
  if (box->versionAndFlags != 0) refuse("a 'meta' box without version and flags");
  container(box, 12);
}

void PrepareWrite::visit(SampleDescriptionBox* box) { container(box, 16); }

namespace {

// Measures a descriptor tree with a sizing visitor. A missing or incomplete descriptor gives 0 and
// clears ok, and one that is too large clears it as well; the callers turn that into a refusal.
template <class D>
uint64_t DescriptorSize(D* descriptor, bool incomplete, bool& ok) {
  if (!descriptor || incomplete) {
    ok = false;
    return 0;
  }
  esds::DescriptorPrepareWrite sizes;
  descriptor->accept(&sizes);
  ok = !sizes.tooLarge();
  return sizes.total();
}

}  // namespace

void PrepareWrite::visit(InitialObjectDescriptorBox* box) {
  bool ok = true;
  const uint64_t size = DescriptorSize(box->descriptor, box->descriptorIncomplete, ok);
  if (!ok) refuse("an 'iods' box without a whole descriptor");
  leaf(box, 12 + size);
}

void PrepareWrite::visit(ElementaryStreamDescriptorBox* box) {
  bool ok = true;
  const uint64_t size = DescriptorSize(box->descriptor, box->descriptorIncomplete, ok);
  if (!ok) refuse("an 'esds' box without a whole descriptor");
  leaf(box, 12 + size);
}

void PrepareWrite::visit(SampleToChunkBox* box) { leaf(box, 16 + 12 * uint64_t(box->entries.size())); }
void PrepareWrite::visit(SampleSizeBox* box) { leaf(box, 20 + 4 * uint64_t(box->entries.size())); }
void PrepareWrite::visit(TimeToSampleBox* box) { leaf(box, 16 + 8 * uint64_t(box->entries.size())); }

void PrepareWrite::visit(ChunkLargeOffsetBox* box) {
  // The length comes from the entries held in memory while the writer puts out the stored count,
  // so the two must agree.
  if (box->entries.size() != box->entryCount) refuse("a 'co64' box whose body did not match its entry count");
  leaf(box, 16 + 8 * uint64_t(box->entries.size()));
}

void PrepareWrite::visit(ChunkOffsetBox* box) {
  if (box->entries.size() != box->entryCount) refuse("an 'stco' box whose body did not match its entry count");
  leaf(box, 16 + 4 * uint64_t(box->entries.size()));
  // Remembers the table with its owning list, so that widenChunkOffsets can check it after the
  // walk and replace it in place.
  if (Boxes* list = back()) offsetTables_.emplace_back(box, list);
}

// ---- writer -------------------------------------------------------------------------------------

BoxWriter::BoxWriter(std::ostream& out, Boxes* boxes, int64_t displacement)
    : out_(&out), boxes_(boxes), displacement_(displacement) {}
BoxWriter::~BoxWriter() = default;

uint64_t BoxWriter::doIt() { return boxes_ ? writeBoxes(boxes_) : 0; }

// Picks the header form by the same limit as HeaderFor, on which the layout relies. Above 4 GiB
// the 32-bit size is 1 and the real size follows the type as 64 bits. Returns the number of header
// bytes written.
uint64_t BoxWriter::WriteHeader(std::ostream& out, uint64_t size, FourCC type) {
  // A FourCC keeps its first character in the lowest byte, so the bytes go out from low to high,
  // unlike the numbers around them.
  const uint32_t code = type;
  const char t[4] = {char(code), char(code >> 8), char(code >> 16), char(code >> 24)};
  if (size <= kMax32) {
    WriteBigEndian(out, uint32_t(size));
    out.write(t, 4);
    return 8;
  }
  WriteBigEndian(out, uint32_t(1));
  out.write(t, 4);
  WriteBigEndian(out, uint64_t(size));
  return 16;
}

uint64_t BoxWriter::writeHeader(uint64_t size, FourCC type) { return WriteHeader(*out_, size, type); }
uint64_t BoxWriter::writeBox(IBox* box) { return writeHeader(box->newSize(), box->type()); }

uint64_t BoxWriter::writeBoxes(Boxes* boxes) {
  uint64_t total = 0;
  for (IBox* box : *boxes) {
    // Each box has its own counter, which starts with its header bytes and grows as its visit
    // reports what it wrote. A container's children push and pop theirs in a nested call whose
    // total the container then adds: a header of 8 and children of 92 and 32 bytes end at 132.
    counters_.push_back(writeBox(box));
    box->accept(*this);
    total += counters_.back();
    counters_.pop_back();
  }
  return total;
}

// The payload length in the new file, found by taking off the header the new size calls for, not
// the header the box had in the source.
uint64_t BoxWriter::payloadLength(IBox* box) const {
  const uint64_t h = HeaderFor(box->newSize());
  return box->newSize() > h ? box->newSize() - h : 0;
}

// Without a source the payload's room is passed over.
void BoxWriter::payload(IBox* box, uint32_t) {
  const uint64_t length = payloadLength(box);
  // Whatever the output already holds in that range stays as it is, which suits a file whose
  // payload has not moved. The skipped bytes still count towards the box.
  out_->seekp(std::streamoff(length), std::ios_base::cur);
  addBytesWritten(length);
}

int64_t BoxWriter::displacementAt(uint64_t offset) const {
  return DisplacementAt(relocations_, displacement_, offset);
}

namespace {

template <class Box>
uint32_t WriteVf(std::ostream& out, Box* box) {
  return WriteBigEndian(out, box->versionAndFlags);
}

// Returns the number of bytes handed over, whether or not the stream took them; a failure shows
// only in the stream's state.
uint64_t WriteBytes(std::ostream& out, const std::vector<char>& bytes) {
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bytes.size();
}

template <size_t N>
uint64_t WriteReversed(std::ostream& out, const std::array<uint8_t, N>& block) {
  for (size_t i = N; i-- > 0;) out.put(char(block[i]));
  return N;
}

}  // namespace

// The header size passed is the one from the source, which BoxCopy needs to find where the payload
// starts there. The length is worked out from the new size instead.
void BoxWriter::visit(MediaDataBox* box) { payload(box, box->headerSize()); }
void BoxWriter::visit(UnknownBox* box) { payload(box, box->headerSize()); }
void BoxWriter::visit(UnknownGuidBox* box) { payload(box, box->headerSize()); }
void BoxWriter::visit(MetaDataSampleData* box) { payload(box, box->headerSize()); }

// Memory-card boxes have no written form (the layout pass refuses trees that hold them).
void BoxWriter::visit(PNGSampleEntryBox*) {}
void BoxWriter::visit(MetaDataSampleTableBox*) {}
void BoxWriter::visit(MetaDataSampleManagerHeaderBox*) {}
void BoxWriter::visit(MetaDataBox*) {}
void BoxWriter::visit(MetaTypeDefinitionBox*) {}
void BoxWriter::visit(ContainerBox<"MTSM"_fcc>*) {}

void BoxWriter::visit(ID3v23MetaDataBox* box) {
  uint64_t n = WriteGuidBigEndian(*out_, kID3v23MetaDataGuid);
  n += WriteBigEndian(*out_, box->frameId);
  n += WriteBigEndian(*out_, box->frameFlags);
  n += WriteBytes(*out_, box->frameData);
  addBytesWritten(n);
}

void BoxWriter::visit(MetaDataContainerBox* box) {
  addBytesWritten(WriteGuidBigEndian(*out_, kMetaDataContainerGuid));
  addBytesWritten(writeBoxes(&box->children));
}

void BoxWriter::visit(UserSpecificMetaData* box) {
  addBytesWritten(WriteGuidBigEndian(*out_, kUserSpecificMetaDataGuid));
  addBytesWritten(writeBoxes(&box->children));
}

void BoxWriter::visit(TagBox<"name"_fcc>* box) { addBytesWritten(WriteVf(*out_, box) + WriteBytes(*out_, box->payload)); }
void BoxWriter::visit(TagBox<"mean"_fcc>* box) { addBytesWritten(WriteVf(*out_, box) + WriteBytes(*out_, box->payload)); }
void BoxWriter::visit(UrlBox* box) { addBytesWritten(WriteVf(*out_, box) + WriteBytes(*out_, box->payload)); }

void BoxWriter::visit(DataReferenceBox* box) {
  // The count is refreshed from the children, so adding or removing one needs no separate update.
  box->entryCount = uint32_t(box->children.size());
  addBytesWritten(WriteVf(*out_, box) + WriteBigEndian(*out_, box->entryCount));
  addBytesWritten(writeBoxes(&box->children));
}

void BoxWriter::visit(SoundMediaInfoHeaderBox* box) {
  addBytesWritten(WriteVf(*out_, box) + WriteBigEndian(*out_, uint16_t(box->balance)) +
                  WriteBigEndian(*out_, box->reserved));
}

void BoxWriter::visit(MediaHeaderBox* box) {
  uint64_t n = WriteVf(*out_, box);
  // The type of the loop variable sets the width written, here four bytes for each field. The
  // total must stay at the 32 bytes reserved by the layout, header included.
  for (uint32_t v : {box->creationTime, box->modificationTime, box->timeScale, box->duration})
    n += WriteBigEndian(*out_, v);
  n += WriteBigEndian(*out_, box->language);
  n += WriteBigEndian(*out_, box->preDefined);
  addBytesWritten(n);
}

void BoxWriter::visit(TrackHeaderBox* box) {
  uint64_t n = WriteVf(*out_, box);
  for (uint32_t v : {box->creationTime, box->modificationTime, box->trackId, box->reserved, box->duration,
                     box->reserved2[0], box->reserved2[1]})
    n += WriteBigEndian(*out_, v);
  for (uint16_t v : {box->layer, box->alternateGroup, box->volume, box->reserved3}) n += WriteBigEndian(*out_, v);
  for (uint32_t v : box->matrix) n += WriteBigEndian(*out_, v);
  n += WriteBigEndian(*out_, box->width);
  n += WriteBigEndian(*out_, box->height);
  addBytesWritten(n);
}

void BoxWriter::visit(MovieHeaderBox* box) {
  uint64_t n = WriteVf(*out_, box);
  for (uint32_t v : {box->creationTime, box->modificationTime, box->timeScale, box->duration, box->rate})
    n += WriteBigEndian(*out_, v);
  n += WriteBigEndian(*out_, box->volume);
  n += WriteBigEndian(*out_, box->reserved);
  for (uint32_t v : box->reserved2) n += WriteBigEndian(*out_, v);
  for (uint32_t v : box->matrix) n += WriteBigEndian(*out_, v);
  for (uint32_t v : box->preDefined) n += WriteBigEndian(*out_, v);
  n += WriteBigEndian(*out_, box->nextTrackId);
  addBytesWritten(n);
}

void BoxWriter::visit(FreeBox* box) {
  static const char zeros[4096] = {};
  uint64_t length = box->newSize() > 8 ? box->newSize() - 8 : 0;
  // Counted before the loop, which uses length up. A fill of 10000 bytes goes out as blocks of
  // 4096, 4096 and 1808.
  addBytesWritten(length);
  while (length) {
    const uint64_t step = std::min<uint64_t>(length, sizeof zeros);
    out_->write(zeros, std::streamsize(step));
    length -= step;
  }
}

void BoxWriter::visit(ID3v2MetaBox* box) {
  uint64_t n = WriteVf(*out_, box) + WriteBigEndian(*out_, box->language);
  // The same order of choice as in the layout: raw bytes first, then the parsed tag. With neither,
  // the box ends after the language.
  if (!box->tagBytes.empty()) n += WriteBytes(*out_, box->tagBytes);
  else if (box->tag) n += WriteId3v2Tag(box->tag, *out_);
  addBytesWritten(n);
}

void BoxWriter::visit(RecordingYearBox* box) { addBytesWritten(WriteVf(*out_, box) + WriteBytes(*out_, box->payload)); }

#define QK_WRITE_ASSET(F)                                                                                  \
  void BoxWriter::visit(ThreeGPPAssetMetaBox<F>* box) {                                                    \
    addBytesWritten(WriteVf(*out_, box) + WriteBigEndian(*out_, box->language) + WriteBytes(*out_, box->payload)); \
  }
QK_WRITE_ASSET("albm"_fcc)
QK_WRITE_ASSET("gnre"_fcc)
QK_WRITE_ASSET("perf"_fcc)
QK_WRITE_ASSET("cprt"_fcc)
QK_WRITE_ASSET("dscp"_fcc)
QK_WRITE_ASSET("titl"_fcc)
#undef QK_WRITE_ASSET

// 'data': the type code, a locale of 0, the value.
#define QK_WRITE_DATA(T)                                                                             \
  void BoxWriter::visit(T* box) {                                                                    \
    addBytesWritten(WriteBigEndian(*out_, box->dataType()) + WriteBigEndian(*out_, uint32_t(0)) +    \
                    WriteBytes(*out_, box->payload));                                                \
  }
QK_WRITE_DATA(DataBox<27>)
QK_WRITE_DATA(DataBox<24>)
QK_WRITE_DATA(DataBox<23>)
QK_WRITE_DATA(DataBox<22>)
QK_WRITE_DATA(DataBox<21>)
QK_WRITE_DATA(DataBox<14>)
QK_WRITE_DATA(DataBox<13>)
QK_WRITE_DATA(DataBox<3>)
QK_WRITE_DATA(DataBox<2>)
QK_WRITE_DATA(DataBox<1>)
QK_WRITE_DATA(DataBox<0>)
QK_WRITE_DATA(UnknownDataBox)
#undef QK_WRITE_DATA

#define QK_WRITE_CHILDREN(T) \
  void BoxWriter::visit(T* box) { addBytesWritten(writeBoxes(&box->children)); }
QK_WRITE_CHILDREN(ContainerBox<"----"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"dinf"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"trkn"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"keyw"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"\xA9" "des"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"\xA9" "cpy"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"gnre"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"\xA9" "gen"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"\xA9" "too"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"\xA9" "alb"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"\xA9" "nam"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"\xA9" "day"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"\xA9" "cmt"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"\xA9" "wrt"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"aART"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"\xA9" "ART"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"covr"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"ilst"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"stbl"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"minf"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"mdia"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"trak"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"moov"_fcc>)
QK_WRITE_CHILDREN(ContainerBox<"udta"_fcc>)
#undef QK_WRITE_CHILDREN

void BoxWriter::visit(Mpeg4AudioSampleEntry* box) {
  uint64_t n = WriteBigEndian48(*out_, box->reserved) + WriteBigEndian(*out_, box->dataReferenceIndex) +
               WriteBigEndian(*out_, box->reserved2);
  for (uint16_t v : {box->channelCount, box->sampleSize, box->preDefined, box->reserved3})
    n += WriteBigEndian(*out_, v);
  n += WriteBigEndian(*out_, box->sampleRate);
  addBytesWritten(n);
  addBytesWritten(writeBoxes(&box->children));
}

void BoxWriter::visit(InitialObjectDescriptorBox* box) {
  addBytesWritten(WriteVf(*out_, box));
  // Without a descriptor the box ends after version and flags; the layout has refused such a tree.
  if (!box->descriptor) return;
  esds::DescriptorWriter writer(*out_);
  box->descriptor->accept(&writer);
  addBytesWritten(writer.bytesWritten());
}

void BoxWriter::visit(ElementaryStreamDescriptorBox* box) {
  addBytesWritten(WriteVf(*out_, box));
  if (!box->descriptor) return;
  esds::DescriptorWriter writer(*out_);
  box->descriptor->accept(&writer);
  addBytesWritten(writer.bytesWritten());
}

void BoxWriter::visit(SampleDescriptionBox* box) {
  // As with the data references, the count follows the children actually held.
  box->entryCount = uint32_t(box->children.size());
  addBytesWritten(WriteVf(*out_, box) + WriteBigEndian(*out_, box->entryCount));
  addBytesWritten(writeBoxes(&box->children));
}

void BoxWriter::visit(SampleToChunkBox* box) {
  uint64_t n = WriteVf(*out_, box) + WriteBigEndian(*out_, box->entryCount);
  for (const auto& e : box->entries)
    n += WriteBigEndian(*out_, e.firstChunk) + WriteBigEndian(*out_, e.samplesPerChunk) +
         WriteBigEndian(*out_, e.sampleDescriptionIndex);
  addBytesWritten(n);
}

void BoxWriter::visit(SampleSizeBox* box) {
  uint64_t n = WriteVf(*out_, box) + WriteBigEndian(*out_, box->sampleSize) + WriteBigEndian(*out_, box->sampleCount);
  n += WriteBigEndian(*out_, box->entries);
  addBytesWritten(n);
}

void BoxWriter::visit(TimeToSampleBox* box) {
  uint64_t n = WriteVf(*out_, box) + WriteBigEndian(*out_, box->entryCount);
  for (const auto& e : box->entries) n += WriteBigEndian(*out_, e.sampleCount) + WriteBigEndian(*out_, e.sampleDelta);
  addBytesWritten(n);
}

// Each offset moves with the payload it points into; one that would leave its width fails the
// write (the layout pass widens a table whose offsets would pass 4 GiB to 'co64').
void BoxWriter::visit(ChunkLargeOffsetBox* box) {
  // A negative move works through unsigned wraparound: 1000 plus a delta of -100 gives 900. The
  // entries are changed in memory, so the tree then holds the new file's offsets, and writing it a
  // second time would shift them again.
  for (uint64_t& e : box->entries) e += uint64_t(displacementAt(e));
  addBytesWritten(WriteVf(*out_, box) + WriteBigEndian(*out_, box->entryCount) + WriteBigEndian(*out_, box->entries));
}

void BoxWriter::visit(ChunkOffsetBox* box) {
  for (uint32_t& e : box->entries) {
    const int64_t moved = int64_t(e) + displacementAt(e);
    // A failed offset is still cut to 32 bits and written, which keeps the table at its laid-out
    // length; the failure is reported through fail().
    if (moved < 0 || moved > int64_t(kMax32)) fail();
    e = uint32_t(moved);
  }
  addBytesWritten(WriteVf(*out_, box) + WriteBigEndian(*out_, box->entryCount) + WriteBigEndian(*out_, box->entries));
}

void BoxWriter::visit(MediaHandlerReferenceBox* box) {
  uint64_t n = WriteVf(*out_, box) + WriteBigEndian(*out_, box->preDefined);
  const uint32_t code = box->handlerType;
  const char t[4] = {char(code), char(code >> 8), char(code >> 16), char(code >> 24)};
  out_->write(t, 4);
  n += 4;
  for (uint32_t r : box->reserved) n += WriteBigEndian(*out_, r);
  n += WriteBytes(*out_, box->name);
  addBytesWritten(n);
}

void BoxWriter::visit(MetaBox* box) {
  addBytesWritten(WriteVf(*out_, box));
  addBytesWritten(writeBoxes(&box->children));
}

void BoxWriter::visit(FileTypeBox* box) {
  uint64_t n = 0;
  auto brand = [&](FourCC b) {
    const uint32_t code = b;
    const char t[4] = {char(code), char(code >> 8), char(code >> 16), char(code >> 24)};
    out_->write(t, 4);
    n += 4;
  };
  brand(box->majorBrand);
  // These four bytes go out in the order they have in memory, without the big-endian conversion
  // the other numbers get.
  out_->write(reinterpret_cast<const char*>(&box->minorVersion), 4);
  n += 4;
  for (FourCC b : box->compatibleBrands) brand(b);
  addBytesWritten(n);
}

// ---- copying writer -------------------------------------------------------------------------------

namespace {

// Between two file streams of ours: writes out the pending output, moves the source `skip` bytes
// on and copies `length` bytes from file to file inside the system, so that they never pass
// through this process. False (nothing done) when the streams are not both open file streams;
// otherwise *copied is what arrived and a failing stream is left in its failed state.
bool CopyFileToFile(std::istream& in, std::ostream& out, uint64_t skip, uint64_t length, uint64_t* copied) {
  // Both buffers must be the project's own file type, because the copy works on their system
  // handles. Until the first change to a stream the answer is false, and the caller can still fall
  // back to reading and writing.
  auto* source = dynamic_cast<StreamBuffer*>(in.rdbuf());
  auto* target = dynamic_cast<StreamBuffer*>(out.rdbuf());
  if (!source || !target || source == target || !source->is_open() || !target->is_open() || !in || !out)
    return false;
  const std::streampos at = source->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (at == std::streampos(std::streamoff(-1))) return false;
  *copied = 0;
  // Buffered output has to reach the file first, since the copy below bypasses the buffer and
  // works on the handle directly.
  if (target->pubsync() != 0) {
    out.setstate(std::ios_base::badbit);
    // From here on the answer is true even on failure: the streams may have changed, so the caller
    // must not start a second copy and instead sees that too little arrived.
    return true;
  }
  // Moves the source to an absolute place worked out from the position asked for above, so a skip
  // of 0 still sets it.
  if (source->pubseekpos(at + std::streamoff(skip), std::ios_base::in) == std::streampos(std::streamoff(-1))) {
    in.setstate(std::ios_base::failbit);
    return true;
  }
  ULONGLONG done = 0;
  if (!QkPlat_CopyFileRange(source->handle(), target->handle(), length, &done)) out.setstate(std::ios_base::badbit);
  *copied = done;
  return true;
}

}  // namespace

// The source stream is kept by address, so it must outlive this writer.
BoxCopy::BoxCopy(std::ostream& out, std::istream& in, Boxes* boxes, int64_t displacement)
    : BoxWriter(out, boxes, displacement), in_(&in) {}
BoxCopy::~BoxCopy() = default;
std::istream& BoxCopy::in() { return *in_; }

// Moves the source forward to the payload (as read, after its own header) and copies it whole;
// a source that is behind, ends early or fails fails the write.
void BoxCopy::payload(IBox* box, uint32_t headerSize) {
  const uint64_t length = payloadLength(box);
  const uint64_t from = box->position() + headerSize;
  // The source is only read forward, so payloads must come up in the order they have there. One
  // that starts before the point already reached fails the write without any bytes being copied.
  if (from < sourcePosition_) {
    fail();
    return;
  }
  uint64_t skip = from - sourcePosition_;
  uint64_t copied = 0;
  if (CopyFileToFile(*in_, out(), skip, length, &copied)) {
    if (copied != length) fail();
    // Records the point really reached, which on a short copy lies before the payload's end. The
    // full length is counted all the same; a shortfall is reported by fail(), not by the count.
    sourcePosition_ = from + copied;
    addBytesWritten(length);
    return;
  }
  // The seek is relative to the current place, which is what sourcePosition_ keeps track of.
  if (skip && !in_->seekg(std::streamoff(skip), std::ios_base::cur)) {
    in_->clear();  // a stream that cannot seek is read over
    while (skip && *in_) {
      // Steps of at most 1 GiB; a step that yields fewer bytes means the source has ended, and the
      // rest of skip stays above 0.
      const uint64_t step = std::min<uint64_t>(skip, uint64_t(1) << 30);
      in_->ignore(std::streamsize(step));
      skip -= uint64_t(in_->gcount());
      if (uint64_t(in_->gcount()) < step) break;
    }
    if (skip) fail();
  }
  // Blocks of up to 1 MiB.
  if (length) {
    // The buffer is no larger than the payload, so small boxes do not cost a full 1 MiB. A payload
    // of 2.5 MiB is read as 1, 1 and 0.5 MiB.
    std::vector<char> block(size_t(std::min<uint64_t>(length, 1 << 20)));
    while (copied < length) {
      const std::streamsize want = std::streamsize(std::min<uint64_t>(length - copied, block.size()));
      in_->read(block.data(), want);
      const std::streamsize got = in_->gcount();
      // Bytes from a short read are still written before the loop ends, so copied tells how much
      // was taken from the source.
      if (got > 0) out().write(block.data(), got);
      copied += uint64_t(got);
      if (got < want || !out()) break;
    }
  }
  // Covers a source that ended early and an output that failed before the last block; the new
  // position below again follows what was read.
  if (copied != length) fail();
  sourcePosition_ = from + copied;
  addBytesWritten(length);
}

}  // namespace fileutil

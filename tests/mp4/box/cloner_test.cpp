// The box tree cloner: copies of every kind of box hold the source's state and nothing of its
// storage, the header boxes are built afresh, owned descriptors and tags are not shared, and a
// copy that runs out of memory part-way leaves a consistent tree and nothing behind.
#include <functional>
#include <string>
#include <typeinfo>

#include "mp4/box/boxclasses.h"
#include "mp4/box/boxcloner.h"
#include "mp4/box/mp4common.h"
#include "mp4box_fixture.h"

using namespace fileutil;

namespace {

// Sets every field of the box state to a distinct value.
template <class T>
T* WithState(T* box, uint64_t base = 100) {
  // The header size is fixed at 16, while the other five fields run from base + 1 to base + 5, so
  // a copy that mixes up two of them does not pass SameState.
  box->setHeaderSize(16);
  box->setSize(base + 1);
  box->setPosition(base + 2);
  box->setNewSize(base + 3);
  box->setNewPosition(base + 4);
  box->bytesRead() = base + 5;
  return box;
}

// Compares the six fields common to the boxes, not what a class adds. The dynamic_cast makes a
// null copy or one of another class answer false instead of being read through the wrong type.
template <class T>
bool SameState(T* a, IBox* copy) {
  auto* b = dynamic_cast<T*>(copy);
  return b && a->headerSize() == b->headerSize() && a->size() == b->size() && a->position() == b->position() &&
         a->newSize() == b->newSize() && a->newPosition() == b->newPosition() && a->bytesRead() == b->bytesRead();
}

// The types of a tree in list order, nested: "moov(trak,udta(meta))".
std::string ClonerShape(IBox* box) {
  // Narrowing to char is enough because the type codes used here are plain ASCII.
  const std::u16string type = FourCCText(box->type());
  std::string text(type.begin(), type.end());
  if (auto* container = dynamic_cast<IContainerBox*>(box)) {
    // A container gets its brackets even when empty, so an empty "trak()" differs from a leaf, and
    // a lost child changes the text.
    text += "(";
    bool first = true;
    for (IBox* child : *container->boxes()) {
      text += (first ? "" : ",") + ClonerShape(child);
      first = false;
    }
    text += ")";
  }
  return text;
}

// Compares the exact dynamic class, not the type code: two UnknownBox objects match whatever codes
// they hold.
bool SameClass(IBox* a, IBox* b) { return typeid(*a) == typeid(*b); }

// True when every container of the copy holds a subsequence, in order, of its source's children,
// each of the same class and (recursively) the same kind of partial copy.
bool PartialCopyOf(IBox* copy, IBox* source) {
  if (typeid(*copy) != typeid(*source)) return false;
  auto* to = dynamic_cast<IContainerBox*>(copy);
  if (!to) return true;
  // Cannot be null: the classes were found equal above, so if the copy is a container its source
  // is one too.
  auto* from = dynamic_cast<IContainerBox*>(source);
  // The iterator only moves forward, which enforces the order. With source children tkhd, mdia and
  // a copy holding just mdia, the loop skips tkhd and matches mdia; a copy holding them the other
  // way round would run off the end and fail.
  auto it = from->boxes()->begin();
  for (IBox* child : *to->boxes()) {
    while (it != from->boxes()->end() && !SameClass(*it, child)) ++it;
    if (it == from->boxes()->end() || !PartialCopyOf(child, *it)) return false;
    // Steps past the match so that two children of the copy cannot both claim the same source
    // child.
    ++it;
  }
  return true;
}

// Hands the children to the container, which deletes them with itself. It only appends to the
// list: counts such as entryCount are left to the caller.
template <class C>
C* Holding(C* container, std::initializer_list<IBox*> children) {
  for (IBox* child : children) container->boxes()->push_back(child);
  return container;
}

// One row of the leaf table. make returns a new box that the test deletes; same gets source and
// copy and uses static_cast, so both lambdas of a row must name the same class.
struct LeafCase {
  const char* name;
  std::function<IBox*()> make;
  std::function<bool(IBox* source, IBox* copy)> same;
};

}  // namespace

TEST(BoxCloner, CopiesHoldTheSourceStateInStorageOfTheirOwn) {
  // Rows that compare data() pointers prove separate storage, which works only if the vector has
  // content: two empty vectors may both return null. Keep at least one element in such rows.
  const LeafCase cases[] = {
      {"ftyp", [] { auto* b = WithState(new FileTypeBox); b->majorBrand = "M4A "_fcc; b->minorVersion = 0x200; b->compatibleBrands = {"isom"_fcc, "mp42"_fcc}; return b; },
       [](IBox* s, IBox* c) { auto *a = static_cast<FileTypeBox*>(s), *b = static_cast<FileTypeBox*>(c);
         return SameState(a, c) && b->majorBrand == a->majorBrand && b->minorVersion == 0x200 && b->compatibleBrands == a->compatibleBrands && b->compatibleBrands.data() != a->compatibleBrands.data(); }},
      {"unknown", [] { return WithState(new UnknownBox("abcd"_fcc)); },
       [](IBox* s, IBox* c) { return SameState(static_cast<UnknownBox*>(s), c) && c->type() == "abcd"_fcc; }},
      {"mdat", [] { auto* b = WithState(new MediaDataBox); b->relocated = true; return b; },
       [](IBox* s, IBox* c) { return SameState(static_cast<MediaDataBox*>(s), c) && static_cast<MediaDataBox*>(c)->relocated; }},
      {"free", [] { return WithState(new FreeBox); }, [](IBox* s, IBox* c) { return SameState(static_cast<FreeBox*>(s), c); }},
      {"hdlr", [] { auto* b = WithState(new MediaHandlerReferenceBox); b->versionAndFlags = 0x01000002; b->preDefined = 9; b->handlerType = "mdir"_fcc; b->reserved = {1, 2, 3}; b->name = {'a', 'p', 'p', 'l', 0}; return b; },
       [](IBox* s, IBox* c) { auto *a = static_cast<MediaHandlerReferenceBox*>(s), *b = static_cast<MediaHandlerReferenceBox*>(c);
         return SameState(a, c) && b->versionAndFlags == a->versionAndFlags && b->preDefined == 9 && b->handlerType == "mdir"_fcc && b->reserved == a->reserved && b->name == a->name && b->name.data() != a->name.data(); }},
      {"stco", [] { auto* b = WithState(new ChunkOffsetBox); b->addOffset(40); b->addOffset(9000); return b; },
       [](IBox* s, IBox* c) { auto *a = static_cast<ChunkOffsetBox*>(s), *b = static_cast<ChunkOffsetBox*>(c);
         // The row never sets entryCount itself, so the 2 also shows that addOffset keeps the
         // count in step with the table.
         return SameState(a, c) && b->entryCount == 2 && b->entries == a->entries && b->entries.data() != a->entries.data(); }},
      {"co64", [] { auto* b = WithState(new ChunkLargeOffsetBox); b->addOffset(0x100000005ull); return b; },
       [](IBox* s, IBox* c) { auto* b = static_cast<ChunkLargeOffsetBox*>(c); return SameState(static_cast<ChunkLargeOffsetBox*>(s), c) && b->offset(0) == 0x100000005ull; }},
      {"stts", [] { auto* b = new TimeToSampleBox; b->entryCount = 1; b->entries = {{3, 1024}}; return b; },
       [](IBox*, IBox* c) { auto* b = static_cast<TimeToSampleBox*>(c); return b->entryCount == 1 && b->entries.size() == 1 && b->entries[0].sampleDelta == 1024; }},
      {"stsc", [] { auto* b = new SampleToChunkBox; b->entryCount = 1; b->entries = {{1, 2, 3}}; return b; },
       [](IBox*, IBox* c) { auto* b = static_cast<SampleToChunkBox*>(c); return b->entries.size() == 1 && b->entries[0].sampleDescriptionIndex == 3; }},
      {"stsz", [] { auto* b = new SampleSizeBox; b->sampleCount = 2; b->entries = {7, 8}; return b; },
       [](IBox*, IBox* c) { auto* b = static_cast<SampleSizeBox*>(c); return b->sampleCount == 2 && b->entries == std::vector<uint32_t>{7, 8}; }},
      {"titl", [] { auto* b = WithState(new ThreeGPPAssetMetaBox<"titl"_fcc>); b->language = 0x15C7; b->payload = {'T', 0}; return b; },
       [](IBox* s, IBox* c) { auto *a = static_cast<ThreeGPPAssetMetaBox<"titl"_fcc>*>(s), *b = static_cast<ThreeGPPAssetMetaBox<"titl"_fcc>*>(c);
         return SameState(a, c) && b->language == 0x15C7 && b->payload == a->payload; }},
      {"yrrc", [] { auto* b = new RecordingYearBox; b->payload = {0x07, char(0xD9)}; return b; },
       [](IBox*, IBox* c) { return static_cast<RecordingYearBox*>(c)->payload == mp4box_test::Hex("07 d9"); }},
      {"name", [] { return new TagBox<"name"_fcc>("gnid"); },
       [](IBox*, IBox* c) { return static_cast<TagBox<"name"_fcc>*>(c)->payload == std::vector<char>{'g', 'n', 'i', 'd'}; }},
      {"data 99", [] { auto* b = new UnknownDataBox(99); b->payload = {1, 2, 3}; return b; },
       [](IBox* s, IBox* c) { auto *a = static_cast<UnknownDataBox*>(s), *b = static_cast<UnknownDataBox*>(c);
         // The data type of this class is a run-time value, unlike DataBox<1>, where it is part of
         // the class, so the cloner has to carry the 99 over.
         return b->dataType() == 99 && b->payload == a->payload && b->payload.data() != a->payload.data(); }},
      {"uuid unknown", [] { return WithState(new UnknownGuidBox(GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}})); },
       [](IBox* s, IBox* c) { return SameState(static_cast<UnknownGuidBox*>(s), c) && static_cast<UnknownGuidBox*>(c)->extendedType.Data4[7] == 11; }},
      {"uuid frame", [] { auto* b = new ID3v23MetaDataBox; b->frameId = 0x41504943; b->frameFlags = 0x40; b->frameData = {1, 2}; return b; },
       [](IBox*, IBox* c) { auto* b = static_cast<ID3v23MetaDataBox*>(c);
         // The row does not set extendedType; the GUID comes from constructing the box.
         return b->extendedType == kID3v23MetaDataGuid && b->frameId == 0x41504943 && b->frameFlags == 0x40 && b->frameData == std::vector<char>{1, 2}; }},
      {"MTDT", [] { auto* b = new MetaDataBox; b->entryCount = 1; b->entries.push_back({12, 1, 0x15C7, 1, {'H', 'i'}}); return b; },
       [](IBox* s, IBox* c) { auto *a = static_cast<MetaDataBox*>(s), *b = static_cast<MetaDataBox*>(c);
         // The entries own vectors themselves, so the check goes one level down: a new outer table
         // whose entries shared their bytes would not do.
         return b->entryCount == 1 && b->entries.size() == 1 && b->entries[0].data == a->entries[0].data && b->entries[0].data.data() != a->entries[0].data.data(); }},
      {"MTHD", [] { auto* b = new MetaDataSampleManagerHeaderBox; b->values = {1, 2, 3, 4, 5}; return b; },
       [](IBox*, IBox* c) { return static_cast<MetaDataSampleManagerHeaderBox*>(c)->values[4] == 5; }},
      {"PNG ", [] { auto* b = new PNGSampleEntryBox; b->width = 160; b->height = 120; b->dataReferenceIndex = 1; return b; },
       [](IBox*, IBox* c) { auto* b = static_cast<PNGSampleEntryBox*>(c); return b->width == 160 && b->height == 120 && b->dataReferenceIndex == 1 && b->depth == 24; }},
  };
  for (const LeafCase& test : cases) {
    IBox* source = test.make();
    IBox* copy = CloneBox(source);
    // Must stop the test here, since typeid(*copy) below dereferences the pointer.
    ASSERT_NE(copy, nullptr) << test.name;
    EXPECT_NE(copy, source) << test.name;
    EXPECT_EQ(typeid(*copy), typeid(*source)) << test.name;
    EXPECT_TRUE(test.same(source, copy)) << test.name;
    // Source first, then copy: storage shared by both would be freed a second time by the next
    // line.
    delete source;  // the copy outlives its source
    delete copy;
  }
}

TEST(BoxCloner, ContainersCopyTheirChildrenInOrderAtEveryDepth) {
  auto* mp4a = WithState(new Mpeg4AudioSampleEntry);
  mp4a->channelCount = 2;
  // The rate is 16.16 fixed point. 44100 * 65536 is above the largest signed 32-bit integer, so
  // the u suffix is needed.
  mp4a->sampleRate = 44100u << 16;
  mp4a->children.push_back(new ElementaryStreamDescriptorBox);
  auto* stsd = Holding(new SampleDescriptionBox, {mp4a});
  // Set by hand, because Holding only fills the list.
  stsd->entryCount = 1;
  // UnknownBox stands in for leaves whose content does not matter here: it reports whatever type
  // code it is given, so the shape text still reads like a real tree.
  auto* meta = Holding(new MetaBox, {new UnknownBox("hdlr"_fcc), Holding(new ContainerBox<"ilst"_fcc>, {
      Holding(new ContainerBox<"----"_fcc>, {new TagBox<"mean"_fcc>("m"), new TagBox<"name"_fcc>("n"), new DataBox<1>})})});
  meta->versionAndFlags = 5;
  auto* user = Holding(new UserSpecificMetaData, {Holding(new ContainerBox<"MTSM"_fcc>, {new MetaDataBox})});
  IBox* moov = Holding(new ContainerBox<"moov"_fcc>, {new UnknownBox("mvex"_fcc), Holding(new ContainerBox<"trak"_fcc>, {Holding(new ContainerBox<"mdia"_fcc>, {
      Holding(new ContainerBox<"minf"_fcc>, {Holding(new ContainerBox<"stbl"_fcc>, {stsd})})})}),
      Holding(new ContainerBox<"udta"_fcc>, {meta, user})});

  IBox* copy = CloneBox(moov);
  ASSERT_NE(copy, nullptr);
  // Equality with the source would also hold if both trees printed wrongly, so the next line pins
  // the text itself.
  EXPECT_EQ(ClonerShape(copy), ClonerShape(moov));
  EXPECT_EQ(ClonerShape(copy), "moov(mvex,trak(mdia(minf(stbl(stsd(mp4a(esds)))))),udta(meta(hdlr,ilst(----(mean,name,data))),uuid(MTSM(MTDT))))");
  EXPECT_TRUE(PartialCopyOf(copy, moov));

  // The extra fields of the containers that have them.
  auto* udta = static_cast<ContainerBox<"udta"_fcc>*>(static_cast<ContainerBox<"moov"_fcc>*>(copy)->children.back());
  auto* metaCopy = static_cast<MetaBox*>(udta->children.front());
  EXPECT_EQ(metaCopy->versionAndFlags, 5u);
  EXPECT_NE(metaCopy, meta);
  EXPECT_EQ(static_cast<UserSpecificMetaData*>(udta->children.back())->extendedType, kUserSpecificMetaDataGuid);
  // stbl points at the copied trak box, the second child of moov after mvex. The next statement
  // goes down from there through mdia, minf and the 'stbl' box to stsd, taking the first child
  // each time.
  auto* stbl = static_cast<ContainerBox<"trak"_fcc>*>(*std::next(static_cast<ContainerBox<"moov"_fcc>*>(copy)->children.begin()));
  auto* stsdCopy = static_cast<SampleDescriptionBox*>(static_cast<ContainerBox<"stbl"_fcc>*>(
      static_cast<ContainerBox<"minf"_fcc>*>(static_cast<ContainerBox<"mdia"_fcc>*>(stbl->children.front())->children.front())->children.front())->children.front());
  EXPECT_EQ(stsdCopy->entryCount, 1u);
  auto* mp4aCopy = static_cast<Mpeg4AudioSampleEntry*>(stsdCopy->children.front());
  // Reads the original mp4a, which the source tree owns, so this has to come before moov is
  // deleted.
  EXPECT_TRUE(SameState(mp4a, mp4aCopy));
  EXPECT_EQ(mp4aCopy->channelCount, 2);
  EXPECT_EQ(mp4aCopy->sampleRate, 44100u << 16);

  // Deleting either leaves the other whole.
  delete moov;
  // The walk visits each node of the copy, so a child still shared with the deleted source would
  // be touched after its release.
  EXPECT_EQ(ClonerShape(copy), "moov(mvex,trak(mdia(minf(stbl(stsd(mp4a(esds)))))),udta(meta(hdlr,ilst(----(mean,name,data))),uuid(MTSM(MTDT))))");
  delete copy;
}

TEST(BoxCloner, HeaderBoxesAreBuiltAfreshAndOwnedObjectsAreNotShared) {
  // The sources get values that differ from those of a new box, so a field carried over by mistake
  // shows up below.
  auto* mvhd = WithState(new MovieHeaderBox);
  mvhd->creationTime = mvhd->modificationTime = 1;
  mvhd->timeScale = 600;
  mvhd->matrix[0] = 7;
  auto* tkhd = WithState(new TrackHeaderBox);
  tkhd->creationTime = 1;
  tkhd->versionAndFlags = 0;
  tkhd->width = 640u << 16;
  auto* mdhd = WithState(new MediaHeaderBox);
  mdhd->creationTime = 1;
  mdhd->language = 0x15C7;
  mdhd->timeScale = 44100;
  auto* smhd = WithState(new SoundMediaInfoHeaderBox);
  smhd->balance = 3;
  auto* dref = WithState(Holding(new DataReferenceBox, {new UrlBox}));
  dref->entryCount = 1;
  auto* url = WithState(new UrlBox);
  url->versionAndFlags = 0;
  url->payload = {'x', 0};

  // The clock is read before and after the cloning, and a fresh creation time must lie between. If
  // the readings were 1000 and 1001, either would pass, while the source's 1 fails. The casts
  // match the 32-bit field.
  const uint64_t before = CurrentMp4Time();
  // The checks below pick the copies by index, so this order must stay in step with them.
  IBox* sources[] = {mvhd, tkhd, mdhd, smhd, dref, url};
  IBox* copies[6];
  for (int i = 0; i < 6; ++i) {
    copies[i] = CloneBox(sources[i]);
    ASSERT_NE(copies[i], nullptr);
    EXPECT_EQ(typeid(*copies[i]), typeid(*sources[i]));
    // WithState gave the sources 101, 102 and 105 in these three fields, so zeros mean that
    // nothing was carried over.
    EXPECT_EQ(copies[i]->size(), 0u);  // no box state taken over
    EXPECT_EQ(copies[i]->position(), 0u);
    EXPECT_EQ(copies[i]->bytesRead(), 0u);
  }
  const uint64_t after = CurrentMp4Time();
  auto* m = static_cast<MovieHeaderBox*>(copies[0]);
  EXPECT_GE(m->creationTime, uint32_t(before));
  EXPECT_LE(m->creationTime, uint32_t(after));
  EXPECT_EQ(m->modificationTime, m->creationTime);
  EXPECT_EQ(m->timeScale, 0u);
  EXPECT_EQ(m->matrix, kUnityMatrix);
  EXPECT_EQ(m->rate, 0x00010000u);
  auto* t = static_cast<TrackHeaderBox*>(copies[1]);
  EXPECT_GE(t->creationTime, uint32_t(before));
  // The source has 0 here. 7 is 1 + 2 + 4: track enabled, used in the movie and used in the
  // preview.
  EXPECT_EQ(t->versionAndFlags, 7u);
  EXPECT_EQ(t->width, 0u);
  auto* d = static_cast<MediaHeaderBox*>(copies[2]);
  EXPECT_GE(d->creationTime, uint32_t(before));
  // The code for "und", undetermined: 21, 14 and 4 packed in five bits each. The source's "eng" is
  // not kept.
  EXPECT_EQ(d->language, 0x55C4);
  EXPECT_EQ(d->timeScale, 0u);
  EXPECT_EQ(static_cast<SoundMediaInfoHeaderBox*>(copies[3])->balance, 0);
  // The source holds one child and a count of 1. Both must start over together, or the count would
  // promise entries that the list lacks.
  EXPECT_TRUE(static_cast<DataReferenceBox*>(copies[4])->children.empty());
  EXPECT_EQ(static_cast<DataReferenceBox*>(copies[4])->entryCount, 0u);
  // Flag 1 says that the media data is in the same file, which fits the empty payload: no location
  // is needed.
  EXPECT_EQ(static_cast<UrlBox*>(copies[5])->versionAndFlags, 1u);
  EXPECT_TRUE(static_cast<UrlBox*>(copies[5])->payload.empty());
  for (int i = 0; i < 6; ++i) {
    delete sources[i];
    delete copies[i];
  }

  // A descriptor or a tag belongs to its box: the copy holds none, and both delete cleanly.
  auto* esds = WithState(new ElementaryStreamDescriptorBox);
  esds->versionAndFlags = 0x01000000;
  // A raw pointer that the box deletes. Copying the pointer would make two boxes delete one
  // object, so the clone gets null, while plain fields such as versionAndFlags do carry over.
  esds->descriptor = new esds::ElementaryStreamDescriptor;
  auto* iods = new InitialObjectDescriptorBox;
  iods->descriptor = new esds::InitialObjectDescriptor;
  auto* id32 = WithState(new ID3v2MetaBox);
  id32->language = 0x15C7;
  id32->versionAndFlags = 2;
  id32->tag = new id3meta::Header;
  auto* esdsCopy = static_cast<ElementaryStreamDescriptorBox*>(CloneBox(esds));
  auto* iodsCopy = static_cast<InitialObjectDescriptorBox*>(CloneBox(iods));
  auto* id32Copy = static_cast<ID3v2MetaBox*>(CloneBox(id32));
  ASSERT_TRUE(esdsCopy && iodsCopy && id32Copy);
  EXPECT_TRUE(SameState(esds, esdsCopy));
  EXPECT_EQ(esdsCopy->versionAndFlags, 0x01000000u);
  EXPECT_EQ(esdsCopy->descriptor, nullptr);
  EXPECT_EQ(iodsCopy->descriptor, nullptr);
  EXPECT_TRUE(SameState(id32, id32Copy));
  EXPECT_EQ(id32Copy->language, 0x15C7);
  EXPECT_EQ(id32Copy->versionAndFlags, 2u);
  EXPECT_EQ(id32Copy->tag, nullptr);
  // Sources go first and copies after them, so a descriptor or tag held by both would be deleted
  // twice here.
  for (IBox* box : std::initializer_list<IBox*>{esds, iods, id32, esdsCopy, iodsCopy, id32Copy}) delete box;
}

TEST(BoxCloner, CloneDataBoxAnswersThroughTheDataInterface) {
  DataBox<13> jpeg;
  IDataBox* copy = CloneDataBox(jpeg.box());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->dataType(), 13u);
  EXPECT_TRUE(copy->data().empty());
  EXPECT_NE(copy->box(), jpeg.box());
  // data() hands out the copy's own payload for writing. The original staying empty shows that the
  // two do not share it.
  copy->data().push_back('x');
  EXPECT_TRUE(jpeg.payload.empty());
  {
    Boxes list;  // deletes the copy with itself
    // From here the list owns the copy. The inner scope makes it delete the copy at the closing
    // brace, so there is no delete of our own and no later use.
    EXPECT_TRUE(AppendBoxToList(list, copy->box()));
  }

  // A type above 255 shows that the number is kept in full width, not cut to a byte.
  UnknownDataBox odd(0x01000001);
  IDataBox* oddCopy = CloneDataBox(&odd);
  ASSERT_NE(oddCopy, nullptr);
  EXPECT_EQ(oddCopy->dataType(), 0x01000001u);
  delete oddCopy;

  // Not a 'data' box, or nothing at all: no answer, and nothing left behind.
  FreeBox free;
  EXPECT_EQ(CloneDataBox(&free), nullptr);
  EXPECT_EQ(CloneDataBox(nullptr), nullptr);
  EXPECT_EQ(CloneBox(nullptr), nullptr);
}

TEST(BoxCloner, RunningOutOfMemoryLeavesAConsistentTreeAndNothingBehind) {
  IBox* source = Holding(new ContainerBox<"moov"_fcc>, {
      Holding(new ContainerBox<"trak"_fcc>, {new UnknownBox("tkhd"_fcc), Holding(new ContainerBox<"mdia"_fcc>, {new MediaHeaderBox})}),
      Holding(new ContainerBox<"udta"_fcc>, {Holding(new MetaBox, {Holding(new ContainerBox<"ilst"_fcc>, {
          Holding(new ContainerBox<"----"_fcc>, {new TagBox<"mean"_fcc>("m"), new TagBox<"name"_fcc>("n"), new DataBox<1>})})})}),
      new FreeBox, new MediaDataBox});
  const std::string whole = ClonerShape(source);
  bool sawPartial = false, sawWhole = false;
  // Fails the first allocation of the clone, then the second, and so on, until the countdown is
  // longer than the clone needs and the copy comes out whole. The bound of 200 keeps the loop
  // finite if that never happens; a tree needing more allocations would need a higher bound.
  for (unsigned n = 1; n < 200 && !sawWhole; ++n) {
    FailCloneAllocationForTesting(n);
    IBox* copy = CloneBox(source);
    // Switches the countdown off, so that what is left of it cannot fail a later clone.
    FailCloneAllocationForTesting(0);
    if (n == 1) {
      EXPECT_EQ(copy, nullptr);  // the top box itself
      continue;
    }
    if (!copy) continue;  // the top box's own list could not grow
    // Subtrees may be missing, but what is there must be in the source's order and of the right
    // class. For example, moov(udta(...),free,mdat) without its trak passes.
    EXPECT_TRUE(PartialCopyOf(copy, source)) << n << ": " << ClonerShape(copy);
    const std::string shape = ClonerShape(copy);
    sawWhole = shape == whole;
    // An empty moov does not count, so sawPartial proves that some failure left a copy with at
    // least one child but not the whole tree.
    if (!sawWhole && !static_cast<ContainerBox<"moov"_fcc>*>(copy)->children.empty()) sawPartial = true;
    // Deleting each partial copy also tests that it is consistent: a dangling or doubly listed
    // child would be hit here.
    delete copy;
  }
  EXPECT_TRUE(sawWhole) << "the countdown outlasted the copy";
  EXPECT_TRUE(sawPartial);
  // None of the failed attempts may have changed the source or moved boxes out of it.
  EXPECT_EQ(ClonerShape(source), whole);
  delete source;
}

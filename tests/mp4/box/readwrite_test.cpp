// The box reader, the layout pass and the writers: malformed trees read with their true offsets,
// the bodies and the layout sizes, the writer's byte rules, the free/mdat decision, files made by
// ffmpeg read as AtomicParsley and exiftool see them and rewritten byte-identical, grown metadata
// checked by ffmpeg and mutagen, and rewrites that fail or are killed leaving the original.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "mp4/box/boxclasses.h"
#include "mp4/box/boxreader.h"
#include "mp4/box/boxrewrite.h"
#include "mp4/box/boxwriter.h"
#include "mp4/box/esdsvisitors.h"
#include "mp4/box/mp4bytes.h"
#include "mp4box_fixture.h"

using namespace fileutil;
using mp4box_test::Bytes;
using mp4box_test::Hex;
using mp4box_test::ReadWhole;
using mp4box_test::Shell;
using mp4box_test::TempFolder;
using mp4box_test::Wide;
using mp4box_test::WriteWhole;

namespace {

class BoxReadWrite : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Mpeg4MetaStartUp(), S_OK); }
  void TearDown() override { Mpeg4MetaShutDown(); }
};

Bytes Be32(uint64_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A box: 32-bit size, type, body.
Bytes B(const std::string& type, const Bytes& body = {}) {
  Bytes b = Be32(8 + body.size());
  b.reserve(8 + body.size());
  for (char c : type) b.push_back(c);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Placed {
  std::string type;
  uint64_t position, size;
  int depth;
  bool operator==(const Placed&) const = default;
};

std::string TypeText(FourCC t) {
  const uint32_t v = t;
  return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

void Flatten(Boxes* list, std::vector<Placed>& out, int depth = 0) {
  for (IBox* box : *list) {
    out.push_back({TypeText(box->type()), box->position(), box->size(), depth});
    if (auto* c = dynamic_cast<IContainerBox*>(box)) Flatten(c->boxes(), out, depth + 1);
  }
}

std::vector<Placed> ReadPlaced(const Bytes& bytes, Boxes* (BoxReader::*mode)() = &BoxReader::readFile) {
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  BoxReader reader(in, bytes.size());
  std::unique_ptr<Boxes> tree((reader.*mode)());
  std::vector<Placed> placed;
  Flatten(tree.get(), placed);
  return placed;
}

template <class T>
T* Find(Boxes* list) {
  for (IBox* box : *list) {
    if (auto* hit = dynamic_cast<T*>(box)) return hit;
    if (auto* c = dynamic_cast<IContainerBox*>(box))
      if (T* deeper = Find<T>(c->boxes())) return deeper;
  }
  return nullptr;
}

Bytes Written(Boxes* tree, int64_t displacement = 0) {
  std::ostringstream out;
  BoxWriter writer(out, tree, displacement);
  const uint64_t written = writer.doIt();
  EXPECT_EQ(written, out.str().size());
  const std::string s = out.str();
  return Bytes(s.begin(), s.end());
}

}  // namespace

// Each malformed input: the boxes the reader keeps, with their true positions and sizes, and
// whether the read accounted for every byte (what an in-place rewrite needs).
TEST_F(BoxReadWrite, MalformedTreesKeepTrueOffsets) {
  const Bytes ftyp = B("ftyp", Hex("4D 34 41 20 00 00 00 00"));
  Bytes deep;  // moov in moov in moov ..., 20,000 deep
  for (uint64_t i = 0; i < 20000; ++i) {
    const Bytes header = Cat({Be32(8 * (20000 - i)), Bytes{'m', 'o', 'o', 'v'}});
    deep.insert(deep.end(), header.begin(), header.end());
  }
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<Placed> expected;
    bool exact;
  } cases[] = {
      {"size 0 at the top runs to the end", Cat({ftyp, Hex("00 00 00 00 6D 6F 6F 76"), B("free")}),
       {{"ftyp", 0, 16, 0}, {"moov", 16, 16, 0}, {"free", 24, 8, 1}}, true},
      {"size 0 below the top ends the level", Cat({B("moov", Hex("00 00 00 00 75 64 74 61")), B("free")}),
       {{"moov", 0, 16, 0}, {"free", 16, 8, 0}}, false},
      {"size 0 mdat runs to the end", Cat({ftyp, Hex("00 00 00 00 6D 64 61 74 01 02 03")}),
       {{"ftyp", 0, 16, 0}, {"mdat", 16, 11, 0}}, true},
      {"size 1 with a 64-bit size of 2^32 is clipped",
       Cat({ftyp, Hex("00 00 00 01 66 72 65 65 00 00 00 01 00 00 00 00"), Bytes(20, 'x')}),
       {{"ftyp", 0, 16, 0}, {"free", 16, 36, 0}}, false},
      {"64-bit size below its header", Cat({ftyp, Hex("00 00 00 01 66 72 65 65 00 00 00 00 00 00 00 0C"), B("free")}),
       {{"ftyp", 0, 16, 0}}, false},
      {"64-bit size 0", Cat({ftyp, Hex("00 00 00 01 6D 6F 6F 76 00 00 00 00 00 00 00 00"), B("free")}),
       {{"ftyp", 0, 16, 0}}, false},
      {"sizes 2 to 7 end the level", Cat({ftyp, Hex("00 00 00 05 66 72 65 65"), B("free")}), {{"ftyp", 0, 16, 0}},
       false},
      {"truncated header", Cat({ftyp, Hex("00 00 00 10 66")}), {{"ftyp", 0, 16, 0}}, false},
      {"child running past its parent",
       Cat({Hex("00 00 00 14 6D 6F 6F 76 00 00 03 E8 75 64 74 61 00 00 00 00"), B("free")}),
       {{"moov", 0, 20, 0}, {"udta", 8, 12, 1}, {"free", 20, 8, 0}}, false},
      {"box running past the end of the file", Cat({ftyp, Hex("00 00 10 00 6D 6F 6F 76"), B("free")}),
       {{"ftyp", 0, 16, 0}, {"moov", 16, 16, 0}, {"free", 24, 8, 1}}, false},
      {"zero word closing a container", Cat({B("moov", Cat({B("udta"), Hex("00 00 00 00")})), B("free")}),
       {{"moov", 0, 20, 0}, {"udta", 8, 8, 1}, {"free", 20, 8, 0}}, true},
      {"other bytes closing a container", Cat({B("moov", Cat({B("udta"), Hex("00 00 00 01")})), B("free")}),
       {{"moov", 0, 20, 0}, {"udta", 8, 8, 1}, {"free", 20, 8, 0}}, false},
      {"uuid too short for its extended type", Cat({B("uuid", Bytes(8, 1)), B("free")}),
       {{"uuid", 0, 16, 0}, {"free", 16, 8, 0}}, true},
  };
  for (const Case& c : cases) {
    std::istringstream in(std::string(c.bytes.begin(), c.bytes.end()));
    BoxReader reader(in, c.bytes.size());
    std::unique_ptr<Boxes> tree(reader.readFile());
    std::vector<Placed> placed;
    Flatten(tree.get(), placed);
    EXPECT_EQ(placed, c.expected) << c.name;
    EXPECT_EQ(reader.exact(), c.exact) << c.name;
  }

  // 20,000 nested containers: read to a bounded depth, the box after them at its true offset.
  const std::vector<Placed> placed = ReadPlaced(Cat({deep, B("free")}));
  ASSERT_FALSE(placed.empty());
  EXPECT_LE(placed.size(), BoxReader::kMaxDepth + 2);
  EXPECT_EQ(placed.back(), (Placed{"free", deep.size(), 8, 0}));

  // The same table through a file: a missing file and an empty one give empty lists.
  TempFolder dir;
  WriteWhole(dir / "empty.mp4", {});
  for (const char* name : {"missing.mp4", "empty.mp4"}) {
    BoxReader reader(Wide(dir / name).c_str());
    std::unique_ptr<Boxes> tree(reader.readFile());
    EXPECT_TRUE(tree->empty()) << name;
  }
}

// A tree built in memory: the layout's sizes, the written bytes read back field for field, and the
// writer's own rules.
TEST_F(BoxReadWrite, LayoutSizesAndWriterRules) {
  Boxes tree;
  auto* ftyp = new FileTypeBox;
  ftyp->majorBrand = FourCC("M4A ");
  ftyp->compatibleBrands = {FourCC("M4A "), FourCC("isom"), FourCC("iso2")};
  tree.push_back(ftyp);
  auto* moov = new ContainerBox<"moov"_fcc>;
  tree.push_back(moov);
  auto* hdlr = new MediaHandlerReferenceBox;
  hdlr->handlerType = FourCC("soun");
  hdlr->name.assign(13, 'h');
  auto* stsd = new SampleDescriptionBox;
  stsd->entryCount = 3;
  auto* mp4a = new Mpeg4AudioSampleEntry;
  mp4a->channelCount = 2;
  mp4a->sampleRate = 44100u << 16;
  auto* esds = new ElementaryStreamDescriptorBox;
  esds->descriptor = new esds::ElementaryStreamDescriptor;
  esds->descriptor->init(0x40, 5, 6144, 128000, 128000, 0, {0x12, 0x10});
  mp4a->children.push_back(esds);
  stsd->children.push_back(mp4a);
  auto* stsc = new SampleToChunkBox;
  stsc->entries.resize(2);
  stsc->entryCount = 2;
  auto* stco = new ChunkOffsetBox;
  for (uint32_t i = 0; i < 10; ++i) stco->addOffset(0x1000 + i);
  auto* udta = new ContainerBox<"udta"_fcc>;
  auto* data = new DataBox<1>;
  data->payload = {'T', 'i'};
  auto* nam = new ContainerBox<"\xA9" "nam"_fcc>;
  nam->children.push_back(data);
  auto* ilst = new ContainerBox<"ilst"_fcc>;
  ilst->children.push_back(nam);
  auto* meta = new MetaBox;
  meta->children.push_back(ilst);
  udta->children.push_back(meta);
  udta->children.push_back(new ID3v2MetaBox);
  udta->children.push_back(new UserSpecificMetaData);
  auto* stbl = new ContainerBox<"stbl"_fcc>;
  stbl->children.push_back(stsd);
  stbl->children.push_back(stsc);
  stbl->children.push_back(stco);
  auto* minf = new ContainerBox<"minf"_fcc>;
  minf->children.push_back(stbl);
  auto* mdia = new ContainerBox<"mdia"_fcc>;
  mdia->children.push_back(new MediaHeaderBox);
  mdia->children.push_back(hdlr);
  mdia->children.push_back(minf);
  auto* trak = new ContainerBox<"trak"_fcc>;
  trak->children.push_back(mdia);
  moov->children.push_back(trak);
  moov->children.push_back(udta);
  auto* free = new FreeBox;
  free->setSize(20);
  tree.push_back(free);

  PrepareWrite layout(&tree);
  layout.doIt();
  ASSERT_TRUE(layout.writable());
  EXPECT_EQ(ftyp->newSize(), 28u);
  EXPECT_EQ(stco->newSize(), 56u);
  EXPECT_EQ(stsc->newSize(), 40u);
  EXPECT_EQ(hdlr->newSize(), 45u);
  EXPECT_EQ(esds->newSize(), 51u);
  EXPECT_EQ(layout.getMediaDataOffset(), 0);
  const Bytes bytes = Written(&tree, 0x20);
  EXPECT_EQ(bytes.size(), layout.currentSize());
  EXPECT_EQ(stsd->entryCount, 1u);                   // refreshed from the children
  EXPECT_EQ(Bytes(bytes.end() - 12, bytes.end()), Bytes(12, 0));  // the free box's body
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find(std::string("\0\0\0\x0E" "ID32\0\0\0\0\0\0", 14)), std::string::npos);  // no tag: 6 bytes
  EXPECT_NE(text.find(std::string("\0\0\0\x12" "data\0\0\0\x01\0\0\0\0Ti", 18)), std::string::npos);
  EXPECT_NE(text.find("uuidUSMT!\xD2O\xCE\xBB\x88i\\\xFA\xC9\xC7@"), std::string::npos);

  std::istringstream in(text);
  BoxReader reader(in, bytes.size());
  std::unique_ptr<Boxes> back(reader.readFile());
  auto* stco2 = Find<ChunkOffsetBox>(back.get());
  ASSERT_TRUE(stco2);
  ASSERT_EQ(stco2->entries.size(), 10u);
  EXPECT_EQ(stco2->entries[0], 0x1020u);  // displaced by 0x20
  auto* mp4a2 = Find<Mpeg4AudioSampleEntry>(back.get());
  ASSERT_TRUE(mp4a2);
  EXPECT_EQ(mp4a2->sampleRate, 44100u << 16);
  auto* esds2 = Find<ElementaryStreamDescriptorBox>(back.get());
  ASSERT_TRUE(esds2 && esds2->descriptor);
  EXPECT_FALSE(esds2->descriptorIncomplete);
  auto* hdlr2 = Find<MediaHandlerReferenceBox>(back.get());
  ASSERT_TRUE(hdlr2);
  EXPECT_EQ(hdlr2->name.size(), 13u);
  EXPECT_EQ(uint32_t(hdlr2->handlerType), uint32_t(FourCC("soun")));
  auto* data2 = Find<DataBox<1>>(back.get());
  ASSERT_TRUE(data2);
  EXPECT_EQ(data2->payload, Bytes({'T', 'i'}));
  EXPECT_TRUE(Find<UserSpecificMetaData>(back.get()));
  PrepareWrite again(back.get());  // the 'free' box is an unknown box here, copied from the source
  again.doIt();
  std::istringstream source(text);
  std::ostringstream copied;
  BoxCopy copy(copied, source, back.get(), again.getMediaDataOffset());
  copy.doIt();
  EXPECT_FALSE(copy.failed());
  EXPECT_EQ(copied.str(), text);

  // Headers: the 64-bit form only above 32 bits.
  std::ostringstream h;
  EXPECT_EQ(BoxWriter::WriteHeader(h, 0x100000000ull, FourCC("mdat")), 16u);
  EXPECT_EQ(BoxWriter::WriteHeader(h, 0xFFFFFFFFull, FourCC("mdat")), 8u);
  EXPECT_EQ(h.str(), std::string("\0\0\0\1mdat\0\0\0\1\0\0\0\0\xFF\xFF\xFF\xFFmdat", 24));
  // Offsets: 64-bit entries move by 64-bit arithmetic, a negative displacement moves down, an
  // offset pushed past 32 bits fails the write.
  Boxes tables;
  auto* co64 = new ChunkLargeOffsetBox;
  co64->addOffset(0x100000000ull);
  auto* low = new ChunkOffsetBox;
  low->addOffset(0x1000);
  tables.push_back(co64);
  tables.push_back(low);
  std::ostringstream sink;
  BoxWriter down(sink, &tables, -8);
  down.doIt();
  EXPECT_EQ(co64->entries[0], 0xFFFFFFF8ull);
  EXPECT_EQ(low->entries[0], 0xFF8u);
  EXPECT_FALSE(down.failed());
  low->entries[0] = 0xFFFFFFF0u;
  BoxWriter up(sink, &tables, 0x20);
  up.doIt();
  EXPECT_TRUE(up.failed());
  Boxes empty;
  EXPECT_TRUE(Written(&empty).empty());
}

// A movie box in front of the media data whose 32-bit chunk offsets would pass 4 GiB once it grows:
// the layout widens that table to 64 bits (the other track's table, whose chunks sit low, stays),
// and the written tables hold every offset moved with the media data.
TEST_F(BoxReadWrite, ChunkOffsetsPast4GiBBecome64Bit) {
  Boxes tree;
  auto* moov = new ContainerBox<"moov"_fcc>;
  tree.push_back(moov);
  ChunkOffsetBox* tables[2];
  for (uint32_t last : {0xFFFFFF00u, 0x300u}) {
    auto* stbl = new ContainerBox<"stbl"_fcc>;
    moov->children.push_back(stbl);
    tables[last == 0x300u] = new ChunkOffsetBox;
    tables[last == 0x300u]->addOffset(0x200);
    tables[last == 0x300u]->addOffset(last);
    stbl->children.push_back(tables[last == 0x300u]);
  }
  auto* year = new RecordingYearBox;  // the metadata that grew: 1000 bytes where 0xE8 were
  year->payload.resize(988);
  moov->children.push_back(year);
  auto* mdat = new MediaDataBox;  // its payload from 0x110 to past 4 GiB
  mdat->setPosition(0x100);
  mdat->setHeaderSize(16);
  mdat->setSize(0x100000010ull);
  tree.push_back(mdat);

  PrepareWrite layout(&tree);
  layout.doIt();
  ASSERT_TRUE(layout.writable()) << layout.problem();
  const int64_t delta = layout.getMediaDataOffset();
  EXPECT_EQ(delta, int64_t(moov->newSize()) + 16 - 0x110);
  auto* wide = Find<ChunkLargeOffsetBox>(&tree);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->entries, (std::vector<uint64_t>{0x200, 0xFFFFFF00u}));
  EXPECT_EQ(Find<ChunkOffsetBox>(&tree), tables[1]);

  Boxes movie;  // the movie box alone: the media data's payload is not in memory
  movie.splice(movie.end(), tree, tree.begin());
  const Bytes bytes = Written(&movie, delta);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  BoxReader reader(in, bytes.size());
  std::unique_ptr<Boxes> back(reader.readFile());
  ASSERT_TRUE(Find<ChunkLargeOffsetBox>(back.get()) && Find<ChunkOffsetBox>(back.get()));
  EXPECT_EQ(Find<ChunkLargeOffsetBox>(back.get())->entries,
            (std::vector<uint64_t>{0x200 + uint64_t(delta), 0xFFFFFF00u + uint64_t(delta)}));
  EXPECT_EQ(Find<ChunkOffsetBox>(back.get())->entries,
            (std::vector<uint32_t>{0x200 + uint32_t(delta), 0x300 + uint32_t(delta)}));
}

// The free box in front of the media data: resized to keep the media data in place when it can.
TEST_F(BoxReadWrite, FreeSpaceInFrontOfTheMediaData) {
  struct Case {
    const char* name;
    int grow;     // bytes the metadata box before them grows by
    bool free;    // a 100-byte free box before the media data
    bool relocated;
    uint64_t freeAfter;
    int64_t displacement;
  } cases[] = {
      {"growth absorbed", 10, true, false, 90, 0},       {"shrinkage absorbed", -10, true, false, 110, 0},
      {"too little room left", 95, true, false, 100, 95}, {"no free box", 10, false, false, 0, 10},
      {"marked as moved before", 10, true, true, 100, 10},
  };
  for (const Case& c : cases) {
    Boxes tree;
    auto* year = new RecordingYearBox;  // 12 + payload; 200 bytes as read
    year->setSize(200);
    year->payload.resize(size_t(188 + c.grow));
    tree.push_back(year);
    uint64_t at = 200;
    FreeBox* free = nullptr;
    if (c.free) {
      free = new FreeBox;
      free->setSize(100);
      free->setPosition(at);
      at += 100;
      tree.push_back(free);
    }
    auto* mdat = new MediaDataBox;
    mdat->setSize(1000);
    mdat->setPosition(at);
    mdat->setHeaderSize(8);
    mdat->relocated = c.relocated;
    tree.push_back(mdat);
    PrepareWrite layout(&tree);
    layout.doIt();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout.getMediaDataOffset(), c.displacement);
    EXPECT_EQ(mdat->newPosition(), at + c.displacement);
    EXPECT_EQ(layout.mustCopy(), c.displacement != 0);
    if (free) {
      EXPECT_EQ(free->newSize(), c.freeAfter);
    }
  }
}

// Two media data boxes that move by different amounts: each chunk offset follows the payload it
// points into, and the bytes at the new offsets are the ones it pointed at before.
TEST_F(BoxReadWrite, ChunkOffsetsFollowTheirOwnMediaData) {
  const auto stbl = [](uint32_t a, uint32_t b) {
    return B("stbl", B("stco", Cat({Hex("00 00 00 00 00 00 00 02"), Be32(a), Be32(b)})));
  };
  // moov (64 bytes) at 0, mdat 'A' at 64 (payload at 72), udta at 84, mdat 'B' at 92 (payload at 100).
  const Bytes original = Cat({B("moov", B("trak", B("mdia", B("minf", stbl(72, 100))))), B("mdat", Bytes(12, 'A')),
                              B("udta"), B("mdat", Bytes(12, 'B'))});
  ASSERT_EQ(original.size(), 112u);
  std::istringstream in(std::string(original.begin(), original.end()));
  std::unique_ptr<Boxes> tree(BoxReader(in, original.size()).readMetaForUpdate());
  for (auto* udta : {static_cast<IContainerBox*>(Find<ContainerBox<"moov"_fcc>>(tree.get())),
                     static_cast<IContainerBox*>(Find<ContainerBox<"udta"_fcc>>(tree.get()))}) {
    auto* year = new RecordingYearBox;
    year->payload = {0x07, char(0xE9)};  // 14 bytes more in front of each media data box
    udta->boxes()->push_back(year);
  }
  PrepareWrite layout(tree.get());
  layout.doIt();
  ASSERT_TRUE(layout.writable());
  EXPECT_EQ(layout.getMediaDataOffset(), 28);  // the last one's move
  std::istringstream source(std::string(original.begin(), original.end()));
  std::ostringstream out;
  BoxCopy copy(out, source, tree.get(), layout.getMediaDataOffset());
  copy.setRelocations(layout.relocations());
  copy.doIt();
  ASSERT_FALSE(copy.failed());
  const std::string written = out.str();
  auto* stco = Find<ChunkOffsetBox>(tree.get());
  ASSERT_EQ(stco->entries, (std::vector<uint32_t>{72 + 14, 100 + 28}));
  EXPECT_EQ(written[stco->entries[0]], 'A');
  EXPECT_EQ(written[stco->entries[1]], 'B');
}

namespace {

bool HaveOracles() {
  return Shell("command -v ffmpeg && command -v ffprobe && command -v AtomicParsley && command -v exiftool && "
               "/usr/bin/python3 -c 'import mutagen' >/dev/null 2>&1") == 0;
}

// "Atom <type> @ <offset> of size: <size>" lines of AtomicParsley -T.
std::vector<Placed> AtomicParsleyTree(const std::filesystem::path& file) {
  std::string text;
  Shell("AtomicParsley '" + file.string() + "' -T 2>/dev/null", &text);
  std::vector<Placed> placed;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t atom = line.find("Atom ");
    if (atom == std::string::npos) continue;
    Placed p;
    p.type = line.substr(atom + 5, 4);
    if (p.type.compare(0, 2, "\xC2\xA9") == 0) p.type = "\xA9" + line.substr(atom + 7, 3);  // the (c) in UTF-8
    const size_t pos = line.find(" @ ");
    const size_t size = line.find("of size: ");
    if (pos == std::string::npos || size == std::string::npos) continue;
    p.position = std::stoull(line.substr(pos + 3));
    p.size = std::stoull(line.substr(size + 9));
    p.depth = int(atom) / 4 - 1;
    if (p.depth < 0) p.depth = 0;
    placed.push_back(p);
  }
  return placed;
}

// The decoded audio's MD5 line; anything ffmpeg complains of while decoding comes out with it.
std::string AudioMd5(const std::filesystem::path& file) {
  std::string out;
  Shell("ffmpeg -v error -nostdin -i '" + file.string() + "' -map 0:a -f md5 - 2>&1", &out);
  EXPECT_EQ(out.rfind("MD5=", 0), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  return out;
}

// The item list of a tree read for update (ffmpeg writes one with its encoder name).
class FindItemList : public BoxVisitor {
 public:
  using BoxVisitor::visit;
  void visit(ContainerBox<"ilst"_fcc>* box) override { ilst = box; }
  ContainerBox<"ilst"_fcc>* ilst = nullptr;
};

void AddTitle(Boxes* tree, const std::string& title) {
  FindItemList finder;
  for (IBox* box : *tree) box->accept(finder);
  ASSERT_TRUE(finder.ilst);
  auto* data = new DataBox<1>;
  data->payload.assign(title.begin(), title.end());
  auto* nam = new ContainerBox<"\xA9" "nam"_fcc>;
  nam->children.push_back(data);
  finder.ilst->children.push_back(nam);
}

struct MediaData {
  uint64_t offset = 0;
  uint64_t size = 0;
};

MediaData ExiftoolMediaData(const std::filesystem::path& file) {
  std::string text;
  Shell("exiftool -v3 '" + file.string() + "'", &text);
  MediaData m;
  const size_t o = text.find("MediaDataOffset = "), s = text.find("MediaDataSize = ");
  if (o != std::string::npos) m.offset = std::stoull(text.substr(o + 18));
  if (s != std::string::npos) m.size = std::stoull(text.substr(s + 16));
  return m;
}

}  // namespace

// Files ffmpeg makes: our tree's types, offsets and sizes are AtomicParsley's; the media data is
// where exiftool finds it; the esds holds the decoder set-up ffprobe reports; read in either mode,
// laid out and rewritten unchanged, each file is byte-identical.
TEST_F(BoxReadWrite, FfmpegFilesReadAsTheOraclesSeeThemAndRewriteUnchanged) {
  if (!HaveOracles()) GTEST_SKIP() << "ffmpeg, AtomicParsley, exiftool or python3-mutagen missing";
  TempFolder dir;
  const std::string sine = "-f lavfi -i sine=frequency=440:duration=1 ";
  const std::string video = "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 ";
  struct Case {
    const char* name;
    std::string options;
  } cases[] = {{"last.m4a", sine + "-c:a aac -metadata title=Last"},
               {"first.m4a", sine + "-c:a aac -movflags faststart -metadata artist=First"},
               {"av.mp4", video + sine + "-c:v mpeg4 -c:a aac -shortest"},
               {"clip.3gp", sine + "-ar 8000 -ac 1 -c:a aac -metadata title=Clip"}};
  std::string jobs;
  for (const Case& c : cases)
    jobs += "ffmpeg -v error -y -nostdin " + c.options + " '" + (dir / c.name).string() + "' & ";
  ASSERT_EQ(Shell(jobs + "wait"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    const Bytes original = ReadWhole(path);
    ASSERT_FALSE(original.empty());
    const std::vector<Placed> oracle = AtomicParsleyTree(path);
    ASSERT_FALSE(oracle.empty());
    const MediaData exif = ExiftoolMediaData(path);
    for (auto mode : {&BoxReader::readFile, &BoxReader::readMetaForUpdate}) {
      BoxReader reader(Wide(path).c_str());
      std::unique_ptr<Boxes> tree((reader.*mode)());
      std::vector<Placed> ours;
      Flatten(tree.get(), ours);
      for (const Placed& p : ours) {
        bool seen = false;
        for (const Placed& o : oracle) seen = seen || (o.type == p.type && o.position == p.position && o.size == p.size);
        EXPECT_TRUE(seen) << p.type << " @ " << p.position << " size " << p.size;
      }
      auto* mdat = Find<MediaDataBox>(tree.get());
      ASSERT_TRUE(mdat);
      EXPECT_EQ(mdat->position() + 8, exif.offset);
      EXPECT_EQ(mdat->size() - 8, exif.size);
      if (mode == &BoxReader::readFile && std::string(c.name).ends_with(".m4a")) {
        auto* esds = Find<ElementaryStreamDescriptorBox>(tree.get());
        ASSERT_TRUE(esds && esds->descriptor);
        esds::InitTrackReader picker;
        esds->descriptor->accept(&picker);
        ASSERT_TRUE(picker.decoderConfig() && picker.decoderSpecificInfo());
        EXPECT_EQ(picker.decoderConfig()->objectTypeIndication, 0x40);
        std::string probe;
        Shell("ffprobe -v error -select_streams a -show_streams -show_data '" + path.string() + "'", &probe);
        const size_t at = probe.find("extradata=\n00000000: ");
        ASSERT_NE(at, std::string::npos);
        std::string hex;  // "1208 56e5 00  ..V..": the groups before the two spaces
        const std::string row = probe.substr(at + 21, probe.find("  ", at + 21) - (at + 21));
        for (char ch : row)
          if (ch != ' ') hex += ch;
        ASSERT_FALSE(hex.empty());
        std::string ours;
        for (char b : picker.decoderSpecificInfo()->payload) {
          char two[3];
          std::snprintf(two, sizeof two, "%02x", uint8_t(b));
          ours += two;
        }
        EXPECT_EQ(ours, hex);
      }
      const auto copy = dir / (std::string("copy_") + c.name);
      WriteWhole(copy, original);
      EXPECT_EQ(RewriteBoxFile(Wide(copy).c_str(), tree.get()), S_OK);
      EXPECT_TRUE(ReadWhole(copy) == original) << "rewrite differs";
    }
  }
}

// Metadata that grows: with room in a free box the media data stays where it was (exiftool) and
// no chunk offset changes; without it the media data moves and the offsets follow. Either way
// ffmpeg decodes the same audio without a complaint (-v error, -f md5), and mutagen reads the new
// title.
TEST_F(BoxReadWrite, GrownMetadataKeepsOrMovesTheMediaData) {
  if (!HaveOracles()) GTEST_SKIP() << "ffmpeg, AtomicParsley, exiftool or python3-mutagen missing";
  TempFolder dir;
  const auto path = dir / "song.m4a";
  ASSERT_EQ(Shell("ffmpeg -v error -y -nostdin -f lavfi -i sine=frequency=330:duration=2 -c:a aac -movflags faststart "
                  "'" + path.string() + "'"),
            0);
  const std::string md5 = AudioMd5(path);
  ASSERT_FALSE(md5.empty());
  const MediaData before = ExiftoolMediaData(path);

  // Without room (ffmpeg leaves an 8-byte free box at most): a free box of 1,000 bytes goes in front
  // of the media data, which moves.
  {
    std::unique_ptr<Boxes> tree(BoxReader(Wide(path).c_str()).readMetaForUpdate());  // closed before the rewrite
    AddTitle(tree.get(), "Grown");
    auto it = std::find_if(tree->begin(), tree->end(), [](IBox* b) { return dynamic_cast<MediaDataBox*>(b); });
    ASSERT_NE(it, tree->end());
    auto* free = new FreeBox;
    free->setSize(1000);
    tree->insert(it, free);
    ASSERT_EQ(RewriteBoxFile(Wide(path).c_str(), tree.get()), S_OK);
  }
  const MediaData moved = ExiftoolMediaData(path);
  EXPECT_GT(moved.offset, before.offset + 1000);
  EXPECT_EQ(moved.size, before.size);
  EXPECT_EQ(AudioMd5(path), md5);

  const auto titleIs = [&](const std::string& title) {
    std::string titles;
    Shell("/usr/bin/python3 -c \"import sys; from mutagen.mp4 import MP4; print(MP4(sys.argv[1]).tags['\\xa9nam'])\" '" +
              path.string() + "'",
          &titles);
    return titles == "['" + title + "']\n";
  };
  EXPECT_TRUE(titleIs("Grown"));

  // With room: a longer title comes out of the free box; the media data stays.
  {
    std::unique_ptr<Boxes> tree(BoxReader(Wide(path).c_str()).readMetaForUpdate());
    auto* title = Find<ContainerBox<"\xA9" "nam"_fcc>>(tree.get());
    ASSERT_TRUE(title && !title->children.empty());
    auto* data = dynamic_cast<DataBox<1>*>(title->children.front());
    ASSERT_TRUE(data);
    data->payload.assign(300, 'x');
    PrepareWrite probe(tree.get());
    probe.doIt();
    EXPECT_EQ(probe.getMediaDataOffset(), 0);
    EXPECT_FALSE(probe.mustCopy());
    ASSERT_EQ(RewriteBoxFile(Wide(path).c_str(), tree.get()), S_OK);
  }
  EXPECT_EQ(ExiftoolMediaData(path).offset, moved.offset);
  EXPECT_EQ(AudioMd5(path), md5);
  EXPECT_TRUE(titleIs(std::string(300, 'x')));
}

// A rewrite that cannot finish leaves the file as it was and nothing beside it: a tree that does
// not match the file, a tree that cannot be written faithfully, a file size limit hit in the
// middle (as a full disk), and a writer killed at any moment (the file is then old or new whole).
TEST_F(BoxReadWrite, FailedOrKilledRewritesLeaveTheOriginal) {
  TempFolder dir;
  const auto path = dir / "movie.mp4";
  Bytes payload(3 << 20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7);
  const Bytes stco = B("stco", Hex("00 00 00 00 00 00 00 01 00 00 00 24"));
  const Bytes original =
      Cat({B("ftyp", Hex("69 73 6F 6D 00 00 00 00")), B("free"), B("mdat", payload),
           B("moov", B("trak", B("mdia", B("minf", B("stbl", stco)))))});
  WriteWhole(path, original);
  const auto leftovers = [&] {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir / "")) n += e.path().filename() != "movie.mp4";
    return n;
  };
  const auto readTree = [&] { return std::unique_ptr<Boxes>(BoxReader(Wide(path).c_str()).readMetaForUpdate()); };

  // A tree whose copied payload lies beyond the file.
  {
    auto tree = readTree();
    Find<MediaDataBox>(tree.get())->setSize(original.size() * 2);
    EXPECT_EQ(RewriteBoxFile(Wide(path).c_str(), tree.get()), QK_E_BADFORMAT);
  }
  // An 'stco' whose entries no longer match its count.
  {
    auto tree = readTree();
    Find<ChunkOffsetBox>(tree.get())->entryCount = 5;
    EXPECT_EQ(RewriteBoxFile(Wide(path).c_str(), tree.get()), QK_E_BADFORMAT);
  }
  EXPECT_TRUE(ReadWhole(path) == original);
  EXPECT_EQ(leftovers(), 0);

  // The grown file (the free box removed, so the media data moves) as the good result.
  const auto grow = [&](Boxes* tree) {
    auto* moov = Find<ContainerBox<"moov"_fcc>>(tree);
    auto* udta = new ContainerBox<"udta"_fcc>;
    auto* year = new RecordingYearBox;
    year->payload = {0x07, char(0xE9)};
    udta->children.push_back(year);
    moov->children.push_back(udta);
  };
  // A file size limit in the middle of the copy: the write fails, the original stays.
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    Mpeg4MetaStartUp();
    auto tree = readTree();
    grow(tree.get());
    _exit(RewriteBoxFile(Wide(path).c_str(), tree.get()) == QK_E_FILEWRITE ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(ReadWhole(path) == original);
  EXPECT_EQ(leftovers(), 0);

  // Killed at moments spread over the rewrite: the file is always the old one or the new one.
  Bytes rewritten;
  {
    const auto copy = dir / "expected.mp4";
    WriteWhole(copy, original);
    std::unique_ptr<Boxes> tree(BoxReader(Wide(copy).c_str()).readMetaForUpdate());
    grow(tree.get());
    ASSERT_EQ(RewriteBoxFile(Wide(copy).c_str(), tree.get()), S_OK);
    rewritten = ReadWhole(copy);
    std::filesystem::remove(copy);
    ASSERT_NE(rewritten, original);
  }
  for (int delayUs : {0, 500, 2000, 8000, 30000}) {
    WriteWhole(path, original);
    child = fork();
    if (child == 0) {
      Mpeg4MetaStartUp();
      for (;;) {  // rewrites until killed, each from the file as it then is
        auto tree = readTree();
        if (!Find<ContainerBox<"udta"_fcc>>(tree.get())) grow(tree.get());
        RewriteBoxFile(Wide(path).c_str(), tree.get());
      }
    }
    usleep(useconds_t(delayUs));
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    const Bytes now = ReadWhole(path);
    EXPECT_TRUE(now == original || now == rewritten) << "killed after " << delayUs << " us";
  }
}

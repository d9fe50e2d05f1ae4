// ID3v2 tags built from the metadata map and collected back into it.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "mp4/box/boxrewrite.h"
#include "mp4/id3/id3print.h"
#include "mp4/meta/id3metamap.h"

using namespace id3meta;
using fileutil::operator""_fcc;

namespace {

// Pairs start-up with shut-down by scope. Declared first in the test, it is destroyed last, so the
// maps, visitors and tags are gone before the shutdown runs.
struct Started {
  Started() { Mpeg4MetaStartUp(); }
  ~Started() { Mpeg4MetaShutDown(); }
};

// The layout step has to come before the write. The result holds the raw bytes, zeros included,
// and the caller keeps the tag.
std::string Written(Header* tag) {
  LayoutId3v2Tag(tag, 0);
  std::ostringstream out;
  WriteId3v2Tag(tag, out);
  return out.str();
}

}  // namespace

TEST(Id3MetaMap, BuiltFromTheMapAndCollectedBack) {
  Started started;
  fileutil::MetaMap map;
  map.add("IART"_fcc, u"Band");
  map.add("INAM"_fcc, u"Song");
  map.add("ICMT"_fcc, u"no frame");
  map.add("APIC"_fcc, u"no frame either");
  map.add("gnxd"_fcc, u"12345");
  map.add("gnid"_fcc, u"x");
  map.add(fileutil::Picture{3, u"image/png", u"front", {'p', 'n', 'g'}});
  map.addGeneric(GUID{0x925F94BC, 0x525A, 0x11D2, {0x86, 0xDC, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A}}, {'s'});
  map.addGeneric(GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, {'g'});
  CreateVisitor creator(&map);
  // Nine items went in and six frames come out: the ICMT and APIC texts and one of the two generic
  // items leave none.
  std::unique_ptr<Header> tag(BuildId3v2TagFromMetaMap(creator));
  ASSERT_TRUE(tag);
  std::vector<uint32_t> ids;
  for (Frame* f : tag->frames()) ids.push_back(f->frameId());
  // INAM (0x4D414E49) < IART (0x54524149) < gnid < gnxd; then the picture, then the generic item.
  EXPECT_EQ(ids, std::vector<uint32_t>({"TIT2"_fcc, "TPE1"_fcc, "TXXX"_fcc, "UFID"_fcc, "APIC"_fcc, "GEOB"_fcc}));
  const std::string bytes = Written(tag.get());
  // Skips the 10-byte tag header. The frame is 10 header bytes plus a body of 0x0D = 13: encoding
  // 1, mark 2, four letters at 2 bytes each, terminator 2. The explicit length 23 keeps the string
  // from ending at its first zero.
  EXPECT_EQ(bytes.substr(10, 23), std::string("TIT2\0\0\0\x0D\0\0\x01\xFE\xFF\0S\0o\0n\0g\0\0", 23));
  // gnxd went into UFID one byte per character; as UTF-16 the digits would have zeros between them
  // and the search would fail.
  EXPECT_NE(bytes.find(std::string("12345")), std::string::npos);

  fileutil::MetaMap back;
  CollectVisitor collector(&back);
  std::istringstream in(bytes);
  std::unique_ptr<Header> read(ReadId3v2Tag(in, uint32_t(bytes.size())));
  VisitId3v2Frames(collector, read.get());
  EXPECT_EQ(back.getMetaItem("INAM"_fcc), u"Song");
  EXPECT_EQ(back.getMetaItem("IART"_fcc), u"Band");
  EXPECT_EQ(back.getMetaItem("gnxd"_fcc), u"12345");
  EXPECT_EQ(back.getMetaItem("gnid"_fcc), u"x");
  EXPECT_FALSE(back.hasMetaItem("ICMT"_fcc));
  ASSERT_TRUE(back.getPicture(3));
  EXPECT_EQ(back.getPicture(3)->description, u"front");
  EXPECT_EQ(back.generalObjects().size(), 1u);

  // Nothing that has a frame: an empty tag of size 0.
  fileutil::MetaMap none;
  none.add("ICMT"_fcc, u"c");
  none.add("IGNR"_fcc, u"g");
  CreateVisitor empty(&none);
  std::unique_ptr<Header> bare(BuildId3v2TagFromMetaMap(empty));
  // Ten bytes are the tag header alone.
  EXPECT_EQ(Written(bare.get()).size(), 10u);
  EXPECT_TRUE(bare->frames().empty());
}

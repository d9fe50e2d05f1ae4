// The MPEG-4 descriptors of 'esds' and 'iods': the factory, init, the size pass and writer against
// the byte form of an AAC track, the reader's bounds on malformed bodies, the printer and the
// decoder-configuration picker.
#include <sstream>
#include <string>

#include "mp4/box/esdsdescriptor.h"
#include "mp4/box/esdsvisitors.h"
#include "mp4/box/mp4bytes.h"
#include "mp4box_fixture.h"

using namespace esds;
using mp4box_test::Bytes;
using mp4box_test::Hex;

namespace {

class EsdsDescriptors : public ::testing::Test {
 protected:
  void SetUp() override { StartUpDescriptorFactory(); }
  void TearDown() override { ShutDownDescriptorFactory(); }
};

// Size pass, then the written bytes.
Bytes WriteTree(Descriptor* top, uint64_t* total = nullptr) {
  DescriptorPrepareWrite sizes;
  top->accept(&sizes);
  if (total) *total = sizes.total();
  std::ostringstream out;
  DescriptorWriter writer(out);
  top->accept(&writer);
  EXPECT_EQ(writer.bytesWritten(), sizes.total());
  const std::string s = out.str();
  return Bytes(s.begin(), s.end());
}

Descriptor* ReadTree(const Bytes& bytes, uint64_t limit, DescriptorReader** keep = nullptr) {
  static std::istringstream in;
  in.clear();
  in.str(std::string(bytes.begin(), bytes.end()));
  static DescriptorReader* reader = nullptr;
  delete reader;
  reader = new DescriptorReader(in);
  if (keep) *keep = reader;
  return reader->read(limit);
}

// The ES descriptor of an AAC-LC track as the size pass and writer give it.
const char* kAacEsds =
    "03 80 80 80 22 00 00 00"
    " 04 80 80 80 14 40 15 00 18 00 00 01 F4 00 00 01 F4 00"
    " 05 80 80 80 02 12 10"
    " 06 80 80 80 01 02";

}  // namespace

TEST_F(EsdsDescriptors, FactoryAndClones) {
  struct Case {
    uint8_t tag;
    bool known;
  } cases[] = {{3, true}, {4, true}, {5, true}, {6, true}, {16, true}, {0x0E, false}, {0x14, false}};
  for (const Case& c : cases) {
    Descriptor* d = CreateDescriptor(c.tag);
    EXPECT_EQ(d->tag(), c.tag);
    EXPECT_EQ(dynamic_cast<UnknownDescriptor*>(d) == nullptr, c.known) << int(c.tag);
    Descriptor* copy = d->clone();
    EXPECT_EQ(copy->tag(), c.tag);
    const Descriptor& original = *d;
    const Descriptor& cloned = *copy;
    EXPECT_EQ(typeid(cloned), typeid(original));
    delete copy;
    delete d;
  }
  // A filled ES descriptor clones empty.
  ElementaryStreamDescriptor es;
  es.esId = 7;
  es.init(0x40, 5, 6144, 1, 1, 0, {1, 2});
  std::unique_ptr<Descriptor> copy(es.clone());
  auto* empty = dynamic_cast<ElementaryStreamDescriptor*>(copy.get());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->esId, 0);
  EXPECT_TRUE(empty->children.empty());
  // Before start-up (and after shut-down) every tag is an unknown descriptor.
  ShutDownDescriptorFactory();
  std::unique_ptr<Descriptor> late(CreateDescriptor(3));
  EXPECT_TRUE(dynamic_cast<UnknownDescriptor*>(late.get()));
}

TEST_F(EsdsDescriptors, InitSizesAndWritesTheAacForm) {
  ElementaryStreamDescriptor es;
  es.init(0x40, 5, 0x01001800, 128000, 128000, 99, {0x12, 0x10});
  ASSERT_EQ(es.children.size(), 2u);
  auto* config = dynamic_cast<DecoderConfigDescriptor*>(es.children.front());
  ASSERT_TRUE(config && config->decoderSpecificInfo);
  EXPECT_EQ(config->bufferSizeDB, 6144u);  // the low 24 bits
  uint64_t total = 0;
  EXPECT_EQ(WriteTree(&es, &total), Hex(kAacEsds));
  EXPECT_EQ(total, 39u);
  EXPECT_EQ(es.size(), 34u);
  EXPECT_EQ(config->size(), 20u);
  EXPECT_EQ(config->sizeWithTagAndLength(), 25u);
  EXPECT_EQ(es.children.back()->sizeWithTagAndLength(), 6u);

  // Read back: the same tree, written again the same.
  std::unique_ptr<Descriptor> back(ReadTree(Hex(kAacEsds), 39));
  auto* read = dynamic_cast<ElementaryStreamDescriptor*>(back.get());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytesRead(), 39u);
  InitTrackReader picker;
  read->accept(&picker);
  ASSERT_TRUE(picker.decoderConfig() && picker.decoderSpecificInfo());
  EXPECT_EQ(picker.decoderConfig()->objectTypeIndication, 0x40);
  EXPECT_EQ(picker.decoderConfig()->streamType, 5);
  EXPECT_FALSE(picker.decoderConfig()->upStream);
  EXPECT_TRUE(picker.decoderConfig()->reserved);
  EXPECT_EQ(picker.decoderSpecificInfo()->payload, Bytes({0x12, 0x10}));
  EXPECT_EQ(WriteTree(read), Hex(kAacEsds));

  InitialObjectDescriptor iod;
  EXPECT_EQ(WriteTree(&iod), Hex("10 80 80 80 07 00 4F 00 00 00 00 00"));
}

// Every malformed body ends the read within its budget: the stream stands exactly `limit` bytes
// on, and what was read stays.
TEST_F(EsdsDescriptors, ReadingStaysWithinTheBudget) {
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t limit;
    bool ranOut;
    uint8_t topTag;  // 0: no descriptor
  } cases[] = {
      {"two-byte length 81 00", "14 81 00", 131, false, 0x14},  // padded to 131 bytes below
      {"cut inside the bitrates", "03 80 80 80 22 00 01 00 04 80 80 80 14 40 15 00 18 00 00 01", 20, true, 3},
      {"header longer than the budget", "03 80 80", 2, true, 0},
      {"length bytes that never end", "05 FF FF FF FF FF FF FF FF FF FF", 11, true, 0},
      {"child claims more than the box", "03 80 80 80 08 00 01 00 05 80 80 80 7F 01", 14, true, 3},
      {"stream shorter than the budget", "03 03 00 01 00", 1000, true, 3},
  };
  for (const Case& c : cases) {
    Bytes bytes = Hex(c.bytes);
    if (c.topTag == 0x14) bytes.resize(131, 0x5A);
    DescriptorReader* reader = nullptr;
    std::unique_ptr<Descriptor> top(ReadTree(bytes, c.limit, &reader));
    EXPECT_EQ(reader->ranOut(), c.ranOut) << c.name;
    EXPECT_EQ(reader->consumed(), c.limit) << c.name;
    if (!c.topTag) {
      EXPECT_FALSE(top) << c.name;
      continue;
    }
    ASSERT_TRUE(top) << c.name;
    EXPECT_EQ(top->tag(), c.topTag) << c.name;
    EXPECT_EQ(top->bytesRead(), c.limit) << c.name;
  }
  // The cut configuration keeps what arrived; its bitrates stay 0.
  std::unique_ptr<Descriptor> cut(ReadTree(Hex(cases[1].bytes), 20));
  auto* es = dynamic_cast<ElementaryStreamDescriptor*>(cut.get());
  ASSERT_TRUE(es && es->children.size() == 1);
  auto* config = dynamic_cast<DecoderConfigDescriptor*>(es->children.front());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->objectTypeIndication, 0x40);
  EXPECT_EQ(config->maxBitrate, 0u);
  // A length of 128 taken from 81 00.
  std::unique_ptr<Descriptor> unknown(ReadTree([] {
    Bytes b = Hex("14 81 00");
    b.resize(131, 0x5A);
    return b;
  }(), 131));
  EXPECT_EQ(unknown->size(), 128u);
  EXPECT_EQ(static_cast<UnknownDescriptor*>(unknown.get())->payload.size(), 128u);
}

TEST_F(EsdsDescriptors, DeepNestingAndFullFormsRoundTrip) {
  // 5000 ES descriptors, each the only child of the one before: the reader's depth stays bounded
  // (deeper ones are kept as bytes) and the tree is written back byte for byte.
  Bytes nested;
  for (int i = 0; i < 5000; ++i) {
    Bytes body = Hex("00 01 00");
    body.insert(body.end(), nested.begin(), nested.end());
    std::vector<char> length;
    EncodeDescriptorSize(length, uint32_t(body.size()));
    nested = Hex("03");
    nested.insert(nested.end(), length.begin(), length.end());
    nested.insert(nested.end(), body.begin(), body.end());
  }
  {
    DescriptorReader* reader = nullptr;
    std::unique_ptr<Descriptor> top(ReadTree(nested, nested.size(), &reader));
    ASSERT_TRUE(top);
    EXPECT_FALSE(reader->ranOut());
    EXPECT_EQ(top->bytesRead(), nested.size());
    EXPECT_EQ(WriteTree(top.get()), nested);
  }
  // A URL, an unknown child, an SL configuration spelled out (predefined 0 with duration fields and
  // an extension value) and an IOD with a track-id child: written back byte for byte.
  const Bytes iodBytes = Hex("10 80 80 80 10 00 4F FF FF FE FF FF 0E 80 80 80 04 00 00 00 02");
  const Bytes esBytes = Hex(
      "03 80 80 80 30 00 02 40 02 61 62"
      " 14 80 80 80 03 AA BB CC"
      " 06 80 80 80 1D 00 01 00 00 03 E8 00 00 00 00 10 00 00 00 00 00 00 00 AC 44 04 00 04 00 00 00 02 12 34");
  std::unique_ptr<Descriptor> es(ReadTree(esBytes, esBytes.size()));
  auto* read = dynamic_cast<ElementaryStreamDescriptor*>(es.get());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->url, Bytes({'a', 'b'}));
  ASSERT_EQ(read->children.size(), 2u);
  auto* sl = dynamic_cast<SLConfigDescriptor*>(read->children.back());
  ASSERT_TRUE(sl);
  EXPECT_TRUE(sl->durationFlag);
  EXPECT_EQ(sl->timeScale, 44100u);
  EXPECT_EQ(sl->timeStampBytes.size(), 2u);
  EXPECT_EQ(sl->extensionValue, 0x1234);
  EXPECT_EQ(WriteTree(read), esBytes);
  std::unique_ptr<Descriptor> iod(ReadTree(iodBytes, iodBytes.size()));
  ASSERT_TRUE(dynamic_cast<InitialObjectDescriptor*>(iod.get()));
  EXPECT_EQ(static_cast<InitialObjectDescriptor*>(iod.get())->children.size(), 1u);
  EXPECT_EQ(WriteTree(iod.get()), iodBytes);
}

TEST_F(EsdsDescriptors, PrinterLines) {
  ElementaryStreamDescriptor es;
  es.esId = 1;
  es.init(0x40, 5, 6144, 128000, 128000, 0, {0x12, 0x10});
  DescriptorPrepareWrite sizes;
  es.accept(&sizes);
  std::basic_ostringstream<char16_t> out;
  DescriptorPrinter printer(out, 0);
  es.accept(&printer);
  const std::u16string text = out.str();
  const std::u16string opening =
      u"<ElementaryStream tag='0x03'>\r\n <size>34</size>\r\n <ESID>1</ESID>\r\n"
      u" <StreamDependencyFlag>0</StreamDependencyFlag>\r\n";
  EXPECT_EQ(text.substr(0, opening.size()), opening);
  for (const char16_t* expected : {u"  <ObjectTypeIndication>64</ObjectTypeIndication>\r\n",
                                   u"<SLConfigDescriptor tag='0x06'>", u"   <content>\r\n",
                                   u"</ElementaryStream>\r\n"})
    EXPECT_NE(text.find(expected), std::u16string::npos) << std::string(expected, expected + 20);
}

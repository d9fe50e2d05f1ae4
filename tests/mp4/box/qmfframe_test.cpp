// Music-feature frames: reading each kind from its wire form, the edge cases of payload sizes,
// unknown ids, the factory's life and the text form of list entries.
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "mp4/box/mp4box_fixture.h"
#include "mp4/box/qmfframe.h"

namespace {

using fileutil::operator""_fcc;
using mp4box_test::Hex;

// A frame on the wire: id, the created frame's tags and words, the payload size, the payload.
std::string Wire(const char* id, uint32_t payloadSize, const std::string& payload) {
  std::string s = std::string(id, 4) + "QTAEMMLW";
  s += std::string("\x80\x00\x00\x00", 4);
  for (int shift : {24, 16, 8, 0}) s += char(payloadSize >> shift);
  return s + payload;
}

std::string QmfBytes(const char* hex) {
  const auto b = Hex(hex);
  return std::string(b.begin(), b.end());
}

class QmfFrames : public ::testing::Test {
 protected:
  void SetUp() override { StartUpQmfFactory(); }
  void TearDown() override { ShutDownQmfFactory(); }
  std::unique_ptr<qmf::Frame> Read(const std::string& wire, std::istringstream* left = nullptr) {
    std::istringstream in(wire);
    std::unique_ptr<qmf::Frame> frame(qmf::GetQmfFactory()->read(in));
    if (left) left->str(std::string(wire, size_t(in.tellg() < 0 ? wire.size() : size_t(in.tellg()))));
    return frame;
  }
};

TEST_F(QmfFrames, EachKindReadsItsPayload) {
  auto bpm = Read(Wire("GBPM", 0, QmfBytes("00 00 00 78")));  // payload size 0: the tempo is still read
  ASSERT_TRUE(dynamic_cast<qmf::BPMFrame*>(bpm.get()));
  EXPECT_EQ(static_cast<qmf::BPMFrame*>(bpm.get())->tempo, 120u);
  EXPECT_EQ(bpm->displayName, u"Generic BPM");
  EXPECT_EQ(bpm->firstTag, "QTAE"_fcc);
  EXPECT_EQ(bpm->firstWord, 0x8000);

  auto rms = Read(Wire("GVNM", 8, QmfBytes("00 00 01 00 00 00 00 10")));
  EXPECT_EQ(static_cast<qmf::RMSFrame&>(*rms).peak, 256u);
  EXPECT_EQ(static_cast<qmf::RMSFrame&>(*rms).rms, 16u);

  auto volume = Read(Wire("QTNM", 6, QmfBytes("00 00 00 05 00 07")));
  EXPECT_EQ(static_cast<qmf::VolumeFrame&>(*volume).volume, 5u);
  EXPECT_EQ(static_cast<qmf::VolumeFrame&>(*volume).value, 7u);

  auto basic = Read(Wire("QTBF", 3, "abc"));
  EXPECT_EQ(static_cast<qmf::BasicFeaturesFrame&>(*basic).payload, Hex("61 62 63"));

  auto chorus = Read(Wire("QTSA", 12, QmfBytes("00 00 00 01 00 00 00 02 00 00 00 03")));
  EXPECT_EQ(static_cast<qmf::ChorusPhraseFrame&>(*chorus).first, 1u);
  EXPECT_EQ(static_cast<qmf::ChorusPhraseFrame&>(*chorus).values, (std::vector<uint32_t>{2, 3}));
  auto empty = Read(Wire("QTSA", 4, QmfBytes("00 00 00 09")));
  EXPECT_EQ(static_cast<qmf::ChorusPhraseFrame&>(*empty).first, 9u);
  EXPECT_TRUE(static_cast<qmf::ChorusPhraseFrame&>(*empty).values.empty());

  // Payload size 10: two entries, the last two bytes stay in the stream.
  std::istringstream left;
  auto mood = Read(Wire("QTMO", 10, QmfBytes("00 1A 05 FF 12 34 00 01 EE EE")), &left);
  const auto& entries = static_cast<qmf::MoodWordFrame&>(*mood).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].value, 0x1234);
  EXPECT_EQ(left.str(), QmfBytes("EE EE"));
  auto high = Read(Wire("QTHF", 4, QmfBytes("00 02 03 04")));
  EXPECT_EQ(static_cast<qmf::HighLevelFeaturesFrame&>(*high).entries.size(), 1u);

  std::basic_ostringstream<char16_t> text;
  text << entries[0];
  EXPECT_EQ(text.str(), u"001a 05 ff");
  EXPECT_TRUE(text.flags() & std::ios_base::hex);
}

TEST_F(QmfFrames, UnknownIdsShortStreamsAndRefusedSizes) {
  // An id without a prototype keeps its id and its payload.
  auto unknown = Read(Wire(std::string("\0\0\0\0", 4).c_str(), 2, "xy"));
  ASSERT_TRUE(dynamic_cast<qmf::UnknownFrame*>(unknown.get()));
  EXPECT_EQ(unknown->GetQmfFrameId(), 0u);
  EXPECT_EQ(static_cast<qmf::UnknownFrame&>(*unknown).payload, Hex("78 79"));
  // Created (not read), an unknown id gives four blanks.
  std::unique_ptr<qmf::Frame> made(qmf::GetQmfFactory()->create("ABCD"_fcc));
  EXPECT_EQ(made->GetQmfFrameId(), "    "_fcc);
  EXPECT_EQ(made->displayName, u"UNKNOWN FRAME");
  // Huge sizes from the data allocate only what arrives.
  auto big = Read(Wire("QTBF", 0xFFFFFFF0u, "abc"));
  EXPECT_EQ(static_cast<qmf::BasicFeaturesFrame&>(*big).payload.size(), 3u);
  auto many = Read(Wire("QTHF", 0xFFFFFFF0u, QmfBytes("00 01 02 03 04")));
  EXPECT_EQ(static_cast<qmf::HighLevelFeaturesFrame&>(*many).entries.size(), 1u);
  // A chorus frame below 4 bytes is refused.
  EXPECT_THROW(Read(Wire("QTSA", 3, "abc")), std::length_error);
  // The header writer gives back the wire header.
  std::ostringstream out;
  EXPECT_EQ(unknown->writeHeader(out), 20u);
  EXPECT_EQ(out.str(), Wire(std::string("\0\0\0\0", 4).c_str(), 2, ""));
}

TEST_F(QmfFrames, OneFactoryPerProcess) {
  const qmf::Factory* first = qmf::GetQmfFactory();
  ASSERT_NE(first, nullptr);
  StartUpQmfFactory();
  EXPECT_EQ(qmf::GetQmfFactory(), first);
  EXPECT_NE(dynamic_cast<const qmf::VolumeFrame*>(first->FindQmfFramePrototype("QTNM"_fcc)), nullptr);
  EXPECT_NE(dynamic_cast<const qmf::UnknownFrame*>(first->FindQmfFramePrototype("QTXX"_fcc)), nullptr);
  // A second prototype for a filed id is refused.
  qmf::Factory own;
  own.RegisterQmfFrame(new qmf::BasicFeaturesFrame);
  const qmf::Frame* kept = own.FindQmfFramePrototype("QTBF"_fcc);
  own.RegisterQmfFrame(new qmf::BasicFeaturesFrame);
  EXPECT_EQ(own.FindQmfFramePrototype("QTBF"_fcc), kept);
  ShutDownQmfFactory();
  EXPECT_EQ(qmf::GetQmfFactory(), nullptr);
  ShutDownQmfFactory();  // nothing to do
}

}  // namespace

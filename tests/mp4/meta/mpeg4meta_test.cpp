// The C API of the MP4 metadata: codes before a file is named and for files that are not there,
// the load rule per scheme mask, pictures through blobs with their capacity, and the summary of an
// ffmpeg-tagged file against ffprobe's reading of it.
#include <cstdio>
#include <filesystem>
#include <map>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "mp4/box/boxrewrite.h"
#include "mp4/box/mp4common.h"
#include "mp4/box/mp4box_fixture.h"
#include "mp4/meta/metastreams.h"
#include "mp4/meta/mpeg4meta.h"
#include "mp4/meta/vorletmeta.h"

namespace {

using fileutil::operator""_fcc;
using mp4box_test::Bytes;

class Mpeg4MetaApi : public ::testing::Test {
 protected:
  // ffmpeg makes the files once for the suite: a PNG cover, then from one tone with that cover
  // tagged.m4a (text tags), one.m4a and two.m4a (a title each).
  static void SetUpTestSuite() {
    files = new mp4box_test::TempFolder;
    const std::string png = (*files / "cover.png").string();
    const std::string in = " -map 0 -map 1 -c:a aac -c:v copy -disposition:v attached_pic ";
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i color=red:s=8x8 -frames:v 1 " + png +
        " && ffmpeg -nostdin -v error -y -f lavfi -i sine=d=0.1 -i " + png + in +
        "-metadata title='Grüße ♪' -metadata artist=Artie -metadata album=Alb -metadata date=2024 "
        "-metadata comment=Hi -metadata genre=Rock -metadata track=7/10 " + (*files / "tagged.m4a").string() + in +
        "-metadata title=One " + (*files / "one.m4a").string() + in + "-metadata title=Two " +
        (*files / "two.m4a").string();
    made = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() { delete files; }
  // A private copy of one of the suite's files.
  std::filesystem::path Copy(const std::string& name) {
    std::filesystem::copy_file(*files / name, dir / name);
    return dir / name;
  }

  void SetUp() override {
    ASSERT_EQ(Mpeg4MetaStartUp(), S_OK);
    handle = Mpeg4MetaCreate();
    ASSERT_NE(handle, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(Mpeg4MetaDestroy(handle), S_OK);
    Mpeg4MetaShutDown();
  }
  void Name(const std::filesystem::path& p) {
    const std::u16string w = mp4box_test::Wide(p);
    ASSERT_EQ(Mpeg4MetaSetFileName(handle, reinterpret_cast<LPCWSTR>(w.c_str())), S_OK);
  }
  // The summary's items, or the failing code as the only entry under id 0xFFFFFFFF.
  std::map<uint32_t, std::u16string> Summary(DWORD mask) {
    IStream* s = nullptr;
    const HRESULT hr = Mpeg4MetaGetAllSummaryInfo(handle, &s, mask);
    if (FAILED(hr)) return {{0xFFFFFFFFu, std::u16string(1, char16_t(hr & 0xFFFF))}};
    fileutil::MetaMap map;
    map.init(s);
    s->Release();
    return {map.items().begin(), map.items().end()};
  }

  static inline mp4box_test::TempFolder* files = nullptr;
  static inline bool made = false;
  HMPEG4META handle = nullptr;
  mp4box_test::TempFolder dir;
};

TEST_F(Mpeg4MetaApi, CodesWithoutAFileAndForNullArguments) {
  IStream* s = reinterpret_cast<IStream*>(1);
  EXPECT_EQ(Mpeg4MetaGetAllSummaryInfo(handle, &s, 1), QK_E_BADFILENAME);
  // A failed load marks nothing loaded: the next call fails the same way, not with an empty map.
  EXPECT_EQ(Mpeg4MetaGetAllSummaryInfo(handle, &s, 1), QK_E_BADFILENAME);
  EXPECT_EQ(s, reinterpret_cast<IStream*>(1));
  Name(dir / "missing.m4a");
  EXPECT_EQ(Mpeg4MetaGetAllSummaryInfo(handle, &s, 1), E_FAIL);
  EXPECT_EQ(Mpeg4MetaIsPictureAvailable(handle, 0, nullptr, nullptr, 1), E_FAIL);
  EXPECT_EQ(Mpeg4MetaIsQmfmfAvailable(handle, nullptr, nullptr), E_FAIL);
  EXPECT_EQ(Mpeg4MetaGetQmfmf(handle, nullptr), E_FAIL);
  EXPECT_EQ(Mpeg4MetaGetAllSummaryInfo(handle, nullptr, 1), E_POINTER);
  EXPECT_EQ(Mpeg4MetaSetFileName(handle, nullptr), E_INVALIDARG);
  EXPECT_EQ(Mpeg4MetaDestroy(nullptr), S_OK);
  for (HRESULT hr : {Mpeg4MetaReset(nullptr), Mpeg4MetaSetFileName(nullptr, u"x"),
                     Mpeg4MetaGetAllSummaryInfo(nullptr, &s, 1), Mpeg4MetaAddPicture(nullptr, nullptr),
                     Mpeg4MetaIsPictureAvailable(nullptr, 0, nullptr, nullptr, 1),
                     Mpeg4MetaGetPicture(nullptr, 0, nullptr, 1), Mpeg4MetaIsQmfmfAvailable(nullptr, nullptr, nullptr),
                     Mpeg4MetaGetQmfmf(nullptr, nullptr)})
    EXPECT_EQ(hr, E_INVALIDARG);
  EXPECT_EQ(Mpeg4MetaAddPicture(handle, nullptr), S_OK);
  EXPECT_EQ(Mpeg4MetaIsQmfmfAvailable(handle, nullptr, nullptr), E_FAIL);
}

// A file that is not MP4 at all reads as no boxes: an empty summary, no crash.
TEST_F(Mpeg4MetaApi, ForeignAndDamagedFilesGiveCodesOrEmptyMaps) {
  mp4box_test::WriteWhole(dir / "junk.m4a", Bytes(1000, 'j'));
  Name(dir / "junk.m4a");
  EXPECT_TRUE(Summary(0x1F).empty());
  Bytes ilst = mp4box_test::Hex("00 00 00 30 6D 6F 6F 76  00 00 00 28 75 64 74 61  00 00 00 20 6D 65 74 61"
                                "00 00 00 00 00 00 00 14 69 6C 73 74 00 00 00 0C A9 6E 61 6D 00 00 FF FF");
  mp4box_test::WriteWhole(dir / "cut.m4a", ilst);
  Name(dir / "cut.m4a");
  EXPECT_TRUE(Summary(0x01).empty());
}

TEST_F(Mpeg4MetaApi, SummaryEqualsFfprobeTags) {
  ASSERT_TRUE(made);
  const auto file = *files / "tagged.m4a";
  FILE* p = popen(("ffprobe -v error -show_entries format_tags -of default=nw=1 " + file.string()).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<std::string, std::string> tags;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    const size_t eq = l.find('=');
    if (l.rfind("TAG:", 0) == 0 && eq != std::string::npos) tags[l.substr(4, eq - 4)] = l.substr(eq + 1);
  }
  ASSERT_EQ(pclose(p), 0);
  const std::map<std::string, uint32_t> ids = {{"title", "INAM"_fcc}, {"artist", "IART"_fcc}, {"album", "ISRC"_fcc},
                                               {"date", "ICRD"_fcc},  {"comment", "ICMT"_fcc}, {"genre", "IGNR"_fcc},
                                               {"encoder", "ISFT"_fcc}, {"track", "TRCK"_fcc}};
  Name(file);
  const auto summary = Summary(0x01);
  EXPECT_EQ(summary.size(), ids.size() + 1);  // and the track's length
  // TLEN: the audio track's media header in milliseconds, as exiftool reads that header.
  std::string seconds;
  ASSERT_EQ(mp4box_test::Shell("exiftool -n -s3 -MediaDuration " + file.string(), &seconds), 0);
  ASSERT_TRUE(summary.count("TLEN"_fcc));
  EXPECT_EQ(std::filesystem::path(summary.at("TLEN"_fcc)).string(),
            std::to_string(int64_t(std::stod(seconds) * 1000 + 1e-6)));
  for (const auto& [tag, id] : ids) {
    ASSERT_TRUE(tags.count(tag)) << tag;
    std::string want = tags[tag];
    if (tag == "track") want = want.substr(0, want.find('/'));  // the number alone
    ASSERT_TRUE(summary.count(id)) << tag;
    const std::u16string& got = summary.at(id);
    std::string utf8;
    for (char8_t c : std::filesystem::path(got).u8string()) utf8 += char(c);
    EXPECT_EQ(utf8, want) << tag;
  }

  // The cover: one picture of type 0 with the PNG's bytes.
  DWORD blobSize = 0, dataSize = 0;
  ASSERT_EQ(Mpeg4MetaIsPictureAvailable(handle, 0, &blobSize, &dataSize, 0x01), S_OK);
  EXPECT_EQ(Mpeg4MetaIsPictureAvailable(handle, 3, nullptr, nullptr, 0x01), S_FALSE);
  EXPECT_EQ(Mpeg4MetaIsPictureAvailable(handle, 0, nullptr, nullptr, 0x01), S_OK);
  const Bytes png = mp4box_test::ReadWhole(*files / "cover.png");
  EXPECT_EQ(dataSize, png.size());
  HGLOBAL small = GlobalAlloc(GMEM_FIXED, blobSize - 1);
  EXPECT_EQ(Mpeg4MetaGetPicture(handle, 0, static_cast<QkPictureBlob*>(GlobalLock(small)), 0x01), QK_E_BUFFERTOOSMALL);
  GlobalFree(small);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, blobSize);
  auto* blob = static_cast<QkPictureBlob*>(GlobalLock(block));
  ASSERT_EQ(Mpeg4MetaGetPicture(handle, 0, blob, 0x01), S_OK);
  EXPECT_EQ(QkPicture_GetPictureType(blob), 0u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(QkPicture_GetMimeType(blob))), u"image/png");
  const BYTE* data = QkPicture_GetPictureData(blob);
  EXPECT_EQ(Bytes(data, data + QkPicture_GetPictureDataSize(blob)), png);

  // A picture of a type the map holds is not replaced; another type is added without a load.
  QkPictureBlob* other = QkPicture_CreateMeta(0, u"image/jpeg", nullptr, 2, "ab");
  EXPECT_EQ(Mpeg4MetaAddPicture(handle, other), S_OK);
  blob->pictureType = 99;
  EXPECT_EQ(Mpeg4MetaGetPicture(handle, 0, blob, 0x01), S_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(QkPicture_GetMimeType(blob))), u"image/png");
  QkPicture_SetMeta(other, QkPicture_GetPictureTotalSize(other), 5, u"image/jpeg", nullptr, 2, "ab");
  EXPECT_EQ(Mpeg4MetaAddPicture(handle, other), S_OK);
  EXPECT_EQ(Mpeg4MetaIsPictureAvailable(handle, 5, nullptr, &dataSize, 0x01), S_OK);
  EXPECT_EQ(dataSize, 2u);
  GlobalUnlock(block), GlobalFree(block);
  HGLOBAL h = GlobalHandle(other);
  GlobalUnlock(h), GlobalFree(h);
  EXPECT_EQ(Mpeg4MetaIsQmfmfAvailable(handle, nullptr, nullptr), QK_E_NOTFOUND);
  EXPECT_EQ(Mpeg4MetaGetQmfmf(handle, nullptr), S_FALSE);
}

// An exception from a scheme reader becomes a code at the boundary, and the failed load is not
// remembered: the next call reads again.
TEST_F(Mpeg4MetaApi, ExceptionsBecomeCodesAndFailedLoadsAreRetried) {
  ASSERT_TRUE(made);
  Name(*files / "one.m4a");
  static int calls = 0;
  calls = 0;
  fileutil::SetMetaSchemeReader(0x08, [](fileutil::MetaMap&, fileutil::Boxes*, std::istream&) {
    if (++calls == 1) throw fileutil::EXCEPTION_Invalid_Format();
    if (calls == 2) throw std::bad_alloc();
  });
  IStream* s = nullptr;
  EXPECT_EQ(Mpeg4MetaGetAllSummaryInfo(handle, &s, 0x09), QK_E_BADFORMAT);
  EXPECT_EQ(Mpeg4MetaGetAllSummaryInfo(handle, &s, 0x09), E_OUTOFMEMORY);
  EXPECT_EQ(Summary(0x09).at("INAM"_fcc), u"One");
  EXPECT_EQ(calls, 3);
  fileutil::SetMetaSchemeReader(0x08, [](fileutil::MetaMap& map, fileutil::Boxes* tree, std::istream& file) {
    fileutil::GetVorletMetaData(map, tree, file).doIt();
  });
}

// Masks that share a bit are served from memory (the file is not opened again: here it is gone);
// a mask without a common bit, a reset or a new name loads again.
TEST_F(Mpeg4MetaApi, OverlappingMasksReadTheFileOnce) {
  ASSERT_TRUE(made);
  const auto first = Copy("one.m4a"), second = Copy("two.m4a");
  Name(first);
  EXPECT_EQ(Summary(0x01).at("INAM"_fcc), u"One");
  std::filesystem::rename(first, dir / "moved.m4a");
  EXPECT_EQ(Summary(0x03).at("INAM"_fcc), u"One");  // served from memory
  EXPECT_EQ(Summary(0x02).count(0xFFFFFFFFu), 1u);  // no common bit: loads, and the file is gone
  std::filesystem::rename(dir / "moved.m4a", first);
  EXPECT_EQ(Summary(0x02).count(0xFFFFFFFFu), 0u);  // the failure was not remembered
  EXPECT_EQ(Summary(0x01).at("INAM"_fcc), u"One");
  Name(second);                                    // a new name forgets the old file's values
  EXPECT_EQ(Summary(0x01).at("INAM"_fcc), u"Two");
  std::filesystem::remove(second);
  EXPECT_EQ(Summary(0x01).at("INAM"_fcc), u"Two");
  EXPECT_EQ(Mpeg4MetaReset(handle), S_OK);
  EXPECT_EQ(Summary(0x01).count(0xFFFFFFFFu), 1u);
}

}  // namespace

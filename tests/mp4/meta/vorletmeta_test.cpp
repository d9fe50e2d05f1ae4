// Memory-card metadata read through the C API from files a Python script builds (PIL draws the
// thumbnails): texts by tag and encoding, thumbnails by sample description index with their bytes
// checked against the PNG files (identify and pngcheck read what we return), offsets from the
// sample-data box or absolute, offsets past the end of the file; a rewrite copies the boxes as
// they were.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "formats/riff/qkumid.h"
#include "mp4/box/boxreader.h"
#include "mp4/box/boxrewrite.h"
#include "mp4/box/mp4box_fixture.h"
#include "mp4/meta/makermeta.h"
#include "mp4/meta/metastreams.h"
#include "mp4/meta/mpeg4meta.h"

namespace {

using namespace fileutil;
using mp4box_test::Bytes;
using mp4box_test::Shell;

// argv: output file, "sample" (thumbnails in the sample-data box at offset 5000) or "absolute"
// (no sample-data box: thumbnails in a free box, offsets from the start of the file), folder for
// the two PNG files.
constexpr const char* kFixture = R"PY(
import io, struct, sys
from PIL import Image
out, mode, folder = sys.argv[1], sys.argv[2], sys.argv[3]
def box(t, b): return struct.pack('>I', 8 + len(b)) + t + b
def full(t, b): return box(t, b'\0\0\0\0' + b)
def png(w, h, colour):
    o = io.BytesIO(); Image.new('RGB', (w, h), colour).save(o, 'PNG'); return o.getvalue()
small, big = png(160, 120, 'red'), png(640, 480, 'blue')
open(folder + '/small.png', 'wb').write(small); open(folder + '/big.png', 'wb').write(big)
def entry(tag, enc, data): return struct.pack('>HIHH', 10 + len(data), tag, 0x15C7, enc) + data
def pngentry(w, h):
    return box(b'PNG ', bytes(6) + struct.pack('>H', 1) + bytes(16) + struct.pack('>HHIII', w, h, 0x480000, 0x480000, 0)
               + struct.pack('>H', 1) + bytes(32) + struct.pack('>Hh', 24, -1))
def mdst(rows): return full(b'MDST', struct.pack('>I', len(rows)) + b''.join(struct.pack('>III', *r) + bytes(8) for r in rows))
texts = [entry(1, 1, 'Ti\0'.encode('utf-16-be')), entry(4, 1, 'First'.encode('utf-16-be')),
         entry(5, 1, 'Second'.encode('utf-16-be')), entry(3, 2, '2024'.encode('utf-16-be')),
         entry(7, 1, 'Note'.encode('utf-16-be')), entry(0x99, 1, 'x'.encode('utf-16-be')), entry(8, 1, b'')]
mtdt = box(b'MTDT', struct.pack('>H', len(texts)) + b''.join(texts))
def build(rows, base):
    stsd = full(b'stsd', struct.pack('>I', 2) + pngentry(160, 120) + pngentry(640, 480))
    mtsm = box(b'MTSM', full(b'MTHD', bytes(20)) + stsd + mdst(rows))
    usmt = box(b'uuid', bytes.fromhex('55534D5421D24FCEBB88695CFAC9C740') + mtdt + mtsm)
    outside = box(b'MTDT', struct.pack('>H', 1) + entry(7, 1, 'Outside'.encode('utf-16-be'))) + mdst([(1, base, 4)])
    moov = box(b'moov', box(b'udta', usmt + outside))
    head = box(b'ftyp', b'mp42\0\0\0\0mp42') + moov
    return head + box(b'free', bytes(5000 - len(head) - 8))
if mode == 'sample':
    rows = [(2, 24 + len(small), len(big)), (1, 24, len(small)), (3, 24, 10)]
    data = build(rows, 0)
    assert len(data) == 5000
    data += box(b'uuid', bytes.fromhex('4D54534421D24FCEBB88695CFAC9C740') + small + big)
else:
    rows = [(2, 5008 + len(small), len(big)), (1, 5008, len(small)), (1, 0x7FFFFFF0, 100), (2, 5008, 1 << 30)]
    data = build(rows, 0) + box(b'free', small + big)
open(out, 'wb').write(data + box(b'mdat', b'\0' * 16))
)PY";

class VorletMeta : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Mpeg4MetaStartUp(), S_OK);
    mp4box_test::WriteWhole(dir / "fixture.py", Bytes(kFixture, kFixture + std::char_traits<char>::length(kFixture)));
    handle = Mpeg4MetaCreate();
  }
  void TearDown() override {
    Mpeg4MetaDestroy(handle);
    Mpeg4MetaShutDown();
  }
  std::filesystem::path Make(const std::string& mode) {
    const auto path = dir / (mode + ".mp4");
    EXPECT_EQ(Shell("/usr/bin/python3 " + (dir / "fixture.py").string() + " " + path.string() + " " + mode + " " +
                    (dir / "").string()),
              0)
        << "python3-pil is needed (scripts/bootstrap)";
    const std::u16string wide = mp4box_test::Wide(path);
    EXPECT_EQ(Mpeg4MetaSetFileName(handle, reinterpret_cast<LPCWSTR>(wide.c_str())), S_OK);
    return path;
  }
  std::map<uint32_t, std::u16string> Texts() {
    IStream* summary = nullptr;
    EXPECT_EQ(Mpeg4MetaGetAllSummaryInfo(handle, &summary, MPEG4META_MEMORYCARD), S_OK);
    MetaMap map;
    map.init(summary);
    if (summary) summary->Release();
    return {map.items().begin(), map.items().end()};
  }
  // The picture's description and bytes, or nothing when there is none.
  std::pair<std::u16string, Bytes> Picture(int32_t type) {
    DWORD blobSize = 0;
    if (Mpeg4MetaIsPictureAvailable(handle, type, &blobSize, nullptr, MPEG4META_MEMORYCARD) != S_OK) return {};
    HGLOBAL block = GlobalAlloc(GMEM_FIXED, blobSize);
    auto* blob = static_cast<QkPictureBlob*>(GlobalLock(block));
    EXPECT_EQ(Mpeg4MetaGetPicture(handle, type, blob, MPEG4META_MEMORYCARD), S_OK);
    EXPECT_EQ(QkPicture_GetPictureType(blob), DWORD(type));
    const auto* data = reinterpret_cast<const char*>(QkPicture_GetPictureData(blob));
    std::pair<std::u16string, Bytes> result{reinterpret_cast<const char16_t*>(QkPicture_GetDescription(blob)),
                                            Bytes(data, data + QkPicture_GetPictureDataSize(blob))};
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(QkPicture_GetMimeType(blob))), u"image/png");
    GlobalUnlock(block);
    GlobalFree(block);
    return result;
  }

  mp4box_test::TempFolder dir;
  HMPEG4META handle = nullptr;
};

TEST_F(VorletMeta, TextsAndThumbnailsFromTheSampleDataBox) {
  Make("sample");
  const std::map<uint32_t, std::u16string> texts = {
      {"INAM"_fcc, u"Ti"}, {"ISFT"_fcc, u"First"}, {"ICMT"_fcc, u"Note"}, {"IKEY"_fcc, u""}};
  EXPECT_EQ(Texts(), texts);  // encoding 2 and unknown tags add nothing; the box outside is ignored

  const auto first = Picture(0xFF00), second = Picture(0xFF01);
  EXPECT_EQ(first.first, u"640x480");
  EXPECT_EQ(first.second, mp4box_test::ReadWhole(dir / "big.png"));
  EXPECT_EQ(second.first, u"160x120");
  EXPECT_EQ(second.second, mp4box_test::ReadWhole(dir / "small.png"));
  EXPECT_TRUE(Picture(0xFF02).second.empty());  // index 3 has no PNG entry
  // The bytes we return are PNG files of those sizes.
  mp4box_test::WriteWhole(dir / "ours.png", first.second);
  std::string identify;
  Shell("identify -format '%wx%h' " + (dir / "ours.png").string() + " && pngcheck -q " + (dir / "ours.png").string(),
        &identify);
  EXPECT_EQ(identify, "640x480");
}

TEST_F(VorletMeta, AbsoluteOffsetsWithoutASampleDataBoxAndOffsetsPastTheEnd) {
  Make("absolute");
  EXPECT_EQ(Picture(0xFF00).second, mp4box_test::ReadWhole(dir / "big.png"));
  EXPECT_EQ(Picture(0xFF01).second, mp4box_test::ReadWhole(dir / "small.png"));
  DWORD size = 0;
  EXPECT_EQ(Mpeg4MetaIsPictureAvailable(handle, 0xFF02, nullptr, &size, MPEG4META_MEMORYCARD), S_FALSE);
  // A size beyond the end of the file: what the file holds from the offset.
  const Bytes all = mp4box_test::ReadWhole(dir / "absolute.mp4");
  EXPECT_EQ(Picture(0xFF03).second, Bytes(all.begin() + 5008, all.end()));
}

// An update of the file (here: the maker box) copies the memory-card boxes byte for byte.
TEST_F(VorletMeta, RewriteCopiesTheMemoryCardBoxes) {
  const auto path = Make("sample");
  const Bytes before = mp4box_test::ReadWhole(path);
  const std::u16string wide = mp4box_test::Wide(path);
  {
    std::unique_ptr<Boxes> tree(BoxReader(wide.c_str()).readMetaForUpdate());
    MetaMap map;
    map.add("IAAT"_fcc, u"X");
    PutQuenlo3GPPMetaData(map, tree.get()).doIt();
    ASSERT_EQ(RewriteBoxFile(wide.c_str(), tree.get()), S_OK);
  }
  const Bytes after = mp4box_test::ReadWhole(path);
  ASSERT_GT(after.size(), before.size());
  // Everything up to the end of the original 'mdat' is unchanged; the container follows it.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  ASSERT_EQ(Mpeg4MetaReset(handle), S_OK);
  EXPECT_EQ(Texts().at("INAM"_fcc), u"Ti");
  EXPECT_EQ(Picture(0xFF01).second, mp4box_test::ReadWhole(dir / "small.png"));
}

}  // namespace

// EXIF: tags of JPEGs that exiftool wrote and of little- and big-endian TIFFs read equal to
// exiftool's values; the segment we write read back by exiftool and exiv2; the default thumbnail layout; the
// kept segments and the untouched file on failure; damaged segments and the date conversions.
#include <algorithm>

#include "formats/riff/qkexif.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/files/qkjpeg.h"
#include "riff_fixture.h"

using namespace riff_test;

namespace {

struct ExifItems {
  tQKLIST* l = nullptr;
  ExifItems() { QkList_CreateExZ(&l, sizeof(void*), 4, 4, QKLIST_HEAPITEMS); }
  ~ExifItems() { QkList_Destroy(l); }
  const QKMETA_SUM_TAG* At(int i) const { return reinterpret_cast<QKMETA_SUM_TAG**>(l->items)[i]; }
  // The text of an item by id (empty when absent).
  std::string TextOf(DWORD id) const {
    for (int i = 0; i < l->itemCount; ++i)
      if (At(i)->dwMetaId == id) {
        const char16_t* t = reinterpret_cast<const char16_t*>(At(i) + 1);
        std::string s;
        for (; *t; ++t) s.push_back(char(*t));
        return s;
      }
    return "<none>";
  }
};

class Exif : public RiffTest {
 protected:
  LPCWSTR W(const std::string& name) {
    keep_.push_back(Path(name));
    return reinterpret_cast<LPCWSTR>(keep_.back().c_str());
  }
  std::string ExifTool(const std::string& args) {
    std::string out;
    EXPECT_EQ(Tool("exiftool " + args, &out), 0) << out;
    return out;
  }
  // A 16 x 16 JPEG made by ffmpeg (with its JFIF APP0 segment).
  Bytes TinyJpeg() {
    if (jpeg_.empty()) {
      Tool("ffmpeg -v error -y -f lavfi -i color=c=red:s=16x16 -frames:v 1 tiny.jpg");
      jpeg_ = Read("tiny.jpg");
      EXPECT_GT(jpeg_.size(), 100u);
    }
    return jpeg_;
  }
  std::vector<std::u16string> keep_;
  CQkExifMetaDataHelper exif_;
  Bytes jpeg_;
};

TEST_F(Exif, ReadsWhatExiftoolWrites) {
  const std::string tags =
      "-Make=Maker -Model=M1 -ModifyDate='2024:01:02 03:04:05' -Artist=Ann -Copyright='(c) Ann' "
      "-DateTimeOriginal='2023:12:31 23:59:58' -CreateDate='2023:12:31 23:59:59' -ExifIFD:Flash#=1";
  Write("a.jpg", TinyJpeg());
  // XMP first, Exif second: the Exif segment is still found.
  ExifTool("-q -overwrite_original -XMP-dc:Title=T a.jpg");
  ExifTool("-q -overwrite_original " + tags + " a.jpg");
  // TIFF files in both byte orders, made from a tiny image by python3 and tagged by exiftool.
  for (const char* order : {"II", "MM"}) {
    const std::string name = std::string(order) + ".tif";
    const char end = order[0] == 'I' ? '<' : '>';
    Tool(std::string("/usr/bin/python3 -c \"import struct;e='") + end + "';"
         "h=b'" + order + "'+struct.pack(e+'HI',42,8);"
         "d=[(256,3,1,1),(257,3,1,1),(258,3,1,8),(259,3,1,1),(262,3,1,1),(273,4,1,100),(277,3,1,1),(278,3,1,1),(279,4,1,1)];"
         "ifd=struct.pack(e+'H',len(d))+b''.join(struct.pack(e+'HHI',t,ty,c)+(struct.pack(e+'HH',v,0) if ty==3 else struct.pack(e+'I',v)) for t,ty,c,v in d)+b'\\0'*4;"
         "b=h+ifd;b+=b'\\0'*(100-len(b))+b'\\x80';open('" + name + "','wb').write(b)\"");
    ExifTool("-q -overwrite_original " + tags + " " + name);
  }
  for (const char* name : {"a.jpg", "II.tif", "MM.tif"}) {
    SCOPED_TRACE(name);
    ExifItems list;
    const std::string n = name;
    const HRESULT hr = n.back() == 'g' ? exif_.AddExifTagsToSummaryListFromJpeg(W(name), list.l)
                                       : exif_.AddExifTagsToSummaryListFromTiff(W(name), list.l);
    EXPECT_TRUE(SUCCEEDED(hr));
    EXPECT_EQ(list.TextOf(0x650010F2), "Maker");
    EXPECT_EQ(list.TextOf(0x65001102), "M1");
    EXPECT_EQ(list.TextOf(0x65001322), "2024:01:02 03:04:05");
    EXPECT_EQ(list.TextOf(0x650013B2), "Ann");
    EXPECT_EQ(list.TextOf(0x65182982), "(c) Ann");
    EXPECT_EQ(list.TextOf(0x65190032), "2023:12:31 23:59:58");
    EXPECT_EQ(list.TextOf(0x65190042), "2023:12:31 23:59:59");
    EXPECT_EQ(list.TextOf(0x65192093), "1");
    // What exiftool itself reads back.
    const std::string out = ExifTool("-s -s -s -Make -Artist -Copyright " + n);
    EXPECT_EQ(out, "Maker\nAnn\n(c) Ann\n");
  }
}

TEST_F(Exif, WrittenSegmentReadByExiftoolAndByUs) {
  Bytes jpeg = TinyJpeg();
  // An XMP APP1 and an ICC APP2 segment stay; the JFIF APP0 goes.
  const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  Bytes app1 = {0xFF, 0xE1, 0, BYTE(2 + xmp.size())};
  app1.insert(app1.end(), xmp.begin(), xmp.end());
  const Bytes app2 = {0xFF, 0xE2, 0, 6, 'I', 'C', 'C', 0};
  jpeg.insert(jpeg.begin() + 20, app2.begin(), app2.end());
  jpeg.insert(jpeg.begin() + 20, app1.begin(), app1.end());
  Write("t.jpg", jpeg);

  ExifItems list;
  ASSERT_EQ(exif_.AddStringExifTagToSummaryList(list.l, 0x0110, 0, u"Model X"), S_OK);
  ASSERT_EQ(exif_.AddStringExifTagToSummaryList(list.l, 0x010F, 0, u"Maker"), S_OK);
  ASSERT_EQ(exif_.AddStringExifTagToSummaryList(list.l, 0x9003, 1, u"2020:05:06 07:08:09"), S_OK);
  ASSERT_EQ(exif_.AddStringExifTagToSummaryList(list.l, 0x8298, 1, u"Mine"), S_OK);  // as read from files
  ASSERT_EQ(exif_.AddExifTagToSummaryList(list.l, 0x9209, 1, 3, 4, u"1"), S_OK);     // Flash as read
  ASSERT_EQ(exif_.AddDefaultThumbnailExifTagsToSummaryList(list.l), S_OK);
  ASSERT_EQ(exif_.UpdateExifTagsFromSummaryList(W("t.jpg"), list.l), S_OK);

  const Bytes out = Read("t.jpg");
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0xFF, 0xD8, 0xFF, 0xE1}));
  const std::string tool = ExifTool(
      "-s -s -Make -Model -Copyright -DateTimeOriginal -Flash# -XResolution -ResolutionUnit# -ExifVersion "
      "-ComponentsConfiguration# -ColorSpace# -ExifImageWidth -ExifImageHeight -InteropIndex -InteropVersion "
      "-XMPToolkit -ICC_Profile:all -JFIFVersion t.jpg");
  EXPECT_NE(tool.find("Make: Maker\n"), std::string::npos) << tool;
  EXPECT_NE(tool.find("Model: Model X\n"), std::string::npos) << tool;
  EXPECT_NE(tool.find("Copyright: Mine\n"), std::string::npos) << tool;
  EXPECT_NE(tool.find("DateTimeOriginal: 2020:05:06 07:08:09\n"), std::string::npos) << tool;
  EXPECT_NE(tool.find("Flash: 1\n"), std::string::npos) << tool;
  EXPECT_NE(tool.find("XResolution: 72\n"), std::string::npos) << tool;
  EXPECT_NE(tool.find("ExifVersion: 0221\n"), std::string::npos) << tool;
  EXPECT_NE(tool.find("ExifImageWidth: 160\n"), std::string::npos) << tool;
  EXPECT_NE(tool.find("ExifImageHeight: 120\n"), std::string::npos) << tool;
  EXPECT_NE(tool.find("InteropIndex: THM"), std::string::npos) << tool;
  EXPECT_NE(tool.find("InteropVersion: 0100\n"), std::string::npos) << tool;
  EXPECT_EQ(tool.find("JFIFVersion"), std::string::npos) << tool;
  std::string warnings;
  Tool("exiftool -validate -warning -a t.jpg", &warnings);
  EXPECT_NE(warnings.find("Validate"), std::string::npos) << warnings;
  // Only the test's stand-in ICC segment draws a remark; nothing about the Exif structure.
  for (const char* word : {"IFD", "Exif", "Interop", "offset", "order"}) EXPECT_EQ(warnings.find(word), std::string::npos) << warnings;
  // exiv2 reads the same values.
  std::string exiv2;
  ASSERT_EQ(Tool("exiv2 -PEkv t.jpg 2>&1", &exiv2), 0) << exiv2;
  for (const char* line : {"Exif.Image.Make                               Maker\n",
                           "Exif.Image.Model                              Model X\n",
                           "Exif.Image.Copyright                          Mine\n",
                           "Exif.Photo.DateTimeOriginal                   2020:05:06 07:08:09\n",
                           "Exif.Photo.Flash                              1\n",
                           "Exif.Image.XResolution                        7200000/100000\n",
                           "Exif.Photo.PixelXDimension                    160\n",
                           "Exif.Iop.InteroperabilityIndex                THM\n"})
    EXPECT_NE(exiv2.find(line), std::string::npos) << line << exiv2;
  EXPECT_EQ(exiv2.find("Warning"), std::string::npos) << exiv2;
  EXPECT_EQ(exiv2.find("Error"), std::string::npos) << exiv2;
  // The XMP and ICC segments follow the new Exif segment.
  const std::string bytes(out.begin(), out.end());
  EXPECT_NE(bytes.find(xmp), std::string::npos);
  EXPECT_NE(bytes.find("ICC"), std::string::npos);
  EXPECT_EQ(bytes.find("JFIF"), std::string::npos);

  // And we read our own file back.
  ExifItems back;
  EXPECT_EQ(exif_.AddExifTagsToSummaryListFromJpeg(W("t.jpg"), back.l), S_OK);
  EXPECT_EQ(back.TextOf(0x650010F2), "Maker");
  EXPECT_EQ(back.TextOf(0x65182982), "Mine");
  EXPECT_EQ(back.TextOf(0x65192093), "1");
}

// The default thumbnail tags alone: 0th IFD of 5 entries with the rationals at 74 and 82, Exif IFD
// of 7, Interoperability IFD of 2.
TEST_F(Exif, DefaultThumbnailLayout) {
  Write("d.jpg", TinyJpeg());
  ExifItems list;
  ASSERT_EQ(exif_.AddDefaultThumbnailExifTagsToSummaryList(list.l), S_OK);
  ASSERT_EQ(list.l->itemCount, 12);
  ASSERT_EQ(exif_.UpdateExifTagsFromSummaryList(W("d.jpg"), list.l), S_OK);
  const Bytes f = Read("d.jpg");
  const size_t t = 12;  // TIFF header
  auto u16 = [&](size_t at) { return uint32_t(f[t + at] | f[t + at + 1] << 8); };
  EXPECT_EQ(u16(8), 5u);
  EXPECT_EQ(u16(8 + 2 + 4 * 12), 0x8769u);
  EXPECT_EQ(Get32(f, t + 8 + 2 + 8), 74u);       // XResolution's value
  EXPECT_EQ(Get32(f, t + 8 + 2 + 12 + 8), 82u);  // YResolution's value
  EXPECT_EQ(Get32(f, t + 74), 7200000u);
  const uint32_t exifAt = Get32(f, t + 8 + 2 + 4 * 12 + 8);
  EXPECT_EQ(exifAt, 90u);
  EXPECT_EQ(u16(exifAt), 7u);
  const uint32_t interopAt = Get32(f, t + exifAt + 2 + 6 * 12 + 8);
  EXPECT_EQ(u16(exifAt + 2 + 6 * 12), 0xA005u);
  EXPECT_EQ(u16(interopAt), 2u);
}

TEST_F(Exif, FailuresLeaveTheImageAndDamagedSegmentsAreSafe) {
  // An unwritable item (a SHORT of 3 bytes) fails before the file is touched.
  Write("k.jpg", TinyJpeg());
  ExifItems bad;
  ASSERT_EQ(exif_.AddExifTagToSummaryList(bad.l, 0x0128, 0, 3, 3, "abc"), S_OK);
  EXPECT_EQ(exif_.UpdateExifTagsFromSummaryList(W("k.jpg"), bad.l), E_FAIL);
  EXPECT_TRUE(Read("k.jpg") == TinyJpeg());
  // A segment past 65535 bytes is refused the same way.
  ExifItems big;
  const Bytes blob(70000, 'x');
  ASSERT_EQ(exif_.AddExifTagToSummaryList(big.l, 0x927C, 1, 7, DWORD(blob.size()), blob.data()), S_OK);
  EXPECT_EQ(exif_.UpdateExifTagsFromSummaryList(W("k.jpg"), big.l), E_FAIL);
  EXPECT_TRUE(Read("k.jpg") == TinyJpeg());
  // Not a JPEG.
  Write("n.jpg", Fill(10));
  ExifItems any;
  exif_.AddDefaultThumbnailExifTagsToSummaryList(any.l);
  EXPECT_EQ(exif_.UpdateExifTagsFromSummaryList(W("n.jpg"), any.l), E_FAIL);

  // Readers: a zero-length segment, offsets and counts past the segment, an IFD loop.
  auto exifJpeg = [](const Bytes& tiff) {
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE1, BYTE((tiff.size() + 8) >> 8), BYTE(tiff.size() + 8), 'E', 'x', 'i', 'f', 0, 0};
    b.insert(b.end(), tiff.begin(), tiff.end());
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
  };
  Bytes ifd = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0};
  // Make: 100 bytes at offset 0x7FFFFFF0; Exif pointer to the 0th IFD itself.
  ifd.insert(ifd.end(), {0x0F, 0x01, 2, 0, 100, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0x7F});
  ifd.insert(ifd.end(), {0x69, 0x87, 4, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0});
  const struct {
    const char* what;
    Bytes file;
  } damaged[] = {
      {"zero length", {0xFF, 0xD8, 0xFF, 0xE1, 0, 0, 0, 0, 0, 0}},
      {"bad offsets", exifJpeg(ifd)},
      {"cut header", exifJpeg({'M', 'M', 0})},
      {"length past the file", {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I'}},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.what);
    Write("x.jpg", d.file);
    ExifItems list;
    exif_.AddExifTagsToSummaryListFromJpeg(W("x.jpg"), list.l);
    EXPECT_EQ(list.l->itemCount, 0);
    EXPECT_TRUE(Read("x.jpg") == d.file);
  }
}

TEST(ExifDates, ConversionsBothWays) {
  CQkExifMetaDataHelper exif;
  char16_t spaced[] = u"    :  :     :  :  ";
  double date = 0;
  EXPECT_EQ(exif.ParseExifLocalDateTimeStringToUtc(reinterpret_cast<LPWSTR>(spaced), &date), E_FAIL);
  char16_t text[] = u"2024:02:29 12:30:15 extra";
  ASSERT_EQ(exif.ParseExifLocalDateTimeStringToUtc(reinterpret_cast<LPWSTR>(text), &date), S_OK);
  EXPECT_EQ(std::u16string(text), u"2024:02:29:12:30:15");
  // The local time's UTC equivalent as an OLE date (days since 1899-12-30).
  SYSTEMTIME local{2024, 2, 0, 29, 12, 30, 15, 0}, utc{};
  ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
  const double expected = 45351.0 + (utc.wDay - 29) + (utc.wHour * 3600 + utc.wMinute * 60 + utc.wSecond) / 86400.0;
  EXPECT_NEAR(date, expected, 1e-6);
  char16_t bad[] = u"2024:13:40 12:30:15";
  EXPECT_EQ(exif.ParseExifLocalDateTimeStringToUtc(reinterpret_cast<LPWSTR>(bad), &date), E_FAIL);

  WCHAR out[20];
  const SYSTEMTIME t{2001, 2, 0, 3, 4, 5, 6, 0};
  EXPECT_EQ(exif.SystemTimeToLocalDateTimeString(&t, out, 19), E_FAIL);
  EXPECT_EQ(out[0], 0);
  ASSERT_EQ(exif.SystemTimeToLocalDateTimeString(&t, out, 20), S_OK);
  EXPECT_EQ(std::u16string(out), u"2001:02:03 04:05:06");
  EXPECT_EQ(exif.SystemTimeToLocalDateTimeString(&t, nullptr, 20), E_INVALIDARG);
}

}  // namespace

// The image core's THM thumbnail with this subsystem's EXIF writer (as start-up registers it):
// SOI, then the Exif segment, no JFIF APP0; exiftool reads the thumbnail tags, the texts and the
// image's own pixel dimensions.
TEST_F(Exif, ThumbnailFileCarriesTheThumbnailTags) {
  qk::img::RegisterThmExifWriter(&qk::WriteThumbnailExif);
  BITMAPINFOHEADER* dib = nullptr;
  ASSERT_EQ(QkDibAlloc(&dib, 27, 64, 48, nullptr, 0, 1, 0), S_OK);
  ASSERT_EQ(QkSaveDiskTHMDib(W("t.thm"), u"Maker", u"Cam 2", u"Suite", u"2024:05:06 07:08:09", u"", dib, nullptr,
                             nullptr),
            S_OK);
  EXPECT_EQ(QkSaveDiskTHMDib(W("n.thm"), u"Maker", nullptr, u"", u"", u"", dib, nullptr, nullptr), E_INVALIDARG);
  QkDibFree(dib, 0);
  const Bytes file = Read("t.thm");
  ASSERT_GT(file.size(), 12u);
  EXPECT_EQ(file[2], 0xFF);
  EXPECT_EQ(file[3], 0xE1);
  EXPECT_EQ(std::string(file.begin() + 6, file.begin() + 10), "Exif");
  EXPECT_EQ(std::search(file.begin(), file.end(), std::begin("JFIF"), std::end("JFIF") - 1), file.end());
  const std::string out = ExifTool(
      "-s -s -s -f -XResolution -YResolution -ResolutionUnit -YCbCrPositioning -ExifVersion -ComponentsConfiguration "
      "-FlashpixVersion -ColorSpace -ExifImageWidth -ExifImageHeight -InteropIndex -InteropVersion -Make -Model "
      "-Software -DateTimeOriginal -ImageWidth -ImageHeight t.thm");
  EXPECT_EQ(out,
            "72\n72\ninches\nCo-sited\n0221\nY, Cb, Cr, -\n0100\nsRGB\n64\n48\nTHM - DCF thumbnail file\n0100\n"
            "Maker\nCam 2\nSuite\n2024:05:06 07:08:09\n64\n48\n");
}

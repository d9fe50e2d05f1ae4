// Reading files tagged by other tools (ffmpeg, AtomicParsley) and updating files in place through
// the C API: what ffprobe, AtomicParsley and mutagen then read, the audio unchanged, the items of
// other tools kept, and failures that leave the file as it was.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "mp4/box/boxreader.h"
#include "mp4/box/boxrewrite.h"
#include "mp4/box/mp4common.h"
#include "mp4/box/mp4box_fixture.h"
#include "mp4/meta/metastreams.h"
#include "mp4/meta/mpeg4meta.h"

namespace update_test {

using fileutil::operator""_fcc;
using mp4box_test::Bytes;
using mp4box_test::Shell;
using Items = std::map<uint32_t, std::u16string>;

std::string Utf8(const std::u16string& text) { return std::filesystem::path(text).string(); }

// The output of a command (its exit code checked by the caller through ok).
std::string Output(const std::string& command, bool* ok = nullptr) {
  std::string out;
  const int rc = Shell(command + " 2>&1", &out);
  if (ok) *ok = rc == 0;
  return out;
}

uint32_t GetBe32(const Bytes& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}
void PutBe32(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (24 - 8 * i));
}
// The offset of the header of the first box of that type (its size field), found by its name.
size_t BoxAt(const Bytes& b, const char* type) {
  const std::string s(b.begin(), b.end());
  const size_t at = s.find(type);
  return at == std::string::npos || at < 4 ? std::string::npos : at - 4;
}

class MetaUpdate : public ::testing::Test {
 protected:
  // The suite's files, made once: covers, an ffmpeg-tagged m4a, an m4a tagged by AtomicParsley
  // (many items, two covers, a numeric genre), a plain mp4, a 3gp with asset boxes, an mp4 with
  // QuickTime's key list, an mp4 with an ID3v2 tag written by AtomicParsley, and files of other
  // formats (WAVE, MP3, ADTS, Matroska, MPEG transport stream).
  static void SetUpTestSuite() {
    files = new mp4box_test::TempFolder;
    const auto f = [](const char* name) { return (*files / name).string(); };
    const std::string tone = "ffmpeg -nostdin -v error -y -f lavfi -i sine=d=0.2 -c:a aac ";
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i color=red:s=8x8 -frames:v 1 " + f("cover.png") +
        " && ffmpeg -nostdin -v error -y -f lavfi -i color=blue:s=16x16 -frames:v 1 " + f("cover.jpg") + " && " + tone +
        "-metadata title=Ti -metadata artist=Ar -metadata album=Al -metadata track=7/10 -metadata date=2020 " + f("ff.m4a") +
        " && " + tone + f("ap.m4a") + " && AtomicParsley " + f("ap.m4a") +
        " --overWrite --title 'AP Title' --artist Art --album Alb --tracknum 7/10 --disk 1/2 --bpm 120"
        " --compilation true --lyrics 'la la' --genre Rock --comment Cm --year 2011 --artwork " + f("cover.jpg") +
        " --artwork " + f("cover.png") + " >/dev/null && " + tone + "-f mp4 " + f("plain.mp4") + " && " + tone +
        "-ar 8000 -f 3gp -metadata title=Tit -metadata album=Alb -metadata artist=Art -metadata date=2009 " +
        f("clip.3gp") + " && " + tone + "-movflags use_metadata_tags -metadata title=KT -metadata artist=KA "
        "-metadata com.example.custom=Hello " + f("keys.mp4") + " && " + tone + "-f mp4 " + f("id3.mp4") +
        " && AtomicParsley " + f("id3.mp4") +
        " --ID3Tag TIT2 'Id Title' --ID3Tag TPE1 'Id Art' --ID3Tag TALB 'Id Alb' --overWrite >/dev/null"
        " && ffmpeg -nostdin -v error -y -f lavfi -i sine=d=0.1 -f lavfi -i color=green:s=16x16:d=0.1 -map 0 " +
        f("tone.wav") + " -map 0 " + f("tone.mp3") + " -map 0 -c:a aac " + f("tone.aac") +
        " -map 0 -map 1 -c:v mpeg4 " + f("av.mkv") + " -map 0 -map 1 -c:v mpeg4 " + f("av.ts");
    made = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() { delete files; }
  static bool HaveMutagen() { return Shell("/usr/bin/python3 -c 'import mutagen' >/dev/null 2>&1") == 0; }

  void SetUp() override {
    ASSERT_TRUE(made);
    ASSERT_EQ(Mpeg4MetaStartUp(), S_OK);
    handle = Mpeg4MetaCreate();
  }
  void TearDown() override {
    Mpeg4MetaDestroy(handle);
    Mpeg4MetaShutDown();
  }
  std::filesystem::path Copy(const std::string& name, const std::string& as = "") {
    const auto to = dir / (as.empty() ? name : as);
    std::filesystem::copy_file(*files / name, to);
    return to;
  }
  void Name(HMPEG4META h, const std::filesystem::path& p) {
    const std::u16string w = mp4box_test::Wide(p);
    ASSERT_EQ(Mpeg4MetaSetFileName(h, reinterpret_cast<LPCWSTR>(w.c_str())), S_OK);
  }
  // The file's items by a fresh handle.
  Items Read(const std::filesystem::path& p, DWORD mask) {
    HMPEG4META h = Mpeg4MetaCreate();
    Name(h, p);
    IStream* s = nullptr;
    Items items;
    if (Mpeg4MetaGetAllSummaryInfo(h, &s, mask) == S_OK) {
      fileutil::MetaMap map;
      map.init(s);
      s->Release();
      items = map.items();
    }
    Mpeg4MetaDestroy(h);
    return items;
  }
  static IStream* Summary(const Items& items) {
    fileutil::MetaMap map;
    for (const auto& [id, text] : items) map.add(id, text);
    auto* stream = new fileutil::MetaSummaryStream;
    stream->Init(&map);
    return stream;
  }
  HRESULT Update(const Items& items, DWORD mask, QkQmfmfBlob* blob = nullptr) {
    IStream* s = Summary(items);
    const HRESULT hr = Mpeg4MetaUpdateMetaData(handle, s, blob, mask);
    s->Release();
    return hr;
  }
  static std::string AudioMd5(const std::filesystem::path& p) {
    return Output("ffmpeg -nostdin -v error -i " + p.string() + " -map 0:a -f md5 -");
  }

  static inline mp4box_test::TempFolder* files = nullptr;
  static inline bool made = false;
  HMPEG4META handle = nullptr;
  mp4box_test::TempFolder dir;
};

// Files of other tools: AtomicParsley's items (numeric genre, track 7 of 10, the first of two
// covers), the asset boxes of an ffmpeg 3gp, the ID3v2 tag AtomicParsley puts in 'ID32'.
TEST_F(MetaUpdate, ReadsFilesTaggedByOtherTools) {
  const std::string listing = Output("AtomicParsley " + (*files / "ap.m4a").string() + " -t");
  const Items ap = Read(*files / "ap.m4a", 0x01);
  const std::pair<const char*, uint32_t> atoms[] = {{"\xC2\xA9nam", "INAM"_fcc}, {"\xC2\xA9" "ART", "IART"_fcc},
                                                    {"\xC2\xA9" "alb", "ISRC"_fcc}, {"\xC2\xA9" "cmt", "ICMT"_fcc},
                                                    {"\xC2\xA9" "day", "ICRD"_fcc}, {"\xC2\xA9too", "ISFT"_fcc},
                                                    {"gnre", "IGNR"_fcc}};
  for (const auto& [atom, id] : atoms) {
    const std::string key = std::string("Atom \"") + atom + "\" contains: ";
    const size_t at = listing.find(key);
    ASSERT_NE(at, std::string::npos) << atom;
    const std::string value = listing.substr(at + key.size(), listing.find('\n', at) - at - key.size());
    ASSERT_TRUE(ap.count(id)) << atom;
    EXPECT_EQ(Utf8(ap.at(id)), value) << atom;
  }
  EXPECT_NE(listing.find("Atom \"trkn\" contains: 7 of 10"), std::string::npos);
  EXPECT_EQ(ap.at("TRCK"_fcc), u"7");
  Name(handle, *files / "ap.m4a");
  DWORD blobSize = 0, dataSize = 0;
  ASSERT_EQ(Mpeg4MetaIsPictureAvailable(handle, 0, &blobSize, &dataSize, 0x01), S_OK);
  EXPECT_EQ(dataSize, mp4box_test::ReadWhole(*files / "cover.jpg").size());
  HGLOBAL block = GlobalAlloc(GMEM_FIXED, blobSize);
  auto* blob = static_cast<QkPictureBlob*>(GlobalLock(block));
  ASSERT_EQ(Mpeg4MetaGetPicture(handle, 0, blob, 0x01), S_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(QkPicture_GetMimeType(blob))), u"image/jpg");
  GlobalFree(block);
  EXPECT_EQ(Mpeg4MetaIsPictureAvailable(handle, 3, nullptr, nullptr, 0x01), S_FALSE);

  const Items clip = Read(*files / "clip.3gp", 0x02);
  for (const auto& [id, text] :
       Items{{"INAM"_fcc, u"Tit"}, {"ISRC"_fcc, u"Alb"}, {"IART"_fcc, u"Art"}, {"ICRD"_fcc, u"2009"}})
    EXPECT_EQ(clip.count(id) ? clip.at(id) : u"(none)", text);

  const Items id3 = Read(*files / "id3.mp4", 0x04);
  for (const auto& [id, text] : Items{{"INAM"_fcc, u"Id Title"}, {"IART"_fcc, u"Id Art"}, {"ISRC"_fcc, u"Id Alb"}})
    EXPECT_EQ(id3.count(id) ? id3.at(id) : u"(none)", text);
}

// Mask 0x17 on an mp4 and a 3gp, and 0x16 on an m4a (iTunes alone, whatever the mask): the tools
// (ffprobe, AtomicParsley, mutagen, mediainfo, exiftool) read the new values, the audio is unchanged
// and decodes cleanly, our reading gives back what went in.
TEST_F(MetaUpdate, UpdatedFilesReadBackEverywhere) {
  const Items items = {{"INAM"_fcc, u"Neuer Titel ♪"}, {"IART"_fcc, u"Artist"}, {"ISRC"_fcc, u"Album"},
                       {"TRCK"_fcc, u"5"},             {"ICRD"_fcc, u"2021"},   {"ICMT"_fcc, u"Comment"}};
  const Bytes png = mp4box_test::ReadWhole(*files / "cover.png");
  std::string updated;  // the files, for one run of mediainfo and of exiftool over all of them
  for (const char* name : {"plain.mp4", "clip.3gp", "song.M4A"}) {
    SCOPED_TRACE(name);
    const auto path = std::string(name) == "song.M4A" ? Copy("ff.m4a", name) : Copy(name);
    const std::string md5 = AudioMd5(path);
    const bool iTunesOnly = std::string(name) == "song.M4A";
    Mpeg4MetaReset(handle);
    Name(handle, path);
    QkPictureBlob* picture = QkPicture_CreateMeta(0, u"image/png", nullptr, DWORD(png.size()), png.data());
    ASSERT_EQ(Mpeg4MetaAddPicture(handle, picture), S_OK);
    GlobalFree(GlobalHandle(picture));
    QkQmfmfBlob* qmf = QkQmfmf_CreateMeta(5, "QMFMF");
    ASSERT_EQ(Update(items, std::string(name) == "song.M4A" ? 0x16 : 0x17, qmf), S_OK);
    GlobalFree(GlobalHandle(qmf));

    EXPECT_EQ(AudioMd5(path), md5);
    bool ok = false;
    EXPECT_EQ(Output("ffmpeg -nostdin -v error -i " + path.string() + " -f null -", &ok), "");
    EXPECT_TRUE(ok);
    const std::string tags = Output("ffprobe -v error -show_entries format_tags -of default=nw=1 " + path.string());
    EXPECT_NE(tags.find("TAG:title=Neuer Titel ♪"), std::string::npos) << tags;
    EXPECT_NE(tags.find("TAG:artist=Artist"), std::string::npos) << tags;
    EXPECT_NE(tags.find("TAG:album=Album"), std::string::npos) << tags;
    const bool is3gp = std::string(name) == "clip.3gp";  // AtomicParsley lists a 3gp's asset boxes
    const std::string listing = Output("AtomicParsley " + path.string() + " -t");
    EXPECT_NE(listing.find(is3gp ? "User data \"titl\" [lang=eng (utf8)] : Neuer Titel ♪"
                                 : "Atom \"\xC2\xA9nam\" contains: Neuer Titel ♪"),
              std::string::npos)
        << listing;
    if (HaveMutagen()) {
      const std::string m = Output("/usr/bin/python3 -c \"import mutagen.mp4 as m; t = m.MP4('" + path.string() +
                                   "').tags; print(t['\\xa9nam'][0], t['trkn'][0], t['\\xa9day'][0], "
                                   "t['covr'][0].imageformat, bytes(t['covr'][0]) == open('" +
                                   (*files / "cover.png").string() + "', 'rb').read())\"");
      // ffmpeg's m4a said 7/10: the total stays.
      EXPECT_EQ(m, std::string("Neuer Titel ♪ (5, ") + (std::string(name) == "song.M4A" ? "10" : "0") +
                       ") 2021 14 True\n");
    }
    updated += " " + path.string();
    Items back = Read(path, 0x01);
    back.erase("TLEN"_fcc);
    back.erase("ISFT"_fcc);  // ffmpeg's encoder item, kept
    EXPECT_EQ(back, items);
    Items id3 = Read(path, 0x04), assets = Read(path, 0x02);
    id3.erase("TLEN"_fcc), assets.erase("TLEN"_fcc);
    EXPECT_EQ(id3.empty(), iTunesOnly);
    EXPECT_EQ(assets.empty(), iTunesOnly);
    if (!iTunesOnly) {
      EXPECT_EQ(id3.at("INAM"_fcc), items.at("INAM"_fcc));
      EXPECT_EQ(assets.at("ISRC"_fcc), u"Album");
      EXPECT_EQ(assets.at("TRCK"_fcc), u"5");
      HMPEG4META h = Mpeg4MetaCreate();
      Name(h, path);
      DWORD size = 0;
      EXPECT_EQ(Mpeg4MetaIsQmfmfAvailable(h, nullptr, &size), S_OK);
      EXPECT_EQ(size, 5u);
      Mpeg4MetaDestroy(h);
    }
  }
  const std::string info = "Neuer Titel ♪|Artist|Album|Comment|Yes\n", list = "Neuer Titel ♪\tArtist\tAlbum\t2021\t";
  EXPECT_EQ(Output("mediainfo --Inform='General;%Track%|%Performer%|%Album%|%Comment%|%Cover%\\n'" + updated),
            info + info + info + "\n");
  EXPECT_EQ(Output("exiftool -T -ItemList:Title -ItemList:Artist -ItemList:Album -ItemList:ContentCreateDate "
                   "-UserData:Title -UserData:Performer" + updated),
            list + "Neuer Titel ♪\tArtist\n" + list + "Neuer Titel ♪\tArtist\n" + list + "-\t-\n");
}

// Mask 0 on a 3gp runs no writer: the file becomes what a plain rewrite of its tree gives.
TEST_F(MetaUpdate, MaskZeroIsAPlainRewrite) {
  const auto path = Copy("clip.3gp"), plain = Copy("clip.3gp", "plain.3gp");
  Name(handle, path);
  ASSERT_EQ(Update({{"INAM"_fcc, u"Not written"}}, 0), S_OK);
  const std::u16string w = mp4box_test::Wide(plain);
  std::unique_ptr<fileutil::Boxes> tree(fileutil::BoxReader(w.c_str()).readMetaForUpdate());
  ASSERT_EQ(fileutil::RewriteBoxFile(w.c_str(), tree.get()), S_OK);
  EXPECT_TRUE(mp4box_test::ReadWhole(path) == mp4box_test::ReadWhole(plain));
  EXPECT_EQ(Read(path, 0x02).at("INAM"_fcc), u"Tit");
}

// A second update with new music-feature data replaces what the first wrote (and what the handle
// holds from it): a fresh handle reads the new data back, in the ID3v2 tag and in the maker box.
TEST_F(MetaUpdate, NewMusicFeatureDataReplacesTheOld) {
  for (DWORD mask : {DWORD(0x04), DWORD(0x10)}) {
    SCOPED_TRACE(mask);
    const auto path = Copy("plain.mp4", mask == 0x04 ? "id3.mp4" : "maker.mp4");
    Mpeg4MetaReset(handle);
    Name(handle, path);
    for (const char* data : {"first", "second data"}) {
      QkQmfmfBlob* qmf = QkQmfmf_CreateMeta(DWORD(std::strlen(data)), data);
      ASSERT_EQ(Update({{"INAM"_fcc, u"T"}}, mask, qmf), S_OK);
      GlobalFree(GlobalHandle(qmf));
    }
    HMPEG4META h = Mpeg4MetaCreate();
    Name(h, path);
    IStream* loaded = nullptr;  // the music-feature calls read the tag; the maker box is loaded first
    ASSERT_EQ(Mpeg4MetaGetAllSummaryInfo(h, &loaded, mask), S_OK);
    loaded->Release();
    DWORD blobSize = 0, size = 0;
    ASSERT_EQ(Mpeg4MetaIsQmfmfAvailable(h, &blobSize, &size), S_OK);
    EXPECT_EQ(size, 11u);
    Mpeg4MetaDestroy(h);
  }
}

// An update of the title of AtomicParsley's file keeps its other items, as mutagen, mediainfo and
// exiftool read them: tempo, disc, compilation, lyrics, both covers, the track total; the numeric
// genre becomes a genre text. The caller's title wins over the one the handle loaded.
TEST_F(MetaUpdate, UpdateKeepsItemsOfOtherTools) {
  if (!HaveMutagen()) GTEST_SKIP() << "python3-mutagen missing";
  const auto path = Copy("ap.m4a");
  Name(handle, path);
  IStream* loaded = nullptr;
  ASSERT_EQ(Mpeg4MetaGetAllSummaryInfo(handle, &loaded, 0x01), S_OK);
  loaded->Release();
  ASSERT_EQ(Update({{"INAM"_fcc, u"Second"}}, 0x01), S_OK);
  const std::string m = Output("/usr/bin/python3 -c \"import mutagen.mp4 as m; t = m.MP4('" + path.string() +
                               "').tags; print(t['\\xa9nam'], t['\\xa9ART'], t['trkn'], t['disk'], t['tmpo'], "
                               "t['cpil'], t['\\xa9lyr'], t['\\xa9gen'], [c.imageformat for c in t['covr']], "
                               "'gnre' in t)\"");
  EXPECT_EQ(m, "['Second'] ['Art'] [(7, 10)] [(1, 2)] [120] True ['la la'] ['Rock'] [13, 14] False\n");
  EXPECT_EQ(Output("mediainfo --Inform='General;%Track%|%Part/Position%/%Part/Position_Total%|%Compilation%|%BPM%|%Lyrics%|%Cover%' " +
                   path.string()),
            "Second|1/2|Yes|120|la la|Yes / Yes\n");
  EXPECT_EQ(Output("exiftool -a -s3 -Title -DiskNumber -BeatsPerMinute -Compilation -Lyrics -Genre -CoverArt " + path.string()),
            "Second\n1 of 2\n120\nYes\nla la\nRock\n(Binary data 225 bytes, use -b option to extract)\n"
            "(Binary data 96 bytes, use -b option to extract)\n");
}

// A file tagged by mutagen (two artists, a freeform item, a sort name, a copyright), loaded and
// updated with a new title and a comment: mutagen reads the new items and every other item as it
// was, the audio unchanged.
TEST_F(MetaUpdate, MutagenItemsSurviveALoadAndUpdate) {
  if (!HaveMutagen()) GTEST_SKIP() << "python3-mutagen missing";
  const auto path = Copy("plain.mp4", "mutagen.m4a");
  const std::string dump = "/usr/bin/python3 -c \"import sys, mutagen.mp4 as m; t = m.MP4(sys.argv[1]).tags; "
                           "[print(k, t[k]) for k in sorted(t.keys())]\" " + path.string();
  ASSERT_EQ(Shell("/usr/bin/python3 -c \"import sys, mutagen.mp4 as m; f = m.MP4(sys.argv[1]); "
                  "f['\\xa9nam'] = ['Old']; f['\\xa9ART'] = ['A1', 'A2']; f['----:com.apple.iTunes:MOOD'] = [b'calm']; "
                  "f['soar'] = ['Sort']; f['cprt'] = ['(c)']; f['\\xa9alb'] = ['Alb']; f.save()\" " + path.string()),
            0);
  const std::string before = Output(dump), md5 = AudioMd5(path);
  Name(handle, path);
  IStream* loaded = nullptr;
  ASSERT_EQ(Mpeg4MetaGetAllSummaryInfo(handle, &loaded, 0x01), S_OK);
  loaded->Release();
  Mpeg4MetaReset(handle);  // the update's values win over the loaded ones
  ASSERT_EQ(Mpeg4MetaGetAllSummaryInfo(handle, &loaded, 0x01), S_OK);
  fileutil::MetaMap map;
  map.init(loaded);
  loaded->Release();
  Items items = map.items();
  items["INAM"_fcc] = u"New";
  items["ICMT"_fcc] = u"Note";
  Mpeg4MetaReset(handle);
  ASSERT_EQ(Update(items, 0x01), S_OK);
  std::string expected = before;
  expected.replace(expected.find("\xC2\xA9nam ['Old']"), 13, "\xC2\xA9nam ['New']");
  expected.insert(expected.find("\xC2\xA9nam"), "\xC2\xA9" "cmt ['Note']\n");
  EXPECT_EQ(Output(dump), expected);
  EXPECT_EQ(AudioMd5(path), md5);
}

// A handle that did not load the asset boxes first updates the title alone: the file's other
// assets (album, artist, year) stay, as AtomicParsley and exiftool read them, the audio unchanged.
TEST_F(MetaUpdate, UpdateWithoutLoadingKeepsTheAssets) {
  const auto path = Copy("clip.3gp");
  const std::string md5 = AudioMd5(path);
  Name(handle, path);
  ASSERT_EQ(Update({{"INAM"_fcc, u"New title"}}, 0x02), S_OK);
  Items assets = Read(path, 0x02);
  assets.erase("TLEN"_fcc);
  EXPECT_EQ(assets, (Items{{"INAM"_fcc, u"New title"}, {"ISRC"_fcc, u"Alb"}, {"IART"_fcc, u"Art"}, {"ICRD"_fcc, u"2009"}}));
  const std::string listing = Output("AtomicParsley " + path.string() + " -t");
  for (const char* line : {"User data \"titl\" [lang=eng (utf8)] : New title", "User data \"perf\" [lang=eng (utf8)] : Art",
                           "User data \"albm\" [lang=eng (utf8)] : Alb", "User data \"yrrc\" : 2009"})
    EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
  EXPECT_EQ(Output("exiftool -s -s -s -Title -Performer -Album -Year " + path.string()), "New title\nArt\nAlb\n2009\n");
  EXPECT_EQ(AudioMd5(path), md5);
}

// Loads with masks 0x04, 0x01 and 0x04 in turn, then an update of the tag: the music-feature object
// the file holds is there once, not once per load.
TEST_F(MetaUpdate, ReloadsDoNotRepeatGeneralObjects) {
  const auto path = Copy("plain.mp4");
  Name(handle, path);
  QkQmfmfBlob* qmf = QkQmfmf_CreateMeta(5, "QMFMF");
  ASSERT_EQ(Update({{"INAM"_fcc, u"T"}}, 0x04, qmf), S_OK);
  GlobalFree(GlobalHandle(qmf));
  Mpeg4MetaDestroy(handle);
  handle = Mpeg4MetaCreate();
  Name(handle, path);
  for (DWORD mask : {DWORD(0x04), DWORD(0x01), DWORD(0x04)}) {
    IStream* s = nullptr;
    ASSERT_EQ(Mpeg4MetaGetAllSummaryInfo(handle, &s, mask), S_OK);
    s->Release();
  }
  ASSERT_EQ(Update({{"INAM"_fcc, u"T2"}}, 0x04), S_OK);
  const Bytes bytes = mp4box_test::ReadWhole(path);
  const std::string text(bytes.begin(), bytes.end());
  size_t objects = 0;
  for (size_t at = text.find("GEOB"); at != std::string::npos; at = text.find("GEOB", at + 4)) ++objects;
  EXPECT_EQ(objects, 1u);
  EXPECT_EQ(Read(path, 0x04).at("INAM"_fcc), u"T2");
}

// QuickTime's key list ('meta' of handler 'mdta' in the movie's user data, ffmpeg's
// use_metadata_tags) is not the iTunes list: it stays byte for byte, the update's items go into an
// iTunes 'meta' beside it, and ffprobe and mediainfo still read every key.
TEST_F(MetaUpdate, KeyListStaysBesideTheItemList) {
  const auto path = Copy("keys.mp4");
  const Bytes original = mp4box_test::ReadWhole(path);
  const size_t meta = BoxAt(original, "meta");
  ASSERT_NE(meta, std::string::npos);
  const std::string keys(original.begin() + std::ptrdiff_t(meta),
                         original.begin() + std::ptrdiff_t(meta + GetBe32(original, meta)));
  ASSERT_NE(keys.find("mdta"), std::string::npos);
  const std::string md5 = AudioMd5(path);
  Name(handle, path);
  ASSERT_EQ(Update({{"INAM"_fcc, u"Ours"}, {"ICMT"_fcc, u"Remark"}}, 0x01), S_OK);

  const Bytes bytes = mp4box_test::ReadWhole(path);
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find(keys), std::string::npos);
  EXPECT_EQ(AudioMd5(path), md5);
  const std::string tags = Output("ffprobe -v error -show_entries format_tags -of default=nw=1 " + path.string());
  for (const char* tag : {"TAG:com.example.custom=Hello", "TAG:artist=KA", "TAG:comment=Remark"})
    EXPECT_NE(tags.find(tag), std::string::npos) << tag << "\n" << tags;
  const std::string info = Output("mediainfo " + path.string());
  EXPECT_NE(info.find("com.example.custom                       : Hello"), std::string::npos) << info;
  EXPECT_EQ(Read(path, 0x01).at("INAM"_fcc), u"Ours");
  const std::string listing = Output("AtomicParsley " + path.string() + " -t");
  EXPECT_NE(listing.find("Atom \"\xC2\xA9nam\" contains: Ours"), std::string::npos) << listing;
}

// ID3v2 tags in 'ID32' as mutagen reads them (given the tag's bytes): an update of the title keeps
// every other frame of a version 2.4 tag (two artists, comments with a data length indicator and
// compressed, a sort name, two values of a user text) and of a version 2.2 tag, and the tag's
// version; our read gives both artists; the audio stays the same.
TEST_F(MetaUpdate, Id3TagKeepsItsVersionAndFramesForMutagen) {
  if (!HaveMutagen()) GTEST_SKIP() << "python3-mutagen missing";
  const auto be = [](uint32_t v, int bytes) {
    std::string b;
    for (int i = bytes - 1; i >= 0; --i) b.push_back(char(v >> (8 * i)));
    return b;
  };
  const auto frame4 = [&](const char* id, const std::string& body, uint16_t flags = 0) {
    return std::string(id, 4) + be(uint32_t(body.size()), 4) + be(flags, 2) + body;  // sizes below 128
  };
  const auto frame2 = [&](const char* id, const std::string& body) { return std::string(id, 3) + be(uint32_t(body.size()), 3) + body; };
  const auto box = [&](const char* type, const std::string& body) { return be(uint32_t(8 + body.size()), 4) + type + body; };
  const std::string note("\x03" "eng" "a\0Note\0", 11);
  const std::string v4 =
      frame4("TIT2", std::string("\x03Old\0", 5)) + frame4("TPE1", std::string("\x03" "Artist One\0Artist Two\0", 23)) +
      frame4("COMM", be(uint32_t(note.size()), 4) + note, 0x0001) +
      frame4("COMM", be(17, 4) + std::string("\x78\x9C\x63\x4E\xCD\x4B\x67\x08\x48\x4C\xCE\x4E\x4D\x51\xC8\xCB\x2F"
                                           "\x49\x65\x00\x00\x2E\xE0\x05\x5C", 25), 0x0009) +
      frame4("TSOP", std::string("\x03Sort\0", 6)) + frame4("TXXX", std::string("\x03" "mood\0calm\0warm\0", 16));
  const std::string v2 = frame2("TT2", std::string("\0Old\0", 5)) + frame2("TP1", std::string("\0Art\0", 5)) +
                         frame2("COM", std::string("\0engd\0t\0", 8)) + frame2("TEN", std::string("\0enc\0", 5)) +
                         frame2("PIC", std::string("\0PNG\x03\0pppp", 10));
  // Each tag file's version and frames, then a line "--".
  const std::string dump =
      "/usr/bin/python3 -c \"import sys, mutagen.id3 as i\nfor p in sys.argv[1:]:\n t = i.ID3(p); print(t.version); "
      "[print(k, repr(getattr(t[k], 'text', t[k]))) for k in sorted(t.keys())]; print('--')\" ";
  for (const auto& [version, frames] : {std::pair<char, std::string>{4, v4}, {2, v2}}) {
    SCOPED_TRACE(int(version));
    const auto path = Copy("plain.mp4", "id3v2" + std::to_string(version) + ".mp4");
    Bytes bytes = mp4box_test::ReadWhole(path);
    const size_t moov = BoxAt(bytes, "moov");
    ASSERT_EQ(moov + GetBe32(bytes, moov), bytes.size());  // the movie box is the last box
    const uint32_t n = uint32_t(frames.size());  // syncsafe: 7 bits a byte
    const std::string tag = "ID3" + std::string{version, 0, 0} + be((n & 0x7F) | (n >> 7 & 0x7F) << 8, 4) + frames;
    const std::string meta = box("meta", std::string(4, '\0') + box("hdlr", std::string(8, '\0') + "ID32" + std::string(13, '\0')) +
                                             box("ID32", std::string("\0\0\0\0\x15\xC7", 6) + tag));
    bytes.insert(bytes.end(), meta.begin(), meta.end());
    PutBe32(bytes, moov, GetBe32(bytes, moov) + meta.size());
    mp4box_test::WriteWhole(path, bytes);
    const std::string md5 = AudioMd5(path);
    mp4box_test::WriteWhole(dir / "before.id3", Bytes(tag.begin(), tag.end()));
    Mpeg4MetaReset(handle);
    Name(handle, path);
    ASSERT_EQ(Update({{"INAM"_fcc, u"New"}}, 0x04), S_OK);

    const Bytes after = mp4box_test::ReadWhole(path);
    const size_t id32 = std::string(after.begin(), after.end()).find(std::string("ID32\0\0\0\0\x15\xC7", 10)) - 4;
    ASSERT_LT(id32, after.size());
    mp4box_test::WriteWhole(dir / "after.id3", Bytes(after.begin() + std::ptrdiff_t(id32 + 14),
                                                     after.begin() + std::ptrdiff_t(id32 + GetBe32(after, id32))));
    const std::string both = Output(dump + (dir / "before.id3").string() + " " + (dir / "after.id3").string());
    const size_t end = both.find("--\n");
    ASSERT_NE(end, std::string::npos) << both;
    std::string expected = both.substr(0, end + 3);
    const size_t title = expected.find("TIT2 ['Old']");
    ASSERT_NE(title, std::string::npos) << both;
    expected.replace(title, 12, "TIT2 ['New']");
    EXPECT_EQ(both.substr(end + 3), expected);
    EXPECT_EQ(AudioMd5(path), md5);
    EXPECT_EQ(Read(path, 0x04).at("IART"_fcc), version == 4 ? u"Artist One/Artist Two" : u"Art");
  }
}

// AtomicParsley's ID3v2.4 tag in the movie's 'ID32' box, given a new title and a composer by a
// handle that loaded nothing: AtomicParsley and mutagen read both beside the artist and album it
// wrote, in a tag still of version 2.4, and the audio is the same.
TEST_F(MetaUpdate, AtomicParsleysId3TagTakesOurItems) {
  if (!HaveMutagen()) GTEST_SKIP() << "python3-mutagen missing";
  const auto path = Copy("id3.mp4");
  const std::string md5 = AudioMd5(path);
  Name(handle, path);
  ASSERT_EQ(Update({{"INAM"_fcc, u"Our Title"}, {"TCOM"_fcc, u"Our Composer"}}, 0x04), S_OK);
  EXPECT_EQ(AudioMd5(path), md5);

  // AtomicParsley's lines " Tag: TIT2 "<name>" (<encoding>) : <value>", as frame id and value.
  const std::string listing = Output("AtomicParsley " + path.string() + " -t 1");
  std::map<std::string, std::string> frames;
  for (size_t at = listing.find("\n Tag: "); at != std::string::npos; at = listing.find("\n Tag: ", at + 1)) {
    const std::string line = listing.substr(at + 7, listing.find('\n', at + 1) - at - 7);
    frames[line.substr(0, 4)] = line.substr(line.rfind(" : ") + 3);
  }
  const std::map<std::string, std::string> expected = {
      {"TIT2", "Our Title"}, {"TPE1", "Id Art"}, {"TALB", "Id Alb"}, {"TCOM", "Our Composer"}};
  EXPECT_EQ(frames, expected) << listing;
  EXPECT_NE(listing.find("contains an ID3v2.4.0 tag"), std::string::npos) << listing;

  const Bytes bytes = mp4box_test::ReadWhole(path);
  const size_t id32 = std::string(bytes.begin(), bytes.end()).find(std::string("ID32\0\0\0\0\x15\xC7", 10)) - 4;
  ASSERT_LT(id32, bytes.size());
  const auto tag = dir / "tag.id3";  // after the box's version, flags and language
  mp4box_test::WriteWhole(tag, Bytes(bytes.begin() + std::ptrdiff_t(id32 + 14),
                                     bytes.begin() + std::ptrdiff_t(id32 + GetBe32(bytes, id32))));
  EXPECT_EQ(Output("/usr/bin/python3 -c \"import sys, mutagen.id3 as i; t = i.ID3(sys.argv[1]); print(t.version); "
                   "[print(k, t[k].text) for k in sorted(t.keys())]\" " + tag.string()),
            "(2, 4, 0)\nTALB ['Id Alb']\nTCOM ['Our Composer']\nTIT2 ['Our Title']\nTPE1 ['Id Art']\n");
}

// A fragmented file: its fragments hold offsets from the start of the file (the track fragments'
// base offsets, the fragment index at the end). An update that moves the fragments must not leave
// those offsets pointing at the old places: either the audio still decodes the same or the update
// fails and the file stays as it was.
TEST_F(MetaUpdate, FragmentedFileKeepsItsMediaOrStaysAsItWas) {
  const auto path = dir / "frag.m4a";
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=d=1 -c:a aac -movflags frag_keyframe+empty_moov "
                  "-frag_duration 300000 " + path.string()),
            0);
  const Bytes original = mp4box_test::ReadWhole(path);
  const std::string md5 = AudioMd5(path);
  Name(handle, path);
  const HRESULT hr = Update({{"INAM"_fcc, u"A title long enough to grow the movie box"}}, 0x01);
  if (FAILED(hr)) {
    EXPECT_TRUE(mp4box_test::ReadWhole(path) == original);
  } else {
    EXPECT_EQ(AudioMd5(path), md5);
  }
}

// Failures: a null stream; a file that is not there; a writer that throws, and a file size limit
// reached while writing (as a full disk): the file is byte-identical afterwards.
TEST_F(MetaUpdate, FailuresLeaveTheFileAsItWas) {
  EXPECT_EQ(Mpeg4MetaUpdateMetaData(handle, nullptr, nullptr, 0x01), QK_E_UNSUPPORTEDFORMAT);
  EXPECT_EQ(Mpeg4MetaUpdateMetaData(nullptr, nullptr, nullptr, 0x01), E_INVALIDARG);
  Name(handle, dir / "missing.mp4");
  EXPECT_EQ(Update({{"INAM"_fcc, u"X"}}, 0x01), E_FAIL);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.mp4"));

  const auto path = Copy("plain.mp4");
  const Bytes original = mp4box_test::ReadWhole(path);
  Name(handle, path);
  fileutil::SetMetaSchemeWriter(0x08, [](fileutil::MetaMap&, fileutil::Boxes*) {  // no writer of its own
    throw fileutil::EXCEPTION_Invalid_Format();
  });
  EXPECT_EQ(Update({{"INAM"_fcc, u"X"}}, 0x09), QK_E_BADFORMAT);
  fileutil::SetMetaSchemeWriter(0x08, nullptr);
  EXPECT_TRUE(mp4box_test::ReadWhole(path) == original);

  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{original.size() + 64, original.size() + 64};
    setrlimit(RLIMIT_FSIZE, &limit);
    Mpeg4MetaStartUp();
    HMPEG4META h = Mpeg4MetaCreate();
    const std::u16string w = mp4box_test::Wide(path);
    Mpeg4MetaSetFileName(h, reinterpret_cast<LPCWSTR>(w.c_str()));
    IStream* s = Summary({{"INAM"_fcc, std::u16string(4000, u'x')}});
    _exit(Mpeg4MetaUpdateMetaData(h, s, nullptr, 0x01) == QK_E_FILEWRITE ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(mp4box_test::ReadWhole(path) == original);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

// Files an update cannot give back faithfully, each refused with QK_E_BADFORMAT and left byte for
// byte as it was: other formats under MP4 names, and ffmpeg's m4a (movie box last) and
// AtomicParsley's with damaged trees. A last box of size 0 is legal (it runs to the end of the
// file): that file is updated, its movie box and audio kept.
TEST_F(MetaUpdate, RefusesFilesItCannotWriteBack) {
  const Bytes ff = mp4box_test::ReadWhole(*files / "ff.m4a"), ap = mp4box_test::ReadWhole(*files / "ap.m4a");
  const size_t moov = BoxAt(ff, "moov");
  ASSERT_NE(moov, std::string::npos);
  ASSERT_EQ(moov + GetBe32(ff, moov), ff.size());  // the movie box is the last box
  const auto patched = [&](const Bytes& from, const std::function<void(Bytes&)>& patch) {
    Bytes b = from;
    patch(b);
    return b;
  };
  const auto largeSize = [&](uint64_t size) {
    return patched(ff, [&](Bytes& b) {
      PutBe32(b, moov, 1);
      PutBe32(b, moov + 8, size >> 32);
      PutBe32(b, moov + 12, size);
    });
  };
  // AtomicParsley's cover list: its last picture made to run past the end of the list.
  const Bytes coverPastEnd = patched(ap, [&](Bytes& b) {
    const size_t covr = BoxAt(b, "covr");
    ASSERT_NE(covr, std::string::npos);
    const size_t end = covr + GetBe32(b, covr);
    size_t last = covr + 8;
    for (size_t at = last; at < end; at += GetBe32(b, at)) last = at;
    PutBe32(b, last, GetBe32(b, last) + 100);
  });
  const std::pair<const char*, Bytes> cases[] = {
      {"wave.mp4", mp4box_test::ReadWhole(*files / "tone.wav")},
      {"png.m4a", mp4box_test::ReadWhole(*files / "cover.png")},
      {"matroska.mp4", mp4box_test::ReadWhole(*files / "av.mkv")},
      {"jpeg.mp4", mp4box_test::ReadWhole(*files / "cover.jpg")},
      {"mp3.m4a", mp4box_test::ReadWhole(*files / "tone.mp3")},
      {"transport.mp4", mp4box_test::ReadWhole(*files / "av.ts")},
      {"adts.m4a", mp4box_test::ReadWhole(*files / "tone.aac")},
      {"moov7.m4a", patched(ff, [&](Bytes& b) { PutBe32(b, moov, 7); })},
      {"largesize0.m4a", largeSize(0)},
      {"largesize15.m4a", largeSize(15)},
      {"cut.m4a", Bytes(ff.begin(), ff.begin() + std::ptrdiff_t(moov + GetBe32(ff, moov) / 2))},
      {"cover.m4a", coverPastEnd},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto path = dir / name;
    mp4box_test::WriteWhole(path, bytes);
    Mpeg4MetaReset(handle);
    Name(handle, path);
    EXPECT_EQ(Update({{"INAM"_fcc, u"Not written"}, {"IART"_fcc, u"Nobody"}}, 0x17), QK_E_BADFORMAT);
    EXPECT_TRUE(mp4box_test::ReadWhole(path) == bytes);
  }

  const auto path = dir / "last0.m4a";
  mp4box_test::WriteWhole(path, patched(ff, [&](Bytes& b) { PutBe32(b, moov, 0); }));
  const std::string md5 = AudioMd5(*files / "ff.m4a");
  Mpeg4MetaReset(handle);
  Name(handle, path);
  ASSERT_EQ(Update({{"INAM"_fcc, u"Size zero"}}, 0x01), S_OK);
  EXPECT_EQ(AudioMd5(path), md5);
  const std::string tags = Output("ffprobe -v error -show_entries format_tags -of default=nw=1 " + path.string());
  EXPECT_NE(tags.find("TAG:title=Size zero"), std::string::npos) << tags;
  EXPECT_NE(tags.find("TAG:artist=Ar"), std::string::npos) << tags;
}

// A folder the user may not write in, and a file the user may not read: the update fails and the
// file stays as it was, with nothing left beside it. The update runs in a child under an
// unprivileged user when the tests run as root (for root, permissions stop nothing).
TEST_F(MetaUpdate, ReadOnlyFolderAndUnreadableFileFail) {
  namespace fs = std::filesystem;
  const auto path = Copy("plain.mp4");
  const Bytes original = mp4box_test::ReadWhole(path);
  const fs::path folder = path.parent_path();
  const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  const fs::perms readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  struct Case {
    const char* what;
    fs::perms folder, file;
    bool wantFail;  // E_FAIL exactly (the file cannot be opened), or any failure
  } cases[] = {
      {"read-only folder", open & ~(fs::perms::owner_write), readable, false},
      {"unreadable file", open, fs::perms::none, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::permissions(path, c.file);
    fs::permissions(folder, c.folder);
    const pid_t child = fork();
    if (child == 0) {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
      Mpeg4MetaStartUp();
      HMPEG4META h = Mpeg4MetaCreate();
      const std::u16string w = mp4box_test::Wide(path);
      Mpeg4MetaSetFileName(h, reinterpret_cast<LPCWSTR>(w.c_str()));
      IStream* s = Summary({{"INAM"_fcc, u"X"}});
      const HRESULT hr = Mpeg4MetaUpdateMetaData(h, s, nullptr, 0x01);
      _exit(c.wantFail ? (hr == E_FAIL ? 0 : 1) : (FAILED(hr) ? 0 : 1));
    }
    int status = 0;
    waitpid(child, &status, 0);
    fs::permissions(folder, open);
    fs::permissions(path, readable);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(mp4box_test::ReadWhole(path) == original);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);
  }
}

}  // namespace update_test
